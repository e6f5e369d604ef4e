// The readers of halvorn-cli's documents: a document as the tool prints it,
// missing and mistyped members, texts cut at their limits, rows past the
// limits, and documents that do not parse leaving their part cleared.
#include "panel_parse.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// An info document in the tool's key order and shape (two adapters, the
// split's source in the environment, one lever set).
const char *const kInfo = R"J({
	"runtime":	{"description": "Halvorn Runtime (based on Pellux/KVB)", "git_tag": "v2.21.11", "plugin_abi_version": 5},
	"active_openxr_runtime":	{"set": true, "value": "C:\\Program Files\\Halvorn\\Halvorn_win64.json"},
	"plugin":	{"id": "sim-display", "display_name": "Simulated display", "vendor": "Halvorn", "version": "1.2.0", "abi_version": 5},
	"device":	"Simulated 3D display",
	"rendering_modes":	[{"mode_index": 0, "name": "3D", "view_count": 2, "hardware_display_3d": true, "has_tracking": true, "can_rotate": false, "view_scale": {"x": 0.5, "y": 0.5}}],
	"display":	{"physical_width_m": 0.3454, "physical_height_m": 0.1943, "pixel_width": 3840, "pixel_height": 2160,
		"viewer_m": {"x": 0, "y": 0.01, "z": 0.6}, "recommended_view_scale": {"x": 0.5, "y": 0.5},
		"eye_tracking": {"supported_modes": 3, "default_mode": 0, "supported_label": "MANAGED|MANUAL", "default_label": "MANAGED"}},
	"dpi_awareness":	"per-monitor-aware",
	"gpu":	{"probed": true, "note": "", "verdict": "render and scanout differ: the weave crosses adapters", "split_applies": true,
		"adapters": [{"index": 0, "name": "Discrete", "luid": "00000000:0000a001", "dedicated_vram_mb": 8192},
		             {"index": 1, "name": "Integrated", "luid": "00000000:0000b002", "dedicated_vram_mb": 128}],
		"scanout": {"resolved": true, "name": "Integrated", "luid": "00000000:0000b002"},
		"render": {"resolved": true, "name": "Discrete", "luid": "00000000:0000a001"},
		"service_ingest": {"resolved": true, "name": "Integrated", "luid": "00000000:0000b002", "provenance": "scanout", "line": "x"},
		"split": {"weave_on_scanout_set": true, "weave_on_scanout": "1", "weave_on_scanout_source": "env", "ingress": "adaptive (default)", "service_split": "service splits"}},
	"performance":	{"note": "n", "user_file": "C:\\Users\\u\\AppData\\Local\\Halvorn\\settings.json", "user_written": "2026-12-01",
		"levers": [{"name": "HVN_D3D_FORCE_GPU", "value": "dgpu", "source": "user"}, {"name": "HVN_VK_FORCE_GPU", "value": null, "source": "default"}]}
})J";

