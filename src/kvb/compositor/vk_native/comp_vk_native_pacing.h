// Frame pacing of the Vulkan native compositor's presentation target: the
// clock the compositor and its target read (tests give their own), the
// vblank grid learned from display timing, late weaving on that grid or on
// present-wait, the weave budget, the display-time prediction horizon, and
// the weave-to-scanout latency harness that writes the CSV file.
//
// The arithmetic is kept in plain functions over these records so that it
// runs with a fake clock; the target (comp_vk_native_target.c) and
// comp_vk_native_pacing.c make the Vulkan calls around it.
#pragma once

#include "kvb_compiler.h"
#include "os/os_threading.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

KVB_EXTERN_C_BEGIN

/*
 *
 * Clock.
 *
 */

// Where the compositor, its repaint thread and its target read the time and
// wait. A zeroed record is the monotonic clock with real waits; a test sets
// its own functions (any may stay null: the real one is used).
struct vkn_clock
{
	//! Monotonic nanoseconds.
	int64_t (*now_ns)(void *ctx);
	//! Waits on cond (mutex held by the caller) for at most ns.
	void (*cond_wait_ns)(void *ctx, struct os_cond *cond, struct os_mutex *mutex, int64_t ns);
	//! Sleeps ns.
	void (*sleep_ns)(void *ctx, int64_t ns);
	void *ctx;
};

int64_t
vkn_clock_now(const struct vkn_clock *clock);
void
vkn_clock_cond_wait(const struct vkn_clock *clock, struct os_cond *cond, struct os_mutex *mutex, int64_t ns);
void
vkn_clock_sleep(const struct vkn_clock *clock, int64_t ns);
// Performance-counter ticks of the clock's now, and their frequency.
uint64_t
vkn_clock_ticks(const struct vkn_clock *clock);
uint64_t
vkn_tick_frequency(void);


/*
 *
 * Vblank grid (VK_GOOGLE_display_timing).
 *
 */

#define VKN_GRID_RING 16
// The grid is trusted while its last vblank is younger than this.
#define VKN_GRID_FRESH_NS 500000000ll

struct vkn_vblank_grid
{
	uint64_t period_ns; // 0 = unknown
	uint64_t last_vblank_ns;
	bool valid; // a last vblank is known
	uint32_t period_changes;
	uint64_t vblanks;
	bool refresh_queried;
	int64_t last_query_ns;
	bool timebase_checked;
	bool same_clock;
	struct
	{
		uint32_t present_id;
		uint64_t acquire_ns;
	} ring[VKN_GRID_RING];
	uint64_t residual_ns; // last weave-to-scanout residual
	uint32_t residual_count;
	int64_t last_trace_ns;
};

enum vkn_refresh_note
{
	VKN_REFRESH_IMPLAUSIBLE = 0, // outside 2..42 ms: the grid stays untrusted
	VKN_REFRESH_UNCHANGED = 1,   // within 1 % of the stored period
	VKN_REFRESH_INITIAL = 2,
	VKN_REFRESH_CHANGED = 3,
};

// One refresh-cycle duration reported by the device.
enum vkn_refresh_note
vkn_grid_note_refresh(struct vkn_vblank_grid *grid, uint64_t duration_ns);

// One past presentation timing (VkPastPresentationTimingGOOGLE, the fields used).
struct vkn_past_timing
{
	uint32_t present_id;
	uint64_t actual_present_ns;
};

// Feeds the past timings read after a present, at now. The first call with
// an actual time compares the device's clock with ours (within +-999 ms: the
// same clock, else the grid is refused for good; *out_checked is set on that
// call). Later vblanks move the grid; a present id found in the ring with
// its acquire stamp at most 200 ms before the actual time gives a residual.
void
vkn_grid_note_past(struct vkn_vblank_grid *grid,
                   const struct vkn_past_timing *timings,
                   uint32_t count,
                   int64_t now_ns,
                   bool *out_checked);

// The refresh period while the last vblank is younger than 500 ms, else 0.
uint64_t
vkn_grid_period_at(const struct vkn_vblank_grid *grid, int64_t now_ns);

// The first vblank of the grid after now; 0 when the grid is unknown,
// refused or its last vblank is more than 499,999,999 ns old.
int64_t
vkn_grid_next_vblank(const struct vkn_vblank_grid *grid, int64_t now_ns);

// Late weave on the measured grid: how long to sleep before acquiring so
// that the weave starts one budget (the weave budget + 1.5 ms) before the
// next vblank; whole milliseconds, at most one period; 0 for no sleep.
int64_t
vkn_grid_late_sleep_ns(const struct vkn_vblank_grid *grid, uint64_t weave_budget_ns, int64_t now_ns);

// The weave budget after one present: the time from the acquire stamp to
// now raises it at once; otherwise it decays by a fiftieth. Stamps older
// than 100 ms (or none) leave it alone.
uint64_t
vkn_weave_budget_update(uint64_t budget_ns, int64_t acquire_stamp_ns, int64_t now_ns);


