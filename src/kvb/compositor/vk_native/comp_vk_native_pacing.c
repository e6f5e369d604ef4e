// Frame pacing of the Vulkan native compositor: the clock, the vblank grid,
// late weaving, the prediction horizon and the weave-to-scanout latency
// harness (see comp_vk_native_pacing.h). The target's use of them is at the
// end of this file.
#include "comp_vk_native_internal.h"

#include <stdatomic.h>

#include "os/os_time.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <windows.h>

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * Clock.
 *
 */

int64_t
vkn_clock_now(const struct vkn_clock *clock)
{
	// Every timestamp in this file comes through here. An injected clock hook takes priority;
	// otherwise the OS monotonic clock in nanoseconds is used.
	if (clock != NULL && clock->now_ns != NULL) {
		return clock->now_ns(clock->ctx);
	}
	return os_monotonic_get_ns();
}

// Waits on cond, with mutex held by the caller, for at most ns relative nanoseconds. A hook
// replaces the whole wait. A non-positive ns returns at once, without waiting and without
// releasing the mutex.
void
vkn_clock_cond_wait(const struct vkn_clock *clock, struct os_cond *cond, struct os_mutex *mutex, int64_t ns)
{
	if (clock != NULL && clock->cond_wait_ns != NULL) {
		clock->cond_wait_ns(clock->ctx, cond, mutex, ns);
		return;
	}
	if (ns <= 0) {
		return;
	}
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	// Turns the relative wait into an absolute realtime deadline by carrying whole seconds out of
	// the nanosecond field: tv_nsec 900,000,000 plus ns 250,000,000 gives one more second and
	// tv_nsec 150,000,000.
	const int64_t total = (int64_t)ts.tv_nsec + ns;
	ts.tv_sec += (time_t)(total / 1000000000ll);
	ts.tv_nsec = (long)(total % 1000000000ll);
	// The result is not checked, so a time-out, a signal and a spurious wake all look the same to
	// the caller, which must recheck its own condition.
	pthread_cond_timedwait(&cond->cond, &mutex->mutex, &ts);
}

// Sleeps for ns nanoseconds through the hook, or else through Sleep, which only takes whole
// milliseconds.
void
vkn_clock_sleep(const struct vkn_clock *clock, int64_t ns)
{
	if (clock != NULL && clock->sleep_ns != NULL) {
		clock->sleep_ns(clock->ctx, ns);
		return;
	}
	if (ns > 0) {
		// The division truncates, so 1.9 ms sleeps for 1 ms and anything under 1 ms becomes
		// Sleep(0).
		Sleep((DWORD)(ns / 1000000ll));
	}
}

// The performance-counter frequency, read once per process and cached. A cached 0 means not yet
// read. Two racing first calls just store the same value. A failed or non-positive query falls
// back to 10,000,000 ticks per second.
uint64_t
vkn_tick_frequency(void)
{
	static atomic_uint_fast64_t cached;
	uint64_t f = atomic_load(&cached);
	if (f == 0) {
		LARGE_INTEGER li;
		f = QueryPerformanceFrequency(&li) && li.QuadPart > 0 ? (uint64_t)li.QuadPart : 10000000ull;
		atomic_store(&cached, f);
	}
	return f;
}

uint64_t
vkn_clock_ticks(const struct vkn_clock *clock)
{
	const int64_t now = vkn_clock_now(clock);
	// Converts the clock's nanoseconds into ticks at that frequency. A non-positive time maps to
	// 0, which the marks and harness treat as "no stamp".
	return now > 0 ? (uint64_t)os_ns_to_ticks(now, (int64_t)vkn_tick_frequency()) : 0;
}

/*
 *
 * Vblank grid.
 *
 */

enum vkn_refresh_note
vkn_grid_note_refresh(struct vkn_vblank_grid *grid, uint64_t duration_ns)
{
	// Only periods from 2 ms to 42 ms (roughly 500 Hz down to about 24 Hz) are taken. Anything
	// else leaves the grid's period as it was.
	if (duration_ns < 2000000ull || duration_ns > 42000000ull) {
		return VKN_REFRESH_IMPLAUSIBLE;
	}
	const uint64_t old = grid->period_ns;
	if (old != 0) {
		const uint64_t diff = duration_ns > old ? duration_ns - old : old - duration_ns;
		// Changes within 1% of the stored period are ignored. With old 16,666,667 and new
		// 16,700,000, the difference of 33,333 times 100 is 3,333,300, which is at most old, so
		// the result is UNCHANGED. A new value of 8,333,333 would be adopted as CHANGED.
		if (diff * 100 <= old) {
			return VKN_REFRESH_UNCHANGED;
		}
	}
	grid->period_ns = duration_ns;
	// Counts every adoption, the first included, so feed_vblank_grid tags the first one as initial
	// by checking period_changes == 1.
	grid->period_changes++;
	return old == 0 ? VKN_REFRESH_INITIAL : VKN_REFRESH_CHANGED;
}

// Folds a batch of past presentation timings into the grid. The first batch with a nonzero
// timestamp decides, once, whether those timestamps share our clock. After that, only strictly
// newer timestamps are counted as vblanks, and each is matched by present id against the acquire
// stamp in the ring to measure the weave-to-scanout residual.
void
vkn_grid_note_past(struct vkn_vblank_grid *grid,
                   const struct vkn_past_timing *timings,
                   uint32_t count,
                   int64_t now_ns,
                   bool *out_checked)
{
	*out_checked = false;
	if (count == 0) {
		return;
	}
	if (!grid->timebase_checked) {
		// The newest actual present time against our clock.
		uint64_t newest = 0;
		for (uint32_t i = 0; i < count; i++) {
			newest = timings[i].actual_present_ns > newest ? timings[i].actual_present_ns : newest;
		}
		// A batch with only zero timestamps leaves the timebase unchecked, so a later batch tries
		// again.
		if (newest == 0) {
			return;
		}
		const int64_t delta = (int64_t)newest - now_ns;
		grid->timebase_checked = true;
		// The timebase counts as shared when the newest present lies within about ±1 s of now. The
		// decision holds until vkn_target_pacing_reset zeroes the grid.
		grid->same_clock = delta >= -999000000ll && delta <= 999000000ll;
		*out_checked = true;
	}
	if (!grid->same_clock) {
		return;
	}
	for (uint32_t i = 0; i < count; i++) {
		const uint64_t actual = timings[i].actual_present_ns;
		// An entry that is not newer than the last accepted vblank is skipped, so last_vblank_ns
		// only moves forward, even if the batch is unordered.
		if (actual == 0 || (grid->valid && actual <= grid->last_vblank_ns)) {
			continue;
		}
		grid->last_vblank_ns = actual;
		grid->valid = true;
		grid->vblanks++;
		const uint32_t id = timings[i].present_id;
		// The ring slot was filled by vkn_target_present_extend at present time. The id check
		// rejects a slot that a later present has reused, and the stamp must precede the vblank by
		// at most 200 ms. residual_ns keeps only the latest match, not an average.
		const uint32_t slot = id % VKN_GRID_RING;
		const uint64_t stamp = grid->ring[slot].acquire_ns;
		if (grid->ring[slot].present_id == id && stamp != 0 && stamp <= actual && actual - stamp <= 200000000ull) {
			grid->residual_ns = actual - stamp;
			grid->residual_count++;
		}
	}
}

