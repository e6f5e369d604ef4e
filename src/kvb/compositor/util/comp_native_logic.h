// The rules the D3D11, D3D12 and OpenGL native compositors share, as pure
// functions over plain records: DXGI format families, the atlas tile layout
// and the view-size rules, default eye positions, the zero-copy test, the
// zone and Local-2D mask rules, the zones' forced-3D step, FNV-1a content keys, frame-timing and repaint
// tick arithmetic, panel metrics and the capture rules.
//
// Nothing here touches a graphics API, reads an option or logs: the callers
// read their options once, log their own lines and hand the values in. Where
// one compositor departs from the common rule, a parameter selects the
// departure and its comment names the compositor.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct comp_layer_accum;
struct comp_rear_budget_rectf;
struct u_atlas_capture_order;

/*
 *
 * DXGI formats (values of DXGI_FORMAT).
 *
 */

// The DXGI format of a swapchain request (the application's format value,
// DXGI or Vulkan): DXGI 10, 11, 24, 28, 29, 40, 45, 55, 87 and 91 as they
// are; Vulkan 37 -> 28, 43 -> 29, 44 -> 87, 50 -> 91, 64 -> 24, 97 -> 10,
// 100 -> 41, 129 -> 45, 130 -> 40; anything else 28 with *out_known false
// (the caller logs its "Unknown format" warning). out_known may be null.
uint32_t
kvb_format_to_dxgi(int64_t format, bool *out_known);

// The typed member a shader-resource view of a format's family uses: 1 -> 2,
// 9 -> 10, 19 -> 21, 23 -> 24, 27/28/29 -> 28, 33 -> 34, 39 -> 41,
// 44 -> 46, 48 -> 49, 53 -> 56, 60 -> 61, 87/90/91 -> 87, 92 -> 88; other
// formats unchanged (sRGB members become their UNORM member).
uint32_t
dxgi_format_to_typed_view(uint32_t format);

// True for the sRGB formats 29, 91 and 93.
bool
comp_native_dxgi_is_srgb(uint32_t format);

// The UNORM sibling of the two sRGB colour formats (29 -> 28, 91 -> 87);
// other formats unchanged.
uint32_t
comp_native_dxgi_unorm_sibling(uint32_t format);

// Bytes per pixel for copy accounting: 8 for 10, 11, 13 and 20; 2 for 55;
// 1 for 61; else 4.
uint32_t
comp_native_dxgi_bytes_per_pixel(uint32_t format);

/*
 *
 * Atlas tile layout and view sizes.
 *
 */

#define COMP_NATIVE_MAX_VIEWS 8

// Output size when the panel's pixel size is unknown (D3D11 and D3D12; the
// OpenGL compositor assumes 2560 x 1440 without a head, its own rule).
#define COMP_NATIVE_DEFAULT_OUTPUT_WIDTH 1920
#define COMP_NATIVE_DEFAULT_OUTPUT_HEIGHT 1080

// A frame's view layout: view count 1..8, the tile grid and one view's size
// in pixels. The mono layout is {1, 1, 1, whole grid width, whole grid
// height}.
struct comp_native_layout
{
	uint32_t view_count;
	uint32_t tile_columns;
	uint32_t tile_rows;
	uint32_t view_width;
	uint32_t view_height;
};

// How tile rows are counted: from the top (D3D11, D3D12) or from the bottom
// (OpenGL, whose framebuffer rows go up).
enum comp_native_row_order
{
	COMP_NATIVE_ROWS_TOP_DOWN = 0,
	COMP_NATIVE_ROWS_BOTTOM_UP = 1,
};

// A rectangle in fractional pixels (viewports).
struct comp_native_frect
{
	float x;
	float y;
	float w;
	float h;
};

// The head's current rendering mode, or null without a head, a display part
// or when the current index is not below the mode count.
const kvb_rendering_mode *
comp_native_active_mode(const kvb_device *xdev);

// The tile grid a renderer starts with: the current mode's columns and rows;
// 0 columns (or no mode) gives 2, 0 rows gives 1.
void
comp_native_tile_grid(const kvb_device *xdev, uint32_t *out_columns, uint32_t *out_rows);

