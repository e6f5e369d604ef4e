// The keyboard-and-mouse simulated devices: a head and two hand controllers
// whose poses are integrated from key and mouse actions, sharing one system
// record that also carries the stereo view state (camera or display 3D mode
// and their tunables), the 2D/3D toggle and the rendering-mode request.
//
// Threads: the input thread (a window thread or the debug GUI) calls the
// actions; render and application threads poll poses and the view state.
// Pose integration, deltas and speeds are guarded by each device's mutex,
// the view tunables by the system's view mutex, the input-binding state by
// its input mutex. The pressed flags, click flags, force_2d, the
// rendering-mode request and process_keys are written by the input thread
// and read elsewhere without a lock: they are only touched through
// qwerty_flag_get / qwerty_flag_set (relaxed atomics).
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"
#include "qwerty.h"
#include "os_threading.h"
#include "u_display3d.h"
#include "u_logging.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define QWERTY_HMD_TRACKER_NAME "Qwerty HMD Tracker"
#define QWERTY_LEFT_TRACKER_NAME "Qwerty Left Controller Tracker"
#define QWERTY_RIGHT_TRACKER_NAME "Qwerty Right Controller Tracker"

// Nanoseconds of one 60 Hz step, the unit of the speeds.
#define QWERTY_STEP_NS 16666667
// Longest time one integration covers (6 steps).
#define QWERTY_MAX_DT_NS 100000000
// How far numpad +/- and the wheel may move a device's speed from its
// initial value, in steps of x1.25 either way.
#define QWERTY_SPEED_STEP_LIMIT 30

struct qwerty_system;

// Flags written by the input thread and read by pose and input polls.
static inline bool
qwerty_flag_get(const bool *flag)
{
	return __atomic_load_n(flag, __ATOMIC_RELAXED);
}

static inline void
qwerty_flag_set(bool *flag, bool value)
{
	__atomic_store_n(flag, value, __ATOMIC_RELAXED);
}

struct qwerty_device
{
	kvb_device base;

	struct os_mutex mutex;
	int64_t last_update_ns; // 0 before the first integration
	kvb_pose pose;
	struct qwerty_system *sys;

	float movement_speed; // metres per 60 Hz step
	bool left, right, forward, backward, up, down;
	float look_speed; // radians per 60 Hz step
	bool look_left, look_right, look_up, look_down, roll_left, roll_right, sprint;

	// Accumulated by mouse look and drag, consumed by the next integration.
	float yaw_delta, pitch_delta;   // radians
	float move_delta_x, move_delta_y; // metres

	kvb_vec3 linear_velocity;
	kvb_vec3 angular_velocity;

	// Speed changes so far, kept within +-QWERTY_SPEED_STEP_LIMIT.
	int32_t speed_steps;
	float initial_movement_speed;
};

struct qwerty_controller
{
	struct qwerty_device base;

	bool trigger;
	int64_t trigger_timestamp;
	bool menu;
	int64_t menu_timestamp;
	bool squeeze;
	int64_t squeeze_timestamp;
	bool system;
	int64_t system_timestamp;
	bool thumbstick_left, thumbstick_right, thumbstick_up, thumbstick_down;
	int64_t thumbstick_timestamp;
	bool thumbstick_click;
	int64_t thumbstick_click_timestamp;
	bool trackpad_left, trackpad_right, trackpad_up, trackpad_down;
	int64_t trackpad_timestamp;
	bool trackpad_click;
	int64_t trackpad_click_timestamp;

	bool follow_hmd; // the pose is relative to the head
};

// The display-mode tunables of the simulated view.
struct qwerty_display_tunables
{
	float ipd_factor;
	float parallax_factor;
	float virtual_height_m;
	float perspective;
};

struct qwerty_system
{
	struct qwerty_device *hmd; // may be null
	struct qwerty_controller *lctrl;
	struct qwerty_controller *rctrl;

	enum u_logging_level log_level;
	bool process_keys;

	bool hmd_focused, lctrl_focused, rctrl_focused;

	bool force_2d;
	bool force_2d_changed;
	uint32_t rendering_mode;
	bool rendering_mode_pending;

	// Guards everything from camera_mode to display_height_m.
	bool camera_mode;
	struct os_mutex view_mutex;
	bool profile_seeded;
	hvn_display3d_camera_tunables saved_profile;
	hvn_display3d_camera_tunables camera;
	struct qwerty_display_tunables display;
	float nominal_viewer_z;  // metres
	float display_height_m;

	// The input-binding state of the front ends.
	struct os_mutex input_mutex;
	struct
	{
		bool bound;
		struct qwerty_device *default_device;
		struct qwerty_controller *default_controller;
		bool ctrl_held;
		bool alt_held;
		bool look_active;
		float last_x, last_y; // cursor, screen coordinates
		bool lmb_down;
		bool mmb_down;
	} input;

	// Focus label of the variable view.
	char focused_label[64];
	bool hmd_focused_header, left_header, right_header, help_header;
};

// The view-state record and the queries the state tracker makes are in
// qwerty.h.

/*
 * Clock.
 */

// The clock of pose integration and input timestamps (monotonic ns). Tests
// install their own; null restores the monotonic clock. Process-wide.
void
qwerty_set_clock(int64_t (*now_ns)(void));