uint64_t
vkn_grid_period_at(const struct vkn_vblank_grid *grid, int64_t now_ns)
{
	// The period is reported only while the grid is trusted and its last vblank is younger than
	// VKN_GRID_FRESH_NS; otherwise the result is 0.
	if (grid->period_ns == 0 || !grid->valid || !grid->same_clock) {
		return 0;
	}
	if (now_ns - (int64_t)grid->last_vblank_ns >= VKN_GRID_FRESH_NS) {
		return 0;
	}
	return grid->period_ns;
}

// Projects the grid forward to the first vblank strictly after now. With last at 1,000 ms, period
// 16.6 ms and now 1,040 ms, k is 40/16.6 + 1 = 3, giving 1,049.8 ms. A now exactly on a vblank
// yields the following one.
int64_t
vkn_grid_next_vblank(const struct vkn_vblank_grid *grid, int64_t now_ns)
{
	if (grid->period_ns == 0 || !grid->valid || !grid->same_clock) {
		return 0;
	}
	const int64_t last = (int64_t)grid->last_vblank_ns;
	const int64_t period = (int64_t)grid->period_ns;
	// A last vblank more than half a second old no longer predicts the phase, so 0 is returned.
	if (now_ns - last > 499999999ll) {
		return 0;
	}
	if (now_ns < last) {
		return last;
	}
	const int64_t k = (now_ns - last) / period + 1;
	return last + k * period;
}

// Returns how long to sleep so the weave starts its budget plus a 1.5 ms margin before the next
// vblank. The result is 0 when there is no grid or no room.
int64_t
vkn_grid_late_sleep_ns(const struct vkn_vblank_grid *grid, uint64_t weave_budget_ns, int64_t now_ns)
{
	const int64_t next = vkn_grid_next_vblank(grid, now_ns);
	if (next == 0) {
		return 0;
	}
	const int64_t budget = (int64_t)weave_budget_ns + 1500000ll;
	if (next - now_ns <= budget) {
		return 0;
	}
	// With the next vblank 12 ms away and a 3 ms budget, the total budget is 4.5 ms and the sleep
	// is 7.5 ms. That is capped at one period and floored to whole milliseconds, giving 7 ms,
	// which matches vkn_clock_sleep's granularity and wakes early rather than late.
	int64_t sleep = next - budget - now_ns;
	sleep = sleep < (int64_t)grid->period_ns ? sleep : (int64_t)grid->period_ns;
	return sleep / 1000000ll * 1000000ll;
}

// Tracks the acquire-to-present span as a peak with slow decay. A longer span replaces the budget
// at once; otherwise the budget loses 2% per present, so 5,000,000 becomes 4,900,000.
uint64_t
vkn_weave_budget_update(uint64_t budget_ns, int64_t acquire_stamp_ns, int64_t now_ns)
{
	if (acquire_stamp_ns == 0) {
		return budget_ns;
	}
	const int64_t d = now_ns - acquire_stamp_ns;
	// A missing stamp, a negative span or a span of 100 ms or more leaves the budget untouched.
	if (d < 0 || d >= 100000000ll) {
		return budget_ns;
	}
	if ((uint64_t)d > budget_ns) {
		return (uint64_t)d;
	}
	return budget_ns - budget_ns / 50;
}

/*
 *
 * Present-wait pacing and prediction.
 *
 */

int64_t
vkn_present_wait_sleep_ns(double period_ns, uint64_t latency_ns)
{
	// After the last present has been seen, sleeps through the part of the period that the
	// measured latency does not need, while always leaving at least a quarter period. The NaN-safe
	// test also rejects an unset period.
	if (!(period_ns > 0.0) || latency_ns == 0) {
		return 0;
	}
	const int64_t p = (int64_t)period_ns;
	int64_t floor = (int64_t)latency_ns;
	// With a period of 16.67 ms and latency of 3 ms, the floor is max(3, 4.17) ms, so the sleep is
	// 12.5 ms, floored to 12 ms. A latency of 20 ms leaves nothing to sleep.
	floor = floor > p / 4 ? floor : p / 4;
	const int64_t sleep = p - floor;
	return sleep > 0 ? sleep / 1000000ll * 1000000ll : 0;
}

// Prediction horizon: measured latency plus the governor's wait-to-mark average, clamped to
// between one and eight display periods. It is 0 when legacy prediction is switched on or any
// input is missing.
int64_t
vkn_predict_horizon_ns(bool legacy, uint64_t latency_ns, double wait_to_mark_ns, double period_ns)
{
	if (legacy || latency_ns == 0 || !(wait_to_mark_ns > 0.0) || !(period_ns > 0.0)) {
		return 0;
	}
	const double s = (double)latency_ns + wait_to_mark_ns;
	if (s < period_ns) {
		return (int64_t)period_ns;
	}
	// With a period of 16.67 ms: 10 + 4 ms gives 16.67 ms, 30 + 10 ms gives 40 ms, and 200 ms is
	// capped at 133.3 ms.
	return (int64_t)(s < 8.0 * period_ns ? s : 8.0 * period_ns);
}

/*
 *
 * Latency harness.
 *
 */

void
vkn_wl_file_name(const char *prefix, char *out, size_t size)
{
	// The prefix is bounded to 511 characters before the suffix is added, so the suffix survives
	// whenever out is large enough for the bounded prefix and the suffix.
	char cut[512];
	snprintf(cut, sizeof(cut), "%s", prefix);
	snprintf(out, size, "%s.vknative.csv", cut);
}