// The frame's layout from the accumulated layers and the renderer's grid and
// view size: tiles = max(columns, 1) x max(rows, 1); the view count of the
// first projection, projection-with-depth or zone-3D layer (0 counts as 1),
// else the tile count, limited to the tile count; a count of 1 gives the
// mono layout, above 8 gives 8.
void
comp_native_frame_layout(const struct comp_layer_accum *layers,
                         uint32_t columns,
                         uint32_t rows,
                         uint32_t view_width,
                         uint32_t view_height,
                         struct comp_native_layout *out_layout);

// Top-left corner of view tile i in the atlas: column i mod columns, row
// i / columns, counted as rows says (bottom-up rows: row r lies at
// (rows - 1 - r) x view height).
void
comp_native_tile_origin(const struct comp_native_layout *layout,
                        uint32_t index,
                        enum comp_native_row_order rows,
                        int32_t *out_x,
                        int32_t *out_y);

// The viewport of view tile i (rows from the top): for the mono layout
// (0, 0, min(target width, view width), min(target height, tex_h)), else the
// tile itself.
struct comp_native_frect
comp_native_view_viewport(const struct comp_native_layout *layout,
                          uint32_t index,
                          uint32_t target_width,
                          uint32_t target_height,
                          uint32_t tex_h);

// A zone-3D layer's window rectangle placed in a view tile: scaled by tile
// size / window size per axis and offset by the tile's origin; with
// bottom-up rows (OpenGL) y is measured from the window's bottom edge.
// False (nothing to draw) when the window size is 0 or a scaled side is not
// positive.
bool
comp_native_zone_rect_in_tile(const kvb_rect *zone,
                              const struct comp_native_frect *tile,
                              uint32_t window_width,
                              uint32_t window_height,
                              enum comp_native_row_order rows,
                              struct comp_native_frect *out_rect);

// Height of the atlas area in use: max(view height x rows, target height).
// The D3D12 renderer passes a target height of 0 (its area is exactly the
// grid).
uint32_t
comp_native_atlas_tex_h(uint32_t view_height, uint32_t rows, uint32_t target_height);

// A new tile grid keeps the atlas's size: unless the view size is locked
// (legacy sessions), view width = old columns x width / new columns when
// both column counts are non-zero, likewise the height with the rows.
void
comp_native_view_size_for_grid(uint32_t old_columns,
                               uint32_t old_rows,
                               uint32_t new_columns,
                               uint32_t new_rows,
                               bool locked,
                               uint32_t *io_view_width,
                               uint32_t *io_view_height);

// Smallest view side a renderer accepts.
#define COMP_NATIVE_MIN_VIEW_SIDE 64

// What a renderer resize needs (grow-only atlas).
struct comp_native_atlas_plan
{
	bool reallocate;    // the current atlas does not cover the need
	uint32_t view_width;  // raised to at least 64
	uint32_t view_height; // raised to at least 64
	uint32_t tex_h;       // comp_native_atlas_tex_h of the raised size
	uint32_t alloc_width;  // the atlas size after the resize
	uint32_t alloc_height;
};

// Resize rule: view sides raised to 64; needed = view width x columns by
// tex_h. An existing atlas of alloc_width x alloc_height that covers the
// need is kept; otherwise the new allocation is the need grown to at least
// the old allocation (the atlas never shrinks).
void
comp_native_atlas_fit(bool have_atlas,
                      uint32_t alloc_width,
                      uint32_t alloc_height,
                      uint32_t view_width,
                      uint32_t view_height,
                      uint32_t columns,
                      uint32_t rows,
                      uint32_t target_height,
                      struct comp_native_atlas_plan *out_fit);

