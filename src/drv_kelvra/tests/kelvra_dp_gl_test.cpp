// The OpenGL display processor through the host's table, on Wine's WGL
// (llvmpipe) and the PQ runtime stand-in, in one process (the cases that
// count a line said once per process, or hide entry points, or choose the
// legacy interface, get fresh ones): the
// single view blitted over the whole target, the woven interleave, a
// transparent window keyed where the desktop compose cannot be set up (one
// line, no retry, the key cut to alpha 0), the compose chosen from the
// extension list and its programs built, client present logged only, and
// the entry points loaded once.

#include "kelvra_dp.h"
#include "kelvra_dp_gl.h"

#include "child_process.h"
#include "gl_test_context.h"
#include "kelvra_dp_cross_api.h"
#include "kelvra_test_pixels.h"
#include "kelvra_test_wait.h"
#include "log_capture.h"
#include "ogl_loader.h"
#include "pq_standin_control.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using hvn_test::in_fresh_process;
using hvn_test::pq_standin_service;

namespace {

using rgba8 = kelvra_rgba8;

// A host: a current context, an RGBA8 framebuffer as the output and atlas
// textures. The test's own entry points come from the same loader as the
// plug-in's (one table in this executable).
struct host
{
	hvn_test::gl_test_context ctx{64, 64};
	GLuint fbo = 0, target = 0;
	uint32_t target_w = 0, target_h = 0;
	std::vector<GLuint> textures;
	bool loaded = false;

	host() { loaded = ctx.ok() && (ogl.version != 0 || ogl_load_functions(GetModuleHandleW(L"opengl32.dll"), nullptr) != 0); }
	~host()
	{
		if (!textures.empty()) {
			glDeleteTextures((GLsizei)textures.size(), textures.data());
		}
		if (fbo != 0) {
			ogl.DeleteFramebuffers(1, &fbo);
			glDeleteTextures(1, &target);
		}
	}
	bool ok() const { return loaded; }

	// The output, cleared to transparent black and bound as the draw
	// framebuffer.
	void
	make_target(uint32_t w, uint32_t h)
	{
		if (fbo != 0) {
			ogl.DeleteFramebuffers(1, &fbo);
			glDeleteTextures(1, &target);
		}
		glGenTextures(1, &target);
		glBindTexture(GL_TEXTURE_2D, target);
		glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)w, (GLsizei)h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
		ogl.GenFramebuffers(1, &fbo);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
		ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
		glClearColor(0, 0, 0, 0);
		glClear(GL_COLOR_BUFFER_BIT);
		target_w = w;
		target_h = h;
	}

	// cols x rows views of vw x vh painted by paint(view, x).
	GLuint
	atlas(uint32_t vw, uint32_t vh, uint32_t cols, uint32_t rows, const std::function<rgba8(uint32_t, uint32_t)> &paint)
	{
		const uint32_t w = vw * cols, h = vh * rows;
		std::vector<uint8_t> px((size_t)w * h * 4);
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = 0; x < w; x++) {
				const rgba8 c = paint((y / vh) * cols + x / vw, x % vw);
				for (int i = 0; i < 4; i++) {
					px[((size_t)y * w + x) * 4 + i] = (uint8_t)c[i];
				}
			}
		}
		GLuint t = 0;
		glGenTextures(1, &t);
		glBindTexture(GL_TEXTURE_2D, t);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
		glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)w, (GLsizei)h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
		glBindTexture(GL_TEXTURE_2D, 0);
		textures.push_back(t);
		return t;
	}

	rgba8
	at(uint32_t x, uint32_t y)
	{
		uint8_t p[4] = {};
		ogl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
		glReadPixels((GLint)x, (GLint)y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
		return {p[0], p[1], p[2], p[3]};
	}
};

struct dp_case
{
	pq_standin_service service{{"--count", "1"}};
	host h;
	log_capture log;
	kvb_display_processor_gl *dp = nullptr;
	int32_t result = -1;

	dp_case()
	{
		if (h.ok()) {
			result = kelvra_dp_factory_gl(h.ctx.hwnd, &dp);
		}
	}
	~dp_case() { kvb_dp_gl_destroy(&dp); }
	bool ready() const { return service.ok() && h.ok() && result == 0; }

