// The workspace compose: every visible client and captured window drawn as
// a flat rectangle in front of (or behind) the panel into the combined
// atlas, seen from each tracked eye in its own view tile, nearer windows
// over farther ones; then the controller's overlays and the 3D cursor over
// everything. With no window visible the empty-workspace screen is drawn
// instead (comp_d3d11_service_empty_screen.cpp). Runs on the render thread
// under the render mutex; the context mutex is taken per tile so that IPC
// threads can use the immediate context in between.
#include "comp_d3d11_service_compose.h"
#include "comp_d3d11_service_compose_rules.h"
#include "comp_d3d11_service_queries.h"

#include "comp_layer_view_camera.h"
#include "d3d_texture_desc.h"
#include "u_guard.h"
#include "util/u_logging.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// What the colour model was last decided from, so the line is written only
// when it changes (one service system per process).
struct color_note
{
	bool valid = false;
	bool linear = false;
	// -1 when there is no panel processor.
	int32_t caps = 0;
	uint32_t layers = 0;
	// Visible applications whose atlas reports sRGB.
	uint32_t honest = 0;
};
// Shared by every compose round and guarded by g_color_note_lock.
color_note g_color_note;
std::mutex g_color_note_lock;

struct compose_view
{
	// tiles is capped at 8, so grids larger than that leave their later tiles undrawn.
	uint32_t columns = 1, rows = 1, tiles = 1;
	uint32_t view_w = 0, view_h = 0;
	svc_compose_panel panel = {};
	kvb_vec3 eyes[2] = {};
	bool curtain = false;
};

// The panel display processor's answer about the atlas encodings it weaves
// (0 encoded, 1 linear, 2 either), -1 without a processor or the question.
int32_t
panel_encoding_caps(d3d11_multi_compositor *mc)
{
	return mc->panel_dp != nullptr ? kvb_dp_d3d11_get_atlas_encoding_caps(mc->panel_dp) : -1;
}

void
note_color_model(bool linear, int32_t caps, uint32_t layers, uint32_t honest)
{
	// Logs only when one of the four inputs differs from the last logged note. Negative caps are
	// printed as 0 alongside the name svc_compose_caps_name gives them.
	std::lock_guard<std::mutex> guard(g_color_note_lock);
	color_note &n = g_color_note;
	if (n.valid && n.linear == linear && n.caps == caps && n.layers == layers && n.honest == honest) {
		return;
	}
	n = color_note{true, linear, caps, layers, honest};
	U_LOG_W("Color (ADR-021): model=%s  dp_cap=%d(%s) layers=%d honest_srgb=%d", linear ? "B/linear" : "A/passthrough",
	        caps < 0 ? 0 : caps, svc_compose_caps_name(caps), static_cast<int>(layers), static_cast<int>(honest));
}

// Write-discard mapping replaces the whole buffer before size bytes are copied in. It uses the
// immediate context, so every caller holds the context lock. A false return makes the caller skip
// its draw.
bool
upload_cb(ID3D11DeviceContext *ctx, ID3D11Buffer *buffer, const void *data, size_t size)
{
	D3D11_MAPPED_SUBRESOURCE map;
	const HRESULT hr = ctx->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &map);
	if (FAILED(hr)) {
		U_LOG_W("Failed to map blit constant buffer: 0x%08lx", static_cast<unsigned long>(hr));
		return false;
	}
	memcpy(map.pData, data, size);
	ctx->Unmap(buffer, 0);
	return true;
}

svc_rect_px
tile_rect(const compose_view &v, uint32_t column, uint32_t row)
{
	// For example, a 960x540 view at column 1, row 0 gives (960,0,960,540).
	return svc_rect_px{column * v.view_w, row * v.view_h, v.view_w, v.view_h};
}

// HVN_COMPOSE_FROM_COPY, read once per process.
bool
compose_from_copy()
{
	// Evaluated on the first call only. An unset or empty variable is passed on as null.
	static const bool on = [] {
		const char *v = getenv("HVN_COMPOSE_FROM_COPY");
		return svc_compose_from_copy_for(v != nullptr && v[0] != '\0' ? v : nullptr);
	}();
	return on;
}

// A service swapchain's first image for the chrome, the overlays and the
// cursor: its view, and its keyed mutex held for the draws when it could be
// taken within 4 ms (drawn either way); or, with HVN_COMPOSE_FROM_COPY,
// the view of the private copy in the owner's copy state, which needs no
// mutex while it is drawn.
class image_guard
{
public:
	image_guard(d3d11_service_system *sys, kvb_swapchain *xsc, svc_image_copy &copy)
	{
		if (compose_from_copy()) {
			srv_ = service_snapshot_swapchain_image(sys, xsc, 0, &copy);
			// In copy mode the size is kept only when the snapshot succeeded, so srv() reports
			// nothing for a failed copy.
			w_ = srv_ != nullptr ? copy.w : 0;
			h_ = srv_ != nullptr ? copy.h : 0;
			return;
		}
		d3d11_service_swapchain *sc = svc_swapchain_checked(xsc);
		if (sc == nullptr) {
			return;
		}
		srv_ = sc->images[0].srv.get();
		if (srv_ == nullptr || !sc->images[0].texture) {
			return;
		}
		D3D11_TEXTURE2D_DESC d = {};
		sc->images[0].texture->GetDesc(&d);
		w_ = d.Width;
		h_ = d.Height;
		// An image the application holds through its own wait is drawn as
		// it stands.
		if (sc->images[0].held) {
			return;
		}
		mutex_ = sc->images[0].keyed_mutex.get();
		// Waits at most 4 ms on key 0. On failure mutex_ is cleared so the destructor never
		// releases a key it did not take.
		if (mutex_ != nullptr && mutex_->AcquireSync(0, 4) != S_OK) {
			mutex_ = nullptr;
		}
	}
	~image_guard()
	{
		if (mutex_ != nullptr) {
			mutex_->ReleaseSync(0);
		}
	}
	image_guard(const image_guard &) = delete;
	image_guard &operator=(const image_guard &) = delete;
	// Null when either size is zero, which makes every caller skip the draw.
	ID3D11ShaderResourceView *srv() const { return w_ > 0 && h_ > 0 ? srv_ : nullptr; }
	uint32_t w() const { return w_; }
	uint32_t h() const { return h_; }

private:
	ID3D11ShaderResourceView *srv_ = nullptr;
	IDXGIKeyedMutex *mutex_ = nullptr;
	uint32_t w_ = 0, h_ = 0;
};

