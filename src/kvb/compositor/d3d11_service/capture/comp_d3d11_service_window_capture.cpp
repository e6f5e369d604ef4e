// Window capture of another program's 2D window (comp_d3d11_service_capture.h).
//
// Two ways, picked once per process: the system's window capture
// (Windows.Graphics.Capture), asked for at run time through its activation
// factory, and the GDI capture that takes over where that cannot be had (it
// cannot under Wine, and mingw has no headers for it). The GDI capture
// prints the window on a thread of its own at most 30 times a second and
// uploads each frame into the texture through a staging copy. Both keep the
// same contract: B8G8R8A8 frames of the window's client size, one frame
// dropped when the size changes, nothing new while the window is minimised.
#include "comp_d3d11_service_capture.h"

#include "u_guard.h"
#include "u_logging.h"
#include "d3d_texture_desc.h"

#include <d3d11.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <cstdlib>

namespace {

constexpr DWORD kFramePeriodMs = 33; // at most 30 frames a second
constexpr DWORD kStopWaitMs = 5000;
// How long a retired capture's thread may take to end (a window whose
// program hangs holds it in PrintWindow) before its record is left alive.
constexpr DWORD kRetireWaitMs = 60000;

/*
 * The system's window capture: only whether it can be activated here.
 */

using create_string_fn = HRESULT(WINAPI *)(const wchar_t *, UINT32, void **);
using delete_string_fn = HRESULT(WINAPI *)(void *);
using get_factory_fn = HRESULT(WINAPI *)(void *, REFIID, void **);

// IGraphicsCaptureItemInterop, as the public interface documentation gives it.
const IID kItemInteropIid = {0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};

bool
system_capture_activates()
{
	HMODULE combase = LoadLibraryW(L"combase.dll");
	if (combase == nullptr) {
		return false;
	}
	auto create = reinterpret_cast<create_string_fn>(reinterpret_cast<void *>(GetProcAddress(combase, "WindowsCreateString")));
	auto destroy = reinterpret_cast<delete_string_fn>(reinterpret_cast<void *>(GetProcAddress(combase, "WindowsDeleteString")));
	auto factory = reinterpret_cast<get_factory_fn>(reinterpret_cast<void *>(GetProcAddress(combase, "RoGetActivationFactory")));
	bool ok = false;
	if (create != nullptr && destroy != nullptr && factory != nullptr) {
		static const wchar_t kClass[] = L"Windows.Graphics.Capture.GraphicsCaptureItem";
		void *name = nullptr;
		if (SUCCEEDED(create(kClass, static_cast<UINT32>(wcslen(kClass)), &name))) {
			IUnknown *f = nullptr;
			ok = SUCCEEDED(factory(name, kItemInteropIid, reinterpret_cast<void **>(&f))) && f != nullptr;
			if (f != nullptr) {
				f->Release();
			}
			destroy(name);
		}
	}
	FreeLibrary(combase);
	return ok;
}

enum class backend
{
	system,
	gdi,
};

// The system's capture is not in this build: where it activates, the GDI
// capture still takes over. One line says which way frames come.
backend
chosen_backend()
{
	static const backend b = [] {
		const bool activates = system_capture_activates();
		U_LOG_W("Capture: %s — GDI window capture (PrintWindow on a capture thread, at most 30 frames a second) "
		        "takes over",
		        activates ? "Windows.Graphics.Capture activates but is not in this build"
		                  : "Windows.Graphics.Capture cannot be activated here");
		return backend::gdi;
	}();
	return b;
}

} // namespace

struct d3d11_capture
{
	ID3D11Device *device = nullptr;
	HWND hwnd = nullptr;
	std::mutex mutex;
	ID3D11Texture2D *texture = nullptr; // guarded by mutex
	uint32_t texture_width = 0;
	uint32_t texture_height = 0;
	// The size frames were last taken at; a change drops one frame.
	int32_t pool_width = 0;
	int32_t pool_height = 0;
	ID3D11Texture2D *staging = nullptr; // capture thread only
	uint32_t staging_width = 0;
	uint32_t staging_height = 0;
	std::atomic<int32_t> active{0};
	HANDLE stop_event = nullptr;
	HANDLE thread = nullptr;
};

