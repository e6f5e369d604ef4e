// The earlier build of the Vulkan weaver library: one slot fewer in its
// Vulkan interface, so this unit sees that slot order.
#define PQ_VULKAN_WEAVER_EARLIER_BUILD
#include "kelvra_vk_weaver_library.hpp"

const kelvra_vk_weaver_ops *
kelvra_vk_weaver_ops_legacy()
{
	return &k_table;
}
