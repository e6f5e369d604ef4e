// The rules the native compositors share (see comp_native_logic.h).
#include "comp_native_logic.h"

#include "comp_layer_accum.h"
#include "comp_rear_budget.h"
#include "u_atlas_capture.h"
#include "u_logging.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

/*
 *
 * DXGI formats.
 *
 */

uint32_t
kvb_format_to_dxgi(int64_t format, bool *out_known)
{
	// Unknown formats fall back to 28, the R8G8B8A8_UNORM code labelled below, with out_known
	// false so the caller can tell the fallback from a real match.
	uint32_t dxgi = 28;
	bool known = true;
	// Each number has one reading: the DXGI codes listed first pass through unchanged, and the
	// Vulkan codes after them map to the DXGI code of the same layout.
	switch (format) {
	case 10:  // R16G16B16A16_FLOAT
	case 11:  // R16G16B16A16_UNORM
	case 24:  // R10G10B10A2_UNORM
	case 28:  // R8G8B8A8_UNORM
	case 29:  // R8G8B8A8_UNORM_SRGB
	case 40:  // D32_FLOAT
	case 45:  // D24_UNORM_S8_UINT
	case 55:  // D16_UNORM
	case 87:  // B8G8R8A8_UNORM
	case 91:  // B8G8R8A8_UNORM_SRGB
		dxgi = (uint32_t)format;
		break;
	case 37: dxgi = 28; break;  // VK_FORMAT_R8G8B8A8_UNORM
	case 43: dxgi = 29; break;  // VK_FORMAT_R8G8B8A8_SRGB
	case 44: dxgi = 87; break;  // VK_FORMAT_B8G8R8A8_UNORM
	case 50: dxgi = 91; break;  // VK_FORMAT_B8G8R8A8_SRGB
	case 64: dxgi = 24; break;  // VK_FORMAT_A2B10G10R10_UNORM_PACK32
	case 97: dxgi = 10; break;  // VK_FORMAT_R16G16B16A16_SFLOAT
	case 100: dxgi = 41; break; // VK_FORMAT_R32_SFLOAT
	case 129: dxgi = 45; break; // VK_FORMAT_D24_UNORM_S8_UINT
	case 130: dxgi = 40; break; // VK_FORMAT_D32_SFLOAT
	default: known = false; break;
	}
	if (out_known != NULL) {
		*out_known = known;
	}
	return dxgi;
}

uint32_t
dxgi_format_to_typed_view(uint32_t format)
{
	// Each typeless or sRGB member of a family maps to one typed format a view can be made with;
	// 27, 28 and 29 all give 28, so an sRGB resource is viewed as UNORM. Codes outside the table
	// come back unchanged.
	switch (format) {
	case 1: return 2;   // R32G32B32A32
	case 9: return 10;  // R16G16B16A16 -> FLOAT
	case 19: return 21; // R32G8X24 -> R32_FLOAT_X8X24
	case 23: return 24; // R10G10B10A2 -> UNORM
	case 27:
	case 28:
	case 29: return 28; // R8G8B8A8 -> UNORM
	case 33: return 34; // R16G16 -> FLOAT
	case 39: return 41; // R32 -> FLOAT
	case 44: return 46; // R24G8 -> R24_UNORM_X8
	case 48: return 49; // R8G8 -> UNORM
	case 53: return 56; // R16 -> UNORM
	case 60: return 61; // R8 -> UNORM
	case 87:
	case 90:
	case 91: return 87; // B8G8R8A8 -> UNORM
	case 92: return 88; // B8G8R8X8 -> UNORM
	default: return format;
	}
}

bool
comp_native_dxgi_is_srgb(uint32_t format)
{
	// True for the two codes labelled sRGB in the table above, 29 and 91, and for 93.
	return format == 29 || format == 91 || format == 93;
}

uint32_t
comp_native_dxgi_unorm_sibling(uint32_t format)
{
	// Only those two sRGB codes have a sibling here; every other format, UNORM or not, is its own
	// answer.
	switch (format) {
	case 29: return 28;
	case 91: return 87;
	default: return format;
	}
}

uint32_t
comp_native_dxgi_bytes_per_pixel(uint32_t format)
{
	// 8 bytes for the 16-bit four-channel codes 10 and 11 and for 13 and 20, 2 for 55 (D16_UNORM),
	// 1 for 61; anything unlisted, unknown formats included, is taken as 4.
	switch (format) {
	case 10:
	case 11:
	case 13:
	case 20: return 8;
	case 55: return 2;
	case 61: return 1;
	default: return 4;
	}
}

/*
 *
 * Layout and view sizes.
 *
 */

static inline uint32_t
max_u32(uint32_t a, uint32_t b)
{
	return a > b ? a : b;
}

static inline uint32_t
min_u32(uint32_t a, uint32_t b)
{
	return a < b ? a : b;
}

const kvb_rendering_mode *
comp_native_active_mode(const kvb_device *xdev)
{
	// Null without a device or its head-mounted part, or when the current mode index lies past the
	// device's mode count or the array's capacity.
	if (xdev == NULL || xdev->hmd == NULL) {
		return NULL;
	}
	const uint32_t index = xdev->hmd->current_rendering_mode;
	if (index >= xdev->rendering_mode_count || index >= KVB_MAX_RENDERING_MODES) {
		return NULL;
	}
	return &xdev->rendering_modes[index];
}

void
comp_native_tile_grid(const kvb_device *xdev, uint32_t *out_columns, uint32_t *out_rows)
{
	const kvb_rendering_mode *mode = comp_native_active_mode(xdev);
	// Each side falls back on its own: no mode gives 2 x 1, and a mode with 3 columns and 0 rows
	// gives 3 x 1.
	const uint32_t columns = mode != NULL ? mode->tile_columns : 0;
	const uint32_t rows = mode != NULL ? mode->tile_rows : 0;
	*out_columns = columns == 0 ? 2 : columns;
	*out_rows = rows == 0 ? 1 : rows;
}

static bool
is_projection(uint32_t type)
{
	return type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH;
}

void
comp_native_frame_layout(const struct comp_layer_accum *layers,
                         uint32_t columns,
                         uint32_t rows,
                         uint32_t view_width,
                         uint32_t view_height,
                         struct comp_native_layout *out_layout)
{
	// Zero columns or rows count as one, so the tile count is at least 1.
	const uint32_t cols = max_u32(columns, 1);
	const uint32_t rws = max_u32(rows, 1);
	const uint32_t tiles = cols * rws;
	// Without a projection or zone-3D layer every tile is a view: a 2 x 1 grid gives two views.
	uint32_t count = tiles;
	const uint32_t layer_count = layers != NULL ? min_u32(layers->layer_count, KVB_MAX_LAYERS) : 0;
	for (uint32_t i = 0; i < layer_count; i++) {
		const kvb_layer_data *d = &layers->layers[i].data;
		// Only the first such layer decides; its view count, 0 read as 1, is capped to the tile
		// count.
		if (is_projection(d->type) || d->type == KVB_LAYER_ZONE_3D) {
			count = min_u32(tiles, max_u32(d->view_count, 1));
			break;
		}
	}
	// A single view spans the whole grid: a 2 x 1 grid of 960 x 1080 tiles becomes one 1920 x 1080
	// view in a 1 x 1 layout.
	if (count == 1) {
		*out_layout = (struct comp_native_layout){1, 1, 1, cols * view_width, rws * view_height};
		return;
	}
	*out_layout = (struct comp_native_layout){min_u32(count, COMP_NATIVE_MAX_VIEWS), cols, rws, view_width,
	                                          view_height};
}