namespace {

// One frame's pixels, grown as needed. (No standard container: its
// instantiation here would be a definition other programs' objects could
// pull this file in for.)
struct frame_buffer
{
	uint8_t *p = nullptr;
	size_t size = 0;
	~frame_buffer() { std::free(p); }
	bool
	fit(size_t n)
	{
		if (n > size) {
			uint8_t *q = static_cast<uint8_t *>(std::realloc(p, n));
			if (q == nullptr) {
				return false;
			}
			p = q;
			size = n;
		}
		return true;
	}
};

// The client area as 32-bit BGRA rows, top to bottom, alpha 255.
bool
print_window(HWND hwnd, int32_t w, int32_t h, frame_buffer &out)
{
	HDC screen = GetDC(nullptr);
	HDC mem = CreateCompatibleDC(screen);
	BITMAPINFO bi = {};
	bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
	bi.bmiHeader.biWidth = w;
	bi.bmiHeader.biHeight = -h;
	bi.bmiHeader.biPlanes = 1;
	bi.bmiHeader.biBitCount = 32;
	bi.bmiHeader.biCompression = BI_RGB;
	void *bits = nullptr;
	HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
	bool ok = false;
	if (mem != nullptr && dib != nullptr && bits != nullptr) {
		HGDIOBJ old = SelectObject(mem, dib);
		ok = PrintWindow(hwnd, mem, PW_CLIENTONLY | 2 /* render full content */) != 0;
		if (!ok) {
			HDC wdc = GetDC(hwnd);
			ok = wdc != nullptr && BitBlt(mem, 0, 0, w, h, wdc, 0, 0, SRCCOPY) != 0;
			if (wdc != nullptr) {
				ReleaseDC(hwnd, wdc);
			}
		}
		GdiFlush();
		const size_t n = static_cast<size_t>(w) * h * 4;
		ok = ok && out.fit(n);
		if (ok) {
			std::memcpy(out.p, bits, n);
			for (size_t i = 3; i < n; i += 4) {
				out.p[i] = 255;
			}
		}
		SelectObject(mem, old);
	}
	if (dib != nullptr) {
		DeleteObject(dib);
	}
	if (mem != nullptr) {
		DeleteDC(mem);
	}
	ReleaseDC(nullptr, screen);
	return ok;
}

ID3D11Texture2D *
make_texture(ID3D11Device *device, uint32_t w, uint32_t h, bool staging)
{
	D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(w, h, DXGI_FORMAT_B8G8R8A8_UNORM,
	                                            staging ? D3D11_USAGE_STAGING : D3D11_USAGE_DEFAULT,
	                                            staging ? 0 : D3D11_BIND_SHADER_RESOURCE);
	d.CPUAccessFlags = staging ? D3D11_CPU_ACCESS_WRITE : 0;
	ID3D11Texture2D *t = nullptr;
	const HRESULT hr = device->CreateTexture2D(&d, nullptr, &t);
	if (FAILED(hr)) {
		U_LOG_E("Capture: CreateTexture2D staging failed (hr=0x%08lx)", static_cast<unsigned long>(hr));
		return nullptr;
	}
	return t;
}

// One frame into the texture: through the staging copy, then CopyResource
// on the device's immediate context (the service's device is protected
// for use from several threads).
void
upload(d3d11_capture *c, uint32_t w, uint32_t h, const uint8_t *px)
{
	if (c->staging == nullptr || c->staging_width != w || c->staging_height != h) {
		if (c->staging != nullptr) {
			c->staging->Release();
		}
		c->staging = make_texture(c->device, w, h, true);
		c->staging_width = c->staging != nullptr ? w : 0;
		c->staging_height = c->staging != nullptr ? h : 0;
		if (c->staging == nullptr) {
			return;
		}
	}
	ID3D11DeviceContext *ctx = nullptr;
	c->device->GetImmediateContext(&ctx);
	if (ctx == nullptr) {
		return;
	}
	D3D11_MAPPED_SUBRESOURCE m = {};
	if (SUCCEEDED(ctx->Map(c->staging, 0, D3D11_MAP_WRITE, 0, &m))) {
		for (uint32_t y = 0; y < h; y++) {
			std::memcpy(static_cast<uint8_t *>(m.pData) + static_cast<size_t>(y) * m.RowPitch,
			            px + static_cast<size_t>(y) * w * 4, static_cast<size_t>(w) * 4);
		}
		ctx->Unmap(c->staging, 0);
		std::lock_guard<std::mutex> g(c->mutex);
		if (c->texture == nullptr || c->texture_width != w || c->texture_height != h) {
			ID3D11Texture2D *t = make_texture(c->device, w, h, false);
			if (t != nullptr) {
				if (c->texture != nullptr) {
					c->texture->Release();
				}
				c->texture = t;
				c->texture_width = w;
				c->texture_height = h;
				U_LOG_W("Capture: staging texture %ux%u (HWND=%p)", w, h, static_cast<void *>(c->hwnd));
			}
		}
		if (c->texture != nullptr && c->texture_width == w && c->texture_height == h) {
			ctx->CopyResource(c->texture, c->staging);
		}
	}
	ctx->Release();
}

// One look at the window: nothing while it is minimised or empty; a new
// size drops this frame.
void
capture_once(d3d11_capture *c, frame_buffer &px)
{
	RECT rc = {};
	if (IsIconic(c->hwnd) || !GetClientRect(c->hwnd, &rc)) {
		return;
	}
	const int32_t w = rc.right - rc.left;
	const int32_t h = rc.bottom - rc.top;
	if (w <= 0 || h <= 0) {
		return;
	}
	if (c->pool_width != 0 && (c->pool_width != w || c->pool_height != h)) {
		U_LOG_I("Capture: pool resize %ux%u → %ux%u (HWND=%p)", static_cast<uint32_t>(c->pool_width),
		        static_cast<uint32_t>(c->pool_height), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
		        static_cast<void *>(c->hwnd));
		c->pool_width = w;
		c->pool_height = h;
		return;
	}
	c->pool_width = w;
	c->pool_height = h;
	if (print_window(c->hwnd, w, h, px)) {
		upload(c, static_cast<uint32_t>(w), static_cast<uint32_t>(h), px.p);
	}
}

DWORD WINAPI
capture_thread(void *arg)
{
	d3d11_capture *c = static_cast<d3d11_capture *>(arg);
	frame_buffer px;
	do {
		if (c->active.load() == 0) {
			break;
		}
		try {
			capture_once(c, px);
		} catch (...) {
			U_LOG_E("Capture: unexpected exception");
		}
	} while (WaitForSingleObject(c->stop_event, kFramePeriodMs) == WAIT_TIMEOUT);
	return 0;
}

// Waits for the thread while answering messages sent to this thread's
// windows: a window printed by the capture thread may be one of ours.
bool
wait_thread(HANDLE thread, DWORD timeout_ms)
{
	const ULONGLONG deadline = GetTickCount64() + timeout_ms;
	for (;;) {
		const ULONGLONG now = GetTickCount64();
		const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
		const DWORD r = MsgWaitForMultipleObjects(1, &thread, FALSE, left, QS_SENDMESSAGE);
		if (r == WAIT_OBJECT_0) {
			return true;
		}
		if (r != WAIT_OBJECT_0 + 1) {
			return false;
		}
		MSG msg;
		PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
	}
}

void
free_record(d3d11_capture *c)
{
	if (c->staging != nullptr) {
		c->staging->Release();
	}
	{
		std::lock_guard<std::mutex> g(c->mutex);
		if (c->texture != nullptr) {
			c->texture->Release();
			c->texture = nullptr;
		}
	}
	if (c->stop_event != nullptr) {
		CloseHandle(c->stop_event);
	}
	if (c->device != nullptr) {
		c->device->Release();
	}
	delete c;
}

// Signals the capture thread to end; cheap, callable under any lock.
void
signal_stop(d3d11_capture *c)
{
	c->active = 0;
	SetEvent(c->stop_event);
}

// Joins the capture thread within timeout_ms and frees the record; a thread
// that does not end leaves its record alive (it still uses it).
void
join_and_free(d3d11_capture *c, DWORD timeout_ms, bool pump)
{
	if (c->thread != nullptr) {
		const bool ended = pump ? wait_thread(c->thread, timeout_ms)
		                        : WaitForSingleObject(c->thread, timeout_ms) == WAIT_OBJECT_0;
		if (!ended) {
			U_LOG_E("Capture: the capture thread of HWND=%p did not end in %lu ms — its record is left alive",
			        static_cast<void *>(c->hwnd), static_cast<unsigned long>(timeout_ms));
			return;
		}
		CloseHandle(c->thread);
		c->thread = nullptr;
	}
	const HWND hwnd = c->hwnd;
	free_record(c);
	U_LOG_W("Capture: stopped for HWND=%p", static_cast<void *>(hwnd));
}

DWORD WINAPI
reaper_thread(void *arg)
{
	join_and_free(static_cast<d3d11_capture *>(arg), kRetireWaitMs, false);
	return 0;
}

} // namespace

