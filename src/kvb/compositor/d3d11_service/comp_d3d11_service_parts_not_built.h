// What the service compositor reaches of its neighbours that are not built
// yet: the split's first stage. Their stand-ins (comp_d3d11_service_parts_not_built.c) log and fail;
// the change that builds each one moves its declarations to its own header
// and deletes its stand-in.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <stdbool.h>

KVB_EXTERN_C_BEGIN

struct d3d11_service_system;
struct d3d11_service_compositor;

// The output-device split's first stage at system creation.
void
service_split_stage_a(struct d3d11_service_system *sys);

KVB_EXTERN_C_END
