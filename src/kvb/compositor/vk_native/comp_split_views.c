// The scanout side's display-processor views of bridged planes
// (comp_split_views.h); what to do is decided by comp_split_dp_view_plan_for.
#define COBJMACROS
#include "comp_split_views.h"

#include "comp_split_2d_rules.h"

#include "comp_native_logic.h"

#include "util/u_logging.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11.h>

#include <string.h>

// Releases a COM pointer through its type's C macro and nulls it. This lets the release functions
// run again on a struct they have already emptied.
#define VIEW_RELEASE(p, type)                                                                                          \
	do {                                                                                                           \
		if ((p) != NULL) {                                                                                     \
			type##_Release(p);                                                                             \
			(p) = NULL;                                                                                    \
		}                                                                                                      \
	} while (0)

void
comp_split_view_cache_release(struct comp_split_view_cache *cache)
{
	if (cache == NULL) {
		return;
	}
	// With view NULL and size and source_key zeroed, the next plan sees has_view false and cannot
	// pick reuse.
	VIEW_RELEASE(cache->view, ID3D11ShaderResourceView);
	VIEW_RELEASE(cache->texture, ID3D11Texture2D);
	cache->width = 0;
	cache->height = 0;
	cache->format = 0;
	cache->source_key = 0;
}

// The texture behind a view with its description; NULL when it is none.
static ID3D11Texture2D *
view_texture(ID3D11ShaderResourceView *view, D3D11_TEXTURE2D_DESC *out_desc)
{
	ID3D11Resource *res = NULL;
	// GetResource adds a reference to res, which is dropped below. The returned texture carries
	// its own reference from QueryInterface, which the caller releases.
	ID3D11ShaderResourceView_GetResource(view, &res);
	if (res == NULL) {
		return NULL;
	}
	ID3D11Texture2D *tex = NULL;
	if (FAILED(ID3D11Resource_QueryInterface(res, &IID_ID3D11Texture2D, (void **)&tex))) {
		tex = NULL;
	}
	ID3D11Resource_Release(res);
	if (tex != NULL) {
		ID3D11Texture2D_GetDesc(tex, out_desc);
	}
	return tex;
}

static void
tally_add(uint64_t *counter, uint64_t amount)
{
	if (counter != NULL) {
		*counter += amount;
	}
}