// Harness waiter thread. It pops present ids in FIFO order, releases the mutex while waiting for
// each id to reach the display, and then logs an S row with the tick at which the wait returned.
// Releasing the mutex lets vkn_wl_on_present keep queueing during a long wait.
static void *
wl_waiter(void *ptr)
{
	struct vkn_wl *wl = ptr;
	os_mutex_lock(&wl->mutex);
	for (;;) {
		while (!wl->stop && wl->fifo_count == 0) {
			os_cond_wait(&wl->cond, &wl->mutex);
		}
		if (wl->stop) {
			break;
		}
		const uint64_t id = wl->fifo[wl->fifo_head];
		wl->fifo_head = (wl->fifo_head + 1) % VKN_WL_FIFO;
		wl->fifo_count--;
		os_mutex_unlock(&wl->mutex);

		bool seen = false;
		// Each id gets up to 20 waits of 100 ms, so 2 s in all. Any result other than success or
		// time-out abandons it. Checking stop between tries bounds how long teardown's join waits.
		for (int attempt = 0; attempt < 20 && !seen; attempt++) {
			const int32_t r = wl->wait(wl->wait_ctx, id, 100000000ull);
			if (r == VK_SUCCESS) {
				seen = true;
			} else if (r != VK_TIMEOUT) {
				break;
			}
			if (__atomic_load_n(&wl->stop, __ATOMIC_ACQUIRE)) {
				break;
			}
		}
		// The tick is taken before relocking, so contention on the mutex does not add to the
		// measured scanout time.
		const uint64_t tick = vkn_clock_ticks(wl->clock);
		os_mutex_lock(&wl->mutex);
		if (seen && wl->csv != NULL) {
			// S rows carry the id, two zero fields and the tick twice. A present that is never
			// seen writes no row.
			fprintf(wl->csv, "S,%llu,0,0,%llu,%llu\n", (unsigned long long)id, (unsigned long long)tick,
			        (unsigned long long)tick);
			fflush(wl->csv);
			wl->s_rows++;
		}
	}
	os_mutex_unlock(&wl->mutex);
	return NULL;
}

// Opens the CSV in append mode, so repeated runs add to one file, and writes an H header row with
// the tick frequency so row ticks can be turned into time. The waiter thread is started only when
// a wait function exists; otherwise only F rows are written. A NULL return leaves the harness off.
struct vkn_wl *
vkn_wl_create(const char *path, vkn_wl_wait_fn wait, void *wait_ctx, const struct vkn_clock *clock)
{
	FILE *f = fopen(path, "ab");
	if (f == NULL) {
		U_LOG_W("Weave-latency harness: cannot open %s \xe2\x80\x94 harness off", path);
		return NULL;
	}
	struct vkn_wl *wl = calloc(1, sizeof(*wl));
	if (wl == NULL) {
		fclose(f);
		return NULL;
	}
	wl->csv = f;
	snprintf(wl->path, sizeof(wl->path), "%s", path);
	wl->wait = wait;
	wl->wait_ctx = wait_ctx;
	wl->clock = clock;
	os_mutex_init(&wl->mutex);
	os_cond_init(&wl->cond);
	fprintf(f, "H,%lld\n", (long long)vkn_tick_frequency());
	fflush(f);
	if (wait != NULL) {
		// A failed thread start keeps thread_started false, so presents are not queued and
		// teardown does not join.
		wl->thread_started = os_thread_start(&wl->thread, wl_waiter, wl) == 0;
	}
	return wl;
}

// Records the latest weave or repaint tick. A second mark before a present overwrites the first,
// so each F row pairs a present with the most recent mark.
void
vkn_wl_mark(struct vkn_wl *wl, uint64_t tick, bool repaint)
{
	if (wl == NULL) {
		return;
	}
	os_mutex_lock(&wl->mutex);
	wl->mark_tick = tick;
	wl->mark_repaint = repaint;
	os_mutex_unlock(&wl->mutex);
}

void
vkn_wl_on_present(struct vkn_wl *wl, uint64_t present_id, uint64_t tick)
{
	if (wl == NULL) {
		return;
	}
	os_mutex_lock(&wl->mutex);
	// An F row needs a pending mark. Clearing it means presents without a new mark write no F row.
	if (wl->mark_tick != 0) {
		fprintf(wl->csv, "F,%llu,%llu,%llu,%llu,%d\n", (unsigned long long)present_id,
		        (unsigned long long)wl->mark_tick, (unsigned long long)tick, (unsigned long long)present_id,
		        wl->mark_repaint ? 1 : 0);
		wl->f_rows++;
		wl->mark_tick = 0;
	}
	if (wl->thread_started) {
		// With the FIFO full, the oldest id is dropped to make room, so the queue holds at most
		// VKN_WL_FIFO ids.
		if (wl->fifo_count == VKN_WL_FIFO) {
			// The waiter fell behind: the oldest id is given up.
			wl->fifo_head = (wl->fifo_head + 1) % VKN_WL_FIFO;
			wl->fifo_count--;
		}
		// The tail slot is head plus count, wrapped at the FIFO size.
		wl->fifo[(wl->fifo_head + wl->fifo_count) % VKN_WL_FIFO] = present_id;
		wl->fifo_count++;
		os_cond_broadcast(&wl->cond);
	}
	os_mutex_unlock(&wl->mutex);
}

// Stops and frees a harness. stop is set under the mutex and broadcast so a waiter asleep on the
// condition wakes. It is stored atomically because the waiter also reads it outside the mutex
// during its retries. The join comes before fclose and free so the thread never touches freed
// state, and nulling the pointer makes a second teardown a no-op.
void
vkn_wl_teardown(struct vkn_wl **wl_ptr)
{
	struct vkn_wl *wl = *wl_ptr;
	if (wl == NULL) {
		return;
	}
	os_mutex_lock(&wl->mutex);
	__atomic_store_n(&wl->stop, true, __ATOMIC_RELEASE);
	os_cond_broadcast(&wl->cond);
	os_mutex_unlock(&wl->mutex);
	if (wl->thread_started) {
		os_thread_join(&wl->thread);
	}
	if (wl->f_rows == 0) {
		U_LOG_W("Weave-latency harness: armed but wrote zero F rows \xe2\x80\x94 this presentation path cannot "
		        "measure scanout (#1044)");
	}
	fclose(wl->csv);
	os_cond_destroy(&wl->cond);
	os_mutex_destroy(&wl->mutex);
	free(wl);
	*wl_ptr = NULL;
}

/*
 *
 * The target's pacing.
 *
 */

static struct comp_weave_latency_governor g_governor = COMP_WEAVE_LATENCY_GOVERNOR_INIT;
// The governor and the frame witness are process-wide and shared by every target in the process.
static struct comp_frame_witness g_witness = COMP_FRAME_WITNESS_INIT;

