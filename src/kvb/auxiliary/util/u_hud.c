// The HUD: text and rounded panels drawn on the CPU with stb_truetype into
// an RGBA canvas, over an embedded monospace TrueType font.
#include "u_hud.h"

#include "os_time.h"
#include "u_logging.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_truetype.h>
#pragma GCC diagnostic pop

// The font, embedded at build time (u_hud.cmake).
extern const unsigned char u_hud_font_ttf[];
// Used only in the error message. Reading the font goes by the tables inside the data.
extern const size_t u_hud_font_ttf_size;

// Canvas width, height and font height at scale 1. u_hud_create multiplies all three by the scale.
#define HUD_BASE_WIDTH 480
#define HUD_BASE_HEIGHT 390
#define HUD_BASE_FONT_PX 14.0f
// Half a second in nanoseconds, so u_hud_update redraws at most twice a second.
#define HUD_REDRAW_NS 500000000LL
// Covers printable ASCII only: 95 glyphs indexed by code minus 32, so glyphs[0] is the space.
#define HUD_FIRST_GLYPH 32
#define HUD_LAST_GLYPH 126
#define HUD_GLYPH_COUNT (HUD_LAST_GLYPH - HUD_FIRST_GLYPH + 1)

// Each colour keeps its alpha in the top byte (alpha_of), and blend writes its low byte to canvas
// byte 0 and its next two bytes to bytes 1 and 2.
#define COLOR_PANEL 0xD2261C19u
#define COLOR_BORDER 0xFF6E5046u
#define COLOR_TITLE 0xFFFFB464u
#define COLOR_LABEL 0xFFBEAFAAu
#define COLOR_VALUE 0xFFFFFFFFu
#define COLOR_SEPARATOR 0xFF4B3732u
#define COLOR_LEGEND 0xFF786464u

// Rendered once in u_hud_create at the HUD's pixel scale. A glyph with no bitmap has w and h of 0,
// so text draws nothing for it and only advances.
struct u_hud_glyph
{
	unsigned char *bitmap; // 8-bit coverage, w x h
	int w, h;
	int xoff, yoff;
	int advance;
};

struct u_hud
{
	// width x height pixels of 4 bytes each, rows packed with no padding. It is cleared and
	// repainted completely on every redraw.
	uint8_t *canvas;
	uint32_t width;
	uint32_t height;
	// Integer factor of 1 or more, applied to the canvas size, font size, margins, gaps and line
	// thickness.
	uint32_t scale;
	// Together with drawn, this limits how often u_hud_update redraws. It holds the time of the
	// last redraw, from the same clock.
	int64_t last_redraw_ns;
	bool drawn;
	bool dirty;
	stbtt_fontinfo font;
	// Converts font units to pixels: HUD_BASE_FONT_PX times scale, divided by the font's ascent
	// minus descent.
	float pixel_scale;
	int ascent_px;
	int line_height;
	struct u_hud_glyph glyphs[HUD_GLYPH_COUNT];
};

// Shared by the whole process, not by one HUD. It is only flipped and read through the atomic
// calls below, never by the drawing code.
static int32_t g_visible;
// Time source for u_hud_update. When it is null, os_monotonic_get_ns is used.
static int64_t (*g_clock)(void);

/*
 *
 * Pixels.
 *
 */

static void
blend(struct u_hud *hud, int x, int y, uint32_t color, uint32_t a)
{
	// Clips to the canvas, so shapes and glyphs may extend past its edges. A zero alpha changes
	// nothing.
	if (x < 0 || y < 0 || (uint32_t)x >= hud->width || (uint32_t)y >= hud->height || a == 0) {
		return;
	}
	uint8_t *p = hud->canvas + ((size_t)y * hud->width + (size_t)x) * 4;
	// A fully opaque colour replaces the pixel and sets its alpha to 255 without mixing.
	if (a >= 255) {
		p[0] = (uint8_t)(color & 0xFF);
		p[1] = (uint8_t)((color >> 8) & 0xFF);
		p[2] = (uint8_t)((color >> 16) & 0xFF);
		p[3] = 255;
		return;
	}
	for (int i = 0; i < 3; i++) {
		const uint32_t src = (color >> (8 * i)) & 0xFF;
		// Mixes each channel by a. With a = 128, a source of 255 over 0 gives 255 x 128 / 255 =
		// 128.
		p[i] = (uint8_t)((src * a + p[i] * (255 - a)) / 255);
	}
	// Alpha builds up as in "over" compositing. 128 over 0 gives 128, and 128 over 255 gives 128 +
	// 127 = 255.
	p[3] = (uint8_t)(a + p[3] * (255 - a) / 255);
}

