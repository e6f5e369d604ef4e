// The compositor path of a session: what the state tracker asks of the
// session's compositor beyond the compositor interface (eyes, panel and
// window metrics, display size, rear-depth budget, zones, content hints, view
// size, display and eye-tracking modes). One const table per path, chosen
// once: the multi-compositor, service or no path when the session is
// allocated, a native compositor's when its graphics binding creates one.
// Callers go through the wrappers below; a null slot means the path has no
// such operation, and the wrapper answers "nothing" (false, no call).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "oxr_objects.h"

KVB_EXTERN_C_BEGIN

struct comp_rear_budget_state;
struct oxr_session;

struct oxr_comp_path
{
	//! For log lines: "d3d11", "d3d12", "gl", "vk", "multi", "service", "none".
	const char *name;
	//! An in-process native compositor of the application's graphics API.
	bool native;

	//! Predicted eye positions; true only with positions marked valid.
	bool (*eye_positions)(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);
	//! The panel's (native) or the window's (multi, service) metrics.
	bool (*window_metrics)(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);
	//! The display's size in metres.
	bool (*display_size)(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);
	bool (*rear_budget)(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state);
	//! The mask of this frame's local 3D zones; null clears it.
	void (*zone_frame)(kvb_compositor_native *xcn, void *mask);
	//! Content bounds in normalised window coordinates.
	void (*content_bounds)(kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);
	void (*content_mask)(kvb_compositor_native *xcn,
	                     const uint8_t *cells,
	                     uint32_t width,
	                     uint32_t height,
	                     uint32_t stride,
	                     float margin,
	                     uint64_t time_ns);
	//! The size of one view (pixels) the compositor renders at.
	bool (*view_size)(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);
	//! 2D/3D switch; true when the display switched (false when it answers
	//! later, with an event).
	bool (*display_mode)(kvb_compositor_native *xcn, kvb_system_compositor *xsysc, bool enable_3d);
	void (*eye_tracking_mode)(kvb_compositor_native *xcn, uint32_t mode);
	//! Tells the compositor the rendering mode the session begins in.
	void (*rendering_mode)(kvb_compositor *xc, uint32_t mode_index);
	//! Hands a compositor made through the system compositor the system
	//! devices (its own window forwards keyboard and mouse to them).
	void (*system_devices)(kvb_compositor_native *xcn, kvb_system_devices *xsysd);
};

extern const struct oxr_comp_path oxr_comp_path_d3d11;
extern const struct oxr_comp_path oxr_comp_path_d3d12;
extern const struct oxr_comp_path oxr_comp_path_gl;
extern const struct oxr_comp_path oxr_comp_path_vk;
//! In-process sessions of a system compositor with a multi-compositor control.
extern const struct oxr_comp_path oxr_comp_path_multi;
//! Sessions on the service's client compositor.
extern const struct oxr_comp_path oxr_comp_path_service;
//! Bridge sessions without a multi-compositor control: no path.
extern const struct oxr_comp_path oxr_comp_path_none;

// The path of a session that has no native compositor: the multi compositor
// when the system compositor has a multi-compositor control, else the
// service's client compositor, else (bridge sessions) none.
const struct oxr_comp_path *
oxr_comp_path_for_system(const kvb_system_compositor *xsysc, bool bridge);

// The service's predicted eye positions, from the session's client
// compositor or, without one, the system compositor's proxy.
bool
oxr_comp_path_service_eye_positions(kvb_compositor_native *xcn,
                                    kvb_system_compositor *xsysc,
                                    kvb_eye_positions *out_eyes);

/*
 *
 * Wrappers: each answers "nothing" when the session has no compositor or its
 * path lacks the operation.
 *
 */

static inline const struct oxr_comp_path *
oxr_comp_path_of(const struct oxr_session *sess)
{
	return sess->comp_path != NULL ? sess->comp_path : &oxr_comp_path_none;
}

static inline bool
oxr_comp_path_is_native(const struct oxr_session *sess)
{
	return oxr_comp_path_of(sess)->native;
}

static inline bool
oxr_comp_path_eye_positions(struct oxr_session *sess, kvb_eye_positions *out_eyes)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	return sess->xcn != NULL && p->eye_positions != NULL && p->eye_positions(sess->xcn, out_eyes);
}

static inline bool
oxr_comp_path_window_metrics(struct oxr_session *sess, kvb_dp_window_metrics *out_metrics)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	return sess->xcn != NULL && p->window_metrics != NULL && p->window_metrics(sess->xcn, out_metrics);
}

static inline bool
oxr_comp_path_display_size(struct oxr_session *sess, float *out_width_m, float *out_height_m)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	return sess->xcn != NULL && p->display_size != NULL && p->display_size(sess->xcn, out_width_m, out_height_m);
}

static inline bool
oxr_comp_path_rear_budget(struct oxr_session *sess, struct comp_rear_budget_state *out_state)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	return sess->xcn != NULL && p->rear_budget != NULL && p->rear_budget(sess->xcn, out_state);
}

static inline void
oxr_comp_path_zone_frame(struct oxr_session *sess, void *mask)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	if (sess->xcn != NULL && p->zone_frame != NULL) {
		p->zone_frame(sess->xcn, mask);
	}
}

static inline void
oxr_comp_path_content_bounds(struct oxr_session *sess, float x0, float y0, float x1, float y1, uint64_t time_ns)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	if (sess->xcn != NULL && p->content_bounds != NULL) {
		p->content_bounds(sess->xcn, x0, y0, x1, y1, time_ns);
	}
}

static inline void
oxr_comp_path_content_mask(struct oxr_session *sess,
                           const uint8_t *cells,
                           uint32_t width,
                           uint32_t height,
                           uint32_t stride,
                           float margin,
                           uint64_t time_ns)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	if (sess->xcn != NULL && p->content_mask != NULL) {
		p->content_mask(sess->xcn, cells, width, height, stride, margin, time_ns);
	}
}

static inline bool
oxr_comp_path_view_size(struct oxr_session *sess, uint32_t *out_width, uint32_t *out_height)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	return sess->xcn != NULL && p->view_size != NULL && p->view_size(sess->xcn, out_width, out_height);
}

static inline bool
oxr_comp_path_display_mode(struct oxr_session *sess, bool enable_3d)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	return sess->xcn != NULL && p->display_mode != NULL && p->display_mode(sess->xcn, sess->sys->xsysc, enable_3d);
}

static inline void
oxr_comp_path_eye_tracking_mode(struct oxr_session *sess, uint32_t mode)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	if (sess->xcn != NULL && p->eye_tracking_mode != NULL) {
		p->eye_tracking_mode(sess->xcn, mode);
	}
}

static inline void
oxr_comp_path_rendering_mode(struct oxr_session *sess, uint32_t mode_index)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	if (sess->xc != NULL && p->rendering_mode != NULL) {
		p->rendering_mode(sess->xc, mode_index);
	}
}

static inline void
oxr_comp_path_system_devices(struct oxr_session *sess, kvb_system_devices *xsysd)
{
	const struct oxr_comp_path *p = oxr_comp_path_of(sess);
	if (sess->xcn != NULL && p->system_devices != NULL) {
		p->system_devices(sess->xcn, xsysd);
	}
}

KVB_EXTERN_C_END
