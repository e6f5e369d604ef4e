// What the OpenXR layer asks of the Vulkan native compositor beyond the
// compositor table: system devices and information, the display processor's
// eye positions, panel size and metrics, the view size and mode requests.
// Zones, content bounds and masks and the rear depth budget are not built in
// this compositor yet: those calls fail loudly.
#include "comp_vk_native_internal.h"

#include "u_not_built.h"
#include "util/u_logging.h"

#include <string.h>

static struct comp_vk_native_compositor *
from_native(kvb_compositor_native *xcn)
{
	return (struct comp_vk_native_compositor *)xcn;
}

void
comp_vk_native_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	from_native(xcn)->xsysd = xsysd;
}

void
comp_vk_native_compositor_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	(void)xcn;
	if (depth_budget_enabled) {
		u_not_built(__func__);
	}
}

void
comp_vk_native_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	if (info == NULL) {
		return;
	}
	os_mutex_lock(&c->mutex);
	c->sys_info = *info;
	c->sys_info_valid = true;
	c->armed = false;
	os_mutex_unlock(&c->mutex);
}

bool
comp_vk_native_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	*out_eyes = (kvb_eye_positions){0};
	os_mutex_lock(&c->mutex);
	bool ok = kvb_dp_vk_get_predicted_eye_positions(c->dp, out_eyes) && out_eyes->valid;
	os_mutex_unlock(&c->mutex);
	return ok;
}

bool
comp_vk_native_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	os_mutex_lock(&c->mutex);
	bool ok = kvb_dp_vk_get_display_dimensions(c->dp, out_width_m, out_height_m);
	os_mutex_unlock(&c->mutex);
	if (!ok) {
		*out_width_m = 0.3f;
		*out_height_m = 0.2f;
	}
	return true;
}

bool
comp_vk_native_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	*out_metrics = (kvb_dp_window_metrics){0};
	os_mutex_lock(&c->mutex);
	bool ok = kvb_dp_vk_get_window_metrics(c->dp, out_metrics) && out_metrics->valid;
	os_mutex_unlock(&c->mutex);
	return ok;
}

bool
comp_vk_native_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state)
{
	(void)xcn;
	(void)out_state;
	u_not_built(__func__);
	return false;
}

void
comp_vk_native_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask)
{
	(void)xcn;
	(void)mask;
	u_not_built(__func__);
}

void
comp_vk_native_compositor_set_content_bounds(
    kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns)
{
	(void)xcn;
	(void)x0;
	(void)y0;
	(void)x1;
	(void)y1;
	(void)time_ns;
	u_not_built(__func__);
}

void
comp_vk_native_compositor_set_content_mask(kvb_compositor_native *xcn,
                                           const uint8_t *cells,
                                           uint32_t width,
                                           uint32_t height,
                                           uint32_t stride,
                                           float margin,
                                           uint64_t time_ns)
{
	(void)xcn;
	(void)cells;
	(void)width;
	(void)height;
	(void)stride;
	(void)margin;
	(void)time_ns;
	u_not_built(__func__);
}

bool
comp_vk_native_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	os_mutex_lock(&c->mutex);
	bool ok = c->renderer != NULL;
	if (ok) {
		*out_width = c->renderer->view_width;
		*out_height = c->renderer->view_height;
	}
	os_mutex_unlock(&c->mutex);
	return ok;
}

bool
vk_dp_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	os_mutex_lock(&c->mutex);
	bool ok = kvb_dp_vk_request_display_mode(c->dp, enable_3d);
	os_mutex_unlock(&c->mutex);
	return ok;
}

void
comp_vk_native_compositor_request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	os_mutex_lock(&c->mutex);
	kvb_dp_vk_request_eye_tracking_mode(c->dp, mode);
	os_mutex_unlock(&c->mutex);
}
