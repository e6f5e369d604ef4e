/*
 * Builds a scripted runtime for the input tests. kvb_instance_create returns an instance whose
 * create_system allocates a system, a compositor and five devices: a head, two simple controllers
 * and two Vive-style controllers. It stores these devices by slot in g_script.devices. Every
 * device update returns g_script.update_result, and every set_output call is appended to
 * g_script.outputs. A test therefore drives input by writing device inputs through input() and
 * checks output by reading that log. make_instance resets the script before creating an instance,
 * make_session needs that instance, and the other helpers wrap OpenXR entry points with gtest
 * expectations.
 */
#include "oxr_input_fixture.h"

#include "oxr_handle.h"
#include "oxr_session.h"

#include "kvb_compositor.h"
#include "kvb_instance.h"
#include "os_time.h"
#include "u_device.h"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace input_fixture {

// Shared by all helpers and tests: create_system fills devices, devices_destroy zeroes them, and
// make_instance resets the roles, the output log and the update result.
script g_script;

namespace {

// A global whose constructor runs before main, so the variable is already set when any instance is
// created; several tests search captured stderr for runtime messages.
struct print_to_stderr
{
	print_to_stderr() { _putenv_s("OXR_NO_PRINTING_STDERR", "0"); }
} g_print_to_stderr;

// Maps a device back to its slot by linear search; a device not in the table yields -1, which then
// shows as the slot of a logged output.
int
slot_of(kvb_device *xdev)
{
	for (int i = 0; i < SLOT_COUNT; i++) {
		if (g_script.devices[i] == xdev) {
			return i;
		}
	}
	return -1;
}

// Leaves the inputs exactly as the test wrote them; only the returned result is scripted, so a
// test can make a sync fail without touching any value.
kvb_result
update_inputs(kvb_device *)
{
	return g_script.update_result;
}

// Logs the call with a copy of the value and always reports success, so the value can still be
// compared after the runtime's call returns.
kvb_result
set_output(kvb_device *xdev, uint32_t name, const union kvb_output_value *value)
{
	g_script.outputs.push_back({slot_of(xdev), name, *value});
	return KVB_SUCCESS;
}

void
device_destroy(kvb_device *xdev)
{
	u_device_free(xdev);
}

void
syscomp_destroy(kvb_system_compositor *xsysc)
{
	free(xsysc);
}

// Allocates room for the given inputs and outputs, with the HMD flag only for name 1; the display
// string is truncated to the field's size. Every input starts active, and the update, output and
// destroy callbacks all route through this file.
kvb_device *
make_device(uint32_t name, const char *str, const std::vector<uint32_t> &inputs, const std::vector<uint32_t> &outputs)
{
	kvb_device *xdev = u_device_allocate(name == 1 ? U_DEVICE_ALLOC_HMD : 0, sizeof(kvb_device), inputs.size(),
	                                     outputs.size());
	xdev->name = name;
	snprintf(xdev->str, sizeof(xdev->str), "%s", str);
	for (size_t i = 0; i < inputs.size(); i++) {
		xdev->inputs[i].name = inputs[i];
		xdev->inputs[i].active = true;
	}
	for (size_t i = 0; i < outputs.size(); i++) {
		xdev->outputs[i].name = outputs[i];
	}
	xdev->update_inputs = update_inputs;
	xdev->set_output = set_output;
	xdev->destroy = device_destroy;
	return xdev;
}

kvb_result
get_roles(kvb_system_devices *, kvb_system_roles *roles)
{
	*roles = g_script.roles;
	return KVB_SUCCESS;
}

// Destroys each listed device through its own callback, then clears the slot table so a later
// input() records a failure instead of reaching a freed device.
void
devices_destroy(kvb_system_devices *xsysd)
{
	for (uint64_t i = 0; i < xsysd->xdev_count; i++) {
		xsysd->xdevs[i]->destroy(xsysd->xdevs[i]);
	}
	memset(g_script.devices, 0, sizeof(g_script.devices));
	free(xsysd);
}

void
system_destroy(kvb_system *xsys)
{
	free(xsys);
}

// Every record comes from calloc, so each unset field is zero, and no space overseer is returned.
// xdevs is filled in slot order, so the slot numbers that the roles hold index the matching
// device; only the head is a static role, and the hands come from get_roles.
kvb_result
create_system(kvb_instance *, kvb_system **out_xsys, kvb_system_devices **out_xsysd, kvb_space_overseer **out_xso,
              kvb_system_compositor **out_xsysc)
{
	auto *xsys = (kvb_system *)calloc(1, sizeof(kvb_system));
	xsys->destroy = system_destroy;
	*out_xsys = xsys;
	*out_xso = nullptr;
	auto *xsysc = (kvb_system_compositor *)calloc(1, sizeof(kvb_system_compositor));
	xsysc->destroy = syscomp_destroy;
	*out_xsysc = xsysc;

	auto *xsysd = (kvb_system_devices *)calloc(1, sizeof(kvb_system_devices));
	xsysd->get_roles = get_roles;
	xsysd->destroy = devices_destroy;

	kvb_device *head = make_device(1, "Input Test Head", {KVB_INPUT_GENERIC_HEAD_POSE}, {});
	const std::vector<uint32_t> simple_inputs = {KVB_INPUT_SIMPLE_SELECT_CLICK, KVB_INPUT_SIMPLE_MENU_CLICK,
	                                             KVB_INPUT_SIMPLE_GRIP_POSE, KVB_INPUT_SIMPLE_AIM_POSE};
	const std::vector<uint32_t> vive_inputs = {KVB_INPUT_VIVE_TRIGGER_CLICK, KVB_INPUT_VIVE_TRIGGER_VALUE,
	                                           KVB_INPUT_VIVE_TRACKPAD, KVB_INPUT_VIVE_TRACKPAD_CLICK,
	                                           KVB_INPUT_VIVE_GRIP_POSE};
	g_script.devices[SLOT_HEAD] = head;
	g_script.devices[SLOT_SIMPLE_LEFT] = make_device(9, "Simple Left", simple_inputs, {0x1000});
	g_script.devices[SLOT_SIMPLE_RIGHT] = make_device(9, "Simple Right", simple_inputs, {0x1000});
	g_script.devices[SLOT_VIVE_LEFT] = make_device(3, "Vive Left", vive_inputs, {0x4000});
	g_script.devices[SLOT_VIVE_RIGHT] = make_device(3, "Vive Right", vive_inputs, {0x4000});
	for (int i = 0; i < SLOT_COUNT; i++) {
		xsysd->xdevs[i] = g_script.devices[i];
	}
	xsysd->xdev_count = SLOT_COUNT;
	xsysd->static_roles.head = head;
	*out_xsysd = xsysd;
	return KVB_SUCCESS;
}

void
instance_destroy(kvb_instance *xinst)
{
	free(xinst);
}

} // namespace

