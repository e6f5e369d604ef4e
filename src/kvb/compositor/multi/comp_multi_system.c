// The multi-client system compositor: one main loop ("Multi Client Module")
// paces the wrapped native compositor, picks up the newest completed frame of
// every client and submits the layers of the visible ones, ordered by
// z-order, as one frame of the wrapped compositor.
#include "comp_multi_private.h"

#include "os_time.h"
#include "qwerty_device.h"
#include "u_debug.h"
#include "u_log_limited.h"
#include "u_logging.h"

#include <windows.h>
#include <timeapi.h>

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * Environment: clock and sleeps.
 *
 */

int64_t
multi_sleep_length_ns(int64_t now_ns, int64_t deadline_ns)
{
	// Deadlines less than 1 ms ahead, or already past, give 0. For example, now 10 ms and deadline
	// 10.5 ms gives 0, while a deadline of 26 ms gives 16 ms.
	int64_t remaining = deadline_ns - now_ns;
	if (remaining < U_TIME_1MS_IN_NS) {
		return 0;
	}
	return remaining;
}

int64_t
multi_sleep_due_time_100ns(int64_t length_ns)
{
	// A negative due time makes the waitable timer relative, counted in 100-ns units. Integer
	// division drops the remainder, so 16,000,050 ns becomes -160,000.
	return -(length_ns / 100);
}

int
multi_sleeper_init(struct multi_sleeper *sleeper)
{
	// Makes an unnamed manual-reset timer. On failure the Windows error code is returned and the
	// timer stays NULL, which makes env_sleep_ns fall back to Sleep.
	sleeper->timer = CreateWaitableTimerA(NULL, TRUE, NULL);
	return sleeper->timer == NULL ? (int)GetLastError() : 0;
}

void
multi_sleeper_fini(struct multi_sleeper *sleeper)
{
	// Both NULL and INVALID_HANDLE_VALUE count as no timer. Resetting to NULL afterwards makes a
	// second fini do nothing.
	if (sleeper->timer != NULL && sleeper->timer != INVALID_HANDLE_VALUE) {
		CloseHandle((HANDLE)sleeper->timer);
	}
	sleeper->timer = NULL;
}

static int64_t
env_now(void *ctx)
{
	(void)ctx;
	return os_monotonic_get_ns();
}

static void
env_sleep_ns(void *ctx, struct multi_sleeper *sleeper, int64_t length)
{
	(void)ctx;
	if (length <= 0) {
		return;
	}

	// Raises the system timer resolution to 1 ms only for this wait. It is paired with
	// timeEndPeriod on both the timer path and the Sleep path.
	timeBeginPeriod(1);

	bool waited = false;
	HANDLE timer = (HANDLE)sleeper->timer;
	if (timer != NULL && timer != INVALID_HANDLE_VALUE) {
		LARGE_INTEGER due;
		due.QuadPart = multi_sleep_due_time_100ns(length);
		// If the timer cannot be armed, waited stays false and the whole-millisecond Sleep below
		// is used instead.
		if (SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE)) {
			WaitForSingleObject(timer, INFINITE);
			waited = true;
		}
	}
	if (!waited) {
		// The fallback truncates to whole milliseconds, so 2.7 ms sleeps 2 ms. The clamp keeps a
		// huge length below INFINITE, so it never turns into an endless wait.
		int64_t ms = length / U_TIME_1MS_IN_NS;
		Sleep(ms >= (int64_t)INFINITE ? INFINITE - 1 : (DWORD)ms);
	}

	timeEndPeriod(1);
}

// The default environment uses the real clock, waitable timers, the D3D11 output window and its
// own main-loop thread, and bounds GPU waits with a 100 ms slice and a 2 s limit.
const struct multi_env multi_env_default = {
    .now = env_now,
    .sleep_ns = env_sleep_ns,
    .window = &multi_window_ops_d3d11,
    .ctx = NULL,
    .start_thread = true,
    .gpu_wait_slice_ns = MULTI_GPU_WAIT_SLICE_NS,
    .gpu_wait_limit_ns = MULTI_GPU_WAIT_LIMIT_NS,
};

int64_t
multi_now(struct multi_system_compositor *msc)
{
	return msc->env.now(msc->env.ctx);
}

