// Small frames drawn into the atlas on the test platform and read back by
// pixel: projection layers (straight copy, opaque then blended), the clear,
// quads (back face, eye visibility), equirect2 windows, window-space
// disparity, zone-3D rectangles and the Local2D flatten.
//
// Views are 64 x 64; colours are compared within 2/255 per channel (linear
// filtering and 8-bit rounding), or 3/255 where a blend in linear space is
// encoded again.
#include "d3d11_render_fixture.h"

#include "log_capture.h"
#include "util/u_debug.h"

#include <cmath>
#include <cstring>
#include <string>

using namespace d3d11_render_test;

namespace {

constexpr uint32_t kView = 64;
const kvb_fov kFov90 = {-0.785398f, 0.785398f, 0.785398f, -0.785398f};
const kvb_fov kFov120 = {-1.047198f, 1.047198f, 1.047198f, -1.047198f};

const rgba8 kRed = {200, 30, 40, 255};
const rgba8 kBlue = {20, 60, 220, 255};
const rgba8 kGreen = {40, 210, 70, 255};
const rgba8 kBlack = {0, 0, 0, 255};

class RendererLayers : public RendererFixture
{
protected:
	// A 2 x 1 atlas of 64 x 64 views; the target is the atlas.
	void
	create_stereo(bool transparent = false)
	{
		create(kView, kView, kView, nullptr, transparent);
	}
};

// What an sRGB-encoded source looks like after the format-honest compose:
// decoded, blended in linear space, encoded again.
rgba8
blend_straight(const rgba8 &src, const rgba8 &dst)
{
	const double a = src[3] / 255.0;
	rgba8 out;
	for (int i = 0; i < 3; i++) {
		out[i] = linear_to_srgb(srgb_to_linear(src[i]) * a + srgb_to_linear(dst[i]) * (1.0 - a));
	}
	out[3] = static_cast<int>(std::lround(src[3] + dst[3] * (1.0 - a)));
	return out;
}

rgba8
blend_premultiplied(const rgba8 &src, const rgba8 &dst)
{
	const double a = src[3] / 255.0;
	rgba8 out;
	for (int i = 0; i < 3; i++) {
		out[i] = linear_to_srgb(srgb_to_linear(src[i]) + srgb_to_linear(dst[i]) * (1.0 - a));
	}
	out[3] = static_cast<int>(std::lround(src[3] + dst[3] * (1.0 - a)));
	return out;
}

/*
 *
 * Projection layers.
 *
 */

TEST_F(RendererLayers, OneSrgbProjectionLayerIsCopiedByteForByteIntoItsTiles)
{
	create_stereo();
	const rgba8 left = {201, 17, 90, 128}; // alpha passes through unchanged
	add_layer(KVB_LAYER_PROJECTION, {make_swapchain({left}, true), make_swapchain({kBlue}, true)});
	draw_frame(2 * kView, kView);
	auto px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(10, 10), left, 1));
	EXPECT_TRUE(near_rgba(px.at(kView + 50, 50), kBlue, 1));
}

// A UNORM image holds linear values: composing encodes them.
TEST_F(RendererLayers, UnormProjectionLayerIsEncodedThroughTheComposeTarget)
{
	create_stereo();
	const rgba8 linear = {128, 64, 32, 255};
	add_layer(KVB_LAYER_PROJECTION, {make_swapchain({linear}, false), make_swapchain({linear}, false)});
	draw_frame(2 * kView, kView);
	auto px = read_atlas();
	const rgba8 encoded = {linear_to_srgb(128 / 255.0), linear_to_srgb(64 / 255.0), linear_to_srgb(32 / 255.0), 255};
	EXPECT_TRUE(near_rgba(px.at(20, 20), encoded));
	EXPECT_TRUE(near_rgba(px.at(kView + 20, 20), encoded));
}

struct over_case
{
	const char *label;
	uint32_t flags; // of the second layer
	rgba8 top;
	rgba8 want;
};

