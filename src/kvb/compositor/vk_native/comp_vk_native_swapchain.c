// The Vulkan native compositor's swapchain: plain device-local images on the
// application's device, two views per image, a free/acquired/waited state per
// image, and the UNORM scratch through which a true-format _SRGB image is
// blitted without being decoded.
#include "comp_vk_native_internal.h"

#include <stdatomic.h>

#include "util/u_logging.h"

#include <stdlib.h>
#include <string.h>

// Creates and runs the compositor's swapchains as device-local Vulkan images on the application's
// device, one image when the swapchain is static and three otherwise. Each image carries a compose
// view and a true-format view and moves from free to acquired to waited and back to free. The wait
// step holds the image until the compositor's last weave that reads it has finished. An _SRGB
// request is either given an _SRGB image (true format, read through the UNORM scratch) or swapped
// for its UNORM twin. Creation needs every image created, bound and moved into its ready layout
// before the function table is filled and the swapchain returned.
static atomic_bool g_logged_true_format;
static atomic_bool g_logged_usage_fallback;
static atomic_bool g_logged_usage_failure;

VkFormat
kvb_format_to_vk(int64_t format)
{
	// The incoming value is taken as a VkFormat enum value: the listed formats pass through
	// unchanged, and any other value falls back to R8G8B8A8_UNORM with a warning rather than
	// failing.
	switch (format) {
	case VK_FORMAT_R8G8B8A8_UNORM:
	case VK_FORMAT_R8G8B8A8_SRGB:
	case VK_FORMAT_B8G8R8A8_UNORM:
	case VK_FORMAT_B8G8R8A8_SRGB:
	case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
	case VK_FORMAT_R16G16B16A16_UNORM:
	case VK_FORMAT_R16G16B16A16_SFLOAT:
	case VK_FORMAT_R32_SFLOAT:
	case VK_FORMAT_D16_UNORM:
	case VK_FORMAT_D32_SFLOAT:
	case VK_FORMAT_D24_UNORM_S8_UINT:
	case VK_FORMAT_D32_SFLOAT_S8_UINT: return (VkFormat)format;
	default: U_LOG_W("Unknown format %lld, using R8G8B8A8_UNORM", (long long)format); return VK_FORMAT_R8G8B8A8_UNORM;
	}
}

VkFormat
vkn_srgb_unorm_twin(VkFormat format)
{
	// Only the two 8-bit sRGB colour formats have a twin here; every other format answers
	// UNDEFINED, which callers read as "not an sRGB request".
	switch (format) {
	case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
	case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
	default: return VK_FORMAT_UNDEFINED;
	}
}

