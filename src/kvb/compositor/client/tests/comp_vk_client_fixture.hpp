// The application's device as the Vulkan client tests and bench hand it to
// the client compositor: a test device's instance, device and main queue,
// with timeline semaphores on.
#pragma once

#include "comp_vk_client.h"

namespace client_test {

inline client_vk_device_desc
vk_client_desc_of(vk_bundle &vk)
{
	client_vk_device_desc d = {};
	d.instance = vk.instance;
	d.get_instance_proc_addr = vk.vkGetInstanceProcAddr;
	d.physical_device = vk.physical_device;
	d.device = vk.device;
	d.timeline_semaphore_enabled = true;
	d.queue_family_index = vk.main_queue->family_index;
	d.queue_index = vk.main_queue->index;
	return d;
}

} // namespace client_test
