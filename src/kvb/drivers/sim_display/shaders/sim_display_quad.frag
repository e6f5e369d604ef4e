#version 450
#extension GL_GOOGLE_include_directive : require
#include "sim_display_common.glsl"

// Quad: views 0, 1 on top, 2, 3 below.
void main()
{
	float k = 2.0 * step(0.5, in_uv.y) + step(0.5, in_uv.x);
	out_color = view_sample(k, fract(2.0 * in_uv));
}
