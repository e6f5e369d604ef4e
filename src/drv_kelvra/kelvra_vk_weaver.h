// One table of Vulkan weaver operations, whichever back end weaves: the
// C interface's Vulkan weaver, or the maker's Vulkan weaver library in its
// current or earlier build. The Vulkan weaver wrapper calls only through it.
// C++ only, inside the plug-in.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstdint>

struct kelvra_vk_weaver_ops
{
	// 0: not routed for the C interface (the wrapper creates its weavers).
	void *(*create)(void *creator, void *context, VkDevice, VkPhysicalDevice, VkQueue, VkCommandPool, void *window,
	                int32_t *out_result);
	void (*destroy)(void *weaver);
	void (*set_viewport)(void *weaver, const int32_t rect[4]);
	void (*set_scissor)(void *weaver, const int32_t rect[4]);
	void (*set_command_buffer)(void *weaver, VkCommandBuffer cmd);
	void (*set_input_view)(void *weaver, VkImageView view, VkImageView second_view, uint32_t width, uint32_t height,
	                       uint32_t format);
	void (*set_output_frame_buffer)(void *weaver, VkFramebuffer fb, uint32_t width, uint32_t height, uint32_t format);
	void (*set_latency)(void *weaver, uint64_t latency_us);
	void (*weave)(void *weaver, void *argument);
	// Left and right eye, millimetres.
	bool (*predicted_eye_positions)(void *weaver, float left[3], float right[3]);
	// The four below: null where the back end has none.
	void (*weave_submitted)(void *weaver, uint64_t a, uint64_t b, uint64_t c);
	bool (*enable_late_latching)(void *weaver, bool enable);
	int32_t (*set_target_time)(void *weaver, uint64_t target_us);
	bool (*latency)(void *weaver, uint64_t *out_us);
};

// The C interface's table.
const kelvra_vk_weaver_ops *
kelvra_vk_weaver_ops_v2();

/*
 *
 * The maker's Vulkan weaver library, chosen once per process.
 *
 */

// Slot layout of a weaver library: the current build (with the pixel stamp)
// or the earlier one.
enum kelvra_vk_weaver_abi
{
	KELVRA_VK_ABI_LEGACY = 0,
	KELVRA_VK_ABI_STAMP = 1,
};

struct kelvra_vk_weaver_backend
{
	int abi;
	void *module;
	void *creator; // PQ::CreateVulkanWeaver of the library
	const kelvra_vk_weaver_ops *ops;
	wchar_t path[260];
};

// The library every legacy Vulkan weaver of the process uses, or null when
// none is usable. Where it may come from, first that works:
// KELVRA_VK_WEAVER_DLL (an absolute path only; KELVRA_VK_WEAVER_ABI=legacy
// for the earlier build); ParallumeVulkan.dll in System32 or in the folder of
// the registered PQ runtime; when the TrovaneWeaving.dll found there emits
// the pixel stamp (1.36 or newer), ParallumeVulkan.dll in the plug-in's own
// folder; else ParallumeVulkanBeta.dll in the plug-in's own folder (earlier
// build). Libraries are loaded by absolute path only, never from the search
// path, and never unloaded.
const kelvra_vk_weaver_backend *
kelvra_vk_weaver_backend_get();

// Whether a TrovaneWeaving of that fixed file version (most significant
// first) emits the pixel stamp: 1.36 or newer.
bool
kelvra_vk_core_emits_pixel_stamp(uint64_t file_version);

// The two library tables (the four C-interface-only entries are null).
const kelvra_vk_weaver_ops *
kelvra_vk_weaver_ops_stamp();
const kelvra_vk_weaver_ops *
kelvra_vk_weaver_ops_legacy();
