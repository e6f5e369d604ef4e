// The cross-adapter bridge's rules, by behaviour: the copy-extent and format
// guards with their log lines, dirty rectangles and copy boxes, the planes'
// copy decisions, the bandwidth gate, the watchdog, the slot picks and the
// keyed-mutex skip cadence. No GPU.
#include "comp_xbridge_rules.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bridge name at the head of each expected line; kMs and kS are a millisecond and a second in
// nanoseconds.
const char *const kName = "d3d11 xbridge";
constexpr uint64_t kMs = 1000000ULL;
constexpr uint64_t kS = 1000000000ULL;

// Renders x,y,w,h as text for equality checks and failure messages.
std::string
rect_str(const xb_rect &r)
{
	return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," + std::to_string(r.h);
}

/*
 * Copy-extent guard.
 */

struct extent_case
{
	const char *what;
	// A source or destination of 0x0 counts as unknown and is not checked; end is the phrase the
	// refusal line puts before does not fit.
	uint32_t box_w, box_h, src_w, src_h, dst_w, dst_h;
	bool accepted;
	const char *end; // the end the line names
};

// A known end fits only when both of its sides reach the box. A 99-column destination under a
// 100-wide box is refused, while exact or larger ends pass.
TEST(XbridgeExtentGuard, RefusesOverhangingCopiesAndNamesTheEnd)
{
	const extent_case cases[] = {
	    {"unknown source, exact destination", 100, 100, 0, 0, 100, 100, true, nullptr},
	    {"destination one column short", 100, 100, 0, 0, 99, 100, false, "the destination"},
	    {"box larger than the egress ring", 1920, 1080, 0, 0, 1280, 720, false, "the destination"},
	    {"box equal to the ring", 1280, 720, 0, 0, 1280, 720, true, nullptr},
	    {"source one row short", 64, 64, 64, 63, 128, 128, false, "the source"},
	    {"both short", 64, 64, 32, 64, 64, 32, false, "neither end"},
	    {"both unknown", 4096, 4096, 0, 0, 0, 0, true, nullptr},
	    {"larger ends", 10, 10, 20, 20, 30, 30, true, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log_capture log;
		xb_guard g{};
		// The time argument feeds the log throttle; each case has a fresh guard, so every refusal
		// here logs.
		bool ok = xb_check_copy_extent(&g, kName, "atlas submit (content box vs egress ring)", c.box_w, c.box_h,
		                               c.src_w, c.src_h, c.dst_w, c.dst_h, 10 * kS);
		EXPECT_EQ(ok, c.accepted);
		// The guard counts every refusal, whether it was logged or not.
		EXPECT_EQ(g.refusals, c.accepted ? 0u : 1u);
		if (c.accepted) {
			EXPECT_TRUE(log.lines().empty());
			continue;
		}
		char expected[1024];
		std::snprintf(expected, sizeof(expected),
		              "d3d11 xbridge: COPY EXTENT MISMATCH at atlas submit (content box vs egress ring) — the copy "
		              "box is %ux%u but the source is %ux%u and the destination is %ux%u (%s does not fit). A D3D "
		              "copy region that overhangs is CLIPPED or DROPPED in silence, not failed, so the frame is "
		              "REFUSED rather than transported in part. The two ends of this chain are sized by different "
		              "owners and one of them stopped following the other (#1178). 1 refusals so far.",
		              c.box_w, c.box_h, c.src_w, c.src_h, c.dst_w, c.dst_h, c.end);
		EXPECT_EQ(log.count(expected), 1u);
		ASSERT_EQ(log.all().size(), 1u);
		EXPECT_EQ(log.all()[0].level, U_LOGGING_ERROR);
	}
}

TEST(XbridgeExtentGuard, LogsAtMostOncePerFiveSecondsWithTheRunningCount)
{
	log_capture log;
	xb_guard g{};
	const uint64_t t0 = 100 * kS;
	// Same throttle as the retire ring: lines appear at t0 and at t0 + 5 s only. The calls at 1 s
	// and 4.999 s fall inside the first window and 6 s inside the next, and the second line
	// carries the running count of 4.
	const uint64_t times[] = {t0, t0 + 1 * kS, t0 + 4999 * kMs, t0 + 5 * kS, t0 + 6 * kS};
	for (uint64_t t : times) {
		EXPECT_FALSE(xb_check_copy_extent(&g, kName, "ingress ring", 8, 8, 4, 4, 8, 8, t));
	}
	EXPECT_EQ(g.refusals, 5u);
	EXPECT_EQ(log.count_containing("COPY EXTENT MISMATCH"), 2u);
	EXPECT_EQ(log.count_containing("1 refusals so far."), 1u);
	EXPECT_EQ(log.count_containing("4 refusals so far."), 1u);
}

/*
 * Source-format guard.
 */

struct format_case
{
	const char *what;
	// Formats are DXGI format numbers; the log lines name 87 as B8G8R8A8_UNORM and 28 as
	// R8G8B8A8_UNORM.
	uint32_t chain, src;
	xb_format_verdict verdict;
	const char *sentence_start;
};

TEST(XbridgeFormatGuard, AcceptsOnlyTheChainFormatOrItsTypelessMember)
{
	// Accepted: the chain format itself, or the typeless member of its family. Another member of
	// the same family is refused, in both directions between UNORM and sRGB. Formats from another
	// family are refused too, as is any side without a family, including 0 on 0.
	const format_case cases[] = {
	    {"same format", 87, 87, XB_FORMAT_ACCEPTED, nullptr},
	    {"typeless member of the BGRA family", 87, 90, XB_FORMAT_ACCEPTED, nullptr},
	    {"typeless member of the RGBA family", 28, 27, XB_FORMAT_ACCEPTED, nullptr},
	    {"R8 mask", 61, 61, XB_FORMAT_ACCEPTED, nullptr},
	    {"R8 typeless", 61, 60, XB_FORMAT_ACCEPTED, nullptr},
	    {"sRGB source on a UNORM chain", 87, 91, XB_FORMAT_SAME_FAMILY_ENCODING, "Same typeless family"},
	    {"UNORM source on an sRGB chain", 29, 28, XB_FORMAT_SAME_FAMILY_ENCODING, "Same typeless family"},
	    {"RGBA source on a BGRA chain", 87, 28, XB_FORMAT_CROSS_FAMILY, "A D3D copy across DXGI typeless families"},
	    {"float source on an RGBA chain", 28, 10, XB_FORMAT_CROSS_FAMILY, "A D3D copy across DXGI typeless families"},
	    {"source without a family", 28, 2, XB_FORMAT_NO_FAMILY, "At least one side is a format"},
	    {"chain without a family", 2, 28, XB_FORMAT_NO_FAMILY, "At least one side is a format"},
	    {"unknown on unknown", 0, 0, XB_FORMAT_NO_FAMILY, "At least one side is a format"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log_capture log;
		xb_guard g{};
		// xb_judge_source_format only classifies, while xb_check_source_format also counts and
		// logs; the two must agree.
		EXPECT_EQ(xb_judge_source_format(c.chain, c.src), c.verdict);
		bool ok = xb_check_source_format(&g, kName, c.chain, c.src, "atlas source (Option I)", 3 * kS);
		EXPECT_EQ(ok, c.verdict == XB_FORMAT_ACCEPTED);
		if (ok) {
			EXPECT_TRUE(log.lines().empty());
			EXPECT_EQ(g.refusals, 0u);
			continue;
		}
		EXPECT_EQ(g.refusals, 1u);
		const char *sentence = xb_format_sentence(c.verdict);
		ASSERT_NE(sentence, nullptr);
		EXPECT_EQ(std::strncmp(sentence, c.sentence_start, std::strlen(c.sentence_start)), 0);
		// The verdict's sentence is spliced into the line after a full stop and ahead of the fixed
		// Only the chain's own format tail.
		EXPECT_EQ(log.count_containing(std::string(". ") + sentence + " Only the chain's own format"), 1u);
	}
}

TEST(XbridgeFormatGuard, RefusalLineNamesBothFormatsAndFamilies)
{
	log_capture log;
	xb_guard g{};
	// The line gives each format's name, its hex number and its typeless family.
	EXPECT_FALSE(xb_check_source_format(&g, kName, 87, 91, "ingress stage (Option II)", 7 * kS));
	std::string expected =
	    "d3d11 xbridge: ATLAS FORMAT MISMATCH at ingress stage (Option II) — the source is B8G8R8A8_UNORM_SRGB "
	    "(0x5b, family B8G8R8A8_TYPELESS) but that chain is B8G8R8A8_UNORM (0x57, family B8G8R8A8_TYPELESS). "
	    "Same typeless family, but not the typeless member: the copy is legal and moves the right bits, but it "
	    "REINTERPRETS the bytes' encoding (e.g. UNORM vs UNORM_SRGB, the #1589/#1610 colour trap), so the frame "
	    "is REFUSED rather than transported as the wrong colour. Only the chain's own format and the TYPELESS "
	    "member of its family are accepted (a typeless source carries no encoding of its own, #1663). Fix the "
	    "caller's comp_xbridge_info::atlas_format (#1178). 1 refusals so far.";
	EXPECT_EQ(log.count(expected), 1u);

	// Clearing the capture does not reset the guard, so the next refusal counts as the second.
	log.clear();
	EXPECT_FALSE(xb_check_source_format(&g, kName, 28, 2, "ingress ring", 13 * kS));
	// A format without a family prints as ? with family UNKNOWN.
	EXPECT_EQ(log.count_containing("the source is ? (0x2, family UNKNOWN) but that chain is R8G8B8A8_UNORM (0x1c, "
	                               "family R8G8B8A8_TYPELESS)."),
	          1u);
	EXPECT_EQ(log.count_containing("2 refusals so far."), 1u);
}

/*
 * Rectangles and copy boxes.
 */

TEST(XbridgeRects, UnionIsTheBoundingBoxAndIgnoresEmptyRects)
{
	// The union is the bounding box: {5,0,5,5} with {-2,3,4,4} spans x -2..10 and y 0..7, giving
	// -2,0,12,7. A zero width or height adds nothing.
	struct
	{
		xb_rect acc, add, expected;
	} cases[] = {
	    {{0, 0, 0, 0}, {3, 4, 5, 6}, {3, 4, 5, 6}},     // empty accumulator is replaced
	    {{3, 4, 5, 6}, {0, 0, 0, 9}, {3, 4, 5, 6}},     // zero width adds nothing
	    {{3, 4, 5, 6}, {1, 1, 7, 0}, {3, 4, 5, 6}},     // zero height adds nothing
	    {{0, 0, 2, 2}, {10, 10, 2, 2}, {0, 0, 12, 12}}, // disjoint
	    {{0, 0, 10, 10}, {2, 2, 3, 3}, {0, 0, 10, 10}}, // contained
	    {{5, 0, 5, 5}, {-2, 3, 4, 4}, {-2, 0, 12, 7}},  // negative origin
	};
	for (const auto &c : cases) {
		xb_rect acc = c.acc;
		xb_rect_union(&acc, &c.add);
		EXPECT_EQ(rect_str(acc), rect_str(c.expected)) << rect_str(c.acc) << " + " << rect_str(c.add);
	}
}

TEST(XbridgeRects, CopyBoxWidensToFourPixelsAndClipsToTheUsableSize)
{
	// The dirty rect is widened out to multiples of 4 and then clipped to the usable size. 1,1,5,5
	// spans 1..6 and widens to 0..8. At 62,61 the widened 60..68 is clipped at 64, leaving 4. A
	// usable size of 50x40 clips the box to 50x40, which is not 4-aligned.
	struct
	{
		xb_rect dirty;
		uint32_t uw, uh;
		bool nonempty;
		xb_rect box;
	} cases[] = {
	    {{1, 1, 5, 5}, 64, 64, true, {0, 0, 8, 8}},
	    {{4, 8, 4, 4}, 64, 64, true, {4, 8, 4, 4}},      // already aligned
	    {{3, 3, 1, 1}, 64, 64, true, {0, 0, 4, 4}},      // one pixel
	    {{62, 61, 5, 5}, 64, 64, true, {60, 60, 4, 4}},  // clipped at the far edge
	    {{-3, -6, 5, 9}, 64, 64, true, {0, 0, 4, 4}},    // clipped at the origin
	    {{0, 0, 64, 64}, 50, 40, true, {0, 0, 50, 40}},  // usable size below a multiple of 4
	    {{70, 70, 4, 4}, 64, 64, false, {0, 0, 0, 0}},   // wholly outside
	    {{0, 0, 0, 0}, 64, 64, false, {0, 0, 0, 0}},     // nothing dirty
	};
	for (const auto &c : cases) {
		xb_rect box;
		// Returns false, with a zero box, when nothing is left after clipping.
		EXPECT_EQ(xb_copy_box(&c.dirty, c.uw, c.uh, &box), c.nonempty) << rect_str(c.dirty);
		EXPECT_EQ(rect_str(box), rect_str(c.box)) << rect_str(c.dirty);
	}
}

TEST(XbridgeRects, VisibleRectIsClampedToTheUsableSize)
{
	// Clamps each axis to 0..64: -10,-5,20,10 keeps 0..10 and 0..5. A rect that starts at or past
	// the far edge, ends at or before the origin, or has zero width becomes all zeros.
	struct
	{
		xb_rect in;
		xb_rect out;
	} cases[] = {
	    {{1, 1, 5, 5}, {1, 1, 5, 5}},
	    {{-10, -5, 20, 10}, {0, 0, 10, 5}},
	    {{60, 60, 10, 10}, {60, 60, 4, 4}},
	    {{64, 0, 10, 10}, {0, 0, 0, 0}}, // starts past the right edge
	    {{0, 70, 10, 10}, {0, 0, 0, 0}}, // starts past the bottom
	    {{5, 5, 0, 10}, {0, 0, 0, 0}},   // zero width
	    {{-20, 5, 10, 10}, {0, 0, 0, 0}},
	};
	for (const auto &c : cases) {
		xb_rect r = xb_clamp_rect(c.in.x, c.in.y, c.in.w, c.in.h, 64, 64);
		EXPECT_EQ(rect_str(r), rect_str(c.out)) << rect_str(c.in);
	}
}

/*
 * Planes.
 */

// A plane just bound to a source of w x h in a ring of the same size.
xb_plane_state
bound_plane(uint32_t w, uint32_t h, uint32_t bpp = 4)
{
	// Both allocated and bound must be set for any copy, as the test of unbound planes shows.
	xb_plane_state p{};
	p.allocated = 1;
	p.bound = 1;
	p.bytes_per_pixel = bpp;
	p.ring_width = w;
	p.ring_height = h;
	p.source_width = w;
	p.source_height = h;
	xb_plane_reset_rects(&p);
	return p;
}

// Plans and books the copy of submission value into slot; returns the box
// ("" for none).
std::string
copy_into(xb_plane_state &p, uint64_t value, int slot)
{
	xb_rect box;
	// Planning decides whether value needs a copy into slot and with which box; the commit then
	// books that copy against the slot.
	if (!xb_plane_plan_copy(&p, value, slot, &box)) {
		return "";
	}
	xb_plane_commit_copy(&p, slot, &box);
	return rect_str(box);
}

TEST(XbridgePlanes, FirstCopiesCarryTheWholePlaneThenOnlyTheChange)
{
	xb_plane_state p = bound_plane(64, 64);
	// The arguments are the rect generation, then x, y, w and h.
	xb_plane_set_rect(&p, 1, 1, 1, 5, 5);
	uint64_t value = 1;
	for (int slot = 0; slot < XB_EGRESS_SLOTS; slot++) {
		// A slot that is not yet current gets the whole ring, 64x64, not just the 5x5 change.
		EXPECT_EQ(copy_into(p, value++, slot), "0,0,64,64") << slot;
		EXPECT_TRUE(xb_plane_slot_current(&p, slot));
	}
	EXPECT_EQ(p.copies, 3u);
	// The bytes are bytes_per_pixel times the box area for each copy: 3 x 4 x 64 x 64.
	EXPECT_EQ(p.report_bytes, 3u * 4u * 64u * 64u);

	// Unchanged rectangle and generation: every later submission is a skip.
	for (int slot = 0; slot < XB_EGRESS_SLOTS; slot++) {
		EXPECT_EQ(copy_into(p, value++, slot), "") << slot;
	}
	EXPECT_EQ(p.change_skips, 3u);

	// Same rectangle, new generation: the widened rectangle into each slot.
	xb_plane_set_rect(&p, 2, 1, 1, 5, 5);
	for (int slot = 0; slot < XB_EGRESS_SLOTS; slot++) {
		EXPECT_FALSE(xb_plane_slot_current(&p, slot));
		// A new generation makes every slot stale; the rectangle 1,1,5,5 widens to 0,0,8,8.
		EXPECT_EQ(copy_into(p, value++, slot), "0,0,8,8") << slot;
	}
	EXPECT_EQ(p.copies, 6u);
}

TEST(XbridgePlanes, MovedRectangleDirtiesOldAndNewPlaces)
{
	xb_plane_state p = bound_plane(64, 64);
	xb_plane_set_rect(&p, 1, 0, 0, 8, 8);
	for (int slot = 0; slot < XB_EGRESS_SLOTS; slot++) {
		copy_into(p, (uint64_t)slot + 1, slot);
	}
	xb_plane_set_rect(&p, 2, 40, 40, 8, 8);
	// The box covers both the old place and the new one: the union of 0..8 and 40..48 is
	// 0,0,48,48.
	EXPECT_EQ(copy_into(p, 4, 0), "0,0,48,48");
	// A rectangle that is cleared stops the copies without counting skips.
	xb_plane_set_rect(&p, 0, 0, 0, 0, 0);
	uint64_t skips = p.change_skips;
	EXPECT_EQ(copy_into(p, 5, 1), "");
	EXPECT_EQ(p.change_skips, skips);
}

TEST(XbridgePlanes, NothingIsCopiedOrCountedWithoutABoundAllocatedPlane)
{
	struct
	{
		const char *what;
		uint8_t allocated, bound;
	} cases[] = {{"not allocated", 0, 1}, {"not bound", 1, 0}};
	for (const auto &c : cases) {
		xb_plane_state p = bound_plane(32, 32);
		xb_plane_set_rect(&p, 1, 0, 0, 32, 32);
		p.allocated = c.allocated;
		p.bound = c.bound;
		// Neither a copy nor a skip is booked when the plane lacks either flag.
		EXPECT_EQ(copy_into(p, 1, 0), "") << c.what;
		EXPECT_EQ(p.change_skips, 0u) << c.what;
		// The rectangle is ignored too.
		xb_plane_set_rect(&p, 2, 4, 4, 4, 4);
		EXPECT_EQ(p.rect_generation, 1u) << c.what;
	}
}

TEST(XbridgePlanes, HalfRateCopiesOnlyOnTheLatchedParity)
{
	xb_plane_state p = bound_plane(16, 16, 1);
	xb_plane_set_rect(&p, 1, 0, 0, 16, 16);
	p.half_rate = 1;
	// Phase 0 copies on even submission values only: 2, 4 and 6 copy, while 1, 3 and 5 count as
	// skips despite their new rects.
	p.half_rate_phase = 0;
	std::vector<std::string> got;
	for (uint64_t value = 1; value <= 6; value++) {
		xb_plane_set_rect(&p, value, 0, 0, 16, 16); // a change every frame
		got.push_back(copy_into(p, value, (int)(value % 3)));
	}
	const std::vector<std::string> expected = {"", "0,0,16,16", "", "0,0,16,16", "", "0,0,16,16"};
	EXPECT_EQ(got, expected);
	EXPECT_EQ(p.change_skips, 3u);
	// At 1 byte per pixel: 3 x 16 x 16 = 768.
	EXPECT_EQ(p.report_bytes, 3u * 16u * 16u);
}

TEST(XbridgePlanes, SourceSmallerThanTheRingLimitsTheUsableSize)
{
	struct
	{
		// The usable size is the smaller of ring and source on each axis, with a source of 0
		// meaning the ring: 128x8 on a 64x64 ring gives 64x8.
		uint32_t ring_w, ring_h, src_w, src_h, uw, uh;
	} cases[] = {
	    {64, 64, 32, 16, 32, 16},
	    {64, 64, 0, 0, 64, 64}, // unknown source size: the ring
	    {64, 64, 128, 8, 64, 8},
	};
	for (const auto &c : cases) {
		xb_plane_state p{};
		p.ring_width = c.ring_w;
		p.ring_height = c.ring_h;
		p.source_width = c.src_w;
		p.source_height = c.src_h;
		uint32_t w, h;
		xb_plane_usable_size(&p, &w, &h);
		EXPECT_EQ(w, c.uw);
		EXPECT_EQ(h, c.uh);
	}
}

TEST(XbridgePlanes, NamesOfKinds)
{
	const struct
	{
		int kind;
		const char *long_name, *short_name;
	} cases[] = {{0, "Local2D", "local2d"}, {1, "backdrop", "backdrop"}, {2, "authored mask", "mask"},
	             {3, "?", "plane?"},        {-1, "?", "plane?"}};
	for (const auto &c : cases) {
		EXPECT_STREQ(xb_plane_long_name(c.kind), c.long_name);
		EXPECT_STREQ(xb_plane_short_name(c.kind), c.short_name);
	}
}

/*
 * Bandwidth gate.
 */

struct gate_fixture
{
	// All planes start allocated. value rises by one on each second() call, and the gate takes its
	// half-rate phase from it.
	xb_gate gate{};
	xb_plane_state planes[XB_PLANE_COUNT]{};
	uint64_t value = 0;

	gate_fixture()
	{
		for (auto &p : planes) {
			p.allocated = 1;
		}
	}

	// One second of transport ending at now: the first call opens the window.
	void
	second(uint64_t now, uint64_t atlas, const uint64_t plane[XB_PLANE_COUNT])
	{
		uint64_t sum = 0;
		for (int k = 0; k < XB_PLANE_COUNT; k++) {
			// window_bytes is the per-plane tally the gate reads; the test shows the gate zeroing
			// it at the end of each window.
			planes[k].window_bytes += plane[k];
			sum += plane[k];
		}
		xb_bandwidth_gate(&gate, planes, kName, atlas, sum, ++value, now);
	}
};

TEST(XbridgeGate, LatchesTheCostliestPlaneAboveTwoGigabytesPerSecond)
{
	log_capture log;
	gate_fixture f;
	const uint64_t none[3] = {0, 0, 0};
	f.second(1 * kS, 0, none);

	// 2.1 GB/s in total, planes 0.6 GB/s, backdrop and mask tied: the lower kind.
	const uint64_t heavy[3] = {100000000, 250000000, 250000000};
	// A 1.5 GB atlas plus 0.6 GB of planes in one second is 2.10 GB/s, above 2.0. Backdrop and
	// mask tie at 0.25 GB, and the lower kind, backdrop, is latched.
	f.second(2 * kS, 1500000000, heavy);
	EXPECT_EQ(f.planes[0].half_rate, 0);
	EXPECT_EQ(f.planes[1].half_rate, 1);
	// The latched phase is the parity of the submission value at which the latch was taken.
	EXPECT_EQ(f.planes[1].half_rate_phase, f.value & 1);
	EXPECT_EQ(f.planes[2].half_rate, 0);
	EXPECT_EQ(log.count("d3d11 xbridge: transport measured 2.10 GB/s over the last second (planes 0.60 GB/s), above "
	                    "the 2.0 GB/s acceptance gate — latching the backdrop plane to HALF RATE until the transport "
	                    "settles. The split stays on (#918 Phase 2a)"),
	          1u);
	for (const auto &p : f.planes) {
		EXPECT_EQ(p.window_bytes, 0u);
	}

	// Still above the gate: the next costliest one not yet latched.
	f.second(3 * kS, 1500000000, heavy);
	// Still above the gate, the next costliest unlatched plane, the mask, is latched; Local2D is
	// not.
	EXPECT_EQ(f.planes[2].half_rate, 1);
	EXPECT_EQ(f.planes[0].half_rate, 0);

	// Inside the gate: the latches hold for 5 s, then go together.
	const uint64_t light[3] = {1000, 1000, 1000};
	uint64_t t = 4 * kS;
	f.second(t, 1000, light); // starts the inside-the-gate time
	for (int i = 1; i < 5; i++) {
		f.second(t + (uint64_t)i * kS, 1000, light);
		EXPECT_EQ(f.planes[1].half_rate, 1) << i;
	}
	// Time inside the gate starts counting at 4 s, so at 9 s five seconds have passed and both
	// latches drop together.
	f.second(t + 5 * kS, 1000, light);
	EXPECT_EQ(f.planes[1].half_rate, 0);
	EXPECT_EQ(f.planes[2].half_rate, 0);
	EXPECT_EQ(log.count("d3d11 xbridge: transport has been inside the 2.0 GB/s gate for 5 s — releasing the "
	                    "half-rate latch on every plane (#918 Phase 2a)"),
	          1u);
}

TEST(XbridgeGate, AtlasBoundTransportLatchesNothingAndWarnsOnce)
{
	log_capture log;
	gate_fixture f;
	const uint64_t few[3] = {1000000, 0, 0};
	// A 3.0 GB atlas with 0.001 GB of planes gives 3.00 GB/s, with the planes rounding to 0.00.
	// Nothing is latched, and the warning is logged once across four windows.
	f.second(1 * kS, 0, few);
	for (int i = 2; i < 6; i++) {
		f.second((uint64_t)i * kS, 3000000000ULL, few);
	}
	for (const auto &p : f.planes) {
		EXPECT_EQ(p.half_rate, 0);
	}
	EXPECT_EQ(log.count("d3d11 xbridge: transport measured 3.00 GB/s, above the 2.0 GB/s acceptance gate, but the "
	                    "planes account for only 0.00 GB/s of it — the atlas is the cost and the gate has no lever "
	                    "on it, so nothing is throttled (#918 Phase 2a)"),
	          1u);
	EXPECT_EQ(log.count_containing("transport measured"), 1u);
}

TEST(XbridgeGate, NothingIsDecidedInsideAWindowOrForIdlePlanes)
{
	gate_fixture f;
	const uint64_t heavy[3] = {900000000, 0, 0};
	f.second(1 * kS, 0, heavy);
	// Half a second of 4 GB/s: the window is not over yet.
	f.second(1 * kS + 500 * kMs, 1100000000, heavy);
	EXPECT_EQ(f.planes[0].half_rate, 0);
	// A plane that is not allocated is never a candidate, nor one that moved nothing.
	f.planes[0].allocated = 0;
	const uint64_t only_unallocated[3] = {900000000, 0, 0};
	f.second(2 * kS, 1100000000, only_unallocated);
	for (const auto &p : f.planes) {
		EXPECT_EQ(p.half_rate, 0);
	}
}

/*
 * Watchdog.
 */

TEST(XbridgeWatchdog, StallLevelsByDuration)
{
	const struct
	{
		int64_t ms;
		int level;
	} cases[] = {{0, 0}, {1999, 0}, {2000, 1}, {4999, 1}, {5000, 2}, {29999, 2}, {30000, 3}, {600000, 3}};
	for (const auto &c : cases) {
		EXPECT_EQ(xb_stall_level(c.ms), c.level) << c.ms;
	}
}

TEST(XbridgeWatchdog, ReportsEachLevelOnceDegradesAtFiveSecondsAndStaysDegraded)
{
	log_capture log;
	xb_watchdog_state w;
	uint64_t t = 50 * kS;
	xb_watchdog_init(&w, t);
	// Frames 1..3 crossed; from then on submission 4 never leaves the producer.
	EXPECT_FALSE(xb_watchdog_step(&w, kName, 3, 3, 3, 3, t));
	bool degraded = false;
	int degrade_calls = 0;
	// Enough ticks to pass 31 s, beyond the 30 s level, with submission 4 pending while the
	// producer fence stays at 3.
	for (int tick = 1; tick <= 31000 / XB_WATCHDOG_PERIOD_MS; tick++) {
		bool d = xb_watchdog_step(&w, kName, 4, 4, 3, 3, t + (uint64_t)tick * XB_WATCHDOG_PERIOD_MS * kMs);
		degrade_calls += d ? 1 : 0;
		degraded = degraded || d;
	}
	EXPECT_TRUE(degraded);
	// Level 1 only logs. The step returns true on reaching levels 2 and 3, and each level's line
	// appears once.
	EXPECT_EQ(degrade_calls, 2); // the rises to 2 and to 3
	const char *link = "PRODUCER link (app adapter -> cross-adapter ring)";
	for (int ms : {2000, 5000, 30000}) {
		EXPECT_EQ(log.count(std::string("d3d11 xbridge: ") + link + " stalled for " + std::to_string(ms) +
		                    " ms — submitted=4 prod=3 cons=3 attempts=4 (#1017)"),
		          1u)
		    << ms;
	}
	EXPECT_EQ(log.count_containing("stalled for"), 3u);
	// DEGRADED is logged only once.
	EXPECT_EQ(log.count("d3d11 xbridge: DEGRADED — no further submissions; the last good egress slot keeps being "
	                    "woven (#1017)"),
	          1u);

	// The link moves again: recovered, level back to 0.
	EXPECT_FALSE(xb_watchdog_step(&w, kName, 4, 4, 4, 4, t + 32 * kS));
	EXPECT_EQ(log.count("d3d11 xbridge: bridge recovered at prod=4 cons=4 (#1017)"), 1u);
	EXPECT_EQ(w.level, 0);
	// A second stall reports again but does not log DEGRADED a second time.
	for (int tick = 1; tick <= 24; tick++) {
		xb_watchdog_step(&w, kName, 5, 5, 4, 4, t + 32 * kS + (uint64_t)tick * XB_WATCHDOG_PERIOD_MS * kMs);
	}
	EXPECT_EQ(log.count_containing("stalled for"), 5u);
	// The second stall adds two stall lines, but DEGRADED stays at one, since the watchdog state
	// remembers it.
	EXPECT_EQ(log.count_containing("DEGRADED"), 1u);
}

TEST(XbridgeWatchdog, NamesTheStalledLink)
{
	const struct
	{
		const char *what;
		uint64_t submitted, prod, cons;
		bool attempts_grow;
		const char *link; // nullptr: an idle bridge, no stall
	} cases[] = {
	    {"producer behind", 9, 7, 7, false, "PRODUCER link (app adapter -> cross-adapter ring)"},
	    {"consumer behind", 9, 9, 8, false, "CONSUMER link (cross-adapter ring -> egress)"},
	    {"attempts without egress", 9, 9, 9, true,
	     "CONSUMER link (frames attempted, no egress progress — allocators never free)"},
	    {"idle and caught up", 9, 9, 9, false, nullptr},
	};
	// Producer behind submitted names the producer link, and consumer behind producer names the
	// consumer link. With all three equal, growing attempts name the consumer link as
	// allocator-bound, while steady attempts count as idle. Ten ticks reach level 1 only.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log_capture log;
		xb_watchdog_state w;
		xb_watchdog_init(&w, 0);
		xb_watchdog_step(&w, kName, c.submitted, 1, c.prod, c.cons, 0);
		uint64_t attempts = 1;
		for (int tick = 1; tick <= 10; tick++) {
			attempts += c.attempts_grow ? 1 : 0;
			xb_watchdog_step(&w, kName, c.submitted, attempts, c.prod, c.cons,
			                 (uint64_t)tick * XB_WATCHDOG_PERIOD_MS * kMs);
		}
		if (c.link == nullptr) {
			EXPECT_EQ(log.count_containing("stalled"), 0u);
			EXPECT_EQ(w.level, 0);
		} else {
			EXPECT_EQ(log.count_containing(std::string("d3d11 xbridge: ") + c.link + " stalled for 2000 ms"), 1u);
			EXPECT_EQ(w.level, 1);
		}
	}
}

/*
 * Slots.
 */

TEST(XbridgeSlots, FillSlotIsTheOldestOtherThanTheCurrentOne)
{
	// The fill slot is the slot, other than current, with the smallest fence value, with ties
	// going to the higher index; current -1 excludes no slot.
	const struct
	{
		uint64_t v[3];
		int current;
		int expected;
	} cases[] = {
	    {{0, 0, 0}, -1, 2}, // all empty: the higher index
	    {{0, 0, 0}, 2, 1},
	    {{5, 6, 7}, -1, 0},
	    {{5, 6, 7}, 0, 1},
	    {{8, 6, 7}, 1, 2},
	    {{4, 4, 9}, -1, 1}, // tie: the higher index
	};
	for (const auto &c : cases) {
		xb_egress_slot_state s[3] = {{c.v[0], 1}, {c.v[1], 1}, {c.v[2], 1}};
		EXPECT_EQ(xb_choose_fill_slot(s, c.current), c.expected) << c.v[0] << "," << c.v[1] << "," << c.v[2];
	}
}

TEST(XbridgeSlots, PickNeverHandsOverASlotWhoseCopyIsNotComplete)
{
	// A slot is handed over only if its fence value is at most completed, which is checked below
	// for every returned slot.
	const struct
	{
		const char *what;
		uint64_t v[3];
		uint64_t gen[3];
		uint64_t newest, completed;
		// With depth set, the pick aims one behind the newest (6 of 7); if that slot is not
		// complete, it takes the newest older complete one (5).
		bool depth;
		int expected;
		const char *counted; // "seq", "seq-1", "older", "none", "stale"
	} cases[] = {
	    {"newest complete", {5, 6, 7}, {1, 1, 1}, 7, 7, false, 2, "seq"},
	    {"newest in flight", {5, 6, 7}, {1, 1, 1}, 7, 6, false, 1, "seq-1"},
	    {"only the oldest complete", {5, 6, 7}, {1, 1, 1}, 7, 5, false, 0, "older"},
	    {"depth pick of a complete slot", {5, 6, 7}, {1, 1, 1}, 7, 7, true, 1, "seq-1"},
	    // The one behind the newest is still being copied: it is not woven,
	    // the newest complete one is.
	    {"depth pick of an in-flight slot", {5, 6, 7}, {1, 1, 1}, 7, 5, true, 0, "older"},
	    {"depth pick with nothing complete", {0, 6, 7}, {1, 1, 1}, 7, 5, true, -1, "none"},
	    {"old layout never picked", {5, 6, 7}, {1, 1, 1}, 7, 7, false, -1, "stale"},
    };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		xb_egress_slot_state s[3] = {{c.v[0], c.gen[0]}, {c.v[1], c.gen[1]}, {c.v[2], c.gen[2]}};
		// Only the stale row uses layout 2, so none of its slots, all generation 1, matches and
		// nothing is picked.
		uint64_t layout = std::strcmp(c.counted, "stale") == 0 ? 2 : 1;
		xb_pick_counts n{};
		EXPECT_EQ(xb_pick_slot(s, c.newest, c.completed, layout, c.depth, &n, kName), c.expected);
		std::string counted = n.seq ? "seq" : n.seq_1 ? "seq-1" : n.older ? "older" : "none";
		if (n.stale_layout) {
			counted = "stale";
		}
		EXPECT_EQ(counted, c.counted);
		// Each pick counts exactly one of seq, seq-1, older and none; a stale-layout refusal is
		// counted on top of none.
		EXPECT_EQ(n.seq + n.seq_1 + n.older + n.none, 1u);
		if (c.expected >= 0) {
			EXPECT_LE(s[c.expected].fence_value, c.completed);
		}
	}
}

