// The D3D11 display processor of the simulated display.

#include "sim_display_dp_d3d11.h"

#include "sim_display.h"
#include "sim_display_dp_common.h"

#include "kvb_compositor.h"
#include "u_logging.h"
#include "d3d_com.hpp"
#include "d3d_hlsl.h"
#include "d3d_texture_desc.h"

#include <d3d11.h>

#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <string>

using hvn::d3d::com_release;

namespace {

// One pixel shader, pass body and name exists per output-mode value, so `ps`, `pass_bodies` and
// `pass_names` can all be indexed directly by the pass that `sim_dp_choose_pass` returns.
constexpr uint32_t pass_count = SIM_DISPLAY_OUTPUT_MODE_COUNT;

// The HLSL of the processor. Kept within what Wine's compiler takes: no
// GetDimensions, switch or bit intrinsics.
const char vertex_source[] = R"(
struct vs_out
{
	float4 pos : SV_Position;
	float2 uv : TEXCOORD0;
};

vs_out main(uint id : SV_VertexID)
{
	vs_out o;
	o.uv = float2((float)(id & 1u), (float)(id >> 1u));
	o.pos = float4(2.0 * o.uv.x - 1.0, 1.0 - 2.0 * o.uv.y, 0.0, 1.0);
	return o;
}
)";

// Shared by every pixel shader: resources, view lookup and the finishing step
// (wish tint, then sRGB encoding).
const char pixel_common_source[] = R"(
Texture2D atlas_tex : register(t0);
Texture2D wish_tex : register(t1);
SamplerState samp : register(s0);

cbuffer TileParams : register(b0)
{
	float tile_cols_inv;
	float tile_rows_inv;
	float tile_cols;
	float tile_rows;
	float encode_srgb;
	float3 pad0;
	float wish_tint_mode;
	float wish_grid_w;
	float wish_grid_h;
	float wish_w;
	float wish_h;
	float3 pad1;
};

// View k at (u, v) of the view: atlas column k mod columns, row k / columns.
float4 view_sample(float k, float2 uv)
{
	float row = floor(k / tile_cols);
	float col = k - row * tile_cols;
	return atlas_tex.Sample(samp, float2((uv.x + col) * tile_cols_inv, (uv.y + row) * tile_rows_inv));
}

float wish_at(float2 p)
{
	float2 size = float2(wish_w, wish_h);
	float2 texel = clamp(floor(p * size), float2(0.0, 0.0), size - 1.0);
	return wish_tex.Load(int3((int)texel.x, (int)texel.y, 0)).r;
}

float4 finish(float4 color, float2 uv)
{
	if (wish_tint_mode >= 0.5) {
		float2 grid = float2(wish_grid_w, wish_grid_h);
		float2 quantised = (floor(uv * grid) + 0.5) / grid;
		if (wish_tint_mode < 1.5) {
			quantised.y = uv.y;
		}
		float raw = wish_at(uv);
		float q = wish_at(quantised);
		if (q > 0.002) {
			color.rgb = lerp(color.rgb, float3(0.0, 1.0, 0.0), 0.08);
		} else if (raw > 0.002) {
			color.rgb = lerp(color.rgb, float3(1.0, 0.0, 1.0), 0.08);
		}
	}
	if (encode_srgb > 0.5) {
		float3 c = max(color.rgb, float3(0.0, 0.0, 0.0));
		float3 lo = 12.92 * c;
		float3 hi = 1.055 * pow(max(c, float3(1e-10, 1e-10, 1e-10)), 1.0 / 2.4) - 0.055;
		color.rgb = lerp(hi, lo, step(c, float3(0.0031308, 0.0031308, 0.0031308)));
	}
	return color;
}
)";

