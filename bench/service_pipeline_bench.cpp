// One frame of the service's default present pipeline (focus, crop, the
// simulated display's anaglyph weave into the client's hosted window,
// present) against a bare copy of the same atlas into the same window's back
// buffer and a present, on the service device, side by side in one run.
// The client's frame is fed once through its host-memory ring; the render
// thread is stopped so that the benchmark drives the frames itself. Every
// timed block ends with the GPU drained (inside its time), so no block's
// queued work is billed to the next. Ratios are printed only when every timed
// frame presented, the client's window on the screen shows the anaglyph
// after every block of pipeline frames, and the weave pass's output read
// back is the anaglyph after every block of weave passes.
#include "bench_screen.h"
#include "comp_d3d11_service_internal.h"
#include "ipc_ring_child.h"
#include "sim_display.h"
#include "sim_display_plugin.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRounds = 9;
constexpr int kFrames = 30;
constexpr uint32_t kRed = 0xFF0000FFu;
constexpr uint32_t kBlue = 0xFFFF0000u;

double
median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// One pixel of a texture read back, as its four bytes (little-endian).
uint32_t
texture_pixel(d3d11_service_system *sys, ID3D11Texture2D *tex, uint32_t x, uint32_t y)
{
	D3D11_TEXTURE2D_DESC d = {};
	tex->GetDesc(&d);
	d.Usage = D3D11_USAGE_STAGING;
	d.BindFlags = 0;
	d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	d.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	if (FAILED(sys->device->CreateTexture2D(&d, nullptr, staging.put()))) {
		return 0;
	}
	svc_context_lock lock(sys);
	sys->context->CopyResource(staging.get(), tex);
	D3D11_MAPPED_SUBRESOURCE map = {};
	if (FAILED(sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map))) {
		return 0;
	}
	uint32_t px = 0;
	memcpy(&px, static_cast<const uint8_t *>(map.pData) + y * map.RowPitch + x * 4, 4);
	sys->context->Unmap(staging.get(), 0);
	return px;
}

// Ends the queued work with an event and waits for it, at most 5 s.
bool
drain(d3d11_service_system *sys, ID3D11Query *done)
{
	sys->context->End(done);
	const double start = bench::now_ms();
	BOOL signalled = FALSE;
	while (sys->context->GetData(done, &signalled, sizeof(signalled), 0) != S_OK || !signalled) {
		if (bench::now_ms() - start > 5000.0) {
			return false;
		}
		Sleep(0);
	}
	return true;
}

} // namespace