TEST_F(RendererLayers, ASecondProjectionLayerBlendsByItsFlags)
{
	const rgba8 half_green = {40, 210, 70, 128};
	const over_case cases[] = {
	    {"no source alpha: overwrites with alpha 1", 0, half_green, {40, 210, 70, 255}},
	    {"unpremultiplied: straight alpha",
	     KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT | KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT,
	     half_green, blend_straight(half_green, kRed)},
	    {"premultiplied", KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT, {20, 100, 30, 128},
	     blend_premultiplied({20, 100, 30, 128}, kRed)},
	};
	create_stereo();
	for (const over_case &c : cases) {
		SCOPED_TRACE(c.label);
		*layers = {};
		add_layer(KVB_LAYER_PROJECTION, {make_swapchain({kRed}, true), make_swapchain({kRed}, true)});
		add_layer(KVB_LAYER_PROJECTION, {make_swapchain({c.top}, true), make_swapchain({c.top}, true)}, c.flags);
		draw_frame(2 * kView, kView);
		auto px = read_atlas();
		EXPECT_TRUE(near_rgba(px.at(30, 30), c.want, 3));
		EXPECT_TRUE(near_rgba(px.at(kView + 30, 30), c.want, 3));
	}
}

struct sampling_case
{
	const char *label;
	bool flip;
	uint32_t flags;
	rgba8 want_top;
	rgba8 want_bottom;
};

// A UNORM image holds linear values; the compose encodes what the shader
// gives: the texel times the colour scale plus the bias.
TEST_F(RendererLayers, LayersAreDrawnUpsideDownAndTintedAsTheirRecordsSay)
{
	const rgba8 top = {200, 40, 100, 255};
	const rgba8 bottom = {20, 180, 60, 255};
	const float scale[4] = {0.5f, 1.0f, 1.0f, 1.0f};
	const float bias[4] = {0.0f, 0.25f, 0.0f, 0.0f};
	auto encoded = [](const rgba8 &c) {
		return rgba8{linear_to_srgb(c[0] / 255.0), linear_to_srgb(c[1] / 255.0), linear_to_srgb(c[2] / 255.0), 255};
	};
	auto tinted = [&](const rgba8 &c) {
		return rgba8{linear_to_srgb(c[0] / 255.0 * scale[0] + bias[0]), linear_to_srgb(c[1] / 255.0 * scale[1] + bias[1]),
		             linear_to_srgb(c[2] / 255.0 * scale[2] + bias[2]), 255};
	};
	const sampling_case cases[] = {
	    {"as stored", false, 0, encoded(top), encoded(bottom)},
	    {"upside down", true, 0, encoded(bottom), encoded(top)},
	    {"own colour scale and bias", false, KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT, tinted(top), tinted(bottom)},
	    {"upside down and tinted", true, KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT, tinted(bottom), tinted(top)},
	};
	create_stereo();
	for (const sampling_case &c : cases) {
		SCOPED_TRACE(c.label);
		*layers = {};
		kvb_layer_data &d = add_layer(KVB_LAYER_PROJECTION, {make_two_tone_swapchain(top, bottom, false),
		                                                     make_two_tone_swapchain(top, bottom, false)},
		                              c.flags);
		d.flip_y = c.flip;
		// Without the flag bit these values are not the layer's.
		std::memcpy(d.color_scale, scale, sizeof(scale));
		std::memcpy(d.color_bias, bias, sizeof(bias));
		draw_frame(2 * kView, kView);
		auto px = read_atlas();
		for (uint32_t tile = 0; tile < 2; tile++) {
			EXPECT_TRUE(near_rgba(px.at(tile * kView + 30, 8), c.want_top)) << "tile " << tile;
			EXPECT_TRUE(near_rgba(px.at(tile * kView + 30, kView - 8), c.want_bottom)) << "tile " << tile;
		}
	}
}

TEST_F(RendererLayers, MissingSwapchainsOrViewsSkipOnlyTheirView)
{
	create_stereo();
	kvb_swapchain *viewless = make_swapchain({kBlue}, true);
	from_base(viewless)->no_views = true;
	add_layer(KVB_LAYER_PROJECTION, {make_swapchain({kRed}, true), viewless});
	add_layer(KVB_LAYER_PROJECTION, {nullptr, make_swapchain({kGreen}, true)});
	draw_frame(2 * kView, kView);
	auto px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(5, 5), kRed));
	EXPECT_TRUE(near_rgba(px.at(kView + 5, 5), kGreen));
}

