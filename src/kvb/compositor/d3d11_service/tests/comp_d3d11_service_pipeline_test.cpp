// The default present pipeline in one process on Wine's device: the system
// compositor with the scripted display processor as its panel factory,
// several per-client compositors fed frames by the test through their
// host-memory rings, and render rounds driven by the test (the render thread
// is stopped first) or by the render thread itself. Each case runs in a
// fresh process: options are read once.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_control.h"
#include "comp_d3d11_service_workspace.h"

#include "child_process.h"
#include "comp_d3d11_service_test_support.h"
#include "fake_dp_d3d11.h"
#include "ipc_ring_child.h"
#include "log_capture.h"
#include "u_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace hvn_test;

namespace {

constexpr uint32_t kRed = 0xFF0000FFu;
constexpr uint32_t kBlue = 0xFFFF0000u;

std::atomic<int64_t> g_now{0};

int64_t
fake_now()
{
	return g_now.load();
}

// One application session with two 960 x 1080 views fed through rings.
struct client
{
	kvb_system_compositor *xsysc = nullptr;
	kvb_compositor_native *xcn = nullptr;
	recording_sink sink;
	kvb_swapchain *views[2] = {};
	ipc_ring rings[2] = {};
	uint64_t frame = 0;
	kvb_result created = KVB_ERROR_ALLOCATION;

	client(kvb_system_compositor *sysc, const char *name) : xsysc(sysc)
	{
		kvb_session_info info = {};
		snprintf(info.application_name, sizeof(info.application_name), "%s", name);
		created = kvb_syscomp_create_native_compositor(xsysc, &info, &sink.base, &xcn);
		if (xcn == nullptr) {
			return;
		}
		kvb_swapchain_create_info ci = {};
		ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		ci.format = 37;
		ci.sample_count = 1;
		ci.width = 960;
		ci.height = 1080;
		ci.face_count = 1;
		ci.array_size = 1;
		ci.mip_count = 1;
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(kvb_comp_create_swapchain(xc(), &ci, &views[i]), KVB_SUCCESS);
			d3d11_service_swapchain *sc = svc_swapchain(views[i]);
			EXPECT_TRUE(ipc_ring_attach(&rings[i], sc->ring.mapping.view, sc->ring.mapping.size));
		}
	}
	~client() { close(); }
	void
	close()
	{
		for (kvb_swapchain *&v : views) {
			kvb_swapchain_reference(&v, nullptr);
		}
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
			xcn = nullptr;
		}
	}
	kvb_compositor *xc() { return &xcn->base; }
	d3d11_service_compositor *c() { return svc_compositor(xc()); }

	kvb_result
	commit()
	{
		frame++;
		EXPECT_TRUE(ring_produce_filled(&rings[0], frame, kRed));
		EXPECT_TRUE(ring_produce_filled(&rings[1], frame, kBlue));
		kvb_layer_frame_data fd = {};
		fd.frame_id = static_cast<int64_t>(frame);
		kvb_layer_data layer = {};
		layer.type = KVB_LAYER_PROJECTION;
		layer.view_count = 2;
		for (int i = 0; i < 2; i++) {
			layer.proj.v[i].sub.rect = {0, 0, 960, 1080};
		}
		EXPECT_EQ(kvb_comp_layer_begin(xc(), &fd), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_projection(xc(), nullptr, views, &layer), KVB_SUCCESS);
		return kvb_comp_layer_commit(xc(), nullptr);
	}
};

// The system compositor on the default pipeline with the scripted DP.
struct pipeline
{
	kvb_system_compositor *xsysc = nullptr;
	d3d11_service_system *sys = nullptr;

	explicit pipeline(const fake_dp_script &script = fake_dp_script())
	{
		fake_dp_reset(script);
		EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		if (xsysc != nullptr) {
			sys = svc_system(xsysc);
			sys->base.info.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(fake_dp_d3d11_factory);
		}
	}
	~pipeline()
	{
		kvb_syscomp_destroy(&xsysc);
		svc_pipeline_set_clock(nullptr);
		pipeline_set_foreground_source(nullptr);
	}
	d3d11_multi_compositor *mc() { return sys->multi; }

	// Stops the render thread so that the test drives the rounds.
	bool
	stop_thread()
	{
		capture_render_thread_request_stop(sys);
		return mc() == nullptr || mc()->thread_exited == nullptr ||
		       WaitForSingleObject(mc()->thread_exited, 5000) == WAIT_OBJECT_0;
	}

	// One render round, not waiting for the presents it handed over.
	void
	round()
	{
		svc_render_lock guard(sys);
		multi_compositor_render(sys);
	}

	// Rounds, each followed by its presents (bounded) and their results.
	void
	rounds(int n)
	{
		for (int i = 0; i < n; i++) {
			round();
			svc_render_lock guard(sys);
			pipeline_presents_settle(sys, mc(), 5000);
		}
	}
};

HWND
no_foreground()
{
	return nullptr;
}

// Waits at most timeout_ms for pred, polling every 10 ms.
template <typename F>
bool
eventually(F pred, int timeout_ms = 5000)
{
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		if (pred()) {
			return true;
		}
		Sleep(10);
	}
	return pred();
}

size_t
weaves_for(void *hwnd)
{
	std::lock_guard<std::mutex> g(fake_dp().lock);
	size_t n = 0;
	for (const fake_dp_weave &w : fake_dp().weaves) {
		n += w.hwnd == hwnd;
	}
	return n;
}

TEST(ServicePipeline, NewerClientWovenOlderRepaintedFlat)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	EXPECT_EQ(a.c()->presenter, SVC_PRESENTER_APP_HWND) << "a windowless client gets a hosted window";
	EXPECT_TRUE(a.c()->render.own_window);
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(3);
	EXPECT_EQ(p.mc()->focus.focused, 0);
	EXPECT_GT(weaves_for(a.c()->render.hwnd), 0u) << "the only client is woven into its own window";

	client b(p.xsysc, "second");
	ASSERT_EQ(b.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(b.commit(), KVB_SUCCESS);
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(3);
	EXPECT_EQ(p.mc()->focus.focused, 1);
	EXPECT_EQ(logs.count("[pipeline] default focus: slot 0 -> 1 (new-app)"), 1u);
	EXPECT_GT(weaves_for(b.c()->render.hwnd), 0u) << "the newer client is woven";
	{
		std::lock_guard<std::mutex> g(fake_dp().lock);
		ASSERT_FALSE(fake_dp().weaves.empty());
		const fake_dp_weave &w = fake_dp().weaves.back();
		EXPECT_EQ(w.hwnd, b.c()->render.hwnd) << "one panel DP, following the focused presenter";
		EXPECT_EQ(w.tile_w, 960u);
		EXPECT_EQ(w.tile_h, 1080u);
		EXPECT_EQ(w.cols, 2u);
	}
	EXPECT_EQ(logs.count_containing("[pipeline] parked slot 0's window"), 1u) << "the loser's window is parked";

	// Restored without taking the foreground, the older window is repainted
	// flat (unwoven) while the newer one keeps the panel.
	HWND a_window = static_cast<HWND>(a.c()->render.hwnd);
	eventually([&] { return IsIconic(a_window) != FALSE; }, 1000);
	ShowWindow(a_window, SW_SHOWNOACTIVATE);
	EXPECT_TRUE(eventually([&] { return !IsIconic(a_window) && IsWindowVisible(a_window); }));
	const size_t weaves_a = weaves_for(a.c()->render.hwnd);
	const uint32_t flats_before = p.mc()->stats.pipe_flat_present.load();
	// A presenter whose present was slow (Wine's are) is parked for a second:
	// the flat repaint comes within a few.
	EXPECT_TRUE(eventually([&] {
		EXPECT_EQ(b.commit(), KVB_SUCCESS);
		p.rounds(1);
		return p.mc()->stats.pipe_flat_present.load() > flats_before;
	})) << "the unfocused window is repainted flat";
	EXPECT_EQ(weaves_for(a.c()->render.hwnd), weaves_a) << "and never woven";
	EXPECT_EQ(p.mc()->focus.focused, 1);
}

TEST(ServicePipeline, WhenTheFocusedClientExitsTheOtherIsWoven)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	auto b = std::make_unique<client>(p.xsysc, "second");
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(b->commit(), KVB_SUCCESS);
	p.rounds(2);
	ASSERT_EQ(p.mc()->focus.focused, 1);
	void *b_window = b->c()->render.hwnd;
	b.reset();
	EXPECT_EQ(logs.count_containing("[pipeline] panel DP released with its window hwnd="), 1u)
	    << "the DP bound to the leaving window goes with it";
	EXPECT_EQ(p.mc()->focus.focused, -1);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(3);
	EXPECT_EQ(p.mc()->focus.focused, 0);
	EXPECT_EQ(logs.count("[pipeline] default focus: slot -1 -> 0 (newest)"), 1u);
	EXPECT_TRUE(eventually([&] {
		p.rounds(1);
		return weaves_for(a.c()->render.hwnd) > 0;
	})) << "the remaining client is woven once its window is restored";
	EXPECT_NE(a.c()->render.hwnd, b_window);
}

TEST(ServicePipeline, AnEndedSessionGivesUpThePanel)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	client b(p.xsysc, "second");
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(1);
	ASSERT_EQ(b.commit(), KVB_SUCCESS);
	p.rounds(1);
	ASSERT_EQ(p.mc()->focus.focused, 1);
	ASSERT_EQ(kvb_comp_end_session(b.xc()), KVB_SUCCESS);
	p.rounds(1);
	EXPECT_EQ(p.mc()->focus.focused, 0) << "a session that ended does not keep the panel";
	EXPECT_EQ(logs.count("[pipeline] default focus: slot 1 -> 0 (fallback)"), 1u);
	kvb_begin_session_info info = {};
	ASSERT_EQ(kvb_comp_begin_session(b.xc(), &info), KVB_SUCCESS);
	p.rounds(1);
	EXPECT_EQ(p.mc()->focus.focused, 0) << "back in session, it waits for the panel to come free";
}

TEST(ServicePipeline, IdleQuiesceParksAndANewClientRestarts)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_IDLE_QUIESCE_MS", "200"}, {"HVN_DP_GRAVEYARD_MS", "0"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	{
		client a(p.xsysc, "first");
		ASSERT_EQ(a.commit(), KVB_SUCCESS);
		ASSERT_TRUE(p.stop_thread());
		p.rounds(2);
	}
	g_now = 1000000000LL;
	svc_pipeline_set_clock(fake_now);
	ASSERT_EQ(multi_compositor_ensure_output(p.sys), KVB_SUCCESS);
	ASSERT_NE(p.mc()->panel_dp, nullptr) << "the output's DP is made again on its live window";
	p.rounds(1); // the first client-less round stamps the idle time
	const size_t requests = fake_dp_mode_request_count();
	const uint32_t alive = fake_dp_alive();
	g_now += 199000000LL;
	p.rounds(1);
	EXPECT_FALSE(p.mc()->parked) << "199 ms: not yet";
	g_now += 1000000LL;
	p.rounds(1);
	EXPECT_TRUE(p.mc()->parked);
	EXPECT_EQ(p.mc()->panel_dp, nullptr);
	ASSERT_GT(fake_dp_mode_request_count(), requests);
	EXPECT_FALSE(fake_dp_last_mode_request_3d()) << "2D asked before the DP goes";
	EXPECT_LT(fake_dp_alive(), alive);
	EXPECT_EQ(logs.count("[pipeline] idle: no clients for 200 ms — panel DP released, render thread parking (#1319)"),
	          1u);
	EXPECT_EQ(p.mc()->running.load(), 0);

	svc_pipeline_set_clock(nullptr);
	const size_t starts = logs.count("Multi-comp: capture render timer started");
	client b(p.xsysc, "second");
	ASSERT_EQ(b.created, KVB_SUCCESS);
	EXPECT_FALSE(p.mc()->parked);
	EXPECT_EQ(p.mc()->running.load(), 1) << "a new client restarts the render thread";
	EXPECT_EQ(logs.count("Multi-comp: capture render timer started"), starts + 1);
}