void
comp_native_tile_origin(const struct comp_native_layout *layout,
                        uint32_t index,
                        enum comp_native_row_order rows,
                        int32_t *out_x,
                        int32_t *out_y)
{
	// Zero grid sides are read as 1 so the division and modulo below never divide by zero.
	const uint32_t cols = max_u32(layout->tile_columns, 1);
	const uint32_t nrows = max_u32(layout->tile_rows, 1);
	// Tiles are numbered row by row: in a 2 x 2 grid of 960 x 540 views, index 3 is column 1, row
	// 1, origin (960, 540) with rows top-down.
	const uint32_t col = index % cols;
	uint32_t row = index / cols;
	if (rows == COMP_NATIVE_ROWS_BOTTOM_UP) {
		// Bottom-up counts rows from the other edge, so index 3 above gets (960, 0); an index past
		// the last row lands on row 0.
		row = row < nrows ? nrows - 1 - row : 0;
	}
	*out_x = (int32_t)(col * layout->view_width);
	*out_y = (int32_t)(row * layout->view_height);
}

struct comp_native_frect
comp_native_view_viewport(const struct comp_native_layout *layout,
                          uint32_t index,
                          uint32_t target_width,
                          uint32_t target_height,
                          uint32_t tex_h)
{
	// One view fills the target from its corner, no wider than the view and no taller than the
	// atlas texture.
	if (layout->view_count == 1) {
		return (struct comp_native_frect){0.0f, 0.0f, (float)min_u32(target_width, layout->view_width),
		                                  (float)min_u32(target_height, tex_h)};
	}
	int32_t x = 0;
	int32_t y = 0;
	// Several views each take their tile, counted top-down here whatever the caller's row order.
	comp_native_tile_origin(layout, index, COMP_NATIVE_ROWS_TOP_DOWN, &x, &y);
	return (struct comp_native_frect){(float)x, (float)y, (float)layout->view_width, (float)layout->view_height};
}

bool
comp_native_zone_rect_in_tile(const kvb_rect *zone,
                              const struct comp_native_frect *tile,
                              uint32_t window_width,
                              uint32_t window_height,
                              enum comp_native_row_order rows,
                              struct comp_native_frect *out_rect)
{
	// A zero window side would divide by zero, so no rectangle is produced.
	if (window_width == 0 || window_height == 0) {
		return false;
	}
	// Window pixels scale into the tile: tile (960, 0, 960, 1080) and a 1920 x 1080 window give sx
	// 0.5 and sy 1, so zone (100, 200, 400, 300) lands at (1010, 200, 200, 300).
	const float sx = tile->w / (float)window_width;
	const float sy = tile->h / (float)window_height;
	const float w = (float)zone->w * sx;
	const float h = (float)zone->h * sy;
	// The negated tests also refuse NaN sizes.
	if (!(w > 0.0f) || !(h > 0.0f)) {
		return false;
	}
	// With bottom-up rows the zone's top is measured from the window's lower edge: height 1080, y
	// 200 and h 300 give 580.
	const float y_from_top = rows == COMP_NATIVE_ROWS_BOTTOM_UP
	                             ? (float)((int64_t)window_height - zone->y - zone->h)
	                             : (float)zone->y;
	*out_rect = (struct comp_native_frect){tile->x + (float)zone->x * sx, tile->y + y_from_top * sy, w, h};
	return true;
}

uint32_t
comp_native_atlas_tex_h(uint32_t view_height, uint32_t rows, uint32_t target_height)
{
	// The texture is at least the target's height: 540-pixel views in 2 rows with a 1200-pixel
	// target give 1200.
	return max_u32(view_height * rows, target_height);
}

void
comp_native_view_size_for_grid(uint32_t old_columns,
                               uint32_t old_rows,
                               uint32_t new_columns,
                               uint32_t new_rows,
                               bool locked,
                               uint32_t *io_view_width,
                               uint32_t *io_view_height)
{
	// A locked size is kept as it is whatever the grid does.
	if (locked) {
		return;
	}
	// The atlas width is kept and shared among the new columns: 960-pixel views in 2 columns
	// become 640 in 3. The product is taken in 64 bits, and a zero old or new count leaves that
	// side unchanged.
	if (new_columns != 0 && old_columns != 0) {
		*io_view_width = (uint32_t)((uint64_t)old_columns * *io_view_width / new_columns);
	}
	if (new_rows != 0 && old_rows != 0) {
		*io_view_height = (uint32_t)((uint64_t)old_rows * *io_view_height / new_rows);
	}
}

void
comp_native_atlas_fit(bool have_atlas,
                      uint32_t alloc_width,
                      uint32_t alloc_height,
                      uint32_t view_width,
                      uint32_t view_height,
                      uint32_t columns,
                      uint32_t rows,
                      uint32_t target_height,
                      struct comp_native_atlas_plan *out_fit)
{
	// Views never fall below the minimum side, even when the caller asks for less.
	const uint32_t vw = max_u32(view_width, COMP_NATIVE_MIN_VIEW_SIDE);
	const uint32_t vh = max_u32(view_height, COMP_NATIVE_MIN_VIEW_SIDE);
	const uint32_t tex_h = comp_native_atlas_tex_h(vh, rows, target_height);
	const uint32_t need_w = vw * columns;
	*out_fit = (struct comp_native_atlas_plan){
	    .reallocate = false,
	    .view_width = vw,
	    .view_height = vh,
	    .tex_h = tex_h,
	    .alloc_width = alloc_width,
	    .alloc_height = alloc_height,
	};
	// An existing atlas that already holds every tile and the texture height is reused untouched.
	if (have_atlas && alloc_width >= need_w && alloc_height >= tex_h) {
		return;
	}
	out_fit->reallocate = true;
	// Reallocation only grows an existing atlas: 1920 x 1080 needing 2880 x 1000 becomes 2880 x
	// 1080. With no atlas the exact need is allocated.
	out_fit->alloc_width = have_atlas ? max_u32(need_w, alloc_width) : need_w;
	out_fit->alloc_height = have_atlas ? max_u32(tex_h, alloc_height) : tex_h;
}

// value x scale truncated; 0 falls back to the value itself.
static uint32_t
scaled_or_whole(uint32_t value, float scale)
{
	// A product under 1, from a zero, negative or NaN scale, counts as 0: 1920 x 0.5 gives 960,
	// while 1920 x 0 gives 1920.
	const float product = (float)value * scale;
	const uint32_t v = product >= 1.0f ? (uint32_t)product : 0;
	return v == 0 ? value : v;
}

