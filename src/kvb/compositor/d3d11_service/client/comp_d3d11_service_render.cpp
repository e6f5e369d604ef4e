// A client's render resources (its atlas, and by presenter its window, swap
// chain and display processor, or the shared texture it presents itself),
// the atlas crop for the display processor and the standalone present.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_multi.h"
#include "comp_d3d11_service_screenshot.h"
#include "comp_d3d11_service_shaders.h"

#include "comp_dp_factory.h"
#include "d3d_swap_chain_desc.h"
#include "d3d_texture_desc.h"
#include "os_time.h"
#include "u_hud.h"
#include "u_logging.h"
#include "u_repaint_gate.h"
#include "u_test_switches.h"

#include <string.h>

#include <chrono>

namespace {

// Counts client chains living on the scanout device when it differs from the service device. It
// rises in svc_app_hwnd_chain_create and falls on every release path, and svc_chains_on_output
// reads it.
std::atomic<int> g_chains_on_output{0};
// Limits the test switch to one injected device removal per process.
std::atomic<bool> g_fake_removal_spent{false};
// One screenshot trigger for the process, whichever client presents.
std::atomic<int64_t> g_last_present_ns{0};
// The standalone presents' frame witness (HVN_FRAME_WITNESS).
comp_frame_witness g_standalone_witness = COMP_FRAME_WITNESS_INIT;
// Clients present from their own threads, so the single trigger is polled under this mutex.
std::mutex g_screenshot_mutex;
svc_screenshot_trigger g_screenshot = {};

// The first caller logs which colour model is active; every later call returns at the claim.
void
log_color_model_once()
{
	static u_log_once once;
	if (!u_log_once_claim(&once)) {
		return;
	}
	// The one reader of the colour model's switch.
	if (!svc_color_legacy_unorm()) {
		U_LOG_W("Color (#1589) [%s]: format-honest — _SRGB sources decode on sample, UNORM sources are linear, "
		        "layers compose in an _SRGB-view private target and the atlas stays ENCODED. Set "
		        "HVN_COLOR_LEGACY_UNORM_ENCODED=1 to restore the old behaviour.",
		        "d3d11_service");
	} else {
		U_LOG_W("Color (#1589) [%s]: HVN_COLOR_LEGACY_UNORM_ENCODED=1 — LEGACY: UNORM swapchains treated as "
		        "already encoded, no private compose target, layers blend in encoded space. Transitional; migrate "
		        "the app to an _SRGB swapchain.",
		        "d3d11_service");
	}
}

// Texture sharing across processes and DirectComposition, found out at run
// time: the first from the transport probe, the second by loading its entry.
bool
texture_sharing(d3d11_service_system *sys)
{
	// True when the transport offer has any capability bit besides host memory. An offer of host
	// memory alone gives false.
	return (sys->transport_offer & ~static_cast<uint32_t>(IPC_TRANSPORT_CAP_HOST_MEMORY)) != 0;
}

// DirectComposition, found at run time: the entry is loaded from dcomp.dll
// (kept loaded for the process) and a device is made once on the render
// device; a platform that exports the entry without the feature (Wine)
// fails there and counts as without it.
using composition_create_fn = HRESULT(WINAPI *)(IUnknown *, REFIID, void **);

// A function-local static, so the library is loaded and the entry looked up once per process and
// the library never freed. It is null when the DLL or the export is missing. The memcpy turns
// FARPROC into the typed pointer, and the static_assert guards their equal size.
composition_create_fn
composition_entry()
{
	static composition_create_fn entry = [] {
		HMODULE dcomp = LoadLibraryW(L"dcomp.dll");
		FARPROC p = dcomp != nullptr ? GetProcAddress(dcomp, "DCompositionCreateDevice2") : nullptr;
		composition_create_fn f = nullptr;
		static_assert(sizeof(f) == sizeof(p), "function pointers of one size");
		memcpy(&f, &p, sizeof(f));
		return f;
	}();
	return entry;
}

// *out is nulled first, so every failure leaves the caller with null. Without the entry,
// E_NOINTERFACE is returned. The entry takes the DXGI side of the render device, hence the query.
HRESULT
composition_device_create(ID3D11Device *device, IDCompositionDevice **out)
{
	*out = nullptr;
	composition_create_fn create = composition_entry();
	if (create == nullptr) {
		return E_NOINTERFACE;
	}
	com_ref<IDXGIDevice> dxgi;
	HRESULT hr = device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void **>(dxgi.put()));
	if (FAILED(hr)) {
		return hr;
	}
	return create(dxgi.get(), __uuidof(IDCompositionDevice), reinterpret_cast<void **>(out));
}

// Probes once by making a device and dropping it at the end of scope. The answer is cached for the
// process (-1 unknown, 1 available, 0 not), so the device passed on the first call decides it.
bool
composition_available(d3d11_service_system *sys)
{
	static int cached = -1;
	if (cached < 0) {
		com_ref<IDCompositionDevice> probe;
		const HRESULT hr = composition_device_create(sys->device.get(), probe.put());
		cached = SUCCEEDED(hr) && probe ? 1 : 0;
		U_LOG_I("DirectComposition: %s (0x%08lx)", cached == 1 ? "available" : "unavailable",
		        static_cast<unsigned long>(hr));
	}
	return cached == 1;
}

void
release_composition(d3d11_client_render_resources &r)
{
	r.dcomp_visual.reset();
	r.dcomp_target.reset();
	r.dcomp_device.reset();
}

