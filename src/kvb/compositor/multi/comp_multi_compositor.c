// The per-client compositor of the multi-client compositor: forwards
// swapchains and fences to the wrapped compositor, paces its session with an
// app pacer of its own, and hands each frame over progress -> scheduled ->
// delivered, with a waiter thread ("Multi Client Module: Waiter") that waits
// for the session's GPU work before the frame may be shown.
#include "comp_multi_private.h"

#include "comp_base.h"
#include "comp_d3d11_window.h"
#include "os_time.h"
#include "qwerty_device.h"
#include "u_debug.h"
#include "u_logging.h"

#include <windows.h>

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

// Frame-lag lines are logged at the level read from KVB_APP_FRAME_LAG_LOG_AS_LEVEL, which is debug
// by default. FRAME_LAG_LOG weighs that level against the global log level.
DEBUG_GET_ONCE_LOG_OPTION(frame_lag_level, "KVB_APP_FRAME_LAG_LOG_AS_LEVEL", U_LOGGING_DEBUG)

#define FRAME_LAG_LOG(...) U_LOG_IFL(debug_get_log_option_frame_lag_level(), u_log_get_global_level(), __VA_ARGS__)

bool comp_multi_bridge_relay_active = false;

static int64_t
ns_abs(int64_t v)
{
	return v < 0 ? -v : v;
}

static double
ns_to_ms(int64_t ns)
{
	return (double)ns / (double)U_TIME_1MS_IN_NS;
}

/*
 *
 * Own window: the compositor output window.
 *
 */

static bool
window_d3d11_create(void *ctx,
                    uint32_t width,
                    uint32_t height,
                    int32_t x,
                    int32_t y,
                    struct multi_window **out_window,
                    void **out_hwnd,
                    kvb_result *out_result)
{
	(void)ctx;
	struct comp_d3d11_window *window = NULL;
	kvb_result ret = comp_d3d11_window_create(width, height, x, y, &window);
	*out_result = ret;
	// On failure both outputs are nulled and the window result still goes back through out_result,
	// so the caller can log it.
	if (ret != KVB_SUCCESS || window == NULL) {
		*out_window = NULL;
		*out_hwnd = NULL;
		return false;
	}
	*out_window = (struct multi_window *)window;
	*out_hwnd = comp_d3d11_window_get_hwnd(window);
	return true;
}

static bool
window_d3d11_is_valid(struct multi_window *window)
{
	return comp_d3d11_window_is_valid((struct comp_d3d11_window *)window);
}

static void
window_d3d11_set_system_devices(struct multi_window *window, kvb_system_devices *xsysd)
{
	comp_d3d11_window_set_system_devices((struct comp_d3d11_window *)window, xsysd);
}

static void
window_d3d11_destroy(struct multi_window *window)
{
	struct comp_d3d11_window *w = (struct comp_d3d11_window *)window;
	comp_d3d11_window_destroy(&w);
}

// Operation table over the D3D11 window. This file reaches window operations only through
// msc->env.window.
const struct multi_window_ops multi_window_ops_d3d11 = {
    .create = window_d3d11_create,
    .is_valid = window_d3d11_is_valid,
    .set_system_devices = window_d3d11_set_system_devices,
    .destroy = window_d3d11_destroy,
};

/*
 *
 * Slots.
 *
 */

static void
slot_drop_references(struct multi_layer_slot *slot)
{
	// The count is clamped to MULTI_MAX_LAYERS so the loop stays within layers. Every swapchain
	// slot of each entry is released, and the unused slots hold NULL.
	uint32_t count = slot->layer_count > MULTI_MAX_LAYERS ? MULTI_MAX_LAYERS : slot->layer_count;
	for (uint32_t i = 0; i < count; i++) {
		for (uint32_t s = 0; s < KVB_ARRAY_SIZE(slot->layers[i].xscs); s++) {
			kvb_swapchain_reference(&slot->layers[i].xscs[s], NULL);
		}
	}
}

static void
slot_reset(struct multi_layer_slot *slot)
{
	memset(slot, 0, sizeof(*slot));
	// A frame_id of -1 together with the zeroed active flag marks an empty slot, so clearing that
	// slot later reports nothing to the pacer.
	slot->data.frame_id = -1;
}

void
multi_layer_slot_clear(struct multi_compositor *mc, struct multi_layer_slot *slot, int64_t when_ns)
{
	// Only an active slot holds a frame the pacer knows, so only it is reported retired at
	// when_ns. References are dropped before the reset wipes the pointers; in the other order they
	// would leak.
	if (slot->active) {
		u_pa_retired(mc->upa, slot->data.frame_id, when_ns);
	}
	slot_drop_references(slot);
	slot_reset(slot);
}

// Moves src into dst (which must be empty) and leaves src empty.
static void
slot_move(struct multi_layer_slot *dst, struct multi_layer_slot *src)
{
	// The byte copy hands src's swapchain references to dst without changing their counts.
	// Resetting src keeps them from being dropped twice. dst must already be cleared, or its own
	// references are lost.
	memcpy(dst, src, sizeof(*dst));
	slot_reset(src);
}

static bool
within_slop(int64_t a, int64_t b)
{
	// The comparison is strict: a difference of exactly MULTI_DISPLAY_TIME_SLOP_NS falls outside
	// the slop.
	return ns_abs(a - b) < MULTI_DISPLAY_TIME_SLOP_NS;
}

static void
log_frame_time_diff(int64_t frame_display_ns, int64_t system_display_ns)
{
	// A negative diff means the frame wanted an earlier display than the system's. For example,
	// frame 100 ms and system 120 ms give -20 ms, which logs "late by 20.00ms" when the slop is
	// below 20 ms.
	int64_t diff = frame_display_ns - system_display_ns;
	if (ns_abs(diff) < MULTI_DISPLAY_TIME_SLOP_NS) {
		return;
	}
	FRAME_LAG_LOG("Frame %s by %.2fms!", diff < 0 ? "late" : "early", ns_to_ms(ns_abs(diff)));
}

