// The shared Vulkan helpers against the fake device: one-shot submissions,
// fence import, capability fallbacks, usage and memory choices, and the
// physical-device choice as pure functions over device lists.
#include "vk_fake.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

/*
 *
 * One-shot submissions.
 *
 */

struct one_shot_case
{
	// Shown by SCOPED_TRACE, so a failing expectation names the row it came from.
	const char *label;
	// Result the fake hands back from vkQueueSubmit in this row.
	VkResult submit;
	// Results the fake hands back from successive vkWaitForFences calls, front first.
	std::deque<VkResult> waits;
	VkResult expected;
	// How many "not finished after" warnings are expected: the helper logs one for each wait round
	// that returns VK_TIMEOUT.
	size_t warnings;
	// False means the helper returned without freeing the command buffer or destroying the fence,
	// and logged that it leaks them.
	bool released; // command buffer and fence released
};

// Runs vk_cmd_end_submit_wait_and_free_cmd_buffer_locked against the fake with a scripted submit
// result and wait results, and checks four things: the returned result, the number of round
// warnings, that the wait loop never goes past VK_ONE_SHOT_WAIT_ROUNDS, and whether the buffer and
// fence were released or leaked.
TEST(VkOneShot, WaitRoundsAndWhatIsReleased)
{
	// A one-letter alias keeps the timeout scripts short.
	const VkResult T = VK_TIMEOUT;
	// In "never signals", twelve timeouts are queued, more than the loop uses, so the round limit
	// ends the wait; ten warnings means one per round. Device loss ends the loop at its first wait
	// with no warning, and since the result is not success both objects are leaked. A refused
	// submit never waits, yet both objects are still released.
	const one_shot_case cases[] = {
	    {"done at once", VK_SUCCESS, {}, VK_SUCCESS, 0, true},
	    {"done in the third round (2.5 s)", VK_SUCCESS, {T, T, VK_SUCCESS}, VK_SUCCESS, 2, true},
	    {"never signals", VK_SUCCESS, {T, T, T, T, T, T, T, T, T, T, T, T}, VK_TIMEOUT, 10, false},
	    {"device lost while waiting", VK_SUCCESS, {VK_ERROR_DEVICE_LOST}, VK_ERROR_DEVICE_LOST, 0, false},
	    {"submit refused", VK_ERROR_OUT_OF_DEVICE_MEMORY, {}, VK_ERROR_OUT_OF_DEVICE_MEMORY, 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// A fresh fake and a fresh log capture per row, so every counter and message count starts
		// at zero.
		fake_vk f;
		log_capture log;
		f.submit_result = c.submit;
		f.wait_results = c.waits;
		// The pool is null and the buffer is a dummy value, because the helper only hands both to
		// functions in the bundle's table, which here are the fake's.
		VkResult ret = vk_cmd_end_submit_wait_and_free_cmd_buffer_locked(&f.vk, f.vk.main_queue, VK_NULL_HANDLE,
		                                                                 reinterpret_cast<VkCommandBuffer>(1));
		EXPECT_EQ(ret, c.expected);
		EXPECT_EQ(log.count_containing("vkWaitForFences not finished after"), c.warnings);
		EXPECT_LE(f.wait_calls, VK_ONE_SHOT_WAIT_ROUNDS);
		// One fence in every row, even when the submit is refused, because the helper creates the
		// fence before it submits.
		ASSERT_EQ(f.fences.size(), 1u);
		EXPECT_EQ(f.fence_flags[0], 0u) << "the one-shot fence starts unsignalled";
		EXPECT_EQ(f.cmd_freed, c.released ? 1 : 0);
		EXPECT_EQ(f.fences_destroyed, c.released ? 1 : 0);
		// The leak is logged exactly once when the objects are kept, and never otherwise.
		EXPECT_EQ(log.count_containing("leaking its command buffer and fence"), c.released ? 0u : 1u);
	}
}

/*
 *
 * Fences imported from a handle.
 *
 */

// The compositor waits on a client's fence before it reads the client's
// images: the wait must not succeed before the client's work is done.
TEST(VkFenceImport, WaitFollowsTheExportersPayload)
{
	// Two fake behaviours for an import: it either replaces the fence's payload with the client's,
	// or leaves the fence's own state in place.
	struct
	{
		const char *label;
		bool import_keeps_state;
	} cases[] = {
	    {"import takes over the payload", false},
	    {"import leaves the fence's own state", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		fake_vk f;
		f.enable_fence_win32();
		// With fence state tracking on, the fake's waits follow the fence's payload, which an
		// import may point at client_work.
		f.use_fence_state = true;
		f.import_keeps_state = c.import_keeps_state;
		fake_payload client_work;
		f.import_payload = &client_work;

		VkFence fence = VK_NULL_HANDLE;
		// A successful create must make exactly one import call and one fence.
		ASSERT_EQ(vk_create_fence_sync_from_native(&f.vk, reinterpret_cast<HANDLE>(0x55), &fence), VK_SUCCESS);
		ASSERT_EQ(f.import_flags.size(), 1u);
		// The test requires no temporary bit, so the fence keeps the client's payload for as long
		// as it exists.
		EXPECT_EQ(f.import_flags[0] & VK_FENCE_IMPORT_TEMPORARY_BIT, 0u) << "a permanent import";
		// The fence starts unsignalled, so its own initial state cannot let a wait through.
		EXPECT_EQ(f.fence_flags[0] & VK_FENCE_CREATE_SIGNALED_BIT, 0u);

		// A zero timeout only polls, so VK_TIMEOUT here means the fence is not signalled yet.
		EXPECT_EQ(f.vk.vkWaitForFences(f.vk.device, 1, &fence, VK_TRUE, 0), VK_TIMEOUT)
		    << "waiting before the client signals returned at once";
		client_work.signalled = true;
		// When the import keeps the fence's own state, the client's signal never reaches the
		// fence, so this row checks only that it does not succeed early.
		if (!c.import_keeps_state) {
			EXPECT_EQ(f.vk.vkWaitForFences(f.vk.device, 1, &fence, VK_TRUE, 0), VK_SUCCESS);
		}
		f.vk.vkDestroyFence(f.vk.device, fence, nullptr);
	}
}

// Without VK_KHR_external_fence_win32 (Wine) nothing is created.
TEST(VkFenceImport, MissingWin32FenceCommandsRefuseBeforeCreatingAnything)
{
	// The default fake enables no Win32 fence commands, and every call below must refuse before it
	// creates or submits anything.
	fake_vk f;
	log_capture log;
	VkFence fence = VK_NULL_HANDLE;
	HANDLE handle = nullptr;
	VkSemaphore sem = VK_NULL_HANDLE;
	EXPECT_EQ(vk_create_fence_sync_from_native(&f.vk, reinterpret_cast<HANDLE>(1), &fence),
	          VK_ERROR_EXTENSION_NOT_PRESENT);
	EXPECT_EQ(vk_create_and_submit_fence_native(&f.vk, &handle), VK_ERROR_EXTENSION_NOT_PRESENT);
	EXPECT_EQ(create_semaphore_from_native(&f.vk, VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_WIN32_BIT, nullptr,
	                                       reinterpret_cast<HANDLE>(1), &sem),
	          VK_ERROR_EXTENSION_NOT_PRESENT);
	// The timeline semaphore helper reports a missing feature rather than a missing extension.
	EXPECT_EQ(vk_create_timeline_semaphore_and_native(&f.vk, &sem, &handle), VK_ERROR_FEATURE_NOT_PRESENT);
	EXPECT_TRUE(f.fences.empty());
	EXPECT_EQ(f.semaphores_created, 0);
	EXPECT_EQ(f.submits, 0);
	// Only the two fence calls are expected to log this message; the semaphore import refuses
	// without it.
	EXPECT_EQ(log.count_containing("VK_KHR_external_fence_win32 is not enabled on this device"), 2u);
	EXPECT_EQ(log.count_containing("No timeline semaphore type supported for export/import."), 1u);
}

/*
 *
 * Usage, memory and state creators.
 *
 */

TEST(VkUsage, MissingFeatureGivesNoUsageAndNamesTheBit)
{
	fake_vk f;
	log_capture log;
	// The optimal features lack COLOR_ATTACHMENT, so the COLOR request cannot be met.
	f.optimal_features = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
	const auto bits = static_cast<kvb_swapchain_usage_bits>(KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED);
	// One unmet bit gives no usage at all, not just the sampled usage that could be met, and the
	// log names both the requested bit and the missing feature.
	EXPECT_EQ(vk_csci_get_image_usage_flags(&f.vk, VK_FORMAT_R8G8B8A8_UNORM, bits), 0u);
	ASSERT_EQ(log.count_containing("vk_csci_get_image_usage_flags"), 1u);
	EXPECT_EQ(log.count_containing("KVB_SWAPCHAIN_USAGE_COLOR requested but VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT"),
	          1u);

	// Once the feature is present, each requested bit maps to its image usage bit.
	f.optimal_features |= VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
	EXPECT_EQ(vk_csci_get_image_usage_flags(&f.vk, VK_FORMAT_R8G8B8A8_UNORM, bits),
	          static_cast<VkImageUsageFlags>(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT));
}

// A combined depth-stencil format gets both aspects in barriers but only depth in a sampled view.
// The compressed BC1 format gets the colour aspect in barriers but no view aspect for sampled
// usage.
TEST(VkUsage, AspectAndLayoutByFormat)
{
	struct
	{
		VkFormat format;
		VkImageAspectFlags barrier;
		VkImageAspectFlags view;
		VkImageLayout layout;
	} cases[] = {
	    {VK_FORMAT_B8G8R8A8_SRGB, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
	     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
	    {VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_ASPECT_DEPTH_BIT,
	     VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
	    {VK_FORMAT_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, VK_IMAGE_ASPECT_STENCIL_BIT,
	     VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
	    {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
	     VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
	    {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(vk_format_string(c.format));
		EXPECT_EQ(vk_csci_get_barrier_aspect_mask(c.format), c.barrier);
		EXPECT_EQ(vk_csci_get_image_view_aspect(c.format, KVB_SWAPCHAIN_USAGE_SAMPLED), c.view);
		EXPECT_EQ(vk_csci_get_barrier_optimal_layout(c.format), c.layout);
	}
	// Unordered access adds input attachment reads, and colour adds colour attachment reads and
	// writes.
	EXPECT_EQ(vk_csci_get_barrier_access_mask(static_cast<kvb_swapchain_usage_bits>(
	              KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS | KVB_SWAPCHAIN_USAGE_COLOR)),
	          static_cast<VkAccessFlags>(VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT |
	                                     VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT));
}

TEST(VkMemory, TypeSearchHonoursBitsAndFlags)
{
	fake_vk f;
	VkPhysicalDeviceMemoryProperties &mp = f.vk.device_memory_props;
	// Three types: host visible only, device local only, and both.
	mp.memoryTypeCount = 3;
	mp.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
	mp.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
	mp.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
	// 99 is a sentinel that shows whether the function wrote the output.
	uint32_t type = 99;
	// Mask 0x7 allows types 0 to 2. Both 1 and 2 are device local, and the first match wins,
	// giving 1.
	EXPECT_TRUE(vk_get_memory_type(&f.vk, 0x7, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &type));
	EXPECT_EQ(type, 1u);
	// Mask 0x5 allows only types 0 and 2, and only type 2 has both flags.
	EXPECT_TRUE(vk_get_memory_type(&f.vk, 0x5,
	                               VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, &type));
	EXPECT_EQ(type, 2u);
	type = 99;
	// A zero mask allows no type: the call fails and leaves the output at 99.
	EXPECT_FALSE(vk_get_memory_type(&f.vk, 0, 0, &type));
	EXPECT_EQ(type, 99u);
}

// With descriptor_count set but no per-descriptor counts, the pool gets no size entries. Each
// non-zero per-descriptor count adds one entry, so two counts give two.
TEST(VkStateCreators, PoolWithoutCountsHasNoPoolSizes)
{
	fake_vk f;
	vk_descriptor_pool_info info{};
	info.descriptor_count = 4;
	VkDescriptorPool pool = VK_NULL_HANDLE;
	EXPECT_EQ(vk_create_descriptor_pool(&f.vk, &info, &pool), VK_SUCCESS);
	EXPECT_EQ(f.last_pool_size_count, 0u);
	info.sampler_per_descriptor_count = 2;
	info.storage_buffer_per_descriptor_count = 1;
	EXPECT_EQ(vk_create_descriptor_pool(&f.vk, &info, &pool), VK_SUCCESS);
	EXPECT_EQ(f.last_pool_size_count, 2u);
}

TEST(VkImageCollection, NineNativeImagesFailBeforeTouchingAHandle)
{
	fake_vk f;
	kvb_swapchain_create_info info{};
	kvb_image_native natives[9]{};
	for (auto &n : natives) {
		// An invalid value in every slot, so any use of a handle before the count check would
		// show.
		n.handle = reinterpret_cast<kvb_native_handle>(static_cast<uintptr_t>(0xdead)); // not a handle
	}
	vk_image_collection ic{};
	// Both the import and the allocation refuse nine images with OUT_OF_HOST_MEMORY.
	EXPECT_EQ(vk_ic_from_natives(&f.vk, &info, natives, 9, &ic), VK_ERROR_OUT_OF_HOST_MEMORY);
	EXPECT_EQ(vk_ic_allocate(&f.vk, &info, 9, &ic), VK_ERROR_OUT_OF_HOST_MEMORY);
}

/*
 *
 * Physical-device choice.
 *
 */

namespace {

// Builds a device summary, with a LUID of zero unless one is given.
vk_physical_device_summary
dev(VkPhysicalDeviceType type, const char *name, uint64_t luid = 0)
{
	return vk_physical_device_summary{type, name, luid};
}

} // namespace

// The rows fix the rules. An empty list gives -1, and a lone CPU device is still chosen.
// Integrated beats CPU, and discrete beats integrated, with ties going to the lower index. Virtual
// beats both CPU and other.
TEST(VkDeviceChoice, RankByTypeFirstOfTheBestWins)
{
	const auto D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
	const auto I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
	const auto C = VK_PHYSICAL_DEVICE_TYPE_CPU;
	const auto V = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
	const auto O = VK_PHYSICAL_DEVICE_TYPE_OTHER;
	struct
	{
		const char *label;
		std::vector<vk_physical_device_summary> devices;
		int expected;
	} cases[] = {
	    {"empty", {}, -1},
	    {"lavapipe alone", {dev(C, "llvmpipe")}, 0},
	    {"cpu then integrated", {dev(C, "cpu"), dev(I, "igpu")}, 1},
	    {"two discrete: the first", {dev(I, "igpu"), dev(D, "d0"), dev(D, "d1")}, 1},
	    {"virtual beats cpu", {dev(O, "other"), dev(C, "cpu"), dev(V, "virt")}, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(vk_rank_physical_devices(c.devices.data(), static_cast<uint32_t>(c.devices.size())), c.expected);
	}
}

TEST(VkDeviceChoice, RenderAdapterLuidOverridesTheRankedPick)
{
	fake_vk f;
	log_capture log;
	const auto D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
	vk_physical_device_summary devices[] = {dev(D, "d0", 0x11), dev(D, "d1", 0x22)};
	// Before the render adapter LUID is set, the ranked pick is used: the first discrete device.
	EXPECT_EQ(vk_pick_physical_device(&f.vk, devices, 2), 0);
	f.vk.render_adapter_luid = 0x22;
	// A LUID that matches device 1 overrides the rank and logs the choice.
	EXPECT_EQ(vk_pick_physical_device(&f.vk, devices, 2), 1);
	EXPECT_EQ(log.count_containing("ADR-037 render adapter: selecting device 1 (d1)"), 1u);
	f.vk.render_adapter_luid = 0x33;
	// A LUID that matches no device falls back to the ranked pick and logs that fallback.
	EXPECT_EQ(vk_pick_physical_device(&f.vk, devices, 2), 0);
	EXPECT_EQ(log.count_containing("no Vulkan device on the resolved render adapter"), 1u);
}

TEST(VkDeviceChoice, ForcedGpuValues)
{
	const auto I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
	const auto C = VK_PHYSICAL_DEVICE_TYPE_CPU;
	// The first `count` of: a CPU device, an integrated GPU, a CPU device on
	// the scanout adapter.
	const vk_physical_device_summary devices[] = {dev(C, "cpu-a"), dev(I, "igpu0"), dev(C, "cpu0", 0xabc)};
	struct
	{
		const char *value;
		// Only the first count devices are visible, so "2" over two devices is out of range.
		uint32_t count;
		uint64_t scanout_luid;
		bool has_properties2;
		// -1 means nothing is forced and normal selection applies.
		int expected;
		const char *message; // the warning the decision logs, or null for none
	} cases[] = {
	    {nullptr, 3, 0, true, -1, nullptr},
	    {"", 3, 0, true, -1, nullptr},
	    {"1", 3, 0, true, 1, "HVN_VK_FORCE_GPU=1: forcing device index 1"},
	    {"2", 2, 0, true, -1, "HVN_VK_FORCE_GPU=2: only 2 devices present — ignoring"},
	    {"igpu", 3, 0, true, 1, "HVN_VK_FORCE_GPU=igpu: selecting device 1 (igpu0)"},
	    {"integrated", 3, 0, true, 1, "HVN_VK_FORCE_GPU=integrated: selecting device 1 (igpu0)"},
	    {"Integrated", 3, 0, true, -1, "HVN_VK_FORCE_GPU=Integrated: unrecognized value — ignoring"},
	    {"dgpu", 3, 0, true, -1, "HVN_VK_FORCE_GPU=dgpu: no such device type present — using normal selection"},
	    {"scanout", 3, 0, true, -1, nullptr},
	    {"scanout", 3, 0xabc, false, -1, "HVN_VK_FORCE_GPU=scanout: no vkGetPhysicalDeviceProperties2 — ignoring"},
	    {"scanout", 3, 0xabc, true, 2, "HVN_VK_FORCE_GPU=scanout: selecting device 2 (cpu0), the panel's scanout adapter"},
	    {"scanout", 3, 0xdef, true, -1, "no Vulkan device on the panel's scanout adapter — using normal selection"},
	    {"gpu0", 3, 0, true, -1, "HVN_VK_FORCE_GPU=gpu0: unrecognized value — ignoring"},
	};
	for (const auto &c : cases) {
		// The trace names the value, or "(unset)" for a null value, and the visible count.
		SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(unset)") + " over " + std::to_string(c.count));
		fake_vk f;
		log_capture log;
		// Only the scanout rows need a LUID; zero leaves "scanout" with nothing to match, and it
		// is ignored without a log line.
		f.vk.scanout_adapter_luid = c.scanout_luid;
		EXPECT_EQ(vk_forced_gpu_index_from_value(&f.vk, c.value, devices, c.count, c.has_properties2), c.expected);
		if (c.message != nullptr) {
			EXPECT_EQ(log.count_containing(c.message), 1u) << c.message;
		} else {
			// For rows with no warning, no log line may mention the variable at all: null, empty
			// and scanout-without-LUID stay silent.
			EXPECT_EQ(log.count_containing("HVN_VK_FORCE_GPU"), 0u);
		}
	}
}
