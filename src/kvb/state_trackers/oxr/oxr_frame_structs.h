// The product's structures that xrEndFrame reads: its own layer kinds, the
// display-zone frame chain (the zone itself is XrDisplayZoneHVN of the view
// structures) and the content hints of the rear-depth analysis.
#pragma once

#include <openxr/openxr.h>

#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_generated.h"
#include "oxr_view_structs.h"

KVB_EXTERN_C_BEGIN

//! Bit of XrDisplayZonesFrameEndInfoHVN::flags: compare the submitted zone
//! rectangles with the located ones.
#define XR_DISPLAY_ZONES_VALIDATE_BIT_HVN 0x1u

// A zone-mask handle of XR_HVN_local_3d_zone.
typedef struct XrLocal3DZoneMaskHVN_T *XrLocal3DZoneMaskHVN;

// A layer in normalised window coordinates.
typedef struct XrCompositionLayerWindowSpaceHVN
{
	XrStructureType type;
	const void *next;
	XrCompositionLayerFlags layerFlags;
	XrSwapchainSubImage subImage;
	float x;
	float y;
	float width;
	float height;
	float disparity;
} XrCompositionLayerWindowSpaceHVN;

// A flat layer in window pixels inside a local-3D-zone window.
typedef struct XrCompositionLayerLocal2DHVN
{
	XrStructureType type;
	const void *next;
	XrCompositionLayerFlags layerFlags;
	XrSwapchainSubImage subImage;
	XrRect2Di rect;
} XrCompositionLayerLocal2DHVN;

// Chained after an XrDisplayZoneHVN: the width of the zone's soft edge.
typedef struct XrDisplayZoneFeatherHVN
{
	XrStructureType type;
	const void *next;
	float feather;
} XrDisplayZoneFeatherHVN;

// Chained on XrFrameEndInfo.
typedef struct XrDisplayZonesFrameEndInfoHVN
{
	XrStructureType type;
	const void *next;
	uint32_t flags;
	XrLocal3DZoneMaskHVN wishMask;
} XrDisplayZonesFrameEndInfoHVN;

// Chained on XrFrameEndInfo: where the content lies, normalised window
// coordinates.
typedef struct XrContentBoundsHVN
{
	XrStructureType type;
	const void *next;
	float x;
	float y;
	float width;
	float height;
	float margin;
} XrContentBoundsHVN;

// Chained on XrFrameEndInfo: one byte per cell, non-zero marks content.
typedef struct XrContentMaskHVN
{
	XrStructureType type;
	const void *next;
	uint32_t width;
	uint32_t height;
	uint32_t strideBytes;
	const uint8_t *cells;
	float margin;
} XrContentMaskHVN;

#ifdef __cplusplus
#define OXR_FRAME_STATIC_ASSERT static_assert
#else
#define OXR_FRAME_STATIC_ASSERT _Static_assert
#endif

OXR_FRAME_STATIC_ASSERT(offsetof(XrCompositionLayerWindowSpaceHVN, subImage) == 24, "layout");
OXR_FRAME_STATIC_ASSERT(offsetof(XrCompositionLayerWindowSpaceHVN, x) == 56, "layout");
OXR_FRAME_STATIC_ASSERT(offsetof(XrCompositionLayerWindowSpaceHVN, disparity) == 72, "layout");
OXR_FRAME_STATIC_ASSERT(offsetof(XrCompositionLayerLocal2DHVN, rect) == 56, "layout");
OXR_FRAME_STATIC_ASSERT(offsetof(XrDisplayZoneFeatherHVN, feather) == 16, "layout");
OXR_FRAME_STATIC_ASSERT(offsetof(XrDisplayZonesFrameEndInfoHVN, wishMask) == 24, "layout");
OXR_FRAME_STATIC_ASSERT(offsetof(XrContentBoundsHVN, margin) == 32, "layout");
OXR_FRAME_STATIC_ASSERT(offsetof(XrContentMaskHVN, cells) == 32, "layout");
OXR_FRAME_STATIC_ASSERT(offsetof(XrContentMaskHVN, margin) == 40, "layout");

KVB_EXTERN_C_END
