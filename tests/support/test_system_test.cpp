// The test system is the seam later tests stand on: what it records and
// answers must be right, or those tests prove nothing.

#include "test_system.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace test_system;

// Checks that the fake swapchain hands out images by release order, not by lowest free index, and
// that it refuses more than eight images.
TEST(TestSystem, SwapchainHandsOutImagesInReleaseOrder)
{
	kvb_swapchain_create_info info{};
	info.width = 64;
	info.height = 32;
	kvb_swapchain *xsc = nullptr;
	// Three images, with one reference held through xsc.
	ASSERT_EQ(swapchain_create(3, info, &xsc), KVB_SUCCESS);
	EXPECT_EQ(xsc->reference, 1u);
	EXPECT_EQ(xsc->image_count, 3u);
	EXPECT_EQ(swapchain_info(xsc).width, 64u);

	uint32_t index = 99;
	// A fresh swapchain hands out 0, 1, 2 in turn.
	for (uint32_t expected = 0; expected < 3; expected++) {
		ASSERT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_SUCCESS);
		EXPECT_EQ(index, expected);
	}
	// All three images are out, so a fourth acquire has nothing to give.
	EXPECT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_ERROR_NO_IMAGE_AVAILABLE);
	// Image 2 is released before image 0, so the next acquire must answer 2, the first one
	// released, although 0 is lower.
	ASSERT_EQ(kvb_swapchain_release_image(xsc, 2), KVB_SUCCESS);
	ASSERT_EQ(kvb_swapchain_release_image(xsc, 0), KVB_SUCCESS);
	ASSERT_EQ(kvb_swapchain_acquire_image(xsc, &index), KVB_SUCCESS);
	EXPECT_EQ(index, 2u);
	// wait_image and barrier_image do no work in the fake, so both succeed at once.
	EXPECT_EQ(kvb_swapchain_wait_image(xsc, 1000, 0), KVB_SUCCESS);
	EXPECT_EQ(kvb_swapchain_barrier_image(xsc, KVB_BARRIER_TO_APP, 0), KVB_SUCCESS);

	// Nine is above the limit of eight images, so creation fails.
	EXPECT_EQ(swapchain_create(9, info, &xsc), KVB_ERROR_ALLOCATION);
	// Dropping the reference with null clears xsc, which the next line checks.
	kvb_swapchain_reference(&xsc, nullptr);
	EXPECT_EQ(xsc, nullptr);
}

