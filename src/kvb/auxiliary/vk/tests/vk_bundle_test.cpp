// The bundle's plug-in layout, its function list, queues and name tables.
#include "vk_fake.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

// The two numbers are fixed by the plug-in layout. Adding, removing or resizing any field in front
// of the function table, or anywhere in the bundle, moves one of them and fails here.
TEST(VkBundleLayout, AbiAnswersMatchTheLayout)
{
	EXPECT_EQ(vk_bundle_get_abi_size(), 2112u);
	EXPECT_EQ(vk_bundle_get_abi_functions_offset(), 720u);
	EXPECT_EQ(sizeof(vk_bundle), size_t{vk_bundle_get_abi_size()});
}

// Each slot is one 8-byte pointer, so slot i lies at 720 + 8 * i; for example, slot 47 lies at 720
// + 376 = 1096. A slot with a null name is reserved, and every other name must appear exactly
// once, which the set insert checks.
TEST(VkBundleLayout, FunctionSlotsAreContiguousAndNamedOnce)
{
	const vk_bundle_function_slot *slots = vk_bundle_function_slots();
	std::set<std::string> names;
	int reserved = 0;
	for (uint32_t i = 0; i < VK_BUNDLE_FUNCTION_COUNT; i++) {
		SCOPED_TRACE("slot " + std::to_string(i));
		EXPECT_EQ(slots[i].offset, 720u + 8u * i);
		if (slots[i].name == nullptr) {
			reserved++;
		} else {
			EXPECT_TRUE(names.insert(slots[i].name).second) << slots[i].name;
		}
	}
	// Twenty-one reserved slots in all; any change to this count means a slot was added or
	// removed.
	EXPECT_EQ(reserved, 13 + 1 + 7);
	EXPECT_STREQ(slots[0].name, "vkGetInstanceProcAddr");
	EXPECT_STREQ(slots[3].name, "vkDestroyInstance");
	EXPECT_STREQ(slots[47].name, "vkDestroyDevice");
	EXPECT_STREQ(slots[VK_BUNDLE_FUNCTION_COUNT - 1].name, "vkCmdClearAttachments");
	// The last slot's 8 bytes end exactly where scanout_adapter_luid begins, so nothing sits
	// between the function table and that field.
	EXPECT_EQ(slots[VK_BUNDLE_FUNCTION_COUNT - 1].offset + 8u, offsetof(vk_bundle, scanout_adapter_luid));
}

// The fake's vkGetDeviceQueue counts every fetch. A repeated (family, index) pair must reuse its
// entry without fetching again, and the test expects room for two distinct queues, so the third
// insertion is refused with one log line and no fetch.
TEST(VkBundleQueues, SameQueueTwiceIsOneEntryAndAThirdIsRefused)
{
	fake_vk f;
	log_capture log;
	// The fake's constructor fills entry 0 with its own main queue; clearing every entry makes all
	// three insertions go through vkGetDeviceQueue.
	for (auto &q : f.vk.queues) {
		q.queue = VK_NULL_HANDLE;
	}
	vk_bundle_queue *a = vk_insert_get_queue(&f.vk, 0, 0);
	vk_bundle_queue *again = vk_insert_get_queue(&f.vk, 0, 0);
	vk_bundle_queue *b = vk_insert_get_queue(&f.vk, 1, 0);
	vk_bundle_queue *c = vk_insert_get_queue(&f.vk, 2, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, again);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	EXPECT_EQ(c, nullptr);
	EXPECT_EQ(f.queues_fetched, 2);
	EXPECT_EQ(log.count_containing("failed to find a free queue, max queues reached"), 1u);
}

// Every submit and idle wait on a bundle queue holds that queue's mutex.
TEST(VkBundleQueues, SubmitsAndIdleWaitsHoldTheQueueMutex)
{
	fake_vk f;
	EXPECT_EQ(vk_queue_submit_locked(&f.vk, f.vk.main_queue, 0, nullptr, VK_NULL_HANDLE), VK_SUCCESS);
	EXPECT_EQ(vk_queue_wait_idle_locked(&f.vk, f.vk.main_queue), VK_SUCCESS);
	EXPECT_EQ(vk_device_wait_idle_locked(&f.vk), VK_SUCCESS);
	vk_cmd_pool pool{};
	pool.queue = f.vk.main_queue;
	// Any nonzero value can serve as a command buffer, because the fake's command functions ignore
	// it.
	EXPECT_EQ(vk_cmd_pool_submit_cmd_buffer_locked(&f.vk, &pool, reinterpret_cast<VkCommandBuffer>(1)), VK_SUCCESS);
	EXPECT_EQ(vk_cmd_end_submit_wait_and_free_cmd_buffer_locked(&f.vk, f.vk.main_queue, VK_NULL_HANDLE,
	                                                             reinterpret_cast<VkCommandBuffer>(1)),
	          VK_SUCCESS);
	// Without the Win32 fence commands, which are null by default, the native fence path could not
	// run.
	f.enable_fence_win32();
	HANDLE handle = nullptr;
	EXPECT_EQ(vk_create_and_submit_fence_native(&f.vk, &handle), VK_SUCCESS);
	// Four calls submit work: the queue submit, the pool submit, the end-submit-wait and the
	// native fence. The three idle waits are counted apart.
	EXPECT_EQ(f.submits, 4);
	EXPECT_EQ(f.submits_without_lock, 0);
	EXPECT_EQ(f.idle_waits_without_lock, 0);
	// The lock is released again.
	EXPECT_EQ(os_mutex_trylock(&f.vk.main_queue->mutex), 0);
	os_mutex_unlock(&f.vk.main_queue->mutex);
}

