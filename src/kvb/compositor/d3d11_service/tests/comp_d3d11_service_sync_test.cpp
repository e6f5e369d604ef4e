// Reading a client's views over a fake transport: the fence path, the
// keyed-mutex path and the host-memory ring, with the outcome of each view,
// the calls the transport saw and the statistics lines.
#include "comp_d3d11_service_sync.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A transport that answers from a script and journals its calls.
struct fake_transport
{
	// The fence op's answer; rows set it false to stand for a GPU that has not reached the value.
	bool fence_reached = true;
	// The acquire op returns this; rows that want a failed acquisition set a timeout answer here,
	// with acquire_hr as the code written through out_hr.
	svc_acquire_result acquire_answer = SVC_ACQUIRED;
	int32_t acquire_hr = 0;
	std::vector<uint64_t> frames; // per view: the ring's newest frame id, 0 none
	// Each op appends "name/arguments" in call order. Each row compares the whole journal against
	// its expected calls, so an extra, missing or reordered call fails the row.
	std::vector<std::string> calls;
};

// The loop passes &t as ctx, so the cast always recovers that row's transport.
fake_transport *
ft(void *ctx)
{
	return static_cast<fake_transport *>(ctx);
}

// Positional initialisation: the lambdas must follow the field order of svc_sync_ops, which here
// is fence, acquire, release, take, then drop.
const svc_sync_ops kOps = {
    [](void *ctx, uint64_t value) {
	    ft(ctx)->calls.push_back("fence/" + std::to_string(value));
	    return ft(ctx)->fence_reached;
    },
    [](void *ctx, uint32_t view, uint32_t timeout_ms, int32_t *out_hr) {
	    ft(ctx)->calls.push_back("acquire/" + std::to_string(view) + "/" + std::to_string(timeout_ms));
	    *out_hr = ft(ctx)->acquire_hr;
	    return ft(ctx)->acquire_answer;
    },
    [](void *ctx, uint32_t view) { ft(ctx)->calls.push_back("release/" + std::to_string(view)); },
    [](void *ctx, uint32_t view, uint64_t *out_id) {
	    ft(ctx)->calls.push_back("take/" + std::to_string(view));
	    *out_id = view < ft(ctx)->frames.size() ? ft(ctx)->frames[view] : 0;
	    // A view past the end of frames, or a 0 entry, reads as nothing delivered and returns
	    // false.
	    return *out_id != 0;
    },
    [](void *ctx, const char *why, uint32_t view, uint64_t value) {
	    ft(ctx)->calls.push_back(std::string("drop/") + why + "/" + std::to_string(view) + "/" + std::to_string(value));
    },
};

// Shared by every row and never reset, so only differences between readings carry meaning.
int64_t g_clock = 0;

// Counts in nanoseconds: 1000000 per step is the 1 ms each acquisition is taken to cost.
int64_t
fake_now()
{
	// Each read moves the clock 1 ms: an acquisition takes 1 ms.
	g_clock += 1000000;
	return g_clock;
}

// Only the addresses matter: they give views distinct or shared swapchain identities.
int a_swapchain, b_swapchain;

} // namespace

