// The render and scanout adapter decisions over scripted adapter lists, and
// one run of the real DXGI path under Wine.
#include "d3d_adapter_choice.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <dxgi.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t GiB = 1024ull * 1024 * 1024;
constexpr uint64_t MiB = 1024ull * 1024;

// luid_high is always 0 here, so the low part alone identifies a scripted adapter. The vendor,
// device and flags default to a plain hardware adapter.
d3d_adapter_desc
adapter(const wchar_t *name, uint64_t vram, uint32_t luid, uint32_t vendor = 0x10de, uint32_t device = 0x1234,
        uint32_t flags = 0)
{
	d3d_adapter_desc d{};
	wcsncpy(d.description, name, 127);
	d.dedicated_video_memory = vram;
	d.luid_low = luid;
	d.vendor_id = vendor;
	d.device_id = device;
	d.flags = flags;
	return d;
}

// Described with zero VRAM. Its vendor and device pair is one the software test below marks as
// software, so it never becomes a candidate.
const d3d_adapter_desc kBasicRender = adapter(L"Microsoft Basic Render Driver", 0, 99, 0x1414, 0x008C);

// A scripted system behind the decision's callbacks.
struct scripted
{
	// Indices past the end of probe_hr succeed (0), so an empty list makes every adapter pass the
	// feature-level probe.
	std::vector<long> probe_hr;        // per enumeration index; empty: all succeed
	std::vector<uint32_t> probed;      // indices probed
	const char *forced = nullptr;      // HVN_D3D_FORCE_GPU
	u_option_source source = U_OPTION_SOURCE_ENV;
	bool scanout_found = false;
	bool scanout_described = true;
	d3d_adapter_desc scanout_desc{};
	bool hp_known = false;
	d3d_adapter_desc hp_desc{};

	// The callbacks are static members that find this record through user. Fields changed after
	// env() is taken are still seen by later decisions.
	d3d_render_env
	env()
	{
		return {this, probe, setting, scanout, high_performance};
	}

	static long
	probe(void *user, uint32_t index, uint32_t)
	{
		auto *s = static_cast<scripted *>(user);
		s->probed.push_back(index);
		return index < s->probe_hr.size() ? s->probe_hr[index] : 0;
	}
	static bool
	setting(void *user, char *buf, size_t size, u_option_source *out_source)
	{
		auto *s = static_cast<scripted *>(user);
		if (s->forced == nullptr) {
			return false;
		}
		// The value is written truncated to size with its terminator, as a real option lookup
		// would.
		snprintf(buf, size, "%s", s->forced);
		*out_source = s->source;
		return true;
	}
	static bool
	scanout(void *user, int32_t, int32_t, uint32_t, uint32_t, d3d_adapter_desc *out, bool *described)
	{
		auto *s = static_cast<scripted *>(user);
		*out = s->scanout_desc;
		*described = s->scanout_described;
		// out and described are written even when no scanout adapter is found, so a decision that
		// ignores them on false is also tested.
		return s->scanout_found;
	}
	static bool
	high_performance(void *user, d3d_adapter_desc *out)
	{
		auto *s = static_cast<scripted *>(user);
		*out = s->hp_desc;
		return s->hp_known;
	}
};

struct render_case
{
	const char *label;
	std::vector<d3d_adapter_desc> adapters;
	const char *forced;
	u_option_source source;
	// 0 means no panel size: the decision then gets 0x0. Any other width comes with a height of
	// 1080.
	uint32_t panel_width;
	d3d_render_pick pick;
	uint32_t index; // enumeration index of the choice
	const char *reason;
	const char *warning; // a warning that must appear, or null
};

class render_choice : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		// The decision keeps state between calls: probe results are cached and the comparison line
		// is logged once. Each test starts without it.
		d3d_render_reset_for_tests();
	}
};

