// The Vulkan client compositor (comp_vk_client.h): creation, the two roads
// for swapchain images, image barriers, the wait on the service's read and
// the frame end.
#include "comp_vk_client.h"

#include "comp_base.h"
#include "comp_client.h"
#include "comp_d3d_formats.h"
#include "comp_d3d_transparent_presenter.h"
#include "ipc_client_compositor.h"

#include "os_time.h"
#include "u_debug.h"
#include "u_logging.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

// The log level handed to vk_init_from_given for the Vulkan bundle; it is read from the
// environment once, and info is used when the variable is unset.
DEBUG_GET_ONCE_LOG_OPTION(vulkan_log, "OXR_VULKAN_LOG", U_LOGGING_INFO)

#define ONE_SECOND_NS 1000000000LL
// How long a release waits for its own copy.
#define COPY_WAIT_NS 1000000000ull
// How long destroy waits for a copy still running.
#define DESTROY_WAIT_NS 500000000ull

static inline struct client_vk_compositor *
client_of(kvb_compositor *xc)
{
	// The cast holds only while the kvb_compositor sits at the start of client_vk_compositor,
	// because creation hands out &c->base.base and every method gets that pointer back.
	return (struct client_vk_compositor *)xc;
}

// Creation hands out &sc->base, so this cast recovers the whole client swapchain only while base
// stays its first member.
static inline struct client_vk_swapchain *
swapchain_of(kvb_swapchain *xsc)
{
	return (struct client_vk_swapchain *)xsc;
}

static inline kvb_compositor *
xcn_of(struct client_vk_compositor *c)
{
	// The native compositor behind this client; swapchain creation, commits and fence RPCs all
	// forward to it.
	return &c->fwd.xcn->base;
}

static kvb_swapchain *
native_of(kvb_swapchain *xsc)
{
	// This is installed as fwd.native_of, so the shared forwarding code can reach the native
	// swapchain wrapped by a client swapchain.
	return swapchain_of(xsc)->xscn;
}

static bool
handle_valid(void *h)
{
	// Win32 uses both NULL and INVALID_HANDLE_VALUE for "no handle", so either one counts as
	// absent.
	return h != NULL && h != INVALID_HANDLE_VALUE;
}

static void
close_handle(void *h)
{
	if (handle_valid(h)) {
		// Only real handles are closed, so callers may pass whatever an RPC left in its
		// out-parameter, including NULL.
		CloseHandle((HANDLE)h);
	}
}

bool
client_vk_host_slot_importable(uint64_t alignment, uintptr_t view, uint64_t offset, uint64_t size)
{
	// A zero alignment or one that is not a power of two is refused. For example, 4096 & 4095 is 0
	// and passes, while 6 & 5 is 4 and fails.
	if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
		return false;
	}
	// The slot's start address (view + offset) and its size must both be multiples of the
	// alignment, and the size must not be zero. For example, with alignment 4096, view 65536,
	// offset 65536 and size 65536 give 131072 % 4096 = 0 and 65536 % 4096 = 0, so the result is
	// true; an offset of 100 makes it false.
	return ((uint64_t)view + offset) % alignment == 0 && size % alignment == 0 && size != 0;
}

bool
client_vk_host_import_memory_type(const VkPhysicalDeviceMemoryProperties *props, uint32_t allowed_bits, uint32_t *out_type)
{
	// The other process reads the slot through its own mapping as soon as
	// the copy's fence passed: nothing can flush a non-coherent type for it.
	const VkMemoryPropertyFlags need = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
	// Types are tried in index order and the first match wins. The loop is bounded by both the
	// reported count and VK_MAX_MEMORY_TYPES, so it never reads past the fixed array.
	for (uint32_t i = 0; i < props->memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
		// Bit i of allowed_bits admits type i, and both required flags must be present. For
		// example, allowed_bits 0b0110 lets only types 1 and 2 be considered.
		if ((allowed_bits & (1u << i)) != 0 && (props->memoryTypes[i].propertyFlags & need) == need) {
			*out_type = i;
			return true;
		}
	}
	// On false, out_type is left untouched and the caller has to give up on that buffer.
	return false;
}

/*
 *
 * Swapchains.
 *
 */

// Waits, at most ns, for the swapchain's copy fence; true when it is done
// (or there is none).
static bool
copy_fence_wait(struct client_vk_swapchain *sc, uint64_t ns)
{
	struct vk_bundle *vk = &sc->c->vk;
	// The fence exists only once a ring has opened, and no copy can be submitted without it, so a
	// missing fence counts as finished.
	if (sc->copy_fence == VK_NULL_HANDLE) {
		return true;
	}
	// With a single fence, VK_TRUE simply waits for that one fence; ns bounds the wait.
	VkResult ret = vk->vkWaitForFences(vk->device, 1, &sc->copy_fence, VK_TRUE, ns);
	// A timeout and a device error both come back as false; callers cannot tell them apart here.
	return ret == VK_SUCCESS;
}

static void
host_resources_destroy(struct client_vk_swapchain *sc)
{
	struct vk_bundle *vk = &sc->c->vk;
	// Each slot's buffer and memory are released independently and their handles reset, so this
	// works on half-built state and can run twice.
	for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
		if (sc->slot_buffer[i] != VK_NULL_HANDLE) {
			vk->vkDestroyBuffer(vk->device, sc->slot_buffer[i], NULL);
			sc->slot_buffer[i] = VK_NULL_HANDLE;
		}
		if (sc->slot_memory[i] != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, sc->slot_memory[i], NULL);
			sc->slot_memory[i] = VK_NULL_HANDLE;
		}
	}
	// A non-NULL staging_ptr marks a live mapping, and the memory is unmapped before it is freed
	// below.
	if (sc->staging_ptr != NULL) {
		vk->vkUnmapMemory(vk->device, sc->staging_memory);
		sc->staging_ptr = NULL;
	}
	if (sc->staging != VK_NULL_HANDLE) {
		vk->vkDestroyBuffer(vk->device, sc->staging, NULL);
		sc->staging = VK_NULL_HANDLE;
	}
	if (sc->staging_memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, sc->staging_memory, NULL);
		sc->staging_memory = VK_NULL_HANDLE;
	}
	// The fence goes after the buffers. Callers reach this only once the copy is known to be
	// finished.
	if (sc->copy_fence != VK_NULL_HANDLE) {
		vk->vkDestroyFence(vk->device, sc->copy_fence, NULL);
		sc->copy_fence = VK_NULL_HANDLE;
	}
	// The imported slot memory points into the ring's mapping, so it is freed above before the
	// mapping is closed here.
	comp_client_host_ring_close(&sc->ring);
}

static void
client_vk_swapchain_destroy(kvb_swapchain *xsc)
{
	struct client_vk_swapchain *sc = swapchain_of(xsc);
	struct vk_bundle *vk = &sc->c->vk;
	// The client's own copy may still read the images and write the slots:
	// wait for it, bounded. Should its fence not signal, everything it may
	// touch (images, buffers, their memory, the ring's mapping, the fence)
	// is leaked: nothing is freed under a copy that may still run.
	if (sc->copy_pending && !copy_fence_wait(sc, DESTROY_WAIT_NS)) {
		U_LOG_E("client_vk_swapchain_destroy: the last copy did not finish within 500 ms; its images, buffers, "
		        "memory and command pool are leaked");
		// The count keeps client_vk_compositor_destroy from destroying the command pool that the
		// unfinished copy's command buffer belongs to.
		sc->c->leaked_copies++;
		// Even when the copy is leaked, the native swapchain reference is dropped and the wrapper
		// freed; only the GPU objects stay.
		kvb_swapchain_reference(&sc->xscn, NULL);
		free(sc);
		return;
	}
	// Host resources go first. They include the fence and slot buffers that the copy used, and the
	// images follow afterwards.
	host_resources_destroy(sc);
	// The loop walks every possible slot rather than image_count, because creation may have failed
	// partway; null handles are skipped.
	for (uint32_t i = 0; i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		if (sc->images[i] != VK_NULL_HANDLE) {
			vk->vkDestroyImage(vk->device, sc->images[i], NULL);
			sc->images[i] = VK_NULL_HANDLE;
		}
		if (sc->mems[i] != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, sc->mems[i], NULL);
			sc->mems[i] = VK_NULL_HANDLE;
		}
	}
	// This drops the reference that client_vk_swapchain_create took over from the native creation.
	kvb_swapchain_reference(&sc->xscn, NULL);
	free(sc);
}

