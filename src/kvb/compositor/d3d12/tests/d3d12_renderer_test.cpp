// The D3D12 renderer on vkd3d: the grid and atlas from the head, the
// grow-only resize with its reallocation line, tile-grid changes, the frame
// layout, a borrowed atlas, and small frames read back by pixel (clear
// alpha, tiles, zone viewports, blending, the mono clamp, descriptor
// overflow, the sRGB copy without decoding, what a release delivered).
#include "d3d12_render_fixture.h"
#include "log_capture.h"

#include <cstring>
#include <string>

comp_d3d12_compositor *
comp_d3d12_compositor_from_xc(kvb_compositor *xc)
{
	return reinterpret_cast<comp_d3d12_compositor *>(xc);
}

ID3D12Device *
comp_d3d12_compositor_get_device(comp_d3d12_compositor *c)
{
	return c->device;
}

// No queue unless the test gives one.
ID3D12CommandQueue *
comp_d3d12_compositor_get_queue(comp_d3d12_compositor *c)
{
	return c->queue;
}

namespace {

using namespace d3d12_render_test;

class RendererAtlas : public RendererFixture
{};

struct create_case
{
	const char *label;
	int head_columns; // -1: no head
	uint32_t head_rows;
	uint32_t view_w, view_h;
	uint32_t want_columns, want_rows, want_atlas_w, want_atlas_h;
};

TEST_F(RendererAtlas, GridFromTheActiveModeSizesTheAtlas)
{
	const create_case cases[] = {
	    {"no head: 2 x 1", -1, 0, 640, 360, 2, 1, 1280, 360},
	    {"0 columns: 2 x 1", 0, 0, 640, 360, 2, 1, 1280, 360},
	    {"2 x 2 grid", 2, 2, 320, 180, 2, 2, 640, 360},
	    {"1 x 1 grid", 1, 1, 500, 400, 1, 1, 500, 400},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		std::unique_ptr<test_head> head;
		if (c.head_columns >= 0) {
			head = std::make_unique<test_head>((uint32_t)c.head_columns, c.head_rows);
		}
		create(c.view_w, c.view_h, head ? head->device.get() : nullptr);
		uint32_t cols = 0, rows = 0, w = 0, h = 0;
		comp_d3d12_renderer_get_tile_layout(renderer, &cols, &rows);
		comp_d3d12_renderer_get_atlas_size(renderer, &w, &h);
		EXPECT_EQ(cols, c.want_columns);
		EXPECT_EQ(rows, c.want_rows);
		EXPECT_EQ(w, c.want_atlas_w);
		EXPECT_EQ(h, c.want_atlas_h);
		D3D12_RESOURCE_DESC d = comp_d3d12_renderer_atlas(renderer)->GetDesc();
		EXPECT_EQ(d.Width, c.want_atlas_w);
		EXPECT_EQ(d.Height, c.want_atlas_h);
		EXPECT_EQ(d.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
		comp_d3d12_renderer_destroy(&renderer);
	}
}

TEST_F(RendererAtlas, NullArguments)
{
	EXPECT_EQ(comp_d3d12_renderer_resize(nullptr, 64, 64), KVB_ERROR_DEVICE_CREATION_FAILED);
	comp_d3d12_renderer_owner none = {nullptr, nullptr};
	comp_d3d12_renderer *r = nullptr;
	EXPECT_EQ(comp_d3d12_renderer_create(&none, 64, 64, &r), KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(r, nullptr);
	comp_d3d12_renderer_destroy(nullptr);
	comp_d3d12_renderer_destroy(&r);
	comp_d3d12_renderer_set_legacy(nullptr, true);
	create(64, 64);
	EXPECT_EQ(comp_d3d12_renderer_set_external_atlas(renderer, nullptr, 64, 64), KVB_ERROR_D3D12);
	EXPECT_EQ(comp_d3d12_renderer_set_external_atlas(nullptr, comp_d3d12_renderer_atlas(renderer), 64, 64),
	          KVB_ERROR_D3D12);
	EXPECT_EQ(comp_d3d12_renderer_set_external_atlas(renderer, comp_d3d12_renderer_atlas(renderer), 0, 64),
	          KVB_ERROR_D3D12);
	comp_native_layout layout = {1, 1, 1, 64, 64};
	EXPECT_EQ(comp_d3d12_renderer_draw_projection_pass(renderer, nullptr, layers.get(), nullptr, 64, 64, nullptr,
	                                                   &layout),
	          KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(comp_d3d12_renderer_draw_window_space_pass(renderer, dev.list.get(), nullptr, 64, 64, &layout),
	          KVB_ERROR_IPC_FAILURE);
}

struct resize_step
{
	uint32_t view_w, view_h;
	uint32_t want_view_w, want_view_h;
	uint32_t want_alloc_w, want_alloc_h;
	bool realloc_line;
};

// On a 2 x 1 grid that starts at 100 x 100 per view.
TEST_F(RendererAtlas, ResizeRaisesTo64AndOnlyGrows)
{
	create(100, 100);
	const resize_step steps[] = {
	    {32, 32, 64, 64, 200, 100, false},     // raised to 64; the atlas still covers it
	    {100, 100, 100, 100, 200, 100, false}, // fits exactly
	    {150, 80, 150, 80, 300, 100, true},    // wider: grows, keeps the height
	    {64, 64, 64, 64, 300, 100, false},     // smaller: never shrinks
	    {100, 200, 100, 200, 300, 200, true},  // taller: grows, keeps the width
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		const resize_step &s = steps[i];
		SCOPED_TRACE(i);
		log_capture logs;
		ASSERT_EQ(comp_d3d12_renderer_resize(renderer, s.view_w, s.view_h), KVB_SUCCESS);
		uint32_t vw = 0, vh = 0, aw = 0, ah = 0;
		comp_d3d12_renderer_get_view_size(renderer, &vw, &vh);
		comp_d3d12_renderer_get_atlas_size(renderer, &aw, &ah);
		EXPECT_EQ(vw, s.want_view_w);
		EXPECT_EQ(vh, s.want_view_h);
		EXPECT_EQ(aw, s.want_alloc_w);
		EXPECT_EQ(ah, s.want_alloc_h);
		EXPECT_EQ(logs.count_containing("#602 D3D12 atlas (re)alloc #"), s.realloc_line ? 1u : 0u);
		D3D12_RESOURCE_DESC d = comp_d3d12_renderer_atlas(renderer)->GetDesc();
		EXPECT_EQ(d.Width, aw);
		EXPECT_EQ(d.Height, ah);
	}
}

TEST_F(RendererAtlas, ReallocLineNamesOldAndNewSizes)
{
	create(100, 100);
	log_capture logs;
	ASSERT_EQ(comp_d3d12_renderer_resize(renderer, 200, 150), KVB_SUCCESS);
	bool found = false;
	for (const std::string &l : logs.lines()) {
		found = found || l.find("view 100x100 -> 200x150, tex_h 100 -> 150") != std::string::npos;
	}
	EXPECT_TRUE(found);
}

TEST_F(RendererAtlas, TileGridChangeKeepsTheAtlasAreaUnlessLocked)
{
	struct
	{
		const char *label;
		bool locked;
		uint32_t columns, rows;
		uint32_t want_w, want_h;
	} const cases[] = {
	    {"2 x 1 to 1 x 1 doubles the width", false, 1, 1, 200, 100},
	    {"2 x 1 to 2 x 2 halves the height", false, 2, 2, 100, 50},
	    {"locked: the view size stays", true, 1, 1, 100, 100},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		create(100, 100);
		comp_d3d12_renderer_set_legacy(renderer, c.locked);
		comp_d3d12_renderer_set_tile_layout(renderer, c.columns, c.rows);
		uint32_t w = 0, h = 0, cols = 0, rows = 0;
		comp_d3d12_renderer_get_view_size(renderer, &w, &h);
		comp_d3d12_renderer_get_tile_layout(renderer, &cols, &rows);
		EXPECT_EQ(w, c.want_w);
		EXPECT_EQ(h, c.want_h);
		EXPECT_EQ(cols, c.columns);
		EXPECT_EQ(rows, c.rows);
		comp_d3d12_renderer_destroy(&renderer);
	}
}

TEST_F(RendererAtlas, FrameLayoutFromTheFirstProjectionLayer)
{
	create(100, 80);
	kvb_swapchain *sc = make_swapchain({255, 0, 0, 255});
	comp_native_layout layout = {};

	comp_d3d12_renderer_get_layout(renderer, layers.get(), &layout);
	EXPECT_EQ(layout.view_count, 2u) << "no projection layer: every tile";
	EXPECT_EQ(layout.tile_columns, 2u);
	EXPECT_EQ(layout.view_width, 100u);

	add_layer(KVB_LAYER_PROJECTION, {sc});
	comp_d3d12_renderer_get_layout(renderer, layers.get(), &layout);
	EXPECT_EQ(layout.view_count, 1u);
	EXPECT_EQ(layout.tile_columns, 1u);
	EXPECT_EQ(layout.tile_rows, 1u);
	EXPECT_EQ(layout.view_width, 200u) << "one view fills the grid";
	EXPECT_EQ(layout.view_height, 80u);
}

TEST_F(RendererAtlas, BorrowedAtlasIsNeverReallocatedNorReleased)
{
	create(64, 64);
	com_ref<ID3D12Resource> borrowed;
	{
		D3D12_HEAP_PROPERTIES hp = {};
		hp.Type = D3D12_HEAP_TYPE_DEFAULT;
		D3D12_RESOURCE_DESC rd = {};
		rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
		rd.Width = 128;
		rd.Height = 64;
		rd.DepthOrArraySize = 1;
		rd.MipLevels = 1;
		rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		rd.SampleDesc.Count = 1;
		rd.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
		ASSERT_TRUE(SUCCEEDED(dev.device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
		                                                         D3D12_RESOURCE_STATE_COMMON, nullptr,
		                                                         __uuidof(ID3D12Resource),
		                                                         reinterpret_cast<void **>(borrowed.put()))));
	}
	ASSERT_EQ(comp_d3d12_renderer_set_external_atlas(renderer, borrowed.get(), 128, 64), KVB_SUCCESS);
	EXPECT_EQ(comp_d3d12_renderer_atlas(renderer), borrowed.get());
	log_capture logs;
	ASSERT_EQ(comp_d3d12_renderer_resize(renderer, 400, 400), KVB_SUCCESS);
	EXPECT_EQ(comp_d3d12_renderer_atlas(renderer), borrowed.get());
	EXPECT_EQ(logs.count_containing("#602"), 0u);
	uint32_t vw = 0, vh = 0;
	comp_d3d12_renderer_get_view_size(renderer, &vw, &vh);
	EXPECT_EQ(vw, 400u);
	comp_d3d12_renderer_destroy(&renderer);
	borrowed.get()->AddRef();
	EXPECT_EQ(borrowed.get()->Release(), 1u) << "the renderer released a reference it never took";
}

/*
 *
 * Frames read back.
 *
 */

class RendererFrames : public RendererFixture
{};

TEST_F(RendererFrames, TwoViewsFillTheirTilesOpaque)
{
	create(16, 16);
	kvb_swapchain *left = make_swapchain({255, 0, 0, 255});
	kvb_swapchain *right = make_swapchain({0, 0, 255, 128});
	add_layer(KVB_LAYER_PROJECTION, {left, right}, KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT);
	draw_frame(32, 16);
	auto px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(4, 8), {255, 0, 0, 255}));
	// The first layer of a tile is drawn without blending even with the
	// source-alpha bit: nothing of the clear colour shows through.
	EXPECT_TRUE(near_rgba(px.at(20, 8), {0, 0, 255, 128}));
}

TEST_F(RendererFrames, ZoneFrameClearsTransparentAndScalesTheZoneIntoTheTile)
{
	create(16, 16);
	kvb_swapchain *sc = make_swapchain({0, 255, 0, 255});
	kvb_layer_data &d = add_layer(KVB_LAYER_ZONE_3D, {sc, sc});
	// A 16 x 16 zone at (0, 0) of a 64 x 32 window: a 4 x 8 rectangle at the
	// top left of each 16 x 16 tile.
	d.zone_3d.zone_rect = {0, 0, 16, 16};
	draw_frame(64, 32);
	auto px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(1, 1), {0, 255, 0, 255}));
	EXPECT_TRUE(near_rgba(px.at(17, 6), {0, 255, 0, 255}));
	EXPECT_TRUE(near_rgba(px.at(6, 1), {0, 0, 0, 0})) << "right of the zone";
	EXPECT_TRUE(near_rgba(px.at(1, 10), {0, 0, 0, 0})) << "below the zone";
	EXPECT_TRUE(near_rgba(px.at(24, 12), {0, 0, 0, 0}));
}

