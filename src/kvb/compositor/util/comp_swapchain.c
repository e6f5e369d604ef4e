// The Vulkan swapchain of the compositor base.
#include "comp_swapchain.h"

#include "os_time.h"
#include "u_limited_unique_id.h"
#include "u_logging.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The SC_* macros log at the level kept in the swapchain's vk bundle, so they need sc->vk to be
// set before they are used.
#define SC_TRACE(sc, ...) U_LOG_IFL_T((enum u_logging_level)(sc)->vk->log_level, __VA_ARGS__)
#define SC_DEBUG(sc, ...) U_LOG_IFL_D((enum u_logging_level)(sc)->vk->log_level, __VA_ARGS__)
#define SC_WARN(sc, ...) U_LOG_IFL_W((enum u_logging_level)(sc)->vk->log_level, __VA_ARGS__)
#define SC_ERROR(sc, ...) U_LOG_IFL_E((enum u_logging_level)(sc)->vk->log_level, __VA_ARGS__)

// Longest single condition wait; the loop re-checks the monotonic deadline
// after each.
#define MAX_WAIT_SLICE_NS (10LL * 1000 * 1000 * 1000)

/*
 *
 * Release FIFO.
 *
 */

static kvb_result
swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	// Pops the oldest released index from the ring FIFO. Indices come back in release order, and
	// head == tail means no image has been released since it was last acquired.
	struct comp_swapchain *sc = comp_swapchain(xsc);
	SC_TRACE(sc, "ACQUIRE_IMAGE");
	struct comp_swapchain_fifo *fifo = &sc->fifo;
	if (fifo->head == fifo->tail) {
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	*out_index = fifo->indices[fifo->head];
	// Advancing modulo COMP_SWAPCHAIN_FIFO_SIZE wraps the last slot back to slot 0.
	fifo->head = (fifo->head + 1) % COMP_SWAPCHAIN_FIFO_SIZE;
	return KVB_SUCCESS;
}

static kvb_result
swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	struct comp_swapchain *sc = comp_swapchain(xsc);
	SC_TRACE(sc, "RELEASE_IMAGE");
	struct comp_swapchain_fifo *fifo = &sc->fifo;
	// The FIFO counts as full when the next tail would meet head. One slot is therefore always
	// left empty, so a full ring never looks like an empty one, and it holds at most
	// COMP_SWAPCHAIN_FIFO_SIZE - 1 indices.
	uint64_t next = (fifo->tail + 1) % COMP_SWAPCHAIN_FIFO_SIZE;
	if (next == fifo->head) {
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	fifo->indices[fifo->tail] = index;
	fifo->tail = next;
	return KVB_SUCCESS;
}

/*
 *
 * Use counting.
 *
 */

static kvb_result
swapchain_inc_image_use(kvb_swapchain *xsc, uint32_t index)
{
	struct comp_swapchain *sc = comp_swapchain(xsc);
	struct comp_swapchain_image *img = &sc->images[index];
	// The per-image use count is how many users hold the image. swapchain_wait_image blocks until
	// it falls back to zero, and the per-image mutex serialises it against decrements and waiters.
	os_mutex_lock(&img->use_mutex);
	SC_TRACE(sc, "%p INC_IMAGE %d (use %d)", (void *)sc, (int)index, img->use_count);
	img->use_count++;
	os_mutex_unlock(&img->use_mutex);
	return KVB_SUCCESS;
}

static kvb_result
swapchain_dec_image_use(kvb_swapchain *xsc, uint32_t index)
{
	struct comp_swapchain *sc = comp_swapchain(xsc);
	struct comp_swapchain_image *img = &sc->images[index];
	os_mutex_lock(&img->use_mutex);
	SC_TRACE(sc, "%p DEC_IMAGE %d (use %d)", (void *)sc, (int)index, img->use_count);
	img->use_count--;
	// Waiters are woken only when the count reaches zero. Decrements that leave it above zero do
	// not wake them.
	if (img->use_count == 0) {
		os_cond_broadcast(&img->use_cond);
	}
	os_mutex_unlock(&img->use_mutex);
	return KVB_SUCCESS;
}

