// The OpenGL compositor's outputs beside the window: the application's
// shared texture, the transparent present's readback transfer, the HUD of an
// own window, the keyboard's mode keys, the 2D-under backdrop handed to the
// display processor, and the adapter search's name rules.
#include "gl_test_fixture.h"

#include "comp_gl_dcomp.h"
#include "log_capture.h"
#include "qwerty_device.h"

#include "util/u_hud.h"

#include <stb_image.h>

#include <windows.h>
#include <d3d11.h>

#include <string>
#include <vector>

using namespace gl_test;

namespace {

void
expect_near(const rgba8 &got, const rgba8 &want, int tol, const std::string &label)
{
	for (int i = 0; i < 4; i++) {
		EXPECT_NEAR(got[i], want[i], tol) << label << " channel " << i;
	}
}

struct d3d11_pair
{
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	~d3d11_pair()
	{
		if (context != nullptr) {
			context->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
	}
	bool
	make()
	{
		return SUCCEEDED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
		                                   D3D11_SDK_VERSION, &device, nullptr, &context));
	}
};

ID3D11Texture2D *
make_texture(ID3D11Device *device, uint32_t w, uint32_t h)
{
	D3D11_TEXTURE2D_DESC td = {};
	td.Width = w;
	td.Height = h;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	td.SampleDesc.Count = 1;
	td.Usage = D3D11_USAGE_DEFAULT;
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
	ID3D11Texture2D *t = nullptr;
	return SUCCEEDED(device->CreateTexture2D(&td, nullptr, &t)) ? t : nullptr;
}

// The texture's RGBA8 pixels, D3D rows from the top, through a staging copy.
std::vector<uint8_t>
read_d3d11(ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Texture2D *tex)
{
	D3D11_TEXTURE2D_DESC td = {};
	tex->GetDesc(&td);
	td.Usage = D3D11_USAGE_STAGING;
	td.BindFlags = 0;
	td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	ID3D11Texture2D *staging = nullptr;
	std::vector<uint8_t> px;
	if (FAILED(device->CreateTexture2D(&td, nullptr, &staging))) {
		return px;
	}
	context->CopyResource(staging, tex);
	D3D11_MAPPED_SUBRESOURCE m = {};
	if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
		px.resize((size_t)td.Width * td.Height * 4);
		for (uint32_t y = 0; y < td.Height; y++) {
			memcpy(&px[(size_t)y * td.Width * 4], static_cast<uint8_t *>(m.pData) + (size_t)y * m.RowPitch,
			       (size_t)td.Width * 4);
		}
		context->Unmap(staging, 0);
	}
	staging->Release();
	return px;
}

} // namespace

// The shared-texture output: each frame lands in the application's D3D11
// texture at its size, woven by the processor or, without one, as the tiles
// side by side; nothing goes to the window and the repaint stays unarmed.
// The texture is one of the test's (taken as creation takes the one it
// opens), so the road runs where the platform cannot share textures.
TEST_F(GlCompositorTest, SharedTextureOutputCarriesTheFrame)
{
	struct
	{
		const char *label;
		bool with_dp;
		rgba8 left, right;
	} const cases[] = {
	    {"woven", true, {0, 0, 255, 255}, {0, 0, 255, 255}},
	    {"without a processor", false, {255, 0, 0, 255}, {0, 255, 0, 255}},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.label);
		d3d11_pair d;
		ASSERT_TRUE(d.make());
		ID3D11Texture2D *tex = make_texture(d.device, 96, 48);
		ASSERT_NE(tex, nullptr);
		scripted_dp_init(&dp);
		next_dp = k.with_dp ? &dp : nullptr;
		make(k.with_dp ? (kvb_dp_factory)scripted_factory : nullptr);
		next_dp = nullptr;
		log_capture logs;
		ASSERT_TRUE(on_compositor_context([&] { ASSERT_TRUE(gl_adopt_shared_texture(c, d.device, tex)); }));
		EXPECT_EQ(logs.count("GL shared-texture present: 96x48 (glReadPixels readback bridge)"), 1u);

		kvb_swapchain *l = swapchain(128, 64, GL_RGBA8);
		kvb_swapchain *r = swapchain(128, 64, GL_RGBA8);
		const uint32_t li = cycle(l), ri = cycle(r);
		fill(l, li, 1, 0, 0, 1);
		fill(r, ri, 0, 1, 0, 1);
		kvb_swapchain *sc[2] = {l, r};
		const uint32_t idx[2] = {li, ri};
		const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
		frame([&] { projection(2, sc, idx, rects, 128, 64); });

		EXPECT_EQ(c->armed, 0) << "no repaint of a shared-texture session";
		if (k.with_dp) {
			EXPECT_EQ(dp.last_target_w, 96u);
			EXPECT_EQ(dp.last_target_h, 48u);
		}
		auto px = read_d3d11(d.device, d.context, tex);
		ASSERT_EQ(px.size(), (size_t)96 * 48 * 4);
		auto pix = [&](uint32_t x, uint32_t y) {
			const uint8_t *p = &px[((size_t)y * 96 + x) * 4];
			return rgba8{p[0], p[1], p[2], p[3]};
		};
		expect_near(pix(20, 24), k.left, 1, "left half");
		expect_near(pix(76, 24), k.right, 1, "right half");
		tex->Release();
		TearDown();
		swapchains.clear();
		xcn = nullptr;
	}
}

