// The weave wish of a client (comp_d3d11_service_wish.h).
#include "comp_d3d11_service_wish.h"

#include "comp_d3d11_service_internal.h"

#include "kvb_display_processor.h"
#include "u_logging.h"

// Withdraws the client's published weave wish: asks the display processor to clear its local zone
// mask, then resets the wish and watchdog state.
extern "C" void
service_weave_wish_withdraw(d3d11_service_system *sys,
                            d3d11_service_compositor *c,
                            kvb_display_processor_d3d11 *dp,
                            const char *reason)
{
	// Without a compositor, or with nothing published, there is nothing to withdraw, so repeated
	// calls are harmless.
	if (c == nullptr || !c->wish_published) {
		return;
	}
	// An exception from the display processor is logged and swallowed, so the state below is
	// always reset.
	try {
		if (dp != nullptr && KVB_DP_D3D11_HAS(dp, clear_local_zone_mask)) {
			(void)dp->clear_local_zone_mask(dp);
		}
	} catch (...) {
		U_LOG_E("[weave_wish] clear_local_zone_mask threw");
	}
	c->wish_published = false;
	c->wish_watchdog_count = 0;
	c->wish_watchdog_armed = false;
	// The log calls it the panel DP unless the system is legacy standalone.
	const bool pipeline = sys != nullptr && !sys->legacy_standalone;
	U_LOG_I("[weave_wish] withdrawn from the %s DP (%s)", pipeline ? "panel" : "per-client",
	        reason != nullptr ? reason : "?");
}