TEST_F(RendererFrames, EmptyZoneDrawsNothingAndLeavesTheImageUsable)
{
	create(16, 16);
	kvb_swapchain *sc = make_swapchain({0, 255, 0, 255});
	kvb_layer_data &d = add_layer(KVB_LAYER_ZONE_3D, {sc, sc});
	d.zone_3d.zone_rect = {0, 0, 0, 16};
	draw_frame(64, 32);
	auto px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(1, 1), {0, 0, 0, 0}));
	// The image went back to RENDER_TARGET: reading it from that state works.
	auto image = d3d12_test::read_back(dev, comp_d3d12_swapchain_get_image(sc, 0), D3D12_RESOURCE_STATE_RENDER_TARGET);
	ASSERT_FALSE(image.empty());
	EXPECT_TRUE(near_rgba(d3d12_test::pixel(image, 8, 0, 0), {0, 255, 0, 255}));
}

TEST_F(RendererFrames, QuadBlendsOverTheProjection)
{
	create(16, 16);
	kvb_swapchain *red = make_swapchain({255, 0, 0, 255});
	kvb_swapchain *green = make_swapchain({0, 128, 0, 128});
	set_frame_views(2, {-0.785f, 0.785f, 0.785f, -0.785f});
	add_layer(KVB_LAYER_PROJECTION, {red, red});
	kvb_layer_data &q = add_layer(KVB_LAYER_QUAD, {green}, KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT);
	q.quad.visibility = 1; // left view only
	q.quad.pose.orientation.w = 1.0f;
	q.quad.pose.position = {0.0f, 0.0f, -1.0f};
	q.quad.size.x = 4.0f;
	q.quad.size.y = 4.0f;
	draw_frame(32, 16);
	auto px = read_atlas();
	// Format-honest: UNORM sources are linear, blending happens in linear
	// light and the atlas holds encoded values.
	const double a = 128 / 255.0;
	const int r = linear_to_srgb(1.0 * (1.0 - a));
	const int g = linear_to_srgb(a);
	EXPECT_TRUE(near_rgba(px.at(8, 8), {r, g, 0, 255}));
	EXPECT_TRUE(near_rgba(px.at(24, 8), {255, 0, 0, 255})) << "the right view does not see the quad";
}