// The composition chain of a transparent service-created window, shown
// through a DirectComposition visual on the window. Logged failures.
HRESULT
create_composition_output(d3d11_service_system *sys, d3d11_client_render_resources &r)
{
	// Two premultiplied-alpha buffers made for composition rather than for a window; the window
	// shows them only through the visual.
	const DXGI_SWAP_CHAIN_DESC1 d =
	    d3d_swap_chain_desc1(r.width, r.height, DXGI_FORMAT_R8G8B8A8_UNORM, 2, DXGI_ALPHA_MODE_PREMULTIPLIED, 0);
	HRESULT hr = sys->factory->CreateSwapChainForComposition(sys->device.get(), &d, nullptr, r.swap_chain.put());
	if (FAILED(hr)) {
		U_LOG_E("Failed to create swap chain for client: 0x%08lx", (unsigned long)hr);
		return hr;
	}
	U_LOG_W("Transparent HWND opt-in: DComp + flip-model swapchain (FLIP_DISCARD + PREMULTIPLIED, bc=2)");
	// The chain of steps stops at the first failure and logs that step. SetContent, SetRoot and
	// Commit share one message.
	if (FAILED(hr = composition_device_create(sys->device.get(), r.dcomp_device.put()))) {
		U_LOG_E("DCompositionCreateDevice2 failed: 0x%08lx", (unsigned long)hr);
	} else if (FAILED(hr = r.dcomp_device->CreateTargetForHwnd(static_cast<HWND>(r.hwnd), TRUE, r.dcomp_target.put()))) {
		U_LOG_E("IDCompositionDevice::CreateTargetForHwnd failed: 0x%08lx", (unsigned long)hr);
	} else if (FAILED(hr = r.dcomp_device->CreateVisual(r.dcomp_visual.put()))) {
		U_LOG_E("IDCompositionDevice::CreateVisual failed: 0x%08lx", (unsigned long)hr);
	} else if (FAILED(hr = r.dcomp_visual->SetContent(r.swap_chain.get())) ||
	           FAILED(hr = r.dcomp_target->SetRoot(r.dcomp_visual.get())) || FAILED(hr = r.dcomp_device->Commit())) {
		U_LOG_E("DComp visual setup failed: 0x%08lx", (unsigned long)hr);
	}
	// Any failure drops the composition objects and the chain, so the caller never keeps half an
	// output.
	if (FAILED(hr)) {
		release_composition(r);
		r.swap_chain.reset();
	}
	return hr;
}

// False for a null window, a failed query or an empty rectangle; the outputs are left untouched
// then.
bool
client_rect_size(void *hwnd, uint32_t *w, uint32_t *h)
{
	RECT r;
	if (hwnd == nullptr || !GetClientRect(static_cast<HWND>(hwnd), &r) || r.right <= r.left || r.bottom <= r.top) {
		return false;
	}
	*w = static_cast<uint32_t>(r.right - r.left);
	*h = static_cast<uint32_t>(r.bottom - r.top);
	return true;
}

// The old views and texture are dropped first. A typeless texture still gets UNORM views here,
// leaving other typed views possible on it. atlas_width and atlas_height change only on success.
HRESULT
create_atlas(d3d11_service_system *sys, d3d11_client_render_resources &r, uint32_t w, uint32_t h, bool typeless)
{
	r.atlas_srv.reset();
	r.atlas_rtv.reset();
	r.atlas.reset();
	const D3D11_TEXTURE2D_DESC d =
	    d3d_texture2d_desc(w, h, typeless ? DXGI_FORMAT_R8G8B8A8_TYPELESS : DXGI_FORMAT_R8G8B8A8_UNORM,
	                       D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
	HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, r.atlas.put());
	if (FAILED(hr)) {
		return hr;
	}
	D3D11_SHADER_RESOURCE_VIEW_DESC sd = {};
	sd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	sd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
	sd.Texture2D.MipLevels = 1;
	hr = sys->device->CreateShaderResourceView(r.atlas.get(), &sd, r.atlas_srv.put());
	if (SUCCEEDED(hr)) {
		D3D11_RENDER_TARGET_VIEW_DESC rd = {};
		rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
		hr = sys->device->CreateRenderTargetView(r.atlas.get(), &rd, r.atlas_rtv.put());
	}
	if (FAILED(hr)) {
		r.atlas_srv.reset();
		r.atlas.reset();
		return hr;
	}
	r.atlas_width = w;
	r.atlas_height = h;
	return S_OK;
}

} // namespace

void
svc_note_present_lock_skip(d3d11_service_system *sys, const char *what)
{
	// Every skip is counted, but only the first one per system is logged.
	const uint32_t n = ++sys->present_lock_skips;
	U_LOG_ONCE_IN(&sys->present_lock_skip_line, U_LOGGING_WARN,
	              "%s: present skipped — the device's present lock was held over %d ms by a present that has not "
	              "returned (skip %u; later skips are counted only)",
	              what, SVC_PRESENT_LOCK_WAIT_MS, n);
}

HRESULT
svc_present(d3d11_service_system *sys, IDXGISwapChain *chain, UINT sync_interval, UINT flags)
{
	// Waits at most SVC_PRESENT_LOCK_WAIT_MS for the device's present mutex. The lock is held
	// across Present, so presents on one device never overlap. A timeout returns
	// SVC_PRESENT_LOCK_BUSY without presenting.
	std::unique_lock<std::timed_mutex> presenting(sys->present_mutex,
	                                              std::chrono::milliseconds(SVC_PRESENT_LOCK_WAIT_MS));
	if (!presenting.owns_lock()) {
		svc_note_present_lock_skip(sys, "output window");
		return SVC_PRESENT_LOCK_BUSY;
	}
	return chain->Present(sync_interval, flags);
}

HRESULT
svc_refresh_back_buffer(d3d11_service_system *sys, d3d11_client_render_resources &r)
{
	// The old view is dropped first, so a failure leaves no view bound to a stale buffer.
	r.back_buffer_rtv.reset();
	// On the device the chain lives on (the split's output device or the
	// service device): a view never crosses devices.
	ID3D11Device *device = svc_chain_device(r.swap_chain.get());
	if (device == nullptr) {
		device = sys->device.get();
	}
	com_ref<ID3D11Texture2D> bb;
	HRESULT hr = r.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put()));
	if (SUCCEEDED(hr)) {
		hr = device->CreateRenderTargetView(bb.get(), nullptr, r.back_buffer_rtv.put());
	}
	// The test fault is injected only for chains on the scanout device.
	if (device == sys->scanout_device.get()) {
		hr = hvn_test_fake_device_removed(hr, 2);
	}
	if (FAILED(hr)) {
		r.back_buffer_rtv.reset();
	}
	return hr;
}

HRESULT
svc_recreate_atlas(d3d11_service_system *sys, d3d11_client_render_resources &r, uint32_t w, uint32_t h)
{
	// Always a typed UNORM atlas, unlike the typeless one the workspace regime makes.
	return create_atlas(sys, r, w, h, false);
}

