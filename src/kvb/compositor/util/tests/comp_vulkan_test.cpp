// The compositor's own Vulkan start-up on lavapipe under Wine: device
// creation with the priority fallback, the format probe, the Win32 handle
// capabilities (absent under Wine) and the 2D background teardown.
#include "comp_base.h"
#include "vk_test_device.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// True when at least one captured line contains text, for checks that need the message to be
// present rather than an exact count of it.
bool
log_has(const log_capture &log, const std::string &text)
{
	return log.count_containing(text) > 0;
}

} // namespace

// Without a global-priority extension, REALTIME and HIGH are refused and the
// device comes up at MEDIUM.
TEST(CompVulkanStartup, PriorityFallsBackToMediumWithoutTheExtension)
{
	// The capture is made before the device so that the priority messages logged while the device
	// is created land in it.
	log_capture log;
	vk_test_device dev;
	ASSERT_TRUE(dev.ok()) << "no Vulkan device (lavapipe under Wine needs the X display)";
	// Neither global-priority flag may be set on the bundle, which is the precondition for
	// expecting the MEDIUM message exactly once.
	EXPECT_FALSE(dev.vk.has_EXT_global_priority || dev.vk.has_KHR_global_priority);
	EXPECT_EQ(log.count_containing("Created device and GRAPHICS queue with QUEUE_GLOBAL_PRIORITY_MEDIUM."), 1u);
	EXPECT_NE(dev.vk.main_queue, nullptr);
	EXPECT_EQ(dev.results.selected_gpu_index, dev.vk.physical_device_index);
	// client index -1: the selected device is suggested, same UUID.
	EXPECT_EQ(dev.results.client_gpu_index, dev.results.selected_gpu_index);
	// The whole VK_UUID_SIZE byte array must match, not only the index.
	EXPECT_EQ(std::memcmp(dev.results.client_gpu_deviceUUID, dev.results.selected_gpu_deviceUUID, VK_UUID_SIZE), 0);
}

// With the extensions offered, the strongest priority the device accepts
// wins, walking down REALTIME, HIGH, MEDIUM.
TEST(CompVulkanStartup, PriorityWalksDownFromRealtime)
{
	const char *exts[] = {"VK_KHR_global_priority", "VK_EXT_global_priority"};
	log_capture log;
	// The two extension names are requested with an explicit count of 2, which must match the
	// length of exts.
	vk_test_device dev(exts, 2);
	ASSERT_TRUE(dev.ok());
	const char *names[] = {"QUEUE_GLOBAL_PRIORITY_REALTIME", "QUEUE_GLOBAL_PRIORITY_HIGH",
	                       "QUEUE_GLOBAL_PRIORITY_MEDIUM"};
	// Stays -1 when no "Created device" message matches, which the ASSERT_GE below turns into a
	// failure.
	int created = -1;
	// Keeps the last matching index: if only the HIGH message is logged, created is 1, and one
	// NOT_PERMITTED refusal (REALTIME) is then expected.
	for (int i = 0; i < 3; i++) {
		if (log_has(log, std::string("Created device and GRAPHICS queue with ") + names[i] + ".")) {
			created = i;
		}
	}
	ASSERT_GE(created, 0);
	// Every stronger priority was tried and refused first.
	EXPECT_EQ(log.count_containing("vkCreateDevice: VK_ERROR_NOT_PERMITTED"), size_t(created));
	// When the device took neither extension, the walk has to end at MEDIUM (index 2), so two
	// refusals were counted above.
	if (!(dev.vk.has_EXT_global_priority || dev.vk.has_KHR_global_priority)) {
		EXPECT_EQ(created, 2);
	}
}

