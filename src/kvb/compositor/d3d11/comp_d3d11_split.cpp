// The D3D11 native compositor's output-device split set-up
// (comp_d3d11_split.h).
#include "comp_d3d11_split.h"

#include "comp_split_rules.h"
#include "comp_split_transport.h"
#include "d3d_adapter_choice.h"
#include "d3d_helpers.hpp"

#include "os/os_time.h"
#include "util/u_logging.h"

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi1_4.h>

#include <cstring>

namespace {

using hvn::d3d::com_ref;

// Holds what stage A needs to know about one adapter. A default-constructed value, with known
// false and a zero LUID, stands for an adapter that could not be described; known is what the
// decision receives as scanout_resolved.
struct adapter_info
{
	bool known = false;
	uint32_t luid_low = 0;
	int32_t luid_high = 0;
	bool software = false;
	// Starts zero-filled, and describe copies at most 127 characters, so the last element stays
	// the terminating zero even for a full-length description.
	wchar_t name[128] = {};
};

// Fills an adapter_info from GetDesc1. A null adapter or a failing call returns the default
// unknown value, and that is how an unresolved scanout adapter reaches the decision.
adapter_info
describe(IDXGIAdapter1 *adapter)
{
	adapter_info a;
	DXGI_ADAPTER_DESC1 desc;
	if (adapter != nullptr && SUCCEEDED(adapter->GetDesc1(&desc))) {
		a.known = true;
		a.luid_low = desc.AdapterLuid.LowPart;
		a.luid_high = desc.AdapterLuid.HighPart;
		// Computed from the vendor id, device id and DXGI flags together; it becomes
		// scanout_software in the decision inputs.
		a.software = d3d_adapter_is_software_or_remote(desc.VendorId, desc.DeviceId, desc.Flags);
		wcsncpy(a.name, desc.Description, 127);
	}
	return a;
}

// Walks from the application's device to its DXGI device, then its adapter, then the IDXGIAdapter1
// interface. The || chain stops at the first null or failing step and returns an unknown adapter,
// which stage A turns into COMP_SPLIT_RENDER_UNRESOLVABLE.
adapter_info
describe_app_adapter(ID3D11Device *device)
{
	com_ref<IDXGIDevice> dxgi;
	com_ref<IDXGIAdapter> adapter;
	com_ref<IDXGIAdapter1> adapter1;
	if (device == nullptr || FAILED(device->QueryInterface(__uuidof(IDXGIDevice), (void **)dxgi.put())) ||
	    FAILED(dxgi.get()->GetAdapter(adapter.put())) ||
	    FAILED(adapter.get()->QueryInterface(__uuidof(IDXGIAdapter1), (void **)adapter1.put()))) {
		return adapter_info{};
	}
	return describe(adapter1.get());
}

// Steps 6-7: the scanout device and the transport to it; the failure, or
// none. Everything made here is released on return: the split keeps the
// scanout side only when it becomes active.
comp_split_stage_a_failure
build_scanout_side(ID3D11Device *app_device, IDXGIAdapter1 *adapter, char *why, size_t size, double *bridge_ms)
{
	com_ref<ID3D11Device> device;
	com_ref<ID3D11DeviceContext> context;
	// Feature level 11_1 is tried first and 11_0 second; the count of 2 passed below must match
	// this array.
	static const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	// Passing an explicit adapter requires D3D_DRIVER_TYPE_UNKNOWN, otherwise D3D11CreateDevice
	// fails. The feature level actually reached is not requested.
	HRESULT hr = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
	                               levels, 2, D3D11_SDK_VERSION, device.put(), nullptr, context.put());
	if (FAILED(hr) || device.get() == nullptr) {
		U_LOG_W("D3D11 output-device split: D3D11CreateDevice failed 0x%08lx", (unsigned long)hr);
		return COMP_SPLIT_FAIL_DEVICE;
	}
	// Optional: if the interface is missing, the device is used without the immediate context's
	// locking, and this is not reported.
	com_ref<ID3D11Multithread> mt;
	if (SUCCEEDED(device.get()->QueryInterface(__uuidof(ID3D11Multithread), (void **)mt.put()))) {
		mt.get()->SetMultithreadProtected(TRUE);
	}
	com_ref<IDXGIDevice1> dxgi;
	if (SUCCEEDED(device.get()->QueryInterface(__uuidof(IDXGIDevice1), (void **)dxgi.put()))) {
		// Lets DXGI queue at most one frame ahead on this device; like the step above, this is
		// best effort.
		dxgi.get()->SetMaximumFrameLatency(1);
	}
	com_ref<IDXGIFactory4> factory;
	// The factory is taken from the scanout adapter itself, so it is the factory that adapter
	// belongs to.
	hr = adapter->GetParent(__uuidof(IDXGIFactory4), (void **)factory.put());
	if (FAILED(hr) || factory.get() == nullptr) {
		U_LOG_W("D3D11 output-device split: scanout DXGI factory failed 0x%08lx", (unsigned long)hr);
		return COMP_SPLIT_FAIL_FACTORY;
	}
	// Only the transport check is timed; the result is reported as the bridge time in stage A's
	// summary line.
	const uint64_t t0 = (uint64_t)os_monotonic_get_ns();
	const bool transport =
	    comp_split_transport_available(app_device, device.get(), adapter, "D3D11 output-device split", why, size);
	*bridge_ms = (double)((uint64_t)os_monotonic_get_ns() - t0) / 1e6;
	// On a transport failure, why holds the transport's own text, which stage A passes on to
	// comp_split_stage_a_detail.
	return transport ? COMP_SPLIT_FAIL_NONE : COMP_SPLIT_FAIL_TRANSPORT;
}

