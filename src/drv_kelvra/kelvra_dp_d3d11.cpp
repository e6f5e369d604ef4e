/*
 * Implements the D3D11 display processor. Its object begins with the host's function table, so
 * each table pointer casts back to the object. Each frame, process_atlas either blits a single
 * view (or view 0 while the weaver is not ready) or hands the atlas to the weaver to interlace
 * into the bound target. Before the weave, the atlas may first be composed over the captured
 * desktop or keyed into a fill texture. After it, an alpha gate or chroma strip runs on the bound
 * target. The transparency mode chosen by enable_transparency decides which of those passes run,
 * and their pipelines are built on first use. Zone masks are copied to a staging texture, read
 * back without stalling, and collapsed to one 3D/2D answer that drives the lens.
 */
#include "kelvra_dp_d3d11.h"

#include "kelvra_dp_hlsl.h"

#include "kelvra_bg_capture.h"
#include "kelvra_dp.h"
#include "kelvra_dp_common.h"
#include "kelvra_dp_table.hpp"
#include "kelvra_pq_d3d11.h"
#include "kelvra_pq_policy.h"

#include "d3d_helpers.hpp"
#include "u_guard.h"
#include "u_logging.h"
#include "d3d_texture_desc.h"

#include <windows.h>
#include <d3d11_4.h>
#include <d3dcompiler.h>
#include <dxgi.h>

#include <atomic>
#include <cfloat>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

using hvn::d3d::com_ref;
using namespace kelvra_hlsl;

namespace {


// Compiles one shader; on failure the compiler's message goes to message.
HRESULT
d3d11_compile(const char *source, size_t size, const char *profile, com_ref<ID3DBlob> *out, std::string *message)
{
	com_ref<ID3DBlob> errors;
	// The length is size − 1 because callers pass sizeof of a string array, which counts the
	// terminating NUL. Every shader's entry point must be named main.
	HRESULT hr = D3DCompile(source, size - 1, "kelvra_dp_d3d11", nullptr, nullptr, "main", profile, 0, 0,
	                        out->put(), errors.put());
	if (FAILED(hr)) {
		*message = errors ? std::string(static_cast<const char *>(errors->GetBufferPointer()),
		                                errors->GetBufferSize())
		                  : std::string("(no message)");
	}
	return hr;
}

template <size_t N>
HRESULT
make_ps(ID3D11Device *device, const char (&source)[N], com_ref<ID3D11PixelShader> *out, std::string *message)
{
	com_ref<ID3DBlob> code;
	// N counts the array's NUL, which d3d11_compile drops.
	HRESULT hr = d3d11_compile(source, N, "ps_5_0", &code, message);
	if (FAILED(hr)) {
		return hr;
	}
	// Clearing message after a successful compile lets callers tell the two failures apart. A
	// non-empty message means the compile failed, and an empty one means CreatePixelShader did.
	message->clear();
	return device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, out->put());
}

// A pass shader; a failure logs "Kelvra D3D11 DP: <what> PS compile failed:
// 0x... <message>" or "... PS create failed: 0x...".
template <size_t N>
bool
make_pass_ps(ID3D11Device *device, const char (&source)[N], const char *what, com_ref<ID3D11PixelShader> *out)
{
	std::string message;
	HRESULT hr = make_ps(device, source, out, &message);
	if (SUCCEEDED(hr)) {
		return true;
	}
	if (!message.empty()) {
		U_LOG_E("Kelvra D3D11 DP: %s PS compile failed: 0x%08x %s", what, (unsigned)hr, message.c_str());
	} else {
		U_LOG_E("Kelvra D3D11 DP: %s PS create failed: 0x%08x", what, (unsigned)hr);
	}
	return false;
}

HRESULT
make_sampler(ID3D11Device *device, D3D11_FILTER filter, com_ref<ID3D11SamplerState> *out)
{
	D3D11_SAMPLER_DESC sd = {};
	sd.Filter = filter;
	sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
	// With an unbounded MaxLOD every mip can be sampled. Clamp addressing keeps edge samples from
	// wrapping to the opposite side.
	sd.MaxLOD = FLT_MAX;
	sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
	return device->CreateSamplerState(&sd, out->put());
}

HRESULT
make_cb(ID3D11Device *device, UINT size, bool dynamic, com_ref<ID3D11Buffer> *out)
{
	D3D11_BUFFER_DESC bd = {};
	bd.ByteWidth = size;
	// Dynamic buffers are rewritten each pass through write_dynamic's discard map. Default
	// buffers, such as the blit constants, go through UpdateSubresource instead.
	bd.Usage = dynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT;
	bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
	bd.CPUAccessFlags = dynamic ? D3D11_CPU_ACCESS_WRITE : 0;
	return device->CreateBuffer(&bd, nullptr, out->put());
}

template <typename T>
void
write_dynamic(ID3D11DeviceContext *context, ID3D11Buffer *buffer, const T &value)
{
	D3D11_MAPPED_SUBRESOURCE m = {};
	// The write is skipped if the map fails, and the buffer keeps whatever it held before.
	if (SUCCEEDED(context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &m))) {
		std::memcpy(m.pData, &value, sizeof(value));
		context->Unmap(buffer, 0);
	}
}

// Process-wide throttles of the per-frame lines.
std::atomic<uint64_t> g_not_ready_logged_ms{0};
// The skip counter lets only the first 8 alpha-gate skip lines through. The backdrop flag lets the
// compose backdrop line print once per process.
std::atomic<uint32_t> g_gate_skip_logs{0};
std::atomic<bool> g_d3d11_backdrop_logged{false};
// Holds the last weave geometry logged and a call counter. It is one plain global shared by every
// D3D11 processor in the process.
struct weave_log_state
{
	uint64_t calls = 0;
	uint32_t target_w = 0, target_h = 0;
	float vp[4] = {};
	uint32_t view_w = 0, view_h = 0;
	bool any = false;
};
weave_log_state g_weave_log;


DXGI_FORMAT
strip_format(DXGI_FORMAT f)
{
	// Typeless targets are mapped to their UNORM member so the strip copy can get a shader
	// resource view. CopyResource accepts the pair because both share a format family.
	if (f == DXGI_FORMAT_R8G8B8A8_TYPELESS) {
		return DXGI_FORMAT_R8G8B8A8_UNORM;
	}
	if (f == DXGI_FORMAT_B8G8R8A8_TYPELESS) {
		return DXGI_FORMAT_B8G8R8A8_UNORM;
	}
	return f;
}

// The render target bound at slot 0, its texture and description.
struct bound_target
{
	com_ref<ID3D11RenderTargetView> rtv;
	com_ref<ID3D11Texture2D> texture;
	D3D11_TEXTURE2D_DESC desc = {};

	explicit bound_target(ID3D11DeviceContext *context)
	{
		// OMGetRenderTargets adds a reference, which rtv holds. texture stays null when the target
		// is not a 2D texture, and the object then tests false.
		context->OMGetRenderTargets(1, rtv.put(), nullptr);
		if (!rtv) {
			return;
		}
		com_ref<ID3D11Resource> resource;
		rtv->GetResource(resource.put());
		if (resource) {
			resource->QueryInterface(__uuidof(ID3D11Texture2D), (void **)texture.put());
		}
		if (texture) {
			texture->GetDesc(&desc);
		}
	}
	explicit operator bool() const { return texture.get() != nullptr; }
};

// Saves the render target, depth view and first viewport, and restores them.
struct target_scope
{
	ID3D11DeviceContext *context;
	com_ref<ID3D11RenderTargetView> rtv;
	com_ref<ID3D11DepthStencilView> dsv;
	D3D11_VIEWPORT vp = {};
	UINT vp_count = 1;

