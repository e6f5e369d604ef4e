// XR_HVN_spatial_workspace: a workspace-controller program arranges the
// windows of other applications in the service's 3D workspace, draws their
// chrome, the cursor and overlays, and takes input events and captures.
#pragma once

#include <openxr/openxr.h>

#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "oxr_generated.h"

// Opens the block that KVB_EXTERN_C_END closes at the end of the file; every declaration of this
// extension sits between the two.
KVB_EXTERN_C_BEGIN

#define XR_NULL_WORKSPACE_CLIENT_ID_HVN 0u
#define XR_MAX_WORKSPACE_CLIENT_NAME_SIZE_HVN 128
#define XR_MAX_WORKSPACE_CAPTURE_PATH_SIZE_HVN 256
#define XR_MAX_WORKSPACE_HIT_REGIONS_HVN 8u
#define XR_MAX_WORKSPACE_RESERVED_KEYS_HVN 32u
#define XR_MAX_WORKSPACE_INPUT_EVENTS_HVN 16u

typedef uint32_t XrWorkspaceClientIdHVN;

// Capture flags of XrWorkspaceCaptureRequestHVN and the result's stages.
#define XR_WORKSPACE_CAPTURE_POST_COMPOSE_BIT_HVN 0x1u
// Each capture flag is its own bit, so flags can be combined: setting both gives 0x3.
#define XR_WORKSPACE_CAPTURE_PROJECTION_ONLY_BIT_HVN 0x2u

// This is the out record of oxr_xrGetWorkspaceClientInfoHVN. On a 64-bit build, next is at 8,
// clientId at 16, reserved at 20, and name covers 24 to 151. pid follows at 152, focused and
// visible at 160 and 164, and clientClass at 168. Tail padding then rounds the size up to 176, a
// multiple of the 8-byte alignment.
typedef struct XrWorkspaceClientInfoHVN
{
	XrStructureType type; // XR_TYPE_WORKSPACE_CLIENT_INFO_HVN
	void *next;
	XrWorkspaceClientIdHVN clientId;
	// This field moves name to offset 24. Without it, name would start at 20, and the expected
	// offset below would no longer hold.
	uint32_t reserved;
	char name[XR_MAX_WORKSPACE_CLIENT_NAME_SIZE_HVN];
	uint64_t pid;
	XrBool32 focused;
	XrBool32 visible;
	//! The client class the service admitted.
	uint32_t clientClass;
} XrWorkspaceClientInfoHVN;

// This is the input of oxr_xrCaptureWorkspaceFrameHVN. pathPrefix is a fixed 256-byte buffer
// starting at 16, so flags lands at 16 + 256 = 272.
typedef struct XrWorkspaceCaptureRequestHVN
{
	XrStructureType type; // XR_TYPE_WORKSPACE_CAPTURE_REQUEST_HVN
	const void *next;
	char pathPrefix[XR_MAX_WORKSPACE_CAPTURE_PATH_SIZE_HVN];
	uint32_t flags;
} XrWorkspaceCaptureRequestHVN;

// This is the output of oxr_xrCaptureWorkspaceFrameHVN. timestampNs is at 16 and is followed by
// four 32-bit sizes, which puts stagesCaptured at 40. The two display floats are at 56 and 60.
// That puts leftEyePosition at 64 and the 12-byte rightEyePosition at 76.
typedef struct XrWorkspaceCaptureResultHVN
{
	XrStructureType type; // XR_TYPE_WORKSPACE_CAPTURE_RESULT_HVN
	void *next;
	int64_t timestampNs;
	uint32_t atlasWidth;
	uint32_t atlasHeight;
	uint32_t viewWidth;
	uint32_t viewHeight;
	uint32_t stagesCaptured;
	// This padding word keeps tileColumns at offset 48; without it, tileColumns would sit at 44.
	uint32_t reserved;
	uint32_t tileColumns;
	uint32_t tileRows;
	float displayWidthMeters;
	float displayHeightMeters;
	XrVector3f leftEyePosition;
	XrVector3f rightEyePosition;
} XrWorkspaceCaptureResultHVN;

