// The renderer's resources on the test platform: the tile grid taken from the
// head, the atlas geometry, grow-only reallocation with its generation, the
// tile-grid view-size rule and the frame layout.
#include "d3d11_render_fixture.h"

#include <memory>

using namespace d3d11_render_test;

namespace {

// A head whose active rendering mode has this tile grid.
struct test_head
{
	// Held through unique_ptr so the kvb_device pointer handed to the renderer, and device->hmd,
	// keep their addresses even if the test_head itself is moved.
	std::unique_ptr<kvb_device> device = std::make_unique<kvb_device>();
	std::unique_ptr<kvb_hmd_parts> hmd = std::make_unique<kvb_hmd_parts>();

	// Every one of the mode_count modes gets the same grid; active is not checked against
	// mode_count, so a case can point past the filled modes.
	test_head(uint32_t columns, uint32_t rows, uint32_t active = 0, uint32_t mode_count = 1)
	{
		*device = {};
		*hmd = {};
		device->hmd = hmd.get();
		device->rendering_mode_count = mode_count;
		for (uint32_t i = 0; i < mode_count; i++) {
			device->rendering_modes[i].mode_index = i;
			device->rendering_modes[i].tile_columns = columns;
			device->rendering_modes[i].tile_rows = rows;
		}
		// The active mode is chosen through the hmd parts, not through the device's mode list.
		hmd->current_rendering_mode = active;
	}
};

class RendererAtlas : public RendererFixture
{};

// One creation with its inputs and the grid and atlas size it must produce.
struct create_case
{
	const char *label;
	int head_columns; // -1: no head
	uint32_t head_rows;
	uint32_t active;
	// target_h is the height of the output target, which can make the atlas taller than the tile
	// rows need.
	uint32_t view_w, view_h, target_h;
	uint32_t want_columns, want_rows;
	uint32_t want_atlas_w, want_atlas_h;
};

TEST_F(RendererAtlas, CreationTakesTheGridFromTheActiveModeAndSizesTheAtlas)
{
	// Atlas width is columns x view_w (2 x 1920 = 3840); height is the larger of rows x view_h and
	// target_h (1080 vs 1200 gives 1200, 2 x 64 = 128 vs 300 gives 300, 128 vs 0 gives 128). No
	// head, a 0 x 0 mode and an active index past the modes all yield 2 x 1.
	const create_case cases[] = {
	    {"no head: 2 x 1", -1, 0, 0, 1920, 1080, 1200, 2, 1, 3840, 1200},
	    {"mode with 0 x 0 tiles: 2 x 1", 0, 0, 0, 64, 64, 64, 2, 1, 128, 64},
	    {"mode 4 x 2", 4, 2, 0, 64, 64, 0, 4, 2, 256, 128},
	    {"target taller than the grid", 2, 2, 0, 64, 64, 300, 2, 2, 128, 300},
	    {"active index past the modes: 2 x 1", 4, 2, 3, 64, 64, 64, 2, 1, 128, 64},
	};
	for (const create_case &c : cases) {
		SCOPED_TRACE(c.label);
		// The renderer is destroyed at the end of each iteration, before head goes out of scope,
		// so it never outlives the device it was given.
		std::unique_ptr<test_head> head;
		if (c.head_columns >= 0) {
			head = std::make_unique<test_head>(static_cast<uint32_t>(c.head_columns), c.head_rows, c.active);
		}
		create(c.view_w, c.view_h, c.target_h, head ? head->device.get() : nullptr);
		uint32_t columns = 0, rows = 0, aw = 0, ah = 0;
		comp_d3d11_renderer_get_tiles(renderer, &columns, &rows);
		comp_d3d11_renderer_get_atlas_size(renderer, &aw, &ah);
		EXPECT_EQ(columns, c.want_columns);
		EXPECT_EQ(rows, c.want_rows);
		EXPECT_EQ(aw, c.want_atlas_w);
		EXPECT_EQ(ah, c.want_atlas_h);
		// Right after creation the texture height equals the allocated atlas height.
		EXPECT_EQ(comp_d3d11_renderer_get_texture_height(renderer), c.want_atlas_h);

		D3D11_TEXTURE2D_DESC td;
		comp_d3d11_renderer_get_atlas(renderer)->GetDesc(&td);
		EXPECT_EQ(td.Width, c.want_atlas_w);
		EXPECT_EQ(td.Height, c.want_atlas_h);
		EXPECT_EQ(td.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
		// create was passed false for sharing, so the texture carries no misc flags.
		EXPECT_EQ(td.MiscFlags, 0u);
		EXPECT_NE(comp_d3d11_renderer_get_atlas_srv(renderer), nullptr);
		// Not shared: no handle, and the one allocation is generation 1.
		EXPECT_EQ(comp_d3d11_renderer_get_atlas_shared_handle(renderer), nullptr);
		EXPECT_EQ(comp_d3d11_renderer_get_atlas_generation(renderer), 1u);
		// destroy clears the pointer, so the next create starts from null and TearDown's destroy
		// does nothing.
		comp_d3d11_renderer_destroy(&renderer);
		EXPECT_EQ(renderer, nullptr);
	}
}

TEST_F(RendererAtlas, NullArgumentsAreRefusedOrIgnored)
{
	comp_d3d11_renderer_owner no_device = {nullptr, nullptr, nullptr, &kFakeImages, false};
	// Preset to a non-null value so the check below proves that a failed create writes null.
	comp_d3d11_renderer *r = reinterpret_cast<comp_d3d11_renderer *>(1);
	EXPECT_EQ(comp_d3d11_renderer_create(&no_device, 64, 64, 64, false, &r), KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(r, nullptr);
	// These calls only need to return their failure value or do nothing; none may crash on a null
	// renderer.
	EXPECT_EQ(comp_d3d11_renderer_resize(nullptr, 64, 64, 64), KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(comp_d3d11_renderer_get_atlas_generation(nullptr), 0u);
	EXPECT_EQ(comp_d3d11_renderer_get_atlas_shared_handle(nullptr), nullptr);
	comp_d3d11_renderer_set_legacy(nullptr, true);
	comp_d3d11_renderer_destroy(nullptr);
	comp_d3d11_renderer *none = nullptr;
	// destroy accepts both a null address and an address holding null.
	comp_d3d11_renderer_destroy(&none);
}

// One resize step and what it must leave.
struct resize_step
{
	const char *label;
	uint32_t view_w, view_h, target_h;
	uint32_t want_view_w, want_view_h;
	uint32_t want_alloc_w, want_alloc_h;
	uint32_t want_tex_h;
	uint64_t want_generation;
};

// The steps run in order on one renderer, each judged against the allocation the previous one
// left.
TEST_F(RendererAtlas, ResizeOnlyGrowsTheAtlasAndCountsEachReallocation)
{
	// No head, so 2 x 1: atlas 2 x 256 = 512 by 128, generation 1.
	create(256, 128, 128); // 2 x 1: 512 x 128
	// Worked: "wider" needs 2 x 300 = 600 > 512, so a new texture and generation 2; "taller
	// target" needs 2 x 100 = 200 (fits in 600) by 400 (> 128), generation 3. The view is raised
	// to at least 64, and the texture height follows the current need (max(64, 10) = 64) while the
	// allocation stays at its high-water mark 600 x 400.
	const resize_step steps[] = {
	    {"smaller view: kept", 128, 64, 64, 128, 64, 512, 128, 64, 1},
	    {"back to the first size: still fits", 256, 128, 128, 256, 128, 512, 128, 128, 1},
	    {"wider: reallocated", 300, 128, 128, 300, 128, 600, 128, 128, 2},
	    {"taller target: reallocated, width kept", 100, 100, 400, 100, 100, 600, 400, 400, 3},
	    {"tiny view: raised to 64", 10, 10, 10, 64, 64, 600, 400, 64, 3},
	    {"shrunk: the allocation stays at the maximum", 64, 64, 64, 64, 64, 600, 400, 64, 3},
	};
	for (const resize_step &s : steps) {
		SCOPED_TRACE(s.label);
		ASSERT_EQ(comp_d3d11_renderer_resize(renderer, s.view_w, s.view_h, s.target_h), KVB_SUCCESS);
		uint32_t vw = 0, vh = 0, aw = 0, ah = 0;
		comp_d3d11_renderer_get_view_size(renderer, &vw, &vh);
		comp_d3d11_renderer_get_atlas_size(renderer, &aw, &ah);
		EXPECT_EQ(vw, s.want_view_w);
		EXPECT_EQ(vh, s.want_view_h);
		EXPECT_EQ(aw, s.want_alloc_w);
		EXPECT_EQ(ah, s.want_alloc_h);
		EXPECT_EQ(comp_d3d11_renderer_get_texture_height(renderer), s.want_tex_h);
		EXPECT_EQ(comp_d3d11_renderer_get_atlas_generation(renderer), s.want_generation);
		D3D11_TEXTURE2D_DESC td;
		comp_d3d11_renderer_get_atlas(renderer)->GetDesc(&td);
		EXPECT_EQ(td.Width, s.want_alloc_w);
		EXPECT_EQ(td.Height, s.want_alloc_h);
	}
}

// The platform has no NT-shared D3D11 resources: a shared atlas still works,
// without a handle, and every reallocation still raises the generation.
TEST_F(RendererAtlas, SharedAtlasWithoutAPlatformHandleStillWorks)
{
	comp_d3d11_renderer_owner o = owner();
	// true asks for a shared atlas; creation must still succeed where no shared handle exists.
	ASSERT_EQ(comp_d3d11_renderer_create(&o, 64, 64, 64, true, &renderer), KVB_SUCCESS);
	EXPECT_EQ(comp_d3d11_renderer_get_atlas_generation(renderer), 1u);
	// The handle may be null here; it is compared below only when one was returned.
	void *first = comp_d3d11_renderer_get_atlas_shared_handle(renderer);
	ASSERT_EQ(comp_d3d11_renderer_resize(renderer, 128, 128, 128), KVB_SUCCESS);
	// 2 x 128 = 256 exceeds the 128-wide atlas, so resize reallocates and raises the generation.
	EXPECT_EQ(comp_d3d11_renderer_get_atlas_generation(renderer), 2u);
	if (first != nullptr) {
		EXPECT_NE(comp_d3d11_renderer_get_atlas_shared_handle(renderer), first);
	}
	EXPECT_NE(comp_d3d11_renderer_get_atlas_srv(renderer), nullptr);
}

struct grid_case
{
	const char *label;
	bool legacy;
	uint32_t columns, rows;
	uint32_t want_view_w, want_view_h;
};

TEST_F(RendererAtlas, ATileGridChangeKeepsTheTileAreaUnlessLegacy)
{
	// Worked: 320 x 200 on 2 x 1 is a 640 x 200 tile area; 4 x 1 gives 640 / 4 = 160 by 200, 2 x 2
	// gives 320 by 200 / 2 = 100. With 0 columns the width stays 320. Legacy keeps the view size
	// whatever the grid.
	const grid_case cases[] = {
	    {"2 x 1 to 4 x 1 halves the width", false, 4, 1, 160, 200},
	    {"2 x 1 to 2 x 2 halves the height", false, 2, 2, 320, 100},
	    {"0 columns keep the width", false, 0, 1, 320, 200},
	    {"legacy keeps the view size", true, 4, 2, 320, 200},
	};
	for (const grid_case &c : cases) {
		SCOPED_TRACE(c.label);
		// A fresh renderer per case, destroyed at its end, so every case starts from the 2 x 1
		// grid.
		create(320, 200, 200);
		comp_d3d11_renderer_set_legacy(renderer, c.legacy);
		comp_d3d11_renderer_set_tile_layout(renderer, c.columns, c.rows);
		uint32_t vw = 0, vh = 0, columns = 0, rows = 0;
		comp_d3d11_renderer_get_view_size(renderer, &vw, &vh);
		comp_d3d11_renderer_get_tiles(renderer, &columns, &rows);
		EXPECT_EQ(vw, c.want_view_w);
		EXPECT_EQ(vh, c.want_view_h);
		EXPECT_EQ(columns, c.columns);
		EXPECT_EQ(rows, c.rows);
		comp_d3d11_renderer_destroy(&renderer);
	}
}

struct layout_case
{
	const char *label;
	uint32_t columns, rows;
	std::vector<std::pair<uint32_t, uint32_t>> layers; // type, view count
	comp_native_layout want;
};

TEST_F(RendererAtlas, FrameLayoutFromTheGridAndTheFirstProjectionViews)
{
	// View count comes from the first projection, zone-3D or projection-with-depth layer, capped
	// at columns x rows (4 on 2 x 1 gives 2); without one it is columns x rows capped at 8 (3 x 3
	// gives 8). One view, or 0 counted as 1, is mono: one tile over the whole grid, 2 x 100 = 200
	// wide and rows x 50 high.
	const layout_case cases[] = {
	    {"2 views on 2 x 2", 2, 2, {{KVB_LAYER_PROJECTION, 2}}, {2, 2, 2, 100, 50}},
	    {"no projection on 3 x 3: at most 8", 3, 3, {{KVB_LAYER_QUAD, 0}}, {8, 3, 3, 100, 50}},
	    {"no layers on 2 x 1", 2, 1, {}, {2, 2, 1, 100, 50}},
	    {"1 view: mono over the whole grid", 2, 1, {{KVB_LAYER_PROJECTION, 1}}, {1, 1, 1, 200, 50}},
	    {"0 views count as 1", 2, 2, {{KVB_LAYER_PROJECTION, 0}}, {1, 1, 1, 200, 100}},
	    {"more views than tiles", 2, 1, {{KVB_LAYER_PROJECTION, 4}}, {2, 2, 1, 100, 50}},
	    {"zone-3D layer counts", 4, 1, {{KVB_LAYER_WINDOW_SPACE, 0}, {KVB_LAYER_ZONE_3D, 3}}, {3, 4, 1, 100, 50}},
	    {"only the first projection counts", 4, 1, {{KVB_LAYER_PROJECTION, 2}, {KVB_LAYER_PROJECTION, 4}},
	     {2, 4, 1, 100, 50}},
	    {"projection with depth counts", 3, 1, {{KVB_LAYER_PROJECTION_DEPTH, 3}}, {3, 3, 1, 100, 50}},
	};
	create(100, 50, 50);
	// Legacy mode so that changing the grid in each case leaves the 100 x 50 view size untouched.
	comp_d3d11_renderer_set_legacy(renderer, true);
	for (const layout_case &c : cases) {
		SCOPED_TRACE(c.label);
		comp_d3d11_renderer_set_tile_layout(renderer, c.columns, c.rows);
		*layers = {};
		for (const auto &[type, views] : c.layers) {
			comp_layer &slot = layers->layers[layers->layer_count++];
			slot.data.type = type;
			slot.data.view_count = views;
		}
		comp_native_layout got = {};
		comp_d3d11_renderer_get_layout(renderer, layers.get(), &got);
		EXPECT_EQ(got.view_count, c.want.view_count);
		EXPECT_EQ(got.tile_columns, c.want.tile_columns);
		EXPECT_EQ(got.tile_rows, c.want.tile_rows);
		EXPECT_EQ(got.view_width, c.want.view_width);
		EXPECT_EQ(got.view_height, c.want.view_height);
	}
}

struct viewport_case
{
	const char *label;
	comp_native_layout layout;
	uint32_t index, target_w, target_h;
	D3D11_VIEWPORT want;
};

TEST_F(RendererAtlas, ViewViewportIsTheTileOrTheClippedMonoArea)
{
	// 2 x 1 grid; tex_h is max(50, 120) = 120.
	create(100, 50, 120); // tex_h 120
	// View i sits at ((i % columns) x view_width, (i / columns) x view_height): view 3 of 2 x 2 is
	// at (100, 50). Mono takes the target size clipped to the 200-wide mono area and to tex_h: 150
	// x 40 stays, 400 x 500 becomes 200 x 120.
	const viewport_case cases[] = {
	    {"view 0 of 2 x 2", {4, 2, 2, 100, 50}, 0, 200, 100, {0, 0, 100, 50, 0, 1}},
	    {"view 3 of 2 x 2", {4, 2, 2, 100, 50}, 3, 200, 100, {100, 50, 100, 50, 0, 1}},
	    {"view 2 of 3 x 1", {3, 3, 1, 100, 50}, 2, 300, 50, {200, 0, 100, 50, 0, 1}},
	    {"mono clipped to the target", {1, 1, 1, 200, 50}, 0, 150, 40, {0, 0, 150, 40, 0, 1}},
	    {"mono clipped to tex_h", {1, 1, 1, 200, 50}, 0, 400, 500, {0, 0, 200, 120, 0, 1}},
	};
	for (const viewport_case &c : cases) {
		SCOPED_TRACE(c.label);
		// The viewport is set on the shared context, so it is read back from there.
		comp_d3d11_renderer_set_view_viewport(renderer, c.index, &c.layout, c.target_w, c.target_h);
		D3D11_VIEWPORT got = {};
		// In: room for one viewport; out: how many are bound.
		UINT n = 1;
		context->RSGetViewports(&n, &got);
		ASSERT_EQ(n, 1u);
		EXPECT_EQ(got.TopLeftX, c.want.TopLeftX);
		EXPECT_EQ(got.TopLeftY, c.want.TopLeftY);
		EXPECT_EQ(got.Width, c.want.Width);
		EXPECT_EQ(got.Height, c.want.Height);
		EXPECT_EQ(got.MinDepth, 0.0f);
		EXPECT_EQ(got.MaxDepth, 1.0f);
	}
}

} // namespace
