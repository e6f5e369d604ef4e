// The D3D11 native compositor's output thread: it weaves and presents each
// application frame that layer_commit hands over (d3d11_output_app_frame),
// and, while the application is between frames, re-weaves and presents the
// last composed atlas at the panel's rate. Present always runs with the
// compositor mutex released, right after the weave, outside the device's
// protection unless the platform's present needs the weave's state kept
// (d3d11_output_present). Each tick (a quarter period, a twelfth while
// the application frame partition is engaged) asks, without the lock,
// whether a repaint is armed, the gate is open and no fill is being shed;
// paces the fire just before the vertical blank; then, under the compositor
// mutex and the device's multithread protection, checks again and re-weaves
// with the application's immediate-context state saved around it. A fill
// gives way to the application: none starts while a handed-over frame waits
// to go out or an application call waits for the compositor mutex (checked
// before the pacing sleep, after it and under the mutex). Under the
// output-device split it re-weaves the bridge's current slot on the
// compositor's own scanout device and leaves the application's alone.
#include "comp_d3d11_compositor_record.h"

#include "comp_d3d11_state.h"
#include "comp_d3d11_target.h"
#include "comp_xbridge.h"

#include "os/os_time.h"
#include "util/u_fill_mmcss.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <windows.h>
#include <d3d11_4.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<bool> g_first_repaint_logged{false};

uint64_t
ema8(uint64_t avg, uint64_t sample)
{
	return avg == 0 ? sample : (sample + 7 * avg) / 8;
}

bool
stopped(const struct comp_d3d11_compositor *c)
{
	return c->repaint_stop.load() != 0;
}

// Whatever the fire needs besides the lock: false counts an armed bail.
bool
armed(const struct comp_d3d11_compositor *c)
{
	return c->repaint_armed.load() && !c->frame_in_progress.load();
}

// An application frame waits: handed over and not yet out, or its commit
// waits for (or holds) the compositor mutex.
bool
app_waiting(const struct comp_d3d11_compositor *c)
{
	return c->app_frame_pending.load() || c->app_waiters.load() != 0;
}

void
note_yield(struct comp_d3d11_compositor *c)
{
	c->counters.bail_yield.fetch_add(1);
	c->trace.bail_gate++;
}

// Under the split: the current slot, on the scanout device only. True when
// there is something to present.
bool
fire_split_locked(struct comp_d3d11_compositor *c)
{
	if (comp_d3d11_target_bind_and_clear(c->target, nullptr) != KVB_SUCCESS) {
		return false;
	}
	if (d3d11_dp_weave(c, true)) {
		d3d11_render_hud_overlay(c, true, &c->weave_inputs.eyes);
		return true;
	}
	comp_d3d11_split_note_skipped_present(&c->split, "the repaint tick");
	return false;
}

// Under the mutex: the re-weave into the back buffer. True when there is
// something to present; the caller presents once the mutex is released
// (d3d11_output_present), which leaves the device's protection the weave
// entered (*out_mt, null under the split).
bool
fire_locked(struct comp_d3d11_compositor *c, ID3D11Multithread **out_mt)
{
	*out_mt = nullptr;
	if (c->split.active) {
		return fire_split_locked(c);
	}
	if (c->multithread != nullptr) {
		c->multithread->Enter();
	}
	*out_mt = c->multithread;
	comp_d3d11_context_state saved;
	comp_d3d11_context_state_capture(&saved, c->context);
	bool present = false;
	if (comp_d3d11_target_bind_and_clear(c->target, nullptr) == KVB_SUCCESS) {
		d3d11_dp_weave(c, true);
		d3d11_render_hud_overlay(c, true, &c->weave_inputs.eyes);
		present = true;
	}
	comp_d3d11_context_state_restore(&saved);
	return present;
}

