// Event queue of the instance.
#include "oxr_event.h"
#include "oxr_extension_structs.h"
#include "oxr_objects.h"
#include "oxr_session.h"

#include "u_logging.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Each queued event is a single allocation: this header, then the OpenXR event structure.
// event_payload and event_alloc both rely on this size.
_Static_assert(sizeof(struct oxr_event) == 24, "the structure follows a 24-byte header");

static void *
event_payload(struct oxr_event *event)
{
	return (char *)event + sizeof(struct oxr_event);
}

static XrStructureType
event_type(struct oxr_event *event)
{
	// Every OpenXR event structure begins with its type, so reading the first XrStructureType of
	// the payload identifies the event.
	return *(const XrStructureType *)event_payload(event);
}

// Every event structure that carries a session has it right after type and
// next.
#define EVENT_SESSION_OFFSET 16

static struct oxr_instance *
session_instance(struct oxr_session *sess)
{
	// Events for a session go to the queue of the instance that owns the session's system.
	return sess->sys->inst;
}

static XrResult
event_alloc(struct oxr_logger *log, size_t payload_size, struct oxr_event **out_event)
{
	// calloc zeroes the whole block. next therefore starts as NULL, which makes the new event a
	// valid list end, and any structure field a push leaves unset reads as zero.
	struct oxr_event *event = (struct oxr_event *)calloc(1, sizeof(struct oxr_event) + payload_size);
	if (event == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Out of memory");
	}
	// The payload size is kept so that oxr_poll_event copies exactly the structure that was
	// pushed.
	event->length = payload_size;
	// oxr_poll_event returns this value. No push in this file changes it from XR_SUCCESS.
	event->result = XR_SUCCESS;
	*out_event = event;
	return XR_SUCCESS;
}

static void
event_queue(struct oxr_instance *inst, struct oxr_event *event)
{
	os_mutex_lock(&inst->event_mutex);
	// Appends at the tail under event_mutex, so events are polled in push order. head is set only
	// when the queue was empty: on an empty queue both head and tail become this event.
	if (inst->event_tail != NULL) {
		inst->event_tail->next = event;
	}
	inst->event_tail = event;
	if (inst->event_head == NULL) {
		inst->event_head = event;
	}
	os_mutex_unlock(&inst->event_mutex);
}

// On allocation failure this returns from the calling push function, so nothing is queued. On
// success, OUT_STRUCT points at the zeroed payload with type set and next NULL.
#define ALLOC_EVENT(LOG, TYPE, STRUCT_TYPE, OUT_EVENT, OUT_STRUCT)                                                     \
	do {                                                                                                           \
		XrResult r_ = event_alloc((LOG), sizeof(TYPE), &(OUT_EVENT));                                         \
		if (r_ != XR_SUCCESS) {                                                                                \
			return r_;                                                                                     \
		}                                                                                                      \
		(OUT_STRUCT) = (TYPE *)event_payload(OUT_EVENT);                                                       \
		(OUT_STRUCT)->type = (STRUCT_TYPE);                                                                    \
		(OUT_STRUCT)->next = NULL;                                                                             \
	} while (false)

