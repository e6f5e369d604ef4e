// The Vulkan native compositor's hand-off to the output-device split: the
// retirement of the split back to a display processor and a target on the
// application's device.
#include "comp_vk_native_internal.h"

#include "comp_split.h"

#include "util/u_logging.h"

void
vk_split_retire_locked(struct comp_vk_native_compositor *c, const char *message, const char *reason)
{
	if (c->split == NULL) {
		return;
	}
	comp_vk_split_retire(&c->split, message, reason);
	c->split_reason = reason;

	// The weave comes back to the application's device for the rest of the
	// session.
	vk_make_dp_vk(c, c->dp_factory_vk);
	if (c->dp == NULL) {
		U_LOG_E("#918: no display processor on the app device either, after retiring the split \xe2\x80\x94 this "
		        "session will not weave");
	}
	if (vk_make_target_vk(c) != KVB_SUCCESS) {
		U_LOG_E("#918: could not rebuild the VK target on the app device after retiring the split");
	}
}