// The body of each pass; `uv` is the output position, top left (0, 0).
const char *const pass_bodies[pass_count] = {
    // SBS: the atlas as it lies.
    R"(return finish(atlas_tex.Sample(samp, uv), uv);)",
    // Anaglyph: red of view 0, green and blue of view 1.
    R"(float4 l = view_sample(0.0, uv);
	float4 r = view_sample(1.0, uv);
	return finish(float4(l.r, r.g, r.b, 1.0), uv);)",
    // Blend: the average of views 0 and 1.
    R"(return finish(0.5 * view_sample(0.0, uv) + 0.5 * view_sample(1.0, uv), uv);)",
    // Squeezed SBS: the whole of view 0 left, of view 1 right.
    R"(float right = step(0.5, uv.x);
	float2 p = float2(2.0 * uv.x - right, uv.y);
	return finish(view_sample(right, p), uv);)",
    // Quad: views 0, 1 on top, 2, 3 below.
    R"(float k = 2.0 * step(0.5, uv.y) + step(0.5, uv.x);
	return finish(view_sample(k, frac(2.0 * uv)), uv);)",
    // Passthrough: view 0 over the whole target.
    R"(return finish(atlas_tex.Sample(samp, float2(uv.x * tile_cols_inv, uv.y * tile_rows_inv)), uv);)",
    // Interlaced: not drawn here; its slot holds the anaglyph pass.
    nullptr,
};

// Used in the create-time error lines and by `sim_display_hlsl_pass_name`; the last entry carries
// the fallback in its name because that slot draws anaglyph.
const char *const pass_names[pass_count] = {
    "SBS", "Anaglyph", "Blend", "Squeezed SBS", "Quad", "Passthrough", "Interlaced (anaglyph fallback)",
};

// Builds a complete pixel shader: the common resources and helpers, then a `main` wrapping one
// pass body. `uv` comes from the vertex shader's TEXCOORD0.
std::string
pixel_source(uint32_t pass)
{
	// Interlaced has a null body, so its slot is compiled from the anaglyph body instead. This
	// keeps every `ps` slot filled, and it never appends a null `char` pointer to the string,
	// which would be undefined.
	const char *body = pass_bodies[pass == SIM_DISPLAY_OUTPUT_INTERLACED ? (uint32_t)SIM_DISPLAY_OUTPUT_ANAGLYPH : pass];
	return std::string(pixel_common_source) +
	       "float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target\n{\n\t" + body + "\n}\n";
}

// The layout of the constant buffer TileParams (64 bytes).
struct tile_params
{
	// 1/columns from `sim_dp_tile_inverse`. In `view_sample` it maps a view's u into its atlas
	// column. Example: 2 columns gives 0.5, so view 1 at u = 0.3 samples atlas u = (0.3 + 1) * 0.5
	// = 0.65.
	float tile_cols_inv;
	float tile_rows_inv;
	float tile_cols;
	float tile_rows;
	// 1.0 only when the atlas was declared linear (`atlas_encoding` 1); above 0.5 the shader
	// applies the sRGB curve.
	float encode_srgb;
	// Fills the rest of the first 16-byte register, so `wish_tint_mode` starts the second one as
	// the HLSL cbuffer packs it.
	float pad0[3];
	// 0 means no tint, 1 band (only x is quantised to the grid, y stays raw), 2 cell (both
	// quantised). The shader splits these at 0.5 and 1.5.
	float wish_tint_mode;
	float wish_grid_w;
	float wish_grid_h;
	// The mask's texel size. `wish_at` scales uv by it and clamps to size - 1, so u = 1.0 still
	// loads the last texel.
	float wish_w;
	float wish_h;
	float pad1[3];
};
// Both asserts tie this struct to the HLSL cbuffer; a field moved or resized here would make the
// shader read the wrong values.
static_assert(sizeof(tile_params) == 64, "TileParams is 64 bytes");
static_assert(offsetof(tile_params, wish_tint_mode) == 32, "TileParams layout");

// Process-wide log-once flags.
std::atomic<bool> g_logged_interlace_fallback{false};
// `exchange(true)` returns the previous value, so only the first caller in the process, across
// every processor, logs.
std::atomic<bool> g_logged_zone_substitute{false};
std::atomic<bool> g_logged_background{false};
std::atomic<bool> g_logged_set_window{false};

} // namespace

// Exposes the HLSL body of a pass, with the same interlaced-to-anaglyph mapping as `pixel_source`.
// Out-of-range passes give null.
extern "C" const char *
sim_display_hlsl_pass_body(uint32_t pass)
{
	if (pass >= pass_count) {
		return nullptr;
	}
	return pass_bodies[pass == SIM_DISPLAY_OUTPUT_INTERLACED ? (uint32_t)SIM_DISPLAY_OUTPUT_ANAGLYPH : pass];
}

extern "C" const char *
sim_display_hlsl_pass_name(uint32_t pass)
{
	// Null beyond the known passes rather than reading past the table.
	return pass < pass_count ? pass_names[pass] : nullptr;
}