void
multi_compositor_deliver_scheduled(struct multi_compositor *mc, int64_t display_time_ns)
{
	// Taken before the lock; it serves as the retire time of the delivered frame that gets
	// replaced.
	int64_t now = multi_now(mc->msc);

	os_mutex_lock(&mc->slot_lock);
	// The scheduled frame is delivered when its display time is earlier than display_time_ns or
	// within the slop of it. At 100 ms against 116 ms it moves; at 140 ms it waits for a later
	// call unless 24 ms is within the slop. The old delivered frame is retired first because
	// slot_move needs an empty destination.
	if (mc->scheduled.active && (mc->scheduled.data.display_time_ns < display_time_ns ||
	                             within_slop(mc->scheduled.data.display_time_ns, display_time_ns))) {
		multi_layer_slot_clear(mc, &mc->delivered, now);
		slot_move(&mc->delivered, &mc->scheduled);
	}
	// Lag is logged for whatever frame is delivered, including one kept from an earlier call.
	if (mc->delivered.active) {
		log_frame_time_diff(mc->delivered.data.display_time_ns, display_time_ns);
	}
	os_mutex_unlock(&mc->slot_lock);
}

void
multi_compositor_latch_frame_locked(struct multi_compositor *mc, int64_t when_ns, int64_t system_frame_id)
{
	// The delivered slot is read here without slot_lock; the _locked suffix leaves the locking to
	// the caller.
	u_pa_latched(mc->upa, mc->delivered.data.frame_id, when_ns, system_frame_id);
}

void
multi_compositor_retire_delivered_locked(struct multi_compositor *mc, int64_t when_ns)
{
	os_mutex_lock(&mc->slot_lock);
	multi_layer_slot_clear(mc, &mc->delivered, when_ns);
	os_mutex_unlock(&mc->slot_lock);
}

// Moves progress into scheduled once scheduled is free (or may be replaced).
static void
wait_for_scheduled_free(struct multi_compositor *mc)
{
	struct multi_system_compositor *msc = mc->msc;

	os_mutex_lock(&mc->slot_lock);
	// The new frame waits while a scheduled one is pending. It replaces that frame at once when
	// the new frame is for the next display time (within the slop) or when the scheduled time has
	// already passed. Otherwise it sleeps 1 ms with slot_lock released, so delivery can move
	// scheduled to delivered in the meantime.
	while (mc->scheduled.active) {
		int64_t now = multi_now(msc);
		int64_t progress_time = mc->progress.data.display_time_ns;
		int64_t scheduled_time = mc->scheduled.data.display_time_ns;
		int64_t next = mc->slot_next_frame_display;

		if (within_slop(progress_time, next)) {
			FRAME_LAG_LOG("%.3fms: Dropping old missed frame in favour for completed new frame",
			              ns_to_ms(now - scheduled_time));
			break;
		}
		if (scheduled_time < now) {
			U_LOG_T("%.3fms: Replacing frame for time in past in favour of completed new frame",
			        ns_to_ms(now - scheduled_time));
			break;
		}

		U_LOG_D(
		    "Two frames have completed GPU work and are waiting to be displayed.\n"
		    "\tnext frame: %fms (%" PRId64 ")\n"
		    "\tprogress: %fms (%" PRId64 ")\n"
		    "\tscheduled: %fms (%" PRId64 ")",
		    ns_to_ms(next - now), next, ns_to_ms(progress_time - now), progress_time,
		    ns_to_ms(scheduled_time - now), scheduled_time);

		os_mutex_unlock(&mc->slot_lock);
		multi_sleep_for(msc, &mc->scheduled_sleeper, U_TIME_1MS_IN_NS);
		os_mutex_lock(&mc->slot_lock);
	}
	os_mutex_unlock(&mc->slot_lock);

	// list_and_timing_lock is taken before slot_lock, the same order the waiter's discard path
	// uses, because the pacer call in multi_layer_slot_clear needs it. A frame still scheduled
	// here is being replaced and is retired now. If delivery took it between the locks, the clear
	// finds an empty slot.
	os_mutex_lock(&msc->list_and_timing_lock);
	os_mutex_lock(&mc->slot_lock);
	multi_layer_slot_clear(mc, &mc->scheduled, multi_now(msc));
	slot_move(&mc->scheduled, &mc->progress);
	os_mutex_unlock(&mc->slot_lock);
	os_mutex_unlock(&msc->list_and_timing_lock);
}

/*
 *
 * Waiter thread.
 *
 */

static void
waiter_broadcast_locked(struct multi_compositor *mc)
{
	// Wakes every thread on the helper's condition: the waiter when work arrives, and committers
	// blocked in wait_for_waiter_locked when it finishes.
	pthread_cond_broadcast(&mc->wait_thread.oth.cond);
}

// With the waiter's lock held: until the waiter has taken and finished the
// frame before.
static void
wait_for_waiter_locked(struct multi_compositor *mc)
{
	// The waiter counts as busy while waiting is set, or while work handed to it sits untaken in
	// xcf or xcsem. No new frame may be begun or handed over before then, because the waiter moves
	// mc->progress when it finishes. If the thread has stopped, the wait returns at once, since
	// nothing would wake it.
	while (mc->wait_thread.waiting || mc->wait_thread.xcf != NULL || mc->wait_thread.xcsem != NULL) {
		if (!os_thread_helper_is_running_locked(&mc->wait_thread.oth)) {
			return;
		}
		// After a frame the waiter broadcasts only when blocked is set, so this flag is what wakes
		// this loop.
		mc->wait_thread.blocked = true;
		os_thread_helper_wait_locked(&mc->wait_thread.oth);
	}
}

// Waits on the client's GPU work in slices; false when it did not finish
// within the bound (or the waiter is stopping). The semaphore reference is
// dropped; a fence that did finish is destroyed.
static bool
wait_gpu_work(struct multi_compositor *mc,
              int64_t frame_id,
              struct kvb_compositor_semaphore *xcsem,
              uint64_t value,
              struct kvb_compositor_fence *xcf)
{
	struct multi_system_compositor *msc = mc->msc;
	const int64_t start = multi_now(msc);
	// limit bounds the whole wait, semaphore and fence together, measured from start. Each wait
	// call blocks for at most one slice, so a stop request is seen within a slice.
	const int64_t limit = (int64_t)msc->env.gpu_wait_limit_ns;
	const uint64_t slice = msc->env.gpu_wait_slice_ns;
	bool finished = true;

