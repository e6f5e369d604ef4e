// The window capture on Wine: a window of this test painted in one colour
// is captured (GDI takes over, the system's capture cannot be activated
// here), follows a resize with one dropped frame, keeps its last frame while
// minimised and stops cleanly while frames are being taken.
#include "comp_d3d11_service_capture.h"

#include "log_capture.h"

#include <d3d11.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Answers messages sent to this thread's windows (the capture thread
// prints them) while waiting at most timeout_ms for pred.
template <typename F>
bool
pump_until(F pred, int timeout_ms = 5000)
{
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		MSG msg;
		while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
			DispatchMessageW(&msg);
		}
		if (pred()) {
			return true;
		}
		MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
	}
	return pred();
}

void
pump_for(int ms)
{
	(void)pump_until([] { return false; }, ms);
}

// Releases a texture the capture handed out; whether there was one.
bool
held(ID3D11Texture2D *t)
{
	if (t != nullptr) {
		t->Release();
	}
	return t != nullptr;
}

// A red window owned by a thread of its own, which answers its messages
// until hang() and then answers nothing until resume() (or 20 s pass), as
// a program that hangs would.
struct hanging_window
{
	HWND hwnd = nullptr;
	HANDLE hang_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE resume_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE thread = nullptr;

	hanging_window()
	{
		thread = CreateThread(nullptr, 0, body, this, 0, nullptr);
		WaitForSingleObject(made, 5000);
	}
	~hanging_window()
	{
		resume();
		if (hwnd != nullptr) {
			PostMessageW(hwnd, WM_CLOSE, 0, 0);
		}
		WaitForSingleObject(thread, 10000);
		for (HANDLE h : {thread, hang_event, resume_event, made}) {
			CloseHandle(h);
		}
	}
	void hang() { SetEvent(hang_event); }
	void resume() { SetEvent(resume_event); }

	static DWORD WINAPI
	body(void *arg)
	{
		auto *self = static_cast<hanging_window *>(arg);
		self->hwnd = CreateWindowExW(0, L"svc_capture_red", L"hung", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 200,
		                             150, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
		SetEvent(self->made);
		const ULONGLONG end = GetTickCount64() + 60000;
		while (self->hwnd != nullptr && IsWindow(self->hwnd) && GetTickCount64() < end) {
			if (WaitForSingleObject(self->hang_event, 0) == WAIT_OBJECT_0) {
				WaitForSingleObject(self->resume_event, 20000);
				ResetEvent(self->hang_event);
			}
			MSG msg;
			while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
				if (msg.message == WM_CLOSE && msg.hwnd == self->hwnd) {
					DestroyWindow(self->hwnd);
					self->hwnd = nullptr;
					break;
				}
				DispatchMessageW(&msg);
			}
			MsgWaitForMultipleObjects(1, &self->hang_event, FALSE, 10, QS_ALLINPUT);
		}
		return 0;
	}
};

struct device
{
	ID3D11Device *dev = nullptr;
	ID3D11DeviceContext *ctx = nullptr;
	device()
	{
		D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
		                  D3D11_SDK_VERSION, &dev, nullptr, &ctx);
		if (dev != nullptr) {
			ID3D10Multithread *mt = nullptr;
			if (SUCCEEDED(ctx->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void **>(&mt)))) {
				mt->SetMultithreadProtected(TRUE);
				mt->Release();
			}
		}
	}
	~device()
	{
		if (ctx != nullptr) {
			ctx->Release();
		}
		if (dev != nullptr) {
			dev->Release();
		}
	}

	// The first pixel of t, as B, G, R, A.
	bool
	first_pixel(ID3D11Texture2D *t, uint8_t out[4])
	{
		D3D11_TEXTURE2D_DESC d = {};
		t->GetDesc(&d);
		d.Usage = D3D11_USAGE_STAGING;
		d.BindFlags = 0;
		d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		ID3D11Texture2D *s = nullptr;
		if (FAILED(dev->CreateTexture2D(&d, nullptr, &s))) {
			return false;
		}
		ctx->CopyResource(s, t);
		D3D11_MAPPED_SUBRESOURCE m = {};
		const bool ok = SUCCEEDED(ctx->Map(s, 0, D3D11_MAP_READ, 0, &m));
		if (ok) {
			std::memcpy(out, m.pData, 4);
			ctx->Unmap(s, 0);
		}
		s->Release();
		return ok;
	}
};

// A top-level window whose client area is painted red.
struct red_window
{
	HWND hwnd = nullptr;
	red_window(int w, int h)
	{
		static ATOM cls = [] {
			WNDCLASSW wc = {};
			wc.lpfnWndProc = DefWindowProcW;
			wc.hInstance = GetModuleHandleW(nullptr);
			wc.hbrBackground = CreateSolidBrush(RGB(255, 0, 0));
			wc.lpszClassName = L"svc_capture_red";
			return RegisterClassW(&wc);
		}();
		(void)cls;
		hwnd = CreateWindowExW(0, L"svc_capture_red", L"captured", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, w, h,
		                       nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
	}
	~red_window()
	{
		if (hwnd != nullptr) {
			DestroyWindow(hwnd);
		}
	}
	void
	client_size(int w, int h)
	{
		RECT r = {0, 0, w, h};
		AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
		SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
	}
};

} // namespace

