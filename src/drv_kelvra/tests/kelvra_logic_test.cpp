// The tracked-display plug-in's decisions that need no maker's runtime: EDID
// matching on fed monitor tables, the probe's log block, the interface
// switch's parsing, the clock gate's verdicts, result names, the readiness
// budget's parsing, the head device with its geometry updates, the window
// metrics the display processors report, and the legacy context and display
// wait over a scripted SDK table in each arm's voice.

#include "kelvra_dp_common.h"
#include "kelvra_edid.h"
#include "kelvra_hmd.h"
#include "kelvra_os.h"
#include "kelvra_pq_api.h"
#include "kelvra_pq_arm.h"
#include "kelvra_pq_ready.h"

#include "log_capture.h"
#include "u_display_desktop.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One monitor as a test feeds it to the probe: maker and product words, desktop position and the
// primary flag. monitor_table fixes the size and refresh rate, so a row only picks which panel
// sits where.
struct fed_monitor
{
	uint16_t mfr;
	uint16_t prod;
	int32_t left;
	int32_t top;
	bool primary;
};

// Builds the enumerator's table from a list. The four counters are all set to the list size, so
// every count the probe prints from them agrees (the expected summary reads 2 for each with two
// monitors). The loop writes entries[i] without checking it against that array's capacity, so a
// list must not be longer than it.
u_display_desktop_monitors
monitor_table(const std::vector<fed_monitor> &list)
{
	// Zeroing leaves status at 0 and every entry past the list empty; the failed-enumeration step
	// sets status itself.
	u_display_desktop_monitors t = {};
	t.count = (uint32_t)list.size();
	t.monitors_enumerated = t.count;
	t.devices_seen = t.count;
	t.edid_records = t.count;
	for (size_t i = 0; i < list.size(); i++) {
		t.entries[i].manufacturer_code = list[i].mfr;
		t.entries[i].product_code = list[i].prod;
		t.entries[i].left = list[i].left;
		t.entries[i].top = list[i].top;
		// Every fed monitor is 3840x2160 at 60 Hz, which is what the probe results and the logged
		// lines expect.
		t.entries[i].width = 3840;
		t.entries[i].height = 2160;
		t.entries[i].refresh_rate_hz = 60;
		t.entries[i].primary = list[i].primary ? 1 : 0;
		// The ids come out as MONITOR\FED0, MONITOR\FED1 and so on, and the probe logs them back
		// as its gdi[i] DeviceID lines.
		snprintf(t.device_ids[i], sizeof(t.device_ids[i]), "MONITOR\\FED%zu", i);
	}
	return t;
}

// Returns a copy of one row of the known-panel table. The count is fetched and then ignored, so
// row must be below the table size (101 by the first test).
kelvra_edid_panel_id
known(size_t row)
{
	size_t n = 0;
	return kelvra_edid_known_panels(&n)[row];
}

// An ordinary office monitor, not the maker's.
constexpr uint16_t other_mfr = 0x10AC;
// These words are not in the known table, which the first test checks.
constexpr uint16_t other_prod = 0xA0C4;

} // namespace

// Pins the known-panel table: 101 rows, no repeated (maker, product) pair, 23 distinct makers,
// every row accepted by the lookup, and foreign or swapped words refused.
TEST(KelvraEdid, KnownPanelTableHasItsShape)
{
	size_t n = 0;
	const kelvra_edid_panel_id *rows = kelvra_edid_known_panels(&n);
	ASSERT_EQ(n, 101u);
	std::vector<uint16_t> mfrs;
	for (size_t i = 0; i < n; i++) {
		// Compares each pair once (j starts past i): 5050 checks for 101 rows.
		for (size_t j = i + 1; j < n; j++) {
			EXPECT_FALSE(rows[i].manufacturer_id == rows[j].manufacturer_id && rows[i].product_code == rows[j].product_code)
			    << "rows " << i << " and " << j << " repeat";
		}
		// Keeps each maker id the first time it appears, so the final size counts distinct makers.
		if (std::find(mfrs.begin(), mfrs.end(), rows[i].manufacturer_id) == mfrs.end()) {
			mfrs.push_back(rows[i].manufacturer_id);
		}
		EXPECT_TRUE(kelvra_edid_is_known_panel(rows[i].manufacturer_id, rows[i].product_code)) << i;
	}
	EXPECT_EQ(mfrs.size(), 23u);
	EXPECT_FALSE(kelvra_edid_is_known_panel(other_mfr, other_prod));
	// The product code is passed as the maker and the maker as the product. The lookup must
	// compare each word with its own field, not accept the pair in either order.
	EXPECT_FALSE(kelvra_edid_is_known_panel(known(0).product_code, known(0).manufacturer_id)) << "words swapped";
}