// The create info of chrome, cursor and overlay swapchains.
typedef struct XrWorkspaceChromeSwapchainCreateInfoHVN
{
	XrStructureType type;
	const void *next;
	// format is 64-bit, the same type as the format of XrSwapchainCreateInfo. So width, height,
	// sampleCount and mipCount fall at 24, 28, 32 and 36.
	int64_t format;
	uint32_t width;
	uint32_t height;
	uint32_t sampleCount; // 0 means 1
	uint32_t mipCount;    // 0 means 1
} XrWorkspaceChromeSwapchainCreateInfoHVN;
// These are aliases, not new types. A cursor or overlay create info has exactly this layout, so
// the one mipCount offset below covers all three.
typedef XrWorkspaceChromeSwapchainCreateInfoHVN XrWorkspaceCursorSwapchainCreateInfoHVN;
typedef XrWorkspaceChromeSwapchainCreateInfoHVN XrWorkspaceOverlaySwapchainCreateInfoHVN;

// A region of the chrome the service hands back in input events; stored,
// not read, by the service.
typedef struct XrWorkspaceHitRegionHVN
{
	// The region is five 4-byte fields with no padding, 20 bytes in all, so a hitRegions array is
	// packed at a 20-byte stride.
	uint32_t id;
	float x;
	float y;
	float width;
	float height;
} XrWorkspaceHitRegionHVN;

// poseInClient is a 28-byte XrPosef (a quaternion, then a vector) starting at 16. sizeMeters
// follows at 44, followsOrientation at 52 and hitRegionCount at 56. Four bytes of padding then
// align the hitRegions pointer to 64. depthOffset, anchorToTop and widthFraction take 72, 76 and
// 80.
typedef struct XrWorkspaceChromeLayoutHVN
{
	XrStructureType type; // XR_TYPE_WORKSPACE_CHROME_LAYOUT_HVN
	const void *next;
	XrPosef poseInClient;
	XrExtent2Df sizeMeters;
	XrBool32 followsOrientation;
	uint32_t hitRegionCount;
	const XrWorkspaceHitRegionHVN *hitRegions;
	float depthOffset;
	XrBool32 anchorToTop;
	float widthFraction;
} XrWorkspaceChromeLayoutHVN;

// glowColor is an XrColor4f of four floats, 16 bytes starting at 24, which puts glowIntensity at
// 40 and glowFalloffMeters at 44.
typedef struct XrWorkspaceClientStyleHVN
{
	XrStructureType type; // XR_TYPE_WORKSPACE_CLIENT_STYLE_HVN
	const void *next;
	float cornerRadius;
	float edgeFeatherMeters;
	XrColor4f glowColor;
	float glowIntensity;
	float glowFalloffMeters;
} XrWorkspaceClientStyleHVN;

// On a 64-bit build the swapchain handle takes 8 bytes at 16. The four 4-byte fields after it end
// with visible at 36.
typedef struct XrWorkspaceCursorInfoHVN
{
	XrStructureType type; // XR_TYPE_WORKSPACE_CURSOR_INFO_HVN
	const void *next;
	XrSwapchain swapchain;
	float hotspotX;
	float hotspotY;
	float sizeMeters;
	XrBool32 visible;
} XrWorkspaceCursorInfoHVN;

// After the 8-byte swapchain handle at 16, anchor takes 24 and 28 and pivot takes 32 and 36. That
// places widthMeters at 40, followed by visible, sideBySide and overlayId at 48, 52 and 56.
typedef struct XrWorkspaceOverlayInfoHVN
{
	XrStructureType type; // XR_TYPE_WORKSPACE_OVERLAY_INFO_HVN
	const void *next;
	XrSwapchain swapchain;
	float anchorX;
	float anchorY;
	float pivotX;
	float pivotY;
	float widthMeters;
	float heightMeters;
	XrBool32 visible;
	XrBool32 sideBySide;
	uint32_t overlayId;
} XrWorkspaceOverlayInfoHVN;

// depth, enable and fraction are consecutive 4-byte fields starting at 16, which gives fraction
// the offset 24.
typedef struct XrWorkspaceCursorDepthHVN
{
	XrStructureType type; // XR_TYPE_WORKSPACE_CURSOR_DEPTH_HVN
	const void *next;
	float depth;
	XrBool32 enable;
	float fraction;
} XrWorkspaceCursorDepthHVN;

// One input event (48 bytes): its type, then eleven words whose meaning the
// type gives.
typedef struct XrWorkspaceInputEventHVN
{
	// A 4-byte type plus eleven 4-byte words gives 4 + 44 = 48 bytes. The struct holds no
	// pointers, so that size does not depend on pointer width.
	uint32_t eventType;
	uint32_t words[11];
} XrWorkspaceInputEventHVN;