TEST_F(render_choice, Table)
{
	const d3d_adapter_desc igpu = adapter(L"Integrated", 128 * MiB, 1, 0x8086);
	const d3d_adapter_desc dgpu = adapter(L"Discrete", 8 * GiB, 2);
	const d3d_adapter_desc dgpu2 = adapter(L"Discrete two", 8 * GiB, 3);
	const d3d_adapter_desc remote = adapter(L"Remote", 16 * GiB, 4, 0x10de, 1, D3D_ADAPTER_FLAG_REMOTE);

	// In the tie case igpu has 128 MiB at index 0, and both discrete adapters have 8 GiB at 1 and
	// 2, so the lower index 1 wins. A remote adapter is skipped despite its 16 GiB. A forced index
	// that names the basic render driver is ignored and the choice falls back to most VRAM.
	const std::vector<render_case> cases = {
	    {"one hardware adapter", {kBasicRender, dgpu}, nullptr, U_OPTION_SOURCE_ENV, 0,
	     D3D_RENDER_PICK_CANDIDATE, 1, "only candidate", nullptr},
	    {"most VRAM wins", {igpu, dgpu}, nullptr, U_OPTION_SOURCE_ENV, 0, D3D_RENDER_PICK_CANDIDATE, 1,
	     "most VRAM", nullptr},
	    {"two 8 GiB discrete GPUs: the lower index", {igpu, dgpu2, dgpu}, nullptr, U_OPTION_SOURCE_ENV, 0,
	     D3D_RENDER_PICK_CANDIDATE, 1, "lowest index (tie)", nullptr},
	    {"remote and software adapters never count", {remote, kBasicRender, igpu}, nullptr,
	     U_OPTION_SOURCE_ENV, 0, D3D_RENDER_PICK_CANDIDATE, 2, "only candidate", nullptr},
	    {"nothing usable", {kBasicRender, remote}, nullptr, U_OPTION_SOURCE_ENV, 0, D3D_RENDER_PICK_NONE, 0,
	     "unresolved", nullptr},
	    {"igpu forced from the environment", {igpu, dgpu}, "igpu", U_OPTION_SOURCE_ENV, 0,
	     D3D_RENDER_PICK_CANDIDATE, 0, "env-forced: igpu", "env-forced: igpu: adapter 'Integrated'"},
	    {"integrated forced from the user file", {dgpu, igpu}, "integrated", U_OPTION_SOURCE_USER_FILE, 0,
	     D3D_RENDER_PICK_CANDIDATE, 1, "user-forced: igpu", nullptr},
	    {"discrete forced from the machine", {igpu, dgpu}, "discrete", U_OPTION_SOURCE_MACHINE_REG, 0,
	     D3D_RENDER_PICK_CANDIDATE, 1, "machine-forced: dgpu", nullptr},
	    {"an index", {igpu, dgpu}, "0", U_OPTION_SOURCE_ENV, 0, D3D_RENDER_PICK_CANDIDATE, 0, "env-forced: index",
	     "env-forced: index: adapter[0] 'Integrated'"},
	    {"the index of the basic render driver", {igpu, kBasicRender, dgpu}, "1", U_OPTION_SOURCE_ENV, 0,
	     D3D_RENDER_PICK_CANDIDATE, 2, "most VRAM", "HVN_D3D_FORCE_GPU=1: no usable adapter at that index — ignoring"},
	    {"values are case-sensitive", {igpu, dgpu}, "Discrete", U_OPTION_SOURCE_ENV, 0, D3D_RENDER_PICK_CANDIDATE,
	     1, "most VRAM", "HVN_D3D_FORCE_GPU=Discrete: unrecognized value — ignoring"},
	    {"forced without any candidate", {kBasicRender}, "dgpu", U_OPTION_SOURCE_ENV, 0, D3D_RENDER_PICK_NONE, 0,
	     "unresolved", "HVN_D3D_FORCE_GPU=dgpu: no usable adapter found — ignoring"},
	    {"scanout without a panel size", {igpu, dgpu}, "scanout", U_OPTION_SOURCE_ENV, 0,
	     D3D_RENDER_PICK_CANDIDATE, 1, "most VRAM",
	     "HVN_D3D_FORCE_GPU=scanout: no display info available — ignoring"},
	    {"scanout unresolved", {igpu, dgpu}, "scanout", U_OPTION_SOURCE_ENV, 1920, D3D_RENDER_PICK_CANDIDATE, 1,
	     "most VRAM",
	     "HVN_D3D_FORCE_GPU=scanout: could not resolve the panel's scanout adapter (panel 1920x1080 at 0,0) — "
	     "ignoring"},
	};

	for (const render_case &c : cases) {
		SCOPED_TRACE(c.label);
		// Reset per case, so a probe cached by one case cannot decide the next.
		d3d_render_reset_for_tests();
		log_capture logs;
		scripted s;
		s.forced = c.forced;
		s.source = c.source;
		const d3d_render_env env = s.env();
		d3d_render_decision d{};
		// With width 1920 the panel is 1920x1080 at 0,0, which is exactly what the unresolved
		// scanout warning reports.
		d3d_render_decide(c.adapters.data(), (uint32_t)c.adapters.size(), 0, 0, c.panel_width,
		                  c.panel_width != 0 ? 1080 : 0, HVN_D3D_FEATURE_LEVEL_11_0, U_LOGGING_INFO, &env, &d);
		EXPECT_EQ(d.pick, c.pick);
		if (c.pick == D3D_RENDER_PICK_CANDIDATE) {
			EXPECT_EQ(d.adapter_index, c.index);
		}
		EXPECT_STREQ(d.reason, c.reason);
		// forced must be set exactly when the reason names a forced source ("env-forced",
		// "user-forced", "machine-forced"), and never for an ignored setting.
		EXPECT_EQ(d.forced, std::string(c.reason).find("forced") != std::string::npos);
		if (c.warning != nullptr) {
			// Exactly once: the warning may not repeat within one decision.
			EXPECT_EQ(logs.count_containing(c.warning), 1u) << c.warning;
		}
	}
}

