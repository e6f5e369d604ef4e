// Local-2D composition of the D3D12 compositor: the Local-2D layers under
// the first projection layer become the display processor's 2D backdrop;
// those over it are drawn into a scratch and laid over the woven image
// through a mask (the zones' wish or feather mask, the application's
// explicit mask, or the implicit mask of the Local-2D holes). The mask and
// the scratch are prepared before the weave and composited after it, on the
// application's device.
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_zones.h"

#include "comp_d3d12_renderer_internal.h"

#include "util/u_debug.h"
#include "util/u_logging.h"
#include "d3d_com.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

using hvn::d3d::com_release;

namespace {

unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

// Tags of the composite's bail-outs, each logged once per process.
enum bail_tag
{
	BAIL_DST = 0,
	BAIL_RENDERER,
	BAIL_G1,
	BAIL_G2,
	BAIL_G3,
	BAIL_G4,
	BAIL_G5,
	BAIL_G6,
	BAIL_G7,
	BAIL_COUNT,
};

const char *const kBailNames[BAIL_COUNT] = {"dst", "renderer", "g1", "g2", "g3", "g4", "g5", "g6", "g7"};
std::atomic<uint32_t> g_bails_logged{0};
std::atomic<bool> g_format_logged{false};
std::atomic<bool> g_composite_logged{false};
std::atomic<bool> g_backdrop_logged{false};

bool
bail(comp_d3d12_compositor *c, bail_tag tag, bool reuse, bool prepare)
{
	const uint32_t bit = 1u << tag;
	c->local2d.bail_logged |= bit;
	if ((g_bails_logged.fetch_or(bit) & bit) == 0) {
		U_LOG_W("#875 composite bail[%s] reuse=%d prepare=%d", kBailNames[tag], reuse ? 1 : 0, prepare ? 1 : 0);
	}
	return false;
}

HWND
window_of(const comp_d3d12_compositor *c)
{
	return c->app_hwnd != nullptr ? c->app_hwnd : c->tracking_hwnd;
}

// Limits a size to the window's client size when it has one.
void
limit_to_client(const comp_d3d12_compositor *c, uint32_t *io_w, uint32_t *io_h)
{
	RECT r = {};
	HWND hwnd = window_of(c);
	if (hwnd != nullptr && GetClientRect(hwnd, &r) && r.right > r.left && r.bottom > r.top) {
		*io_w = std::min(*io_w, (uint32_t)(r.right - r.left));
		*io_h = std::min(*io_h, (uint32_t)(r.bottom - r.top));
	}
}

void
scratch_release(d3d12_scratch *s)
{
	com_release(s->rtv_heap);
	com_release(s->texture);
	s->width = 0;
	s->height = 0;
	s->format = 0;
}

// Keeps or (re)makes a scratch of width x height in format, resting in
// PIXEL_SHADER_RESOURCE; with render_target it has an RTV. The failed
// HRESULT (logged with label), else S_OK.
HRESULT
scratch_ensure(ID3D12Device *device,
               d3d12_scratch *s,
               uint32_t width,
               uint32_t height,
               uint32_t format,
               bool render_target,
               const wchar_t *name,
               const char *label)
{
	if (s->texture != nullptr && s->width == width && s->height == height && s->format == format) {
		return S_OK;
	}
	scratch_release(s);
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = width;
	rd.Height = height;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = (DXGI_FORMAT)format;
	rd.SampleDesc.Count = 1;
	rd.Flags = render_target ? D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET : D3D12_RESOURCE_FLAG_NONE;
	HRESULT hr = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
	                                             D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
	                                             __uuidof(ID3D12Resource), reinterpret_cast<void **>(&s->texture));
	if (FAILED(hr)) {
		s->texture = nullptr;
		if (render_target) {
			U_LOG_W("%s scratch alloc (%ux%u) failed: 0x%08x", label, width, height, hr_bits(hr));
		} else {
			U_LOG_W("%s: scratch alloc (%ux%u fmt=%u) failed: 0x%08x", label, width, height, format, hr_bits(hr));
		}
		return hr;
	}
	s->texture->SetName(name);
	if (render_target) {
		D3D12_DESCRIPTOR_HEAP_DESC hd = {};
		hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
		hd.NumDescriptors = 1;
		hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(&s->rtv_heap));
		if (FAILED(hr)) {
			s->rtv_heap = nullptr;
			U_LOG_W("%s scratch RTV heap failed: 0x%08x", label, hr_bits(hr));
			scratch_release(s);
			return hr;
		}
		device->CreateRenderTargetView(s->texture, nullptr, s->rtv_heap->GetCPUDescriptorHandleForHeapStart());
	}
	s->width = width;
	s->height = height;
	s->format = format;
	s->allocations++;
	return S_OK;
}

