// Display zones of the D3D11 native compositor: the zone-mask API the state
// tracker calls (whole window, rectangles, application-drawn masks), the
// automatic wish mask from a frame's zone-3D layers, the explicit wish, and
// the publish step that hands the display processor the mask of where the
// panel is to show 3D. Every entry point takes the compositor mutex for its
// whole body; the per-frame steps run inside layer_commit under it.
#include "comp_d3d11_compositor_record.h"
#include "comp_d3d11_zones.h"

#include "comp_d3d11.h"
#include "comp_d3d11_direct.h"
#include "comp_d3d11_target.h"
#include "comp_xbridge.h"

#include "util/u_logging.h"
#include "d3d_com.hpp"
#include "d3d_rect_fill.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11_1.h>
#include <dxgi1_2.h>

#include <atomic>

#include <cstdlib>
#include <cstring>
#include <new>

// One authored mask: what the application draws (texture, rtv) and the copy
// that submit publishes.
struct comp_d3d11_zone_mask
{
	// The application draws into texture through rtv, and only submit (or the per-frame
	// explicit-wish copy) moves it into copy, whose copy_srv is what the display processor and the
	// composite read, so authoring never writes the view being read.
	ID3D11Texture2D *texture;
	ID3D11RenderTargetView *rtv;
	ID3D11Texture2D *copy;
	ID3D11ShaderResourceView *copy_srv;
	uint8_t acquired;
	// Mask size in pixels, fixed at creation; the authored pair and the shadow pair are both
	// allocated at this size.
	uint32_t width;
	uint32_t height;
	// Set by submit; d3d11_zone_authored_active counts the active mask only once this is non-zero.
	uint8_t submitted;
	// Advanced by every authoring call (acquire, whole window, rects, submit); update_auto_wish
	// compares it to spot a changed explicit wish, and it is passed on as the mask plane's
	// generation.
	uint64_t generation;
	// Under the output-device split: the same mask kept on the scanout
	// device (tiers 1 and 2 and the submit follow it there), and the copy's
	// NT handle and source id for the bridge's mask plane.
	uint8_t split;
	// Set only when the mask is made under the split; calloc leaves it null otherwise, and
	// d3d11_zone_mask_source reads it only after checking split.
	struct comp_d3d11_compositor *owner;
	// NT handle of copy, closed by mask_release; null when sharing failed, and then
	// d3d11_bind_zone_mask_plane refuses this mask.
	HANDLE share_handle;
	// Process-wide id starting at 1, with 0 meaning none; compared against mask_plane_source to
	// tell which mask the bridge plane carries.
	uint64_t source_id;
	// The scanout-device twin of texture, rtv, copy and copy_srv; authoring calls write both sides
	// while the split is active.
	ID3D11Texture2D *shadow;
	ID3D11RenderTargetView *shadow_rtv;
	ID3D11Texture2D *shadow_copy;
	ID3D11ShaderResourceView *shadow_copy_srv;
};

using hvn::d3d::com_release;

