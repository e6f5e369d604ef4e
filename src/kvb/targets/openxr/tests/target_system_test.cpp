// The in-process system: how a plug-in's display record is applied to the
// system compositor information and the head's modes, the refresh of that
// record with its one-second back-off (on an injected clock), and the whole
// system built by the prober with the test display plug-in registered, in
// child processes (plug-in discovery and options are once per process).
//
// The multi-client compositor is replaced here by a wrapper that copies the
// information, as the real one does, so that what system assembly writes
// into it can be read back.
#include "target_system.h"

#include "child_process.h"
#include "kvb_space.h"
#include "kvb_system.h"
#include "log_capture.h"
#include "target_instance.h"
#include "target_plugin.h"
#include "u_display_desktop.h"
#include "u_pacing.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

/*
 *
 * The multi-client compositor's creation, as far as system assembly sees it.
 *
 */

namespace {

// Stands in for the multi-client system compositor. It keeps the copied information where tests
// read it back through the returned base pointer. It also holds the native compositor and pacing
// factory it was handed, so destroy can release them.
struct wrapper
{
	// Must stay the first member: wrapper_destroy casts the kvb_system_compositor pointer it
	// receives back to the wrapper, and that only lands on the wrapper because base sits at offset
	// zero.
	kvb_system_compositor base;
	kvb_compositor_native *xcn;
	u_pacing_app_factory *upaf;
};

// Installed as base.destroy. It releases the native compositor through its embedded
// kvb_compositor, then the pacing factory, then the wrapper itself, so the wrapper owns both
// objects passed in at creation.
void
wrapper_destroy(kvb_system_compositor *xsysc)
{
	wrapper *w = reinterpret_cast<wrapper *>(xsysc);
	kvb_compositor *xc = &w->xcn->base;
	kvb_comp_destroy(&xc);
	u_paf_destroy(&w->upaf);
	delete w;
}

} // namespace

// Replaces the real creation function in this test binary, found by its C name. do_warm_start and
// target_service are ignored; the call always succeeds and owns xcn and upaf until destroy.
extern "C" kvb_result
comp_multi_create_system_compositor(kvb_compositor_native *xcn,
                                    u_pacing_app_factory *upaf,
                                    const kvb_system_compositor_info *xsci,
                                    bool do_warm_start,
                                    void *target_service,
                                    kvb_system_compositor **out_xsysc)
{
	wrapper *w = new wrapper();
	// A copy, not a pointer: later changes to the caller's xsci never reach base.info, which is
	// what the tests inspect after system assembly.
	w->base.info = *xsci;
	w->base.destroy = wrapper_destroy;
	w->xcn = xcn;
	w->upaf = upaf;
	*out_xsysc = &w->base;
	return KVB_SUCCESS;
}

namespace {

/*
 *
 * A head and plug-in tables inside the test.
 *
 */

struct head_fixture
{
	kvb_device dev = {};
	kvb_hmd_parts hmd = {};

	// Copies each mode into the device's fixed rendering_modes array, so modes must not hold more
	// entries than that array has.
	explicit head_fixture(const std::vector<kvb_rendering_mode> &modes)
	{
		// dev.hmd points into this same object, so a copied or moved fixture would leave the
		// copy's dev.hmd aimed at the original; the tests build each fixture in place.
		dev.hmd = &hmd;
		dev.rendering_mode_count = (uint32_t)modes.size();
		for (size_t i = 0; i < modes.size(); i++) {
			dev.rendering_modes[i] = modes[i];
		}
	}
};

// Sets only view count, per-axis scale, tile grid and flags; pixel sizes stay zero for
// apply_plugin_display_info to fill in.
kvb_rendering_mode
mode(uint32_t views, float sx, float sy, uint32_t cols, uint32_t rows, uint32_t flags = 0)
{
	kvb_rendering_mode m = {};
	m.view_count = views;
	m.view_scale_x = sx;
	m.view_scale_y = sy;
	m.tile_columns = cols;
	m.tile_rows = rows;
	m.flags = flags;
	return m;
}

// Fixed physical size (0.7 x 0.4 m), viewer position and panel origin (100, -20), which several
// tests check after applying; scales of 0 leave the record without a scale of its own.
kvb_plugin_display_info
record(uint32_t w, uint32_t h, float sx = 0.0f, float sy = 0.0f, uint32_t eye_modes = 0)
{
	kvb_plugin_display_info r = {};
	r.size = sizeof(r);
	r.display_width_m = 0.7f;
	r.display_height_m = 0.4f;
	r.nominal_viewer_x_m = 0.01f;
	r.nominal_viewer_y_m = 0.1f;
	r.nominal_viewer_z_m = 0.6f;
	r.panel_width_pixels = w;
	r.panel_height_pixels = h;
	r.view_scale_x = sx;
	r.view_scale_y = sy;
	r.panel_origin_x = 100;
	r.panel_origin_y = -20;
	r.supported_eye_tracking_modes = eye_modes;
	// Default eye-tracking mode is 1 whenever any mode is supported, else 0; with eye_modes 3 the
	// information later holds 3 and 1.
	r.default_eye_tracking_mode = eye_modes != 0 ? 1 : 0;
	return r;
}

// Never called by these tests: only its address matters, compared with what lands in the
// information's factory slots.
int32_t
factory_vk(struct vk_bundle *, VkCommandPool, void *, VkFormat, kvb_display_processor **)
{
	return 0;
}

int32_t
factory_d3d11(struct ID3D11Device *, struct ID3D11DeviceContext *, void *, kvb_display_processor_d3d11 **)
{
	return 0;
}

// vk_size defaults to the runtime's own layout size, so the Vulkan factory is accepted unless a
// test passes another size.
kvb_plugin_iface
plugin_table(const char *id, uint32_t vk_size = KVB_PLUGIN_VK_BUNDLE_ABI_SIZE)
{
	kvb_plugin_iface t = {};
	t.struct_size = sizeof(t);
	t.id = id;
	t.create_dp_vk = factory_vk;
	t.create_dp_d3d11 = factory_d3d11;
	t.vk_bundle_abi_size = vk_size;
	t.vk_bundle_fn_table_offset = KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET;
	return t;
}

// Reads a T from a raw byte offset of the information; memcpy avoids relying on the alignment or
// type of whatever field sits there.
template <typename T>
T
at(const kvb_system_compositor_info &info, size_t offset)
{
	T value;
	std::memcpy(&value, reinterpret_cast<const uint8_t *>(&info) + offset, sizeof(T));
	return value;
}

} // namespace