TEST(ServicePipeline, StaleHealthRecreatesOnEveryPoll)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_DP_GRAVEYARD_MS", "0"}})) {
		return;
	}
	log_capture logs;
	fake_dp_script script;
	script.backend_state = 2;
	script.has_set_window = false;
	pipeline p(script);
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	// The render thread may have polled before it stopped, retiring the DP (and
	// then, seeing no DP, noting a recovery). One round without a poll binds the
	// panel DP again; the polls below start from a bound DP and a healthy state.
	g_now = 5000000000LL;
	svc_pipeline_set_clock(fake_now);
	p.mc()->last_health_poll_ns = g_now;
	p.rounds(1);
	ASSERT_NE(p.mc()->panel_dp, nullptr);
	p.mc()->health = 0;
	p.mc()->last_health_poll_ns = 0;
	const char *stale_line =
	    "[pipeline] panel DP reports backend STALE — the DP cannot recover in place; forcing a recreate";
	const size_t stale_before = logs.count(stale_line);
	const uint32_t recreates_before = p.mc()->stats.dp_stale_recreate.load();
	for (int poll = 1; poll <= 3; poll++) {
		const uint32_t created = fake_dp().created;
		p.rounds(1);
		EXPECT_EQ(p.mc()->stats.dp_stale_recreate.load(), recreates_before + static_cast<uint32_t>(poll))
		    << "poll " << poll;
		g_now += 500000000LL;
		p.rounds(1); // within the second: no poll
		EXPECT_EQ(p.mc()->stats.dp_stale_recreate.load(), recreates_before + static_cast<uint32_t>(poll))
		    << "poll " << poll;
		g_now += 500000000LL;
		EXPECT_GT(fake_dp().created, created) << "poll " << poll << ": a new DP each time";
	}
	EXPECT_EQ(logs.count(stale_line), stale_before + 1) << "the change is noted once";
}

TEST(ServicePipeline, OutputRebuiltOnceAtTheDisplayProcessorsSize)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	fake_dp_script script;
	script.pixel_width = 1280;
	script.pixel_height = 720;
	pipeline p(script);
	ASSERT_NE(p.sys, nullptr);
	ASSERT_EQ(multi_compositor_ensure_output(p.sys), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("Multi-comp: DP reports 1280x720 but window is 1920x1080 - recreating"), 1u);
	// The output window covers its monitor: the rebuilt output takes the
	// window's own client size, and the system's display size follows it.
	RECT rc = {};
	ASSERT_TRUE(GetClientRect(p.mc()->hwnd, &rc));
	const uint32_t w = static_cast<uint32_t>(rc.right - rc.left);
	const uint32_t h = static_cast<uint32_t>(rc.bottom - rc.top);
	EXPECT_EQ(logs.count("Multi-comp: recreated at " + std::to_string(w) + "x" + std::to_string(h)), 1u);
	EXPECT_EQ(p.sys->display_width, w);
	EXPECT_EQ(p.sys->display_height, h);
	DXGI_SWAP_CHAIN_DESC1 d = {};
	p.mc()->swap_chain->GetDesc1(&d);
	EXPECT_EQ(d.Width, w);
	EXPECT_EQ(d.Height, h);
	EXPECT_EQ(fake_dp().created, 2u) << "the DP is made again on the new window";
	ASSERT_EQ(multi_compositor_ensure_output(p.sys), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("Multi-comp: DP reports"), 1u) << "once";
	EXPECT_EQ(fake_dp_alive(), 1u);
}

TEST(ServicePipeline, DestroyJoinsTheThreadAndAsksFor2D)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	{
		pipeline p;
		ASSERT_NE(p.sys, nullptr);
		client a(p.xsysc, "first");
		ASSERT_EQ(a.commit(), KVB_SUCCESS);
		ASSERT_TRUE(eventually([&] { return p.mc()->stats.capture_renders.load() > 2; })) << "the thread runs rounds";
		a.close();
		ASSERT_EQ(multi_compositor_ensure_output(p.sys), KVB_SUCCESS);
		ASSERT_NE(p.mc()->panel_dp, nullptr);
		const size_t requests = fake_dp_mode_request_count();
		kvb_syscomp_destroy(&p.xsysc);
		ASSERT_GT(fake_dp_mode_request_count(), requests);
		EXPECT_FALSE(fake_dp_last_mode_request_3d()) << "the panel is asked for 2D before its DP goes";
	}
	EXPECT_EQ(fake_dp_alive(), 0u) << "every DP destroyed, the graveyard's too";
	EXPECT_EQ(logs.count("Multi-comp: destroying"), 1u);
}

TEST(ServicePipeline, RenderThreadStopsAtOnceAndRestartsAfterAnException)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	ASSERT_EQ(multi_compositor_ensure_output(p.sys), KVB_SUCCESS);
	ASSERT_TRUE(capture_render_thread_start(p.sys));
	ASSERT_TRUE(eventually([&] { return p.mc()->stats.capture_renders.load() > 0; }));
	capture_render_thread_request_stop(p.sys);
	ASSERT_EQ(WaitForSingleObject(p.mc()->thread_exited, 5000), WAIT_OBJECT_0);
	const uint32_t rounds = p.mc()->stats.capture_renders.load();
	Sleep(50);
	EXPECT_EQ(p.mc()->stats.capture_renders.load(), rounds) << "no round after the stop";

	// A weave that throws stops the thread with one warning; a start runs it
	// again.
	fake_dp().script.throw_in_weave = true;
	{
		client a(p.xsysc, "first");
		ASSERT_EQ(a.commit(), KVB_SUCCESS);
		ASSERT_TRUE(eventually([&] { return p.mc()->running.load() == 0; }));
		EXPECT_EQ(logs.count_containing("capture_render_thread_func: uncaught std::exception: scripted weave "
		                                "failure — render thread stopped (restartable)"),
		          1u);
		fake_dp().script.throw_in_weave = false;
		const uint32_t before = p.mc()->stats.capture_renders.load();
		ASSERT_TRUE(capture_render_thread_start(p.sys));
		EXPECT_TRUE(eventually([&] { return p.mc()->stats.capture_renders.load() > before + 2; }));
		ASSERT_TRUE(p.stop_thread());
	}
}

TEST(ServicePipeline, DeviceLossStopsDrivingTheDisplayProcessor)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_DEVICE_REMOVED_EXIT_MS", "0"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(2);
	const size_t weaves = weaves_for(a.c()->render.hwnd);
	ASSERT_GT(weaves, 0u);
	EXPECT_TRUE(service_note_device_lost(p.sys, DXGI_ERROR_DEVICE_REMOVED, "test"));
	p.rounds(3);
	EXPECT_EQ(weaves_for(a.c()->render.hwnd), weaves) << "no weave after the loss";
	EXPECT_EQ(logs.count("[DEVICE_REMOVED] render thread idle — not driving the display processor"), 1u)
	    << "once a second";
	client b(p.xsysc, "second");
	EXPECT_EQ(b.created, KVB_ERROR_DEVICE_CREATION_FAILED) << "new sessions are refused";
}

// An evicted client takes a slot again with its next commit; a client
// still holding its slot keeps it.
TEST(ServicePipeline, AnEvictedClientIsRegisteredAgainWhenItCommits)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	client b(p.xsysc, "second");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_EQ(b.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.c()->slot, 0);
	ASSERT_EQ(b.c()->slot, 1);
	{
		svc_render_lock guard(p.sys);
		multi_compositor_unregister_client(p.mc(), a.c(), false);
	}
	ASSERT_FALSE(p.mc()->slots[0].active);
	ASSERT_EQ(b.commit(), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("re-registered evicted client"), 0u) << "b still holds its slot";
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	EXPECT_EQ(logs.count("Multi-comp: re-registered evicted client in slot 0 (#925 S4 tier 2)"), 1u);
	ASSERT_TRUE(p.mc()->slots[0].active);
	EXPECT_EQ(p.mc()->slots[0].client, a.c());
	EXPECT_EQ(p.mc()->client_count, 2u);
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("re-registered evicted client"), 1u) << "once: it holds the slot now";
}

// A presenter that weaves on its own DP leaves the panel DP alone, unless
// the panel DP was left on a window that is gone: then it goes back to the
// service window, with a note at most every 5 s.
TEST(ServicePipeline, APanelDisplayProcessorLeftOnADestroyedWindowReturnsToTheServiceWindow)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(1);
	ASSERT_EQ(p.mc()->focus.focused, 0);
	HWND gone = CreateWindowExW(0, L"STATIC", L"gone", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr, nullptr, nullptr);
	ASSERT_NE(gone, nullptr);
	g_now = 1000000000LL;
	svc_pipeline_set_clock(fake_now);
	{
		svc_render_lock guard(p.sys);
		pipeline_bind_panel_dp(p.sys, p.mc(), gone, false, false, nullptr);
		ASSERT_EQ(p.mc()->dp_hwnd, gone);
		a.c()->presenter = SVC_PRESENTER_SELF;
		pipeline_default_policy_render(p.sys, p.mc(), -1);
		EXPECT_EQ(p.mc()->dp_hwnd, gone) << "a live window keeps the panel DP";
	}
	DestroyWindow(gone);
	const char *note = "[pipeline] panel DP was left on a DESTROYED window";
	struct step
	{
		int64_t advance_ms;
		size_t notes;
	} steps[] = {{0, 1}, {1000, 1}, {5000, 2}};
	for (const step &k : steps) {
		g_now += k.advance_ms * 1000000LL;
		svc_render_lock guard(p.sys);
		p.mc()->dp_hwnd = gone; // left there again
		pipeline_default_policy_render(p.sys, p.mc(), -1);
		EXPECT_EQ(p.mc()->dp_hwnd, p.mc()->hwnd) << "after " << k.advance_ms << " ms";
		EXPECT_EQ(logs.count_containing(note), k.notes) << "after " << k.advance_ms << " ms";
	}
	EXPECT_NE(p.mc()->panel_dp, nullptr);
	a.c()->presenter = SVC_PRESENTER_APP_HWND;
	svc_pipeline_set_clock(nullptr);
}

