// The keyboard-and-mouse simulated head and controllers: creation, pose
// integration, the actions of the input front ends and the view state.
#include "qwerty_device.h"

#include "kvb_output.h"
#include "m_api.h"
#include "os_time.h"
#include "u_debug.h"
#include "u_device.h"
#include "u_pretty_print.h"
#include "u_var.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Implements the keyboard-and-mouse simulated head and two controllers as kvb_device objects
// sharing one qwerty_system. Input front ends set per-device key flags and accumulate mouse
// deltas. Each qwerty_get_tracked_pose call integrates these into the pose under the device mutex,
// scaled by the time since the previous call, and composes the pose of controllers that follow the
// head with the head's. The system keeps the 3D view state under view_mutex, which other modules
// read and adjust through the query and action functions. Each device's destroy unlinks it from
// the system, and the last one frees the system.
DEBUG_GET_ONCE_BOOL_OPTION(qtrace, "HVN_QTRACE", false)

// Interaction-profile device names the controllers map onto.
enum
{
	QWERTY_PROFILE_VIVE = 3,
	QWERTY_PROFILE_SIMPLE = 9,
	QWERTY_PROFILE_OWN = 11,
	QWERTY_PROFILE_TOUCH = 14,
	QWERTY_PROFILE_INDEX = 15,
};

// Haptic outputs of those families.
enum
{
	QWERTY_OUTPUT_SIMPLE_HAPTIC = 0x1000,
	QWERTY_OUTPUT_INDEX_HAPTIC = 0x3000,
	QWERTY_OUTPUT_VIVE_HAPTIC = 0x4000,
	QWERTY_OUTPUT_OWN_HAPTIC = 0x5000,
	QWERTY_OUTPUT_TOUCH_HAPTIC = 0x7000,
};

// The order of controller_inputs fixes each input's slot in xdev->inputs: creation copies it
// position by position, and the IN_* enum reads back by the same position.
#define QWERTY_CONTROLLER_INPUT_COUNT 12

static const uint32_t controller_inputs[QWERTY_CONTROLLER_INPUT_COUNT] = {
    KVB_INPUT_WMR_TRIGGER_VALUE,    KVB_INPUT_WMR_MENU_CLICK,     KVB_INPUT_WMR_SQUEEZE_CLICK,
    KVB_INPUT_WMR_HOME_CLICK,       KVB_INPUT_WMR_THUMBSTICK,     KVB_INPUT_WMR_THUMBSTICK_CLICK,
    KVB_INPUT_WMR_TRACKPAD,         KVB_INPUT_WMR_TRACKPAD_TOUCH, KVB_INPUT_WMR_TRACKPAD_CLICK,
    KVB_INPUT_WMR_GRIP_POSE,        KVB_INPUT_WMR_AIM_POSE,       KVB_INPUT_GENERIC_PALM_POSE,
};

// Input indices, in the order above.
enum
{
	// Only the first nine positions get an index. Grip, aim and palm poses are served by
	// get_tracked_pose, not by update_inputs.
	IN_TRIGGER_VALUE,
	IN_MENU_CLICK,
	IN_SQUEEZE_CLICK,
	IN_HOME_CLICK,
	IN_THUMBSTICK,
	IN_THUMBSTICK_CLICK,
	IN_TRACKPAD,
	IN_TRACKPAD_TOUCH,
	IN_TRACKPAD_CLICK,
};

/*
 *
 * Binding profiles.
 *
 */

static kvb_binding_input_pair own_inputs[QWERTY_CONTROLLER_INPUT_COUNT];
// own_inputs stays zeroed until fill_own_profile maps each controller input to itself. The own
// haptic likewise maps to itself.
static kvb_binding_output_pair own_outputs[] = {{QWERTY_OUTPUT_OWN_HAPTIC, QWERTY_OUTPUT_OWN_HAPTIC}};

// Each pair maps a profile input onto the controller input that feeds it. Several entries share a
// source: X, A and Touch menu clicks all follow the menu button, and the touch inputs repeat their
// click's source.
static kvb_binding_input_pair touch_inputs[] = {
    {KVB_INPUT_TOUCH_X_CLICK, KVB_INPUT_WMR_MENU_CLICK},
    {KVB_INPUT_TOUCH_X_TOUCH, KVB_INPUT_WMR_MENU_CLICK},
    {KVB_INPUT_TOUCH_Y_CLICK, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_TOUCH_Y_TOUCH, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_TOUCH_MENU_CLICK, KVB_INPUT_WMR_MENU_CLICK},
    {KVB_INPUT_TOUCH_A_CLICK, KVB_INPUT_WMR_MENU_CLICK},
    {KVB_INPUT_TOUCH_A_TOUCH, KVB_INPUT_WMR_MENU_CLICK},
    {KVB_INPUT_TOUCH_B_CLICK, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_TOUCH_B_TOUCH, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_TOUCH_SYSTEM_CLICK, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_TOUCH_SQUEEZE_VALUE, KVB_INPUT_WMR_SQUEEZE_CLICK},
    {KVB_INPUT_TOUCH_TRIGGER_TOUCH, KVB_INPUT_WMR_TRIGGER_VALUE},
    {KVB_INPUT_TOUCH_TRIGGER_VALUE, KVB_INPUT_WMR_TRIGGER_VALUE},
    {KVB_INPUT_TOUCH_THUMBSTICK_CLICK, KVB_INPUT_WMR_THUMBSTICK_CLICK},
    {KVB_INPUT_TOUCH_THUMBSTICK_TOUCH, KVB_INPUT_WMR_THUMBSTICK_CLICK},
    {KVB_INPUT_TOUCH_THUMBSTICK, KVB_INPUT_WMR_THUMBSTICK},
    {KVB_INPUT_TOUCH_THUMBREST_TOUCH, KVB_INPUT_WMR_TRACKPAD_TOUCH},
    {KVB_INPUT_TOUCH_GRIP_POSE, KVB_INPUT_WMR_GRIP_POSE},
    {KVB_INPUT_TOUCH_AIM_POSE, KVB_INPUT_WMR_AIM_POSE},
    {KVB_INPUT_GENERIC_PALM_POSE, KVB_INPUT_GENERIC_PALM_POSE},
};
// Every family's haptic maps onto the controller's single output.
static kvb_binding_output_pair touch_outputs[] = {{QWERTY_OUTPUT_TOUCH_HAPTIC, QWERTY_OUTPUT_OWN_HAPTIC}};

static kvb_binding_input_pair index_inputs[] = {
    {KVB_INPUT_INDEX_SYSTEM_CLICK, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_INDEX_SYSTEM_TOUCH, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_INDEX_A_CLICK, KVB_INPUT_WMR_MENU_CLICK},
    {KVB_INPUT_INDEX_A_TOUCH, KVB_INPUT_WMR_MENU_CLICK},
    {KVB_INPUT_INDEX_B_CLICK, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_INDEX_B_TOUCH, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_INDEX_SQUEEZE_VALUE, KVB_INPUT_WMR_SQUEEZE_CLICK},
    {KVB_INPUT_INDEX_SQUEEZE_FORCE, KVB_INPUT_WMR_SQUEEZE_CLICK},
    {KVB_INPUT_INDEX_TRIGGER_CLICK, KVB_INPUT_WMR_TRIGGER_VALUE},
    {KVB_INPUT_INDEX_TRIGGER_TOUCH, KVB_INPUT_WMR_TRIGGER_VALUE},
    {KVB_INPUT_INDEX_TRIGGER_VALUE, KVB_INPUT_WMR_TRIGGER_VALUE},
    {KVB_INPUT_INDEX_THUMBSTICK_CLICK, KVB_INPUT_WMR_THUMBSTICK_CLICK},
    {KVB_INPUT_INDEX_THUMBSTICK_TOUCH, KVB_INPUT_WMR_THUMBSTICK_CLICK},
    {KVB_INPUT_INDEX_THUMBSTICK, KVB_INPUT_WMR_THUMBSTICK},
    {KVB_INPUT_INDEX_TRACKPAD_FORCE, KVB_INPUT_WMR_TRACKPAD_CLICK},
    {KVB_INPUT_INDEX_TRACKPAD_TOUCH, KVB_INPUT_WMR_TRACKPAD_TOUCH},
    {KVB_INPUT_INDEX_TRACKPAD, KVB_INPUT_WMR_TRACKPAD},
    {KVB_INPUT_INDEX_GRIP_POSE, KVB_INPUT_WMR_GRIP_POSE},
    {KVB_INPUT_INDEX_AIM_POSE, KVB_INPUT_WMR_AIM_POSE},
    {KVB_INPUT_GENERIC_PALM_POSE, KVB_INPUT_GENERIC_PALM_POSE},
};
static kvb_binding_output_pair index_outputs[] = {{QWERTY_OUTPUT_INDEX_HAPTIC, QWERTY_OUTPUT_OWN_HAPTIC}};