/*
 *
 * Present-wait pacing and prediction.
 *
 */

// The repaint thread's late sleep after the last present was seen on
// screen: period − max(latency, period / 4), whole milliseconds; 0 when
// either is unknown or the result is not positive.
int64_t
vkn_present_wait_sleep_ns(double period_ns, uint64_t latency_ns);

// The display-time prediction horizon: 0 when legacy is set or any input is
// missing; with S = latency + wait-to-mark, the period when S is below it,
// else min(S, 8 periods).
int64_t
vkn_predict_horizon_ns(bool legacy, uint64_t latency_ns, double wait_to_mark_ns, double period_ns);


/*
 *
 * Weave-to-scanout latency harness: one CSV file per target, an F row per
 * counted present of a marked weave, an S row when the waiter thread sees
 * that present on screen.
 *
 */

#define VKN_WL_FIFO 64

// Waits for a present id to be displayed (vkWaitForPresentKHR under the
// target's lock); VK_SUCCESS, VK_TIMEOUT or an error (as int32_t).
typedef int32_t (*vkn_wl_wait_fn)(void *ctx, uint64_t present_id, uint64_t timeout_ns);

struct vkn_wl
{
	FILE *csv;
	char path[512];
	uint64_t mark_tick; // pending weave mark, 0 = none
	bool mark_repaint;
	uint64_t f_rows;
	uint64_t s_rows;
	struct os_mutex mutex;
	struct os_cond cond;
	uint64_t fifo[VKN_WL_FIFO];
	uint32_t fifo_head;
	uint32_t fifo_count;
	bool stop;
	bool thread_started;
	struct os_thread thread;
	vkn_wl_wait_fn wait;
	void *wait_ctx;
	const struct vkn_clock *clock;
	bool bridge; // the presentation path the waiter cannot watch
};

// HVN_WEAVE_LATENCY_CSV's file for a prefix: "<prefix>.vknative.csv", the
// prefix cut to 511 characters.
void
vkn_wl_file_name(const char *prefix, char *out, size_t size);

// Opens the file for appending, writes the H row and starts the waiter;
// null when the file cannot be opened.
struct vkn_wl *
vkn_wl_create(const char *path, vkn_wl_wait_fn wait, void *wait_ctx, const struct vkn_clock *clock);

// A weave was recorded at tick (an application weave or a repaint).
void
vkn_wl_mark(struct vkn_wl *wl, uint64_t tick, bool repaint);

// A counted present with this id returned at tick: writes the F row of a
// pending mark and queues the id for the waiter.
void
vkn_wl_on_present(struct vkn_wl *wl, uint64_t present_id, uint64_t tick);

// Stops and joins the waiter, logs when no F row was ever written, closes
// the file and frees; *wl_ptr becomes null.
void
vkn_wl_teardown(struct vkn_wl **wl_ptr);

// Whether the harness is on for the process.
enum vkn_wl_state
{
	VKN_WL_UNDECIDED = 0,
	VKN_WL_OFF = 1,
	VKN_WL_ON = 2,
};

// Arms a target's harness: at most once per target (*tried), and the first
// target to ask decides for the process (*process_state): without a prefix
// (HVN_WEAVE_LATENCY_CSV), without a wait (no present-wait on the device) or
// with a file that cannot be opened the harness stays off. The harness, or
// null; out_path gets the file name when one was tried.
struct vkn_wl *
vkn_wl_arm(int *process_state,
           bool *tried,
           const char *prefix,
           vkn_wl_wait_fn wait,
           void *wait_ctx,
           const struct vkn_clock *clock,
           char *out_path,
           size_t path_size);

/*
 *
 * Pacing of the DirectComposition bridge: the DXGI frame-latency waitable
 * (stage 1), then the compositor clock (stage 2), with the late-weave
 * governor steering the swap chain's maximum frame latency.
 *
 */

struct comp_weave_latency_governor;

// HVN_VK_BRIDGE_PACING unset or empty.
#define VKN_BRIDGE_PACING_AUTO (-1)

// One HVN_VK_BRIDGE_PACING value: unset or empty auto; else atoi clamped to
// 0..3 (0 turns waitable pacing off, 1..3 pin the maximum frame latency).
int32_t
vkn_bridge_pacing_parse(const char *text);

// The maximum frame latency the bridge's swap chain is created with, 0 for
// no frame-latency waitable: waitable pacing needs late weave on, pacing
// not 0 and no present-wait on the device; the pinned value, or under auto
// the governor's configured maximum.
uint32_t
vkn_bridge_waitable_latency(bool late_weave, int32_t pacing, bool have_present_wait, int32_t governor_max);

// How many already-signalled tokens to take after repaints: none without a
// repaint, else the repaints + 4.
uint32_t
vkn_bridge_drain_budget(uint32_t repaints);

// Whether this bridge acquire comes late: the previous one was more than
// 1.15 display periods ago (16.7 ms when the period is unknown). The first
// acquire is never late.
bool
vkn_bridge_is_late(int64_t last_acquire_ns, int64_t now_ns, double period_ns);