// Per-view size a rendering mode asks for in a frame. False (keep the
// current size) when the mode is null or has no view width. With
// use_region, the region size (the canvas or client size) times the mode's
// view scale per axis; otherwise the mode's view size, or, with
// scale_output and a non-zero output size, the output size times the view
// scale. A product that truncates to 0 falls back to the region or output
// dimension. (D3D11 and D3D12 use the region when the canvas is valid and
// scale the output when they do not own the window; OpenGL uses the client
// size when it does not own the window or the frame has zone-3D layers.)
bool
comp_native_view_size_from_mode(const kvb_rendering_mode *mode,
                                bool use_region,
                                uint32_t region_width,
                                uint32_t region_height,
                                bool scale_output,
                                uint32_t output_width,
                                uint32_t output_height,
                                uint32_t *out_view_width,
                                uint32_t *out_view_height);

// Per-view size at creation from the display processor's panel pixels:
// scale = min(1, output width / panel width, output height / panel height);
// view = (panel width / 2 x scale, panel height x scale), truncated. False
// (keep (output width / 2, output height)) when a panel side is 0.
bool
comp_native_view_size_from_panel(uint32_t panel_width,
                                 uint32_t panel_height,
                                 uint32_t output_width,
                                 uint32_t output_height,
                                 uint32_t *out_view_width,
                                 uint32_t *out_view_height,
                                 float *out_scale);

// Output size from the panel's pixel size: 1920 x 1080 when either side
// is 0.
void
comp_native_output_size(uint32_t panel_width, uint32_t panel_height, uint32_t *out_width, uint32_t *out_height);

// Key of a layout for change detection: ((columns << 20) | rows) << 20 |
// view count.
uint64_t
comp_native_layout_key(const struct comp_native_layout *layout);

/*
 *
 * Eye positions.
 *
 */

// Default viewer distance and half the eye separation, metres.
#define COMP_NATIVE_EYE_Z_M 0.6f
#define COMP_NATIVE_EYE_HALF_IPD_M 0.032f

// Default positions when the display processor gives none: one eye at
// (0, 0, 0.6) for a one-view mode, else two at (-0.032, 0, 0.6) and
// (0.032, 0, 0.6). Marked not valid (they are not tracked). The OpenGL
// HUD's fallback puts its two eyes at the nominal viewer's y and z instead.
void
comp_native_eyes_default(uint32_t mode_view_count, kvb_eye_positions *out_eyes);

// The eyes a frame renders with: the display processor's record when it is
// non-null and valid, else the defaults for the mode's view count (2 without
// a mode); then the count is limited to the mode's view count and to 8.
void
comp_native_eyes_resolve(const kvb_eye_positions *from_dp,
                         const kvb_rendering_mode *mode,
                         kvb_eye_positions *out_eyes);

/*
 *
 * Zero copy: the application's image taken as the atlas.
 *
 */

enum comp_native_zc_verdict
{
	COMP_NATIVE_ZC_OK = 0,
	COMP_NATIVE_ZC_SPLIT,              // weaving moved to another adapter
	COMP_NATIVE_ZC_NOT_ONE_LAYER,      // the frame has not exactly one layer
	COMP_NATIVE_ZC_NOT_PROJECTION,     // the layer is not a projection layer
	COMP_NATIVE_ZC_NO_MODE,            // no current mode with 1..8 views and a grid
	COMP_NATIVE_ZC_TOO_FEW_VIEWS,      // the layer has fewer views than the mode
	COMP_NATIVE_ZC_VIEWS_DIFFER,       // views use other swapchains, images or slices
	COMP_NATIVE_ZC_NOT_TILED,          // a view's rectangle is not its mode tile
	COMP_NATIVE_ZC_NO_IMAGE,           // the swapchain or its image is missing
	COMP_NATIVE_ZC_SIZE,               // the image is not the mode's atlas size
	COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE, // a UNORM image owes the sRGB encode
	COMP_NATIVE_ZC_NEEDS_DRAW,         // the layer is tinted, or upside down for these rows
};

// What the zero-copy test needs to know of the one swapchain image.
struct comp_native_zc_image
{
	bool exists;
	uint32_t width;
	uint32_t height;
	bool srgb;
};