bool
comp_native_view_size_from_mode(const kvb_rendering_mode *mode,
                                bool use_region,
                                uint32_t region_width,
                                uint32_t region_height,
                                bool scale_output,
                                uint32_t output_width,
                                uint32_t output_height,
                                uint32_t *out_view_width,
                                uint32_t *out_view_height)
{
	// With no mode, or a mode without a view width, nothing is written and the caller keeps its
	// size.
	if (mode == NULL || mode->view_width_pixels == 0) {
		return false;
	}
	// The region wins, then the scaled output when both its sides are non-zero, then the mode's
	// fixed view size.
	if (use_region) {
		*out_view_width = scaled_or_whole(region_width, mode->view_scale_x);
		*out_view_height = scaled_or_whole(region_height, mode->view_scale_y);
	} else if (scale_output && output_width != 0 && output_height != 0) {
		*out_view_width = scaled_or_whole(output_width, mode->view_scale_x);
		*out_view_height = scaled_or_whole(output_height, mode->view_scale_y);
	} else {
		*out_view_width = mode->view_width_pixels;
		*out_view_height = mode->view_height_pixels;
	}
	return true;
}

bool
comp_native_view_size_from_panel(uint32_t panel_width,
                                 uint32_t panel_height,
                                 uint32_t output_width,
                                 uint32_t output_height,
                                 uint32_t *out_view_width,
                                 uint32_t *out_view_height,
                                 float *out_scale)
{
	// Without a panel size the output is split into two side-by-side views at scale 1, and false
	// reports the guess.
	if (panel_width == 0 || panel_height == 0) {
		*out_view_width = output_width / 2;
		*out_view_height = output_height;
		if (out_scale != NULL) {
			*out_scale = 1.0f;
		}
		return false;
	}
	// The panel is fitted inside the output and never enlarged: a 3840 x 2160 panel in a 1920 x
	// 1080 output gives 0.5, and views of 960 x 1080.
	float scale = fminf((float)output_width / (float)panel_width, (float)output_height / (float)panel_height);
	if (scale > 1.0f) {
		scale = 1.0f;
	}
	*out_view_width = (uint32_t)((float)(panel_width / 2) * scale);
	*out_view_height = (uint32_t)((float)panel_height * scale);
	if (out_scale != NULL) {
		*out_scale = scale;
	}
	return true;
}

void
comp_native_output_size(uint32_t panel_width, uint32_t panel_height, uint32_t *out_width, uint32_t *out_height)
{
	// Either panel side 0 means unknown, and both default sides are used together.
	if (panel_width == 0 || panel_height == 0) {
		*out_width = COMP_NATIVE_DEFAULT_OUTPUT_WIDTH;
		*out_height = COMP_NATIVE_DEFAULT_OUTPUT_HEIGHT;
		return;
	}
	*out_width = panel_width;
	*out_height = panel_height;
}

uint64_t
comp_native_layout_key(const struct comp_native_layout *layout)
{
	// Columns from bit 40, rows from bit 20, view count in the low 20 bits: (2, 1, 2) packs to
	// 2<<40 | 1<<20 | 2. Keys stay distinct while each field fits in 20 bits.
	return ((((uint64_t)layout->tile_columns << 20) | layout->tile_rows) << 20) | layout->view_count;
}

/*
 *
 * Eye positions.
 *
 */

void
comp_native_eyes_default(uint32_t mode_view_count, kvb_eye_positions *out_eyes)
{
	*out_eyes = (kvb_eye_positions){0};
	// Only a mode of exactly one view gets the single centred eye; any other count, 0 or 4
	// included, gets the two-eye pair.
	if (mode_view_count == 1) {
		out_eyes->eyes[0] = (kvb_vec3){0.0f, 0.0f, COMP_NATIVE_EYE_Z_M};
		out_eyes->count = 1;
		return;
	}
	out_eyes->eyes[0] = (kvb_vec3){-COMP_NATIVE_EYE_HALF_IPD_M, 0.0f, COMP_NATIVE_EYE_Z_M};
	out_eyes->eyes[1] = (kvb_vec3){COMP_NATIVE_EYE_HALF_IPD_M, 0.0f, COMP_NATIVE_EYE_Z_M};
	out_eyes->count = 2;
}

void
comp_native_eyes_resolve(const kvb_eye_positions *from_dp,
                         const kvb_rendering_mode *mode,
                         kvb_eye_positions *out_eyes)
{
	// The display processor's eyes are used whole when it marks them valid; otherwise defaults for
	// the mode's view count, or two views without a mode.
	if (from_dp != NULL && from_dp->valid) {
		*out_eyes = *from_dp;
	} else {
		comp_native_eyes_default(mode != NULL ? mode->view_count : 2, out_eyes);
	}
	// Only the count is trimmed, first to the mode's views and then to the compositor maximum;
	// eyes past it stay in the array unread.
	if (mode != NULL && out_eyes->count > mode->view_count) {
		out_eyes->count = mode->view_count;
	}
	if (out_eyes->count > COMP_NATIVE_MAX_VIEWS) {
		out_eyes->count = COMP_NATIVE_MAX_VIEWS;
	}
}

/*
 *
 * Zero copy.
 *
 */

static const kvb_layer_projection_view_data *
projection_views(const kvb_layer_data *d)
{
	// Depth layers keep their views under depth; every other type is read through proj.
	return d->type == KVB_LAYER_PROJECTION_DEPTH ? d->depth.v : d->proj.v;
}

