#version 450
// Lambert lighting of the view's colour; faces turned away are dropped.

layout(push_constant) uniform Params
{
	mat4 mvp;
	vec4 eye;
	vec4 light;
	vec4 colour;
} params;

layout(location = 0) in vec3 in_normal;
layout(location = 1) in float in_facing;
layout(location = 0) out vec4 out_colour;

void main()
{
	if (in_facing <= 0.0) {
		discard;
	}
	float lambert = max(dot(normalize(in_normal), normalize(params.light.xyz)), 0.0);
	out_colour = vec4(params.colour.rgb * (0.25 + 0.75 * lambert), 1.0);
}
