#version 450
#extension GL_GOOGLE_include_directive : require
// An equirect layer from a 2D image.
#include "compose_equirect2_common.glsl"

layout(set = 0, binding = 0) uniform sampler2D src_tex;

void
main()
{
	vec2 uv;
	if (!equirect_uv(uv)) {
		discard;
	}
	out_color = texture(src_tex, uv) * pc.color_scale + pc.color_bias;
}
