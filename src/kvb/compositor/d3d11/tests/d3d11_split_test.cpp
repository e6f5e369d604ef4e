// The output-device split at the D3D11 compositor's creation, with the
// weave-on-scanout switch at its default. The test platform (Wine: one
// adapter, no ID3D11Device5/ID3D11Fence) engages the split on the same
// adapter, and then the cross-adapter bridge refuses at its own check ("app
// device lacks D3D11.4 fences"): stage A disables the split with its "DISABLED"
// line, keeps nothing of the scanout side, and the compositor weaves and
// presents on the application's device.
//
// Not reachable here: a split that stays active (needs the bridge, i.e.
// D3D11.4 fences and D3D12 cross-adapter heaps), and so the display
// processor refused on the scanout device (HVN_TEST_FAKE_DP_REFUSE=1): the
// bridge refuses before the scanout display processor is asked for.
#include "comp_d3d11.h"
#include "comp_d3d11_compositor_record.h"
#include "comp_split_d3d11.h"
#include "comp_d3d11_target.h"
#include "comp_split_rules.h"

#include "child_process.h"
#include "d3d11_test_device.h"
#include "log_capture.h"
#include "test_system.h"

#include <d3d11_4.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace d3d11_test;

namespace {

std::atomic<uint32_t> g_weaves{0};
std::atomic<uint32_t> g_factory_calls{0};
std::atomic<ID3D11Device *> g_factory_device{nullptr};

int32_t
weaving_factory(ID3D11Device *device, ID3D11DeviceContext *, void *, kvb_display_processor_d3d11 **out_dp)
{
	g_factory_calls++;
	g_factory_device = device;
	static kvb_display_processor_d3d11 table = {};
	table.struct_size = sizeof(table);
	table.process_atlas = [](kvb_display_processor_d3d11 *, ID3D11DeviceContext *, ID3D11ShaderResourceView *,
	                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
	                         uint32_t, uint32_t) { g_weaves++; };
	table.destroy = [](kvb_display_processor_d3d11 *) {};
	*out_dp = &table;
	return 0;
}

const char *const k_disabled_tail = "\xe2\x80\x94 falling back to the stock single-device path (#918)";

TEST(D3D11Split, TheBridgeRefusesTheSameAdapterSplitAndFramesKeepPresentingOnTheAppDevice)
{
	ASSERT_EQ(getenv("HVN_WEAVE_ON_SCANOUT"), nullptr) << "this case needs the switch at its default";
	device_pair d = make_device();
	ASSERT_TRUE(d.device);
	test_system::head_config hc;
	hc.panel_width_pixels = 640;
	hc.panel_height_pixels = 360;
	kvb_device *head = test_system::head_device_create(hc);
	ASSERT_NE(head, nullptr);

	log_capture log;
	g_factory_calls = 0;
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(comp_d3d11_compositor_create(head, nullptr, d.device.get(), (kvb_dp_factory)weaving_factory, nullptr,
	                                       false, 0, 0, &xcn),
	          KVB_SUCCESS);
	ASSERT_NE(xcn, nullptr);
	EXPECT_EQ(log.count_containing("D3D11 output-device split: ADR-039 same-adapter ENGAGE on '"), 1u);
	EXPECT_EQ(log.count_containing(std::string("D3D11 output-device split DISABLED (app device lacks D3D11.4 fences) ") +
	                               k_disabled_tail),
	          1u);
	EXPECT_EQ(log.count_containing("D3D11 output-device split ACTIVE"), 0u);
	EXPECT_EQ(log.count_containing("(bridge "), 1u) << "the stage A timing line";
	EXPECT_EQ(log.count_containing("active=0)"), 1u);
	// One adapter: the placement line is the shared-adapter one whatever
	// the reason code.
	EXPECT_EQ(log.count_containing("render and scanout share one adapter; weave is local (split=0"), 1u);
	// The bridge refused before the scanout display processor was asked for:
	// the display processor was asked for once, on the application's device.
	EXPECT_EQ(g_factory_calls.load(), 1u);
	EXPECT_EQ(g_factory_device.load(), d.device.get());
	EXPECT_EQ(log.count_containing("D3D11 display processor created via factory on the app device"), 1u);
	EXPECT_EQ(log.count_containing("already created on the scanout device"), 0u);

	kvb_compositor *xc = &xcn->base;
	const uint64_t presents = comp_d3d11_target_present_count();
	const uint32_t weaves = g_weaves.load();
	for (int i = 0; i < 3; i++) {
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc->wait_frame(xc, &id, &display, &period), KVB_SUCCESS);
		ASSERT_EQ(xc->begin_frame(xc, id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xc->layer_begin(xc, &fd), KVB_SUCCESS);
		ASSERT_EQ(xc->layer_commit(xc, nullptr), KVB_SUCCESS);
		// The output thread weaves and presents the frame: wait until it is out.
		ASSERT_TRUE(d3d11_output_wait_idle(reinterpret_cast<comp_d3d11_compositor *>(xcn), 10000));
	}
	EXPECT_GE(g_weaves.load() - weaves, 3u) << "the display processor on the application's device weaves";
	EXPECT_GE(comp_d3d11_target_present_count() - presents, 3u);
	EXPECT_EQ(log.count_containing("present SKIPPED"), 0u);
	EXPECT_EQ(log.count_containing("#918: layout generation"), 0u) << "nothing is submitted to a bridge";
	xc->destroy(xc);
	EXPECT_EQ(log.count_containing("presents skipped for want of a woven frame"), 0u)
	    << "no split summary without a bridge";
	head->destroy(head);
}

// Stage A on its own: each early refusal, and the bridge's refusal with its
// reason code; nothing of the scanout side is kept and the display processor
// maker is not reached.
TEST(D3D11Split, StageAReportsEachRefusalAndKeepsNothing)
{
	device_pair d = make_device();
	ASSERT_TRUE(d.device);
	struct row
	{
		const char *label;
		bool hwnd;
		bool shared_texture;
		bool app_device;
		const char *code;
		const char *disabled;
	};
	const row rows[] = {
	    {"no window", false, false, true, COMP_SPLIT_NO_HWND, "no_hwnd"},
	    {"shared-texture session", true, true, true, COMP_SPLIT_SHARED_TEXTURE_SESSION, "shared_texture_session"},
	    {"application adapter unreadable", true, false, false, COMP_SPLIT_RENDER_UNRESOLVABLE,
	     "render_unresolvable"},
	    {"bridge refuses", true, false, true, COMP_SPLIT_STAGE_A_FAILED, "app device lacks D3D11.4 fences"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		log_capture log;
		bool asked = false;
		comp_d3d11_split_request req = {};
		req.app_device = r.app_device ? d.device.get() : nullptr;
		req.app_context = d.context.get();
		req.hwnd = r.hwnd ? (void *)GetDesktopWindow() : nullptr;
		req.shared_texture_session = r.shared_texture;
		req.panel_width = 640;
		req.panel_height = 360;
		req.egress_width = 1280;
		req.egress_height = 720;
		req.make_dp = [](void *user, ID3D11Device *, ID3D11DeviceContext *) {
			*(bool *)user = true;
			return true;
		};
		req.user = &asked;
		comp_d3d11_split split = {};
		EXPECT_STREQ(comp_d3d11_split_stage_a(&split, &req), r.code);
		EXPECT_EQ(log.count_containing(std::string("D3D11 output-device split DISABLED (") + r.disabled + ") " +
		                               k_disabled_tail),
		          1u);
		EXPECT_EQ(log.count_containing("active=0)"), 1u);
		EXPECT_FALSE(asked);
		EXPECT_EQ(split.active, 0);
		EXPECT_EQ(split.device, nullptr);
		EXPECT_EQ(split.context, nullptr);
		EXPECT_EQ(split.factory, nullptr);
		EXPECT_EQ(split.bridge, nullptr);
	}
}

// In a process of its own with HVN_WEAVE_ON_SCANOUT=0 (the switch is read
// once): no stage A at all.
TEST(D3D11Split, SwitchOffSkipsStageA)
{
	if (hvn_test::in_fresh_process({{"HVN_WEAVE_ON_SCANOUT", "0"}})) {
		return;
	}
	device_pair d = make_device();
	ASSERT_TRUE(d.device);
	log_capture log;
	comp_d3d11_split_request req = {};
	req.app_device = d.device.get();
	req.app_context = d.context.get();
	req.hwnd = (void *)GetDesktopWindow();
	req.panel_width = 640;
	req.panel_height = 360;
	comp_d3d11_split split = {};
	EXPECT_STREQ(comp_d3d11_split_stage_a(&split, &req), COMP_SPLIT_KILLED_BY_ENV);
	EXPECT_EQ(log.count_containing("D3D11 output-device split"), 0u);
	EXPECT_EQ(split.active, 0);
}

} // namespace
