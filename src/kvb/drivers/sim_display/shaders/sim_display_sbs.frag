#version 450
#extension GL_GOOGLE_include_directive : require
#include "sim_display_common.glsl"

// SBS: the centre half of view 0 on the left, of view 1 on the right.
void main()
{
	float right = step(0.5, in_uv.x);
	vec2 p = vec2(0.25 + 0.5 * (2.0 * in_uv.x - right), in_uv.y);
	out_color = view_sample(right, p);
}
