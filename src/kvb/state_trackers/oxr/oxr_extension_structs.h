// The structures of the product's OpenXR extensions, and of registered
// extensions the OpenXR headers we build against lack or carry only under
// another vendor's names. Their structure-type values come from the
// generator (oxr_generated.h); every size and offset an application relies on
// is checked here.
#pragma once

#include <openxr/openxr.h>

#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "oxr_generated.h"

KVB_EXTERN_C_BEGIN

// ---- Session creation, system properties and events.

#ifndef XR_EXT_view_configuration_views_change
#define XR_TYPE_EVENT_DATA_VIEW_CONFIGURATION_VIEWS_CHANGED_EXT OXR_XR_TYPE_EVENT_DATA_VIEW_CONFIGURATION_VIEWS_CHANGED_EXT
typedef struct XrEventDataViewConfigurationViewsChangedEXT
{
	XrStructureType type;
	const void *next;
	XrSystemId systemId;
	XrViewConfigurationType viewConfigurationType;
} XrEventDataViewConfigurationViewsChangedEXT;
#endif

// Chained on XrSessionCreateInfo: the application's own window, readback and
// shared texture.
typedef struct XrWin32WindowBindingCreateInfoHVN
{
	XrStructureType type;
	const void *next;
	void *windowHandle;
	void *readbackCallback;
	void *readbackUserdata;
	void *sharedTextureHandle;
	XrBool32 excludeFromCapture;
} XrWin32WindowBindingCreateInfoHVN;

// Chained on XrSystemProperties.
typedef struct XrDisplayInfoHVN
{
	XrStructureType type;
	void *next;
	XrExtent2Df displaySizeMeters;
	XrVector3f nominalViewerPositionInDisplaySpace;
	float recommendedViewScaleX;
	float recommendedViewScaleY;
	uint32_t displayPixelWidth;
	uint32_t displayPixelHeight;
} XrDisplayInfoHVN;

typedef struct XrDisplayOriginHVN
{
	XrStructureType type;
	void *next;
	int32_t originX;
	int32_t originY;
} XrDisplayOriginHVN;

#define XR_MAX_MONITOR_NAME_SIZE_HVN 128

typedef struct XrDisplayDesktopRectHVN
{
	XrStructureType type;
	void *next;
	int32_t originX;
	int32_t originY;
	uint32_t width;
	uint32_t height;
	char monitorName[XR_MAX_MONITOR_NAME_SIZE_HVN];
	XrBool32 isPrimary;
	//! The monitor's size equals the panel's native size.
	XrBool32 panelConfirmed;
} XrDisplayDesktopRectHVN;

typedef struct XrEyeTrackingModeCapabilitiesHVN
{
	XrStructureType type;
	void *next;
	//! Bit n: mode n; the low 32 bits carry the mask.
	uint64_t supportedModes;
	uint32_t defaultMode;
} XrEyeTrackingModeCapabilitiesHVN;

typedef struct XrEventDataRenderingModeChangedHVN
{
	XrStructureType type;
	const void *next;
	XrSession session;
	uint32_t previousModeIndex;
	uint32_t currentModeIndex;
} XrEventDataRenderingModeChangedHVN;

typedef struct XrEventDataHardwareDisplayStateChangedHVN
{
	XrStructureType type;
	const void *next;
	XrSession session;
	XrBool32 hardwareDisplay3D;
} XrEventDataHardwareDisplayStateChangedHVN;

typedef struct XrEventDataEyeTrackingStateChangedHVN
{
	XrStructureType type;
	const void *next;
	XrSession session;
	XrBool32 isTracking;
	uint32_t mode;
} XrEventDataEyeTrackingStateChangedHVN;

typedef struct XrEventDataDisplayModeRequestDeniedHVN
{
	XrStructureType type;
	const void *next;
	XrSession session;
	uint32_t requestedMode;
	int32_t hardwareState;
	//! 1 to 6.
	uint32_t reason;
} XrEventDataDisplayModeRequestDeniedHVN;

#define XR_MAX_FILE_PICKER_PATH_SIZE_HVN 256

typedef struct XrEventDataFilePickerCompleteHVN
{
	XrStructureType type;
	const void *next;
	XrSession session;
	uint64_t requestId;
	int32_t result;
	//! Empty unless result is 0.
	char path[XR_MAX_FILE_PICKER_PATH_SIZE_HVN];
} XrEventDataFilePickerCompleteHVN;

#define XR_MAX_MCP_TOOL_NAME_SIZE_HVN 64

typedef struct XrEventDataMCPToolCallHVN
{
	XrStructureType type;
	const void *next;
	XrSession session;
	uint64_t callId;
	char toolName[XR_MAX_MCP_TOOL_NAME_SIZE_HVN];
	//! Bytes of the call's argument text with its terminator.
	uint32_t argumentSize;
} XrEventDataMCPToolCallHVN;