static kvb_binding_input_pair vive_inputs[] = {
    {KVB_INPUT_VIVE_SYSTEM_CLICK, KVB_INPUT_WMR_HOME_CLICK},
    {KVB_INPUT_VIVE_SQUEEZE_CLICK, KVB_INPUT_WMR_SQUEEZE_CLICK},
    {KVB_INPUT_VIVE_MENU_CLICK, KVB_INPUT_WMR_MENU_CLICK},
    {KVB_INPUT_VIVE_TRIGGER_CLICK, KVB_INPUT_WMR_TRIGGER_VALUE},
    {KVB_INPUT_VIVE_TRIGGER_VALUE, KVB_INPUT_WMR_TRIGGER_VALUE},
    {KVB_INPUT_VIVE_TRACKPAD, KVB_INPUT_WMR_TRACKPAD},
    {KVB_INPUT_VIVE_TRACKPAD_CLICK, KVB_INPUT_WMR_TRACKPAD_CLICK},
    {KVB_INPUT_VIVE_TRACKPAD_TOUCH, KVB_INPUT_WMR_TRACKPAD_TOUCH},
    {KVB_INPUT_VIVE_GRIP_POSE, KVB_INPUT_WMR_GRIP_POSE},
    {KVB_INPUT_VIVE_AIM_POSE, KVB_INPUT_WMR_AIM_POSE},
    {KVB_INPUT_GENERIC_PALM_POSE, KVB_INPUT_GENERIC_PALM_POSE},
};
static kvb_binding_output_pair vive_outputs[] = {{QWERTY_OUTPUT_VIVE_HAPTIC, QWERTY_OUTPUT_OWN_HAPTIC}};

static kvb_binding_input_pair simple_inputs[] = {
    {KVB_INPUT_SIMPLE_SELECT_CLICK, KVB_INPUT_WMR_TRIGGER_VALUE},
    {KVB_INPUT_SIMPLE_MENU_CLICK, KVB_INPUT_WMR_MENU_CLICK},
    {KVB_INPUT_SIMPLE_GRIP_POSE, KVB_INPUT_WMR_GRIP_POSE},
    {KVB_INPUT_SIMPLE_AIM_POSE, KVB_INPUT_WMR_AIM_POSE},
    {KVB_INPUT_GENERIC_PALM_POSE, KVB_INPUT_GENERIC_PALM_POSE},
};
static kvb_binding_output_pair simple_outputs[] = {{QWERTY_OUTPUT_SIMPLE_HAPTIC, QWERTY_OUTPUT_OWN_HAPTIC}};

// Expands to an array and its element count, the two values a binding profile takes for each list.
#define PAIRS(a) (a), (uint64_t)(sizeof(a) / sizeof((a)[0]))

// Handed to every controller at creation. The own profile's inputs are only meaningful once
// fill_own_profile has run.
static kvb_binding_profile controller_profiles[5] = {
    {QWERTY_PROFILE_OWN, PAIRS(own_inputs), PAIRS(own_outputs)},
    {QWERTY_PROFILE_TOUCH, PAIRS(touch_inputs), PAIRS(touch_outputs)},
    {QWERTY_PROFILE_INDEX, PAIRS(index_inputs), PAIRS(index_outputs)},
    {QWERTY_PROFILE_VIVE, PAIRS(vive_inputs), PAIRS(vive_outputs)},
    {QWERTY_PROFILE_SIMPLE, PAIRS(simple_inputs), PAIRS(simple_outputs)},
};

static void
fill_own_profile(void)
{
	// Written once, always with the same values; no lock needed.
	for (int i = 0; i < QWERTY_CONTROLLER_INPUT_COUNT; i++) {
		own_inputs[i].from = controller_inputs[i];
		own_inputs[i].device = controller_inputs[i];
	}
}

/*
 *
 * Clock and process-wide state.
 *
 */

static int64_t (*g_clock)(void);
// While nonzero, get_tracked_pose freezes every qwerty device.
static int32_t g_bridge_relay_active;
// Set by the first freeze log and never cleared, so that message appears once per process;
// g_look_logged does the same for look deltas.
static int32_t g_frozen_logged;
static int32_t g_look_logged;

// Replaces the time source; NULL goes back to the monotonic clock. The release store pairs with
// the acquire load in qwerty_now_ns, so the function pointer is published whole.
void
qwerty_set_clock(int64_t (*now_ns)(void))
{
	__atomic_store_n(&g_clock, now_ns, __ATOMIC_RELEASE);
}

int64_t
qwerty_now_ns(void)
{
	int64_t (*clock)(void) = __atomic_load_n(&g_clock, __ATOMIC_ACQUIRE);
	return clock != NULL ? clock() : os_monotonic_get_ns();
}

void
qwerty_set_bridge_relay_active(bool active)
{
	__atomic_store_n(&g_bridge_relay_active, active ? 1 : 0, __ATOMIC_RELAXED);
}

bool
qwerty_get_bridge_relay_active(void)
{
	return __atomic_load_n(&g_bridge_relay_active, __ATOMIC_RELAXED) != 0;
}

/*
 *
 * Helpers.
 *
 */

static inline struct qwerty_device *
qwerty_device(kvb_device *xdev)
{
	return (struct qwerty_device *)xdev;
}

// Gives 1 or 0, so opposed keys subtract to -1, 0 or 1.
static inline float
flag_f(const bool *flag)
{
	return qwerty_flag_get(flag) ? 1.0f : 0.0f;
}

static const kvb_pose identity_pose = {{0, 0, 0, 1}, {0, 0, 0}};

// Matches any of the three names the head and controllers give their tracking origins.
static bool
is_qwerty_origin_name(const char *name)
{
	return strcmp(name, QWERTY_HMD_TRACKER_NAME) == 0 || strcmp(name, QWERTY_LEFT_TRACKER_NAME) == 0 ||
	       strcmp(name, QWERTY_RIGHT_TRACKER_NAME) == 0;
}

static void qwerty_destroy(kvb_device *xdev);
static bool is_controller(const struct qwerty_device *qd);

// Recognises qwerty devices by their destroy function, since every device created here sets it to
// qwerty_destroy.
struct qwerty_device *
qwerty_device_cast(kvb_device *xdev)
{
	if (xdev == NULL || xdev->destroy != qwerty_destroy) {
		return NULL;
	}
	return qwerty_device(xdev);
}

// Returns NULL for a device not linked to a system, because left and right can only be told apart
// through the system's pointers.
struct qwerty_controller *
qwerty_controller_cast(kvb_device *xdev)
{
	struct qwerty_device *qd = qwerty_device_cast(xdev);
	if (qd == NULL || qd->sys == NULL) {
		return NULL;
	}
	return is_controller(qd) ? (struct qwerty_controller *)qd : NULL;
}

// Returns the first qwerty device with one of the qwerty origin names. With a head present, both
// controllers share its origin, so whichever device comes first in the array matches.
struct qwerty_device *
qwerty_find_device(kvb_device **xdevs, size_t xdev_count)
{
	for (size_t i = 0; i < xdev_count; i++) {
		kvb_device *xdev = xdevs[i];
		if (xdev == NULL || xdev->destroy != qwerty_destroy || xdev->tracking_origin == NULL) {
			continue;
		}
		if (is_qwerty_origin_name(xdev->tracking_origin->name)) {
			return qwerty_device(xdev);
		}
	}
	return NULL;
}

static struct qwerty_system *
find_system(kvb_device **xdevs, size_t xdev_count)
{
	struct qwerty_device *qd = qwerty_find_device(xdevs, xdev_count);
	return qd != NULL ? qd->sys : NULL;
}

static bool
is_left(const struct qwerty_device *qd)
{
	// Compares addresses: a device is the left controller only if it is the very struct the system
	// links as lctrl.
	return qd->sys != NULL && qd->sys->lctrl != NULL && qd == &qd->sys->lctrl->base;
}

static bool
is_controller(const struct qwerty_device *qd)
{
	return qd->sys != NULL && ((qd->sys->lctrl != NULL && qd == &qd->sys->lctrl->base) ||
	                           (qd->sys->rctrl != NULL && qd == &qd->sys->rctrl->base));
}

static void
quat_about(float angle, float x, float y, float z, kvb_quat *out)
{
	kvb_vec3 axis = {x, y, z};
	math_quat_from_axis_angle(angle, &axis, out);
}

/*
 *
 * Pose integration.
 *
 */