TEST(XbridgeSlots, PickPrefersTheCurrentLayoutAndLogsItsDistribution)
{
	log_capture log;
	// Slot 2 is newer but of the old layout.
	xb_egress_slot_state s[3] = {{0, 0}, {6, 3}, {7, 2}};
	xb_pick_counts n{};
	for (int i = 0; i < 999; i++) {
		EXPECT_EQ(xb_pick_slot(s, 7, 7, 3, false, &n, kName), 1);
	}
	EXPECT_EQ(n.seq_1, 999u);
	EXPECT_EQ(n.stale_layout, 0u);
	EXPECT_TRUE(log.lines().empty());
	n.alloc_busy = 4;
	xb_egress_slot_state none[3] = {{0, 0}, {0, 0}, {7, 2}};
	EXPECT_EQ(xb_pick_slot(none, 7, 7, 3, false, &n, kName), -1);
	// The distribution is logged once the count reaches 1000 weaves: 999 seq-1 plus this none.
	// alloc_busy, set here by hand, is reported with it.
	EXPECT_EQ(log.count("d3d11 xbridge: pick distribution over 1000 weaves — seq=0 seq-1=999 older=0 none=1 (of "
	                    "which stale-layout refusals 1; alloc-busy skips 4)"),
	          1u);
}

