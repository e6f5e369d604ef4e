// The service's system compositor: the service device, the atlas geometry,
// the device-loss latch and the fixed-order teardown.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_multi.h"
#include "comp_d3d11_service_shaders.h"

#include "comp_dp_factory.h"
#include "comp_xbridge.h"
#include "d3d_dxgi_adapters.h"
#include "d3d_dxgi_factory.h"
#include "ipc_transport_d3d11.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_guard.h"
#include "u_logging.h"
#include "u_system.h"

#include <d3d10.h>

#include <stdio.h>
#include <string.h>

namespace {

// Read once through the options, with the service's own truth rule.
bool
legacy_standalone()
{
	static u_debug_once_string slot;
	// The once-slot means the option string is read on the first call only. Later calls apply the
	// rule to the stored string.
	return svc_rule_legacy_standalone(u_debug_once_string_get(&slot, "HVN_LEGACY_STANDALONE", nullptr));
}

float
primary_refresh_hz()
{
	// 60 Hz is the result when no display mode can be read. It is also the fallback handed to the
	// rule for an unusable reported rate.
	float hz = 60.0f;
	DEVMODEW mode = {};
	mode.dmSize = sizeof(mode);
	// Point (0, 0) with MONITOR_DEFAULTTOPRIMARY selects the primary monitor, whose top-left
	// corner is the desktop origin.
	HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
	MONITORINFOEXW info = {};
	info.cbSize = sizeof(info);
	if (monitor != nullptr && GetMonitorInfoW(monitor, &info) &&
	    EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode)) {
		return svc_rule_refresh_hz(static_cast<float>(mode.dmDisplayFrequency), hz);
	}
	// Second attempt with a null device name, which asks for the current display settings without
	// a named monitor.
	if (EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode)) {
		hz = svc_rule_refresh_hz(static_cast<float>(mode.dmDisplayFrequency), hz);
	}
	return hz;
}

// The adapter the service ingests on, compared with DXGI's own choice.
com_ref<IDXGIAdapter>
choose_adapter(d3d11_service_system *sys)
{
	// The panel's desktop origin and the first screen's pixel size guide the choice. Without a
	// head device both sizes stay 0.
	int32_t x = sys->base.info.panel_desktop_x;
	int32_t y = sys->base.info.panel_desktop_y;
	uint32_t w = 0;
	uint32_t h = 0;
	if (sys->head != nullptr && sys->head->hmd != nullptr) {
		w = sys->head->hmd->screens[0].width_pixels;
		h = sys->head->hmd->screens[0].height_pixels;
	}
	render_adapter_choice choice = getRenderAdapter(x, y, w, h, D3D_FEATURE_LEVEL_11_0, U_LOGGING_INFO);
	// A null adapter here leads to the unresolved warning below, and create_device then falls back
	// to the hardware driver type.
	com_ref<IDXGIAdapter> adapter(reinterpret_cast<IDXGIAdapter *>(choice.adapter));

	DXGI_ADAPTER_DESC1 dxgi_desc = {};
	bool dxgi_known = false;
	// The factory that enumerated the chosen adapter answers DXGI's own pick
	// as well as a new one would; a new factory costs a full adapter
	// enumeration (hundreds of milliseconds under Wine), so one is made only
	// when there is no adapter to ask.
	com_ref<IDXGIFactory6> f6;
	// Short-circuit order: a new factory is made only when there is no adapter, or its parent does
	// not expose IDXGIFactory6.
	if ((adapter && SUCCEEDED(adapter->GetParent(__uuidof(IDXGIFactory6), reinterpret_cast<void **>(f6.put())))) ||
	    SUCCEEDED(d3d_dxgi_factory(&__uuidof(IDXGIFactory6), reinterpret_cast<void **>(f6.put())))) {
		com_ref<IDXGIAdapter1> first;
		// Index 0 by high-performance preference is DXGI's own pick. Its description is used only
		// for the comparison in the log.
		if (SUCCEEDED(f6->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
		                                             __uuidof(IDXGIAdapter1),
		                                             reinterpret_cast<void **>(first.put()))) &&
		    SUCCEEDED(first->GetDesc1(&dxgi_desc))) {
			dxgi_known = true;
		}
	}
	DXGI_ADAPTER_DESC desc = {};
	// This comparison only logs; the returned adapter is never replaced by DXGI's pick, even when
	// they diverge.
	if (adapter && SUCCEEDED(adapter->GetDesc(&desc))) {
		// Adapters are compared by LUID, with both halves required to match.
		const bool same = dxgi_known && dxgi_desc.AdapterLuid.LowPart == desc.AdapterLuid.LowPart &&
		                  dxgi_desc.AdapterLuid.HighPart == desc.AdapterLuid.HighPart;
		U_LOG_W("ADR-037 service ingest adapter: '%ls' LUID=%08lx:%08lx (%s); DXGI HIGH_PERFORMANCE picks '%ls' — "
		        "%s (#1153)",
		        desc.Description, (unsigned long)desc.AdapterLuid.HighPart, (unsigned long)desc.AdapterLuid.LowPart,
		        choice.reason, dxgi_known ? dxgi_desc.Description : L"<unavailable>",
		        !dxgi_known ? "unverified" : (same ? "MATCH" : "DIVERGES"));
		// A forced choice logs an extra warning but is used as is.
		if (choice.forced) {
			U_LOG_W("ADR-037 §7: the service INGEST device was FORCED by HVN_D3D_FORCE_GPU (%s). Clients that do "
			        "not carry the same override will ingest ACROSS adapters — intended for measurement, "
			        "proceeding (#1153)",
			        choice.reason);
		}
	} else if (!adapter) {
		U_LOG_W("ADR-037 service ingest adapter: UNRESOLVED (%s) — falling back to D3D_DRIVER_TYPE_HARDWARE (#1153)",
		        choice.reason);
	}
	return adapter;
}