static bool
is_depth_format(VkFormat f)
{
	return f == VK_FORMAT_D16_UNORM || f == VK_FORMAT_D32_SFLOAT || f == VK_FORMAT_D24_UNORM_S8_UINT ||
	       f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

bool
vkn_true_format_from_value(const char *value)
{
	// An unset or empty variable means on. A first character of 0, F, N, f or n means off, as does
	// a value starting "of"/"oF" (so "off"). Anything else means on: "0" and "no" give false,
	// while "1" and "on" give true.
	if (value == NULL || value[0] == '\0') {
		return true;
	}
	switch (value[0]) {
	case '0':
	case 'F':
	case 'N':
	case 'f':
	case 'n': return false;
	default: break;
	}
	if (value[0] == 'o' && (value[1] == 'F' || value[1] == 'f')) {
		return false;
	}
	return true;
}

static bool
true_format_once(void)
{
	// The variable is read on the first call only and the answer is cached, so later changes to
	// the environment have no effect in this process.
	static atomic_int state; // 0 unread, 1 off, 2 on
	int s = atomic_load(&state);
	if (s == 0) {
		s = vkn_true_format_from_value(getenv("HVN_VK_SWAPCHAIN_TRUE_FORMAT")) ? 2 : 1;
		atomic_store(&state, s);
	}
	return s == 2;
}

/*
 *
 * Queries.
 *
 */

VkImage
vkn_swapchain_image(struct comp_vk_native_swapchain *sc, uint32_t index)
{
	return index < sc->image_count ? sc->images[index].image : VK_NULL_HANDLE;
}

VkImageView
vkn_swapchain_compose_view(struct comp_vk_native_swapchain *sc, uint32_t index)
{
	return index < sc->image_count ? sc->images[index].compose_view : VK_NULL_HANDLE;
}

VkImageView
vkn_swapchain_true_view(struct comp_vk_native_swapchain *sc, uint32_t index)
{
	if (index >= sc->image_count) {
		return VK_NULL_HANDLE;
	}
	// The true view may be missing because its creation failed in make_image; callers then get the
	// compose view instead of a null handle.
	return sc->images[index].true_view != VK_NULL_HANDLE ? sc->images[index].true_view
	                                                     : sc->images[index].compose_view;
}

bool
vkn_swapchain_is_srgb(const struct comp_vk_native_swapchain *sc)
{
	// This checks the image's own format, not the requested one, so it is false when the sRGB
	// request was swapped for its UNORM twin.
	return sc->image_format == VK_FORMAT_R8G8B8A8_SRGB || sc->image_format == VK_FORMAT_B8G8R8A8_SRGB;
}

/*
 *
 * Image states.
 *
 */

static kvb_result
vk_swapchain_acquire_image(kvb_swapchain *xsc, uint32_t *out_index)
{
	struct comp_vk_native_swapchain *sc = vkn_swapchain(xsc);
	// Images are scanned round-robin from next_acquire. For example, with 3 images, next_acquire
	// 2, image 2 acquired and image 0 free, the loop picks 0 and sets next_acquire to 1.
	for (uint32_t n = 0; n < sc->image_count; n++) {
		uint32_t i = (sc->next_acquire + n) % sc->image_count;
		if (sc->state[i] == VKN_IMAGE_FREE) {
			sc->state[i] = VKN_IMAGE_ACQUIRED;
			sc->next_acquire = (i + 1) % sc->image_count;
			*out_index = i;
			return KVB_SUCCESS;
		}
	}
	U_LOG_E("No free swapchain image: all %u are already acquired", sc->image_count);
	return KVB_ERROR_NO_IMAGE_AVAILABLE;
}

// The image goes back to the application only once the last weave that
// reads it has finished on the GPU: the application may write it on a queue
// of its own. Bounded (the state tracker waits at acquire without a limit);
// past the bound the image is handed out with one line, counted.
static kvb_result
vk_swapchain_wait_image(kvb_swapchain *xsc, int64_t timeout_ns, uint32_t index)
{
	struct comp_vk_native_swapchain *sc = vkn_swapchain(xsc);
	// Waiting is only allowed on an image that is in the acquired state, so a double wait or a
	// wait on a released image fails here.
	if (index >= sc->image_count || sc->state[index] != VKN_IMAGE_ACQUIRED) {
		U_LOG_E("Wait on non-acquired swapchain image index %u (image_count=%u)", index, sc->image_count);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	// A zero serial skips the wait entirely and the image is handed over at once.
	const uint64_t serial = __atomic_load_n(&sc->read_serial[index], __ATOMIC_ACQUIRE);
	struct comp_vk_native_compositor *c = sc->owner;
	if (serial != 0 && c != NULL) {
		// The image goes back only once the weave reading it has finished
		// on the GPU: the wait goes in rounds of the bound, a line each, and
		// gives up after the last with the image still the compositor's. A
		// caller's shorter time-out is one round, answered with a time-out.
		const bool caller_bound = timeout_ns > 0 && timeout_ns < (int64_t)VKN_WEAVE_FINISH_BOUND_NS;
		// A timeout of zero or less counts as no caller limit and gets the full rounds of the
		// bound. For example, a caller timeout shorter than the bound gets a single round of that
		// length, and when it runs out no count is added and no warning is logged.
		const int64_t round = caller_bound ? timeout_ns : (int64_t)VKN_WEAVE_FINISH_BOUND_NS;
		const int rounds = caller_bound ? 1 : VKN_READ_WAIT_ROUNDS;
		bool done = false;
		for (int r = 1; r <= rounds && !done; r++) {
			done = vk_weave_wait_serial(c, serial, round);
			if (!done && !caller_bound) {
				sc->read_waits_timed_out++;
				U_LOG_W("VK swapchain image %u: the compositor's weave reading it has not finished after %.0f ms; "
				        "the image stays with the compositor until it has (round %d of %d)",
				        index, (double)(round * r) / 1e6, r, rounds);
			}
		}
		if (!done) {
			// On a timeout the state stays acquired, so the caller may call wait again for the
			// same image.
			return KVB_TIMEOUT;
		}
	}
	sc->state[index] = VKN_IMAGE_WAITED;
	return KVB_SUCCESS;
}

static kvb_result
vk_swapchain_release_image(kvb_swapchain *xsc, uint32_t index)
{
	struct comp_vk_native_swapchain *sc = vkn_swapchain(xsc);
	// Release is only accepted after a successful wait, which enforces the order acquire, then
	// wait, then release.
	if (index >= sc->image_count || sc->state[index] != VKN_IMAGE_WAITED) {
		U_LOG_E("Release of non-waited swapchain image index %u (image_count=%u)", index, sc->image_count);
		return KVB_ERROR_NO_IMAGE_AVAILABLE;
	}
	sc->state[index] = VKN_IMAGE_FREE;
	// The flag is stored with release ordering after the state change, so a reader that loads it
	// with acquire ordering also sees the memory written before the release.
	__atomic_store_n(&sc->released_unread[index], true, __ATOMIC_RELEASE);
	return KVB_SUCCESS;
}

static kvb_result
vk_swapchain_barrier_image(kvb_swapchain *xsc, uint32_t direction, uint32_t index)
{
	(void)xsc;
	(void)direction;
	(void)index;
	// Accepts any direction and index and records nothing, answering success.
	return KVB_SUCCESS;
}

static void
vk_swapchain_destroy(kvb_swapchain *xsc)
{
	struct comp_vk_native_swapchain *sc = vkn_swapchain(xsc);
	struct vk_bundle *vk = sc->vk;
	// When untracking fails, only the struct is freed, and the Vulkan images, views and memory
	// stay allocated.
	if (!vk_native_window_space_untrack(sc)) {
		// Freeing under pending work would let the GPU read freed memory.
		U_LOG_W("VK native swapchain %ux%u: submitted work may still read its %u images \xe2\x80\x94 leaking them "
		        "instead of freeing them",
		        sc->info.width, sc->info.height, sc->image_count);
		free(sc);
		return;
	}
	// The loop walks all VKN_MAX_IMAGES slots, not just image_count. Slots that were never filled
	// are still zero from calloc and are skipped by the null checks, as are the objects of a
	// make_image that stopped partway.
	for (uint32_t i = 0; i < VKN_MAX_IMAGES; i++) {
		if (sc->images[i].true_view != VK_NULL_HANDLE) {
			vk->vkDestroyImageView(vk->device, sc->images[i].true_view, NULL);
		}
		if (sc->images[i].compose_view != VK_NULL_HANDLE) {
			vk->vkDestroyImageView(vk->device, sc->images[i].compose_view, NULL);
		}
		if (sc->images[i].image != VK_NULL_HANDLE) {
			vk->vkDestroyImage(vk->device, sc->images[i].image, NULL);
		}
		if (sc->images[i].memory != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, sc->images[i].memory, NULL);
		}
	}
	if (sc->scratch.image != VK_NULL_HANDLE) {
		vk->vkDestroyImage(vk->device, sc->scratch.image, NULL);
	}
	if (sc->scratch.memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, sc->scratch.memory, NULL);
	}
	free(sc);
}

