// The compositor path of a session: what the state tracker asks of the
// session's compositor beyond the compositor interface (eyes, panel and
// window metrics, display size, rear-depth budget, zones, content hints, view
// size, display and eye-tracking modes, the hand-over at creation). One table
// per kind of compositor (kvb_compositor_direct.h), chosen once: a native
// compositor's own when its graphics binding creates one, the multi
// compositor's, the service's or none when the session is allocated. Each
// compositor exports its table beside its creator; the service's client
// compositor has none yet, and the table here stands in for it.
//
// Callers go through the wrappers below; a null slot means the path has no
// such operation, and the wrapper answers "nothing" (false, no call).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_compositor_direct.h"
#include "oxr_objects.h"

KVB_EXTERN_C_BEGIN

struct comp_rear_budget_state;
struct oxr_session;

//! Sessions on the service's client compositor.
extern const struct kvb_compositor_direct oxr_comp_path_service;
//! Bridge sessions without a multi-compositor control: no path.
extern const struct kvb_compositor_direct oxr_comp_path_none;

// The path of a session that has no native compositor: the multi compositor
// when the system compositor has a multi-compositor control, else the
// service's client compositor, else (bridge sessions) none.
const struct kvb_compositor_direct *
oxr_comp_path_for_system(const kvb_system_compositor *xsysc, bool bridge);

static inline const struct kvb_compositor_direct *
oxr_comp_path_of(const struct oxr_session *sess)
{
	return sess->comp_path != NULL ? sess->comp_path : &oxr_comp_path_none;
}

// The session's compositor is an in-process native compositor of its
// graphics API.
static inline bool
oxr_comp_path_is_native(const struct oxr_session *sess)
{
	return oxr_comp_path_of(sess)->native;
}

// The Vulkan native compositor: its display size counts only when both sides
// are known, and a 2D/3D switch it does not take goes to every client of the
// multi compositor.
bool
oxr_comp_path_is_vk_native(const struct oxr_session *sess);

// The D3D11 native compositor.
bool
oxr_comp_path_is_d3d11_native(const struct oxr_session *sess);

// The service's predicted eye positions, from the session's client
// compositor or, without one, the system compositor's proxy.
bool
oxr_comp_path_service_eye_positions(kvb_compositor_native *xcn,
                                    kvb_system_compositor *xsysc,
                                    kvb_eye_positions *out_eyes);

/*
 *
 * Wrappers.
 *
 */

bool
oxr_comp_path_eye_positions(struct oxr_session *sess, kvb_eye_positions *out_eyes);

bool
oxr_comp_path_window_metrics(struct oxr_session *sess, kvb_dp_window_metrics *out_metrics);

bool
oxr_comp_path_display_size(struct oxr_session *sess, float *out_width_m, float *out_height_m);

bool
oxr_comp_path_rear_budget(struct oxr_session *sess, struct comp_rear_budget_state *out_state);

void
oxr_comp_path_zone_frame(struct oxr_session *sess, void *mask);

void
oxr_comp_path_content_bounds(struct oxr_session *sess, float x0, float y0, float x1, float y1, uint64_t time_ns);

void
oxr_comp_path_content_mask(struct oxr_session *sess,
                           const uint8_t *cells,
                           uint32_t width,
                           uint32_t height,
                           uint32_t stride,
                           float margin,
                           uint64_t time_ns);

bool
oxr_comp_path_view_size(struct oxr_session *sess, uint32_t *out_width, uint32_t *out_height);

// 2D/3D switch; true when the display switched (false when it answers later,
// with an event).
bool
oxr_comp_path_display_mode(struct oxr_session *sess, bool enable_3d);

void
oxr_comp_path_eye_tracking_mode(struct oxr_session *sess, uint32_t mode);

// Tells the service's client compositor the rendering mode the session
// begins in; nothing on any other path.
void
oxr_comp_path_rendering_mode(struct oxr_session *sess, uint32_t mode_index);

// Hands the session's compositor the system devices.
void
oxr_comp_path_system_devices(struct oxr_session *sess, kvb_system_devices *xsysd);

// Arms the native compositor's rear-depth budget (the application enabled
// the depth-budget extension or not).
void
oxr_comp_path_arm_rear_budget(struct oxr_session *sess, bool depth_budget_enabled);

// Hands the native compositor the system compositor's information.
void
oxr_comp_path_sys_info(struct oxr_session *sess, const kvb_system_compositor_info *info);

KVB_EXTERN_C_END
