// XR_HVN_atlas_capture: an application (or a test harness inside it) saves
// the compositor's view atlas as a PNG file.
#pragma once

#include <openxr/openxr.h>

#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "oxr_generated.h"

KVB_EXTERN_C_BEGIN

typedef uint32_t XrAtlasCaptureStageHVN;
//! The atlas as the display processor receives it.
#define XR_ATLAS_CAPTURE_STAGE_POST_COMPOSE_HVN ((XrAtlasCaptureStageHVN)0)
//! The atlas before window-space layers are added.
#define XR_ATLAS_CAPTURE_STAGE_PROJECTION_ONLY_HVN ((XrAtlasCaptureStageHVN)1)

#define XR_MAX_ATLAS_CAPTURE_PATH_SIZE_HVN 256

typedef struct XrAtlasCaptureInfoHVN
{
	XrStructureType type; // XR_TYPE_ATLAS_CAPTURE_INFO_HVN
	const void *next;
	XrAtlasCaptureStageHVN stage;
	char pathPrefix[XR_MAX_ATLAS_CAPTURE_PATH_SIZE_HVN];
} XrAtlasCaptureInfoHVN;

typedef struct XrAtlasCaptureResultHVN
{
	XrStructureType type; // XR_TYPE_ATLAS_CAPTURE_RESULT_HVN
	void *next;
	int64_t timestampNs;
	uint32_t atlasWidth;
	uint32_t atlasHeight;
	uint32_t viewWidth;
	uint32_t viewHeight;
	uint32_t tileColumns;
	uint32_t tileRows;
	float displayWidthMeters;
	float displayHeightMeters;
	XrVector3f leftEyePosition;
	XrVector3f rightEyePosition;
} XrAtlasCaptureResultHVN;

KVB_CHECK_OFFSET(XrAtlasCaptureInfoHVN, pathPrefix, 20);
KVB_CHECK_OFFSET(XrAtlasCaptureResultHVN, tileRows, 44);
KVB_CHECK_OFFSET(XrAtlasCaptureResultHVN, displayWidthMeters, 48);
KVB_CHECK_OFFSET(XrAtlasCaptureResultHVN, leftEyePosition, 56);
KVB_CHECK_OFFSET(XrAtlasCaptureResultHVN, rightEyePosition, 68);

XrResult XRAPI_CALL
oxr_xrCaptureAtlasHVN(XrSession session, const XrAtlasCaptureInfoHVN *info, XrAtlasCaptureResultHVN *result);

KVB_EXTERN_C_END
