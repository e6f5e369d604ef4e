// The device interface: one tracked or displaying device (the head device that
// stands for the 3D panel, simulated heads and controllers, the rig composer,
// the service's device proxies, the head devices that display-processor
// plug-ins build).
//
// Display-processor plug-ins allocate and fill their head device themselves,
// in their own DLL, so kvb_device, its display part, rendering modes, inputs
// and tracking origin are a binary layout shared across files: every offset
// checked at the end of this header is part of that format. Integers are
// little-endian, bool is one byte, pointers are 64-bit. An implementation's own
// fields follow at byte 3,360.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_input_names.h"
#include "kvb_layout.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

#define KVB_DEVICE_NAME_LEN 256
#define KVB_MAX_VIEWS 8
#define KVB_MAX_RENDERING_MODES 8

/*
 *
 * Enumerations.
 *
 */

// Which kind of product a device is; compared and copied, not interpreted.
enum kvb_device_name
{
	KVB_DEVICE_NAME_HEAD = 1,                // every head device of this system
	KVB_DEVICE_NAME_SIMULATED_CONTROLLER = 11 // the keyboard-and-mouse controllers
};

// What a device is for; decides the roles it can take.
enum kvb_device_type
{
	KVB_DEVICE_TYPE_HMD = 1,
	KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER = 2,
	KVB_DEVICE_TYPE_LEFT_HAND_CONTROLLER = 3,
	KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER = 4, // a controller for either hand
	KVB_DEVICE_TYPE_GAMEPAD = 5,
	KVB_DEVICE_TYPE_HAND_TRACKER = 7, // can stand in for either hand
	KVB_DEVICE_TYPE_NAVIGATION = 11,  // moves the viewer's rig (navigation pose, recenter)
};

// Kinds of tracking origin.
enum kvb_tracking_type
{
	KVB_TRACKING_TYPE_NONE = 0,      // the allocator's default origin
	KVB_TRACKING_TYPE_OTHER = 5,     // simulated devices, display plug-ins' heads
	KVB_TRACKING_TYPE_RIG_LOCAL = 6, // poses relative to the rig
};

// The semantic reference spaces.
enum kvb_reference_space_type
{
	KVB_SPACE_REFERENCE_TYPE_VIEW = 0,
	KVB_SPACE_REFERENCE_TYPE_LOCAL = 1,
	KVB_SPACE_REFERENCE_TYPE_LOCAL_FLOOR = 2,
	KVB_SPACE_REFERENCE_TYPE_STAGE = 3,
	KVB_SPACE_REFERENCE_TYPE_UNBOUNDED = 4,
};
#define KVB_SPACE_REFERENCE_TYPE_COUNT 5

// Features a device can be asked to start and stop.
enum kvb_device_feature
{
	KVB_DEVICE_FEATURE_HAND_TRACKING_LEFT = 0,
	KVB_DEVICE_FEATURE_HAND_TRACKING_RIGHT = 1,
	KVB_DEVICE_FEATURE_EYE_TRACKING = 2,
};
#define KVB_DEVICE_FEATURE_COUNT 3

// Properties of set_property and get_property.
enum kvb_device_property
{
	KVB_DEVICE_PROPERTY_RENDERING_MODE = 0,         // set: select the rendering mode by index
	KVB_DEVICE_PROPERTY_EXTERNAL_WINDOW = 2,        // set to 1 for sessions with their own window
	KVB_DEVICE_PROPERTY_PINNED_RENDERING_MODE = 3,  // get: non-zero when the device pins its mode
};

// Bits of kvb_hmd_parts::distortion.models.
enum kvb_distortion_model
{
	KVB_DISTORTION_MODEL_NONE = 1 << 0,
	KVB_DISTORTION_MODEL_COMPUTE = 1 << 1, // the compute_distortion slot is usable
	KVB_DISTORTION_MODEL_MESH = 1 << 2,
};

// Environment blend modes.
enum kvb_blend_mode
{
	KVB_BLEND_MODE_OPAQUE = 1,
	KVB_BLEND_MODE_ADDITIVE = 2,
	KVB_BLEND_MODE_ALPHA_BLEND = 3,
};

