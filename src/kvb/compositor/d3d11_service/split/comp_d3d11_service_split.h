// The output-device split of the service, stage A: at system creation,
// whether weaving and presenting move to the adapter that scans out the
// panel, with the scanout device and the cross-adapter bridge it needs.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct d3d11_service_system;
struct IDXGIAdapter;
struct IDXGIAdapter1;

// Stage A (once, while the system compositor is made): the split state of
// sys says the outcome; every failure leaves the single-device path.
void
service_split_stage_a(struct d3d11_service_system *sys,
                      kvb_device *head,
                      struct IDXGIAdapter *service_adapter,
                      uint32_t service_luid_low,
                      int32_t service_luid_high);

// Releases the bridge and the scanout device (system destroy).
void
service_split_destroy(struct d3d11_service_system *sys);

// Test hook: where the panel's scanout adapter is found (null restores the
// display query). The hook gives one reference in *out_adapter and the LUID.
typedef bool (*svc_split_scanout_fn)(int32_t x,
                                     int32_t y,
                                     uint32_t width,
                                     uint32_t height,
                                     struct IDXGIAdapter1 **out_adapter,
                                     uint32_t *out_luid_low,
                                     int32_t *out_luid_high);

void
svc_split_set_scanout_source(svc_split_scanout_fn fn);

KVB_EXTERN_C_END
