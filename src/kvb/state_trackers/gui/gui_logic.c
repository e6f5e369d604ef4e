// The window-free decisions of the debug GUI.
#include "gui_logic.h"

#include "kvb_frame.h"

#include <math.h>
#include <string.h>

// OpenGL values, so this file needs no GL header.
#define GUI_GL_RED 0x1903
#define GUI_GL_RGB 0x1907
#define GUI_GL_RGBA 0x1908
#define GUI_GL_R8 0x8229

// Example: 144 dpi gives 1.5, 48 dpi clamps up to 1 and 400 dpi down to 3. A missing, zero,
// negative or NaN dpi gives 1, since NaN fails the greater-than test.
float
gui_scale_from_dpi(bool have_dpi, float diagonal_dpi)
{
	if (!have_dpi || !(diagonal_dpi > 0.0f)) {
		return 1.0f;
	}
	float s = diagonal_dpi / 96.0f;
	return s < 1.0f ? 1.0f : (s > 3.0f ? 3.0f : s);
}

// Percentages in ascending order; both search loops in gui_scale_step rely on that order.
static const float gui_scale_steps[] = {25.0f, 50.0f, 100.0f, 200.0f, 300.0f};
#define GUI_SCALE_STEP_COUNT (sizeof(gui_scale_steps) / sizeof(gui_scale_steps[0]))

// Returns the nearest listed step above or below the given value. Example: 150 goes up to 200 or
// down to 100. Past the ends, such as 300 up or 20 down, the value comes back unchanged.
float
gui_scale_step(float scale_percent, bool up)
{
	if (up) {
		for (size_t i = 0; i < GUI_SCALE_STEP_COUNT; i++) {
			if (gui_scale_steps[i] > scale_percent) {
				return gui_scale_steps[i];
			}
		}
	} else {
		// Counts down from the last index; testing i-- > 0 stops at zero without the unsigned
		// index wrapping.
		for (size_t i = GUI_SCALE_STEP_COUNT; i-- > 0;) {
			if (gui_scale_steps[i] < scale_percent) {
				return gui_scale_steps[i];
			}
		}
	}
	return scale_percent;
}

float
gui_scaled_extent(uint32_t pixels, float scale_percent)
{
	// Rounds down, so 1001 pixels at 50 percent gives 500.
	return floorf((float)pixels * scale_percent / 100.0f);
}

void
gui_visibility_reset(struct gui_visibility *v)
{
	memset(v, 0, sizeof(*v));
	// Level 0 is visible, so the top level starts shown.
	v->visible[0] = 1;
}

bool
gui_visibility_current(const struct gui_visibility *v)
{
	return v->visible[v->depth] != 0;
}

void
gui_visibility_set(struct gui_visibility *v, bool visible)
{
	v->visible[v->depth] = visible ? 1 : 0;
}

// The new level starts with its parent's visibility. At the last level the depth stays put and
// that level is overwritten. Returns the parent's visibility.
bool
gui_visibility_push(struct gui_visibility *v)
{
	bool parent = gui_visibility_current(v);
	if (v->depth + 1 < GUI_VISIBILITY_LEVELS) {
		v->depth++;
	}
	v->visible[v->depth] = parent ? 1 : 0;
	return parent;
}

bool
gui_visibility_pop(struct gui_visibility *v)
{
	// At the root nothing is popped and false is returned; otherwise the visibility of the level
	// being left is returned.
	if (v->depth == 0) {
		return false;
	}
	bool was_visible = v->visible[v->depth] != 0;
	v->depth--;
	return was_visible;
}

// NaN samples are ignored. Example, centred with reference 16, range 5, samples 9 to 30: top
// rounds up from 30 to 40, bottom down from 9 to 0, and the wider side (24) is mirrored, giving -8
// to 40. An exact multiple of ten still goes up to the next one.
struct gui_timing_range
gui_timing_range(const float *samples, int32_t count, float reference, float range, bool centred, bool dynamic_rescale)
{
	struct gui_timing_range r = {0};
	bool any = false;
	for (int32_t i = 0; i < count; i++) {
		float s = samples[i];
		if (isnan(s)) {
			continue;
		}
		if (!any || s < r.smallest) {
			r.smallest = s;
		}
		if (!any || s > r.largest) {
			r.largest = s;
		}
		any = true;
	}

	r.bottom = centred ? reference - range : reference;
	r.top = reference + range;
	if (dynamic_rescale) {
		float high = any ? fmaxf(r.largest, r.top) : r.top;
		r.top = (floorf(high / 10.0f) + 1.0f) * 10.0f;
		if (centred) {
			float low = any ? fminf(r.smallest, r.bottom) : r.bottom;
			r.bottom = floorf(low / 10.0f) * 10.0f;
			float up = r.top - reference;
			float down = reference - r.bottom;
			float wide = up > down ? up : down;
			r.top = reference + wide;
			r.bottom = reference - wide;
		}
	}
	return r;
}

int32_t
gui_timing_segment_at(float x, float width, int32_t count)
{
	if (count < 2 || !(width > 0.0f)) {
		return -1;
	}
	// Example: width 100 and count 5 put x 60 at 2.4, so segment 2. The right edge, x 100, gives 4
	// and is clamped to the last segment, 3.
	float f = x / width * (float)(count - 1);
	int32_t i = (int32_t)floorf(f);
	if (i < 0) {
		i = 0;
	}
	if (i > count - 2) {
		i = count - 2;
	}
	return i;
}

