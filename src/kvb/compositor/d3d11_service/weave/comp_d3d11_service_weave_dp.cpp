// The per-client weave processor and the shared outputs
// (comp_d3d11_service_weave_state.h).
#include "comp_d3d11_service_internal.h"

#include "comp_dp_factory.h"
#include "kvb_display_processor.h"
#include "os_time.h"
#include "u_logging.h"
#include "u_test_switches.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Builds and tears down what each client needs to weave: its own display processor bound to its
// window, the woven output with its fence or host-memory ring, and the imports and intermediate
// textures behind them. svc_ensure_client_weave_dp creates, recreates or refuses the processor
// before a weave. svc_weave_dp_device_ok decides whether a processor may weave on the service
// device, and svc_client_weave_dp_prepare applies settings only when they change.
// weave_ensure_output tries a shared texture and fence first and falls back to a host ring, and
// svc_weave_client_release undoes all of it. Two process-wide atomics are shared by all clients:
// the output-device handle generation and the host-path test switch.
std::atomic<uint64_t> g_texture_generation{0};
// Checked only when make_shared_output runs, so a store affects outputs made afterwards; an output
// that already exists keeps its path until its size changes.
std::atomic<bool> g_force_host{false};

int64_t
now_ns()
{
	return static_cast<int64_t>(os_monotonic_get_ns());
}

int
force_ingest_value()
{
	// Parsed once by a thread-safe static initialiser on the first call; later changes to the
	// switch text are not seen by this process.
	static const int value = [] {
		char buf[32];
		return svc_weave_parse_force_ingest(u_test_switch_text(U_TEST_SWITCH_FORCE_WEAVE_INGEST_DP, buf, sizeof(buf)));
	}();
	return value;
}

// The bound weave window wins, then the application's window, then the compositor's render window,
// which may itself be null.
void *
client_weave_window(d3d11_service_compositor *c)
{
	if (c->weave_hwnd != nullptr) {
		return c->weave_hwnd;
	}
	return c->app_hwnd != nullptr ? c->app_hwnd : c->render.hwnd;
}

void
destroy_own_dp(d3d11_service_compositor *c)
{
	if (c->weave_dp != nullptr) {
		// A throwing destroy is only logged, and the fields below are reset either way, so the
		// next ensure starts with no processor and no refusal.
		try {
			kvb_dp_d3d11_destroy(&c->weave_dp);
		} catch (...) {
			U_LOG_E("#1172 weave DP: destroy threw");
		}
	}
	c->weave_dp = nullptr;
	c->weave.dp_hwnd = nullptr;
	c->weave.dp_refused = false;
}

} // namespace

void
svc_weave_import::release()
{
	// The keyed mutex and view go before the texture they were obtained from; the ring view is
	// unmapped after the staging texture, and every field returns to its default so the next
	// import opens from scratch.
	keyed_mutex = {};
	srv = {};
	texture = {};
	staging = {};
	if (view != nullptr) {
		UnmapViewOfFile(view);
		view = nullptr;
	}
	ring = {};
	host = false;
	last_frame_id = 0;
	faulted = false;
	// A legacy key is the global handle's value, not a handle of ours.
	if (key != nullptr && !legacy) {
		CloseHandle(key);
	}
	key = nullptr;
	legacy = false;
}

void
svc_weave_client::release_output()
{
	svc_close_shared_handle(&output_handle);
	output_rtv = {};
	output = {};
	out_staging = {};
	// The ring mapping is closed only when some part of it was made; it is then zeroed either way.
	// fence and fence_handle are not touched here: they survive a size change and are closed only
	// by svc_weave_client_release or the destructor.
	if (out_mapping.view != nullptr || out_mapping.mapping != nullptr || out_mapping.event != nullptr) {
		ipc_ring_mapping_close(&out_mapping);
	}
	out_mapping = {};
	out_ring = {};
	host_output = false;
	output_width = 0;
	output_height = 0;
}