// Each row resets fresh information for its head, applies one record, then checks the derived
// scale, largest atlas and mode 0 sizes, plus record fields copied straight across.
TEST(TargetSystem, DisplayRecordAppliedToInformationAndModes)
{
	struct row
	{
		const char *label;
		kvb_plugin_display_info rec;
		std::vector<kvb_rendering_mode> modes;
		float want_scale_x, want_scale_y;
		uint32_t want_max_atlas_w, want_max_atlas_h;
		// view and atlas size of mode 0 afterwards
		uint32_t want_view0_w, want_view0_h, want_atlas0_w, want_atlas0_h;
	};
	// Worked cases: a 2-view 2x1 mode at 0.5 on a 3840 x 2160 panel gives 1920 x 1080 views and a
	// 3840 x 1080 atlas. In row 2 the record's x scale is 0, so both axes take the smallest
	// positive mode scales, 0.5 and 0.8. Its 2x2 mode has non-positive scales and falls back to
	// full-panel views, giving the largest atlas 7680 x 4320. With the swapped flag the expected
	// largest height is 1920, the panel's 3840 width at scale 0.5.
	const row rows[] = {
	    {"record scale used when both axes are positive", record(3840, 2160, 0.25f, 0.75f),
	     {mode(2, 0.5f, 0.5f, 2, 1)}, 0.25f, 0.75f, 3840, 1080, 1920, 1080, 3840, 1080},
	    {"record scale (0, 0.5): both axes from the smallest positive mode scales", record(3840, 2160, 0.0f, 0.5f),
	     {mode(1, 1.0f, 1.0f, 1, 1), mode(2, 0.5f, 0.8f, 2, 1), mode(4, 0.0f, -1.0f, 2, 2)}, 0.5f, 0.8f, 7680,
	     4320, 3840, 2160, 3840, 2160},
	    {"mode scale 0 falls back to the panel size", record(3840, 2160), {mode(1, 0.0f, 0.0f, 1, 1)}, 1.0f, 1.0f,
	     3840, 2160, 3840, 2160, 3840, 2160},
	    {"swapped orientation: 2x1 tiles at 0.5 keep 3840 x 1920", record(3840, 2160),
	     {mode(2, 0.5f, 0.5f, 2, 1, KVB_RENDERING_MODE_FLAG_SWAPPED_ORIENTATION)}, 0.5f, 0.5f, 3840, 1920, 1920,
	     1080, 3840, 1080},
	    {"without the swapped flag the portrait view is not considered", record(3840, 2160),
	     {mode(2, 0.5f, 0.5f, 2, 1)}, 0.5f, 0.5f, 3840, 1080, 1920, 1080, 3840, 1080},
	    {"no panel size: atlas sizes untouched", record(0, 0), {mode(2, 0.5f, 0.5f, 2, 1)}, 0.5f, 0.5f, 0, 0, 0, 0,
	     0, 0},
	    {"no modes: scale 1 x 1, largest atlas 0 x 0", record(1920, 1080), {}, 1.0f, 1.0f, 0, 0, 0, 0, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		head_fixture head(r.modes);
		kvb_plugin_iface iface = plugin_table("table");
		kvb_system_compositor_info info = {};
		// Every test resets information with its head before applying or refreshing; the owner
		// test below shows that information never reset this way is not queried.
		target_display_info_reset_for_tests(&info, &head.dev, nullptr, nullptr);
		apply_plugin_display_info(&info, &head.dev, &iface, &r.rec);

		// Known holds even for the 0 x 0 panel row and the row with no modes: applying any record
		// marks the information known.
		EXPECT_TRUE(target_display_info_known(&info));
		EXPECT_FLOAT_EQ(info.recommended_view_scale_x, r.want_scale_x);
		EXPECT_FLOAT_EQ(info.recommended_view_scale_y, r.want_scale_y);
		EXPECT_EQ(info.max_atlas_width, r.want_max_atlas_w);
		EXPECT_EQ(info.max_atlas_height, r.want_max_atlas_h);
		if (!r.modes.empty()) {
			EXPECT_EQ(head.dev.rendering_modes[0].view_width_pixels, r.want_view0_w);
			EXPECT_EQ(head.dev.rendering_modes[0].view_height_pixels, r.want_view0_h);
			EXPECT_EQ(head.dev.rendering_modes[0].atlas_width_pixels, r.want_atlas0_w);
			EXPECT_EQ(head.dev.rendering_modes[0].atlas_height_pixels, r.want_atlas0_h);
		}
		EXPECT_FLOAT_EQ(info.display_width_m, 0.7f);
		EXPECT_FLOAT_EQ(info.nominal_viewer_z_m, 0.6f);
		// Pixel width comes straight from the record, 0 included, while the atlas fields stay 0
		// when the panel size is 0.
		EXPECT_EQ(info.display_pixel_width, r.rec.panel_width_pixels);
		EXPECT_EQ(info.panel_desktop_x, 100);
		EXPECT_EQ(info.panel_desktop_y, -20);
		// Identifier and factories come from the plug-in table, not from the record.
		EXPECT_STREQ(info.active_plugin_identifier, "table");
		EXPECT_EQ(info.dp_factory_vk, reinterpret_cast<kvb_dp_factory>(factory_vk));
		EXPECT_EQ(info.dp_factory_d3d11, reinterpret_cast<kvb_dp_factory>(factory_d3d11));
	}
}

// The information crosses the service pipe whole: what system assembly
// writes must sit at the record's fixed byte offsets.
TEST(TargetSystem, InformationFieldsSitAtTheirByteOffsets)
{
	// The tracked flag together with eye_modes 3 below keeps the tracking advertisement
	// consistent.
	head_fixture head({mode(2, 0.5f, 0.5f, 2, 1, KVB_RENDERING_MODE_FLAG_HAS_TRACKING)});
	kvb_plugin_iface iface = plugin_table("offsets");
	kvb_system_compositor_info info = {};
	target_display_info_reset_for_tests(&info, &head.dev, nullptr, nullptr);
	kvb_plugin_display_info rec = record(3840, 2160, 0.5f, 0.5f, 3);
	apply_plugin_display_info(&info, &head.dev, &iface, &rec);
	// Set by hand after apply, so the displays check covers layout only, not how assembly resolves
	// monitors.
	info.resolved_displays.count = 2;
	info.resolved_displays.displays[1].monitor_id = 0x1122334455667788ull;
	std::snprintf(info.resolved_displays.displays[1].label, 64, "panel");

	// The whole record is 4128 bytes; a moved or resized field would shift every offset checked
	// below.
	EXPECT_EQ(sizeof(kvb_system_compositor_info), 4128u);
	// Physical width and height at 328 and 332 hold the record's 0.7 and 0.4; viewer z, 0.6, sits
	// at 352.
	EXPECT_FLOAT_EQ(at<float>(info, 328), 0.7f);
	EXPECT_FLOAT_EQ(at<float>(info, 332), 0.4f);
	EXPECT_FLOAT_EQ(at<float>(info, 336), 0.5f);
	EXPECT_FLOAT_EQ(at<float>(info, 352), 0.6f);
	// Panel pixels at 356 and 360, then the largest atlas at 364 and 368: 3840 x 1080, as the 2x1
	// mode at scale 0.5 produces.
	EXPECT_EQ(at<uint32_t>(info, 356), 3840u);
	EXPECT_EQ(at<uint32_t>(info, 360), 2160u);
	EXPECT_EQ(at<uint32_t>(info, 364), 3840u);
	EXPECT_EQ(at<uint32_t>(info, 368), 1080u);
	EXPECT_EQ(at<int32_t>(info, 392), 100);
	EXPECT_EQ(at<int32_t>(info, 396), -20);
	// Supported eye-tracking modes (3) and the default record() derives from them (1).
	EXPECT_EQ(at<uint32_t>(info, 540), 3u);
	EXPECT_EQ(at<uint32_t>(info, 544), 1u);
	// The two factory slots are pointer-sized and eight bytes apart.
	EXPECT_EQ(at<kvb_dp_factory>(info, 552), reinterpret_cast<kvb_dp_factory>(factory_vk));
	EXPECT_EQ(at<kvb_dp_factory>(info, 560), reinterpret_cast<kvb_dp_factory>(factory_d3d11));
	// Displays count at 600. The array starts 8 bytes later with 216 bytes per entry, so entry 1
	// starts at 824; its monitor_id sits at that start and its label 92 bytes in.
	EXPECT_EQ(at<uint32_t>(info, 600), 2u);
	EXPECT_EQ(at<uint64_t>(info, 600 + 8 + 216), 0x1122334455667788ull);
	EXPECT_STREQ(reinterpret_cast<const char *>(&info) + 600 + 8 + 216 + 92, "panel");
	// The plug-in identifier sits at 4064, 64 bytes before the end of the 4128-byte record.
	EXPECT_STREQ(reinterpret_cast<const char *>(&info) + 4064, "offsets");
}

// Covers the Vulkan layout check, a missing D3D11 factory, and both ways the tracking
// advertisement can disagree with the modes.
TEST(TargetSystem, FactoriesAndTrackingAdvertisement)
{
	struct row
	{
		const char *label;
		uint32_t vk_size;
		bool null_d3d11;
		uint32_t mode_flags;
		uint32_t eye_modes;
		bool want_vk;
		bool want_old_d3d11;
		const char *want_warning; // null: no inconsistency warning
	};
	// Row 2 passes 2104 instead of the runtime's layout size, so the Vulkan slot stays null. Row
	// 3's table has no D3D11 factory, so the sentinel stays in that slot.
	const row rows[] = {
	    {"consistent tracking, matching Vulkan layout", KVB_PLUGIN_VK_BUNDLE_ABI_SIZE, false,
	     KVB_RENDERING_MODE_FLAG_HAS_TRACKING, 1, true, false, nullptr},
	    {"another vk_bundle layout: Vulkan factory refused", 2104, false, 0, 0, false, false, nullptr},
	    {"no D3D11 factory: the previous one stays", KVB_PLUGIN_VK_BUNDLE_ABI_SIZE, true, 0, 0, true, true, nullptr},
	    {"tracked mode but no eye-tracking modes", KVB_PLUGIN_VK_BUNDLE_ABI_SIZE, false,
	     KVB_RENDERING_MODE_FLAG_HAS_TRACKING, 0, true, false, "at least one rendering mode sets"},
	    {"eye-tracking modes but no tracked mode", KVB_PLUGIN_VK_BUNDLE_ABI_SIZE, false, 0, 2, true, false,
	     "no rendering mode sets"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		head_fixture head({mode(2, 0.5f, 0.5f, 2, 1, r.mode_flags)});
		kvb_plugin_iface iface = plugin_table("flags", r.vk_size);
		if (r.null_d3d11) {
			iface.create_dp_d3d11 = nullptr;
		}
		kvb_system_compositor_info info = {};
		// A sentinel that is never called: the information's own address, cast to a factory, used
		// only to tell whether apply overwrote the slot.
		kvb_dp_factory old = reinterpret_cast<kvb_dp_factory>(&info);
		info.dp_factory_d3d11 = old;
		// The reset runs after the sentinel is stored, so row 3 also shows that the reset keeps an
		// existing D3D11 factory.
		target_display_info_reset_for_tests(&info, &head.dev, nullptr, nullptr);
		kvb_plugin_display_info rec = record(1920, 1080, 0.0f, 0.0f, r.eye_modes);
		// Collects only what is logged while it lives, so each row counts its own warnings.
		log_capture log;
		apply_plugin_display_info(&info, &head.dev, &iface, &rec);
		EXPECT_EQ(info.dp_factory_vk != nullptr, r.want_vk);
		EXPECT_EQ(info.dp_factory_d3d11 == old, r.want_old_d3d11);
		// Each inconsistency logs exactly one warning with this text; the second check tells which
		// of the two directions was reported.
		size_t warnings = log.count_containing("tracking advertisement inconsistent");
		if (r.want_warning == nullptr) {
			EXPECT_EQ(warnings, 0u);
		} else {
			EXPECT_EQ(warnings, 1u);
			EXPECT_EQ(log.count_containing(r.want_warning), 1u);
		}
	}
}

/*
 *
 * Refresh with a scripted plug-in and clock.
 *
 */

namespace {

// Scripted plug-in and clock state shared with the callbacks below; tests set it before use and
// the callbacks read it on every call.
int64_t g_now_ns;
int g_info_calls;
bool g_info_answers;
kvb_plugin_display_info g_info_record;

// Passed to the reset as the clock, so the back-off is measured in g_now_ns, which only the test
// advances.
int64_t
fake_clock()
{
	return g_now_ns;
}

// Counts every call, then either declines or copies g_info_record out.
bool
scripted_get_display_info(void *context, kvb_device *head, kvb_plugin_display_info *out)
{
	g_info_calls++;
	// The refresh must hand in a record whose size field is already 64, checked on every call,
	// declined ones included.
	EXPECT_EQ(out->size, 64u);
	if (!g_info_answers) {
		return false;
	}
	*out = g_info_record;
	return true;
}

} // namespace

// The steps share one information record and one running call count, so their order is part of the
// test.
TEST(TargetSystem, RefreshBacksOffAfterADeclineAndStaysQuietWhenNothingChanged)
{
	head_fixture head({mode(2, 0.5f, 0.5f, 2, 1)});
	kvb_plugin_iface iface = plugin_table("refresh");
	iface.get_display_info = scripted_get_display_info;
	kvb_system_compositor_info info = {};
	g_now_ns = 5000000000ll;
	g_info_calls = 0;
	target_display_info_reset_for_tests(&info, &head.dev, nullptr, fake_clock);

	struct step
	{
		const char *label;
		int64_t advance_ns;
		bool answers;
		kvb_plugin_display_info rec;
		int want_result;
		int want_calls; // running total
		size_t want_log_lines;
		const char *want_text; // null: none
	};
	const kvb_plugin_display_info first = record(3840, 2160);
	kvb_plugin_display_info moved = record(3840, 2160);
	moved.panel_origin_x = 3840;
	// Trace: the decline at 5 s starts a one-second back-off. 999999999 ns later the plug-in is
	// not asked; one more nanosecond reaches the full second and it answers. Answers set no
	// back-off, so 10 ns later it is asked again. The decline while known starts a new back-off,
	// so the last step, 10 ns on, is not asked and the moved geometry stays.
	const step steps[] = {
	    {"declined while unknown", 0, false, first, T_DISPLAY_REFRESH_UNKNOWN, 1, 0, nullptr},
	    {"within a second of the decline: not asked", 999999999, true, first, T_DISPLAY_REFRESH_UNKNOWN, 1, 0, nullptr},
	    {"a second after the decline: first real answer", 1, true, first, T_DISPLAY_REFRESH_APPLIED, 2, 2,
	     "startup query had failed, first real answer"},
	    {"same geometry: unchanged and silent", 10, true, first, T_DISPLAY_REFRESH_UNCHANGED, 3, 0, nullptr},
	    {"moved panel: geometry changed, previous logged", 10, true, moved, T_DISPLAY_REFRESH_APPLIED, 4, 3,
	     "  previous: 3840x2160 px"},
	    {"declined while known", 10, false, moved, T_DISPLAY_REFRESH_UNCHANGED, 5, 0, nullptr},
	    {"back-off while known", 10, true, first, T_DISPLAY_REFRESH_UNCHANGED, 5, 0, nullptr},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		// The clock moves by the step's advance before the refresh.
		g_now_ns += s.advance_ns;
		g_info_answers = s.answers;
		g_info_record = s.rec;
		log_capture log;
		// want_log_lines counts every line logged during this one refresh: 2 on the first real
		// answer, 3 when the geometry changes, none otherwise.
		EXPECT_EQ(refresh_display_info_from_plugin(&info, &iface), s.want_result);
		EXPECT_EQ(g_info_calls, s.want_calls);
		EXPECT_EQ(log.all().size(), s.want_log_lines);
		if (s.want_text != nullptr) {
			EXPECT_EQ(log.count_containing(s.want_text), 1u);
		}
	}
	// The moved record's origin survives the later decline and back-off.
	EXPECT_EQ(info.panel_desktop_x, 3840);

	// A table too short for get_display_info is never called and counts as a
	// declined query.
	kvb_plugin_iface short_iface = plugin_table("short");
	short_iface.struct_size = 104;
	short_iface.get_display_info = scripted_get_display_info;
	target_display_info_reset_for_tests(&info, &head.dev, nullptr, fake_clock);
	const int calls = g_info_calls;
	EXPECT_EQ(refresh_display_info_from_plugin(&info, &short_iface), T_DISPLAY_REFRESH_UNKNOWN);
	EXPECT_EQ(g_info_calls, calls);
}

// Queries go to the head of the system that owns the information: an
// information record that no live system owns is never asked for.
TEST(TargetSystem, RefreshAsksOnlyForTheSystemThatOwnsTheInformation)
{
	// Only owned is reset with this head, so only owned belongs to a system; foreign stays all
	// zero.
	head_fixture head({mode(2, 0.5f, 0.5f, 2, 1)});
	kvb_plugin_iface iface = plugin_table("owner");
	iface.get_display_info = scripted_get_display_info;
	kvb_system_compositor_info owned = {};
	kvb_system_compositor_info foreign = {};
	g_now_ns = 5000000000ll;
	g_info_calls = 0;
	g_info_answers = true;
	g_info_record = record(3840, 2160);
	target_display_info_reset_for_tests(&owned, &head.dev, nullptr, fake_clock);

	// Foreign is left untouched: no query, still unknown, pixel width still 0.
	EXPECT_EQ(refresh_display_info_from_plugin(&foreign, &iface), T_DISPLAY_REFRESH_UNKNOWN);
	EXPECT_EQ(g_info_calls, 0);
	EXPECT_FALSE(target_display_info_known(&foreign));
	EXPECT_EQ(foreign.display_pixel_width, 0u);

	// Owned is queried on its first refresh and becomes known, while foreign stays unknown.
	EXPECT_EQ(refresh_display_info_from_plugin(&owned, &iface), T_DISPLAY_REFRESH_APPLIED);
	EXPECT_EQ(g_info_calls, 1);
	EXPECT_TRUE(target_display_info_known(&owned));
	EXPECT_FALSE(target_display_info_known(&foreign));
}

namespace {

// A plug-in query that stays inside get_display_info for a while, noting
// what the plug-in identity in the information was when it left.
struct slow_query
{
	// The information the slow query reads the identifier from while still inside.
	kvb_system_compositor_info *info;
	// Manual-reset event set on entry, so the test starts the hook only once the refresh is inside
	// the query.
	HANDLE inside;
	// Copy of the information's plug-in identifier, taken after the pause while the query is still
	// running.
	char identity_while_inside[64];
};
// The only route from the plug-in callback, which gets no test context, to the test's state. Set
// before the refresher starts; cleared after both threads join.
slow_query *g_slow;

bool
slow_get_display_info(void *context, kvb_device *head, kvb_plugin_display_info *out)
{
	// Signals before sleeping, so the hook starts only after this query is under way.
	SetEvent(g_slow->inside);
	// Time for a second session's hook to run if nothing holds it back.
	Sleep(300);
	// Had the hook written during the 300 ms pause, this copy would read second instead of first.
	std::snprintf(g_slow->identity_while_inside, sizeof(g_slow->identity_while_inside), "%s",
	              g_slow->info->active_plugin_identifier);
	*out = record(3840, 2160);
	return true;
}

} // namespace

// Two sessions creating native compositors at once: the second one's hook
// must not write the shared information while the first one's refresh is
// applying a record to it.
TEST(TargetSystem, TheHookWritesTheInformationUnderTheDisplayLock)
{
	head_fixture head({mode(2, 0.5f, 0.5f, 2, 1)});
	kvb_plugin_iface first = plugin_table("first");
	first.get_display_info = slow_get_display_info;
	kvb_plugin_iface second = plugin_table("second");
	kvb_system_compositor_info info = {};
	// Seeds the identifier as first, so any write by the hook shows up as second.
	std::snprintf(info.active_plugin_identifier, sizeof(info.active_plugin_identifier), "first");
	target_display_info_reset_for_tests(&info, &head.dev, nullptr, nullptr);

	// Manual reset and initially unsignalled; the identity buffer starts empty.
	slow_query q = {&info, CreateEventW(nullptr, TRUE, FALSE, nullptr), {}};
	ASSERT_NE(q.inside, nullptr);
	g_slow = &q;
	// The refresher and the hook run on separate threads, as two sessions would.
	std::thread refresher([&] { refresh_display_info_from_plugin(&info, &first); });
	// Waits up to 10 s for the refresher to enter the slow query before starting the hook.
	ASSERT_EQ(WaitForSingleObject(q.inside, 10000), WAIT_OBJECT_0);
	// Switches the information from first to second; the checks below pass only if this waits for
	// the refresh to finish.
	std::thread hook([&] { target_instance_apply_plugin_change(&info, &first, &second); });
	refresher.join();
	hook.join();
	CloseHandle(q.inside);
	g_slow = nullptr;

	// The identity copied inside the query must still be first. Afterwards the hook's switch has
	// landed, and the refresh's record has left the information known.
	EXPECT_STREQ(q.identity_while_inside, "first") << "the hook wrote during another refresh";
	EXPECT_STREQ(info.active_plugin_identifier, "second");
	EXPECT_TRUE(target_display_info_known(&info));
}

/*
 *
 * The whole system, in child processes.
 *
 */

namespace {

using hvn_test::widen;

// A registry root of the test's own with the test display plug-in, removed
// afterwards.
class plugin_root
{
public:
	// The key is named after the process id and the tag, so each case and each concurrent run gets
	// its own root. If creation fails the constructor returns quietly and the child finds no
	// plug-in.
	explicit plugin_root(const std::string &tag, bool with_plugin)
	{
		path_ = "Software\\Halvorn\\Tests\\System_" + std::to_string(GetCurrentProcessId()) + "_" + tag;
		HKEY root;
		// Writing under HKEY_LOCAL_MACHINE normally needs administrator rights; KEY_WOW64_64KEY
		// selects the 64-bit registry view whatever the test's own bitness.
		if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(path_).c_str(), 0, nullptr, 0,
		                    KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &root, nullptr) != ERROR_SUCCESS) {
			return;
		}
		if (with_plugin) {
			HKEY sub;
			if (RegCreateKeyExW(root, L"test_display", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
			                    &sub, nullptr) == ERROR_SUCCESS) {
				// The test plug-in binary is expected next to the test executable.
				std::wstring binary = widen(hvn_test::exe_folder() + "\\test_display_plugin.dll");
				// REG_SZ sizes are in bytes and include the terminating null: (n + 1) wide
				// characters.
				RegSetValueExW(sub, L"Binary", 0, REG_SZ, (const BYTE *)binary.c_str(),
				               (DWORD)((binary.size() + 1) * sizeof(wchar_t)));
				RegCloseKey(sub);
			}
		}
		RegCloseKey(root);
	}
	// Deletes the whole subtree, the test_display key included, when the case ends.
	~plugin_root() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, widen(path_).c_str()); }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

