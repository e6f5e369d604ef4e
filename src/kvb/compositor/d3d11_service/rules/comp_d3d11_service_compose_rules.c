// The workspace compose's geometry without a device
// (comp_d3d11_service_compose_rules.h).
#include "comp_d3d11_service_compose_rules.h"

#include "m_api.h"

#include <math.h>
#include <string.h>

struct svc_compose_panel
svc_compose_panel_or_default(uint32_t w_px, uint32_t h_px, float w_m, float h_m)
{
	struct svc_compose_panel p = {w_px, h_px, w_m, h_m};
	if (w_px == 0 || h_px == 0 || !(w_m > 0.0f) || !(h_m > 0.0f)) {
		p.w_px = 3840;
		p.h_px = 2160;
		p.w_m = 0.7f;
		p.h_m = 0.394f;
	}
	return p;
}

struct svc_rect_i
svc_compose_eye_rect(float x, float y, float z, float w, float h, kvb_vec3 eye, struct svc_compose_panel panel)
{
	// Windows on the panel plane (|z| at most 0.0001) or with the eye not in front of the panel
	// (eye z at most 0.01) skip the projection and keep their own size. Example: eye at x 0, z 0.6
	// and a window at z 0.1 give den 0.5 and s 1.2, so a 0.2 m window centred at x 0.05 becomes
	// 0.24 m wide, centred at x 0.06.
	if (fabsf(z) > 0.0001f && eye.z > 0.01f) {
		float den = eye.z - z;
		// A denominator of exactly 0 counts as positive here and becomes +0.001.
		if (fabsf(den) < 0.001f) {
			den = den < 0.0f ? -0.001f : 0.001f;
		}
		const float s = eye.z / den;
		x = (x - eye.x) * s + eye.x;
		y = (y - eye.y) * s + eye.y;
		w *= s;
		h *= s;
	}
	// Pixel conversion, the default panel and rounding to integers are left to
	// svc_rule_window_rect.
	return svc_rule_window_rect(x, y, w, h, panel.w_px, panel.h_px, panel.w_m, panel.h_m);
}

struct svc_compose_tile
svc_compose_source_tile(uint32_t g,
                        uint32_t columns,
                        uint32_t client_columns,
                        uint32_t client_rows,
                        uint32_t stride_w,
                        uint32_t stride_h,
                        bool curtain,
                        bool capture)
{
	struct svc_compose_tile t = {0, 0, 0, 0, 0};
	// A zero column count is read as one, so the modulo and division below never divide by zero.
	if (columns == 0) {
		columns = 1;
	}
	t.column = g % columns;
	t.row = g / columns;
	// Only atlas columns 0 and 1 map to the two eyes; a further column, such as column 2 of a
	// 3-column atlas, falls back to eye 0.
	t.eye = t.column < 2 ? t.column : 0;
	// Both cases return before src_x and src_y are set, leaving them 0; capture keeps the column's
	// eye.
	if (curtain || capture) {
		if (curtain) {
			t.eye = 0;
		}
		return t;
	}
	// Example: g 3 with 2 columns gives column 1, row 1; with 2 client columns, 1 client row and
	// 1920 x 1080 strides, the source is x 1920, y 0, because row 1 is outside the window's atlas.
	t.src_x = t.column < client_columns ? t.column * stride_w : 0;
	t.src_y = t.row < client_rows ? t.row * stride_h : 0;
	return t;
}

bool
svc_compose_linear_model(int32_t dp_caps, uint32_t visible, uint32_t honest_srgb)
{
	// Caps -1 and 0 both fail the first test, and a single visible window always stays encoded;
	// honest_srgb must equal visible exactly, so 3 visible windows with 2 honest ones stay
	// encoded.
	return (dp_caps == 1 || dp_caps == 2) && visible > 1 && honest_srgb == visible;
}

bool
svc_compose_from_copy_for(const char *value)
{
	// Only the first character is read, so "10" also enables it, while NULL or "0" do not.
	return value != NULL && value[0] == '1';
}

const char *
svc_compose_caps_name(int32_t dp_caps)
{
	switch (dp_caps) {
	case 2: return "EITHER";
	case 1: return "LINEAR";
	default: return "ENCODED";
	}
}

bool
svc_compose_spinning(bool has_content, int64_t first_content_ns, int64_t now_ns)
{
	// With content, the spinner runs for under 3e9 ns after the first frame: a first frame at 10 s
	// still spins at 12.5 s and stops at 13 s.
	return !has_content || now_ns - first_content_ns < 3000000000LL;
}

