// A small system behind the runtime model's real interfaces, for tests only:
// it stands in for the system assembly, the display-processor plug-ins and
// the compositors, which tests cannot (or should not) bring up.
//
// What it offers:
// - a head device (a real kvb_device from u_device_allocate) with a chosen
//   set of rendering modes (2D, two-view 3D, four-view 3D), a settable head
//   pose, and a record of the properties, features and reference-space
//   notices it was given;
// - a settable eye-position source, standing in for a display processor's
//   predicted eyes;
// - a system compositor whose information record describes the head's panel,
//   with a switchable service-mode flag;
// - a journaling native compositor that records every operation it receives,
//   with the bytes of each frame and layer record, and whose optional layer
//   slots and results can be chosen;
// - swapchains with N images;
// - an instance (kvb_instance) with a prober whose create_system builds the
//   real in-process objects (u_system, static system devices, space
//   overseer) around the head device.
//
// Everything is created and destroyed through the interfaces' own operations;
// whoever creates an object destroys it, the instance last.
#pragma once

#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_instance.h"
#include "kvb_session.h"
#include "kvb_space.h"
#include "kvb_swapchain.h"
#include "kvb_system.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_system {

/*
 *
 * Head device.
 *
 */

// Rendering modes the head device can offer.
enum class mode_kind
{
	flat_2d,   // one view, 3D optics off
	stereo_3d, // two views side by side, eye tracked
	quad_3d,   // four views in a 2 x 2 atlas, eye tracked
};

struct head_config
{
	std::vector<mode_kind> modes = {mode_kind::flat_2d, mode_kind::stereo_3d};
	uint32_t current_mode = 1; // index into modes
	uint32_t panel_width_pixels = 3840;
	uint32_t panel_height_pixels = 2160;
	float panel_width_m = 0.60f;
	float panel_height_m = 0.34f;
	float fov_radians = 1.2f; // per view, symmetric
	// Flags of kvb_device_supported.
	bool stage = false;
	bool ref_space_usage = false;
	// What get_property(3) answers: the device pins its rendering mode.
	bool pins_rendering_mode = false;
	// Gives the device begin_feature and end_feature operations.
	bool features = false;
	std::string name = "Test Head";
};

// One call the head device received.
struct head_call
{
	std::string op; // "set_property", "begin_feature", "end_feature", "ref_space_usage"
	uint32_t a = 0;
	int64_t b = 0;
	int64_t c = 0;
};

// A head device of type HMD, name 1, with one head-pose input (and the stage
// input with config.stage), an origin "Test Head Origin" of type 5 and side by
// side views of the 3D mode. Destroyed through its destroy operation.
kvb_device *
head_device_create(const head_config &config);

// What get_tracked_pose answers from now on (initially at (0, 1.6, 0),
// identity orientation, fully valid and tracked).
void
head_device_set_pose(kvb_device *xdev, const kvb_space_relation &relation);

// Makes get_tracked_pose fail with ret (KVB_SUCCESS again to stop).
void
head_device_set_pose_result(kvb_device *xdev, kvb_result ret);

// The calls of set_property, begin_feature, end_feature and ref_space_usage
// so far, in order.
std::vector<head_call>
head_device_calls(kvb_device *xdev);

// The times get_tracked_pose was called.
uint32_t
head_device_pose_calls(kvb_device *xdev);

/*
 *
 * Other devices.
 *
 */

// Which role the system gives a device beside the head.
enum class device_role
{
	none,
	left,
	right,
	gamepad,
	eyes, // the static eye-tracking role
};

// A device beside the head: a controller, a tracker, an eye tracker or a box
// of buttons. Every input is active; every input asked for a pose answers
// `pose` (in the device's own tracking origin, which sits at the root).
struct device_config
{
	std::string name = "Test Device"; // display name
	std::string serial = "TD-0001";
	uint32_t device_name = 0; // kvb_device_name
	uint32_t device_type = KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER;
	std::vector<uint32_t> inputs;
	kvb_space_relation pose = {KVB_SPACE_RELATION_BITS_MASK, {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}}, {}, {}};
	device_role role = device_role::none;
	// Gives the device begin_feature and end_feature operations.
	bool features = false;
	// Supported flag eye_gaze.
	bool eye_gaze = false;
};

// What get_tracked_pose of a device made from a device_config answers from
// now on.
void
device_set_pose(kvb_device *xdev, const kvb_space_relation &relation);

// The begin_feature and end_feature calls such a device received, in order.
std::vector<head_call>
device_calls(kvb_device *xdev);

/*
 *
 * Compositors and swapchains.
 *
 */