// Two 4-byte words. For example, a key reserved with Ctrl+Shift has modifiers 0x3, bits 0 and 1.
typedef struct XrWorkspaceReservedKeyHVN
{
	uint32_t virtualKey;
	uint32_t modifiers; // bit 0 Shift, bit 1 Ctrl, bit 2 Alt
} XrWorkspaceReservedKeyHVN;

// These lines record the size or offset each struct is expected to have; every value follows from
// the field sizes, as traced at each struct.
KVB_CHECK_SIZE(XrWorkspaceClientInfoHVN, 176);
KVB_CHECK_OFFSET(XrWorkspaceClientInfoHVN, name, 24);
KVB_CHECK_OFFSET(XrWorkspaceClientInfoHVN, pid, 152);
KVB_CHECK_OFFSET(XrWorkspaceClientInfoHVN, clientClass, 168);
KVB_CHECK_OFFSET(XrWorkspaceCaptureRequestHVN, flags, 272);
KVB_CHECK_OFFSET(XrWorkspaceCaptureResultHVN, stagesCaptured, 40);
KVB_CHECK_OFFSET(XrWorkspaceCaptureResultHVN, tileColumns, 48);
KVB_CHECK_OFFSET(XrWorkspaceCaptureResultHVN, displayWidthMeters, 56);
KVB_CHECK_OFFSET(XrWorkspaceCaptureResultHVN, rightEyePosition, 76);
KVB_CHECK_OFFSET(XrWorkspaceChromeSwapchainCreateInfoHVN, mipCount, 36);
KVB_CHECK_SIZE(XrWorkspaceHitRegionHVN, 20);
KVB_CHECK_OFFSET(XrWorkspaceChromeLayoutHVN, sizeMeters, 44);
KVB_CHECK_OFFSET(XrWorkspaceChromeLayoutHVN, hitRegionCount, 56);
KVB_CHECK_OFFSET(XrWorkspaceChromeLayoutHVN, hitRegions, 64);
KVB_CHECK_OFFSET(XrWorkspaceChromeLayoutHVN, widthFraction, 80);
KVB_CHECK_OFFSET(XrWorkspaceClientStyleHVN, glowFalloffMeters, 44);
KVB_CHECK_OFFSET(XrWorkspaceCursorInfoHVN, visible, 36);
KVB_CHECK_OFFSET(XrWorkspaceOverlayInfoHVN, widthMeters, 40);
KVB_CHECK_OFFSET(XrWorkspaceOverlayInfoHVN, overlayId, 56);
KVB_CHECK_OFFSET(XrWorkspaceCursorDepthHVN, fraction, 24);
KVB_CHECK_SIZE(XrWorkspaceInputEventHVN, 48);

// Every entry point below takes the session as its first argument, except the chrome swapchain
// destroy, which takes only the swapchain handle.
XrResult XRAPI_CALL
oxr_xrActivateSpatialWorkspaceHVN(XrSession session);
XrResult XRAPI_CALL
oxr_xrDeactivateSpatialWorkspaceHVN(XrSession session);
XrResult XRAPI_CALL
oxr_xrGetSpatialWorkspaceStateHVN(XrSession session, XrBool32 *out_active);
// The new client's id comes back through outClientId; the calls below name a client by that id.
XrResult XRAPI_CALL
oxr_xrAddWorkspaceCaptureClientHVN(XrSession session,
                                   void *nativeWindow,
                                   const char *name,
                                   XrWorkspaceClientIdHVN *outClientId);
XrResult XRAPI_CALL
oxr_xrRemoveWorkspaceCaptureClientHVN(XrSession session, XrWorkspaceClientIdHVN clientId);
XrResult XRAPI_CALL
oxr_xrAcquireWorkspaceWakeupEventHVN(XrSession session, void **outNativeHandle);
XrResult XRAPI_CALL
oxr_xrCaptureWorkspaceFrameHVN(XrSession session,
                               const XrWorkspaceCaptureRequestHVN *request,
                               XrWorkspaceCaptureResultHVN *result);
