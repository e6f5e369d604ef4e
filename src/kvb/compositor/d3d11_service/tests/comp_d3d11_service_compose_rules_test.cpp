// The workspace compose's geometry without a device: a window seen from
// each eye, the source tile of a view, the colour model, the spinner, window
// edges, overlays, the cursor's parallax and the empty screen's layout.
#include "comp_d3d11_service_compose_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The two eyes sit 64 mm apart, 0.6 m in front of the panel's centre; the rows below bear out
// metres with z growing towards the viewer.
const kvb_vec3 kLeft = {-0.032f, 0.0f, 0.6f};
const kvb_vec3 kRight = {0.032f, 0.0f, 0.6f};
// All zeros, so svc_compose_panel_or_default turns it into the 3840 x 2160 px over 0.7 x 0.394 m
// panel that the unknown-panel rows are worked against.
const svc_compose_panel kUnknown = {0, 0, 0.0f, 0.0f};

TEST(ServiceComposeRules, AWindowSeenFromEachEye)
{
	struct row
	{
		const char *label;
		float x, y, z, w, h;
		kvb_vec3 eye;
		svc_compose_panel panel;
		// want is x, y, w, h in panel pixels from the top-left corner with y downward. In the
		// known-panel row, 0.05 m up at 1000 px per metre puts the centre at 250 - 50 = 200, so
		// the top is 150.
		svc_rect_i want;
	};
	// The panel is 3840 x 2160 px over 0.7 x 0.394 m when unknown.
	const row rows[] = {
	    {"on the panel: the left eye", 0.0f, 0.0f, 0.0f, 0.35f, 0.197f, kLeft, kUnknown, {960, 540, 1920, 1080}},
	    {"on the panel: the right eye, the same", 0.0f, 0.0f, 0.0f, 0.35f, 0.197f, kRight, kUnknown, {960, 540, 1920, 1080}},
	    // s = 0.6 / 1.2: half the size, centre halfway to the eye's line.
	    {"0.6 m behind: half, towards the left eye", 0.0f, 0.0f, -0.6f, 0.35f, 0.197f, kLeft, kUnknown,
	     {1352, 810, 960, 540}},
	    {"0.6 m behind: half, towards the right eye", 0.0f, 0.0f, -0.6f, 0.35f, 0.197f, kRight, kUnknown,
	     {1528, 810, 960, 540}},
	    // s = 0.6 / 0.3: twice the size.
	    {"0.3 m in front: twice", 0.0f, 0.0f, 0.3f, 0.1f, 0.1f, {0.0f, 0.0f, 0.6f}, kUnknown, {1372, 532, 1097, 1096}},
	    // eye z - z = 0 is kept at +0.001: s = 600.
	    {"at the eye's depth: the guard keeps the sign", 0.0f, 0.0f, 0.6f, 0.0001f, 0.0001f, {0.0f, 0.0f, 0.6f},
	     kUnknown, {1756, 916, 329, 329}},
	    // eye z - z = -0.0005 becomes -0.001: s = -600, mirrored.
	    {"just beyond the eye: -0.001", 0.001f, 0.0f, 0.6005f, 0.0001f, 0.0001f, {0.0f, 0.0f, 0.6f}, kUnknown,
	     {-1206, 1244, -328, -328}},
	    {"z within 0.0001 counts as on the panel", 0.0f, 0.0f, 0.00005f, 0.35f, 0.197f, kLeft, kUnknown,
	     {960, 540, 1920, 1080}},
	    {"an eye at the panel does not scale", 0.0f, 0.0f, -0.6f, 0.35f, 0.197f, {0.0f, 0.0f, 0.005f}, kUnknown,
	     {960, 540, 1920, 1080}},
	    {"a known panel", 0.1f, 0.05f, 0.0f, 0.2f, 0.1f, kLeft, {1000, 500, 1.0f, 0.5f}, {500, 150, 200, 100}},
	};
	for (const row &r : rows) {
		// Each row's panel goes through the default first. A zero panel becomes the default, while
		// the known 1000 x 500 px over 1 x 0.5 m panel passes as given.
		const svc_compose_panel panel = svc_compose_panel_or_default(r.panel.w_px, r.panel.h_px, r.panel.w_m, r.panel.h_m);
		// Worked case: 0.6 m behind, seen from the left eye, s = 0.5. The centre lands at -0.032 +
		// 0.032 x 0.5 = -0.016 m, which is -87.8 px, so x = 1920 - 87.8 - 480 = 1352.2, rounded to
		// 1352. The right eye mirrors this to 1527.8, rounded to 1528.
		const svc_rect_i got = svc_compose_eye_rect(r.x, r.y, r.z, r.w, r.h, r.eye, panel);
		EXPECT_EQ(got.x, r.want.x) << r.label;
		EXPECT_EQ(got.y, r.want.y) << r.label;
		EXPECT_EQ(got.w, r.want.w) << r.label;
		EXPECT_EQ(got.h, r.want.h) << r.label;
	}
}

