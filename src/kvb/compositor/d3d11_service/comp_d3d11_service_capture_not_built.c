// Stand-in for the service compositor's atlas capture
// (comp_d3d11_service_capture_frame in comp_d3d11_service.h), which is not
// built yet: it logs once and captures nothing.
#include "comp_d3d11_service.h"

#include "u_not_built.h"

bool
comp_d3d11_service_capture_frame(kvb_system_compositor *xsysc,
                                 const char *path_prefix,
                                 uint32_t flags,
                                 uint8_t out_result[88])
{
	(void)xsysc;
	(void)path_prefix;
	(void)flags;
	for (int i = 0; i < 88; i++) {
		out_result[i] = 0;
	}
	u_not_built(__func__);
	return false;
}