TEST(ServiceSync, Views)
{
	struct row
	{
		const char *label;
		svc_sync_path path;
		uint64_t value;
		bool read_done;
		uint64_t last_before;
		std::vector<svc_sync_view> views;
		std::function<void(fake_transport &)> script;
		// per view: fresh, skip, eligible, acquired, cause
		std::vector<std::vector<int>> states;
		std::vector<std::string> calls;
		uint64_t last_after; // view 0
	};
	const std::vector<svc_sync_view> two = {{&a_swapchain, 0, true}, {&b_swapchain, 0, true}};
	// Both views name one swapchain, so the image is acquired or taken once. In the side-by-side
	// rows the second view is fresh but not acquired, and the journal shows one call.
	const std::vector<svc_sync_view> sbs = {{&a_swapchain, 1, true}, {&a_swapchain, 1, true}};
	// Worked case, "fence path, fresh": value 5 is above last 4, so each view checks fence 5 and
	// then acquires with timeout 0, and last[0] ends at 5. The keyed-mutex rows acquire with a 4
	// ms timeout instead.
	const row rows[] = {
	    {"fence path, fresh", SVC_SYNC_FENCE, 5, true, 4, two, [](fake_transport &) {},
	     {{1, 0, 1, 1, SVC_STALE_NONE}, {1, 0, 1, 1, SVC_STALE_NONE}},
	     {"fence/5", "acquire/0/0", "fence/5", "acquire/1/0"}, 5},
	    {"fence path, the same value again draws nothing", SVC_SYNC_FENCE, 5, true, 5, two, [](fake_transport &) {},
	     {{0, 1, 0, 0, SVC_STALE_NO_NEW_VALUE}, {0, 1, 0, 0, SVC_STALE_NO_NEW_VALUE}}, {}, 5},
	    {"fence path, GPU incomplete releases the client", SVC_SYNC_FENCE, 6, true, 4, two,
	     [](fake_transport &t) { t.fence_reached = false; },
	     {{0, 1, 0, 0, SVC_STALE_GPU_INCOMPLETE}, {0, 1, 0, 0, SVC_STALE_GPU_INCOMPLETE}},
	     {"fence/6", "drop/gpu-incomplete/0/6", "fence/6", "drop/gpu-incomplete/1/6"}, 6},
	    {"fence path, GPU incomplete without read-done keeps the value", SVC_SYNC_FENCE, 6, false, 4,
	     {{&a_swapchain, 0, true}}, [](fake_transport &t) { t.fence_reached = false; },
	     {{0, 1, 0, 0, SVC_STALE_GPU_INCOMPLETE}}, {"fence/6"}, 4},
	    {"fence path, mutex not acquired", SVC_SYNC_FENCE, 7, true, 4, {{&a_swapchain, 0, true}},
	     [](fake_transport &t) { t.acquire_answer = SVC_ACQUIRE_TIMEOUT; },
	     {{0, 1, 0, 0, SVC_STALE_ACQUIRE_FAILED}}, {"fence/7", "acquire/0/0", "drop/mutex-acqfail/0/7"}, 7},
	    {"side by side: one image acquired once", SVC_SYNC_FENCE, 8, true, 0, sbs, [](fake_transport &) {},
	     {{1, 0, 1, 1, SVC_STALE_NONE}, {1, 0, 1, 0, SVC_STALE_NONE}}, {"fence/8", "acquire/0/0"}, 8},
	    {"keyed mutex, acquired", SVC_SYNC_KEYED_MUTEX, 0, false, 0, {{&a_swapchain, 0, true}},
	     [](fake_transport &) {}, {{1, 0, 0, 1, SVC_STALE_NONE}}, {"acquire/0/4"}, 0},
	    {"keyed mutex, the client still holds it", SVC_SYNC_KEYED_MUTEX, 0, false, 0, {{&a_swapchain, 0, true}},
	     [](fake_transport &t) { t.acquire_answer = SVC_ACQUIRE_TIMEOUT; t.acquire_hr = 0x102; },
	     {{0, 1, 0, 0, SVC_STALE_ACQUIRE_FAILED}}, {"acquire/0/4"}, 0},
	    {"an unsynchronised view is read as it is", SVC_SYNC_FENCE, 9, true, 0, {{&a_swapchain, 0, false}},
	     [](fake_transport &) {}, {{0, 0, 1, 0, SVC_STALE_NONE}}, {}, 0},
	    {"host ring, a newer frame", SVC_SYNC_HOST_RING, 0, true, 3, two, [](fake_transport &t) { t.frames = {4, 9}; },
	     {{1, 0, 1, 0, SVC_STALE_NONE}, {1, 0, 1, 0, SVC_STALE_NONE}}, {"take/0", "take/1"}, 4},
	    {"host ring, nothing delivered", SVC_SYNC_HOST_RING, 0, true, 3, {{&a_swapchain, 0, true}},
	     [](fake_transport &t) { t.frames = {0}; }, {{0, 1, 0, 0, SVC_STALE_NO_NEW_VALUE}}, {"take/0"}, 3},
	    {"host ring, side by side taken once", SVC_SYNC_HOST_RING, 0, true, 0, sbs,
	     [](fake_transport &t) { t.frames = {2}; }, {{1, 0, 1, 0, SVC_STALE_NONE}, {1, 0, 1, 0, SVC_STALE_NONE}},
	     {"take/0"}, 2},
	};
	// Each row gets a fresh transport and log capture, so journals and log counts never leak
	// between rows.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		fake_transport t;
		r.script(t);
		svc_sync_input in{r.path, r.value, r.read_done, static_cast<uint32_t>(r.views.size())};
		// Only the first two entries are set. Every row here has at most two views.
		uint64_t last[SVC_SYNC_MAX_VIEWS] = {r.last_before, r.last_before};
		svc_sync_state out[SVC_SYNC_MAX_VIEWS] = {};
		svc_sync_stats stats{};
		log_capture logs;
		svc_sync_views(&kOps, &t, &in, r.views.data(), last, out, &stats, fake_now);
		for (size_t i = 0; i < r.states.size(); i++) {
			EXPECT_EQ(out[i].fresh, r.states[i][0] != 0) << "view " << i;
			EXPECT_EQ(out[i].skip, r.states[i][1] != 0) << "view " << i;
			EXPECT_EQ(out[i].eligible, r.states[i][2] != 0) << "view " << i;
			EXPECT_EQ(out[i].acquired, r.states[i][3] != 0) << "view " << i;
			EXPECT_EQ(out[i].cause, r.states[i][4]) << "view " << i;
		}
		EXPECT_EQ(t.calls, r.calls);
		EXPECT_EQ(last[0], r.last_after);
		// Only a keyed-mutex row whose view 0 was skipped counts a timeout and logs the failure.
		// The log prints the code as eight hex digits: 0x102 appears as 0x00000102.
		if (r.path == SVC_SYNC_KEYED_MUTEX && r.states[0][1] != 0) {
			EXPECT_EQ(stats.timeouts, 1u);
			EXPECT_EQ(logs.count("layer_commit: Failed to acquire view 0 mutex: 0x00000102"), 1u);
		}
		// Every acquisition is released once, nothing else.
		t.calls.clear();
		svc_sync_release(&kOps, &t, in.view_count, out);
		size_t acquired = 0;
		for (size_t i = 0; i < r.states.size(); i++) {
			acquired += r.states[i][3] != 0;
		}
		// One release per acquired view. The side-by-side fence row expects a single release
		// because only its first view holds the acquisition.
		EXPECT_EQ(t.calls.size(), acquired);
	}
}

