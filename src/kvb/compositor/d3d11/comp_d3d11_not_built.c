// Stands in for the D3D11 native compositor's zone, content-bounds,
// content-mask and view-size entry points until they are built: each logs
// once that it is missing and answers nothing.
#include "comp_d3d11.h"

#include "u_not_built.h"

void
comp_d3d11_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask)
{
	u_not_built(__func__);
}

void
comp_d3d11_compositor_set_content_bounds(
    kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns)
{
	u_not_built(__func__);
}

void
comp_d3d11_compositor_set_content_mask(kvb_compositor_native *xcn,
                                       const uint8_t *cells,
                                       uint32_t width,
                                       uint32_t height,
                                       uint32_t stride,
                                       float margin,
                                       uint64_t time_ns)
{
	u_not_built(__func__);
}

bool
comp_d3d11_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)
{
	u_not_built(__func__);
	return false;
}
