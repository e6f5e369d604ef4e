// The Vulkan loader (vulkan-1.dll) as the runtime reaches it: the one place
// that looks it up. Usable without the bundle's header.
#pragma once

#include <vulkan/vulkan.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// vkGetInstanceProcAddr of the Vulkan loader (vulkan-1.dll), loaded once;
// null (logged once) when there is no loader.
PFN_vkGetInstanceProcAddr
vk_loader_get_instance_proc_addr(void);

KVB_EXTERN_C_END
