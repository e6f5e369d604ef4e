// What the output-device split needs of the platform to carry an atlas from
// the application's adapter to the scanout adapter, found out at run time:
// D3D11.4 shared fences on both D3D11 devices, D3D12 with cross-adapter
// row-major textures on the scanout adapter, and the cross-adapter bridge
// itself.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ID3D11Device;
struct IDXGIAdapter1;

// True when the transport can be built between app_device (may be NULL when
// the deposit does not exist yet) and scanout_device on scanout_adapter. When
// it cannot, why (at most size characters) says what is missing and the
// reason is logged once here.
bool
comp_split_transport_available(struct ID3D11Device *app_device,
                               struct ID3D11Device *scanout_device,
                               struct IDXGIAdapter1 *scanout_adapter,
                               const char *who,
                               char *why,
                               size_t size);

#ifdef __cplusplus
}
#endif