// Fills *out for the image of a swapchain; the compositor's own accessors
// answer.
typedef void (*comp_native_zc_describe_fn)(void *ctx,
                                           kvb_swapchain *xsc,
                                           uint32_t image_index,
                                           struct comp_native_zc_image *out);

// The zero-copy test: exactly one layer, of kind projection or projection
// with depth; the current mode has n views, 1 <= n <= 8, and a grid; the
// layer has at least n views; all n use the same swapchain and image index
// with array index 0; view i's rectangle is exactly the mode's tile i (rows
// counted as rows says: OpenGL counts from the bottom); the image exists and
// is the mode's atlas size; and, unless color_legacy, the image is sRGB.
// A layer with its own colour scale and bias, or a flip_y layer with rows
// from the top, is refused (COMP_NATIVE_ZC_NEEDS_DRAW): handing its image
// on untouched would drop the tint or show it upside down.
// COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE comes only when every other test passed,
// so the caller's once-per-process warning names a real refusal. describe is
// called only for a layer that passed the geometric tests.
enum comp_native_zc_verdict
comp_native_zero_copy_check(const struct comp_layer_accum *layers,
                            const kvb_rendering_mode *mode,
                            bool split_active,
                            bool color_legacy,
                            enum comp_native_row_order rows,
                            comp_native_zc_describe_fn describe,
                            void *ctx);

// "ok", "split", "not_one_layer", "not_projection", "no_mode",
// "too_few_views", "views_differ", "not_tiled", "no_image", "size",
// "color_needs_encode".
const char *
comp_native_zc_verdict_string(enum comp_native_zc_verdict verdict);

/*
 *
 * Zone and Local-2D masks. A mask is R8 over the window's client area:
 * 1 woven 3D, 0 flat 2D. Each API builds one by clearing rectangles; the
 * rules below emit those clears in order (rows from the top; OpenGL flips
 * each rectangle with comp_native_rect_flip_rows).
 *
 */

#define COMP_NATIVE_MAX_MASK_RECTS 128
#define COMP_NATIVE_MAX_FEATHER_STEPS 32

// Index of the first projection or projection-with-depth layer, -1 when
// none.
int32_t
comp_native_first_projection_index(const struct comp_layer_accum *layers);

// Window rectangles of the Local-2D layers after (over) or before (!over)
// the first projection layer; first_projection -1 selects all of them as
// over (no projection layer, or a frame with zone-3D layers). At most max;
// returns the count.
uint32_t
comp_native_local2d_rects(const struct comp_layer_accum *layers,
                          int32_t first_projection,
                          bool over,
                          kvb_rect *out_rects,
                          uint32_t max);

// Zone rectangles and feather widths (pixels) of the zone-3D layers in
// submission order, at most max; out_feathers may be null.
uint32_t
comp_native_zone_rects(const struct comp_layer_accum *layers,
                       kvb_rect *out_rects,
                       float *out_feathers,
                       uint32_t max);

// Clips r to [0, width) x [0, height); false when r or the result is empty.
bool
comp_native_clip_rect(const kvb_rect *r, uint32_t width, uint32_t height, kvb_rect *out);

// The running bounding box of window rectangles (empty ones add nothing).
struct comp_native_bounds
{
	bool any;
	int64_t x0, y0, x1, y1;
};

void
comp_native_bounds_add(struct comp_native_bounds *b, const kvb_rect *r);

// The box clipped to [0, width) x [0, height); false when nothing was added
// or nothing is left.
bool
comp_native_bounds_clip(const struct comp_native_bounds *b, uint32_t width, uint32_t height, kvb_rect *out);

// The same rectangle with rows counted from the bottom of a surface of
// height rows.
kvb_rect
comp_native_rect_flip_rows(const kvb_rect *r, uint32_t height);

// One clear of a mask: rect (clipped, never empty) to value.
typedef void (*comp_native_mask_fill_fn)(void *ctx, const kvb_rect *rect, float value);

// Implicit mask (Local-2D holes): the whole mask to 1, then each clipped
// rectangle to 0. Nothing for a zero size or count.
void
comp_native_implicit_mask_fills(
    const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height, comp_native_mask_fill_fn fill, void *ctx);