// Each flag makes its warning appear once per process: the first atomic_exchange returns false and
// logs, and every later one returns true.
static atomic_bool g_logged_grid_late;
static atomic_bool g_logged_no_present_wait;

struct comp_weave_latency_governor *
vkn_target_governor(void)
{
	return &g_governor;
}

// Late weave is on by default and turns off only when the variable is 0.
DEBUG_GET_ONCE_SWITCH(late_weave, "HVN_LATE_WEAVE", U_SWITCH_OFF_IF_0, true)

static bool
late_weave_enabled(void)
{
	return debug_get_switch_late_weave();
}

static int32_t
max_latency(void)
{
	// Cached after the first read that parses to a nonzero value.
	static atomic_int cached; // 0 unread
	int v = atomic_load(&cached);
	if (v == 0) {
		v = comp_weave_latency_parse_max_latency(getenv("HVN_LATE_WEAVE_MAX_LATENCY"));
		atomic_store(&cached, v);
	}
	return v;
}

// Cadence tracing is off by default and stays off for an empty value or 0.
DEBUG_GET_ONCE_SWITCH(cadence_trace, "HVN_WEAVE_CADENCE_TRACE", U_SWITCH_OFF_IF_EMPTY_OR_0, false)

static bool
cadence_trace_enabled(void)
{
	return debug_get_switch_cadence_trace();
}

// Legacy prediction turns on only for the value 1.
DEBUG_GET_ONCE_SWITCH(predict_legacy, "HVN_PREDICT_LEGACY", U_SWITCH_ON_IF_1, false)

static bool
predict_legacy(void)
{
	return debug_get_switch_predict_legacy();
}

// The harness file prefix; null when the harness is off for the process.
static const char *
harness_prefix(void)
{
	const char *raw = getenv("HVN_WEAVE_LATENCY_CSV");
	// An empty variable counts the same as an unset one.
	return raw != NULL && raw[0] != '\0' ? raw : NULL;
}

// Wait callback for the harness. The target mutex is held across the wait so the swapchain cannot
// be recreated under it. During recreation, or with no swapchain, it sleeps 10 ms outside the
// mutex and reports a time-out, so the waiter's retry loop backs off instead of spinning.
static int32_t
target_wait_present(void *ctx, uint64_t present_id, uint64_t timeout_ns)
{
	struct comp_vk_native_target *t = ctx;
	os_mutex_lock(&t->mutex);
	VkResult r = VK_TIMEOUT;
	if (!t->recreating && t->swapchain != VK_NULL_HANDLE) {
		r = t->wait_for_present(t->vk->device, t->swapchain, present_id, timeout_ns);
	} else {
		os_mutex_unlock(&t->mutex);
		vkn_clock_sleep(&t->clock, 10000000ll);
		return VK_TIMEOUT;
	}
	os_mutex_unlock(&t->mutex);
	return r;
}

// Arms a harness. *tried limits this to one attempt per target, and process_state turns the
// harness off for the whole process once a prefix or wait function is missing or creation fails.
// Every target that gets through arms its own handle on the same appended file.
struct vkn_wl *
vkn_wl_arm(int *process_state,
           bool *tried,
           const char *prefix,
           vkn_wl_wait_fn wait,
           void *wait_ctx,
           const struct vkn_clock *clock,
           char *out_path,
           size_t path_size)
{
	if (*tried) {
		return NULL;
	}
	*tried = true;
	if (__atomic_load_n(process_state, __ATOMIC_ACQUIRE) == VKN_WL_OFF) {
		return NULL;
	}
	if (prefix == NULL || prefix[0] == '\0' || wait == NULL) {
		__atomic_store_n(process_state, VKN_WL_OFF, __ATOMIC_RELEASE);
		return NULL;
	}
	vkn_wl_file_name(prefix, out_path, path_size);
	struct vkn_wl *wl = vkn_wl_create(out_path, wait, wait_ctx, clock);
	__atomic_store_n(process_state, wl != NULL ? VKN_WL_ON : VKN_WL_OFF, __ATOMIC_RELEASE);
	return wl;
}

// The harness for the process (enum vkn_wl_state).
static int g_wl_state;

// The target's harness: armed at most once per target, so a swapchain
// recreation (which tears it down) leaves it off for that target.
static void
wl_get(struct comp_vk_native_target *t)
{
	// Sized above the 511-character bounded prefix plus the suffix.
	char path[600];
	struct vkn_wl *wl = vkn_wl_arm(&g_wl_state, &t->wl_tried, harness_prefix(),
	                               t->wait_for_present != NULL ? target_wait_present : NULL, t, &t->clock, path,
	                               sizeof(path));
	if (wl == NULL) {
		return;
	}
	t->wl = wl;
	// On the bridge path the harness stays armed but writes no rows, because the presents it would
	// watch never reach this swapchain.
	if (t->bridge != NULL) {
		wl->bridge = true;
		U_LOG_W("Weave-latency harness: ARMED-DORMANT \xe2\x80\x94 DComp-bridge presentation never reaches the VK "
		        "swapchain the waiter watches; %s will contain a header and NO rows (#1044). Use HVN_FRAME_WITNESS=1 "
		        "for rate counters on this path.",
		        path);
	} else {
		U_LOG_W("Weave-latency harness: VK present_wait scanout timing active (%s)", path);
	}
}

// Resolves the optional present-wait and display-timing entry points for the target's device, then
// tries to arm the harness. A missing present-wait is warned about once per process, and only when
// late weave or the harness would have used it.
void
vkn_target_pacing_init(struct comp_vk_native_target *t)
{
	struct vk_bundle *vk = t->vk;
	t->wait_for_present = (PFN_vkWaitForPresentKHR)vk->vkGetDeviceProcAddr(vk->device, "vkWaitForPresentKHR");
	if (t->wait_for_present == NULL && (late_weave_enabled() || harness_prefix() != NULL) &&
	    !atomic_exchange(&g_logged_no_present_wait, true)) {
		U_LOG_W("vkWaitForPresentKHR unavailable (app did not enable VK_KHR_present_wait) \xe2\x80\x94 late-weave "
		        "pacing/harness dormant");
	}
	// The display-timing functions are resolved only when the bundle reports the extension;
	// otherwise both stay NULL and the grid is never fed.
	if (vk->has_GOOGLE_display_timing) {
		t->get_refresh = (PFN_vkGetRefreshCycleDurationGOOGLE)vk->vkGetDeviceProcAddr(
		    vk->device, "vkGetRefreshCycleDurationGOOGLE");
		t->get_past = (PFN_vkGetPastPresentationTimingGOOGLE)vk->vkGetDeviceProcAddr(
		    vk->device, "vkGetPastPresentationTimingGOOGLE");
	}
	wl_get(t);
}

