// The split's adapter steps its D3D arms share (comp_split_adapter.h).
#include "comp_split_adapter.h"
#include "comp_split_scanout.h"

#include "d3d_adapter_choice.h"
#include "d3d_helpers.hpp"

#include "util/u_logging.h"

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi1_4.h>

#include <cstring>
#include <cwchar>

// Describes DXGI adapters, finds the one scanning out a panel region, fills the split decision's
// inputs from the render and scanout adapters, logs why a same-adapter split was declined, and
// builds the scanout-side D3D11 device with its DXGI factory. comp_split_find_scanout passes its
// adapter to comp_split_describe_adapter. That description feeds both comp_split_inputs_of and the
// declined-split log. comp_split_make_scanout_device then makes the device on the same adapter.
comp_split_adapter_info
comp_split_describe_adapter(IDXGIAdapter1 *adapter)
{
	// Starts from the type's defaults: unknown, zero LUID and an empty name. A null adapter or a
	// failed GetDesc1 returns exactly this.
	comp_split_adapter_info a;
	DXGI_ADAPTER_DESC1 desc;
	if (adapter != nullptr && SUCCEEDED(adapter->GetDesc1(&desc))) {
		a.known = true;
		a.luid_low = desc.AdapterLuid.LowPart;
		a.luid_high = desc.AdapterLuid.HighPart;
		a.software = d3d_adapter_is_software_or_remote(desc.VendorId, desc.DeviceId, desc.Flags);
		// At most 127 wide characters are copied. The 128th stays zero from the default
		// initializer, so even a longer description ends terminated.
		std::wcsncpy(a.name, desc.Description, 127);
	}
	return a;
}

comp_split_adapter_info
comp_split_find_scanout(int32_t x, int32_t y, uint32_t width, uint32_t height, IDXGIAdapter1 **out_adapter)
{
	*out_adapter = nullptr;
	// out_adapter was cleared first, so if the lookup sets nothing it stays null and the
	// description comes back unknown.
	getScanoutAdapter(out_adapter, x, y, width, height, U_LOGGING_WARN);
	return comp_split_describe_adapter(*out_adapter);
}

comp_split_inputs
comp_split_inputs_of(const char *preset,
                     uint32_t render_luid_low,
                     int32_t render_luid_high,
                     const comp_split_adapter_info &scanout)
{
	// Zero-initialized, so every field not set below starts off. A null preset passes through as
	// no earlier refusal.
	comp_split_inputs in = {};
	in.enabled = 1;
	in.forced_reason = preset;
	in.scanout_resolved = scanout.known;
	in.render_luid_low = render_luid_low;
	in.render_luid_high = render_luid_high;
	in.scanout_luid_low = scanout.luid_low;
	in.scanout_luid_high = scanout.luid_high;
	in.allow_same_adapter = comp_split_same_adapter_switch();
	in.scanout_software = scanout.software;
	return in;
}

void
comp_split_log_same_adapter_declined(const char *prefix,
                                     const char *contender,
                                     const comp_split_decision &d,
                                     const comp_split_adapter_info &scanout)
{
	// Only a declined same-adapter case is logged. An engaged split, or two different adapters,
	// returns silently.
	if (d.split || !d.same_adapter) {
		return;
	}
	// The reason is compared by text rather than by pointer, so any equal string selects the
	// software line.
	if (d.reason != nullptr && std::strcmp(d.reason, COMP_SPLIT_SOFTWARE_SCANOUT) == 0) {
		U_LOG_W("%s: scanout adapter '%ls' LUID=%08lx:%08lx is a SOFTWARE or remote adapter \xe2\x80\x94 the "
		        "ADR-039 same-adapter engage is declined, because there is no separate fill engine to decouple and "
		        "%s would only contend for the same cores (#1571). A real GPU is unaffected; "
		        "HVN_SPLIT_SAME_ADAPTER=1 forces the split on here anyway, =0 forces it off everywhere",
		        prefix, scanout.name, (unsigned long)scanout.luid_high, (unsigned long)scanout.luid_low, contender);
	} else {
		U_LOG_W("%s: scanout adapter '%ls' LUID=%08lx:%08lx IS the app's adapter \xe2\x80\x94 split is a no-op "
		        "(#918)",
		        prefix, scanout.name, (unsigned long)scanout.luid_high, (unsigned long)scanout.luid_low);
	}
}

extern "C" enum comp_split_stage_a_failure
comp_split_make_scanout_device(IDXGIAdapter1 *adapter,
                               const char *who,
                               ID3D11Device **out_device,
                               ID3D11DeviceContext **out_context,
                               IDXGIFactory4 **out_factory)
{
	// The device comes from the shared device helper, whose failures raise.
	try {
		auto made = hvn::d3d::createDevice(adapter, U_LOGGING_WARN);
		*out_device = made.first.release();
		*out_context = made.second.release();
	} catch (const hvn::hresult_error &e) {
		U_LOG_W("%s output-device split: D3D11CreateDevice failed 0x%08lx", who, (unsigned long)e.hr());
		return COMP_SPLIT_FAIL_DEVICE;
	} catch (const std::exception &e) {
		U_LOG_W("%s output-device split: D3D11CreateDevice failed (%s)", who, e.what());
		return COMP_SPLIT_FAIL_DEVICE;
	}
	// Covers a helper that returns without throwing but hands back no device. E_POINTER is logged
	// as the code.
	if (*out_device == nullptr) {
		U_LOG_W("%s output-device split: D3D11CreateDevice failed 0x%08lx", who, (unsigned long)E_POINTER);
		return COMP_SPLIT_FAIL_DEVICE;
	}
	// Multithread protection and a frame latency of 1 are best effort. If the device lacks either
	// interface, it goes on without it.
	hvn::d3d::com_ref<ID3D11Multithread> mt;
	if (SUCCEEDED((*out_device)->QueryInterface(__uuidof(ID3D11Multithread), reinterpret_cast<void **>(mt.put()))) &&
	    mt) {
		mt->SetMultithreadProtected(TRUE);
	}
	hvn::d3d::com_ref<IDXGIDevice1> dxgi;
	if (SUCCEEDED((*out_device)->QueryInterface(__uuidof(IDXGIDevice1), reinterpret_cast<void **>(dxgi.put()))) &&
	    dxgi) {
		dxgi->SetMaximumFrameLatency(1);
	}
	// A null adapter has no parent factory, so it is reported as E_INVALIDARG and ends as a
	// factory failure. The device and context are already stored by then.
	const HRESULT hr =
	    adapter != nullptr ? adapter->GetParent(__uuidof(IDXGIFactory4), reinterpret_cast<void **>(out_factory))
	                       : E_INVALIDARG;
	if (FAILED(hr) || *out_factory == nullptr) {
		U_LOG_W("%s output-device split: scanout DXGI factory failed 0x%08lx", who, (unsigned long)hr);
		return COMP_SPLIT_FAIL_FACTORY;
	}
	return COMP_SPLIT_FAIL_NONE;
}