static double
ms_since(int64_t start_ns)
{
	// Elapsed monotonic time in milliseconds. Only the trace lines use it.
	return (double)(os_monotonic_get_ns() - start_ns) / 1e6;
}

// Waits on the condition for at most timeout_ns (converted to the realtime
// clock the condition variable uses); 0, ETIMEDOUT or another error.
static int
cond_wait_for(struct comp_swapchain_image *img, int64_t timeout_ns)
{
	// A negative remainder means the deadline has already passed. Clamping it to 0 makes the wait
	// return ETIMEDOUT at once. The 10 s cap bounds each slice, so a huge timeout does not
	// overflow the timespec.
	if (timeout_ns < 0) {
		timeout_ns = 0;
	}
	if (timeout_ns > MAX_WAIT_SLICE_NS) {
		timeout_ns = MAX_WAIT_SLICE_NS;
	}
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	// The nanosecond sum can exceed a second, so the whole seconds carry into tv_sec. For example,
	// tv_nsec 900000000 plus a 250000000 timeout gives 1150000000, which becomes tv_sec + 1 and
	// tv_nsec 150000000.
	int64_t nsec = (int64_t)ts.tv_nsec + timeout_ns;
	ts.tv_sec += (time_t)(nsec / 1000000000LL);
	ts.tv_nsec = (long)(nsec % 1000000000LL);
	// This works on the pthread objects inside the os wrappers. The caller must hold use_mutex;
	// pthread_cond_timedwait releases it while waiting and retakes it before returning.
	return pthread_cond_timedwait(&img->use_cond.cond, &img->use_mutex.mutex, &ts);
}

static kvb_result
swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	struct comp_swapchain *sc = comp_swapchain(xsc);
	struct comp_swapchain_image *img = &sc->images[index];
	kvb_result ret = KVB_SUCCESS;

	os_mutex_lock(&img->use_mutex);
	SC_TRACE(sc, "%p WAIT_IMAGE %d (use %d)", (void *)sc, (int)index, img->use_count);
	// The fast path: nobody holds the image, so the call returns success without touching the
	// clock.
	if (img->use_count == 0) {
		SC_TRACE(sc, "%p WAIT_IMAGE %d: NO WAIT", (void *)sc, (int)index);
		os_mutex_unlock(&img->use_mutex);
		return KVB_SUCCESS;
	}

	const int64_t start = os_monotonic_get_ns();
	int64_t deadline;
	// start + timeout_ns would overflow int64 for very large timeouts, so the deadline saturates
	// at INT64_MAX. A zero or negative timeout gives a deadline at or before start, so the first
	// slice has no time and ends as a timeout.
	if (timeout_ns > 0 && start > INT64_MAX - timeout_ns) {
		deadline = INT64_MAX;
	} else {
		deadline = start + timeout_ns;
	}
	SC_TRACE(sc, "%p WAIT_IMAGE %d (use %d) start wait at: %llu (timeout at %llu)", (void *)sc, (int)index,
	         img->use_count, (unsigned long long)start, (unsigned long long)deadline);

	int spurious = 0;
	// The count is re-checked after every wake, because the condition can be signalled or time out
	// while other threads change it.
	while (img->use_count != 0) {
		int err = cond_wait_for(img, deadline - os_monotonic_get_ns());
		const int64_t now = os_monotonic_get_ns();
		// A wake with the count still non-zero is treated as spurious and looped. This happens
		// when another inc ran between the broadcast and this thread retaking the mutex, or when
		// the wakeup was spurious.
		if (err == 0) {
			if (img->use_count == 0) {
				SC_TRACE(sc, "%p WAIT_IMAGE %d: success at %llu after %fms", (void *)sc, (int)index,
				         (unsigned long long)now, ms_since(start));
				goto out;
			}
			SC_TRACE(sc, "%p WAIT_IMAGE %d: woken at %llu after %fms but still (%d use)", (void *)sc,
			         (int)index, (unsigned long long)now, ms_since(start), img->use_count);
			spurious++;
			continue;
		}
		if (err == ETIMEDOUT) {
			SC_TRACE(sc, "%p WAIT_IMAGE %d (use %d): timeout at %llu after %fms", (void *)sc, (int)index,
			         img->use_count, (unsigned long long)now, ms_since(start));
			// ETIMEDOUT only ends the wait once the monotonic clock has passed the deadline.
			// Otherwise only a 10 s slice ran out, or the realtime clock moved, and the loop waits
			// again.
			if (now >= deadline) {
				SC_TRACE(sc, "%p WAIT_IMAGE %d (use %d): timeout (%llu > %llu)", (void *)sc, (int)index,
				         img->use_count, (unsigned long long)now, (unsigned long long)deadline);
				ret = KVB_TIMEOUT;
				goto out;
			}
			SC_TRACE(sc, "%p WAIT_IMAGE %d (use %d): spurious timeout at %llu (%fms to timeout)", (void *)sc,
			         (int)index, img->use_count, (unsigned long long)now, (double)(deadline - now) / 1e6);
			spurious++;
			continue;
		}
		// Any other condition-variable error is reported as KVB_ERROR_VULKAN.
		SC_TRACE(sc, "%p WAIT_IMAGE %d: condition variable error %d", (void *)sc, (int)index, err);
		ret = KVB_ERROR_VULKAN;
		goto out;
	}
	// This is reached only when a slice timed out before the deadline and the count dropped to
	// zero in the meantime, so the loop condition ended the wait.
	SC_TRACE(sc, "%p WAIT_IMAGE %d: became available before spurious wakeup %d", (void *)sc, (int)index, spurious);

