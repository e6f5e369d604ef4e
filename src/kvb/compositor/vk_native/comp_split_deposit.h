// What the output-device split reads of a producer's deposit: the current
// slot of the atlas ring, a NT-shared D3D11 texture on the application's
// adapter, with what its consumer waits on. The Vulkan deposit
// (comp_vk_deposit.h) and the D3D12 one describe their slot this way, at
// stage B and at every submit.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Texture2D;
struct ID3D11Fence;
struct IDXGIAdapter1;
struct IDXGIKeyedMutex;

struct comp_vk_deposit_desc
{
	struct ID3D11Device *device;
	struct ID3D11DeviceContext *context;
	struct IDXGIAdapter1 *adapter;
	struct ID3D11Texture2D *texture; // the current slot
	void *texture_handle;            // its NT handle
	struct IDXGIKeyedMutex *keyed_mutex; // keyed-mutex mode only, else NULL
	struct ID3D11Fence *fence;       // timeline mode only, else NULL
	void *fence_handle;              // the fence's NT handle, else NULL
	uint64_t counter;                // the last value handed out to signal
	uint64_t adapter_luid;
	uint32_t width, height;
	uint32_t slot;                   // current slot index, 0 or 1
	uint32_t dxgi_format;
};

#ifdef __cplusplus
}
#endif
