// The frame loop: the frame-sync token, xrWaitFrame, xrBeginFrame and the
// frame-state part of xrEndFrame.
#include "oxr_session.h"
#include "oxr_objects.h"
#include "oxr_system.h"

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_system.h"
#include "os_time.h"
#include "u_logging.h"

#include <mmsystem.h>

#include <errno.h>
#include <string.h>
#include <time.h>

// How long xrWaitFrame waits for the previous frame to begin. Beyond it the
// application's frame loop is stuck (a begin that never comes, or a wait on
// the thread that should begin): the wait gives up with an error instead of
// blocking the thread for good.
#define FRAME_SYNC_WAIT_TIMEOUT_MS 10000

/*
 *
 * Clock.
 *
 */

double
oxr_session_now_ms(struct oxr_session *sess)
{
	// Converts the instance clock's timestamp to monotonic nanoseconds before dividing by 1e6, so
	// these milliseconds share a time base with the compositor display times that the timing lines
	// print.
	struct time_state *ts = sess->sys->inst->timekeeping;
	int64_t now = time_state_get_now(ts);
	return (double)time_state_ts_to_monotonic_ns(ts, now) / 1e6;
}

/*
 *
 * Frame sync.
 *
 */

int
oxr_frame_sync_init(struct oxr_frame_sync *fs)
{
	// Zeroing leaves running and released false, so until oxr_frame_sync_begin_session runs every
	// wait returns XR_ERROR_SESSION_NOT_RUNNING and every release is refused.
	memset(fs, 0, sizeof(*fs));
	if (os_mutex_init(&fs->mutex) != 0) {
		return -1;
	}
	// The mutex made just before is destroyed again, so a -1 return leaves initialised false and
	// nothing for oxr_frame_sync_fini to tear down.
	if (os_cond_init(&fs->cond) != 0) {
		os_mutex_destroy(&fs->mutex);
		return -1;
	}
	fs->initialised = true;
	fs->wait_timeout_ms = FRAME_SYNC_WAIT_TIMEOUT_MS;
	return 0;
}

int
oxr_frame_sync_begin_session(struct oxr_frame_sync *fs)
{
	os_mutex_lock(&fs->mutex);
	// Starting the session puts the first token out, so the first xrWaitFrame returns without an
	// earlier xrBeginFrame. A call while already running changes nothing and returns an error
	// code.
	if (fs->running) {
		os_mutex_unlock(&fs->mutex);
		return XR_ERROR_SESSION_NOT_RUNNING;
	}
	fs->released = true;
	fs->running = true;
	os_cond_signal(&fs->cond);
	os_mutex_unlock(&fs->mutex);
	return 0;
}

int
oxr_frame_sync_end_session(struct oxr_frame_sync *fs)
{
	os_mutex_lock(&fs->mutex);
	if (!fs->running) {
		os_mutex_unlock(&fs->mutex);
		return XR_ERROR_SESSION_NOT_RUNNING;
	}
	// A waiter blocked in oxr_frame_sync_wait wakes, finds running false, leaves its loop and
	// returns XR_ERROR_SESSION_NOT_RUNNING. released is left as it is; begin_session sets it
	// again.
	fs->running = false;
	os_cond_signal(&fs->cond);
	os_mutex_unlock(&fs->mutex);
	return 0;
}

bool
oxr_frame_sync_is_running(struct oxr_frame_sync *fs)
{
	if (!fs->initialised) {
		return false;
	}
	os_mutex_lock(&fs->mutex);
	bool running = fs->running;
	os_mutex_unlock(&fs->mutex);
	return running;
}

int
oxr_frame_sync_wait(struct oxr_frame_sync *fs)
{
	struct timespec deadline;
	// The deadline is absolute and fixed before the loop, so a wakeup that finds no token waits
	// only for the rest of timeout_ms. Example: 2500 ms added at tv_nsec 800000000 gives 2 s and
	// 1300000000 ns, carried below into 3 s and 300000000 ns.
	clock_gettime(CLOCK_REALTIME, &deadline);
	os_mutex_lock(&fs->mutex);
	const uint32_t timeout_ms = fs->wait_timeout_ms;
	deadline.tv_sec += timeout_ms / 1000;
	deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
	if (deadline.tv_nsec >= 1000000000L) {
		deadline.tv_sec += 1;
		deadline.tv_nsec -= 1000000000L;
	}
	while (fs->running) {
		if (fs->released) {
			// Taking the token clears released, so the next wait blocks until
			// oxr_frame_sync_release puts it back: at most one wait runs ahead of the last begun
			// frame.
			fs->released = false;
			os_mutex_unlock(&fs->mutex);
			return 0;
		}
		// After a time-out the flags are checked again under the lock: a token or session end that
		// came with the time-out still wins, and only a running session without a token fails.
		if (pthread_cond_timedwait(&fs->cond.cond, &fs->mutex.mutex, &deadline) == ETIMEDOUT && fs->running &&
		    !fs->released) {
			// The token stays where it is: the frame that holds it may
			// still begin, and the next wait takes it then.
			os_mutex_unlock(&fs->mutex);
			return XR_ERROR_RUNTIME_FAILURE;
		}
	}
	os_mutex_unlock(&fs->mutex);
	return XR_ERROR_SESSION_NOT_RUNNING;
}