void
tick(struct comp_d3d11_compositor *c, uint64_t period)
{
	const uint64_t *partition = &c->partition.next_release_ns;
	const bool engaged = c->partition.next_release_ns != 0;
	c->counters.ticks.fetch_add(1);

	if (c->trace.enabled == 1) {
		const uint64_t now = (uint64_t)os_monotonic_get_ns();
		if (c->trace.last_tick_ns != 0) {
			c->trace.tick_interval_ema_ns = ema8(c->trace.tick_interval_ema_ns, now - c->trace.last_tick_ns);
		}
		c->trace.last_tick_ns = now;
		c->trace.ticks++;
		const uint64_t stage2 = comp_d3d11_target_take_peak_a();
		c->trace.stage2_max_ns = stage2 > c->trace.stage2_max_ns ? stage2 : c->trace.stage2_max_ns;
		c->trace.drained += (uint32_t)comp_d3d11_target_take_total();
		c->trace.instant += (uint32_t)comp_d3d11_target_take_count_a();
		c->trace.timeouts += (uint32_t)comp_d3d11_target_take_count_b();
		const uint64_t wait = comp_d3d11_target_take_peak_b();
		c->trace.wait_max_ns = wait > c->trace.wait_max_ns ? wait : c->trace.wait_max_ns;
		const uint64_t lock = (uint64_t)c->lock_wait_max_ns.exchange(0);
		c->trace.lock_max_ns = lock > c->trace.lock_max_ns ? lock : c->trace.lock_max_ns;
		c->trace.app_releases = c->partition.releases;
		c->trace.app_forfeits = c->partition.forfeits;
		c->trace.app_valid = 1;
		u_repaint_trace_report(&c->trace, now, "d3d11", &c->gate, period, partition);
	}

	if (!armed(c)) {
		c->counters.bail_armed.fetch_add(1);
		c->trace.bail_armed++;
		return;
	}
	if (app_waiting(c)) {
		note_yield(c);
		return;
	}
	if (!c->repaint_force && !u_repaint_gate_open(&c->gate, (uint64_t)os_monotonic_get_ns(), period, partition)) {
		c->counters.bail_gate.fetch_add(1);
		c->trace.bail_gate++;
		return;
	}
	if (u_fill_shed_enabled(&c->fill_shed) && u_fill_shed_skip(&c->fill_shed, (uint64_t)os_monotonic_get_ns())) {
		c->counters.bail_gate.fetch_add(1);
		c->trace.bail_gate++;
		return;
	}
	if (!engaged) {
		const int64_t p0 = os_monotonic_get_ns();
		comp_d3d11_target_repaint_pace(c->target);
		if (c->trace.enabled == 1) {
			c->trace.pace_ns = ema8(c->trace.pace_ns, (uint64_t)(os_monotonic_get_ns() - p0));
		}
	}
	const uint64_t fire_start = (uint64_t)os_monotonic_get_ns();
	// The pacing sleep may have let an application frame arrive.
	if (app_waiting(c)) {
		note_yield(c);
		return;
	}

	os_mutex_lock(&c->mutex);
	if (stopped(c) || !armed(c) || c->dp == nullptr || c->target == nullptr) {
		c->counters.bail_armed.fetch_add(1);
		c->trace.bail_armed++;
		os_mutex_unlock(&c->mutex);
		return;
	}
	if (!c->repaint_force && !u_repaint_gate_open(&c->gate, (uint64_t)os_monotonic_get_ns(), period, partition)) {
		c->counters.bail_race.fetch_add(1);
		c->trace.bail_race++;
		os_mutex_unlock(&c->mutex);
		return;
	}
	if (!engaged && !comp_d3d11_target_repaint_admit(c->target)) {
		c->counters.bail_gate.fetch_add(1);
		c->trace.bail_gate++;
		os_mutex_unlock(&c->mutex);
		return;
	}
	// Last look before the weave: a commit that came meanwhile goes first.
	if (app_waiting(c)) {
		note_yield(c);
		os_mutex_unlock(&c->mutex);
		return;
	}
	if (c->split.active && comp_xbridge_get_current_slot(c->split.bridge) < 0) {
		// Nothing has crossed yet.
		c->counters.bail_armed.fetch_add(1);
		c->trace.bail_armed++;
		os_mutex_unlock(&c->mutex);
		return;
	}

	ID3D11Multithread *mt = nullptr;
	const bool present = fire_locked(c, &mt);
	// Present runs without the mutex and only queues the frame: the wait for
	// it to go out holds up this thread only, never the application's frame
	// calls.
	os_mutex_unlock(&c->mutex);
	d3d11_output_present(c, mt, present);

	const uint64_t repaints = c->counters.repaints.fetch_add(1) + 1;
	const uint64_t fire_end = (uint64_t)os_monotonic_get_ns();
	u_repaint_gate_note_fire(&c->gate, fire_start, fire_end);
	c->trace.fires++;
	if (c->trace.enabled == 1) {
		c->trace.fire_ns = ema8(c->trace.fire_ns, fire_end - fire_start);
	}
	if (u_fill_shed_enabled(&c->fill_shed)) {
		u_fill_shed_note_fire(&c->fill_shed, fire_start, fire_end, period);
	}
	if (!g_first_repaint_logged.exchange(true)) {
		U_LOG_W("#868: repainting last atlas at %.1f Hz while the app is between frames (set HVN_WEAVE_REPAINT=0 to "
		        "disable)",
		        1e9 / (double)period);
	}
	if (repaints % 240 == 0) {
		U_LOG_W("#868: repaints=%llu ticks=%llu bail{armed=%llu gate=%llu race=%llu}", (unsigned long long)repaints,
		        (unsigned long long)c->counters.ticks.load(), (unsigned long long)c->counters.bail_armed.load(),
		        (unsigned long long)c->counters.bail_gate.load(), (unsigned long long)c->counters.bail_race.load());
	}
}

