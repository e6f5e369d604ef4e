// The D3D12 compositor's output-device split on vkd3d: the pre-checks and
// the route by table, stage A's reason for each environment and head (each
// case in a process of its own: the switches are read once per process),
// with the session presenting on the application's device afterwards, a
// retirement in the middle of a session that keeps frames flowing, and the
// own split's frames crossing the bridge with both ends on one device.
#include "comp_d3d12.h"
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_logic.h"
#include "comp_d3d12_renderer.h"
#include "comp_d3d12_split.h"
#include "comp_d3d12_swapchain.h"

#include "child_process.h"
#include "comp_d3d12_target.h"
#include "comp_d3d12_target_internal.h"
#include "comp_split_rules.h"
#include "comp_xbridge.h"
#include "xb_fixture.h"
#include "d3d12_session_fixture.h"
#include "log_capture.h"
#include "test_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using d3d12_test::com_ref;
using d3d12_test::layer_spec;

// A display processor that counts its weaves and its creations.
struct counting_dp
{
	kvb_display_processor_d3d12 table = {};
	std::atomic<uint32_t> weaves{0};
	ID3D12Resource *last_input = nullptr;
	uint32_t last_view[2] = {};
	uint32_t last_tiles[2] = {};
	// Zone masks handed over: the last one, how many, and the clears.
	uint64_t published_mask = 0;
	uint32_t publishes = 0;
	uint32_t clears = 0;
	std::atomic<uint32_t> destroys{0};
};

counting_dp g_dp;
std::atomic<uint32_t> g_factory_calls{0};
ID3D12Device *g_factory_device = nullptr;
ID3D12CommandQueue *g_factory_queue = nullptr;

int32_t
counting_factory(ID3D12Device *device, ID3D12CommandQueue *queue, void *, kvb_display_processor_d3d12 **out_dp)
{
	g_factory_calls++;
	g_factory_device = device;
	g_factory_queue = queue;
	g_dp.table.struct_size = sizeof(kvb_display_processor_d3d12);
	g_dp.table.process_atlas = [](kvb_display_processor_d3d12 *, ID3D12GraphicsCommandList *, ID3D12Resource *input,
	                              uint64_t, uint64_t, uint64_t, uint32_t vw, uint32_t vh, uint32_t columns,
	                              uint32_t rows, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t) {
		g_dp.last_input = input;
		g_dp.last_view[0] = vw;
		g_dp.last_view[1] = vh;
		g_dp.last_tiles[0] = columns;
		g_dp.last_tiles[1] = rows;
		g_dp.weaves++;
	};
	g_dp.table.get_zone_caps = [](kvb_display_processor_d3d12 *, kvb_dp_zone_caps *caps) {
		caps->supported = 1;
		caps->grid_columns = 4;
		caps->grid_rows = 4;
		return true;
	};
	g_dp.table.publish_local_zone_mask = [](kvb_display_processor_d3d12 *, uint64_t mask, uint32_t, uint32_t,
	                                        int32_t, int32_t, uint32_t, uint32_t, uint64_t) {
		g_dp.published_mask = mask;
		g_dp.publishes++;
		return true;
	};
	g_dp.table.clear_local_zone_mask = [](kvb_display_processor_d3d12 *) {
		g_dp.published_mask = 0;
		g_dp.clears++;
		return true;
	};
	g_dp.table.destroy = [](kvb_display_processor_d3d12 *) { g_dp.destroys++; };
	*out_dp = &g_dp.table;
	return 0;
}

// Whether this D3D12 gives NT handles of shared heaps (the bridge's planes
// need them): tried for real, as a capability bit can say yes and fail.
bool
heaps_share_by_handle(ID3D12Device *device)
{
	D3D12_HEAP_DESC hd = {};
	hd.SizeInBytes = 65536;
	hd.Properties.Type = D3D12_HEAP_TYPE_DEFAULT;
	hd.Flags = D3D12_HEAP_FLAG_SHARED | D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER;
	com_ref<ID3D12Heap> heap;
	if (FAILED(device->CreateHeap(&hd, __uuidof(ID3D12Heap), reinterpret_cast<void **>(heap.put())))) {
		return false;
	}
	HANDLE h = nullptr;
	if (FAILED(device->CreateSharedHandle(heap.get(), nullptr, GENERIC_ALL, nullptr, &h)) || h == nullptr) {
		return false;
	}
	CloseHandle(h);
	return true;
}