TEST(ServiceComposeRules, TheSourceTileOfEachView)
{
	struct row
	{
		const char *label;
		// g is the view's index in an output grid `columns` wide. client_columns and client_rows
		// give the client's own tile grid, each tile 100 x 50 as passed below.
		uint32_t g, columns, client_columns, client_rows;
		bool curtain, capture;
		// want is column, row, eye, src_x and src_y, in that order.
		svc_compose_tile want;
	};
	const row rows[] = {
	    {"left view", 0, 2, 2, 1, false, false, {0, 0, 0, 0, 0}},
	    {"right view", 1, 2, 2, 1, false, false, {1, 0, 1, 100, 0}},
	    {"curtain: the first view with the first eye", 1, 2, 2, 1, true, false, {1, 0, 0, 0, 0}},
	    {"a captured window: one view, each eye", 1, 2, 2, 1, false, true, {1, 0, 1, 0, 0}},
	    {"a client of one tile repeats it", 1, 2, 1, 1, false, false, {1, 0, 1, 0, 0}},
	    {"a third column sees with the first eye", 2, 4, 4, 1, false, false, {2, 0, 0, 200, 0}},
	    {"second row of a 2 x 2 grid", 3, 2, 2, 2, false, false, {1, 1, 1, 100, 50}},
	    {"a client of one row repeats it downwards", 3, 2, 2, 1, false, false, {1, 1, 1, 100, 0}},
	};
	for (const row &r : rows) {
		// The eye alternates with the output column, so g = 2 of 4 columns sees with eye 0. The
		// source tile is held to the client's grid: one client column gives src_x 0, and one
		// client row gives src_y 0. Curtain reads tile 0 with eye 0 but keeps the output column.
		// Capture keeps the eye but reads tile 0.
		const svc_compose_tile t =
		    svc_compose_source_tile(r.g, r.columns, r.client_columns, r.client_rows, 100, 50, r.curtain, r.capture);
		EXPECT_EQ(t.column, r.want.column) << r.label;
		EXPECT_EQ(t.row, r.want.row) << r.label;
		EXPECT_EQ(t.eye, r.want.eye) << r.label;
		EXPECT_EQ(t.src_x, r.want.src_x) << r.label;
		EXPECT_EQ(t.src_y, r.want.src_y) << r.label;
	}
}

TEST(ServiceComposeRules, TheColourModel)
{
	struct row
	{
		const char *label;
		// caps: -1 means the processor gave no answer, 0 is ENCODED, 1 LINEAR and 2 EITHER.
		int32_t caps;
		uint32_t visible, honest;
		bool linear;
		const char *name;
	};
	// In these rows linear holds only for caps 1 or 2 with at least two visible windows that are
	// all honest. A single window, one window not honest, or none visible turns it off, and the
	// unanswered -1 is named ENCODED.
	const row rows[] = {
	    {"EITHER, two honest windows", 2, 2, 2, true, "EITHER"},
	    {"LINEAR, three honest windows", 1, 3, 3, true, "LINEAR"},
	    {"ENCODED", 0, 2, 2, false, "ENCODED"},
	    {"no answer", -1, 2, 2, false, "ENCODED"},
	    {"one window only", 2, 1, 1, false, "EITHER"},
	    {"one window not honest", 2, 3, 2, false, "EITHER"},
	    {"nothing visible", 1, 0, 0, false, "LINEAR"},
	};
	for (const row &r : rows) {
		EXPECT_EQ(svc_compose_linear_model(r.caps, r.visible, r.honest), r.linear) << r.label;
		EXPECT_EQ(std::string(svc_compose_caps_name(r.caps)), r.name) << r.label;
	}
}