out:
	os_mutex_unlock(&img->use_mutex);
	return ret;
}

/*
 *
 * Destruction.
 *
 */

static void
swapchain_destroy(kvb_swapchain *xsc)
{
	// Destroy frees nothing itself. It queues the swapchain on the shared garbage list under the
	// shared mutex, and comp_swapchain_shared_garbage_collect later runs real_destroy on whatever
	// thread calls it.
	struct comp_swapchain *sc = comp_swapchain(xsc);
	SC_TRACE(sc, "DESTROY");
	struct comp_swapchain_shared *cscs = sc->cscs;
	os_mutex_lock(&cscs->mutex);
	if (cscs->garbage_count == cscs->garbage_capacity) {
		// The list grows by 8 entries at a time: capacity 0 becomes 8, 8 becomes 16, and so on.
		uint32_t capacity = cscs->garbage_capacity + 8;
		struct comp_swapchain **grown = realloc(cscs->garbage, capacity * sizeof(*grown));
		if (grown == NULL) {
			// Nowhere to queue it: keep it (a leak) rather than free it
			// on a thread that may not own the device.
			os_mutex_unlock(&cscs->mutex);
			SC_ERROR(sc, "comp_swapchain: out of memory queueing a swapchain for destruction");
			return;
		}
		cscs->garbage = grown;
		cscs->garbage_capacity = capacity;
	}
	cscs->garbage[cscs->garbage_count++] = sc;
	os_mutex_unlock(&cscs->mutex);
}

static void
destroy_views(struct comp_swapchain *sc)
{
	// Every slot up to KVB_MAX_SWAPCHAIN_IMAGES is scanned, not just image_count, so half-built
	// swapchains are covered. View arrays come from calloc, so views never created are
	// VK_NULL_HANDLE and are skipped.
	struct vk_bundle *vk = sc->vk;
	for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		struct comp_swapchain_image *img = &sc->images[i];
		if (img->views_alpha == NULL && img->views_no_alpha == NULL) {
			continue;
		}
		for (uint32_t j = 0; j < img->view_count; j++) {
			if (img->views_alpha != NULL && img->views_alpha[j] != VK_NULL_HANDLE) {
				vk->vkDestroyImageView(vk->device, img->views_alpha[j], NULL);
			}
			if (img->views_no_alpha != NULL && img->views_no_alpha[j] != VK_NULL_HANDLE) {
				vk->vkDestroyImageView(vk->device, img->views_no_alpha[j], NULL);
			}
		}
		// The arrays are nulled and view_count zeroed, so a second call (error path followed by
		// undo_creation) finds nothing to destroy.
		free(img->views_alpha);
		free(img->views_no_alpha);
		img->views_alpha = NULL;
		img->views_no_alpha = NULL;
		img->view_count = 0;
	}
}