static kvb_result
client_vk_swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	// Acquire needs no client-side work; the index comes straight from the native swapchain.
	return kvb_swapchain_acquire_image(swapchain_of(xsc)->xscn, out_index);
}

kvb_result
client_vk_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	struct client_vk_swapchain *sc = swapchain_of(xsc);
	struct client_vk_compositor *c = sc->c;
	struct vk_bundle *vk = &c->vk;
	// The wait applies only when the read-done semaphore was imported, a commit has already
	// signalled a value (workspace_sync_value starts at 0), and the device exposes
	// vkWaitSemaphores; otherwise this is a pure pass-through.
	if (c->read_done_semaphore != VK_NULL_HANDLE && c->workspace_sync_value != 0 && vk->vkWaitSemaphores != NULL) {
		// A negative timeout becomes a poll (0), and anything longer is capped at one second. For
		// example, 5 s becomes 1 s and -1 becomes 0.
		uint64_t ns = timeout_ns < 0 ? 0 : (uint64_t)timeout_ns;
		if (ns > (uint64_t)ONE_SECOND_NS) {
			ns = (uint64_t)ONE_SECOND_NS;
		}
		// The value is copied into a local because pValues needs an address. It is the value of
		// the last signalled commit, so the wait covers the service's read of that frame.
		const uint64_t value = c->workspace_sync_value;
		VkSemaphoreWaitInfo wait = {
		    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
		    .semaphoreCount = 1,
		    .pSemaphores = &c->read_done_semaphore,
		    .pValues = &value,
		};
		VkResult ret = vk->vkWaitSemaphores(vk->device, &wait, ns);
		// With timeout_ns of 0 the caller only polled, so a timeout is an ordinary answer and
		// nothing is logged.
		if (ret == VK_TIMEOUT) {
			if (timeout_ns == 0) {
				return KVB_TIMEOUT;
			}
			const int64_t now = os_monotonic_get_ns();
			// The warning is rate-limited to once per second through last_timeout_warning_ns; the
			// first timeout always logs because the field starts at 0.
			if (c->last_timeout_warning_ns == 0 || now - c->last_timeout_warning_ns > ONE_SECOND_NS) {
				c->last_timeout_warning_ns = now;
				U_LOG_W("#1215: wait_image timed out waiting for the service's read of commit value %llu "
				        "(service dead or stalled) -- returning KVB_TIMEOUT rather than letting the app overwrite "
				        "a frame the service may still read",
				        (unsigned long long)value);
			}
			// On timeout the native swapchain is never asked, so the application does not get the
			// image while the read may still be pending.
			return KVB_TIMEOUT;
		}
	}
	// Success and any error other than VK_TIMEOUT both fall through to the native wait.
	return kvb_swapchain_wait_image(sc->xscn, timeout_ns, index);
}

// Submits a recorded command buffer on the pool's queue; what names it in
// the error line is index.
static kvb_result
submit_recorded(struct client_vk_compositor *c, VkCommandBuffer cmd, uint32_t index)
{
	// The pool lock covers the submit because the pool's queue and command buffers are shared by
	// every swapchain of this compositor.
	vk_cmd_pool_lock(&c->pool);
	VkResult ret = vk_cmd_pool_submit_cmd_buffer_locked(&c->vk, &c->pool, cmd);
	vk_cmd_pool_unlock(&c->pool);
	if (ret != VK_SUCCESS) {
		U_LOG_E("vk_cmd_pool_submit_cmd_buffer: %s %u", vk_result_string(ret), index);
		return KVB_ERROR_FAILED_TO_SUBMIT_VULKAN_COMMANDS;
	}
	return KVB_SUCCESS;
}

kvb_result
submit_image_barrier(kvb_swapchain *xsc, uint32_t direction, uint32_t index)
{
	struct client_vk_swapchain *sc = swapchain_of(xsc);
	struct client_vk_compositor *c = sc->c;
	// Only the two known directions are accepted; any other value is an error before an index is
	// even looked at.
	if (direction != KVB_BARRIER_TO_APP && direction != KVB_BARRIER_TO_COMP) {
		U_LOG_E("submit_image_barrier: direction %u is neither to the application (1) nor to the compositor (2)",
		        direction);
		return KVB_ERROR_VULKAN;
	}
	// The index is checked against this swapchain's image count before it is used to index the
	// command-buffer arrays.
	if (index >= sc->base.image_count) {
		U_LOG_E("submit_image_barrier: image %u of %u", index, sc->base.image_count);
		return KVB_ERROR_VULKAN;
	}
	// Toward the application the pre-recorded acquire barrier is submitted, and toward the
	// compositor the release barrier. In host mode only acquire buffers were recorded, so a
	// release lands in the early return below.
	VkCommandBuffer cmd = direction == KVB_BARRIER_TO_APP ? sc->acquire[index] : sc->release[index];
	if (cmd == VK_NULL_HANDLE) {
		// Host memory: the release copy makes its own barriers.
		return KVB_SUCCESS;
	}
	// The image index is passed only so that a failed submit can name it in its log line.
	return submit_recorded(c, cmd, index);
}

// Host memory: records the copy of image index into buffer (row length of
// the ring's pitch, layers one after the other).
static void
record_copy(struct client_vk_swapchain *sc, uint32_t index, VkBuffer buffer)
{
	struct vk_bundle *vk = &sc->c->vk;
	VkCommandBuffer cmd = sc->copy_cmd;
	// The range covers mip 0 and every layer, which matches the regions copied below.
	const VkImageSubresourceRange range = {sc->aspect, 0, 1, 0, sc->layers};
	// The image moves from its working layout to transfer-source, after all earlier commands have
	// finished with it.
	vk_cmd_image_barrier(vk, cmd, sc->images[index], sc->access, VK_ACCESS_TRANSFER_READ_BIT, sc->optimal_layout,
	                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
	                     VK_PIPELINE_STAGE_TRANSFER_BIT, range);
	// Rows in the buffer are row_pitch bytes apart, as the ring's stamp dictates, which may be
	// wider than width × bytes per pixel.
	const uint32_t pitch = sc->ring.ring.stamp.row_pitch;
	VkBufferImageCopy regions[16];
	// The count is clamped to the 16-entry regions array; make_host_images refuses rings with more
	// layers, so for an opened ring this never drops a layer.
	const uint32_t layers = sc->layers < 16 ? sc->layers : 16;
	// Layers lie one after another, each height × pitch bytes long. bufferRowLength is counted in
	// texels, hence pitch / bytes_per_pixel. For example, with pitch 4096, 4 bytes per pixel and
	// height 800, rowLength is 1024 and layer 1 starts at 3,276,800.
	for (uint32_t l = 0; l < layers; l++) {
		VkBufferImageCopy r = {
		    .bufferOffset = (VkDeviceSize)l * sc->height * pitch,
		    .bufferRowLength = pitch / sc->ring.bytes_per_pixel,
		    .bufferImageHeight = sc->height,
		    .imageSubresource = {sc->aspect, 0, l, 1},
		    .imageOffset = {0, 0, 0},
		    .imageExtent = {sc->width, sc->height, 1},
		};
		regions[l] = r;
	}
	vk->vkCmdCopyImageToBuffer(cmd, sc->images[index], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, layers, regions);
	// This barrier makes the transfer writes visible to host reads, which the memcpy from staging
	// and the service's reads through the ring's mapping rely on after the fence wait.
	VkBufferMemoryBarrier to_host = {
	    .sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER,
	    .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
	    .dstAccessMask = VK_ACCESS_HOST_READ_BIT,
	    .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
	    .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
	    .buffer = buffer,
	    .offset = 0,
	    .size = VK_WHOLE_SIZE,
	};
	vk->vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, NULL, 1,
	                         &to_host, 0, NULL);
	// The image returns to its working layout, so the application finds it as its acquire barrier
	// left it.
	vk_cmd_image_barrier(vk, cmd, sc->images[index], VK_ACCESS_TRANSFER_READ_BIT, sc->access,
	                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, sc->optimal_layout, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, range);
}

