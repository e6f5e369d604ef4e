// The debug GUI's window-free decisions.
#include "gui_logic.h"
#include "gui_widgets.h"

#include "kvb_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

// The expected scale is the DPI over 96, held between 1 and 3: 144 gives 1.5, 400 is held at 3,
// and 72, 0 and an unknown DPI all give 1.
TEST(GuiScale, FromDpi)
{
	struct
	{
		const char *ctx;
		bool have;
		float dpi;
		float want;
	} cases[] = {
	    {"unknown DPI", false, 192.0f, 1.0f}, {"96 DPI", true, 96.0f, 1.0f},  {"144 DPI", true, 144.0f, 1.5f},
	    {"below 96", true, 72.0f, 1.0f},      {"above 288", true, 400.0f, 3.0f}, {"zero", true, 0.0f, 1.0f},
	};
	for (const auto &c : cases) {
		EXPECT_FLOAT_EQ(gui_scale_from_dpi(c.have, c.dpi), c.want) << c.ctx;
	}
}

// Each step goes to the neighbouring stop on the scale's ladder, so 75, which is off the ladder,
// goes up to 100 or down to 50. A value at or past an end stays put (25 and 24 going down, 300
// going up), and 301 going down lands on 300.
TEST(GuiScale, Steps)
{
	struct
	{
		float from;
		bool up;
		float want;
	} cases[] = {
	    {50.0f, true, 100.0f},  {50.0f, false, 25.0f}, {25.0f, false, 25.0f}, {24.0f, false, 24.0f},
	    {300.0f, true, 300.0f}, {301.0f, false, 300.0f}, {75.0f, true, 100.0f}, {75.0f, false, 50.0f},
	    {20.0f, true, 25.0f},   {250.0f, true, 300.0f},
	};
	for (const auto &c : cases) {
		EXPECT_FLOAT_EQ(gui_scale_step(c.from, c.up), c.want) << c.from << (c.up ? " +" : " -");
	}
}

// Extents are rounded down to whole pixels: 101 at 50 % is 50.5 and gives 50, and 3 at 33 % is
// 0.99 and gives 0.
TEST(GuiScale, ExtentsAreWholePixels)
{
	EXPECT_FLOAT_EQ(gui_scaled_extent(101, 50.0f), 50.0f);
	EXPECT_FLOAT_EQ(gui_scaled_extent(256, 50.0f), 128.0f);
	EXPECT_FLOAT_EQ(gui_scaled_extent(3, 33.0f), 0.0f);
	EXPECT_FLOAT_EQ(gui_scaled_extent(640, 300.0f), 1920.0f);
}

// Replays a list of header kinds: 'H' header (open state follows), '(' header
// begin, ')' header end, 'v' a variable. Returns what was drawn: 'h' for a
// drawn header, 'v' for a drawn variable.
static std::string
replay(const std::string &script, const std::vector<bool> &opens)
{
	// After a reset the root level is visible, so plain variables are drawn before any header.
	struct gui_visibility v;
	gui_visibility_reset(&v);
	// opens is read with at(), so a script that needs more open states than are listed throws
	// instead of reading past the end.
	size_t next_open = 0;
	std::string drawn;
	for (char k : script) {
		switch (k) {
		// A bare header is always drawn and sets the open state of the current level, so it hides
		// or shows what follows up to that level's end without adding a level.
		case 'H':
			drawn += 'h';
			gui_visibility_set(&v, opens.at(next_open++));
			break;
		case '(':
			// push reports whether the new section's header is visible. Only then is the header
			// drawn and an open state taken, so a section inside a hidden parent uses no entry of
			// opens.
			if (gui_visibility_push(&v)) {
				drawn += 'h';
				gui_visibility_set(&v, opens.at(next_open++));
			}
			break;
		// pop's result, whether the section was indented, does not affect drawing and is ignored
		// here.
		case ')': gui_visibility_pop(&v); break;
		case 'v':
			if (gui_visibility_current(&v)) {
				drawn += 'v';
			}
			break;
		}
	}
	return drawn;
}

