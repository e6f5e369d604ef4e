#version 450
// The 2D plane over the woven image. A mask value of 1 shows the weave, 0 the
// plane; without a mask, the canvas rectangle keeps what is underneath.
layout(set = 0, binding = 0) uniform sampler2D twod_tex;
layout(set = 0, binding = 1) uniform sampler2D mask_tex;
layout(set = 0, binding = 2) uniform sampler2D weave_tex;
layout(push_constant) uniform Push
{
	vec2 dst_dims;
	vec2 canvas_origin;
	vec2 canvas_size;
	uint use_rect_mask;
	uint alpha_over;
	uint opaque_present;
} pc;
layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
	vec4 t = texture(twod_tex, in_uv);
	if (pc.use_rect_mask != 0u) {
		vec2 px = in_uv * pc.dst_dims;
		if (all(greaterThanEqual(px, pc.canvas_origin)) && all(lessThan(px, pc.canvas_origin + pc.canvas_size))) {
			discard;
		}
		out_color = t;
		return;
	}
	vec4 w = texture(weave_tex, in_uv);
	float m = clamp(texture(mask_tex, in_uv).r, 0.0, 1.0);
	if (pc.opaque_present == 1u) {
		vec3 over = t.rgb + (1.0 - t.a) * w.rgb;
		if (pc.alpha_over == 0u) {
			out_color = vec4(m * w.rgb + (1.0 - m) * over, 1.0);
		} else {
			out_color = vec4(over, 1.0);
		}
	} else if (pc.alpha_over == 1u) {
		out_color = t + (1.0 - t.a) * w;
	} else if (pc.alpha_over == 2u) {
		out_color = t + w * m * (1.0 - t.a);
	} else {
		out_color = m * w + (1.0 - m) * t;
	}
}
