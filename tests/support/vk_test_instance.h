// The Vulkan instance of a small check program of the harness: the loader
// found at run time (vulkan-1.dll, so the program imports no Vulkan), one
// instance of the given API version (with the given instance extensions).
// Says on standard output, prefixed by the program's tag, when there is no
// loader or no instance.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <windows.h>

#include <stdbool.h>
#include <stdio.h>

struct vk_test_instance
{
	PFN_vkGetInstanceProcAddr gipa;
	VkInstance instance;
};

static inline bool
vk_test_instance_make_with(struct vk_test_instance *vi,
                           const char *tag,
                           const char *app_name,
                           uint32_t api_version,
                           uint32_t extension_count,
                           const char *const *extensions)
{
	vi->instance = VK_NULL_HANDLE;
	HMODULE loader = LoadLibraryA("vulkan-1.dll");
	vi->gipa = loader != NULL
	               ? (PFN_vkGetInstanceProcAddr)(void (*)(void))GetProcAddress(loader, "vkGetInstanceProcAddr")
	               : NULL;
	if (vi->gipa == NULL) {
		printf("%s: no Vulkan loader\n", tag);
		return false;
	}
	PFN_vkCreateInstance create = (PFN_vkCreateInstance)vi->gipa(NULL, "vkCreateInstance");
	VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
	app.pApplicationName = app_name;
	app.apiVersion = api_version;
	VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
	ici.pApplicationInfo = &app;
	ici.enabledExtensionCount = extension_count;
	ici.ppEnabledExtensionNames = extensions;
	if (create == NULL || create(&ici, NULL, &vi->instance) != VK_SUCCESS) {
		printf("%s: no Vulkan instance\n", tag);
		return false;
	}
	return true;
}

static inline bool
vk_test_instance_make(struct vk_test_instance *vi, const char *tag, const char *app_name, uint32_t api_version)
{
	return vk_test_instance_make_with(vi, tag, app_name, api_version, 0, NULL);
}

// Declares name as the instance-level function of that name.
#define VK_TEST_INSTANCE_FN(vi, name) PFN_##name name = (PFN_##name)(vi)->gipa((vi)->instance, #name)
