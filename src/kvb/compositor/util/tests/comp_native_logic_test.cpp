// The rules the D3D11, D3D12 and OpenGL compositors share, by behaviour:
// formats, layout and view sizes, eyes, zero copy, masks, content keys,
// timing, panel metrics and captures. No GPU.
#include "comp_layer_accum.h"
#include "comp_native_logic.h"
#include "comp_rear_budget.h"
#include "u_atlas_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/*
 * Fixtures.
 */

std::unique_ptr<comp_layer_accum>
make_layers()
{
	// Builds an empty store for the tests that place layers by hand with add_layer instead of
	// going through the accumulator calls.
	auto la = std::make_unique<comp_layer_accum>();
	// Zeroing every byte leaves layer_count at 0 and every slot's swapchain pointers null, so each
	// test sees only the layers it adds.
	std::memset(la.get(), 0, sizeof(*la));
	return la;
}

// Appends one zeroed slot at index layer_count and returns its data, so the caller can fill
// kind-specific fields. On an empty store the first call fills layers[0] and leaves layer_count at
// 1.
kvb_layer_data &
add_layer(comp_layer_accum &la, uint32_t type, uint32_t view_count = 0)
{
	// The post-increment hands out the old count as the slot index, so slots fill in call order.
	comp_layer &slot = la.layers[la.layer_count++];
	// Clearing the slot drops pointers and data left by an earlier build, which matters where a
	// test rebuilds a store by resetting layer_count.
	std::memset(&slot, 0, sizeof(slot));
	slot.data.type = type;
	slot.data.view_count = view_count;
	return slot.data;
}

// A stereo projection layer rendered on the tile grid of a mode into one
// swapchain image.
void
add_tiled_projection(comp_layer_accum &la, const kvb_rendering_mode &mode, kvb_swapchain *sc, bool bottom_up = false)
{
	// One projection layer with the mode's view count, appended after any layers already present.
	kvb_layer_data &d = add_layer(la, KVB_LAYER_PROJECTION, mode.view_count);
	for (uint32_t i = 0; i < mode.view_count; i++) {
		// add_layer has just cleared the slot, so the pointers are set afterwards, in the slot at
		// layer_count - 1.
		la.layers[la.layer_count - 1].sc_array[i] = sc;
		// Views fill the grid row by row: view i takes column i % tile_columns and row i /
		// tile_columns. In the 2x1 stereo mode view 1 gets rect {960, 0, 960, 1080}.
		uint32_t row = i / mode.tile_columns;
		// Bottom-up numbering mirrors the row. In a 2x2 grid view 0 moves to row 1 (y 1080) and
		// view 2 to row 0, the layout the bottom-up zero copy rows expect.
		if (bottom_up) {
			row = mode.tile_rows - 1 - row;
		}
		// All views share image 1, so they agree on image and array slice until a row edits one of
		// them.
		d.proj.v[i].sub.image_index = 1;
		// Each rectangle is exactly one tile: origin is tile position times view size, and size is
		// the view size. A row that moves x by one pixel or shrinks h is therefore off its tile.
		d.proj.v[i].sub.rect = {(int32_t)(mode.view_width_pixels * (i % mode.tile_columns)),
		                        (int32_t)(mode.view_height_pixels * row), (int32_t)mode.view_width_pixels,
		                        (int32_t)mode.view_height_pixels};
	}
}

// The defaults give a 2x1 grid of 960x1080 views in a 1920x1080 atlas. The atlas scales with the
// grid while the view size stays put, so stereo_mode(4, 2, 2) gives 1920x2160.
kvb_rendering_mode
stereo_mode(uint32_t views = 2, uint32_t cols = 2, uint32_t rows = 1)
{
	kvb_rendering_mode m{};
	m.view_count = views;
	m.tile_columns = cols;
	m.tile_rows = rows;
	// FromTheRenderingMode multiplies by this 0.5 by 1.0 scale, so an 800x600 canvas region
	// becomes 400x600.
	m.view_scale_x = 0.5f;
	m.view_scale_y = 1.0f;
	m.view_width_pixels = 960;
	m.view_height_pixels = 1080;
	m.atlas_width_pixels = 960 * cols;
	m.atlas_height_pixels = 1080 * rows;
	m.hardware_display_3d = true;
	return m;
}

/*
 * Formats.
 */

