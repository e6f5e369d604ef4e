// Display zones of the D3D12 native compositor: the zone-mask API the state
// tracker calls (whole window, rectangles, application-drawn masks), the
// masks derived from a frame's rectangles, and the publish step that hands
// the display processor the mask of where the panel is to show 3D. Masks are
// written with rectangle clears of their render target; the shared mask
// rules (comp_native_logic.h) decide which clears, in which order.
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_zones.h"
#include "comp_split.h"
#include "comp_xbridge.h"

#include "comp_d3d12_renderer_internal.h"

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_logging.h"
#include "d3d_com.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// One mask the application authors.
struct comp_d3d12_zone_mask
{
	ID3D12Resource *texture;        // "HVN.zone_mask_tex", rests in RENDER_TARGET
	ID3D12DescriptorHeap *rtv_heap; // its one RTV
	ID3D12Resource *copy;           // "HVN.zone_mask_staged", rests in PIXEL_SHADER_RESOURCE
	uint32_t width;
	uint32_t height;
	// Set by the submit entry point; the publish step and the split binding take an explicit mask
	// only once this is true.
	bool submitted;
	// 1 after create, then bumped by each successful whole-window or rectangle write, by each
	// acquire and by each submit; read through d3d12_zone_mask_keys.
	uint64_t generation;
	// Taken from ++next_identity at create, so each mask of one compositor has its own value; the
	// bridge binding and the scanout lookup match on it.
	uint64_t identity;
};

using hvn::d3d::com_release;

namespace {

// Process-wide one-shot log flags: exchange(true) returns false only to the first caller, so the
// first wish or feather mask is logged once for every compositor in the process.
std::atomic<bool> g_wish_logged{false};
std::atomic<bool> g_feather_logged{false};

// Reinterprets the HRESULT as unsigned so it prints with %08x.
unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

// No check: xcn is taken to be the first part of the compositor record.
comp_d3d12_compositor *
from(kvb_compositor_native *xcn)
{
	return reinterpret_cast<comp_d3d12_compositor *>(xcn);
}

// Unlocks on every return and on a thrown exception inside the entry points' try blocks; copying
// is deleted so a lock is released exactly once.
struct scoped_lock
{
	explicit scoped_lock(os_mutex *mutex) : m(mutex) { os_mutex_lock(m); }
	~scoped_lock() { os_mutex_unlock(m); }
	scoped_lock(const scoped_lock &) = delete;
	scoped_lock &
	operator=(const scoped_lock &) = delete;
	os_mutex *m;
};

// Zones are measured against the application's window when one is set, otherwise against the
// tracking window.
HWND
zone_window(const comp_d3d12_compositor *c)
{
	return c->app_hwnd != nullptr ? c->app_hwnd : c->tracking_hwnd;
}

// False for no window, a failed query or an empty or inverted client rectangle; the outputs are
// then left as they were, so callers start them at 0.
bool
window_client(const comp_d3d12_compositor *c, uint32_t *out_w, uint32_t *out_h)
{
	RECT r = {};
	HWND hwnd = zone_window(c);
	if (hwnd == nullptr || !GetClientRect(hwnd, &r) || r.right <= r.left || r.bottom <= r.top) {
		return false;
	}
	*out_w = (uint32_t)(r.right - r.left);
	*out_h = (uint32_t)(r.bottom - r.top);
	return true;
}

// An R8 texture, in state, with the render-target flag when rtv.
HRESULT
make_r8(ID3D12Device *device,
        uint32_t width,
        uint32_t height,
        bool render_target,
        D3D12_RESOURCE_STATES state,
        const wchar_t *name,
        ID3D12Resource **out)
{
	// A default-heap texture, so the CPU never maps it; it is written only by recorded clears and
	// copies.
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = width;
	rd.Height = height;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = DXGI_FORMAT_R8_UNORM;
	rd.SampleDesc.Count = 1;
	rd.Flags = render_target ? D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET : D3D12_RESOURCE_FLAG_NONE;
	// The optimized clear value is given only for a render target (D3D12 takes null otherwise);
	// 1.0 matches the all-on clear recorded when an authored mask is created.
	D3D12_CLEAR_VALUE clear = {};
	clear.Format = DXGI_FORMAT_R8_UNORM;
	clear.Color[0] = clear.Color[1] = clear.Color[2] = clear.Color[3] = 1.0f;
	*out = nullptr;
	HRESULT hr = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd, state,
	                                             render_target ? &clear : nullptr, __uuidof(ID3D12Resource),
	                                             reinterpret_cast<void **>(out));
	// Any partial result is dropped so the caller sees null on failure.
	if (FAILED(hr)) {
		*out = nullptr;
		return hr;
	}
	(*out)->SetName(name);
	return S_OK;
}

// The render target, its RTV heap and the shader-readable copy of one mask.
HRESULT
make_mask_set(ID3D12Device *device,
              uint32_t width,
              uint32_t height,
              const wchar_t *tex_name,
              const wchar_t *copy_name,
              ID3D12Resource **texture,
              ID3D12DescriptorHeap **rtv_heap,
              ID3D12Resource **copy)
{
	// Objects made before a failure stay in the outputs; mask_free and derived_release release the
	// render target, heap and copy afterwards.
	HRESULT hr = make_r8(device, width, height, true, D3D12_RESOURCE_STATE_RENDER_TARGET, tex_name, texture);
	if (FAILED(hr)) {
		return hr;
	}
	D3D12_DESCRIPTOR_HEAP_DESC hd = {};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
	hd.NumDescriptors = 1;
	hr = device->CreateDescriptorHeap(&hd, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void **>(rtv_heap));
	if (FAILED(hr)) {
		*rtv_heap = nullptr;
		return hr;
	}
	// A null view description takes the format from the R8 texture.
	device->CreateRenderTargetView(*texture, nullptr, (*rtv_heap)->GetCPUDescriptorHandleForHeapStart());
	// The copy is not a render target and is made straight in PIXEL_SHADER_RESOURCE, its resting
	// state.
	return make_r8(device, width, height, false, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, copy_name, copy);
}