// The wait's failure as the application sees it: a time-out is logged with
// its cause.
static XrResult
frame_sync_wait_failure(struct oxr_logger *log, struct oxr_session *sess, int fret)
{
	if (fret == XR_ERROR_RUNTIME_FAILURE) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
		                     "The previous frame was not begun within %u ms (xrBeginFrame missing?)",
		                     sess->frame_sync.wait_timeout_ms);
	}
	return (XrResult)fret;
}

int
oxr_frame_sync_release(struct oxr_frame_sync *fs)
{
	os_mutex_lock(&fs->mutex);
	// Refused when the session is stopped or the token is already out, so two releases in one
	// frame cannot let two waits through.
	if (!fs->running || fs->released) {
		os_mutex_unlock(&fs->mutex);
		return XR_ERROR_SESSION_NOT_RUNNING;
	}
	fs->released = true;
	os_cond_signal(&fs->cond);
	os_mutex_unlock(&fs->mutex);
	return 0;
}

void
oxr_frame_sync_fini(struct oxr_frame_sync *fs)
{
	if (!fs->initialised) {
		return;
	}
	os_mutex_lock(&fs->mutex);
	if (fs->running) {
		os_cond_signal(&fs->cond);
	}
	fs->running = false;
	fs->released = false;
	fs->initialised = false;
	os_mutex_unlock(&fs->mutex);
	os_cond_destroy(&fs->cond);
	os_mutex_destroy(&fs->mutex);
}

/*
 *
 * Wait and begin.
 *
 */

static void
extra_wait_sleep(struct oxr_session *sess)
{
	uint32_t ms = sess->extra_wait_sleep_ms;
	// Asks for a 1 ms system timer resolution for the length of the sleep; the timeEndPeriod(1)
	// below undoes it with the same value.
	timeBeginPeriod(1);
	HANDLE timer = sess->wait_timer;
	if (timer != NULL && timer != INVALID_HANDLE_VALUE) {
		// The product is formed in 32 bits: the option covers 0 to 2147 ms.
		int32_t ns = (int32_t)(ms * 1000000u);
		LARGE_INTEGER due;
		// A negative due time is relative, in 100 ns units: 3 ms gives 3000000 ns and a due time
		// of -30000.
		due.QuadPart = -(LONGLONG)(ns / 100);
		SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE);
		WaitForSingleObject(timer, INFINITE);
	} else {
		Sleep(ms);
	}
	timeEndPeriod(1);
}

// The display's nominal frame period, or 60 Hz's when the head device
// gives none.
static int64_t
nominal_period_ns(const struct oxr_session *sess)
{
	const struct kvb_system_devices *xsysd = sess->sys->xsysd;
	const kvb_device *head = xsysd != NULL ? xsysd->static_roles.head : NULL;
	if (head != NULL && head->hmd != NULL && head->hmd->screens[0].nominal_frame_interval_ns > 0) {
		return head->hmd->screens[0].nominal_frame_interval_ns;
	}
	return 1000000000LL / 60;
}