// The frame witness counts the focused presenter's weaves, a weave of a
// frame already woven as a repeat, and reports once its window is over.
TEST(ServicePipeline, TheFrameWitnessTellsNewWeavesFromRepeats)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_FRAME_WITNESS", "1"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	g_now = 1000000000LL;
	svc_pipeline_set_clock(fake_now);
	const int64_t s = 1000000000LL;
	const uint32_t presents = p.mc()->stats.pipe_active_present.load();
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(1); // a new frame: the window starts
	g_now += 2 * s;
	p.rounds(1); // the same frame again: a repeat
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	g_now += 8 * s;
	p.rounds(1); // a new frame, 10 s after the start: the report
	ASSERT_EQ(p.mc()->stats.pipe_active_present.load(), presents + 3) << "every round presented";
	EXPECT_EQ(logs.count_containing("[WITNESS] site=apphwnd.s0 window=10.0s presents/s=0.3 weaves/s=0.2 repaints/s=0.1 "),
	          1u);
	svc_pipeline_set_clock(nullptr);
}

// A present the test holds: it enters, presents the window and returns
// when let go (at most 5 s) or at once; it moves the fake clock by what it
// "took" and may stand for a present with another result.
// Installed for the test's life, with the fake clock standing still.
struct held_present;
held_present *g_held = nullptr;
HRESULT
held_present_call(IDXGISwapChain1 *chain, bool paced, std::timed_mutex *device_lock);

struct held_present
{
	std::atomic<bool> hold{false};
	std::atomic<bool> in_lock{false}; // held with the device's present lock taken
	std::atomic<bool> lock_taken{false};
	std::atomic<IDXGISwapChain1 *> only{nullptr}; // held: this chain's presents alone, when set
	std::atomic<bool> inside{false};
	std::atomic<uint32_t> calls{0};
	std::atomic<int64_t> takes_ns{0};
	std::atomic<HRESULT> result{S_OK};
	HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	held_present()
	{
		g_held = this;
		svc_present_thread_set_call(held_present_call);
		g_now = 1000000000LL;
		svc_pipeline_set_clock(fake_now);
	}
	~held_present()
	{
		svc_pipeline_set_clock(nullptr);
		svc_present_thread_set_call(nullptr);
		g_held = nullptr;
		CloseHandle(release);
	}
};

HRESULT
held_present_call(IDXGISwapChain1 *chain, bool paced, std::timed_mutex *device_lock)
{
	held_present *h = g_held;
	const bool held = h->hold && (h->only == nullptr || h->only == chain);
	h->calls++;
	// A present stuck inside the device holds its present lock meanwhile.
	std::unique_lock<std::timed_mutex> owned;
	if (held && h->in_lock && device_lock != nullptr) {
		owned = std::unique_lock<std::timed_mutex>(*device_lock, std::chrono::seconds(5));
		h->lock_taken = owned.owns_lock();
	}
	if (held) {
		h->inside = true;
		WaitForSingleObject(h->release, 5000);
	}
	const HRESULT hr = owned.owns_lock() ? chain->Present(paced ? 1 : 0, paced ? 0 : DXGI_PRESENT_DO_NOT_WAIT)
	                                     : svc_present_chain(chain, paced, device_lock);
	owned = {};
	g_now += h->takes_ns.load();
	const HRESULT want = h->result.load();
	if (held) {
		h->inside = false; // the test may go now
	}
	// The desktop is shared with the other tests' windows, which may cover
	// this one: a present the desktop reports occluded counts as shown,
	// unless the test asks for that result itself.
	if (want == S_OK && hr == DXGI_STATUS_OCCLUDED) {
		return S_OK;
	}
	return want == S_OK ? hr : want;
}

// The test drives the rounds; the client's window is up and presented.
void
start_presented(pipeline &p, client &a)
{
	ASSERT_NE(p.sys, nullptr);
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(2);
	ASSERT_GE(g_held->calls.load(), 1u);
}

int32_t
slot_of(pipeline &p, d3d11_service_compositor *c)
{
	for (int32_t i = 0; i < SVC_MAX_SLOTS; i++) {
		if (p.mc()->slots[i].client == c) {
			return i;
		}
	}
	return -1;
}

// Two threads presenting windows of the service device at once, each
// drawing into its back buffer first (the render thread and a window's
// present thread do so): presents run up against the device's frame
// latency, and two waiting there at the same time used to leave one of
// them waiting for ever. Every present of both must come back: shown, or
// skipped because the other's present held the device past the present
// lock's bound (a busy machine), and then counted.
TEST(ServicePipeline, PresentsFromTwoThreadsAllReturn)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	client b(p.xsysc, "second");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_EQ(b.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	ASSERT_EQ(b.commit(), KVB_SUCCESS);
	p.rounds(2);
	{
		svc_render_lock guard(p.sys);
		pipeline_presents_settle(p.sys, p.mc(), 5000);
	}
	// The window that lost the panel was minimised: shown again, both are
	// presented for real.
	for (client *cl : {&a, &b}) {
		HWND w = static_cast<HWND>(cl->c()->render.hwnd);
		ShowWindow(w, SW_SHOWNOACTIVATE);
		ASSERT_TRUE(eventually([&] { return !IsIconic(w) && IsWindowVisible(w); }));
	}
	constexpr uint32_t kPresents = 120;
	struct presenter
	{
		d3d11_client_render_resources *r;
		std::atomic<uint32_t> done{0};
		std::atomic<uint32_t> failed{0};
		std::atomic<uint32_t> skipped{0};
	} presenters[2] = {{&a.c()->render}, {&b.c()->render}};
	for (presenter &pr : presenters) {
		ASSERT_TRUE(pr.r->swap_chain && pr.r->back_buffer_rtv);
	}
	d3d11_service_system *sys = p.sys;
	const uint32_t skips_before = sys->present_lock_skips.load();
	auto run = [sys](presenter *pr) {
		const float colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
		for (uint32_t i = 0; i < kPresents; i++) {
			{
				svc_context_lock guard(sys);
				sys->context->ClearRenderTargetView(pr->r->back_buffer_rtv.get(), colour);
			}
			const HRESULT hr = svc_present(sys, pr->r->swap_chain.get(), 0, 0);
			if (hr == SVC_PRESENT_LOCK_BUSY) {
				pr->skipped++;
			} else if (hr != S_OK) {
				pr->failed++;
			}
			pr->done++;
		}
	};
	std::thread first(run, &presenters[0]);
	std::thread second(run, &presenters[1]);
	const bool returned = eventually(
	    [&] { return presenters[0].done.load() == kPresents && presenters[1].done.load() == kPresents; }, 60000);
	EXPECT_TRUE(returned) << "presents returned: " << presenters[0].done.load() << " and "
	                      << presenters[1].done.load() << " of " << kPresents;
	if (!returned) {
		// A thread wedged in the present: the fresh process ends with it.
		first.detach();
		second.detach();
		TerminateProcess(GetCurrentProcess(), 3);
	}
	first.join();
	second.join();
	EXPECT_EQ(presenters[0].failed.load(), 0u) << "every present shown or skipped";
	EXPECT_EQ(presenters[1].failed.load(), 0u) << "every present shown or skipped";
	EXPECT_GE(sys->present_lock_skips.load(), skips_before + presenters[0].skipped.load() + presenters[1].skipped.load())
	    << "every skip counted";
	EXPECT_LT(presenters[0].skipped.load() + presenters[1].skipped.load(), 2 * kPresents) << "some present shown";
}

// The focused window's present runs on its own thread: a round hands it
// over and returns while it is still running, later rounds and the
// client's commits go on meanwhile (the window takes no new frame until
// it returns), and the frame it showed is counted once its result is
// taken.
TEST(ServicePipeline, TheComposeRoundReturnsWhileAPresentIsInProgress)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	// A still clock: no present counts as slow, however long it is held.
	held_present held;
	pipeline p;
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_NO_FATAL_FAILURE(start_presented(p, a));

	held.hold = true;
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	const svc_present_tally &tally = a.c()->render.present_tally;
	const uint32_t presents = tally.presents;
	const uint32_t calls = held.calls.load();
	p.round();
	ASSERT_TRUE(eventually([&] { return held.inside.load(); })) << "the round handed a present over";
	EXPECT_EQ(held.calls.load(), calls + 1);

	// While the present is held: rounds return, commits go through, and no
	// second present of that window starts.
	const uint32_t busy = tally.busy_skips;
	const size_t weaves = weaves_for(a.c()->render.hwnd);
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(a.commit(), KVB_SUCCESS);
		p.round();
	}
	EXPECT_TRUE(held.inside.load()) << "the rounds returned with the present still running";
	EXPECT_EQ(held.calls.load(), calls + 1);
	EXPECT_EQ(tally.busy_skips, busy + 3);
	EXPECT_EQ(weaves_for(a.c()->render.hwnd), weaves) << "no weave into a back buffer being presented";
	EXPECT_EQ(tally.presents, presents) << "a present is counted once it returned";

	SetEvent(held.release);
	{
		svc_render_lock guard(p.sys);
		pipeline_presents_settle(p.sys, p.mc(), 5000);
	}
	EXPECT_FALSE(held.inside.load());
	EXPECT_EQ(tally.presents, presents + 1) << "taken by the next round";
	held.hold = false;
	p.rounds(1);
	EXPECT_EQ(held.calls.load(), calls + 2) << "the newest frame is woven and goes out next";
	EXPECT_EQ(weaves_for(a.c()->render.hwnd), weaves + 1);
	EXPECT_EQ(tally.presents, presents + 2);

	// A present that never returns in time holds the teardown for a
	// bounded time only.
	held.hold = true;
	ResetEvent(held.release);
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.round();
	ASSERT_TRUE(eventually([&] { return held.inside.load(); }));
	const ULONGLONG t0 = GetTickCount64();
	a.close();
	EXPECT_LT(GetTickCount64() - t0, 4500u) << "the teardown waited for the present a bounded time";
	SetEvent(held.release);
	EXPECT_TRUE(eventually([&] { return !held.inside.load(); }, 6000));
}

