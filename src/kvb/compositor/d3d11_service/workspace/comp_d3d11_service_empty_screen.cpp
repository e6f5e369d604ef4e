// The empty-workspace screen: with the workspace on and no window visible
// the panel shows the product logo and "No windows open" in every view
// tile, glyph by glyph from the chrome's font atlas at three times its size,
// optionally shifted left in left-eye columns and right in right-eye
// columns so that the screen floats in depth. Also the icon loader it uses.
#include "comp_d3d11_service_compose.h"
#include "comp_d3d11_service_compose_rules.h"

#include "util/u_logging.h"
#include "d3d_texture_desc.h"

#include <stb_image.h>

#include <atomic>
#include <mutex>

// The logo the service carries (assets/halvorn_white.png, embedded at build
// time).
extern "C" const unsigned char svc_logo_halvorn_white_png[];
extern "C" const unsigned long long svc_logo_halvorn_white_png_size;

namespace {

// The logo image: the built-in one unless a test replaced it, and what was
// loaded from it.
struct logo_state
{
	std::mutex lock;
	bool replaced = false;
	const void *png = nullptr;
	size_t png_size = 0;
	bool attempted = false;
	ID3D11Device *device = nullptr;
	com_ref<ID3D11ShaderResourceView> view;
	uint32_t width = 0, height = 0;
};

logo_state &
logo()
{
	// A function-local static, so every caller shares one logo state and it is built on first use.
	static logo_state s;
	return s;
}

// The logo on the render device, loaded once; a failed load is not retried.
bool
ensure_logo(d3d11_service_system *sys, ID3D11ShaderResourceView **out_view, uint32_t *out_w, uint32_t *out_h)
{
	logo_state &l = logo();
	std::lock_guard<std::mutex> guard(l.lock);
	// A logo loaded on a different render device is dropped here, so a device change triggers one
	// fresh load on the new device.
	if (l.attempted && l.device != sys->device.get()) {
		l.attempted = false;
		l.view.reset();
		l.width = l.height = 0;
	}
	if (!l.attempted) {
		// The attempt is marked before loading, so a PNG that fails to decode or upload leaves a
		// null view and is not tried again until the device changes or the image is replaced.
		l.attempted = true;
		l.device = sys->device.get();
		size_t size = 0;
		const void *png = svc_empty_screen_logo_png(&size);
		if (png != nullptr && size != 0) {
			d3d11_icon_load_from_memory(sys->device.get(), png, size, "assets/halvorn_white.png", l.view.put(),
			                            &l.width, &l.height);
		}
	}
	*out_view = l.view.get();
	*out_w = l.width;
	*out_h = l.height;
	return l.view.get() != nullptr;
}

void
draw_empty(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	svc_layer_pipeline *p = sys->pipeline;
	// Text needs the blit shaders and the chrome's font atlas; without them nothing is drawn, not
	// even the logo.
	if (p == nullptr || !p->shaders_ok || !mc->font_atlas_srv || mc->font_cell_h == 0) {
		return;
	}
	ID3D11ShaderResourceView *logo_view = nullptr;
	uint32_t logo_w = 0, logo_h = 0;
	if (!ensure_logo(sys, &logo_view, &logo_w, &logo_h)) {
		// A missing logo is passed to the layout as 0 by 0, and the logo draw below is skipped
		// when the layout gives it no width.
		logo_w = logo_h = 0;
	}
	// When the display reports no pixel size, a fallback panel size is used to derive the view
	// size.
	const uint32_t panel_w = sys->base.info.display_pixel_width != 0 ? sys->base.info.display_pixel_width : 3840;
	const uint32_t panel_h = sys->base.info.display_pixel_height != 0 ? sys->base.info.display_pixel_height : 2160;
	const uint32_t columns = std::max<uint32_t>(sys->tile_columns, 1);
	const uint32_t rows = std::max<uint32_t>(sys->tile_rows, 1);
	// At most 8 tiles are drawn, in row-major order: 4 columns by 3 rows gives 12, so only k = 0
	// to 7 are drawn, covering rows 0 and 1; k = 5 is column 1, row 1.
	const uint32_t tiles = std::min<uint32_t>(columns * rows, 8);
	// The view size of the current rendering mode, else the panel's share.
	const uint32_t view_w = sys->view_width != 0 ? sys->view_width : panel_w / columns;
	const uint32_t view_h = sys->view_height != 0 ? sys->view_height : panel_h / rows;
	const bool effect = sys->ws_control.depth_effect;
	// The depth effect draws through the blur pixel shader; without it the draw's shader stays
	// null.
	ID3D11PixelShader *blur = effect ? p->blit_blur_ps.get() : nullptr;
	const float atlas_w = static_cast<float>(mc->atlas_width);
	const float atlas_h = static_cast<float>(mc->atlas_height);

	// The device-context lock is held for every tile's draws and released when the function
	// returns.
	svc_context_lock context(sys);
	for (uint32_t k = 0; k < tiles; k++) {
		const uint32_t c = k % columns;
		const uint32_t r = k / columns;
		const svc_empty_layout l =
		    svc_empty_screen_layout(c, r, view_w, view_h, mc->font_cell_h, mc->glyph_advance, logo_w, logo_h, effect);
		// The whole atlas is the scissor: a shifted tile may spill a little
		// into its neighbour, as the logo and text are centred on it.
		const svc_rect_px all = {0, 0, mc->atlas_width, mc->atlas_height};
		if (logo_view != nullptr && l.logo_w > 0.0f) {
			svc_blit_cb cb = {};
			// The source rectangle covers the whole logo image (offset 0, 0), scaled to the size
			// the layout chose.
			cb.src_rect[2] = static_cast<float>(logo_w);
			cb.src_rect[3] = static_cast<float>(logo_h);
			cb.dst_offset[0] = l.logo_x;
			cb.dst_offset[1] = l.logo_y;
			cb.src_size[0] = static_cast<float>(logo_w);
			cb.src_size[1] = static_cast<float>(logo_h);
			cb.dst_size[0] = atlas_w;
			cb.dst_size[1] = atlas_h;
			cb.dst_rect_wh[0] = l.logo_w;
			cb.dst_rect_wh[1] = l.logo_h;
			if (blur != nullptr) {
				// The blur amount is given as a fraction of the drawn logo's width and height.
				cb.glow_falloff = l.blur / l.logo_w;
				cb.glow_extent = l.blur / l.logo_h;
			}
			svc_compose_draw d;
			d.cb = &cb;
			d.srv = logo_view;
			d.blend = SVC_BLEND_ALPHA;
			d.scissor = all;
			d.ps = blur;
			svc_compose_draw_one(sys, mc, d);
		}
		float x = l.text_x;
		for (const char *ch = SVC_EMPTY_SCREEN_TEXT; *ch != '\0'; ch++) {
			float sx = 0.0f, sw = 0.0f;
			// Each character's source column and width come from the font atlas's top glyph row,
			// one cell high.
			svc_empty_glyph_source(mc->glyph_advance, *ch, &sx, &sw);
			svc_blit_cb cb = {};
			cb.src_rect[0] = sx;
			cb.src_rect[2] = sw;
			cb.src_rect[3] = static_cast<float>(mc->font_cell_h);
			cb.dst_offset[0] = x;
			cb.dst_offset[1] = l.text_y;
			cb.src_size[0] = static_cast<float>(mc->font_atlas_w);
			cb.src_size[1] = static_cast<float>(mc->font_atlas_h);
			cb.dst_size[0] = atlas_w;
			cb.dst_size[1] = atlas_h;
			// Glyphs are drawn three times their source width and the pen advances by the same
			// amount: a glyph 10 pixels wide covers 30 pixels, and the next one starts 30 pixels
			// further right.
			cb.dst_rect_wh[0] = 3.0f * sw;
			cb.dst_rect_wh[1] = l.text_h;
			if (blur != nullptr) {
				// For glyphs, the blur is scaled against three times the font atlas's size rather
				// than against the drawn glyph.
				cb.glow_falloff = l.blur / (3.0f * static_cast<float>(mc->font_atlas_w));
				cb.glow_extent = l.blur / (3.0f * static_cast<float>(mc->font_atlas_h));
			}
			svc_compose_draw d;
			d.cb = &cb;
			d.srv = mc->font_atlas_srv.get();
			d.blend = SVC_BLEND_ALPHA;
			d.scissor = all;
			d.ps = blur;
			svc_compose_draw_one(sys, mc, d);
			x += 3.0f * sw;
		}
	}
}

} // namespace