// The device, multithread protection, the optional newer interfaces,
// LUID and factory. False (logged) when no usable device came out.
bool
create_device(d3d11_service_system *sys, IDXGIAdapter *adapter)
{
	// Feature level 11.1 is tried before 11.0; the first one the adapter supports is used.
	const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	// D3D11CreateDevice requires D3D_DRIVER_TYPE_UNKNOWN when an adapter is passed. With a null
	// adapter the hardware driver type picks the default adapter. BGRA support is requested at
	// creation.
	HRESULT hr = D3D11CreateDevice(adapter, adapter != nullptr ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE,
	                               nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2, D3D11_SDK_VERSION,
	                               sys->device.put(), nullptr, sys->context.put());
	if (FAILED(hr)) {
		U_LOG_E("Failed to create D3D11 device: 0x%08lx", (unsigned long)hr);
		return false;
	}
	com_ref<ID3D10Multithread> mt;
	if (SUCCEEDED(sys->device->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void **>(mt.put())))) {
		// Makes calls on this device's immediate context serialise across threads.
		mt->SetMultithreadProtected(TRUE);
		U_LOG_I("D3D11 multithread protection enabled");
	} else {
		U_LOG_W("D3D11 multithread protection not available");
	}

	// The newer interfaces carry the shared fences. A platform without them
	// (Wine's D3D11) still composes: sessions then synchronise without fences.
	const bool has5 = SUCCEEDED(
	    sys->device->QueryInterface(__uuidof(ID3D11Device5), reinterpret_cast<void **>(sys->device5.put())));
	const bool has4 = SUCCEEDED(
	    sys->context->QueryInterface(__uuidof(ID3D11DeviceContext4), reinterpret_cast<void **>(sys->context4.put())));
	// Shared fences need both interfaces. If only one was obtained it is released too, so device5
	// and context4 are either both set or both null.
	sys->fences = has5 && has4;
	if (!sys->fences) {
		// The static once_flag prints this warning only once per process, even across several
		// systems.
		static std::once_flag once;
		std::call_once(once, [&] {
			U_LOG_W("[FENCE] the service device has no %s: running on the base interfaces, shared fences off",
			        !has5 ? "ID3D11Device5" : "ID3D11DeviceContext4");
		});
		sys->device5.reset();
		sys->context4.reset();
	}

	com_ref<IDXGIDevice> dxgi_device;
	com_ref<IDXGIAdapter> dxgi_adapter;
	DXGI_ADAPTER_DESC desc = {};
	if (SUCCEEDED(sys->device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void **>(dxgi_device.put()))) &&
	    SUCCEEDED(dxgi_device->GetAdapter(dxgi_adapter.put())) && SUCCEEDED(dxgi_adapter->GetDesc(&desc))) {
		// The adapter LUID is published in the system info so D3D clients can pick the same GPU.
		// The valid flag tells them whether it can be used.
		memcpy(sys->base.info.client_d3d_device_luid, &desc.AdapterLuid, sizeof(desc.AdapterLuid));
		sys->base.info.client_d3d_device_luid_valid = true;
		U_LOG_I("D3D11 service compositor using adapter LUID: %08lx-%08lx", (unsigned long)desc.AdapterLuid.HighPart,
		        (unsigned long)desc.AdapterLuid.LowPart);
	} else {
		sys->base.info.client_d3d_device_luid_valid = false;
		U_LOG_W("Failed to get adapter LUID, D3D clients may use wrong GPU");
	}
	// The factory comes from the device's own adapter. Failing to get it fails creation, and the
	// caller frees the half-built system.
	hr = dxgi_adapter ? dxgi_adapter->GetParent(__uuidof(IDXGIFactory4), reinterpret_cast<void **>(sys->factory.put()))
	                  : E_NOINTERFACE;
	if (FAILED(hr)) {
		U_LOG_E("Failed to get DXGI factory: 0x%08lx", (unsigned long)hr);
		return false;
	}
	return true;
}