// Binary wish mask (zone-3D rectangles): the whole mask to 0, then each
// clipped rectangle to 1. Nothing for a zero size; a count of 0 gives an
// all-2D mask (the tier-2 authoring rule).
void
comp_native_wish_mask_fills(
    const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height, comp_native_mask_fill_fn fill, void *ctx);

// Feather steps of a zone: f <= 0 gives 1 step of 0 pixels; else
// n = round(f / 2) steps of 2 pixels (at least 1), and above 32 steps,
// 32 steps of round(f / 32) pixels.
void
comp_native_feather_steps(float feather, uint32_t *out_steps, uint32_t *out_step_px);

// Feather mask (composite only; the display processor gets the binary wish
// mask): the whole mask to 0, then per rectangle with its feather, for
// k = 1..n, the rectangle shrunk on every side by min(k x step,
// max((min(rect width, rect height) - 1) / 2, 0)) and clipped, to k / n.
void
comp_native_feather_mask_fills(const kvb_rect *rects,
                               const float *feathers,
                               uint32_t count,
                               uint32_t width,
                               uint32_t height,
                               comp_native_mask_fill_fn fill,
                               void *ctx);

// The inputs a derived mask was last built from; it is rebuilt only when
// they change.
struct comp_native_mask_key
{
	uint32_t width;
	uint32_t height;
	uint32_t count;
	kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
	float feathers[COMP_NATIVE_MAX_MASK_RECTS];
};

enum comp_native_mask_change
{
	COMP_NATIVE_MASK_SAME = 0,
	COMP_NATIVE_MASK_SIZE_CHANGED,  // the textures must be made again
	COMP_NATIVE_MASK_COUNT_CHANGED,
	COMP_NATIVE_MASK_RECT_CHANGED,  // *out_first_diff names the rectangle
	COMP_NATIVE_MASK_FEATHER_CHANGED,
};

// Compares the inputs with the key (count limited to 128); feathers may be
// null (binary masks compare no feathers). out_first_diff may be null.
enum comp_native_mask_change
comp_native_mask_key_compare(const struct comp_native_mask_key *key,
                             const kvb_rect *rects,
                             const float *feathers,
                             uint32_t count,
                             uint32_t width,
                             uint32_t height,
                             uint32_t *out_first_diff);

// Stores the inputs (count limited to 128; feathers null stores zeros).
void
comp_native_mask_key_store(struct comp_native_mask_key *key,
                           const kvb_rect *rects,
                           const float *feathers,
                           uint32_t count,
                           uint32_t width,
                           uint32_t height);

// Zone rectangles normalised by the client size as {x0, y0, x1, y1} for the
// rear-depth budget; 0 (no rectangles) when a client side is 0. Returns the
// count written (at most max).
uint32_t
comp_native_normalize_rects(const kvb_rect *rects,
                            uint32_t count,
                            uint32_t client_width,
                            uint32_t client_height,
                            struct comp_rear_budget_rectf *out,
                            uint32_t max);

/*
 *
 * FNV-1a content keys.
 *
 */

#define COMP_NATIVE_FNV_SEED 0x14650fb0739d0383ull
#define COMP_NATIVE_FNV_PRIME 0x100000001b3ull

// Folds len bytes into hash (FNV-1a, 64 bits); start from
// COMP_NATIVE_FNV_SEED.
uint64_t
comp_native_fnv1a(uint64_t hash, const void *data, size_t len);

// Content signature of the over (or under) Local-2D layers, selected as in
// comp_native_local2d_rects: FNV-1a over the size and, per selected layer,
// its index, swapchain identity, image index, sub-image, rectangle and
// flags; never 0. *out_union is the union of their rectangles, or
// (0, 0, width, height) when none or empty, clamped to the size.
uint64_t
comp_native_local2d_signature(const struct comp_layer_accum *layers,
                              int32_t first_projection,
                              bool over,
                              uint32_t width,
                              uint32_t height,
                              kvb_rect *out_union);

