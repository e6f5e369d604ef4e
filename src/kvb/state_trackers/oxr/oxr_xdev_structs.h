// Structures of XR_PLXX_xdev_space: a list of the runtime's devices, their
// names and serials, and spaces that follow a device's pose. The OpenXR
// headers we build against do not carry this extension.
#pragma once

#include <openxr/openxr.h>

#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"

// Gives the declarations below C linkage when included from C++.
KVB_EXTERN_C_BEGIN

#define XR_PLXX_xdev_space 1
#define XR_PLXX_xdev_space_SPEC_VERSION 1
#define XR_PLXX_XDEV_SPACE_EXTENSION_NAME "XR_PLXX_xdev_space"

#define XR_TYPE_SYSTEM_XDEV_SPACE_PROPERTIES_PLXX ((XrStructureType)1000444001)
#define XR_TYPE_CREATE_XDEV_LIST_INFO_PLXX ((XrStructureType)1000444002)
#define XR_TYPE_GET_XDEV_INFO_PLXX ((XrStructureType)1000444003)
#define XR_TYPE_XDEV_PROPERTIES_PLXX ((XrStructureType)1000444004)
#define XR_TYPE_CREATE_XDEV_SPACE_INFO_PLXX ((XrStructureType)1000444005)

XR_DEFINE_HANDLE(XrXDevListPLXX)
typedef uint64_t XrXDevIdPLXX;

// Chained on XrSystemProperties.
typedef struct XrSystemXDevSpacePropertiesPLXX
{
	XrStructureType type;
	void *next;
	// Filled in by the runtime when the structure is chained on XrSystemProperties.
	XrBool32 supportsXDevSpace;
} XrSystemXDevSpacePropertiesPLXX;

typedef struct XrCreateXDevListInfoPLXX
{
	XrStructureType type;
	const void *next;
} XrCreateXDevListInfoPLXX;

typedef struct XrGetXDevInfoPLXX
{
	XrStructureType type;
	const void *next;
	// An id obtained by enumerating the list named in the call.
	XrXDevIdPLXX id;
} XrGetXDevInfoPLXX;

typedef struct XrXDevPropertiesPLXX
{
	XrStructureType type;
	void *next;
	// Fixed 256-byte character buffers inside the structure, not pointers, which is why serial
	// starts 256 bytes after name.
	char name[256];
	char serial[256];
	// Whether a device space may be created for this id.
	XrBool32 canCreateSpace;
} XrXDevPropertiesPLXX;

typedef struct XrCreateXDevSpaceInfoPLXX
{
	XrStructureType type;
	const void *next;
	// The id must come from this list; a space is made for that device.
	XrXDevListPLXX xdevList;
	XrXDevIdPLXX id;
	XrPosef offset;
} XrCreateXDevSpaceInfoPLXX;

#ifdef __cplusplus
// C++ spells the compile-time check static_assert and C11 spells it _Static_assert; the macro
// picks the right one and is undefined after use.
#define OXR_XDEV_STATIC_ASSERT static_assert
#else
#define OXR_XDEV_STATIC_ASSERT _Static_assert
#endif
// The offsets below fix the 64-bit layout. type (4 bytes) plus padding to 8, plus an 8-byte next
// pointer, puts the first member at 16. name's 256 bytes then put serial at 272, and serial's 256
// put canCreateSpace at 528.
OXR_XDEV_STATIC_ASSERT(offsetof(XrGetXDevInfoPLXX, id) == 16, "layout");
OXR_XDEV_STATIC_ASSERT(offsetof(XrXDevPropertiesPLXX, name) == 16, "layout");
OXR_XDEV_STATIC_ASSERT(offsetof(XrXDevPropertiesPLXX, serial) == 272, "layout");
OXR_XDEV_STATIC_ASSERT(offsetof(XrXDevPropertiesPLXX, canCreateSpace) == 528, "layout");
// The handle is 8 bytes, so id follows xdevList at 24, and the 8-byte id puts offset at 32.
OXR_XDEV_STATIC_ASSERT(offsetof(XrCreateXDevSpaceInfoPLXX, xdevList) == 16, "layout");
OXR_XDEV_STATIC_ASSERT(offsetof(XrCreateXDevSpaceInfoPLXX, id) == 24, "layout");
OXR_XDEV_STATIC_ASSERT(offsetof(XrCreateXDevSpaceInfoPLXX, offset) == 32, "layout");
#undef OXR_XDEV_STATIC_ASSERT

// Function-pointer types for the extension's entry points as an application loads them.
typedef XrResult(XRAPI_PTR *PFN_xrCreateXDevListPLXX)(XrSession session,
                                                     const XrCreateXDevListInfoPLXX *info,
                                                     XrXDevListPLXX *xdevList);
// Reports a list's generation number, which lets a caller tell whether a list is still current.
typedef XrResult(XRAPI_PTR *PFN_xrGetXDevListGenerationNumberPLXX)(XrXDevListPLXX xdevList,
                                                                  uint64_t *outGeneration);
// Uses the OpenXR two-call idiom: call with capacity 0 to get the count in xdevCountOutput, then
// again with an array of that capacity.
typedef XrResult(XRAPI_PTR *PFN_xrEnumerateXDevsPLXX)(XrXDevListPLXX xdevList,
                                                     uint32_t xdevCapacityInput,
                                                     uint32_t *xdevCountOutput,
                                                     XrXDevIdPLXX *xdevs);
typedef XrResult(XRAPI_PTR *PFN_xrGetXDevPropertiesPLXX)(XrXDevListPLXX xdevList,
                                                        const XrGetXDevInfoPLXX *info,
                                                        XrXDevPropertiesPLXX *properties);
typedef XrResult(XRAPI_PTR *PFN_xrDestroyXDevListPLXX)(XrXDevListPLXX xdevList);
typedef XrResult(XRAPI_PTR *PFN_xrCreateXDevSpacePLXX)(XrSession session,
                                                      const XrCreateXDevSpaceInfoPLXX *createInfo,
                                                      XrSpace *space);

KVB_EXTERN_C_END
