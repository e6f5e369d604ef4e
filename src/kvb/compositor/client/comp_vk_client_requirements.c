// The Vulkan versions the Vulkan client compositor accepts.
#include "comp_client.h"

void
client_vk_get_graphics_requirements(struct client_vk_requirements *out_requirements)
{
	// Any Vulkan from 1.0.0 on, as OpenXR versions.
	out_requirements->min_api_version_supported = ((uint64_t)1 << 48);
	out_requirements->max_api_version_supported = ((uint64_t)1023 << 48) | ((uint64_t)1023 << 32) | 1023;
}
