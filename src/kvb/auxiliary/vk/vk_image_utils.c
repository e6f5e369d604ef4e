// Usage, access, aspect and layout of swapchain images; images, memory,
// views, samplers; importing Windows-handle images; state creators.
#include "vk_helpers.h"

#include <string.h>

/*
 *
 * Formats and usage.
 *
 */

struct usage_rule
{
	// Swapchain usage bit this row handles; the row is skipped when the requested bits lack it.
	enum kvb_swapchain_usage_bits bit;
	// Optimal-tiling feature the format must report before the row's usage is granted; the color
	// and input-attachment rows both test the color attachment feature.
	VkFormatFeatureFlags feature;
	// Vulkan image usage OR-ed into the result when the bit is requested and the feature is
	// present.
	VkImageUsageFlags usage;
};

// In the order the bits are checked.
static const struct usage_rule usage_rules[] = {
    {KVB_SWAPCHAIN_USAGE_COLOR, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT},
    {KVB_SWAPCHAIN_USAGE_INPUT_ATTACHMENT, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT,
     VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT},
    {KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT,
     VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT},
    {KVB_SWAPCHAIN_USAGE_TRANSFER_SRC, VK_FORMAT_FEATURE_TRANSFER_SRC_BIT, VK_IMAGE_USAGE_TRANSFER_SRC_BIT},
    {KVB_SWAPCHAIN_USAGE_TRANSFER_DST, VK_FORMAT_FEATURE_TRANSFER_DST_BIT, VK_IMAGE_USAGE_TRANSFER_DST_BIT},
    {KVB_SWAPCHAIN_USAGE_SAMPLED, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, VK_IMAGE_USAGE_SAMPLED_BIT},
    {KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT, VK_IMAGE_USAGE_STORAGE_BIT},
};

// Walks usage_rules in table order against the format's optimal-tiling features, and the result is
// all or nothing. The first requested bit whose feature is missing logs and returns 0, discarding
// usage already gathered. Example: COLOR|SAMPLED on a format with the color attachment feature but
// no sampled feature gives 0, not COLOR_ATTACHMENT. Bits with no row, such as the mutable-format
// bit, add nothing, and an empty bits value also yields 0, which vk_create_image_from_native
// treats as unsupported.
VkImageUsageFlags
vk_csci_get_image_usage_flags(struct vk_bundle *vk, VkFormat format, enum kvb_swapchain_usage_bits bits)
{
	VkFormatProperties props;
	memset(&props, 0, sizeof(props));
	vk->vkGetPhysicalDeviceFormatProperties(vk->physical_device, format, &props);
	// Only optimal-tiling features are consulted because every image created and queried in this
	// file uses VK_IMAGE_TILING_OPTIMAL.
	const VkFormatFeatureFlags features = props.optimalTilingFeatures;

	VkImageUsageFlags usage = 0;
	for (size_t i = 0; i < KVB_ARRAY_SIZE(usage_rules); i++) {
		const struct usage_rule *r = &usage_rules[i];
		if ((bits & r->bit) == 0) {
			continue;
		}
		if ((features & r->feature) == 0) {
			VK_ERROR(vk, "vk_csci_get_image_usage_flags: %s requested but %s not supported for format %s (%08x) (%08x)",
			         kvb_swapchain_usage_flag_string(r->bit, false),
			         vk_format_feature_flag_string(r->feature, false), vk_format_string(format), features,
			         r->feature);
			return 0;
		}
		usage |= r->usage;
	}
	return usage;
}