compose_view
round_view(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	compose_view v;
	// Columns and rows are at least 1. A zero view size from the system is derived from the atlas:
	// 3840x1080 split 2x1 gives 1920x1080.
	v.columns = std::max<uint32_t>(sys->tile_columns, 1);
	v.rows = std::max<uint32_t>(sys->tile_rows, 1);
	v.tiles = std::min<uint32_t>(v.columns * v.rows, 8);
	v.view_w = sys->view_width != 0 ? sys->view_width : mc->atlas_width / v.columns;
	v.view_h = sys->view_height != 0 ? sys->view_height : mc->atlas_height / v.rows;
	v.panel = svc_compose_panel_or_default(sys->base.info.display_pixel_width, sys->base.info.display_pixel_height,
	                                       sys->base.info.display_width_m, sys->base.info.display_height_m);
	kvb_eye_positions eyes = {};
	{
		// Eyes are copied under eyes_lock. Invalid or empty eyes fall back to defaults, and a
		// single eye serves both views.
		std::lock_guard<std::mutex> guard(mc->eyes_lock);
		eyes = mc->panel_eyes;
	}
	if (eyes.valid == 0 || eyes.count == 0) {
		svc_ui_default_eyes(&eyes);
	}
	v.eyes[0] = eyes.eyes[0];
	v.eyes[1] = eyes.count > 1 ? eyes.eyes[1] : eyes.eyes[0];
	v.curtain = sys->ws_control.flip.curtain;
	return v;
}

// Where a window's content comes from this round.
struct window_source
{
	ID3D11ShaderResourceView *srv = nullptr;
	uint32_t tex_w = 0, tex_h = 0;
	uint32_t view_w = 0, view_h = 0;
	uint32_t stride_w = 0, stride_h = 0; // one tile of the texture
	uint32_t columns = 1, rows = 1;
	bool flip = false;
	bool capture = false;
	svc_blend blend = SVC_BLEND_OPAQUE;
};

bool
window_source_of(d3d11_service_system *sys, d3d11_multi_compositor *mc, int index, window_source &out)
{
	d3d11_multi_client_slot &s = mc->slots[index];
	if (s.is_capture) {
		// A captured window is one view covering its whole texture, refreshed before it is read.
		capture_slot_update_srv(sys, index);
		if (!s.capture_srv || s.capture_w == 0 || s.capture_h == 0) {
			return false;
		}
		out.srv = s.capture_srv.get();
		out.tex_w = out.view_w = s.capture_w;
		out.tex_h = out.view_h = s.capture_h;
		out.capture = true;
		return true;
	}
	d3d11_service_compositor *c = s.client;
	if (c == nullptr || !c->render.atlas || !c->render.atlas_srv) {
		return false;
	}
	D3D11_TEXTURE2D_DESC d = {};
	c->render.atlas->GetDesc(&d);
	out.srv = c->render.atlas_srv.get();
	out.tex_w = d.Width;
	out.tex_h = d.Height;
	// The client atlas is split into its tile grid; stride is one tile's size.
	out.columns = std::max<uint32_t>(c->output_tile_columns, 1);
	out.rows = std::max<uint32_t>(c->output_tile_rows, 1);
	out.stride_w = d.Width / out.columns;
	out.stride_h = d.Height / out.rows;
	// The layout the client's commits handed to the slot.
	uint64_t flags = 0;
	uint32_t committed_w = 0, committed_h = 0;
	const bool have_flags = svc_slot_handoff_layout(s.handoff, &flags, &committed_w, &committed_h);
	// The view size comes from the committed handoff layout first, then the slot's content size,
	// then one stride. It is then clamped to the slot's pixel content size, or the system view
	// size when that is zero. For example, a 3840-wide atlas with 2 columns and nothing committed
	// gives 1920, and a content_px_w of 1600 clamps it to 1600.
	if (committed_w != 0 && committed_h != 0) {
		out.view_w = committed_w;
		out.view_h = committed_h;
	} else {
		out.view_w = s.content_w != 0 ? s.content_w : d.Width / out.columns;
		out.view_h = s.content_h != 0 ? s.content_h : d.Height / out.rows;
	}
	const uint32_t limit_w = s.content_px_w != 0 ? s.content_px_w : sys->view_width;
	const uint32_t limit_h = s.content_px_h != 0 ? s.content_px_h : sys->view_height;
	if (limit_w != 0) {
		out.view_w = std::min(out.view_w, limit_w);
	}
	if (limit_h != 0) {
		out.view_h = std::min(out.view_h, limit_h);
	}
	out.flip = s.flip;
	if (have_flags) {
		// Mode 1 maps to premultiplied, 2 to alpha, anything else to opaque. Without handoff flags
		// the blend stays opaque.
		switch (comp_layer_blend_mode_from_flags(flags)) {
		case 1: out.blend = SVC_BLEND_PREMULTIPLIED; break;
		case 2: out.blend = SVC_BLEND_ALPHA; break;
		default: out.blend = SVC_BLEND_OPAQUE; break;
		}
	}
	return out.view_w != 0 && out.view_h != 0;
}