// Cube, cylinder and equirect1 layers are not drawn: each kind is reported
// once per process and the rest of the frame is drawn as without them.
// (The only test of this process that submits these kinds.)
TEST_F(RendererLayers, UndrawnLayerKindsAreReportedOnceAndLeaveTheFrame)
{
	log_capture logs;
	create_stereo();
	for (int frame = 0; frame < 2; frame++) {
		*layers = {};
		add_layer(KVB_LAYER_PROJECTION, {make_swapchain({kRed}, true), make_swapchain({kRed}, true)});
		add_layer(KVB_LAYER_CUBE, {make_swapchain({kGreen}, true)});
		add_layer(KVB_LAYER_CYLINDER, {make_swapchain({kGreen}, true)});
		add_layer(KVB_LAYER_EQUIRECT1, {make_swapchain({kGreen}, true)});
		draw_frame(2 * kView, kView);
		auto px = read_atlas();
		EXPECT_TRUE(near_rgba(px.at(kView / 2, kView / 2), kRed));
		EXPECT_TRUE(near_rgba(px.at(kView + kView / 2, kView / 2), kRed));
	}
	for (const char *kind : {"Cube", "Cylinder", "Equirect1"}) {
		EXPECT_EQ(logs.count(std::string(kind) + " layers not yet implemented in D3D11 compositor"), 1u) << kind;
	}
}

struct clear_case
{
	const char *label;
	bool transparent;
	bool zone;
	int want_alpha;
};

// Where no layer draws, the atlas keeps the clear: black, alpha 0 for a
// transparent background or a frame with a zone-3D layer.
TEST_F(RendererLayers, TheClearAlphaFollowsTransparencyAndZones)
{
	const clear_case cases[] = {
	    {"opaque frame", false, false, 255},
	    {"transparent background", true, false, 0},
	    {"zone-3D layer in the frame", false, true, 0},
	};
	for (const clear_case &c : cases) {
		SCOPED_TRACE(c.label);
		create_stereo(c.transparent);
		*layers = {};
		if (c.zone) {
			kvb_layer_data &zone = add_layer(KVB_LAYER_ZONE_3D, {make_swapchain({kRed}, true),
			                                                     make_swapchain({kRed}, true)});
			zone.zone_3d.zone_rect = {0, 0, 10, 10};
		}
		draw_frame(2 * kView, kView);
		auto px = read_atlas();
		EXPECT_TRUE(near_rgba(px.at(kView - 2, kView - 2), {0, 0, 0, c.want_alpha}, 0));
		comp_d3d11_renderer_destroy(&renderer);
	}
}

/*
 *
 * Zone-3D layers.
 *
 */

// The window is 128 x 64 and each tile 64 x 64: the zone's window rectangle
// is halved horizontally into every tile.
TEST_F(RendererLayers, ZoneLayersDrawTheirWindowRectangleScaledIntoEachTile)
{
	create_stereo();
	kvb_layer_data &zone = add_layer(KVB_LAYER_ZONE_3D, {make_swapchain({kRed}, true),
	                                                     make_swapchain({kBlue}, true)});
	zone.zone_3d.zone_rect = {64, 0, 64, 32};
	draw_frame(2 * kView, kView);
	auto px = read_atlas();
	const rgba8 clear = {0, 0, 0, 0};
	EXPECT_TRUE(near_rgba(px.at(40, 10), kRed));           // x 32..64, y 0..32 of tile 0
	EXPECT_TRUE(near_rgba(px.at(20, 10), clear, 0));       // left of the zone
	EXPECT_TRUE(near_rgba(px.at(40, 50), clear, 0));       // below it
	EXPECT_TRUE(near_rgba(px.at(kView + 40, 10), kBlue));  // the same place in tile 1
	EXPECT_TRUE(near_rgba(px.at(kView + 20, 10), clear, 0));
}