// Tears down the harness and clears present ids, marks and the grid, so the timebase check runs
// again and stale vblanks are forgotten. wl_tried stays set, so the harness stays off for this
// target. The weave budget and latency_ns carry over.
void
vkn_target_pacing_reset(struct comp_vk_native_target *t)
{
	vkn_wl_teardown(&t->wl);
	t->present_id_counter = 0;
	t->last_presented_id = 0;
	memset(t->marks, 0, sizeof(t->marks));
	memset(&t->grid, 0, sizeof(t->grid));
	t->timing_counter = 0;
}

// Paces the next acquire in one of two ways. Without present-wait, it sleeps on the measured
// vblank grid. With present-wait, it blocks until enough earlier presents have reached the
// display, and uses the mark recorded for that present to update latency_ns.
void
vkn_target_pace_acquire(struct comp_vk_native_target *t, bool repaint)
{
	(void)repaint;
	const bool late = late_weave_enabled();
	// Late weave on the measured grid (no present-wait on this device).
	if (late && t->wait_for_present == NULL) {
		const int64_t now = vkn_clock_now(&t->clock);
		const int64_t sleep = vkn_grid_late_sleep_ns(&t->grid, t->weave_budget_ns, now);
		// The warning fires once per process, and only after the grid first yields a vblank.
		if (vkn_grid_next_vblank(&t->grid, now) != 0 && !atomic_exchange(&g_logged_grid_late, true)) {
			U_LOG_W("#902: late weave on the measured grid \xe2\x80\x94 period %.3f ms, weave budget %.3f ms (no "
			        "present_wait on this device)",
			        (double)t->grid.period_ns / 1e6, (double)t->weave_budget_ns / 1e6);
		}
		if (sleep > 0) {
			vkn_clock_sleep(&t->clock, sleep);
		}
	}
	// Present-wait: at most N presents in flight.
	if (late && t->wait_for_present != NULL && t->last_presented_id != 0) {
		const uint64_t n = (uint64_t)max_latency();
		// With n = 2 and last id 10, the wait is for id 9, leaving only id 10 outstanding before
		// the next present. Until last_presented_id reaches n, there is no wait.
		if (t->last_presented_id >= n) {
			const uint64_t id = t->last_presented_id - n + 1;
			VkResult r = VK_NOT_READY;
			os_mutex_lock(&t->mutex);
			if (!t->recreating && t->swapchain != VK_NULL_HANDLE) {
				// Waits up to 100 ms under the target mutex, so a concurrent recreation waits for
				// this call. Without a swapchain the result stays VK_NOT_READY and latency is not
				// updated.
				r = t->wait_for_present(t->vk->device, t->swapchain, id, 100000000ull);
			}
			os_mutex_unlock(&t->mutex);
			if (r == VK_SUCCESS) {
				// marks is an 8-entry ring indexed by id modulo 8. The id check rejects a slot
				// that a newer present has overwritten.
				const uint32_t slot = (uint32_t)(id % 8);
				if (t->marks[slot].id == id && t->marks[slot].mark_tick != 0) {
					const uint64_t now = vkn_clock_ticks(&t->clock);
					if (now >= t->marks[slot].mark_tick) {
						t->latency_ns = comp_qpc_to_ns(now - t->marks[slot].mark_tick, vkn_tick_frequency());
					}
				}
			}
		}
	}
}

// Chains at most one extension onto pi->pNext: a present id when present-wait exists and the
// harness or late weave needs it, otherwise a display-timing present time when both timing
// functions exist. ext backs the chained structs, so it must outlive the present call. Only a
// present id is returned; every other path returns 0, and uncounted presents chain nothing.
uint64_t
vkn_target_present_extend(struct comp_vk_native_target *t,
                          bool counted,
                          VkPresentInfoKHR *pi,
                          struct vkn_present_ext *ext)
{
	memset(ext, 0, sizeof(*ext));
	if (!counted) {
		return 0;
	}
	if (t->wait_for_present != NULL && (t->wl != NULL || late_weave_enabled())) {
		ext->id_value = ++t->present_id_counter;
		ext->id = (VkPresentIdKHR){
		    .sType = VK_STRUCTURE_TYPE_PRESENT_ID_KHR,
		    .pNext = pi->pNext,
		    .swapchainCount = 1,
		    .pPresentIds = &ext->id_value,
		};
		pi->pNext = &ext->id;
		return ext->id_value;
	}
	if (t->get_past != NULL && t->get_refresh != NULL) {
		const uint32_t id = ++t->timing_counter;
		// A desiredPresentTime of 0 asks for no particular time; the id alone is what the
		// past-timing query echoes back.
		ext->time = (VkPresentTimeGOOGLE){.presentID = id, .desiredPresentTime = 0};
		ext->times = (VkPresentTimesInfoGOOGLE){
		    .sType = VK_STRUCTURE_TYPE_PRESENT_TIMES_INFO_GOOGLE,
		    .pNext = pi->pNext,
		    .swapchainCount = 1,
		    .pTimes = &ext->time,
		};
		pi->pNext = &ext->times;
		// Records which acquire stamp this timing id belongs to, for vkn_grid_note_past's residual
		// match.
		t->grid.ring[id % VKN_GRID_RING].present_id = id;
		t->grid.ring[id % VKN_GRID_RING].acquire_ns = (uint64_t)t->acquire_stamp_ns;
	}
	return 0;
}

