// What the stand-in's two Direct3D weavers share: the column interleave in
// HLSL, its run-time compile and the COM release (tests only). Even output
// columns (counted on the render target) come from the left half of the
// side-by-side input, odd ones from the right half, each view scaled to the
// viewport; the constants are {view width, view height, viewport width,
// viewport height} then the viewport's origin on the target.
#pragma once

#include <d3dcommon.h>
#include <d3dcompiler.h>

#include <cstdint>
#include <cstring>

namespace pq_standin {

const char *const k_interleave_hlsl = R"(
cbuffer params : register(b0)
{
	uint4 dims;   // view width, view height, viewport width, viewport height
	int2 origin;  // viewport origin on the target
};
Texture2D<float4> input_views : register(t0);

float4 vs_main(uint id : SV_VertexID) : SV_Position
{
	float2 uv = float2((id << 1) & 2, id & 2);
	return float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}

float4 ps_main(float4 pos : SV_Position) : SV_Target
{
	uint x = (uint)pos.x;
	uint y = (uint)pos.y;
	uint lx = (uint)((int)x - origin.x);
	uint ly = (uint)((int)y - origin.y);
	uint sx = min(lx * dims.x / max(dims.z, 1u), max(dims.x, 1u) - 1u);
	uint sy = min(ly * dims.y / max(dims.w, 1u), max(dims.y, 1u) - 1u);
	uint view = x % 2u;
	return input_views.Load(int3(sx + view * dims.x, sy, 0));
}
)";

// The constants of one draw, as the shader reads them (32 bytes: a constant
// buffer's size is a multiple of 16).
struct interleave_constants
{
	uint32_t dims[4];
	int32_t origin[2];
	int32_t pad[2];
};

template <typename T>
void
release(T *&p)
{
	if (p != nullptr) {
		p->Release();
		p = nullptr;
	}
}

// The interleave's vertex ("vs_main") or pixel ("ps_main") shader for the
// profile; null when it does not compile.
inline ID3DBlob *
compile_interleave(const char *entry, const char *target)
{
	ID3DBlob *code = nullptr;
	ID3DBlob *errors = nullptr;
	HRESULT hr = D3DCompile(k_interleave_hlsl, strlen(k_interleave_hlsl), "pq_standin_weaver", nullptr, nullptr,
	                        entry, target, 0, 0, &code, &errors);
	release(errors);
	return SUCCEEDED(hr) ? code : nullptr;
}

} // namespace pq_standin
