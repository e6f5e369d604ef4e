// Stands in for the D3D12 native compositor until it is built: creation fails,
// and its table is the not-built one.
#include "comp_d3d12.h"

#include "comp_direct_not_built.h"
#include "u_not_built.h"

kvb_result
comp_d3d12_compositor_create(kvb_device *xdev,
                             void *window_handle,
                             void *shared_texture_handle,
                             struct ID3D12Device *device,
                             struct ID3D12CommandQueue *queue,
                             kvb_dp_factory dp_factory_d3d12,
                             kvb_dp_factory dp_factory_d3d11,
                             bool exclude_from_capture,
                             int32_t panel_origin_x,
                             int32_t panel_origin_y,
                             kvb_compositor_native **out_xcn)
{
	return u_not_built(__func__);
}

const struct kvb_compositor_direct comp_d3d12_direct = COMP_DIRECT_NOT_BUILT("d3d12");