// HVN_COMPOSE_FROM_COPY: on only for a value beginning with '1'.
TEST(ServiceComposeRules, TheFromCopySwitch)
{
	struct row
	{
		const char *value;
		bool on;
	};
	// Only the first character counts: "10" is on, while a leading space, "true", empty and unset
	// are all off.
	const row rows[] = {
	    {nullptr, false}, {"1", true}, {"10", true}, {"0", false}, {"true", false}, {"", false}, {" 1", false},
	};
	for (const row &r : rows) {
		EXPECT_EQ(svc_compose_from_copy_for(r.value), r.on) << (r.value != nullptr ? r.value : "(unset)");
	}
}

TEST(ServiceComposeRules, TheLoadingSpinner)
{
	// One second in nanoseconds, the unit of the first and now stamps.
	const int64_t s = 1000000000LL;
	struct spin_row
	{
		const char *label;
		bool has_content;
		int64_t first, now;
		bool spinning;
	};
	// The spinner shows until 3 s after the first frame: 2.9 s still spins and exactly 3 s does
	// not. Without content the stamps do not matter, and it spins even 100 s in.
	const spin_row spins[] = {
	    {"no frame yet", false, 0, 100 * s, true},
	    {"2.9 s after the first frame", true, 10 * s, 10 * s + 2900000000LL, true},
	    {"3 s after", true, 10 * s, 13 * s, false},
	};
	for (const spin_row &r : spins) {
		EXPECT_EQ(svc_compose_spinning(r.has_content, r.first, r.now), r.spinning) << r.label;
	}
	struct grey_row
	{
		const char *label;
		int64_t t;
		uint32_t k;
		float grey;
	};
	// A quarter second advances the head by one dot, and two seconds are a full turn, so there are
	// eight dots. At 2.1 s the head is still dot 0; at 2.3 s it is dot 1. Dots behind the head
	// fade 1.0, 0.75, 0.55, 0.4 and then 0.3, the grey the dot just ahead of the head has too.
	const grey_row greys[] = {
	    {"the head at 0 s", 0, 0, 1.0f},
	    {"one behind the head", 0, 7, 0.75f},
	    {"two behind", 0, 6, 0.55f},
	    {"three behind", 0, 5, 0.4f},
	    {"four behind", 0, 4, 0.3f},
	    {"just ahead of the head is the tail", 0, 1, 0.3f},
	    {"a quarter second moves the head", s / 4, 1, 1.0f},
	    {"two seconds are a full turn", 2 * s, 0, 1.0f},
	    {"2.1 s", 2100000000LL, 0, 1.0f},
	    {"2.3 s", 2300000000LL, 1, 1.0f},
	};
	for (const grey_row &r : greys) {
		EXPECT_FLOAT_EQ(svc_compose_spinner_grey(r.t, r.k), r.grey) << r.label;
	}
	// Dots on a circle of 0.18 x the shorter side, at least 6 px.
	float xy[2] = {};
	float size = 0.0f;
	// The rect is x, y, w, h, so the circle's centre is (200, 100). Dot 0 lies at 0 degrees, 0.18
	// x 100 = 18 px to the right. xy is the dot's corner, hence minus half of its 6 px size.
	svc_compose_spinner_dot(100.0f, 50.0f, 200.0f, 100.0f, 0, xy, &size);
	EXPECT_FLOAT_EQ(size, 6.0f);
	EXPECT_FLOAT_EQ(xy[0], 200.0f + 18.0f - 3.0f);
	EXPECT_FLOAT_EQ(xy[1], 100.0f - 3.0f);
	// In a 400 x 400 rect the radius is 72 px, and dot 2 lies at +y, a quarter turn from dot 0, so
	// the dots are 45 degrees apart; the dot is 20 px here.
	svc_compose_spinner_dot(0.0f, 0.0f, 400.0f, 400.0f, 2, xy, &size);
	EXPECT_FLOAT_EQ(size, 20.0f);
	EXPECT_NEAR(xy[0], 200.0f - 10.0f, 1e-3);
	EXPECT_NEAR(xy[1], 200.0f + 72.0f - 10.0f, 1e-3);
}

