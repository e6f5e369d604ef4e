// Stand-in of the Vulkan display-processor factory until that processor is
// built: it logs once and fails, leaving no processor. The D3D11, D3D12 and
// OpenGL factories are kelvra_dp_d3d11.cpp, kelvra_dp_d3d12.cpp and
// kelvra_dp_gl.cpp.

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