// A change of the window-drag state (moving = a window drag is under way).
struct vkn_bridge_drag_step
{
	bool changed;            // moving differs from the last state
	uint32_t set_latency;    // the swap chain's maximum frame latency now
	uint32_t stored_latency; // the target's stored maximum frame latency after
	uint32_t drain;          // tokens to take at once (a drag begins)
};

// moving against was_moving: while moving the queue is clamped to 1 and up
// to 4 tokens are taken; when the drag ends the depth comes back (the
// governor's under auto pacing, else the stored one) and is stored.
struct vkn_bridge_drag_step
vkn_bridge_drag_step(bool was_moving, bool moving, bool auto_pacing, int32_t governor_depth, uint32_t stored_latency);

enum vkn_bridge_stage2
{
	VKN_BRIDGE_STAGE2_NOT_DUE = 0, // stage 1 blocked, the frame is late or the window moves
	VKN_BRIDGE_STAGE2_HELD = 1,    // the governor holds stage 2 off for now
	VKN_BRIDGE_STAGE2_RUN = 2,     // wait for the compositor clock
};

// Stage 2 for one application frame: due when stage 1 returned within 2 ms
// and the frame is neither late nor moving. A governor hold not yet reached
// at now_qpc holds it; a hold reached is recorded as started and cleared.
enum vkn_bridge_stage2
vkn_bridge_stage2_decide(struct comp_weave_latency_governor *gov,
                         int64_t stage1_ns,
                         bool late,
                         bool moving,
                         uint64_t now_qpc);

// The bridge's 2-deep ring: successive acquires hand out 0, 1, 0, ...;
// after setup and after a resize the next acquire starts again at 0.
struct vkn_bridge_ring
{
	uint32_t index; // the entry the last acquire handed out (0 after a restart)
	bool restarted; // no acquire since the ring was (re)built
};

void
vkn_bridge_ring_restart(struct vkn_bridge_ring *ring);

uint32_t
vkn_bridge_ring_acquire(struct vkn_bridge_ring *ring);

// The bridge's waitable as the pacing sees it; the DXGI swap chain (or a
// test) implements it.
struct vkn_bridge_waitable
{
	//! Takes up to max tokens that are already signalled (zero time-out); how many.
	uint32_t (*drain)(void *ctx, uint32_t max);
	//! Waits for one token for up to timeout_ms (alertable); false on time-out.
	bool (*wait)(void *ctx, uint32_t timeout_ms);
	//! SetMaximumFrameLatency.
	void (*set_max_latency)(void *ctx, uint32_t latency);
	//! Waits for the compositor clock; false when the platform has none.
	bool (*wait_compositor_clock)(void *ctx, double period_ns);
	void *ctx;
};

// The pacing state of one bridge.
struct vkn_bridge_pacer
{
	int32_t pacing;       // VKN_BRIDGE_PACING_AUTO or 1..3 (0: no waitable)
	uint32_t max_latency; // the swap chain's maximum frame latency as stored
	bool moving;          // the drag state of the last application frame
	int64_t last_acquire_ns;
	uint32_t repaints; // repaint weaves since the last application frame (atomic)
	bool start_logged;
	bool drain_logged;
	bool drag_logged;
	bool raise_logged;
	bool lower_logged;
	struct vkn_bridge_ring ring;
};

// What one bridge acquire did (for the caller's bookkeeping and tests).
struct vkn_bridge_pace_report
{
	bool paced; // the waitable steps ran (an application frame with a waitable)
	uint32_t drained;
	bool timed_out;
	bool late;
	bool moving;
	enum vkn_bridge_stage2 stage2;
};

// The waits before one bridge acquire at the clock's now, made without
// the compositor's mutex: with a waitable and for an application frame (not
// a repaint) the drain of surplus tokens after repaints, the window-drag
// clamp (moving until moving_until_ns), stage 1 (100 ms) and stage 2; then
// the acquire time. waitable is null when the bridge has no waitable or the
// device has present-wait. The image is the ring's next entry
// (vkn_bridge_ring_acquire), taken after, under the mutex.
void
vkn_bridge_pace_wait(struct vkn_bridge_pacer *p,
                     const struct vkn_bridge_waitable *waitable,
                     struct comp_weave_latency_governor *gov,
                     const struct vkn_clock *clock,
                     bool repaint,
                     int64_t moving_until_ns,
                     double period_ns,
                     struct vkn_bridge_pace_report *out);

// After an application weave's governor step (change: +1 raised, -1
// lowered, 0 none): under auto pacing and while the window does not move,
// the swap chain follows the governor's depth, which is stored.
void
vkn_bridge_follow_governor(struct vkn_bridge_pacer *p,
                           const struct vkn_bridge_waitable *waitable,
                           const struct comp_weave_latency_governor *gov,
                           int change,
                           bool moving);

// A repaint weave was made (the next application frame drains for it).
void
vkn_bridge_note_repaint(struct vkn_bridge_pacer *p);

KVB_EXTERN_C_END
