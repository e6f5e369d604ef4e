// The scanout side's shared pieces (comp_split_scanout.h).
#include "comp_split_scanout.h"

#include "comp_xbridge.h"

#include "util/u_logging.h"

// A zero width or height means there is no content box, so the bridge makes its own egress
// allocation instead of a sized ring.
bool
comp_split_size_egress(struct comp_xbridge *bridge, uint32_t content_width, uint32_t content_height)
{
	if (content_width == 0 || content_height == 0) {
		return comp_xbridge_alloc_egress(bridge);
	}
	uint32_t w = 0;
	uint32_t h = 0;
	const bool sized = comp_xbridge_set_content_size(bridge, content_width, content_height, 0);
	comp_xbridge_get_egress_size(bridge, &w, &h);
	// Success needs the sizing call to succeed and the egress size read back to be nonzero in both
	// dimensions.
	return sized && w != 0 && h != 0;
}