// Records one rectangle clear of a mask's render target.
struct clear_ctx
{
	ID3D12GraphicsCommandList *list;
	D3D12_CPU_DESCRIPTOR_HANDLE rtv;
};

// The callback handed to the shared fill rules: x, y, w, h become left, top, right, bottom, e.g.
// {10, 20, 100, 50} clears {10, 20, 110, 70}; the value goes to all four channels, of which R8
// keeps the first.
void
clear_rect(void *ctx, const kvb_rect *r, float value)
{
	auto *cc = static_cast<clear_ctx *>(ctx);
	const float colour[4] = {value, value, value, value};
	const D3D12_RECT rect = {r->x, r->y, r->x + r->w, r->y + r->h};
	cc->list->ClearRenderTargetView(cc->rtv, colour, 1, &rect);
}

// Records the copy of a render target (resting in RENDER_TARGET) into its
// shader-readable copy (resting in PIXEL_SHADER_RESOURCE).
void
record_copy(ID3D12GraphicsCommandList *list, ID3D12Resource *texture, ID3D12Resource *copy)
{
	// The four transitions bracket the copy so both resources end in the resting states the other
	// callers assume; dropping the last two would leave the next clear or sample in the wrong
	// state.
	comp_d3d12_transition(list, texture, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
	comp_d3d12_transition(list, copy, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_DEST);
	list->CopyResource(copy, texture);
	comp_d3d12_transition(list, copy, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
	comp_d3d12_transition(list, texture, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_RENDER_TARGET);
}

// Frees memory from calloc in the create entry point, after the three GPU objects.
void
mask_free(comp_d3d12_zone_mask *m)
{
	com_release(m->copy);
	com_release(m->rtv_heap);
	com_release(m->texture);
	std::free(m);
}

// Zero size, NONE content and a zeroed key make derived_same fail on the next call, so a released
// mask is always rebuilt before use.
void
derived_release(d3d12_derived_mask *m)
{
	com_release(m->copy);
	com_release(m->rtv_heap);
	com_release(m->texture);
	m->width = 0;
	m->height = 0;
	m->content = D3D12_MASK_CONTENT_NONE;
	std::memset(&m->key, 0, sizeof(m->key));
}

// Whether a derived mask already holds this content; its size matches.
bool
derived_same(const d3d12_derived_mask *m,
             d3d12_mask_content content,
             const kvb_rect *rects,
             const float *feathers,
             uint32_t count,
             uint32_t width,
             uint32_t height)
{
	// The texture check comes first, so a released or never-built mask never counts as the same;
	// the key compare covers the rectangles, feathers and size.
	return m->texture != nullptr && m->width == width && m->height == height && m->content == content &&
	       comp_native_mask_key_compare(&m->key, rects, feathers, count, width, height, nullptr) ==
	           COMP_NATIVE_MASK_SAME;
}

// Makes a derived mask's textures on device at width x height when they are
// missing or of another size; false (logged with label) when they cannot be.
bool
derived_ensure(ID3D12Device *device, d3d12_derived_mask *m, d3d12_mask_content content, uint32_t width, uint32_t height, const char *label)
{
	// Only the size decides reuse: a change of content kind keeps the textures and only redraws
	// them, so the implicit slot, shared by the implicit and wish masks, keeps the names of
	// whichever made it.
	if (m->texture != nullptr && m->width == width && m->height == height) {
		return true;
	}
	// Released before making so a failure leaves nothing half made; after a failure it is released
	// again to drop what make_mask_set had already created.
	derived_release(m);
	const bool feather = content == D3D12_MASK_CONTENT_FEATHER;
	HRESULT hr = make_mask_set(device, width, height, feather ? L"HVN.feather_mask_tex" : L"HVN.implicit_mask_tex",
	                           feather ? L"HVN.feather_mask_staged" : L"HVN.implicit_mask_staged", &m->texture,
	                           &m->rtv_heap, &m->copy);
	if (FAILED(hr)) {
		U_LOG_E("%s: D3D12 resource creation failed: 0x%08x", label, hr_bits(hr));
		derived_release(m);
		return false;
	}
	m->width = width;
	m->height = height;
	return true;
}

// Records the fills of one of the shared rules and the copy into the
// mask's shader-readable copy on an open list.
void
derived_record(ID3D12GraphicsCommandList *list,
               d3d12_derived_mask *m,
               d3d12_mask_content content,
               const kvb_rect *rects,
               const float *feathers,
               uint32_t count,
               uint32_t width,
               uint32_t height)
{
	// The list must already be open; any content other than IMPLICIT or FEATHER, the wish kind
	// included, takes the wish fills.
	clear_ctx cc = {list, m->rtv_heap->GetCPUDescriptorHandleForHeapStart()};
	switch (content) {
	case D3D12_MASK_CONTENT_IMPLICIT:
		comp_native_implicit_mask_fills(rects, count, width, height, clear_rect, &cc);
		break;
	case D3D12_MASK_CONTENT_FEATHER:
		comp_native_feather_mask_fills(rects, feathers, count, width, height, clear_rect, &cc);
		break;
	default: comp_native_wish_mask_fills(rects, count, width, height, clear_rect, &cc); break;
	}
	// The copy follows the fills, so the shader-readable copy carries this content.
	record_copy(list, m->texture, m->copy);
}

// Fills a derived mask with one of the shared rules; rebuilt only when the
// content kind, the size or the rectangles changed. Its copy, or null.
ID3D12Resource *
derived_update(comp_d3d12_compositor *c,
               d3d12_derived_mask *m,
               d3d12_mask_content content,
               const kvb_rect *rects,
               const float *feathers,
               uint32_t count,
               uint32_t width,
               uint32_t height,
               const char *label)
{
	// Nothing is touched for a zero size or a lost device; the mask keeps its last content.
	if (width == 0 || height == 0 || c->device_lost) {
		return nullptr;
	}
	// Clamped before the compare and the key store so the key describes the same rectangles the
	// fills draw.
	if (count > COMP_NATIVE_MAX_MASK_RECTS) {
		count = COMP_NATIVE_MAX_MASK_RECTS;
	}
	// Unchanged content returns the cached copy with no GPU work.
	if (derived_same(m, content, rects, feathers, count, width, height)) {
		return m->copy;
	}
	if (!derived_ensure(c->device, m, content, width, height, label)) {
		return nullptr;
	}
	// Resets the compositor's shared list, records, then submits and blocks until the GPU is done,
	// so the returned copy is ready to sample.
	if (comp_d3d12_reset_list(c) != KVB_SUCCESS) {
		return nullptr;
	}
	derived_record(c->list, m, content, rects, feathers, count, width, height);
	if (comp_d3d12_submit_and_wait(c) != KVB_SUCCESS) {
		// Marking NONE makes the next call redraw instead of trusting textures whose fill may not
		// have run.
		m->content = D3D12_MASK_CONTENT_NONE;
		return nullptr;
	}
	// Content and key are stored only after a successful submit.
	m->content = content;
	comp_native_mask_key_store(&m->key, rects, feathers, count, width, height);
	return m->copy;
}

// Clears the whole render target of an authored mask (tier 1 and the new
// mask) or writes rectangles (tier 2); submits and waits.
kvb_result
author_mask(comp_d3d12_compositor *c, comp_d3d12_zone_mask *m, const kvb_rect *rects, uint32_t count, bool whole, bool on)
{
	// Writes only the render target; the shader-readable copy is refreshed later by the submit
	// entry point or, for a frame's mask, by d3d12_build_zone_wish_from_layers.
	if (comp_d3d12_reset_list(c) != KVB_SUCCESS) {
		return KVB_ERROR_ALLOCATION;
	}
	clear_ctx cc = {c->list, m->rtv_heap->GetCPUDescriptorHandleForHeapStart()};
	if (whole) {
		const kvb_rect all = {0, 0, (int32_t)m->width, (int32_t)m->height};
		clear_rect(&cc, &all, on ? 1.0f : 0.0f);
	} else {
		// A rectangle write redraws the whole mask by the wish rules rather than adding to what
		// was drawn before.
		comp_native_wish_mask_fills(rects, count, m->width, m->height, clear_rect, &cc);
	}
	return comp_d3d12_submit_and_wait(c) == KVB_SUCCESS ? KVB_SUCCESS : KVB_ERROR_ALLOCATION;
}

} // namespace

/*
 *
 * Inside the compositor.
 *
 */

ID3D12Resource *
d3d12_zone_mask_copy(const comp_d3d12_zone_mask *mask, uint32_t *out_width, uint32_t *out_height)
{
	// Null for a null mask, with the outputs left untouched.
	if (mask == nullptr) {
		return nullptr;
	}
	if (out_width != nullptr) {
		*out_width = mask->width;
	}
	if (out_height != nullptr) {
		*out_height = mask->height;
	}
	return mask->copy;
}

bool
d3d12_zone_dp_supported(comp_d3d12_compositor *c)
{
	d3d12_zone_state *z = &c->zones;
	// The answer is cached once known, either way; it stays UNKNOWN only while there is no
	// processor.
	if (z->caps_state != D3D12_ZONE_CAPS_UNKNOWN) {
		return z->caps_state == D3D12_ZONE_CAPS_SUPPORTED;
	}
	if (c->dp == nullptr) {
		return false; // asked again once a processor exists
	}
	kvb_dp_zone_caps caps = {};
	// size tells the processor which version of the structure the caller filled.
	caps.size = sizeof(caps);
	if (kvb_dp_d3d12_get_zone_caps(c->dp, &caps) && caps.supported != 0) {
		z->caps = caps;
		z->caps_state = D3D12_ZONE_CAPS_SUPPORTED;
		U_LOG_W("D3D12 zone DP: local zones supported, grid %ux%u max_mask %ux%u max_hz %u wish_fractional=%u "
		        "granularity=%u",
		        caps.grid_columns, caps.grid_rows, caps.max_mask_width, caps.max_mask_height, caps.max_mask_rate_hz,
		        caps.wish_fractional, caps.granularity);
	} else {
		z->caps_state = D3D12_ZONE_CAPS_UNSUPPORTED;
	}
	return z->caps_state == D3D12_ZONE_CAPS_SUPPORTED;
}

namespace {

// Adapters with the shared step's callback signature; the context is the compositor.
bool
arm_zones_supported(void *ctx)
{
	return comp_vk_split_zone_dp_supported(static_cast<comp_d3d12_compositor *>(ctx)->split.arm);
}

bool
own_zones_supported(void *ctx)
{
	return d3d12_zone_dp_supported(static_cast<comp_d3d12_compositor *>(ctx));
}

} // namespace

void
d3d12_zones_force_3d_fallback(comp_d3d12_compositor *c, bool has_zone3d)
{
	// The reroute's processor is the arm's.
	const comp_native_zone_support_fn supported = c->split.reroute_active ? arm_zones_supported : own_zones_supported;
	// The shared step keeps zones_forced_3d and returns true only when the processor is to be
	// asked for 3D mode.
	if (!comp_native_zones_force_3d_step(has_zone3d, &c->zones.zones_forced_3d, supported, c)) {
		return;
	}
	// Under the lock: the processor is asked directly, not through the entry
	// point, which would take the lock again.
	if (c->split.reroute_active) {
		comp_vk_split_dp_request_display_mode(c->split.arm, true);
	} else {
		kvb_dp_d3d12_request_display_mode(c->dp, true);
	}
}

ID3D12Resource *
d3d12_update_implicit_mask(comp_d3d12_compositor *c, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height)
{
	d3d12_derived_mask *m = &c->zones.implicit;
	// Checked before the update, so the log below fires only when the mask was actually redrawn,
	// not on every cached frame.
	const bool same = m->content == D3D12_MASK_CONTENT_IMPLICIT && m->width == width && m->height == height &&
	                  comp_native_mask_key_compare(&m->key, rects, nullptr, count, width, height, nullptr) ==
	                      COMP_NATIVE_MASK_SAME;
	ID3D12Resource *copy = derived_update(c, m, D3D12_MASK_CONTENT_IMPLICIT, rects, nullptr, count, width, height,
	                                      "implicit zone mask");
	if (copy != nullptr && !same) {
		// Logs the clamped count, the number of rectangles the mask holds.
		U_LOG_W("implicit zone mask: %ux%u, %u Local2D rect(s)", width, height,
		        count > COMP_NATIVE_MAX_MASK_RECTS ? COMP_NATIVE_MAX_MASK_RECTS : count);
	}
	return copy;
}

ID3D12Resource *
d3d12_update_zone_wish_mask(comp_d3d12_compositor *c, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height)
{
	// Shares the implicit slot with the implicit mask: switching between the two kinds changes the
	// content, so derived_same fails and the slot is redrawn.
	ID3D12Resource *copy = derived_update(c, &c->zones.implicit, D3D12_MASK_CONTENT_WISH, rects, nullptr, count, width,
	                                      height, "zone wish mask");
	if (copy != nullptr && !g_wish_logged.exchange(true)) {
		U_LOG_W("zone wish mask (auto): %ux%u, %u zone rect(s), binary", width, height,
		        count > COMP_NATIVE_MAX_MASK_RECTS ? COMP_NATIVE_MAX_MASK_RECTS : count);
	}
	return copy;
}

ID3D12Resource *
d3d12_update_zone_feather_mask(comp_d3d12_compositor *c,
                               const kvb_rect *rects,
                               const float *feathers,
                               uint32_t count,
                               uint32_t width,
                               uint32_t height)
{
	// The feathered mask has a slot of its own, so it never evicts the binary wish mask.
	ID3D12Resource *copy = derived_update(c, &c->zones.feather, D3D12_MASK_CONTENT_FEATHER, rects, feathers, count,
	                                      width, height, "zone feather mask");
	if (copy != nullptr && !g_feather_logged.exchange(true)) {
		U_LOG_W("zone feather mask: %ux%u, %u zone rect(s) (composite-only, wish stays binary)", width, height,
		        count > COMP_NATIVE_MAX_MASK_RECTS ? COMP_NATIVE_MAX_MASK_RECTS : count);
	}
	return copy;
}

void
d3d12_build_zone_wish_from_layers(
    comp_d3d12_compositor *c, bool has_zone_3d, bool has_local_2d, uint32_t width, uint32_t height)
{
	d3d12_zone_state *z = &c->zones;
	// Stored even without zone 3D, so the publish and scanout steps see this frame's flags.
	z->has_zone_3d = has_zone_3d;
	z->has_local_2d = has_local_2d;
	if (!has_zone_3d) {
		return;
	}
	kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
	// Up to COMP_NATIVE_MAX_MASK_RECTS zone rectangles from the layers; n never exceeds the array,
	// which keeps the memcpy calls below within zone_rects.
	const uint32_t n = comp_native_zone_rects(&c->layers, rects, nullptr, COMP_NATIVE_MAX_MASK_RECTS);
	comp_d3d12_zone_mask *wish = z->frame_wish;
	// A mask the application set for this frame wins over the automatic one; its render target is
	// copied again because the application may have drawn into it since the last copy.
	if (wish != nullptr && wish->copy != nullptr) {
		// The application's mask for this frame: its latest drawing is taken.
		if (comp_d3d12_reset_list(c) == KVB_SUCCESS) {
			record_copy(c->list, wish->texture, wish->copy);
			// The submit result is not checked: on failure the copy keeps its previous drawing.
			comp_d3d12_submit_and_wait(c);
		}
		// The sequence moves only when a different mask or size is bound, not for a redraw of the
		// same mask.
		if (z->current != wish->copy || z->current_width != wish->width || z->current_height != wish->height) {
			z->zone_sequence++;
		}
		z->current = wish->copy;
		z->current_mask = wish;
		z->current_width = wish->width;
		z->current_height = wish->height;
		std::memcpy(z->zone_rects, rects, sizeof(kvb_rect) * n);
		z->zone_count = n;
		return;
	}
	ID3D12Resource *copy = d3d12_update_zone_wish_mask(c, rects, n, width, height);
	// Any difference counts: another copy, a switch away from an authored mask (current_mask
	// non-null), another size or other rectangles; e.g. a zone moving by one pixel bumps
	// zone_sequence.
	const bool changed = z->current != copy || z->current_mask != nullptr || z->current_width != width ||
	                     z->current_height != height || z->zone_count != n ||
	                     std::memcmp(z->zone_rects, rects, sizeof(kvb_rect) * n) != 0;
	if (changed) {
		z->zone_sequence++;
	}
	z->current = copy;
	z->current_mask = nullptr;
	// With no copy the size is 0, and the publish step then withdraws the mask.
	z->current_width = copy != nullptr ? width : 0;
	z->current_height = copy != nullptr ? height : 0;
	std::memcpy(z->zone_rects, rects, sizeof(kvb_rect) * n);
	z->zone_count = n;
}

// Like derived_update, but on the scanout device and recorded into the caller's open list without
// a submit; the content and key are stored at once, so the caller must execute out_list before the
// copy is read.
ID3D12Resource *
d3d12_scanout_derived_mask(comp_d3d12_compositor *c,
                           ID3D12GraphicsCommandList *out_list,
                           bool feathered,
                           d3d12_mask_content content,
                           const kvb_rect *rects,
                           const float *feathers,
                           uint32_t count,
                           uint32_t width,
                           uint32_t height)
{
	d3d12_split_state *s = &c->split;
	// The binary and the feathered scanout masks have separate slots so both can stay cached.
	d3d12_derived_mask *m = feathered ? &c->zones.scanout_feather : &c->zones.scanout;
	if (!s->active || s->out_device == nullptr || out_list == nullptr || width == 0 || height == 0) {
		return nullptr;
	}
	if (count > COMP_NATIVE_MAX_MASK_RECTS) {
		count = COMP_NATIVE_MAX_MASK_RECTS;
	}
	if (derived_same(m, content, rects, feathers, count, width, height)) {
		return m->copy;
	}
	if (!derived_ensure(s->out_device, m, content, width, height,
	                    feathered ? "zone feather mask (scanout)" : "zone wish mask (scanout)")) {
		return nullptr;
	}
	derived_record(out_list, m, content, rects, feathers, count, width, height);
	m->content = content;
	comp_native_mask_key_store(&m->key, rects, feathers, count, width, height);
	return m->copy;
}

void
d3d12_scanout_zone_wish(comp_d3d12_compositor *c, ID3D12GraphicsCommandList *out_list)
{
	d3d12_zone_state *z = &c->zones;
	// Only for the automatic mask: an authored mask reaches the scanout device through the bridge
	// instead.
	if (!z->has_zone_3d || z->current_mask != nullptr || z->current == nullptr) {
		return;
	}
	z->scanout_current = d3d12_scanout_derived_mask(c, out_list, false, D3D12_MASK_CONTENT_WISH, z->zone_rects,
	                                                nullptr, z->zone_count, z->current_width, z->current_height);
}

// Under the own split the processor lives on the scanout device: what it is
// given is the bridge's copy of the bound authored mask in the slot just
// woven, or the automatic wish mask built there for the frame. A mask that
// exists only on the application's device (an authored mask the bridge has
// not carried into that slot) is not handed over: null, and the caller
// clears what was published.
static ID3D12Resource *
split_scanout_mask(comp_d3d12_compositor *c, const comp_d3d12_zone_mask *authored)
{
	d3d12_split_state *s = &c->split;
	// The automatic mask built on the scanout device for this frame, when there is one.
	if (authored == nullptr && c->zones.has_zone_3d && c->zones.scanout_current != nullptr) {
		return c->zones.scanout_current;
	}
	if (authored == nullptr || !s->authored_mask_bound || s->authored_mask_identity != authored->identity) {
		// Logged once per compositor, however many frames lack the mask.
		if (!s->scanout_mask_missing_logged) {
			s->scanout_mask_missing_logged = true;
			U_LOG_W("#918: the zone mask of this frame is not on the scanout device (%s) — the display processor "
			        "there gets no zone mask until an authored mask crosses on the bridge",
			        authored == nullptr ? "automatic mask" : "authored mask not bound");
		}
		return nullptr;
	}
	// The bridge's copy in the slot just woven, asked for by identity.
	const int slot = comp_xbridge_get_current_slot(s->bridge);
	return comp_xbridge_get_plane_resource(s->bridge, slot, COMP_XBRIDGE_PLANE_MASK, authored->identity);
}

void
d3d12_publish_zone_mask(comp_d3d12_compositor *c)
{
	d3d12_zone_state *z = &c->zones;
	if (!d3d12_zone_dp_supported(c)) {
		return;
	}
	ID3D12Resource *mask = nullptr;
	const comp_d3d12_zone_mask *authored = nullptr;
	uint32_t mw = 0, mh = 0;
	// A zone-3D frame publishes its current mask; otherwise a submitted explicit mask is
	// published.
	if (z->has_zone_3d) {
		mask = z->current;
		authored = z->current_mask;
		mw = z->current_width;
		mh = z->current_height;
	} else if (z->explicit_mask != nullptr && z->explicit_mask->submitted) {
		mask = z->explicit_mask->copy;
		authored = z->explicit_mask;
		mw = z->explicit_mask->width;
		mh = z->explicit_mask->height;
	}
	// Under the split, the application-device texture is swapped for the scanout-device one, which
	// may be null.
	if (mask != nullptr && c->split.active && c->split.bridge != nullptr) {
		mask = split_scanout_mask(c, authored);
	}
	if (mask == nullptr) {
		// The clear is sent only when something was published, so repeated null frames cost
		// nothing.
		if (z->published) {
			kvb_dp_d3d12_clear_local_zone_mask(c->dp);
			z->published = false;
		}
		return;
	}
	RECT rc = {};
	HWND hwnd = zone_window(c);
	// A missing or empty window returns without publishing or clearing; the previous mask stays
	// with the processor.
	if (hwnd == nullptr || !GetClientRect(hwnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		return;
	}
	POINT origin = {0, 0};
	ClientToScreen(hwnd, &origin);
	// The mask pointer goes as a 64-bit value, with the client origin in screen pixels, the client
	// size and the sequence by which the processor can tell a new mask from a repeat.
	if (kvb_dp_d3d12_publish_local_zone_mask(c->dp, (uint64_t)(uintptr_t)mask, mw, mh, origin.x, origin.y,
	                                         (uint32_t)(rc.right - rc.left), (uint32_t)(rc.bottom - rc.top),
	                                         z->zone_sequence)) {
		z->published = true;
	}
	d3d12_phase_debug_dump(c, "publish_zone_mask");
}

void
d3d12_rear_budget_set_zones(comp_d3d12_compositor *c)
{
	if (!comp_rear_budget_is_armed(&c->rear_budget)) {
		return;
	}
	kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
	// Zone rectangles from the layers, normalized against the client size; w and h stay 0 when
	// there is no window.
	const uint32_t n = comp_native_zone_rects(&c->layers, rects, nullptr, COMP_NATIVE_MAX_MASK_RECTS);
	uint32_t w = 0, h = 0;
	window_client(c, &w, &h);
	comp_rear_budget_rectf norm[COMP_NATIVE_MAX_MASK_RECTS];
	const uint32_t count = comp_native_normalize_rects(rects, n, w, h, norm, COMP_NATIVE_MAX_MASK_RECTS);
	comp_rear_budget_set_zones(&c->rear_budget, norm, count, (uint64_t)os_monotonic_get_ns());
}

void
d3d12_rear_budget_tick(comp_d3d12_compositor *c)
{
	if (c->dp == nullptr || !comp_rear_budget_is_armed(&c->rear_budget)) {
		return;
	}
	const uint64_t now = (uint64_t)os_monotonic_get_ns();
	// The preview is fetched only when due, but the budget is ticked every call: with null when
	// not due or when the fetch fails.
	const bool due = comp_rear_budget_due(&c->rear_budget, now);
	kvb_dp_background_preview preview = {};
	preview.size = sizeof(preview);
	comp_rear_budget_preview rb = {};
	const bool have = due && kvb_dp_d3d12_get_background_preview(c->dp, &preview);
	if (have) {
		rb.bgra = preview.pixels;
		rb.width = preview.width;
		rb.height = preview.height;
		rb.row_pitch = preview.row_pitch;
		rb.flags = preview.flags;
		rb.generation = preview.capture_generation;
		rb.canvas = {preview.canvas_x0, preview.canvas_y0, preview.canvas_x1, preview.canvas_y1};
	}
	comp_rear_budget_tick(&c->rear_budget, have ? &rb : nullptr, due, c->transparent, now);
}

comp_d3d12_zone_mask *
d3d12_frame_authored_mask(comp_d3d12_compositor *c, bool has_zone3d)
{
	d3d12_zone_state *z = &c->zones;
	// A zone-3D frame takes the mask set for the frame; otherwise a submitted explicit mask; in
	// both cases null unless the copy exists.
	comp_d3d12_zone_mask *mask = has_zone3d ? z->frame_wish
	                                        : (z->explicit_mask != nullptr && z->explicit_mask->submitted
	                                               ? z->explicit_mask
	                                               : nullptr);
	return mask != nullptr && mask->copy != nullptr ? mask : nullptr;
}

// Null gives 0 and 0.
void
d3d12_zone_mask_keys(const comp_d3d12_zone_mask *mask, uint64_t *out_identity, uint64_t *out_generation)
{
	*out_identity = mask != nullptr ? mask->identity : 0;
	*out_generation = mask != nullptr ? mask->generation : 0;
}

void
d3d12_split_bind_authored_mask(comp_d3d12_compositor *c, bool has_zone3d)
{
	d3d12_split_state *s = &c->split;
	if (!s->active || s->bridge == nullptr) {
		return;
	}
	comp_d3d12_zone_mask *mask = d3d12_frame_authored_mask(c, has_zone3d);
	if (mask == nullptr) {
		// Only the local record is reset; the bridge is not told.
		s->authored_mask_bound = false;
		s->authored_mask_identity = 0;
		return;
	}
	// Bound once per mask identity: a new drawing into the same mask (a generation bump) does not
	// bind again.
	if (s->authored_mask_bound && s->authored_mask_identity == mask->identity) {
		return;
	}
	if (!comp_xbridge_bind_plane_resource(s->bridge, COMP_XBRIDGE_PLANE_MASK, mask->copy, mask->identity,
	                                      DXGI_FORMAT_R8_UNORM, mask->width, mask->height)) {
		s->authored_mask_bound = false;
		// A mask that cannot cross to the scanout adapter ends the split through
		// d3d12_split_retire.
		d3d12_split_retire(c, "the app-authored zone mask could not be transported to the scanout adapter",
		                   "authored_mask");
		return;
	}
	s->authored_mask_bound = true;
	s->authored_mask_identity = mask->identity;
}

void
d3d12_phase_debug_dump(comp_d3d12_compositor *c, const char *site)
{
	// The debug option is read once, at the first call, for the whole process.
	static const bool on = debug_get_bool_option("HVN_PHASE_DEBUG", false);
	if (!on || c->dp == nullptr) {
		return;
	}
	HWND hwnd = zone_window(c);
	RECT rc = {};
	if (hwnd == nullptr || !GetClientRect(hwnd, &rc)) {
		return;
	}
	POINT origin = {0, 0};
	ClientToScreen(hwnd, &origin);
	uint32_t dw = 0, dh = 0;
	int32_t dx = 0, dy = 0;
	kvb_dp_d3d12_get_display_pixel_info(c->dp, &dw, &dh, &dx, &dy);
	// Window origin relative to the display; e.g. client origin (1200, 300) on a display at (1000,
	// 0) gives (200, 300), and a zone {10, 20, 100, 50} then logs corner (210, 320) and centre
	// (260, 345).
	const int32_t wx = origin.x - dx, wy = origin.y - dy;
	d3d12_zone_state *z = &c->zones;
	if (z->has_zone_3d && z->zone_count > 0) {
		for (uint32_t i = 0; i < z->zone_count && i < COMP_NATIVE_MAX_MASK_RECTS; i++) {
			const kvb_rect &r = z->zone_rects[i];
			const int32_t vals[6] = {wx, wy, r.x, r.y, r.w, r.h};
			// A hash of each zone's position is kept per index, so a zone is logged only when it
			// or the window moves.
			const uint64_t packed = comp_native_fnv1a(COMP_NATIVE_FNV_SEED, vals, sizeof(vals));
			if (c->phase_zone_keys[i] == packed) {
				continue;
			}
			c->phase_zone_keys[i] = packed;
			U_LOG_W("#740 PHASE(%s) zone[%u]: win_corner_panelpx=(%d,%d) zone_rect_clientpx=(off %d,%d ext %dx%d) => "
			        "CORNER_seed_panelpx=(%d,%d) CENTER_seed_panelpx=(%d,%d) [disp %ux%u @ (%d,%d)]",
			        site, i, wx, wy, r.x, r.y, r.w, r.h, wx + r.x, wy + r.y, wx + r.x + r.w / 2, wy + r.y + r.h / 2, dw,
			        dh, dx, dy);
		}
		return;
	}
	// Without zones the whole client area is logged, deduplicated the same way through
	// phase_window_key.
	const long cw = rc.right - rc.left, ch = rc.bottom - rc.top;
	const int32_t vals[4] = {wx, wy, (int32_t)cw, (int32_t)ch};
	const uint64_t packed = comp_native_fnv1a(COMP_NATIVE_FNV_SEED, vals, sizeof(vals));
	if (c->phase_window_key == packed) {
		return;
	}
	c->phase_window_key = packed;
	U_LOG_W("#740 PHASE(%s) window: corner_panelpx=(%d,%d) client=%ldx%ld => CENTER_seed_panelpx=(%d,%d) [disp %ux%u "
	        "@ (%d,%d)]",
	        site, wx, wy, cw, ch, wx + (int32_t)(cw / 2), wy + (int32_t)(ch / 2), dw, dh, dx, dy);
}

void
d3d12_release_zone_resources(comp_d3d12_compositor *c)
{
	// The derived masks are released; authored masks are not freed here, only forgotten, since
	// their destroy entry point frees them.
	d3d12_zone_state *z = &c->zones;
	derived_release(&z->implicit);
	derived_release(&z->feather);
	derived_release(&z->scanout);
	derived_release(&z->scanout_feather);
	z->scanout_current = nullptr;
	z->current = nullptr;
	z->current_mask = nullptr;
	z->current_width = 0;
	z->current_height = 0;
	z->explicit_mask = nullptr;
	z->frame_wish = nullptr;
	d3d12_release_local2d_resources(c);
}

/*
 *
 * Entry points.
 *
 */

extern "C" kvb_result
comp_d3d12_compositor_zone_mask_create(kvb_compositor_native *xcn,
                                       uint32_t width,
                                       uint32_t height,
                                       comp_d3d12_zone_mask **out_mask)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr || out_mask == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	*out_mask = nullptr;
	scoped_lock lock(&c->mutex);
	try {
		// A zero size is taken from the window's client area, else from the shared texture, else
		// from the target's buffers.
		if (width == 0 || height == 0) {
			uint32_t w = 0, h = 0;
			if (!window_client(c, &w, &h)) {
				if (c->shared_texture != nullptr) {
					const D3D12_RESOURCE_DESC sd = c->shared_texture->GetDesc();
					w = (uint32_t)sd.Width;
					h = sd.Height;
				} else if (c->target != nullptr) {
					comp_d3d12_target_get_size(c->target, &w, &h);
				}
			}
			width = w;
			height = h;
		}
		if (width == 0 || height == 0) {
			U_LOG_E("zone_mask_create: no window/surface to derive mask dims from");
			return KVB_ERROR_ALLOCATION;
		}
		// Zeroed so fields not yet set read as null or 0 if mask_free runs on a failure.
		auto *m = static_cast<comp_d3d12_zone_mask *>(std::calloc(1, sizeof(comp_d3d12_zone_mask)));
		if (m == nullptr) {
			return KVB_ERROR_ALLOCATION;
		}
		m->width = width;
		m->height = height;
		// A lost device fails at once without touching the device.
		HRESULT hr = c->device_lost ? DXGI_ERROR_DEVICE_REMOVED
		                            : make_mask_set(c->device, width, height, L"HVN.zone_mask_tex",
		                                            L"HVN.zone_mask_staged", &m->texture, &m->rtv_heap, &m->copy);
		// The new mask is cleared to 1.0 (all on) and copied, so its copy is valid before the
		// application writes anything; a failed list reset becomes E_FAIL.
		if (SUCCEEDED(hr) && comp_d3d12_reset_list(c) == KVB_SUCCESS) {
			clear_ctx cc = {c->list, m->rtv_heap->GetCPUDescriptorHandleForHeapStart()};
			const kvb_rect all = {0, 0, (int32_t)width, (int32_t)height};
			clear_rect(&cc, &all, 1.0f);
			record_copy(c->list, m->texture, m->copy);
			if (comp_d3d12_submit_and_wait(c) != KVB_SUCCESS) {
				hr = DXGI_ERROR_DEVICE_REMOVED;
			}
		} else if (SUCCEEDED(hr)) {
			hr = E_FAIL;
		}
		if (FAILED(hr)) {
			U_LOG_E("zone_mask_create: D3D12 resource creation failed: 0x%08x", hr_bits(hr));
			mask_free(m);
			return KVB_ERROR_ALLOCATION;
		}
		m->generation = 1;
		m->identity = ++c->zones.next_identity;
		U_LOG_W("zone_mask_create: %ux%u (client-window px)", width, height);
		*out_mask = m;
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("zone_mask_create: unexpected exception");
		return KVB_ERROR_ALLOCATION;
	}
}

extern "C" void
comp_d3d12_compositor_zone_mask_destroy(kvb_compositor_native *xcn, comp_d3d12_zone_mask *mask)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr || mask == nullptr) {
		return;
	}
	scoped_lock lock(&c->mutex);
	try {
		d3d12_zone_state *z = &c->zones;
		// Every reference is dropped before the memory goes: the frame mask, the current mask with
		// its size, the explicit mask.
		if (z->frame_wish == mask) {
			z->frame_wish = nullptr;
		}
		if (z->current_mask == mask) {
			z->current = nullptr;
			z->current_mask = nullptr;
			z->current_width = 0;
			z->current_height = 0;
		}
		if (z->explicit_mask == mask) {
			z->explicit_mask = nullptr;
			// Publishing again withdraws the processor's copy of the mask
			// before its texture goes.
			d3d12_publish_zone_mask(c);
		}
		// Neither the composite after the weave nor a repaint may read it.
		if (c->local2d.composite_mask == mask->copy) {
			c->local2d.composite_mask = nullptr;
		}
		// The display processor may still sample the copy in queued work.
		if (c->fence != nullptr && !c->device_lost) {
			// Waits for the application queue to go idle so no queued work still reads the
			// textures freed below.
			comp_d3d12_timeline t = {"app", c->device, c->queue, c->fence, &c->fence_value, c->fence_event};
			comp_d3d12_gpu_wait_idle_on(c, &t);
		}
	} catch (...) {
		U_LOG_E("zone_mask_destroy: unexpected exception");
	}
	// Freed even when an exception was caught above.
	mask_free(mask);
}

