// The loader application of the real-session tests and the call-path
// benchmark (see xr_loader_app.h).
#include "xr_loader_app.h"

#include <dxgi1_4.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

// Registry key under HKEY_LOCAL_MACHINE that xla_register writes the plug-in's Binary value into
// and that xla_unregister deletes as a whole tree.
#define PLUGIN_KEY L"Software\\Halvorn\\DisplayProcessors\\sim-display-xla"

// Reports a step that has no XrResult of its own and returns false, so callers can end with
// "return fail(...)". The flush makes the line reach stdout even if the process ends right after.
static bool
fail(const char *what)
{
	printf("FAILED: %s\n", what);
	fflush(stdout);
	return false;
}

bool
xla_check(XrResult ret, const char *what)
{
	// XR_FAILED is true only for negative results, so qualified successes such as
	// XR_TIMEOUT_EXPIRED or XR_EVENT_UNAVAILABLE pass here as true.
	if (XR_FAILED(ret)) {
		printf("FAILED: %s (%d)\n", what, (int)ret);
		fflush(stdout);
		return false;
	}
	return true;
}

double
xla_now_ms(void)
{
	// The statics keep the frequency and the counter value of the first call; a zero frequency is
	// the sign that no call has been made yet.
	static LARGE_INTEGER freq;
	static LARGE_INTEGER first;
	LARGE_INTEGER now;
	QueryPerformanceCounter(&now);
	if (freq.QuadPart == 0) {
		QueryPerformanceFrequency(&freq);
		first = now;
	}
	// The first call returns 0. Example: with a frequency of 10,000,000 ticks per second and
	// 25,000 ticks since the first call, the result is 25,000 * 1000 / 10,000,000 = 2.5 ms.
	return (double)(now.QuadPart - first.QuadPart) * 1000.0 / (double)freq.QuadPart;
}

// The file name in the program's own folder.
static bool
beside_me(const wchar_t *name, wchar_t out[MAX_PATH])
{
	// GetModuleFileNameW returns 0 on failure and MAX_PATH when the path was cut short, so only a
	// complete path reaches wcsrchr. The name then replaces everything after the last backslash,
	// e.g. "C:\t\app.exe" with "x.json" becomes "C:\t\x.json".
	DWORD len = GetModuleFileNameW(NULL, out, MAX_PATH);
	wchar_t *slash = len > 0 && len < MAX_PATH ? wcsrchr(out, L'\\') : NULL;
	if (slash == NULL) {
		return false;
	}
	// The count is the room left after the slash. _snwprintf writes no terminator when the text
	// fills that room exactly, which is why the last element is set next.
	_snwprintf(slash + 1, MAX_PATH - (size_t)(slash + 1 - out), L"%ls", name);
	out[MAX_PATH - 1] = L'\0';
	return true;
}

// Opens or creates the key in the 64-bit registry view, so a 32-bit build writes where a 64-bit
// loader reads, then stores value as REG_SZ. The key is closed whether or not the write succeeded.
static bool
set_string(HKEY root, const wchar_t *key, const wchar_t *name, const wchar_t *value)
{
	HKEY k;
	if (RegCreateKeyExW(root, key, 0, NULL, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, NULL, &k, NULL) != ERROR_SUCCESS) {
		return false;
	}
	// The size is in bytes and includes the terminator: "ab" gives (2 + 1) * 2 = 6.
	LONG r = RegSetValueExW(k, name, 0, REG_SZ, (const BYTE *)value, (DWORD)((wcslen(value) + 1) * sizeof(wchar_t)));
	RegCloseKey(k);
	return r == ERROR_SUCCESS;
}

bool
xla_register(void)
{
	wchar_t manifest[MAX_PATH];
	wchar_t plugin[MAX_PATH];
	// Both paths are built before any registry write, so a failure here leaves the registry as it
	// was.
	if (!beside_me(L"Halvorn_win64.json", manifest) || !beside_me(L"Halvorn-DorEvodova.dll", plugin)) {
		return fail("the program's own folder");
	}
	// The OpenXR loader reads ActiveRuntime under this key to find the runtime manifest. Whatever
	// runtime was active before is overwritten, and xla_unregister leaves this value in place.
	if (!set_string(HKEY_LOCAL_MACHINE, L"Software\\Khronos\\OpenXR\\1", L"ActiveRuntime", manifest)) {
		return fail("register the runtime");
	}
	if (!set_string(HKEY_LOCAL_MACHINE, PLUGIN_KEY, L"Binary", plugin)) {
		return fail("register the simulated display");
	}
	return true;
}