/*
 *
 * Creation.
 *
 */

static bool
device_local_type(struct vk_bundle *vk, uint32_t bits, uint32_t *out)
{
	// Falls back to memory type index 0 when no device-local type matches the requirement bits,
	// and answers true in both cases.
	if (vk_get_memory_type(vk, bits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, out)) {
		return true;
	}
	*out = 0;
	return true;
}

static VkResult
make_image(struct comp_vk_native_swapchain *sc, uint32_t i, VkImageUsageFlags usage)
{
	struct vk_bundle *vk = sc->vk;
	const kvb_swapchain_create_info *info = &sc->info;
	// The format list and MUTABLE_FORMAT are only attached for an sRGB request. For any other
	// format the requested and compose formats are equal and the image is created immutable.
	VkFormat list[2] = {sc->requested_format, sc->compose_format};
	VkImageFormatListCreateInfo format_list = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO,
	    .viewFormatCount = 2,
	    .pViewFormats = list,
	};
	const bool srgb_request = vkn_srgb_unorm_twin(sc->requested_format) != VK_FORMAT_UNDEFINED;
	VkImageCreateInfo ici = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .pNext = srgb_request ? &format_list : NULL,
	    .flags = srgb_request ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = sc->image_format,
	    .extent = {info->width, info->height, 1},
	    .mipLevels = info->mip_count == 0 ? 1 : info->mip_count,
	    .arrayLayers = info->array_size == 0 ? 1 : info->array_size,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = usage,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	};
	// On any failure below, the handles already stored in images[i] are left for
	// vk_swapchain_destroy to free.
	VkResult ret = vk->vkCreateImage(vk->device, &ici, NULL, &sc->images[i].image);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create swapchain image %u: %d", i, ret);
		return ret;
	}
	VkMemoryRequirements req;
	vk->vkGetImageMemoryRequirements(vk->device, sc->images[i].image, &req);
	uint32_t type = 0;
	device_local_type(vk, req.memoryTypeBits, &type);
	VkMemoryAllocateInfo mai = {
	    .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
	    .allocationSize = req.size,
	    .memoryTypeIndex = type,
	};
	ret = vk->vkAllocateMemory(vk->device, &mai, NULL, &sc->images[i].memory);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to allocate swapchain memory %u: %d", i, ret);
		return ret;
	}
	ret = vk->vkBindImageMemory(vk->device, sc->images[i].image, sc->images[i].memory, 0);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to bind swapchain memory %u: %d", i, ret);
		return ret;
	}

	const uint32_t layers = ici.arrayLayers;
	VkImageSubresourceRange range = {
	    .aspectMask = sc->is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT,
	    .baseMipLevel = 0,
	    .levelCount = ici.mipLevels,
	    .baseArrayLayer = 0,
	    .layerCount = layers,
	};
	// A single layer gets a plain 2D view, and two or more layers (for example a stereo pair) get
	// a 2D array view over all of them.
	VkImageViewType type_view = layers < 2 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
	// The compositor only samples and copies through its views, never
	// stores: an image the application uses as storage gets views without
	// that use, so that its _SRGB view (a format with no storage support) is
	// valid.
	const VkImageViewUsageCreateInfo view_usage = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO,
	    .usage = usage & ~VK_IMAGE_USAGE_STORAGE_BIT,
	};
	VkImageViewCreateInfo vci = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
	    .pNext = (usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0 ? &view_usage : NULL,
	    .image = sc->images[i].image,
	    .viewType = type_view,
	    .format = sc->compose_format,
	    .subresourceRange = range,
	};
	// A failed view is only a warning: the handle is nulled and image creation still reports
	// success.
	ret = vk->vkCreateImageView(vk->device, &vci, NULL, &sc->images[i].compose_view);
	if (ret != VK_SUCCESS) {
		U_LOG_W("Failed to create image view for swapchain %u: %d", i, ret);
		sc->images[i].compose_view = VK_NULL_HANDLE;
	}
	// For a format that is not sRGB, this second view has the same format as the compose view, so
	// each image gets two views in every case.
	vci.format = sc->requested_format;
	ret = vk->vkCreateImageView(vk->device, &vci, NULL, &sc->images[i].true_view);
	if (ret != VK_SUCCESS) {
		U_LOG_W("Failed to create true-format image view for swapchain %u: %d", i, ret);
		sc->images[i].true_view = VK_NULL_HANDLE;
	}
	(void)ret;
	// The handle the application is given is the raw VkImage, widened to 64 bits.
	sc->app_images[i] = (uint64_t)(uintptr_t)sc->images[i].image;
	return VK_SUCCESS;
}

