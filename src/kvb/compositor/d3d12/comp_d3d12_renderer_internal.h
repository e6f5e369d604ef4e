// The D3D12 renderer's record, shared by its creation and its passes.
#pragma once

#include "comp_d3d12_renderer.h"

#include <d3d12.h>

// Blend variants of a pipeline family.
enum comp_d3d12_blend
{
	COMP_D3D12_BLEND_OPAQUE = 0,
	COMP_D3D12_BLEND_PREMULTIPLIED = 1,
	COMP_D3D12_BLEND_STRAIGHT = 2,
	COMP_D3D12_BLEND_COUNT = 3,
};

// Render-target formats of the layer pipelines: 0 = 28 (the atlas), 1 = 29
// (the sRGB view of the compose target).
enum
{
	COMP_D3D12_RT_UNORM = 0,
	COMP_D3D12_RT_SRGB = 1,
	COMP_D3D12_RT_COUNT = 2,
};

#define COMP_D3D12_SRV_SLOTS 1025u
// Shader views of one Local-2D recording (flattened layers, the composite's
// three sources); the heap is reused from its start by every recording.
#define COMP_D3D12_LOCAL2D_SLOTS 64u

struct comp_d3d12_renderer
{
	// Leading member (comp_renderer_head): the atlas.
	ID3D12Resource *atlas;

	comp_d3d12_renderer_owner owner;

	ID3D12DescriptorHeap *rtv_heap; // 0 = atlas, 1 = compose target
	ID3D12DescriptorHeap *srv_heap; // 0 = atlas, 1..1024 = per-draw sources
	uint32_t srv_capacity;
	uint32_t next_srv;
	uint32_t rtv_increment;
	uint32_t srv_increment;

	ID3D12RootSignature *blit_rs;
	ID3D12PipelineState *blit_pso[COMP_D3D12_RT_COUNT][COMP_D3D12_BLEND_COUNT];
	ID3D12RootSignature *quad_rs;
	// Window-space quads: straight and premultiplied (the opaque slot stays
	// empty).
	ID3D12PipelineState *quad_pso[COMP_D3D12_RT_COUNT][COMP_D3D12_BLEND_COUNT];
	// [format][source 2D, 2D array][blend]
	ID3D12PipelineState *quad_layer_pso[COMP_D3D12_RT_COUNT][2][COMP_D3D12_BLEND_COUNT];
	// The Local-2D composite ([0] format 28, [1] format 87) and the heap of
	// the Local-2D recordings.
	ID3D12RootSignature *composite_rs;
	ID3D12PipelineState *composite_pso[2];
	ID3D12DescriptorHeap *local2d_heap;
	uint32_t local2d_next;
	ID3D12RootSignature *equirect2_rs;
	ID3D12PipelineState *equirect2_pso[COMP_D3D12_RT_COUNT][2][COMP_D3D12_BLEND_COUNT];

	uint32_t view_width;
	uint32_t view_height;
	uint32_t tile_columns;
	uint32_t tile_rows;
	uint32_t tex_h; // view height x rows
	uint32_t alloc_width;
	uint32_t alloc_height;
	bool external_atlas;
	bool legacy; // view size locked

	ID3D12Resource *compose; // R8G8B8A8_TYPELESS, RTV in _SRGB at descriptor 1
	uint32_t compose_width;
	uint32_t compose_height;
	uint32_t compose_atlas_format;
	bool compose_active; // this frame blends through the compose target
	bool color_legacy;
};

// The compose target for the current atlas, made when missing; false when
// this frame composes in encoded space instead.
bool
comp_d3d12_renderer_ensure_compose_target(struct comp_d3d12_renderer *r);

// Copies the compose target into the atlas when this frame composes through
// it (both rest in RENDER_TARGET before and after).
void
comp_d3d12_renderer_resolve_compose_target(struct comp_d3d12_renderer *r, ID3D12GraphicsCommandList *list);

static inline void
comp_d3d12_transition(ID3D12GraphicsCommandList *list,
                      ID3D12Resource *resource,
                      D3D12_RESOURCE_STATES from,
                      D3D12_RESOURCE_STATES to)
{
	if (from == to || resource == NULL) {
		return;
	}
	D3D12_RESOURCE_BARRIER b = {};
	b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
	b.Transition.pResource = resource;
	b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
	b.Transition.StateBefore = from;
	b.Transition.StateAfter = to;
	list->ResourceBarrier(1, &b);
}
