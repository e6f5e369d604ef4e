// The output-device split at the D3D11 compositor's creation, with the switch
// left at its default. The test platform (Wine: one adapter, no D3D11.4
// shared fences, no cross-adapter heaps) cannot carry an atlas across
// adapters, so stage A declines with the "#918" line and the compositor keeps
// weaving and presenting on the application's device. Engaging the split
// needs two real GPUs.
#include "comp_d3d11.h"
#include "comp_d3d11_split.h"
#include "comp_d3d11_target.h"
#include "comp_split_rules.h"

#include "d3d11_test_device.h"
#include "log_capture.h"
#include "test_system.h"

#include <d3d11_4.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace d3d11_test;

namespace {

std::atomic<uint32_t> g_weaves{0};

int32_t
weaving_factory(ID3D11Device *, ID3D11DeviceContext *, void *, kvb_display_processor_d3d11 **out_dp)
{
	static kvb_display_processor_d3d11 table = {};
	table.struct_size = sizeof(table);
	table.process_atlas = [](kvb_display_processor_d3d11 *, ID3D11DeviceContext *, ID3D11ShaderResourceView *,
	                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
	                         uint32_t, uint32_t) { g_weaves++; };
	table.destroy = [](kvb_display_processor_d3d11 *) {};
	*out_dp = &table;
	return 0;
}

TEST(D3D11Split, UnderTheDefaultSwitchTheSplitDeclinesAndFramesKeepPresenting)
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
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(comp_d3d11_compositor_create(head, nullptr, d.device.get(), (kvb_dp_factory)weaving_factory, nullptr,
	                                       false, 0, 0, &xcn),
	          KVB_SUCCESS);
	ASSERT_NE(xcn, nullptr);
	EXPECT_EQ(log.count_containing("D3D11 output-device split DISABLED (cross-adapter heap unsupported: "), 1u);
	EXPECT_EQ(log.count_containing("\xe2\x80\x94 falling back to the stock single-device path (#918)"), 1u);
	EXPECT_EQ(log.count_containing("active=0)"), 1u) << "the stage A timing line";
	EXPECT_EQ(log.count_containing("weave placement: "), 1u);
	EXPECT_EQ(log.count_containing("(split=0 reason="), 1u) << "the weave stays on the application's adapter";

	kvb_compositor *xc = &xcn->base;
	const uint64_t presents = comp_d3d11_target_present_count();
	for (int i = 0; i < 3; i++) {
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc->wait_frame(xc, &id, &display, &period), KVB_SUCCESS);
		ASSERT_EQ(xc->begin_frame(xc, id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xc->layer_begin(xc, &fd), KVB_SUCCESS);
		ASSERT_EQ(xc->layer_commit(xc, nullptr), KVB_SUCCESS);
	}
	EXPECT_GE(g_weaves.load(), 3u) << "the display processor on the application's device weaves";
	EXPECT_GE(comp_d3d11_target_present_count() - presents, 3u);
	xc->destroy(xc);
	head->destroy(head);
}

// Without a window there is nothing to present into on another adapter: the
// refusal is logged and nothing is created.
TEST(D3D11Split, StageARefusesWithoutAWindowBeforeLookingAtAnyAdapter)
{
	device_pair d = make_device();
	ASSERT_TRUE(d.device);
	log_capture log;
	EXPECT_STREQ(comp_d3d11_split_stage_a(d.device.get(), nullptr, false, 0, 0, 640, 360), COMP_SPLIT_NO_HWND);
	EXPECT_EQ(log.count_containing("D3D11 output-device split DISABLED (no_hwnd)"), 1u);
	EXPECT_EQ(log.count_containing("cross-adapter transport"), 0u);
	EXPECT_STREQ(comp_d3d11_split_stage_a(d.device.get(), (void *)GetDesktopWindow(), true, 0, 0, 640, 360),
	             COMP_SPLIT_SHARED_TEXTURE_SESSION);
	EXPECT_STREQ(comp_d3d11_split_stage_a(nullptr, (void *)GetDesktopWindow(), false, 0, 0, 640, 360),
	             COMP_SPLIT_RENDER_UNRESOLVABLE);
}

} // namespace
