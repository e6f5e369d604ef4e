// A check of the validation layer itself, apart from our code: does its
// synchronization validation see a swapchain image's last write as finished
// once the host has waited for the fence of the batch that wrote it, when
// that batch was queued behind a batch waiting for a semaphore the host
// signals? The Vulkan native compositor presents a woven image after such a
// wait with no semaphore, and its waits test holds the atlas capture's
// queue from the present on, not from before the frame
// (vk_native_repaint_test.cpp); this program shows why, on the smallest
// case.
//
//   hvn_vk_layer_gated_present behind|after
//
// Both rows: an image is acquired from a window's swapchain; the "write"
// batch waits for the acquire, clears the image and hands it over to the
// present (a layout transition), and signals a fence; the host waits for
// that fence and presents the image with no semaphore. "behind": a batch
// waiting for a timeline semaphore is queued first, the write batch behind
// it; the host signals the semaphore, then waits for the fence and
// presents. "after": the write batch alone, its fence waited for, then the
// gated batch is queued and the image presented behind it; another thread
// signals the semaphore 200 ms later. Both are correctly synchronized; a
// hazard the layer reports in one of them is the layer's.
// Exits 0 when the calls returned, 2 on a usage error, 1 without Vulkan 1.2
// timeline semaphores or a swapchain. Every wait is bounded (5 s).
#define VK_USE_PLATFORM_WIN32_KHR
#include "vk_test_instance.h"

#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#define WAIT_NS 5000000000ull
#define WAIT_MS 5000

static PFN_vkGetDeviceProcAddr g_gdpa;
static VkDevice g_device;
static VkSemaphore g_gate;

#define DEVICE_FN(name) PFN_##name name = (PFN_##name)g_gdpa(g_device, #name)

// The host's signal of the gate, from another thread after a pause.
static DWORD WINAPI
signal_later(LPVOID arg)
{
	(void)arg;
	Sleep(200);
	DEVICE_FN(vkSignalSemaphore);
	VkSemaphoreSignalInfo ssi = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, NULL, g_gate, 1};
	return vkSignalSemaphore(g_device, &ssi) == VK_SUCCESS ? 0 : 1;
}