TEST(ServiceComposeRules, WindowEdges)
{
	struct row
	{
		const char *label;
		bool style_set;
		float radius, feather, window_h_m, dst_h;
		// The radius comes back negated. The feather is a fraction of the window's height: a style
		// feather of 0.01 m over 0.2 m is 0.05, cut to the radius when it exceeds it. Without a
		// style the feather is 2 px of dst_h (2 / 100 = 0.02), at most 0.05, and the radius is
		// -0.05.
		float want_radius, want_feather;
	};
	const row rows[] = {
	    {"no style: 2 px of a tall window", false, 0, 0, 0.2f, 100.0f, -0.05f, 0.02f},
	    {"no style: at most 0.05", false, 0, 0, 0.2f, 20.0f, -0.05f, 0.05f},
	    {"a style's radius and feather", true, 0.1f, 0.01f, 0.2f, 100.0f, -0.1f, 0.05f},
	    {"a feather beyond the radius is cut to it", true, 0.02f, 0.01f, 0.2f, 100.0f, -0.02f, 0.02f},
	    {"no radius: the feather stands", true, 0.0f, 0.1f, 0.2f, 100.0f, 0.0f, 0.5f},
	    {"no feather", true, 0.1f, 0.0f, 0.2f, 100.0f, -0.1f, 0.0f},
	    {"a height of 0 reads 0.001 m", true, 0.0f, 0.0001f, 0.0f, 100.0f, 0.0f, 0.1f},
	};
	for (const row &r : rows) {
		// Only the first two style entries vary between rows.
		const float style[8] = {r.radius, r.feather, 1, 1, 1, 1, 0, 0};
		// Both outputs start at 7, so each row shows they were written rather than left as they
		// were.
		float radius = 7.0f, feather = 7.0f;
		svc_compose_window_edges(r.style_set, style, r.window_h_m, r.dst_h, &radius, &feather);
		EXPECT_FLOAT_EQ(radius, r.want_radius) << r.label;
		EXPECT_NEAR(feather, r.want_feather, 1e-6) << r.label;
	}
}

TEST(ServiceComposeRules, OverlaysAndTheCursor)
{
	struct row
	{
		const char *label;
		// w and h are the overlay's size in metres. ax, ay and px, py are fractions for where it
		// is anchored and which point of it is pinned there, 0.5 centring it. pw and ph are the
		// panel's metres, zero when unknown.
		float w, h, ax, ay, px, py, pw, ph;
		float want[4];
	};
	const row rows[] = {
	    {"centred, a known panel", 0.35f, 0.197f, 0.5f, 0.5f, 0.5f, 0.5f, 0.7f, 0.394f, {480, 270, 960, 540}},
	    // The overlay's own fallback height is 0.392 m, not 0.394 m.
	    {"unknown panel: 0.7 x 0.392 m", 0.35f, 0.196f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, {0, 0, 960, 540}},
	    {"bottom-right anchored by its own corner", 0.175f, 0.0985f, 1.0f, 1.0f, 1.0f, 1.0f, 0.7f, 0.394f,
	     {1440, 810, 480, 270}},
	};
	for (const row &r : rows) {
		float got[4] = {};
		// got is x, y, w, h in the 1920 x 1080 atlas. Worked: 0.35 of 0.7 m is 960 px wide, and x
		// = 0.5 x 1920 - 0.5 x 960 = 480.
		svc_compose_overlay_rect(r.w, r.h, r.ax, r.ay, r.px, r.py, r.pw, r.ph, 1920, 1080, got);
		for (int k = 0; k < 4; k++) {
			EXPECT_NEAR(got[k], r.want[k], 0.01f) << r.label << " [" << k << "]";
		}
	}
	struct parallax_row
	{
		const char *label;
		kvb_vec3 e0, e1;
		float depth;
		float want;
	};
	// 0.1 m out, eyes 0.6 m away 64 mm apart: 0.1 x 0.032 / 0.5 = 6.4 mm,
	// over 0.7 m of 1920 px.
	const parallax_row parallax[] = {
	    {"on the panel", kLeft, kRight, 0.0f, 0.0f},
	    {"0.1 m out", kLeft, kRight, 0.1f, 0.0064f / 0.7f * 1920.0f},
	    {"at the eyes: none", kLeft, kRight, 0.6f, 0.0f},
	    {"beyond the eyes: none", kLeft, kRight, 0.7f, 0.0f},
	    {"behind the panel: the other way", kLeft, kRight, -0.2f, -0.2f * 0.032f / 0.8f / 0.7f * 1920.0f},
	};
	for (const parallax_row &r : parallax) {
		// The fourth argument is 0, and the expected values use 0.7 m over 1920 px. Depths at or
		// past the eyes' 0.6 m give no parallax, and a depth behind the panel flips the sign: -0.2
		// x 0.032 / 0.8 m.
		EXPECT_NEAR(svc_compose_cursor_parallax_px(r.e0, r.e1, r.depth, 0.0f, 1920), r.want, 1e-3) << r.label;
	}
}

