// OpenXR swapchains: creation on the session's compositor, the image state
// machine (ready -> acquired -> waited -> ready) and the graphics-API
// variants of image enumeration.
#include "oxr_platform.h"

#include "oxr_swapchain.h"
#include "oxr_objects.h"

#include "kvb_compositor.h"
#include "kvb_swapchain.h"
#include "u_logging.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * Helpers.
 *
 */

// -1 means the service is gone: the session is lost.
static XrResult
swapchain_call_failed(struct oxr_logger *log, struct oxr_swapchain *sc, kvb_result kret, const char *call)
{
	// Only KVB_ERROR_IPC_FAILURE marks the session lost and maps to XR_ERROR_INSTANCE_LOST; every
	// other failing result, including ones the caller did not expect, falls through to
	// XR_ERROR_RUNTIME_FAILURE with the same message naming the call.
	if (kret == KVB_ERROR_IPC_FAILURE) {
		sc->sess->lost = true;
		return oxr_log_error(log, XR_ERROR_INSTANCE_LOST, "Call to %s failed", call);
	}
	return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to %s failed", call);
}

// The acquired queue is a ring buffer where read equal to write means empty. Push refuses to let
// write catch up with read, so one slot always stays unused and a ring of OXR_SWAPCHAIN_FIFO_SIZE
// slots holds at most one fewer index.
static bool
fifo_empty(const struct oxr_swapchain *sc)
{
	return sc->acquired_fifo.read == sc->acquired_fifo.write;
}

static void
fifo_push(struct oxr_swapchain *sc, uint32_t index)
{
	// Write advances modulo the ring size. For example, with a size of 4, read at 0 and write at
	// 3, next wraps to 0, which equals read, so the ring already holds 3 indices and this index is
	// dropped without any error.
	uint64_t next = (sc->acquired_fifo.write + 1) % OXR_SWAPCHAIN_FIFO_SIZE;
	if (next == sc->acquired_fifo.read) {
		// Full; never reached with at most OXR_SWAPCHAIN_MAX_IMAGES images.
		return;
	}
	sc->acquired_fifo.slots[sc->acquired_fifo.write] = index;
	sc->acquired_fifo.write = next;
}

// Peek leaves read in place, so a caller can look at the oldest acquired index and decide later
// whether to consume it; the common wait relies on this to keep the image queued on a timeout.
static bool
fifo_peek(const struct oxr_swapchain *sc, uint32_t *out_index)
{
	if (fifo_empty(sc)) {
		return false;
	}
	*out_index = sc->acquired_fifo.slots[sc->acquired_fifo.read];
	return true;
}

// Pop is peek followed by advancing read modulo the ring size; on an empty ring it returns false
// and leaves *out_index untouched.
static bool
fifo_pop(struct oxr_swapchain *sc, uint32_t *out_index)
{
	if (!fifo_peek(sc, out_index)) {
		return false;
	}
	sc->acquired_fifo.read = (sc->acquired_fifo.read + 1) % OXR_SWAPCHAIN_FIFO_SIZE;
	return true;
}

/*
 *
 * Common operations.
 *
 */