// A window's HUD: the first window-space layer the client committed, drawn
// from the slot's private copy of it (remade when the image's size or format
// changes).
struct window_hud
{
	ID3D11ShaderResourceView *srv = nullptr;
	float dst[4] = {};
	float src[4] = {};
	float disparity = 0.0f;
	bool premultiplied = true;
};

bool
hud_of(d3d11_service_system *sys, d3d11_multi_client_slot &slot, d3d11_service_compositor *c, window_hud &out)
{
	svc_image_copy &cache = slot.hud_copy;
	// The copy is dropped when a client with another serial holds the slot, so a new client never
	// shows the previous one's HUD.
	if (slot.hud_owner != c->ws_serial) {
		cache = svc_image_copy();
		slot.hud_owner = c->ws_serial;
	}
	// A copy of the layer with a reference on its swapchain, taken under the
	// slot's mutex: the client may commit or drop the swapchain meanwhile.
	kvb_layer_data layer = {};
	kvb_swapchain *xsc = nullptr;
	if (!svc_slot_handoff_first_window_space(slot.handoff, &layer, &xsc)) {
		return false;
	}
	d3d11_service_swapchain *sc = svc_swapchain_checked(xsc);
	const uint32_t image = layer.window_space.sub.image_index;
	if (sc != nullptr && image < SVC_MAX_IMAGES && sc->images[image].texture) {
		svc_image &img = sc->images[image];
		D3D11_TEXTURE2D_DESC d = {};
		img.texture->GetDesc(&d);
		// An unknown format is cached as R8G8B8A8_UNORM. Because of that, the format check below
		// never matches such an image, and it is not copied.
		const DXGI_FORMAT format = d.Format != DXGI_FORMAT_UNKNOWN ? d.Format : DXGI_FORMAT_R8G8B8A8_UNORM;
		if (!cache.texture || cache.w != d.Width || cache.h != d.Height || cache.format != format) {
			cache.texture.reset();
			cache.srv.reset();
			cache.valid = false;
			const D3D11_TEXTURE2D_DESC t =
			    d3d_texture2d_desc(d.Width, d.Height, format, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
			if (SUCCEEDED(sys->device->CreateTexture2D(&t, nullptr, cache.texture.put())) &&
			    SUCCEEDED(sys->device->CreateShaderResourceView(cache.texture.get(), nullptr, cache.srv.put()))) {
				cache.w = d.Width;
				cache.h = d.Height;
				cache.format = format;
			} else {
				cache.texture.reset();
				cache.srv.reset();
			}
		}
		if (cache.texture && d.Format == cache.format) {
			// Only service-owned swapchains are synchronised, with no wait. A busy image skips
			// this round's copy, and the previous copy is still used if it is valid.
			IDXGIKeyedMutex *km = sc->service_owned ? img.keyed_mutex.get() : nullptr;
			const bool acquired = km != nullptr && km->AcquireSync(0, 0) == S_OK;
			if (km == nullptr || acquired) {
				svc_context_lock context(sys);
				sys->context->CopySubresourceRegion(cache.texture.get(), 0, 0, 0, 0, img.texture.get(),
				                                    layer.window_space.sub.array_index, nullptr);
				cache.valid = true;
			}
			if (acquired) {
				km->ReleaseSync(0);
			}
		}
	}
	// Releases the swapchain reference taken with the layer, on every path past the handoff.
	kvb_swapchain_reference(&xsc, nullptr);
	if (sc == nullptr || !cache.valid || cache.w == 0 || cache.h == 0) {
		return false;
	}
	const kvb_layer_window_space_data &ws = layer.window_space;
	out.srv = cache.srv.get();
	out.dst[0] = ws.x;
	out.dst[1] = ws.y;
	out.dst[2] = ws.width;
	out.dst[3] = ws.height;
	const float tw = static_cast<float>(cache.w), th = static_cast<float>(cache.h);
	// Normalised source rect: x 100 and width 400 on an 800-wide texture give 0.125 and 0.5. With
	// flip_y the rect starts at the bottom edge (y + h) and has a negative height.
	out.src[0] = static_cast<float>(ws.sub.rect.x) / tw;
	out.src[1] = static_cast<float>(ws.sub.rect.y + (layer.flip_y ? ws.sub.rect.h : 0)) / th;
	out.src[2] = static_cast<float>(ws.sub.rect.w) / tw;
	out.src[3] = static_cast<float>(layer.flip_y ? -ws.sub.rect.h : ws.sub.rect.h) / th;
	out.disparity = ws.disparity;
	out.premultiplied = (layer.flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) == 0;
	return true;
}

void
draw_spinner(d3d11_service_system *sys,
             d3d11_multi_compositor *mc,
             const d3d11_multi_client_slot &s,
             const svc_rect_px &tile,
             const float dst[4],
             int64_t now)
{
	(void)s;
	// Eight dots placed round the window's rectangle by svc_compose_spinner_dot, each greyed by
	// svc_compose_spinner_grey for the current time, alpha-blended and clipped to the tile.
	for (uint32_t k = 0; k < 8; k++) {
		float xy[2] = {};
		float size = 0.0f;
		svc_compose_spinner_dot(dst[0], dst[1], dst[2], dst[3], k, xy, &size);
		const float grey = svc_compose_spinner_grey(now, k);
		svc_blit_cb cb = {};
		cb.src_rect[0] = cb.src_rect[1] = cb.src_rect[2] = grey;
		cb.src_rect[3] = 1.0f;
		cb.dst_offset[0] = xy[0];
		cb.dst_offset[1] = xy[1];
		cb.src_size[0] = cb.src_size[1] = 1.0f;
		cb.dst_size[0] = static_cast<float>(mc->atlas_width);
		cb.dst_size[1] = static_cast<float>(mc->atlas_height);
		cb.convert_srgb = 2.0f;
		cb.dst_rect_wh[0] = cb.dst_rect_wh[1] = size;
		cb.corner_radius = -0.5f;
		cb.corner_aspect = -1.0f;
		cb.edge_feather = 0.08f;
		svc_compose_draw d;
		d.cb = &cb;
		d.blend = SVC_BLEND_ALPHA;
		d.scissor = tile;
		svc_compose_draw_one(sys, mc, d);
	}
}

// One window into every view tile.
void
draw_window(d3d11_service_system *sys, d3d11_multi_compositor *mc, const compose_view &v, int index, int64_t now)
{
	d3d11_multi_client_slot &s = mc->slots[index];
	window_source src;
	if (!window_source_of(sys, mc, index, src)) {
		return;
	}
	// Only application windows can spin; captured windows never do.
	const bool spinning = !s.is_capture && svc_compose_spinning(s.has_content, s.first_content_ns, now);
	svc_rect_i eye_rect[2];
	for (int e = 0; e < 2; e++) {
		eye_rect[e] = svc_compose_eye_rect(s.position[0], s.position[1], s.position[2], s.window_width_m,
		                                   s.window_height_m, v.eyes[e], v.panel);
	}
	const svc_ws_slot_extras &extras = svc_ws_slot_extras_for(sys, index);
	window_hud hud;
	const bool with_hud = !spinning && s.client != nullptr && hud_of(sys, s, s.client, hud);
	// Panel pixels to view-tile pixels: a 3840-wide panel with a 1920-wide view gives 0.5.
	const float sx = static_cast<float>(v.view_w) / static_cast<float>(v.panel.w_px);
	const float sy = static_cast<float>(v.view_h) / static_cast<float>(v.panel.h_px);
	d3d11_service_compositor *c = s.client;

	for (uint32_t g = 0; g < v.tiles; g++) {
		std::unique_lock<std::mutex> resources;
		if (c != nullptr) {
			// The client's resources lock is only tried. A miss is counted as contention, and the
			// window is still drawn without the lock.
			resources = std::unique_lock<std::mutex>(c->resources_lock, std::try_to_lock);
			if (!resources.owns_lock()) {
				mc->stats.atlas_contention++;
			}
		}
		svc_context_lock context(sys);
		const svc_compose_tile t =
		    svc_compose_source_tile(g, v.columns, src.columns, src.rows, src.stride_w, src.stride_h, v.curtain, src.capture);
		const svc_rect_px tile = tile_rect(v, t.column, t.row);
		const svc_rect_i &r = eye_rect[t.eye];
		const float dst[4] = {static_cast<float>(r.x) * sx + static_cast<float>(tile.x),
		                      static_cast<float>(r.y) * sy + static_cast<float>(tile.y), static_cast<float>(r.w) * sx,
		                      static_cast<float>(r.h) * sy};
		if (spinning) {
			draw_spinner(sys, mc, s, tile, dst, now);
			continue;
		}

		svc_window_projection proj = {};
		proj.pose.orientation = {s.orientation[0], s.orientation[1], s.orientation[2], s.orientation[3]};
		proj.pose.position = {s.position[0], s.position[1], s.position[2]};
		proj.width_m = s.window_width_m;
		proj.height_m = s.window_height_m;
		proj.eye = v.eyes[t.eye];
		proj.tile_col = t.column;
		proj.tile_row = t.row;
		proj.tile_w = v.view_w;
		proj.tile_h = v.view_h;
		proj.canvas_w = v.panel.w_px;
		proj.canvas_h = v.panel.h_px;
		proj.display_w_m = v.panel.w_m;
		proj.display_h_m = v.panel.h_m;
		proj.display_w_px = v.panel.w_px;
		proj.display_h_px = v.panel.h_px;
		float corners[8] = {};
		float ws[4] = {};
		// When projection fails the window falls back to a flat rectangle with one depth for all
		// corners.
		const bool quad = svc_rule_project_window_corners(&proj, corners, ws);

		svc_blit_cb cb = {};
		const float vw = static_cast<float>(src.view_w);
		const float vh = static_cast<float>(src.view_h);
		cb.src_rect[0] = static_cast<float>(t.src_x);
		// A flipped source starts at the bottom edge with a negative height.
		cb.src_rect[1] = static_cast<float>(t.src_y) + (src.flip ? vh : 0.0f);
		cb.src_rect[2] = vw;
		cb.src_rect[3] = src.flip ? -vh : vh;
		cb.dst_offset[0] = dst[0];
		cb.dst_offset[1] = dst[1];
		cb.src_size[0] = static_cast<float>(src.tex_w);
		cb.src_size[1] = static_cast<float>(src.tex_h);
		cb.dst_size[0] = static_cast<float>(mc->atlas_width);
		cb.dst_size[1] = static_cast<float>(mc->atlas_height);
		cb.quad_mode = quad ? 1.0f : 0.0f;
		cb.dst_rect_wh[0] = dst[2];
		cb.dst_rect_wh[1] = dst[3];
		svc_compose_window_edges(extras.style_set, extras.style, s.window_height_m, dst[3], &cb.corner_radius,
		                         &cb.edge_feather);
		// A floor of 0.001 m keeps the aspect finite for a zero-height window. The aspect is
		// passed negated.
		const float height_m = s.window_height_m > 0.0f ? s.window_height_m : 0.001f;
		cb.corner_aspect = -(s.window_width_m / height_m);
		if (quad) {
			memcpy(cb.quad_corners_01, corners, sizeof(cb.quad_corners_01));
			memcpy(cb.quad_corners_23, corners + 4, sizeof(cb.quad_corners_23));
			memcpy(cb.quad_w, ws, sizeof(cb.quad_w));
			for (int k = 0; k < 4; k++) {
				cb.corner_depth_ndc[k] = std::clamp(ws[k], 0.0f, 1.0f);
			}
		} else {
			// Flat depth is the eye's z minus the window's z, clamped to [0,1].
			const float d = std::clamp(v.eyes[t.eye].z - s.position[2], 0.0f, 1.0f);
			for (float &k : cb.corner_depth_ndc) {
				k = d;
			}
		}
		// Glow is drawn only on the focused window whose style is set with style[6] above zero.
		// Its colour is read from style[2..5].
		if (index == mc->focus.focused && extras.style_set && extras.style[6] > 0.0f) {
			cb.glow_intensity = extras.style[6];
			memcpy(cb.glow_color, extras.style + 2, sizeof(cb.glow_color));
		}
		if (with_hud) {
			// Each eye sees the HUD shifted by half its disparity while the
			// panel shows 3D.
			const float shift = sys->hw_3d ? (t.eye == 0 ? -hud.disparity : hud.disparity) / 2.0f : 0.0f;
			cb.hud_dst_rect[0] = hud.dst[0] + shift;
			cb.hud_dst_rect[1] = hud.dst[1];
			cb.hud_dst_rect[2] = hud.dst[2];
			cb.hud_dst_rect[3] = hud.dst[3];
			memcpy(cb.hud_src_rect, hud.src, sizeof(cb.hud_src_rect));
			cb.hud_flags[0] = 1.0f;
			cb.hud_flags[1] = hud.premultiplied ? 1.0f : 0.0f;
		}
		svc_compose_draw d;
		d.cb = &cb;
		d.srv = src.srv;
		d.hud = with_hud ? hud.srv : nullptr;
		d.blend = src.blend;
		d.depth_test = true;
		d.scissor = tile;
		svc_compose_draw_one(sys, mc, d);
	}
}

// The controller's chrome of one IPC window (its title strip and buttons),
// drawn as its own perspective quad in every tile, just in front of the
// window so that the window's depth does not hide it.
void
draw_chrome(d3d11_service_system *sys, d3d11_multi_compositor *mc, const compose_view &v, int index)
{
	d3d11_multi_client_slot &s = mc->slots[index];
	svc_ws_slot_extras &x = svc_ws_slot_extras_for(sys, index);
	// Only application windows with a chrome swapchain and a valid layout get chrome. The image
	// guard lives across all tiles, so any keyed mutex stays held until the last draw is done.
	if (s.is_capture || s.client == nullptr || x.chrome == nullptr || !x.layout.valid) {
		return;
	}
	image_guard image(sys, x.chrome, x.chrome_copy);
	if (image.srv() == nullptr) {
		return;
	}
	kvb_pose window = {};
	window.orientation = {s.orientation[0], s.orientation[1], s.orientation[2], s.orientation[3]};
	window.position = {s.position[0], s.position[1], s.position[2]};
	const svc_ws_chrome_layout &l = x.layout;
	const svc_compose_chrome chrome =
	    svc_compose_chrome_place(window, s.window_width_m, s.window_height_m, l.pose, l.width, l.width_fraction,
	                             l.height, l.depth_offset, l.top_anchor, l.follow_orientation);
	svc_context_lock context(sys);
	for (uint32_t g = 0; g < v.tiles; g++) {
		// Chrome has a single source tile, so only the eye and the destination tile vary per view.
		const svc_compose_tile t = svc_compose_source_tile(g, v.columns, 1, 1, 0, 0, v.curtain, false);
		svc_window_projection proj = {};
		proj.pose = chrome.pose;
		proj.width_m = chrome.width_m;
		proj.height_m = chrome.height_m;
		proj.eye = v.eyes[t.eye];
		proj.tile_col = t.column;
		proj.tile_row = t.row;
		proj.tile_w = v.view_w;
		proj.tile_h = v.view_h;
		proj.canvas_w = v.panel.w_px;
		proj.canvas_h = v.panel.h_px;
		proj.display_w_m = v.panel.w_m;
		proj.display_h_m = v.panel.h_m;
		proj.display_w_px = v.panel.w_px;
		proj.display_h_px = v.panel.h_px;
		float corners[8] = {};
		float ws[4] = {};
		svc_rule_project_quad_corners(&proj, corners, ws);
		svc_blit_cb cb = {};
		cb.src_rect[2] = cb.src_size[0] = static_cast<float>(image.w());
		cb.src_rect[3] = cb.src_size[1] = static_cast<float>(image.h());
		cb.dst_size[0] = static_cast<float>(mc->atlas_width);
		cb.dst_size[1] = static_cast<float>(mc->atlas_height);
		cb.quad_mode = 1.0f;
		memcpy(cb.quad_corners_01, corners, sizeof(cb.quad_corners_01));
		memcpy(cb.quad_corners_23, corners + 4, sizeof(cb.quad_corners_23));
		memcpy(cb.quad_w, ws, sizeof(cb.quad_w));
		for (int k = 0; k < 4; k++) {
			// Subtracting chrome.depth pulls the chrome toward the viewer: a window-plane depth of
			// 0.4 with a depth of 0.01 gives 0.39.
			cb.corner_depth_ndc[k] = std::clamp(std::clamp(ws[k], 0.0f, 1.0f) - chrome.depth, 0.0f, 1.0f);
		}
		svc_compose_draw d;
		d.cb = &cb;
		d.srv = image.srv();
		d.blend = SVC_BLEND_ALPHA;
		d.depth_test = true;
		d.scissor = tile_rect(v, t.column, t.row);
		svc_compose_draw_one(sys, mc, d);
	}
}

void
draw_overlays(d3d11_service_system *sys, d3d11_multi_compositor *mc, const compose_view &v)
{
	// Overlays are drawn without a depth test, so they land over every window. Each overlay takes
	// its own image guard.
	for (auto &entry : sys->ws_control.overlays) {
		svc_ws_overlay_entry &o = entry.second;
		image_guard image(sys, o.swapchain, o.copy);
		if (image.srv() == nullptr) {
			continue;
		}
		float rect[4] = {};
		svc_compose_overlay_rect(o.width, o.height, o.anchor_x, o.anchor_y, o.pivot_x, o.pivot_y,
		                         sys->base.info.display_width_m, sys->base.info.display_height_m, v.view_w, v.view_h,
		                         rect);
		svc_context_lock context(sys);
		for (uint32_t r = 0; r < v.rows; r++) {
			for (uint32_t col = 0; col < v.columns; col++) {
				// Grid cells past the tile cap are skipped.
				if (r * v.columns + col >= v.tiles) {
					continue;
				}
				const svc_rect_px tile = tile_rect(v, col, r);
				svc_blit_cb cb = {};
				const float half = static_cast<float>(image.w()) / 2.0f;
				// A side-by-side image gives its left half to even columns and its right half to
				// odd ones: a 2000-wide image gives 1000 to each.
				cb.src_rect[0] = o.side_by_side && col % 2 == 1 ? half : 0.0f;
				cb.src_rect[2] = o.side_by_side ? half : static_cast<float>(image.w());
				cb.src_rect[3] = static_cast<float>(image.h());
				cb.dst_offset[0] = static_cast<float>(tile.x) + rect[0];
				cb.dst_offset[1] = static_cast<float>(tile.y) + rect[1];
				cb.src_size[0] = static_cast<float>(image.w());
				cb.src_size[1] = static_cast<float>(image.h());
				cb.dst_size[0] = static_cast<float>(mc->atlas_width);
				cb.dst_size[1] = static_cast<float>(mc->atlas_height);
				cb.dst_rect_wh[0] = rect[2];
				cb.dst_rect_wh[1] = rect[3];
				svc_compose_draw d;
				d.cb = &cb;
				d.srv = image.srv();
				d.blend = SVC_BLEND_PREMULTIPLIED;
				d.scissor = tile;
				svc_compose_draw_one(sys, mc, d);
			}
		}
	}
}

void
draw_cursor(d3d11_service_system *sys, d3d11_multi_compositor *mc, const compose_view &v)
{
	svc_ws_cursor &cur = sys->ws_control.cursor;
	if (!cur.visible) {
		return;
	}
	image_guard image(sys, cur.swapchain, cur.copy);
	if (image.srv() == nullptr) {
		return;
	}
	// These are used when no predicted eye positions are available.
	kvb_vec3 eye0 = {-0.032f, 0.0f, 0.6f};
	kvb_vec3 eye1 = {0.032f, 0.0f, 0.6f};
	float l[3] = {}, r[3] = {};
	if (comp_d3d11_service_get_predicted_eye_positions_for_client(&sys->base, nullptr, l, r)) {
		eye0 = {l[0], l[1], l[2]};
		eye1 = {r[0], r[1], r[2]};
	}
	const float pw = sys->base.info.display_width_m > 0.0f ? sys->base.info.display_width_m : 0.7f;
	// Cursor size goes from metres to view pixels: 0.02 m on a 0.7 m display with a 1920-wide view
	// is about 54.9 px. A zero display width falls back to 0.7 m.
	const float size = cur.size / pw * static_cast<float>(v.view_w);
	POINT p = {};
	if (mc->hwnd == nullptr || !GetCursorPos(&p) || !ScreenToClient(mc->hwnd, &p)) {
		return;
	}
	// The client cursor position is scaled from panel pixels to view pixels. Then the hotspot
	// fraction of the size is subtracted so the hotspot sits on the point.
	const float x = static_cast<float>(p.x) * static_cast<float>(v.view_w) / static_cast<float>(v.panel.w_px) -
	                size * cur.hotspot_x;
	const float y = static_cast<float>(p.y) * static_cast<float>(v.view_h) / static_cast<float>(v.panel.h_px) -
	                size * cur.hotspot_y;
	const float depth = sys->ws_control.cursor_depth_enabled ? sys->ws_control.cursor_depth : 0.0f;
	const float parallax = svc_compose_cursor_parallax_px(eye0, eye1, depth, sys->base.info.display_width_m, v.view_w);
	svc_context_lock context(sys);
	for (uint32_t g = 0; g < v.tiles; g++) {
		const uint32_t col = g % v.columns;
		const svc_rect_px tile = tile_rect(v, col, g / v.columns);
		svc_blit_cb cb = {};
		cb.src_rect[2] = static_cast<float>(image.w());
		cb.src_rect[3] = static_cast<float>(image.h());
		// Parallax is added in even columns and subtracted in odd ones.
		cb.dst_offset[0] = static_cast<float>(tile.x) + x + (col % 2 == 0 ? parallax : -parallax);
		cb.dst_offset[1] = static_cast<float>(tile.y) + y;
		cb.src_size[0] = static_cast<float>(image.w());
		cb.src_size[1] = static_cast<float>(image.h());
		cb.dst_size[0] = static_cast<float>(mc->atlas_width);
		cb.dst_size[1] = static_cast<float>(mc->atlas_height);
		cb.dst_rect_wh[0] = cb.dst_rect_wh[1] = size;
		// A positive depth fraction adds a white glow whose alpha is that fraction.
		if (sys->ws_control.cursor_depth_fraction > 0.0f) {
			cb.glow_intensity = 1.0f;
			cb.glow_color[0] = cb.glow_color[1] = cb.glow_color[2] = 1.0f;
			cb.glow_color[3] = sys->ws_control.cursor_depth_fraction;
		}
		svc_compose_draw d;
		d.cb = &cb;
		d.srv = image.srv();
		d.blend = SVC_BLEND_ALPHA;
		d.scissor = tile;
		svc_compose_draw_one(sys, mc, d);
	}
}

void
compose(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	svc_layer_pipeline *p = sys->pipeline;
	// Nothing is drawn, not even the clear, without a ready pipeline, an atlas target and a
	// non-zero atlas width.
	if (p == nullptr || !p->resources_ok || !p->shaders_ok || !mc->combined_atlas_rtv || mc->atlas_width == 0) {
		return;
	}
	const int64_t now = svc_pipeline_now_ns();
	int order[SVC_MAX_SLOTS];
	uint32_t visible = 0;
	uint32_t honest = 0; // visible applications whose atlas is honest sRGB
	for (int i = 0; i < SVC_MAX_SLOTS; i++) {
		const d3d11_multi_client_slot &s = mc->slots[i];
		// Visible means active, not minimized and shown. Only application slots count toward
		// honest.
		if (s.active && !s.minimized && s.visible()) {
			order[visible++] = i;
			if (!s.is_capture && s.client != nullptr && s.client->atlas_srgb.load()) {
				honest++;
			}
		}
	}
	const int32_t caps = panel_encoding_caps(mc);
	// The linear model needs a panel processor; without one the round always uses passthrough.
	const bool linear = mc->panel_dp != nullptr && svc_compose_linear_model(caps, visible, honest);
	note_color_model(linear, caps, visible, honest);
	{
		svc_context_lock context(sys);
		ID3D11DeviceContext *ctx = sys->context.get();
		const float clear_b[4] = {0.01034f, 0.01034f, 0.01034f, 1.0f};
		const float clear_a[4] = {0.102f, 0.102f, 0.102f, 1.0f};
		// The clear colour follows the model, and depth is cleared to 1.0. The linear flag is put
		// in constant buffer slot 1, which every draw of the round reads.
		ctx->ClearRenderTargetView(mc->combined_atlas_rtv.get(), linear ? clear_b : clear_a);
		if (mc->atlas_dsv) {
			ctx->ClearDepthStencilView(mc->atlas_dsv.get(), D3D11_CLEAR_DEPTH, 1.0f, 0);
		}
		const float lin[4] = {linear ? 1.0f : 0.0f, 0.0f, 0.0f, 0.0f};
		upload_cb(ctx, p->color_cb.get(), lin, sizeof(lin));
		ID3D11Buffer *b = p->color_cb.get();
		ctx->PSSetConstantBuffers(1, 1, &b);
	}
	if (visible == 0) {
		// Without a font atlas, an empty workspace stays as the plain cleared atlas.
		if (mc->font_atlas_srv) {
			multi_compositor_draw_empty_screen(sys, mc);
		}
		return;
	}
	// Farthest first; equal depths keep no particular order.
	for (uint32_t a = 0; a < visible; a++) {
		for (uint32_t b = a + 1; b < visible; b++) {
			if (mc->slots[order[a]].position[2] > mc->slots[order[b]].position[2]) {
				std::swap(order[a], order[b]);
			}
		}
	}
	const compose_view v = round_view(sys, mc);
	if (v.view_w == 0 || v.view_h == 0) {
		return;
	}
	// Each window's chrome is drawn right after that window and before the next one.
	for (uint32_t k = 0; k < visible; k++) {
		draw_window(sys, mc, v, order[k], now);
		draw_chrome(sys, mc, v, order[k]);
	}
	// Overlays and then the cursor go over all windows, so the cursor ends up on top.
	draw_overlays(sys, mc, v);
	draw_cursor(sys, mc, v);
}

} // namespace