int
main()
{
	SetEnvironmentVariableA("HVN_IDLE_QUIESCE_MS", "0");
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);
	kvb_system_compositor *xsysc = nullptr;
	if (comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc) != KVB_SUCCESS) {
		std::fprintf(stderr, "FAILED: no system compositor\n");
		return 1;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	sys->base.info.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(sim_display_dp_factory_d3d11);

	kvb_session_info info = {};
	snprintf(info.application_name, sizeof(info.application_name), "pipeline-bench");
	kvb_compositor_native *xcn = nullptr;
	if (kvb_syscomp_create_native_compositor(xsysc, &info, nullptr, &xcn) != KVB_SUCCESS) {
		std::fprintf(stderr, "FAILED: no session\n");
		kvb_syscomp_destroy(&xsysc);
		return 1;
	}
	kvb_compositor *xc = &xcn->base;
	d3d11_service_compositor *c = svc_compositor(xc);
	d3d11_multi_compositor *mc = sys->multi;
	capture_render_thread_request_stop(sys);
	if (mc->thread_exited == nullptr || WaitForSingleObject(mc->thread_exited, 5000) != WAIT_OBJECT_0) {
		std::fprintf(stderr, "FAILED: the render thread did not stop\n");
		return 1;
	}

	kvb_swapchain_create_info ci = {};
	ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	ci.format = 37;
	ci.sample_count = 1;
	ci.width = 960;
	ci.height = 1080;
	ci.face_count = 1;
	ci.array_size = 1;
	ci.mip_count = 1;
	kvb_swapchain *views[2] = {};
	ipc_ring rings[2] = {};
	bool fed = true;
	for (int i = 0; i < 2; i++) {
		fed = fed && kvb_comp_create_swapchain(xc, &ci, &views[i]) == KVB_SUCCESS;
		d3d11_service_swapchain *sc = fed ? svc_swapchain(views[i]) : nullptr;
		fed = fed && ipc_ring_attach(&rings[i], sc->ring.mapping.view, sc->ring.mapping.size) &&
		      hvn_test::ring_produce_filled(&rings[i], 1, i == 0 ? kRed : kBlue);
	}
	kvb_layer_frame_data fd = {};
	fd.frame_id = 1;
	kvb_layer_data layer = {};
	layer.type = KVB_LAYER_PROJECTION;
	layer.view_count = 2;
	for (int i = 0; i < 2; i++) {
		layer.proj.v[i].sub.rect = {0, 0, 960, 1080};
	}
	fed = fed && kvb_comp_layer_begin(xc, &fd) == KVB_SUCCESS &&
	      kvb_comp_layer_projection(xc, nullptr, views, &layer) == KVB_SUCCESS &&
	      kvb_comp_layer_commit(xc, nullptr) == KVB_SUCCESS;
	bench::checks checks;
	checks.sample(fed && texture_pixel(sys, c->render.atlas.get(), 10, 10) == kRed &&
	                  texture_pixel(sys, c->render.atlas.get(), 970, 10) == kBlue,
	              "the client's frame in its atlas");
	if (!checks.ok()) {
		std::fprintf(stderr, "FAILED: %s\n", checks.first_failure.c_str());
		return 1;
	}

	// Both sides present the same way: without waiting on the frame-latency
	// waitable, so that the times compare the work of the frame.
	{
		svc_render_lock guard(sys);
		if (c->render.latency_waitable != nullptr) {
			CloseHandle(c->render.latency_waitable);
			c->render.latency_waitable = nullptr;
		}
		mc->focus.last_foreground = nullptr;
	}
	com_ref<ID3D11Texture2D> back;
	c->render.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(back.put()));
	D3D11_TEXTURE2D_DESC bd = {};
	back->GetDesc(&bd);
	const D3D11_BOX box = {0, 0, 0, std::min(bd.Width, c->render.atlas_width), std::min(bd.Height, c->render.atlas_height), 1};
	std::vector<double> frame_us, copy_us, weave_us, copy_pass_us;
	com_ref<ID3D11Query> done;
	const D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
	if (FAILED(sys->device->CreateQuery(&qd, done.put()))) {
		std::fprintf(stderr, "FAILED: no event query\n");
		return 1;
	}
	const HWND window = static_cast<HWND>(c->render.hwnd);
	{
		svc_render_lock guard(sys);
		svc_context_lock ctx(sys);
		checks.frame(drain(sys, done.get()), "setup drained");
	}
	for (int r = 0; r < kRounds; r++) {
		const double t0 = bench::now_ms();
		for (int i = 0; i < kFrames; i++) {
			svc_render_lock guard(sys);
			const uint32_t before = mc->stats.pipe_active_present.load();
			const uint32_t ran = c->render.present_tally.presents;
			mc->slots[0].pace.park_until_ns = 0;
			pipeline_default_policy_render(sys, mc, -1);
			// The frame's present runs on the window's present thread: it is
			// part of the frame, as the baseline's present is.
			pipeline_presents_settle(sys, mc, 5000);
			checks.frame(mc->stats.pipe_active_present.load() == before + 1 &&
			                 c->render.present_tally.presents == ran + 1,
			             "default-policy frame");
		}
		{
			svc_render_lock guard(sys);
			svc_context_lock ctx(sys);
			checks.frame(drain(sys, done.get()), "default-policy block drained");
		}
		const double t1 = bench::now_ms();
		bench::sample_window_anaglyph(checks, window, "the pipeline's window");
		const double t1b = bench::now_ms();
		for (int i = 0; i < kFrames; i++) {
			svc_render_lock guard(sys);
			{
				svc_context_lock ctx(sys);
				sys->context->CopySubresourceRegion(back.get(), 0, 0, 0, 0, c->render.atlas.get(), 0, &box);
			}
			const HRESULT hr = svc_present(sys, c->render.swap_chain.get(), 0, DXGI_PRESENT_DO_NOT_WAIT);
			checks.frame(SUCCEEDED(hr), "bare copy and present");
		}
		{
			svc_render_lock guard(sys);
			svc_context_lock ctx(sys);
			checks.frame(drain(sys, done.get()), "bare block drained");
		}
		const double t2 = bench::now_ms();
		// Where the difference goes: the weave pass and the copy alone on the
		// GPU (each drained before the next), without any present.
		for (int i = 0; i < kFrames; i++) {
			svc_render_lock guard(sys);
			svc_context_lock ctx(sys);
			ID3D11RenderTargetView *rtv = c->render.back_buffer_rtv.get();
			sys->context->OMSetRenderTargets(1, &rtv, nullptr);
			kvb_dp_d3d11_process_atlas(mc->panel_dp, sys->context.get(), c->render.atlas_srv.get(), 960, 1080, 2, 1,
			                           DXGI_FORMAT_R8G8B8A8_UNORM, bd.Width, bd.Height, 0, 0, 0, 0);
			ID3D11RenderTargetView *none = nullptr;
			sys->context->OMSetRenderTargets(1, &none, nullptr);
			checks.frame(drain(sys, done.get()), "weave pass drained");
		}
		const double t3 = bench::now_ms();
		{
			// The weave pass's last output, read back at its centre (the
			// anaglyph check reads red and blue alike, so the back buffer's
			// byte order does not matter).
			svc_render_lock guard(sys);
			const uint32_t px = texture_pixel(sys, back.get(), bd.Width / 2, bd.Height / 2);
			checks.sample(bench::anaglyph_pixel(px & 0xFF, (px >> 8) & 0xFF, (px >> 16) & 0xFF),
			              "the weave pass's output is not the anaglyph");
		}
		const double t3b = bench::now_ms();
		for (int i = 0; i < kFrames; i++) {
			svc_render_lock guard(sys);
			svc_context_lock ctx(sys);
			sys->context->CopySubresourceRegion(back.get(), 0, 0, 0, 0, c->render.atlas.get(), 0, &box);
			checks.frame(drain(sys, done.get()), "copy pass drained");
		}
		const double t4 = bench::now_ms();
		weave_us.push_back((t3 - t2) * 1000.0 / kFrames);
		copy_pass_us.push_back((t4 - t3b) * 1000.0 / kFrames);
		frame_us.push_back((t1 - t0) * 1000.0 / kFrames);
		copy_us.push_back((t2 - t1b) * 1000.0 / kFrames);
	}
	for (kvb_swapchain *&v : views) {
		kvb_swapchain_reference(&v, nullptr);
	}
	back.reset();
	xc->destroy(xc);
	kvb_syscomp_destroy(&xsysc);
	if (!checks.ok()) {
		std::fprintf(stderr, "NO RATIO: %d of %d frames failed, %d of %d samples wrong (%s)\n", checks.failed,
		             checks.frames, checks.samples_wrong, checks.samples, checks.first_failure.c_str());
		return 1;
	}
	const double f = median(frame_us), b = median(copy_us), w = median(weave_us), k = median(copy_pass_us);
	std::printf("default-policy frame (crop, weave, present) %8.1f us  bare copy + present %8.1f us  ratio %.2fx  "
	            "(median of %d rounds of %d)\n",
	            f, b, f / b, kRounds, kFrames);
	std::printf("on the GPU alone: weave pass %8.1f us  copy pass %8.1f us  ratio %.2fx\n", w, k, w / k);
	return 0;
}
