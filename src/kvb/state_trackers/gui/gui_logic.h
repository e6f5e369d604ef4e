// The decisions of the debug GUI that need no window: scales, the visibility
// of header levels, the range of timing plots, the classes of the curated
// view, texture coordinates and upload parameters. Pure functions.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The GUI scale from the display's diagonal DPI: dpi / 96 within [1, 3]; 1
// when the DPI is not known.
float
gui_scale_from_dpi(bool have_dpi, float diagonal_dpi);

// The "-" and "+" buttons of the image views: the next lower (or higher)
// of 25, 50, 100, 200 and 300 percent; the scale unchanged when there is none.
float
gui_scale_step(float scale_percent, bool up);

// An image edge times scale / 100, cut to whole pixels.
float
gui_scaled_extent(uint32_t pixels, float scale_percent);

/*
 * Header levels: kinds 35 (header), 36 (header begin) and 37 (header end)
 * show or hide the variables after them.
 */

#define GUI_VISIBILITY_LEVELS 256

struct gui_visibility
{
	uint8_t visible[GUI_VISIBILITY_LEVELS];
	uint32_t depth;
};

// Depth 0, level 0 visible: at the start of each root.
void
gui_visibility_reset(struct gui_visibility *v);

bool
gui_visibility_current(const struct gui_visibility *v);

// A header's open state becomes the current level's visibility.
void
gui_visibility_set(struct gui_visibility *v, bool visible);

// Header begin: pushes a level that starts with the parent's visibility and
// returns it (true: draw the header, whose open state then goes through
// gui_visibility_set). At the deepest level the current one is reused.
bool
gui_visibility_push(struct gui_visibility *v);

// Header end: pops the level and returns whether it was visible (then the
// renderer undoes the header's indent). An unmatched end pops nothing and
// returns false.
bool
gui_visibility_pop(struct gui_visibility *v);

/*
 * Timing plots.
 */

struct gui_timing_range
{
	float bottom, top;     // the plotted range
	float smallest, largest; // of the samples, NaNs ignored; 0 without samples
};

// Centred: [ref - range, ref + range], else [ref, ref + range]. With dynamic
// rescale the top grows to the next ten above the largest sample; centred,
// the bottom also falls to the ten at or below the smallest sample, and the
// narrower side of ref is widened to match the wider one.
struct gui_timing_range
gui_timing_range(const float *samples, int32_t count, float reference, float range, bool centred, bool dynamic_rescale);

// The samples are drawn in ring order from the ring's index, sample i at
// x = i * width / (count - 1). The segment under x: the position i of its
// first sample, within [0, count - 2]; -1 with fewer than two samples.
int32_t
gui_timing_segment_at(float x, float width, int32_t count);

/*
 * The curated view classifies the roots by their names.
 */

enum gui_curated_class
{
	GUI_CURATED_NONE = 0,
	GUI_CURATED_GUI_CONTROL = 1,
	GUI_CURATED_IPC_SERVER = 2,
	GUI_CURATED_SPACE_OVERSEER = 3,
	GUI_CURATED_SLAM = 4,
	GUI_CURATED_READBACK = 5,
	GUI_CURATED_HAND_TRACKER = 6,
	GUI_CURATED_APP_TIMING = 7,
	GUI_CURATED_COMPOSITOR = 8,
	GUI_CURATED_COMPOSITOR_TIMING = 9,
};

#define GUI_CURATED_MAX_APPS 4

struct gui_curated_classifier
{
	enum gui_curated_class current;
	uint32_t app_count; // roots of class 7 left so far
};

// Before the first root: class 0, no apps.
void
gui_curated_begin(struct gui_curated_classifier *c);

// The class of the root being entered. A name that is not known keeps the
// class of the root before; a fifth app root gets class 0.
enum gui_curated_class
gui_curated_enter(struct gui_curated_classifier *c, const char *raw_name);

// Leaving the current root; an app root is counted. Returns the 0-based app
// number of the root left, or -1 when it was not an app root.
int32_t
gui_curated_leave(struct gui_curated_classifier *c);

/*
 * Drawing images.
 */

struct gui_uv
{
	float u0, v0, u1, v1;
};

// Plain (0, 0)-(1, 1); rotated (1, 1)-(0, 0); flipped (0, 1)-(1, 0); rotated
// and flipped (1, 0)-(0, 1).
struct gui_uv
gui_image_uv(bool rotate_180, bool flip_y);

struct gui_rect
{
	float x, y, w, h;
};

// The image scaled to fit the display with its aspect kept, centred.
struct gui_rect
gui_fit_centered(float display_w, float display_h, float image_w, float image_h);

// How a CPU frame goes into the view texture.
struct gui_upload
{
	uint32_t gl_format;          // GL_RGBA, GL_RGB or GL_RED
	uint32_t gl_internal_format; // GL_RGB, GL_RGBA or GL_R8
	uint32_t row_length;         // pixels, from the stride
	bool luminance;              // swizzle red, red, red, one
};

enum gui_upload_result
{
	GUI_UPLOAD_OK = 0,
	GUI_UPLOAD_FORMAT_UNSUPPORTED = 1,
	GUI_UPLOAD_STRIDE_TOO_LARGE = 2,
};

// R8G8B8X8 and R8G8B8A8 as RGBA into an RGB texture (stride / 4), R8G8B8 as
// RGB into an RGBA texture (stride / 3), L8 as red (stride) shown grey;
// other formats are not uploaded; a stride of 2^31 bytes or more is refused.
enum gui_upload_result
gui_upload_for_format(uint32_t format, uint64_t stride, struct gui_upload *out);

KVB_EXTERN_C_END
