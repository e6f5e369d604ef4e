// The compositor interfaces: the per-session compositor (kvb_compositor and
// kvb_compositor_native), the records of one frame and one layer, and the
// system compositor that makes per-session compositors.
//
// The OpenXR layer drives a session only through kvb_compositor. For one
// frame it calls wait_frame (or predict_frame and mark_frame), begin_frame,
// then either discard_frame when the frame has no layers, or layer_begin, one
// layer operation per submitted layer in submission order, and layer_commit.
// Swapchain and session operations may come at any time between
// begin_session and end_session; destroy comes last. The calls come from the
// application's threads, serialised per session by the OpenXR layer.
//
// -1 (KVB_ERROR_IPC_FAILURE) from any operation means the service is gone.
// Any slot may be null; the OpenXR layer checks the cube, cylinder, equirect1,
// equirect2, passthrough and zone-3D slots and the two refresh-rate slots
// before calling, and calls the others without a check.
//
// The table has 37 slots; destroy is slot 36 and set_thread_hint, added
// later, is slot 37 after it. Slot numbers in the comments below count from 1.
//
// The information record's word at byte 136 was reserved; it now carries the
// largest swapchain width and height a compositor accepts, where 0 (what every
// compositor that predates it leaves there) means no limit.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_device.h"
#include "kvb_layout.h"
#include "kvb_plugin.h"
#include "kvb_results.h"
#include "kvb_session.h"
#include "kvb_swapchain.h"

KVB_EXTERN_C_BEGIN

#define KVB_MAX_SWAPCHAIN_FORMATS_INFO 16
#define KVB_MAX_LAYERS 128

/*
 *
 * Information, session and frame records.
 *
 */

// Leading record of every compositor (144 bytes; sent whole over the pipe).
typedef struct kvb_compositor_info
{
	uint32_t format_count; // valid entries of formats, at most 16
	// Supported swapchain formats as graphics-API values, most preferred first.
	int64_t formats[KVB_MAX_SWAPCHAIN_FORMATS_INFO];
	// Largest swapchain width and height accepted; 0 for no limit.
	uint32_t max_texture_size;
	// When 1 the Vulkan client compositor exports no fence, uses no timeline
	// semaphore, records no per-image barriers and transfers no queue ownership.
	uint8_t client_sync_disabled;
	uint8_t initial_visible; // the session's visible flag when it becomes visible
	uint8_t initial_focused; // the session's focused flag when it becomes focused
	uint8_t reserved;
} kvb_compositor_info;

enum kvb_view_type
{
	KVB_VIEW_TYPE_MONO = 1,
	KVB_VIEW_TYPE_STEREO = 2,
};

// Handed to begin_session.
typedef struct kvb_begin_session_info
{
	uint32_t view_type; // enum kvb_view_type
	bool ext_hand_tracking_enabled;
	bool ext_hand_tracking_data_source_enabled;
	bool ext_eye_gaze_interaction_enabled;
	bool ext_hand_interaction_enabled;
	uint32_t reserved[2];
} kvb_begin_session_info;

// One head-locked view located at the frame's display time.
typedef struct kvb_layer_frame_view
{
	kvb_pose pose; // in the compositor's space
	kvb_fov fov;
} kvb_layer_frame_view;

// The frame record handed to layer_begin (416 bytes). The views and the head
// pose are filled only when the frame holds a quad, cube, cylinder or
// equirect layer; otherwise they stay zero.
typedef struct kvb_layer_frame_data
{
	int64_t frame_id;        // what wait_frame returned for this frame
	int64_t display_time_ns; // monotonic clock
	uint32_t env_blend_mode; // enum kvb_blend_mode
	kvb_layer_frame_view views[KVB_MAX_VIEWS];
	uint32_t view_count;
	uint8_t views_valid; // 1 when at least one view was located
	kvb_pose head_pose;
	uint8_t head_pose_valid; // 1 when orientation and position were both valid
} kvb_layer_frame_data;

/*
 *
 * Layer records.
 *
 */

enum kvb_layer_type
{
	KVB_LAYER_PROJECTION = 0,
	KVB_LAYER_PROJECTION_DEPTH = 1,
	KVB_LAYER_QUAD = 2,
	KVB_LAYER_CUBE = 3,
	KVB_LAYER_CYLINDER = 4,
	KVB_LAYER_EQUIRECT1 = 5,
	KVB_LAYER_EQUIRECT2 = 6,
	KVB_LAYER_PASSTHROUGH = 7,
	KVB_LAYER_WINDOW_SPACE = 8,
	KVB_LAYER_LOCAL_2D = 9,
	KVB_LAYER_ZONE_3D = 10,
};

enum kvb_layer_composition_flags
{
	KVB_LAYER_COMPOSITION_CORRECT_CHROMATIC_ABERRATION_BIT = 0x1,
	KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT = 0x2,
	KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT = 0x4,
	KVB_LAYER_COMPOSITION_VIEW_SPACE_BIT = 0x8, // the layer's space is the view space
	KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT = 0x10, // color_scale and color_bias hold the layer's own values
};

enum kvb_layer_eye_visibility
{
	KVB_LAYER_EYE_VISIBILITY_NONE = 0,
	KVB_LAYER_EYE_VISIBILITY_LEFT_BIT = 1,
	KVB_LAYER_EYE_VISIBILITY_RIGHT_BIT = 2,
	KVB_LAYER_EYE_VISIBILITY_BOTH = 3,
};

typedef struct kvb_rect
{
	int32_t x;
	int32_t y;
	int32_t w;
	int32_t h;
} kvb_rect;

typedef struct kvb_normalized_rect
{
	float x;
	float y;
	float w;
	float h;
} kvb_normalized_rect;

// The part of a swapchain image a layer shows (40 bytes).
typedef struct kvb_sub_image
{
	uint32_t image_index; // the image the application last released
	uint32_t array_index;
	kvb_rect rect;                 // pixels
	kvb_normalized_rect norm_rect; // rect divided by the swapchain's size
} kvb_sub_image;

