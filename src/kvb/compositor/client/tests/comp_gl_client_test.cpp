// The OpenGL client compositor on a WGL context of a hidden window (Wine's
// OpenGL) over a native compositor of the test's own that plays the
// service: the host-memory import chosen without asking for the interop,
// the pattern round trip (rows stay bottom-up) per format and width, the
// layers reaching the service with flip_y inverted except window-space
// ones, and the GL format list built from the service's Vulkan list.
#include "comp_gl_client.h"
#include "log_capture.h"

#include "comp_client_fake_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace client_test;

namespace {

// Test-only window and WGL context. The window is never shown, and CS_OWNDC gives it a DC of its
// own that stays valid for the window's life. Any failed step leaves rc null, and each test skips
// on that through ok(). The context is created but not made current, so every test starts with no
// current context.
struct gl_window
{
	HWND hwnd = nullptr;
	HDC dc = nullptr;
	HGLRC rc = nullptr;

	gl_window()
	{
		WNDCLASSW wc = {};
		wc.lpfnWndProc = DefWindowProcW;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"comp_gl_client_test";
		wc.style = CS_OWNDC;
		// The result is ignored on purpose. Each test builds its own gl_window, so from the second
		// one on the class already exists and registration fails, yet CreateWindowW still finds
		// the class registered earlier.
		RegisterClassW(&wc);
		hwnd = CreateWindowW(L"comp_gl_client_test", L"comp_gl_client_test", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64,
		                     nullptr, nullptr, wc.hInstance, nullptr);
		// On failure dc and rc stay null; the destructor checks each handle before releasing it.
		if (hwnd == nullptr) {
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
		const int format = ChoosePixelFormat(dc, &pfd);
		if (format == 0 || !SetPixelFormat(dc, format, &pfd)) {
			return;
		}
		// Not made current here. The creation test relies on that when it checks that no context
		// is current after create.
		rc = wglCreateContext(dc);
	}
	~gl_window()
	{
		// Unbinds first, so the context is not current on this thread when it is deleted.
		wglMakeCurrent(nullptr, nullptr);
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
	// Only rc is checked, because rc is set only after the window and the pixel format on its DC
	// succeeded.
	bool
	ok() const
	{
		return rc != nullptr;
	}
};

// For each GL format at widths 1920, 1921 and 3840, a fresh fake service whose ring uses the
// matching DXGI format receives one committed frame over host memory. The frame must come out as
// the pattern, with row 0 first.
TEST(OpenGLClientRoundTrip, ThePatternReachesTheServicesRingBottomRowFirst)
{
	struct
	{
		uint32_t gl, dxgi, bpp, width;
		GLenum type;
	} cases[] = {
	    {GL_RGBA8, 28, 4, 1920, GL_UNSIGNED_BYTE},        {GL_RGBA8, 28, 4, 1921, GL_UNSIGNED_BYTE},
	    {GL_RGBA8, 28, 4, 3840, GL_UNSIGNED_BYTE},        {GL_SRGB8_ALPHA8, 29, 4, 1920, GL_UNSIGNED_BYTE},
	    {GL_SRGB8_ALPHA8, 29, 4, 1921, GL_UNSIGNED_BYTE}, {GL_SRGB8_ALPHA8, 29, 4, 3840, GL_UNSIGNED_BYTE},
	    {GL_RGBA16F, 10, 8, 1920, GL_HALF_FLOAT},         {GL_RGBA16F, 10, 8, 1921, GL_HALF_FLOAT},
	    {GL_RGBA16F, 10, 8, 3840, GL_HALF_FLOAT},
	};
	gl_window win;
	if (!win.ok()) {
		GTEST_SKIP() << "no WGL context";
	}
	for (const auto &tc : cases) {
		SCOPED_TRACE("GL format " + std::to_string(tc.gl) + " width " + std::to_string(tc.width));
		fake_service svc;
		svc.ring_format = tc.dxgi;
		client_gl_win32_compositor *c =
		    client_gl_win32_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, win.dc, win.rc);
		ASSERT_NE(c, nullptr);
		// xc is the generic compositor interface, three bases down from the GL client; the test
		// drives everything through it.
		kvb_compositor *xc = &c->base.base.base;
		kvb_swapchain_create_info ci = colour_info(tc.gl, tc.width);
		kvb_swapchain *xsc = nullptr;
		ASSERT_EQ(xc->create_swapchain(xc, &ci, &xsc), KVB_SUCCESS);
		auto *sc = reinterpret_cast<client_gl_swapchain *>(xsc);
		EXPECT_EQ(xsc->image_count, svc.image_count);
		uint32_t index = 0;
		ASSERT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
		// The wait timeout is in nanoseconds: one second.
		ASSERT_EQ(xsc->wait_image(xsc, 1'000'000'000, index), KVB_SUCCESS);
		// The application renders: here the pattern, row 0 being the bottom.
		ASSERT_TRUE(wglMakeCurrent(win.dc, win.rc));
		// Rows are packed tightly, width * bpp bytes each, with y = 0 first; GL takes the first
		// row given to glTexSubImage2D as the bottom row.
		std::vector<uint8_t> px((size_t)tc.width * kHeight * tc.bpp);
		for (uint32_t y = 0; y < kHeight; y++) {
			for (uint32_t x = 0; x < tc.width; x++) {
				pattern_pixel(x, y, tc.bpp, px.data() + ((size_t)y * tc.width + x) * tc.bpp);
			}
		}
		glBindTexture(GL_TEXTURE_2D, sc->images[index]);
		// Rows of width * bpp bytes are multiples of 4 for both 4 and 8 bytes per pixel. For
		// example, 1921 * 4 = 7684. So this alignment adds no padding and matches the tight
		// packing of px.
		glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
		glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)tc.width, kHeight, GL_RGBA, tc.type, px.data());
		// Checked before release, so an upload error is not taken for a transport fault.
		ASSERT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
		ASSERT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS);
		ASSERT_EQ(xc->layer_commit(xc, nullptr), KVB_SUCCESS);
		// The frame is looked up by the client's host frame id; an empty string is the expected
		// result.
		EXPECT_EQ(take_pattern_frame(svc, c->host_frame_id, tc.width, tc.bpp), "");
		// The swapchain reference is dropped before the compositor is destroyed.
		kvb_swapchain_reference(&xsc, nullptr);
		destroy(c);
	}
}

struct flip_capture
{
	std::vector<bool> flips;
};
// Global because the capture functions are plain function pointers with no user pointer to carry
// state; the test clears it before use.
flip_capture g_flips;

// Stands in for the service's projection entry point and records only the flip_y the client
// forwarded.
kvb_result
capture_projection(kvb_compositor *, kvb_device *, kvb_swapchain *const[], const kvb_layer_data *d)
{
	g_flips.flips.push_back(d->flip_y);
	return KVB_SUCCESS;
}

kvb_result
capture_one(kvb_compositor *, kvb_device *, kvb_swapchain *, const kvb_layer_data *d)
{
	g_flips.flips.push_back(d->flip_y);
	return KVB_SUCCESS;
}

TEST(OpenGLClientLayers, FlipYIsInvertedForEveryLayerButWindowSpace)
{
	gl_window win;
	if (!win.ok()) {
		GTEST_SKIP() << "no WGL context";
	}
	fake_service svc;
	svc.base.base.layer_projection = capture_projection;
	svc.base.base.layer_quad = capture_one;
	svc.base.base.layer_window_space = capture_one;
	svc.base.base.layer_local_2d = capture_one;
	client_gl_win32_compositor *c =
	    client_gl_win32_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, win.dc, win.rc);
	ASSERT_NE(c, nullptr);
	kvb_compositor *xc = &c->base.base.base;
	kvb_layer_data d = {};
	// A view count of 0 matches the null swapchain array passed to layer_projection below.
	d.view_count = 0;
	// Every call gets flip_y false; what arrives shows the client's inversion per layer type.
	d.flip_y = false;
	g_flips.flips.clear();
	ASSERT_EQ(xc->layer_projection(xc, nullptr, nullptr, &d), KVB_SUCCESS);
	ASSERT_EQ(xc->layer_quad(xc, nullptr, nullptr, &d), KVB_SUCCESS);
	ASSERT_EQ(xc->layer_local_2d(xc, nullptr, nullptr, &d), KVB_SUCCESS);
	ASSERT_EQ(xc->layer_window_space(xc, nullptr, nullptr, &d), KVB_SUCCESS);
	EXPECT_EQ(g_flips.flips, (std::vector<bool>{true, true, true, false}));
	// The service's list, in GL: B8G8R8A8 left out without a word.
	ASSERT_EQ(xc->info.format_count, 3u);
	EXPECT_EQ(xc->info.formats[0], 0x8C43);
	EXPECT_EQ(xc->info.formats[1], 0x8058);
	EXPECT_EQ(xc->info.formats[2], 0x881A);
	destroy(c);
}

TEST(OpenGLClientCreation, HostMemoryIsTheImportWithoutSharedTextures)
{
	gl_window win;
	if (!win.ok()) {
		GTEST_SKIP() << "no WGL context";
	}
	fake_service svc;
	log_capture log;
	client_gl_win32_compositor *c =
	    client_gl_win32_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_HOST_MEMORY, win.dc, win.rc);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(log.count_containing("Using host memory for swapchain import"), 1u);
	EXPECT_EQ(log.count_containing("server reported no workspace_sync_fence"), 1u);
	// Create may make its own context current, but it must leave the caller's binding as it found
	// it, which here is none.
	EXPECT_EQ(wglGetCurrentContext(), nullptr) << "the caller's (no) context is current again";
	destroy(c);
	// Shared textures on a driver without either import: refused.
	log.clear();
	EXPECT_EQ(client_gl_win32_compositor_create_with_transport(&svc.base, IPC_TRANSPORT_SHARED_KEYED, win.dc, win.rc),
	          nullptr);
	EXPECT_EQ(log.count_containing("Neither WGL_NV_DX_interop2 nor GL_EXT_memory_object available"), 1u);
}

} // namespace