static void
warn_copy(struct client_vk_swapchain *sc, const char *what)
{
	// Warnings share the ring's last_warning_ns, so a stalled copy cannot flood the log.
	if (comp_client_rate_limit(&sc->ring.last_warning_ns, os_monotonic_get_ns())) {
		U_LOG_W("Host-memory ring (Vulkan): %s; the frame is dropped and the slot freed", what);
	}
}

// Host memory: the image into a claimed slot, READY, the event set. Never
// waits for the service; waits at most 1 s for its own copy.
static kvb_result
host_publish(struct client_vk_swapchain *sc, uint32_t index)
{
	struct client_vk_compositor *c = sc->c;
	struct vk_bundle *vk = &c->vk;
	// A copy left pending by an earlier timeout still owns copy_cmd and the fence. It is waited
	// for again, and if it is still running this frame is dropped rather than re-recording a
	// command buffer that is in flight.
	if (sc->copy_pending) {
		if (!copy_fence_wait(sc, COPY_WAIT_NS)) {
			warn_copy(sc, "the previous copy still runs");
			return KVB_TIMEOUT;
		}
		// The fence has signalled, so copy_cmd and the slot buffers are free for reuse.
		sc->copy_pending = false;
	}
	uint32_t slot = 0;
	// A NULL claim drops this frame without an error, and nothing is recorded or submitted.
	uint8_t *dst = comp_client_host_ring_claim(&sc->ring, &slot);
	if (dst == NULL) {
		return KVB_SUCCESS;
	}
	// An imported slot buffer lets the GPU write straight into the ring; otherwise the copy goes
	// into staging and is copied into the slot by memcpy after the fence.
	const VkBuffer target = sc->slot_buffer[slot] != VK_NULL_HANDLE ? sc->slot_buffer[slot] : sc->staging;

	// One lock spans the reset, recording and submit because copy_cmd comes from the shared pool
	// and vk_queue_submit_locked expects the lock to be held.
	vk_cmd_pool_lock(&c->pool);
	// Each step runs only if the previous one succeeded, so ret carries the first failure down to
	// the single unlock and the error path.
	VkResult ret = vk->vkResetCommandBuffer(sc->copy_cmd, 0);
	if (ret == VK_SUCCESS) {
		VkCommandBufferBeginInfo begin = {
		    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
		    .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
		};
		ret = vk->vkBeginCommandBuffer(sc->copy_cmd, &begin);
	}
	if (ret == VK_SUCCESS) {
		record_copy(sc, index, target);
		ret = vk->vkEndCommandBuffer(sc->copy_cmd);
	}
	if (ret == VK_SUCCESS) {
		// The fence is reset just before the submit, so the wait below observes this copy's signal
		// and not the previous one.
		ret = vk->vkResetFences(vk->device, 1, &sc->copy_fence);
	}
	if (ret == VK_SUCCESS) {
		VkSubmitInfo submit = {
		    .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
		    .commandBufferCount = 1,
		    .pCommandBuffers = &sc->copy_cmd,
		};
		ret = vk_queue_submit_locked(vk, c->pool.queue, 1, &submit, sc->copy_fence);
	}
	vk_cmd_pool_unlock(&c->pool);
	// Any failure abandons the claimed slot so it is handed back rather than left claimed.
	if (ret != VK_SUCCESS) {
		comp_client_host_ring_abandon(&sc->ring, slot);
		U_LOG_E("Host-memory ring (Vulkan): the copy could not be submitted: %s", vk_result_string(ret));
		return KVB_ERROR_FAILED_TO_SUBMIT_VULKAN_COMMANDS;
	}
	// The release blocks for at most a second on the copy, so a published slot always holds
	// finished data.
	ret = vk->vkWaitForFences(vk->device, 1, &sc->copy_fence, VK_TRUE, COPY_WAIT_NS);
	if (ret != VK_SUCCESS) {
		// Marking the copy pending makes the next release and destroy wait on this fence before
		// reusing copy_cmd or freeing what the copy writes.
		sc->copy_pending = true;
		comp_client_host_ring_abandon(&sc->ring, slot);
		warn_copy(sc, ret == VK_TIMEOUT ? "the copy did not finish within 1 s" : vk_result_string(ret));
		return ret == VK_TIMEOUT ? KVB_TIMEOUT : KVB_ERROR_VULKAN;
	}
	if (target == sc->staging) {
		// The whole slot image is row_pitch × height × layers bytes. For example, 4096 × 800 × 2 =
		// 6,553,600 bytes.
		memcpy(dst, sc->staging_ptr, (size_t)sc->ring.ring.stamp.row_pitch * sc->height * sc->layers);
	}
	// The compositor-wide frame id is incremented per published frame; the next commit hands the
	// last one to the service as its sync value.
	comp_client_host_ring_publish(&sc->ring, slot, ++c->host_frame_id);
	return KVB_SUCCESS;
}

static kvb_result
client_vk_swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	struct client_vk_swapchain *sc = swapchain_of(xsc);
	kvb_result copied = KVB_SUCCESS;
	const int64_t start = os_monotonic_get_ns();
	// The ring path runs only for an active ring and an index inside this swapchain; otherwise the
	// release is forwarded as it is.
	const bool ring = sc->ring.active && index < sc->base.image_count;
	if (ring) {
		// The copy reads the image before the native release hands it back.
		copied = host_publish(sc, index);
	}
	const int64_t copy_end = os_monotonic_get_ns();
	kvb_result ret = kvb_swapchain_release_image(sc->xscn, index);
	if (ring) {
		const int64_t end = os_monotonic_get_ns();
		// The copy time and the native release time are reported separately, measured from the
		// same clock.
		comp_client_host_ring_note_release(copy_end - start, end - copy_end, end);
	}
	// A native release error takes precedence; otherwise the copy's result is returned, for
	// example KVB_TIMEOUT for a dropped frame.
	return ret != KVB_SUCCESS ? ret : copied;
}