// Each usage bit adds its access independently, so combined bits take the union. Example:
// COLOR|TRANSFER_SRC gives COLOR_ATTACHMENT_WRITE|TRANSFER_READ. INPUT_ATTACHMENT and
// MUTABLE_FORMAT add nothing, and no bits gives 0.
VkAccessFlags
vk_csci_get_barrier_access_mask(enum kvb_swapchain_usage_bits bits)
{
	VkAccessFlags access = 0;
	if (bits & KVB_SWAPCHAIN_USAGE_COLOR) {
		access |= VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) {
		access |= VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_TRANSFER_SRC) {
		access |= VK_ACCESS_TRANSFER_READ_BIT;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_TRANSFER_DST) {
		access |= VK_ACCESS_TRANSFER_WRITE_BIT;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_SAMPLED) {
		access |= VK_ACCESS_SHADER_READ_BIT;
	}
	if (bits & KVB_SWAPCHAIN_USAGE_UNORDERED_ACCESS) {
		access |= VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
		// The color and depth-stencil read accesses are added only when unordered access is
		// requested together with that attachment bit.
		if (bits & KVB_SWAPCHAIN_USAGE_COLOR) {
			access |= VK_ACCESS_COLOR_ATTACHMENT_READ_BIT;
		}
		if (bits & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) {
			access |= VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
		}
	}
	return access;
}

// Coarse grouping shared by the barrier-aspect, barrier-layout and view-aspect helpers, so all
// three agree on which formats count as color, depth or stencil.
enum format_class
{
	FORMAT_OTHER,
	FORMAT_COLOR,
	FORMAT_DEPTH,
	FORMAT_STENCIL,
	FORMAT_DEPTH_STENCIL,
};

// Formats are listed one by one; any format not named here, even a color one, falls to
// FORMAT_OTHER and takes each caller's logged fallback.
static enum format_class
classify(VkFormat format)
{
	switch (format) {
	case VK_FORMAT_R5G6B5_UNORM_PACK16:
	case VK_FORMAT_R8G8B8_UNORM:
	case VK_FORMAT_R8G8B8_SRGB:
	case VK_FORMAT_B8G8R8_UNORM:
	case VK_FORMAT_R8G8B8A8_UNORM:
	case VK_FORMAT_R8G8B8A8_SRGB:
	case VK_FORMAT_B8G8R8A8_UNORM:
	case VK_FORMAT_B8G8R8A8_SRGB:
	case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
	case VK_FORMAT_R16G16B16_UNORM:
	case VK_FORMAT_R16G16B16_SFLOAT:
	case VK_FORMAT_R16G16B16A16_UNORM:
	case VK_FORMAT_R16G16B16A16_SFLOAT:
	case VK_FORMAT_R32_SFLOAT: return FORMAT_COLOR;
	case VK_FORMAT_D16_UNORM:
	case VK_FORMAT_X8_D24_UNORM_PACK32:
	case VK_FORMAT_D32_SFLOAT: return FORMAT_DEPTH;
	case VK_FORMAT_S8_UINT: return FORMAT_STENCIL;
	case VK_FORMAT_D24_UNORM_S8_UINT:
	case VK_FORMAT_D32_SFLOAT_S8_UINT: return FORMAT_DEPTH_STENCIL;
	default: return FORMAT_OTHER;
	}
}

// Combined depth-stencil formats get both aspects so a barrier covers both planes. Unlisted
// formats log an error and fall back to the color aspect rather than failing.
VkImageAspectFlags
vk_csci_get_barrier_aspect_mask(VkFormat format)
{
	switch (classify(format)) {
	case FORMAT_COLOR: return VK_IMAGE_ASPECT_COLOR_BIT;
	case FORMAT_DEPTH: return VK_IMAGE_ASPECT_DEPTH_BIT;
	case FORMAT_STENCIL: return VK_IMAGE_ASPECT_STENCIL_BIT;
	case FORMAT_DEPTH_STENCIL: return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
	default:
		U_LOG_E("vk_csci_get_barrier_aspect_mask: unsupported format %d (0x%x)", (int)format, (unsigned)format);
		return VK_IMAGE_ASPECT_COLOR_BIT;
	}
}

