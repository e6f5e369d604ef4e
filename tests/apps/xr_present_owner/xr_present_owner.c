// hvn_xr_present_owner: a present owner of our own, an OpenXR application on
// the Khronos loader. It creates an instance with XR_HVN_weave and a D3D11
// session (which runs through the service), binds a window of its own, hands
// a two-view atlas to the service's weave through a host-memory ring and
// reads the woven frame back from the ring the output handle names:
//
//   hvn_xr_present_owner [--frames N]
//
// The atlas holds two 64x32 views side by side: view 0 is red in its top
// half, view 1 is blue in its left half, black elsewhere. Woven as an
// anaglyph (red of view 0, green and blue of view 1) over the 128x64 window,
// each quarter of the output has its own colour: magenta top left, red top
// right, blue bottom left, black bottom right. Every wait is bounded. It
// prints one "ok: ..." line per passed check and "FAILED: ..." for each
// failed one; exit code 0 when all passed, 1 when any failed, 2 for a bad
// command line.
#include <windows.h>

#define COBJMACROS
#include <d3d11.h>

#define XR_USE_GRAPHICS_API_D3D11
#define XR_USE_PLATFORM_WIN32
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include "ipc_transport_ring.h"
#include "oxr_api_weave.h"

#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WINDOW_W 128u
#define WINDOW_H 64u
#define VIEW_W 64u
#define VIEW_H 32u
#define FORMAT_R8G8B8A8_UNORM 28u
#define FENCE_WAIT_MS 5000u

struct owner
{
	XrInstance instance;
	XrSystemId system;
	XrSession session;
	ID3D11Device *device;
	ID3D11DeviceContext *context;
	HWND window;
	__typeof__(&oxr_xrWeaveBindWindowHVN) bind_window;
	__typeof__(&oxr_xrWeaveSubmitHVN) submit;
	int failures;
};

static bool
check(struct owner *o, bool ok, const char *what, const char *fmt, ...)
{
	if (ok) {
		printf("ok: %s\n", what);
	} else {
		char text[256];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(text, sizeof(text), fmt, ap);
		va_end(ap);
		printf("FAILED: %s: %s\n", what, text);
		o->failures++;
	}
	fflush(stdout);
	return ok;
}

static bool
check_result(struct owner *o, const char *what, XrResult got, XrResult want)
{
	return check(o, got == want, what, "gave %d, expected %d", (int)got, (int)want);
}

static bool
start(struct owner *o)
{
	const char *extensions[] = {XR_KHR_D3D11_ENABLE_EXTENSION_NAME, "XR_HVN_weave"};
	XrInstanceCreateInfo ci = {XR_TYPE_INSTANCE_CREATE_INFO};
	snprintf(ci.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "hvn_xr_present_owner");
	snprintf(ci.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "none");
	ci.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
	ci.enabledExtensionCount = 2;
	ci.enabledExtensionNames = extensions;
	// The service admits a present owner only once it shows a window of its
	// own: the window comes before the instance.
	o->window = CreateWindowExW(0, L"STATIC", L"hvn_xr_present_owner", WS_POPUP | WS_VISIBLE, 0, 0, WINDOW_W,
	                            WINDOW_H, NULL, NULL, GetModuleHandleW(NULL), NULL);
	if (!check(o, o->window != NULL, "CreateWindowExW", "error %lu", (unsigned long)GetLastError())) {
		return false;
	}
	if (!check_result(o, "xrCreateInstance with XR_HVN_weave", xrCreateInstance(&ci, &o->instance), XR_SUCCESS)) {
		return false;
	}
	XrSystemGetInfo sgi = {XR_TYPE_SYSTEM_GET_INFO};
	sgi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
	if (!check_result(o, "xrGetSystem", xrGetSystem(o->instance, &sgi, &o->system), XR_SUCCESS)) {
		return false;
	}
	PFN_xrGetD3D11GraphicsRequirementsKHR requirements = NULL;
	struct
	{
		const char *name;
		PFN_xrVoidFunction *slot;
	} table[] = {
	    {"xrGetD3D11GraphicsRequirementsKHR", (PFN_xrVoidFunction *)&requirements},
	    {"xrWeaveBindWindowHVN", (PFN_xrVoidFunction *)&o->bind_window},
	    {"xrWeaveSubmitHVN", (PFN_xrVoidFunction *)&o->submit},
	};
	bool all = true;
	for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		XrResult r = xrGetInstanceProcAddr(o->instance, table[i].name, table[i].slot);
		char what[96];
		snprintf(what, sizeof(what), "xrGetInstanceProcAddr(%s)", table[i].name);
		all = check(o, XR_SUCCEEDED(r) && *table[i].slot != NULL, what, "gave %d", (int)r) && all;
	}
	if (!all) {
		return false;
	}
	XrGraphicsRequirementsD3D11KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR};
	if (!check_result(o, "xrGetD3D11GraphicsRequirementsKHR", requirements(o->instance, o->system, &req),
	                  XR_SUCCESS)) {
		return false;
	}
	D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
	HRESULT hr = D3D11CreateDevice(NULL, D3D_DRIVER_TYPE_HARDWARE, NULL, 0, &level, 1, D3D11_SDK_VERSION, &o->device,
	                               NULL, &o->context);
	if (!check(o, SUCCEEDED(hr), "D3D11CreateDevice", "hr=0x%08lx", (unsigned long)hr)) {
		return false;
	}
	XrGraphicsBindingD3D11KHR binding = {XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
	binding.device = o->device;
	XrSessionCreateInfo si = {XR_TYPE_SESSION_CREATE_INFO};
	si.next = &binding;
	si.systemId = o->system;
	return check_result(o, "xrCreateSession (D3D11)", xrCreateSession(o->instance, &si, &o->session), XR_SUCCESS);
}

