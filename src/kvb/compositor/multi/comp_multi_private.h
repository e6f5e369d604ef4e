// Inside the multi-client compositor: the system compositor that shares one
// native compositor between sessions, the per-client compositor of each
// session, the three layer slots a frame passes through (progress ->
// scheduled -> delivered), and the environment both run in (clock, sleeps,
// own window, GPU-wait bounds), which tests replace.
#pragma once

#include "comp_multi.h"

#include "kvb_compositor.h"
#include "kvb_system.h"
#include "os_threading.h"
#include "u_pacing.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kvb_compositor_fence;
struct kvb_compositor_semaphore;

#define MULTI_MAX_CLIENTS 64
#define MULTI_MAX_LAYERS KVB_MAX_LAYERS

// What a refused 65th session gets; the value has no name of its own.
#define MULTI_RESULT_NO_FREE_SLOT ((kvb_result)-40)

// A frame at most this far from a display time counts as made for it.
#define MULTI_DISPLAY_TIME_SLOP_NS (500 * 1000)

// Default bounds of the wait on a client's GPU work: one slice, after which a
// warning goes out and the wait goes on, and the whole wait, after which the
// frame counts as failed.
#define MULTI_GPU_WAIT_SLICE_NS (100LL * 1000 * 1000)
#define MULTI_GPU_WAIT_LIMIT_NS (2LL * 1000 * 1000 * 1000)

enum multi_system_state
{
	MULTI_STATE_INVALID = 0,
	MULTI_STATE_WARM_START = 1,
	MULTI_STATE_STOPPED = 2,
	MULTI_STATE_RUNNING = 3,
	MULTI_STATE_STOPPING = 4,
};

/*
 *
 * Environment.
 *
 */

// One waitable timer (manual reset); null when none could be made, then
// sleeps fall back to whole milliseconds.
struct multi_sleeper
{
	void *timer;
};

// The session's own output window, as the per-client compositor sees it.
struct multi_window;

struct multi_window_ops
{
	// Makes a window of width x height pixels at the desktop position (x, y);
	// false when no window could be made (*out_result says why).
	bool (*create)(void *ctx,
	               uint32_t width,
	               uint32_t height,
	               int32_t x,
	               int32_t y,
	               struct multi_window **out_window,
	               void **out_hwnd,
	               kvb_result *out_result);
	// False once the user closed the window.
	bool (*is_valid)(struct multi_window *window);
	// Hands the window the system devices (keyboard-and-mouse input).
	void (*set_system_devices)(struct multi_window *window, kvb_system_devices *xsysd);
	void (*destroy)(struct multi_window *window);
};

struct multi_env
{
	// Monotonic nanoseconds.
	int64_t (*now)(void *ctx);
	// Sleeps for length_ns (at least 1 ms) on the sleeper's timer.
	void (*sleep_ns)(void *ctx, struct multi_sleeper *sleeper, int64_t length_ns);
	const struct multi_window_ops *window;
	void *ctx;
	// False: no main-loop thread; the caller drives the loop with
	// multi_system_compositor_step (tests).
	bool start_thread;
	uint64_t gpu_wait_slice_ns;
	uint64_t gpu_wait_limit_ns;
};

// The process's environment: the monotonic clock, waitable timers and the
// compositor output window.
extern const struct multi_env multi_env_default;

// The own output window of a session: the compositor output window.
extern const struct multi_window_ops multi_window_ops_d3d11;

// How long a sleep towards deadline_ns lasts from now_ns: 0 when the deadline
// has passed or is less than 1 ms ahead. Held in 64 bits, so deadlines
// seconds ahead keep their length.
int64_t
multi_sleep_length_ns(int64_t now_ns, int64_t deadline_ns);

// The relative due time (negative, 100-ns units) of a waitable timer for a
// sleep of length_ns.
int64_t
multi_sleep_due_time_100ns(int64_t length_ns);

/*
 *
 * Layer slots.
 *
 */

struct multi_layer_entry
{
	kvb_device *xdev;
	// Colour views first, then depth views; one counted reference each.
	kvb_swapchain *xscs[2 * KVB_MAX_VIEWS];
	kvb_layer_data data;
};

struct multi_layer_slot
{
	kvb_layer_frame_data data; // frame id -1 when cleared
	uint32_t layer_count;
	struct multi_layer_entry layers[MULTI_MAX_LAYERS];
	bool active;
};

/*
 *
 * Per-client compositor.
 *
 */

struct multi_system_compositor;

struct multi_compositor
{
	kvb_compositor_native base;

	kvb_session_info xsi;
	kvb_session_event_sink *xses;
	struct multi_system_compositor *msc;
	kvb_system_devices *xsysd;

	bool is_3d;
	int32_t saved_mode_index;

	struct multi_sleeper frame_sleeper;
	struct multi_sleeper scheduled_sleeper;