	explicit target_scope(ID3D11DeviceContext *c) : context(c)
	{
		// RSGetViewports sets vp_count to how many viewports were bound. Zero means none, and the
		// destructor then leaves viewports alone.
		context->OMGetRenderTargets(1, rtv.put(), dsv.put());
		context->RSGetViewports(&vp_count, &vp);
	}
	~target_scope()
	{
		ID3D11RenderTargetView *r = rtv.get();
		// Only slot 0 and the saved depth view come back. Any other bound render targets are
		// unbound by this call.
		context->OMSetRenderTargets(1, &r, dsv.get());
		if (vp_count > 0) {
			context->RSSetViewports(1, &vp);
		}
	}
};

} // namespace

/*
 *
 * The object.
 *
 */

struct kelvra_dp_d3d11
{
	// The table must stay first: d3d11_dp_of and the static_assert at the end rely on it.
	kvb_display_processor_d3d11 table = {};

	// weaver_async records which create call made the weaver, so that d3d11_destroy_impl uses the
	// matching destroy.
	kelvrapq_d3d11 *weaver = nullptr;
	bool weaver_async = false;
	// Not referenced, so the device must outlive the processor.
	ID3D11Device *device = nullptr; // not referenced
	HWND hwnd = nullptr;

	com_ref<ID3D11VertexShader> blit_vs;
	com_ref<ID3D11PixelShader> blit_ps;
	com_ref<ID3D11SamplerState> blit_sampler;
	com_ref<ID3D11Buffer> blit_cb;

	// This is the grid's view count from the last frame. d3d11_clear_zone_impl uses it to choose
	// the mode handed back to the lens.
	uint32_t view_count = 2;
	uint32_t atlas_encoding = 0;

	// Zone masks.
	bool zone_async = true;
	kelvra_zone_lens zone = {};
	// The staging texture is sized to the mask and is recreated only when the mask size changes.
	// The pending fields let a readback continue across publishes.
	com_ref<ID3D11Texture2D> zone_staging;
	uint32_t zone_staging_width = 0;
	uint32_t zone_staging_height = 0;
	bool zone_readback_pending = false;
	uint64_t zone_pending_generation = 0;
	int64_t zone_copy_qpc = 0;
	uint32_t zone_poll_count = 0;
	bool zone_caps_declined_logged = false;

	// Transparency.
	bool ck_enabled = false;
	// Zero means no key was set yet. enable_transparency then picks a default, and chroma_pass_on
	// treats zero as off.
	uint32_t chroma_key = 0;
	bool shared_texture_present = false;
	bool client_present = false;
	bool compose_active = false;
	// The capture source and its imported texture, view and fence. The compose pass waits on the
	// fence before sampling the texture.
	kelvra_bg_source *bg = nullptr;
	com_ref<ID3D11Texture2D> bg_texture;
	com_ref<ID3D11ShaderResourceView> bg_view;
	com_ref<ID3D11Fence> bg_fence;
	// The last compose's narrowed UV window. The post-weave alpha gate reuses it so both passes
	// sample the same desktop area.
	float bg_uv_origin[2] = {0, 0};
	float bg_uv_extent[2] = {1, 1};
	// Not referenced. The host keeps it alive between set_background_2d calls.
	ID3D11ShaderResourceView *backdrop_view = nullptr; // the host's
	uint32_t backdrop_width = 0;
	uint32_t backdrop_height = 0;

	com_ref<ID3D11PixelShader> ck_fill_ps;
	com_ref<ID3D11PixelShader> ck_strip_ps;
	com_ref<ID3D11SamplerState> ck_sampler;
	com_ref<ID3D11Buffer> ck_cb;
	// The fill target is atlas-sized and is written by both the chroma fill and the compose pass.
	// The strip texture is a copy of the bound target, so a pass can read the old target while
	// drawing into it.
	com_ref<ID3D11Texture2D> fill_texture;
	com_ref<ID3D11ShaderResourceView> fill_srv;
	com_ref<ID3D11RenderTargetView> fill_rtv;
	uint32_t fill_width = 0, fill_height = 0;
	com_ref<ID3D11Texture2D> strip_texture;
	com_ref<ID3D11ShaderResourceView> strip_srv;
	uint32_t strip_width = 0, strip_height = 0, strip_format = 0;

	com_ref<ID3D11PixelShader> compose_ps;
	com_ref<ID3D11SamplerState> compose_sampler;
	com_ref<ID3D11Buffer> compose_cb;
	com_ref<ID3D11PixelShader> gate_ps;
	com_ref<ID3D11Buffer> gate_cb;

	// The GetTickCount64 value of the last backend poll. A value of 0 forces a poll on the next
	// frame.
	uint64_t backend_poll_tick = 0;
	int32_t backend_state = 0;
};

namespace {

kelvra_dp_d3d11 *
d3d11_dp_of(kvb_display_processor_d3d11 *table)
{
	// This cast is valid only because table is the object's first member.
	return reinterpret_cast<kelvra_dp_d3d11 *>(table);
}

/*
 * Blit.
 */

bool
d3d11_init_blit(kelvra_dp_d3d11 *dp)
{
	std::string message;
	com_ref<ID3DBlob> vs_code;
	if (FAILED(d3d11_compile(k_blit_vs, sizeof(k_blit_vs), "vs_5_0", &vs_code, &message))) {
		U_LOG_E("Kelvra D3D11 DP: blit VS compile error: %s", message.c_str());
		return false;
	}
	HRESULT hr = dp->device->CreateVertexShader(vs_code->GetBufferPointer(), vs_code->GetBufferSize(), nullptr,
	                                            dp->blit_vs.put());
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: failed to create blit VS: 0x%08x", (unsigned)hr);
		return false;
	}
	hr = make_ps(dp->device, k_blit_ps, &dp->blit_ps, &message);
	if (FAILED(hr)) {
		if (!message.empty()) {
			U_LOG_E("Kelvra D3D11 DP: blit PS compile error: %s", message.c_str());
		} else {
			U_LOG_E("Kelvra D3D11 DP: failed to create blit PS: 0x%08x", (unsigned)hr);
		}
		// The vertex shader is released so the 2D path's blit_vs && blit_ps check fails, and
		// frames return early instead of drawing.
		dp->blit_vs.reset();
		return false;
	}
	hr = make_sampler(dp->device, D3D11_FILTER_MIN_MAG_MIP_LINEAR, &dp->blit_sampler);
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: failed to create blit sampler: 0x%08x", (unsigned)hr);
		return false;
	}
	// 16 bytes hold the blit's u and v scales plus padding. Constant buffers must be a multiple of
	// 16 bytes.
	hr = make_cb(dp->device, 16, false, &dp->blit_cb);
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: failed to create blit CB: 0x%08x", (unsigned)hr);
		return false;
	}
	U_LOG_I("Kelvra D3D11 DP: compiled 2D blit shaders");
	return true;
}

void
bind_fullscreen(kelvra_dp_d3d11 *dp, ID3D11DeviceContext *context, ID3D11PixelShader *ps)
{
	context->IASetInputLayout(nullptr);
	// No input layout or vertex buffer is bound. The four-vertex strip drawn later must therefore
	// get its full-screen quad from the vertex index alone.
	context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	context->VSSetShader(dp->blit_vs.get(), nullptr, 0);
	context->PSSetShader(ps, nullptr, 0);
}

void
unbind_views(ID3D11DeviceContext *context, UINT count)
{
	// count must not exceed 4. Unbinding keeps a texture from being bound as a shader input when a
	// later pass binds it as a render target, which D3D11 would resolve by nulling one of them.
	ID3D11ShaderResourceView *none[4] = {};
	context->PSSetShaderResources(0, count, none);
}

// One full-viewport pass: the pixel shader with its views (t0 on), sampler
// (s0) and constants (b0), drawn into whatever target and viewport are set;
// the views are unbound again after.
void
draw_pass(kelvra_dp_d3d11 *dp,
          ID3D11DeviceContext *context,
          ID3D11PixelShader *ps,
          ID3D11ShaderResourceView *const *views,
          UINT view_count,
          ID3D11SamplerState *sampler,
          ID3D11Buffer *constants)
{
	bind_fullscreen(dp, context, ps);
	context->PSSetShaderResources(0, view_count, views);
	context->PSSetSamplers(0, 1, &sampler);
	context->PSSetConstantBuffers(0, 1, &constants);
	context->Draw(4, 0);
	unbind_views(context, view_count);
}

