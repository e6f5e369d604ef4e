// The camera of 3D-positioned layers per view, and their visibility and
// blend-mode tests.
#include "comp_layer_view_camera.h"

#include "m_api.h"
#include "u_display3d.h"
#include "u_log_limited.h"
#include "u_logging.h"

#include <string.h>

// Views at or past this index never take a projection or frame-view camera and fall through to the
// eye or placeholder choice.
#define CAMERA_MAX_VIEWS 8
// 0.032 m is the 32 mm half separation and 0.785 rad the 45 degrees that the placeholder warning
// prints.
#define PLACEHOLDER_HALF_IPD_M 0.032f
#define PLACEHOLDER_HALF_FOV_RAD 0.785f

uint32_t
comp_layer_blend_mode_from_flags(uint32_t flags)
{
	// Without the source-alpha bit the layer counts as opaque whatever the unpremultiplied bit
	// says.
	if ((flags & KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT) == 0) {
		return 3;
	}
	return (flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0 ? 2 : 1;
}

void
comp_layer_sampling(const kvb_layer_data *layer,
                    const float rect[4],
                    bool write_alpha_one,
                    float out_rect[4],
                    float out_scale[4],
                    float out_bias[4])
{
	const bool flip = layer->flip_y;
	out_rect[0] = rect[0];
	// Flipping moves the origin to the bottom edge and negates the height: rect (0, 0.25, 1, 0.5)
	// becomes (0, 0.75, 1, -0.5), the same band read upside down.
	out_rect[1] = flip ? rect[1] + rect[3] : rect[1];
	out_rect[2] = rect[2];
	out_rect[3] = flip ? -rect[3] : rect[3];
	const bool own = (layer->flags & KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT) != 0;
	for (int k = 0; k < 4; k++) {
		out_scale[k] = own ? layer->color_scale[k] : 1.0f;
		out_bias[k] = own ? layer->color_bias[k] : 0.0f;
	}
	// Alpha becomes sample x 0 + 1 = 1, so the draw writes opaque whatever the image's alpha
	// holds.
	if (write_alpha_one) {
		out_scale[3] = 0.0f;
		out_bias[3] = 1.0f;
	}
}

static uint32_t
eye_visibility_of(const kvb_layer_data *layer)
{
	switch (layer->type) {
	case KVB_LAYER_QUAD: return layer->quad.visibility;
	case KVB_LAYER_CUBE: return layer->cube.visibility;
	case KVB_LAYER_CYLINDER: return layer->cylinder.visibility;
	case KVB_LAYER_EQUIRECT1: return layer->equirect1.visibility;
	case KVB_LAYER_EQUIRECT2: return layer->equirect2.visibility;
	// Projection, zone-3D, local-2D and any other type carry no eye visibility and count as
	// visible to both eyes.
	default: return KVB_LAYER_EYE_VISIBILITY_BOTH;
	}
}

bool
comp_layer_view_visible(const kvb_layer_data *layer, uint32_t i, uint32_t n)
{
	switch (eye_visibility_of(layer)) {
	case KVB_LAYER_EYE_VISIBILITY_BOTH: return true;
	// Beyond two views the left half rounds up and the right half rounds down, so with five views
	// left gets 0 to 2 and right gets 2 to 4, the middle view in both; with two or fewer, even
	// indices are left and odd ones right.
	case KVB_LAYER_EYE_VISIBILITY_LEFT_BIT: return n > 2 ? i < (n + 1) / 2 : (i % 2) == 0;
	case KVB_LAYER_EYE_VISIBILITY_RIGHT_BIT: return n > 2 ? i >= n / 2 : (i % 2) == 1;
	// Any other value, such as no bit at all, hides the layer from every view.
	default: return false;
	}
}

bool
comp_layer_eye_in_front(const kvb_pose *layer_pose, const kvb_vec3 *eye)
{
	if (layer_pose == NULL || eye == NULL) {
		return true;
	}
	const kvb_vec3 z = {0.0f, 0.0f, 1.0f};
	kvb_vec3 normal;
	math_quat_rotate_vec3(&layer_pose->orientation, &z, &normal);
	const float dx = eye->x - layer_pose->position.x;
	const float dy = eye->y - layer_pose->position.y;
	const float dz = eye->z - layer_pose->position.z;
	// Dot product of the eye's offset with the layer normal; an eye lying exactly in the layer's
	// plane gives 0 and counts as behind.
	return dx * normal.x + dy * normal.y + dz * normal.z > 0.0f;
}

static bool
is_projection_like(uint32_t type)
{
	return type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH || type == KVB_LAYER_ZONE_3D;
}

static const kvb_layer_projection_view_data *
projection_view(const kvb_layer_data *layer, uint32_t v)
{
	switch (layer->type) {
	case KVB_LAYER_PROJECTION: return &layer->proj.v[v];
	case KVB_LAYER_PROJECTION_DEPTH: return &layer->depth.v[v];
	// Reached only after is_projection_like, so this default is the zone-3D case.
	default: return &layer->zone_3d.v[v];
	}
}

bool
comp_layer_view_camera_select_ex(const struct comp_layer_accum *la,
                                 uint32_t v,
                                 const kvb_vec3 *eye,
                                 const kvb_vec3 *origin_offset,
                                 float canvas_width,
                                 float canvas_height,
                                 struct comp_layer_view_camera *out)
{
	// Every branch starts from a zeroed camera with identity orientation, so fields a branch does
	// not set, such as head_relative, stay 0.
	memset(out, 0, sizeof(*out));
	out->pose.orientation.w = 1.0f;

	// The first projection-like layer that has this view.
	if (la != NULL && v < CAMERA_MAX_VIEWS) {
		for (uint32_t i = 0; i < la->layer_count && i < KVB_MAX_LAYERS; i++) {
			const kvb_layer_data *layer = &la->layers[i].data;
			if (!is_projection_like(layer->type)) {
				continue;
			}
			// A projection-like layer with view count 0 is treated as having two views.
			const uint32_t views = layer->view_count != 0 ? layer->view_count : 2;
			// A layer without this view is skipped in favour of a later one that has it, rather
			// than ending the search.
			if (views <= v) {
				continue;
			}
			const kvb_layer_projection_view_data *pv = projection_view(layer, v);
			out->pose = pv->pose;
			out->fov = pv->fov;
			out->source = COMP_LAYER_VIEW_CAMERA_PROJECTION;
			return true;
		}
	}

	// The frame's located views.
	if (la != NULL && la->data.views_valid != 0 && v < la->data.view_count && v < CAMERA_MAX_VIEWS) {
		// Taken only when the frame marks its views valid and carries this index.
		out->pose = la->data.views[v].pose;
		out->fov = la->data.views[v].fov;
		out->source = COMP_LAYER_VIEW_CAMERA_FRAME_VIEWS;
		return true;
	}

	// The eye through the canvas.
	if (eye != NULL && canvas_width > 0.0f && canvas_height > 0.0f) {
		// Needs an eye and a canvas with both sides positive; otherwise the placeholder follows.
		kvb_vec3 e = *eye;
		// The eye is moved into the offset origin before the frustum is built, so fov and position
		// agree.
		if (origin_offset != NULL) {
			e.x -= origin_offset->x;
			e.y -= origin_offset->y;
			e.z -= origin_offset->z;
		}
		hvn_display3d_eye_fov(&out->fov, &e, canvas_width, canvas_height);
		out->pose.position = e;
		out->source = COMP_LAYER_VIEW_CAMERA_EYE_CANVAS;
		// With a head pose the head-space camera is carried into the frame's space; without one it
		// stays in head space and head_relative tells the caller so.
		if (la != NULL && la->data.head_pose_valid != 0) {
			kvb_pose head_space = out->pose;
			math_pose_transform(&la->data.head_pose, &head_space, &out->pose);
		} else {
			out->head_relative = 1;
			U_LOG_ONCE_W("#1594: frame carries no valid head_pose \u2014 composing 3D-positioned layers through a "
			             "HEAD-RELATIVE camera; layers in a non-VIEW space will be displaced by the head pose");
		}
		return true;
	}

	// The placeholder.
	out->pose.position.x = v == 0 ? -PLACEHOLDER_HALF_IPD_M : PLACEHOLDER_HALF_IPD_M;
	// View 0 sits at the left placeholder eye and every other view at the right one.
	out->fov.angle_left = -PLACEHOLDER_HALF_FOV_RAD;
	out->fov.angle_right = PLACEHOLDER_HALF_FOV_RAD;
	out->fov.angle_up = PLACEHOLDER_HALF_FOV_RAD;
	out->fov.angle_down = -PLACEHOLDER_HALF_FOV_RAD;
	out->source = COMP_LAYER_VIEW_CAMERA_PLACEHOLDER;
	out->head_relative = 1;
	// The %s names what the eye branch lacked: canvas metrics when an eye was given, the eye
	// otherwise.
	U_LOG_ONCE_W("#1580: no projection layer and no %s \u2014 composing 3D-positioned layers with the legacy "
	             "placeholder camera (+-%.0f mm, symmetric +-%.0f deg); quads may not register with projection content",
	             eye != NULL ? "canvas metrics" : "eye position", 32.0, 45.0);
	// False only says the placeholder was used; out is still filled in full.
	return false;
}

bool
comp_layer_view_camera_select(const struct comp_layer_accum *la,
                              uint32_t view_index,
                              const kvb_vec3 *eye,
                              float canvas_width,
                              float canvas_height,
                              struct comp_layer_view_camera *out_camera)
{
	return comp_layer_view_camera_select_ex(la, view_index, eye, NULL, canvas_width, canvas_height, out_camera);
}

bool
comp_layer_view_camera_select_from_eyes(const struct comp_layer_accum *la,
                                        uint32_t view_index,
                                        const kvb_eye_positions *eyes,
                                        uint32_t view_count,
                                        const kvb_vec3 *origin_offset,
                                        float canvas_width,
                                        float canvas_height,
                                        struct comp_layer_view_camera *out_camera)
{
	// A null record counts as no eyes, more than eight are cut to eight, and the valid flag is not
	// consulted.
	const uint32_t n = eyes == NULL ? 0 : (eyes->count < CAMERA_MAX_VIEWS ? eyes->count : CAMERA_MAX_VIEWS);
	kvb_vec3 eye = {0.0f, 0.0f, 0.0f};
	const kvb_vec3 *picked = NULL;
	if (n > 0) {
		const uint32_t views = view_count != 0 ? view_count : n;
		// One view with several eyes puts the camera at their mean: eyes at x -0.032 and 0.032
		// give x 0.
		if (views == 1 && n > 1) {
			for (uint32_t i = 0; i < n; i++) {
				eye.x += eyes->eyes[i].x;
				eye.y += eyes->eyes[i].y;
				eye.z += eyes->eyes[i].z;
			}
			eye.x /= (float)n;
			eye.y /= (float)n;
			eye.z /= (float)n;
		} else {
			// Indices past the last eye reuse it: view 3 with two eyes takes eye 1.
			eye = eyes->eyes[view_index < n - 1 ? view_index : n - 1];
		}
		// Stays null when there are no eyes, so select_ex skips the canvas camera.
		picked = &eye;
	}
	return comp_layer_view_camera_select_ex(la, view_index, picked, origin_offset, canvas_width, canvas_height,
	                                        out_camera);
}