// A buffer bound to memory of the given properties (or imported host
// memory at host_ptr when not NULL).
static VkResult
make_buffer(struct vk_bundle *vk,
            VkDeviceSize size,
            void *host_ptr,
            uint32_t host_type_bits,
            VkBuffer *out_buffer,
            VkDeviceMemory *out_memory)
{
	// The external-memory info is chained only on the import path; the staging buffer is an
	// ordinary buffer.
	VkExternalMemoryBufferCreateInfo ext = {
	    .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO,
	    .handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
	};
	// The buffer is only ever the destination of the image copy, so TRANSFER_DST is its only
	// usage.
	VkBufferCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
	    .pNext = host_ptr != NULL ? &ext : NULL,
	    .size = size,
	    .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	};
	VkBuffer buffer = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateBuffer(vk->device, &info, NULL, &buffer);
	if (ret != VK_SUCCESS) {
		return ret;
	}
	VkMemoryRequirements req;
	vk->vkGetBufferMemoryRequirements(vk->device, buffer, &req);
	uint32_t type = 0;
	bool found = false;
	// On the import path the memory type must suit both the buffer and the host pointer, and it
	// must also be host-visible and coherent.
	if (host_ptr != NULL) {
		found = client_vk_host_import_memory_type(&vk->device_memory_props, req.memoryTypeBits & host_type_bits,
		                                          &type);
	} else {
		// The staging buffer is mapped and read by the CPU, so it needs host-visible, coherent
		// memory.
		found = vk_get_memory_type(vk, req.memoryTypeBits,
		                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &type);
	}
	// When no memory type fits, the buffer is destroyed and out-of-device-memory is reported; the
	// outputs stay untouched.
	if (!found) {
		vk->vkDestroyBuffer(vk->device, buffer, NULL);
		return VK_ERROR_OUT_OF_DEVICE_MEMORY;
	}
	VkImportMemoryHostPointerInfoEXT import = {
	    .sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT,
	    .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT,
	    .pHostPointer = host_ptr,
	};
	// Imported memory is sized to the given size at host_ptr, while ordinary memory uses the
	// buffer's own requirement.
	VkMemoryAllocateInfo alloc = {
	    .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
	    .pNext = host_ptr != NULL ? &import : NULL,
	    .allocationSize = host_ptr != NULL ? size : req.size,
	    .memoryTypeIndex = type,
	};
	VkDeviceMemory memory = VK_NULL_HANDLE;
	ret = vk->vkAllocateMemory(vk->device, &alloc, NULL, &memory);
	if (ret == VK_SUCCESS) {
		ret = vk->vkBindBufferMemory(vk->device, buffer, memory, 0);
	}
	// On a failed allocation or bind, everything made here is released and the outputs are left as
	// they were.
	if (ret != VK_SUCCESS) {
		if (memory != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, memory, NULL);
		}
		vk->vkDestroyBuffer(vk->device, buffer, NULL);
		return ret;
	}
	*out_buffer = buffer;
	*out_memory = memory;
	return VK_SUCCESS;
}

// Imports every slot of the ring; false (nothing kept) when one fails.
static bool
import_slots(struct client_vk_swapchain *sc)
{
	struct client_vk_compositor *c = sc->c;
	struct vk_bundle *vk = &c->vk;
	struct ipc_ring *r = &sc->ring.ring;
	// Every slot is checked against the device's alignment using the real mapping base, and the
	// first failure stops the import.
	for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
		if (!client_vk_host_slot_importable(c->host_import_alignment, (uintptr_t)r->base, r->slot_offset[i],
		                                    r->slot_size)) {
			U_LOG_W("Host-memory ring (Vulkan): slot %u (offset %llu, %llu bytes) does not meet "
			        "minImportedHostPointerAlignment %llu",
			        i, (unsigned long long)r->slot_offset[i], (unsigned long long)r->slot_size,
			        (unsigned long long)c->host_import_alignment);
			return false;
		}
		void *ptr = r->base + r->slot_offset[i];
		VkMemoryHostPointerPropertiesEXT props = {.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
		// The device reports which memory types may back this host pointer; those bits restrict
		// make_buffer's choice.
		VkResult ret = vk->vkGetMemoryHostPointerPropertiesEXT(
		    vk->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, ptr, &props);
		if (ret == VK_SUCCESS) {
			ret = make_buffer(vk, r->slot_size, ptr, props.memoryTypeBits, &sc->slot_buffer[i],
			                  &sc->slot_memory[i]);
		}
		if (ret != VK_SUCCESS) {
			U_LOG_W("Host-memory ring (Vulkan): importing slot %u failed: %s", i, vk_result_string(ret));
			// Slots imported before the failure keep their buffers; make_host_images frees them
			// before falling back to staging.
			return false;
		}
	}
	return true;
}