// Clears a scratch to transparent and draws the Local-2D layers that
// select picks into it, in one submission; false when a draw failed.
template <typename F>
bool
draw_local2d_layers(comp_d3d12_compositor *c, d3d12_scratch *s, F select)
{
	if (comp_d3d12_reset_list(c) != KVB_SUCCESS) {
		return false;
	}
	ID3D12GraphicsCommandList *list = c->list;
	comp_d3d12_transition(list, s->texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
	                      D3D12_RESOURCE_STATE_RENDER_TARGET);
	const D3D12_CPU_DESCRIPTOR_HANDLE rtv = s->rtv_heap->GetCPUDescriptorHandleForHeapStart();
	const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	list->ClearRenderTargetView(rtv, clear, 0, nullptr);
	comp_d3d12_renderer_local2d_begin(c->renderer, list);
	bool ok = true;
	for (uint32_t i = 0; i < c->layers.layer_count; i++) {
		const comp_layer &l = c->layers.layers[i];
		if (l.data.type != KVB_LAYER_LOCAL_2D || !select(i)) {
			continue;
		}
		if (comp_d3d12_renderer_flatten_local_2d(c->renderer, list, (uint64_t)rtv.ptr, &l, s->width, s->height) !=
		    KVB_SUCCESS) {
			ok = false;
		}
	}
	comp_d3d12_transition(list, s->texture, D3D12_RESOURCE_STATE_RENDER_TARGET,
	                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	return comp_d3d12_submit_and_wait(c) == KVB_SUCCESS && ok;
}

bool
present_opaque()
{
	static const bool on = debug_get_bool_option("HVN_PRESENT_OPAQUE", false);
	return on;
}

const char *
source_name(d3d12_mask_source s)
{
	switch (s) {
	case D3D12_MASK_SOURCE_ZONE: return "zone";
	case D3D12_MASK_SOURCE_EXPLICIT: return "explicit";
	default: return "implicit";
	}
}

uint32_t
mode_of(d3d12_mask_source s)
{
	return s == D3D12_MASK_SOURCE_ZONE ? 2u : s == D3D12_MASK_SOURCE_EXPLICIT ? 0u : 1u;
}

// Before the weave: the mask and the Local-2D scratch of this frame.
bool
prepare_composite(comp_d3d12_compositor *c, uint32_t canvas_w, uint32_t canvas_h)
{
	d3d12_local2d_state *s = &c->local2d;
	d3d12_zone_state *z = &c->zones;
	s->composite_mask = nullptr;
	s->source = D3D12_MASK_SOURCE_NONE;
	const bool explicit_mask = z->explicit_mask != nullptr && d3d12_zone_mask_copy(z->explicit_mask, nullptr, nullptr) != nullptr;
	if (!z->has_zone_3d && !explicit_mask && !z->has_local_2d) {
		return bail(c, BAIL_G1, false, true);
	}
	if (c->renderer == nullptr) {
		return bail(c, BAIL_RENDERER, false, true);
	}
	const int32_t first = comp_native_first_projection_index(&c->layers);
	ID3D12Resource *mask = nullptr;
	d3d12_mask_source source = D3D12_MASK_SOURCE_NONE;
	if (z->has_zone_3d) {
		source = D3D12_MASK_SOURCE_ZONE;
		kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
		float feathers[COMP_NATIVE_MAX_MASK_RECTS];
		const uint32_t n = comp_native_zone_rects(&c->layers, rects, feathers, COMP_NATIVE_MAX_MASK_RECTS);
		bool feathered = false;
		for (uint32_t i = 0; i < n; i++) {
			feathered = feathered || feathers[i] > 0.0f;
		}
		mask = feathered ? d3d12_update_zone_feather_mask(c, rects, feathers, n, canvas_w, canvas_h) : z->current;
		if (mask == nullptr) {
			mask = d3d12_update_zone_wish_mask(c, rects, n, canvas_w, canvas_h);
		}
	} else if (explicit_mask) {
		source = D3D12_MASK_SOURCE_EXPLICIT;
		mask = d3d12_zone_mask_copy(z->explicit_mask, nullptr, nullptr);
	} else {
		source = D3D12_MASK_SOURCE_IMPLICIT;
		kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
		const uint32_t n = comp_native_local2d_rects(&c->layers, first, true, rects, COMP_NATIVE_MAX_MASK_RECTS);
		mask = n > 0 ? d3d12_update_implicit_mask(c, rects, n, canvas_w, canvas_h) : nullptr;
	}
	if (mask == nullptr) {
		return bail(c, BAIL_G4, false, true);
	}
	if (FAILED(scratch_ensure(c->device, &s->local2d, canvas_w, canvas_h, DXGI_FORMAT_R8G8B8A8_UNORM, true,
	                          L"HVN.local2d_scratch", "local2d"))) {
		return bail(c, BAIL_G5, false, true);
	}
	// With zone-3D layers every Local-2D layer is content; otherwise those at
	// or after the first projection layer.
	const bool every = z->has_zone_3d || first < 0;
	if (!draw_local2d_layers(c, &s->local2d, [&](uint32_t i) { return every || (int32_t)i >= first; })) {
		return bail(c, BAIL_G7, false, true);
	}
	s->composite_mask = mask;
	s->source = source;
	s->canvas_width = canvas_w;
	s->canvas_height = canvas_h;
	return true;
}

} // namespace