// The layout the application finds its images in after xrWaitSwapchainImage
// and the one the compositor reads them from: colour images
// COLOR_ATTACHMENT_OPTIMAL, depth images DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
// UNDEFINED when the usage allows neither (the image is then only ever
// written by copies or stores the application orders itself).
static VkImageLayout
ready_layout(const struct comp_vk_native_swapchain *sc, VkImageUsageFlags usage)
{
	if (sc->is_depth) {
		return (usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0
		           ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
		           : VK_IMAGE_LAYOUT_UNDEFINED;
	}
	return (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0 ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
	                                                          : VK_IMAGE_LAYOUT_UNDEFINED;
}

// Images are made in UNDEFINED; an image the application hands back without
// having drawn into it would reach the compositor's reads in that layout.
// One submission on the device's queue moves every image, all mips and
// layers, into its ready layout, waited for in bounded rounds (a submission
// left running leaks its pool rather than free it under the GPU).
static VkResult
make_layouts_ready(struct comp_vk_native_swapchain *sc, VkImageUsageFlags usage, bool *out_left_running)
{
	*out_left_running = false;
	struct vk_bundle *vk = sc->vk;
	const VkImageLayout layout = ready_layout(sc, usage);
	// With neither attachment usage there is no layout to move into, so no submission is made.
	if (layout == VK_IMAGE_LAYOUT_UNDEFINED) {
		return VK_SUCCESS;
	}
	if (vk->main_queue == NULL) {
		U_LOG_E("VK native swapchain: no queue to put its images into their first layout");
		return VK_ERROR_INITIALIZATION_FAILED;
	}
	VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
	if (sc->is_depth) {
		aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
		// The stencil aspect is added for the two combined depth-stencil formats, so the barrier
		// covers the whole image.
		if (sc->image_format == VK_FORMAT_D24_UNORM_S8_UINT || sc->image_format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
			aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
		}
	}
	const VkAccessFlags access = sc->is_depth ? VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT
	                                          : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
	const VkImageSubresourceRange range = {
	    .aspectMask = aspect,
	    .baseMipLevel = 0,
	    .levelCount = VK_REMAINING_MIP_LEVELS,
	    .baseArrayLayer = 0,
	    .layerCount = VK_REMAINING_ARRAY_LAYERS,
	};

	struct vk_cmd_pool pool;
	VkResult ret = vk_cmd_pool_init_for_queue(vk, &pool, VK_COMMAND_POOL_CREATE_TRANSIENT_BIT, vk->main_queue);
	if (ret != VK_SUCCESS) {
		return ret;
	}
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	vk_cmd_pool_lock(&pool);
	ret = vk_cmd_pool_create_and_begin_cmd_buffer_locked(vk, &pool, VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
	                                                     &cmd);
	bool left_running = false;
	if (ret == VK_SUCCESS) {
		// No earlier access to order against: the images are new. The
		// application's first pass and the compositor's first read come
		// later on the queue or after this wait.
		for (uint32_t i = 0; i < sc->image_count; i++) {
			vk_cmd_image_barrier(vk, cmd, sc->images[i].image, 0, access, VK_IMAGE_LAYOUT_UNDEFINED, layout,
			                     VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, range);
		}
		ret = vk_cmd_end_submit_wait_free_tracked_locked(vk, vk->main_queue, pool.pool, cmd, &left_running);
	}
	vk_cmd_pool_unlock(&pool);
	// When the submission is still running, the pool is not destroyed and out_left_running tells
	// the caller to leak the images as well.
	if (left_running) {
		U_LOG_E("VK native swapchain: the first-layout submission has not finished \xe2\x80\x94 leaking its "
		        "command pool and images");
		*out_left_running = true;
		return ret;
	}
	vk_cmd_pool_destroy(vk, &pool);
	if (ret != VK_SUCCESS) {
		U_LOG_E("VK native swapchain: could not put its images into their first layout: %d", ret);
	}
	return ret;
}

kvb_result
comp_vk_native_swapchain_create(struct vk_bundle *vk, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	*out_xsc = NULL;
	struct comp_vk_native_swapchain *sc = calloc(1, sizeof(*sc));
	if (sc == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	sc->vk = vk;
	sc->info = *info;
	// A static swapchain gets one image; every other swapchain gets three.
	sc->image_count = (info->create & KVB_SWAPCHAIN_CREATE_STATIC_IMAGE) != 0 ? 1 : 3;

	// Formats.
	sc->requested_format = kvb_format_to_vk((int64_t)info->format);
	sc->is_depth = is_depth_format(sc->requested_format);
	sc->image_format = sc->requested_format;
	sc->compose_format = sc->requested_format;
	// For example, an R8G8B8A8_SRGB request always composes through R8G8B8A8_UNORM views. With
	// true format on, the image stays _SRGB and true_format is set. With it off, the image itself
	// becomes R8G8B8A8_UNORM.
	const VkFormat twin = vkn_srgb_unorm_twin(sc->requested_format);
	if (twin != VK_FORMAT_UNDEFINED) {
		sc->compose_format = twin;
		if (true_format_once()) {
			sc->true_format = true;
		} else {
			sc->image_format = twin;
		}
	}

	// Usage.
	const uint32_t bits = info->bits & ~(uint32_t)KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT;
	VkImageUsageFlags usage = 0;
	if (bits != 0) {
		usage = vk_csci_get_image_usage_flags(vk, sc->image_format, (enum kvb_swapchain_usage_bits)bits);
		// When the _SRGB format cannot carry the requested usage, the lookup is retried with the
		// UNORM twin. If that works, this one swapchain falls back to the substitution even though
		// true format is on.
		if (usage == 0 && sc->true_format) {
			usage = vk_csci_get_image_usage_flags(vk, twin, (enum kvb_swapchain_usage_bits)bits);
			if (usage != 0) {
				// Each warning is logged once per process, because atomic_exchange returns the
				// previous value only to the first caller that sets it.
				if (!atomic_exchange(&g_logged_usage_fallback, true)) {
					U_LOG_W("#1559: %s cannot carry every requested usage bit (0x%08x) \xe2\x80\x94 keeping "
					        "the UNORM substitution for this swapchain (the returned VkImage will not "
					        "match the requested format).",
					        vk_format_string(sc->requested_format), bits);
				}
				sc->image_format = twin;
				sc->true_format = false;
			}
		}
		if (usage == 0) {
			if (!atomic_exchange(&g_logged_usage_failure, true)) {
				U_LOG_E("#1558: xrCreateSwapchain: %s does not support every requested usage bit (0x%08x) "
				        "\xe2\x80\x94 see the preceding vk_csci_get_image_usage_flags error for the offending "
				        "bit. Failing with XR_ERROR_FEATURE_UNSUPPORTED rather than handing back an image that "
				        "ignores the request.",
				        vk_format_string(sc->requested_format), bits);
			}
			// The struct is still all zero here apart from its settings, so destroy frees nothing
			// but the struct itself.
			vk_swapchain_destroy(&sc->base);
			return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
		}
	}
	// Colour images always get sampled and transfer-source usage on top of the request, because
	// the compositor reads them by sampling and by copying.
	if (!sc->is_depth) {
		usage |= vk_csci_get_image_usage_flags(
		    vk, sc->image_format,
		    (enum kvb_swapchain_usage_bits)(KVB_SWAPCHAIN_USAGE_SAMPLED | KVB_SWAPCHAIN_USAGE_TRANSFER_SRC));
	}

	for (uint32_t i = 0; i < sc->image_count; i++) {
		if (make_image(sc, i, usage) != VK_SUCCESS) {
			vk_swapchain_destroy(&sc->base);
			return KVB_ERROR_VULKAN;
		}
	}
	bool left_running = false;
	const VkResult layouts = make_layouts_ready(sc, usage, &left_running);
	if (left_running) {
		// The images may still be in the submission's use: leaked, not freed.
		free(sc);
		return KVB_ERROR_VULKAN;
	}
	if (layouts != VK_SUCCESS) {
		vk_swapchain_destroy(&sc->base);
		return KVB_ERROR_VULKAN;
	}

	// The function table is only filled once every image exists and is in its ready layout. Any
	// earlier return leaves *out_xsc NULL.
	sc->base.reference = 1;
	sc->base.image_count = sc->image_count;
	sc->base.destroy = vk_swapchain_destroy;
	sc->base.acquire_image = vk_swapchain_acquire_image;
	sc->base.wait_image = vk_swapchain_wait_image;
	sc->base.barrier_image = vk_swapchain_barrier_image;
	sc->base.release_image = vk_swapchain_release_image;
	if (sc->true_format && !atomic_exchange(&g_logged_true_format, true)) {
		U_LOG_W("#1559: sRGB swapchain: truthful format, compose via UNORM scratch copy; zero-copy disabled "
		        "(HVN_VK_SWAPCHAIN_TRUE_FORMAT=0 restores the substitution)");
	}
	U_LOG_I("Created VK native swapchain: %ux%u, %u images, format %d", info->width, info->height, sc->image_count,
	        (int)sc->image_format);
	*out_xsc = &sc->base;
	return KVB_SUCCESS;
}

/*
 *
 * Compose scratch.
 *
 */

static bool
vk_swapchain_ensure_scratch(struct comp_vk_native_swapchain *sc)
{
	// A failure is sticky: once the scratch could not be made, no later call tries again.
	if (sc->scratch.failed) {
		return false;
	}
	if (sc->scratch.image != VK_NULL_HANDLE) {
		return true;
	}
	struct vk_bundle *vk = sc->vk;
	// The scratch is a single-layer, single-mip image of the full swapchain size in the compose
	// (UNORM) format, and it is made on the first copy rather than at creation.
	VkImageCreateInfo ici = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = sc->compose_format,
	    .extent = {sc->info.width, sc->info.height, 1},
	    .mipLevels = 1,
	    .arrayLayers = 1,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	};
	VkResult ret = vk->vkCreateImage(vk->device, &ici, NULL, &sc->scratch.image);
	if (ret == VK_SUCCESS) {
		VkMemoryRequirements req;
		vk->vkGetImageMemoryRequirements(vk->device, sc->scratch.image, &req);
		uint32_t type = 0;
		device_local_type(vk, req.memoryTypeBits, &type);
		VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, NULL, req.size, type};
		ret = vk->vkAllocateMemory(vk->device, &mai, NULL, &sc->scratch.memory);
		if (ret == VK_SUCCESS) {
			ret = vk->vkBindImageMemory(vk->device, sc->scratch.image, sc->scratch.memory, 0);
		}
	}
	// Both handles are cleared after freeing, so vk_swapchain_destroy will not free them a second
	// time.
	if (ret != VK_SUCCESS) {
		if (sc->scratch.image != VK_NULL_HANDLE) {
			vk->vkDestroyImage(vk->device, sc->scratch.image, NULL);
		}
		if (sc->scratch.memory != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, sc->scratch.memory, NULL);
		}
		sc->scratch.image = VK_NULL_HANDLE;
		sc->scratch.memory = VK_NULL_HANDLE;
		sc->scratch.failed = true;
		U_LOG_E("#1559: could not create the %ux%u UNORM compose scratch (%d) \xe2\x80\x94 blitting the sRGB image "
		        "directly, which sRGB-decodes it. Set HVN_VK_SWAPCHAIN_TRUE_FORMAT=0 to go back to the UNORM "
		        "substitution.",
		        sc->info.width, sc->info.height, ret);
		return false;
	}
	sc->scratch.width = sc->info.width;
	sc->scratch.height = sc->info.height;
	return true;
}

