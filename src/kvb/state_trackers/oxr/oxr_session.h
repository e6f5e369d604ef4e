// Session pieces that the instance and its event queue rely on.
#pragma once

#include <openxr/openxr.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;
struct oxr_session;
struct oxr_handle_base;

// Turns the session's pending runtime events into OpenXR events.
XrResult
oxr_session_poll(struct oxr_logger *log, struct oxr_session *sess);

// Adds a session to the front of its instance's session list.
void
oxr_session_list_add(struct oxr_instance *inst, struct oxr_session *sess);

// The session kind's destroy function: drops every queued event that names
// the session, takes it out of the list and frees the record.
XrResult
oxr_session_destroy(struct oxr_logger *log, struct oxr_handle_base *hb);

KVB_EXTERN_C_END