void
multi_sleep_until(struct multi_system_compositor *msc, struct multi_sleeper *sleeper, int64_t deadline_ns)
{
	// Lengths under 1 ms are dropped here, so an environment's sleep_ns is never asked for them by
	// this path.
	int64_t length = multi_sleep_length_ns(multi_now(msc), deadline_ns);
	if (length <= 0) {
		return;
	}
	msc->env.sleep_ns(msc->env.ctx, sleeper, length);
}

void
multi_sleep_for(struct multi_system_compositor *msc, struct multi_sleeper *sleeper, int64_t length_ns)
{
	// Unlike multi_sleep_until, there is no 1-ms floor here. The default env_sleep_ns returns at
	// once when length_ns is 0 or less.
	msc->env.sleep_ns(msc->env.ctx, sleeper, length_ns);
}

/*
 *
 * Session state.
 *
 */

static void
begin_native_session(struct multi_system_compositor *msc)
{
	kvb_begin_session_info info = {.view_type = KVB_VIEW_TYPE_STEREO};
	// The wrapped compositor's native session always begins with the stereo view type, whatever
	// view types the clients use.
	kvb_comp_begin_session(&msc->xcn->base, &info);
}

// With oth held.
static void
update_session_state_locked(struct multi_system_compositor *msc)
{
	// The count is narrowed to 32 bits only for the log messages below.
	uint32_t active = (uint32_t)msc->sessions.active_count;

	switch (msc->sessions.state) {
	// A warm start begins the native session even with no clients, then goes to STOPPING. The next
	// pass then either resumes RUNNING, if clients have arrived, or ends the session.
	case MULTI_STATE_WARM_START:
		U_LOG_I("Doing warm start, %u active app session(s).", active);
		begin_native_session(msc);
		msc->sessions.state = MULTI_STATE_STOPPING;
		break;
	case MULTI_STATE_STOPPED:
		// STOPPED changes only when a client is active. Until then, step produces no frame and the
		// loop waits.
		if (active > 0) {
			U_LOG_I("Started native session, %u active app session(s).", active);
			begin_native_session(msc);
			msc->sessions.state = MULTI_STATE_RUNNING;
		}
		break;
	case MULTI_STATE_RUNNING:
		// RUNNING never ends the native session directly; it passes through STOPPING. Because
		// frames are produced in every state but STOPPED, one more frame goes out before the next
		// pass ends the session.
		if (active == 0) {
			U_LOG_D("Stopping native session, %u active app session(s).", active);
			msc->sessions.state = MULTI_STATE_STOPPING;
		}
		break;
	case MULTI_STATE_STOPPING:
		// A client that arrives while STOPPING resumes the native session that is still open,
		// without ending and beginning it again.
		if (active > 0) {
			U_LOG_D("Restarting native session, %u active app session(s).", active);
			msc->sessions.state = MULTI_STATE_RUNNING;
		} else {
			U_LOG_I("Stopped native session, %u active app session(s).", active);
			kvb_comp_end_session(&msc->xcn->base);
			msc->sessions.state = MULTI_STATE_STOPPED;
		}
		break;
	default:
		// An unknown state is forced to STOPPING, so the next pass settles on RUNNING or STOPPED.
		U_LOG_E("Got invalid state %u", msc->sessions.state);
		msc->sessions.state = MULTI_STATE_STOPPING;
		break;
	}
}

void
multi_system_compositor_update_session_status(struct multi_system_compositor *msc, bool active)
{
	// active_count shares the oth mutex with the state. Only a beginning session signals, because
	// only a STOPPED loop sleeps on the helper. The decrement stops at 0, so an unmatched end
	// cannot wrap the unsigned count.
	os_thread_helper_lock(&msc->oth);
	if (active) {
		msc->sessions.active_count++;
		os_thread_helper_signal_locked(&msc->oth);
	} else if (msc->sessions.active_count > 0) {
		msc->sessions.active_count--;
	}
	os_thread_helper_unlock(&msc->oth);
}

/*
 *
 * Layer transfer.
 *
 */

static bool
has_window_inputs(const struct multi_compositor *mc)
{
	// This is the same three-handle test that multi_system_request_display_mode_any uses to decide
	// which clients take a 2D/3D switch.
	return mc->external_window != NULL || mc->readback_callback != NULL || mc->shared_texture != NULL;
}