// Allocated with `calloc`, so every COM pointer starts null, sizes start at 0, `wish_valid` and
// `zone.published` start false and `last_cells` is empty. `release_all` is called on partly built
// objects and relies on this.
struct sim_dp_d3d11
{
	// Referenced with `AddRef` at creation; released last in `release_all`.
	ID3D11Device *device;
	ID3D11VertexShader *vs;
	ID3D11PixelShader *ps[pass_count];
	ID3D11SamplerState *sampler;
	ID3D11Buffer *tile_cb;

	// Stays 0 until `sim_dp_d3d11_set_atlas_encoding`; any value but 1 leaves the output
	// unencoded.
	uint32_t atlas_encoding;

	// Read from the settings once at creation; later setting changes do not reach this processor.
	float nominal_z;
	sim_zone_config zone_cfg;
	sim_zone_state zone;
	// The last cell text logged. New text is logged only when it differs, and clearing the zone
	// empties it so the next publish logs again.
	char last_cells[SIM_ZONE_MAX_CELLS + 1];

	// A CPU-readable copy of the mask for the cell dump, remade whenever the mask size changes.
	ID3D11Texture2D *zone_staging;
	uint32_t zone_staging_w;
	uint32_t zone_staging_h;

	// The GPU copy of the mask, bound as t1 while the tint is on.
	ID3D11Texture2D *wish_tex;
	ID3D11ShaderResourceView *wish_srv;
	uint32_t wish_w;
	uint32_t wish_h;
	// Set only after a successful copy; cleared when the texture is remade or the zone is cleared,
	// which turns the tint off at the next frame.
	bool wish_valid;
};

