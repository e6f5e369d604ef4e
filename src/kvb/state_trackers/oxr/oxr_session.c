// The parts of a session that the instance needs: its place in the session
// list, its event poll and its removal. Session creation and the lifecycle
// are not built yet (xrCreateSession fails).
#include "oxr_session.h"
#include "oxr_event.h"
#include "oxr_frame_end.h"
#include "oxr_objects.h"

#include <stdlib.h>

XrResult
oxr_session_poll(struct oxr_logger *log, struct oxr_session *sess)
{
	if (sess->xs == NULL) {
		// No runtime session, so nothing can be pending.
		return XR_SUCCESS;
	}
	return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Polling runtime session events is not built yet");
}

void
oxr_session_list_add(struct oxr_instance *inst, struct oxr_session *sess)
{
	os_mutex_lock(&inst->session_list_mutex);
	sess->next = inst->sessions;
	inst->sessions = sess;
	os_mutex_unlock(&inst->session_list_mutex);
}

static void
session_list_remove(struct oxr_instance *inst, struct oxr_session *sess)
{
	os_mutex_lock(&inst->session_list_mutex);
	struct oxr_session **link = &inst->sessions;
	while (*link != NULL) {
		if (*link == sess) {
			*link = sess->next;
			break;
		}
		link = &(*link)->next;
	}
	os_mutex_unlock(&inst->session_list_mutex);
	sess->next = NULL;
}

XrResult
oxr_session_destroy(struct oxr_logger *log, struct oxr_handle_base *hb)
{
	struct oxr_session *sess = (struct oxr_session *)hb;
	struct oxr_instance *inst = sess->sys->inst;

	oxr_event_remove_session_events(log, sess);
	session_list_remove(inst, sess);
	oxr_session_frame_end_fini(sess);
	free(sess);
	return XR_SUCCESS;
}