	// The semaphore is waited on first, and the fence only if that wait finished. An error other
	// than a timeout ends the wait and still counts as finished.
	if (xcsem != NULL) {
		for (;;) {
			kvb_result ret = kvb_compositor_semaphore_wait(xcsem, value, slice);
			if (ret == KVB_SUCCESS) {
				break;
			}
			if (ret != KVB_TIMEOUT) {
				U_LOG_E("Semaphore waiting failed!");
				break;
			}
			U_LOG_W("Waiting on client semaphore value '%llu' timed out > 100ms!", (unsigned long long)value);
			if (!os_thread_helper_is_running(&mc->wait_thread.oth) || multi_now(msc) - start >= limit) {
				finished = false;
				break;
			}
		}
		// The reference taken at commit is dropped here whatever the wait's outcome.
		kvb_compositor_semaphore_reference(&xcsem, NULL);
	}

	if (xcf != NULL && finished) {
		for (;;) {
			kvb_result ret = kvb_compositor_fence_wait(xcf, slice);
			if (ret == KVB_SUCCESS) {
				break;
			}
			if (ret != KVB_TIMEOUT) {
				U_LOG_E("Fence waiting failed!");
				break;
			}
			U_LOG_W("Waiting on client fence timed out > 100ms!");
			if (!os_thread_helper_is_running(&mc->wait_thread.oth) || multi_now(msc) - start >= limit) {
				finished = false;
				break;
			}
		}
	}

	// On success the fence is destroyed here and the caller goes on to schedule the frame.
	if (finished) {
		kvb_compositor_fence_destroy(&xcf);
		return true;
	}

	// failed_frames grows over the compositor's life and is only reported in this log line.
	mc->wait_thread.failed_frames++;
	U_LOG_E("Client GPU work of frame %" PRId64 " did not finish within %.0f ms: the frame is dropped (%u so far)",
	        frame_id, ns_to_ms(multi_now(msc) - start), mc->wait_thread.failed_frames);
	if (xcf != NULL) {
		// The GPU may still signal it: leave it alone rather than free it under the GPU.
		U_LOG_E("Leaking the fence of frame %" PRId64 " that the GPU still holds", frame_id);
	}
	return false;
}

static void *
waiter_run(void *ptr)
{
	struct multi_compositor *mc = ptr;
	struct multi_system_compositor *msc = mc->msc;
	struct os_thread_helper *oth = &mc->wait_thread.oth;
	pthread_setname_np(pthread_self(), "Multi Client Module: Waiter");

	// alive is set and broadcast under the helper's lock; multi_compositor_create waits for it
	// before it returns.
	os_thread_helper_lock(oth);
	mc->wait_thread.alive = true;
	waiter_broadcast_locked(mc);

	while (os_thread_helper_is_running_locked(oth)) {
		// With nothing handed over, the thread sleeps on the condition until a commit broadcasts
		// or a stop wakes it.
		if (mc->wait_thread.xcf == NULL && mc->wait_thread.xcsem == NULL) {
			os_thread_helper_wait_locked(oth);
			continue;
		}

		// The work is taken out of the hand-off fields and waiting is set, both under the lock, so
		// committers see the waiter as busy. The lock is then released for the GPU wait so that
		// commits and the stop request can take it.
		int64_t frame_id = mc->wait_thread.frame_id;
		struct kvb_compositor_fence *xcf = mc->wait_thread.xcf;
		struct kvb_compositor_semaphore *xcsem = mc->wait_thread.xcsem;
		uint64_t value = mc->wait_thread.value;
		mc->wait_thread.frame_id = -1;
		mc->wait_thread.xcf = NULL;
		mc->wait_thread.xcsem = NULL;
		mc->wait_thread.value = 0;
		mc->wait_thread.waiting = true;
		os_thread_helper_unlock(oth);

		// On success the pacer gets the GPU finish time and the frame moves from progress to
		// scheduled. This thread may sleep in wait_for_scheduled_free while an earlier frame is
		// still scheduled.
		if (wait_gpu_work(mc, frame_id, xcsem, value, xcf)) {
			os_mutex_lock(&msc->list_and_timing_lock);
			u_pa_mark_gpu_done(mc->upa, frame_id, multi_now(msc));
			os_mutex_unlock(&msc->list_and_timing_lock);
			wait_for_scheduled_free(mc);
		} else {
			// The frame never reaches the screen.
			os_mutex_lock(&msc->list_and_timing_lock);
			// The discarded frame's references are dropped and progress is emptied, under both
			// locks in the order list, then slot.
			u_pa_mark_discarded(mc->upa, frame_id, multi_now(msc));
			os_mutex_lock(&mc->slot_lock);
			slot_drop_references(&mc->progress);
			slot_reset(&mc->progress);
			os_mutex_unlock(&mc->slot_lock);
			os_mutex_unlock(&msc->list_and_timing_lock);
		}

		os_thread_helper_lock(oth);
		// Clearing waiting and waking blocked committers comes last, so no committer hands over or
		// begins a frame while this one's progress slot is still being moved.
		mc->wait_thread.waiting = false;
		if (mc->wait_thread.blocked) {
			mc->wait_thread.blocked = false;
			waiter_broadcast_locked(mc);
		}
	}

	os_thread_helper_unlock(oth);
	return NULL;
}

/*
 *
 * Forwarded operations.
 *
 */

static kvb_compositor *
wrapped(struct multi_compositor *mc)
{
	// Every per-client compositor forwards to the single native compositor that the system
	// compositor wraps. Swapchains, fences and semaphores made here belong to that compositor.
	return &mc->msc->xcn->base;
}