namespace {

// Compiles one shader; logs whatever the compiler said, warnings of a good
// compile included, and answers null on failure.
ID3DBlob *
compile_shader(const std::string &source, const char *profile)
{
	const d3d_hlsl_source src = {source.data(), source.size(), nullptr, nullptr, "main", profile};
	ID3DBlob *code = nullptr;
	if (FAILED(d3d_hlsl_compile(&src, "sim_display D3D11: shader compile error: ", D3D_HLSL_LOG_ALWAYS, &code))) {
		return nullptr;
	}
	return code;
}

// Releases in reverse order of creation, device last. It does not free `dp`; callers `free` it
// afterwards.
void
release_all(sim_dp_d3d11 *dp)
{
	com_release(dp->wish_srv);
	com_release(dp->wish_tex);
	com_release(dp->zone_staging);
	com_release(dp->tile_cb);
	com_release(dp->sampler);
	for (auto &ps : dp->ps) {
		com_release(ps);
	}
	com_release(dp->vs);
	com_release(dp->device);
}

// Stops at the first failure and leaves whatever was already made for the caller's `release_all`.
// Every failure gives `KVB_ERROR_VULKAN`.
kvb_result
create_objects(sim_dp_d3d11 *dp)
{
	ID3DBlob *vs_code = compile_shader(vertex_source, "vs_5_0");
	if (vs_code == nullptr) {
		U_LOG_E("sim_display D3D11: failed to compile vertex shader");
		return KVB_ERROR_VULKAN;
	}
	HRESULT hr = dp->device->CreateVertexShader(vs_code->GetBufferPointer(), vs_code->GetBufferSize(), nullptr,
	                                            &dp->vs);
	// The blob is released before `hr` is checked, so it is freed on both paths.
	vs_code->Release();
	if (FAILED(hr)) {
		U_LOG_E("sim_display D3D11: failed to create vertex shader");
		return KVB_ERROR_VULKAN;
	}

	// Every pass is compiled up front, the interlaced slot included, so drawing a frame never
	// compiles.
	for (uint32_t pass = 0; pass < pass_count; pass++) {
		ID3DBlob *ps_code = compile_shader(pixel_source(pass), "ps_5_0");
		if (ps_code == nullptr) {
			U_LOG_E("sim_display D3D11: failed to compile %s pixel shader", pass_names[pass]);
			return KVB_ERROR_VULKAN;
		}
		hr = dp->device->CreatePixelShader(ps_code->GetBufferPointer(), ps_code->GetBufferSize(), nullptr,
		                                   &dp->ps[pass]);
		ps_code->Release();
		if (FAILED(hr)) {
			U_LOG_E("sim_display D3D11: failed to create %s pixel shader", pass_names[pass]);
			return KVB_ERROR_VULKAN;
		}
	}

	D3D11_SAMPLER_DESC sd = {};
	sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
	sd.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
	sd.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
	sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
	sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
	// `FLT_MAX` leaves every mip level of the atlas available to the linear filter.
	sd.MaxLOD = FLT_MAX;
	if (FAILED(dp->device->CreateSamplerState(&sd, &dp->sampler))) {
		U_LOG_E("sim_display D3D11: failed to create sampler state");
		return KVB_ERROR_VULKAN;
	}

	D3D11_BUFFER_DESC bd = {};
	// 64 bytes, a multiple of 16 as constant buffers require. DEFAULT usage fits the per-frame
	// `UpdateSubresource`.
	bd.ByteWidth = sizeof(tile_params);
	bd.Usage = D3D11_USAGE_DEFAULT;
	bd.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
	if (FAILED(dp->device->CreateBuffer(&bd, nullptr, &dp->tile_cb))) {
		U_LOG_E("sim_display D3D11: failed to create tile constant buffer");
		return KVB_ERROR_VULKAN;
	}
	return KVB_SUCCESS;
}

// This processor draws anaglyph for interlaced, so the name says so; every other mode takes the
// shared pass name.
const char *
initial_mode_name(uint32_t mode)
{
	if (mode == SIM_DISPLAY_OUTPUT_INTERLACED) {
		return "Interlaced (anaglyph fallback)";
	}
	return sim_display_pass_name(mode);
}

// Copies the mask into the wish texture, (re)made at the mask's size.
void
update_wish(sim_dp_d3d11 *dp, ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Resource *mask, uint32_t w,
            uint32_t h)
{
	// `CopyResource` needs matching dimensions, so the texture is remade when it is missing or the
	// size differs. `wish_valid` is dropped first so a failed create leaves the tint off.
	if (dp->wish_tex == nullptr || dp->wish_w != w || dp->wish_h != h) {
		com_release(dp->wish_srv);
		com_release(dp->wish_tex);
		dp->wish_valid = false;
		D3D11_TEXTURE2D_DESC td =
		    d3d_texture2d_desc(w, h, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
		if (FAILED(device->CreateTexture2D(&td, nullptr, &dp->wish_tex))) {
			return;
		}
		if (FAILED(device->CreateShaderResourceView(dp->wish_tex, nullptr, &dp->wish_srv))) {
			com_release(dp->wish_tex);
			return;
		}
		dp->wish_w = w;
		dp->wish_h = h;
	}
	// The mask is expected as R8, the format the wish texture is created with.
	context->CopyResource(dp->wish_tex, mask);
	dp->wish_valid = true;
}

// Reads the mask back and logs its cell text when it changed.
void
dump_cells(sim_dp_d3d11 *dp, ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Resource *mask, uint32_t w,
           uint32_t h, uint64_t seq)
{
	// A staging texture of the old size cannot take the copy, so it is released and remade below.
	if (dp->zone_staging != nullptr && (dp->zone_staging_w != w || dp->zone_staging_h != h)) {
		com_release(dp->zone_staging);
	}
	if (dp->zone_staging == nullptr) {
		// Staging usage with no bind flags and CPU read access is what `Map` for reading requires.
		D3D11_TEXTURE2D_DESC td = d3d_texture2d_desc(w, h, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0);
		td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		if (FAILED(device->CreateTexture2D(&td, nullptr, &dp->zone_staging))) {
			return;
		}
		dp->zone_staging_w = w;
		dp->zone_staging_h = h;
	}
	context->CopyResource(dp->zone_staging, mask);
	D3D11_MAPPED_SUBRESOURCE mapped = {};
	// Mapping for read waits until the GPU copy above has finished, so each dumped publish stalls
	// for it.
	if (FAILED(context->Map(dp->zone_staging, 0, D3D11_MAP_READ, 0, &mapped))) {
		return;
	}
	char text[SIM_ZONE_MAX_CELLS + 1];
	// `RowPitch` is passed because mapped rows can be longer than `w` bytes.
	bool ok = sim_zone_cells_from_mask(static_cast<const uint8_t *>(mapped.pData), mapped.RowPitch, w, h,
	                                   &dp->zone_cfg, text);
	context->Unmap(dp->zone_staging, 0);
	// Only a successful conversion that differs from the last logged text is logged. `memcpy`
	// copies the whole buffer, terminator included.
	if (ok && strcmp(text, dp->last_cells) != 0) {
		U_LOG_W("SIM ZONE CELLS [%ux%u]: %s (seq=%llu)", dp->zone_cfg.grid_w, dp->zone_cfg.grid_h, text,
		        (unsigned long long)seq);
		memcpy(dp->last_cells, text, sizeof(text));
	}
}

} // namespace

// The body runs inside `try` because `pixel_source` builds `std::string` values that can throw,
// and no exception may leave an extern "C" function. Any exception is reported as an allocation
// failure.
extern "C" kvb_result
sim_display_processor_d3d11_create(uint32_t output_mode, ID3D11Device *device, sim_dp_d3d11 **out_dp)
{
	try {
		if (out_dp == nullptr) {
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		*out_dp = nullptr;
		if (device == nullptr) {
			U_LOG_E("sim_display D3D11: device required for display processor");
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		auto *dp = static_cast<sim_dp_d3d11 *>(calloc(1, sizeof(sim_dp_d3d11)));
		if (dp == nullptr) {
			return KVB_ERROR_ALLOCATION;
		}
		// Referenced before `create_objects`, so the release in `release_all` balances it on every
		// failure path.
		device->AddRef();
		dp->device = device;
		dp->nominal_z = sim_display_settings_get()->nominal_z_m;
		sim_zone_config_from_env("D3D11", &dp->zone_cfg);

		kvb_result ret = create_objects(dp);
		if (ret != KVB_SUCCESS) {
			release_all(dp);
			free(dp);
			return ret;
		}

		// Sets the plug-in's shared output mode; `sim_dp_d3d11_process_atlas` reads it back at
		// every frame.
		sim_display_set_output_mode(output_mode);
		U_LOG_W("Created sim display D3D11 processor (all %d shaders), initial mode: %s", (int)pass_count,
		        initial_mode_name(output_mode));
		*out_dp = dp;
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("sim_display_processor_d3d11_create: unexpected exception");
		return KVB_ERROR_ALLOCATION;
	}
}

extern "C" void
sim_dp_d3d11_process_atlas(sim_dp_d3d11 *dp,
                           ID3D11DeviceContext *context,
                           ID3D11ShaderResourceView *atlas,
                           uint32_t view_width,
                           uint32_t view_height,
                           uint32_t tile_columns,
                           uint32_t tile_rows,
                           uint32_t format,
                           uint32_t target_width,
                           uint32_t target_height)
{
	// Nothing is drawn or bound on this early return.
	if (dp == nullptr || context == nullptr || atlas == nullptr) {
		return;
	}

	const uint32_t mode = sim_display_get_output_mode();
	sim_dp_pass_note note = SIM_DP_PASS_AS_ASKED;
	// Chosen again at every frame from the shared mode, the tile layout and whether a zone mask is
	// published. The note says when the pass differs from the mode asked for.
	const uint32_t pass =
	    sim_dp_choose_pass(SIM_DP_FAMILY_D3D, mode, tile_columns, tile_rows, dp->zone.published, &note);
	if (note == SIM_DP_PASS_INTERLACED_FALLBACK && !g_logged_interlace_fallback.exchange(true)) {
		U_LOG_W("sim_display: interlaced output not implemented on %s yet — falling back to anaglyph (#817); use "
		        "the Vulkan or GL display processor for the phase-sensitive mode",
		        "D3D11");
	}
	if (note == SIM_DP_PASS_ZONE_SUBSTITUTE && !g_logged_zone_substitute.exchange(true)) {
		U_LOG_W("sim_display %s: zone mask active — substituting position-preserving anaglyph for rearranging "
		        "output mode %d (#842)",
		        "D3D11", (int)mode);
	}

	tile_params params = {};
	// A zero count yields the given value instead of a division by zero: 0.5 for columns, 1.0 for
	// rows.
	params.tile_cols_inv = sim_dp_tile_inverse(tile_columns, 0.5f);
	params.tile_rows_inv = sim_dp_tile_inverse(tile_rows, 1.0f);
	params.tile_cols = (float)tile_columns;
	params.tile_rows = (float)tile_rows;
	params.encode_srgb = dp->atlas_encoding == 1 ? 1.0f : 0.0f;
	// The tint needs it enabled in the config and a valid, non-empty wish texture. Otherwise
	// `wish_tint_mode` stays 0 from the zeroed `params` and `finish` skips it.
	const bool tint = dp->zone_cfg.wish != SIM_WISH_OFF && dp->wish_valid && dp->wish_srv != nullptr &&
	                  dp->wish_w != 0 && dp->wish_h != 0;
	if (tint) {
		params.wish_tint_mode = dp->zone_cfg.wish == SIM_WISH_BAND ? 1.0f : 2.0f;
		params.wish_grid_w = (float)dp->zone_cfg.grid_w;
		params.wish_grid_h = (float)dp->zone_cfg.grid_h;
		params.wish_w = (float)dp->wish_w;
		params.wish_h = (float)dp->wish_h;
	}
	// The whole 64-byte block is rewritten at each frame, so no value from an earlier frame
	// survives.
	context->UpdateSubresource(dp->tile_cb, 0, nullptr, &params, 0, 0);

	// The viewport covers the target from (0, 0); the render target itself is whatever the caller
	// bound.
	D3D11_VIEWPORT vp = {};
	vp.Width = (float)target_width;
	vp.Height = (float)target_height;
	vp.MaxDepth = 1.0f;
	context->RSSetViewports(1, &vp);
	context->VSSetShader(dp->vs, nullptr, 0);
	context->PSSetShader(dp->ps[pass], nullptr, 0);
	context->PSSetSamplers(0, 1, &dp->sampler);
	ID3D11ShaderResourceView *views[2] = {atlas, tint ? dp->wish_srv : nullptr};
	context->PSSetShaderResources(0, 2, views);
	context->PSSetConstantBuffers(0, 1, &dp->tile_cb);
	// Four strip vertices with no vertex buffer or input layout. The vertex shader derives uv from
	// `SV_VertexID`: id 3 gives uv (1, 1) and position (1, -1), so ids 0..3 cover the whole
	// target.
	context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	context->IASetInputLayout(nullptr);
	context->Draw(4, 0);

	// Unbinding afterwards leaves the atlas and mask free to be written, as a render target or
	// copy destination, later.
	ID3D11ShaderResourceView *none[2] = {nullptr, nullptr};
	context->PSSetShaderResources(0, 2, none);
}

extern "C" bool
sim_dp_d3d11_get_predicted_eye_positions(sim_dp_d3d11 *dp, kvb_eye_positions *out)
{
	// False for a null `dp`; otherwise from the shared query at this processor's nominal distance.
	return dp != nullptr && sim_dp_get_predicted_eye_positions_at(dp->nominal_z, out);
}

extern "C" bool
sim_dp_d3d11_get_display_dimensions(sim_dp_d3d11 *dp, float *out_width_m, float *out_height_m)
{
	// `dp` is unused; the answer is shared by all processors.
	return sim_dp_get_display_dimensions(out_width_m, out_height_m);
}

extern "C" bool
sim_dp_d3d11_get_display_pixel_info(sim_dp_d3d11 *dp, uint32_t *out_width, uint32_t *out_height, int32_t *out_x,
                                    int32_t *out_y)
{
	return sim_dp_get_display_pixel_info(out_width, out_height, out_x, out_y);
}

extern "C" uint32_t
sim_dp_d3d11_query_atlas_encoding(sim_dp_d3d11 *dp)
{
	// 2 whatever `dp` is.
	return 2;
}

extern "C" void
sim_dp_d3d11_set_atlas_encoding(sim_dp_d3d11 *dp, uint32_t encoding)
{
	if (dp != nullptr) {
		// Any value is stored; only 1 changes what the shader does.
		dp->atlas_encoding = encoding;
	}
}

extern "C" bool
sim_dp_d3d11_get_zone_caps(sim_dp_d3d11 *dp, void *caps)
{
	return dp != nullptr && sim_zone_fill_caps(&dp->zone_cfg, caps);
}

extern "C" bool
sim_dp_d3d11_publish_local_zone_mask(sim_dp_d3d11 *dp,
                                     ID3D11DeviceContext *context,
                                     ID3D11ShaderResourceView *mask,
                                     uint32_t mask_width,
                                     uint32_t mask_height,
                                     int32_t screen_x,
                                     int32_t screen_y,
                                     uint32_t screen_width,
                                     uint32_t screen_height,
                                     uint64_t sequence)
{
	// On this early false no zone state is recorded.
	if (dp == nullptr || context == nullptr || mask == nullptr || mask_width == 0 || mask_height == 0) {
		return false;
	}
	// True only for the first publish or a changed size or rectangle, so repeated identical
	// publishes log nothing.
	if (sim_zone_state_publish(&dp->zone, mask_width, mask_height, screen_x, screen_y, screen_width, screen_height,
	                           sequence)) {
		U_LOG_W("SIM ZONE PUBLISH: mask=%ux%u screen=(%d,%d %ux%u) grid=%ux%u seq=%llu", mask_width, mask_height,
		        screen_x, screen_y, screen_width, screen_height, dp->zone_cfg.grid_w, dp->zone_cfg.grid_h,
		        (unsigned long long)sequence);
	}

	ID3D11Resource *resource = nullptr;
	// `GetResource` and `GetDevice` return referenced interfaces, released at the end of the
	// function.
	mask->GetResource(&resource);
	ID3D11Device *device = nullptr;
	context->GetDevice(&device);
	if (resource != nullptr && device != nullptr) {
		if (dp->zone_cfg.wish != SIM_WISH_OFF) {
			update_wish(dp, device, context, resource, mask_width, mask_height);
		}
		// The grid product is taken in 64 bits so large grid sizes cannot wrap below 256. Larger
		// grids are never dumped, since the text buffers hold at most 256 cells.
		if (dp->zone_cfg.dump && (uint64_t)dp->zone_cfg.grid_w * dp->zone_cfg.grid_h <= SIM_ZONE_MAX_CELLS) {
			dump_cells(dp, device, context, resource, mask_width, mask_height, sequence);
		}
	}
	com_release(device);
	com_release(resource);
	// True even when the copy or the dump failed; those failures only leave the tint or the log
	// unchanged.
	return true;
}

extern "C" bool
sim_dp_d3d11_clear_local_zone_mask(sim_dp_d3d11 *dp)
{
	if (dp == nullptr) {
		return true;
	}
	// The wish texture is kept for reuse; dropping `wish_valid` is what stops the tint.
	sim_zone_state_clear(&dp->zone, "SIM ZONE CLEAR: client contribution withdrawn (last seq=%llu)");
	dp->wish_valid = false;
	dp->last_cells[0] = '\0';
	return true;
}

extern "C" void
sim_dp_d3d11_set_background_2d(sim_dp_d3d11 *dp, void *texture, uint32_t width, uint32_t height)
{
	// The texture is never used; only the first non-null call in the process logs.
	if (texture != nullptr && !g_logged_background.exchange(true)) {
		U_LOG_W("sim_display D3D11 #491 part3: received 2D-under backdrop %ux%u via set_background_2d (test "
		        "double — handoff recorded, not composited)",
		        width, height);
	}
}

extern "C" bool
sim_dp_d3d11_set_window(sim_dp_d3d11 *dp, void *window)
{
	// Accepted with nothing to bind; logged once per process.
	if (!g_logged_set_window.exchange(true)) {
		U_LOG_W("sim_display D3D11 #1008: set_window(%p) accepted (no window binding to update)", window);
	}
	return true;
}

extern "C" bool
sim_dp_d3d11_get_scanout_caps(sim_dp_d3d11 *dp, void *scope)
{
	// `dp` is unused; the scope is read from the environment at every call.
	return sim_scanout_fill_caps("D3D11", scope);
}

extern "C" void
sim_dp_d3d11_set_forward_horizon(sim_dp_d3d11 *dp, uint64_t horizon_ns)
{
	// Static, so one log line covers every D3D11 processor in the process.
	static std::atomic<bool> logged{false};
	// The simulated eyes hold still between weave and scanout: the horizon
	// changes no prediction, and only its arrival is worth a line.
	if (dp != nullptr && horizon_ns != 0 && !logged.exchange(true)) {
		U_LOG_W("sim_display D3D11: forward horizon %llu us taken (simulated eyes, nothing to predict)",
		        (unsigned long long)(horizon_ns / 1000));
	}
}

extern "C" void
sim_dp_d3d11_destroy(sim_dp_d3d11 *dp)
{
	if (dp == nullptr) {
		return;
	}
	// Releases the COM objects before freeing the block that holds their pointers.
	release_all(dp);
	free(dp);
}