TEST(CompVulkanStartup, FormatProbeLogsAllTwentyCandidates)
{
	vk_test_device dev;
	ASSERT_TRUE(dev.ok());
	comp_vulkan_formats formats;
	// Every byte is set non-zero first, so a flag the check leaves unwritten does not read as
	// false.
	std::memset(&formats, 0xff, sizeof(formats));
	comp_vulkan_formats_check(&dev.vk, &formats);

	// Captured only after the check, so its one expected line is the whole formats table, with
	// each entry on its own tab-indented line.
	log_capture log;
	comp_vulkan_formats_log(U_LOGGING_INFO, &formats);
	const auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	const std::string &text = lines[0];
	EXPECT_NE(text.find("Supported formats:"), std::string::npos);
	const char *names[] = {"R8G8B8A8_SRGB", "B8G8R8A8_SRGB", "R16G16B16A16_UNORM", "R16G16B16A16_SFLOAT",
	                       "R8G8B8A8_UNORM", "B8G8R8A8_UNORM", "R16G16B16_UNORM", "R16G16B16_SFLOAT",
	                       "R8G8B8_SRGB", "R8G8B8_UNORM", "B8G8R8_UNORM", "A2B10G10R10_UNORM_PACK32",
	                       "R5G6B5_UNORM_PACK16", "R32_SFLOAT", "D32_SFLOAT", "D16_UNORM",
	                       "X8_D24_UNORM_PACK32", "D24_UNORM_S8_UINT", "D32_SFLOAT_S8_UINT", "S8_UINT"};
	// Reads the struct as 20 consecutive bools in the same order as names; the loop depends on
	// that layout matching.
	const bool *flags = reinterpret_cast<const bool *>(&formats);
	size_t last = 0;
	uint32_t supported = 0;
	for (int i = 0; i < 20; i++) {
		SCOPED_TRACE(names[i]);
		std::string entry = std::string("\n\tVK_FORMAT_") + names[i] + ": " + (flags[i] ? "true" : "false");
		size_t at = text.find(entry);
		ASSERT_NE(at, std::string::npos) << text;
		// Positions must strictly increase, so the log keeps the candidate order; last starts at
		// 0, before the "Supported formats:" header.
		EXPECT_GT(at, last) << "candidates in order";
		last = at;
		supported += flags[i] ? 1 : 0;
	}
	kvb_compositor_info info;
	std::memset(&info, 0, sizeof(info));
	comp_vulkan_formats_copy_to_info(&formats, &info);
	// format_count has to equal the number of flags that read true.
	EXPECT_EQ(info.format_count, supported);
	// A format is offered only when it can cross to a client as an opaque
	// Win32 handle: without the extension (Wine) none is.
	if (!vk_has_external_memory_win32(&dev.vk)) {
		EXPECT_EQ(supported, 0u);
	}
}

// Under Wine 10 the *_win32 external memory, semaphore and fence extensions
// are absent: the bundle says so and every Win32-handle path refuses cleanly.
TEST(CompVulkanStartup, MissingWin32HandleExtensionsAreReportedAndRefused)
{
	vk_test_device dev;
	ASSERT_TRUE(dev.ok());
	// Skips unless all three Win32 handle extensions are absent.
	if (vk_has_external_memory_win32(&dev.vk) || vk_has_external_fence_win32(&dev.vk) ||
	    vk_has_external_semaphore_win32(&dev.vk)) {
		GTEST_SKIP() << "this platform has the Win32 handle extensions";
	}
	// A value-initialised vk_bundle_external is the state with no handle type reported; the
	// bundle's copy must match it byte for byte.
	const vk_bundle_external none{};
	EXPECT_EQ(std::memcmp(&dev.vk.external, &none, sizeof(none)), 0) << "no Win32 handle type reported";
	EXPECT_FALSE(vk_can_import_and_export_timeline_semaphore(&dev.vk));

	log_capture log;
	kvb_compositor_fence *fence = nullptr;
	// A non-null dummy handle of 1 must still be refused with KVB_ERROR_VULKAN, and the out
	// pointer must stay null.
	EXPECT_EQ(comp_fence_import(&dev.vk, reinterpret_cast<kvb_native_handle>(1), &fence), KVB_ERROR_VULKAN);
	EXPECT_EQ(fence, nullptr);
	kvb_compositor_semaphore *sem = nullptr;
	kvb_native_handle handle = nullptr;
	EXPECT_EQ(comp_semaphore_create(&dev.vk, &handle, &sem), KVB_ERROR_VULKAN);
	EXPECT_EQ(sem, nullptr);

	// A small request (4 x 4, one face, one layer, one mip, colour and sampled usage) that the
	// missing extension alone is expected to refuse.
	kvb_swapchain_create_info info{};
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = VK_FORMAT_R8G8B8A8_UNORM;
	info.width = info.height = 4;
	info.face_count = info.array_size = info.mip_count = 1;
	kvb_image_native native{};
	VkImage image = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	EXPECT_EQ(vk_create_image_from_native(&dev.vk, &info, &native, &image, &memory), VK_ERROR_EXTENSION_NOT_PRESENT);
	EXPECT_TRUE(log_has(log, "VK_KHR_external_memory_win32 is not enabled on this device"));
}