static const struct
{
	const char *name;
	enum gui_curated_class cls;
} gui_curated_names[] = {
    {"GUI Control", GUI_CURATED_GUI_CONTROL},
    {"IPC Server", GUI_CURATED_IPC_SERVER},
    {"Space Overseer", GUI_CURATED_SPACE_OVERSEER},
    {"SLAM Tracker", GUI_CURATED_SLAM},
    {"Readback", GUI_CURATED_READBACK},
    {"Camera-based Hand Tracker", GUI_CURATED_HAND_TRACKER},
    {"App timing info", GUI_CURATED_APP_TIMING},
    {"Compositor", GUI_CURATED_COMPOSITOR},
    {"Compositor timing info", GUI_CURATED_COMPOSITOR_TIMING},
    {"Tracking Factory", GUI_CURATED_NONE},
    {"Prober", GUI_CURATED_NONE},
    {"Vive Device", GUI_CURATED_NONE},
    {"V4L2 Frameserver", GUI_CURATED_NONE},
    {"Hand-tracking async shim!", GUI_CURATED_NONE},
    {"Controller emulation!", GUI_CURATED_NONE},
};

void
gui_curated_begin(struct gui_curated_classifier *c)
{
	c->current = GUI_CURATED_NONE;
	c->app_count = 0;
}

enum gui_curated_class
gui_curated_enter(struct gui_curated_classifier *c, const char *raw_name)
{
	// Unlisted or NULL names keep the class of the root before them.
	enum gui_curated_class cls = c->current;
	for (size_t i = 0; raw_name != NULL && i < sizeof(gui_curated_names) / sizeof(gui_curated_names[0]); i++) {
		if (strcmp(raw_name, gui_curated_names[i].name) == 0) {
			cls = gui_curated_names[i].cls;
			break;
		}
	}
	// App timing roots beyond GUI_CURATED_MAX_APPS fall back to no class.
	if (cls == GUI_CURATED_APP_TIMING && c->app_count >= GUI_CURATED_MAX_APPS) {
		cls = GUI_CURATED_NONE;
	}
	c->current = cls;
	return cls;
}

int32_t
gui_curated_leave(struct gui_curated_classifier *c)
{
	if (c->current != GUI_CURATED_APP_TIMING) {
		return -1;
	}
	// Returns this app's index, then counts it; other classes give -1.
	return (int32_t)c->app_count++;
}

struct gui_uv
gui_image_uv(bool rotate_180, bool flip_y)
{
	// Rotating swaps both coordinate pairs; adding a y flip swaps the second back, so only the
	// first stays reversed.
	if (rotate_180 && flip_y) {
		return (struct gui_uv){1.0f, 0.0f, 0.0f, 1.0f};
	}
	if (rotate_180) {
		return (struct gui_uv){1.0f, 1.0f, 0.0f, 0.0f};
	}
	if (flip_y) {
		return (struct gui_uv){0.0f, 1.0f, 1.0f, 0.0f};
	}
	return (struct gui_uv){0.0f, 0.0f, 1.0f, 1.0f};
}

struct gui_rect
gui_fit_centered(float display_w, float display_h, float image_w, float image_h)
{
	struct gui_rect r = {0};
	if (!(image_w > 0.0f) || !(image_h > 0.0f)) {
		return r;
	}
	// Example: display 800x600 and image 400x100 give scale 2, so 800x200 at (0, 200). An image
	// with no area returns all zeros.
	float sx = display_w / image_w;
	float sy = display_h / image_h;
	float s = sx < sy ? sx : sy;
	r.w = image_w * s;
	r.h = image_h * s;
	r.x = (display_w - r.w) * 0.5f;
	r.y = (display_h - r.h) * 0.5f;
	return r;
}

enum gui_upload_result
gui_upload_for_format(uint32_t format, uint64_t stride, struct gui_upload *out)
{
	memset(out, 0, sizeof(*out));
	// Strides of 2^31 or more are rejected before any division.
	if (stride >= (1ull << 31)) {
		return GUI_UPLOAD_STRIDE_TOO_LARGE;
	}
	switch (format) {
	case KVB_FORMAT_R8G8B8X8:
	case KVB_FORMAT_R8G8B8A8:
		out->gl_format = GUI_GL_RGBA;
		out->gl_internal_format = GUI_GL_RGB;
		// Row length is in pixels: four bytes each, so a 4096-byte stride gives 1024.
		out->row_length = (uint32_t)(stride / 4);
		return GUI_UPLOAD_OK;
	case KVB_FORMAT_R8G8B8:
		out->gl_format = GUI_GL_RGB;
		out->gl_internal_format = GUI_GL_RGBA;
		out->row_length = (uint32_t)(stride / 3);
		return GUI_UPLOAD_OK;
	case KVB_FORMAT_L8:
		out->gl_format = GUI_GL_RED;
		out->gl_internal_format = GUI_GL_R8;
		// One byte per pixel, so the row length equals the stride.
		out->row_length = (uint32_t)stride;
		out->luminance = true;
		return GUI_UPLOAD_OK;
	default: return GUI_UPLOAD_FORMAT_UNSUPPORTED;
	}
}
