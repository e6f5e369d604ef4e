// A runtime instance with controllers for the input-layer tests: a head, two
// simple controllers (device name 9) and two Vive-style controllers (device
// name 3), whose input values, roles and update results the tests script,
// and whose set_output calls are recorded. Sessions are made through a
// small seam (make_session) until session creation exists.
#pragma once

#include "oxr_api_funcs.h"
#include "oxr_objects.h"

#include "kvb_device.h"
#include "kvb_output.h"
#include "kvb_results.h"
#include "kvb_system.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace input_fixture {

enum slot
{
	SLOT_HEAD = 0,
	SLOT_SIMPLE_LEFT = 1,
	SLOT_SIMPLE_RIGHT = 2,
	SLOT_VIVE_LEFT = 3,
	SLOT_VIVE_RIGHT = 4,
	SLOT_COUNT = 5,
};

struct output_call
{
	int slot;
	uint32_t name;
	kvb_output_value value;
};

struct script
{
	kvb_system_roles roles;
	kvb_result update_result = KVB_SUCCESS;
	std::vector<output_call> outputs;
	kvb_device *devices[SLOT_COUNT] = {};
};

extern script g_script;

// Puts the simple controllers (or the Vive controllers) in the hand roles
// and bumps the generation.
void
use_simple_controllers();
void
use_vive_controllers();

// The device input of a slot by name (fails the test when absent).
kvb_input *
input(int slot, uint32_t name);

XrInstance
make_instance(const std::vector<const char *> &extensions, XrVersion api = XR_MAKE_VERSION(1, 1, 0));

// A session record under the instance, in the given state.
XrSession
make_session(XrInstance instance, XrSessionState state = XR_SESSION_STATE_FOCUSED);

XrPath
path(XrInstance instance, const char *str);

XrActionSet
make_set(XrInstance instance, const char *name, uint32_t priority = 0);

XrAction
make_action(XrActionSet set, const char *name, XrActionType type, std::vector<XrPath> subaction_paths = {});

XrResult
suggest(XrInstance instance, const char *profile, const std::vector<std::pair<XrAction, const char *>> &bindings,
        const void *next = nullptr);

XrResult
attach(XrSession session, const std::vector<XrActionSet> &sets);

XrResult
sync(XrSession session, const std::vector<XrActionSet> &sets, const void *next = nullptr);

XrActionStateBoolean
get_bool(XrSession session, XrAction action, XrPath subaction = XR_NULL_PATH);

XrActionStateFloat
get_float(XrSession session, XrAction action, XrPath subaction = XR_NULL_PATH);

// Runtime timestamp of a monotonic time, as the getters report it.
XrTime
to_ts(XrInstance instance, int64_t monotonic_ns);

std::string
capture(std::function<void()> fn);

} // namespace input_fixture