// Bits of kvb_rendering_mode::flags.
enum kvb_rendering_mode_flags
{
	KVB_RENDERING_MODE_FLAG_HAS_TRACKING = 1u << 0,
	// System building also considers the panel with width and height
	// exchanged when it computes the largest view.
	KVB_RENDERING_MODE_FLAG_SWAPPED_ORIENTATION = 1u << 1,
};

/*
 *
 * Records.
 *
 */

// One input of a device (32 bytes). The value's meaning follows from the
// input type in the low byte of the name.
typedef struct kvb_input
{
	bool active;         // set by the allocator
	int64_t timestamp;   // ns, monotonic clock
	uint32_t name;       // kvb_input_name: identifier << 8 | input type
	union {
		float vec1;
		struct
		{
			float x;
			float y;
		} vec2;
		kvb_vec3 vec3;
		bool boolean;
	} value;
} kvb_input;

// One output of a device (4 bytes).
typedef struct kvb_output
{
	uint32_t name;
} kvb_output;

// Which device input (or output) serves which profile input (or output).
typedef struct kvb_binding_input_pair
{
	uint32_t from; // the profile's input
	uint32_t device; // the device's own input
} kvb_binding_input_pair;

typedef struct kvb_binding_output_pair
{
	uint32_t from;
	uint32_t device;
} kvb_binding_output_pair;

// A device's mapping onto one interaction profile (40 bytes).
typedef struct kvb_binding_profile
{
	uint32_t name;
	kvb_binding_input_pair *inputs;
	uint64_t input_count;
	kvb_binding_output_pair *outputs;
	uint64_t output_count;
} kvb_binding_profile;

// The origin a device's poses are relative to (288 bytes). Also the element
// of the origin table in the service's shared memory.
typedef struct kvb_tracking_origin
{
	char name[256];
	uint32_t type; // enum kvb_tracking_type
	kvb_pose initial_offset; // the origin's pose in the world
} kvb_tracking_origin;

// One view of the panel (40 bytes).
typedef struct kvb_view
{
	struct
	{
		uint32_t x;
		uint32_t y;
		uint32_t width;
		uint32_t height;
	} viewport; // panel pixels
	struct
	{
		uint32_t width_pixels;
		uint32_t height_pixels;
	} display;
	struct
	{
		float v[4];
	} rot; // 2x2 rotation, identity 1, 0, 0, 1
} kvb_view;

// The display part of a head device (704 bytes).
typedef struct kvb_hmd_parts
{
	struct
	{
		uint32_t width_pixels; // whole panel
		uint32_t height_pixels;
		// 0 when unknown; readers then take 16,666,666 ns.
		int64_t nominal_frame_interval_ns;
	} screens[1];

	kvb_view views[KVB_MAX_VIEWS];
	uint64_t view_count; // the allocator sets 2

	uint8_t reserved[96];

	// Index into the device's rendering_modes of the mode the display is in.
	// The OpenXR layer writes it on a mode request or a rendering-mode-change
	// event; the service proxy refreshes it on every update_inputs. A plain
	// word: readers take whatever is current.
	uint32_t current_rendering_mode;

	uint32_t blend_modes[3]; // enum kvb_blend_mode
	uint64_t blend_mode_count;

	struct
	{
		uint32_t models;    // enum kvb_distortion_model bits
		uint32_t preferred; // one of the bits
		struct
		{
			float *vertices;
			uint32_t vertex_count; // all views together
			uint32_t stride;       // bytes per vertex (32)
			uint32_t uv_channels_count; // 3: red, green, blue
			uint32_t *indices;
			uint32_t index_counts[KVB_MAX_VIEWS];
			uint32_t index_offsets[KVB_MAX_VIEWS];
			uint32_t index_count_total;
		} mesh;
		kvb_fov fov[KVB_MAX_VIEWS];
	} distortion;
} kvb_hmd_parts;