const char *
stage_a(ID3D11Device *app_device,
        void *hwnd,
        bool shared_texture_session,
        int32_t panel_x,
        int32_t panel_y,
        uint32_t panel_width,
        uint32_t panel_height)
{
	// With the switch off, stage A returns before timing anything and logs nothing.
	if (!comp_split_weave_on_scanout_enabled()) {
		return COMP_SPLIT_KILLED_BY_ENV;
	}
	const uint64_t start_ns = (uint64_t)os_monotonic_get_ns();

	// 1-2. Pre-set reasons and the application's adapter.
	const char *preset = comp_d3d11_split_preset_reason(hwnd != nullptr, shared_texture_session);
	adapter_info render;
	if (preset == nullptr) {
		render = describe_app_adapter(app_device);
		if (!render.known) {
			preset = COMP_SPLIT_RENDER_UNRESOLVABLE;
		}
	}

	// 3. The adapter scanning out the panel.
	com_ref<IDXGIAdapter1> adapter;
	adapter_info scanout;
	if (preset == nullptr) {
		// The result is not checked; a null or undescribable adapter simply leaves scanout
		// unknown.
		getScanoutAdapter(adapter.put(), panel_x, panel_y, panel_width, panel_height, U_LOGGING_WARN);
		scanout = describe(adapter.get());
	}

	// 4. The decision.
	comp_split_inputs in = {};
	// The switch was already checked above, so the decision always sees it as on.
	in.enabled = 1;
	in.forced_reason = preset;
	in.scanout_resolved = scanout.known;
	in.render_luid_low = render.luid_low;
	in.render_luid_high = render.luid_high;
	in.scanout_luid_low = scanout.luid_low;
	in.scanout_luid_high = scanout.luid_high;
	in.allow_same_adapter = comp_split_same_adapter_switch();
	in.scanout_software = scanout.software;
	comp_split_decision d;
	comp_split_decide(&in, &d);

	// 5. Same adapter.
	if (d.same_adapter) {
		if (d.split) {
			U_LOG_W("D3D11 output-device split: ADR-039 same-adapter ENGAGE on '%ls' LUID=%08lx:%08lx \xe2\x80\x94 one "
			        "fill engine for every tier (HVN_SPLIT_SAME_ADAPTER=0 reverts)",
			        scanout.name, (unsigned long)scanout.luid_high, (unsigned long)scanout.luid_low);
		} else if (d.reason != nullptr && std::strcmp(d.reason, COMP_SPLIT_SOFTWARE_SCANOUT) == 0) {
			U_LOG_W("D3D11 output-device split: scanout adapter '%ls' LUID=%08lx:%08lx is a SOFTWARE or remote "
			        "adapter \xe2\x80\x94 the ADR-039 same-adapter engage is declined, because there is no separate "
			        "fill engine to decouple and the bridge would only contend for the same cores (#1571). A real "
			        "GPU is unaffected; HVN_SPLIT_SAME_ADAPTER=1 forces the split on here anyway, =0 forces it off "
			        "everywhere",
			        scanout.name, (unsigned long)scanout.luid_high, (unsigned long)scanout.luid_low);
		} else {
			U_LOG_W("D3D11 output-device split: scanout adapter '%ls' LUID=%08lx:%08lx IS the app's adapter "
			        "\xe2\x80\x94 split is a no-op (#918)",
			        scanout.name, (unsigned long)scanout.luid_high, (unsigned long)scanout.luid_low);
		}
	}

	// 6-9. The scanout side, only when the split engages.
	const char *code = d.reason;
	const char *detail = d.reason;
	double bridge_ms = 0.0;
	// Only the transport check fills this buffer; it stays empty whenever the split is not
	// attempted.
	char why[192] = "";
	if (d.split) {
		const comp_split_stage_a_failure failure =
		    build_scanout_side(app_device, adapter.get(), why, sizeof(why), &bridge_ms);
		code = comp_split_stage_a_code(failure);
		detail = comp_split_stage_a_detail(failure, why);
	}

	// 11. A refusal other than the same-adapter ones is logged as such.
	if (code != nullptr && !(d.same_adapter && !d.split) && detail != nullptr && detail[0] != '\0') {
		U_LOG_W("D3D11 output-device split DISABLED (%s) \xe2\x80\x94 falling back to the stock single-device path "
		        "(#918)",
		        detail);
	}

	// 12. Always.
	U_LOG_W("D3D11 output-device split: stage A took %.1f ms (bridge %.1f ms, active=%d)",
	        (double)((uint64_t)os_monotonic_get_ns() - start_ns) / 1e6, bridge_ms, code == nullptr ? 1 : 0);
	return code;
}

} // namespace

extern "C" const char *
comp_d3d11_split_stage_a(ID3D11Device *app_device,
                         void *hwnd,
                         bool shared_texture_session,
                         int32_t panel_x,
                         int32_t panel_y,
                         uint32_t panel_width,
                         uint32_t panel_height)
{
	// Keeps any C++ exception from leaving this C entry point. An exception becomes
	// COMP_SPLIT_STAGE_A_FAILED, which is handled like any other refusal.
	try {
		return stage_a(app_device, hwnd, shared_texture_session, panel_x, panel_y, panel_width, panel_height);
	} catch (...) {
		U_LOG_E("comp_d3d11_split_stage_a: unexpected exception");
		return COMP_SPLIT_STAGE_A_FAILED;
	}
}