// Depth-only, stencil-only and combined formats all share the depth-stencil attachment layout.
// Unknown formats log and fall back to the color attachment layout.
VkImageLayout
vk_csci_get_barrier_optimal_layout(VkFormat format)
{
	switch (classify(format)) {
	case FORMAT_COLOR: return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
	case FORMAT_DEPTH:
	case FORMAT_STENCIL:
	case FORMAT_DEPTH_STENCIL: return VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
	default:
		U_LOG_E("vk_csci_get_barrier_optimal_layout: unsupported format %d (0x%x)", (int)format, (unsigned)format);
		return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
	}
}

// Unlike the barrier mask, a combined depth-stencil format gets only the depth aspect here,
// because a view used for sampling may select just one of the two. The bits argument is ignored.
// Unknown formats log and return 0, which is not a usable aspect, so callers can detect it.
VkImageAspectFlags
vk_csci_get_image_view_aspect(VkFormat format, enum kvb_swapchain_usage_bits bits)
{
	(void)bits;
	switch (classify(format)) {
	case FORMAT_COLOR: return VK_IMAGE_ASPECT_COLOR_BIT;
	case FORMAT_DEPTH:
	case FORMAT_DEPTH_STENCIL: return VK_IMAGE_ASPECT_DEPTH_BIT;
	case FORMAT_STENCIL: return VK_IMAGE_ASPECT_STENCIL_BIT;
	default: U_LOG_E("vk_csci: unsupported format %d (0x%x)", (int)format, (unsigned)format); return 0;
	}
}

// Image-format query for a 2D optimal image of format with usage and the
// external handle type chained.
static VkResult
query_external_image(struct vk_bundle *vk,
                     VkFormat format,
                     VkImageUsageFlags usage,
                     VkExternalMemoryHandleTypeFlagBits handle_type,
                     VkExternalMemoryFeatureFlags *out_features)
{
	// The handle type rides on the input chain and the external properties on the output chain;
	// the driver reports external memory features only through these pNext structures.
	VkPhysicalDeviceExternalImageFormatInfo external_info = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO,
	    .handleType = handle_type,
	};
	VkPhysicalDeviceImageFormatInfo2 info = {
	    .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2,
	    .pNext = &external_info,
	    .format = format,
	    .type = VK_IMAGE_TYPE_2D,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = usage,
	};
	VkExternalImageFormatProperties external_props = {.sType = VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
	VkImageFormatProperties2 props = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2,
	    .pNext = &external_props,
	};
	// If the extension entry point was not loaded, FEATURE_NOT_PRESENT is returned and
	// out_features is left as the caller set it. Every caller here presets it to 0.
	if (vk->vkGetPhysicalDeviceImageFormatProperties2KHR == NULL) {
		return VK_ERROR_FEATURE_NOT_PRESENT;
	}
	// On any failed query the features are reported as 0, so callers that test only the feature
	// bits still see neither import nor export support.
	VkResult ret = vk->vkGetPhysicalDeviceImageFormatProperties2KHR(vk->physical_device, &info, &props);
	*out_features = ret == VK_SUCCESS ? external_props.externalMemoryProperties.externalMemoryFeatures : 0;
	return ret;
}

// Clears both outputs first, so every failure path, including a failed query, leaves import and
// export reported as false.
void
vk_csci_get_image_external_support(struct vk_bundle *vk,
                                   VkFormat format,
                                   enum kvb_swapchain_usage_bits bits,
                                   VkExternalMemoryHandleTypeFlagBits handle_type,
                                   bool *out_importable,
                                   bool *out_exportable)
{
	*out_importable = false;
	*out_exportable = false;
	VkImageUsageFlags usage = vk_csci_get_image_usage_flags(vk, format, bits);
	VkExternalMemoryFeatureFlags features = 0;
	VkResult ret = query_external_image(vk, format, usage, handle_type, &features);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkGetPhysicalDeviceImageFormatProperties2: %s", vk_result_string(ret));
		return;
	}
	*out_importable = (features & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) != 0;
	*out_exportable = (features & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT) != 0;
}