XrResult
oxr_swapchain_common_acquire(struct oxr_logger *log,
                             struct oxr_swapchain *sc,
                             const XrSwapchainImageAcquireInfo *info,
                             uint32_t *out_index)
{
	(void)info;
	struct kvb_swapchain *xsc = sc->swapchain;

	// Acquire order is the order images leave the compositor, and each acquire pushes its index
	// onto the ring so wait later serves them first in, first out. acquired_count caps outstanding
	// images at the compositor's image count.
	if (sc->acquired_count >= xsc->image_count) {
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "All images have been acquired");
	}
	// On a static swapchain only one acquire is allowed for its whole life: released.yes is set by
	// the first release and never cleared for a static chain, because the clearing below is only
	// reached by acquiring again, which this check blocks.
	if (sc->is_static && (sc->released.yes || sc->images[0].state != OXR_IMAGE_STATE_READY)) {
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "Can only acquire once on a static swapchain");
	}

	uint32_t index = 0;
	kvb_result kret = kvb_swapchain_acquire_image(xsc, &index);
	if (kret != KVB_SUCCESS) {
		return swapchain_call_failed(log, sc, kret, "kvb_swapchain_acquire_image");
	}
	// An index outside the images this swapchain tracks is as wrong as an
	// image that is not ready.
	if (index >= xsc->image_count || sc->images[index].state != OXR_IMAGE_STATE_READY) {
		// The compositor counted the image as handed out: give it back, or
		// its count stays one short for the swapchain's life.
		kvb_swapchain_release_image(xsc, index);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     "Internal kvb_swapchain_acquire_image call returned non-ready image.");
	}

	// The count, the queue entry and the ACQUIRED state are updated together, so every queued
	// index has a counted, ACQUIRED image.
	sc->acquired_count++;
	fifo_push(sc, index);
	sc->images[index].state = OXR_IMAGE_STATE_ACQUIRED;
	// released tracks the last released image only until that same index is acquired again;
	// acquiring a different index keeps the record.
	if (sc->released.yes && sc->released.index == (int32_t)index) {
		sc->released.yes = false;
		sc->released.index = -1;
	}

	*out_index = index;
	return XR_SUCCESS;
}

XrResult
oxr_swapchain_common_wait(struct oxr_logger *log, struct oxr_swapchain *sc, const XrSwapchainImageWaitInfo *info)
{
	struct kvb_swapchain *xsc = sc->swapchain;

	// Only one image can be waited at a time; release must clear inflight before the next wait.
	if (sc->inflight.yes) {
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "Swapchain has already been waited, call release");
	}
	uint32_t index = 0;
	if (!fifo_peek(sc, &index)) {
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "No image acquired");
	}

	// The wait always targets the oldest acquired image, not an index chosen by the application;
	// info->timeout is passed to the compositor unchanged.
	kvb_result kret = kvb_swapchain_wait_image(xsc, info->timeout, index);
	if (kret == KVB_TIMEOUT) {
		// The image stays acquired and first in line; the call may be retried.
		oxr_log_warn(log, "call to kvb_swapchain_wait_image timeout");
		return XR_TIMEOUT_EXPIRED;
	}

	// Every result other than a timeout takes the image off the queue, a failing wait included,
	// before the error is mapped.
	fifo_pop(sc, &index);
	if (kret != KVB_SUCCESS) {
		return swapchain_call_failed(log, sc, kret, "kvb_swapchain_wait_image");
	}

	// Marking the image WAITED and recording it in inflight is what release later checks; release
	// refuses any inflight image not in the WAITED state.
	sc->images[index].state = OXR_IMAGE_STATE_WAITED;
	sc->inflight.yes = true;
	sc->inflight.index = (int32_t)index;

	// The cast to int32_t only turns negative for indices of 2^31 or more, which the image_count
	// bound at acquire already excludes.
	if (sc->inflight.index < 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Invalid state: sc->inflight.index < 0");
	}
	kret = kvb_swapchain_barrier_image(xsc, KVB_BARRIER_TO_COMP, index);
	if (kret != KVB_SUCCESS) {
		return swapchain_call_failed(log, sc, kret, "kvb_swapchain_barrier_image");
	}
	return XR_SUCCESS;
}

