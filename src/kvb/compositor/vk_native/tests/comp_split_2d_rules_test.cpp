// The output-device split's 2D content rules over tables of cases: the
// Local2D composite's region, destination and mask source, the DP-view
// plans, the mask raster's reuse key and clears, the zone-mask source, the
// HUD texture's plan and the plane formats.
#include "comp_split_2d_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Split2dFormats, PlaneAndScratchFormats)
{
	// Each row gives an input format, the plane format expected from
	// comp_split_plane_format_or_default and the scratch format expected from
	// comp_split_scratch_format.
	struct row
	{
		uint32_t in, plane, scratch;
	};
	// Input 0 becomes 87 as a plane format but stays 0 as a scratch format, so the default applies
	// only to planes. 91 stays 91 as a plane but its scratch is 87, and 29 stays 29 but its
	// scratch is 28. The other rows keep their value in both columns.
	const row rows[] = {
	    {0, 87, 0}, {87, 87, 87}, {28, 28, 28}, {91, 91, 87}, {29, 29, 28}, {10, 10, 10}, {24, 24, 24},
	};
	for (const row &r : rows) {
		// The trace names the input format, so a failing expectation inside the loop shows which
		// row broke.
		SCOPED_TRACE("format " + std::to_string(r.in));
		EXPECT_EQ(comp_split_plane_format_or_default(r.in), r.plane);
		EXPECT_EQ(comp_split_scratch_format(r.in), r.scratch);
	}
}

// A device for the composite's steps: each step is recorded, any may be
// told to fail, and the composite keeps what it was asked to draw.
struct fake_unit
{
	// Each of these four flags, when false, makes the matching op in k_fake_ops report failure.
	bool scratch_ok = true;
	bool source_ok = true;
	bool recipe_ok = true;
	bool composite_ok = true;
	// Names of the ops called, joined by commas, e.g. "scratch,source,composite". Whole strings
	// are compared, so both the order and the set of steps that ran are checked.
	std::string steps;
	// Copy of the plan handed to the composite op. It stays zeroed unless that op is reached.
	comp_split_composite_plan drawn = {};
	ID3D11ShaderResourceView *drawn_mask = nullptr;
	ID3D11ShaderResourceView *drawn_local2d = nullptr;
	// Format the scratch op was asked for. It stays 0 when scratch is never called.
	uint32_t scratch_format = 0;

	void
	step(const char *name)
	{
		// The first name goes in bare, and each later one is preceded by a comma.
		steps += steps.empty() ? name : std::string(",") + name;
	}
};

// Distinct stand-ins for views: the fake device never looks behind them.
uint8_t g_view_bytes[5];
// Each view pointer addresses a different byte of g_view_bytes, so the five are distinct and
// non-null. They are only ever compared by address.
ID3D11ShaderResourceView *const k_local2d = reinterpret_cast<ID3D11ShaderResourceView *>(&g_view_bytes[0]);
ID3D11ShaderResourceView *const k_mask_plane = reinterpret_cast<ID3D11ShaderResourceView *>(&g_view_bytes[1]);
ID3D11ShaderResourceView *const k_raster = reinterpret_cast<ID3D11ShaderResourceView *>(&g_view_bytes[2]);
ID3D11ShaderResourceView *const k_prepared = reinterpret_cast<ID3D11ShaderResourceView *>(&g_view_bytes[3]);
ID3D11ShaderResourceView *const k_woven = reinterpret_cast<ID3D11ShaderResourceView *>(&g_view_bytes[4]);

