// The D3D12 display processor of the simulated display (see
// sim_display_dp_d3d12.h). The output passes are the D3D11 processor's HLSL
// bodies over a plain common part.
#include "sim_display_dp_d3d12.h"

#include "sim_display.h"
#include "sim_display_dp_common.h"
#include "sim_display_dp_d3d11.h"

#include "d3d_com.hpp"
#include "u_logging.h"

#include <d3d12.h>
#include "d3d_hlsl.h"

#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One pipeline is built per output mode, and pso is indexed by the pass number that
// sim_dp_choose_pass returns, so this count must cover every pass it can pick.
constexpr uint32_t pass_count = SIM_DISPLAY_OUTPUT_MODE_COUNT;

// Makes a full-target quad from SV_VertexID alone, with no vertex buffer: id 0 gives uv (0,0) at
// clip (-1,1), the top left; id 1 gives (1,0) at (1,1); id 2 gives (0,1) at (-1,-1); id 3 gives
// (1,1) at (1,-1). process_atlas draws these four ids as a triangle strip, so v runs downward and
// v = 0 is the top of the target.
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

// The shared pass bodies' environment, plain: four tile values, no tint,
// no encoding.
const char pixel_common_source[] = R"(
Texture2D atlas_tex : register(t0);
SamplerState samp : register(s0);

cbuffer TileParams : register(b0)
{
	float tile_cols_inv;
	float tile_rows_inv;
	float tile_cols;
	float tile_rows;
};

float4 view_sample(float k, float2 uv)
{
	float row = floor(k / tile_cols);
	float col = k - row * tile_cols;
	return atlas_tex.Sample(samp, float2((uv.x + col) * tile_cols_inv, (uv.y + row) * tile_rows_inv));
}

float4 finish(float4 color, float2 uv)
{
	return color;
}
)";

// Each flag makes its warning appear once per process, shared by all instances: exchange(true)
// returns the old value, so only the first caller to see false logs.
std::atomic<bool> g_logged_zero_handle{false};
std::atomic<bool> g_logged_interlace_fallback{false};
std::atomic<bool> g_logged_zone_substitute{false};
std::atomic<bool> g_logged_background{false};
std::atomic<bool> g_logged_horizon{false};
std::atomic<bool> g_logged_zone_dump{false};

using hvn::d3d::com_release;

} // namespace

// The record behind each table handed out; impl casts the table pointer back to it, which works
// only because base is its first member.
struct sim_dp_d3d12
{
	kvb_display_processor_d3d12 base; // first: the caller holds this table
	// Shared by every pipeline: parameter 0 is a one-SRV table for the atlas, and parameter 1 is
	// four root constants filling TileParams at b0.
	ID3D12RootSignature *root_signature;
	// Unbuilt entries stay null from calloc, so release_all can run on a partly built record.
	ID3D12PipelineState *pso[pass_count];
	// Read once at creation; eye prediction uses this depth and later settings changes do not
	// reach it.
	float nominal_z;
	sim_zone_config zone_cfg;
	// Its published flag decides whether process_atlas swaps a rearranging mode for anaglyph.
	sim_zone_state zone;
};