XrResult
oxr_swapchain_common_release(struct oxr_logger *log,
                             struct oxr_swapchain *sc,
                             const XrSwapchainImageReleaseInfo *info)
{
	(void)info;
	struct kvb_swapchain *xsc = sc->swapchain;

	// Release acts only on the single inflight image, so it needs a successful wait first; calling
	// it twice in a row fails the second time because inflight is cleared below.
	if (!sc->inflight.yes) {
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "No swapchain images waited on");
	}
	if (sc->inflight.index < 0) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Invalid state: sc->inflight.index < 0");
	}
	uint32_t index = (uint32_t)sc->inflight.index;
	if (sc->images[index].state != OXR_IMAGE_STATE_WAITED) {
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "No swapchain images waited on");
	}

	kvb_result kret = kvb_swapchain_barrier_image(xsc, KVB_BARRIER_TO_COMP, index);
	if (kret != KVB_SUCCESS) {
		return swapchain_call_failed(log, sc, kret, "kvb_swapchain_barrier_image");
	}

	// inflight is cleared before the compositor release, so even when that release fails a new
	// wait is no longer blocked by this image.
	sc->inflight.yes = false;
	sc->inflight.index = -1;

	kret = kvb_swapchain_release_image(xsc, index);
	if (kret != KVB_SUCCESS) {
		return swapchain_call_failed(log, sc, kret, "kvb_swapchain_release_image");
	}

	// The count goes down only after the compositor accepted the release, and released records the
	// index for the static-swapchain check in acquire. READY lets the same index pass the ready
	// check when the compositor hands it out again.
	sc->acquired_count--;
	sc->released.yes = true;
	sc->released.index = (int32_t)index;
	sc->images[index].state = OXR_IMAGE_STATE_READY;
	return XR_SUCCESS;
}

// Registered as the handle's destroy callback in oxr_create_swapchain. It drops this object's
// reference to the compositor swapchain, leaving the field null, and then frees the handle memory
// itself.
XrResult
oxr_swapchain_release_reference(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	(void)log;
	struct oxr_swapchain *sc = (struct oxr_swapchain *)hb;
	kvb_swapchain_reference(&sc->swapchain, NULL);
	free(sc);
	return XR_SUCCESS;
}

/*
 *
 * Creation.
 *
 */

static const XrVulkanSwapchainFormatListCreateInfoKHR *
find_format_list(const XrSwapchainCreateInfo *createInfo)
{
	// Walks the application's next chain and returns the first Vulkan format-list structure found,
	// or null when the chain has none.
	const XrBaseInStructure *it = (const XrBaseInStructure *)createInfo->next;
	while (it != NULL) {
		if (it->type == XR_TYPE_VULKAN_SWAPCHAIN_FORMAT_LIST_CREATE_INFO_KHR) {
			return (const XrVulkanSwapchainFormatListCreateInfoKHR *)it;
		}
		it = it->next;
	}
	return NULL;
}

XrResult
oxr_create_swapchain(struct oxr_logger *log,
                     struct oxr_session *sess,
                     const XrSwapchainCreateInfo *createInfo,
                     struct oxr_swapchain **out_swapchain)
{
	struct oxr_instance *inst = sess->sys->inst;
	kvb_swapchain_create_info info;
	memset(&info, 0, sizeof(info));
	// Only the two lowest create bits and the eight lowest usage bits reach the compositor; any
	// higher bits set by the application are dropped here.
	info.create = (uint32_t)(createInfo->createFlags & 0x3);
	info.bits = (uint32_t)(createInfo->usageFlags & 0xFF);
	info.format = (uint32_t)createInfo->format;
	info.sample_count = createInfo->sampleCount;
	info.width = createInfo->width;
	info.height = createInfo->height;
	info.face_count = createInfo->faceCount;
	info.array_size = createInfo->arraySize;
	info.mip_count = createInfo->mipCount;

	// The format list is only looked at when the instance enabled the extension; otherwise a
	// chained list is ignored and format_count stays 0 from the memset.
	const XrVulkanSwapchainFormatListCreateInfoKHR *list =
	    inst->extensions.KHR_vulkan_swapchain_format_list ? find_format_list(createInfo) : NULL;
	if (list != NULL) {
		// The bound keeps the copy loop inside info.formats; an empty list gives format_count 0.
		if (list->viewFormatCount > KVB_MAX_SWAPCHAIN_FORMATS) {
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Too many formats");
		}
		info.format_count = list->viewFormatCount;
		for (uint32_t i = 0; i < list->viewFormatCount; i++) {
			info.formats[i] = (uint32_t)list->viewFormats[i];
		}
	}