TEST(ServiceComposeRules, TheEmptyScreensLayout)
{
	// The bitmap font: 8 px advances, 16 px cells.
	float advance[96];
	// Every glyph starts 8 px wide, then 'W' is made 12 px. This shows that a glyph's source x
	// sums the advances of the glyphs before it.
	for (float &a : advance) {
		a = 8.0f;
	}
	advance['W' - 32] = 12.0f;
	float x = 0.0f, w = 0.0f;
	svc_empty_glyph_source(advance, 'A', &x, &w);
	// 'A' is index 65 - 32 = 33, so its source starts after 33 glyphs of 8 px.
	EXPECT_FLOAT_EQ(x, 33.0f * 8.0f);
	svc_empty_glyph_source(advance, 'X', &x, &w);
	EXPECT_FLOAT_EQ(x, 56.0f * 8.0f + 4.0f) << "'W' before it is wider";
	svc_empty_glyph_source(advance, static_cast<char>(200), &x, &w);
	// Byte 200, like '\n' below, falls outside 32..126 and takes '?', index 31.
	EXPECT_FLOAT_EQ(x, 31.0f * 8.0f) << "outside 32..126 reads as '?'";
	svc_empty_glyph_source(advance, '\n', &x, &w);
	EXPECT_FLOAT_EQ(x, 31.0f * 8.0f);

	// "No windows open": 15 characters, 3 x 8 px each, one 'W'-free.
	const float text_w = 15.0f * 24.0f;
	struct row
	{
		const char *label;
		uint32_t column, row, logo_w, logo_h;
		bool effect;
		svc_empty_layout want;
	};
	// Views of 1000 x 800; a logo of 200 x 100 is drawn 280 high, 560 wide;
	// the gap is 0.8 x 48.
	const float gap = 38.4f;
	const row rows[] = {
	    {"no logo: the text alone, centred", 0, 0, 0, 0, false,
	     {48, 0, 0, 500, 400 - 24, 500 - text_w / 2, 400 - 24, text_w, 0, 0}},
	    {"second column, second row", 1, 1, 0, 0, false,
	     {48, 0, 0, 1500, 1200 - 24, 1500 - text_w / 2, 1200 - 24, text_w, 0, 0}},
	    {"a logo above the text", 0, 0, 200, 100, false,
	     {48, 560, 280, 220, 400 - (gap + 280 + 48) / 2, 500 - text_w / 2, 400 - (gap + 280 + 48) / 2 + gap + 280,
	      text_w, 0, 0}},
	    {"depth effect, left eye: 2.5 % of the logo to the left", 0, 0, 200, 100, true,
	     {48, 560, 280, 220 - 14, 400 - (gap + 280 + 48) / 2, 500 - text_w / 2 - 14,
	      400 - (gap + 280 + 48) / 2 + gap + 280, text_w, -14, 16.8f}},
	    {"depth effect, right eye: to the right", 1, 0, 200, 100, true,
	     {48, 560, 280, 1220 + 14, 400 - (gap + 280 + 48) / 2, 1500 - text_w / 2 + 14,
	      400 - (gap + 280 + 48) / 2 + gap + 280, text_w, 14, 16.8f}},
	    {"depth effect without a logo: of half the view", 1, 0, 0, 0, true,
	     {48, 0, 0, 1500 + 12.5f, 400 - 24, 1500 - text_w / 2 + 12.5f, 400 - 24, text_w, 12.5f, 15}},
	};
	// Back to a uniform 8 px, so the layout rows' text width is plainly 15 characters of 24 px,
	// three times each advance.
	advance['W' - 32] = 8.0f;
	for (const row &r : rows) {
		// Views are 1000 x 800 with 16 px cells, so the text is 48 high. Each view's centre is
		// (500 + 1000 x column, 400 + 800 x row). The logo is 35 % of 800 = 280 high and, at its
		// 2:1 shape, 560 wide, within the 800 px that 80 % of the width allows.
		const svc_empty_layout l = svc_empty_screen_layout(r.column, r.row, 1000, 800, 16, advance, r.logo_w, r.logo_h, r.effect);
		EXPECT_FLOAT_EQ(l.text_h, r.want.text_h) << r.label;
		EXPECT_FLOAT_EQ(l.logo_w, r.want.logo_w) << r.label;
		EXPECT_FLOAT_EQ(l.logo_h, r.want.logo_h) << r.label;
		EXPECT_NEAR(l.logo_x, r.want.logo_x, 1e-3) << r.label;
		EXPECT_NEAR(l.logo_y, r.want.logo_y, 1e-3) << r.label;
		EXPECT_NEAR(l.text_x, r.want.text_x, 1e-3) << r.label;
		EXPECT_NEAR(l.text_y, r.want.text_y, 1e-3) << r.label;
		EXPECT_FLOAT_EQ(l.text_w, r.want.text_w) << r.label;
		// Offset is 2.5 % of the logo's drawn width, 14 px of 560, negative in column 0. Without a
		// logo it is 2.5 % of half the view, 12.5 of 500. Blur in these rows is 3 % of the same
		// width: 16.8 and 15.
		EXPECT_NEAR(l.offset, r.want.offset, 1e-4) << r.label;
		EXPECT_NEAR(l.blur, r.want.blur, 1e-4) << r.label;
	}
}

