// The bridge's bookkeeping, by behaviour: the retire ring of superseded
// sources, the allocator rotation, the ingress path and its one-way latch,
// the app-device waits, the drain's time-out line and the quiesce report.
// No GPU.
#include "comp_xbridge_books.h"
#include "comp_xbridge.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Bridge name at the head of every expected log line.
const char *const kName = "d3d11 xbridge";
// One second in nanoseconds; every time argument below is in ns.
constexpr uint64_t kS = 1000000000ULL;

// Records each resource the release callback receives, in call order. It is global, so each test
// clears it first.
std::vector<void *> g_released;

void
note_release(void *resource)
{
	g_released.push_back(resource);
}

// Only the addresses are used, as distinct resource pointers; the ints themselves are never read.
int g_res[8];

/*
 * Retire ring.
 */

TEST(XbridgeRetireRing, ReapReleasesOnlyWhatTheProducerHasPassed)
{
	g_released.clear();
	xb_retire_ring r{};
	// xb_retire_store updates leaks (the count of dropped sources) and last_log (the time of the
	// last full-ring line) through these pointers.
	uint64_t leaks = 0, last_log = 0;
	const uint64_t values[] = {3, 5, 7};
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(xb_retire_store(&r, &g_res[i], values[i], &leaks, &last_log, kS));
	}
	// Reaping at producer value 5 releases every entry whose value is at most 5, here 3 and 5 in
	// store order, and returns how many it released; the entry at 7 stays.
	EXPECT_EQ(xb_retire_reap(&r, 5, note_release), 2u);
	EXPECT_EQ(g_released, (std::vector<void *>{&g_res[0], &g_res[1]}));
	// The entry the producer has not passed stays, and its place is kept.
	EXPECT_EQ(xb_retire_reap(&r, 6, note_release), 0u);
	EXPECT_EQ(xb_retire_reap(&r, 7, note_release), 1u);
	EXPECT_EQ(g_released.back(), &g_res[2]);
	EXPECT_EQ(leaks, 0u);
}

TEST(XbridgeRetireRing, FullRingDropsTheSourceCountsItAndLogsOncePerFiveSeconds)
{
	g_released.clear();
	log_capture log;
	xb_retire_ring r{};
	uint64_t leaks = 0, last_log = 0;
	// Fills every slot at 10 s; each store into a free slot succeeds.
	for (int i = 0; i < XB_RETIRE_ENTRIES; i++) {
		ASSERT_TRUE(xb_retire_store(&r, &g_res[i], 9, &leaks, &last_log, 10 * kS));
	}
	struct
	{
		uint64_t at;
		bool logged;
	} drops[] = {{10 * kS, true}, {12 * kS, false}, {14 * kS + kS / 2, false}, {15 * kS, true}, {16 * kS, false}};
	uint64_t n = 0;
	for (const auto &d : drops) {
		size_t before = log.lines().size();
		// A store into a full ring returns false and counts one leak, whether or not it logs.
		EXPECT_FALSE(xb_retire_store(&r, &g_res[5], 9, &leaks, &last_log, d.at));
		EXPECT_EQ(leaks, ++n);
		EXPECT_EQ(log.lines().size() - before, d.logged ? 1u : 0u) << "drop at " << d.at;
	}
	EXPECT_EQ(log.count(U_LOGGING_ERROR, "xb_retire_store",
	                    "[XBRIDGE] ingress retire ring full — DROPPING a superseded source open without release "
	                    "(leaks=1). The producer link has stalled; never wait here, the render thread holds "
	                    "render_mutex (#918 PR 6, throttled)"),
	          1u);
	// The drop at 15 s is the fourth, so the second line carries leaks=4.
	EXPECT_EQ(log.count_containing("(leaks=4)"), 1u);
	// Nothing was released: the dropped source is leaked, not freed.
	EXPECT_TRUE(g_released.empty());
	// The stored entries are untouched.
	for (int i = 0; i < XB_RETIRE_ENTRIES; i++) {
		EXPECT_EQ(r.entries[i].resource, &g_res[i]);
	}
}