// One document fills three parts at once: info, gpu and perf. A successful parse leaves error
// empty, and every text is copied whole.
TEST(PanelParseInfo, DocumentAsTheToolPrintsIt)
{
	panel_state s = {};
	ASSERT_TRUE(panel_parse_info(&s, kInfo));
	EXPECT_TRUE(s.info.parsed);
	EXPECT_STREQ(s.info.error, "");
	EXPECT_STREQ(s.info.description, "Halvorn Runtime (based on Pellux/KVB)");
	EXPECT_STREQ(s.info.version_tag, "v2.21.11");
	EXPECT_EQ(s.info.plugin_abi_version, 5);
	EXPECT_TRUE(s.info.active_runtime_present);
	EXPECT_TRUE(s.info.active_runtime_set);
	EXPECT_STREQ(s.info.active_runtime_value, "C:\\Program Files\\Halvorn\\Halvorn_win64.json");
	EXPECT_TRUE(s.info.plugin_present);
	EXPECT_STREQ(s.info.plugin_id, "sim-display");
	EXPECT_STREQ(s.info.plugin_display_name, "Simulated display");
	EXPECT_STREQ(s.info.plugin_vendor, "Halvorn");
	EXPECT_STREQ(s.info.plugin_version, "1.2.0");
	EXPECT_STREQ(s.info.device, "Simulated 3D display");
	EXPECT_TRUE(s.info.display_present);
	EXPECT_DOUBLE_EQ(s.info.physical_width_m, 0.3454);
	EXPECT_DOUBLE_EQ(s.info.physical_height_m, 0.1943);
	EXPECT_EQ(s.info.pixel_width, 3840);
	EXPECT_EQ(s.info.pixel_height, 2160);
	// The viewer_m object is stored flat, as separate viewer_*_m fields.
	EXPECT_DOUBLE_EQ(s.info.viewer_y_m, 0.01);
	EXPECT_DOUBLE_EQ(s.info.viewer_z_m, 0.6);
	EXPECT_EQ(s.info.eye_tracking_supported_modes, 3);
	EXPECT_STREQ(s.info.eye_tracking_supported_label, "MANAGED|MANUAL");
	EXPECT_STREQ(s.info.eye_tracking_default_label, "MANAGED");

	EXPECT_TRUE(s.gpu.probed);
	EXPECT_TRUE(s.gpu.split_applies);
	ASSERT_EQ(s.gpu.adapter_count, 2);
	EXPECT_STREQ(s.gpu.adapters[1].name, "Integrated");
	EXPECT_STREQ(s.gpu.adapters[1].luid, "00000000:0000b002");
	EXPECT_EQ(s.gpu.adapters[0].dedicated_mb, 8192);
	EXPECT_TRUE(s.gpu.scanout.resolved);
	EXPECT_STREQ(s.gpu.scanout.luid, "00000000:0000b002");
	EXPECT_STREQ(s.gpu.render.name, "Discrete");
	EXPECT_TRUE(s.gpu.service_ingest.resolved);
	// The provenance of the service ingest is kept apart from its adapter's resolved, name and
	// luid.
	EXPECT_STREQ(s.gpu.service_ingest_provenance, "scanout");
	EXPECT_TRUE(s.gpu.weave_on_scanout_set);
	EXPECT_STREQ(s.gpu.weave_on_scanout, "1");
	EXPECT_STREQ(s.gpu.weave_on_scanout_source, "env");
	EXPECT_STREQ(s.gpu.ingress, "adaptive (default)");
	EXPECT_STREQ(s.gpu.service_split, "service splits");

	EXPECT_STREQ(s.perf.user_written, "2026-12-01");
	ASSERT_EQ(s.perf.lever_count, 2);
	// Levers keep their document order. A null value reads as "" with set false, while the lever's
	// source is still read.
	EXPECT_STREQ(s.perf.levers[0].value, "dgpu");
	EXPECT_TRUE(s.perf.levers[0].set);
	EXPECT_STREQ(s.perf.levers[1].value, ""); // null
	EXPECT_FALSE(s.perf.levers[1].set);
	EXPECT_STREQ(s.perf.levers[1].source, "default");
}

// Members that are missing, null or of another type read as 0, false or "".
TEST(PanelParseInfo, MissingNullAndMistypedMembersReadAsEmpty)
{
	struct row
	{
		const char *label;
		const char *doc;
	};
	// The rows cover an empty object, all nulls, wrong types (numbers for texts, strings for
	// numbers and flags, an object for an array, a number for an object), and out-of-range
	// numbers. Each row still parses and sets parsed, so only the top level has to be an object.
	const row rows[] = {
	    {"empty object", "{}"},
	    {"nulls", R"J({"runtime": null, "active_openxr_runtime": null, "plugin": null, "device": null, "display": null,
	                 "gpu": null, "performance": null})J"},
	    {"other types", R"J({"runtime": {"description": 7, "git_tag": true, "plugin_abi_version": "5"},
	                       "active_openxr_runtime": [], "plugin": "sim-display", "device": 3, "display": [1, 2],
	                       "gpu": {"probed": "true", "adapters": {"name": "x"}, "split": 1},
	                       "performance": {"levers": "HVN_D3D_FORCE_GPU"}})J"},
	    {"numbers out of range", R"J({"runtime": {"plugin_abi_version": 1e300}, "display": {"pixel_width": -1e300}})J"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		panel_state s = {};
		ASSERT_TRUE(panel_parse_info(&s, r.doc));
		EXPECT_TRUE(s.info.parsed);
		EXPECT_STREQ(s.info.description, "");
		EXPECT_STREQ(s.info.version_tag, "");
		EXPECT_FALSE(s.info.active_runtime_present);
		EXPECT_FALSE(s.info.active_runtime_set);
		EXPECT_FALSE(s.info.plugin_present);
		EXPECT_STREQ(s.info.plugin_id, "");
		EXPECT_STREQ(s.info.device, "");
		EXPECT_FALSE(s.gpu.probed);
		EXPECT_EQ(s.gpu.adapter_count, 0);
		EXPECT_FALSE(s.gpu.weave_on_scanout_set);
		EXPECT_EQ(s.perf.lever_count, 0);
	}
	// Out-of-range numbers are clamped, not wrapped: 1e300 gives INT_MAX and -1e300 gives INT_MIN.
	// A display object holding one member still counts as present, and its missing pixel_height
	// reads 0.
	panel_state s = {};
	ASSERT_TRUE(panel_parse_info(&s, rows[3].doc));
	EXPECT_EQ(s.info.plugin_abi_version, INT_MAX);
	EXPECT_TRUE(s.info.display_present);
	EXPECT_EQ(s.info.pixel_width, INT_MIN);
	EXPECT_EQ(s.info.pixel_height, 0);
}

