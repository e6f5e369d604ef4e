// The Vulkan compositor with an output-device split and after its retirement.
// The test platform has one adapter and no cross-adapter transport, so a
// split never engages here; the case puts in a split whose scanout side is
// missing (no bridge, no display processor, no swapchain), as if the
// scanout adapter had gone, and takes the compositor's display processor and
// target away as the split's presentation would. The frame path, the direct
// operations and the repaint loop then go through the split and get its
// "nothing"; once the split is retired the compositor rebuilds its display
// processor and target on the application's device and every frame, query
// and repaint is answered there again. What the scanout side does with real
// frames needs two GPUs.
#include "vkn_test_app.h"

#include "comp_split_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

int g_dimension_calls = 0;

bool
answering_dimensions(kvb_display_processor *, float *out_w, float *out_h)
{
	g_dimension_calls++;
	*out_w = 0.62f;
	*out_h = 0.35f;
	return true;
}

bool
answering_mode(kvb_display_processor *, bool)
{
	return true;
}

// The simulated display's processor, answering its panel size and mode
// requests as a plug-in does.
int32_t
answering_factory(struct vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat format, kvb_display_processor **out)
{
	const int32_t ret = vkn_sim_factory(vk, pool, hwnd, format, out);
	if (ret == 0) {
		(*out)->get_display_dimensions = answering_dimensions;
		(*out)->request_display_mode = answering_mode;
	}
	return ret;
}

TEST(VkNativeHandoff, RetiredSplitWeavesAndAnswersOnTheApplicationDeviceAgain)
{
	vkn_test_app app;
	ASSERT_TRUE(app.ok()) << app.error();
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(app.create_compositor(reinterpret_cast<kvb_dp_factory>(answering_factory), &xcn), KVB_SUCCESS);
	auto *c = reinterpret_cast<comp_vk_native_compositor *>(xcn);
	kvb_compositor *xc = &xcn->base;
	ASSERT_EQ(c->split, nullptr);
	ASSERT_NE(c->dp, nullptr);
	// Lavapipe gives no queue of the runtime's own and there is no queue-lock
	// layer: no repaint thread reads the target this case swaps. The case runs
	// the repaint loop itself, one iteration at a time, every one due.
	ASSERT_FALSE(vk_repaint_thread_is_running(c));
	c->repaint_enabled = true;
	c->repaint_forced = true;
	auto set_running = [c](bool on) {
		os_thread_helper_lock(&c->weave_thread);
		c->weave_thread.running = on;
		os_thread_helper_unlock(&c->weave_thread);
	};

	const float red[4] = {1, 0, 0, 1};
	kvb_swapchain *sc = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, red);
	ASSERT_NE(sc, nullptr);
	auto frame = [&]() {
		vkn_test_cycle_image(sc);
		return vkn_test_frame(xc, {{vkn_test_projection(2, 320, 360), {sc, sc}}});
	};

	ASSERT_EQ(frame(), KVB_SUCCESS);
	ASSERT_TRUE(c->armed);

	// The split owns presentation: no display processor and no target here.
	auto *split = static_cast<comp_vk_split *>(calloc(1, sizeof(comp_vk_split)));
	ASSERT_NE(split, nullptr);
	split->display_3d = 1;
	os_mutex_lock(&c->mutex);
	c->split = split;
	kvb_dp_vk_destroy(&c->dp);
	comp_vk_native_target_destroy(&c->target);
	os_mutex_unlock(&c->mutex);

	const uint64_t presents_before = c->present_count;
	EXPECT_EQ(frame(), KVB_SUCCESS) << "a frame the scanout side cannot present is not an error";
	EXPECT_EQ(c->present_count, presents_before);
	EXPECT_FALSE(c->armed) << "nothing was presented, so nothing is repainted";
	float w = 0, h = 0;
	g_dimension_calls = 0;
	EXPECT_FALSE(comp_vk_native_compositor_get_display_dimensions(xcn, &w, &h)) << "the split's processor is gone";
	EXPECT_FLOAT_EQ(w, 0.3f);
	EXPECT_FLOAT_EQ(h, 0.2f);
	kvb_eye_positions eyes{};
	EXPECT_FALSE(comp_vk_native_compositor_get_eye_positions(xcn, &eyes));
	EXPECT_FALSE(vk_dp_request_display_mode(xcn, true)) << "the request went to the split, not deferred";
	EXPECT_FALSE(c->deferred_mode.pending);
	// A due repaint shows nothing: the split has no bridged slot, and nothing
	// is woven on the application's device.
	c->armed = true;
	set_running(true);
	EXPECT_EQ(vk_repaint_iteration(c), VKN_REPAINT_IDLE);
	set_running(false);
	EXPECT_EQ(c->present_count, presents_before);

	// Retired: the weave comes back to the application's device.
	os_mutex_lock(&c->mutex);
	vk_split_retire_locked(c, "the scanout adapter went away", "test_retire");
	os_mutex_unlock(&c->mutex);
	EXPECT_EQ(c->split, nullptr);
	ASSERT_NE(c->dp, nullptr) << "the display processor is rebuilt on the application's device";
	ASSERT_NE(c->target, nullptr) << "and the target for the application's window";

	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(frame(), KVB_SUCCESS);
	}
	EXPECT_EQ(c->present_count, presents_before + 3);
	EXPECT_TRUE(c->armed);
	ASSERT_NE(g_vkn_sim, nullptr);
	EXPECT_EQ(g_vkn_sim->weaves, 3u) << "every frame was woven by the rebuilt processor";
	EXPECT_TRUE(comp_vk_native_compositor_get_display_dimensions(xcn, &w, &h));
	EXPECT_FLOAT_EQ(w, 0.62f);
	EXPECT_FLOAT_EQ(h, 0.35f);
	EXPECT_GE(g_dimension_calls, 1);
	EXPECT_TRUE(vk_dp_request_display_mode(xcn, true));
	// Repaints weave on the application's device again (after the hold that
	// follows the new target).
	set_running(true);
	vkn_repaint_step step = VKN_REPAINT_IDLE;
	for (int i = 0; i < 200 && step != VKN_REPAINT_FIRED && step != VKN_REPAINT_FAILED; i++) {
		step = vk_repaint_iteration(c);
	}
	set_running(false);
	EXPECT_EQ(step, VKN_REPAINT_FIRED);
	EXPECT_EQ(g_vkn_sim->weaves, 4u);

	kvb_swapchain_reference(&sc, nullptr);
	xc->destroy(xc);
}

} // namespace
