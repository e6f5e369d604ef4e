// The compositor base: swapchains, fences, semaphores, the frame wait and
// layer accumulation for the in-process system compositor.
#include "comp_base.h"

#include "os_time.h"
#include "u_logging.h"

#include <stdlib.h>
#include <string.h>

#include <mmsystem.h>

/*
 *
 * Fence.
 *
 */

static kvb_result
fence_wait(struct kvb_compositor_fence *xcf, uint64_t timeout_ns)
{
	// The caller's pointer is the first member of a comp_fence made by comp_fence_create, so the
	// cast recovers the record with its bundle and VkFence.
	struct comp_fence *f = (struct comp_fence *)xcf;
	// A record made over a null VkFence has nothing to wait on, so it reports success at once.
	if (f->fence == VK_NULL_HANDLE) {
		return KVB_SUCCESS;
	}
	struct vk_bundle *vk = f->vk;
	// timeout_ns is passed through unchanged, so a timeout of 0 only polls the fence.
	VkResult ret = vk->vkWaitForFences(vk->device, 1, &f->fence, VK_TRUE, timeout_ns);
	// A timeout is kept apart from errors and not logged, because the caller may simply wait
	// again.
	if (ret == VK_TIMEOUT) {
		return KVB_TIMEOUT;
	}
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkWaitForFences: %s", vk_result_string(ret));
		return KVB_ERROR_VULKAN;
	}
	return KVB_SUCCESS;
}

static void
fence_destroy(struct kvb_compositor_fence *xcf)
{
	struct comp_fence *f = (struct comp_fence *)xcf;
	if (f->fence != VK_NULL_HANDLE) {
		f->vk->vkDestroyFence(f->vk->device, f->fence, NULL);
	}
	// The record itself is freed, so the caller must not touch xcf after destroy.
	free(f);
}

kvb_result
comp_fence_import(struct vk_bundle *vk, kvb_native_handle handle, struct kvb_compositor_fence **out_xcf)
{
	VkFence fence = VK_NULL_HANDLE;
	// When the native handle cannot become a VkFence, no record is made and the caller has nothing
	// to destroy.
	VkResult ret = vk_create_fence_sync_from_native(vk, (HANDLE)handle, &fence);
	if (ret != VK_SUCCESS) {
		return KVB_ERROR_VULKAN;
	}
	VK_NAME_OBJ(vk, FENCE, fence, "Comp Sync");
	// Ownership of the new fence passes on here; if the record cannot be allocated,
	// comp_fence_create destroys the fence.
	return comp_fence_create(vk, fence, out_xcf);
}

kvb_result
comp_fence_create(struct vk_bundle *vk, VkFence fence, struct kvb_compositor_fence **out_xcf)
{
	struct comp_fence *f = calloc(1, sizeof(*f));
	if (f == NULL) {
		// The fence is destroyed on allocation failure, so a fence handed to this call never stays
		// with the caller, whatever the result.
		if (fence != VK_NULL_HANDLE) {
			vk->vkDestroyFence(vk->device, fence, NULL);
		}
		return KVB_ERROR_ALLOCATION;
	}
	f->base.wait = fence_wait;
	f->base.destroy = fence_destroy;
	f->vk = vk;
	f->fence = fence;
	*out_xcf = &f->base;
	return KVB_SUCCESS;
}

/*
 *
 * Semaphore.
 *
 */

static kvb_result
semaphore_wait(struct kvb_compositor_semaphore *xcsem, uint64_t value, uint64_t timeout_ns)
{
	struct comp_semaphore *s = (struct comp_semaphore *)xcsem;
	struct vk_bundle *vk = s->vk;
	// The wait ends once the timeline counter of the one semaphore reaches at least value.
	VkSemaphoreWaitInfo info = {
	    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
	    .flags = 0,
	    .semaphoreCount = 1,
	    .pSemaphores = &s->semaphore,
	    .pValues = &value,
	};
	VkResult ret = vk->vkWaitSemaphores(vk->device, &info, timeout_ns);
	if (ret == VK_TIMEOUT) {
		return KVB_TIMEOUT;
	}
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkWaitSemaphores: %s", vk_result_string(ret));
		return KVB_ERROR_VULKAN;
	}
	return KVB_SUCCESS;
}

static void
semaphore_destroy(struct kvb_compositor_semaphore *xcsem)
{
	struct comp_semaphore *s = (struct comp_semaphore *)xcsem;
	if (s->semaphore != VK_NULL_HANDLE) {
		s->vk->vkDestroySemaphore(s->vk->device, s->semaphore, NULL);
	}
	if (s->handle != NULL && s->handle != INVALID_HANDLE_VALUE) {
		CloseHandle(s->handle);
	}
	free(s);
}

