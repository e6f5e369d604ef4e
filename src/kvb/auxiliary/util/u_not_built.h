// The one body of every function of ours whose subsystem is not built yet
// (the <prefix>_not_built.c files in each owner's folder). The change that
// builds the real code deletes that file; nothing else changes.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

// Logs "<function> is not built into this runtime" as an error the first time
// each function asks, and returns KVB_ERROR_NOT_IMPLEMENTED. Pass __func__:
// the text is kept, not copied. Thread-safe.
kvb_result
u_not_built(const char *function);

KVB_EXTERN_C_END