void
blit(kelvra_dp_d3d11 *dp,
     ID3D11DeviceContext *context,
     ID3D11ShaderResourceView *source,
     const D3D11_VIEWPORT &vp,
     float u_scale,
     float v_scale)
{
	// The scales pick the fraction of the source shown; the other two constants are unused
	// padding. UpdateSubresource suits blit_cb because it was made with default usage.
	const blit_constants c = {u_scale, v_scale, 0, 0};
	context->UpdateSubresource(dp->blit_cb.get(), 0, nullptr, &c, 0, 0);
	context->RSSetViewports(1, &vp);
	draw_pass(dp, context, dp->blit_ps.get(), &source, 1, dp->blit_sampler.get(), dp->blit_cb.get());
}

/*
 * Chroma key.
 */

bool
d3d11_ck_init_pipeline(kelvra_dp_d3d11 *dp)
{
	// The pipeline counts as ready only when both shaders exist. Each failure below resets
	// ck_fill_ps, so the next call rebuilds from the start.
	if (dp->ck_fill_ps && dp->ck_strip_ps) {
		return true;
	}
	if (!make_pass_ps(dp->device, k_ck_fill_ps, "ck fill", &dp->ck_fill_ps)) {
		return false;
	}
	if (!make_pass_ps(dp->device, k_ck_strip_ps, "ck strip", &dp->ck_strip_ps)) {
		dp->ck_fill_ps.reset();
		return false;
	}
	HRESULT hr = make_sampler(dp->device, D3D11_FILTER_MIN_MAG_MIP_POINT, &dp->ck_sampler);
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: ck sampler create failed: 0x%08x", (unsigned)hr);
		dp->ck_fill_ps.reset();
		return false;
	}
	hr = make_cb(dp->device, 16, true, &dp->ck_cb);
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: ck constants create failed: 0x%08x", (unsigned)hr);
		dp->ck_fill_ps.reset();
		return false;
	}
	U_LOG_W("Kelvra D3D11 DP: chroma-key pipeline ready (key=0x%08X)", dp->chroma_key);
	return true;
}

bool
d3d11_ck_ensure_fill_target(kelvra_dp_d3d11 *dp, uint32_t w, uint32_t h)
{
	// A matching size reuses the target. Otherwise all three objects are dropped and the size
	// zeroed first, so a failure leaves nothing half-built and the next call retries.
	if (dp->fill_texture && dp->fill_width == w && dp->fill_height == h) {
		return true;
	}
	dp->fill_rtv.reset();
	dp->fill_srv.reset();
	dp->fill_texture.reset();
	dp->fill_width = dp->fill_height = 0;
	D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
	                                             D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
	HRESULT hr = dp->device->CreateTexture2D(&td, nullptr, dp->fill_texture.put());
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: ck fill tex create (%ux%u) failed: 0x%08x", w, h, (unsigned)hr);
		return false;
	}
	hr = dp->device->CreateShaderResourceView(dp->fill_texture.get(), nullptr, dp->fill_srv.put());
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: ck fill SRV create failed: 0x%08x", (unsigned)hr);
		dp->fill_texture.reset();
		return false;
	}
	hr = dp->device->CreateRenderTargetView(dp->fill_texture.get(), nullptr, dp->fill_rtv.put());
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: ck fill RTV create failed: 0x%08x", (unsigned)hr);
		dp->fill_srv.reset();
		dp->fill_texture.reset();
		return false;
	}
	dp->fill_width = w;
	dp->fill_height = h;
	return true;
}

bool
d3d11_ck_ensure_strip_source(kelvra_dp_d3d11 *dp, uint32_t w, uint32_t h, DXGI_FORMAT format)
{
	// Same reuse rule as the fill target, keyed also on format, because CopyResource needs the
	// source and destination to match.
	if (dp->strip_texture && dp->strip_width == w && dp->strip_height == h && dp->strip_format == (uint32_t)format) {
		return true;
	}
	dp->strip_srv.reset();
	dp->strip_texture.reset();
	dp->strip_width = dp->strip_height = dp->strip_format = 0;
	D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(w, h, format, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
	HRESULT hr = dp->device->CreateTexture2D(&td, nullptr, dp->strip_texture.put());
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: ck strip tex create (%ux%u fmt=%u) failed: 0x%08x", w, h, (unsigned)format,
		        (unsigned)hr);
		return false;
	}
	hr = dp->device->CreateShaderResourceView(dp->strip_texture.get(), nullptr, dp->strip_srv.put());
	if (FAILED(hr)) {
		U_LOG_E("Kelvra D3D11 DP: ck strip SRV create (%ux%u fmt=%u) failed: 0x%08x", w, h, (unsigned)format,
		        (unsigned)hr);
		dp->strip_texture.reset();
		return false;
	}
	dp->strip_width = w;
	dp->strip_height = h;
	dp->strip_format = (uint32_t)format;
	return true;
}

// A copy of the bound render target in the strip source; false when none.
bool
copy_bound_target(kelvra_dp_d3d11 *dp, ID3D11DeviceContext *context, const bound_target &bt)
{
	// The copy matches the bound target's size and its typed format. The following pass reads it
	// as input while drawing into the real target.
	if (!d3d11_ck_ensure_strip_source(dp, bt.desc.Width, bt.desc.Height, strip_format(bt.desc.Format))) {
		return false;
	}
	context->CopyResource(dp->strip_texture.get(), bt.texture.get());
	return true;
}

void
write_key(kelvra_dp_d3d11 *dp, ID3D11DeviceContext *context)
{
	key_constants k = {};
	float rgb[3];
	kelvra_dp_key_rgb(dp->chroma_key, rgb);
	k.r = rgb[0];
	k.g = rgb[1];
	k.b = rgb[2];
	write_dynamic(context, dp->ck_cb.get(), k);
}

ID3D11ShaderResourceView *
d3d11_ck_fill(kelvra_dp_d3d11 *dp, ID3D11DeviceContext *context, ID3D11ShaderResourceView *atlas, uint32_t w, uint32_t h)
{
	if (!d3d11_ck_init_pipeline(dp) || !d3d11_ck_ensure_fill_target(dp, w, h)) {
		// On any failure the atlas is returned unkeyed, so the weave still runs without the key.
		return atlas;
	}
	// The destructor restores the host's render target and viewport when the function returns,
	// after the fill draw.
	target_scope saved(context);
	write_key(dp, context);
	const D3D11_VIEWPORT vp = {0, 0, (float)w, (float)h, 0, 1};
	context->RSSetViewports(1, &vp);
	ID3D11RenderTargetView *rtv = dp->fill_rtv.get();
	context->OMSetRenderTargets(1, &rtv, nullptr);
	draw_pass(dp, context, dp->ck_fill_ps.get(), &atlas, 1, dp->ck_sampler.get(), dp->ck_cb.get());
	return dp->fill_srv.get();
}

void
d3d11_ck_strip(kelvra_dp_d3d11 *dp, ID3D11DeviceContext *context)
{
	if (!d3d11_ck_init_pipeline(dp)) {
		return;
	}
	bound_target bt(context);
	// Nothing is drawn when slot 0 holds no 2D texture or the copy target cannot be made.
	if (!bt || !copy_bound_target(dp, context, bt)) {
		return;
	}
	write_key(dp, context);
	const D3D11_VIEWPORT vp = {0, 0, (float)bt.desc.Width, (float)bt.desc.Height, 0, 1};
	context->RSSetViewports(1, &vp);
	ID3D11RenderTargetView *rtv = bt.rtv.get();
	// The keyed result is drawn from the copy back over the whole bound target. Binding with a
	// null depth view leaves no depth view bound afterwards.
	context->OMSetRenderTargets(1, &rtv, nullptr);
	ID3D11ShaderResourceView *src = dp->strip_srv.get();
	draw_pass(dp, context, dp->ck_strip_ps.get(), &src, 1, dp->ck_sampler.get(), dp->ck_cb.get());
}