typedef struct XrEventDataLocal3DZoneViewSizeChangedHVN
{
	XrStructureType type;
	const void *next;
	XrSession session;
	uint32_t viewWidth;
	uint32_t viewHeight;
} XrEventDataLocal3DZoneViewSizeChangedHVN;

typedef struct XrEventDataRearDepthBudgetStateChangedHVN
{
	XrStructureType type;
	const void *next;
	XrSession session;
	int32_t previousState;
	int32_t newState;
} XrEventDataRearDepthBudgetStateChangedHVN;

KVB_CHECK_OFFSET(XrWin32WindowBindingCreateInfoHVN, windowHandle, 16);
KVB_CHECK_OFFSET(XrWin32WindowBindingCreateInfoHVN, readbackCallback, 24);
KVB_CHECK_OFFSET(XrWin32WindowBindingCreateInfoHVN, readbackUserdata, 32);
KVB_CHECK_OFFSET(XrWin32WindowBindingCreateInfoHVN, sharedTextureHandle, 40);
KVB_CHECK_OFFSET(XrWin32WindowBindingCreateInfoHVN, excludeFromCapture, 48);
KVB_CHECK_SIZE(XrDisplayInfoHVN, 56);
KVB_CHECK_OFFSET(XrDisplayDesktopRectHVN, monitorName, 32);
KVB_CHECK_OFFSET(XrEyeTrackingModeCapabilitiesHVN, defaultMode, 24);
KVB_CHECK_SIZE(XrEventDataViewConfigurationViewsChangedEXT, 32);
KVB_CHECK_SIZE(XrEventDataRenderingModeChangedHVN, 32);
KVB_CHECK_SIZE(XrEventDataHardwareDisplayStateChangedHVN, 32);
KVB_CHECK_SIZE(XrEventDataEyeTrackingStateChangedHVN, 32);
KVB_CHECK_SIZE(XrEventDataDisplayModeRequestDeniedHVN, 40);
KVB_CHECK_SIZE(XrEventDataFilePickerCompleteHVN, 296);
KVB_CHECK_OFFSET(XrEventDataFilePickerCompleteHVN, path, 36);
KVB_CHECK_SIZE(XrEventDataMCPToolCallHVN, 104);
KVB_CHECK_SIZE(XrEventDataLocal3DZoneViewSizeChangedHVN, 32);
KVB_CHECK_SIZE(XrEventDataRearDepthBudgetStateChangedHVN, 32);

// ---- Display controls: rendering modes, display and eye-tracking mode
// requests.

#define XR_MAX_RENDERING_MODE_NAME_SIZE_HVN 256

// 0 shows plain 2D, 1 woven 3D.
typedef uint32_t XrDisplayModeHVN;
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
	uint32_t modeIndex;
	char modeName[XR_MAX_RENDERING_MODE_NAME_SIZE_HVN];
	uint32_t viewCount;
	float viewScaleX;
	float viewScaleY;
	XrBool32 hardwareDisplay3D;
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
typedef XrResult(XRAPI_PTR *PFN_xrRequestDisplayRenderingModeHVN)(XrSession session, uint32_t modeIndex);
typedef XrResult(XRAPI_PTR *PFN_xrRequestEyeTrackingModeHVN)(XrSession session, XrEyeTrackingModeHVN mode);

KVB_CHECK_SIZE(XrDisplayRenderingModeInfoHVN, 320);
KVB_CHECK_OFFSET(XrDisplayRenderingModeInfoHVN, modeIndex, 16);
KVB_CHECK_OFFSET(XrDisplayRenderingModeInfoHVN, modeName, 20);
KVB_CHECK_OFFSET(XrDisplayRenderingModeInfoHVN, viewCount, 276);
KVB_CHECK_OFFSET(XrDisplayRenderingModeInfoHVN, viewScaleX, 280);
KVB_CHECK_OFFSET(XrDisplayRenderingModeInfoHVN, hardwareDisplay3D, 288);
KVB_CHECK_OFFSET(XrDisplayRenderingModeInfoHVN, tileColumns, 292);
KVB_CHECK_OFFSET(XrDisplayRenderingModeInfoHVN, viewWidthPixels, 300);
KVB_CHECK_OFFSET(XrDisplayRenderingModeInfoHVN, isCurrent, 308);
KVB_CHECK_OFFSET(XrDisplayRenderingModeInfoHVN, isRequestable, 312);
KVB_CHECK_OFFSET(XrDisplayRenderingModeEyeTrackingInfoHVN, hasEyeTracking, 16);

// ---- Views: the view rig, display zones, the rear-depth budget, and the
// activity and eye-tracking states chained on XrViewState.

