// Compose + weave time of the D3D11 native compositor per frame, against two
// baselines on the same device and context, measured side by side in one
// run (alternating blocks, so all see the same machine load):
//
// - the copy: the atlas's content box (what the compositor composes, not the
//   whole allocation) copied into a texture, the bare floor on a GPU;
// - the minimal passes: what any compositor of this frame must draw, one
//   pass-through draw per composed view into its tile and one draw of the
//   output size that samples the atlas twice (the anaglyph), the floor on a
//   software rasteriser where every full-screen pass costs many copies.
//
// One frame: two 960 x 1080 swapchain images (one per view), composed by the
// compositor into the tiles of the simulated display's view size (960 x 540
// for the 1920 x 1080 panel, so the content box is 1920 x 540 of a larger
// atlas allocation), woven (anaglyph) by the simulated display's D3D11
// processor into the back buffer of the compositor's window and presented.
// Measured: compose+weave (the renderer's draw and the weave, no present) and
// the whole frame (wait, begin, layers, commit with weave and present). Two
// variants: _SRGB and UNORM swapchains. Every timed frame's results are
// checked (and that it presented), and after each block one frame is woven
// into a cleared back buffer and read back: the ratios are printed only when
// every check passed.
//
//   compose_bench_d3d11 [frames]    (default 120; exit code 1 when a check failed)
#include "bench_minimal_hlsl.h"
#include "bench_report.h"
#include "comp_d3d11.h"
#include "comp_d3d11_compositor_record.h"
#include "comp_d3d11_renderer.h"
#include "comp_d3d11_target.h"
#include "d3d_helpers.hpp"
#include "sim_display.h"
#include "sim_display_plugin.h"
#include "test_system.h"

#include <windows.h>
#include <d3d11.h>
#include <d3dcompiler.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using bench::now_ms;

using hvn::d3d::com_ref;

// Waits until the GPU has done everything submitted on the context.
bool
gpu_wait(ID3D11Device *device, ID3D11DeviceContext *context)
{
	D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
	com_ref<ID3D11Query> q;
	if (FAILED(device->CreateQuery(&qd, q.put()))) {
		return false;
	}
	context->End(q.get());
	BOOL done = FALSE;
	const double give_up = now_ms() + 10000.0;
	HRESULT hr;
	while ((hr = context->GetData(q.get(), &done, sizeof(done), 0)) == S_FALSE && now_ms() < give_up) {
		SwitchToThread();
	}
	return hr == S_OK && device->GetDeviceRemovedReason() == S_OK;
}

// Reads three pixels across the middle row of a texture and checks the
// anaglyph pattern.
std::string
sample_anaglyph(ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Texture2D *tex, const char *what)
{
	D3D11_TEXTURE2D_DESC d;
	tex->GetDesc(&d);
	D3D11_TEXTURE2D_DESC sd = d;
	sd.Usage = D3D11_USAGE_STAGING;
	sd.BindFlags = 0;
	sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	sd.MiscFlags = 0;
	sd.ArraySize = 1;
	sd.MipLevels = 1;
	com_ref<ID3D11Texture2D> staging;
	if (FAILED(device->CreateTexture2D(&sd, nullptr, staging.put()))) {
		return std::string(what) + ": no staging texture";
	}
	context->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, tex, 0, nullptr);
	D3D11_MAPPED_SUBRESOURCE m;
	std::string wrong;
	if (FAILED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m))) {
		wrong = std::string(what) + ": map failed";
	} else {
		const bool bgra = d.Format == DXGI_FORMAT_B8G8R8A8_UNORM || d.Format == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB ||
		                  d.Format == DXGI_FORMAT_B8G8R8A8_TYPELESS;
		for (uint32_t x : {d.Width / 4, d.Width / 2, 3 * d.Width / 4}) {
			const uint8_t *p = static_cast<const uint8_t *>(m.pData) + (size_t)m.RowPitch * (d.Height / 2) + x * 4;
			const uint8_t r = bgra ? p[2] : p[0], g = p[1], b = bgra ? p[0] : p[2];
			if (!bench::anaglyph_pixel(r, g, b) && wrong.empty()) {
				char text[160];
				std::snprintf(text, sizeof(text), "%s: pixel (%u, %u) is %u,%u,%u, not the anaglyph of the views",
				              what, x, d.Height / 2, r, g, b);
				wrong = text;
			}
		}
		context->Unmap(staging.get(), 0);
	}
	return wrong;
}