TEST(KelvraEdid, MatchIsMonitorMajorOnFedTables)
{
	size_t n = 0;
	const kelvra_edid_panel_id *rows = kelvra_edid_known_panels(&n);
	// Row 100 is the table's last row and row 0 its first. The two-panel case uses them to show
	// that the monitor order, not the row order, decides the match.
	const kelvra_edid_panel_id late = known(100);
	const kelvra_edid_panel_id early = known(0);
	const struct
	{
		const char *label;
		std::vector<fed_monitor> monitors;
		int expected; // index of the matched monitor, -1 none
	} cases[] = {
	    {"no monitors", {}, -1},
	    {"only other monitors", {{other_mfr, other_prod, 0, 0, true}}, -1},
	    {"the maker's panel second", {{other_mfr, other_prod, 0, 0, true}, {early.manufacturer_id, early.product_code, 3840, 0, false}}, 1},
	    // The first monitor wins even though its row comes later in the table.
	    {"two of the maker's panels", {{late.manufacturer_id, late.product_code, 0, 0, false}, {early.manufacturer_id, early.product_code, 3840, 0, true}}, 0},
	};
	// Each case builds its own table, and the match returns a pointer into that table's entries,
	// so the expected hit is an address, not a copy.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		const u_display_desktop_monitors t = monitor_table(c.monitors);
		const u_display_desktop_monitor *hit = kelvra_edid_match_known_panel(&t, rows, n);
		if (c.expected < 0) {
			EXPECT_EQ(hit, nullptr);
		} else {
			EXPECT_EQ(hit, &t.entries[c.expected]);
		}
	}
	const u_display_desktop_monitors t = monitor_table({{early.manufacturer_id, early.product_code, 0, 0, true}});
	// A null monitor table, a null row list or a zero row count each give null instead of
	// searching.
	EXPECT_EQ(kelvra_edid_match_known_panel(nullptr, rows, n), nullptr);
	EXPECT_EQ(kelvra_edid_match_known_panel(&t, nullptr, n), nullptr);
	EXPECT_EQ(kelvra_edid_match_known_panel(&t, rows, 0), nullptr);
}

namespace {

// What fed_enumerator hands out. The probe test edits it between probes to move a monitor or set a
// failure status.
u_display_desktop_monitors g_fed;
// fed_enumerator's return value; false plays an enumeration that failed.
bool g_fed_ok = true;

// Takes the place of the real enumeration once given to kelvra_edid_set_enumerator. It copies the
// whole table, status included, even when it reports failure, which is how the probe can name
// diag=3.
bool
fed_enumerator(u_display_desktop_monitors *out)
{
	*out = g_fed;
	return g_fed_ok;
}

} // namespace

// The SDK key is absent in this test's prefix (the stand-in installs it only
// for the tests that need it), so the service flag stays clear even while the
// named block exists.
TEST(KelvraEdid, ProbeLogsTheBlockOnceAndAgainOnChange)
{
	// With the key present, sdk_installed would read 1 and the expected block would end with
	// another SDK line, so the test stops at once instead.
	ASSERT_FALSE(kelvra_reg_key_exists(KELVRA_EDID_SDK_KEY)) << "another test left the SDK key behind";
	// The service's block, opened by the probe only when the SDK is installed.
	HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8161,
	                                  KELVRAPQ_SERVICE_BLOCK_NAME);
	// The mapping lives until CloseHandle at the end of the test, so the named block exists
	// through every probe below.
	ASSERT_NE(block, nullptr);

	// Row 7 goes second at x=3840, behind a foreign primary monitor, so the probe must pass over
	// the first entry to find it.
	const kelvra_edid_panel_id id = known(7);
	g_fed = monitor_table({{other_mfr, other_prod, 0, 0, true}, {id.manufacturer_id, id.product_code, 3840, 0, false}});
	// The hook stays in place for the whole test and is cleared with nullptr at the end, so later
	// tests get the default enumeration.
	kelvra_edid_set_enumerator(fed_enumerator);

	log_capture log;
	kelvra_edid_probe_result r;
	// True because a known panel is among the monitors. The result carries that monitor's code,
	// position, size and refresh, not the first monitor's.
	ASSERT_TRUE(kelvra_edid_probe_display(&r));
	EXPECT_EQ(r.manufacturer_id, id.manufacturer_id);
	EXPECT_EQ(r.product_code, id.product_code);
	EXPECT_EQ(r.left, 3840);
	EXPECT_EQ(r.width, 3840u);
	EXPECT_EQ(r.refresh, 60u);
	EXPECT_EQ(r.sdk_installed, 0);
	EXPECT_EQ(r.service_running, 0) << "the block alone does not count without the SDK";

	char found[128];
	snprintf(found, sizeof(found), "EDID probe: Kelvra display found (mfr=0x%04X prod=0x%04X) at 3840x2160 @ 3840,0",
	         id.manufacturer_id, id.product_code);
	// The WARN block in order: the counter summary, one device id line per entry, the monitor
	// count, one line per monitor, the found line with its position, and the SDK state.
	const std::vector<std::string> expected = {
	    "EDID probe: gdi_monitors=2 setupdi_devices=2 edid_reads=2 correlated=2 diag=0 win32err=0",
	    "EDID probe:   gdi[0] DeviceID='MONITOR\\FED0'",
	    "EDID probe:   gdi[1] DeviceID='MONITOR\\FED1'",
	    "EDID probe: enumerated 2 monitors",
	    "EDID probe:   monitor[0] mfr=0x10AC prod=0xA0C4 3840x2160 @0,0 (primary)",
	    std::string("EDID probe:   monitor[1] mfr=0x") + [&] {
		    char b[64];
		    snprintf(b, sizeof(b), "%04X prod=0x%04X 3840x2160 @3840,0 ", id.manufacturer_id, id.product_code);
		    return std::string(b);
	    }(),
	    found,
	    "EDID probe: PQ SDK not installed",
	};
	// Only WARN lines are compared, so lines at other levels do not disturb the expected block.
	std::vector<std::string> warns;
	for (const auto &l : log.all()) {
		if (l.level == U_LOGGING_WARN) {
			warns.push_back(l.text);
		}
	}
	EXPECT_EQ(warns, expected);

	// The same monitors and flags: one DEBUG line only.
	log.clear();
	kelvra_edid_probe_display(&r);
	// Unchanged input yields a single DEBUG line. The next step shows that a changed position
	// alone re-logs everything, so the comparison covers more than the four values printed here.
	ASSERT_EQ(log.all().size(), 1u);
	EXPECT_EQ(log.all()[0].level, U_LOGGING_DEBUG);
	EXPECT_EQ(log.all()[0].text,
	          "EDID probe: unchanged since last probe (hw=1 sdk=0 service=0 monitors=2) -- not re-logging");

	// A monitor moved: the whole block again.
	log.clear();
	// Only the first monitor's left edge moves; count, codes and flags stay the same.
	g_fed.entries[0].left = -1920;
	kelvra_edid_probe_display(&r);
	EXPECT_EQ(log.count_containing("EDID probe: gdi_monitors=2"), 1u);
	EXPECT_EQ(log.count_containing("@-1920,0 (primary)"), 1u);

	// A failed enumeration: no panel, the diagnostic code named.
	log.clear();
	// The enumerator now fails with status 3, which the probe reports as diag=3.
	g_fed_ok = false;
	g_fed.status = 3;
	EXPECT_FALSE(kelvra_edid_probe_display(&r));
	EXPECT_EQ(log.count("EDID probe: enumeration failed (diag=3)"), 1u);
	kelvra_edid_probe_result cached;
	// After the failed probe the cache reports no panel, although the probe before it found one:
	// the failure replaces the cached result.
	EXPECT_FALSE(kelvra_edid_probe_get_cached(&cached));
	EXPECT_EQ(cached.panel_found, 0);

	// Puts the shared globals and the hook back for the tests that follow.
	g_fed_ok = true;
	kelvra_edid_set_enumerator(nullptr);
	CloseHandle(block);
}