// Chained on XrViewLocateInfo: the virtual display's centre in the base space
// and how the physical panel maps onto it.
typedef struct XrDisplayRigHVN
{
	XrStructureType type;
	const void *next;
	XrPosef pose;
	float virtualDisplayHeight; // metres, 0.01 to 1000
	float ipdFactor;            // 0 to 10000
	float parallaxFactor;       // 0 to 10000
	float perspectiveFactor;    // 0.1 to 10
} XrDisplayRigHVN;

// Chained on XrViewLocateInfo: a virtual stereo camera in the base space.
typedef struct XrCameraRigHVN
{
	XrStructureType type;
	const void *next;
	XrPosef pose;
	float ipdFactor;           // 0 to 10000
	float parallaxFactor;      // 0 to 10000
	float convergenceDiopters; // 0 to 20
	float verticalFov;         // radians, 0.01 to 3.13
	float metersToVirtual;     // 0.0001 to 100000; not above 0 means 1
} XrCameraRigHVN;

#define XR_MAX_VIEW_RIG_EYES_HVN 8

// Chained on XrViewState: the raw inputs the views were computed from.
typedef struct XrViewRigStateHVN
{
	XrStructureType type;
	void *next;
	XrVector3f eyePositions[XR_MAX_VIEW_RIG_EYES_HVN]; // display space, metres
	uint32_t eyeCount;
	XrPosef displayPose; // in the base space when the head was located
	int32_t windowX;     // relative to the display's origin, pixels
	int32_t windowY;
	uint32_t windowWidth; // pixels
	uint32_t windowHeight;
	float screenWidth; // metres
	float screenHeight;
	XrTime eyeTimestamp; // 0 without tracked eyes
	uint32_t rawEyesValid;
} XrViewRigStateHVN;

// Chained on XrViewLocateInfo: scopes the locate to one 3D zone of the window.
typedef struct XrDisplayZoneHVN
{
	XrStructureType type;
	const void *next;
	uint32_t zoneId;
	XrRect2Di rect; // window pixels
} XrDisplayZoneHVN;

// Chained on XrViewState: the compositor's rear-depth budget.
typedef struct XrRearDepthBudgetStateHVN
{
	XrStructureType type;
	void *next;
	float budget;       // metres
	float scaledBudget; // budget times the rig's virtual display height
	int32_t state;
	uint32_t count;
} XrRearDepthBudgetStateHVN;

// Chained on XrViewState: how many of the returned views are active.
typedef struct XrViewActivityStateHVN
{
	XrStructureType type;
	void *next;
	uint32_t activeViewCount;
} XrViewActivityStateHVN;

// Chained on XrViewState: whether the eyes are tracked, and the mode in use.
typedef struct XrEyeTrackingStateHVN
{
	XrStructureType type;
	void *next;
	XrBool32 isTracking;
	uint32_t eyeTrackingMode;
} XrEyeTrackingStateHVN;

KVB_CHECK_OFFSET(XrDisplayRigHVN, pose, 16);
KVB_CHECK_OFFSET(XrDisplayRigHVN, virtualDisplayHeight, 44);
KVB_CHECK_OFFSET(XrDisplayRigHVN, ipdFactor, 48);
KVB_CHECK_OFFSET(XrDisplayRigHVN, parallaxFactor, 52);
KVB_CHECK_OFFSET(XrDisplayRigHVN, perspectiveFactor, 56);
KVB_CHECK_OFFSET(XrCameraRigHVN, ipdFactor, 44);
KVB_CHECK_OFFSET(XrCameraRigHVN, parallaxFactor, 48);
KVB_CHECK_OFFSET(XrCameraRigHVN, convergenceDiopters, 52);
KVB_CHECK_OFFSET(XrCameraRigHVN, verticalFov, 56);
KVB_CHECK_OFFSET(XrCameraRigHVN, metersToVirtual, 60);
KVB_CHECK_OFFSET(XrViewRigStateHVN, eyePositions, 16);
KVB_CHECK_OFFSET(XrViewRigStateHVN, eyeCount, 112);
KVB_CHECK_OFFSET(XrViewRigStateHVN, displayPose, 116);
KVB_CHECK_OFFSET(XrViewRigStateHVN, windowX, 144);
KVB_CHECK_OFFSET(XrViewRigStateHVN, windowWidth, 152);
KVB_CHECK_OFFSET(XrViewRigStateHVN, screenWidth, 160);
KVB_CHECK_OFFSET(XrViewRigStateHVN, eyeTimestamp, 168);
KVB_CHECK_OFFSET(XrViewRigStateHVN, rawEyesValid, 176);
KVB_CHECK_OFFSET(XrDisplayZoneHVN, zoneId, 16);
KVB_CHECK_OFFSET(XrDisplayZoneHVN, rect, 20);
KVB_CHECK_OFFSET(XrRearDepthBudgetStateHVN, budget, 16);
KVB_CHECK_OFFSET(XrRearDepthBudgetStateHVN, scaledBudget, 20);
KVB_CHECK_OFFSET(XrRearDepthBudgetStateHVN, state, 24);
KVB_CHECK_OFFSET(XrRearDepthBudgetStateHVN, count, 28);
KVB_CHECK_OFFSET(XrViewActivityStateHVN, activeViewCount, 16);
KVB_CHECK_OFFSET(XrEyeTrackingStateHVN, isTracking, 16);
KVB_CHECK_OFFSET(XrEyeTrackingStateHVN, eyeTrackingMode, 20);