kvb_swapchain *
make_swapchain(kvb_compositor *xc, ID3D11Device *device, ID3D11DeviceContext *context, int64_t format,
               const float colour[4], uint32_t *out_index)
{
	kvb_swapchain_create_info info = {};
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = (uint32_t)format;
	info.sample_count = 1;
	info.width = 960;
	info.height = 1080;
	info.face_count = 1;
	info.array_size = 1;
	info.mip_count = 1;
	kvb_swapchain *xsc = nullptr;
	if (xc->create_swapchain(xc, &info, &xsc) != KVB_SUCCESS) {
		return nullptr;
	}
	// Drawn as an application draws: into the image the swapchain hands
	// out (acquire, wait, release), through a view in the format asked for.
	uint32_t index = 0;
	if (xsc->acquire_image(xsc, &index) != KVB_SUCCESS || xsc->wait_image(xsc, 1000000000ll, index) != KVB_SUCCESS) {
		kvb_swapchain_reference(&xsc, nullptr);
		return nullptr;
	}
	kvb_swapchain_native *native = reinterpret_cast<kvb_swapchain_native *>(xsc);
	D3D11_RENDER_TARGET_VIEW_DESC rd = {};
	rd.Format = (DXGI_FORMAT)format;
	rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
	com_ref<ID3D11RenderTargetView> rtv;
	if (FAILED(device->CreateRenderTargetView((ID3D11Resource *)native->images[index].handle, &rd, rtv.put()))) {
		kvb_swapchain_reference(&xsc, nullptr);
		return nullptr;
	}
	context->ClearRenderTargetView(rtv.get(), colour);
	if (xsc->release_image(xsc, index) != KVB_SUCCESS) {
		kvb_swapchain_reference(&xsc, nullptr);
		return nullptr;
	}
	*out_index = index;
	return xsc;
}

kvb_layer_data
projection_layer(const uint32_t index[2])
{
	kvb_layer_data d = {};
	d.type = KVB_LAYER_PROJECTION;
	d.view_count = 2;
	for (uint32_t v = 0; v < 2; v++) {
		kvb_layer_projection_view_data *pv = &d.proj.v[v];
		pv->sub.image_index = index[v];
		pv->sub.rect = {0, 0, 960, 1080};
		pv->sub.norm_rect = {0.0f, 0.0f, 1.0f, 1.0f};
		pv->fov = {-0.6f, 0.6f, 0.5f, -0.5f};
		pv->pose.orientation.w = 1.0f;
		pv->pose.position.x = v == 0 ? -0.032f : 0.032f;
	}
	return d;
}

// One application frame through the compositor's table; false when any step
// fails or the frame did not present.
bool
frame(kvb_compositor *xc, kvb_swapchain *left, kvb_swapchain *right, const kvb_layer_data *layer)
{
	const uint64_t presents = comp_d3d11_target_present_count();
	int64_t id = 0, display = 0, period = 0;
	if (xc->wait_frame(xc, &id, &display, &period) != KVB_SUCCESS || xc->begin_frame(xc, id) != KVB_SUCCESS) {
		return false;
	}
	kvb_layer_frame_data fd = {};
	kvb_swapchain *pair[2] = {left, right};
	if (xc->layer_begin(xc, &fd) != KVB_SUCCESS || xc->layer_projection(xc, nullptr, pair, layer) != KVB_SUCCESS ||
	    xc->layer_commit(xc, nullptr) != KVB_SUCCESS) {
		return false;
	}
	// The commit hands the frame to the compositor's output thread: the
	// frame is timed until that thread presented it (at most 2 s).
	const ULONGLONG until = GetTickCount64() + 2000;
	while (comp_d3d11_target_present_count() == presents && GetTickCount64() < until) {
		SwitchToThread();
	}
	return comp_d3d11_target_present_count() == presents + 1;
}

