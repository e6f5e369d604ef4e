// The images behind a Vulkan swapchain: allocated for export, or imported
// from Windows handles.
#include "vk_helpers.h"

#include <string.h>

// Caps the view formats passed in the image format list. Distinct formats past the tenth are
// dropped and one error is logged.
#define MAX_VIEW_FORMATS 10

// Whether images of this kind can be exported as opaque Win32 handles. On a
// device without VK_KHR_external_memory_win32 (Wine) the images are made
// without the export request: they stay usable inside the process and carry
// no handle.
static bool
can_export(struct vk_bundle *vk, VkFormat format)
{
	// Without the Win32 memory commands, nothing is exportable, whatever the capability flags say.
	if (!vk_has_external_memory_win32(vk)) {
		return false;
	}
	// Any format whose barrier aspect mask lacks the color bit is treated as depth, so it is
	// checked against the depth export flag instead of the color one.
	const bool depth = (vk_csci_get_barrier_aspect_mask(format) & VK_IMAGE_ASPECT_COLOR_BIT) == 0;
	return depth ? vk->external.depth_image_export_opaque_win32 : vk->external.color_image_export_opaque_win32;
}

// Creates one 2D image with optimal tiling from info, then allocates and binds its memory.
// out_image is written only on success; on any failure no image or memory is left behind.
static VkResult
create_image(struct vk_bundle *vk, const kvb_swapchain_create_info *info, struct vk_image *out_image)
{
	const VkFormat format = (VkFormat)info->format;
	VkImageUsageFlags usage = vk_csci_get_image_usage_flags(vk, format, (enum kvb_swapchain_usage_bits)info->bits);
	// Zero usage means the format and usage bits cannot be served. This returns before any Vulkan
	// object exists.
	if (usage == 0) {
		VK_ERROR(vk, "create_image: Unsupported swapchain usage flags");
		return VK_ERROR_FEATURE_NOT_PRESENT;
	}

	VkFormat formats[MAX_VIEW_FORMATS];
	uint32_t format_count = 0;
	// Copies the requested view formats without repeats, for example {A, B, A} becomes {A, B} with
	// count 2. Repeats are skipped before the cap check, so they never count toward the ten.
	for (uint32_t i = 0; i < info->format_count && i < KVB_MAX_SWAPCHAIN_FORMATS; i++) {
		bool dup = false;
		for (uint32_t j = 0; j < format_count; j++) {
			dup = dup || formats[j] == (VkFormat)info->formats[i];
		}
		if (dup) {
			continue;
		}
		if (format_count >= MAX_VIEW_FORMATS) {
			VK_ERROR(vk, "Too many formats!");
			break;
		}
		formats[format_count++] = (VkFormat)info->formats[i];
	}

	const bool exportable = can_export(vk, format);
	VkImageFormatListCreateInfo list_info = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO,
	    .viewFormatCount = format_count,
	    .pViewFormats = formats,
	};
	// The list is chained only when the extension is on and there is at least one format; an empty
	// list is never passed.
	const void *list_next = (vk->has_KHR_image_format_list && format_count > 0) ? &list_info : NULL;
	// The external info carries the format list, so the list stays in the chain whether or not the
	// export request is added.
	VkExternalMemoryImageCreateInfo external = {
	    .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
	    .pNext = list_next,
	    .handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT,
	};

	VkImageCreateFlags flags = 0;
	if (info->bits & KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT) {
		flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
	}
	// Six faces make the image cube-compatible. The layer count is face_count times array_size,
	// for example 6 faces with array_size 2 gives 12 layers.
	if (info->face_count == 6) {
		flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
	}
	VkImageCreateInfo image_info = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .pNext = exportable ? (const void *)&external : list_next,
	    .flags = flags,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = format,
	    .extent = {info->width, info->height, 1},
	    .mipLevels = info->mip_count,
	    .arrayLayers = info->face_count * info->array_size,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = usage,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	};
	VkImage image = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateImage(vk->device, &image_info, NULL, &image);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateImage: %s", vk_result_string(ret));
		return ret;
	}

	// dedicated_req is filled only through the Requirements2 path. With the plain query it stays
	// zeroed, so "required" reads as false.
	VkMemoryDedicatedRequirements dedicated_req = {.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
	VkMemoryRequirements2 req2 = {.sType = VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, .pNext = &dedicated_req};
	if (vk->vkGetImageMemoryRequirements2KHR != NULL) {
		VkImageMemoryRequirementsInfo2 req_info = {
		    .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2,
		    .image = image,
		};
		vk->vkGetImageMemoryRequirements2KHR(vk->device, &req_info, &req2);
	} else {
		vk->vkGetImageMemoryRequirements(vk->device, image, &req2.memoryRequirements);
	}
	// Off Tegra, every image gets a dedicated allocation. On Tegra, only images whose requirements
	// demand one get it; after the plain query that is none.
	const bool use_dedicated = vk->is_tegra ? dedicated_req.requiresDedicatedAllocation != VK_FALSE : true;
	VK_DEBUG(vk, "create_image: Use dedicated allocation: %d (preferred: %d, required: %d)", use_dedicated,
	         dedicated_req.prefersDedicatedAllocation, dedicated_req.requiresDedicatedAllocation);

	VkMemoryDedicatedAllocateInfo dedicated = {
	    .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
	    .image = image,
	};
	VkExportMemoryAllocateInfo export_info = {
	    .sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO,
	    .pNext = use_dedicated ? &dedicated : NULL,
	    .handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT,
	};
	// The allocation chain is export info (with dedicated info behind it when used) if exportable,
	// else dedicated info alone, else nothing.
	const void *alloc_next = exportable ? (const void *)&export_info : (use_dedicated ? (const void *)&dedicated : NULL);
	VkDeviceMemory mem = VK_NULL_HANDLE;
	ret = vk_alloc_and_bind_image_memory(vk, image, &req2.memoryRequirements, alloc_next,
	                                     "vk_image_collection::create_image", &mem);
	// The image is destroyed here so a failed allocation leaks nothing and out_image stays
	// untouched.
	if (ret != VK_SUCCESS) {
		vk->vkDestroyImage(vk->device, image, NULL);
		return ret;
	}
	out_image->handle = image;
	out_image->memory = mem;
	out_image->size = req2.memoryRequirements.size;
	out_image->use_dedicated_allocation = use_dedicated;
	return VK_SUCCESS;
}