namespace {

// Valid only for tables made by sim_display_processor_d3d12_create; a null table casts to null,
// which process_atlas and destroy check for.
sim_dp_d3d12 *
impl(kvb_display_processor_d3d12 *base)
{
	return reinterpret_cast<sim_dp_d3d12 *>(base);
}

// Uses the entry point "main" with the given profile and returns null when compilation fails; the
// caller owns the blob and must Release it.
ID3DBlob *
compile_shader(const std::string &source, const char *profile)
{
	const d3d_hlsl_source src = {source.c_str(), source.size(), nullptr, nullptr, "main", profile};
	ID3DBlob *code = nullptr;
	d3d_hlsl_compile(&src, "sim_display D3D12: shader compile error: ", D3D_HLSL_LOG_ALWAYS, &code);
	return code;
}

// Used by destroy and by a failed create, so it runs on records where some objects were never made
// and are still null.
void
release_all(sim_dp_d3d12 *dp)
{
	for (auto &p : dp->pso) {
		com_release(p);
	}
	com_release(dp->root_signature);
}

kvb_result
create_root_signature(sim_dp_d3d12 *dp, ID3D12Device *device)
{
	D3D12_DESCRIPTOR_RANGE range = {};
	range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
	range.NumDescriptors = 1;
	// With a single range, the append offset places the SRV at the start of the table.
	range.OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
	D3D12_ROOT_PARAMETER params[2] = {};
	params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
	params[0].DescriptorTable.NumDescriptorRanges = 1;
	params[0].DescriptorTable.pDescriptorRanges = &range;
	params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
	// Order matches TileParams: inverse columns, inverse rows, columns, rows.
	params[1].Constants.Num32BitValues = 4;
	params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	D3D12_STATIC_SAMPLER_DESC sampler = {};
	// Linear filtering is clamped at the atlas border, so samples on the outer edge of a tile do
	// not wrap to the opposite side of the texture.
	sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
	sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
	sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
	sampler.MaxLOD = FLT_MAX;
	sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
	D3D12_ROOT_SIGNATURE_DESC desc = {};
	desc.NumParameters = 2;
	desc.pParameters = params;
	desc.NumStaticSamplers = 1;
	desc.pStaticSamplers = &sampler;
	// The vertex shader reads no input layout, and IA input is simply allowed.
	desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
	ID3DBlob *blob = nullptr;
	ID3DBlob *errors = nullptr;
	HRESULT hr = D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors);
	// An error blob may come back even on success; it is logged only when serialization failed,
	// but it is released either way.
	if (errors != nullptr) {
		if (FAILED(hr)) {
			U_LOG_E("sim_display D3D12: root signature serialize error: %.*s", (int)errors->GetBufferSize(),
			        static_cast<const char *>(errors->GetBufferPointer()));
		}
		errors->Release();
	}
	if (SUCCEEDED(hr)) {
		// blob is filled only on success, so the device call is guarded on hr.
		hr = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
		                                 __uuidof(ID3D12RootSignature),
		                                 reinterpret_cast<void **>(&dp->root_signature));
	}
	com_release(blob);
	if (FAILED(hr)) {
		// Leaves the field null after a failed creation, so release_all does not release a pointer
		// that was never made.
		dp->root_signature = nullptr;
		U_LOG_E("sim_display D3D12: failed to create root signature: 0x%08x", (unsigned)hr);
		return KVB_ERROR_D3D;
	}
	return KVB_SUCCESS;
}

// Compiles the vertex shader once and shares it across all passes. Each pixel shader is the common
// part, a main wrapper and sim_display_hlsl_pass_body(pass), whose body calls view_sample and
// finish. The loop stops at the first failure; any PSOs already built stay in pso for the caller
// to release.
kvb_result
create_pipelines(sim_dp_d3d12 *dp, ID3D12Device *device)
{
	ID3DBlob *vs = compile_shader(vertex_source, "vs_5_0");
	if (vs == nullptr) {
		U_LOG_E("sim_display D3D12: failed to compile vertex shader");
		return KVB_ERROR_D3D;
	}
	kvb_result ret = KVB_SUCCESS;
	// The ret check in the condition also ends the loop after a PSO failure, which does not break.
	for (uint32_t pass = 0; pass < pass_count && ret == KVB_SUCCESS; pass++) {
		const std::string source = std::string(pixel_common_source) +
		                           "float4 main(float4 pos : SV_Position, float2 uv : TEXCOORD0) : SV_Target\n{\n\t" +
		                           sim_display_hlsl_pass_body(pass) + "\n}\n";
		ID3DBlob *ps = compile_shader(source, "ps_5_0");
		if (ps == nullptr) {
			U_LOG_E("sim_display D3D12: failed to compile %s pixel shader", sim_display_hlsl_pass_name(pass));
			ret = KVB_ERROR_D3D;
			break;
		}
		D3D12_GRAPHICS_PIPELINE_STATE_DESC d = {};
		d.pRootSignature = dp->root_signature;
		d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
		d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
		// The zeroed description leaves blending disabled, so each pass overwrites the target
		// outright.
		d.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
		d.SampleMask = 0xffffffffu;
		d.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
		// No culling, so it does not matter which way the strip's two triangles wind.
		d.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
		d.RasterizerState.DepthClipEnable = TRUE;
		d.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
		d.NumRenderTargets = 1;
		// Must match the format of the render-target view the caller passes to process_atlas.
		d.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
		d.SampleDesc.Count = 1;
		HRESULT hr = device->CreateGraphicsPipelineState(&d, __uuidof(ID3D12PipelineState),
		                                                 reinterpret_cast<void **>(&dp->pso[pass]));
		ps->Release();
		if (FAILED(hr)) {
			// Cleared so release_all does not release a failed output.
			dp->pso[pass] = nullptr;
			U_LOG_E("sim_display D3D12: failed to create %s PSO: 0x%08x", sim_display_hlsl_pass_name(pass),
			        (unsigned)hr);
			ret = KVB_ERROR_D3D;
		}
	}
	// Released on every path out of the loop, whether it succeeded or not.
	vs->Release();
	return ret;
}