int
main(int argc, char **argv)
{
	if (argc != 2 || (strcmp(argv[1], "behind") != 0 && strcmp(argv[1], "after") != 0)) {
		fprintf(stderr, "usage: hvn_vk_layer_gated_present behind|after\n");
		return 2;
	}
	const bool behind = strcmp(argv[1], "behind") == 0;
	WNDCLASSA wc = {0};
	wc.lpfnWndProc = DefWindowProcA;
	wc.hInstance = GetModuleHandleA(NULL);
	wc.lpszClassName = "hvn_vk_layer_gated_present";
	RegisterClassA(&wc);
	HWND hwnd = CreateWindowExA(0, wc.lpszClassName, "gated present", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320,
	                            240, NULL, NULL, wc.hInstance, NULL);
	if (hwnd == NULL) {
		printf("gated-present: no window\n");
		return 1;
	}
	const char *const instance_exts[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_WIN32_SURFACE_EXTENSION_NAME};
	struct vk_test_instance vi;
	if (!vk_test_instance_make_with(&vi, "gated-present", "hvn_vk_layer_gated_present", VK_API_VERSION_1_2, 2,
	                                instance_exts)) {
		return 1;
	}
	VkInstance instance = vi.instance;
	VK_TEST_INSTANCE_FN(&vi, vkDestroyInstance);
	VK_TEST_INSTANCE_FN(&vi, vkEnumeratePhysicalDevices);
	VK_TEST_INSTANCE_FN(&vi, vkCreateDevice);
	VK_TEST_INSTANCE_FN(&vi, vkGetDeviceProcAddr);
	VK_TEST_INSTANCE_FN(&vi, vkCreateWin32SurfaceKHR);
	VK_TEST_INSTANCE_FN(&vi, vkDestroySurfaceKHR);
	VK_TEST_INSTANCE_FN(&vi, vkGetPhysicalDeviceSurfaceSupportKHR);
	VK_TEST_INSTANCE_FN(&vi, vkGetPhysicalDeviceSurfaceCapabilitiesKHR);
	VK_TEST_INSTANCE_FN(&vi, vkGetPhysicalDeviceSurfaceFormatsKHR);
	g_gdpa = vkGetDeviceProcAddr;
	uint32_t count = 1;
	VkPhysicalDevice physical = VK_NULL_HANDLE;
	VkResult r = vkEnumeratePhysicalDevices(instance, &count, &physical);
	if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) {
		printf("gated-present: no Vulkan device\n");
		vkDestroyInstance(instance, NULL);
		return 1;
	}
	VkWin32SurfaceCreateInfoKHR wsci = {VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR};
	wsci.hinstance = wc.hInstance;
	wsci.hwnd = hwnd;
	VkSurfaceKHR surface = VK_NULL_HANDLE;
	VkBool32 supported = VK_FALSE;
	VkSurfaceCapabilitiesKHR caps;
	VkSurfaceFormatKHR format;
	uint32_t format_count = 1;
	if (vkCreateWin32SurfaceKHR(instance, &wsci, NULL, &surface) != VK_SUCCESS ||
	    vkGetPhysicalDeviceSurfaceSupportKHR(physical, 0, surface, &supported) != VK_SUCCESS || !supported ||
	    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &caps) != VK_SUCCESS ||
	    (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) == 0 ||
	    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &format_count, &format) < 0 || format_count == 0) {
		printf("gated-present: no surface the first queue family presents to\n");
		vkDestroyInstance(instance, NULL);
		return 1;
	}
	const float priority = 1.0f;
	VkDeviceQueueCreateInfo qci = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
	qci.queueFamilyIndex = 0;
	qci.queueCount = 1;
	qci.pQueuePriorities = &priority;
	VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
	v12.timelineSemaphore = VK_TRUE;
	const char *const device_exts[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
	VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
	dci.pNext = &v12;
	dci.queueCreateInfoCount = 1;
	dci.pQueueCreateInfos = &qci;
	dci.enabledExtensionCount = 1;
	dci.ppEnabledExtensionNames = device_exts;
	if (vkCreateDevice(physical, &dci, NULL, &g_device) != VK_SUCCESS) {
		printf("gated-present: no Vulkan 1.2 device with timeline semaphores and swapchains\n");
		vkDestroySurfaceKHR(instance, surface, NULL);
		vkDestroyInstance(instance, NULL);
		return 1;
	}
	DEVICE_FN(vkGetDeviceQueue);
	DEVICE_FN(vkCreateSwapchainKHR);
	DEVICE_FN(vkDestroySwapchainKHR);
	DEVICE_FN(vkGetSwapchainImagesKHR);
	DEVICE_FN(vkAcquireNextImageKHR);
	DEVICE_FN(vkQueuePresentKHR);
	DEVICE_FN(vkCreateCommandPool);
	DEVICE_FN(vkDestroyCommandPool);
	DEVICE_FN(vkAllocateCommandBuffers);
	DEVICE_FN(vkBeginCommandBuffer);
	DEVICE_FN(vkEndCommandBuffer);
	DEVICE_FN(vkCmdPipelineBarrier);
	DEVICE_FN(vkCmdClearColorImage);
	DEVICE_FN(vkCreateSemaphore);
	DEVICE_FN(vkDestroySemaphore);
	DEVICE_FN(vkSignalSemaphore);
	DEVICE_FN(vkCreateFence);
	DEVICE_FN(vkDestroyFence);
	DEVICE_FN(vkWaitForFences);
	DEVICE_FN(vkQueueSubmit);
	DEVICE_FN(vkDestroyDevice);
	VkQueue queue = VK_NULL_HANDLE;
	vkGetDeviceQueue(g_device, 0, 0, &queue);

	// The window's swapchain.
	VkSwapchainCreateInfoKHR sci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
	sci.surface = surface;
	sci.minImageCount = caps.minImageCount;
	sci.imageFormat = format.format;
	sci.imageColorSpace = format.colorSpace;
	sci.imageExtent = caps.currentExtent.width != UINT32_MAX ? caps.currentExtent : (VkExtent2D){320, 240};
	sci.imageArrayLayers = 1;
	sci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
	sci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
	sci.preTransform = caps.currentTransform;
	sci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
	sci.presentMode = VK_PRESENT_MODE_FIFO_KHR;
	sci.clipped = VK_TRUE;
	VkSwapchainKHR swapchain = VK_NULL_HANDLE;
	if (vkCreateSwapchainKHR(g_device, &sci, NULL, &swapchain) != VK_SUCCESS) {
		printf("gated-present: no swapchain\n");
		vkDestroyDevice(g_device, NULL);
		vkDestroySurfaceKHR(instance, surface, NULL);
		vkDestroyInstance(instance, NULL);
		return 1;
	}
	VkImage images[8];
	uint32_t image_count = 8;
	vkGetSwapchainImagesKHR(g_device, swapchain, &image_count, images);

	VkSemaphoreTypeCreateInfo sti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, NULL, VK_SEMAPHORE_TYPE_TIMELINE,
	                                 0};
	VkSemaphoreCreateInfo timeline_ci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &sti};
	vkCreateSemaphore(g_device, &timeline_ci, NULL, &g_gate);
	VkSemaphoreCreateInfo binary_ci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
	VkSemaphore acquired = VK_NULL_HANDLE;
	vkCreateSemaphore(g_device, &binary_ci, NULL, &acquired);
	VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	VkFence written = VK_NULL_HANDLE;
	VkFence drained = VK_NULL_HANDLE;
	vkCreateFence(g_device, &fci, NULL, &written);
	vkCreateFence(g_device, &fci, NULL, &drained);

	uint32_t index = 0;
	r = vkAcquireNextImageKHR(g_device, swapchain, WAIT_NS, acquired, VK_NULL_HANDLE, &index);
	if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
		printf("gated-present: no image acquired (%d)\n", (int)r);
		return 1;
	}
	r = VK_SUCCESS;

	// The write: cleared, then handed over to the present.
	VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
	VkCommandPool pool = VK_NULL_HANDLE;
	vkCreateCommandPool(g_device, &pci, NULL, &pool);
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, NULL, pool,
	                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
	vkAllocateCommandBuffers(g_device, &cai, &cmd);
	VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
	vkBeginCommandBuffer(cmd, &begin);
	const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	VkImageMemoryBarrier to_clear = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
	to_clear.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
	to_clear.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
	to_clear.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
	to_clear.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	to_clear.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	to_clear.image = images[index];
	to_clear.subresourceRange = range;
	vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL, 1,
	                     &to_clear);
	const VkClearColorValue grey = {{0.5f, 0.5f, 0.5f, 1.0f}};
	vkCmdClearColorImage(cmd, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &range);
	VkImageMemoryBarrier to_present = to_clear;
	to_present.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
	to_present.dstAccessMask = 0;
	to_present.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
	to_present.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
	vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, NULL, 0,
	                     NULL, 1, &to_present);
	vkEndCommandBuffer(cmd);

	// The batch the host lets go: waits for the gate's value 1.
	const uint64_t one = 1;
	VkTimelineSemaphoreSubmitInfo tsi = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
	tsi.waitSemaphoreValueCount = 1;
	tsi.pWaitSemaphoreValues = &one;
	const VkPipelineStageFlags all = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
	const VkSubmitInfo gated = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &tsi, 1, &g_gate, &all, 0, NULL, 0, NULL};
	const VkPipelineStageFlags transfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
	const VkSubmitInfo write = {VK_STRUCTURE_TYPE_SUBMIT_INFO, NULL, 1, &acquired, &transfer, 1, &cmd, 0, NULL};
	VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
	present.swapchainCount = 1;
	present.pSwapchains = &swapchain;
	present.pImageIndices = &index;
	HANDLE signaller = NULL;
	if (behind) {
		r = vkQueueSubmit(queue, 1, &gated, VK_NULL_HANDLE);
		if (r == VK_SUCCESS) {
			r = vkQueueSubmit(queue, 1, &write, written);
		}
		VkSemaphoreSignalInfo ssi = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, NULL, g_gate, 1};
		if (r == VK_SUCCESS) {
			r = vkSignalSemaphore(g_device, &ssi);
		}
		if (r == VK_SUCCESS) {
			r = vkWaitForFences(g_device, 1, &written, VK_TRUE, WAIT_NS);
		}
		if (r == VK_SUCCESS) {
			r = vkQueuePresentKHR(queue, &present);
		}
	} else {
		r = vkQueueSubmit(queue, 1, &write, written);
		if (r == VK_SUCCESS) {
			r = vkWaitForFences(g_device, 1, &written, VK_TRUE, WAIT_NS);
		}
		if (r == VK_SUCCESS) {
			r = vkQueueSubmit(queue, 1, &gated, VK_NULL_HANDLE);
		}
		if (r == VK_SUCCESS) {
			signaller = CreateThread(NULL, 0, signal_later, NULL, 0, NULL);
			r = signaller != NULL ? vkQueuePresentKHR(queue, &present) : VK_ERROR_INITIALIZATION_FAILED;
		}
		if (signaller != NULL && WaitForSingleObject(signaller, WAIT_MS) != WAIT_OBJECT_0) {
			r = VK_TIMEOUT;
		}
	}
	if (r == VK_SUBOPTIMAL_KHR) {
		r = VK_SUCCESS;
	}
	// Everything queued has finished.
	if (r == VK_SUCCESS) {
		r = vkQueueSubmit(queue, 0, NULL, drained);
	}
	if (r == VK_SUCCESS) {
		r = vkWaitForFences(g_device, 1, &drained, VK_TRUE, WAIT_NS);
	}
	printf("gated-present: %s: the calls returned %d\n", argv[1], (int)r);
	fflush(stdout);
	if (r != VK_SUCCESS) {
		// Work may still be queued: leave everything to the process's end.
		return 1;
	}
	if (signaller != NULL) {
		CloseHandle(signaller);
	}
	vkDestroyFence(g_device, written, NULL);
	vkDestroyFence(g_device, drained, NULL);
	vkDestroySemaphore(g_device, acquired, NULL);
	vkDestroySemaphore(g_device, g_gate, NULL);
	vkDestroyCommandPool(g_device, pool, NULL);
	vkDestroySwapchainKHR(g_device, swapchain, NULL);
	vkDestroyDevice(g_device, NULL);
	vkDestroySurfaceKHR(instance, surface, NULL);
	vkDestroyInstance(instance, NULL);
	DestroyWindow(hwnd);
	return 0;
}