// The transparent present's no-interop transfer: what GL drew into the
// readback framebuffer reaches the D3D11 upload texture the composition
// blit samples, rows in the order read; remade at a new size (a resized
// window), the targets take that size. The composition swap chain itself
// does not exist on this platform.
TEST_F(GlCompositorTest, ReadbackTransferCarriesThePixelsAtTheWindowsSize)
{
	make();
	ASSERT_TRUE(on_compositor_context([&] {
		ASSERT_TRUE(gl_dcomp_make_device(c, nullptr));
		struct
		{
			uint32_t w, h;
			float colour[4];
		} const sizes[] = {{64, 32, {1, 0, 0, 1}}, {80, 40, {0, 0.5f, 1, 0.5f}}};
		for (const auto &s : sizes) {
			SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
			ASSERT_TRUE(gl_dcomp_make_readback_targets(c, s.w, s.h));
			uint32_t fbo = 0, w = 0, h = 0;
			EXPECT_FALSE(gl_dcomp_begin_frame(c, s.w, s.h, &fbo, &w, &h)) << "no path active without a swap chain";
			ID3D11Texture2D *up = gl_dcomp_source_texture(c);
			ASSERT_NE(up, nullptr);
			D3D11_TEXTURE2D_DESC td = {};
			up->GetDesc(&td);
			EXPECT_EQ(td.Width, s.w);
			EXPECT_EQ(td.Height, s.h);
			// A colour over GL's bottom rows only, so the row order shows.
			const uint32_t readback = gl_dcomp_readback_fbo(c);
			ASSERT_NE(readback, 0u);
			ogl.BindFramebuffer(GL_FRAMEBUFFER, readback);
			glClearColor(0, 0, 0, 0);
			glClear(GL_COLOR_BUFFER_BIT);
			glEnable(GL_SCISSOR_TEST);
			glScissor(0, 0, (GLsizei)s.w, (GLsizei)(s.h / 2));
			glClearColor(s.colour[0], s.colour[1], s.colour[2], s.colour[3]);
			glClear(GL_COLOR_BUFFER_BIT);
			glDisable(GL_SCISSOR_TEST);
			ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
			ASSERT_TRUE(gl_dcomp_readback_upload(c));
			ID3D11Device *device = nullptr;
			up->GetDevice(&device);
			ID3D11DeviceContext *context = nullptr;
			device->GetImmediateContext(&context);
			auto px = read_d3d11(device, context, up);
			context->Release();
			device->Release();
			ASSERT_EQ(px.size(), (size_t)s.w * s.h * 4);
			auto pix = [&](uint32_t x, uint32_t y) {
				const uint8_t *p = &px[((size_t)y * s.w + x) * 4];
				return rgba8{p[0], p[1], p[2], p[3]};
			};
			const rgba8 want = {(int)(s.colour[0] * 255 + 0.5f), (int)(s.colour[1] * 255 + 0.5f),
			                    (int)(s.colour[2] * 255 + 0.5f), (int)(s.colour[3] * 255 + 0.5f)};
			expect_near(pix(s.w / 2, 0), want, 1, "GL's bottom row is the first row read");
			expect_near(pix(s.w / 2, s.h - 1), {0, 0, 0, 0}, 0, "GL's top row comes last");
		}
		gl_dcomp_teardown(c);
		EXPECT_EQ(gl_dcomp_source_texture(c), nullptr);
	}));
}