enum comp_native_zc_verdict
comp_native_zero_copy_check(const struct comp_layer_accum *layers,
                            const kvb_rendering_mode *mode,
                            bool split_active,
                            bool color_legacy,
                            enum comp_native_row_order rows,
                            comp_native_zc_describe_fn describe,
                            void *ctx)
{
	// Checks run in this order and the first that fails names the verdict, so a caller sees one
	// reason even when several apply.
	if (split_active) {
		return COMP_NATIVE_ZC_SPLIT;
	}
	if (layers == NULL || layers->layer_count != 1) {
		return COMP_NATIVE_ZC_NOT_ONE_LAYER;
	}
	const struct comp_layer *layer = &layers->layers[0];
	const kvb_layer_data *d = &layer->data;
	// Zone-3D layers do not qualify, only plain and depth projections.
	if (!is_projection(d->type)) {
		return COMP_NATIVE_ZC_NOT_PROJECTION;
	}
	// A colour scale or bias, or a flipped image with top-down rows, must be drawn; a flipped
	// image with bottom-up rows passes.
	if ((d->flags & KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT) != 0 ||
	    (d->flip_y && rows == COMP_NATIVE_ROWS_TOP_DOWN)) {
		return COMP_NATIVE_ZC_NEEDS_DRAW;
	}
	if (mode == NULL || mode->view_count < 1 || mode->view_count > COMP_NATIVE_MAX_VIEWS ||
	    mode->tile_columns == 0 || mode->tile_rows == 0) {
		return COMP_NATIVE_ZC_NO_MODE;
	}
	const uint32_t n = mode->view_count;
	// The layer may carry more views than the mode; only the mode's first n are checked.
	if (d->view_count < n) {
		return COMP_NATIVE_ZC_TOO_FEW_VIEWS;
	}
	const kvb_layer_projection_view_data *views = projection_views(d);
	kvb_swapchain *sc = layer->sc_array[0];
	const struct comp_native_layout tiles = {n, mode->tile_columns, mode->tile_rows, mode->view_width_pixels,
	                                         mode->view_height_pixels};
	for (uint32_t i = 0; i < n; i++) {
		const kvb_sub_image *s = &views[i].sub;
		// All n views must come from the first view's swapchain and image, at array layer 0.
		if (layer->sc_array[i] != sc || s->image_index != views[0].sub.image_index || s->array_index != 0) {
			return COMP_NATIVE_ZC_VIEWS_DIFFER;
		}
	}
	for (uint32_t i = 0; i < n; i++) {
		const kvb_rect *r = &views[i].sub.rect;
		int32_t x = 0;
		int32_t y = 0;
		// Each view's sub-rectangle must be exactly its tile in the caller's row order, exactly
		// one mode view in size.
		comp_native_tile_origin(&tiles, i, rows, &x, &y);
		if (r->x != x || r->y != y || r->w != (int32_t)mode->view_width_pixels ||
		    r->h != (int32_t)mode->view_height_pixels) {
			return COMP_NATIVE_ZC_NOT_TILED;
		}
	}
	struct comp_native_zc_image image = {0};
	// Without a swapchain or a describe callback the image stays zeroed and the check ends as
	// no_image.
	if (sc != NULL && describe != NULL) {
		describe(ctx, sc, views[0].sub.image_index, &image);
	}
	if (!image.exists) {
		return COMP_NATIVE_ZC_NO_IMAGE;
	}
	// The image must match the mode's atlas size exactly; a larger image with the right tiles
	// still fails.
	if (image.width != mode->atlas_width_pixels || image.height != mode->atlas_height_pixels) {
		return COMP_NATIVE_ZC_SIZE;
	}
	// A non-sRGB image passes only in legacy colour mode.
	if (!image.srgb && !color_legacy) {
		return COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE;
	}
	return COMP_NATIVE_ZC_OK;
}

const char *
comp_native_zc_verdict_string(enum comp_native_zc_verdict verdict)
{
	switch (verdict) {
	case COMP_NATIVE_ZC_OK: return "ok";
	case COMP_NATIVE_ZC_SPLIT: return "split";
	case COMP_NATIVE_ZC_NOT_ONE_LAYER: return "not_one_layer";
	case COMP_NATIVE_ZC_NOT_PROJECTION: return "not_projection";
	case COMP_NATIVE_ZC_NO_MODE: return "no_mode";
	case COMP_NATIVE_ZC_TOO_FEW_VIEWS: return "too_few_views";
	case COMP_NATIVE_ZC_VIEWS_DIFFER: return "views_differ";
	case COMP_NATIVE_ZC_NOT_TILED: return "not_tiled";
	case COMP_NATIVE_ZC_NO_IMAGE: return "no_image";
	case COMP_NATIVE_ZC_SIZE: return "size";
	case COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE: return "color_needs_encode";
	case COMP_NATIVE_ZC_NEEDS_DRAW: return "needs_draw";
	}
	// Reached only for a value outside the enum.
	return "unknown";
}

/*
 *
 * Masks.
 *
 */

static uint32_t
layer_count_of(const struct comp_layer_accum *layers)
{
	// A count past the array's capacity is clamped before any loop reads layers; a null store
	// counts as empty.
	return layers != NULL ? min_u32(layers->layer_count, KVB_MAX_LAYERS) : 0;
}

int32_t
comp_native_first_projection_index(const struct comp_layer_accum *layers)
{
	const uint32_t count = layer_count_of(layers);
	for (uint32_t i = 0; i < count; i++) {
		// Zone-3D layers are not projections for this index.
		if (is_projection(layers->layers[i].data.type)) {
			return (int32_t)i;
		}
	}
	return -1;
}

// Whether Local-2D layer i belongs to the over (or under) selection.
static bool
local2d_selected(uint32_t i, int32_t first_projection, bool over)
{
	// With no projection layer every Local-2D layer is over and none is under.
	if (first_projection < 0) {
		return over;
	}
	// Layers at or after the first projection are over it; earlier ones are under it.
	return over ? (int64_t)i >= first_projection : (int64_t)i < first_projection;
}

uint32_t
comp_native_local2d_rects(const struct comp_layer_accum *layers,
                          int32_t first_projection,
                          bool over,
                          kvb_rect *out_rects,
                          uint32_t max)
{
	uint32_t n = 0;
	const uint32_t count = layer_count_of(layers);
	// Stops once max rectangles are written; rectangles are copied unclipped.
	for (uint32_t i = 0; i < count && n < max; i++) {
		const kvb_layer_data *d = &layers->layers[i].data;
		if (d->type == KVB_LAYER_LOCAL_2D && local2d_selected(i, first_projection, over)) {
			out_rects[n++] = d->local_2d.rect;
		}
	}
	return n;
}

uint32_t
comp_native_zone_rects(const struct comp_layer_accum *layers,
                       kvb_rect *out_rects,
                       float *out_feathers,
                       uint32_t max)
{
	uint32_t n = 0;
	const uint32_t count = layer_count_of(layers);
	for (uint32_t i = 0; i < count && n < max; i++) {
		const kvb_layer_data *d = &layers->layers[i].data;
		if (d->type != KVB_LAYER_ZONE_3D) {
			continue;
		}
		out_rects[n] = d->zone_3d.zone_rect;
		// Feathers are optional; rectangles are still counted without them.
		if (out_feathers != NULL) {
			out_feathers[n] = d->zone_3d.feather;
		}
		n++;
	}
	return n;
}

bool
comp_native_clip_rect(const kvb_rect *r, uint32_t width, uint32_t height, kvb_rect *out)
{
	if (r->w <= 0 || r->h <= 0) {
		return false;
	}
	// The far edges are computed in 64 bits so x + w cannot overflow: (-10, 5, 100, 50) in a 64 x
	// 40 target clips to (0, 5, 64, 35).
	const int64_t x0 = r->x > 0 ? r->x : 0;
	const int64_t y0 = r->y > 0 ? r->y : 0;
	int64_t x1 = (int64_t)r->x + r->w;
	int64_t y1 = (int64_t)r->y + r->h;
	if (x1 > (int64_t)width) {
		x1 = width;
	}
	if (y1 > (int64_t)height) {
		y1 = height;
	}
	// A rectangle wholly outside the target gives false and leaves out unwritten.
	if (x1 <= x0 || y1 <= y0) {
		return false;
	}
	*out = (kvb_rect){(int32_t)x0, (int32_t)y0, (int32_t)(x1 - x0), (int32_t)(y1 - y0)};
	return true;
}