// Integrates the device's pose up to now. Device mutex held.
static void
integrate_locked(struct qwerty_device *qd, int64_t now)
{
	// dtf counts elapsed steps. With no earlier update it is exactly one step. Otherwise dt is
	// clamped to [0, QWERTY_MAX_DT_NS] and divided by QWERTY_STEP_NS, so speeds are per step and a
	// long pause cannot cause a jump larger than the cap.
	float dtf = 1.0f;
	if (qd->last_update_ns != 0) {
		int64_t dt = now - qd->last_update_ns;
		if (dt < 0) {
			dt = 0;
		}
		if (dt > QWERTY_MAX_DT_NS) {
			dt = QWERTY_MAX_DT_NS;
		}
		dtf = (float)((double)dt / (double)QWERTY_STEP_NS);
	}
	qd->last_update_ns = now;

	const bool sprint = qwerty_flag_get(&qd->sprint);
	// Sprint multiplies both movement and look rates by 1.25^5, about 3.05.
	const float boost = sprint ? powf(1.25f, 5.0f) : 1.0f;

	const float m = boost * qd->movement_speed * dtf;
	// Key motion is in the device's frame: x to the right and -z forward, so holding forward gives
	// z = -m before rotation.
	kvb_vec3 d_local = {
	    (flag_f(&qd->right) - flag_f(&qd->left)) * m,
	    0.0f,
	    (flag_f(&qd->backward) - flag_f(&qd->forward)) * m,
	};
	kvb_vec3 d;
	math_quat_rotate_vec3(&qd->pose.orientation, &d_local, &d);
	// Mouse deltas and vertical keys are added after rotation, in world axes, so up and down stay
	// vertical however the device is tilted. The deltas are consumed here.
	d.x += qd->move_delta_x;
	d.y += (flag_f(&qd->up) - flag_f(&qd->down)) * m + qd->move_delta_y;
	qd->move_delta_x = 0.0f;
	qd->move_delta_y = 0.0f;
	math_vec3_add(&d, &qd->pose.position);

	// Look rates use the same boost and step count. Mouse pitch and yaw deltas are added on top
	// without dtf, since qwerty_add_look_delta has already scaled them.
	const float c = boost * qd->look_speed * dtf;
	const float pitch = (flag_f(&qd->look_up) - flag_f(&qd->look_down)) * c + qd->pitch_delta;
	const float yaw = (flag_f(&qd->look_left) - flag_f(&qd->look_right)) * c + qd->yaw_delta;
	const float roll = (flag_f(&qd->roll_left) - flag_f(&qd->roll_right)) * c;
	qd->yaw_delta = 0.0f;
	qd->pitch_delta = 0.0f;

	kvb_quat q_pitch, q_yaw, q_roll, q_local;
	quat_about(pitch, 1, 0, 0, &q_pitch);
	quat_about(yaw, 0, 1, 0, &q_yaw);
	quat_about(roll, 0, 0, 1, &q_roll);
	math_quat_multiply(&q_pitch, &q_roll, &q_local);

	// Pitch and roll multiply on the right, in the device's own frame, while yaw multiplies on the
	// left, about the world vertical. Turning left or right therefore never tilts the horizon.
	const kvb_quat old = qd->pose.orientation;
	kvb_quat tmp;
	math_quat_multiply(&old, &q_local, &tmp);
	math_quat_multiply(&q_yaw, &tmp, &qd->pose.orientation);
	math_quat_normalize(&qd->pose.orientation);

	// Velocities take a step as one sixtieth of a second. One step gives h = 60, so a head moving
	// 0.0233 per step reports about 1.4 per second.
	const float seconds = dtf / 60.0f;
	// When dt was clamped to zero, seconds is 0 and the previous velocities are kept.
	if (seconds > 0.0f) {
		const float h = 1.0f / seconds;
		qd->linear_velocity = (kvb_vec3){h * d.x, h * d.y, h * d.z};
		// Angular velocity comes from the world-frame rotation this update applied, dq = q_yaw *
		// (old * q_local * conj(old)). Its quaternion log is half the rotation vector, hence the
		// factor 2.
		kvb_quat conj, a, b, dq;
		math_quat_conjugate(&old, &conj);
		math_quat_multiply(&old, &q_local, &a);
		math_quat_multiply(&a, &conj, &b);
		math_quat_multiply(&q_yaw, &b, &dq);
		math_quat_normalize(&dq);
		kvb_vec3 ln;
		math_quat_ln(&dq, &ln);
		qd->angular_velocity = (kvb_vec3){2.0f * h * ln.x, 2.0f * h * ln.y, 2.0f * h * ln.z};
	}

	if (debug_get_bool_option_qtrace()) {
		const bool any_key = qwerty_flag_get(&qd->forward) || qwerty_flag_get(&qd->backward) ||
		                     qwerty_flag_get(&qd->left) || qwerty_flag_get(&qd->right) ||
		                     qwerty_flag_get(&qd->up) || qwerty_flag_get(&qd->down) ||
		                     qwerty_flag_get(&qd->look_left) || qwerty_flag_get(&qd->look_right) ||
		                     qwerty_flag_get(&qd->look_up) || qwerty_flag_get(&qd->look_down) ||
		                     qwerty_flag_get(&qd->roll_left) || qwerty_flag_get(&qd->roll_right);
		// Logs only when a key is held or the update moved or turned the device, so idle frames
		// stay quiet.
		if (any_key || yaw != 0.0f || pitch != 0.0f || d.x != 0.0f || d.y != 0.0f || d.z != 0.0f) {
			const kvb_pose *p = &qd->pose;
			U_LOG_W("[QTRACE] QD qd=%p name=%d dtf=%.3f yaw=%.4f pitch=%.4f keys=%d%d%d%d -> "
			        "pos=(%.4f,%.4f,%.4f) ori=(%.4f,%.4f,%.4f,%.4f)",
			        (void *)qd, (int)qd->base.name, dtf, yaw, pitch, qwerty_flag_get(&qd->forward),
			        qwerty_flag_get(&qd->backward), qwerty_flag_get(&qd->left), qwerty_flag_get(&qd->right),
			        p->position.x, p->position.y, p->position.z, p->orientation.x, p->orientation.y,
			        p->orientation.z, p->orientation.w);
		}
	}
}

// Marks the relation with the full flag mask, velocities included, from the device's stored state.
static void
relation_of_locked(const struct qwerty_device *qd, kvb_space_relation *out)
{
	memset(out, 0, sizeof(*out));
	out->relation_flags = KVB_SPACE_RELATION_BITS_MASK;
	out->pose = qd->pose;
	out->linear_velocity = qd->linear_velocity;
	out->angular_velocity = qd->angular_velocity;
}

// Serves head, palm, grip and aim poses and refuses every other input. Integration happens here on
// each query, so a pose advances only while something asks for it.
static kvb_result
qwerty_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at_timestamp_ns, kvb_space_relation *out_relation)
{
	struct qwerty_device *qd = qwerty_device(xdev);
	struct qwerty_system *qs = qd->sys;

	const bool pose_input = name == KVB_INPUT_GENERIC_HEAD_POSE || name == KVB_INPUT_GENERIC_PALM_POSE ||
	                        name == KVB_INPUT_WMR_GRIP_POSE || name == KVB_INPUT_WMR_AIM_POSE;
	if (!pose_input) {
		enum u_logging_level level = qs != NULL ? qs->log_level : U_LOGGING_INFO;
		if ((int)level <= (int)U_LOGGING_ERROR) {
			struct u_pretty_print_sink_fixed sink;
			u_pretty_print_delegate dg = u_pretty_print_sink_fixed_init(&sink);
			u_pretty_print_kvb_input_name(dg, (enum kvb_input_name)name);
			U_LOG_E("Unsupported input: %s", sink.buffer);
		}
		return KVB_ERROR_INPUT_UNSUPPORTED;
	}

	// The time is read before locking, so waiting for the mutex does not count toward this
	// update's elapsed time.
	const int64_t now = qwerty_now_ns();
	kvb_space_relation relation;

	os_mutex_lock(&qd->mutex);
	// While the bridge relay is active the pose is frozen. Pending deltas are dropped, velocities
	// become zero, and last_update_ns moves to now, so the first integration after the freeze sees
	// no elapsed time. The frozen relation is returned as is, without head following or palm
	// offset.
	if (__atomic_load_n(&g_bridge_relay_active, __ATOMIC_RELAXED) != 0) {
		qd->yaw_delta = qd->pitch_delta = 0.0f;
		qd->move_delta_x = qd->move_delta_y = 0.0f;
		if (__atomic_exchange_n(&g_frozen_logged, 1, __ATOMIC_RELAXED) == 0) {
			U_LOG_W("qwerty: pose integration frozen (bridge relay active). pose=(%.3f, %.3f, %.3f)",
			        qd->pose.position.x, qd->pose.position.y, qd->pose.position.z);
		}
		qd->last_update_ns = now;
		qd->linear_velocity = (kvb_vec3){0, 0, 0};
		qd->angular_velocity = (kvb_vec3){0, 0, 0};
		relation_of_locked(qd, out_relation);
		os_mutex_unlock(&qd->mutex);
		return KVB_SUCCESS;
	}
	// Integration and the snapshot happen under one lock; everything after works on the copy.
	integrate_locked(qd, now);
	relation_of_locked(qd, &relation);
	os_mutex_unlock(&qd->mutex);

	// Only controller poses can follow the head; a head pose query never composes.
	const bool controller_pose = name != KVB_INPUT_GENERIC_HEAD_POSE;
	struct qwerty_controller *qc = controller_pose ? qwerty_controller_cast(xdev) : NULL;
	if (qc != NULL && qwerty_flag_get(&qc->follow_hmd) && qs->hmd != NULL) {
		kvb_relation_chain chain;
		memset(&chain, 0, sizeof(chain));
		// Composes the controller's head-relative relation with the head's. The head pose is read
		// as last integrated and is not advanced by this call.
		chain.steps[0] = relation;
		os_mutex_lock(&qs->hmd->mutex);
		relation_of_locked(qs->hmd, &chain.steps[1]);
		os_mutex_unlock(&qs->hmd->mutex);
		chain.step_count = 2;
		math_relation_chain_resolve(&chain, &relation);
	}

	// The palm pose is the controller pose moved 0.016 along its own x axis, negative for the left
	// hand and positive for the right.
	if (name == KVB_INPUT_GENERIC_PALM_POSE && is_controller(qd)) {
		const kvb_pose offset = {{0, 0, 0, 1}, {is_left(qd) ? -0.016f : 0.016f, 0, 0}};
		const kvb_quat orientation = relation.pose.orientation;
		math_pose_transform(&relation.pose, &offset, &relation.pose);
		const uint32_t both = KVB_SPACE_RELATION_LINEAR_VELOCITY_VALID_BIT |
		                      KVB_SPACE_RELATION_ANGULAR_VELOCITY_VALID_BIT;
		// Moving the reference point adds w x r to the linear velocity, with r the offset rotated
		// by the pre-offset orientation. For the right hand at identity with w = (0, 1, 0), r =
		// (0.016, 0, 0) and z gains -0.016.
		if ((relation.relation_flags & both) == both) {
			kvb_vec3 r, w_x_r;
			math_quat_rotate_vec3(&orientation, &offset.position, &r);
			math_vec3_cross(&relation.angular_velocity, &r, &w_x_r);
			math_vec3_add(&w_x_r, &relation.linear_velocity);
		}
	}

	*out_relation = relation;
	return KVB_SUCCESS;
}