	struct
	{
		bool visible;
		bool focused;
		int64_t z_order;
		bool session_active;
	} state;

	struct
	{
		struct kvb_compositor_fence *xcf;
		struct kvb_compositor_semaphore *xcsem;
		uint64_t value;
		int64_t frame_id;
		struct os_thread_helper oth;
		bool alive;
		bool waiting;
		bool blocked;
		// Frames whose GPU work did not finish within the bound.
		uint32_t failed_frames;
	} wait_thread;

	struct os_mutex slot_lock;
	int64_t slot_next_frame_display;

	struct multi_layer_slot progress;
	struct multi_layer_slot scheduled;
	struct multi_layer_slot delivered;

	struct u_pacing_app *upa;

	// Window inputs of the session, copied at begin_session.
	void *external_window;
	void *readback_callback;
	void *readback_userdata;
	void *shared_texture;

	struct multi_window *own_window;
	bool owns_window;
	bool window_closed;

	bool session_render_initialized;
	// Failed per-session set-up attempts of the current session; only the
	// first is logged in full.
	uint32_t session_render_attempts;
};

static inline struct multi_compositor *
multi_compositor(kvb_compositor *xc)
{
	return (struct multi_compositor *)xc;
}

/*
 *
 * System compositor.
 *
 */

struct multi_system_compositor
{
	kvb_system_compositor base;
	kvb_multi_compositor_control xmcc;

	kvb_compositor_native *xcn;
	struct u_pacing_app_factory *upaf;

	struct multi_env env;

	// Main-loop thread; its mutex also guards sessions.
	struct os_thread_helper oth;
	struct
	{
		uint32_t state; // enum multi_system_state
		uint64_t active_count;
	} sessions;

	// Guards clients, last_timings and every app pacer.
	struct os_mutex list_and_timing_lock;
	struct
	{
		int64_t predicted_display_time_ns;
		int64_t predicted_display_period_ns;
		int64_t diff_ns;
	} last_timings;
	struct multi_compositor *clients[MULTI_MAX_CLIENTS];

	void *target_service;

	struct multi_sleeper frame_sleeper;
	int64_t frame_id; // of the wrapped compositor's last predicted frame

	// Layer types already reported as unhandled: bit n for type n < 64,
	// unhandled_other for the rest.
	uint64_t unhandled_layer_types;
	bool unhandled_other;
	bool per_session_logged;
};

static inline struct multi_system_compositor *
multi_system_compositor(kvb_system_compositor *xsysc)
{
	return (struct multi_system_compositor *)xsysc;
}

// The creator with its environment given (env null: the process's).
kvb_result
multi_system_compositor_create_with_env(kvb_compositor_native *xcn,
                                        struct u_pacing_app_factory *upaf,
                                        const kvb_system_compositor_info *xsci,
                                        bool do_warm_start,
                                        void *target_service,
                                        const struct multi_env *env,
                                        kvb_system_compositor **out_xsysc);

// One pass of the main loop: updates the session state and, unless that is
// MULTI_STATE_STOPPED, produces one frame of the wrapped compositor. False
// when no frame was produced.
bool
multi_system_compositor_step(struct multi_system_compositor *msc);

// Begin and end of a client session; active wakes the main loop.
void
multi_system_compositor_update_session_status(struct multi_system_compositor *msc, bool active);

int64_t
multi_now(struct multi_system_compositor *msc);

// Sleeps until deadline_ns unless that is less than 1 ms ahead.
void
multi_sleep_until(struct multi_system_compositor *msc, struct multi_sleeper *sleeper, int64_t deadline_ns);

// Sleeps for length_ns.
void
multi_sleep_for(struct multi_system_compositor *msc, struct multi_sleeper *sleeper, int64_t length_ns);

int
multi_sleeper_init(struct multi_sleeper *sleeper);

void
multi_sleeper_fini(struct multi_sleeper *sleeper);

// Per-client compositor operations used by the main loop (list lock held).
kvb_result
multi_compositor_create(struct multi_system_compositor *msc,
                        const kvb_session_info *xsi,
                        kvb_session_event_sink *xses,
                        kvb_compositor_native **out_xcn);

void
multi_compositor_deliver_scheduled(struct multi_compositor *mc, int64_t display_time_ns);

void
multi_compositor_latch_frame_locked(struct multi_compositor *mc, int64_t when_ns, int64_t system_frame_id);

void
multi_compositor_retire_delivered_locked(struct multi_compositor *mc, int64_t when_ns);

// The per-session set-up; false when it did not succeed.
bool
multi_compositor_init_session_render(struct multi_compositor *mc);

// Empties a slot: a retired notice when it was active, swapchain references
// dropped, frame id -1.
void
multi_layer_slot_clear(struct multi_compositor *mc, struct multi_layer_slot *slot, int64_t when_ns);

KVB_EXTERN_C_END
