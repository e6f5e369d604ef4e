// A check of the validation layer itself, apart from our code: does its
// synchronization validation follow a batch that waited for a semaphore the
// host signals, to the fence of a batch submitted after it? The Vulkan
// native compositor's repaint tests drain the queue with an empty fenced
// submission after such a signal (vk_native_repaint_test.cpp); this program
// shows why, on the smallest case.
//
//   hvn_vk_layer_host_signal fence|drained
//
// Both rows: batch 1 waits for a timeline semaphore and fills a buffer;
// batch 2, empty, signals a fence; the host signals the semaphore and waits
// for that fence, which covers batch 1 too (everything earlier in
// submission order); then batch 3 fills the same buffer again, with no
// barrier, and is waited for. "drained" first submits one more empty fenced
// batch after the host's signal and waits for it. Both are correctly
// synchronized; a hazard the layer reports in one of them is the layer's.
// Exits 0 when the calls returned, 2 on a usage error, 1 without Vulkan 1.2
// timeline semaphores. Every wait is bounded (5 s).
#include "vk_test_instance.h"

#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#define WAIT_NS 5000000000ull

static PFN_vkGetDeviceProcAddr g_gdpa;
static VkDevice g_device;

#define DEVICE_FN(name) PFN_##name name = (PFN_##name)g_gdpa(g_device, #name)

