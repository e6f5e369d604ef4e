// The host-memory frame transport against a same-process copy, side by side
// in one run: a producer process renders a frame on its own D3D11 device,
// reads it back and writes it into a ring slot; the service side takes the
// newest slot and uploads it into its swapchain image (staging map, one copy,
// CopyResource). The baseline clears and copies a texture of the same size
// on the service's own device. Both end when a one-pixel readback of the
// destination shows the frame's colour; a frame that does not counts as
// failed and no ratio is printed.
//
//   transport_ring_bench [frames]     (default 40 per size, 3840x2160 and 1920x1080)
#include "bench_report.h"
#include "comp_d3d11_service_internal.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The colour of frame i: distinct for every frame of a run.
uint32_t
colour_of(uint32_t i)
{
	// Packs three bytes from different multiples of i, with alpha forced to 0xFF; for i = 1 the
	// bytes in memory order are 0x25, 0x5B, 0x14, 0xFF.
	return 0xFF000000u | ((i * 37u) & 0xFFu) | (((i * 91u) & 0xFFu) << 8) | (((i * 13u + 7u) & 0xFFu) << 16);
}

void
float_colour(uint32_t c, float out[4])
{
	// Byte 0 goes to red, which matches R8G8B8A8_UNORM's memory order, so a texel read back as a
	// uint32_t compares directly with colour_of.
	out[0] = static_cast<float>(c & 0xFF) / 255.0f;
	out[1] = static_cast<float>((c >> 8) & 0xFF) / 255.0f;
	out[2] = static_cast<float>((c >> 16) & 0xFF) / 255.0f;
	out[3] = 1.0f;
}

bool
same_colour(uint32_t a, uint32_t b)
{
	// Only the three colour bytes are compared (alpha is skipped), and each may differ by one so
	// that a float-to-UNORM conversion landing on a neighbouring value still matches.
	for (int s = 0; s < 24; s += 8) {
		const int d = static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF);
		if (d > 1 || d < -1) {
			return false;
		}
	}
	return true;
}

struct device_pair
{
	com_ref<ID3D11Device> device;
	com_ref<ID3D11DeviceContext> context;
};

device_pair
make_device()
{
	device_pair d;
	const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	// Takes the default adapter's hardware driver at 11.1, else 11.0; the result is not checked,
	// so on failure both members stay empty.
	D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2, D3D11_SDK_VERSION, d.device.put(),
	                  nullptr, d.context.put());
	return d;
}

com_ref<ID3D11Texture2D>
texture(ID3D11Device *dev, uint32_t w, uint32_t h, D3D11_USAGE usage, UINT bind, UINT cpu)
{
	D3D11_TEXTURE2D_DESC desc = {};
	desc.Width = w;
	desc.Height = h;
	desc.MipLevels = 1;
	desc.ArraySize = 1;
	desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	desc.SampleDesc.Count = 1;
	desc.Usage = usage;
	desc.BindFlags = bind;
	desc.CPUAccessFlags = cpu;
	com_ref<ID3D11Texture2D> t;
	// On failure t stays empty, which the producer tests with !rt.
	dev->CreateTexture2D(&desc, nullptr, t.put());
	return t;
}

// One pixel of the texture, read back: waits for the copies before it.
uint32_t
pixel(ID3D11Device *dev, ID3D11DeviceContext *ctx, ID3D11Texture2D *src, ID3D11Texture2D *probe, uint32_t x,
      uint32_t y)
{
	// Copies a one-texel box into the 1x1 staging probe; the blocking Map then waits for this copy
	// and the work queued before it, so timings taken around this call include the GPU work.
	D3D11_BOX box = {x, y, 0, x + 1, y + 1, 1};
	ctx->CopySubresourceRegion(probe, 0, 0, 0, 0, src, 0, &box);
	D3D11_MAPPED_SUBRESOURCE map;
	if (FAILED(ctx->Map(probe, 0, D3D11_MAP_READ, 0, &map))) {
		return 0;
	}
	// The probe is 1x1, so the first texel is the whole texture and RowPitch plays no part.
	const uint32_t v = *static_cast<const uint32_t *>(map.pData);
	ctx->Unmap(probe, 0);
	return v;
}

