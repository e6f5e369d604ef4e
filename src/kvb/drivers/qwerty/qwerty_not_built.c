// Stands in for the keyboard-and-mouse simulated devices until they are
// built: there are none, so none has a view state or takes a camera profile.
#include "qwerty.h"

#include "u_not_built.h"

bool
qwerty_get_view_state(kvb_device **xdevs, size_t xdev_count, struct qwerty_view_state *out_state)
{
	u_not_built(__func__);
	return false;
}

bool
qwerty_seed_camera_profile(kvb_device **xdevs, size_t xdev_count, const hvn_display3d_camera_tunables *profile)
{
	u_not_built(__func__);
	return false;
}

void
qwerty_set_process_keys(kvb_device **xdevs, size_t xdev_count, bool enable)
{
	u_not_built(__func__);
}