	void
	frame(GLuint atlas, uint32_t vw, uint32_t vh, uint32_t cols, uint32_t rows, int32_t cx = 0, int32_t cy = 0,
	      uint32_t cw = 0, uint32_t ch = 0)
	{
		ogl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, h.fbo);
		kvb_dp_gl_process_atlas(dp, atlas, vw, vh, cols, rows, GL_RGBA8, h.target_w, h.target_h, cx, cy, cw, ch);
		glFinish();
	}
};

TEST(KelvraGLDP, WhatReachesTheFramebuffer)
{
	if (in_fresh_process(standin_v2_env())) {
		return;
	}
	dp_case c;
	ASSERT_TRUE(c.ready()) << "service " << c.service.ok() << " host " << c.h.ok() << " factory " << c.result;
	EXPECT_EQ(c.log.count("Created Kelvra PQ GL display processor (factory, owns weaver)"), 1u);
	const GLuint halves = c.h.atlas(8, 4, 1, 1, [](uint32_t, uint32_t x) { return x < 4 ? kRed : kGreen; });
	const GLuint pair = c.h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t) { return v == 0 ? kRed : kBlue; });
	struct row
	{
		const char *name;
		GLuint atlas;
		uint32_t vw, vh, cols, rows;
		uint32_t tw, th;
		int32_t cx;
		uint32_t cw;
		std::function<rgba8(uint32_t)> want; // column x of the target
	};
	const std::vector<row> rows = {
	    {"a single view covers the whole target (filtered where the halves meet)", halves, 8, 4, 1, 1, 16, 8, 0, 0,
	     [](uint32_t x) { return x < 7 ? kRed : (x > 8 ? kGreen : kAny); }},
	    {"a single view ignores the canvas", halves, 8, 4, 1, 1, 16, 8, 8, 8,
	     [](uint32_t x) { return x < 7 ? kRed : (x > 8 ? kGreen : kAny); }},
	    {"two views weave into alternating columns", pair, 8, 8, 2, 1, 16, 8, 0, 0,
	     [](uint32_t x) { return x % 2 == 0 ? kRed : kBlue; }},
	};
	for (const row &r : rows) {
		c.h.make_target(r.tw, r.th);
		c.frame(r.atlas, r.vw, r.vh, r.cols, r.rows, r.cx, 0, r.cw, r.cw != 0 ? r.th : 0);
		for (uint32_t x = 0; x < r.tw; x++) {
			const rgba8 want = r.want(x);
			if (want[0] < 0) {
				continue;
			}
			const rgba8 got = c.h.at(x, r.th / 2);
			EXPECT_TRUE(same(got, want)) << r.name << ": column " << x << " " << str(got);
		}
	}
	EXPECT_EQ(c.log.count("PQ GL weaver setInputViewTexture: view=8x8"), 1u);
	float wm = 0, hm = 0;
	EXPECT_TRUE(kvb_dp_gl_get_display_dimensions(c.dp, &wm, &hm));
	uint32_t pw = 0, ph = 0;
	int32_t ox = 0, oy = 0;
	EXPECT_TRUE(kvb_dp_gl_get_display_pixel_info(c.dp, &pw, &ph, &ox, &oy));
	EXPECT_GT(pw, 0u);
	int32_t state = -1;
	EXPECT_TRUE(kvb_dp_gl_poll_backend_state(c.dp, &state));
	EXPECT_EQ(state, KVB_DP_BACKEND_NORMAL);
}