void
fill_info(d3d11_service_system *sys)
{
	kvb_system_compositor_info &info = sys->base.info;
	info.max_layers = KVB_MAX_LAYERS;
	info.supported_blend_modes[0] = 1; // opaque
	info.supported_blend_modes[1] = 3; // alpha blend
	info.supported_blend_mode_count = 2;

	// Two views are assumed unless the head device reports a nonzero view count.
	uint32_t view_count = 2;
	uint32_t max_w = 0;
	uint32_t max_h = 0;
	if (sys->head != nullptr) {
		if (sys->head->hmd != nullptr && sys->head->hmd->view_count != 0) {
			view_count = sys->head->hmd->view_count;
		}
		// Takes the largest atlas width and the largest atlas height over the rendering modes, up
		// to KVB_MAX_RENDERING_MODES. The two maxima may come from different modes.
		for (uint32_t i = 0; i < sys->head->rendering_mode_count && i < KVB_MAX_RENDERING_MODES; i++) {
			const kvb_rendering_mode &m = sys->head->rendering_modes[i];
			max_w = m.atlas_width_pixels > max_w ? m.atlas_width_pixels : max_w;
			max_h = m.atlas_height_pixels > max_h ? m.atlas_height_pixels : max_h;
		}
	}
	// With no usable mode size, the current atlas size is used. For the placeholder geometry with
	// 2 columns and 1 row, that is 1920 x 1080.
	if (max_w == 0 || max_h == 0) {
		max_w = sys->atlas_width;
		max_h = sys->atlas_height;
	}
	info.max_atlas_width = max_w;
	info.max_atlas_height = max_h;
	// Each view is recommended an equal share of the atlas width at full height, and may go up to
	// twice that. For example, max_w 3840 with two views gives 1920 recommended and 3840 max.
	// Views past KVB_MAX_VIEWS are skipped.
	for (uint32_t v = 0; v < view_count && v < KVB_MAX_VIEWS; v++) {
		info.views[v].recommended.width_pixels = max_w / view_count;
		info.views[v].recommended.height_pixels = max_h;
		info.views[v].recommended.sample_count = 1;
		info.views[v].max.width_pixels = 2 * (max_w / view_count);
		info.views[v].max.height_pixels = 2 * max_h;
		info.views[v].max.sample_count = 1;
	}
	// The scale and the panel pixel size are set only for a nonzero display size, which avoids
	// dividing by zero.
	if (sys->display_width != 0 && sys->display_height != 0) {
		info.recommended_view_scale_x = static_cast<float>(sys->view_width) / static_cast<float>(sys->display_width);
		info.recommended_view_scale_y =
		    static_cast<float>(sys->view_height) / static_cast<float>(sys->display_height);
		info.display_pixel_width = sys->display_width;
		info.display_pixel_height = sys->display_height;
	}
}

