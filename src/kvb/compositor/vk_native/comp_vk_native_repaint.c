// The Vulkan native compositor's repaint thread: between application frames
// it re-weaves the last atlas at panel rate (a "fill"), so that the weave
// follows the viewer's eyes even when the application renders slower than
// the panel refreshes. It also runs the application's own weaves when
// single weave-thread ownership is on (the committing thread hands them
// over, comp_vk_native_compositor.c).
//
// Fills give way to the application: none starts while an application call
// waits for the compositor mutex (checked before the pacing wait, after it
// and under the mutex), and a fill never weaves over an application frame
// that was submitted but not yet presented: it presents that frame instead.
//
// One loop iteration is vk_repaint_iteration; it reads the time and waits
// only through the compositor's clock, so a test drives it with a fake one.
#include "comp_vk_native_internal.h"

#include "comp_split.h"
#include "comp_vk_native_handoff_rules.h"

#include <stdatomic.h>

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_switch.h"
#include "util/u_fill_mmcss.h"
#include "util/u_logging.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#define GUARD_STALE_NS 500000001ll
#define RECREATE_HOLD_NS 100000000ll

static atomic_bool g_logged_first_repaint;
static atomic_bool g_logged_first_split_repaint;

DEBUG_GET_ONCE_SWITCH(grid_pacing, "HVN_VBLANK_GRID_PACING", U_SWITCH_OFF_IF_0, true)
DEBUG_GET_ONCE_SWITCH(repaint_phase, "HVN_REPAINT_PHASE", U_SWITCH_OFF_IF_EMPTY_OR_0, false)
DEBUG_GET_ONCE_SWITCH(repaint_drain, "HVN_WEAVE_REPAINT_DRAIN", U_SWITCH_ON_IF_1, false)

static bool
grid_pacing_on(void)
{
	return debug_get_switch_grid_pacing();
}

static bool
repaint_phase_on(void)
{
	return debug_get_switch_repaint_phase();
}

static bool
repaint_drain_on(void)
{
	return debug_get_switch_repaint_drain();
}

bool
hvn_weave_app_submit_guard(void)
{
	static atomic_int state;
	int s = atomic_load(&state);
	if (s == 0) {
		const bool on = u_switch_get("HVN_WEAVE_APP_SUBMIT_GUARD", U_SWITCH_OFF_IF_EMPTY_OR_0, false);
		s = on ? 2 : 1;
		int expected = 0;
		if (atomic_compare_exchange_strong(&state, &expected, s)) {
			U_LOG_W("#1394: app-submit guard %s \xe2\x80\x94 a fill weave %s run while the app is between "
			        "xrBeginFrame and xrEndFrame (HVN_WEAVE_APP_SUBMIT_GUARD / debug.hvn.weave_app_submit_guard)",
			        on ? "ON" : "OFF", on ? "will NOT" : "MAY");
		}
	}
	return s == 2;
}

bool
vk_repaint_thread_is_running(struct comp_vk_native_compositor *c)
{
	return os_thread_helper_is_running(&c->weave_thread);
}

bool
vk_weave_unwedged(struct comp_vk_native_compositor *c)
{
	if (!__atomic_load_n(&c->wedged, __ATOMIC_ACQUIRE)) {
		return true;
	}
	if (__atomic_load_n(&c->weave_ticks, __ATOMIC_ACQUIRE) == c->wedge_ticks) {
		return false;
	}
	if (os_mutex_trylock(&c->mutex) != 0) {
		return false;
	}
	os_mutex_unlock(&c->mutex);
	__atomic_store_n(&c->wedged, false, __ATOMIC_RELEASE);
	c->consecutive_expiries = 0;
	U_LOG_W("#1394: the weave thread came back (repaint loop ticking, c->mutex free) \xe2\x80\x94 un-wedging; the "
	        "window resumes updating.");
	return true;
}

bool
vk_lock_unless_wedged(struct comp_vk_native_compositor *c, int64_t bound_ns)
{
	const int64_t start = os_monotonic_get_ns();
	for (;;) {
		if (os_mutex_trylock(&c->mutex) == 0) {
			return true;
		}
		if (!vk_weave_unwedged(c) || os_monotonic_get_ns() - start >= bound_ns) {
			return false;
		}
		Sleep(1);
	}
}