// Every text is cut at its buffer; the tool's limits are larger for some.
TEST(PanelParse, LongTextsAreCutAtTheirLimits)
{
	// The 3000 bytes are longer than every field. Each limit below is how much of the text the
	// field keeps, for example 63 bytes of plug-in id or 7 of manufacturer.
	const std::string long_text(3000, 'x');
	struct row
	{
		const char *label;
		std::string doc;
		bool (*parse)(panel_state *, const char *);
		const char *(*field)(const panel_state &);
		size_t limit;
	};
	// Places the long text between a prefix and a suffix, giving a document whose one text member
	// is that long.
	auto q = [&](const char *pre, const char *post) { return std::string(pre) + long_text + post; };
	// The rows reach every parser: info, dp list, displays, claims and self-test. Lambdas without
	// captures convert to the plain function pointers held in the row.
	const row rows[] = {
	    {"description", q(R"J({"runtime": {"description": ")J", R"J("}})J"), panel_parse_info,
	     [](const panel_state &s) -> const char * { return s.info.description; }, 255},
	    {"version tag", q(R"J({"runtime": {"git_tag": ")J", R"J("}})J"), panel_parse_info,
	     [](const panel_state &s) -> const char * { return s.info.version_tag; }, 127},
	    {"ActiveRuntime", q(R"J({"active_openxr_runtime": {"set": true, "value": ")J", R"J("}})J"), panel_parse_info,
	     [](const panel_state &s) -> const char * { return s.info.active_runtime_value; }, 1023},
	    {"plug-in id", q(R"J({"plugin": {"id": ")J", R"J("}})J"), panel_parse_info,
	     [](const panel_state &s) -> const char * { return s.info.plugin_id; }, 63},
	    {"eye-tracking default", q(R"J({"display": {"eye_tracking": {"default_label": ")J", R"J("}}})J"), panel_parse_info,
	     [](const panel_state &s) -> const char * { return s.info.eye_tracking_default_label; }, 31},
	    {"GPU verdict", q(R"J({"gpu": {"verdict": ")J", R"J("}})J"), panel_parse_info,
	     [](const panel_state &s) -> const char * { return s.gpu.verdict; }, 191},
	    {"split source", q(R"J({"gpu": {"split": {"weave_on_scanout_source": ")J", R"J("}}})J"), panel_parse_info,
	     [](const panel_state &s) -> const char * { return s.gpu.weave_on_scanout_source; }, 15},
	    {"user file", q(R"J({"performance": {"user_file": ")J", R"J("}})J"), panel_parse_info,
	     [](const panel_state &s) -> const char * { return s.perf.user_file; }, 511},
	    {"lever value", q(R"J({"performance": {"levers": [{"value": ")J", R"J("}]}})J"), panel_parse_info,
	     [](const panel_state &s) -> const char * { return s.perf.levers[0].value; }, 127},
	    {"override", q(R"J({"preferred": ")J", R"J("})J"), panel_parse_dp_list,
	     [](const panel_state &s) -> const char * { return s.dp.override_id; }, 63},
	    {"display manufacturer", q(R"J({"displays": [{"manufacturer": ")J", R"J("}]})J"), panel_parse_displays,
	     [](const panel_state &s) -> const char * { return s.displays.rows[0].manufacturer; }, 7},
	    {"claim monitor id", q(R"J({"claims": [{"monitor_id": ")J", R"J("}]})J"), panel_parse_claims,
	     [](const panel_state &s) -> const char * { return s.claims.rows[0].monitor_id; }, 23},
	    {"claim serial", q(R"J({"claims": [{"serial": ")J", R"J("}]})J"), panel_parse_claims,
	     [](const panel_state &s) -> const char * { return s.claims.rows[0].serial; }, 31},
	    {"self-test row name", q(R"J({"checks": [{"name": ")J", R"J("}]})J"), panel_parse_selftest,
	     [](const panel_state &s) -> const char * { return s.selftest.rows[0].name; }, 39},
	    {"self-test detail", q(R"J({"checks": [{"detail": ")J", R"J("}]})J"), panel_parse_selftest,
	     [](const panel_state &s) -> const char * { return s.selftest.rows[0].detail; }, 255},
	};
	// The result must be exactly limit bytes of 'x', neither longer nor shorter. The oversized
	// text must not make the parse fail.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		panel_state s = {};
		ASSERT_TRUE(r.parse(&s, r.doc.c_str()));
		EXPECT_EQ(std::string(r.field(s)), std::string(r.limit, 'x'));
	}
}