	struct kvb_swapchain *xsc = NULL;
	kvb_result kret = kvb_comp_create_swapchain(sess->xc, &info, &xsc);
	if (kret == KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED) {
		return oxr_log_error(log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "Specified swapchain creation flag is valid, but not supported");
	}
	if (kret == KVB_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED) {
		return oxr_log_error(log, XR_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED,
		                     "Specified swapchain format is not supported");
	}
	// A success result with no swapchain object is treated like any other failure.
	if (kret != KVB_SUCCESS || xsc == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Failed to create swapchain");
	}
	// The per-image state has room for OXR_SWAPCHAIN_MAX_IMAGES; a compositor
	// that hands out more would have its indices written past it.
	if (xsc->image_count > OXR_SWAPCHAIN_MAX_IMAGES) {
		// The count is read before the reference is dropped, since dropping it sets xsc to null.
		uint32_t count = xsc->image_count;
		kvb_swapchain_reference(&xsc, NULL);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     "Failed to create swapchain: the compositor made %u images, at most %u are supported",
		                     count, OXR_SWAPCHAIN_MAX_IMAGES);
	}

	struct oxr_swapchain *sc = NULL;
	// The handle is parented to the session, and release_reference is its destroy callback. If
	// allocation fails, the swapchain reference is dropped here because no handle exists yet to
	// own it.
	XrResult ret =
	    OXR_ALLOCATE_HANDLE(log, sc, OXR_XR_DEBUG_SWAPCHAIN, oxr_swapchain_release_reference, &sess->handle);
	if (ret != XR_SUCCESS) {
		kvb_swapchain_reference(&xsc, NULL);
		return ret;
	}

	sc->sess = sess;
	sc->swapchain = xsc; // takes over the reference create_swapchain gave
	sc->width = createInfo->width;
	sc->height = createInfo->height;
	sc->array_layer_count = createInfo->arraySize;
	sc->face_count = createInfo->faceCount;
	sc->is_static = (createInfo->createFlags & XR_SWAPCHAIN_CREATE_STATIC_IMAGE_BIT) != 0;
	// An index of -1 means no image is inflight or released; acquire and release compare against
	// it.
	sc->inflight.index = -1;
	sc->released.index = -1;

	sc->acquire_image = oxr_swapchain_common_acquire;
	sc->wait_image = oxr_swapchain_common_wait;
	sc->release_image = oxr_swapchain_common_release;
	// A swapchain made by this function alone cannot enumerate images. Each graphics-API creator
	// below calls it and then sets at least this pointer.
	sc->enumerate_images = NULL; // set by the graphics-API creator

	*out_swapchain = sc;
	return XR_SUCCESS;
}

/*
 *
 * Graphics-API variants.
 *
 */

// The image array that follows the kvb_swapchain header: 64-bit handles
// (VkImage, ID3D11Texture2D *, ID3D12Resource *) or 32-bit texture names.
struct swapchain_u64_images
{
	// These structs are only views: casting sc->swapchain to them reads the image array directly
	// after the kvb_swapchain header. That holds only for compositor swapchains laid out that way,
	// with at most OXR_SWAPCHAIN_MAX_IMAGES entries.
	struct kvb_swapchain base;
	uint64_t images[OXR_SWAPCHAIN_MAX_IMAGES];
};

struct swapchain_gl_images
{
	struct kvb_swapchain base;
	uint32_t images[OXR_SWAPCHAIN_MAX_IMAGES];
};

// The element layout every API's image structure shares: the handle right
// after type and next.
struct image_u64_element
{
	// The asserts below check that the Vulkan, D3D11 and D3D12 image structures match this size
	// and handle offset, which lets one loop in enumerate_u64 and enumerate_native fill any of
	// them.
	XrStructureType type;
	void *next;
	uint64_t handle;
};

_Static_assert(sizeof(XrSwapchainImageVulkanKHR) == sizeof(struct image_u64_element), "layout");
_Static_assert(offsetof(XrSwapchainImageVulkanKHR, image) == offsetof(struct image_u64_element, handle), "layout");
_Static_assert(sizeof(XrSwapchainImageD3D11KHR) == sizeof(struct image_u64_element), "layout");
_Static_assert(offsetof(XrSwapchainImageD3D11KHR, texture) == offsetof(struct image_u64_element, handle), "layout");
_Static_assert(sizeof(XrSwapchainImageD3D12KHR) == sizeof(struct image_u64_element), "layout");
_Static_assert(offsetof(XrSwapchainImageD3D12KHR, texture) == offsetof(struct image_u64_element, handle), "layout");