// Sets the idle event unless another frame was handed over meanwhile (both
// under the mutex, as layer_commit hands over under it).
void
note_idle(struct comp_d3d11_compositor *c)
{
	os_mutex_lock(&c->mutex);
	if (!c->app_frame_pending.load()) {
		SetEvent(c->idle_event);
	}
	os_mutex_unlock(&c->mutex);
}

} // namespace

bool
d3d11_output_wait_idle(struct comp_d3d11_compositor *c, uint32_t timeout_ms)
{
	if (c->repaint_thread == nullptr || c->idle_event == nullptr) {
		return true;
	}
	return WaitForSingleObject(c->idle_event, timeout_ms) == WAIT_OBJECT_0;
}

DWORD WINAPI
d3d11_repaint_thread(LPVOID param)
{
	struct comp_d3d11_compositor *c = (struct comp_d3d11_compositor *)param;
	try {
		u_fill_thread_join_mmcss("d3d11");
		c->trace.enabled = u_switch_get("HVN_WEAVE_REPAINT_TRACE", U_SWITCH_ON_IF_1, false) ? 1 : 0;
		while (!stopped(c)) {
			const uint64_t period = comp_native_repaint_period_ns(c->refresh_rate_hz);
			const uint32_t ms = comp_native_repaint_sleep_ms(period, c->partition.next_release_ns != 0);
			// A handed-over application frame wakes the thread at once;
			// otherwise it wakes for the next repaint tick.
			const DWORD woken = WaitForSingleObject(c->wake_event, c->repaint_enabled ? ms : 250);
			if (stopped(c)) {
				break;
			}
			if (c->app_frame_pending.exchange(false)) {
				d3d11_output_note_progress(c);
				d3d11_output_app_frame(c);
				note_idle(c);
				continue;
			}
			if (c->repaint_enabled && woken == WAIT_TIMEOUT) {
				tick(c, period);
			}
		}
	} catch (...) {
		U_LOG_E("d3d11_repaint_thread: unexpected exception, the output thread stops");
	}
	// Nobody waits for a frame this thread will not present any more.
	c->app_frame_pending.store(false);
	SetEvent(c->idle_event);
	d3d11_output_note_progress(c);
	return 0;
}