// Records each image's acquire barrier (from undefined into its working
// layout) and, with_release, its release barrier (out to the service's
// queue family, readable by shaders) into command buffers of their own,
// submitted later as they are.
static bool
record_barriers(struct client_vk_compositor *c, struct client_vk_swapchain *sc, bool with_release)
{
	struct vk_bundle *vk = &c->vk;
	// Each barrier covers all mips and layers of the image.
	const VkImageSubresourceRange range = {sc->aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
	// The pool lock is held for the whole loop, and every early return unlocks it first.
	vk_cmd_pool_lock(&c->pool);
	for (uint32_t i = 0; i < sc->base.image_count; i++) {
		// The acquire buffer and, when requested, the release buffer are created and begun
		// together, so a failure in either stops before any recording.
		VkResult ret = vk_cmd_pool_create_and_begin_cmd_buffer_locked(vk, &c->pool, 0, &sc->acquire[i]);
		if (ret == VK_SUCCESS && with_release) {
			ret = vk_cmd_pool_create_and_begin_cmd_buffer_locked(vk, &c->pool, 0, &sc->release[i]);
		}
		if (ret != VK_SUCCESS) {
			vk_cmd_pool_unlock(&c->pool);
			return false;
		}
		VK_NAME_OBJ(vk, COMMAND_BUFFER, sc->acquire[i], "client_vk_swapchain acquire command buffer");
		// Starting from UNDEFINED discards the old contents; the barrier waits on nothing
		// (top-of-pipe) and only makes the image usable in its working layout.
		vk_cmd_image_barrier(vk, sc->acquire[i], sc->images[i], 0, sc->access, VK_IMAGE_LAYOUT_UNDEFINED,
		                     sc->optimal_layout, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
		                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, range);
		ret = vk->vkEndCommandBuffer(sc->acquire[i]);
		if (ret == VK_SUCCESS && with_release) {
			VK_NAME_OBJ(vk, COMMAND_BUFFER, sc->release[i], "client_vk_swapchain release command buffer");
			// The release barrier hands the image to VK_QUEUE_FAMILY_EXTERNAL in shader-read
			// layout. Its destination access is 0 because the receiving side performs its own
			// acquire.
			VkImageMemoryBarrier release = {
			    .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
			    .srcAccessMask = sc->access,
			    .dstAccessMask = 0,
			    .oldLayout = sc->optimal_layout,
			    .newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
			    .srcQueueFamilyIndex = c->pool.queue->family_index,
			    .dstQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL,
			    .image = sc->images[i],
			    .subresourceRange = range,
			};
			vk->vkCmdPipelineBarrier(sc->release[i], VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
			                         VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, NULL, 0, NULL, 1, &release);
			ret = vk->vkEndCommandBuffer(sc->release[i]);
		}
		if (ret != VK_SUCCESS) {
			U_LOG_E("vkEndCommandBuffer: %s", vk_result_string(ret));
			vk_cmd_pool_unlock(&c->pool);
			return false;
		}
	}
	vk_cmd_pool_unlock(&c->pool);
	return true;
}

// Host memory: images of the application's device (copy-source usage
// added), the acquire barriers, and the ring with its way in.
static kvb_result
make_host_images(struct client_vk_compositor *c,
                 struct client_vk_swapchain *sc,
                 kvb_swapchain_native *native,
                 const kvb_swapchain_create_info *info)
{
	struct vk_bundle *vk = &c->vk;
	const VkFormat format = (VkFormat)info->format;
	sc->format = format;
	sc->width = info->width;
	sc->height = info->height;
	// The layer count is the array size (0 meaning 1), times 6 for cube maps. For example, an
	// array of 2 with 6 faces gives 12 layers.
	sc->layers = (info->array_size == 0 ? 1 : info->array_size) * (info->face_count == 6 ? 6 : 1);
	VkImageUsageFlags usage = vk_csci_get_image_usage_flags(vk, format, (enum kvb_swapchain_usage_bits)info->bits);
	// Transfer-source usage is added so record_copy can read the image, whatever the application
	// asked for.
	usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
	VkImageCreateInfo ici = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .flags = (info->face_count == 6 ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0) |
	             ((info->bits & KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT) ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0),
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = format,
	    .extent = {info->width, info->height, 1},
	    .mipLevels = info->mip_count == 0 ? 1 : info->mip_count,
	    .arrayLayers = sc->layers,
	    .samples = info->sample_count <= 1 ? VK_SAMPLE_COUNT_1_BIT : (VkSampleCountFlagBits)info->sample_count,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = usage,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	};
	// One local image is made per native image, with at least one, and the loop stops at
	// KVB_MAX_SWAPCHAIN_IMAGES.
	const uint32_t count = native->base.image_count == 0 ? 1 : native->base.image_count;
	for (uint32_t i = 0; i < count && i < KVB_MAX_SWAPCHAIN_IMAGES; i++) {
		VkResult ret = vk->vkCreateImage(vk->device, &ici, NULL, &sc->images[i]);
		if (ret == VK_SUCCESS) {
			VkMemoryRequirements req;
			vk->vkGetImageMemoryRequirements(vk->device, sc->images[i], &req);
			ret = vk_alloc_and_bind_image_memory(vk, sc->images[i], &req, NULL, "client_vk_swapchain", &sc->mems[i]);
		}
		// Images made before the failure stay in sc; the caller's destroy frees them.
		if (ret != VK_SUCCESS) {
			U_LOG_E("Could not create image [%u] of a host-memory swapchain: %s", i, vk_result_string(ret));
			return KVB_ERROR_VULKAN;
		}
	}
	sc->base.image_count = count;

	// The acquire barriers; the release copy makes its own.
	if (!record_barriers(c, sc, false)) {
		return KVB_ERROR_VULKAN;
	}
	vk_cmd_pool_lock(&c->pool);
	// The copy command buffer is only created here; host_publish resets and begins it for every
	// frame.
	VkResult ret = vk_cmd_pool_create_cmd_buffer_locked(vk, &c->pool, &sc->copy_cmd);
	vk_cmd_pool_unlock(&c->pool);
	if (ret != VK_SUCCESS) {
		return KVB_ERROR_VULKAN;
	}

	// The ring describes its frames by DXGI format, so the Vulkan format is translated before
	// opening it.
	const uint32_t dxgi = d3d_vk_format_to_dxgi((int64_t)format);
	switch (comp_client_host_ring_open(&sc->ring, native, info->width, info->height, sc->layers, dxgi)) {
	// Without a ring the swapchain still works locally, but releases find ring.active unset and
	// copy nothing.
	case COMP_CLIENT_HOST_RING_NONE:
		U_LOG_I("Host-memory swapchain of format %u: no ring, the service gets no frames of it", info->format);
		return KVB_SUCCESS;
	case COMP_CLIENT_HOST_RING_REFUSED: return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	case COMP_CLIENT_HOST_RING_OPENED: break;
	}
	// record_copy copies at most 16 layers, so an opened ring with more is refused rather than
	// published partly.
	if (sc->layers > 16) {
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	// The fence starts unsignalled; host_publish resets it again before each submit anyway.
	VkFenceCreateInfo fci = {.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	ret = vk->vkCreateFence(vk->device, &fci, NULL, &sc->copy_fence);
	if (ret != VK_SUCCESS) {
		return KVB_ERROR_VULKAN;
	}
	// When every slot imports, the GPU writes straight into the ring and no staging buffer is
	// made.
	if (c->host_import && import_slots(sc)) {
		return KVB_SUCCESS;
	}
	if (c->host_import) {
		// The import was refused for this ring: keep to the staging buffer.
		for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
			if (sc->slot_buffer[i] != VK_NULL_HANDLE) {
				vk->vkDestroyBuffer(vk->device, sc->slot_buffer[i], NULL);
				sc->slot_buffer[i] = VK_NULL_HANDLE;
			}
			if (sc->slot_memory[i] != VK_NULL_HANDLE) {
				vk->vkFreeMemory(vk->device, sc->slot_memory[i], NULL);
				sc->slot_memory[i] = VK_NULL_HANDLE;
			}
		}
		// This static flag is shared by all swapchains in the process, so the fallback is logged
		// only once.
		static bool logged = false;
		if (!logged) {
			logged = true;
			U_LOG_W("Host-memory ring (Vulkan): slots not importable, using a staging buffer and one memcpy per "
			        "frame (logged once)");
		}
	}
	// Staging holds one slot's worth of data and stays mapped until host_resources_destroy unmaps
	// it.
	ret = make_buffer(vk, sc->ring.ring.slot_size, NULL, 0, &sc->staging, &sc->staging_memory);
	if (ret == VK_SUCCESS) {
		ret = vk->vkMapMemory(vk->device, sc->staging_memory, 0, VK_WHOLE_SIZE, 0, &sc->staging_ptr);
	}
	if (ret != VK_SUCCESS) {
		U_LOG_E("Host-memory ring (Vulkan): no staging buffer: %s", vk_result_string(ret));
		return KVB_ERROR_VULKAN;
	}
	return KVB_SUCCESS;
}

// Shared handles: the service's images imported, with pre-recorded acquire
// and release barriers.
static kvb_result
import_service_images(struct client_vk_compositor *c,
                      struct client_vk_swapchain *sc,
                      kvb_swapchain_native *native,
                      const kvb_swapchain_create_info *info)
{
	struct vk_bundle *vk = &c->vk;
	// The count is taken from the native swapchain, and each native image is imported as a VkImage
	// with its memory.
	sc->base.image_count = native->base.image_count;
	for (uint32_t i = 0; i < native->base.image_count; i++) {
		VkResult ret = vk_create_image_from_native(vk, info, &native->images[i], &sc->images[i], &sc->mems[i]);
		if (ret != VK_SUCCESS) {
			return KVB_ERROR_VULKAN;
		}
		VK_NAME_OBJ(vk, IMAGE, sc->images[i], "vk_image_collection image");
		VK_NAME_OBJ(vk, DEVICE_MEMORY, sc->mems[i], "vk_image_collection device_memory");
	}
	// Shared images get both barrier sets, because handing them back to the service needs the
	// queue-family release.
	return record_barriers(c, sc, true) ? KVB_SUCCESS : KVB_ERROR_VULKAN;
}

kvb_result
client_vk_swapchain_create(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	struct client_vk_compositor *c = client_of(xc);
	kvb_compositor *n = xcn_of(c);
	kvb_swapchain_create_properties props = {0};
	// The native compositor may require extra usage bits for the images it shares or reads.
	kvb_result ret = kvb_comp_get_swapchain_create_properties(n, info, &props);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to get create properties: %u", (unsigned)ret);
		return ret;
	}
	kvb_swapchain_create_info xinfo = *info;
	// One info, extra bits included, drives both the native swapchain and the local images so that
	// the two agree.
	xinfo.bits |= props.extra_bits;
	kvb_swapchain *xscn = NULL;
	ret = kvb_comp_create_swapchain(n, &xinfo, &xscn);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct client_vk_swapchain *sc = calloc(1, sizeof(*sc));
	if (sc == NULL) {
		kvb_swapchain_reference(&xscn, NULL);
		return KVB_ERROR_ALLOCATION;
	}
	// The single reference belongs to the caller; destroy runs when it is dropped.
	sc->base.reference = 1;
	sc->base.destroy = client_vk_swapchain_destroy;
	sc->base.acquire_image = client_vk_swapchain_acquire_image;
	sc->base.wait_image = client_vk_swapchain_wait_image;
	sc->base.barrier_image = submit_image_barrier;
	sc->base.release_image = client_vk_swapchain_release_image;
	sc->xscn = xscn; // takes the creation's reference
	sc->c = c;
	// Access mask, layout and aspect come from the final bits and format, and every barrier this
	// swapchain records uses them.
	sc->access = vk_csci_get_barrier_access_mask((enum kvb_swapchain_usage_bits)xinfo.bits);
	sc->optimal_layout = vk_csci_get_barrier_optimal_layout((VkFormat)xinfo.format);
	sc->aspect = vk_csci_get_barrier_aspect_mask((VkFormat)xinfo.format);

	kvb_swapchain_native *native = (kvb_swapchain_native *)xscn;
	// The transport chosen at compositor creation decides whether images are made locally and
	// copied, or imported from the service.
	ret = c->transport == IPC_TRANSPORT_HOST_MEMORY ? make_host_images(c, sc, native, &xinfo)
	                                                : import_service_images(c, sc, native, &xinfo);
	if (ret != KVB_SUCCESS) {
		// Destroy frees whatever was made so far and drops xscn; copy_pending is still false from
		// calloc, so it does not wait.
		client_vk_swapchain_destroy(&sc->base);
		return ret;
	}
	// An existing swapchain in out_xsc has its reference dropped only after the new one is stored.
	kvb_swapchain *old = *out_xsc;
	*out_xsc = &sc->base;
	if (old != NULL) {
		kvb_swapchain_reference(&old, NULL);
	}
	return KVB_SUCCESS;
}