int64_t
qwerty_now_ns(void);

/*
 * Creation and casts.
 */

// The head (may fail: then null) and both controllers, then their system.
// KVB_ERROR_ALLOCATION (all outputs null) when the system cannot be made.
kvb_result
qwerty_create_devices(enum u_logging_level log_level,
                      kvb_device **out_hmd,
                      kvb_device **out_left,
                      kvb_device **out_right);

// The device when it is a qwerty device, else null.
struct qwerty_device *
qwerty_device_cast(kvb_device *xdev);

// The device when it is one of its system's two controllers, else null.
struct qwerty_controller *
qwerty_controller_cast(kvb_device *xdev);

/*
 * Queries and commands of other modules: each finds the first qwerty device
 * in the device list and acts on its system.
 */

bool
qwerty_check_display_mode_toggle(kvb_device **xdevs, size_t xdev_count, bool *out_force_2d);

bool
qwerty_check_rendering_mode_change(kvb_device **xdevs, size_t xdev_count, uint32_t *out_mode);

bool
qwerty_get_hmd_pose(kvb_device **xdevs, size_t xdev_count, kvb_pose *out_pose);

// Places the head (a device whose origin is the qwerty head's) at pose.
void
qwerty_set_hmd_pose(kvb_device *xdev, const kvb_pose *pose);

// Freezes pose integration while a bridge-relay client is connected.
void
qwerty_set_bridge_relay_active(bool active);

// Whether a bridge-relay client is connected (the flag above).
bool
qwerty_get_bridge_relay_active(void);

bool
qwerty_system_is_camera_mode(struct qwerty_system *qs);

// The first qwerty device of the list whose origin is one of the three
// qwerty origins; null without one.
struct qwerty_device *
qwerty_find_device(kvb_device **xdevs, size_t xdev_count);

/*
 * Actions of the input front ends.
 */

void
qwerty_add_look_delta(struct qwerty_device *qd, float yaw, float pitch);

void
qwerty_add_move_delta(struct qwerty_device *qd, float dx, float dy);

// Multiplies the speed by 1.25 per step, within QWERTY_SPEED_STEP_LIMIT
// steps of the initial speed.
void
qwerty_change_movement_speed(struct qwerty_device *qd, int32_t steps);

void
qwerty_release_all(struct qwerty_device *qd);

void
qwerty_follow_hmd(struct qwerty_controller *qc, bool follow);

void
qwerty_reset_controller_pose(struct qwerty_controller *qc);

void
qwerty_press_trigger(struct qwerty_controller *qc);
void
qwerty_release_trigger(struct qwerty_controller *qc);

// The pressed-flag family: one setter per device flag.
enum qwerty_device_flag
{
	QWERTY_LEFT,
	QWERTY_RIGHT,
	QWERTY_FORWARD,
	QWERTY_BACKWARD,
	QWERTY_UP,
	QWERTY_DOWN,
	QWERTY_LOOK_LEFT,
	QWERTY_LOOK_RIGHT,
	QWERTY_LOOK_UP,
	QWERTY_LOOK_DOWN,
	QWERTY_ROLL_LEFT,
	QWERTY_ROLL_RIGHT,
	QWERTY_SPRINT,
};

void
qwerty_set_device_flag(struct qwerty_device *qd, enum qwerty_device_flag flag, bool pressed);

// Controller click flags: each stamps its own timestamp (the direction flags
// stamp the shared thumbstick or trackpad timestamp).
enum qwerty_controller_flag
{
	QWERTY_MENU,
	QWERTY_SQUEEZE,
	QWERTY_SYSTEM,
	QWERTY_THUMBSTICK_CLICK,
	QWERTY_THUMBSTICK_LEFT,
	QWERTY_THUMBSTICK_RIGHT,
	QWERTY_THUMBSTICK_UP,
	QWERTY_THUMBSTICK_DOWN,
	QWERTY_TRACKPAD_LEFT,
	QWERTY_TRACKPAD_RIGHT,
	QWERTY_TRACKPAD_UP,
	QWERTY_TRACKPAD_DOWN,
};

void
qwerty_set_controller_flag(struct qwerty_controller *qc, enum qwerty_controller_flag flag, bool pressed);

/*
 * View-state actions.
 */

void
qwerty_adjust_convergence(struct qwerty_system *qs, int32_t steps);

void
qwerty_adjust_vheight(struct qwerty_system *qs, float factor);

void
qwerty_adjust_view_factor(struct qwerty_system *qs, float factor);

void
qwerty_toggle_camera_mode(struct qwerty_system *qs);

void
qwerty_toggle_display_mode(struct qwerty_system *qs);

void
qwerty_set_rendering_mode(struct qwerty_system *qs, uint32_t mode);

void
qwerty_reset_view_state(struct qwerty_system *qs);

// Display geometry from the display plug-in (values <= 0 are ignored).
void
qwerty_system_set_display(struct qwerty_system *qs, float display_height_m, float nominal_viewer_z);

KVB_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(struct qwerty_view_state) == 40, "the view state is 40 bytes");
#else
_Static_assert(sizeof(struct qwerty_view_state) == 40, "the view state is 40 bytes");
#endif
