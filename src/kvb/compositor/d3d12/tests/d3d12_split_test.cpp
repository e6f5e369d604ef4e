// The D3D12 compositor's output-device split on vkd3d: the pre-checks and
// the route by table, stage A's reason for each environment and head (each
// case in a process of its own: the switches are read once per process),
// with the session presenting on the application's device afterwards, and a
// retirement in the middle of a session that keeps frames flowing.
#include "comp_d3d12.h"
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_logic.h"
#include "comp_d3d12_split.h"

#include "child_process.h"
#include "comp_split_rules.h"
#include "d3d12_test_device.h"
#include "log_capture.h"
#include "test_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using d3d12_test::com_ref;

// A display processor that counts its weaves and its creations.
struct counting_dp
{
	kvb_display_processor_d3d12 table = {};
	std::atomic<uint32_t> weaves{0};
};

counting_dp g_dp;
std::atomic<uint32_t> g_factory_calls{0};
ID3D12Device *g_factory_device = nullptr;

int32_t
counting_factory(ID3D12Device *device, ID3D12CommandQueue *, void *, kvb_display_processor_d3d12 **out_dp)
{
	g_factory_calls++;
	g_factory_device = device;
	g_dp.table.struct_size = sizeof(kvb_display_processor_d3d12);
	g_dp.table.process_atlas = [](kvb_display_processor_d3d12 *, ID3D12GraphicsCommandList *, ID3D12Resource *,
	                              uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
	                              uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t) { g_dp.weaves++; };
	g_dp.table.destroy = [](kvb_display_processor_d3d12 *) {};
	*out_dp = &g_dp.table;
	return 0;
}

class D3D12SplitFixture
{
protected:
	d3d12_test::device_set d;
	d3d12_test::test_window window{320, 180};
	kvb_device *head = nullptr;
	kvb_compositor_native *xcn = nullptr;

	void
	open(uint32_t panel_w, uint32_t panel_h)
	{
		d3d12_test::make_device(d);
		ASSERT_TRUE(d.device);
		test_system::head_config hc;
		hc.panel_width_pixels = panel_w;
		hc.panel_height_pixels = panel_h;
		head = test_system::head_device_create(hc);
		ASSERT_NE(head, nullptr);
		g_factory_calls = 0;
		g_dp.weaves = 0;
		ASSERT_EQ(comp_d3d12_compositor_create(head, window.hwnd, nullptr, d.device.get(), d.queue.get(),
		                                       (kvb_dp_factory)counting_factory, nullptr, false, 0, 0, &xcn),
		          KVB_SUCCESS);
	}

	void
	close()
	{
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
			xcn = nullptr;
		}
		if (head != nullptr) {
			head->destroy(head);
			head = nullptr;
		}
	}

	comp_d3d12_compositor *
	record()
	{
		return reinterpret_cast<comp_d3d12_compositor *>(xcn);
	}

	// One application frame without layers.
	kvb_result
	frame()
	{
		kvb_compositor *xc = &xcn->base;
		int64_t id = 0, display = 0, period = 0;
		EXPECT_EQ(xc->wait_frame(xc, &id, &display, &period), KVB_SUCCESS);
		EXPECT_EQ(xc->begin_frame(xc, id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		EXPECT_EQ(xc->layer_begin(xc, &fd), KVB_SUCCESS);
		return xc->layer_commit(xc, nullptr);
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

} // namespace

