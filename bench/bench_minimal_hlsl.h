// The compose benchmarks' minimal-passes baseline, one HLSL text for the
// D3D11 and D3D12 benchmarks: a full-screen triangle ("vs_main"), a
// pass-through pixel shader ("ps_pass") that draws a view into its tile, and
// one ("ps_two") that takes red from the left tile and green and blue from
// the right one (the anaglyph), reading the tile's share of the atlas from
// b0.
#pragma once

#include <d3dcompiler.h>

#include <cstdio>

namespace bench {

inline const char k_minimal_hlsl[] = R"(
struct vs_out { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
vs_out vs_main(uint id : SV_VertexID)
{
	vs_out o;
	o.uv = float2((id << 1) & 2, id & 2);
	o.pos = float4(o.uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
	return o;
}
Texture2D source : register(t0);
SamplerState linear_clamp : register(s0);
cbuffer tiles : register(b0) { float4 tile; };
float4 ps_pass(vs_out i) : SV_Target { return source.Sample(linear_clamp, i.uv); }
float4 ps_two(vs_out i) : SV_Target
{
	float2 uv = i.uv * tile.xy;
	float4 l = source.Sample(linear_clamp, uv);
	float4 r = source.Sample(linear_clamp, uv + float2(tile.x, 0.0));
	return float4(l.r, r.g, r.b, 1.0);
}
)";

// Compiles one entry of the text; false (with the compiler's message on
// stderr) when it does not compile.
inline bool
compile_minimal(const char *entry, const char *profile, ID3DBlob **code)
{
	ID3DBlob *errors = nullptr;
	const HRESULT hr = D3DCompile(k_minimal_hlsl, sizeof(k_minimal_hlsl) - 1, "minimal passes", nullptr, nullptr,
	                              entry, profile, 0, 0, code, &errors);
	if (FAILED(hr)) {
		std::fprintf(stderr, "minimal passes: %s does not compile: %s\n", entry,
		             errors != nullptr ? (const char *)errors->GetBufferPointer() : "");
	}
	if (errors != nullptr) {
		errors->Release();
	}
	return SUCCEEDED(hr);
}

} // namespace bench
