// The rules of the hand-off to the output-device split over tables of cases:
// the command rings' slot choice, the plane region and the present canvas,
// which planes a frame carries and in which composite mode, the mask the
// scanout side rasterises, the rectangles and content hashes of the Local2D
// planes, and the generation values handed to the split.
#include "comp_vk_native_handoff_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A frame's layers from a list of types, Local2D and zone rectangles.
struct layer_spec
{
	// One of the KVB_LAYER_* values; frame() reads rect only for Local2D and zone-3D layers, and
	// other types keep a zero rectangle.
	uint32_t type;
	kvb_rect rect; // Local2D window rectangle or zone rectangle
	// Read only for zone-3D layers. The raster-kind test shows that a positive value turns the
	// mask into feathered rectangles and a negative one is reported as 0.
	float feather;
};

// Returns a zeroed accumulator with one layer per spec, in order. Any field not set here (image
// index, sub-image rectangle, array index, flags, the swapchains of other layer types) stays 0, so
// the hash test can change a single field against a known baseline.
std::unique_ptr<comp_layer_accum>
frame(const std::vector<layer_spec> &specs)
{
	auto acc = std::make_unique<comp_layer_accum>();
	std::memset(acc.get(), 0, sizeof(*acc));
	for (const layer_spec &s : specs) {
		comp_layer &l = acc->layers[acc->layer_count++];
		l.data.type = s.type;
		if (s.type == KVB_LAYER_LOCAL_2D) {
			l.data.local_2d.rect = s.rect;
			l.data.local_2d.sub.norm_rect = {0.0f, 0.0f, 1.0f, 1.0f};
			// layer_count was already incremented on the line above, so the first layer gets
			// 0x1000, the second 0x2000, and so on. The pointer is a distinct value that is never
			// followed here; the content hash sees it, so two frames built from the same specs
			// carry the same swapchain values.
			l.sc_array[0] = reinterpret_cast<kvb_swapchain *>(uintptr_t{0x1000} * acc->layer_count);
		} else if (s.type == KVB_LAYER_ZONE_3D) {
			l.data.zone_3d.zone_rect = s.rect;
			l.data.zone_3d.feather = s.feather;
		}
	}
	return acc;
}

// Short aliases keep each table row on one line; PD, Q and W show which layer types count as a
// projection and which do not.
constexpr uint32_t P = KVB_LAYER_PROJECTION;
constexpr uint32_t PD = KVB_LAYER_PROJECTION_DEPTH;
constexpr uint32_t L = KVB_LAYER_LOCAL_2D;
constexpr uint32_t Z = KVB_LAYER_ZONE_3D;
constexpr uint32_t Q = KVB_LAYER_QUAD;
constexpr uint32_t W = KVB_LAYER_WINDOW_SPACE;

// Stands in for the timeline-semaphore read that vkn_ring_pick_slot takes as a callback. ok is the
// read's result, value the counter it reports, and calls lets a row check how often the pick read
// it.
struct counter_ctx
{
	bool ok;
	uint64_t value;
	int calls;
};

// Writes the counter even when it reports failure, so a caller that got false has to ignore *out.
bool
read_counter(void *p, uint64_t *out)
{
	auto *c = static_cast<counter_ctx *>(p);
	c->calls++;
	*out = c->value;
	return c->ok;
}

