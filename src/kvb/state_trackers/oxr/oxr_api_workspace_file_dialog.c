// XR_HVN_workspace_file_dialog: the application's request, the controller's
// fetch and completion, each one service call after its checks.
#include "oxr_api_workspace_file_dialog.h"
#include "oxr_ext_calls.h"
#include "oxr_logger.h"
#include "oxr_objects.h"

#include "ipc_client_workspace.h"

#include "kvb_results.h"
#include "u_logging.h"

#include <string.h>

// Offsets of the wire record.
#define WIRE_MODE 0
// Offsets in the COMP_IPC_FILE_PICKER_REQUEST_SIZE record: 32-bit mode at 0 and filter count at 4,
// 64-bit flags at 8, a 128-byte title area from 16 to 144, a 256-byte default path area from 144
// to 400, then 128-byte filter slots.
#define WIRE_FILTER_COUNT 4
#define WIRE_FLAGS 8
#define WIRE_TITLE 16
#define WIRE_DEFAULT_PATH 144
#define WIRE_FILTERS 400
#define WIRE_FILTER_SIZE 128
// Longest result path accepted, in characters, not counting the terminator.
#define RESULT_PATH_BUDGET 255u

// Packs info into a zeroed local record and copies it to out only after every field has passed, so
// on any error out is left untouched. Strings go in without terminators; the zero fill supplies
// the bytes after each string.
XrResult
oxr_file_picker_to_wire(struct oxr_logger *log, const XrFilePickerInfoHVN *info, uint8_t out[912])
{
	uint8_t wire[COMP_IPC_FILE_PICKER_REQUEST_SIZE];
	memset(wire, 0, sizeof(wire));
	memcpy(wire + WIRE_MODE, &info->mode, sizeof(uint32_t));
	memcpy(wire + WIRE_FLAGS, &info->flags, sizeof(uint64_t));

	// strnlen is capped at the array size, so a title with no terminator inside its array measures
	// exactly that size and is rejected; the longest accepted title is one byte shorter than the
	// array.
	size_t title = strnlen(info->title, sizeof(info->title));
	if (title >= sizeof(info->title)) {
		return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID, "(info->title) length %zu exceeds wire budget %zu",
		                     title, sizeof(info->title) - 1);
	}
	memcpy(wire + WIRE_TITLE, info->title, title);

	size_t path = strnlen(info->defaultPath, sizeof(info->defaultPath));
	if (path >= sizeof(info->defaultPath)) {
		return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID,
		                     "(info->defaultPath) length %zu exceeds wire budget %zu", path,
		                     sizeof(info->defaultPath) - 1);
	}
	memcpy(wire + WIRE_DEFAULT_PATH, info->defaultPath, path);

	// Checked before the count is written or any slot filled, so the loop below stays within
	// info->filters.
	if (info->filterCount > XR_MAX_FILE_PICKER_FILTERS_HVN) {
		return oxr_log_error(log, XR_ERROR_VALIDATION_FAILURE, "(info->filterCount) %u exceeds wire budget %u",
		                     info->filterCount, XR_MAX_FILE_PICKER_FILTERS_HVN);
	}
	memcpy(wire + WIRE_FILTER_COUNT, &info->filterCount, sizeof(uint32_t));
	for (uint32_t i = 0; i < info->filterCount; i++) {
		const XrFilePickerFilterHVN *f = &info->filters[i];
		size_t name = strnlen(f->name, sizeof(f->name));
		size_t pattern = strnlen(f->pattern, sizeof(f->pattern));
		if (name >= sizeof(f->name) || pattern >= sizeof(f->pattern)) {
			return oxr_log_error(log, XR_ERROR_PATH_FORMAT_INVALID, "(info->filters[%u]) field exceeds wire budget",
			                     i);
		}
		// Filter i starts at 400 + i * 128; filter 2, for example, starts at byte 656, its name at
		// the slot start and its pattern XR_MAX_FILE_PICKER_FILTER_TEXT_SIZE_HVN bytes in.
		uint8_t *slot = wire + WIRE_FILTERS + i * WIRE_FILTER_SIZE;
		memcpy(slot, f->name, name);
		memcpy(slot + XR_MAX_FILE_PICKER_FILTER_TEXT_SIZE_HVN, f->pattern, pattern);
	}
	memcpy(out, wire, sizeof(wire));
	return XR_SUCCESS;
}

// Reads the session's workspace_active flag; requesting a dialog needs it false, while fetching
// and completing a request need it true.
static bool
is_active_controller(const struct oxr_session *sess)
{
	return sess->workspace_active;
}

