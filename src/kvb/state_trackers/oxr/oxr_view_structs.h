// Structures of the product's view extensions: the view rig (display and
// camera rigs, the raw rig state), display zones, the rear-depth budget, and
// the activity and eye-tracking states chained on XrViewState.
#pragma once

#include <openxr/openxr.h>

#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_generated.h"

KVB_EXTERN_C_BEGIN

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

KVB_EXTERN_C_END

#ifdef __cplusplus
#define OXR_VIEW_STATIC_ASSERT static_assert
#else
#define OXR_VIEW_STATIC_ASSERT _Static_assert
#endif

OXR_VIEW_STATIC_ASSERT(offsetof(XrDisplayRigHVN, pose) == 16, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrDisplayRigHVN, virtualDisplayHeight) == 44, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrDisplayRigHVN, ipdFactor) == 48, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrDisplayRigHVN, parallaxFactor) == 52, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrDisplayRigHVN, perspectiveFactor) == 56, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrCameraRigHVN, ipdFactor) == 44, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrCameraRigHVN, parallaxFactor) == 48, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrCameraRigHVN, convergenceDiopters) == 52, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrCameraRigHVN, verticalFov) == 56, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrCameraRigHVN, metersToVirtual) == 60, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrViewRigStateHVN, eyePositions) == 16, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrViewRigStateHVN, eyeCount) == 112, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrViewRigStateHVN, displayPose) == 116, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrViewRigStateHVN, windowX) == 144, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrViewRigStateHVN, windowWidth) == 152, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrViewRigStateHVN, screenWidth) == 160, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrViewRigStateHVN, eyeTimestamp) == 168, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrViewRigStateHVN, rawEyesValid) == 176, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrDisplayZoneHVN, zoneId) == 16, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrDisplayZoneHVN, rect) == 20, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrRearDepthBudgetStateHVN, budget) == 16, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrRearDepthBudgetStateHVN, scaledBudget) == 20, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrRearDepthBudgetStateHVN, state) == 24, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrRearDepthBudgetStateHVN, count) == 28, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrViewActivityStateHVN, activeViewCount) == 16, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrEyeTrackingStateHVN, isTracking) == 16, "layout");
OXR_VIEW_STATIC_ASSERT(offsetof(XrEyeTrackingStateHVN, eyeTrackingMode) == 20, "layout");
