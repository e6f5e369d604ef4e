// The OpenGL compositor on Wine's OpenGL (llvmpipe): swapchain images and
// their cycle, the atlas composed from layers and read back by pixel, the
// zero-copy choice, the weave and the built-in blit, the repaint thread, the
// zone masks, captures, and the faults of the first design that are mended
// here (each case names the fault it shows).
#include "gl_test_fixture.h"

#include "comp_d3d11_window.h"
#include "log_capture.h"

#include "util/u_atlas_capture.h"

#include <stb_image.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

using namespace gl_test;

namespace {

// The layer flag that makes a layer blend by its source alpha over what earlier layers drew,
// instead of replacing the tile; the second projection in the blending test passes it.
constexpr uint32_t kBlend = KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT;

// Checks each of the four 8-bit channels on its own, so one bad channel is reported with its
// index; for example, with tol 1 a read-back of 254 passes for a wanted 255 and 253 fails.
void
expect_near(const rgba8 &got, const rgba8 &want, int tol, const std::string &label)
{
	for (int i = 0; i < 4; i++) {
		EXPECT_NEAR(got[i], want[i], tol) << label << " channel " << i;
	}
}

// Waits up to timeout for pred; false on time-out.
template <typename P>
bool
wait_for(P &&pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
	// The deadline is fixed once, and the predicate is polled every 10 ms. The last call after the
	// loop gives it one more chance, so a condition that becomes true right at the deadline still
	// counts as met.
	auto end = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < end) {
		if (pred()) {
			return true;
		}
		Sleep(10);
	}
	return pred();
}

/*
 *
 * Swapchains.
 *
 */

enum op_kind
{
	// Each op drives one swapchain entry point. ACQUIRE compares the returned index only when the
	// call succeeds, and WAIT always passes a time-out of 0.
	ACQUIRE,
	WAIT,
	RELEASE
};

struct op
{
	op_kind kind;
	uint32_t index; // acquire: the expected index
	// The result the call must return; every op is checked against it, failures included.
	kvb_result result;
};

// One scenario per case: the create flags, the image_count a fresh swapchain must report, and the
// ops run in order on that one swapchain.
struct cycle_case
{
	const char *label;
	uint32_t create;
	uint32_t images;
	std::vector<op> ops;
};

TEST_F(GlCompositorTest, SwapchainImageCycle)
{
	make();
	// Trace of the last case with three images: 0 is acquired, waited and released, then 1 and 2
	// are acquired; 0 comes round again because it was released; a fifth acquire finds all three
	// out and gets none. A release needs a wait first, and indices 3 and 7 are beyond the three
	// images.
	const cycle_case cases[] = {
	    {"static: one image, a second acquire has none", KVB_SWAPCHAIN_CREATE_STATIC_IMAGE, 1,
	     {{ACQUIRE, 0, KVB_SUCCESS}, {ACQUIRE, 0, KVB_ERROR_NO_IMAGE_AVAILABLE}}},
	    {"wait on a free image", 0, 3, {{WAIT, 0, KVB_ERROR_NO_IMAGE_AVAILABLE}}},
	    {"release of an acquired, not waited image", 0, 3,
	     {{ACQUIRE, 0, KVB_SUCCESS}, {RELEASE, 0, KVB_ERROR_NO_IMAGE_AVAILABLE}, {WAIT, 0, KVB_SUCCESS},
	      {RELEASE, 0, KVB_SUCCESS}}},
	    {"index out of range", 0, 3, {{WAIT, 3, KVB_ERROR_NO_IMAGE_AVAILABLE}, {RELEASE, 7, KVB_ERROR_NO_IMAGE_AVAILABLE}}},
	    {"acquires go round in order", 0, 3,
	     {{ACQUIRE, 0, KVB_SUCCESS}, {WAIT, 0, KVB_SUCCESS}, {RELEASE, 0, KVB_SUCCESS}, {ACQUIRE, 1, KVB_SUCCESS},
	      {ACQUIRE, 2, KVB_SUCCESS}, {ACQUIRE, 0, KVB_SUCCESS}, {ACQUIRE, 0, KVB_ERROR_NO_IMAGE_AVAILABLE}}},
	};
	for (const auto &cs : cases) {
		// Each case gets its own 16 x 16 swapchain. The fourth argument is the array layer count,
		// as the array check in the next test shows.
		kvb_swapchain *xsc = swapchain(16, 16, GL_RGBA8, 1, cs.create);
		ASSERT_NE(xsc, nullptr) << cs.label;
		EXPECT_EQ(xsc->image_count, cs.images) << cs.label;
		size_t step = 0;
		for (const op &o : cs.ops) {
			kvb_result r;
			if (o.kind == ACQUIRE) {
				// Primed with 99 so that a successful acquire which never writes the index cannot
				// pass the compare by chance.
				uint32_t index = 99;
				r = xsc->acquire_image(xsc, &index);
				if (r == KVB_SUCCESS) {
					EXPECT_EQ(index, o.index) << cs.label << " step " << step;
				}
			} else if (o.kind == WAIT) {
				r = xsc->wait_image(xsc, 0, o.index);
			} else {
				r = xsc->release_image(xsc, o.index);
			}
			EXPECT_EQ(r, o.result) << cs.label << " step " << step;
			step++;
		}
	}
}

TEST_F(GlCompositorTest, SwapchainFormatsAndArrays)
{
	make();
	// The compositor advertises exactly four formats, and their order is its preference: 8-bit
	// UNORM first, then sRGB, then the two float formats.
	EXPECT_EQ(xcn->base.info.format_count, 4u);
	const int64_t order[] = {GL_RGBA8, GL_SRGB8_ALPHA8, GL_RGBA16F, GL_RGBA32F};
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(xcn->base.info.formats[i], order[i]) << "preference " << i;
	}

	// Each asked format is paired with the internal format GL reports for the created texture. The
	// four advertised formats are kept, and the two unlisted ones, GL_RGB10_A2 and an arbitrary
	// value, are stored as GL_RGBA8.
	struct
	{
		uint32_t asked;
		GLint stored;
	} cases[] = {
	    {GL_RGBA8, GL_RGBA8},       {GL_SRGB8_ALPHA8, GL_SRGB8_ALPHA8}, {GL_RGBA16F, GL_RGBA16F},
	    {GL_RGBA32F, GL_RGBA32F},   {GL_RGB10_A2, GL_RGBA8},            {0x1234, GL_RGBA8},
	};
	for (const auto &cs : cases) {
		kvb_swapchain *xsc = swapchain(8, 8, cs.asked);
		ASSERT_NE(xsc, nullptr);
		auto *sc = (comp_gl_swapchain *)xsc;
		// The image the application receives is the GL texture name itself, with no wrapper object
		// or copy between them.
		EXPECT_EQ(sc->images[0], sc->textures[0]) << "the handed-out image is the texture";
		glBindTexture(GL_TEXTURE_2D, sc->textures[0]);
		GLint fmt = 0;
		glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &fmt);
		glBindTexture(GL_TEXTURE_2D, 0);
		EXPECT_EQ(fmt, cs.stored) << "asked 0x" << std::hex << cs.asked;
	}

	// An array size of 2 gives a GL_TEXTURE_2D_ARRAY of depth 2. The third image is queried so the
	// check covers more than the first texture.
	kvb_swapchain *arr = swapchain(8, 8, GL_RGBA8, 2);
	auto *sc = (comp_gl_swapchain *)arr;
	EXPECT_EQ(sc->target, (uint32_t)GL_TEXTURE_2D_ARRAY);
	glBindTexture(GL_TEXTURE_2D_ARRAY, sc->textures[2]);
	GLint depth = 0;
	glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_DEPTH, &depth);
	glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
	EXPECT_EQ(depth, 2);
}