static uint32_t
alpha_of(uint32_t color)
{
	return color >> 24;
}

static float
clamp01(float v)
{
	return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// Signed distance from a pixel centre to the edge of a rounded rectangle
// (negative inside).
static float
rounded_rect_distance(float px, float py, float x, float y, float w, float h, float r)
{
	const float hx = w * 0.5f, hy = h * 0.5f;
	// Folds the point into one quadrant. q is how far it lies outside the rectangle shrunk by r on
	// each side.
	const float qx = fabsf(px - (x + hx)) - (hx - r);
	const float qy = fabsf(py - (y + hy)) - (hy - r);
	const float ox = qx > 0.0f ? qx : 0.0f, oy = qy > 0.0f ? qy : 0.0f;
	const float inner = qx > qy ? qx : qy;
	// Length of the part outside the shrunk rectangle, plus the depth inside it (negative), minus
	// r.
	return sqrtf(ox * ox + oy * oy) + (inner < 0.0f ? inner : 0.0f) - r;
}

// Fills (thickness 0) or outlines a rounded rectangle with anti-aliased
// corners: full coverage within radius - 0.5, none beyond radius + 0.5.
static void
rounded_rect(struct u_hud *hud, int x, int y, int w, int h, float r, float thickness, uint32_t color)
{
	for (int py = y; py < y + h; py++) {
		for (int px = x; px < x + w; px++) {
			const float d = rounded_rect_distance((float)px + 0.5f, (float)py + 0.5f, (float)x, (float)y, (float)w,
			                                      (float)h, r);
			// Coverage falls from 1 at d = -0.5 to 0 at d = 0.5, which smooths the edge over one
			// pixel.
			float cov = clamp01(0.5f - d);
			if (thickness > 0.0f) {
				// For an outline, the second factor removes pixels deeper than thickness + 0.5
				// inside. With thickness 1, a pixel at d = -1 gets 1 x 0.5.
				cov *= clamp01(d + thickness + 0.5f);
			}
			if (cov > 0.0f) {
				// Scales the colour's own alpha by coverage and rounds to the nearest whole value.
				blend(hud, px, py, color, (uint32_t)(alpha_of(color) * cov + 0.5f));
			}
		}
	}
}

static void
hline(struct u_hud *hud, int x0, int x1, int y, int thickness, uint32_t color)
{
	for (int t = 0; t < thickness; t++) {
		for (int x = x0; x < x1; x++) {
			blend(hud, x, y + t, color, alpha_of(color));
		}
	}
}

/*
 *
 * Text.
 *
 */

// Draws text with its top at y; returns the pen position after it.
static int
text(struct u_hud *hud, int x, int y, uint32_t color, const char *s)
{
	const int baseline = y + hud->ascent_px;
	// Characters outside the table are not drawn; they advance by the width of the space.
	const int space = hud->glyphs[0].advance;
	for (; *s != '\0'; s++) {
		const unsigned char c = (unsigned char)*s;
		if (c < HUD_FIRST_GLYPH || c > HUD_LAST_GLYPH) {
			x += space;
			continue;
		}
		const struct u_hud_glyph *g = &hud->glyphs[c - HUD_FIRST_GLYPH];
		for (int gy = 0; gy < g->h; gy++) {
			for (int gx = 0; gx < g->w; gx++) {
				const uint32_t cov = g->bitmap[gy * g->w + gx];
				if (cov != 0) {
					// Glyph coverage (0..255) scales the colour's alpha, so antialiased glyph
					// edges blend into the panel.
					blend(hud, x + g->xoff + gx, baseline + g->yoff + gy, color, alpha_of(color) * cov / 255);
				}
			}
		}
		x += g->advance;
	}
	return x;
}

// Layout cursor shared by the pen_* helpers. y moves down one line_height per line, and by gap on
// both sides of a separator.
struct hud_pen
{
	struct u_hud *hud;
	int margin;
	int y;
	int gap;
};

static void
pen_line(struct hud_pen *pen, uint32_t color, const char *s)
{
	text(pen->hud, pen->margin, pen->y, color, s);
	pen->y += pen->hud->line_height;
}

static void
pen_row(struct hud_pen *pen, const char *label, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

static void
pen_row(struct hud_pen *pen, const char *label, const char *fmt, ...)
{
	char value[160];
	va_list args;
	va_start(args, fmt);
	vsnprintf(value, sizeof(value), fmt, args);
	va_end(args);
	const int x = text(pen->hud, pen->margin, pen->y, COLOR_LABEL, label);
	text(pen->hud, x, pen->y, COLOR_VALUE, value);
	pen->y += pen->hud->line_height;
}

static void
pen_text(struct hud_pen *pen, uint32_t color, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

static void
pen_text(struct hud_pen *pen, uint32_t color, const char *fmt, ...)
{
	char line[192];
	va_list args;
	va_start(args, fmt);
	vsnprintf(line, sizeof(line), fmt, args);
	va_end(args);
	pen_line(pen, color, line);
}

static void
pen_separator(struct hud_pen *pen)
{
	pen->y += pen->gap;
	// The separator runs from margin to margin and is as many rows thick as the scale.
	hline(pen->hud, pen->margin, (int)pen->hud->width - pen->margin, pen->y, (int)pen->hud->scale,
	      COLOR_SEPARATOR);
	pen->y += (int)pen->hud->scale + pen->gap;
}

/*
 *
 * Redraw.
 *
 */

// Copies a field of the bridge block that another program writes: at most
// its size, always terminated here.
static void
copy_field(char *dst, const char *src, size_t field_size)
{
	// dst must hold field_size + 1 bytes. The source field does not have to end in a NUL, because
	// the terminator is always written here.
	memcpy(dst, src, field_size);
	dst[field_size] = '\0';
}

static void
draw_bridge(struct hud_pen *pen, const struct kvb_bridge_hud_shm *shm)
{
	// Each word is read once: the other program may change it meanwhile.
	if (shm == NULL || __atomic_load_n(&shm->magic, __ATOMIC_RELAXED) != KVB_BRIDGE_HUD_MAGIC ||
	    __atomic_load_n(&shm->visible, __ATOMIC_RELAXED) == 0) {
		return;
	}
	// The row count is read once and clamped, so a value written by the other program can never
	// index past the rows array.
	uint32_t rows = __atomic_load_n(&shm->row_count, __ATOMIC_RELAXED);
	if (rows == 0) {
		return;
	}
	if (rows > KVB_BRIDGE_HUD_MAX_ROWS) {
		rows = KVB_BRIDGE_HUD_MAX_ROWS;
	}
	pen_separator(pen);
	pen_line(pen, COLOR_TITLE, "WebXR Bridge");
	for (uint32_t i = 0; i < rows; i++) {
		char label[KVB_BRIDGE_HUD_LABEL_SIZE + 1];
		char value[KVB_BRIDGE_HUD_VALUE_SIZE + 1];
		copy_field(label, (const char *)shm->rows[i].label, KVB_BRIDGE_HUD_LABEL_SIZE);
		copy_field(value, (const char *)shm->rows[i].value, KVB_BRIDGE_HUD_VALUE_SIZE);
		pen_text(pen, COLOR_VALUE, "%-6s %s", label, value);
	}
}

static void
redraw(struct u_hud *hud, const struct u_hud_data *d)
{
	const uint32_t s = hud->scale;
	// Clearing first leaves the pixels outside the rounded corners fully transparent.
	memset(hud->canvas, 0, (size_t)hud->width * hud->height * 4);
	rounded_rect(hud, 0, 0, (int)hud->width, (int)hud->height, 8.0f * (float)s, 0.0f, COLOR_PANEL);
	// The border is drawn over the fill as an outline one scale thick.
	rounded_rect(hud, 0, 0, (int)hud->width, (int)hud->height, 8.0f * (float)s, (float)s, COLOR_BORDER);

	// Margin, starting y and gap are 10, 10 and 3 pixels at scale 1.
	struct hud_pen pen = {hud, (int)(10 * s), (int)(10 * s), (int)(3 * s)};
	if (d->title != NULL) {
		pen_line(&pen, COLOR_TITLE, d->title);
	}

	pen_separator(&pen);
	pen_row(&pen, "Mode    ", "%s (%s)", d->mode_name != NULL ? d->mode_name : "?", d->mode_3d ? "3D" : "2D");
	pen_row(&pen, "FPS     ", "%.1f    (%.1f ms)", (double)d->fps, (double)d->frame_time_ms);
	pen_row(&pen, "Render  ", "%u x %u", d->render_width, d->render_height);
	pen_row(&pen, "Swapchain ", "%u x %u", d->swapchain_width, d->swapchain_height);
	pen_row(&pen, "Window  ", "%u x %u", d->window_width, d->window_height);

	pen_separator(&pen);
	pen_row(&pen, "Display ", "%.0f x %.0f mm", (double)d->display_width_mm, (double)d->display_height_mm);
	// Clamped so that eye_count can never index past eyes_mm.
	const uint32_t eyes = d->eye_count < U_HUD_MAX_EYES ? d->eye_count : U_HUD_MAX_EYES;
	for (uint32_t i = 0; i < eyes; i++) {
		char label[16];
		snprintf(label, sizeof(label), "Eye[%u]  ", i);
		pen_row(&pen, label, "%.0f, %.0f, %.0f mm", (double)d->eyes_mm[i][0], (double)d->eyes_mm[i][1],
		        (double)d->eyes_mm[i][2]);
	}

	pen_separator(&pen);
	pen_row(&pen, "Pos     ", "%.2f, %.2f, %.2f m", (double)d->position[0], (double)d->position[1],
	        (double)d->position[2]);
	pen_row(&pen, "Fwd     ", "%.2f, %.2f, %.2f", (double)d->forward[0], (double)d->forward[1],
	        (double)d->forward[2]);
	if (d->zoom > 0.0f) {
		pen_row(&pen, "Zoom    ", "%.2f", (double)d->zoom);
	}

	pen_separator(&pen);
	if (d->camera_mode) {
		// Converts the tangent of half the vertical field of view into the full angle in degrees:
		// vfov_tan 1 gives 90.
		const double vfov = 2.0 * atan((double)d->vfov_tan) * 180.0 / 3.14159265358979323846;
		double persp = 1.0;
		// Stays 1 unless all three inputs are positive, which also keeps the division away from
		// zero. For example, 1.2 / (2 x 0.3 x 1) = 2.0.
		if (d->perspective_numerator > 0.0f && d->perspective_display_height_m > 0.0f && d->vfov_tan > 0.0f) {
			persp = (double)d->perspective_numerator /
			        (2.0 * (double)d->perspective_display_height_m * (double)d->vfov_tan);
		}
		pen_text(&pen, COLOR_VALUE, "Camera [P]  IPD/Prlx:%.3f [Sh+Wh]", (double)d->ipd_factor);
		pen_text(&pen, COLOR_VALUE, "Conv:%.2f dp [Wh]  vFOV:%.1f  Persp*:%.2f  m2v:%.2f", (double)d->convergence,
		         vfov, persp, (double)d->meters_to_virtual);
	} else {
		pen_text(&pen, COLOR_VALUE, "Display [P]  IPD/Prlx:%.3f [Sh+Wh]", (double)d->ipd_factor);
		pen_text(&pen, COLOR_VALUE, "vH:%.2fm [Wh]  Persp:%.2f", (double)d->virtual_height_m,
		         (double)d->perspective);
	}

	draw_bridge(&pen, d->bridge);

	pen_separator(&pen);
	pen_line(&pen, COLOR_LEGEND, "TAB=HUD  V=Mode  C=Cam/Disp  ESC=Quit");
	hud->dirty = true;
}

/*
 *
 * Interface.
 *
 */

static void
free_hud(struct u_hud *hud)
{
	// Safe on a partly built HUD: calloc leaves glyph bitmaps not yet made as null, and free(NULL)
	// does nothing for a missing canvas.
	for (int i = 0; i < HUD_GLYPH_COUNT; i++) {
		if (hud->glyphs[i].bitmap != NULL) {
			stbtt_FreeBitmap(hud->glyphs[i].bitmap, NULL);
		}
	}
	free(hud->canvas);
	free(hud);
}

bool
u_hud_create(struct u_hud **out_hud, uint32_t window_width)
{
	*out_hud = NULL;
	struct u_hud *hud = calloc(1, sizeof(*hud));
	if (hud == NULL) {
		return false;
	}
	// Rounds window_width / 1920 up: 1920 gives 1, 1921 gives 2, 3840 gives 2 and 3841 gives 3.
	hud->scale = window_width <= 1920 ? 1 : (window_width + 1919) / 1920;
	hud->width = HUD_BASE_WIDTH * hud->scale;
	hud->height = HUD_BASE_HEIGHT * hud->scale;
	hud->canvas = calloc((size_t)hud->width * hud->height, 4);
	if (hud->canvas == NULL) {
		free_hud(hud);
		return false;
	}

	// Takes the first font in the embedded data. A negative offset means no font was found there.
	const int offset = stbtt_GetFontOffsetForIndex(u_hud_font_ttf, 0);
	if (offset < 0 || !stbtt_InitFont(&hud->font, u_hud_font_ttf, offset)) {
		U_LOG_E("HUD: the embedded font (%u bytes) cannot be read", (unsigned)u_hud_font_ttf_size);
		free_hud(hud);
		return false;
	}
	int ascent = 0, descent = 0, line_gap = 0;
	stbtt_GetFontVMetrics(&hud->font, &ascent, &descent, &line_gap);
	// ascent - descent is the font height in font units, and it is the divisor for pixel_scale
	// below.
	if (ascent - descent <= 0) {
		U_LOG_E("HUD: the embedded font has no vertical metrics");
		free_hud(hud);
		return false;
	}
	hud->pixel_scale = HUD_BASE_FONT_PX * (float)hud->scale / (float)(ascent - descent);
	hud->ascent_px = (int)roundf((float)ascent * hud->pixel_scale);
	// Line spacing (ascent - descent + line gap) is rounded to pixels, then multiplied by 1.3 and
	// truncated.
	hud->line_height = (int)(roundf((float)(ascent - descent + line_gap) * hud->pixel_scale) * 1.3f);

	for (int c = HUD_FIRST_GLYPH; c <= HUD_LAST_GLYPH; c++) {
		struct u_hud_glyph *g = &hud->glyphs[c - HUD_FIRST_GLYPH];
		int adv = 0, lsb = 0;
		stbtt_GetCodepointHMetrics(&hud->font, c, &adv, &lsb);
		g->advance = (int)roundf((float)adv * hud->pixel_scale);
		g->bitmap = stbtt_GetCodepointBitmap(&hud->font, 0.0f, hud->pixel_scale, c, &g->w, &g->h, &g->xoff,
		                                     &g->yoff);
		if (g->bitmap == NULL) {
			g->w = g->h = 0; // blank glyphs (the space) have no bitmap
		}
	}
	*out_hud = hud;
	return true;
}

void
u_hud_destroy(struct u_hud **hud_ptr)
{
	if (hud_ptr == NULL || *hud_ptr == NULL) {
		return;
	}
	free_hud(*hud_ptr);
	*hud_ptr = NULL;
}

uint32_t
u_hud_get_width(const struct u_hud *hud)
{
	return hud != NULL ? hud->width : 0;
}

uint32_t
u_hud_get_height(const struct u_hud *hud)
{
	return hud != NULL ? hud->height : 0;
}

const uint8_t *
u_hud_get_pixels(const struct u_hud *hud)
{
	return hud != NULL ? hud->canvas : NULL;
}

bool
u_hud_is_visible(void)
{
	// Relaxed ordering is enough here: the flag guards no other data.
	return __atomic_load_n(&g_visible, __ATOMIC_RELAXED) != 0;
}

void
u_hud_toggle_visible(void)
{
	// XOR with 1 flips the flag between 0 and 1 atomically, so toggles from different threads are
	// not lost.
	__atomic_xor_fetch(&g_visible, 1, __ATOMIC_RELAXED);
}

void
u_hud_set_clock(int64_t (*now_ns)(void))
{
	// Pairs with the acquire load in u_hud_update, so a clock set from another thread is seen
	// there.
	__atomic_store_n(&g_clock, now_ns, __ATOMIC_RELEASE);
}

bool
u_hud_update(struct u_hud *hud, const struct u_hud_data *data)
{
	if (hud == NULL || data == NULL) {
		return false;
	}
	int64_t (*clock)(void) = __atomic_load_n(&g_clock, __ATOMIC_ACQUIRE);
	const int64_t now = clock != NULL ? clock() : os_monotonic_get_ns();
	// The first call always redraws because drawn is false. After that, a redraw happens only once
	// 500 ms have passed: with the last redraw at 1.0 s, a call at 1.4 s returns false.
	if (hud->drawn && now - hud->last_redraw_ns < HUD_REDRAW_NS) {
		return false;
	}
	redraw(hud, data);
	hud->drawn = true;
	// Timestamps come from the same clock as the comparison above, so switching clocks between
	// calls can make the interval odd.
	hud->last_redraw_ns = now;
	return true;
}