kvb_result
comp_semaphore_create(struct vk_bundle *vk, kvb_native_handle *out_handle, struct kvb_compositor_semaphore **out_xcsem)
{
	// Only timeline semaphores are made, so without device support the call fails before anything
	// is created.
	if (!vk->timeline_semaphore) {
		VK_ERROR(vk, "comp_semaphore: the device has no timeline semaphores");
		return KVB_ERROR_VULKAN;
	}
	VkSemaphore semaphore = VK_NULL_HANDLE;
	HANDLE handle = NULL;
	// The semaphore and its exported native handle are made together and are released together
	// below and in semaphore_destroy.
	VkResult ret = vk_create_timeline_semaphore_and_native(vk, &semaphore, &handle);
	if (ret != VK_SUCCESS) {
		return KVB_ERROR_VULKAN;
	}
	VK_NAME_OBJ(vk, SEMAPHORE, semaphore, "comp_semaphore timeline");
	struct comp_semaphore *s = calloc(1, sizeof(*s));
	// Both the semaphore and its handle are released on allocation failure, so a failed call
	// leaves nothing behind.
	if (s == NULL) {
		vk->vkDestroySemaphore(vk->device, semaphore, NULL);
		CloseHandle(handle);
		return KVB_ERROR_ALLOCATION;
	}
	// The creator holds the first reference; kvb_compositor_semaphore_reference adds and drops
	// others, and the last drop calls semaphore_destroy.
	s->base.reference = 1;
	s->base.wait = semaphore_wait;
	s->base.destroy = semaphore_destroy;
	s->vk = vk;
	s->semaphore = semaphore;
	s->handle = handle;
	*out_handle = handle;
	*out_xcsem = &s->base;
	return KVB_SUCCESS;
}

/*
 *
 * Slots.
 *
 */

static kvb_result
base_get_swapchain_create_properties(kvb_compositor *xc,
                                     const kvb_swapchain_create_info *info,
                                     kvb_swapchain_create_properties *out_props)
{
	// A static-image swapchain gets one image and any other gets three. Every swapchain also asks
	// for sampled usage so that its images can be read during composition.
	out_props->image_count = (info->create & KVB_SWAPCHAIN_CREATE_STATIC_IMAGE) ? 1 : 3;
	out_props->extra_bits = KVB_SWAPCHAIN_USAGE_SAMPLED;
	return KVB_SUCCESS;
}

static kvb_result
base_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	struct comp_base *cb = comp_base(xc);
	kvb_swapchain_create_properties props = {0};
	// The call goes through the slot rather than straight to base_get_swapchain_create_properties,
	// so a compositor that replaces the slot also changes what is created here.
	kvb_result ret = xc->get_swapchain_create_properties(xc, info, &props);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	return comp_swapchain_create(&cb->vk, &cb->cscs, info, &props, out_xsc);
}

static kvb_result
base_import_swapchain(kvb_compositor *xc,
                      const kvb_swapchain_create_info *info,
                      kvb_image_native *native_images,
                      uint32_t image_count,
                      kvb_swapchain **out_xsc)
{
	struct comp_base *cb = comp_base(xc);
	return comp_swapchain_import(&cb->vk, &cb->cscs, info, native_images, image_count, out_xsc);
}

static kvb_result
base_import_fence(kvb_compositor *xc, kvb_native_handle handle, struct kvb_compositor_fence **out_xcf)
{
	return comp_fence_import(&comp_base(xc)->vk, handle, out_xcf);
}

static kvb_result
base_create_semaphore(kvb_compositor *xc, kvb_native_handle *out_handle, struct kvb_compositor_semaphore **out_xcsem)
{
	return comp_semaphore_create(&comp_base(xc)->vk, out_handle, out_xcsem);
}

static bool
timer_valid(HANDLE timer)
{
	// CreateWaitableTimerW may have failed in comp_base_init; both null and INVALID_HANDLE_VALUE
	// mean there is no timer.
	return timer != NULL && timer != INVALID_HANDLE_VALUE;
}

int64_t
comp_base_wake_delay_ns(int64_t wake_up_time_ns, int64_t now_ns)
{
	// Example: a wake-up at 10,500,000 ns when it is 10,000,000 is 500,000 ns away, under a
	// millisecond, so the result is 0; a wake-up at 13,000,000 gives 3,000,000. A past wake-up
	// returns 0 before its difference is used.
	if (wake_up_time_ns < now_ns || wake_up_time_ns - now_ns < 1000000) {
		return 0;
	}
	return wake_up_time_ns - now_ns;
}