extern "C" struct d3d11_capture *
d3d11_capture_start(struct ID3D11Device *device, void *hwnd)
try {
	U_GUARD_TEST_POINT();
	if (device == nullptr || hwnd == nullptr || !IsWindow(static_cast<HWND>(hwnd))) {
		U_LOG_E("Capture: invalid device or HWND");
		return nullptr;
	}
	d3d11_capture *c = nullptr;
	try {
		(void)chosen_backend();
		c = new d3d11_capture();
		c->device = device;
		device->AddRef();
		c->hwnd = static_cast<HWND>(hwnd);
		c->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		if (c->stop_event == nullptr) {
			free_record(c);
			return nullptr;
		}
		RECT rc = {};
		GetClientRect(c->hwnd, &rc);
		c->active = 1;
		c->thread = CreateThread(nullptr, 0, capture_thread, c, 0, nullptr);
		if (c->thread == nullptr) {
			c->active = 0;
			free_record(c);
			return nullptr;
		}
		U_LOG_W("Capture: started for HWND=%p (%dx%d)", hwnd, static_cast<int>(rc.right - rc.left),
		        static_cast<int>(rc.bottom - rc.top));
		return c;
	} catch (...) {
		U_LOG_E("Capture: unexpected exception");
		if (c != nullptr) {
			c->active = 0;
			free_record(c);
		}
		return nullptr;
	}
}
U_GUARD_CATCH(nullptr)