// A format passes only if it can be sampled in optimal tiling, whatever bits are asked. It must
// also have the color or depth-stencil attachment feature when those bits are requested. Finally,
// as an opaque Win32 external image, it must be both importable and exportable. Checks return on
// the first failure, and plain "no" answers are logged only at debug level.
bool
vk_csci_is_format_supported(struct vk_bundle *vk, VkFormat format, enum kvb_swapchain_usage_bits bits)
{
	VkFormatProperties props;
	memset(&props, 0, sizeof(props));
	vk->vkGetPhysicalDeviceFormatProperties(vk->physical_device, format, &props);
	const VkFormatFeatureFlags features = props.optimalTilingFeatures;
	const char *name = vk_format_string(format);

	if ((features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) == 0) {
		VK_DEBUG(vk, "Format '%s' cannot be sampled from in optimal layout!", name);
		return false;
	}
	if ((bits & KVB_SWAPCHAIN_USAGE_COLOR) && (features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) == 0) {
		VK_DEBUG(vk, "Color format '%s' cannot be used as render target in optimal layout!", name);
		return false;
	}
	if ((bits & KVB_SWAPCHAIN_USAGE_DEPTH_STENCIL) &&
	    (features & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) == 0) {
		VK_DEBUG(vk, "Depth/stencil format '%s' cannot be used as render target in optimal layout!", name);
		return false;
	}

	VkImageUsageFlags usage = vk_csci_get_image_usage_flags(vk, format, bits);
	VkExternalMemoryFeatureFlags ext = 0;
	VkResult ret = query_external_image(vk, format, usage, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT, &ext);
	// FORMAT_NOT_SUPPORTED is the driver rejecting this combination, a normal negative answer
	// logged at debug level. Any other error is logged as an error.
	if (ret == VK_ERROR_FORMAT_NOT_SUPPORTED) {
		VK_DEBUG(vk, "Format '%s' as external image is not supported!", name);
		return false;
	}
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkGetPhysicalDeviceImageFormatProperties2: %s for format '%s'", vk_result_string(ret), name);
		return false;
	}
	if ((ext & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) == 0) {
		VK_DEBUG(vk, "Format '%s' is not importable!", name);
		return false;
	}
	if ((ext & VK_EXTERNAL_MEMORY_FEATURE_EXPORTABLE_BIT) == 0) {
		VK_DEBUG(vk, "Format '%s' is not exportable!", name);
		return false;
	}
	return true;
}

/*
 *
 * Memory.
 *
 */

bool
vk_get_memory_type(struct vk_bundle *vk, uint32_t type_bits, VkMemoryPropertyFlags memory_props, uint32_t *out_type_id)
{
	const VkPhysicalDeviceMemoryProperties *mp = &vk->device_memory_props;
	// Returns the lowest-index memory type that type_bits allows and that has every requested
	// property flag; extra flags on the type are accepted. Example: type_bits 0b0110 with
	// DEVICE_LOCAL wanted, where types 1 and 2 are both device-local, gives 1. The
	// VK_MAX_MEMORY_TYPES bound keeps i inside memoryTypes and keeps the shift below 32.
	for (uint32_t i = 0; i < mp->memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
		if ((type_bits & (1u << i)) && (mp->memoryTypes[i].propertyFlags & memory_props) == memory_props) {
			*out_type_id = i;
			return true;
		}
	}
	// On failure, logs at trace level the requested flags and the flags of each type that
	// type_bits allowed, so a mismatch can be seen.
	VK_DEBUG(vk, "Could not find memory type!");
	VK_TRACE(vk, "Requested flags: %d (type bits %d with %d memory types)", (int)memory_props, (int)type_bits,
	         (int)mp->memoryTypeCount);
	VK_TRACE(vk, "Supported flags:");
	for (uint32_t i = 0; i < mp->memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
		if (type_bits & (1u << i)) {
			VK_TRACE(vk, "    %d", (int)mp->memoryTypes[i].propertyFlags);
		}
	}
	return false;
}