// "Unhandled layer type" once per type.
static void
log_unhandled_layer_type(struct multi_system_compositor *msc, uint32_t type)
{
	// Types 0 to 63 each have their own bit. All types of 64 or more share unhandled_other, so
	// only the first of them is ever logged; for example, after type 70 is logged, type 90 is
	// silent.
	if (type < 64) {
		uint64_t bit = 1ull << type;
		if ((msc->unhandled_layer_types & bit) != 0) {
			return;
		}
		msc->unhandled_layer_types |= bit;
	} else {
		if (msc->unhandled_other) {
			return;
		}
		msc->unhandled_other = true;
	}
	U_LOG_E("Unhandled layer type '%i'!", (int)type);
}

static bool
views_present(struct multi_layer_entry *entry, uint32_t first, uint32_t count)
{
	// Checks count consecutive entries starting at first. For depth layers, colour views occupy
	// 0..n-1 and depth views n..2n-1.
	for (uint32_t i = 0; i < count; i++) {
		if (entry->xscs[first + i] == NULL) {
			return false;
		}
	}
	return true;
}

typedef kvb_result (*single_layer_fn)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data);

static void
submit_single(struct multi_layer_entry *entry, uint32_t index, const char *name, single_layer_fn fn, kvb_compositor *xc)
{
	// A target compositor without this layer function drops the layer without a log.
	if (fn == NULL) {
		return;
	}
	// Single-view layer types use only the first swapchain entry.
	if (entry->xscs[0] == NULL) {
		U_LOG_E("Invalid swapchain for layer #%u '%s'!", index, name);
		return;
	}
	if (entry->xdev == NULL) {
		U_LOG_E("Invalid xdev for layer #%u '%s'!", index, name);
		return;
	}
	fn(xc, entry->xdev, entry->xscs[0], &entry->data);
}

static void
submit_layer(struct multi_system_compositor *msc, struct multi_compositor *mc, uint32_t index, struct multi_layer_entry *entry)
{
	kvb_compositor *xc = &msc->xcn->base;
	const kvb_layer_data *data = &entry->data;
	// view_count is clamped to KVB_MAX_VIEWS so that view_count + i stays inside xscs, which holds
	// 2 * KVB_MAX_VIEWS entries. For example, with 2 views the depth swapchains are xscs[2] and
	// xscs[3].
	uint32_t view_count = data->view_count > KVB_MAX_VIEWS ? KVB_MAX_VIEWS : data->view_count;

	switch (data->type) {
	case KVB_LAYER_PROJECTION:
	case KVB_LAYER_PROJECTION_DEPTH: {
		bool depth = data->type == KVB_LAYER_PROJECTION_DEPTH;
		if (!views_present(entry, 0, view_count) || (depth && !views_present(entry, view_count, view_count))) {
			U_LOG_E("Invalid swap chain for projection layer #%u!", index);
			return;
		}
		if (entry->xdev == NULL) {
			U_LOG_E("Invalid xdev for projection layer #%u!", index);
			return;
		}
		// A client shown in 2D hands on only its first view.
		kvb_layer_data mono;
		// A local copy is modified, so the client's delivered layer data keeps its full view
		// count. Only view_count changes; the swapchain arrays are still passed whole.
		if (!mc->is_3d && view_count > 1) {
			mono = *data;
			mono.view_count = 1;
			data = &mono;
		}
		if (depth) {
			// The depth swapchains start right after the colour views, matching the entry layout.
			kvb_comp_layer_projection_depth(xc, entry->xdev, entry->xscs, entry->xscs + view_count, data);
		} else {
			kvb_comp_layer_projection(xc, entry->xdev, entry->xscs, data);
		}
		return;
	}
	case KVB_LAYER_QUAD: submit_single(entry, index, "quad", xc->layer_quad, xc); return;
	case KVB_LAYER_CUBE: submit_single(entry, index, "cube", xc->layer_cube, xc); return;
	case KVB_LAYER_CYLINDER: submit_single(entry, index, "cylinder", xc->layer_cylinder, xc); return;
	case KVB_LAYER_EQUIRECT1: submit_single(entry, index, "equirect1", xc->layer_equirect1, xc); return;
	case KVB_LAYER_EQUIRECT2: submit_single(entry, index, "equirect2", xc->layer_equirect2, xc); return;
	case KVB_LAYER_PASSTHROUGH:
		if (xc->layer_passthrough == NULL) {
			return;
		}
		if (entry->xdev == NULL) {
			U_LOG_E("Invalid xdev for passthrough layer #%u!", index);
			return;
		}
		kvb_comp_layer_passthrough(xc, entry->xdev, data);
		return;
	// Local-2D layers are never handed to the wrapped compositor.
	case KVB_LAYER_LOCAL_2D: return;
	case KVB_LAYER_ZONE_3D:
		if (xc->layer_zone_3d == NULL) {
			U_LOG_ONCE_W("Zone-3D layers are not consumed by the target compositor — dropping (one-time warning)");
			return;
		}
		if (!views_present(entry, 0, view_count)) {
			U_LOG_E("Invalid swap chain for zone-3D layer #%u!", index);
			return;
		}
		if (entry->xdev == NULL) {
			U_LOG_E("Invalid xdev for zone-3D layer #%u!", index);
			return;
		}
		kvb_comp_layer_zone_3d(xc, entry->xdev, entry->xscs, data);
		return;
	// Unknown types are reported once each through the bitmask and never submitted.
	default: log_unhandled_layer_type(msc, data->type); return;
	}
}

