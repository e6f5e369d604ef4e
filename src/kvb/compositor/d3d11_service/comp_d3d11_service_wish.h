// The weave wish of a client: the zone mask its display processor was
// given (which parts of the window want 3D), and its withdrawal.
#pragma once

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

struct d3d11_service_system;
struct d3d11_service_compositor;
struct kvb_display_processor_d3d11;

// Only while a wish is published: clears the processor's zone mask when it
// offers that, forgets the wish (published, watchdog) and logs why.
void
service_weave_wish_withdraw(struct d3d11_service_system *sys,
                            struct d3d11_service_compositor *c,
                            struct kvb_display_processor_d3d11 *dp,
                            const char *reason);

KVB_EXTERN_C_END
