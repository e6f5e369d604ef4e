// The camera through which 3D-positioned layers (quads, cylinders, cubes,
// equirects) are composed into each view of the atlas, and the per-view
// visibility and blend-mode tests of those layers.
#pragma once

#include "comp_layer_accum.h"
#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_defines.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Where a view camera came from.
enum comp_layer_view_camera_source
{
	COMP_LAYER_VIEW_CAMERA_PROJECTION = 0,  // a projection or zone-3D layer's view
	COMP_LAYER_VIEW_CAMERA_EYE_CANVAS = 1,  // an eye position through the canvas
	COMP_LAYER_VIEW_CAMERA_PLACEHOLDER = 2, // fixed +-32 mm, +-45 degrees
	COMP_LAYER_VIEW_CAMERA_FRAME_VIEWS = 3, // the frame's located views
};

struct comp_layer_view_camera
{
	kvb_pose pose;   // orientation and position
	kvb_fov fov;     // radians
	uint32_t source; // enum comp_layer_view_camera_source
	uint8_t head_relative; // the pose is in head space, not the frame's space
};

// Blend mode of a layer from its composition flags: 3 opaque without source
// alpha; with it, 2 when unpremultiplied, else 1 (premultiplied).
uint32_t
comp_layer_blend_mode_from_flags(uint32_t flags);

// How a layer's image is sampled and tinted when it is drawn: the rectangle
// it samples (x, y, width, height, normalised; rect is its sub-image), upside
// down for a flip_y layer (y + height, -height), and the colour
// sample x scale + bias: the layer's own with
// KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT, else (1, 1, 1, 1) and (0, 0, 0, 0).
// An opaque draw (write_alpha_one) then sets scale.a to 0 and bias.a to 1.
void
comp_layer_sampling(const kvb_layer_data *layer,
                    const float rect[4],
                    bool write_alpha_one,
                    float out_rect[4],
                    float out_scale[4],
                    float out_bias[4]);

// Whether a quad, cube, cylinder or equirect layer is drawn into view i of n
// by its eye visibility; every other layer type is drawn into every view.
bool
comp_layer_view_visible(const kvb_layer_data *layer, uint32_t view_index, uint32_t view_count);

// Whether the eye lies on the side the layer's +Z axis points to; true when
// either is missing.
bool
comp_layer_eye_in_front(const kvb_pose *layer_pose, const kvb_vec3 *eye);

// The camera of view view_index for the frame in la: a projection layer's
// view, else the frame's located view, else an off-axis camera from eye
// (minus origin_offset, both may be null) through a canvas of
// canvas_width x canvas_height metres, else the placeholder camera. False
// only for the placeholder.
bool
comp_layer_view_camera_select_ex(const struct comp_layer_accum *la,
                                 uint32_t view_index,
                                 const kvb_vec3 *eye,
                                 const kvb_vec3 *origin_offset,
                                 float canvas_width,
                                 float canvas_height,
                                 struct comp_layer_view_camera *out_camera);

// comp_layer_view_camera_select_ex without an origin offset.
bool
comp_layer_view_camera_select(const struct comp_layer_accum *la,
                              uint32_t view_index,
                              const kvb_vec3 *eye,
                              float canvas_width,
                              float canvas_height,
                              struct comp_layer_view_camera *out_camera);

// Picks the eye of view_index from eyes (may be null; at most 8 are used,
// valid or not): the average of the eyes when a single view (view_count 1,
// or the eye count when view_count is 0) has several, else eye
// min(view_index, count - 1); then
// comp_layer_view_camera_select_ex.
bool
comp_layer_view_camera_select_from_eyes(const struct comp_layer_accum *la,
                                        uint32_t view_index,
                                        const kvb_eye_positions *eyes,
                                        uint32_t view_count,
                                        const kvb_vec3 *origin_offset,
                                        float canvas_width,
                                        float canvas_height,
                                        struct comp_layer_view_camera *out_camera);

KVB_EXTERN_C_END