// The legacy class interface: the OpenGL weaver of ParallumeOpenGL weaves the
// same interleave; the eyes come from it, the panel from the legacy display
// and the lens through the switchable lens hint. From either build of the
// SDK (the creator bound under the name it exports).
void
legacy_interface_weaves_the_same(const legacy_sdk_build &sdk)
{
	if (in_fresh_process({{"PQ_RUNTIME_PATH", sdk.runtime}, {"HVN_KELVRA_PQ_API", "v1"}})) {
		return;
	}
	dp_case c;
	ASSERT_TRUE(c.ready()) << "service " << c.service.ok() << " host " << c.h.ok() << " factory " << c.result;
	EXPECT_EQ(c.log.count_containing(std::string("PQ::CreateGLWeaver bound returning ") + sdk.spelling), 1u);
	EXPECT_EQ(c.log.count("PQ GL SwitchableLensHint created successfully"), 1u);
	EXPECT_EQ(c.log.count_containing("weaver created via the v2 C API"), 0u);
	const GLuint pair = c.h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t) { return v == 0 ? kRed : kBlue; });
	c.h.make_target(16, 8);
	c.frame(pair, 8, 8, 2, 1);
	for (uint32_t x = 0; x < 16; x++) {
		const rgba8 got = c.h.at(x, 4);
		EXPECT_TRUE(same(got, x % 2 == 0 ? kRed : kBlue)) << "column " << x << " " << str(got);
	}
	EXPECT_EQ(c.log.count_containing("PQ GL v1 weave() threw"), 0u);
	kvb_eye_positions eyes = {};
	ASSERT_TRUE(kvb_dp_gl_get_predicted_eye_positions(c.dp, &eyes));
	ASSERT_EQ(eyes.count, 2u);
	EXPECT_NEAR(eyes.eyes[0].x, -0.0315f, 1e-4);
	float wm = 0, hm = 0;
	EXPECT_TRUE(kvb_dp_gl_get_display_dimensions(c.dp, &wm, &hm));
	EXPECT_NEAR(wm, 0.596f, 1e-3) << "the legacy display's width";
	EXPECT_TRUE(kvb_dp_gl_request_display_mode(c.dp, false)) << "a lens to switch";
	kvb_dp_gl_destroy(&c.dp);
	EXPECT_EQ(c.log.count("Destroyed GL PQ weaver"), 1u);
}

TEST(KelvraGLDP, LegacyInterfaceWeavesTheSame)
{
	legacy_interface_weaves_the_same(legacy_sdk(false));
}

TEST(KelvraGLDP, LegacyInterfaceWeavesTheSameFromScopedNames)
{
	legacy_interface_weaves_the_same(legacy_sdk(true));
}

// Wine has no WGL_NV_DX_interop2: a transparent window is keyed instead of
// left opaque, after one line, and the set-up is not tried again.
TEST(KelvraGLDP, TransparentWithoutInteropIsKeyed)
{
	dp_case c;
	ASSERT_TRUE(c.ready());
	// The path the processor chooses from this context's own list.
	using ext_fn = const char *(WINAPI *)(HDC);
	const auto extensions = reinterpret_cast<ext_fn>(ogl_get_proc_address("wglGetExtensionsStringARB", nullptr));
	ASSERT_NE(extensions, nullptr);
	EXPECT_EQ(kelvra_dp_gl_choose_transparency(extensions(wglGetCurrentDC())), KELVRA_DP_GL_CHROMA_KEY);
	kvb_dp_gl_set_transparent_background(c.dp, true, 0);
	// Each view: its left half transparent (with a colour that an unkeyed
	// weave would pass on), its right half opaque red.
	const rgba8 transparent_green = {0, 255, 0, 0};
	const GLuint atlas =
	    c.h.atlas(8, 8, 2, 1, [&](uint32_t, uint32_t x) { return x < 4 ? transparent_green : kRed; });
	c.h.make_target(16, 8);
	for (int frame = 0; frame < 3; frame++) {
		c.frame(atlas, 8, 8, 2, 1);
	}
	EXPECT_EQ(c.log.count("Kelvra GL DP: WGL_NV_DX_interop2 unavailable — transparency = chroma-key"), 1u);
	EXPECT_EQ(c.log.count("Kelvra GL DP: chroma-key programs initialized (key=0xff00ff)"), 1u);
	for (uint32_t x = 0; x < 16; x++) {
		// Output column x shows view column x / 2.
		const rgba8 want = x < 8 ? kClear : kRed;
		const rgba8 got = c.h.at(x, 4);
		EXPECT_TRUE(same(got, want)) << "column " << x << " " << str(got);
	}
	// Enabling again after the failed set-up does not start it again.
	kvb_dp_gl_set_transparent_background(c.dp, true, 0);
	c.frame(atlas, 8, 8, 2, 1);
	EXPECT_EQ(c.log.count("Kelvra GL DP: WGL_NV_DX_interop2 unavailable — transparency = chroma-key"), 1u);
}

