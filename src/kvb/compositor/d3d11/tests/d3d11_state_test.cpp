// The immediate-context snapshot on wined3d: an application's bindings
// survive the compositor's use of its context, reference counts come back
// as they were, and slots past those the snapshot keeps are left alone.
#include "comp_d3d11_state.h"
#include "d3d11_test_device.h"

#include <d3d11.h>
#include "d3d_hlsl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using d3d11_test::com_ref;

// A vertex shader with a POSITION input and a pixel shader sampling t0 through s0. They only need
// to compile into bindable objects; nothing is drawn.
const char kShaders[] = R"(
struct VSIn { float4 pos : POSITION; };
float4 VSMain(VSIn v) : SV_Position { return v.pos; }
Texture2D t0 : register(t0);
SamplerState s0 : register(s0);
float4 PSMain(float4 p : SV_Position) : SV_Target { return t0.Sample(s0, p.xy); }
)";

// A compile failure is a non-fatal expectation naming the entry point and yields an empty ref,
// which make_bindings then asserts on.
com_ref<ID3DBlob>
compile(const char *entry, const char *target)
{
	// The length leaves out the raw string's terminating null.
	const d3d_hlsl_source src = {kShaders, sizeof(kShaders) - 1, nullptr, nullptr, entry, target};
	com_ref<ID3DBlob> code;
	EXPECT_TRUE(SUCCEEDED(d3d_hlsl_compile(&src, "test shader: ", D3D_HLSL_LOG_ON_FAILURE, code.put()))) << entry;
	return code;
}

// The reference count of a live object.
ULONG
refs(IUnknown *p)
{
	// Release returns the count after itself, which equals the count before AddRef, so measuring
	// leaves the object as it was.
	p->AddRef();
	return p->Release();
}

com_ref<ID3D11Buffer>
make_buffer(ID3D11Device *device, UINT bind, UINT size)
{
	D3D11_BUFFER_DESC bd = {};
	bd.ByteWidth = size;
	bd.Usage = D3D11_USAGE_DEFAULT;
	bd.BindFlags = bind;
	com_ref<ID3D11Buffer> b;
	EXPECT_TRUE(SUCCEEDED(device->CreateBuffer(&bd, nullptr, b.put())));
	return b;
}

// What the application had bound before the compositor took its context.
struct app_bindings
{
	// Each object is held by a com_ref, so it outlives both the bind and the restore. The plain
	// arrays below are compared byte for byte after the round trip.
	com_ref<ID3D11VertexShader> vs;
	com_ref<ID3D11PixelShader> ps;
	com_ref<ID3D11InputLayout> layout;
	com_ref<ID3D11Buffer> vb0, vb3, ib, cb;
	com_ref<ID3D11Texture2D> target_tex, depth_tex, sampled_tex;
	com_ref<ID3D11RenderTargetView> rtv;
	com_ref<ID3D11DepthStencilView> dsv;
	// Four distinct views of one texture, so slots can be told apart by pointer alone.
	com_ref<ID3D11ShaderResourceView> srv0, srv15, srv_high, srv_other;
	com_ref<ID3D11SamplerState> sampler;
	com_ref<ID3D11BlendState> blend;
	com_ref<ID3D11DepthStencilState> depth_state;
	com_ref<ID3D11RasterizerState> raster;
	// The two viewports differ in offset and depth range, so a restore that kept only the first or
	// reordered them fails the memcmp.
	D3D11_VIEWPORT viewports[2] = {{0, 0, 32, 16, 0, 1}, {32, 0, 32, 16, 0.25f, 0.75f}};
	D3D11_RECT scissor = {1, 2, 30, 14};
	float blend_factor[4] = {0.1f, 0.2f, 0.3f, 0.4f};
};