static kvb_result
mc_get_swapchain_create_properties(kvb_compositor *xc,
                                   const kvb_swapchain_create_info *info,
                                   kvb_swapchain_create_properties *out_props)
{
	return kvb_comp_get_swapchain_create_properties(wrapped(multi_compositor(xc)), info, out_props);
}

static kvb_result
mc_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	return kvb_comp_create_swapchain(wrapped(multi_compositor(xc)), info, out_xsc);
}

static kvb_result
mc_import_swapchain(kvb_compositor *xc,
                    const kvb_swapchain_create_info *info,
                    kvb_image_native *native_images,
                    uint32_t image_count,
                    kvb_swapchain **out_xsc)
{
	return kvb_comp_import_swapchain(wrapped(multi_compositor(xc)), info, native_images, image_count, out_xsc);
}

static kvb_result
mc_import_fence(kvb_compositor *xc, kvb_native_handle handle, struct kvb_compositor_fence **out_xcf)
{
	return kvb_comp_import_fence(wrapped(multi_compositor(xc)), handle, out_xcf);
}

static kvb_result
mc_create_semaphore(kvb_compositor *xc, kvb_native_handle *out_handle, struct kvb_compositor_semaphore **out_xcsem)
{
	return kvb_comp_create_semaphore(wrapped(multi_compositor(xc)), out_handle, out_xcsem);
}

static kvb_result
mc_get_display_refresh_rate(kvb_compositor *xc, float *out_hz)
{
	kvb_compositor *w = wrapped(multi_compositor(xc));
	// When the wrapped compositor lacks the operation, the rate reads 0 and the call reports not
	// supported. A rate request in the same case is dropped and still succeeds.
	if (w->get_display_refresh_rate == NULL) {
		*out_hz = 0.0f;
		return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}
	return kvb_comp_get_display_refresh_rate(w, out_hz);
}

static kvb_result
mc_request_display_refresh_rate(kvb_compositor *xc, float hz)
{
	kvb_compositor *w = wrapped(multi_compositor(xc));
	if (w->request_display_refresh_rate != NULL) {
		kvb_comp_request_display_refresh_rate(w, hz);
	}
	return KVB_SUCCESS;
}

static kvb_result
mc_request_display_mode(kvb_compositor *xc, bool enable_3d)
{
	(void)xc;
	(void)enable_3d;
	return KVB_SUCCESS;
}

static kvb_result
mc_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index, uint32_t second_value, uint32_t third_value)
{
	(void)xc;
	(void)mode_index;
	(void)second_value;
	(void)third_value;
	return KVB_SUCCESS;
}

static kvb_result
mc_set_thread_hint(kvb_compositor *xc, int32_t hint, int32_t thread_id)
{
	(void)xc;
	(void)hint;
	(void)thread_id;
	return KVB_SUCCESS;
}

/*
 *
 * Session.
 *
 */

static void
end_session_render_report(struct multi_compositor *mc)
{
	// A single attempt gives no warning; only repeated set-ups counted by
	// multi_compositor_init_session_render do. The count starts again at zero for the next
	// session.
	if (mc->session_render_attempts > 1) {
		U_LOG_W("Per-session rendering set-up failed %u times during the session; the session stayed on the "
		        "shared path",
		        mc->session_render_attempts);
	}
	mc->session_render_attempts = 0;
}

static kvb_result
mc_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	(void)info;
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	// A second begin on an active session changes nothing.
	if (mc->state.session_active) {
		return KVB_SUCCESS;
	}

	// The output path is taken from the session info at begin: an external window, a readback
	// callback or a shared texture. Any one of them means no window of its own is made.
	mc->external_window = mc->xsi.external_window_handle;
	mc->readback_callback = mc->xsi.readback_callback;
	mc->readback_userdata = mc->xsi.readback_userdata;
	mc->shared_texture = mc->xsi.shared_texture_handle;
	if (mc->external_window != NULL) {
		U_LOG_I("Session has external HWND %p, will use per-session rendering", mc->external_window);
	}
	if (mc->readback_callback != NULL) {
		U_LOG_I("Session has readback callback (Windows offscreen mode)");
	}
	if (mc->shared_texture != NULL) {
		U_LOG_I("Session has shared texture handle %p (Windows zero-copy mode)", mc->shared_texture);
	}

	if (mc->external_window == NULL && mc->readback_callback == NULL && mc->shared_texture == NULL) {
		uint32_t width = msc->base.info.display_pixel_width;
		uint32_t height = msc->base.info.display_pixel_height;
		// Without any of them, a window is made at the panel's desktop position, sized to the
		// display. 1920 x 1080 is used when either display dimension is 0. If the window fails,
		// that is logged and the session still begins.
		if (width == 0 || height == 0) {
			width = 1920;
			height = 1080;
		}
		U_LOG_W("No external HWND provided, creating self-owned window (%ux%u)", width, height);

		struct multi_window *window = NULL;
		void *hwnd = NULL;
		kvb_result ret = KVB_SUCCESS;
		if (msc->env.window->create(msc->env.ctx, width, height, msc->base.info.panel_desktop_x,
		                            msc->base.info.panel_desktop_y, &window, &hwnd, &ret)) {
			// owns_window records that external_window now holds this compositor's own handle, so
			// destroy_own_window knows to clear it.
			mc->own_window = window;
			mc->owns_window = true;
			mc->external_window = hwnd;
			U_LOG_W("Created self-owned window: HWND=%p", hwnd);
			if (mc->xsysd != NULL) {
				msc->env.window->set_system_devices(window, mc->xsysd);
			}
		} else {
			U_LOG_E("Failed to create self-owned window: %d", (int)ret);
		}
	}

	// The set-up attempt count restarts for the new session before the system compositor is told a
	// session is active.
	mc->session_render_attempts = 0;
	multi_system_compositor_update_session_status(msc, true);
	mc->state.session_active = true;
	return KVB_SUCCESS;
}

