// Reference handling of native graphics-buffer handles (NT handles of shared
// textures or memory): a reference is a duplicate of the handle in this
// process, dropping it closes that duplicate.
#pragma once

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

#ifndef KVB_GRAPHICS_BUFFER_HANDLE_DEFINED
#define KVB_GRAPHICS_BUFFER_HANDLE_DEFINED
// A Windows HANDLE.
typedef void *kvb_graphics_buffer_handle;
#endif

// A duplicate of `handle` in this process with the same access (not
// inheritable); NULL for a NULL handle or when duplication fails (logged).
kvb_graphics_buffer_handle
u_graphics_buffer_ref(kvb_graphics_buffer_handle handle);

// Closes *handle_ptr when the pointer and the handle are set (a handle of
// INVALID_HANDLE_VALUE is not closed), then stores NULL.
void
u_graphics_buffer_unref(kvb_graphics_buffer_handle *handle_ptr);

KVB_EXTERN_C_END
