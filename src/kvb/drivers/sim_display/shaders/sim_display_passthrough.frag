#version 450
#extension GL_GOOGLE_include_directive : require
#include "sim_display_common.glsl"

// Passthrough: view 0 over the whole target.
void main()
{
	out_color = texture(atlas_tex, vec2(in_uv.x * tp.inv_tile_columns, in_uv.y * tp.inv_tile_rows));
}
