// The camera of 3D-positioned layers per view, and their visibility and blend tests.
#include "comp_layer_view_camera.h"

#include "u_not_built.h"

uint32_t
comp_layer_blend_mode_from_flags(uint32_t flags)
{
	if ((flags & KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT) == 0) {
		return 3;
	}
	return (flags & KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT) != 0 ? 2 : 1;
}

bool
comp_layer_view_visible(const kvb_layer_data *layer, uint32_t view_index, uint32_t view_count)
{
	(void)layer;
	(void)view_index;
	(void)view_count;
	u_not_built(__func__);
	return true;
}

bool
comp_layer_eye_in_front(const kvb_pose *layer_pose, const kvb_vec3 *eye)
{
	(void)layer_pose;
	(void)eye;
	u_not_built(__func__);
	return true;
}

bool
comp_layer_view_camera_select_ex(const struct comp_layer_accum *la,
                                 uint32_t view_index,
                                 const kvb_vec3 *eye,
                                 const kvb_vec3 *origin_offset,
                                 float canvas_width,
                                 float canvas_height,
                                 struct comp_layer_view_camera *out_camera)
{
	(void)la;
	(void)view_index;
	(void)eye;
	(void)origin_offset;
	(void)canvas_width;
	(void)canvas_height;
	*out_camera = (struct comp_layer_view_camera){0};
	u_not_built(__func__);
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
	(void)eyes;
	(void)view_count;
	return comp_layer_view_camera_select_ex(la, view_index, NULL, origin_offset, canvas_width, canvas_height,
	                                        out_camera);
}