// Refresh and past timings after a counted present.
static void
feed_vblank_grid(struct comp_vk_native_target *t)
{
	struct vk_bundle *vk = t->vk;
	if (!t->feeder_logged) {
		t->feeder_logged = true;
		U_LOG_W("#902: display-timing feeder \xe2\x80\x94 vk=%d has_ext=%d swapchain=%d get_past=%d get_refresh=%d", 1,
		        vk->has_GOOGLE_display_timing ? 1 : 0, t->swapchain != VK_NULL_HANDLE ? 1 : 0,
		        t->get_past != NULL ? 1 : 0, t->get_refresh != NULL ? 1 : 0);
	}
	if (t->get_past == NULL || t->get_refresh == NULL || t->swapchain == VK_NULL_HANDLE) {
		return;
	}
	const int64_t now = vkn_clock_now(&t->clock);
	if (!t->grid.refresh_queried || now - t->grid.last_query_ns >= 500000000ll) {
		t->grid.refresh_queried = true;
		t->grid.last_query_ns = now;
		VkRefreshCycleDurationGOOGLE rc = {0};
		if (t->get_refresh(vk->device, t->swapchain, &rc) == VK_SUCCESS) {
			switch (vkn_grid_note_refresh(&t->grid, rc.refreshDuration)) {
			case VKN_REFRESH_IMPLAUSIBLE:
				U_LOG_W("#902: display-timing reported an implausible refresh duration (%llu ns) \xe2\x80\x94 grid "
				        "stays untrusted",
				        (unsigned long long)rc.refreshDuration);
				break;
			case VKN_REFRESH_INITIAL:
			case VKN_REFRESH_CHANGED:
				U_LOG_W("#902: display-timing grid \xe2\x80\x94 refresh %.3f ms (%.2f Hz)%s",
				        (double)t->grid.period_ns / 1e6, 1e9 / (double)t->grid.period_ns,
				        t->grid.period_changes == 1 ? " [initial]" : " [CHANGED]");
				break;
			default: break;
			}
		}
	}
	VkPastPresentationTimingGOOGLE past[VKN_GRID_RING];
	// count goes in as the array capacity and comes back as the number of entries filled.
	uint32_t count = VKN_GRID_RING;
	VkResult r = t->get_past(vk->device, t->swapchain, &count, past);
	// VK_INCOMPLETE still fills count entries, so those are used.
	if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
		return;
	}
	struct vkn_past_timing timings[VKN_GRID_RING];
	for (uint32_t i = 0; i < count; i++) {
		timings[i] = (struct vkn_past_timing){past[i].presentID, past[i].actualPresentTime};
	}
	bool checked = false;
	vkn_grid_note_past(&t->grid, timings, count, now, &checked);
	// Logs only on the one call that made the timebase decision.
	if (checked) {
		uint64_t newest = 0;
		for (uint32_t i = 0; i < count; i++) {
			newest = timings[i].actual_present_ns > newest ? timings[i].actual_present_ns : newest;
		}
		U_LOG_W("#902: display-timing timebase check \xe2\x80\x94 actualPresentTime %llu vs os_monotonic %llu (delta "
		        "%lld ms) => %s",
		        (unsigned long long)newest, (unsigned long long)now, (long long)(((int64_t)newest - now) / 1000000),
		        t->grid.same_clock ? "SAME CLOCK, grid usable" : "DIFFERENT CLOCK \xe2\x80\x94 grid refused");
	}
	// The residual trace is rate-limited to once every 5 s and waits for both a residual match and
	// a period.
	if (cadence_trace_enabled() && t->grid.residual_count != 0 && t->grid.period_ns != 0 &&
	    (t->grid.last_trace_ns == 0 || now - t->grid.last_trace_ns >= 5000000000ll)) {
		t->grid.last_trace_ns = now;
		U_LOG_W("#206: last measured weave->scanout residual %.2f ms (%.2f refresh periods, n=%u)",
		        (double)t->grid.residual_ns / 1e6, (double)t->grid.residual_ns / (double)t->grid.period_ns,
		        t->grid.residual_count);
	}
}

void
vkn_target_after_present(struct comp_vk_native_target *t, bool counted, VkResult ret, uint64_t present_id)
{
	// The witness counts only VK_SUCCESS, while the grid, budget and marks also accept
	// VK_SUBOPTIMAL_KHR, since that image was still shown.
	const bool shown = ret == VK_SUCCESS || ret == VK_SUBOPTIMAL_KHR;
	if (counted && ret == VK_SUCCESS) {
		comp_frame_witness_count_present(&g_witness, "vk", vkn_clock_now(&t->clock));
	}
	if (counted && shown) {
		feed_vblank_grid(t);
		// The budget is measured after feed_vblank_grid, so the query's own time is part of the
		// span. Clearing the stamp makes the next update wait for a fresh acquire.
		t->weave_budget_ns = vkn_weave_budget_update(t->weave_budget_ns, t->acquire_stamp_ns, vkn_clock_now(&t->clock));
		t->acquire_stamp_ns = 0;
	}
	if (present_id != 0 && shown) {
		t->last_presented_id = present_id;
		// Pairs this present id with the latest mark tick, which vkn_target_pace_acquire reads
		// back once present-wait reports the id shown.
		t->marks[present_id % 8].id = present_id;
		t->marks[present_id % 8].mark_tick = t->last_mark_tick;
		vkn_wl_on_present(t->wl, present_id, vkn_clock_ticks(&t->clock));
	}
}

void
vkn_target_witness_present(struct comp_vk_native_target *t)
{
	comp_frame_witness_count_present(&g_witness, "vk", vkn_clock_now(&t->clock));
}

void
comp_vk_native_target_weave_mark(struct comp_vk_native_target *t, bool is_3d)
{
	comp_frame_witness_note_weave(&g_witness, false, is_3d);
	// The sign of change tells vkn_bridge_follow_governor whether the governor raised or lowered
	// its depth; 0 means no change.
	const int change = comp_weave_latency_on_mark_at(&g_governor, vkn_clock_ticks(&t->clock), vkn_tick_frequency());
	if (t->bridge_paced) {
		vkn_bridge_follow_governor(&t->bridge_pacer, &t->bridge_waitable, &g_governor, change,
		                           vkn_clock_now(&t->clock) < t->origin_moving_until_ns);
	}
	// Stored for the next shown present, which copies it into marks.
	t->last_mark_tick = vkn_clock_ticks(&t->clock);
	vkn_wl_mark(t->wl, t->last_mark_tick, false);
}

void
comp_vk_native_target_repaint_mark(struct comp_vk_native_target *t, bool is_3d)
{
	// Repaints are counted by the witness but not passed to the governor, so they do not enter its
	// mark statistics.
	comp_frame_witness_note_weave(&g_witness, true, is_3d);
	t->last_mark_tick = vkn_clock_ticks(&t->clock);
	vkn_wl_mark(t->wl, t->last_mark_tick, true);
	// Only the bridge's next application frame reads (and drains for) it.
	vkn_bridge_note_repaint(&t->bridge_pacer);
}

// Waits for the last shown present in 12 ms slices, releasing the mutex between slices so
// recreation can proceed, for roughly 100 ms at most (nine slices). Any result other than a
// time-out ends the loop. Then it sleeps the share of the period given by
// vkn_present_wait_sleep_ns.
void
comp_vk_native_target_wait_last_present(struct comp_vk_native_target *t)
{
	if (t->wait_for_present == NULL || t->last_presented_id == 0) {
		return;
	}
	const uint64_t id = t->last_presented_id;
	int64_t spent = 0;
	while (spent < 100000000ll) {
		os_mutex_lock(&t->mutex);
		VkResult r = VK_ERROR_OUT_OF_DATE_KHR;
		if (!t->recreating && t->swapchain != VK_NULL_HANDLE) {
			r = t->wait_for_present(t->vk->device, t->swapchain, id, 12000000ull);
		}
		os_mutex_unlock(&t->mutex);
		if (r != VK_TIMEOUT) {
			break;
		}
		spent += 12000000ll;
	}
	const int64_t sleep = vkn_present_wait_sleep_ns(t->display_period_ns, t->latency_ns);
	if (sleep > 0) {
		vkn_clock_sleep(&t->clock, sleep);
	}
}

