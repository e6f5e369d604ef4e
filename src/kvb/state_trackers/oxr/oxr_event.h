// The instance's event queue: producers push one OpenXR event structure per
// call, xrPollEvent hands them out oldest first.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_session;

// One queued event: this header, then the OpenXR structure itself.
struct oxr_event
{
	struct oxr_event *next;
	//! Bytes of the structure that follows.
	uint64_t length;
	//! What xrPollEvent returns with this event.
	XrResult result;
};

// Counters of the views-changed doorbell; only logged.
struct oxr_views_change_counters
{
	uint32_t edges;
	uint32_t emitted;
	uint32_t suppressed;
	uint32_t last_width;
	uint32_t last_height;
};

XrResult
oxr_event_push_XrEventDataSessionStateChanged(struct oxr_logger *log,
                                              struct oxr_session *sess,
                                              XrSessionState state,
                                              XrTime time);

XrResult
oxr_event_push_XrEventDataReferenceSpaceChangePending(struct oxr_logger *log,
                                                      struct oxr_session *sess,
                                                      XrReferenceSpaceType referenceSpaceType,
                                                      XrTime changeTime,
                                                      XrBool32 poseValid,
                                                      const XrPosef *poseInPreviousSpace);

XrResult
oxr_event_push_XrEventDataInteractionProfileChanged(struct oxr_logger *log, struct oxr_session *sess);

XrResult
oxr_event_push_XrEventDataVisibilityMaskChangedKHR(struct oxr_logger *log,
                                                   struct oxr_session *sess,
                                                   XrViewConfigurationType viewConfigurationType,
                                                   uint32_t viewIndex);

// The session only selects the instance; the structure names none.
XrResult
oxr_event_push_XrEventDataMainSessionVisibilityChangedEXTX(struct oxr_logger *log,
                                                           struct oxr_session *sess,
                                                           bool visible);

// The session only selects the instance; the structure names none.
XrResult
oxr_event_push_XrEventDataDisplayRefreshRateChangedFB(struct oxr_logger *log,
                                                      struct oxr_session *sess,
                                                      float fromDisplayRefreshRate,
                                                      float toDisplayRefreshRate);

XrResult
oxr_event_push_XrEventDataUserPresenceChangedEXT(struct oxr_logger *log, struct oxr_session *sess, bool isUserPresent);

XrResult
oxr_event_push_XrEventDataViewConfigurationViewsChangedEXT(struct oxr_logger *log,
                                                           struct oxr_instance *inst,
                                                           XrSystemId systemId,
                                                           XrViewConfigurationType viewConfigurationType,
                                                           const struct oxr_views_change_counters *counters);

XrResult
oxr_event_push_XrEventDataRenderingModeChanged(struct oxr_logger *log,
                                               struct oxr_session *sess,
                                               uint32_t previous_mode_index,
                                               uint32_t current_mode_index);

XrResult
oxr_event_push_XrEventDataHardwareDisplayStateChanged(struct oxr_logger *log,
                                                      struct oxr_session *sess,
                                                      bool hardware_display_3d);

XrResult
oxr_event_push_XrEventDataEyeTrackingStateChanged(struct oxr_logger *log,
                                                  struct oxr_session *sess,
                                                  bool is_tracking,
                                                  uint32_t mode);

XrResult
oxr_event_push_XrEventDataDisplayModeRequestDenied(struct oxr_logger *log,
                                                   struct oxr_session *sess,
                                                   uint32_t requested_mode,
                                                   int32_t hardware_state,
                                                   uint32_t reason);

XrResult
oxr_event_push_XrEventDataFilePickerComplete(
    struct oxr_logger *log, struct oxr_session *sess, uint64_t request_id, int32_t result, const char *path);

XrResult
oxr_event_push_XrEventDataMCPToolCall(struct oxr_logger *log,
                                      struct oxr_session *sess,
                                      uint64_t call_id,
                                      const char *tool_name,
                                      uint32_t argument_size);

XrResult
oxr_event_push_XrEventDataLocal3DZoneViewSizeChanged(struct oxr_logger *log,
                                                     struct oxr_session *sess,
                                                     uint32_t width,
                                                     uint32_t height);

XrResult
oxr_event_push_XrEventDataRearDepthBudgetStateChanged(struct oxr_logger *log,
                                                      struct oxr_session *sess,
                                                      int32_t previous_state,
                                                      int32_t new_state);

// Drops every queued event that names the session. Called when it is
// destroyed, so no application ever receives a freed session handle.
XrResult
oxr_event_remove_session_events(struct oxr_logger *log, struct oxr_session *sess);

// Lets every session turn its pending runtime events into OpenXR events,
// then copies out the oldest queued event.
XrResult
oxr_poll_event(struct oxr_logger *log, struct oxr_instance *inst, XrEventDataBuffer *eventData);

// Frees every queued event (instance destruction).
void
oxr_event_queue_clear(struct oxr_instance *inst);

KVB_EXTERN_C_END
