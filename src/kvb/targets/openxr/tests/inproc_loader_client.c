// An OpenXR application on the shipped runtime library through the Khronos
// loader, in-process: a display-processor plug-in (the DLL named by the first
// argument, beside this program) is registered as the only display
// processor, the instance and its system are built by the runtime's prober
// (the simulated-display builder takes the plug-in's head, named by the
// second argument, when given) with the null compositor as the system
// compositor, and a headless session runs a few frames. Prints what it saw
// and "FAILED: ..." for every mismatch.
//
//   inproc_loader_client PLUGIN_DLL [HEAD_NAME]
//
// The runtime must be the loader's active runtime (ActiveRuntime under HKLM
// Software\Khronos\OpenXR\1: the loader ignores XR_RUNTIME_JSON in the
// elevated processes of Wine); the test registers it before running this
// program.
#include <windows.h>

#define XR_USE_PLATFORM_WIN32
#include <openxr/openxr.h>

#include "oxr_extension_structs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PLUGIN_KEY L"Software\\Halvorn\\DisplayProcessors\\test_display_inproc"

static int g_failures;

static void
check(int ok, const char *what)
{
	if (!ok) {
		printf("FAILED: %s\n", what);
		g_failures++;
	}
}

static int
check_xr(XrResult ret, const char *what)
{
	if (XR_FAILED(ret)) {
		printf("FAILED: %s (%d)\n", what, (int)ret);
		g_failures++;
		return 0;
	}
	return 1;
}

static void
register_plugin(const char *dll)
{
	wchar_t path[MAX_PATH];
	DWORD len = GetModuleFileNameW(NULL, path, MAX_PATH);
	wchar_t *slash = len > 0 ? wcsrchr(path, L'\\') : NULL;
	if (slash == NULL) {
		check(0, "own folder");
		return;
	}
	_snwprintf(slash + 1, MAX_PATH - (size_t)(slash + 1 - path), L"%hs", dll);
	path[MAX_PATH - 1] = L'\0';
	HKEY key;
	if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, PLUGIN_KEY, 0, NULL, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, NULL, &key,
	                    NULL) != ERROR_SUCCESS) {
		check(0, "register the test display plug-in");
		return;
	}
	RegSetValueExW(key, L"Binary", 0, REG_SZ, (const BYTE *)path, (DWORD)((wcslen(path) + 1) * sizeof(wchar_t)));
	RegCloseKey(key);
}

static void
unregister_plugin(void)
{
	RegDeleteTreeW(HKEY_LOCAL_MACHINE, PLUGIN_KEY);
}

