// The D3D11 output composite: one full-screen triangle whose pixel shader
// picks, per pixel, between the woven image and the 2D plane (mask lerp,
// premultiplied over, zones), or keeps a canvas rectangle of what the target
// already holds. The shaders are compiled once at creation.
//
// Nothing here throws: the D3D calls are plain COM calls checked by their
// HRESULT.
#include "comp_d3d11_output_composite.h"
#include "comp_outcomp_hlsl.h"

#include "util/u_logging.h"
#include "d3d_com.hpp"
#include "d3d_hlsl.h"
#include "util/u_switch.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11.h>

#include <cstdlib>
#include <cstring>

using hvn::d3d::com_release;

namespace {

using composite_params = comp_outcomp_params;

// Composites a 2D plane with the woven image into a target texture using one full-screen pass.
// comp_d3d11_outcomp_create compiles both shaders and builds the fixed pipeline state once,
// unwinding through comp_d3d11_outcomp_destroy on any failure. Before a composite,
// comp_d3d11_outcomp_ensure_scratch grows a scratch texture and comp_d3d11_outcomp_stage_source
// copies the target into it, because comp_d3d11_outcomp_stage_source returns null until a scratch
// exists. comp_d3d11_outcomp_composite_2d_masked then binds the 2D, mask and weave views in slots
// 0 to 2, writes the per-draw constants, draws, and unbinds everything it bound.
const char k_scratch_label[] = "local2d weave";
const char k_scratch_name[] = "HVN.local2d weave";

// Compiles one entry point of the embedded HLSL; a failure is logged by d3d_hlsl_compile and
// returns null.
ID3DBlob *
compile(const char *entry, const char *profile)
{
	const d3d_hlsl_source src = {comp_outcomp_hlsl, 0, nullptr, nullptr, entry, profile};
	ID3DBlob *code = nullptr;
	if (FAILED(d3d_hlsl_compile(&src, "Shader compile error: ", D3D_HLSL_LOG_ON_FAILURE, &code))) {
		return nullptr;
	}
	return code;
}

// The scale that maps the destination onto the top-left dst-sized region of
// the view's texture; 1 when unknown.
void
uv_scale(ID3D11ShaderResourceView *view, uint32_t dst_w, uint32_t dst_h, float out[2])
{
	out[0] = 1.0f;
	out[1] = 1.0f;
	// Example: a 1280x720 destination read from a 1920x1080 texture gives a scale of about 0.667
	// on each axis.
	if (view == nullptr) {
		return;
	}
	ID3D11Resource *res = nullptr;
	view->GetResource(&res);
	if (res == nullptr) {
		return;
	}
	ID3D11Texture2D *tex = nullptr;
	if (SUCCEEDED(res->QueryInterface(__uuidof(ID3D11Texture2D), (void **)&tex))) {
		D3D11_TEXTURE2D_DESC d;
		tex->GetDesc(&d);
		if (d.Width != 0 && d.Height != 0) {
			out[0] = (float)dst_w / (float)d.Width;
			out[1] = (float)dst_h / (float)d.Height;
		}
		tex->Release();
	}
	res->Release();
}

} // namespace

// One composite unit bound to a single device and context, which it does not release.
struct comp_d3d11_outcomp
{
	ID3D11Device *device;
	ID3D11DeviceContext *context;

	ID3D11VertexShader *vs;
	ID3D11PixelShader *ps;
	ID3D11Buffer *constants;
	ID3D11SamplerState *sampler;
	ID3D11BlendState *blend;
	ID3D11RasterizerState *rasterizer;
	ID3D11DepthStencilState *depth_stencil;

	// Scratch holding the staged copy of the target; its size only grows while the format stays
	// the same.
	ID3D11Texture2D *scratch;
	ID3D11ShaderResourceView *scratch_srv;
	uint32_t scratch_width;
	uint32_t scratch_height;
	uint32_t scratch_format;
	// Counts every scratch allocation, the first included; reported at destroy when the
	// HVN_XBRIDGE_DIAG switch is on.
	uint64_t scratch_growths;
};