void
comp_native_bounds_add(struct comp_native_bounds *b, const kvb_rect *r)
{
	// Empty rectangles do not grow the bounds.
	if (r->w <= 0 || r->h <= 0) {
		return;
	}
	const int64_t x1 = (int64_t)r->x + r->w;
	const int64_t y1 = (int64_t)r->y + r->h;
	// The first rectangle sets the bounds rather than being merged with the zeroed start.
	if (!b->any) {
		*b = (struct comp_native_bounds){true, r->x, r->y, x1, y1};
		return;
	}
	b->x0 = r->x < b->x0 ? r->x : b->x0;
	b->y0 = r->y < b->y0 ? r->y : b->y0;
	b->x1 = x1 > b->x1 ? x1 : b->x1;
	b->y1 = y1 > b->y1 ? y1 : b->y1;
}

bool
comp_native_bounds_clip(const struct comp_native_bounds *b, uint32_t width, uint32_t height, kvb_rect *out)
{
	// Bounds that never took a rectangle give no output.
	if (!b->any) {
		return false;
	}
	const int64_t x0 = b->x0 > 0 ? b->x0 : 0;
	const int64_t y0 = b->y0 > 0 ? b->y0 : 0;
	const int64_t x1 = b->x1 < (int64_t)width ? b->x1 : (int64_t)width;
	const int64_t y1 = b->y1 < (int64_t)height ? b->y1 : (int64_t)height;
	if (x1 <= x0 || y1 <= y0) {
		return false;
	}
	*out = (kvb_rect){(int32_t)x0, (int32_t)y0, (int32_t)(x1 - x0), (int32_t)(y1 - y0)};
	return true;
}

kvb_rect
comp_native_rect_flip_rows(const kvb_rect *r, uint32_t height)
{
	// Converts between top-down and bottom-up rows: with height 1080, y 100 and h 200 give y 780.
	return (kvb_rect){r->x, (int32_t)((int64_t)height - r->y - r->h), r->w, r->h};
}

static void
fill_whole(uint32_t width, uint32_t height, float value, comp_native_mask_fill_fn fill, void *ctx)
{
	const kvb_rect whole = {0, 0, (int32_t)width, (int32_t)height};
	fill(ctx, &whole, value);
}

static void
fill_clipped(const kvb_rect *r, uint32_t width, uint32_t height, float value, comp_native_mask_fill_fn fill, void *ctx)
{
	kvb_rect clipped;
	if (comp_native_clip_rect(r, width, height, &clipped)) {
		fill(ctx, &clipped, value);
	}
}

void
comp_native_implicit_mask_fills(
    const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height, comp_native_mask_fill_fn fill, void *ctx)
{
	// With no rectangles nothing is filled, not even the background.
	if (width == 0 || height == 0 || count == 0) {
		return;
	}
	// The whole target is painted first and each rectangle then overwrites its part, so this order
	// is what cuts the holes.
	fill_whole(width, height, 1.0f, fill, ctx);
	for (uint32_t i = 0; i < count; i++) {
		fill_clipped(&rects[i], width, height, 0.0f, fill, ctx);
	}
}

void
comp_native_wish_mask_fills(
    const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height, comp_native_mask_fill_fn fill, void *ctx)
{
	// Unlike the implicit mask, this one is cleared to 0 even with no rectangles.
	if (width == 0 || height == 0) {
		return;
	}
	fill_whole(width, height, 0.0f, fill, ctx);
	for (uint32_t i = 0; i < count; i++) {
		fill_clipped(&rects[i], width, height, 1.0f, fill, ctx);
	}
}

void
comp_native_feather_steps(float feather, uint32_t *out_steps, uint32_t *out_step_px)
{
	// A zero, negative or NaN feather gives one step with no inset, a hard edge.
	if (!(feather > 0.0f)) {
		*out_steps = 1;
		*out_step_px = 0;
		return;
	}
	// Half the feather, rounded, as steps 2 pixels apart: feather 10 gives 5 steps, insets 2 to
	// 10.
	uint32_t n = (uint32_t)(feather * 0.5f + 0.5f);
	uint32_t step = 2;
	// Past the step limit the count is capped and the spacing widened to feather / 32 pixels,
	// rounded.
	if (n > COMP_NATIVE_MAX_FEATHER_STEPS) {
		n = COMP_NATIVE_MAX_FEATHER_STEPS;
		step = (uint32_t)(feather / 32.0f + 0.5f);
	}
	// A feather under 1 rounds to 0 steps and is given one 2-pixel step.
	if (n == 0) {
		n = 1;
		step = 2;
	}
	*out_steps = n;
	*out_step_px = step;
}

void
comp_native_feather_mask_fills(const kvb_rect *rects,
                               const float *feathers,
                               uint32_t count,
                               uint32_t width,
                               uint32_t height,
                               comp_native_mask_fill_fn fill,
                               void *ctx)
{
	if (width == 0 || height == 0) {
		return;
	}
	// Later fills overwrite earlier ones, so inner rings painted later end with the higher values.
	fill_whole(width, height, 0.0f, fill, ctx);
	for (uint32_t i = 0; i < count; i++) {
		const kvb_rect *r = &rects[i];
		if (r->w <= 0 || r->h <= 0) {
			continue;
		}
		uint32_t n = 0;
		uint32_t step = 0;
		// Missing feathers mean hard edges.
		comp_native_feather_steps(feathers != NULL ? feathers[i] : 0.0f, &n, &step);
		const int32_t side = r->w < r->h ? r->w : r->h;
		// Insets are capped so the shrunk rectangle keeps at least one pixel: a 3-pixel side
		// allows an inset of 1.
		const int64_t limit = side > 1 ? (side - 1) / 2 : 0;
		for (uint32_t k = 1; k <= n; k++) {
			int64_t inset = (int64_t)k * step;
			if (inset > limit) {
				inset = limit;
			}
			const kvb_rect shrunk = {(int32_t)(r->x + inset), (int32_t)(r->y + inset),
			                         (int32_t)(r->w - 2 * inset), (int32_t)(r->h - 2 * inset)};
			// Step k of n gets k/n: a 100 x 60 zone with feather 10 gets insets 2, 4, 6, 8, 10
			// with values 0.2 to 1.0, rising inward. With no feather the one step fills the whole
			// rectangle with 1.
			fill_clipped(&shrunk, width, height, (float)k / (float)n, fill, ctx);
		}
	}
}