extern "C" kvb_result
comp_d3d12_compositor_zone_mask_set_whole_window(kvb_compositor_native *xcn, comp_d3d12_zone_mask *mask, bool on)
{
	comp_d3d12_compositor *c = from(xcn);
	// A mask whose heap was never made cannot be written.
	if (c == nullptr || mask == nullptr || mask->rtv_heap == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	scoped_lock lock(&c->mutex);
	try {
		const kvb_result r = author_mask(c, mask, nullptr, 0, true, on);
		// The generation moves only on a successful write.
		if (r == KVB_SUCCESS) {
			mask->generation++;
		}
		return r;
	} catch (...) {
		return KVB_ERROR_ALLOCATION;
	}
}

extern "C" kvb_result
comp_d3d12_compositor_zone_mask_set_rects(kvb_compositor_native *xcn,
                                          comp_d3d12_zone_mask *mask,
                                          uint32_t count,
                                          const kvb_rect *rects)
{
	comp_d3d12_compositor *c = from(xcn);
	// Zero rectangles with a null pointer is allowed and writes the mask by the wish rules with no
	// zones.
	if (c == nullptr || mask == nullptr || mask->rtv_heap == nullptr || (count > 0 && rects == nullptr)) {
		return KVB_ERROR_ALLOCATION;
	}
	scoped_lock lock(&c->mutex);
	try {
		const kvb_result r = author_mask(c, mask, rects, count, false, false);
		if (r == KVB_SUCCESS) {
			mask->generation++;
		}
		return r;
	} catch (...) {
		return KVB_ERROR_ALLOCATION;
	}
}

extern "C" kvb_result
comp_d3d12_compositor_zone_mask_acquire_render_target(kvb_compositor_native *xcn,
                                                      comp_d3d12_zone_mask *mask,
                                                      ID3D12Resource **out_texture,
                                                      uint32_t *out_width,
                                                      uint32_t *out_height)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr || mask == nullptr || out_texture == nullptr || out_width == nullptr || out_height == nullptr ||
	    mask->texture == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	// No GPU work: the texture is handed over in its resting RENDER_TARGET state, and the
	// generation moves at acquire, before the application draws.
	scoped_lock lock(&c->mutex);
	*out_texture = mask->texture;
	*out_width = mask->width;
	*out_height = mask->height;
	mask->generation++;
	return KVB_SUCCESS;
}