/*
 * Compose under the background, and the alpha gate.
 */

bool
d3d11_compose_init_pipeline(kelvra_dp_d3d11 *dp)
{
	// Each piece is made only when missing, so after a partial failure the next call resumes at
	// the missing piece.
	if (dp->compose_ps && dp->compose_sampler && dp->compose_cb && dp->gate_ps && dp->gate_cb) {
		return true;
	}
	HRESULT hr;
	if (!dp->compose_ps && !make_pass_ps(dp->device, k_compose_ps, "compose", &dp->compose_ps)) {
		return false;
	}
	if (!dp->compose_sampler) {
		hr = make_sampler(dp->device, D3D11_FILTER_MIN_MAG_MIP_LINEAR, &dp->compose_sampler);
		if (FAILED(hr)) {
			U_LOG_E("Kelvra D3D11 DP: compose sampler create failed: 0x%08x", (unsigned)hr);
			return false;
		}
	}
	if (!dp->compose_cb) {
		hr = make_cb(dp->device, sizeof(compose_constants), true, &dp->compose_cb);
		if (FAILED(hr)) {
			U_LOG_E("Kelvra D3D11 DP: compose CB create failed: 0x%08x", (unsigned)hr);
			return false;
		}
	}
	if (!dp->gate_ps && !make_pass_ps(dp->device, k_gate_ps, "alpha-gate", &dp->gate_ps)) {
		return false;
	}
	if (!dp->gate_cb) {
		hr = make_cb(dp->device, sizeof(gate_constants), true, &dp->gate_cb);
		if (FAILED(hr)) {
			U_LOG_E("Kelvra D3D11 DP: alpha-gate CB create failed: 0x%08x", (unsigned)hr);
			return false;
		}
	}
	U_LOG_W("Kelvra D3D11 DP: compose-under-bg + alpha-gate pipelines ready");
	return true;
}

void
d3d11_compose_teardown(kelvra_dp_d3d11 *dp)
{
	// The fill target is left alone because the chroma-key path shares it. compose_active is
	// cleared last, so d3d11_compose_running fails from here on.
	dp->gate_cb.reset();
	dp->gate_ps.reset();
	dp->bg_fence.reset();
	dp->bg_view.reset();
	dp->bg_texture.reset();
	dp->compose_cb.reset();
	dp->compose_sampler.reset();
	dp->compose_ps.reset();
	kelvra_bg_source_destroy(&dp->bg);
	dp->compose_active = false;
}

bool
d3d11_compose_running(const kelvra_dp_d3d11 *dp)
{
	// All three must hold. A compose that was switched on but lost its source or view counts as
	// not running.
	return dp->compose_active && dp->bg != nullptr && dp->bg_view;
}

ID3D11ShaderResourceView *
d3d11_compose_run_pre_weave(kelvra_dp_d3d11 *dp,
                      ID3D11DeviceContext *context,
                      ID3D11ShaderResourceView *atlas,
                      uint32_t content_w,
                      uint32_t content_h,
                      uint32_t cols,
                      uint32_t rows,
                      uint32_t target_w,
                      uint32_t target_h,
                      int32_t canvas_x,
                      int32_t canvas_y,
                      uint32_t canvas_w,
                      uint32_t canvas_h)
{
	// The compose writes into the same fill target as the chroma fill. The two never run on the
	// same frame because enable_transparency turns ck_enabled off while composing.
	if (!d3d11_compose_init_pipeline(dp) || !d3d11_ck_ensure_fill_target(dp, content_w, content_h)) {
		return atlas;
	}
	float origin[2] = {0, 0};
	float extent[2] = {0, 0};
	uint64_t fence_value = 0;
	// The poll yields the capture's UV window and the fence value to wait for. When it returns
	// false, no frame is ready and the atlas passes through unchanged.
	if (!kelvra_bg_source_poll(dp->bg, origin, extent, &fence_value)) {
		return atlas;
	}
	// Narrowing the window to the canvas is skipped only when the host presents from a shared
	// texture while a zone owns the lens.
	if (!(dp->shared_texture_present && dp->zone.active)) {
		kelvra_bg_narrow_to_canvas(origin, extent, canvas_x, canvas_y, canvas_w, canvas_h, target_w, target_h);
	}
	compose_constants c = {};
	c.bg_uv_origin[0] = origin[0];
	c.bg_uv_origin[1] = origin[1];
	c.bg_uv_extent[0] = extent[0];
	c.bg_uv_extent[1] = extent[1];
	c.tile_count[0] = cols;
	c.tile_count[1] = rows;
	c.has_backdrop = dp->backdrop_view != nullptr ? 1 : 0;
	kelvra_dp_key_rgb(dp->chroma_key, c.chroma_rgb);
	// The window is saved for d3d11_alpha_gate_run_post_weave, which runs after the weave on the
	// same frame.
	dp->bg_uv_origin[0] = origin[0];
	dp->bg_uv_origin[1] = origin[1];
	dp->bg_uv_extent[0] = extent[0];
	dp->bg_uv_extent[1] = extent[1];
	// exchange(true) returns the old value, so only the first compose with a backdrop in the
	// process logs.
	if (dp->backdrop_view != nullptr && !g_d3d11_backdrop_logged.exchange(true)) {
		U_LOG_W("Kelvra D3D11 DP #491 part3: compositing 2D-under backdrop %ux%u over desktop", dp->backdrop_width,
		        dp->backdrop_height);
	}
	write_dynamic(context, dp->compose_cb.get(), c);

	target_scope saved(context);
	const D3D11_VIEWPORT vp = {0, 0, (float)content_w, (float)content_h, 0, 1};
	context->RSSetViewports(1, &vp);
	ID3D11RenderTargetView *rtv = dp->fill_rtv.get();
	context->OMSetRenderTargets(1, &rtv, nullptr);
	// The GPU wait on the capture's fence value orders this frame's sampling after the capture's
	// write. If the context lacks ID3D11DeviceContext4, the pass draws without waiting.
	if (dp->bg_fence) {
		com_ref<ID3D11DeviceContext4> c4;
		if (SUCCEEDED(context->QueryInterface(__uuidof(ID3D11DeviceContext4), (void **)c4.put()))) {
			c4->Wait(dp->bg_fence.get(), fence_value);
		}
	}
	// t0 is the atlas and t1 the captured desktop. t2 is the host's backdrop, or the desktop again
	// so the slot is never empty; has_backdrop tells the shader which it holds.
	ID3D11ShaderResourceView *views[3] = {atlas, dp->bg_view.get(),
	                                      dp->backdrop_view != nullptr ? dp->backdrop_view : dp->bg_view.get()};
	draw_pass(dp, context, dp->compose_ps.get(), views, 3, dp->compose_sampler.get(), dp->compose_cb.get());
	return dp->fill_srv.get();
}