static kvb_device *
client_head(const struct multi_compositor *mc)
{
	// Without system devices there is no head, and callers then skip mode handling and the is_3d
	// refresh.
	if (mc->xsysd == NULL) {
		return NULL;
	}
	return mc->xsysd->static_roles.head;
}

// Keyboard switches of the display mode and the rendering mode.
static void
handle_keyboard_modes(struct multi_system_compositor *msc, struct multi_compositor *mc)
{
	kvb_system_devices *xsysd = mc->xsysd;
	kvb_device *head = client_head(mc);

	bool force_2d = false;
	if (qwerty_check_display_mode_toggle(xsysd->xdevs, (size_t)xsysd->xdev_count, &force_2d) && head != NULL &&
	    head->hmd != NULL) {
		if (force_2d) {
			// Going to 2D remembers the current mode index and picks the first mode without
			// hardware 3D; if none exists, the mode stays unchanged. Going back restores the saved
			// index only when it is 0 or more and within rendering_mode_count.
			mc->saved_mode_index = (int32_t)head->hmd->current_rendering_mode;
			for (uint32_t i = 0; i < head->rendering_mode_count; i++) {
				if (!head->rendering_modes[i].hardware_display_3d) {
					head->hmd->current_rendering_mode = i;
					break;
				}
			}
		} else if (mc->saved_mode_index >= 0 && (uint32_t)mc->saved_mode_index < head->rendering_mode_count) {
			head->hmd->current_rendering_mode = (uint32_t)mc->saved_mode_index;
		}
		// The display-mode request is made on the client's own compositor on every toggle, even
		// when no rendering mode index changed.
		kvb_comp_request_display_mode(&mc->base.base, !force_2d);
	}

	// When legacy_compromise is set, rendering-mode keys are ignored. Otherwise the chosen mode is
	// written as property 0 of the head.
	if (!msc->base.info.legacy_compromise) {
		uint32_t mode = 0;
		if (qwerty_check_rendering_mode_change(xsysd->xdevs, (size_t)xsysd->xdev_count, &mode) && head != NULL &&
		    head->set_property != NULL) {
			head->set_property(head, 0, (int32_t)mode);
		}
	}
}