namespace {

// Unlocks on every return path and during exception unwinding, which the try/catch blocks around
// the API entry points rely on.
struct scoped_lock
{
	explicit scoped_lock(struct os_mutex *mutex) : m(mutex)
	{
		os_mutex_lock(m);
	}
	~scoped_lock()
	{
		os_mutex_unlock(m);
	}
	scoped_lock(const scoped_lock &) = delete;
	scoped_lock &
	operator=(const scoped_lock &) = delete;
	struct os_mutex *m;
};

struct comp_d3d11_compositor *
from(kvb_compositor_native *xcn)
{
	// A plain cast: the native compositor handle is the compositor record itself, and null stays
	// null.
	return (struct comp_d3d11_compositor *)xcn;
}

// Releases views before their textures and closes the share handle, but leaves the struct itself
// for the caller to free.
void
mask_release(comp_d3d11_zone_mask *m)
{
	com_release(m->copy_srv);
	com_release(m->copy);
	com_release(m->rtv);
	com_release(m->texture);
	com_release(m->shadow_copy_srv);
	com_release(m->shadow_copy);
	com_release(m->shadow_rtv);
	com_release(m->shadow);
	if (m->share_handle != nullptr) {
		CloseHandle(m->share_handle);
		m->share_handle = nullptr;
	}
}

// fetch_add(1) + 1 makes the first id 1, so 0 stays free to mean "no source".
std::atomic<uint64_t> g_mask_source_ids{0};

// An R8 render target of the mask's size and its shader-resource copy, both
// cleared to 1 (all 3D).
HRESULT
mask_pair_alloc(ID3D11Device *device,
                ID3D11DeviceContext *context,
                const comp_d3d11_zone_mask *m,
                ID3D11Texture2D **texture,
                ID3D11RenderTargetView **rtv,
                ID3D11Texture2D **copy,
                ID3D11ShaderResourceView **copy_srv,
                bool shared_copy = false)
{
	// The authored texture needs both binds: render target for drawing, shader resource for
	// CopyResource's source side is not required, but the copy below keeps only the
	// shader-resource bind.
	D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(m->width, m->height, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT,
	                                             D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
	HRESULT hr = device->CreateTexture2D(&td, nullptr, texture);
	if (SUCCEEDED(hr)) {
		hr = device->CreateRenderTargetView(*texture, nullptr, rtv);
	}
	if (SUCCEEDED(hr)) {
		td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		// A shared NT-handle copy lets the bridge open the mask from the other adapter; when the
		// stack refuses it, MiscFlags is cleared and an unshared copy is made instead of failing
		// the mask.
		if (shared_copy) {
			td.MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
			hr = device->CreateTexture2D(&td, nullptr, copy);
			if (FAILED(hr)) {
				U_LOG_W("zone_mask_create: this stack refuses a shared R8 staging texture 0x%08lx \xe2\x80\x94 "
				        "Tier-3 (app-drawn) masks will not cross the output-device split this session; the mask "
				        "itself is created normally (#918 Phase 2a)",
				        (unsigned long)hr);
				td.MiscFlags = 0;
			}
		}
		// Skips creation when the shared copy already succeeded; otherwise creates the plain copy
		// with the flags as they now stand.
		if (*copy == nullptr) {
			hr = device->CreateTexture2D(&td, nullptr, copy);
		}
	}
	if (SUCCEEDED(hr)) {
		hr = device->CreateShaderResourceView(*copy, nullptr, copy_srv);
	}
	// On any failure all four outputs are released, so the caller gets either a full pair or
	// nothing.
	if (FAILED(hr)) {
		com_release(*copy_srv);
		com_release(*copy);
		com_release(*rtv);
		com_release(*texture);
		return hr;
	}
	// Clearing to 1 and copying at once makes texture and copy agree from the start: a mask
	// submitted without any drawing shows 3D over the whole window.
	const FLOAT on[4] = {1.0f, 1.0f, 1.0f, 1.0f};
	context->ClearRenderTargetView(*rtv, on);
	context->CopyResource(*copy, *texture);
	return S_OK;
}

// The texture the application authors (cleared to all 3D) and its copy.
HRESULT
mask_alloc(ID3D11Device *device, ID3D11DeviceContext *context, comp_d3d11_zone_mask *m, bool shared_copy)
{
	return mask_pair_alloc(device, context, m, &m->texture, &m->rtv, &m->copy, &m->copy_srv, shared_copy);
}

// The NT handle of a mask's shareable copy, or none.
HANDLE
mask_share_handle(ID3D11Texture2D *copy)
{
	IDXGIResource1 *res = nullptr;
	HANDLE handle = nullptr;
	// Returns null if either the interface query or CreateSharedHandle fails; a returned handle
	// belongs to the caller, which closes it in mask_release.
	if (SUCCEEDED(copy->QueryInterface(__uuidof(IDXGIResource1), (void **)&res))) {
		if (FAILED(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
		                                   &handle))) {
			handle = nullptr;
		}
		res->Release();
	}
	return handle;
}

void
forget_mask(struct comp_d3d11_compositor *c, comp_d3d11_zone_mask *m)
{
	// Drops every reference the zone state keeps to m before its resources go; clearing active
	// republishes so the display processor stops reading it.
	struct d3d11_zone_state *z = &c->zones;
	if (z->explicit_wish == m) {
		z->explicit_wish = nullptr;
	}
	if (z->last_explicit == m) {
		z->last_explicit = nullptr;
	}
	if (z->active == m) {
		z->active = nullptr;
		d3d11_publish_zone_mask(c);
	}
	// A repaint must not composite through the view about to be released.
	if (z->prepared_mask != nullptr && (z->prepared_mask == m->copy_srv || z->prepared_mask == m->shadow_copy_srv)) {
		z->prepared_mask = nullptr;
	}
	// The mask plane must not keep reading a copy about to be released.
	if (c->split.active && z->mask_plane_bound && m->source_id != 0 && z->mask_plane_source == m->source_id) {
		comp_xbridge_bind_plane(c->split.bridge, COMP_XBRIDGE_PLANE_MASK, nullptr, 0, DXGI_FORMAT_R8_UNORM, 0, 0);
		z->mask_plane_bound = false;
		z->mask_plane_source = 0;
	}
}

} // namespace