// A session without a compositor (headless) has nothing to pace it: the
// wait takes the frame token and counts the waited frame like any other, so
// that begin and end follow the same call order, and returns at once with
// nothing to render, the current time as the display time and the nominal
// period (an application divides by it).
static XrResult
frame_wait_headless(struct oxr_logger *log, struct oxr_session *sess, XrFrameState *frameState)
{
	// The token and the count work as with a compositor, so xrBeginFrame's call-order check passes
	// and a missing xrBeginFrame meets the same time-out.
	int fret = oxr_frame_sync_wait(&sess->frame_sync);
	if (fret != 0) {
		return frame_sync_wait_failure(log, sess, fret);
	}
	os_mutex_lock(&sess->active_wait_frames_lock);
	sess->active_wait_frames++;
	os_mutex_unlock(&sess->active_wait_frames_lock);

	XrTime now = time_state_get_now(sess->sys->inst->timekeeping);
	// A reading of zero or less becomes 1, since xrEndFrame refuses a display time that is not
	// positive.
	frameState->predictedDisplayTime = now > 0 ? now : 1;
	frameState->predictedDisplayPeriod = nominal_period_ns(sess);
	frameState->shouldRender = XR_FALSE;
	return oxr_session_success_result(sess);
}

XrResult
oxr_session_frame_wait(struct oxr_logger *log, struct oxr_session *sess, XrFrameState *frameState)
{
	kvb_compositor *xc = sess->xc;
	if (xc == NULL) {
		return frame_wait_headless(log, sess, frameState);
	}

	oxr_session_state_lock(sess);
	// An appcontainer_compatible session goes from SYNCHRONIZED through VISIBLE to FOCUSED once
	// the compositor is visible and focused; the state lock holds across both steps. Other
	// sessions reach SYNCHRONIZED in oxr_session_frame_begin.
	if (sess->appcontainer_compatible && sess->state == XR_SESSION_STATE_SYNCHRONIZED && sess->compositor_visible &&
	    sess->compositor_focused) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_VISIBLE, 0);
		oxr_session_change_state(log, sess, XR_SESSION_STATE_FOCUSED, 0);
	}
	oxr_session_state_unlock(sess);

	if (sess->frame_timing_spew) {
		oxr_log(log, "Called at %8.3fms", oxr_session_now_ms(sess));
	}

	// The token wait comes first, so the compositor is never asked for a new frame while the
	// previous waited frame has not begun.
	int fret = oxr_frame_sync_wait(&sess->frame_sync);
	if (fret != 0) {
		return frame_sync_wait_failure(log, sess, fret);
	}
	if (sess->frame_timing_spew) {
		oxr_log(log, "Finished waiting for previous frame begin at %8.3fms", oxr_session_now_ms(sess));
	}

	int64_t frame_id = -1;
	// frame_id and display_time start at -1 and 0, values the checks below refuse, so a success
	// that left them unwritten still fails.
	int64_t display_time = 0;
	int64_t period = 0;
	kvb_result xret = kvb_comp_wait_frame(xc, &frame_id, &display_time, &period);
	if (xret == KVB_ERROR_COMPOSITOR_WINDOW_CLOSED) {
		// Warned once per session; the token goes back so the next xrWaitFrame does not block on
		// it.
		if (!sess->window_closed) {
			sess->window_closed = true;
			U_LOG_W("Runtime window closed \xe2\x80\x94 exiting the session");
		}
		oxr_frame_sync_release(&sess->frame_sync);
		return XR_ERROR_RUNTIME_FAILURE;
	}
	// Each failure from here returns the token, because no xrBeginFrame follows a failed wait to
	// put it back.
	if (xret != KVB_SUCCESS) {
		oxr_frame_sync_release(&sess->frame_sync);
		return oxr_session_compositor_failure(log, sess, xret, "kvb_comp_wait_frame");
	}
	if (frame_id < 0) {
		oxr_frame_sync_release(&sess->frame_sync);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Got a negative frame id '%lli'", (long long)frame_id);
	}
	if (display_time <= 0) {
		oxr_frame_sync_release(&sess->frame_sync);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Got a negative display time '%lli'",
		                     (long long)display_time);
	}
	XrTime converted = time_state_monotonic_to_ts_ns(sess->sys->inst->timekeeping, display_time);
	if (converted <= 0) {
		oxr_frame_sync_release(&sess->frame_sync);
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Got '%lli' from time_state_monotonic_to_ts_ns",
		                     (long long)converted);
	}

	// Count and frame id change only after every check passed; frames_waited is the id
	// oxr_session_frame_begin hands to kvb_comp_begin_frame.
	os_mutex_lock(&sess->active_wait_frames_lock);
	sess->active_wait_frames++;
	sess->frames_waited = frame_id;
	os_mutex_unlock(&sess->active_wait_frames_lock);

	frameState->predictedDisplayTime = converted;
	frameState->predictedDisplayPeriod = period;
	XrSessionState state = oxr_session_get_state(sess);
	frameState->shouldRender = (state == XR_SESSION_STATE_VISIBLE || state == XR_SESSION_STATE_FOCUSED ||
	                            state == XR_SESSION_STATE_STOPPING)
	                               ? XR_TRUE
	                               : XR_FALSE;

	if (sess->frame_timing_spew) {
		oxr_log(log, "Waiting finished at %8.3fms. Predicted display time %8.3fms, period %8.3fms",
		        oxr_session_now_ms(sess), (double)display_time / 1e6, (double)period / 1e6);
	}

	if (sess->extra_wait_sleep_ms != 0) {
		extra_wait_sleep(sess);
	}
	return oxr_session_success_result(sess);
}