// One display mode the head device offers (316 bytes).
typedef struct kvb_rendering_mode
{
	uint32_t mode_index; // equals the entry's position
	char mode_name[256];
	uint32_t view_count; // 1 to 8
	float view_scale_x;  // one view's width as a fraction of the panel width
	float view_scale_y;
	bool hardware_display_3d; // the panel's 3D optics are on in this mode
	uint32_t tile_columns;    // layout of the views in the atlas
	uint32_t tile_rows;
	uint32_t flags; // enum kvb_rendering_mode_flags
	uint8_t reserved[12];
	// Filled by system assembly from the panel size.
	uint32_t view_width_pixels;
	uint32_t view_height_pixels;
	uint32_t atlas_width_pixels; // view_width_pixels x tile_columns
	uint32_t atlas_height_pixels;
} kvb_rendering_mode;

// Capability flags (20 bytes). The whole block crosses the service's shared
// memory unchanged.
typedef struct kvb_device_supported
{
	bool orientation_tracking;
	bool position_tracking;
	bool hand_tracking;
	bool eye_gaze;
	bool user_presence;
	bool force_feedback;
	bool ref_space_usage;   // the device wants ref_space_usage calls
	bool form_factor_check; // the device answers is_form_factor_available
	bool stage;             // the device has a stage pose input
	uint8_t reserved[7];
	uint32_t bits; // copied whole
} kvb_device_supported;

// Bits of kvb_device_supported::bits.
#define KVB_DEVICE_SUPPORTED_BRIGHTNESS_CONTROL 0x1u // get_brightness and set_brightness work

// Records whose layout belongs to the devices that produce them and the
// proxies that carry them; nothing here reads inside them.
struct kvb_hand_joint_set;
struct kvb_face_expression_set;
struct kvb_body_skeleton;
struct kvb_body_joint_set;
union kvb_output_value;
struct kvb_output_limits;
struct kvb_plane_detector_begin_info_ext;
struct kvb_plane_detections_ext;
struct kvb_battery_status;
struct kvb_visibility_mask;

typedef struct kvb_device kvb_device;

// A device (3,360 bytes): the record, then its 28 operations. Every operation
// takes the device first. An empty slot is a null pointer; the slots that may
// be empty say so. Operations are called on any thread; implementations guard
// their own state.
struct kvb_device
{
	uint32_t name;        // enum kvb_device_name
	uint32_t device_type; // enum kvb_device_type; other values get no role
	char str[KVB_DEVICE_NAME_LEN];    // display name, quoted in every log line
	char serial[KVB_DEVICE_NAME_LEN];

	kvb_hmd_parts *hmd; // null for devices without a display
	kvb_tracking_origin *tracking_origin;

	uint64_t binding_profile_count;
	kvb_binding_profile *binding_profiles;

	uint64_t input_count;
	kvb_input *inputs;

	uint64_t output_count;
	kvb_output *outputs;

	uint32_t rendering_mode_count; // at most 8
	kvb_rendering_mode rendering_modes[KVB_MAX_RENDERING_MODES];

	kvb_device_supported supported;

