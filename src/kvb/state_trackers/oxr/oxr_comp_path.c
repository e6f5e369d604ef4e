// The compositor paths: the choice of a session's table, the service's table
// and the wrappers. This file and the graphics-binding file
// (oxr_session_gfx.c, which creates the native compositors) are the only
// places in the state tracker that name compositors' tables or functions.
#include "oxr_comp_path.h"

#include "comp_d3d11.h"
#include "comp_multi.h"
#include "comp_vk_native.h"
#include "ipc_client_compositor.h"

#include <stddef.h>

/*
 *
 * The service's client compositor.
 *
 */

static bool
service_window_metrics(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	// The client compositor's window metrics fill the table's panel-info slot, so a panel-info
	// request on the service path yields window metrics.
	return comp_ipc_client_compositor_get_window_metrics(&xcn->base, out_metrics);
}

// The eyes the service's display processor predicts for this client.
static bool
service_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	return comp_ipc_client_compositor_get_predicted_eye_positions(&xcn->base, out_eyes);
}

// The service answers with a hardware-state event later.
static bool
service_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	// Returns false even after sending the request, because the switch is confirmed later by an
	// event. On this path, oxr_comp_path_display_mode then returns false, since the Vulkan
	// fallback needs a Vulkan native path.
	comp_ipc_client_compositor_request_display_mode(xcn, enable_3d);
	return false;
}

// The display-size, view-size, rear-budget, zone, content, sys-info and device slots stay null.
// For service sessions those wrappers therefore answer false or do nothing. The eye-tracking slot
// takes the IPC function directly.
const struct kvb_compositor_direct oxr_comp_path_service = {
    .name = "service",
    .native = false,
    .get_panel_info = service_window_metrics,
    .get_eye_positions = service_eye_positions,
    .request_display_mode = service_display_mode,
    .request_eye_tracking_mode = comp_ipc_client_compositor_set_eye_tracking_mode,
};

/*
 *
 * Choice.
 *
 */

const struct kvb_compositor_direct oxr_comp_path_none = {
    .name = "none",
    .native = false,
};

// The multi compositor is checked first, so a system compositor with a multi-compositor control
// wins even for bridge sessions. Only without that control does the bridge flag choose none over
// the service.
const struct kvb_compositor_direct *
oxr_comp_path_for_system(const kvb_system_compositor *xsysc, bool bridge)
{
	if (xsysc != NULL && xsysc->xmcc != NULL) {
		return &comp_multi_direct;
	}
	return bridge ? &oxr_comp_path_none : &oxr_comp_path_service;
}

bool
oxr_comp_path_is_vk_native(const struct oxr_session *sess)
{
	// Identity is the address of the exported table, so each compositor's table must be a single
	// object for this test to hold.
	return oxr_comp_path_of(sess) == &comp_vk_native_direct;
}

bool
oxr_comp_path_is_d3d11_native(const struct oxr_session *sess)
{
	return oxr_comp_path_of(sess) == &comp_d3d11_direct;
}

bool
oxr_comp_path_service_eye_positions(kvb_compositor_native *xcn,
                                    kvb_system_compositor *xsysc,
                                    kvb_eye_positions *out_eyes)
{
	// With a client compositor the question goes through it. Without one, the system compositor's
	// proxy is asked, which also covers a session whose compositor does not exist yet.
	if (xcn != NULL) {
		return comp_ipc_client_compositor_get_predicted_eye_positions(&xcn->base, out_eyes);
	}
	return ipc_syscomp_get_predicted_eye_positions(xsysc, out_eyes);
}

/*
 *
 * Wrappers.
 *
 */

// The session's path while it has a compositor; none (every slot null, so
// every wrapper answers "nothing") without one.
static const struct kvb_compositor_direct *
path_with_compositor(const struct oxr_session *sess)
{
	// Every wrapper goes through this, so no slot is ever called with a null xcn; the null table
	// makes each wrapper answer false or skip.
	return sess->xcn != NULL ? oxr_comp_path_of(sess) : &oxr_comp_path_none;
}

bool
oxr_comp_path_eye_positions(struct oxr_session *sess, kvb_eye_positions *out_eyes)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	// The && short-circuits, so a null slot yields false without a call.
	return p->get_eye_positions != NULL && p->get_eye_positions(sess->xcn, out_eyes);
}

