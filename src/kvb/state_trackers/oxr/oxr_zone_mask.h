// Local-3D-zone masks of the display-zones extension.
#pragma once

#include <openxr/openxr.h>

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

KVB_EXTERN_C_BEGIN

// The native mask object behind a local-3D-zone mask handle, or null.
void *
oxr_local_3d_zone_mask_native(XrLocal3DZoneMaskHVN mask);

KVB_EXTERN_C_END