// The logo stays inside its tile whatever the tile's shape: 35 % of the
// view high unless that makes it wider than 80 % of the view, and the depth
// effect's shift keeps it inside too.
TEST(ServiceComposeRules, TheEmptyScreensLogoFitsItsTile)
{
	float advance[96];
	for (float &a : advance) {
		a = 8.0f;
	}
	struct row
	{
		const char *label;
		uint32_t view_w, view_h, logo_w, logo_h;
		float want_logo_h;
	};
	// 960 x 1080: 35 % of 1080 is 378 high and 1209.6 wide, past 80 % of 960 = 768, so the logo
	// narrows to 768 x 240. 960 x 540: 189 high gives 604.8 wide, which stands. A 200 px tile
	// allows 160 wide, so 50 high.
	const row rows[] = {
	    {"the service's 640 x 200 logo in a 2x1 mode's 960 x 1080 tile: narrowed", 960, 1080, 640, 200, 240.0f},
	    {"the same logo in a 960 x 540 tile: 35 % of the height", 960, 540, 640, 200, 189.0f},
	    {"a quad mode's 960 x 540 tile with a square logo", 960, 540, 100, 100, 189.0f},
	    {"a very narrow tile", 200, 1080, 640, 200, 50.0f},
	};
	for (const row &r : rows) {
		// Each row runs both columns, with and without the depth effect. Every run must keep the
		// logo's shape and its place inside the tile, and keep the text above the view's bottom
		// edge.
		for (uint32_t column = 0; column < 2; column++) {
			for (bool effect : {false, true}) {
				SCOPED_TRACE(testing::Message() << r.label << ", column " << column << (effect ? ", depth effect" : ""));
				const svc_empty_layout l =
				    svc_empty_screen_layout(column, 0, r.view_w, r.view_h, 16, advance, r.logo_w, r.logo_h, effect);
				EXPECT_NEAR(l.logo_h, r.want_logo_h, 1e-3);
				EXPECT_NEAR(l.logo_w / l.logo_h, (float)r.logo_w / (float)r.logo_h, 1e-4) << "the logo's shape";
				const float tile_x = (float)(column * r.view_w);
				EXPECT_GE(l.logo_x, tile_x);
				EXPECT_LE(l.logo_x + l.logo_w, tile_x + (float)r.view_w);
				EXPECT_GE(l.logo_y, 0.0f);
				EXPECT_LE(l.text_y + l.text_h, (float)r.view_h);
			}
		}
	}
}

} // namespace

