// The HUD over the D3D11 native compositor's own window: the diagnostic
// panel (u_hud) drawn on the CPU, uploaded into a texture when it redrew and
// copied into the bottom-left corner of the back buffer before the present.
// Nothing is drawn, and no texture made, while the HUD is hidden.
#include "comp_d3d11_compositor_record.h"

#include "comp_d3d11_renderer.h"
#include "comp_d3d11_target.h"
#include "comp_multi.h"
#include "qwerty.h"
#include "qwerty_device.h"

#include "os/os_time.h"
#include "util/u_hud.h"
#include "util/u_logging.h"

#include <windows.h>
#include <d3d11.h>

void
d3d11_render_hud_overlay(struct comp_d3d11_compositor *c, bool repaint, const kvb_eye_positions *eyes)
{
	(void)repaint;
	if (!c->owns_window || c->hud == nullptr || !u_hud_is_visible() || c->target == nullptr) {
		return;
	}
	const int64_t now = os_monotonic_get_ns();
	if (c->hud_last_ns != 0) {
		c->hud_frame_ms = 0.1 * (double)(now - c->hud_last_ns) / 1e6 + 0.9 * c->hud_frame_ms;
	}
	c->hud_last_ns = now;

	const kvb_rendering_mode *mode = comp_native_active_mode(c->xdev);
	struct u_hud_data data = {};
	data.title = c->xdev != nullptr ? c->xdev->str : nullptr;
	data.frame_time_ms = (float)c->hud_frame_ms;
	data.fps = c->hud_frame_ms > 0.0 ? (float)(1000.0 / c->hud_frame_ms) : 0.0f;
	data.mode_3d = c->mode_hardware_3d != 0;
	data.mode_name = mode != nullptr ? mode->mode_name : nullptr;
	comp_d3d11_renderer_get_view_size(c->renderer, &data.render_width, &data.render_height);
	if (c->xdev != nullptr) {
		comp_rendering_modes_max_atlas_size(c->xdev->rendering_modes, c->xdev->rendering_mode_count,
		                                    &data.swapchain_width, &data.swapchain_height);
	}
	comp_d3d11_target_get_size(c->target, &data.window_width, &data.window_height);
	float w_m = 0.3f;
	float h_m = 0.2f;
	if (c->dp != nullptr) {
		kvb_dp_d3d11_get_display_dimensions(c->dp, &w_m, &h_m);
	}
	data.display_width_mm = w_m * 1000.0f;
	data.display_height_mm = h_m * 1000.0f;
	uint32_t n = eyes != nullptr ? eyes->count : 0;
	if (mode != nullptr && n > mode->view_count) {
		n = mode->view_count;
	}
	n = n > U_HUD_MAX_EYES ? U_HUD_MAX_EYES : n;
	data.eye_count = n;
	for (uint32_t i = 0; i < n; i++) {
		data.eyes_mm[i][0] = eyes->eyes[i].x * 1000.0f;
		data.eyes_mm[i][1] = eyes->eyes[i].y * 1000.0f;
		data.eyes_mm[i][2] = eyes->eyes[i].z * 1000.0f;
	}
	if (c->xsysd != nullptr) {
		kvb_pose pose;
		if (qwerty_get_hmd_pose(c->xsysd->xdevs, (size_t)c->xsysd->xdev_count, &pose)) {
			data.position[0] = pose.position.x;
			data.position[1] = pose.position.y;
			data.position[2] = pose.position.z;
		}
		struct qwerty_view_state vs;
		if (qwerty_get_view_state(c->xsysd->xdevs, (size_t)c->xsysd->xdev_count, &vs)) {
			data.camera_mode = vs.camera_mode != 0;
			data.ipd_factor = vs.camera_mode != 0 ? vs.ipd_factor : vs.parallax_factor;
			data.convergence = vs.convergence;
			data.vfov_tan = vs.vfov_tan;
			data.meters_to_virtual = vs.meters_to_virtual;
			data.virtual_height_m = vs.virtual_height_m;
			data.perspective = vs.perspective;
			data.perspective_numerator = vs.nominal_viewer_z;
			data.perspective_display_height_m = vs.display_height_m;
		}
	}

	const bool redrew = u_hud_update(c->hud, &data);
	const uint32_t hw = u_hud_get_width(c->hud);
	const uint32_t hh = u_hud_get_height(c->hud);
	if (c->hud_texture == nullptr) {
		D3D11_TEXTURE2D_DESC td = {};
		td.Width = hw;
		td.Height = hh;
		td.MipLevels = 1;
		td.ArraySize = 1;
		td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		td.SampleDesc.Count = 1;
		td.Usage = D3D11_USAGE_DEFAULT;
		td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		HRESULT hr = d3d11_out_device(c)->CreateTexture2D(&td, nullptr, &c->hud_texture);
		if (FAILED(hr)) {
			U_LOG_E("Failed to create HUD texture: 0x%08x", (unsigned)hr);
			c->hud_texture = nullptr;
			return;
		}
		static const char name[] = "HVN.hud";
		c->hud_texture->SetPrivateData(WKPDID_D3DDebugObjectName, sizeof(name) - 1, name);
		d3d11_out_context(c)->UpdateSubresource(c->hud_texture, 0, nullptr, u_hud_get_pixels(c->hud), hw * 4, 0);
	} else if (redrew) {
		d3d11_out_context(c)->UpdateSubresource(c->hud_texture, 0, nullptr, u_hud_get_pixels(c->hud), hw * 4, 0);
	}
	uint32_t bw = 0;
	uint32_t bh = 0;
	comp_d3d11_target_get_size(c->target, &bw, &bh);
	const uint32_t y = hh + 10 < bh ? bh - hh - 10 : 0;
	D3D11_BOX box = {0, 0, 0, hw < bw - 10 ? hw : (bw > 10 ? bw - 10 : 0), hh < bh ? hh : bh, 1};
	if (box.right == 0 || box.bottom == 0) {
		return;
	}
	d3d11_out_context(c)->CopySubresourceRegion(comp_d3d11_target_get_rtv(c->target), 0, 10, y, 0, c->hud_texture, 0, &box);
}