// One view of a projection or zone-3D layer (84 bytes).
typedef struct kvb_layer_projection_view_data
{
	kvb_sub_image sub;
	kvb_fov fov;
	kvb_pose pose; // in the compositor's space
} kvb_layer_projection_view_data;

typedef struct kvb_layer_projection_data
{
	kvb_layer_projection_view_data v[KVB_MAX_VIEWS];
} kvb_layer_projection_data;

// Per-view depth of a projection-with-depth layer.
typedef struct kvb_layer_depth_data
{
	kvb_sub_image sub;
	float min_depth;
	float max_depth;
	float near_z;
	float far_z;
} kvb_layer_depth_data;

typedef struct kvb_layer_projection_depth_data
{
	kvb_layer_projection_view_data v[KVB_MAX_VIEWS];
	kvb_layer_depth_data d[KVB_MAX_VIEWS];
} kvb_layer_projection_depth_data;

typedef struct kvb_layer_zone_3d_data
{
	kvb_layer_projection_view_data v[KVB_MAX_VIEWS];
	kvb_rect zone_rect; // window pixels
	uint32_t zone_id;
	float feather; // 0, or positive and at most half of the smaller side
} kvb_layer_zone_3d_data;

typedef struct kvb_layer_quad_data
{
	uint32_t visibility; // enum kvb_layer_eye_visibility
	kvb_sub_image sub;
	kvb_pose pose;
	struct
	{
		float x;
		float y;
	} size; // metres
} kvb_layer_quad_data;

typedef struct kvb_layer_cube_data
{
	uint32_t visibility;
	uint32_t image_index;
	uint32_t array_index;
} kvb_layer_cube_data;

typedef struct kvb_layer_cylinder_data
{
	uint32_t visibility;
	kvb_sub_image sub;
	kvb_pose pose;
	float radius;
	float central_angle;
	float aspect_ratio;
} kvb_layer_cylinder_data;

typedef struct kvb_layer_equirect1_data
{
	uint32_t visibility;
	kvb_sub_image sub;
	kvb_pose pose;
	float radius;
	struct
	{
		float x;
		float y;
	} scale, bias;
} kvb_layer_equirect1_data;

typedef struct kvb_layer_equirect2_data
{
	uint32_t visibility;
	kvb_sub_image sub;
	kvb_pose pose;
	float radius;
	float central_horizontal_angle;
	float upper_vertical_angle;
	float lower_vertical_angle;
} kvb_layer_equirect2_data;

typedef struct kvb_layer_window_space_data
{
	kvb_sub_image sub;
	float x; // fractions of the window, each within [0, 1]
	float y;
	float width;
	float height;
	float disparity;
} kvb_layer_window_space_data;

typedef struct kvb_layer_local_2d_data
{
	kvb_sub_image sub;
	kvb_rect rect; // window pixels, positive width and height
} kvb_layer_local_2d_data;

// One submitted layer (1208 bytes), zero-filled before its fields are set.
// The compositor copies it during the layer call; the caller's copy lives only
// for the call.
typedef struct kvb_layer_data
{
	uint32_t type;      // enum kvb_layer_type
	uint32_t name;      // the pose input the layer is bound to: the head pose (5)
	int64_t timestamp;  // the frame's display time, ns
	uint32_t flags;     // enum kvb_layer_composition_flags
	// The layer's image is stored bottom row first (OpenGL): sample it upside down.
	bool flip_y;
	uint8_t reserved_flip[3];
	// texel * color_scale + color_bias, RGBA; read only with
	// KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT (zero-filled otherwise).
	float color_scale[4];
	float color_bias[4];
	uint8_t reserved0[24];
	union {
		kvb_layer_projection_data proj;
		kvb_layer_projection_depth_data depth;
		kvb_layer_quad_data quad;
		kvb_layer_cube_data cube;
		kvb_layer_cylinder_data cylinder;
		kvb_layer_equirect1_data equirect1;
		kvb_layer_equirect2_data equirect2;
		kvb_layer_window_space_data window_space;
		kvb_layer_local_2d_data local_2d;
		kvb_layer_zone_3d_data zone_3d;
		uint8_t raw[1120];
	};
	uint32_t view_count; // projection and zone-3D layers; 0 otherwise
	uint32_t reserved1;
} kvb_layer_data;

/*
 *
 * Compositor.
 *
 */

// Synchronisation objects; their tables belong to the compositor that makes them.
struct kvb_compositor_fence;
struct kvb_compositor_semaphore;
struct kvb_passthrough_create_info;
struct kvb_passthrough_layer_create_info;

typedef struct kvb_compositor kvb_compositor;

// A per-session compositor: the information record, then 37 operations. Each
// takes the compositor first.
struct kvb_compositor
{
	kvb_compositor_info info;