// The render thread is woken, not left to its next timed round, by a new
// frame (once the commit let the client go, so that the woken round weaves
// that frame) and by the end of the window's present (the window can take
// its next frame), not while the present still runs.
TEST(ServicePipeline, ANewFrameAndTheEndOfAPresentWakeTheRenderThread)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	held_present held;
	pipeline p;
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_NO_FATAL_FAILURE(start_presented(p, a));
	ASSERT_TRUE(svc_present_thread_wait_idle(a.c()->render.present, 2000));
	HANDLE wake = p.mc()->wake_event;
	ASSERT_NE(wake, nullptr);
	ResetEvent(wake);

	held.hold = true;
	void *hwnd = a.c()->render.hwnd;
	const size_t weaves = weaves_for(hwnd);
	std::atomic<bool> woke{false};
	std::thread waiter([&] {
		woke = WaitForSingleObject(wake, 5000) == WAIT_OBJECT_0;
		if (woke) {
			p.round();
		}
	});
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	waiter.join();
	ASSERT_TRUE(woke.load()) << "the commit woke the render thread";
	EXPECT_EQ(weaves_for(hwnd), weaves + 1) << "the round it woke wove";
	const int32_t slot = slot_of(p, a.c());
	ASSERT_GE(slot, 0);
	EXPECT_EQ(p.mc()->slots[slot].woven_commits, a.c()->content_commits) << "and what it wove was the new frame";

	ASSERT_TRUE(eventually([&] { return held.inside.load(); })) << "that round handed the present over";
	EXPECT_EQ(WaitForSingleObject(wake, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "no wake while the present runs";
	SetEvent(held.release);
	EXPECT_EQ(WaitForSingleObject(wake, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the present's end woke it";
	EXPECT_TRUE(svc_present_thread_wait_idle(a.c()->render.present, 2000));
}

// A round woken for a new frame weaves only a new one: with none there (the
// present ended before the next commit) it weaves and presents nothing, so
// the window's repeats keep to the timed rounds; a timed round repeats the
// frame as before.
TEST(ServicePipeline, ARoundWokenForANewFrameThatFindsNoneWeavesNothing)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	struct row
	{
		const char *what;
		bool woken;
		bool new_frame;
		bool woven;
	};
	const row rows[] = {
	    {"woken, a new frame", true, true, true},
	    {"woken, no new frame", true, false, false},
	    {"timed, no new frame (a repeat)", false, false, true},
	};
	held_present held;
	pipeline p;
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_NO_FATAL_FAILURE(start_presented(p, a));
	void *hwnd = a.c()->render.hwnd;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_TRUE(svc_present_thread_wait_idle(a.c()->render.present, 2000));
		if (r.new_frame) {
			ASSERT_EQ(a.commit(), KVB_SUCCESS);
		}
		const size_t weaves = weaves_for(hwnd);
		const uint32_t calls = held.calls.load();
		const uint32_t idle = p.mc()->stats.woken_idle.load();
		p.mc()->woken = r.woken;
		p.rounds(1);
		p.mc()->woken = false;
		EXPECT_EQ(weaves_for(hwnd), weaves + (r.woven ? 1u : 0u));
		EXPECT_EQ(held.calls.load(), calls + (r.woven ? 1u : 0u)) << "presented only when woven";
		EXPECT_EQ(p.mc()->stats.woken_idle.load(), idle + (r.woven ? 0u : 1u));
	}
}

// Two clients: b (made here, after a's first frames) focused and woven
// into its window, a's window left on the desktop (restored without taking
// the foreground) for flat repaints.
void
start_two_shown(pipeline &p, client &a, std::unique_ptr<client> &b_out)
{
	ASSERT_NO_FATAL_FAILURE(start_presented(p, a));
	b_out = std::make_unique<client>(p.xsysc, "second");
	client &b = *b_out;
	ASSERT_EQ(b.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	// a's last present done before the clock jumps: the present thread
	// stamps with this clock, so a present still running across the jump
	// would read as a second long and park a's window for a second.
	ASSERT_TRUE(svc_present_thread_wait_idle(a.c()->render.present, 2000));
	g_now += 1000000000LL; // b's first frame after the last focus change
	ASSERT_EQ(b.commit(), KVB_SUCCESS);
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(3);
	ASSERT_EQ(p.mc()->focus.focused, 1);
	HWND a_window = static_cast<HWND>(a.c()->render.hwnd);
	eventually([&] { return IsIconic(a_window) != FALSE; }, 1000);
	ShowWindow(a_window, SW_SHOWNOACTIVATE);
	ASSERT_TRUE(eventually([&] { return !IsIconic(a_window) && IsWindowVisible(a_window); }));
}

// The focused window's present held (its thread stalled, or stuck inside
// the device with the present lock taken): the rounds go on, and what the
// unfocused window gets: a flat repaint while the lock is free; while a
// present holds the lock, its repaint's present gives up after the lock's
// bound, is counted as a skip (said once) and neither parks the window nor
// counts as a present. Once let go, both windows are presented again.
TEST(ServicePipeline, AnUnfocusedWindowWhileTheFocusedOnesPresentIsHeld)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	struct row
	{
		const char *held;
		bool in_lock;
		bool repainted;
	};
	const row rows[] = {
	    {"before the present, the lock free", false, true},
	    {"inside the present, the lock taken", true, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.held);
		log_capture logs;
		held_present held;
		pipeline p;
		pipeline_set_foreground_source(no_foreground);
		client a(p.xsysc, "first");
		std::unique_ptr<client> b_made;
		ASSERT_NO_FATAL_FAILURE(start_two_shown(p, a, b_made));
		client &b = *b_made;

		held.only = b.c()->render.swap_chain.get();
		held.in_lock = r.in_lock;
		held.hold = true;
		ASSERT_EQ(b.commit(), KVB_SUCCESS);
		p.round();
		ASSERT_TRUE(eventually([&] { return held.inside.load(); })) << "b's present is held";
		EXPECT_EQ(held.lock_taken.load(), r.in_lock);
		// a's present handed over before the hold is taken in by a round.
		ASSERT_TRUE(svc_present_thread_wait_idle(a.c()->render.present, 2000));
		p.round();
		// and the one this round handed over done before the clock moves:
		// the present thread stamps with this clock, so a present still
		// running across a jump reads as 50 ms long and parks a's window
		// for the rest of the rounds.
		ASSERT_TRUE(svc_present_thread_wait_idle(a.c()->render.present, 2000));

		const svc_present_tally &ta = a.c()->render.present_tally;
		const uint32_t a_presents = ta.presents;
		const uint32_t a_parks = ta.parks;
		const uint32_t skips = p.sys->present_lock_skips.load();
		const uint32_t flats = p.mc()->stats.pipe_flat_present.load();
		// Rounds while b's present is held, the clock moving 50 ms a round;
		// each waits for nothing but a's present (bounded) before the next.
		for (int i = 0; i < 6; i++) {
			g_now += 50000000LL;
			ASSERT_EQ(b.commit(), KVB_SUCCESS);
			p.round();
			ASSERT_TRUE(svc_present_thread_wait_idle(a.c()->render.present, 2000));
		}
		p.round();
		EXPECT_TRUE(held.inside.load()) << "b's present was held throughout";
		EXPECT_GT(p.mc()->stats.pipe_flat_present.load(), flats) << "a's flat repaints were handed over";
		if (r.repainted) {
			EXPECT_GT(ta.presents, a_presents) << "a was repainted";
			EXPECT_EQ(p.sys->present_lock_skips.load(), skips);
		} else {
			EXPECT_EQ(ta.presents, a_presents) << "no present of a while the lock is held";
			EXPECT_GT(p.sys->present_lock_skips.load(), skips) << "a's presents gave up on the lock, counted";
			EXPECT_EQ(ta.parks, a_parks) << "a skip does not park the window";
			EXPECT_EQ(logs.count_containing("present skipped — the device's present lock was held"), 1u)
			    << "said once";
		}

		SetEvent(held.release);
		ASSERT_TRUE(eventually([&] { return !held.inside.load(); }));
		held.hold = false;
		const uint32_t after = ta.presents;
		EXPECT_TRUE(eventually([&] {
			g_now += 50000000LL;
			EXPECT_EQ(b.commit(), KVB_SUCCESS);
			p.rounds(1);
			return ta.presents > after;
		})) << "a is presented again once the lock is free";
		ResetEvent(held.release);
	}
}

// The park rule, by what a present did: a slow (over 20 ms), occluded or
// failed present parks the window for a second; while parked its rounds
// present nothing and the client's commits still go through; the frames
// the park kept from the window are counted at its next weave.
TEST(ServicePipeline, AParkSkipsPresentsWithoutBlockingCommits)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	held_present held;
	pipeline p;
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_NO_FATAL_FAILURE(start_presented(p, a));
	const int32_t slot = slot_of(p, a.c());
	ASSERT_GE(slot, 0);

	struct Case
	{
		const char *name;
		int64_t takes_ns;
		HRESULT result;
		bool parks;
	} cases[] = {
	    {"a 5 ms present", 5000000, S_OK, false},
	    {"a 30 ms present", 30000000, S_OK, true},
	    {"an occluded window", 1000000, DXGI_STATUS_OCCLUDED, true},
	    {"a failed present", 1000000, DXGI_ERROR_INVALID_CALL, true},
	    {"still drawing", 1000000, DXGI_ERROR_WAS_STILL_DRAWING, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_now += 2000000000LL; // past any earlier park
		held.takes_ns = c.takes_ns;
		held.result = c.result;
		ASSERT_EQ(a.commit(), KVB_SUCCESS);
		const uint32_t parks = a.c()->render.present_tally.parks;
		const uint32_t calls = held.calls.load();
		p.rounds(1);
		ASSERT_EQ(held.calls.load(), calls + 1) << "presented";
		held.takes_ns = 0;
		held.result = S_OK;
		EXPECT_EQ(a.c()->render.present_tally.parks, parks + (c.parks ? 1u : 0u));

		// Within the second: commits go through, nothing is presented.
		const uint64_t frames_before = a.c()->render.present_tally.park_frames;
		const uint32_t skips = a.c()->render.present_tally.park_skips;
		const int kCommits = 4;
		for (int i = 0; i < kCommits; i++) {
			g_now += 100000000LL;
			ASSERT_EQ(a.commit(), KVB_SUCCESS) << "a park never holds a commit";
			p.rounds(1);
		}
		if (c.parks) {
			EXPECT_EQ(held.calls.load(), calls + 1) << "no present while parked";
			EXPECT_EQ(a.c()->render.present_tally.park_skips, skips + kCommits);
		} else {
			EXPECT_EQ(held.calls.load(), calls + 1 + kCommits) << "every frame presented";
		}
		// After the second the newest frame is woven and presented; the
		// ones before it never were.
		g_now += 1000000000LL;
		const uint32_t calls_after = held.calls.load();
		p.rounds(1);
		EXPECT_EQ(held.calls.load(), calls_after + 1) << "the newest frame goes out";
		EXPECT_EQ(a.c()->render.present_tally.park_frames, frames_before + (c.parks ? kCommits - 1u : 0u));
	}
}

// One client's commit throttle seen from the test: its counts and the
// atlas's pictures, and its next frame under a frame id the service handed
// out (the service accepts a commit's id only then).
struct throttle_probe
{
	client &a;
	d3d11_service_compositor *c;

	struct counts
	{
		uint64_t waits, unwoven, minimised, superseded;
		int64_t picture, last_woven;
	};

	explicit throttle_probe(client &cl) : a(cl), c(cl.c()) {}

	counts
	road() const
	{
		std::lock_guard<std::mutex> res(c->resources_lock);
		return counts{c->throttle_waits, c->throttle_unwoven, c->throttle_minimised,
		              c->road.superseded,  c->road.picture,    c->road.last_woven};
	}
	kvb_result
	predict() const
	{
		int64_t id = 0, wake = 0, gpu = 0, display = 0, period = 0;
		return kvb_comp_predict_frame(&c->base.base, &id, &wake, &gpu, &display, &period);
	}
	// Commits made without asking for an id (start_presented's) leave the
	// ids handed out behind the client's: they catch up here.
	bool
	catch_up() const
	{
		while (c->frame_id < static_cast<int64_t>(a.frame)) {
			if (predict() != KVB_SUCCESS) {
				return false;
			}
		}
		return true;
	}
	kvb_result
	next_frame() const
	{
		EXPECT_EQ(predict(), KVB_SUCCESS);
		return a.commit();
	}
	// The client's word from the throttle: its next commit may go at once.
	bool
	may_commit() const
	{
		return c->throttle_event != nullptr && WaitForSingleObject(c->throttle_event, 0) == WAIT_OBJECT_0;
	}
};

// A commit waits for the weave of the picture the client's last commit
// left, while the render thread is weaving this client: it goes on once a
// round wove that picture, so the picture is woven and not overwritten; it
// does not wait when the picture is woven already or the window has not
// been woven for longer than the throttle's window (a park), nor with
// HVN_SERVICE_THROTTLE=0.
void
commit_waits_for_the_weave(bool throttle_on)
{
	held_present held;
	pipeline p;
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_NO_FATAL_FAILURE(start_presented(p, a));
	const throttle_probe t(a);
	// Far beyond any round here, so that only a weave can end the wait.
	t.c->throttle_bound_ms = 20000;
	const auto road = [&t] { return t.road(); };
	const auto next_frame = [&t] { return t.next_frame(); };
	ASSERT_TRUE(t.catch_up());
	// A frame woven: the render thread is weaving this client.
	ASSERT_EQ(next_frame(), KVB_SUCCESS);
	p.rounds(1);
	ASSERT_EQ(road().waits, 0u) << "nothing waited before the first weave";

	// A picture committed and not yet woven; the next commit comes.
	ASSERT_EQ(next_frame(), KVB_SUCCESS);
	const int64_t pending = static_cast<int64_t>(a.frame);
	const uint64_t superseded = road().superseded;
	std::atomic<bool> returned{false};
	std::thread next([&] {
		EXPECT_EQ(next_frame(), KVB_SUCCESS);
		returned = true;
	});
	if (!throttle_on) {
		EXPECT_TRUE(eventually([&] { return returned.load(); })) << "nothing holds the commit";
		next.join();
		EXPECT_EQ(road().waits, 0u);
		EXPECT_EQ(road().superseded, superseded + 1) << "the picture never woven was overwritten";
		return;
	}
	EXPECT_TRUE(eventually([&] { return road().waits == 1; })) << "the commit waits for the picture's weave";
	EXPECT_FALSE(returned.load()) << "it does not go on before the weave";
	EXPECT_EQ(road().picture, pending) << "the atlas still holds the picture not yet woven";
	p.rounds(1);
	EXPECT_TRUE(eventually([&] { return returned.load(); })) << "the weave ends the wait";
	next.join();
	const throttle_probe::counts after = road();
	EXPECT_EQ(after.unwoven, 0u);
	EXPECT_EQ(after.last_woven, pending) << "the picture woven is the one the atlas held";
	EXPECT_EQ(after.picture, pending + 1) << "then the waiting commit wrote its own";
	EXPECT_EQ(after.superseded, superseded) << "no picture was overwritten before its weave";

	struct Case
	{
		const char *name;
		int rounds;         // render rounds before the commit
		int64_t advance_ns; // the pipeline clock moves on first
	} cases[] = {
	    {"the picture is woven already", 1, 16000000},
	    {"no weave for longer than the window (a park)", 0, SVC_THROTTLE_WINDOW_NS + 1000000},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		p.rounds(k.rounds);
		g_now += k.advance_ns;
		const uint64_t before = road().waits;
		EXPECT_EQ(next_frame(), KVB_SUCCESS);
		EXPECT_EQ(road().waits, before) << "the commit did not wait";
	}
}

TEST(ServicePipeline, ACommitWaitsForTheWeaveOfThePictureItWouldOverwrite)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	commit_waits_for_the_weave(true);
}