TEST(VkBundleNames, TablesNameKnownValuesAndFlagUnknownOnes)
{
	EXPECT_STREQ(vk_result_string(VK_ERROR_DEVICE_LOST), "VK_ERROR_DEVICE_LOST");
	// The KHR alias prints under its name without the suffix.
	EXPECT_STREQ(vk_result_string(VK_ERROR_NOT_PERMITTED_KHR), "VK_ERROR_NOT_PERMITTED");
	// Values outside the tables fall back to fixed "UNKNOWN ..." strings rather than null.
	EXPECT_STREQ(vk_result_string(static_cast<VkResult>(12345)), "UNKNOWN RESULT");
	EXPECT_STREQ(vk_format_string(VK_FORMAT_B8G8R8A8_UNORM), "VK_FORMAT_B8G8R8A8_UNORM");
	EXPECT_STREQ(vk_format_string(VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK), "VK_FORMAT_ASTC_4x4_SFLOAT_BLOCK");
	EXPECT_STREQ(vk_format_string(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM), "VK_FORMAT_G8_B8R8_2PLANE_420_UNORM");
	EXPECT_STREQ(vk_format_string(static_cast<VkFormat>(999)), "UNKNOWN FORMAT");
	EXPECT_STREQ(vk_physical_device_type_string(static_cast<VkPhysicalDeviceType>(9)),
	             "UNKNOWN PHYSICAL DEVICE TYPE");

	// Each row feeds the same bits to both flag tables. A value of 0 names no bit, exactly one
	// known bit is named, two bits (0x3) are "multiple", and a bit outside the table is "unknown",
	// or null when null_on_unknown is set.
	struct
	{
		uint32_t bits;
		bool null_on_unknown;
		const char *feature;
		const char *usage;
	} cases[] = {
	    {0, false, "FORMAT FEATURE: NO BITS SET", "KVB SWAPCHAIN USAGE: NO BITS SET"},
	    {0x1, false, "VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT", "KVB_SWAPCHAIN_USAGE_COLOR"},
	    {0x3, false, "FORMAT FEATURE: MULTIPLE BITS SET", "KVB SWAPCHAIN USAGE: MULTIPLE BITS SET"},
	    {0x100000, false, "FORMAT FEATURE: UNKNOWN BIT", "KVB SWAPCHAIN USAGE: UNKNOWN BIT"},
	    {0x100000, true, nullptr, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE("bits " + std::to_string(c.bits) + (c.null_on_unknown ? " null" : ""));
		const char *feature = vk_format_feature_flag_string(c.bits, c.null_on_unknown);
		// The same bit pattern is read as swapchain usage bits, in which 0x1 is the colour usage.
		const char *usage =
		    kvb_swapchain_usage_flag_string(static_cast<kvb_swapchain_usage_bits>(c.bits), c.null_on_unknown);
		EXPECT_STREQ(feature, c.feature);
		EXPECT_STREQ(usage, c.usage);
	}
	EXPECT_STREQ(vk_global_priority_string(VK_QUEUE_GLOBAL_PRIORITY_MEDIUM_KHR), "QUEUE_GLOBAL_PRIORITY_MEDIUM");
}

TEST(VkBundleNames, NamingANullHandleOfUnknownTypeWarnsAndCallsNothing)
{
	fake_vk f;
	log_capture log;
	// The memset in the fake's constructor leaves vkSetDebugUtilsObjectNameEXT null.
	f.vk.has_EXT_debug_utils = true; // no vkSetDebugUtilsObjectNameEXT: a call would crash
	// A zero handle of unknown type still returns VK_SUCCESS: the helper only warns.
	EXPECT_EQ(vk_name_object(&f.vk, VK_OBJECT_TYPE_UNKNOWN, 0, "x"), VK_SUCCESS);
	EXPECT_EQ(log.count_containing("Unknown object type can't be VK_NULL_HANDLE"), 1u);
}

/*
 *
 * Wrapping a device someone else made.
 *
 */

namespace {

// One memory type, device-local, so the bundle's copy of the memory properties can be checked by
// its count.
VKAPI_ATTR void VKAPI_CALL
given_memory_properties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties *out)
{
	std::memset(out, 0, sizeof(*out));
	out->memoryTypeCount = 1;
	out->memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
}

// The odd values 2.5 and 77 prove that the bundle read these limits through given_gipa rather than
// leaving defaults.
VKAPI_ATTR void VKAPI_CALL
given_properties(VkPhysicalDevice, VkPhysicalDeviceProperties *out)
{
	std::memset(out, 0, sizeof(*out));
	out->limits.timestampPeriod = 2.5f;
	out->limits.maxPerStageDescriptorSampledImages = 77;
}

// This is the two-call enumeration. A null props asks only for the count (1); the second call
// fills props[0] and ignores *count.
VKAPI_ATTR void VKAPI_CALL
given_queue_families(VkPhysicalDevice, uint32_t *count, VkQueueFamilyProperties *props)
{
	// Asking for the count stores 1 and returns without touching props.
	if (props == nullptr) {
		*count = 1;
		return;
	}
	std::memset(props, 0, sizeof(*props));
	props[0].timestampValidBits = 36;
}

// Every queue request yields 0x99, so the test can recognise a queue fetched from this device.
VKAPI_ATTR void VKAPI_CALL
given_device_queue(VkDevice, uint32_t, uint32_t, VkQueue *out)
{
	*out = reinterpret_cast<VkQueue>(static_cast<uintptr_t>(0x99));
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
given_gdpa(VkDevice, const char *name)
{
	if (std::strcmp(name, "vkGetDeviceQueue") == 0) {
		return reinterpret_cast<PFN_vkVoidFunction>(given_device_queue);
	}
	return nullptr; // no debug utils, no Win32 handle commands
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
given_gipa(VkInstance, const char *name)
{
	// Any name missing from this table resolves to null. This includes the external fence property
	// query, which is why the test expects that warning.
	struct
	{
		const char *name;
		PFN_vkVoidFunction fn;
	} table[] = {
	    {"vkGetPhysicalDeviceMemoryProperties", reinterpret_cast<PFN_vkVoidFunction>(given_memory_properties)},
	    {"vkGetPhysicalDeviceProperties", reinterpret_cast<PFN_vkVoidFunction>(given_properties)},
	    {"vkGetPhysicalDeviceQueueFamilyProperties", reinterpret_cast<PFN_vkVoidFunction>(given_queue_families)},
	    {"vkGetDeviceProcAddr", reinterpret_cast<PFN_vkVoidFunction>(given_gdpa)},
	};
	for (const auto &e : table) {
		if (std::strcmp(name, e.name) == 0) {
			return e.fn;
		}
	}
	return nullptr;
}

} // namespace

// VK_BUNDLE_QUEUE_UNSET as the family means no queue is fetched and main_queue stays null. Family
// 0 fetches 0x99 through given_gdpa's vkGetDeviceQueue.
TEST(VkBundleGiven, QueueAndCapabilitiesOfAGivenDevice)
{
	struct
	{
		const char *label;
		uint32_t family;
		bool has_main_queue;
	} cases[] = {
	    {"family -1: no main queue", VK_BUNDLE_QUEUE_UNSET, false},
	    {"family 0 queue 0", 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		log_capture log;
		vk_bundle vk;
		const VkInstance instance = reinterpret_cast<VkInstance>(static_cast<uintptr_t>(0x1));
		const VkPhysicalDevice pd = reinterpret_cast<VkPhysicalDevice>(static_cast<uintptr_t>(0x2));
		const VkDevice device = reinterpret_cast<VkDevice>(static_cast<uintptr_t>(0x3));
		// The given functions ignore their handle arguments, so the nonzero handles 0x1 to 0x3 are
		// only stored and passed along.
		ASSERT_EQ(vk_init_from_given(&vk, given_gipa, instance, pd, device, c.family, 0, false, false,
		                             /*timeline*/ false, /*format list*/ true, /*debug utils*/ true, false,
		                             U_LOGGING_WARN),
		          VK_SUCCESS);
		EXPECT_EQ(vk.main_queue != nullptr, c.has_main_queue);
		EXPECT_EQ(vk.device, device);
		EXPECT_EQ(vk.device_memory_props.memoryTypeCount, 1u);
		EXPECT_FLOAT_EQ(vk.timestamp_period, 2.5f);
		EXPECT_EQ(vk.max_per_stage_descriptor_sampled_images, 77u);
		EXPECT_TRUE(vk.has_KHR_image_format_list);
		EXPECT_FALSE(vk.timeline_semaphore);
		// With timeline semaphores off, import and export of them are reported as unavailable as
		// well.
		EXPECT_FALSE(vk_can_import_and_export_timeline_semaphore(&vk));
		// Asked for, but the device does not provide the naming command.
		EXPECT_FALSE(vk.has_EXT_debug_utils);
		EXPECT_EQ(log.count_containing("EXT_debug_utils requested but extension is not loaded"), 1u);
		// Without the external-object queries the flags stay clear.
		EXPECT_EQ(log.count_containing("vkGetPhysicalDeviceExternalFencePropertiesKHR not supported"), 1u);
		// A value-initialised vk_bundle_external is all zeros, so a byte comparison checks that
		// every external-object flag stayed clear.
		const vk_bundle_external none{};
		EXPECT_EQ(std::memcmp(&vk.external, &none, sizeof(none)), 0);
		if (c.has_main_queue) {
			EXPECT_EQ(vk.main_queue->family_index, 0u);
			EXPECT_EQ(vk.main_queue->queue, reinterpret_cast<VkQueue>(static_cast<uintptr_t>(0x99)));
		}
	}
}