int
svc_weave_parse_force_ingest(const char *value)
{
	// Exactly one character is accepted: "1" gives 1 and "2" gives 2; null, "", "12" or "3" give
	// 0.
	if (value == nullptr || value[0] == '\0' || value[1] != '\0') {
		return 0;
	}
	return value[0] == '1' ? 1 : (value[0] == '2' ? 2 : 0);
}

void
svc_close_shared_handle(HANDLE *handle)
{
	if (handle != nullptr && *handle != nullptr) {
		CloseHandle(*handle);
		*handle = nullptr;
	}
}

void
svc_weave_force_host_output(bool force)
{
	g_force_host.store(force);
}

void
svc_ensure_client_weave_dp(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	// The system being absent, a legacy standalone system or a lost device leaves any existing
	// processor and refusal as they are.
	if (sys == nullptr || c == nullptr || sys->legacy_standalone || sys->device_lost.load() != 0) {
		return;
	}
	// Every presenter that weaves outside the panel pipeline is served: its
	// own service window, an application window, a texture the client
	// presents and a present-owner.
	if (c->presenter == SVC_PRESENTER_NONE) {
		return;
	}
	HWND window = static_cast<HWND>(client_weave_window(c));
	if (window == nullptr || !IsWindow(window)) {
		return;
	}
	// A live processor for the same window is kept. One made for another window is destroyed,
	// which also clears the refusal, before a new one is tried.
	if (c->weave_dp != nullptr) {
		if (c->weave.dp_hwnd == window) {
			return;
		}
		U_LOG_W("#1172 weave DP: client window moved %p -> %p — recreating its ingest DP", c->weave.dp_hwnd,
		        static_cast<void *>(window));
		destroy_own_dp(c);
	} else if (c->weave.dp_hwnd != window) {
		// A refusal holds only for the window it was made for.
		c->weave.dp_refused = false;
	}
	if (c->weave.dp_refused) {
		return;
	}
	d3d11_multi_compositor *mc = sys->multi;
	// No second processor is made for a window the panel processor already drives. Nothing is
	// recorded, so each later call checks again and may create one once the panel processor moves
	// away.
	if (mc != nullptr && (window == mc->dp_hwnd || window == mc->hwnd)) {
		U_LOG_EVERY_NS(1000000000LL, now_ns(), U_LOGGING_INFO,
		               "#1172 weave DP: hwnd=%p is currently the panel DP's window — staying on the panel DP for now "
		               "(one weaver per HWND; throttled)",
		               static_cast<void *>(window));
		return;
	}
	// Recorded before any attempt, so each refusal below is tied to this window and is lifted only
	// when the window changes.
	c->weave.dp_hwnd = window;
	const int force = force_ingest_value();
	if (force != 0) {
		U_LOG_ONCE_W("HVN_TEST_FORCE_WEAVE_INGEST_DP=%d: %s (test)", force,
		             force == 1 ? "NO-OP since #939 — an ineligible client's weave ALWAYS runs on its own INGEST-device "
		                          "DP, so there is nothing left to force"
		                        : "forcing that DP's creation to FAIL, to exercise the refusal guard");
	}
	// Test value 2 records a refusal without calling the factory, so the refusal path runs as it
	// would on a real failure.
	if (force == 2) {
		c->weave.dp_refused = true;
		U_LOG_W("HVN_TEST_FORCE_WEAVE_INGEST_DP=2: refusing this client's ingest DP (test) — the weave must now be "
		        "SKIPPED, not run on the panel DP");
		return;
	}
	// The monitor under the window picks the factory. Without a D3D11 factory the refusal sticks
	// for this window.
	const int64_t monitor = comp_dp_monitor_for_window(&sys->base.info, window, 0, 0);
	kvb_dp_factory factory = comp_dp_factory_for_window(&sys->base.info, monitor, COMP_DP_API_D3D11);
	if (factory == nullptr) {
		c->weave.dp_refused = true;
		U_LOG_W("#1172 weave DP: no D3D11 display-processor factory — this client cannot weave while the panel DP is "
		        "on the scanout device");
		return;
	}
	auto create = reinterpret_cast<kvb_dp_factory_d3d11>(factory);
	kvb_display_processor_d3d11 *dp = nullptr;
	int32_t ret = -1;
	// Exceptions from the factory count as failure (-1), the same as a non-zero return.
	try {
		ret = create(sys->device.get(), sys->context.get(), window, &dp);
	} catch (...) {
		ret = -1;
	}
	// A processor without process_atlas cannot weave a client's atlas, so it is destroyed and
	// treated as a refusal.
	if (ret != 0 || dp == nullptr || !KVB_DP_D3D11_HAS(dp, process_atlas)) {
		if (dp != nullptr) {
			kvb_dp_d3d11_destroy(&dp);
		}
		c->weave.dp_refused = true;
		U_LOG_W("#1172 weave DP: factory refused for hwnd=%p (error %d) — this client's weave will be SKIPPED rather "
		        "than run on the scanout device",
		        static_cast<void *>(window), static_cast<int>(ret));
		return;
	}
	c->weave_dp = dp;
	// -1 never equals a setting, so svc_client_weave_dp_prepare applies both at the next weave,
	// transparency included, even though it is also set just below.
	c->weave.dp_transparency = -1;
	c->weave.dp_encoding = -1;
	if (KVB_DP_D3D11_HAS(dp, set_transparent_background)) {
		dp->set_transparent_background(dp, true, 1);
	}
	U_LOG_I("[pipeline] this client weaves on its OWN display processor on the RENDER device (split=%d reason=%s dp=%p "
	        "hwnd=%p device=%p)",
	        sys->split_active ? 1 : 0, "weave_on_ingest", static_cast<void *>(dp), static_cast<void *>(window),
	        static_cast<void *>(sys->device.get()));
}