TEST(XbridgeSlots, FallbackPickTakesTheNewestSlotOfTheLayoutEvenInFlight)
{
	const struct
	{
		uint64_t v[3], gen[3];
		uint64_t layout;
		int expected;
	} cases[] = {
	    {{5, 6, 7}, {1, 1, 1}, 1, 2},
	    {{5, 6, 7}, {1, 1, 2}, 1, 1},
	    {{0, 0, 0}, {1, 1, 1}, 1, -1},
	    {{5, 6, 7}, {1, 1, 1}, 9, -1},
	};
	for (const auto &c : cases) {
		xb_egress_slot_state s[3] = {{c.v[0], c.gen[0]}, {c.v[1], c.gen[1]}, {c.v[2], c.gen[2]}};
		xb_pick_counts n{};
		// Takes the newest slot whose generation matches the layout, with no completion check, and
		// counts it as in-flight. With slot 2 in layout 2 it takes slot 1. No match, or all values
		// 0, gives -1 and counts nothing.
		EXPECT_EQ(xb_find_slot_for_seq(s, c.layout, &n), c.expected);
		EXPECT_EQ(n.in_flight, c.expected >= 0 ? 1u : 0u);
	}
}

/*
 * Egress sizing by the content box.
 */

// The bridge side of the sizing rule: the rings it would build, with an
// allocator that can be told to fail.
struct sizing_fixture
{
	// The ring size is the worst case; build records each ring the bridge would build, as WxH.
	xb_sizing s{};
	bool alloc_fails = false;
	std::vector<std::string> rebuilds;

