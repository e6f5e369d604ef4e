// XR_HVN_weave: a program that renders its own views and presents its own
// window (a present owner) has the service weave its atlas and receives the
// woven texture and a fence; it can keep screen regions flat and snap window
// positions to the panel's lens pattern.
#pragma once

#include <openxr/openxr.h>

#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "oxr_generated.h"

// Everything down to KVB_EXTERN_C_END at the end of the header, structures and entry points alike,
// sits inside this macro pair.
KVB_EXTERN_C_BEGIN

#define XR_WEAVE_SUBMIT_MAX_RECTS_HVN 32u
#define XR_WEAVE_SUBMIT_MAX_FLAT_RECTS_HVN 16u
#define XR_WEAVE_SET_MAX_SCREEN_FLAT_RECTS_HVN 8u
#define XR_WEAVE_MAX_VIEWS_HVN 8u
#define XR_WEAVE_SNAP_GRID_MAX_AXIS_HVN 1024u
#define XR_WEAVE_SNAP_GRID_MAX_POINTS_HVN (1024u * 1024u)

typedef struct XrWeaveSubmitInfoHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_SUBMIT_INFO_HVN
	const void *next;
	// Handles travel as 64-bit integers rather than pointers, giving the field one width on every
	// build, which the layout checks below pin down.
	uint64_t inputHandle;
	uint32_t inputIsDxgiShared; // 1: passed over without duplication
	int32_t x;
	int32_t y;
	uint32_t width;
	uint32_t height;
	uint32_t newFrame;
} XrWeaveSubmitInfoHVN;

typedef struct XrWeaveSubmitOutputHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_SUBMIT_OUTPUT_HVN
	// next is writable here, unlike in the input structures, because structures chained after this
	// one, such as the Linux output ones below, are written to.
	void *next;
	uint64_t wovenTexture; // 0 when not handed out in this call
	uint32_t width;
	uint32_t height;
	uint64_t fence; // 0 when not handed out in this call
	uint64_t fenceValue;
	uint32_t eyeCount;
	XrVector3f eyePositions[XR_WEAVE_MAX_VIEWS_HVN];
	XrBool32 eyesValid;
	XrBool32 eyesTracked;
} XrWeaveSubmitOutputHVN;

typedef struct XrWeaveSubmitRectsHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_SUBMIT_RECTS_HVN
	const void *next;
	uint32_t rectCount;
	const XrRect2Di *rects;
} XrWeaveSubmitRectsHVN;

typedef struct XrWeaveSubmitOverlaysHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_SUBMIT_OVERLAYS_HVN
	const void *next;
	uint64_t overlayHandle; // 0: no overlay
	uint32_t overlayIsDxgiShared;
	uint32_t rectCount;
	const XrRect2Di *rects;
} XrWeaveSubmitOverlaysHVN;

typedef struct XrWeaveSubmitLayoutHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_SUBMIT_LAYOUT_HVN
	const void *next;
	uint32_t viewCount;
	uint32_t tileColumns;
	uint32_t tileRows;
	uint32_t viewWidth;
	uint32_t viewHeight;
} XrWeaveSubmitLayoutHVN;

typedef struct XrWeaveBindInfoHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_BIND_INFO_HVN
	const void *next;
	uint64_t windowHandle;
} XrWeaveBindInfoHVN;

typedef struct XrWeaveWindowGeometryHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_WINDOW_GEOMETRY_HVN
	const void *next;
	int32_t x;
	int32_t y;
	int32_t clientWidth;
	int32_t clientHeight;
	int32_t extra;
} XrWeaveWindowGeometryHVN;

typedef struct XrWeaveSubmitHandlesHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_SUBMIT_HANDLES_HVN
	const void *next;
	int32_t inputKind;   // 0, 1 or 2
	int32_t overlayKind; // 0, 1 or 2
} XrWeaveSubmitHandlesHVN;

typedef struct XrWeaveSubmitFlatRegionsHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_SUBMIT_FLAT_REGIONS_HVN
	const void *next;
	uint32_t rectCount;
	const XrRect2Di *rects;
} XrWeaveSubmitFlatRegionsHVN;

typedef struct XrWeaveIpcConnectionHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_IPC_CONNECTION_HVN
	// Writable next, as this structure is an output: oxr_xrWeaveExportIpcConnectionHVN takes a
	// non-const pointer to it.
	void *next;
	uint64_t handle;    // 0 until set
	int32_t descriptor; // always -1 on this platform
} XrWeaveIpcConnectionHVN;

// Output structures of desktop Linux that may sit in an output chain; they
// are reset to "nothing" here.
typedef struct XrWeaveOutputDmabufHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_OUTPUT_DMABUF_HVN
	void *next;
	int32_t descriptor;
	uint32_t stride;
	uint32_t offset;
	uint32_t format;
	uint64_t modifier;
} XrWeaveOutputDmabufHVN;

typedef struct XrWeaveOutputSyncFdHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_OUTPUT_SYNC_FD_HVN
	void *next;
	int32_t descriptor;
} XrWeaveOutputSyncFdHVN;

typedef struct XrWeaveOutputTimelineHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_OUTPUT_TIMELINE_HVN
	void *next;
	uint64_t timeline;
	uint64_t value;
} XrWeaveOutputTimelineHVN;

typedef struct XrWeaveSnapGridInfoHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_SNAP_GRID_INFO_HVN
	const void *next;
	int32_t originX;
	int32_t originY;
	// The 64-bit reserved field sits 8-byte aligned at offset 24, which places firstX at 32 and,
	// five 4-byte fields later, countY at 52.
	uint64_t reserved;
	int32_t firstX;
	int32_t firstY;
	int32_t stepX;
	int32_t stepY;
	uint32_t countX;
	uint32_t countY;
} XrWeaveSnapGridInfoHVN;

typedef struct XrWeaveWindowLogicalOriginHVN
{
	XrStructureType type; // XR_TYPE_WEAVE_WINDOW_LOGICAL_ORIGIN_HVN
	const void *next;
	int32_t x;
	int32_t y;
	float scale; // in (0, 64]
} XrWeaveWindowLogicalOriginHVN;

// These checks pin the binary layout on a 64-bit build. For XrWeaveSubmitInfoHVN the 4-byte type
// plus 4 bytes of padding put next at 8, inputHandle takes 16 to 24, and the six 32-bit fields run
// from 24 to 48, so newFrame sits at 44 and the size is 48.
KVB_CHECK_SIZE(XrWeaveSubmitInfoHVN, 48);
KVB_CHECK_OFFSET(XrWeaveSubmitInfoHVN, newFrame, 44);
KVB_CHECK_OFFSET(XrWeaveSubmitOutputHVN, fenceValue, 40);
// eyeCount ends at 52, so eyePositions starts there without padding; eight XrVector3f of 12 bytes
// each take 96 bytes, which lands eyesValid at 148 and eyesTracked at 152.
KVB_CHECK_OFFSET(XrWeaveSubmitOutputHVN, eyePositions, 52);
KVB_CHECK_OFFSET(XrWeaveSubmitOutputHVN, eyesValid, 148);
KVB_CHECK_OFFSET(XrWeaveSubmitOutputHVN, eyesTracked, 152);
KVB_CHECK_OFFSET(XrWeaveSubmitRectsHVN, rects, 24);
// overlayHandle takes 16 to 24 and overlayIsDxgiShared 24 to 28, so rectCount is at 28 and the
// rects pointer at 32, already 8-byte aligned.
KVB_CHECK_OFFSET(XrWeaveSubmitOverlaysHVN, rectCount, 28);
KVB_CHECK_OFFSET(XrWeaveSubmitOverlaysHVN, rects, 32);
KVB_CHECK_OFFSET(XrWeaveSubmitLayoutHVN, viewHeight, 32);
KVB_CHECK_OFFSET(XrWeaveWindowGeometryHVN, extra, 32);
KVB_CHECK_OFFSET(XrWeaveSubmitFlatRegionsHVN, rects, 24);
KVB_CHECK_OFFSET(XrWeaveIpcConnectionHVN, descriptor, 24);
KVB_CHECK_OFFSET(XrWeaveSnapGridInfoHVN, firstX, 32);
KVB_CHECK_OFFSET(XrWeaveSnapGridInfoHVN, countY, 52);
KVB_CHECK_OFFSET(XrWeaveWindowLogicalOriginHVN, scale, 24);

// Two binding forms: a raw window pointer, or an XrWeaveBindInfoHVN that carries the window as a
// 64-bit integer.
XrResult XRAPI_CALL
oxr_xrWeaveBindWindowHVN(XrSession session, void *windowHandle);
XrResult XRAPI_CALL
oxr_xrWeaveBindWindow2HVN(XrSession session, const XrWeaveBindInfoHVN *bindInfo);
XrResult XRAPI_CALL
oxr_xrWeaveSubmitHVN(XrSession session, const XrWeaveSubmitInfoHVN *submitInfo, XrWeaveSubmitOutputHVN *output);
XrResult XRAPI_CALL
oxr_xrWeaveSetScreenFlatRegionsHVN(XrSession session, uint32_t rectCount, const XrRect2Di *screenRects);
XrResult XRAPI_CALL
oxr_xrWeaveSnapWindowRectHVN(XrSession session,
                             const XrRect2Di *originRect,
                             const XrRect2Di *targetRect,
                             XrRect2Di *snappedRect);
XrResult XRAPI_CALL
oxr_xrWeaveSnapWindowGridHVN(XrSession session,
                             const XrWeaveSnapGridInfoHVN *gridInfo,
                             uint32_t pointCapacityInput,
                             uint32_t *pointCountOutput,
                             int8_t *points,
                             XrBool32 *samplingFailed);
// The only entry point here that takes an XrInstance instead of an XrSession.
XrResult XRAPI_CALL
oxr_xrWeaveExportIpcConnectionHVN(XrInstance instance, XrWeaveIpcConnectionHVN *connection);

KVB_EXTERN_C_END