// Increments generation_id on every call, even when the hands already hold these devices, so the
// next get_roles reports a new generation.
void
use_simple_controllers()
{
	g_script.roles.generation_id++;
	g_script.roles.left = SLOT_SIMPLE_LEFT;
	g_script.roles.right = SLOT_SIMPLE_RIGHT;
	g_script.roles.gamepad = -1;
}

void
use_vive_controllers()
{
	g_script.roles.generation_id++;
	g_script.roles.left = SLOT_VIVE_LEFT;
	g_script.roles.right = SLOT_VIVE_RIGHT;
	g_script.roles.gamepad = -1;
}

// For an absent device or name, records a non-fatal failure and returns a static dummy, so the
// caller's write reaches no device and the test goes on.
kvb_input *
input(int slot, uint32_t name)
{
	kvb_device *xdev = g_script.devices[slot];
	for (uint64_t i = 0; xdev != nullptr && i < xdev->input_count; i++) {
		if (xdev->inputs[i].name == name) {
			return &xdev->inputs[i];
		}
	}
	ADD_FAILURE() << "no input " << name << " in slot " << slot;
	static kvb_input dummy;
	return &dummy;
}

// Resets the script before creating the instance: outputs cleared, update result success, roles
// zeroed with gamepad -1, then the simple controllers in the hands at generation 1. Role changes
// must therefore come after this call.
XrInstance
make_instance(const std::vector<const char *> &extensions, XrVersion api)
{
	g_script.outputs.clear();
	g_script.update_result = KVB_SUCCESS;
	memset(&g_script.roles, 0, sizeof(g_script.roles));
	g_script.roles.gamepad = -1;
	use_simple_controllers();

	XrInstanceCreateInfo info = {XR_TYPE_INSTANCE_CREATE_INFO};
	strcpy(info.applicationInfo.applicationName, "input test");
	strcpy(info.applicationInfo.engineName, "none");
	info.applicationInfo.apiVersion = api;
	info.enabledExtensionCount = (uint32_t)extensions.size();
	info.enabledExtensionNames = extensions.data();
	XrInstance inst = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateInstance(&info, &inst), XR_SUCCESS);
	return inst;
}

// Makes the session record directly rather than through xrCreateSession: a handle allocated under
// the instance's handle, the instance's system, the given state, and an entry in the instance's
// session list.
XrSession
make_session(XrInstance instance, XrSessionState state)
{
	auto *inst = (struct oxr_instance *)oxr_handle_address((uint64_t)instance);
	struct oxr_logger log;
	oxr_logger_init(&log, "make_session");
	struct oxr_session *sess = nullptr;
	EXPECT_EQ(OXR_ALLOCATE_HANDLE(&log, sess, OXR_XR_DEBUG_SESSION, oxr_session_destroy, &inst->handle),
	          XR_SUCCESS);
	sess->sys = &inst->system;
	sess->state = state;
	oxr_session_list_add(inst, sess);
	return oxr_session_to_openxr(sess);
}

XrPath
path(XrInstance instance, const char *str)
{
	XrPath p = XR_NULL_PATH;
	EXPECT_EQ(oxr_xrStringToPath(instance, str, &p), XR_SUCCESS) << str;
	return p;
}

