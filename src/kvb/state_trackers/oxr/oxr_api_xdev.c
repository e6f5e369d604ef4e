// Entry points of XR_PLXX_xdev_space: argument checks, then device lists,
// device properties and spaces that follow a device's pose input.
#include "oxr_api_xdev.h"
#include "oxr_handle.h"
#include "oxr_logger.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_space.h"
#include "oxr_verify.h"
#include "oxr_xdev.h"

#include <stdio.h>

// Gate shared by list creation and space creation. A system without supports_xdev_space gets
// XR_ERROR_FEATURE_UNSUPPORTED logged and returned.
static XrResult
verify_supported(struct oxr_logger *log, struct oxr_session *sess)
{
	if (!sess->sys->supports_xdev_space) {
		return oxr_log_error(log, XR_ERROR_FEATURE_UNSUPPORTED, " system doesn't support xdev space");
	}
	return XR_SUCCESS;
}

// Checks run in this order: session handle, feature support, the info record's type, then the
// output pointer. Nothing is created until all of them pass. The list comes from
// oxr_xdev_list_create and leaves as its OpenXR handle. It is released through
// oxr_xrDestroyXDevListPLXX.
XrResult XRAPI_CALL
oxr_xrCreateXDevListPLXX(XrSession session, const XrCreateXDevListInfoPLXX *info, XrXDevListPLXX *xdevList)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateXDevListPLXX");
	struct oxr_session *sess = NULL;
	XrResult ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = verify_supported(&log, sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = oxr_verify_record(&log, info, XR_TYPE_CREATE_XDEV_LIST_INFO_PLXX, "info");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (xdevList == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(xdevList == NULL)");
	}

	struct oxr_xdev_list *list = NULL;
	ret = oxr_xdev_list_create(&log, sess, &list);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*xdevList = oxr_xdev_list_to_openxr(list);
	return XR_SUCCESS;
}

// Verifies the list handle and then copies the generation_number held in the list. A null output
// pointer is a validation failure, and nothing is written.
XrResult XRAPI_CALL
oxr_xrGetXDevListGenerationNumberPLXX(XrXDevListPLXX xdevList, uint64_t *outGeneration)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetXDevListGenerationNumberPLXX");
	struct oxr_xdev_list *list = NULL;
	XrResult ret = oxr_xdev_list_verify(&log, xdevList, &list);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (outGeneration == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(outGeneration == NULL)");
	}
	*outGeneration = list->generation_number;
	return XR_SUCCESS;
}

// Two-call enumeration. Once the handle and the count pointer check out, the device count is
// written. A capacity of 0 stops there with XR_SUCCESS. A nonzero capacity below the count gives
// XR_ERROR_SIZE_INSUFFICIENT. Otherwise the ids are copied in list order. Example: 3 devices and
// capacity 2 write a count of 3 and return the size error with no ids copied.
XrResult XRAPI_CALL
oxr_xrEnumerateXDevsPLXX(XrXDevListPLXX xdevList,
                         uint32_t xdevCapacityInput,
                         uint32_t *xdevCountOutput,
                         XrXDevIdPLXX *xdevs)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrEnumerateXDevsPLXX");
	struct oxr_xdev_list *list = NULL;
	XrResult ret = oxr_xdev_list_verify(&log, xdevList, &list);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (xdevCountOutput == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "xdevCountOutput");
	}
	*xdevCountOutput = list->device_count;
	if (xdevCapacityInput == 0) {
		return XR_SUCCESS;
	}
	if (xdevCapacityInput < list->device_count) {
		return oxr_log_error(&log, XR_ERROR_SIZE_INSUFFICIENT, "xdevCapacityInput");
	}
	for (uint32_t i = 0; i < list->device_count; i++) {
		xdevs[i] = list->ids[i];
	}
	// Success goes through oxr_session_success_result on the list's own session rather than being
	// a fixed XR_SUCCESS.
	return oxr_session_success_result(list->sess);
}