// Each push follows the same order: allocate, fill the structure, optionally log, then queue on
// the instance. Once the event is queued the push cannot fail.
XrResult
oxr_event_push_XrEventDataSessionStateChanged(struct oxr_logger *log,
                                              struct oxr_session *sess,
                                              XrSessionState state,
                                              XrTime time)
{
	struct oxr_event *event = NULL;
	XrEventDataSessionStateChanged *data;
	ALLOC_EVENT(log, XrEventDataSessionStateChanged, XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED, event, data);
	data->session = oxr_session_to_openxr(sess);
	data->state = state;
	data->time = time;
	U_LOG_I("OXR EVENT: Pushing session state change - state=%d (IDLE=1, READY=2, SYNC=3, VIS=4, FOCUS=5)",
	        (int)state);
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataReferenceSpaceChangePending(struct oxr_logger *log,
                                                      struct oxr_session *sess,
                                                      XrReferenceSpaceType referenceSpaceType,
                                                      XrTime changeTime,
                                                      XrBool32 poseValid,
                                                      const XrPosef *poseInPreviousSpace)
{
	struct oxr_event *event = NULL;
	XrEventDataReferenceSpaceChangePending *data;
	ALLOC_EVENT(log, XrEventDataReferenceSpaceChangePending, XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING,
	            event, data);
	data->session = oxr_session_to_openxr(sess);
	data->referenceSpaceType = referenceSpaceType;
	data->changeTime = changeTime;
	data->poseValid = poseValid;
	// The pose is copied by value, so poseInPreviousSpace must point at a valid pose.
	data->poseInPreviousSpace = *poseInPreviousSpace;
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataInteractionProfileChanged(struct oxr_logger *log, struct oxr_session *sess)
{
	struct oxr_event *event = NULL;
	XrEventDataInteractionProfileChanged *data;
	ALLOC_EVENT(log, XrEventDataInteractionProfileChanged, XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED, event,
	            data);
	data->session = oxr_session_to_openxr(sess);
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataVisibilityMaskChangedKHR(struct oxr_logger *log,
                                                   struct oxr_session *sess,
                                                   XrViewConfigurationType viewConfigurationType,
                                                   uint32_t viewIndex)
{
	struct oxr_event *event = NULL;
	XrEventDataVisibilityMaskChangedKHR *data;
	ALLOC_EVENT(log, XrEventDataVisibilityMaskChangedKHR, XR_TYPE_EVENT_DATA_VISIBILITY_MASK_CHANGED_KHR, event,
	            data);
	data->session = oxr_session_to_openxr(sess);
	data->viewConfigurationType = viewConfigurationType;
	data->viewIndex = viewIndex;
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataMainSessionVisibilityChangedEXTX(struct oxr_logger *log,
                                                           struct oxr_session *sess,
                                                           bool visible)
{
	struct oxr_event *event = NULL;
	XrEventDataMainSessionVisibilityChangedEXTX *data;
	ALLOC_EVENT(log, XrEventDataMainSessionVisibilityChangedEXTX,
	            XR_TYPE_EVENT_DATA_MAIN_SESSION_VISIBILITY_CHANGED_EXTX, event, data);
	// This structure carries no session handle, and its type is not listed in
	// event_names_a_session. Removing a session's events therefore leaves it queued.
	data->visible = visible ? XR_TRUE : XR_FALSE;
	data->flags = 0;
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataDisplayRefreshRateChangedFB(struct oxr_logger *log,
                                                      struct oxr_session *sess,
                                                      float fromDisplayRefreshRate,
                                                      float toDisplayRefreshRate)
{
	struct oxr_event *event = NULL;
	XrEventDataDisplayRefreshRateChangedFB *data;
	ALLOC_EVENT(log, XrEventDataDisplayRefreshRateChangedFB, XR_TYPE_EVENT_DATA_DISPLAY_REFRESH_RATE_CHANGED_FB,
	            event, data);
	// Like the visibility event, this one carries no session and survives the removal of a
	// session's events.
	data->fromDisplayRefreshRate = fromDisplayRefreshRate;
	data->toDisplayRefreshRate = toDisplayRefreshRate;
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataUserPresenceChangedEXT(struct oxr_logger *log, struct oxr_session *sess, bool isUserPresent)
{
	struct oxr_event *event = NULL;
	XrEventDataUserPresenceChangedEXT *data;
	ALLOC_EVENT(log, XrEventDataUserPresenceChangedEXT, XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT, event, data);
	data->session = oxr_session_to_openxr(sess);
	data->isUserPresent = isUserPresent ? XR_TRUE : XR_FALSE;
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

// These flags are shared by every instance in the process, so each warning below appears at most
// once per process.
static atomic_bool views_changed_logged;
static atomic_bool zone_size_logged;

XrResult
oxr_event_push_XrEventDataViewConfigurationViewsChangedEXT(struct oxr_logger *log,
                                                           struct oxr_instance *inst,
                                                           XrSystemId systemId,
                                                           XrViewConfigurationType viewConfigurationType,
                                                           const struct oxr_views_change_counters *counters)
{
	struct oxr_event *event = NULL;
	XrEventDataViewConfigurationViewsChangedEXT *data;
	ALLOC_EVENT(log, XrEventDataViewConfigurationViewsChangedEXT,
	            XR_TYPE_EVENT_DATA_VIEW_CONFIGURATION_VIEWS_CHANGED_EXT, event, data);
	data->systemId = systemId;
	data->viewConfigurationType = viewConfigurationType;
	// atomic_exchange returns the old value. Only the first caller, on any thread, sees false and
	// logs the warning; every later caller skips it.
	if (!atomic_exchange(&views_changed_logged, true)) {
		U_LOG_W("OXR EVENT: View configuration views changed (XR_EXT_view_configuration_views_change): systemId "
		        "%llu, viewConfigurationType %d, recommendedImageRect now %ux%u (first doorbell; subsequent ones "
		        "are not logged)",
		        (unsigned long long)systemId, (int)viewConfigurationType, counters->last_width,
		        counters->last_height);
	}
	// Unlike the warning above, this counter line is logged on every push.
	U_LOG_I("views-change: edges=%u emitted=%u suppressed=%u last=%ux%u", counters->edges, counters->emitted,
	        counters->suppressed, counters->last_width, counters->last_height);
	// The event is queued on the given instance directly. It carries a system id rather than a
	// session.
	event_queue(inst, event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataRenderingModeChanged(struct oxr_logger *log,
                                               struct oxr_session *sess,
                                               uint32_t previous_mode_index,
                                               uint32_t current_mode_index)
{
	struct oxr_event *event = NULL;
	XrEventDataRenderingModeChangedHVN *data;
	ALLOC_EVENT(log, XrEventDataRenderingModeChangedHVN, XR_TYPE_EVENT_DATA_RENDERING_MODE_CHANGED_HVN, event, data);
	data->session = oxr_session_to_openxr(sess);
	data->previousModeIndex = previous_mode_index;
	data->currentModeIndex = current_mode_index;
	U_LOG_W("OXR EVENT: Rendering mode changed %u -> %u", previous_mode_index, current_mode_index);
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataHardwareDisplayStateChanged(struct oxr_logger *log,
                                                      struct oxr_session *sess,
                                                      bool hardware_display_3d)
{
	struct oxr_event *event = NULL;
	XrEventDataHardwareDisplayStateChangedHVN *data;
	ALLOC_EVENT(log, XrEventDataHardwareDisplayStateChangedHVN,
	            XR_TYPE_EVENT_DATA_HARDWARE_DISPLAY_STATE_CHANGED_HVN, event, data);
	data->session = oxr_session_to_openxr(sess);
	data->hardwareDisplay3D = hardware_display_3d ? XR_TRUE : XR_FALSE;
	U_LOG_I("OXR EVENT: Hardware display state changed to %s", hardware_display_3d ? "3D" : "2D");
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataEyeTrackingStateChanged(struct oxr_logger *log,
                                                  struct oxr_session *sess,
                                                  bool is_tracking,
                                                  uint32_t mode)
{
	struct oxr_event *event = NULL;
	XrEventDataEyeTrackingStateChangedHVN *data;
	ALLOC_EVENT(log, XrEventDataEyeTrackingStateChangedHVN, XR_TYPE_EVENT_DATA_EYE_TRACKING_STATE_CHANGED_HVN, event,
	            data);
	data->session = oxr_session_to_openxr(sess);
	data->isTracking = is_tracking ? XR_TRUE : XR_FALSE;
	data->mode = mode;
	U_LOG_W("OXR EVENT: Eye tracking state changed: isTracking=%d mode=%d", is_tracking ? 1 : 0, (int)mode);
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

static const char *
denied_reason_text(uint32_t reason)
{
	// The text is only for the log; the event carries the raw reason. Codes 1, 2 and 5 share one
	// text, and any unlisted value logs as "unknown reason".
	switch (reason) {
	case 1:
	case 2:
	case 5: return "panel lease held elsewhere (#961)";
	case 3: return "no display processor to apply it to (#961)";
	case 4: return "the display processor refused the state (#961)";
	case 6: return "the session's view configuration cannot fill the mode (#1499)";
	default: return "unknown reason";
	}
}

XrResult
oxr_event_push_XrEventDataDisplayModeRequestDenied(struct oxr_logger *log,
                                                   struct oxr_session *sess,
                                                   uint32_t requested_mode,
                                                   int32_t hardware_state,
                                                   uint32_t reason)
{
	struct oxr_event *event = NULL;
	XrEventDataDisplayModeRequestDeniedHVN *data;
	ALLOC_EVENT(log, XrEventDataDisplayModeRequestDeniedHVN, XR_TYPE_EVENT_DATA_DISPLAY_MODE_REQUEST_DENIED_HVN,
	            event, data);
	data->session = oxr_session_to_openxr(sess);
	data->requestedMode = requested_mode;
	data->hardwareState = hardware_state;
	data->reason = reason;
	U_LOG_W("OXR EVENT: Display mode request DENIED (mode=%u hw=%d reason=%u) \xe2\x80\x94 %s", requested_mode,
	        hardware_state, reason, denied_reason_text(reason));
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataFilePickerComplete(
    struct oxr_logger *log, struct oxr_session *sess, uint64_t request_id, int32_t result, const char *path)
{
	struct oxr_event *event = NULL;
	XrEventDataFilePickerCompleteHVN *data;
	ALLOC_EVENT(log, XrEventDataFilePickerCompleteHVN, XR_TYPE_EVENT_DATA_FILE_PICKER_COMPLETE_HVN, event, data);
	data->session = oxr_session_to_openxr(sess);
	data->requestId = request_id;
	data->result = result;
	// The path is copied only for result 0 and a non-empty path; otherwise it stays zeroed from
	// calloc. "%.255s" takes at most 255 characters, and snprintf is also bounded by sizeof and
	// ends the copy with a NUL.
	if (result == 0 && path != NULL && path[0] != '\0') {
		snprintf(data->path, sizeof(data->path), "%.255s", path);
	}
	U_LOG_I("OXR EVENT: File picker complete (requestId=%llu, result=%d)", (unsigned long long)request_id, result);
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataMCPToolCall(struct oxr_logger *log,
                                      struct oxr_session *sess,
                                      uint64_t call_id,
                                      const char *tool_name,
                                      uint32_t argument_size)
{
	struct oxr_event *event = NULL;
	XrEventDataMCPToolCallHVN *data;
	ALLOC_EVENT(log, XrEventDataMCPToolCallHVN, XR_TYPE_EVENT_DATA_MCP_TOOL_CALL_HVN, event, data);
	data->session = oxr_session_to_openxr(sess);
	data->callId = call_id;
	if (tool_name != NULL) {
		// At most 63 characters are copied. A null tool_name leaves the zeroed, empty name.
		snprintf(data->toolName, sizeof(data->toolName), "%.63s", tool_name);
	}
	// Only the size of the arguments travels in the event; the arguments themselves are not copied
	// into it.
	data->argumentSize = argument_size;
	U_LOG_I("OXR EVENT: MCP tool call (callId=%llu, tool=%s)", (unsigned long long)call_id,
	        tool_name != NULL ? tool_name : "(null)");
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataLocal3DZoneViewSizeChanged(struct oxr_logger *log,
                                                     struct oxr_session *sess,
                                                     uint32_t width,
                                                     uint32_t height)
{
	struct oxr_event *event = NULL;
	XrEventDataLocal3DZoneViewSizeChangedHVN *data;
	ALLOC_EVENT(log, XrEventDataLocal3DZoneViewSizeChangedHVN, XR_TYPE_EVENT_DATA_LOCAL_3D_ZONE_VIEW_SIZE_CHANGED_HVN,
	            event, data);
	data->session = oxr_session_to_openxr(sess);
	data->viewWidth = width;
	data->viewHeight = height;
	// Like the views-change warning, this logs only for the first push in the process.
	if (!atomic_exchange(&zone_size_logged, true)) {
		U_LOG_W("OXR EVENT: Local-3D-zone view size changed: %ux%u (first renegotiation; subsequent size changes "
		        "are not logged)",
		        width, height);
	}
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

XrResult
oxr_event_push_XrEventDataRearDepthBudgetStateChanged(struct oxr_logger *log,
                                                      struct oxr_session *sess,
                                                      int32_t previous_state,
                                                      int32_t new_state)
{
	struct oxr_event *event = NULL;
	XrEventDataRearDepthBudgetStateChangedHVN *data;
	ALLOC_EVENT(log, XrEventDataRearDepthBudgetStateChangedHVN,
	            XR_TYPE_EVENT_DATA_REAR_DEPTH_BUDGET_STATE_CHANGED_HVN, event, data);
	data->session = oxr_session_to_openxr(sess);
	data->previousState = previous_state;
	data->newState = new_state;
	U_LOG_W("OXR EVENT: Rear depth budget state changed %d -> %d", previous_state, new_state);
	event_queue(session_instance(sess), event);
	return XR_SUCCESS;
}

// Every structure type whose event names a session.
static bool
event_names_a_session(XrStructureType type)
{
	switch ((int64_t)type) {
	case XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED:
	case XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING:
	case XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED:
	case XR_TYPE_EVENT_DATA_VISIBILITY_MASK_CHANGED_KHR:
	case XR_TYPE_EVENT_DATA_USER_PRESENCE_CHANGED_EXT:
	case XR_TYPE_EVENT_DATA_RENDERING_MODE_CHANGED_HVN:
	case XR_TYPE_EVENT_DATA_HARDWARE_DISPLAY_STATE_CHANGED_HVN:
	case XR_TYPE_EVENT_DATA_EYE_TRACKING_STATE_CHANGED_HVN:
	case XR_TYPE_EVENT_DATA_DISPLAY_MODE_REQUEST_DENIED_HVN:
	case XR_TYPE_EVENT_DATA_FILE_PICKER_COMPLETE_HVN:
	case XR_TYPE_EVENT_DATA_MCP_TOOL_CALL_HVN:
	case XR_TYPE_EVENT_DATA_LOCAL_3D_ZONE_VIEW_SIZE_CHANGED_HVN:
	case XR_TYPE_EVENT_DATA_REAR_DEPTH_BUDGET_STATE_CHANGED_HVN: return true;
	default: return false;
	}
}

XrResult
oxr_event_remove_session_events(struct oxr_logger *log, struct oxr_session *sess)
{
	// Unlinks and frees every queued event that names this session, holding event_mutex for the
	// whole walk.
	struct oxr_instance *inst = session_instance(sess);
	XrSession handle = oxr_session_to_openxr(sess);

	os_mutex_lock(&inst->event_mutex);
	struct oxr_event *prev = NULL;
	struct oxr_event *cur = inst->event_head;
	while (cur != NULL) {
		struct oxr_event *next = cur->next;
		XrSession named = XR_NULL_HANDLE;
		if (event_names_a_session(event_type(cur))) {
			// memcpy reads the handle bytes at the offset without treating the payload as any one
			// event structure.
			memcpy(&named, (char *)event_payload(cur) + EVENT_SESSION_OFFSET, sizeof(named));
		}
		// named stays null for events without a session, so those events never match and are kept.
		if (named != XR_NULL_HANDLE && named == handle) {
			// Unlinking the head moves event_head forward. Unlinking the tail moves event_tail
			// back to the last kept event. For example, the queue A(this), B(other), C(this)
			// leaves B as both head and tail, and removing every event leaves both NULL.
			if (prev == NULL) {
				inst->event_head = next;
			} else {
				prev->next = next;
			}
			if (inst->event_tail == cur) {
				inst->event_tail = prev;
			}
			free(cur);
		} else {
			// prev advances only over kept events, so it is always the last event still linked
			// before cur.
			prev = cur;
		}
		cur = next;
	}
	os_mutex_unlock(&inst->event_mutex);
	return XR_SUCCESS;
}

XrResult
oxr_poll_event(struct oxr_logger *log, struct oxr_instance *inst, XrEventDataBuffer *eventData)
{
	// Each session is first given the chance to push events while the session list is held. The
	// first non-success result is returned before any event is popped.
	os_mutex_lock(&inst->session_list_mutex);
	for (struct oxr_session *sess = inst->sessions; sess != NULL; sess = sess->next) {
		XrResult ret = oxr_session_poll(log, sess);
		if (ret != XR_SUCCESS) {
			os_mutex_unlock(&inst->session_list_mutex);
			return ret;
		}
	}
	os_mutex_unlock(&inst->session_list_mutex);

	// Pops the oldest event under event_mutex.
	os_mutex_lock(&inst->event_mutex);
	struct oxr_event *event = inst->event_head;
	if (event == NULL) {
		os_mutex_unlock(&inst->event_mutex);
		// An empty queue returns XR_EVENT_UNAVAILABLE and leaves eventData untouched.
		return XR_EVENT_UNAVAILABLE;
	}
	inst->event_head = event->next;
	if (inst->event_tail == event) {
		// Popping the last event clears the tail, so the next event_queue sets the head again.
		inst->event_tail = NULL;
	}
	// The lock is released before the copy: the event is already unlinked, so only this call still
	// holds it.
	os_mutex_unlock(&inst->event_mutex);

	// Copies the stored payload size, the size of the structure that was pushed, into the caller's
	// buffer.
	memcpy(eventData, event_payload(event), (size_t)event->length);
	if (event_type(event) == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
		U_LOG_I("OXR EVENT: Polled session state change - state=%d",
		        (int)((const XrEventDataSessionStateChanged *)event_payload(event))->state);
	}
	// The result is read before the event is freed.
	XrResult result = event->result;
	free(event);
	return result;
}

void
oxr_event_queue_clear(struct oxr_instance *inst)
{
	// Frees every queued event without taking event_mutex, so it belongs where no other thread
	// pushes or polls on inst.
	struct oxr_event *cur = inst->event_head;
	while (cur != NULL) {
		struct oxr_event *next = cur->next;
		free(cur);
		cur = next;
	}
	inst->event_head = NULL;
	inst->event_tail = NULL;
}