static void
destroy_own_window(struct multi_compositor *mc, const char *message)
{
	if (mc->own_window != NULL) {
		mc->msc->env.window->destroy(mc->own_window);
		mc->own_window = NULL;
		U_LOG_W("%s", message);
	}
	// Only a handle this compositor stored is cleared; an application's external window handle
	// stays.
	if (mc->owns_window) {
		mc->external_window = NULL;
	}
	mc->owns_window = false;
}

static kvb_result
mc_end_session(kvb_compositor *xc)
{
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	if (!mc->state.session_active) {
		return KVB_SUCCESS;
	}

	// session_active is cleared and the set-up report made under list_and_timing_lock, the lock
	// the pacing calls run under.
	os_mutex_lock(&msc->list_and_timing_lock);
	mc->state.session_active = false;
	end_session_render_report(mc);
	os_mutex_unlock(&msc->list_and_timing_lock);

	multi_system_compositor_update_session_status(msc, false);
	destroy_own_window(mc, "Destroyed self-owned window");
	// window_closed is reset so the next session can report its own window closing.
	mc->window_closed = false;
	return KVB_SUCCESS;
}

/*
 *
 * Frame timing.
 *
 */

static kvb_result
mc_predict_frame(kvb_compositor *xc,
                 int64_t *out_frame_id,
                 int64_t *out_wake_up_time_ns,
                 int64_t *out_predicted_gpu_time_ns,
                 int64_t *out_predicted_display_time_ns,
                 int64_t *out_predicted_display_period_ns)
{
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	os_mutex_lock(&msc->list_and_timing_lock);
	// The app pacer supplies frame id, wake-up time, display time and period. No GPU time is
	// predicted, so that output is always 0.
	u_pa_predict(mc->upa, multi_now(msc), out_frame_id, out_wake_up_time_ns, out_predicted_display_time_ns,
	             out_predicted_display_period_ns);
	os_mutex_unlock(&msc->list_and_timing_lock);
	*out_predicted_gpu_time_ns = 0;
	return KVB_SUCCESS;
}

static kvb_result
mc_mark_frame(kvb_compositor *xc, int64_t frame_id, uint32_t point, int64_t when_ns)
{
	(void)when_ns;
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	// Only the wake-up point is recorded, and with the current time rather than when_ns.
	if (point == U_TIMING_POINT_WAKE_UP) {
		os_mutex_lock(&msc->list_and_timing_lock);
		u_pa_mark_point(mc->upa, frame_id, U_TIMING_POINT_WAKE_UP, multi_now(msc));
		os_mutex_unlock(&msc->list_and_timing_lock);
	}
	return KVB_SUCCESS;
}

static kvb_result
mc_wait_frame(kvb_compositor *xc,
              int64_t *out_frame_id,
              int64_t *out_predicted_display_time_ns,
              int64_t *out_predicted_display_period_ns)
{
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	// A self-owned window that was closed or is no longer valid ends pacing. The exit request is
	// pushed once, because window_closed latches. Each call then returns frame id -1 at once,
	// without sleeping.
	if (mc->owns_window && (mc->window_closed || !msc->env.window->is_valid(mc->own_window))) {
		if (!mc->window_closed) {
			U_LOG_W("Self-owned window closed - requesting session exit");
			kvb_session_event xse = {0};
			xse.exit_request.type = KVB_SESSION_EVENT_EXIT_REQUEST;
			if (mc->xses != NULL) {
				kvb_session_event_sink_push(mc->xses, &xse);
			}
			mc->window_closed = true;
		}
		*out_frame_id = -1;
		*out_predicted_display_time_ns = multi_now(msc);
		*out_predicted_display_period_ns = 16666666;
		return KVB_SUCCESS;
	}

	int64_t frame_id = -1;
	int64_t wake_up_time_ns = 0;
	int64_t gpu_time_ns = 0;
	int64_t display_time_ns = 0;
	int64_t period_ns = 0;
	// Predict, sleep until the wake-up time, then mark the wake-up, so the pacer records when the
	// thread actually woke.
	mc_predict_frame(xc, &frame_id, &wake_up_time_ns, &gpu_time_ns, &display_time_ns, &period_ns);

	multi_sleep_until(msc, &mc->frame_sleeper, wake_up_time_ns);
	mc_mark_frame(xc, frame_id, U_TIMING_POINT_WAKE_UP, multi_now(msc));

	*out_frame_id = frame_id;
	*out_predicted_display_time_ns = display_time_ns;
	*out_predicted_display_period_ns = period_ns;
	return KVB_SUCCESS;
}

static kvb_result
mc_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	os_mutex_lock(&msc->list_and_timing_lock);
	u_pa_mark_point(mc->upa, frame_id, U_TIMING_POINT_BEGIN, multi_now(msc));
	os_mutex_unlock(&msc->list_and_timing_lock);
	return KVB_SUCCESS;
}

static kvb_result
mc_discard_frame(kvb_compositor *xc, int64_t frame_id)
{
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	os_mutex_lock(&msc->list_and_timing_lock);
	u_pa_mark_discarded(mc->upa, frame_id, multi_now(msc));
	os_mutex_unlock(&msc->list_and_timing_lock);
	return KVB_SUCCESS;
}

/*
 *
 * Layers.
 *
 */

static kvb_result
mc_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	os_mutex_lock(&msc->list_and_timing_lock);
	// The frame's delivery and display time reach the pacer before the waiter check.
	u_pa_mark_delivered(mc->upa, data->frame_id, multi_now(msc), data->display_time_ns);
	os_mutex_unlock(&msc->list_and_timing_lock);

	// progress is reused for this frame, and the waiter may still be moving the previous frame out
	// of it. Begin therefore waits until the waiter is idle and nothing is queued for it.
	os_thread_helper_lock(&mc->wait_thread.oth);
	wait_for_waiter_locked(mc);
	os_thread_helper_unlock(&mc->wait_thread.oth);

	// A frame begun and never committed leaves its references here.
	slot_drop_references(&mc->progress);
	slot_reset(&mc->progress);
	// After the reset the slot is marked active and holds a copy of the frame data, which is where
	// frame_id and display_time_ns are later read.
	mc->progress.active = true;
	mc->progress.data = *data;
	return KVB_SUCCESS;
}