uint64_t
comp_vk_native_target_get_latency(struct comp_vk_native_target *t)
{
	return t->latency_ns;
}

uint64_t
comp_vk_native_target_get_residual(struct comp_vk_native_target *t)
{
	return t->grid.residual_ns;
}

uint64_t
comp_vk_native_target_get_grid_period(struct comp_vk_native_target *t)
{
	// Returns 0 while the grid is untrusted or stale.
	return vkn_grid_period_at(&t->grid, vkn_clock_now(&t->clock));
}

int64_t
comp_vk_native_target_predict_horizon(struct comp_vk_native_target *t)
{
	return vkn_predict_horizon_ns(predict_legacy(), t->latency_ns, g_governor.wait_to_mark_ema_ns,
	                              t->display_period_ns);
}

void
comp_vk_native_target_note_wait_frame(struct comp_vk_native_target *t)
{
	// Stamps, in ticks, the moment the application waited for a frame.
	g_governor.wait_stamp_qpc = vkn_clock_ticks(&t->clock);
}

void
comp_vk_native_target_note_origin_moving(struct comp_vk_native_target *t)
{
	// Each call extends a 300 ms window during which the bridge pacer and governor following treat
	// the origin as moving.
	t->origin_moving_until_ns = vkn_clock_now(&t->clock) + 300000000ll;
}

/*
 *
 * What the weave tells the target and the display processor.
 *
 */

void
vkn_weave_pacing_marks(struct comp_vk_native_compositor *c, kvb_display_processor *dp, bool is_repaint)
{
	struct comp_vk_native_target *t = c->target;
	if (is_repaint) {
		comp_vk_native_target_repaint_mark(t, c->mode_is_3d);
	} else {
		comp_vk_native_target_weave_mark(t, c->mode_is_3d);
	}
	// The period comes from the refresh rate, with 60 Hz as the fallback, which gives 16,666,666
	// ns.
	const double period = 1e9 / (double)(c->refresh_rate_hz > 0.0f ? c->refresh_rate_hz : 60.0f);
	kvb_dp_vk_set_frame_timing(dp, comp_vk_native_target_get_latency(t), (uint64_t)period);

	// A residual beyond 200 ms means the present-id to present-time match
	// is wrong; the display processor keeps its own estimate then.
	const uint64_t residual = comp_vk_native_target_get_residual(t);
	if (residual <= 200000000ull) {
		kvb_dp_vk_set_scanout_residual(dp, residual);
	} else if (residual != c->residual_reported_ns) {
		c->residual_reported_ns = residual;
		U_LOG_W("#206: measured weave->scanout residual %llu ms is outside [0, 200] \xe2\x80\x94 NOT published; the "
		        "DP keeps its own heuristic. A value this large means the presentID/actualPresentTime correlation "
		        "is wrong.",
		        (unsigned long long)(residual / 1000000ull));
	}
}

/*
 *
 * Pacing of the DirectComposition bridge.
 *
 */

int32_t
vkn_bridge_pacing_parse(const char *text)
{
	// Empty means automatic. Otherwise the number is clamped to 0..3, so "7" gives 3, "-2" gives
	// 0, and non-numeric text gives 0 through atoi.
	if (text == NULL || text[0] == '\0') {
		return VKN_BRIDGE_PACING_AUTO;
	}
	const int v = atoi(text);
	return v < 0 ? 0 : (v > 3 ? 3 : v);
}

// The DXGI waitable sets the queue depth only when late weave is on, pacing is not 0, and
// present-wait is absent. Automatic mode follows the governor's maximum, but never below 1.
uint32_t
vkn_bridge_waitable_latency(bool late_weave, int32_t pacing, bool have_present_wait, int32_t governor_max)
{
	if (!late_weave || pacing == 0 || have_present_wait) {
		return 0;
	}
	if (pacing == VKN_BRIDGE_PACING_AUTO) {
		return governor_max < 1 ? 1u : (uint32_t)governor_max;
	}
	return (uint32_t)pacing;
}

uint32_t
vkn_bridge_drain_budget(uint32_t repaints)
{
	// Drains four tokens beyond the repaint count: 3 repaints allow up to 7 tokens.
	return repaints == 0 ? 0 : repaints + 4;
}

// An acquire counts as late once more than 1.15 periods have passed since the previous one. With
// the 16.7 ms default, that threshold is about 19.2 ms. There is no verdict before the first
// acquire.
bool
vkn_bridge_is_late(int64_t last_acquire_ns, int64_t now_ns, double period_ns)
{
	if (last_acquire_ns == 0) {
		return false;
	}
	const double period = period_ns > 0.0 ? period_ns : 16.7e6;
	return (double)(now_ns - last_acquire_ns) > 1.15 * period;
}

// Acts only on the edge where the drag starts or ends. Starting sets the queue to 1 and drains
// four tokens. Ending restores the governor's depth in automatic mode, or the stored latency when
// pinned, never below 1. stored_latency is unchanged while a drag starts.
struct vkn_bridge_drag_step
vkn_bridge_drag_step(bool was_moving, bool moving, bool auto_pacing, int32_t governor_depth, uint32_t stored_latency)
{
	struct vkn_bridge_drag_step step = {.stored_latency = stored_latency};
	if (was_moving == moving) {
		return step;
	}
	step.changed = true;
	int32_t depth = auto_pacing ? governor_depth : (int32_t)stored_latency;
	depth = depth < 1 ? 1 : depth;
	if (moving) {
		step.set_latency = 1;
		step.drain = 4;
	} else {
		step.set_latency = (uint32_t)depth;
		step.stored_latency = (uint32_t)depth;
	}
	return step;
}