bool
svc_weave_dp_device_ok(d3d11_service_system *sys, d3d11_service_compositor *c, kvb_display_processor_d3d11 *dp, const char *who)
{
	// True when there is nothing to guard against: no system or processor, no active split, or the
	// client's own processor, which is always on the service device.
	if (sys == nullptr || dp == nullptr || !sys->split_active || (c != nullptr && dp == c->weave_dp)) {
		return true;
	}
	d3d11_multi_compositor *mc = sys->multi;
	// Also true when the panel processor's device is unknown or is the service device. False only
	// when, for example, the panel processor sits on a scanout device that differs from
	// sys->device.
	if (mc == nullptr || mc->dp_device == nullptr || mc->dp_device == sys->device.get()) {
		return true;
	}
	U_LOG_EVERY_NS(1000000000LL, now_ns(), U_LOGGING_WARN,
	               "[weave_dev] '%s' NOT weaved (%s UNAVAILABLE): the panel DP is on the SCANOUT device %p but this "
	               "client's atlas is on the render device %p, and it has no ingest DP of its own — weaving would fault "
	               "inside the vendor SDK (#1172, throttled)",
	               c != nullptr ? c->name : "?", who != nullptr ? who : "?", static_cast<void *>(mc->dp_device),
	               static_cast<void *>(sys->device.get()));
	return false;
}

void
svc_client_weave_dp_prepare(d3d11_service_compositor *c, kvb_display_processor_d3d11 *dp, uint32_t encoding)
{
	// Settings are applied only to the client's own processor; the panel processor passed in is
	// left alone.
	if (c == nullptr || dp == nullptr || dp != c->weave_dp) {
		return;
	}
	if (c->weave.dp_transparency != 1 && KVB_DP_D3D11_HAS(dp, set_transparent_background)) {
		dp->set_transparent_background(dp, true, 1);
		c->weave.dp_transparency = 1;
	}
	// Widened to int64 so the initial -1 never matches any uint32 encoding. The value is stored
	// even when the processor lacks set_atlas_encoding, so the check is not repeated every weave.
	if (static_cast<int64_t>(encoding) != c->weave.dp_encoding) {
		if (KVB_DP_D3D11_HAS(dp, set_atlas_encoding)) {
			dp->set_atlas_encoding(dp, encoding);
		}
		c->weave.dp_encoding = static_cast<int32_t>(encoding);
	}
}