const void *
svc_empty_screen_logo_png(size_t *out_size)
{
	logo_state &l = logo();
	// Until a replacement is set, the PNG embedded in the service is returned with its build-time
	// size.
	if (!l.replaced) {
		*out_size = static_cast<size_t>(svc_logo_halvorn_white_png_size);
		return svc_logo_halvorn_white_png;
	}
	*out_size = l.png_size;
	return l.png;
}

namespace {

void
replace_logo(bool replaced, const void *data, size_t size)
{
	logo_state &l = logo();
	std::lock_guard<std::mutex> guard(l.lock);
	l.replaced = replaced;
	// Only the pointer is kept, so the caller's buffer must stay alive until the logo is replaced
	// or restored; a null pointer records size 0.
	l.png = data;
	l.png_size = data != nullptr ? size : 0;
	// Clearing the attempt and the view makes the next draw load the new image, even on the same
	// device.
	l.attempted = false;
	l.view.reset();
	l.width = l.height = 0;
}

} // namespace

void
svc_empty_screen_set_logo_png(const void *data, size_t size)
{
	replace_logo(true, data, size);
}

void
svc_empty_screen_restore_logo_png(void)
{
	// Going back to the built-in PNG also drops the loaded view, so the next draw loads it again.
	replace_logo(false, nullptr, 0);
}

