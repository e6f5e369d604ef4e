// xrLocateViews and the session's view rig, zones and rear-depth budget.
#include "oxr_view.h"
#include "oxr_api_funcs.h"
#include "oxr_canvas.h"
#include "oxr_comp_path.h"
#include "oxr_debug_print.h"
#include "oxr_event.h"
#include "oxr_frame_end.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "oxr_space.h"
#include "oxr_verify.h"
#include "oxr_mcp_hooks.h"
#include "oxr_view_compute.h"
#include "comp_rear_budget.h"
#include "qwerty.h"
#include "oxr_view_rig.h"

#include "m_api.h"
#include "os_time.h"
#include "u_logging.h"

#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

// Every PERIOD-th call to locate_views, counted across all sessions through locate_counter, turns
// on the periodic info logs; the counter starts at zero, so the very first call logs too.
#define PERIOD 120

// Shared by every session and thread, so it is bumped with atomic_fetch_add rather than a plain
// increment.
static atomic_uint locate_counter;
// Counts the 3D-GATE warnings; only the first three locate calls in the process emit one.
static atomic_uint gate_logs;
// Latched with atomic_exchange so the view-rig IPC warning is printed at most once per process.
static atomic_bool rig_ipc_warned;

static kvb_device *
view_session_head(struct oxr_session *sess)
{
	// Gives NULL when the system has no device set; locate_views then fails with a runtime error
	// instead of dereferencing it.
	return sess->sys->xsysd != NULL ? sess->sys->xsysd->static_roles.head : NULL;
}

static const kvb_pose identity_pose = {{0, 0, 0, 1}, {0, 0, 0}};

static kvb_pose
view_pose_from_xr(const XrPosef *p)
{
	kvb_pose out = {{p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w},
	                {p->position.x, p->position.y, p->position.z}};
	return out;
}

static XrPosef
xr_from_pose(const kvb_pose *p)
{
	XrPosef out = {{p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w},
	               {p->position.x, p->position.y, p->position.z}};
	return out;
}

static bool
has_pose(const kvb_space_relation *r)
{
	// Both valid bits are needed; a relation with only orientation or only position counts as
	// having no pose.
	return (r->relation_flags & KVB_SPACE_RELATION_ORIENTATION_VALID_BIT) &&
	       (r->relation_flags & KVB_SPACE_RELATION_POSITION_VALID_BIT);
}

/*
 *
 * Located-view centre.
 *
 */

void
oxr_session_get_view_center(struct oxr_session *sess, kvb_pose *out_pose)
{
	// Before the mutex exists, callers get the identity pose instead of blocking or reading
	// unprotected state.
	if (!sess->located_view_centre.mutex_ready) {
		*out_pose = identity_pose;
		return;
	}
	os_mutex_lock(&sess->located_view_centre.mutex);
	*out_pose = view_pose_from_xr(&sess->located_view_centre.pose);
	os_mutex_unlock(&sess->located_view_centre.mutex);
}

static void
set_view_center(struct oxr_session *sess, const kvb_vec3 *position)
{
	if (!sess->located_view_centre.mutex_ready) {
		return;
	}
	os_mutex_lock(&sess->located_view_centre.mutex);
	// Only a position is published; the centre's orientation is always reset to identity.
	sess->located_view_centre.pose.orientation = (XrQuaternionf){0, 0, 0, 1};
	sess->located_view_centre.pose.position = (XrVector3f){position->x, position->y, position->z};
	os_mutex_unlock(&sess->located_view_centre.mutex);
}

/*
 *
 * View rig and rear-depth budget.
 *
 */

uint32_t
view_rig_update_from_chain(struct oxr_session *sess, const XrViewLocateInfo *viewLocateInfo)
{
	// Both rig descriptors are looked up in the application's next chain; with neither present the
	// cached rig in sess->views.rig is left unchanged and NONE is returned.
	const XrDisplayRigHVN *display = oxr_find_in_chain(viewLocateInfo->next, XR_TYPE_DISPLAY_RIG_HVN);
	const XrCameraRigHVN *camera = oxr_find_in_chain(viewLocateInfo->next, XR_TYPE_CAMERA_RIG_HVN);
	if (display == NULL && camera == NULL) {
		return KVB_VIEW_RIG_NONE;
	}
	// rig_warned is a single latch shared with the clamp warning below, so at most one of the two
	// warnings is ever logged per session.
	if (display != NULL && camera != NULL && !sess->views.rig_warned) {
		sess->views.rig_warned = true;
		U_LOG_W("XR_HVN_view_rig: both XrDisplayRigHVN and XrCameraRigHVN chained — chain exactly one; using the "
		        "camera rig");
	}
	// The camera rig wins when both are chained; the converter returns whether it had to clamp any
	// descriptor field.
	bool clamped = camera != NULL ? oxr_view_rig_from_camera(camera, &sess->views.rig)
	                              : oxr_view_rig_from_display(display, &sess->views.rig);
	if (clamped && !sess->views.rig_warned) {
		sess->views.rig_warned = true;
		U_LOG_W("XR_HVN_view_rig: descriptor value(s) out of range — clamped");
	}
	return sess->views.rig.kind;
}