TEST(ServicePipeline, WithTheThrottleOffACommitOverwritesAPictureNotYetWoven)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_SERVICE_THROTTLE", "0"}})) {
		return;
	}
	commit_waits_for_the_weave(false);
}

// The throttle's event, which the client waits on before it sends a
// commit (so that its other calls are answered while it waits), says what
// the commit's own wait would do: reset while the picture the atlas holds
// waits for a weave the render thread will make, signalled once that
// picture is woven, and signalled at once when the window has not been
// woven for longer than the throttle's window (a park) or with
// HVN_SERVICE_THROTTLE=0.
void
throttle_event_follows_the_picture(bool throttle_on)
{
	held_present held;
	pipeline p;
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_NO_FATAL_FAILURE(start_presented(p, a));
	const throttle_probe t(a);
	ASSERT_TRUE(t.catch_up());
	ASSERT_EQ(t.next_frame(), KVB_SUCCESS);
	p.rounds(1);
	EXPECT_TRUE(t.may_commit()) << "the picture is woven";

	ASSERT_EQ(t.next_frame(), KVB_SUCCESS);
	ASSERT_NE(t.road().picture, t.road().last_woven);
	EXPECT_EQ(t.may_commit(), !throttle_on) << "a picture waits for the render thread's weave";
	p.rounds(1);
	EXPECT_TRUE(t.may_commit()) << "the weave lets the next commit go";

	// The render thread stops weaving this window: past the window a new
	// picture holds no commit.
	g_now += SVC_THROTTLE_WINDOW_NS + 1000000;
	ASSERT_EQ(t.next_frame(), KVB_SUCCESS);
	ASSERT_NE(t.road().picture, t.road().last_woven);
	EXPECT_TRUE(t.may_commit()) << "a window not woven for longer than the throttle's window (a park)";
}

TEST(ServicePipeline, TheThrottleEventTellsTheClientWhetherItsNextCommitWouldWait)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	throttle_event_follows_the_picture(true);
}

TEST(ServicePipeline, WithTheThrottleOffTheThrottleEventStaysSignalled)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_SERVICE_THROTTLE", "0"}})) {
		return;
	}
	throttle_event_follows_the_picture(false);
}

// The commit's wait for a weave is bounded from when the picture it would
// replace was placed, not from its own arrival: a client that already
// waited the bound on its side is not held for another.
TEST(ServicePipeline, TheThrottlesBoundRunsFromThePicturesPlacement)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	held_present held;
	pipeline p;
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_NO_FATAL_FAILURE(start_presented(p, a));
	const throttle_probe t(a);
	t.c->throttle_bound_ms = 20000;
	ASSERT_TRUE(t.catch_up());
	ASSERT_EQ(t.next_frame(), KVB_SUCCESS);
	p.rounds(1);
	ASSERT_EQ(t.next_frame(), KVB_SUCCESS);
	ASSERT_FALSE(t.may_commit()) << "the picture waits for its weave";
	{
		// The picture was placed longer than the bound ago (the client
		// waited that long on its side).
		std::lock_guard<std::mutex> res(t.c->resources_lock);
		t.c->picture_placed -= std::chrono::milliseconds(t.c->throttle_bound_ms + 1000);
	}
	const uint64_t superseded = t.road().superseded;
	std::atomic<bool> returned{false};
	std::thread next([&] {
		EXPECT_EQ(t.next_frame(), KVB_SUCCESS);
		returned = true;
	});
	EXPECT_TRUE(eventually([&] { return returned.load(); })) << "no second bound's wait, no weave needed";
	if (!returned.load()) {
		p.rounds(1);
	}
	next.join();
	EXPECT_EQ(t.road().superseded, superseded + 1) << "the picture past its bound was overwritten";
}

// A client whose window was parked (minimised when a newer client took the
// panel) shows none of its frames: each commit over a picture not yet woven
// waits, to the bound, instead of letting the application draw unseen on
// the cores the shown clients need; restored, it no longer waits for that.
TEST(ServicePipeline, AParkedClientsCommitWaitsToTheBoundAndARestoredOnesDoesNot)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(3);
	client b(p.xsysc, "second");
	ASSERT_EQ(b.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(b.commit(), KVB_SUCCESS);
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(3);
	ASSERT_EQ(p.mc()->focus.focused, 1) << "the newer client holds the panel";
	HWND a_window = static_cast<HWND>(a.c()->render.hwnd);
	ASSERT_TRUE(eventually([&] { return IsIconic(a_window) != FALSE; }, 1000)) << "the older client's window is parked";

	const throttle_probe t(a);
	t.c->throttle_bound_ms = 100;
	const auto road = [&t] { return t.road(); };
	const auto next_frame = [&t] { return t.next_frame(); };
	ASSERT_TRUE(t.catch_up());

	ASSERT_EQ(next_frame(), KVB_SUCCESS);
	const throttle_probe::counts parked = road();
	ASSERT_NE(parked.picture, parked.last_woven) << "the parked window's picture is not woven";
	// No render round runs: only the bound ends each wait.
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(next_frame(), KVB_SUCCESS) << "the wait is bounded";
	}
	const throttle_probe::counts after = road();
	EXPECT_EQ(after.minimised, parked.minimised + 2) << "each commit over an unwoven picture waited";
	EXPECT_EQ(after.unwoven, parked.unwoven) << "a parked window's wait is not a missed weave";
	EXPECT_EQ(after.picture, parked.picture + 2) << "each commit then wrote its own picture";

	ShowWindow(a_window, SW_SHOWNOACTIVATE);
	ASSERT_TRUE(eventually([&] { return !IsIconic(a_window) && IsWindowVisible(a_window); }));
	const throttle_probe::counts restored = road();
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(next_frame(), KVB_SUCCESS);
	}
	EXPECT_EQ(road().minimised, restored.minimised) << "a restored window's commits do not wait as a parked one's";
}

uint64_t
qpc_now()
{
	LARGE_INTEGER t;
	QueryPerformanceCounter(&t);
	return static_cast<uint64_t>(t.QuadPart);
}