// The rows show the rule. A slot holding 0 was never used and is taken without a read. Otherwise
// the counter is read once, and a slot is free when the counter has reached its value. The walk
// starts at the cursor and wraps over the 3 slots. On success the cursor moves one past the chosen
// slot; on -1 it stays where it was.
TEST(SplitRing, SlotChoiceWalksFromTheCursorAndSkipsBusySlots)
{
	struct row
	{
		const char *label;
		// Per slot, the timeline value of its last submission; 0 means never submitted.
		uint64_t values[3];
		uint32_t cursor;
		bool timeline;
		bool query_ok;
		uint64_t counter;
		// The expected slot, or -1 when every slot is busy or the counter read failed.
		int32_t slot;
		uint32_t cursor_after;
		int queries; // how often the counter is read (at most once)
	};
	// For example, in "only the last tried slot is done" the values are {5, 6, 7}, the cursor is 1
	// and the counter is 5. Slot 1 (6) and slot 2 (7) are busy, slot 0 (5) is done, so the pick is
	// 0, the cursor becomes 1, and the counter is read only once.
	const row rows[] = {
	    {"never used: the cursor's slot", {0, 0, 0}, 0, true, true, 0, 0, 1, 0},
	    {"cursor wraps to slot 0 after slot 2", {0, 0, 0}, 2, true, true, 0, 2, 0, 0},
	    {"busy cursor slot, next one never used", {5, 0, 0}, 0, true, true, 4, 1, 2, 1},
	    {"counter reached the value: free", {5, 6, 7}, 1, true, true, 6, 1, 2, 1},
	    {"counter past every value: cursor slot", {5, 6, 7}, 2, true, true, 9, 2, 0, 1},
	    {"only the last tried slot is done", {5, 6, 7}, 1, true, true, 5, 0, 1, 1},
	    {"three submissions still in flight: skip", {5, 6, 7}, 0, true, true, 4, -1, 0, 1},
	    {"failed counter query: -1 at once", {5, 0, 0}, 0, true, false, 0, -1, 0, 1},
	    {"failed query is not asked for an unused cursor slot", {0, 5, 6}, 0, true, false, 0, 0, 1, 0},
	    {"no timeline semaphore: every slot is free", {5, 6, 7}, 1, false, true, 0, 1, 2, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// A fresh context for each row, so calls counts only this row's pick.
		counter_ctx ctx = {r.query_ok, r.counter, 0};
		uint32_t cursor = r.cursor;
		// A null callback stands for "no timeline semaphore": the cursor's slot is taken with no
		// read, as the last row shows.
		EXPECT_EQ(vkn_ring_pick_slot(r.values, &cursor, r.timeline ? read_counter : nullptr, &ctx), r.slot);
		EXPECT_EQ(cursor, r.cursor_after);
		EXPECT_EQ(ctx.calls, r.queries);
	}
}

// The cursor walks 0, 1, 2 and wraps back to 0 while slots 0 to 2 receive values 1 to 3 and the
// counter stays at 0.
TEST(SplitRing, FourthFrameWithThreeUnfinishedSubmissionsIsSkipped)
{
	uint64_t values[3] = {0, 0, 0};
	uint32_t cursor = 0;
	counter_ctx ctx = {true, 0, 0};
	for (uint64_t frame_value = 1; frame_value <= 3; frame_value++) {
		const int32_t slot = vkn_ring_pick_slot(values, &cursor, read_counter, &ctx);
		ASSERT_GE(slot, 0);
		values[slot] = frame_value; // submitted, GPU not done
	}
	// All three values are above the counter (0), so the fourth frame gets no slot and the cursor
	// stays at 0.
	EXPECT_EQ(vkn_ring_pick_slot(values, &cursor, read_counter, &ctx), -1);
	ctx.value = 1; // the first frame's work completes
	// With the counter at 1, slot 0 (value 1) counts as done and is the cursor's slot.
	EXPECT_EQ(vkn_ring_pick_slot(values, &cursor, read_counter, &ctx), 0);
}

// Each axis on its own: the client's size when it is above 0 and below the target's, otherwise the
// target's. For example, a 1280x1440 client in 1920x1080 gives 1280x1080, and a 0x0 target gives
// 0x0 whatever the client is.
TEST(SplitPlanes, RegionIsTheTargetCutToAPositiveSmallerClient)
{
	struct row
	{
		uint32_t tw, th, cw, ch, w, h;
	};
	const row rows[] = {
	    {1920, 1080, 0, 0, 1920, 1080},    {1920, 1080, 1280, 720, 1280, 720}, {1920, 1080, 2560, 1440, 1920, 1080},
	    {1920, 1080, 1280, 1440, 1280, 1080}, {1920, 1080, 0, 720, 1920, 720}, {0, 0, 800, 600, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.tw) + "x" + std::to_string(r.th) + " client " + std::to_string(r.cw) + "x" +
		             std::to_string(r.ch));
		// Seeded with 7 so a call that left an output unwritten fails every row.
		uint32_t w = 7, h = 7;
		vkn_split_plane_region(r.tw, r.th, r.cw, r.ch, &w, &h);
		EXPECT_EQ(w, r.w);
		EXPECT_EQ(h, r.h);
	}
}