/*
 *
 * Composition.
 *
 */

TEST_F(GlCompositorTest, ProjectionViewsFillTheirTiles)
{
	make();
	kvb_swapchain *l = swapchain(128, 64, GL_RGBA8);
	kvb_swapchain *r = swapchain(128, 64, GL_RGBA8);
	// Two 128 x 64 views land in a 256-wide atlas: tile 0 spans x 0 to 127 and tile 1 spans x 128
	// to 255, so pixel (200, 50) must come from the right view.
	const uint32_t li = cycle(l), ri = cycle(r);
	fill(l, li, 1, 0, 0, 1);
	fill(r, ri, 0, 1, 0, 1);
	kvb_swapchain *sc[2] = {l, r};
	const uint32_t idx[2] = {li, ri};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	frame([&] { projection(2, sc, idx, rects, 128, 64); });

	// The sources are UNORM GL_RGBA8, so the frame is composed into the compositor's own atlas and
	// not taken zero-copy.
	EXPECT_FALSE(c->frame_zero_copy);
	EXPECT_EQ(c->layout.view_count, 2u);
	auto px = read_texture(c->atlas_tex, c->atlas_width, c->atlas_height);
	expect_near(at(px, c->atlas_width, 10, 10), {255, 0, 0, 255}, 1, "left tile");
	expect_near(at(px, c->atlas_width, 200, 50), {0, 255, 0, 255}, 1, "right tile");
}

// The application renders into its images on its own context and does not
// finish that work: the release (its context current) puts a fence after
// the rendering, and the commit waits on it from the compositor's context
// before sampling (and deletes it).
TEST_F(GlCompositorTest, ReleaseFencesTheApplicationsRenderingAndTheCommitWaitsOnIt)
{
	make();
	kvb_swapchain *l = swapchain(128, 64, GL_RGBA8);
	kvb_swapchain *r = swapchain(128, 64, GL_RGBA8);
	auto *lsc = (comp_gl_swapchain *)l;
	auto *rsc = (comp_gl_swapchain *)r;
	uint32_t idx[2] = {};
	const float colours[2][3] = {{1, 0, 0}, {0, 0, 1}};
	kvb_swapchain *sc[2] = {l, r};
	for (int v = 0; v < 2; v++) {
		// Acquire, wait and release are called by hand here instead of through cycle, so that fill
		// can draw with the application's context current and leave its work unfinished before the
		// release.
		ASSERT_EQ(sc[v]->acquire_image(sc[v], &idx[v]), KVB_SUCCESS);
		ASSERT_EQ(sc[v]->wait_image(sc[v], 0, idx[v]), KVB_SUCCESS);
		fill(sc[v], idx[v], colours[v][0], colours[v][1], colours[v][2], 1, 0, 0, -1, -1, false);
		ASSERT_EQ(sc[v]->release_image(sc[v], idx[v]), KVB_SUCCESS);
	}
	ASSERT_NE(lsc->released[idx[0]], nullptr) << "the release put no fence after the application's rendering";
	ASSERT_NE(rsc->released[idx[1]], nullptr);
	// The release places its fence on the caller's context and leaves that context current.
	EXPECT_EQ(wglGetCurrentContext(), app.rc);

	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	frame([&] { projection(2, sc, idx, rects, 128, 64); });
	// The commit waits on each release fence from its own context, then deletes it and clears the
	// slot, so a second commit would not wait on it again.
	EXPECT_EQ(lsc->released[idx[0]], nullptr) << "the commit did not wait on the release's fence";
	EXPECT_EQ(rsc->released[idx[1]], nullptr);
	auto px = read_texture(c->atlas_tex, c->atlas_width, c->atlas_height);
	expect_near(at(px, c->atlas_width, 10, 10), {255, 0, 0, 255}, 1, "left tile");
	expect_near(at(px, c->atlas_width, 200, 50), {0, 0, 255, 255}, 1, "right tile");
}

TEST_F(GlCompositorTest, TileRowsCountFromTheBottom)
{
	// Mode 2 gives two rows of two tiles. The four 128 x 64 views then fill a 256 x 128 atlas, one
	// view per quadrant.
	make(nullptr, 2);
	const float colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
	kvb_swapchain *sc[4];
	uint32_t idx[4];
	kvb_rect rects[4];
	for (int i = 0; i < 4; i++) {
		sc[i] = swapchain(128, 64, GL_RGBA8);
		idx[i] = cycle(sc[i]);
		fill(sc[i], idx[i], colours[i][0], colours[i][1], colours[i][2], 1);
		rects[i] = {0, 0, 128, 64};
	}
	frame([&] { projection(4, sc, idx, rects, 128, 64); });

	ASSERT_EQ(c->layout.tile_rows, 2u);
	auto px = read_texture(c->atlas_tex, c->atlas_width, c->atlas_height);
	// Rows of the read-back start at the bottom: views 0 and 1 are the upper
	// row of the picture.
	expect_near(at(px, c->atlas_width, 10, 100), {255, 0, 0, 255}, 1, "view 0 top left");
	// View 1 is the right half of the upper row: x 200 is past 128, and y 100 is above 64 in
	// bottom-up rows.
	expect_near(at(px, c->atlas_width, 200, 100), {0, 255, 0, 255}, 1, "view 1 top right");
	expect_near(at(px, c->atlas_width, 10, 10), {0, 0, 255, 255}, 1, "view 2 bottom left");
	expect_near(at(px, c->atlas_width, 200, 10), {255, 255, 0, 255}, 1, "view 3 bottom right");
}

TEST_F(GlCompositorTest, FirstLayerReplacesLaterLayersBlendByFlags)
{
	make();
	kvb_swapchain *base = swapchain(128, 64, GL_RGBA8);
	kvb_swapchain *over = swapchain(128, 64, GL_RGBA8);
	const uint32_t bi = cycle(base), oi = cycle(over);
	// The first layer's alpha of 0 does not matter: the first draw into a
	// tile replaces it.
	fill(base, bi, 1, 0, 0, 0);
	// Premultiplied half green.
	fill(over, oi, 0, 0.5f, 0, 0.5f);
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	// Both views of each layer sample the same image. The base layer is drawn first without flags;
	// the second layer is drawn with kBlend.
	kvb_swapchain *b2[2] = {base, base};
	kvb_swapchain *o2[2] = {over, over};
	const uint32_t bidx[2] = {bi, bi}, oidx[2] = {oi, oi};
	frame([&] {
		projection(2, b2, bidx, rects, 128, 64);
		// Only this layer carries the blend flag, so it alone mixes with the red already in the
		// tile.
		projection(2, o2, oidx, rects, 128, 64, kBlend);
	});
	auto px = read_texture(c->atlas_tex, c->atlas_width, c->atlas_height);
	// Linear 0.5 red + 0.5 green, sRGB-encoded into the atlas: 188.
	expect_near(at(px, c->atlas_width, 64, 32), {188, 188, 0, 128}, 3, "blended tile (alpha: 0.5 over the replaced 0)");
}