TEST(native_logic_formats, RequestedFormatToDxgi)
{
	// in is 64-bit so negative values and values above 32 bits can be passed. Known inputs come
	// back either unchanged or translated. Each unknown one, whether 0, -1, 2^40 or a value not in
	// the list, returns 28 with the flag false.
	struct
	{
		int64_t in;
		uint32_t out;
		bool known;
	} cases[] = {
	    // DXGI values kept.
	    {10, 10, true}, {11, 11, true}, {24, 24, true}, {28, 28, true}, {29, 29, true},
	    {40, 40, true}, {45, 45, true}, {55, 55, true}, {87, 87, true}, {91, 91, true},
	    // Vulkan values translated.
	    {37, 28, true}, {43, 29, true}, {44, 87, true}, {50, 91, true}, {64, 24, true},
	    {97, 10, true}, {100, 41, true}, {129, 45, true}, {130, 40, true},
	    // DXGI values outside the list are not taken as they are.
	    {20, 28, false}, {41, 28, false}, {0, 28, false}, {-1, 28, false}, {(int64_t)1 << 40, 28, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		// The flag starts at the opposite of the expected value, so the check proves the call
		// writes it.
		bool known = !c.known;
		EXPECT_EQ(kvb_format_to_dxgi(c.in, &known), c.out);
		EXPECT_EQ(known, c.known);
		// A null flag pointer is accepted and gives the same format.
		EXPECT_EQ(kvb_format_to_dxgi(c.in, nullptr), c.out);
	}
}

TEST(native_logic_formats, TypedViewSiblingsAndSizes)
{
	// Each row gives a format, its typed view format, its UNORM sibling, its bytes per pixel and
	// whether it is sRGB. The typed view can differ from the format, as 1 gives 2 and 19 gives 21.
	// The sibling keeps the format except for sRGB ones such as 29 (sibling 28) and 91 (sibling
	// 87). 93 is sRGB yet is its own sibling and typed view.
	struct
	{
		uint32_t format, typed, unorm, bpp;
		bool srgb;
	} cases[] = {
	    {1, 2, 1, 4, false},     {9, 10, 9, 4, false},    {10, 10, 10, 8, false}, {11, 11, 11, 8, false},
	    {13, 13, 13, 8, false},  {19, 21, 19, 4, false},  {20, 20, 20, 8, false}, {23, 24, 23, 4, false},
	    {27, 28, 27, 4, false},  {28, 28, 28, 4, false},  {29, 28, 28, 4, true},  {33, 34, 33, 4, false},
	    {39, 41, 39, 4, false},  {44, 46, 44, 4, false},  {48, 49, 48, 4, false}, {53, 56, 53, 4, false},
	    {55, 55, 55, 2, false},  {60, 61, 60, 4, false},  {61, 61, 61, 1, false}, {87, 87, 87, 4, false},
	    {90, 87, 90, 4, false},  {91, 87, 87, 4, true},   {92, 88, 92, 4, false}, {93, 93, 93, 4, true},
	    {24, 24, 24, 4, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format);
		EXPECT_EQ(dxgi_format_to_typed_view(c.format), c.typed);
		EXPECT_EQ(comp_native_dxgi_unorm_sibling(c.format), c.unorm);
		EXPECT_EQ(comp_native_dxgi_bytes_per_pixel(c.format), c.bpp);
		EXPECT_EQ(comp_native_dxgi_is_srgb(c.format), c.srgb);
	}
}

/*
 * Layout and view sizes.
 */

TEST(native_logic_layout, TileGridFromTheHeadsMode)
{
	// The grid comes from the head's current rendering mode. It falls back to 2x1 when there is no
	// device, when the index is past rendering_mode_count, or when the grid is 0x0. A zero row
	// count alone is raised to 1 while the mode's columns are kept.
	struct
	{
		const char *label;
		bool head;
		uint32_t current, cols, rows;
		uint32_t want_cols, want_rows;
	} cases[] = {
	    {"no head", false, 0, 4, 4, 2, 1},
	    {"mode 3x2", true, 0, 3, 2, 3, 2},
	    {"zero grid", true, 0, 0, 0, 2, 1},
	    {"zero rows only", true, 0, 4, 0, 4, 1},
	    {"index past the modes", true, 5, 3, 3, 2, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		kvb_device dev{};
		kvb_hmd_parts hmd{};
		dev.hmd = &hmd;
		hmd.current_rendering_mode = c.current;
		// Only mode 0 exists, so current index 5 falls outside the list.
		dev.rendering_mode_count = 1;
		dev.rendering_modes[0].tile_columns = c.cols;
		dev.rendering_modes[0].tile_rows = c.rows;
		uint32_t cols = 0, rows = 0;
		// A null device stands for the no-head row.
		comp_native_tile_grid(c.head ? &dev : nullptr, &cols, &rows);
		EXPECT_EQ(cols, c.want_cols);
		EXPECT_EQ(rows, c.want_rows);
	}
}

TEST(native_logic_layout, FrameLayoutFromGridAndFirstProjection)
{
	// view_count comes from the first projection, projection-with-depth or zone 3D layer. A count
	// of 0 is raised to 1, and anything above the tile count is lowered to it, so 4 views on 2x1
	// give 2. Quads before that layer are skipped and later projections are ignored. With no such
	// layer the tile count is used, capped at 8, so 3x3 gives 8. A zero grid counts as 1x1.
	struct
	{
		const char *label;
		uint32_t cols, rows;
		std::vector<std::pair<uint32_t, uint32_t>> layers; // type, view count
		comp_native_layout want;
	} cases[] = {
	    {"stereo on 2x1", 2, 1, {{KVB_LAYER_PROJECTION, 2}}, {2, 2, 1, 100, 50}},
	    {"2 views on 2x2", 2, 2, {{KVB_LAYER_PROJECTION, 2}}, {2, 2, 2, 100, 50}},
	    {"no projection on 3x3: capped at 8", 3, 3, {{KVB_LAYER_QUAD, 0}}, {8, 3, 3, 100, 50}},
	    {"no layers on 2x1", 2, 1, {}, {2, 2, 1, 100, 50}},
	    {"mono projection spans the grid", 2, 1, {{KVB_LAYER_PROJECTION, 1}}, {1, 1, 1, 200, 50}},
	    {"view count 0 counts as 1", 2, 2, {{KVB_LAYER_PROJECTION, 0}}, {1, 1, 1, 200, 100}},
	    {"more views than tiles", 2, 1, {{KVB_LAYER_PROJECTION, 4}}, {2, 2, 1, 100, 50}},
	    {"first of several decides", 4, 1, {{KVB_LAYER_QUAD, 0}, {KVB_LAYER_PROJECTION_DEPTH, 3},
	                                         {KVB_LAYER_PROJECTION, 4}}, {3, 4, 1, 100, 50}},
	    {"zone 3D counts", 4, 1, {{KVB_LAYER_ZONE_3D, 2}}, {2, 4, 1, 100, 50}},
	    {"zero grid counts as 1x1: mono", 0, 0, {}, {1, 1, 1, 100, 50}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		auto la = make_layers();
		for (auto [type, views] : c.layers) {
			add_layer(*la, type, views);
		}
		comp_native_layout got{};
		// The layout is built for 100x50 tiles on the given grid. A mono frame merges the grid
		// into one view: 2x1 of 100x50 becomes 1x1 of 200x50, and 2x2 becomes 200x100.
		comp_native_frame_layout(la.get(), c.cols, c.rows, 100, 50, &got);
		EXPECT_EQ(got.view_count, c.want.view_count);
		EXPECT_EQ(got.tile_columns, c.want.tile_columns);
		EXPECT_EQ(got.tile_rows, c.want.tile_rows);
		EXPECT_EQ(got.view_width, c.want.view_width);
		EXPECT_EQ(got.view_height, c.want.view_height);
	}
}

TEST(native_logic_layout, TileOriginsAndViewports)
{
	// Four 100x50 tiles in two columns and two rows.
	const comp_native_layout grid{4, 2, 2, 100, 50};
	// Tile i sits at column i % 2 and row i / 2. Top-down rows put it at y = row × 50. Bottom-up
	// rows use (rows - 1 - row) × 50, so tile 2 moves from y 50 to y 0. x is the same in both
	// orders.
	struct
	{
		uint32_t index;
		int32_t top_x, top_y, bottom_y;
	} tiles[] = {{0, 0, 0, 50}, {1, 100, 0, 50}, {2, 0, 50, 0}, {3, 100, 50, 0}};
	for (const auto &t : tiles) {
		SCOPED_TRACE(t.index);
		int32_t x = -1, y = -1;
		comp_native_tile_origin(&grid, t.index, COMP_NATIVE_ROWS_TOP_DOWN, &x, &y);
		EXPECT_EQ(x, t.top_x);
		EXPECT_EQ(y, t.top_y);
		comp_native_tile_origin(&grid, t.index, COMP_NATIVE_ROWS_BOTTOM_UP, &x, &y);
		EXPECT_EQ(x, t.top_x);
		EXPECT_EQ(y, t.bottom_y);
		// With a 1000x1000 target and a tex_h of 100 nothing limits the viewport. It is therefore
		// the top-down tile: origin as above, size 100x50.
		comp_native_frect vp = comp_native_view_viewport(&grid, t.index, 1000, 1000, 100);
		EXPECT_EQ(vp.x, (float)t.top_x);
		EXPECT_EQ(vp.y, (float)t.top_y);
		EXPECT_EQ(vp.w, 100.0f);
		EXPECT_EQ(vp.h, 50.0f);
	}

	// The mono viewport is limited by the target and by tex_h.
	const comp_native_layout mono{1, 1, 1, 200, 100};
	// The 200x100 mono view is cut to the 150-wide target and to tex_h 80. The 1000 target height
	// does not limit it.
	comp_native_frect vp = comp_native_view_viewport(&mono, 0, 150, 1000, 80);
	EXPECT_EQ(vp.x, 0.0f);
	EXPECT_EQ(vp.y, 0.0f);
	EXPECT_EQ(vp.w, 150.0f);
	EXPECT_EQ(vp.h, 80.0f);
}

TEST(native_logic_layout, ZoneRectanglePlacedInTile)
{
	const comp_native_frect tile{100.0f, 0.0f, 100.0f, 50.0f};
	// The zone is in window pixels and is scaled into the tile. A 100x50 tile for an 800x400
	// window is a factor of 1/8 on both axes, so {200, 100, 400, 200} becomes x 100 + 25 and y 0 +
	// 12.5, size 50 by 25. Bottom-up rows mirror y inside the tile. The centred zone keeps y 12.5,
	// while the top strip {0, 0, 800, 100}, 12.5 high, lands at 50 - 12.5 = 37.5. A zero-width
	// zone or an unknown window draws nothing.
	struct
	{
		const char *label;
		kvb_rect zone;
		uint32_t win_w, win_h;
		comp_native_row_order rows;
		bool drawn;
		comp_native_frect want;
	} cases[] = {
	    {"half window, rows down", {200, 100, 400, 200}, 800, 400, COMP_NATIVE_ROWS_TOP_DOWN, true,
	     {125.0f, 12.5f, 50.0f, 25.0f}},
	    {"same zone, rows up", {200, 100, 400, 200}, 800, 400, COMP_NATIVE_ROWS_BOTTOM_UP, true,
	     {125.0f, 12.5f, 50.0f, 25.0f}},
	    {"top strip, rows up lands at the tile's top", {0, 0, 800, 100}, 800, 400, COMP_NATIVE_ROWS_BOTTOM_UP,
	     true, {100.0f, 37.5f, 100.0f, 12.5f}},
	    {"top strip, rows down", {0, 0, 800, 100}, 800, 400, COMP_NATIVE_ROWS_TOP_DOWN, true,
	     {100.0f, 0.0f, 100.0f, 12.5f}},
	    {"zero width", {10, 10, 0, 100}, 800, 400, COMP_NATIVE_ROWS_TOP_DOWN, false, {}},
	    {"unknown window", {10, 10, 100, 100}, 0, 400, COMP_NATIVE_ROWS_TOP_DOWN, false, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// The -1 sentinels remain for rows that draw nothing. The output is compared only when the
		// call reports a drawn rectangle.
		comp_native_frect got{-1, -1, -1, -1};
		ASSERT_EQ(comp_native_zone_rect_in_tile(&c.zone, &tile, c.win_w, c.win_h, c.rows, &got), c.drawn);
		if (c.drawn) {
			EXPECT_FLOAT_EQ(got.x, c.want.x);
			EXPECT_FLOAT_EQ(got.y, c.want.y);
			EXPECT_FLOAT_EQ(got.w, c.want.w);
			EXPECT_FLOAT_EQ(got.h, c.want.h);
		}
	}
}

TEST(native_logic_view_size, GridChangeKeepsTheAtlasUnlessLocked)
{
	// Unless locked, the view is rescaled so the atlas (view size times grid) keeps its size. 960
	// on 2 columns is a 1920 atlas, so 4 columns give 480 and 1 column gives 1920, and 2 rows
	// halve 1080 to 540. A zero old grid, a zero new grid or the lock leaves the view as it was.
	struct
	{
		const char *label;
		uint32_t old_c, old_r, new_c, new_r;
		bool locked;
		uint32_t want_w, want_h;
	} cases[] = {
	    {"2x1 -> 4x1 halves the width", 2, 1, 4, 1, false, 480, 1080},
	    {"2x1 -> 1x1 doubles the width", 2, 1, 1, 1, false, 1920, 1080},
	    {"2x1 -> 2x2 halves the height", 2, 1, 2, 2, false, 960, 540},
	    {"locked keeps the view", 2, 1, 4, 1, true, 960, 1080},
	    {"no old grid", 0, 0, 4, 2, false, 960, 1080},
	    {"zero new grid", 2, 1, 0, 0, false, 960, 1080},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// w and h are in-out: they carry the current view in and the new one back.
		uint32_t w = 960, h = 1080;
		comp_native_view_size_for_grid(c.old_c, c.old_r, c.new_c, c.new_r, c.locked, &w, &h);
		EXPECT_EQ(w, c.want_w);
		EXPECT_EQ(h, c.want_h);
	}
}

TEST(native_logic_view_size, AtlasGrowsOnly)
{
	// The needed atlas is view_width × cols wide and the larger of view_height × rows and target_h
	// high. Views below 64 are first raised to 64. A reallocation happens when no atlas exists or
	// the need exceeds the allocation on either axis. The new allocation takes the larger of old
	// and needed on each axis, so 1920x2000 asked for 2560x100 becomes 2560x2000. tex_h is the
	// needed height, which can be below the allocation.
	struct
	{
		const char *label;
		bool have;
		uint32_t alloc_w, alloc_h, vw, vh, cols, rows, target_h;
		comp_native_atlas_plan want;
	} cases[] = {
	    {"first atlas, target taller than the grid", false, 0, 0, 1920, 1080, 2, 1, 1200,
	     {true, 1920, 1080, 1200, 3840, 1200}},
	    {"smaller view keeps the atlas", true, 3840, 1200, 960, 540, 2, 1, 600,
	     {false, 960, 540, 600, 3840, 1200}},
	    {"larger view grows", true, 1920, 1080, 1280, 1200, 2, 1, 0, {true, 1280, 1200, 1200, 2560, 1200}},
	    {"wider only keeps the old height", true, 1920, 2000, 1280, 100, 2, 1, 0,
	     {true, 1280, 100, 100, 2560, 2000}},
	    {"tiny view raised to 64", false, 0, 0, 10, 10, 2, 1, 0, {true, 64, 64, 64, 128, 64}},
	    {"exact fit kept", true, 200, 100, 100, 100, 2, 1, 0, {false, 100, 100, 100, 200, 100}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		comp_native_atlas_plan got{};
		comp_native_atlas_fit(c.have, c.alloc_w, c.alloc_h, c.vw, c.vh, c.cols, c.rows, c.target_h, &got);
		EXPECT_EQ(got.reallocate, c.want.reallocate);
		EXPECT_EQ(got.view_width, c.want.view_width);
		EXPECT_EQ(got.view_height, c.want.view_height);
		EXPECT_EQ(got.tex_h, c.want.tex_h);
		EXPECT_EQ(got.alloc_width, c.want.alloc_width);
		EXPECT_EQ(got.alloc_height, c.want.alloc_height);
	}
	// Growing, then shrinking, keeps the largest allocation.
	comp_native_atlas_plan fit{};
	// Trace: 500x500 on 2x1 allocates 1000x500. Then 800x300 needs 1600x300, so the width grows to
	// 1600 and the height stays 500. Then 100x100 needs 200x100, which fits, so 1600x500 is kept
	// with no reallocation.
	comp_native_atlas_fit(false, 0, 0, 500, 500, 2, 1, 0, &fit);
	comp_native_atlas_fit(true, fit.alloc_width, fit.alloc_height, 800, 300, 2, 1, 0, &fit);
	comp_native_atlas_fit(true, fit.alloc_width, fit.alloc_height, 100, 100, 2, 1, 0, &fit);
	EXPECT_FALSE(fit.reallocate);
	EXPECT_EQ(fit.alloc_width, 1600u);
	EXPECT_EQ(fit.alloc_height, 500u);
}

TEST(native_logic_view_size, FromTheRenderingMode)
{
	kvb_rendering_mode mode = stereo_mode();
	kvb_rendering_mode no_width = mode;
	no_width.view_width_pixels = 0;
	kvb_rendering_mode tiny_scale = mode;
	// A scale this small makes 800 × 0.0001 truncate to 0, which sends the call back to the
	// unscaled region size.
	tiny_scale.view_scale_x = 0.0001f;
	// No mode, or a mode without a view width, gives no answer. A canvas region wins over output
	// scaling and is scaled by the mode: 800 × 0.5 by 600 × 1.0 is 400x600. Without a region,
	// output scaling gives 1000 × 0.5 by 700 = 500x700. Otherwise, or with a 0x0 output, the
	// mode's own 960x1080 is used.
	struct
	{
		const char *label;
		const kvb_rendering_mode *mode;
		bool region;
		uint32_t rw, rh;
		bool scale_output;
		uint32_t ow, oh;
		bool answers;
		uint32_t want_w, want_h;
	} cases[] = {
	    {"no mode", nullptr, true, 800, 600, false, 0, 0, false, 0, 0},
	    {"mode without a view width", &no_width, true, 800, 600, false, 0, 0, false, 0, 0},
	    {"canvas region scaled", &mode, true, 800, 600, true, 1000, 1000, true, 400, 600},
	    {"mode's own size", &mode, false, 800, 600, false, 1000, 1000, true, 960, 1080},
	    {"application window scales the output", &mode, false, 0, 0, true, 1000, 700, true, 500, 700},
	    {"unknown output falls to the mode", &mode, false, 0, 0, true, 0, 0, true, 960, 1080},
	    {"product truncating to 0 falls back", &tiny_scale, true, 800, 600, false, 0, 0, true, 800, 600},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// 7 is a sentinel: rows that get no answer must leave both outputs at 7.
		uint32_t w = 7, h = 7;
		EXPECT_EQ(comp_native_view_size_from_mode(c.mode, c.region, c.rw, c.rh, c.scale_output, c.ow, c.oh, &w, &h),
		          c.answers);
		EXPECT_EQ(w, c.answers ? c.want_w : 7u);
		EXPECT_EQ(h, c.answers ? c.want_h : 7u);
	}
}

TEST(native_logic_view_size, FromThePanelAndDefaults)
{
	// The scale is the smaller of the window-to-panel width and height ratios, capped at 1. The
	// view is half the panel width by the panel height, times that scale. A 1920x1080 window on a
	// 3840x2160 panel gives 0.5 and 960x1080. A 500x1000 window on 2000x1000 is limited by width
	// at 0.25, giving 250x250. An unknown panel returns false but still sets half the output width
	// by its height, 800x900, at scale 1.
	struct
	{
		const char *label;
		uint32_t pw, ph, ow, oh;
		bool answers;
		uint32_t want_w, want_h;
		float scale;
	} cases[] = {
	    {"window as large as the panel", 3840, 2160, 3840, 2160, true, 1920, 2160, 1.0f},
	    {"window larger than the panel stays 1", 1920, 1080, 3840, 2160, true, 960, 1080, 1.0f},
	    {"half-size window", 3840, 2160, 1920, 1080, true, 960, 1080, 0.5f},
	    {"narrow window: width decides", 2000, 1000, 500, 1000, true, 250, 250, 0.25f},
	    {"unknown panel", 0, 1080, 1600, 900, false, 800, 900, 1.0f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		uint32_t w = 0, h = 0;
		float scale = 0;
		EXPECT_EQ(comp_native_view_size_from_panel(c.pw, c.ph, c.ow, c.oh, &w, &h, &scale), c.answers);
		EXPECT_EQ(w, c.want_w);
		EXPECT_EQ(h, c.want_h);
		EXPECT_FLOAT_EQ(scale, c.scale);
	}

	// The output size falls back to 1920x1080 when either panel dimension is 0, and otherwise is
	// the panel's size.
	struct
	{
		uint32_t pw, ph, want_w, want_h;
	} outputs[] = {{0, 0, 1920, 1080}, {2560, 0, 1920, 1080}, {0, 1440, 1920, 1080}, {2560, 1440, 2560, 1440}};
	for (const auto &o : outputs) {
		SCOPED_TRACE(std::to_string(o.pw) + "x" + std::to_string(o.ph));
		uint32_t w = 0, h = 0;
		comp_native_output_size(o.pw, o.ph, &w, &h);
		EXPECT_EQ(w, o.want_w);
		EXPECT_EQ(h, o.want_h);
	}
}

TEST(native_logic_layout, LayoutKeyChangesWithEveryField)
{
	const comp_native_layout base{2, 2, 1, 960, 1080};
	// The expected key puts rows (1) in bits 20 to 39, with the two fields equal to 2 above and
	// below it. Changing view count, columns or rows each changes the key.
	const uint64_t key = comp_native_layout_key(&base);
	EXPECT_EQ(key, ((((uint64_t)2 << 20) | 1) << 20) | 2);
	const comp_native_layout changed[] = {{4, 2, 1, 960, 1080}, {2, 4, 1, 960, 1080}, {2, 2, 2, 960, 1080}};
	for (const auto &c : changed) {
		EXPECT_NE(comp_native_layout_key(&c), key);
	}
	// View size is not part of the key.
	const comp_native_layout resized{2, 2, 1, 480, 540};
	EXPECT_EQ(comp_native_layout_key(&resized), key);
}

/*
 * Eyes.
 */

TEST(native_logic_eyes, DefaultsAndResolution)
{
	// Four tracked eyes at x 0, 0.01, 0.02 and 0.03, y 0.02, z 0.55. The untracked copy differs
	// only in valid.
	kvb_eye_positions tracked{};
	tracked.count = 4;
	tracked.valid = 1;
	for (int i = 0; i < 4; i++) {
		tracked.eyes[i] = {0.01f * (float)i, 0.02f, 0.55f};
	}
	kvb_eye_positions untracked = tracked;
	untracked.valid = 0;

	kvb_rendering_mode mono = stereo_mode(1, 1, 1);
	kvb_rendering_mode stereo = stereo_mode();
	kvb_rendering_mode quad = stereo_mode(4, 2, 2);
	// Without valid tracking the eyes fall back to defaults at z 0.6: one eye per mode view, or
	// two when there is no mode, at x ±0.032, or x 0 for a single eye. Tracked eyes are copied as
	// given, but their count is limited to the mode's view count: 4 becomes 2 in the stereo mode
	// and 1 in mono.
	struct
	{
		const char *label;
		const kvb_eye_positions *dp;
		const kvb_rendering_mode *mode;
		uint32_t count;
		float x0, x1, z;
	} cases[] = {
	    {"no DP, stereo mode", nullptr, &stereo, 2, -0.032f, 0.032f, 0.6f},
	    {"no DP, no mode", nullptr, nullptr, 2, -0.032f, 0.032f, 0.6f},
	    {"no DP, mono mode", nullptr, &mono, 1, 0.0f, 0.0f, 0.6f},
	    {"DP not valid", &untracked, &stereo, 2, -0.032f, 0.032f, 0.6f},
	    {"tracked, limited to the mode", &tracked, &stereo, 2, 0.0f, 0.01f, 0.55f},
	    {"tracked, quad mode", &tracked, &quad, 4, 0.0f, 0.01f, 0.55f},
	    {"tracked, mono mode", &tracked, &mono, 1, 0.0f, 0.01f, 0.55f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		kvb_eye_positions got{};
		comp_native_eyes_resolve(c.dp, c.mode, &got);
		EXPECT_EQ(got.count, c.count);
		EXPECT_FLOAT_EQ(got.eyes[0].x, c.x0);
		EXPECT_FLOAT_EQ(got.eyes[0].z, c.z);
		if (c.count > 1) {
			EXPECT_FLOAT_EQ(got.eyes[1].x, c.x1);
		}
		// valid is copied from the tracking input even when it is 0 and defaults are used, and is
		// 0 when there is no input.
		EXPECT_EQ(got.valid, c.dp != nullptr ? c.dp->valid : 0);
	}
}

/*
 * Zero copy.
 */

struct fake_image
{
	// The defaults describe a 1920x1080 sRGB image, the stereo mode's atlas size, so an unedited
	// row passes the image checks.
	bool exists = true;
	uint32_t width = 1920;
	uint32_t height = 1080;
	bool srgb = true;
	// calls counts how often the check describes the image. The test uses it to show the image is
	// asked about only after the geometry checks.
	int calls = 0;
};

void
describe_fake(void *ctx, kvb_swapchain *xsc, uint32_t image_index, comp_native_zc_image *out)
{
	(void)xsc;
	(void)image_index;
	// ctx is the fake_image passed to the check. The swapchain and image index are ignored, so
	// every query gets the same answer.
	auto *f = static_cast<fake_image *>(ctx);
	f->calls++;
	*out = {f->exists, f->width, f->height, f->srgb};
}

using layer_edit = void (*)(comp_layer_accum &la, kvb_swapchain *other);

TEST(native_logic_zero_copy, Verdicts)
{
	kvb_swapchain sc{};
	kvb_swapchain other{};
	const kvb_rendering_mode stereo = stereo_mode();
	kvb_rendering_mode mono = stereo_mode(1, 1, 1);
	// stereo_mode(8, 3, 3) builds the 3x3 atlas, then the view count is raised to 9. The row
	// expects NO_MODE.
	kvb_rendering_mode nine = stereo_mode(8, 3, 3);
	nine.view_count = 9;
	kvb_rendering_mode no_grid = stereo;
	// A zero column count makes the check report NO_MODE.
	no_grid.tile_columns = 0;
	kvb_rendering_mode quad = stereo_mode(4, 2, 2);

	fake_image ok;
	fake_image unorm;
	unorm.srgb = false;
	fake_image small;
	// Two pixels narrower than the 1920 atlas, enough to fail the size check.
	small.width = 1918;
	fake_image missing;
	missing.exists = false;
	fake_image mono_img;
	// A 960x1080 image matches the atlas of the 1x1 mono mode.
	mono_img.width = 960;

	// Each row starts from a layer tiled exactly on its mode's grid in one image, applies at most
	// one edit and expects one verdict. The wrong-size UNORM row shows size is judged before
	// colour. A UNORM image needs encoding unless legacy colour is asked for. A flipped image
	// passes only when rows are counted bottom-up and the tiles were laid out that way.
	struct
	{
		const char *label;
		const kvb_rendering_mode *mode;
		layer_edit edit;
		fake_image image;
		bool split, legacy;
		comp_native_row_order rows;
		comp_native_zc_verdict want;
	} cases[] = {
	    {"tiled sRGB image", &stereo, nullptr, ok, false, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_OK},
	    {"mono mode", &mono, nullptr, mono_img, false, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_OK},
	    {"2x2 quad mode", &quad, nullptr, [] { fake_image f; f.height = 2160; return f; }(), false, false,
	     COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_OK},
	    {"2x2 quad mode, rows up", &quad, nullptr, [] { fake_image f; f.height = 2160; return f; }(), false,
	     false, COMP_NATIVE_ROWS_BOTTOM_UP, COMP_NATIVE_ZC_OK},
	    {"UNORM image", &stereo, nullptr, unorm, false, false, COMP_NATIVE_ROWS_TOP_DOWN,
	     COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE},
	    {"UNORM image, legacy colour", &stereo, nullptr, unorm, false, true, COMP_NATIVE_ROWS_TOP_DOWN,
	     COMP_NATIVE_ZC_OK},
	    {"split active", &stereo, nullptr, ok, true, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_SPLIT},
	    {"second layer", &stereo, [](comp_layer_accum &la, kvb_swapchain *) { add_layer(la, KVB_LAYER_QUAD); },
	     ok, false, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_NOT_ONE_LAYER},
	    {"no layer", &stereo, [](comp_layer_accum &la, kvb_swapchain *) { la.layer_count = 0; }, ok, false,
	     false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_NOT_ONE_LAYER},
	    {"zone 3D kind", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *) { la.layers[0].data.type = KVB_LAYER_ZONE_3D; }, ok, false,
	     false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_NOT_PROJECTION},
	    {"projection with depth is taken", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *) {
		     // The two view records are saved before the type changes and written into d.depth.v,
		     // so the depth layer carries the same tiles the check reads.
		     kvb_layer_data &d = la.layers[0].data;
		     kvb_layer_projection_view_data v[2] = {d.proj.v[0], d.proj.v[1]};
		     d.type = KVB_LAYER_PROJECTION_DEPTH;
		     d.depth.v[0] = v[0];
		     d.depth.v[1] = v[1];
	     },
	     ok, false, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_OK},
	    {"own colour scale and bias", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *) {
		     // A colour scale and bias on the layer turns an otherwise passing row into
		     // NEEDS_DRAW.
		     la.layers[0].data.flags |= KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT;
	     },
	     ok, false, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_NEEDS_DRAW},
	    {"upside-down image, rows from the top", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *) { la.layers[0].data.flip_y = true; }, ok, false, false,
	     COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_NEEDS_DRAW},
	    {"bottom-up image, rows from the bottom", &quad,
	     [](comp_layer_accum &la, kvb_swapchain *) { la.layers[0].data.flip_y = true; },
	     [] { fake_image f; f.height = 2160; return f; }(), false, false, COMP_NATIVE_ROWS_BOTTOM_UP,
	     COMP_NATIVE_ZC_OK},
	    {"no mode", nullptr, nullptr, ok, false, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_NO_MODE},
	    {"mode with 9 views", &nine, nullptr, ok, false, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_NO_MODE},
	    {"mode without a grid", &no_grid, nullptr, ok, false, false, COMP_NATIVE_ROWS_TOP_DOWN,
	     COMP_NATIVE_ZC_NO_MODE},
	    {"layer with fewer views", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *) { la.layers[0].data.view_count = 1; }, ok, false, false,
	     COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_TOO_FEW_VIEWS},
	    {"views in two swapchains", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *o) { la.layers[0].sc_array[1] = o; }, ok, false, false,
	     COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_VIEWS_DIFFER},
	    {"views on two images", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *) { la.layers[0].data.proj.v[1].sub.image_index = 2; }, ok,
	     false, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_VIEWS_DIFFER},
	    {"array slice 1", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *) { la.layers[0].data.proj.v[1].sub.array_index = 1; }, ok,
	     false, false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_VIEWS_DIFFER},
	    {"view one pixel off its tile", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *) { la.layers[0].data.proj.v[1].sub.rect.x += 1; }, ok, false,
	     false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_NOT_TILED},
	    {"view smaller than its tile", &stereo,
	     [](comp_layer_accum &la, kvb_swapchain *) { la.layers[0].data.proj.v[0].sub.rect.h -= 1; }, ok, false,
	     false, COMP_NATIVE_ROWS_TOP_DOWN, COMP_NATIVE_ZC_NOT_TILED},
	    {"2x2 tiles counted the other way", &quad, nullptr, [] { fake_image f; f.height = 2160; return f; }(),
	     false, false, COMP_NATIVE_ROWS_BOTTOM_UP, COMP_NATIVE_ZC_NOT_TILED},
	    {"image missing", &stereo, nullptr, missing, false, false, COMP_NATIVE_ROWS_TOP_DOWN,
	     COMP_NATIVE_ZC_NO_IMAGE},
	    {"image not the atlas size", &stereo, nullptr, small, false, false, COMP_NATIVE_ROWS_TOP_DOWN,
	     COMP_NATIVE_ZC_SIZE},
	    {"wrong size and UNORM: size is the reason", &stereo, nullptr,
	     [] { fake_image f; f.width = 100; f.srgb = false; return f; }(), false, false, COMP_NATIVE_ROWS_TOP_DOWN,
	     COMP_NATIVE_ZC_SIZE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.label);
		auto la = make_layers();
		// The "2x2 tiles counted the other way" row lays its tiles out for
		// top-down rows and asks with bottom-up rows, so the layer is built
		// top-down unless the row asks bottom-up and expects success.
		const bool bottom_up = c.rows == COMP_NATIVE_ROWS_BOTTOM_UP && c.want == COMP_NATIVE_ZC_OK;
		// The check rejects modes that are missing, that have more than COMP_NATIVE_MAX_VIEWS
		// views or that have a zero grid. Such a mode cannot lay out a layer, so its row gets a
		// stereo layer and the verdict comes from the mode.
		const bool buildable = c.mode != nullptr && c.mode->view_count <= COMP_NATIVE_MAX_VIEWS &&
		                       c.mode->tile_columns != 0 && c.mode->tile_rows != 0;
		add_tiled_projection(*la, buildable ? *c.mode : stereo, &sc, bottom_up);
		if (c.edit != nullptr) {
			// Edits receive a second swapchain so a row can point one view elsewhere.
			c.edit(*la, &other);
		}
		// A fresh copy per row starts calls at zero.
		fake_image image = c.image;
		// The streamed verdict name is evaluated only when the expectation fails, and it names the
		// verdict actually returned.
		EXPECT_EQ(comp_native_zero_copy_check(la.get(), c.mode, c.split, c.legacy, c.rows, describe_fake, &image),
		          c.want)
		    << comp_native_zc_verdict_string(
		           comp_native_zero_copy_check(la.get(), c.mode, c.split, c.legacy, c.rows, describe_fake, &image));
		// The image is asked about only once the geometry passed.
		const bool geometry_passed = c.want == COMP_NATIVE_ZC_OK || c.want == COMP_NATIVE_ZC_NO_IMAGE ||
		                             c.want == COMP_NATIVE_ZC_SIZE || c.want == COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE;
		// Rows stopped by layer, mode or geometry checks must leave calls at 0.
		EXPECT_EQ(image.calls > 0, geometry_passed);
	}
}