// Allocates requirements->size bytes from the first device-local type the requirements allow and
// binds them at offset 0. pNext_for_allocate goes into vkAllocateMemory unchanged, which is how
// import and dedicated-allocation info reach the allocation. caller_name only prefixes log
// messages. out_mem is written only on success, and a failed bind frees the new memory, so on
// error the caller still owns the image but no memory.
VkResult
vk_alloc_and_bind_image_memory(struct vk_bundle *vk,
                               VkImage image,
                               const VkMemoryRequirements *requirements,
                               const void *pNext_for_allocate,
                               const char *caller_name,
                               VkDeviceMemory *out_mem)
{
	uint32_t type = 0;
	if (!vk_get_memory_type(vk, requirements->memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &type)) {
		VK_ERROR(vk, "(%s) vk_get_memory_type: false\n\tFailed to find a matching memory type.", caller_name);
		// Finding no suitable memory type is reported as VK_ERROR_OUT_OF_DEVICE_MEMORY.
		return VK_ERROR_OUT_OF_DEVICE_MEMORY;
	}
	VkMemoryAllocateInfo alloc = {
	    .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
	    .pNext = pNext_for_allocate,
	    .allocationSize = requirements->size,
	    .memoryTypeIndex = type,
	};
	VkDeviceMemory mem = VK_NULL_HANDLE;
	VkResult ret = vk->vkAllocateMemory(vk->device, &alloc, NULL, &mem);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "(%s) vkAllocateMemory: %s", caller_name, vk_result_string(ret));
		return ret;
	}
	ret = vk->vkBindImageMemory(vk->device, image, mem, 0);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "(%s) vkBindImageMemory: %s", caller_name, vk_result_string(ret));
		vk->vkFreeMemory(vk->device, mem, NULL);
		return ret;
	}
	*out_mem = mem;
	return VK_SUCCESS;
}

// Creates a 2D optimal image with one mip level, one layer and exclusive sharing, then backs it
// with device-local memory. The image must exist first because memory requirements are queried
// from it. flags and pNext reach only vkCreateImage; the allocation gets no chain. On any failure
// the image is destroyed and neither output is written.
VkResult
create_image_simple(struct vk_bundle *vk,
                    VkExtent2D extent,
                    VkFormat format,
                    VkImageCreateFlags flags,
                    VkImageUsageFlags usage,
                    const void *pNext,
                    VkDeviceMemory *out_mem,
                    VkImage *out_image)
{
	VkImageCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .pNext = pNext,
	    .flags = flags,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = format,
	    .extent = {extent.width, extent.height, 1},
	    .mipLevels = 1,
	    .arrayLayers = 1,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = usage,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	};
	VkImage image = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateImage(vk->device, &info, NULL, &image);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateImage: %s", vk_result_string(ret));
		return ret;
	}
	VkMemoryRequirements req;
	vk->vkGetImageMemoryRequirements(vk->device, image, &req);
	VkDeviceMemory mem = VK_NULL_HANDLE;
	ret = vk_alloc_and_bind_image_memory(vk, image, &req, NULL, "create_image_simple", &mem);
	if (ret != VK_SUCCESS) {
		vk->vkDestroyImage(vk->device, image, NULL);
		return ret;
	}
	*out_mem = mem;
	*out_image = image;
	return VK_SUCCESS;
}

VkResult
vk_create_image_simple(struct vk_bundle *vk,
                       VkExtent2D extent,
                       VkFormat format,
                       VkImageUsageFlags usage,
                       VkDeviceMemory *out_mem,
                       VkImage *out_image)
{
	// Uses no create flags and no chained structures.
	return create_image_simple(vk, extent, format, 0, usage, NULL, out_mem, out_image);
}