void
xla_unregister(void)
{
	// RegDeleteTreeW removes the key with all its values and subkeys. Its result is ignored, so a
	// call without a prior xla_register only yields an unread error.
	RegDeleteTreeW(HKEY_LOCAL_MACHINE, PLUGIN_KEY);
}

bool
xla_create_instance(struct xla_app *app)
{
	// All four graphics extensions are enabled on one instance so that xla_create_device can pick
	// any API later without a new instance. xrCreateInstance fails if the runtime lacks any of
	// them.
	const char *extensions[] = {XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME, XR_KHR_D3D11_ENABLE_EXTENSION_NAME,
	                            XR_KHR_D3D12_ENABLE_EXTENSION_NAME, XR_KHR_OPENGL_ENABLE_EXTENSION_NAME};
	XrInstanceCreateInfo ici = {XR_TYPE_INSTANCE_CREATE_INFO};
	strcpy(ici.applicationInfo.applicationName, "xr_loader_app");
	ici.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
	// Must equal the number of names in extensions.
	ici.enabledExtensionCount = 4;
	ici.enabledExtensionNames = extensions;
	if (!xla_check(xrCreateInstance(&ici, &app->instance), "xrCreateInstance")) {
		return false;
	}
	XrSystemGetInfo sgi = {XR_TYPE_SYSTEM_GET_INFO};
	sgi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
	// The system id of the head-mounted display is kept in app->system; every device, session and
	// view-configuration call below uses it.
	return xla_check(xrGetSystem(app->instance, &sgi, &app->system), "xrGetSystem");
}

