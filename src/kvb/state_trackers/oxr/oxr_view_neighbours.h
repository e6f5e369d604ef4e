// What view location, spaces and camera profiles use of the neighbouring
// subsystems that are reached by function: the eye positions, display sizes,
// window metrics and rear-depth budgets of the native compositors, the
// in-process multi compositor and the service's client compositor, and the
// simulated keyboard-and-mouse head device's view state. The runtime library
// and the tests each link their own definitions.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "u_display3d.h"

KVB_EXTERN_C_BEGIN

struct oxr_rear_budget_state;
struct oxr_session;

/*
 *
 * Eye positions: true only with positions marked valid.
 *
 */

bool
comp_d3d11_compositor_get_eye_positions(kvb_compositor_native *xcn,
                                        kvb_eye_positions *out_eyes,
                                        void *reserved,
                                        uint32_t reserved_size);

bool
comp_d3d12_compositor_get_eye_positions(kvb_compositor_native *xcn,
                                        kvb_eye_positions *out_eyes,
                                        void *reserved,
                                        uint32_t reserved_size);

bool
comp_vk_native_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);

bool
comp_gl_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);

// Clears the valid flag and returns false without a display processor.
bool
multi_compositor_get_predicted_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);

bool
comp_ipc_client_compositor_get_predicted_eye_positions(kvb_compositor *xc, kvb_eye_positions *out_eyes);

bool
ipc_syscomp_get_predicted_eye_positions(kvb_system_compositor *xsysc, kvb_eye_positions *out_eyes);

/*
 *
 * Display size (metres).
 *
 */

// 0.3 x 0.2 m when there is no display processor.
bool
comp_d3d11_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);

bool
comp_d3d12_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);

bool
comp_vk_native_compositor_get_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);

/*
 *
 * Window metrics.
 *
 */

bool
comp_d3d11_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

bool
comp_d3d12_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

bool
comp_gl_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

bool
comp_vk_native_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

bool
multi_compositor_get_window_metrics(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);

// The service's answer's valid flag; false without a connection.
bool
comp_ipc_client_compositor_get_window_metrics(kvb_compositor *xc, kvb_dp_window_metrics *out_metrics);

/*
 *
 * Rear-depth budget.
 *
 */

bool
comp_d3d11_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct oxr_rear_budget_state *out_state);

bool
comp_d3d12_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct oxr_rear_budget_state *out_state);

bool
comp_vk_native_compositor_get_rear_budget_state(kvb_compositor_native *xcn, struct oxr_rear_budget_state *out_state);

/*
 *
 * The simulated keyboard-and-mouse head device.
 *
 */

// The simulated camera's parameters (40 bytes).
struct qwerty_view_state
{
	bool camera_mode;
	float ipd_factor; // the pair of the current mode
	float parallax_factor;
	float convergence_diopters;
	float half_tan_vfov;
	float meters_to_virtual;
	float virtual_display_height;
	float perspective_factor;
	float nominal_viewer_distance;
	uint32_t reserved;
};

// The first simulated device's view state; false when there is none.
bool
qwerty_get_view_state(kvb_device **xdevs, size_t xdev_count, struct qwerty_view_state *out_state);

// Seeds the simulated camera once, only in camera mode; true when it seeded.
bool
qwerty_seed_camera_profile(kvb_device **xdevs, size_t xdev_count, const hvn_display3d_camera_tunables *profile);

/*
 *
 * Agent tools.
 *
 */

// Records up to 8 located views for the diagnostic tools.
void
oxr_mcp_snapshot_locate_views(struct oxr_session *sess,
                              uint32_t view_count,
                              const XrView *views,
                              int64_t display_time_ns);

KVB_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(struct qwerty_view_state) == 40, "view state is 40 bytes");
#else
_Static_assert(sizeof(struct qwerty_view_state) == 40, "view state is 40 bytes");
#endif
