#version 450
#extension GL_GOOGLE_include_directive : require
#include "sim_display_common.glsl"

// Squeezed SBS: the whole of view 0 on the left, of view 1 on the right.
void main()
{
	float right = step(0.5, in_uv.x);
	out_color = view_sample(right, vec2(2.0 * in_uv.x - right, in_uv.y));
}