// Uses the runtime's XR_KHR_vulkan_enable2 entry points in the order the extension needs. First
// the requirements are queried, then the runtime creates the VkInstance, names the physical device
// and creates the VkDevice. The results are stored in app->gfx and copied into vk_binding.
static bool
create_vulkan(struct xla_app *app)
{
	struct xla_gfx *g = &app->gfx;
	PFN_xrGetVulkanGraphicsRequirements2KHR get_requirements = NULL;
	PFN_xrCreateVulkanInstanceKHR create_instance = NULL;
	PFN_xrGetVulkanGraphicsDevice2KHR get_device = NULL;
	PFN_xrCreateVulkanDeviceKHR create_device = NULL;
	// The || chain stops at the first entry point the runtime does not give, which xla_check has
	// already printed.
	if (!xla_check(xrGetInstanceProcAddr(app->instance, "xrGetVulkanGraphicsRequirements2KHR",
	                                     (PFN_xrVoidFunction *)&get_requirements),
	               "xrGetVulkanGraphicsRequirements2KHR") ||
	    !xla_check(xrGetInstanceProcAddr(app->instance, "xrCreateVulkanInstanceKHR",
	                                     (PFN_xrVoidFunction *)&create_instance),
	               "xrCreateVulkanInstanceKHR") ||
	    !xla_check(xrGetInstanceProcAddr(app->instance, "xrGetVulkanGraphicsDevice2KHR",
	                                     (PFN_xrVoidFunction *)&get_device),
	               "xrGetVulkanGraphicsDevice2KHR") ||
	    !xla_check(xrGetInstanceProcAddr(app->instance, "xrCreateVulkanDeviceKHR",
	                                     (PFN_xrVoidFunction *)&create_device),
	               "xrCreateVulkanDeviceKHR")) {
		return false;
	}
	XrGraphicsRequirementsVulkan2KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
	// The extension needs this requirements call before xrCreateVulkanInstanceKHR, even though req
	// is not read afterwards.
	if (!xla_check(get_requirements(app->instance, app->system, &req), "xrGetVulkanGraphicsRequirements2KHR")) {
		return false;
	}
	// Vulkan is built with VK_NO_PROTOTYPES, so only vkGetInstanceProcAddr is taken from the
	// loader library. Every other Vulkan function is resolved through gipa.
	g->vulkan_lib = LoadLibraryA("vulkan-1.dll");
	g->gipa = g->vulkan_lib != NULL
	              ? (PFN_vkGetInstanceProcAddr)(void *)GetProcAddress(g->vulkan_lib, "vkGetInstanceProcAddr")
	              : NULL;
	if (g->gipa == NULL) {
		return fail("vulkan-1.dll and its vkGetInstanceProcAddr");
	}
	VkApplicationInfo ai = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
	ai.pApplicationName = "xr_loader_app";
	ai.apiVersion = VK_API_VERSION_1_1;
	VkInstanceCreateInfo vici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
	vici.pApplicationInfo = &ai;
	XrVulkanInstanceCreateInfoKHR xici = {XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
	xici.systemId = app->system;
	xici.pfnGetInstanceProcAddr = g->gipa;
	xici.vulkanCreateInfo = &vici;
	// vr starts as a failure, so a runtime that reports success without writing vr is still
	// treated as failing.
	VkResult vr = VK_ERROR_INITIALIZATION_FAILED;
	// Both results must succeed: the XrResult of the runtime call and the VkResult of the
	// vkCreateInstance it made.
	if (!xla_check(create_instance(app->instance, &xici, &g->vk_instance, &vr), "xrCreateVulkanInstanceKHR") ||
	    vr != VK_SUCCESS) {
		return fail("vkCreateInstance through the runtime");
	}
	XrVulkanGraphicsDeviceGetInfoKHR gdi = {XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
	gdi.systemId = app->system;
	gdi.vulkanInstance = g->vk_instance;
	if (!xla_check(get_device(app->instance, &gdi, &g->physical), "xrGetVulkanGraphicsDevice2KHR")) {
		return false;
	}
	PFN_vkGetPhysicalDeviceQueueFamilyProperties families_fn =
	    (PFN_vkGetPhysicalDeviceQueueFamilyProperties)g->gipa(g->vk_instance, "vkGetPhysicalDeviceQueueFamilyProperties");
	if (families_fn == NULL) {
		return fail("vkGetPhysicalDeviceQueueFamilyProperties");
	}
	// At most 16 families are read; with more, only the first 16 are seen. The loop takes the
	// lowest family with the graphics bit, e.g. flags {compute, graphics|compute, transfer} give
	// family 1. UINT32_MAX means none was found.
	VkQueueFamilyProperties families[16];
	uint32_t count = 16;
	families_fn(g->physical, &count, families);
	g->family = UINT32_MAX;
	for (uint32_t i = 0; i < count && g->family == UINT32_MAX; i++) {
		if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
			g->family = i;
		}
	}
	if (g->family == UINT32_MAX) {
		return fail("a graphics queue family");
	}
	// One queue of priority 1.0 is created, so the binding's queueIndex is 0.
	float priority = 1.0f;
	VkDeviceQueueCreateInfo qci = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
	qci.queueFamilyIndex = g->family;
	qci.queueCount = 1;
	qci.pQueuePriorities = &priority;
	VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
	dci.queueCreateInfoCount = 1;
	dci.pQueueCreateInfos = &qci;
	XrVulkanDeviceCreateInfoKHR xdci = {XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
	xdci.systemId = app->system;
	xdci.pfnGetInstanceProcAddr = g->gipa;
	xdci.vulkanPhysicalDevice = g->physical;
	xdci.vulkanCreateInfo = &dci;
	vr = VK_ERROR_INITIALIZATION_FAILED;
	if (!xla_check(create_device(app->instance, &xdci, &g->device, &vr), "xrCreateVulkanDeviceKHR") ||
	    vr != VK_SUCCESS) {
		return fail("vkCreateDevice through the runtime");
	}
	// The compound literal resets the whole binding, next included, before its fields are set.
	// xla_create_session chains this struct through the offset in k_apis.
	g->vk_binding = (XrGraphicsBindingVulkan2KHR){XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR};
	g->vk_binding.instance = g->vk_instance;
	g->vk_binding.physicalDevice = g->physical;
	g->vk_binding.device = g->device;
	g->vk_binding.queueFamilyIndex = g->family;
	g->vk_binding.queueIndex = 0;
	return true;
}

static bool
create_d3d11(struct xla_app *app)
{
	struct xla_gfx *g = &app->gfx;
	PFN_xrGetD3D11GraphicsRequirementsKHR get_requirements = NULL;
	if (!xla_check(xrGetInstanceProcAddr(app->instance, "xrGetD3D11GraphicsRequirementsKHR",
	                                     (PFN_xrVoidFunction *)&get_requirements),
	               "xrGetD3D11GraphicsRequirementsKHR")) {
		return false;
	}
	XrGraphicsRequirementsD3D11KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D11_KHR};
	if (!xla_check(get_requirements(app->instance, app->system, &req), "xrGetD3D11GraphicsRequirementsKHR")) {
		return false;
	}
	IDXGIFactory1 *factory = NULL;
	if (FAILED(CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory))) {
		return fail("CreateDXGIFactory1");
	}
	IDXGIAdapter1 *adapter = NULL;
	// The loop ends with DXGI_ERROR_NOT_FOUND past the last adapter. On a LUID match it breaks
	// while still holding that adapter's reference. Non-matching adapters are released and set to
	// NULL, so adapter is NULL when no adapter matched.
	for (UINT i = 0; IDXGIFactory1_EnumAdapters1(factory, i, &adapter) == S_OK; i++) {
		DXGI_ADAPTER_DESC1 desc;
		if (SUCCEEDED(IDXGIAdapter1_GetDesc1(adapter, &desc)) && desc.AdapterLuid.LowPart == req.adapterLuid.LowPart &&
		    desc.AdapterLuid.HighPart == req.adapterLuid.HighPart) {
			break;
		}
		IDXGIAdapter1_Release(adapter);
		adapter = NULL;
	}
	IDXGIFactory1_Release(factory);
	if (adapter == NULL) {
		return fail("the adapter the runtime names");
	}
	D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	// An explicit adapter needs D3D_DRIVER_TYPE_UNKNOWN. The levels are tried in order, 11_1
	// first, then 11_0.
	HRESULT hr = D3D11CreateDevice((IDXGIAdapter *)adapter, D3D_DRIVER_TYPE_UNKNOWN, NULL,
	                               D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2, D3D11_SDK_VERSION, &g->d3d11_device,
	                               NULL, &g->d3d11_context);
	// Our adapter reference is released whether or not device creation succeeded.
	IDXGIAdapter1_Release(adapter);
	if (FAILED(hr)) {
		return fail("D3D11CreateDevice");
	}
	// Only the device goes into the binding; the context is kept so that destroy_d3d11 can release
	// it.
	g->d3d11_binding = (XrGraphicsBindingD3D11KHR){XR_TYPE_GRAPHICS_BINDING_D3D11_KHR};
	g->d3d11_binding.device = g->d3d11_device;
	return true;
}