// The child: instance and system through the prober, then what the system
// compositor carries.
int
build_system()
{
	// Points plug-in discovery at the parent's registry root, set before kvb_instance_create.
	target_plugin_set_registry_root_for_tests(widen(getenv("HVN_TEST_DP_ROOT")).c_str());
	kvb_instance *xinst = nullptr;
	kvb_result ret = kvb_instance_create(nullptr, &xinst);
	// Each result goes to standard output as a key=value line that the parent matches whole.
	std::printf("instance=%d\n", (int)ret);
	if (ret != KVB_SUCCESS) {
		return 0;
	}
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	kvb_system_compositor *xsysc = nullptr;
	ret = kvb_instance_create_system(xinst, &xsys, &xsysd, &xso, &xsysc);
	std::printf("system=%d\n", (int)ret);
	if (ret == KVB_SUCCESS) {
		const kvb_system_compositor_info &info = xsysc->info;
		std::printf("name=%s\n", xsys->properties.name);
		// Fixed precision lets the parent compare exact lines, e.g. 50.000 for the plug-in's 50000
		// mHz rate.
		std::printf("refresh=%.3f\n", (double)info.refresh_rates_hz[0]);
		std::printf("view0=%ux%u\n", info.views[0].recommended.width_pixels, info.views[0].recommended.height_pixels);
		std::printf("display=%.4fx%.4f pixels=%ux%u atlas=%ux%u scale=%.2fx%.2f\n", (double)info.display_width_m,
		            (double)info.display_height_m, info.display_pixel_width, info.display_pixel_height,
		            info.max_atlas_width, info.max_atlas_height, (double)info.recommended_view_scale_x,
		            (double)info.recommended_view_scale_y);
		std::printf("plugin=%s\n", info.active_plugin_identifier);
		// 1 when the installed hook is the instance's plug-in change handler.
		std::printf("hook=%d\n", info.create_native_compositor_hook == target_instance_on_plugin_changed);
		// Every monitor the desktop lists is claimed by the test plug-in (Wine
		// may list none: it has no EDID records).
		u_display_desktop_monitors monitors;
		u_display_desktop_enumerate_monitors(&monitors);
		// Counts must agree first; with no monitors listed, 0 equals 0 and the line still reads 1.
		bool all_claimed = info.resolved_displays.count == monitors.count;
		for (uint32_t i = 0; i < info.resolved_displays.count; i++) {
			all_claimed = all_claimed && std::strcmp(info.resolved_displays.displays[i].plugin_identifier,
			                                         "test_display") == 0;
		}
		std::printf("monitors_claimed=%d\n", all_claimed);
		kvb_device *head = xsysd->static_roles.head;
		// Mode 1 is the plug-in's 3D mode, 2x1 tiles at 0.5, whose atlas is filled in during
		// system assembly.
		std::printf("head=%s atlas1=%ux%u\n", head->str, head->rendering_modes[1].atlas_width_pixels,
		            head->rendering_modes[1].atlas_height_pixels);
		std::printf("known=%d\n", target_display_info_known(&xsysc->info));

		// A native compositor's creation re-reads the same plug-in: nothing
		// changes and nothing is logged about the geometry.
		std::fflush(stdout);
		// Marker on standard error: the parent checks only the log after it, so messages from
		// assembly cannot satisfy or fail the hook check.
		std::fprintf(stderr, "HOOK-BEGIN\n");
		std::fflush(stderr);
		info.create_native_compositor_hook(&xsysc->info, nullptr, nullptr, nullptr);
		std::fflush(stderr);

		// Torn down in reverse of creation: the system compositor first, the instance last.
		kvb_syscomp_destroy(&xsysc);
		kvb_space_overseer_destroy(&xso);
		kvb_system_devices_destroy(&xsysd);
		kvb_system_destroy(&xsys);
	}
	kvb_instance_destroy(&xinst);
	std::fflush(stdout);
	return 0;
}