TEST_F(GlCompositorTest, QuadLayerDrawsInFrontOfTheViews)
{
	make();
	kvb_swapchain *bg = swapchain(128, 64, GL_RGBA8);
	kvb_swapchain *q = swapchain(32, 32, GL_RGBA8);
	const uint32_t bi = cycle(bg), qi = cycle(q);
	fill(bg, bi, 1, 0, 0, 1);
	fill(q, qi, 0, 0, 1, 1);
	kvb_swapchain *b2[2] = {bg, bg};
	const uint32_t bidx[2] = {bi, bi};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	frame([&] {
		// The red projection fills both tiles before the quad, so any pixel the quad leaves
		// uncovered stays red.
		projection(2, b2, bidx, rects, 128, 64);
		kvb_layer_data d = {};
		d.type = KVB_LAYER_QUAD;
		d.quad.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
		d.quad.sub.image_index = qi;
		d.quad.sub.norm_rect = {0, 0, 1, 1};
		// An identity orientation, placed one unit in front (negative z) with half-unit sides,
		// lands the quad at the middle of each view's tile; here that is pixel (64, 32) of a 128 x
		// 64 tile.
		d.quad.pose.orientation.w = 1.0f;
		d.quad.pose.position.z = -1.0f;
		d.quad.size.x = 0.5f;
		d.quad.size.y = 0.5f;
		ASSERT_EQ(xcn->base.layer_quad(&xcn->base, head, q, &d), KVB_SUCCESS);
	});
	auto px = read_texture(c->atlas_tex, c->atlas_width, c->atlas_height);
	for (uint32_t v = 0; v < 2; v++) {
		const uint32_t x0 = v * 128;
		expect_near(at(px, c->atlas_width, x0 + 64, 32), {0, 0, 255, 255}, 1, "quad at the centre of view " + std::to_string(v));
		// A corner four pixels in from each tile's edge is outside the quad and keeps the
		// background red.
		expect_near(at(px, c->atlas_width, x0 + 4, 4), {255, 0, 0, 255}, 1, "view " + std::to_string(v) + " around it");
	}

	// The layer's own colour scale and bias apply when its flag says so.
	frame([&] {
		projection(2, b2, bidx, rects, 128, 64);
		kvb_layer_data d = {};
		d.type = KVB_LAYER_QUAD;
		// With this flag set, each texel is multiplied by color_scale and then color_bias is
		// added.
		d.flags = KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT;
		// Worked through for the blue texel (0, 0, 1, 1): scaling by (1, 1, 0, 1) gives (0, 0, 0,
		// 1), and adding (0, 1, 0, 0) gives (0, 1, 0, 1), which reads back as pure green at 255.
		const float scale[4] = {1, 1, 0, 1}, bias[4] = {0, 1, 0, 0};
		std::memcpy(d.color_scale, scale, sizeof(scale));
		std::memcpy(d.color_bias, bias, sizeof(bias));
		d.quad.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
		d.quad.sub.image_index = qi;
		d.quad.sub.norm_rect = {0, 0, 1, 1};
		d.quad.pose.orientation.w = 1.0f;
		d.quad.pose.position.z = -1.0f;
		d.quad.size.x = 0.5f;
		d.quad.size.y = 0.5f;
		ASSERT_EQ(xcn->base.layer_quad(&xcn->base, head, q, &d), KVB_SUCCESS);
	});
	px = read_texture(c->atlas_tex, c->atlas_width, c->atlas_height);
	expect_near(at(px, c->atlas_width, 64, 32), {0, 255, 0, 255}, 1, "blue texel scaled away, green biased in");
}

TEST_F(GlCompositorTest, Equirect2SphereFillsTheViewsItCovers)
{
	make();
	kvb_swapchain *e = swapchain(64, 32, GL_RGBA8);
	const uint32_t ei = cycle(e);
	fill(e, ei, 0, 1, 0, 1);
	frame([&] {
		kvb_layer_data d = {};
		d.type = KVB_LAYER_EQUIRECT2;
		// Only the left eye's visibility bit is set, so the right tile must stay untouched.
		d.equirect2.visibility = KVB_LAYER_EYE_VISIBILITY_LEFT_BIT;
		d.equirect2.sub.image_index = ei;
		d.equirect2.sub.norm_rect = {0, 0, 1, 1};
		d.equirect2.pose.orientation.w = 1.0f;
		d.equirect2.radius = 0.0f; // infinitely far: the view ray is the direction
		// A full turn horizontally and plus or minus a quarter turn vertically cover every
		// direction, so every texel of the left view samples the green image.
		d.equirect2.central_horizontal_angle = 6.2831853f;
		d.equirect2.upper_vertical_angle = 1.5707963f;
		d.equirect2.lower_vertical_angle = -1.5707963f;
		ASSERT_EQ(xcn->base.layer_equirect2(&xcn->base, head, e, &d), KVB_SUCCESS);
	});
	auto px = read_texture(c->atlas_tex, c->atlas_width, c->atlas_height);
	expect_near(at(px, c->atlas_width, 64, 32), {0, 255, 0, 255}, 1, "the left view sees the sphere");
	// A tolerance of 0: the right tile keeps the exact clear colour, opaque black.
	expect_near(at(px, c->atlas_width, 192, 32), {0, 0, 0, 255}, 0, "the right view is not in its visibility");
}

// The last three fields count the log lines containing each message once both frames have run; 0
// means the message must not appear.
struct transparent_case
{
	const char *label;
	const char *force_readback; // null: unset
	bool transparent;
	int forced_lines;
	int no_interop_lines;
	int opaque_lines;
};

TEST_F(GlCompositorTest, TransparentSessionsFindWhatIsMissingOnceAndStayOpaque)
{
	// Wine has neither WGL_NV_DX_interop2 nor DirectComposition: the session
	// is told once, at creation, and presents opaque.
	const transparent_case cases[] = {
	    {"forced readback", "1", true, 1, 0, 1},
	    {"readback switch off", "0", true, 0, 1, 1},
	    {"readback switch empty", "", true, 0, 1, 1},
	    {"switch unset", nullptr, true, 0, 1, 1},
	    {"opaque session", "1", false, 0, 0, 0},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.label);
		// The CRT and Win32 keep separate environment copies, so the switch is written to both. A
		// null value passed to SetEnvironmentVariableA deletes the variable, and an empty value
		// given to _putenv removes it from the CRT copy.
		std::string env = std::string("HALVORN_GL_FORCE_READBACK=") + (cs.force_readback ? cs.force_readback : "");
		_putenv(env.c_str());
		SetEnvironmentVariableA("HALVORN_GL_FORCE_READBACK", cs.force_readback);
		log_capture logs;
		test_system::head_config hc;
		hc.panel_width_pixels = 256;
		hc.panel_height_pixels = 128;
		head = test_system::head_device_create(hc);
		// The compositor is given the application's own window, so it must not create or own one.
		ASSERT_EQ(comp_gl_compositor_create(head, app.hwnd, app.rc, app.dc, nullptr, nullptr, cs.transparent, 0, 0,
		                                    &xcn),
		          KVB_SUCCESS);
		c = (comp_gl_compositor *)xcn;
		EXPECT_FALSE(c->owns_window) << "the application's window is used";
		kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
		const uint32_t si = cycle(s);
		kvb_swapchain *sc[2] = {s, s};
		const uint32_t idx[2] = {si, si};
		const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
		// Two frames are run so that a message logged once per frame would count 2, and the
		// expected 1 shows it is logged only at creation.
		frame([&] { projection(2, sc, idx, rects, 128, 64); });
		frame([&] { projection(2, sc, idx, rects, 128, 64); });
		EXPECT_EQ((int)logs.count_containing("HALVORN_GL_FORCE_READBACK set"), cs.forced_lines);
		EXPECT_EQ((int)logs.count_containing("WGL_NV_DX_interop2 unavailable"), cs.no_interop_lines);
		EXPECT_EQ((int)logs.count_containing("the window stays opaque"), cs.opaque_lines);
		// Every case creates its own head and compositor, so each one is torn down here. The
		// fixture's swapchain list and compositor pointer are then emptied before the next make().
		TearDown();
		swapchains.clear();
		xcn = nullptr;
	}
	// The switch is removed from both environments, so later tests start with it unset.
	_putenv("HALVORN_GL_FORCE_READBACK=");
	SetEnvironmentVariableA("HALVORN_GL_FORCE_READBACK", nullptr);
}