namespace {

// A flip-model swap chain of two RGBA8 buffers on the window, through
// factory on device.
HRESULT
create_window_chain(IDXGIFactory2 *factory, ID3D11Device *device, d3d11_client_render_resources &r, UINT flags)
{
	// Two RGBA8 flip-model buffers with alpha ignored; flags pass through, for example the
	// latency-waitable flag.
	const DXGI_SWAP_CHAIN_DESC1 d =
	    d3d_swap_chain_desc1(r.width, r.height, DXGI_FORMAT_R8G8B8A8_UNORM, 2, DXGI_ALPHA_MODE_IGNORE, flags);
	return factory->CreateSwapChainForHwnd(device, static_cast<HWND>(r.hwnd), &d, nullptr, nullptr, r.swap_chain.put());
}

void
release_client_texture(d3d11_client_render_resources &r);

// The three-slice texture and fence a client presents itself, or where
// neither crosses processes the host-memory ring; false (logged) when
// neither can be made.
bool
create_client_texture(d3d11_service_system *sys, d3d11_client_render_resources &r, uint32_t w, uint32_t h)
{
	// Without shared fences the ring goes through host memory, and that helper's result is the
	// answer.
	if (!sys->fences) {
		// No fence can cross processes: the ring goes through host memory.
		return svc_client_texture_host_create(sys, r, w, h);
	}
	D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
	                                            D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
	// Three slices let svc_standalone_present write one while the client still reads the others.
	d.ArraySize = 3;
	d.MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
	HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, r.client_texture.put());
	if (FAILED(hr)) {
		U_LOG_E("[pipeline] client-presents output: %u-slice array create failed (0x%08lx)", 3u, (unsigned long)hr);
	}
	com_ref<IDXGIResource1> res;
	if (SUCCEEDED(hr)) {
		hr = r.client_texture->QueryInterface(__uuidof(IDXGIResource1), reinterpret_cast<void **>(res.put()));
	}
	if (SUCCEEDED(hr)) {
		hr = res->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
		                             &r.client_texture_handle);
	}
	if (SUCCEEDED(hr)) {
		// The fence starts at 0, as client_texture_counter does on success. Each frame copy then
		// signals the next count.
		hr = sys->device5->CreateFence(0, D3D11_FENCE_FLAG_SHARED, __uuidof(ID3D11Fence),
		                               reinterpret_cast<void **>(r.client_texture_fence.put()));
	}
	if (SUCCEEDED(hr)) {
		hr = r.client_texture_fence->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &r.client_texture_fence_handle);
	}
	// Any failed step releases everything made so far.
	if (FAILED(hr)) {
		release_client_texture(r);
		// A lost device is not worth the host-memory fallback, so it skips straight to the
		// device-loss note and false.
		if (hr != DXGI_ERROR_DEVICE_REMOVED && hr != DXGI_ERROR_DEVICE_RESET &&
		    svc_client_texture_host_create(sys, r, w, h)) {
			return true;
		}
		U_LOG_E("[pipeline] client-presents output create failed (0x%08lx) — falling back to the service-window "
		        "presenter",
		        (unsigned long)hr);
		service_note_device_lost(sys, hr, "init_client_render_resources/client_texture");
		return false;
	}
	r.client_texture_width = w;
	r.client_texture_height = h;
	r.client_texture_counter = 0;
	return true;
}

// Each step resets or checks what it releases, so a second call, or a call with nothing made,
// changes nothing further.
void
release_client_texture(d3d11_client_render_resources &r)
{
	if (r.client_texture_handle != nullptr) {
		CloseHandle(r.client_texture_handle);
		r.client_texture_handle = nullptr;
	}
	if (r.client_texture_fence_handle != nullptr) {
		CloseHandle(r.client_texture_fence_handle);
		r.client_texture_fence_handle = nullptr;
	}
	r.client_texture_fence.reset();
	r.client_texture.reset();
	r.client_texture_host.release();
	r.client_texture_width = 0;
	r.client_texture_height = 0;
}

void
create_display_processor(d3d11_service_compositor *c)
{
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	// The processor factory is chosen for the monitor under the client's window.
	const int64_t monitor = comp_dp_monitor_for_window(&sys->base.info, r.hwnd, 0, 0);
	kvb_dp_factory factory = comp_dp_factory_for_window(&sys->base.info, monitor, COMP_DP_API_D3D11);
	// With a workspace active no processor is made, even when a factory exists.
	if (factory == nullptr || sys->workspace_active) {
		U_LOG_W("No D3D11 display processor factory provided");
		return;
	}
	auto create = reinterpret_cast<kvb_dp_factory_d3d11>(factory);
	const int32_t ret = create(sys->device.get(), sys->context.get(), r.hwnd, &r.dp);
	// A processor without process_atlas cannot weave the atlas, so it is destroyed and the client
	// runs without one.
	if (ret != 0 || r.dp == nullptr || !KVB_DP_D3D11_HAS(r.dp, process_atlas)) {
		U_LOG_W("D3D11 display processor factory failed (error %d), continuing without", (int)ret);
		if (r.dp != nullptr) {
			kvb_dp_d3d11_destroy(&r.dp);
		}
		return;
	}
	U_LOG_W("D3D11 display processor created via factory for client");
	kvb_dp_weave_scope scope = {};
	scope.size = sizeof(scope);
	uint32_t kind = 0;
	if (kvb_dp_d3d11_get_weave_scope(r.dp, &scope)) {
		// Scope values other than 1 and 2 are logged as 0.
		kind = scope.scope == 1 || scope.scope == 2 ? scope.scope : 0;
	}
	U_LOG_W("%s DP weave scope: %s (output is %s)", "D3D11 service client", u_weave_scope_string(kind),
	        "canvas-scoped");
	if (kind == 2) {
		U_LOG_W("%s DP declares scanout-scoped weave but this path presents a WINDOW. Its hardware transforms the "
		        "entire frame, so everything else on the panel is de-packed along with the app and the 3D will not "
		        "resolve. Run the panel under a workspace controller (fullscreen, panel-native composition) or use "
		        "a plug-in that declares region scope.",
		        "D3D11 service client");
	}
}