static kvb_result
append_layer(struct multi_compositor *mc,
             kvb_device *xdev,
             kvb_swapchain *const xscs[],
             uint32_t swapchain_count,
             const kvb_layer_data *data)
{
	struct multi_layer_slot *slot = &mc->progress;
	// A full slot rejects the layer with an allocation error and leaves layer_count unchanged; the
	// frame's earlier layers stay.
	if (slot->layer_count >= MULTI_MAX_LAYERS) {
		U_LOG_E("Layer #%u of frame %" PRId64 " is beyond the %u layers a frame holds; dropped", slot->layer_count,
		        slot->data.frame_id, (unsigned)MULTI_MAX_LAYERS);
		return KVB_ERROR_ALLOCATION;
	}

	struct multi_layer_entry *entry = &slot->layers[slot->layer_count++];
	entry->xdev = xdev;
	for (uint32_t i = 0; i < KVB_ARRAY_SIZE(entry->xscs); i++) {
		// Every swapchain slot of the entry is set: the first swapchain_count take a reference and
		// the rest get NULL, so no stale reference survives.
		kvb_swapchain_reference(&entry->xscs[i], i < swapchain_count ? xscs[i] : NULL);
	}
	entry->data = *data;
	return KVB_SUCCESS;
}

static uint32_t
view_count_of(const kvb_layer_data *data)
{
	// view_count is capped at KVB_MAX_VIEWS so the per-view swapchain arrays sized by it are never
	// indexed past their end.
	return data->view_count > KVB_MAX_VIEWS ? KVB_MAX_VIEWS : data->view_count;
}

static kvb_result
mc_layer_projection(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	return append_layer(multi_compositor(xc), xdev, xsc, view_count_of(data), data);
}

static kvb_result
mc_layer_projection_depth(kvb_compositor *xc,
                          kvb_device *xdev,
                          kvb_swapchain *const xsc[],
                          kvb_swapchain *const d_xsc[],
                          const kvb_layer_data *data)
{
	uint32_t count = view_count_of(data);
	// Colour swapchains come first and depth swapchains follow: with 2 views the entry holds c0,
	// c1, d0, d1.
	kvb_swapchain *all[2 * KVB_MAX_VIEWS] = {0};
	for (uint32_t i = 0; i < count; i++) {
		all[i] = xsc[i];
		all[count + i] = d_xsc[i];
	}
	return append_layer(multi_compositor(xc), xdev, all, 2 * count, data);
}

static kvb_result
mc_layer_single(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	// Every single-image layer kind goes through here with one swapchain.
	kvb_swapchain *one[1] = {xsc};
	return append_layer(multi_compositor(xc), xdev, one, 1, data);
}

static kvb_result
mc_layer_passthrough(kvb_compositor *xc, kvb_device *xdev, const kvb_layer_data *data)
{
	// Passthrough layers carry no swapchain, so every slot of the entry is set to NULL.
	return append_layer(multi_compositor(xc), xdev, NULL, 0, data);
}

static kvb_result
mc_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	struct kvb_compositor_fence *xcf = NULL;
	// If the import fails, the sync handle is closed here and the frame goes on as if no handle
	// had been given.
	if (sync_handle != NULL) {
		kvb_result ret = kvb_comp_import_fence(wrapped(mc), sync_handle, &xcf);
		if (ret != KVB_SUCCESS) {
			CloseHandle((HANDLE)sync_handle);
			xcf = NULL;
		}
	}

	// With a fence, the GPU wait and scheduling move to the waiter and commit returns at once. It
	// first waits for the previous frame so the hand-off fields are free.
	if (xcf != NULL) {
		os_thread_helper_lock(&mc->wait_thread.oth);
		wait_for_waiter_locked(mc);
		mc->wait_thread.frame_id = mc->progress.data.frame_id;
		mc->wait_thread.xcf = xcf;
		waiter_broadcast_locked(mc);
		os_thread_helper_unlock(&mc->wait_thread.oth);
		return KVB_SUCCESS;
	}

	// Without a fence the GPU work counts as done now. The committing thread then moves progress
	// to scheduled itself, and may sleep while an earlier frame is pending.
	os_mutex_lock(&msc->list_and_timing_lock);
	u_pa_mark_gpu_done(mc->upa, mc->progress.data.frame_id, multi_now(msc));
	os_mutex_unlock(&msc->list_and_timing_lock);
	wait_for_scheduled_free(mc);
	return KVB_SUCCESS;
}

static kvb_result
mc_layer_commit_with_semaphore(kvb_compositor *xc, struct kvb_compositor_semaphore *xcsem, uint64_t value)
{
	struct multi_compositor *mc = multi_compositor(xc);

	os_thread_helper_lock(&mc->wait_thread.oth);
	wait_for_waiter_locked(mc);
	mc->wait_thread.frame_id = mc->progress.data.frame_id;
	// The waiter takes its own reference to the semaphore and drops it after the wait, so the
	// caller may release its own.
	kvb_compositor_semaphore_reference(&mc->wait_thread.xcsem, xcsem);
	mc->wait_thread.value = value;
	waiter_broadcast_locked(mc);
	os_thread_helper_unlock(&mc->wait_thread.oth);
	return KVB_SUCCESS;
}

/*
 *
 * Per-session set-up.
 *
 */

typedef BOOL(WINAPI *set_thread_dpi_awareness_context_fn)(void *context);

static void
set_thread_dpi_awareness(bool log)
{
	// SetThreadDpiAwarenessContext is looked up at run time. If user32 is not loaded or lacks the
	// function, the thread's awareness is left unchanged.
	HMODULE user32 = GetModuleHandleA("user32.dll");
	if (user32 == NULL) {
		return;
	}
	set_thread_dpi_awareness_context_fn fn =
	    (set_thread_dpi_awareness_context_fn)(void (*)(void))GetProcAddress(user32, "SetThreadDpiAwarenessContext");
	if (fn == NULL) {
		return;
	}
	// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
	fn((void *)(intptr_t)-4);
	if (log) {
		U_LOG_I("Set compositor thread DPI awareness to per-monitor aware v2");
	}
}

