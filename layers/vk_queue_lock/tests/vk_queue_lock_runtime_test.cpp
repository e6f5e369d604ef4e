// The runtime adds VK_LAYER_HVN_queue_lock to an application's instance and
// retries without it when the loader cannot find it. Wine's vulkan-1 does not
// load Windows layers, so a fake loader stands in: it knows the layer only
// when the case installs it, negotiates with the DLL and links it in front of
// a fake driver, as the Khronos loader does for an enabled explicit layer.

#include "vk_queue_lock.h"

#include "log_capture.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_vulkan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The fake driver's instance handle. Its first word is &g_key for every instance made.
struct driver_handle
{
	void *key;
};

// Only the address of this value is used, as the key stored in each handle.
int g_key;
int g_driver_creates;
int g_driver_destroys;
// Decides whether loader_CreateInstance knows the layer.
bool g_layer_installed;
// Set when the fake loader has linked the layer in front of the driver.
bool g_layer_in_chain;
// The handles are kept here because driver_DestroyInstance only counts. The test deletes them at
// its end.
std::vector<driver_handle *> g_handles;

// Each call allocates a new handle and counts one driver-side creation.
VKAPI_ATTR VkResult VKAPI_CALL
driver_CreateInstance(const VkInstanceCreateInfo *, const VkAllocationCallbacks *, VkInstance *out)
{
	g_driver_creates++;
	g_handles.push_back(new driver_handle{&g_key});
	*out = reinterpret_cast<VkInstance>(g_handles.back());
	return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL
driver_DestroyInstance(VkInstance, const VkAllocationCallbacks *)
{
	g_driver_destroys++;
}
// Reports no physical devices. The test only checks which function the layer hands back for this
// name.
VKAPI_ATTR VkResult VKAPI_CALL
driver_EnumeratePhysicalDevices(VkInstance, uint32_t *count, VkPhysicalDevice *)
{
	*count = 0;
	return VK_SUCCESS;
}
// This is the next link the layer sees. It resolves these three commands and returns null for any
// other name.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
driver_gipa(VkInstance, const char *name)
{
	if (strcmp(name, "vkCreateInstance") == 0)
		return (PFN_vkVoidFunction)driver_CreateInstance;
	if (strcmp(name, "vkDestroyInstance") == 0)
		return (PFN_vkVoidFunction)driver_DestroyInstance;
	if (strcmp(name, "vkEnumeratePhysicalDevices") == 0)
		return (PFN_vkVoidFunction)driver_EnumeratePhysicalDevices;
	return nullptr;
}

PFN_vkGetInstanceProcAddr
layer_gipa()
{
	// The DLL is loaded and negotiated once, on first use. Later calls return the cached pointer,
	// which is null if loading, lookup or negotiation failed.
	static PFN_vkGetInstanceProcAddr gipa = [] {
		HMODULE dll = LoadLibraryW(L"VkLayer_HVN_queue_lock.dll");
		auto negotiate = dll == nullptr ? nullptr
		                                : (PFN_vkNegotiateLoaderLayerInterfaceVersion)(void *)GetProcAddress(
		                                      dll, "vkNegotiateLoaderLayerInterfaceVersion");
		if (negotiate == nullptr)
			return (PFN_vkGetInstanceProcAddr) nullptr;
		VkNegotiateLayerInterface rec = {};
		rec.sType = LAYER_NEGOTIATE_INTERFACE_STRUCT;
		// Asks for loader-layer interface version 2. On success the layer fills in its own
		// vkGetInstanceProcAddr.
		rec.loaderLayerInterfaceVersion = 2;
		return negotiate(&rec) == VK_SUCCESS ? rec.pfnGetInstanceProcAddr : nullptr;
	}();
	return gipa;
}

// The fake loader's vkCreateInstance: an enabled layer it does not know is
// VK_ERROR_LAYER_NOT_PRESENT, as with the real loader.
VKAPI_ATTR VkResult VKAPI_CALL
loader_CreateInstance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *alloc, VkInstance *out)
{
	bool wants_layer = false;
	// Any enabled layer other than the queue lock fails at once. wants_layer is true only when
	// every listed name is the queue lock.
	for (uint32_t i = 0; i < info->enabledLayerCount; i++) {
		if (strcmp(info->ppEnabledLayerNames[i], HVN_QUEUE_LOCK_LAYER_NAME) != 0)
			return VK_ERROR_LAYER_NOT_PRESENT;
		wants_layer = true;
	}
	// With no layers requested, as on the runtime's retry, creation goes straight to the driver.
	if (!wants_layer)
		return driver_CreateInstance(info, alloc, out);
	if (!g_layer_installed)
		return VK_ERROR_LAYER_NOT_PRESENT;

	// This builds the link the layer reads. The chain record points to driver_gipa as the next
	// getter and is put in front of the caller's pNext on a copy, leaving the caller's create info
	// untouched.
	VkLayerInstanceLink link = {};
	link.pfnNextGetInstanceProcAddr = driver_gipa;
	VkLayerInstanceCreateInfo chain = {};
	chain.sType = VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO;
	chain.pNext = info->pNext;
	chain.function = VK_LAYER_LINK_INFO;
	chain.u.pLayerInfo = &link;
	VkInstanceCreateInfo linked = *info;
	linked.pNext = &chain;
	auto create = (PFN_vkCreateInstance)layer_gipa()(VK_NULL_HANDLE, "vkCreateInstance");
	// This is set before the layer runs, so any call that reaches here counts as the layer being
	// in the chain.
	g_layer_in_chain = true;
	return create(&linked, alloc, out);
}
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL
loader_gipa(VkInstance instance, const char *name)
{
	// Only global vkCreateInstance is served; any other lookup gets null.
	if (instance == VK_NULL_HANDLE && strcmp(name, "vkCreateInstance") == 0)
		return (PFN_vkVoidFunction)loader_CreateInstance;
	return nullptr;
}

