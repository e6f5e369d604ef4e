// What the OpenGL compositor's tests share: the application's context, a
// head with small modes, a compositor made on them, swapchains filled with
// known colours and the atlas read back by pixel, and a scripted display
// processor that records what it is asked.
#pragma once

#include "comp_gl_internal.h"

#include "gl_test_context.h"
#include "test_system.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace gl_test {

using rgba8 = std::array<int, 4>;

// A display processor that records its calls; process_atlas fills the bound
// target with one colour so a test can tell that it ran.
struct scripted_dp
{
	kvb_display_processor_gl base;
	int process_calls = 0;
	uint32_t last_texture = 0;
	uint32_t last_tile_w = 0, last_tile_h = 0, last_cols = 0, last_rows = 0;
	uint32_t last_target_w = 0, last_target_h = 0;
	int destroyed = 0;
	bool zones = false;
	int publishes = 0;
	int clears = 0;
	int mode_requests = 0;
	bool last_mode_3d = false;
	int backdrop_calls = 0;
	uint32_t last_backdrop = 0, last_backdrop_w = 0, last_backdrop_h = 0;
	// When set (events), the first weave signals held and waits for hold
	// (at most 30 s): the frame's GPU work stays in the compositor.
	HANDLE hold = nullptr;
	HANDLE held = nullptr;
};

// Makes a scripted processor; the factory below hands out the one in
// next_dp (ownership stays with the test: destroy only counts).
extern scripted_dp *next_dp;
int32_t
scripted_factory(void *hwnd, kvb_display_processor_gl **out_dp);
void
scripted_dp_init(scripted_dp *dp);

class GlCompositorTest : public ::testing::Test
{
protected:
	hvn_test::gl_test_context app{64, 64};
	kvb_device *head = nullptr;
	kvb_compositor_native *xcn = nullptr;
	comp_gl_compositor *c = nullptr;
	std::vector<kvb_swapchain *> swapchains;
	// Outlives the compositor, which destroys it last.
	scripted_dp dp;

	void
	SetUp() override
	{
		ASSERT_TRUE(app.ok()) << app.error;
	}

	void
	TearDown() override
	{
		app.make_current();
		// The compositor's last frame may still hold a swapchain: the
		// test's reference goes, the last holder destroys it.
		for (kvb_swapchain *s : swapchains) {
			kvb_swapchain_reference(&s, nullptr);
		}
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
		if (head != nullptr) {
			head->destroy(head);
			head = nullptr;
		}
	}

	// A 256 x 128 panel; mode 1 stereo (2 x 1 tiles of 128 x 64), mode 2
	// quad (2 x 2 tiles of 128 x 64).
	void
	make(kvb_dp_factory factory = nullptr, uint32_t mode = 1)
	{
		test_system::head_config hc;
		hc.modes = {test_system::mode_kind::flat_2d, test_system::mode_kind::stereo_3d,
		            test_system::mode_kind::quad_3d};
		hc.current_mode = mode;
		hc.panel_width_pixels = 256;
		hc.panel_height_pixels = 128;
		head = test_system::head_device_create(hc);
		ASSERT_NE(head, nullptr);
		ASSERT_EQ(comp_gl_compositor_create(head, nullptr, app.rc, app.dc, factory, nullptr, false, 0, 0, &xcn),
		          KVB_SUCCESS);
		c = (comp_gl_compositor *)xcn;
		ASSERT_EQ(wglGetCurrentContext(), app.rc) << "creation restores the caller's context";
	}

	// Runs fn on the compositor's context under its mutex (the repaint and
	// output threads make that context current under it too), then gives the
	// application its context back and the mutex up, also when an assertion
	// in fn failed. False when the context could not be made current or fn
	// failed an assertion.
	template <typename F>
	bool
	on_compositor_context(F &&fn)
	{
		os_mutex_lock(&c->mutex);
		const bool current = wglMakeCurrent(c->hdc, c->glrc) != FALSE;
		if (current) {
			fn();
		}
		app.make_current();
		os_mutex_unlock(&c->mutex);
		return current && !HasFatalFailure();
	}

	kvb_swapchain *
	swapchain(uint32_t w, uint32_t h, uint32_t format, uint32_t array_size = 1, uint32_t create = 0)
	{
		kvb_swapchain_create_info info = {};
		info.create = create;
		info.format = format;
		info.width = w;
		info.height = h;
		info.face_count = 1;
		info.array_size = array_size;
		info.mip_count = 1;
		kvb_swapchain *xsc = nullptr;
		EXPECT_EQ(xcn->base.create_swapchain(&xcn->base, &info, &xsc), KVB_SUCCESS);
		if (xsc != nullptr) {
			swapchains.push_back(xsc);
		}
		return xsc;
	}

