#version 450
// The alpha gate after the weave: the woven pixel stays (opaque) wherever any
// view of the atlas has coverage; where every view is transparent the output
// is the backdrop, the captured desktop (when the host presents opaquely) or
// transparent black. When the tiles have exactly the canvas size the atlas is
// read by integer texel: a bilinear sample at a texel centre can pick up
// 1/256 of its neighbour and turn a transparent column beside an opaque one
// into an opaque line.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_colour;

layout(set = 0, binding = 0) uniform sampler2D woven; // copy of the target
layout(set = 0, binding = 1) uniform sampler2D atlas;
layout(set = 0, binding = 2) uniform sampler2D backdrop;
layout(set = 0, binding = 3) uniform sampler2D desktop;

layout(push_constant) uniform gate_params
{
	uvec2 tile_count;
	uint has_backdrop;
	uint flatten;
	vec2 strip_uv_scale;
	vec2 bg_uv_origin;
	vec2 bg_uv_extent;
	vec2 canvas_uv_origin;
	vec2 canvas_uv_extent;
	vec2 canvas_px;
} p;

void main()
{
	vec2 tiles = vec2(p.tile_count);
	vec2 tile_px = vec2(textureSize(atlas, 0)) / tiles;
	vec2 diff = abs(tile_px - p.canvas_px);
	bool exact = diff.x < 0.5 && diff.y < 0.5;
	float alpha_sum = 0.0;
	for (uint ty = 0u; ty < p.tile_count.y; ty++) {
		for (uint tx = 0u; tx < p.tile_count.x; tx++) {
			vec2 cell = vec2(float(tx), float(ty));
			float alpha;
			if (exact) {
				ivec2 px = ivec2(cell * tile_px + uv * p.canvas_px);
				alpha = texelFetch(atlas, px, 0).a;
			} else {
				alpha = textureLod(atlas, (cell + uv) / tiles, 0.0).a;
			}
			alpha_sum += alpha;
		}
	}
	vec2 bb_uv = p.canvas_uv_origin + uv * p.canvas_uv_extent;
	if (alpha_sum > 0.0) {
		out_colour = vec4(textureLod(woven, bb_uv * p.strip_uv_scale, 0.0).rgb, 1.0);
		return;
	}
	vec3 desk = textureLod(desktop, p.bg_uv_origin + bb_uv * p.bg_uv_extent, 0.0).rgb;
	if (p.has_backdrop != 0u) {
		vec4 bd = texture(backdrop, bb_uv);
		out_colour = p.flatten != 0u ? vec4(bd.rgb + (1.0 - bd.a) * desk, 1.0) : bd;
		return;
	}
	out_colour = p.flatten != 0u ? vec4(desk, 1.0) : vec4(0.0);
}
