#version 450
#extension GL_GOOGLE_include_directive : require
#include "sim_display_common.glsl"

// Anaglyph: red of view 0, green and blue of view 1.
void main()
{
	vec4 l = view_sample(0.0, in_uv);
	vec4 r = view_sample(1.0, in_uv);
	out_color = vec4(l.r, r.g, r.b, max(l.a, r.a));
}