class D3D12SplitFixture : protected d3d12_test::session
{
protected:
	// The device, a head of panel_w x panel_h and the compositor on the
	// test's window with the counting processor's factory.
	void
	open(uint32_t panel_w, uint32_t panel_h)
	{
		ASSERT_NO_FATAL_FAILURE(session::open(panel_w, panel_h));
		g_factory_calls = 0;
		g_dp.weaves = 0;
		ASSERT_NO_FATAL_FAILURE(create((kvb_dp_factory)counting_factory));
	}
};

TEST(D3D12SplitRules, PrechecksInTheirOrder)
{
	const struct
	{
		bool lever, window, shared;
		uint32_t w, h;
		const char *want;
	} cases[] = {
	    {false, false, true, 0, 0, COMP_SPLIT_KILLED_BY_ENV},
	    {true, false, true, 0, 0, COMP_SPLIT_NO_HWND},
	    {true, true, true, 0, 0, COMP_SPLIT_SHARED_TEXTURE_SESSION},
	    {true, true, false, 0, 1080, COMP_SPLIT_NO_PANEL_DIMENSIONS},
	    {true, true, false, 1920, 0, COMP_SPLIT_NO_PANEL_DIMENSIONS},
	    {true, true, false, 1920, 1080, nullptr},
	};
	for (const auto &c : cases) {
		const char *got = comp_d3d12_split_precheck(c.lever, c.window, c.shared, c.w, c.h);
		if (c.want == nullptr) {
			EXPECT_EQ(got, nullptr);
		} else {
			ASSERT_NE(got, nullptr);
			EXPECT_STREQ(got, c.want);
		}
	}
}

TEST(D3D12SplitRules, RouteOfAGrant)
{
	const struct
	{
		const char *label;
		bool granted, same, hybrid;
		uint32_t divisor;
		bool own;
		comp_d3d12_split_route want;
	} cases[] = {
	    {"refused", false, true, true, 4, false, COMP_D3D12_ROUTE_STOCK},
	    {"same adapter by default", true, true, false, 1, false, COMP_D3D12_ROUTE_REROUTE},
	    {"same adapter, route own", true, true, false, 1, true, COMP_D3D12_ROUTE_OWN},
	    {"cross adapter without the hybrid switch", true, false, false, 4, false, COMP_D3D12_ROUTE_OWN},
	    {"cross adapter, hybrid but divisor 1", true, false, true, 1, false, COMP_D3D12_ROUTE_OWN},
	    {"cross adapter, hybrid and divisor 2", true, false, true, 2, false, COMP_D3D12_ROUTE_REROUTE},
	    {"cross adapter, hybrid, route own", true, false, true, 2, true, COMP_D3D12_ROUTE_OWN},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(comp_d3d12_split_route_of(c.granted, c.same, c.hybrid, c.divisor, c.own), c.want) << c.label;
	}
}

// One environment and head, the reason stage A leaves and the lines it logs.
struct stage_a_case
{
	const char *name;
	hvn_test::env_changes env;
	uint32_t panel_w, panel_h;
	const char *reason;
	std::vector<const char *> lines;  // each logged at least once
	std::vector<const char *> absent; // never logged
};

const stage_a_case kStageACases[] = {
    {"killed_by_env", {{"HVN_WEAVE_ON_SCANOUT", "off"}}, 640, 360, COMP_SPLIT_KILLED_BY_ENV, {},
     {"stage A took", "scanout adapter"}},
    {"no_panel_dimensions", {}, 0, 0, COMP_SPLIT_NO_PANEL_DIMENSIONS,
     {"#918 output-device split DISABLED (no_panel_dimensions)"}, {}},
    {"same_adapter_switched_off", {{"HVN_SPLIT_SAME_ADAPTER", "0"}}, 640, 360, COMP_SPLIT_SAME_ADAPTER,
     {"IS the app's adapter \xe2\x80\x94 split is a no-op", "stage A took"}, {"DISABLED"}},
    // Wine's one adapter scans the panel out: the same-adapter grant takes
    // the reroute, whose deposit cannot be made here (nothing is shared
    // between the two APIs).
    {"same_adapter_grant_reroutes", {}, 640, 360, COMP_SPLIT_STAGE_A_FAILED,
     {"ENGAGE via the d3d11 fill arm", "deposit DISABLED", "#1264 reroute: no deposit on the app device"},
     {"stage A took", "fill arm Stage A refused"}},
    {"route_own_bridge_refused", {{"HVN_SPLIT_D3D12_ROUTE", "own"}}, 640, 360, COMP_SPLIT_STAGE_A_FAILED,
     {"ENGAGE on the OWN-LEGS arm", "#918 output-device split DISABLED (", "stage A took"}, {"split ACTIVE"}},
    {"test_switch_fails_stage_a", {{"HVN_SPLIT_D3D12_ROUTE", "own"}, {"HVN_TEST_SPLIT_FAIL_STAGEA", "1"}}, 640, 360,
     COMP_SPLIT_STAGE_A_FAILED, {"#918 output-device split DISABLED (HVN_TEST_SPLIT_FAIL_STAGEA"}, {"split ACTIVE"}},
};