TEST_F(GlCompositorTest, OneViewSpansTheAtlasAndUndrawnKindsOnlyClear)
{
	make();
	kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
	const uint32_t si = cycle(s);
	fill(s, si, 0, 1, 0, 1);
	const kvb_rect rect = {0, 0, 128, 64};
	frame([&] { projection(1, &s, &si, &rect, 128, 64); });
	EXPECT_EQ(c->layout.view_count, 1u);
	auto px = read_texture(c->atlas_tex, c->atlas_width, c->atlas_height);
	// With one view, its tile spans the whole atlas width: x 250 is green as well as x 10.
	expect_near(at(px, c->atlas_width, 10, 10), {0, 255, 0, 255}, 1, "left of the single view");
	expect_near(at(px, c->atlas_width, 250, 60), {0, 255, 0, 255}, 1, "right of the single view");

	// A frame of a cube layer alone: the atlas is cleared to opaque black and
	// the cube is not drawn.
	frame([&] {
		kvb_layer_data d = {};
		d.type = KVB_LAYER_CUBE;
		// A cube layer is accepted, but this compositor does not draw cubes. The frame only
		// clears, and the tolerance of 0 demands exact opaque black.
		ASSERT_EQ(xcn->base.layer_cube(&xcn->base, head, s, &d), KVB_SUCCESS);
	});
	px = read_texture(c->atlas_tex, c->atlas_width, c->atlas_height);
	expect_near(at(px, c->atlas_width, 10, 10), {0, 0, 0, 255}, 0, "cleared tile");
}

TEST_F(GlCompositorTest, EmptyCommitPresentsNothing)
{
	scripted_dp_init(&dp);
	// next_dp is set only around make(), so the scripted factory gives this one compositor the
	// scripted processor.
	next_dp = &dp;
	make((kvb_dp_factory)scripted_factory);
	next_dp = nullptr;
	frame([] {});
	// A commit with no layers sends nothing to the processor, does not arm the repaint, and still
	// leaves the frame state.
	EXPECT_EQ(dp.process_calls, 0);
	EXPECT_EQ(c->armed, 0);
	EXPECT_EQ(c->in_frame, 0);
}

// mode selects the tiling (1: one row of two, 2: two rows of two), and bottom_up sets whether the
// first views' rectangles sit in the image's highest rows.
struct zc_case
{
	const char *label;
	uint32_t mode;
	uint32_t format;
	bool bottom_up;
	bool expect_zero_copy;
	int refusal_lines;
};

TEST_F(GlCompositorTest, ZeroCopyOnlyForAnSrgbImageTiledFromTheBottom)
{
	const zc_case cases[] = {
	    {"sRGB, stereo tiles", 1, GL_SRGB8_ALPHA8, true, true, 0},
	    {"sRGB, quad tiles from the bottom", 2, GL_SRGB8_ALPHA8, true, true, 0},
	    {"sRGB, quad tiles from the top", 2, GL_SRGB8_ALPHA8, false, false, 0},
	    {"UNORM, stereo tiles", 1, GL_RGBA8, true, false, 1},
	};
	for (const auto &cs : cases) {
		SCOPED_TRACE(cs.label);
		log_capture logs;
		make(nullptr, cs.mode);
		// In mode 2 there are two rows of 64 pixels and four views; in mode 1 there is one row and
		// two views. The shared image is 256 wide with a 64-pixel row per tile row.
		const uint32_t rows = cs.mode == 2 ? 2 : 1;
		const uint32_t n = cs.mode == 2 ? 4 : 2;
		kvb_swapchain *s = swapchain(256, 64 * rows, cs.format);
		const uint32_t si = cycle(s);
		fill(s, si, 1, 0, 0, 1);
		std::vector<kvb_swapchain *> sc(n, s);
		std::vector<uint32_t> idx(n, si);
		std::vector<kvb_rect> rects(n);
		for (uint32_t i = 0; i < n; i++) {
			// In quad mode with bottom_up, views 0 and 1 take row 1 (y 64) and views 2 and 3 take
			// row 0 (y 0). That matches the atlas, whose upper row holds views 0 and 1 in GL's
			// bottom-up rows. Top-down puts views 0 and 1 at y 0, which does not match, so the
			// frame is copied.
			const uint32_t row = cs.bottom_up ? rows - 1 - i / 2 : i / 2;
			rects[i] = {(int32_t)((i % 2) * 128), (int32_t)(row * 64), 128, 64};
		}
		frame([&] { projection(n, sc.data(), idx.data(), rects.data(), 256, 64 * rows); });
		EXPECT_EQ(c->frame_zero_copy, cs.expect_zero_copy);
		if (cs.expect_zero_copy) {
			// A zero-copy frame uses the application's texture as the atlas itself instead of
			// composing into atlas_tex.
			EXPECT_EQ(c->frame_atlas_tex, ((comp_gl_swapchain *)s)->textures[si]);
			EXPECT_EQ(c->armed, 0) << "a zero-copy frame disarms the repaint";
		} else {
			EXPECT_EQ(c->frame_atlas_tex, c->atlas_tex);
		}
		// Once per process: only the first UNORM case can log it.
		EXPECT_LE((int)logs.count_containing("[ZC] refused: reason=color_needs_encode"), cs.refusal_lines);
		TearDown();
		swapchains.clear();
		xcn = nullptr;
	}
}

/*
 *
 * Weave and present.
 *
 */

TEST_F(GlCompositorTest, WithoutProcessorTheTilesShowSideBySide)
{
	make();
	// The default make() creates no display processor, so the built-in blit presents the atlas.
	ASSERT_EQ(c->dp, nullptr);
	kvb_swapchain *l = swapchain(128, 64, GL_RGBA8);
	kvb_swapchain *r = swapchain(128, 64, GL_RGBA8);
	const uint32_t li = cycle(l), ri = cycle(r);
	fill(l, li, 1, 0, 0, 1);
	fill(r, ri, 0, 1, 0, 1);
	kvb_swapchain *sc[2] = {l, r};
	const uint32_t idx[2] = {li, ri};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	frame([&] { projection(2, sc, idx, rects, 128, 64); });

	// What the present shows, drawn into a target of the test's own (the
	// window's front buffer cannot be read back on this platform).
	const uint32_t w = 64, h = 32;
	std::vector<uint8_t> px;
	ASSERT_TRUE(on_compositor_context([&] {
		uint32_t tex = 0, fbo = 0, tw = 0, th = 0;
		// A scratch texture and framebuffer of 64 x 32 receive the output. glFinish completes the
		// draw before the read-back, and both objects are deleted inside the same context call
		// that created them.
		gl_ensure_target_texture(&tex, &fbo, w, h, &tw, &th);
		gl_render_output(c, c->frame_atlas_tex, fbo, w, h, false);
		glFinish();
		px = read_texture(tex, w, h);
		glDeleteTextures(1, &tex);
		ogl.DeleteFramebuffers(1, &fbo);
	}));
	// The stereo content of 256 x 64 is scaled into the 64 x 32 target. Pixel 16 falls in the left
	// tile's half and pixel 48 in the right tile's half.
	expect_near(at(px, w, w / 4, h / 2), {255, 0, 0, 255}, 1, "left half");
	expect_near(at(px, w, 3 * w / 4, h / 2), {0, 255, 0, 255}, 1, "right half");
}

