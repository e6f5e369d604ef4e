// The equirect pass's push constants, one block for its vertex and fragment
// shaders: eq holds the camera ray basis and position in xyz and the layer's
// radius, central, upper and lower angles in w.
layout(push_constant) uniform ComposeParams
{
	mat4 eq;
	vec4 src_rect;
	vec4 params;
	vec4 color_scale;
	vec4 color_bias;
} pc;
