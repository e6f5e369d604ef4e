// Run-time detection of the split's cross-adapter transport
// (comp_split_transport.h).
#define COBJMACROS
#include "comp_split_transport.h"

#include "util/u_logging.h"

#include <windows.h>
#include <d3d11_4.h>
#include <d3d12.h>
#include <dxgi1_4.h>

#include <stdio.h>

// Shared fences need ID3D11Device5, so a successful QueryInterface is the whole test. The
// reference it adds is dropped at once.
static bool
has_shared_fences(ID3D11Device *device)
{
	ID3D11Device5 *d5 = NULL;
	if (FAILED(ID3D11Device_QueryInterface(device, &IID_ID3D11Device5, (void **)&d5)) || d5 == NULL) {
		return false;
	}
	ID3D11Device5_Release(d5);
	return true;
}

// The signature of D3D12CreateDevice. It is looked up at run time with GetProcAddress, so
// d3d12.dll is not needed to load this module.
typedef HRESULT(WINAPI *create_d3d12_fn)(IUnknown *, D3D_FEATURE_LEVEL, REFIID, void **);

// D3D12 is loaded only when asked for, so that a machine without it still
// runs the single-device path.
static bool
has_cross_adapter_textures(IDXGIAdapter1 *adapter, char *why, size_t size)
{
	HMODULE lib = LoadLibraryW(L"d3d12.dll");
	if (lib == NULL) {
		snprintf(why, size, "cross-adapter heap unsupported: d3d12.dll is not available");
		return false;
	}
	// The cast through a plain function pointer turns the FARPROC from GetProcAddress into this
	// signature.
	create_d3d12_fn create = (create_d3d12_fn)(void (*)(void))GetProcAddress(lib, "D3D12CreateDevice");
	bool ok = false;
	ID3D12Device *device = NULL;
	if (create == NULL) {
		snprintf(why, size, "cross-adapter heap unsupported: D3D12CreateDevice is missing");
	} else if (FAILED(create((IUnknown *)adapter, D3D_FEATURE_LEVEL_11_0, &IID_ID3D12Device, (void **)&device)) ||
	           device == NULL) {
		snprintf(why, size, "cross-adapter heap unsupported: no D3D12 device on the scanout adapter");
	} else {
		// The options are zeroed first, so a failed CheckFeatureSupport reads as no support. The
		// device is released whatever the outcome.
		D3D12_FEATURE_DATA_D3D12_OPTIONS options;
		memset(&options, 0, sizeof(options));
		if (FAILED(ID3D12Device_CheckFeatureSupport(device, D3D12_FEATURE_D3D12_OPTIONS, &options,
		                                            sizeof(options))) ||
		    !options.CrossAdapterRowMajorTextureSupported) {
			snprintf(why, size, "cross-adapter heap unsupported: no cross-adapter row-major textures");
		} else {
			ok = true;
		}
		ID3D12Device_Release(device);
	}
	// Only the answer is kept: the probe's D3D12 device and the library are both gone before
	// returning.
	FreeLibrary(lib);
	return ok;
}

bool
comp_split_transport_available(ID3D11Device *app_device,
                               ID3D11Device *scanout_device,
                               IDXGIAdapter1 *scanout_adapter,
                               const char *who,
                               char *why,
                               size_t size)
{
	// Each branch overwrites why. A failing has_cross_adapter_textures writes its own reason, and
	// when every capability is present the last branch writes the note about the bridge, so why is
	// never left empty on return.
	why[0] = '\0';
	// The checks run in order and stop at the first missing capability. app_device is checked only
	// when non-NULL, so a missing deposit does not block the later checks.
	if (scanout_device == NULL || scanout_adapter == NULL) {
		snprintf(why, size, "cross-adapter heap unsupported: no scanout device");
	} else if (!has_shared_fences(scanout_device)) {
		snprintf(why, size, "cross-adapter heap unsupported: the scanout device has no D3D11.4 shared fences");
	} else if (app_device != NULL && !has_shared_fences(app_device)) {
		snprintf(why, size, "cross-adapter heap unsupported: the application's device has no D3D11.4 shared fences");
	} else if (has_cross_adapter_textures(scanout_adapter, why, size)) {
		// Every capability is there; what carries the atlas across is not
		// in this build yet.
		snprintf(why, size, "the cross-adapter bridge is not part of this build");
	}
	// Every path reaches this warning and returns false, so the reason is logged on each call.
	U_LOG_W("%s: the cross-adapter transport is unavailable (%s)", who, why);
	return false;
}