VkImage
vk_swapchain_copy_to_scratch(struct comp_vk_native_swapchain *sc,
                             VkCommandBuffer cmd,
                             uint32_t index,
                             int32_t x,
                             int32_t y,
                             uint32_t width,
                             uint32_t height,
                             uint32_t array_layer)
{
	// A null return tells the caller there is no scratch to read from: the swapchain is not in
	// true format, the input is invalid, or the area is empty.
	if (!sc->true_format || cmd == VK_NULL_HANDLE || index >= sc->image_count ||
	    sc->images[index].image == VK_NULL_HANDLE || width == 0 || height == 0) {
		return VK_NULL_HANDLE;
	}
	// Negative offsets are clamped to zero without shrinking the size, and the size is then cut to
	// the image edge. For example, on a 1000-wide image with x 900 and width 300, the width
	// becomes 100.
	uint32_t ux = x < 0 ? 0 : (uint32_t)x;
	uint32_t uy = y < 0 ? 0 : (uint32_t)y;
	if (ux >= sc->info.width || uy >= sc->info.height) {
		return VK_NULL_HANDLE;
	}
	if (width > sc->info.width - ux) {
		width = sc->info.width - ux;
	}
	if (height > sc->info.height - uy) {
		height = sc->info.height - uy;
	}
	if (!vk_swapchain_ensure_scratch(sc)) {
		return VK_NULL_HANDLE;
	}
	struct vk_bundle *vk = sc->vk;
	// The scratch starts from UNDEFINED on every call, so whatever an earlier copy left in it is
	// discarded.
	vk_native_cmd_image_barrier(vk, cmd, sc->scratch.image, VK_IMAGE_LAYOUT_UNDEFINED,
	                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
	// The region has the same offset in the scratch as in the source, so the caller's coordinates
	// still apply to the returned image. Only mip 0 of the chosen layer is copied.
	VkImageCopy region = {
	    .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, array_layer, 1},
	    .srcOffset = {(int32_t)ux, (int32_t)uy, 0},
	    .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .dstOffset = {(int32_t)ux, (int32_t)uy, 0},
	    .extent = {width, height, 1},
	};
	// The source must already be in TRANSFER_SRC_OPTIMAL. The _SRGB and UNORM twins have the same
	// texel size, so the copy moves the raw bytes without decoding them.
	vk->vkCmdCopyImage(cmd, sc->images[index].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, sc->scratch.image,
	                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
	// The scratch is left in TRANSFER_SRC_OPTIMAL with its write made visible to transfer reads,
	// ready for the caller to blit from it.
	vk_native_cmd_image_barrier(vk, cmd, sc->scratch.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	return sc->scratch.image;
}
