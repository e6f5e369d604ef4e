// The eye-to-view part of view location: forms the eye list (tracked eyes or
// nominal eyes), finds the surface the views look through (window, zone or
// panel) and computes each eye's off-axis view in display or camera mode.
// No session state: everything comes in through the inputs record.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_defines.h"

KVB_EXTERN_C_BEGIN

#define OXR_VIEW_MAX_EYES 8

// Where the views' parameters come from: a rig chained on this locate, the
// simulated camera's view state, or nothing.
struct oxr_view_rig_source
{
	uint32_t kind; // enum kvb_view_rig_kind
	kvb_view_rig rig;
};

struct oxr_view_inputs
{
	//! Active views: the current rendering mode's view count (at most 8).
	uint32_t active_count;

	//! The compositor answered with eye positions, and what it answered.
	bool got_eyes;
	kvb_eye_positions eyes;

	//! The system compositor's nominal viewer position (metres).
	float nominal_y;
	float nominal_z;
	float ipd_m;

	//! The window metrics were read; the record may still be marked invalid.
	bool have_metrics;
	kvb_dp_window_metrics metrics;

	//! A zone recorded on this locate (window pixels).
	bool zone_valid;
	int32_t zone_x, zone_y, zone_width, zone_height;

	//! The panel's size in metres when no window is known; 0 when unknown.
	float display_width_m;
	float display_height_m;

	struct oxr_view_rig_source source;

	//! The display's pose relative to the head device.
	kvb_pose display_pose;

	//! The session has an external window or is a bridge session.
	bool ext_win_or_bridge;

	//! This call prints the periodic diagnostics.
	bool log_periodic;
};

struct oxr_view_outputs
{
	//! Got eyes that were marked valid.
	bool tracked;
	//! An eye list was formed (false only for nominal eyes at z <= 0).
	bool have_eye_list;
	uint32_t eye_count;
	kvb_vec3 eyes[OXR_VIEW_MAX_EYES];

	//! The window after a zone narrowed it; valid as the inputs' metrics.
	kvb_dp_window_metrics window;
	bool window_valid;

	float screen_width_m;
	float screen_height_m;
	kvb_vec3 eye_offset;
	bool rotated;

	//! Views computed for the first kooima_count eyes.
	bool kooima;
	uint32_t kooima_count;
	kvb_fov fovs[OXR_VIEW_MAX_EYES];
	bool camera_mode;

	//! The views' positions are given (in the display pose's frame, or raw
	//! display-space eyes when raw_eyes is set).
	bool override;
	bool raw_eyes;
	kvb_vec3 override_positions[OXR_VIEW_MAX_EYES];
};

// Steps from eyes to views. Logs the one-time warnings of a display processor
// that reports fewer eyes than views.
void
oxr_view_compute(const struct oxr_view_inputs *in, struct oxr_view_outputs *out);

KVB_EXTERN_C_END