TEST(CompVulkanStartup, OneShotSubmissionRunsOnTheDevice)
{
	vk_test_device dev;
	ASSERT_TRUE(dev.ok());
	const float grey[4] = {0.5f, 0.5f, 0.5f, 1.0f};
	// A grey fill first, so that reading back red shows the submitted clear really ran.
	vk_test_image img = dev.make_image(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, grey);
	ASSERT_NE(img.image, VK_NULL_HANDLE);
	const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
	ASSERT_TRUE(dev.run([&](VkCommandBuffer cmd) {
		const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		// The clear is a transfer write in the GENERAL layout, so the image moves there from
		// COLOR_ATTACHMENT_OPTIMAL and is returned to that layout afterwards.
		vk_cmd_image_barrier_gpu(&dev.vk, cmd, img.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
		                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL, range);
		VkClearColorValue c;
		std::memcpy(c.float32, red, sizeof(red));
		dev.vk.vkCmdClearColorImage(cmd, img.image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
		vk_cmd_image_barrier_gpu(&dev.vk, cmd, img.image, VK_ACCESS_TRANSFER_WRITE_BIT,
		                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL,
		                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range);
	}));
	auto px = dev.read(img);
	// 4 x 4 RGBA8 gives 64 bytes: px[0] is the first pixel's red (255), px[1] its green (0), and
	// px[63] the last pixel's alpha (255).
	ASSERT_EQ(px.size(), 64u);
	EXPECT_EQ(px[0], 255);
	EXPECT_EQ(px[1], 0);
	EXPECT_EQ(px[63], 255);
	dev.destroy_image(img);
}

TEST(CompBg2d, TeardownFreesWhatExistsAndCountsLiveImages)
{
	// Never created: nothing freed, nothing counted.
	comp_bg2d empty{};
	// The counter is process-wide, so it is compared against this baseline.
	const uint32_t before = comp_bg2d_live_teardown_count();
	comp_bg2d_teardown(&empty, nullptr);
	// Both a zeroed background and a null pointer, each with a null bundle, must count nothing.
	comp_bg2d_teardown(nullptr, nullptr);
	EXPECT_EQ(comp_bg2d_live_teardown_count(), before);

	vk_test_device dev;
	ASSERT_TRUE(dev.ok());
	// The queue waits stay on while HVN_BG2D_SYNC is unset.
	EXPECT_TRUE(bg2d_sync_enabled()) << "HVN_BG2D_SYNC unset keeps the queue waits";
	const float black[4] = {0, 0, 0, 1};
	vk_test_image img = dev.make_image(VK_FORMAT_R8G8B8A8_UNORM, 4, 4, black);
	// A hand-built live background takes over the test image's handles and a malloc'd pixel
	// buffer, and the teardown releases them, so the test does not destroy img itself.
	comp_bg2d bg{};
	bg.image = img.image;
	bg.memory = img.memory;
	bg.view = img.view;
	bg.live = true;
	bg.valid = true;
	bg.generation = 5;
	bg.width = 4;
	bg.height = 4; // the owner's: left alone
	bg.pixels = static_cast<uint8_t *>(malloc(64));
	bg.pixels_size = 64;
	comp_bg2d_teardown(&bg, &dev.vk);
	// Exactly one live teardown is counted.
	EXPECT_EQ(comp_bg2d_live_teardown_count(), before + 1);
	EXPECT_EQ(bg.image, VK_NULL_HANDLE);
	EXPECT_EQ(bg.view, VK_NULL_HANDLE);
	EXPECT_EQ(bg.memory, VK_NULL_HANDLE);
	EXPECT_EQ(bg.pixels, nullptr);
	// The generation is reset to 0 while width and height keep their values.
	EXPECT_EQ(bg.generation, 0u);
	EXPECT_FALSE(bg.live);
	EXPECT_EQ(bg.height, 4u);
}