// The layers that sample an image honour its vertical flip and the layer's
// own colour scale and bias (pixel = sample x scale + bias): a two-tone image
// (red rows over blue rows) is checked at the top and the bottom of the left
// tile. UNORM sources are linear; the atlas holds encoded values.
TEST_F(RendererFrames, FlipAndColourScaleBiasPerLayerKind)
{
	struct colour_case
	{
		const char *label;
		uint32_t type;
		bool flip;
		bool own_colour;
		rgba8 top;
		rgba8 bottom;
	};
	const rgba8 red = {255, 0, 0, 255};
	const rgba8 blue = {0, 0, 255, 255};
	// Scale (0.5, 1, 0, 1) and bias (0, 0, 0.25, 0): red becomes (0.5, 0,
	// 0.25), blue (0, 0, 0.25).
	const rgba8 tinted_red = {linear_to_srgb(0.5), 0, linear_to_srgb(0.25), 255};
	const rgba8 tinted_blue = {0, 0, linear_to_srgb(0.25), 255};
	const colour_case cases[] = {
	    {"projection as it is", KVB_LAYER_PROJECTION, false, false, red, blue},
	    {"projection upside down", KVB_LAYER_PROJECTION, true, false, blue, red},
	    {"projection tinted", KVB_LAYER_PROJECTION, false, true, tinted_red, tinted_blue},
	    {"projection upside down and tinted", KVB_LAYER_PROJECTION, true, true, tinted_blue, tinted_red},
	    {"quad as it is", KVB_LAYER_QUAD, false, false, red, blue},
	    {"quad upside down", KVB_LAYER_QUAD, true, false, blue, red},
	    {"quad tinted", KVB_LAYER_QUAD, false, true, tinted_red, tinted_blue},
	};
	create(16, 16);
	kvb_swapchain *sc = make_swapchain({0, 0, 0, 255});
	ASSERT_NE(sc, nullptr);
	d3d12_test::fill(dev, comp_d3d12_swapchain_get_image(sc, 0), D3D12_RESOURCE_STATE_RENDER_TARGET,
	                 [&](uint32_t, uint32_t y) { return y < 4 ? red : blue; });
	set_frame_views(2, {-0.785f, 0.785f, 0.785f, -0.785f});
	for (const colour_case &tc : cases) {
		layers->layer_count = 0;
		kvb_layer_data &d = tc.type == KVB_LAYER_QUAD ? add_layer(KVB_LAYER_QUAD, {sc}) : add_layer(tc.type, {sc, sc});
		if (tc.type == KVB_LAYER_QUAD) {
			d.quad.visibility = 3;
			d.quad.pose.orientation.w = 1.0f;
			d.quad.pose.position = {0.0f, 0.0f, -1.0f};
			d.quad.size.x = 2.0f;
			d.quad.size.y = 2.0f;
		}
		d.flip_y = tc.flip;
		if (tc.own_colour) {
			d.flags |= KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT;
			const float scale[4] = {0.5f, 1.0f, 0.0f, 1.0f};
			const float bias[4] = {0.0f, 0.0f, 0.25f, 0.0f};
			std::memcpy(d.color_scale, scale, sizeof(scale));
			std::memcpy(d.color_bias, bias, sizeof(bias));
		}
		draw_frame(32, 16);
		auto px = read_atlas();
		EXPECT_TRUE(near_rgba(px.at(8, 2), tc.top)) << tc.label << ": top";
		EXPECT_TRUE(near_rgba(px.at(8, 13), tc.bottom)) << tc.label << ": bottom";
	}
}