// The ops in order are scratch, source, recipe and composite. Each casts user back to fake_unit,
// so every run must pass a fake_unit as its user pointer.
const comp_split_composite_ops k_fake_ops = {
    [](void *user, uint32_t, uint32_t, uint32_t format) {
	    auto *u = static_cast<fake_unit *>(user);
	    u->step("scratch");
	    u->scratch_format = format;
	    return u->scratch_ok;
    },
    [](void *user, uint32_t, uint32_t) {
	    auto *u = static_cast<fake_unit *>(user);
	    u->step("source");
	    // A null view is how the source op signals failure.
	    return u->source_ok ? k_woven : nullptr;
    },
    [](void *user, const comp_split_composite_plan *, ID3D11ShaderResourceView *) {
	    auto *u = static_cast<fake_unit *>(user);
	    // Recipe ignores the plan and view it is given and only records the call and answers
	    // recipe_ok.
	    u->step("recipe");
	    return u->recipe_ok;
    },
    [](void *user, const comp_split_composite_plan *plan, ID3D11ShaderResourceView *local2d,
       ID3D11ShaderResourceView *mask, ID3D11ShaderResourceView *woven) {
	    auto *u = static_cast<fake_unit *>(user);
	    u->step("composite");
	    u->drawn = *plan;
	    u->drawn_mask = mask;
	    u->drawn_local2d = local2d;
	    // Success also needs the woven view the source op returned to arrive here, which checks
	    // that the run forwards it.
	    return u->composite_ok && woven == k_woven;
    },
};

// The Local2D parameters of a frame: region, destination, selector + 1.
struct local2d
{
	// selector is stored as given into mask_selector_plus1. Rows use 1 when the raster is the mask
	// and 2 for the authored mask plane.
	uint32_t region_w, region_h, dst_x, dst_y, dst_w, dst_h, selector;
};

// Fills only the Local2D fields and plane_flags; the = {} leaves every other meta field zero.
comp_xbridge_frame_meta
meta_of(uint8_t present, const local2d &p, uint32_t flags)
{
	comp_xbridge_frame_meta m = {};
	m.local2d_present = present;
	m.region_width = p.region_w;
	m.region_height = p.region_h;
	m.dst_x = p.dst_x;
	m.dst_y = p.dst_y;
	m.dst_width = p.dst_w;
	m.dst_height = p.dst_h;
	m.mask_selector_plus1 = p.selector;
	m.plane_flags = flags;
	return m;
}

