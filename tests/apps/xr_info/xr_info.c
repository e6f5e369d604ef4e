// hvn_xr_info: loads the active OpenXR runtime through the Khronos loader and
// prints its name, version, instance extensions and system.
//
//   hvn_xr_info [--runtime-json PATH]
//
// Without --runtime-json the manifest beside this program
// (Halvorn_win64.json) is offered through XR_RUNTIME_JSON. The loader ignores
// that variable in elevated processes (every process under Wine); there the
// runtime must be registered as HKLM Software\Khronos\OpenXR\1
// ActiveRuntime.
#include <windows.h>

#define XR_USE_PLATFORM_WIN32
#include <openxr/openxr.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int
fail(const char *what, XrResult result)
{
	printf("FAILED: %s (%d)\n", what, (int)result);
	return 1;
}

static void
default_manifest(char *out, size_t size)
{
	char exe[MAX_PATH];
	DWORD len = GetModuleFileNameA(NULL, exe, MAX_PATH);
	if (len == 0 || len >= MAX_PATH) {
		snprintf(out, size, "Halvorn_win64.json");
		return;
	}
	char *slash = strrchr(exe, '\\');
	if (slash != NULL) {
		slash[1] = '\0';
	} else {
		exe[0] = '\0';
	}
	snprintf(out, size, "%sHalvorn_win64.json", exe);
}

int
main(int argc, char **argv)
{
	char manifest[MAX_PATH + 32];
	if (argc == 3 && strcmp(argv[1], "--runtime-json") == 0) {
		snprintf(manifest, sizeof(manifest), "%s", argv[2]);
	} else if (argc == 1) {
		default_manifest(manifest, sizeof(manifest));
	} else {
		fprintf(stderr, "usage: hvn_xr_info [--runtime-json PATH]\n");
		return 2;
	}

	// The loader reads XR_RUNTIME_JSON only in processes without elevated
	// rights; elsewhere the runtime registered as ActiveRuntime is used.
	SetEnvironmentVariableA("XR_RUNTIME_JSON", manifest);

	uint32_t count = 0;
	XrResult ret = xrEnumerateInstanceExtensionProperties(NULL, 0, &count, NULL);
	if (XR_FAILED(ret)) {
		return fail("xrEnumerateInstanceExtensionProperties", ret);
	}
	XrExtensionProperties *props = (XrExtensionProperties *)calloc(count, sizeof(*props));
	for (uint32_t i = 0; i < count; i++) {
		props[i].type = XR_TYPE_EXTENSION_PROPERTIES;
	}
	ret = xrEnumerateInstanceExtensionProperties(NULL, count, &count, props);
	if (XR_FAILED(ret)) {
		return fail("xrEnumerateInstanceExtensionProperties", ret);
	}

	XrInstanceCreateInfo create = {XR_TYPE_INSTANCE_CREATE_INFO};
	snprintf(create.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "hvn_xr_info");
	snprintf(create.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "none");
	create.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 1, 0);
	XrInstance instance = XR_NULL_HANDLE;
	ret = xrCreateInstance(&create, &instance);
	if (XR_FAILED(ret)) {
		return fail("xrCreateInstance", ret);
	}

	XrInstanceProperties ip = {XR_TYPE_INSTANCE_PROPERTIES};
	ret = xrGetInstanceProperties(instance, &ip);
	if (XR_FAILED(ret)) {
		xrDestroyInstance(instance);
		return fail("xrGetInstanceProperties", ret);
	}
	printf("Runtime: %s\n", ip.runtimeName);
	printf("Runtime version: %u.%u.%u\n", (unsigned)XR_VERSION_MAJOR(ip.runtimeVersion),
	       (unsigned)XR_VERSION_MINOR(ip.runtimeVersion), (unsigned)XR_VERSION_PATCH(ip.runtimeVersion));
	printf("Instance extensions: %u\n", count);
	for (uint32_t i = 0; i < count; i++) {
		printf("  %s v%u\n", props[i].extensionName, props[i].extensionVersion);
	}
	free(props);

	XrSystemGetInfo sgi = {XR_TYPE_SYSTEM_GET_INFO};
	sgi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
	XrSystemId system = XR_NULL_SYSTEM_ID;
	ret = xrGetSystem(instance, &sgi, &system);
	if (XR_SUCCEEDED(ret)) {
		XrSystemProperties sp = {XR_TYPE_SYSTEM_PROPERTIES};
		if (XR_SUCCEEDED(xrGetSystemProperties(instance, system, &sp))) {
			printf("System: %s (id %llu)\n", sp.systemName, (unsigned long long)system);
		} else {
			printf("System: id %llu\n", (unsigned long long)system);
		}
	} else {
		char name[XR_MAX_RESULT_STRING_SIZE];
		xrResultToString(instance, ret, name);
		printf("System: not available (%s)\n", name);
	}

	ret = xrDestroyInstance(instance);
	if (XR_FAILED(ret)) {
		return fail("xrDestroyInstance", ret);
	}
	return 0;
}
