// Stand-in for the window capture of captured workspace slots
// (comp_d3d11_service_capture.h), not built yet: no window can be captured.
// Deleted by the change that builds it.
#include "comp_d3d11_service_capture.h"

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
