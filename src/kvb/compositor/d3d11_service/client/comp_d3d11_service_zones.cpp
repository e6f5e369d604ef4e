// The zones frame (comp_d3d11_service_internal.h): a frame of zone-3D and
// local-2D layers turned into an ordinary view atlas for the display
// processor, while the zone mask says where to weave 3D.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_round_rules.h"
#include "comp_d3d11_service_shaders.h"

#include "u_logging.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Upper bound on keyed mutexes one frame may hold; lock() refuses past it, which makes the whole
// frame skip.
constexpr size_t kMaxLocked = 1024;

// The image a view names, when it exists with a shader view.
svc_image *
view_image(kvb_swapchain *xsc, uint32_t index)
{
	// A null swapchain or an index past SVC_MAX_IMAGES yields null, and so does an image lacking a
	// texture or a shader view; the lock pass ignores such views, the draw pass counts them as
	// skipped.
	if (xsc == nullptr || index >= SVC_MAX_IMAGES) {
		return nullptr;
	}
	svc_image &img = svc_swapchain(xsc)->images[index];
	return img.texture && img.srv ? &img : nullptr;
}

// The keyed mutexes a frame holds: each image once, at most 1024.
struct lock_list
{
	// Images whose keyed mutex this frame acquired; release() frees them all together.
	std::vector<svc_image *> held;
	// Set when the compositor has a workspace sync fence and a nonzero target value; then
	// AcquireSync does not wait and the fence is checked once per frame.
	bool fence_gated = false;
	ID3D11Fence *fence = nullptr;
	uint64_t value = 0;
	bool fence_checked = false;

	bool
	holds(const svc_image *img) const
	{
		return std::find(held.begin(), held.end(), img) != held.end();
	}

	// Locks the image's keyed mutex when it has one; true when the image may
	// be read.
	bool
	lock(kvb_swapchain *xsc, svc_image *img)
	{
		d3d11_service_swapchain *sc = svc_swapchain(xsc);
		// Swapchains the service does not own, images without a keyed mutex and images already
		// held count as readable without a new acquire, so an image named by several views is
		// locked once.
		if (!sc->service_owned || !img->keyed_mutex || holds(img)) {
			return true;
		}
		if (held.size() >= kMaxLocked) {
			return false;
		}
		// Key 0, waiting 0 ms when fence-gated, else 4 ms; any result but S_OK, including a
		// timeout, fails the lock.
		const HRESULT hr = img->keyed_mutex->AcquireSync(0, fence_gated ? 0 : 4);
		if (hr != S_OK) {
			return false;
		}
		// Recorded before the fence check, so a fence failure still leaves the image in held for
		// release() to free.
		held.push_back(img);
		if (fence_gated && !fence_checked) {
			fence_checked = true;
			// The fence is read only on the first successful acquire; if it has not reached value,
			// that lock reports false.
			if (fence->GetCompletedValue() < value) {
				return false;
			}
		}
		return true;
	}

	void
	release()
	{
		for (svc_image *img : held) {
			img->keyed_mutex->ReleaseSync(0);
		}
		held.clear();
	}
};

bool
is_zone(const comp_layer &l)
{
	// Only zone-3D and local-2D layers take part in this frame; every other layer type is passed
	// over.
	return l.data.type == KVB_LAYER_ZONE_3D || l.data.type == KVB_LAYER_LOCAL_2D;
}

svc_blit_cb
blit_constants(const kvb_sub_image &sub, const D3D11_TEXTURE2D_DESC &src, const svc_zone_dest &d, uint32_t aw, uint32_t ah)
{
	svc_blit_cb cb = {};
	cb.src_rect[0] = static_cast<float>(sub.rect.x);
	cb.src_rect[1] = static_cast<float>(sub.rect.y);
	cb.src_rect[2] = static_cast<float>(sub.rect.w);
	cb.src_rect[3] = static_cast<float>(sub.rect.h);
	cb.dst_offset[0] = d.x;
	cb.dst_offset[1] = d.y;
	cb.src_size[0] = static_cast<float>(src.Width);
	cb.src_size[1] = static_cast<float>(src.Height);
	cb.dst_size[0] = static_cast<float>(aw);
	cb.dst_size[1] = static_cast<float>(ah);
	cb.dst_rect_wh[0] = d.w;
	cb.dst_rect_wh[1] = d.h;
	cb.corner_aspect = 1.0f;
	return cb;
}

} // namespace

