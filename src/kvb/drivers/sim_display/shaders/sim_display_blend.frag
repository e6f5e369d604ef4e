#version 450
#extension GL_GOOGLE_include_directive : require
#include "sim_display_common.glsl"

// Blend: the average of views 0 and 1.
void main()
{
	out_color = 0.5 * view_sample(0.0, in_uv) + 0.5 * view_sample(1.0, in_uv);
}