// ---- Frame end: the product's layer kinds, the display-zone frame chain and
// the content hints of the rear-depth analysis.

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

KVB_CHECK_OFFSET(XrCompositionLayerWindowSpaceHVN, subImage, 24);
KVB_CHECK_OFFSET(XrCompositionLayerWindowSpaceHVN, x, 56);
KVB_CHECK_OFFSET(XrCompositionLayerWindowSpaceHVN, disparity, 72);
KVB_CHECK_OFFSET(XrCompositionLayerLocal2DHVN, rect, 56);
KVB_CHECK_OFFSET(XrDisplayZoneFeatherHVN, feather, 16);
KVB_CHECK_OFFSET(XrDisplayZonesFrameEndInfoHVN, wishMask, 24);
KVB_CHECK_OFFSET(XrContentBoundsHVN, margin, 32);
KVB_CHECK_OFFSET(XrContentMaskHVN, cells, 32);
KVB_CHECK_OFFSET(XrContentMaskHVN, margin, 40);

// ---- XR_PLXX_force_feedback_curl: its system properties.

// Chained on XrSystemProperties.
typedef struct XrSystemForceFeedbackCurlPropertiesPLXX
{
	XrStructureType type;
	void *next;
	XrBool32 supportsForceFeedbackCurl;
} XrSystemForceFeedbackCurlPropertiesPLXX;

KVB_CHECK_OFFSET(XrSystemForceFeedbackCurlPropertiesPLXX, next, 8);
KVB_CHECK_OFFSET(XrSystemForceFeedbackCurlPropertiesPLXX, supportsForceFeedbackCurl, 16);
KVB_CHECK_SIZE(XrSystemForceFeedbackCurlPropertiesPLXX, 24);

// ---- XR_PLXX_xdev_space: device lists, device names and serials, spaces
// that follow a device.

#define XR_PLXX_xdev_space 1
#define XR_PLXX_xdev_space_SPEC_VERSION 1
#define XR_PLXX_XDEV_SPACE_EXTENSION_NAME "XR_PLXX_xdev_space"

XR_DEFINE_HANDLE(XrXDevListPLXX)
typedef uint64_t XrXDevIdPLXX;

// Chained on XrSystemProperties.
typedef struct XrSystemXDevSpacePropertiesPLXX
{
	XrStructureType type;
	void *next;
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
	XrXDevIdPLXX id;
} XrGetXDevInfoPLXX;

typedef struct XrXDevPropertiesPLXX
{
	XrStructureType type;
	void *next;
	char name[256];
	char serial[256];
	XrBool32 canCreateSpace;
} XrXDevPropertiesPLXX;

typedef struct XrCreateXDevSpaceInfoPLXX
{
	XrStructureType type;
	const void *next;
	XrXDevListPLXX xdevList;
	XrXDevIdPLXX id;
	XrPosef offset;
} XrCreateXDevSpaceInfoPLXX;

KVB_CHECK_OFFSET(XrGetXDevInfoPLXX, id, 16);
KVB_CHECK_OFFSET(XrXDevPropertiesPLXX, name, 16);
KVB_CHECK_OFFSET(XrXDevPropertiesPLXX, serial, 272);
KVB_CHECK_OFFSET(XrXDevPropertiesPLXX, canCreateSpace, 528);
KVB_CHECK_OFFSET(XrCreateXDevSpaceInfoPLXX, xdevList, 16);
KVB_CHECK_OFFSET(XrCreateXDevSpaceInfoPLXX, id, 24);
KVB_CHECK_OFFSET(XrCreateXDevSpaceInfoPLXX, offset, 32);

typedef XrResult(XRAPI_PTR *PFN_xrCreateXDevListPLXX)(XrSession session,
                                                     const XrCreateXDevListInfoPLXX *info,
                                                     XrXDevListPLXX *xdevList);
typedef XrResult(XRAPI_PTR *PFN_xrGetXDevListGenerationNumberPLXX)(XrXDevListPLXX xdevList,
                                                                  uint64_t *outGeneration);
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