TEST_F(GlCompositorTest, ProcessorWeavesTheCroppedContent)
{
	scripted_dp_init(&dp);
	next_dp = &dp;
	make((kvb_dp_factory)scripted_factory);
	next_dp = nullptr;
	// The scripted factory's processor is the one the compositor stores and weaves with.
	ASSERT_EQ(c->dp, &dp.base);
	kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
	const uint32_t si = cycle(s);
	fill(s, si, 1, 0, 0, 1);
	kvb_swapchain *sc[2] = {s, s};
	const uint32_t idx[2] = {si, si};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	frame([&] { projection(2, sc, idx, rects, 128, 64); });

	EXPECT_GE(dp.process_calls, 1);
	// Stereo content is 256 x 64 of a 256 x 128 atlas: the processor gets the
	// crop, with the frame's tiles.
	EXPECT_EQ(dp.last_texture, c->crop_tex);
	EXPECT_EQ(c->crop_width, 256u);
	EXPECT_EQ(c->crop_height, 64u);
	EXPECT_EQ(dp.last_tile_w, 128u);
	EXPECT_EQ(dp.last_tile_h, 64u);
	EXPECT_EQ(dp.last_cols, 2u);
	EXPECT_EQ(dp.last_rows, 1u);
	auto crop = read_texture(c->crop_tex, 256, 64);
	expect_near(at(crop, 256, 100, 30), {255, 0, 0, 255}, 1, "crop content");
}

// The commit hands its frame to the output thread and returns: while the
// first frame's weave is held in the processor, the next frames commit at
// once (the one still waiting when a newer comes is dropped, counted: the
// newest wins). The image the held frame reads is not handed back before
// that frame is done; then it is, and the newest frame follows.
TEST_F(GlCompositorTest, TheCommitDoesNotWaitForTheOutputAndAReadImageDoes)
{
	scripted_dp_init(&dp);
	// Both events are manual-reset and start unset. The scripted processor signals held when the
	// output thread enters the weave, then blocks there until hold is set.
	dp.hold = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	dp.held = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	next_dp = &dp;
	make((kvb_dp_factory)scripted_factory);
	next_dp = nullptr;
	ASSERT_TRUE(c->output_started);
	kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
	kvb_swapchain *sc[2] = {s, s};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	// Begins and commits a frame directly instead of through frame(), so the test does not wait
	// for the frame to be shown while the weave is held.
	auto commit = [&](uint32_t si) {
		const uint32_t idx[2] = {si, si};
		kvb_layer_frame_data fd = {};
		EXPECT_EQ(xcn->base.layer_begin(&xcn->base, &fd), KVB_SUCCESS);
		projection(2, sc, idx, rects, 128, 64);
		return xcn->base.layer_commit(&xcn->base, nullptr);
	};

	const uint32_t held = cycle(s);
	fill(s, held, 1, 0, 0, 1);
	EXPECT_EQ(commit(held), KVB_SUCCESS);
	ASSERT_EQ(WaitForSingleObject(dp.held, 10000), (DWORD)WAIT_OBJECT_0) << "the output thread reached the weave";
	EXPECT_EQ(wglGetCurrentContext(), app.rc) << "the commit left the caller's context current";

	const uint64_t dropped = c->frames_dropped;
	// Frame 1 is held in the weave. Frame 2 waits for the output thread, and frame 3 replaces it,
	// so exactly one frame is counted as dropped and nothing has been shown yet.
	EXPECT_EQ(commit(cycle(s)), KVB_SUCCESS) << "committed while the frame before is held";
	EXPECT_EQ(commit(cycle(s)), KVB_SUCCESS);
	EXPECT_EQ(c->frames_dropped, dropped + 1) << "the frame still waiting is replaced by the newer one";
	EXPECT_EQ(c->frames_shown, 0u);

	uint32_t index = 0;
	// Three cycles used three images in turn, so this acquire comes back to the image frame 1
	// reads. A wait of 100 ms (the time-out is in nanoseconds) must time out while that frame is
	// still held.
	ASSERT_EQ(s->acquire_image(s, &index), KVB_SUCCESS);
	EXPECT_EQ(index, held);
	EXPECT_EQ(s->wait_image(s, 100 * 1000000ll, index), KVB_TIMEOUT) << "the held frame still reads it";

	SetEvent(dp.hold);
	// Setting hold lets the weave finish, and the image is handed back within five seconds.
	// shown() then waits for the newest frame.
	EXPECT_EQ(s->wait_image(s, 5000 * 1000000ll, index), KVB_SUCCESS) << "handed out once that frame is done";
	EXPECT_EQ(s->release_image(s, index), KVB_SUCCESS);
	EXPECT_TRUE(shown());
	EXPECT_EQ(c->frames_shown, 2u) << "the held frame and the newest one";
	CloseHandle(dp.hold);
	CloseHandle(dp.held);
	dp.hold = dp.held = nullptr;
}

namespace {

// A GPU that has not finished the compositor's work: while hold is unset,
// every client wait on a fence lasts its whole time-out and times out.
HANDLE g_fence_hold = nullptr;
// The real client wait is saved so the hook can forward to it, and so the restore guard can put it
// back.
PFNGLCLIENTWAITSYNCPROC g_real_client_wait = nullptr;
std::atomic<int> g_held_waits{0};

// Replaces the client wait while hold is unset. It counts each held call, sleeps for the caller's
// time-out converted to milliseconds (capped at 30 s; for example, 1e9 ns becomes 1000 ms), and
// then reports GL_TIMEOUT_EXPIRED even if hold was set during the sleep. Once hold is set, calls
// go straight to the real wait.
GLenum APIENTRY
held_client_wait(GLsync sync, GLbitfield flags, GLuint64 timeout)
{
	if (WaitForSingleObject(g_fence_hold, 0) == WAIT_OBJECT_0) {
		return g_real_client_wait(sync, flags, timeout);
	}
	g_held_waits++;
	const GLuint64 ms = timeout / 1000000u;
	WaitForSingleObject(g_fence_hold, ms < 30000u ? (DWORD)ms : 30000u);
	return GL_TIMEOUT_EXPIRED;
}

} // namespace