	// 1: what create_swapchain would make for info.
	kvb_result (*get_swapchain_create_properties)(kvb_compositor *xc, const kvb_swapchain_create_info *info,
	                                              kvb_swapchain_create_properties *out_props);
	// 2: a new swapchain; the caller owns the reference in *out_xsc.
	// KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED or
	// KVB_ERROR_SWAPCHAIN_FORMAT_UNSUPPORTED for what it cannot make.
	kvb_result (*create_swapchain)(kvb_compositor *xc, const kvb_swapchain_create_info *info,
	                               kvb_swapchain **out_xsc);
	// 3: a swapchain over image_count existing native images.
	kvb_result (*import_swapchain)(kvb_compositor *xc, const kvb_swapchain_create_info *info,
	                               kvb_image_native *native_images, uint32_t image_count, kvb_swapchain **out_xsc);
	// 4: a fence from a handle; the compositor takes over the handle.
	kvb_result (*import_fence)(kvb_compositor *xc, kvb_native_handle handle,
	                           struct kvb_compositor_fence **out_xcf);
	// 5: a semaphore and its shareable handle.
	kvb_result (*create_semaphore)(kvb_compositor *xc, kvb_native_handle *out_handle,
	                               struct kvb_compositor_semaphore **out_xcsem);
	// 6: starts passthrough.
	kvb_result (*create_passthrough)(kvb_compositor *xc, const struct kvb_passthrough_create_info *info);
	// 7: makes the passthrough layer.
	kvb_result (*create_passthrough_layer)(kvb_compositor *xc, const struct kvb_passthrough_layer_create_info *info);
	// 8: stops passthrough.
	kvb_result (*destroy_passthrough)(kvb_compositor *xc);
	// 9: the session starts running.
	kvb_result (*begin_session)(kvb_compositor *xc, const kvb_begin_session_info *info);
	// 10: the session stops running.
	kvb_result (*end_session)(kvb_compositor *xc);
	// 11: issues a frame id and its predicted times (ns, monotonic clock).
	kvb_result (*predict_frame)(kvb_compositor *xc, int64_t *out_frame_id, int64_t *out_wake_up_time_ns,
	                            int64_t *out_predicted_gpu_time_ns, int64_t *out_predicted_display_time_ns,
	                            int64_t *out_predicted_display_period_ns);
	// 12: marks a point of a frame (0: woke up) at a time (ns).
	kvb_result (*mark_frame)(kvb_compositor *xc, int64_t frame_id, uint32_t point, int64_t when_ns);
	// 13: blocks until the application should start the next frame; out the
	// frame id, predicted display time and period (ns). -41 when the
	// compositor's window was closed.
	kvb_result (*wait_frame)(kvb_compositor *xc, int64_t *out_frame_id, int64_t *out_predicted_display_time_ns,
	                         int64_t *out_predicted_display_period_ns);
	// 14: the application starts rendering the frame.
	kvb_result (*begin_frame)(kvb_compositor *xc, int64_t frame_id);
	// 15: drops a begun frame that has no layers.
	kvb_result (*discard_frame)(kvb_compositor *xc, int64_t frame_id);
	// 16: opens the frame's layer list.
	kvb_result (*layer_begin)(kvb_compositor *xc, const kvb_layer_frame_data *data);
	// 17: a projection layer; one swapchain per view.
	kvb_result (*layer_projection)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[],
	                               const kvb_layer_data *data);
	// 18: a projection layer with depth; colour and depth swapchains per view.
	kvb_result (*layer_projection_depth)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[],
	                                     kvb_swapchain *const d_xsc[], const kvb_layer_data *data);
	// 19: a quad layer.
	kvb_result (*layer_quad)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data);
	// 20: a cube layer. May be null.
	kvb_result (*layer_cube)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data);
	// 21: a cylinder layer. May be null.
	kvb_result (*layer_cylinder)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc,
	                             const kvb_layer_data *data);
	// 22: an equirect (version 1) layer. May be null.
	kvb_result (*layer_equirect1)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc,
	                              const kvb_layer_data *data);
	// 23: an equirect (version 2) layer. May be null.
	kvb_result (*layer_equirect2)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc,
	                              const kvb_layer_data *data);
	// 24: a passthrough layer. May be null.
	kvb_result (*layer_passthrough)(kvb_compositor *xc, kvb_device *xdev, const kvb_layer_data *data);
	// 25: a window-space layer.
	kvb_result (*layer_window_space)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc,
	                                 const kvb_layer_data *data);
	// 26: a local-2D layer.
	kvb_result (*layer_local_2d)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc,
	                             const kvb_layer_data *data);
	// 27: a zone-3D layer; one swapchain per view. May be null.
	kvb_result (*layer_zone_3d)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[],
	                            const kvb_layer_data *data);
	// 28: submits the frame's layers; sync_handle 0 for none.
	kvb_result (*layer_commit)(kvb_compositor *xc, kvb_native_handle sync_handle);
	// 29: submits the frame's layers, done when sem reaches value.
	kvb_result (*layer_commit_with_semaphore)(kvb_compositor *xc, struct kvb_compositor_semaphore *sem,
	                                          uint64_t value);
	// 30: the display's refresh rate (Hz). May be null.
	kvb_result (*get_display_refresh_rate)(kvb_compositor *xc, float *out_display_refresh_rate_hz);
	// 31: asks for a refresh rate (Hz). May be null.
	kvb_result (*request_display_refresh_rate)(kvb_compositor *xc, float display_refresh_rate_hz);
	// 32: asks the display to switch its 3D optics on or off.
	kvb_result (*request_display_mode)(kvb_compositor *xc, bool enable_3d);
	// 33: asks for a rendering mode of the head device.
	kvb_result (*request_rendering_mode)(kvb_compositor *xc, uint32_t mode_index, uint32_t second_value,
	                                     uint32_t third_value);
	// 34: sets a performance level of a domain.
	kvb_result (*set_performance_level)(kvb_compositor *xc, int32_t domain, int32_t level);
	// 35: bounds (width, height in metres) of a reference space;
	// KVB_SPACE_BOUNDS_UNAVAILABLE or KVB_ERROR_NOT_IMPLEMENTED when none. May be null.
	kvb_result (*get_reference_bounds_rect)(kvb_compositor *xc, int32_t reference_space_type, float out_bounds[2]);
	// 36: frees the compositor. Last.
	void (*destroy)(kvb_compositor *xc);
	// 37: tells the compositor about an application thread.
	kvb_result (*set_thread_hint)(kvb_compositor *xc, int32_t hint, int32_t thread_id);
};

// A compositor whose swapchains carry native Windows images; no extra fields.
typedef struct kvb_compositor_native
{
	kvb_compositor base;
} kvb_compositor_native;

static inline kvb_result
kvb_comp_get_swapchain_create_properties(kvb_compositor *xc,
                                         const kvb_swapchain_create_info *info,
                                         kvb_swapchain_create_properties *out_props)
{
	return xc->get_swapchain_create_properties(xc, info, out_props);
}

static inline kvb_result
kvb_comp_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	return xc->create_swapchain(xc, info, out_xsc);
}

static inline kvb_result
kvb_comp_import_swapchain(kvb_compositor *xc,
                          const kvb_swapchain_create_info *info,
                          kvb_image_native *native_images,
                          uint32_t image_count,
                          kvb_swapchain **out_xsc)
{
	return xc->import_swapchain(xc, info, native_images, image_count, out_xsc);
}

static inline kvb_result
kvb_comp_import_fence(kvb_compositor *xc, kvb_native_handle handle, struct kvb_compositor_fence **out_xcf)
{
	return xc->import_fence(xc, handle, out_xcf);
}