/*
 *
 * Controller operations.
 *
 */

static void
set_bool_input(kvb_input *in, const bool *flag, int64_t ts)
{
	in->value.boolean = qwerty_flag_get(flag);
	in->timestamp = ts;
}

// Copies the flags set by the input front ends into the input array by IN_* position. The trigger
// is a 0 or 1 float; each stick and trackpad axis is right-minus-left and up-minus-down. Each
// input carries the time its flags last changed, not the time of this call.
static kvb_result
qwerty_update_inputs(kvb_device *xdev)
{
	// Set only on controllers at creation, so the cast to the controller type holds.
	struct qwerty_controller *qc = (struct qwerty_controller *)xdev;
	kvb_input *in = xdev->inputs;

	in[IN_TRIGGER_VALUE].value.vec1 = flag_f(&qc->trigger);
	in[IN_TRIGGER_VALUE].timestamp = qc->trigger_timestamp;
	set_bool_input(&in[IN_MENU_CLICK], &qc->menu, qc->menu_timestamp);
	set_bool_input(&in[IN_SQUEEZE_CLICK], &qc->squeeze, qc->squeeze_timestamp);
	set_bool_input(&in[IN_HOME_CLICK], &qc->system, qc->system_timestamp);
	set_bool_input(&in[IN_THUMBSTICK_CLICK], &qc->thumbstick_click, qc->thumbstick_click_timestamp);

	in[IN_THUMBSTICK].value.vec2.x = flag_f(&qc->thumbstick_right) - flag_f(&qc->thumbstick_left);
	in[IN_THUMBSTICK].value.vec2.y = flag_f(&qc->thumbstick_up) - flag_f(&qc->thumbstick_down);
	in[IN_THUMBSTICK].timestamp = qc->thumbstick_timestamp;

	in[IN_TRACKPAD].value.vec2.x = flag_f(&qc->trackpad_right) - flag_f(&qc->trackpad_left);
	in[IN_TRACKPAD].value.vec2.y = flag_f(&qc->trackpad_up) - flag_f(&qc->trackpad_down);
	in[IN_TRACKPAD].timestamp = qc->trackpad_timestamp;

	// Trackpad touch is derived: true while any trackpad direction or the click is held, stamped
	// with the later of the two timestamps.
	const bool touch = qwerty_flag_get(&qc->trackpad_left) || qwerty_flag_get(&qc->trackpad_right) ||
	                   qwerty_flag_get(&qc->trackpad_up) || qwerty_flag_get(&qc->trackpad_down) ||
	                   qwerty_flag_get(&qc->trackpad_click);
	in[IN_TRACKPAD_TOUCH].value.boolean = touch;
	in[IN_TRACKPAD_TOUCH].timestamp = qc->trackpad_timestamp > qc->trackpad_click_timestamp
	                                      ? qc->trackpad_timestamp
	                                      : qc->trackpad_click_timestamp;
	set_bool_input(&in[IN_TRACKPAD_CLICK], &qc->trackpad_click, qc->trackpad_click_timestamp);

	struct qwerty_system *qs = qc->base.sys;
	if (qs != NULL && (int)qs->log_level <= (int)U_LOGGING_TRACE) {
		U_LOG_T("trigger: %f, menu: %u, squeeze: %u, system %u, thumbstick: %u %f %f, trackpad: %u %f %f",
		        in[IN_TRIGGER_VALUE].value.vec1, in[IN_MENU_CLICK].value.boolean,
		        in[IN_SQUEEZE_CLICK].value.boolean, in[IN_HOME_CLICK].value.boolean,
		        in[IN_THUMBSTICK_CLICK].value.boolean, in[IN_THUMBSTICK].value.vec2.x,
		        in[IN_THUMBSTICK].value.vec2.y, in[IN_TRACKPAD_TOUCH].value.boolean,
		        in[IN_TRACKPAD].value.vec2.x, in[IN_TRACKPAD].value.vec2.y);
	}
	return KVB_SUCCESS;
}

static kvb_result
qwerty_set_output(kvb_device *xdev, uint32_t name, const union kvb_output_value *value)
{
	// Only nonzero vibrations are logged; nothing is driven.
	if (value != NULL && (value->vibration.amplitude != 0.0f || value->vibration.frequency != 0.0f ||
	                      value->vibration.duration_ns != 0)) {
		U_LOG_I("[%s] Haptic output: \n\tfrequency=%.2f amplitude=%.2f duration=%lld", xdev->str,
		        value->vibration.frequency, value->vibration.amplitude,
		        (long long)value->vibration.duration_ns);
	}
	return KVB_SUCCESS;
}

// The head has no button inputs; its single input, the head pose, is served by get_tracked_pose.
static kvb_result
qwerty_head_update_inputs(kvb_device *xdev)
{
	return KVB_SUCCESS;
}

/*
 *
 * Creation and destruction.
 *
 */

static void
system_var_teardown(struct qwerty_system *qs)
{
	u_var_remove_root(qs);
}

// Clears the device's link in the system. The device that leaves the system empty tears down its
// debug variables, both mutexes and the system itself. A device with no system skips this and
// frees only itself.
static void
qwerty_destroy(kvb_device *xdev)
{
	struct qwerty_device *qd = qwerty_device(xdev);
	struct qwerty_system *qs = qd->sys;
	if (qs != NULL) {
		if (qs->hmd == qd) {
			qs->hmd = NULL;
		} else if (qs->lctrl != NULL && &qs->lctrl->base == qd) {
			qs->lctrl = NULL;
		} else if (qs->rctrl != NULL && &qs->rctrl->base == qd) {
			qs->rctrl = NULL;
		}
		if (qs->hmd == NULL && qs->lctrl == NULL && qs->rctrl == NULL) {
			system_var_teardown(qs);
			os_mutex_destroy(&qs->view_mutex);
			os_mutex_destroy(&qs->input_mutex);
			free(qs);
		}
	}
	os_mutex_destroy(&qd->mutex);
	u_device_free(xdev);
}

static struct qwerty_device *
qwerty_hmd_create(void)
{
	// One input, for the head pose, and no outputs.
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_HMD | U_DEVICE_ALLOC_TRACKING_NONE,
	                                     sizeof(struct qwerty_device), 1, 0);
	if (xdev == NULL) {
		return NULL;
	}
	struct qwerty_device *qd = qwerty_device(xdev);
	if (os_mutex_init(&qd->mutex) != 0) {
		u_device_free(xdev);
		return NULL;
	}
	xdev->name = KVB_DEVICE_NAME_HEAD;
	xdev->device_type = KVB_DEVICE_TYPE_HMD;
	snprintf(xdev->str, sizeof(xdev->str), "Qwerty HMD");
	snprintf(xdev->serial, sizeof(xdev->serial), "Qwerty HMD");
	snprintf(xdev->tracking_origin->name, sizeof(xdev->tracking_origin->name), QWERTY_HMD_TRACKER_NAME);
	xdev->tracking_origin->type = KVB_TRACKING_TYPE_OTHER;
	xdev->tracking_origin->initial_offset = identity_pose;
	xdev->inputs[0].name = KVB_INPUT_GENERIC_HEAD_POSE;
	xdev->supported.orientation_tracking = true;
	xdev->supported.position_tracking = true;

	// Starts 1.6 up at the origin; qwerty_system_create may then move it to the nominal viewer
	// distance.
	qd->pose = (kvb_pose){{0, 0, 0, 1}, {0, 1.6f, 0}};
	qd->movement_speed = 0.0233f;
	// The base that qwerty_change_movement_speed scales from, so speed steps never compound on an
	// already scaled value.
	qd->initial_movement_speed = qd->movement_speed;
	qd->look_speed = 0.02f;

	xdev->update_inputs = qwerty_head_update_inputs;
	xdev->get_tracked_pose = qwerty_get_tracked_pose;
	xdev->get_view_poses = u_device_get_view_poses;
	xdev->destroy = qwerty_destroy;

	const float fov = 1.4835298f; // 85 degrees
	struct u_device_simple_info info;
	memset(&info, 0, sizeof(info));
	info.display.w_pixels = 1280;
	info.display.h_pixels = 720;
	info.display.w_meters = 0.13f;
	info.display.h_meters = 0.07f;
	info.lens_horizontal_separation_meters = 0.065f;
	info.lens_vertical_position_meters = 0.035f;
	info.fov[0] = fov;
	info.fov[1] = fov;
	// Mutex and device are freed here because the device is not yet linked to any system.
	if (!u_device_setup_side_by_side_views(xdev, &info)) {
		U_LOG_E("Failed to setup HMD properties");
		os_mutex_destroy(&qd->mutex);
		u_device_free(xdev);
		return NULL;
	}
	u_distortion_set_none(xdev);
	return qd;
}