TEST(WindowCapture, RefusesWhatCannotBeCaptured)
{
	device d;
	ASSERT_NE(d.dev, nullptr);
	log_capture logs;
	HWND gone = CreateWindowExW(0, L"STATIC", L"gone", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr, nullptr, nullptr);
	DestroyWindow(gone);
	EXPECT_EQ(d3d11_capture_start(d.dev, gone), nullptr);
	EXPECT_EQ(d3d11_capture_start(d.dev, nullptr), nullptr);
	EXPECT_EQ(d3d11_capture_start(nullptr, GetDesktopWindow()), nullptr);
	EXPECT_EQ(logs.count_containing("Capture: invalid device or HWND"), 3u);
	uint32_t w = 7, h = 9;
	EXPECT_EQ(d3d11_capture_get_texture(nullptr, &w, &h), nullptr);
	EXPECT_EQ(w, 7u);
	EXPECT_EQ(h, 9u);
	d3d11_capture_stop(nullptr);
}

TEST(WindowCapture, PaintedWindowResizeAndMinimise)
{
	device d;
	ASSERT_NE(d.dev, nullptr);
	log_capture logs;
	red_window win(400, 300);
	ASSERT_NE(win.hwnd, nullptr);
	win.client_size(320, 200);
	pump_for(100);
	d3d11_capture *c = d3d11_capture_start(d.dev, win.hwnd);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(logs.count_containing("GDI window capture"), 1u) << "one line says GDI took over";

	uint32_t w = 0, h = 0;
	ASSERT_TRUE(pump_until([&] { return held(d3d11_capture_get_texture(c, &w, &h)); }));
	EXPECT_EQ(w, 320u);
	EXPECT_EQ(h, 200u);
	// The caller's own reference: it outlives the capture's replacing it.
	ID3D11Texture2D *first = d3d11_capture_get_texture(c, &w, &h);
	D3D11_TEXTURE2D_DESC desc = {};
	first->GetDesc(&desc);
	EXPECT_EQ(desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
	EXPECT_NE(desc.BindFlags & D3D11_BIND_SHADER_RESOURCE, 0u);
	uint8_t px[4] = {};
	ASSERT_TRUE(pump_until([&] { return d.first_pixel(first, px) && px[2] == 255; }));
	EXPECT_EQ(px[0], 0);
	EXPECT_EQ(px[1], 0);
	EXPECT_EQ(px[3], 255) << "opaque";

	// A resize: one frame dropped, then frames of the new size.
	win.client_size(200, 150);
	ASSERT_TRUE(pump_until([&] {
		held(d3d11_capture_get_texture(c, &w, &h));
		return w == 200u && h == 150u;
	}));
	EXPECT_EQ(logs.count_containing("Capture: pool resize 320x200"), 1u);
	// The capture let go of the first texture when it made the new one;
	// the reference taken above kept it whole for this caller.
	first->GetDesc(&desc);
	EXPECT_EQ(desc.Width, 320u);
	EXPECT_EQ(desc.Height, 200u);
	EXPECT_EQ(first->Release(), 0u) << "the caller held the last reference";

	// Minimised: the last frame stays.
	ShowWindow(win.hwnd, SW_MINIMIZE);
	pump_for(300);
	ID3D11Texture2D *kept = d3d11_capture_get_texture(c, &w, &h);
	EXPECT_NE(kept, nullptr);
	EXPECT_EQ(w, 200u);
	EXPECT_EQ(h, 150u);
	held(kept);

	d3d11_capture_stop(c);
	EXPECT_EQ(logs.count_containing("Capture: stopped for HWND="), 1u);
}

// Stops while frames are being taken, from the thread that owns the window
// the capture thread prints: each stop returns and frees its record.
TEST(WindowCapture, StopDuringFrames)
{
	device d;
	ASSERT_NE(d.dev, nullptr);
	log_capture logs;
	red_window win(160, 120);
	ASSERT_NE(win.hwnd, nullptr);
	for (int i = 0; i < 5; i++) {
		d3d11_capture *c = d3d11_capture_start(d.dev, win.hwnd);
		ASSERT_NE(c, nullptr);
		pump_for(10 * i);
		d3d11_capture_stop(c);
	}
	EXPECT_EQ(logs.count_containing("Capture: stopped for HWND="), 5u);
	EXPECT_EQ(logs.count_containing("did not end"), 0u);
}

// The render side retires a capture while it holds its lock, and the
// captured program hangs: the capture thread sits in PrintWindow of its
// window. Retiring returns at once (the program is resumed only after it
// returned), and the record is freed once the thread comes back.
TEST(WindowCapture, RetireDoesNotWaitForAHungWindow)
{
	device d;
	ASSERT_NE(d.dev, nullptr);
	log_capture logs;
	red_window style(10, 10); // registers the window class
	hanging_window win;
	ASSERT_NE(win.hwnd, nullptr);
	d3d11_capture *c = d3d11_capture_start(d.dev, win.hwnd);
	ASSERT_NE(c, nullptr);
	uint32_t w = 0, h = 0;
	ASSERT_TRUE(pump_until([&] { return held(d3d11_capture_get_texture(c, &w, &h)); }));
	win.hang();
	pump_for(300); // the next PrintWindow is now waiting on the hung window

	d3d11_capture_retire(c);
	const size_t stopped_at_return = logs.count_containing("Capture: stopped for HWND=");
	win.resume();

	EXPECT_EQ(stopped_at_return, 0u) << "retire waited for the capture thread";
	EXPECT_TRUE(pump_until([&] { return logs.count_containing("Capture: stopped for HWND=") == 1u; }, 20000));
	EXPECT_EQ(logs.count_containing("did not end"), 0u);
}