TEST_F(render_choice, ScanoutForcedChoiceNeedNotBeACandidate)
{
	scripted s;
	s.forced = "scanout";
	s.scanout_found = true;
	s.scanout_desc = adapter(L"Panel GPU", 2 * GiB, 42);
	const d3d_render_env env = s.env();
	// The only candidate has LUID 1, while the scanout adapter has LUID 42. The scanout pick is
	// still taken, so the pick is reported by LUID rather than by index.
	const std::vector<d3d_adapter_desc> adapters = {adapter(L"Other", 8 * GiB, 1)};
	log_capture logs;
	d3d_render_decision d{};
	d3d_render_decide(adapters.data(), 1, 10, 20, 3840, 2160, HVN_D3D_FEATURE_LEVEL_11_0, U_LOGGING_WARN, &env, &d);
	EXPECT_EQ(d.pick, D3D_RENDER_PICK_SCANOUT);
	EXPECT_EQ(d.chosen.luid_low, 42u);
	EXPECT_STREQ(d.reason, "env-forced: scanout");
	EXPECT_EQ(logs.count("env-forced: scanout: adapter 'Panel GPU' (scans out the panel 3840x2160 at 10,20)"), 1u);

	// The same env sees this change through its pointer to s. With no description the forced
	// scanout is dropped and the lone candidate is picked instead.
	s.scanout_described = false;
	d3d_render_decide(adapters.data(), 1, 10, 20, 3840, 2160, HVN_D3D_FEATURE_LEVEL_11_0, U_LOGGING_WARN, &env, &d);
	EXPECT_EQ(d.pick, D3D_RENDER_PICK_CANDIDATE);
	EXPECT_EQ(logs.count("HVN_D3D_FORCE_GPU=scanout: the scanout adapter has no description — ignoring"), 1u);
}