TEST(XbridgeRetireRing, ClearReleasesOrDropsEveryEntry)
{
	// With a callback every entry is released; with nullptr the entries are dropped unreleased.
	// Either way the entry count is returned and every slot is emptied.
	for (bool release : {true, false}) {
		SCOPED_TRACE(release ? "drained" : "drain failed");
		g_released.clear();
		xb_retire_ring r{};
		uint64_t leaks = 0, last_log = 0;
		xb_retire_store(&r, &g_res[0], 4, &leaks, &last_log, kS);
		xb_retire_store(&r, &g_res[1], 8, &leaks, &last_log, kS);
		EXPECT_EQ(xb_retire_clear(&r, release ? note_release : nullptr), 2u);
		EXPECT_EQ(g_released.size(), release ? 2u : 0u);
		for (const auto &e : r.entries) {
			EXPECT_EQ(e.resource, nullptr);
		}
	}
}

/*
 * Allocators.
 */

TEST(XbridgeAllocators, RotationAndBusyTest)
{
	// The allocator is the value mod 3: 1 maps to 1, 3 to 0 and 5 to 2.
	EXPECT_EQ(xb_allocator_index(1), 1);
	EXPECT_EQ(xb_allocator_index(3), 0);
	EXPECT_EQ(xb_allocator_index(5), 2);
	// The last value each allocator was used at, on the producer and consumer sides; 0 means never
	// used on that side.
	const uint64_t prod[3] = {3, 0, 5};
	const uint64_t cons[3] = {3, 4, 2};
	// An allocator is busy when either side's completed value is below its recorded value for that
	// side. Allocator 2, at producer value 5, is busy when the producer has completed only 4,
	// however far the consumer is. A recorded 0 is always passed.
	const struct
	{
		const char *what;
		int k;
		uint64_t prod_done, cons_done;
		bool busy;
	} cases[] = {
	    {"both sides passed", 0, 3, 3, false},
	    {"producer behind", 0, 2, 3, true},
	    {"consumer behind", 0, 3, 2, true},
	    {"never used on the producer, consumer behind", 1, 0, 3, true},
	    {"never used on the producer, consumer passed", 1, 0, 4, false},
	    {"producer behind on its own value", 2, 4, 9, true},
	    {"producer passed", 2, 5, 2, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(xb_allocator_busy(prod, cons, c.k, c.prod_done, c.cons_done), c.busy) << c.what;
	}
	const uint64_t unused[3] = {0, 0, 0};
	EXPECT_FALSE(xb_allocator_busy(unused, unused, 0, 0, 0)) << "fresh allocators are free";
}

/*
 * Two-slot rings.
 */

TEST(XbridgeTwoSlotRings, SlotWaitsForItsOwnLastReader)
{
	// The ring slot is the value mod 2: 4 maps to 0 and 7 to 1.
	EXPECT_EQ(xb_pair_slot(4), 0);
	EXPECT_EQ(xb_pair_slot(7), 1);
	// The last value to use each slot; a slot is busy until the reader's completed value reaches
	// it. A slot index outside 0..1 is reported busy.
	const uint64_t last[2] = {6, 3};
	const struct
	{
		const char *what;
		int slot;
		uint64_t completed;
		bool busy;
	} cases[] = {
	    {"reader behind the slot's last value", 0, 5, true},
	    {"reader reached it", 0, 6, false},
	    {"reader past it", 1, 9, false},
	    {"reader one short", 1, 2, true},
	    {"no such slot", 2, 100, true},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(xb_pair_slot_busy(last, c.slot, c.completed), c.busy) << c.what;
	}
	const uint64_t fresh[2] = {0, 0};
	EXPECT_FALSE(xb_pair_slot_busy(fresh, 0, 0)) << "a slot never used is free";
}

// The submission path's two tests side by side over a run of frames whose
// reader lags: the allocator (value mod 3) frees up once frame v-3 is read,
// while the two-slot ring's slot was last used by frame v-2. A frame is
// transported only when both are free; otherwise it is skipped as busy and
// the books stay as they were.
TEST(XbridgeTwoSlotRings, LaggingReaderSkipsTheFrameTheAllocatorWouldAllow)
{
	// Trace of frame 4: allocator 1 was last used at 1 and the reader has completed 1, so it is
	// free. Ring slot 0 was last used by frame 2 and the reader has only 1, so the frame is
	// skipped.
	const struct
	{
		uint64_t value;
		uint64_t completed; // the reader's fence when the frame comes
		bool transported;
	} frames[] = {
	    {1, 0, true},
	    {2, 0, true},
	    {3, 1, true},
	    {4, 1, false}, // allocator 1 free (frame 1 read), ring slot 0 still frame 2's
	    {5, 2, false}, // slot 1 still frame 3's
	    {6, 3, true},  // slot 0's frame 2 read
	    {7, 3, true},  // slot 1's frame 3 read
	    {8, 5, false}, // allocator 2 free, slot 0 holds frame 6
	    {9, 7, true},
	    {10, 7, true}, // frame 8 was skipped: slot 0's last user is frame 6, read
	};
	uint64_t prod[XB_ALLOCATORS] = {0, 0, 0}, cons[XB_ALLOCATORS] = {0, 0, 0};
	uint64_t ring[2] = {0, 0};
	for (const auto &f : frames) {
		const int k = xb_allocator_index(f.value);
		const int r = xb_pair_slot(f.value);
		// One completed value stands for both sides of the allocator here.
		const bool alloc_busy = xb_allocator_busy(prod, cons, k, f.completed, f.completed);
		const bool ring_busy = xb_pair_slot_busy(ring, r, f.completed);
		const bool transported = !alloc_busy && !ring_busy;
		EXPECT_EQ(transported, f.transported) << "frame " << f.value;
		if (transported) {
			// The books move only when a frame is transported. Skipped frame 8 leaves slot 0 at
			// frame 6, which is why frame 10 finds that slot already read.
			prod[k] = cons[k] = ring[r] = f.value;
		}
	}
}

/*
 * Ingress.
 */

TEST(XbridgeIngress, PathByModeReadinessAndSource)
{
	// Direct mode always takes the direct path and staged mode always the staged one; adaptive
	// mode takes the direct path only when it is both ready and has a source.
	const struct
	{
		uint32_t mode;
		bool ready, source;
		enum xb_ingress_path path;
	} cases[] = {
	    {COMP_XBRIDGE_INGRESS_DIRECT, false, false, XB_INGRESS_PATH_DIRECT},
	    {COMP_XBRIDGE_INGRESS_DIRECT, false, true, XB_INGRESS_PATH_DIRECT},
	    {COMP_XBRIDGE_INGRESS_STAGED, true, true, XB_INGRESS_PATH_STAGED},
	    {COMP_XBRIDGE_INGRESS_ADAPTIVE, true, true, XB_INGRESS_PATH_DIRECT},
	    {COMP_XBRIDGE_INGRESS_ADAPTIVE, false, true, XB_INGRESS_PATH_STAGED},
	    {COMP_XBRIDGE_INGRESS_ADAPTIVE, true, false, XB_INGRESS_PATH_STAGED},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(xb_ingress_path(c.mode, c.ready, c.source), c.path)
		    << "mode " << c.mode << " ready " << c.ready << " source " << c.source;
	}
}

TEST(XbridgeIngress, StagedLatchIsOneWayAndRefusedWithD3D12Ends)
{
	// Staged mode that is already latched gives ALREADY, even with D3D12 ends. Any other mode
	// latches (GO) unless the ends are D3D12, in which case it is REFUSED with one log line.
	const struct
	{
		uint32_t mode;
		bool d3d12;
		xb_latch_step step;
	} cases[] = {
	    {COMP_XBRIDGE_INGRESS_STAGED, false, XB_LATCH_ALREADY},
	    {COMP_XBRIDGE_INGRESS_STAGED, true, XB_LATCH_ALREADY},
	    {COMP_XBRIDGE_INGRESS_DIRECT, false, XB_LATCH_GO},
	    {COMP_XBRIDGE_INGRESS_ADAPTIVE, false, XB_LATCH_GO},
	    {COMP_XBRIDGE_INGRESS_DIRECT, true, XB_LATCH_REFUSED},
	};
	for (const auto &c : cases) {
		log_capture log;
		EXPECT_EQ(xb_latch_decide(c.mode, c.d3d12, "d3d12 xbridge", "why"), c.step) << c.mode << "/" << c.d3d12;
		EXPECT_EQ(log.count("d3d12 xbridge: staged ingress is not available with D3D12 ends (why) — staying on "
		                    "Option I, which needs no share and no back-fence open on this path (#918 D12-3a)"),
		          c.step == XB_LATCH_REFUSED ? 1u : 0u);
	}

	const struct
	{
		uint32_t mode;
		bool source;
		bool retire;
	} done[] = {
	    {COMP_XBRIDGE_INGRESS_DIRECT, true, false},
	    {COMP_XBRIDGE_INGRESS_ADAPTIVE, true, true},
	    {COMP_XBRIDGE_INGRESS_ADAPTIVE, false, false},
	};
	// Latching always ends in staged mode with ready cleared, and it logs the reason once. It
	// returns true only when adaptive ingress had a source; direct mode with a source returns
	// false.
	for (const auto &d : done) {
		log_capture log;
		uint32_t mode = d.mode;
		uint8_t ready = 1;
		EXPECT_EQ(xb_latch_done(&mode, &ready, d.source, kName, "the renderer atlas is not NT-shareable"), d.retire);
		EXPECT_EQ(mode, (uint32_t)COMP_XBRIDGE_INGRESS_STAGED);
		EXPECT_EQ(ready, 0);
		EXPECT_EQ(log.count("d3d11 xbridge: the renderer atlas is not NT-shareable — using the staged ingress ring "
		                    "(one extra app-device copy per frame) (#918)"),
		          1u);
	}
}

TEST(XbridgeIngress, AppDeviceWaitsOncePerNewValueOnlyWithABackFence)
{
	// Direct mode yields the first value, adaptive mode the second, and staged mode 0.
	EXPECT_EQ(xb_atlas_wait_value(COMP_XBRIDGE_INGRESS_DIRECT, 9, 4), 9u);
	EXPECT_EQ(xb_atlas_wait_value(COMP_XBRIDGE_INGRESS_ADAPTIVE, 9, 4), 4u);
	EXPECT_EQ(xb_atlas_wait_value(COMP_XBRIDGE_INGRESS_STAGED, 9, 4), 0u);

	const struct
	{
		const char *what;
		bool back_fence;
		uint64_t value, last, expected_last;
		bool due;
	} cases[] = {
	    {"new value", true, 5, 4, 5, true},
	    {"same value again", true, 5, 5, 5, false},
	    {"older value", true, 3, 5, 5, false},
	    {"nothing submitted", true, 0, 0, 0, false},
	    {"no back-fence", false, 6, 4, 4, false},
	};
	// A wait is due only with a back-fence and a value above *last, which is then advanced to that
	// value. Equal, older and zero values are not due and leave *last as it was.
	for (const auto &c : cases) {
		uint64_t last = c.last;
		EXPECT_EQ(xb_app_wait_due(c.back_fence, c.value, &last), c.due) << c.what;
		EXPECT_EQ(last, c.expected_last) << c.what;
	}
}

/*
 * Drains and the quiesce report.
 */

TEST(XbridgeReport, DrainTimeOutLine)
{
	log_capture log;
	// The two values are printed as given, first/second; the 2000 ms in the line is not an
	// argument.
	xb_log_drain_timeout(kName, "teardown producer", 41, 44);
	EXPECT_EQ(log.count("d3d11 xbridge: teardown producer drain timed out at 41/44 after 2000 ms — LEAKING the "
	                    "resources rather than freeing them under an in-flight copy (#918)"),
	          1u);
}

TEST(XbridgeReport, QuiesceLinesAppearOnlyForWhatHappened)
{
	xb_session_stats s{};
	s.frames_bridged = 900;
	s.picks.seq = 800;
	s.picks.seq_1 = 90;
	s.picks.older = 5;
	s.picks.none = 5;
	s.picks.in_flight = 2;
	s.picks.stale_layout = 3;
	s.picks.alloc_busy = 7;
	s.egress_rebuilds = 4;
	s.churn_entries = 3;
	s.settles = 2;
	s.worst_case_latched = 1;
	s.atlas_format = 87;
	s.ring_width = 1920;
	s.ring_height = 1080;
	s.egress_width = 1280;
	s.egress_height = 720;
	s.ingress_mode = COMP_XBRIDGE_INGRESS_DIRECT;
	// Backdrop is allocated and has copies; the mask is not allocated yet still has copies;
	// Local2D has neither, and the test expects no line for it.
	xb_plane_state planes[XB_PLANE_COUNT] = {};
	planes[XB_PLANE_BACKDROP].allocated = 1;
	planes[XB_PLANE_BACKDROP].copies = 12;
	planes[XB_PLANE_BACKDROP].change_skips = 30;
	planes[XB_PLANE_BACKDROP].half_rate = 1;
	planes[XB_PLANE_MASK].copies = 2; // freed, but it carried something

	{
		log_capture log;
		xb_log_session_stats(kName, &s, planes);
		EXPECT_EQ(log.count("d3d11 xbridge: 900 frames bridged; picks seq=800 seq-1=90 older=5 none=5 in-flight=2 "
		                    "(stale-layout refusals 3; alloc-busy skips 7); egress rebuilds 4 (resize-churn entries "
		                    "3, settles 2, LATCHED worst-case)"),
		          1u);
		EXPECT_EQ(log.count("d3d11 xbridge: backdrop plane — 12 copies, 30 change-skips, LATCHED to half rate by the "
		                    "bandwidth gate (#918 Phase 2a)"),
		          1u);
		EXPECT_EQ(log.count("d3d11 xbridge: authored mask plane — 2 copies, 0 change-skips (#918 Phase 2a)"), 1u);
		EXPECT_EQ(log.count_containing("Local2D plane"), 0u);
		EXPECT_EQ(log.count_containing("REFUSED"), 0u);
		EXPECT_EQ(log.count_containing("adaptive ingress"), 0u);
		// Exactly three lines: the pick summary, plus one for each of the two planes that made
		// copies.
		EXPECT_EQ(log.lines().size(), 3u);
	}

	s.format_refusals = 6;
	s.extent_refusals = 2;
	s.ingress_mode = COMP_XBRIDGE_INGRESS_ADAPTIVE;
	s.source_rebinds = 3;
	s.churn_without_reopen = 11;
	s.leaked_opens = 1;
	// Clearing the latch drops the LATCHED worst-case suffix, and each of the now non-zero refusal
	// and adaptive counters adds a line.
	s.worst_case_latched = 0;
	{
		log_capture log;
		xb_log_session_stats(kName, &s, planes);
		EXPECT_EQ(log.count_containing("settles 2)"), 1u) << "no latch suffix";
		// At error level, the format line names atlas_format 87 as B8G8R8A8_UNORM (0x57).
		EXPECT_EQ(log.count(U_LOGGING_ERROR, "xb_log_session_stats",
		                    "d3d11 xbridge: 6 submits/binds REFUSED on a DXGI format mismatch — the chain is "
		                    "B8G8R8A8_UNORM (0x57) (#1178)"),
		          1u);
		// The extent line gives the ring size as the worst case, next to the egress size.
		EXPECT_EQ(log.count(U_LOGGING_ERROR, "xb_log_session_stats",
		                    "d3d11 xbridge: 2 submits REFUSED on a copy-extent mismatch — the chain is 1920x1080 "
		                    "worst-case / 1280x720 egress (#1178)"),
		          1u);
		EXPECT_EQ(log.count("d3d11 xbridge: adaptive ingress — 3 settled source re-binds, 11 churn changes that never "
		                    "re-opened, 1 leaked opens (must be 0) (#918 PR 6)"),
		          1u);
	}

	// A bridge that never wove writes no pick line.
	xb_session_stats idle{};
	{
		log_capture log;
		// With frames_bridged at 0 no pick line is written, even though the planes still carry
		// copies.
		xb_log_session_stats(kName, &idle, planes);
		EXPECT_EQ(log.count_containing("frames bridged"), 0u);
	}
}

/*
 * Content probe.
 */

TEST(XbridgeProbe, SampleIsTheCentredSquareOfAtMost64)
{
	// Each side is min(side, 64), centred by (side - sample) / 2: 65x200 gives left 0 and top 68,
	// and 100x40 gives left 18 and keeps all 40 rows.
	const struct
	{
		uint32_t ew, eh, left, top, w, h;
	} cases[] = {
	    {1920, 1080, 928, 508, 64, 64},
	    {64, 64, 0, 0, 64, 64},
	    {65, 200, 0, 68, 64, 64},
	    {30, 10, 0, 0, 30, 10},
	    {100, 40, 18, 0, 64, 40},
	};
	for (const auto &c : cases) {
		uint32_t left, top, w, h;
		xb_probe_square(c.ew, c.eh, &left, &top, &w, &h);
		EXPECT_EQ(left, c.left) << c.ew << "x" << c.eh;
		EXPECT_EQ(top, c.top) << c.ew << "x" << c.eh;
		EXPECT_EQ(w, c.w) << c.ew << "x" << c.eh;
		EXPECT_EQ(h, c.h) << c.ew << "x" << c.eh;
	}
	// A last time of 0 is due even 5 ns later. Otherwise a probe is due only once a full second
	// has passed, so 11 s minus 1 ns is not yet due.
	EXPECT_TRUE(xb_probe_due(0, 5));
	EXPECT_FALSE(xb_probe_due(10 * kS, 11 * kS - 1));
	EXPECT_TRUE(xb_probe_due(10 * kS, 11 * kS));
}

TEST(XbridgeProbe, TallyAndVerdictOfTheSampledPixels)
{
	// 2x2 pixels in rows of 12 bytes (4 bytes of padding each).
	const struct
	{
		const char *verdict;
		uint8_t px[4][4];
		uint64_t nonzero, alpha, sum;
	} cases[] = {
	    {"CONTENT (colour present)", {{0, 0, 0, 0}, {10, 0, 0, 255}, {0, 0, 3, 0}, {0, 0, 0, 0}}, 2, 1, 13},
	    {"OPAQUE BLACK (alpha written, colour zero)", {{0, 0, 0, 255}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}}, 0, 2, 0},
	    {"EMPTY OR TRANSPARENT — ambiguous", {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, 0, 0, 0},
	};
	for (const auto &c : cases) {
		uint8_t rows[2][12];
		// Padding is filled with non-zero bytes, so any read past width*4 in a row would change
		// the counts.
		std::memset(rows, 0xEE, sizeof(rows)); // padding that must not be read
		std::memcpy(&rows[0][0], c.px[0], 4);
		std::memcpy(&rows[0][4], c.px[1], 4);
		std::memcpy(&rows[1][0], c.px[2], 4);
		std::memcpy(&rows[1][4], c.px[3], 4);
		xb_probe_tally t;
		// Bytes 0..2 of a pixel are colour and byte 3 is alpha. nonzero counts pixels with any
		// colour byte set, alpha_nonzero counts pixels with alpha set, and sum adds colour bytes
		// only, so 10 + 3 = 13 and the 255 is left out.
		xb_probe_tally_pixels(&rows[0][0], 12, 2, 2, 4, &t);
		EXPECT_EQ(t.total, 4u) << c.verdict;
		EXPECT_EQ(t.nonzero, c.nonzero) << c.verdict;
		EXPECT_EQ(t.alpha_nonzero, c.alpha) << c.verdict;
		EXPECT_EQ(t.sum, c.sum) << c.verdict;
		// The verdict is CONTENT when any colour is present, OPAQUE BLACK when only alpha is set,
		// and the ambiguous one when everything is zero.
		EXPECT_STREQ(xb_probe_verdict(&t), c.verdict);
	}
	// The fields are, in order, total, nonzero, alpha_nonzero and sum, as the logged line shows.
	xb_probe_tally t{4096, 12, 4096, 900};
	log_capture log;
	xb_log_probe(kName, 1, 87, 64, 64, &t);
	EXPECT_EQ(log.count_containing("d3d11 xbridge: CONTENT PROBE slot=1 B8G8R8A8_UNORM 64x64 — nonzero=12/4096 "
	                               "alpha_nonzero=4096 sum=900 — CONTENT (colour present) (#1178). A moving `sum`"),
	          1u);
}

} // namespace