ID3D11ShaderResourceView *
service_snapshot_swapchain_image(d3d11_service_system *sys,
                                 kvb_swapchain *xsc,
                                 uint32_t image_index,
                                 svc_image_copy *cache)
{
	d3d11_service_swapchain *sc = svc_swapchain_checked(xsc);
	// Indices beyond the swapchain's image count or SVC_MAX_IMAGES give null.
	if (sys == nullptr || cache == nullptr || sc == nullptr || image_index >= sc->base.base.image_count ||
	    image_index >= SVC_MAX_IMAGES || !sc->images[image_index].texture) {
		return nullptr;
	}
	svc_image &img = sc->images[image_index];
	D3D11_TEXTURE2D_DESC d = {};
	img.texture->GetDesc(&d);
	const DXGI_FORMAT format = d.Format != DXGI_FORMAT_UNKNOWN ? d.Format : DXGI_FORMAT_R8G8B8A8_UNORM;
	// The copy is rebuilt when the size or format changes. A rebuilt copy is invalid until its
	// first successful copy, and a creation failure leaves the cache empty.
	if (!cache->texture || cache->w != d.Width || cache->h != d.Height || cache->format != format) {
		*cache = svc_image_copy();
		const D3D11_TEXTURE2D_DESC t =
		    d3d_texture2d_desc(d.Width, d.Height, format, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
		// The copy is seen as the image's own view sees it (a typeless image
		// needs the view's format).
		D3D11_SHADER_RESOURCE_VIEW_DESC vd = {};
		D3D11_SHADER_RESOURCE_VIEW_DESC *pvd = nullptr;
		if (img.srv) {
			img.srv->GetDesc(&vd);
			// The image's view description is reused, but narrowed to a single-mip 2D view to
			// match the copy.
			vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
			vd.Texture2D.MostDetailedMip = 0;
			vd.Texture2D.MipLevels = 1;
			pvd = &vd;
		}
		if (FAILED(sys->device->CreateTexture2D(&t, nullptr, cache->texture.put())) ||
		    FAILED(sys->device->CreateShaderResourceView(cache->texture.get(), pvd, cache->srv.put()))) {
			*cache = svc_image_copy();
			return nullptr;
		}
		cache->w = d.Width;
		cache->h = d.Height;
		cache->format = format;
	}
	IDXGIKeyedMutex *km = img.keyed_mutex.get();
	// No wait on key 0. While the image is busy the previous copy, if valid, is returned again.
	const bool acquired = km != nullptr && km->AcquireSync(0, 0) == S_OK;
	if (km == nullptr || acquired) {
		svc_context_lock context(sys);
		// Slice 0, mip 0 of the image into the copy's only subresource.
		sys->context->CopySubresourceRegion(cache->texture.get(), 0, 0, 0, 0, img.texture.get(), 0, nullptr);
		cache->valid = true;
	}
	if (acquired) {
		km->ReleaseSync(0);
	}
	return cache->valid ? cache->srv.get() : nullptr;
}

bool
svc_compose_draw_one(d3d11_service_system *sys, d3d11_multi_compositor *mc, const svc_compose_draw &d)
{
	svc_layer_pipeline *p = sys->pipeline;
	ID3D11DeviceContext *ctx = sys->context.get();
	// Returns false only on a null constant block or a failed map; nothing is drawn then.
	if (d.cb == nullptr || !upload_cb(ctx, p->blit_cb.get(), d.cb, sizeof(*d.cb))) {
		return false;
	}
	ID3D11RenderTargetView *rtv = mc->combined_atlas_rtv.get();
	// Every pipeline state is set again on each draw because the immediate context is shared
	// between draws. The depth buffer is bound only for depth-tested draws.
	ctx->OMSetRenderTargets(1, &rtv, d.depth_test ? mc->atlas_dsv.get() : nullptr);
	D3D11_VIEWPORT vp = {0.0f, 0.0f, static_cast<float>(mc->atlas_width), static_cast<float>(mc->atlas_height), 0.0f, 1.0f};
	ctx->RSSetViewports(1, &vp);
	D3D11_RECT scissor = {static_cast<LONG>(d.scissor.x), static_cast<LONG>(d.scissor.y),
	                      static_cast<LONG>(d.scissor.x + d.scissor.w), static_cast<LONG>(d.scissor.y + d.scissor.h)};
	ctx->RSSetScissorRects(1, &scissor);
	ctx->RSSetState(p->rasterizer.get());
	const float factor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	ctx->OMSetBlendState(p->blend[d.blend].get(), factor, 0xFFFFFFFFu);
	ctx->OMSetDepthStencilState(d.depth_test ? p->depth_test.get() : p->depth_off.get(), 0);
	ctx->IASetInputLayout(nullptr);
	ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	ID3D11Buffer *bufs[2] = {p->blit_cb.get(), p->color_cb.get()};
	ID3D11SamplerState *s = p->linear.get();
	ctx->VSSetShader(p->blit_vs.get(), nullptr, 0);
	ctx->VSSetConstantBuffers(0, 1, bufs);
	// A draw's own pixel shader replaces the blit shader when one is given. Slot 0 holds the blit
	// constants and slot 1 the colour-model flag.
	ctx->PSSetShader(d.ps != nullptr ? d.ps : p->blit_ps.get(), nullptr, 0);
	ctx->PSSetConstantBuffers(0, 2, bufs);
	ID3D11ShaderResourceView *views[2] = {d.srv, d.hud};
	ctx->PSSetShaderResources(0, 2, views);
	ctx->PSSetSamplers(0, 1, &s);
	ctx->Draw(4, 0);
	// The views and the target are unbound after the draw, so the atlas is left bound nowhere for
	// the next user of the context.
	ID3D11ShaderResourceView *none[2] = {nullptr, nullptr};
	ctx->PSSetShaderResources(0, 2, none);
	ID3D11RenderTargetView *no_rtv = nullptr;
	ctx->OMSetRenderTargets(1, &no_rtv, nullptr);
	return true;
}

void
multi_compositor_compose(struct d3d11_service_system *sys, struct d3d11_multi_compositor *mc)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr || mc == nullptr) {
		return;
	}
	// The inner catch logs and ends the round. The outer guard catches whatever escapes it.
	try {
		compose(sys, mc);
	} catch (...) {
		U_LOG_E("multi_compositor_compose: caught an exception");
	}
}
U_GUARD_CATCH_VOID