void
vk_app_wait_begin(struct comp_vk_native_compositor *c)
{
	__atomic_add_fetch(&c->app_waiters, 1, __ATOMIC_ACQ_REL);
}

void
vk_app_wait_end(struct comp_vk_native_compositor *c)
{
	__atomic_sub_fetch(&c->app_waiters, 1, __ATOMIC_ACQ_REL);
}

static bool
app_waits(const struct comp_vk_native_compositor *c)
{
	return __atomic_load_n(&c->app_waiters, __ATOMIC_ACQUIRE) != 0;
}

static enum vkn_repaint_step
yielded(struct comp_vk_native_compositor *c)
{
	c->fills_yielded++;
	c->trace.bail_gate++;
	return VKN_REPAINT_YIELDED;
}

// The application must not be mid-frame for a fill while the app-submit
// guard is on, unless its frame began more than 500 ms ago.
static bool
guard_blocks(const struct comp_vk_native_compositor *c, int64_t now)
{
	if (!hvn_weave_app_submit_guard() || !__atomic_load_n(&c->in_frame, __ATOMIC_ACQUIRE)) {
		return false;
	}
	const int64_t began = __atomic_load_n(&c->begin_frame_ns, __ATOMIC_RELAXED);
	return began == 0 || now - began < GUARD_STALE_NS;
}

static void
trace_average(uint64_t *avg, uint64_t sample)
{
	*avg = *avg == 0 ? sample : (uint64_t)((int64_t)*avg + ((int64_t)sample - (int64_t)*avg) / 8);
}

// The period repaints pace on: the assumed refresh period, or the target's
// measured vblank grid when it is trusted and not faster than assumed.
static uint64_t
repaint_period(struct comp_vk_native_compositor *c)
{
	uint64_t p = c->refresh_rate_hz > 1.0f ? (uint64_t)(1e9 / (double)c->refresh_rate_hz) : (uint64_t)(1e9 / 60.0);
	if (!grid_pacing_on() || c->target == NULL) {
		return p;
	}
	const uint64_t m = comp_vk_native_target_get_grid_period(c->target);
	const double hz = 1e9 / (double)p;
	if (m != 0 && m < p) {
		if (!c->repaint_clamp_logged) {
			c->repaint_clamp_logged = true;
			U_LOG_W("#902: measured %.3f ms is FASTER than the assumed %.3f ms \xe2\x80\x94 clamping. Chasing the "
			        "panel's boost overcommits the GPU and wedges the weave; see the comment at this site.",
			        (double)m / 1e6, (double)p / 1e6);
		}
		// A panel that reports a faster refresh than the one we planned
		// for (variable refresh boosting) would have fills chase it; the
		// weave then overcommits the GPU and wedges. Stay on the assumed
		// rate.
		if (c->repaint_grid_ns != 0) {
			U_LOG_W("#902: repaint pacing back on the assumed rate (%.2f Hz) \xe2\x80\x94 %s", hz,
			        "measured rate clamped (panel faster than we can sustain)");
			c->repaint_grid_ns = 0;
		}
		return p;
	}
	if (m != 0) {
		if (m != c->repaint_grid_ns) {
			U_LOG_W("#902: repaint pacing on the measured grid \xe2\x80\x94 %.3f ms (%.2f Hz); assumed was %.3f ms "
			        "(%.2f Hz)",
			        (double)m / 1e6, 1e9 / (double)m, (double)p / 1e6, hz);
			c->repaint_grid_ns = m;
		}
		return m;
	}
	if (c->repaint_grid_ns != 0) {
		U_LOG_W("#902: repaint pacing back on the assumed rate (%.2f Hz) \xe2\x80\x94 %s", hz,
		        "grid no longer trusted (feed stopped or stale)");
		c->repaint_grid_ns = 0;
	}
	return p;
}