// An empty zone draws nothing and leaves the next projection layer the first
// in its view, drawn as it is (its own alpha, no blend).
TEST_F(RendererLayers, AnEmptyZoneDoesNotCountAsDrawn)
{
	create_stereo();
	kvb_layer_data &zone = add_layer(KVB_LAYER_ZONE_3D, {make_swapchain({kRed}, true),
	                                                     make_swapchain({kRed}, true)});
	zone.zone_3d.zone_rect = {0, 0, 0, 64};
	const rgba8 half_green = {40, 210, 70, 128};
	add_layer(KVB_LAYER_PROJECTION, {make_swapchain({half_green}, true), make_swapchain({half_green}, true)},
	          KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT | KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT);
	draw_frame(2 * kView, kView);
	auto px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(5, 5), half_green));
	EXPECT_TRUE(near_rgba(px.at(kView + 5, 5), half_green));
}

/*
 *
 * Quads.
 *
 */

struct quad_case
{
	const char *label;
	kvb_quat orientation;
	bool drawn;
};

// A 1 m quad 1 m ahead fills the middle half of a 90-degree view.
TEST_F(RendererLayers, AQuadShowsOnlyItsFrontFace)
{
	const quad_case cases[] = {
	    {"facing the camera", {0, 0, 0, 1}, true},
	    {"turned away", {0, 1, 0, 0}, false},
	    {"turned 60 degrees: still in front", {0, 0.5f, 0, 0.866025f}, true},
	};
	create_stereo();
	for (const quad_case &c : cases) {
		SCOPED_TRACE(c.label);
		*layers = {};
		set_frame_views(2, kFov90);
		kvb_layer_data &quad = add_layer(KVB_LAYER_QUAD, {make_swapchain({kGreen}, true)});
		quad.quad.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
		quad.quad.pose.orientation = c.orientation;
		quad.quad.pose.position = {0.0f, 0.0f, -1.0f};
		quad.quad.size.x = 1.0f;
		quad.quad.size.y = 1.0f;
		draw_frame(2 * kView, kView);
		auto px = read_atlas();
		for (uint32_t tile = 0; tile < 2; tile++) {
			EXPECT_TRUE(near_rgba(px.at(tile * kView + kView / 2, kView / 2), c.drawn ? kGreen : kBlack));
			EXPECT_TRUE(near_rgba(px.at(tile * kView + 3, 3), kBlack, 0)); // outside the quad
		}
	}
}

struct eye_camera_case
{
	const char *label;
	bool eyes_valid;
	bool metrics_given;
	bool metrics_valid;
	float window_width_m;
	bool drawn;
};

// Without projection layers or located views, quads are seen from the
// tracked eyes through the window: a quad covering the window (0.6 x 0.4 m,
// in its plane) then covers every tile. Without usable eyes or window
// metrics the placeholder camera sits in the window's plane and the quad,
// seen edge-on, is not drawn.
TEST_F(RendererLayers, QuadsAreSeenFromTheEyesThroughTheWindow)
{
	const eye_camera_case cases[] = {
	    {"eyes through the window", true, true, true, 0.6f, true},
	    {"metrics not valid", true, true, false, 0.6f, false},
	    {"window without width", true, true, true, 0.0f, false},
	    {"no metrics", true, false, false, 0.6f, false},
	    {"eyes not valid", false, true, true, 0.6f, false},
	};
	create_stereo();
	for (const eye_camera_case &c : cases) {
		SCOPED_TRACE(c.label);
		*layers = {};
		kvb_layer_data &quad = add_layer(KVB_LAYER_QUAD, {make_swapchain({kGreen}, true)});
		quad.quad.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
		quad.quad.pose.orientation.w = 1.0f;
		quad.quad.size.x = 0.6f;
		quad.quad.size.y = 0.4f;
		kvb_eye_positions eyes = {};
		eyes.count = 2;
		eyes.eyes[0] = {-0.03f, 0.02f, 0.6f};
		eyes.eyes[1] = {0.03f, 0.02f, 0.6f};
		eyes.valid = c.eyes_valid ? 1 : 0;
		kvb_dp_window_metrics metrics = {};
		metrics.window_width_m = c.window_width_m;
		metrics.window_height_m = 0.4f;
		metrics.valid = c.metrics_valid ? 1 : 0;
		comp_native_layout layout = {};
		comp_d3d11_renderer_get_layout(renderer, layers.get(), &layout);
		ASSERT_EQ(comp_d3d11_renderer_draw_projection_pass(renderer, layers.get(), &eyes, 2 * kView, kView,
		                                                   c.metrics_given ? &metrics : nullptr, &layout),
		          KVB_SUCCESS);
		auto px = read_atlas();
		for (uint32_t tile = 0; tile < 2; tile++) {
			EXPECT_TRUE(near_rgba(px.at(tile * kView + 3, 3), c.drawn ? kGreen : kBlack));
			EXPECT_TRUE(near_rgba(px.at(tile * kView + kView - 4, kView - 4), c.drawn ? kGreen : kBlack));
		}
	}
}