static inline kvb_result
kvb_comp_create_semaphore(kvb_compositor *xc, kvb_native_handle *out_handle, struct kvb_compositor_semaphore **out_xcsem)
{
	return xc->create_semaphore(xc, out_handle, out_xcsem);
}

static inline kvb_result
kvb_comp_create_passthrough(kvb_compositor *xc, const struct kvb_passthrough_create_info *info)
{
	return xc->create_passthrough(xc, info);
}

static inline kvb_result
kvb_comp_create_passthrough_layer(kvb_compositor *xc, const struct kvb_passthrough_layer_create_info *info)
{
	return xc->create_passthrough_layer(xc, info);
}

static inline kvb_result
kvb_comp_destroy_passthrough(kvb_compositor *xc)
{
	return xc->destroy_passthrough(xc);
}

static inline kvb_result
kvb_comp_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	return xc->begin_session(xc, info);
}

static inline kvb_result
kvb_comp_end_session(kvb_compositor *xc)
{
	return xc->end_session(xc);
}

static inline kvb_result
kvb_comp_predict_frame(kvb_compositor *xc,
                       int64_t *out_frame_id,
                       int64_t *out_wake_up_time_ns,
                       int64_t *out_predicted_gpu_time_ns,
                       int64_t *out_predicted_display_time_ns,
                       int64_t *out_predicted_display_period_ns)
{
	return xc->predict_frame(xc, out_frame_id, out_wake_up_time_ns, out_predicted_gpu_time_ns,
	                         out_predicted_display_time_ns, out_predicted_display_period_ns);
}

static inline kvb_result
kvb_comp_mark_frame(kvb_compositor *xc, int64_t frame_id, uint32_t point, int64_t when_ns)
{
	return xc->mark_frame(xc, frame_id, point, when_ns);
}

static inline kvb_result
kvb_comp_wait_frame(kvb_compositor *xc,
                    int64_t *out_frame_id,
                    int64_t *out_predicted_display_time_ns,
                    int64_t *out_predicted_display_period_ns)
{
	return xc->wait_frame(xc, out_frame_id, out_predicted_display_time_ns, out_predicted_display_period_ns);
}

static inline kvb_result
kvb_comp_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	return xc->begin_frame(xc, frame_id);
}

static inline kvb_result
kvb_comp_discard_frame(kvb_compositor *xc, int64_t frame_id)
{
	return xc->discard_frame(xc, frame_id);
}

static inline kvb_result
kvb_comp_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	return xc->layer_begin(xc, data);
}

static inline kvb_result
kvb_comp_layer_projection(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	return xc->layer_projection(xc, xdev, xsc, data);
}

static inline kvb_result
kvb_comp_layer_projection_depth(kvb_compositor *xc,
                                kvb_device *xdev,
                                kvb_swapchain *const xsc[],
                                kvb_swapchain *const d_xsc[],
                                const kvb_layer_data *data)
{
	return xc->layer_projection_depth(xc, xdev, xsc, d_xsc, data);
}

static inline kvb_result
kvb_comp_layer_quad(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	return xc->layer_quad(xc, xdev, xsc, data);
}

static inline kvb_result
kvb_comp_layer_cube(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	return xc->layer_cube(xc, xdev, xsc, data);
}

static inline kvb_result
kvb_comp_layer_cylinder(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	return xc->layer_cylinder(xc, xdev, xsc, data);
}

static inline kvb_result
kvb_comp_layer_equirect1(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	return xc->layer_equirect1(xc, xdev, xsc, data);
}

static inline kvb_result
kvb_comp_layer_equirect2(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	return xc->layer_equirect2(xc, xdev, xsc, data);
}

static inline kvb_result
kvb_comp_layer_passthrough(kvb_compositor *xc, kvb_device *xdev, const kvb_layer_data *data)
{
	return xc->layer_passthrough(xc, xdev, data);
}

static inline kvb_result
kvb_comp_layer_window_space(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	return xc->layer_window_space(xc, xdev, xsc, data);
}

static inline kvb_result
kvb_comp_layer_local_2d(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	return xc->layer_local_2d(xc, xdev, xsc, data);
}

static inline kvb_result
kvb_comp_layer_zone_3d(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	return xc->layer_zone_3d(xc, xdev, xsc, data);
}

static inline kvb_result
kvb_comp_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	return xc->layer_commit(xc, sync_handle);
}

static inline kvb_result
kvb_comp_layer_commit_with_semaphore(kvb_compositor *xc, struct kvb_compositor_semaphore *sem, uint64_t value)
{
	return xc->layer_commit_with_semaphore(xc, sem, value);
}

static inline kvb_result
kvb_comp_get_display_refresh_rate(kvb_compositor *xc, float *out_display_refresh_rate_hz)
{
	return xc->get_display_refresh_rate(xc, out_display_refresh_rate_hz);
}

static inline kvb_result
kvb_comp_request_display_refresh_rate(kvb_compositor *xc, float display_refresh_rate_hz)
{
	return xc->request_display_refresh_rate(xc, display_refresh_rate_hz);
}

static inline kvb_result
kvb_comp_request_display_mode(kvb_compositor *xc, bool enable_3d)
{
	return xc->request_display_mode(xc, enable_3d);
}

static inline kvb_result
kvb_comp_request_rendering_mode(kvb_compositor *xc, uint32_t mode_index, uint32_t second_value, uint32_t third_value)
{
	return xc->request_rendering_mode(xc, mode_index, second_value, third_value);
}

static inline kvb_result
kvb_comp_set_performance_level(kvb_compositor *xc, int32_t domain, int32_t level)
{
	return xc->set_performance_level(xc, domain, level);
}

static inline kvb_result
kvb_comp_get_reference_bounds_rect(kvb_compositor *xc, int32_t reference_space_type, float out_bounds[2])
{
	return xc->get_reference_bounds_rect(xc, reference_space_type, out_bounds);
}

static inline kvb_result
kvb_comp_set_thread_hint(kvb_compositor *xc, int32_t hint, int32_t thread_id)
{
	return xc->set_thread_hint(xc, hint, thread_id);
}