XrResult XRAPI_CALL
oxr_xrGetWorkspaceClientInfoHVN(XrSession session, XrWorkspaceClientIdHVN clientId, XrWorkspaceClientInfoHVN *info);
// capacityInput, countOutput and the array follow the OpenXR two-call shape, as does the
// input-event enumeration below.
XrResult XRAPI_CALL
oxr_xrEnumerateWorkspaceClientsHVN(XrSession session,
                                   uint32_t capacityInput,
                                   uint32_t *countOutput,
                                   XrWorkspaceClientIdHVN *clientIds);
XrResult XRAPI_CALL
oxr_xrEnumerateWorkspaceInputEventsHVN(XrSession session,
                                       uint32_t capacityInput,
                                       uint32_t *countOutput,
                                       XrWorkspaceInputEventHVN *events);
// Pose and size travel together. The getter writes both through out pointers, and the setter takes
// both by value, with sizes in meters.
XrResult XRAPI_CALL
oxr_xrGetWorkspaceClientWindowPoseHVN(XrSession session,
                                      XrWorkspaceClientIdHVN clientId,
                                      XrPosef *outPose,
                                      float *outWidthMeters,
                                      float *outHeightMeters);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientWindowPoseHVN(XrSession session,
                                      XrWorkspaceClientIdHVN clientId,
                                      const XrPosef *pose,
                                      float widthMeters,
                                      float heightMeters);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientVisibilityHVN(XrSession session, XrWorkspaceClientIdHVN clientId, XrBool32 visible);
XrResult XRAPI_CALL
oxr_xrGetWorkspaceFocusedClientHVN(XrSession session, XrWorkspaceClientIdHVN *outClientId);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceFocusedClientHVN(XrSession session, XrWorkspaceClientIdHVN clientId);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceInputGrabHVN(XrSession session, XrBool32 grab);
XrResult XRAPI_CALL
oxr_xrEnableWorkspacePointerCaptureHVN(XrSession session, uint32_t button);
XrResult XRAPI_CALL
oxr_xrDisableWorkspacePointerCaptureHVN(XrSession session);
XrResult XRAPI_CALL
oxr_xrRequestWorkspaceClientExitHVN(XrSession session, XrWorkspaceClientIdHVN clientId);
XrResult XRAPI_CALL
oxr_xrRequestWorkspaceClientFullscreenHVN(XrSession session, XrWorkspaceClientIdHVN clientId, XrBool32 fullscreen);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientFrameRateCapHVN(XrSession session, XrWorkspaceClientIdHVN clientId, float maxFps);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientStyleHVN(XrSession session,
                                 XrWorkspaceClientIdHVN clientId,
                                 const XrWorkspaceClientStyleHVN *style);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceClientChromeLayoutHVN(XrSession session,
                                        XrWorkspaceClientIdHVN clientId,
                                        const XrWorkspaceChromeLayoutHVN *layout);
XrResult XRAPI_CALL
oxr_xrUpdateWorkspaceClientChromeLayerPoseHVN(XrSession session,
                                              XrWorkspaceClientIdHVN clientId,
                                              const XrPosef *poseInClient);
XrResult XRAPI_CALL
oxr_xrCreateWorkspaceClientChromeSwapchainHVN(XrSession session,
                                              XrWorkspaceClientIdHVN clientId,
                                              const XrWorkspaceChromeSwapchainCreateInfoHVN *createInfo,
                                              XrSwapchain *swapchain);
XrResult XRAPI_CALL
oxr_xrDestroyWorkspaceClientChromeSwapchainHVN(XrSwapchain swapchain);
XrResult XRAPI_CALL
oxr_xrCreateWorkspaceCursorSwapchainHVN(XrSession session,
                                        const XrWorkspaceCursorSwapchainCreateInfoHVN *createInfo,
                                        XrSwapchain *swapchain);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceCursorHVN(XrSession session, const XrWorkspaceCursorInfoHVN *info);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceCursorDepthHVN(XrSession session, const XrWorkspaceCursorDepthHVN *info);
XrResult XRAPI_CALL
oxr_xrCreateWorkspaceOverlaySwapchainHVN(XrSession session,
                                         const XrWorkspaceOverlaySwapchainCreateInfoHVN *createInfo,
                                         XrSwapchain *swapchain);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceOverlayHVN(XrSession session, const XrWorkspaceOverlayInfoHVN *info);
XrResult XRAPI_CALL
oxr_xrSetWorkspaceReservedKeysHVN(XrSession session, uint32_t keyCount, const XrWorkspaceReservedKeyHVN *keys);

KVB_EXTERN_C_END
