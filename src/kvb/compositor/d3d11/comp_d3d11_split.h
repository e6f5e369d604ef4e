// The D3D11 native compositor's output-device split set-up: at creation,
// whether weaving, repaint and present move to a device of the compositor's
// own on the adapter that scans the panel out.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct ID3D11Device;

#ifdef __cplusplus
extern "C" {
#endif

// Stage A over the application's device and the panel rectangle. Returns the
// reason code the weave-placement line carries ("killed_by_env" when the
// switch is off), or NULL when the split is active. Every refusal leaves
// nothing of the scanout side behind; it never fails creation.
const char *
comp_d3d11_split_stage_a(struct ID3D11Device *app_device,
                         void *hwnd,
                         bool shared_texture_session,
                         int32_t panel_x,
                         int32_t panel_y,
                         uint32_t panel_width,
                         uint32_t panel_height);

#ifdef __cplusplus
}
#endif