// Destroys the compositor the pointer holds and clears the pointer.
static inline void
kvb_comp_destroy(kvb_compositor **xc_ptr)
{
	kvb_compositor *xc = *xc_ptr;
	if (xc == NULL) {
		return;
	}
	xc->destroy(xc);
	*xc_ptr = NULL;
}

/*
 *
 * View rigs.
 *
 */

// A view rig (60 bytes): how views are placed around a virtual display or a
// virtual camera.
enum kvb_view_rig_kind
{
	KVB_VIEW_RIG_NONE = 0,
	KVB_VIEW_RIG_DISPLAY = 1,
	KVB_VIEW_RIG_CAMERA = 2,
};

typedef struct kvb_view_rig
{
	uint32_t kind; // enum kvb_view_rig_kind
	kvb_pose pose;
	float virtual_display_height; // display rigs
	float perspective_factor;     // display rigs
	float convergence_diopters;
	float half_fov_tangent; // camera rigs
	float meters_to_virtual;
	float ipd_factor;
	float parallax_factor;
} kvb_view_rig;

/*
 *
 * System compositor.
 *
 */

typedef struct kvb_system_compositor_info kvb_system_compositor_info;

// Called by create_native_compositor before it makes a compositor.
typedef void (*kvb_create_native_compositor_hook)(kvb_system_compositor_info *info, const kvb_session_info *xsi,
                                                   kvb_session_event_sink *xses, struct kvb_compositor_native **out);

// The system's compositor and display (4,128 bytes; sent whole between the
// service and the runtime library). Gaps are zero.
//
// The two bytes around is_service carry the supports-FOV-mutable flag (before
// it) and the workspace-active flag that the service's system compositor
// reports (after it); both were zero gaps in the first version of the record.
struct kvb_system_compositor_info
{
	struct
	{
		struct
		{
			uint32_t width_pixels;
			uint32_t height_pixels;
			uint32_t sample_count;
		} recommended, max;
	} views[KVB_MAX_VIEWS];
	uint32_t max_layers;
	uint32_t supported_blend_modes[4];
	uint8_t supported_blend_mode_count;
	uint32_t refresh_rate_count;
	float refresh_rates_hz[16];
	uint8_t compositor_vk_device_uuid[16];
	uint8_t client_vk_device_uuid[16];
	uint8_t client_d3d_device_luid[8];
	bool client_d3d_device_luid_valid;
	bool supports_fov_mutable;
	bool is_service; // the system compositor is the service's proxy
	bool workspace_active;
	float display_width_m;
	float display_height_m;
	float recommended_view_scale_x;
	float recommended_view_scale_y;
	float nominal_viewer_x_m;
	float nominal_viewer_y_m;
	float nominal_viewer_z_m;
	uint32_t display_pixel_width;
	uint32_t display_pixel_height;
	uint32_t max_atlas_width;
	uint32_t max_atlas_height;
	bool legacy_compromise; // compromise scaling for applications without display info
	float compromise_view_scale_x;
	float compromise_view_scale_y;
	uint32_t compromise_view0_width;
	uint32_t compromise_view0_height;
	int32_t panel_desktop_x;
	int32_t panel_desktop_y;
	uint32_t panel_desktop_width;
	uint32_t panel_desktop_height;
	bool panel_is_primary;
	bool panel_confirmed; // the rectangle's size equals the panel's native size
	char monitor_device_name[128];
	uint32_t supported_eye_tracking_modes; // bit n: mode n
	uint32_t default_eye_tracking_mode;
	kvb_dp_factory dp_factory_vk;
	kvb_dp_factory dp_factory_d3d11;
	kvb_dp_factory dp_factory_d3d12;
	void *reserved0;
	kvb_dp_factory dp_factory_gl;
	kvb_create_native_compositor_hook create_native_compositor_hook;
	kvb_resolved_display_list resolved_displays;
	char active_plugin_identifier[64];
};

typedef struct kvb_system_compositor kvb_system_compositor;

// Six operations of the in-process multi-client compositor; each takes the
// system compositor and a session's compositor first and pushes the matching
// event into that session's sink.
typedef struct kvb_multi_compositor_control
{
	// Visibility and focus of a session; no event when nothing changes.
	kvb_result (*set_state)(kvb_system_compositor *xsc, struct kvb_compositor *xc, bool visible, bool focused);
	// Stacking order of a session (higher is in front).
	kvb_result (*set_z_order)(kvb_system_compositor *xsc, struct kvb_compositor *xc, int64_t z_order);
	// Whether the main application is visible (overlay sessions).
	kvb_result (*set_main_app_visibility)(kvb_system_compositor *xsc, struct kvb_compositor *xc, bool visible);
	// The session will be lost at loss_time_ns.
	kvb_result (*notify_loss_pending)(kvb_system_compositor *xsc, struct kvb_compositor *xc, int64_t loss_time_ns);
	// The session is lost.
	kvb_result (*notify_lost)(kvb_system_compositor *xsc, struct kvb_compositor *xc);
	// The display's refresh rate changed (Hz).
	kvb_result (*notify_display_refresh_changed)(kvb_system_compositor *xsc, struct kvb_compositor *xc,
	                                             float from_display_refresh_rate_hz,
	                                             float to_display_refresh_rate_hz);
} kvb_multi_compositor_control;

// The system compositor: makes the compositor of each session.
struct kvb_system_compositor
{
	kvb_multi_compositor_control *xmcc; // null in service mode: callers check
	kvb_system_compositor_info info;

	// Makes the compositor of one session, which afterwards pushes the
	// session's events into xses. A failure leaves *out_xcn untouched.
	kvb_result (*create_native_compositor)(kvb_system_compositor *xsysc, const kvb_session_info *xsi,
	                                       kvb_session_event_sink *xses, kvb_compositor_native **out_xcn);
	// Frees the system compositor; called by whoever created it.
	void (*destroy)(kvb_system_compositor *xsysc);
	// Flips the workspace's display mode. May be null.
	bool (*request_mode_flip)(kvb_system_compositor *xsysc, int32_t target_display_mode);
	// Sets the workspace view rig, or clears it for null or kind 0. May be null.
	bool (*set_workspace_view_rig)(kvb_system_compositor *xsysc, const kvb_view_rig *rig);
};