// A repaint weave; on the runtime-owned queue (and its pool) when there is
// one, swapped into the bundle for the call as the display processor's
// creation does. Called with the compositor mutex held.
static kvb_result
repaint_weave(struct comp_vk_native_compositor *c, bool *out_dropped)
{
	struct vk_bundle *vk = &c->vk;
	uint32_t w = 0, h = 0;
	comp_vk_native_target_get_size(c->target, &w, &h);
	const bool drain = repaint_drain_on();
	if (drain) {
		vk_device_wait_idle_locked(vk);
	}
	struct vk_bundle_queue *app_queue = vk->main_queue;
	const VkCommandPool app_pool = c->renderer->pool;
	if (c->repaint_bq != NULL && c->repaint_pool != VK_NULL_HANDLE) {
		vk->main_queue = c->repaint_bq;
		c->renderer->pool = c->repaint_pool;
	}
	kvb_result xret = vk_dp_weave_and_present(c, true, false, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_FORMAT_UNDEFINED, 0,
	                                          0, w, h, out_dropped);
	vk->main_queue = app_queue;
	c->renderer->pool = app_pool;
	if (drain) {
		vk_device_wait_idle_locked(vk);
	}
	return xret;
}

static void
fail_pending_job(struct comp_vk_native_compositor *c)
{
	os_mutex_lock(&c->handoff_mutex);
	if (c->job.pending) {
		c->job.pending = false;
		c->job.result = KVB_ERROR_VULKAN;
		c->job.dropped = true;
		c->job.weave_expired = true;
		os_cond_broadcast(&c->handoff_done_cond);
	}
	os_mutex_unlock(&c->handoff_mutex);
}

static enum vkn_repaint_step
run_job(struct comp_vk_native_compositor *c, const struct vkn_weave_job *job)
{
	// A frame before still on its way out goes first, and the frame's
	// pacing waits, outside the mutex.
	vk_weave_finish(c, VKN_WEDGE_LOCK_BOUND_NS);
	comp_vk_native_target_pace(c->target, false);
	os_mutex_lock(&c->mutex);
	bool dropped = true;
	kvb_result xret = KVB_ERROR_VULKAN;
	// Without a display processor the weave shows the atlas unwoven, as the
	// application's own thread would: the compositor keeps working.
	if (vk_repaint_thread_is_running(c) && c->target != NULL) {
		dropped = false;
		c->weave_job_sequence = job->sequence;
		xret = vk_dp_weave_and_present(c, false, job->zero_copy, job->atlas_image, job->atlas_view, job->atlas_format,
		                               job->source_width, job->source_height, job->target_width,
		                               job->target_height, &dropped);
		c->weave_job_sequence = 0;
		if (c->repaint_bq != NULL) {
			c->deferred.queue = c->repaint_bq;
		}
	}
	// The application's queue is used off its thread only while it waits in
	// xrEndFrame, unless the queue-lock layer serialises it: with a queue of
	// the runtime's own, or the layer, the committing thread has its answer
	// once the frame is submitted and the fence wait and the present follow
	// here; else they come first.
	const bool answer_first = c->repaint_tier != VKN_REPAINT_DISABLED;
	os_mutex_unlock(&c->mutex);
	if (!answer_first) {
		vk_weave_finish(c, VKN_WEDGE_LOCK_BOUND_NS);
	}

	os_mutex_lock(&c->handoff_mutex);
	if (c->job.pending && c->job.sequence == job->sequence) {
		c->job.completed++;
		c->job.result = xret;
		c->job.dropped = dropped;
		c->job.pending = false;
		os_cond_broadcast(&c->handoff_done_cond);
	}
	os_mutex_unlock(&c->handoff_mutex);
	if (answer_first) {
		vk_weave_finish(c, VKN_WEDGE_LOCK_BOUND_NS);
	}
	// A finished weave is the surest sign that the thread is back: the
	// wedge detector sees it at once, not only at the next iteration (which
	// a stopping thread never reaches).
	__atomic_add_fetch(&c->weave_ticks, 1, __ATOMIC_ACQ_REL);
	return VKN_REPAINT_JOB;
}

// Re-checks under the compositor mutex what may have changed since the
// unlocked checks; true when the fill may go ahead.
static bool
still_due(struct comp_vk_native_compositor *c, uint64_t period, uint32_t generation)
{
	const int64_t now = vkn_clock_now(&c->clock);
	if (!vk_repaint_thread_is_running(c) || !c->armed || c->layer_begun || guard_blocks(c, now) || c->dp == NULL ||
	    c->target == NULL || comp_vk_native_target_get_generation(c->target) != generation) {
		return false;
	}
	return c->repaint_forced || u_repaint_gate_open(&c->gate, (uint64_t)now, period, &c->partition.next_release_ns);
}