static void
transfer_layers_locked(struct multi_system_compositor *msc, int64_t display_time_ns, int64_t system_frame_id)
{
	// One timestamp is used for every retire and latch in this frame.
	int64_t now = multi_now(msc);

	struct multi_compositor *list[MULTI_MAX_CLIENTS];
	uint32_t count = 0;

	for (uint32_t i = 0; i < MULTI_MAX_CLIENTS; i++) {
		struct multi_compositor *mc = msc->clients[i];
		if (mc == NULL) {
			continue;
		}

		// The per-session set-up is retried every frame until it succeeds, the session ends, the
		// window inputs go, or the window is closed.
		if (mc->state.session_active && has_window_inputs(mc) && !mc->session_render_initialized &&
		    !mc->window_closed) {
			multi_compositor_init_session_render(mc);
		}

		// The scheduled frame is moved into delivered first, if it is due for this display time,
		// so the checks below see this frame's state.
		multi_compositor_deliver_scheduled(mc, display_time_ns);

		if (!mc->delivered.active) {
			continue;
		}
		// An invisible client's delivered frame is retired instead of being held, which releases
		// its swapchain references.
		if (!mc->state.visible) {
			multi_compositor_retire_delivered_locked(mc, now);
			continue;
		}
		if (!mc->state.session_active) {
			U_LOG_W("Session is visible but not active.");
			multi_compositor_retire_delivered_locked(mc, now);
			continue;
		}
		// Only latched clients reach the list. Latching ties their delivered frame to the wrapped
		// compositor's frame id.
		multi_compositor_latch_frame_locked(mc, now, system_frame_id);
		list[count++] = mc;
	}

	// Ascending z-order; equal z-orders keep slot order.
	for (uint32_t i = 1; i < count; i++) {
		struct multi_compositor *mc = list[i];
		uint32_t j = i;
		while (j > 0 && list[j - 1]->state.z_order > mc->state.z_order) {
			list[j] = list[j - 1];
			j--;
		}
		list[j] = mc;
	}

	// The blend mode comes from the first focused client in z-order, otherwise from the first
	// visible one. With an empty list it stays opaque.
	uint32_t blend_mode = KVB_BLEND_MODE_OPAQUE;
	bool have_blend = false;
	for (uint32_t i = 0; i < count && !have_blend; i++) {
		if (list[i]->state.focused) {
			blend_mode = list[i]->delivered.data.env_blend_mode;
			have_blend = true;
		}
	}
	// Every listed client passed the visibility check, so this picks list[0] whenever none is
	// focused.
	for (uint32_t i = 0; i < count && !have_blend; i++) {
		if (list[i]->state.visible) {
			blend_mode = list[i]->delivered.data.env_blend_mode;
			have_blend = true;
		}
	}

	kvb_layer_frame_data frame = {
	    .frame_id = system_frame_id,
	    .display_time_ns = display_time_ns,
	    .env_blend_mode = blend_mode,
	};
	kvb_comp_layer_begin(&msc->xcn->base, &frame);

	// Keyboard switches are handled for at most one client per frame: the lowest-z one that has
	// system devices and no per-session set-up.
	for (uint32_t i = 0; i < count; i++) {
		struct multi_compositor *mc = list[i];
		if (mc->xsysd != NULL && !mc->session_render_initialized) {
			handle_keyboard_modes(msc, mc);
			break;
		}
	}

	for (uint32_t i = 0; i < count; i++) {
		struct multi_compositor *mc = list[i];
		// Clients with a successful per-session set-up submit nothing into the shared frame.
		if (mc->session_render_initialized) {
			continue;
		}
		kvb_device *head = client_head(mc);
		// is_3d is refreshed from the head's current rendering mode before submission, overriding
		// any value set by multi_system_request_display_mode_any. The range check guards the index
		// into rendering_modes.
		if (head != NULL && head->hmd != NULL && head->hmd->current_rendering_mode < head->rendering_mode_count) {
			mc->is_3d = head->rendering_modes[head->hmd->current_rendering_mode].hardware_display_3d;
		}
		for (uint32_t l = 0; l < mc->delivered.layer_count; l++) {
			submit_layer(msc, mc, l, &mc->delivered.layers[l]);
		}
	}
}

// Per-session render targets would come from the target service; the
// service this system has offers no Vulkan device for them.
static void
render_per_session_clients_locked(struct multi_system_compositor *msc)
{
	// Logs once per system compositor, and only when a target service was given.
	if (msc->target_service == NULL || msc->per_session_logged) {
		return;
	}
	msc->per_session_logged = true;
	U_LOG_E("[per-session] No Vulkan bundle available from target service");
}

/*
 *
 * Main loop.
 *
 */

