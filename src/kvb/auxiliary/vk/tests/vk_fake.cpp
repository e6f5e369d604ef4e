// The fake Vulkan device.
#include "vk_fake.h"

#include <cstring>

// Set by fake_vk's constructor and cleared by its destructor. The Vulkan entry points carry no
// user pointer, so the fake functions reach their state only through this, which allows one live
// fake_vk at a time.
fake_vk *g_fake = nullptr;

namespace {

// Entry 0's handle; queues fetched later start at 0x1001, so they never equal it.
VkQueue const k_queue = reinterpret_cast<VkQueue>(static_cast<uintptr_t>(0x1000));

fake_fence *
as_fence(VkFence f)
{
	return reinterpret_cast<fake_fence *>(f);
}

// Each non-empty entry is probed with trylock. One that is taken is released at once and makes the
// answer false, so the answer is true only when every filled queue's mutex is already held.
bool
queue_locked(vk_bundle *vk)
{
	// A default mutex held by this thread refuses trylock.
	for (auto &q : vk->queues) {
		if (q.queue == VK_NULL_HANDLE) {
			continue;
		}
		if (os_mutex_trylock(&q.mutex) == 0) {
			os_mutex_unlock(&q.mutex);
			return false;
		}
	}
	return true;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_create_fence(VkDevice, const VkFenceCreateInfo *info, const VkAllocationCallbacks *, VkFence *out)
{
	// The record is owned by the fences vector and freed only in fake_vk's destructor, so a handle
	// stays readable after vkDestroyFence.
	auto *f = new fake_fence;
	f->signalled = (info->flags & VK_FENCE_CREATE_SIGNALED_BIT) != 0;
	g_fake->fences.push_back(f);
	g_fake->fence_flags.push_back(info->flags);
	*out = reinterpret_cast<VkFence>(f);
	return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL
fake_destroy_fence(VkDevice, VkFence f, const VkAllocationCallbacks *)
{
	if (f != VK_NULL_HANDLE) {
		// The fence is marked rather than deleted, so tests can check both the flag and the count.
		as_fence(f)->destroyed = true;
		g_fake->fences_destroyed++;
	}
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_wait_for_fences(VkDevice, uint32_t count, const VkFence *fences, VkBool32, uint64_t)
{
	// Scripted results are used first, oldest first. After them, use_fence_state makes any
	// unsignalled fence give VK_TIMEOUT, where an imported payload overrides the fence's own flag.
	g_fake->wait_calls++;
	if (!g_fake->wait_results.empty()) {
		VkResult r = g_fake->wait_results.front();
		g_fake->wait_results.pop_front();
		return r;
	}
	if (g_fake->use_fence_state) {
		for (uint32_t i = 0; i < count; i++) {
			fake_fence *f = as_fence(fences[i]);
			bool signalled = f->payload != nullptr ? f->payload->signalled : f->signalled;
			if (!signalled) {
				return VK_TIMEOUT;
			}
		}
	}
	return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_import_fence(VkDevice, const VkImportFenceWin32HandleInfoKHR *info)
{
	g_fake->import_flags.push_back(info->flags);
	// The fence takes import_payload, which may be null, and a null payload leaves the fence's own
	// flag in force.
	if (!g_fake->import_keeps_state) {
		as_fence(info->fence)->payload = g_fake->import_payload;
	}
	return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_get_fence_handle(VkDevice, const VkFenceGetWin32HandleInfoKHR *, HANDLE *out)
{
	*out = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x77));
	return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_queue_submit(VkQueue, uint32_t, const VkSubmitInfo *, VkFence)
{
	g_fake->submits++;
	// The fake does not know which queue was submitted to; it checks every filled entry.
	if (!queue_locked(&g_fake->vk)) {
		g_fake->submits_without_lock++;
	}
	return g_fake->submit_result;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_queue_wait_idle(VkQueue)
{
	if (!queue_locked(&g_fake->vk)) {
		g_fake->idle_waits_without_lock++;
	}
	return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_device_wait_idle(VkDevice)
{
	if (!queue_locked(&g_fake->vk)) {
		g_fake->idle_waits_without_lock++;
	}
	return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_end_command_buffer(VkCommandBuffer)
{
	return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_begin_command_buffer(VkCommandBuffer, const VkCommandBufferBeginInfo *)
{
	return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_allocate_command_buffers(VkDevice, const VkCommandBufferAllocateInfo *, VkCommandBuffer *out)
{
	g_fake->cmd_allocated++;
	*out = reinterpret_cast<VkCommandBuffer>(static_cast<uintptr_t>(0x2000 + g_fake->cmd_allocated));
	return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL
fake_free_command_buffers(VkDevice, VkCommandPool, uint32_t count, const VkCommandBuffer *)
{
	// The count is added, so freeing two buffers in one call adds 2.
	g_fake->cmd_freed += static_cast<int>(count);
}

VKAPI_ATTR void VKAPI_CALL
fake_get_device_queue(VkDevice, uint32_t, uint32_t, VkQueue *out)
{
	g_fake->queues_fetched++;
	*out = reinterpret_cast<VkQueue>(static_cast<uintptr_t>(0x1000 + g_fake->queues_fetched));
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_create_semaphore(VkDevice, const VkSemaphoreCreateInfo *, const VkAllocationCallbacks *, VkSemaphore *out)
{
	g_fake->semaphores_created++;
	*out = reinterpret_cast<VkSemaphore>(static_cast<uintptr_t>(0x3000));
	return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL
fake_get_format_properties(VkPhysicalDevice, VkFormat, VkFormatProperties *out)
{
	std::memset(out, 0, sizeof(*out));
	out->optimalTilingFeatures = g_fake->optimal_features;
}

VKAPI_ATTR VkResult VKAPI_CALL
fake_create_descriptor_pool(VkDevice, const VkDescriptorPoolCreateInfo *info, const VkAllocationCallbacks *,
                            VkDescriptorPool *out)
{
	// The field starts at 99, so a creation with zero pool sizes is still visible as a change.
	g_fake->last_pool_size_count = info->poolSizeCount;
	*out = reinterpret_cast<VkDescriptorPool>(static_cast<uintptr_t>(0x4000));
	return VK_SUCCESS;
}

} // namespace

fake_vk::fake_vk()
{
	g_fake = this;
	// Zeroing leaves every command not assigned below null, such as debug-utils naming and the
	// Win32 fence commands, and all has_ flags false.
	std::memset(&vk, 0, sizeof(vk));
	vk.log_level = U_LOGGING_WARN;
	vk.device = reinterpret_cast<VkDevice>(static_cast<uintptr_t>(0x10));
	vk.physical_device = reinterpret_cast<VkPhysicalDevice>(static_cast<uintptr_t>(0x20));
	// Every entry is marked empty with unset indices before the mutexes are set up; only entry 0
	// is then filled as the main queue.
	for (auto &q : vk.queues) {
		q.queue = VK_NULL_HANDLE;
		q.family_index = VK_BUNDLE_QUEUE_UNSET;
		q.index = VK_BUNDLE_QUEUE_UNSET;
	}
	vk_init_mutex(&vk);
	vk.queues[0].queue = k_queue;
	vk.queues[0].family_index = 0;
	vk.queues[0].index = 0;
	vk.main_queue = &vk.queues[0];

	vk.vkCreateFence = fake_create_fence;
	vk.vkDestroyFence = fake_destroy_fence;
	vk.vkWaitForFences = fake_wait_for_fences;
	vk.vkQueueSubmit = fake_queue_submit;
	vk.vkQueueWaitIdle = fake_queue_wait_idle;
	vk.vkDeviceWaitIdle = fake_device_wait_idle;
	vk.vkEndCommandBuffer = fake_end_command_buffer;
	vk.vkBeginCommandBuffer = fake_begin_command_buffer;
	vk.vkAllocateCommandBuffers = fake_allocate_command_buffers;
	vk.vkFreeCommandBuffers = fake_free_command_buffers;
	vk.vkGetDeviceQueue = fake_get_device_queue;
	vk.vkCreateSemaphore = fake_create_semaphore;
	vk.vkGetPhysicalDeviceFormatProperties = fake_get_format_properties;
	vk.vkCreateDescriptorPool = fake_create_descriptor_pool;
}

fake_vk::~fake_vk()
{
	// All fences are freed here, whether or not vkDestroyFence marked them, and the queue mutexes
	// are torn down before g_fake is cleared.
	for (fake_fence *f : fences) {
		delete f;
	}
	vk_deinit_mutex(&vk);
	g_fake = nullptr;
}

void
fake_vk::enable_fence_win32()
{
	// These two commands are needed by native fence export and import; fake_import_fence follows
	// import_keeps_state and import_payload.
	vk.vkImportFenceWin32HandleKHR = fake_import_fence;
	vk.vkGetFenceWin32HandleKHR = fake_get_fence_handle;
}