namespace {

// The real path: an NT-shared texture and a shared fence.
HRESULT
make_shared_output(d3d11_service_system *sys, svc_weave_client &w, uint32_t width, uint32_t height)
{
	// E_NOINTERFACE sends weave_ensure_output to the host path. Without device5 no shared fence
	// can be made.
	if (g_force_host.load() || !sys->device5) {
		return E_NOINTERFACE;
	}
	D3D11_TEXTURE2D_DESC d = {};
	d.Width = width;
	d.Height = height;
	d.MipLevels = 1;
	d.ArraySize = 1;
	d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	d.SampleDesc.Count = 1;
	d.Usage = D3D11_USAGE_DEFAULT;
	d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
	d.MiscFlags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED;
	HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, w.output.put());
	if (SUCCEEDED(hr)) {
		hr = sys->device->CreateRenderTargetView(w.output.get(), nullptr, w.output_rtv.put());
	}
	com_ref<IDXGIResource1> res;
	if (SUCCEEDED(hr)) {
		hr = w.output->QueryInterface(__uuidof(IDXGIResource1), reinterpret_cast<void **>(res.put()));
	}
	if (SUCCEEDED(hr)) {
		hr = res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
		                             &w.output_handle);
	}
	// The fence is made only when the client has none, so a size change keeps the same fence and
	// fence_handle. Only a failed fence is cleared here; other partial objects are left for the
	// caller to release.
	if (SUCCEEDED(hr) && !w.fence) {
		hr = sys->device5->CreateFence(0, D3D11_FENCE_FLAG_SHARED, __uuidof(ID3D11Fence),
		                               reinterpret_cast<void **>(w.fence.put()));
		if (SUCCEEDED(hr)) {
			hr = w.fence->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &w.fence_handle);
		}
		if (FAILED(hr)) {
			svc_close_shared_handle(&w.fence_handle);
			w.fence = {};
		}
	}
	return hr;
}

// The host path: a plain render target, a staging texture to read it back
// and a ring the client maps.
HRESULT
make_host_output(d3d11_service_system *sys, svc_weave_client &w, uint32_t width, uint32_t height)
{
	D3D11_TEXTURE2D_DESC d = {};
	d.Width = width;
	d.Height = height;
	d.MipLevels = 1;
	d.ArraySize = 1;
	d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	d.SampleDesc.Count = 1;
	d.Usage = D3D11_USAGE_DEFAULT;
	d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
	HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, w.output.put());
	if (SUCCEEDED(hr)) {
		hr = sys->device->CreateRenderTargetView(w.output.get(), nullptr, w.output_rtv.put());
	}
	if (SUCCEEDED(hr)) {
		// The same description reused as a CPU-readable staging copy of the render target, through
		// which each woven frame is read back into the ring.
		d.Usage = D3D11_USAGE_STAGING;
		d.BindFlags = 0;
		d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		hr = sys->device->CreateTexture2D(&d, nullptr, w.out_staging.put());
	}
	if (FAILED(hr)) {
		return hr;
	}
	// Row pitch is 4 bytes per RGBA8 pixel: a 1920 x 1080 output has 7680-byte rows.
	const ipc_ring_stamp stamp = {width, height, DXGI_FORMAT_R8G8B8A8_UNORM, width * 4u};
	const uint64_t size = ipc_ring_mapping_size(&stamp);
	// A zero size or any mapping or ring failure reports E_OUTOFMEMORY. host_output is set only
	// once every part exists.
	if (size == 0 || ipc_ring_mapping_create(&w.out_mapping, size) != KVB_SUCCESS ||
	    !ipc_ring_init(&w.out_ring, w.out_mapping.view, w.out_mapping.size, &stamp)) {
		return E_OUTOFMEMORY;
	}
	w.host_output = true;
	return S_OK;
}

} // namespace