static kvb_result
base_wait_frame(kvb_compositor *xc,
                int64_t *out_frame_id,
                int64_t *out_predicted_display_time_ns,
                int64_t *out_predicted_display_period_ns)
{
	struct comp_base *cb = comp_base(xc);
	int64_t frame_id = -1;
	int64_t wake_up_time_ns = 0;
	int64_t predicted_gpu_time_ns = 0;
	// predict_frame fills the frame id and the wake-up time, and it writes the display time and
	// period straight to the caller's outputs.
	kvb_result ret = xc->predict_frame(xc, &frame_id, &wake_up_time_ns, &predicted_gpu_time_ns,
	                                   out_predicted_display_time_ns, out_predicted_display_period_ns);
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	const int64_t remaining_ns = comp_base_wake_delay_ns(wake_up_time_ns, os_monotonic_get_ns());
	if (remaining_ns > 0) {
		// The system timer resolution is raised to one millisecond only around the sleep, and
		// timeEndPeriod below ends it on every path through this block.
		timeBeginPeriod(1);
		bool slept = false;
		if (timer_valid(cb->timer)) {
			LARGE_INTEGER due;
			// A negative due time is relative and counted in 100 ns units, so 3,000,000 ns becomes
			// -30,000.
			due.QuadPart = -(LONGLONG)(remaining_ns / 100);
			if (SetWaitableTimer(cb->timer, &due, 0, NULL, NULL, FALSE)) {
				// Bounded by the sleep itself and a margin: a timer that never
				// fires costs one late frame, not the frame loop.
				WaitForSingleObject(cb->timer, (DWORD)(remaining_ns / 1000000) + 100);
				slept = true;
			}
		}
		if (!slept) {
			// Without a timer, or when it cannot be set, Sleep is used, which drops the part below
			// a millisecond: 3,700,000 ns sleeps 3 ms.
			Sleep((DWORD)(remaining_ns / 1000000));
		}
		timeEndPeriod(1);
	}

	// The frame is marked with the time after the sleep, and only then is its id handed back.
	ret = xc->mark_frame(xc, frame_id, 0, os_monotonic_get_ns());
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	*out_frame_id = frame_id;
	return KVB_SUCCESS;
}

static kvb_result
base_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	return comp_layer_accum_begin(&comp_base(xc)->layer_accum, data);
}

static kvb_result
base_layer_projection(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	// xdev is dropped because the accumulator needs only the swapchains and the layer data.
	return comp_layer_accum_projection(&comp_base(xc)->layer_accum, xsc, data);
}

static kvb_result
base_layer_projection_depth(kvb_compositor *xc,
                            kvb_device *xdev,
                            kvb_swapchain *const xsc[],
                            kvb_swapchain *const d_xsc[],
                            const kvb_layer_data *data)
{
	return comp_layer_accum_projection_depth(&comp_base(xc)->layer_accum, xsc, d_xsc, data);
}

static kvb_result
base_layer_single(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	return comp_layer_accum_single(&comp_base(xc)->layer_accum, xsc, data);
}

kvb_result
comp_base_init(struct comp_base *cb)
{
	kvb_compositor *xc = &cb->base.base;
	xc->get_swapchain_create_properties = base_get_swapchain_create_properties;
	xc->create_swapchain = base_create_swapchain;
	xc->import_swapchain = base_import_swapchain;
	xc->import_fence = base_import_fence;
	xc->create_semaphore = base_create_semaphore;
	xc->wait_frame = base_wait_frame;
	xc->layer_begin = base_layer_begin;
	xc->layer_projection = base_layer_projection;
	xc->layer_projection_depth = base_layer_projection_depth;
	// Quad, cube, cylinder and both equirect layers all go to the one single-swapchain accumulator
	// entry.
	xc->layer_quad = base_layer_single;
	xc->layer_cube = base_layer_single;
	xc->layer_cylinder = base_layer_single;
	xc->layer_equirect1 = base_layer_single;
	xc->layer_equirect2 = base_layer_single;

	// The slots are already filled when mutex creation fails; the error is still returned to the
	// creating compositor.
	if (comp_swapchain_shared_init_garbage(&cb->cscs) != 0) {
		U_LOG_E("comp_base_init: failed to initialize the swapchain garbage mutex");
		return KVB_ERROR_THREADING_INIT_FAILURE;
	}
	// A manual-reset timer, or null when creation fails, in which case base_wait_frame falls back
	// to Sleep.
	cb->timer = CreateWaitableTimerW(NULL, TRUE, NULL);
	return KVB_SUCCESS;
}

void
comp_base_fini(struct comp_base *cb)
{
	if (timer_valid(cb->timer)) {
		CloseHandle(cb->timer);
	}
	// Cleared after closing, so that a second fini does not close the handle again.
	cb->timer = NULL;
	comp_swapchain_shared_fini_garbage(&cb->cscs);
}