/*
 *
 * Frame end.
 *
 */

static bool
profile_commit(void)
{
	// The environment is read once and cached in a static. The profile is on only when the value
	// starts with '1' and the global log level is WARN or more verbose.
	static int on = -1;
	if (on < 0) {
		char buf[8] = {0};
		DWORD len = GetEnvironmentVariableA("HALVORN_LOG_PRESENT_NS", buf, sizeof(buf));
		on = len > 0 && buf[0] == '1';
	}
	return on && u_log_get_global_level() <= U_LOGGING_WARN;
}

static kvb_result
submit_fallback(struct client_vk_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	kvb_compositor *n = xcn_of(c);
	const int64_t t0 = os_monotonic_get_ns();
	// Without a sync handle, the whole queue is drained so that all application rendering has
	// finished before the commit.
	vk_queue_wait_idle_locked(vk, c->pool.queue);
	const int64_t t1 = os_monotonic_get_ns();
	// When the service's workspace-sync semaphore was imported, the host signals the next value on
	// it.
	if (c->workspace_sync_semaphore != VK_NULL_HANDLE && vk->vkSignalSemaphore != NULL) {
		// The previous value is kept so a failed signal can restore it; the counter then never
		// claims a value the semaphore did not reach.
		const uint64_t previous = c->workspace_sync_value;
		c->workspace_sync_value++;
		VkSemaphoreSignalInfo signal = {
		    .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO,
		    .semaphore = c->workspace_sync_semaphore,
		    .value = c->workspace_sync_value,
		};
		VkResult ret = vk->vkSignalSemaphore(vk->device, &signal);
		if (ret != VK_SUCCESS) {
			U_LOG_W("Phase 2: vkSignalSemaphore(workspace_sync_semaphore) failed: %s; service will treat this frame "
			        "as stale.",
			        vk_result_string(ret));
			c->workspace_sync_value = previous;
		} else {
			// The native compositor is told the value before the commit. For example, 41 becomes
			// 42, the commit names 42, and the next wait_image waits for read-done to reach 42.
			comp_ipc_client_compositor_set_workspace_sync_value(n, c->workspace_sync_value);
		}
	}
	const int64_t t2 = os_monotonic_get_ns();
	kvb_result ret = n->layer_commit(n, NULL);
	const int64_t t3 = os_monotonic_get_ns();
	if (profile_commit()) {
		// post_ipc_ns is always reported as 0 by this path.
		U_LOG_W("[COMMIT_PROFILE_CLIENT] client=%p signal_ns=%lld pre_ipc_ns=%lld ipc_ns=%lld post_ipc_ns=%lld "
		        "total_ns=%lld",
		        (void *)c, (long long)(t1 - t0), (long long)(t2 - t1), (long long)(t3 - t2), 0LL,
		        (long long)(t3 - t0));
	}
	return ret;
}

kvb_result
client_vk_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	struct client_vk_compositor *c = client_of(xc);
	kvb_compositor *n = xcn_of(c);
	// When enabled, the frame-end label buffer is submitted first, and a failed submit returns
	// before anything is committed.
	if (c->frame_end_label && c->frame_end_cmd != VK_NULL_HANDLE) {
		kvb_result sret = submit_recorded(c, c->frame_end_cmd, 0);
		if (sret != KVB_SUCCESS) {
			return sret;
		}
	}
	kvb_result ret;
	// Host memory: the commit's sync value is the id of the last frame published to a ring.
	if (c->transport == IPC_TRANSPORT_HOST_MEMORY) {
		// The frames are in their rings already (each release waited for its
		// copy): the commit names the last one, no queue wait.
		comp_ipc_client_compositor_set_workspace_sync_value(n, c->host_frame_id);
		ret = n->layer_commit(n, NULL);
	} else if (sync_handle != NULL) {
		// The application's own sync handle goes to the service as it is, with no queue wait.
		ret = n->layer_commit(n, sync_handle);
	} else {
		ret = submit_fallback(c);
	}
	// The transparent presenter is invoked after each commit, whatever the commit returned.
	comp_d3d_transparent_presenter_present(c->transparent_presenter);
	return ret;
}

/*
 *
 * Creation and destruction.
 *
 */

static void
drop_semaphore(struct kvb_compositor_semaphore **s)
{
	// The reference count is decremented atomically and the last reference destroys the semaphore;
	// the caller's pointer is cleared in every case.
	if (*s != NULL && __atomic_sub_fetch(&(*s)->reference, 1, __ATOMIC_SEQ_CST) == 0) {
		(*s)->destroy(*s);
	}
	*s = NULL;
}

static void
destroy_semaphore(struct vk_bundle *vk, VkSemaphore *s)
{
	// The handle is reset so that a second call does nothing.
	if (*s != VK_NULL_HANDLE) {
		vk->vkDestroySemaphore(vk->device, *s, NULL);
		*s = VK_NULL_HANDLE;
	}
}

static void
client_vk_compositor_destroy(kvb_compositor *xc)
{
	struct client_vk_compositor *c = client_of(xc);
	struct vk_bundle *vk = &c->vk;
	// The Vulkan semaphores are destroyed only after a full init, since the device functions exist
	// only then.
	if (c->vk_ready) {
		destroy_semaphore(vk, &c->timeline_semaphore_vk);
		destroy_semaphore(vk, &c->workspace_sync_semaphore);
		destroy_semaphore(vk, &c->read_done_semaphore);
	}
	// The native semaphore reference is dropped even when Vulkan setup never finished.
	drop_semaphore(&c->timeline_semaphore);
	comp_d3d_transparent_presenter_destroy(&c->transparent_presenter);
	// A copy that never finished keeps its command buffer, and so the pool
	// (said at the swapchain's destroy).
	if (c->vk_ready && c->leaked_copies == 0) {
		vk_cmd_pool_destroy(vk, &c->pool);
	}
	// The mutex is torn down after the pool and only if vk_init_mutex succeeded.
	if (c->mutex_ready) {
		vk_deinit_mutex(vk);
	}
	free(c);
}

