// Stands in for the choice of a display-processor factory by monitor, part of
// the compositor framework, until it is built.
#include "comp_dp_factory.h"

#include "u_not_built.h"

kvb_dp_factory
comp_dp_factory_for_window(const kvb_system_compositor_info *info, int64_t monitor_id, enum comp_dp_api api)
{
	u_not_built(__func__);
	return NULL;
}