// One instance and its system, so two_instances can build and tear down two independently.
struct built_system
{
	kvb_instance *xinst = nullptr;
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	kvb_system_compositor *xsysc = nullptr;

	// Stops at the first failure, leaving later fields null.
	bool
	build()
	{
		return kvb_instance_create(nullptr, &xinst) == KVB_SUCCESS &&
		       kvb_instance_create_system(xinst, &xsys, &xsysd, &xso, &xsysc) == KVB_SUCCESS;
	}

	// In the order the OpenXR instance tears its system down.
	void
	destroy()
	{
		kvb_syscomp_destroy(&xsysc);
		kvb_space_overseer_destroy(&xso);
		kvb_system_devices_destroy(&xsysd);
		kvb_system_destroy(&xsys);
		kvb_instance_destroy(&xinst);
	}
};

// Two instances in one process, the second destroyed first: the first one's
// next native compositor still queries the plug-in with its own, live head.
int
two_instances()
{
	// Same registry root as build_system; both instances discover the same plug-in.
	target_plugin_set_registry_root_for_tests(widen(getenv("HVN_TEST_DP_ROOT")).c_str());
	built_system a;
	built_system b;
	const bool built = a.build() && b.build();
	std::printf("built=%d\n", built);
	if (!built) {
		return 0;
	}
	// Each system gets its own head from the plug-in, so the plug-in's live table holds two.
	std::printf("distinct_heads=%d\n", a.xsysd->static_roles.head != b.xsysd->static_roles.head);
	// b goes first, removing its head from the plug-in's live table while a's stays.
	b.destroy();
	std::fflush(stdout);
	// The plug-in writes a message to standard error if this query carries a head it no longer
	// knows; the parent looks for that message.
	a.xsysc->info.create_native_compositor_hook(&a.xsysc->info, nullptr, nullptr, nullptr);
	std::printf("first_known=%d\n", target_display_info_known(&a.xsysc->info));
	a.destroy();
	std::fflush(stdout);
	std::fflush(stderr);
	return 0;
}