// The output thread's frame is held on the GPU (its fence, and the fence of
// the application's release, do not pass): the application's calls on the
// compositor still take its mutex at once, and the image the frame reads
// is not handed back until the frame is done, however long the wait (a
// line after the wait's bound says so); then it is.
TEST_F(GlCompositorTest, AFrameHeldOnTheGpuBlocksNeitherTheMutexNorHandsItsImageBack)
{
	make();
	ASSERT_TRUE(c->output_started);
	ASSERT_NE(ogl.ClientWaitSync, nullptr);
	kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
	kvb_swapchain *sc[2] = {s, s};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	g_fence_hold = CreateEventA(nullptr, TRUE, FALSE, nullptr);
	g_held_waits = 0;
	g_real_client_wait = ogl.ClientWaitSync;
	ogl.ClientWaitSync = held_client_wait;
	// The destructor also runs when an ASSERT returns early. It sets the event so no thread stays
	// blocked in the hook, then reinstalls the real wait.
	struct restore
	{
		~restore()
		{
			SetEvent(g_fence_hold);
			ogl.ClientWaitSync = g_real_client_wait;
		}
	} restore_on_exit;
	log_capture logs;

	const uint32_t held = cycle(s);
	const uint32_t idx[2] = {held, held};
	kvb_layer_frame_data fd = {};
	ASSERT_EQ(xcn->base.layer_begin(&xcn->base, &fd), KVB_SUCCESS);
	projection(2, sc, idx, rects, 128, 64);
	ASSERT_EQ(xcn->base.layer_commit(&xcn->base, nullptr), KVB_SUCCESS);
	// The hook has been entered, so the output thread is now stuck on a fence.
	ASSERT_TRUE(wait_for([] { return g_held_waits.load() > 0; })) << "the output thread reached a fence";

	for (int i = 0; i < 20; i++) {
		const auto t0 = std::chrono::steady_clock::now();
		// set_zone_frame takes the compositor mutex, so each call measures whether the held fence
		// wait is keeping that mutex.
		comp_gl_compositor_set_zone_frame(xcn, nullptr);
		const auto took = std::chrono::steady_clock::now() - t0;
		// A held wait keeps the mutex for a second; a loaded machine takes
		// a few ms for the call itself.
		EXPECT_LT(took, std::chrono::milliseconds(200)) << "zone call " << i << " waited for the compositor mutex";
		Sleep(5);
	}

	// Two more frames' images bring the next acquire back round to the image the held frame reads.
	cycle(s);
	cycle(s);
	uint32_t index = 0;
	ASSERT_EQ(s->acquire_image(s, &index), KVB_SUCCESS);
	ASSERT_EQ(index, held);
	std::atomic<bool> returned{false};
	kvb_result waited = KVB_ERROR_ALLOCATION;
	// The wait runs on its own thread with an unbounded time-out, so only the held frame finishing
	// can end it.
	std::thread waiter([&] {
		waited = s->wait_image(s, INT64_MAX, index);
		returned = true;
	});
	// The sleep is long enough for the image wait to pass its bound and log its line once, while
	// the frame is still held.
	Sleep(2600);
	const bool early = returned.load();
	EXPECT_FALSE(early) << "handed back while the frame reading it is held";
	EXPECT_EQ(logs.count_containing("the frame reading it is not done"), 1u) << "one line after the bound";
	// frames_shown is read under the output thread's lock, which guards it while that thread runs.
	os_thread_helper_lock(&c->output_thread);
	const uint64_t shown_while_held = c->frames_shown;
	os_thread_helper_unlock(&c->output_thread);
	EXPECT_EQ(shown_while_held, 0u) << "the frame is not done while its GPU work is not";

	SetEvent(g_fence_hold);
	EXPECT_TRUE(wait_for([&] { return returned.load(); })) << "handed back once the frame is done";
	waiter.join();
	EXPECT_EQ(waited, KVB_SUCCESS);
	EXPECT_EQ(s->release_image(s, index), KVB_SUCCESS);
	EXPECT_EQ(c->frames_shown, 1u);
	CloseHandle(g_fence_hold);
	g_fence_hold = nullptr;
}

// A thread that keeps the compositor's context current holds the output
// thread off: the frame waits (retried every millisecond, said once in a
// thousand tries rather than at each) and is composed once the context is
// free again.
TEST_F(GlCompositorTest, AFrameWaitsWhileAnotherThreadHoldsTheContextAndIsSaidOnce)
{
	make();
	ASSERT_TRUE(c->output_started);
	kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
	kvb_swapchain *sc[2] = {s, s};
	const uint32_t si = cycle(s);
	const uint32_t idx[2] = {si, si};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	log_capture logs;
	const uint64_t shown_before = c->frames_shown;
	// A WGL context is current on at most one thread at a time, so while this thread holds the
	// compositor's context, the output thread's attempts to make it current fail.
	ASSERT_TRUE(wglMakeCurrent(c->hdc, c->glrc)) << "the test's thread takes the compositor's context";
	kvb_layer_frame_data fd = {};
	ASSERT_EQ(xcn->base.layer_begin(&xcn->base, &fd), KVB_SUCCESS);
	projection(2, sc, idx, rects, 128, 64);
	ASSERT_EQ(xcn->base.layer_commit(&xcn->base, nullptr), KVB_SUCCESS);
	// About 300 one-millisecond retries happen during the sleep, fewer than a thousand, so only
	// the first failure's line is expected.
	Sleep(300);
	os_thread_helper_lock(&c->output_thread);
	const uint64_t shown_while_held = c->frames_shown;
	os_thread_helper_unlock(&c->output_thread);
	EXPECT_EQ(shown_while_held, shown_before) << "nothing composed while the context is held elsewhere";
	// Making the application's context current releases the compositor's context from this thread,
	// and the waiting frame then goes through.
	app.make_current();
	EXPECT_TRUE(shown()) << "composed once the context is free";
	EXPECT_EQ(c->frames_shown, shown_before + 1);
	EXPECT_EQ(logs.count_containing("the compositor's context could not be made current"), 1u)
	    << "said once, not at every try";
}

TEST_F(GlCompositorTest, RepaintRunsOnlyWithAProcessor)
{
	// The switch is set in both the Win32 and CRT environments before make() reads it, and it is
	// cleared the same way after the loop.
	SetEnvironmentVariableA("HVN_WEAVE_REPAINT_FORCE", "1");
	_putenv("HVN_WEAVE_REPAINT_FORCE=1");
	for (bool with_dp : {false, true}) {
		SCOPED_TRACE(with_dp ? "with a display processor" : "without one");
		scripted_dp_init(&dp);
		next_dp = with_dp ? &dp : nullptr;
		make(with_dp ? (kvb_dp_factory)scripted_factory : nullptr);
		next_dp = nullptr;
		kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
		const uint32_t si = cycle(s);
		kvb_swapchain *sc[2] = {s, s};
		const uint32_t idx[2] = {si, si};
		const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
		frame([&] { projection(2, sc, idx, rects, 128, 64); });
		// With or without a processor, a presented frame arms the repaint.
		EXPECT_EQ(c->armed, 1);
		if (with_dp) {
			EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&c->repaint_count, __ATOMIC_RELAXED) >= 2; }))
			    << "repaints: " << c->repaint_count;
		} else {
			// Without a processor the repaint thread ticks but never repaints: at least five ticks
			// pass and repaint_count stays 0.
			EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&c->tick_count, __ATOMIC_RELAXED) >= 5; }));
			EXPECT_EQ(c->repaint_count, 0u);
		}
		// Inside a frame nothing is repainted.
		kvb_layer_frame_data fd = {};
		xcn->base.layer_begin(&xcn->base, &fd);
		// repaint_count is read under the compositor mutex, so the baseline is not taken halfway
		// through a repaint.
		os_mutex_lock(&c->mutex);
		const uint64_t before = c->repaint_count;
		os_mutex_unlock(&c->mutex);
		const uint64_t ticks = c->tick_count;
		// Five more ticks inside an open frame must not add a repaint. The following commit closes
		// the frame before teardown.
		EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&c->tick_count, __ATOMIC_RELAXED) >= ticks + 5; }));
		EXPECT_EQ(c->repaint_count, before);
		xcn->base.layer_commit(&xcn->base, nullptr);
		TearDown();
		swapchains.clear();
		xcn = nullptr;
	}
	_putenv("HVN_WEAVE_REPAINT_FORCE=");
	SetEnvironmentVariableA("HVN_WEAVE_REPAINT_FORCE", nullptr);
}

TEST_F(GlCompositorTest, ClosedOwnWindowEndsEveryPrediction)
{
	make();
	int64_t id, wake, mid, disp, period;
	ASSERT_EQ(xcn->base.predict_frame(&xcn->base, &id, &wake, &mid, &disp, &period), KVB_SUCCESS);
	EXPECT_GT(period, 0);
	// The prediction spans exactly one period from wake to display.
	EXPECT_EQ(disp - wake, period);
	PostMessageW(c->hwnd, WM_CLOSE, 0, 0);
	ASSERT_TRUE(wait_for([&] { return !comp_d3d11_window_is_valid(c->own_window); }));
	// Called twice to show that a closed window ends every later prediction too, not only the
	// first.
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(xcn->base.predict_frame(&xcn->base, &id, &wake, &mid, &disp, &period),
		          KVB_ERROR_COMPOSITOR_WINDOW_CLOSED);
	}
}

