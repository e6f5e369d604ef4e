// DXGI adapters by LUID and by index in high-performance order.
#include "d3d_dxgi_adapters.h"
#include "d3d_dxgi_factory.h"

#include <dxgi1_6.h>

// Uses IDXGIFactory4's direct LUID lookup when the process factory offers it, else walks
// EnumAdapters1 and compares both LUID halves; the caller owns the returned reference.
extern "C" IDXGIAdapter1 *
getAdapterByLUID(LUID luid, enum u_logging_level log_level)
{
	// release() turns the com_ref's reference into a raw one, so this function must release the
	// factory itself before returning.
	IDXGIFactory1 *factory = hvn::d3d::processFactory<IDXGIFactory1>().release();
	if (factory == nullptr) {
		U_LOG_IFL_E(log_level, "No DXGI factory");
		return nullptr;
	}
	IDXGIAdapter1 *found = nullptr;
	IDXGIFactory4 *factory4 = nullptr;
	// QueryInterface adds a reference of its own to factory4, which is dropped once the lookup is
	// done.
	if (SUCCEEDED(factory->QueryInterface(__uuidof(IDXGIFactory4), reinterpret_cast<void **>(&factory4)))) {
		if (FAILED(factory4->EnumAdapterByLuid(luid, __uuidof(IDXGIAdapter1), reinterpret_cast<void **>(&found)))) {
			found = nullptr;
		}
		factory4->Release();
	} else {
		IDXGIAdapter1 *adapter = nullptr;
		for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; i++) {
			DXGI_ADAPTER_DESC1 desc = {};
			if (SUCCEEDED(adapter->GetDesc1(&desc)) && desc.AdapterLuid.LowPart == luid.LowPart &&
			    desc.AdapterLuid.HighPart == luid.HighPart) {
				// The matching adapter keeps the reference EnumAdapters1 gave; each non-matching
				// one is released before the next index.
				found = adapter;
				break;
			}
			adapter->Release();
		}
	}
	factory->Release();
	return found;
}

// With IDXGIFactory6 the index counts in high-performance order, with only IDXGIFactory1 in plain
// enumeration order, so one index can name different adapters on the two paths.
extern "C" IDXGIAdapter1 *
getAdapterByIndex(uint32_t index, enum u_logging_level log_level)
{
	IDXGIFactory1 *factory = hvn::d3d::processFactory<IDXGIFactory1>().release();
	if (factory == nullptr) {
		U_LOG_IFL_E(log_level, "No DXGI factory");
		return nullptr;
	}
	IDXGIAdapter1 *adapter = nullptr;
	IDXGIFactory6 *factory6 = nullptr;
	if (SUCCEEDED(factory->QueryInterface(__uuidof(IDXGIFactory6), reinterpret_cast<void **>(&factory6)))) {
		U_LOG_IFL_I(log_level, "Using IDXGIFactory6::EnumAdapterByGpuPreference to select adapter to use.");
		if (FAILED(factory6->EnumAdapterByGpuPreference(index, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE,
		                                                __uuidof(IDXGIAdapter1),
		                                                reinterpret_cast<void **>(&adapter)))) {
			// A failed lookup, such as an index past the last adapter, yields null rather than
			// whatever the out slot held.
			adapter = nullptr;
		}
		factory6->Release();
	} else {
		U_LOG_IFL_I(log_level, "IDXGIFactory6 unavailable, using IDXGIFactory::EnumAdapters to select adapter to use.");
		if (FAILED(factory->EnumAdapters1(index, &adapter))) {
			adapter = nullptr;
		}
	}
	factory->Release();
	return adapter;
}
