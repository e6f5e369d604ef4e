#version 450
#extension GL_GOOGLE_include_directive : require
#include "weave_blocks.glsl"

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_a;
layout(location = 3) in vec4 in_b;
layout(location = 4) in vec2 in_c;
layout(location = 5) in vec2 in_d;
layout(location = 6) in vec2 in_e;

layout(location = 0) out vec2 out_sbs;
layout(location = 1) out vec2 out_screen;
layout(location = 2) out vec4 out_a;
layout(location = 3) out vec4 out_b;
layout(location = 4) out vec2 out_c;
layout(location = 5) out vec2 out_d;
layout(location = 6) out vec2 out_e;

void
main()
{
	gl_Position = vec4(in_position, 0.0, 1.0);
	out_sbs = vec2(0.5 * in_uv.x, 1.0 - in_uv.y);
	out_screen = vec2(in_uv.x, 1.0 - in_uv.y) * wc_vs.viewport_scale + wc_vs.viewport_offset;
	out_a = in_a;
	out_b = in_b;
	out_c = in_c;
	out_d = in_d;
	out_e = in_e;
}