// Wraps a shared Windows memory handle as a VkImage. It checks the extension and derives usage
// from the swapchain bits, then picks the handle type and confirms the handle is importable. It
// then creates the image with that handle type declared and imports the handle as a dedicated
// allocation of the image. Checks fail before any object exists; a failed allocation destroys the
// image, so outputs are written only on full success.
VkResult
vk_create_image_from_native(struct vk_bundle *vk,
                            const kvb_swapchain_create_info *info,
                            const kvb_image_native *image_native,
                            VkImage *out_image,
                            VkDeviceMemory *out_mem)
{
	if (!vk_has_external_memory_win32(vk)) {
		VK_ERROR(vk, "vk_create_image_from_native: VK_KHR_external_memory_win32 is not enabled on this device - "
		             "cannot import a native image handle");
		return VK_ERROR_EXTENSION_NOT_PRESENT;
	}
	// The swapchain format is cast straight to VkFormat, so info->format values are taken as
	// VkFormat values.
	const VkFormat format = (VkFormat)info->format;
	VkImageUsageFlags usage = vk_csci_get_image_usage_flags(vk, format, (enum kvb_swapchain_usage_bits)info->bits);
	// 0 means a requested usage bit lacks its format feature, or no mappable bit was requested at
	// all.
	if (usage == 0) {
		VK_ERROR(vk, "vk_create_image_from_native: Unsupported swapchain usage flags");
		return VK_ERROR_FEATURE_NOT_PRESENT;
	}
	// A KMT handle is imported as a D3D11 texture KMT handle and any other as an opaque Win32
	// handle. The same type drives the support query, the image's external declaration and the
	// import.
	const VkExternalMemoryHandleTypeFlagBits handle_type = image_native->is_kmt_handle
	                                                           ? VK_EXTERNAL_MEMORY_HANDLE_TYPE_D3D11_TEXTURE_KMT_BIT
	                                                           : VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT;
	VkExternalMemoryFeatureFlags features = 0;
	// A failed query and a query without the importable bit are treated alike.
	if (query_external_image(vk, format, usage, handle_type, &features) != VK_SUCCESS ||
	    (features & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) == 0) {
		VK_ERROR(vk, "External memory handle is not importable");
		return VK_ERROR_INITIALIZATION_FAILED;
	}

	const bool mutable_format = (info->bits & KVB_SWAPCHAIN_USAGE_MUTABLE_FORMAT) != 0;
	// The list points straight at info->formats and is chained only for a mutable image when the
	// image-format-list extension is available and at least one view format was given. Otherwise
	// it is built but not linked.
	VkImageFormatListCreateInfo list_info = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO,
	    .viewFormatCount = info->format_count,
	    .pViewFormats = (const VkFormat *)info->formats,
	};
	// Declares at creation the handle type the memory will later be imported with.
	VkExternalMemoryImageCreateInfo external = {
	    .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
	    .handleTypes = (VkExternalMemoryHandleTypeFlags)handle_type,
	};
	if (mutable_format && vk->has_KHR_image_format_list && info->format_count > 0) {
		external.pNext = &list_info;
	}
	// MUTABLE_FORMAT lets views use formats other than the image's own; PROTECTED_BIT follows the
	// swapchain's protected-content flag.
	VkImageCreateFlags flags = 0;
	if (mutable_format) {
		flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
	}
	if (info->create & KVB_SWAPCHAIN_CREATE_PROTECTED_CONTENT) {
		flags |= VK_IMAGE_CREATE_PROTECTED_BIT;
	}
	// Unlike create_image_simple, the mip and layer counts come from the swapchain info.
	VkImageCreateInfo image_info = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .pNext = &external,
	    .flags = flags,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = format,
	    .extent = {info->width, info->height, 1},
	    .mipLevels = info->mip_count,
	    .arrayLayers = info->array_size,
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

	// The import info is chained under the dedicated-allocation info, which names the image just
	// created, so the image must exist before memory is allocated.
	VkImportMemoryWin32HandleInfoKHR import = {
	    .sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_WIN32_HANDLE_INFO_KHR,
	    .handleType = handle_type,
	    .handle = image_native->handle,
	};
	VkMemoryDedicatedAllocateInfo dedicated = {
	    .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
	    .pNext = &import,
	    .image = image,
	};
	VkMemoryRequirements req;
	vk->vkGetImageMemoryRequirements(vk->device, image, &req);
	VkDeviceMemory mem = VK_NULL_HANDLE;
	// The shared helper picks a device-local type for the imported memory and binds it at offset
	// 0.
	ret = vk_alloc_and_bind_image_memory(vk, image, &req, &dedicated, "vk_create_image_from_native", &mem);
	if (ret != VK_SUCCESS) {
		vk->vkDestroyImage(vk->device, image, NULL);
		return ret;
	}
	*out_image = image;
	*out_mem = mem;
	return VK_SUCCESS;
}