// The display processor's panel size replaces the placeholder: whole tiles,
// a new atlas and a service window sized to match.
void
adopt_panel_size(d3d11_service_compositor *c)
{
	// Worked example: a 3840x2160 panel with 2x1 tiles gives 1920x2160 views and a 3840x2160
	// atlas. A width of 1000 over 3 columns gives 333-pixel views and a 999-pixel atlas, keeping
	// whole tiles.
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	uint32_t pw = 0, ph = 0;
	int32_t ox = 0, oy = 0;
	if (!kvb_dp_d3d11_get_display_pixel_info(r.dp, &pw, &ph, &ox, &oy) || pw == 0 || ph == 0) {
		return;
	}
	// A panel size equal to the current display size changes nothing.
	if (pw == sys->display_width && ph == sys->display_height) {
		return;
	}
	U_LOG_W("Updating dims from display processor: %ux%u -> %ux%u", sys->display_width, sys->display_height, pw, ph);
	svc_rule_tiles(sys->head, &sys->tile_columns, &sys->tile_rows);
	sys->display_width = pw;
	sys->display_height = ph;
	sys->view_width = pw / sys->tile_columns;
	sys->view_height = ph / sys->tile_rows;
	sys->atlas_width = sys->view_width * sys->tile_columns;
	sys->atlas_height = sys->view_height * sys->tile_rows;
	if (SUCCEEDED(create_atlas(sys, r, sys->atlas_width, sys->atlas_height, false))) {
		U_LOG_W("Stereo texture recreated at %ux%u", sys->atlas_width, sys->atlas_height);
	}
	uint32_t cw = 0, ch = 0;
	// Only a service-owned window whose client rectangle differs from the panel is resized. The
	// back buffer view is dropped first because the buffers cannot be resized while a view holds
	// them.
	if (r.own_window && r.swap_chain && client_rect_size(r.hwnd, &cw, &ch) && (cw != pw || ch != ph)) {
		r.back_buffer_rtv.reset();
		DXGI_SWAP_CHAIN_DESC1 d = {};
		r.swap_chain->GetDesc1(&d);
		// A count of 0 and DXGI_FORMAT_UNKNOWN keep the buffer count and format, and the chain's
		// own flags are passed back. r.width and r.height change only when both the resize and the
		// new view succeed.
		HRESULT hr = r.swap_chain->ResizeBuffers(0, pw, ph, DXGI_FORMAT_UNKNOWN, d.Flags);
		service_note_device_lost(sys, hr, "legacy_chain_resize");
		if (SUCCEEDED(hr) && SUCCEEDED(svc_refresh_back_buffer(sys, r))) {
			r.width = pw;
			r.height = ph;
			U_LOG_W("Swap chain resized to %ux%u to match display", pw, ph);
		}
	}
}

kvb_result
init_workspace_regime(d3d11_service_compositor *c, void *app_hwnd, bool transparent, bool client_presents)
{
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	// The atlas falls back to the system atlas size when no display size is known yet.
	uint32_t w = sys->display_width != 0 ? sys->display_width : sys->atlas_width;
	uint32_t h = sys->display_height != 0 ? sys->display_height : sys->atlas_height;
	HRESULT hr = create_atlas(sys, r, w, h, true);
	if (FAILED(hr)) {
		service_note_device_lost(sys, hr, "init_client_render_resources/atlas");
		U_LOG_E("Pipeline: failed to create atlas texture (hr=0x%08X)", (unsigned)hr);
		return KVB_ERROR_D3D11;
	}
	U_LOG_W("Pipeline: created atlas-only resources for client (%ux%u)", w, h);

	svc_presenter_input in = {};
	in.workspace_active = sys->workspace_active;
	in.legacy_standalone = sys->legacy_standalone;
	in.app_window = app_hwnd != nullptr;
	in.transparent = transparent;
	in.client_presents = client_presents;
	in.texture_sharing = texture_sharing(sys);
	in.composition = composition_available(sys);
	// With a workspace active under the legacy flag, no window is taken or made, and r.hwnd stays
	// null.
	if (!(sys->workspace_active && sys->legacy_standalone)) {
		r.hwnd = app_hwnd;
		if (r.hwnd == nullptr) {
			const int32_t ret = comp_d3d11_window_create(sys->display_width, sys->display_height, 0, 0, &r.window);
			if (ret != 0 || r.window == nullptr) {
				U_LOG_E("[pipeline] hosted client window create failed (%d) — falling back to the shared "
				        "service-window presenter",
				        (int)ret);
			} else {
				r.hwnd = comp_d3d11_window_get_hwnd(r.window);
				r.own_window = true;
				if (sys->xsysd != nullptr) {
					comp_d3d11_window_set_system_devices(r.window, sys->xsysd);
				}
				// Under a controller the client's own window is created minimized.
				if (sys->workspace_active) {
					ShowWindowAsync(static_cast<HWND>(r.hwnd), SW_MINIMIZE);
				}
				U_LOG_W("[pipeline] hosted client '%s' got its own window hwnd=%p (%s) (#1014)",
				        c->name[0] != '\0' ? c->name : "?", r.hwnd,
				        sys->workspace_active ? "minimized — a controller is driving" : "visible");
			}
		}
	}
	in.window = r.hwnd != nullptr;
	// Without a usable window rectangle, the output takes the atlas size.
	if (!client_rect_size(r.hwnd, &r.width, &r.height)) {
		r.width = w;
		r.height = h;
	}
	// The creation comes after the choice: try the presenter the platform
	// allows, then take the rule's fallback when its objects fail.
	in.creation_ok = true;
	// The first choice assumes every creation succeeds; a failure below asks the rule again with
	// creation_ok false.
	svc_presenter_choice choice = svc_rule_presenter(&in);
	// create_client_texture already releases on most failures; releasing again clears anything a
	// host-memory attempt left.
	if (choice.presenter == SVC_PRESENTER_CLIENT_TEXTURE && !create_client_texture(sys, r, r.width, r.height)) {
		release_client_texture(r);
		in.creation_ok = false;
		choice = svc_rule_presenter(&in);
	} else if (choice.presenter == SVC_PRESENTER_APP_HWND) {
		hr = svc_app_hwnd_chain_create(sys, r);
		// Falls back only when no chain exists. A chain kept after a failed view (E_FAIL) stays on
		// the APP_HWND presenter.
		if (FAILED(hr) && !r.swap_chain) {
			U_LOG_W("[pipeline] swap chain on the app's HWND %p failed (0x%08lx%s) — falling back to the "
			        "service-window presenter",
			        r.hwnd, (unsigned long)hr, hr == E_ACCESSDENIED ? " E_ACCESSDENIED" : "");
			service_note_device_lost(sys, hr, "init_client_render_resources/app_hwnd_swapchain");
			// Drops the window made above, and r.hwnd returns to the app's handle, which may be
			// null.
			if (r.own_window) {
				comp_d3d11_window_destroy(&r.window);
				r.own_window = false;
				r.hwnd = app_hwnd;
			}
			in.creation_ok = false;
			choice = svc_rule_presenter(&in);
		}
	}
	if (choice.opaque_fallback) {
		U_LOG_W("[pipeline] transparent session without shared textures on this platform: presenting opaque");
	}
	if (choice.presenter == SVC_PRESENTER_CLIENT_TEXTURE) {
		U_LOG_W("[pipeline] presenter=CLIENT_TEXTURE hwnd=%p %ux%u (shared texture + service->client fence)",
		        r.hwnd, r.width, r.height);
		if (sys->split_active) {
			U_LOG_W("[pipeline] this presenter weaves on the RENDER adapter (split=0 reason=%s,%s)",
			        "presenter_ineligible", "weave_on_ingest");
		}
	} else if (choice.presenter == SVC_PRESENTER_SERVICE_WINDOW) {
		U_LOG_W("[pipeline] presenter=SERVICE_WINDOW (canvas %ux%u)", r.atlas_width, r.atlas_height);
	}
	// The presenter and its size record what was finally made, not the first choice.
	c->presenter = choice.presenter;
	c->presenter_width = r.width;
	c->presenter_height = r.height;
	return KVB_SUCCESS;
}

