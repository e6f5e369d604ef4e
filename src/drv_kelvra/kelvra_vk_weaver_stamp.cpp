// The current build of the Vulkan weaver library (with the pixel stamp).
#include "kelvra_vk_weaver_library.hpp"

const kelvra_vk_weaver_ops *
kelvra_vk_weaver_ops_stamp()
{
	return &k_table;
}
