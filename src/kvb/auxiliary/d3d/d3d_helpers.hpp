// Direct3D helpers every Direct3D path shares, C++ side: a DXGI adapter by
// index or by LUID, a D3D11 device on an adapter, a fence wait with a
// time-out, and shared D3D12 fences and resources opened from NT handles.
//
// Failing DXGI and D3D calls raise hvn::hresult_error (HRESULT, file, line);
// callers catch it at their C boundary. The log level is the caller's module
// level: the helpers' INFO and WARN lines show only when it allows them.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "d3d_com.hpp"
#include "u_logging.h"
#include "u_win32_error.hpp"

#include <d3d11.h>
#include <d3d12.h>
#include <dxgi1_6.h>

#include <stdint.h>

namespace hvn::d3d {

// The adapter at index in high-performance order (IDXGIFactory6), else in
// the plain enumeration order; empty when there is none.
com_ref<IDXGIAdapter>
getAdapterByIndex(uint16_t index, enum u_logging_level log_level);

// The adapter with that LUID (IDXGIFactory4, whose failure raises), else
// found by walking IDXGIFactory1's adapters; empty when the walk ends first.
com_ref<IDXGIAdapter>
getAdapterByLUID(LUID luid, enum u_logging_level log_level);

// A D3D11 device with BGRA support at feature level 11_1 or 11_0 on the
// adapter (unknown driver type), or on the hardware driver without one.
std::pair<com_ref<ID3D11Device>, com_ref<ID3D11DeviceContext>>
createDevice(IDXGIAdapter *adapter, enum u_logging_level log_level);

enum fence_wait_result
{
	FENCE_WAIT_REACHED = 0,
	FENCE_WAIT_TIMEOUT = 2,
};

// Waits until the fence reaches value, at most ms milliseconds, through
// event. Takes over the fence's reference and releases it. The event is
// cleared first: a signal left from an earlier completion on the same event
// must not pass for this one.
template <typename Fence>
fence_wait_result
waitFenceWithTimeout(Fence *fence, HANDLE event, uint64_t value, uint32_t ms)
{
	com_ref<Fence> held(fence);
	ResetEvent(event);
	HVN_THROW_IF_FAILED(held->SetEventOnCompletion(value, event));
	if (held->GetCompletedValue() < value) {
		DWORD r = WaitForSingleObjectEx(event, ms, FALSE);
		if (r == WAIT_TIMEOUT) {
			return FENCE_WAIT_TIMEOUT;
		}
		if (r != WAIT_OBJECT_0) {
			HVN_THROW_IF_FAILED(HRESULT_FROM_WIN32(GetLastError()));
			HVN_THROW_IF_FAILED(E_FAIL);
		}
	}
	return FENCE_WAIT_REACHED;
}

// The shared fence and resource behind an NT handle; an empty handle throws
// std::logic_error "Cannot import empty handle".
com_ref<ID3D12Fence1>
importFence(ID3D12Device *device, HANDLE handle);

com_ref<ID3D12Resource>
importImage(ID3D12Device *device, HANDLE handle);

} // namespace hvn::d3d
