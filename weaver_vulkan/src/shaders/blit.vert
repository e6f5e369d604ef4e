#version 450

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;

layout(location = 0) out vec2 out_sbs;

void
main()
{
	gl_Position = vec4(in_position, 0.0, 1.0);
	out_sbs = vec2(0.5 * in_uv.x, 1.0 - in_uv.y);
}