// Argument checks come first, then *requestId is cleared, then the session must be on the service
// and not the controller. Success returns the service's nonzero id; a failed bridge call or zero
// id, short of a lost connection, returns XR_FILE_PICKER_USE_NATIVE_DIALOG_HVN with *requestId
// still 0.
XrResult XRAPI_CALL
oxr_xrRequestFilePickerHVN(XrSession session, const XrFilePickerInfoHVN *info, uint64_t *requestId)
{
	static const char fn[] = "xrRequestFilePickerHVN";
	struct oxr_logger log;
	oxr_logger_init(&log, fn);
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_ext_session_begin(&log, session, OXR_EXTENSION_HVN_workspace_file_dialog, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (info == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(info == NULL)");
	}
	if (info->type != XR_TYPE_FILE_PICKER_INFO_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(info->type) must be XR_TYPE_FILE_PICKER_INFO_HVN, got %d",
		                     (int)info->type);
	}
	if (info->next != NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(info->next) must be NULL in spec_version 1");
	}
	if (requestId == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(requestId == NULL)");
	}
	if (info->mode > 2) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(info->mode) invalid: %d", (int)info->mode);
	}
	if (info->filterCount > XR_MAX_FILE_PICKER_FILTERS_HVN) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "(info->filterCount) %u > XR_MAX_FILE_PICKER_FILTERS_HVN (%u)", info->filterCount,
		                     XR_MAX_FILE_PICKER_FILTERS_HVN);
	}
	if ((info->flags & XR_FILE_PICKER_MULTI_SELECT_BIT_HVN) != 0) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, "MULTI_SELECT_BIT_EXT reserved for spec_version 2");
	}
	*requestId = 0;
	// *requestId was zeroed only after every argument check passed: a validation error leaves the
	// caller's value in place, while each later failure leaves 0.
	if (!oxr_ext_session_on_service(sess)) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "%s requires a workspace (IPC-mode) session", fn);
	}
	if (is_active_controller(sess)) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "%s is not callable from a workspace controller session", fn);
	}
	uint8_t wire[COMP_IPC_FILE_PICKER_REQUEST_SIZE];
	ret = oxr_file_picker_to_wire(&log, info, wire);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	uint64_t id = 0;
	kvb_result bridge = comp_ipc_client_compositor_request_file_picker(oxr_ext_service_compositor(sess), wire, &id);
	XrResult lost;
	// When this returns true, the result it stored in lost is returned as is; otherwise the bridge
	// result is judged below.
	if (oxr_ext_connection_lost(&log, sess, bridge, "session_request_file_picker", &lost)) {
		return lost;
	}
	if (bridge == KVB_SUCCESS && id != 0) {
		*requestId = id;
		return XR_SUCCESS;
	}
	U_LOG_I("%s: bridge=%d, allocated_id=%llu \xe2\x80\x94 falling back to Tier 0", fn, (int)bridge,
	        (unsigned long long)id);
	return XR_FILE_PICKER_USE_NATIVE_DIALOG_HVN;
}

