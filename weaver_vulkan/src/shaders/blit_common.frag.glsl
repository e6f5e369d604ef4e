// The left view unwoven; while the viewer is not tracked, optionally dimmed
// under a turning ring (the waiting indicator).
layout(std140, set = 0, binding = 1) uniform Blit
{
	float time;
	uint animate;
	int one_view;
	float unused;
}
blit;

#ifdef EARLIER_BUILD
layout(set = 0, binding = 2) uniform sampler2D input_view;
#else
layout(set = 0, binding = 3) uniform sampler2D input_view;
#endif

layout(location = 0) in vec2 in_sbs;
layout(location = 0) out vec4 out_color;

float
head_distance(float angle, float head)
{
	return min(abs(angle - head), min(abs(angle - head + 6.28), abs(angle - head - 6.28)));
}

void
main()
{
	vec3 color;
	if (blit.one_view != 0) {
		vec2 texel = 1.0 / vec2(textureSize(input_view, 0));
		vec2 t = clamp(in_sbs, texel * 0.5, vec2(0.5, 1.0) - texel * 0.5);
		color = texture(input_view, t).rgb;
	} else {
		color = texture(input_view, vec2(2.0 * in_sbs.x, in_sbs.y)).rgb;
	}

	if (blit.animate != 0u) {
		vec3 dim = color * 0.8;
		vec2 P = vec2((in_sbs.x - 0.25) * 4.0, (in_sbs.y - 0.5) * 2.0);
		float r = length(P);
		float a = -blit.time;
		vec2 rotated = vec2(P.x * cos(a) - P.y * sin(a), P.x * sin(a) + P.y * cos(a));
		float angle = atan(rotated.y, rotated.x);
		float ring = smoothstep(0.15, 0.0, abs(r - 0.75));
		float t = mod(blit.time, 6.28);
		float a1 = smoothstep(1.0, 0.0, head_distance(angle, t)) * ring;
		float a2 = smoothstep(1.5, 0.0, head_distance(angle, mod(t + 3.14, 6.28))) * ring * 0.7;
		float a3 = smoothstep(2.0, 0.0, head_distance(angle, mod(t - 0.5, 6.28))) * ring * 0.4;
		float intensity = a1 + a2 + a3;
		vec3 tint = mix(vec3(1.0, 0.9, 0.7) * (0.9 + 0.1 * sin(2.0 * blit.time)), vec3(0.9, 0.8, 1.0),
		                0.3 * sin(3.0 * angle) + 0.3);
		color = (dim + tint * intensity * 0.4) * mix(0.92, 1.0, 1.0 - smoothstep(0.5, 1.0, r));
	}
	out_color = vec4(color, 1.0);
}
