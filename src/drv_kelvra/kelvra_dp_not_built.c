// Stand-ins of the display-processor factories until the weaver wrappers and
// the display processors are built: each logs once and fails, leaving no
// processor.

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
kelvra_dp_factory_d3d11(struct ID3D11Device *device, struct ID3D11DeviceContext *context, void *hwnd,
                        kvb_display_processor_d3d11 **out_dp)
{
	if (out_dp != NULL) {
		*out_dp = NULL;
	}
	return u_not_built(__func__);
}

int32_t
kelvra_dp_factory_d3d12(struct ID3D12Device *device, struct ID3D12CommandQueue *queue, void *hwnd,
                        kvb_display_processor_d3d12 **out_dp)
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