// A fill through the split: the slot the bridge published last is woven and
// presented again on the scanout adapter; nothing crosses the bridge. The
// bridge is only touched under the compositor mutex, as every other caller
// of the split does.
static enum vkn_repaint_step
split_repaint(struct comp_vk_native_compositor *c, bool partition)
{
	os_mutex_lock(&c->mutex);
	const int64_t start = vkn_clock_now(&c->clock);
	if (c->split == NULL || !comp_vk_split_bridge_has_slot(c->split)) {
		os_mutex_unlock(&c->mutex);
		return VKN_REPAINT_IDLE;
	}
	if (app_waits(c)) {
		os_mutex_unlock(&c->mutex);
		return yielded(c);
	}
	if (!vk_repaint_thread_is_running(c) || !c->armed || c->layer_begun || guard_blocks(c, start)) {
		os_mutex_unlock(&c->mutex);
		c->trace.bail_race++;
		return VKN_REPAINT_RACED;
	}
	if (!partition && !comp_vk_split_repaint_admit(c->split)) {
		os_mutex_unlock(&c->mutex);
		c->trace.bail_gate++;
		return VKN_REPAINT_GATE_CLOSED;
	}
	RECT rc;
	const bool known = c->hwnd != NULL && GetClientRect((HWND)c->hwnd, &rc) && rc.right > rc.left && rc.bottom > rc.top;
	const struct vkn_split_rect canvas =
	    vkn_split_present_canvas(known, known ? (uint32_t)(rc.right - rc.left) : 0,
	                             known ? (uint32_t)(rc.bottom - rc.top) : 0, c->output_width, c->output_height);
	const struct comp_vk_split_rect crop = {canvas.x, canvas.y, (int32_t)canvas.width, (int32_t)canvas.height};
	const bool presented = comp_vk_split_weave_and_present(c->split, true, &crop);
	c->repaints++;
	const int64_t now = vkn_clock_now(&c->clock);
	u_repaint_gate_note_fire(&c->gate, (uint64_t)start, (uint64_t)now);
	if (c->trace.enabled == 1) {
		c->trace.fires++;
		trace_average(&c->trace.fire_ns, (uint64_t)(now - start));
	}
	os_mutex_unlock(&c->mutex);
	if (!atomic_exchange(&g_logged_first_split_repaint, true)) {
		U_LOG_W("#868/#918: repainting the published egress slot on the scanout adapter at %.1f Hz \xe2\x80\x94 no "
		        "bridge traffic per tick",
		        (double)c->refresh_rate_hz);
	}
	return presented ? VKN_REPAINT_FIRED : VKN_REPAINT_FAILED;
}