bool
service_composite_zones_frame(d3d11_service_system *sys,
                              d3d11_service_compositor *c,
                              bool overlay,
                              uint32_t *content_w,
                              uint32_t *content_h)
{
	d3d11_client_render_resources &r = c->render;
	svc_layer_pipeline *p = sys->pipeline;
	// Without the atlas, its render target or the blit shaders nothing can be drawn, and the frame
	// is refused.
	if (!r.atlas || !r.atlas_rtv || p == nullptr || !p->blit_vs || !p->blit_ps) {
		return false;
	}
	// A tile count of 0 is treated as 1, so the divisions below stay defined.
	const uint32_t cols = sys->tile_columns == 0 ? 1 : sys->tile_columns;
	const uint32_t rows = sys->tile_rows == 0 ? 1 : sys->tile_rows;
	// For example a 3840x2160 atlas with 2 columns and 1 row gives 1920x2160 slots.
	const uint32_t slot_w = r.atlas_width / cols;
	const uint32_t slot_h = r.atlas_height / rows;
	if (slot_w == 0 || slot_h == 0) {
		return false;
	}

	// The canvas: the window's client area, else the layers' union.
	const comp_layer_accum &la = c->layers;
	std::vector<svc_zone_rect> rects;
	for (uint32_t i = 0; i < la.layer_count; i++) {
		const kvb_layer_data &d = la.layers[i].data;
		const kvb_rect &k = d.type == KVB_LAYER_ZONE_3D ? d.zone_3d.zone_rect : d.local_2d.rect;
		if (is_zone(la.layers[i])) {
			rects.push_back({k.x, k.y, k.w, k.h});
		}
	}
	uint32_t ww = 0, wh = 0;
	RECT wr = {};
	HWND hwnd = static_cast<HWND>(r.hwnd != nullptr ? r.hwnd : c->app_hwnd);
	// The window size counts only for a non-empty client rect; otherwise it stays 0x0 and
	// svc_rule_zones_canvas works from the zone rects alone.
	if (hwnd != nullptr && GetClientRect(hwnd, &wr) && wr.right > wr.left && wr.bottom > wr.top) {
		ww = static_cast<uint32_t>(wr.right - wr.left);
		wh = static_cast<uint32_t>(wr.bottom - wr.top);
	}
	uint32_t canvas_w = 0, canvas_h = 0;
	if (!svc_rule_zones_canvas(ww, wh, rects.data(), static_cast<uint32_t>(rects.size()), &canvas_w, &canvas_h)) {
		return false;
	}
	const svc_zones_fit fit = svc_rule_zones_fit(slot_w, slot_h, canvas_w, canvas_h);
	const uint32_t tiles = svc_rule_zones_tiles(sys->hw_3d, cols, rows);

	lock_list locks;
	locks.fence_gated = c->workspace_sync_fence && c->workspace_sync_value != 0;
	locks.fence = c->workspace_sync_fence.get();
	locks.value = c->workspace_sync_value;

	// Every image is locked before anything is drawn: a frame that cannot
	// have all of them is not composed this time.
	for (uint32_t i = 0; i < la.layer_count; i++) {
		const comp_layer &l = la.layers[i];
		if (!is_zone(l)) {
			continue;
		}
		const bool zone = l.data.type == KVB_LAYER_ZONE_3D;
		// A zone layer locks min(tiles, view_count, COMP_LAYER_MAX_SWAPCHAINS) views; a local-2D
		// layer locks only its single image.
		const uint32_t n = zone ? std::min(tiles, std::min<uint32_t>(l.data.view_count, COMP_LAYER_MAX_SWAPCHAINS)) : 1;
		for (uint32_t v = 0; v < n; v++) {
			const kvb_sub_image &sub = zone ? l.data.zone_3d.v[v].sub : l.data.local_2d.sub;
			svc_image *img = view_image(l.sc_array[v], sub.image_index);
			// A missing image is not a failure, but one failed lock releases everything already
			// held and drops the frame.
			if (img != nullptr && !locks.lock(l.sc_array[v], img)) {
				locks.release();
				return false;
			}
		}
	}

	uint32_t zones = 0, local2d = 0, blits = 0, skipped = 0;
	// Overlay frames start as decided, so they never change c->color_encoded.
	bool encoding_decided = overlay;
	{
		// The resources lock is taken before the context lock.
		std::lock_guard<std::mutex> resources(c->resources_lock);
		svc_context_lock guard(sys);
		ID3D11DeviceContext *ctx = sys->context.get();
		// An overlay draws over what the atlas already holds; otherwise the atlas is cleared to
		// transparent black first.
		if (!overlay) {
			const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
			ctx->ClearRenderTargetView(r.atlas_rtv.get(), clear);
		}
		for (uint32_t i = 0; i < la.layer_count; i++) {
			const comp_layer &l = la.layers[i];
			if (!is_zone(l)) {
				continue;
			}
			const bool zone = l.data.type == KVB_LAYER_ZONE_3D;
			const kvb_rect &k = zone ? l.data.zone_3d.zone_rect : l.data.local_2d.rect;
			// Tile 0's destination serves only to drop layers whose scaled rect has no area.
			const svc_zone_dest size = svc_rule_zones_dest({k.x, k.y, k.w, k.h}, fit.scale, 0, cols, slot_w, slot_h);
			if (!(size.w > 0.0f && size.h > 0.0f)) {
				continue;
			}
			const svc_blend blend = (l.data.flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0
			                            ? SVC_BLEND_ALPHA
			                            : SVC_BLEND_PREMULTIPLIED;
			// flip_y is only ever set here, never cleared.
			if (l.data.flip_y) {
				c->flip_y = true;
			}
			// A local-2D layer is blitted once per tile, always from view 0.
			const uint32_t n = zone ? std::min(tiles, std::min<uint32_t>(l.data.view_count, COMP_LAYER_MAX_SWAPCHAINS)) : tiles;
			for (uint32_t t = 0; t < n; t++) {
				// A zone view goes to its own tile; a flat region's one
				// image to every tile.
				const uint32_t v = zone ? t : 0;
				const kvb_sub_image &sub = zone ? l.data.zone_3d.v[v].sub : l.data.local_2d.sub;
				svc_image *img = view_image(l.sc_array[v], sub.image_index);
				// Images locked in the first pass are already held, so this lock returns true
				// immediately.
				if (img == nullptr || !locks.lock(l.sc_array[v], img)) {
					skipped++;
					continue;
				}
				D3D11_TEXTURE2D_DESC sd = {};
				img->texture->GetDesc(&sd);
				if (!encoding_decided) {
					// The atlas has no sRGB-typed view here: the image's
					// own format decides.
					encoding_decided = true;
					// The first image actually blitted decides color_encoded for the frame.
					c->color_encoded = svc_rule_is_srgb_format(sd.Format);
				}
				const svc_zone_dest d = svc_rule_zones_dest({k.x, k.y, k.w, k.h}, fit.scale, t, cols, slot_w, slot_h);
				const svc_blit_cb cb = blit_constants(sub, sd, d, r.atlas_width, r.atlas_height);
				svc_draw_blit(ctx, p, r.atlas_rtv.get(), r.atlas_width, r.atlas_height, img->srv.get(), cb,
				              sd.ArraySize > 1, blend);
				blits++;
			}
			// Counted per layer even when every one of its tiles was skipped.
			zone ? zones++ : local2d++;
		}
		// Keyed mutexes are released while the context lock is still held, after the last draw has
		// been issued.
		locks.release();
	}

	// exchange stores this frame's count, so the line is logged only when the blit count changes
	// from the previous frame.
	if (sys->zones_logged_blits.exchange(blits) != blits) {
		U_LOG_W("ZONES SVC: zones-frame composite, canvas=%ux%u scale=%.3f zones=%u local2d=%u slot=%ux%u "
		        "content=%ux%u blits=%u skipped=%u workspace=%d",
		        canvas_w, canvas_h, fit.scale, zones, local2d, slot_w, slot_h, fit.content_w, fit.content_h, blits,
		        skipped, sys->workspace_active ? 1 : 0);
	}
	*content_w = fit.content_w;
	*content_h = fit.content_h;
	// The content size is written only on this successful path.
	return true;
}
