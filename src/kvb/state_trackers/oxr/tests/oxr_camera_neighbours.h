// Scriptable answers of the simulated camera and of the compositor paths
// that a session's canvas is read from, for test programs that create
// sessions without the view-location fakes.
#pragma once

#include "oxr_view_neighbours.h"

#include <string>
#include <vector>

struct camera_neighbours
{
	// What qwerty_get_view_state answers (false: no simulated device).
	bool view_state_answer = false;
	qwerty_view_state view_state{};
	// What qwerty_seed_camera_profile answers, and the profiles it was given.
	bool seed_answer = true;
	std::vector<hvn_display3d_camera_tunables> seeded;
	// The display size the native compositors report (false: none).
	bool dims_answer = false;
	float dims_w = 0.0f, dims_h = 0.0f;
	// Which of these functions were called, in order.
	std::vector<std::string> calls;
};

extern camera_neighbours g_camera;