	sizing_fixture()
	{
		s.ring_width = 1920;
		s.ring_height = 1080;
		s.egress_width = 1920;
		s.egress_height = 1080;
	}

	void
	build(uint32_t w, uint32_t h, bool content_sized)
	{
		s.egress_width = w;
		s.egress_height = h;
		s.content_sized = content_sized ? 1 : 0;
		rebuilds.push_back(std::to_string(w) + "x" + std::to_string(h));
	}

	bool
	set(uint32_t w, uint32_t h, uint64_t gen, uint64_t now)
	{
		switch (xb_sizing_decide(&s, kName, w, h, gen, now)) {
		case XB_SIZING_REFUSE: return false;
		case XB_SIZING_KEEP: return true;
		case XB_SIZING_REBUILD_WORST_CASE: build(s.ring_width, s.ring_height, false); return true;
		// On a failing allocation the fixture reports the failure to xb_sizing_built, falls back
		// to the worst-case ring and returns false.
		case XB_SIZING_BUILD_CONTENT_SIZED:
			if (!alloc_fails) {
				build(s.content_width, s.content_height, true);
				return xb_sizing_built(&s, kName, true);
			}
			xb_sizing_built(&s, kName, false);
			build(s.ring_width, s.ring_height, false);
			return false;
		}
		return false;
	}
};