// Per the table: 2D reads one view, and 3D reads the lesser of the layer's views and cols*rows
// tiles. An empty layout counts as one tile and the result is capped at 8, so 9 views over 16
// tiles read 8.
TEST(ServiceSync, ViewsToRead)
{
	struct row
	{
		const char *label;
		bool hw_3d;
		uint32_t layer_views, cols, rows, read;
	};
	const row rows[] = {
	    {"2D reads view 0 only", false, 2, 2, 1, 1},
	    {"two views, two tiles", true, 2, 2, 1, 2},
	    {"more views than tiles", true, 4, 2, 1, 2},
	    {"empty tile layout counts as one", true, 2, 0, 0, 1},
	    {"nine views are read as 8", true, 9, 4, 4, 8},
	};
	for (const row &r : rows) {
		EXPECT_EQ(svc_sync_views_to_read(r.hw_3d, r.layer_views, r.cols, r.rows), r.read) << r.label;
	}
}

TEST(ServiceSync, StatisticsWindow)
{
	// Every counter starts at zero, including the window's start.
	svc_sync_stats st{};
	log_capture logs;
	EXPECT_FALSE(svc_sync_stats_tick(&st, nullptr, 1000)) << "the first use starts the window";
	st.timeouts = 2;
	st.acquires = 4;
	st.acquire_ns = 8000000;
	st.stale = 3;
	st.nonew = 1;
	st.incomplete = 1;
	st.acqfail = 1;
	st.last_value = 77;
	// The window is 10 s in nanoseconds: one nanosecond short of it does not report.
	EXPECT_FALSE(svc_sync_stats_tick(&st, nullptr, 1000 + 9999999999LL));
	EXPECT_TRUE(svc_sync_stats_tick(&st, nullptr, 1000 + 10000000000LL));
	// avg_acquire_us is acquire_ns over acquires in microseconds: 8000000 ns / 4 = 2000000 ns,
	// which is 2000 us.
	EXPECT_EQ(logs.count_containing("timeouts=2 acquires=4 avg_acquire_us=2000 window_s=10"), 1u);
	EXPECT_EQ(logs.count_containing("stale_views=3 (nonew=1 incomplete=1 acqfail=1) last_value=77 window_s=10"), 1u);
	// A report closes the window and zeroes the counters for the next one.
	EXPECT_EQ(st.timeouts, 0u) << "the counters start again";
	EXPECT_EQ(st.acquires, 0u);
}
