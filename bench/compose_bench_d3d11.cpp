// Compose + weave time of the D3D11 native compositor per frame, against a
// bare GPU copy of the same atlas on the same device and context, measured
// side by side in one run and printed as a ratio.
//
// One frame of the compositor: two 960 x 1080 projection views (one swapchain
// each) composed into the atlas and woven by the simulated display's D3D11
// processor (anaglyph) into the back buffer of the compositor's own window,
// then presented; the draw and the weave are also timed alone, without the
// present. Two variants: _SRGB swapchains and UNORM swapchains. The
// copy: the atlas copied into a texture of its size. Both are timed until
// the GPU has finished (an event query), in alternating blocks so that both
// see the same machine load.
//
//   compose_bench_d3d11 [frames]    (default 120)
#include "comp_d3d11.h"
#include "comp_d3d11_compositor_record.h"
#include "comp_d3d11_renderer.h"
#include "comp_d3d11_target.h"
#include "sim_display.h"
#include "sim_display_plugin.h"
#include "test_system.h"

#include <windows.h>
#include <d3d11.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double
now_ms()
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits until the GPU has done everything submitted on the context.
void
gpu_wait(ID3D11Device *device, ID3D11DeviceContext *context)
{
	D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
	ID3D11Query *q = nullptr;
	if (FAILED(device->CreateQuery(&qd, &q))) {
		return;
	}
	context->End(q);
	BOOL done = FALSE;
	while (context->GetData(q, &done, sizeof(done), 0) == S_FALSE) {
		SwitchToThread();
	}
	q->Release();
}

kvb_swapchain *
make_swapchain(kvb_compositor *xc, ID3D11Device *device, ID3D11DeviceContext *context, int64_t format,
               const float colour[4])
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
	kvb_swapchain_native *native = reinterpret_cast<kvb_swapchain_native *>(xsc);
	for (uint32_t i = 0; i < xsc->image_count; i++) {
		D3D11_RENDER_TARGET_VIEW_DESC rd = {};
		rd.Format = (DXGI_FORMAT)format;
		rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
		ID3D11RenderTargetView *rtv = nullptr;
		if (SUCCEEDED(device->CreateRenderTargetView((ID3D11Resource *)native->images[i].handle, &rd, &rtv))) {
			context->ClearRenderTargetView(rtv, colour);
			rtv->Release();
		}
	}
	return xsc;
}

kvb_layer_data
projection_layer()
{
	kvb_layer_data d = {};
	d.type = KVB_LAYER_PROJECTION;
	d.view_count = 2;
	for (uint32_t v = 0; v < 2; v++) {
		kvb_layer_projection_view_data *pv = &d.proj.v[v];
		pv->sub.image_index = 0;
		pv->sub.rect = {0, 0, 960, 1080};
		pv->sub.norm_rect = {0.0f, 0.0f, 1.0f, 1.0f};
		pv->fov = {-0.6f, 0.6f, 0.5f, -0.5f};
		pv->pose.orientation.w = 1.0f;
		pv->pose.position.x = v == 0 ? -0.032f : 0.032f;
	}
	return d;
}

void
frame(kvb_compositor *xc, kvb_swapchain *left, kvb_swapchain *right, const kvb_layer_data *layer)
{
	int64_t id = 0, display = 0, period = 0;
	xc->wait_frame(xc, &id, &display, &period);
	xc->begin_frame(xc, id);
	kvb_layer_frame_data fd = {};
	xc->layer_begin(xc, &fd);
	kvb_swapchain *pair[2] = {left, right};
	xc->layer_projection(xc, nullptr, pair, layer);
	xc->layer_commit(xc, nullptr);
}

double
copy_ms(comp_d3d11_compositor *c, ID3D11Texture2D *dst, int frames)
{
	ID3D11Texture2D *atlas = comp_d3d11_renderer_get_atlas(c->renderer);
	double total = 0.0;
	for (int i = 0; i < frames; i++) {
		const double t0 = now_ms();
		c->context->CopyResource(dst, atlas);
		gpu_wait(c->device, c->context);
		total += now_ms() - t0;
	}
	return total / frames;
}