extern "C" {

/*
 *
 * Shared mask helpers.
 *
 */

bool
d3d11_mask_fill_rects(ID3D11DeviceContext *context,
                      ID3D11RenderTargetView *rtv,
                      int kind,
                      const kvb_rect *rects,
                      const float *feathers,
                      uint32_t count,
                      uint32_t width,
                      uint32_t height,
                      long *out_hr)
{
	*out_hr = 0;
	// The R8 masks are filled with box updates (d3d_rect_fill.h says why).
	d3d_r8_fill f = {};
	f.context = context;
	// GetResource adds a reference to the texture, dropped after the fills are finished.
	rtv->GetResource(&f.texture);
	if (f.texture == nullptr) {
		*out_hr = (long)E_POINTER;
		return false;
	}
	// kind picks the rectangle fill: implicit, feathered (which alone reads feathers), and
	// anything else as a wish fill.
	switch (kind) {
	case D3D11_MASK_FILL_IMPLICIT:
		comp_native_implicit_mask_fills(rects, count, width, height, d3d_r8_fill_rect, &f);
		break;
	case D3D11_MASK_FILL_FEATHER:
		comp_native_feather_mask_fills(rects, feathers, count, width, height, d3d_r8_fill_rect, &f);
		break;
	default: comp_native_wish_mask_fills(rects, count, width, height, d3d_r8_fill_rect, &f); break;
	}
	d3d_r8_fill_finish(&f);
	f.texture->Release();
	// f.failed is set by the box-update helpers and is reported as E_OUTOFMEMORY; a render target
	// without a texture is reported as E_POINTER.
	if (f.failed) {
		*out_hr = (long)E_OUTOFMEMORY;
		return false;
	}
	return true;
}

long
d3d11_derived_mask_alloc(ID3D11Device *device, struct d3d11_derived_mask *m, uint32_t width, uint32_t height)
{
	// Releasing first lets a size change reallocate without leaking; on failure the mask is
	// released again, so it is either complete or empty with a zeroed key. Returns the HRESULT as
	// long, 0 on success.
	d3d11_derived_mask_release(m);
	D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(width, height, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT,
	                                             D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
	HRESULT hr = device->CreateTexture2D(&td, nullptr, &m->texture);
	if (SUCCEEDED(hr)) {
		hr = device->CreateRenderTargetView(m->texture, nullptr, &m->rtv);
	}
	if (SUCCEEDED(hr)) {
		td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		hr = device->CreateTexture2D(&td, nullptr, &m->copy);
	}
	if (SUCCEEDED(hr)) {
		hr = device->CreateShaderResourceView(m->copy, nullptr, &m->copy_srv);
	}
	if (FAILED(hr)) {
		d3d11_derived_mask_release(m);
		return (long)hr;
	}
	return 0;
}

void
d3d11_derived_mask_release(struct d3d11_derived_mask *m)
{
	com_release(m->copy_srv);
	com_release(m->copy);
	com_release(m->rtv);
	com_release(m->texture);
	// Zeroing the key means a released mask can never compare equal to a later set of rects.
	std::memset(&m->key, 0, sizeof(m->key));
}

bool
d3d11_zone_client_size(const struct comp_d3d11_compositor *c, uint32_t *out_width, uint32_t *out_height)
{
	// Falls back to position_hwnd; a missing window or an empty client area, such as a 0x0
	// rectangle, makes the size unknown.
	HWND hwnd = c->hwnd != nullptr ? c->hwnd : c->position_hwnd;
	RECT rc;
	if (hwnd == nullptr || !GetClientRect(hwnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		return false;
	}
	*out_width = (uint32_t)(rc.right - rc.left);
	*out_height = (uint32_t)(rc.bottom - rc.top);
	return true;
}

/*
 *
 * Capabilities and per-frame steps.
 *
 */

bool
d3d11_zone_dp_supported(struct comp_d3d11_compositor *c)
{
	struct d3d11_zone_state *z = &c->zones;
	if (c->dp == nullptr) {
		return false;
	}
	// A decline is retried only when the backend state moves to NORMAL from the state recorded at
	// the decline; e.g. declined while starting, a later NORMAL poll resets caps_state to UNKNOWN
	// so the probe below runs in this same call. Other state changes are only recorded.
	if (z->caps_state == D3D11_ZONE_CAPS_UNSUPPORTED) {
		// A processor whose backend is still coming up declines without
		// waiting: ask again once that backend reports healthy.
		int32_t state = KVB_DP_BACKEND_NORMAL;
		if (kvb_dp_d3d11_poll_backend_state(c->dp, &state) && state != z->caps_declined_backend) {
			if (state == KVB_DP_BACKEND_NORMAL) {
				U_LOG_I("D3D11 zone DP: backend turned healthy — asking for zone capabilities again");
				z->caps_state = D3D11_ZONE_CAPS_UNKNOWN;
			}
			z->caps_declined_backend = state;
		}
	}
	// The probe result is cached until d3d11_release_split_zone_resources resets it; on a decline
	// the backend state at that moment is recorded, defaulting to NORMAL if polling fails, so a
	// healthy backend's decline is not retried.
	if (z->caps_state == D3D11_ZONE_CAPS_UNKNOWN) {
		kvb_dp_zone_caps caps = {};
		caps.size = sizeof(caps);
		if (kvb_dp_d3d11_get_zone_caps(c->dp, &caps) && caps.supported != 0) {
			z->caps = caps;
			z->caps_state = D3D11_ZONE_CAPS_SUPPORTED;
			U_LOG_W("D3D11 zone DP: local zones supported, grid %ux%u max_mask %ux%u max_hz %u wish_fractional=%u "
			        "granularity=%u",
			        caps.grid_columns, caps.grid_rows, caps.max_mask_width, caps.max_mask_height,
			        caps.max_mask_rate_hz, caps.wish_fractional, caps.granularity);
		} else {
			z->caps_state = D3D11_ZONE_CAPS_UNSUPPORTED;
			z->caps_declined_backend = KVB_DP_BACKEND_NORMAL;
			kvb_dp_d3d11_poll_backend_state(c->dp, &z->caps_declined_backend);
		}
	}
	return z->caps_state == D3D11_ZONE_CAPS_SUPPORTED;
}

bool
d3d11_zone_authored_active(const struct comp_d3d11_compositor *c)
{
	return c->zones.active != nullptr && c->zones.active->submitted != 0;
}

struct ID3D11ShaderResourceView *
d3d11_zone_mask_source(struct comp_d3d11_zone_mask *mask, int32_t slot, uint32_t *out_kind)
{
	(void)slot; // a bridge slot matters only when weaving moves to the scanout adapter
	// out_kind is 0 for no mask, 1 for a view on this mask's own textures, and 2 for the bridge's
	// plane texture, which callers wrap with d3d11_plane_dp_view.
	if (mask == nullptr) {
		*out_kind = 0;
		return nullptr;
	}
	*out_kind = 1;
	// A mask made under a split that has retired since is read on the
	// application's device again.
	struct comp_d3d11_compositor *c = mask->owner;
	if (!mask->split || !c->split.active) {
		return mask->copy_srv;
	}
	// Under the split: the bridge's mask plane while it carries this mask,
	// else the shadow on the scanout device.
	const struct d3d11_zone_state *z = &c->zones;
	if (z->mask_plane_bound && z->mask_plane_source == mask->source_id) {
		struct comp_xbridge *xb = c->split.bridge;
		// slot -1 means the bridge's current slot; the plane texture is fetched with the
		// generation the slot's frame description carries.
		const int s = slot >= 0 ? slot : comp_xbridge_get_current_slot(xb);
		struct comp_xbridge_frame_meta meta = {};
		if (s >= 0 && comp_xbridge_get_slot_meta(xb, s, &meta)) {
			if ((meta.plane_flags & COMP_XBRIDGE_META_PLANE_MASK) != 0) {
				*out_kind = 2;
				return comp_xbridge_get_plane_texture(xb, s, COMP_XBRIDGE_PLANE_MASK,
				                                      meta.plane_generation[COMP_XBRIDGE_PLANE_MASK]);
			}
		}
	}
	// May be null when the scanout-device shadow could not be created.
	return mask->shadow_copy_srv;
}

static void
update_auto_wish(struct comp_d3d11_compositor *c)
{
	struct d3d11_zone_state *z = &c->zones;
	uint32_t w = 0;
	uint32_t h = 0;
	// The window's client size wins; the shared texture's size is used only when that is unknown,
	// and with neither the wish mask is left as it is.
	if (!d3d11_zone_client_size(c, &w, &h) && c->shared_texture != nullptr) {
		D3D11_TEXTURE2D_DESC td;
		c->shared_texture->GetDesc(&td);
		w = td.Width;
		h = td.Height;
	}
	if (w == 0 || h == 0) {
		return;
	}
	kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
	const uint32_t n = comp_native_zone_rects(&c->layer_accum, rects, nullptr, COMP_NATIVE_MAX_MASK_RECTS);
	uint32_t diff = 0;
	// With no wish view yet the change counts as a size change, so the first call allocates.
	const enum comp_native_mask_change change =
	    z->wish.copy_srv == nullptr ? COMP_NATIVE_MASK_SIZE_CHANGED
	                                : comp_native_mask_key_compare(&z->wish.key, rects, nullptr, n, w, h, &diff);
	if (change == COMP_NATIVE_MASK_SAME) {
		return;
	}
	if (change == COMP_NATIVE_MASK_RECT_CHANGED) {
		const kvb_rect *o = &z->wish.key.rects[diff];
		const kvb_rect *r = &rects[diff];
		U_LOG_W("#876 wish dirty: rect[%u] %d,%d %ux%u -> %d,%d %ux%u", diff, o->x, o->y, (unsigned)o->w,
		        (unsigned)o->h, r->x, r->y, (unsigned)r->w, (unsigned)r->h);
	} else {
		U_LOG_W("#876 wish dirty: srv_null=%d w %u!=%u h %u!=%u count %u!=%u", z->wish.copy_srv == nullptr ? 1 : 0,
		        z->wish.key.width, w, z->wish.key.height, h, z->wish.key.count, n);
	}
	// Only a size change reallocates; a rect change refills the existing textures.
	if (change == COMP_NATIVE_MASK_SIZE_CHANGED) {
		// Built where it is published: on the scanout pair under the split.
		const long hr = d3d11_derived_mask_alloc(d3d11_out_device(c), &z->wish, w, h);
		if (hr != 0) {
			U_LOG_E("zone wish mask: D3D resource creation failed: 0x%08lx", (unsigned long)hr);
			return;
		}
	}
	long hr = 0;
	// A failed fill releases the wish mask, so its null copy_srv makes the next call rebuild it
	// from scratch.
	if (!d3d11_mask_fill_rects(d3d11_out_context(c), z->wish.rtv, D3D11_MASK_FILL_WISH, rects, nullptr, n, w, h,
	                           &hr)) {
		U_LOG_E("zone wish mask: the mask texture is missing (hr=0x%08lx)", (unsigned long)hr);
		d3d11_derived_mask_release(&z->wish);
		return;
	}
	// The copy, the new key and the zone_sequence bump come together; the sequence is what tells
	// the display processor on publish that the mask content changed.
	d3d11_out_context(c)->CopyResource(z->wish.copy, z->wish.texture);
	comp_native_mask_key_store(&z->wish.key, rects, nullptr, n, w, h);
	z->zone_sequence++;
	U_LOG_W("zone wish mask (auto): %ux%u, %u zone rect(s), binary", w, h, n);
}

void
d3d11_update_zone_wish_mask(struct comp_d3d11_compositor *c, bool has_zone_3d, bool has_local_2d)
{
	struct d3d11_zone_state *z = &c->zones;
	z->has_zone_3d = has_zone_3d;
	z->has_local_2d = has_local_2d;
	// Frames without zone-3D layers only record the flags; the wish masks are kept for a later
	// frame.
	if (!has_zone_3d) {
		return;
	}
	update_auto_wish(c);

	comp_d3d11_zone_mask *fw = z->explicit_wish;
	if (fw != nullptr) {
		// The explicit wish is copied every frame because the application may draw into its
		// texture without submitting.
		if (fw->copy != nullptr && fw->texture != nullptr) {
			c->context->CopyResource(fw->copy, fw->texture);
			if (fw->shadow_copy != nullptr && c->split.active) {
				c->split.context->CopyResource(fw->shadow_copy, fw->shadow);
			}
		}
		// One bump per change of wish pointer or generation; e.g. the same mask going from
		// generation 4 to 5 after set_rects bumps zone_sequence once.
		if (fw != z->last_explicit || fw->generation != z->last_explicit_generation) {
			U_LOG_W("#876 wish seq: EXPLICIT bump (fw %p->%p author_seq %llu->%llu)", (void *)z->last_explicit,
			        (void *)fw, (unsigned long long)z->last_explicit_generation,
			        (unsigned long long)fw->generation);
			z->zone_sequence++;
			z->last_explicit = fw;
			z->last_explicit_generation = fw->generation;
		}
	} else if (z->last_explicit != nullptr) {
		U_LOG_W("#876 wish seq: EXPLICIT->AUTO flip bump (fw_last %p)", (void *)z->last_explicit);
		z->zone_sequence++;
		z->last_explicit = nullptr;
		z->last_explicit_generation = 0;
	}
}

void
d3d11_publish_zone_mask(struct comp_d3d11_compositor *c)
{
	struct d3d11_zone_state *z = &c->zones;
	if (!d3d11_zone_dp_supported(c)) {
		return;
	}
	ID3D11ShaderResourceView *view = nullptr;
	uint32_t mw = 0;
	uint32_t mh = 0;
	bool have_mask = false;
	bool explicit_wish = false;
	// Precedence: in zone-3D frames the explicit wish, then the automatic wish; otherwise the
	// submitted authored mask.
	if (z->has_zone_3d) {
		if (z->explicit_wish != nullptr) {
			uint32_t kind = 0;
			view = d3d11_zone_mask_source(z->explicit_wish, -1, &kind);
			mw = z->explicit_wish->width;
			mh = z->explicit_wish->height;
			if (kind == 2) {
				view = d3d11_plane_dp_view(c, &c->mask_plane_view, view, z->explicit_wish->generation, mw, mh,
				                           DXGI_FORMAT_R8_UNORM, "zone-mask publish");
			}
			have_mask = true;
			explicit_wish = true;
		} else if (z->wish.copy_srv != nullptr) {
			view = z->wish.copy_srv;
			mw = z->wish.key.width;
			mh = z->wish.key.height;
			have_mask = true;
		}
	} else if (d3d11_zone_authored_active(c)) {
		uint32_t kind = 0;
		view = d3d11_zone_mask_source(z->active, -1, &kind);
		mw = z->active->width;
		mh = z->active->height;
		if (kind == 2) {
			view = d3d11_plane_dp_view(c, &c->mask_plane_view, view, z->active->generation, mw, mh,
			                           DXGI_FORMAT_R8_UNORM, "zone-mask publish");
		}
		have_mask = true;
	}

	if (!have_mask) {
		// published makes the clear happen once, not on every frame without a mask.
		if (z->published) {
			kvb_dp_d3d11_clear_local_zone_mask(c->dp);
			z->published = false;
		}
		return;
	}
	// A chosen mask without a view leaves the display processor and published as they were.
	if (view == nullptr) {
		(void)explicit_wish; // an explicit wish without a view leaves the processor as it is
		return;
	}
	HWND hwnd = c->hwnd != nullptr ? c->hwnd : c->position_hwnd;
	RECT rc;
	if (hwnd == nullptr || !GetClientRect(hwnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		return;
	}
	// The mask is placed over the client area in screen pixels; zone_sequence lets the display
	// processor tell new content from a repeat.
	POINT origin = {0, 0};
	ClientToScreen(hwnd, &origin);
	if (kvb_dp_d3d11_publish_local_zone_mask(c->dp, d3d11_out_context(c), view, mw, mh, origin.x, origin.y,
	                                         (uint32_t)(rc.right - rc.left), (uint32_t)(rc.bottom - rc.top),
	                                         z->zone_sequence)) {
		z->published = true;
	}
}

void
d3d11_release_zone_state(struct comp_d3d11_compositor *c)
{
	struct d3d11_zone_state *z = &c->zones;
	// The pointers and has_zone_3d are cleared before publishing so publish finds no mask and
	// clears a published one, before the release below resets published without clearing.
	z->active = nullptr;
	z->explicit_wish = nullptr;
	z->last_explicit = nullptr;
	z->has_zone_3d = false;
	d3d11_publish_zone_mask(c);
	d3d11_release_split_zone_resources(c);
}

void
d3d11_release_split_zone_resources(struct comp_d3d11_compositor *c)
{
	struct d3d11_zone_state *z = &c->zones;
	z->prepared_mask = nullptr;
	z->backdrop_view = nullptr;
	z->published = false;
	z->mask_plane_bound = false;
	// Resetting the capability state makes the next query probe the display processor again;
	// published is reset without telling the processor.
	z->caps_state = D3D11_ZONE_CAPS_UNKNOWN;
	d3d11_derived_mask_release(&z->wish);
	d3d11_derived_mask_release(&z->implicit);
	d3d11_derived_mask_release(&z->feather);
	d3d11_rt_scratch_release(&z->local2d);
	d3d11_rt_scratch_release(&z->backdrop);
}

/*
 *
 * Zone API.
 *
 */

bool
comp_d3d11_compositor_get_zone_capabilities(kvb_compositor_native *xcn, uint32_t *out_columns, uint32_t *out_rows)
{
	// Outputs are zeroed up front so every false return leaves 0 columns and rows.
	if (out_columns != nullptr) {
		*out_columns = 0;
	}
	if (out_rows != nullptr) {
		*out_rows = 0;
	}
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr) {
		return false;
	}
	try {
		scoped_lock lock(&c->mutex);
		if (!d3d11_zone_dp_supported(c)) {
			return false;
		}
		if (out_columns != nullptr) {
			*out_columns = c->zones.caps.grid_columns;
		}
		if (out_rows != nullptr) {
			*out_rows = c->zones.caps.grid_rows;
		}
		return true;
	} catch (...) {
		U_LOG_E("comp_d3d11_compositor_get_zone_capabilities: unexpected exception");
		return false;
	}
}

kvb_result
comp_d3d11_compositor_zone_mask_create(kvb_compositor_native *xcn,
                                       uint32_t width,
                                       uint32_t height,
                                       struct comp_d3d11_zone_mask **out_mask)
{
	if (out_mask != nullptr) {
		*out_mask = nullptr;
	}
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr || out_mask == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	try {
		scoped_lock lock(&c->mutex);
		// A 0 width or height asks for the window's client size, then the shared texture's size,
		// then the target's size.
		if (width == 0 || height == 0) {
			uint32_t w = 0;
			uint32_t h = 0;
			if (!d3d11_zone_client_size(c, &w, &h)) {
				if (c->shared_texture != nullptr) {
					D3D11_TEXTURE2D_DESC td;
					c->shared_texture->GetDesc(&td);
					w = td.Width;
					h = td.Height;
				} else if (c->target != nullptr) {
					comp_d3d11_target_get_size(c->target, &w, &h);
				}
			}
			width = w;
			height = h;
		}
		if (width == 0 || height == 0) {
			U_LOG_E("zone_mask_create: no window/surface to derive mask dims from");
			return KVB_ERROR_ALLOCATION;
		}
		// calloc starts every pointer, flag, generation, id and handle at zero, which mask_release
		// and the split checks rely on.
		comp_d3d11_zone_mask *m = (comp_d3d11_zone_mask *)calloc(1, sizeof(*m));
		if (m == nullptr) {
			return KVB_ERROR_ALLOCATION;
		}
		m->width = width;
		m->height = height;
		// The shared copy is asked for only while the split is active; a mask made without it has
		// split 0 and is always read from copy_srv.
		const HRESULT hr = mask_alloc(c->device, c->context, m, c->split.active != 0);
		if (FAILED(hr)) {
			U_LOG_E("zone_mask_create: D3D resource creation failed: 0x%08lx", (unsigned long)hr);
			free(m);
			return KVB_ERROR_ALLOCATION;
		}
		if (c->split.active) {
			m->split = 1;
			m->owner = c;
			m->share_handle = mask_share_handle(m->copy);
			if (m->share_handle == nullptr) {
				U_LOG_W("zone_mask_create: no NT share handle for the authored mask \xe2\x80\x94 Tier-3 (app-drawn) "
				        "masks will not cross the output-device split this session (#918 Phase 2a)");
			}
			// A failed shadow does not fail creation: the mask is still returned and falls back on
			// the bridge plane when it has a share handle.
			m->source_id = g_mask_source_ids.fetch_add(1) + 1;
			const HRESULT shr = mask_pair_alloc(c->split.device, c->split.context, m, &m->shadow, &m->shadow_rtv,
			                                    &m->shadow_copy, &m->shadow_copy_srv);
			if (FAILED(shr)) {
				U_LOG_W("zone_mask_create: output-device shadow failed 0x%08lx \xe2\x80\x94 %s (#918 Phase 2a)",
				        (unsigned long)shr,
				        m->share_handle != nullptr
				            ? "every tier of this mask rides the bridge plane instead, at one R8 transport per "
				              "authoring call"
				            : "and there is no share handle either, so this mask cannot composite under the "
				              "output-device split at all");
			}
		}
		U_LOG_W("zone_mask_create: %ux%u (client-window px)", width, height);
		*out_mask = m;
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("comp_d3d11_compositor_zone_mask_create: unexpected exception");
		return KVB_ERROR_ALLOCATION;
	}
}

kvb_result
comp_d3d11_compositor_zone_mask_acquire_render_target(kvb_compositor_native *xcn,
                                                      struct comp_d3d11_zone_mask *mask,
                                                      struct ID3D11RenderTargetView **out_rtv,
                                                      uint32_t *out_width,
                                                      uint32_t *out_height)
{
	if (out_rtv != nullptr) {
		*out_rtv = nullptr;
	}
	if (out_width != nullptr) {
		*out_width = 0;
	}
	if (out_height != nullptr) {
		*out_height = 0;
	}
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr || mask == nullptr || mask->rtv == nullptr || out_rtv == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	scoped_lock lock(&c->mutex);
	*out_rtv = mask->rtv;
	if (out_width != nullptr) {
		*out_width = mask->width;
	}
	if (out_height != nullptr) {
		*out_height = mask->height;
	}
	// Acquiring counts as authoring, so the generation advances even before the application draws.
	mask->acquired = 1;
	mask->generation++;
	return KVB_SUCCESS;
}

kvb_result
comp_d3d11_compositor_zone_mask_set_whole_window(kvb_compositor_native *xcn,
                                                 struct comp_d3d11_zone_mask *mask,
                                                 bool on)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr || mask == nullptr || mask->rtv == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	scoped_lock lock(&c->mutex);
	// Fills both the texture and its shadow with 1 (3D) or 0; the copy that gets published changes
	// only on submit or the per-frame explicit-wish copy.
	const float v = on ? 1.0f : 0.0f;
	const FLOAT colour[4] = {v, v, v, v};
	c->context->ClearRenderTargetView(mask->rtv, colour);
	if (mask->shadow_rtv != nullptr && c->split.active) {
		c->split.context->ClearRenderTargetView(mask->shadow_rtv, colour);
	}
	mask->generation++;
	return KVB_SUCCESS;
}

kvb_result
comp_d3d11_compositor_zone_mask_set_rects(kvb_compositor_native *xcn,
                                          struct comp_d3d11_zone_mask *mask,
                                          uint32_t count,
                                          const kvb_rect *rects)
{
	struct comp_d3d11_compositor *c = from(xcn);
	// A count of 0 may come with null rects.
	if (c == nullptr || mask == nullptr || mask->rtv == nullptr || (count != 0 && rects == nullptr)) {
		return KVB_ERROR_ALLOCATION;
	}
	try {
		scoped_lock lock(&c->mutex);
		long hr = 0;
		if (!d3d11_mask_fill_rects(c->context, mask->rtv, D3D11_MASK_FILL_WISH, rects, nullptr, count, mask->width,
		                           mask->height, &hr)) {
			U_LOG_E("zone_mask_set_rects: the mask texture is missing (hr=0x%08lx)", (unsigned long)hr);
			return KVB_ERROR_D3D;
		}
		// If the shadow fill fails, the main texture has already been filled but the generation is
		// not advanced.
		if (mask->shadow_rtv != nullptr && c->split.active &&
		    !d3d11_mask_fill_rects(c->split.context, mask->shadow_rtv, D3D11_MASK_FILL_WISH, rects, nullptr, count,
		                           mask->width, mask->height, &hr)) {
			U_LOG_E("zone_mask_set_rects: the mask's shadow is missing (hr=0x%08lx)", (unsigned long)hr);
			return KVB_ERROR_D3D;
		}
		mask->generation++;
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("comp_d3d11_compositor_zone_mask_set_rects: unexpected exception");
		return KVB_ERROR_D3D;
	}
}

kvb_result
comp_d3d11_compositor_zone_mask_submit(kvb_compositor_native *xcn, struct comp_d3d11_zone_mask *mask)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr || mask == nullptr || mask->copy == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	scoped_lock lock(&c->mutex);
	// CopyResource below overwrites copy, so any bridge copy still reading the mask plane must
	// finish first.
	if (c->split.active) {
		// The bridge may still be reading the mask plane.
		comp_xbridge_wait_plane_copy_done(c->split.bridge, COMP_XBRIDGE_PLANE_MASK);
	}
	c->context->CopyResource(mask->copy, mask->texture);
	if (mask->shadow_copy != nullptr && c->split.active) {
		c->split.context->CopyResource(mask->shadow_copy, mask->shadow);
	}
	mask->generation++;
	mask->submitted = 1;
	// Submit makes the mask active and bumps zone_sequence; the display processor sees it at the
	// next d3d11_publish_zone_mask.
	c->zones.zone_sequence++;
	c->zones.active = mask;
	return KVB_SUCCESS;
}

void
comp_d3d11_compositor_zone_mask_destroy(kvb_compositor_native *xcn, struct comp_d3d11_zone_mask *mask)
{
	struct comp_d3d11_compositor *c = from(xcn);
	// A null mask is ignored; without a compositor only the resources are released, with no zone
	// bookkeeping.
	if (mask == nullptr) {
		return;
	}
	if (c != nullptr) {
		try {
			scoped_lock lock(&c->mutex);
			forget_mask(c, mask);
			mask_release(mask);
		} catch (...) {
			U_LOG_E("comp_d3d11_compositor_zone_mask_destroy: unexpected exception");
		}
	} else {
		mask_release(mask);
	}
	free(mask);
}

void
comp_d3d11_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask)
{
	struct comp_d3d11_compositor *c = from(xcn);
	if (c == nullptr) {
		return;
	}
	scoped_lock lock(&c->mutex);
	// Stored as given, null clearing the explicit wish; d3d11_update_zone_wish_mask notices the
	// pointer change and bumps the sequence.
	c->zones.explicit_wish = (comp_d3d11_zone_mask *)mask;
}