bool
oxr_comp_path_window_metrics(struct oxr_session *sess, kvb_dp_window_metrics *out_metrics)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	return p->get_panel_info != NULL && p->get_panel_info(sess->xcn, out_metrics);
}

bool
oxr_comp_path_display_size(struct oxr_session *sess, float *out_width_m, float *out_height_m)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	// False when the slot is missing or the compositor has no answer; the outputs may then hold
	// whatever the slot wrote.
	if (p->get_display_dimensions == NULL || !p->get_display_dimensions(sess->xcn, out_width_m, out_height_m)) {
		return false;
	}
	// Only the Vulkan native path needs both sides positive. Other paths' answers are accepted as
	// given, even 0 x 0, and oxr_session_get_display_size then reports that size as known.
	return !oxr_comp_path_is_vk_native(sess) || (*out_width_m > 0.0f && *out_height_m > 0.0f);
}

bool
oxr_comp_path_rear_budget(struct oxr_session *sess, struct comp_rear_budget_state *out_state)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	return p->get_rear_budget_state != NULL && p->get_rear_budget_state(sess->xcn, out_state);
}

void
oxr_comp_path_zone_frame(struct oxr_session *sess, void *mask)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	if (p->set_zone_frame != NULL) {
		p->set_zone_frame(sess->xcn, mask);
	}
}

void
oxr_comp_path_content_bounds(struct oxr_session *sess, float x0, float y0, float x1, float y1, uint64_t time_ns)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	if (p->set_content_bounds != NULL) {
		p->set_content_bounds(sess->xcn, x0, y0, x1, y1, time_ns);
	}
}

void
oxr_comp_path_content_mask(struct oxr_session *sess,
                           const uint8_t *cells,
                           uint32_t width,
                           uint32_t height,
                           uint32_t stride,
                           float margin,
                           uint64_t time_ns)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	if (p->set_content_mask != NULL) {
		p->set_content_mask(sess->xcn, cells, width, height, stride, margin, time_ns);
	}
}

bool
oxr_comp_path_view_size(struct oxr_session *sess, uint32_t *out_width, uint32_t *out_height)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	return p->get_view_size != NULL && p->get_view_size(sess->xcn, out_width, out_height);
}

bool
oxr_comp_path_display_mode(struct oxr_session *sess, bool enable_3d)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	// True only when the path switched at once; a pending or refused request falls through to the
	// fallback.
	if (p->request_display_mode != NULL && p->request_display_mode(sess->xcn, enable_3d)) {
		return true;
	}
	// A Vulkan session's display processor may not exist yet or may refuse:
	// then every client of the multi compositor is asked.
	kvb_system_compositor *xsysc = sess->sys->xsysc;
	// The fallback needs a compositor, the Vulkan native path, and a system compositor with a
	// multi-compositor control. Service and D3D sessions therefore return the slot's false
	// unchanged.
	return sess->xcn != NULL && oxr_comp_path_is_vk_native(sess) && xsysc != NULL && xsysc->xmcc != NULL &&
	       multi_system_request_display_mode_any(xsysc, enable_3d);
}

void
oxr_comp_path_eye_tracking_mode(struct oxr_session *sess, uint32_t mode)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	if (p->request_eye_tracking_mode != NULL) {
		p->request_eye_tracking_mode(sess->xcn, mode);
	}
}

void
oxr_comp_path_rendering_mode(struct oxr_session *sess, uint32_t mode_index)
{
	// Tests xc rather than xcn, and compares with the service table directly, because that table
	// has no rendering-mode slot and this call reaches the client compositor by name.
	if (sess->xc != NULL && oxr_comp_path_of(sess) == &oxr_comp_path_service) {
		comp_ipc_client_compositor_request_rendering_mode(sess->xc, mode_index);
	}
}

void
oxr_comp_path_arm_rear_budget(struct oxr_session *sess, bool depth_budget_enabled)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	if (p->arm_rear_budget != NULL) {
		p->arm_rear_budget(sess->xcn, depth_budget_enabled);
	}
}

void
oxr_comp_path_sys_info(struct oxr_session *sess, const kvb_system_compositor_info *info)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	if (p->set_sys_info != NULL) {
		p->set_sys_info(sess->xcn, info);
	}
}

void
oxr_comp_path_system_devices(struct oxr_session *sess, kvb_system_devices *xsysd)
{
	const struct kvb_compositor_direct *p = path_with_compositor(sess);
	if (p->set_system_devices != NULL) {
		p->set_system_devices(sess->xcn, xsysd);
	}
}
