// Event structures of the product's own extensions, and of registered
// extensions newer than the OpenXR headers we build against.
#pragma once

#include <openxr/openxr.h>

#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_generated.h"

KVB_EXTERN_C_BEGIN

#ifndef XR_EXT_view_configuration_views_change
#define XR_TYPE_EVENT_DATA_VIEW_CONFIGURATION_VIEWS_CHANGED_EXT OXR_XR_TYPE_EVENT_DATA_VIEW_CONFIGURATION_VIEWS_CHANGED_EXT
typedef struct XrEventDataViewConfigurationViewsChangedEXT
{
	// This fallback is built only when the OpenXR headers do not define
	// XR_EXT_view_configuration_views_change, and its size is asserted at 32 either way: 16 of
	// header, the 8-byte systemId, the 4-byte view configuration type and 4 bytes of padding.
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
	// Four pointer-sized fields at 16, 24, 32 and 40, leaving excludeFromCapture at 48 as asserted
	// below.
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
	// The 16-byte header, 8 bytes of extent, 12 of position, two 4-byte scales and two 4-byte
	// pixel counts add up to 52, padded to the asserted 56.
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
	// At offset 32: 16 bytes of header and four 4-byte fields before it.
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
	// At 24, straight after the 8-byte mask at 16.
	uint32_t defaultMode;
} XrEyeTrackingModeCapabilitiesHVN;

typedef struct XrEventDataRenderingModeChangedHVN
{
	XrStructureType type;
	const void *next;
	// The 8-byte session handle at 16 and the two 4-byte indices at 24 and 28 give exactly 32
	// bytes; the next three events follow the same pattern.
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
	// isTracking at 24 and mode at 28 end the structure at 32 with no padding.
	uint32_t mode;
} XrEventDataEyeTrackingStateChangedHVN;

typedef struct XrEventDataDisplayModeRequestDeniedHVN
{
	XrStructureType type;
	const void *next;
	XrSession session;
	uint32_t requestedMode;
	// requestedMode at 24, hardwareState at 28 and reason at 32 end at 36, padded to the asserted
	// 40.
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
	// requestId at 24 and result at 32 put path at 36; its 256 bytes end at 292, padded to 296.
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
	// callId at 24 puts the 64-byte toolName at 32 to 95 and argumentSize at 96, padded to 104.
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

#ifdef __cplusplus
// A name distinct from OXR_DISPLAY_STATIC_ASSERT, so both headers can be included together and
// each macro is defined once.
#define OXR_STATIC_ASSERT static_assert
#else
#define OXR_STATIC_ASSERT _Static_assert
#endif

// These offsets assume 8-byte pointers; with 4-byte ones windowHandle would sit at 8 and the build
// would stop here.
OXR_STATIC_ASSERT(offsetof(XrWin32WindowBindingCreateInfoHVN, windowHandle) == 16, "layout");
OXR_STATIC_ASSERT(offsetof(XrWin32WindowBindingCreateInfoHVN, readbackCallback) == 24, "layout");
OXR_STATIC_ASSERT(offsetof(XrWin32WindowBindingCreateInfoHVN, readbackUserdata) == 32, "layout");
OXR_STATIC_ASSERT(offsetof(XrWin32WindowBindingCreateInfoHVN, sharedTextureHandle) == 40, "layout");
OXR_STATIC_ASSERT(offsetof(XrWin32WindowBindingCreateInfoHVN, excludeFromCapture) == 48, "layout");
OXR_STATIC_ASSERT(sizeof(XrDisplayInfoHVN) == 56, "layout");
OXR_STATIC_ASSERT(offsetof(XrDisplayDesktopRectHVN, monitorName) == 32, "layout");
OXR_STATIC_ASSERT(offsetof(XrEyeTrackingModeCapabilitiesHVN, defaultMode) == 24, "layout");
OXR_STATIC_ASSERT(sizeof(XrEventDataViewConfigurationViewsChangedEXT) == 32, "layout");
OXR_STATIC_ASSERT(sizeof(XrEventDataRenderingModeChangedHVN) == 32, "layout");
OXR_STATIC_ASSERT(sizeof(XrEventDataHardwareDisplayStateChangedHVN) == 32, "layout");
OXR_STATIC_ASSERT(sizeof(XrEventDataEyeTrackingStateChangedHVN) == 32, "layout");
OXR_STATIC_ASSERT(sizeof(XrEventDataDisplayModeRequestDeniedHVN) == 40, "layout");
OXR_STATIC_ASSERT(sizeof(XrEventDataFilePickerCompleteHVN) == 296, "layout");
OXR_STATIC_ASSERT(offsetof(XrEventDataFilePickerCompleteHVN, path) == 36, "layout");
OXR_STATIC_ASSERT(sizeof(XrEventDataMCPToolCallHVN) == 104, "layout");
OXR_STATIC_ASSERT(sizeof(XrEventDataLocal3DZoneViewSizeChangedHVN) == 32, "layout");
OXR_STATIC_ASSERT(sizeof(XrEventDataRearDepthBudgetStateChangedHVN) == 32, "layout");

KVB_EXTERN_C_END