TEST(XbridgeSizing, ChurnHoldsTheWorstCaseRingUntilTheBoxSettles)
{
	log_capture log;
	sizing_fixture f;
	const uint64_t t = 10 * kS;
	// 1000x800 builds a content-sized ring. 1010 arrives 300 ms later in the same layout, inside
	// 0.5 s, so churn starts and the worst-case ring is built. 1020 at 2.2 s changes again while
	// churning, with no rebuild. After 2 s unchanged, at 4.2 s, the box settles with one rebuild
	// to 1020x800.
	EXPECT_TRUE(f.set(1000, 800, 1, t));
	EXPECT_TRUE(f.set(1010, 800, 1, t + 300 * kMs)); // within 0.5 s: churning
	EXPECT_TRUE(f.set(1020, 800, 1, t + 2200 * kMs)); // still churning: no rebuild
	EXPECT_TRUE(f.set(1020, 800, 1, t + 4100 * kMs)); // unchanged, < 2 s after the last change
	EXPECT_TRUE(f.set(1020, 800, 1, t + 4200 * kMs)); // 2 s still: settles
	const std::vector<std::string> expected = {"1000x800", "1920x1080", "1020x800"};
	EXPECT_EQ(f.rebuilds, expected);
	EXPECT_EQ(f.s.churn_entries, 1u);
	EXPECT_EQ(f.s.settles, 1u);
	EXPECT_EQ(f.s.churning, 0);
	EXPECT_EQ(log.count("d3d11 xbridge: content box is churning (1010x800 after 300 ms) — holding a WORST-CASE egress "
	                    "ring and cropping on the output device so weaves keep landing through the resize (#918)"),
	          1u);
	EXPECT_EQ(log.count("d3d11 xbridge: content box settled at 1020x800 — one realloc back to a content-sized egress "
	                    "ring (#918)"),
	          1u);
}

