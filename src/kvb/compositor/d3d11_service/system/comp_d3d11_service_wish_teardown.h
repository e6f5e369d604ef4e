// A departing client's weave wish, withdrawn at its teardown (kept apart
// from comp_d3d11_service_wish.h: only the teardown calls it).
#pragma once

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

struct d3d11_service_system;
struct d3d11_service_compositor;

// A departing client's published wish, withdrawn from the processor that
// holds it (none once the device is lost); the wish is forgotten either way.
// Caller holds the render mutex.
void
service_zone_wish_withdraw_on_teardown(struct d3d11_service_system *sys, struct d3d11_service_compositor *c);

KVB_EXTERN_C_END
