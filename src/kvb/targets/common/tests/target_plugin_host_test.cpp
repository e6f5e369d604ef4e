// What the host decides without loading a plug-in: the size rule of the
// plug-in and display-processor tables, monitor identities, the factory a
// window's monitor gets, the path guard, and the image reader and staging of
// the pre-load sanitiser.
#include "comp_dp_factory.h"
#include "log_capture.h"
#include "pe_files.h"
#include "target_plugin.h"
#include "target_plugin_guard.h"
#include "u_display_desktop.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counted by the variadic functions below. They are cast into each table slot's type, so a test
// can tell whether a wrapper actually called the slot.
int g_calls;

// Returns true so a call that reached the slot can be told apart from a wrapper that refused and
// returned false.
bool
count_bool_call(...)
{
	g_calls++;
	return true;
}

void
count_void_call(...)
{
	g_calls++;
}

uint32_t
count_u32_call(...)
{
	g_calls++;
	return 0;
}

// Widens each byte to one wchar_t, so only ASCII paths come through unchanged.
std::wstring
widen(const std::string &s)
{
	return std::wstring(s.begin(), s.end());
}

// Makes a folder per tag and process id under the temp path. An existing folder is reused, since
// CreateDirectoryA's result is ignored.
std::string
temp_dir(const std::string &tag)
{
	char base[MAX_PATH];
	GetTempPathA(MAX_PATH, base);
	std::string dir = std::string(base) + "hvn_" + tag + "_" + std::to_string(GetCurrentProcessId());
	CreateDirectoryA(dir.c_str(), nullptr);
	return dir;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string
read_all(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool
exists(const std::string &path)
{
	return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Sets a process-environment variable for the life of the guard.
class wenv
{
public:
	// An old value is kept only when it exists and fits the 2048-character buffer; otherwise the
	// destructor removes the variable. A null value unsets the variable for the guard's life.
	wenv(const wchar_t *name, const wchar_t *value) : name_(name)
	{
		wchar_t buf[2048];
		DWORD n = GetEnvironmentVariableW(name, buf, 2048);
		if (n > 0 && n < 2048) {
			old_ = buf;
		}
		SetEnvironmentVariableW(name, value);
	}
	~wenv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

private:
	std::wstring name_;
	std::optional<std::wstring> old_;
};

} // namespace

/*
 *
 * The size rule.
 *
 */

TEST(TableSize, VulkanDisplayProcessorOf248BytesHasNoLaterOperations)
{
	// All five slots are filled, so only struct_size decides which of them the wrappers may call.
	kvb_display_processor dp = {};
	dp.struct_size = 248;
	dp.get_weave_scope = (bool (*)(kvb_display_processor *, kvb_dp_weave_scope *))count_bool_call;
	dp.get_background_preview = (bool (*)(kvb_display_processor *, kvb_dp_background_preview *))count_bool_call;
	dp.was_frame_dropped = (bool (*)(kvb_display_processor *))count_bool_call;
	dp.snap_window_position =
	    (bool (*)(kvb_display_processor *, int32_t, int32_t, int32_t, int32_t, int32_t *, int32_t *))count_bool_call;
	dp.set_transparency_active = (void (*)(kvb_display_processor *, bool))count_void_call;
	// The counter is reset just before the calls being measured.
	g_calls = 0;
	kvb_dp_background_preview preview = {};
	int32_t x = 0, y = 0;
	EXPECT_FALSE(kvb_dp_vk_get_background_preview(&dp, &preview));
	EXPECT_FALSE(kvb_dp_vk_was_frame_dropped(&dp));
	EXPECT_FALSE(kvb_dp_vk_snap_window_position(&dp, 0, 0, 1, 1, &x, &y));
	EXPECT_FALSE(kvb_dp_vk_set_transparency_active(&dp, true));
	// Each of the four later operations returned false without being called.
	EXPECT_EQ(g_calls, 0);
	// The last operation the size covers is used.
	kvb_dp_weave_scope scope = {};
	EXPECT_TRUE(kvb_dp_vk_get_weave_scope(&dp, &scope));
	EXPECT_EQ(g_calls, 1);
	// A null pointer inside the size is absent too; a null DP has nothing.
	dp.get_weave_scope = nullptr;
	EXPECT_FALSE(kvb_dp_vk_get_weave_scope(&dp, &scope));
	EXPECT_FALSE(kvb_dp_vk_get_weave_scope(nullptr, &scope));
}

TEST(TableSize, EyeTrackingSlotOfEachApiNeedsItsFullSlot)
{
	struct row
	{
		const char *label;
		uint32_t size;
		bool called;
	};
	// D3D11 slot 16 at byte 128, D3D12 slot 14 at 112, OpenGL slot 13 at 104.
	for (const row &r : {row{"d3d11 136", 136, true}, row{"d3d11 132", 132, false}}) {
		// A slot counts only when struct_size reaches its end. The D3D11 slot at byte 128 needs
		// 136, so 132 covers only half of it and is refused. Likewise D3D12 needs 120 and GL needs
		// 112.
		kvb_display_processor_d3d11 dp = {};
		dp.struct_size = r.size;
		dp.request_eye_tracking_mode = (bool (*)(kvb_display_processor_d3d11 *, uint32_t))count_bool_call;
		g_calls = 0;
		EXPECT_EQ(kvb_dp_d3d11_request_eye_tracking_mode(&dp, 1), r.called) << r.label;
		EXPECT_EQ(g_calls, r.called ? 1 : 0) << r.label;
	}
	for (const row &r : {row{"d3d12 120", 120, true}, row{"d3d12 119", 119, false}}) {
		kvb_display_processor_d3d12 dp = {};
		dp.struct_size = r.size;
		dp.request_eye_tracking_mode = (bool (*)(kvb_display_processor_d3d12 *, uint32_t))count_bool_call;
		g_calls = 0;
		EXPECT_EQ(kvb_dp_d3d12_request_eye_tracking_mode(&dp, 1), r.called) << r.label;
	}
	for (const row &r : {row{"gl 112", 112, true}, row{"gl 104", 104, false}}) {
		kvb_display_processor_gl dp = {};
		dp.struct_size = r.size;
		dp.request_eye_tracking_mode = (bool (*)(kvb_display_processor_gl *, uint32_t))count_bool_call;
		g_calls = 0;
		EXPECT_EQ(kvb_dp_gl_request_eye_tracking_mode(&dp, 1), r.called) << r.label;
	}
}

// Each 8 bytes beyond 104 adds one operation: 112 adds display info, 120 the pose source, 128
// probe_displays, and 136 the two Vulkan layout words.
TEST(TableSize, PluginTableOf104BytesHasNoDisplayOperationsOrLayoutWords)
{
	kvb_plugin_iface iface = {};
	iface.get_display_info = (bool (*)(void *, kvb_device *, kvb_plugin_display_info *))count_bool_call;
	iface.set_pose_source_device = (void (*)(void *, kvb_device *, kvb_device *))count_void_call;
	iface.probe_displays = (uint32_t(*)(void *, const kvb_plugin_display_desc *, uint32_t,
	                                    kvb_plugin_monitor_claim *, uint32_t))count_u32_call;
	// The layout words hold the real constants, so a row can tell a value that was read from one
	// that was zeroed.
	iface.vk_bundle_abi_size = KVB_PLUGIN_VK_BUNDLE_ABI_SIZE;
	iface.vk_bundle_fn_table_offset = KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET;
	struct row
	{
		uint32_t size;
		bool display_info;
		bool pose_source;
		bool probe_displays;
		uint32_t abi_size;
	};
	const row rows[] = {
	    {104, false, false, false, 0},
	    {112, true, false, false, 0},
	    {120, true, true, false, 0},
	    {128, true, true, true, 0},
	    {136, true, true, true, KVB_PLUGIN_VK_BUNDLE_ABI_SIZE},
	};
	for (const row &r : rows) {
		iface.struct_size = r.size;
		kvb_plugin_display_info info = {};
		g_calls = 0;
		EXPECT_EQ(kvb_plugin_get_display_info(&iface, nullptr, nullptr, &info), r.display_info) << r.size;
		EXPECT_EQ(kvb_plugin_set_pose_source_device(&iface, nullptr, nullptr, nullptr), r.pose_source) << r.size;
		EXPECT_EQ(kvb_plugin_has_probe_displays(&iface), r.probe_displays) << r.size;
		// kvb_plugin_has_probe_displays only reports whether the slot is present and never calls
		// it, so only the first two operations count.
		EXPECT_EQ(g_calls, (r.display_info ? 1 : 0) + (r.pose_source ? 1 : 0)) << r.size;
		// Preset to 1 to show the layout call overwrites both words, with 0 when the size does not
		// cover them.
		uint32_t size = 1, offset = 1;
		kvb_plugin_vk_bundle_layout(&iface, &size, &offset);
		EXPECT_EQ(size, r.abi_size) << r.size;
		EXPECT_EQ(offset, r.abi_size != 0 ? KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET : 0u) << r.size;
	}
}

/*
 *
 * Monitors.
 *
 */

TEST(MonitorId, GoldenValues)
{
	struct row
	{
		uint16_t manufacturer;
		uint16_t product;
		int32_t left;
		int32_t top;
		uint64_t id;
	};
	// The expected ids are pinned constants, so any change in how the four inputs are combined
	// fails here. The rows include zero, negative and extreme coordinates.
	const row rows[] = {
	    {0, 0, 0, 0, 0xc327e8bf29be1593ull},
	    {0x10ac, 0xa0c4, 0, 0, 0xbc3e525a581b1ccbull},
	    {0x10ac, 0xa0c4, 1920, 0, 0x143e409368e34b92ull},
	    {0x10ac, 0xa0c4, -1920, -200, 0xb4f349b296d9a4daull},
	    {0xffff, 0xffff, INT32_MAX, INT32_MIN, 0xc35242e7e062538bull},
	};
	for (const row &r : rows) {
		EXPECT_EQ(target_plugin_monitor_id(r.manufacturer, r.product, r.left, r.top), r.id)
		    << r.manufacturer << " " << r.product << " " << r.left << " " << r.top;
	}
}

TEST(MonitorId, DescriptorsOfTwoIdenticalMonitorsDiffer)
{
	u_display_desktop_monitors monitors = {};
	monitors.count = 2;
	// The two monitors have the same manufacturer and product and differ only in position and
	// refresh.
	monitors.entries[0] = {0x10ac, 0xa0c4, 0, 0, 1920, 1080, 60, 1, nullptr};
	monitors.entries[1] = {0x10ac, 0xa0c4, 1920, 0, 1920, 1080, 144, 0, nullptr};
	kvb_plugin_display_desc descs[16] = {};
	ASSERT_EQ(target_plugin_build_display_descs(&monitors, descs, 16), 2u);
	EXPECT_NE(descs[0].monitor_id, descs[1].monitor_id);
	// The second descriptor's id equals the golden row for the same product at (1920, 0), so
	// descriptors use target_plugin_monitor_id unchanged.
	EXPECT_EQ(descs[1].monitor_id, 0x143e409368e34b92ull);
	EXPECT_EQ(descs[0].size, 48u);
	EXPECT_EQ(descs[0].is_primary, 1u);
	// A refresh of 144 is reported in millihertz: 144 × 1000 = 144000.
	EXPECT_EQ(descs[1].refresh_rate_mhz, 144000u);
	EXPECT_EQ(descs[1].desktop_left, 1920);
	// With room for one descriptor, only one is written and counted.
	EXPECT_EQ(target_plugin_build_display_descs(&monitors, descs, 1), 1u);
}

/*
 *
 * The factory of a window's monitor.
 *
 */

namespace {

// Only their addresses matter: f turns each into a distinct factory value that is compared and
// never called.
int factory_a, factory_b, factory_k, factory_k12;

kvb_dp_factory
f(int &which)
{
	return (kvb_dp_factory)&which;
}

// Appends a resolved display claimed by id for one monitor and bumps the count; the factories
// given may be null.
void
add_entry(kvb_system_compositor_info &info, uint64_t monitor, const char *id, kvb_dp_factory vk, kvb_dp_factory d3d12)
{
	kvb_resolved_display &e = info.resolved_displays.displays[info.resolved_displays.count++];
	e.monitor_id = monitor;
	e.confidence = 50;
	std::snprintf(e.plugin_identifier, sizeof(e.plugin_identifier), "%s", id);
	e.factory_vk = vk;
	e.factory_d3d12 = d3d12;
}

} // namespace

TEST(FactoryForWindow, Table)
{
	struct row
	{
		const char *label;
		bool claims;
		const char *active_id;
		int64_t monitor;
		int api;
		kvb_dp_factory expected;
	};
	// With claims, monitor 1 belongs to "sim" and gets factory_a. Monitors with no claim, or -1,
	// get the entry of the active identifier, which is factory_b. An entry with a null factory for
	// the API falls back to the info's own factory, and OpenGL has none there.
	const row rows[] = {
	    {"no claims: the active factory", false, "kelvra", 1, COMP_DP_API_VULKAN, f(factory_k)},
	    {"the claiming plug-in's factory wins", true, "kelvra", 1, COMP_DP_API_VULKAN, f(factory_a)},
	    {"an unclaimed monitor gets the active plug-in's own entry", true, "kelvra", 3, COMP_DP_API_VULKAN,
	     f(factory_b)},
	    {"no particular monitor gets the active plug-in's own entry", true, "kelvra", -1, COMP_DP_API_VULKAN,
	     f(factory_b)},
	    {"without an active entry the first entry is the default", true, "", 3, COMP_DP_API_VULKAN, f(factory_a)},
	    {"an entry without the API falls back to the active factory", true, "kelvra", 1, COMP_DP_API_D3D12,
	     f(factory_k12)},
	    {"which may be null", true, "kelvra", 1, COMP_DP_API_OPENGL, nullptr},
	    {"an unknown API has no factory", true, "kelvra", 1, 9, nullptr},
	};
	// One capture spans all rows, so a note logged once per row instead of once per process would
	// count more than 1.
	log_capture log;
	for (const row &r : rows) {
		kvb_system_compositor_info info = {};
		info.dp_factory_vk = f(factory_k);
		info.dp_factory_d3d12 = f(factory_k12);
		std::snprintf(info.active_plugin_identifier, sizeof(info.active_plugin_identifier), "%s", r.active_id);
		if (r.claims) {
			add_entry(info, 1, "sim", f(factory_a), nullptr);
			add_entry(info, 2, "kelvra", f(factory_b), nullptr);
		}
		EXPECT_EQ(comp_dp_factory_for_window(&info, r.monitor, (enum comp_dp_api)r.api), r.expected) << r.label;
	}
	EXPECT_EQ(comp_dp_factory_for_window(nullptr, 1, COMP_DP_API_VULKAN), nullptr);
	// Each of the two notes is logged once per process.
	EXPECT_EQ(log.count_containing("the registry factory WINS"), 1u);
	EXPECT_EQ(log.count_containing("falling back to the active plug-in's scalar factory"), 1u);
}

// The monitor a compositor's factories are resolved for: the claimed monitor
// under its window's centre, else under the panel's origin.
TEST(FactoryForWindow, TheMonitorUnderTheWindowOrThePanel)
{
	kvb_system_compositor_info info = {};
	add_entry(info, 1, "sim", f(factory_a), nullptr);
	add_entry(info, 2, "kelvra", f(factory_b), nullptr);
	// Gives entry i a desktop rectangle of w by h pixels at (left, top).
	auto place = [&](uint32_t i, int32_t left, int32_t top, uint32_t w, uint32_t h) {
		kvb_resolved_display &e = info.resolved_displays.displays[i];
		e.desktop_left = left;
		e.desktop_top = top;
		e.width_pixels = w;
		e.height_pixels = h;
	};
	place(0, 0, 0, 1920, 1080);
	place(1, 1920, 0, 3840, 2160);
	// Right and bottom edges are exclusive. The first monitor spans x 0..1919, so 1919 is still
	// inside and 1920 belongs to the second monitor. The second monitor ends before 1920 + 3840 =
	// 5760.
	const struct
	{
		const char *label;
		int32_t x, y;
		int64_t monitor;
	} points[] = {
	    {"inside the first", 100, 100, 1},
	    {"its last pixel", 1919, 1079, 1},
	    {"the second's left edge", 1920, 500, 2},
	    {"below the first, beside the second", 100, 1500, -1},
	    {"past the second's right edge", 5760, 0, -1},
	    {"left of every monitor", -5, 10, -1},
	};
	for (const auto &p : points) {
		EXPECT_EQ(comp_dp_monitor_at(&info, p.x, p.y), p.monitor) << p.label;
	}
	kvb_system_compositor_info none = {};
	EXPECT_EQ(comp_dp_monitor_at(&none, 100, 100), -1) << "no claims";
	EXPECT_EQ(comp_dp_monitor_at(nullptr, 100, 100), -1);

	// A window on the second monitor chooses its plug-in even though the
	// panel's origin lies on the first.
	HWND window = CreateWindowExW(0, L"STATIC", L"dp factory", WS_POPUP, 2400, 100, 200, 100, nullptr, nullptr,
	                              GetModuleHandleW(nullptr), nullptr);
	// The window spans x 2400..2600 and y 100..200. Its centre (2500, 150) lies on monitor 2,
	// while the panel origin (0, 0) lies on monitor 1.
	ASSERT_NE(window, nullptr);
	EXPECT_EQ(comp_dp_monitor_for_window(&info, window, 0, 0), 2);
	EXPECT_EQ(comp_dp_factory_for_window(&info, comp_dp_monitor_for_window(&info, window, 0, 0), COMP_DP_API_VULKAN),
	          f(factory_b));
	DestroyWindow(window);
	// Without a window, the panel origin passed in decides: (0, 0) is on monitor 1, and (2000, 10)
	// is on monitor 2.
	EXPECT_EQ(comp_dp_monitor_for_window(&info, nullptr, 0, 0), 1) << "no window: the panel's monitor";
	EXPECT_EQ(comp_dp_monitor_for_window(&info, nullptr, 2000, 10), 2);
}

/*
 *
 * Path guard.
 *
 */

TEST(PathGuard, Table)
{
	// The test binary's own folder, cut at the last backslash. A forward-slash copy checks that
	// separators are normalised before comparing.
	wchar_t exe[MAX_PATH];
	GetModuleFileNameW(nullptr, exe, MAX_PATH);
	std::wstring bin(exe);
	bin = bin.substr(0, bin.rfind(L'\\'));
	std::wstring bin_slashes = bin;
	for (wchar_t &c : bin_slashes) {
		c = c == L'\\' ? L'/' : c;
	}
	// The Program Files variables are pinned so the install-path rules do not depend on the
	// machine running the test.
	wenv pf(L"ProgramFiles", L"C:\\Program Files");
	wenv pf86(L"ProgramFiles(x86)", L"C:\\Program Files (x86)");
	wenv pf64(L"ProgramW6432", L"C:\\Program Files");

	struct row
	{
		const char *label;
		std::wstring path;
		const wchar_t *allow; // HVN_ALLOW_DEV_PLUGIN_PATHS, null for unset
		int verdict;
		const char *message; // a part of the one line logged, or null for none
	};
	// A verdict of 0 logs nothing, 1 logs a warning and 2 logs an error. A prefix counts only up
	// to a separator, so "Program FilesX" is not under Program Files. ".." is resolved before
	// matching, so climbing out of Program Files, or out of a build folder, changes the verdict.
	// The allow value "00" does not count as exactly "0".
	const row rows[] = {
	    {"the runtime's own folder, forward slashes", bin_slashes + L"/fake.dll", nullptr, 0, nullptr},
	    // The test build lies in a build tree, so a sibling meets that rule.
	    {"a sibling of the runtime folder sharing its prefix", bin + L"X\\fake.dll", L"1", 1, "BUILD-TREE path"},
	    {"under Program Files", L"C:\\Program Files\\Halvorn\\x.dll", nullptr, 0, nullptr},
	    {"upper case is folded", L"C:\\PROGRAM FILES\\Halvorn\\x.dll", nullptr, 0, nullptr},
	    {"climbing out of Program Files", L"c:\\program files\\..\\x\\y.dll", nullptr, 1, "non-install path"},
	    {"a folder that only starts like Program Files", L"C:\\Program FilesX\\y.dll", nullptr, 1,
	     "non-install path"},
	    {"a build tree in upper case", L"C:\\src\\BUILD\\x.dll", nullptr, 2, "REFUSING a build-tree DLL path"},
	    {"exactly 0 refuses", L"C:\\src\\build\\x.dll", L"0", 2, "REFUSING a build-tree DLL path"},
	    {"00 allows with the build-tree warning", L"C:\\src\\build\\x.dll", L"00", 1, "BUILD-TREE path"},
	    {"1 allows with the build-tree warning", L"C:\\src\\cmake-build-debug\\x.dll", L"1", 1, "BUILD-TREE path"},
	    {"a worktree", L"D:\\repo\\.claude\\worktrees\\a\\x.dll", nullptr, 2, "REFUSING"},
	    {"leaving a build folder is no build tree", L"C:\\dev\\build\\..\\plugins\\x.dll", nullptr, 1,
	     "non-install path"},
	    {"anywhere else", L"D:\\plugins\\x.dll", nullptr, 1, "non-install path"},
	};
	for (const row &r : rows) {
		// The allow variable is set or removed per row and restored when the row ends.
		wenv allow(L"HVN_ALLOW_DEV_PLUGIN_PATHS", r.allow);
		// A fresh capture per row, so each row sees only its own line.
		log_capture log;
		EXPECT_EQ(target_plugin_path_check(r.path.c_str(), "sim", "plugin"), r.verdict) << r.label;
		std::vector<log_line> lines = log.all();
		if (r.message == nullptr) {
			EXPECT_TRUE(lines.empty()) << r.label;
			continue;
		}
		ASSERT_EQ(lines.size(), 1u) << r.label;
		EXPECT_NE(lines[0].text.find(r.message), std::string::npos) << r.label << ": " << lines[0].text;
		// rfind with position 0 checks that the text starts with the loader prefix and the plug-in
		// id.
		EXPECT_EQ(lines[0].text.rfind("plugin loader: sim: ", 0), 0u) << r.label << ": " << lines[0].text;
		EXPECT_EQ(lines[0].level, r.verdict == 2 ? U_LOGGING_ERROR : U_LOGGING_WARN) << r.label;
	}
	// A null path passes without any identifiers.
	EXPECT_EQ(target_plugin_path_check(nullptr, nullptr, nullptr), 0);
}

TEST(PathGuard, RefusalLineIsExact)
{
	wenv allow(L"HVN_ALLOW_DEV_PLUGIN_PATHS", nullptr);
	log_capture log;
	// With null identifiers, the prefix shows "?". The whole line is compared, including its level
	// and function name.
	EXPECT_EQ(target_plugin_path_check(L"C:\\w\\out\\build\\x.dll", nullptr, nullptr), 2);
	EXPECT_EQ(log.count(U_LOGGING_ERROR, "target_plugin_path_check",
	                    "plugin loader: ?: REFUSING a build-tree DLL path (C:\\w\\out\\build\\x.dll) \xe2\x80\x94 "
	                    "registering a worktree/build-output DLL under a live service is the #943 footgun. "
	                    "Copy-then-register (push-runtime-pf.sh) into the runtime dir, or set "
	                    "HVN_ALLOW_DEV_PLUGIN_PATHS=1 to override."),
	          1u);
}

/*
 *
 * Image reader.
 *
 */

TEST(ImageReader, ImportNamesInOrderCutTo95Bytes)
{
	// A 120-character name tests the cut. Names come back in table order: the imports first, then
	// the delay imports, for 4 in all.
	std::string dir = temp_dir("pe_names");
	std::string long_name(120, 'a');
	pe_spec spec;
	spec.imports = {"KERNEL32.dll", "dep.dll", long_name};
	spec.delay_imports = {"vulkan-1.dll"};
	std::string path = dir + "\\names.dll";
	ASSERT_TRUE(write_pe_file(path, spec));
	char names[TARGET_PE_MAX_IMPORTS][TARGET_PE_NAME_SIZE];
	ASSERT_EQ(target_pe_import_names(widen(path).c_str(), names, TARGET_PE_MAX_IMPORTS), 4);
	EXPECT_STREQ(names[0], "KERNEL32.dll");
	EXPECT_STREQ(names[1], "dep.dll");
	// The long name comes back as its first 95 bytes.
	EXPECT_EQ(std::string(names[2]), std::string(95, 'a'));
	EXPECT_STREQ(names[3], "vulkan-1.dll");

	pe_spec arm;
	arm.machine = 0xaa64;
	arm.imports = {"dep.dll"};
	ASSERT_TRUE(write_pe_file(dir + "\\arm.dll", arm));
	// An image whose machine field is not x64 is rejected with -1.
	EXPECT_EQ(target_pe_import_names(widen(dir + "\\arm.dll").c_str(), names, TARGET_PE_MAX_IMPORTS), -1);
	// A file holding only "MZ" and text has no valid headers and also gives -1.
	std::ofstream(dir + "\\text.dll") << "MZ but nothing else";
	EXPECT_EQ(target_pe_import_names(widen(dir + "\\text.dll").c_str(), names, TARGET_PE_MAX_IMPORTS), -1);
}

TEST(ImageReader, TracerUnsafeIsTheFirstVersionOneEntryChained)
{
	struct row
	{
		const char *label;
		std::vector<uint8_t> heads;
		bool unsafe;
	};
	// In the x64 unwind format, the low three bits of this byte are the version and the high five
	// the flags, so 0x21 is a chained version-1 entry. Only the first version-1 entry decides: a
	// plain first entry gives false even if a later one is chained, and version-2 entries are
	// skipped.
	const row rows[] = {
	    {"no exception table", {}, false},
	    {"first version-1 entry chained", {0x21}, true},
	    {"first version-1 entry plain, a later one chained", {0x01, 0x21}, false},
	    {"a version-2 entry is passed over", {0x02, 0x21}, true},
	    {"other flags only", {0x09, 0x19}, false},
	};
	// Each row gets its own file, u0.dll to u4.dll, so no row reads another row's image.
	std::string dir = temp_dir("pe_unwind");
	int i = 0;
	for (const row &r : rows) {
		pe_spec spec;
		spec.unwind_heads = r.heads;
		std::string path = dir + "\\u" + std::to_string(i++) + ".dll";
		ASSERT_TRUE(write_pe_file(path, spec)) << r.label;
		EXPECT_EQ(target_pe_is_tracer_unsafe(widen(path).c_str()), r.unsafe) << r.label;
	}
}

TEST(ImageReader, OnlyPlainFileNamesAreDependencies)
{
	struct row
	{
		const char *name;
		bool plain;
	};
	// Any separator, drive colon or ".." anywhere in the name makes it not plain, and so does an
	// empty name.
	const row rows[] = {
	    {"dep.dll", true},         {"..\\evil.dll", false}, {"sub/evil.dll", false}, {"c:evil.dll", false},
	    {"C:\\x\\y.dll", false},   {"..", false},           {"a..b.dll", false},     {"", false},
	};
	for (const row &r : rows) {
		EXPECT_EQ(target_pe_import_name_is_plain(r.name), r.plain) << r.name;
	}
}

/*
 *
 * Sanitiser: following imports, staging and reuse.
 *
 */

TEST(Sanitizer, StagesUnsafeDependenciesFiveLevelsDownAndNoHostileNames)
{
	// Builds a chain hvnchain1 to hvnchain6, each with a chained unwind table and importing the
	// next. hvnchain1 also imports hvnshared, which the plug-in imports too, and the plug-in
	// imports two names with path parts.
	std::string dir = temp_dir("san_chain");
	std::string local = temp_dir("san_local");
	std::string plugin_dir = dir + "\\plugin";
	CreateDirectoryA(plugin_dir.c_str(), nullptr);
	CreateDirectoryA((plugin_dir + "\\sub").c_str(), nullptr);
	const std::vector<uint8_t> unsafe = {0x21};

	pe_spec plugin;
	plugin.imports = {"hvnchain1.dll", "..\\hvnevil1.dll", "sub\\hvnevil2.dll", "hvnshared.dll"};
	ASSERT_TRUE(write_pe_file(plugin_dir + "\\plugin.dll", plugin));
	for (int i = 1; i <= 6; i++) {
		pe_spec dep;
		dep.unwind_heads = unsafe;
		if (i < 6) {
			dep.imports = {"hvnchain" + std::to_string(i + 1) + ".dll"};
		}
		if (i == 1) {
			dep.imports.push_back("hvnshared.dll");
		}
		ASSERT_TRUE(write_pe_file(plugin_dir + "\\hvnchain" + std::to_string(i) + ".dll", dep));
	}
	pe_spec plain_unsafe;
	plain_unsafe.unwind_heads = unsafe;
	ASSERT_TRUE(write_pe_file(plugin_dir + "\\hvnshared.dll", plain_unsafe));
	ASSERT_TRUE(write_pe_file(dir + "\\hvnevil1.dll", plain_unsafe));
	ASSERT_TRUE(write_pe_file(plugin_dir + "\\sub\\hvnevil2.dll", plain_unsafe));

	// LOCALAPPDATA is redirected so staging lands under the test's own temp folder.
	wenv local_env(L"LOCALAPPDATA", widen(local).c_str());
	log_capture log;
	target_plugin_preload_sanitize(widen(plugin_dir + "\\plugin.dll").c_str());

	std::string third = local + "\\Halvorn\\ThirdParty\\";
	for (int i = 1; i <= 5; i++) {
		EXPECT_TRUE(exists(third + "hvnchain" + std::to_string(i) + ".dll")) << i;
	}
	// Five levels are followed from the plug-in, so the sixth DLL in the chain is never staged.
	EXPECT_FALSE(exists(third + "hvnchain6.dll"));
	EXPECT_TRUE(exists(third + "hvnshared.dll"));
	EXPECT_FALSE(exists(third + "hvnevil1.dll"));
	EXPECT_FALSE(exists(third + "hvnevil2.dll"));
	// Each of the two names with path parts is refused with its own log line, and neither is
	// staged.
	EXPECT_EQ(log.count_containing("not a plain DLL file name"), 2u);
	// Imported by the plug-in and by a dependency: staged and pre-loaded once.
	EXPECT_EQ(log.count_containing("hvnshared.dll"), 1u);
}

namespace {

// Plants a staged copy of source (file name name) under local with the
// source's size and write time but other bytes, as a copy left by an older
// build looks; its path, or "" when it cannot be written.
std::string
plant_wrong_copy(const std::string &local, const std::string &source, const std::string &name)
{
	WIN32_FILE_ATTRIBUTE_DATA attrs;
	if (!GetFileAttributesExA(source.c_str(), GetFileExInfoStandard, &attrs)) {
		return "";
	}
	// The version folder name is the size and the last write time, each as 16 hex digits. Since
	// every image is 0x4400 bytes, it starts "0000000000004400_".
	char version[64];
	std::snprintf(version, sizeof(version), "%08lx%08lx_%08lx%08lx", attrs.nFileSizeHigh, attrs.nFileSizeLow,
	              attrs.ftLastWriteTime.dwHighDateTime, attrs.ftLastWriteTime.dwLowDateTime);
	const std::string dll_dir = local + "\\Halvorn\\ThirdParty\\" + name;
	const std::string staged_dir = dll_dir + "\\" + version;
	for (const std::string &d : {local + "\\Halvorn", local + "\\Halvorn\\ThirdParty", dll_dir, staged_dir}) {
		CreateDirectoryA(d.c_str(), nullptr);
	}
	const std::string staged = staged_dir + "\\" + name;
	std::string planted = read_all(source);
	// Flipping the last byte keeps the size while changing the content.
	planted[planted.size() - 1] ^= 0x5a;
	std::ofstream(staged, std::ios::binary) << planted;
	// The temporary ofstream has already closed the file, so an exclusive open succeeds. Writing
	// changed the write time, which SetFileTime sets back to the source's.
	HANDLE h = CreateFileA(staged.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		return "";
	}
	SetFileTime(h, nullptr, nullptr, &attrs.ftLastWriteTime);
	CloseHandle(h);
	return staged;
}

} // namespace

TEST(Sanitizer, StagedCopyIsReusedOnlyWhenItsBytesMatch)
{
	std::string dir = temp_dir("san_reuse");
	std::string local = temp_dir("san_reuse_local");
	pe_spec plugin;
	plugin.imports = {"hvnreused.dll"};
	ASSERT_TRUE(write_pe_file(dir + "\\plugin.dll", plugin));
	pe_spec dep;
	dep.unwind_heads = {0x21};
	std::string source = dir + "\\hvnreused.dll";
	ASSERT_TRUE(write_pe_file(source, dep));

	// A planted copy with the source's size and write time, other bytes.
	std::string staged = plant_wrong_copy(local, source, "hvnreused.dll");
	// From here on, size and write time alone would wrongly match the planted copy.
	ASSERT_FALSE(staged.empty());

	// A stale version of the same DLL goes.
	std::string stale_dir = local + "\\Halvorn\\ThirdParty\\hvnreused.dll\\0000000000000001_0000000000000002";
	// A version folder whose name does not match the source's current size and time is stale and
	// must be removed.
	CreateDirectoryA(stale_dir.c_str(), nullptr);
	std::ofstream(stale_dir + "\\hvnreused.dll") << "old";

	wenv local_env(L"LOCALAPPDATA", widen(local).c_str());
	target_plugin_preload_sanitize(widen(dir + "\\plugin.dll").c_str());
	// The planted copy was compared by content and replaced with the source's bytes.
	EXPECT_EQ(read_all(staged), read_all(source));
	EXPECT_FALSE(exists(stale_dir));

	// A copy that matches is left as it is (and stays matching).
	target_plugin_preload_sanitize(widen(dir + "\\plugin.dll").c_str());
	// A second run with a matching copy keeps it, and its bytes stay the source's.
	EXPECT_EQ(read_all(staged), read_all(source));
}

// Plug-ins loaded on several threads at once: each load follows its own
// plug-in's imports and decides on its own staged copies, so every
// dependency ends up staged with the source's bytes, including those that
// had a wrong copy planted.
TEST(Sanitizer, LoadsOnSeveralThreadsAtOnceStageEveryDependencyCorrectly)
{
	// Every dependency name includes the plug-in number, so no two threads stage the same DLL.
	const int kPlugins = 6;
	std::string dir = temp_dir("san_threads");
	std::string local = temp_dir("san_threads_local");
	struct dependency
	{
		std::string name;
		std::string source;
		std::string staged;
	};
	std::vector<std::string> plugins;
	std::vector<dependency> deps;
	for (int p = 0; p < kPlugins; p++) {
		const std::string plugin_dir = dir + "\\p" + std::to_string(p);
		CreateDirectoryA(plugin_dir.c_str(), nullptr);
		pe_spec plugin;
		for (const char *suffix : {"a", "b"}) {
			const std::string name = "hvnpar" + std::to_string(p) + suffix + ".dll";
			plugin.imports.push_back(name);
			pe_spec dep;
			// Unwind tables of different lengths: every dependency's bytes
			// differ from the others'.
			dep.unwind_heads.assign(1 + p * 2 + (suffix[0] == 'b' ? 1 : 0), 0x21);
			// The tables hold 1 + 2p entries for a and one more for b: p = 0 gives 1 and 2, p = 1
			// gives 3 and 4. All files are 0x4400 bytes, so only their content differs.
			const std::string source = plugin_dir + "\\" + name;
			ASSERT_TRUE(write_pe_file(source, dep));
			std::string staged;
			// Only the "a" dependencies get a wrong copy planted; the "b" ones start with nothing
			// staged.
			if (suffix[0] == 'a') {
				staged = plant_wrong_copy(local, source, name);
				ASSERT_FALSE(staged.empty());
			}
			deps.push_back({name, source, staged});
		}
		ASSERT_TRUE(write_pe_file(plugin_dir + "\\plugin.dll", plugin));
		plugins.push_back(plugin_dir + "\\plugin.dll");
	}

	wenv local_env(L"LOCALAPPDATA", widen(local).c_str());
	// Three rounds: the first replaces the planted copies, and the later ones run with matching
	// copies already in place.
	for (int round = 0; round < 3; round++) {
		std::vector<std::thread> loads;
		for (const std::string &plugin : plugins) {
			// The path is captured by value, so each thread keeps its own string after the loop
			// moves on.
			loads.emplace_back([plugin] { target_plugin_preload_sanitize(widen(plugin).c_str()); });
		}
		for (std::thread &t : loads) {
			t.join();
		}
		for (const dependency &d : deps) {
			SCOPED_TRACE(d.name + " after round " + std::to_string(round));
			const std::string dll_dir = local + "\\Halvorn\\ThirdParty\\" + d.name;
			// For "b" dependencies, only the existence of the staging folder is checked.
			ASSERT_TRUE(exists(dll_dir)) << "never staged";
			if (!d.staged.empty()) {
				EXPECT_EQ(read_all(d.staged), read_all(d.source)) << "a wrong staged copy was kept";
			}
		}
	}
}

int
main(int argc, char **argv)
{
	// Puts KVB_LOG=info into the process environment before gtest starts or any test code runs.
	_putenv("KVB_LOG=info");
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