struct visibility_case
{
	const char *label;
	uint32_t columns, rows; // view count = columns x rows (no projection layer)
	uint32_t visibility;
	std::vector<bool> drawn_in_view;
};

TEST_F(RendererLayers, AQuadIsDrawnOnlyInTheViewsOfItsEyes)
{
	const visibility_case cases[] = {
	    {"left of 2", 2, 1, KVB_LAYER_EYE_VISIBILITY_LEFT_BIT, {true, false}},
	    {"right of 2", 2, 1, KVB_LAYER_EYE_VISIBILITY_RIGHT_BIT, {false, true}},
	    {"both of 2", 2, 1, KVB_LAYER_EYE_VISIBILITY_BOTH, {true, true}},
	    {"none", 2, 1, KVB_LAYER_EYE_VISIBILITY_NONE, {false, false}},
	    {"left of 4: the first half", 2, 2, KVB_LAYER_EYE_VISIBILITY_LEFT_BIT, {true, true, false, false}},
	    {"right of 4: the second half", 2, 2, KVB_LAYER_EYE_VISIBILITY_RIGHT_BIT, {false, false, true, true}},
	    {"left of 3: views 0 and 1", 3, 1, KVB_LAYER_EYE_VISIBILITY_LEFT_BIT, {true, true, false}},
	};
	for (const visibility_case &c : cases) {
		SCOPED_TRACE(c.label);
		create_stereo();
		comp_d3d11_renderer_set_legacy(renderer, true);
		comp_d3d11_renderer_set_tile_layout(renderer, c.columns, c.rows);
		ASSERT_EQ(comp_d3d11_renderer_resize(renderer, kView, kView, kView), KVB_SUCCESS);
		*layers = {};
		const uint32_t views = c.columns * c.rows;
		set_frame_views(views, kFov90);
		kvb_layer_data &quad = add_layer(KVB_LAYER_QUAD, {make_swapchain({kGreen}, true)});
		quad.quad.visibility = c.visibility;
		quad.quad.pose.orientation.w = 1.0f;
		quad.quad.pose.position = {0.0f, 0.0f, -1.0f};
		quad.quad.size.x = 1.0f;
		quad.quad.size.y = 1.0f;
		comp_native_layout layout = draw_frame(c.columns * kView, c.rows * kView);
		ASSERT_EQ(layout.view_count, views);
		auto px = read_atlas();
		for (uint32_t v = 0; v < views; v++) {
			SCOPED_TRACE(v);
			const uint32_t x = (v % c.columns) * kView + kView / 2;
			const uint32_t y = (v / c.columns) * kView + kView / 2;
			EXPECT_TRUE(near_rgba(px.at(x, y), c.drawn_in_view[v] ? kGreen : kBlack));
		}
		comp_d3d11_renderer_destroy(&renderer);
	}
}

/*
 *
 * Equirect2 layers.
 *
 */

struct equirect_probe
{
	uint32_t x, y; // in tile 0
	bool drawn;
};

struct equirect_case
{
	const char *label;
	kvb_fov fov;
	float radius;
	float central, upper, lower;
	std::vector<equirect_probe> probes;
};