static int
run(const char *head_name)
{
	const char *extensions[] = {"XR_PLX_headless", "XR_HVN_display_info"};
	XrInstanceCreateInfo create = {XR_TYPE_INSTANCE_CREATE_INFO};
	snprintf(create.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "inproc_loader_client");
	snprintf(create.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "none");
	create.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
	create.enabledExtensionCount = 2;
	create.enabledExtensionNames = extensions;
	XrInstance instance = XR_NULL_HANDLE;
	if (!check_xr(xrCreateInstance(&create, &instance), "xrCreateInstance")) {
		return 1;
	}

	XrSystemGetInfo sgi = {XR_TYPE_SYSTEM_GET_INFO};
	sgi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
	XrSystemId system = XR_NULL_SYSTEM_ID;
	if (!check_xr(xrGetSystem(instance, &sgi, &system), "xrGetSystem")) {
		xrDestroyInstance(instance);
		return 1;
	}

	XrDisplayInfoHVN display = {XR_TYPE_DISPLAY_INFO_HVN};
	XrSystemProperties sp = {XR_TYPE_SYSTEM_PROPERTIES};
	sp.next = &display;
	if (check_xr(xrGetSystemProperties(instance, system, &sp), "xrGetSystemProperties")) {
		printf("System: %s\n", sp.systemName);
		printf("Display: %.4f x %.4f m, %ux%u px\n", (double)display.displaySizeMeters.width,
		       (double)display.displaySizeMeters.height, display.displayPixelWidth, display.displayPixelHeight);
		if (head_name != NULL) {
			char want[XR_MAX_SYSTEM_NAME_SIZE];
			snprintf(want, sizeof(want), "Halvorn: %s", head_name);
			check(strcmp(sp.systemName, want) == 0, "the system is named after the plug-in head");
		}
		check(display.displaySizeMeters.width > 0.0f && display.displaySizeMeters.height > 0.0f,
		      "display size from the plug-in");
		check(display.displayPixelWidth > 0 && display.displayPixelHeight > 0, "panel size from the plug-in");
	}

	uint32_t view_count = 0;
	XrViewConfigurationView views[2] = {{XR_TYPE_VIEW_CONFIGURATION_VIEW}, {XR_TYPE_VIEW_CONFIGURATION_VIEW}};
	if (check_xr(xrEnumerateViewConfigurationViews(instance, system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 2,
	                                               &view_count, views),
	             "xrEnumerateViewConfigurationViews")) {
		printf("Views: %u, recommended %ux%u\n", view_count, views[0].recommendedImageRectWidth,
		       views[0].recommendedImageRectHeight);
		check(view_count == 2 && views[0].recommendedImageRectWidth > 0, "two views with a size");
	}

	XrSessionCreateInfo sci = {XR_TYPE_SESSION_CREATE_INFO};
	sci.systemId = system;
	XrSession session = XR_NULL_HANDLE;
	if (check_xr(xrCreateSession(instance, &sci, &session), "xrCreateSession (headless)")) {
		XrSessionBeginInfo begin = {XR_TYPE_SESSION_BEGIN_INFO};
		begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
		if (check_xr(xrBeginSession(session, &begin), "xrBeginSession")) {
			int frames = 0;
			for (int i = 0; i < 3; i++) {
				XrFrameState state = {XR_TYPE_FRAME_STATE};
				XrFrameWaitInfo wait = {XR_TYPE_FRAME_WAIT_INFO};
				XrFrameBeginInfo fb = {XR_TYPE_FRAME_BEGIN_INFO};
				XrFrameEndInfo fe = {XR_TYPE_FRAME_END_INFO};
				if (!check_xr(xrWaitFrame(session, &wait, &state), "xrWaitFrame") ||
				    !check_xr(xrBeginFrame(session, &fb), "xrBeginFrame")) {
					break;
				}
				fe.displayTime = state.predictedDisplayTime;
				fe.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
				if (!check_xr(xrEndFrame(session, &fe), "xrEndFrame")) {
					break;
				}
				frames++;
			}
			printf("Frames: %d\n", frames);
			check(frames == 3, "three headless frames");
		}
		check_xr(xrDestroySession(session), "xrDestroySession");
	}
	check_xr(xrDestroyInstance(instance), "xrDestroyInstance");
	return 0;
}

int
main(int argc, char **argv)
{
	if (argc != 2 && argc != 3) {
		printf("usage: inproc_loader_client PLUGIN_DLL [HEAD_NAME]\n");
		return 2;
	}
	// A plug-in in a build tree outside the runtime's own folder is refused
	// by the path guard unless this allows it.
	SetEnvironmentVariableA("HVN_ALLOW_DEV_PLUGIN_PATHS", "1");
	SetEnvironmentVariableA("HVN_INPUT_PROVIDERS", "0");
	_putenv("HVN_ALLOW_DEV_PLUGIN_PATHS=1");
	_putenv("HVN_INPUT_PROVIDERS=0");
	unregister_plugin();
	register_plugin(argv[1]);
	run(argc == 3 ? argv[2] : NULL);
	unregister_plugin();
	printf(g_failures == 0 ? "PASS\n" : "FAILED: %d check(s)\n", g_failures);
	return g_failures == 0 ? 0 : 1;
}