// The frame timing the panel DP is given before each weave: the latency
// the presenter's own late-weave harness measured, only while it is at
// most a quarter second old, and the display period; the weave is noted
// as the start of a present in that harness, not in another presenter's.
TEST(ServicePipeline, ThePresentersHarnessGivesTheDisplayProcessorItsFrameTiming)
{
	if (in_fresh_process({})) {
		return;
	}
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	g_now = 1000000000LL;
	svc_pipeline_set_clock(fake_now);
	p.sys->refresh_hz = 60.0f;
	LARGE_INTEGER f;
	QueryPerformanceFrequency(&f);
	const uint64_t freq = static_cast<uint64_t>(f.QuadPart);

	struct Case
	{
		const char *name;
		svc_presenter presenter;
		uint64_t latency_ns;
		uint64_t age_ticks; // how long ago the latency was stored
		uint64_t want_ns;
	} cases[] = {
	    {"application window, fresh latency", SVC_PRESENTER_APP_HWND, 9000000, 0, 9000000},
	    {"application window, stale latency", SVC_PRESENTER_APP_HWND, 9000000, freq, 0},
	    {"application window, nothing measured", SVC_PRESENTER_APP_HWND, 0, 0, 0},
	    {"service window, fresh latency", SVC_PRESENTER_SERVICE_WINDOW, 7000000, 0, 7000000},
	    {"service window, stale latency", SVC_PRESENTER_SERVICE_WINDOW, 7000000, freq, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		a.c()->presenter = c.presenter;
		int32_t slot = -1;
		for (int i = 0; i < SVC_MAX_SLOTS; i++) {
			if (p.mc()->slots[i].client == a.c()) {
				slot = i;
			}
		}
		ASSERT_GE(slot, 0);
		comp_weave_latency &mine = c.presenter == SVC_PRESENTER_SERVICE_WINDOW ? p.mc()->weave_latency.h
		                                                                       : p.mc()->slots[slot].weave_latency.h;
		comp_weave_latency &other = c.presenter == SVC_PRESENTER_SERVICE_WINDOW ? p.mc()->slots[slot].weave_latency.h
		                                                                        : p.mc()->weave_latency.h;
		const uint64_t other_begin = other.present_begin_qpc;
		ASSERT_EQ(a.commit(), KVB_SUCCESS);
		g_now += 1000000000LL;
		const uint64_t before = qpc_now();
		mine.app_latency_ns = c.latency_ns;
		mine.app_latency_stamp_qpc = before - c.age_ticks;
		const uint32_t calls = fake_dp().frame_timing_calls;
		p.rounds(1);
		ASSERT_EQ(fake_dp().frame_timing_calls, calls + 1) << "one weave";
		EXPECT_EQ(fake_dp().last_frame_time_ns, c.want_ns);
		EXPECT_EQ(fake_dp().last_frame_period_ns, 16666667u);
		EXPECT_GE(mine.present_begin_qpc, before) << "the weave is noted in the presenter's harness";
		EXPECT_EQ(other.present_begin_qpc, other_begin) << "and in no other";
		EXPECT_EQ(mine.handed_latency_ns, c.want_ns);
		EXPECT_EQ(p.mc()->last_frame_time_ns, c.want_ns);
		EXPECT_EQ(p.mc()->last_frame_time_qpc, mine.present_begin_qpc);
	}
	a.c()->presenter = SVC_PRESENTER_APP_HWND;
	svc_pipeline_set_clock(nullptr);
}

// A dismissed workspace on the legacy path hands every application client
// its own window back: a swap chain and a display processor of its own on
// that window, so its next commits present standalone; the dismissal runs
// once.
TEST(ServicePipeline, ADismissedWorkspaceHotSwitchesItsClientsToStandalone)
{
	if (in_fresh_process({})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.commit(), KVB_SUCCESS);
	p.rounds(1);
	void *hwnd = a.c()->render.hwnd;
	ASSERT_NE(hwnd, nullptr);
	{
		// The client's present goes back to its own window after the
		// workspace: the pipeline's chain is not kept.
		std::lock_guard<std::mutex> g(a.c()->resources_lock);
		a.c()->render.back_buffer_rtv.reset();
		a.c()->render.swap_chain.reset();
	}
	const uint32_t created = fake_dp().created;
	p.sys->legacy_standalone = true;
	p.mc()->deactivated = true;
	p.rounds(2);
	EXPECT_TRUE(p.mc()->dismissed);
	EXPECT_NE(a.c()->render.swap_chain.get(), nullptr);
	EXPECT_NE(a.c()->render.back_buffer_rtv.get(), nullptr);
	EXPECT_NE(a.c()->render.dp, nullptr);
	EXPECT_EQ(fake_dp().created, created + 1) << "one display processor of its own";
	{
		std::lock_guard<std::mutex> g(fake_dp().lock);
		EXPECT_EQ(fake_dp().created_for.back(), hwnd);
	}
	EXPECT_EQ(p.mc()->panel_dp, nullptr) << "the panel DP goes with the workspace";
	EXPECT_EQ(logs.count_containing("Dismiss: hot-switched slot 0 to standalone"), 1u);
	EXPECT_EQ(logs.count_containing("Multi-comp: workspace dismissed"), 1u);
}

// A session without a display processor of its own (every session of the
// default pipeline) is served by the panel's: its view poses are built from
// the panel DP's eyes. A busy render thread is never waited for.
TEST(ServicePipeline, AClientWithoutItsOwnDisplayProcessorSeesThePanelsEyes)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	fake_dp_script script;
	script.eyes_valid = true;
	pipeline p(script);
	ASSERT_NE(p.sys, nullptr);
	pipeline_set_foreground_source(no_foreground);
	client a(p.xsysc, "first");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	ASSERT_EQ(a.c()->render.dp, nullptr) << "the default pipeline gives sessions no DP of their own";
	ASSERT_NE(p.mc()->panel_dp, nullptr);

	struct eyes_case
	{
		const char *name;
		bool valid;
		float left_x;
		bool expect;
	};
	const eyes_case cases[] = {
	    {"the panel's eyes", true, -0.031f, true},
	    {"moved eyes", true, -0.045f, true},
	    {"the panel DP has no valid eyes", false, -0.031f, false},
	};
	for (const eyes_case &k : cases) {
		{
			std::lock_guard<std::mutex> g(fake_dp().lock);
			fake_dp().script.eyes_valid = k.valid;
			fake_dp().script.left_eye[0] = k.left_x;
		}
		kvb_eye_positions eyes = {};
		EXPECT_EQ(comp_d3d11_service_get_predicted_eye_positions_full_for_client(p.xsysc, a.xc(), &eyes), k.expect)
		    << k.name;
		if (k.expect) {
			EXPECT_EQ(eyes.count, 2u) << k.name;
			EXPECT_FLOAT_EQ(eyes.eyes[0].x, k.left_x) << k.name;
			EXPECT_FLOAT_EQ(eyes.eyes[1].z, 0.6f) << k.name;
		} else {
			EXPECT_EQ(eyes.valid, 0) << k.name;
		}
	}

	// A round keeps the panel's eyes; while another thread holds the render
	// mutex the getter answers that record instead of waiting.
	{
		std::lock_guard<std::mutex> g(fake_dp().lock);
		fake_dp().script.eyes_valid = true;
		fake_dp().script.left_eye[0] = -0.020f;
	}
	p.rounds(1);
	{
		std::lock_guard<std::mutex> g(fake_dp().lock);
		fake_dp().script.left_eye[0] = -0.050f;
	}
	HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	ASSERT_NE(held, nullptr);
	ASSERT_NE(release, nullptr);
	std::thread holder([&] {
		svc_render_lock guard(p.sys);
		SetEvent(held);
		WaitForSingleObject(release, 5000);
	});
	ASSERT_EQ(WaitForSingleObject(held, 5000), WAIT_OBJECT_0);
	kvb_eye_positions busy = {};
	EXPECT_TRUE(comp_d3d11_service_get_predicted_eye_positions_full_for_client(p.xsysc, a.xc(), &busy));
	SetEvent(release);
	holder.join();
	EXPECT_FLOAT_EQ(busy.eyes[0].x, -0.020f) << "the record of the last round, not a wait for the round";
	kvb_eye_positions idle = {};
	EXPECT_TRUE(comp_d3d11_service_get_predicted_eye_positions_full_for_client(p.xsysc, a.xc(), &idle));
	EXPECT_FLOAT_EQ(idle.eyes[0].x, -0.050f) << "asked afresh when no round runs";
	CloseHandle(held);
	CloseHandle(release);
}

uint32_t
texture_pixel(d3d11_service_system *sys, ID3D11Texture2D *tex, uint32_t x, uint32_t y)
{
	D3D11_TEXTURE2D_DESC d = {};
	tex->GetDesc(&d);
	d.Usage = D3D11_USAGE_STAGING;
	d.BindFlags = 0;
	d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	d.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	if (FAILED(sys->device->CreateTexture2D(&d, nullptr, staging.put()))) {
		return 0;
	}
	svc_context_lock lock(sys);
	sys->context->CopyResource(staging.get(), tex);
	D3D11_MAPPED_SUBRESOURCE map = {};
	if (FAILED(sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map))) {
		return 0;
	}
	uint32_t px = 0;
	memcpy(&px, static_cast<const uint8_t *>(map.pData) + y * map.RowPitch + x * 4, 4);
	sys->context->Unmap(staging.get(), 0);
	return px;
}

// The bitmap font's atlas read back: 768 x 16 pixels, glyph j in columns
// 8j to 8j+7.
std::vector<uint32_t>
read_texture(d3d11_service_system *sys, ID3D11Texture2D *tex)
{
	D3D11_TEXTURE2D_DESC d = {};
	tex->GetDesc(&d);
	d.Usage = D3D11_USAGE_STAGING;
	d.BindFlags = 0;
	d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	d.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	std::vector<uint32_t> out;
	if (FAILED(sys->device->CreateTexture2D(&d, nullptr, staging.put()))) {
		return out;
	}
	svc_context_lock lock(sys);
	sys->context->CopyResource(staging.get(), tex);
	D3D11_MAPPED_SUBRESOURCE map = {};
	if (FAILED(sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map))) {
		return out;
	}
	out.resize(static_cast<size_t>(d.Width) * d.Height);
	for (uint32_t y = 0; y < d.Height; y++) {
		memcpy(out.data() + y * d.Width, static_cast<const uint8_t *>(map.pData) + y * map.RowPitch, d.Width * 4);
	}
	sys->context->Unmap(staging.get(), 0);
	return out;
}

uint32_t
glyph_pixels(const std::vector<uint32_t> &atlas, char ch)
{
	const uint32_t j = static_cast<uint32_t>(ch - 32);
	uint32_t n = 0;
	for (uint32_t y = 0; y < 16; y++) {
		for (uint32_t x = 8 * j; x < 8 * j + 8; x++) {
			n += atlas[y * 768 + x] == 0xFFFFFFFFu;
		}
	}
	return n;
}

TEST(ServicePipelineFont, WithoutDirectWriteTheBitmapFontIsDrawn)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	multi_compositor_font_allow_directwrite(false);
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	ASSERT_EQ(multi_compositor_ensure_output(p.sys), KVB_SUCCESS);
	svc_render_lock guard(p.sys);
	d3d11_multi_compositor *mc = p.mc();
	EXPECT_EQ(logs.count("Multi-comp: DirectWrite unavailable, using bitmap font fallback"), 1u);
	ASSERT_TRUE(mc->font_atlas);
	ASSERT_TRUE(mc->font_atlas_srv);
	D3D11_TEXTURE2D_DESC d = {};
	mc->font_atlas->GetDesc(&d);
	EXPECT_EQ(d.Width, 768u);
	EXPECT_EQ(d.Height, 16u);
	EXPECT_EQ(d.Usage, D3D11_USAGE_IMMUTABLE);
	EXPECT_EQ(d.BindFlags, static_cast<UINT>(D3D11_BIND_SHADER_RESOURCE));
	EXPECT_EQ(mc->font_cell_w, 8u);
	EXPECT_EQ(mc->font_cell_h, 16u);
	EXPECT_EQ(mc->font_atlas_w, 768u);
	EXPECT_FLOAT_EQ(mc->glyph_advance['W' - 32], 8.0f);

	const std::vector<uint32_t> atlas = read_texture(p.sys, mc->font_atlas.get());
	ASSERT_EQ(atlas.size(), 768u * 16u);
	EXPECT_TRUE(std::all_of(atlas.begin(), atlas.end(), [](uint32_t px) { return px == 0u || px == 0xFFFFFFFFu; }))
	    << "a set bit is opaque white, a clear one transparent black";
	EXPECT_EQ(glyph_pixels(atlas, ' '), 0u) << "the space is blank";
	for (char ch = 33; ch < 127; ch++) {
		EXPECT_GT(glyph_pixels(atlas, ch), 0u) << "'" << ch << "' is drawn in its own 8 columns";
	}
	EXPECT_GT(glyph_pixels(atlas, 'W'), glyph_pixels(atlas, '.')) << "glyphs differ in ink";
	uint8_t bits[SVC_FONT_GLYPHS * SVC_FONT_BITMAP_CELL_H];
	ASSERT_TRUE(svc_bitmap_font_glyphs(bits));
	for (uint32_t row = 0; row < 16; row++) {
		const uint8_t b = bits[('A' - 32) * 16 + row];
		for (uint32_t col = 0; col < 8; col++) {
			EXPECT_EQ(atlas[row * 768 + 8 * ('A' - 32) + col] != 0u, (b & (0x80u >> col)) != 0)
			    << "row " << row << " column " << col << ": the most significant bit is the leftmost pixel";
		}
	}
}