TEST_F(render_choice, FeatureLevelProbesAreCachedPerAdapter)
{
	const std::vector<d3d_adapter_desc> adapters = {adapter(L"Old", 4 * GiB, 1), adapter(L"New", 2 * GiB, 2)};
	scripted s;
	// Old has more VRAM but fails its probe, so New at index 1 wins.
	s.probe_hr = {(long)0x887A0004, 0}; // DXGI_ERROR_UNSUPPORTED, success
	const d3d_render_env env = s.env();
	log_capture logs;
	d3d_render_decision d{};
	d3d_render_decide(adapters.data(), 2, 0, 0, 0, 0, HVN_D3D_FEATURE_LEVEL_11_0, U_LOGGING_INFO, &env, &d);
	EXPECT_EQ(d.adapter_index, 1u);
	EXPECT_EQ(logs.count("render adapter: feature-level probe failed (hr 0x887a0004) — excluded."), 1u);
	// No reset between the two decisions, so the cached failure for Old is reused. The probe count
	// stays at two, and the cached path logs its own skip line.
	d3d_render_decide(adapters.data(), 2, 0, 0, 0, 0, HVN_D3D_FEATURE_LEVEL_11_0, U_LOGGING_INFO, &env, &d);
	EXPECT_EQ(d.adapter_index, 1u);
	EXPECT_EQ(s.probed.size(), 2u) << "the second decision asks the cache only";
	EXPECT_EQ(logs.count("render adapter: skipping 'Old' (below the required feature level)."), 1u);
}

TEST_F(render_choice, StepsFollowTheVerbosity)
{
	const std::vector<d3d_adapter_desc> adapters = {kBasicRender, adapter(L"GPU", 6 * GiB, 1)};
	scripted s;
	const d3d_render_env env = s.env();
	// At INFO each step of the decision is logged; at WARN none of them is.
	for (auto [verbosity, expected] : {std::pair{U_LOGGING_INFO, 1u}, std::pair{U_LOGGING_WARN, 0u}}) {
		log_capture logs;
		d3d_render_decision d{};
		d3d_render_decide(adapters.data(), 2, 0, 0, 0, 0, HVN_D3D_FEATURE_LEVEL_11_0, verbosity, &env, &d);
		EXPECT_EQ(logs.count("render adapter: skipping 'Microsoft Basic Render Driver' (software or remote)."),
		          expected);
		EXPECT_EQ(logs.count("render adapter: candidate[1] 'GPU', dedicated VRAM 6144 MB, kind 2."), expected);
	}
}

// Both adapters are named 'GPU' in every case, yet LUID 8 reads as divergent. The comparison goes
// by LUID, not by name.
TEST_F(render_choice, ComparisonWithHighPerformanceIsLoggedOnce)
{
	struct
	{
		const char *label;
		bool known;
		uint32_t hp_luid;
		const char *line;
	} cases[] = {
	    {"same adapter", true, 7,
	     "ADR-037 render adapter: 'GPU' LUID=00000000:00000007 (only candidate); DXGI HIGH_PERFORMANCE picks 'GPU' — "
	     "MATCH (#918)"},
	    {"another adapter", true, 8,
	     "ADR-037 render adapter: 'GPU' LUID=00000000:00000007 (only candidate); DXGI HIGH_PERFORMANCE picks 'GPU' — "
	     "DIVERGES (#918)"},
	    {"no DXGI 1.6", false, 0,
	     "ADR-037 render adapter: 'GPU' LUID=00000000:00000007 (only candidate); DXGI HIGH_PERFORMANCE picks "
	     "'<unavailable>' — unverified (#918)"},
	};
	const std::vector<d3d_adapter_desc> adapters = {adapter(L"GPU", 6 * GiB, 7)};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		d3d_render_reset_for_tests();
		scripted s;
		s.hp_known = c.known;
		s.hp_desc = adapter(L"GPU", 6 * GiB, c.hp_luid);
		const d3d_render_env env = s.env();
		log_capture logs;
		d3d_render_decision d{};
		// The comparison line is checked under WARN verbosity. Calling log_choice_once twice must
		// still leave exactly one such line.
		d3d_render_decide(adapters.data(), 1, 0, 0, 0, 0, HVN_D3D_FEATURE_LEVEL_11_0, U_LOGGING_WARN, &env, &d);
		d3d_render_log_choice_once(&d, &env);
		d3d_render_log_choice_once(&d, &env);
		EXPECT_EQ(logs.count(c.line), 1u);
		EXPECT_EQ(logs.count_containing("ADR-037"), 1u);
	}
}