enum vkn_repaint_step
vk_repaint_iteration(struct comp_vk_native_compositor *c)
{
	// Stopped: a waiting commit learns that its job will not run.
	if (!vk_repaint_thread_is_running(c)) {
		fail_pending_job(c);
		return VKN_REPAINT_EXIT;
	}

	// Period, slice, tick.
	const uint64_t period = repaint_period(c);
	const bool partition = c->partition.next_release_ns != 0;
	const int64_t slice = (int64_t)(partition ? period / 12 : period / 4);
	__atomic_add_fetch(&c->weave_ticks, 1, __ATOMIC_ACQ_REL);

	// A handed-off application weave goes first.
	os_mutex_lock(&c->handoff_mutex);
	if (!c->job.pending) {
		vkn_clock_cond_wait(&c->clock, &c->handoff_job_cond, &c->handoff_mutex, slice);
	}
	const bool have_job = c->job.pending;
	const struct vkn_weave_job job = c->job;
	os_mutex_unlock(&c->handoff_mutex);
	if (have_job) {
		return run_job(c, &job);
	}
	if (!c->repaint_enabled) {
		return VKN_REPAINT_IDLE;
	}

	// Trace and the forced-repaint probe line.
	int64_t now = vkn_clock_now(&c->clock);
	c->repaint_idle_ticks++;
	if (c->trace.enabled == 1) {
		if (c->trace.last_tick_ns != 0 && (uint64_t)now > c->trace.last_tick_ns) {
			trace_average(&c->trace.tick_interval_ema_ns, (uint64_t)now - c->trace.last_tick_ns);
		}
		c->trace.ticks++;
		c->trace.last_tick_ns = (uint64_t)now;
		u_repaint_trace_report(&c->trace, (uint64_t)now, "vk", &c->gate, period, &c->partition.next_release_ns);
	}
	if (c->repaint_forced && c->repaint_idle_ticks % 240 == 0) {
		U_LOG_W("#868 vk repaint: ticks=%llu count=%llu armed=%d in_frame=%d quiet_ns=%llu",
		        (unsigned long long)c->repaint_idle_ticks, (unsigned long long)c->repaints, c->armed ? 1 : 0,
		        c->layer_begun ? 1 : 0, (unsigned long long)(now - c->last_commit_ns));
	}

	// Only an armed compositor between frames repaints.
	if (!c->armed || c->layer_begun) {
		c->trace.bail_armed++;
		return VKN_REPAINT_NOT_ARMED;
	}
	if (guard_blocks(c, now)) {
		c->trace.bail_armed++;
		return VKN_REPAINT_GUARDED;
	}

	// The gate.
	if (!c->repaint_forced && !u_repaint_gate_open(&c->gate, (uint64_t)now, period, &c->partition.next_release_ns)) {
		c->trace.bail_gate++;
		return VKN_REPAINT_GATE_CLOSED;
	}

	if (app_waits(c)) {
		return yielded(c);
	}

	// The phase rule: no fill in the first half of the application's
	// interval.
	const int64_t avg = c->app_interval_avg_ns;
	if (repaint_phase_on() && !c->repaint_forced && avg > 0 && c->last_commit_ns != 0) {
		if (!c->repaint_phase_logged) {
			c->repaint_phase_logged = true;
			U_LOG_W("#902: repaint phase target engaged \xe2\x80\x94 app interval %.2f ms, aiming the fill at %.2f ms "
			        "(debug.hvn.repaint_phase=0 restores)",
			        (double)avg / 1e6, (double)avg / 2e6);
		}
		if (now - c->last_commit_ns < avg / 2) {
			return VKN_REPAINT_PHASE_EARLY;
		}
	}

	// Through the split.
	if (__atomic_load_n(&c->split, __ATOMIC_ACQUIRE) != NULL) {
		return split_repaint(c, partition);
	}

	// No fill across a swapchain recreation for 100 ms.
	if (c->target == NULL) {
		return VKN_REPAINT_IDLE;
	}
	const uint32_t generation = comp_vk_native_target_get_generation(c->target);
	if (generation != c->repaint_generation_seen) {
		c->repaint_generation_seen = generation;
		c->repaint_generation_changed_ns = now;
	}
	if (c->repaint_generation_changed_ns != 0 && now - c->repaint_generation_changed_ns < RECREATE_HOLD_NS) {
		if (!c->repaint_hold_logged) {
			c->repaint_hold_logged = true;
			U_LOG_W("#868: holding repaints for 100 ms after a target recreate (generation %u) \xe2\x80\x94 weaving "
			        "across a generation flip loses a fence inside the vendor weaver and wedges the session",
			        generation);
		}
		return VKN_REPAINT_HELD;
	}

	// Present-wait pacing.
	if (!partition) {
		const int64_t before = vkn_clock_now(&c->clock);
		comp_vk_native_target_wait_last_present(c->target);
		if (c->trace.enabled == 1) {
			trace_average(&c->trace.pace_ns, (uint64_t)(vkn_clock_now(&c->clock) - before));
		}
	}

	// The pacing wait may have let an application call arrive.
	if (app_waits(c)) {
		return yielded(c);
	}

	// An application frame submitted but not yet presented is newer than
	// the atlas a fill would re-weave: it goes out, and no fill is woven
	// over it (the application's next xrWaitFrame would otherwise wait for
	// both).
	// Presented from this thread: on the runtime's own queue when there is
	// one, not on the application's.
	if (__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) {
		vk_weave_finish_on(c, VKN_WEDGE_LOCK_BOUND_NS, c->repaint_bq);
		return VKN_REPAINT_APP_FRAME;
	}

	// The fill's pacing waits come first, with the compositor free; under
	// the mutex, everything once more, then the fill.
	comp_vk_native_target_pace(c->target, true);
	os_mutex_lock(&c->mutex);
	if (app_waits(c)) {
		os_mutex_unlock(&c->mutex);
		return yielded(c);
	}
	if (!still_due(c, period, generation) || vk_output_busy(c)) {
		os_mutex_unlock(&c->mutex);
		c->trace.bail_race++;
		return VKN_REPAINT_RACED;
	}
	const int64_t start = vkn_clock_now(&c->clock);
	bool dropped = false;
	kvb_result xret = repaint_weave(c, &dropped);
	c->repaints++;
	now = vkn_clock_now(&c->clock);
	u_repaint_gate_note_fire(&c->gate, (uint64_t)start, (uint64_t)now);
	if (c->trace.enabled == 1) {
		c->trace.fires++;
		trace_average(&c->trace.fire_ns, (uint64_t)(now - start));
	}
	os_mutex_unlock(&c->mutex);
	// The fill's fence wait and present, with the compositor free.
	const kvb_result fret = vk_weave_finish(c, VKN_WEDGE_LOCK_BOUND_NS);
	xret = xret == KVB_SUCCESS ? fret : xret;
	if (!atomic_exchange(&g_logged_first_repaint, true)) {
		U_LOG_W("#868: repainting last atlas at %.1f Hz while the app is between frames (set HVN_WEAVE_REPAINT=0 to "
		        "disable)",
		        1e9 / (double)period);
	}
	return xret == KVB_SUCCESS ? VKN_REPAINT_FIRED : VKN_REPAINT_FAILED;
}