// Releases everything the unit created and nulls the caller's pointer; a null pointer or null unit
// does nothing.
void
comp_d3d11_outcomp_destroy(struct comp_d3d11_outcomp **unit_ptr)
{
	if (unit_ptr == nullptr || *unit_ptr == nullptr) {
		return;
	}
	struct comp_d3d11_outcomp *u = *unit_ptr;
	if (u->scratch_growths > 0 && u_switch_get("HVN_XBRIDGE_DIAG", U_SWITCH_ON_IF_1, false)) {
		U_LOG_W("D3D11 outcomp: weave scratch grew %llu time(s), final %ux%u (#918 F10)",
		        (unsigned long long)u->scratch_growths, u->scratch_width, u->scratch_height);
	}
	com_release(u->scratch_srv);
	com_release(u->scratch);
	com_release(u->depth_stencil);
	com_release(u->rasterizer);
	com_release(u->blend);
	com_release(u->sampler);
	com_release(u->constants);
	com_release(u->ps);
	com_release(u->vs);
	free(u);
	*unit_ptr = nullptr;
}

// Builds the unit on the given device and context; on any failure *out_unit stays null and the
// partial unit is destroyed.
kvb_result
comp_d3d11_outcomp_create(struct ID3D11Device *device,
                          struct ID3D11DeviceContext *context,
                          struct comp_d3d11_outcomp **out_unit)
{
	if (out_unit == nullptr) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_unit = nullptr;
	if (device == nullptr || context == nullptr) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	// calloc zeroes every field, so destroy on a partly built unit sees null for each object not
	// yet made.
	struct comp_d3d11_outcomp *u = (struct comp_d3d11_outcomp *)calloc(1, sizeof(*u));
	if (u == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	u->device = device;
	u->context = context;

	ID3DBlob *vs_code = compile("VSMain", "vs_5_0");
	if (vs_code == nullptr) {
		U_LOG_E("Failed to compile composite vertex shader");
		comp_d3d11_outcomp_destroy(&u);
		return KVB_ERROR_D3D;
	}
	ID3DBlob *ps_code = compile("PSMain", "ps_5_0");
	if (ps_code == nullptr) {
		U_LOG_E("Failed to compile composite pixel shader");
		vs_code->Release();
		comp_d3d11_outcomp_destroy(&u);
		return KVB_ERROR_D3D;
	}

	HRESULT hr = device->CreateVertexShader(vs_code->GetBufferPointer(), vs_code->GetBufferSize(), nullptr, &u->vs);
	// Each step runs only if the previous one succeeded, and what names the failing step for the
	// single error log after the chain.
	const char *what = "Failed to create composite vertex shader: 0x%08x";
	if (SUCCEEDED(hr)) {
		what = "Failed to create composite pixel shader: 0x%08x";
		hr = device->CreatePixelShader(ps_code->GetBufferPointer(), ps_code->GetBufferSize(), nullptr, &u->ps);
	}
	vs_code->Release();
	ps_code->Release();
	if (SUCCEEDED(hr)) {
		what = "Failed to create composite constant buffer: 0x%08x";
		D3D11_BUFFER_DESC bd = {};
		bd.ByteWidth = sizeof(composite_params);
		bd.Usage = D3D11_USAGE_DYNAMIC;
		bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
		bd.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
		hr = device->CreateBuffer(&bd, nullptr, &u->constants);
	}
	if (SUCCEEDED(hr)) {
		what = "Failed to create point sampler: 0x%08x";
		D3D11_SAMPLER_DESC sd = {};
		sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
		sd.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
		sd.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
		sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
		sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
		sd.MaxLOD = D3D11_FLOAT32_MAX;
		hr = device->CreateSamplerState(&sd, &u->sampler);
	}
	if (SUCCEEDED(hr)) {
		// Blending is off, so the pixel shader's output replaces the target pixels directly.
		what = "Failed to create opaque blend state: 0x%08x";
		D3D11_BLEND_DESC bd = {};
		bd.RenderTarget[0].BlendEnable = FALSE;
		bd.RenderTarget[0].SrcBlend = D3D11_BLEND_ONE;
		bd.RenderTarget[0].DestBlend = D3D11_BLEND_ZERO;
		bd.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
		bd.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
		bd.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ZERO;
		bd.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_ADD;
		bd.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
		hr = device->CreateBlendState(&bd, &u->blend);
	}
	if (SUCCEEDED(hr)) {
		what = "Failed to create rasterizer state: 0x%08x";
		D3D11_RASTERIZER_DESC rd = {};
		rd.FillMode = D3D11_FILL_SOLID;
		rd.CullMode = D3D11_CULL_NONE;
		rd.DepthClipEnable = TRUE;
		hr = device->CreateRasterizerState(&rd, &u->rasterizer);
	}
	if (SUCCEEDED(hr)) {
		what = "Failed to create depth stencil state: 0x%08x";
		D3D11_DEPTH_STENCIL_DESC dd = {};
		dd.DepthEnable = FALSE;
		dd.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ZERO;
		dd.DepthFunc = D3D11_COMPARISON_ALWAYS;
		dd.StencilEnable = FALSE;
		hr = device->CreateDepthStencilState(&dd, &u->depth_stencil);
	}
	if (FAILED(hr)) {
		U_LOG_E(what, (unsigned)hr);
		comp_d3d11_outcomp_destroy(&u);
		return KVB_ERROR_D3D;
	}
	*out_unit = u;
	return KVB_SUCCESS;
}

// Draws one composite into target and returns KVB_SUCCESS, or an error when arguments are missing
// or a D3D call fails.
kvb_result
comp_d3d11_outcomp_composite_2d_masked(struct comp_d3d11_outcomp *u,
                                       struct ID3D11Texture2D *target,
                                       struct ID3D11ShaderResourceView *twod,
                                       struct ID3D11ShaderResourceView *mask,
                                       struct ID3D11ShaderResourceView *weave,
                                       uint32_t dst_width,
                                       uint32_t dst_height,
                                       int32_t canvas_x,
                                       int32_t canvas_y,
                                       uint32_t canvas_width,
                                       uint32_t canvas_height,
                                       uint32_t mode,
                                       bool opaque)
{
	// A weave view is required only with a mask; with no mask the shader is told to use the canvas
	// rectangle instead.
	if (u == nullptr || target == nullptr || twod == nullptr || (mask != nullptr && weave == nullptr)) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	ID3D11DeviceContext *ctx = u->context;
	ID3D11RenderTargetView *rtv = nullptr;
	HRESULT hr = u->device->CreateRenderTargetView(target, nullptr, &rtv);
	if (FAILED(hr)) {
		U_LOG_E("composite_2d_masked: failed to create RTV: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	ctx->OMSetRenderTargets(1, &rtv, nullptr);
	D3D11_VIEWPORT vp = {0.0f, 0.0f, (float)dst_width, (float)dst_height, 0.0f, 1.0f};
	ctx->RSSetViewports(1, &vp);
	ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	ctx->IASetInputLayout(nullptr);
	ctx->VSSetShader(u->vs, nullptr, 0);
	ctx->PSSetShader(u->ps, nullptr, 0);
	ctx->RSSetState(u->rasterizer);
	ctx->OMSetDepthStencilState(u->depth_stencil, 0);
	ctx->OMSetBlendState(u->blend, nullptr, 0xFFFFFFFFu);
	ctx->PSSetSamplers(0, 1, &u->sampler);
	// Slot order is fixed: 0 the 2D plane, 1 the mask, 2 the woven image.
	ID3D11ShaderResourceView *views[3] = {twod, mask, weave};
	ctx->PSSetShaderResources(0, 3, views);

	composite_params p = {};
	p.dst_dims[0] = (float)dst_width;
	p.dst_dims[1] = (float)dst_height;
	p.canvas_origin[0] = (float)canvas_x;
	p.canvas_origin[1] = (float)canvas_y;
	p.canvas_size[0] = (float)canvas_width;
	p.canvas_size[1] = (float)canvas_height;
	// With no mask, use_rect_mask is set and opaque_present stays 0 whatever opaque was.
	p.use_rect_mask = mask == nullptr ? 1u : 0u;
	p.composite_mode = mode;
	p.opaque_present = mask != nullptr && opaque ? 1u : 0u;
	// Scales for inputs larger than the destination, such as a grown scratch, so only their
	// top-left part is sampled.
	uv_scale(twod, dst_width, dst_height, p.twod_uv_scale);
	uv_scale(weave, dst_width, dst_height, p.weave_uv_scale);

	D3D11_MAPPED_SUBRESOURCE mapped = {};
	// WRITE_DISCARD replaces the whole buffer, so every field is written from p each draw.
	hr = ctx->Map(u->constants, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped);
	if (FAILED(hr)) {
		U_LOG_E("composite_2d_masked: failed to map constant buffer: 0x%08x", (unsigned)hr);
		rtv->Release();
		return KVB_ERROR_D3D;
	}
	memcpy(mapped.pData, &p, sizeof(p));
	ctx->Unmap(u->constants, 0);
	ctx->PSSetConstantBuffers(0, 1, &u->constants);
	ctx->Draw(3, 0);

	// Unbinding lets the caller reuse the target or these textures in other bindings; the RTV made
	// here is released each call.
	ID3D11ShaderResourceView *none[3] = {nullptr, nullptr, nullptr};
	ctx->PSSetShaderResources(0, 3, none);
	ctx->OMSetRenderTargets(0, nullptr, nullptr);
	rtv->Release();
	return KVB_SUCCESS;
}

// Ensures a scratch of at least width x height in format; returns false on a null unit or a failed
// allocation, which leaves the size at 0x0.
bool
comp_d3d11_outcomp_ensure_scratch(struct comp_d3d11_outcomp *u, uint32_t width, uint32_t height, uint32_t format)
{
	if (u == nullptr) {
		return false;
	}
	const bool same_format = u->scratch != nullptr && u->scratch_format == format;
	// A big enough scratch of the same format is reused.
	if (same_format && u->scratch_width >= width && u->scratch_height >= height) {
		return true;
	}
	uint32_t w = width;
	uint32_t h = height;
	// Same format: the scratch grows to the larger of each side, e.g. 1920x1080 asked for
	// 1280x1440 becomes 1920x1440; a new format allocates exactly the request.
	if (same_format) {
		w = u->scratch_width > w ? u->scratch_width : w;
		h = u->scratch_height > h ? u->scratch_height : h;
	}
	com_release(u->scratch_srv);
	com_release(u->scratch);

	D3D11_TEXTURE2D_DESC td =
	    d3d_texture2d_desc(w, h, (DXGI_FORMAT)format, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
	HRESULT hr = u->device->CreateTexture2D(&td, nullptr, &u->scratch);
	if (FAILED(hr)) {
		U_LOG_E("%s: scratch alloc (%ux%u fmt=%u) failed: 0x%08x", k_scratch_label, w, h, format, (unsigned)hr);
		u->scratch_width = 0;
		u->scratch_height = 0;
		return false;
	}
	u->scratch->SetPrivateData(WKPDID_D3DDebugObjectName, sizeof(k_scratch_name) - 1, k_scratch_name);
	hr = u->device->CreateShaderResourceView(u->scratch, nullptr, &u->scratch_srv);
	if (FAILED(hr)) {
		U_LOG_E("%s: scratch SRV failed: 0x%08x", k_scratch_label, (unsigned)hr);
		com_release(u->scratch);
		u->scratch_width = 0;
		u->scratch_height = 0;
		return false;
	}
	u->scratch_width = w;
	u->scratch_height = h;
	u->scratch_format = format;
	u->scratch_growths++;
	return true;
}

// Copies the top-left of source into the scratch and returns the scratch view, or null without a
// scratch or when the copy would be empty.
struct ID3D11ShaderResourceView *
comp_d3d11_outcomp_stage_source(struct comp_d3d11_outcomp *u,
                                struct ID3D11Texture2D *source,
                                uint32_t width,
                                uint32_t height)
{
	if (u == nullptr || source == nullptr || u->scratch == nullptr) {
		return nullptr;
	}
	D3D11_TEXTURE2D_DESC sd;
	source->GetDesc(&sd);
	// The copy is bounded by the source, the request and the scratch, e.g. a 1920x1080 source
	// asked at 2560x1600 into a 2048x1200 scratch copies 1920x1080.
	uint32_t w = sd.Width < width ? sd.Width : width;
	uint32_t h = sd.Height < height ? sd.Height : height;
	w = w < u->scratch_width ? w : u->scratch_width;
	h = h < u->scratch_height ? h : u->scratch_height;
	if (w == 0 || h == 0) {
		return nullptr;
	}
	D3D11_BOX box = {0, 0, 0, w, h, 1};
	// The copy starts at the origin of both textures, matching the top-left sampling set by
	// uv_scale.
	u->context->CopySubresourceRegion(u->scratch, 0, 0, 0, 0, source, 0, &box);
	return u->scratch_srv;
}

// Reports the scratch size, format and growth count; a null unit reports zeros, and the format is
// 0 while no scratch exists.
void
comp_d3d11_outcomp_get_scratch(struct comp_d3d11_outcomp *u,
                               uint32_t *out_width,
                               uint32_t *out_height,
                               uint32_t *out_format,
                               uint64_t *out_growths)
{
	*out_width = u != nullptr ? u->scratch_width : 0;
	*out_height = u != nullptr ? u->scratch_height : 0;
	*out_format = u != nullptr && u->scratch != nullptr ? u->scratch_format : 0;
	*out_growths = u != nullptr ? u->scratch_growths : 0;
}