// Hash of a read-back RGBA8 image: every fourth row and every fourth pixel
// of it, first three bytes of each, FNV-1a from COMP_NATIVE_FNV_SEED.
uint64_t
comp_native_pixel_hash(const uint8_t *pixels, uint32_t width, uint32_t height, uint32_t row_pitch);

// The weave's canvas region.
struct comp_native_region
{
	bool valid;
	int32_t x;
	int32_t y;
	uint32_t width;
	uint32_t height;
};

// Which special layer kinds a frame carries: Local-2D (9) and zone-3D (10).
// Either out pointer may be null.
void
comp_native_layer_kinds(const struct comp_layer_accum *layers, bool *out_has_local2d, bool *out_has_zone3d);

// The view-size report, once per process and bounded: each view (the first
// 8) of each projection layer is compared with the renderer's per-view size.
// The first views that match are logged at INFO while fewer than 3 views
// were reported, mismatches at WARN while fewer than 5 were; after 8
// reported views the report is over. *events is the caller's process-wide
// count of reported views (one per compositor kind).
void
comp_native_view_size_report(const struct comp_layer_accum *layers,
                             uint32_t view_width,
                             uint32_t view_height,
                             bool legacy,
                             int32_t *events);

// The canvas region of a frame (D3D11 and D3D12): valid, at (0, 0) with the
// client size, only when the frame has Local-2D or zone-3D layers or an
// authored zone mask is active, and the client area is not empty; else
// invalid and zero.
struct comp_native_region
comp_native_canvas_region(const struct comp_layer_accum *layers,
                          bool authored_mask_active,
                          uint32_t client_width,
                          uint32_t client_height);

// Geometry signature of a weave: changes whenever the view size, the tile
// grid, the canvas region (or its validity) or the zero-copy flag changes.
uint64_t
comp_native_geometry_signature(const struct comp_native_layout *layout,
                               const struct comp_native_region *region,
                               bool zero_copy);

/*
 *
 * Frame timing and repaint ticks.
 *
 */

// Frame period of the D3D11 and D3D12 frame loops: the integer part of
// 1e9 / rate computed in single precision; a rate that is not positive
// counts as 60 Hz.
int64_t
comp_native_frame_period_ns(float refresh_hz);

// Predicted display time: now + horizon, or now + 2 x period when the
// horizon is not positive; never at or before last (then last + 1). The
// OpenGL compositor predicts one period ahead with its own rule.
int64_t
comp_native_predict_display_ns(int64_t now_ns, int64_t horizon_ns, int64_t period_ns, int64_t last_ns);

// xrWaitFrame's pacing by display time alone: the sleep (ns, 0 for none)
// before the frame at now may start, at most one period; *io_next_ns, the
// earliest start of the frame after it (0 at first), becomes that start +
// period. A loop slower than the display (the render thread held by the
// swapchain image's wait) finds its slot passed and does not sleep; no
// backlog of slots is made up in a burst.
int64_t
comp_native_pace_frame_ns(int64_t now_ns, int64_t period_ns, int64_t *io_next_ns);

// A monitor's reported rate is taken when it is at least 2 Hz.
bool
comp_native_refresh_rate_usable(double refresh_hz);

// The repaint thread's period: 1e9 / rate in double precision, the rate
// taken as 60 Hz when it is not above 1.
uint64_t
comp_native_repaint_period_ns(float refresh_hz);

// The repaint thread's sleep per tick in whole milliseconds (truncated): a
// quarter period, a twelfth while the app frame partition is engaged.
uint32_t
comp_native_repaint_sleep_ms(uint64_t period_ns, bool partition_engaged);

/*
 *
 * Panel metrics.
 *
 */

// The panel as the display processor reports it.
struct comp_native_panel
{
	float width_m;
	float height_m;
	uint32_t pixel_width;
	uint32_t pixel_height;
	int32_t origin_x; // desktop pixels (OpenGL takes the panel at 0, 0)
	int32_t origin_y;
};