static bool
create_d3d12(struct xla_app *app)
{
	struct xla_gfx *g = &app->gfx;
	PFN_xrGetD3D12GraphicsRequirementsKHR get_requirements = NULL;
	if (!xla_check(xrGetInstanceProcAddr(app->instance, "xrGetD3D12GraphicsRequirementsKHR",
	                                     (PFN_xrVoidFunction *)&get_requirements),
	               "xrGetD3D12GraphicsRequirementsKHR")) {
		return false;
	}
	XrGraphicsRequirementsD3D12KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D12_KHR};
	if (!xla_check(get_requirements(app->instance, app->system, &req), "xrGetD3D12GraphicsRequirementsKHR")) {
		return false;
	}
	IDXGIFactory4 *factory = NULL;
	if (FAILED(CreateDXGIFactory2(0, &IID_IDXGIFactory4, (void **)&factory))) {
		return fail("CreateDXGIFactory2");
	}
	IDXGIAdapter1 *adapter = NULL;
	// EnumAdapterByLuid on IDXGIFactory4 finds the runtime's adapter directly, without walking the
	// list as create_d3d11 does.
	HRESULT hr = IDXGIFactory4_EnumAdapterByLuid(factory, req.adapterLuid, &IID_IDXGIAdapter1, (void **)&adapter);
	IDXGIFactory4_Release(factory);
	if (FAILED(hr) || adapter == NULL) {
		return fail("the adapter the runtime names");
	}
	// The device is created at the runtime's minimum feature level.
	hr = D3D12CreateDevice((IUnknown *)adapter, req.minFeatureLevel, &IID_ID3D12Device, (void **)&g->d3d12_device);
	IDXGIAdapter1_Release(adapter);
	if (FAILED(hr)) {
		return fail("D3D12CreateDevice");
	}
	// The zeroed description gives normal priority, no flags and node mask 0. The binding needs
	// this queue.
	D3D12_COMMAND_QUEUE_DESC qd = {0};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	if (FAILED(ID3D12Device_CreateCommandQueue(g->d3d12_device, &qd, &IID_ID3D12CommandQueue,
	                                           (void **)&g->d3d12_queue))) {
		return fail("the D3D12 direct queue");
	}
	g->d3d12_binding = (XrGraphicsBindingD3D12KHR){XR_TYPE_GRAPHICS_BINDING_D3D12_KHR};
	g->d3d12_binding.device = g->d3d12_device;
	g->d3d12_binding.queue = g->d3d12_queue;
	return true;
}