TEST(ServicePipelineFont, TheAtlasRecordMatchesItsTexture)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	ASSERT_EQ(multi_compositor_ensure_output(p.sys), KVB_SUCCESS);
	svc_render_lock guard(p.sys);
	d3d11_multi_compositor *mc = p.mc();
	ASSERT_TRUE(mc->font_atlas) << "DirectWrite's atlas, or the bitmap font's where it cannot draw";
	D3D11_TEXTURE2D_DESC d = {};
	mc->font_atlas->GetDesc(&d);
	EXPECT_EQ(d.Width, mc->font_atlas_w);
	EXPECT_EQ(d.Height, mc->font_atlas_h);
	const bool directwrite = logs.count_containing("Multi-comp: DirectWrite font atlas created (") == 1;
	if (directwrite) {
		EXPECT_EQ(d.Height, 41u);
		EXPECT_GE(mc->font_cell_w, 33u);
		float sum = 0.0f;
		for (float a : mc->glyph_advance) {
			sum += a;
		}
		EXPECT_GE(static_cast<float>(mc->font_atlas_w), sum) << "each cell holds its glyph's advance";
	} else {
		EXPECT_EQ(d.Height, 16u);
		EXPECT_EQ(logs.count_containing("using bitmap font fallback"), 1u);
	}
}

TEST(ServicePipeline, CropFlipReadsBackUpsideDown)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	client a(p.xsysc, "first");
	ASSERT_EQ(a.created, KVB_SUCCESS);
	ASSERT_TRUE(p.stop_thread());
	d3d11_service_compositor *c = a.c();
	ASSERT_EQ(c->render.atlas_width, 1920u);
	// Tile 0: red above, blue below; tile 1: blue.
	std::vector<uint32_t> pixels(1920 * 1080, kBlue);
	for (uint32_t y = 0; y < 540; y++) {
		std::fill(pixels.begin() + y * 1920, pixels.begin() + y * 1920 + 960, kRed);
	}
	{
		svc_context_lock lock(p.sys);
		p.sys->context->UpdateSubresource(c->render.atlas.get(), 0, nullptr, pixels.data(), 1920 * 4, 0);
	}
	svc_render_lock guard(p.sys);
	std::lock_guard<std::mutex> res(c->resources_lock);
	EXPECT_EQ(service_crop_atlas_for_dp(c, 960, 1080, 2, 1, false), c->render.atlas_srv.get())
	    << "sizes equal and no flip: the atlas itself";
	ID3D11ShaderResourceView *flipped = service_crop_atlas_for_dp(c, 960, 1080, 2, 1, true);
	ASSERT_NE(flipped, nullptr);
	ASSERT_NE(flipped, c->render.atlas_srv.get()) << "a flip always goes through the crop";
	ASSERT_TRUE(c->render.crop);
	EXPECT_EQ(texture_pixel(p.sys, c->render.crop.get(), 10, 10), kBlue) << "upside down: the bottom comes first";
	EXPECT_EQ(texture_pixel(p.sys, c->render.crop.get(), 10, 1070), kRed);
	EXPECT_EQ(texture_pixel(p.sys, c->render.crop.get(), 1000, 10), kBlue);

	// A smaller view on the same grid copies each tile's used corner.
	ID3D11ShaderResourceView *compact = service_crop_atlas_for_dp(c, 480, 540, 2, 1, false);
	ASSERT_NE(compact, c->render.atlas_srv.get());
	EXPECT_EQ(c->render.crop_width, 960u);
	EXPECT_EQ(c->render.crop_height, 540u);
	EXPECT_EQ(texture_pixel(p.sys, c->render.crop.get(), 10, 10), kRed) << "tile 0's top-left corner";
	EXPECT_EQ(texture_pixel(p.sys, c->render.crop.get(), 500, 10), kBlue) << "tile 1's corner beside it";
}

TEST(ServicePipeline, DeviceRemovedExitsAreRecordedPerUser)
{
	temp_folder home("svc-exit-record");
	if (in_fresh_process({{"LOCALAPPDATA", home.path()}})) {
		return;
	}
	// Three exits within a minute are admitted; the fourth loss stays up.
	EXPECT_TRUE(svc_device_removed_exit_admitted());
	EXPECT_TRUE(svc_device_removed_exit_admitted());
	EXPECT_TRUE(svc_device_removed_exit_admitted());
	EXPECT_FALSE(svc_device_removed_exit_admitted());
	char path[MAX_PATH] = {};
	ASSERT_GT(u_file_get_path_in_config_dir("service_device_removed_exits.txt", path, sizeof(path)), 0);
	FILE *f = fopen(path, "rb");
	ASSERT_NE(f, nullptr) << path;
	char text[256] = {};
	const size_t n = fread(text, 1, sizeof(text) - 1, f);
	fclose(f);
	EXPECT_EQ(std::count(text, text + n, '\n'), 3) << "three times recorded: " << text;
}

TEST(ServicePipeline, AWindowThatCannotBeCapturedTakesNoSlot)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	EXPECT_EQ(multi_compositor_add_capture_client(p.sys, GetDesktopWindow(), "desk"), -1) << "no record yet";
	ASSERT_EQ(multi_compositor_ensure_output(p.sys), KVB_SUCCESS);
	// A window that is gone cannot be captured.
	HWND gone = CreateWindowExW(0, L"STATIC", L"gone", WS_POPUP, 0, 0, 64, 64, nullptr, nullptr, nullptr, nullptr);
	DestroyWindow(gone);
	svc_render_lock guard(p.sys);
	EXPECT_EQ(multi_compositor_add_capture_client(p.sys, gone, "gone"), -1);
	EXPECT_EQ(logs.count_containing("Multi-comp: failed to start capture for HWND="), 1u);
	EXPECT_EQ(p.mc()->capture_count, 0u);
	EXPECT_EQ(p.mc()->client_count, 0u);
	EXPECT_FALSE(multi_compositor_remove_capture_client(p.sys, 0)) << "nothing to remove";
}

HWND g_fake_foreground = nullptr;

HWND
fake_foreground()
{
	return g_fake_foreground;
}

TEST(ServicePipeline, ForwardedInputOnlyReachesTheForegroundTarget)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	ASSERT_EQ(multi_compositor_ensure_output(p.sys), KVB_SUCCESS);
	pipeline_set_foreground_source(fake_foreground);
	// Another program's window has the foreground, not the target.
	p.mc()->input_target_hwnd = p.mc()->hwnd;
	g_fake_foreground = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x4242));
	INPUT keys[2] = {};
	keys[0].type = INPUT_KEYBOARD;
	keys[0].ki.wVk = 'A';
	keys[1] = keys[0];
	keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
	EXPECT_EQ(multi_compositor_forward_input(p.mc(), keys, 2), 0u);
	EXPECT_EQ(multi_compositor_forward_input(p.mc(), keys, 2), 0u);
	EXPECT_EQ(p.mc()->input_batches_dropped, 2u);
	EXPECT_EQ(logs.count_containing("[input] forwarded input dropped"), 1u) << "warned at most once a second";
	p.mc()->input_target_hwnd = nullptr;
	EXPECT_EQ(multi_compositor_forward_input(p.mc(), keys, 2), 0u) << "no target: nothing is injected";
	EXPECT_EQ(p.mc()->input_batches_dropped, 3u);
}

} // namespace

int
main(int argc, char **argv)
{
	return test_main(argc, argv, {});
}

// Workspace commands from another thread reach their slot when the render
// thread drains them, or at once when they cannot be queued.
namespace {

service_ws_cmd
ws_pose_for(d3d11_service_compositor *c, uint64_t serial, float x, float y, float w, float h)
{
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_POSE_FOR_COMPOSITOR;
	cmd.compositor = c;
	cmd.compositor_serial = serial;
	cmd.pose[3] = 1.0f;
	cmd.pose[4] = x;
	cmd.pose[5] = y;
	cmd.width = w;
	cmd.height = h;
	return cmd;
}

service_ws_cmd
ws_slot_cmd(int32_t type, int32_t slot, bool flag = false)
{
	service_ws_cmd cmd = {};
	cmd.type = type;
	cmd.slot = slot;
	cmd.flag = flag;
	return cmd;
}

// Two clients in slots 0 and 1, the render thread stopped.
struct ws_fixture
{
	pipeline p;
	std::unique_ptr<client> a, b;
	bool ready = false;
	ws_fixture()
	{
		if (p.sys == nullptr) {
			return;
		}
		pipeline_set_foreground_source(no_foreground);
		a = std::make_unique<client>(p.xsysc, "first");
		b = std::make_unique<client>(p.xsysc, "second");
		EXPECT_TRUE(p.stop_thread());
		EXPECT_EQ(a->commit(), KVB_SUCCESS);
		EXPECT_EQ(b->commit(), KVB_SUCCESS);
		p.rounds(2);
		ready = p.mc() != nullptr && p.mc()->slots[0].client == a->c() && p.mc()->slots[1].client == b->c();
	}
	void
	drain()
	{
		svc_render_lock guard(p.sys);
		service_ws_cmd_drain(p.sys);
	}
};

} // namespace

TEST(ServiceWorkspaceCommands, AppliedOnDrainToTheSlotTheyAddress)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	ws_fixture f;
	ASSERT_TRUE(f.ready);
	d3d11_multi_compositor *mc = f.p.mc();
	// The default panel: no size known.
	f.p.sys->base.info.display_width_m = 0.0f;
	f.p.sys->base.info.display_pixel_width = 0;

	const service_ws_cmd full = ws_pose_for(f.a->c(), f.a->c()->ws_serial, 0.0f, 0.0f, 0.7f, 0.394f);
	service_ws_cmd_submit(f.p.sys, &full);
	EXPECT_NE(mc->slots[0].window_width_m, 0.7f) << "queued, not applied before the drain";
	f.drain();
	const svc_rect_i r = mc->slots[0].window_rect;
	EXPECT_EQ(r.x, 0);
	EXPECT_EQ(r.y, 0);
	EXPECT_EQ(r.w, 3840);
	EXPECT_EQ(r.h, 2160);

	// A compositor made again at the same address has another serial.
	const service_ws_cmd stale = ws_pose_for(f.a->c(), f.a->c()->ws_serial + 1, 0.1f, 0.1f, 0.2f, 0.2f);
	service_ws_cmd_submit(f.p.sys, &stale);
	f.drain();
	EXPECT_EQ(mc->slots[0].window_width_m, 0.7f) << "a stale serial is ignored";

	struct step
	{
		const char *name;
		service_ws_cmd cmd;
		int32_t focused_after;
		bool slot1_hidden_after;
	};
	const step steps[] = {
	    {"focus slot 1", ws_slot_cmd(SERVICE_WS_CMD_FOCUS, 1), 1, false},
	    {"hide another slot", ws_slot_cmd(SERVICE_WS_CMD_VISIBILITY_FOR_SLOT, 0, false), 1, false},
	    {"hide the focused slot", ws_slot_cmd(SERVICE_WS_CMD_VISIBILITY_FOR_SLOT, 1, false), -1, true},
	    {"show it again", ws_slot_cmd(SERVICE_WS_CMD_VISIBILITY_FOR_SLOT, 1, true), -1, false},
	    {"focus slot 0", ws_slot_cmd(SERVICE_WS_CMD_FOCUS, 0), 0, false},
	    {"focus slot 24", ws_slot_cmd(SERVICE_WS_CMD_FOCUS, 24), -1, false},
	    {"focus a free slot", ws_slot_cmd(SERVICE_WS_CMD_FOCUS, 5), -1, false},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.name);
		service_ws_cmd_submit(f.p.sys, &s.cmd);
		f.drain();
		EXPECT_EQ(mc->focus.focused, s.focused_after);
		EXPECT_EQ(mc->slots[1].hidden_by_workspace(), s.slot1_hidden_after);
	}
	EXPECT_TRUE(mc->slots[0].hidden_by_workspace());

	const service_ws_cmd exit_b = ws_slot_cmd(SERVICE_WS_CMD_REQUEST_EXIT, 1);
	service_ws_cmd_submit(f.p.sys, &exit_b);
	f.drain();
	auto exit_requests = [](const recording_sink &sink) {
		return std::count_if(sink.events.begin(), sink.events.end(),
		                     [](const kvb_session_event &e) { return e.type == KVB_SESSION_EVENT_EXIT_REQUEST; });
	};
	EXPECT_EQ(exit_requests(f.b->sink), 1);
	EXPECT_EQ(exit_requests(f.a->sink), 0);
}

