// The application's maximum frame latency through a real D3D11 session on
// the runtime (through the Khronos loader, with the simulated display): for
// an application that never set it, set it to 1 and set it to 16, the
// device keeps the application's own value during the session, except where
// the runtime's swap chain has no frame-latency waitable and the value is
// below the runtime's need, where it may be raised; after xrDestroySession
// it is the application's own value in every case. Whether this platform's
// swap chains give a frame-latency waitable is tried on a window of the
// test's own. Prints "FAILED: ..." for every fault and "PASS" at the end.
//
//   oxr_d3d11_frame_latency_test
#include "xr_loader_app.h"

#include <dxgi1_3.h>

#include <stdio.h>
#include <string.h>

// The least frame latency the runtime asks of a device whose swap chain has
// no waitable.
#define RUNTIME_NEED 3u

static int g_failures;

static void
expect(bool ok, const char *row, const char *what, unsigned got, unsigned own)
{
	if (!ok) {
		printf("FAILED: %s: %s: %u, the application's own %u\n", row, what, got, own);
		fflush(stdout);
		g_failures++;
	}
}

// Whether a flip swap chain asked for a frame-latency waitable gets one
// from this platform.
static bool
platform_gives_waitable(ID3D11Device *device)
{
	HWND hwnd = CreateWindowExW(0, L"STATIC", L"frame latency probe", WS_POPUP, 0, 0, 64, 64, NULL, NULL, NULL, NULL);
	if (hwnd == NULL) {
		return false;
	}
	bool waitable = false;
	IDXGIDevice *dxgi = NULL;
	IDXGIAdapter *adapter = NULL;
	IDXGIFactory2 *factory = NULL;
	if (SUCCEEDED(ID3D11Device_QueryInterface(device, &IID_IDXGIDevice, (void **)&dxgi)) &&
	    SUCCEEDED(IDXGIDevice_GetAdapter(dxgi, &adapter)) &&
	    SUCCEEDED(IDXGIAdapter_GetParent(adapter, &IID_IDXGIFactory2, (void **)&factory))) {
		DXGI_SWAP_CHAIN_DESC1 desc;
		memset(&desc, 0, sizeof(desc));
		desc.Width = 64;
		desc.Height = 64;
		desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		desc.SampleDesc.Count = 1;
		desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
		desc.BufferCount = 2;
		desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
		desc.Flags = DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;
		IDXGISwapChain1 *sc = NULL;
		if (SUCCEEDED(IDXGIFactory2_CreateSwapChainForHwnd(factory, (IUnknown *)device, hwnd, &desc, NULL, NULL,
		                                                   &sc))) {
			IDXGISwapChain2 *sc2 = NULL;
			if (SUCCEEDED(IDXGISwapChain1_QueryInterface(sc, &IID_IDXGISwapChain2, (void **)&sc2))) {
				HANDLE h = IDXGISwapChain2_GetFrameLatencyWaitableObject(sc2);
				waitable = h != NULL;
				if (h != NULL) {
					CloseHandle(h);
				}
				IDXGISwapChain2_Release(sc2);
			}
			IDXGISwapChain1_Release(sc);
		}
	}
	if (factory != NULL) {
		IDXGIFactory2_Release(factory);
	}
	if (adapter != NULL) {
		IDXGIAdapter_Release(adapter);
	}
	if (dxgi != NULL) {
		IDXGIDevice_Release(dxgi);
	}
	DestroyWindow(hwnd);
	return waitable;
}

static unsigned
latency_of(IDXGIDevice1 *dxgi)
{
	UINT v = 0;
	if (FAILED(IDXGIDevice1_GetMaximumFrameLatency(dxgi, &v))) {
		return 0;
	}
	return v;
}

static void
run_row(const char *row, unsigned set)
{
	struct xla_app app;
	memset(&app, 0, sizeof(app));
	if (!xla_create_instance(&app) || !xla_create_device(&app, XLA_D3D11)) {
		g_failures++;
		if (app.instance != XR_NULL_HANDLE) {
			xrDestroyInstance(app.instance);
		}
		return;
	}
	IDXGIDevice1 *dxgi = NULL;
	if (FAILED(ID3D11Device_QueryInterface(app.gfx.d3d11_device, &IID_IDXGIDevice1, (void **)&dxgi))) {
		printf("FAILED: %s: the device has no IDXGIDevice1\n", row);
		g_failures++;
		xla_destroy_device(&app);
		xrDestroyInstance(app.instance);
		return;
	}
	if (set != 0) {
		IDXGIDevice1_SetMaximumFrameLatency(dxgi, set);
	}
	const unsigned own = latency_of(dxgi);
	const bool waitable = platform_gives_waitable(app.gfx.d3d11_device);
	if (xla_create_session(&app, &app.s, 20000)) {
		if (!xla_run_frames(&app, &app.s, 10)) {
			g_failures++;
		}
		const unsigned during = latency_of(dxgi);
		const bool raised_for_need = !waitable && own < RUNTIME_NEED && during == RUNTIME_NEED;
		printf("%s: own %u, during the session %u (swap chains %s)\n", row, own, during,
		       waitable ? "give a waitable" : "give none");
		fflush(stdout);
		expect(during == own || raised_for_need, row, "during the session", during, own);
		xla_destroy_session(&app.s);
		expect(latency_of(dxgi) == own, row, "after xrDestroySession", latency_of(dxgi), own);
	} else {
		g_failures++;
	}
	IDXGIDevice1_Release(dxgi);
	xla_destroy_device(&app);
	xrDestroyInstance(app.instance);
}

int
main(void)
{
	if (!xla_register()) {
		return 1;
	}
	run_row("never set", 0);
	run_row("set to 1", 1);
	run_row("set to 16", 16);
	xla_unregister();
	printf(g_failures == 0 ? "PASS\n" : "%d failures\n", g_failures);
	return g_failures == 0 ? 0 : 1;
}