VkResult
vk_get_native_handle_from_device_memory(struct vk_bundle *vk, VkDeviceMemory device_memory, HANDLE *out_handle)
{
	if (!vk_has_external_memory_win32(vk)) {
		VK_ERROR(vk, "vk_get_native_handle_from_device_memory: VK_KHR_external_memory_win32 is not enabled on this "
		             "device - cannot export a native memory handle");
		return VK_ERROR_EXTENSION_NOT_PRESENT;
	}
	// Export is always requested as an opaque Win32 handle, matching the handle type
	// vk_csci_is_format_supported checks.
	VkMemoryGetWin32HandleInfoKHR info = {
	    .sType = VK_STRUCTURE_TYPE_MEMORY_GET_WIN32_HANDLE_INFO_KHR,
	    .memory = device_memory,
	    .handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_BIT,
	};
	HANDLE handle = NULL;
	VkResult ret = vk->vkGetMemoryWin32HandleKHR(vk->device, &info, &handle);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkGetMemoryWin32HandleKHR: %s", vk_result_string(ret));
		return ret;
	}
	*out_handle = handle;
	return VK_SUCCESS;
}

/*
 *
 * Views and samplers.
 *
 */

VkResult
vk_create_view(struct vk_bundle *vk,
               VkImage image,
               VkImageViewType type,
               VkFormat format,
               VkImageSubresourceRange subresource_range,
               VkImageView *out_view)
{
	// Identity swizzle: each channel reads from itself.
	VkComponentMapping components = {
	    .r = VK_COMPONENT_SWIZZLE_R,
	    .g = VK_COMPONENT_SWIZZLE_G,
	    .b = VK_COMPONENT_SWIZZLE_B,
	    .a = VK_COMPONENT_SWIZZLE_A,
	};
	return vk_create_view_swizzle(vk, image, type, format, subresource_range, components, out_view);
}

VkResult
vk_create_view_swizzle(struct vk_bundle *vk,
                       VkImage image,
                       VkImageViewType type,
                       VkFormat format,
                       VkImageSubresourceRange subresource_range,
                       VkComponentMapping components,
                       VkImageView *out_view)
{
	// No view flags and no pNext; the subresource range and component mapping are used exactly as
	// given.
	VkImageViewCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
	    .image = image,
	    .viewType = type,
	    .format = format,
	    .components = components,
	    .subresourceRange = subresource_range,
	};
	VkImageView view = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateImageView(vk->device, &info, NULL, &view);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateImageView: %s", vk_result_string(ret));
		return ret;
	}
	*out_view = view;
	return VK_SUCCESS;
}

VkResult
vk_create_sampler(struct vk_bundle *vk, VkSamplerAddressMode clamp_mode, VkSampler *out_sampler)
{
	// Linear min, mag and mip filtering with the same address mode on all three axes. With minLod
	// and maxLod both 0, only the base mip level is sampled. The border color matters only when
	// clamp_mode is a clamp-to-border mode.
	VkSamplerCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
	    .magFilter = VK_FILTER_LINEAR,
	    .minFilter = VK_FILTER_LINEAR,
	    .mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR,
	    .addressModeU = clamp_mode,
	    .addressModeV = clamp_mode,
	    .addressModeW = clamp_mode,
	    .mipLodBias = 0.0f,
	    .anisotropyEnable = VK_FALSE,
	    .compareEnable = VK_FALSE,
	    .minLod = 0.0f,
	    .maxLod = 0.0f,
	    .borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK,
	    .unnormalizedCoordinates = VK_FALSE,
	};
	VkSampler sampler = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateSampler(vk->device, &info, NULL, &sampler);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateSampler: %s", vk_result_string(ret));
		return ret;
	}
	*out_sampler = sampler;
	return VK_SUCCESS;
}

