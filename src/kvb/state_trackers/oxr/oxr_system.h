// The OpenXR system of an instance.
#pragma once

#include <openxr/openxr.h>

#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_system;

// Records the system's identity and view count. The system's queries
// (xrGetSystem and the view configurations) are not built yet.
XrResult
oxr_system_fill_in(struct oxr_logger *log,
                   struct oxr_instance *inst,
                   XrSystemId systemId,
                   uint32_t view_count,
                   struct oxr_system *sys);

KVB_EXTERN_C_END