// The transparency path comes from the context's WGL extension list, names
// matched whole.
TEST(KelvraGLDP, TransparencyPathFromTheExtensionList)
{
	struct row
	{
		const char *name;
		const char *extensions;
		kelvra_dp_gl_transparency want;
	};
	const row rows[] = {
	    {"no list", nullptr, KELVRA_DP_GL_CHROMA_KEY},
	    {"an empty list", "", KELVRA_DP_GL_CHROMA_KEY},
	    {"a list without the interop", "WGL_ARB_extensions_string WGL_ARB_pixel_format WGL_EXT_swap_control",
	     KELVRA_DP_GL_CHROMA_KEY},
	    {"the first interop version only", "WGL_ARB_pixel_format WGL_NV_DX_interop", KELVRA_DP_GL_CHROMA_KEY},
	    {"a longer name that starts with it", "WGL_NV_DX_interop2x WGL_ARB_pixel_format", KELVRA_DP_GL_CHROMA_KEY},
	    {"a longer name that ends with it", "WGL_ARB_pixel_format XWGL_NV_DX_interop2", KELVRA_DP_GL_CHROMA_KEY},
	    {"the interop alone", "WGL_NV_DX_interop2", KELVRA_DP_GL_COMPOSE},
	    {"the interop first", "WGL_NV_DX_interop2 WGL_ARB_pixel_format", KELVRA_DP_GL_COMPOSE},
	    {"the interop last, after its first version", "WGL_ARB_pixel_format WGL_NV_DX_interop WGL_NV_DX_interop2",
	     KELVRA_DP_GL_COMPOSE},
	    {"the interop in the middle, list ending in a space",
	     "WGL_ARB_pixel_format WGL_NV_DX_interop2 WGL_EXT_swap_control ", KELVRA_DP_GL_COMPOSE},
	};
	for (const row &r : rows) {
		EXPECT_EQ(kelvra_dp_gl_choose_transparency(r.extensions), r.want) << r.name;
	}
}

// The compose and gate shaders compile and link on this driver, with every
// uniform the passes set live (the passes themselves need the interop).
TEST(KelvraGLDP, ComposeProgramsBuild)
{
	host h;
	ASSERT_TRUE(h.ok());
	log_capture log;
	EXPECT_TRUE(kelvra_dp_gl_compose_programs_build_for_tests());
	EXPECT_EQ(log.count_containing("Kelvra GL DP: ck shader compile failed"), 0u);
	EXPECT_EQ(log.count_containing("Kelvra GL DP: ck program link failed"), 0u);
}

// Which transparency request starts the set-up on the next woven frame:
// client present is logged only and leaves the weave as it is.
TEST(KelvraGLDP, TransparencyRequestAndTheSetUp)
{
	struct row
	{
		const char *name;
		bool enable;
		uint32_t mode;
		const char *line;
		size_t set_up_lines;
	};
	const row rows[] = {
	    {"disabled", false, 0, "Kelvra GL DP: transparency disabled", 0},
	    {"client present", true, 1, "Kelvra GL DP: transparency = client-present (alpha-gate only, no WGC)", 0},
	    {"compose", true, 0, "Kelvra GL DP: transparency = compose-under-bg (WGC, deferred interop init)", 1},
	};
	for (const row &r : rows) {
		dp_case c;
		ASSERT_TRUE(c.ready()) << r.name;
		kvb_dp_gl_set_transparent_background(c.dp, r.enable, r.mode);
		EXPECT_EQ(c.log.count(r.line), 1u) << r.name;
		const GLuint atlas = c.h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t) { return v == 0 ? kRed : kBlue; });
		c.h.make_target(16, 8);
		c.frame(atlas, 8, 8, 2, 1);
		c.frame(atlas, 8, 8, 2, 1);
		EXPECT_EQ(c.log.count("Kelvra GL DP: WGL_NV_DX_interop2 unavailable — transparency = chroma-key"),
		          r.set_up_lines)
		    << r.name;
		EXPECT_EQ(c.log.count_containing("Kelvra GL DP: chroma-key programs initialized"), r.set_up_lines)
		    << r.name;
		// Opaque views weave the same on every path.
		for (uint32_t x = 0; x < 16; x++) {
			const rgba8 got = c.h.at(x, 4);
			EXPECT_TRUE(same(got, x % 2 == 0 ? kRed : kBlue)) << r.name << ": column " << x << " " << str(got);
		}
	}
}