TEST(adapter_rules, SoftwareOrRemote)
{
	struct
	{
		uint32_t vendor, device, flags;
		bool expected;
	} cases[] = {
	    {0x1414, 0x008C, 0, true},
	    {0x1414, 0x008D, 0, false},
	    {0x10de, 0x1, D3D_ADAPTER_FLAG_SOFTWARE, true},
	    {0x10de, 0x1, D3D_ADAPTER_FLAG_REMOTE, true},
	    {0x10de, 0x1, 0, false},
	};
	for (const auto &c : cases) {
		// Only the exact vendor and device pair counts as software; a neighbouring device id of
		// the same vendor does not. Either flag marks any vendor's adapter.
		EXPECT_EQ(d3d_adapter_is_software_or_remote(c.vendor, c.device, c.flags), c.expected)
		    << c.vendor << ":" << c.device << " flags " << c.flags;
	}
}

/*
 * Scanout.
 */

TEST(scanout_choice, Table)
{
	int monitor_a = 0, monitor_b = 0; // stand-ins for monitor handles
	const void *outputs_sw[] = {&monitor_a};
	const void *outputs_1[] = {&monitor_b, &monitor_a};
	const void *outputs_none[] = {nullptr};
	d3d_adapter_desc software = adapter(L"WARP", 0, 50, 0x1414, 0x8C);
	d3d_adapter_desc gpu1 = adapter(L"GPU one", 4 * GiB, 51);
	d3d_adapter_desc gpu2 = adapter(L"GPU two", 4 * GiB, 52);
	// The software adapter outputs monitor_a, GPU one has a single output with no monitor, and GPU
	// two outputs monitor_b and then monitor_a. Only the output walk can reach GPU two, and only a
	// display path can reach GPU one.
	const std::vector<d3d_scanout_adapter> adapters = {
	    {software, outputs_sw, 1}, {gpu1, outputs_none, 1}, {gpu2, outputs_1, 2}};

	struct
	{
		const char *label;
		std::vector<d3d_display_path> paths;
		int32_t expected;
		const char *line;
	} cases[] = {
	    {"the display path names the adapter", {{L"\\\\.\\DISPLAY2", 0, 0}, {L"\\\\.\\DISPLAY1", 51, 0}}, 1,
	     "scanout: display path '\\\\.\\DISPLAY1' is driven by adapter 'GPU one' (LUID 00000000:00000033)."},
	    {"a LUID DXGI does not list: the output walk", {{L"\\\\.\\DISPLAY1", 77, 0}}, 2,
	     "scanout: display path '\\\\.\\DISPLAY1' names LUID 00000000:0000004d, which no DXGI hardware adapter "
	     "reports — falling back to the output walk."},
	    {"no path: the output walk skips the software adapter", {}, 2,
	     "scanout: monitor '\\\\.\\DISPLAY1' is enumerated as an output of adapter 'GPU two'."},
	    {"a path to the software adapter is not taken", {{L"\\\\.\\DISPLAY1", 50, 0}}, 2, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		log_capture logs;
		// Paths whose GDI name differs from the panel's, like DISPLAY2, are passed over. LUID 77
		// is shown as 0000004d and LUID 51 as 00000033 in the expected lines.
		EXPECT_EQ(d3d_scanout_pick(L"\\\\.\\DISPLAY1", &monitor_a, c.paths.data(), (uint32_t)c.paths.size(),
		                           adapters.data(), (uint32_t)adapters.size(), U_LOGGING_INFO),
		          c.expected);
		if (c.line != nullptr) {
			EXPECT_EQ(logs.count(c.line), 1u) << c.line;
		}
	}

	log_capture logs;
	const std::vector<d3d_scanout_adapter> only_software = {{software, outputs_sw, 1}};
	// With only a software adapter and no paths there is no pick, and the answer is -1.
	EXPECT_EQ(d3d_scanout_pick(L"\\\\.\\DISPLAY1", &monitor_a, nullptr, 0, only_software.data(), 1, U_LOGGING_INFO),
	          -1);
	EXPECT_EQ(logs.count("scanout: no hardware adapter claims the panel's monitor."), 1u);
	// At WARN verbosity nothing is said.
	log_capture quiet;
	d3d_scanout_pick(L"\\\\.\\DISPLAY1", &monitor_a, nullptr, 0, only_software.data(), 1, U_LOGGING_WARN);
	EXPECT_EQ(quiet.count_containing("scanout:"), 0u);
}

/*
 * The real DXGI path.
 */

TEST(dxgi, RenderAndScanoutAdaptersUnderWine)
{
	// Reset so this run's probes and its one comparison line are fresh, whatever the tests before
	// it did.
	d3d_render_reset_for_tests();
	log_capture logs;
	// Wine reports one hardware adapter (wined3d on llvmpipe) that reaches
	// feature level 11_0.
	d3d_render_adapter choice = d3d_get_render_adapter(0, 0, 0, 0, HVN_D3D_FEATURE_LEVEL_11_0, U_LOGGING_INFO);
	ASSERT_NE(choice.adapter, nullptr);
	EXPECT_FALSE(choice.forced);
	EXPECT_EQ(logs.count_containing("render adapter: candidate["), 1u);
	EXPECT_EQ(logs.count_containing("ADR-037 render adapter:"), 1u);
	choice.adapter->Release();

	uint32_t low = 0;
	int32_t high = 0;
	const char *reason = nullptr;
	// A second choice in the same process gives the same reason and does not repeat the comparison
	// line.
	ASSERT_TRUE(d3d_get_render_adapter_luid(0, 0, 0, 0, &low, &high, &reason));
	EXPECT_STREQ(reason, "only candidate");
	EXPECT_EQ(logs.count_containing("ADR-037 render adapter:"), 1u) << "the comparison is logged once";

	// The Xvfb screen's monitor is an output of that adapter.
	IDXGIAdapter1 *scanout = nullptr;
	// Either outcome is accepted. When a scanout adapter is found, it must be the render adapter
	// by LUID.
	getScanoutAdapter(&scanout, 0, 0, 640, 480, U_LOGGING_INFO);
	if (scanout != nullptr) {
		uint32_t s_low = 0;
		int32_t s_high = 0;
		EXPECT_TRUE(d3d_get_scanout_adapter_luid(0, 0, 640, 480, &s_low, &s_high));
		EXPECT_EQ(s_low, low);
		scanout->Release();
	} else {
		// Wine without a display path or output for the monitor: the log says
		// which step failed.
		EXPECT_GE(logs.count_containing("scanout:"), 1u);
	}
	// Set to a non-null value to show that an early return with a zero width still clears the
	// output.
	scanout = reinterpret_cast<IDXGIAdapter1 *>(1);
	getScanoutAdapter(&scanout, 0, 0, 0, 480, U_LOGGING_INFO);
	EXPECT_EQ(scanout, nullptr);
	EXPECT_EQ(logs.count("scanout: no panel dimensions reported — cannot resolve."), 1u);
}

} // namespace