TEST(native_logic_zero_copy, VerdictNames)
{
	// 99 lies outside the enum and must still yield "unknown".
	struct
	{
		comp_native_zc_verdict v;
		const char *name;
	} cases[] = {
	    {COMP_NATIVE_ZC_OK, "ok"},
	    {COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE, "color_needs_encode"},
	    {COMP_NATIVE_ZC_NOT_TILED, "not_tiled"},
	    {(comp_native_zc_verdict)99, "unknown"},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(comp_native_zc_verdict_string(c.v), c.name);
	}
}

/*
 * Masks.
 */

struct recorded_fill
{
	// One fill call as made: the rectangle and the mask value written into it.
	kvb_rect rect;
	float value;
};

void
record_fill(void *ctx, const kvb_rect *rect, float value)
{
	// ctx must be the std::vector<recorded_fill> given to the fill function. Fills are kept in
	// call order, which mask_value_at relies on.
	static_cast<std::vector<recorded_fill> *>(ctx)->push_back({*rect, value});
}

// Applies recorded fills to a mask of w x h and returns the value at (x, y).
float
mask_value_at(const std::vector<recorded_fill> &fills, int32_t x, int32_t y)
{
	// -1 marks a point that no fill reached. Later fills overwrite earlier ones, as painting in
	// call order would, so the base fill comes first and rectangles land over it.
	float v = -1.0f;
	for (const auto &f : fills) {
		// Rectangles are half-open: they cover x from rect.x up to, but not including, rect.x +
		// rect.w.
		if (x >= f.rect.x && x < f.rect.x + f.rect.w && y >= f.rect.y && y < f.rect.y + f.rect.h) {
			v = f.value;
		}
	}
	return v;
}