void
rear_depth_budget(struct oxr_session *sess,
                  XrRearDepthBudgetStateHVN *budget_state,
                  float budget,
                  int32_t state,
                  uint32_t count)
{
	budget_state->budget = budget;
	budget_state->count = count;
	budget_state->state = state;
	// scaledBudget is the raw budget times the rig's virtual display height, e.g. budget 2.0 with
	// height 0.5 gives 1.0; with no positive height it is 0.
	float vdh = sess->views.rig.virtual_display_height;
	budget_state->scaledBudget = vdh > 0.0f ? budget * vdh : 0.0f;

	struct oxr_rear_budget_tracker *t = &sess->views.budget;
	// The first report only records the state so no change event fires on start-up; afterwards
	// each transition pushes one event carrying the old and new state.
	if (!t->known) {
		t->known = true;
		t->last_state = state;
		return;
	}
	if (t->last_state != state) {
		struct oxr_logger log;
		oxr_logger_init(&log, "xrLocateViews");
		oxr_event_push_XrEventDataRearDepthBudgetStateChanged(&log, sess, t->last_state, state);
		t->last_state = state;
	}
}

static void
write_rear_budget(struct oxr_session *sess, XrRearDepthBudgetStateHVN *budget_state)
{
	struct comp_rear_budget_state answer = {0};
	// When the compositor path gives no answer, a fixed fallback is used whose choice depends only
	// on whether the session is excluded from capture.
	if (!oxr_comp_path_rear_budget(sess, &answer)) {
		answer = sess->exclude_from_capture ? (struct comp_rear_budget_state){0.0f, 4, 0}
		                                    : (struct comp_rear_budget_state){1000.0f, 0, 0};
	}
	rear_depth_budget(sess, budget_state, answer.budget, answer.state, answer.count);
}

/*
 *
 * Locate.
 *
 */

static bool
get_eyes(struct oxr_session *sess, kvb_eye_positions *eyes)
{
	// Zeroed first so that on failure the eye fields printed by the gate log and read later are
	// all zero.
	memset(eyes, 0, sizeof(*eyes));
	return oxr_comp_path_eye_positions(sess, eyes);
}

static void
reset_rig_state(XrViewRigStateHVN *rs)
{
	// type and next are kept across the memset so the application's structure chain stays linked;
	// everything else is cleared and displayPose becomes the identity.
	void *next = rs->next;
	XrStructureType type = rs->type;
	memset(rs, 0, sizeof(*rs));
	rs->type = type;
	rs->next = next;
	rs->displayPose.orientation.w = 1.0f;
}

static XrViewStateFlags
view_state_flags(uint32_t relation_flags)
{
	XrViewStateFlags f = 0;
	if (relation_flags & KVB_SPACE_RELATION_ORIENTATION_VALID_BIT) {
		f |= XR_VIEW_STATE_ORIENTATION_VALID_BIT;
	}
	if (relation_flags & KVB_SPACE_RELATION_POSITION_VALID_BIT) {
		f |= XR_VIEW_STATE_POSITION_VALID_BIT;
	}
	if (relation_flags & KVB_SPACE_RELATION_ORIENTATION_TRACKED_BIT) {
		f |= XR_VIEW_STATE_ORIENTATION_TRACKED_BIT;
	}
	if (relation_flags & KVB_SPACE_RELATION_POSITION_TRACKED_BIT) {
		f |= XR_VIEW_STATE_POSITION_TRACKED_BIT;
	}
	return f;
}

static kvb_vec3
mean_of(const kvb_vec3 *v, uint32_t c)
{
	kvb_vec3 m = {0};
	for (uint32_t i = 0; i < c; i++) {
		m.x += v[i].x;
		m.y += v[i].y;
		m.z += v[i].z;
	}
	m.x /= (float)c;
	m.y /= (float)c;
	m.z /= (float)c;
	return m;
}

static bool
is_identity_pose(const kvb_pose *p)
{
	// Exact float comparison; any tiny offset makes the pose count as non-identity.
	return p->orientation.x == 0.0f && p->orientation.y == 0.0f && p->orientation.z == 0.0f &&
	       p->orientation.w == 1.0f && p->position.x == 0.0f && p->position.y == 0.0f && p->position.z == 0.0f;
}

static void
print_view(struct oxr_sink_logger *slog, const kvb_fov *fov, const kvb_pose *pose, const char *fmt, uint32_t index)
{
	char prefix[32];
	// fmt carries one integer conversion, so the index is cast to int to match it.
	snprintf(prefix, sizeof(prefix), fmt, (int)index);
	oxr_print_fov(slog, fov, prefix);
	oxr_print_pose(slog, pose, prefix);
}

// The body of oxr_session_locate_views; with slog, describes what it used and
// what it returns.
static XrResult
locate_views(struct oxr_logger *log,
             struct oxr_session *sess,
             const XrViewLocateInfo *viewLocateInfo,
             XrViewState *viewState,
             uint32_t viewCapacityInput,
             uint32_t *viewCountOutput,
             XrView *views,
             struct oxr_sink_logger *slog)
{
	struct oxr_instance *inst = sess->sys->inst;
	kvb_device *head = view_session_head(sess);
	struct oxr_space *baseSpc = (struct oxr_space *)oxr_handle_address((uint64_t)viewLocateInfo->space);
	// periodic gates only logging, never results.
	bool periodic = (atomic_fetch_add(&locate_counter, 1) % PERIOD) == 0;
	// External-window and bridge sessions have no usable head pose of their own, and several steps
	// below switch on this flag.
	bool ext_or_bridge = sess->has_external_window || sess->bridge;

