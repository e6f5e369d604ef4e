// Stands in for the OpenGL native compositor until it is built: creation
// fails, and its table is the not-built one.
#include "comp_gl.h"

#include "comp_direct_not_built.h"
#include "u_not_built.h"

kvb_result
comp_gl_compositor_create(kvb_device *xdev,
                          void *window_handle,
                          void *rendering_context,
                          void *device_context,
                          kvb_dp_factory dp_factory_gl,
                          void *shared_texture_handle,
                          bool exclude_from_capture,
                          int32_t panel_origin_x,
                          int32_t panel_origin_y,
                          kvb_compositor_native **out_xcn)
{
	return u_not_built(__func__);
}

const struct kvb_compositor_direct comp_gl_direct = COMP_DIRECT_NOT_BUILT("gl");