bool
multi_compositor_init_session_render(struct multi_compositor *mc)
{
	struct multi_system_compositor *msc = mc->msc;

	// The set-up is tried again every frame; its lines go out once per session.
	mc->session_render_attempts++;
	// Only the first attempt of a session logs. Later per-frame attempts stay silent and only add
	// to the count that end_session_render_report reads.
	const bool log = mc->session_render_attempts == 1;

	if (log) {
		U_LOG_W("init_session_render: window=%p readback=%p shared_texture=%p — initializing per-session rendering",
		        mc->external_window, mc->readback_callback, mc->shared_texture);
	}

	// Without a target service the set-up ends here and returns false.
	if (msc->target_service == NULL) {
		if (log) {
			U_LOG_E("No target service available for per-session rendering");
		}
		return false;
	}

	set_thread_dpi_awareness(log);

	if (log) {
		if (mc->readback_callback != NULL) {
			U_LOG_I("About to create offscreen readback comp_target");
		} else {
			U_LOG_I("About to create per-session comp_target for HWND %p", mc->external_window);
		}
	}

	// The target service of this system offers no operations.
	kvb_result ret = KVB_ERROR_DEVICE_CREATION_FAILED;
	void *target = NULL;

	if (log) {
		U_LOG_I("comp_target_service_create returned %d, target=%p", (int)ret, target);
		U_LOG_E("Failed to create per-session target: %d", (int)ret);
	}
	return false;
}

/*
 *
 * Creation and destruction.
 *
 */

static void
free_compositor(struct multi_compositor *mc)
{
	// Tears down in the reverse order of creation. It is also used on creation's failure paths
	// once the mutex and the thread helper exist.
	u_pa_destroy(&mc->upa);
	multi_sleeper_fini(&mc->frame_sleeper);
	multi_sleeper_fini(&mc->scheduled_sleeper);
	os_thread_helper_destroy(&mc->wait_thread.oth);
	os_mutex_destroy(&mc->slot_lock);
	free(mc);
}

static bool
any_bridge_client_locked(struct multi_system_compositor *msc)
{
	// Caller holds list_and_timing_lock. The scan looks through every slot for a client whose
	// session info sets bridge.
	for (uint32_t i = 0; i < MULTI_MAX_CLIENTS; i++) {
		if (msc->clients[i] != NULL && msc->clients[i]->xsi.bridge) {
			return true;
		}
	}
	return false;
}

static void
mc_destroy(kvb_compositor *xc)
{
	struct multi_compositor *mc = multi_compositor(xc);
	struct multi_system_compositor *msc = mc->msc;

	// A compositor destroyed during a session closes it the way end_session does.
	if (mc->state.session_active) {
		multi_system_compositor_update_session_status(msc, false);
		os_mutex_lock(&msc->list_and_timing_lock);
		mc->state.session_active = false;
		end_session_render_report(mc);
		os_mutex_unlock(&msc->list_and_timing_lock);
	}

	destroy_own_window(mc, "Destroyed self-owned window in compositor destroy");

	os_mutex_lock(&msc->list_and_timing_lock);
	// The client leaves the list before the bridge flag is recomputed, so its own bridge session
	// no longer counts. The flag stays true only while another bridge client remains.
	for (uint32_t i = 0; i < MULTI_MAX_CLIENTS; i++) {
		if (msc->clients[i] == mc) {
			msc->clients[i] = NULL;
		}
	}
	if (mc->xsi.bridge) {
		if (any_bridge_client_locked(msc)) {
			__atomic_store_n(&comp_multi_bridge_relay_active, true, __ATOMIC_SEQ_CST);
			qwerty_set_bridge_relay_active(true);
		} else {
			__atomic_store_n(&comp_multi_bridge_relay_active, false, __ATOMIC_SEQ_CST);
			qwerty_set_bridge_relay_active(false);
			U_LOG_W("Bridge relay session disconnected — legacy sessions revert to compromise scaling");
		}
	}
	os_mutex_unlock(&msc->list_and_timing_lock);

	// The waiter is stopped and joined before the leftover hand-off is released, so it is never
	// waiting on a fence or semaphore while that object is freed.
	os_thread_helper_stop_and_wait(&mc->wait_thread.oth);

	// Whatever the waiter did not take.
	kvb_compositor_fence_destroy(&mc->wait_thread.xcf);
	kvb_compositor_semaphore_reference(&mc->wait_thread.xcsem, NULL);

	// All three slots are cleared under list_and_timing_lock. An active slot is reported retired
	// and its references dropped before free_compositor destroys the pacer.
	os_mutex_lock(&msc->list_and_timing_lock);
	int64_t now = multi_now(msc);
	multi_layer_slot_clear(mc, &mc->progress, now);
	multi_layer_slot_clear(mc, &mc->scheduled, now);
	multi_layer_slot_clear(mc, &mc->delivered, now);
	os_mutex_unlock(&msc->list_and_timing_lock);

	free_compositor(mc);
}