bool
d3d11_bind_zone_mask_plane(struct comp_d3d11_compositor *c)
{
	struct d3d11_zone_state *z = &c->zones;
	if (!c->split.active) {
		return false;
	}
	// The same choice of mask as publish: the explicit wish in zone-3D frames, else the submitted
	// active mask.
	comp_d3d11_zone_mask *m = z->has_zone_3d && z->explicit_wish != nullptr ? z->explicit_wish
	                          : d3d11_zone_authored_active(c)                ? z->active
	                                                                         : nullptr;
	if (m == nullptr || m->share_handle == nullptr) {
		return false;
	}
	if (!comp_xbridge_bind_plane(c->split.bridge, COMP_XBRIDGE_PLANE_MASK, m->share_handle, m->source_id,
	                             DXGI_FORMAT_R8_UNORM, m->width, m->height)) {
		// A failed bind forgets any earlier binding, so d3d11_zone_mask_source falls back to the
		// shadow.
		z->mask_plane_bound = false;
		z->mask_plane_source = 0;
		return false;
	}
	// The rect covers the whole mask, tagged with its generation so the bridge can tell a new mask
	// from a repeat.
	comp_xbridge_set_plane_rect(c->split.bridge, COMP_XBRIDGE_PLANE_MASK, m->generation, 0, 0, (int32_t)m->width,
	                            (int32_t)m->height);
	z->mask_plane_bound = true;
	z->mask_plane_source = m->source_id;
	return true;
}

} // extern "C"