void
system_free(d3d11_service_system *sys)
{
	// Order: CPU-side pipeline and split resources, then capture, then factory and probe staging,
	// then context and device last. The probe staging release still receives the live device.
	delete sys->pipeline;
	sys->pipeline = nullptr;
	service_split_destroy(sys);
	// Capture is torn down only if its mailbox init succeeded, and it is detached before the
	// mailbox is finished.
	if (sys->capture_ready) {
		mcp_capture_detach();
		mcp_capture_mailbox_fini(&sys->capture);
		sys->capture_ready = false;
	}
	sys->factory.reset();
	d3d11_release_probe_staging(sys, sys->device.get());
	if (sys->context) {
		// ClearState unbinds everything from the context, and Flush submits pending commands
		// before the last references drop.
		sys->context->ClearState();
		sys->context->Flush();
	}
	sys->context4.reset();
	sys->context.reset();
	sys->device5.reset();
	sys->device.reset();
	// Also runs after a failed creation, so each step must cope with members that were never set.
	delete sys;
}

void
system_destroy(kvb_system_compositor *xsysc)
{
	d3d11_service_system *sys = svc_system(xsysc);
	try {
		U_LOG_I("Destroying D3D11 service system compositor");
		// No bridge copy is waited for while the render thread stops.
		if (sys->split_bridge != nullptr) {
			comp_xbridge_quiesce(sys->split_bridge);
		}
		// The multi compositor is destroyed before system_free releases the device it draws with.
		multi_compositor_destroy(&sys->multi);
		system_free(sys);
	} catch (...) {
		U_LOG_E("system_destroy: caught an exception");
	}
}

bool
system_request_mode_flip(kvb_system_compositor *xsysc, int32_t target)
{
	return comp_d3d11_service_workspace_request_mode_flip(xsysc, static_cast<uint32_t>(target));
}

bool
system_set_view_rig(kvb_system_compositor *xsysc, const kvb_view_rig *rig)
{
	return comp_d3d11_service_set_workspace_view_rig(xsysc, rig);
}

kvb_result
system_set_z_order(kvb_system_compositor *, kvb_compositor *, int64_t)
{
	return KVB_SUCCESS;
}

} // namespace

bool
service_note_device_lost(d3d11_service_system *sys, HRESULT hr, const char *site)
{
	// Only HRESULTs the rule counts as device loss set the latch. Anything else returns false, so
	// the caller handles that failure itself.
	if (sys == nullptr || !svc_rule_is_device_loss(hr)) {
		return false;
	}
	uint8_t expected = 0;
	// The compare-exchange from 0 to 1 lets exactly one caller record the reason and log it. Every
	// later or racing caller returns true without touching lost_reason.
	if (!sys->device_lost.compare_exchange_strong(expected, 1)) {
		return true; // someone else recorded it
	}
	// The device's own removed reason is preferred. When it reports S_OK, the HRESULT seen at the
	// call site is stored instead.
	HRESULT reason = sys->device ? sys->device->GetDeviceRemovedReason() : S_OK;
	if (reason == S_OK) {
		reason = hr;
	}
	sys->lost_reason = reason;
	sys->lost_time_ns = os_monotonic_get_ns();
	U_LOG_E("[DEVICE_REMOVED] hr=0x%08lX reason=0x%08lX device=%s site=%s — the display processor will not be "
	        "touched again; the service will exit for relaunch",
	        (unsigned long)hr, (unsigned long)reason, "service", site != nullptr ? site : "?");
	return true;
}

void
svc_update_tiles_from_mode(d3d11_service_system *sys)
{
	// The tiling comes from the head device through the rule, and the views split the atlas
	// evenly. For example, a 3840 x 2160 atlas in 2 columns and 1 row gives 1920 x 2160 views.
	// With a zero atlas dimension the previous view size is kept.
	svc_rule_tiles(sys->head, &sys->tile_columns, &sys->tile_rows);
	if (sys->atlas_width != 0 && sys->atlas_height != 0) {
		sys->view_width = sys->atlas_width / sys->tile_columns;
		sys->view_height = sys->atlas_height / sys->tile_rows;
	}
}

// The service can run another system compositor (the null one): ours is the
// one whose destroy is ours.
extern "C" bool
comp_d3d11_service_is_d3d11_service(kvb_system_compositor *xsysc)
{
	// Compares function pointers: only systems built by comp_d3d11_service_create_system, which
	// sets destroy to system_destroy, pass.
	return xsysc != nullptr && xsysc->destroy == system_destroy;
}