extern "C" kvb_result
comp_d3d12_compositor_zone_mask_submit(kvb_compositor_native *xcn, comp_d3d12_zone_mask *mask)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr || mask == nullptr || mask->copy == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	scoped_lock lock(&c->mutex);
	try {
		if (comp_d3d12_reset_list(c) != KVB_SUCCESS) {
			return KVB_ERROR_ALLOCATION;
		}
		// Copies the application's drawing into the shader-readable copy and waits, so the copy is
		// complete before it is published.
		record_copy(c->list, mask->texture, mask->copy);
		if (comp_d3d12_submit_and_wait(c) != KVB_SUCCESS) {
			return KVB_ERROR_ALLOCATION;
		}
		mask->generation++;
		mask->submitted = true;
		// Submitting makes this the explicit mask and moves the sequence, even when the same mask
		// is submitted again.
		c->zones.zone_sequence++;
		c->zones.explicit_mask = mask;
		return KVB_SUCCESS;
	} catch (...) {
		return KVB_ERROR_ALLOCATION;
	}
}

extern "C" void
comp_d3d12_compositor_set_zone_frame(kvb_compositor_native *xcn, comp_d3d12_zone_mask *mask)
{
	comp_d3d12_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	scoped_lock lock(&c->mutex);
	// Null is accepted and clears the frame's mask; d3d12_build_zone_wish_from_layers reads this
	// pointer.
	c->zones.frame_wish = mask;
}