static void
produce_frame(struct multi_system_compositor *msc)
{
	kvb_compositor *xc = &msc->xcn->base;

	int64_t frame_id = -1;
	int64_t wake_up_time_ns = 0;
	int64_t gpu_time_ns = 0;
	int64_t display_time_ns = 0;
	int64_t period_ns = 0;
	// The prediction gives the wake-up and display times. frame_id is recorded before any lock is
	// taken.
	kvb_comp_predict_frame(xc, &frame_id, &wake_up_time_ns, &gpu_time_ns, &display_time_ns, &period_ns);
	msc->frame_id = frame_id;

	// The predicted display time is published to every client before the sleep and again after
	// wake-up. Locks are taken in the order list_and_timing_lock, then slot_lock.
	os_mutex_lock(&msc->list_and_timing_lock);
	for (uint32_t i = 0; i < MULTI_MAX_CLIENTS; i++) {
		struct multi_compositor *mc = msc->clients[i];
		if (mc != NULL) {
			os_mutex_lock(&mc->slot_lock);
			mc->slot_next_frame_display = display_time_ns;
			os_mutex_unlock(&mc->slot_lock);
		}
	}
	os_mutex_unlock(&msc->list_and_timing_lock);

	// The sleep is skipped when the wake-up time is less than 1 ms away.
	multi_sleep_until(msc, &msc->frame_sleeper, wake_up_time_ns);
	kvb_comp_mark_frame(xc, frame_id, U_TIMING_POINT_WAKE_UP, multi_now(msc));

	int64_t now = multi_now(msc);
	// diff_ns is how far ahead the display is at wake-up. For example, display at 116 ms and
	// wake-up at 104 ms gives 12 ms, which is passed to each app pacer and kept in last_timings.
	int64_t diff_ns = display_time_ns - now;

	os_mutex_lock(&msc->list_and_timing_lock);
	for (uint32_t i = 0; i < MULTI_MAX_CLIENTS; i++) {
		struct multi_compositor *mc = msc->clients[i];
		if (mc == NULL) {
			continue;
		}
		u_pa_info(mc->upa, display_time_ns, period_ns, diff_ns);
		os_mutex_lock(&mc->slot_lock);
		mc->slot_next_frame_display = display_time_ns;
		os_mutex_unlock(&mc->slot_lock);
	}
	msc->last_timings.predicted_display_time_ns = display_time_ns;
	msc->last_timings.predicted_display_period_ns = period_ns;
	msc->last_timings.diff_ns = diff_ns;
	os_mutex_unlock(&msc->list_and_timing_lock);

	// Layers are transferred under the list lock, so clients cannot be added or removed mid-frame.
	// The commit below runs outside it, with no sync handle.
	kvb_comp_begin_frame(xc, frame_id);

	os_mutex_lock(&msc->list_and_timing_lock);
	transfer_layers_locked(msc, display_time_ns, frame_id);
	os_mutex_unlock(&msc->list_and_timing_lock);

	kvb_comp_layer_commit(xc, NULL);

	os_mutex_lock(&msc->list_and_timing_lock);
	render_per_session_clients_locked(msc);
	os_mutex_unlock(&msc->list_and_timing_lock);
}

bool
multi_system_compositor_step(struct multi_system_compositor *msc)
{
	os_thread_helper_lock(&msc->oth);
	update_session_state_locked(msc);
	// The decision is made under oth, but the frame is produced after unlocking, so session begins
	// and ends do not wait on a frame.
	bool produce = msc->sessions.state != MULTI_STATE_STOPPED;
	os_thread_helper_unlock(&msc->oth);

	if (produce) {
		produce_frame(msc);
	}
	return produce;
}

// The end of the loop: a native session still open is ended.
static void
main_loop_shutdown_locked(struct multi_system_compositor *msc)
{
	// Only RUNNING and STOPPING hold an open native session. Other states leave the wrapped
	// compositor alone.
	if (msc->sessions.state == MULTI_STATE_RUNNING || msc->sessions.state == MULTI_STATE_STOPPING) {
		U_LOG_I("Stopped native session, shutting down.");
		kvb_comp_end_session(&msc->xcn->base);
		msc->sessions.state = MULTI_STATE_STOPPED;
	}
}

static void *
multi_main_loop(void *ptr)
{
	struct multi_system_compositor *msc = ptr;
	pthread_setname_np(pthread_self(), "Multi Client Module");

	os_thread_helper_lock(&msc->oth);
	// oth stays held between passes. In STOPPED the loop waits on the helper, which
	// update_session_status signals when a session begins.
	while (os_thread_helper_is_running_locked(&msc->oth)) {
		update_session_state_locked(msc);
		if (msc->sessions.state == MULTI_STATE_STOPPED) {
			os_thread_helper_wait_locked(&msc->oth);
			continue;
		}
		// oth is released for the frame, so status updates can go in and the next pass sees them.
		os_thread_helper_unlock(&msc->oth);

		produce_frame(msc);

		os_thread_helper_lock(&msc->oth);
	}
	// Once the helper stops running, any open native session is ended on this thread, under oth.
	main_loop_shutdown_locked(msc);
	os_thread_helper_unlock(&msc->oth);

	return NULL;
}

/*
 *
 * Multi-compositor control.
 *
 */

static kvb_result
push_event(struct multi_compositor *mc, const kvb_session_event *xse)
{
	// Without an event sink, events are dropped and reported as success.
	if (mc->xses == NULL) {
		return KVB_SUCCESS;
	}
	return kvb_session_event_sink_push(mc->xses, xse);
}