static void
stop(struct owner *o)
{
	if (o->session != XR_NULL_HANDLE) {
		check_result(o, "xrDestroySession", xrDestroySession(o->session), XR_SUCCESS);
	}
	if (o->instance != XR_NULL_HANDLE) {
		check_result(o, "xrDestroyInstance", xrDestroyInstance(o->instance), XR_SUCCESS);
	}
	if (o->context != NULL) {
		ID3D11DeviceContext_Release(o->context);
	}
	if (o->device != NULL) {
		ID3D11Device_Release(o->device);
	}
	if (o->window != NULL) {
		DestroyWindow(o->window);
	}
}

// The two-view atlas: view 0 red in its top half, view 1 blue in its left
// half, black elsewhere (RGBA bytes).
static uint32_t
atlas_pixel(uint32_t x, uint32_t y)
{
	const uint32_t red = 0xFF0000FFu, blue = 0xFFFF0000u, black = 0xFF000000u;
	if (x < VIEW_W) {
		return y < VIEW_H / 2 ? red : black;
	}
	return x - VIEW_W < VIEW_W / 2 ? blue : black;
}

static bool
produce(struct ipc_ring *ring, uint64_t id)
{
	uint32_t slot = 0;
	uint8_t *px = ipc_ring_producer_claim(ring, &slot);
	if (px == NULL) {
		return false;
	}
	for (uint32_t y = 0; y < ring->stamp.height; y++) {
		uint32_t *row = (uint32_t *)(px + (size_t)y * ring->stamp.row_pitch);
		for (uint32_t x = 0; x < ring->stamp.width; x++) {
			row[x] = atlas_pixel(x, y);
		}
	}
	return ipc_ring_producer_publish(ring, slot, id);
}