void
d3d11_alpha_gate_run_post_weave(kelvra_dp_d3d11 *dp,
                          ID3D11DeviceContext *context,
                          ID3D11ShaderResourceView *atlas,
                          uint32_t cols,
                          uint32_t rows,
                          uint32_t target_w,
                          uint32_t target_h,
                          int32_t canvas_x,
                          int32_t canvas_y,
                          uint32_t canvas_w,
                          uint32_t canvas_h)
{
	// Built on demand for the client-present mode, which never runs the compose pass. A failure is
	// caught by the checks below.
	if (!dp->gate_ps) {
		d3d11_compose_init_pipeline(dp);
	}
	if (atlas == nullptr || !dp->gate_ps || !dp->gate_cb || !dp->compose_sampler) {
		return;
	}
	bound_target bt(context);
	if (!bt) {
		return;
	}
	// The check is made only when the target size is known. A bound target of another size belongs
	// to someone else, so the gate draws nothing; the first 8 such frames are logged process-wide.
	if (target_w != 0 && target_h != 0 && (bt.desc.Width != target_w || bt.desc.Height != target_h)) {
		if (g_gate_skip_logs.fetch_add(1) < 8) {
			U_LOG_E("Kelvra D3D11 DP: alpha gate skipped — bound render target is %ux%u fmt=%u, not this DP's "
			        "%ux%u target (another client's D3D sequence interleaved; runtime #939)",
			        bt.desc.Width, bt.desc.Height, (unsigned)bt.desc.Format, target_w, target_h);
		}
		return;
	}
	if (!copy_bound_target(dp, context, bt)) {
		return;
	}
	gate_constants g = {};
	D3D11_RECT rect = {0, 0, (LONG)bt.desc.Width, (LONG)bt.desc.Height};
	g.canvas_uv_origin[0] = g.canvas_uv_origin[1] = 0.0f;
	g.canvas_uv_extent[0] = g.canvas_uv_extent[1] = 1.0f;
	// With a canvas, the UVs and the scissor cover just that rectangle. For example, a 1920×1080
	// target with canvas (480, 270, 960×540) gives origin (0.25, 0.25), extent (0.5, 0.5) and a
	// rect spanning 480..1440 by 270..810.
	if (canvas_w != 0 && canvas_h != 0 && target_w != 0 && target_h != 0) {
		g.canvas_uv_origin[0] = (float)canvas_x / (float)target_w;
		g.canvas_uv_origin[1] = (float)canvas_y / (float)target_h;
		g.canvas_uv_extent[0] = (float)canvas_w / (float)target_w;
		g.canvas_uv_extent[1] = (float)canvas_h / (float)target_h;
		rect = {canvas_x, canvas_y, canvas_x + (LONG)canvas_w, canvas_y + (LONG)canvas_h};
	}
	g.tile_count[0] = cols;
	g.tile_count[1] = rows;
	g.has_backdrop = dp->backdrop_view != nullptr ? 1 : 0;
	// Flattening needs both the opaque-present switch and a captured desktop to flatten against.
	g.flatten = kelvra_dp_present_opaque() && dp->bg_view ? 1 : 0;
	g.bg_uv_origin[0] = dp->bg_uv_origin[0];
	g.bg_uv_origin[1] = dp->bg_uv_origin[1];
	g.bg_uv_extent[0] = dp->bg_uv_extent[0];
	g.bg_uv_extent[1] = dp->bg_uv_extent[1];
	g.canvas_px[0] = (float)(rect.right - rect.left);
	g.canvas_px[1] = (float)(rect.bottom - rect.top);
	write_dynamic(context, dp->gate_cb.get(), g);

	const D3D11_VIEWPORT vp = {(float)rect.left, (float)rect.top, g.canvas_px[0], g.canvas_px[1], 0, 1};
	context->RSSetViewports(1, &vp);
	D3D11_RECT saved_scissor = {};
	UINT scissor_count = 1;
	// The host's first scissor rect is saved and put back after the draw. A count of zero means
	// none was set, and the restore then clears the rects.
	context->RSGetScissorRects(&scissor_count, &saved_scissor);
	context->RSSetScissorRects(1, &rect);
	ID3D11RenderTargetView *rtv = bt.rtv.get();
	context->OMSetRenderTargets(1, &rtv, nullptr);
	// The default blend state writes the gate's output over the target's pixels without blending.
	context->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
	ID3D11ShaderResourceView *strip = dp->strip_srv.get();
	// t0 is the copied target and t1 the atlas. The backdrop in t2 and the desktop in t3 fall back
	// to the copy, so no slot is empty.
	ID3D11ShaderResourceView *views[4] = {strip, atlas, dp->backdrop_view != nullptr ? dp->backdrop_view : strip,
	                                      dp->bg_view ? dp->bg_view.get() : strip};
	draw_pass(dp, context, dp->gate_ps.get(), views, 4, dp->compose_sampler.get(), dp->gate_cb.get());
	if (scissor_count > 0) {
		context->RSSetScissorRects(1, &saved_scissor);
	} else {
		context->RSSetScissorRects(0, nullptr);
	}
}


void
enable_transparency(kelvra_dp_d3d11 *dp, bool enable, bool client_present)
{
	// A zero key is replaced by a default before any mode is chosen, so the chroma-key fallback
	// always has a key.
	if (dp->chroma_key == 0) {
		dp->chroma_key = 0x00FF00FF;
	}
	dp->ck_enabled = enable;
	// Client-present mode takes precedence. It uses only the post-weave alpha gate, never keys,
	// and drops any running capture.
	if (enable && client_present) {
		dp->client_present = true;
		dp->ck_enabled = false;
		if (dp->compose_active) {
			d3d11_compose_teardown(dp);
		}
		U_LOG_W("Kelvra D3D11 DP: transparency = client-present (alpha-gate only, no WGC)");
		return;
	}
	// A capture starts only when transparency is asked for, none is running, and there is a window
	// to capture behind.
	if (enable && !dp->compose_active && dp->hwnd != nullptr) {
		dp->client_present = false;
		dp->bg = kelvra_bg_source_create(dp->hwnd, kelvra_bg_adapter_luid_of(dp->device), dp->device);
		if (dp->bg != nullptr) {
			// Import and fence must both succeed. On either failure the capture is torn down, and
			// ck_enabled, still equal to enable, leaves chroma-key as the mode in use.
			HRESULT hr = (HRESULT)kelvra_bg_source_import_d3d11(dp->bg, dp->device, dp->bg_texture.put(),
			                                                    dp->bg_view.put());
			if (SUCCEEDED(hr)) {
				hr = (HRESULT)kelvra_bg_source_open_fence_d3d11(dp->bg, dp->device, dp->bg_fence.put());
			}
			if (FAILED(hr)) {
				U_LOG_W("Kelvra D3D11 DP: WGC import failed (0x%08x) — falling back to chroma-key", (unsigned)hr);
				d3d11_compose_teardown(dp);
			} else {
				dp->compose_active = true;
				dp->ck_enabled = false;
				U_LOG_W("Kelvra D3D11 DP: transparency = compose-under-bg (WGC)");
			}
		}
	} else if (!enable) {
		dp->client_present = false;
	}
	if (!dp->compose_active) {
		U_LOG_W("Kelvra D3D11 DP: transparency = chroma-key %s (key=0x%08X)", dp->ck_enabled ? "ENABLED" : "disabled",
		        dp->chroma_key);
	}
}

/*
 * process_atlas.
 */

void
log_weave(uint32_t target_w,
          uint32_t target_h,
          const D3D11_VIEWPORT &vp,
          uint32_t view_w,
          uint32_t view_h,
          int32_t canvas_x,
          int32_t canvas_y,
          uint32_t canvas_w,
          uint32_t canvas_h)
{
	weave_log_state &s = g_weave_log;
	// Any change to the target, viewport or view size is logged at once. The first call always
	// counts as changed.
	const bool changed = !s.any || s.target_w != target_w || s.target_h != target_h || s.vp[0] != vp.TopLeftX ||
	                     s.vp[1] != vp.TopLeftY || s.vp[2] != vp.Width || s.vp[3] != vp.Height ||
	                     s.view_w != view_w || s.view_h != view_h;
	// calls is tested before the increment, so calls 0, 300, 600 and so on log even when nothing
	// changed.
	const bool periodic = s.calls % 300 == 0;
	s.calls++;
	if (!changed && !periodic) {
		return;
	}
	U_LOG_W("weave: target=%ux%u vp=(%d,%d %ux%u) view=%ux%u canvas=(%d,%d %ux%u)%s", target_w, target_h,
	        (int)vp.TopLeftX, (int)vp.TopLeftY, (unsigned)vp.Width, (unsigned)vp.Height, view_w, view_h, canvas_x,
	        canvas_y, canvas_w, canvas_h, changed && s.any ? " [CHANGED]" : "");
	s.any = true;
	s.target_w = target_w;
	s.target_h = target_h;
	s.vp[0] = vp.TopLeftX;
	s.vp[1] = vp.TopLeftY;
	s.vp[2] = vp.Width;
	s.vp[3] = vp.Height;
	s.view_w = view_w;
	s.view_h = view_h;
}