HANDLE
pull(DWORD parent, unsigned long long value)
{
	// The value is a handle in the parent's table, sent as hex on the command line; it is
	// duplicated into this process with the same access, and h stays null if the parent cannot be
	// opened.
	HANDLE p = OpenProcess(PROCESS_DUP_HANDLE, FALSE, parent);
	HANDLE h = nullptr;
	if (p != nullptr) {
		DuplicateHandle(p, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &h, 0, FALSE,
		                DUPLICATE_SAME_ACCESS);
		CloseHandle(p);
	}
	return h;
}

// The application: on each "go", renders frame i, reads it back and writes
// it into a slot.
int
producer(int argc, char **argv)
{
	// Arguments: [2] the parent's pid in decimal, [3] to [5] the mapping, frame event and go
	// handles in hex, [6] to [8] the width, height and frame count in decimal, in the order
	// run_size writes them.
	if (argc < 9) {
		return 2;
	}
	const DWORD parent = strtoul(argv[2], nullptr, 10);
	HANDLE mapping = pull(parent, strtoull(argv[3], nullptr, 16));
	HANDLE frame_event = pull(parent, strtoull(argv[4], nullptr, 16));
	HANDLE go = pull(parent, strtoull(argv[5], nullptr, 16));
	const uint32_t w = strtoul(argv[6], nullptr, 10);
	const uint32_t h = strtoul(argv[7], nullptr, 10);
	const uint32_t frames = strtoul(argv[8], nullptr, 10);
	ipc_ring_mapping m;
	if (go == nullptr || ipc_ring_mapping_open(&m, mapping, frame_event) != KVB_SUCCESS) {
		return 3;
	}
	ipc_ring ring;
	if (!ipc_ring_attach(&ring, m.view, m.size)) {
		return 4;
	}
	device_pair d = make_device();
	com_ref<ID3D11Texture2D> rt = texture(d.device.get(), w, h, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
	com_ref<ID3D11Texture2D> readback = texture(d.device.get(), w, h, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
	com_ref<ID3D11RenderTargetView> rtv;
	if (!rt || !readback || FAILED(d.device->CreateRenderTargetView(rt.get(), nullptr, rtv.put()))) {
		return 5;
	}
	// Ring slots hold tightly packed rows of w * 4 bytes (7680 for 1920 wide), while the staging
	// map's RowPitch may be wider, hence the row-by-row copy.
	const uint32_t row = w * 4;
	for (uint32_t i = 1; i <= frames; i++) {
		// go is auto-reset, so each SetEvent from the parent releases exactly one frame; after 20
		// s without one the process exits with 6.
		if (WaitForSingleObject(go, 20000) != WAIT_OBJECT_0) {
			return 6;
		}
		float c[4];
		float_colour(colour_of(i), c);
		d.context->ClearRenderTargetView(rtv.get(), c);
		d.context->CopyResource(readback.get(), rt.get());
		D3D11_MAPPED_SUBRESOURCE map;
		if (FAILED(d.context->Map(readback.get(), 0, D3D11_MAP_READ, 0, &map))) {
			return 7;
		}
		uint32_t slot = 0;
		// A null claim (no slot free) skips the copy and the publish, so the parent's wait for
		// frame i runs to its 10 s limit and counts the frame as failed.
		uint8_t *dst = ipc_ring_producer_claim(&ring, &slot);
		if (dst != nullptr) {
			for (uint32_t y = 0; y < h; y++) {
				memcpy(dst + static_cast<size_t>(y) * row, static_cast<const uint8_t *>(map.pData) + y * map.RowPitch,
				       row);
			}
		}
		d.context->Unmap(readback.get(), 0);
		// The slot is published with frame id i, which the service side compares against
		// last_frame_id; the event wakes its ingest wait.
		if (dst != nullptr && ipc_ring_producer_publish(&ring, slot, i)) {
			SetEvent(frame_event);
		}
	}
	ipc_ring_mapping_close(&m);
	CloseHandle(go);
	return 0;
}

struct size_result
{
	double ring_ms = 0.0;
	double copy_ms = 0.0;
	bench::checks checks;
};

double
median(std::vector<double> v)
{
	// An empty vector gives 0, for example when frames is 2 or fewer and no sample passes the
	// warm-up filter; main then prints no ratio.
	if (v.empty()) {
		return 0.0;
	}
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

size_result
run_size(d3d11_service_system *sys, uint32_t w, uint32_t h, uint32_t frames)
{
	size_result r;
	d3d11_service_compositor *c = svc_compositor_alloc(sys, nullptr, nullptr);
	kvb_swapchain_create_info ci = {};
	ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	ci.format = 37;
	ci.width = w;
	ci.height = h;
	ci.sample_count = ci.face_count = ci.array_size = ci.mip_count = 1;
	kvb_swapchain *xsc = nullptr;
	if (kvb_comp_create_swapchain(&c->base.base, &ci, &xsc) != KVB_SUCCESS) {
		r.checks.frame(false, "swapchain creation");
		svc_compositor_free(c);
		return r;
	}
	d3d11_service_swapchain *sc = svc_swapchain(xsc);
	ID3D11Device *dev = sys->device.get();
	ID3D11DeviceContext *ctx = sys->context.get();
	com_ref<ID3D11Texture2D> probe = texture(dev, 1, 1, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);

	// The producer process.
	HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	wchar_t exe[MAX_PATH];
	GetModuleFileNameW(nullptr, exe, MAX_PATH);
	wchar_t cmd[1024];
	// The two image handle fields go out as the ring's mapping and frame event, and go as the
	// third handle; since nothing is inherited, the producer duplicates them from this process
	// with pull.
	swprintf(cmd, 1024, L"\"%ls\" --producer %lu %llx %llx %llx %u %u %u", exe, GetCurrentProcessId(),
	         (unsigned long long)reinterpret_cast<uintptr_t>(sc->base.images[0].handle),
	         (unsigned long long)reinterpret_cast<uintptr_t>(sc->base.images[1].handle),
	         (unsigned long long)reinterpret_cast<uintptr_t>(go), w, h, frames);
	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi = {};
	if (!CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
		r.checks.frame(false, "producer process");
		CloseHandle(go);
		kvb_swapchain_reference(&xsc, nullptr);
		svc_compositor_free(c);
		return r;
	}
	CloseHandle(pi.hThread);

	// The baseline's textures on the service device.
	com_ref<ID3D11Texture2D> src = texture(dev, w, h, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
	com_ref<ID3D11Texture2D> dst = texture(dev, w, h, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0);
	com_ref<ID3D11RenderTargetView> rtv;
	dev->CreateRenderTargetView(src.get(), nullptr, rtv.put());

	std::vector<double> ring_ms;
	std::vector<double> copy_ms;
	// Each frame runs the ring path and then the baseline with the same colour, so both are
	// checked against colour_of(i).
	for (uint32_t i = 1; i <= frames; i++) {
		// Ring: from the producer's start to the service image holding it.
		const double t0 = bench::now_ms();
		SetEvent(go);
		bool ok = false;
		const double give_up = t0 + 10000.0;
		// Ingests repeatedly, waiting up to 1000 per call, until an upload carries frame i or 10 s
		// after the go have passed.
		while (bench::now_ms() < give_up) {
			bool uploaded = false;
			svc_swapchain_ingest(sc, 1000, &uploaded);
			if (uploaded && sc->ring.last_frame_id == i) {
				ok = true;
				break;
			}
		}
		// pixel's blocking Map ends t1 only after the upload into the service image has finished
		// on the GPU.
		const uint32_t got = ok ? pixel(dev, ctx, sc->images[0].texture.get(), probe.get(), w / 2, h / 2) : 0;
		const double t1 = bench::now_ms();
		r.checks.frame(ok, "a ring frame did not arrive");
		r.checks.sample(ok && same_colour(got, colour_of(i)), "the service image lacks the ring frame's colour");
		// With 40 frames, 38 samples remain per path, and median picks index 19 of the sorted
		// list.
		if (i > 2) { // the first frames warm up both devices
			ring_ms.push_back(t1 - t0);
		}

		// Same-process copy on the service device.
		const double c0 = bench::now_ms();
		float col[4];
		float_colour(colour_of(i), col);
		ctx->ClearRenderTargetView(rtv.get(), col);
		ctx->CopyResource(dst.get(), src.get());
		const uint32_t copied = pixel(dev, ctx, dst.get(), probe.get(), w / 2, h / 2);
		const double c1 = bench::now_ms();
		// The baseline always counts as a completed frame; whether it is correct is judged only by
		// the colour sample.
		r.checks.frame(true, "");
		r.checks.sample(same_colour(copied, colour_of(i)), "the copy lacks the frame's colour");
		if (i > 2) {
			copy_ms.push_back(c1 - c0);
		}
	}
	DWORD code = 1;
	// After its last frame the producer should exit within 20 s, or it is terminated with code 9;
	// code starts at 1, so anything but a clean exit fails the check.
	if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
		TerminateProcess(pi.hProcess, 9);
	}
	GetExitCodeProcess(pi.hProcess, &code);
	r.checks.frame(code == 0, "the producer process failed");
	CloseHandle(pi.hProcess);
	CloseHandle(go);
	r.ring_ms = median(ring_ms);
	r.copy_ms = median(copy_ms);
	kvb_swapchain_reference(&xsc, nullptr);
	svc_compositor_free(c);
	return r;
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "--producer") == 0) {
		return producer(argc, argv);
	}
	// A non-numeric argument gives 0 frames, so every median is 0 and each size reports no ratio.
	const uint32_t frames = argc > 1 ? static_cast<uint32_t>(atoi(argv[1])) : 40;
	kvb_system_compositor *xsysc = nullptr;
	if (comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc) != KVB_SUCCESS) {
		std::printf("no service compositor\n");
		return 1;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	std::printf("transport_ring_bench: %u frames per size, medians, service device %s fences\n", frames,
	            sys->fences ? "with" : "without");
	bool all = true;
	const struct
	{
		const char *label;
		uint32_t w, h;
	} sizes[] = {{"3840x2160 RGBA8", 3840, 2160}, {"1920x1080 RGBA8", 1920, 1080}};
	for (const auto &s : sizes) {
		const size_result r = run_size(sys, s.w, s.h, frames);
		std::printf("%s\n", s.label);
		std::printf("  checked: %d/%d frames and passes succeeded, %d/%d colour samples right\n",
		            r.checks.frames - r.checks.failed, r.checks.frames, r.checks.samples - r.checks.samples_wrong,
		            r.checks.samples);
		std::printf("  ring, producer process to service image: %8.3f ms\n", r.ring_ms);
		std::printf("  same-process CopyResource:               %8.3f ms\n", r.copy_ms);
		// A ratio is printed only when every check passed and the baseline's median is positive,
		// which also keeps the division from being by zero.
		if (!r.checks.ok() || r.copy_ms <= 0.0) {
			std::printf("  NO RATIO: %s\n", r.checks.first_failure.empty() ? "the baseline took no time"
			                                                              : r.checks.first_failure.c_str());
			all = false;
			continue;
		}
		std::printf("  ring / copy:                             %6.2fx\n", r.ring_ms / r.copy_ms);
	}
	kvb_syscomp_destroy(&xsysc);
	// Exits with 1 if any size printed no ratio.
	return all ? 0 : 1;
}