float
svc_compose_spinner_grey(int64_t since_ns, uint32_t k)
{
	static const float greys[5] = {1.0f, 0.75f, 0.55f, 0.4f, 0.3f};
	// head counts quarter seconds since the start, with negative times clamped to 0: 1.3 s gives
	// head 5.
	const int64_t head = (since_ns < 0 ? 0 : since_ns) * 4 / 1000000000LL;
	// d is how far dot k trails the head, wrapped into 0..7; the +8 and the second modulo are
	// needed because C's % keeps a negative sign. Example: head 5 and k 7 give (5-7)%8 = -2, then
	// 6, so dot 7 gets 0.3, while dot 5 is the head at 1.0.
	const uint32_t d = (uint32_t)(((head - (int64_t)(k % 8)) % 8 + 8) % 8);
	return greys[d < 4 ? d : 4];
}

void
svc_compose_spinner_dot(float dst_x, float dst_y, float dst_w, float dst_h, uint32_t k, float out_xy[2], float *out_size)
{
	// The ring radius (18 %) and the dot size (5 %, at least 6 px) follow the shorter side, so a
	// 400 x 300 destination gives radius 54 and size 15.
	const float m = dst_w < dst_h ? dst_w : dst_h;
	const float radius = 0.18f * m;
	const float size = fmaxf(6.0f, 0.05f * m);
	// The 8 dots sit pi/4 apart, with dot 0 at angle 0 to the right of the centre.
	const double angle = (double)(k % 8) * 3.14159265358979323846 / 4.0;
	// Subtracting half the size turns the dot's centre on the circle into its top-left corner.
	out_xy[0] = dst_x + dst_w / 2.0f + radius * (float)cos(angle) - size / 2.0f;
	out_xy[1] = dst_y + dst_h / 2.0f + radius * (float)sin(angle) - size / 2.0f;
	*out_size = size;
}

void
svc_compose_window_edges(bool style_set,
                         const float style[8],
                         float window_h_m,
                         float dst_h_px,
                         float *out_radius,
                         float *out_feather)
{
	// The default feather is 2 px as a fraction of the destination height: 1080 px gives about
	// 0.00185, a height under 40 px hits the 0.05 cap, and a non-positive height takes 0.05
	// directly.
	if (!style_set || style == NULL) {
		*out_radius = -0.05f;
		*out_feather = dst_h_px > 0.0f ? fminf(0.05f, 2.0f / dst_h_px) : 0.05f;
		return;
	}
	// A radius of 0 or below gives 0, which also skips the feather clamp below.
	const float radius = style[0] > 0.0f ? -style[0] : 0.0f;
	// A non-positive window height is replaced by 0.001 m so the division stays finite.
	const float h = window_h_m > 0.0f ? window_h_m : 0.001f;
	float feather = style[1] > 0.0f ? style[1] / h : 0.0f;
	// Example: style radius 0.02 and feather 0.01 m on a 0.3 m window give a feather of 0.0333,
	// which exceeds |-0.02| and is clamped to 0.02.
	if (radius != 0.0f && feather > fabsf(radius)) {
		feather = fabsf(radius);
	}
	*out_radius = radius;
	*out_feather = feather;
}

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
                         float out_rect[4])
{
	// The height's fallback is the overlay's own (0.392 m), not the panel
	// default elsewhere (0.394 m).
	const float pw = panel_w_m > 0.0f ? panel_w_m : 0.7f;
	const float ph = panel_h_m > 0.0f ? panel_h_m : 0.392f;
	// Example: a 0.35 m overlay on a 0.7 m panel in a 1920 px view is 960 px wide; anchor 0.5 and
	// pivot 0.5 put its left edge at 960 - 480 = 480.
	const float w = width_m / pw * (float)view_w;
	const float h = height_m / ph * (float)view_h;
	out_rect[0] = (float)view_w * anchor_x - w * pivot_x;
	out_rect[1] = (float)view_h * anchor_y - h * pivot_y;
	out_rect[2] = w;
	out_rect[3] = h;
}

float
svc_compose_cursor_parallax_px(kvb_vec3 eye0, kvb_vec3 eye1, float depth, float panel_w_m, uint32_t view_w)
{
	const float mean_z = (eye0.z + eye1.z) / 2.0f;
	// The negated comparison also returns 0 for NaN; without it, eyes at or nearer than the
	// cursor's depth would make the denominator below zero or negative.
	if (!(mean_z > depth + 0.001f)) {
		return 0.0f;
	}
	const float pw = panel_w_m > 0.0f ? panel_w_m : 0.7f;
	// Similar triangles: a point depth metres out, seen by eyes half their separation apart,
	// shifts by depth times half-separation over (mean z - depth). Example: eyes at x -0.032 and
	// 0.032, z 0.6, depth 0.1 give 0.0064 m, about 17.6 px on a 0.7 m, 1920 px view.
	const float metres = depth * ((eye1.x - eye0.x) / 2.0f) / (mean_z - depth);
	return metres / pw * (float)view_w;
}