/*
 *
 * State creators.
 *
 */

VkResult
vk_create_descriptor_pool(struct vk_bundle *vk, const struct vk_descriptor_pool_info *info, VkDescriptorPool *out)
{
	// At most one entry per kind, so four entries always suffice.
	VkDescriptorPoolSize sizes[4];
	uint32_t n = 0;
	const struct
	{
		VkDescriptorType type;
		uint32_t per;
	} kinds[4] = {
	    {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, info->uniform_per_descriptor_count},
	    {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, info->sampler_per_descriptor_count},
	    {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, info->storage_image_per_descriptor_count},
	    {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, info->storage_buffer_per_descriptor_count},
	};
	// Each kind's total is its per-set count times descriptor_count, and kinds that total 0 are
	// left out. Example: descriptor_count 2, uniform 1, sampler 3, others 0 gives {UNIFORM_BUFFER,
	// 2} and {COMBINED_IMAGE_SAMPLER, 6}, so n is 2.
	for (int i = 0; i < 4; i++) {
		uint32_t count = kinds[i].per * info->descriptor_count;
		if (count > 0) {
			sizes[n].type = kinds[i].type;
			sizes[n].descriptorCount = count;
			n++;
		}
	}
	// maxSets equals descriptor_count; freeable adds the flag that allows single sets to be
	// returned with vkFreeDescriptorSets. With no sizes, a null pointer is passed.
	VkDescriptorPoolCreateInfo create = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
	    .flags = info->freeable ? VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT : 0,
	    .maxSets = info->descriptor_count,
	    .poolSizeCount = n,
	    .pPoolSizes = n > 0 ? sizes : NULL,
	};
	// out is handed straight to the driver, and the result is returned after logging any failure.
	VkResult ret = vk->vkCreateDescriptorPool(vk->device, &create, NULL, out);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreateDescriptorPool: %s", vk_result_string(ret));
	}
	return ret;
}

VkResult
vk_create_descriptor_set(struct vk_bundle *vk, VkDescriptorPool pool, VkDescriptorSetLayout layout, VkDescriptorSet *out)
{
	// Allocates exactly one set with the given layout from pool.
	VkDescriptorSetAllocateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
	    .descriptorPool = pool,
	    .descriptorSetCount = 1,
	    .pSetLayouts = &layout,
	};
	VkResult ret = vk->vkAllocateDescriptorSets(vk->device, &info, out);
	if (ret != VK_SUCCESS) {
		// A failed allocation, such as from an exhausted pool, is logged only at debug level and
		// returned to the caller.
		VK_DEBUG(vk, "vkAllocateDescriptorSets failed: %s", vk_result_string(ret));
	}
	return ret;
}

VkResult
vk_create_pipeline_cache(struct vk_bundle *vk, VkPipelineCache *out)
{
	// The cache starts empty with no initial data.
	VkPipelineCacheCreateInfo info = {.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
	VkResult ret = vk->vkCreatePipelineCache(vk->device, &info, NULL, out);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreatePipelineCache failed: %s", vk_result_string(ret));
	}
	return ret;
}

VkResult
vk_create_pipeline_layout(struct vk_bundle *vk, VkDescriptorSetLayout set_layout, VkPipelineLayout *out)
{
	// One descriptor set layout and no push-constant ranges.
	VkPipelineLayoutCreateInfo info = {
	    .sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
	    .setLayoutCount = 1,
	    .pSetLayouts = &set_layout,
	};
	VkResult ret = vk->vkCreatePipelineLayout(vk->device, &info, NULL, out);
	if (ret != VK_SUCCESS) {
		VK_ERROR(vk, "vkCreatePipelineLayout failed: %s", vk_result_string(ret));
	}
	return ret;
}
