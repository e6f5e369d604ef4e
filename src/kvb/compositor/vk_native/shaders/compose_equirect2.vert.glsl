#version 450
#extension GL_GOOGLE_include_directive : require
// Full-view triangle carrying the camera ray of each fragment.
#include "compose_equirect2_params.glsl"

layout(location = 0) out vec3 out_camera_position;
layout(location = 1) out vec3 out_camera_ray;

void
main()
{
	vec2 uv = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
	gl_Position = vec4(2.0 * uv - 1.0, 0.0, 1.0);
	out_camera_position = pc.eq[3].xyz;
	out_camera_ray = uv.x * pc.eq[0].xyz + uv.y * pc.eq[1].xyz + pc.eq[2].xyz;
}
