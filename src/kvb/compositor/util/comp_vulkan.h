// The compositor's own Vulkan start-up (instance and device with the
// strongest queue priority the system allows, the GPUs to report), the
// swapchain-format probe, and the 2D background record's teardown.
#pragma once

#include "kvb_compositor.h"
#include "vk_helpers.h"

KVB_EXTERN_C_BEGIN

struct u_string_list;

struct comp_vulkan_arguments
{
	uint32_t required_instance_version;
	PFN_vkGetInstanceProcAddr get_instance_proc_address;
	struct u_string_list *required_instance_extensions;
	struct u_string_list *optional_instance_extensions;
	struct u_string_list *required_device_extensions;
	struct u_string_list *optional_device_extensions;
	enum u_logging_level log_level;
	bool only_compute_queue;
	bool timeline_semaphore;
	int32_t selected_gpu_index; // -1: automatic
	int32_t client_gpu_index;   // -1: the selected one
	uint64_t scanout_adapter_luid;
	uint64_t render_adapter_luid;
};

struct comp_vulkan_results
{
	int32_t selected_gpu_index;
	int32_t client_gpu_index;
	uint8_t selected_gpu_deviceUUID[VK_UUID_SIZE];
	uint8_t client_gpu_deviceUUID[VK_UUID_SIZE];
	uint8_t client_gpu_deviceLUID[VK_LUID_SIZE];
	bool client_gpu_deviceLUID_valid;
};

// The candidate swapchain formats, one list for every use: the probe, the
// copy into the compositor information and the log.
#define COMP_VULKAN_FORMATS(COLOR, DEPTH)                                                                              \
	COLOR(R8G8B8A8_SRGB)                                                                                           \
	COLOR(B8G8R8A8_SRGB)                                                                                           \
	COLOR(R16G16B16A16_UNORM)                                                                                      \
	COLOR(R16G16B16A16_SFLOAT)                                                                                     \
	COLOR(R8G8B8A8_UNORM)                                                                                          \
	COLOR(B8G8R8A8_UNORM)                                                                                          \
	COLOR(R16G16B16_UNORM)                                                                                         \
	COLOR(R16G16B16_SFLOAT)                                                                                        \
	COLOR(R8G8B8_SRGB)                                                                                             \
	COLOR(R8G8B8_UNORM)                                                                                            \
	COLOR(B8G8R8_UNORM)                                                                                            \
	COLOR(A2B10G10R10_UNORM_PACK32)                                                                                \
	COLOR(R5G6B5_UNORM_PACK16)                                                                                     \
	COLOR(R32_SFLOAT)                                                                                              \
	DEPTH(D32_SFLOAT)                                                                                              \
	DEPTH(D16_UNORM)                                                                                               \
	DEPTH(X8_D24_UNORM_PACK32)                                                                                     \
	DEPTH(D24_UNORM_S8_UINT)                                                                                       \
	DEPTH(D32_SFLOAT_S8_UINT)                                                                                      \
	DEPTH(S8_UINT)

struct comp_vulkan_formats
{
#define COMP_VULKAN_FORMAT_FIELD(name) bool has_##name;
	COMP_VULKAN_FORMATS(COMP_VULKAN_FORMAT_FIELD, COMP_VULKAN_FORMAT_FIELD)
#undef COMP_VULKAN_FORMAT_FIELD
};

KVB_CHECK_SIZE(struct comp_vulkan_formats, 20);

bool
comp_vulkan_init_bundle(struct vk_bundle *vk,
                        const struct comp_vulkan_arguments *vk_args,
                        struct comp_vulkan_results *vk_res);

void
comp_vulkan_formats_check(struct vk_bundle *vk, struct comp_vulkan_formats *formats);
void
comp_vulkan_formats_copy_to_info(const struct comp_vulkan_formats *formats, kvb_compositor_info *info);
void
comp_vulkan_formats_log(enum u_logging_level log_level, const struct comp_vulkan_formats *formats);

/*
 *
 * 2D background.
 *
 */

// The image set a compositor hands to the display processor as its 2D
// background. The owning compositor fills and uploads it; teardown is here.
struct comp_bg2d
{
	VkImage image;
	VkDeviceMemory memory;
	VkImageView view;
	VkBuffer staging_buffer;
	VkDeviceMemory staging_memory;
	uint64_t generation;
	bool valid;
	bool live; // handed to the display processor
	uint32_t width;
	uint8_t *pixels; // CPU copy (heap)
	uint64_t pixels_size;
	// Owner's fields: teardown leaves them alone.
	uint32_t height;
	uint32_t stride;
	VkFormat format;
	uint64_t uploaded_generation;
	bool pixels_dirty;
	bool upload_pending;
};

// HVN_BG2D_SYNC, read once: unset, empty or non-zero on, 0 (or text that is
// no number) off.
bool
bg2d_sync_enabled(void);

// Frees the CPU copy and, with a bundle, the Vulkan objects; waits for the
// main queue first when the image is live and the sync is on.
void
comp_bg2d_teardown(struct comp_bg2d *bg2d, struct vk_bundle *vk);

// Live-image teardowns counted so far (process-wide).
uint32_t
comp_bg2d_live_teardown_count(void);

KVB_EXTERN_C_END