// The woven frame: each quarter's centre has its own colour, so both views
// reached the output where they belong and the picture is not flat.
static void
check_woven(struct owner *o, const struct ipc_ring *ring, const uint8_t *px)
{
	static const struct
	{
		const char *where;
		uint32_t x, y;
		uint8_t r, g, b;
	} cases[] = {
	    {"top left: red of view 0 and blue of view 1", WINDOW_W / 4, WINDOW_H / 4, 255, 0, 255},
	    {"top right: red of view 0 only", 3 * WINDOW_W / 4, WINDOW_H / 4, 255, 0, 0},
	    {"bottom left: blue of view 1 only", WINDOW_W / 4, 3 * WINDOW_H / 4, 0, 0, 255},
	    {"bottom right: neither view", 3 * WINDOW_W / 4, 3 * WINDOW_H / 4, 0, 0, 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const uint8_t *p = px + (size_t)cases[i].y * ring->stamp.row_pitch + (size_t)cases[i].x * 4;
		const bool close = abs(p[0] - cases[i].r) <= 24 && abs(p[1] - cases[i].g) <= 24 && abs(p[2] - cases[i].b) <= 24;
		char what[128];
		snprintf(what, sizeof(what), "woven %s", cases[i].where);
		check(o, close, what, "(%u,%u) is %u,%u,%u, expected %u,%u,%u", cases[i].x, cases[i].y, p[0], p[1], p[2],
		      cases[i].r, cases[i].g, cases[i].b);
	}
}

static void
run(struct owner *o, uint32_t frames)
{
	if (!check_result(o, "xrWeaveBindWindowHVN", o->bind_window(o->session, o->window), XR_SUCCESS)) {
		return;
	}
	const struct ipc_ring_stamp stamp = {2 * VIEW_W, VIEW_H, FORMAT_R8G8B8A8_UNORM, 2 * VIEW_W * 4};
	struct ipc_ring_mapping input;
	memset(&input, 0, sizeof(input));
	struct ipc_ring in;
	memset(&in, 0, sizeof(in));
	if (!check(o, ipc_ring_mapping_create(&input, ipc_ring_mapping_size(&stamp)) == KVB_SUCCESS &&
	                  ipc_ring_init(&in, input.view, input.size, &stamp),
	           "the input ring", "could not be made")) {
		return;
	}

	XrWeaveSubmitLayoutHVN layout = {XR_TYPE_WEAVE_SUBMIT_LAYOUT_HVN};
	layout.viewCount = 2;
	layout.tileColumns = 2;
	layout.tileRows = 1;
	layout.viewWidth = VIEW_W;
	layout.viewHeight = VIEW_H;
	uint64_t texture = 0, fence = 0, last_value = 0;
	bool submitted = true;
	for (uint64_t i = 1; i <= frames && submitted; i++) {
		submitted = check(o, produce(&in, i), "a frame into the input ring", "no slot to write");
		XrWeaveSubmitInfoHVN info = {XR_TYPE_WEAVE_SUBMIT_INFO_HVN};
		info.next = &layout;
		info.inputHandle = (uint64_t)(uintptr_t)input.mapping;
		info.newFrame = 1;
		XrWeaveSubmitOutputHVN out = {XR_TYPE_WEAVE_SUBMIT_OUTPUT_HVN};
		XrResult r = o->submit(o->session, &info, &out);
		char what[64];
		snprintf(what, sizeof(what), "xrWeaveSubmitHVN frame %llu", (unsigned long long)i);
		submitted = submitted && check_result(o, what, r, XR_SUCCESS) &&
		            check(o, out.width == WINDOW_W && out.height == WINDOW_H, "the woven size is the window's",
		                  "%ux%u", out.width, out.height) &&
		            check(o, out.fenceValue > last_value, "the fence value grows", "%llu after %llu",
		                  (unsigned long long)out.fenceValue, (unsigned long long)last_value);
		last_value = out.fenceValue;
		// The handles come once per output size.
		if (out.wovenTexture != 0) {
			check(o, texture == 0, "the woven output handed out once", "handed out again in frame %llu",
			      (unsigned long long)i);
			texture = out.wovenTexture;
			fence = out.fence;
		}
	}
	if (submitted && check(o, texture != 0 && fence != 0, "the woven output and its fence handed out",
	                       "texture=%llu fence=%llu", (unsigned long long)texture, (unsigned long long)fence)) {
		check(o, WaitForSingleObject((HANDLE)(uintptr_t)fence, FENCE_WAIT_MS) == WAIT_OBJECT_0,
		      "the fence signalled", "not within %u ms", FENCE_WAIT_MS);
		struct ipc_ring_mapping output;
		memset(&output, 0, sizeof(output));
		struct ipc_ring woven;
		memset(&woven, 0, sizeof(woven));
		if (check(o, ipc_ring_mapping_open(&output, (void *)(uintptr_t)texture, (void *)(uintptr_t)fence) ==
		                     KVB_SUCCESS &&
		                 ipc_ring_attach(&woven, output.view, output.size),
		          "the woven output's ring", "could not be opened")) {
			uint32_t slot = 0;
			uint64_t id = 0;
			const uint8_t *px = NULL;
			if (check(o, ipc_ring_consumer_take(&woven, &slot, &id, &px) == IPC_RING_TAKEN, "a woven frame",
			          "none ready") &&
			    check(o, woven.stamp.width == WINDOW_W && woven.stamp.height == WINDOW_H &&
			                 woven.stamp.format == FORMAT_R8G8B8A8_UNORM,
			          "the woven frame's layout", "%ux%u format %u", woven.stamp.width, woven.stamp.height,
			          woven.stamp.format)) {
				check(o, id == last_value, "the woven frame is the last submitted", "frame %llu, fence value %llu",
				      (unsigned long long)id, (unsigned long long)last_value);
				check_woven(o, &woven, px);
				ipc_ring_consumer_release(&woven, slot);
			}
			ipc_ring_mapping_close(&output);
		}
	}
	ipc_ring_mapping_close(&input);
}

int
main(int argc, char **argv)
{
	uint32_t frames = 3;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
			frames = (uint32_t)atoi(argv[++i]);
		} else {
			fprintf(stderr, "usage: hvn_xr_present_owner [--frames N]\n");
			return 2;
		}
	}
	struct owner o;
	memset(&o, 0, sizeof(o));
	if (start(&o)) {
		run(&o, frames);
	}
	stop(&o);
	printf("%s\n", o.failures == 0 ? "all checks passed" : "some checks FAILED");
	return o.failures == 0 ? 0 : 1;
}
