#version 450
// The source colour with its alpha; the pipeline blends it over the target.
layout(set = 0, binding = 0) uniform sampler2D src_tex;
layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
	out_color = texture(src_tex, in_uv);
}
