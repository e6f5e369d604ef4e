// The scanout side's shared pieces (comp_split_scanout.h).
#define COBJMACROS
#include "comp_split_scanout.h"

#include "comp_xbridge.h"

#include "util/u_logging.h"

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi1_4.h>

enum comp_split_stage_a_failure
comp_split_make_scanout_device(struct IDXGIAdapter1 *adapter,
                               const char *who,
                               struct ID3D11Device **out_device,
                               struct ID3D11DeviceContext **out_context,
                               struct IDXGIFactory4 **out_factory)
{
	static const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	HRESULT hr = D3D11CreateDevice((IDXGIAdapter *)adapter, D3D_DRIVER_TYPE_UNKNOWN, NULL,
	                               D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2, D3D11_SDK_VERSION, out_device, NULL,
	                               out_context);
	if (FAILED(hr) || *out_device == NULL) {
		U_LOG_W("%s output-device split: D3D11CreateDevice failed 0x%08lx", who, (unsigned long)hr);
		return COMP_SPLIT_FAIL_DEVICE;
	}
	ID3D11Multithread *mt = NULL;
	if (SUCCEEDED(ID3D11Device_QueryInterface(*out_device, &IID_ID3D11Multithread, (void **)&mt)) && mt != NULL) {
		ID3D11Multithread_SetMultithreadProtected(mt, TRUE);
		ID3D11Multithread_Release(mt);
	}
	IDXGIDevice1 *dxgi = NULL;
	if (SUCCEEDED(ID3D11Device_QueryInterface(*out_device, &IID_IDXGIDevice1, (void **)&dxgi)) && dxgi != NULL) {
		IDXGIDevice1_SetMaximumFrameLatency(dxgi, 1);
		IDXGIDevice1_Release(dxgi);
	}
	hr = IDXGIAdapter1_GetParent(adapter, &IID_IDXGIFactory4, (void **)out_factory);
	if (FAILED(hr) || *out_factory == NULL) {
		U_LOG_W("%s output-device split: scanout DXGI factory failed 0x%08lx", who, (unsigned long)hr);
		return COMP_SPLIT_FAIL_FACTORY;
	}
	return COMP_SPLIT_FAIL_NONE;
}

bool
comp_split_size_egress(struct comp_xbridge *bridge, uint32_t content_width, uint32_t content_height)
{
	if (content_width == 0 || content_height == 0) {
		return comp_xbridge_alloc_egress(bridge);
	}
	uint32_t w = 0;
	uint32_t h = 0;
	const bool sized = comp_xbridge_set_content_size(bridge, content_width, content_height, 0);
	comp_xbridge_get_egress_size(bridge, &w, &h);
	return sized && w != 0 && h != 0;
}
