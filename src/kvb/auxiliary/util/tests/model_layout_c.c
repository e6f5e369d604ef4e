// The layout list compiled as C, for comparison with the C++ view of the
// same headers.

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_frame.h"
#include "kvb_instance.h"
#include "kvb_session.h"
#include "kvb_space.h"
#include "kvb_swapchain.h"
#include "kvb_system.h"

#include <stddef.h>

#define MODEL_LAYOUT(expr) (size_t)(expr),
static const size_t layout_as_c[] = {
#include "model_layout_list.h"
};
#undef MODEL_LAYOUT

const size_t *
model_layout_c(size_t *out_count)
{
	*out_count = sizeof(layout_as_c) / sizeof(layout_as_c[0]);
	return layout_as_c;
}
