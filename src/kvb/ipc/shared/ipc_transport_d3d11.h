// The transport probe on a real D3D11 device (ipc_transport.h): what the
// service can offer its clients.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ID3D11Device;

// Tries a shared texture, then (only when that worked) a shared fence, on the
// device; the capabilities proved (HOST_MEMORY always).
uint32_t
ipc_transport_probe_d3d11(struct ID3D11Device *device);

// The service's offer: the probe of the first device asked, kept for the
// process and logged once with the way it picks.
uint32_t
ipc_transport_service_offer(struct ID3D11Device *device);

KVB_EXTERN_C_END