struct svc_empty_layout
svc_empty_screen_layout(uint32_t column,
                        uint32_t row,
                        uint32_t view_w,
                        uint32_t view_h,
                        uint32_t cell_h,
                        const float advance[96],
                        uint32_t logo_px_w,
                        uint32_t logo_px_h,
                        bool depth_effect)
{
	struct svc_empty_layout l;
	// Zeroing leaves the logo, offset and blur fields at 0 whenever their branches do not run.
	memset(&l, 0, sizeof(l));
	const bool logo = logo_px_w > 0 && logo_px_h > 0;
	l.text_h = 3.0f * (float)cell_h;
	// The logo is 35 % of the view high, narrowed to at most 80 % of the
	// view's width: a wide logo in a tall view (a 2x1 mode's half-panel
	// tiles) would otherwise spill over the tile's sides.
	if (logo) {
		const float aspect = (float)logo_px_w / (float)logo_px_h;
		l.logo_h = 0.35f * (float)view_h;
		// Example: a 4:1 logo in a 1920 x 2160 tile would be 756 px high and 3024 px wide, which
		// exceeds 1536, so logo_h becomes 384 and logo_w 1536.
		if (l.logo_h * aspect > 0.8f * (float)view_w) {
			l.logo_h = 0.8f * (float)view_w / aspect;
		}
		l.logo_w = l.logo_h * aspect;
	}
	const float gap = 0.8f * l.text_h;
	const float x0 = (float)view_w / 2.0f;
	// y0 is the top of the logo, gap and text block, centred in the row's tile. Example: cell_h 16
	// gives text_h 48 and a gap of 38.4; with logo_h 384 in row 0 of 2160 px tiles, y0 = 1080 -
	// 235.2 = 844.8.
	const float y0 = (float)(row * view_h) + (float)view_h / 2.0f - (logo ? (gap + l.logo_h + l.text_h) / 2.0f : l.text_h / 2.0f);
	if (depth_effect) {
		// Shift and blur scale with the logo width, or with half the view width without a logo;
		// odd columns shift right and even columns shift left.
		const float u = l.logo_w > 0.0f ? l.logo_w : x0;
		l.offset = (column % 2 == 1 ? 0.025f : -0.025f) * u;
		l.blur = 0.03f * u;
	}
	// The line's width is 3 times the sum of its glyph advances, matching text_h's scale of 3
	// times the cell height.
	for (const char *p = SVC_EMPTY_SCREEN_TEXT; *p != '\0'; p++) {
		float sx = 0.0f, sw = 0.0f;
		svc_empty_glyph_source(advance, *p, &sx, &sw);
		l.text_w += 3.0f * sw;
	}
	const float tile_x = (float)(column * view_w);
	// The logo and the text are both centred on the tile's middle and then moved by the same depth
	// offset.
	l.logo_x = tile_x + x0 - l.logo_w / 2.0f + l.offset;
	l.logo_y = y0;
	l.text_x = tile_x + x0 - l.text_w / 2.0f + l.offset;
	l.text_y = y0 + (logo ? gap + l.logo_h : 0.0f);
	return l;
}

void
svc_empty_glyph_source(const float advance[96], char ch, float *out_x, float *out_w)
{
	// Casting through unsigned char keeps bytes above 127 positive, so they also fall outside
	// 32..126 and become '?'.
	int code = (unsigned char)ch;
	if (code < 32 || code > 126) {
		code = '?';
	}
	float x = 0.0f;
	// Glyphs are packed from code 32 in order, so 'A' (65) starts at the sum of advance[0] through
	// advance[32].
	for (int i = 32; i < code; i++) {
		x += advance[i - 32];
	}
	*out_x = x;
	*out_w = advance[code - 32];
}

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
                         bool attached)
{
	struct svc_compose_chrome c;
	memset(&c, 0, sizeof(c));
	// Only indices 4..6 (the position) of the layout pose are read.
	kvb_vec3 local = {layout_pose[4], layout_pose[5], layout_pose[6]};
	if (top_anchor) {
		// The lift is applied before rotation, so when the strip is attached it follows the
		// window's tilt.
		local.y += window_h_m / 2.0f;
	}
	kvb_vec3 offset = local;
	// The orientation is identity unless attached; an unattached offset stays in world axes.
	c.pose.orientation.w = 1.0f;
	if (attached) {
		math_quat_rotate_vec3(&window.orientation, &local, &offset);
		c.pose.orientation = window.orientation;
	}
	c.pose.position.x = window.position.x + offset.x;
	c.pose.position.y = window.position.y + offset.y;
	c.pose.position.z = window.position.z + offset.z;
	// Example: fraction 0.5 on a 0.6 m window gives 0.3 m, and width_m is ignored.
	c.width_m = width_fraction > 0.0f ? width_fraction * window_w_m : width_m;
	c.height_m = height_m;
	c.depth = depth_offset > 0.0f ? depth_offset : 0.001f;
	return c;
}