TEST(TestSystem, CompositorJournalsAFrameWithItsRecords)
{
	compositor_config config;
	// With the cube slot off it stays null, while the cylinder slot, on by default, is filled.
	config.layer_cube = false;
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(compositor_create(config, nullptr, &xcn), KVB_SUCCESS);
	kvb_compositor *xc = &xcn->base;
	EXPECT_EQ(xc->layer_cube, nullptr);
	EXPECT_NE(xc->layer_cylinder, nullptr);
	// Two, from the two default entries of compositor_config::formats.
	EXPECT_EQ(xc->info.format_count, 2u);
	EXPECT_EQ(xc->info.initial_visible, 1);

	kvb_swapchain_create_info info{};
	info.width = 16;
	info.height = 16;
	kvb_swapchain *xsc = nullptr;
	ASSERT_EQ(kvb_comp_create_swapchain(xc, &info, &xsc), KVB_SUCCESS);
	// The image count comes from config.swapchain_image_count, not from the create info.
	EXPECT_EQ(xsc->image_count, 3u);

	int64_t frame_id = -1, display_time = 0, period = 0;
	ASSERT_EQ(kvb_comp_wait_frame(xc, &frame_id, &display_time, &period), KVB_SUCCESS);
	// The first frame's id is 0, and the period is the configured frame_period_ns.
	EXPECT_EQ(frame_id, 0);
	EXPECT_EQ(period, config.frame_period_ns);
	ASSERT_EQ(kvb_comp_begin_frame(xc, frame_id), KVB_SUCCESS);

	kvb_layer_frame_data frame{};
	frame.frame_id = frame_id;
	frame.display_time_ns = display_time;
	ASSERT_EQ(kvb_comp_layer_begin(xc, &frame), KVB_SUCCESS);
	kvb_layer_data quad{};
	quad.type = KVB_LAYER_QUAD;
	quad.quad.size.x = 0.5f;
	ASSERT_EQ(kvb_comp_layer_quad(xc, nullptr, xsc, &quad), KVB_SUCCESS);
	ASSERT_EQ(kvb_comp_layer_commit(xc, nullptr), KVB_SUCCESS);

	auto journal = compositor_journal(xc);
	std::vector<std::string> ops;
	for (const auto &e : journal) {
		ops.push_back(e.op);
	}
	// Only these six operations were recorded, in call order.
	EXPECT_EQ(ops, std::vector<std::string>(
	                   {"create_swapchain", "wait_frame", "begin_frame", "layer_begin", "layer_quad", "layer_commit"}));
	// Entry 2 is begin_frame, whose first scalar argument is the frame id.
	EXPECT_EQ(journal[2].args[0], frame_id);
	// The journal keeps a copy of the whole record, so it matches the caller's struct byte for
	// byte.
	ASSERT_EQ(journal[3].bytes.size(), sizeof(kvb_layer_frame_data));
	EXPECT_EQ(memcmp(journal[3].bytes.data(), &frame, sizeof(frame)), 0);
	ASSERT_EQ(journal[4].bytes.size(), sizeof(kvb_layer_data));
	EXPECT_EQ(memcmp(journal[4].bytes.data(), &quad, sizeof(quad)), 0);
	// The layer's swapchain is recorded as the same pointer that was passed.
	ASSERT_EQ(journal[4].swapchains.size(), 1u);
	EXPECT_EQ(journal[4].swapchains[0], xsc);

	// Results can be chosen per operation; the fake's unbuilt paths fail.
	compositor_set_result(xc, "layer_commit", KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(kvb_comp_layer_commit(xc, nullptr), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(kvb_comp_import_fence(xc, nullptr, nullptr), KVB_ERROR_NOT_IMPLEMENTED);

	// The swapchain's reference is dropped before the compositor that made it is destroyed.
	kvb_swapchain_reference(&xsc, nullptr);
	kvb_comp_destroy(&xc);
}

TEST(TestSystem, InstanceBuildsTheSystemAroundTheHead)
{
	system_config config;
	config.head.modes = {mode_kind::flat_2d, mode_kind::stereo_3d, mode_kind::quad_3d};
	kvb_instance *xinst = nullptr;
	ASSERT_EQ(instance_create(config, &xinst), KVB_SUCCESS);
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	kvb_system_compositor *xsysc = nullptr;
	ASSERT_EQ(kvb_instance_create_system(xinst, &xsys, &xsysd, &xso, &xsysc), KVB_SUCCESS);

	kvb_device *head = xsysd->static_roles.head;
	ASSERT_NE(head, nullptr);
	EXPECT_EQ(head, state_head(instance_state(xinst)));
	// The system's name is the head's configured name behind a fixed prefix.
	EXPECT_STREQ(xsys->properties.name, "Halvorn: Test Head");
	ASSERT_EQ(head->rendering_mode_count, 3u);
	const kvb_rendering_mode &quad = head->rendering_modes[2];
	EXPECT_EQ(quad.view_count, 4u);
	// quad_3d is a 2 x 2 atlas filling the 3840 x 2160 panel, so each view is 3840 / 2 = 1920
	// pixels wide.
	EXPECT_EQ(quad.view_width_pixels, 1920u);
	EXPECT_EQ(quad.atlas_width_pixels, 3840u);
	EXPECT_EQ(quad.atlas_height_pixels, 2160u);
	EXPECT_FALSE(head->rendering_modes[0].hardware_display_3d);
	// Index 1, the head_config default, which is stereo_3d here.
	EXPECT_EQ(head->hmd->current_rendering_mode, 1u);

	// Selecting a mode through the property, as the OpenXR layer does.
	ASSERT_EQ(kvb_device_set_property(head, KVB_DEVICE_PROPERTY_RENDERING_MODE, 2), KVB_SUCCESS);
	EXPECT_EQ(head->hmd->current_rendering_mode, 2u);

	EXPECT_FALSE(xsysc->info.is_service);
	EXPECT_NE(xsysc->xmcc, nullptr);
	// Service mode sets is_service and takes away the multi-compositor control.
	set_service_mode(xsysc, true);
	EXPECT_TRUE(xsysc->info.is_service);
	EXPECT_EQ(xsysc->xmcc, nullptr);

	kvb_eye_positions eyes{};
	// The eye source is not marked valid until positions are set.
	EXPECT_FALSE(get_eye_positions(instance_state(xinst), &eyes));
	eyes.count = 2;
	eyes.eyes[1].x = 0.03f;
	eyes.valid = 1;
	set_eye_positions(instance_state(xinst), eyes);
	kvb_eye_positions got{};
	EXPECT_TRUE(get_eye_positions(instance_state(xinst), &got));
	EXPECT_EQ(got.eyes[1].x, 0.03f);

	// Objects are destroyed in reverse order of creation, with the instance last.
	kvb_syscomp_destroy(&xsysc);
	kvb_space_overseer_destroy(&xso);
	kvb_system_devices_destroy(&xsysd);
	kvb_system_destroy(&xsys);
	kvb_instance_destroy(&xinst);
}

TEST(TestSystem, ConfiguredFailures)
{
	system_config config;
	config.instance_create_result = KVB_ERROR_IPC_VERSION_SKEW;
	kvb_instance *xinst = nullptr;
	// A configured failure creates nothing and leaves xinst null.
	EXPECT_EQ(instance_create(config, &xinst), KVB_ERROR_IPC_VERSION_SKEW);
	EXPECT_EQ(xinst, nullptr);

	config.instance_create_result = KVB_SUCCESS;
	config.no_head = true;
	ASSERT_EQ(instance_create(config, &xinst), KVB_SUCCESS);
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	kvb_system_compositor *xsysc = nullptr;
	ASSERT_EQ(kvb_instance_create_system(xinst, &xsys, &xsysd, &xso, &xsysc), KVB_SUCCESS);
	EXPECT_EQ(xsysd->static_roles.head, nullptr);
	// With no head and no configured devices, the system holds no devices at all.
	EXPECT_EQ(xsysd->xdev_count, 0u);
	kvb_syscomp_destroy(&xsysc);
	kvb_space_overseer_destroy(&xso);
	kvb_system_devices_destroy(&xsysd);
	kvb_system_destroy(&xsys);
	kvb_instance_destroy(&xinst);
}

} // namespace