// An unknown client size gives an invalid, zero rectangle. Otherwise each axis is the client's,
// cut to the target's unless the target is 0x0. The origin is 0,0 in every row.
TEST(SplitPlanes, PresentCanvasIsTheClientCutToANonZeroSmallerTarget)
{
	struct row
	{
		bool known;
		uint32_t cw, ch, tw, th;
		vkn_split_rect want;
	};
	const row rows[] = {
	    {false, 1280, 720, 1920, 1080, {false, 0, 0, 0, 0}},
	    {true, 1280, 720, 1920, 1080, {true, 0, 0, 1280, 720}},
	    {true, 2560, 1440, 1920, 1080, {true, 0, 0, 1920, 1080}},
	    {true, 1280, 720, 0, 0, {true, 0, 0, 1280, 720}},
	    {true, 1280, 1440, 1920, 1080, {true, 0, 0, 1280, 1080}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.known) + " " + std::to_string(r.cw) + "x" + std::to_string(r.ch) + " in " +
		             std::to_string(r.tw) + "x" + std::to_string(r.th));
		const vkn_split_rect got = vkn_split_present_canvas(r.known, r.cw, r.ch, r.tw, r.th);
		EXPECT_EQ(got.valid, r.want.valid);
		EXPECT_EQ(got.x, 0);
		EXPECT_EQ(got.y, 0);
		EXPECT_EQ(got.width, r.want.width);
		EXPECT_EQ(got.height, r.want.height);
	}
}

// The rows show that the overlay is wanted for a zone-3D frame, for a Local2D layer after the
// projection or in a frame with no projection (a quad is not a projection), or for an active mask.
// A depth projection counts as a projection, and a window-space layer after it does not make the
// overlay wanted.
TEST(SplitPlanes, OverlayIsRenderedForContentOverTheThreeD)
{
	struct row
	{
		const char *label;
		std::vector<layer_spec> layers;
		bool active_mask;
		bool want;
	};
	// Only the order of the layers matters to this rule, so every row shares one rectangle.
	const kvb_rect r = {10, 10, 100, 100};
	const row rows[] = {
	    {"zone-3D frame", {{P, {}, 0}, {Z, r, 0}}, false, true},
	    {"Local2D after the projection", {{P, {}, 0}, {L, r, 0}}, false, true},
	    {"Local2D with no projection", {{Q, {}, 0}, {L, r, 0}}, false, true},
	    {"Local2D only before the projection", {{L, r, 0}, {P, {}, 0}}, false, false},
	    {"Local2D before a depth projection", {{L, r, 0}, {PD, {}, 0}, {W, {}, 0}}, false, false},
	    {"one before, one after", {{L, r, 0}, {P, {}, 0}, {L, r, 0}}, false, true},
	    {"Local2D only before, mask active", {{L, r, 0}, {P, {}, 0}}, true, true},
	    {"projection only", {{P, {}, 0}}, false, false},
	    {"projection only, mask active", {{P, {}, 0}}, true, true},
	};
	for (const row &rw : rows) {
		SCOPED_TRACE(rw.label);
		// The temporary from frame() lives to the end of the full expression, so the pointer stays
		// valid for the whole call.
		EXPECT_EQ(vkn_split_overlay_wanted(frame(rw.layers).get(), rw.active_mask), rw.want);
	}
}

// Valid when any of Local2D content, a zone or a mask is present and both client dimensions are
// non-zero; the size is then the client's.
TEST(SplitPlanes, CanvasNeedsTwoDContentAndAClient)
{
	struct row
	{
		bool l2d, zone, mask;
		uint32_t cw, ch;
		bool valid;
	};
	const row rows[] = {
	    {true, false, false, 800, 600, true}, {false, true, false, 800, 600, true},
	    {false, false, true, 800, 600, true}, {false, false, false, 800, 600, false},
	    {true, false, false, 0, 600, false},  {true, true, true, 800, 0, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.l2d) + std::to_string(r.zone) + std::to_string(r.mask) + " " +
		             std::to_string(r.cw) + "x" + std::to_string(r.ch));
		const vkn_split_rect got = vkn_canvas_rect_rule(r.l2d, r.zone, r.mask, r.cw, r.ch);
		EXPECT_EQ(got.valid, r.valid);
		EXPECT_EQ(got.width, r.valid ? r.cw : 0u);
		EXPECT_EQ(got.height, r.valid ? r.ch : 0u);
	}
}

