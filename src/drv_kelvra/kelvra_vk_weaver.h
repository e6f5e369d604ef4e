// One table of Vulkan weaver operations, whichever back end weaves: the
// C interface's Vulkan weaver here. The Vulkan weaver wrapper calls only
// through it. C++ only, inside the plug-in.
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