class D3D12StageA : public D3D12SplitFixture, public ::testing::TestWithParam<stage_a_case>
{
protected:
	void
	TearDown() override
	{
		close();
	}
};

TEST_P(D3D12StageA, LeavesItsReasonAndKeepsPresenting)
{
	const stage_a_case &c = GetParam();
	hvn_test::env_changes env = c.env;
	env["HVN_WEAVE_REPAINT"] = "0";
	for (const char *name : {"HVN_WEAVE_ON_SCANOUT", "HVN_SPLIT_SAME_ADAPTER", "HVN_SPLIT_D3D12_ROUTE",
	                         "HVN_TEST_SPLIT_FAIL_STAGEA", "HVN_SPLIT_D3D12_HYBRID_REROUTE"}) {
		env.emplace(name, std::nullopt);
	}
	if (hvn_test::in_fresh_process(env)) {
		return;
	}
	log_capture logs;
	open(c.panel_w, c.panel_h);
	ASSERT_NE(xcn, nullptr);
	comp_d3d12_compositor *r = record();
	ASSERT_NE(r->split.reason, nullptr);
	EXPECT_STREQ(r->split.reason, c.reason);
	EXPECT_FALSE(r->split.active);
	EXPECT_FALSE(r->split.reroute_active);
	EXPECT_EQ(r->split.out_device, nullptr) << "nothing of the scanout side is kept";
	EXPECT_EQ(r->split.arm, nullptr);
	EXPECT_EQ(r->split.deposit, nullptr);
	for (const char *line : c.lines) {
		EXPECT_GE(logs.count_containing(line), 1u) << line;
	}
	for (const char *line : c.absent) {
		EXPECT_EQ(logs.count_containing(line), 0u) << line;
	}

	// The session presents on the application's device.
	EXPECT_EQ(g_factory_device, d.device.get());
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(g_dp.weaves.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         D3D12StageA,
                         ::testing::ValuesIn(kStageACases),
                         [](const ::testing::TestParamInfo<stage_a_case> &info) { return std::string(info.param.name); });

class D3D12Retire : public D3D12SplitFixture, public ::testing::Test
{
protected:
	void
	TearDown() override
	{
		close();
	}
};

// An own split made on the one adapter (as stage A makes it when the bridge
// comes up), retired in the middle of the session: the scanout side goes,
// the target and the processor come back on the application's device, and
// frames flow on.
TEST_F(D3D12Retire, MidSessionRetirementKeepsFramesFlowing)
{
	// The test's environment switches the split off (HVN_WEAVE_ON_SCANOUT=0)
	// and the repaint thread with it.
	open(640, 360);
	ASSERT_NE(xcn, nullptr);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(g_dp.weaves.load(), 1u);
	comp_d3d12_compositor *c = record();

	// The compositor's own factory: a second factory in this process makes
	// Wine's wined3d create a GL context again, which can stall there.
	ASSERT_NE(c->dxgi_factory, nullptr);
	com_ref<IDXGIAdapter1> adapter;
	ASSERT_TRUE(SUCCEEDED(c->dxgi_factory->EnumAdapters1(0, adapter.put())));
	log_capture logs;
	{
		os_mutex_lock(&c->mutex);
		const char *refused = d3d12_split_make_out_objects(c, adapter.get(), true);
		EXPECT_EQ(refused, nullptr);
		c->split.active = true;
		c->split.reason = nullptr;
		os_mutex_unlock(&c->mutex);
	}
	ASSERT_NE(c->split.out_device, nullptr);
	ASSERT_NE(c->split.out_queue, nullptr);
	const uint32_t factories = g_factory_calls.load();

	os_mutex_lock(&c->mutex);
	d3d12_split_retire(c, "test retirement", nullptr);
	os_mutex_unlock(&c->mutex);

	EXPECT_FALSE(c->split.active);
	ASSERT_NE(c->split.reason, nullptr);
	EXPECT_STREQ(c->split.reason, COMP_SPLIT_STAGE_A_FAILED);
	EXPECT_EQ(c->split.out_device, nullptr);
	EXPECT_EQ(c->split.out_queue, nullptr);
	EXPECT_EQ(c->split.out_fence, nullptr);
	EXPECT_EQ(logs.count_containing("#918 output-device split RETIRED (test retirement)"), 1u);
	EXPECT_EQ(logs.count_containing("weave placement: CHANGED"), 1u);
	EXPECT_EQ(logs.count_containing("split=0 reason=stage_a_failed"), 1u);
	EXPECT_NE(c->target, nullptr) << "the target is back on the application's window";
	EXPECT_EQ(g_factory_calls.load(), factories + 1) << "the processor is made again";
	EXPECT_EQ(g_factory_device, d.device.get());

	// A second retirement does nothing; frames go on being woven.
	os_mutex_lock(&c->mutex);
	d3d12_split_retire(c, "again", nullptr);
	os_mutex_unlock(&c->mutex);
	EXPECT_EQ(logs.count_containing("RETIRED (again)"), 0u);
	const uint32_t before = g_dp.weaves.load();
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(frame(), KVB_SUCCESS);
	}
	EXPECT_EQ(g_dp.weaves.load(), before + 3);
}

