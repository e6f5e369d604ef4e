// Command pools, one-shot command buffers, image barriers and labels.
#include "vk_helpers.h"

#include <string.h>

VkResult
vk_cmd_pool_init_for_queue(struct vk_bundle *vk,
                           struct vk_cmd_pool *pool,
                           VkCommandPoolCreateFlags flags,
                           struct vk_bundle_queue *queue)
{
	// The handle is nulled before anything can fail, so vk_cmd_pool_destroy on a pool whose init
	// failed returns without touching the mutex.
	pool->pool = VK_NULL_HANDLE;
	pool->queue = queue;
	if (os_mutex_init(&pool->mutex) != 0) {
		VK_ERROR(vk, "vk_cmd_pool_init_for_queue: failed to initialize the pool mutex");
		return VK_ERROR_INITIALIZATION_FAILED;
	}
	VkCommandPoolCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
	    .flags = flags,
	    .queueFamilyIndex = queue != NULL ? queue->family_index : 0,
	};
	VkResult ret = vk->vkCreateCommandPool(vk->device, &info, NULL, &pool->pool);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateCommandPool: %s", vk_result_string(ret));
		// On failure the mutex is destroyed here and the handle is left null, so a later destroy
		// does not destroy the mutex a second time.
		os_mutex_destroy(&pool->mutex);
		pool->pool = VK_NULL_HANDLE;
	}
	return ret;
}

void
vk_cmd_pool_destroy(struct vk_bundle *vk, struct vk_cmd_pool *pool)
{
	if (pool->pool == VK_NULL_HANDLE) {
		return;
	}
	// The pool is destroyed before its mutex, and only for a pool whose creation succeeded.
	vk->vkDestroyCommandPool(vk->device, pool->pool, NULL);
	pool->pool = VK_NULL_HANDLE;
	os_mutex_destroy(&pool->mutex);
}

// The caller must hold the pool's mutex. On failure out_cmd is left untouched.
VkResult
vk_cmd_pool_create_cmd_buffer_locked(struct vk_bundle *vk, struct vk_cmd_pool *pool, VkCommandBuffer *out_cmd)
{
	VkCommandBufferAllocateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
	    .commandPool = pool->pool,
	    .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
	    .commandBufferCount = 1,
	};
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	VkResult ret = vk->vkAllocateCommandBuffers(vk->device, &info, &cmd);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkAllocateCommandBuffers: %s", vk_result_string(ret));
		return ret;
	}
	*out_cmd = cmd;
	return VK_SUCCESS;
}

VkResult
vk_cmd_pool_create_and_begin_cmd_buffer_locked(struct vk_bundle *vk,
                                               struct vk_cmd_pool *pool,
                                               VkCommandBufferUsageFlags flags,
                                               VkCommandBuffer *out_cmd)
{
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	VkResult ret = vk_cmd_pool_create_cmd_buffer_locked(vk, pool, &cmd);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vk_cmd_pool_create_cmd_buffer_locked: %s", vk_result_string(ret));
		return ret;
	}
	VkCommandBufferBeginInfo begin = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
	    .flags = flags,
	};
	ret = vk->vkBeginCommandBuffer(cmd, &begin);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkBeginCommandBuffer: %s", vk_result_string(ret));
		// The freshly allocated buffer is freed when begin fails, so a failed call returns no
		// buffer and leaks none.
		vk->vkFreeCommandBuffers(vk->device, pool->pool, 1, &cmd);
		return ret;
	}
	*out_cmd = cmd;
	return VK_SUCCESS;
}