// A failed ASSERT here returns only from this function, so each caller checks HasFatalFailure
// before binding.
void
make_bindings(ID3D11Device *d, app_bindings &b)
{
	com_ref<ID3DBlob> vs = compile("VSMain", "vs_5_0");
	com_ref<ID3DBlob> ps = compile("PSMain", "ps_5_0");
	ASSERT_TRUE(vs && ps);
	ASSERT_TRUE(SUCCEEDED(d->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr, b.vs.put())));
	ASSERT_TRUE(SUCCEEDED(d->CreatePixelShader(ps->GetBufferPointer(), ps->GetBufferSize(), nullptr, b.ps.put())));
	D3D11_INPUT_ELEMENT_DESC el = {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA,
	                               0};
	ASSERT_TRUE(SUCCEEDED(d->CreateInputLayout(&el, 1, vs->GetBufferPointer(), vs->GetBufferSize(), b.layout.put())));
	b.vb0 = make_buffer(d, D3D11_BIND_VERTEX_BUFFER, 256);
	b.vb3 = make_buffer(d, D3D11_BIND_VERTEX_BUFFER, 256);
	b.ib = make_buffer(d, D3D11_BIND_INDEX_BUFFER, 64);
	b.cb = make_buffer(d, D3D11_BIND_CONSTANT_BUFFER, 64);
	auto colour = [](uint32_t, uint32_t) { return d3d11_test::rgba8{10, 20, 30, 255}; };
	b.target_tex = d3d11_test::make_texture(d, 64, 16, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET, colour);
	b.sampled_tex =
	    d3d11_test::make_texture(d, 8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE, colour);
	ASSERT_TRUE(SUCCEEDED(d->CreateRenderTargetView(b.target_tex.get(), nullptr, b.rtv.put())));
	D3D11_TEXTURE2D_DESC dd = {};
	dd.Width = 64;
	dd.Height = 16;
	dd.MipLevels = 1;
	dd.ArraySize = 1;
	dd.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
	dd.SampleDesc.Count = 1;
	dd.BindFlags = D3D11_BIND_DEPTH_STENCIL;
	ASSERT_TRUE(SUCCEEDED(d->CreateTexture2D(&dd, nullptr, b.depth_tex.put())));
	ASSERT_TRUE(SUCCEEDED(d->CreateDepthStencilView(b.depth_tex.get(), nullptr, b.dsv.put())));
	// Each view is created separately, because restoring the right pointer is what the test
	// checks.
	for (auto *srv : {&b.srv0, &b.srv15, &b.srv_high, &b.srv_other}) {
		ASSERT_TRUE(SUCCEEDED(d->CreateShaderResourceView(b.sampled_tex.get(), nullptr, srv->put())));
	}
	D3D11_SAMPLER_DESC sd = {};
	sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
	sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
	sd.MaxLOD = D3D11_FLOAT32_MAX;
	ASSERT_TRUE(SUCCEEDED(d->CreateSamplerState(&sd, b.sampler.put())));
	D3D11_BLEND_DESC bd = {};
	bd.RenderTarget[0].BlendEnable = TRUE;
	bd.RenderTarget[0].SrcBlend = D3D11_BLEND_BLEND_FACTOR;
	bd.RenderTarget[0].DestBlend = D3D11_BLEND_ZERO;
	bd.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
	bd.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_ONE;
	bd.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ZERO;
	bd.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_ADD;
	bd.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
	ASSERT_TRUE(SUCCEEDED(d->CreateBlendState(&bd, b.blend.put())));
	D3D11_DEPTH_STENCIL_DESC ds = {};
	ds.DepthEnable = TRUE;
	ds.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
	ds.DepthFunc = D3D11_COMPARISON_LESS;
	ASSERT_TRUE(SUCCEEDED(d->CreateDepthStencilState(&ds, b.depth_state.put())));
	D3D11_RASTERIZER_DESC rd = {};
	rd.FillMode = D3D11_FILL_SOLID;
	rd.CullMode = D3D11_CULL_FRONT;
	rd.ScissorEnable = TRUE;
	rd.DepthClipEnable = TRUE;
	ASSERT_TRUE(SUCCEEDED(d->CreateRasterizerState(&rd, b.raster.put())));
}