extern "C" void
d3d11_capture_stop(struct d3d11_capture *c)
try {
	U_GUARD_TEST_POINT();
	if (c == nullptr) {
		return;
	}
	signal_stop(c);
	// The record is freed only once its thread has ended: a frame being
	// taken finishes first.
	join_and_free(c, kStopWaitMs, true);
}
U_GUARD_CATCH_VOID

extern "C" void
d3d11_capture_retire(struct d3d11_capture *c)
try {
	U_GUARD_TEST_POINT();
	if (c == nullptr) {
		return;
	}
	signal_stop(c);
	HANDLE reaper = CreateThread(nullptr, 0, reaper_thread, c, 0, nullptr);
	if (reaper == nullptr) {
		// No thread to wait on: the record stays alive rather than being
		// freed under a capture thread that may still run.
		U_LOG_E("Capture: no thread to end the capture of HWND=%p — its record is left alive",
		        static_cast<void *>(c->hwnd));
		return;
	}
	CloseHandle(reaper);
}
U_GUARD_CATCH_VOID

extern "C" struct ID3D11Texture2D *
d3d11_capture_get_texture(struct d3d11_capture *c, uint32_t *out_width, uint32_t *out_height)
try {
	U_GUARD_TEST_POINT();
	if (c == nullptr) {
		return nullptr;
	}
	std::lock_guard<std::mutex> g(c->mutex);
	if (c->texture == nullptr) {
		return nullptr;
	}
	if (out_width != nullptr) {
		*out_width = c->texture_width;
	}
	if (out_height != nullptr) {
		*out_height = c->texture_height;
	}
	// Referenced while the mutex holds it: the capture thread may replace
	// (and release its own reference to) the texture right after.
	c->texture->AddRef();
	return c->texture;
}
U_GUARD_CATCH(nullptr)