	// 1: refreshes the values and timestamps of the inputs.
	kvb_result (*update_inputs)(kvb_device *xdev);
	// 2: pose of a pose input at a time (ns), relative to the tracking origin.
	kvb_result (*get_tracked_pose)(kvb_device *xdev, uint32_t name, int64_t at_timestamp_ns,
	                               kvb_space_relation *out_relation);
	// 3: hand joints at the desired time (ns); out time is when they were taken.
	kvb_result (*get_hand_tracking)(kvb_device *xdev, uint32_t name, int64_t desired_timestamp_ns,
	                                struct kvb_hand_joint_set *out_value, int64_t *out_timestamp_ns);
	// 4: face expression of a type at a time (ns).
	kvb_result (*get_face_tracking)(kvb_device *xdev, uint32_t facial_expression_type, int64_t at_timestamp_ns,
	                                struct kvb_face_expression_set *out_value);
	// 5: the body skeleton of a body-tracking type.
	kvb_result (*get_body_skeleton)(kvb_device *xdev, uint32_t body_tracking_type,
	                                struct kvb_body_skeleton *out_value);
	// 6: body joints at the desired time (ns).
	kvb_result (*get_body_joints)(kvb_device *xdev, uint32_t body_tracking_type, int64_t desired_timestamp_ns,
	                              struct kvb_body_joint_set *out_value);
	// 7: resets the body-tracking calibration.
	kvb_result (*reset_body_tracking_calibration_meta)(kvb_device *xdev);
	// 8: overrides the body height (metres) used by body tracking.
	kvb_result (*set_body_tracking_calibration_override_meta)(kvb_device *xdev, float new_body_height);
	// 9: drives an output (haptics and the like).
	kvb_result (*set_output)(kvb_device *xdev, uint32_t name, const union kvb_output_value *value);
	// 10: the output limits.
	kvb_result (*get_output_limits)(kvb_device *xdev, struct kvb_output_limits *limits);
	// 11: whether a user is present.
	kvb_result (*get_presence)(kvb_device *xdev, bool *presence);
	// 12: starts a plane detection, replacing the previous one; out id.
	kvb_result (*begin_plane_detection_ext)(kvb_device *xdev, const struct kvb_plane_detector_begin_info_ext *begin_info,
	                                        uint64_t plane_detection_id, uint64_t *out_plane_detection_id);
	// 13: ends a plane detection.
	kvb_result (*destroy_plane_detection_ext)(kvb_device *xdev, uint64_t plane_detection_id);
	// 14: state of a plane detection.
	kvb_result (*get_plane_detection_state_ext)(kvb_device *xdev, uint64_t plane_detection_id, uint32_t *out_state);
	// 15: the planes a detection found.
	kvb_result (*get_plane_detections_ext)(kvb_device *xdev, uint64_t plane_detection_id,
	                                       struct kvb_plane_detections_ext *out_detections);
	// 16: head relation, per-view FOVs and eye poses at a time (ns) for view_count
	// views; the arrays hold view_count entries.
	kvb_result (*get_view_poses)(kvb_device *xdev, const kvb_vec3 *default_eye_relation, int64_t at_timestamp_ns,
	                             uint32_t view_count, kvb_space_relation *out_head_relation, kvb_fov *out_fovs,
	                             kvb_pose *out_poses);
	// 17: distorted (u, v) of one view for red, green and blue (6 floats).
	kvb_result (*compute_distortion)(kvb_device *xdev, uint32_t view, float u, float v, float out_result[6]);
	// 18: a visibility mask allocated for the caller, who frees it with free().
	kvb_result (*get_visibility_mask)(kvb_device *xdev, uint32_t mask_type, uint32_t view_index,
	                                  struct kvb_visibility_mask **out_mask);
	// 19: a reference space starts or stops being used; called only when the
	// supported.ref_space_usage flag is set.
	kvb_result (*ref_space_usage)(kvb_device *xdev, uint32_t type, uint32_t name, bool used);
	// 20: whether a form factor is available; called only when
	// supported.form_factor_check is set.
	bool (*is_form_factor_available)(kvb_device *xdev, uint32_t form_factor);
	// 21: the battery state.
	kvb_result (*get_battery_status)(kvb_device *xdev, struct kvb_battery_status *out_status);
	// 22: the display brightness.
	kvb_result (*get_brightness)(kvb_device *xdev, float *out_brightness);
	// 23: sets the display brightness, absolute or relative to the current one.
	kvb_result (*set_brightness)(kvb_device *xdev, float brightness, bool relative);
	// 24: starts a feature (enum kvb_device_feature). May be null.
	kvb_result (*begin_feature)(kvb_device *xdev, uint32_t type);
	// 25: stops a feature. May be null.
	kvb_result (*end_feature)(kvb_device *xdev, uint32_t type);
	// 26: sets a property (enum kvb_device_property). May be null: callers check.
	kvb_result (*set_property)(kvb_device *xdev, uint32_t prop, int32_t value);
	// 27: reads a property. May be null: callers check.
	kvb_result (*get_property)(kvb_device *xdev, uint32_t prop, int32_t *out_value);
	// 28: frees the device. Called once, by whoever created it.
	void (*destroy)(kvb_device *xdev);
};