TEST_F(RendererFrames, MonoLayoutClampsTheViewportToTheTarget)
{
	create(16, 16);
	kvb_swapchain *sc = make_swapchain({255, 255, 0, 255});
	add_layer(KVB_LAYER_PROJECTION, {sc});
	draw_frame(20, 10);
	auto px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(19, 9), {255, 255, 0, 255}));
	EXPECT_TRUE(near_rgba(px.at(24, 4), {0, 0, 0, 255})) << "right of the 20-pixel target";
	EXPECT_TRUE(near_rgba(px.at(4, 12), {0, 0, 0, 255})) << "below the 10-pixel target";
}

// A heap with room for one source: the second view is skipped with the
// overflow line and the frame is still produced.
TEST_F(RendererFrames, SourceViewOverflowSkipsTheView)
{
	create(16, 16);
	renderer->srv_capacity = 2;
	kvb_swapchain *left = make_swapchain({255, 0, 0, 255});
	kvb_swapchain *right = make_swapchain({0, 0, 255, 255});
	add_layer(KVB_LAYER_PROJECTION, {left, right});
	log_capture logs;
	draw_frame(32, 16);
	EXPECT_EQ(logs.count("D3D12 renderer: SRV heap overflow (slot 2 >= 2)"), 1u);
	auto px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(4, 8), {255, 0, 0, 255}));
	EXPECT_TRUE(near_rgba(px.at(20, 8), {0, 0, 0, 255}));
	auto image =
	    d3d12_test::read_back(dev, comp_d3d12_swapchain_get_image(right, 0), D3D12_RESOURCE_STATE_RENDER_TARGET);
	ASSERT_FALSE(image.empty());
	EXPECT_TRUE(near_rgba(d3d12_test::pixel(image, 8, 0, 0), {0, 0, 255, 255}));
}