	// Fills rectangle (x, y, w, h) of image index (rows from the bottom, as
	// GL stores them) with a colour, on the application's context; finish
	// false leaves the clear queued, as an application's rendering is when
	// it releases the image.
	static void
	fill(kvb_swapchain *xsc, uint32_t index, float r, float g, float b, float a, int x = 0, int y = 0, int w = -1, int h = -1,
	     bool finish = true)
	{
		auto *sc = (comp_gl_swapchain *)xsc;
		GLuint fbo = 0;
		ogl.GenFramebuffers(1, &fbo);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
		ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, sc->textures[index], 0);
		glEnable(GL_SCISSOR_TEST);
		glScissor(x, y, w < 0 ? (GLsizei)sc->info.width : w, h < 0 ? (GLsizei)sc->info.height : h);
		glClearColor(r, g, b, a);
		glClear(GL_COLOR_BUFFER_BIT);
		glDisable(GL_SCISSOR_TEST);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
		ogl.DeleteFramebuffers(1, &fbo);
		if (finish) {
			glFinish();
		}
	}

	// Acquire, wait and release one image, as the application's frame does.
	static uint32_t
	cycle(kvb_swapchain *xsc)
	{
		uint32_t index = 0;
		EXPECT_EQ(xsc->acquire_image(xsc, &index), KVB_SUCCESS);
		EXPECT_EQ(xsc->wait_image(xsc, 0, index), KVB_SUCCESS);
		EXPECT_EQ(xsc->release_image(xsc, index), KVB_SUCCESS);
		return index;
	}

	// RGBA8 pixels of a texture, rows from the bottom.
	static std::vector<uint8_t>
	read_texture(uint32_t tex, uint32_t w, uint32_t h, uint32_t format = GL_RGBA)
	{
		std::vector<uint8_t> px((size_t)w * h * 4);
		GLuint fbo = 0;
		ogl.GenFramebuffers(1, &fbo);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
		ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
		glPixelStorei(GL_PACK_ALIGNMENT, 1);
		glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, format, GL_UNSIGNED_BYTE, px.data());
		ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
		ogl.DeleteFramebuffers(1, &fbo);
		return px;
	}

	static rgba8
	at(const std::vector<uint8_t> &px, uint32_t w, uint32_t x, uint32_t y)
	{
		size_t i = ((size_t)y * w + x) * 4;
		return {px[i], px[i + 1], px[i + 2], px[i + 3]};
	}

	// One frame: layer_begin, the layers, layer_commit.
	template <typename F>
	void
	frame(F &&layers)
	{
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xcn->base.layer_begin(&xcn->base, &fd), KVB_SUCCESS);
		layers();
		ASSERT_EQ(xcn->base.layer_commit(&xcn->base, nullptr), KVB_SUCCESS);
		EXPECT_EQ(wglGetCurrentContext(), app.rc) << "the commit restores the caller's context";
		ASSERT_TRUE(shown()) << "the output thread composed the frame";
	}

	// Waits (at most 10 s) until the output thread has composed and shown
	// every frame committed so far.
	bool
	shown()
	{
		return gl_output_wait_done(c, 10ll * 1000000000ll);
	}

	// A projection layer of n views, view i from sc[i] image index[i] at
	// pixel rectangle rects[i] (x, y, w, h) of a swapchain of sw x sh.
	void
	projection(uint32_t n,
	           kvb_swapchain *const sc[],
	           const uint32_t index[],
	           const kvb_rect rects[],
	           uint32_t sw,
	           uint32_t sh,
	           uint32_t flags = 0,
	           uint32_t type = KVB_LAYER_PROJECTION)
	{
		kvb_layer_data d = {};
		d.type = type;
		d.flags = flags;
		d.view_count = n;
		for (uint32_t i = 0; i < n; i++) {
			kvb_sub_image &s = d.proj.v[i].sub;
			s.image_index = index[i];
			s.rect = rects[i];
			s.norm_rect = {(float)rects[i].x / (float)sw, (float)rects[i].y / (float)sh, (float)rects[i].w / (float)sw,
			               (float)rects[i].h / (float)sh};
			d.proj.v[i].fov = {-0.785f, 0.785f, 0.785f, -0.785f};
			d.proj.v[i].pose.orientation.w = 1.0f;
		}
		ASSERT_EQ(xcn->base.layer_projection(&xcn->base, head, sc, &d), KVB_SUCCESS);
	}
};

} // namespace gl_test