TEST(RuntimeInstance, KeepsTheQueueLockLayerWhenTheLoaderHasIt)
{
	ASSERT_NE(layer_gipa(), nullptr) << "VkLayer_HVN_queue_lock.dll did not load or negotiate";
	struct row
	{
		const char *label;
		bool installed;
		bool expect_layer;
		size_t expect_not_found_lines;
	};
	// In the missing case the first attempt returns VK_ERROR_LAYER_NOT_PRESENT before reaching the
	// driver. The retry without the layer then makes the only driver creation, so both rows expect
	// exactly one.
	const row rows[] = {
	    {"layer installed", true, true, 0},
	    {"layer missing", false, false, 1},
	};
	for (const row &r : rows) {
		// The globals carry over between rows, so each row resets them first.
		g_layer_installed = r.installed;
		g_layer_in_chain = false;
		g_driver_creates = 0;
		g_driver_destroys = 0;

		struct oxr_system sys = {};
		struct oxr_logger log;
		oxr_logger_init(&log, "xrCreateVulkanInstanceKHR");
		VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
		XrVulkanInstanceCreateInfoKHR xici = {XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
		xici.systemId = 1;
		// The runtime creates the instance through the fake loader's getter, not the system
		// loader.
		xici.pfnGetInstanceProcAddr = loader_gipa;
		xici.vulkanCreateInfo = &ici;
		VkInstance instance = VK_NULL_HANDLE;
		VkResult result = VK_ERROR_UNKNOWN;

		log_capture logs;
		ASSERT_EQ(oxr_vk_create_vulkan_instance(&log, &sys, &xici, &instance, &result), XR_SUCCESS) << r.label;
		ASSERT_EQ(result, VK_SUCCESS) << r.label;
		ASSERT_NE(instance, VK_NULL_HANDLE) << r.label;
		EXPECT_EQ(g_driver_creates, 1) << r.label << ": one instance in the driver, no retry";
		EXPECT_EQ(g_layer_in_chain, r.expect_layer) << r.label;
		EXPECT_EQ(logs.count_containing("VK_LAYER_HVN_queue_lock not found by the Vulkan loader"),
		          r.expect_not_found_lines)
		    << r.label;
		if (r.expect_layer) {
			EXPECT_EQ(logs.count_containing("#902"), 0u) << r.label;
			// The layer recorded the instance: it serves the instance's
			// other commands from the driver and forwards destruction.
			EXPECT_EQ(layer_gipa()(instance, "vkEnumeratePhysicalDevices"),
			          (PFN_vkVoidFunction)driver_EnumeratePhysicalDevices)
			    << r.label;
			((PFN_vkDestroyInstance)layer_gipa()(instance, "vkDestroyInstance"))(instance, nullptr);
			EXPECT_EQ(g_driver_destroys, 1) << r.label;
		}
	}
	// The handles are freed only after all rows, because the fake driver's destroy does not free
	// them.
	for (driver_handle *h : g_handles)
		delete h;
	g_handles.clear();
}

} // namespace
