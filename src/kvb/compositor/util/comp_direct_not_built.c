// Stands in for the direct operations of a native compositor that is not
// built yet (comp_direct_not_built.h).
#include "comp_direct_not_built.h"

#include "u_not_built.h"

#include <string.h>

// Passes the dotted name of the operation to u_not_built; xcn and xsysd are not read, so no
// devices are kept.
void
comp_direct_not_built_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	u_not_built("kvb_compositor_direct.set_system_devices");
}

void
comp_direct_not_built_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	u_not_built("kvb_compositor_direct.arm_rear_budget");
}

void
comp_direct_not_built_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	u_not_built("kvb_compositor_direct.set_sys_info");
}

// Clears every byte of *out_eyes before calling u_not_built, so a caller that reads the struct
// despite the false result sees zeros; out_eyes must not be null, since memset writes through it.
bool
comp_direct_not_built_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	memset(out_eyes, 0, sizeof(*out_eyes));
	u_not_built("kvb_compositor_direct.get_eye_positions");
	return false;
}

// Returns false and leaves out_width_m and out_height_m unwritten, so callers must check the
// result before reading them.
bool
comp_direct_not_built_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	u_not_built("kvb_compositor_direct.get_display_dimensions");
	return false;
}

bool
comp_direct_not_built_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	u_not_built("kvb_compositor_direct.get_panel_info");
	return false;
}

// *out_state is left unwritten; only the false result tells the caller that no state was filled.
bool
comp_direct_not_built_get_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state)
{
	u_not_built("kvb_compositor_direct.get_rear_budget_state");
	return false;
}

void
comp_direct_not_built_set_zone_frame(kvb_compositor_native *xcn, void *mask)
{
	u_not_built("kvb_compositor_direct.set_zone_frame");
}

void
comp_direct_not_built_set_content_bounds(kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns)
{
	u_not_built("kvb_compositor_direct.set_content_bounds");
}

// None of the mask parameters is read, so cells is never dereferenced.
void
comp_direct_not_built_set_content_mask(kvb_compositor_native *xcn,
                 const uint8_t *cells,
                 uint32_t width,
                 uint32_t height,
                 uint32_t stride,
                 float margin,
                 uint64_t time_ns)
{
	u_not_built("kvb_compositor_direct.set_content_mask");
}

// Returns false with out_width and out_height unwritten.
bool
comp_direct_not_built_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)
{
	u_not_built("kvb_compositor_direct.get_view_size");
	return false;
}

// Returns false whatever enable_3d asks for.
bool
comp_direct_not_built_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	u_not_built("kvb_compositor_direct.request_display_mode");
	return false;
}

// Only reports its name; mode is neither checked nor kept.
void
comp_direct_not_built_request_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	u_not_built("kvb_compositor_direct.request_eye_tracking_mode");
}