extern "C" bool
comp_d3d11_service_workspace_request_mode_flip(kvb_system_compositor *xsysc, uint32_t target)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_system *sys = xsysc != nullptr ? svc_system(xsysc) : nullptr;
	if (sys == nullptr) {
		U_LOG_W("[mode_flip] hook: xsysc=NULL — returning false (caller falls back to legacy)");
		return false;
	}
	// With no multi compositor nothing can perform the flip, so false tells the caller to use its
	// own path.
	if (sys->multi == nullptr) {
		U_LOG_W("[mode_flip] hook: target=%u — sys=%p multi_comp=%p — returning false", target,
		        static_cast<void *>(sys), static_cast<void *>(sys->multi));
		return false;
	}
	U_LOG_W("[mode_flip] hook: queueing request_mode_flip(target=%u) from controller session", target);
	service_ws_cmd cmd = {};
	cmd.type = SERVICE_WS_CMD_MODE_FLIP;
	cmd.target_mode = target;
	// The flip is only queued for the workspace; true means it was submitted, not that it was
	// applied.
	service_ws_cmd_submit(sys, &cmd);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_set_workspace_view_rig(kvb_system_compositor *xsysc, const kvb_view_rig *rig)
try {
	U_GUARD_TEST_POINT();
	if (xsysc == nullptr) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	// The rig is stored as its kind followed by raw bytes. The assertion ties the struct size to
	// the stored array so the byte copy below lines up.
	static_assert(sizeof(kvb_view_rig) == 4 + sizeof(sys->rig), "a view rig is its kind and 56 bytes");
	// One lock covers rig_type and rig, so the kind and its bytes change together.
	std::lock_guard<std::mutex> guard(sys->rig_mutex);
	// A null rig clears the override: kind 0 and every byte zero.
	if (rig == nullptr) {
		sys->rig_type = 0;
		memset(sys->rig, 0, sizeof(sys->rig));
	} else {
		sys->rig_type = rig->kind;
		// Offset 4 skips the kind field that the assertion accounts for.
		memcpy(sys->rig, reinterpret_cast<const uint8_t *>(rig) + 4, sizeof(sys->rig));
	}
	U_LOG_I("[view_rig] workspace override %s (type=%d)", rig != nullptr ? "set" : "cleared",
	        static_cast<int>(sys->rig_type));
	return true;
}
U_GUARD_CATCH(false)

extern "C" kvb_result
comp_d3d11_service_create_system(kvb_device *head,
                                 kvb_system_devices *xsysd,
                                 kvb_system *xsys,
                                 kvb_system_compositor **out_xsysc)