/*
 *
 * Zone masks.
 *
 */

TEST_F(GlCompositorTest, ZoneMasksWorkFromAThreadWithoutAContext)
{
	// Mended fault: the mask functions used to issue their GL calls on
	// whatever context the caller had current (none on this thread) and
	// without the compositor mutex the repaint thread holds.
	make();
	gl_zone_mask *mask = nullptr;
	kvb_result created = KVB_ERROR_OPENGL, rects = KVB_ERROR_OPENGL, submitted = KVB_ERROR_OPENGL;
	std::thread t([&] {
		created = comp_gl_compositor_zone_mask_create(xcn, 64, 32, &mask);
		// Rectangles are x, y, width, height. The first covers -8 to 15, is clipped to 0 to 15,
		// and sets the window's top-left 16 x 16. The second has width 0 and sets nothing.
		const kvb_rect r[2] = {{-8, -8, 24, 24}, {40, 10, 0, 5}}; // clipped; empty
		rects = comp_gl_compositor_zone_mask_set_rects(xcn, mask, 2, r);
		submitted = comp_gl_compositor_zone_mask_submit(xcn, mask);
	});
	t.join();
	ASSERT_EQ(created, KVB_SUCCESS);
	EXPECT_EQ(rects, KVB_SUCCESS);
	EXPECT_EQ(submitted, KVB_SUCCESS);
	EXPECT_EQ(c->active_mask, mask);
	// GL rows from the bottom: window row 0 is read-back row 31.
	std::vector<uint8_t> px(64 * 32);
	// Converts window rows to read-back rows: with 32 rows, window row 2 is read-back row 29.
	auto red = [&](uint32_t x, uint32_t y_top) { return (int)px[(size_t)(31 - y_top) * 64 + x]; };
	{
		GLuint fbo = 0;
		ogl.GenFramebuffers(1, &fbo);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
		ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mask->texture, 0);
		glPixelStorei(GL_PACK_ALIGNMENT, 1);
		glReadPixels(0, 0, 64, 32, GL_RED, GL_UNSIGNED_BYTE, px.data());
		ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
		ogl.DeleteFramebuffers(1, &fbo);
	}
	EXPECT_EQ(red(2, 2), 255) << "inside the clipped rectangle";
	EXPECT_EQ(red(20, 2), 0) << "right of it";
	EXPECT_EQ(red(2, 20), 0) << "below it";
	EXPECT_EQ(red(42, 12), 0) << "the empty rectangle sets nothing";

	// After a rectangle mask, a whole-window mask is also accepted. Destroying the active mask
	// clears active_mask, and null mask or output arguments return KVB_ERROR_ALLOCATION.
	EXPECT_EQ(comp_gl_compositor_zone_mask_set_whole_window(xcn, mask, true), KVB_SUCCESS);
	comp_gl_compositor_zone_mask_destroy(xcn, mask);
	EXPECT_EQ(c->active_mask, nullptr) << "a destroyed mask is forgotten";
	EXPECT_EQ(comp_gl_compositor_zone_mask_set_rects(xcn, nullptr, 0, nullptr), KVB_ERROR_ALLOCATION);
	EXPECT_EQ(comp_gl_compositor_zone_mask_submit(xcn, nullptr), KVB_ERROR_ALLOCATION);
	EXPECT_EQ(comp_gl_compositor_zone_mask_create(xcn, 4, 4, nullptr), KVB_ERROR_ALLOCATION);
}

TEST_F(GlCompositorTest, NewMaskIsAll3DAndZoneFramesAskForFullPanel3DOnce)
{
	scripted_dp_init(&dp);
	next_dp = &dp;
	make((kvb_dp_factory)scripted_factory);
	next_dp = nullptr;
	gl_zone_mask *mask = nullptr;
	// A 0 x 0 request takes the window's client size, and the new mask starts at 255 everywhere
	// (all 3D); the first and last texels are checked.
	ASSERT_EQ(comp_gl_compositor_zone_mask_create(xcn, 0, 0, &mask), KVB_SUCCESS);
	ASSERT_NE(mask, nullptr);
	uint32_t cw = 0, ch = 0;
	ASSERT_TRUE(gl_client_size(c, &cw, &ch));
	EXPECT_EQ(mask->width, cw) << "0 x 0 takes the client size";
	EXPECT_EQ(mask->height, ch);
	std::vector<uint8_t> px(cw * ch);
	GLuint fbo = 0;
	ogl.GenFramebuffers(1, &fbo);
	ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
	ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mask->texture, 0);
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	glReadPixels(0, 0, (GLsizei)cw, (GLsizei)ch, GL_RED, GL_UNSIGNED_BYTE, px.data());
	ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
	ogl.DeleteFramebuffers(1, &fbo);
	EXPECT_EQ(px[0], 255);
	EXPECT_EQ(px[px.size() - 1], 255);
	comp_gl_compositor_zone_mask_destroy(xcn, mask);

	// Zone frames on a processor without local zones: one request for 3D
	// until a frame without zones.
	kvb_swapchain *s = swapchain(128, 64, GL_RGBA8);
	const uint32_t si = cycle(s);
	kvb_swapchain *sc[2] = {s, s};
	const uint32_t idx[2] = {si, si};
	const kvb_rect rects[2] = {{0, 0, 128, 64}, {0, 0, 128, 64}};
	auto zone_frame = [&] {
		frame([&] {
			kvb_layer_data d = {};
			d.type = KVB_LAYER_ZONE_3D;
			d.view_count = 2;
			for (int v = 0; v < 2; v++) {
				d.zone_3d.v[v].sub.image_index = si;
				d.zone_3d.v[v].sub.norm_rect = {0, 0, 1, 1};
			}
			d.zone_3d.zone_rect = {10, 10, 50, 30};
			ASSERT_EQ(xcn->base.layer_zone_3d(&xcn->base, head, sc, &d), KVB_SUCCESS);
		});
	};
	// Two zone frames in a row give a single 3D request. A plain projection frame ends the run, so
	// the next zone frame asks again and the request count reaches 2.
	zone_frame();
	zone_frame();
	EXPECT_EQ(dp.mode_requests, 1);
	EXPECT_TRUE(dp.last_mode_3d);
	frame([&] { projection(2, sc, idx, rects, 128, 64); });
	zone_frame();
	EXPECT_EQ(dp.mode_requests, 2);
	EXPECT_EQ(dp.publishes, 0) << "no zone support, no mask handed over";
}

/*
 *
 * Mended faults of the first design.
 *
 */