// The repaint thread paces on the target (a sleep and the present-count
// wait) outside the compositor lock. A retirement on the frame thread that
// destroys the target must wait until that pace is over: the test's
// present-count wait holds the pace and notes whether the retirement came
// through meanwhile.
std::atomic<bool> g_pace_entered{false};
std::atomic<bool> g_pace_release{false};
std::atomic<bool> g_retired{false};
std::atomic<bool> g_retired_during_pace{false};

int
held_present_wait(comp_d3d12_target *, uint32_t)
{
	g_pace_entered = true;
	for (int i = 0; i < 400 && !g_pace_release.load(); i++) {
		Sleep(5);
	}
	g_retired_during_pace = g_retired.load();
	return COMP_PRESENT_WAIT_NO_STATISTICS; // leaves the pacing state alone
}

bool
wait_for(const std::atomic<bool> &flag, int ms)
{
	for (int i = 0; i < ms / 5 && !flag.load(); i++) {
		Sleep(5);
	}
	return flag.load();
}

TEST_F(D3D12Retire, RetirementWaitsForTheRepaintPaceOnTheTarget)
{
	open(640, 360);
	ASSERT_NE(xcn, nullptr);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	comp_d3d12_compositor *c = record();
	ASSERT_NE(c->target, nullptr);
	if (c->target->dcomp_device != nullptr) {
		GTEST_SKIP() << "the target paces on the composition clock, not on a present-count wait";
	}
	if (c->target->waitable == nullptr) {
		// A chain made without a frame-latency waitable (the late weave off,
		// as by default): the pace runs on one of the test's own, signalled
		// once, which the target closes as its own at the retirement.
		c->target->waitable = CreateEventA(nullptr, FALSE, TRUE, nullptr);
		ASSERT_NE(c->target->waitable, nullptr);
	}
	com_ref<IDXGIAdapter1> adapter;
	ASSERT_TRUE(SUCCEEDED(c->dxgi_factory->EnumAdapters1(0, adapter.put())));
	os_mutex_lock(&c->mutex);
	EXPECT_EQ(d3d12_split_make_out_objects(c, adapter.get(), true), nullptr);
	c->split.active = true;
	c->split.reason = nullptr;
	c->weave.repaintable = true;
	c->partition.next_release_ns = 0; // the pace is taken only while no partition is engaged
	c->target->present_wait = held_present_wait;
	c->target->pacing.stale = 0;
	c->target->pacing.last_present_count = 5;
	os_mutex_unlock(&c->mutex);
	c->repaint_forced = true;
	g_pace_entered = false;
	g_pace_release = false;
	g_retired = false;
	g_retired_during_pace = false;

	std::thread repaint([c] { comp_d3d12_repaint_tick_for(c); });
	ASSERT_TRUE(wait_for(g_pace_entered, 5000)) << "the repaint tick never paced on the target";
	std::thread retire([c] {
		os_mutex_lock(&c->mutex);
		d3d12_split_retire(c, "during a repaint pace", nullptr);
		os_mutex_unlock(&c->mutex);
		g_retired = true;
	});
	const bool early = wait_for(g_retired, 300);
	g_pace_release = true;
	repaint.join();
	retire.join();
	EXPECT_FALSE(early) << "the retirement destroyed the target while the repaint thread paced on it";
	EXPECT_FALSE(g_retired_during_pace.load());
	EXPECT_TRUE(g_retired.load());
	EXPECT_FALSE(c->split.active);
	EXPECT_NE(c->target, nullptr) << "the target is back on the application's window";
	ASSERT_EQ(frame(), KVB_SUCCESS);
}