static struct qwerty_controller *
qwerty_controller_create(bool left, struct qwerty_device *hmd)
{
	const uint32_t flags = hmd != NULL ? 0 : U_DEVICE_ALLOC_TRACKING_NONE;
	kvb_device *xdev = u_device_allocate(flags, sizeof(struct qwerty_controller), QWERTY_CONTROLLER_INPUT_COUNT, 1);
	if (xdev == NULL) {
		return NULL;
	}
	struct qwerty_controller *qc = (struct qwerty_controller *)xdev;
	struct qwerty_device *qd = &qc->base;
	if (os_mutex_init(&qd->mutex) != 0) {
		u_device_free(xdev);
		return NULL;
	}
	// Repeats for each controller, always writing the same values.
	fill_own_profile();

	xdev->name = KVB_DEVICE_NAME_SIMULATED_CONTROLLER;
	xdev->device_type = left ? KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER : KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER;
	const char *str = left ? "Qwerty Left Controller" : "Qwerty Right Controller";
	snprintf(xdev->str, sizeof(xdev->str), "%s", str);
	snprintf(xdev->serial, sizeof(xdev->serial), "%s", str);
	// With a head, the controller uses the head's tracking origin, so an origin name alone cannot
	// tell them apart (see is_hmd_origin).
	if (hmd != NULL) {
		xdev->tracking_origin = hmd->base.tracking_origin;
	} else {
		snprintf(xdev->tracking_origin->name, sizeof(xdev->tracking_origin->name), "%s",
		         left ? QWERTY_LEFT_TRACKER_NAME : QWERTY_RIGHT_TRACKER_NAME);
		xdev->tracking_origin->type = KVB_TRACKING_TYPE_OTHER;
		xdev->tracking_origin->initial_offset = identity_pose;
	}
	for (int i = 0; i < QWERTY_CONTROLLER_INPUT_COUNT; i++) {
		xdev->inputs[i].name = controller_inputs[i];
	}
	xdev->outputs[0].name = QWERTY_OUTPUT_OWN_HAPTIC;
	xdev->binding_profiles = controller_profiles;
	xdev->binding_profile_count = sizeof(controller_profiles) / sizeof(controller_profiles[0]);
	xdev->supported.orientation_tracking = true;
	xdev->supported.position_tracking = true;

	// Offset 0.2 to the side, 0.3 down and 0.5 forward. With a head, follow_hmd starts true, so
	// this is relative to the head.
	qd->pose = (kvb_pose){{0, 0, 0, 1}, {left ? -0.2f : 0.2f, -0.3f, -0.5f}};
	qd->movement_speed = 0.01f;
	qd->initial_movement_speed = qd->movement_speed;
	qd->look_speed = 0.05f;
	qc->follow_hmd = hmd != NULL;

	xdev->update_inputs = qwerty_update_inputs;
	xdev->get_tracked_pose = qwerty_get_tracked_pose;
	xdev->set_output = qwerty_set_output;
	xdev->destroy = qwerty_destroy;
	return qc;
}

static void
camera_defaults(hvn_display3d_camera_tunables *out)
{
	out->ipd_factor = 1.0f;
	out->parallax_factor = 1.0f;
	out->convergence_diopters = 0.5f;
	out->half_tan_vfov = 0.3249f;
	out->meters_to_virtual = 1.0f;
}

static void
display_defaults(struct qwerty_display_tunables *out)
{
	out->ipd_factor = 1.0f;
	out->parallax_factor = 1.0f;
	out->virtual_height_m = 1.3f;
	out->perspective = 1.0f;
}

static void
system_var_setup(struct qwerty_system *qs)
{
	// The system is the root of debug variables registered by address, so editing them changes the
	// live values.
	u_var_add_root(qs, "Qwerty System", false);
	u_var_add_log_level(qs, &qs->log_level, "Log level");
	u_var_add_bool(qs, &qs->process_keys, "process_keys");
	u_var_add_bool(qs, &qs->force_2d, "force_2d_mode");
	u_var_add_ro_text(qs, qs->focused_label, "Focused Device");
	if (qs->hmd != NULL) {
		u_var_add_bool(qs, &qs->hmd_focused, "HMD Focused");
	}
	u_var_add_bool(qs, &qs->lctrl_focused, "Left Controller Focused");
	u_var_add_bool(qs, &qs->rctrl_focused, "Right Controller Focused");

	struct
	{
		struct qwerty_device *qd;
		bool *header;
		const char *prefix;
	} devices[3] = {
	    {qs->hmd, &qs->hmd_focused_header, "hmd"},
	    {&qs->lctrl->base, &qs->left_header, "left"},
	    {&qs->rctrl->base, &qs->right_header, "right"},
	};
	for (int i = 0; i < 3; i++) {
		// Missing devices are skipped.
		if (devices[i].qd == NULL) {
			continue;
		}
		char name[64];
		u_var_add_gui_header(qs, devices[i].header, devices[i].qd->base.str);
		snprintf(name, sizeof(name), "%s.pose", devices[i].prefix);
		u_var_add_pose(qs, &devices[i].qd->pose, name);
		snprintf(name, sizeof(name), "%s.movement_speed", devices[i].prefix);
		u_var_add_f32(qs, &devices[i].qd->movement_speed, name);
		snprintf(name, sizeof(name), "%s.look_speed", devices[i].prefix);
		u_var_add_f32(qs, &devices[i].qd->look_speed, name);
	}

	// Key help shown as read-only text. It describes key handling done by the input front ends,
	// not in this file.
	static const char *const help[][2] = {
	    {"Notation", "FD: focused device. FC: focused controller."},
	    {"Defaults", "HMD is FD by default. Right is FC by default"},
	    {"CTRL/ALT", "Hold left/right controller focus"},
	    {"WASDQE", "Move FD"},
	    {"Arrow keys", "Rotate FD"},
	    {"Hold right click", "Rotate FD"},
	    {"LSHIFT", "Hold for sprint"},
	    {"Mouse wheel", "HMD: Wh=Conv/vH  Sh+Wh=IPD+Prlx"},
	    {"P", "Toggle camera/display 3D mode"},
	    {"Space", "Reset 3D to camera defaults"},
	    {"Numpad +/-", "Modify FD movement speed"},
	    {"R", "Reset both or FC pose"},
	    {"C", "Toggle both or FC parenting to HMD"},
	    {"Left Click", "FC Trigger click"},
	    {"Middle Click", "FC Squeeze click"},
	    {"N", "FC Menu click"},
	    {"B", "FC System click"},
	    {"V", "HMD: 2D/3D toggle, FC: Joystick click"},
	    {"TFGH", "FC Joystick+Trackpad direction"},
	    {"V(ctrl)", "FC Joystick+Trackpad click"},
	};
	u_var_add_gui_header(qs, &qs->help_header, "Help");
	for (size_t i = 0; i < sizeof(help) / sizeof(help[0]); i++) {
		u_var_add_ro_text(qs, help[i][1], help[i][0]);
	}
}

// Both controllers are required and the head is optional. If either mutex fails to initialise, the
// function undoes what it made and returns NULL without linking any device.
static struct qwerty_system *
qwerty_system_create(struct qwerty_device *hmd,
                     struct qwerty_controller *lctrl,
                     struct qwerty_controller *rctrl,
                     enum u_logging_level log_level)
{
	struct qwerty_system *qs = (struct qwerty_system *)calloc(1, sizeof(*qs));
	if (qs == NULL) {
		return NULL;
	}
	if (os_mutex_init(&qs->view_mutex) != 0) {
		free(qs);
		return NULL;
	}
	if (os_mutex_init(&qs->input_mutex) != 0) {
		os_mutex_destroy(&qs->view_mutex);
		free(qs);
		return NULL;
	}
	qs->hmd = hmd;
	qs->lctrl = lctrl;
	qs->rctrl = rctrl;
	qs->log_level = log_level;
	qs->process_keys = true;
	qs->camera_mode = true;
	camera_defaults(&qs->camera);
	display_defaults(&qs->display);
	qs->nominal_viewer_z = 0.6f;
	qs->display_height_m = 0.194f;
	// The head is the initially focused device when there is one, else the right controller.
	snprintf(qs->focused_label, sizeof(qs->focused_label), "%s", hmd != NULL ? "HMD" : "Right Controller");