static inline kvb_result
kvb_syscomp_create_native_compositor(kvb_system_compositor *xsysc,
                                     const kvb_session_info *xsi,
                                     kvb_session_event_sink *xses,
                                     kvb_compositor_native **out_xcn)
{
	return xsysc->create_native_compositor(xsysc, xsi, xses, out_xcn);
}

// False without the operation.
static inline bool
kvb_syscomp_request_mode_flip(kvb_system_compositor *xsysc, int32_t target_display_mode)
{
	if (xsysc->request_mode_flip == NULL) {
		return false;
	}
	return xsysc->request_mode_flip(xsysc, target_display_mode);
}

// False without the operation.
static inline bool
kvb_syscomp_set_workspace_view_rig(kvb_system_compositor *xsysc, const kvb_view_rig *rig)
{
	if (xsysc->set_workspace_view_rig == NULL) {
		return false;
	}
	return xsysc->set_workspace_view_rig(xsysc, rig);
}

// Destroys the system compositor the pointer holds and clears the pointer.
static inline void
kvb_syscomp_destroy(kvb_system_compositor **xsysc_ptr)
{
	kvb_system_compositor *xsysc = *xsysc_ptr;
	if (xsysc == NULL) {
		return;
	}
	xsysc->destroy(xsysc);
	*xsysc_ptr = NULL;
}

static inline kvb_result
kvb_syscomp_set_state(kvb_system_compositor *xsysc, struct kvb_compositor *xc, bool visible, bool focused)
{
	return xsysc->xmcc->set_state(xsysc, xc, visible, focused);
}

static inline kvb_result
kvb_syscomp_set_z_order(kvb_system_compositor *xsysc, struct kvb_compositor *xc, int64_t z_order)
{
	return xsysc->xmcc->set_z_order(xsysc, xc, z_order);
}

static inline kvb_result
kvb_syscomp_set_main_app_visibility(kvb_system_compositor *xsysc, struct kvb_compositor *xc, bool visible)
{
	return xsysc->xmcc->set_main_app_visibility(xsysc, xc, visible);
}

static inline kvb_result
kvb_syscomp_notify_loss_pending(kvb_system_compositor *xsysc, struct kvb_compositor *xc, int64_t loss_time_ns)
{
	return xsysc->xmcc->notify_loss_pending(xsysc, xc, loss_time_ns);
}

static inline kvb_result
kvb_syscomp_notify_lost(kvb_system_compositor *xsysc, struct kvb_compositor *xc)
{
	return xsysc->xmcc->notify_lost(xsysc, xc);
}

static inline kvb_result
kvb_syscomp_notify_display_refresh_changed(kvb_system_compositor *xsysc,
                                           struct kvb_compositor *xc,
                                           float from_display_refresh_rate_hz,
                                           float to_display_refresh_rate_hz)
{
	return xsysc->xmcc->notify_display_refresh_changed(xsysc, xc, from_display_refresh_rate_hz,
	                                                   to_display_refresh_rate_hz);
}

KVB_EXTERN_C_END

/*
 *
 * Layout checks.
 *
 */

KVB_CHECK_SIZE(kvb_compositor_info, 144);
KVB_CHECK_OFFSET(kvb_compositor_info, format_count, 0);
KVB_CHECK_OFFSET(kvb_compositor_info, formats, 8);
KVB_CHECK_OFFSET(kvb_compositor_info, max_texture_size, 136);
KVB_CHECK_OFFSET(kvb_compositor_info, client_sync_disabled, 140);
KVB_CHECK_OFFSET(kvb_compositor_info, initial_visible, 141);
KVB_CHECK_OFFSET(kvb_compositor_info, initial_focused, 142);

KVB_CHECK_OFFSET(kvb_begin_session_info, ext_hand_tracking_enabled, 4);
KVB_CHECK_OFFSET(kvb_begin_session_info, reserved, 8);

KVB_CHECK_SIZE(kvb_layer_frame_data, 416);
KVB_CHECK_OFFSET(kvb_layer_frame_data, frame_id, 0);
KVB_CHECK_OFFSET(kvb_layer_frame_data, display_time_ns, 8);
KVB_CHECK_OFFSET(kvb_layer_frame_data, env_blend_mode, 16);
KVB_CHECK_OFFSET(kvb_layer_frame_data, views, 20);
KVB_CHECK_OFFSET(kvb_layer_frame_data, views[1], 64);
KVB_CHECK_OFFSET(kvb_layer_frame_data, view_count, 372);
KVB_CHECK_OFFSET(kvb_layer_frame_data, views_valid, 376);
KVB_CHECK_OFFSET(kvb_layer_frame_data, head_pose, 380);
KVB_CHECK_OFFSET(kvb_layer_frame_data, head_pose_valid, 408);

KVB_CHECK_SIZE(kvb_sub_image, 40);
KVB_CHECK_OFFSET(kvb_sub_image, array_index, 4);
KVB_CHECK_OFFSET(kvb_sub_image, rect, 8);
KVB_CHECK_OFFSET(kvb_sub_image, norm_rect, 24);
KVB_CHECK_SIZE(kvb_layer_projection_view_data, 84);
KVB_CHECK_OFFSET(kvb_layer_projection_view_data, fov, 40);
KVB_CHECK_OFFSET(kvb_layer_projection_view_data, pose, 56);

