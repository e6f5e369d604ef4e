// XR_HVN_local_3d_zone and XR_HVN_display_zones: an application that owns its
// window declares which parts of it are 3D (the whole window, a list of
// rectangles, or a freeform mask it renders itself); every mask operation goes
// to the session's native compositor through its direct-operations table.
#pragma once

#include <openxr/openxr.h>

#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "oxr_extension_structs.h"
#include "oxr_generated.h"

// C linkage for the declarations below, so C++ callers link to these C entry points by their plain
// names.
KVB_EXTERN_C_BEGIN

//! The largest mask side the checks accept.
#define XR_LOCAL_3D_ZONE_MAX_MASK_DIMENSION_HVN 16384u
//! The most display zones a frame can name.
#define XR_DISPLAY_ZONES_MAX_COUNT_HVN 32u

typedef struct XrLocal3DZoneCapabilitiesHVN
{
	// Must be XR_TYPE_LOCAL_3D_ZONE_CAPABILITIES_HVN; the query rejects any other tag.
	XrStructureType type;
	void *next;
	XrBool32 supported;
	uint32_t zoneGridColumns;
	uint32_t zoneGridRows;
	uint32_t maxMaskWidth;
	uint32_t maxMaskHeight;
} XrLocal3DZoneCapabilitiesHVN;
// These offsets pin the layout the application compiles against. The 4-byte type, 4 bytes of
// padding and an 8-byte next pointer put supported at 16, then columns at 20, rows at 24 and
// maxMaskWidth at 28.
KVB_CHECK_OFFSET(XrLocal3DZoneCapabilitiesHVN, supported, 16);
KVB_CHECK_OFFSET(XrLocal3DZoneCapabilitiesHVN, maxMaskWidth, 28);
KVB_CHECK_OFFSET(XrLocal3DZoneCapabilitiesHVN, maxMaskHeight, 32);

typedef struct XrLocal3DZoneMaskCreateInfoHVN
{
	XrStructureType type;
	const void *next;
	// Each side may be at most XR_LOCAL_3D_ZONE_MAX_MASK_DIMENSION_HVN, so 16384 passes and 16385
	// fails creation.
	uint32_t maskWidth;
	uint32_t maskHeight;
} XrLocal3DZoneMaskCreateInfoHVN;
KVB_CHECK_OFFSET(XrLocal3DZoneMaskCreateInfoHVN, maskWidth, 16);
KVB_CHECK_OFFSET(XrLocal3DZoneMaskCreateInfoHVN, maskHeight, 20);

// The D3D11 and D3D12 bindings share this layout.
typedef struct XrLocal3DZoneRenderTargetD3DHVN
{
	XrStructureType type;
	void *next;
	// Receives the native render-target object converted to a pointer.
	void *texture;
	uint32_t width;
	uint32_t height;
} XrLocal3DZoneRenderTargetD3DHVN;
// Both names alias one struct, so the runtime fills either through the same D3D branch.
typedef XrLocal3DZoneRenderTargetD3DHVN XrLocal3DZoneRenderTargetD3D11HVN;
typedef XrLocal3DZoneRenderTargetD3DHVN XrLocal3DZoneRenderTargetD3D12HVN;
KVB_CHECK_OFFSET(XrLocal3DZoneRenderTargetD3DHVN, texture, 16);
KVB_CHECK_OFFSET(XrLocal3DZoneRenderTargetD3DHVN, width, 24);
KVB_CHECK_OFFSET(XrLocal3DZoneRenderTargetD3DHVN, height, 28);

typedef struct XrLocal3DZoneRenderTargetVulkanHVN
{
	XrStructureType type;
	void *next;
	// Filled when the native target has a second object: image takes the first object and
	// imageView the second.
	uint64_t image;
	uint64_t imageView;
	uint32_t width;
	uint32_t height;
} XrLocal3DZoneRenderTargetVulkanHVN;
// Two 8-byte handles after the 16-byte header put width at 32 and height at 36.
KVB_CHECK_OFFSET(XrLocal3DZoneRenderTargetVulkanHVN, image, 16);
KVB_CHECK_OFFSET(XrLocal3DZoneRenderTargetVulkanHVN, imageView, 24);
KVB_CHECK_OFFSET(XrLocal3DZoneRenderTargetVulkanHVN, width, 32);
KVB_CHECK_OFFSET(XrLocal3DZoneRenderTargetVulkanHVN, height, 36);

// What every binding starts with.
typedef struct XrLocal3DZoneRenderTargetBaseHeaderHVN
{
	// Only type is read through this header. It must equal the native path's render-target type
	// before the runtime casts to the full binding.
	XrStructureType type;
	void *next;
} XrLocal3DZoneRenderTargetBaseHeaderHVN;

typedef struct XrDisplayZoneCapabilitiesHVN
{
	XrStructureType type;
	void *next;
	// XR_TRUE only when the session qualifies and has a native compositor object; maxZoneCount is
	// then 32, otherwise 0.
	XrBool32 supported;
	uint32_t maxZoneCount;
} XrDisplayZoneCapabilitiesHVN;
KVB_CHECK_OFFSET(XrDisplayZoneCapabilitiesHVN, supported, 16);
KVB_CHECK_OFFSET(XrDisplayZoneCapabilitiesHVN, maxZoneCount, 20);

XrResult XRAPI_CALL
oxr_xrGetLocal3DZoneCapabilitiesHVN(XrSession session, XrLocal3DZoneCapabilitiesHVN *capabilities);
XrResult XRAPI_CALL
oxr_xrCreateLocal3DZoneMaskHVN(XrSession session,
                               const XrLocal3DZoneMaskCreateInfoHVN *createInfo,
                               XrLocal3DZoneMaskHVN *mask);
XrResult XRAPI_CALL
oxr_xrDestroyLocal3DZoneMaskHVN(XrLocal3DZoneMaskHVN mask);
XrResult XRAPI_CALL
oxr_xrSetLocal3DZoneWholeWindowHVN(XrLocal3DZoneMaskHVN mask, XrBool32 is3D);
XrResult XRAPI_CALL
oxr_xrSetLocal3DZoneFromRectsHVN(XrLocal3DZoneMaskHVN mask, uint32_t rectCount, const XrRect2Di *rects);
XrResult XRAPI_CALL
oxr_xrAcquireLocal3DZoneRenderTargetHVN(XrLocal3DZoneMaskHVN mask, XrLocal3DZoneRenderTargetBaseHeaderHVN *binding);
XrResult XRAPI_CALL
oxr_xrSubmitLocal3DZoneHVN(XrLocal3DZoneMaskHVN mask);
XrResult XRAPI_CALL
oxr_xrGetDisplayZoneCapabilitiesHVN(XrSession session, XrDisplayZoneCapabilitiesHVN *capabilities);
XrResult XRAPI_CALL
oxr_xrGetDisplayZoneRecommendedViewSizeHVN(XrSession session, const XrRect2Di *zoneRect, XrExtent2Di *recommendedViewSize);
XrResult XRAPI_CALL
oxr_xrGetWorkspaceTileSizeHVN(XrSession session, XrExtent2Di *tileSize);

KVB_EXTERN_C_END