// The names run_child passes, each paired with the function its child process runs.
const std::vector<hvn_test::child_scenario> kScenarios = {{"system", build_system}, {"two_instances", two_instances}};

// Matches a whole line, dropping a trailing carriage return so CRLF output from the child compares
// the same as LF.
bool
has_line(const std::string &out, const std::string &line)
{
	for (const std::string &l : hvn_test::split_lines(out)) {
		std::string t = l;
		if (!t.empty() && t.back() == '\r') {
			t.pop_back();
		}
		if (t == line) {
			return true;
		}
	}
	return false;
}

} // namespace

// Each row gets its own registry root and child process, so discovery and options start fresh;
// rows check exact output lines and log text.
TEST(TargetSystem, SystemBuiltThroughThePluginHead)
{
	struct row
	{
		const char *label;
		bool with_plugin;
		hvn_test::env_changes env;
		std::vector<std::string> want_lines;
		std::vector<std::string> want_containing;
	};
	// The decline row expects 60 Hz pacing and an empty plug-in identifier; the last two rows stop
	// at system creation with non-zero results.
	const row rows[] = {
	    {"plug-in registered: its head, its display record and 50 Hz pacing",
	     true,
	     {},
	     {"instance=0", "system=0", "name=Halvorn: Test 3D Display", "refresh=50.000", "view0=1920x2160",
	      "display=0.6975x0.3923 pixels=3840x2160 atlas=3840x1080 scale=0.50x0.50", "plugin=test_display", "hook=1",
	      "head=Test 3D Display atlas1=3840x1080", "known=1", "monitors_claimed=1"},
	     {"System head device: 'Test 3D Display'", "Null-compositor frame pacing: 50.00 Hz"}},
	    {"plug-in declines its display record: 60 Hz, information unknown",
	     true,
	     {{"HVN_TEST_DP_DECLINE_INFO", "1"}},
	     {"instance=0", "system=0", "refresh=60.000", "known=0", "plugin="},
	     {"Plug-in 'test_display' get_display_info declined at instance create",
	      "Null-compositor frame pacing: 60.00 Hz"}},
	    {"null compositor switched off",
	     true,
	     {{"KVB_COMPOSITOR_NULL", "0"}},
	     {"instance=0", "system=-3"},
	     {"Explicitly didn't request the null compositor, but no compositor is available!"}},
	    {"no plug-in registered: the simulated-display builder fails",
	     false,
	     {},
	     {"instance=0", "system=-22"},
	     {"sim_display builder: no display-processor plug-in created a device."}},
	};
	int index = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// index keeps each row's key name distinct within the process.
		plugin_root root("case" + std::to_string(index++), r.with_plugin);
		hvn_test::env_changes env = r.env;
		// Carries the root's path to the child, which hands it to
		// target_plugin_set_registry_root_for_tests.
		env["HVN_TEST_DP_ROOT"] = root.path();
		env["HVN_ALLOW_DEV_PLUGIN_PATHS"] = "1";
		env["HVN_INPUT_PROVIDERS"] = "0";
		hvn_test::child_result res = hvn_test::run_child("system", env);
		// The exit code is 0 even when system creation fails, because both child functions return
		// 0 on every path.
		EXPECT_EQ(res.exit_code, 0) << res.err;
		// The log goes to standard error.
		const std::string all = res.out + res.err;
		for (const std::string &line : r.want_lines) {
			EXPECT_TRUE(has_line(res.out, line)) << "missing: " << line << "\n" << all;
		}
		for (const std::string &text : r.want_containing) {
			EXPECT_NE(all.find(text), std::string::npos) << "missing: " << text << "\n" << all;
		}
		// Checked only when the child reached the hook; the refresh it triggers must not log a
		// geometry change.
		const size_t hook = res.err.find("HOOK-BEGIN");
		if (hook != std::string::npos) {
			EXPECT_EQ(res.err.find("display info refreshed", hook), std::string::npos) << res.err;
		}
	}
}

// Two instances in one child; passes only if the plug-in never sees a head it no longer knows.
TEST(TargetSystem, EachInstanceQueriesWithItsOwnHead)
{
	plugin_root root("two", true);
	hvn_test::env_changes env;
	env["HVN_TEST_DP_ROOT"] = root.path();
	env["HVN_ALLOW_DEV_PLUGIN_PATHS"] = "1";
	env["HVN_INPUT_PROVIDERS"] = "0";
	hvn_test::child_result res = hvn_test::run_child("two_instances", env);
	EXPECT_EQ(res.exit_code, 0) << res.err;
	const std::string all = res.out + res.err;
	for (const char *line : {"built=1", "distinct_heads=1", "first_known=1"}) {
		EXPECT_TRUE(has_line(res.out, line)) << "missing: " << line << "\n" << all;
	}
	// The plug-in's own message for a head missing from its live table.
	EXPECT_EQ(res.err.find("asked with a head it did not make or already destroyed"), std::string::npos) << all;
}

// Test entry point, also given kScenarios so a child run can reach its scenario.
int
main(int argc, char **argv)
{
	return hvn_test::test_main(argc, argv, kScenarios);
}
