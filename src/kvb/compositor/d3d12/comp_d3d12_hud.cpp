// The HUD's data and its image on the reroute's fill arm (see
// comp_d3d12_hud.h).
#include "comp_d3d12_hud.h"

#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_renderer.h"
#include "comp_d3d12_split.h"

#include "comp_multi.h"
#include "comp_native_qwerty.h"
#include "comp_split.h"

#include "os/os_time.h"
#include "util/u_hud.h"

void
d3d12_hud_data(comp_d3d12_compositor *c,
               const kvb_eye_positions *eyes,
               uint32_t window_width,
               uint32_t window_height,
               u_hud_data *out)
{
	// The display size is chosen before the fill because comp_native_hud_fill takes it as an
	// input; the sizes written after the fill are the ones out keeps.
	const kvb_rendering_mode *mode = comp_native_active_mode(c->xdev);
	// Both stay 0 when there is neither a reroute arm nor a display processor, and the fill
	// receives those zeros.
	float w_m = 0.0f, h_m = 0.0f;
	if (c->split.reroute_active) {
		comp_vk_split_dp_get_display_dimensions(c->split.arm, &w_m, &h_m);
	} else if (c->dp != nullptr) {
		kvb_dp_d3d12_get_display_dimensions(c->dp, &w_m, &h_m);
	}
	comp_native_hud_fill(c->xdev, mode, c->is_3d, c->hud_frame_ms, w_m, h_m, eyes, c->xsysd, out);
	comp_d3d12_renderer_get_view_size(c->renderer, &out->render_width, &out->render_height);
	// Without a head, the swapchain size stays whatever the fill wrote.
	if (c->xdev != nullptr) {
		comp_rendering_modes_max_atlas_size(c->xdev->rendering_modes, c->xdev->rendering_mode_count,
		                                    &out->swapchain_width, &out->swapchain_height);
	}
	out->window_width = window_width;
	out->window_height = window_height;
}

bool
d3d12_hud_refresh(comp_d3d12_compositor *c,
                  const kvb_eye_positions *eyes,
                  uint32_t window_width,
                  uint32_t window_height,
                  bool *out_redrawn)
{
	*out_redrawn = false;
	if (!c->window_owned || c->hud == nullptr || !u_hud_is_visible()) {
		return false;
	}
	// The frame-time average is stepped from hud_last_ns and the current monotonic time before the
	// record is built, so the record carries this frame's value.
	c->hud_frame_ms = comp_native_hud_frame_ms(c->hud_frame_ms, &c->hud_last_ns, os_monotonic_get_ns());
	u_hud_data data;
	d3d12_hud_data(c, eyes, window_width, window_height, &data);
	*out_redrawn = u_hud_update(c->hud, &data);
	return true;
}

void
d3d12_reroute_hud(comp_d3d12_compositor *c,
                  const kvb_eye_positions *eyes,
                  uint32_t window_width,
                  uint32_t window_height)
{
	comp_vk_split *arm = c->split.arm;
	bool redrawn = false;
	if (!d3d12_hud_refresh(c, eyes, window_width, window_height, &redrawn)) {
		// A null 0x0 plane with redraw false tells the arm there is no HUD this frame, for a
		// hidden HUD or a window the compositor does not own.
		comp_vk_split_upload_plane(arm, nullptr, 0, 0, false);
		return;
	}
	// redrawn lets the arm upload again only when the canvas changed and otherwise keep the copy
	// it has.
	comp_vk_split_upload_plane(arm, u_hud_get_pixels(c->hud), u_hud_get_width(c->hud), u_hud_get_height(c->hud),
	                           redrawn);
}