// The interface switch is trimmed of spaces, tabs, CR and LF at both ends and then read
// case-insensitively. Unset or empty means auto, an inner space is not trimmed, and anything else
// is unrecognised.
TEST(KelvraPqApi, InterfaceSwitchParsing)
{
	const struct
	{
		const char *value;
		kelvra_pq_api_request request;
		const char *trimmed;
	} cases[] = {
	    {nullptr, KELVRA_PQ_API_REQUEST_AUTO, ""},
	    {"", KELVRA_PQ_API_REQUEST_AUTO, ""},
	    {"AuTo", KELVRA_PQ_API_REQUEST_AUTO, "AuTo"},
	    {" V2\t", KELVRA_PQ_API_REQUEST_V2, "V2"},
	    {"\tv1\r\n", KELVRA_PQ_API_REQUEST_V1, "v1"},
	    {"v3", KELVRA_PQ_API_REQUEST_UNRECOGNISED, "v3"},
	    {"v 2", KELVRA_PQ_API_REQUEST_UNRECOGNISED, "v 2"},
	    {"0123456789012345678901234567890123456789", KELVRA_PQ_API_REQUEST_UNRECOGNISED,
	     "0123456789012345678901234567890"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
		// 32 bytes: the 40-character value comes back cut to 31 characters plus the terminator.
		char trimmed[32];
		EXPECT_EQ(kelvra_pq_api_parse(c.value, trimmed), c.request);
		EXPECT_STREQ(trimmed, c.trimmed);
	}
}

// Only "1", "on" and "true" in any case turn target time on. Nothing is trimmed here, unlike the
// interface switch, so "1 " is off, and so are "yes", empty and unset.
TEST(KelvraPqApi, TargetTimeOptIn)
{
	const struct
	{
		const char *value;
		bool on;
	} cases[] = {{"1", true}, {"ON", true}, {"true", true}, {"True", true}, {"1 ", false},
	             {"0", false}, {"yes", false}, {"", false}, {nullptr, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value != nullptr ? std::string("'") + c.value + "'" : "(unset)");
		EXPECT_EQ(kelvra_pq_target_time_value_on(c.value), c.on);
	}
}

// Verdicts by the size of the delta: up to 1000 us is OK, up to 250000 us is weaker but still
// engaged, and beyond that the gate refuses. Both bounds count as passing, in either direction.
TEST(KelvraPqApi, ClockGateVerdicts)
{
	const struct
	{
		int64_t delta;
		bool engaged;
		const char *line;
	} cases[] = {
	    {0, true, "clock gate OK"},
	    {1000, true, "clock gate OK"},
	    {-1000, true, "clock gate OK"},
	    {1001, true, "WEAKER THAN EXPECTED - delta +1001 us"},
	    {250000, true, "WEAKER THAN EXPECTED - delta +250000 us"},
	    {-250000, true, "WEAKER THAN EXPECTED - delta -250000 us"},
	    {250001, false, "pqGetTimeUs is NOT our clock - pq 1250001 us vs our QPC-since-boot 1000000 us, delta "
	                    "+250001 us (> 250 ms)"},
	    {-250001, false, "is NOT our clock"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.delta);
		log_capture log;
		// The pq clock is passed as our 1000000 us plus the delta. For 250001 that gives the "pq
		// 1250001 us vs ... 1000000 us" wording in the expected line.
		EXPECT_EQ(kelvra_pq_clock_gate_judge("D3D11", 1000000 + c.delta, 1000000, c.delta), c.engaged);
		// Each verdict, even OK, is exactly one WARN line naming the arm.
		ASSERT_EQ(log.all().size(), 1u);
		EXPECT_EQ(log.all()[0].level, U_LOGGING_WARN);
		EXPECT_NE(log.all()[0].text.find("Kelvra D3D11 target time: "), std::string::npos) << log.all()[0].text;
		EXPECT_NE(log.all()[0].text.find(c.line), std::string::npos) << log.all()[0].text;
		int64_t stored = 0;
		// The last delta is kept whether the gate passed or not and can be read back afterwards.
		ASSERT_TRUE(kelvra_pq_v2_clock_gate_delta(&stored));
		EXPECT_EQ(stored, c.delta) << "every gate, passed or not, leaves its delta";
	}
}

// Codes with names map to them. Codes outside the named set, such as -13 and 3, all become
// PQ_<unknown>.
TEST(KelvraPqApi, ResultNamesAndProbeVerdicts)
{
	const struct
	{
		pq_result code;
		const char *name;
	} names[] = {{0, "PQ_SUCCESS"}, {1, "PQ_TIMEOUT"}, {2, "PQ_EVENT_UNAVAILABLE"},
	             {-1, "PQ_ERROR_VALIDATION_FAILURE"}, {-4, "PQ_ERROR_RUNTIME_UNAVAILABLE"},
	             {-6, "PQ_ERROR_HANDLE_INVALID"}, {-10, "PQ_ERROR_FUNCTION_UNSUPPORTED"},
	             {-12, "PQ_ERROR_LENS_NOT_AVAILABLE"}, {-13, "PQ_<unknown>"}, {3, "PQ_<unknown>"}};
	for (const auto &c : names) {
		EXPECT_STREQ(kelvra_pq_v2_result_name(c.code), c.name) << c.code;
	}

	// Each failure kind is told once per weaver.
	kelvra_pq_once_flags once = {};
	log_capture log;
	// Both 0 and 5 count as a usable probe.
	EXPECT_TRUE(kelvra_pq_v2_target_time_probe_ok(0, "VK", &once));
	EXPECT_TRUE(kelvra_pq_v2_target_time_probe_ok(5, "VK", &once));
	// The three failing codes go round twice, yet the counts below expect one line each: the
	// repeats are silent.
	for (int i = 0; i < 2; i++) {
		EXPECT_FALSE(kelvra_pq_v2_target_time_probe_ok(-10, "VK", &once));
		EXPECT_FALSE(kelvra_pq_v2_target_time_probe_ok(-8, "VK", &once));
		EXPECT_FALSE(kelvra_pq_v2_target_time_probe_ok(-2, "VK", &once));
	}
	EXPECT_EQ(log.count_containing("has no pqWeaverSetTargetTime"), 1u);
	EXPECT_EQ(log.count_containing("has no target-time interface"), 1u);
	EXPECT_EQ(log.count("Kelvra VK target time: probe failed: PQ_ERROR_RUNTIME_FAILURE (-2) - staying on adaptive "
	                    "setLatency"),
	          1u);
}

// An unset or empty budget means 20 s. Zero and fractions are accepted; negatives, text, a unit
// suffix, inf and nan are refused, and a refusal still writes the 20 s default.
TEST(KelvraReady, BudgetParsing)
{
	const struct
	{
		const char *value;
		bool ok;
		double seconds;
	} cases[] = {{nullptr, true, 20.0}, {"", true, 20.0}, {"0", true, 0.0}, {"2.5", true, 2.5},
	             {"-1", false, 20.0}, {"abc", false, 20.0}, {"5s", false, 20.0}, {"inf", false, 20.0},
	             {"nan", false, 20.0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
		// Starts at -5 so every case proves the parser writes the output, whether it accepts or
		// not.
		double s = -5.0;
		EXPECT_EQ(kelvrapq_ready_parse_budget(c.value, &s), c.ok);
		EXPECT_EQ(s, c.seconds);
	}
}

/*
 * The head device. This program runs with HVN_KELVRA_PQ_READY_TIMEOUT_S=0 and
 * no maker's service, so the first readiness wait expires at once and the
 * device starts from the built-in defaults.
 */

namespace {

// The pose the test source reports; the head test sets it before attaching the source.
kvb_pose g_source_pose;

// Reports only an orientation flag, so the head test can show the head keeps its own relation
// flags instead of copying the source's.
kvb_result
source_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at, kvb_space_relation *out)
{
	memset(out, 0, sizeof(*out));
	out->pose = g_source_pose;
	out->relation_flags = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT; // not what the head reports
	return KVB_SUCCESS;
}

// Creates the head on construction and destroys it through the device's own destroy, so a failing
// ASSERT still frees it.
struct head_device
{
	kvb_device *dev = kelvra_hmd_create();
	~head_device()
	{
		if (dev != nullptr) {
			dev->destroy(dev);
		}
	}
};

// A window's size and centre offset on a 0.6 m x 0.3 m panel of 1200 x 600
// pixels at desktop (100, 50): 0.5 mm per pixel, up is positive y.
TEST(KelvraWindowMetrics, OffsetsFromThePanelCentre)
{
	// The fields in order: width and height in metres, width and height in pixels, and the panel's
	// desktop left and top.
	const kelvra_panel_facts panel = {0.6f, 0.3f, 1200, 600, 100, 50};
	struct row
	{
		const char *name;
		int32_t left, top;
		uint32_t w, h;
		bool ok;
		float width_m, off_x, off_y;
	};
	// Worked row: the top-left quarter centres at (300,150) px from the panel's corner against a
	// panel centre of (600,300), giving -300 px times 0.5 mm = -0.15 m in x and 150 px up = +0.075
	// m in y. A window off the panel is still valid and just gets a larger offset.
	const row rows[] = {
	    {"centred on the panel", 100 + 400, 50 + 200, 400, 200, true, 0.2f, 0.0f, 0.0f},
	    {"the whole panel", 100, 50, 1200, 600, true, 0.6f, 0.0f, 0.0f},
	    {"top-left quarter", 100, 50, 600, 300, true, 0.3f, -0.15f, 0.075f},
	    {"bottom-right corner, off the panel", 100 + 1200, 50 + 600, 200, 100, true, 0.1f, 0.35f, -0.175f},
	    {"an empty client area", 500, 250, 0, 200, false, 0.0f, 0.0f, 0.0f},
	};
	for (const row &r : rows) {
		kvb_dp_window_metrics m;
		// Filled with a non-zero pattern so any field the fill does not write fails the checks.
		// The empty-area row shows that a refusal still zeroes the window fields.
		memset(&m, 0xAB, sizeof(m));
		ASSERT_EQ(kelvra_dp_window_metrics_fill(&panel, r.left, r.top, r.w, r.h, &m), r.ok) << r.name;
		EXPECT_EQ(m.valid, r.ok ? 1 : 0) << r.name;
		EXPECT_NEAR(m.window_width_m, r.width_m, 1e-6) << r.name;
		EXPECT_NEAR(m.window_center_offset_x_m, r.off_x, 1e-6) << r.name;
		EXPECT_NEAR(m.window_center_offset_y_m, r.off_y, 1e-6) << r.name;
		EXPECT_EQ(m.eye_offset_z_m, 0.0f) << r.name;
	}
	// A panel with zero pixel width is refused.
	const kelvra_panel_facts no_panel = {0.6f, 0.3f, 0, 600, 0, 0};
	kvb_dp_window_metrics m;
	EXPECT_FALSE(kelvra_dp_window_metrics_fill(&no_panel, 0, 0, 100, 100, &m));
}

} // namespace

TEST(KelvraHmd, DefaultsPoseAndGeometryUpdates)
{
	log_capture log;
	head_device head;
	ASSERT_NE(head.dev, nullptr);
	kvb_device *d = head.dev;
	// The defaults the device starts from, since the readiness wait has expired before the panel
	// is known.
	EXPECT_EQ(log.count("Created Kelvra 3D display: 3840x2160 px, 0.3440x0.1940 m, nominal Z=0.65 m, 60.0 Hz (geometry "
	                    "from hardcoded defaults — PQ has not identified the panel yet; the device will be updated "
	                    "in place once it does)"),
	          1u);
	EXPECT_STREQ(d->str, "Kelvra 3D Display");
	EXPECT_STREQ(d->serial, "kelvra_display_0");
	EXPECT_EQ(d->tracking_origin->type, 5u);
	EXPECT_EQ(d->inputs[0].name, (uint32_t)KVB_INPUT_GENERIC_HEAD_POSE);
	EXPECT_EQ(d->hmd->screens[0].width_pixels, 3840u);
	EXPECT_EQ(d->hmd->screens[0].height_pixels, 2160u);
	// Two rendering modes: a one-view 2D mode and a two-view tracked 3D mode in two tile columns,
	// with each view half the panel in both directions.
	ASSERT_EQ(d->rendering_mode_count, 2u);
	EXPECT_STREQ(d->rendering_modes[0].mode_name, "2D");
	EXPECT_EQ(d->rendering_modes[0].view_count, 1u);
	EXPECT_FALSE(d->rendering_modes[0].hardware_display_3d);
	EXPECT_STREQ(d->rendering_modes[1].mode_name, "KelvraPQ");
	EXPECT_EQ(d->rendering_modes[1].view_count, 2u);
	EXPECT_EQ(d->rendering_modes[1].tile_columns, 2u);
	EXPECT_EQ(d->rendering_modes[1].flags, (uint32_t)KVB_RENDERING_MODE_FLAG_HAS_TRACKING);
	EXPECT_FLOAT_EQ(d->rendering_modes[1].view_scale_x, 0.5f);
	EXPECT_FLOAT_EQ(d->rendering_modes[1].view_scale_y, 0.5f);
	EXPECT_EQ(d->hmd->current_rendering_mode, 1u);
	ASSERT_EQ(d->hmd->blend_mode_count, 2u);
	EXPECT_EQ(d->hmd->blend_modes[1], (uint32_t)KVB_BLEND_MODE_ALPHA_BLEND);
	// The horizontal field of view spans 2*atan(half width / Z) = 2*atan(0.172/0.65), about 0.517
	// rad.
	EXPECT_NEAR(d->hmd->distortion.fov[0].angle_right - d->hmd->distortion.fov[0].angle_left,
	            2.0 * std::atan(0.172 / 0.65), 1e-4);
	// The eyes sit 0.0315 m either side of centre. An index past the two views still returns a
	// position at the nominal Z.
	EXPECT_FLOAT_EQ(kelvra_hmd_nominal_eye(d, 0).x, -0.0315f);
	EXPECT_FLOAT_EQ(kelvra_hmd_nominal_eye(d, 1).x, 0.0315f);
	EXPECT_FLOAT_EQ(kelvra_hmd_nominal_eye(d, 5).z, 0.65f);

	// The pose: the device's own, then the source's; the flags never change.
	kvb_space_relation rel;
	// With no source the device reports its own pose, 0.65 m along -z.
	ASSERT_EQ(d->get_tracked_pose(d, KVB_INPUT_GENERIC_HEAD_POSE, 0, &rel), KVB_SUCCESS);
	EXPECT_EQ(rel.relation_flags, 0x33u);
	EXPECT_FLOAT_EQ(rel.pose.position.z, -0.65f);
	kvb_device source = {};
	source.get_tracked_pose = source_get_tracked_pose;
	g_source_pose.orientation.w = 1.0f;
	g_source_pose.position = {0.1f, 0.2f, -0.4f};
	// With a source attached the position comes from it, while the relation flags stay the
	// device's own.
	kelvra_hmd_set_pose_source(d, &source);
	ASSERT_EQ(d->get_tracked_pose(d, KVB_INPUT_GENERIC_HEAD_POSE, 0, &rel), KVB_SUCCESS);
	EXPECT_EQ(rel.relation_flags, 0x33u);
	EXPECT_FLOAT_EQ(rel.pose.position.y, 0.2f);
	// Detaching the source returns the device to its own pose.
	kelvra_hmd_set_pose_source(d, nullptr);
	ASSERT_EQ(d->get_tracked_pose(d, KVB_INPUT_GENERIC_HEAD_POSE, 0, &rel), KVB_SUCCESS);
	EXPECT_FLOAT_EQ(rel.pose.position.y, 0.0f);

	log.clear();
	// Any input other than the head pose fails with -22 and one ERROR line from
	// kelvra_hmd_get_tracked_pose naming the input in eight hex digits.
	const uint32_t controller = KVB_INPUT_GENERIC_HEAD_POSE + 0x100;
	EXPECT_EQ(d->get_tracked_pose(d, controller, 0, &rel), -22);
	char line[64];
	snprintf(line, sizeof(line), "Unknown input name: 0x%08x", controller);
	EXPECT_EQ(log.count(U_LOGGING_ERROR, "kelvra_hmd_get_tracked_pose", line), 1u);

	// A sequence of publishes, each against the device as the one before
	// left it. The scale latches on the first record that carries a view.
	kelvrapq_geometry base = {};
	// The base record: a 2560x1440 px panel of 0.6x0.34 m at Z 0.7, with views of 1280x360. That
	// latches a scale of 1280/2560 = 0.5 by 360/1440 = 0.25.
	base.valid = 1;
	base.panel_width_px = 2560;
	base.panel_height_px = 1440;
	base.width_m = 0.6f;
	base.height_m = 0.34f;
	base.nominal_z_m = 0.7f;
	base.view_width = 1280;
	base.view_height = 360;
	// Copies the base and applies one change, so each step differs from the base in a single
	// field.
	auto with = [&](auto change) {
		kelvrapq_geometry g = base;
		change(g);
		return g;
	};
	// The three rejected records leave the defaults (3840 px, Z 0.65, scale 0.5). The base then
	// applies. Later view sizes, a width change under 1e-6 m and a zero Z report no change; only a
	// new Z does.
	const struct
	{
		const char *label;
		kelvrapq_geometry record;
		bool changed;
		uint32_t px_w;
		float z;
		float scale_y;
	} steps[] = {
	    {"not valid", with([](kelvrapq_geometry &g) { g.valid = 0; }), false, 3840, 0.65f, 0.5f},
	    {"no pixel height", with([](kelvrapq_geometry &g) { g.panel_height_px = 0; }), false, 3840, 0.65f, 0.5f},
	    {"no metres", with([](kelvrapq_geometry &g) { g.width_m = 0.0f; }), false, 3840, 0.65f, 0.5f},
	    {"new panel latches the scale", base, true, 2560, 0.7f, 0.25f},
	    {"other view sizes do not move the latch", with([](kelvrapq_geometry &g) { g.view_width = 640; }), false, 2560,
	     0.7f, 0.25f},
	    {"within 1e-6 m is the same", with([](kelvrapq_geometry &g) { g.width_m += 5e-7f; }), false, 2560, 0.7f, 0.25f},
	    {"no Z keeps the device's", with([](kelvrapq_geometry &g) { g.nominal_z_m = 0.0f; }), false, 2560, 0.7f, 0.25f},
	    {"another Z", with([](kelvrapq_geometry &g) { g.nominal_z_m = 0.8f; }), true, 2560, 0.8f, 0.25f},
	};
	// Cleared before the steps, so the count below shows the scale line is logged once across all
	// of them.
	log.clear();
	for (const auto &s : steps) {
		SCOPED_TRACE(s.label);
		EXPECT_EQ(kelvra_hmd_apply_geometry(d, &s.record), s.changed);
		EXPECT_EQ(d->hmd->screens[0].width_pixels, s.px_w);
		// The device's own pose follows the applied nominal Z.
		ASSERT_EQ(d->get_tracked_pose(d, KVB_INPUT_GENERIC_HEAD_POSE, 0, &rel), KVB_SUCCESS);
		EXPECT_FLOAT_EQ(rel.pose.position.z, -s.z);
		EXPECT_FLOAT_EQ(d->rendering_modes[1].view_scale_x, 0.5f);
		EXPECT_FLOAT_EQ(d->rendering_modes[1].view_scale_y, s.scale_y);
	}
	EXPECT_EQ(log.count("Kelvra per-view scale 0.5000 x 0.2500 (derived from the backend's recommended view "
	                    "dimensions 1280x360 of 2560x1440)"),
	          1u);
	// Runs while head is still alive; its destructor runs after this line, at the closing brace.
	kelvrapq_ready_shutdown();
}

namespace {

// The legacy SDK as a table over scripted fakes: the context may stay away
// (the maker's service is not there), the display manager may throw, the
// display may never get a rectangle, and the lens hint may be missing.
struct scripted_sdk
{
	// False makes context creation throw kelvra_pq_server_not_available.
	bool service_up = true;
	bool manager_throws = false;
	// False makes the display's rectangle zero-wide (right equals left).
	bool panel_ready = true;
	// False makes the lens request throw kelvra_pq_sdk_thrown.
	bool has_lens = false;
};
// The script for the current row. The captureless lambdas in the tables below read it here, since
// they cannot capture.
scripted_sdk g_sdk;

// The fakes are laid out as the SDK model has them (tables of functions);
// what they throw is what the guard hands on from the SDK.
alignas(16) char g_context[16];

// Entries are positional and must follow the order of pq_sdk_display_vtbl. The null slots are
// never called on these paths. The rectangle is 3840 wide only when the panel is ready.
const pq_sdk_display_vtbl k_display_vtbl = {
    [](const pq_sdk_display *) { return true; },
    [](const pq_sdk_display *) { return 34.4f; },
    [](const pq_sdk_display *) { return 19.4f; },
    [](const pq_sdk_display *) -> uint32_t { return 1920; },
    [](const pq_sdk_display *) -> uint32_t { return 1080; },
    [](const pq_sdk_display *, pq_vec3f *out) {
	    *out = {0.0f, 0.0f, 650.0f};
	    // Returns the pointer it filled.
	    return out;
    },
    nullptr,
    nullptr,
    nullptr,
    [](const pq_sdk_display *, int64_t *l, int64_t *t, int64_t *r, int64_t *b) {
	    *l = 100;
	    *t = 50;
	    *r = g_sdk.panel_ready ? 100 + 3840 : 100;
	    *b = 50 + 2160;
    },
};
pq_sdk_display g_display = {&k_display_vtbl};

// The manager's only entry hands out the single display.
const pq_display_manager_vtbl k_manager_vtbl = {[](pq_display_manager *) { return &g_display; }};
pq_display_manager g_manager = {&k_manager_vtbl};

// The first entry reports 0 and the last two do nothing; the rest are left null.
const pq_lens_hint_vtbl k_lens_vtbl = {
    [](pq_lens_hint *, uint64_t, uint64_t) -> int32_t { return 0; },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](pq_lens_hint *) {},
    [](pq_lens_hint *) {},
};
pq_lens_hint g_lens = {&k_lens_vtbl};

// The legacy table in order: create context, two entries that do nothing, get the display manager,
// get the lens hint. Each reads g_sdk at call time.
const kelvra_pq_v1 k_scripted_v1 = {
    [](int32_t) -> pq_context * {
	    if (!g_sdk.service_up) {
		    throw kelvra_pq_server_not_available{};
	    }
	    // The context is only an aligned byte array; the fakes never look inside it.
	    return reinterpret_cast<pq_context *>(g_context);
    },
    [](pq_context *) {},
    [](pq_context *) {},
    [](pq_context *) -> pq_display_manager * {
	    if (g_sdk.manager_throws) {
		    throw kelvra_pq_sdk_thrown{};
	    }
	    return &g_manager;
    },
    [](pq_context *) -> pq_lens_hint * {
	    if (!g_sdk.has_lens) {
		    throw kelvra_pq_sdk_thrown{};
	    }
	    return &g_lens;
    },
};

// The lines an arm says while waiting: the shared voice logs, naming the arm
// that waits and timed out, the Vulkan arm's voice writes its waits to
// standard output, fails its time-outs silently and names a display manager
// that throws.
TEST(KelvraPqV1Wait, EachArmSpeaksInItsOwnVoice)
{
	// The Vulkan voice: the true field sends waits to standard output and silences time-outs, and
	// the string is the line logged for a throwing manager.
	const kelvra_pq_v1_wait_voice vk = {
	    true, "Exception getting PQ DisplayManager - requires runtime version 1.34.8-RC1 or later"};
	struct row
	{
		const char *label;
		const char *name;
		const kelvra_pq_v1_wait_voice *voice;
		scripted_sdk sdk;
		bool ok;
		std::vector<std::string> lines;  // logged exactly once each
		std::vector<std::string> absent; // logged nowhere (substrings)
		std::string progress;            // logged at least once (substring; empty: none asked)
		std::string out;                 // standard output holds this (empty: nothing at all)
	} const rows[] = {
	    {"shared: no service", "D3D12", nullptr, {false, false, true, false}, false,
	     {"Failed to create PQ context (D3D12) within 0.3 seconds"}, {}, "Waiting for PQ context (D3D12)...", ""},
	    {"shared: no service, D3D11", "D3D11", nullptr, {false, false, true, false}, false,
	     {"Failed to create PQ context (D3D11) within 0.3 seconds"}, {}, "Waiting for PQ context (D3D11)...", ""},
	    {"shared: no service, unnamed", nullptr, nullptr, {false, false, true, false}, false,
	     {"Failed to create PQ context within 0.3 seconds"}, {"PQ context ("}, "Waiting for PQ context...", ""},
	    {"vk: no service", nullptr, &vk, {false, false, true, false}, false, {},
	     {"Failed to create PQ context", "Waiting for PQ context"}, "", "Waiting for context\n"},
	    {"shared: no panel", "GL", nullptr, {true, false, false, false}, false,
	     {"PQ display not ready (GL) within 0.3 seconds"}, {}, "Waiting for PQ display (GL)...", ""},
	    {"shared: no panel, D3D11", "D3D11", nullptr, {true, false, false, false}, false,
	     {"PQ display not ready (D3D11) within 0.3 seconds"}, {}, "Waiting for PQ display (D3D11)...", ""},
	    {"vk: no panel", nullptr, &vk, {true, false, false, false}, false, {},
	     {"not ready", "Waiting for PQ display"}, "", "Waiting for display\n"},
	    {"vk: manager throws", nullptr, &vk, {true, true, true, false}, false,
	     {"Exception getting PQ DisplayManager - requires runtime version 1.34.8-RC1 or later"}, {}, "", ""},
	    {"shared: ready, no lens", "D3D12", nullptr, {true, false, true, false}, true,
	     {"PQ D3D12 SwitchableLensHint not available on this display"}, {}, "", ""},
	    {"vk: ready with a lens", nullptr, &vk, {true, false, true, true}, true,
	     {"PQ SwitchableLensHint created successfully"}, {"PQ  Switchable"}, "", ""},
	};
	// Each row gets a fresh log capture and script. The 0.3 s wait appears in every expected
	// time-out line.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Must be set before the call, since the table's lambdas read it during the wait.
		g_sdk = r.sdk;
		log_capture log;
		pq_context *context = nullptr;
		pq_lens_hint *hint = nullptr;
		int panels = 0;
		kelvra_pq_v1_panel seen = {};
		// on_panel is a captureless lambda taking a void pointer, so the two counters it updates
		// travel in this struct.
		struct told
		{
			int *panels;
			kelvra_pq_v1_panel *seen;
		} t = {&panels, &seen};
		auto on_panel = [](void *ctx, const kelvra_pq_v1_panel &p) {
			auto *t = static_cast<told *>(ctx);
			(*t->panels)++;
			*t->seen = p;
		};
		// Only output written during this one call is captured.
		testing::internal::CaptureStdout();
		// A null name leaves the arm unnamed, and a null voice picks the shared one.
		const bool ok = kelvra_pq_v1_open_context(&k_scripted_v1, r.name, 0.3, &context, &hint, on_panel, &t, r.voice);
		const std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(ok, r.ok);
		for (const std::string &l : r.lines) {
			EXPECT_EQ(log.count(l), 1u) << l;
		}
		for (const std::string &l : r.absent) {
			EXPECT_EQ(log.count_containing(l), 0u) << l;
		}
		if (!r.progress.empty()) {
			EXPECT_GE(log.count_containing(r.progress), 1u) << r.progress;
		}
		if (r.out.empty()) {
			EXPECT_EQ(out, "");
		} else {
			EXPECT_NE(out.find(r.out), std::string::npos) << out;
		}
		// A successful open reports the panel exactly once: the rectangle from 100 to 3940 is 3840
		// wide. The hint is set only when the lens is scripted.
		if (r.ok) {
			EXPECT_EQ(panels, 1);
			EXPECT_EQ(seen.right - seen.left, 3840);
			EXPECT_EQ(hint, r.sdk.has_lens ? &g_lens : nullptr);
		}
	}
}

// Without a line for it, a display manager that throws is the caller's to
// catch, as it always was for the arms that share the voice.
TEST(KelvraPqV1Wait, ThrowingManagerReachesTheCallerInTheSharedVoice)
{
	// Service up, panel ready and no lens, but the display manager throws.
	g_sdk = {true, true, true, false};
	pq_context *context = nullptr;
	pq_lens_hint *hint = nullptr;
	auto on_panel = [](void *, const kelvra_pq_v1_panel &) {};
	// No voice is passed, so the shared voice is used and the SDK's exception reaches the caller.
	// A null context is fine because on_panel ignores it.
	EXPECT_THROW(kelvra_pq_v1_open_context(&k_scripted_v1, "D3D11", 0.3, &context, &hint, on_panel, nullptr),
	             kelvra_pq_sdk_thrown);
}

} // namespace