// The HUD over an own window: shown, the canvas lands 10 px from the
// bottom-left corner of the output (GL counts rows from the bottom), at its
// own size on a wide output and halved width on a narrow one; hidden,
// nothing is made for it.
TEST_F(GlCompositorTest, TheHudSitsTenPixelsFromTheBottomLeftCorner)
{
	make();
	ASSERT_TRUE(c->owns_window);
	ASSERT_NE(c->hud, nullptr);
	const bool was_visible = u_hud_is_visible();
	ASSERT_TRUE(on_compositor_context([&] {
		if (u_hud_is_visible()) {
			u_hud_toggle_visible();
		}
		const uint32_t w = 1200, h = 600;
		uint32_t tex = 0, fbo = 0, tw = 0, th = 0;
		gl_ensure_target_texture(&tex, &fbo, w, h, &tw, &th);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
		glClearColor(0, 0, 0, 0);
		glClear(GL_COLOR_BUFFER_BIT);
		gl_compositor_render_hud(c, 0.016f, w, h);
		EXPECT_EQ(c->hud_tex, 0u) << "a hidden HUD makes nothing";

		u_hud_toggle_visible();
		gl_compositor_render_hud(c, 0.016f, w, h);
		glFinish();
		ASSERT_NE(c->hud_tex, 0u);
		const uint32_t hw = u_hud_get_width(c->hud), hh = u_hud_get_height(c->hud);
		ASSERT_LE(hw, w / 2) << "the canvas fits at its own size";
		auto px = read_texture(tex, w, h);
		const uint8_t *canvas = u_hud_get_pixels(c->hud);
		int mismatches = 0, compared = 0;
		for (uint32_t y = 0; y < hh; y += 7) {
			for (uint32_t x = 0; x < hw; x += 5) {
				const uint8_t *q = canvas + ((size_t)y * hw + x) * 4;
				// Canvas row 0 is its top: GL row 10 + hh - 1 - y.
				const rgba8 got = at(px, w, 10 + x, 10 + hh - 1 - y);
				const float a = q[3] / 255.0f;
				for (int ch = 0; ch < 3; ch++) {
					mismatches += std::abs(got[ch] - (int)(q[ch] * a + 0.5f)) > 2 ? 1 : 0;
				}
				compared++;
			}
		}
		EXPECT_GT(compared, 0);
		EXPECT_EQ(mismatches, 0) << "the HUD's pixels at (10, 10) from the bottom left";
		expect_near(at(px, w, 5, 5), {0, 0, 0, 0}, 0, "nothing in the margin");
		expect_near(at(px, w, 10 + hw + 5, 10 + hh / 2), {0, 0, 0, 0}, 0, "nothing right of the canvas");
		glDeleteTextures(1, &tex);
		ogl.DeleteFramebuffers(1, &fbo);
		if (u_hud_is_visible() != was_visible) {
			u_hud_toggle_visible();
		}
	}));
}

