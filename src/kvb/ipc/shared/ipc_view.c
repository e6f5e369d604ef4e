// Mapped views of sections another process made (ipc_view.h).
#include "ipc_view.h"

#include <windows.h>
#include <psapi.h>

#include <string.h>

/*
 * The section's kind.
 */

// What the native section query answers for its basic class (0).
struct section_basic_information
{
	void *base_address;
	ULONG attributes;
	LARGE_INTEGER size;
};

typedef LONG(NTAPI *query_section_fn)(HANDLE, int, void *, SIZE_T, SIZE_T *);

#ifndef SEC_FILE
#define SEC_FILE 0x800000
#endif
#ifndef SEC_IMAGE
#define SEC_IMAGE 0x1000000
#endif

// A view of a file names it; a view of the page file names nothing.
static bool
view_of_a_file(const void *view)
{
	wchar_t name[MAX_PATH];
	return GetMappedFileNameW(GetCurrentProcess(), (void *)view, name, MAX_PATH) != 0;
}

static query_section_fn
query_section(void)
{
	static query_section_fn fn;
	static volatile LONG resolved;
	if (InterlockedCompareExchange(&resolved, 0, 0) == 0) {
		HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
		FARPROC p = ntdll != NULL ? GetProcAddress(ntdll, "NtQuerySection") : NULL;
		fn = (query_section_fn)(void *)p;
		InterlockedExchange(&resolved, 1);
	}
	return fn;
}

bool
ipc_section_is_pagefile_backed(void *section)
{
	query_section_fn query = query_section();
	if (section == NULL || query == NULL) {
		return false;
	}
	struct section_basic_information info;
	memset(&info, 0, sizeof(info));
	SIZE_T got = 0;
	if (query((HANDLE)section, 0, &info, sizeof(info), &got) < 0 || (info.attributes & (SEC_FILE | SEC_IMAGE)) != 0) {
		return false;
	}
	// A view of it names no file either (mapping a view reads nothing).
	void *view = MapViewOfFile((HANDLE)section, FILE_MAP_READ, 0, 0, 0);
	if (view == NULL) {
		return false;
	}
	const bool file = view_of_a_file(view);
	UnmapViewOfFile(view);
	return !file;
}

/*
 * How far a view may be read.
 */

uint64_t
ipc_view_backed_size(const void *view)
{
	MEMORY_BASIC_INFORMATION info;
	if (view == NULL || VirtualQuery(view, &info, sizeof(info)) != sizeof(info) || info.State != MEM_COMMIT) {
		return 0;
	}
	const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
	                       PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
	if ((info.Protect & readable) == 0 || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
		return 0;
	}
	// A file's view is reported committed whatever the file's length.
	if (info.Type != MEM_PRIVATE && view_of_a_file(view)) {
		return 0;
	}
	const uintptr_t offset = (uintptr_t)view - (uintptr_t)info.BaseAddress;
	return offset < info.RegionSize ? (uint64_t)(info.RegionSize - offset) : 0;
}

/*
 * Guarded reads. mingw's compilers have no __try/__except: a vectored
 * handler, first in line, sends a fault inside the thread's innermost
 * guarded range back to where the guard was entered.
 */

struct view_guard
{
	const uint8_t *lo;
	const uint8_t *hi;
	void *resume[5]; // __builtin_setjmp's buffer
	struct view_guard *outer;
};

static _Thread_local struct view_guard *t_guard;
static INIT_ONCE g_handler_once = INIT_ONCE_STATIC_INIT;

static LONG CALLBACK
view_fault_handler(EXCEPTION_POINTERS *ep)
{
	struct view_guard *g = t_guard;
	const EXCEPTION_RECORD *rec = ep->ExceptionRecord;
	if (g == NULL ||
	    (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION && rec->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) ||
	    rec->NumberParameters < 2) {
		return EXCEPTION_CONTINUE_SEARCH;
	}
	const uint8_t *address = (const uint8_t *)rec->ExceptionInformation[1];
	if (address < g->lo || address >= g->hi) {
		return EXCEPTION_CONTINUE_SEARCH;
	}
	t_guard = g->outer;
	__builtin_longjmp(g->resume, 1);
}

static BOOL CALLBACK
install_handler(INIT_ONCE *once, void *param, void **context)
{
	(void)once;
	(void)param;
	(void)context;
	return AddVectoredExceptionHandler(1, view_fault_handler) != NULL;
}

bool
ipc_view_guarded(const void *base, uint64_t size, void (*fn)(void *user), void *user)
{
	if (!InitOnceExecuteOnce(&g_handler_once, install_handler, NULL, NULL)) {
		return false;
	}
	struct view_guard g;
	g.lo = (const uint8_t *)base;
	g.hi = (const uint8_t *)base + size;
	g.outer = t_guard;
	if (__builtin_setjmp(g.resume) != 0) {
		return false;
	}
	t_guard = &g;
	fn(user);
	t_guard = g.outer;
	return true;
}

struct copy_rows
{
	uint8_t *dst;
	size_t dst_pitch;
	const uint8_t *src;
	size_t src_pitch;
	size_t row_bytes;
	uint32_t rows;
};

static void
copy_rows(void *user)
{
	const struct copy_rows *c = (const struct copy_rows *)user;
	for (uint32_t y = 0; y < c->rows; y++) {
		memcpy(c->dst + (size_t)y * c->dst_pitch, c->src + (size_t)y * c->src_pitch, c->row_bytes);
	}
}

bool
ipc_view_copy_rows(void *dst,
                   size_t dst_pitch,
                   const void *src,
                   size_t src_pitch,
                   size_t row_bytes,
                   uint32_t rows,
                   const void *base,
                   uint64_t size)
{
	struct copy_rows c = {(uint8_t *)dst, dst_pitch, (const uint8_t *)src, src_pitch, row_bytes, rows};
	return ipc_view_guarded(base, size, copy_rows, &c);
}