// Closes the Win32 handles exported by vk_ic_get_handles and clears each one, so repeated calls
// close each handle at most once.
static void
close_native_handles(struct comp_swapchain *sc)
{
	for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		if (sc->base.images[i].handle != NULL) {
			CloseHandle((HANDLE)sc->base.images[i].handle);
			sc->base.images[i].handle = NULL;
		}
	}
}

void
comp_swapchain_teardown(struct comp_swapchain *sc)
{
	// Teardown order: per-image sync objects, then a device drain, views, native handles and
	// finally the image collection that the views refer to.
	struct vk_bundle *vk = sc->vk;
	SC_TRACE(sc, "REALLY DESTROY");
	for (uint32_t i = 0; i < sc->base.base.image_count; i++) {
		struct comp_swapchain_image *img = &sc->images[i];
		if (!img->sync_ready) {
			continue;
		}
		// An image still in use keeps its mutex and condition, and sync_ready stays true. Only the
		// error line records it.
		if (img->use_count == 0) {
			os_mutex_destroy(&img->use_mutex);
			os_cond_destroy(&img->use_cond);
			img->sync_ready = false;
		} else {
			SC_ERROR(sc, "swapchain destroy while image %d use count %d", (int)i, img->use_count);
		}
	}
	// The compositor may still sample the views: drain the device first.
	if (sc->vkic.image_count > 0 && vk->main_queue != NULL) {
		vk_device_wait_idle_locked(vk);
	}
	destroy_views(sc);
	close_native_handles(sc);
	vk_ic_destroy(vk, &sc->vkic);
}

static void
really_destroy(struct comp_swapchain *sc)
{
	// This is the real_destroy slot, run from garbage collection. The struct was calloc'd by
	// create or import, so it is freed here after teardown.
	comp_swapchain_teardown(sc);
	free(sc);
}

/*
 *
 * Creation.
 *
 */

static void
fill_slots(struct comp_swapchain *sc, struct vk_bundle *vk, struct comp_swapchain_shared *cscs, uint32_t image_count)
{
	// Installs the kvb_swapchain method table. barrier_image is left NULL.
	sc->base.base.destroy = swapchain_destroy;
	sc->base.base.acquire_image = swapchain_acquire_image;
	sc->base.base.inc_image_use = swapchain_inc_image_use;
	sc->base.base.dec_image_use = swapchain_dec_image_use;
	sc->base.base.wait_image = swapchain_wait_image;
	sc->base.base.barrier_image = NULL;
	sc->base.base.release_image = swapchain_release_image;
	sc->base.base.image_count = image_count;
	sc->vk = vk;
	sc->cscs = cscs;
	sc->real_destroy = really_destroy;
	// All slots start with no native handle, including unused ones. close_native_handles relies on
	// this to skip them.
	for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		sc->base.images[i].handle = NULL;
	}
}

static kvb_result
map_image_result(VkResult ret)
{
	// Maps Vulkan allocation failures to the two specific swapchain errors. Any other failure
	// becomes KVB_ERROR_VULKAN.
	switch (ret) {
	case VK_SUCCESS: return KVB_SUCCESS;
	case VK_ERROR_FEATURE_NOT_PRESENT: return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	case VK_ERROR_FORMAT_NOT_SUPPORTED: return KVB_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED;
	default: return KVB_ERROR_VULKAN;
	}
}