static bool
create_opengl(struct xla_app *app)
{
	struct xla_gfx *g = &app->gfx;
	PFN_xrGetOpenGLGraphicsRequirementsKHR get_requirements = NULL;
	if (!xla_check(xrGetInstanceProcAddr(app->instance, "xrGetOpenGLGraphicsRequirementsKHR",
	                                     (PFN_xrVoidFunction *)&get_requirements),
	               "xrGetOpenGLGraphicsRequirementsKHR")) {
		return false;
	}
	XrGraphicsRequirementsOpenGLKHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR};
	if (!xla_check(get_requirements(app->instance, app->system, &req), "xrGetOpenGLGraphicsRequirementsKHR")) {
		return false;
	}
	// WGL needs a device context with a pixel format, so a 64x64 window is made and never shown.
	// RegisterClassW's result is ignored: on a repeated call the class already exists, and
	// CreateWindowExW still finds it by name.
	WNDCLASSW wc = {0};
	wc.lpfnWndProc = DefWindowProcW;
	wc.hInstance = GetModuleHandleW(NULL);
	wc.lpszClassName = L"xr_loader_app_gl";
	// CS_OWNDC gives the window a private DC, so the HDC from GetDC stays valid for as long as the
	// binding uses it.
	wc.style = CS_OWNDC;
	RegisterClassW(&wc);
	g->gl_window = CreateWindowExW(0, wc.lpszClassName, L"xr_loader_app (OpenGL)", WS_OVERLAPPEDWINDOW, 0, 0, 64,
	                               64, NULL, NULL, wc.hInstance, NULL);
	if (g->gl_window == NULL) {
		return fail("the OpenGL window");
	}
	g->gl_dc = GetDC(g->gl_window);
	PIXELFORMATDESCRIPTOR pfd = {0};
	pfd.nSize = sizeof(pfd);
	pfd.nVersion = 1;
	pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
	pfd.iPixelType = PFD_TYPE_RGBA;
	pfd.cColorBits = 32;
	// ChoosePixelFormat returns 0 when nothing matches, and SetPixelFormat then fails and is
	// reported.
	if (!SetPixelFormat(g->gl_dc, ChoosePixelFormat(g->gl_dc, &pfd), &pfd)) {
		return fail("SetPixelFormat");
	}
	g->gl_context = wglCreateContext(g->gl_dc);
	if (g->gl_context == NULL || !wglMakeCurrent(g->gl_dc, g->gl_context)) {
		return fail("wglCreateContext");
	}
	g->gl_binding = (XrGraphicsBindingOpenGLWin32KHR){XR_TYPE_GRAPHICS_BINDING_OPENGL_WIN32_KHR};
	g->gl_binding.hDC = g->gl_dc;
	g->gl_binding.hGLRC = g->gl_context;
	return true;
}

// The device is destroyed before its instance, as Vulkan requires. Both functions are resolved
// through gipa only when a handle exists, and a handle existing means gipa was set. The null
// checks undo a partly completed create_vulkan only as far as it got.
static void
destroy_vulkan(struct xla_gfx *g)
{
	if (g->device != VK_NULL_HANDLE) {
		PFN_vkDestroyDevice destroy_device = (PFN_vkDestroyDevice)g->gipa(g->vk_instance, "vkDestroyDevice");
		destroy_device(g->device, NULL);
	}
	if (g->vk_instance != VK_NULL_HANDLE) {
		PFN_vkDestroyInstance destroy_instance = (PFN_vkDestroyInstance)g->gipa(g->vk_instance, "vkDestroyInstance");
		destroy_instance(g->vk_instance, NULL);
	}
}

static void
destroy_d3d11(struct xla_gfx *g)
{
	// The context is released before its device; the null checks cover a create_d3d11 that stopped
	// early.
	if (g->d3d11_context != NULL) {
		ID3D11DeviceContext_Release(g->d3d11_context);
	}
	if (g->d3d11_device != NULL) {
		ID3D11Device_Release(g->d3d11_device);
	}
}

static void
destroy_d3d12(struct xla_gfx *g)
{
	if (g->d3d12_queue != NULL) {
		ID3D12CommandQueue_Release(g->d3d12_queue);
	}
	if (g->d3d12_device != NULL) {
		ID3D12Device_Release(g->d3d12_device);
	}
}

static void
destroy_opengl(struct xla_gfx *g)
{
	// The context stops being current before it is deleted. ReleaseDC pairs with GetDC in
	// create_opengl and comes before the window is destroyed.
	if (g->gl_context != NULL) {
		wglMakeCurrent(NULL, NULL);
		wglDeleteContext(g->gl_context);
	}
	if (g->gl_window != NULL) {
		ReleaseDC(g->gl_window, g->gl_dc);
		DestroyWindow(g->gl_window);
	}
}

