// The output-device split's 2D content rules over tables of cases: the
// Local2D composite's region, destination and mask source, the DP-view
// plans, the mask raster's reuse key and clears, the zone-mask source, the
// HUD texture's plan and the plane formats.
#include "comp_split_2d_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Split2dFormats, PlaneAndScratchFormats)
{
	struct row
	{
		uint32_t in, plane, scratch;
	};
	const row rows[] = {
	    {0, 87, 0}, {87, 87, 87}, {28, 28, 28}, {91, 91, 87}, {29, 29, 28}, {10, 10, 10}, {24, 24, 24},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("format " + std::to_string(r.in));
		EXPECT_EQ(comp_split_plane_format_or_default(r.in), r.plane);
		EXPECT_EQ(comp_split_scratch_format(r.in), r.scratch);
	}
}

TEST(Split2dComposite, RegionDestinationAndMaskSource)
{
	const uint32_t L = COMP_XBRIDGE_META_PLANE_LOCAL2D;
	const uint32_t M = COMP_XBRIDGE_META_PLANE_MASK;
	// The Local2D parameters of a frame: region, destination, selector + 1.
	struct local2d
	{
		uint32_t region_w, region_h, dst_x, dst_y, dst_w, dst_h, selector;
	};
	struct row
	{
		const char *label;
		uint8_t present;
		local2d p;
		uint32_t flags, bb_w, bb_h;
		comp_split_composite_outcome outcome;
		comp_split_composite_plan plan; // checked for GO only
	};
	const row rows[] = {
	    {"no Local2D in the frame", 0, {640, 480, 0, 0, 640, 480, 1}, L, 800, 600, COMP_SPLIT_COMPOSITE_NOTHING, {}},
	    {"region inside the back buffer, raster mask", 1, {640, 480, 10, 20, 100, 50, 1}, L, 800, 600,
	     COMP_SPLIT_COMPOSITE_GO, {640, 480, 10, 20, 100, 50, COMP_SPLIT_MASK_FROM_RASTER}},
	    {"region clamped to a smaller back buffer", 1, {1920, 1080, 0, 0, 1920, 1080, 1}, L, 800, 600,
	     COMP_SPLIT_COMPOSITE_GO, {800, 600, 0, 0, 800, 600, COMP_SPLIT_MASK_FROM_RASTER}},
	    {"destination ending past the region is shortened", 1, {400, 300, 350, 280, 100, 100, 1}, L, 800, 600,
	     COMP_SPLIT_COMPOSITE_GO, {400, 300, 350, 280, 50, 20, COMP_SPLIT_MASK_FROM_RASTER}},
	    {"destination starting past the region is empty at its edge", 1, {400, 300, 900, 700, 10, 10, 1}, L, 800,
	     600, COMP_SPLIT_COMPOSITE_GO, {400, 300, 400, 300, 0, 0, COMP_SPLIT_MASK_FROM_RASTER}},
	    {"authored mask carried in the slot", 1, {64, 64, 0, 0, 64, 64, 2}, L | M, 64, 64, COMP_SPLIT_COMPOSITE_GO,
	     {64, 64, 0, 0, 64, 64, COMP_SPLIT_MASK_FROM_AUTHORED_PLANE}},
	    {"authored mask not in the slot", 1, {64, 64, 0, 0, 64, 64, 2}, L, 64, 64, COMP_SPLIT_COMPOSITE_BAIL_MASK, {}},
	    {"Local2D plane not current in the slot", 1, {64, 64, 0, 0, 64, 64, 1}, M, 64, 64,
	     COMP_SPLIT_COMPOSITE_BAIL_PLANE, {}},
	    {"zero region width", 1, {0, 64, 0, 0, 64, 64, 1}, L, 64, 64, COMP_SPLIT_COMPOSITE_BAIL_REGION, {}},
	    {"zero back-buffer height", 1, {64, 64, 0, 0, 64, 64, 1}, L, 64, 0, COMP_SPLIT_COMPOSITE_BAIL_REGION, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		comp_xbridge_frame_meta m = {};
		m.local2d_present = r.present;
		m.region_width = r.p.region_w;
		m.region_height = r.p.region_h;
		m.dst_x = r.p.dst_x;
		m.dst_y = r.p.dst_y;
		m.dst_width = r.p.dst_w;
		m.dst_height = r.p.dst_h;
		m.mask_selector_plus1 = r.p.selector;
		m.plane_flags = r.flags;
		comp_split_composite_plan plan;
		EXPECT_EQ(comp_split_composite_decide(&m, r.bb_w, r.bb_h, &plan), r.outcome);
		if (r.outcome != COMP_SPLIT_COMPOSITE_GO) {
			continue;
		}
		EXPECT_EQ(plan.region_width, r.plan.region_width);
		EXPECT_EQ(plan.region_height, r.plan.region_height);
		EXPECT_EQ(plan.dst_x, r.plan.dst_x);
		EXPECT_EQ(plan.dst_y, r.plan.dst_y);
		EXPECT_EQ(plan.dst_width, r.plan.dst_width);
		EXPECT_EQ(plan.dst_height, r.plan.dst_height);
		EXPECT_EQ(plan.mask_source, r.plan.mask_source);
	}
}

TEST(Split2dDpView, PlansFromPlaneAndCache)
{
	struct row
	{
		const char *label;
		bool has_view;
		uint32_t plane_w, plane_h, plane_fmt, req_fmt;
		comp_split_dp_cache_state cache;
		uint64_t key;
		uint32_t w, h;
		comp_split_dp_view_action action;
		bool differs;
		uint32_t copy_w, copy_h;
	};
	const comp_split_dp_cache_state empty = {false, 0, 0, 0, 0};
	const comp_split_dp_cache_state held = {true, 800, 600, 87, 5};
	const row rows[] = {
	    {"no plane view", false, 800, 600, 87, 87, empty, 1, 800, 600, COMP_SPLIT_DP_VIEW_NONE, false, 0, 0},
	    {"zero width asked", true, 1024, 1024, 87, 87, empty, 1, 0, 600, COMP_SPLIT_DP_VIEW_NONE, false, 0, 0},
	    {"plane already of the size", true, 800, 600, 87, 87, empty, 1, 800, 600, COMP_SPLIT_DP_VIEW_PLANE, false,
	     0, 0},
	    {"plane of the size in another format: handed over, no warning", true, 64, 64, 61, 87, empty, 1, 64, 64,
	     COMP_SPLIT_DP_VIEW_PLANE, false, 0, 0},
	    {"first copy makes the cache", true, 1024, 1024, 87, 87, empty, 5, 800, 600, COMP_SPLIT_DP_VIEW_RECREATE,
	     false, 800, 600},
	    {"same source again is a skip", true, 1024, 1024, 87, 87, held, 5, 800, 600, COMP_SPLIT_DP_VIEW_REUSE,
	     false, 0, 0},
	    {"new source recopies into the cache", true, 1024, 1024, 87, 87, held, 6, 800, 600, COMP_SPLIT_DP_VIEW_COPY,
	     false, 800, 600},
	    {"new size recreates", true, 1024, 1024, 87, 87, held, 5, 640, 480, COMP_SPLIT_DP_VIEW_RECREATE, false, 640,
	     480},
	    {"plane smaller than asked copies what it has", true, 512, 700, 87, 87, held, 6, 800, 600,
	     COMP_SPLIT_DP_VIEW_COPY, false, 512, 600},
	    {"mask plane asked in 87 is copied in its own 61", true, 256, 256, 61, 87, empty, 1, 128, 128,
	     COMP_SPLIT_DP_VIEW_RECREATE, true, 128, 128},
	    {"cache made in another format is made again", true, 1024, 1024, 28, 28, held, 5, 800, 600,
	     COMP_SPLIT_DP_VIEW_RECREATE, false, 800, 600},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		const comp_split_dp_view_plan p =
		    comp_split_dp_view_decide(r.has_view, r.plane_w, r.plane_h, r.plane_fmt, r.req_fmt, &r.cache, r.key, r.w, r.h);
		EXPECT_EQ(p.action, r.action);
		EXPECT_EQ(p.format_differs, r.differs);
		if (r.action == COMP_SPLIT_DP_VIEW_COPY || r.action == COMP_SPLIT_DP_VIEW_RECREATE) {
			EXPECT_EQ(p.copy_width, r.copy_w);
			EXPECT_EQ(p.copy_height, r.copy_h);
		}
	}
}

// Where the D3D11 compositor's profile keeps its DP views apart from the
// Vulkan split's: the copy's format, a zero source key, and the cache made
// in the format the copy takes.
TEST(Split2dDpView, EachProfileKeepsItsViewsItsOwnWay)
{
	struct row
	{
		const char *label;
		const comp_split_profile *profile;
		uint32_t plane_fmt, req_fmt;
		comp_split_dp_cache_state cache;
		uint64_t key;
		comp_split_dp_view_action action;
		uint32_t format; // of the copy
	};
	const comp_split_dp_cache_state empty = {false, 0, 0, 0, 0};
	const comp_split_dp_cache_state held_28_key0 = {true, 800, 600, 28, 0};
	const comp_split_dp_cache_state held_87_key5 = {true, 800, 600, 87, 5};
	const comp_split_profile *vk = &comp_split_profile_vk;
	const comp_split_profile *d3d11 = &comp_split_profile_d3d11;
	const row rows[] = {
	    {"vk copies in the plane's format", vk, 61, 87, empty, 1, COMP_SPLIT_DP_VIEW_RECREATE, 61},
	    {"d3d11 copies in the format it asks for", d3d11, 28, 28, empty, 1, COMP_SPLIT_DP_VIEW_RECREATE, 28},
	    {"d3d11 copies its R8 mask as R8", d3d11, 61, 61, empty, 1, COMP_SPLIT_DP_VIEW_RECREATE, 61},
	    {"vk reuses a zero key that matches", vk, 28, 28, held_28_key0, 0, COMP_SPLIT_DP_VIEW_REUSE, 0},
	    {"d3d11 copies a zero key again, into the cache it has", d3d11, 28, 28, held_28_key0, 0,
	     COMP_SPLIT_DP_VIEW_COPY, 28},
	    {"d3d11 reuses a non-zero key that matches", d3d11, 87, 87, held_87_key5, 5, COMP_SPLIT_DP_VIEW_REUSE, 0},
	    {"d3d11 keeps a cache in the format it asks for, whatever the plane's", d3d11, 61, 87, held_87_key5, 6,
	     COMP_SPLIT_DP_VIEW_COPY, 87},
	    {"vk makes that cache again in the plane's format", vk, 61, 87, held_87_key5, 6,
	     COMP_SPLIT_DP_VIEW_RECREATE, 61},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		const comp_split_dp_view_plan p =
		    comp_split_dp_view_plan_for(r.profile, true, 1024, 1024, r.plane_fmt, r.req_fmt, &r.cache, r.key, 800, 600);
		EXPECT_EQ(p.action, r.action);
		if (r.action == COMP_SPLIT_DP_VIEW_COPY || r.action == COMP_SPLIT_DP_VIEW_RECREATE) {
			EXPECT_EQ(p.format, r.format);
			EXPECT_EQ(p.copy_width, 800u);
			EXPECT_EQ(p.copy_height, 600u);
		}
	}
}

// The clears of a raster, recorded.
struct fill
{
	kvb_rect r;
	float v;
};

void
record(void *ctx, const kvb_rect *r, float v)
{
	static_cast<std::vector<fill> *>(ctx)->push_back({*r, v});
}

std::vector<fill>
fills_of(uint32_t kind, const std::vector<kvb_rect> &rects, const float *radii, uint32_t w, uint32_t h)
{
	std::vector<fill> out;
	comp_split_mask_fills(kind, rects.data(), radii, (uint32_t)rects.size(), w, h, record, &out);
	return out;
}

std::string
show(const std::vector<fill> &f)
{
	std::string s;
	for (const fill &x : f) {
		s += "(" + std::to_string(x.r.x) + "," + std::to_string(x.r.y) + " " + std::to_string(x.r.w) + "x" +
		     std::to_string(x.r.h) + "=" + std::to_string(x.v) + ")";
	}
	return s;
}

TEST(Split2dMaskRaster, ClearsPerKind)
{
	const float zero_radius[] = {0.0f};
	const float one[] = {1.0f};
	struct row
	{
		const char *label;
		uint32_t kind;
		std::vector<kvb_rect> rects;
		const float *radii;
		uint32_t w, h;
		std::vector<fill> want;
	};
	const row rows[] = {
	    {"punch-out: all 1, the hole 0", 1, {{10, 10, 20, 20}}, nullptr, 100, 50,
	     {{{0, 0, 100, 50}, 1.0f}, {{10, 10, 20, 20}, 0.0f}}},
	    {"rectangles: all 0, the rectangle 1", 2, {{10, 10, 20, 20}}, nullptr, 100, 50,
	     {{{0, 0, 100, 50}, 0.0f}, {{10, 10, 20, 20}, 1.0f}}},
	    {"a rectangle is clipped to the raster", 2, {{-5, 40, 20, 20}}, nullptr, 100, 50,
	     {{{0, 0, 100, 50}, 0.0f}, {{0, 40, 15, 10}, 1.0f}}},
	    {"a rectangle outside the raster is skipped", 1, {{200, 0, 20, 20}}, nullptr, 100, 50,
	     {{{0, 0, 100, 50}, 1.0f}}},
	    {"feathered without radii fills the rectangle", 3, {{4, 4, 10, 10}}, nullptr, 32, 32,
	     {{{0, 0, 32, 32}, 0.0f}, {{4, 4, 10, 10}, 1.0f}}},
	    {"feathered radius 0 fills the rectangle", 3, {{4, 4, 10, 10}}, zero_radius, 32, 32,
	     {{{0, 0, 32, 32}, 0.0f}, {{4, 4, 10, 10}, 1.0f}}},
	    {"feathered radius 1: one step of 2 pixels", 3, {{4, 4, 10, 10}}, one, 32, 32,
	     {{{0, 0, 32, 32}, 0.0f}, {{6, 6, 6, 6}, 1.0f}}},
	    {"no rectangles: nothing", 2, {}, nullptr, 32, 32, {}},
	    {"kind 0: nothing", 0, {{0, 0, 4, 4}}, nullptr, 32, 32, {}},
	    {"unknown kind: nothing", 4, {{0, 0, 4, 4}}, nullptr, 32, 32, {}},
	    {"zero size: nothing", 2, {{0, 0, 4, 4}}, nullptr, 0, 32, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		const std::vector<fill> got = fills_of(r.kind, r.rects, r.radii, r.w, r.h);
		EXPECT_EQ(show(got), show(r.want));
	}
}

TEST(Split2dMaskRaster, WideFeatherStepsAndInsetLimit)
{
	// Radius 100: 32 steps of 3 pixels. A 40x200 rectangle stops shrinking
	// at (40 - 1) / 2 = 19 pixels, reached from the 7th step on.
	const float radius[] = {100.0f};
	const std::vector<fill> got = fills_of(3, {{100, 0, 40, 200}}, radius, 400, 400);
	ASSERT_EQ(got.size(), 33u) << show(got);
	for (int i = 1; i <= 32; i++) {
		SCOPED_TRACE("step " + std::to_string(i));
		const int inset = i * 3 < 19 ? i * 3 : 19;
		const fill &f = got[i];
		EXPECT_EQ(f.r.x, 100 + inset);
		EXPECT_EQ(f.r.y, inset);
		EXPECT_EQ(f.r.w, 40 - 2 * inset);
		EXPECT_EQ(f.r.h, 200 - 2 * inset);
		EXPECT_FLOAT_EQ(f.v, (float)i / 32.0f);
	}
	EXPECT_EQ(got[6].r.x, 118); // 6th step: 18 pixels
	EXPECT_EQ(got[7].r.x, 119); // 7th step: held at 19
}

TEST(Split2dMaskRaster, OnlyTheFirst128RectanglesAreDrawn)
{
	std::vector<kvb_rect> rects;
	for (int i = 0; i < 200; i++) {
		rects.push_back({i, 0, 1, 1});
	}
	const std::vector<fill> got = fills_of(2, rects, nullptr, 256, 4);
	ASSERT_EQ(got.size(), 1u + 128u);
	EXPECT_EQ(got.back().r.x, 127);
	EXPECT_EQ(comp_split_mask_rect_count(200), 128u);
	EXPECT_EQ(comp_split_mask_rect_count(5), 5u);
}

TEST(Split2dMaskRaster, ReuseKey)
{
	const kvb_rect base[2] = {{1, 2, 30, 40}, {50, 60, 10, 10}};
	const float radii[2] = {4.0f, 8.0f};
	const float radii_changed[2] = {4.0f, 9.0f};
	const float zeros[2] = {0.0f, 0.0f};
	struct row
	{
		const char *label;
		uint32_t stored_kind;
		const float *stored_radii;
		uint32_t kind;
		kvb_rect second;
		const float *now_radii;
		uint32_t count, w, h;
		bool same;
	};
	const row rows[] = {
	    {"unchanged rectangles", 2, nullptr, 2, {50, 60, 10, 10}, nullptr, 2, 100, 100, true},
	    {"a moved rectangle", 2, nullptr, 2, {51, 60, 10, 10}, nullptr, 2, 100, 100, false},
	    {"another kind", 2, nullptr, 1, {50, 60, 10, 10}, nullptr, 2, 100, 100, false},
	    {"another size", 2, nullptr, 2, {50, 60, 10, 10}, nullptr, 2, 100, 99, false},
	    {"fewer rectangles", 2, nullptr, 2, {50, 60, 10, 10}, nullptr, 1, 100, 100, false},
	    {"feathered, unchanged radii", 3, radii, 3, {50, 60, 10, 10}, radii, 2, 100, 100, true},
	    {"feathered, a changed radius", 3, radii, 3, {50, 60, 10, 10}, radii_changed, 2, 100, 100, false},
	    {"feathered before, radii now missing", 3, radii, 3, {50, 60, 10, 10}, nullptr, 2, 100, 100, false},
	    {"filled before, radii of 0 now", 3, nullptr, 3, {50, 60, 10, 10}, zeros, 2, 100, 100, true},
	    {"rectangles ignore radii", 2, radii, 2, {50, 60, 10, 10}, radii_changed, 2, 100, 100, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		kvb_rect kept_rects[2];
		float kept_radii[2];
		comp_split_mask_remember(kept_rects, kept_radii, base, r.stored_radii, 2);
		comp_split_mask_drawn drawn = {false, 100, 100, r.stored_kind, 2, kept_rects, kept_radii};
		EXPECT_FALSE(comp_split_mask_same(&drawn, r.stored_kind, base, r.stored_radii, 2, 100, 100))
		    << "no raster yet";
		drawn.exists = true;
		const kvb_rect now[2] = {base[0], r.second};
		EXPECT_EQ(comp_split_mask_same(&drawn, r.kind, now, r.now_radii, r.count, r.w, r.h), r.same);
	}
}

TEST(Split2dZones, SupportAndSource)
{
	struct support_row
	{
		bool answered;
		uint32_t supported;
		uint8_t want;
	};
	const support_row support[] = {{true, 1, 1}, {true, 0, 2}, {false, 1, 2}, {false, 0, 2}};
	for (const support_row &r : support) {
		SCOPED_TRACE(std::to_string(r.answered) + " " + std::to_string(r.supported));
		EXPECT_EQ(comp_split_zone_support(r.answered, r.supported), r.want);
	}

	struct source_row
	{
		const char *label;
		bool authored;
		uint32_t flags;
		bool has_raster;
		uint32_t raster_kind;
		comp_split_zone_source want;
	};
	const source_row sources[] = {
	    {"authored mask in the slot", true, COMP_XBRIDGE_META_PLANE_MASK, true, 2, COMP_SPLIT_ZONE_FROM_MASK_PLANE},
	    {"authored mask not in the slot: never the raster", true, COMP_XBRIDGE_META_PLANE_LOCAL2D, true, 2,
	     COMP_SPLIT_ZONE_FROM_NONE},
	    {"rectangles raster", false, 0, true, 2, COMP_SPLIT_ZONE_FROM_RASTER},
	    {"punch-out raster is not a zone mask", false, 0, true, 1, COMP_SPLIT_ZONE_FROM_NONE},
	    {"feathered raster is not a zone mask", false, 0, true, 3, COMP_SPLIT_ZONE_FROM_NONE},
	    {"no raster", false, COMP_XBRIDGE_META_PLANE_MASK, false, 2, COMP_SPLIT_ZONE_FROM_NONE},
	};
	for (const source_row &r : sources) {
		SCOPED_TRACE(r.label);
		EXPECT_EQ(comp_split_zone_source_pick(r.authored, r.flags, r.has_raster, r.raster_kind), r.want);
	}
}

TEST(Split2dHud, TexturePlan)
{
	struct row
	{
		const char *label;
		bool pixels;
		uint32_t w, h;
		bool has_tex;
		uint32_t tw, th;
		bool upload;
		comp_split_hud_action want;
	};
	const row rows[] = {
	    {"no pixels", false, 300, 100, true, 300, 100, true, COMP_SPLIT_HUD_INVALID},
	    {"no size", true, 0, 100, true, 300, 100, true, COMP_SPLIT_HUD_INVALID},
	    {"first image", true, 300, 100, false, 0, 0, false, COMP_SPLIT_HUD_NEW},
	    {"new size always uploads", true, 320, 100, true, 300, 100, false, COMP_SPLIT_HUD_NEW},
	    {"same size, asked to upload", true, 300, 100, true, 300, 100, true, COMP_SPLIT_HUD_UPLOAD},
	    {"same size, not asked", true, 300, 100, true, 300, 100, false, COMP_SPLIT_HUD_KEEP},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_EQ(comp_split_hud_decide(r.pixels, r.w, r.h, r.has_tex, r.tw, r.th, r.upload), r.want);
	}
}

} // namespace