// *out_images_busy: the setup failed while the GPU may still run the layout
// barrier over the images, which then must not be freed.
static kvb_result
do_post_create_vulkan_setup(struct vk_bundle *vk,
                            const kvb_swapchain_create_info *info,
                            struct comp_swapchain *sc,
                            bool *out_images_busy)
{
	*out_images_busy = false;
	// Setup order is views, FIFO fill, layout barrier, then sync objects. Each failure here
	// destroys the views; undo_creation, run by the caller, handles the rest.
	const uint32_t image_count = sc->vkic.image_count;
	const VkFormat format = (VkFormat)info->format;
	const VkImageAspectFlags aspect =
	    vk_csci_get_image_view_aspect(format, (enum kvb_swapchain_usage_bits)info->bits);
	// Six faces make each view a cube over six consecutive layers. With array_size 2 and
	// face_count 6, view 0 covers layers 0-5 and view 1 covers layers 6-11.
	const VkImageViewType view_type = info->face_count == 6 ? VK_IMAGE_VIEW_TYPE_CUBE : VK_IMAGE_VIEW_TYPE_2D;
	// The swizzle forces alpha to one, so sampling through the no-alpha views reads the image as
	// opaque.
	const VkComponentMapping no_alpha = {
	    .r = VK_COMPONENT_SWIZZLE_R,
	    .g = VK_COMPONENT_SWIZZLE_G,
	    .b = VK_COMPONENT_SWIZZLE_B,
	    .a = VK_COMPONENT_SWIZZLE_ONE,
	};

	for (uint32_t i = 0; i < image_count; i++) {
		struct comp_swapchain_image *img = &sc->images[i];
		// Zeroed arrays and an early view_count let destroy_views clean up after a failure partway
		// through the j loop.
		img->views_alpha = calloc(info->array_size, sizeof(VkImageView));
		img->views_no_alpha = calloc(info->array_size, sizeof(VkImageView));
		img->view_count = info->array_size;
		if (img->views_alpha == NULL || img->views_no_alpha == NULL) {
			destroy_views(sc);
			return KVB_ERROR_VULKAN;
		}
		for (uint32_t j = 0; j < info->array_size; j++) {
			VkImageSubresourceRange range = {
			    .aspectMask = aspect,
			    .baseMipLevel = 0,
			    .levelCount = 1,
			    .baseArrayLayer = j * info->face_count,
			    .layerCount = info->face_count,
			};
			VkResult ret =
			    vk_create_view(vk, sc->vkic.images[i].handle, view_type, format, range, &img->views_alpha[j]);
			if (ret != VK_SUCCESS) {
				vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vk_create_view");
				destroy_views(sc);
				return KVB_ERROR_VULKAN;
			}
			VK_NAME_OBJ(vk, IMAGE_VIEW, img->views_alpha[j], "comp_swapchain views alpha layer");
			ret = vk_create_view_swizzle(vk, sc->vkic.images[i].handle, view_type, format, range, no_alpha,
			                             &img->views_no_alpha[j]);
			if (ret != VK_SUCCESS) {
				vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vk_create_view_swizzle");
				destroy_views(sc);
				return KVB_ERROR_VULKAN;
			}
			VK_NAME_OBJ(vk, IMAGE_VIEW, img->views_no_alpha[j], "comp_swapchain views no alpha layer");
		}
	}

	// First acquisitions hand out 0, 1, 2, ...
	for (uint32_t i = 0; i < image_count; i++) {
		// The FIFO starts empty because the struct was calloc'd (head == tail == 0). These
		// releases fill it before any acquire.
		swapchain_release_image(&sc->base.base, i);
	}

	struct vk_cmd_pool *pool = &sc->cscs->pool;
	// The command pool is shared by every swapchain, so its lock is held across recording,
	// submitting and waiting.
	vk_cmd_pool_lock(pool);
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	VkResult ret = vk_cmd_pool_create_and_begin_cmd_buffer_locked(vk, pool, 0, &cmd);
	if (ret != VK_SUCCESS) {
		vk_cmd_pool_unlock(pool);
		vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vk_cmd_pool_create_and_begin_cmd_buffer_locked");
		destroy_views(sc);
		return KVB_ERROR_VULKAN;
	}
	VK_NAME_OBJ(vk, COMMAND_BUFFER, cmd, "comp_swapchain command buffer");
	// One range covers every layer of the image: array_size * face_count, so 2 * 6 = 12 layers in
	// the cube example.
	VkImageSubresourceRange all = {
	    .aspectMask = vk_csci_get_barrier_aspect_mask(format),
	    .baseMipLevel = 0,
	    .levelCount = 1,
	    .baseArrayLayer = 0,
	    .layerCount = info->array_size * info->face_count,
	};
	for (uint32_t i = 0; i < image_count; i++) {
		// The old layout is UNDEFINED, so Vulkan may discard existing contents. Images end up in
		// GENERAL, the layout this code gives them for shader reads.
		vk_cmd_image_barrier_gpu(vk, cmd, sc->vkic.images[i].handle, 0, VK_ACCESS_SHADER_READ_BIT,
		                         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, all);
	}
	bool left_running = false;
	// left_running reports whether the submission may still be executing after a failure. It is
	// passed out so the images are not freed beneath it.
	ret = vk_cmd_end_submit_wait_free_tracked_locked(vk, pool->queue, pool->pool, cmd, &left_running);
	vk_cmd_pool_unlock(pool);
	if (ret != VK_SUCCESS) {
		vk_print_result(vk, __FILE__, __LINE__, __func__, ret, "vk_cmd_end_submit_wait_free_tracked_locked");
		destroy_views(sc);
		*out_images_busy = left_running;
		return KVB_ERROR_VULKAN;
	}

	// Sync objects are created last, and sync_ready is set per image. undo_creation and teardown
	// therefore destroy only those fully initialised; a failed mutex init destroys its own
	// condition here.
	for (uint32_t i = 0; i < image_count; i++) {
		struct comp_swapchain_image *img = &sc->images[i];
		int err = os_cond_init(&img->use_cond);
		if (err != 0) {
			SC_ERROR(sc, "Failed to init image use cond: %d", err);
			destroy_views(sc);
			return KVB_ERROR_THREADING_INIT_FAILURE;
		}
		err = os_mutex_init(&img->use_mutex);
		if (err != 0) {
			os_cond_destroy(&img->use_cond);
			SC_ERROR(sc, "Failed to init image use mutex: %d", err);
			destroy_views(sc);
			return KVB_ERROR_THREADING_INIT_FAILURE;
		}
		img->use_count = 0;
		img->sync_ready = true;
	}
	return KVB_SUCCESS;
}

