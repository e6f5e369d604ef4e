#version 450
// The compose under the captured desktop, before the weave: every view tile
// of the atlas is laid over the same window-sized part of the desktop (and
// over the host's 2D backdrop, premultiplied, when there is one), so the
// weaver only sees real colours.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_colour;

layout(set = 0, binding = 0) uniform sampler2D atlas;
layout(set = 0, binding = 1) uniform sampler2D desktop;
layout(set = 0, binding = 2) uniform sampler2D backdrop;

layout(push_constant) uniform compose_params
{
	vec2 bg_uv_origin;
	vec2 bg_uv_extent;
	uvec2 tile_count;
	uint has_backdrop;
	uint padding;
} p;

void main()
{
	vec4 a = texture(atlas, uv);
	vec2 tile_local = fract(uv * vec2(p.tile_count));
	vec3 b = textureLod(desktop, p.bg_uv_origin + tile_local * p.bg_uv_extent, 0.0).rgb;
	if (p.has_backdrop != 0u) {
		vec4 bd = texture(backdrop, tile_local);
		b = bd.rgb + (1.0 - bd.a) * b;
	}
	out_colour = vec4(mix(b, a.rgb, a.a), 1.0);
}