	if (hmd != NULL) {
		hmd->sys = qs;
	}
	// These links are what qwerty_destroy uses to decide when the system can be freed.
	lctrl->base.sys = qs;
	rctrl->base.sys = qs;

	if (hmd != NULL) {
		U_LOG_W("qwerty: system_create HMD pose=(%.3f, %.3f, %.3f) nominal_viewer_z=%.3f", hmd->pose.position.x,
		        hmd->pose.position.y, hmd->pose.position.z, qs->nominal_viewer_z);
		// With a positive nominal viewer distance (0.6 by default), the head is placed at that z,
		// 1.6 up.
		if (qs->nominal_viewer_z > 0.0f) {
			hmd->pose.position = (kvb_vec3){0.0f, 1.6f, qs->nominal_viewer_z};
			U_LOG_W("qwerty: HMD pose reseeded to (%.3f, %.3f, %.3f) from nominal viewer", hmd->pose.position.x,
			        hmd->pose.position.y, hmd->pose.position.z);
		}
	}
	// Runs after the links are set, since it reads the system's device pointers.
	system_var_setup(qs);
	return qs;
}

// Clears sys first, so qwerty_destroy treats the device as unlinked and frees only the device.
static void
destroy_unlinked(struct qwerty_device *qd)
{
	if (qd != NULL) {
		qd->sys = NULL;
		qwerty_destroy(&qd->base);
	}
}

// Creates the head first so both controllers can share its origin. If head creation fails, the
// controllers get their own origins and the head output is NULL. If either controller or the
// system fails, everything made so far is destroyed, all outputs are NULL and an allocation error
// is returned.
kvb_result
qwerty_create_devices(enum u_logging_level log_level,
                      kvb_device **out_hmd,
                      kvb_device **out_left,
                      kvb_device **out_right)
{
	struct qwerty_device *hmd = qwerty_hmd_create();
	struct qwerty_controller *lctrl = qwerty_controller_create(true, hmd);
	struct qwerty_controller *rctrl = qwerty_controller_create(false, hmd);
	struct qwerty_system *qs = NULL;
	if (lctrl != NULL && rctrl != NULL) {
		qs = qwerty_system_create(hmd, lctrl, rctrl, log_level);
	}
	if (qs == NULL) {
		destroy_unlinked(lctrl != NULL ? &lctrl->base : NULL);
		destroy_unlinked(rctrl != NULL ? &rctrl->base : NULL);
		destroy_unlinked(hmd);
		*out_hmd = *out_left = *out_right = NULL;
		return KVB_ERROR_ALLOCATION;
	}
	*out_hmd = hmd != NULL ? &hmd->base : NULL;
	*out_left = &lctrl->base.base;
	*out_right = &rctrl->base.base;
	return KVB_SUCCESS;
}

/*
 *
 * Queries and commands of other modules.
 *
 */

static void
view_state_locked(const struct qwerty_system *qs, struct qwerty_view_state *out)
{
	// The factors come from whichever mode is active. Convergence, field of view and
	// meters_to_virtual always come from the camera tunables, and virtual height and perspective
	// from the display ones.
	memset(out, 0, sizeof(*out));
	out->camera_mode = qs->camera_mode ? 1u : 0u;
	out->ipd_factor = qs->camera_mode ? qs->camera.ipd_factor : qs->display.ipd_factor;
	out->parallax_factor = qs->camera_mode ? qs->camera.parallax_factor : qs->display.parallax_factor;
	out->convergence = qs->camera.convergence_diopters;
	out->vfov_tan = qs->camera.half_tan_vfov;
	out->meters_to_virtual = qs->camera.meters_to_virtual;
	out->virtual_height_m = qs->display.virtual_height_m;
	out->perspective = qs->display.perspective;
	out->nominal_viewer_z = qs->nominal_viewer_z;
	out->display_height_m = qs->display_height_m;
}

bool
qwerty_get_view_state(kvb_device **xdevs, size_t xdev_count, struct qwerty_view_state *out_state)
{
	struct qwerty_system *qs = find_system(xdevs, xdev_count);
	if (qs == NULL) {
		return false;
	}
	os_mutex_lock(&qs->view_mutex);
	view_state_locked(qs, out_state);
	os_mutex_unlock(&qs->view_mutex);
	return true;
}

// Reports the current force_2d, and whether it changed since the last call. The exchange clears
// the change flag, so each toggle is reported once.
bool
qwerty_check_display_mode_toggle(kvb_device **xdevs, size_t xdev_count, bool *out_force_2d)
{
	struct qwerty_system *qs = find_system(xdevs, xdev_count);
	if (qs == NULL) {
		*out_force_2d = false;
		return false;
	}
	*out_force_2d = qwerty_flag_get(&qs->force_2d);
	return __atomic_exchange_n(&qs->force_2d_changed, false, __ATOMIC_RELAXED);
}

// Clears the pending flag while testing it, so each mode change is handed out once.
bool
qwerty_check_rendering_mode_change(kvb_device **xdevs, size_t xdev_count, uint32_t *out_mode)
{
	struct qwerty_system *qs = find_system(xdevs, xdev_count);
	if (qs == NULL || !__atomic_exchange_n(&qs->rendering_mode_pending, false, __ATOMIC_RELAXED)) {
		return false;
	}
	*out_mode = __atomic_load_n(&qs->rendering_mode, __ATOMIC_RELAXED);
	return true;
}

// The qwerty head. The controllers share the head's origin when there is a
// head, so the origin name alone would also let a controller through.
static bool
is_hmd_origin(const kvb_device *xdev)
{
	if (xdev == NULL || xdev->tracking_origin == NULL ||
	    strcmp(xdev->tracking_origin->name, QWERTY_HMD_TRACKER_NAME) != 0) {
		return false;
	}
	const struct qwerty_device *qd = (const struct qwerty_device *)xdev;
	// A device linked to no system passes on its origin name alone.
	return qd->sys == NULL || qd->sys->hmd == qd;
}

bool
qwerty_get_hmd_pose(kvb_device **xdevs, size_t xdev_count, kvb_pose *out_pose)
{
	for (size_t i = 0; i < xdev_count; i++) {
		kvb_device *xdev = xdevs[i];
		if (xdev == NULL || xdev->destroy != qwerty_destroy || !is_hmd_origin(xdev)) {
			continue;
		}
		struct qwerty_device *qd = qwerty_device(xdev);
		os_mutex_lock(&qd->mutex);
		*out_pose = qd->pose;
		os_mutex_unlock(&qd->mutex);
		return true;
	}
	return false;
}

// Does nothing for a device that is not the qwerty head.
void
qwerty_set_hmd_pose(kvb_device *xdev, const kvb_pose *pose)
{
	if (qwerty_device_cast(xdev) == NULL || !is_hmd_origin(xdev)) {
		return;
	}
	struct qwerty_device *qd = qwerty_device(xdev);
	os_mutex_lock(&qd->mutex);
	qd->pose = *pose;
	// Restarts the integration clock, so the next update counts time from this write.
	qd->last_update_ns = qwerty_now_ns();
	os_mutex_unlock(&qd->mutex);
}

// Takes the system of the first qwerty device found, without the origin-name check that
// find_system makes. profile_seeded is never cleared in this file, so only the first call made in
// camera mode seeds. The profile is also kept for qwerty_reset_view_state.
bool
qwerty_seed_camera_profile(kvb_device **xdevs, size_t xdev_count, const hvn_display3d_camera_tunables *profile)
{
	struct qwerty_system *qs = NULL;
	for (size_t i = 0; i < xdev_count && qs == NULL; i++) {
		struct qwerty_device *qd = qwerty_device_cast(xdevs[i]);
		if (qd != NULL) {
			qs = qd->sys;
		}
	}
	if (qs == NULL) {
		return false;
	}
	bool seeded = false;
	os_mutex_lock(&qs->view_mutex);
	if (qs->camera_mode && !qs->profile_seeded) {
		qs->profile_seeded = true;
		qs->saved_profile = *profile;
		qs->camera = *profile;
		seeded = true;
	}
	os_mutex_unlock(&qs->view_mutex);
	return seeded;
}

void
qwerty_set_process_keys(kvb_device **xdevs, size_t xdev_count, bool enable)
{
	struct qwerty_system *qs = find_system(xdevs, xdev_count);
	if (qs != NULL) {
		qwerty_flag_set(&qs->process_keys, enable);
	}
}

bool
qwerty_system_is_camera_mode(struct qwerty_system *qs)
{
	os_mutex_lock(&qs->view_mutex);
	bool camera = qs->camera_mode;
	os_mutex_unlock(&qs->view_mutex);
	return camera;
}

// Non-positive values leave the field unchanged.
void
qwerty_system_set_display(struct qwerty_system *qs, float display_height_m, float nominal_viewer_z)
{
	os_mutex_lock(&qs->view_mutex);
	if (display_height_m > 0.0f) {
		qs->display_height_m = display_height_m;
	}
	if (nominal_viewer_z > 0.0f) {
		qs->nominal_viewer_z = nominal_viewer_z;
	}
	os_mutex_unlock(&qs->view_mutex);
}