// Undoes a half-built swapchain: the images, and the use locks that exist.
// Images that an undrained command buffer still uses are left alive with
// it (leaked, one error line): freeing them would free memory the GPU may
// still write.
static void
undo_creation(struct comp_swapchain *sc, bool images_busy)
{
	// Only images whose mutex and condition both exist are marked sync_ready, so only those are
	// destroyed.
	for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		if (sc->images[i].sync_ready) {
			os_mutex_destroy(&sc->images[i].use_mutex);
			os_cond_destroy(&sc->images[i].use_cond);
			sc->images[i].sync_ready = false;
		}
	}
	destroy_views(sc);
	close_native_handles(sc);
	if (images_busy) {
		SC_ERROR(sc, "comp_swapchain: %u image(s) still in use by an undrained submission: leaking them with it",
		         sc->vkic.image_count);
		// Zeroing vkic drops the image references without destroying them, and sets image_count to
		// 0.
		memset(&sc->vkic, 0, sizeof(sc->vkic));
		return;
	}
	vk_ic_destroy(sc->vk, &sc->vkic);
}

static kvb_result
comp_swapchain_create_init(struct comp_swapchain *sc,
                           struct vk_bundle *vk,
                           struct comp_swapchain_shared *cscs,
                           const kvb_swapchain_create_info *info,
                           const kvb_swapchain_create_properties *xsccp)
{
	U_LOG_IFL_D((enum u_logging_level)vk->log_level, "CREATE %p %ux%u %s (%u)", (void *)sc, info->width,
	            info->height, vk_format_string((VkFormat)info->format), info->format);

	// Protected-content swapchains are refused before anything is allocated.
	if (info->create & KVB_SWAPCHAIN_CREATE_PROTECTED_CONTENT) {
		U_LOG_IFL_W((enum u_logging_level)vk->log_level,
		            "Swapchain info is valid but this compositor doesn't support creating protected content "
		            "swapchains!");
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}

	fill_slots(sc, vk, cscs, xsccp->image_count);
	sc->base.unique_id = u_limited_unique_id_get();

	// The copy adds transfer-source usage on top of what the caller asked for. The same modified
	// info is what the post-create setup uses.
	kvb_swapchain_create_info image_info = *info;
	image_info.bits |= KVB_SWAPCHAIN_USAGE_TRANSFER_SRC;
	VkResult vret = vk_ic_allocate(vk, &image_info, xsccp->image_count, &sc->vkic);
	if (vret != VK_SUCCESS) {
		return map_image_result(vret);
	}

	if (vk_has_external_memory_win32(vk)) {
		HANDLE handles[KVB_MAX_SWAPCHAIN_IMAGES] = {0};
		vret = vk_ic_get_handles(vk, &sc->vkic, KVB_MAX_SWAPCHAIN_IMAGES, handles);
		if (vret != VK_SUCCESS) {
			SC_ERROR(sc, "Failed to get native handles for images.");
			// No views exist yet at this point, so destroying the image collection is all the
			// cleanup needed.
			vk_ic_destroy(vk, &sc->vkic);
			return KVB_ERROR_VULKAN;
		}
		for (uint32_t i = 0; i < sc->vkic.image_count; i++) {
			sc->base.images[i].handle = handles[i];
			sc->base.images[i].size = sc->vkic.images[i].size;
			sc->base.images[i].use_dedicated_allocation = sc->vkic.images[i].use_dedicated_allocation;
		}
	} else {
		// The static flag is shared by all swapchains. The atomic exchange lets only the first
		// caller across threads log the warning.
		static int warned;
		if (!__atomic_exchange_n(&warned, 1, __ATOMIC_ACQ_REL)) {
			SC_WARN(sc, "comp_swapchain: VK_KHR_external_memory_win32 is not enabled on this device - "
			            "swapchain images carry no native handles");
		}
		for (uint32_t i = 0; i < sc->vkic.image_count; i++) {
			sc->base.images[i].size = sc->vkic.images[i].size;
			sc->base.images[i].use_dedicated_allocation = sc->vkic.images[i].use_dedicated_allocation;
		}
	}

	bool images_busy = false;
	kvb_result ret = do_post_create_vulkan_setup(vk, &image_info, sc, &images_busy);
	if (ret != KVB_SUCCESS) {
		undo_creation(sc, images_busy);
		return ret;
	}
	return KVB_SUCCESS;
}