// Every operation the journaling compositor and the multi-compositor control
// record, named after the operation.
struct journal_entry
{
	std::string op;                     // "layer_quad", "wait_frame", "set_state", ...
	int64_t args[4] = {0, 0, 0, 0};     // the scalar arguments in order (frame id, flags, ...)
	std::vector<uint8_t> bytes;         // the record passed: frame data, layer data, begin info, ...
	std::vector<kvb_swapchain *> swapchains; // swapchains passed with a layer
	kvb_device *xdev = nullptr;         // head passed with a layer
};

struct compositor_config
{
	// Optional slots the compositor fills (the others are always there).
	bool layer_cube = false;
	bool layer_cylinder = true;
	bool layer_equirect1 = false;
	bool layer_equirect2 = true;
	bool layer_passthrough = false;
	bool layer_zone_3d = true;
	bool refresh_rate_slots = true;
	bool reference_bounds_slot = true;

	uint32_t swapchain_image_count = 3;
	std::vector<int64_t> formats = {28 /* R8G8B8A8_UNORM_SRGB */, 29 /* R8G8B8A8_UNORM */};
	uint32_t max_texture_size = 0;
	int64_t frame_period_ns = 16666666;
	float refresh_rate_hz = 60.0f;
	bool initial_visible = true;
	bool initial_focused = true;
};

// Makes a journaling compositor outside any system; events it pushes go to
// sink (may be null).
kvb_result
compositor_create(const compositor_config &config, kvb_session_event_sink *sink, kvb_compositor_native **out_xcn);

// What the compositor has recorded so far, in order.
std::vector<journal_entry>
compositor_journal(kvb_compositor *xc);

// Forgets what was recorded.
void
compositor_clear_journal(kvb_compositor *xc);

// The result an operation returns from now on (default KVB_SUCCESS), by the
// operation's name.
void
compositor_set_result(kvb_compositor *xc, const std::string &op, kvb_result ret);

// Pushes an event into the compositor's session sink, as a compositor's own
// thread would.
kvb_result
compositor_push_event(kvb_compositor *xc, const kvb_session_event &xse);

// The sink the compositor pushes to.
kvb_session_event_sink *
compositor_sink(kvb_compositor *xc);

// A swapchain of image_count images (at most 8) with fake native handles:
// acquire hands out indices in release order, starting 0, 1, 2, ...;
// wait_image waits for nothing. Count 1 held by *out_xsc.
kvb_result
swapchain_create(uint32_t image_count, const kvb_swapchain_create_info &info, kvb_swapchain **out_xsc);

// The creation record of a swapchain made by the test system.
kvb_swapchain_create_info
swapchain_info(kvb_swapchain *xsc);

/*
 *
 * System.
 *
 */

struct system_config
{
	head_config head;
	compositor_config compositor;

	// Results to fail with, KVB_SUCCESS to work.
	kvb_result instance_create_result = KVB_SUCCESS;
	kvb_result probe_result = KVB_SUCCESS;
	kvb_result create_native_compositor_result = KVB_SUCCESS;

	// Builds the devices without a head device (and without a head role).
	bool no_head = false;
	// Hands out no system compositor from create_system.
	bool no_system_compositor = false;
	// The system compositor reports being the service's proxy (no
	// multi-compositor control).
	bool service_mode = false;
	bool per_session_local_spaces = false;
	// Devices after the head (or from slot 0 with no_head), in slot order.
	std::vector<device_config> devices;
};

// Everything the instance shares with its system objects. Lives as long as
// the instance.
struct state;

// The test instance; fails with config.instance_create_result when that is
// not KVB_SUCCESS (and makes nothing).
kvb_result
instance_create(const system_config &config, kvb_instance **out_xinst);

// The shared state of a test instance.
state *
instance_state(kvb_instance *xinst);

// The eye positions the system's eye source reports from now on.
void
set_eye_positions(state *st, const kvb_eye_positions &eyes);

// The eye source's current answer; false when it is not marked valid.
bool
get_eye_positions(state *st, kvb_eye_positions *out_eyes);

// Switches the system compositor between in-process (with a multi-compositor
// control) and service mode (is_service set, no control).
void
set_service_mode(kvb_system_compositor *xsysc, bool service_mode);

// The head device the instance's system was built with, or null.
kvb_device *
state_head(state *st);

// Compositors made through the system compositor, oldest first (destroyed
// ones are removed).
std::vector<kvb_compositor *>
state_compositors(state *st);

// What the multi-compositor control and the system compositor recorded.
std::vector<journal_entry>
system_compositor_journal(kvb_system_compositor *xsysc);

} // namespace test_system