TEST(Split2dComposite, RegionDestinationAndMaskSource)
{
	// Plane flag bits telling which planes the slot currently carries; rows OR them together.
	const uint32_t L = COMP_XBRIDGE_META_PLANE_LOCAL2D;
	const uint32_t M = COMP_XBRIDGE_META_PLANE_MASK;
	struct row
	{
		const char *label;
		uint8_t present;
		local2d p;
		uint32_t flags, bb_w, bb_h;
		comp_split_composite_outcome outcome;
		comp_split_composite_plan plan; // checked for GO only
	};
	// Short name so the expected plans in the rows stay on one line.
	const auto R = COMP_SPLIT_MASK_FROM_RASTER;
	// Worked clamps from these rows: a 1920x1080 region on an 800x600 back buffer becomes 800x600.
	// A destination at 350,280 sized 100x100 in a 400x300 region keeps 400-350=50 by 300-280=20. A
	// destination starting at 900,700 is pulled to the region edge 400,300 with size 0x0.
	const row rows[] = {
	    {"no Local2D in the frame", 0, {640, 480, 0, 0, 640, 480, 1}, L, 800, 600, COMP_SPLIT_COMPOSITE_NOTHING, {}},
	    {"region inside the back buffer, raster mask", 1, {640, 480, 10, 20, 100, 50, 1}, L, 800, 600,
	     COMP_SPLIT_COMPOSITE_GO, {640, 480, 10, 20, 100, 50, 0, false, R}},
	    {"region clamped to a smaller back buffer", 1, {1920, 1080, 0, 0, 1920, 1080, 1}, L, 800, 600,
	     COMP_SPLIT_COMPOSITE_GO, {800, 600, 0, 0, 800, 600, 0, false, R}},
	    {"destination ending past the region is shortened", 1, {400, 300, 350, 280, 100, 100, 1}, L, 800, 600,
	     COMP_SPLIT_COMPOSITE_GO, {400, 300, 350, 280, 50, 20, 0, false, R}},
	    {"destination starting past the region is empty at its edge", 1, {400, 300, 900, 700, 10, 10, 1}, L, 800,
	     600, COMP_SPLIT_COMPOSITE_GO, {400, 300, 400, 300, 0, 0, 0, false, R}},
	    {"authored mask carried in the slot", 1, {64, 64, 0, 0, 64, 64, 2}, L | M, 64, 64, COMP_SPLIT_COMPOSITE_GO,
	     {64, 64, 0, 0, 64, 64, 0, false, COMP_SPLIT_MASK_FROM_AUTHORED_PLANE}},
	    {"authored mask not in the slot", 1, {64, 64, 0, 0, 64, 64, 2}, L, 64, 64, COMP_SPLIT_COMPOSITE_BAIL_MASK, {}},
	    {"Local2D plane not current in the slot", 1, {64, 64, 0, 0, 64, 64, 1}, M, 64, 64,
	     COMP_SPLIT_COMPOSITE_BAIL_PLANE, {}},
	    {"zero region width", 1, {0, 64, 0, 0, 64, 64, 1}, L, 64, 64, COMP_SPLIT_COMPOSITE_BAIL_REGION, {}},
	    {"zero back-buffer height", 1, {64, 64, 0, 0, 64, 64, 1}, L, 64, 0, COMP_SPLIT_COMPOSITE_BAIL_REGION, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		const comp_xbridge_frame_meta m = meta_of(r.present, r.p, r.flags);
		// Zero-initialising leaves prepared_mask null, target_format 0 and frame_mode 0, so only
		// the fields set below shape the outcome.
		comp_split_composite_input in = {};
		in.meta = &m;
		in.target_width = r.bb_w;
		in.target_height = r.bb_h;
		in.local2d = k_local2d;
		in.mask_plane = k_mask_plane;
		in.raster_mask = k_raster;
		fake_unit unit;
		comp_split_composite_plan plan;
		// Every row here runs under the Vulkan profile; per-profile differences are covered by the
		// test further down.
		EXPECT_EQ(comp_split_composite_run(&comp_split_profile_vk, &k_fake_ops, &unit, &in, &plan), r.outcome);
		// Each refusal row must bail before any op runs, which the empty steps string checks.
		if (r.outcome != COMP_SPLIT_COMPOSITE_GO) {
			EXPECT_EQ(unit.steps, "") << "a frame refused by its description touches no device";
			continue;
		}
		// Region and destination are read from the plan the composite op received, i.e. what was
		// actually drawn.
		EXPECT_EQ(unit.drawn.region_width, r.plan.region_width);
		EXPECT_EQ(unit.drawn.region_height, r.plan.region_height);
		EXPECT_EQ(unit.drawn.dst_x, r.plan.dst_x);
		EXPECT_EQ(unit.drawn.dst_y, r.plan.dst_y);
		EXPECT_EQ(unit.drawn.dst_width, r.plan.dst_width);
		EXPECT_EQ(unit.drawn.dst_height, r.plan.dst_height);
		// The mask source is read from the plan the run returned through its out parameter.
		EXPECT_EQ(plan.mask_source, r.plan.mask_source);
		// The mask view drawn must follow the chosen source: the raster view for R, otherwise the
		// authored mask plane's view.
		EXPECT_EQ(unit.drawn_mask, r.plan.mask_source == R ? k_raster : k_mask_plane);
		EXPECT_EQ(unit.drawn_local2d, k_local2d);
	}
}

// The steps after the frame description, in order, and what a failing one
// ends with; the sRGB back buffer's scratch takes the UNORM sibling.
TEST(Split2dComposite, DeviceStepsAndTheirFailures)
{
	// A 64x64 region drawn whole into a 64x64 target with the raster mask, so only the device
	// steps can make the run fail.
	const local2d p = {64, 64, 0, 0, 64, 64, 1};
	const comp_xbridge_frame_meta m = meta_of(1, p, COMP_XBRIDGE_META_PLANE_LOCAL2D);
	struct row
	{
		const char *label;
		bool scratch_ok, source_ok, composite_ok;
		comp_split_composite_outcome outcome;
		const char *steps;
	};
	// Each failing step ends the run at once with its own outcome. Recipe never shows up under the
	// Vulkan profile, even when every step succeeds.
	const row rows[] = {
	    {"all steps succeed", true, true, true, COMP_SPLIT_COMPOSITE_GO, "scratch,source,composite"},
	    {"no scratch", false, true, true, COMP_SPLIT_COMPOSITE_BAIL_SCRATCH, "scratch"},
	    {"the woven region cannot be staged", true, false, true, COMP_SPLIT_COMPOSITE_BAIL_SOURCE, "scratch,source"},
	    {"the composite fails", true, true, false, COMP_SPLIT_COMPOSITE_BAIL_FAILED, "scratch,source,composite"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		comp_split_composite_input in = {};
		in.meta = &m;
		in.target_width = 64;
		in.target_height = 64;
		// The target is the sRGB format, and the row check on scratch_format expects its UNORM
		// counterpart.
		in.target_format = COMP_SPLIT_DXGI_B8G8R8A8_UNORM_SRGB;
		in.local2d = k_local2d;
		in.raster_mask = k_raster;
		fake_unit unit;
		unit.scratch_ok = r.scratch_ok;
		unit.source_ok = r.source_ok;
		unit.composite_ok = r.composite_ok;
		comp_split_composite_plan plan;
		EXPECT_EQ(comp_split_composite_run(&comp_split_profile_vk, &k_fake_ops, &unit, &in, &plan), r.outcome);
		EXPECT_EQ(unit.steps, r.steps);
		// This is checked on every row, since scratch is the first step and runs even when a later
		// one fails.
		EXPECT_EQ(unit.scratch_format, COMP_SPLIT_DXGI_B8G8R8A8_UNORM);
	}
}

// Where each compositor's composite differs: the order of its bails, the
// mask it goes through without the authored plane, where the band lands,
// and whose recipe runs. Every row runs under both profiles; a profile
// given the other's entry fails its column.
TEST(Split2dComposite, EachProfileOrdersPicksPlacesAndRunsItsOwnWay)
{
	const uint32_t L = COMP_XBRIDGE_META_PLANE_LOCAL2D;
	const uint32_t M = COMP_XBRIDGE_META_PLANE_MASK;
	// The values index the masks array built in the loop, so their order must match it.
	enum which
	{
		NONE,
		RASTER,
		PREPARED,
		PLANE,
	};
	struct expect
	{
		comp_split_composite_outcome outcome;
		const char *steps;
		which mask;     // GO: the mask drawn through
		kvb_rect dst;   // GO: the band's rectangle
		uint32_t mode;  // GO: the recipe drawn
		bool opaque;
	};
	struct row
	{
		const char *label;
		local2d p;
		uint32_t flags;
		// raster, prepared and local2d_view decide whether those views are non-null in the input.
		// scratch_ok and recipe_ok are copied into the unit.
		bool raster, prepared, local2d_view, scratch_ok, recipe_ok;
		expect vk, d3d11;
	};
	const auto GO = COMP_SPLIT_COMPOSITE_GO;
	const char *all_vk = "scratch,source,composite";
	const char *all_d3d11 = "scratch,source,recipe,composite";
	// The region and the destination both cover 400x300 from the origin, with the raster selector.
	const local2d whole = {400, 300, 0, 0, 400, 300, 1};
	// The slot was composed with mode 0, opaque; the weaving frame runs
	// mode 1, not opaque.
	const row rows[] = {
	    // Bail order.
	    {"no Local2D plane and no mask", whole, 0, false, false, true, true, true,
	     {COMP_SPLIT_COMPOSITE_BAIL_PLANE, "", NONE, {}, 0, false},
	     {COMP_SPLIT_COMPOSITE_BAIL_MASK, "", NONE, {}, 0, false}},
	    {"no Local2D plane, the mask in hand", whole, 0, true, true, true, true, true,
	     {COMP_SPLIT_COMPOSITE_BAIL_PLANE, "", NONE, {}, 0, false},
	     {COMP_SPLIT_COMPOSITE_BAIL_PLANE, "scratch", NONE, {}, 0, false}},
	    {"no Local2D plane and no scratch", whole, 0, true, true, true, false, true,
	     {COMP_SPLIT_COMPOSITE_BAIL_PLANE, "", NONE, {}, 0, false},
	     {COMP_SPLIT_COMPOSITE_BAIL_SCRATCH, "scratch", NONE, {}, 0, false}},
	    {"a Local2D plane without a view", whole, L, true, true, false, true, true,
	     {COMP_SPLIT_COMPOSITE_BAIL_PLANE, "", NONE, {}, 0, false},
	     {COMP_SPLIT_COMPOSITE_BAIL_PLANE, "scratch", NONE, {}, 0, false}},
	    // Mask source.
	    {"only the scanout raster", whole, L, true, false, true, true, true,
	     {GO, all_vk, RASTER, {0, 0, 400, 300}, 0, true},
	     {COMP_SPLIT_COMPOSITE_BAIL_MASK, "", NONE, {}, 0, false}},
	    {"only the prepared mask", whole, L, false, true, true, true, true,
	     {COMP_SPLIT_COMPOSITE_BAIL_MASK, "", NONE, {}, 0, false},
	     {GO, all_d3d11, PREPARED, {0, 0, 400, 300}, 1, false}},
	    {"the authored plane, named and carried", {400, 300, 0, 0, 400, 300, 2}, L | M, true, true, true, true, true,
	     {GO, all_vk, PLANE, {0, 0, 400, 300}, 0, true},
	     {GO, all_d3d11, PLANE, {0, 0, 400, 300}, 1, false}},
	    {"the authored plane named, not carried", {400, 300, 0, 0, 400, 300, 2}, L, true, true, true, true, true,
	     {COMP_SPLIT_COMPOSITE_BAIL_MASK, "", NONE, {}, 0, false},
	     {COMP_SPLIT_COMPOSITE_BAIL_MASK, "", NONE, {}, 0, false}},
	    // Destination.
	    {"no destination carried", {400, 300, 0, 0, 0, 0, 1}, L, true, true, true, true, true,
	     {GO, all_vk, RASTER, {0, 0, 0, 0}, 0, true},
	     {GO, all_d3d11, PREPARED, {0, 0, 400, 300}, 1, false}},
	    {"a destination past the region", {400, 300, 900, 700, 10, 10, 1}, L, true, true, true, true, true,
	     {GO, all_vk, RASTER, {400, 300, 0, 0}, 0, true},
	     {GO, all_d3d11, PREPARED, {0, 0, 400, 300}, 1, false}},
	    {"a destination left of the region", {400, 300, 0xFFFFFFF6u, 20, 100, 50, 1}, L, true, true, true, true, true,
	     {GO, all_vk, RASTER, {400, 20, 0, 50}, 0, true},
	     {GO, all_d3d11, PREPARED, {0, 20, 90, 50}, 1, false}},
	    {"a destination ending past the region", {400, 300, 350, 280, 100, 100, 1}, L, true, true, true, true, true,
	     {GO, all_vk, RASTER, {350, 280, 50, 20}, 0, true},
	     {GO, all_d3d11, PREPARED, {350, 280, 50, 20}, 1, false}},
	    // Recipe.
	    {"the slot's recipe is refused", whole, L, true, true, true, true, false,
	     {GO, all_vk, RASTER, {0, 0, 400, 300}, 0, true},
	     {COMP_SPLIT_COMPOSITE_BAIL_RECIPE, "scratch,source,recipe", NONE, {}, 0, false}},
	};
	// Each profile is paired with a name used only in the trace.
	const std::pair<const char *, const comp_split_profile *> profiles[] = {
	    {"vk", &comp_split_profile_vk},
	    {"d3d11", &comp_split_profile_d3d11},
	};
	for (const row &r : rows) {
		for (const auto &[name, profile] : profiles) {
			SCOPED_TRACE(std::string(r.label) + " / " + name);
			// The column is picked by comparing the profile pointer with the Vulkan profile's
			// address.
			const expect &e = profile == &comp_split_profile_vk ? r.vk : r.d3d11;
			comp_xbridge_frame_meta m = meta_of(1, r.p, r.flags);
			// The slot meta asks for mode 0, opaque, while the input asks for mode 1, not opaque.
			// In the rows, Vulkan draws the meta's values and D3D11 the frame's.
			m.composite_mode = 0;
			m.opaque_present = 1;
			comp_split_composite_input in = {};
			in.meta = &m;
			in.target_width = 800;
			in.target_height = 600;
			in.local2d = r.local2d_view ? k_local2d : nullptr;
			// A mask plane view is supplied exactly when the mask flag is set, so the flag and the
			// view always agree.
			in.mask_plane = (r.flags & M) != 0 ? k_mask_plane : nullptr;
			in.raster_mask = r.raster ? k_raster : nullptr;
			in.prepared_mask = r.prepared ? k_prepared : nullptr;
			in.frame_mode = 1;
			in.frame_opaque = false;
			fake_unit unit;
			unit.scratch_ok = r.scratch_ok;
			unit.recipe_ok = r.recipe_ok;
			comp_split_composite_plan plan;
			EXPECT_EQ(comp_split_composite_run(profile, &k_fake_ops, &unit, &in, &plan), e.outcome);
			EXPECT_EQ(unit.steps, e.steps);
			if (e.outcome != GO) {
				continue;
			}
			// Indexed by which: NONE, RASTER, PREPARED, PLANE.
			ID3D11ShaderResourceView *const masks[] = {nullptr, k_raster, k_prepared, k_mask_plane};
			EXPECT_EQ(unit.drawn_mask, masks[e.mask]);
			EXPECT_EQ(unit.drawn.dst_x, e.dst.x);
			EXPECT_EQ(unit.drawn.dst_y, e.dst.y);
			EXPECT_EQ(unit.drawn.dst_width, (uint32_t)e.dst.w);
			EXPECT_EQ(unit.drawn.dst_height, (uint32_t)e.dst.h);
			EXPECT_EQ(unit.drawn.mode, e.mode);
			EXPECT_EQ(unit.drawn.opaque, e.opaque);
		}
	}
}

TEST(Split2dDpView, PlansFromPlaneAndCache)
{
	// Inputs are whether a plane view exists, the plane's size and format, the requested format,
	// the cache state, the source key and the requested size. Outputs are the action, the
	// format_differs flag and the copy size.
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
	// Cache fields in order are valid, width, height, format and key. held is an 800x600 cache in
	// format 87 filled from key 5.
	const comp_split_dp_cache_state empty = {false, 0, 0, 0, 0};
	const comp_split_dp_cache_state held = {true, 800, 600, 87, 5};
	// Rows trace the choice. A plane already of the requested size is handed over as is, even in
	// another format. A larger plane with a matching cache and key is reused; a new key copies; a
	// new size or cache format recreates. The copy takes the smaller of plane and request: a
	// 512x700 plane asked for 800x600 copies 512x600.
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
		// Copy sizes are only set for the two actions that copy, so other rows skip them.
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
	// A cache of the requested 800x600 in format 28 filled from key 0, for checking how each
	// profile treats a zero key.
	const comp_split_dp_cache_state held_28_key0 = {true, 800, 600, 28, 0};
	const comp_split_dp_cache_state held_87_key5 = {true, 800, 600, 87, 5};
	const comp_split_profile *vk = &comp_split_profile_vk;
	const comp_split_profile *d3d11 = &comp_split_profile_d3d11;
	// Vulkan copies in the plane's format and reuses a matching zero key. D3D11 copies in the
	// requested format and never reuses key 0. Because D3D11 keeps its cache in the requested
	// format, a plane in another format only copies; Vulkan recreates the cache in the plane's
	// format.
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
	// The rectangle passed to one clear and the value it was filled with.
	kvb_rect r;
	float v;
};

// ctx must point to a std::vector<fill>; each clear is appended in the order it is issued.
void
record(void *ctx, const kvb_rect *r, float v)
{
	static_cast<std::vector<fill> *>(ctx)->push_back({*r, v});
}

// Passes the vector's data and size as the rectangle list, so an empty vector gives a count of 0.
std::vector<fill>
fills_of(uint32_t kind, const std::vector<kvb_rect> &rects, const float *radii, uint32_t w, uint32_t h)
{
	std::vector<fill> out;
	comp_split_mask_fills(kind, rects.data(), radii, (uint32_t)rects.size(), w, h, record, &out);
	return out;
}

// Turns a list of clears into text, so a mismatch prints both lists in full. std::to_string shows
// the values with six decimals.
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
	// The first clear always covers the whole raster: 1 for kind 1 and 0 for kinds 2 and 3, with
	// rectangles then cleared to the other value. Clipping {-5,40,20,20} to 100x50 keeps x 0 to 15
	// and y 40 to 50. Radius 1 insets a 10x10 rectangle by 2 on each side, giving {6,6,6,6}. Kinds
	// 0 and 4, zero size and no rectangles produce no clear at all, not even the background.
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
		// Compared as text so the failure message lists the clears.
		EXPECT_EQ(show(got), show(r.want));
	}
}