TEST(XbridgeSizing, ThirdChurnEntryLatchesTheWorstCaseRing)
{
	log_capture log;
	sizing_fixture f;
	uint64_t t = 10 * kS;
	f.set(1000, 800, 1, t);
	for (int entry = 1; entry <= 3; entry++) {
		t += 3 * kS;
		f.set(1000 + 10 * (uint32_t)entry, 800, 1, t);
		t += 100 * kMs;
		// Each entry is a slow change (3 s later, no churn), then a fast one 100 ms after it, then
		// 2 s of stillness.
		f.set(1000 + 10 * (uint32_t)entry + 5, 800, 1, t); // churn entry
		t += 2 * kS;
		f.set(1000 + 10 * (uint32_t)entry + 5, 800, 1, t); // settle point
	}
	// The third entry latches instead of settling, so there are three entries but only two
	// settles.
	EXPECT_EQ(f.s.churn_entries, 3u);
	EXPECT_EQ(f.s.settles, 2u);
	EXPECT_EQ(f.s.worst_case_latched, 1);
	EXPECT_EQ(f.rebuilds.back(), "1920x1080");
	size_t count = f.rebuilds.size();
	// Later changes, however slow, never rebuild again.
	EXPECT_TRUE(f.set(640, 480, 1, t + 10 * kS));
	EXPECT_TRUE(f.set(640, 480, 1, t + 20 * kS));
	EXPECT_TRUE(f.set(800, 600, 7, t + 30 * kS));
	EXPECT_EQ(f.rebuilds.size(), count);
	EXPECT_EQ(log.count("d3d11 xbridge: 3 churn entries this session — LATCHING the worst-case egress ring for good; "
	                    "the output-device crop replaces every further resize rebuild (#1091)"),
	          1u);
}

