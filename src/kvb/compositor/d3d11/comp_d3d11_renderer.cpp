// The D3D11 renderer's resources: the atlas with its depth buffer and
// optional NT handle, the private compose target, the tile grid, the frame's
// view layout, the shaders and the fixed pipeline states.
#include "comp_d3d11_renderer_internal.h"
#include "comp_d3d11_shaders.h"

#include "comp_layer_accum.h"
#include "comp_native_stubs.h"
#include "d3d_dxgi_typeless.h"

#include "util/u_debug.h"
#include "util/u_logging.h"
#include "d3d_com.hpp"
#include "d3d_texture_desc.h"

#include <dxgi1_2.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

// Reads the legacy colour option from the environment once and caches it. The renderer's
// color_legacy flag and the one-time log both use this cached value.
DEBUG_GET_ONCE_BOOL_OPTION(color_legacy, "HVN_COLOR_LEGACY_UNORM_ENCODED", false)

using hvn::d3d::com_release;

namespace {

constexpr DXGI_FORMAT kAtlasFormat = DXGI_FORMAT_R8G8B8A8_UNORM;
constexpr DXGI_FORMAT kDepthFormat = DXGI_FORMAT_D24_UNORM_S8_UINT;
// D3D11 constant buffer sizes must be multiples of 16 bytes; both of these are.
constexpr uint32_t kLayerCbSize = 160;
constexpr uint32_t kFlattenCbSize = 16;

// These are process-wide and shared by every renderer. The counter numbers the reallocation logs,
// and the two flags make each colour warning print once per process.
std::atomic<uint32_t> g_realloc_count{0};
std::atomic<bool> g_color_logged{false};
std::atomic<bool> g_no_srgb_sibling_logged{false};

void
log_color_state_once(const char *api)
{
	// exchange returns the old value, so only the first caller on any thread sees false and logs.
	if (g_color_logged.exchange(true)) {
		return;
	}
	if (debug_get_bool_option_color_legacy()) {
		U_LOG_W("Color (#1589) [%s]: HVN_COLOR_LEGACY_UNORM_ENCODED=1 \xe2\x80\x94 LEGACY: UNORM swapchains treated "
		        "as already encoded, no private compose target, layers blend in encoded space. Transitional; "
		        "migrate the app to an _SRGB swapchain.",
		        api);
	} else {
		U_LOG_W("Color (#1589) [%s]: format-honest \xe2\x80\x94 _SRGB sources decode on sample, UNORM sources are "
		        "linear, layers compose in an _SRGB-view private target and the atlas stays ENCODED. Set "
		        "HVN_COLOR_LEGACY_UNORM_ENCODED=1 to restore the old behaviour.",
		        api);
	}
}

unsigned
hr_bits(HRESULT hr)
{
	return static_cast<unsigned>(hr);
}

// Debug names of the renderer's objects: "HVN." and their role.
void
name_object(ID3D11DeviceChild *object, const char *name)
{
	if (object != nullptr) {
		// The length passed excludes the terminating zero.
		object->SetPrivateData(WKPDID_D3DDebugObjectName, static_cast<UINT>(std::strlen(name)), name);
	}
}

/*
 *
 * Shaders.
 *
 */

// One shader of the renderer, created in table order. Optional shaders only
// warn when they fail and stay null.
struct shader_def
{
	const char *text;
	const char *target;
	// Compiles the source with the layered macro set to 1 when true and 0 otherwise.
	bool layered;
	bool optional;
	const char *compile_fail;
	const char *create_fail;
	const char *fallback; // optional shaders: what happens without them
	// Each entry sets exactly one of vs and ps. create_shader picks a vertex or pixel shader by
	// whether vs is non-null, and release_everything releases whichever member the entry names.
	ID3D11VertexShader *comp_d3d11_renderer::*vs;
	ID3D11PixelShader *comp_d3d11_renderer::*ps;
};

// Creation follows table order and stops at the first required shader that fails. Shaders made
// before that point stay set until release_everything frees them.
const shader_def kShaders[] = {
    {comp_d3d11_hlsl_projection_vs, "vs_5_0", false, false, "Failed to compile vertex shader",
     "Failed to create vertex shader", nullptr, &comp_d3d11_renderer::projection_vs, nullptr},
    {comp_d3d11_hlsl_projection_ps, "ps_5_0", false, false, "Failed to compile pixel shader",
     "Failed to create pixel shader", nullptr, nullptr, &comp_d3d11_renderer::projection_ps},
    {comp_d3d11_hlsl_projection_array_ps, "ps_5_0", false, false, "Failed to compile array projection pixel shader",
     "Failed to create array projection pixel shader", nullptr, nullptr, &comp_d3d11_renderer::projection_array_ps},
    {comp_d3d11_hlsl_quad_vs, "vs_5_0", false, false, "Failed to compile quad vertex shader",
     "Failed to create quad vertex shader", nullptr, &comp_d3d11_renderer::quad_vs, nullptr},
    {comp_d3d11_hlsl_projection_ps, "ps_5_0", false, false, "Failed to compile quad pixel shader",
     "Failed to create quad pixel shader", nullptr, nullptr, &comp_d3d11_renderer::quad_ps},
    {comp_d3d11_hlsl_projection_array_ps, "ps_5_0", false, true,
     "Failed to compile array quad pixel shader \xe2\x80\x94 layered quads will sample slice 0",
     "Array quad pixel shader unavailable", "quads sample slice 0", nullptr, &comp_d3d11_renderer::quad_array_ps},
    {comp_d3d11_hlsl_equirect2_vs, "vs_5_0", false, false, "Failed to compile equirect2 vertex shader",
     "Failed to create equirect2 vertex shader", nullptr, &comp_d3d11_renderer::equirect2_vs, nullptr},
    {comp_d3d11_hlsl_equirect2_ps, "ps_5_0", false, false, "Failed to compile equirect2 pixel shader",
     "Failed to create equirect2 pixel shader", nullptr, nullptr, &comp_d3d11_renderer::equirect2_ps},
    {comp_d3d11_hlsl_equirect2_ps, "ps_5_0", true, true,
     "Failed to compile array equirect2 pixel shader \xe2\x80\x94 layered equirect2 samples slice 0",
     "Array equirect2 pixel shader unavailable", "sampling slice 0", nullptr,
     &comp_d3d11_renderer::equirect2_array_ps},
    {comp_d3d11_hlsl_flatten_vs, "vs_5_0", false, false, "Failed to compile Local2D flatten vertex shader",
     "Failed to create Local2D flatten vertex shader", nullptr, &comp_d3d11_renderer::flatten_vs, nullptr},
    {comp_d3d11_hlsl_flatten_ps, "ps_5_0", false, false, "Failed to compile Local2D flatten pixel shader",
     "Failed to create Local2D flatten pixel shader", nullptr, nullptr, &comp_d3d11_renderer::flatten_ps},
};

kvb_result
create_shader(comp_d3d11_renderer *r, const shader_def &def)
{
	// One source text serves both the flat and the layered variant, depending on which macro set
	// is passed.
	static const D3D_SHADER_MACRO layered[] = {{"HVN_LAYERED", "1"}, {nullptr, nullptr}};
	static const D3D_SHADER_MACRO flat[] = {{"HVN_LAYERED", "0"}, {nullptr, nullptr}};
	const bool vertex = def.vs != nullptr;
	ID3DBlob *blob = nullptr;
	// Vertex shaders use the VSMain entry point and pixel shaders use PSMain.
	if (comp_d3d11_compile_shader(def.text, vertex ? "VSMain" : "PSMain", def.target, &blob,
	                              def.layered ? layered : flat) != KVB_SUCCESS) {
		// A failed optional shader leaves its member null, because the record was zeroed at
		// creation, and the renderer carries on.
		if (def.optional) {
			U_LOG_W("%s", def.compile_fail);
			return KVB_SUCCESS;
		}
		U_LOG_E("%s", def.compile_fail);
		return KVB_ERROR_D3D;
	}
	HRESULT hr;
	ID3D11Device *device = r->owner.device;
	if (vertex) {
		hr = device->CreateVertexShader(blob->GetBufferPointer(), blob->GetBufferSize(), nullptr, &(r->*def.vs));
	} else {
		hr = device->CreatePixelShader(blob->GetBufferPointer(), blob->GetBufferSize(), nullptr, &(r->*def.ps));
	}
	// The bytecode blob is only needed to create the shader, so it is released whether or not
	// creation succeeded.
	blob->Release();
	if (FAILED(hr)) {
		if (def.optional) {
			U_LOG_W("%s (0x%08x) \xe2\x80\x94 %s", def.create_fail, hr_bits(hr), def.fallback);
			return KVB_SUCCESS;
		}
		U_LOG_E("%s: 0x%08x", def.create_fail, hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

kvb_result
create_shaders(comp_d3d11_renderer *r)
{
	// Returns the first required failure; the caller releases whatever was already created.
	for (const shader_def &def : kShaders) {
		kvb_result ret = create_shader(r, def);
		if (ret != KVB_SUCCESS) {
			return ret;
		}
	}
	return KVB_SUCCESS;
}

/*
 *
 * Atlas.
 *
 */

void
close_share_handle(comp_d3d11_renderer *r)
{
	// Clearing the pointer keeps a second call from closing the same handle again.
	if (r->shared_handle != nullptr) {
		CloseHandle(static_cast<HANDLE>(r->shared_handle));
		r->shared_handle = nullptr;
	}
}

// Replaces the NT handle of the atlas and raises the generation. A failure
// leaves no handle: users that wanted one stage copies instead.
void
refresh_atlas_share(comp_d3d11_renderer *r)
{
	close_share_handle(r);
	// The generation rises on every atlas creation, whether or not a handle follows, so a consumer
	// comparing generations notices any new atlas. Creation makes it 1, and the first reallocating
	// resize makes it 2.
	r->generation++;
	if (!r->shared || r->atlas == nullptr) {
		return;
	}
	IDXGIResource1 *resource = nullptr;
	// CreateSharedHandle is only reached through IDXGIResource1. It succeeds only because the
	// atlas was created with both sharing flags.
	HRESULT hr = r->atlas->QueryInterface(__uuidof(IDXGIResource1), reinterpret_cast<void **>(&resource));
	HANDLE handle = nullptr;
	if (SUCCEEDED(hr)) {
		hr = resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
		                                  &handle);
		resource->Release();
		// A reported success that yields no handle is turned into E_FAIL and then logged like any
		// other failure.
		if (SUCCEEDED(hr) && handle == nullptr) {
			hr = E_FAIL;
		}
	}
	if (FAILED(hr)) {
		U_LOG_W("#918: atlas NT share handle failed: 0x%08x \xe2\x80\x94 the bridge will stage instead", hr_bits(hr));
		return;
	}
	r->shared_handle = handle;
}

// The atlas texture, its views, the depth buffer and its view at the given
// allocation (recreate: by a resize, as the failure lines say). Each
// failure leaves the objects not yet made missing.
kvb_result
create_atlas_objects(comp_d3d11_renderer *r, uint32_t width, uint32_t height, bool recreate)
{
	ID3D11Device *device = r->owner.device;
	// verb only changes the log text; the objects made are the same for create and recreate.
	const char *verb = recreate ? "recreate" : "create";
	D3D11_TEXTURE2D_DESC desc = d3d_texture2d_desc(width, height, kAtlasFormat, D3D11_USAGE_DEFAULT,
	                                               D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
	// An NT handle needs both flags. Without sharing, no misc flags are set.
	desc.MiscFlags = r->shared ? (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE) : 0;
	HRESULT hr = device->CreateTexture2D(&desc, nullptr, &r->atlas);
	if (FAILED(hr)) {
		U_LOG_E("Failed to %s atlas texture: 0x%08x", verb, hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	name_object(r->atlas, "HVN.atlas");
	// The allocation size is recorded as soon as the texture exists, before its views; resize
	// passes it to the fit.
	r->alloc_width = width;
	r->alloc_height = height;
	// Each new atlas closes the previous handle here and gets a fresh one.
	refresh_atlas_share(r);
	if (!recreate) {
		U_LOG_W("Created atlas texture: %ux%u (view=%ux%u, tiles=%ux%u, tex_h=%u)", width, height, r->view_width,
		        r->view_height, r->tile_columns, r->tile_rows, r->tex_h);
	}

	D3D11_SHADER_RESOURCE_VIEW_DESC srv = {};
	// The shader view uses the atlas format itself, with a single mip.
	srv.Format = kAtlasFormat;
	srv.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
	srv.Texture2D.MostDetailedMip = 0;
	srv.Texture2D.MipLevels = 1;
	hr = device->CreateShaderResourceView(r->atlas, &srv, &r->atlas_srv);
	if (FAILED(hr)) {
		U_LOG_E("Failed to %s atlas SRV: 0x%08x", verb, hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	hr = device->CreateRenderTargetView(r->atlas, nullptr, &r->atlas_rtv);
	if (FAILED(hr)) {
		U_LOG_E("Failed to %s atlas RTV: 0x%08x", verb, hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	// The depth texture reuses the atlas description, so its size always matches the atlas. The
	// sharing flags are cleared for it.
	desc.Format = kDepthFormat;
	desc.BindFlags = D3D11_BIND_DEPTH_STENCIL;
	desc.MiscFlags = 0;
	hr = device->CreateTexture2D(&desc, nullptr, &r->depth);
	if (FAILED(hr)) {
		U_LOG_E("Failed to %s depth texture: 0x%08x", verb, hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	name_object(r->depth, "HVN.atlas_depth");
	hr = device->CreateDepthStencilView(r->depth, nullptr, &r->depth_dsv);
	if (FAILED(hr)) {
		U_LOG_E("Failed to %s depth DSV: 0x%08x", verb, hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

void
release_atlas_objects(comp_d3d11_renderer *r)
{
	// The compose target is released together with the atlas objects.
	// renderer_ensure_compose_target also rebuilds it whenever its cached size or format differs
	// from the atlas.
	com_release(r->depth_dsv);
	com_release(r->depth);
	com_release(r->compose_rtv);
	com_release(r->compose);
	com_release(r->atlas_rtv);
	com_release(r->atlas_srv);
	com_release(r->atlas);
}

// Blends colour as src x src_color + dst x (1 - src alpha), and alpha as src alpha + dst alpha x
// (1 - src alpha). With D3D11_BLEND_ONE, a premultiplied (0.5, 0, 0, 0.5) over opaque blue (0, 0,
// 1, 1) gives (0.5, 0, 0.5, 1).
D3D11_RENDER_TARGET_BLEND_DESC
blend_target(bool enable, D3D11_BLEND src_color)
{
	D3D11_RENDER_TARGET_BLEND_DESC t = {};
	// When blending is disabled the factors are ignored and the source overwrites the target.
	t.BlendEnable = enable ? TRUE : FALSE;
	t.SrcBlend = src_color;
	t.DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
	t.BlendOp = D3D11_BLEND_OP_ADD;
	t.SrcBlendAlpha = D3D11_BLEND_ONE;
	t.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
	t.BlendOpAlpha = D3D11_BLEND_OP_ADD;
	t.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
	return t;
}

kvb_result
create_blend(ID3D11Device *device, bool enable, D3D11_BLEND src_color, ID3D11BlendState **out, const char *what)
{
	D3D11_BLEND_DESC desc = {};
	desc.RenderTarget[0] = blend_target(enable, src_color);
	HRESULT hr = device->CreateBlendState(&desc, out);
	if (FAILED(hr)) {
		U_LOG_E("Failed to create %s blend state: 0x%08x", what, hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

kvb_result
create_cb(ID3D11Device *device, uint32_t size, ID3D11Buffer **out, const char *what)
{
	D3D11_BUFFER_DESC desc = {};
	desc.ByteWidth = size;
	// Dynamic usage with CPU write access lets the CPU map these buffers and rewrite them.
	desc.Usage = D3D11_USAGE_DYNAMIC;
	desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
	desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
	HRESULT hr = device->CreateBuffer(&desc, nullptr, out);
	if (FAILED(hr)) {
		U_LOG_E("Failed to create %s: 0x%08x", what, hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

kvb_result
create_resources(comp_d3d11_renderer *r)
{
	ID3D11Device *device = r->owner.device;
	// The atlas holds the tile columns side by side and is tex_h tall; a view width of 1920 with 2
	// columns gives 3840.
	const uint32_t width = r->view_width * r->tile_columns;
	kvb_result ret = create_atlas_objects(r, width, r->tex_h, false);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The views get debug names only here, at first creation.
	name_object(r->atlas_srv, "HVN.atlas_srv");
	name_object(r->atlas_rtv, "HVN.atlas_rtv");

	if ((ret = create_cb(device, kLayerCbSize, &r->layer_cb, "constant buffer")) != KVB_SUCCESS ||
	    (ret = create_cb(device, kFlattenCbSize, &r->flatten_cb, "flatten constant buffer")) != KVB_SUCCESS) {
		return ret;
	}

	D3D11_SAMPLER_DESC sd = {};
	sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
	sd.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
	sd.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
	sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
	// The filter is not a comparison filter, so this field is not used.
	sd.ComparisonFunc = static_cast<D3D11_COMPARISON_FUNC>(0);
	HRESULT hr = device->CreateSamplerState(&sd, &r->sampler);
	if (FAILED(hr)) {
		U_LOG_E("Failed to create linear sampler: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}

	if ((ret = create_blend(device, true, D3D11_BLEND_SRC_ALPHA, &r->blend_alpha, "alpha")) != KVB_SUCCESS ||
	    (ret = create_blend(device, true, D3D11_BLEND_ONE, &r->blend_premul, "premul")) != KVB_SUCCESS ||
	    (ret = create_blend(device, false, D3D11_BLEND_ONE, &r->blend_opaque, "opaque")) != KVB_SUCCESS) {
		return ret;
	}

	D3D11_RASTERIZER_DESC rd = {};
	rd.FillMode = D3D11_FILL_SOLID;
	// Culling is off, so quads draw whichever way their vertices wind.
	rd.CullMode = D3D11_CULL_NONE;
	rd.FrontCounterClockwise = FALSE;
	rd.DepthClipEnable = TRUE;
	hr = device->CreateRasterizerState(&rd, &r->rasterizer);
	if (FAILED(hr)) {
		U_LOG_E("Failed to create rasterizer state: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}

	D3D11_DEPTH_STENCIL_DESC dd = {};
	// With this state bound, draws neither test nor write depth, so a later draw covers an earlier
	// one where they overlap.
	dd.DepthEnable = FALSE;
	dd.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ZERO;
	dd.DepthFunc = D3D11_COMPARISON_ALWAYS;
	dd.StencilEnable = FALSE;
	hr = device->CreateDepthStencilState(&dd, &r->depth_state);
	if (FAILED(hr)) {
		U_LOG_E("Failed to create depth stencil state: 0x%08x", hr_bits(hr));
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

void
release_everything(comp_d3d11_renderer *r)
{
	// Atlas objects go first, then the handle, the states, the buffers and the shaders. The device
	// is released last, balancing the AddRef in create.
	release_atlas_objects(r);
	close_share_handle(r);
	com_release(r->depth_state);
	com_release(r->rasterizer);
	com_release(r->blend_opaque);
	com_release(r->blend_premul);
	com_release(r->blend_alpha);
	com_release(r->sampler);
	com_release(r->flatten_cb);
	com_release(r->layer_cb);
	for (const shader_def &def : kShaders) {
		if (def.vs != nullptr) {
			com_release(r->*def.vs);
		} else {
			com_release(r->*def.ps);
		}
	}
	com_release(r->owner.device);
}

// The TYPELESS storage and _SRGB view formats of the atlas's family; false
// for a family without an _SRGB member.
bool
srgb_sibling(DXGI_FORMAT atlas_format, DXGI_FORMAT *out_storage, DXGI_FORMAT *out_view)
{
	// The atlas format is reduced to its TYPELESS family first, so the plain and _SRGB members of
	// a family map the same way. For example, R8G8B8A8_UNORM gives storage R8G8B8A8_TYPELESS and
	// view R8G8B8A8_UNORM_SRGB.
	const uint32_t family = d3d_dxgi_typeless(static_cast<uint32_t>(atlas_format));
	switch (family) {
	case DXGI_FORMAT_R8G8B8A8_TYPELESS: *out_view = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB; break;
	case DXGI_FORMAT_B8G8R8A8_TYPELESS: *out_view = DXGI_FORMAT_B8G8R8A8_UNORM_SRGB; break;
	default: return false;
	}
	*out_storage = static_cast<DXGI_FORMAT>(family);
	return true;
}

// Code that reads this record through comp_renderer_head expects atlas at offset 0, so moving the
// field fails the build here.
static_assert(offsetof(comp_d3d11_renderer, atlas) == 0, "the atlas leads the record (comp_renderer_head)");

} // namespace

/*
 *
 * Shared with the drawing passes.
 *
 */

ID3D11RenderTargetView *
renderer_ensure_compose_target(comp_d3d11_renderer *r)
{
	// Without an atlas there is nothing to match, so no compose target is made.
	if (r->atlas == nullptr) {
		return nullptr;
	}
	D3D11_TEXTURE2D_DESC atlas_desc;
	r->atlas->GetDesc(&atlas_desc);
	// The cache key is the atlas width, height and format. On a hit the existing view is returned
	// without touching the device.
	if (r->compose_rtv != nullptr && r->compose_width == atlas_desc.Width &&
	    r->compose_height == atlas_desc.Height && r->compose_format == static_cast<uint32_t>(atlas_desc.Format)) {
		return r->compose_rtv;
	}
	com_release(r->compose_rtv);
	com_release(r->compose);

	DXGI_FORMAT storage = DXGI_FORMAT_UNKNOWN;
	DXGI_FORMAT view = DXGI_FORMAT_UNKNOWN;
	// With no sibling format the function returns null, and callers compose in encoded space. The
	// warning prints once per process.
	if (!srgb_sibling(atlas_desc.Format, &storage, &view)) {
		if (!g_no_srgb_sibling_logged.exchange(true)) {
			U_LOG_W("Color (#1610) [d3d11]: atlas format 0x%X has no _SRGB sibling \xe2\x80\x94 composing in encoded "
			        "space, as before #1610",
			        static_cast<unsigned>(atlas_desc.Format));
		}
		return nullptr;
	}

	// TYPELESS storage lets the render target view take the _SRGB format, so values written
	// through that view are encoded to sRGB when stored.
	D3D11_TEXTURE2D_DESC desc = d3d_texture2d_desc(atlas_desc.Width, atlas_desc.Height, storage,
	                                               D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
	HRESULT hr = r->owner.device->CreateTexture2D(&desc, nullptr, &r->compose);
	if (FAILED(hr)) {
		U_LOG_W("Color (#1610) [d3d11]: compose target %ux%u failed: 0x%08x \xe2\x80\x94 composing in encoded space, "
		        "as before #1610",
		        desc.Width, desc.Height, hr_bits(hr));
		return nullptr;
	}
	name_object(r->compose, "HVN.compose_target");
	D3D11_RENDER_TARGET_VIEW_DESC rtv = {};
	rtv.Format = view;
	rtv.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
	rtv.Texture2D.MipSlice = 0;
	hr = r->owner.device->CreateRenderTargetView(r->compose, &rtv, &r->compose_rtv);
	if (FAILED(hr)) {
		U_LOG_W("Color (#1610) [d3d11]: compose _SRGB RTV (0x%X) failed: 0x%08x", static_cast<unsigned>(view),
		        hr_bits(hr));
		// The texture is dropped along with its failed view, so a later call starts again from the
		// beginning.
		com_release(r->compose);
		return nullptr;
	}
	r->compose_width = desc.Width;
	r->compose_height = desc.Height;
	// The atlas format is cached rather than the storage format, because the next call compares
	// against atlas_desc.Format.
	r->compose_format = static_cast<uint32_t>(atlas_desc.Format);
	const bool same_family = d3d_dxgi_typeless(static_cast<uint32_t>(storage)) ==
	                         d3d_dxgi_typeless(static_cast<uint32_t>(atlas_desc.Format));
	U_LOG_W("Color (#1610) [d3d11]: compose target %ux%u storage=0x%X rtv=0x%X -> atlas=0x%X (same typeless "
	        "family=%d)",
	        desc.Width, desc.Height, static_cast<unsigned>(storage), static_cast<unsigned>(view),
	        static_cast<unsigned>(atlas_desc.Format), same_family ? 1 : 0);
	return r->compose_rtv;
}

/*
 *
 * Interface.
 *
 */

extern "C" kvb_result
comp_d3d11_renderer_create(const comp_d3d11_renderer_owner *owner,
                           uint32_t view_width,
                           uint32_t view_height,
                           uint32_t target_height,
                           bool shared,
                           comp_d3d11_renderer **out_renderer)
{
	// This is checked before anything else because the failure paths below write through
	// out_renderer.
	if (out_renderer == nullptr) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_renderer = nullptr;
	// The image accessors are required along with the device and context.
	if (owner == nullptr || owner->device == nullptr || owner->context == nullptr || owner->images == nullptr) {
		U_LOG_E("comp_d3d11_renderer_create: no device, context or image accessors");
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	// calloc zeroes the record, so every COM pointer, the share handle and the generation start at
	// null or zero.
	auto *r = static_cast<comp_d3d11_renderer *>(std::calloc(1, sizeof(comp_d3d11_renderer)));
	if (r == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	r->owner = *owner;
	// The renderer holds its own device reference, which release_everything drops.
	r->owner.device->AddRef();
	r->view_width = view_width;
	r->view_height = view_height;
	r->shared = shared;

	r->color_legacy = debug_get_bool_option_color_legacy();
	log_color_state_once("d3d11");

	// The tile grid comes from the owner's head and must be known before tex_h, which takes the
	// row count.
	comp_native_tile_grid(owner->head, &r->tile_columns, &r->tile_rows);
	r->tex_h = comp_native_atlas_tex_h(view_height, r->tile_rows, target_height);

	kvb_result ret = create_shaders(r);
	if (ret != KVB_SUCCESS) {
		// Partly created shaders are released here; the destroy call below performs the same
		// release and free.
		release_everything(r);
		std::free(r);
		return ret;
	}
	ret = create_resources(r);
	if (ret != KVB_SUCCESS) {
		comp_d3d11_renderer_destroy(&r);
		return ret;
	}
	name_object(r->layer_cb, "HVN.layer_cb");
	name_object(r->flatten_cb, "HVN.flatten_cb");
	U_LOG_I("Created D3D11 renderer: view=%ux%u, tiles=%ux%u, tex_h=%u (target_h=%u)", r->view_width,
	        r->view_height, r->tile_columns, r->tile_rows, r->tex_h, target_height);
	*out_renderer = r;
	return KVB_SUCCESS;
}

extern "C" void
comp_d3d11_renderer_destroy(comp_d3d11_renderer **holder)
{
	if (holder == nullptr || *holder == nullptr) {
		return;
	}
	comp_d3d11_renderer *r = *holder;
	release_everything(r);
	std::free(r);
	*holder = nullptr;
}

extern "C" kvb_result
comp_d3d11_renderer_resize(comp_d3d11_renderer *r, uint32_t view_width, uint32_t view_height, uint32_t target_height)
{
	if (r == nullptr) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	comp_native_atlas_plan plan;
	// The fit plan gives the view size and tex_h, and says whether the present allocation is still
	// enough.
	comp_native_atlas_fit(r->atlas != nullptr, r->alloc_width, r->alloc_height, view_width, view_height,
	                      r->tile_columns, r->tile_rows, target_height, &plan);
	// View size and tex_h take the plan's values even when nothing is reallocated, so a change
	// that fits the current allocation only alters what gets drawn.
	r->view_width = plan.view_width;
	r->view_height = plan.view_height;
	r->tex_h = plan.tex_h;
	if (!plan.reallocate) {
		return KVB_SUCCESS;
	}
	// fetch_add returns the old value, so the first reallocation logs as number 1.
	const uint32_t count = g_realloc_count.fetch_add(1) + 1;
	U_LOG_W("#602 D3D11 atlas (re)alloc #%u: %ux%u (view %ux%u, tex_h %u)", count, plan.alloc_width,
	        plan.alloc_height, plan.view_width, plan.view_height, plan.tex_h);
	// The old objects are released before the new ones are made. If creation fails, the plan's
	// view size and tex_h are already stored and the error is returned.
	release_atlas_objects(r);
	kvb_result ret = create_atlas_objects(r, plan.alloc_width, plan.alloc_height, true);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	U_LOG_W("Renderer resized: atlas alloc now %ux%u (view=%ux%u, tiles=%ux%u, tex_h=%u)", r->alloc_width,
	        r->alloc_height, r->view_width, r->view_height, r->tile_columns, r->tile_rows, r->tex_h);
	return KVB_SUCCESS;
}

extern "C" void
comp_d3d11_renderer_set_tile_layout(comp_d3d11_renderer *r, uint32_t columns, uint32_t rows)
{
	if (r == nullptr) {
		return;
	}
	// The helper needs the old grid, so the view size is derived before tile_columns and tile_rows
	// are overwritten. The atlas is not reallocated here.
	comp_native_view_size_for_grid(r->tile_columns, r->tile_rows, columns, rows, r->legacy, &r->view_width,
	                               &r->view_height);
	r->tile_columns = columns;
	r->tile_rows = rows;
}

extern "C" void
comp_d3d11_renderer_set_legacy(comp_d3d11_renderer *r, bool legacy)
{
	if (r != nullptr) {
		r->legacy = legacy;
	}
}

// A null renderer yields zeros, but the out pointers themselves are always written.
extern "C" void
comp_d3d11_renderer_get_view_size(const comp_d3d11_renderer *r, uint32_t *out_width, uint32_t *out_height)
{
	*out_width = r != nullptr ? r->view_width : 0;
	*out_height = r != nullptr ? r->view_height : 0;
}

extern "C" void
comp_d3d11_renderer_get_tiles(const comp_d3d11_renderer *r, uint32_t *out_columns, uint32_t *out_rows)
{
	*out_columns = r != nullptr ? r->tile_columns : 0;
	*out_rows = r != nullptr ? r->tile_rows : 0;
}

extern "C" void
comp_d3d11_renderer_get_atlas_size(const comp_d3d11_renderer *r, uint32_t *out_width, uint32_t *out_height)
{
	*out_width = r != nullptr ? r->alloc_width : 0;
	*out_height = r != nullptr ? r->alloc_height : 0;
}

extern "C" uint32_t
comp_d3d11_renderer_get_texture_height(const comp_d3d11_renderer *r)
{
	return r != nullptr ? r->tex_h : 0;
}

extern "C" ID3D11Texture2D *
comp_d3d11_renderer_get_atlas(const comp_d3d11_renderer *r)
{
	return r != nullptr ? r->atlas : nullptr;
}

extern "C" ID3D11ShaderResourceView *
comp_d3d11_renderer_get_atlas_srv(const comp_d3d11_renderer *r)
{
	return r != nullptr ? r->atlas_srv : nullptr;
}

extern "C" uint64_t
comp_d3d11_renderer_get_atlas_generation(const comp_d3d11_renderer *r)
{
	// The generation rises by one with each atlas creation and is 0 for a null renderer.
	return r != nullptr ? r->generation : 0;
}

extern "C" void *
comp_d3d11_renderer_get_atlas_shared_handle(const comp_d3d11_renderer *r)
{
	// The renderer closes this handle when the next atlas is created and on destroy, so it is
	// valid only until then.
	return r != nullptr ? r->shared_handle : nullptr;
}

extern "C" void
comp_d3d11_renderer_get_layout(const comp_d3d11_renderer *r,
                               const comp_layer_accum *layers,
                               comp_native_layout *out_layout)
{
	// Unlike the getters above, this reads r without a null check.
	comp_native_frame_layout(layers, r->tile_columns, r->tile_rows, r->view_width, r->view_height, out_layout);
}

extern "C" void
comp_d3d11_renderer_set_view_viewport(comp_d3d11_renderer *r,
                                      uint32_t view_index,
                                      const comp_native_layout *layout,
                                      uint32_t target_width,
                                      uint32_t target_height)
{
	// The tile comes from the layout, the target size and tex_h, and the viewport's depth range is
	// 0 to 1.
	const comp_native_frect tile = comp_native_view_viewport(layout, view_index, target_width, target_height, r->tex_h);
	D3D11_VIEWPORT vp = {tile.x, tile.y, tile.w, tile.h, 0.0f, 1.0f};
	r->owner.context->RSSetViewports(1, &vp);
}