void *
vk_repaint_thread(void *ptr)
{
	struct comp_vk_native_compositor *c = ptr;
	u_fill_thread_join_mmcss("vk");
	while (vk_repaint_iteration(c) != VKN_REPAINT_EXIT) {
	}
	return NULL;
}

void
vk_repaint_start(struct comp_vk_native_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	c->repaint_enabled = c->repaint_tier != VKN_REPAINT_DISABLED;
	if (c->repaint_enabled) {
		uint32_t family = c->queue_family;
		if (c->repaint_tier == VKN_REPAINT_RUNTIME_QUEUE) {
			family = (uint32_t)c->runtime_queue_family;
			c->repaint_bq =
			    vk_insert_get_queue(vk, (uint32_t)c->runtime_queue_family, (uint32_t)c->runtime_queue_index);
		}
		VkCommandPoolCreateInfo pci = {
		    .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
		    .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
		    .queueFamilyIndex = family,
		};
		if ((c->repaint_tier == VKN_REPAINT_RUNTIME_QUEUE && c->repaint_bq == NULL) ||
		    vk->vkCreateCommandPool(vk->device, &pci, NULL, &c->repaint_pool) != VK_SUCCESS) {
			U_LOG_W("#868: failed to create the repaint command pool \xe2\x80\x94 repaint disabled");
			c->repaint_pool = VK_NULL_HANDLE;
			c->repaint_bq = NULL;
			c->repaint_enabled = false;
			c->repaint_tier = VKN_REPAINT_DISABLED;
		}
	}
	if (c->repaint_enabled && u_switch_get("HVN_WEAVE_REPAINT_FORCE", U_SWITCH_ON_IF_1, false)) {
		c->repaint_forced = true;
		U_LOG_W("#868: HVN_WEAVE_REPAINT_FORCE=1 \xe2\x80\x94 repainting every refresh regardless of app rate. "
		        "Correctness probe; it WILL cost frame rate.");
	}
	c->trace.enabled = u_switch_get("HVN_WEAVE_REPAINT_TRACE", U_SWITCH_OFF_IF_EMPTY_OR_0, false) ? 1 : 0;
	if (c->target != NULL) {
		// Creation is not a recreation: the hold starts with the first
		// generation change after this.
		c->repaint_generation_seen = comp_vk_native_target_get_generation(c->target);
	}
	// The thread also runs the application's weaves under single
	// weave-thread ownership, with fills off when repaint is disabled.
	if ((c->repaint_enabled || c->single_weave_thread) && (c->target != NULL || c->split != NULL) &&
	    c->weave_thread.initialized) {
		int ret = os_thread_helper_start(&c->weave_thread, vk_repaint_thread, c);
		U_LOG_W("#868: repaint loop start ret=%d (target=%p)", ret, (void *)c->target);
	} else {
		U_LOG_W("#868: repaint loop NOT started (enabled=%d target=%p)", c->repaint_enabled ? 1 : 0,
		        (void *)c->target);
	}
}

void
vk_repaint_fini(struct comp_vk_native_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	if (c->repaint_pool != VK_NULL_HANDLE) {
		vk->vkDestroyCommandPool(vk->device, c->repaint_pool, NULL);
		c->repaint_pool = VK_NULL_HANDLE;
	}
}