static kvb_result
get_create_properties(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain_create_properties *out)
{
	kvb_compositor *n = xcn_of(client_of(xc));
	// Creation properties come unchanged from the native compositor.
	return n->get_swapchain_create_properties(n, info, out);
}

// Creation step 6: the native compositor's timeline semaphore.
static bool
setup_semaphore(struct client_vk_compositor *c)
{
	kvb_compositor *n = xcn_of(c);
	kvb_native_handle handle = NULL;
	struct kvb_compositor_semaphore *sem = NULL;
	// A native compositor without create_semaphore counts as a failure, and creation aborts.
	if (n->create_semaphore == NULL || n->create_semaphore(n, &handle, &sem) != KVB_SUCCESS) {
		U_LOG_E("Failed to create semaphore!");
		return false;
	}
	VkSemaphore vsem = VK_NULL_HANDLE;
	// The native handle is imported as a Vulkan timeline semaphore.
	VkResult ret = vk_create_timeline_semaphore_from_native(&c->vk, (HANDLE)handle, &vsem);
	if (ret != VK_SUCCESS) {
		U_LOG_E("vkCreateSemaphore: %s", vk_result_string(ret));
		// On failure both the raw handle and the native semaphore reference are released.
		close_handle(handle);
		drop_semaphore(&sem);
		return false;
	}
	VK_NAME_OBJ(&c->vk, SEMAPHORE, vsem, "timeline semaphore");
	c->timeline_semaphore_vk = vsem;
	c->timeline_semaphore = sem;
	return true;
}

// Creation steps 7 and 8: the service's workspace-sync and read-done fences.
static void
import_service_fences(struct client_vk_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	kvb_compositor *n = xcn_of(c);
	// Without timeline import and export, neither fence can be used; commits then drain the queue
	// and wait_image stays a pass-through.
	if (!vk_can_import_and_export_timeline_semaphore(vk)) {
		U_LOG_W("Phase 2 (VK): VkDevice does not support timeline semaphore import/export (d3d12_fence=%d "
		        "opaque_win32=%d); vkQueueWaitIdle path stays in effect.",
		        vk->external.timeline_semaphore_d3d12_fence, vk->external.timeline_semaphore_opaque_win32);
		return;
	}
	bool present = false;
	void *handle = NULL;
	kvb_result xret = comp_ipc_client_compositor_get_workspace_sync_fence(n, &present, &handle);
	if (xret != KVB_SUCCESS) {
		U_LOG_W("Phase 2 (VK): get_workspace_sync_fence RPC failed (xret=%d); vkQueueWaitIdle path stays in effect.",
		        (int)xret);
		return;
	}
	if (!present || !handle_valid(handle)) {
		U_LOG_W("Phase 2 (VK): server reported no workspace_sync_fence (have=%d valid_handle=%d); vkQueueWaitIdle "
		        "path stays in effect.",
		        present, handle_valid(handle));
		// Any handle the RPC returned is closed, even an invalid one; close_handle skips those.
		close_handle(handle);
		return;
	}
	VkResult ret = vk_create_timeline_semaphore_from_native(vk, (HANDLE)handle, &c->workspace_sync_semaphore);
	if (ret != VK_SUCCESS) {
		U_LOG_W("Phase 2 (VK): vk_create_timeline_semaphore_from_native failed (%s); falling back to "
		        "vkQueueWaitIdle-only path.",
		        vk_result_string(ret));
		close_handle(handle);
		// The field is reset so later checks see no semaphore.
		c->workspace_sync_semaphore = VK_NULL_HANDLE;
		return;
	}
	U_LOG_W("[FENCE] client=%p workspace_sync_semaphore imported (VK GPU-side wait path active)", (void *)c);

	present = false;
	handle = NULL;
	// The read-done fence is fetched only after the workspace semaphore has been imported.
	// wait_image needs a nonzero workspace_sync_value, which only submit_fallback raises with that
	// semaphore.
	xret = comp_ipc_client_compositor_get_read_done_fence(n, &present, &handle);
	if (xret != KVB_SUCCESS || !present || !handle_valid(handle)) {
		U_LOG_W("#1215 (VK): service reported no read_done fence (xret=%d have=%d); wait_image stays a "
		        "pass-through.",
		        (int)xret, present);
		close_handle(handle);
		return;
	}
	ret = vk_create_timeline_semaphore_from_native(vk, (HANDLE)handle, &c->read_done_semaphore);
	if (ret != VK_SUCCESS) {
		U_LOG_W("#1215 (VK): read_done fence import failed (%s); wait_image stays a pass-through (single-image "
		        "write/read race remains).",
		        vk_result_string(ret));
		close_handle(handle);
		c->read_done_semaphore = VK_NULL_HANDLE;
		return;
	}
	U_LOG_W("[FENCE] client=%p read_done_semaphore imported -- xrWaitSwapchainImage now blocks until the service's "
	        "read of the previous commit has executed (#1215)",
	        (void *)c);
}

// Host memory: whether the ring's slots can be imported as host memory.
static void
choose_host_copy(struct client_vk_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	// Staging and memcpy is the default unless the device proves it can import.
	c->host_import = false;
	c->host_import_alignment = 0;
	// The KHR entry point is tried first and the core one is looked up as a fallback; without
	// either, import stays off.
	PFN_vkGetPhysicalDeviceProperties2 props2 = (PFN_vkGetPhysicalDeviceProperties2)vk->vkGetPhysicalDeviceProperties2KHR;
	if (props2 == NULL && vk->vkGetInstanceProcAddr != NULL) {
		props2 = (PFN_vkGetPhysicalDeviceProperties2)vk->vkGetInstanceProcAddr(vk->instance,
		                                                                        "vkGetPhysicalDeviceProperties2");
	}
	if (vk->vkGetMemoryHostPointerPropertiesEXT != NULL && props2 != NULL) {
		VkPhysicalDeviceExternalMemoryHostPropertiesEXT host = {
		    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
		// The external-memory-host properties are chained so the same query reports
		// minImportedHostPointerAlignment.
		VkPhysicalDeviceProperties2 p = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, .pNext = &host};
		props2(vk->physical_device, &p);
		c->host_import_alignment = host.minImportedHostPointerAlignment;
		// A zero view stands for an aligned base, testing whether an IPC_RING_ALIGN-aligned slot
		// of IPC_RING_ALIGN bytes would pass; each real ring is checked again in import_slots.
		c->host_import = client_vk_host_slot_importable(host.minImportedHostPointerAlignment, 0, IPC_RING_ALIGN,
		                                                IPC_RING_ALIGN);
	}
	if (c->host_import) {
		U_LOG_W("IPC Vulkan client: host-memory frames: ring slots imported with VK_EXT_external_memory_host "
		        "(minImportedHostPointerAlignment %llu, slots aligned to %u)",
		        (unsigned long long)c->host_import_alignment, IPC_RING_ALIGN);
	} else {
		// The flag is process-wide, so this message appears at most once.
		static bool logged = false;
		if (!logged) {
			logged = true;
			U_LOG_W("IPC Vulkan client: host-memory frames: a staging buffer and one memcpy per frame "
			        "(VK_EXT_external_memory_host %s; alignment %llu) (logged once)",
			        vk->vkGetMemoryHostPointerPropertiesEXT != NULL ? "alignment does not fit the 64 KiB slots"
			                                                        : "not enabled",
			        (unsigned long long)c->host_import_alignment);
		}
	}
}