// Each API's part, chosen once by the device's API.
static const struct
{
	const char *name;
	// Fills app->gfx and the API's binding, printing and returning false at the first step that
	// fails.
	bool (*create)(struct xla_app *app);
	void (*destroy)(struct xla_gfx *g);
	size_t binding_offset; // of the session binding in struct xla_gfx
} k_apis[XLA_API_COUNT] = {
    [XLA_VULKAN] = {"vulkan", create_vulkan, destroy_vulkan, offsetof(struct xla_gfx, vk_binding)},
    [XLA_D3D11] = {"d3d11", create_d3d11, destroy_d3d11, offsetof(struct xla_gfx, d3d11_binding)},
    [XLA_D3D12] = {"d3d12", create_d3d12, destroy_d3d12, offsetof(struct xla_gfx, d3d12_binding)},
    [XLA_OPENGL] = {"opengl", create_opengl, destroy_opengl, offsetof(struct xla_gfx, gl_binding)},
};

const char *
xla_api_name(enum xla_api api)
{
	// Any value not below XLA_API_COUNT gives "?" and is not used as an index.
	return api < XLA_API_COUNT ? k_apis[api].name : "?";
}

bool
xla_create_device(struct xla_app *app, enum xla_api api)
{
	// Zeroing first leaves every handle null, so the destroy functions can tell which objects were
	// created. After a failed create, the partly built objects stay in gfx until
	// xla_destroy_device releases them.
	memset(&app->gfx, 0, sizeof(app->gfx));
	app->gfx.api = api;
	// The short-circuit skips the table for an invalid api, yet gfx.api keeps that value, so
	// xla_destroy_device also skips it.
	return api < XLA_API_COUNT && k_apis[api].create(app);
}

void
xla_destroy_device(struct xla_app *app)
{
	struct xla_gfx *g = &app->gfx;
	// Only the recorded API's objects are released. The zeroing that follows sets api to
	// XLA_VULKAN with null handles, so a second call destroys nothing.
	if (g->api < XLA_API_COUNT) {
		k_apis[g->api].destroy(g);
	}
	memset(g, 0, sizeof(*g));
}

void
xla_poll(struct xla_app *app, struct xla_session *s)
{
	// At most 64 events are handled per call. XR_EVENT_UNAVAILABLE is a success code other than
	// XR_SUCCESS, so an empty queue ends the loop, as does an error. Events of other types or
	// other sessions are dropped.
	for (int guard = 0; guard < 64; guard++) {
		XrEventDataBuffer ev = {XR_TYPE_EVENT_DATA_BUFFER};
		if (xrPollEvent(app->instance, &ev) != XR_SUCCESS) {
			return;
		}
		if (ev.type != XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
			continue;
		}
		const XrEventDataSessionStateChanged *sc = (const XrEventDataSessionStateChanged *)&ev;
		if (sc->session != s->session) {
			continue;
		}
		s->state = sc->state;
		// The state is recorded first, then READY begins the session in primary stereo and
		// STOPPING ends it. Their results are only printed.
		if (sc->state == XR_SESSION_STATE_READY) {
			XrSessionBeginInfo bi = {XR_TYPE_SESSION_BEGIN_INFO};
			bi.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
			xla_check(xrBeginSession(s->session, &bi), "xrBeginSession");
		} else if (sc->state == XR_SESSION_STATE_STOPPING) {
			xla_check(xrEndSession(s->session), "xrEndSession");
		}
	}
}

// count must be at least 1, because formats[0] is the fallback; xla_create_session rejects an
// empty list. app->gfx.api must be a valid index. The runtime's order decides between the two
// candidates: for D3D11 with {other, B8G8R8A8, R8G8B8A8}, B8G8R8A8 is returned.
static int64_t
pick_format(const struct xla_app *app, const int64_t *formats, uint32_t count)
{
	// An 8-bit RGBA format of the API when offered, else the first.
	const int64_t dxgi[2] = {DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_FORMAT_B8G8R8A8_UNORM};
	const int64_t by_api[XLA_API_COUNT][2] = {
	    [XLA_VULKAN] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM},
	    [XLA_D3D11] = {dxgi[0], dxgi[1]},
	    [XLA_D3D12] = {dxgi[0], dxgi[1]},
	    [XLA_OPENGL] = {0x8058 /* GL_RGBA8 */, 0x8058},
	};
	for (uint32_t i = 0; i < count; i++) {
		if (formats[i] == by_api[app->gfx.api][0] || formats[i] == by_api[app->gfx.api][1]) {
			return formats[i];
		}
	}
	return formats[0];
}

