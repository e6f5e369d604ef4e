// Stands in for the OpenGL native compositor until it is built: creation
// fails and every query answers nothing.
#include "comp_gl.h"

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

void
comp_gl_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	u_not_built(__func__);
}

void
comp_gl_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	u_not_built(__func__);
}

bool
comp_gl_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	*out_eyes = (kvb_eye_positions){0};
	u_not_built(__func__);
	return false;
}

bool
comp_gl_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	u_not_built(__func__);
	return false;
}

void
comp_gl_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask)
{
	u_not_built(__func__);
}

bool
comp_gl_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)
{
	u_not_built(__func__);
	return false;
}

bool
comp_gl_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	u_not_built(__func__);
	return false;
}

void *
comp_gl_compositor_get_display_processor(kvb_compositor_native *xcn)
{
	u_not_built(__func__);
	return NULL;
}