TEST(Split2dMaskRaster, WideFeatherStepsAndInsetLimit)
{
	// Radius 100: 32 steps of 3 pixels. A 40x200 rectangle stops shrinking
	// at (40 - 1) / 2 = 19 pixels, reached from the 7th step on.
	const float radius[] = {100.0f};
	const std::vector<fill> got = fills_of(3, {{100, 0, 40, 200}}, radius, 400, 400);
	// 33 clears are one background plus one per step.
	ASSERT_EQ(got.size(), 33u) << show(got);
	for (int i = 1; i <= 32; i++) {
		SCOPED_TRACE("step " + std::to_string(i));
		// The inset grows by 3 per step and is capped at 19.
		const int inset = i * 3 < 19 ? i * 3 : 19;
		const fill &f = got[i];
		EXPECT_EQ(f.r.x, 100 + inset);
		EXPECT_EQ(f.r.y, inset);
		EXPECT_EQ(f.r.w, 40 - 2 * inset);
		EXPECT_EQ(f.r.h, 200 - 2 * inset);
		// Step i fills with i/32, so the last step reaches 1.
		EXPECT_FLOAT_EQ(f.v, (float)i / 32.0f);
	}
	EXPECT_EQ(got[6].r.x, 118); // 6th step: 18 pixels
	EXPECT_EQ(got[7].r.x, 119); // 7th step: held at 19
}