static XrResult
enumerate_u64(struct oxr_logger *log, struct oxr_swapchain *sc, uint32_t count, XrSwapchainImageBaseHeader *images)
{
	(void)log;
	// Only the handle field of each element is written; type and next stay as the application set
	// them, and unlike the GL variant no type is checked. count is used as given.
	const struct swapchain_u64_images *src = (const struct swapchain_u64_images *)sc->swapchain;
	struct image_u64_element *dst = (struct image_u64_element *)images;
	for (uint32_t i = 0; i < count; i++) {
		dst[i].handle = src->images[i];
	}
	return XR_SUCCESS;
}

static XrResult
enumerate_gl(struct oxr_logger *log, struct oxr_swapchain *sc, uint32_t count, XrSwapchainImageBaseHeader *images)
{
	const struct swapchain_gl_images *src = (const struct swapchain_gl_images *)sc->swapchain;
	XrSwapchainImageOpenGLKHR *dst = (XrSwapchainImageOpenGLKHR *)images;
	// The first element's type must be the GL image type, and every later element must match it. A
	// mismatch returns partway: with count 3 and element 2 different, elements 0 and 1 are already
	// filled when the error comes back.
	if (dst[0].type != XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "Unsupported XrSwapchainImageBaseHeader type");
	}
	for (uint32_t i = 0; i < count; i++) {
		if (dst[i].type != dst[0].type) {
			return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "Images array contains mixed types");
		}
		dst[i].image = src->images[i];
	}
	return XR_SUCCESS;
}

static XrResult
enumerate_native(struct oxr_logger *log, struct oxr_swapchain *sc, uint32_t count, XrSwapchainImageBaseHeader *images)
{
	(void)log;
	// The native swapchain stores pointer-sized handles, which are widened to 64 bits through
	// uintptr_t.
	const struct kvb_swapchain_native *src = (const struct kvb_swapchain_native *)sc->swapchain;
	struct image_u64_element *dst = (struct image_u64_element *)images;
	for (uint32_t i = 0; i < count; i++) {
		dst[i].handle = (uint64_t)(uintptr_t)src->images[i].handle;
	}
	return XR_SUCCESS;
}

// Vulkan: the compositor's wait and the barrier to the application happen
// at acquire, so the image is usable as soon as it is handed out.
static XrResult
vk_acquire(struct oxr_logger *log, struct oxr_swapchain *sc, const XrSwapchainImageAcquireInfo *info, uint32_t *out_index)
{
	// The common acquire runs first, so on its failure nothing is waited. After it succeeds, a
	// failing wait or barrier returns an error while the image stays ACQUIRED and queued.
	uint32_t index = 0;
	XrResult ret = oxr_swapchain_common_acquire(log, sc, info, &index);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// INT64_MAX makes the compositor wait effectively unbounded; the application's wait timeout is
	// never used on this path.
	kvb_result kret = kvb_swapchain_wait_image(sc->swapchain, INT64_MAX, index);
	if (kret != KVB_SUCCESS) {
		return swapchain_call_failed(log, sc, kret, "kvb_swapchain_wait_image");
	}
	kret = kvb_swapchain_barrier_image(sc->swapchain, KVB_BARRIER_TO_APP, index);
	if (kret != KVB_SUCCESS) {
		return swapchain_call_failed(log, sc, kret, "kvb_swapchain_barrier_image");
	}
	*out_index = index;
	return XR_SUCCESS;
}