// The compositor's draw and weave alone (no present), inside a frame that is
// then discarded; clear_target first clears the back buffer to black so a
// sample shows what this weave wrote.
bool
compose_and_weave(kvb_compositor *xc, kvb_swapchain *left, kvb_swapchain *right, const kvb_layer_data *layer,
                  double *draw_ms, double *weave_ms, bool clear_target)
{
	comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	int64_t id = 0, display = 0, period = 0;
	if (xc->wait_frame(xc, &id, &display, &period) != KVB_SUCCESS || xc->begin_frame(xc, id) != KVB_SUCCESS) {
		return false;
	}
	kvb_layer_frame_data fd = {};
	kvb_swapchain *pair[2] = {left, right};
	bool ok = xc->layer_begin(xc, &fd) == KVB_SUCCESS && xc->layer_projection(xc, nullptr, pair, layer) == KVB_SUCCESS;
	os_mutex_lock(&c->mutex);
	if (ok && clear_target) {
		int unused = 0;
		ok = comp_d3d11_target_bind_and_clear(c->target, &unused) == KVB_SUCCESS;
	}
	uint32_t tw = 0, th = 0;
	comp_d3d11_target_get_size(c->target, &tw, &th);
	const double t0 = now_ms();
	ok = ok && comp_d3d11_renderer_draw_projection_pass(c->renderer, &c->layer_accum, &c->weave_inputs.eyes, tw, th,
	                                                    nullptr, &c->weave_layout) == KVB_SUCCESS;
	ok = ok && gpu_wait(c->device, c->context);
	const double t1 = now_ms();
	ok = ok && d3d11_dp_weave(c, true);
	ok = ok && gpu_wait(c->device, c->context);
	const double t2 = now_ms();
	os_mutex_unlock(&c->mutex);
	c->frame_in_progress.store(false);
	xc->discard_frame(xc, id);
	*draw_ms = t1 - t0;
	*weave_ms = t2 - t1;
	return ok;
}

struct minimal_passes
{
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	com_ref<ID3D11VertexShader> vs;
	com_ref<ID3D11PixelShader> ps_pass, ps_two;
	com_ref<ID3D11SamplerState> sampler;
	com_ref<ID3D11Buffer> tiles;
	com_ref<ID3D11Texture2D> atlas, output;
	com_ref<ID3D11RenderTargetView> atlas_rtv, output_rtv;
	com_ref<ID3D11ShaderResourceView> atlas_srv, views[2];
	uint32_t view_w = 0, view_h = 0, out_w = 0, out_h = 0;

