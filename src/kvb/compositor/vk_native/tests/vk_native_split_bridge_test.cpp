// The Vulkan compositor with its output-device split live over a stand-in
// bridge (the D3D11 split tests' fake_xbridge; the test platform's own
// bridge always refuses, and the renderer has no deposit to bridge from
// without Win32 external memory, so at creation the split always retires
// before a bridge exists). The split is built as the compositor's creation
// builds it (stage A on the window's adapter) and given the stand-in's
// bridge; the compositor's own display processor and target go, as when
// the split engages. What is shown: a bridge that degrades (quiesced, as
// the real one after a stalled link or a failed drain) retires the split
// at the next commit, and the weave comes back to the application's device.
#include "vkn_test_app.h"
#include "comp_split.h"
#include "comp_split_internal.h"
#include "comp_split_rules.h"
#include "fake_xbridge.h"
#include "log_capture.h"

#include <windows.h>
#include <d3d11_4.h>
#include <gtest/gtest.h>

#include <string>

namespace {

const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};

// The compositor as it is while its split weaves on the scanout side: the
// split of stage A with a bridge of the stand-in, no display processor or
// target of its own.
bool
engage_split(comp_vk_native_compositor *c, const vkn_test_app &app, std::string *why)
{
	comp_vk_split_info info = {};
	info.xdev = const_cast<kvb_device *>(&app.head);
	info.hwnd = app.hwnd;
	info.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(vkn_sim_d3d11_factory);
	info.timeline_semaphores = 1;
	info.render_luid = c->render_luid;
	info.target_width = c->output_width;
	info.target_height = c->output_height;
	comp_vk_split *s = nullptr;
	const char *reason = nullptr;
	if (comp_vk_split_stage_a(&info, &s, &reason) != KVB_SUCCESS || s == nullptr) {
		*why = std::string("stage A refused: ") + (reason != nullptr ? reason : "(no reason)");
		return false;
	}
	comp_xbridge_info bi = {};
	bi.out_device = reinterpret_cast<IUnknown *>(s->scanout_device);
	bi.ring_width = c->output_width;
	bi.ring_height = c->output_height;
	const char *bridge_reason = nullptr;
	if (comp_xbridge_create(&bi, &s->bridge, &bridge_reason) != KVB_SUCCESS) {
		comp_vk_split_destroy(&s);
		*why = "the stand-in bridge was not made";
		return false;
	}
	os_mutex_lock(&c->mutex);
	comp_vk_native_target_destroy(&c->target);
	kvb_dp_vk_destroy(&c->dp);
	c->split = s;
	c->split_reason = nullptr;
	os_mutex_unlock(&c->mutex);
	return true;
}

// A split whose bridge degraded is retired at the next commit: the bridge
// and the scanout side go, the display processor and target come back on
// the application's device and that frame and the next ones are woven and
// presented there.
TEST(VkNativeSplitBridge, ADegradedBridgeRetiresTheSplitAtTheNextCommit)
{
	ASSERT_EQ(getenv("HVN_WEAVE_ON_SCANOUT"), nullptr) << "this case needs the switch at its default";
	vkn_test_app app;
	ASSERT_TRUE(app.ok()) << app.error();
	fake_xbridge::reset();
	g_vkn_sim_d3d11_stats = {};
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(app.create_compositor(reinterpret_cast<kvb_dp_factory>(vkn_sim_factory), &xcn, false,
	                                reinterpret_cast<kvb_dp_factory>(vkn_sim_d3d11_factory)),
	          KVB_SUCCESS);
	auto *c = reinterpret_cast<comp_vk_native_compositor *>(xcn);
	kvb_compositor *xc = &xcn->base;
	ASSERT_EQ(c->split, nullptr) << "the split retires at creation here (no deposit)";
	kvb_swapchain *sc = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, RED);
	ASSERT_NE(sc, nullptr);

	std::string why;
	ASSERT_TRUE(engage_split(c, app, &why)) << why;
	ASSERT_EQ(fake_xbridge::get().live, 1u);
	const uint32_t scanout_made = g_vkn_sim_d3d11_stats.created;
	ASSERT_FALSE(comp_vk_split_bridge_quiesced(c->split)) << "the bridge starts working";

	log_capture log;
	fake_xbridge::get().degraded = true;
	vkn_test_cycle_image(sc);
	EXPECT_EQ(vkn_test_frame(xc, {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	vkn_test_finish_frame(xc);

	EXPECT_EQ(c->split, nullptr) << "retired at the commit";
	ASSERT_NE(c->split_reason, nullptr);
	EXPECT_STREQ(c->split_reason, COMP_SPLIT_BRIDGE_DEGRADED);
	EXPECT_EQ(log.count(std::string("#918 output-device split RETIRED (") + COMP_SPLIT_BRIDGE_DEGRADED_MESSAGE +
	                    ") \xe2\x80\x94 moving the weave back to the app adapter for the rest of the session "
	                    "(#918 VK-1)"),
	          1u);
	EXPECT_EQ(log.count_containing("(split=0 reason=bridge_degraded)"), 1u);
	EXPECT_EQ(fake_xbridge::get().live, 0u) << "the bridge went with the split";
	EXPECT_GE(fake_xbridge::get().quiesced, 1u);
	EXPECT_EQ(g_vkn_sim_d3d11_stats.destroyed, scanout_made) << "the scanout processor went with the split";
	ASSERT_NE(c->dp, nullptr) << "the display processor is back on the application's device";
	ASSERT_NE(c->target, nullptr) << "and the target";
	EXPECT_EQ(c->present_count, 1u) << "the retiring frame itself went out on the application's device";

	const uint64_t weaves = g_vkn_sim != nullptr ? g_vkn_sim->weaves : 0;
	for (int i = 0; i < 2; i++) {
		vkn_test_cycle_image(sc);
		EXPECT_EQ(vkn_test_frame(xc, {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
		vkn_test_finish_frame(xc);
	}
	EXPECT_EQ(c->present_count, 3u);
	ASSERT_NE(g_vkn_sim, nullptr);
	EXPECT_EQ(g_vkn_sim->weaves, weaves + 2) << "woven by the application device's processor";
	EXPECT_EQ(log.count_containing("RETIRED"), 1u) << "retired once";

	kvb_swapchain_reference(&sc, nullptr);
	xc->destroy(xc);
}

} // namespace
