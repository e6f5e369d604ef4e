// Direct3D adapter, device, fence and import helpers, and the
// weave-placement line.
#include "d3d_helpers.h"
#include "d3d_helpers.hpp"

#include "d3d_adapter_choice.h"
#include "d3d_dxgi_factory.h"

#include <stdexcept>
#include <stdio.h>
#include <string.h>

namespace hvn::d3d {

namespace {

bool
luid_equal(const LUID &a, const LUID &b)
{
	return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

} // namespace

com_ref<IDXGIAdapter>
getAdapterByIndex(uint16_t index, enum u_logging_level log_level)
{
	// Empty when the process factory lacks IDXGIFactory6 or cannot be made, and then only the
	// plain enumeration below is tried.
	com_ref<IDXGIFactory6> factory6 = processFactory<IDXGIFactory6>();
	if (factory6) {
		U_LOG_IFL_I(log_level, "Using IDXGIFactory6::EnumAdapterByGpuPreference to select adapter to use.");
		com_ref<IDXGIAdapter> adapter;
		HRESULT hr = factory6->EnumAdapterByGpuPreference(index, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
		                                                  __uuidof(IDXGIAdapter),
		                                                  reinterpret_cast<void **>(adapter.put()));
		// NOT_FOUND (an index past the last adapter) is not thrown: the adapter stays empty and
		// control falls through to the plain enumeration.
		if (hr != DXGI_ERROR_NOT_FOUND) {
			HVN_THROW_IF_FAILED(hr);
		}
		if (adapter) {
			return adapter;
		}
	}
	// Without even IDXGIFactory there is no way to enumerate, so the missing factory is thrown as
	// DXGI_ERROR_UNSUPPORTED.
	com_ref<IDXGIFactory> factory = processFactory<IDXGIFactory>();
	if (!factory) {
		HVN_THROW_IF_FAILED(DXGI_ERROR_UNSUPPORTED);
	}
	U_LOG_IFL_I(log_level, "IDXGIFactory6 unavailable, using IDXGIFactory::EnumAdapters to select adapter to use.");
	com_ref<IDXGIAdapter> adapter;
	HRESULT hr = factory->EnumAdapters(index, adapter.put());
	if (hr == DXGI_ERROR_NOT_FOUND) {
		return {};
	}
	HVN_THROW_IF_FAILED(hr);
	return adapter;
}

com_ref<IDXGIAdapter>
getAdapterByLUID(LUID luid, enum u_logging_level log_level)
{
	com_ref<IDXGIFactory4> factory4 = processFactory<IDXGIFactory4>();
	if (factory4) {
		U_LOG_IFL_I(log_level, "Using IDXGIFactory4::EnumAdapterByLuid to select adapter to use.");
		com_ref<IDXGIAdapter> adapter;
		// A LUID that no adapter has fails EnumAdapterByLuid and reaches HVN_THROW_IF_FAILED,
		// while the walk below returns empty for the same LUID.
		HVN_THROW_IF_FAILED(
		    factory4->EnumAdapterByLuid(luid, __uuidof(IDXGIAdapter), reinterpret_cast<void **>(adapter.put())));
		return adapter;
	}
	com_ref<IDXGIFactory1> factory = processFactory<IDXGIFactory1>();
	if (!factory) {
		HVN_THROW_IF_FAILED(DXGI_ERROR_UNSUPPORTED);
	}
	U_LOG_IFL_I(log_level, "IDXGIFactory6 unavailable, using IDXGIFactory1::EnumAdapters1 to select adapter to use.");
	// Stops only at NOT_FOUND; any other failure of EnumAdapters1 or GetDesc1 is thrown and ends
	// the search.
	for (UINT i = 0;; i++) {
		com_ref<IDXGIAdapter1> adapter;
		HRESULT hr = factory->EnumAdapters1(i, adapter.put());
		if (hr == DXGI_ERROR_NOT_FOUND) {
			break;
		}
		HVN_THROW_IF_FAILED(hr);
		DXGI_ADAPTER_DESC1 desc{};
		HVN_THROW_IF_FAILED(adapter->GetDesc1(&desc));
		if (luid_equal(desc.AdapterLuid, luid)) {
			// release() hands the IDXGIAdapter1 reference over as IDXGIAdapter, its base
			// interface, without a QueryInterface.
			return com_ref<IDXGIAdapter>(adapter.release());
		}
	}
	U_LOG_IFL_W(log_level, "Ran out of adapters using IDXGIFactory1::EnumAdapters1 before finding a matching LUID.");
	return {};
}

// A null adapter lets D3D11 pick its default hardware adapter; an explicit adapter needs
// D3D_DRIVER_TYPE_UNKNOWN, which D3D11CreateDevice requires whenever an adapter is passed.
std::pair<com_ref<ID3D11Device>, com_ref<ID3D11DeviceContext>>
createDevice(IDXGIAdapter *adapter, enum u_logging_level log_level)
{
	D3D_DRIVER_TYPE type = D3D_DRIVER_TYPE_HARDWARE;
	if (adapter != nullptr) {
		U_LOG_IFL_D(log_level, "Adapter provided.");
		type = D3D_DRIVER_TYPE_UNKNOWN;
	}
	// Only 11_1 and then 11_0 are requested, so a device below 11_0 is never created, and both
	// must support BGRA.
	const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	com_ref<ID3D11Device> device;
	com_ref<ID3D11DeviceContext> context;
	HVN_THROW_IF_FAILED(D3D11CreateDevice(adapter, type, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2,
	                                      D3D11_SDK_VERSION, device.put(), nullptr, context.put()));
	return {std::move(device), std::move(context)};
}

com_ref<ID3D12Fence1>
importFence(ID3D12Device *device, HANDLE handle)
{
	// A null handle is a caller error, thrown as std::logic_error, which import_for_c turns into
	// E_INVALIDARG.
	if (handle == nullptr) {
		throw std::logic_error("Cannot import empty handle");
	}
	com_ref<ID3D12Fence1> fence;
	HVN_THROW_IF_FAILED(
	    device->OpenSharedHandle(handle, __uuidof(ID3D12Fence1), reinterpret_cast<void **>(fence.put())));
	return fence;
}

com_ref<ID3D12Resource>
importImage(ID3D12Device *device, HANDLE handle)
{
	if (handle == nullptr) {
		throw std::logic_error("Cannot import empty handle");
	}
	com_ref<ID3D12Resource> image;
	HVN_THROW_IF_FAILED(
	    device->OpenSharedHandle(handle, __uuidof(ID3D12Resource), reinterpret_cast<void **>(image.put())));
	return image;
}

} // namespace hvn::d3d

using hvn::d3d::com_ref;

// The luid carries HighPart in the upper 32 bits and LowPart in the lower, as
// d3d_log_weave_placement packs it; zero counts as no adapter and returns false without touching
// buffer.
extern "C" bool
d3d_adapter_name_for_luid(uint64_t luid, wchar_t *buffer, size_t size)
{
	if (luid == 0 || buffer == nullptr || size == 0) {
		return false;
	}
	try {
		com_ref<IDXGIFactory1> factory = hvn::d3d::processFactory<IDXGIFactory1>();
		if (!factory) {
			return false;
		}
		for (UINT i = 0;; i++) {
			com_ref<IDXGIAdapter1> adapter;
			if (factory->EnumAdapters1(i, adapter.put()) == DXGI_ERROR_NOT_FOUND) {
				return false;
			}
			DXGI_ADAPTER_DESC1 desc{};
			// An adapter whose description cannot be read is skipped instead of ending the search.
			if (FAILED(adapter->GetDesc1(&desc))) {
				continue;
			}
			// Example: luid 0x0000000100002A3F matches LowPart 0x00002A3F and HighPart 1.
			if (desc.AdapterLuid.LowPart == (DWORD)(luid & 0xffffffffu) &&
			    desc.AdapterLuid.HighPart == (LONG)(uint32_t)(luid >> 32)) {
				// _snwprintf leaves no terminator when the text fills size, so the last slot is
				// set by hand; a longer name is cut short.
				_snwprintf(buffer, size, L"%ls", desc.Description);
				buffer[size - 1] = L'\0';
				return true;
			}
		}
	} catch (...) {
		U_LOG_E("d3d_adapter_name_for_luid: unexpected exception");
		return false;
	}
}

// Chooses one of six lines: scanout unresolved with or without a known render LUID, render
// unknown, one shared LUID, split, or crossing adapters; the caller's reason is printed only in
// the render-unknown and crossing cases.
extern "C" void
d3d_weave_placement_format(const struct d3d_weave_placement *p, char *out, size_t size)
{
	// A null or empty reason prints as "unknown".
	const char *reason = p->reason != nullptr && p->reason[0] != '\0' ? p->reason : "unknown";
	const wchar_t *rname = p->render_name != nullptr ? p->render_name : L"<unknown>";
	const wchar_t *sname = p->scanout_name != nullptr ? p->scanout_name : L"<unknown>";
	// Each 64-bit LUID prints as high:low in eight hex digits each, e.g. 0x0000000100002A3F as
	// 00000001:00002a3f.
	const unsigned long rh = (unsigned long)(uint32_t)(p->render_luid >> 32);
	const unsigned long rl = (unsigned long)(uint32_t)p->render_luid;
	const unsigned long sh = (unsigned long)(uint32_t)(p->scanout_luid >> 32);
	const unsigned long sl = (unsigned long)(uint32_t)p->scanout_luid;
	// The unresolved cases are tested first, so a zero render LUID with no scanout gets the
	// UNKNOWN/UNRESOLVED line.
	if (!p->scanout_resolved) {
		if (p->render_luid == 0) {
			snprintf(out, size,
			         "weave placement: render=UNKNOWN, panel scanout=UNRESOLVED \xe2\x80\x94 cannot tell whether the "
			         "weave crosses adapters (split=0 reason=scanout_unresolvable) (#918)");
		} else {
			snprintf(out, size,
			         "weave placement: render='%ls' LUID=%08lx:%08lx, panel scanout=UNRESOLVED \xe2\x80\x94 cannot "
			         "tell whether the weave crosses adapters (split=0 reason=scanout_unresolvable) (#918)",
			         rname, rh, rl);
		}
	} else if (p->render_luid == 0) {
		snprintf(out, size,
		         "weave placement: render=UNKNOWN, panel scanout='%ls' LUID=%08lx:%08lx \xe2\x80\x94 weave on the "
		         "RENDER adapter; every present crosses adapters to reach scanout if they differ (split=0 "
		         "reason=%s) (#918)",
		         sname, sh, sl, reason);
	} else if (p->render_luid == p->scanout_luid) {
		// Equal LUIDs are checked before split, so a set split flag on a single adapter still
		// prints split=0 reason=same_adapter.
		snprintf(out, size,
		         "weave placement: render='%ls' LUID=%08lx:%08lx, panel scanout='%ls' LUID=%08lx:%08lx \xe2\x80\x94 "
		         "render and scanout share one adapter; weave is local (split=0 reason=same_adapter) (#918)",
		         rname, rh, rl, sname, sh, sl);
	} else if (p->split) {
		snprintf(out, size,
		         "weave placement: render='%ls' LUID=%08lx:%08lx, panel scanout='%ls' LUID=%08lx:%08lx \xe2\x80\x94 "
		         "weave/present on the SCANOUT adapter (split=1) (#918)",
		         rname, rh, rl, sname, sh, sl);
	} else {
		snprintf(out, size,
		         "weave placement: render='%ls' LUID=%08lx:%08lx, panel scanout='%ls' LUID=%08lx:%08lx \xe2\x80\x94 "
		         "weave on the RENDER adapter; every present crosses adapters to reach scanout (split=0 "
		         "reason=%s) (#918)",
		         rname, rh, rl, sname, sh, sl, reason);
	}
}

// Resolves the render name and the scanout adapter through DXGI and always emits the formatted
// line at WARN.
extern "C" void
d3d_log_weave_placement(uint64_t render_luid,
                        int32_t panel_x,
                        int32_t panel_y,
                        uint32_t panel_width,
                        uint32_t panel_height,
                        bool split,
                        const char *reason)
{
	wchar_t render_name[128] = L"<unknown>";
	wchar_t scanout_name[128] = L"<unknown>";
	if (render_luid != 0 && !d3d_adapter_name_for_luid(render_luid, render_name, 128)) {
		wcscpy(render_name, L"<unknown>");
	}
	struct d3d_weave_placement p = {};
	p.render_luid = render_luid;
	p.render_name = render_name;
	p.scanout_name = scanout_name;
	p.split = split;
	p.reason = reason;

	IDXGIAdapter1 *scanout = nullptr;
	// U_LOGGING_WARN keeps the scanout lookup's INFO steps out of the log.
	getScanoutAdapter(&scanout, panel_x, panel_y, panel_width, panel_height, U_LOGGING_WARN);
	if (scanout != nullptr) {
		DXGI_ADAPTER_DESC1 desc{};
		if (SUCCEEDED(scanout->GetDesc1(&desc))) {
			p.scanout_resolved = true;
			// Uses the same packing as render_luid so one adapter compares equal; the cast through
			// uint32_t stops a negative HighPart from sign-extending into the upper bits.
			p.scanout_luid = ((uint64_t)(uint32_t)desc.AdapterLuid.HighPart << 32) | desc.AdapterLuid.LowPart;
			_snwprintf(scanout_name, 128, L"%ls", desc.Description);
			scanout_name[127] = L'\0';
		}
		// The scanout reference is released whether or not GetDesc1 succeeded.
		scanout->Release();
	}
	// The longest lines fit in 1024 bytes with short names; snprintf truncates anything longer.
	char line[1024];
	d3d_weave_placement_format(&p, line, sizeof(line));
	U_LOG_W("%s", line);
}

namespace {

// One import through a throwing helper, its failure turned into a result
// code at this C boundary.
template <typename Out, typename Import>
long
import_for_c(ID3D12Device *device, void *handle, const char *who, Out **out, Import import)
{
	// out is checked first so that *out can be cleared at once; every failure below leaves it
	// null.
	if (out == nullptr) {
		return E_INVALIDARG;
	}
	*out = nullptr;
	const char *name = who != nullptr ? who : "d3d import";
	if (device == nullptr) {
		U_LOG_W("%s: no device to import handle %p on", name, handle);
		return E_INVALIDARG;
	}
	// No exception may cross this C boundary: hresult_error keeps its HRESULT, other
	// std::exceptions (the null-handle logic_error among them) become E_INVALIDARG, and anything
	// else becomes E_FAIL.
	try {
		*out = import(device, static_cast<HANDLE>(handle)).release();
		return S_OK;
	} catch (const hvn::hresult_error &e) {
		U_LOG_W("%s: import of handle %p failed 0x%08lx", name, handle, (unsigned long)e.hr());
		return e.hr();
	} catch (const std::exception &e) {
		U_LOG_W("%s: import of handle %p refused: %s", name, handle, e.what());
		return E_INVALIDARG;
	} catch (...) {
		U_LOG_W("%s: import of handle %p failed", name, handle);
		return E_FAIL;
	}
}

} // namespace

extern "C" long
d3d_import_fence(ID3D12Device *device, void *handle, const char *who, ID3D12Fence **out)
{
	// import_for_c releases whatever com_ref the import returns into Out, so the ID3D12Fence1
	// reference is rewrapped as com_ref<ID3D12Fence> without a QueryInterface.
	return import_for_c(device, handle, who, out, [](ID3D12Device *d, HANDLE h) {
		// An ID3D12Fence1 is an ID3D12Fence: C callers use the older interface.
		return com_ref<ID3D12Fence>(hvn::d3d::importFence(d, h).release());
	});
}

extern "C" long
d3d_import_image(ID3D12Device *device, void *handle, const char *who, ID3D12Resource **out)
{
	// importImage already returns com_ref<ID3D12Resource>, so it is passed directly.
	return import_for_c(device, handle, who, out, hvn::d3d::importImage);
}
