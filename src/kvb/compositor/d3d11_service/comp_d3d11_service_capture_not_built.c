// Stand-ins for the captures not built yet: the window capture of captured
// workspace slots (comp_d3d11_service_capture.h), so no window can be
// captured, and the service compositor's atlas capture
// (comp_d3d11_service_capture_frame in comp_d3d11_service.h), which logs once
// and captures nothing. Deleted by the changes that build them.
#include "comp_d3d11_service_capture.h"
#include "comp_d3d11_service.h"

#include "u_not_built.h"

#include <stddef.h>

struct d3d11_capture *
d3d11_capture_start(struct ID3D11Device *device, void *hwnd)
{
	(void)u_not_built(__func__);
	return NULL;
}

void
d3d11_capture_stop(struct d3d11_capture *capture)
{
	if (capture != NULL) {
		(void)u_not_built(__func__);
	}
}

struct ID3D11Texture2D *
d3d11_capture_get_texture(struct d3d11_capture *capture, uint32_t *out_width, uint32_t *out_height)
{
	return NULL;
}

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