static XrResult
vk_wait(struct oxr_logger *log, struct oxr_swapchain *sc, const XrSwapchainImageWaitInfo *info)
{
	(void)info;
	// The compositor wait already happened in vk_acquire, so this only moves the oldest acquired
	// image to WAITED and records it as inflight. The common release, still used for Vulkan, later
	// issues the barrier back to the compositor.
	if (sc->inflight.yes) {
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "Swapchain has already been waited, call release");
	}
	if (fifo_empty(sc)) {
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "No image acquired");
	}
	uint32_t index = 0;
	// The empty check just above means this pop can only fail if the ring changed in between.
	if (!fifo_pop(sc, &index)) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "u_index_fifo_pop: failed!");
	}
	sc->images[index].state = OXR_IMAGE_STATE_WAITED;
	sc->inflight.yes = true;
	sc->inflight.index = (int32_t)index;
	return XR_SUCCESS;
}

XrResult
oxr_swapchain_gl_create(struct oxr_logger *log,
                        struct oxr_session *sess,
                        const XrSwapchainCreateInfo *createInfo,
                        struct oxr_swapchain **out_swapchain)
{
	struct oxr_swapchain *sc = NULL;
	XrResult ret = oxr_create_swapchain(log, sess, createInfo, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// GL, D3D11 and the native D3D variant share the common acquire, wait and release and differ
	// only in how images are enumerated.
	sc->enumerate_images = enumerate_gl;
	*out_swapchain = sc;
	return XR_SUCCESS;
}

XrResult
oxr_swapchain_vk_create(struct oxr_logger *log,
                        struct oxr_session *sess,
                        const XrSwapchainCreateInfo *createInfo,
                        struct oxr_swapchain **out_swapchain)
{
	struct oxr_swapchain *sc = NULL;
	XrResult ret = oxr_create_swapchain(log, sess, createInfo, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// Vulkan is the only variant that replaces acquire and wait; release stays the common one.
	sc->enumerate_images = enumerate_u64;
	sc->acquire_image = vk_acquire;
	sc->wait_image = vk_wait;
	*out_swapchain = sc;
	return XR_SUCCESS;
}

XrResult
oxr_swapchain_d3d11_create(struct oxr_logger *log,
                           struct oxr_session *sess,
                           const XrSwapchainCreateInfo *createInfo,
                           struct oxr_swapchain **out_swapchain)
{
	struct oxr_swapchain *sc = NULL;
	XrResult ret = oxr_create_swapchain(log, sess, createInfo, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	sc->enumerate_images = enumerate_u64;
	*out_swapchain = sc;
	return XR_SUCCESS;
}

XrResult
oxr_swapchain_d3d_native_create(struct oxr_logger *log,
                                struct oxr_session *sess,
                                const XrSwapchainCreateInfo *createInfo,
                                struct oxr_swapchain **out_swapchain)
{
	struct oxr_swapchain *sc = NULL;
	XrResult ret = oxr_create_swapchain(log, sess, createInfo, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	sc->enumerate_images = enumerate_native;
	*out_swapchain = sc;
	return XR_SUCCESS;
}

XrResult
oxr_swapchain_d3d12_create(struct oxr_logger *log,
                           struct oxr_session *sess,
                           const XrSwapchainCreateInfo *createInfo,
                           struct oxr_swapchain **out_swapchain)
{
	// Both flag checks run before oxr_create_swapchain, so a rejected combination creates no
	// compositor swapchain and no handle. For example, COLOR together with DEPTH_STENCIL fails
	// validation at once.
	const XrSwapchainUsageFlags usage = createInfo->usageFlags;
	if ((usage & XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT) && (usage & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(createInfo->usageFlags) Swapchain usage flags "
		                     "XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT and "
		                     "XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT are mutually exclusive in this "
		                     "graphics API");
	}
	if ((usage & XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT) &&
	    (usage & XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE,
		                     "(createInfo->usageFlags) Swapchain usage flags "
		                     "XR_SWAPCHAIN_USAGE_UNORDERED_ACCESS_BIT and "
		                     "XR_SWAPCHAIN_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT are mutually exclusive in this "
		                     "graphics API");
	}
	struct oxr_swapchain *sc = NULL;
	XrResult ret = oxr_create_swapchain(log, sess, createInfo, &sc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	sc->enumerate_images = enumerate_u64;
	*out_swapchain = sc;
	return XR_SUCCESS;
}