kvb_result
comp_swapchain_create(struct vk_bundle *vk,
                      struct comp_swapchain_shared *cscs,
                      const kvb_swapchain_create_info *info,
                      const kvb_swapchain_create_properties *xsccp,
                      kvb_swapchain **out_xsc)
{
	// calloc leaves sync_ready false, the FIFO empty and the view pointers null, which the error
	// paths depend on. If create_init fails, it has already undone its own parts, so only the
	// struct is freed.
	struct comp_swapchain *sc = calloc(1, sizeof(*sc));
	if (sc == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	sc->vk = vk;
	kvb_result ret = comp_swapchain_create_init(sc, vk, cscs, info, xsccp);
	if (ret != KVB_SUCCESS) {
		free(sc);
		return ret;
	}
	// On success the new swapchain is handed to *out_xsc through kvb_swapchain_reference.
	kvb_swapchain_reference(out_xsc, &sc->base.base);
	return KVB_SUCCESS;
}

kvb_result
comp_swapchain_import(struct vk_bundle *vk,
                      struct comp_swapchain_shared *cscs,
                      const kvb_swapchain_create_info *info,
                      kvb_image_native *native_images,
                      uint32_t image_count,
                      kvb_swapchain **out_xsc)
{
	U_LOG_IFL_D((enum u_logging_level)vk->log_level, "IMPORT %p %ux%u %s (%u)", (void *)native_images, info->width,
	            info->height, vk_format_string((VkFormat)info->format), info->format);
	// The image count is bounded by the fixed-size image arrays before anything is allocated.
	if (image_count > KVB_MAX_SWAPCHAIN_IMAGES) {
		U_LOG_IFL_E((enum u_logging_level)vk->log_level, "To many images for vk_image_collection");
		return KVB_ERROR_VULKAN;
	}
	struct comp_swapchain *sc = calloc(1, sizeof(*sc));
	if (sc == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	// Unlike create, import sets no unique_id and exports no native handles, so every handle stays
	// NULL.
	fill_slots(sc, vk, cscs, image_count);
	VkResult vret = vk_ic_from_natives(vk, info, native_images, image_count, &sc->vkic);
	if (vret != VK_SUCCESS) {
		free(sc);
		return map_image_result(vret);
	}
	bool images_busy = false;
	kvb_result ret = do_post_create_vulkan_setup(vk, info, sc, &images_busy);
	if (ret != KVB_SUCCESS) {
		undo_creation(sc, images_busy);
		// The struct is freed only after undo_creation has released what was built inside it.
		free(sc);
		return ret;
	}
	kvb_swapchain_reference(out_xsc, &sc->base.base);
	return KVB_SUCCESS;
}

/*
 *
 * Shared record.
 *
 */

int
comp_swapchain_shared_init_garbage(struct comp_swapchain_shared *cscs)
{
	// The garbage list starts empty and is grown on demand by swapchain_destroy. The return value
	// is that of os_mutex_init.
	cscs->garbage = NULL;
	cscs->garbage_capacity = 0;
	cscs->garbage_count = 0;
	return os_mutex_init(&cscs->mutex);
}

void
comp_swapchain_shared_fini_garbage(struct comp_swapchain_shared *cscs)
{
	// Only the pointer array is freed. Any swapchain still queued is not torn down by this call.
	os_mutex_destroy(&cscs->mutex);
	free(cscs->garbage);
	cscs->garbage = NULL;
	cscs->garbage_capacity = 0;
	cscs->garbage_count = 0;
}

kvb_result
comp_swapchain_shared_init(struct comp_swapchain_shared *cscs, struct vk_bundle *vk)
{
	// This pool records the layout barrier of every swapchain created against this shared record.
	VkResult ret = vk_cmd_pool_init(vk, &cscs->pool, 0);
	if (ret != VK_SUCCESS) {
		U_LOG_IFL_E((enum u_logging_level)vk->log_level, "vk_cmd_pool_init: %s", vk_result_string(ret));
		return KVB_ERROR_VULKAN;
	}
	return KVB_SUCCESS;
}

void
comp_swapchain_shared_destroy(struct comp_swapchain_shared *cscs, struct vk_bundle *vk)
{
	vk_cmd_pool_destroy(vk, &cscs->pool);
}

void
comp_swapchain_shared_garbage_collect(struct comp_swapchain_shared *cscs)
{
	// Entries are popped one at a time, newest first. The mutex is released before real_destroy,
	// so teardown (which may wait for the device) runs unlocked while other threads keep queueing.
	for (;;) {
		struct comp_swapchain *sc = NULL;
		os_mutex_lock(&cscs->mutex);
		if (cscs->garbage_count > 0) {
			sc = cscs->garbage[--cscs->garbage_count];
			cscs->garbage[cscs->garbage_count] = NULL;
		}
		os_mutex_unlock(&cscs->mutex);
		if (sc == NULL) {
			return;
		}
		sc->real_destroy(sc);
	}
}