bool
chroma_pass_on(const kelvra_dp_d3d11 *dp)
{
	return dp->ck_enabled && dp->chroma_key != 0;
}

void
post_pass(kelvra_dp_d3d11 *dp,
          ID3D11DeviceContext *context,
          ID3D11ShaderResourceView *atlas,
          uint32_t cols,
          uint32_t rows,
          uint32_t target_w,
          uint32_t target_h,
          int32_t canvas_x,
          int32_t canvas_y,
          uint32_t canvas_w,
          uint32_t canvas_h)
{
	// Runs after the blit or weave, on whatever the host bound. The gate serves both compose and
	// client-present modes; the chroma strip runs only when neither applies.
	if (d3d11_compose_running(dp) || dp->client_present) {
		d3d11_alpha_gate_run_post_weave(dp, context, atlas, cols, rows, target_w, target_h, canvas_x, canvas_y, canvas_w,
		                          canvas_h);
	} else if (chroma_pass_on(dp)) {
		d3d11_ck_strip(dp, context);
	}
}

void
d3d11_process_atlas_impl(kelvra_dp_d3d11 *dp,
                   ID3D11DeviceContext *context,
                   ID3D11ShaderResourceView *atlas,
                   uint32_t view_w,
                   uint32_t view_h,
                   uint32_t cols,
                   uint32_t rows,
                   uint32_t format,
                   uint32_t target_w,
                   uint32_t target_h,
                   int32_t canvas_x,
                   int32_t canvas_y,
                   uint32_t canvas_w,
                   uint32_t canvas_h)
{
	const uint64_t now = GetTickCount64();
	// The backend is polled at most once a second. A zero tick, at first use or after a reset,
	// forces a poll.
	if (dp->backend_poll_tick == 0 || now - dp->backend_poll_tick > 1000) {
		dp->backend_poll_tick = now;
		dp->backend_state = kelvrapq_d3d11_poll_backend_state(dp->weaver);
	}
	kelvrapq_d3d11_set_color_conversion(dp->weaver, false, dp->atlas_encoding == KVB_DP_ATLAS_ENCODING_LINEAR);
	// The product of the grid counts, at least 1. A 0 × N grid counts as a single view.
	dp->view_count = cols * rows < 1 ? 1 : cols * rows;

	// The viewport covers the whole target unless the host gave a non-empty canvas.
	D3D11_VIEWPORT vp = {0, 0, (float)target_w, (float)target_h, 0, 1};
	if (canvas_w != 0 && canvas_h != 0) {
		vp = {(float)canvas_x, (float)canvas_y, (float)canvas_w, (float)canvas_h, 0, 1};
	}

	if (dp->view_count == 1) {
		if (!dp->blit_vs || !dp->blit_ps) {
			return;
		}
		// The whole atlas is the content here, because a single view fills the 1 × 1 grid.
		const uint32_t content_w = cols * view_w;
		const uint32_t content_h = rows * view_h;
		ID3D11ShaderResourceView *source = atlas;
		if (d3d11_compose_running(dp)) {
			ID3D11ShaderResourceView *composed =
			    d3d11_compose_run_pre_weave(dp, context, atlas, content_w, content_h, cols, rows, target_w, target_h,
			                          canvas_x, canvas_y, canvas_w, canvas_h);
			if (composed != nullptr) {
				source = composed;
			}
		}
		// The scale shows only as much content as the viewport holds. For example, 1920 content
		// pixels in a 960-pixel viewport give u = 0.5, the left half; a wider viewport gives u =
		// 1.
		const float u = content_w == 0 ? 1.0f : (vp.Width < content_w ? vp.Width : (float)content_w) / content_w;
		const float v = content_h == 0 ? 1.0f : (vp.Height < content_h ? vp.Height : (float)content_h) / content_h;
		blit(dp, context, source, vp, u, v);
		post_pass(dp, context, atlas, cols, rows, target_w, target_h, canvas_x, canvas_y, canvas_w, canvas_h);
		return;
	}

	// Without a ready weaver a multi-view atlas cannot be interlaced, so view 0 is shown flat and
	// no post pass runs.
	if (!kelvrapq_d3d11_is_ready(dp->weaver)) {
		if (!dp->blit_vs || !dp->blit_ps) {
			return;
		}
		const uint64_t last = g_not_ready_logged_ms.load();
		if (last == 0 || now - last >= 1000) {
			g_not_ready_logged_ms.store(now);
			U_LOG_W("Kelvra D3D11 DP: weaver not ready — flat-blitting view 0 (%ux%u of %ux%u grid)", view_w, view_h,
			        cols, rows);
		}
		// A scale of 1/cols by 1/rows samples the top-left tile. A 2 × 1 grid gives u = 0.5 and v
		// = 1.
		blit(dp, context, atlas, vp, cols == 0 ? 1.0f : 1.0f / (float)cols, rows == 0 ? 1.0f : 1.0f / (float)rows);
		return;
	}

	ID3D11ShaderResourceView *source = atlas;
	if (d3d11_compose_running(dp)) {
		// The compose pass may return the atlas itself when no captured frame is ready. Compose
		// and chroma fill are mutually exclusive, and compose is checked first.
		source = d3d11_compose_run_pre_weave(dp, context, atlas, cols * view_w, rows * view_h, cols, rows, target_w,
		                               target_h, canvas_x, canvas_y, canvas_w, canvas_h);
	} else if (chroma_pass_on(dp)) {
		source = d3d11_ck_fill(dp, context, atlas, cols * view_w, rows * view_h);
	}
	// The weaver gets the per-view size, not the atlas size, along with whichever source the
	// pre-weave pass chose.
	kelvrapq_d3d11_set_input_texture(dp->weaver, source, view_w, view_h, format);
	context->RSSetViewports(1, &vp);
	log_weave(target_w, target_h, vp, view_w, view_h, canvas_x, canvas_y, canvas_w, canvas_h);
	kelvrapq_d3d11_weave(dp->weaver);
	post_pass(dp, context, atlas, cols, rows, target_w, target_h, canvas_x, canvas_y, canvas_w, canvas_h);
}

/*
 * Zone masks.
 */

bool
zone_request(void *weaver, bool mode_3d)
{
	return kelvrapq_d3d11_request_display_mode(static_cast<kelvrapq_d3d11 *>(weaver), mode_3d);
}

bool
zone_apply_lens(kelvra_dp_d3d11 *dp)
{
	return kelvra_zone_apply_lens(&dp->zone, zone_request, dp->weaver);
}