TEST(Split2dMaskRaster, OnlyTheFirst128RectanglesAreDrawn)
{
	// 200 rectangles of 1x1 along the top row at x 0 to 199.
	std::vector<kvb_rect> rects;
	for (int i = 0; i < 200; i++) {
		rects.push_back({i, 0, 1, 1});
	}
	const std::vector<fill> got = fills_of(2, rects, nullptr, 256, 4);
	// One background clear plus 128 rectangles; the rest are dropped.
	ASSERT_EQ(got.size(), 1u + 128u);
	// The last one drawn is at x 127, so the first 128 in order are kept.
	EXPECT_EQ(got.back().r.x, 127);
	// comp_split_mask_rect_count caps the count at 128 and leaves smaller counts unchanged.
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
	// Radii count only for the feathered kind 3, and missing radii match radii of 0 but not
	// non-zero ones. Kind, raster size, count and every rectangle must all match.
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
		// Copies the base rectangles and the stored radii into local arrays, which the drawn
		// record then points at.
		comp_split_mask_remember(kept_rects, kept_radii, base, r.stored_radii, 2);
		// The record holds exists, width, height, kind, count and the two arrays. It starts out
		// not existing.
		comp_split_mask_drawn drawn = {false, 100, 100, r.stored_kind, 2, kept_rects, kept_radii};
		// Without an existing raster the answer is false even for inputs identical to those
		// remembered.
		EXPECT_FALSE(comp_split_mask_same(&drawn, r.stored_kind, base, r.stored_radii, 2, 100, 100))
		    << "no raster yet";
		drawn.exists = true;
		// Only the second rectangle varies between rows; the first always matches.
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
	// The answer is 1 only when the question was answered and the value is non-zero; every other
	// case gives 2.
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
	// An authored mask uses the mask plane when the slot carries it and otherwise nothing, never
	// the raster. Without an authored mask only a kind 2 raster serves, and with no raster the
	// plane flag alone doesn't help.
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
	// Missing pixels or a zero dimension give INVALID even when a texture exists. No texture or a
	// different size gives NEW whatever the upload flag. At the same size the flag alone picks
	// UPLOAD or KEEP.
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