// The controller reads a pending request back by requestId and unpacks the record into outInfo
// with the packer's offsets.
XrResult XRAPI_CALL
oxr_xrGetFilePickerRequestHVN(XrSession session,
                              uint64_t requestId,
                              uint32_t *outClientId,
                              XrFilePickerInfoHVN *outInfo)
{
	static const char fn[] = "xrGetFilePickerRequestHVN";
	struct oxr_logger log;
	oxr_logger_init(&log, fn);
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_ext_session_begin(&log, session, OXR_EXTENSION_HVN_workspace_file_dialog, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (outClientId == NULL || outInfo == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(outClientId / outInfo NULL)");
	}
	if (requestId == 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(requestId == 0)");
	}
	*outClientId = 0;
	// Cleared before the session checks, so every failure after this point returns zeroed outputs.
	memset(outInfo, 0, sizeof(*outInfo));
	if (!oxr_ext_session_on_service(sess)) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, "%s requires an IPC-mode session", fn);
	}
	if (!is_active_controller(sess)) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "%s requires the active workspace controller session", fn);
	}
	bool present = false;
	uint32_t client = 0;
	uint8_t wire[COMP_IPC_FILE_PICKER_REQUEST_SIZE];
	memset(wire, 0, sizeof(wire));
	kvb_result got = comp_ipc_client_compositor_workspace_get_file_picker_request(oxr_ext_service_compositor(sess),
	                                                                              requestId, &present, &client, wire);
	XrResult lost;
	if (oxr_ext_connection_lost(&log, sess, got, "workspace_get_file_picker_request", &lost)) {
		return lost;
	}
	if (got != KVB_SUCCESS) {
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "workspace_get_file_picker_request: kvb_result=%d",
		                     (int)got);
	}
	// A successful query can still find nothing under this id; that is reported as a validation
	// failure with outputs left zeroed.
	if (!present) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "%s: no pending request for requestId=%llu", fn,
		                     (unsigned long long)requestId);
	}
	*outClientId = client;
	outInfo->type = XR_TYPE_FILE_PICKER_INFO_HVN;
	outInfo->next = NULL;
	memcpy(&outInfo->mode, wire + WIRE_MODE, sizeof(uint32_t));
	memcpy(&outInfo->flags, wire + WIRE_FLAGS, sizeof(uint64_t));
	// One byte less than each array is copied; with outInfo zeroed above, the last byte stays 0,
	// so title and defaultPath end in a terminator even when the record's text fills its area.
	memcpy(outInfo->title, wire + WIRE_TITLE, sizeof(outInfo->title) - 1);
	memcpy(outInfo->defaultPath, wire + WIRE_DEFAULT_PATH, sizeof(outInfo->defaultPath) - 1);
	uint32_t count = 0;
	memcpy(&count, wire + WIRE_FILTER_COUNT, sizeof(count));
	outInfo->filterCount = count;
	// filterCount passes on the record's raw count, but at most XR_MAX_FILE_PICKER_FILTERS_HVN
	// slots are copied, so a larger count cannot index past outInfo->filters.
	if (count > XR_MAX_FILE_PICKER_FILTERS_HVN) {
		count = XR_MAX_FILE_PICKER_FILTERS_HVN;
	}
	for (uint32_t i = 0; i < count; i++) {
		const uint8_t *slot = wire + WIRE_FILTERS + i * WIRE_FILTER_SIZE;
		// Same one-byte-short copy as above, leaving each name and pattern terminated by the
		// earlier memset.
		memcpy(outInfo->filters[i].name, slot, XR_MAX_FILE_PICKER_FILTER_TEXT_SIZE_HVN - 1);
		memcpy(outInfo->filters[i].pattern, slot + XR_MAX_FILE_PICKER_FILTER_TEXT_SIZE_HVN,
		       XR_MAX_FILE_PICKER_FILTER_TEXT_SIZE_HVN - 1);
	}
	return XR_SUCCESS;
}

// Sends the controller's outcome for requestId. The path is packed only when result is 0 and path
// is non-empty, otherwise the record stays all zeros; result is converted to uint32_t, so -1
// arrives as 4294967295.
XrResult XRAPI_CALL
oxr_xrCompleteFilePickerHVN(XrSession session, uint64_t requestId, int32_t result, const char *path)
{
	static const char fn[] = "xrCompleteFilePickerHVN";
	struct oxr_logger log;
	oxr_logger_init(&log, fn);
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_ext_session_begin(&log, session, OXR_EXTENSION_HVN_workspace_file_dialog, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (requestId == 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(requestId == 0)");
	}
	if (!oxr_ext_session_on_service(sess)) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED, "%s requires an IPC-mode session", fn);
	}
	if (!is_active_controller(sess)) {
		return oxr_log_error(&log, XR_ERROR_FEATURE_UNSUPPORTED,
		                     "%s requires the active workspace controller session", fn);
	}
	uint8_t record[COMP_IPC_FILE_PICKER_RESULT_SIZE];
	memset(record, 0, sizeof(record));
	if (result == 0 && path != NULL && path[0] != '\0') {
		// strnlen stops at 256, so a 255-character path passes and anything longer fails; only
		// then is strlen run, to report the full length in the error.
		size_t len = strnlen(path, RESULT_PATH_BUDGET + 1);
		if (len > RESULT_PATH_BUDGET) {
			len = strlen(path);
			return oxr_log_error(&log, XR_ERROR_PATH_FORMAT_INVALID, "(path) length %zu exceeds wire budget %zu", len,
			                     (size_t)RESULT_PATH_BUDGET);
		}
		// No terminator is copied; the record was zeroed, so the bytes after the path stay 0.
		memcpy(record, path, len);
	}
	kvb_result done = comp_ipc_client_compositor_workspace_file_dialog_result(oxr_ext_service_compositor(sess),
	                                                                          requestId, (uint32_t)result, record);
	XrResult lost;
	if (oxr_ext_connection_lost(&log, sess, done, "workspace_file_dialog_result", &lost)) {
		return lost;
	}
	if (done != KVB_SUCCESS) {
		return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "workspace_file_dialog_result: kvb_result=%d", (int)done);
	}
	return XR_SUCCESS;
}