kvb_result
init_legacy_regime(d3d11_service_compositor *c, void *app_hwnd, bool transparent)
{
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	// Unlike the workspace regime, a failed window here ends the initialisation.
	if (app_hwnd != nullptr) {
		r.hwnd = app_hwnd;
		U_LOG_W("Using external window handle: %p", app_hwnd);
	} else {
		const int32_t ret = comp_d3d11_window_create(sys->display_width, sys->display_height, 0, 0, &r.window);
		if (ret != 0 || r.window == nullptr) {
			U_LOG_E("Failed to create window for client");
			return KVB_ERROR_D3D11;
		}
		r.own_window = true;
		r.hwnd = comp_d3d11_window_get_hwnd(r.window);
		if (sys->xsysd != nullptr) {
			comp_d3d11_window_set_system_devices(r.window, sys->xsysd);
			U_LOG_W("Passed xsysd to client window for qwerty input");
		}
		U_LOG_W("Created window for client: hwnd=%p (%ux%u)", r.hwnd, sys->display_width, sys->display_height);
	}
	// Without a usable rectangle, the output takes the display size.
	if (client_rect_size(r.hwnd, &r.width, &r.height)) {
		if (r.width != sys->display_width || r.height != sys->display_height) {
			U_LOG_W("Window actual size differs from defaults: %ux%u (was %ux%u)", r.width, r.height,
			        sys->display_width, sys->display_height);
		}
	} else {
		r.width = sys->display_width;
		r.height = sys->display_height;
	}

	svc_presenter_input in = {};
	in.legacy_standalone = true;
	in.app_window = app_hwnd != nullptr;
	// This regime always has a window: the app's or the one just made.
	in.window = true;
	in.transparent = transparent;
	in.texture_sharing = texture_sharing(sys);
	in.composition = composition_available(sys);
	in.creation_ok = true;
	const svc_presenter_choice choice = svc_rule_presenter(&in);
	if (choice.opaque_fallback) {
		// Neither shared textures nor DirectComposition here (Wine): the
		// session shows opaque rather than failing.
		U_LOG_W("transparent output unavailable on this platform (%s) — presenting opaque",
		        in.app_window ? "no cross-process textures" : "no DirectComposition");
	}
	// The shared-texture output makes no service swap chain. Its failure is fatal here, though
	// create_client_texture may still succeed through host memory.
	if (choice.legacy == SVC_RULE_LEGACY_SHARED_TEXTURE) {
		if (!create_client_texture(sys, r, r.width, r.height)) {
			U_LOG_E("#551 transparent output: shared texture/fence create failed: 0x%08lx", (unsigned long)E_FAIL);
			return KVB_ERROR_D3D11;
		}
		U_LOG_W("#551 transparent output: shared %ux%u texture + service→client fence ready (client presents via "
		        "DComp; no service swap chain)",
		        r.width, r.height);
	} else {
		// A transparent service window composes through DirectComposition
		// where the platform has it; otherwise the opaque window chain.
		const bool composed = choice.legacy == SVC_RULE_LEGACY_COMPOSITION;
		// A failed composition output is fatal. A failed window chain is also fatal, with its own
		// message when a window from another process refuses access.
		HRESULT hr = composed ? create_composition_output(sys, r)
		                      : create_window_chain(sys->factory.get(), sys->device.get(), r, 0);
		if (FAILED(hr) && composed) {
			service_note_device_lost(sys, hr, "init_client_render_resources/composition");
			return KVB_ERROR_D3D11;
		}
		if (FAILED(hr)) {
			if (hr == E_ACCESSDENIED && !r.own_window) {
				U_LOG_E("Failed to create swap chain on the app's cross-process HWND (0x%08lx E_ACCESSDENIED): this "
				        "service cannot present into the app's window (rights/integrity mismatch). Run it "
				        "in-process or under the workspace/shell.",
				        (unsigned long)hr);
			} else {
				U_LOG_E("Failed to create swap chain for client: 0x%08lx", (unsigned long)hr);
			}
			service_note_device_lost(sys, hr, "init_client_render_resources/swapchain");
			return KVB_ERROR_D3D11;
		}
		// A chain without a back buffer view cannot present, so that failure ends the
		// initialisation too.
		if (FAILED(hr = svc_refresh_back_buffer(sys, r))) {
			U_LOG_E("Failed to create swap chain for client: 0x%08lx", (unsigned long)hr);
			return KVB_ERROR_D3D11;
		}
	}
	// The atlas takes the system atlas size. adopt_panel_size may replace it at the panel's size
	// right after the processor is made.
	HRESULT hr = create_atlas(sys, r, sys->atlas_width, sys->atlas_height, false);
	if (FAILED(hr)) {
		service_note_device_lost(sys, hr, "init_client_render_resources/atlas_legacy");
		U_LOG_E("Failed to create atlas texture for client: 0x%08lx", (unsigned long)hr);
		return KVB_ERROR_D3D11;
	}
	U_LOG_W("Created stereo render target for client (%ux%u)", sys->atlas_width, sys->atlas_height);
	create_display_processor(c);
	if (r.dp != nullptr) {
		adopt_panel_size(c);
	}
	// The HUD exists only on a service-owned window with a chain. The 16.67 ms seed makes the
	// first frame rate read about 60. The HUD width follows the output width.
	if (r.own_window && r.swap_chain && r.hud == nullptr) {
		r.hud_frame_ms = 16.67;
		r.hud_last_ns = 0;
		if (!u_hud_create(&r.hud, r.width)) {
			U_LOG_W("HUD: creation failed, the window shows none");
		}
	}
	// This regime always ends on the service-window presenter, whichever output was made.
	c->presenter = SVC_PRESENTER_SERVICE_WINDOW;
	c->presenter_width = r.width;
	c->presenter_height = r.height;
	U_LOG_W("Client render resources initialized: view=%ux%u/eye, stereo=%ux%u, output=%ux%u", sys->view_width,
	        sys->view_height, sys->atlas_width, sys->atlas_height, r.width, r.height);
	return KVB_SUCCESS;
}

} // namespace

