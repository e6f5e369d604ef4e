// The validation harness's own check: a Windows program that makes one
// Vulkan call, right or deliberately wrong, on the first device, so that a
// run under the validation layer shows the layer loaded and its scan finding
// (or not finding) the error.
//   hvn_vk_validation_probe right|wrong
// Exits 0 when the calls returned, 2 on a usage error, 1 when there is no
// Vulkan device (the scan then finds no layer either).
#include "vk_test_instance.h"

#include <stdio.h>
#include <string.h>

struct probe_row
{
	const char *name;
	VkDeviceSize size;        // 0 breaks VUID-VkBufferCreateInfo-size-00912
	VkBufferUsageFlags usage; // 0 breaks VUID-VkBufferCreateInfo-None-09500
};

static const struct probe_row k_rows[] = {
    {"right", 256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT},
    {"wrong", 0, 0},
};

int
main(int argc, char **argv)
{
	const struct probe_row *row = NULL;
	for (size_t i = 0; argc == 2 && i < sizeof(k_rows) / sizeof(k_rows[0]); i++) {
		if (strcmp(argv[1], k_rows[i].name) == 0) {
			row = &k_rows[i];
		}
	}
	if (row == NULL) {
		fprintf(stderr, "usage: hvn_vk_validation_probe right|wrong\n");
		return 2;
	}
	struct vk_test_instance vi;
	if (!vk_test_instance_make(&vi, "probe", "hvn_vk_validation_probe", VK_API_VERSION_1_1)) {
		return 1;
	}
	VkInstance instance = vi.instance;
	VK_TEST_INSTANCE_FN(&vi, vkDestroyInstance);
	VK_TEST_INSTANCE_FN(&vi, vkEnumeratePhysicalDevices);
	VK_TEST_INSTANCE_FN(&vi, vkCreateDevice);
	VK_TEST_INSTANCE_FN(&vi, vkGetDeviceProcAddr);
	uint32_t count = 1;
	VkPhysicalDevice physical = VK_NULL_HANDLE;
	VkResult r = vkEnumeratePhysicalDevices(instance, &count, &physical);
	if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) {
		printf("probe: no Vulkan device\n");
		vkDestroyInstance(instance, NULL);
		return 1;
	}
	const float priority = 1.0f;
	VkDeviceQueueCreateInfo qci = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
	qci.queueFamilyIndex = 0;
	qci.queueCount = 1;
	qci.pQueuePriorities = &priority;
	VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
	dci.queueCreateInfoCount = 1;
	dci.pQueueCreateInfos = &qci;
	VkDevice device = VK_NULL_HANDLE;
	if (vkCreateDevice(physical, &dci, NULL, &device) != VK_SUCCESS) {
		printf("probe: no Vulkan device\n");
		vkDestroyInstance(instance, NULL);
		return 1;
	}
	PFN_vkCreateBuffer create_buffer = (PFN_vkCreateBuffer)vkGetDeviceProcAddr(device, "vkCreateBuffer");
	PFN_vkDestroyBuffer destroy_buffer = (PFN_vkDestroyBuffer)vkGetDeviceProcAddr(device, "vkDestroyBuffer");
	PFN_vkDestroyDevice destroy_device = (PFN_vkDestroyDevice)vkGetDeviceProcAddr(device, "vkDestroyDevice");
	VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
	bci.size = row->size;
	bci.usage = row->usage;
	bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	VkBuffer buffer = VK_NULL_HANDLE;
	r = create_buffer(device, &bci, NULL, &buffer);
	printf("probe: %s vkCreateBuffer returned %d\n", row->name, (int)r);
	if (r == VK_SUCCESS) {
		destroy_buffer(device, buffer, NULL);
	}
	destroy_device(device, NULL);
	vkDestroyInstance(instance, NULL);
	fflush(stdout);
	return 0;
}
