#version 450
layout(push_constant) uniform ComposeParams
{
	mat4 mvp;
	vec4 src_rect;
	vec4 params;
	vec4 color_scale;
	vec4 color_bias;
} pc;

layout(set = 0, binding = 0) uniform sampler2D src_tex;
layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void
main()
{
	out_color = texture(src_tex, in_uv) * pc.color_scale + pc.color_bias;
}