// A trace of "(v(v)v)v" with {true, false}: the outer header is drawn and opened (h) and its v is
// drawn. The inner header is drawn and closed (h) and its v is hidden. After the inner end the
// open outer level draws v, and after the outer end the last v is drawn, giving "hvhvv".
TEST(GuiVisibility, HeaderLevels)
{
	struct
	{
		const char *ctx;
		std::string script;
		std::vector<bool> opens;
		std::string want;
	} cases[] = {
	    {"plain variables", "vv", {}, "vv"},
	    {"closed header hides what follows", "vHvv", {false}, "vh"},
	    {"open header shows what follows", "Hv", {true}, "hv"},
	    {"open section", "(v)v", {true}, "hvv"},
	    {"closed section hides up to its end", "(vv)v", {false}, "hv"},
	    {"inner section of a hidden parent is not drawn", "(v(v)v)v", {false}, "hv"},
	    {"inner closed section inside an open one", "(v(v)v)v", {true, false}, "hvhvv"},
	    {"header inside a section stays inside it", "(Hv)v", {true, false}, "hhv"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(replay(c.script, c.opens), c.want) << c.ctx;
	}
}

// pop returns true only for a section that was open, which tells the caller whether an indent must
// be undone.
TEST(GuiVisibility, PopReportsIndentAndGuardsTheEnds)
{
	struct gui_visibility v;
	gui_visibility_reset(&v);
	EXPECT_FALSE(gui_visibility_pop(&v)) << "an unmatched end pops nothing";
	EXPECT_TRUE(gui_visibility_current(&v));

	ASSERT_TRUE(gui_visibility_push(&v));
	gui_visibility_set(&v, true);
	EXPECT_TRUE(gui_visibility_pop(&v)) << "an open section was indented";
	ASSERT_TRUE(gui_visibility_push(&v));
	gui_visibility_set(&v, false);
	EXPECT_FALSE(gui_visibility_pop(&v)) << "a closed section was not indented";

	// 300 pushes are far more than the stack holds; depth must stop at its last slot,
	// GUI_VISIBILITY_LEVELS - 1, and the push results are ignored.
	for (int i = 0; i < 300; i++) {
		gui_visibility_push(&v);
	}
	EXPECT_EQ(v.depth, GUI_VISIBILITY_LEVELS - 1u) << "the stack does not overflow";
}

// A fixed range runs from the reference up by range, or by range on both sides when centred. A
// dynamic range lets the samples push its ends out to multiples of ten, and a centred one then
// mirrors the wider side. With {3, 34} the top reaches 40, 29 above the reference 11, so the
// bottom goes 29 below it, to -18.
TEST(GuiTiming, Ranges)
{
	// NaN samples are skipped. The "no samples" row passes a single NaN, so an all-NaN array
	// counts as empty and reports 0 for both the smallest and the largest.
	const float nan = NAN;
	struct
	{
		const char *ctx;
		std::vector<float> samples;
		float ref, range;
		bool centred, dynamic;
		float bottom, top, smallest, largest;
	} cases[] = {
	    {"fixed, from the reference", {12, 14}, 11.0f, 5.0f, false, false, 11, 16, 12, 14},
	    {"fixed, centred", {12, 14}, 11.0f, 5.0f, true, false, 6, 16, 12, 14},
	    {"dynamic top grows past the largest", {12, 34}, 11.0f, 5.0f, false, true, 11, 40, 12, 34},
	    {"dynamic top at a multiple of ten", {20}, 11.0f, 5.0f, false, true, 11, 30, 20, 20},
	    {"dynamic centred widens the narrow side", {3, 34}, 11.0f, 5.0f, true, true, -18, 40, 3, 34},
	    {"dynamic centred, low sample decides", {-35, 12}, 11.0f, 5.0f, true, true, -40, 62, -35, 12},
	    {"NaN samples ignored", {nan, 12, nan, 14}, 11.0f, 5.0f, false, false, 11, 16, 12, 14},
	    {"no samples", {nan}, 11.0f, 5.0f, false, true, 11, 20, 0, 0},
	};
	for (const auto &c : cases) {
		struct gui_timing_range r = gui_timing_range(c.samples.data(), (int32_t)c.samples.size(), c.ref, c.range,
		                                             c.centred, c.dynamic);
		EXPECT_FLOAT_EQ(r.bottom, c.bottom) << c.ctx;
		EXPECT_FLOAT_EQ(r.top, c.top) << c.ctx;
		EXPECT_FLOAT_EQ(r.smallest, c.smallest) << c.ctx;
		EXPECT_FLOAT_EQ(r.largest, c.largest) << c.ctx;
	}
}

// 11 points across a width of 100 make 10 segments, each 10 wide, so x = 15 falls in segment 1.
// The right edge is held in segment 9 and x below 0 in segment 0. A single point has no segment,
// so the result is -1.
TEST(GuiTiming, SegmentUnderTheCursor)
{
	EXPECT_EQ(gui_timing_segment_at(0.0f, 100.0f, 11), 0);
	EXPECT_EQ(gui_timing_segment_at(15.0f, 100.0f, 11), 1);
	EXPECT_EQ(gui_timing_segment_at(100.0f, 100.0f, 11), 9) << "the last point belongs to the last segment";
	EXPECT_EQ(gui_timing_segment_at(-5.0f, 100.0f, 11), 0);
	EXPECT_EQ(gui_timing_segment_at(50.0f, 100.0f, 1), -1);
}

// Each root's class comes from its name. Only four app timing roots are numbered; the fifth is
// classed NONE.
TEST(GuiCurated, RootClasses)
{
	struct gui_curated_classifier c;
	gui_curated_begin(&c);
	struct
	{
		const char *name;
		enum gui_curated_class want;
	} roots[] = {
	    {"Somebody's root", GUI_CURATED_NONE},
	    {"GUI Control", GUI_CURATED_GUI_CONTROL},
	    {"Unnamed thing", GUI_CURATED_GUI_CONTROL}, // keeps the class before
	    {"Prober", GUI_CURATED_NONE},
	    {"IPC Server", GUI_CURATED_IPC_SERVER},
	    {"Compositor", GUI_CURATED_COMPOSITOR},
	    {"Compositor timing info", GUI_CURATED_COMPOSITOR_TIMING},
	    {"App timing info", GUI_CURATED_APP_TIMING},
	    {"App timing info", GUI_CURATED_APP_TIMING},
	    {"Vive Device", GUI_CURATED_NONE},
	    {"App timing info", GUI_CURATED_APP_TIMING},
	    {"App timing info", GUI_CURATED_APP_TIMING},
	    {"App timing info", GUI_CURATED_NONE}, // a fifth app
	    {"Space Overseer", GUI_CURATED_SPACE_OVERSEER},
	    {"Readback", GUI_CURATED_READBACK},
	};
	int32_t apps_seen = 0;
	for (const auto &r : roots) {
		EXPECT_EQ(gui_curated_enter(&c, r.name), r.want) << r.name;
		// leave returns the app's number for an app timing root and -1 for any other class.
		int32_t app = gui_curated_leave(&c);
		if (r.want == GUI_CURATED_APP_TIMING) {
			EXPECT_EQ(app, apps_seen++) << "apps are numbered in the order they are left";
		} else {
			EXPECT_EQ(app, -1) << r.name;
		}
	}
	EXPECT_EQ(apps_seen, 4);
}

// Rotation swaps both corners, turning the image half a turn; flipping swaps only v0 and v1; both
// together give {1, 0, 0, 1}.
TEST(GuiImage, TextureCoordinates)
{
	struct
	{
		bool rotate, flip;
		struct gui_uv want;
	} cases[] = {
	    {false, false, {0, 0, 1, 1}},
	    {true, false, {1, 1, 0, 0}},
	    {false, true, {0, 1, 1, 0}},
	    {true, true, {1, 0, 0, 1}},
	};
	for (const auto &c : cases) {
		struct gui_uv uv = gui_image_uv(c.rotate, c.flip);
		EXPECT_EQ(uv.u0, c.want.u0) << c.rotate << c.flip;
		EXPECT_EQ(uv.v0, c.want.v0) << c.rotate << c.flip;
		EXPECT_EQ(uv.u1, c.want.u1) << c.rotate << c.flip;
		EXPECT_EQ(uv.v1, c.want.v1) << c.rotate << c.flip;
	}
}

// The image keeps its aspect and is centred on the other axis. 3840 x 1080 is limited by width to
// 1920 x 540, leaving (1080 - 540) / 2 = 270 above it. 100 x 200 is limited by height to 540 x
// 1080, leaving (1920 - 540) / 2 = 690 at the left.
TEST(GuiImage, FitsTheDisplayCentred)
{
	struct gui_rect wide = gui_fit_centered(1920, 1080, 3840, 1080);
	EXPECT_FLOAT_EQ(wide.w, 1920);
	EXPECT_FLOAT_EQ(wide.h, 540);
	EXPECT_FLOAT_EQ(wide.x, 0);
	EXPECT_FLOAT_EQ(wide.y, 270);

	struct gui_rect tall = gui_fit_centered(1920, 1080, 100, 200);
	EXPECT_FLOAT_EQ(tall.h, 1080);
	EXPECT_FLOAT_EQ(tall.w, 540);
	EXPECT_FLOAT_EQ(tall.x, 690);
	EXPECT_FLOAT_EQ(tall.y, 0);

	struct gui_rect none = gui_fit_centered(1920, 1080, 0, 100);
	EXPECT_FLOAT_EQ(none.w, 0);
}

// The row length is the stride in pixels: 1028 bytes at 4 bytes per pixel gives 257, and 960 bytes
// at 3 gives 320. A stride of 2^31 or more is refused, while 2^31 - 1 still passes for one-byte
// pixels.
TEST(GuiUpload, Formats)
{
	struct
	{
		const char *ctx;
		uint32_t format;
		uint64_t stride;
		enum gui_upload_result result;
		uint32_t gl_format, internal, row_length;
		bool luminance;
	} cases[] = {
	    {"RGBX", KVB_FORMAT_R8G8B8X8, 1024, GUI_UPLOAD_OK, 0x1908, 0x1907, 256, false},
	    {"RGBA", KVB_FORMAT_R8G8B8A8, 1028, GUI_UPLOAD_OK, 0x1908, 0x1907, 257, false},
	    {"RGB", KVB_FORMAT_R8G8B8, 960, GUI_UPLOAD_OK, 0x1907, 0x1908, 320, false},
	    {"L8 shown grey", KVB_FORMAT_L8, 640, GUI_UPLOAD_OK, 0x1903, 0x8229, 640, true},
	    {"YUYV not uploaded", KVB_FORMAT_YUYV422, 1280, GUI_UPLOAD_FORMAT_UNSUPPORTED, 0, 0, 0, false},
	    {"stride of 2^31", KVB_FORMAT_R8G8B8X8, 1ull << 31, GUI_UPLOAD_STRIDE_TOO_LARGE, 0, 0, 0, false},
	    {"stride just below", KVB_FORMAT_L8, (1ull << 31) - 1, GUI_UPLOAD_OK, 0x1903, 0x8229, 0x7fffffff, true},
	};
	for (const auto &c : cases) {
		// up is left uninitialised, so the refused rows also check that a refusal writes zero into
		// every field.
		struct gui_upload up;
		EXPECT_EQ(gui_upload_for_format(c.format, c.stride, &up), c.result) << c.ctx;
		EXPECT_EQ(up.gl_format, c.gl_format) << c.ctx;
		EXPECT_EQ(up.gl_internal_format, c.internal) << c.ctx;
		EXPECT_EQ(up.row_length, c.row_length) << c.ctx;
		EXPECT_EQ(up.luminance, c.luminance) << c.ctx;
	}
}

// A record takes the first slot whose unid is null. A new slot starts with index -1 and scale 50,
// the same record finds its own slot again, and when no slot is free the result is null.
TEST(GuiNativeImages, Slots)
{
	struct gui_widget_native_images slots[3] = {};
	struct u_native_images_debug a = {}, b = {}, c = {}, d = {};

	struct gui_widget_native_images *sa = gui_widget_native_images_slot(slots, 3, &a);
	ASSERT_EQ(sa, &slots[0]);
	EXPECT_EQ(sa->index, -1);
	EXPECT_FLOAT_EQ(sa->scale, 50.0f);
	sa->scale = 200.0f;
	EXPECT_EQ(gui_widget_native_images_slot(slots, 3, &a), sa) << "a record keeps its slot";
	EXPECT_FLOAT_EQ(sa->scale, 200.0f) << "and its settings";

	EXPECT_EQ(gui_widget_native_images_slot(slots, 3, &b), &slots[1]);
	EXPECT_EQ(gui_widget_native_images_slot(slots, 3, &c), &slots[2]);
	EXPECT_EQ(gui_widget_native_images_slot(slots, 3, &d), nullptr) << "no free slot: nothing shown";

	// Clearing unid is what frees a slot, so d now takes slot 1.
	slots[1].unid = nullptr; // freed
	struct gui_widget_native_images *sd = gui_widget_native_images_slot(slots, 3, &d);
	ASSERT_EQ(sd, &slots[1]);
	EXPECT_EQ(sd->unid, &d);
}

// Every other field would allow an image to be shown (two images, active index 1, flip set), so
// generation 0 alone must keep index -1, flip off and the import empty.
TEST(GuiNativeImages, GenerationZeroShowsNothing)
{
	kvb_image_native images[2] = {};
	kvb_swapchain_create_info info = {};
	info.width = 64;
	info.height = 32;
	struct u_native_images_debug unid = {};
	ASSERT_EQ(os_mutex_init(&unid.mutex), 0);
	unid.generation = 0;
	unid.native_images = images;
	unid.native_image_count = 2;
	unid.info = &info;
	unid.active_index = 1;
	unid.flip_y = true;

	struct gui_widget_native_images slots[1] = {};
	struct gui_widget_native_images *w = gui_widget_native_images_slot(slots, 1, &unid);
	ASSERT_NE(w, nullptr);
	gui_widget_native_images_update(w);
	EXPECT_EQ(w->index, -1) << "generation 0: no image";
	EXPECT_FALSE(w->flip_y) << "and no flip";
	EXPECT_EQ(w->imp.count, 0u) << "nothing was imported";
	os_mutex_destroy(&unid.mutex);
}