// The camera looks down -z from the origin. Outside the layer's angular
// window the tile keeps what it held (the opaque black clear).
TEST_F(RendererLayers, AnEquirectCoversOnlyItsAngularWindow)
{
	const float pi = 3.14159265f;
	const float inf = INFINITY;
	const equirect_case cases[] = {
	    // +-45 degrees in a 120-degree view: the window's borders lie at
	    // columns and rows 13.5 and 50.5 of the tile.
	    {"+-45 degrees in a 120-degree view",
	     kFov120,
	     inf,
	     pi / 2,
	     pi / 4,
	     -pi / 4,
	     {{32, 32, true}, {20, 32, true}, {5, 32, false}, {60, 32, false}, {32, 5, false}, {32, 58, false}}},
	    {"a finite sphere around the camera samples the same window",
	     kFov120,
	     5.0f,
	     pi / 2,
	     pi / 4,
	     -pi / 4,
	     {{32, 32, true}, {5, 32, false}, {32, 58, false}}},
	    // The upper hemisphere only: above the horizon (the tile's middle row).
	    {"upper hemisphere", kFov90, inf, pi, pi / 2, 0.0f, {{32, 24, true}, {32, 40, false}, {5, 5, true}}},
	    {"lower hemisphere", kFov90, inf, pi, 0.0f, -pi / 2, {{32, 24, false}, {32, 40, true}, {5, 60, true}}},
	    // A view reaching further down than up: the horizon lies a quarter
	    // from the top of the tile.
	    {"upper hemisphere through an asymmetric view",
	     {-0.785398f, 0.785398f, std::atan(0.25f), -std::atan(0.75f)},
	     inf,
	     pi,
	     pi / 2,
	     0.0f,
	     {{32, 8, true}, {32, 24, false}, {32, 48, false}}},
	};
	create_stereo();
	for (const equirect_case &c : cases) {
		SCOPED_TRACE(c.label);
		*layers = {};
		set_frame_views(2, c.fov);
		kvb_layer_data &eq = add_layer(KVB_LAYER_EQUIRECT2, {make_swapchain({kBlue}, true)});
		eq.equirect2.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
		eq.equirect2.pose.orientation.w = 1.0f;
		eq.equirect2.radius = c.radius;
		eq.equirect2.central_horizontal_angle = c.central;
		eq.equirect2.upper_vertical_angle = c.upper;
		eq.equirect2.lower_vertical_angle = c.lower;
		draw_frame(2 * kView, kView);
		auto px = read_atlas();
		for (const equirect_probe &p : c.probes) {
			SCOPED_TRACE(testing::Message() << "pixel " << p.x << ", " << p.y);
			EXPECT_TRUE(near_rgba(px.at(p.x, p.y), p.drawn ? kBlue : kBlack));
			EXPECT_TRUE(near_rgba(px.at(kView + p.x, p.y), p.drawn ? kBlue : kBlack));
		}
	}
}

/*
 *
 * Window-space layers.
 *
 */

struct disparity_probe
{
	uint32_t x; // column in the tile
	bool in_view0, in_view1;
};

// A layer over x 0.4 .. 0.6 of the view with disparity 0.1 moves by -0.05
// of the view width in view 0 and +0.05 in view 1: 0.35 .. 0.55 and
// 0.45 .. 0.65 (columns 22.4 .. 35.2 and 28.8 .. 41.6 of 64).
TEST_F(RendererLayers, WindowSpaceDisparityShiftsTheLayerApartPerView)
{
	create_stereo();
	add_layer(KVB_LAYER_PROJECTION, {make_swapchain({kRed}, true), make_swapchain({kRed}, true)});
	kvb_layer_data &ws = add_layer(KVB_LAYER_WINDOW_SPACE, {make_swapchain({kGreen}, true)});
	ws.window_space.x = 0.4f;
	ws.window_space.y = 0.25f;
	ws.window_space.width = 0.2f;
	ws.window_space.height = 0.5f;
	ws.window_space.disparity = 0.1f;
	draw_frame(2 * kView, kView);
	auto px = read_atlas();
	const disparity_probe probes[] = {
	    {20, false, false}, {24, true, false}, {32, true, true}, {38, false, true}, {44, false, false},
	};
	for (const disparity_probe &p : probes) {
		SCOPED_TRACE(p.x);
		EXPECT_TRUE(near_rgba(px.at(p.x, 32), p.in_view0 ? kGreen : kRed));
		EXPECT_TRUE(near_rgba(px.at(kView + p.x, 32), p.in_view1 ? kGreen : kRed));
	}
	// Rows outside y 0.25 .. 0.75 keep the projection.
	EXPECT_TRUE(near_rgba(px.at(32, 8), kRed));
	EXPECT_TRUE(near_rgba(px.at(32, 56), kRed));
}