/*
 *
 * Operations.
 *
 */

void
process_atlas(kvb_display_processor_d3d12 *base,
              ID3D12GraphicsCommandList *list,
              ID3D12Resource *,
              uint64_t atlas_srv_gpu,
              uint64_t target_rtv_cpu,
              uint64_t,
              uint32_t,
              uint32_t,
              uint32_t columns,
              uint32_t rows,
              uint32_t,
              uint32_t target_width,
              uint32_t target_height,
              int32_t,
              int32_t,
              uint32_t,
              uint32_t)
{
	// The unnamed parameters are accepted to fit the table signature and are not used by this
	// processor.
	sim_dp_d3d12 *dp = impl(base);
	if (dp == nullptr || list == nullptr) {
		return;
	}
	// A zero GPU handle means no usable atlas SRV was supplied: the draw is skipped and a single
	// warning is logged.
	if (atlas_srv_gpu == 0) {
		if (!g_logged_zero_handle.exchange(true)) {
			U_LOG_W("sim_display D3D12: atlas SRV GPU handle is 0 (runtime predates #854 fix?) \xe2\x80\x94 skipping "
			        "DP draw");
		}
		return;
	}
	// The output mode is read from shared state on every call, so a mode change takes effect on
	// the next atlas.
	const uint32_t mode = sim_display_get_output_mode();
	sim_dp_pass_note note = SIM_DP_PASS_AS_ASKED;
	// note reports why the chosen pass differs from the requested mode; on this API, interlaced
	// comes back as an anaglyph fallback.
	const uint32_t pass = sim_dp_choose_pass(SIM_DP_FAMILY_D3D, mode, columns, rows, dp->zone.published, &note);
	if (note == SIM_DP_PASS_INTERLACED_FALLBACK && !g_logged_interlace_fallback.exchange(true)) {
		U_LOG_W("sim_display: interlaced output not implemented on %s yet \xe2\x80\x94 falling back to anaglyph "
		        "(#817); use the Vulkan or GL display processor for the phase-sensitive mode",
		        "D3D12");
	}
	if (note == SIM_DP_PASS_ZONE_SUBSTITUTE && !g_logged_zone_substitute.exchange(true)) {
		U_LOG_W("sim_display %s: zone mask active \xe2\x80\x94 substituting position-preserving anaglyph for "
		        "rearranging output mode %d (#842)",
		        "D3D12", (int)mode);
	}
	// The root signature has to be set before the root table and constants are bound.
	list->SetGraphicsRootSignature(dp->root_signature);
	list->SetPipelineState(dp->pso[pass]);
	D3D12_CPU_DESCRIPTOR_HANDLE rtv = {(SIZE_T)target_rtv_cpu};
	// Only a colour target is bound; there is no depth-stencil view.
	list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
	D3D12_VIEWPORT vp = {0.0f, 0.0f, (float)target_width, (float)target_height, 0.0f, 1.0f};
	// D3D12 always applies the scissor test, so without a rectangle the size of the target nothing
	// would be drawn.
	D3D12_RECT scissor = {0, 0, (LONG)target_width, (LONG)target_height};
	list->RSSetViewports(1, &vp);
	list->RSSetScissorRects(1, &scissor);
	// No descriptor heap is set here, so this handle must lie in a shader-visible heap the caller
	// has already bound on list.
	D3D12_GPU_DESCRIPTOR_HANDLE srv = {atlas_srv_gpu};
	list->SetGraphicsRootDescriptorTable(0, srv);
	// The inverse tile sizes come from sim_dp_tile_inverse with a per-axis second argument; the
	// order of the four values follows TileParams. For example, with 2 columns and a tile_cols_inv
	// of 0.5, view 1 samples u = (uv.x + 1) * 0.5, the right half of the atlas.
	const float tiles[4] = {sim_dp_tile_inverse(columns, 0.5f), sim_dp_tile_inverse(rows, 1.0f), (float)columns,
	                        (float)rows};
	list->SetGraphicsRoot32BitConstants(1, 4, tiles, 0);
	// Four strip vertices make the two triangles that cover the whole viewport.
	list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	list->DrawInstanced(4, 1, 0, 0);
}