// A cut never leaves half of a UTF-8 character behind.
TEST(PanelParse, CutKeepsWholeCharacters)
{
	// 62 ASCII bytes and a two-byte character: 64 bytes for a 63-byte field.
	std::string id(62, 'a');
	// Bytes 63 and 64 form one character. Keeping 63 bytes would split it, so the reader drops the
	// whole character and keeps the 62 'a'.
	std::string doc = R"J({"preferred": ")J" + id + "\xc3\xa9\"}";
	panel_state s = {};
	ASSERT_TRUE(panel_parse_dp_list(&s, doc.c_str()));
	EXPECT_EQ(std::string(s.dp.override_id), id);
}

// Rows past a part's limit are ignored; the self-test keeps every row the
// tool sends, so a failing fourteenth row shows.
TEST(PanelParse, RowLimits)
{
	// Builds {"key": [row,row,...]} with n copies joined by commas.
	auto rows_of = [](const char *key, const char *row, int n) {
		std::string d = std::string("{\"") + key + "\": [";
		for (int i = 0; i < n; i++) {
			d += (i > 0 ? "," : "") + std::string(row);
		}
		return d + "]}";
	};
	struct row
	{
		const char *label;
		std::string doc;
		bool (*parse)(panel_state *, const char *);
		int (*count)(const panel_state &);
		int expected;
	};
	// The kept counts are: adapters 8 of 11, levers 16 of 20, plug-ins 8 of 9, displays 8 of 16
	// and claims 8 of 12. Self-test keeps all 14, and 40 rows stop at PANEL_MAX_SELFTEST_ROWS. The
	// adapter and lever lists are wrapped in their parent objects, gpu and performance.
	const row rows[] = {
	    {"adapters", "{\"gpu\": " + rows_of("adapters", R"J({"name": "a"})J", 11) + "}", panel_parse_info,
	     [](const panel_state &s) { return s.gpu.adapter_count; }, 8},
	    {"levers", "{\"performance\": " + rows_of("levers", R"J({"name": "L", "value": "1"})J", 20) + "}",
	     panel_parse_info, [](const panel_state &s) { return s.perf.lever_count; }, 16},
	    {"plug-ins", rows_of("plugins", R"J({"id": "p"})J", 9), panel_parse_dp_list,
	     [](const panel_state &s) { return s.dp.plugin_count; }, 8},
	    {"displays", rows_of("displays", R"J({"pixel_width": 1})J", 16), panel_parse_displays,
	     [](const panel_state &s) { return s.displays.count; }, 8},
	    {"claims", rows_of("claims", R"J({"plugin_id": "p"})J", 12), panel_parse_claims,
	     [](const panel_state &s) { return s.claims.count; }, 8},
	    {"the tool's 14 self-test rows", rows_of("checks", R"J({"name": "r", "ok": true})J", 14), panel_parse_selftest,
	     [](const panel_state &s) { return s.selftest.row_count; }, 14},
	    {"self-test rows past the room", rows_of("checks", R"J({"name": "r", "ok": true})J", 40), panel_parse_selftest,
	     [](const panel_state &s) { return s.selftest.row_count; }, PANEL_MAX_SELFTEST_ROWS},
	};
	// The parse still returns true when rows are dropped, so a cut list is not reported as a
	// failure.
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		panel_state s = {};
		ASSERT_TRUE(r.parse(&s, r.doc.c_str()));
		EXPECT_EQ(r.count(s), r.expected);
	}
}