// The keyboard's display-mode key: to 2D the head goes to mode 0 and the
// processor is asked for 2D; back, the remembered 3D mode returns and 3D is
// asked for; no key, no request. The rendering-mode key reaches the head.
TEST_F(GlCompositorTest, KeyboardKeysSwitchTheDisplayAndRenderingMode)
{
	kvb_device *qhmd = nullptr, *left = nullptr, *right = nullptr;
	ASSERT_EQ(qwerty_create_devices(U_LOGGING_WARN, &qhmd, &left, &right), KVB_SUCCESS);
	kvb_system_devices sysd = {};
	sysd.xdevs[0] = qhmd;
	sysd.xdev_count = 1;
	scripted_dp_init(&dp);
	next_dp = &dp;
	make((kvb_dp_factory)scripted_factory);
	next_dp = nullptr;
	comp_gl_compositor_set_system_devices(xcn, &sysd);
	ASSERT_EQ(head->hmd->current_rendering_mode, 1u);
	qwerty_system *qs = qwerty_device_cast(qhmd)->sys;
	kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
	const uint32_t si = cycle(s);
	kvb_swapchain *sc[2] = {s, s};
	const uint32_t idx[2] = {si, si};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};

	struct
	{
		const char *label;
		bool press;
		uint32_t want_mode;
		int want_requests;
		bool want_3d;
	} const steps[] = {
	    {"to 2D", true, 0, 1, false},
	    {"back to 3D", true, 1, 2, true},
	    {"no key", false, 1, 2, true},
	};
	for (const auto &st : steps) {
		SCOPED_TRACE(st.label);
		if (st.press) {
			qwerty_toggle_display_mode(qs);
		}
		frame([&] { projection(2, sc, idx, rects, 128, 64); });
		EXPECT_EQ(head->hmd->current_rendering_mode, st.want_mode);
		EXPECT_EQ(dp.mode_requests, st.want_requests);
		EXPECT_EQ(dp.last_mode_3d, st.want_3d);
	}
	qwerty_set_rendering_mode(qs, 2);
	frame([&] { projection(2, sc, idx, rects, 128, 64); });
	bool property = false;
	for (const test_system::head_call &call : test_system::head_device_calls(head)) {
		property = property || (call.op == "set_property" && call.a == KVB_DEVICE_PROPERTY_RENDERING_MODE &&
		                        call.b == 2);
	}
	EXPECT_TRUE(property) << "the rendering-mode key reaches the head";
	comp_gl_compositor_set_system_devices(xcn, nullptr);
	TearDown();
	xcn = nullptr;
	head = nullptr;
	swapchains.clear();
	kvb_device_destroy(&right);
	kvb_device_destroy(&left);
	kvb_device_destroy(&qhmd);
}

// The Local-2D layers submitted before the projection are the backdrop
// handed to the processor, drawn at the output's size; a frame without
// such layers hands none.
TEST_F(GlCompositorTest, TwoDLayersUnderTheProjectionBecomeTheBackdrop)
{
	scripted_dp_init(&dp);
	next_dp = &dp;
	make((kvb_dp_factory)scripted_factory);
	next_dp = nullptr;
	kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
	const uint32_t si = cycle(s);
	fill(s, si, 1, 0, 0, 1);
	kvb_swapchain *two_d = swapchain(32, 32, GL_RGBA8);
	const uint32_t ti = cycle(two_d);
	fill(two_d, ti, 0, 1, 0, 1);
	kvb_swapchain *sc[2] = {s, s};
	const uint32_t idx[2] = {si, si};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	auto local_2d = [&](kvb_rect r) {
		kvb_layer_data d = {};
		d.type = KVB_LAYER_LOCAL_2D;
		d.local_2d.sub.image_index = ti;
		d.local_2d.sub.norm_rect = {0, 0, 1, 1};
		d.local_2d.rect = r;
		ASSERT_EQ(xcn->base.layer_local_2d(&xcn->base, head, two_d, &d), KVB_SUCCESS);
	};

	struct
	{
		const char *label;
		bool under;
		bool want_backdrop;
	} const cases[] = {{"2D under the projection", true, true}, {"2D over it", false, false}};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.label);
		frame([&] {
			if (k.under) {
				local_2d({4, 4, 16, 16});
			}
			projection(2, sc, idx, rects, 128, 64);
			if (!k.under) {
				local_2d({4, 4, 16, 16});
			}
		});
		ASSERT_GE(dp.backdrop_calls, 1);
		if (!k.want_backdrop) {
			EXPECT_EQ(dp.last_backdrop, 0u);
			continue;
		}
		ASSERT_NE(dp.last_backdrop, 0u);
		ASSERT_GT(dp.last_backdrop_w, 20u);
		ASSERT_GT(dp.last_backdrop_h, 20u);
		std::vector<uint8_t> px;
		ASSERT_TRUE(on_compositor_context(
		    [&] { px = read_texture(dp.last_backdrop, dp.last_backdrop_w, dp.last_backdrop_h); }));
		// The layer's rectangle counts from the top of the output.
		const uint32_t bh = dp.last_backdrop_h;
		expect_near(at(px, dp.last_backdrop_w, 10, bh - 1 - 10), {0, 255, 0, 255}, 1, "inside the 2D layer");
		expect_near(at(px, dp.last_backdrop_w, 30, bh - 1 - 30), {0, 0, 0, 0}, 0, "outside it");
	}
}