	if (head == NULL || head->hmd == NULL) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "The head device has no display part");
	}

	// View counts.
	uint32_t d = (uint32_t)head->hmd->view_count;
	if (d > OXR_VIEW_MAX_EYES) {
		d = OXR_VIEW_MAX_EYES;
	}
	uint32_t n = sess->view_count;
	if (n == 0 || n > d) {
		n = d;
	}
	uint32_t a = n;
	uint32_t mode = head->hmd->current_rendering_mode;
	const kvb_rendering_mode *current = mode < head->rendering_mode_count ? &head->rendering_modes[mode] : NULL;
	if (current != NULL && current->view_count < a) {
		a = current->view_count;
	}
	*viewCountOutput = n;
	// Two-call idiom: a zero capacity only reports n; any non-zero capacity below n is an error.
	if (viewCapacityInput == 0) {
		return oxr_session_success_result(sess);
	}
	if (viewCapacityInput < n) {
		return oxr_log_error(log, XR_ERROR_SIZE_INSUFFICIENT, "(viewCapacityInput == %u) need %u",
		                     viewCapacityInput, n);
	}
	if (slog != NULL) {
		oxr_sink_log_append(slog, "\n\tviewLocateInfo->displayTime: %llu",
		                    (unsigned long long)viewLocateInfo->displayTime);
		oxr_print_space(slog, baseSpc, "viewLocateInfo->space");
	}

	// Inputs.
	int64_t t_ns = time_state_ts_to_monotonic_ns(inst->timekeeping, viewLocateInfo->displayTime);
	kvb_system_devices *xsysd = sess->sys->xsysd;
	struct qwerty_view_state vs;
	memset(&vs, 0, sizeof(vs));
	// View-state values come from the first device that qwerty_get_view_state recognises; vs stays
	// zeroed when there is none.
	bool have_view_state =
	    xsysd != NULL && qwerty_get_view_state(xsysd->xdevs, (size_t)xsysd->xdev_count, &vs);
	if (periodic) {
		U_LOG_I("VIEW STATE: have=%d cam=%d ipd=%.3f conv=%.2f vH=%.2f persp=%.2f m2v=%.2f", have_view_state,
		        vs.camera_mode, vs.ipd_factor, vs.convergence, vs.virtual_height_m,
		        vs.perspective, vs.meters_to_virtual);
	}

	XrViewRigStateHVN *rig_state = NULL;
	bool rig_active = false;
	// rig_active means a rig descriptor was chained on this call; rig_state is the optional output
	// structure, cleared before being filled.
	if (inst->extensions.HVN_view_rig) {
		rig_active = view_rig_update_from_chain(sess, viewLocateInfo) != KVB_VIEW_RIG_NONE;
		rig_state = (XrViewRigStateHVN *)oxr_find_in_chain(viewState->next, XR_TYPE_VIEW_RIG_STATE_HVN);
		if (rig_state != NULL) {
			reset_rig_state(rig_state);
		}
	}
	if (inst->extensions.HVN_depth_budget) {
		XrRearDepthBudgetStateHVN *budget =
		    (XrRearDepthBudgetStateHVN *)oxr_find_in_chain(viewState->next, XR_TYPE_REAR_DEPTH_BUDGET_STATE_HVN);
		if (budget != NULL) {
			write_rear_budget(sess, budget);
		}
	}

	struct oxr_view_inputs in;
	memset(&in, 0, sizeof(in));
	// Source priority: an application-chained rig first, then the qwerty view state (not for
	// external-window sessions); otherwise in.source stays zeroed.
	if (rig_active) {
		in.source.kind = sess->views.rig.kind;
		in.source.rig = sess->views.rig;
	} else if (have_view_state && !sess->has_external_window) {
		kvb_view_rig r;
		memset(&r, 0, sizeof(r));
		r.kind = vs.camera_mode ? KVB_VIEW_RIG_CAMERA : KVB_VIEW_RIG_DISPLAY;
		r.pose = identity_pose;
		r.virtual_display_height = vs.virtual_height_m;
		r.perspective_factor = vs.perspective;
		r.convergence_diopters = vs.convergence;
		r.half_fov_tangent = vs.vfov_tan;
		r.meters_to_virtual = vs.meters_to_virtual;
		r.ipd_factor = vs.ipd_factor;
		r.parallax_factor = vs.parallax_factor;
		in.source.kind = r.kind;
		in.source.rig = r;
	}

	bool zone_recorded = false;
	if (inst->extensions.HVN_display_zones) {
		const XrDisplayZoneHVN *zone = oxr_find_in_chain(viewLocateInfo->next, XR_TYPE_DISPLAY_ZONE_HVN);
		// The zone only reaches the view computation when the zone table accepts it; zone_recorded
		// also counts as a rig request further down.
		if (zone != NULL && oxr_zone_table_record(&sess->views.zones, zone)) {
			zone_recorded = true;
			in.zone_valid = true;
			in.zone_x = zone->rect.offset.x;
			in.zone_y = zone->rect.offset.y;
			in.zone_width = zone->rect.extent.width;
			in.zone_height = zone->rect.extent.height;
		}
	}

	// Eye positions.
	in.got_eyes = get_eyes(sess, &in.eyes);
	// The fetch-add happens on every call, so the counter keeps growing after it passes 3.
	unsigned gate = atomic_fetch_add(&gate_logs, 1);
	if (gate < 3) {
		U_LOG_W("3D-GATE[%d]: got_eyes=%d valid=%d count=%d have_view_state=%d path=%s has_ext_win=%d "
		        "eye0=(%.4f,%.4f,%.4f) eye1=(%.4f,%.4f,%.4f)",
		        (int)gate, in.got_eyes, in.eyes.valid, (int)in.eyes.count, have_view_state, oxr_comp_path_of(sess)->name,
		        sess->has_external_window, in.eyes.eyes[0].x, in.eyes.eyes[0].y, in.eyes.eyes[0].z,
		        in.eyes.eyes[1].x, in.eyes.eyes[1].y, in.eyes.eyes[1].z);
	}
	if (periodic) {
		U_LOG_I("Eye tracking: got_positions=%d, valid=%d, path=%s", in.got_eyes, in.eyes.valid,
		        oxr_comp_path_of(sess)->name);
	}

	// Head relation.
	kvb_space_relation T_base_xdev;
	memset(&T_base_xdev, 0, sizeof(T_base_xdev));
	XrResult ret = oxr_space_locate_device(log, head, baseSpc, viewLocateInfo->displayTime, &T_base_xdev);
	// A failed locate that still produced relation flags is an error; a failed locate with no
	// flags is tolerated only for external-window or bridge sessions.
	if (ret != XR_SUCCESS && T_base_xdev.relation_flags != 0) {
		return ret;
	}
	// With no relation, a normal session returns success with identity poses and zero view-state
	// flags, while external-window and bridge sessions go on with a fully tracked identity head.
	if (T_base_xdev.relation_flags == 0) {
		if (!ext_or_bridge) {
			if (ret != XR_SUCCESS) {
				return ret;
			}
			viewState->viewStateFlags = 0;
			for (uint32_t i = 0; i < n; i++) {
				views[i].pose.orientation = (XrQuaternionf){0, 0, 0, 1};
				views[i].pose.position = (XrVector3f){0, 0, 0};
			}
			if (slog != NULL) {
				oxr_sink_log_append(slog, "\n\tReturning invalid poses");
			}
			return oxr_session_success_result(sess);
		}
		T_base_xdev.pose = identity_pose;
		T_base_xdev.relation_flags = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT |
		                             KVB_SPACE_RELATION_POSITION_VALID_BIT |
		                             KVB_SPACE_RELATION_ORIENTATION_TRACKED_BIT |
		                             KVB_SPACE_RELATION_POSITION_TRACKED_BIT;
		U_LOG_W("xrLocateViews: device relation_flags=0, using identity for ext_win/bridge app");
	}

	// Display pose.
	kvb_pose display_pose = identity_pose;
	// Only normal sessions sample the head's tracked pose at the display time; the other sessions
	// keep the identity display pose.
	if (!ext_or_bridge) {
		kvb_space_relation head_pose;
		memset(&head_pose, 0, sizeof(head_pose));
		kvb_device_get_tracked_pose(head, KVB_INPUT_GENERIC_HEAD_POSE, t_ns, &head_pose);
		display_pose = head_pose.pose;
		if (periodic) {
			U_LOG_I("Display pose: pos=(%.3f,%.3f,%.3f) ori=(%.3f,%.3f,%.3f,%.3f)", display_pose.position.x,
			        display_pose.position.y, display_pose.position.z, display_pose.orientation.x,
			        display_pose.orientation.y, display_pose.orientation.z, display_pose.orientation.w);
		}
	}
	// An active rig's pose is re-expressed through the inverse of the head device's base pose when
	// that pose is known; otherwise the rig pose is used as is.
	if (rig_active) {
		if (has_pose(&T_base_xdev)) {
			kvb_pose inv;
			math_pose_invert(&T_base_xdev.pose, &inv);
			math_pose_transform(&inv, &sess->views.rig.pose, &display_pose);
		} else {
			display_pose = sess->views.rig.pose;
		}
	}

	// 6 to 9. Eyes to views.
	const struct kvb_system_compositor *xsysc = sess->sys->xsysc;
	// All inputs for oxr_view_compute are gathered here; nominal viewer offsets default to 0
	// without a system compositor.
	in.active_count = a;
	in.nominal_y = xsysc != NULL ? xsysc->info.nominal_viewer_y_m : 0.0f;
	in.nominal_z = xsysc != NULL ? xsysc->info.nominal_viewer_z_m : 0.0f;
	in.ipd_m = sess->ipd_meters;
	in.have_metrics = oxr_session_get_window_metrics(sess, &in.metrics);
	oxr_session_get_display_size(sess, &in.display_width_m, &in.display_height_m);
	in.display_pose = display_pose;
	in.ext_win_or_bridge = ext_or_bridge;
	in.log_periodic = periodic;

	struct oxr_view_outputs out;
	oxr_view_compute(&in, &out);

	// Rig-state output is written only when the computation produced an eye list, capped at
	// XR_MAX_VIEW_RIG_EYES_HVN entries.
	if (rig_state != NULL && out.have_eye_list) {
		uint32_t c = out.eye_count > XR_MAX_VIEW_RIG_EYES_HVN ? XR_MAX_VIEW_RIG_EYES_HVN : out.eye_count;
		for (uint32_t i = 0; i < c; i++) {
			rig_state->eyePositions[i] = (XrVector3f){out.eyes[i].x, out.eyes[i].y, out.eyes[i].z};
		}
		rig_state->eyeCount = c;
		// The eye timestamp is reported only for tracked eyes, otherwise 0.
		rig_state->eyeTimestamp = out.tracked ? in.eyes.timestamp_ns : 0;
		rig_state->rawEyesValid = out.tracked && in.eyes.is_tracking;
		if (out.window_valid) {
			const kvb_dp_window_metrics *w = &out.window;
			// A window with a physical size reports its pixel offset from the display's top-left
			// plus its pixel size; without one the full display size is reported and
			// windowX/windowY stay 0 from the reset.
			if (w->window_width_m > 0.0f && w->window_height_m > 0.0f) {
				rig_state->windowX = w->window_screen_left - w->display_screen_left;
				rig_state->windowY = w->window_screen_top - w->display_screen_top;
				rig_state->windowWidth = w->window_pixel_width;
				rig_state->windowHeight = w->window_pixel_height;
			} else {
				rig_state->windowWidth = w->display_pixel_width;
				rig_state->windowHeight = w->display_pixel_height;
			}
			rig_state->screenWidth = out.screen_width_m;
			rig_state->screenHeight = out.screen_height_m;
			kvb_pose dp = display_pose;
			// displayPose is handed back in the base space by composing it with the head device's
			// base pose when that pose is valid.
			if (has_pose(&T_base_xdev)) {
				math_pose_transform(&T_base_xdev.pose, &display_pose, &dp);
			}
			rig_state->displayPose = xr_from_pose(&dp);
		}
	}

	// The service locates views of a rig, a zone or a rig-state request.
	bool service = xsysc != NULL && xsysc->info.is_service;
	bool rig_request = rig_active || rig_state != NULL || zone_recorded;
	// On a service, rig, zone or rig-state requests from non-bridge clients with a native
	// compositor, and rig-state requests from bridge sessions, only log a single warning; the
	// bridge case also clears the rig state filled above.
	if (service && ((rig_request && sess->xcn != NULL && !sess->bridge) || (rig_state != NULL && sess->bridge))) {
		if (!atomic_exchange(&rig_ipc_warned, true)) {
			U_LOG_W("VIEW-RIG IPC client: locate call failed (xret=%d), falling back to legacy device locate",
			        (int)KVB_ERROR_NOT_IMPLEMENTED);
		}
		if (rig_state != NULL && sess->bridge) {
			reset_rig_state(rig_state);
		}
	}

	// Device views.
	kvb_fov saved[OXR_VIEW_MAX_EYES];
	uint32_t saved_count = 0;
	// Off-axis FOVs from the view computation are saved before the device call overwrites fovs,
	// limited to the smallest of kooima_count, a and d.
	if (out.kooima && (have_view_state || rig_active)) {
		saved_count = out.kooima_count < a ? out.kooima_count : a;
		if (saved_count > d) {
			saved_count = d;
		}
		memcpy(saved, out.fovs, sizeof(kvb_fov) * saved_count);
	}
	kvb_space_relation T_xdev_head;
	kvb_fov fovs[OXR_VIEW_MAX_EYES];
	kvb_pose T_head_view[OXR_VIEW_MAX_EYES];
	memset(&T_xdev_head, 0, sizeof(T_xdev_head));
	memset(fovs, 0, sizeof(fovs));
	memset(T_head_view, 0, sizeof(T_head_view));
	// The device receives the session IPD as an x offset between the eyes.
	kvb_vec3 eye_relation = {sess->ipd_meters, 0.0f, 0.0f};
	kvb_result xret = kvb_device_get_view_poses(head, &eye_relation, t_ns, d, &T_xdev_head, fovs, T_head_view);
	// An IPC failure marks the session lost and reports instance loss; any other device error is a
	// runtime failure.
	if (xret == KVB_ERROR_IPC_FAILURE) {
		sess->lost = true;
		return oxr_log_error(log, XR_ERROR_INSTANCE_LOST, "Call to kvb_device_get_view_poses failed");
	}
	if (xret != KVB_SUCCESS) {
		return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE, "Call to kvb_device_get_view_poses failed");
	}
	if (slog != NULL) {
		for (uint32_t i = 0; i < d; i++) {
			print_view(slog, &fovs[i], &T_head_view[i], "xdev.view[%i]", i);
		}
		oxr_print_relation(slog, &T_xdev_head, "T_xdev_head");
		oxr_print_relation(slog, &T_base_xdev, "T_base_xdev");
	}
	// The saved FOVs replace the first saved_count device FOVs; views past that keep the device's
	// own FOV. With saved_count 0 nothing is copied.
	memcpy(fovs, saved, sizeof(kvb_fov) * saved_count);
	if (periodic && d > 0) {
		// Converts the radian FOV angles to degrees for the log only.
		const float deg = 57.2958f;
		U_LOG_I("FINAL FOV: kooima=%d override=%d H=%.2f° V=%.2f° L=%.4f R=%.4f U=%.4f D=%.4f",
		        (int)out.kooima, (int)out.override, (fovs[0].angle_right - fovs[0].angle_left) * deg,
		        (fovs[0].angle_up - fovs[0].angle_down) * deg, fovs[0].angle_left, fovs[0].angle_right,
		        fovs[0].angle_up, fovs[0].angle_down);
	}

	// Head in base.
	kvb_relation_chain chain;
	memset(&chain, 0, sizeof(chain));
	// Chained head-in-device, then device-in-base, to get the head pose in the base space.
	chain.steps[chain.step_count++] = T_xdev_head;
	chain.steps[chain.step_count++] = T_base_xdev;
	kvb_space_relation T_base_head;
	math_relation_chain_resolve(&chain, &T_base_head);

	// Per view.
	bool tracked_or_override = out.tracked || out.override;
	uint32_t located_count = 0;
	for (uint32_t i = 0; i < n; i++) {
		// Views beyond the device's count reuse device view 0.
		kvb_pose head_view = T_head_view[i < d ? i : 0];
		// With the parallel_views quirk, each view's rotation is dropped here and made up for
		// further down by shifting the FOV.
		if (inst->quirks.parallel_views) {
			head_view.orientation = (kvb_quat){0, 0, 0, 1};
		}

		bool located = true;
		kvb_space_relation rel;
		// Normal sessions, and any session with tracked or override eyes, resolve the view through
		// the head chain; an identity head-view step is left out. Otherwise the view keeps only
		// its head-local pose and is not counted as located.
		if (!ext_or_bridge || tracked_or_override) {
			kvb_relation_chain c2;
			memset(&c2, 0, sizeof(c2));
			if (!is_identity_pose(&head_view)) {
				kvb_space_relation hv;
				memset(&hv, 0, sizeof(hv));
				hv.pose = head_view;
				hv.relation_flags = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT;
				c2.steps[c2.step_count++] = hv;
			}
			c2.steps[c2.step_count++] = T_base_head;
			math_relation_chain_resolve(&c2, &rel);
		} else {
			rel = T_base_head;
			rel.pose = head_view;
			located = false;
		}

		kvb_pose pose = rel.pose;
		// Two eyes are assumed when the computation reports none, so mean_of never averages zero
		// override positions.
		uint32_t c = out.eye_count == 0 ? 2 : out.eye_count;
		// Raw override eyes are used exactly as given: identity orientation, no base transform,
		// not counted as located.
		if (out.override && out.raw_eyes) {
			// With one active view, the single view sits at the mean eye position, e.g. eyes at
			// x=-0.03 and x=0.03 give x=0.
			pose.position = a == 1 ? mean_of(out.override_positions, c) : out.override_positions[i];
			pose.orientation = (kvb_quat){0, 0, 0, 1};
			located = false;
		} else if (out.override || out.tracked) {
			if (out.override) {
				pose.position = a == 1 ? mean_of(out.override_positions, c) : out.override_positions[i];
				pose.orientation = display_pose.orientation;
			} else {
				kvb_vec3 eye = a == 1 ? mean_of(out.eyes, out.eye_count)
				                      : (i < out.eye_count ? out.eyes[i] : (kvb_vec3){0.0f, 0.0f, 0.5f});
				if (!ext_or_bridge) {
					kvb_vec3 rotated;
					// For normal sessions the eye is rotated into the display orientation and then
					// offset by the display position.
					math_quat_rotate_vec3(&display_pose.orientation, &eye, &rotated);
					math_vec3_add(&display_pose.position, &rotated);
					pose.position = rotated;
					pose.orientation = display_pose.orientation;
				} else {
					pose.position = eye;
					pose.orientation = (kvb_quat){0, 0, 0, 1};
					located = false;
				}
			}
			// Override eyes and normal sessions are carried into the base space by the head
			// device's pose; external-window or bridge tracked eyes stay as computed.
			bool uses_display = out.override || !ext_or_bridge;
			if (uses_display && has_pose(&T_base_xdev)) {
				math_pose_transform(&T_base_xdev.pose, &pose, &pose);
			}
			if (periodic) {
				U_LOG_I("Eye %d: view=(%.3f,%.3f,%.3f) mode=%s", (int)i, pose.position.x, pose.position.y,
				        pose.position.z, out.override ? "camera" : "display");
			}
		}

		kvb_fov fov = fovs[i < d ? i : 0];
		if (inst->quirks.parallel_views) {
			kvb_quat conj;
			kvb_vec3 e;
			// The conjugate of the dropped view rotation becomes Euler angles; yaw (e.y) shifts
			// left and right, pitch (e.x) shifts up and down, so the FOV still aims where the
			// rotated view would.
			math_quat_conjugate(&T_head_view[i < d ? i : 0].orientation, &conj);
			math_quat_to_euler_angles(&conj, &e);
			fov.angle_left += e.y;
			fov.angle_right += e.y;
			fov.angle_up += e.x;
			fov.angle_down += e.x;
		}

		if (oxr_qtrace_enabled()) {
			U_LOG_W("[QTRACE] LV[%u/%u] sess=%p base=%s(%p) t=%lld head=(%.4f,%.4f,%.4f|%.4f,%.4f,%.4f,%.4f) "
			        "view=(%.4f,%.4f,%.4f|%.4f,%.4f,%.4f,%.4f) fov=(%.3f,%.3f,%.3f,%.3f) eyeovr=%d eyes=%d qcam=%d "
			        "qdisp=%d extwin=%d",
			        i, n, (void *)sess, oxr_space_type_name(baseSpc), (void *)baseSpc,
			        (long long)viewLocateInfo->displayTime, T_base_head.pose.position.x, T_base_head.pose.position.y,
			        T_base_head.pose.position.z, T_base_head.pose.orientation.x, T_base_head.pose.orientation.y,
			        T_base_head.pose.orientation.z, T_base_head.pose.orientation.w, pose.position.x, pose.position.y,
			        pose.position.z, pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w,
			        fov.angle_left, fov.angle_right, fov.angle_up, fov.angle_down, out.override, out.tracked,
			        have_view_state && vs.camera_mode, have_view_state && !vs.camera_mode,
			        sess->has_external_window);
		}

		// Orientation is only normalized when the relation claims it is valid; an unnormalizable
		// quaternion fails the whole call, even though earlier views have already been written.
		if (rel.relation_flags & KVB_SPACE_RELATION_ORIENTATION_VALID_BIT) {
			kvb_quat q = pose.orientation;
			if (!math_quat_ensure_normalized(&q)) {
				return oxr_log_error(log, XR_ERROR_RUNTIME_FAILURE,
				                     "Quaternion %a %a %a %a (normalized %a %a %a %a) in xrLocateViews was invalid",
				                     pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w,
				                     q.x, q.y, q.z, q.w);
			}
			pose.orientation = q;
		}

		views[i].pose = xr_from_pose(&pose);
		views[i].fov = (XrFovf){fov.angle_left, fov.angle_right, fov.angle_up, fov.angle_down};

		XrViewStateFlags flags = view_state_flags(rel.relation_flags);
		// The reported flags are the AND over all views: view 0 sets them and each later view can
		// only clear bits.
		viewState->viewStateFlags = i == 0 ? flags : (viewState->viewStateFlags & flags);
		if (located) {
			located_count++;
		}
		if (periodic && i == 0) {
			U_LOG_I("VIEW[0] FINAL: pos=(%.3f,%.3f,%.3f) fov_L=%.4f fov_R=%.4f fov_U=%.4f fov_D=%.4f",
			        pose.position.x, pose.position.y, pose.position.z, fov.angle_left, fov.angle_right,
			        fov.angle_up, fov.angle_down);
		}
	}

	// Inactive views repeat view 0.
	for (uint32_t i = a; i < n; i++) {
		views[i].pose = views[0].pose;
		views[i].fov = views[0].fov;
	}
	if (slog != NULL) {
		for (uint32_t i = 0; i < n; i++) {
			const XrPosef *p = &views[i].pose;
			const kvb_pose pose = {{p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w},
			                       {p->position.x, p->position.y, p->position.z}};
			const kvb_fov fov = {views[i].fov.angleLeft, views[i].fov.angleRight, views[i].fov.angleUp,
			                     views[i].fov.angleDown};
			print_view(slog, &fov, &pose, "view[%i]", i);
		}
	}

	// Active views.
	if (inst->extensions.HVN_display_info) {
		XrViewActivityStateHVN *activity =
		    (XrViewActivityStateHVN *)oxr_find_in_chain(viewState->next, XR_TYPE_VIEW_ACTIVITY_STATE_HVN);
		if (activity != NULL) {
			// Reports a, the active count, not n, the returned count.
			activity->activeViewCount = a;
		}
	}

	// Located-view centre.
	if (!rig_active && a != 0 && n != 0 && located_count >= a && has_pose(&T_base_head)) {
		kvb_vec3 sum = {0};
		for (uint32_t i = 0; i < n; i++) {
			sum.x += views[i].pose.position.x;
			sum.y += views[i].pose.position.y;
			sum.z += views[i].pose.position.z;
		}
		kvb_vec3 rel = {sum.x / (float)n - T_base_head.pose.position.x, sum.y / (float)n - T_base_head.pose.position.y,
		                sum.z / (float)n - T_base_head.pose.position.z};
		kvb_quat conj;
		math_quat_conjugate(&T_base_head.pose.orientation, &conj);
		kvb_vec3 centre;
		math_quat_rotate_vec3(&conj, &rel, &centre);
		set_view_center(sess, &centre);
	}

	// Eye-tracking state.
	if (inst->extensions.HVN_display_info) {
		// Tracking counts as active only when the current mode supports it and eyes were read,
		// valid and tracking; service clients without eye data fall back to the service's
		// predicted eye state.
		bool mode_tracks = current != NULL && (current->flags & KVB_RENDERING_MODE_FLAG_HAS_TRACKING);
		bool active = mode_tracks && in.got_eyes && in.eyes.valid && in.eyes.is_tracking;
		bool service_client = service && !oxr_comp_path_is_native(sess) && (xsysc->xmcc == NULL);
		if (!in.got_eyes && mode_tracks && service_client) {
			kvb_eye_positions predicted;
			memset(&predicted, 0, sizeof(predicted));
			oxr_comp_path_service_eye_positions(sess->xcn, (kvb_system_compositor *)xsysc, &predicted);
			active = predicted.is_tracking != 0;
		}
		XrEyeTrackingStateHVN *ets =
		    (XrEyeTrackingStateHVN *)oxr_find_in_chain(viewState->next, XR_TYPE_EYE_TRACKING_STATE_HVN);
		if (ets != NULL) {
			ets->isTracking = active ? XR_TRUE : XR_FALSE;
			ets->eyeTrackingMode = sess->eye_tracking_mode;
		}
		// -1 marks an unknown previous state, so the first report never fires a change event;
		// afterwards each flip pushes one event.
		if (sess->last_eye_tracking_state != -1 && sess->last_eye_tracking_state != (int32_t)active) {
			oxr_event_push_XrEventDataEyeTrackingStateChanged(log, sess, active, sess->eye_tracking_mode);
		}
		sess->last_eye_tracking_state = active ? 1 : 0;
	}

	return oxr_session_success_result(sess);
}