/*
 *
 * Wrappers.
 *
 */

static inline kvb_result
kvb_device_update_inputs(kvb_device *xdev)
{
	return xdev->update_inputs(xdev);
}

static inline kvb_result
kvb_device_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at_timestamp_ns, kvb_space_relation *out_relation)
{
	return xdev->get_tracked_pose(xdev, name, at_timestamp_ns, out_relation);
}

static inline kvb_result
kvb_device_get_hand_tracking(kvb_device *xdev,
                             uint32_t name,
                             int64_t desired_timestamp_ns,
                             struct kvb_hand_joint_set *out_value,
                             int64_t *out_timestamp_ns)
{
	return xdev->get_hand_tracking(xdev, name, desired_timestamp_ns, out_value, out_timestamp_ns);
}

static inline kvb_result
kvb_device_get_face_tracking(kvb_device *xdev,
                             uint32_t facial_expression_type,
                             int64_t at_timestamp_ns,
                             struct kvb_face_expression_set *out_value)
{
	return xdev->get_face_tracking(xdev, facial_expression_type, at_timestamp_ns, out_value);
}

static inline kvb_result
kvb_device_get_body_skeleton(kvb_device *xdev, uint32_t body_tracking_type, struct kvb_body_skeleton *out_value)
{
	return xdev->get_body_skeleton(xdev, body_tracking_type, out_value);
}

static inline kvb_result
kvb_device_get_body_joints(kvb_device *xdev,
                           uint32_t body_tracking_type,
                           int64_t desired_timestamp_ns,
                           struct kvb_body_joint_set *out_value)
{
	return xdev->get_body_joints(xdev, body_tracking_type, desired_timestamp_ns, out_value);
}

static inline kvb_result
kvb_device_reset_body_tracking_calibration_meta(kvb_device *xdev)
{
	return xdev->reset_body_tracking_calibration_meta(xdev);
}

static inline kvb_result
kvb_device_set_body_tracking_calibration_override_meta(kvb_device *xdev, float new_body_height)
{
	return xdev->set_body_tracking_calibration_override_meta(xdev, new_body_height);
}

static inline kvb_result
kvb_device_set_output(kvb_device *xdev, uint32_t name, const union kvb_output_value *value)
{
	return xdev->set_output(xdev, name, value);
}

static inline kvb_result
kvb_device_get_output_limits(kvb_device *xdev, struct kvb_output_limits *limits)
{
	return xdev->get_output_limits(xdev, limits);
}

static inline kvb_result
kvb_device_get_presence(kvb_device *xdev, bool *presence)
{
	return xdev->get_presence(xdev, presence);
}

static inline kvb_result
kvb_device_begin_plane_detection_ext(kvb_device *xdev,
                                     const struct kvb_plane_detector_begin_info_ext *begin_info,
                                     uint64_t plane_detection_id,
                                     uint64_t *out_plane_detection_id)
{
	return xdev->begin_plane_detection_ext(xdev, begin_info, plane_detection_id, out_plane_detection_id);
}

static inline kvb_result
kvb_device_destroy_plane_detection_ext(kvb_device *xdev, uint64_t plane_detection_id)
{
	return xdev->destroy_plane_detection_ext(xdev, plane_detection_id);
}

static inline kvb_result
kvb_device_get_plane_detection_state_ext(kvb_device *xdev, uint64_t plane_detection_id, uint32_t *out_state)
{
	return xdev->get_plane_detection_state_ext(xdev, plane_detection_id, out_state);
}

static inline kvb_result
kvb_device_get_plane_detections_ext(kvb_device *xdev,
                                    uint64_t plane_detection_id,
                                    struct kvb_plane_detections_ext *out_detections)
{
	return xdev->get_plane_detections_ext(xdev, plane_detection_id, out_detections);
}

