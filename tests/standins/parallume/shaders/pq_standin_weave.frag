#version 450
// The stand-in's visible interleave: even output columns (counted on the
// target) from the left half of the side-by-side input, odd ones from the
// right half, each view scaled to the viewport.

layout(binding = 0) uniform sampler2D views;

layout(push_constant) uniform params
{
	ivec4 dims;   // view width, view height, viewport width, viewport height
	ivec4 origin; // the viewport's origin on the target
} p;

layout(location = 0) out vec4 colour;

void main()
{
	ivec2 px = ivec2(gl_FragCoord.xy);
	ivec2 local = px - p.origin.xy;
	int sx = min(local.x * p.dims.x / max(p.dims.z, 1), max(p.dims.x, 1) - 1);
	int sy = min(local.y * p.dims.y / max(p.dims.w, 1), max(p.dims.y, 1) - 1);
	int view = px.x % 2;
	colour = texelFetch(views, ivec2(sx + view * p.dims.x, sy), 0);
}