KVB_CHECK_SIZE(kvb_layer_data, 1208);
KVB_CHECK_OFFSET(kvb_layer_data, type, 0);
KVB_CHECK_OFFSET(kvb_layer_data, name, 4);
KVB_CHECK_OFFSET(kvb_layer_data, timestamp, 8);
KVB_CHECK_OFFSET(kvb_layer_data, flags, 16);
KVB_CHECK_OFFSET(kvb_layer_data, flip_y, 20);
KVB_CHECK_OFFSET(kvb_layer_data, color_scale, 24);
KVB_CHECK_OFFSET(kvb_layer_data, color_bias, 40);
KVB_CHECK_OFFSET(kvb_layer_data, reserved0, 56);
KVB_CHECK_OFFSET(kvb_layer_data, proj.v[0], 80);
KVB_CHECK_OFFSET(kvb_layer_data, proj.v[1], 80 + 84);
KVB_CHECK_OFFSET(kvb_layer_data, proj.v[7], 80 + 84 * 7);
KVB_CHECK_OFFSET(kvb_layer_data, depth.d, 752);
KVB_CHECK_OFFSET(kvb_layer_data, zone_3d.zone_rect.x, 752);
KVB_CHECK_OFFSET(kvb_layer_data, zone_3d.zone_rect.y, 756);
KVB_CHECK_OFFSET(kvb_layer_data, zone_3d.zone_rect.w, 760);
KVB_CHECK_OFFSET(kvb_layer_data, zone_3d.zone_rect.h, 764);
KVB_CHECK_OFFSET(kvb_layer_data, zone_3d.zone_id, 768);
KVB_CHECK_OFFSET(kvb_layer_data, zone_3d.feather, 772);
KVB_CHECK_OFFSET(kvb_layer_data, quad.visibility, 80);
KVB_CHECK_OFFSET(kvb_layer_data, quad.sub, 84);
KVB_CHECK_OFFSET(kvb_layer_data, quad.pose, 124);
KVB_CHECK_OFFSET(kvb_layer_data, quad.size, 152);
KVB_CHECK_OFFSET(kvb_layer_data, cube.visibility, 80);
KVB_CHECK_OFFSET(kvb_layer_data, cube.image_index, 84);
KVB_CHECK_OFFSET(kvb_layer_data, cube.array_index, 88);
KVB_CHECK_OFFSET(kvb_layer_data, cylinder.sub, 84);
KVB_CHECK_OFFSET(kvb_layer_data, cylinder.pose, 124);
KVB_CHECK_OFFSET(kvb_layer_data, cylinder.radius, 152);
KVB_CHECK_OFFSET(kvb_layer_data, cylinder.central_angle, 156);
KVB_CHECK_OFFSET(kvb_layer_data, cylinder.aspect_ratio, 160);
KVB_CHECK_OFFSET(kvb_layer_data, equirect1.radius, 152);
KVB_CHECK_OFFSET(kvb_layer_data, equirect1.scale, 156);
KVB_CHECK_OFFSET(kvb_layer_data, equirect1.bias, 164);
KVB_CHECK_OFFSET(kvb_layer_data, equirect2.sub, 84);
KVB_CHECK_OFFSET(kvb_layer_data, equirect2.pose, 124);
KVB_CHECK_OFFSET(kvb_layer_data, equirect2.radius, 152);
KVB_CHECK_OFFSET(kvb_layer_data, equirect2.central_horizontal_angle, 156);
KVB_CHECK_OFFSET(kvb_layer_data, equirect2.upper_vertical_angle, 160);
KVB_CHECK_OFFSET(kvb_layer_data, equirect2.lower_vertical_angle, 164);
KVB_CHECK_OFFSET(kvb_layer_data, window_space.sub, 80);
KVB_CHECK_OFFSET(kvb_layer_data, window_space.x, 120);
KVB_CHECK_OFFSET(kvb_layer_data, window_space.height, 132);
KVB_CHECK_OFFSET(kvb_layer_data, window_space.disparity, 136);
KVB_CHECK_OFFSET(kvb_layer_data, local_2d.sub, 80);
KVB_CHECK_OFFSET(kvb_layer_data, local_2d.rect, 120);
KVB_CHECK_OFFSET(kvb_layer_data, view_count, 1200);
KVB_CHECK_OFFSET(kvb_layer_data, reserved1, 1204);

// The 37 operations, in slot order, after the 144-byte information record.
KVB_CHECK_OFFSET(kvb_compositor, get_swapchain_create_properties, 144 + 8 * 0);
KVB_CHECK_OFFSET(kvb_compositor, create_swapchain, 144 + 8 * 1);
KVB_CHECK_OFFSET(kvb_compositor, import_swapchain, 144 + 8 * 2);
KVB_CHECK_OFFSET(kvb_compositor, import_fence, 144 + 8 * 3);
KVB_CHECK_OFFSET(kvb_compositor, create_semaphore, 144 + 8 * 4);
KVB_CHECK_OFFSET(kvb_compositor, create_passthrough, 144 + 8 * 5);
KVB_CHECK_OFFSET(kvb_compositor, create_passthrough_layer, 144 + 8 * 6);
KVB_CHECK_OFFSET(kvb_compositor, destroy_passthrough, 144 + 8 * 7);
KVB_CHECK_OFFSET(kvb_compositor, begin_session, 144 + 8 * 8);
KVB_CHECK_OFFSET(kvb_compositor, end_session, 144 + 8 * 9);
KVB_CHECK_OFFSET(kvb_compositor, predict_frame, 144 + 8 * 10);
KVB_CHECK_OFFSET(kvb_compositor, mark_frame, 144 + 8 * 11);
KVB_CHECK_OFFSET(kvb_compositor, wait_frame, 144 + 8 * 12);
KVB_CHECK_OFFSET(kvb_compositor, begin_frame, 144 + 8 * 13);
KVB_CHECK_OFFSET(kvb_compositor, discard_frame, 144 + 8 * 14);
KVB_CHECK_OFFSET(kvb_compositor, layer_begin, 144 + 8 * 15);
KVB_CHECK_OFFSET(kvb_compositor, layer_projection, 144 + 8 * 16);
KVB_CHECK_OFFSET(kvb_compositor, layer_projection_depth, 144 + 8 * 17);
KVB_CHECK_OFFSET(kvb_compositor, layer_quad, 144 + 8 * 18);
KVB_CHECK_OFFSET(kvb_compositor, layer_cube, 144 + 8 * 19);
KVB_CHECK_OFFSET(kvb_compositor, layer_cylinder, 144 + 8 * 20);
KVB_CHECK_OFFSET(kvb_compositor, layer_equirect1, 144 + 8 * 21);
KVB_CHECK_OFFSET(kvb_compositor, layer_equirect2, 144 + 8 * 22);
KVB_CHECK_OFFSET(kvb_compositor, layer_passthrough, 144 + 8 * 23);
KVB_CHECK_OFFSET(kvb_compositor, layer_window_space, 144 + 8 * 24);
KVB_CHECK_OFFSET(kvb_compositor, layer_local_2d, 144 + 8 * 25);
KVB_CHECK_OFFSET(kvb_compositor, layer_zone_3d, 144 + 8 * 26);
KVB_CHECK_OFFSET(kvb_compositor, layer_commit, 144 + 8 * 27);
KVB_CHECK_OFFSET(kvb_compositor, layer_commit_with_semaphore, 144 + 8 * 28);
KVB_CHECK_OFFSET(kvb_compositor, get_display_refresh_rate, 144 + 8 * 29);
KVB_CHECK_OFFSET(kvb_compositor, request_display_refresh_rate, 144 + 8 * 30);
KVB_CHECK_OFFSET(kvb_compositor, request_display_mode, 144 + 8 * 31);
KVB_CHECK_OFFSET(kvb_compositor, request_rendering_mode, 144 + 8 * 32);
KVB_CHECK_OFFSET(kvb_compositor, set_performance_level, 144 + 8 * 33);
KVB_CHECK_OFFSET(kvb_compositor, get_reference_bounds_rect, 144 + 8 * 34);
KVB_CHECK_OFFSET(kvb_compositor, destroy, 144 + 8 * 35);
KVB_CHECK_OFFSET(kvb_compositor, set_thread_hint, 144 + 8 * 36);
KVB_CHECK_SIZE(kvb_compositor, 144 + 8 * 37);
KVB_CHECK_SIZE(kvb_compositor_native, sizeof(kvb_compositor));