TEST(KelvraGLDP, EntryPointsAreLoadedOncePerProcess)
{
	if (in_fresh_process(standin_v2_env())) {
		return;
	}
	pq_standin_service service{{"--count", "1"}};
	ASSERT_TRUE(service.ok());
	hvn_test::gl_test_context ctx{32, 32};
	ASSERT_TRUE(ctx.ok()) << ctx.error;
	log_capture log;
	for (int i = 0; i < 2; i++) {
		kvb_display_processor_gl *dp = nullptr;
		ASSERT_EQ(kelvra_dp_factory_gl(ctx.hwnd, &dp), 0) << "factory call " << i;
		kvb_dp_gl_destroy(&dp);
	}
	EXPECT_EQ(log.count_containing("Kelvra GL DP: GLAD loaded for plug-in module (GL "), 1u);
	// Without a current context, in a process that has loaded them, the
	// factory still needs the weaver: the entry points are not loaded again.
	EXPECT_EQ(log.count_containing("gladLoadGLUserPtr failed"), 0u);
}

/*
 *
 * The pixel table all four processors share.
 *
 */

TEST(KelvraGLDP, CrossApiPixelTable)
{
	for (const kelvra_cross_case &k : kelvra_cross_cases()) {
		const std::string label = kelvra_cross_label(k, kelvra_api::opengl);
		dp_case c;
		ASSERT_TRUE(c.ready()) << label;
		if (k.mode != kelvra_cross_mode::opaque) {
			kvb_dp_gl_set_transparent_background(c.dp, true, k.mode == kelvra_cross_mode::client_present ? 1 : 0);
		}
		const GLuint atlas = c.h.atlas(k.view_w, k.view_h, k.views, 1, k.paint);
		c.h.make_target(k.target_w, k.target_h);
		// The desktop compose is set up on the first woven frame; the second
		// shows what it settled on.
		c.frame(atlas, k.view_w, k.view_h, k.views, 1);
		c.frame(atlas, k.view_w, k.view_h, k.views, 1);
		kelvra_cross_expect_row(k, kelvra_api::opengl, label, [&](uint32_t x) { return c.h.at(x, k.target_h / 2); });
	}
}

} // namespace

/*
 *
 * Zone masks: read back synchronously, or into a pixel-pack buffer polled
 * by later publishes.
 *
 */

// A one-byte-per-pixel mask texture with every byte value.
GLuint
make_mask(host &h, uint32_t w, uint32_t hgt, uint8_t value)
{
	std::vector<uint8_t> bytes((size_t)w * hgt, value);
	GLuint t = 0;
	glGenTextures(1, &t);
	glBindTexture(GL_TEXTURE_2D, t);
	glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
	glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, (GLsizei)w, (GLsizei)hgt, 0, GL_RED, GL_UNSIGNED_BYTE, bytes.data());
	glBindTexture(GL_TEXTURE_2D, 0);
	h.textures.push_back(t);
	return t;
}

bool
lens_is(dp_case &c, bool want_3d)
{
	bool is_3d = !want_3d;
	return wait_for([&] { return kvb_dp_gl_get_display_mode(c.dp, &is_3d) && is_3d == want_3d; }, 5000);
}

// Publishes as a host does, once a frame, until the generation is evaluated
// (at most 200 publishes); the number of publishes it took.
int
publish_until_evaluated(dp_case &c, GLuint mask, uint64_t generation)
{
	const std::string line = "PQ GL zone: generation " + std::to_string(generation) + " evaluated";
	for (int i = 1; i <= 200; i++) {
		EXPECT_TRUE(kvb_dp_gl_publish_local_zone_mask(c.dp, mask, 8, 8, 0, 0, 64, 64, generation))
		    << "publish " << i;
		if (c.log.count_containing(line) > 0) {
			return i;
		}
		glFinish();
	}
	return -1;
}