// When the queue cannot take a command it is applied on the calling thread:
// queued_before discrete commands fill the queue first.
void
expect_applied_inline(int queued_before)
{
	log_capture logs;
	ws_fixture f;
	ASSERT_TRUE(f.ready);
	for (int i = 0; i < queued_before; i++) {
		const service_ws_cmd show = ws_slot_cmd(SERVICE_WS_CMD_VISIBILITY_FOR_SLOT, 0, true);
		service_ws_cmd_submit(f.p.sys, &show);
	}
	const service_ws_cmd focus = ws_slot_cmd(SERVICE_WS_CMD_FOCUS, 1);
	service_ws_cmd_submit(f.p.sys, &focus);
	EXPECT_EQ(f.p.mc()->focus.focused, 1) << "applied before any drain";
	EXPECT_EQ(logs.count("WS cmd queue: full of discrete commands — applying inline"),
	          queued_before == SERVICE_WS_CMD_QUEUE_SIZE ? 1u : 0u);
}

TEST(ServiceWorkspaceCommands, AppliedAtOnceWhenTheQueueIsOff)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_CMD_QUEUE", "0"}})) {
		return;
	}
	expect_applied_inline(0);
}

TEST(ServiceWorkspaceCommands, AppliedAtOnceWhenTheQueueIsFullOfDiscreteCommands)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	expect_applied_inline(SERVICE_WS_CMD_QUEUE_SIZE);
}

// The workspace round wakes the controller once per change: a new focus, a
// window with chrome that moved since the event stream reported it (until
// it is reported), never a round where nothing changed.
TEST(ServiceWorkspaceRound, WakesTheControllerOnFocusAndChromeMoves)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	ws_fixture f;
	ASSERT_TRUE(f.ready);
	HANDLE e = static_cast<HANDLE>(comp_d3d11_service_workspace_get_wakeup_event(&f.p.sys->base));
	ASSERT_NE(e, nullptr);
	f.p.sys->workspace_active = true;
	auto signalled = [&]() { return WaitForSingleObject(e, 0) == WAIT_OBJECT_0; };
	(void)signalled();
	d3d11_multi_compositor *mc = f.p.mc();
	// Each step: what changes before one round, and whether it wakes.
	struct Step
	{
		const char *label;
		std::function<void()> change;
		bool wakes;
	};
	float *pos = mc->slots[0].position;
	const Step steps[] = {
	    {"the first workspace round tells the focus", [] {}, true},
	    {"nothing changed", [] {}, false},
	    {"the focus moved to the other slot", [&] { mc->focus.focused = mc->focus.focused == 0 ? 1 : 0; }, true},
	    {"a window without chrome moved", [&] { pos[0] += 0.01f; }, false},
	    {"its chrome arrives, reported where it is",
	     [&] {
		     svc_ws_slot_extras &x = svc_ws_slot_extras_for(f.p.sys, 0);
		     kvb_swapchain_reference(&x.chrome, f.a->views[0]);
		     x.reported_pose[4] = pos[0];
		     x.reported_pose[5] = pos[1];
		     x.reported_pose[6] = pos[2];
		     x.reported_pose[7] = mc->slots[0].window_width_m;
		     x.reported_pose[8] = mc->slots[0].window_height_m;
	     },
	     false},
	    {"the window with chrome moved", [&] { pos[1] += 0.02f; }, true},
	    {"not reported yet: woken again", [] {}, true},
	    {"reported", [&] { svc_ws_slot_extras_for(f.p.sys, 0).reported_pose[5] = pos[1]; }, false},
	    {"resized", [&] { mc->slots[0].window_width_m += 0.05f; }, true},
	};
	for (const Step &st : steps) {
		{
			svc_render_lock guard(f.p.sys);
			st.change();
		}
		const uint32_t before = mc->wakeups;
		f.p.rounds(1);
		EXPECT_EQ(signalled(), st.wakes) << st.label;
		EXPECT_EQ(mc->wakeups - before, st.wakes ? 1u : 0u) << st.label << ": one signal per round";
	}
	{
		svc_render_lock guard(f.p.sys);
		f.p.sys->workspace_active = false;
	}
}

// The viewer sits between the panel's predicted eyes; 30 rounds without
// eyes drop tracking with one line.
TEST(ServiceWorkspaceRound, TheViewerFollowsTheEyesAndIsDroppedAfterThirtyLostRounds)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	fake_dp_script script;
	script.eyes_valid = true;
	script.left_eye[0] = -0.04f;
	script.right_eye[0] = 0.02f;
	script.left_eye[2] = script.right_eye[2] = 0.5f;
	ws_fixture f;
	ASSERT_TRUE(f.ready);
	fake_dp_reset(script);
	f.p.sys->workspace_active = true;
	f.p.rounds(1);
	d3d11_multi_compositor *mc = f.p.mc();
	EXPECT_TRUE(mc->viewer.tracked);
	EXPECT_NEAR(mc->viewer.position[0], -0.01f, 1e-6f);
	EXPECT_NEAR(mc->viewer.position[2], 0.5f, 1e-6f);
	{
		std::lock_guard<std::mutex> g(fake_dp().lock);
		fake_dp().script.eyes_valid = false;
	}
	f.p.rounds(29);
	EXPECT_TRUE(mc->viewer.tracked) << "29 lost rounds keep tracking";
	EXPECT_EQ(logs.count_containing("FRAME_TICK viewer: eye-position source lost for 30 consecutive frames"), 0u);
	f.p.rounds(5);
	EXPECT_FALSE(mc->viewer.tracked);
	EXPECT_EQ(logs.count_containing("FRAME_TICK viewer: eye-position source lost for 30 consecutive frames — reporting "
	                                "untracked"),
	          1u);
	{
		svc_render_lock guard(f.p.sys);
		f.p.sys->workspace_active = false;
	}
}

// The cover probes read the five points of the texture behind a render
// target or a shader view; a texture below 8 x 8 gives none. What they keep
// for their reads goes with the system: nothing is left on its device.
TEST(ServiceCoverDiagnostic, ProbePixelsReadTheFivePoints)
{
	if (in_fresh_process({})) {
		return;
	}
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	struct Row
	{
		uint32_t w, h;
		bool ok;
	};
	const Row rows[] = {{16, 12, true}, {64, 8, true}, {7, 16, false}, {16, 7, false}};
	for (const Row &r : rows) {
		std::vector<uint32_t> px(r.w * r.h);
		for (uint32_t y = 0; y < r.h; y++) {
			for (uint32_t x = 0; x < r.w; x++) {
				px[y * r.w + x] = 0xFF000000u | (y << 8) | x;
			}
		}
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = r.w;
		d.Height = r.h;
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		d.SampleDesc.Count = 1;
		d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
		const D3D11_SUBRESOURCE_DATA init = {px.data(), r.w * 4, 0};
		com_ref<ID3D11Texture2D> tex;
		ASSERT_TRUE(SUCCEEDED(p.sys->device->CreateTexture2D(&d, &init, tex.put())));
		com_ref<ID3D11ShaderResourceView> srv;
		com_ref<ID3D11RenderTargetView> rtv;
		ASSERT_TRUE(SUCCEEDED(p.sys->device->CreateShaderResourceView(tex.get(), nullptr, srv.put())));
		ASSERT_TRUE(SUCCEEDED(p.sys->device->CreateRenderTargetView(tex.get(), nullptr, rtv.put())));
		ID3D11View *views[2] = {srv.get(), rtv.get()};
		for (ID3D11View *v : views) {
			uint32_t out[5] = {};
			ASSERT_EQ(d3d11_sample_probe_pixels(p.sys, v, 0, 0, out), r.ok) << r.w << "x" << r.h;
			if (!r.ok) {
				continue;
			}
			const uint32_t want[5] = {px[2 * r.w + 2], px[2 * r.w + r.w - 3], px[(r.h - 3) * r.w + 2],
			                          px[(r.h - 3) * r.w + r.w - 3], px[(r.h / 2) * r.w + r.w / 2]};
			for (int i = 0; i < 5; i++) {
				EXPECT_EQ(out[i], want[i]) << r.w << "x" << r.h << " probe " << i;
			}
		}
	}
	uint32_t out[5] = {};
	EXPECT_FALSE(d3d11_sample_probe_pixels(p.sys, nullptr, 16, 16, out));

	ID3D11Device *device = p.sys->device.get();
	device->AddRef();
	kvb_syscomp_destroy(&p.xsysc);
	EXPECT_EQ(device->Release(), 0u) << "references left on the device of a destroyed system";
}

// The cover note logs a black burst's start and end once each and a summary
// once a second with the round history.
TEST(ServiceCoverDiagnostic, BurstLinesAndTheSummary)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	pipeline p;
	ASSERT_NE(p.sys, nullptr);
	svc_pipeline_set_clock(fake_now);
	kvb_eye_positions eyes = {};
	eyes.valid = 1;
	eyes.count = 2;
	eyes.eyes[0] = {-0.03f, 0.0f, 0.6f};
	eyes.eyes[1] = {0.03f, 0.0f, 0.6f};
	const bool black[] = {false, true, true, false, false};
	for (int i = 0; i < 5; i++) {
		g_now = (i + 1) * 300 * 1000000LL;
		hvn_split_cover_note(p.sys, 1, false, black[i], false, true, &eyes, 2000000);
	}
	EXPECT_EQ(logs.count_containing("[COVER] black burst START (tracking=1, gap since previous start -1.0 ms) R=2.00 ms "
	                                "eyes{valid=1 count=2 L=(-0.030,0.000,0.600) R=(0.030,0.000,0.600)}"),
	          1u);
	EXPECT_EQ(logs.count_containing("[COVER] black burst END (2 frames, 600.0 ms)"), 1u);
	EXPECT_EQ(logs.count_containing("[COVER] split=0 tracking=1 ticks=5 full=5 partial=0 none=0 pre_black=0 "
	                                "post_black=2 in_black=0 r_p50=2.00 r_p95=2.00 r_n=5 | .WW.."),
	          1u)
	    << "one summary a second after the first note";
}
