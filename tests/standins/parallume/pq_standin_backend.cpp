// pq_standin_backend.dll (see pq_standin_backend.h): mingw-built, C names.

#define PQ_STANDIN_BACKEND_BUILDING
#include "pq_standin_backend.h"

#include "pq_sdk_journal.h"
#include "pq_standin_block.h"
#include "pq_standin_weaver_d3d11.h"
#include "pq_standin_weaver_d3d12.h"
#include "pq_standin_weaver_gl.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

namespace {

// The one journal both pq_sdk_get_journal and pq_standin_backend_journal hand out by address, so
// the SDK libraries and the tests work on the same object.
pq_sdk_journal g_journal;
SRWLOCK g_faults_lock = SRWLOCK_INIT;
// A comma-separated list of fault words, each bare ("word") or with a number ("word=5").
// pq_sdk_set_faults replaces it under the exclusive lock, and pq_standin_backend_fault scans it
// under the shared lock.
char g_faults[512]; // under g_faults_lock

// The name of the window property that keeps the procedure bind_window replaced. While the
// property exists, the window counts as bound.
const wchar_t k_prev_proc[] = L"hvn_pq_standin_prev_proc";

LRESULT CALLBACK
phase_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
	// The previous procedure is looked up again on each message. When the property is gone,
	// messages fall back to DefWindowProcW.
	auto prev = reinterpret_cast<WNDPROC>(GetPropW(hwnd, k_prev_proc));
	// Only moves are adjusted: with SWP_NOMOVE the proposed x is not used, so it is left alone.
	if (msg == WM_WINDOWPOSCHANGING) {
		auto *pos = reinterpret_cast<WINDOWPOS *>(lp);
		if ((pos->flags & SWP_NOMOVE) == 0) {
			// Subtracting the low bit moves an odd x one column left to the even one. For example
			// x=7 becomes 6, and x=-3 becomes -4 because (unsigned)-3 has its low bit set. An even
			// x is unchanged.
			pos->x -= (int)((unsigned)pos->x & 1u);
		}
	}
	return prev != nullptr ? CallWindowProcW(prev, hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

} // namespace

extern "C" __declspec(dllexport) void
pq_sdk_set_faults(const char *words)
{
	// The list is cleared before the copy. A null word list, or one of 512 characters or more,
	// therefore leaves no fault set rather than a cut-off list.
	AcquireSRWLockExclusive(&g_faults_lock);
	g_faults[0] = '\0';
	if (words != nullptr && strlen(words) < sizeof(g_faults)) {
		strcpy(g_faults, words);
	}
	ReleaseSRWLockExclusive(&g_faults_lock);
}

extern "C" __declspec(dllexport) pq_sdk_journal *
pq_sdk_get_journal()
{
	return &g_journal;
}

pq_sdk_journal *
pq_standin_backend_journal(void)
{
	return &g_journal;
}

long
pq_standin_backend_fault(const char *word)
{
	const size_t n = strlen(word);
	// The result stays -1 when no entry matches; that is the "not set" answer.
	long value = -1;
	AcquireSRWLockShared(&g_faults_lock);
	// The scan ends at the terminator or at the first entry that matched (value no longer
	// negative).
	for (const char *p = g_faults; *p != '\0' && value < 0;) {
		const char *end = strchr(p, ',');
		const size_t len = end != nullptr ? (size_t)(end - p) : strlen(p);
		// An entry matches when it begins with the word and then ends or has "=". With
		// "lens=5,weave", "lens" gives strtol("5,weave") = 5 and "weave" gives 0. "we" does not
		// match "weave", because p[2] is 'a', not '='.
		if (len >= n && strncmp(p, word, n) == 0) {
			if (len == n) {
				value = 0;
			} else if (p[n] == '=') {
				value = strtol(p + n + 1, nullptr, 10);
			}
		}
		// This steps past the entry and its comma. After the last entry, p lands on the terminator
		// and the loop ends.
		p += len + (end != nullptr ? 1 : 0);
	}
	ReleaseSRWLockShared(&g_faults_lock);
	return value;
}

bool
pq_standin_backend_read_block(pq_standin_block *out)
{
	return pq_standin_block_read(out);
}

void
pq_standin_backend_bind_window(void *window)
{
	HWND hwnd = static_cast<HWND>(window);
	// A window that already has the property is skipped. Binding it a second time would store
	// phase_proc as its own previous procedure, and it would then call itself.
	if (hwnd == nullptr || GetPropW(hwnd, k_prev_proc) != nullptr) {
		return;
	}
	DWORD pid = 0;
	GetWindowThreadProcessId(hwnd, &pid);
	// Only windows whose thread belongs to this process get the procedure replaced.
	if (pid != GetCurrentProcessId()) {
		return;
	}
	// The procedure in place before the swap is what SetWindowLongPtrW returns. The property keeps
	// it so that phase_proc can forward to it and unbind can put it back.
	LONG_PTR prev = SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(phase_proc));
	SetPropW(hwnd, k_prev_proc, reinterpret_cast<HANDLE>(prev));
}