kvb_result
init_client_render_resources(d3d11_service_compositor *c, void *app_hwnd, bool transparent, bool client_presents)
{
	// Tears down what a previous initialisation made, so each attempt starts empty.
	fini_client_render_resources(c);
	log_color_model_once();
	try {
		d3d11_service_system *sys = c->sys;
		// The legacy regime runs only when legacy_standalone is set and no workspace is active.
		kvb_result ret = sys->workspace_active || !sys->legacy_standalone
		                     ? init_workspace_regime(c, app_hwnd, transparent, client_presents)
		                     : init_legacy_regime(c, app_hwnd, transparent);
		if (ret != KVB_SUCCESS) {
			// A failed regime, or any exception, tears down whatever it had made before returning
			// an error.
			fini_client_render_resources(c);
		}
		return ret;
	} catch (...) {
		U_LOG_E("init_client_render_resources: caught an exception");
		fini_client_render_resources(c);
		return KVB_ERROR_D3D11;
	}
}

void
fini_client_render_resources(d3d11_service_compositor *c)
{
	d3d11_client_render_resources &r = c->render;
	// The processor's display mode is switched off before it is destroyed.
	if (r.dp != nullptr) {
		dp_request_display_mode_checked(r.dp, false, "fini_client_render_resources", __LINE__);
		kvb_dp_d3d11_destroy(&r.dp);
	}
	u_hud_destroy(&r.hud);
	r.hud_texture.reset();
	r.hud_last_ns = 0;
	r.back_buffer_rtv.reset();
	r.crop_srv.reset();
	r.crop_rtv.reset();
	r.crop.reset();
	r.crop_width = r.crop_height = 0;
	svc_compose_target_release(r.compose);
	r.atlas_srv.reset();
	r.atlas_rtv.reset();
	r.atlas.reset();
	r.atlas_width = r.atlas_height = 0;
	release_composition(r);
	release_client_texture(r);
	// The waitable belongs to the swap chain: not closed by us.
	r.latency_waitable = nullptr;
	// The present thread is stopped, waiting up to 1000 ms, before the chain is dropped, so no
	// present still holds it.
	svc_present_thread_destroy(&r.present, 1000);
	if (r.chain_on_output) {
		r.chain_on_output = false;
		g_chains_on_output--;
	}
	r.swap_chain.reset();
	// The window is destroyed after the chain that presents into it.
	if (r.window != nullptr) {
		comp_d3d11_window_destroy(&r.window);
	}
	r.own_window = false;
	r.hwnd = nullptr;
	r.width = r.height = 0;
	c->presenter = SVC_PRESENTER_NONE;
}

ID3D11ShaderResourceView *
service_crop_atlas_for_dp(d3d11_service_compositor *c, uint32_t view_w, uint32_t view_h, uint32_t columns, uint32_t rows, bool flip)
{
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	if (!r.atlas_srv) {
		return nullptr;
	}
	// Zero columns or rows count as 1.
	const uint32_t cols = columns == 0 ? 1 : columns;
	const uint32_t rws = rows == 0 ? 1 : rows;
	const uint32_t W = view_w * cols;
	const uint32_t H = view_h * rws;
	// Without a flip, an atlas already exactly view size times tiles is handed over as it is. A
	// zero product also returns the atlas.
	if (!flip && W == r.atlas_width && H == r.atlas_height) {
		return r.atlas_srv.get();
	}
	if (W == 0 || H == 0) {
		return r.atlas_srv.get();
	}
	// The crop texture is remade only when its size changes. Example: a 3840x2160 atlas with
	// 1280x720 views in 2x1 gives a 2560x720 crop. A creation failure hands back the uncropped
	// atlas.
	if (r.crop_width != W || r.crop_height != H) {
		r.crop_srv.reset();
		r.crop_rtv.reset();
		r.crop.reset();
		r.crop_width = r.crop_height = 0;
		const D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
		                                                  D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
		if (FAILED(sys->device->CreateTexture2D(&d, nullptr, r.crop.put())) ||
		    FAILED(sys->device->CreateShaderResourceView(r.crop.get(), nullptr, r.crop_srv.put())) ||
		    FAILED(sys->device->CreateRenderTargetView(r.crop.get(), nullptr, r.crop_rtv.put()))) {
			r.crop_srv.reset();
			r.crop_rtv.reset();
			r.crop.reset();
			return r.atlas_srv.get();
		}
		r.crop_width = W;
		r.crop_height = H;
		U_LOG_D("Crop-blit: created %ux%u staging texture (atlas=%ux%u, content=%ux%u/view)", W, H, r.atlas_width,
		        r.atlas_height, view_w, view_h);
	}
	// At most 8 tiles are copied: a 3x3 grid copies its first 8.
	const uint32_t tiles = std::min<uint32_t>(cols * rws, 8);
	svc_context_lock guard(sys);
	ID3D11DeviceContext *ctx = sys->context.get();
	svc_layer_pipeline *p = sys->pipeline;
	// The flip is drawn only when the pipeline has blit shaders. Otherwise each tile is copied
	// straight, without turning it over.
	const bool blit = flip && p != nullptr && p->blit_vs && p->blit_ps;
	for (uint32_t i = 0; i < tiles; i++) {
		const svc_crop_copy cc = svc_rule_crop_copy(i, cols, rws, r.atlas_width, r.atlas_height, view_w, view_h);
		if (blit) {
			svc_blit_cb cb = {};
			cb.src_rect[0] = static_cast<float>(cc.src_x);
			// The source rectangle starts at the tile's bottom row and has a negative height, so
			// the blit reads it upside down: src_y 0 with view_h 720 gives y 720 and height -720.
			cb.src_rect[1] = static_cast<float>(cc.src_y + view_h);
			cb.src_rect[2] = static_cast<float>(view_w);
			cb.src_rect[3] = -static_cast<float>(view_h);
			cb.dst_offset[0] = static_cast<float>(cc.dst_x);
			cb.dst_offset[1] = static_cast<float>(cc.dst_y);
			cb.src_size[0] = static_cast<float>(r.atlas_width);
			cb.src_size[1] = static_cast<float>(r.atlas_height);
			cb.dst_size[0] = static_cast<float>(W);
			cb.dst_size[1] = static_cast<float>(H);
			cb.dst_rect_wh[0] = static_cast<float>(view_w);
			cb.dst_rect_wh[1] = static_cast<float>(view_h);
			cb.corner_aspect = 1.0f;
			svc_draw_blit(ctx, p, r.crop_rtv.get(), W, H, r.atlas_srv.get(), cb, false, SVC_BLEND_OPAQUE);
		} else {
			const D3D11_BOX box = {cc.src_x, cc.src_y, 0, cc.src_x + cc.w, cc.src_y + cc.h, 1};
			ctx->CopySubresourceRegion(r.crop.get(), 0, cc.dst_x, cc.dst_y, 0, r.atlas.get(), 0, &box);
		}
	}
	return r.crop_srv.get();
}

