// Stand-ins of the Vulkan and OpenGL display-processor factories until those
// processors are built: each logs once and fails, leaving no processor. The
// D3D11 and D3D12 factories are kelvra_dp_d3d11.cpp and kelvra_dp_d3d12.cpp.

#include "kelvra_dp.h"

#include "u_not_built.h"

#include <stddef.h>

int32_t
kelvra_dp_factory_vk(struct vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat target_format,
                     kvb_display_processor **out_dp)
{
	if (out_dp != NULL) {
		*out_dp = NULL;
	}
	return u_not_built(__func__);
}

int32_t
kelvra_dp_factory_gl(void *hwnd, kvb_display_processor_gl **out_dp)
{
	if (out_dp != NULL) {
		*out_dp = NULL;
	}
	return u_not_built(__func__);
}