namespace {

TEST(ServiceComposeRules, TheChromeOfAWindow)
{
	// With this, the quaternion (0, 0, s45, s45) is a quarter turn about z.
	const float s45 = std::sqrt(0.5f);
	struct row
	{
		const char *label;
		kvb_quat window_orientation;
		float layout_x;
		float fraction, width, depth_offset;
		bool top, attached;
		kvb_vec3 want_centre;
		// want_turned expects orientation.z to be s45; otherwise it must stay 0.
		bool want_turned;
		float want_width, want_depth;
	};
	// The window: centre (0.1, 0.05, 0.02), 0.3 x 0.2 m.
	const row rows[] = {
	    {"on the top edge, half as wide, facing the viewer", {0, 0, 0, 1}, 0.01f, 0.5f, 0.0f, 0.0f, true, false,
	     {0.11f, 0.15f, 0.02f}, false, 0.15f, 0.001f},
	    {"a turned window's chrome stays facing the viewer unless attached", {0, 0, s45, s45}, 0.0f, 0.0f, 0.25f, 0.01f,
	     true, false, {0.1f, 0.15f, 0.02f}, false, 0.25f, 0.01f},
	    {"attached: turned with the window (a quarter turn moves the top edge left)", {0, 0, s45, s45}, 0.0f, 1.0f,
	     0.0f, 0.0f, true, true, {0.0f, 0.05f, 0.02f}, true, 0.3f, 0.001f},
	    {"centred, not anchored", {0, 0, 0, 1}, 0.0f, 1.0f, 0.0f, -0.5f, false, false, {0.1f, 0.05f, 0.02f}, false,
	     0.3f, 0.001f},
	};
	for (const row &r : rows) {
		kvb_pose window = {};
		window.orientation = r.window_orientation;
		window.position = {0.1f, 0.05f, 0.02f};
		// The layout begins with an identity orientation, followed by layout_x as an x offset in
		// metres: 0.01 moves the centre from 0.1 to 0.11.
		const float layout[7] = {0, 0, 0, 1, r.layout_x, 0, 0};
		// Top-anchored chrome sits on the window's top edge at 0.05 + 0.2 / 2 = 0.15. Its width is
		// fraction x 0.3 m unless a width is given; 0.25 wins over fraction 0. Depth offsets of 0
		// and -0.5 both come back as 0.001. Attached, the quarter turn carries the top-edge point
		// (0, 0.1) to (-0.1, 0), so the centre lands at (0, 0.05).
		const svc_compose_chrome c =
		    svc_compose_chrome_place(window, 0.3f, 0.2f, layout, r.width, r.fraction, 0.04f, r.depth_offset, r.top,
		                             r.attached);
		EXPECT_NEAR(c.pose.position.x, r.want_centre.x, 1e-5) << r.label;
		EXPECT_NEAR(c.pose.position.y, r.want_centre.y, 1e-5) << r.label;
		EXPECT_NEAR(c.pose.position.z, r.want_centre.z, 1e-5) << r.label;
		EXPECT_NEAR(c.pose.orientation.z, r.want_turned ? s45 : 0.0f, 1e-5) << r.label;
		EXPECT_NEAR(c.width_m, r.want_width, 1e-5) << r.label;
		EXPECT_FLOAT_EQ(c.height_m, 0.04f) << r.label;
		EXPECT_FLOAT_EQ(c.depth, r.want_depth) << r.label;
	}
}

} // namespace