bool
d3d11_icon_load_from_memory(ID3D11Device *device,
                            const void *data,
                            size_t size,
                            const char *name,
                            ID3D11ShaderResourceView **out_view,
                            uint32_t *out_width,
                            uint32_t *out_height)
{
	// Outputs are zeroed first, so every failure path leaves a null view and a 0 by 0 size.
	if (out_view != nullptr) {
		*out_view = nullptr;
	}
	if (out_width != nullptr) {
		*out_width = 0;
	}
	if (out_height != nullptr) {
		*out_height = 0;
	}
	// The size limit keeps the cast to the int length that stb_image takes from overflowing.
	if (device == nullptr || data == nullptr || out_view == nullptr || size == 0 || size > 0x7FFFFFFF) {
		return false;
	}
	const char *label = name != nullptr ? name : "<memory>";
	int w = 0, h = 0, channels = 0;
	// Four channels are requested whatever the file holds, so every row is w * 4 bytes of RGBA to
	// match the texture format.
	stbi_uc *pixels =
	    stbi_load_from_memory(static_cast<const stbi_uc *>(data), static_cast<int>(size), &w, &h, &channels, 4);
	if (pixels == nullptr) {
		U_LOG_W("d3d11_icon_load_from_memory: stbi_load_from_memory failed for '%s': %s", label, stbi_failure_reason());
		return false;
	}
	if (w < 1 || h < 1) {
		U_LOG_W("d3d11_icon_load_from_memory: invalid dims for '%s'", label);
		stbi_image_free(pixels);
		return false;
	}
	D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(static_cast<UINT>(w), static_cast<UINT>(h),
	                                            DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_IMMUTABLE,
	                                            D3D11_BIND_SHADER_RESOURCE);
	// An immutable texture takes its pixels only at creation, so they must be passed here;
	// afterwards the decoded buffer is freed whether or not creation succeeded.
	D3D11_SUBRESOURCE_DATA init = {pixels, static_cast<UINT>(w) * 4u, 0};
	com_ref<ID3D11Texture2D> tex;
	HRESULT hr = device->CreateTexture2D(&d, &init, tex.put());
	if (SUCCEEDED(hr)) {
		hr = device->CreateShaderResourceView(tex.get(), nullptr, out_view);
	}
	stbi_image_free(pixels);
	if (FAILED(hr)) {
		U_LOG_W("d3d11_icon_load_from_memory: texture for '%s' failed (0x%08lx)", label, static_cast<unsigned long>(hr));
		*out_view = nullptr;
		return false;
	}
	if (out_width != nullptr) {
		*out_width = static_cast<uint32_t>(w);
	}
	if (out_height != nullptr) {
		*out_height = static_cast<uint32_t>(h);
	}
	return true;
}

void
multi_compositor_draw_empty_screen(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	if (sys == nullptr || mc == nullptr) {
		return;
	}
	// Any exception from the drawing is caught and logged, so none reaches the caller.
	try {
		draw_empty(sys, mc);
	} catch (...) {
		U_LOG_E("multi_compositor_draw_empty_screen: caught an exception");
	}
}