static inline kvb_result
kvb_device_get_view_poses(kvb_device *xdev,
                          const kvb_vec3 *default_eye_relation,
                          int64_t at_timestamp_ns,
                          uint32_t view_count,
                          kvb_space_relation *out_head_relation,
                          kvb_fov *out_fovs,
                          kvb_pose *out_poses)
{
	return xdev->get_view_poses(xdev, default_eye_relation, at_timestamp_ns, view_count, out_head_relation,
	                            out_fovs, out_poses);
}

static inline kvb_result
kvb_device_compute_distortion(kvb_device *xdev, uint32_t view, float u, float v, float out_result[6])
{
	return xdev->compute_distortion(xdev, view, u, v, out_result);
}

static inline kvb_result
kvb_device_get_visibility_mask(kvb_device *xdev,
                               uint32_t mask_type,
                               uint32_t view_index,
                               struct kvb_visibility_mask **out_mask)
{
	return xdev->get_visibility_mask(xdev, mask_type, view_index, out_mask);
}

static inline kvb_result
kvb_device_ref_space_usage(kvb_device *xdev, uint32_t type, uint32_t name, bool used)
{
	return xdev->ref_space_usage(xdev, type, name, used);
}

static inline bool
kvb_device_is_form_factor_available(kvb_device *xdev, uint32_t form_factor)
{
	return xdev->is_form_factor_available(xdev, form_factor);
}

static inline kvb_result
kvb_device_get_battery_status(kvb_device *xdev, struct kvb_battery_status *out_status)
{
	return xdev->get_battery_status(xdev, out_status);
}

static inline kvb_result
kvb_device_get_brightness(kvb_device *xdev, float *out_brightness)
{
	return xdev->get_brightness(xdev, out_brightness);
}

static inline kvb_result
kvb_device_set_brightness(kvb_device *xdev, float brightness, bool relative)
{
	return xdev->set_brightness(xdev, brightness, relative);
}

// KVB_ERROR_FEATURE_NOT_SUPPORTED when the device has no begin_feature.
static inline kvb_result
kvb_device_begin_feature(kvb_device *xdev, uint32_t type)
{
	if (xdev->begin_feature == NULL) {
		return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}
	return xdev->begin_feature(xdev, type);
}

// KVB_ERROR_FEATURE_NOT_SUPPORTED when the device has no end_feature.
static inline kvb_result
kvb_device_end_feature(kvb_device *xdev, uint32_t type)
{
	if (xdev->end_feature == NULL) {
		return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}
	return xdev->end_feature(xdev, type);
}

static inline kvb_result
kvb_device_set_property(kvb_device *xdev, uint32_t prop, int32_t value)
{
	return xdev->set_property(xdev, prop, value);
}

static inline kvb_result
kvb_device_get_property(kvb_device *xdev, uint32_t prop, int32_t *out_value)
{
	return xdev->get_property(xdev, prop, out_value);
}

// Destroys the device the pointer holds and clears the pointer; nothing for a
// null pointer or a null device.
static inline void
kvb_device_destroy(kvb_device **xdev_ptr)
{
	kvb_device *xdev = *xdev_ptr;
	if (xdev == NULL) {
		return;
	}
	xdev->destroy(xdev);
	*xdev_ptr = NULL;
}

KVB_EXTERN_C_END

/*
 *
 * Layout checks.
 *
 */

KVB_CHECK_SIZE(kvb_input, 32);
KVB_CHECK_OFFSET(kvb_input, active, 0);
KVB_CHECK_OFFSET(kvb_input, timestamp, 8);
KVB_CHECK_OFFSET(kvb_input, name, 16);
KVB_CHECK_OFFSET(kvb_input, value, 20);

KVB_CHECK_SIZE(kvb_output, 4);

KVB_CHECK_SIZE(kvb_binding_input_pair, 8);
KVB_CHECK_SIZE(kvb_binding_output_pair, 8);
KVB_CHECK_SIZE(kvb_binding_profile, 40);
KVB_CHECK_OFFSET(kvb_binding_profile, name, 0);
KVB_CHECK_OFFSET(kvb_binding_profile, inputs, 8);
KVB_CHECK_OFFSET(kvb_binding_profile, input_count, 16);
KVB_CHECK_OFFSET(kvb_binding_profile, outputs, 24);
KVB_CHECK_OFFSET(kvb_binding_profile, output_count, 32);