enum vkn_bridge_stage2
vkn_bridge_stage2_decide(struct comp_weave_latency_governor *gov,
                         int64_t stage1_ns,
                         bool late,
                         bool moving,
                         uint64_t now_qpc)
{
	// Stage 2 runs only when stage 1 returned within 2 ms, meaning a slot was already free, and
	// the frame is neither late nor dragging.
	if (stage1_ns > 2000000ll || late || moving) {
		return VKN_BRIDGE_STAGE2_NOT_DUE;
	}
	if (gov->stage2_hold_until_qpc != 0) {
		if (now_qpc < gov->stage2_hold_until_qpc) {
			return VKN_BRIDGE_STAGE2_HELD;
		}
		// When a hold expires, its end time is recorded as the start of the hold that just passed,
		// and the hold is cleared.
		gov->stage2_hold_started_qpc = gov->stage2_hold_until_qpc;
		gov->stage2_hold_until_qpc = 0;
	}
	return VKN_BRIDGE_STAGE2_RUN;
}

void
vkn_bridge_ring_restart(struct vkn_bridge_ring *ring)
{
	ring->index = 0;
	ring->restarted = true;
}

// Alternates between slots 0 and 1. The first acquire after a restart returns 0 without flipping.
uint32_t
vkn_bridge_ring_acquire(struct vkn_bridge_ring *ring)
{
	if (ring->restarted) {
		ring->restarted = false;
	} else {
		ring->index = ring->index == 0 ? 1 : 0;
	}
	return ring->index;
}

// A stage-1 time-out: the marks before it say nothing about the frames
// after it.
static void
governor_forget_marks(struct comp_weave_latency_governor *gov)
{
	gov->last_mark_qpc = 0;
	gov->interval_ema_ns = 0.0;
	gov->starved_marks = 0;
	gov->calm_marks = 0;
	gov->window_marks = 0;
	gov->window_slips = 0;
	gov->quiet_windows = 0;
}

// Paces one application frame on the bridge's waitable. It drains tokens left by repaints, applies
// any drag change, waits for a queue slot (stage 1), and may then wait on the compositor clock
// (stage 2). Repaints, and calls without a waitable, skip all of this and only update
// last_acquire_ns.
void
vkn_bridge_pace_wait(struct vkn_bridge_pacer *p,
                     const struct vkn_bridge_waitable *waitable,
                     struct comp_weave_latency_governor *gov,
                     const struct vkn_clock *clock,
                     bool repaint,
                     int64_t moving_until_ns,
                     double period_ns,
                     struct vkn_bridge_pace_report *out)
{
	memset(out, 0, sizeof(*out));
	if (!repaint && waitable != NULL) {
		out->paced = true;
		if (!p->start_logged) {
			p->start_logged = true;
			U_LOG_W("#912: pacing the VK bridge on the DXGI waitable, depth %d%s (no VK_KHR_present_wait on this "
			        "device)",
			        (int)p->max_latency, p->pacing == VKN_BRIDGE_PACING_AUTO ? " + saturation auto-backoff" : " (pinned)");
		}

		// Repaints since the last application frame left tokens behind.
		const uint32_t repaints = __atomic_exchange_n(&p->repaints, 0, __ATOMIC_ACQ_REL);
		const uint32_t budget = vkn_bridge_drain_budget(repaints);
		if (budget != 0) {
			out->drained = waitable->drain(waitable->ctx, budget);
			if (out->drained > 2 && !p->drain_logged) {
				p->drain_logged = true;
				U_LOG_W("#912: drained %u surplus bridge tokens after repaints (#868 interplay; logged once)",
				        out->drained);
			}
		}

		// A window drag wants the queue at 1 so the image snaps to the window.
		const bool moving = vkn_clock_now(clock) < moving_until_ns;
		const struct vkn_bridge_drag_step drag = vkn_bridge_drag_step(
		    p->moving, moving, p->pacing == VKN_BRIDGE_PACING_AUTO, gov->depth, p->max_latency);
		if (drag.changed) {
			p->max_latency = drag.stored_latency;
			waitable->set_max_latency(waitable->ctx, drag.set_latency);
			if (drag.drain != 0) {
				waitable->drain(waitable->ctx, drag.drain);
			}
			if (moving && !p->drag_logged) {
				p->drag_logged = true;
				U_LOG_W("#912: origin moving (window drag) \xe2\x80\x94 bridge queue clamped to 1 for phase snap; "
				        "governor depth restored when the drag ends (logged once)");
			}
		}
		p->moving = moving;
		out->moving = moving;

		// Stage 1: a slot in the swap chain's queue.
		const int64_t w0 = vkn_clock_now(clock);
		const bool signalled = waitable->wait(waitable->ctx, 100);
		const int64_t now = vkn_clock_now(clock);
		out->timed_out = !signalled;
		out->late = vkn_bridge_is_late(p->last_acquire_ns, now, period_ns);
		if (!signalled) {
			governor_forget_marks(gov);
			out->stage2 = VKN_BRIDGE_STAGE2_NOT_DUE;
		} else {
			// Stage 2: the compositor's own clock.
			out->stage2 = vkn_bridge_stage2_decide(gov, now - w0, out->late, moving, vkn_clock_ticks(clock));
			if (out->stage2 == VKN_BRIDGE_STAGE2_RUN) {
				waitable->wait_compositor_clock(waitable->ctx, period_ns);
			}
		}
	}
	// Updated on every call, repaints included, so lateness is measured from the most recent
	// acquire of any kind.
	p->last_acquire_ns = vkn_clock_now(clock);
}

void
vkn_bridge_follow_governor(struct vkn_bridge_pacer *p,
                           const struct vkn_bridge_waitable *waitable,
                           const struct comp_weave_latency_governor *gov,
                           int change,
                           bool moving)
{
	// Follows the governor only in automatic mode and never during a drag, because the drag step
	// restores the depth when the drag ends. A raise and a lower are each logged once.
	if (change == 0 || waitable == NULL || moving || p->pacing != VKN_BRIDGE_PACING_AUTO) {
		return;
	}
	waitable->set_max_latency(waitable->ctx, (uint32_t)gov->depth);
	p->max_latency = (uint32_t)gov->depth;
	bool *logged = change > 0 ? &p->raise_logged : &p->lower_logged;
	if (!*logged) {
		*logged = true;
		U_LOG_W("#912: bridge saturation %s -> max latency %d (frame interval %.1f ms vs display period %.1f ms)",
		        change > 0 ? "backoff engaged" : "cleared, probing return", gov->depth, gov->interval_ema_ns / 1e6,
		        gov->period_ns / 1e6);
	}
}

void
vkn_bridge_note_repaint(struct vkn_bridge_pacer *p)
{
	// Atomic because vkn_bridge_pace_wait swaps the count to 0 with an exchange, so increments
	// made around that swap are not lost.
	__atomic_add_fetch(&p->repaints, 1, __ATOMIC_ACQ_REL);
}