// A GPU that does not finish within the bound (the application's queue held
// behind a fence the test signals only after its checks): neither a split
// retirement nor the compositor's destroy releases what the GPU may still
// use. Each object keeps the compositor's reference, the display processor
// is not destroyed, and one line says what was left behind. Once the GPU is
// past it, the destroy after the retirement releases it. The destroy row
// comes last: what it leaves behind (its swap chain on the test's window
// among it) stays for the life of the process.
TEST_F(D3D12Retire, NothingIsReleasedUnderWorkTheGpuHasNotFinished)
{
	const struct
	{
		const char *name;
		bool retire;
	} rows[] = {{"split retirement", true}, {"compositor destroy", false}};
	open(640, 360);
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		if (xcn == nullptr) {
			ASSERT_NO_FATAL_FAILURE(create((kvb_dp_factory)counting_factory));
		}
		ASSERT_EQ(frame(), KVB_SUCCESS);
		comp_d3d12_compositor *c = record();
		ASSERT_NE(c->target, nullptr);
		ASSERT_NE(c->dp, nullptr);
		if (row.retire) {
			com_ref<IDXGIAdapter1> adapter;
			ASSERT_TRUE(SUCCEEDED(c->dxgi_factory->EnumAdapters1(0, adapter.put())));
			os_mutex_lock(&c->mutex);
			EXPECT_EQ(d3d12_split_make_out_objects(c, adapter.get(), true), nullptr);
			c->split.active = true;
			c->split.reason = nullptr;
			os_mutex_unlock(&c->mutex);
			ASSERT_NE(c->split.out_queue, nullptr);
		}
		c->gpu_wait_ms = 100;
		// What the action would release: the target's swap chain and back
		// buffer, the scanout queue, the compositor's command allocators.
		std::vector<IUnknown *> held = {c->target->swap_chain, c->target->back_buffers[0]};
		if (row.retire) {
			held.push_back(c->split.out_queue);
		} else {
			held.push_back(c->app_allocators[0]);
			held.push_back(c->fence);
		}
		std::vector<ULONG> counts;
		for (IUnknown *o : held) {
			ASSERT_NE(o, nullptr);
			counts.push_back(o->AddRef());
		}
		const uint32_t destroys = g_dp.destroys.load();
		com_ref<ID3D12Fence> blocker;
		ASSERT_TRUE(SUCCEEDED(d.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
		                                            reinterpret_cast<void **>(blocker.put()))));
		ASSERT_TRUE(SUCCEEDED(d.queue->Wait(blocker.get(), 1)));
		{
			log_capture logs;
			if (row.retire) {
				os_mutex_lock(&c->mutex);
				d3d12_split_retire(c, "with the GPU held", nullptr);
				os_mutex_unlock(&c->mutex);
			} else {
				destroy();
			}
			for (size_t i = 0; i < held.size(); i++) {
				EXPECT_EQ(held[i]->Release(), counts[i] - 1) << "object " << i << " lost the compositor's reference";
			}
			EXPECT_EQ(g_dp.destroys.load(), destroys) << "the display processor was destroyed";
			EXPECT_EQ(logs.count_containing("leaving behind, not releasing"), 1u);
		}
		blocker->Signal(1);
		if (row.retire) {
			EXPECT_FALSE(c->split.active);
			ASSERT_EQ(c->left_behind.size(), 1u);
			log_capture logs;
			destroy();
			EXPECT_EQ(g_dp.destroys.load(), destroys + 2) << "the one left behind and the one made again";
			EXPECT_EQ(logs.count_containing("leaving behind"), 0u);
			EXPECT_EQ(logs.count_containing("stay unreleased"), 0u);
		}
	}
}

