// The Vulkan native compositor's output-device split: weave, repaint and
// present move to a D3D11 device on the adapter that scans the panel out.
// Stage A decides at compositor creation whether the split applies and
// builds the scanout side; every refusal leaves the compositor on its
// single-device path with a reason code for the weave-placement line.
#pragma once

#include "comp_split_rules.h"

#include <vulkan/vulkan.h>

#include "kvb_compositor.h"
#include "kvb_device.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Stage A's input, filled by the compositor.
struct comp_vk_split_info
{
	kvb_device *xdev;               // the head; its first screen gives the panel's pixel size
	void *hwnd;                     // the window presented into (NULL: none)
	kvb_dp_factory dp_factory_d3d11; // weaves on the scanout device
	uint8_t shared_texture_session;
	uint8_t transparent;
	uint8_t timeline_semaphores;
	uint64_t render_luid;           // the application's adapter, 0 unknown
	int32_t panel_x, panel_y;       // desktop pixels
	uint32_t target_width, target_height; // the window's client size
};

struct comp_vk_split;

// KVB_SUCCESS with the split (reason NULL); KVB_ERROR_COMPOSITOR_NOT_SUPPORTED
// when the split does not apply or stage A failed (reason set, never NULL);
// KVB_ERROR_ALLOCATION when the context cannot be allocated ("stage_a_failed").
kvb_result
comp_vk_split_stage_a(const struct comp_vk_split_info *info, struct comp_vk_split **out_split, const char **out_reason);

// Logs the totals, releases everything, frees and clears *split_ptr. NULL or
// a cleared pointer: nothing.
void
comp_vk_split_destroy(struct comp_vk_split **split_ptr);

// The application adapter's LUID of a Vulkan physical device (low part in the
// low 32 bits), 0 when it is not known.
uint64_t
comp_vk_split_render_luid(VkInstance instance, PFN_vkGetInstanceProcAddr gipa, VkPhysicalDevice physical_device);

#ifdef __cplusplus
}
#endif