TEST_F(RendererLayers, WindowSpaceLayersBlendBySourceAlpha)
{
	const rgba8 half_green = {40, 210, 70, 128};
	const struct
	{
		const char *label;
		uint32_t flags;
		rgba8 want;
	} cases[] = {
	    {"source alpha: straight", KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT,
	     blend_straight(half_green, kRed)},
	    {"no source alpha: premultiplied", 0, blend_premultiplied(half_green, kRed)},
	};
	create_stereo();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		*layers = {};
		add_layer(KVB_LAYER_PROJECTION, {make_swapchain({kRed}, true), make_swapchain({kRed}, true)});
		kvb_layer_data &ws = add_layer(KVB_LAYER_WINDOW_SPACE, {make_swapchain({half_green}, true)}, c.flags);
		ws.window_space.width = 1.0f;
		ws.window_space.height = 1.0f;
		draw_frame(2 * kView, kView);
		auto px = read_atlas();
		EXPECT_TRUE(near_rgba(px.at(32, 32), c.want, 3));
		EXPECT_TRUE(near_rgba(px.at(kView + 32, 32), c.want, 3));
	}
}

/*
 *
 * Array swapchains.
 *
 */

// Every layer kind samples the slice its sub-image names.
TEST_F(RendererLayers, LayersOfArraySwapchainsSampleTheirSlice)
{
	const uint32_t kinds[] = {KVB_LAYER_PROJECTION, KVB_LAYER_QUAD, KVB_LAYER_EQUIRECT2, KVB_LAYER_WINDOW_SPACE};
	create_stereo();
	for (uint32_t kind : kinds) {
		SCOPED_TRACE(testing::Message() << "layer type " << kind);
		*layers = {};
		set_frame_views(2, kFov90);
		kvb_swapchain *sc = make_swapchain({kRed, kBlue}, true);
		if (kind == KVB_LAYER_PROJECTION) {
			kvb_layer_data &d = add_layer(kind, {sc, sc});
			d.proj.v[0].sub.array_index = 1;
			d.proj.v[1].sub.array_index = 1;
		} else {
			kvb_layer_data &d = add_layer(kind, {sc});
			switch (kind) {
			case KVB_LAYER_QUAD:
				d.quad.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
				d.quad.sub.array_index = 1;
				d.quad.pose.orientation.w = 1.0f;
				d.quad.pose.position = {0.0f, 0.0f, -1.0f};
				d.quad.size.x = 1.0f;
				d.quad.size.y = 1.0f;
				break;
			case KVB_LAYER_EQUIRECT2:
				d.equirect2.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
				d.equirect2.sub.array_index = 1;
				d.equirect2.pose.orientation.w = 1.0f;
				d.equirect2.radius = INFINITY;
				d.equirect2.central_horizontal_angle = 6.2831853f;
				d.equirect2.upper_vertical_angle = 1.5707963f;
				d.equirect2.lower_vertical_angle = -1.5707963f;
				break;
			default:
				d.window_space.sub.array_index = 1;
				d.window_space.width = 1.0f;
				d.window_space.height = 1.0f;
				break;
			}
		}
		draw_frame(2 * kView, kView);
		auto px = read_atlas();
		EXPECT_TRUE(near_rgba(px.at(kView / 2, kView / 2), kBlue));
		EXPECT_TRUE(near_rgba(px.at(kView + kView / 2, kView / 2), kBlue));
	}
}