VkResult
vk_cmd_pool_create_begin_insert_label_and_end_cmd_buffer_locked(struct vk_bundle *vk,
                                                                struct vk_cmd_pool *pool,
                                                                const char *label,
                                                                VkCommandBuffer *out_cmd)
{
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	// Unlike its name suggests, this function takes the pool lock itself, and every return path
	// below releases it.
	vk_cmd_pool_lock(pool);
	VkResult ret = vk_cmd_pool_create_and_begin_cmd_buffer_locked(vk, pool, 0, &cmd);
	if (ret != VK_SUCCESS) {
		vk_cmd_pool_unlock(pool);
		VK_ERROR(vk, "vk_cmd_pool_create_and_begin_cmd_buffer_locked: %s", vk_result_string(ret));
		return ret;
	}
	vk_cmd_insert_label(vk, cmd, label);
	ret = vk->vkEndCommandBuffer(cmd);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkEndCommandBuffer: %s", vk_result_string(ret));
		// The buffer is freed while the lock is still held, because the pool's buffers are only
		// allocated and freed under its mutex.
		vk->vkFreeCommandBuffers(vk->device, pool->pool, 1, &cmd);
		vk_cmd_pool_unlock(pool);
		return ret;
	}
	vk_cmd_pool_unlock(pool);
	*out_cmd = cmd;
	return VK_SUCCESS;
}

VkResult
vk_cmd_pool_submit_cmd_buffer_locked(struct vk_bundle *vk, struct vk_cmd_pool *pool, VkCommandBuffer cmd)
{
	VkSubmitInfo submit = {
	    .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
	    .commandBufferCount = 1,
	    .pCommandBuffers = &cmd,
	};
	// Submits without a fence, so the caller cannot tell from this call when the buffer has
	// finished.
	VkResult ret = vk_queue_submit_locked(vk, pool->queue, 1, &submit, VK_NULL_HANDLE);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vk_cmd_submit_locked: %s", vk_result_string(ret));
	}
	return ret;
}

VkResult
vk_cmd_end_submit_wait_and_free_cmd_buffer_locked(struct vk_bundle *vk,
                                                  struct vk_bundle_queue *queue,
                                                  VkCommandPool pool,
                                                  VkCommandBuffer cmd)
{
	// Same as the tracked variant, for callers that do not need to know whether the submission was
	// left running.
	return vk_cmd_end_submit_wait_free_tracked_locked(vk, queue, pool, cmd, NULL);
}

VkResult
vk_cmd_end_submit_wait_free_tracked_locked(struct vk_bundle *vk,
                                           struct vk_bundle_queue *queue,
                                           VkCommandPool pool,
                                           VkCommandBuffer cmd,
                                           bool *out_left_running)
{
	// Set to false first, so every early return reports the work as not running.
	if (out_left_running != NULL) {
		*out_left_running = false;
	}
	VkFence fence = VK_NULL_HANDLE;
	VkResult ret = vk->vkEndCommandBuffer(cmd);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkEndCommandBuffer: %s", vk_result_string(ret));
		// The fence is still null here, so this path skips the fence destroy and only frees the
		// buffer.
		goto out_free;
	}

	// No flags, so the fence starts unsignalled and can only be signalled by the submission below.
	VkFenceCreateInfo fence_info = {.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	ret = vk->vkCreateFence(vk->device, &fence_info, NULL, &fence);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateFence: %s", vk_result_string(ret));
		goto out_free;
	}
	VK_NAME_OBJ(vk, FENCE, fence, "VK Submit And Wait");

	VkSubmitInfo submit = {
	    .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
	    .commandBufferCount = 1,
	    .pCommandBuffers = &cmd,
	};
	ret = vk_queue_submit_locked(vk, queue, 1, &submit, fence);
	if (ret != VK_SUCCESS) {
		// Nothing was queued: the buffer and the fence can go.
		goto out_destroy_fence;
	}

	// Each round waits up to VK_ONE_SHOT_WAIT_ROUND_NS and warns only on a timeout. With waits
	// scripted as timeout, timeout, success, rounds 1 and 2 warn and round 3 breaks with success.
	for (int round = 1; round <= VK_ONE_SHOT_WAIT_ROUNDS; round++) {
		ret = vk->vkWaitForFences(vk->device, 1, &fence, VK_TRUE, VK_ONE_SHOT_WAIT_ROUND_NS);
		if (ret != VK_TIMEOUT) {
			break;
		}
		VK_WARN(vk, "vkWaitForFences not finished after %i attempt(s)...", round);
	}
	// A timeout after the last round and device loss both end up here.
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkWaitForFences: %s", vk_result_string(ret));
		// The GPU may still run the buffer and signal the fence: releasing
		// either now would free memory in use. Leak both instead.
		VK_ERROR(vk, "one-shot submission not drained: leaking its command buffer and fence");
		if (out_left_running != NULL) {
			*out_left_running = true;
		}
		return ret;
	}

