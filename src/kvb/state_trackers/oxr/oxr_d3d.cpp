// Direct3D graphics requirements: the adapter an application must create its
// device on, and the check of the device it then binds.
#include "oxr_d3d.h"
#include "oxr_instance.h"
#include "d3d_dxgi_adapters.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_system.h"

#include "u_logging.h"
#include "d3d_com.hpp"

#include <dxgi1_2.h>

#include <cstring>

using hvn::d3d::com_release;

namespace {

// Two LUIDs are equal only when both halves match.
bool
luid_equal(const LUID &a, const LUID &b)
{
	return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

// A failed DXGI call as "<what>: <the system's text>", or "<what>" alone
// when the system has no text for the result.
XrResult
dxgi_failure(struct oxr_logger *log, const char *what, HRESULT hr)
{
	// Language 0 lets the system pick any language it has a text in; the
	// result codes of COM and DXGI have theirs in the system message table.
	char text[256];
	// Language 0 in the call; the count excludes the terminator and is 0 on failure, in which case
	// text is left unset until the write below.
	DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)hr, 0,
	                              text, sizeof(text), nullptr);
	// Trims trailing CR, LF and periods: "The parameter is incorrect.\r\n" becomes "The parameter
	// is incorrect".
	while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) {
		length--;
	}
	// With a length of 0 this empties the buffer, and the message then falls back to what alone.
	text[length < sizeof(text) ? length : sizeof(text) - 1] = '\0';
	if (text[0] == '\0') {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "%s", what);
	}
	return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "%s: %s", what, text);
}

LUID
info_luid(const kvb_system_compositor_info &info)
{
	LUID luid;
	// The compositor info carries the LUID as raw bytes; copying sizeof(LUID) of them rebuilds the
	// struct.
	memcpy(&luid, info.client_d3d_device_luid, sizeof(luid));
	return luid;
}

} // namespace

extern "C" XrResult
oxr_d3d_get_requirements(struct oxr_logger *log,
                         struct oxr_system *sys,
                         LUID *adapter_luid,
                         D3D_FEATURE_LEVEL *min_feature_level)
{
	if (sys->xsysc == nullptr) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, " sys->xsysc == NULL");
	}
	const kvb_system_compositor_info &info = sys->xsysc->info;

	// Asks for an adapter for the panel's desktop rectangle. The choice may hold an adapter
	// reference, which each branch below either releases or takes over.
	render_adapter_choice choice = getRenderAdapter(info.panel_desktop_x, info.panel_desktop_y,
	                                                info.display_pixel_width, info.display_pixel_height,
	                                                D3D_FEATURE_LEVEL_11_0, U_LOGGING_INFO);
	IDXGIAdapter1 *described = nullptr;
	LUID luid = {};
	const char *source = nullptr;

	// Precedence: a forced choice, then the compositor's device LUID, then the choice's own
	// adapter, then adapter 0.
	if (choice.forced && choice.adapter != nullptr) {
		DXGI_ADAPTER_DESC1 desc = {};
		HRESULT hr = choice.adapter->GetDesc1(&desc);
		if (FAILED(hr)) {
			com_release(choice.adapter);
			return dxgi_failure(log, " failure determining adapter LUID", hr);
		}
		luid = desc.AdapterLuid;
		// A forced adapter that differs from the compositor's LUID is only warned about, never
		// refused.
		if (info.client_d3d_device_luid_valid && !luid_equal(luid, info_luid(info))) {
			LUID comp = info_luid(info);
			U_LOG_W("HVN_D3D_FORCE_GPU (%s) puts this session on LUID=%08lx:%08lx while the compositor ingests on "
			        "LUID=%08lx:%08lx \xe2\x80\x94 CROSS-ADAPTER by explicit override; proceeding (ADR-037 \xc2\xa7"
			        "4/\xc2\xa7"
			        "7, #1153)",
			        choice.reason, (unsigned long)luid.HighPart, (unsigned long)luid.LowPart,
			        (unsigned long)comp.HighPart, (unsigned long)comp.LowPart);
		}
		source = choice.reason;
		described = choice.adapter;
		// Nulling the choice's pointer moves ownership to described, which is released once after
		// logging.
		choice.adapter = nullptr;
	} else if (info.client_d3d_device_luid_valid) {
		// The compositor's LUID outranks an unforced choice, so that adapter is released unused.
		com_release(choice.adapter);
		luid = info_luid(info);
		described = getAdapterByLUID(luid, U_LOGGING_INFO);
		if (described == nullptr) {
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
			                     " failure enumerating adapter for LUID specified for use.");
		}
		source = "compositor-device";
	} else if (choice.adapter != nullptr) {
		// The LUID comes from the choice itself, with no GetDesc1 call.
		luid = choice.luid;
		source = choice.reason;
		described = choice.adapter;
		choice.adapter = nullptr;
	} else {
		described = getAdapterByIndex(0, U_LOGGING_INFO);
		if (described == nullptr) {
			return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, " failure enumerating adapter LUIDs.");
		}
		DXGI_ADAPTER_DESC1 desc = {};
		HRESULT hr = described->GetDesc1(&desc);
		if (FAILED(hr)) {
			com_release(described);
			return dxgi_failure(log, " failure determining adapter LUID", hr);
		}
		luid = desc.AdapterLuid;
		source = "adapter[0] fallback";
	}

	DXGI_ADAPTER_DESC1 desc = {};
	const wchar_t *name = L"<unknown>";
	// The description is only for the log. A failed call leaves "<unknown>" and does not fail the
	// request.
	if (described != nullptr && SUCCEEDED(described->GetDesc1(&desc))) {
		name = desc.Description;
	}
	U_LOG_W("D3D graphics requirements: adapter '%ls' LUID=%08lx:%08lx (%s) (#1000)", name,
	        (unsigned long)luid.HighPart, (unsigned long)luid.LowPart, source);
	com_release(described);

	// Stored so that oxr_d3d_check_luid later compares against this same LUID. The requirements
	// call must therefore come before a device is bound.
	sys->suggested_d3d_luid = luid;
	sys->suggested_d3d_luid_valid = true;
	*adapter_luid = luid;
	*min_feature_level = D3D_FEATURE_LEVEL_11_0;
	return XR_SUCCESS;
}

