// The HUD over the D3D11 native compositor's own window: the diagnostic
// panel (u_hud) drawn on the CPU, uploaded into a texture when it redrew and
// copied into the bottom-left corner of the back buffer before the present.
// Nothing is drawn, and no texture made, while the HUD is hidden.
#include "comp_d3d11_compositor_record.h"

#include "comp_d3d11_renderer.h"
#include "comp_d3d11_target.h"
#include "comp_multi.h"
#include "comp_native_qwerty.h"

#include "os/os_time.h"
#include "util/u_hud.h"
#include "util/u_logging.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11.h>

void
d3d11_render_hud_overlay(struct comp_d3d11_compositor *c, bool repaint, const kvb_eye_positions *eyes)
{
	(void)repaint;
	// The HUD is only drawn into a window this compositor owns. Returning here while the HUD is
	// hidden means no texture is created and no CPU drawing happens.
	if (!c->owns_window || c->hud == nullptr || !u_hud_is_visible() || c->target == nullptr) {
		return;
	}
	// The frame time is computed from the previous value and hud_last_ns, and the call advances
	// hud_last_ns to the current monotonic time.
	c->hud_frame_ms = comp_native_hud_frame_ms(c->hud_frame_ms, &c->hud_last_ns, os_monotonic_get_ns());
	const kvb_rendering_mode *mode = comp_native_active_mode(c->xdev);
	// These default display sizes in metres are used when there is no display processor. Otherwise
	// kvb_dp_d3d11_get_display_dimensions may overwrite them.
	float w_m = 0.3f;
	float h_m = 0.2f;
	if (c->dp != nullptr) {
		kvb_dp_d3d11_get_display_dimensions(c->dp, &w_m, &h_m);
	}
	struct u_hud_data data;
	comp_native_hud_fill(c->xdev, mode, c->mode_hardware_3d != 0, c->hud_frame_ms, w_m, h_m, eyes, c->xsysd, &data);
	comp_d3d11_renderer_get_view_size(c->renderer, &data.render_width, &data.render_height);
	if (c->xdev != nullptr) {
		comp_rendering_modes_max_atlas_size(c->xdev->rendering_modes, c->xdev->rendering_mode_count,
		                                    &data.swapchain_width, &data.swapchain_height);
	}
	comp_d3d11_target_get_size(c->target, &data.window_width, &data.window_height);

	// u_hud_update reports whether the panel was redrawn. Pixels are uploaded only then, or when
	// the texture is first created.
	const bool redrew = u_hud_update(c->hud, &data);
	const uint32_t hw = u_hud_get_width(c->hud);
	const uint32_t hh = u_hud_get_height(c->hud);
	// The texture is created lazily at the HUD's current size. On failure the pointer stays null,
	// so the next visible frame tries again.
	if (c->hud_texture == nullptr) {
		D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(hw, hh, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
		                                             D3D11_BIND_SHADER_RESOURCE);
		HRESULT hr = d3d11_out_device(c)->CreateTexture2D(&td, nullptr, &c->hud_texture);
		if (FAILED(hr)) {
			U_LOG_E("Failed to create HUD texture: 0x%08x", (unsigned)hr);
			c->hud_texture = nullptr;
			return;
		}
		static const char name[] = "HVN.hud";
		c->hud_texture->SetPrivateData(WKPDID_D3DDebugObjectName, sizeof(name) - 1, name);
		// The row pitch is hw * 4 because each R8G8B8A8 pixel is four bytes.
		d3d11_out_context(c)->UpdateSubresource(c->hud_texture, 0, nullptr, u_hud_get_pixels(c->hud), hw * 4, 0);
	} else if (redrew) {
		d3d11_out_context(c)->UpdateSubresource(c->hud_texture, 0, nullptr, u_hud_get_pixels(c->hud), hw * 4, 0);
	}
	uint32_t bw = 0;
	uint32_t bh = 0;
	comp_d3d11_target_get_size(c->target, &bw, &bh);
	// The panel sits 10 px above the bottom edge. For example, bh = 1080 and hh = 200 give y =
	// 870. A panel taller than the window minus 10 goes to y = 0.
	const uint32_t y = hh + 10 < bh ? bh - hh - 10 : 0;
	// The copy starts at x = 10, so the width is clipped to bw - 10 and the height to bh. For
	// example, hw = 400 and bw = 300 give right = 290.
	D3D11_BOX box = {0, 0, 0, hw < bw - 10 ? hw : (bw > 10 ? bw - 10 : 0), hh < bh ? hh : bh, 1};
	// An empty region would copy nothing, so the copy is skipped.
	if (box.right == 0 || box.bottom == 0) {
		return;
	}
	d3d11_out_context(c)->CopySubresourceRegion(comp_d3d11_target_get_rtv(c->target), 0, 10, y, 0, c->hud_texture, 0, &box);
}
