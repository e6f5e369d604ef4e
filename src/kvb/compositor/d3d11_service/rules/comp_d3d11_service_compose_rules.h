// The workspace compose's and the empty-workspace screen's geometry without
// a device: a window seen from one eye, the source tile of a view, the
// colour model, the loading spinner, window edges, overlays, the cursor's
// parallax and the empty screen's layout. Sizes and times come from the
// caller, so table tests pin every rule.
#pragma once

#include "comp_d3d11_service_pipeline_rules.h"
#include "kvb_compiler.h"
#include "kvb_defines.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The panel of a round; sizes that are not positive read as 3840 x 2160
// pixels and 0.7 x 0.394 m (all four together).
struct svc_compose_panel
{
	uint32_t w_px, h_px;
	float w_m, h_m;
};

struct svc_compose_panel
svc_compose_panel_or_default(uint32_t w_px, uint32_t h_px, float w_m, float h_m);

// A window (centre x, y, z and size in metres) as one eye sees it on the
// panel, in panel pixels: off the panel plane it is scaled about the eye by
// eye z / (eye z - z), the denominator kept at least 0.001 m in magnitude
// with its sign.
struct svc_rect_i
svc_compose_eye_rect(float x, float y, float z, float w, float h, kvb_vec3 eye, struct svc_compose_panel panel);

// Where one view tile g of the combined atlas reads a window from: the eye
// that sees it and the source tile's origin in the window's texture.
struct svc_compose_tile
{
	uint32_t column, row; // of the combined atlas
	uint32_t eye;         // 0 or 1
	uint32_t src_x, src_y;
};

// columns: of the combined atlas; client columns and rows: of the window's
// atlas; stride: the size of one tile of the window's atlas (its views sit
// in the top-left corner of their tiles, so a view smaller than its tile
// still starts at the tile's origin). With the curtain on (or a captured
// window) every tile reads the first view; under the curtain also with the
// first eye. A tile beyond the window's own tiles repeats its first.
struct svc_compose_tile
svc_compose_source_tile(uint32_t g,
                        uint32_t columns,
                        uint32_t client_columns,
                        uint32_t client_rows,
                        uint32_t stride_w,
                        uint32_t stride_h,
                        bool curtain,
                        bool capture);

// The colour model: linear (model B) when the display processor answers
// LINEAR (1) or EITHER (2), more than one window is visible and every one of
// them is an honest-sRGB client; caps -1: the processor does not answer.
bool
svc_compose_linear_model(int32_t dp_caps, uint32_t visible, uint32_t honest_srgb);

// Whether chrome, overlays and the cursor are sampled from private copies
// for this value of HVN_COMPOSE_FROM_COPY: only when it begins with '1'.
bool
svc_compose_from_copy_for(const char *value);

// "EITHER", "LINEAR", "ENCODED" (anything else).
const char *
svc_compose_caps_name(int32_t dp_caps);

// A client window shows the spinner until its first frame and for 3 s after.
bool
svc_compose_spinning(bool has_content, int64_t first_content_ns, int64_t now_ns);

// The grey of spinner dot k (0..7) at a time into the spin: the head dot
// advances 4 positions a second; dots behind it fade 1.0, 0.75, 0.55, 0.4,
// then 0.3.
float
svc_compose_spinner_grey(int64_t since_ns, uint32_t k);

// One spinner dot's square (top-left, size) around the centre of a
// destination rectangle.
void
svc_compose_spinner_dot(float dst_x, float dst_y, float dst_w, float dst_h, uint32_t k, float out_xy[2], float *out_size);

// A window's rounded corners and feathered edge: with a style (radius in
// metres at 0, feather in metres at 1) the negated radius (0 when not
// positive) and the feather as a fraction of the window's height in metres
// (at most the radius when one is set); without one radius -0.05 and a
// 2-pixel feather (at most 0.05) of the destination height.
void
svc_compose_window_edges(bool style_set,
                         const float style[8],
                         float window_h_m,
                         float dst_h_px,
                         float *out_radius,
                         float *out_feather);

// A workspace overlay's rectangle in one tile: its size in metres over the
// panel's (0.7 x 0.392 m when unknown) times the view size, placed at the
// view size times its anchor less its size times its pivot.
void
svc_compose_overlay_rect(float width_m,
                         float height_m,
                         float anchor_x,
                         float anchor_y,
                         float pivot_x,
                         float pivot_y,
                         float panel_w_m,
                         float panel_h_m,
                         uint32_t view_w,
                         uint32_t view_h,
                         float out_rect[4]);

// The cursor's horizontal parallax in tile pixels for a cursor depth (in
// metres in front of the panel): 0 unless the eyes' mean z is beyond
// depth + 0.001.
float
svc_compose_cursor_parallax_px(kvb_vec3 eye0, kvb_vec3 eye1, float depth, float panel_w_m, uint32_t view_w);

// A window's chrome strip from the controller's layout: its centre offset
// (layout position x, y, z) from the window's centre, raised by half the
// window's height when anchored to its top; its width a fraction of the
// window's when the fraction is positive, else in metres; turned with the
// window when attached to it, else facing the viewer. depth: how far in
// front of the window's surface its depth test puts it (0.001 when the
// layout gives none).
struct svc_compose_chrome
{
	kvb_pose pose;
	float width_m, height_m;
	float depth;
};

struct svc_compose_chrome
svc_compose_chrome_place(kvb_pose window,
                         float window_w_m,
                         float window_h_m,
                         const float layout_pose[7],
                         float width_m,
                         float width_fraction,
                         float height_m,
                         float depth_offset,
                         bool top_anchor,
                         bool attached);

/*
 * The empty-workspace screen.
 */

#define SVC_EMPTY_SCREEN_TEXT "No windows open"

// Where the logo and the line go in tile (column, row) and how far the
// depth effect shifts and blurs them.
struct svc_empty_layout
{
	float text_h;      // 3 x cell height
	float logo_w, logo_h;
	float logo_x, logo_y;   // atlas pixels
	float text_x, text_y;   // start of the line, atlas pixels
	float text_w;           // the line's width
	float offset;           // depth effect's horizontal shift
	float blur;             // depth effect's blur amount, pixels
};

// advance: the font atlas's 96 glyph advances; logo sizes 0: no logo.
struct svc_empty_layout
svc_empty_screen_layout(uint32_t column,
                        uint32_t row,
                        uint32_t view_w,
                        uint32_t view_h,
                        uint32_t cell_h,
                        const float advance[96],
                        uint32_t logo_px_w,
                        uint32_t logo_px_h,
                        bool depth_effect);

// A character's source column in the font atlas (characters outside 32..126
// read as '?'): the sum of the advances before it, and its own.
void
svc_empty_glyph_source(const float advance[96], char ch, float *out_x, float *out_w);

KVB_EXTERN_C_END
