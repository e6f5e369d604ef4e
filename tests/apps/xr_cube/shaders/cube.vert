#version 450
// A cube of 36 vertices made from the vertex index, in object space
// [-1, 1]^3: six faces of two triangles each.

layout(push_constant) uniform Params
{
	mat4 mvp;
	vec4 eye;    // the eye in object space
	vec4 light;  // direction towards the light, object space
	vec4 colour; // this view's colour
} params;

layout(location = 0) out vec3 out_normal;
layout(location = 1) out float out_facing;

const vec3 normals[6] = vec3[](vec3(1.0, 0.0, 0.0), vec3(-1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0),
                               vec3(0.0, -1.0, 0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, -1.0));
const vec2 corners[6] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(1.0, 1.0), vec2(-1.0, -1.0),
                               vec2(1.0, 1.0), vec2(-1.0, 1.0));

void main()
{
	vec3 n = normals[gl_VertexIndex / 6];
	vec2 c = corners[gl_VertexIndex % 6];
	vec3 u = abs(n.x) > 0.5 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
	vec3 v = cross(n, u);
	vec3 p = n + c.x * u + c.y * v;
	out_normal = n;
	// Positive on the faces the eye sees: the cube is convex, so this is
	// back-face culling whatever the winding after projection.
	out_facing = dot(n, params.eye.xyz - p);
	gl_Position = params.mvp * vec4(p, 1.0);
}