// A refused submit queued nothing, so it comes here without waiting and releases both the fence
// and the buffer.
out_destroy_fence:
	vk->vkDestroyFence(vk->device, fence, NULL);
out_free:
	vk->vkFreeCommandBuffers(vk->device, pool, 1, &cmd);
	return ret;
}

void
vk_cmd_image_barrier(struct vk_bundle *vk,
                     VkCommandBuffer cmd,
                     VkImage image,
                     VkAccessFlags src_access,
                     VkAccessFlags dst_access,
                     VkImageLayout old_layout,
                     VkImageLayout new_layout,
                     VkPipelineStageFlags src_stage,
                     VkPipelineStageFlags dst_stage,
                     VkImageSubresourceRange range)
{
	// Both queue families are ignored, so the barrier changes access and layout without moving
	// ownership between queue families.
	VkImageMemoryBarrier barrier = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
	    .srcAccessMask = src_access,
	    .dstAccessMask = dst_access,
	    .oldLayout = old_layout,
	    .newLayout = new_layout,
	    .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
	    .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
	    .image = image,
	    .subresourceRange = range,
	};
	vk->vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, NULL, 0, NULL, 1, &barrier);
}

void
vk_cmd_image_barrier_gpu(struct vk_bundle *vk,
                         VkCommandBuffer cmd,
                         VkImage image,
                         VkAccessFlags src_access,
                         VkAccessFlags dst_access,
                         VkImageLayout old_layout,
                         VkImageLayout new_layout,
                         VkImageSubresourceRange range)
{
	// Uses the all-commands stage on both sides, so the barrier orders against every earlier and
	// every later command in the buffer.
	vk_cmd_image_barrier(vk, cmd, image, src_access, dst_access, old_layout, new_layout,
	                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, range);
}

void
vk_cmd_insert_label(struct vk_bundle *vk, VkCommandBuffer cmd, const char *name)
{
	// Does nothing unless debug utils were found at init and the label command was loaded.
	if (!vk->has_EXT_debug_utils || vk->vkCmdInsertDebugUtilsLabelEXT == NULL) {
		return;
	}
	VkDebugUtilsLabelEXT label = {
	    .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT,
	    .pLabelName = name,
	    .color = {1.0f, 0.0f, 0.0f, 1.0f},
	};
	vk->vkCmdInsertDebugUtilsLabelEXT(cmd, &label);
}

VkResult
vk_name_object(struct vk_bundle *vk, VkObjectType type, uint64_t object, const char *name)
{
	// Returns success when debug utils are off, so callers can name objects without checking
	// first.
	if (!vk->has_EXT_debug_utils) {
		return VK_SUCCESS;
	}
	// An unknown type with a null handle is warned about and skipped, still returning success.
	if (type == VK_OBJECT_TYPE_UNKNOWN && object == 0) {
		VK_WARN(vk, "Unknown object type can't be VK_NULL_HANDLE");
		return VK_SUCCESS;
	}
	VkDebugUtilsObjectNameInfoEXT info = {
	    .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
	    .objectType = type,
	    .objectHandle = object,
	    .pObjectName = name,
	};
	VkResult ret = vk->vkSetDebugUtilsObjectNameEXT(vk->device, &info);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkSetDebugUtilsObjectNameEXT: %s", vk_result_string(ret));
	}
	return ret;
}
