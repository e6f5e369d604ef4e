// The dispatch table lookup of xrGetInstanceProcAddr for a live instance.
#pragma once

#include <openxr/openxr.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;

// XR_SUCCESS with the function stored, or XR_ERROR_FUNCTION_UNSUPPORTED for
// an unknown or gated name (without a log line).
XrResult
oxr_dispatch_instance_proc(struct oxr_instance *inst,
                           struct oxr_logger *log,
                           const char *name,
                           PFN_xrVoidFunction *out_function);

KVB_EXTERN_C_END
