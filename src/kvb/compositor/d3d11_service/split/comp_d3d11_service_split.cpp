// Stage A of the service's output-device split (comp_d3d11_service_split.h).
#include "comp_d3d11_service_split.h"

#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_multi.h"

#include "comp_multi.h"
#include "comp_split_rules.h"
#include "comp_xbridge.h"
#include "d3d_adapter_choice.h"
#include "d3d_helpers.h"
#include "os_time.h"
#include "u_guard.h"
#include "u_logging.h"

#include <cstdio>
#include <cstring>

namespace {

// The scanout lookup installed by svc_split_set_scanout_source. While it is null, stage A uses
// display_scanout. It is atomic so that a hook stored from another thread is seen by the load in
// stage A.
std::atomic<svc_split_scanout_fn> g_scanout_source{nullptr};

// The default lookup asks getScanoutAdapter for the adapter that shows the panel's desktop
// rectangle, then reads its LUID from the adapter description. It returns false when no adapter
// comes back or GetDesc1 fails; *out stays with the caller's com_ref either way.
bool
display_scanout(int32_t x, int32_t y, uint32_t w, uint32_t h, IDXGIAdapter1 **out, uint32_t *lo, int32_t *hi)
{
	*out = nullptr;
	getScanoutAdapter(out, x, y, w, h, U_LOGGING_INFO);
	DXGI_ADAPTER_DESC1 d = {};
	if (*out == nullptr || FAILED((*out)->GetDesc1(&d))) {
		return false;
	}
	*lo = d.AdapterLuid.LowPart;
	*hi = d.AdapterLuid.HighPart;
	return true;
}

// Copies the text into the fixed split_reason buffer: snprintf truncates long text and always
// terminates it, and a null text is stored as "unknown".
void
set_reason(d3d11_service_system *sys, const char *text)
{
	std::snprintf(sys->split_reason, sizeof(sys->split_reason), "%s", text != nullptr ? text : "unknown");
}

// Undoes what build_split made: the bridge first, since it was given the scanout device and
// context, then the factory and the probe staging. The scanout context is cleared and flushed
// before it and its device are dropped. It runs after a partial build as well as at destroy.
void
release_scanout(d3d11_service_system *sys)
{
	if (sys->split_bridge != nullptr) {
		comp_xbridge_destroy(&sys->split_bridge);
	}
	sys->scanout_factory.reset();
	d3d11_release_probe_staging(sys, sys->scanout_device.get());
	if (sys->scanout_context) {
		sys->scanout_context->ClearState();
		sys->scanout_context->Flush();
	}
	sys->scanout_context.reset();
	sys->scanout_device.reset();
}

// Monotonic elapsed time in milliseconds; for example, 2,500,000 ns since start_ns gives 2.5.
double
ms_since(int64_t start_ns)
{
	return static_cast<double>(os_monotonic_get_ns() - start_ns) / 1e6;
}

// Step 6: the scanout device, the bridge and its ingress and egress; the
// failure's reason or null.
const char *
build_split(d3d11_service_system *sys,
            kvb_device *head,
            IDXGIAdapter *service_adapter,
            IDXGIAdapter1 *scanout,
            uint32_t panel_w,
            uint32_t panel_h,
            bool staged,
            double *bridge_ms)
{
	// The count 2 passed to D3D11CreateDevice must match this array's length.
	const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	HRESULT hr = D3D11CreateDevice(scanout, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels,
	                               2, D3D11_SDK_VERSION, sys->scanout_device.put(), nullptr,
	                               sys->scanout_context.put());
	if (FAILED(hr)) {
		U_LOG_W("#918 output-device split: D3D11CreateDevice failed 0x%08lx", static_cast<unsigned long>(hr));
		return "D3D11CreateDevice failed";
	}
	// The scanout device gets its internal locking turned on. Without that interface the split is
	// refused with a reason instead of running unprotected.
	ID3D10Multithread *mt = nullptr;
	if (FAILED(sys->scanout_device->QueryInterface(__uuidof(ID3D10Multithread), reinterpret_cast<void **>(&mt))) ||
	    mt == nullptr) {
		return "ID3D10Multithread unavailable on the scanout device";
	}
	mt->SetMultithreadProtected(TRUE);
	mt->Release();
	// The factory comes from the scanout adapter itself, so chains made through svc_out_factory
	// land on that adapter.
	hr = scanout->GetParent(__uuidof(IDXGIFactory4), reinterpret_cast<void **>(sys->scanout_factory.put()));
	if (FAILED(hr)) {
		U_LOG_W("#918 output-device split: scanout DXGI factory failed 0x%08lx", static_cast<unsigned long>(hr));
		return "scanout DXGI factory unavailable";
	}
	// The bridge ring is sized to the largest atlas among the head's rendering modes, with the
	// count clamped to KVB_MAX_RENDERING_MODES. With no head, or a zero width or height, it falls
	// back to the panel size.
	uint32_t cw = 0, ch = 0;
	if (head != nullptr) {
		comp_rendering_modes_max_atlas_size(head->rendering_modes,
		                                    std::min<uint32_t>(head->rendering_mode_count, KVB_MAX_RENDERING_MODES), &cw,
		                                    &ch);
	}
	if (cw == 0 || ch == 0) {
		cw = panel_w;
		ch = panel_h;
	}
	// Only the bridge part is timed. bridge_ms is written on every outcome, including the
	// test-forced failure.
	const int64_t bridge_start = os_monotonic_get_ns();
	const char *reason = nullptr;
	// A test switch that makes this step fail with a fixed reason, so that the fallback path runs.
	if (comp_split_test_fail_stage_a()) {
		reason = "HVN_TEST_SPLIT_FAIL_STAGEA";
	} else {
		comp_xbridge_info info = {};
		info.app_device = sys->device.get();
		info.app_context = sys->context.get();
		info.app_adapter = service_adapter;
		info.out_device = sys->scanout_device.get();
		info.out_context = sys->scanout_context.get();
		info.scanout_adapter = scanout;
		info.ring_width = cw;
		info.ring_height = ch;
		info.panel_width = panel_w;
		info.panel_height = panel_h;
		const char *why = nullptr;
		// A success code that comes with a null bridge also counts as failure. The bridge's own
		// reason is used when it gives one.
		if (comp_xbridge_create(&info, &sys->split_bridge, &why) != KVB_SUCCESS || sys->split_bridge == nullptr) {
			reason = why != nullptr ? why : "cross-adapter heap unsupported";
		} else {
			bool ingress = false;
			// The staged setting pins the staged ring; otherwise adaptive ingress is enabled. A
			// false result from either fails with the same reason text.
			if (staged) {
				U_LOG_W("#918: HVN_SPLIT_INGRESS=staged — pinning the staged ingress ring (A/B control)");
				ingress = comp_xbridge_latch_staged_ingress(sys->split_bridge);
			} else {
				ingress = comp_xbridge_enable_adaptive_ingress(sys->split_bridge);
			}
			if (!ingress) {
				reason = "staged ingress ring unavailable";
			} else if (!comp_xbridge_alloc_egress(sys->split_bridge)) {
				reason = "egress share failed";
			}
		}
	}
	*bridge_ms = ms_since(bridge_start);
	return reason;
}

} // namespace

