// The transport probe on a D3D11 device (ipc_transport_d3d11.h).
#include "ipc_transport_d3d11.h"

#include "ipc_transport.h"

#include "d3d_helpers.hpp"
#include "u_logging.h"

#include <d3d11_4.h>
#include <dxgi1_2.h>

#include <atomic>
#include <mutex>

using hvn::d3d::com_ref;

namespace {

// Builds a 16x16 texture with NT-handle sharing and a keyed mutex, asks for a shared NT handle to
// it, and closes that handle at once. Only whether sharing works matters, and the HRESULT is the
// result, negative on any failure.
int32_t
share_texture(void *user)
{
	auto *device = static_cast<ID3D11Device *>(user);
	D3D11_TEXTURE2D_DESC desc = {};
	desc.Width = 16;
	desc.Height = 16;
	desc.MipLevels = 1;
	desc.ArraySize = 1;
	desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	desc.SampleDesc.Count = 1;
	desc.Usage = D3D11_USAGE_DEFAULT;
	desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
	desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
	com_ref<ID3D11Texture2D> texture;
	HRESULT hr = device->CreateTexture2D(&desc, nullptr, texture.put());
	if (FAILED(hr)) {
		return hr;
	}
	com_ref<IDXGIResource1> resource;
	hr = texture->QueryInterface(__uuidof(IDXGIResource1), reinterpret_cast<void **>(resource.put()));
	if (FAILED(hr)) {
		return hr;
	}
	HANDLE handle = nullptr;
	hr = resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr,
	                                  &handle);
	// The handle only proved that sharing works, so it is closed here and never leaves this
	// function.
	if (SUCCEEDED(hr) && handle != nullptr) {
		CloseHandle(handle);
	}
	// A call that succeeds but yields no handle is still reported as a failure, so success always
	// means a real handle existed.
	if (SUCCEEDED(hr) && handle == nullptr) {
		hr = E_POINTER;
	}
	return hr;
}

// Fences need ID3D11Device5, so a device without that interface fails at the query and returns
// that HRESULT. The fence is created shared and probed the same way as the texture.
int32_t
share_fence(void *user)
{
	auto *device = static_cast<ID3D11Device *>(user);
	com_ref<ID3D11Device5> device5;
	HRESULT hr = device->QueryInterface(__uuidof(ID3D11Device5), reinterpret_cast<void **>(device5.put()));
	if (FAILED(hr)) {
		return hr;
	}
	com_ref<ID3D11Fence> fence;
	hr = device5->CreateFence(0, D3D11_FENCE_FLAG_SHARED, __uuidof(ID3D11Fence),
	                          reinterpret_cast<void **>(fence.put()));
	if (FAILED(hr)) {
		return hr;
	}
	HANDLE handle = nullptr;
	hr = fence->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &handle);
	if (SUCCEEDED(hr) && handle != nullptr) {
		CloseHandle(handle);
	}
	if (SUCCEEDED(hr) && handle == nullptr) {
		hr = E_POINTER;
	}
	return hr;
}

} // namespace

extern "C" uint32_t
ipc_transport_probe_d3d11(ID3D11Device *device)
{
	try {
		// The device is the user pointer passed back to both callbacks. With no device, no texture
		// callback is given.
		const ipc_transport_probe_ops ops = {device, device != nullptr ? share_texture : nullptr, share_fence};
		return ipc_transport_probe(&ops);
	} catch (...) {
		U_LOG_E("ipc_transport_probe_d3d11: caught an exception; host memory only");
		return IPC_TRANSPORT_CAP_HOST_MEMORY;
	}
}

extern "C" uint32_t
ipc_transport_service_offer(ID3D11Device *device)
{
	// The probe runs once per process: the first caller's device decides, and later devices are
	// ignored. call_once makes concurrent first callers wait until the value is stored.
	static std::once_flag once;
	static std::atomic<uint32_t> offer{IPC_TRANSPORT_CAP_HOST_MEMORY};
	std::call_once(once, [device] {
		const uint32_t caps = ipc_transport_probe_d3d11(device);
		offer.store(caps);
		// The choice is made with the full capability mask and is only logged. The stored caps are
		// what callers receive.
		const enum ipc_transport_kind best = ipc_transport_choose(caps, IPC_TRANSPORT_CAP_MASK);
		U_LOG_W("[transport] the service offers %s (capabilities 0x%x)", ipc_transport_kind_name(best), caps);
	});
	return offer.load();
}