TEST_F(GlCompositorTest, DirectTableAndCompositorSlotsHaveNoHoles)
{
	// Mended fault: slots the state tracker may call were left null, and a
	// call jumped to address 0.
	const kvb_compositor_direct &d = comp_gl_direct;
	EXPECT_STREQ(d.name, "gl");
	EXPECT_TRUE(d.native);
	// Every direct-table slot listed here must be filled, so that any call through the table lands
	// on a function.
	const void *slots[] = {
	    (void *)d.set_system_devices, (void *)d.arm_rear_budget,     (void *)d.set_sys_info,
	    (void *)d.get_eye_positions,  (void *)d.get_display_dimensions, (void *)d.get_panel_info,
	    (void *)d.get_rear_budget_state, (void *)d.set_zone_frame,   (void *)d.set_content_bounds,
	    (void *)d.set_content_mask,   (void *)d.get_view_size,       (void *)d.request_display_mode,
	    (void *)d.request_eye_tracking_mode,
	};
	for (size_t i = 0; i < sizeof(slots) / sizeof(slots[0]); i++) {
		EXPECT_NE(slots[i], nullptr) << "direct slot " << i;
	}

	make();
	kvb_compositor *xc = &xcn->base;
	kvb_swapchain_create_info info = {};
	kvb_swapchain *xsc = nullptr;
	// Importing swapchains, importing fences and creating semaphores all return defined errors. A
	// passthrough layer is accepted, and a commit with a semaphore closes the frame the same way a
	// plain commit does.
	EXPECT_EQ(xc->import_swapchain(xc, &info, nullptr, 0, &xsc), KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED);
	struct kvb_compositor_fence *fence = nullptr;
	EXPECT_EQ(xc->import_fence(xc, nullptr, &fence), KVB_ERROR_FENCE_CREATE_FAILED);
	struct kvb_compositor_semaphore *sem = nullptr;
	kvb_native_handle h = nullptr;
	EXPECT_EQ(xc->create_semaphore(xc, &h, &sem), KVB_ERROR_FENCE_CREATE_FAILED);
	kvb_layer_data pd = {};
	EXPECT_EQ(xc->layer_passthrough(xc, head, &pd), KVB_SUCCESS);
	kvb_layer_frame_data fd = {};
	xc->layer_begin(xc, &fd);
	EXPECT_EQ(c->in_frame, 1);
	EXPECT_EQ(xc->layer_commit_with_semaphore(xc, nullptr, 0), KVB_SUCCESS);
	EXPECT_EQ(c->in_frame, 0);

	// The direct slots answer "nothing" where the compositor has nothing.
	comp_rear_budget_state *none = nullptr;
	// Slots with nothing to report return false. The view size is the panel split into the current
	// tiles: 256 / 2 by 128 / 1 gives 128 x 128.
	EXPECT_FALSE(d.get_rear_budget_state(xcn, none));
	uint32_t vw = 0, vh = 0;
	EXPECT_TRUE(d.get_view_size(xcn, &vw, &vh));
	EXPECT_EQ(vw, 128u);
	EXPECT_EQ(vh, 128u) << "2 x 1 tiles of the 256 x 128 panel";
	float wm = 0, hm = 0;
	EXPECT_FALSE(d.get_display_dimensions(xcn, &wm, &hm)) << "no display processor";
	kvb_eye_positions eyes = {};
	EXPECT_FALSE(d.get_eye_positions(xcn, &eyes));
	EXPECT_FALSE(d.request_display_mode(xcn, true));
}

TEST_F(GlCompositorTest, FailedCreationLeavesNothingAttached)
{
	// Mended fault: a creation failing after the record existed freed it
	// while the capture mailbox stayed attached (a dangling process-wide
	// pointer) and leaked the context and window.
	test_system::head_config hc;
	hc.panel_width_pixels = 256;
	hc.panel_height_pixels = 128;
	head = test_system::head_device_create(hc);
	int dummy = 0;
	// out is primed with a non-null value, so the check shows that a failed create writes nullptr
	// back.
	kvb_compositor_native *out = reinterpret_cast<kvb_compositor_native *>(&dummy);
	// A null window makes the creation fail with KVB_ERROR_OPENGL. After that, no capture mailbox
	// stays active and the application's context is current again.
	EXPECT_EQ(comp_gl_compositor_create(head, nullptr, app.rc, app.dc, nullptr, &dummy, false, 0, 0, &out),
	          KVB_ERROR_OPENGL);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(mcp_capture_get_active(), nullptr);
	EXPECT_EQ(wglGetCurrentContext(), app.rc);

	// A working compositor attaches its mailbox and detaches it when it goes.
	make();
	EXPECT_EQ(mcp_capture_get_active(), &c->mailbox);
	xcn->base.destroy(&xcn->base);
	xcn = nullptr;
	EXPECT_EQ(mcp_capture_get_active(), nullptr);
}

TEST_F(GlCompositorTest, CapturesFollowTheTempTriggerNotTheDriveRoot)
{
	// Mended fault: a developer trigger at "/tmp" (the root of the drive,
	// writable by every local user) handed the application's image to
	// whoever created it. Only the per-user triggers in %TEMP% capture.
	make(nullptr, 2);
	const float colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
	kvb_swapchain *sc[4];
	uint32_t idx[4];
	kvb_rect rects[4];
	for (int i = 0; i < 4; i++) {
		sc[i] = swapchain(128, 64, GL_RGBA8);
		idx[i] = cycle(sc[i]);
		fill(sc[i], idx[i], colours[i][0], colours[i][1], colours[i][2], 1);
		rects[i] = {0, 0, 128, 64};
	}

	// A trigger file placed in the drive root's \tmp must produce no picture. Its stale output is
	// removed first, so only this frame could create one.
	CreateDirectoryA("\\tmp", nullptr);
	FILE *f = fopen("\\tmp\\hvn_atlas_trigger", "wb");
	ASSERT_NE(f, nullptr);
	fclose(f);
	DeleteFileA("\\tmp\\hvn_atlas.png");

	char temp[MAX_PATH] = {0};
	ASSERT_GT(GetEnvironmentVariableA("TEMP", temp, sizeof(temp)), 0u);
	char exe[MAX_PATH] = {0};
	GetModuleFileNameA(nullptr, exe, sizeof(exe));
	std::string name = exe;
	// The executable's base name without its last four characters, for example gl_tests.exe
	// becoming gl_tests, is the name the per-user triggers are built from.
	name = name.substr(name.find_last_of("\\/") + 1);
	name = name.substr(0, name.size() - 4);
	u_atlas_capture_trigger triggers[U_ATLAS_CAPTURE_MAX_TRIGGERS];
	const uint32_t n = u_atlas_capture_build_triggers(temp, name.c_str(), triggers);
	ASSERT_GT(n, 0u);
	const u_atlas_capture_trigger *t = nullptr;
	// The test uses the first trigger whose projection field is 0; its trigger file is created and
	// its output removed before the frame.
	for (uint32_t i = 0; i < n; i++) {
		if (triggers[i].projection == 0) {
			t = &triggers[i];
			break;
		}
	}
	ASSERT_NE(t, nullptr);
	DeleteFileA(t->output);
	f = fopen(t->trigger, "wb");
	ASSERT_NE(f, nullptr);
	fclose(f);

	frame([&] { projection(4, sc, idx, rects, 128, 64); });

	EXPECT_EQ(GetFileAttributesA("\\tmp\\hvn_atlas.png"), INVALID_FILE_ATTRIBUTES);
	// The drive-root trigger is neither consumed nor answered; the test deletes it itself.
	EXPECT_NE(GetFileAttributesA("\\tmp\\hvn_atlas_trigger"), INVALID_FILE_ATTRIBUTES) << "left alone";
	DeleteFileA("\\tmp\\hvn_atlas_trigger");

	int w = 0, h = 0, comp = 0;
	unsigned char *png = stbi_load(t->output, &w, &h, &comp, 4);
	ASSERT_NE(png, nullptr) << t->output;
	EXPECT_EQ(w, 256);
	EXPECT_EQ(h, 128);
	// The picture is upright: view 0 top left, view 2 bottom left.
	auto pix = [&](int x, int y) {
		const unsigned char *p = png + ((size_t)y * w + x) * 4;
		return rgba8{p[0], p[1], p[2], p[3]};
	};
	expect_near(pix(10, 10), {255, 0, 0, 255}, 1, "view 0 at the picture's top left");
	expect_near(pix(10, 120), {0, 0, 255, 255}, 1, "view 2 at the bottom left");
	stbi_image_free(png);
	DeleteFileA(t->output);
}

} // namespace