enum comp_native_mask_change
comp_native_mask_key_compare(const struct comp_native_mask_key *key,
                             const kvb_rect *rects,
                             const float *feathers,
                             uint32_t count,
                             uint32_t width,
                             uint32_t height,
                             uint32_t *out_first_diff)
{
	if (out_first_diff != NULL) {
		*out_first_diff = 0;
	}
	// A size change is reported first, then count, rectangles and feathers; out_first_diff stays 0
	// unless a rectangle or feather differs.
	if (key->width != width || key->height != height) {
		return COMP_NATIVE_MASK_SIZE_CHANGED;
	}
	// Only as many rectangles as the key can hold are compared, the same number store keeps.
	const uint32_t n = min_u32(count, COMP_NATIVE_MAX_MASK_RECTS);
	if (key->count != n) {
		return COMP_NATIVE_MASK_COUNT_CHANGED;
	}
	for (uint32_t i = 0; i < n; i++) {
		const kvb_rect *a = &key->rects[i];
		const kvb_rect *b = &rects[i];
		if (a->x != b->x || a->y != b->y || a->w != b->w || a->h != b->h) {
			if (out_first_diff != NULL) {
				*out_first_diff = i;
			}
			return COMP_NATIVE_MASK_RECT_CHANGED;
		}
	}
	// Feathers are compared only when given; a key stored without them holds zeros.
	if (feathers != NULL) {
		for (uint32_t i = 0; i < n; i++) {
			if (key->feathers[i] != feathers[i]) {
				if (out_first_diff != NULL) {
					*out_first_diff = i;
				}
				return COMP_NATIVE_MASK_FEATHER_CHANGED;
			}
		}
	}
	return COMP_NATIVE_MASK_SAME;
}

void
comp_native_mask_key_store(struct comp_native_mask_key *key,
                           const kvb_rect *rects,
                           const float *feathers,
                           uint32_t count,
                           uint32_t width,
                           uint32_t height)
{
	// Rectangles past the key's capacity are dropped, as in compare.
	const uint32_t n = min_u32(count, COMP_NATIVE_MAX_MASK_RECTS);
	key->width = width;
	key->height = height;
	key->count = n;
	for (uint32_t i = 0; i < n; i++) {
		key->rects[i] = rects[i];
		key->feathers[i] = feathers != NULL ? feathers[i] : 0.0f;
	}
}

uint32_t
comp_native_normalize_rects(const kvb_rect *rects,
                            uint32_t count,
                            uint32_t client_width,
                            uint32_t client_height,
                            struct comp_rear_budget_rectf *out,
                            uint32_t max)
{
	// A zero client side would divide by zero, so nothing is written.
	if (client_width == 0 || client_height == 0) {
		return 0;
	}
	const uint32_t n = min_u32(count, max);
	const float w = (float)client_width;
	const float h = (float)client_height;
	for (uint32_t i = 0; i < n; i++) {
		const kvb_rect *r = &rects[i];
		// Left, top, right and bottom as fractions of the client: (480, 270, 960, 540) in 1920 x
		// 1080 becomes (0.25, 0.25, 0.75, 0.75).
		out[i] = (struct comp_rear_budget_rectf){(float)r->x / w, (float)r->y / h, (float)(r->x + r->w) / w,
		                                         (float)(r->y + r->h) / h};
	}
	return n;
}

/*
 *
 * FNV-1a keys.
 *
 */

uint64_t
comp_native_fnv1a(uint64_t hash, const void *data, size_t len)
{
	const uint8_t *p = (const uint8_t *)data;
	// FNV-1a: each byte is xored in before the multiply; passing a result back in as hash chains
	// several calls into one key.
	for (size_t i = 0; i < len; i++) {
		hash ^= p[i];
		hash *= COMP_NATIVE_FNV_PRIME;
	}
	return hash;
}

static uint64_t
fnv_u64(uint64_t hash, uint64_t value)
{
	// The value's 8 bytes are hashed in host byte order.
	return comp_native_fnv1a(hash, &value, sizeof(value));
}

uint64_t
comp_native_local2d_signature(const struct comp_layer_accum *layers,
                              int32_t first_projection,
                              bool over,
                              uint32_t width,
                              uint32_t height,
                              kvb_rect *out_union)
{
	// The target size is part of the key, so a resize changes it even with the same layers.
	uint64_t hash = COMP_NATIVE_FNV_SEED;
	hash = fnv_u64(hash, width);
	hash = fnv_u64(hash, height);

	struct comp_native_bounds bounds = {0};
	const uint32_t count = layer_count_of(layers);
	for (uint32_t i = 0; i < count; i++) {
		const struct comp_layer *layer = &layers->layers[i];
		const kvb_layer_data *d = &layer->data;
		// Only Local-2D layers on the chosen side of the first projection contribute.
		if (d->type != KVB_LAYER_LOCAL_2D || !local2d_selected(i, first_projection, over)) {
			continue;
		}
		const kvb_sub_image *s = &d->local_2d.sub;
		const kvb_rect *r = &d->local_2d.rect;
		hash = fnv_u64(hash, i);
		// The swapchain pointer and image indices are hashed, not pixels, so new content in the
		// same image keeps the same key.
		hash = fnv_u64(hash, (uint64_t)(uintptr_t)layer->sc_array[0]);
		hash = fnv_u64(hash, s->image_index);
		hash = fnv_u64(hash, s->array_index);
		hash = comp_native_fnv1a(hash, &s->rect, sizeof(s->rect));
		hash = comp_native_fnv1a(hash, &s->norm_rect, sizeof(s->norm_rect));
		hash = comp_native_fnv1a(hash, r, sizeof(*r));
		hash = fnv_u64(hash, d->flags);
		comp_native_bounds_add(&bounds, r);
	}

	// Starts as the whole target and stays so when no layer gave a rectangle or the union lies
	// outside the target.
	kvb_rect u = {0, 0, (int32_t)width, (int32_t)height};
	comp_native_bounds_clip(&bounds, width, height, &u);
	if (out_union != NULL) {
		*out_union = u;
	}
	// 0 is mapped to 1, so the returned key is never 0.
	return hash == 0 ? 1 : hash;
}

uint64_t
comp_native_pixel_hash(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t row_pitch)
{
	uint64_t hash = COMP_NATIVE_FNV_SEED;
	// Samples every fourth pixel of every fourth row at 4 bytes per pixel, hashing the first three
	// bytes of each: an 8 x 8 image gives 4 samples.
	for (uint32_t y = 0; y < height; y += 4) {
		const uint8_t *row = pixels + (size_t)y * row_pitch;
		for (uint32_t x = 0; x < width; x += 4) {
			hash = comp_native_fnv1a(hash, row + (size_t)x * 4, 3);
		}
	}
	return hash;
}

void
comp_native_view_size_report(const struct comp_layer_accum *layers,
                             uint32_t view_width,
                             uint32_t view_height,
                             bool legacy,
                             int32_t *events)
{
	for (uint32_t l = 0; l < layers->layer_count; l++) {
		const kvb_layer_data *d = &layers->layers[l].data;
		if (d->type != KVB_LAYER_PROJECTION && d->type != KVB_LAYER_PROJECTION_DEPTH) {
			continue;
		}
		for (uint32_t v = 0; v < d->view_count && v < KVB_MAX_VIEWS; v++) {
			const kvb_rect *r = &d->proj.v[v].sub.rect;
			// The shared counter is read and bumped atomically, and every checked view counts
			// whether logged or not; once 8 are counted the report stops.
			const int32_t n = __atomic_load_n(events, __ATOMIC_RELAXED);
			if (n >= 8) {
				return;
			}
			const bool match = (uint32_t)r->w == view_width && (uint32_t)r->h == view_height;
			// OK lines appear only while fewer than 3 views have been counted, mismatches only
			// while fewer than 5.
			if (match && n < 3) {
				U_LOG_I("VIEW SIZE OK: view[%u] app_rect=%dx%d matches expected=%ux%u", v, r->w, r->h, view_width,
				        view_height);
			} else if (!match && n < 5) {
				U_LOG_W("VIEW SIZE MISMATCH: view[%u] app_rect=%dx%d expected=%ux%u (legacy=%d)", v, r->w, r->h,
				        view_width, view_height, legacy ? 1 : 0);
			}
			__atomic_fetch_add(events, 1, __ATOMIC_RELAXED);
		}
	}
}

