// Visibility masks handed out by devices: an empty one and the default
// masks built from a view's field of view.
#pragma once

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_results.h"
#include "kvb_session.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// A 12-byte mask of that type without indices or vertices; *out_mask is null
// when it cannot be allocated (logged). Success either way.
kvb_result
u_visibility_mask_get_empty(uint32_t type, kvb_visibility_mask **out_mask);

// The default mask of that type for a view with that field of view: the four
// corner triangles (hidden mesh), an octagon fanned around the centre
// (visible mesh) or the octagon's outline (line loop); other types give an
// empty mask. *out_mask is null when it cannot be allocated (logged).
void
u_visibility_mask_get_default(uint32_t type, const kvb_fov *fov, kvb_visibility_mask **out_mask);

KVB_EXTERN_C_END