/*
 *
 * Local2D flatten.
 *
 */

TEST_F(RendererLayers, FlattenDrawsTheSourceRectangleIntoTheDestination)
{
	create_stereo();
	D3D11_TEXTURE2D_DESC td = {};
	td.Width = 32;
	td.Height = 32;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	td.SampleDesc.Count = 1;
	td.Usage = D3D11_USAGE_DEFAULT;
	td.BindFlags = D3D11_BIND_RENDER_TARGET;
	com_ref<ID3D11Texture2D> dest;
	ASSERT_TRUE(SUCCEEDED(device->CreateTexture2D(&td, nullptr, dest.put())));
	com_ref<ID3D11RenderTargetView> rtv;
	ASSERT_TRUE(SUCCEEDED(device->CreateRenderTargetView(dest.get(), nullptr, rtv.put())));
	const float clear[4] = {0, 0, 0, 1};
	context->ClearRenderTargetView(rtv.get(), clear);
	kvb_swapchain *src = make_swapchain({kRed}, false);
	ID3D11ShaderResourceView *srv = fake_get_srv(src, 0);

	// Nothing drawn for an empty size or a missing view.
	EXPECT_EQ(comp_d3d11_renderer_flatten_local_2d(renderer, rtv.get(), srv, 0, 0, 0, 8, 0, 0, 1, 1, true),
	          KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(comp_d3d11_renderer_flatten_local_2d(renderer, rtv.get(), nullptr, 0, 0, 8, 8, 0, 0, 1, 1, true),
	          KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(comp_d3d11_renderer_flatten_local_2d(nullptr, rtv.get(), srv, 0, 0, 8, 8, 0, 0, 1, 1, true),
	          KVB_ERROR_DEVICE_CREATION_FAILED);

	ASSERT_EQ(comp_d3d11_renderer_flatten_local_2d(renderer, rtv.get(), srv, 8, 4, 16, 12, 0, 0, 1, 1, true),
	          KVB_SUCCESS);
	const std::vector<rgba8> texels = d3d11_test::read_back(device.get(), context.get(), dest.get());
	auto at = [&](uint32_t x, uint32_t y) { return texels[y * 32 + x]; };
	EXPECT_TRUE(near_rgba(at(10, 6), kRed));
	EXPECT_TRUE(near_rgba(at(22, 14), kRed));
	EXPECT_TRUE(near_rgba(at(6, 6), kBlack, 0));
	EXPECT_TRUE(near_rgba(at(10, 18), kBlack, 0));
}

/*
 *
 * Colour legacy mode (a process of its own: the option is read once).
 *
 */

TEST_F(RendererLayers, ColorLegacyNeverComposesInTheSrgbTarget)
{
	if (!debug_get_bool_option("HVN_COLOR_LEGACY_UNORM_ENCODED", false)) {
		GTEST_SKIP() << "runs in the process with HVN_COLOR_LEGACY_UNORM_ENCODED=1";
	}
	create_stereo();
	const rgba8 encoded = {128, 64, 32, 255};
	add_layer(KVB_LAYER_PROJECTION, {make_swapchain({encoded}, false), make_swapchain({encoded}, false)});
	set_frame_views(2, kFov90);
	kvb_layer_data &quad = add_layer(KVB_LAYER_QUAD, {make_swapchain({kGreen}, false)});
	quad.quad.visibility = KVB_LAYER_EYE_VISIBILITY_BOTH;
	quad.quad.pose.orientation.w = 1.0f;
	quad.quad.pose.position = {0.0f, 0.0f, -1.0f};
	quad.quad.size.x = 0.5f;
	quad.quad.size.y = 0.5f;
	draw_frame(2 * kView, kView);
	auto px = read_atlas();
	// The UNORM bytes stay as they are, quad or not.
	EXPECT_TRUE(near_rgba(px.at(4, 4), encoded, 1));
	EXPECT_TRUE(near_rgba(px.at(32, 32), kGreen, 1));
}

} // namespace