// The composite diagnostics (HVN_WEAVE_REPAINT_DIAG, read once per process,
// so a ctest of its own turns it on): the first repaint's composite inputs,
// then the next application frame's, land in TEMP as upright pictures; with
// the switch off nothing is written.
TEST_F(GlCompositorTest, CompositeDiagnosticsDumpTheInputsOnce)
{
	char value[8] = {0};
	const bool on = GetEnvironmentVariableA("HVN_WEAVE_REPAINT_DIAG", value, sizeof(value)) > 0 && value[0] == '1';
	char temp[MAX_PATH] = {0};
	ASSERT_GT(GetEnvironmentVariableA("TEMP", temp, sizeof(temp)), 0u);
	auto path = [&](const char *kind, const char *what) {
		return std::string(temp) + "/hvn_gl_diag_" + kind + "_" + what + ".png";
	};
	const char *whats[] = {"weave", "twod", "mask", "atlas"};
	for (const char *kind : {"app", "repaint"}) {
		for (const char *what : whats) {
			DeleteFileA(path(kind, what).c_str());
		}
	}
	scripted_dp_init(&dp);
	next_dp = &dp;
	make((kvb_dp_factory)scripted_factory);
	next_dp = nullptr;
	kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
	const uint32_t si = cycle(s);
	fill(s, si, 1, 0, 0, 1);
	kvb_swapchain *two_d = swapchain(32, 32, GL_RGBA8);
	const uint32_t ti = cycle(two_d);
	fill(two_d, ti, 0, 1, 0, 1);
	kvb_swapchain *sc[2] = {s, s};
	const uint32_t idx[2] = {si, si};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	auto one_frame = [&] {
		frame([&] {
			projection(2, sc, idx, rects, 128, 64);
			kvb_layer_data d = {};
			d.type = KVB_LAYER_LOCAL_2D;
			d.local_2d.sub.image_index = ti;
			d.local_2d.sub.norm_rect = {0, 0, 1, 1};
			d.local_2d.rect = {4, 4, 16, 16};
			ASSERT_EQ(xcn->base.layer_local_2d(&xcn->base, head, two_d, &d), KVB_SUCCESS);
		});
	};
	log_capture logs;
	one_frame();
	auto exists = [&](const char *kind, const char *what) {
		return GetFileAttributesA(path(kind, what).c_str()) != INVALID_FILE_ATTRIBUTES;
	};
	EXPECT_FALSE(exists("app", "weave")) << "an application frame before any repaint dumps nothing";

	// A repaint of the same frame, drawn into a target of the test's own at
	// the window's size (the repaint reuses the frame's 2D content).
	uint32_t w = 0, h = 0;
	ASSERT_TRUE(on_compositor_context([&] {
		ASSERT_TRUE(gl_client_size(c, &w, &h));
		uint32_t tex = 0, fbo = 0, tw = 0, th = 0;
		gl_ensure_target_texture(&tex, &fbo, w, h, &tw, &th);
		gl_render_output(c, c->frame_atlas_tex, fbo, w, h, true);
		glFinish();
		glDeleteTextures(1, &tex);
		ogl.DeleteFramebuffers(1, &fbo);
	}));
	one_frame();
	one_frame();

	for (const char *kind : {"repaint", "app"}) {
		for (const char *what : whats) {
			SCOPED_TRACE(path(kind, what));
			EXPECT_EQ(exists(kind, what), on);
		}
	}
	EXPECT_EQ(logs.count_containing("#885 diag: dumped repaint composite inputs"), on ? 1u : 0u);
	EXPECT_EQ(logs.count_containing("#885 diag: dumped app composite inputs"), on ? 1u : 0u) << "once";
	if (!on) {
		return;
	}
	// The 2D content of the repaint, upright: the layer's rectangle counts
	// from the top of the output.
	int pw = 0, ph = 0, comp = 0;
	unsigned char *png = stbi_load(path("repaint", "twod").c_str(), &pw, &ph, &comp, 4);
	ASSERT_NE(png, nullptr);
	EXPECT_EQ(pw, (int)w);
	EXPECT_EQ(ph, (int)h);
	auto pix = [&](int x, int y) {
		const unsigned char *p = png + ((size_t)y * pw + x) * 4;
		return rgba8{p[0], p[1], p[2], p[3]};
	};
	expect_near(pix(10, 10), {0, 255, 0, 255}, 1, "inside the 2D layer, near the top");
	expect_near(pix(10, ph - 10), {0, 0, 0, 255}, 0, "near the bottom: empty (alpha made opaque)");
	stbi_image_free(png);
	for (const char *kind : {"app", "repaint"}) {
		for (const char *what : whats) {
			DeleteFileA(path(kind, what).c_str());
		}
	}
}