static void
destroy_images(struct vk_bundle *vk, struct vk_image *images, uint32_t count)
{
	// Null handles are skipped and each entry is zeroed, so a second pass over the same entries
	// does nothing.
	for (uint32_t i = 0; i < count; i++) {
		if (images[i].handle != VK_NULL_HANDLE) {
			vk->vkDestroyImage(vk->device, images[i].handle, NULL);
		}
		if (images[i].memory != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, images[i].memory, NULL);
		}
		memset(&images[i], 0, sizeof(images[i]));
	}
}

static void
name_images(struct vk_bundle *vk, struct vk_image_collection *vkic)
{
	// Naming results are ignored; a missing debug-utils path does not fail the collection.
	for (uint32_t i = 0; i < vkic->image_count; i++) {
		VK_NAME_OBJ(vk, IMAGE, vkic->images[i].handle, "vk_image_collection image");
		VK_NAME_OBJ(vk, DEVICE_MEMORY, vkic->images[i].memory, "vk_image_collection device_memory");
	}
}

VkResult
vk_ic_allocate(struct vk_bundle *vk,
               const kvb_swapchain_create_info *info,
               uint32_t image_count,
               struct vk_image_collection *out_vkic)
{
	// Oversized requests are rejected before anything is created and are reported as out of host
	// memory.
	if (image_count > KVB_MAX_SWAPCHAIN_IMAGES) {
		VK_ERROR(vk, "To many images for vk_image_collection");
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}
	for (uint32_t i = 0; i < image_count; i++) {
		VkResult ret = create_image(vk, info, &out_vkic->images[i]);
		if (ret != VK_SUCCESS) {
			// Only the i images already made are destroyed. The whole collection is then zeroed,
			// so image_count reads 0.
			destroy_images(vk, out_vkic->images, i);
			memset(out_vkic, 0, sizeof(*out_vkic));
			return ret;
		}
	}
	// Count and info are stored only once every image exists.
	out_vkic->image_count = image_count;
	out_vkic->info = *info;
	name_images(vk, out_vkic);
	return VK_SUCCESS;
}