KVB_CHECK_SIZE(kvb_tracking_origin, 288);
KVB_CHECK_OFFSET(kvb_tracking_origin, name, 0);
KVB_CHECK_OFFSET(kvb_tracking_origin, type, 256);
KVB_CHECK_OFFSET(kvb_tracking_origin, initial_offset, 260);
KVB_CHECK_OFFSET(kvb_tracking_origin, initial_offset.orientation.w, 272);

KVB_CHECK_SIZE(kvb_view, 40);
KVB_CHECK_OFFSET(kvb_view, viewport, 0);
KVB_CHECK_OFFSET(kvb_view, display, 16);
KVB_CHECK_OFFSET(kvb_view, rot, 24);

KVB_CHECK_SIZE(kvb_hmd_parts, 704);
KVB_CHECK_OFFSET(kvb_hmd_parts, screens[0].width_pixels, 0);
KVB_CHECK_OFFSET(kvb_hmd_parts, screens[0].height_pixels, 4);
KVB_CHECK_OFFSET(kvb_hmd_parts, screens[0].nominal_frame_interval_ns, 8);
KVB_CHECK_OFFSET(kvb_hmd_parts, views, 16);
KVB_CHECK_OFFSET(kvb_hmd_parts, view_count, 336);
KVB_CHECK_OFFSET(kvb_hmd_parts, reserved, 344);
KVB_CHECK_OFFSET(kvb_hmd_parts, current_rendering_mode, 440);
KVB_CHECK_OFFSET(kvb_hmd_parts, blend_modes, 444);
KVB_CHECK_OFFSET(kvb_hmd_parts, blend_mode_count, 456);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.models, 464);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.preferred, 468);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.mesh.vertices, 472);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.mesh.vertex_count, 480);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.mesh.stride, 484);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.mesh.uv_channels_count, 488);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.mesh.indices, 496);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.mesh.index_counts, 504);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.mesh.index_offsets, 536);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.mesh.index_count_total, 568);
KVB_CHECK_OFFSET(kvb_hmd_parts, distortion.fov, 576);

KVB_CHECK_SIZE(kvb_rendering_mode, 316);
KVB_CHECK_OFFSET(kvb_rendering_mode, mode_index, 0);
KVB_CHECK_OFFSET(kvb_rendering_mode, mode_name, 4);
KVB_CHECK_OFFSET(kvb_rendering_mode, view_count, 260);
KVB_CHECK_OFFSET(kvb_rendering_mode, view_scale_x, 264);
KVB_CHECK_OFFSET(kvb_rendering_mode, view_scale_y, 268);
KVB_CHECK_OFFSET(kvb_rendering_mode, hardware_display_3d, 272);
KVB_CHECK_OFFSET(kvb_rendering_mode, tile_columns, 276);
KVB_CHECK_OFFSET(kvb_rendering_mode, tile_rows, 280);
KVB_CHECK_OFFSET(kvb_rendering_mode, flags, 284);
KVB_CHECK_OFFSET(kvb_rendering_mode, reserved, 288);
KVB_CHECK_OFFSET(kvb_rendering_mode, view_width_pixels, 300);
KVB_CHECK_OFFSET(kvb_rendering_mode, view_height_pixels, 304);
KVB_CHECK_OFFSET(kvb_rendering_mode, atlas_width_pixels, 308);
KVB_CHECK_OFFSET(kvb_rendering_mode, atlas_height_pixels, 312);

KVB_CHECK_SIZE(kvb_device_supported, 20);
KVB_CHECK_OFFSET(kvb_device_supported, ref_space_usage, 6);
KVB_CHECK_OFFSET(kvb_device_supported, form_factor_check, 7);
KVB_CHECK_OFFSET(kvb_device_supported, stage, 8);
KVB_CHECK_OFFSET(kvb_device_supported, bits, 16);

