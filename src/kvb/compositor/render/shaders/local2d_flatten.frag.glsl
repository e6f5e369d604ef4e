#version 450
// A rectangle of the source (u, v, width, height in texture coordinates)
// stretched over the viewport.
layout(set = 0, binding = 0) uniform sampler2D src_tex;
layout(push_constant) uniform Push
{
	vec4 src_rect;
} pc;
layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
	vec2 src_uv = pc.src_rect.xy + in_uv * pc.src_rect.zw;
	out_color = texture(src_tex, src_uv);
}