static kvb_result
control_set_state(kvb_system_compositor *xsysc, struct kvb_compositor *xc, bool visible, bool focused)
{
	(void)xsysc;
	struct multi_compositor *mc = multi_compositor(xc);
	// An unchanged pair sends no event, so repeated calls do not flood the session with identical
	// state changes.
	if (mc->state.visible == visible && mc->state.focused == focused) {
		return KVB_SUCCESS;
	}
	mc->state.visible = visible;
	mc->state.focused = focused;

	kvb_session_event xse = {0};
	xse.state.type = KVB_SESSION_EVENT_STATE_CHANGE;
	xse.state.visible = visible;
	xse.state.focused = focused;
	return push_event(mc, &xse);
}

static kvb_result
control_set_z_order(kvb_system_compositor *xsysc, struct kvb_compositor *xc, int64_t z_order)
{
	(void)xsysc;
	// The new z-order takes effect at the next frame's sort and sends no event.
	multi_compositor(xc)->state.z_order = z_order;
	return KVB_SUCCESS;
}

static kvb_result
control_set_main_app_visibility(kvb_system_compositor *xsysc, struct kvb_compositor *xc, bool visible)
{
	(void)xsysc;
	kvb_session_event xse = {0};
	xse.overlay.type = KVB_SESSION_EVENT_OVERLAY_CHANGE;
	xse.overlay.visible = visible;
	return push_event(multi_compositor(xc), &xse);
}

static kvb_result
control_notify_loss_pending(kvb_system_compositor *xsysc, struct kvb_compositor *xc, int64_t loss_time_ns)
{
	(void)xsysc;
	kvb_session_event xse = {0};
	xse.loss_pending.type = KVB_SESSION_EVENT_LOSS_PENDING;
	xse.loss_pending.loss_time_ns = loss_time_ns;
	return push_event(multi_compositor(xc), &xse);
}

static kvb_result
control_notify_lost(kvb_system_compositor *xsysc, struct kvb_compositor *xc)
{
	(void)xsysc;
	kvb_session_event xse = {0};
	xse.lost.type = KVB_SESSION_EVENT_LOST;
	return push_event(multi_compositor(xc), &xse);
}

static kvb_result
control_notify_display_refresh_changed(kvb_system_compositor *xsysc, struct kvb_compositor *xc, float from_hz, float to_hz)
{
	(void)xsysc;
	kvb_session_event xse = {0};
	xse.display.type = KVB_SESSION_EVENT_DISPLAY_REFRESH_RATE_CHANGE;
	xse.display.from_display_refresh_rate_hz = from_hz;
	xse.display.to_display_refresh_rate_hz = to_hz;
	return push_event(multi_compositor(xc), &xse);
}

/*
 *
 * System compositor.
 *
 */

static kvb_result
system_create_native_compositor(kvb_system_compositor *xsysc,
                                const kvb_session_info *xsi,
                                kvb_session_event_sink *xses,
                                kvb_compositor_native **out_xcn)
{
	return multi_compositor_create(multi_system_compositor(xsysc), xsi, xses, out_xcn);
}

static void
system_destroy(kvb_system_compositor *xsysc)
{
	struct multi_system_compositor *msc = multi_system_compositor(xsysc);

	// With a thread, the main loop's own exit path ends the native session. Without one no loop
	// runs that path, so it is done here before the helper is destroyed.
	if (msc->env.start_thread) {
		os_thread_helper_destroy(&msc->oth);
	} else {
		os_thread_helper_lock(&msc->oth);
		main_loop_shutdown_locked(msc);
		os_thread_helper_unlock(&msc->oth);
		os_thread_helper_destroy(&msc->oth);
	}

	u_paf_destroy(&msc->upaf);
	kvb_compositor *xc = &msc->xcn->base;
	kvb_comp_destroy(&xc);
	msc->xcn = NULL;

	multi_sleeper_fini(&msc->frame_sleeper);
	os_mutex_destroy(&msc->list_and_timing_lock);
	free(msc);
}

static void
destroy_owned(kvb_compositor_native *xcn, struct u_pacing_app_factory *upaf)
{
	// The creator owns xcn and upaf once called, so every failure path destroys both.
	u_paf_destroy(&upaf);
	kvb_compositor *xc = xcn != NULL ? &xcn->base : NULL;
	kvb_comp_destroy(&xc);
}

