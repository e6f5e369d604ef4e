// XR_HVN_workspace_file_dialog: an application inside the workspace asks the
// workspace controller to show a file dialog for it; the controller fetches
// the request and completes it; the application receives the outcome as an
// event. A request that cannot be bridged tells the application to show its
// own dialog.
#pragma once

#include <openxr/openxr.h>

#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "oxr_generated.h"

KVB_EXTERN_C_BEGIN

struct oxr_logger;

#define XR_MAX_FILE_PICKER_FILTERS_HVN 4u
#define XR_MAX_FILE_PICKER_TITLE_SIZE_HVN 128
#define XR_MAX_FILE_PICKER_DEFAULT_PATH_SIZE_HVN 256
#define XR_MAX_FILE_PICKER_FILTER_TEXT_SIZE_HVN 64
//! Bit of XrFilePickerInfoHVN::flags reserved for a later version.
#define XR_FILE_PICKER_MULTI_SELECT_BIT_HVN 0x1ull

typedef struct XrFilePickerFilterHVN
{
	char name[XR_MAX_FILE_PICKER_FILTER_TEXT_SIZE_HVN];
	char pattern[XR_MAX_FILE_PICKER_FILTER_TEXT_SIZE_HVN];
} XrFilePickerFilterHVN;

typedef struct XrFilePickerInfoHVN
{
	XrStructureType type; // XR_TYPE_FILE_PICKER_INFO_HVN
	const void *next;     // must be null
	uint32_t mode;        // 0, 1 or 2, carried unchanged
	uint64_t flags;
	char title[XR_MAX_FILE_PICKER_TITLE_SIZE_HVN];
	char defaultPath[XR_MAX_FILE_PICKER_DEFAULT_PATH_SIZE_HVN];
	uint32_t filterCount;
	XrFilePickerFilterHVN filters[XR_MAX_FILE_PICKER_FILTERS_HVN];
} XrFilePickerInfoHVN;

KVB_CHECK_SIZE(XrFilePickerInfoHVN, 936);
KVB_CHECK_OFFSET(XrFilePickerInfoHVN, flags, 24);
KVB_CHECK_OFFSET(XrFilePickerInfoHVN, title, 32);
KVB_CHECK_OFFSET(XrFilePickerInfoHVN, defaultPath, 160);
KVB_CHECK_OFFSET(XrFilePickerInfoHVN, filterCount, 416);
KVB_CHECK_OFFSET(XrFilePickerInfoHVN, filters, 420);

// The 912-byte request record the service queues. Budget failures are
// returned (XR_ERROR_PATH_FORMAT_INVALID or XR_ERROR_VALIDATION_FAILURE)
// before anything is written to out.
XrResult
oxr_file_picker_to_wire(struct oxr_logger *log, const XrFilePickerInfoHVN *info, uint8_t out[912]);

XrResult XRAPI_CALL
oxr_xrRequestFilePickerHVN(XrSession session, const XrFilePickerInfoHVN *info, uint64_t *requestId);
XrResult XRAPI_CALL
oxr_xrGetFilePickerRequestHVN(XrSession session,
                              uint64_t requestId,
                              uint32_t *outClientId,
                              XrFilePickerInfoHVN *outInfo);
XrResult XRAPI_CALL
oxr_xrCompleteFilePickerHVN(XrSession session, uint64_t requestId, int32_t result, const char *path);

KVB_EXTERN_C_END