bool
weave_ensure_output(d3d11_service_compositor *c, uint32_t width, uint32_t height)
{
	if (c == nullptr || c->sys == nullptr || width == 0 || height == 0) {
		return false;
	}
	svc_weave_client &w = c->weave;
	// Reused only while both dimensions match; any change rebuilds the output, and with it the
	// host ring.
	if (w.output && w.output_width == width && w.output_height == height) {
		return true;
	}
	d3d11_service_system *sys = c->sys;
	w.release_output();
	HRESULT hr = make_shared_output(sys, w, width, height);
	if (FAILED(hr)) {
		// The platform shares no textures (or no fences): the host path.
		w.release_output();
		// A fence_handle without a fence is not kept, so the host path starts with no fence
		// handle.
		if (!w.fence) {
			svc_close_shared_handle(&w.fence_handle);
		}
		hr = make_host_output(sys, w, width, height);
	}
	if (FAILED(hr)) {
		U_LOG_E("#625 weave: output texture/fence create failed: 0x%08lx", static_cast<unsigned long>(hr));
		w.release_output();
		return false;
	}
	// Cleared to transparent black so a read before the first weave does not see undefined texture
	// contents.
	const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	sys->context->ClearRenderTargetView(w.output_rtv.get(), clear);
	// Reset on every new output, on both paths. On the host path it also numbers the ring's
	// frames.
	w.fence_value = 0;
	w.output_width = width;
	w.output_height = height;
	U_LOG_I("#625 weave: server output %ux%u %s", width, height,
	        w.host_output ? "host-memory ring + frame event ready (no cross-process texture sharing here)"
	                      : "shared texture + service→caller fence ready");
	return true;
}

void
svc_share_for_output_device(d3d11_service_system *sys, ID3D11Texture2D *texture, HANDLE *out_handle, uint64_t *out_generation)
{
	if (out_handle != nullptr) {
		*out_handle = nullptr;
	}
	if (out_generation != nullptr) {
		*out_generation = 0;
	}
	// Both outputs are already zeroed, so a caller can tell "no handle" apart without checking the
	// split.
	if (sys == nullptr || texture == nullptr || out_handle == nullptr || !sys->split_active) {
		return;
	}
	com_ref<IDXGIResource1> res;
	HANDLE h = nullptr;
	if (SUCCEEDED(texture->QueryInterface(__uuidof(IDXGIResource1), reinterpret_cast<void **>(res.put()))) &&
	    SUCCEEDED(res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr, &h))) {
		*out_handle = h;
		// The process-wide counter is pre-incremented, so the first handle gets generation 1 and 0
		// always means none. The NT handle is the caller's to close.
		if (out_generation != nullptr) {
			*out_generation = ++g_texture_generation;
		}
	}
}

bool
svc_client_texture_ring_full(ID3D11Fence *fence, uint64_t frames_submitted)
{
	if (fence == nullptr) {
		return false;
	}
	const uint64_t done = fence->GetCompletedValue();
	// The first test keeps the subtraction from wrapping when the fence is ahead. Submitted 7 with
	// 5 completed is full; with 6 completed it is not.
	return frames_submitted >= done && frames_submitted - done >= 2;
}

void
svc_weave_client_release(d3d11_service_compositor *c)
{
	if (c == nullptr) {
		return;
	}
	// The processor goes first, then the output and its fence, which release_output leaves behind,
	// the imports, the batch's duplicate handles and the intermediate textures and ring views.
	destroy_own_dp(c);
	c->weave.release_output();
	svc_close_shared_handle(&c->weave.fence_handle);
	c->weave.fence = {};
	c->weave.input.release();
	c->weave.overlay.release();
	c->weave.clear_batch();
	c->weave.crop = {};
	c->weave.crop_srv = {};
	c->weave.sbs = {};
	c->weave.sbs_rtv = {};
	c->weave.sbs_srv = {};
	for (auto &v : c->weave.ring_slice_rtv) {
		v = {};
	}
	c->weave.ring_target = {};
	c->weave.ring_target_rtv = {};
}
