// An OpenXR instance over the test system, headless sessions on it, and the
// answers of the view neighbours (eyes, panel, window, budget, simulated
// camera) that view location asks for.
#pragma once

#include "oxr_api_funcs.h"
#include "oxr_objects.h"
#include "oxr_view_neighbours.h"
#include "oxr_view_rig.h"

#include "test_system.h"

#include <string>
#include <vector>

// What the neighbour functions answer; reset by views_fixture.
struct fake_neighbours
{
	bool eyes_answer = false;
	kvb_eye_positions eyes{};
	bool dims_answer = false;
	float dims_w = 0, dims_h = 0;
	bool metrics_answer = false;
	kvb_dp_window_metrics metrics{};
	bool budget_answer = false;
	oxr_rear_budget_state budget{};
	bool view_state_answer = false;
	qwerty_view_state view_state{};
	// Which neighbour functions were called, in order.
	std::vector<std::string> calls;
};

extern fake_neighbours g_neighbours;
extern test_system::system_config g_system_config;

struct views_fixture
{
	XrInstance instance = XR_NULL_HANDLE;
	XrSystemId system = XR_NULL_SYSTEM_ID;
	XrSession session = XR_NULL_HANDLE;
	oxr_session *sess = nullptr;

	// Creates the instance with the headless extension plus extensions, and
	// a headless session in the stereo configuration.
	XrResult
	create(const std::vector<const char *> &extensions, XrVersion api = XR_MAKE_VERSION(1, 1, 0));

	~views_fixture();

	XrSpace
	reference_space(XrReferenceSpaceType type, XrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}});

	XrTime
	now() const;

	oxr_instance *
	inst() const;
};