TEST(native_logic_masks, ClipAndFlip)
{
	// Clipping is against a 100x50 mask. {-5, -5, 20, 20} keeps 0 to 15 on each axis, so 15x15,
	// and {90, 40, 20, 20} is cut to 10x10. Empty rectangles and ones wholly outside give false.
	struct
	{
		const char *label;
		kvb_rect in;
		bool kept;
		kvb_rect want;
	} cases[] = {
	    {"inside", {10, 10, 20, 20}, true, {10, 10, 20, 20}},
	    {"over the left and top edge", {-5, -5, 20, 20}, true, {0, 0, 15, 15}},
	    {"over the right and bottom edge", {90, 40, 20, 20}, true, {90, 40, 10, 10}},
	    {"larger than the mask", {-10, -10, 200, 200}, true, {0, 0, 100, 50}},
	    {"entirely outside", {100, 0, 10, 10}, false, {}},
	    {"left of the mask", {-20, 0, 10, 10}, false, {}},
	    {"zero width", {10, 10, 0, 10}, false, {}},
	    {"negative height", {10, 10, 10, -5}, false, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// -1 sentinels. out is compared only for kept rows.
		kvb_rect out{-1, -1, -1, -1};
		ASSERT_EQ(comp_native_clip_rect(&c.in, 100, 50, &out), c.kept);
		if (c.kept) {
			EXPECT_EQ(out.x, c.want.x);
			EXPECT_EQ(out.y, c.want.y);
			EXPECT_EQ(out.w, c.want.w);
			EXPECT_EQ(out.h, c.want.h);
		}
	}
	const kvb_rect r{5, 10, 20, 15};
	// Flipping keeps x and size and mirrors y: 50 - 10 - 15 = 25.
	const kvb_rect f = comp_native_rect_flip_rows(&r, 50);
	EXPECT_EQ(f.x, 5);
	EXPECT_EQ(f.y, 25);
	EXPECT_EQ(f.w, 20);
	EXPECT_EQ(f.h, 15);
}

TEST(native_logic_masks, BoundsOfRectanglesClippedToTheSurface)
{
	// The bounds are the union of the non-empty rectangles added, clipped to 100x50. {10,5,10,5}
	// and {60,30,10,10} span x 10 to 70 and y 5 to 40, giving {10, 5, 60, 35}. Zero or negative
	// sizes do not widen the union, and a union wholly outside gives false.
	struct
	{
		const char *label;
		std::vector<kvb_rect> rects;
		bool kept;
		kvb_rect want;
	} cases[] = {
	    {"nothing added", {}, false, {}},
	    {"only empty rectangles", {{10, 10, 0, 5}, {3, 3, 4, -1}}, false, {}},
	    {"one inside", {{10, 10, 20, 20}}, true, {10, 10, 20, 20}},
	    {"two apart span the gap", {{10, 5, 10, 5}, {60, 30, 10, 10}}, true, {10, 5, 60, 35}},
	    {"empty ones do not widen", {{10, 10, 10, 10}, {0, 0, 0, 0}}, true, {10, 10, 10, 10}},
	    {"clipped at every edge", {{-10, -10, 20, 20}, {90, 40, 30, 30}}, true, {0, 0, 100, 50}},
	    {"all right of the surface", {{100, 0, 10, 10}, {120, 20, 10, 10}}, false, {}},
	    {"two outside corners span the surface", {{-20, -20, 10, 10}, {110, 60, 10, 10}}, true, {0, 0, 100, 50}},
	    {"far beyond 32 bits when summed", {{2000000000, 0, 2000000000, 10}, {0, 0, 5, 5}}, true, {0, 0, 100, 10}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// b starts zeroed, the empty state. In the last row x 2000000000 plus w 2000000000 passes
		// the 32-bit signed range. The expected {0, 0, 100, 10} shows the union is held without
		// wrapping.
		comp_native_bounds b{};
		for (const kvb_rect &r : c.rects) {
			comp_native_bounds_add(&b, &r);
		}
		kvb_rect out{-1, -1, -1, -1};
		ASSERT_EQ(comp_native_bounds_clip(&b, 100, 50, &out), c.kept);
		if (c.kept) {
			EXPECT_EQ(out.x, c.want.x);
			EXPECT_EQ(out.y, c.want.y);
			EXPECT_EQ(out.w, c.want.w);
			EXPECT_EQ(out.h, c.want.h);
		}
	}
}

TEST(native_logic_masks, ImplicitAndWishFills)
{
	// Against a 100x50 mask, the first rectangle lies inside, the second wholly outside, and the
	// third is clipped to {0, 30, 5, 20}.
	const kvb_rect rects[] = {{10, 10, 20, 10}, {200, 0, 10, 10}, {-5, 30, 10, 40}};
	// Implicit masks paint the whole mask 1 and cut holes of 0; wish masks paint 0 and add zones
	// of 1. Three fills for three rectangles is one base fill plus the two that survive clipping.
	// With no rectangles a wish mask is still one fill of 0 (all 2D), while an implicit mask makes
	// no fill. A zero-size mask makes none either.
	struct
	{
		const char *label;
		bool implicit;
		uint32_t count, w, h;
		size_t fills;
		float base, inside, clipped_inside;
	} cases[] = {
	    {"implicit: holes of 0 in 1", true, 3, 100, 50, 3, 1.0f, 0.0f, 0.0f},
	    {"wish: zones of 1 in 0", false, 3, 100, 50, 3, 0.0f, 1.0f, 1.0f},
	    {"wish with no rectangles is all 2D", false, 0, 100, 50, 1, 0.0f, 0.0f, 0.0f},
	    {"implicit with no rectangles: nothing", true, 0, 100, 50, 0, -1.0f, -1.0f, -1.0f},
	    {"zero size: nothing", false, 3, 0, 50, 0, -1.0f, -1.0f, -1.0f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		std::vector<recorded_fill> fills;
		if (c.implicit) {
			comp_native_implicit_mask_fills(rects, c.count, c.w, c.h, record_fill, &fills);
		} else {
			comp_native_wish_mask_fills(rects, c.count, c.w, c.h, record_fill, &fills);
		}
		ASSERT_EQ(fills.size(), c.fills);
		if (fills.empty()) {
			continue;
		}
		// The first fill covers the whole mask.
		EXPECT_EQ(fills[0].rect.x, 0);
		EXPECT_EQ(fills[0].rect.w, (int32_t)c.w);
		EXPECT_EQ(fills[0].rect.h, (int32_t)c.h);
		// The three probe points lie outside every rectangle, inside the first, and inside the
		// clipped part of the third.
		EXPECT_EQ(mask_value_at(fills, 50, 45), c.base);
		EXPECT_EQ(mask_value_at(fills, 15, 15), c.inside);
		EXPECT_EQ(mask_value_at(fills, 0, 35), c.clipped_inside);
		// Every fill must lie within the mask, so overhanging rectangles were clipped before
		// filling.
		for (const auto &f : fills) {
			EXPECT_GE(f.rect.x, 0);
			EXPECT_GE(f.rect.y, 0);
			EXPECT_LE(f.rect.x + f.rect.w, (int32_t)c.w);
			EXPECT_LE(f.rect.y + f.rect.h, (int32_t)c.h);
		}
	}
}

TEST(native_logic_masks, FeatherSteps)
{
	// Steps grow at about one per 2 px of feather, so 3 px gives 2 and 10 px gives 5, and they
	// stop at 32. Past that the step widens instead: 100 px uses 3 px steps, while 64 to 70 px
	// stay at 2. A feather above 0 but no more than 1 px is one 2 px step. A feather of 0 or less
	// is one step of 0 px, the binary mask.
	struct
	{
		float feather;
		uint32_t steps, step_px;
	} cases[] = {
	    {70.0f, 32, 2}, {3.0f, 2, 2}, {0.0f, 1, 0}, {-4.0f, 1, 0}, {1.0f, 1, 2},
	    {0.4f, 1, 2},   {100.0f, 32, 3}, {64.0f, 32, 2}, {66.0f, 32, 2}, {65.0f, 32, 2}, {10.0f, 5, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.feather);
		// step starts at 99 to prove the call writes it.
		uint32_t n = 0, step = 99;
		comp_native_feather_steps(c.feather, &n, &step);
		EXPECT_EQ(n, c.steps);
		EXPECT_EQ(step, c.step_px);
	}
}

TEST(native_logic_masks, FeatherRampsInwardAndStopsAtTheMiddle)
{
	// The probes sit on row 20, well inside vertically, and move inward from the zone's left edge
	// at x 10.
	struct
	{
		const char *label;
		kvb_rect rect;
		float feather;
		int32_t x, y;
		float want;
	} cases[] = {
	    // 3 px: two steps of 2 px, values 1/2 then 1.
	    {"outer band stays 2D", {10, 10, 40, 40}, 3.0f, 10, 20, 0.0f},
	    {"first step", {10, 10, 40, 40}, 3.0f, 12, 20, 0.5f},
	    {"past the ramp", {10, 10, 40, 40}, 3.0f, 14, 20, 1.0f},
	    {"outside", {10, 10, 40, 40}, 3.0f, 9, 20, 0.0f},
	    {"binary without feather", {10, 10, 40, 40}, 0.0f, 10, 10, 1.0f},
	    // A thin zone: insets stop at (5 - 1) / 2 = 2, so the middle row keeps
	    // the last step's value.
	    {"thin zone middle", {0, 0, 40, 5}, 20.0f, 20, 2, 1.0f},
	    {"thin zone edge", {0, 0, 40, 5}, 20.0f, 20, 0, 0.0f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		std::vector<recorded_fill> fills;
		// One zone with its feather on a 100x100 mask. The fills are replayed in order to read the
		// value at the probe.
		comp_native_feather_mask_fills(&c.rect, &c.feather, 1, 100, 100, record_fill, &fills);
		ASSERT_FALSE(fills.empty());
		EXPECT_FLOAT_EQ(mask_value_at(fills, c.x, c.y), c.want);
		// No zero-size fill is issued, even where insets meet in the middle of a thin zone.
		for (const auto &f : fills) {
			EXPECT_GT(f.rect.w, 0);
			EXPECT_GT(f.rect.h, 0);
		}
	}
	// The value never decreases toward the middle of a zone.
	const kvb_rect zone{0, 0, 200, 200};
	const float feather = 70.0f;
	std::vector<recorded_fill> fills;
	// 70 px of feather on a 200x200 zone gives 32 steps of 2 px.
	comp_native_feather_mask_fills(&zone, &feather, 1, 200, 200, record_fill, &fills);
	// 33 fills: the 32 steps plus one more.
	ASSERT_EQ(fills.size(), 33u);
	float last = 0.0f;
	// Row 100 runs through the middle of the zone. x 0 to 99 crosses the ramp from the left edge
	// to the centre, which must end at 1.
	for (int32_t x = 0; x < 100; x++) {
		const float v = mask_value_at(fills, x, 100);
		EXPECT_GE(v, last) << x;
		last = v;
	}
	EXPECT_FLOAT_EQ(last, 1.0f);
}

TEST(native_logic_masks, KeyDecidesTheRebuild)
{
	const kvb_rect rects[] = {{0, 0, 10, 10}, {20, 20, 5, 5}};
	const float feathers[] = {0.0f, 4.0f};
	comp_native_mask_key key{};
	// The stored key remembers both rectangles, their feathers and the 100x50 size.
	comp_native_mask_key_store(&key, rects, feathers, 2, 100, 50);

	kvb_rect moved[] = {rects[0], {20, 21, 5, 5}};
	const float other_feathers[] = {0.0f, 6.0f};
	// The compare reports what changed, and through diff the index of the first rectangle that
	// differs: moving rectangle 1 or changing its feather gives 1. A size or count change reports
	// diff 0. Null feathers compare rectangles only, so the binary check ignores feather values.
	struct
	{
		const char *label;
		const kvb_rect *rects;
		const float *feathers;
		uint32_t count, w, h;
		comp_native_mask_change want;
		uint32_t diff;
	} cases[] = {
	    {"same inputs", rects, feathers, 2, 100, 50, COMP_NATIVE_MASK_SAME, 0},
	    {"binary compare ignores feathers", rects, nullptr, 2, 100, 50, COMP_NATIVE_MASK_SAME, 0},
	    {"resized", rects, feathers, 2, 100, 51, COMP_NATIVE_MASK_SIZE_CHANGED, 0},
	    {"one rectangle fewer", rects, feathers, 1, 100, 50, COMP_NATIVE_MASK_COUNT_CHANGED, 0},
	    {"second rectangle moved", moved, feathers, 2, 100, 50, COMP_NATIVE_MASK_RECT_CHANGED, 1},
	    {"feather changed", rects, other_feathers, 2, 100, 50, COMP_NATIVE_MASK_FEATHER_CHANGED, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// 99 proves diff is written on every path, including SAME.
		uint32_t diff = 99;
		EXPECT_EQ(comp_native_mask_key_compare(&key, c.rects, c.feathers, c.count, c.w, c.h, &diff), c.want);
		EXPECT_EQ(diff, c.diff);
	}
	// More than 128 rectangles compare as 128.
	std::vector<kvb_rect> many(200, kvb_rect{1, 1, 1, 1});
	// Storing 200 rectangles keeps 128. Comparing 150 against them is SAME, since both sides count
	// as 128 and those 128 match.
	comp_native_mask_key_store(&key, many.data(), nullptr, 200, 10, 10);
	EXPECT_EQ(key.count, 128u);
	EXPECT_EQ(comp_native_mask_key_compare(&key, many.data(), nullptr, 150, 10, 10, nullptr), COMP_NATIVE_MASK_SAME);
}

TEST(native_logic_masks, LayerSelection)
{
	auto la = make_layers();
	// Six layers: Local-2D ones at x 0, 20 and 40 sit around the first projection at index 1. The
	// later zone and the projection with depth do not change that index.
	add_layer(*la, KVB_LAYER_LOCAL_2D).local_2d.rect = {0, 0, 10, 10};     // 0: under
	add_layer(*la, KVB_LAYER_PROJECTION, 2);                                // 1
	add_layer(*la, KVB_LAYER_LOCAL_2D).local_2d.rect = {20, 0, 10, 10};    // 2: over
	kvb_layer_data &zone = add_layer(*la, KVB_LAYER_ZONE_3D, 2);            // 3
	zone.zone_3d.zone_rect = {5, 5, 50, 40};
	zone.zone_3d.feather = 6.0f;
	add_layer(*la, KVB_LAYER_LOCAL_2D).local_2d.rect = {40, 0, 10, 10};    // 4: over
	add_layer(*la, KVB_LAYER_PROJECTION_DEPTH, 2);                          // 5

	const int32_t first = comp_native_first_projection_index(la.get());
	EXPECT_EQ(first, 1);
	// With a projection index, over means Local-2D layers after it and under means those before
	// it. An index of -1 puts every Local-2D layer over and none under.
	struct
	{
		const char *label;
		int32_t first;
		bool over;
		std::vector<int32_t> xs;
	} cases[] = {
	    {"over", first, true, {20, 40}},
	    {"under", first, false, {0}},
	    {"all over (zone frame or no projection)", -1, true, {0, 20, 40}},
	    {"nothing under without a projection", -1, false, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		kvb_rect out[8];
		const uint32_t n = comp_native_local2d_rects(la.get(), c.first, c.over, out, 8);
		ASSERT_EQ(n, c.xs.size());
		for (uint32_t i = 0; i < n; i++) {
			EXPECT_EQ(out[i].x, c.xs[i]);
		}
	}
	// An output with room for one entry returns 1, so the count is capped by the capacity passed.
	kvb_rect limited[1];
	EXPECT_EQ(comp_native_local2d_rects(la.get(), -1, true, limited, 1), 1u);

	kvb_rect zones[4];
	float feathers[4] = {};
	// Only the zone-3D layer yields a zone, with its rectangle and feather copied out.
	ASSERT_EQ(comp_native_zone_rects(la.get(), zones, feathers, 4), 1u);
	EXPECT_EQ(zones[0].w, 50);
	EXPECT_FLOAT_EQ(feathers[0], 6.0f);

	// A frame holding only a quad has no projection, reported as -1.
	auto none = make_layers();
	add_layer(*none, KVB_LAYER_QUAD);
	EXPECT_EQ(comp_native_first_projection_index(none.get()), -1);
}

TEST(native_logic_masks, ZonesNormalisedForTheRearBudget)
{
	// Rectangles are divided by the 200x100 surface into edges from 0 to 1. {0, 0, 50, 25} becomes
	// x 0 to 0.25 and y 0 to 0.25. {100, 50, 100, 50} becomes 0.5 to 1 on both axes.
	const kvb_rect rects[] = {{0, 0, 50, 25}, {100, 50, 100, 50}};
	comp_rear_budget_rectf out[2] = {};
	ASSERT_EQ(comp_native_normalize_rects(rects, 2, 200, 100, out, 2), 2u);
	EXPECT_FLOAT_EQ(out[0].x0, 0.0f);
	EXPECT_FLOAT_EQ(out[0].x1, 0.25f);
	EXPECT_FLOAT_EQ(out[0].y1, 0.25f);
	EXPECT_FLOAT_EQ(out[1].x0, 0.5f);
	EXPECT_FLOAT_EQ(out[1].y0, 0.5f);
	EXPECT_FLOAT_EQ(out[1].x1, 1.0f);
	EXPECT_FLOAT_EQ(out[1].y1, 1.0f);
	// A zero surface width yields nothing, and an output with room for one stops at one.
	EXPECT_EQ(comp_native_normalize_rects(rects, 2, 0, 100, out, 2), 0u);
	EXPECT_EQ(comp_native_normalize_rects(rects, 2, 200, 100, out, 1), 1u);
}

/*
 * Content keys.
 */

TEST(native_logic_keys, Fnv1aMatchesPublishedVectors)
{
	// FNV-1a 64 test vectors, from the standard offset basis.
	const uint64_t basis = 0xcbf29ce484222325ull;
	struct
	{
		const char *text;
		uint64_t hash;
	} cases[] = {
	    {"", 0xcbf29ce484222325ull},
	    {"a", 0xaf63dc4c8601ec8cull},
	    {"foobar", 0x85944171f73967e8ull},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// The hash takes a running value plus a byte range, so a value can be folded from several
		// pieces.
		EXPECT_EQ(comp_native_fnv1a(basis, c.text, std::strlen(c.text)), c.hash);
	}
	// Folding in two pieces equals folding at once.
	const uint64_t whole = comp_native_fnv1a(COMP_NATIVE_FNV_SEED, "foobar", 6);
	// Folding "foo" and then "bar" from COMP_NATIVE_FNV_SEED must equal folding "foobar" in one
	// call.
	EXPECT_EQ(comp_native_fnv1a(comp_native_fnv1a(COMP_NATIVE_FNV_SEED, "foo", 3), "bar", 3), whole);
}

TEST(native_logic_keys, Local2dSignatureFollowsTheContent)
{
	kvb_swapchain sc1{};
	kvb_swapchain sc2{};
	// The builder resets layer_count and re-adds the four layers. add_layer zeroes each slot, so
	// an edit from one row never carries into the next.
	auto build = [&](comp_layer_accum &la) {
		la.layer_count = 0;
		comp_layer_accum *p = &la;
		kvb_layer_data &under = add_layer(*p, KVB_LAYER_LOCAL_2D);
		under.local_2d.rect = {0, 0, 30, 30};
		// Pointers are set after add_layer, which clears them.
		p->layers[0].sc_array[0] = &sc1;
		add_layer(*p, KVB_LAYER_PROJECTION, 2);
		kvb_layer_data &over = add_layer(*p, KVB_LAYER_LOCAL_2D);
		over.local_2d.rect = {100, 50, 40, 20};
		over.local_2d.sub.norm_rect = {0, 0, 1, 1};
		p->layers[2].sc_array[0] = &sc1;
		kvb_layer_data &over2 = add_layer(*p, KVB_LAYER_LOCAL_2D);
		over2.local_2d.rect = {150, 60, 100, 100};
		p->layers[3].sc_array[0] = &sc1;
	};
	auto la = make_layers();
	build(*la);
	kvb_rect u{};
	// Layer 1 is the projection and over is true, so only layers 2 and 3 feed the signature, here
	// against a 200x100 surface.
	const uint64_t base = comp_native_local2d_signature(la.get(), 1, true, 200, 100, &u);
	EXPECT_NE(base, 0u);
	// The union of (100,50,40,20) and (150,60,100,100), clamped to 200 x 100.
	EXPECT_EQ(u.x, 100);
	EXPECT_EQ(u.y, 50);
	EXPECT_EQ(u.w, 100);
	EXPECT_EQ(u.h, 50);
	// A null union pointer is accepted and gives the same signature.
	EXPECT_EQ(comp_native_local2d_signature(la.get(), 1, true, 200, 100, nullptr), base);

	struct
	{
		// Edits to an over layer's image, swapchain, rectangle, sub-image or flags must change the
		// signature. Edits to the under layer or to the projection must not.
		const char *label;
		void (*edit)(comp_layer_accum &la, kvb_swapchain *other);
		bool changes;
	} cases[] = {
	    {"image index", [](comp_layer_accum &la, kvb_swapchain *) { la.layers[2].data.local_2d.sub.image_index = 2; },
	     true},
	    {"swapchain", [](comp_layer_accum &la, kvb_swapchain *o) { la.layers[3].sc_array[0] = o; }, true},
	    {"rectangle", [](comp_layer_accum &la, kvb_swapchain *) { la.layers[2].data.local_2d.rect.x += 1; }, true},
	    {"sub-image", [](comp_layer_accum &la, kvb_swapchain *) { la.layers[2].data.local_2d.sub.norm_rect.w = 0.5f; },
	     true},
	    {"flags", [](comp_layer_accum &la, kvb_swapchain *) { la.layers[2].data.flags = 4; }, true},
	    {"an under layer", [](comp_layer_accum &la, kvb_swapchain *) { la.layers[0].data.local_2d.rect.x = 5; },
	     false},
	    {"the projection", [](comp_layer_accum &la, kvb_swapchain *) { la.layers[1].data.view_count = 1; }, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		build(*la);
		c.edit(*la, &sc2);
		EXPECT_EQ(comp_native_local2d_signature(la.get(), 1, true, 200, 100, nullptr) != base, c.changes);
	}
	build(*la);
	// The surface size and the over flag are part of the signature too.
	EXPECT_NE(comp_native_local2d_signature(la.get(), 1, true, 201, 100, nullptr), base);
	EXPECT_NE(comp_native_local2d_signature(la.get(), 1, false, 200, 100, nullptr), base);

	// No selected layer: the whole size.
	auto empty = make_layers();
	// With no layers and index -1 the signature is still non-zero, and the union is the whole
	// 64x32 surface.
	EXPECT_NE(comp_native_local2d_signature(empty.get(), -1, true, 64, 32, &u), 0u);
	EXPECT_EQ(u.x, 0);
	EXPECT_EQ(u.w, 64);
	EXPECT_EQ(u.h, 32);
}

TEST(native_logic_keys, PixelHashSamplesEveryFourthPixelsColour)
{
	// A 9x9 RGBA image with 40-byte rows (36 used, 4 of padding), filled with 0x40.
	const uint32_t w = 9, h = 9, pitch = 40; // padded rows
	std::vector<uint8_t> pixels(pitch * h, 0x40);
	const uint64_t base = comp_native_pixel_hash(pixels.data(), w, h, pitch);
	// A colour byte changed at (4, 4) or (8, 8) changes the hash. Alpha there, pixel (1, 0) and a
	// pixel on row 2 do not. The hash therefore samples spaced pixels on spaced rows and reads
	// colour bytes only.
	struct
	{
		const char *label;
		uint32_t x, y, byte;
		bool changes;
	} cases[] = {
	    {"sampled pixel red", 4, 4, 0, true},
	    {"sampled pixel blue", 8, 8, 2, true},
	    {"sampled pixel alpha", 4, 4, 3, false},
	    {"pixel between samples", 1, 0, 0, false},
	    {"row between samples", 0, 2, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		std::vector<uint8_t> edited = pixels;
		// Pixel (x, y) starts at byte y × pitch + x × 4, and xor with 0xff flips every bit of the
		// chosen byte.
		edited[c.y * pitch + c.x * 4 + c.byte] ^= 0xff;
		EXPECT_EQ(comp_native_pixel_hash(edited.data(), w, h, pitch) != base, c.changes);
	}
	// The row padding is not read.
	std::vector<uint8_t> padded = pixels;
	// Byte 39 is padding, past the 36 bytes of pixels in row 0.
	padded[pitch - 1] = 0;
	EXPECT_EQ(comp_native_pixel_hash(padded.data(), w, h, pitch), base);
}

TEST(native_logic_masks, CanvasRegionOfAFrame)
{
	// Local-2D and zone-3D layers are reported by kind. A region is valid when the frame has
	// either kind or an authored mask and the client has a size. A valid region covers the whole
	// client from (0, 0); an invalid one is zero-sized.
	struct
	{
		const char *label;
		std::vector<uint32_t> types;
		bool authored;
		uint32_t cw, ch;
		bool local2d, zone3d, valid;
	} cases[] = {
	    {"projection only", {KVB_LAYER_PROJECTION}, false, 800, 600, false, false, false},
	    {"Local-2D layer", {KVB_LAYER_PROJECTION, KVB_LAYER_LOCAL_2D}, false, 800, 600, true, false, true},
	    {"zone-3D layer", {KVB_LAYER_ZONE_3D}, false, 800, 600, false, true, true},
	    {"authored mask", {KVB_LAYER_PROJECTION}, true, 800, 600, false, false, true},
	    {"empty client", {KVB_LAYER_LOCAL_2D}, true, 800, 0, true, false, false},
	    {"no layers", {}, false, 800, 600, false, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		auto la = make_layers();
		for (uint32_t t : c.types) {
			// Local-2D layers get no views, the others two.
			add_layer(*la, t, t == KVB_LAYER_LOCAL_2D ? 0 : 2);
		}
		// Both flags start at the opposite value to prove the call writes them.
		bool local2d = !c.local2d, zone3d = !c.zone3d;
		comp_native_layer_kinds(la.get(), &local2d, &zone3d);
		EXPECT_EQ(local2d, c.local2d);
		EXPECT_EQ(zone3d, c.zone3d);
		const comp_native_region r = comp_native_canvas_region(la.get(), c.authored, c.cw, c.ch);
		EXPECT_EQ(r.valid, c.valid);
		EXPECT_EQ(r.x, 0);
		EXPECT_EQ(r.y, 0);
		EXPECT_EQ(r.width, c.valid ? c.cw : 0u);
		EXPECT_EQ(r.height, c.valid ? c.ch : 0u);
	}
}

TEST(native_logic_keys, GeometrySignatureChangesWithEachInput)
{
	const comp_native_layout layout{2, 2, 1, 960, 1080};
	const comp_native_region region{true, 0, 0, 1920, 1080};
	const uint64_t base = comp_native_geometry_signature(&layout, &region, false);
	// Unlike the layout key, the geometry signature includes the view size, every region field
	// including validity, and the zero copy flag. Each single change must differ from base.
	struct
	{
		const char *label;
		comp_native_layout layout;
		comp_native_region region;
		bool zc;
	} cases[] = {
	    {"view width", {2, 2, 1, 961, 1080}, region, false},
	    {"view height", {2, 2, 1, 960, 1079}, region, false},
	    {"columns", {2, 4, 1, 960, 1080}, region, false},
	    {"rows", {2, 2, 2, 960, 1080}, region, false},
	    {"region validity", layout, {false, 0, 0, 1920, 1080}, false},
	    {"region x", layout, {true, 1, 0, 1920, 1080}, false},
	    {"region y", layout, {true, 0, -1, 1920, 1080}, false},
	    {"region width", layout, {true, 0, 0, 1919, 1080}, false},
	    {"region height", layout, {true, 0, 0, 1920, 1081}, false},
	    {"zero copy", layout, region, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_NE(comp_native_geometry_signature(&c.layout, &c.region, c.zc), base);
	}
	// The same inputs give the same value again.
	EXPECT_EQ(comp_native_geometry_signature(&layout, &region, false), base);
}

/*
 * Timing.
 */

TEST(native_logic_timing, PeriodsAndTicks)
{
	// 0 Hz falls back to the 60 Hz values for both the period and the tick. 1 Hz keeps a 1 s frame
	// period while the tick still uses 60 Hz. The sleep shrinks with the period: 4 ms, or 1 ms
	// when partitioned, at 60 Hz, and 2 or 0 ms at 120 Hz.
	struct
	{
		float hz;
		int64_t frame_period;
		uint64_t repaint_period;
		uint32_t sleep_ms, partition_sleep_ms;
	} cases[] = {
	    // The frame period rounds in single precision, the tick in double.
	    {60.0f, 16666667, 16666666, 4, 1},
	    {120.0f, 8333333, 8333333, 2, 0},
	    {30.0f, 33333334, 33333333, 8, 2},
	    {0.0f, 16666667, 16666666, 4, 1},
	    {1.0f, 1000000000, 16666666, 4, 1}, // the tick treats 1 Hz as 60
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.hz);
		EXPECT_EQ(comp_native_frame_period_ns(c.hz), c.frame_period);
		const uint64_t period = comp_native_repaint_period_ns(c.hz);
		EXPECT_EQ(period, c.repaint_period);
		EXPECT_EQ(comp_native_repaint_sleep_ms(period, false), c.sleep_ms);
		EXPECT_EQ(comp_native_repaint_sleep_ms(period, true), c.partition_sleep_ms);
	}
	// 0 and 1 Hz are refused; 2 Hz and 59.94 Hz are accepted.
	EXPECT_FALSE(comp_native_refresh_rate_usable(0.0));
	EXPECT_FALSE(comp_native_refresh_rate_usable(1.0));
	EXPECT_TRUE(comp_native_refresh_rate_usable(2.0));
	EXPECT_TRUE(comp_native_refresh_rate_usable(59.94));
}

TEST(native_logic_timing, PredictedDisplayTimesStrictlyIncrease)
{
	// A positive horizon is added to now; otherwise now plus two periods is used. The result must
	// lie above the last prediction, so it becomes last + 1 when it would not: 1200 against 1200
	// gives 1201, and 1050 against 5000 gives 5001.
	struct
	{
		const char *label;
		int64_t now, horizon, period, last, want;
	} cases[] = {
	    {"horizon given", 1000, 300, 100, 0, 1300},
	    {"no horizon: two periods", 1000, 0, 100, 0, 1200},
	    {"negative horizon: two periods", 1000, -5, 100, 0, 1200},
	    {"same as the last prediction", 1000, 0, 100, 1200, 1201},
	    {"earlier than the last prediction", 1000, 50, 100, 5000, 5001},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(comp_native_predict_display_ns(c.now, c.horizon, c.period, c.last), c.want);
	}
	// Two predictions in the same nanosecond.
	int64_t last = 0;
	// With now fixed at 5000 the predictions run 5200, 5201, 5202.
	for (int i = 0; i < 3; i++) {
		const int64_t next = comp_native_predict_display_ns(5000, 0, 100, last);
		EXPECT_GT(next, last);
		last = next;
	}
}

TEST(native_logic_timing, FramePacingByDisplayTime)
{
	// The sleep is the time until the slot, capped at one period, and is 0 when the frame is late
	// or on time. The next slot is then now + sleep + period. Early at 1040 with slot 1100 sleeps
	// 60 and sets 1200. Late at 1350 sleeps 0 and sets 1450. A slot of 5000 at 1000 sleeps only
	// 100 and sets 1200. A slot of 0 means none yet, and a period of 0 never sleeps.
	struct
	{
		const char *label;
		int64_t now, period, next;
		int64_t want_sleep, want_next;
	} cases[] = {
	    {"the first frame starts at once", 1000, 100, 0, 0, 1100},
	    {"a frame called early waits for its slot", 1040, 100, 1100, 60, 1200},
	    {"a frame called on its slot does not wait", 1100, 100, 1100, 0, 1200},
	    {"a late frame starts at once and the grid restarts from it", 1350, 100, 1100, 0, 1450},
	    {"never more than one period", 1000, 100, 5000, 100, 1200},
	    {"no period: never a wait", 1000, 0, 1100, 0, 1000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		int64_t next = c.next;
		EXPECT_EQ(comp_native_pace_frame_ns(c.now, c.period, &next), c.want_sleep);
		EXPECT_EQ(next, c.want_next);
	}
	// A loop slower than the display never sleeps; one faster runs at the
	// display's rate.
	int64_t next = 0;
	int64_t slept = 0;
	// Frames 150 ns apart always arrive after their 100 ns slot, so nothing is slept.
	for (int64_t now = 0; now < 1000; now += 150) {
		slept += comp_native_pace_frame_ns(now, 100, &next);
	}
	EXPECT_EQ(slept, 0);
	next = 0;
	int64_t now = 0;
	// Each frame takes 30 ns of work. The first starts at once and each later one sleeps 70 to
	// reach its slot, so ten frames end at 9 × 100 + 30.
	for (int i = 0; i < 10; i++) {
		now += comp_native_pace_frame_ns(now, 100, &next) + 30;
	}
	EXPECT_EQ(now, 9 * 100 + 30);
}

/*
 * Panel metrics.
 */

TEST(native_logic_panel, WindowMetrics)
{
	// A 0.6 x 0.3 m panel of 3000 x 1500 pixels at desktop (1000, 200):
	// 0.2 mm per pixel.
	const comp_native_panel panel{0.6f, 0.3f, 3000, 1500, 1000, 200};
	// At 0.2 mm per pixel, a 1000x500 client at (2000, 700) is centred on (2500, 950), the panel's
	// centre, so the offsets are 0 and the size is 0.2 by 0.1 m. Moving 1000 px left gives x -0.2,
	// and moving 500 px up gives y +0.1, so y grows upward. A 1001x501 client's centre is half a
	// pixel right and below, giving +0.0001 and -0.0001.
	struct
	{
		const char *label;
		comp_native_panel panel;
		uint32_t cw, ch;
		int32_t sx, sy;
		bool valid;
		float off_x, off_y, w_m, h_m;
	} cases[] = {
	    {"centred", panel, 1000, 500, 2000, 700, true, 0.0f, 0.0f, 0.2f, 0.1f},
	    {"left half: negative x", panel, 1000, 500, 1000, 700, true, -0.2f, 0.0f, 0.2f, 0.1f},
	    {"above the middle: positive y", panel, 1000, 500, 2000, 200, true, 0.0f, 0.1f, 0.2f, 0.1f},
	    {"odd client size keeps the half pixel", panel, 1001, 501, 2000, 700, true, 0.0001f, -0.0001f, 0.2002f,
	     0.1002f},
	    {"empty client", panel, 0, 500, 2000, 700, false, 0, 0, 0, 0},
	    {"panel without pixels", {0.6f, 0.3f, 0, 1500, 0, 0}, 1000, 500, 0, 0, false, 0, 0, 0, 0},
	    {"panel without metres", {0.0f, 0.3f, 3000, 1500, 0, 0}, 1000, 500, 0, 0, false, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		kvb_dp_window_metrics m;
		// The 0xab fill lets invalid rows prove the call clears the output, as they expect zeros.
		std::memset(&m, 0xab, sizeof(m));
		EXPECT_EQ(comp_native_window_metrics(&c.panel, c.cw, c.ch, c.sx, c.sy, &m), c.valid);
		EXPECT_EQ(m.valid, c.valid ? 1 : 0);
		if (!c.valid) {
			EXPECT_EQ(m.window_pixel_width, 0u);
			EXPECT_EQ(m.display_width_m, 0.0f);
			continue;
		}
		EXPECT_NEAR(m.window_center_offset_x_m, c.off_x, 1e-6);
		EXPECT_NEAR(m.window_center_offset_y_m, c.off_y, 1e-6);
		EXPECT_NEAR(m.window_width_m, c.w_m, 1e-6);
		EXPECT_NEAR(m.window_height_m, c.h_m, 1e-6);
		EXPECT_EQ(m.display_pixel_width, 3000u);
		EXPECT_EQ(m.display_screen_left, 1000);
		EXPECT_EQ(m.window_pixel_width, c.cw);
		EXPECT_EQ(m.window_screen_top, c.sy);
		// The eye z offset stays 0 in every valid row.
		EXPECT_EQ(m.eye_offset_z_m, 0.0f);
	}
}

/*
 * Capture.
 */

TEST(native_logic_capture, WhichPointServesAnOrder)
{
	u_atlas_capture_order atlas{};
	atlas.requested = 1;
	atlas.projection = U_ATLAS_CAPTURE_ATLAS;
	u_atlas_capture_order projection = atlas;
	projection.projection = U_ATLAS_CAPTURE_PROJECTION;
	u_atlas_capture_order none{};
	// A projection order is served after the projection pass and an atlas order at the end of the
	// frame. The zero copy point serves an atlas order, and a projection order only when any is
	// true. With no request, or a null order, nothing is due.
	struct
	{
		const char *label;
		const u_atlas_capture_order *order;
		comp_native_capture_point point;
		bool any;
		bool due;
	} cases[] = {
	    {"projection order after the projection pass", &projection, COMP_NATIVE_CAPTURE_AFTER_PROJECTION, true,
	     true},
	    {"atlas order waits for the present", &atlas, COMP_NATIVE_CAPTURE_AFTER_PROJECTION, true, false},
	    {"atlas order at the end", &atlas, COMP_NATIVE_CAPTURE_END_OF_FRAME, true, true},
	    {"projection order not at the end", &projection, COMP_NATIVE_CAPTURE_END_OF_FRAME, true, false},
	    {"zero copy serves a projection order (D3D11)", &projection, COMP_NATIVE_CAPTURE_ZERO_COPY, true, true},
	    {"zero copy keeps a projection order pending (GL)", &projection, COMP_NATIVE_CAPTURE_ZERO_COPY, false,
	     false},
	    {"zero copy serves an atlas order", &atlas, COMP_NATIVE_CAPTURE_ZERO_COPY, false, true},
	    {"no order", &none, COMP_NATIVE_CAPTURE_END_OF_FRAME, true, false},
	    {"null order", nullptr, COMP_NATIVE_CAPTURE_ZERO_COPY, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(comp_native_capture_due(c.order, c.point, c.any), c.due);
	}
}

TEST(native_logic_capture, LayoutAndContentSize)
{
	// The frame's layout is used when it has a view size; otherwise the renderer's view size and
	// grid are used, with a zero grid counting as 1x1. Content is view size times grid: 960x1080
	// on 2x1 gives 1920x1080, and 640x360 on 2x2 gives 1280x720. With no view size anywhere the
	// call fails.
	struct
	{
		const char *label;
		comp_native_layout frame;
		uint32_t rvw, rvh, rc, rr;
		bool ok;
		uint32_t content_w, content_h;
	} cases[] = {
	    {"the frame's layout", {2, 2, 1, 960, 1080}, 100, 100, 4, 4, true, 1920, 1080},
	    {"mono frame layout", {1, 1, 1, 1920, 1080}, 100, 100, 4, 4, true, 1920, 1080},
	    {"no frame yet: the renderer's", {0, 0, 0, 0, 0}, 640, 360, 2, 2, true, 1280, 720},
	    {"renderer without a grid: 1x1", {0, 0, 0, 0, 0}, 640, 360, 0, 0, true, 640, 360},
	    {"frame with a zero view size: the renderer's", {2, 2, 1, 0, 1080}, 640, 360, 2, 1, true, 1280, 360},
	    {"no view size anywhere", {0, 0, 0, 0, 0}, 0, 360, 2, 1, false, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		comp_native_layout got{};
		ASSERT_EQ(comp_native_capture_layout(&c.frame, c.rvw, c.rvh, c.rc, c.rr, &got), c.ok);
		if (!c.ok) {
			continue;
		}
		uint32_t w = 0, h = 0;
		ASSERT_TRUE(comp_native_content_size(&got, &w, &h));
		EXPECT_EQ(w, c.content_w);
		EXPECT_EQ(h, c.content_h);
	}
	// A grid with zero rows gives no content size and leaves the outputs untouched.
	const comp_native_layout zero_rows{2, 2, 0, 960, 1080};
	uint32_t w = 7, h = 7;
	EXPECT_FALSE(comp_native_content_size(&zero_rows, &w, &h));
	EXPECT_EQ(w, 7u);
}

TEST(native_logic_capture, OpaqueAndResample)
{
	std::vector<uint8_t> px = {1, 2, 3, 0, 4, 5, 6, 128};
	// Both pixels keep their colour and get alpha 255.
	comp_native_rgba8_make_opaque(px.data(), 2);
	EXPECT_EQ(px, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));

	// 2 x 1 source black to white, resampled to 3 x 2: the middle column is
	// the rounded mean, the rows repeat.
	const std::vector<uint8_t> src = {0, 0, 0, 0, 255, 255, 255, 255};
	// dst is pre-filled with 7 so any pixel left unwritten would show.
	std::vector<uint8_t> dst(3 * 2 * 4, 7);
	comp_native_rgba8_resample(src.data(), 2, 1, dst.data(), 3, 2);
	for (uint32_t y = 0; y < 2; y++) {
		SCOPED_TRACE(y);
		EXPECT_EQ(dst[(y * 3 + 0) * 4], 0);
		// The middle output column lies halfway between the two source pixels: (0 + 255) / 2 =
		// 127.5, rounded to 128.
		EXPECT_EQ(dst[(y * 3 + 1) * 4], 128);
		EXPECT_EQ(dst[(y * 3 + 2) * 4 + 3], 255);
	}
	// An output of one pixel samples the source's first pixel.
	std::vector<uint8_t> one(4, 7);
	comp_native_rgba8_resample(src.data(), 2, 1, one.data(), 1, 1);
	EXPECT_EQ(one, (std::vector<uint8_t>{0, 0, 0, 0}));
	// Same size copies exactly.
	std::vector<uint8_t> same(8, 7);
	comp_native_rgba8_resample(src.data(), 2, 1, same.data(), 2, 1);
	EXPECT_EQ(same, src);
}

TEST(native_logic_capture, TempPngPath)
{
	// The path is the directory, a backslash, the prefix, an underscore, the name and .png.
	char path[64];
	ASSERT_TRUE(comp_native_temp_png_path("C:\\Temp", "hvn_woven", "app", path, sizeof(path)));
	EXPECT_STREQ(path, "C:\\Temp\\hvn_woven_app.png");
	// An empty or null directory fails.
	EXPECT_FALSE(comp_native_temp_png_path("", "hvn_woven", "app", path, sizeof(path)));
	EXPECT_FALSE(comp_native_temp_png_path(nullptr, "hvn_woven", "app", path, sizeof(path)));
	char tiny[16];
	// The full path does not fit in 16 bytes, so the call fails and leaves the buffer as an empty
	// string.
	EXPECT_FALSE(comp_native_temp_png_path("C:\\Temp", "hvn_woven", "repaint", tiny, sizeof(tiny)));
	EXPECT_STREQ(tiny, "");
}

/*
 * Zone frames on a processor without local zones.
 */

// The processor's answer and how often it was asked.
struct zone_support
{
	// answer is what the processor reports about local zones; asked counts the calls.
	bool answer = false;
	int asked = 0;
};

bool
ask_zone_support(void *ctx)
{
	// ctx is the zone_support of the running row.
	auto *z = static_cast<zone_support *>(ctx);
	z->asked++;
	return z->answer;
}

// Runs of frames (Z: with zone-3D layers, '.': without) against a processor
// that does or does not show local zones: which frames ask for 3D on the
// whole panel, how often the processor is asked, and the state left behind.
TEST(native_logic_zones, ForcedThreeDIsAskedOnceAndReArmedByAFrameWithoutZones)
{
	const struct
	{
		// A zone frame while not forced asks the processor. If the processor lacks local zones, or
		// there is no callback, the flag is set and that frame requests 3D. Later zone frames see
		// the flag and neither ask nor request. A frame without zones clears the flag, so the next
		// zone frame asks again: "ZZ.Z" gives "1001" with 2 asks. A supporting processor is asked
		// on every zone frame and never forced.
		const char *label;
		const char *frames;
		bool supported;
		bool has_question; // false: no processor answers at all
		const char *want_requests; // '1' where the frame asks for 3D
		int want_asked;
		bool want_forced;
	} cases[] = {
	    {"zones on an unsupporting processor ask once", "ZZZ", false, true, "100", 1, true},
	    {"a frame without zones re-arms", "ZZ.Z", false, true, "1001", 2, true},
	    {"frames without zones leave it clear", "...", false, true, "000", 0, false},
	    {"zones end the run cleared", "Z.", false, true, "10", 1, false},
	    {"a processor with local zones is never forced", "ZZ.Z", true, true, "0000", 3, false},
	    {"no processor to ask counts as unsupported", "ZZ.Z", false, false, "1001", 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		zone_support z;
		z.answer = c.supported;
		bool forced = false;
		std::string requests;
		for (const char *f = c.frames; *f != '\0'; f++) {
			// The step takes whether this frame has zones, the flag to update, and the question
			// callback or null.
			const bool asks = comp_native_zones_force_3d_step(*f == 'Z', &forced,
			                                                  c.has_question ? ask_zone_support : nullptr, &z);
			requests += asks ? '1' : '0';
		}
		EXPECT_EQ(requests, c.want_requests);
		EXPECT_EQ(z.asked, c.want_asked);
		EXPECT_EQ(forced, c.want_forced);
	}
}

} // namespace