bool
get_predicted_eye_positions(kvb_display_processor_d3d12 *base, kvb_eye_positions *out)
{
	// Uses the depth captured at creation rather than re-reading the settings.
	return sim_dp_get_predicted_eye_positions_at(impl(base)->nominal_z, out);
}

bool
get_display_dimensions(kvb_display_processor_d3d12 *, float *out_width_m, float *out_height_m)
{
	return sim_dp_get_display_dimensions(out_width_m, out_height_m);
}

bool
get_display_pixel_info(kvb_display_processor_d3d12 *, uint32_t *w, uint32_t *h, int32_t *x, int32_t *y)
{
	return sim_dp_get_display_pixel_info(w, h, x, y);
}

// Releases the COM objects before freeing the calloc'd record; a null table is ignored.
void
destroy(kvb_display_processor_d3d12 *base)
{
	sim_dp_d3d12 *dp = impl(base);
	if (dp == nullptr) {
		return;
	}
	release_all(dp);
	std::free(dp);
}

// The backdrop is never drawn; only its first non-null arrival is logged.
void
set_background_2d(kvb_display_processor_d3d12 *, ID3D12Resource *backdrop, uint32_t width, uint32_t height)
{
	if (backdrop != nullptr && !g_logged_background.exchange(true)) {
		U_LOG_W("sim_display D3D12 #491 part3: received 2D-under backdrop %ux%u via set_background_2d (test "
		        "double \xe2\x80\x94 handoff recorded, not composited)",
		        width, height);
	}
}

bool
get_zone_caps(kvb_display_processor_d3d12 *base, kvb_dp_zone_caps *caps)
{
	return sim_zone_fill_caps(&impl(base)->zone_cfg, caps);
}

// A zero mask handle or an empty size is rejected without touching the zone state. Otherwise it
// returns true whether or not sim_zone_state_publish reported a change, and the publish line and
// the one-time dump notice are logged only when it did.
bool
publish_local_zone_mask(kvb_display_processor_d3d12 *base,
                        uint64_t mask,
                        uint32_t mask_width,
                        uint32_t mask_height,
                        int32_t x,
                        int32_t y,
                        uint32_t w,
                        uint32_t h,
                        uint64_t sequence)
{
	sim_dp_d3d12 *dp = impl(base);
	if (mask == 0 || mask_width == 0 || mask_height == 0) {
		return false;
	}
	if (sim_zone_state_publish(&dp->zone, mask_width, mask_height, x, y, w, h, sequence)) {
		U_LOG_W("SIM ZONE PUBLISH (D3D12): mask=%ux%u screen=(%d,%d %ux%u) grid=%ux%u seq=%llu", mask_width,
		        mask_height, x, y, w, h, dp->zone_cfg.grid_w, dp->zone_cfg.grid_h, (unsigned long long)sequence);
		if (dp->zone_cfg.dump && !g_logged_zone_dump.exchange(true)) {
			U_LOG_W("SIM ZONE DUMP (D3D12): log-only on this variant (no readback-heap path) \xe2\x80\x94 use the "
			        "D3D11 or GL variant for content dumps");
		}
	}
	return true;
}

bool
clear_local_zone_mask(kvb_display_processor_d3d12 *base)
{
	return sim_zone_state_clear(&impl(base)->zone, "SIM ZONE CLEAR: client contribution withdrawn (last seq=%llu)");
}