void
comp_native_layer_kinds(const struct comp_layer_accum *layers, bool *out_has_local2d, bool *out_has_zone3d)
{
	bool local2d = false;
	bool zone3d = false;
	const uint32_t count = layer_count_of(layers);
	for (uint32_t i = 0; i < count; i++) {
		const uint32_t type = layers->layers[i].data.type;
		// Both flags are searched over the whole clamped list; either output may be null.
		local2d = local2d || type == KVB_LAYER_LOCAL_2D;
		zone3d = zone3d || type == KVB_LAYER_ZONE_3D;
	}
	if (out_has_local2d != NULL) {
		*out_has_local2d = local2d;
	}
	if (out_has_zone3d != NULL) {
		*out_has_zone3d = zone3d;
	}
}

struct comp_native_region
comp_native_canvas_region(const struct comp_layer_accum *layers,
                          bool authored_mask_active,
                          uint32_t client_width,
                          uint32_t client_height)
{
	bool local2d = false;
	bool zone3d = false;
	comp_native_layer_kinds(layers, &local2d, &zone3d);
	// A region is given only when something needs the canvas and the client has size; it is then
	// the whole client from (0, 0).
	if (!(local2d || zone3d || authored_mask_active) || client_width == 0 || client_height == 0) {
		return (struct comp_native_region){0};
	}
	return (struct comp_native_region){true, 0, 0, client_width, client_height};
}

uint64_t
comp_native_geometry_signature(const struct comp_native_layout *layout,
                               const struct comp_native_region *region,
                               bool zero_copy)
{
	// Each field is hashed in turn, so a change in layout, region or zero-copy choice gives a new
	// key; an invalid region still hashes its fields.
	uint64_t hash = COMP_NATIVE_FNV_SEED;
	hash = fnv_u64(hash, layout->view_width);
	hash = fnv_u64(hash, layout->view_height);
	hash = fnv_u64(hash, layout->tile_columns);
	hash = fnv_u64(hash, layout->tile_rows);
	hash = fnv_u64(hash, region->valid ? 1 : 0);
	hash = fnv_u64(hash, (uint64_t)(int64_t)region->x);
	hash = fnv_u64(hash, (uint64_t)(int64_t)region->y);
	hash = fnv_u64(hash, region->width);
	hash = fnv_u64(hash, region->height);
	hash = fnv_u64(hash, zero_copy ? 1 : 0);
	return hash;
}

/*
 *
 * Timing.
 *
 */

int64_t
comp_native_frame_period_ns(float refresh_hz)
{
	// Zero, negative or NaN rates fall back to 60 Hz, about 16.67 ms; 144 Hz gives about 6.94 ms.
	const float rate = refresh_hz > 0.0f ? refresh_hz : 60.0f;
	return (int64_t)(1e9f / rate);
}

int64_t
comp_native_predict_display_ns(int64_t now_ns, int64_t horizon_ns, int64_t period_ns, int64_t last_ns)
{
	// Now plus the horizon, or two periods ahead when there is none.
	int64_t display = horizon_ns > 0 ? now_ns + horizon_ns : now_ns + 2 * period_ns;
	// Keeps predictions strictly increasing: a time at or before the last one becomes last + 1.
	if (display <= last_ns) {
		display = last_ns + 1;
	}
	return display;
}

int64_t
comp_native_pace_frame_ns(int64_t now_ns, int64_t period_ns, int64_t *io_next_ns)
{
	// The sleep is clamped to 0 to one period, and the next target follows from now rather than
	// the old target, so a late frame does not make later ones hurry: 10 ms early with a 16 ms
	// period sleeps 10 and aims 26 ms ahead; late sleeps 0 and aims one period ahead.
	int64_t sleep = *io_next_ns - now_ns;
	if (sleep < 0 || period_ns <= 0) {
		sleep = 0;
	} else if (sleep > period_ns) {
		sleep = period_ns;
	}
	*io_next_ns = now_ns + sleep + (period_ns > 0 ? period_ns : 0);
	return sleep;
}

bool
comp_native_refresh_rate_usable(double refresh_hz)
{
	// Rates under 2 Hz, 0 and NaN included, are refused.
	return refresh_hz >= 2.0;
}

uint64_t
comp_native_repaint_period_ns(float refresh_hz)
{
	// Unlike the frame period, this falls back to 60 Hz at or below 1 Hz.
	const double rate = refresh_hz > 1.0f ? (double)refresh_hz : 60.0;
	return (uint64_t)(1e9 / rate);
}

uint32_t
comp_native_repaint_sleep_ms(uint64_t period_ns, bool partition_engaged)
{
	// A quarter of the period, or a twelfth with the partition engaged, in whole milliseconds: 60
	// Hz gives 4 ms, or 1 ms.
	const uint64_t sleep_ns = period_ns / (partition_engaged ? 12 : 4);
	return (uint32_t)(sleep_ns / 1000000);
}

/*
 *
 * Panel metrics.
 *
 */

bool
comp_native_window_metrics(const struct comp_native_panel *panel,
                           uint32_t client_width,
                           uint32_t client_height,
                           int32_t client_screen_x,
                           int32_t client_screen_y,
                           kvb_dp_window_metrics *out_metrics)
{
	*out_metrics = (kvb_dp_window_metrics){0};
	// The output is cleared before this test, so a refused call leaves valid at 0.
	if (panel->pixel_width == 0 || panel->pixel_height == 0 || !(panel->width_m > 0.0f) ||
	    !(panel->height_m > 0.0f) || client_width == 0 || client_height == 0) {
		return false;
	}
	// Metres per pixel on each axis, in double.
	const double mpp_x = (double)panel->width_m / (double)panel->pixel_width;
	const double mpp_y = (double)panel->height_m / (double)panel->pixel_height;
	kvb_dp_window_metrics *m = out_metrics;
	m->display_width_m = panel->width_m;
	m->display_height_m = panel->height_m;
	m->display_pixel_width = panel->pixel_width;
	m->display_pixel_height = panel->pixel_height;
	m->display_screen_left = panel->origin_x;
	m->display_screen_top = panel->origin_y;
	m->window_pixel_width = client_width;
	m->window_pixel_height = client_height;
	m->window_screen_left = client_screen_x;
	m->window_screen_top = client_screen_y;
	m->window_width_m = (float)(client_width * mpp_x);
	m->window_height_m = (float)(client_height * mpp_y);
	// The window centre minus the panel centre, in panel pixels.
	const double cx = (double)client_screen_x - panel->origin_x + client_width / 2.0 - panel->pixel_width / 2.0;
	const double cy = (double)client_screen_y - panel->origin_y + client_height / 2.0 - panel->pixel_height / 2.0;
	m->window_center_offset_x_m = (float)(cx * mpp_x);
	// Negated so up is positive, screen y growing downward: on a 3840 x 2160 panel at (0, 0), a
	// 1920 x 1080 window at (0, 0) is 540 pixels above centre and gets a positive y offset.
	m->window_center_offset_y_m = (float)(-cy * mpp_y);
	m->valid = 1;
	return true;
}