// The adapter search's name rules: the "(R)" and "(TM)" marks and case do
// not keep a renderer string from naming its adapter; the vendor words map
// to their PCI ids.
TEST(GlInteropAdapter, NamesAndVendors)
{
	struct
	{
		const char *in;
		const char *want;
	} const names[] = {
	    {"Intel(R) UHD Graphics 770", "intel uhd graphics 770"},
	    {"NVIDIA GeForce RTX 4090/PCIe/SSE2", "nvidia geforce rtx 4090/pcie/sse2"},
	    {"AMD Radeon(TM) RX 7900", "amd radeontm rx 7900"},
	    {"(r)", ""},
	    {"", ""},
	};
	for (const auto &n : names) {
		char out[64];
		gl_normalise_adapter_name(n.in, out, sizeof(out));
		EXPECT_STREQ(out, n.want) << n.in;
	}
	char small[5];
	gl_normalise_adapter_name("ABCDEFGH", small, sizeof(small));
	EXPECT_STREQ(small, "abcd") << "bounded by the output";

	struct
	{
		const char *vendor;
		uint32_t want;
	} const vendors[] = {
	    {"NVIDIA Corporation", 0x10DE}, {"Intel", 0x8086},    {"INTEL", 0x8086},         {"ATI Technologies Inc.", 0x1002},
	    {"Advanced Micro Devices, Inc.", 0x1002}, {"Mesa", 0}, {"VMware, Inc.", 0}, {nullptr, 0},
	};
	for (const auto &v : vendors) {
		EXPECT_EQ(gl_vendor_pci_id(v.vendor), v.want) << (v.vendor ? v.vendor : "(null)");
	}
}

// Placement on a driver without GL_EXT_memory_object_win32: the context's
// adapter is unknown, said once per compositor, and the weave-placement
// line carries no LUID.
TEST_F(GlCompositorTest, PlacementIsAdvisoryWhenTheDriverHidesItsAdapter)
{
	log_capture logs;
	make();
	if (c->context_luid_known) {
		EXPECT_EQ(logs.count_containing("GL context is on LUID="), 1u);
	} else {
		EXPECT_EQ(logs.count_containing("does not report GL_DEVICE_LUID_EXT"), 1u);
	}
	EXPECT_EQ(logs.count_containing("GL placement is OS-ADVISORY"), 1u);
}