bool
d3d11_publish_zone_impl(kelvra_dp_d3d11 *dp,
                  ID3D11DeviceContext *context,
                  ID3D11ShaderResourceView *mask,
                  uint32_t mask_w,
                  uint32_t mask_h,
                  uint64_t generation)
{
	if (context == nullptr || mask == nullptr || mask_w == 0 || mask_h == 0) {
		return false;
	}
	// The same generation was already read back, so it is only re-applied. This also retries a
	// lens request that was refused last time.
	if (dp->zone.evaluated && generation == dp->zone.last_generation) {
		return zone_apply_lens(dp);
	}
	// A copy already in flight for this generation and size is polled again rather than copied
	// anew.
	const bool same_pending = dp->zone_readback_pending && dp->zone_pending_generation == generation &&
	                          dp->zone_staging && dp->zone_staging_width == mask_w &&
	                          dp->zone_staging_height == mask_h;
	if (!same_pending) {
		// A size change drops the staging texture, because CopyResource needs matching dimensions.
		if (dp->zone_staging && (dp->zone_staging_width != mask_w || dp->zone_staging_height != mask_h)) {
			dp->zone_staging.reset();
		}
		if (!dp->zone_staging) {
			D3D11_TEXTURE2D_DESC td =
			    d3d_texture2d_desc(mask_w, mask_h, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0);
			td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
			if (FAILED(dp->device->CreateTexture2D(&td, nullptr, dp->zone_staging.put()))) {
				dp->zone_readback_pending = false;
				return false;
			}
			dp->zone_staging_width = mask_w;
			dp->zone_staging_height = mask_h;
		}
		com_ref<ID3D11Resource> resource;
		mask->GetResource(resource.put());
		context->CopyResource(dp->zone_staging.get(), resource.get());
		// Flushing submits the copy now, so a later non-blocking map can find it finished even if
		// no other work follows.
		context->Flush();
		LARGE_INTEGER c;
		QueryPerformanceCounter(&c);
		dp->zone_readback_pending = true;
		dp->zone_pending_generation = generation;
		dp->zone_copy_qpc = c.QuadPart;
		dp->zone_poll_count = 0;
	}
	// Every map attempt counts, including the first one right after the copy, for the readback log
	// line.
	dp->zone_poll_count++;
	D3D11_MAPPED_SUBRESOURCE m = {};
	// In async mode the map returns DXGI_ERROR_WAS_STILL_DRAWING instead of stalling. In blocking
	// mode it waits for the copy.
	HRESULT hr = context->Map(dp->zone_staging.get(), 0, D3D11_MAP_READ,
	                          dp->zone_async ? D3D11_MAP_FLAG_DO_NOT_WAIT : 0, &m);
	if (hr == DXGI_ERROR_WAS_STILL_DRAWING) {
		// While the copy runs, a zone that was never evaluated reports success without touching
		// the lens. Otherwise the previous answer stays applied.
		if (!dp->zone.evaluated) {
			return true;
		}
		return zone_apply_lens(dp);
	}
	// Any other failure drops the pending copy, so the next publish starts a fresh one.
	if (FAILED(hr)) {
		dp->zone_readback_pending = false;
		return false;
	}
	// Any non-zero cell makes the whole panel 3D: the 1 × 1 collapse the caps advertise.
	const bool found = kelvra_zone_mask_any(static_cast<const uint8_t *>(m.pData), mask_w, mask_h, m.RowPitch);
	context->Unmap(dp->zone_staging.get(), 0);
	dp->zone.result_3d = found;
	dp->zone.evaluated = true;
	dp->zone.last_generation = generation;
	dp->zone_readback_pending = false;
	kelvra_zone_log_evaluated("D3D11", generation, found, mask_w, mask_h, dp->zone_copy_qpc, dp->zone_poll_count,
	                          dp->zone_async);
	return zone_apply_lens(dp);
}

bool
d3d11_clear_zone_impl(kelvra_dp_d3d11 *dp)
{
	// Hands the lens back by the view count of the last frame. The pending readback is dropped so
	// a later publish copies again.
	kelvra_zone_clear(&dp->zone, dp->view_count, zone_request, dp->weaver, "D3D11");
	dp->zone_readback_pending = false;
	return true;
}

// Never waits: the service asks under its render mutex. A weaver still coming
// up answers "no zones" (logged once); hosts ask again once the backend
// reports healthy.
bool
d3d11_zone_caps_impl(kelvra_dp_d3d11 *dp, kvb_dp_zone_caps *caps)
{
	if (caps == nullptr || caps->size < KVB_DP_ZONE_CAPS_MIN_SIZE) {
		return false;
	}
	// The check never waits. The decline is logged once per processor, and a later call succeeds
	// once the weaver reports ready and has a lens.
	if (!kelvrapq_d3d11_is_ready(dp->weaver) || !kelvrapq_d3d11_has_lens(dp->weaver)) {
		if (!dp->zone_caps_declined_logged) {
			dp->zone_caps_declined_logged = true;
			U_LOG_W("Kelvra D3D11 DP: zone caps declined — the weaver is not ready yet (answered without waiting)");
		}
		return false;
	}
	return kelvra_zone_caps_fill(caps);
}

bool
set_window_impl(kelvra_dp_d3d11 *dp, HWND hwnd)
{
	if (hwnd == nullptr || !IsWindow(hwnd)) {
		U_LOG_W("Kelvra D3D11 DP: set_window rejected — hwnd=%p is not a window", (void *)hwnd);
		return false;
	}
	if (hwnd == dp->hwnd) {
		return true;
	}
	// If the weaver refuses the new window, hwnd stays on the old one and false is returned.
	if (!kelvrapq_d3d11_set_window(dp->weaver, hwnd)) {
		return false;
	}
	dp->hwnd = hwnd;
	// The capture is tied to a window, so it is torn down and started again for the new one with
	// the saved client-present flag.
	if (dp->compose_active) {
		const bool client_present = dp->client_present;
		d3d11_compose_teardown(dp);
		enable_transparency(dp, true, client_present);
	}
	U_LOG_W("Kelvra D3D11 DP: re-bound to hwnd=%p (no weaver recreate)", (void *)hwnd);
	return true;
}

void
d3d11_destroy_impl(kelvra_dp_d3d11 *dp)
{
	dp->blit_vs.reset();
	dp->blit_ps.reset();
	dp->blit_sampler.reset();
	dp->blit_cb.reset();
	d3d11_compose_teardown(dp);
	dp->fill_rtv.reset();
	dp->fill_srv.reset();
	dp->fill_texture.reset();
	dp->strip_srv.reset();
	dp->strip_texture.reset();
	dp->ck_cb.reset();
	dp->ck_sampler.reset();
	dp->ck_fill_ps.reset();
	dp->ck_strip_ps.reset();
	dp->zone_staging.reset();
	// The weaver is destroyed with the call matching how it was created, after all GPU objects
	// that used it are released.
	if (dp->weaver_async) {
		kelvrapq_d3d11_destroy_async(&dp->weaver);
	} else {
		kelvrapq_d3d11_destroy(&dp->weaver);
	}
	delete dp;
}

/*
 * The table's entries: nothing throws across them.
 */

void
d3d11_dp_process_atlas(kvb_display_processor_d3d11 *t,
                 ID3D11DeviceContext *context,
                 ID3D11ShaderResourceView *atlas,
                 uint32_t view_w,
                 uint32_t view_h,
                 uint32_t cols,
                 uint32_t rows,
                 uint32_t format,
                 uint32_t target_w,
                 uint32_t target_h,
                 int32_t canvas_x,
                 int32_t canvas_y,
                 uint32_t canvas_w,
                 uint32_t canvas_h)
{
	// u_guard_call_void runs the body so that nothing thrown inside reaches the host.
	u_guard_call_void("kelvra_dp_d3d11_process_atlas", [&] {
		d3d11_process_atlas_impl(d3d11_dp_of(t), context, atlas, view_w, view_h, cols, rows, format, target_w, target_h,
		                   canvas_x, canvas_y, canvas_w, canvas_h);
	});
}

// The weaver converts a linear atlas itself, so either encoding will do.
uint32_t
dp_get_atlas_encoding_caps(kvb_display_processor_d3d11 *)
{
	return 2; // either encoding
}

void
dp_set_atlas_encoding(kvb_display_processor_d3d11 *t, uint32_t encoding)
{
	d3d11_dp_of(t)->atlas_encoding = encoding;
}

void
d3d11_dp_set_background_2d(kvb_display_processor_d3d11 *t, ID3D11ShaderResourceView *backdrop, uint32_t w, uint32_t h)
{
	kelvra_dp_d3d11 *dp = d3d11_dp_of(t);
	// The host's view is stored without a reference. The sizes are kept only for logging and are
	// zero when the view is null.
	dp->backdrop_view = backdrop;
	dp->backdrop_width = backdrop != nullptr ? w : 0;
	dp->backdrop_height = backdrop != nullptr ? h : 0;
}

void
d3d11_dp_set_transparent_background(kvb_display_processor_d3d11 *t, bool transparent, uint32_t mode)
{
	u_guard_call_void("kelvra_dp_d3d11_enable_transparency", [&] {
		// Only KELVRA_DP_TRANSPARENCY_CLIENT_PRESENT selects client-present mode. Any other mode
		// value takes the capture or chroma-key route.
		enable_transparency(d3d11_dp_of(t), transparent, mode == KELVRA_DP_TRANSPARENCY_CLIENT_PRESENT);
	});
}

