// A scoped snapshot of a D3D11 immediate context's pipeline state. The
// compositor renders, weaves and presents on the application's own immediate
// context: it captures the state when a layer commit or a repaint fire
// begins and restores it on every way out, so that the application finds
// after xrEndFrame the bindings it had made.
//
// Threads: a snapshot belongs to the thread that took it and lives inside
// the compositor mutex (and, on the application's device, inside the
// device's multithread protection).
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11DeviceContext;
struct ID3D11InputLayout;
struct ID3D11Buffer;
struct ID3D11DeviceChild;
struct ID3D11ClassInstance;
struct ID3D11ShaderResourceView;
struct ID3D11SamplerState;
struct ID3D11UnorderedAccessView;
struct ID3D11RasterizerState;
struct ID3D11RenderTargetView;
struct ID3D11DepthStencilView;
struct ID3D11BlendState;
struct ID3D11DepthStencilState;
struct ID3D11Predicate;

#define COMP_D3D11_STATE_VERTEX_BUFFERS 8
#define COMP_D3D11_STATE_CLASS_INSTANCES 256
#define COMP_D3D11_STATE_CONSTANT_BUFFERS 14
#define COMP_D3D11_STATE_SHADER_RESOURCES 16
#define COMP_D3D11_STATE_SAMPLERS 16
#define COMP_D3D11_STATE_UAVS 8
#define COMP_D3D11_STATE_VIEWPORTS 16
#define COMP_D3D11_STATE_RENDER_TARGETS 8
#define COMP_D3D11_STATE_SO_TARGETS 4

// Stages, in the order the snapshot keeps them.
enum comp_d3d11_stage
{
	COMP_D3D11_STAGE_VERTEX = 0,
	COMP_D3D11_STAGE_HULL,
	COMP_D3D11_STAGE_DOMAIN,
	COMP_D3D11_STAGE_GEOMETRY,
	COMP_D3D11_STAGE_PIXEL,
	COMP_D3D11_STAGE_COMPUTE,
	COMP_D3D11_STAGE_COUNT,
};

// One shader stage: the shader with its class instances, constant buffers,
// shader-resource views and samplers (slots 0..n-1; higher slots are
// neither read nor written).
struct comp_d3d11_stage_state
{
	struct ID3D11DeviceChild *shader;
	struct ID3D11ClassInstance *class_instances[COMP_D3D11_STATE_CLASS_INSTANCES];
	uint32_t class_instance_count;
	struct ID3D11Buffer *constant_buffers[COMP_D3D11_STATE_CONSTANT_BUFFERS];
	struct ID3D11ShaderResourceView *shader_resources[COMP_D3D11_STATE_SHADER_RESOURCES];
	struct ID3D11SamplerState *samplers[COMP_D3D11_STATE_SAMPLERS];
};

// A viewport and a scissor rectangle as D3D11 keeps them.
struct comp_d3d11_viewport
{
	float top_left_x;
	float top_left_y;
	float width;
	float height;
	float min_depth;
	float max_depth;
};

struct comp_d3d11_rect
{
	int32_t left;
	int32_t top;
	int32_t right;
	int32_t bottom;
};

struct comp_d3d11_context_state
{
	struct ID3D11DeviceContext *context; // one reference while held
	uint8_t captured;

	// Input assembler.
	struct ID3D11InputLayout *input_layout;
	uint32_t primitive_topology;
	struct ID3D11Buffer *index_buffer;
	uint32_t index_format; // DXGI_FORMAT
	uint32_t index_offset;
	struct ID3D11Buffer *vertex_buffers[COMP_D3D11_STATE_VERTEX_BUFFERS];
	uint32_t vertex_strides[COMP_D3D11_STATE_VERTEX_BUFFERS];
	uint32_t vertex_offsets[COMP_D3D11_STATE_VERTEX_BUFFERS];

	// Shader stages (enum comp_d3d11_stage).
	struct comp_d3d11_stage_state stages[COMP_D3D11_STAGE_COUNT];

	// Compute stage's unordered-access views.
	struct ID3D11UnorderedAccessView *cs_uavs[COMP_D3D11_STATE_UAVS];

	// Rasterizer.
	struct ID3D11RasterizerState *rasterizer;
	uint32_t viewport_count;
	struct comp_d3d11_viewport viewports[COMP_D3D11_STATE_VIEWPORTS];
	uint32_t scissor_count;
	struct comp_d3d11_rect scissors[COMP_D3D11_STATE_VIEWPORTS];

	// Output merger.
	struct ID3D11RenderTargetView *render_targets[COMP_D3D11_STATE_RENDER_TARGETS];
	struct ID3D11DepthStencilView *depth_stencil_view;
	struct ID3D11BlendState *blend_state;
	float blend_factor[4];
	uint32_t sample_mask; // 0xFFFFFFFF until captured
	struct ID3D11DepthStencilState *depth_stencil_state;
	uint32_t stencil_ref;

	// Stream output.
	struct ID3D11Buffer *so_targets[COMP_D3D11_STATE_SO_TARGETS];

	// Predication.
	struct ID3D11Predicate *predicate;
	uint8_t predicate_value;
};

// Clears one stage block.
void
comp_d3d11_context_state_init_stage(struct comp_d3d11_stage_state *stage);

// Zeroes the snapshot, then, for a non-null context, takes a reference to it
// and reads every item with the context's getters. A null context gives an
// empty snapshot whose restore does nothing.
void
comp_d3d11_context_state_capture(struct comp_d3d11_context_state *s, struct ID3D11DeviceContext *context);

// Sets every captured item back on the context.
void
comp_d3d11_context_state_apply(struct comp_d3d11_context_state *s);

// Releases every captured interface and clears it.
void
comp_d3d11_context_state_release(struct comp_d3d11_context_state *s);

// Releases one stage block's interfaces (the first class_instance_count
// class instances, at most 256).
void
comp_d3d11_context_state_release_stage(struct comp_d3d11_stage_state *stage);

// End of the scope: when a context is held, applies the state (when
// captured), releases it and releases the context.
void
comp_d3d11_context_state_restore(struct comp_d3d11_context_state *s);

KVB_EXTERN_C_END