static uint32_t
current_mode_views(struct oxr_session *sess)
{
	kvb_device *head = sess->sys->xsysd != NULL ? sess->sys->xsysd->static_roles.head : NULL;
	if (head == NULL || head->hmd == NULL || head->rendering_mode_count == 0) {
		return 0;
	}
	uint32_t index = head->hmd->current_rendering_mode;
	if (index >= head->rendering_mode_count || index >= KVB_MAX_RENDERING_MODES) {
		return 0;
	}
	return head->rendering_modes[index].view_count;
}

XrResult
oxr_session_frame_begin(struct oxr_logger *log, struct oxr_session *sess)
{
	kvb_compositor *xc = sess->xc;

	os_mutex_lock(&sess->active_wait_frames_lock);
	int active = sess->active_wait_frames;
	os_mutex_unlock(&sess->active_wait_frames_lock);
	if (active == 0) {
		return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "xrBeginFrame without xrWaitFrame");
	}

	// Kept for xrEndFrame: a one-view mode current at begin still admits a one-view projection
	// layer if the mode changed before the end.
	sess->begun_mode_views = current_mode_views(sess);

	XrResult ret;
	// A begin while a frame is open is taken only after a second wait (count 2): the open frame is
	// discarded and its count dropped. Example: wait, begin, wait, begin gives counts 1, 1, 2,
	// then 1 and XR_FRAME_DISCARDED.
	if (sess->frame_started) {
		if (active != 2) {
			return oxr_log_error(log, XR_ERROR_CALL_ORDER_INVALID, "xrBeginFrame without xrWaitFrame");
		}
		ret = XR_FRAME_DISCARDED;
		if (xc != NULL) {
			kvb_result xret = kvb_comp_discard_frame(xc, sess->frames_begun);
			if (xret != KVB_SUCCESS) {
				return oxr_session_compositor_failure(log, sess, xret, "kvb_comp_discard_frame");
			}
			sess->frames_begun = -1;
		}
		// The discarded frame no longer counts, with or without a compositor.
		os_mutex_lock(&sess->active_wait_frames_lock);
		sess->active_wait_frames--;
		os_mutex_unlock(&sess->active_wait_frames_lock);
	} else {
		sess->frame_started = true;
		ret = oxr_session_success_result(sess);
	}

	if (xc != NULL) {
		os_mutex_lock(&sess->active_wait_frames_lock);
		int64_t frame_id = sess->frames_waited;
		os_mutex_unlock(&sess->active_wait_frames_lock);
		kvb_result xret = kvb_comp_begin_frame(xc, frame_id);
		if (xret != KVB_SUCCESS) {
			return oxr_session_compositor_failure(log, sess, xret, "kvb_comp_begin_frame");
		}
		sess->frames_begun = frame_id;
		os_mutex_lock(&sess->active_wait_frames_lock);
		sess->frames_waited = -1;
		os_mutex_unlock(&sess->active_wait_frames_lock);
	}

	// This release is what lets the next xrWaitFrame return; two waits without a begin make the
	// second block until the time-out.
	int fret = oxr_frame_sync_release(&sess->frame_sync);
	if (fret != 0) {
		U_LOG_W("[frame_begin] frame_sync_release FAILED: %d", fret);
		return (XrResult)fret;
	}

	oxr_session_state_lock(sess);
	// Other sessions move from READY to SYNCHRONIZED on a begin; headless sessions do not change
	// state here.
	if (xc != NULL && !sess->appcontainer_compatible && sess->state == XR_SESSION_STATE_READY) {
		oxr_session_change_state(log, sess, XR_SESSION_STATE_SYNCHRONIZED, 0);
	}
	oxr_session_state_unlock(sess);
	return ret;
}

// oxr_session_frame_end (frame end and layer submission) lives in
// oxr_session_frame_end.c.
