// Result and structure-type names (oxr_api_names.c).
#pragma once

#include "oxr_platform.h"

#include "kvb_compiler.h"
#include "oxr_extension_structs.h"

// Each of these entry points verifies the instance handle first, then writes a name into a caller
// buffer of the fixed size given in its signature.
KVB_EXTERN_C_BEGIN

XrResult XRAPI_CALL
oxr_xrResultToString(XrInstance instance, XrResult value, char buffer[XR_MAX_RESULT_STRING_SIZE]);

XrResult XRAPI_CALL
oxr_xrStructureTypeToString(XrInstance instance, XrStructureType value, char buffer[XR_MAX_STRUCTURE_NAME_SIZE]);

// Returns XR_ERROR_FUNCTION_UNSUPPORTED unless the instance enabled
// XR_KHR_extended_struct_name_lengths.
XrResult XRAPI_CALL
oxr_xrStructureTypeToString2KHR(XrInstance instance,
                                XrStructureType value,
                                char buffer[XR_MAX_STRUCTURE_NAME_SIZE_EXTENDED_KHR]);

KVB_EXTERN_C_END