bool
svc_standalone_present(d3d11_service_compositor *c,
                       ID3D11ShaderResourceView *input,
                       uint32_t view_w,
                       uint32_t view_h,
                       uint32_t columns,
                       uint32_t rows)
{
	d3d11_service_system *sys = c->sys;
	d3d11_client_render_resources &r = c->render;
	// Returns false without a chain or back buffer view, so the caller does not count the frame as
	// presented.
	if (!r.swap_chain || !r.back_buffer_rtv) {
		return false;
	}
	// While the user drags or sizes the window, it waits for the window's paint first.
	if (r.own_window && comp_d3d11_window_is_in_size_move(r.window)) {
		comp_d3d11_window_wait_for_paint(r.window);
	}
	DXGI_SWAP_CHAIN_DESC1 desc = {};
	r.swap_chain->GetDesc1(&desc);
	{
		svc_context_lock guard(sys);
		ID3D11DeviceContext *ctx = sys->context.get();
		// Weaving needs both a processor and an input view. Otherwise the atlas is copied, clipped
		// to the smaller of its size and the buffer's.
		if (r.dp != nullptr && input != nullptr) {
			ID3D11RenderTargetView *rtv = r.back_buffer_rtv.get();
			ctx->OMSetRenderTargets(1, &rtv, nullptr);
			D3D11_VIEWPORT vp = {0.0f, 0.0f, static_cast<float>(desc.Width), static_cast<float>(desc.Height), 0.0f, 1.0f};
			ctx->RSSetViewports(1, &vp);
			// The start of the present, and the latency this client's
			// harness measured lately, handed to its DP.
			comp_weave_latency *gov = &r.weave_latency.h;
			const uint64_t begin = comp_weave_latency_mark_present_begin(gov, "standalone", 0, 0);
			const uint64_t latency = comp_weave_latency_recent_latency_ns_at(gov, begin);
			gov->handed_latency_ns = latency;
			gov->handed_latency_qpc = begin;
			// The processor gets the measured latency and the display period derived from the
			// refresh rate.
			kvb_dp_d3d11_set_frame_timing(r.dp, latency, svc_rule_display_period_ns(sys->refresh_hz));
			// The whole back buffer is the output rectangle.
			kvb_dp_d3d11_process_atlas(r.dp, ctx, input, view_w, view_h, columns, rows, DXGI_FORMAT_R8G8B8A8_UNORM,
			                           desc.Width, desc.Height, 0, 0, desc.Width, desc.Height);
			if (comp_frame_witness_enabled(&g_standalone_witness)) {
				// A commit whose content did not move is a repaint.
				comp_frame_witness_note_weave(&g_standalone_witness, c->content_commits == r.witness_commits,
				                              sys->hw_3d);
				r.witness_commits = c->content_commits;
			}
			ID3D11RenderTargetView *none = nullptr;
			// Unbinds the back buffer so the context holds no view of it after the weave.
			ctx->OMSetRenderTargets(1, &none, nullptr);
		} else if (r.atlas) {
			// Without a display processor the atlas is shown as it is.
			com_ref<ID3D11Texture2D> bb;
			if (SUCCEEDED(r.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put())))) {
				const D3D11_BOX box = {0, 0, 0, std::min(r.atlas_width, desc.Width), std::min(r.atlas_height, desc.Height), 1};
				ctx->CopySubresourceRegion(bb.get(), 0, 0, 0, 0, r.atlas.get(), 0, &box);
			}
		}
	}

	kvb_eye_positions eyes = {};
	// Eye positions go to the HUD only when the processor reports them.
	d3d11_service_render_hud(sys, r, r.dp != nullptr && svc_dp_eye_positions(r.dp, &eyes) ? &eyes : nullptr);
	{
		std::lock_guard<std::mutex> guard(g_screenshot_mutex);
		svc_screenshot_trigger_poll(&g_screenshot, svc_screenshot_default_ops(), &sys->base);
	}
	if (svc_log_present_ns()) {
		const int64_t now = os_monotonic_get_ns();
		// The exchange is process-wide, so dt measures from the previous standalone present of any
		// client.
		const int64_t last = g_last_present_ns.exchange(now);
		if (last != 0) {
			U_LOG_I("[PRESENT_NS] client=%p dt_ns=%lld", static_cast<void *>(c), static_cast<long long>(now - last));
		}
	}

	// The transparent output: the woven frame into the next free slice of
	// three, and the fence the client waits on moved to it.
	if (r.client_texture && r.client_texture_fence && sys->context4) {
		uint32_t slice = 0;
		// The rule picks the slice from the counter and the fence's completed value. When it gives
		// none, this frame is not handed to the client.
		if (svc_rule_client_slice_next(r.client_texture_counter, r.client_texture_fence->GetCompletedValue(), &slice)) {
			com_ref<ID3D11Texture2D> bb;
			if (SUCCEEDED(r.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put())))) {
				svc_context_lock guard(sys);
				const D3D11_BOX box = {0, 0, 0, std::min(desc.Width, r.client_texture_width),
				                       std::min(desc.Height, r.client_texture_height), 1};
				sys->context->CopySubresourceRegion(r.client_texture.get(), slice, 0, 0, 0, bb.get(), 0, &box);
				// The counter rises before the signal, so fence value N marks the Nth copied
				// frame.
				r.client_texture_counter++;
				sys->context4->Signal(r.client_texture_fence.get(), r.client_texture_counter);
			}
		}
	}

	bool presented = false;
	const int64_t start = os_monotonic_get_ns();
	for (;;) {
		// DO_NOT_WAIT returns at once while earlier frames are queued. That case is retried every
		// 1 ms for up to 50 ms and then the frame is dropped. Under the test switch, the first
		// successful present is turned into one device removal.
		HRESULT hr = svc_present(sys, r.swap_chain.get(), 1, DXGI_PRESENT_DO_NOT_WAIT);
		if (SUCCEEDED(hr) && hr != DXGI_ERROR_WAS_STILL_DRAWING && u_test_switch_num(U_TEST_SWITCH_FAKE_DEVICE_REMOVED) == 1 &&
		    !g_fake_removal_spent.exchange(true)) {
			U_LOG_W("HVN_TEST_FAKE_DEVICE_REMOVED=%d: injecting DXGI_ERROR_DEVICE_REMOVED on this %s (test)", 1,
			        "present");
			hr = DXGI_ERROR_DEVICE_REMOVED;
		}
		// Every result goes through the device-loss check, including the injected one.
		service_note_device_lost(sys, hr, "standalone_present");
		if (hr != DXGI_ERROR_WAS_STILL_DRAWING) {
			presented = SUCCEEDED(hr);
			break;
		}
		if (os_monotonic_get_ns() - start >= 50000000) {
			U_LOG_EVERY_NS(1000000000LL, static_cast<int64_t>(os_monotonic_get_ns()), U_LOGGING_WARN,
			               "standalone present: frame dropped after 50 ms — DWM not consuming flips (#924)");
			break;
		}
		Sleep(1);
	}
	// Latency and frame witness count only frames that were actually presented.
	if (presented) {
		const comp_present_chain pc = comp_present_chain_from_dxgi(r.swap_chain.get());
		comp_weave_latency_on_present(&r.weave_latency.h, "standalone", &pc, nullptr);
		if (comp_frame_witness_enabled(&g_standalone_witness)) {
			comp_frame_witness_count_present(&g_standalone_witness, "standalone", os_monotonic_get_ns());
		}
	}
	// A composed window shows the new buffer once its device commits.
	if (r.dcomp_device) {
		r.dcomp_device->Commit();
	}
	// A service-owned window is told of the frame. Otherwise only a successful present waits on
	// the compositor clock.
	if (r.own_window) {
		comp_d3d11_window_signal_frame_presented(r.window);
	} else if (presented) {
		// Paced by the compositor clock, for at most 16 ms (two periods of
		// 8.33 ms); where the platform lacks that wait it is not looked for
		// again.
		if (!comp_weave_latency_wait_compositor_clock(8333333ull)) {
			U_LOG_ONCE_W("standalone present: compositor-clock wait unavailable — skipping DWM pacing (bounded-wait rule, "
			             "#925)");
		}
	}
	return presented;
}