// bind leaves gaps on purpose: vertex buffers in slots 0 and 3, views in 0, 15 and 20, a sampler
// in slot 2 and a constant buffer in slot 1. A restore that shifted or filled slots would show.
void
bind(ID3D11DeviceContext *c, app_bindings &b)
{
	c->IASetInputLayout(b.layout.get());
	c->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	c->IASetIndexBuffer(b.ib.get(), DXGI_FORMAT_R16_UINT, 4);
	ID3D11Buffer *vb0 = b.vb0.get();
	ID3D11Buffer *vb3 = b.vb3.get();
	// Stride and offset differ between the two buffers and from each other, so a mixed-up restore
	// reads back wrong values.
	UINT stride = 16, offset = 32, stride3 = 32, offset3 = 0;
	c->IASetVertexBuffers(0, 1, &vb0, &stride, &offset);
	c->IASetVertexBuffers(3, 1, &vb3, &stride3, &offset3);
	c->VSSetShader(b.vs.get(), nullptr, 0);
	c->PSSetShader(b.ps.get(), nullptr, 0);
	ID3D11Buffer *cb = b.cb.get();
	c->VSSetConstantBuffers(1, 1, &cb);
	ID3D11ShaderResourceView *srv0 = b.srv0.get();
	ID3D11ShaderResourceView *srv15 = b.srv15.get();
	ID3D11ShaderResourceView *high = b.srv_high.get();
	c->PSSetShaderResources(0, 1, &srv0);
	c->PSSetShaderResources(15, 1, &srv15);
	c->PSSetShaderResources(20, 1, &high);
	ID3D11SamplerState *s = b.sampler.get();
	c->PSSetSamplers(2, 1, &s);
	c->RSSetState(b.raster.get());
	c->RSSetViewports(2, b.viewports);
	c->RSSetScissorRects(1, &b.scissor);
	ID3D11RenderTargetView *rtv = b.rtv.get();
	c->OMSetRenderTargets(1, &rtv, b.dsv.get());
	// A non-default blend factor and sample mask, so both must come back from the snapshot.
	c->OMSetBlendState(b.blend.get(), b.blend_factor, 0x00F0F0F0u);
	c->OMSetDepthStencilState(b.depth_state.get(), 7);
}

// What the compositor does to the context in between: everything unbound,
// then its own views, including one in a slot the snapshot does not keep.
void
clobber(ID3D11DeviceContext *c, app_bindings &b)
{
	// ClearState unbinds everything first, so anything found later came from the restore, except
	// what is put in slot 20 here.
	c->ClearState();
	ID3D11ShaderResourceView *other = b.srv_other.get();
	c->PSSetShaderResources(20, 1, &other);
	// Slot 0 gets srv_other too, so the restore must replace a bound view, not just fill an empty
	// slot.
	c->PSSetShaderResources(0, 1, &other);
	D3D11_VIEWPORT vp = {0, 0, 8, 8, 0, 1};
	c->RSSetViewports(1, &vp);
}

// Each getter hands back an added reference. Releasing it keeps the final reference-count
// comparison exact, and null slots are skipped.
template <typename T>
void
release_got(T *p)
{
	if (p != nullptr) {
		p->Release();
	}
}