// Makes the cache's texture and view at w x h in format; false (cache
// emptied) when either cannot be made.
static bool
recreate(ID3D11Device *device, struct comp_split_view_cache *cache, uint32_t w, uint32_t h, uint32_t format,
         HRESULT *out_hr)
{
	// The old objects go first, so a failed recreate leaves the cache empty rather than holding
	// the previous size.
	comp_split_view_cache_release(cache);
	D3D11_TEXTURE2D_DESC td =
	    d3d_texture2d_desc(w, h, (DXGI_FORMAT)format, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
	HRESULT hr = ID3D11Device_CreateTexture2D(device, &td, NULL, &cache->texture);
	if (SUCCEEDED(hr)) {
		hr = ID3D11Device_CreateShaderResourceView(device, (ID3D11Resource *)cache->texture, NULL, &cache->view);
	}
	*out_hr = hr;
	// The HRESULT is handed out before cleanup so the caller can log it. A NULL object with a
	// success code also counts as failure.
	if (FAILED(hr) || cache->texture == NULL || cache->view == NULL) {
		comp_split_view_cache_release(cache);
		return false;
	}
	// source_key is not set here. It is written only after a copy is queued, so a freshly made
	// texture never matches a source.
	cache->width = w;
	cache->height = h;
	cache->format = format;
	return true;
}

struct ID3D11ShaderResourceView *
comp_split_plane_view(const struct comp_split_profile *profile,
                      struct ID3D11Device *device,
                      struct ID3D11DeviceContext *context,
                      struct comp_split_view_cache *cache,
                      struct ID3D11ShaderResourceView *plane_view,
                      uint64_t source_key,
                      uint32_t w,
                      uint32_t h,
                      uint32_t requested_format,
                      const char *label,
                      const struct comp_split_sideband_tally *tally)
{
	// Missing inputs or a zero size give NULL, meaning there is no view to hand the DP.
	if (profile == NULL || device == NULL || context == NULL || cache == NULL || plane_view == NULL || w == 0 ||
	    h == 0) {
		return NULL;
	}
	// A NULL tally is swapped for an all-NULL one, and tally_add skips NULL counters, so counting
	// needs no further checks.
	const struct comp_split_sideband_tally none = {NULL, NULL, NULL};
	const struct comp_split_sideband_tally *t = tally != NULL ? tally : &none;
	D3D11_TEXTURE2D_DESC pd;
	memset(&pd, 0, sizeof(pd));
	// plane holds a reference that every path past this point releases at the end.
	ID3D11Texture2D *plane = view_texture(plane_view, &pd);
	if (plane == NULL) {
		return NULL;
	}
	const struct comp_split_dp_cache_state state = {
	    .has_view = cache->view != NULL,
	    .width = cache->width,
	    .height = cache->height,
	    .format = cache->format,
	    .source_key = cache->source_key,
	};
	// The plan compares the plane's real size and format with w x h and requested_format, and the
	// cache with source_key. It returns the action together with the copy box and the texture
	// format.
	const struct comp_split_dp_view_plan plan = comp_split_dp_view_plan_for(
	    profile, true, pd.Width, pd.Height, (uint32_t)pd.Format, requested_format, &state, source_key, w, h);

	ID3D11ShaderResourceView *result = NULL;
	switch (plan.action) {
	case COMP_SPLIT_DP_VIEW_NONE: break;
	case COMP_SPLIT_DP_VIEW_PLANE: result = plane_view; break;
	case COMP_SPLIT_DP_VIEW_REUSE:
	case COMP_SPLIT_DP_VIEW_COPY:
	case COMP_SPLIT_DP_VIEW_RECREATE: {
		// Under a profile where allocation failure is final, a cache that has logged one returns
		// NULL from then on, even for REUSE. Release keeps warned_alloc, so this outlasts
		// comp_split_view_cache_release.
		if (profile->view_alloc_failure_final && cache->warned_alloc) {
			break; // that sideband is off for the session
		}
		// The format warning is printed at most once per cache, and only for profiles that copy in
		// the plane's own format.
		if (profile->view_copy_in_plane_format && plan.format_differs &&
		    comp_split_warn_once(&cache->warned_format)) {
			U_LOG_W("%s: DP-view format 0x%x requested but the plane is 0x%x \xe2\x80\x94 using the plane's, "
			        "because a cross-family CopySubresourceRegion is silently dropped (#1178)",
			        label, requested_format, (unsigned)pd.Format);
		}
		// REUSE means the cache already holds this source at this size. It counts as a skip and
		// issues no GPU work.
		if (plan.action == COMP_SPLIT_DP_VIEW_REUSE) {
			cache->reuses++;
			tally_add(t->skips, 1);
			result = cache->view;
			break;
		}
		HRESULT hr = S_OK;
		// RECREATE makes a fresh w x h texture in plan.format before copying, while COPY
		// overwrites the existing one. A failed allocation leaves the cache empty and returns
		// NULL.
		if (plan.action == COMP_SPLIT_DP_VIEW_RECREATE && !recreate(device, cache, w, h, plan.format, &hr)) {
			if (comp_split_warn_once(&cache->warned_alloc)) {
				U_LOG_W("%s: DP-view alloc (%ux%u) failed 0x%08lx \xe2\x80\x94 that sideband degrades for this "
				        "session (#918)",
				        label, w, h, (unsigned long)hr);
			}
			break;
		}
		// The box starts at the origin, so the copy takes the common top-left copy_width x
		// copy_height area into (0,0) of the cache texture.
		const D3D11_BOX box = {0, 0, 0, plan.copy_width, plan.copy_height, 1};
		ID3D11DeviceContext_CopySubresourceRegion(context, (ID3D11Resource *)cache->texture, 0, 0, 0, 0,
		                                          (ID3D11Resource *)plane, 0, &box);
		// The key is recorded only once the copy is queued, so a later call with the same key can
		// pick REUSE.
		cache->source_key = source_key;
		cache->copies++;
		tally_add(t->copies, 1);
		// Bytes count the full w x h, not the box, times 4 or the format's size. For example,
		// 1920x1080 at 4 bytes adds 8,294,400.
		tally_add(t->bytes, (uint64_t)w * h *
		                        (profile->view_bytes_by_format ? comp_split_dxgi_bytes_per_pixel(plan.format) : 4u));
		result = cache->view;
		break;
	}
	}
	// Only this function's reference to the plane is dropped. The returned view belongs to
	// plane_view or to the cache.
	ID3D11Texture2D_Release(plane);
	return result;
}

void
comp_split_crop_release(struct comp_split_crop *crop)
{
	if (crop == NULL) {
		return;
	}
	VIEW_RELEASE(crop->view, ID3D11ShaderResourceView);
	VIEW_RELEASE(crop->texture, ID3D11Texture2D);
	crop->width = 0;
	crop->height = 0;
	crop->format = 0;
}

// Makes the crop's texture and view for a source texture of format, viewed
// by source_view; false (crop emptied) when either cannot be made.
static bool
crop_make(const struct comp_split_profile *profile,
          ID3D11Device *device,
          struct comp_split_crop *crop,
          ID3D11ShaderResourceView *source_view,
          uint32_t w,
          uint32_t h,
          DXGI_FORMAT format,
          uint32_t source_w,
          uint32_t source_h)
{
	// Any previous crop is released first. A failed make therefore leaves texture NULL, and the
	// next call tries again.
	comp_split_crop_release(crop);
	D3D11_TEXTURE2D_DESC cd = d3d_texture2d_desc(w, h, format, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
	HRESULT hr = ID3D11Device_CreateTexture2D(device, &cd, NULL, &crop->texture);
	if (FAILED(hr) || crop->texture == NULL) {
		if (profile->crop_logged) {
			U_LOG_E("Failed to create DP input texture %ux%u: 0x%lx", w, h, (unsigned long)hr);
		}
		comp_split_crop_release(crop);
		return false;
	}
	D3D11_SHADER_RESOURCE_VIEW_DESC vd;
	memset(&vd, 0, sizeof(vd));
	// The view either copies the source view's description, keeping its view format, or maps the
	// texture format to a typed view format. Either way it is then forced to one 2D mip level.
	if (profile->crop_view_in_source_format) {
		ID3D11ShaderResourceView_GetDesc(source_view, &vd);
	} else {
		vd.Format = (DXGI_FORMAT)dxgi_format_to_typed_view((uint32_t)format);
	}
	vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
	vd.Texture2D.MostDetailedMip = 0;
	vd.Texture2D.MipLevels = 1;
	hr = ID3D11Device_CreateShaderResourceView(device, (ID3D11Resource *)crop->texture, &vd, &crop->view);
	if (FAILED(hr) || crop->view == NULL) {
		if (profile->crop_logged) {
			U_LOG_E("Failed to create DP input SRV: 0x%lx", (unsigned long)hr);
		}
		comp_split_crop_release(crop);
		return false;
	}
	crop->width = w;
	crop->height = h;
	crop->format = (uint32_t)format;
	if (profile->crop_logged) {
		U_LOG_I("D3D11 crop: created DP input texture %ux%u (atlas %ux%u)", w, h, source_w, source_h);
	}
	return true;
}

struct ID3D11ShaderResourceView *
comp_split_crop_view(const struct comp_split_profile *profile,
                     struct ID3D11Device *device,
                     struct ID3D11DeviceContext *context,
                     struct comp_split_crop *crop,
                     struct ID3D11ShaderResourceView *view,
                     uint32_t w,
                     uint32_t h,
                     bool *out_copied)
{
	// Cleared first so every early return reports no copy.
	if (out_copied != NULL) {
		*out_copied = false;
	}
	// Unlike comp_split_plane_view, missing inputs fall back to the uncropped view instead of
	// NULL.
	if (profile == NULL || device == NULL || context == NULL || crop == NULL || view == NULL || w == 0 || h == 0) {
		return view;
	}
	D3D11_TEXTURE2D_DESC sd;
	memset(&sd, 0, sizeof(sd));
	ID3D11Texture2D *src = view_texture(view, &sd);
	if (src == NULL) {
		return view;
	}
	if (sd.Width == w && sd.Height == h) {
		ID3D11Texture2D_Release(src);
		return view;
	}
	// The crop is remade only when its size or format no longer matches. Otherwise the same
	// texture is overwritten on each call, since there is no source key here.
	if (crop->texture == NULL || crop->width != w || crop->height != h || crop->format != (uint32_t)sd.Format) {
		if (!crop_make(profile, device, crop, view, w, h, sd.Format, sd.Width, sd.Height)) {
			ID3D11Texture2D_Release(src);
			return view;
		}
	}
	// For example, a 4096x2304 atlas with 3840x2160 content copies the box (0,0)-(3840,2160) and
	// leaves the rest of the atlas out.
	const D3D11_BOX box = {0, 0, 0, w, h, 1};
	ID3D11DeviceContext_CopySubresourceRegion(context, (ID3D11Resource *)crop->texture, 0, 0, 0, 0,
	                                          (ID3D11Resource *)src, 0, &box);
	ID3D11Texture2D_Release(src);
	if (out_copied != NULL) {
		*out_copied = true;
	}
	return crop->view;
}