void
d3d12_local2d_content_key(comp_d3d12_compositor *c,
                          int32_t first_projection,
                          bool over,
                          uint32_t canvas_width,
                          uint32_t canvas_height,
                          kvb_rect *out_union,
                          uint64_t *out_key)
{
	kvb_rect u = {};
	const uint64_t key =
	    comp_native_local2d_signature(&c->layers, first_projection, over, canvas_width, canvas_height, &u);
	if (out_union != nullptr) {
		*out_union = u;
	}
	if (out_key != nullptr) {
		*out_key = key;
	}
}

ID3D12Resource *
d3d12_flatten_backdrop_2d(comp_d3d12_compositor *c, uint32_t width, uint32_t height, uint32_t *out_width, uint32_t *out_height)
{
	d3d12_local2d_state *s = &c->local2d;
	bool has_local2d = false;
	comp_native_layer_kinds(&c->layers, &has_local2d, nullptr);
	if (!has_local2d || c->renderer == nullptr) {
		return nullptr;
	}
	const int32_t first = comp_native_first_projection_index(&c->layers);
	if (first < 0) {
		return nullptr;
	}
	bool under = false;
	for (int32_t i = 0; i < first; i++) {
		under = under || c->layers.layers[i].data.type == KVB_LAYER_LOCAL_2D;
	}
	if (!under) {
		return nullptr;
	}
	limit_to_client(c, &width, &height);
	if (width == 0 || height == 0) {
		return nullptr;
	}
	if (FAILED(scratch_ensure(c->device, &s->backdrop, width, height, DXGI_FORMAT_R8G8B8A8_UNORM, true,
	                          L"HVN.backdrop_scratch", "backdrop"))) {
		return nullptr;
	}
	// Unchanged content is not drawn again.
	uint64_t key = 0;
	d3d12_local2d_content_key(c, first, false, width, height, nullptr, &key);
	if (key != s->backdrop_key || s->backdrop_width != width || s->backdrop_height != height) {
		if (!draw_local2d_layers(c, &s->backdrop, [&](uint32_t i) { return (int32_t)i < first; })) {
			s->backdrop_key = 0;
			return nullptr;
		}
		s->backdrop_key = key;
	}
	s->backdrop_width = width;
	s->backdrop_height = height;
	if (!g_backdrop_logged.exchange(true)) {
		U_LOG_W("D3D12 #491 part3: flattened 2D-under backdrop %ux%u (handed to DP set_background_2d)", width, height);
	}
	*out_width = width;
	*out_height = height;
	return s->backdrop.texture;
}