// A lone projection layer of sRGB images is copied as it is (no decode, no
// compose target); with a second layer the frame composes and the same
// bytes come out encoded again.
TEST_F(RendererFrames, SrgbProjectionAloneIsCopiedWithoutDecoding)
{
	create(16, 16);
	kvb_swapchain *srgb = make_swapchain({100, 50, 200, 255}, 43);
	add_layer(KVB_LAYER_PROJECTION, {srgb, srgb});
	draw_frame(32, 16);
	EXPECT_FALSE(renderer->compose_active);
	auto px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(4, 4), {100, 50, 200, 255}, 1));

	kvb_swapchain *ws = make_swapchain({0, 0, 0, 0});
	kvb_layer_data &w = add_layer(KVB_LAYER_WINDOW_SPACE, {ws});
	w.window_space = {w.window_space.sub, 0.0f, 0.0f, 0.1f, 0.1f, 0.0f};
	draw_frame(32, 16);
	EXPECT_TRUE(renderer->compose_active);
	px = read_atlas();
	EXPECT_TRUE(near_rgba(px.at(8, 12), {100, 50, 200, 255}, 2));
}

// With the application's queue, as in a session, the application draws into
// the very images the projection samples (typeless storage it views in the
// format it asked for). A UNORM image always composes (its values are linear
// and come out encoded); an sRGB one alone is copied as it is, and under a
// window-space layer is decoded and encoded again.
struct drawn_case
{
	const char *label;
	uint32_t format;
	bool window_space; // a window-space layer over a corner of each view
	bool want_composed;
	bool want_encoded; // the atlas holds the sRGB encoding of the values
};