try {
	U_GUARD_TEST_POINT();
	*out_xsysc = nullptr;
	d3d11_service_system *sys = nullptr;
	try {
		U_LOG_I("Creating D3D11 service system compositor (xsysd=%p usys=%p)", static_cast<void *>(xsysd),
		        static_cast<void *>(xsys));
		sys = new d3d11_service_system();
		// base is zeroed after construction, so every hook and info field reads null or 0 until it
		// is set below.
		memset(&sys->base, 0, sizeof(sys->base));
		sys->head = head;
		sys->xsys = xsys;
		// The service's system is a u_system: its broadcast sink reaches every
		// session.
		sys->broadcast = xsys != nullptr ? &reinterpret_cast<u_system *>(xsys)->broadcast : nullptr;
		sys->hw_3d = true;
		sys->last_3d_mode = 1;

		sys->legacy_standalone = legacy_standalone();
		U_LOG_W("[pipeline] %s (HVN_LEGACY_STANDALONE=%s)",
		        sys->legacy_standalone ? "LEGACY standalone path — per-client window/swap chain/DP"
		                               : "always-on multi-compositor — one DP per panel, render thread presents",
		        sys->legacy_standalone ? "1" : "0");

		// Placeholder geometry until a display processor reports the panel.
		sys->display_width = 1920;
		sys->display_height = 1080;
		svc_rule_tiles(head, &sys->tile_columns, &sys->tile_rows);
		// The atlas is the tile count times the truncated view size, so it can fall a few pixels
		// short of 1920. For example, 3 columns give 640-pixel views and a 1920 atlas, while 7
		// columns give 274 and 1918.
		sys->view_width = 1920 / sys->tile_columns;
		sys->view_height = 1080 / sys->tile_rows;
		sys->atlas_width = sys->tile_columns * sys->view_width;
		sys->atlas_height = sys->tile_rows * sys->view_height;

		// The refresh rate is taken from the primary monitor before any device exists.
		sys->refresh_hz = primary_refresh_hz();
		U_LOG_I("Display refresh rate: %.2f Hz (frame period %.2f ms)", static_cast<double>(sys->refresh_hz),
		        1000.0 / static_cast<double>(sys->refresh_hz));

		com_ref<IDXGIAdapter> adapter = choose_adapter(sys);
		// The adapter and device come first because everything after needs sys->device. On failure
		// the partly built system is freed here rather than in the catch.
		if (!create_device(sys, adapter.get())) {
			system_free(sys);
			return KVB_ERROR_D3D11;
		}
		// The IPC transport offer is made from the new service device.
		sys->transport_offer = ipc_transport_service_offer(sys->device.get());

		{
			// Stage A of the output-device split, on the adapter the device
			// was made on.
			com_ref<IDXGIDevice> dxgi_device;
			com_ref<IDXGIAdapter> service_adapter;
			if (SUCCEEDED(sys->device->QueryInterface(__uuidof(IDXGIDevice),
			                                          reinterpret_cast<void **>(dxgi_device.put())))) {
				(void)dxgi_device->GetAdapter(service_adapter.put());
			}
			LUID luid = {};
			memcpy(&luid, sys->base.info.client_d3d_device_luid, sizeof(luid));
			service_split_stage_a(sys, head, service_adapter.get(), luid.LowPart, luid.HighPart);
		}
		sys->xsysd = xsysd;

		// Logs a plug-in mismatch; the factory itself is taken per window.
		(void)comp_dp_factory_for_window(&sys->base.info, -1, COMP_DP_API_D3D11);

		sys->pipeline = new svc_layer_pipeline();
		// Shader or resource failures only warn; the system still comes up, without UI layers.
		if (!svc_create_layer_shaders(sys->device.get(), sys->pipeline)) {
			U_LOG_W("Failed to create layer shaders, UI layers will not render");
		}
		if (!svc_create_layer_resources(sys->device.get(), sys->context.get(), sys->pipeline)) {
			U_LOG_W("Failed to create layer resources, UI layers will not render");
		}

		// The hooks are set only after the resources exist. Setting base.destroy to system_destroy
		// is what comp_d3d11_service_is_d3d11_service tests, so the queries reject this system
		// until this point.
		sys->control.set_state = system_set_state;
		sys->control.set_z_order = system_set_z_order;
		sys->base.xmcc = &sys->control;
		sys->base.create_native_compositor = system_create_native_compositor;
		sys->base.destroy = system_destroy;
		sys->base.request_mode_flip = system_request_mode_flip;
		sys->base.set_workspace_view_rig = system_set_view_rig;

		// fill_info runs after the placeholder geometry, so its fallback atlas and panel sizes
		// come from that geometry.
		fill_info(sys);
		U_LOG_I("D3D11 service system compositor created: view_count=%u, default/placeholder dims (pending "
		        "display-processor query): view=%ux%u display=%ux%u output=%ux%u @ %.0fHz",
		        static_cast<unsigned>(sys->head != nullptr && sys->head->hmd != nullptr &&
		                                      sys->head->hmd->view_count != 0
		                                  ? sys->head->hmd->view_count
		                                  : 2u),
		        sys->view_width, sys->view_height, sys->display_width, sys->display_height, sys->atlas_width,
		        sys->atlas_height, static_cast<double>(sys->refresh_hz));

		// Capture is optional. An init failure leaves capture_ready false, and system_free then
		// skips capture teardown.
		if (mcp_capture_mailbox_init(&sys->capture) == 0) {
			sys->capture_ready = true;
			mcp_capture_attach(&sys->capture);
		}
		*out_xsysc = &sys->base;
		return KVB_SUCCESS;
	} catch (const std::exception &e) {
		U_LOG_E("comp_d3d11_service_create_system: %s", e.what());
	} catch (...) {
		U_LOG_E("comp_d3d11_service_create_system: caught an exception");
	}
	// Any exception after allocation frees the half-built system. system_free tolerates the
	// members not yet set.
	if (sys != nullptr) {
		system_free(sys);
	}
	return KVB_ERROR_D3D11;
}
U_GUARD_CATCH(KVB_ERROR_D3D11)
