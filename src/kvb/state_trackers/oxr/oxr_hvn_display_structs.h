// Structures of the product's display-control entry points (rendering-mode
// list, display and eye-tracking mode requests).
#pragma once

#include <openxr/openxr.h>

#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

#define XR_TYPE_DISPLAY_RENDERING_MODE_INFO_HVN ((XrStructureType)1004999008)
#define XR_TYPE_DISPLAY_RENDERING_MODE_EYE_TRACKING_INFO_HVN ((XrStructureType)1004999012)

#define XR_MAX_RENDERING_MODE_NAME_SIZE_HVN 256

// 0 shows plain 2D, 1 woven 3D.
typedef uint32_t XrDisplayModeHVN;
// The two values that xrRequestDisplayModeHVN takes as a whole display mode, as opposed to an
// index into the enumerated rendering modes.
#define XR_DISPLAY_MODE_2D_HVN ((XrDisplayModeHVN)0)
#define XR_DISPLAY_MODE_3D_HVN ((XrDisplayModeHVN)1)

// Eye-tracking modes 0 and 1; the system reports which it supports.
typedef uint32_t XrEyeTrackingModeHVN;

// One rendering mode of the display, filled by
// xrEnumerateDisplayRenderingModesHVN.
typedef struct XrDisplayRenderingModeInfoHVN
{
	XrStructureType type;
	void *next;
	// At offset 16 on a 64-bit build, after the 4-byte type, 4 bytes of padding and the 8-byte
	// next pointer, as the asserts below require.
	uint32_t modeIndex;
	// Fixed 256-byte buffer spanning offsets 20 to 275, which puts viewCount at 276.
	char modeName[XR_MAX_RENDERING_MODE_NAME_SIZE_HVN];
	uint32_t viewCount;
	// viewScaleX at 280 and viewScaleY at 284 put hardwareDisplay3D at 288.
	float viewScaleX;
	float viewScaleY;
	XrBool32 hardwareDisplay3D;
	// Four 4-byte fields at 292, 296, 300 and 304; the two flags then sit at 308 and 312, and 4
	// bytes of padding to the pointer's 8-byte alignment give the asserted size of 320.
	uint32_t tileColumns;
	uint32_t tileRows;
	uint32_t viewWidthPixels;
	uint32_t viewHeightPixels;
	//! The display is in this mode now.
	XrBool32 isCurrent;
	//! This session may request modes.
	XrBool32 isRequestable;
} XrDisplayRenderingModeInfoHVN;

// Optional in the chain of XrDisplayRenderingModeInfoHVN.
typedef struct XrDisplayRenderingModeEyeTrackingInfoHVN
{
	XrStructureType type;
	void *next;
	//! The mode follows the viewer's eyes.
	XrBool32 hasEyeTracking;
} XrDisplayRenderingModeEyeTrackingInfoHVN;

typedef XrResult(XRAPI_PTR *PFN_xrRequestDisplayModeHVN)(XrSession session, XrDisplayModeHVN displayMode);
typedef XrResult(XRAPI_PTR *PFN_xrEnumerateDisplayRenderingModesHVN)(XrSession session,
                                                                      uint32_t modeCapacityInput,
                                                                      uint32_t *modeCountOutput,
                                                                      XrDisplayRenderingModeInfoHVN *modes);
// Takes a modeIndex as reported in XrDisplayRenderingModeInfoHVN rather than a 2D or 3D display
// mode.
typedef XrResult(XRAPI_PTR *PFN_xrRequestDisplayRenderingModeHVN)(XrSession session, uint32_t modeIndex);
typedef XrResult(XRAPI_PTR *PFN_xrRequestEyeTrackingModeHVN)(XrSession session, XrEyeTrackingModeHVN mode);

#ifdef __cplusplus
// One assert name for both languages: C++ spells it static_assert, C _Static_assert.
#define OXR_DISPLAY_STATIC_ASSERT static_assert
#else
#define OXR_DISPLAY_STATIC_ASSERT _Static_assert
#endif

// Pins every field's offset and the total size, so a change that moves any of them stops the build
// instead of silently changing the layout applications see.
OXR_DISPLAY_STATIC_ASSERT(sizeof(XrDisplayRenderingModeInfoHVN) == 320, "layout");
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeInfoHVN, modeIndex) == 16, "layout");
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeInfoHVN, modeName) == 20, "layout");
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeInfoHVN, viewCount) == 276, "layout");
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeInfoHVN, viewScaleX) == 280, "layout");
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeInfoHVN, hardwareDisplay3D) == 288, "layout");
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeInfoHVN, tileColumns) == 292, "layout");
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeInfoHVN, viewWidthPixels) == 300, "layout");
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeInfoHVN, isCurrent) == 308, "layout");
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeInfoHVN, isRequestable) == 312, "layout");
// Directly after the header, as in the larger structure.
OXR_DISPLAY_STATIC_ASSERT(offsetof(XrDisplayRenderingModeEyeTrackingInfoHVN, hasEyeTracking) == 16, "layout");

KVB_EXTERN_C_END
