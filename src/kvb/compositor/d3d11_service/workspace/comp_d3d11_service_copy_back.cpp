// The compose target and its copy-back (comp_d3d11_service_copy_back.h).
#include "comp_d3d11_service_copy_back.h"

#include "d3d_texture_desc.h"

#include "u_debug.h"
#include "u_logging.h"

#include <atomic>

namespace {

} // namespace

bool
svc_color_legacy_unorm(void)
{
	static u_debug_once_string slot;
	const char *v = u_debug_once_string_get(&slot, "HVN_COLOR_LEGACY_UNORM_ENCODED", nullptr);
	// Only the first character is read, in either case for letters: "1", "true", "Yes" or "t" turn
	// the switch on, while "0", "false", "no" or an unset variable leave it off.
	return v != nullptr && (v[0] == '1' || v[0] == 't' || v[0] == 'T' || v[0] == 'y' || v[0] == 'Y');
}

void
svc_compose_target_release(svc_compose_target &target)
{
	// Assigning a fresh default object drops both view and texture references and zeroes the size,
	// format and both flags, so a later ensure sees no target and rebuilds it.
	target = svc_compose_target();
}

ID3D11RenderTargetView *
svc_compose_target_ensure(ID3D11Device *device,
                          bool shaders_ready,
                          ID3D11Texture2D *atlas,
                          ID3D11RenderTargetView *atlas_rtv,
                          svc_compose_target &target)
{
	if (device == nullptr || atlas == nullptr || atlas_rtv == nullptr || !shaders_ready) {
		return nullptr;
	}
	D3D11_TEXTURE2D_DESC ad = {};
	atlas->GetDesc(&ad);
	// Fast path: an existing view whose size and atlas format still match the atlas is reused as
	// is, so a steady atlas costs one GetDesc per call.
	if (target.rtv && target.width == ad.Width && target.height == ad.Height &&
	    target.atlas_format == static_cast<uint32_t>(ad.Format)) {
		return target.rtv.get();
	}
	// Anything kept from an older atlas is dropped before rebuilding, so a failure below leaves an
	// empty target rather than a stale one.
	svc_compose_target_release(target);
	uint32_t storage = 0, view = 0;
	// The rule maps the atlas format to a storage format for the texture and an _SRGB view format
	// in the same typeless family; with no such pair the caller gets null and draws into the atlas
	// directly.
	if (!svc_rule_compose_formats(static_cast<uint32_t>(ad.Format), &storage, &view)) {
		U_LOG_ONCE_I("Color (#1610) [d3d11_service]: atlas format 0x%X has no _SRGB sibling — composing in encoded "
		             "space, as before #1610",
		             static_cast<unsigned>(ad.Format));
		return nullptr;
	}
	const D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(ad.Width, ad.Height, static_cast<DXGI_FORMAT>(storage),
	                                                  D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
	HRESULT hr = device->CreateTexture2D(&d, nullptr, target.texture.put());
	if (FAILED(hr)) {
		U_LOG_I("Color (#1610) [d3d11_service]: compose target %ux%u failed: 0x%08lx — composing in encoded space, "
		        "as before #1610",
		        ad.Width, ad.Height, static_cast<unsigned long>(hr));
		svc_compose_target_release(target);
		return nullptr;
	}
	D3D11_RENDER_TARGET_VIEW_DESC rd = {};
	rd.Format = static_cast<DXGI_FORMAT>(view);
	rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
	hr = device->CreateRenderTargetView(target.texture.get(), &rd, target.rtv.put());
	if (FAILED(hr)) {
		U_LOG_I("Color (#1610) [d3d11_service]: compose _SRGB RTV (0x%X) failed: 0x%08lx", view,
		        static_cast<unsigned long>(hr));
		svc_compose_target_release(target);
		return nullptr;
	}
	// Size and format are recorded only after both creations succeed, since the fast path above
	// trusts them.
	target.width = ad.Width;
	target.height = ad.Height;
	target.atlas_format = static_cast<uint32_t>(ad.Format);
	U_LOG_I("Color (#1610) [d3d11_service]: compose target %ux%u storage=0x%X rtv=0x%X -> atlas=0x%X (same typeless "
	        "family=%d)",
	        ad.Width, ad.Height, storage, view, static_cast<unsigned>(ad.Format), 1);
	return target.rtv.get();
}

void
svc_compose_target_seed(ID3D11DeviceContext *context, ID3D11Texture2D *atlas, svc_compose_target &target)
{
	if (context == nullptr || atlas == nullptr || !target.texture) {
		return;
	}
	context->CopyResource(target.texture.get(), atlas);
	target.seeded = true;
}

uint32_t
svc_compose_target_copy_back(ID3D11DeviceContext *context,
                             ID3D11Texture2D *atlas,
                             svc_compose_target &target,
                             const svc_copy_back &boxes)
{
	if (context == nullptr || atlas == nullptr || !target.texture) {
		return 0;
	}
	// A full copy makes the atlas equal to the target, so the target counts as seeded again.
	if (boxes.full) {
		context->CopyResource(atlas, target.texture.get());
		target.seeded = true;
		return 1;
	}
	svc_copy_box out[SVC_COPY_BACK_BOXES];
	const uint32_t n = svc_rule_copy_back_boxes(&boxes, target.width, target.height, out);
	if (boxes.count == 0) {
		return 0;
	}
	for (uint32_t i = 0; i < n; i++) {
		// Each box keeps its position: the region is copied from the target to the same left and
		// top in the atlas, with depth 0 to 1 for a 2D texture.
		const D3D11_BOX box = {out[i].left, out[i].top, 0, out[i].right, out[i].bottom, 1};
		context->CopySubresourceRegion(atlas, 0, out[i].left, out[i].top, 0, target.texture.get(), 0, &box);
	}
	// Per the header contract, after a partial copy-back the target is no longer treated as a copy
	// of the atlas.
	target.seeded = false;
	return n;
}
