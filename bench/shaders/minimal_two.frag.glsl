#version 450
// Two samples per pixel: red from the left tile, green and blue from the
// right one (what an anaglyph weave of two views reads at the least).
layout(set = 0, binding = 0) uniform sampler2D source;
layout(push_constant) uniform tiles
{
	vec4 tile; // xy: one tile's size in uv of the atlas
};
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

void
main()
{
	vec2 t = uv * tile.xy;
	vec4 l = texture(source, t);
	vec4 r = texture(source, t + vec2(tile.x, 0.0));
	colour = vec4(l.r, r.g, r.b, 1.0);
}