bool
d3d12_composite_zone_mask(comp_d3d12_compositor *c,
                          bool reuse,
                          bool prepare,
                          ID3D12Resource *target,
                          uint64_t target_rtv,
                          uint32_t state_before,
                          uint32_t state_after,
                          uint32_t canvas_width,
                          uint32_t canvas_height,
                          const kvb_rect *canvas_rect,
                          int32_t bridge_slot,
                          bool repaint)
{
	(void)bridge_slot; // the composite runs on the application's device
	(void)repaint;
	d3d12_local2d_state *s = &c->local2d;
	uint32_t cw = canvas_width, ch = canvas_height;
	limit_to_client(c, &cw, &ch);
	if (prepare) {
		if (cw == 0 || ch == 0) {
			s->composite_mask = nullptr;
			return bail(c, BAIL_G4, reuse, prepare);
		}
		return prepare_composite(c, cw, ch);
	}
	if (target == nullptr || target_rtv == 0) {
		return bail(c, BAIL_DST, reuse, prepare);
	}
	if (c->renderer == nullptr) {
		return bail(c, BAIL_RENDERER, reuse, prepare);
	}
	if (s->composite_mask == nullptr) {
		return bail(c, BAIL_G2, reuse, prepare);
	}
	const uint32_t format = (uint32_t)target->GetDesc().Format;
	if (format != DXGI_FORMAT_R8G8B8A8_UNORM && format != DXGI_FORMAT_B8G8R8A8_UNORM) {
		if (!g_format_logged.exchange(true)) {
			U_LOG_W("D3D12 zone mask: target format %u unsupported (composite PSOs cover R8G8B8A8/B8G8R8A8 UNORM) "
			        "\xe2\x80\x94 mask ignored",
			        format);
		}
		return bail(c, BAIL_G3, reuse, prepare);
	}
	// The prepared scratch and mask are canvas-sized: the draw keeps to them.
	cw = std::min(cw, s->canvas_width);
	ch = std::min(ch, s->canvas_height);
	const kvb_rect whole = {0, 0, (int32_t)cw, (int32_t)ch};
	kvb_rect region = {};
	if (!comp_native_clip_rect(canvas_rect != nullptr ? canvas_rect : &whole, cw, ch, &region)) {
		return bail(c, BAIL_G4, reuse, prepare);
	}
	if (FAILED(scratch_ensure(c->device, &s->woven, cw, ch, format, false, L"HVN.local2d_weave", "local2d weave"))) {
		return bail(c, BAIL_G6, reuse, prepare);
	}
	const uint32_t mode = mode_of(s->source);
	const bool opaque = c->transparent && present_opaque();
	if (!g_composite_logged.exchange(true)) {
		U_LOG_W("D3D12 Local2D composite: %ux%u region, %s mask, twod=%s (mode=%u split=%d)", region.w, region.h,
		        source_name(s->source), "local2d layers", mode, 0);
	}

	// The woven region, copied out so the pass can read it while it writes
	// the target.
	ID3D12GraphicsCommandList *list = c->list;
	const auto before = (D3D12_RESOURCE_STATES)state_before;
	const auto after = (D3D12_RESOURCE_STATES)state_after;
	comp_d3d12_transition(list, target, before, D3D12_RESOURCE_STATE_COPY_SOURCE);
	comp_d3d12_transition(list, s->woven.texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
	                      D3D12_RESOURCE_STATE_COPY_DEST);
	D3D12_TEXTURE_COPY_LOCATION dst = {};
	dst.pResource = s->woven.texture;
	dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	D3D12_TEXTURE_COPY_LOCATION src = {};
	src.pResource = target;
	src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
	const D3D12_BOX box = {(UINT)region.x, (UINT)region.y, 0, (UINT)(region.x + region.w), (UINT)(region.y + region.h),
	                       1};
	list->CopyTextureRegion(&dst, (UINT)region.x, (UINT)region.y, 0, &src, &box);
	comp_d3d12_transition(list, target, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
	comp_d3d12_transition(list, s->woven.texture, D3D12_RESOURCE_STATE_COPY_DEST,
	                      D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	comp_d3d12_renderer_local2d_begin(c->renderer, list);
	const int r = comp_d3d12_renderer_composite(c->renderer, list, target_rtv, format, s->local2d.texture,
	                                            s->composite_mask, s->woven.texture, cw, ch, &region, mode, opaque);
	comp_d3d12_transition(list, target, D3D12_RESOURCE_STATE_RENDER_TARGET, after);
	return r == 0;
}

void
d3d12_release_local2d_resources(comp_d3d12_compositor *c)
{
	d3d12_local2d_state *s = &c->local2d;
	scratch_release(&s->local2d);
	scratch_release(&s->backdrop);
	scratch_release(&s->woven);
	s->composite_mask = nullptr;
	s->source = D3D12_MASK_SOURCE_NONE;
	s->backdrop_key = 0;
	s->backdrop_width = 0;
	s->backdrop_height = 0;
}