TEST(PanelParseSelftest, AFailingLateRowIsKept)
{
	std::string doc = R"J({"checks": [)J";
	for (int i = 0; i < 14; i++) {
		// Each row reads {"name": "rowN", "ok": ..., "detail": "dN"}, with row 12 the only one not
		// ok.
		doc += (i > 0 ? "," : "") + std::string(R"J({"name": "row)J") + std::to_string(i) + R"J(", "ok": )J" +
		       (i == 12 ? "false" : "true") + R"J(, "detail": "d)J" + std::to_string(i) + "\"}";
	}
	doc += R"J(], "dpi_awareness": "unaware", "verdict": "FAIL", "result_code": 9})J";
	panel_state s = {};
	ASSERT_TRUE(panel_parse_selftest(&s, doc.c_str()));
	EXPECT_TRUE(s.selftest.has_result);
	EXPECT_STREQ(s.selftest.verdict, "FAIL");
	EXPECT_EQ(s.selftest.result_code, 9);
	// The failing row keeps index 12 together with its name and detail, and row 13 after it is
	// still read.
	ASSERT_EQ(s.selftest.row_count, 14);
	EXPECT_FALSE(s.selftest.rows[12].ok);
	EXPECT_STREQ(s.selftest.rows[12].name, "row12");
	EXPECT_STREQ(s.selftest.rows[12].detail, "d12");
	EXPECT_TRUE(s.selftest.rows[13].ok);
}

TEST(PanelParse, ListDocuments)
{
	panel_state s = {};
	// The second plug-in has no vendor, version or binary_path and still parses. Each row's
	// preferred flag is read separately from the document's "preferred", which is null here, so
	// override_set stays false.
	ASSERT_TRUE(panel_parse_dp_list(&s, R"J({"preferred": null, "plugins": [
		{"id": "sim-display", "display_name": "Sim", "vendor": "v", "version": "1", "probe_order": 10,
		 "binary_path": "C:\\p.dll", "active": true, "preferred": false},
		{"id": "kelvra-pq", "display_name": "Kelvra", "probe_order": 5, "active": false, "preferred": true}]})J"));
	EXPECT_FALSE(s.dp.override_set);
	ASSERT_EQ(s.dp.plugin_count, 2);
	EXPECT_STREQ(s.dp.plugins[0].id, "sim-display");
	EXPECT_EQ(s.dp.plugins[0].probe_order, 10);
	EXPECT_TRUE(s.dp.plugins[0].active);
	EXPECT_TRUE(s.dp.plugins[1].preferred);

	// Parsing again into the same state with an empty list brings plugin_count back to 0. A parse
	// replaces the part rather than appending to it.
	ASSERT_TRUE(panel_parse_dp_list(&s, R"J({"preferred": "kelvra-pq", "plugins": []})J"));
	EXPECT_TRUE(s.dp.override_set);
	EXPECT_STREQ(s.dp.override_id, "kelvra-pq");
	EXPECT_EQ(s.dp.plugin_count, 0);

	ASSERT_TRUE(panel_parse_displays(&s, R"J({"count": 1, "displays": [{"index": 0, "manufacturer": "SAM",
		"product": "0F4A", "manufacturer_id_raw": 1, "product_id_raw": 2, "pixel_width": 3840, "pixel_height": 2160,
		"refresh_hz": 60, "screen_left": -3840, "screen_top": 0, "primary": true}], "diag": {"error": 0}})J"));
	ASSERT_EQ(s.displays.count, 1);
	EXPECT_STREQ(s.displays.rows[0].manufacturer, "SAM");
	EXPECT_STREQ(s.displays.rows[0].product, "0F4A");
	EXPECT_EQ(s.displays.rows[0].refresh_hz, 60);
	// A negative screen_left, for a monitor to the left of the primary, is kept as it is.
	EXPECT_EQ(s.displays.rows[0].left, -3840);
	EXPECT_TRUE(s.displays.rows[0].primary);

	ASSERT_TRUE(panel_parse_claims(&s, R"J({"monitor_count": 2, "claimed_count": 1, "claims": [{
		"monitor_id": "0x0000000000010001", "plugin_id": "sim-display", "confidence": "EDID", "confidence_value": 50,
		"supported_apis": "vk|d3d11", "serial": "SN1", "pixel_width": 1920, "pixel_height": 1080,
		"screen_left": 0, "screen_top": 0}]})J"));
	// monitor_count is the document's own number, 2, not the one claim row.
	EXPECT_EQ(s.claims.monitor_count, 2);
	ASSERT_EQ(s.claims.count, 1);
	EXPECT_STREQ(s.claims.rows[0].monitor_id, "0x0000000000010001");
	EXPECT_STREQ(s.claims.rows[0].confidence, "EDID");
	EXPECT_STREQ(s.claims.rows[0].supported_apis, "vk|d3d11");
	EXPECT_EQ(s.claims.rows[0].pixel_height, 1080);
}

