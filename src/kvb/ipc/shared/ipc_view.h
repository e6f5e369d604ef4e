// Mapped views of sections another process made: how far they may be read.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The bytes from the start of a mapped view that are backed and readable:
// the run of committed pages VirtualQuery reports there with one protection
// that allows reading; 0 when the first page is only reserved, guarded or
// inaccessible. A section another process made may be reserved far beyond
// what it backs, and reading past this run faults: every read of such a
// view stays within it.
uint64_t
ipc_view_backed_size(const void *view);

KVB_EXTERN_C_END