bool
dp_snap_window_position(kvb_display_processor_d3d11 *t, int32_t start_left, int32_t start_top, int32_t proposed_x,
                        int32_t proposed_y, int32_t *out_x, int32_t *out_y)
{
	return u_guard_call("kelvra_dp_d3d11_snap_window_rect", false, [&] {
		return kelvrapq_d3d11_snap_window_rect(d3d11_dp_of(t)->weaver, start_left, start_top, proposed_x, proposed_y, out_x,
		                                       out_y);
	});
}

bool
dp_set_window(kvb_display_processor_d3d11 *t, void *hwnd)
{
	return u_guard_call("kelvra_dp_d3d11_set_window", false,
	                    [&] { return set_window_impl(d3d11_dp_of(t), static_cast<HWND>(hwnd)); });
}

bool
dp_get_background_preview(kvb_display_processor_d3d11 *t, kvb_dp_background_preview *out)
{
	return u_guard_call("kelvra_dp_d3d11_get_background_preview", false, [&] {
		// The caller's record must be at least this build's size before the preview is written
		// into it.
		if (out == nullptr || out->size < sizeof(kvb_dp_background_preview)) {
			return false;
		}
		return kelvra_bg_source_get_preview(d3d11_dp_of(t)->bg, out);
	});
}

// A bundle of static adapters that the kelvra_dp_forwarders and kelvra_dp_make templates call. It
// maps their generic names onto the D3D11 weaver's functions.
struct d3d11_api
{
	using dp = kelvra_dp_d3d11;
	using table = kvb_display_processor_d3d11;
	using weaver = kelvrapq_d3d11;
	static constexpr const char *name = "kelvra_dp_d3d11";
	static constexpr const char *label = "D3D11";

	static bool
	eyes(weaver *w, float l[3], float r[3])
	{
		return kelvrapq_d3d11_get_predicted_eye_positions(w, l, r);
	}
	static bool
	request(weaver *w, bool mode_3d)
	{
		return kelvrapq_d3d11_request_display_mode(w, mode_3d);
	}
	static bool
	lens_state(weaver *w, uint8_t *is_3d)
	{
		return kelvrapq_d3d11_get_lens_state(w, is_3d, 0, 0);
	}
	static bool
	dimensions(weaver *w, float *wm, float *hm)
	{
		// The pixel size and position are fetched but discarded; only the metres are wanted here.
		uint32_t pw, ph;
		int32_t left, top;
		return kelvrapq_d3d11_get_display_pixels(w, &pw, &ph, &left, &top, wm, hm);
	}
	static bool
	pixels(weaver *w, uint32_t *pw, uint32_t *ph, int32_t *x, int32_t *y)
	{
		float wm, hm;
		return kelvrapq_d3d11_get_display_pixels(w, pw, ph, x, y, &wm, &hm);
	}
	// The host's poll also restarts the frame loop's once-a-second poll.
	static int32_t
	poll(dp *d)
	{
		// Resetting the tick delays the frame loop's next own poll by a second.
		d->backend_poll_tick = GetTickCount64();
		d->backend_state = kelvrapq_d3d11_poll_backend_state(d->weaver);
		return d->backend_state;
	}
	static void
	destroy(dp *d)
	{
		d3d11_destroy_impl(d);
	}
	static void
	frame_timing(weaver *w, uint64_t measured_ns, uint64_t period_ns)
	{
		kelvrapq_d3d11_set_frame_timing(w, measured_ns, period_ns);
	}
	static void
	forward_horizon(weaver *w, uint64_t horizon_ns)
	{
		kelvrapq_d3d11_set_forward_horizon(w, horizon_ns);
	}
	static constexpr auto zone_caps = d3d11_zone_caps_impl;
	static constexpr auto clear_zone = d3d11_clear_zone_impl;
	static constexpr auto async_lens = kelvrapq_d3d11_set_async_lens;
	// The canvas is not used: the mask covers the target.
	static bool
	publish_zone(dp *d,
	             ID3D11DeviceContext *context,
	             ID3D11ShaderResourceView *mask,
	             uint32_t mask_w,
	             uint32_t mask_h,
	             int32_t,
	             int32_t,
	             uint32_t,
	             uint32_t,
	             uint64_t generation)
	{
		return d3d11_publish_zone_impl(d, context, mask, mask_w, mask_h, generation);
	}
	static const char *
	zone_note()
	{
		// D3D11 appends nothing to the zone-publish mode line.
		return "";
	}
};

using d3d11_forward = kelvra_dp_forwarders<d3d11_api>;

void
init_vtable(kvb_display_processor_d3d11 *t)
{
	// The generic entries are filled first, so the D3D11-specific assignments below take their
	// place where they overlap.
	d3d11_forward::fill(t);
	d3d11_forward::fill_timing(t);
	d3d11_forward::fill_zones(t);
	t->process_atlas = d3d11_dp_process_atlas;
	t->get_atlas_encoding_caps = dp_get_atlas_encoding_caps;
	t->set_atlas_encoding = dp_set_atlas_encoding;
	t->set_background_2d = d3d11_dp_set_background_2d;
	t->set_transparent_background = d3d11_dp_set_transparent_background;
	t->set_shared_texture_present = d3d11_forward::set_shared_texture_present;
	t->snap_window_position = dp_snap_window_position;
	U_LOG_W("Kelvra D3D11 DP: set_frame_timing slot WIRED (struct_size=%u)", t->struct_size);
	t->set_window = dp_set_window;
	t->get_background_preview = dp_get_background_preview;
	U_LOG_W("Kelvra D3D11 DP: get_background_preview slot WIRED (struct_size=%u)", t->struct_size);
}

int32_t
d3d11_factory_impl(ID3D11Device *device, ID3D11DeviceContext *context, HWND hwnd, kvb_display_processor_d3d11 **out)
{
	// The switch chooses the create/destroy pair. The same flag is stored in weaver_async so
	// d3d11_destroy_impl matches it.
	const bool async = kelvra_switch_default_on(getenv("HVN_KELVRA_ASYNC_WEAVER"));
	return kelvra_dp_make<d3d11_api>(
	    "D3D11",
	    [&](kelvrapq_d3d11 **w) {
		    return async ? kelvrapq_d3d11_create_async(5.0, device, context, hwnd, 0, 0, w)
		                 : kelvrapq_d3d11_create(5.0, device, context, hwnd, 0, 0, w);
	    },
	    [&](kelvrapq_d3d11 **w) { async ? kelvrapq_d3d11_destroy_async(w) : kelvrapq_d3d11_destroy(w); },
	    init_vtable,
	    [&](kelvra_dp_d3d11 *dp) {
		    dp->weaver_async = async;
		    dp->device = device;
		    dp->hwnd = hwnd;
		    // Blit failure is not fatal. Single-view and not-ready frames then return early, while
		    // woven frames still run.
		    if (!d3d11_init_blit(dp)) {
			    U_LOG_W("Kelvra D3D11 DP: blit shader init failed — 2D mode will be unavailable");
		    }
	    },
	    out);
}

} // namespace

// Guards the cast in d3d11_dp_of: the table, and so its struct_size field, must start the object.
static_assert(offsetof(kvb_display_processor_d3d11, struct_size) == 0, "table starts the object");

extern "C" int32_t
kelvra_dp_factory_d3d11(ID3D11Device *device, ID3D11DeviceContext *context, void *hwnd,
                        kvb_display_processor_d3d11 **out_dp)
{
	// kelvra_dp_factory_entry runs the real factory, which receives out_dp.
	return kelvra_dp_factory_entry("kelvra_dp_factory_d3d11", out_dp,
	                               [&] { return d3d11_factory_impl(device, context, static_cast<HWND>(hwnd), out_dp); });
}
