#include "kelvra_dp_common.h"

#include <string.h>

void
kelvra_dp_fill_eyes(const float l[3], const float r[3], uint32_t view_count, kvb_eye_positions *out)
{
	memset(out, 0, sizeof(*out));
	const float dx = l[0] - r[0], dy = l[1] - r[1], dz = l[2] - r[2];
	if (view_count == 1) {
		out->eyes[0].x = (l[0] + r[0]) * 0.5f;
		out->eyes[0].y = (l[1] + r[1]) * 0.5f;
		out->eyes[0].z = (l[2] + r[2]) * 0.5f;
		out->count = 1;
	} else {
		out->eyes[0].x = l[0];
		out->eyes[0].y = l[1];
		out->eyes[0].z = l[2];
		out->eyes[1].x = r[0];
		out->eyes[1].y = r[1];
		out->eyes[1].z = r[2];
		out->count = 2;
	}
	out->valid = 1;
	out->is_tracking = dx * dx + dy * dy + dz * dz > 1e-6f ? 1 : 0;
}

void
kelvra_dp_key_rgb(uint32_t key, float out[3])
{
	out[0] = (float)(key & 0xFF) / 255.0f;
	out[1] = (float)((key >> 8) & 0xFF) / 255.0f;
	out[2] = (float)((key >> 16) & 0xFF) / 255.0f;
}

bool
kelvra_dp_window_metrics_fill(const struct kelvra_panel_facts *panel,
                              int32_t client_left,
                              int32_t client_top,
                              uint32_t client_width,
                              uint32_t client_height,
                              kvb_dp_window_metrics *out)
{
	memset(out, 0, sizeof(*out));
	if (panel->width_px == 0 || panel->height_px == 0 || client_width == 0 || client_height == 0) {
		return false;
	}
	const float mx = panel->width_m / (float)panel->width_px;
	const float my = panel->height_m / (float)panel->height_px;
	out->display_width_m = panel->width_m;
	out->display_height_m = panel->height_m;
	out->display_pixel_width = panel->width_px;
	out->display_pixel_height = panel->height_px;
	out->display_screen_left = panel->left;
	out->display_screen_top = panel->top;
	out->window_pixel_width = client_width;
	out->window_pixel_height = client_height;
	out->window_screen_left = client_left;
	out->window_screen_top = client_top;
	out->window_width_m = (float)client_width * mx;
	out->window_height_m = (float)client_height * my;
	out->window_center_offset_x_m =
	    ((float)(client_left - panel->left) + (float)client_width / 2.0f - (float)panel->width_px / 2.0f) * mx;
	out->window_center_offset_y_m =
	    -(((float)(client_top - panel->top) + (float)client_height / 2.0f - (float)panel->height_px / 2.0f) * my);
	out->valid = 1;
	return true;
}