VkResult
vk_ic_from_natives(struct vk_bundle *vk,
                   const kvb_swapchain_create_info *info,
                   kvb_image_native *native_images,
                   uint32_t image_count,
                   struct vk_image_collection *out_vkic)
{
	if (image_count > KVB_MAX_SWAPCHAIN_IMAGES) {
		VK_ERROR(vk, "To many images for vk_image_collection");
		return VK_ERROR_OUT_OF_HOST_MEMORY;
	}
	// KMT handles are passed as given. Other handles are duplicated, and the import gets the
	// duplicate; the caller's native_images array and its handles are never changed or closed
	// here.
	HANDLE duplicates[KVB_MAX_SWAPCHAIN_IMAGES] = {0};
	VkResult ret = VK_SUCCESS;
	uint32_t i = 0;
	for (; i < image_count; i++) {
		kvb_image_native native = native_images[i];
		if (!native.is_kmt_handle) {
			HANDLE dup = NULL;
			if (!DuplicateHandle(GetCurrentProcess(), (HANDLE)native.handle, GetCurrentProcess(), &dup, 0, FALSE,
			                     DUPLICATE_SAME_ACCESS)) {
				VK_ERROR(vk, "Could not ref/duplicate graphics buffer handle");
				ret = VK_ERROR_INITIALIZATION_FAILED;
				// i stays at the failed slot, so the cleanup below destroys only the images
				// created before it.
				break;
			}
			duplicates[i] = dup;
			native.handle = dup;
		}
		ret = vk_create_image_from_native(vk, info, &native, &out_vkic->images[i].handle,
		                                  &out_vkic->images[i].memory);
		if (ret != VK_SUCCESS) {
			break;
		}
		// Size and the dedicated flag come from the caller's description, not from a memory query.
		out_vkic->images[i].size = native_images[i].size;
		out_vkic->images[i].use_dedicated_allocation = native_images[i].use_dedicated_allocation;
	}
	// The imported memory holds its own reference: close every duplicate.
	for (uint32_t j = 0; j < KVB_MAX_SWAPCHAIN_IMAGES; j++) {
		if (duplicates[j] != NULL) {
			CloseHandle(duplicates[j]);
		}
	}
	if (ret != VK_SUCCESS) {
		destroy_images(vk, out_vkic->images, i);
		memset(out_vkic, 0, sizeof(*out_vkic));
		return ret;
	}
	out_vkic->image_count = image_count;
	out_vkic->info = *info;
	name_images(vk, out_vkic);
	return VK_SUCCESS;
}

VkResult
vk_ic_get_handles(struct vk_bundle *vk, struct vk_image_collection *vkic, uint32_t max_handles, HANDLE *out_handles)
{
	// Returns at most max_handles handles. For example, 3 images with max_handles 2 fill
	// out_handles[0] and [1] and leave the rest alone.
	uint32_t n = vkic->image_count < max_handles ? vkic->image_count : max_handles;
	for (uint32_t i = 0; i < n; i++) {
		VkResult ret = vk_get_native_handle_from_device_memory(vk, vkic->images[i].memory, &out_handles[i]);
		if (ret != VK_SUCCESS) {
			// On failure, handles already obtained are closed and nulled, so the caller owns none
			// of them.
			for (uint32_t j = 0; j < i; j++) {
				CloseHandle(out_handles[j]);
				out_handles[j] = NULL;
			}
			return ret;
		}
	}
	return VK_SUCCESS;
}

void
vk_ic_destroy(struct vk_bundle *vk, struct vk_image_collection *vkic)
{
	// Frees image_count entries, then zeroes the collection including info, so a later destroy
	// call does nothing.
	destroy_images(vk, vkic->images, vkic->image_count);
	memset(vkic, 0, sizeof(*vkic));
}
