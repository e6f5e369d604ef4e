#include "weave_blocks.glsl"

layout(std140, set = 0, binding = 1) uniform WeaveConstantsFS
{
	float crosstalk;
	float filter_slope;
	float pattern;
	int weave_enabled;
	float aspect;
	float crosstalk_dynamic;
	float contrast;
	float gamma_decode;
	float gamma_encode;
	int one_view;
	vec2 viewport_offset;
	vec2 viewport_scale;
	vec2 screen_size;
	vec4 gradient;
}
wc;

#ifndef EARLIER_BUILD
layout(std140, set = 0, binding = 2) uniform Stamp
{
	vec4 first_a;
	vec4 first_b;
	vec4 size; // width, height, entries
	vec4 reciprocal;
}
stamp;
layout(set = 0, binding = BINDING_STAMP_TEXTURE) uniform sampler2D stamp_texture;
#endif

layout(set = 0, binding = BINDING_INPUT) uniform sampler2D input_view;
layout(set = 0, binding = BINDING_SECOND) uniform sampler2D second_view;
layout(set = 0, binding = BINDING_CORRECTION_A) uniform sampler2D correction_a;
layout(set = 0, binding = BINDING_CORRECTION_B) uniform sampler2D correction_b;

layout(location = 0) in vec2 in_sbs;
layout(location = 1) in vec2 in_screen;
layout(location = 2) in vec4 in_a;
layout(location = 3) in vec4 in_b;
layout(location = 4) in vec2 in_c;
layout(location = 5) in vec2 in_d;
layout(location = 6) in vec2 in_e;

layout(location = 0) out vec4 out_color;

// Index into a grid axis: a mask when the size is a power of two.
uint
wrap(uint v, uint n)
{
	return (n & (n - 1u)) == 0u ? (v & (n - 1u)) : (v % n);
}

void
main()
{
	float ca = texture(correction_a, in_screen).r;
	float cb = 2.0 * (texture(correction_b, in_screen).r - 0.5);

	vec3 left;
	vec3 right;
	if (wc.one_view != 0) {
		// Half a texel inside the left half, so the left eye never reads
		// across the seam; the right eye half an image to the right.
		vec2 texel = 1.0 / vec2(textureSize(input_view, 0));
		vec2 t = clamp(in_sbs, texel * 0.5, vec2(0.5, 1.0) - texel * 0.5);
		left = texture(input_view, t).rgb;
		right = texture(input_view, t + vec2(0.5, 0.0)).rgb;
	} else {
		vec2 t = vec2(2.0 * in_sbs.x, in_sbs.y);
		left = texture(input_view, t).rgb;
		right = texture(second_view, t).rgb;
	}

	if (wc.gamma_decode == 1.0) {
		left = pow(left, vec3(2.2));
		right = pow(right, vec3(2.2));
	}

	vec3 L = (left - 0.5) * wc.contrast + 0.5;
	vec3 R = (right - 0.5) * wc.contrast + 0.5;

	float q = 1.0 + in_b.z * in_b.z + in_b.w * in_b.w;
#ifdef EARLIER_BUILD
	vec3 phase = in_a.xyz + (in_d.y * cb - ca + in_d.x / sqrt(q));
#else
	vec2 pixel = in_screen * wc.screen_size;
	vec3 X;
	vec3 Y;
	if (stamp.size.z < 1.5) {
		X = stamp.first_a.xyz;
		Y = stamp.first_b.xyz;
	} else {
		uint w = uint(stamp.size.x);
		uint h = uint(stamp.size.y);
		uvec2 p = uvec2(max(pixel, vec2(0.0)));
		int i = int(wrap(p.y, h) * w + wrap(p.x, w));
		X = texelFetch(stamp_texture, ivec2(i, 0), 0).xyz;
		Y = texelFetch(stamp_texture, ivec2(i, 1), 0).xyz;
	}
	float base = in_a.x + in_d.y * cb - ca + in_d.x / sqrt(q);
	vec3 phase = base + X * dFdx(base) + Y * dFdy(base);
#endif

	vec3 v = fract(phase + 0.25) * 2.0 - 1.0;
	vec3 weight = clamp(-abs(v) * wc.filter_slope + 0.5 * wc.filter_slope + 0.5, 0.0, 1.0);

	// Crosstalk: a factor that is not finite or that reaches 1 would divide
	// by zero, so no correction then.
	float k = wc.crosstalk + in_d.y * in_d.y * q * wc.crosstalk_dynamic;
	float c = 0.0;
	if (!isnan(k) && !isinf(k) && abs(1.0 - k) > 1.0e-4) {
		c = k / (1.0 - k);
	}
	vec3 d = R - L;
	vec3 woven = (R + d * c) * (1.0 - weight) + (L - d * c) * weight;

	float e = float(wc.weave_enabled);
	vec3 color = wc.weave_enabled != 0 ? left * (1.0 - e) + woven * e : left;
	if (wc.gamma_encode == 1.0) {
		color = pow(color, vec3(1.0 / 2.2));
	}
	out_color = vec4(color, 1.0);
}