struct client_vk_compositor *
client_vk_compositor_create_with_transport(kvb_compositor_native *xcn,
                                           enum ipc_transport_kind transport,
                                           const struct client_vk_device_desc *d)
{
	if (xcn == NULL) {
		return NULL;
	}
	struct client_vk_compositor *c = calloc(1, sizeof(*c));
	if (c == NULL) {
		return NULL;
	}
	kvb_compositor *b = &c->base.base;
	c->fwd.xcn = xcn;
	c->fwd.native_of = native_of;
	c->fwd.invert_flip_y = false;
	// The forwarding methods are filled first, and four are then replaced with Vulkan-specific
	// ones.
	comp_client_fwd_fill(b);
	b->get_swapchain_create_properties = get_create_properties;
	b->create_swapchain = client_vk_swapchain_create;
	b->layer_commit = client_vk_compositor_layer_commit;
	b->destroy = client_vk_compositor_destroy;
	const kvb_compositor_info *in = &xcn->base.info;
	b->info = *in; // formats unchanged (Vulkan), visibility and focus
	c->frame_end_label = d->frame_end_label;
	c->transport = transport;
	const bool host = c->transport == IPC_TRANSPORT_HOST_MEMORY;

	struct vk_bundle *vk = &c->vk;
	// The bundle wraps the application's own instance, device and queue; on failure nothing else
	// has been made, so freeing c is enough.
	VkResult ret = vk_init_from_given(vk, d->get_instance_proc_addr, d->instance, d->physical_device, d->device,
	                                  d->queue_family_index, d->queue_index, d->external_fence_fd_enabled,
	                                  d->external_semaphore_fd_enabled, d->timeline_semaphore_enabled,
	                                  d->image_format_list_enabled, d->debug_utils_enabled, false,
	                                  debug_get_log_option_vulkan_log());
	if (ret != VK_SUCCESS) {
		free(c);
		return NULL;
	}
	// Shared-handle transport hands images over as Win32 handles and needs that extension;
	// host-memory transport does not.
	if (!host && !vk_has_external_memory_win32(vk)) {
		U_LOG_E("IPC Vulkan client: VK_KHR_external_memory_win32 is not enabled on the app's VkDevice - the "
		        "out-of-process compositor cannot hand over swapchain images without it. Enable the extension "
		        "returned by xrGetVulkanDeviceExtensionsKHR, or run in-process (this device may not support "
		        "cross-process sharing at all).");
		free(c);
		return NULL;
	}
	// mutex_ready and vk_ready record how far setup got, so destroy releases only what exists.
	if (vk_init_mutex(vk) != VK_SUCCESS) {
		free(c);
		return NULL;
	}
	c->mutex_ready = true;
	// The pool sits on the main queue and allows command buffers to be reset, which host_publish
	// does to copy_cmd every frame.
	if (vk->main_queue == NULL ||
	    vk_cmd_pool_init_for_queue(vk, &c->pool, VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, vk->main_queue) !=
	        VK_SUCCESS) {
		vk_deinit_mutex(vk);
		free(c);
		return NULL;
	}
	c->vk_ready = true;
	VK_NAME_OBJ(vk, COMMAND_POOL, c->pool.pool, "client_vk_compositor command pool");

	if (host) {
		U_LOG_W("IPC Vulkan client: frames travel by %s", ipc_transport_kind_name(c->transport));
		// No GPU object crosses processes: the service has no fences to give.
		U_LOG_W("Phase 2 (VK): server reported no workspace_sync_fence (have=0 valid_handle=0); the ring's frame "
		        "id names each commit instead.");
		U_LOG_W("#1215 (VK): service reported no read_done fence (xret=0 have=0); wait_image stays a "
		        "pass-through.");
		// In host mode, each commit is named by the ring's frame id instead of a fence, and only
		// the copy method is chosen here.
		choose_host_copy(c);
	} else {
		// The native timeline semaphore is needed only when the device can import it, and failing
		// to set it up aborts creation.
		if (vk_can_import_and_export_timeline_semaphore(vk) && !setup_semaphore(c)) {
			client_vk_compositor_destroy(b);
			return NULL;
		}
		// The service fences are best effort: a failure only logs and leaves the queue-wait path
		// in place.
		import_service_fences(c);
	}

	VkPhysicalDeviceProperties pdp;
	vk->vkGetPhysicalDeviceProperties(d->physical_device, &pdp);
	// The reported maximum texture size follows the application device's 2D image limit.
	b->info.max_texture_size = pdp.limits.maxImageDimension2D;

	if (!host) {
		// Only the shared-handle transport gets a transparent presenter.
		c->transparent_presenter = comp_client_transparent_presenter(xcn_of(c), "VK");
	}

	// The frame-end label needs debug utils, so it is turned off without error when they are
	// missing.
	if (c->frame_end_label && !vk->has_EXT_debug_utils) {
		c->frame_end_label = false;
	}
	if (c->frame_end_label) {
		// The labelled command buffer is recorded once here and submitted again at every commit.
		ret = vk_cmd_pool_create_begin_insert_label_and_end_cmd_buffer_locked(
		    vk, &c->pool, "vr-marker,frame_end,type,application", &c->frame_end_cmd);
		if (ret != VK_SUCCESS) {
			U_LOG_E("vk_cmd_pool_create_insert_debug_label_and_end_cmd_buffer: %s", vk_result_string(ret));
			client_vk_compositor_destroy(b);
			return NULL;
		}
	}
	return c;
}

struct client_vk_compositor *
client_vk_compositor_create(kvb_compositor_native *xcn, const struct client_vk_device_desc *desc)
{
	// The client follows the way the service chose; it never probes.
	const enum ipc_transport_kind transport =
	    xcn != NULL ? ipc_client_compositor_transport(&xcn->base) : IPC_TRANSPORT_NONE;
	return client_vk_compositor_create_with_transport(xcn, transport, desc);
}

kvb_compositor *
client_vk_compositor_glue_create(kvb_compositor_native *xcn,
                                 VkInstance instance,
                                 PFN_vkGetInstanceProcAddr get_instance_proc_addr,
                                 VkPhysicalDevice physical_device,
                                 VkDevice device,
                                 bool external_fence_fd_enabled,
                                 bool external_semaphore_fd_enabled,
                                 bool timeline_semaphore_enabled,
                                 bool image_format_list_enabled,
                                 bool debug_utils_enabled,
                                 bool renderdoc_enabled,
                                 uint32_t queue_family_index,
                                 uint32_t queue_index)
{
	(void)renderdoc_enabled;
	// The loose arguments are packed into a device description; the frame-end label stays off on
	// this path.
	const struct client_vk_device_desc desc = {
	    .instance = instance,
	    .get_instance_proc_addr = get_instance_proc_addr,
	    .physical_device = physical_device,
	    .device = device,
	    .external_fence_fd_enabled = external_fence_fd_enabled,
	    .external_semaphore_fd_enabled = external_semaphore_fd_enabled,
	    .timeline_semaphore_enabled = timeline_semaphore_enabled,
	    .image_format_list_enabled = image_format_list_enabled,
	    .debug_utils_enabled = debug_utils_enabled,
	    .frame_end_label = false,
	    .queue_family_index = queue_family_index,
	    .queue_index = queue_index,
	};
	struct client_vk_compositor *c = client_vk_compositor_create(xcn, &desc);
	// Callers get the inner kvb_compositor, or NULL when creation failed.
	return c != NULL ? &c->base.base : NULL;
}