// Window metrics of a client area on the panel: the whole record zeroed,
// then panel metres and pixels, panel origin, client size and screen
// origin, window size in metres (client pixels x metres per pixel per
// axis), the window centre's offset from the panel centre in metres
// (x right, y up) and the valid flag. False (record left zeroed) when a
// panel pixel side is 0, a panel metre side not positive or the client
// area empty.
bool
comp_native_window_metrics(const struct comp_native_panel *panel,
                           uint32_t client_width,
                           uint32_t client_height,
                           int32_t client_screen_x,
                           int32_t client_screen_y,
                           kvb_dp_window_metrics *out_metrics);

// Panel size in metres reported without a display processor.
#define COMP_NATIVE_FALLBACK_DISPLAY_WIDTH_M 0.3f
#define COMP_NATIVE_FALLBACK_DISPLAY_HEIGHT_M 0.2f

/*
 *
 * Capture.
 *
 */

// Where in the frame a capture is taken.
enum comp_native_capture_point
{
	COMP_NATIVE_CAPTURE_AFTER_PROJECTION = 0, // composed frame, before window-space layers
	COMP_NATIVE_CAPTURE_END_OF_FRAME = 1,     // after a successful present (or the commit's end)
	COMP_NATIVE_CAPTURE_ZERO_COPY = 2,        // zero-copy frame, from the application's image
};

// Whether a frame's capture order is served at this point: after the
// projection pass a projection-mode order, at the end an atlas-mode order;
// on a zero-copy frame an order of either mode when zero_copy_serves_any
// (D3D11), else only an atlas-mode order (OpenGL keeps a projection-mode
// order pending until a composed frame).
bool
comp_native_capture_due(const struct u_atlas_capture_order *order,
                        enum comp_native_capture_point point,
                        bool zero_copy_serves_any);

// The atlas view layout a capture reads: the frame's layout when its view
// count and view size are non-zero, else the renderer's view size and grid
// (a zero grid side counts as 1). False when the chosen view size is 0.
bool
comp_native_capture_layout(const struct comp_native_layout *frame,
                           uint32_t renderer_view_width,
                           uint32_t renderer_view_height,
                           uint32_t renderer_columns,
                           uint32_t renderer_rows,
                           struct comp_native_layout *out_layout);

// Content size of an atlas layout: columns x view width by rows x view
// height; false when any factor is 0.
bool
comp_native_content_size(const struct comp_native_layout *layout, uint32_t *out_width, uint32_t *out_height);

// Sets every alpha byte of a packed RGBA8 buffer to 255.
void
comp_native_rgba8_make_opaque(uint8_t *pixels, size_t pixel_count);

// Bilinear resample of a packed RGBA8 image per channel: output pixel i
// samples source position i x (source size - 1) / (output size - 1) (0 for
// an output size below 2), results rounded to nearest.
void
comp_native_rgba8_resample(const uint8_t *src,
                           uint32_t src_width,
                           uint32_t src_height,
                           uint8_t *dst,
                           uint32_t dst_width,
                           uint32_t dst_height);

// Path of a woven-frame capture file in the temporary folder:
// "<temp>\<stem>_<kind>.png" (kind "app" or "repaint"). False when temp is
// null or empty or the path does not fit.
bool
comp_native_temp_png_path(const char *temp, const char *stem, const char *kind, char *out_path, size_t out_size);

/*
 *
 * Zone frames on a display processor without local zones.
 *
 */

// Asks whether the display processor shows local zones; called only when
// the answer matters.
typedef bool (*comp_native_zone_support_fn)(void *ctx);

// One frame's step of the zones' forced-3D state (the Vulkan and D3D12
// compositors). A frame with zone-3D layers, while the state is clear, asks
// whether local zones are supported (a NULL question counts as "not
// supported"); when they are not, the state is set and true is returned: the
// caller then asks for 3D on the whole panel, once. Later zone frames ask
// nothing. A frame without zone-3D layers clears the state, so the next zone
// frame asks again.
bool
comp_native_zones_force_3d_step(bool has_zone3d, bool *io_forced, comp_native_zone_support_fn supported, void *ctx);

KVB_EXTERN_C_END