TEST(XbridgeSizing, SizeRequestsByCase)
{
	const struct
	{
		const char *what;
		uint32_t w1, h1;
		uint64_t gen1;
		uint32_t w2, h2;
		uint64_t gen2, gap_ms;
		bool result2;
		uint64_t churn_entries;
		// A new layout generation is never churn, and generation 0 always counts as new. Within
		// one generation a gap of 499 ms churns and 500 ms does not. Zero width is refused and
		// keeps the ring, and a box larger than the ring is clamped to 1920x1080.
		const char *egress;
	} cases[] = {
	    {"new layout with a new size is no churn", 1000, 800, 1, 1010, 800, 2, 100, true, 0, "1010x800"},
	    {"layout generation 0 is always new", 1000, 800, 0, 1010, 800, 0, 100, true, 0, "1010x800"},
	    {"a slow change is no churn", 1000, 800, 1, 1010, 800, 1, 500, true, 0, "1010x800"},
	    {"a fast change churns", 1000, 800, 1, 1010, 800, 1, 499, true, 1, "1920x1080"},
	    {"zero width is refused", 1000, 800, 1, 0, 800, 1, 3000, false, 0, "1000x800"},
	    {"a box above the ring is clamped", 1000, 800, 1, 4000, 4000, 2, 3000, true, 0, "1920x1080"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sizing_fixture f;
		EXPECT_TRUE(f.set(c.w1, c.h1, c.gen1, 10 * kS));
		EXPECT_EQ(f.set(c.w2, c.h2, c.gen2, 10 * kS + c.gap_ms * kMs), c.result2);
		EXPECT_EQ(f.s.churn_entries, c.churn_entries);
		EXPECT_EQ(std::to_string(f.s.egress_width) + "x" + std::to_string(f.s.egress_height), c.egress);
	}
}

TEST(XbridgeSizing, ARingThatCouldNotBeSizedIsNotRetried)
{
	log_capture log;
	sizing_fixture f;
	f.alloc_fails = true;
	// The failed content-sized attempt leaves the worst-case ring as the only build, and the call
	// reports failure.
	EXPECT_FALSE(f.set(1000, 800, 1, 10 * kS));
	EXPECT_EQ(f.rebuilds, std::vector<std::string>{"1920x1080"});
	EXPECT_EQ(log.count("d3d11 xbridge: egress ring could not be sized to 1000x800 — keeping the worst-case ring and "
	                    "cropping on the output device; this size will not be retried (#918)"),
	          1u);
	// The same box again, in a new layout: refused without a new attempt.
	EXPECT_EQ(xb_sizing_decide(&f.s, kName, 1000, 800, 2, 20 * kS), XB_SIZING_REFUSE);
	// A ring that already matches needs no build and says so once.
	f.s.content_width = 0;
	// A box equal to the ring gives KEEP, and its line is logged once across two calls.
	EXPECT_EQ(xb_sizing_decide(&f.s, kName, 1920, 1080, 3, 30 * kS), XB_SIZING_KEEP);
	EXPECT_EQ(xb_sizing_decide(&f.s, kName, 1920, 1080, 4, 40 * kS), XB_SIZING_KEEP);
	EXPECT_EQ(log.count("d3d11 xbridge: egress ring 1920x1080 already matches the content box — no crop needed "
	                    "(#918)"),
	          1u);
}

/*
 * Creation checks.
 */

TEST(XbridgeCreateCheck, ReasonsInTheOrderCreationMeetsThem)
{
	const struct
	{
		const char *what;
		xb_create_check c;
		const char *reason; // nullptr: creation goes on
		uint32_t format;
		const char *line;
	} cases[] = {
	    {"default format", {0, 0, 0, 0, 0, 0, 1}, nullptr, 28, nullptr},
	    {"BGRA", {0, 87, 0, 0, 0, 0, 1}, nullptr, 87, nullptr},
	    {"sRGB chain", {0, 29, 0, 0, 0, 0, 1}, "unsupported atlas format", 29,
	     "d3d11 xbridge: unsupported atlas format R8G8B8A8_UNORM_SRGB (0x1d) — the bridge builds its ingress, "
	     "cross-adapter and egress rings in the CALLER's format and only the 8-bit BGRA/RGBA UNORM pair is "
	     "supported (#1178)"},
	    // The format is checked before anything else.
	    {"float chain without fences", {0, 10, 0, 0, 0, 0, 0}, "unsupported atlas format", 10, nullptr},
	    {"no D3D11.4 fences", {0, 28, 0, 0, 0, 0, 0, (int32_t)0x80004002}, "app device lacks D3D11.4 fences", 28,
	     "d3d11 xbridge: app device has no ID3D11Device5/Context4 0x80004002"},
	    {"complete D3D12 ends", {1, 28, 1, 1, 1, 1, 0}, nullptr, 28, nullptr},
	    {"D3D12 ends without the output queue", {1, 28, 1, 1, 1, 0, 1}, "D3D12 ends incomplete", 28,
	     "d3d11 xbridge: D3D12 ends require app/out device AND queue"},
	    {"D3D12 ends without the app device", {1, 0, 0, 1, 1, 1, 1}, "D3D12 ends incomplete", 28, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log_capture log;
		uint32_t fmt = 0;
		// The format is reported even on refusal (29, 10), and 0 becomes 28. The format is checked
		// first, so a float chain without fences is refused for its format. Each refusal logs
		// exactly one line.
		const char *reason = xb_create_precheck(&c.c, kName, &fmt);
		if (c.reason == nullptr) {
			EXPECT_EQ(reason, nullptr);
			EXPECT_TRUE(log.lines().empty());
		} else {
			ASSERT_NE(reason, nullptr);
			EXPECT_STREQ(reason, c.reason);
			EXPECT_EQ(log.lines().size(), 1u);
		}
		EXPECT_EQ(fmt, c.format);
		if (c.line != nullptr) {
			EXPECT_EQ(log.count(c.line), 1u);
		}
	}
}

/*
 * Keyed-mutex skips.
 */

TEST(XbridgeKeyedMutex, SkipLineOnTheFirstAndEveryThreeHundredthAfter)
{
	const struct
	{
		uint64_t skip;
		bool logged;
	} cases[] = {{1, true},   {2, false},   {299, false}, {300, false},
	             {301, true}, {302, false}, {601, true},  {0, false}};
	for (const auto &c : cases) {
		EXPECT_EQ(xb_keyed_mutex_skip_logged(c.skip), c.logged) << c.skip;
	}
}

} // namespace