TEST(SplitPlanes, CompositeModeAndOpaquePresent)
{
	struct row
	{
		bool zone, copied;
		uint32_t mode;
	};
	// A zone frame gives mode 2 whether or not it was copied; otherwise copied gives 0 and not
	// copied gives 1.
	const row modes[] = {{true, true, 2}, {true, false, 2}, {false, true, 0}, {false, false, 1}};
	for (const row &r : modes) {
		SCOPED_TRACE(std::to_string(r.zone) + std::to_string(r.copied));
		EXPECT_EQ(vkn_split_composite_mode(r.zone, r.copied), r.mode);
	}
	struct orow
	{
		bool transparent, asked, opaque;
	};
	// Opaque only when both transparent and asked are true.
	const orow opaque[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
	for (const orow &r : opaque) {
		SCOPED_TRACE(std::to_string(r.transparent) + std::to_string(r.asked));
		EXPECT_EQ(vkn_split_opaque_present(r.transparent, r.asked), r.opaque);
	}
}

TEST(SplitPlanes, MaskRectGenerationMixesPlaneAndMaskGenerations)
{
	struct row
	{
		uint64_t plane, mask;
	};
	// ~0ull checks that the XOR and the multiply wrap as the 64-bit formula does.
	const row rows[] = {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {7, 12345}, {~0ull, 3}};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.plane) + "/" + std::to_string(r.mask));
		// The formula worked out by hand with wrapping 64-bit products.
		const uint64_t h = (r.plane ^ 0x14650fb0739d0383ull) * 0x100000001b3ull;
		// This branch is the one case where the XOR would be 0, and 0 times the multiplier stays
		// 0.
		const uint64_t want = h == r.mask ? 1 : (h ^ r.mask) * 0x100000001b3ull;
		EXPECT_EQ(vkn_split_mask_rect_generation(r.plane, r.mask), want);
	}
	// Plane 1 and mask 0, worked out apart from this code.
	EXPECT_EQ(vkn_split_mask_rect_generation(1, 0), 0x9a65ad00c545d5d2ull);
	// A mask generation equal to the plane hash gives 1, not 0 (0 clears).
	const uint64_t h5 = (5ull ^ 0x14650fb0739d0383ull) * 0x100000001b3ull;
	EXPECT_EQ(vkn_split_mask_rect_generation(5, h5), 1u);
	// Another plane or mask generation gives another value.
	EXPECT_NE(vkn_split_mask_rect_generation(1, 0), vkn_split_mask_rect_generation(2, 0));
	EXPECT_NE(vkn_split_mask_rect_generation(1, 0), vkn_split_mask_rect_generation(1, 1));
}

