// The D3D11 immediate-context state snapshot (see comp_d3d11_state.h).
#include "comp_d3d11_state.h"
#include "d3d_com.hpp"

#include <d3d11.h>

#include <cstring>

// Capture and apply reinterpret the header's viewport and rect arrays as D3D11 arrays, so each
// record must match its D3D11 counterpart in size; these asserts stop the build when it does not.
static_assert(sizeof(comp_d3d11_viewport) == sizeof(D3D11_VIEWPORT), "viewport layout");
static_assert(sizeof(comp_d3d11_rect) == sizeof(D3D11_RECT), "scissor layout");

using hvn::d3d::com_release;

namespace {

// The getters and setters of one shader stage, chosen once by the table
// below.
struct stage_ops
{
	// Every shader pointer travels as ID3D11DeviceChild, the common base of the six shader
	// interfaces, so one stage_ops type and one capture and apply routine serve all stages.
	void (*get_shader)(ID3D11DeviceContext *c, ID3D11DeviceChild **shader, ID3D11ClassInstance **ci, UINT *count);
	void (*set_shader)(ID3D11DeviceContext *c, ID3D11DeviceChild *shader, ID3D11ClassInstance *const *ci, UINT count);
	void (*get_cbs)(ID3D11DeviceContext *c, UINT start, UINT n, ID3D11Buffer **out);
	void (*set_cbs)(ID3D11DeviceContext *c, UINT start, UINT n, ID3D11Buffer *const *in);
	void (*get_srvs)(ID3D11DeviceContext *c, UINT start, UINT n, ID3D11ShaderResourceView **out);
	void (*set_srvs)(ID3D11DeviceContext *c, UINT start, UINT n, ID3D11ShaderResourceView *const *in);
	void (*get_samplers)(ID3D11DeviceContext *c, UINT start, UINT n, ID3D11SamplerState **out);
	void (*set_samplers)(ID3D11DeviceContext *c, UINT start, UINT n, ID3D11SamplerState *const *in);
};

// Builds one stage_ops from captureless lambdas, which convert to plain function pointers; P
// pastes the stage prefix onto each context method, and SHADER is the typed interface the get
// lambda reads into before widening it, and the set lambda casts back to.
#define HVN_STAGE_OPS(P, SHADER)                                                                                       \
	stage_ops                                                                                                      \
	{                                                                                                              \
		[](ID3D11DeviceContext *c, ID3D11DeviceChild **s, ID3D11ClassInstance **ci, UINT *n) {                 \
			SHADER *sh = nullptr;                                                                          \
			c->P##GetShader(&sh, ci, n);                                                                   \
			*s = sh;                                                                                       \
		},                                                                                                     \
		    [](ID3D11DeviceContext *c, ID3D11DeviceChild *s, ID3D11ClassInstance *const *ci, UINT n) {         \
			    c->P##SetShader(static_cast<SHADER *>(s), ci, n);                                          \
		    },                                                                                                 \
		    [](ID3D11DeviceContext *c, UINT a, UINT n, ID3D11Buffer **o) { c->P##GetConstantBuffers(a, n, o); }, \
		    [](ID3D11DeviceContext *c, UINT a, UINT n, ID3D11Buffer *const *i) {                               \
			    c->P##SetConstantBuffers(a, n, i);                                                         \
		    },                                                                                                 \
		    [](ID3D11DeviceContext *c, UINT a, UINT n, ID3D11ShaderResourceView **o) {                         \
			    c->P##GetShaderResources(a, n, o);                                                         \
		    },                                                                                                 \
		    [](ID3D11DeviceContext *c, UINT a, UINT n, ID3D11ShaderResourceView *const *i) {                   \
			    c->P##SetShaderResources(a, n, i);                                                         \
		    },                                                                                                 \
		    [](ID3D11DeviceContext *c, UINT a, UINT n, ID3D11SamplerState **o) { c->P##GetSamplers(a, n, o); }, \
		    [](ID3D11DeviceContext *c, UINT a, UINT n, ID3D11SamplerState *const *i) {                         \
			    c->P##SetSamplers(a, n, i);                                                                \
		    },                                                                                                 \
	}

// Capture and apply both index this by stage number, so the entries must stay in the order of enum
// comp_d3d11_stage: vertex, hull, domain, geometry, pixel, compute.
const stage_ops kStages[COMP_D3D11_STAGE_COUNT] = {
    HVN_STAGE_OPS(VS, ID3D11VertexShader), HVN_STAGE_OPS(HS, ID3D11HullShader),
    HVN_STAGE_OPS(DS, ID3D11DomainShader), HVN_STAGE_OPS(GS, ID3D11GeometryShader),
    HVN_STAGE_OPS(PS, ID3D11PixelShader),  HVN_STAGE_OPS(CS, ID3D11ComputeShader),
};

#undef HVN_STAGE_OPS

// Takes the array by reference so N is deduced and every slot, bound or empty, is passed to
// com_release.
template <typename T, size_t N>
void
release_all(T *(&array)[N])
{
	for (auto &p : array) {
		com_release(p);
	}
}

void
capture_stage(ID3D11DeviceContext *c, const stage_ops &ops, comp_d3d11_stage_state *st)
{
	// The count goes in as the capacity of class_instances (256) and comes back as the number the
	// context holds.
	UINT count = COMP_D3D11_STATE_CLASS_INSTANCES;
	ops.get_shader(c, &st->shader, st->class_instances, &count);
	// Clamped to the array length so later loops over class_instances stay inside its 256 slots.
	st->class_instance_count = count > COMP_D3D11_STATE_CLASS_INSTANCES ? COMP_D3D11_STATE_CLASS_INSTANCES : count;
	// D3D11 getters add a reference to each interface they return; release_stage balances these.
	ops.get_cbs(c, 0, COMP_D3D11_STATE_CONSTANT_BUFFERS, st->constant_buffers);
	ops.get_srvs(c, 0, COMP_D3D11_STATE_SHADER_RESOURCES, st->shader_resources);
	ops.get_samplers(c, 0, COMP_D3D11_STATE_SAMPLERS, st->samplers);
}

void
apply_stage(ID3D11DeviceContext *c, const stage_ops &ops, const comp_d3d11_stage_state *st)
{
	// Rebinds the same slot ranges the capture read; slots that were empty at capture are sent as
	// null, so anything the compositor bound there is unbound.
	ops.set_srvs(c, 0, COMP_D3D11_STATE_SHADER_RESOURCES, st->shader_resources);
	ops.set_samplers(c, 0, COMP_D3D11_STATE_SAMPLERS, st->samplers);
	ops.set_cbs(c, 0, COMP_D3D11_STATE_CONSTANT_BUFFERS, st->constant_buffers);
	ops.set_shader(c, st->shader, st->class_instances, st->class_instance_count);
}

} // namespace

extern "C" void
comp_d3d11_context_state_init_stage(comp_d3d11_stage_state *stage)
{
	std::memset(stage, 0, sizeof(*stage));
}

extern "C" void
comp_d3d11_context_state_capture(comp_d3d11_context_state *s, ID3D11DeviceContext *context)
{
	// The snapshot is wiped first, so with a null context it still comes out as a block that apply
	// and restore treat as empty: context null and captured 0.
	std::memset(s, 0, sizeof(*s));
	for (auto &stage : s->stages) {
		comp_d3d11_context_state_init_stage(&stage);
	}
	s->sample_mask = 0xFFFFFFFFu;
	if (context == nullptr) {
		return;
	}
	// This reference keeps the context alive until restore releases it, after applying and
	// releasing everything else.
	context->AddRef();
	s->context = context;
	ID3D11DeviceContext *c = context;

	// Input assembler.
	c->IAGetInputLayout(&s->input_layout);
	// Each out value starts from a defined default and is copied into the header's plain uint32_t
	// fields, since the header declares no D3D11 enum types.
	D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
	c->IAGetPrimitiveTopology(&topology);
	s->primitive_topology = (uint32_t)topology;
	DXGI_FORMAT index_format = DXGI_FORMAT_UNKNOWN;
	UINT index_offset = 0;
	c->IAGetIndexBuffer(&s->index_buffer, &index_format, &index_offset);
	s->index_format = (uint32_t)index_format;
	s->index_offset = index_offset;
	UINT strides[COMP_D3D11_STATE_VERTEX_BUFFERS] = {};
	UINT offsets[COMP_D3D11_STATE_VERTEX_BUFFERS] = {};
	c->IAGetVertexBuffers(0, COMP_D3D11_STATE_VERTEX_BUFFERS, s->vertex_buffers, strides, offsets);
	for (uint32_t i = 0; i < COMP_D3D11_STATE_VERTEX_BUFFERS; i++) {
		s->vertex_strides[i] = strides[i];
		s->vertex_offsets[i] = offsets[i];
	}

	// Shader stages.
	for (uint32_t i = 0; i < COMP_D3D11_STAGE_COUNT; i++) {
		capture_stage(c, kStages[i], &s->stages[i]);
	}
	c->CSGetUnorderedAccessViews(0, COMP_D3D11_STATE_UAVS, s->cs_uavs);

	// Rasterizer.
	c->RSGetState(&s->rasterizer);
	// Two-step query: the call with a null array reports how many viewports are bound, the count
	// is clamped to the 16 stored, and the second call fills that many. For example 3 bound
	// viewports give count 3 and viewports[0..2]; with none bound the second call is skipped and
	// viewport_count stays 0.
	UINT count = 0;
	c->RSGetViewports(&count, nullptr);
	count = count > COMP_D3D11_STATE_VIEWPORTS ? COMP_D3D11_STATE_VIEWPORTS : count;
	if (count != 0) {
		c->RSGetViewports(&count, reinterpret_cast<D3D11_VIEWPORT *>(s->viewports));
	}
	s->viewport_count = count;
	// Scissor rectangles use the same two-step query and the same 16-entry limit.
	count = 0;
	c->RSGetScissorRects(&count, nullptr);
	count = count > COMP_D3D11_STATE_VIEWPORTS ? COMP_D3D11_STATE_VIEWPORTS : count;
	if (count != 0) {
		c->RSGetScissorRects(&count, reinterpret_cast<D3D11_RECT *>(s->scissors));
	}
	s->scissor_count = count;

	// Output merger.
	c->OMGetRenderTargets(COMP_D3D11_STATE_RENDER_TARGETS, s->render_targets, &s->depth_stencil_view);
	UINT mask = 0xFFFFFFFFu;
	c->OMGetBlendState(&s->blend_state, s->blend_factor, &mask);
	s->sample_mask = mask;
	UINT ref = 0;
	c->OMGetDepthStencilState(&s->depth_stencil_state, &ref);
	s->stencil_ref = ref;

	// Stream output and predication.
	c->SOGetTargets(COMP_D3D11_STATE_SO_TARGETS, s->so_targets);
	BOOL value = FALSE;
	c->GetPredication(&s->predicate, &value);
	// BOOL is normalised to 0 or 1 to fit the uint8_t field.
	s->predicate_value = value ? 1 : 0;

	// Set only after every getter has run; restore applies the snapshot only when this flag is
	// set.
	s->captured = 1;
}

extern "C" void
comp_d3d11_context_state_apply(comp_d3d11_context_state *s)
{
	// A snapshot taken from a null context holds nothing, so apply does nothing.
	ID3D11DeviceContext *c = s->context;
	if (c == nullptr) {
		return;
	}
	for (uint32_t i = 0; i < COMP_D3D11_STAGE_COUNT; i++) {
		apply_stage(c, kStages[i], &s->stages[i]);
	}
	// An initial count of (UINT)-1 tells D3D11 to keep each UAV's current hidden counter instead
	// of resetting it.
	UINT keep_counts[COMP_D3D11_STATE_UAVS];
	for (auto &k : keep_counts) {
		k = (UINT)-1;
	}
	c->CSSetUnorderedAccessViews(0, COMP_D3D11_STATE_UAVS, s->cs_uavs, keep_counts);

	c->IASetInputLayout(s->input_layout);
	c->IASetPrimitiveTopology((D3D11_PRIMITIVE_TOPOLOGY)s->primitive_topology);
	c->IASetIndexBuffer(s->index_buffer, (DXGI_FORMAT)s->index_format, s->index_offset);
	UINT strides[COMP_D3D11_STATE_VERTEX_BUFFERS];
	UINT offsets[COMP_D3D11_STATE_VERTEX_BUFFERS];
	for (uint32_t i = 0; i < COMP_D3D11_STATE_VERTEX_BUFFERS; i++) {
		strides[i] = s->vertex_strides[i];
		offsets[i] = s->vertex_offsets[i];
	}
	c->IASetVertexBuffers(0, COMP_D3D11_STATE_VERTEX_BUFFERS, s->vertex_buffers, strides, offsets);

	c->RSSetState(s->rasterizer);
	// Exactly the captured number of viewports and scissors is restored.
	c->RSSetViewports(s->viewport_count, reinterpret_cast<const D3D11_VIEWPORT *>(s->viewports));
	c->RSSetScissorRects(s->scissor_count, reinterpret_cast<const D3D11_RECT *>(s->scissors));

	// All 8 slots are passed, so slots that were empty at capture are unbound again.
	c->OMSetRenderTargets(COMP_D3D11_STATE_RENDER_TARGETS, s->render_targets, s->depth_stencil_view);
	c->OMSetBlendState(s->blend_state, s->blend_factor, s->sample_mask);
	c->OMSetDepthStencilState(s->depth_stencil_state, s->stencil_ref);

	// An offset of (UINT)-1 makes each stream-output target append after the data already written
	// rather than restart at a given offset.
	UINT append[COMP_D3D11_STATE_SO_TARGETS];
	for (auto &a : append) {
		a = (UINT)-1;
	}
	c->SOSetTargets(COMP_D3D11_STATE_SO_TARGETS, s->so_targets, append);
	c->SetPredication(s->predicate, s->predicate_value ? TRUE : FALSE);
}

extern "C" void
comp_d3d11_context_state_release_stage(comp_d3d11_stage_state *st)
{
	com_release(st->shader);
	// Clamped as in capture, so the loop stays inside class_instances even if the count field
	// holds more than 256.
	const uint32_t n = st->class_instance_count > COMP_D3D11_STATE_CLASS_INSTANCES ? COMP_D3D11_STATE_CLASS_INSTANCES
	                                                                               : st->class_instance_count;
	for (uint32_t i = 0; i < n; i++) {
		com_release(st->class_instances[i]);
	}
	// Zeroing the count makes a second release skip the class instances instead of releasing them
	// again.
	st->class_instance_count = 0;
	release_all(st->constant_buffers);
	release_all(st->shader_resources);
	release_all(st->samplers);
}

extern "C" void
comp_d3d11_context_state_release(comp_d3d11_context_state *s)
{
	// Balances the references the getters added during capture; the context's own reference is
	// left for restore.
	com_release(s->input_layout);
	com_release(s->index_buffer);
	release_all(s->vertex_buffers);
	for (auto &stage : s->stages) {
		comp_d3d11_context_state_release_stage(&stage);
	}
	release_all(s->cs_uavs);
	com_release(s->rasterizer);
	release_all(s->render_targets);
	com_release(s->depth_stencil_view);
	com_release(s->blend_state);
	com_release(s->depth_stencil_state);
	release_all(s->so_targets);
	com_release(s->predicate);
	// Cleared so restore does not apply a snapshot whose references have been dropped.
	s->captured = 0;
}

extern "C" void
comp_d3d11_context_state_restore(comp_d3d11_context_state *s)
{
	// A null context means capture took nothing and holds no reference.
	if (s->context == nullptr) {
		return;
	}
	// Apply must run before release, since it binds the pointers release drops; the context goes
	// last because both calls use it.
	if (s->captured) {
		comp_d3d11_context_state_apply(s);
	}
	comp_d3d11_context_state_release(s);
	com_release(s->context);
}