// The same cases in each readback mode; blocking evaluates within the
// publish, non-blocking on a later one.
void
zone_cases(const char *mode_line, bool blocking)
{
	dp_case c;
	ASSERT_TRUE(c.ready());
	kvb_dp_zone_caps caps = {};
	caps.size = sizeof(caps);
	EXPECT_TRUE(kvb_dp_gl_get_zone_caps(c.dp, &caps));
	EXPECT_EQ(caps.supported, 1u);
	EXPECT_EQ(c.log.count_containing(mode_line), 1u) << mode_line;
	struct row
	{
		const char *name;
		uint8_t value;
		uint64_t generation;
		bool want_3d;
	};
	const row rows[] = {
	    {"a mask with a 3D cell", 255, 5, true},
	    {"an all-zero mask is 2D", 0, 6, false},
	    {"3D again", 7, 7, true},
	};
	for (const row &r : rows) {
		const GLuint mask = make_mask(c.h, 8, 8, r.value);
		const int publishes = publish_until_evaluated(c, mask, r.generation);
		ASSERT_GT(publishes, 0) << r.name;
		if (blocking) {
			EXPECT_EQ(publishes, 1) << r.name;
			EXPECT_EQ(c.log.count_containing("over 1 poll [blocking])"), (size_t)(&r - rows) + 1) << r.name;
		}
		EXPECT_TRUE(lens_is(c, r.want_3d)) << r.name;
		// The same generation again reads nothing back.
		EXPECT_TRUE(kvb_dp_gl_publish_local_zone_mask(c.dp, mask, 8, 8, 0, 0, 64, 64, r.generation)) << r.name;
		EXPECT_EQ(c.log.count_containing("evaluated"), (size_t)(&r - rows) + 1) << r.name;
	}
	// Cleared: the lens goes back to the weave's two views.
	EXPECT_TRUE(kvb_dp_gl_clear_local_zone_mask(c.dp));
	EXPECT_EQ(c.log.count_containing("PQ GL zone: cleared"), 1u);
	// A refused mask, logged once.
	EXPECT_FALSE(kvb_dp_gl_publish_local_zone_mask(c.dp, 0, 8, 8, 0, 0, 64, 64, 9));
	EXPECT_FALSE(kvb_dp_gl_publish_local_zone_mask(c.dp, 0, 8, 8, 0, 0, 64, 64, 9));
	EXPECT_EQ(c.log.count_containing("PQ GL zone: publish REFUSED (mask 0 8x8)"), 1u);
}

TEST(KelvraGLDP, ZoneMasksThroughThePixelPackBuffer)
{
	zone_cases("pbo=available", false);
}

TEST(KelvraGLDP, ZoneMasksBlockingWhenAsked)
{
	const scoped_env blocking({{"HVN_KELVRA_ASYNC_ZONE_PUBLISH", "0"}});
	zone_cases("BLOCKING (kill-switch)", true);
}

// A driver without the pixel-buffer entry points: the readback is blocking
// even though the non-blocking publish is on. In a fresh process: the
// entry points are the process's.
TEST(KelvraGLDP, ZoneMasksBlockingWithoutPixelPackBuffers)
{
	if (in_fresh_process(standin_v2_env())) {
		return;
	}
	kelvra_dp_gl_hide_pbo_for_tests(true);
	zone_cases("pbo=MISSING — blocking readback", true);
}

// A clear right after a publish (its readback may still be on its way), then
// a new generation: that one is read back and evaluated once.
TEST(KelvraGLDP, ClearWhileAZoneReadbackIsPending)
{
	dp_case c;
	ASSERT_TRUE(c.ready());
	const GLuint on = make_mask(c.h, 8, 8, 200);
	const GLuint off = make_mask(c.h, 8, 8, 0);
	EXPECT_TRUE(kvb_dp_gl_publish_local_zone_mask(c.dp, on, 8, 8, 0, 0, 64, 64, 3));
	EXPECT_TRUE(kvb_dp_gl_clear_local_zone_mask(c.dp));
	ASSERT_GT(publish_until_evaluated(c, off, 4), 0);
	EXPECT_EQ(c.log.count_containing("PQ GL zone: generation 4 evaluated \xE2\x86\x92 2D"), 1u);
	EXPECT_TRUE(lens_is(c, false));
}

int
main(int argc, char **argv)
{
	use_standin_v2_env();
	return hvn_test::test_main(argc, argv, {});
}