void
run_variant(kvb_compositor *xc, int64_t format, const char *name, int frames, ID3D11Texture2D *dst)
{
	comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	const float left_colour[4] = {0.8f, 0.3f, 0.1f, 1.0f};
	const float right_colour[4] = {0.1f, 0.4f, 0.9f, 1.0f};
	kvb_swapchain *left = make_swapchain(xc, c->device, c->context, format, left_colour);
	kvb_swapchain *right = make_swapchain(xc, c->device, c->context, format, right_colour);
	if (left == nullptr || right == nullptr) {
		std::fprintf(stderr, "swapchains failed\n");
		return;
	}
	const kvb_layer_data layer = projection_layer();
	for (int i = 0; i < 5; i++) {
		frame(xc, left, right, &layer);
	}
	gpu_wait(c->device, c->context);
	copy_ms(c, dst, 5);

	double compose_total = 0.0;
	double copy_total = 0.0;
	const int block = 10;
	int done = 0;
	while (done < frames) {
		const int n = frames - done < block ? frames - done : block;
		const double t0 = now_ms();
		for (int i = 0; i < n; i++) {
			frame(xc, left, right, &layer);
			gpu_wait(c->device, c->context);
		}
		compose_total += now_ms() - t0;
		copy_total += copy_ms(c, dst, n) * n;
		done += n;
	}
	const double compose = compose_total / frames;
	const double copy = copy_total / frames;

	// Compose + weave alone: the renderer's draw and the display processor's
	// weave into the back buffer, without the present.
	double draw_total = 0.0;
	double weave_total = 0.0;
	const int parts = frames / 4 + 1;
	for (int i = 0; i < parts; i++) {
		int64_t id = 0, display = 0, period = 0;
		xc->wait_frame(xc, &id, &display, &period);
		xc->begin_frame(xc, id);
		kvb_layer_frame_data fd = {};
		xc->layer_begin(xc, &fd);
		kvb_swapchain *pair[2] = {left, right};
		xc->layer_projection(xc, nullptr, pair, &layer);
		os_mutex_lock(&c->mutex);
		uint32_t tw = 0, th = 0;
		comp_d3d11_target_get_size(c->target, &tw, &th);
		const double t0 = now_ms();
		comp_d3d11_renderer_draw_projection_pass(c->renderer, &c->layer_accum, &c->weave_inputs.eyes, tw, th, nullptr,
		                                         &c->weave_layout);
		gpu_wait(c->device, c->context);
		const double t1 = now_ms();
		d3d11_dp_weave(c, true);
		gpu_wait(c->device, c->context);
		const double t2 = now_ms();
		os_mutex_unlock(&c->mutex);
		c->frame_in_progress.store(false);
		xc->discard_frame(xc, id);
		draw_total += t1 - t0;
		weave_total += t2 - t1;
	}
	const double compose_weave = (draw_total + weave_total) / parts;
	uint32_t aw = 0, ah = 0;
	comp_d3d11_renderer_get_atlas_size(c->renderer, &aw, &ah);
	std::printf("%s swapchains, atlas %ux%u, %d frames\n", name, aw, ah, frames);
	std::printf("  compose+weave+present: %.3f ms/frame (draw %.3f ms, weave %.3f ms)\n", compose,
	            draw_total / parts, weave_total / parts);
	std::printf("  bare GPU copy of the atlas: %.3f ms/frame\n", copy);
	std::printf("  ratio, whole frame (compose, weave, present) to copy: %.2fx\n", copy > 0.0 ? compose / copy : 0.0);
	std::printf("  ratio, compose+weave (draw + weave, no present) to copy: %.2fx\n",
	            copy > 0.0 ? compose_weave / copy : 0.0);
	kvb_swapchain_reference(&left, nullptr);
	kvb_swapchain_reference(&right, nullptr);
}

} // namespace

int
main(int argc, char **argv)
{
	const int frames = argc > 1 ? std::atoi(argv[1]) : 120;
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
	comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);

	D3D11_TEXTURE2D_DESC td;
	comp_d3d11_renderer_get_atlas(c->renderer)->GetDesc(&td);
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	td.MiscFlags = 0;
	ID3D11Texture2D *dst = nullptr;
	if (FAILED(device->CreateTexture2D(&td, nullptr, &dst))) {
		std::fprintf(stderr, "no copy target\n");
		return 1;
	}
	run_variant(xc, 29, "_SRGB", frames, dst);
	run_variant(xc, 28, "UNORM", frames, dst);

	dst->Release();
	xc->destroy(xc);
	head->destroy(head);
	context->Release();
	device->Release();
	return 0;
}