KVB_CHECK_SIZE(kvb_view_rig, 60);
KVB_CHECK_OFFSET(kvb_view_rig, pose, 4);
KVB_CHECK_OFFSET(kvb_view_rig, virtual_display_height, 32);
KVB_CHECK_OFFSET(kvb_view_rig, parallax_factor, 56);

KVB_CHECK_SIZE(kvb_system_compositor_info, 4128);
KVB_CHECK_OFFSET(kvb_system_compositor_info, views, 0);
KVB_CHECK_OFFSET(kvb_system_compositor_info, views[1], 24);
KVB_CHECK_OFFSET(kvb_system_compositor_info, max_layers, 192);
KVB_CHECK_OFFSET(kvb_system_compositor_info, supported_blend_modes, 196);
KVB_CHECK_OFFSET(kvb_system_compositor_info, supported_blend_mode_count, 212);
KVB_CHECK_OFFSET(kvb_system_compositor_info, refresh_rate_count, 216);
KVB_CHECK_OFFSET(kvb_system_compositor_info, refresh_rates_hz, 220);
KVB_CHECK_OFFSET(kvb_system_compositor_info, compositor_vk_device_uuid, 284);
KVB_CHECK_OFFSET(kvb_system_compositor_info, client_vk_device_uuid, 300);
KVB_CHECK_OFFSET(kvb_system_compositor_info, client_d3d_device_luid, 316);
KVB_CHECK_OFFSET(kvb_system_compositor_info, client_d3d_device_luid_valid, 324);
KVB_CHECK_OFFSET(kvb_system_compositor_info, is_service, 326);
KVB_CHECK_OFFSET(kvb_system_compositor_info, workspace_active, 327);
KVB_CHECK_OFFSET(kvb_system_compositor_info, display_width_m, 328);
KVB_CHECK_OFFSET(kvb_system_compositor_info, display_height_m, 332);
KVB_CHECK_OFFSET(kvb_system_compositor_info, recommended_view_scale_x, 336);
KVB_CHECK_OFFSET(kvb_system_compositor_info, nominal_viewer_x_m, 344);
KVB_CHECK_OFFSET(kvb_system_compositor_info, display_pixel_width, 356);
KVB_CHECK_OFFSET(kvb_system_compositor_info, max_atlas_width, 364);
KVB_CHECK_OFFSET(kvb_system_compositor_info, legacy_compromise, 372);
KVB_CHECK_OFFSET(kvb_system_compositor_info, compromise_view_scale_x, 376);
KVB_CHECK_OFFSET(kvb_system_compositor_info, compromise_view0_width, 384);
KVB_CHECK_OFFSET(kvb_system_compositor_info, panel_desktop_x, 392);
KVB_CHECK_OFFSET(kvb_system_compositor_info, panel_desktop_width, 400);
KVB_CHECK_OFFSET(kvb_system_compositor_info, panel_is_primary, 408);
KVB_CHECK_OFFSET(kvb_system_compositor_info, panel_confirmed, 409);
KVB_CHECK_OFFSET(kvb_system_compositor_info, monitor_device_name, 410);
KVB_CHECK_OFFSET(kvb_system_compositor_info, supported_eye_tracking_modes, 540);
KVB_CHECK_OFFSET(kvb_system_compositor_info, default_eye_tracking_mode, 544);
KVB_CHECK_OFFSET(kvb_system_compositor_info, dp_factory_vk, 552);
KVB_CHECK_OFFSET(kvb_system_compositor_info, dp_factory_d3d11, 560);
KVB_CHECK_OFFSET(kvb_system_compositor_info, dp_factory_d3d12, 568);
KVB_CHECK_OFFSET(kvb_system_compositor_info, dp_factory_gl, 584);
KVB_CHECK_OFFSET(kvb_system_compositor_info, create_native_compositor_hook, 592);
KVB_CHECK_OFFSET(kvb_system_compositor_info, resolved_displays, 600);
KVB_CHECK_OFFSET(kvb_system_compositor_info, active_plugin_identifier, 4064);

KVB_CHECK_OFFSET(kvb_system_compositor, xmcc, 0);
KVB_CHECK_OFFSET(kvb_system_compositor, info, 8);
KVB_CHECK_OFFSET(kvb_system_compositor, create_native_compositor, 8 + 4128);
KVB_CHECK_OFFSET(kvb_system_compositor, set_workspace_view_rig, 8 + 4128 + 24);