/*
 *
 * Actions.
 *
 */

void
qwerty_add_look_delta(struct qwerty_device *qd, float yaw, float pitch)
{
	// Deltas are scaled by look_speed and accumulate until the next integration consumes them, or
	// until a relay freeze drops them.
	os_mutex_lock(&qd->mutex);
	qd->yaw_delta += qd->look_speed * yaw;
	qd->pitch_delta += qd->look_speed * pitch;
	const float yaw_delta = qd->yaw_delta;
	const float pitch_delta = qd->pitch_delta;
	os_mutex_unlock(&qd->mutex);
	if (__atomic_exchange_n(&g_look_logged, 1, __ATOMIC_RELAXED) == 0) {
		U_LOG_I("qwerty_add_look_delta: qd=%p yaw_delta=%.4f pitch_delta=%.4f", (void *)qd, yaw_delta,
		        pitch_delta);
	}
}

void
qwerty_add_move_delta(struct qwerty_device *qd, float dx, float dy)
{
	os_mutex_lock(&qd->mutex);
	qd->move_delta_x += qd->movement_speed * dx;
	qd->move_delta_y += qd->movement_speed * dy;
	os_mutex_unlock(&qd->mutex);
}

void
qwerty_change_movement_speed(struct qwerty_device *qd, int32_t steps)
{
	os_mutex_lock(&qd->mutex);
	// Unbounded, 1.25^steps would reach infinity or zero after a few
	// hundred held key repeats and turn every later pose into NaN.
	int64_t total = (int64_t)qd->speed_steps + steps;
	if (total > QWERTY_SPEED_STEP_LIMIT) {
		total = QWERTY_SPEED_STEP_LIMIT;
	}
	if (total < -QWERTY_SPEED_STEP_LIMIT) {
		total = -QWERTY_SPEED_STEP_LIMIT;
	}
	qd->speed_steps = (int32_t)total;
	// Speed is the initial value times 1.25^steps. From a controller's 0.01, three steps up give
	// 0.01 x 1.953, about 0.0195.
	qd->movement_speed = qd->initial_movement_speed * powf(1.25f, (float)total);
	os_mutex_unlock(&qd->mutex);
}

void
qwerty_release_all(struct qwerty_device *qd)
{
	// Drops every held movement key and pending delta of the device. Controller buttons are not in
	// this list and stay as they are.
	os_mutex_lock(&qd->mutex);
	bool *flags[] = {&qd->left,      &qd->right,      &qd->forward,   &qd->backward,   &qd->up,
	                 &qd->down,      &qd->look_left,  &qd->look_right, &qd->look_up,   &qd->look_down,
	                 &qd->roll_left, &qd->roll_right, &qd->sprint};
	for (size_t i = 0; i < sizeof(flags) / sizeof(flags[0]); i++) {
		qwerty_flag_set(flags[i], false);
	}
	qd->yaw_delta = qd->pitch_delta = 0.0f;
	qd->move_delta_x = qd->move_delta_y = 0.0f;
	os_mutex_unlock(&qd->mutex);
}

// Exact comparison: only an untouched identity pose skips the inverse in qwerty_follow_hmd.
static bool
pose_is_identity(const kvb_pose *p)
{
	return p->orientation.x == 0.0f && p->orientation.y == 0.0f && p->orientation.z == 0.0f &&
	       p->orientation.w == 1.0f && p->position.x == 0.0f && p->position.y == 0.0f && p->position.z == 0.0f;
}

// Switches the controller's pose between head-relative and world space without moving it. Starting
// to follow multiplies the pose by the head's inverse, and stopping applies the head pose. It does
// nothing without a head or when already in the requested state. The head and controller mutexes
// are taken one after the other, never together.
void
qwerty_follow_hmd(struct qwerty_controller *qc, bool follow)
{
	struct qwerty_system *qs = qc->base.sys;
	if (qs == NULL || qs->hmd == NULL || qwerty_flag_get(&qc->follow_hmd) == follow) {
		return;
	}
	kvb_pose head;
	os_mutex_lock(&qs->hmd->mutex);
	head = qs->hmd->pose;
	os_mutex_unlock(&qs->hmd->mutex);

	os_mutex_lock(&qc->base.mutex);
	if (follow) {
		if (!pose_is_identity(&head)) {
			kvb_pose inverse;
			math_pose_invert(&head, &inverse);
			math_pose_transform(&inverse, &qc->base.pose, &qc->base.pose);
		}
	} else {
		math_pose_transform(&head, &qc->base.pose, &qc->base.pose);
	}
	qwerty_flag_set(&qc->follow_hmd, follow);
	os_mutex_unlock(&qc->base.mutex);
}

static void
place_controller(struct qwerty_controller *qc, float z)
{
	// Sets following first, so the fixed offset below is read relative to the head. With no head,
	// following is not set and the pose lands in world space.
	qwerty_follow_hmd(qc, true);
	const bool left = is_left(&qc->base);
	os_mutex_lock(&qc->base.mutex);
	qc->base.pose = (kvb_pose){{0, 0, 0, 1}, {left ? -0.2f : 0.2f, -0.3f, z}};
	os_mutex_unlock(&qc->base.mutex);
}

void
qwerty_reset_controller_pose(struct qwerty_controller *qc)
{
	struct qwerty_system *qs = qc->base.sys;
	if (qs == NULL || qs->hmd == NULL) {
		return;
	}
	place_controller(qc, -0.5f);
}

static void
stamp_trigger(struct qwerty_controller *qc, bool pressed)
{
	// The timestamp is updated on every call, even when the state does not change.
	const bool was = qwerty_flag_get(&qc->trigger);
	qwerty_flag_set(&qc->trigger, pressed);
	qc->trigger_timestamp = qwerty_now_ns();
	if (was != pressed && debug_get_bool_option_qtrace()) {
		U_LOG_W(pressed ? "[QTRACE] TRIGGER PRESS qc=%p" : "[QTRACE] TRIGGER RELEASE qc=%p", (void *)qc);
	}
}

void
qwerty_press_trigger(struct qwerty_controller *qc)
{
	stamp_trigger(qc, true);
}

void
qwerty_release_trigger(struct qwerty_controller *qc)
{
	stamp_trigger(qc, false);
}

void
qwerty_set_device_flag(struct qwerty_device *qd, enum qwerty_device_flag flag, bool pressed)
{
	bool *flags[] = {
	    [QWERTY_LEFT] = &qd->left,           [QWERTY_RIGHT] = &qd->right,
	    [QWERTY_FORWARD] = &qd->forward,     [QWERTY_BACKWARD] = &qd->backward,
	    [QWERTY_UP] = &qd->up,               [QWERTY_DOWN] = &qd->down,
	    [QWERTY_LOOK_LEFT] = &qd->look_left, [QWERTY_LOOK_RIGHT] = &qd->look_right,
	    [QWERTY_LOOK_UP] = &qd->look_up,     [QWERTY_LOOK_DOWN] = &qd->look_down,
	    [QWERTY_ROLL_LEFT] = &qd->roll_left, [QWERTY_ROLL_RIGHT] = &qd->roll_right,
	    [QWERTY_SPRINT] = &qd->sprint,
	};
	// Flags beyond the table are ignored.
	if ((unsigned)flag < sizeof(flags) / sizeof(flags[0])) {
		qwerty_flag_set(flags[flag], pressed);
	}
}

void
qwerty_set_controller_flag(struct qwerty_controller *qc, enum qwerty_controller_flag flag, bool pressed)
{
	struct
	{
		bool *flag;
		int64_t *stamp;
	} table[] = {
	    [QWERTY_MENU] = {&qc->menu, &qc->menu_timestamp},
	    [QWERTY_SQUEEZE] = {&qc->squeeze, &qc->squeeze_timestamp},
	    [QWERTY_SYSTEM] = {&qc->system, &qc->system_timestamp},
	    [QWERTY_THUMBSTICK_CLICK] = {&qc->thumbstick_click, &qc->thumbstick_click_timestamp},
	    [QWERTY_THUMBSTICK_LEFT] = {&qc->thumbstick_left, &qc->thumbstick_timestamp},
	    [QWERTY_THUMBSTICK_RIGHT] = {&qc->thumbstick_right, &qc->thumbstick_timestamp},
	    [QWERTY_THUMBSTICK_UP] = {&qc->thumbstick_up, &qc->thumbstick_timestamp},
	    [QWERTY_THUMBSTICK_DOWN] = {&qc->thumbstick_down, &qc->thumbstick_timestamp},
	    [QWERTY_TRACKPAD_LEFT] = {&qc->trackpad_left, &qc->trackpad_timestamp},
	    [QWERTY_TRACKPAD_RIGHT] = {&qc->trackpad_right, &qc->trackpad_timestamp},
	    [QWERTY_TRACKPAD_UP] = {&qc->trackpad_up, &qc->trackpad_timestamp},
	    [QWERTY_TRACKPAD_DOWN] = {&qc->trackpad_down, &qc->trackpad_timestamp},
	};
	// All directions of a stick or trackpad share one timestamp, so its axis input carries the
	// time of its latest change.
	if ((unsigned)flag < sizeof(table) / sizeof(table[0])) {
		qwerty_flag_set(table[flag].flag, pressed);
		*table[flag].stamp = qwerty_now_ns();
	}
}