// The kind depends on the frame. 1 punches out the Local2D rectangles over the 3D (or all of them
// when there is no projection). 2 gives plain zone rectangles, and 3 feathered ones once any zone
// has a positive feather. 0 means no mask. In a zone frame only the zone layers give rectangles:
// the Local2D b between the zones is not listed.
TEST(SplitPlanes, RasterKindFollowsTheFrame)
{
	struct row
	{
		const char *label;
		std::vector<layer_spec> layers;
		uint32_t kind;
		std::vector<vkn_split_mask_rect> rects;
		std::vector<float> feathers;
	};
	const kvb_rect a = {10, 20, 30, 40};
	const kvb_rect b = {100, 200, 300, 400};
	const row rows[] = {
	    {"Local2D over the 3D: punch-out", {{P, {}, 0}, {L, a, 0}}, 1, {{10, 20, 30, 40}}, {0}},
	    {"Local2D before the projection is not punched", {{L, b, 0}, {P, {}, 0}, {L, a, 0}}, 1, {{10, 20, 30, 40}},
	     {0}},
	    {"no projection: every Local2D", {{L, b, 0}, {L, a, 0}}, 1, {{100, 200, 300, 400}, {10, 20, 30, 40}}, {0, 0}},
	    {"only Local2D under the 3D: nothing", {{L, a, 0}, {P, {}, 0}}, 0, {}, {}},
	    {"zones without feathers: rectangles", {{P, {}, 0}, {Z, a, 0}, {L, b, 0}, {Z, b, 0}}, 2,
	     {{10, 20, 30, 40}, {100, 200, 300, 400}}, {0, 0}},
	    {"one feathered zone: feathered rectangles", {{Z, a, 0}, {Z, b, 8.5f}}, 3,
	     {{10, 20, 30, 40}, {100, 200, 300, 400}}, {0, 8.5f}},
	    {"negative feather counts as none", {{Z, a, -2.0f}}, 2, {{10, 20, 30, 40}}, {0}},
	    {"projection only", {{P, {}, 0}}, 0, {}, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Sized to the maximum so no frame here can overflow the outputs.
		vkn_split_mask_rect rects[VKN_SPLIT_MAX_MASK_RECTS];
		float feathers[VKN_SPLIT_MAX_MASK_RECTS];
		// Seeded with 99 so a frame with no rectangles must still write 0.
		uint32_t count = 99;
		EXPECT_EQ(vkn_split_mask_rects(frame(r.layers).get(), rects, feathers, &count), r.kind);
		ASSERT_EQ(count, r.rects.size());
		for (uint32_t i = 0; i < count; i++) {
			EXPECT_EQ(rects[i].x, r.rects[i].x);
			EXPECT_EQ(rects[i].y, r.rects[i].y);
			EXPECT_EQ(rects[i].w, r.rects[i].w);
			EXPECT_EQ(rects[i].h, r.rects[i].h);
			EXPECT_EQ(feathers[i], r.feathers[i]);
		}
	}
}

// The union is the bounding box. For example, {10,10,50,50} and {100,40,20,20} span x 10..120 and
// y 10..60, which gives {10,10,110,50}. In a zone frame every Local2D layer counts as over, and
// zone layers never widen the region: {0,0,5,5} is left out.
TEST(SplitPlanes, RegionIsTheClippedUnionOfTheSelectedLayers)
{
	struct row
	{
		const char *label;
		std::vector<layer_spec> layers;
		bool over;
		vkn_split_mask_rect want;
	};
	const row rows[] = {
	    {"under: the layers before the projection", {{L, {10, 10, 50, 50}, 0}, {L, {100, 40, 20, 20}, 0}, {P, {}, 0},
	                                                 {L, {500, 500, 10, 10}, 0}}, false, {10, 10, 110, 50}},
	    {"over: the layers after it", {{L, {10, 10, 50, 50}, 0}, {P, {}, 0}, {L, {500, 500, 10, 10}, 0}}, true,
	     {500, 500, 10, 10}},
	    {"clipped to the bound", {{P, {}, 0}, {L, {-20, -30, 100, 100}, 0}, {L, {700, 500, 300, 300}, 0}}, true,
	     {0, 0, 800, 600}},
	    {"no projection: nothing is under", {{L, {10, 10, 50, 50}, 0}}, false, {0, 0, 0, 0}},
	    {"no projection: everything is over", {{L, {10, 10, 50, 50}, 0}}, true, {10, 10, 50, 50}},
	    {"zone-3D frame: nothing is under", {{L, {10, 10, 50, 50}, 0}, {P, {}, 0}, {Z, {0, 0, 5, 5}, 0}}, false,
	     {0, 0, 0, 0}},
	    {"zone-3D frame: everything is over", {{L, {10, 10, 50, 50}, 0}, {P, {}, 0}, {Z, {0, 0, 5, 5}, 0}}, true,
	     {10, 10, 50, 50}},
	    {"entirely outside the bound", {{P, {}, 0}, {L, {900, 700, 10, 10}, 0}}, true, {0, 0, 0, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Seeded with a non-empty value so an empty region has to be written back as all zeros.
		vkn_split_mask_rect rect = {-1, -1, 1, 1};
		uint64_t hash = 0;
		vkn_local2d_region_and_hash_rule(frame(r.layers).get(), r.over, 800, 600, &rect, &hash);
		EXPECT_EQ(rect.x, r.want.x);
		EXPECT_EQ(rect.y, r.want.y);
		EXPECT_EQ(rect.w, r.want.w);
		EXPECT_EQ(rect.h, r.want.h);
		// The hash is non-zero in every row, even when the region is empty.
		EXPECT_NE(hash, 0u);
	}
}

TEST(SplitPlanes, HashChangesWithWhatThePlaneShows)
{
	const std::vector<layer_spec> base = {{P, {}, 0}, {L, {10, 10, 50, 50}, 0}};
	auto hash_of = [](comp_layer_accum *acc, uint32_t bw, uint32_t bh) {
		vkn_split_mask_rect rect;
		uint64_t h = 0;
		vkn_local2d_region_and_hash_rule(acc, true, bw, bh, &rect, &h);
		return h;
	};
	auto ref = frame(base);
	const uint64_t h0 = hash_of(ref.get(), 800, 600);
	// The frame is rebuilt from the same specs, so the fake swapchain values match too.
	EXPECT_EQ(hash_of(frame(base).get(), 800, 600), h0) << "the same content hashes the same";

	// No layer: the fold over the bound alone.
	auto empty = frame({{P, {}, 0}});
	// The seed with the bound width folded in, then the height; each step is an XOR followed by
	// the wrapping multiply.
	const uint64_t bound_only = ((0x14650fb0739d0383ull ^ 800) * 0x100000001b3ull ^ 600) * 0x100000001b3ull;
	EXPECT_EQ(hash_of(empty.get(), 800, 600), bound_only);

	struct change
	{
		const char *label;
		// Changes one field of layer 1, the Local2D after the projection.
		void (*apply)(comp_layer &l);
	};
	const change changes[] = {
	    {"swapchain", [](comp_layer &l) { l.sc_array[0] = reinterpret_cast<kvb_swapchain *>(uintptr_t{0x9999}); }},
	    {"image index", [](comp_layer &l) { l.data.local_2d.sub.image_index = 1; }},
	    {"rectangle", [](comp_layer &l) { l.data.local_2d.rect.x = 11; }},
	    {"sub-image array index", [](comp_layer &l) { l.data.local_2d.sub.array_index = 1; }},
	    {"sub-image rectangle", [](comp_layer &l) { l.data.local_2d.sub.rect.w = 64; }},
	    {"normalised rectangle", [](comp_layer &l) { l.data.local_2d.sub.norm_rect.w = 0.5f; }},
	    {"flags", [](comp_layer &l) { l.data.flags = KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT; }},
	};
	for (const change &c : changes) {
		SCOPED_TRACE(c.label);
		auto acc = frame(base);
		c.apply(acc->layers[1]);
		EXPECT_NE(hash_of(acc.get(), 800, 600), h0);
	}
	// The bound takes part in the hash: one pixel more of width changes it.
	EXPECT_NE(hash_of(frame(base).get(), 801, 600), h0) << "the bound";
	// A change below 1/65536 of the normalised rectangle does not count.
	auto tiny = frame(base);
	tiny->layers[1].data.local_2d.sub.norm_rect.w = 1.0f - 1.0f / 262144.0f;
	auto same_units = frame(base);
	same_units->layers[1].data.local_2d.sub.norm_rect.w = 1.0f - 1.0f / 131072.0f;
	// The two widths differ by only 1/262144, and they are expected to hash the same.
	EXPECT_EQ(hash_of(tiny.get(), 800, 600), hash_of(same_units.get(), 800, 600));
}

// Without a zone the mask is cleared. A copied zone frame publishes whatever the kind. A zone
// frame that was not copied publishes only for kind 2, and keeps the previous mask for kinds 3 and
// 0.
TEST(SplitPlanes, ZoneMaskPublicationFollowsTheFrame)
{
	struct row
	{
		bool zone, copied;
		uint32_t kind;
		vkn_split_zone_publish want;
	};
	const row rows[] = {
	    {false, false, 0, VKN_SPLIT_ZONE_CLEAR}, {false, true, 1, VKN_SPLIT_ZONE_CLEAR},
	    {true, true, 0, VKN_SPLIT_ZONE_PUBLISH}, {true, false, 2, VKN_SPLIT_ZONE_PUBLISH},
	    {true, false, 3, VKN_SPLIT_ZONE_KEEP},   {true, false, 0, VKN_SPLIT_ZONE_KEEP},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.zone) + std::to_string(r.copied) + std::to_string(r.kind));
		EXPECT_EQ(vkn_split_zone_publish_rule(r.zone, r.copied, r.kind), r.want);
	}
}

} // namespace