TEST(d3d11_state, RoundTripLeavesTheApplicationsBindings)
{
	auto dev = d3d11_test::make_device();
	ASSERT_TRUE(dev.device);
	ID3D11DeviceContext *c = dev.context.get();
	app_bindings b;
	make_bindings(dev.device.get(), b);
	if (HasFatalFailure()) {
		return;
	}
	bind(c, b);

	// The counts are taken after bind, so they include the context's own references. The context
	// itself is tracked too.
	IUnknown *tracked[] = {b.vs.get(),  b.ps.get(),   b.layout.get(),  b.vb0.get(),        b.ib.get(),
	                       b.cb.get(),  b.rtv.get(),  b.dsv.get(),     b.srv0.get(),       b.sampler.get(),
	                       b.blend.get(), b.depth_state.get(), b.raster.get(), c};
	ULONG before[sizeof(tracked) / sizeof(tracked[0])];
	for (size_t i = 0; i < sizeof(tracked) / sizeof(tracked[0]); i++) {
		before[i] = refs(tracked[i]);
	}

	// The order is capture, clobber, restore. After restore the snapshot no longer names the
	// context.
	comp_d3d11_context_state snapshot;
	comp_d3d11_context_state_capture(&snapshot, c);
	EXPECT_EQ(snapshot.captured, 1);
	EXPECT_EQ(snapshot.viewport_count, 2u);
	clobber(c, b);
	comp_d3d11_context_state_restore(&snapshot);
	EXPECT_EQ(snapshot.context, nullptr);

	// Input assembler.
	ID3D11InputLayout *layout = nullptr;
	c->IAGetInputLayout(&layout);
	EXPECT_EQ(layout, b.layout.get());
	release_got(layout);
	D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
	c->IAGetPrimitiveTopology(&topology);
	EXPECT_EQ(topology, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
	ID3D11Buffer *ib = nullptr;
	DXGI_FORMAT ib_format = DXGI_FORMAT_UNKNOWN;
	UINT ib_offset = 0;
	c->IAGetIndexBuffer(&ib, &ib_format, &ib_offset);
	EXPECT_EQ(ib, b.ib.get());
	EXPECT_EQ(ib_format, DXGI_FORMAT_R16_UINT);
	EXPECT_EQ(ib_offset, 4u);
	release_got(ib);
	ID3D11Buffer *vbs[4] = {};
	UINT strides[4] = {}, offsets[4] = {};
	// Four slots are read, so the empty slot 1 between 0 and 3 is checked as well.
	c->IAGetVertexBuffers(0, 4, vbs, strides, offsets);
	EXPECT_EQ(vbs[0], b.vb0.get());
	EXPECT_EQ(strides[0], 16u);
	EXPECT_EQ(offsets[0], 32u);
	EXPECT_EQ(vbs[1], nullptr);
	EXPECT_EQ(vbs[3], b.vb3.get());
	EXPECT_EQ(strides[3], 32u);
	for (auto *v : vbs) {
		release_got(v);
	}

	// Shaders and their resources.
	ID3D11VertexShader *vs = nullptr;
	c->VSGetShader(&vs, nullptr, nullptr);
	EXPECT_EQ(vs, b.vs.get());
	release_got(vs);
	ID3D11PixelShader *ps = nullptr;
	c->PSGetShader(&ps, nullptr, nullptr);
	EXPECT_EQ(ps, b.ps.get());
	release_got(ps);
	ID3D11Buffer *cb = nullptr;
	c->VSGetConstantBuffers(1, 1, &cb);
	EXPECT_EQ(cb, b.cb.get());
	release_got(cb);
	// 21 views are read to reach slot 20.
	ID3D11ShaderResourceView *srvs[21] = {};
	c->PSGetShaderResources(0, 21, srvs);
	EXPECT_EQ(srvs[0], b.srv0.get());
	EXPECT_EQ(srvs[15], b.srv15.get());
	// Slot 20 lies past the 16 slots kept: it keeps what the compositor left.
	EXPECT_EQ(srvs[20], b.srv_other.get());
	for (auto *v : srvs) {
		release_got(v);
	}
	ID3D11SamplerState *samplers[3] = {};
	c->PSGetSamplers(0, 3, samplers);
	EXPECT_EQ(samplers[2], b.sampler.get());
	EXPECT_EQ(samplers[0], nullptr);
	for (auto *s : samplers) {
		release_got(s);
	}

	// Rasterizer.
	ID3D11RasterizerState *raster = nullptr;
	c->RSGetState(&raster);
	EXPECT_EQ(raster, b.raster.get());
	release_got(raster);
	UINT count = 0;
	// A null array asks only for the count.
	c->RSGetViewports(&count, nullptr);
	ASSERT_EQ(count, 2u);
	D3D11_VIEWPORT vps[2] = {};
	c->RSGetViewports(&count, vps);
	EXPECT_EQ(std::memcmp(vps, b.viewports, sizeof(vps)), 0);
	count = 0;
	c->RSGetScissorRects(&count, nullptr);
	ASSERT_EQ(count, 1u);
	D3D11_RECT scissor = {};
	c->RSGetScissorRects(&count, &scissor);
	EXPECT_EQ(scissor.left, 1);
	EXPECT_EQ(scissor.bottom, 14);

	// Output merger.
	ID3D11RenderTargetView *rtvs[2] = {};
	ID3D11DepthStencilView *dsv = nullptr;
	// Asking for two targets checks that the second slot came back empty.
	c->OMGetRenderTargets(2, rtvs, &dsv);
	EXPECT_EQ(rtvs[0], b.rtv.get());
	EXPECT_EQ(rtvs[1], nullptr);
	EXPECT_EQ(dsv, b.dsv.get());
	release_got(rtvs[0]);
	release_got(rtvs[1]);
	release_got(dsv);
	ID3D11BlendState *blend = nullptr;
	float factor[4] = {};
	UINT mask = 0;
	c->OMGetBlendState(&blend, factor, &mask);
	EXPECT_EQ(blend, b.blend.get());
	EXPECT_EQ(std::memcmp(factor, b.blend_factor, sizeof(factor)), 0);
	EXPECT_EQ(mask, 0x00F0F0F0u);
	release_got(blend);
	ID3D11DepthStencilState *depth_state = nullptr;
	UINT ref = 0;
	c->OMGetDepthStencilState(&depth_state, &ref);
	EXPECT_EQ(depth_state, b.depth_state.get());
	EXPECT_EQ(ref, 7u);
	release_got(depth_state);

	// Nothing gained or lost a reference.
	for (size_t i = 0; i < sizeof(tracked) / sizeof(tracked[0]); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(refs(tracked[i]), before[i]);
	}
}

TEST(d3d11_state, NullContextGivesAnEmptySnapshot)
{
	comp_d3d11_context_state snapshot;
	// The filler bytes show that capture writes each checked field even with no context: captured
	// 0, a null shader and a full sample mask.
	std::memset(&snapshot, 0xcd, sizeof(snapshot));
	comp_d3d11_context_state_capture(&snapshot, nullptr);
	EXPECT_EQ(snapshot.context, nullptr);
	EXPECT_EQ(snapshot.captured, 0);
	EXPECT_EQ(snapshot.stages[COMP_D3D11_STAGE_PIXEL].shader, nullptr);
	EXPECT_EQ(snapshot.sample_mask, 0xFFFFFFFFu);
	comp_d3d11_context_state_restore(&snapshot);
	EXPECT_EQ(snapshot.context, nullptr);
}

TEST(d3d11_state, EmptyContextRoundTripsToEmpty)
{
	auto dev = d3d11_test::make_device();
	ASSERT_TRUE(dev.device);
	ID3D11DeviceContext *c = dev.context.get();
	// Capture is taken from a cleared context, so restoring it over the later bindings must unbind
	// them rather than do nothing.
	c->ClearState();
	comp_d3d11_context_state snapshot;
	comp_d3d11_context_state_capture(&snapshot, c);
	EXPECT_EQ(snapshot.viewport_count, 0u);
	EXPECT_EQ(snapshot.sample_mask, 0xFFFFFFFFu);

	app_bindings b;
	make_bindings(dev.device.get(), b);
	if (HasFatalFailure()) {
		return;
	}
	bind(c, b);
	comp_d3d11_context_state_restore(&snapshot);

	ID3D11RenderTargetView *rtv = nullptr;
	c->OMGetRenderTargets(1, &rtv, nullptr);
	EXPECT_EQ(rtv, nullptr);
	release_got(rtv);
	ID3D11VertexShader *vs = nullptr;
	c->VSGetShader(&vs, nullptr, nullptr);
	EXPECT_EQ(vs, nullptr);
	release_got(vs);
	// count starts at 5, so reading back 0 shows the getter wrote it.
	UINT count = 5;
	c->RSGetViewports(&count, nullptr);
	EXPECT_EQ(count, 0u);
}

} // namespace