	// Atlas of the compositor's allocation and format, tiles of its view
	// size, output of the window's size.
	bool
	create(ID3D11Device *d, ID3D11DeviceContext *ctx, const D3D11_TEXTURE2D_DESC &atlas_desc,
	       const comp_native_layout &layout, uint32_t output_w, uint32_t output_h, ID3D11Texture2D *left,
	       ID3D11Texture2D *right, DXGI_FORMAT view_format)
	{
		device = d;
		context = ctx;
		view_w = layout.view_width;
		view_h = layout.view_height;
		out_w = output_w;
		out_h = output_h;
		com_ref<ID3DBlob> vs_code, pass_code, two_code;
		if (!bench::compile_minimal("vs_main", "vs_5_0", vs_code.put()) ||
		    !bench::compile_minimal("ps_pass", "ps_5_0", pass_code.put()) ||
		    !bench::compile_minimal("ps_two", "ps_5_0", two_code.put()) ||
		    FAILED(d->CreateVertexShader(vs_code->GetBufferPointer(), vs_code->GetBufferSize(), nullptr, vs.put())) ||
		    FAILED(d->CreatePixelShader(pass_code->GetBufferPointer(), pass_code->GetBufferSize(), nullptr,
		                                ps_pass.put())) ||
		    FAILED(d->CreatePixelShader(two_code->GetBufferPointer(), two_code->GetBufferSize(), nullptr,
		                                ps_two.put()))) {
			return false;
		}
		D3D11_SAMPLER_DESC sd = {};
		sd.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
		sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
		sd.MaxLOD = D3D11_FLOAT32_MAX;
		const float tile[4] = {(float)view_w / atlas_desc.Width, (float)view_h / atlas_desc.Height, 0.0f, 0.0f};
		D3D11_BUFFER_DESC bd = {16, D3D11_USAGE_IMMUTABLE, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
		D3D11_SUBRESOURCE_DATA init = {tile, 0, 0};
		D3D11_TEXTURE2D_DESC ad = atlas_desc;
		ad.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
		ad.MiscFlags = 0;
		ad.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		D3D11_TEXTURE2D_DESC od = ad;
		od.Width = out_w;
		od.Height = out_h;
		od.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
		if (FAILED(d->CreateSamplerState(&sd, sampler.put())) || FAILED(d->CreateBuffer(&bd, &init, tiles.put())) ||
		    FAILED(d->CreateTexture2D(&ad, nullptr, atlas.put())) ||
		    FAILED(d->CreateTexture2D(&od, nullptr, output.put())) ||
		    FAILED(d->CreateRenderTargetView(atlas.get(), nullptr, atlas_rtv.put())) ||
		    FAILED(d->CreateShaderResourceView(atlas.get(), nullptr, atlas_srv.put())) ||
		    FAILED(d->CreateRenderTargetView(output.get(), nullptr, output_rtv.put()))) {
			return false;
		}
		D3D11_SHADER_RESOURCE_VIEW_DESC vd = {};
		vd.Format = view_format;
		vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
		vd.Texture2D.MipLevels = 1;
		return SUCCEEDED(d->CreateShaderResourceView(left, &vd, views[0].put())) &&
		       SUCCEEDED(d->CreateShaderResourceView(right, &vd, views[1].put()));
	}

	// One frame's minimal passes, waited for.
	bool
	run()
	{
		ID3D11ShaderResourceView *none = nullptr;
		context->IASetInputLayout(nullptr);
		context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
		context->VSSetShader(vs.get(), nullptr, 0);
		context->RSSetState(nullptr);
		context->OMSetBlendState(nullptr, nullptr, 0xffffffff);
		context->OMSetDepthStencilState(nullptr, 0);
		ID3D11SamplerState *s = sampler.get();
		ID3D11Buffer *b = tiles.get();
		ID3D11RenderTargetView *atlas_target = atlas_rtv.get(), *output_target = output_rtv.get();
		ID3D11ShaderResourceView *atlas_source = atlas_srv.get();
		context->PSSetSamplers(0, 1, &s);
		context->PSSetConstantBuffers(0, 1, &b);
		context->PSSetShader(ps_pass.get(), nullptr, 0);
		context->OMSetRenderTargets(1, &atlas_target, nullptr);
		for (uint32_t v = 0; v < 2; v++) {
			D3D11_VIEWPORT vp = {(float)(v * view_w), 0.0f, (float)view_w, (float)view_h, 0.0f, 1.0f};
			context->RSSetViewports(1, &vp);
			ID3D11ShaderResourceView *source = views[v].get();
			context->PSSetShaderResources(0, 1, &source);
			context->Draw(3, 0);
		}
		context->PSSetShaderResources(0, 1, &none);
		context->OMSetRenderTargets(1, &output_target, nullptr);
		D3D11_VIEWPORT vp = {0.0f, 0.0f, (float)out_w, (float)out_h, 0.0f, 1.0f};
		context->RSSetViewports(1, &vp);
		context->PSSetShader(ps_two.get(), nullptr, 0);
		context->PSSetShaderResources(0, 1, &atlas_source);
		context->Draw(3, 0);
		context->PSSetShaderResources(0, 1, &none);
		context->OMSetRenderTargets(0, nullptr, nullptr);
		return gpu_wait(device, context);
	}
};

bool
run_variant(kvb_compositor *xc, int64_t format, const char *name, int frames)
{
	comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	const float left_colour[4] = {0.8f, 0.3f, 0.1f, 1.0f};
	const float right_colour[4] = {0.1f, 0.4f, 0.9f, 1.0f};
	uint32_t index[2] = {0, 0};
	kvb_swapchain *left = make_swapchain(xc, c->device, c->context, format, left_colour, &index[0]);
	kvb_swapchain *right = make_swapchain(xc, c->device, c->context, format, right_colour, &index[1]);
	if (left == nullptr || right == nullptr) {
		std::printf("%s swapchains: NO RATIO: swapchains failed\n", name);
		return false;
	}
	const kvb_layer_data layer = projection_layer(index);
	bench::checks checks;
	// Warm-up: shaders, targets, the first presents; the layout the
	// compositor chose is known afterwards.
	for (int i = 0; i < 5; i++) {
		checks.frame(frame(xc, left, right, &layer), "a warm-up frame failed");
	}
	const comp_native_layout layout = c->weave_layout;
	const uint32_t content_w = layout.view_width * layout.tile_columns;
	const uint32_t content_h = layout.view_height * layout.tile_rows;
	uint32_t alloc_w = 0, alloc_h = 0, out_w = 0, out_h = 0;
	comp_d3d11_renderer_get_atlas_size(c->renderer, &alloc_w, &alloc_h);
	comp_d3d11_target_get_size(c->target, &out_w, &out_h);
	std::printf("%s swapchains: 2 views of 960x1080 composed into %ux%u tiles (%ux%u); content box %ux%u of an "
	            "atlas allocation of %ux%u; output %ux%u; %d frames\n",
	            name, layout.view_width, layout.view_height, layout.tile_columns, layout.tile_rows, content_w, content_h,
	            alloc_w, alloc_h, out_w, out_h, frames);

	ID3D11Texture2D *atlas = comp_d3d11_renderer_get_atlas(c->renderer);
	D3D11_TEXTURE2D_DESC atlas_desc;
	atlas->GetDesc(&atlas_desc);
	D3D11_TEXTURE2D_DESC cd = atlas_desc;
	cd.Width = content_w;
	cd.Height = content_h;
	cd.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	cd.MiscFlags = 0;
	com_ref<ID3D11Texture2D> copy_dst;
	minimal_passes minimal;
	kvb_swapchain_native *ln = reinterpret_cast<kvb_swapchain_native *>(left);
	kvb_swapchain_native *rn = reinterpret_cast<kvb_swapchain_native *>(right);
	if (FAILED(c->device->CreateTexture2D(&cd, nullptr, copy_dst.put())) ||
	    !minimal.create(c->device, c->context, atlas_desc, layout, out_w, out_h,
	                    (ID3D11Texture2D *)ln->images[index[0]].handle, (ID3D11Texture2D *)rn->images[index[1]].handle,
	                    (DXGI_FORMAT)format)) {
		std::printf("  NO RATIO: the baselines could not be set up\n");
		return false;
	}
	const D3D11_BOX content = {0, 0, 0, content_w, content_h, 1};
	// Warm-up of the baselines too: the first draws compile their shaders
	// on a software rasteriser.
	// The copies, the minimal passes and the samples use the compositor's
	// context under its mutex: its output thread weaves on that context.
	const auto locked = [c](auto &&work) {
		os_mutex_lock(&c->mutex);
		auto result = work();
		os_mutex_unlock(&c->mutex);
		return result;
	};
	const auto copy = [&] {
		return locked([&] {
			c->context->CopySubresourceRegion(copy_dst.get(), 0, 0, 0, 0, atlas, 0, &content);
			return gpu_wait(c->device, c->context);
		});
	};
	const auto minimal_pass = [&] { return locked([&] { return minimal.run(); }); };
	for (int i = 0; i < 3; i++) {
		checks.frame(copy(), "a warm-up copy failed");
		checks.frame(minimal_pass(), "a warm-up minimal pass failed");
		double unused_a = 0.0, unused_b = 0.0;
		checks.frame(compose_and_weave(xc, left, right, &layer, &unused_a, &unused_b, false),
		             "a warm-up compose+weave pass failed");
	}

	bench::figures total;
	double draw_total = 0.0, weave_total = 0.0;
	const int block = 10;
	int done = 0;
	while (done < frames) {
		const int n = frames - done < block ? frames - done : block;
		double t0 = now_ms();
		for (int i = 0; i < n; i++) {
			checks.frame(frame(xc, left, right, &layer) && gpu_wait(c->device, c->context),
			             "a whole frame failed or did not present");
		}
		total.whole += now_ms() - t0;
		for (int i = 0; i < n; i++) {
			double draw = 0.0, weave = 0.0;
			checks.frame(compose_and_weave(xc, left, right, &layer, &draw, &weave, false),
			             "a compose+weave pass failed");
			draw_total += draw;
			weave_total += weave;
		}
		t0 = now_ms();
		for (int i = 0; i < n; i++) {
			checks.frame(copy(), "a copy failed");
		}
		total.copy += now_ms() - t0;
		t0 = now_ms();
		for (int i = 0; i < n; i++) {
			checks.frame(minimal_pass(), "a minimal pass failed");
		}
		total.minimal += now_ms() - t0;
		done += n;

		// Untimed samples: a weave into a cleared back buffer, and the
		// minimal passes' output.
		double unused_a = 0.0, unused_b = 0.0;
		if (!compose_and_weave(xc, left, right, &layer, &unused_a, &unused_b, true)) {
			checks.sample(false, "the sampled frame failed");
		} else {
			const std::string wrong = locked([&] {
				return sample_anaglyph(c->device, c->context, comp_d3d11_target_get_rtv(c->target), "woven output");
			});
			checks.sample(wrong.empty(), wrong);
		}
		const std::string wrong = locked(
		    [&] { return sample_anaglyph(c->device, c->context, minimal.output.get(), "minimal passes' output"); });
		checks.sample(wrong.empty(), wrong);
	}
	bench::figures per_frame = {total.copy / frames, total.minimal / frames, (draw_total + weave_total) / frames,
	                            total.whole / frames};
	std::printf("  (compose+weave = draw %.3f ms + weave %.3f ms)\n", draw_total / frames, weave_total / frames);
	const bool ok = bench::report(per_frame, checks);
	kvb_swapchain_reference(&left, nullptr);
	kvb_swapchain_reference(&right, nullptr);
	return ok;
}

} // namespace

