#version 450
// Full-view triangle (params.y < 0.5) or a six-vertex quad placed by mvp.
layout(push_constant) uniform ComposeParams
{
	mat4 mvp;
	vec4 src_rect;
	vec4 params;
	vec4 color_scale;
	vec4 color_bias;
} pc;

layout(location = 0) out vec2 out_uv;

const vec2 corners[6] = vec2[](vec2(0.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                               vec2(1.0, 1.0));

void
main()
{
	vec2 uv;
	if (pc.params.y < 0.5) {
		uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
		gl_Position = vec4(2.0 * uv - 1.0, 0.0, 1.0);
	} else {
		uv = corners[gl_VertexIndex % 6];
		vec2 pos = uv - 0.5;
		pos.y = -pos.y;
		gl_Position = pc.mvp * vec4(pos, 0.0, 1.0);
	}
	out_uv = pc.src_rect.xy + uv * pc.src_rect.zw;
}