KVB_CHECK_SIZE(kvb_device, 3360);
KVB_CHECK_OFFSET(kvb_device, name, 0);
KVB_CHECK_OFFSET(kvb_device, device_type, 4);
KVB_CHECK_OFFSET(kvb_device, str, 8);
KVB_CHECK_OFFSET(kvb_device, serial, 264);
KVB_CHECK_OFFSET(kvb_device, hmd, 520);
KVB_CHECK_OFFSET(kvb_device, tracking_origin, 528);
KVB_CHECK_OFFSET(kvb_device, binding_profile_count, 536);
KVB_CHECK_OFFSET(kvb_device, binding_profiles, 544);
KVB_CHECK_OFFSET(kvb_device, input_count, 552);
KVB_CHECK_OFFSET(kvb_device, inputs, 560);
KVB_CHECK_OFFSET(kvb_device, output_count, 568);
KVB_CHECK_OFFSET(kvb_device, outputs, 576);
KVB_CHECK_OFFSET(kvb_device, rendering_mode_count, 584);
KVB_CHECK_OFFSET(kvb_device, rendering_modes, 588);
KVB_CHECK_OFFSET(kvb_device, supported, 3116);
// The 28 operations, in slot order, from byte 3,136.
KVB_CHECK_OFFSET(kvb_device, update_inputs, 3136 + 8 * 0);
KVB_CHECK_OFFSET(kvb_device, get_tracked_pose, 3136 + 8 * 1);
KVB_CHECK_OFFSET(kvb_device, get_hand_tracking, 3136 + 8 * 2);
KVB_CHECK_OFFSET(kvb_device, get_face_tracking, 3136 + 8 * 3);
KVB_CHECK_OFFSET(kvb_device, get_body_skeleton, 3136 + 8 * 4);
KVB_CHECK_OFFSET(kvb_device, get_body_joints, 3136 + 8 * 5);
KVB_CHECK_OFFSET(kvb_device, reset_body_tracking_calibration_meta, 3136 + 8 * 6);
KVB_CHECK_OFFSET(kvb_device, set_body_tracking_calibration_override_meta, 3136 + 8 * 7);
KVB_CHECK_OFFSET(kvb_device, set_output, 3136 + 8 * 8);
KVB_CHECK_OFFSET(kvb_device, get_output_limits, 3136 + 8 * 9);
KVB_CHECK_OFFSET(kvb_device, get_presence, 3136 + 8 * 10);
KVB_CHECK_OFFSET(kvb_device, begin_plane_detection_ext, 3136 + 8 * 11);
KVB_CHECK_OFFSET(kvb_device, destroy_plane_detection_ext, 3136 + 8 * 12);
KVB_CHECK_OFFSET(kvb_device, get_plane_detection_state_ext, 3136 + 8 * 13);
KVB_CHECK_OFFSET(kvb_device, get_plane_detections_ext, 3136 + 8 * 14);
KVB_CHECK_OFFSET(kvb_device, get_view_poses, 3136 + 8 * 15);
KVB_CHECK_OFFSET(kvb_device, compute_distortion, 3136 + 8 * 16);
KVB_CHECK_OFFSET(kvb_device, get_visibility_mask, 3136 + 8 * 17);
KVB_CHECK_OFFSET(kvb_device, ref_space_usage, 3136 + 8 * 18);
KVB_CHECK_OFFSET(kvb_device, is_form_factor_available, 3136 + 8 * 19);
KVB_CHECK_OFFSET(kvb_device, get_battery_status, 3136 + 8 * 20);
KVB_CHECK_OFFSET(kvb_device, get_brightness, 3136 + 8 * 21);
KVB_CHECK_OFFSET(kvb_device, set_brightness, 3136 + 8 * 22);
KVB_CHECK_OFFSET(kvb_device, begin_feature, 3136 + 8 * 23);
KVB_CHECK_OFFSET(kvb_device, end_feature, 3136 + 8 * 24);
KVB_CHECK_OFFSET(kvb_device, set_property, 3136 + 8 * 25);
KVB_CHECK_OFFSET(kvb_device, get_property, 3136 + 8 * 26);
KVB_CHECK_OFFSET(kvb_device, destroy, 3136 + 8 * 27);