// The own split's frame legs with both ends on the one device (the bridge
// built on it as its own tests build it, since the platform shares no
// cross-adapter heap between two devices): the processor is made on the out
// queue, each application frame's atlas crosses the bridge and the scanout
// side weaves the slot it landed in (never the renderer's atlas), with the
// layout bound on the bridge; a repaint weaves the current slot again.
TEST_F(D3D12Retire, OwnSplitWeavesTheSlotTheAtlasCrossedInto)
{
	open(640, 360);
	ASSERT_NE(xcn, nullptr);
	comp_d3d12_compositor *c = record();
	// A window small enough for the bridge's 256 x 256 test ring: the next
	// frame takes its size.
	ASSERT_TRUE(SetWindowPos(window.hwnd, nullptr, 0, 0, 220, 150, SWP_NOMOVE | SWP_NOZORDER));
	ASSERT_EQ(frame(), KVB_SUCCESS);

	log_capture logs;
	{
		os_mutex_lock(&c->mutex);
		d3d12_split_state &s = c->split;
		kvb_dp_d3d12_destroy(&c->dp);
		comp_d3d12_target_destroy(&c->target);
		// The out objects as stage A makes them, on the application's device.
		s.out_device = c->device;
		s.out_device->AddRef();
		D3D12_COMMAND_QUEUE_DESC qd = {};
		qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
		bool ok = SUCCEEDED(c->device->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue),
		                                                  reinterpret_cast<void **>(&s.out_queue))) &&
		          SUCCEEDED(c->device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
		                                                      __uuidof(ID3D12CommandAllocator),
		                                                      reinterpret_cast<void **>(&s.out_allocator))) &&
		          SUCCEEDED(c->device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, s.out_allocator, nullptr,
		                                                 __uuidof(ID3D12GraphicsCommandList),
		                                                 reinterpret_cast<void **>(&s.out_list))) &&
		          SUCCEEDED(s.out_list->Close()) &&
		          SUCCEEDED(c->device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
		                                           reinterpret_cast<void **>(&s.out_fence)));
		s.out_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		D3D12_DESCRIPTOR_HEAP_DESC hd = {};
		hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
		hd.NumDescriptors = 1;
		hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
		ok = ok && s.out_event != nullptr &&
		     SUCCEEDED(c->device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap),
		                                               reinterpret_cast<void **>(&s.out_srv_heap)));
		s.scanout_factory = c->dxgi_factory;
		s.scanout_factory->AddRef();
		const char *step = nullptr;
		s.bridge = ok ? xb_fixture_single_device(c->device, s.out_queue, &step) : nullptr;
		if (s.bridge != nullptr) {
			s.active = true;
			s.reason = nullptr;
			ok = comp_d3d12_make_target(c) == KVB_SUCCESS && comp_d3d12_make_dp(c);
		}
		os_mutex_unlock(&c->mutex);
		ASSERT_TRUE(ok) << "out objects";
		ASSERT_NE(s.bridge, nullptr) << "this D3D12 cannot host the bridge on one device: " << step;
	}
	EXPECT_EQ(g_factory_queue, c->split.out_queue) << "the processor weaves on the out queue";
	EXPECT_GE(logs.count_containing("display processor created via factory on the SCANOUT device"), 1u);

	// Frames until the scanout side has woven a few crossed atlases; the
	// first may find no copied slot yet (skipped and counted, not failed).
	const uint32_t before = g_dp.weaves.load();
	for (int i = 0; i < 40 && g_dp.weaves.load() < before + 3; i++) {
		ASSERT_EQ(frame(), KVB_SUCCESS);
	}
	ASSERT_GE(g_dp.weaves.load(), before + 3) << "no_slot=" << c->split.no_slot;
	ID3D12Resource *renderer_atlas = comp_d3d12_renderer_atlas(c->renderer);
	EXPECT_NE(g_dp.last_input, renderer_atlas) << "the scanout side weaves the slot, not the application's atlas";
	const int slot = comp_xbridge_get_current_slot(c->split.bridge);
	ASSERT_GE(slot, 0);
	EXPECT_EQ(g_dp.last_input, comp_xbridge_get_egress_resource(c->split.bridge, slot));
	uint32_t vw = 0, vh = 0, columns = 0, rows = 0;
	ASSERT_TRUE(comp_d3d12_compositor_get_atlas_layout(c, &vw, &vh, &columns, &rows));
	EXPECT_EQ(g_dp.last_view[0], vw);
	EXPECT_EQ(g_dp.last_view[1], vh);
	EXPECT_EQ(g_dp.last_tiles[0], columns);
	EXPECT_EQ(g_dp.last_tiles[1], rows);
	EXPECT_EQ(c->split.layout_generation, 1u) << "one layout, one generation";
	EXPECT_EQ(logs.count_containing("#918: layout generation 1 "), 1u);

	// A repaint weaves the current slot again, on the out queue.
	const uint32_t woven = g_dp.weaves.load();
	os_mutex_lock(&c->mutex);
	c->weave.repaintable = true;
	os_mutex_unlock(&c->mutex);
	c->repaint_forced = true;
	comp_d3d12_repaint_tick_for(c);
	EXPECT_EQ(g_dp.weaves.load(), woven + 1);
	EXPECT_EQ(g_dp.last_input, comp_xbridge_get_egress_resource(c->split.bridge, slot));

	// The processor weaves on the scanout device, so the zone mask it is
	// given must live there: a mask only the application's device holds (the
	// automatic wish mask, or an authored mask not carried on the bridge) is
	// never handed over, and one published before is cleared.
	{
		comp_d3d12_zone_mask *unbound = nullptr;
		ASSERT_EQ(comp_d3d12_compositor_zone_mask_create(xcn, 0, 0, &unbound), KVB_SUCCESS);
		ASSERT_EQ(comp_d3d12_compositor_zone_mask_submit(xcn, unbound), KVB_SUCCESS);
		ID3D12Resource *app_side = d3d12_zone_mask_copy(unbound, nullptr, nullptr);
		ASSERT_NE(app_side, nullptr);
		const struct
		{
			const char *name;
			bool zone_3d;
			comp_d3d12_zone_mask *behind; // the authored mask behind the frame's mask
		} cases[] = {
		    {"automatic wish mask", true, nullptr},
		    {"authored wish mask not bound", true, unbound},
		    {"explicit mask not bound", false, unbound},
		};
		for (const auto &tc : cases) {
			SCOPED_TRACE(tc.name);
			os_mutex_lock(&c->mutex);
			d3d12_zone_state &z = c->zones;
			comp_d3d12_zone_mask *saved_explicit = z.explicit_mask;
			z.has_zone_3d = tc.zone_3d;
			z.current = tc.zone_3d ? app_side : nullptr;
			z.current_mask = tc.zone_3d ? tc.behind : nullptr;
			z.current_width = tc.zone_3d ? 220 : 0;
			z.current_height = tc.zone_3d ? 150 : 0;
			z.explicit_mask = tc.zone_3d ? nullptr : tc.behind;
			c->split.authored_mask_bound = false;
			z.published = true; // as if a mask had gone out before
			g_dp.published_mask = 0xdead;
			const uint32_t publishes = g_dp.publishes, clears = g_dp.clears;
			d3d12_publish_zone_mask(c);
			const bool published = z.published;
			z.has_zone_3d = false;
			z.current = nullptr;
			z.current_mask = nullptr;
			z.explicit_mask = saved_explicit;
			os_mutex_unlock(&c->mutex);
			EXPECT_EQ(g_dp.publishes, publishes) << "nothing of the application's device is handed over";
			EXPECT_NE(g_dp.published_mask, (uint64_t)(uintptr_t)app_side);
			EXPECT_EQ(g_dp.clears, clears + 1) << "the earlier mask is cleared";
			EXPECT_FALSE(published);
		}
		EXPECT_EQ(logs.count_containing("the zone mask of this frame is not on the scanout device"), 1u)
		    << "said once";
		comp_d3d12_compositor_zone_mask_destroy(xcn, unbound);
	}

	// A zone frame without the state tracker's wish: its automatic wish
	// mask is made on the scanout device and that is what the processor
	// there is given (never the application-side mask).
	kvb_swapchain *scene = solid_swapchain({90, 90, 90, 255});
	kvb_swapchain *content = solid_swapchain({200, 40, 40, 255});
	ASSERT_NE(scene, nullptr);
	ASSERT_NE(content, nullptr);
	const std::vector<layer_spec> zone_frame = {{KVB_LAYER_ZONE_3D, scene, {0, 0, 32, 32}}};
	for (int i = 0; i < 20 && c->zones.scanout_current == nullptr; i++) {
		ASSERT_EQ(frame(zone_frame), KVB_SUCCESS);
	}
	ASSERT_NE(c->zones.scanout_current, nullptr) << "no_slot=" << c->split.no_slot;
	EXPECT_NE(c->zones.scanout_current, c->zones.current) << "made on the scanout side, not the app's mask";
	EXPECT_EQ(c->zones.scanout.content, D3D12_MASK_CONTENT_WISH);
	EXPECT_EQ(c->zones.scanout.width, c->zones.current_width);
	EXPECT_EQ(g_dp.published_mask, (uint64_t)(uintptr_t)c->zones.scanout_current);
	{
		com_ref<ID3D12Device> owner;
		ASSERT_TRUE(SUCCEEDED(c->zones.scanout_current->GetDevice(__uuidof(ID3D12Device),
		                                                          reinterpret_cast<void **>(owner.put()))));
		EXPECT_EQ(owner.get(), c->split.out_device);
	}

	// A frame with Local-2D content over the projection: the scratch goes to
	// the bridge as its Local-2D plane with the frame's description, and the
	// scanout side lays it over the woven slot. Where the platform cannot
	// share the plane's heap, the plane is refused once and the frames go on
	// without their 2D content.
	const std::vector<layer_spec> local2d_frame = {{KVB_LAYER_PROJECTION, scene, {}},
	                                               {KVB_LAYER_LOCAL_2D, content, {8, 4, 16, 8}}};
	const uint32_t before_2d = g_dp.weaves.load();
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(frame(local2d_frame), KVB_SUCCESS);
	}
	EXPECT_GT(g_dp.weaves.load(), before_2d) << "the 3D weave goes on";
	EXPECT_TRUE(c->split.active);
	if (heaps_share_by_handle(c->device)) {
		EXPECT_EQ(c->split.snapshot_kind, 1u) << "the Local-2D holes";
		EXPECT_EQ(logs.count_containing("twod=bridged Local2D plane"), 1u);
	} else {
		EXPECT_EQ(logs.count_containing("#918 D12-4: the Local2D plane could not be bound"), 1u);
		EXPECT_EQ(c->split.snapshot_kind, 0u);
	}
	EXPECT_EQ(logs.count_containing("is not carried to the scanout device"), 0u);

	// The authored zone mask crosses on the bridge's mask plane, bound by
	// its identity once. Where the platform cannot share the plane's heap
	// (no NT handles of D3D12 heaps here), the bridge refuses it and the
	// split retires with its reason; frames go on on the application's
	// device either way.
	const bool shares = heaps_share_by_handle(c->device);
	comp_d3d12_zone_mask *mask = nullptr;
	ASSERT_EQ(comp_d3d12_compositor_zone_mask_create(xcn, 0, 0, &mask), KVB_SUCCESS);
	const kvb_rect r = {10, 10, 40, 30};
	ASSERT_EQ(comp_d3d12_compositor_zone_mask_set_rects(xcn, mask, 1, &r), KVB_SUCCESS);
	ASSERT_EQ(comp_d3d12_compositor_zone_mask_submit(xcn, mask), KVB_SUCCESS);
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(frame(), KVB_SUCCESS);
	}
	if (shares) {
		EXPECT_TRUE(c->split.active) << "the bridge took the mask";
		EXPECT_TRUE(c->split.authored_mask_bound);
		EXPECT_NE(c->split.authored_mask_identity, 0u);
		EXPECT_EQ(logs.count_containing("producer bound the authored mask plane's source resource"), 1u)
		    << "bound once";
		// What the processor got is the bridge's copy in the slot it wove.
		const int mask_slot = comp_xbridge_get_current_slot(c->split.bridge);
		ID3D12Resource *scanout_side = comp_xbridge_get_plane_resource(
		    c->split.bridge, mask_slot, COMP_XBRIDGE_PLANE_MASK, c->split.authored_mask_identity);
		ASSERT_NE(scanout_side, nullptr);
		EXPECT_EQ(g_dp.published_mask, (uint64_t)(uintptr_t)scanout_side);
		EXPECT_NE(g_dp.published_mask, (uint64_t)(uintptr_t)d3d12_zone_mask_copy(mask, nullptr, nullptr));
		comp_d3d12_compositor_zone_mask_destroy(xcn, mask);
		ASSERT_EQ(frame(), KVB_SUCCESS);
		EXPECT_FALSE(c->split.authored_mask_bound);
		os_mutex_lock(&c->mutex);
		d3d12_split_retire(c, "test retirement", nullptr);
		os_mutex_unlock(&c->mutex);
	} else {
		EXPECT_FALSE(c->split.active);
		ASSERT_NE(c->split.reason, nullptr);
		EXPECT_STREQ(c->split.reason, "authored_mask");
		EXPECT_EQ(logs.count_containing("#918 output-device split RETIRED (the app-authored zone mask could not be "
		                                "transported to the scanout adapter)"),
		          1u);
		comp_d3d12_compositor_zone_mask_destroy(xcn, mask);
	}

	// Back on the application's device, frames flow on.
	EXPECT_EQ(c->split.bridge, nullptr);
	const uint32_t after = g_dp.weaves.load();
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(g_dp.weaves.load(), after + 1);
	EXPECT_EQ(g_factory_queue, d.queue.get());
	EXPECT_NE(g_dp.last_input, nullptr);
}

} // namespace