static void
fill_operations(kvb_compositor *xc)
{
	xc->get_swapchain_create_properties = mc_get_swapchain_create_properties;
	xc->create_swapchain = mc_create_swapchain;
	xc->import_swapchain = mc_import_swapchain;
	xc->import_fence = mc_import_fence;
	xc->create_semaphore = mc_create_semaphore;
	xc->begin_session = mc_begin_session;
	xc->end_session = mc_end_session;
	xc->predict_frame = mc_predict_frame;
	xc->mark_frame = mc_mark_frame;
	xc->wait_frame = mc_wait_frame;
	xc->begin_frame = mc_begin_frame;
	xc->discard_frame = mc_discard_frame;
	xc->layer_begin = mc_layer_begin;
	xc->layer_projection = mc_layer_projection;
	xc->layer_projection_depth = mc_layer_projection_depth;
	// Quad, cube, cylinder, both equirect, window-space and local 2D layers each store one
	// swapchain. Zone 3D layers are stored as projection layers.
	xc->layer_quad = mc_layer_single;
	xc->layer_cube = mc_layer_single;
	xc->layer_cylinder = mc_layer_single;
	xc->layer_equirect1 = mc_layer_single;
	xc->layer_equirect2 = mc_layer_single;
	xc->layer_passthrough = mc_layer_passthrough;
	xc->layer_window_space = mc_layer_single;
	xc->layer_local_2d = mc_layer_single;
	xc->layer_zone_3d = mc_layer_projection;
	xc->layer_commit = mc_layer_commit;
	xc->layer_commit_with_semaphore = mc_layer_commit_with_semaphore;
	xc->get_display_refresh_rate = mc_get_display_refresh_rate;
	xc->request_display_refresh_rate = mc_request_display_refresh_rate;
	xc->request_display_mode = mc_request_display_mode;
	xc->request_rendering_mode = mc_request_rendering_mode;
	xc->destroy = mc_destroy;
	xc->set_thread_hint = mc_set_thread_hint;
}

kvb_result
multi_compositor_create(struct multi_system_compositor *msc,
                        const kvb_session_info *xsi,
                        kvb_session_event_sink *xses,
                        kvb_compositor_native **out_xcn)
{
	if (msc->base.info.create_native_compositor_hook != NULL) {
		msc->base.info.create_native_compositor_hook(&msc->base.info, xsi, xses, out_xcn);
	}

	struct multi_compositor *mc = calloc(1, sizeof(*mc));
	if (mc == NULL) {
		return KVB_ERROR_ALLOCATION;
	}

	fill_operations(&mc->base.base);
	mc->msc = msc;
	mc->xses = xses;
	mc->xsi = *xsi;
	mc->is_3d = true;
	mc->saved_mode_index = 1;
	// Starts with nothing handed to the waiter and all three slots empty.
	mc->wait_thread.frame_id = -1;
	slot_reset(&mc->progress);
	slot_reset(&mc->scheduled);
	slot_reset(&mc->delivered);

	// A failure before the thread helper exists frees by hand, because free_compositor also tears
	// down the helper, the sleepers and the pacer.
	if (os_mutex_init(&mc->slot_lock) != 0) {
		free(mc);
		return KVB_ERROR_THREADING_INIT_FAILURE;
	}
	if (os_thread_helper_init(&mc->wait_thread.oth) != 0) {
		os_mutex_destroy(&mc->slot_lock);
		free(mc);
		return KVB_ERROR_THREADING_INIT_FAILURE;
	}
	// The compositor info is copied from the wrapped native compositor.
	mc->base.base.info = msc->xcn->base.info;
	multi_sleeper_init(&mc->frame_sleeper);
	multi_sleeper_init(&mc->scheduled_sleeper);

	kvb_result ret = u_paf_create(msc->upaf, &mc->upa);
	if (ret != KVB_SUCCESS || mc->upa == NULL) {
		free_compositor(mc);
		return ret != KVB_SUCCESS ? ret : KVB_ERROR_ALLOCATION;
	}

	os_mutex_lock(&msc->list_and_timing_lock);
	// Takes the first free client slot; MULTI_MAX_CLIENTS remains the value when none is found.
	uint32_t slot = MULTI_MAX_CLIENTS;
	for (uint32_t i = 0; i < MULTI_MAX_CLIENTS; i++) {
		if (msc->clients[i] == NULL) {
			slot = i;
			break;
		}
	}

	if (slot == MULTI_MAX_CLIENTS) {
		os_mutex_unlock(&msc->list_and_timing_lock);
		// The name field need not hold a terminator: read at most its size.
		char name[sizeof(xsi->application_name) + 1];
		size_t length = strnlen(xsi->application_name, sizeof(xsi->application_name));
		memcpy(name, xsi->application_name, length);
		name[length] = '\0';
		U_LOG_E("comp_multi: all %d client slots (MULTI_MAX_CLIENTS) in use, refusing session for '%s'",
		        MULTI_MAX_CLIENTS, length > 0 ? name : "(unnamed)");
		free_compositor(mc);
		return MULTI_RESULT_NO_FREE_SLOT;
	}

	msc->clients[slot] = mc;
	if (xsi->bridge) {
		__atomic_store_n(&comp_multi_bridge_relay_active, true, __ATOMIC_SEQ_CST);
		qwerty_set_bridge_relay_active(true);
		U_LOG_W("Bridge relay session connected — legacy sessions use mode-native tile layout");
	}
	// The new pacer starts from the system's last display timings, read under the lock that guards
	// them.
	u_pa_info(mc->upa, msc->last_timings.predicted_display_time_ns, msc->last_timings.predicted_display_period_ns,
	          msc->last_timings.diff_ns);
	os_mutex_unlock(&msc->list_and_timing_lock);

	int start = os_thread_helper_start(&mc->wait_thread.oth, waiter_run, mc);
	// A failed start undoes the registration: the slot is freed, and the bridge flag is cleared if
	// no other bridge client is left.
	if (start != 0) {
		U_LOG_E("Could not start the \"Multi Client Module: Waiter\" thread: %d", start);
		os_mutex_lock(&msc->list_and_timing_lock);
		msc->clients[slot] = NULL;
		if (xsi->bridge && !any_bridge_client_locked(msc)) {
			__atomic_store_n(&comp_multi_bridge_relay_active, false, __ATOMIC_SEQ_CST);
			qwerty_set_bridge_relay_active(false);
		}
		os_mutex_unlock(&msc->list_and_timing_lock);
		free_compositor(mc);
		return KVB_ERROR_THREADING_INIT_FAILURE;
	}

	os_thread_helper_lock(&mc->wait_thread.oth);
	// The caller gets the compositor only after the waiter has set alive, so the thread is running
	// before the first commit.
	while (!mc->wait_thread.alive) {
		os_thread_helper_wait_locked(&mc->wait_thread.oth);
	}
	os_thread_helper_unlock(&mc->wait_thread.oth);

	*out_xcn = &mc->base;
	return KVB_SUCCESS;
}