XrResult
oxr_session_locate_views(struct oxr_logger *log,
                         struct oxr_session *sess,
                         const XrViewLocateInfo *viewLocateInfo,
                         XrViewState *viewState,
                         uint32_t viewCapacityInput,
                         uint32_t *viewCountOutput,
                         XrView *views)
{
	// Without debug_views no sink logger is built; with it, the collected text is logged only on
	// success and freed otherwise.
	if (!sess->sys->inst->debug_views) {
		return locate_views(log, sess, viewLocateInfo, viewState, viewCapacityInput, viewCountOutput, views, NULL);
	}
	struct oxr_sink_logger slog = {0};
	XrResult ret =
	    locate_views(log, sess, viewLocateInfo, viewState, viewCapacityInput, viewCountOutput, views, &slog);
	if (XR_SUCCEEDED(ret) && slog.length != 0) {
		oxr_log_sink(log, &slog);
	} else {
		oxr_sink_log_free(&slog);
	}
	return ret;
}

int
oxr_session_locate_views_for_layers(struct oxr_logger *log,
                                    struct oxr_session *sess,
                                    XrTime display_time,
                                    uint32_t *out_count,
                                    kvb_layer_frame_view out_views[KVB_MAX_VIEWS])
{
	*out_count = 0;
	// Sessions that have ever had an application rig are skipped, giving 0 with a count of 0.
	if (sess->views.rig.kind != KVB_VIEW_RIG_NONE) {
		return 0;
	}

	// The views relative to the head, in a VIEW space of the session's own.
	struct oxr_space view_space;
	// A VIEW-type reference space is built on the stack with an identity pose, so the located
	// views come back relative to the head.
	memset(&view_space, 0, sizeof(view_space));
	view_space.sess = sess;
	view_space.space_type = OXR_SPACE_TYPE_REFERENCE_VIEW;
	view_space.pose = identity_pose;

	XrViewLocateInfo info = {XR_TYPE_VIEW_LOCATE_INFO};
	info.viewConfigurationType = sess->view_config_type;
	info.displayTime = display_time;
	info.space = (XrSpace)(uintptr_t)&view_space;
	XrViewState state = {XR_TYPE_VIEW_STATE};
	XrView views[KVB_MAX_VIEWS];
	for (uint32_t i = 0; i < KVB_MAX_VIEWS; i++) {
		views[i] = (XrView){XR_TYPE_VIEW};
	}
	uint32_t count = 0;

	// The centre is saved before this internal locate and restored after it, so this call never
	// changes the centre the application sees.
	kvb_pose centre;
	oxr_session_get_view_center(sess, &centre);
	XrResult ret = oxr_session_locate_views(log, sess, &info, &state, KVB_MAX_VIEWS, &count, views);
	if (sess->located_view_centre.mutex_ready) {
		os_mutex_lock(&sess->located_view_centre.mutex);
		sess->located_view_centre.pose = xr_from_pose(&centre);
		os_mutex_unlock(&sess->located_view_centre.mutex);
	}
	if (XR_FAILED(ret)) {
		return -1;
	}

	const XrViewStateFlags needed = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
	// Views that lack a valid orientation or position are not handed to layers; the call still
	// returns 0 with a count of 0.
	if ((state.viewStateFlags & needed) != needed) {
		return 0;
	}
	if (count > KVB_MAX_VIEWS) {
		count = KVB_MAX_VIEWS;
	}
	for (uint32_t i = 0; i < count; i++) {
		// A failed conversion into the compositor frame stops early; out_count stays 0 even if
		// some entries were already written.
		if (!oxr_session_layer_pose_in_compositor_frame(log, sess, &view_space, &views[i].pose, display_time,
		                                                &out_views[i].pose)) {
			return 0;
		}
		out_views[i].fov.angle_left = views[i].fov.angleLeft;
		out_views[i].fov.angle_right = views[i].fov.angleRight;
		out_views[i].fov.angle_up = views[i].fov.angleUp;
		out_views[i].fov.angle_down = views[i].fov.angleDown;
	}
	*out_count = count;
	return 0;
}
