// The output-device split at the Vulkan compositor's creation, with the
// switch left at its default. The test platform (Wine: one adapter, no
// D3D11.4 shared fences, no cross-adapter heaps) cannot carry an atlas across
// adapters, so the split declines with its reason code and the "#918" line,
// and the compositor goes on weaving and presenting on the application's
// device. What engages the split needs two real GPUs.
#include "vkn_test_app.h"

#include "comp_split.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VkNativeSplit, UnderTheDefaultSwitchTheSplitDeclinesAndFramesKeepPresenting)
{
	ASSERT_EQ(getenv("HVN_WEAVE_ON_SCANOUT"), nullptr) << "this case needs the switch at its default";
	vkn_test_app app;
	ASSERT_TRUE(app.ok()) << app.error();

	log_capture log;
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(app.create_compositor(reinterpret_cast<kvb_dp_factory>(vkn_sim_factory), &xcn), KVB_SUCCESS);
	ASSERT_NE(xcn, nullptr);
	auto *c = reinterpret_cast<comp_vk_native_compositor *>(xcn);

	EXPECT_EQ(c->split, nullptr);
	ASSERT_NE(c->split_reason, nullptr);
	EXPECT_STREQ(c->split_reason, COMP_SPLIT_STAGE_A_FAILED);
	EXPECT_EQ(log.count_containing("VK output-device split DISABLED (cross-adapter heap unsupported: "), 1u);
	EXPECT_EQ(log.count_containing("\xe2\x80\x94 falling back to the stock single-device Vulkan path (#918)"), 1u);
	EXPECT_EQ(log.count_containing("weave placement: "), 1u);
	EXPECT_EQ(log.count_containing("(split=0 reason="), 1u) << "the weave stays on the application's adapter";
	EXPECT_NE(c->dp, nullptr) << "the display processor stays on the application's device";
	EXPECT_NE(c->target, nullptr);

	kvb_compositor *xc = &xcn->base;
	const float red[4] = {1, 0, 0, 1};
	kvb_swapchain *sc = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, red);
	ASSERT_NE(sc, nullptr);
	for (int i = 0; i < 3; i++) {
		vkn_test_cycle_image(sc);
		ASSERT_EQ(vkn_test_frame(xc, {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	}
	EXPECT_EQ(c->present_count, 3u);
	kvb_swapchain_reference(&sc, nullptr);
	xc->destroy(xc);
}

} // namespace