// Stores or clears the lookup hook; it takes effect at the next stage A.
extern "C" void
svc_split_set_scanout_source(svc_split_scanout_fn fn)
{
	g_scanout_source = fn;
}

// Stage A resolves the scanout adapter, lets comp_split_decide choose, builds the split when it is
// chosen, and otherwise falls back to the single-device path. The weave placement line at the end
// is logged even when the split feature is off.
extern "C" void
service_split_stage_a(d3d11_service_system *sys,
                      kvb_device *head,
                      IDXGIAdapter *service_adapter,
                      uint32_t service_luid_low,
                      int32_t service_luid_high)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr) {
		return;
	}
	// The panel position comes from the system info. The size comes from the head's first screen
	// and stays 0x0 without a head or HMD.
	const int32_t panel_x = sys->base.info.panel_desktop_x;
	const int32_t panel_y = sys->base.info.panel_desktop_y;
	uint32_t panel_w = 0, panel_h = 0;
	if (head != nullptr && head->hmd != nullptr) {
		panel_w = head->hmd->screens[0].width_pixels;
		panel_h = head->hmd->screens[0].height_pixels;
	}
	if (comp_split_weave_on_scanout_enabled()) {
		try {
			const int64_t start = os_monotonic_get_ns();
			// A preset reason skips the adapter query (legacy standalone mode, or an unknown panel
			// size) and reaches comp_split_decide as forced_reason.
			const char *preset = sys->legacy_standalone ? "legacy_standalone"
			                     : (panel_w == 0 || panel_h == 0) ? "no_panel_dimensions"
			                                                      : nullptr;
			com_ref<IDXGIAdapter1> scanout;
			uint32_t lo = 0;
			int32_t hi = 0;
			bool resolved = false;
			DXGI_ADAPTER_DESC1 sd = {};
			if (preset == nullptr) {
				svc_split_scanout_fn fn = g_scanout_source.load();
				// The adapter counts as resolved only when the lookup succeeds, returns an
				// adapter, and that adapter's description can be read. sd is kept for the adapter
				// name in the log lines.
				resolved = (fn != nullptr ? fn : display_scanout)(panel_x, panel_y, panel_w, panel_h, scanout.put(),
				                                                   &lo, &hi) &&
				           scanout && SUCCEEDED(scanout->GetDesc1(&sd));
			}
			comp_split_inputs in = {};
			in.enabled = 1;
			in.forced_reason = preset;
			in.scanout_resolved = resolved ? 1 : 0;
			in.render_luid_low = service_luid_low;
			in.render_luid_high = service_luid_high;
			in.scanout_luid_low = lo;
			in.scanout_luid_high = hi;
			comp_split_decision d = {};
			comp_split_decide(&in, &d);
			// A same-adapter result is only logged here; whether to split is decided by d.split.
			if (d.same_adapter) {
				U_LOG_W("#918 output-device split: scanout adapter '%ls' LUID=%08lx:%08lx IS the service's adapter — "
				        "split is a no-op",
				        sd.Description, static_cast<unsigned long>(hi), static_cast<unsigned long>(lo));
			}
			const char *failure = nullptr;
			double bridge_ms = 0.0;
			// split_active is set only on this path, together with the decided LUIDs and the panel
			// size the bridge was built for.
			if (d.split) {
				failure = build_split(sys, head, service_adapter, scanout.get(), panel_w, panel_h,
				                      d.staged_ingress != 0, &bridge_ms);
				if (failure == nullptr) {
					sys->split_active = true;
					sys->weave_on_scanout = true;
					sys->scanout_luid_low = d.scanout_luid_low;
					sys->scanout_luid_high = d.scanout_luid_high;
					sys->split_panel_width = panel_w;
					sys->split_panel_height = panel_h;
					U_LOG_W("#918 output-device split ACTIVE: weave/present move to '%ls' LUID=%08lx:%08lx (service "
					        "device on LUID=%08lx:%08lx); the focused client's cropped atlas crosses via a D3D12 "
					        "cross-adapter heap once per rendered frame",
					        sd.Description, static_cast<unsigned long>(hi), static_cast<unsigned long>(lo),
					        static_cast<unsigned long>(service_luid_high), static_cast<unsigned long>(service_luid_low));
				}
			}
			// This runs both for a no-split decision and for a failed build. A failed build
			// records stage_a_failed rather than the decision's reason, and its failure text is
			// logged in place of d.detail.
			if (!sys->split_active) {
				set_reason(sys, d.split ? "stage_a_failed" : d.reason);
				release_scanout(sys);
				const char *disabled = failure != nullptr ? failure : d.detail;
				if (disabled != nullptr && disabled[0] != '\0') {
					U_LOG_W("#918 output-device split DISABLED (%s) — falling back to the stock single-device path",
					        disabled);
				}
			}
			U_LOG_W("#918 output-device split: stage A took %.1f ms (bridge %.1f ms, active=%d)", ms_since(start),
			        bridge_ms, sys->split_active ? 1 : 0);
		} catch (...) {
			U_LOG_E("service_split_stage_a: caught an exception");
			set_reason(sys, "stage_a_failed");
			release_scanout(sys);
			sys->split_active = false;
			sys->weave_on_scanout = false;
		}
	}
	// Joins the LUID halves with the high part in the upper 32 bits. The cast through uint32_t
	// keeps a negative high part from sign-extending; for example, high 1 and low 5 give
	// 0x0000000100000005.
	const uint64_t luid = (static_cast<uint64_t>(static_cast<uint32_t>(service_luid_high)) << 32) | service_luid_low;
	d3d_log_weave_placement(luid, panel_x, panel_y, panel_w, panel_h, sys->weave_on_scanout, sys->split_reason);
}
U_GUARD_CATCH_VOID

extern "C" void
service_split_destroy(d3d11_service_system *sys)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr) {
		return;
	}
	// The bridge is quiesced before the crop resources are released and the split flags drop.
	if (sys->split_bridge != nullptr) {
		comp_xbridge_quiesce(sys->split_bridge);
	}
	service_split_frame_release(sys);
	// The flag is read before it is cleared, because the chains only need moving back if the split
	// was active. With the flags cleared, service_split_present_device yields the service device,
	// which is where follow_chains moves them.
	const bool was_active = sys->split_active;
	sys->split_active = false;
	sys->weave_on_scanout = false;
	// With the system still up, its presenter chains go back to the service
	// device before the scanout device goes.
	if (was_active && sys->multi != nullptr) {
		service_split_follow_chains(sys);
	}
	// Chains still left on the output device are only reported; release_scanout runs regardless.
	const int32_t left = svc_chains_on_output();
	if (left > 0) {
		U_LOG_W("[SHUTDOWN] %d client(s) still hold output-device presenter chains at system destroy — the IPC layer "
		        "tore the system down before its clients (#918 PR 6)",
		        static_cast<int>(left));
	}
	release_scanout(sys);
}
U_GUARD_CATCH_VOID