void
svc_reverse_hot_switch(d3d11_service_compositor *c)
{
	d3d11_client_render_resources &r = c->render;
	U_LOG_I("Reverse hot-switch: tearing down standalone resources");
	// The flag is cleared first, so this teardown runs once per request.
	c->reverse_hot_switch_pending = false;
	if (r.dp != nullptr) {
		// A zone mask published for this client goes with it.
		(void)kvb_dp_d3d11_clear_local_zone_mask(r.dp);
		dp_request_display_mode_checked(r.dp, false, "svc_reverse_hot_switch", __LINE__);
		kvb_dp_d3d11_destroy(&r.dp);
	}
	// The present thread is stopped before the chain is released under the context lock. The
	// render targets are unbound there so the context keeps no reference to the back buffer. The
	// atlas and the client texture are left in place.
	svc_present_thread_destroy(&r.present, 1000);
	{
		svc_context_lock guard(c->sys);
		c->sys->context->OMSetRenderTargets(0, nullptr, nullptr);
		r.back_buffer_rtv.reset();
		r.latency_waitable = nullptr;
		release_composition(r);
		if (r.chain_on_output) {
			r.chain_on_output = false;
			g_chains_on_output--;
		}
		r.swap_chain.reset();
	}
	u_hud_destroy(&r.hud);
	r.hud_texture.reset();
	r.hud_last_ns = 0;
	if (r.own_window && r.window != nullptr) {
		comp_d3d11_window_destroy(&r.window);
		U_LOG_I("[TRANSITION] reverse hot-switch: destroyed the client's runtime-owned window");
	}
	r.own_window = false;
	r.window = nullptr;
	void *app = c->app_hwnd;
	r.hwnd = nullptr;
	// The app's window is hidden only while the handle still names a window.
	if (app != nullptr && IsWindow(static_cast<HWND>(app))) {
		ShowWindowAsync(static_cast<HWND>(app), SW_HIDE);
	}
	U_LOG_I("Reverse hot-switch: done — back to export mode");
}

HRESULT
svc_app_hwnd_chain_create(d3d11_service_system *sys, d3d11_client_render_resources &r)
{
	// The device and factory the service window presents on.
	ID3D11Device *device = service_split_present_device(sys);
	IDXGIFactory2 *factory = svc_out_factory(sys);
	// Asks first for a latency-waitable chain and retries without the flag when refused.
	HRESULT hr = create_window_chain(factory, device, r, DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT);
	if (FAILED(hr)) {
		U_LOG_W("[pipeline] waitable swap chain on app HWND %p refused (0x%08lx) — retrying unpaced", r.hwnd,
		        (unsigned long)hr);
		hr = create_window_chain(factory, device, r, 0);
	}
	if (FAILED(hr)) {
		r.swap_chain.reset();
		return hr;
	}
	// A chain is on the output only when its device is the scanout device and not the service
	// device. The counter moves by the change alone, so repeated creation keeps it exact.
	const bool on_output = device == sys->scanout_device.get() && device != sys->device.get();
	if (on_output != r.chain_on_output) {
		r.chain_on_output = on_output;
		g_chains_on_output += on_output ? 1 : -1;
	}
	// On E_FAIL here the chain is kept, so init_workspace_regime stays on the APP_HWND presenter.
	if (!svc_out_chain_refresh_rtv(sys, r.swap_chain.get(), device, r.back_buffer_rtv.put(), "app_hwnd_chain_create")) {
		// The chain stays (its view is made again on a resize); the frame
		// finds no view and presents nothing.
		return E_FAIL;
	}
	com_ref<IDXGISwapChain2> chain2;
	// The waitable is taken only after the maximum latency is set. When either call fails it stays
	// null and the chain is unpaced.
	if (SUCCEEDED(r.swap_chain->QueryInterface(__uuidof(IDXGISwapChain2), reinterpret_cast<void **>(chain2.put()))) &&
	    SUCCEEDED(chain2->SetMaximumFrameLatency(app_hwnd_max_frame_latency()))) {
		r.latency_waitable = chain2->GetFrameLatencyWaitableObject();
	}
	if (r.latency_waitable != nullptr) {
		U_LOG_W("[pipeline] presenter=APP_HWND hwnd=%p %ux%u (waitable, max latency %u)", r.hwnd, r.width, r.height,
		        app_hwnd_max_frame_latency());
	} else {
		U_LOG_W("[pipeline] presenter=APP_HWND hwnd=%p %ux%u (UNPACED — watchdog only)", r.hwnd, r.width, r.height);
	}
	return S_OK;
}

void
svc_app_hwnd_chain_release(d3d11_client_render_resources &r)
{
	// A present in flight holds the chain until it returns.
	svc_present_thread_wait_idle(r.present, 1000);
	r.back_buffer_rtv.reset();
	if (r.latency_waitable != nullptr) {
		// The waitable handle is closed on this path.
		CloseHandle(r.latency_waitable);
		r.latency_waitable = nullptr;
	}
	if (r.chain_on_output) {
		r.chain_on_output = false;
		g_chains_on_output--;
	}
	r.swap_chain.reset();
}

int32_t
svc_chains_on_output(void)
{
	// The number of client chains currently presenting on the scanout device.
	return g_chains_on_output.load();
}