// A document that does not parse (cut at the buffer, a text line, not an
// object) fails and leaves its part cleared, whatever was there before.
TEST(PanelParse, UnparsableOutputLeavesThePartCleared)
{
	const std::string info(kInfo);
	// The documents are an empty string, a text line, an array, a JSON string and a null pointer.
	// Each one is also paired with the first half of kInfo, which is an unfinished object.
	const char *const bad[] = {
	    "",
	    "FAIL: could not create the instance\n",
	    "[1, 2]",
	    "\"text\"",
	    nullptr,
	};
	const std::string cut = info.substr(0, info.size() / 2);
	for (const char *b : bad) {
		for (const char *doc : {b, cut.c_str()}) {
			SCOPED_TRACE(doc != nullptr ? doc : "(null)");
			panel_state s = {};
			// Every part is filled first, so a later failure has to clear real data for the checks
			// to pass.
			ASSERT_TRUE(panel_parse_info(&s, kInfo));
			ASSERT_TRUE(panel_parse_dp_list(&s, R"J({"preferred": "x", "plugins": [{"id": "x"}]})J"));
			ASSERT_TRUE(panel_parse_displays(&s, R"J({"displays": [{"manufacturer": "SAM"}]})J"));
			ASSERT_TRUE(panel_parse_claims(&s, R"J({"monitor_count": 1, "claims": [{"plugin_id": "x"}]})J"));
			ASSERT_TRUE(panel_parse_selftest(&s, R"J({"verdict": "PASS", "checks": [{"name": "a"}]})J"));

			// A failed info parse clears all three parts that the info document fills: info, gpu
			// and perf.
			EXPECT_FALSE(panel_parse_info(&s, doc));
			EXPECT_FALSE(s.info.parsed);
			EXPECT_STREQ(s.info.description, "");
			EXPECT_EQ(s.gpu.adapter_count, 0);
			EXPECT_EQ(s.perf.lever_count, 0);
			EXPECT_FALSE(panel_parse_dp_list(&s, doc));
			EXPECT_FALSE(s.dp.override_set);
			EXPECT_EQ(s.dp.plugin_count, 0);
			EXPECT_FALSE(panel_parse_displays(&s, doc));
			EXPECT_EQ(s.displays.count, 0);
			EXPECT_FALSE(panel_parse_claims(&s, doc));
			EXPECT_EQ(s.claims.count, 0);
			// The claims part is cleared down to its monitor_count, not just its rows.
			EXPECT_EQ(s.claims.monitor_count, 0);
			EXPECT_FALSE(panel_parse_selftest(&s, doc));
			EXPECT_FALSE(s.selftest.has_result);
		}
	}
}

} // namespace