int
main(int argc, char **argv)
{
	if (argc != 2 || (strcmp(argv[1], "fence") != 0 && strcmp(argv[1], "drained") != 0)) {
		fprintf(stderr, "usage: hvn_vk_layer_host_signal fence|drained\n");
		return 2;
	}
	const bool drained = strcmp(argv[1], "drained") == 0;
	struct vk_test_instance vi;
	if (!vk_test_instance_make(&vi, "host-signal", "hvn_vk_layer_host_signal", VK_API_VERSION_1_2)) {
		return 1;
	}
	VkInstance instance = vi.instance;
	VK_TEST_INSTANCE_FN(&vi, vkDestroyInstance);
	VK_TEST_INSTANCE_FN(&vi, vkEnumeratePhysicalDevices);
	VK_TEST_INSTANCE_FN(&vi, vkCreateDevice);
	VK_TEST_INSTANCE_FN(&vi, vkGetDeviceProcAddr);
	g_gdpa = vkGetDeviceProcAddr;
	uint32_t count = 1;
	VkPhysicalDevice physical = VK_NULL_HANDLE;
	VkResult r = vkEnumeratePhysicalDevices(instance, &count, &physical);
	if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) {
		printf("host-signal: no Vulkan device\n");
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
	VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
	dci.pNext = &v12;
	dci.queueCreateInfoCount = 1;
	dci.pQueueCreateInfos = &qci;
	if (vkCreateDevice(physical, &dci, NULL, &g_device) != VK_SUCCESS) {
		printf("host-signal: no Vulkan 1.2 device with timeline semaphores\n");
		vkDestroyInstance(instance, NULL);
		return 1;
	}
	DEVICE_FN(vkGetDeviceQueue);
	DEVICE_FN(vkCreateBuffer);
	DEVICE_FN(vkDestroyBuffer);
	DEVICE_FN(vkGetBufferMemoryRequirements);
	DEVICE_FN(vkAllocateMemory);
	DEVICE_FN(vkFreeMemory);
	DEVICE_FN(vkBindBufferMemory);
	DEVICE_FN(vkCreateCommandPool);
	DEVICE_FN(vkDestroyCommandPool);
	DEVICE_FN(vkAllocateCommandBuffers);
	DEVICE_FN(vkBeginCommandBuffer);
	DEVICE_FN(vkEndCommandBuffer);
	DEVICE_FN(vkCmdFillBuffer);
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

	// The buffer both fills write.
	VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
	bci.size = 4096;
	bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
	VkBuffer buffer = VK_NULL_HANDLE;
	vkCreateBuffer(g_device, &bci, NULL, &buffer);
	VkMemoryRequirements req;
	vkGetBufferMemoryRequirements(g_device, buffer, &req);
	uint32_t type = 0;
	while (type < 32 && (req.memoryTypeBits & (1u << type)) == 0) {
		type++;
	}
	VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, NULL, req.size, type};
	VkDeviceMemory memory = VK_NULL_HANDLE;
	vkAllocateMemory(g_device, &mai, NULL, &memory);
	vkBindBufferMemory(g_device, buffer, memory, 0);

	VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
	VkCommandPool pool = VK_NULL_HANDLE;
	vkCreateCommandPool(g_device, &pci, NULL, &pool);
	VkCommandBuffer cmd[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, NULL, pool,
	                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 2};
	vkAllocateCommandBuffers(g_device, &cai, cmd);
	for (int i = 0; i < 2; i++) {
		VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
		vkBeginCommandBuffer(cmd[i], &begin);
		vkCmdFillBuffer(cmd[i], buffer, 0, VK_WHOLE_SIZE, (uint32_t)i);
		vkEndCommandBuffer(cmd[i]);
	}

	VkSemaphoreTypeCreateInfo sti = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, NULL, VK_SEMAPHORE_TYPE_TIMELINE,
	                                 0};
	VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &sti};
	VkSemaphore gate = VK_NULL_HANDLE;
	vkCreateSemaphore(g_device, &sci, NULL, &gate);
	VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	VkFence fences[3] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE};
	for (int i = 0; i < 3; i++) {
		vkCreateFence(g_device, &fci, NULL, &fences[i]);
	}

	// Batch 1: waits for the host's signal (value 1), then fills.
	const uint64_t one = 1;
	VkTimelineSemaphoreSubmitInfo tsi = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
	tsi.waitSemaphoreValueCount = 1;
	tsi.pWaitSemaphoreValues = &one;
	const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
	VkSubmitInfo held = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &tsi, 1, &gate, &stage, 1, &cmd[0], 0, NULL};
	r = vkQueueSubmit(queue, 1, &held, VK_NULL_HANDLE);
	// Batch 2: empty, fenced.
	if (r == VK_SUCCESS) {
		r = vkQueueSubmit(queue, 0, NULL, fences[0]);
	}
	// The host's signal, then the wait for batch 2's fence.
	VkSemaphoreSignalInfo ssi = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, NULL, gate, 1};
	if (r == VK_SUCCESS) {
		r = vkSignalSemaphore(g_device, &ssi);
	}
	if (r == VK_SUCCESS) {
		r = vkWaitForFences(g_device, 1, &fences[0], VK_TRUE, WAIT_NS);
	}
	if (r == VK_SUCCESS && drained) {
		r = vkQueueSubmit(queue, 0, NULL, fences[1]);
		if (r == VK_SUCCESS) {
			r = vkWaitForFences(g_device, 1, &fences[1], VK_TRUE, WAIT_NS);
		}
	}
	// Batch 3: the same buffer again, no barrier: batch 1 has finished.
	VkSubmitInfo again = {VK_STRUCTURE_TYPE_SUBMIT_INFO, NULL, 0, NULL, NULL, 1, &cmd[1], 0, NULL};
	if (r == VK_SUCCESS) {
		r = vkQueueSubmit(queue, 1, &again, fences[2]);
	}
	if (r == VK_SUCCESS) {
		r = vkWaitForFences(g_device, 1, &fences[2], VK_TRUE, WAIT_NS);
	}
	printf("host-signal: %s: the calls returned %d\n", argv[1], (int)r);
	fflush(stdout);
	if (r != VK_SUCCESS) {
		// Work may still be queued: leave everything to the process's end.
		return 1;
	}
	for (int i = 0; i < 3; i++) {
		vkDestroyFence(g_device, fences[i], NULL);
	}
	vkDestroySemaphore(g_device, gate, NULL);
	vkDestroyCommandPool(g_device, pool, NULL);
	vkDestroyBuffer(g_device, buffer, NULL);
	vkFreeMemory(g_device, memory, NULL);
	vkDestroyDevice(g_device, NULL);
	vkDestroyInstance(instance, NULL);
	return 0;
}