void
pq_standin_backend_unbind_window(void *window)
{
	HWND hwnd = static_cast<HWND>(window);
	// The window may already be destroyed; IsWindow keeps the property and procedure calls off a
	// dead handle.
	if (hwnd == nullptr || !IsWindow(hwnd)) {
		return;
	}
	HANDLE prev = GetPropW(hwnd, k_prev_proc);
	// A window that was never bound (no property) is left untouched.
	if (prev != nullptr) {
		SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(prev));
		RemovePropW(hwnd, k_prev_proc);
	}
}

void
pq_standin_backend_screen_size(int32_t *width, int32_t *height)
{
	*width = GetSystemMetrics(SM_CXSCREEN);
	*height = GetSystemMetrics(SM_CYSCREEN);
}

pq_standin_d3d11_weaver *
pq_standin_backend_d3d11_create(void *immediate_context, void *window)
{
	return pq_standin_d3d11_weaver_create(immediate_context, window);
}
void
pq_standin_backend_d3d11_destroy(pq_standin_d3d11_weaver *w)
{
	pq_standin_d3d11_weaver_destroy(w);
}
void
pq_standin_backend_d3d11_set_input(pq_standin_d3d11_weaver *w, void *view, uint32_t width, uint32_t height)
{
	pq_standin_d3d11_weaver_set_input(w, view, width, height);
}
void
pq_standin_backend_d3d11_set_window(pq_standin_d3d11_weaver *w, void *window)
{
	pq_standin_d3d11_weaver_set_window(w, window);
}
bool
pq_standin_backend_d3d11_weave(pq_standin_d3d11_weaver *w)
{
	return pq_standin_d3d11_weaver_weave(w);
}

pq_standin_d3d12_weaver *
pq_standin_backend_d3d12_create(void *device)
{
	return pq_standin_d3d12_weaver_create(device);
}
void
pq_standin_backend_d3d12_destroy(pq_standin_d3d12_weaver *w)
{
	pq_standin_d3d12_weaver_destroy(w);
}
void
pq_standin_backend_d3d12_set_input(pq_standin_d3d12_weaver *w, void *resource, uint32_t width, uint32_t height,
                                   uint32_t format)
{
	pq_standin_d3d12_weaver_set_input(w, resource, width, height, format);
}
bool
pq_standin_backend_d3d12_set_output_format(pq_standin_d3d12_weaver *w, uint32_t format)
{
	return pq_standin_d3d12_weaver_set_output_format(w, format);
}
void
pq_standin_backend_d3d12_set_command_list(pq_standin_d3d12_weaver *w, void *list)
{
	pq_standin_d3d12_weaver_set_command_list(w, list);
}
void
pq_standin_backend_d3d12_set_viewport(pq_standin_d3d12_weaver *w, const float viewport[6])
{
	pq_standin_d3d12_weaver_set_viewport(w, viewport);
}
void
pq_standin_backend_d3d12_set_scissor(pq_standin_d3d12_weaver *w, int32_t left, int32_t top, int32_t right,
                                     int32_t bottom)
{
	pq_standin_d3d12_weaver_set_scissor(w, left, top, right, bottom);
}
bool
pq_standin_backend_d3d12_weave(pq_standin_d3d12_weaver *w)
{
	return pq_standin_d3d12_weaver_weave(w);
}

pq_standin_gl_weaver *
pq_standin_backend_gl_create(void)
{
	return pq_standin_gl_weaver_create();
}
void
pq_standin_backend_gl_destroy(pq_standin_gl_weaver *w)
{
	pq_standin_gl_weaver_destroy(w);
}
void
pq_standin_backend_gl_set_input(pq_standin_gl_weaver *w, uint32_t texture, uint32_t width, uint32_t height)
{
	pq_standin_gl_weaver_set_input(w, texture, width, height);
}
bool
pq_standin_backend_gl_weave(pq_standin_gl_weaver *w)
{
	return pq_standin_gl_weaver_weave(w);
}
