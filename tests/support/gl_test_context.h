// One hidden window with a WGL context made current on the calling thread,
// for the tests that draw with OpenGL (the OpenGL helpers, the OpenGL
// compositor and the simulated display's OpenGL processor). Under Wine it is
// an OpenGL 4.5 compatibility context on llvmpipe.
#pragma once

#include <windows.h>

#include <GL/gl.h>

#include <string>

namespace hvn_test {

class gl_test_context
{
public:
	HWND hwnd = nullptr;
	HDC dc = nullptr;
	HGLRC rc = nullptr;
	std::string error;

	explicit gl_test_context(int width = 256, int height = 256)
	{
		WNDCLASSW wc = {};
		wc.lpfnWndProc = DefWindowProcW;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"hvn_gl_test_window";
		wc.style = CS_OWNDC;
		RegisterClassW(&wc); // a second registration fails harmlessly
		hwnd = CreateWindowExW(0, wc.lpszClassName, L"hvn gl test", WS_OVERLAPPEDWINDOW, 0, 0, width, height,
		                       nullptr, nullptr, wc.hInstance, nullptr);
		if (hwnd == nullptr) {
			error = "CreateWindowExW failed";
			return;
		}
		dc = GetDC(hwnd);
		PIXELFORMATDESCRIPTOR pfd = {};
		pfd.nSize = sizeof(pfd);
		pfd.nVersion = 1;
		pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
		pfd.iPixelType = PFD_TYPE_RGBA;
		pfd.cColorBits = 32;
		pfd.cDepthBits = 24;
		SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd);
		rc = wglCreateContext(dc);
		if (rc == nullptr || !wglMakeCurrent(dc, rc)) {
			error = "no WGL context";
		}
	}

	~gl_test_context()
	{
		if (wglGetCurrentContext() == rc) {
			wglMakeCurrent(nullptr, nullptr);
		}
		if (rc != nullptr) {
			wglDeleteContext(rc);
		}
		if (dc != nullptr) {
			ReleaseDC(hwnd, dc);
		}
		if (hwnd != nullptr) {
			DestroyWindow(hwnd);
		}
	}

	bool ok() const { return error.empty(); }

	void make_current() const { wglMakeCurrent(dc, rc); }

	gl_test_context(const gl_test_context &) = delete;
	gl_test_context &operator=(const gl_test_context &) = delete;
};

} // namespace hvn_test