int
main(int argc, char **argv)
{
	const int frames = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 120;
	SetEnvironmentVariableA("HVN_WEAVE_ON_SCANOUT", "0");
	SetEnvironmentVariableA("HVN_WEAVE_REPAINT", "0");
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);

	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
	if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &level, 1,
	                             D3D11_SDK_VERSION, &device, nullptr, &context))) {
		std::fprintf(stderr, "no D3D11 device\n");
		return 1;
	}
	test_system::head_config hc;
	hc.panel_width_pixels = 1920;
	hc.panel_height_pixels = 1080;
	kvb_device *head = test_system::head_device_create(hc);
	kvb_compositor_native *xcn = nullptr;
	if (comp_d3d11_compositor_create(head, nullptr, device, (kvb_dp_factory)sim_display_dp_factory_d3d11, nullptr,
	                                 false, 0, 0, &xcn) != KVB_SUCCESS) {
		std::fprintf(stderr, "compositor creation failed\n");
		return 1;
	}
	kvb_compositor *xc = &xcn->base;
	bool ok = run_variant(xc, 29, "_SRGB", frames);
	ok = run_variant(xc, 28, "UNORM", frames) && ok;

	xc->destroy(xc);
	head->destroy(head);
	context->Release();
	device->Release();
	return ok ? 0 : 1;
}