extern "C" XrResult
oxr_d3d_check_luid(struct oxr_logger *log, struct oxr_system *sys, LUID *adapter_luid)
{
	if (sys->xsysc == nullptr) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, " sys->xsysc == NULL");
	}
	// A device is refused when requirements were never queried, as well as when it sits on another
	// adapter.
	if (!sys->suggested_d3d_luid_valid || !luid_equal(*adapter_luid, sys->suggested_d3d_luid)) {
		return oxr_log_error(log, XR_ERROR_GRAPHICS_DEVICE_INVALID, " supplied device does not match required LUID.");
	}
	return XR_SUCCESS;
}

extern "C" XrResult
oxr_d3d11_check_device(struct oxr_logger *log, struct oxr_system *sys, struct ID3D11Device *device)
{
	IDXGIDevice *dxgi_device = nullptr;
	HRESULT hr = device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void **>(&dxgi_device));
	if (FAILED(hr)) {
		return dxgi_failure(log, " failure checking adapter LUID", hr);
	}
	IDXGIAdapter *adapter = nullptr;
	hr = dxgi_device->GetAdapter(&adapter);
	// Each COM reference is released right after its one use and before the result is checked, so
	// no early return leaks one.
	com_release(dxgi_device);
	if (FAILED(hr)) {
		return dxgi_failure(log, " failure checking adapter LUID", hr);
	}
	DXGI_ADAPTER_DESC desc = {};
	hr = adapter->GetDesc(&desc);
	com_release(adapter);
	if (FAILED(hr)) {
		return dxgi_failure(log, " failure checking adapter LUID", hr);
	}
	return oxr_d3d_check_luid(log, sys, &desc.AdapterLuid);
}

extern "C" XrResult
oxr_d3d12_check_device(struct oxr_logger *log, struct oxr_system *sys, struct ID3D12Device *device)
{
	// A D3D12 device reports its adapter's LUID directly, so no DXGI lookup is needed.
	LUID luid = device->GetAdapterLuid();
	return oxr_d3d_check_luid(log, sys, &luid);
}