/*
 *
 * View-state actions.
 *
 */

static hvn_display3d_geometry
geometry_locked(const struct qwerty_system *qs)
{
	hvn_display3d_geometry g = {qs->display_height_m, 1.0f, qs->nominal_viewer_z};
	return g;
}

static float
clampf(float v, float lo, float hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

static hvn_display3d_camera_rig
camera_rig_locked(const struct qwerty_system *qs)
{
	hvn_display3d_camera_rig rig;
	memset(&rig, 0, sizeof(rig));
	rig.pose = identity_pose;
	rig.tunables = qs->camera;
	return rig;
}

// Works only in camera mode. Each step moves 0.05 diopters, clamped to [0, limit]; 0.5 plus three
// steps gives 0.65. The limit is 2.0 unless meters_to_virtual and the viewer distance are both
// positive, in which case hvn_display3d_max_convergence computes it.
void
qwerty_adjust_convergence(struct qwerty_system *qs, int32_t steps)
{
	os_mutex_lock(&qs->view_mutex);
	if (!qs->camera_mode) {
		os_mutex_unlock(&qs->view_mutex);
		return;
	}
	float limit = 2.0f;
	if (qs->camera.meters_to_virtual > 0.0f && qs->nominal_viewer_z > 0.0f) {
		hvn_display3d_camera_rig rig = camera_rig_locked(qs);
		hvn_display3d_geometry g = geometry_locked(qs);
		limit = hvn_display3d_max_convergence(&rig, &g, 0.0f);
	}
	qs->camera.convergence_diopters = clampf(qs->camera.convergence_diopters + 0.05f * (float)steps, 0.0f, limit);
	const float value = qs->camera.convergence_diopters;
	os_mutex_unlock(&qs->view_mutex);
	U_LOG_I("Qwerty: Convergence = %.2f diopters (max %.2f = comfort limit)", value, limit);
}

void
qwerty_adjust_vheight(struct qwerty_system *qs, float factor)
{
	os_mutex_lock(&qs->view_mutex);
	if (qs->camera_mode) {
		os_mutex_unlock(&qs->view_mutex);
		return;
	}
	qs->display.virtual_height_m = clampf(qs->display.virtual_height_m * factor, 0.1f, 10.0f);
	const float value = qs->display.virtual_height_m;
	os_mutex_unlock(&qs->view_mutex);
	U_LOG_I("Qwerty: vHeight = %.2f m", value);
}

// IPD and parallax always move together to the same clamped value. In camera mode the upper bound
// comes from hvn_display3d_camera_max_ipd_factor; in display mode it is 1.
void
qwerty_adjust_view_factor(struct qwerty_system *qs, float factor)
{
	os_mutex_lock(&qs->view_mutex);
	if (qs->camera_mode) {
		hvn_display3d_camera_rig rig = camera_rig_locked(qs);
		hvn_display3d_geometry g = geometry_locked(qs);
		float limit = hvn_display3d_camera_max_ipd_factor(&rig, &g);
		// The negated test also catches NaN, which then leaves no upper bound.
		if (!(limit > 0.0f)) {
			limit = INFINITY;
		}
		const float v = clampf(qs->camera.ipd_factor * factor, 0.01f, limit);
		qs->camera.ipd_factor = v;
		qs->camera.parallax_factor = v;
		os_mutex_unlock(&qs->view_mutex);
		U_LOG_I("Qwerty: Camera IPD/Parallax = %.3f (max %.3f = display-equiv 1)", v, limit);
	} else {
		const float v = clampf(qs->display.ipd_factor * factor, 0.01f, 1.0f);
		qs->display.ipd_factor = v;
		qs->display.parallax_factor = v;
		os_mutex_unlock(&qs->view_mutex);
		U_LOG_I("Qwerty: Display IPD/Parallax = %.3f", v);
	}
}

// Needs a head. hvn_display3d_toggle_view_mode converts the active mode's state into the other
// mode's, and the head takes the position it returns. Then both controllers are replaced for the
// new mode. The head mutex is taken while view_mutex is held, so any code taking both must take
// view_mutex first.
void
qwerty_toggle_camera_mode(struct qwerty_system *qs)
{
	if (qs->hmd == NULL) {
		return;
	}
	os_mutex_lock(&qs->view_mutex);
	const hvn_display3d_geometry g = geometry_locked(qs);

	os_mutex_lock(&qs->hmd->mutex);
	const kvb_pose head = qs->hmd->pose;
	os_mutex_unlock(&qs->hmd->mutex);

	hvn_display3d_rig_state in, out;
	memset(&in, 0, sizeof(in));
	memset(&out, 0, sizeof(out));
	kvb_vec3 new_position;
	if (qs->camera_mode) {
		in.mode = HVN_DISPLAY3D_MODE_CAMERA;
		in.camera.pose = head;
		in.camera.tunables = qs->camera;
		hvn_display3d_toggle_view_mode(&in, &g, &out);
		qs->display.virtual_height_m = clampf(out.display.virtual_display_height_m, 0.1f, 10.0f);
		qs->display.perspective = clampf(out.display.perspective_factor, 0.1f, 10.0f);
		qs->display.ipd_factor = out.display.ipd_factor;
		qs->display.parallax_factor = out.display.parallax_factor;
		new_position = out.display.pose.position;
	} else {
		in.mode = HVN_DISPLAY3D_MODE_DISPLAY;
		in.display.pose = head;
		in.display.virtual_display_height_m = qs->display.virtual_height_m;
		in.display.ipd_factor = qs->display.ipd_factor;
		in.display.parallax_factor = qs->display.parallax_factor;
		in.display.perspective_factor = qs->display.perspective;
		hvn_display3d_toggle_view_mode(&in, &g, &out);
		qs->camera = out.camera.tunables;
		qs->camera.convergence_diopters = clampf(out.camera.tunables.convergence_diopters, 0.0f, 2.0f);
		new_position = out.camera.pose.position;
	}

	os_mutex_lock(&qs->hmd->mutex);
	qs->hmd->pose.position = new_position;
	os_mutex_unlock(&qs->hmd->mutex);

	qs->camera_mode = !qs->camera_mode;
	const bool camera = qs->camera_mode;
	// In display mode the controller depth is scaled by the virtual display: a viewer at 0.6, a
	// 0.194 display and a 1.3 virtual height give 0.3 / 0.1492, about 2.01.
	const float z = camera ? -0.5f
	                       : (qs->nominal_viewer_z - 0.3f) / (qs->display_height_m / qs->display.virtual_height_m);
	// Unlocked before placing the controllers, because place_controller takes the head and
	// controller mutexes.
	os_mutex_unlock(&qs->view_mutex);

	if (qs->lctrl != NULL) {
		place_controller(qs->lctrl, z);
	}
	if (qs->rctrl != NULL) {
		place_controller(qs->rctrl, z);
	}
	U_LOG_W("Qwerty: view mode -> %s (disturbance-free, no transition)", camera ? "Camera" : "Display");
}

void
qwerty_toggle_display_mode(struct qwerty_system *qs)
{
	const bool force_2d = !qwerty_flag_get(&qs->force_2d);
	// The value is written before the change flag, so whoever sees the flag reads the new value.
	qwerty_flag_set(&qs->force_2d, force_2d);
	qwerty_flag_set(&qs->force_2d_changed, true);
	U_LOG_W("Qwerty: display mode toggled to %s", force_2d ? "2D" : "3D");
}

void
qwerty_set_rendering_mode(struct qwerty_system *qs, uint32_t mode)
{
	// The mode is stored before pending is raised; qwerty_check_rendering_mode_change clears
	// pending and then reads the mode.
	__atomic_store_n(&qs->rendering_mode, mode, __ATOMIC_RELAXED);
	qwerty_flag_set(&qs->rendering_mode_pending, true);
	U_LOG_W("Qwerty: rendering mode set to %d", (int)mode);
}

// Returns to camera mode, with the seeded profile if there is one and defaults otherwise, and
// resets the display tunables. The head goes back to 1.6 up at the origin without the
// nominal-viewer reseed done at creation. Controllers are left as they are.
void
qwerty_reset_view_state(struct qwerty_system *qs)
{
	os_mutex_lock(&qs->view_mutex);
	qs->camera_mode = true;
	const bool seeded = qs->profile_seeded;
	if (seeded) {
		qs->camera = qs->saved_profile;
	} else {
		camera_defaults(&qs->camera);
	}
	display_defaults(&qs->display);
	os_mutex_unlock(&qs->view_mutex);
	if (qs->hmd != NULL) {
		os_mutex_lock(&qs->hmd->mutex);
		qs->hmd->pose = (kvb_pose){{0, 0, 0, 1}, {0, 1.6f, 0}};
		os_mutex_unlock(&qs->hmd->mutex);
	}
	U_LOG_W("Qwerty: view state reset to %s", seeded ? "camera profile" : "camera defaults");
}