kvb_result
multi_system_compositor_create_with_env(kvb_compositor_native *xcn,
                                        struct u_pacing_app_factory *upaf,
                                        const kvb_system_compositor_info *xsci,
                                        bool do_warm_start,
                                        void *target_service,
                                        const struct multi_env *env,
                                        kvb_system_compositor **out_xsysc)
{
	*out_xsysc = NULL;

	struct multi_system_compositor *msc = calloc(1, sizeof(*msc));
	if (msc == NULL) {
		destroy_owned(xcn, upaf);
		return KVB_ERROR_ALLOCATION;
	}

	// The environment is copied by value, so the caller's struct need not outlive the compositor.
	// Missing window ops are replaced by the D3D11 window.
	msc->env = env != NULL ? *env : multi_env_default;
	if (msc->env.window == NULL) {
		msc->env.window = &multi_window_ops_d3d11;
	}

	msc->base.xmcc = &msc->xmcc;
	msc->base.info = *xsci;
	msc->base.create_native_compositor = system_create_native_compositor;
	msc->base.destroy = system_destroy;

	msc->xmcc.set_state = control_set_state;
	msc->xmcc.set_z_order = control_set_z_order;
	msc->xmcc.set_main_app_visibility = control_set_main_app_visibility;
	msc->xmcc.notify_loss_pending = control_notify_loss_pending;
	msc->xmcc.notify_lost = control_notify_lost;
	msc->xmcc.notify_display_refresh_changed = control_notify_display_refresh_changed;

	msc->xcn = xcn;
	msc->upaf = upaf;
	msc->target_service = target_service;
	msc->frame_id = -1;
	msc->sessions.state = do_warm_start ? MULTI_STATE_WARM_START : MULTI_STATE_STOPPED;

	if (os_mutex_init(&msc->list_and_timing_lock) != 0) {
		destroy_owned(xcn, upaf);
		free(msc);
		return KVB_ERROR_THREADING_INIT_FAILURE;
	}

	// These are the initial timings before the first frame: now, a 16 ms period and a 5 ms diff.
	msc->last_timings.predicted_display_time_ns = multi_now(msc);
	msc->last_timings.predicted_display_period_ns = 16 * U_TIME_1MS_IN_NS;
	msc->last_timings.diff_ns = 5 * U_TIME_1MS_IN_NS;

	if (os_thread_helper_init(&msc->oth) != 0) {
		os_mutex_destroy(&msc->list_and_timing_lock);
		destroy_owned(xcn, upaf);
		free(msc);
		return KVB_ERROR_THREADING_INIT_FAILURE;
	}

	// A failure is ignored here: the timer stays NULL and sleeps fall back to whole-millisecond
	// Sleep.
	multi_sleeper_init(&msc->frame_sleeper);

	// Without a thread (tests), the caller drives frames through multi_system_compositor_step.
	if (msc->env.start_thread) {
		int ret = os_thread_helper_start(&msc->oth, multi_main_loop, msc);
		if (ret != 0) {
			U_LOG_E("Could not start the \"Multi Client Module\" thread: %d", ret);
			os_thread_helper_destroy(&msc->oth);
			multi_sleeper_fini(&msc->frame_sleeper);
			os_mutex_destroy(&msc->list_and_timing_lock);
			destroy_owned(xcn, upaf);
			free(msc);
			return KVB_ERROR_THREADING_INIT_FAILURE;
		}
	}

	*out_xsysc = &msc->base;
	return KVB_SUCCESS;
}

kvb_result
comp_multi_create_system_compositor(kvb_compositor_native *xcn,
                                    struct u_pacing_app_factory *upaf,
                                    const kvb_system_compositor_info *xsci,
                                    bool do_warm_start,
                                    void *target_service,
                                    kvb_system_compositor **out_xsysc)
{
	// A NULL environment selects multi_env_default.
	return multi_system_compositor_create_with_env(xcn, upaf, xsci, do_warm_start, target_service, NULL,
	                                               out_xsysc);
}

void
comp_rendering_modes_max_atlas_size(const kvb_rendering_mode *modes,
                                    uint32_t count,
                                    uint32_t *out_width,
                                    uint32_t *out_height)
{
	// Width and height are maximised independently, so they may come from different modes:
	// {1920x1080, 1280x1440} gives 1920x1440. A count of 0 gives 0x0.
	uint32_t w = 0;
	uint32_t h = 0;
	for (uint32_t i = 0; i < count; i++) {
		if (modes[i].atlas_width_pixels > w) {
			w = modes[i].atlas_width_pixels;
		}
		if (modes[i].atlas_height_pixels > h) {
			h = modes[i].atlas_height_pixels;
		}
	}
	*out_width = w;
	*out_height = h;
}