bool
get_weave_scope(kvb_display_processor_d3d12 *, kvb_dp_weave_scope *scope)
{
	return sim_scanout_fill_caps("D3D12", scope);
}

// The simulated eyes hold still between weave and scanout: the horizon
// changes no prediction, and only its arrival is worth a line.
void
set_forward_horizon(kvb_display_processor_d3d12 *, uint64_t horizon_ns)
{
	// A zero horizon is ignored. The log shows microseconds, so 2,500,000 ns appears as 2500 us.
	if (horizon_ns != 0 && !g_logged_horizon.exchange(true)) {
		U_LOG_W("sim_display D3D12: forward horizon %llu us taken (simulated eyes, nothing to predict)",
		        (unsigned long long)(horizon_ns / 1000));
	}
}

} // namespace

// Has C linkage, so any exception from building shader source strings is caught here and turned
// into KVB_ERROR_ALLOCATION. On every failure *out_dp is left null once it has been cleared.
extern "C" kvb_result
sim_display_processor_d3d12_create(uint32_t output_mode, ID3D12Device *device, sim_dp_d3d12 **out_dp)
{
	try {
		if (out_dp == nullptr) {
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		*out_dp = nullptr;
		if (device == nullptr) {
			U_LOG_E("sim_display D3D12: device required for display processor");
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		// calloc zeroes the record, so unmade COM pointers are null and the zone state starts
		// cleared.
		auto *dp = static_cast<sim_dp_d3d12 *>(std::calloc(1, sizeof(sim_dp_d3d12)));
		if (dp == nullptr) {
			return KVB_ERROR_ALLOCATION;
		}
		kvb_display_processor_d3d12 *t = &dp->base;
		// struct_size lets the caller tell how large a table this processor fills in.
		t->struct_size = sizeof(kvb_display_processor_d3d12);
		t->process_atlas = process_atlas;
		t->get_predicted_eye_positions = get_predicted_eye_positions;
		t->get_display_dimensions = get_display_dimensions;
		t->get_display_pixel_info = get_display_pixel_info;
		t->destroy = destroy;
		t->set_background_2d = set_background_2d;
		t->get_zone_caps = get_zone_caps;
		t->publish_local_zone_mask = publish_local_zone_mask;
		t->clear_local_zone_mask = clear_local_zone_mask;
		t->get_weave_scope = get_weave_scope;
		t->set_forward_horizon = set_forward_horizon;
		sim_zone_config_from_env("D3D12", &dp->zone_cfg);
		dp->nominal_z = sim_display_settings_get()->nominal_z_m;

		// The root signature must exist first, because every pipeline description points at it.
		kvb_result ret = create_root_signature(dp, device);
		if (ret == KVB_SUCCESS) {
			ret = create_pipelines(dp, device);
		}
		// Partly built objects are released and the record is freed, so a failed create leaks
		// nothing.
		if (ret != KVB_SUCCESS) {
			release_all(dp);
			std::free(dp);
			return ret;
		}
		// Stores the mode in shared state; process_atlas reads it back on each call.
		sim_display_set_output_mode(output_mode);
		U_LOG_W("Created sim display D3D12 processor (all %d PSOs), initial mode: %s", (int)pass_count,
		        output_mode == SIM_DISPLAY_OUTPUT_INTERLACED ? "Interlaced (anaglyph fallback)"
		                                                     : sim_display_pass_name(output_mode));
		*out_dp = dp;
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("sim_display_processor_d3d12_create: unexpected exception");
		return KVB_ERROR_ALLOCATION;
	}
}

// Creates in the mode already current, so setting it in create changes nothing. The queue and
// window arguments are unused, and the caller receives the base table that destroy later casts
// back.
extern "C" int32_t
sim_display_dp_factory_d3d12(ID3D12Device *device, ID3D12CommandQueue *, void *, kvb_display_processor_d3d12 **out_dp)
{
	if (out_dp == nullptr) {
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	*out_dp = nullptr;
	sim_dp_d3d12 *dp = nullptr;
	const kvb_result ret = sim_display_processor_d3d12_create(sim_display_get_output_mode(), device, &dp);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	*out_dp = &dp->base;
	return KVB_SUCCESS;
}
