// An OpenXR instance over the test system and headless sessions on it; what
// view location asks of the compositors and the simulated camera is answered
// by the fakes (g_fakes).
#pragma once

#include "oxr_api_funcs.h"
#include "oxr_comp_path.h"
#include "oxr_objects.h"
#include "oxr_view_rig.h"

#include "fake_subsystems.h"
#include "test_system.h"

#include <string>
#include <vector>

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