/*
 *
 * Capture.
 *
 */

bool
comp_native_capture_due(const struct u_atlas_capture_order *order,
                        enum comp_native_capture_point point,
                        bool zero_copy_serves_any)
{
	// No order, or an order not requested, means no capture at any point.
	if (order == NULL || !order->requested) {
		return false;
	}
	// A projection order is taken right after projection, others at the end of the frame; the
	// zero-copy path serves non-projection orders, and projection ones only when it serves any.
	const bool projection = order->projection == U_ATLAS_CAPTURE_PROJECTION;
	switch (point) {
	case COMP_NATIVE_CAPTURE_AFTER_PROJECTION: return projection;
	case COMP_NATIVE_CAPTURE_END_OF_FRAME: return !projection;
	case COMP_NATIVE_CAPTURE_ZERO_COPY: return zero_copy_serves_any || !projection;
	}
	// Reached only for a value outside the enum.
	return false;
}

bool
comp_native_capture_layout(const struct comp_native_layout *frame,
                           uint32_t renderer_view_width,
                           uint32_t renderer_view_height,
                           uint32_t renderer_columns,
                           uint32_t renderer_rows,
                           struct comp_native_layout *out_layout)
{
	// The frame's layout is used only when it has views and both view sides.
	if (frame != NULL && frame->view_count != 0 && frame->view_width != 0 && frame->view_height != 0) {
		*out_layout = *frame;
		return true;
	}
	*out_layout = (struct comp_native_layout){
	    .view_count = 0,
	    .tile_columns = max_u32(renderer_columns, 1),
	    .tile_rows = max_u32(renderer_rows, 1),
	    .view_width = renderer_view_width,
	    .view_height = renderer_view_height,
	};
	// Otherwise the renderer's grid with view count 0, and success only when both renderer sides
	// are known.
	return renderer_view_width != 0 && renderer_view_height != 0;
}

bool
comp_native_content_size(const struct comp_native_layout *layout, uint32_t *out_width, uint32_t *out_height)
{
	// Any zero side or count means no content size, and nothing is written.
	if (layout->tile_columns == 0 || layout->tile_rows == 0 || layout->view_width == 0 ||
	    layout->view_height == 0) {
		return false;
	}
	*out_width = layout->tile_columns * layout->view_width;
	*out_height = layout->tile_rows * layout->view_height;
	return true;
}

void
comp_native_rgba8_make_opaque(uint8_t *pixels, size_t pixel_count)
{
	// Assumes 4 bytes per pixel with alpha fourth; the colour bytes are untouched.
	for (size_t i = 0; i < pixel_count; i++) {
		pixels[i * 4 + 3] = 255;
	}
}

// Source coordinate of output index i (see the header), as whole part and
// fraction.
static void
source_position(uint32_t i, uint32_t src_size, uint32_t dst_size, uint32_t *out_i0, uint32_t *out_i1, double *out_t)
{
	double pos = 0.0;
	if (dst_size >= 2 && src_size >= 1) {
		// Corner-aligned, so the first and last outputs land on the first and last source pixels:
		// source 4, output 7, index 3 maps to 1.5, between pixels 1 and 2 at weight 0.5. A
		// one-pixel output samples position 0.
		pos = (double)i * (double)(src_size - 1) / (double)(dst_size - 1);
	}
	uint32_t i0 = (uint32_t)pos;
	// Keeps the index inside the source against round-off at the last pixel.
	if (src_size == 0 || i0 > src_size - 1) {
		i0 = src_size == 0 ? 0 : src_size - 1;
	}
	// At the last pixel both neighbours are the same pixel.
	const uint32_t i1 = i0 + 1 < src_size ? i0 + 1 : i0;
	*out_i0 = i0;
	*out_i1 = i1;
	*out_t = pos - (double)i0;
}

void
comp_native_rgba8_resample(const uint8_t *src,
                           uint32_t src_width,
                           uint32_t src_height,
                           uint8_t *dst,
                           uint32_t dst_width,
                           uint32_t dst_height)
{
	// An empty source leaves dst unwritten.
	if (src_width == 0 || src_height == 0) {
		return;
	}
	for (uint32_t y = 0; y < dst_height; y++) {
		uint32_t y0, y1;
		double ty;
		source_position(y, src_height, dst_height, &y0, &y1, &ty);
		for (uint32_t x = 0; x < dst_width; x++) {
			uint32_t x0, x1;
			double tx;
			source_position(x, src_width, dst_width, &x0, &x1, &tx);
			// Both images are tightly packed rows of width x 4 bytes.
			const uint8_t *p00 = src + ((size_t)y0 * src_width + x0) * 4;
			const uint8_t *p01 = src + ((size_t)y0 * src_width + x1) * 4;
			const uint8_t *p10 = src + ((size_t)y1 * src_width + x0) * 4;
			const uint8_t *p11 = src + ((size_t)y1 * src_width + x1) * 4;
			uint8_t *out = dst + ((size_t)y * dst_width + x) * 4;
			for (int c = 0; c < 4; c++) {
				const double top = p00[c] + (p01[c] - p00[c]) * tx;
				const double bottom = p10[c] + (p11[c] - p10[c]) * tx;
				const double v = top + (bottom - top) * ty;
				// Bilinear per channel, rounded to nearest.
				out[c] = (uint8_t)(v + 0.5);
			}
		}
	}
}

bool
comp_native_temp_png_path(const char *temp, const char *stem, const char *kind, char *out_path, size_t out_size)
{
	if (temp == NULL || temp[0] == '\0' || out_size == 0) {
		return false;
	}
	// Joined with backslashes.
	const int n = snprintf(out_path, out_size, "%s\\%s_%s.png", temp, stem, kind);
	if (n < 0 || (size_t)n >= out_size) {
		// A truncated path is emptied and refused.
		out_path[0] = '\0';
		return false;
	}
	return true;
}

/*
 *
 * Zone frames on a display processor without local zones.
 *
 */

bool
comp_native_zones_force_3d_step(bool has_zone3d, bool *io_forced, comp_native_zone_support_fn supported, void *ctx)
{
	// A frame without zone layers clears the forced state, so the next zone frame is checked
	// again.
	if (!has_zone3d) {
		*io_forced = false;
		return false;
	}
	// Already forced, or the display processor supports local zones: no new step.
	if (*io_forced || (supported != NULL && supported(ctx))) {
		return false;
	}
	*io_forced = true;
	// True only on the frame that switches to forced 3D; later zone frames return false until a
	// frame without zones resets it.
	return true;
}