bool
xla_create_session(struct xla_app *app, struct xla_session *s, uint32_t timeout_ms)
{
	memset(s, 0, sizeof(*s));
	XrSessionCreateInfo sci = {XR_TYPE_SESSION_CREATE_INFO};
	// The binding is found by its offset in gfx, e.g. XLA_D3D11 chains &app->gfx.d3d11_binding.
	// This needs a device from xla_create_device with a valid api.
	sci.next = (const char *)&app->gfx + k_apis[app->gfx.api].binding_offset;
	sci.systemId = app->system;
	if (!xla_check(xrCreateSession(app->instance, &sci, &s->session), "xrCreateSession")) {
		return false;
	}
	XrReferenceSpaceCreateInfo rsci = {XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
	// The rest of the pose is zero, so w = 1 makes it the identity; the same info is reused for
	// VIEW with only the type changed.
	rsci.poseInReferenceSpace.orientation.w = 1.0f;
	rsci.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
	if (!xla_check(xrCreateReferenceSpace(s->session, &rsci, &s->local), "xrCreateReferenceSpace LOCAL")) {
		return false;
	}
	rsci.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_VIEW;
	if (!xla_check(xrCreateReferenceSpace(s->session, &rsci, &s->view), "xrCreateReferenceSpace VIEW")) {
		return false;
	}
	// Each element needs its type set before the runtime fills it. Primary stereo gives 2 views;
	// more than XLA_MAX_VIEWS makes the call fail.
	for (uint32_t v = 0; v < XLA_MAX_VIEWS; v++) {
		s->config_views[v] = (XrViewConfigurationView){XR_TYPE_VIEW_CONFIGURATION_VIEW};
	}
	if (!xla_check(xrEnumerateViewConfigurationViews(app->instance, app->system,
	                                                 XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, XLA_MAX_VIEWS,
	                                                 &s->view_count, s->config_views),
	               "xrEnumerateViewConfigurationViews")) {
		return false;
	}
	int64_t formats[64];
	uint32_t count = 0;
	if (!xla_check(xrEnumerateSwapchainFormats(s->session, 64, &count, formats), "xrEnumerateSwapchainFormats") ||
	    count == 0) {
		return false;
	}
	// Every swapchain uses view 0's recommended size, and xla_end_frame uses the same size for
	// each image rect.
	s->width = (int32_t)s->config_views[0].recommendedImageRectWidth;
	s->height = (int32_t)s->config_views[0].recommendedImageRectHeight;
	for (uint32_t v = 0; v < s->view_count; v++) {
		XrSwapchainCreateInfo sc = {XR_TYPE_SWAPCHAIN_CREATE_INFO};
		sc.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT |
		                XR_SWAPCHAIN_USAGE_TRANSFER_DST_BIT;
		// pick_format gets the same inputs on every pass, so s->format holds the one format of all
		// swapchains.
		sc.format = s->format = pick_format(app, formats, count);
		sc.sampleCount = 1;
		sc.width = (uint32_t)s->width;
		sc.height = (uint32_t)s->height;
		sc.faceCount = 1;
		sc.arraySize = 1;
		sc.mipCount = 1;
		if (!xla_check(xrCreateSwapchain(s->session, &sc, &s->swapchains[v]), "xrCreateSwapchain")) {
			return false;
		}
	}
	// Example: at 1000 ms with a 2000 ms timeout, it gives up at the first check after 3000 ms.
	// Once the session is READY, xla_poll has begun it, and frames must run for the runtime to
	// reach FOCUSED. Other states wait 5 ms between polls. On failure, the objects made so far
	// stay in s for xla_destroy_session.
	const double deadline = xla_now_ms() + timeout_ms;
	while (s->state != XR_SESSION_STATE_FOCUSED) {
		xla_poll(app, s);
		if (xla_now_ms() > deadline) {
			return fail("the session did not reach FOCUSED in time");
		}
		if (s->state == XR_SESSION_STATE_READY || s->state == XR_SESSION_STATE_SYNCHRONIZED ||
		    s->state == XR_SESSION_STATE_VISIBLE) {
			XrFrameState fs;
			if (!xla_check(xla_frame(app, s, &fs), "a frame before FOCUSED")) {
				return false;
			}
		} else {
			Sleep(5);
		}
	}
	return true;
}

XrResult
xla_frame(struct xla_app *app, struct xla_session *s, XrFrameState *out_state)
{
	(void)app;
	*out_state = (XrFrameState){XR_TYPE_FRAME_STATE};
	// Frames follow wait, begin, then acquire, wait and release of each swapchain, then end. The
	// images are never drawn into.
	XrResult r = xrWaitFrame(s->session, NULL, out_state);
	if (XR_FAILED(r)) {
		return r;
	}
	r = xrBeginFrame(s->session, NULL);
	if (XR_FAILED(r)) {
		return r;
	}
	for (uint32_t v = 0; v < s->view_count; v++) {
		uint32_t index = 0;
		r = xrAcquireSwapchainImage(s->swapchains[v], NULL, &index);
		if (XR_FAILED(r)) {
			return r;
		}
		XrSwapchainImageWaitInfo wi = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
		// The timeout is in nanoseconds, so one second. On timeout, xrWaitSwapchainImage returns
		// the success code XR_TIMEOUT_EXPIRED, which is turned into XR_ERROR_RUNTIME_FAILURE so
		// that XR_FAILED catches it.
		wi.timeout = 1000000000LL;
		r = xrWaitSwapchainImage(s->swapchains[v], &wi);
		if (r != XR_SUCCESS) {
			return XR_FAILED(r) ? r : XR_ERROR_RUNTIME_FAILURE;
		}
		r = xrReleaseSwapchainImage(s->swapchains[v], NULL);
		if (XR_FAILED(r)) {
			return r;
		}
	}
	// The layer is sent only when the runtime sets shouldRender; otherwise the frame ends with no
	// layers.
	return xla_end_frame(s, out_state->predictedDisplayTime, out_state->shouldRender);
}

XrResult
xla_end_frame(struct xla_session *s, XrTime display_time, bool with_layer)
{
	// The views live on the stack and are read during the xrEndFrame call below.
	XrCompositionLayerProjectionView views[XLA_MAX_VIEWS];
	for (uint32_t v = 0; v < s->view_count; v++) {
		views[v] = (XrCompositionLayerProjectionView){XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
		views[v].pose.orientation.w = 1.0f;
		// View 0 is at -0.032 m and every other view at +0.032 m, 64 mm apart for stereo.
		views[v].pose.position.x = v == 0 ? -0.032f : 0.032f;
		// The fields are angleLeft, angleRight, angleUp and angleDown in radians: ±0.5 across and
		// ±0.4 up and down.
		views[v].fov = (XrFovf){-0.5f, 0.5f, 0.4f, -0.4f};
		views[v].subImage.swapchain = s->swapchains[v];
		// The rect's offset stays 0 from the compound literal, so each layer covers its whole
		// image.
		views[v].subImage.imageRect.extent.width = s->width;
		views[v].subImage.imageRect.extent.height = s->height;
	}
	XrCompositionLayerProjection proj = {XR_TYPE_COMPOSITION_LAYER_PROJECTION};
	proj.space = s->local;
	proj.viewCount = s->view_count;
	proj.views = views;
	const XrCompositionLayerBaseHeader *layers[1] = {(const XrCompositionLayerBaseHeader *)&proj};
	XrFrameEndInfo end = {XR_TYPE_FRAME_END_INFO};
	end.displayTime = display_time;
	end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
	end.layerCount = with_layer ? 1 : 0;
	end.layers = layers;
	const XrResult r = xrEndFrame(s->session, &end);
	// Only frames that ended successfully with a layer are counted.
	if (XR_SUCCEEDED(r) && with_layer) {
		s->layered_frames++;
	}
	return r;
}

bool
xla_run_frames(struct xla_app *app, struct xla_session *s, int count)
{
	// Polling after each frame lets state changes, and the begin or end they trigger, follow the
	// frames. The printed index is zero-based, e.g. "frame 3 of 10: -2".
	for (int i = 0; i < count; i++) {
		XrFrameState fs;
		XrResult r = xla_frame(app, s, &fs);
		if (XR_FAILED(r)) {
			printf("frame %d of %d: %d\n", i, count, (int)r);
			return false;
		}
		xla_poll(app, s);
	}
	return true;
}

void
xla_destroy_session(struct xla_session *s)
{
	// A zeroed s, such as one already destroyed or never created, returns at once.
	if (s->session == XR_NULL_HANDLE) {
		return;
	}
	// Exit is requested only in states where the session is running. xrEndSession follows in every
	// case, and its result is ignored like the others here.
	if (s->state == XR_SESSION_STATE_FOCUSED || s->state == XR_SESSION_STATE_VISIBLE ||
	    s->state == XR_SESSION_STATE_SYNCHRONIZED || s->state == XR_SESSION_STATE_READY) {
		xrRequestExitSession(s->session);
	}
	xrEndSession(s->session);
	// Destroying the session also destroys its spaces and swapchains, which OpenXR treats as its
	// children.
	xrDestroySession(s->session);
	memset(s, 0, sizeof(*s));
}