// Here the info record is checked before the list handle, unlike the other entry points. The id is
// looked up in the list, and the index found selects both the device and its pose_names entry.
XrResult XRAPI_CALL
oxr_xrGetXDevPropertiesPLXX(XrXDevListPLXX xdevList, const XrGetXDevInfoPLXX *info, XrXDevPropertiesPLXX *properties)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrGetXDevPropertiesPLXX");
	XrResult ret = oxr_verify_record(&log, info, XR_TYPE_GET_XDEV_INFO_PLXX, "info");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	struct oxr_xdev_list *list = NULL;
	ret = oxr_xdev_list_verify(&log, xdevList, &list);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	// A negative index means the id is not one of the list's devices.
	int32_t index = oxr_xdev_list_find(list, info->id);
	if (index < 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(info->id == %llu) Not a valid id",
		                     (unsigned long long)info->id);
	}
	if (properties == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(properties == NULL)");
	}
	kvb_device *xdev = list->xdevs[index];
	// snprintf with "%s" truncates the device strings to the fixed-size property fields and
	// terminates them.
	snprintf(properties->name, sizeof(properties->name), "%s", xdev->str);
	snprintf(properties->serial, sizeof(properties->serial), "%s", xdev->serial);
	// This agrees with oxr_xrCreateXDevSpacePLXX, which refuses any id whose pose name is 0. So
	// canCreateSpace is true exactly for the ids that call accepts.
	properties->canCreateSpace = list->pose_names[index] != 0 ? XR_TRUE : XR_FALSE;
	return oxr_session_success_result(list->sess);
}

// Verifies the list handle, then releases the list through the handle system.
XrResult XRAPI_CALL
oxr_xrDestroyXDevListPLXX(XrXDevListPLXX xdevList)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrDestroyXDevListPLXX");
	struct oxr_xdev_list *list = NULL;
	XrResult ret = oxr_xdev_list_verify(&log, xdevList, &list);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	return oxr_handle_destroy(&log, &list->handle);
}

// Checks run in this order: record type and output pointer, session and feature support, the list
// handle, the offset pose, session ownership, and finally the device id and its pose input. The
// space is created only after all of them pass.
XrResult XRAPI_CALL
oxr_xrCreateXDevSpacePLXX(XrSession session, const XrCreateXDevSpaceInfoPLXX *createInfo, XrSpace *space)
{
	struct oxr_logger log;
	oxr_logger_init(&log, "xrCreateXDevSpacePLXX");
	XrResult ret = oxr_verify_record(&log, createInfo, XR_TYPE_CREATE_XDEV_SPACE_INFO_PLXX, "createInfo");
	if (ret != XR_SUCCESS) {
		return ret;
	}
	if (space == NULL) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(space == NULL)");
	}

	struct oxr_session *sess = NULL;
	ret = oxr_session_verify(&log, session, &sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	ret = verify_supported(&log, sess);
	if (ret != XR_SUCCESS) {
		return ret;
	}

	// The list handle inside createInfo is resolved by hand rather than through
	// oxr_xdev_list_verify. A null address and a handle that fails the liveness check against the
	// xdev-list tag both give XR_ERROR_HANDLE_INVALID.
	struct oxr_xdev_list *list = (struct oxr_xdev_list *)oxr_handle_address((uint64_t)createInfo->xdevList);
	if (list == NULL) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(createInfo->xdevList == NULL)");
	}
	if (!oxr_handle_is_live_value((uint64_t)createInfo->xdevList, OXR_XR_DEBUG_XDEVLIST)) {
		return oxr_log_error(&log, XR_ERROR_HANDLE_INVALID, "(createInfo->xdevList == %p)", (void *)list);
	}

	// The offset must have a unit quaternion and a finite position. Either failure returns
	// XR_ERROR_POSE_INVALID.
	if (!oxr_quat_is_unit(&createInfo->offset.orientation)) {
		return oxr_log_error(&log, XR_ERROR_POSE_INVALID, "(createInfo->offset.orientation) is not a valid quat");
	}
	if (!oxr_vec3_is_finite(&createInfo->offset.position)) {
		return oxr_log_error(&log, XR_ERROR_POSE_INVALID, "(createInfo->offset.position) is not valid");
	}

	// A list records the session that created it. A space may only be made on that same session.
	if (list->sess != sess) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "XDevSpace XrSpace must be created on the same session as XDevList");
	}

	int32_t index = oxr_xdev_list_find(list, createInfo->id);
	if (index < 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE, "(createInfo->id == %llu) Not a valid id",
		                     (unsigned long long)createInfo->id);
	}
	// A pose name of 0 marks a device with no pose input to follow.
	if (list->pose_names[index] == 0) {
		return oxr_log_error(&log, XR_ERROR_VALIDATION_FAILURE,
		                     "(createInfo->id == %llu) Can not create a space. Is "
		                     "XrXDevPropertiesPLXX::canCreateSpace true?",
		                     (unsigned long long)createInfo->id);
	}

	struct oxr_space *spc = NULL;
	// The new space tracks the device's pose input named pose_names[index], and createInfo->offset
	// is passed along with it.
	ret = oxr_space_xdev_pose_create(&log, sess, list->xdevs[index], list->pose_names[index], &createInfo->offset,
	                                 &spc);
	if (ret != XR_SUCCESS) {
		return ret;
	}
	*space = oxr_space_to_openxr(spc);
	return oxr_session_success_result(sess);
}
