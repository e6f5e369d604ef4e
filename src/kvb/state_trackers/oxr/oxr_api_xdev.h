// Entry points of XR_PLXX_xdev_space (oxr_api_xdev.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// C linkage for the XR_PLXX_xdev_space entry points. Each declaration matches a definition in
// oxr_api_xdev.c.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrCreateXDevListPLXX(XrSession session, const XrCreateXDevListInfoPLXX *info, XrXDevListPLXX *xdevList);
XrResult XRAPI_CALL
oxr_xrGetXDevListGenerationNumberPLXX(XrXDevListPLXX xdevList, uint64_t *outGeneration);
// Follows the two-call pattern: capacity 0 only reports the device count.
XrResult XRAPI_CALL
oxr_xrEnumerateXDevsPLXX(XrXDevListPLXX xdevList,
                         uint32_t xdevCapacityInput,
                         uint32_t *xdevCountOutput,
                         XrXDevIdPLXX *xdevs);
XrResult XRAPI_CALL
oxr_xrGetXDevPropertiesPLXX(XrXDevListPLXX xdevList, const XrGetXDevInfoPLXX *info, XrXDevPropertiesPLXX *properties);
XrResult XRAPI_CALL
oxr_xrDestroyXDevListPLXX(XrXDevListPLXX xdevList);
// The list handle travels inside createInfo, and it must belong to the same session.
XrResult XRAPI_CALL
oxr_xrCreateXDevSpacePLXX(XrSession session, const XrCreateXDevSpaceInfoPLXX *createInfo, XrSpace *space);

KVB_EXTERN_C_END