XrActionSet
make_set(XrInstance instance, const char *name, uint32_t priority)
{
	XrActionSetCreateInfo info = {XR_TYPE_ACTION_SET_CREATE_INFO};
	snprintf(info.actionSetName, sizeof(info.actionSetName), "%s", name);
	snprintf(info.localizedActionSetName, sizeof(info.localizedActionSetName), "%s loc", name);
	info.priority = priority;
	XrActionSet set = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateActionSet(instance, &info, &set), XR_SUCCESS);
	return set;
}

XrAction
make_action(XrActionSet set, const char *name, XrActionType type, std::vector<XrPath> subaction_paths)
{
	XrActionCreateInfo info = {XR_TYPE_ACTION_CREATE_INFO};
	snprintf(info.actionName, sizeof(info.actionName), "%s", name);
	snprintf(info.localizedActionName, sizeof(info.localizedActionName), "%s loc", name);
	info.actionType = type;
	info.countSubactionPaths = (uint32_t)subaction_paths.size();
	info.subactionPaths = subaction_paths.data();
	XrAction action = XR_NULL_HANDLE;
	EXPECT_EQ(oxr_xrCreateAction(set, &info, &action), XR_SUCCESS);
	return action;
}

// Turns each binding string into a path, then submits one suggestion. next carries chained
// structures such as binding modifications, and the result is returned unchecked so that tests can
// assert refusals.
XrResult
suggest(XrInstance instance, const char *profile, const std::vector<std::pair<XrAction, const char *>> &bindings,
        const void *next)
{
	std::vector<XrActionSuggestedBinding> list;
	for (const auto &b : bindings) {
		list.push_back({b.first, path(instance, b.second)});
	}
	XrInteractionProfileSuggestedBinding info = {XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
	info.next = next;
	info.interactionProfile = path(instance, profile);
	info.countSuggestedBindings = (uint32_t)list.size();
	info.suggestedBindings = list.data();
	return oxr_xrSuggestInteractionProfileBindings(instance, &info);
}

XrResult
attach(XrSession session, const std::vector<XrActionSet> &sets)
{
	XrSessionActionSetsAttachInfo info = {XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
	info.countActionSets = (uint32_t)sets.size();
	info.actionSets = sets.data();
	return oxr_xrAttachSessionActionSets(session, &info);
}

// Activates every given set with XR_NULL_PATH as its subaction path.
XrResult
sync(XrSession session, const std::vector<XrActionSet> &sets, const void *next)
{
	std::vector<XrActiveActionSet> active;
	for (XrActionSet s : sets) {
		active.push_back({s, XR_NULL_PATH});
	}
	XrActionsSyncInfo info = {XR_TYPE_ACTIONS_SYNC_INFO};
	info.next = next;
	info.countActiveActionSets = (uint32_t)active.size();
	info.activeActionSets = active.data();
	return oxr_xrSyncActions(session, &info);
}

XrActionStateBoolean
get_bool(XrSession session, XrAction action, XrPath subaction)
{
	XrActionStateGetInfo info = {XR_TYPE_ACTION_STATE_GET_INFO};
	info.action = action;
	info.subactionPath = subaction;
	XrActionStateBoolean state = {XR_TYPE_ACTION_STATE_BOOLEAN};
	EXPECT_EQ(oxr_xrGetActionStateBoolean(session, &info, &state), XR_SUCCESS);
	return state;
}

XrActionStateFloat
get_float(XrSession session, XrAction action, XrPath subaction)
{
	XrActionStateGetInfo info = {XR_TYPE_ACTION_STATE_GET_INFO};
	info.action = action;
	info.subactionPath = subaction;
	XrActionStateFloat state = {XR_TYPE_ACTION_STATE_FLOAT};
	EXPECT_EQ(oxr_xrGetActionStateFloat(session, &info, &state), XR_SUCCESS);
	return state;
}

// Runs a monotonic time, as written into input timestamps, through the instance's timekeeping,
// giving the value the getters report.
XrTime
to_ts(XrInstance instance, int64_t monotonic_ns)
{
	auto *inst = (struct oxr_instance *)oxr_handle_address((uint64_t)instance);
	return time_state_monotonic_to_ts_ns(inst->timekeeping, monotonic_ns);
}

// Flushing before the capture keeps earlier output out of it, and flushing after keeps all of fn's
// output in the returned text.
std::string
capture(std::function<void()> fn)
{
	fflush(stderr);
	testing::internal::CaptureStderr();
	fn();
	fflush(stderr);
	return testing::internal::GetCapturedStderr();
}

} // namespace input_fixture

// Returns a zeroed instance whose create_system builds the scripted devices; the info argument is
// ignored.
extern "C" kvb_result
kvb_instance_create(const kvb_instance_info *, kvb_instance **out_xinst)
{
	auto *inst = (kvb_instance *)calloc(1, sizeof(kvb_instance));
	inst->create_system = input_fixture::create_system;
	inst->destroy = input_fixture::instance_destroy;
	*out_xinst = inst;
	return KVB_SUCCESS;
}