TEST_F(RendererFrames, ProjectionShowsWhatTheApplicationDrew)
{
	const drawn_case cases[] = {
	    {"R8G8B8A8 UNORM", 28, false, true, true},
	    {"R8G8B8A8 sRGB alone", 29, false, false, false},
	    {"R8G8B8A8 sRGB under a window-space layer", 29, true, true, false},
	};
	const rgba8 drawn = {100, 50, 200, 255};
	comp.queue = dev.queue.get();
	create(16, 16);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		*layers = {};
		kvb_swapchain *sc = make_swapchain({0, 0, 0, 0}, c.format);
		ASSERT_NE(sc, nullptr);
		app_draw(sc, {0, 0, 0, 255}, true);
		const uint32_t shown = app_draw(sc, drawn, true);
		kvb_layer_data &proj = add_layer(KVB_LAYER_PROJECTION, {sc, sc});
		proj.proj.v[0].sub.image_index = shown;
		proj.proj.v[1].sub.image_index = shown;
		if (c.window_space) {
			kvb_swapchain *ws = make_swapchain({0, 0, 0, 0});
			kvb_layer_data &w = add_layer(KVB_LAYER_WINDOW_SPACE, {ws});
			w.window_space = {w.window_space.sub, 0.0f, 0.0f, 0.1f, 0.1f, 0.0f};
		}
		draw_frame(32, 16);
		EXPECT_EQ(renderer->compose_active, c.want_composed);
		rgba8 want = drawn;
		if (c.want_encoded) {
			for (int k = 0; k < 3; k++) {
				want[k] = linear_to_srgb(drawn[k] / 255.0);
			}
		}
		auto px = read_atlas();
		EXPECT_TRUE(near_rgba(px.at(8, 12), want, 2));
		EXPECT_TRUE(near_rgba(px.at(24, 12), want, 2));
	}
}

TEST_F(RendererFrames, WindowSpaceLayerShiftsByHalfTheDisparityPerView)
{
	create(20, 20);
	kvb_swapchain *bg = make_swapchain({0, 0, 0, 255});
	kvb_swapchain *white = make_swapchain({255, 255, 255, 255});
	add_layer(KVB_LAYER_PROJECTION, {bg, bg});
	kvb_layer_data &w = add_layer(KVB_LAYER_WINDOW_SPACE, {white});
	// A quarter of the window wide, centred, disparity 0.1 of the window.
	w.window_space = {w.window_space.sub, 0.375f, 0.375f, 0.25f, 0.25f, 0.1f};
	draw_frame(40, 20);
	auto px = read_atlas();
	// View 0: x from (0.375 - 0.05) x 20 = 6.5 to 11.5; view 1: 8.5 to 13.5.
	EXPECT_TRUE(near_rgba(px.at(7, 10), {255, 255, 255, 255}));
	EXPECT_TRUE(near_rgba(px.at(12, 10), {0, 0, 0, 255}));
	EXPECT_TRUE(near_rgba(px.at(20 + 7, 10), {0, 0, 0, 255}));
	EXPECT_TRUE(near_rgba(px.at(20 + 12, 10), {255, 255, 255, 255}));
}

} // namespace
