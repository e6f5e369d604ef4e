// Shared by the passes of the simulated display: the atlas, the tile
// parameters and the view lookup.

layout(set = 0, binding = 0) uniform sampler2D atlas_tex;

layout(push_constant) uniform TileParams
{
	float inv_tile_columns;
	float inv_tile_rows;
	float tile_columns;
	float tile_rows;
	float phase_px;
	float period_px;
	float pad0;
	float pad1;
} tp;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

// View k at (u, v) of the view: atlas column k mod columns, row k / columns.
vec4 view_sample(float k, vec2 uv)
{
	float row = floor(k / tp.tile_columns);
	float col = k - row * tp.tile_columns;
	return texture(atlas_tex, vec2((uv.x + col) * tp.inv_tile_columns, (uv.y + row) * tp.inv_tile_rows));
}
