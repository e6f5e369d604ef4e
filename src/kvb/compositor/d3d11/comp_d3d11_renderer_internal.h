// The D3D11 renderer's record, shared by its resource and drawing sources.
#pragma once

#include "comp_d3d11_renderer.h"

#include <d3d11.h>

#include <cstdint>

struct comp_d3d11_renderer
{
	// The atlas first: the native compositors' shared atlas accessor reads it
	// there (comp_renderer_head).
	ID3D11Texture2D *atlas;
	ID3D11ShaderResourceView *atlas_srv;
	ID3D11RenderTargetView *atlas_rtv;

	struct comp_d3d11_renderer_owner owner;

	ID3D11Texture2D *depth;
	ID3D11DepthStencilView *depth_dsv;

	ID3D11VertexShader *projection_vs;
	ID3D11PixelShader *projection_ps;
	ID3D11PixelShader *projection_array_ps;
	ID3D11VertexShader *quad_vs;
	ID3D11PixelShader *quad_ps;
	ID3D11PixelShader *quad_array_ps; // may be null: layered quads sample slice 0
	ID3D11VertexShader *equirect2_vs;
	ID3D11PixelShader *equirect2_ps;
	ID3D11PixelShader *equirect2_array_ps; // may be null
	ID3D11VertexShader *flatten_vs;
	ID3D11PixelShader *flatten_ps;

	ID3D11Buffer *flatten_cb; // 16 bytes
	ID3D11Buffer *layer_cb;   // 160 bytes
	ID3D11SamplerState *sampler;
	ID3D11BlendState *blend_alpha;
	ID3D11BlendState *blend_premul;
	ID3D11BlendState *blend_opaque;
	ID3D11RasterizerState *rasterizer;
	ID3D11DepthStencilState *depth_state;

	uint32_t view_width;
	uint32_t view_height;
	uint32_t tile_columns;
	uint32_t tile_rows;
	uint32_t tex_h; // height of the atlas area in use
	uint32_t alloc_width;
	uint32_t alloc_height;

	bool legacy;
	bool shared;
	void *shared_handle; // HANDLE
	uint64_t generation;

	ID3D11Texture2D *compose;
	ID3D11RenderTargetView *compose_rtv;
	uint32_t compose_width;
	uint32_t compose_height;
	uint32_t compose_format;

	bool composing;     // this frame draws into the compose target
	bool color_legacy;  // HVN_COLOR_LEGACY_UNORM_ENCODED
};

// The _SRGB view of the private compose target of the atlas's size, made on
// first need; null when composing has to stay in encoded space.
ID3D11RenderTargetView *
renderer_ensure_compose_target(struct comp_d3d11_renderer *r);

