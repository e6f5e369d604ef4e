// The input-provider loader with fake provider libraries registered in the
// test prefix's registry, the host query, and the builders' input-provider
// step, tracking origins and rig-local anchors. Discovery and options are
// read once per process: each registry case runs in a child process.
#include "target_builders.h"
#include "target_input_arbiter.h"
#include "target_input_plugin.h"

#include "child_process.h"
#include "input_fakes.h"
#include "log_capture.h"
#include "p_prober.h"
#include "qwerty_device.h"
#include "u_system_devices.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace input_test;

namespace {

// The folder of the running test executable, where the fake provider DLLs are built. The path is
// cut at its last backslash.
std::wstring
bin_dir()
{
	wchar_t path[MAX_PATH];
	GetModuleFileNameW(nullptr, path, MAX_PATH);
	std::wstring p(path);
	return p.substr(0, p.find_last_of(L'\\'));
}

// One registry subkey to write. The id becomes the subkey name and a -1 field writes no value at
// all.
struct provider_entry
{
	std::wstring id;
	std::wstring dll; // file name in the test folder or a full path; empty: no Binary value
	int probe_order;  // -1: no value
	int enabled;      // -1: no value
};

// Registers providers under HKLM for the life of the guard.
class registry_guard
{
public:
	// The guard clears first, so keys left by an earlier case or an aborted run cannot mix in.
	// Everything is written to the 64-bit registry view. Each subkey gets Binary, a fixed Version,
	// and an optional ProbeOrder and Enabled. force_qwerty also sets ForceQwerty=1 under the Input
	// key.
	explicit registry_guard(const std::vector<provider_entry> &entries, bool force_qwerty = false)
	{
		clear();
		HKEY root;
		RegCreateKeyExW(HKEY_LOCAL_MACHINE, INPUT_PROVIDERS_REGISTRY_ROOT, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
		                nullptr, &root, nullptr);
		for (const provider_entry &e : entries) {
			HKEY sub;
			RegCreateKeyExW(root, e.id.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &sub, nullptr);
			if (!e.dll.empty()) {
				// A bare file name is made absolute against the test folder, e.g.
				// "fake_input_a.dll" becomes bin_dir() + "\fake_input_a.dll". A path that already
				// holds a backslash, such as a build-tree copy, is kept as given.
				const std::wstring path = e.dll.find(L'\\') != std::wstring::npos ? e.dll : bin_dir() + L"\\" + e.dll;
				RegSetValueExW(sub, L"Binary", 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
				               (DWORD)((path.size() + 1) * sizeof(wchar_t)));
			}
			// Every provider gets version 1.2.3, which the loader's "active input provider" log
			// line repeats.
			const std::wstring version = L"1.2.3";
			RegSetValueExW(sub, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE *>(version.c_str()),
			               (DWORD)((version.size() + 1) * sizeof(wchar_t)));
			if (e.probe_order >= 0) {
				DWORD v = (DWORD)e.probe_order;
				RegSetValueExW(sub, L"ProbeOrder", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof(v));
			}
			if (e.enabled >= 0) {
				DWORD v = (DWORD)e.enabled;
				RegSetValueExW(sub, L"Enabled", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof(v));
			}
			RegCloseKey(sub);
		}
		RegCloseKey(root);
		if (force_qwerty) {
			HKEY input;
			RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Input", 0, nullptr, 0,
			                KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &input, nullptr);
			DWORD one = 1;
			RegSetValueExW(input, L"ForceQwerty", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof(one));
			RegCloseKey(input);
		}
	}
	~registry_guard() { clear(); }

private:
	// First the Input key holding ForceQwerty is removed. RegDeleteTreeW with a null subkey then
	// empties the providers root but keeps the key itself, so a last RegDeleteKeyExW removes the
	// root.
	static void
	clear()
	{
		RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Input", KEY_WOW64_64KEY, 0);
		HKEY root;
		if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, INPUT_PROVIDERS_REGISTRY_ROOT, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &root) ==
		    ERROR_SUCCESS) {
			RegDeleteTreeW(root, nullptr);
			RegCloseKey(root);
		}
		RegDeleteKeyExW(HKEY_LOCAL_MACHINE, INPUT_PROVIDERS_REGISTRY_ROOT, KEY_WOW64_64KEY, 0);
	}
};

/*
 * Child scenarios: they print what they found on standard output; their log
 * goes to standard error.
 */

int
discover_scenario()
{
	// Prints the providers in the loader's order as id@ProbeOrder, then the declined and failed
	// counts. The counts start at -1, so a count the loader left unset would show.
	const int count = target_input_plugin_count();
	std::printf("count=%d", count);
	for (int i = 0; i < count; i++) {
		std::printf(" %s@%lld", target_input_plugin_get_iface(i)->id, (long long)target_input_plugin_get_probe_order(i));
	}
	int declined = -1, failed = -1;
	target_input_plugin_get_load_counts(&declined, &failed);
	std::printf(" declined=%d failed=%d\n", declined, failed);
	return 0;
}

int
builder_scenario()
{
	// Runs only the input-provider step on an empty device set. Exit code 10 marks a builder
	// failure, apart from a normal 0. The hand and hand-tracking flags print as digit pairs, e.g.
	// "hand=11" for both hands supplied.
	u_system_devices_static *usysds = u_system_devices_static_allocate();
	u_builder_roles_helper ubrh{};
	if (t_builder_add_input_provider_devices(&usysds->base, &ubrh) != KVB_SUCCESS) {
		return 10;
	}
	bool left = false, right = false, ht_left = false, ht_right = false;
	t_builder_input_provider_get_hand_supply(&left, &right);
	t_builder_input_provider_get_ht_claims(&ht_left, &ht_right);
	std::printf("devices=%llu rig_relative=%u hand=%d%d ht=%d%d\n", (unsigned long long)usysds->base.xdev_count,
	            (unsigned)ubrh.rig_relative_count, left, right, ht_left, ht_right);
	kvb_system_devices *x = &usysds->base;
	kvb_system_devices_destroy(&x);
	return 0;
}

int
qwerty_builder_scenario()
{
	// Opens the whole qwerty system. It prints the first device's origin height and whether device
	// 1 shares device 0's tracking origin, so the parent test can see that the offset landed once
	// on one shared origin.
	kvb_builder *xb = t_builder_qwerty_create();
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	if (xb->open_system(xb, nullptr, nullptr, nullptr, &xsysd, &xso) != KVB_SUCCESS) {
		return 10;
	}
	kvb_system_roles roles{};
	kvb_system_devices_get_roles(xsysd, &roles);
	std::printf("devices=%llu head=%s left=%d right=%d origin_y=%.3f shared=%d overseer=%d\n",
	            (unsigned long long)xsysd->xdev_count, xsysd->static_roles.head->str, roles.left, roles.right,
	            xsysd->xdevs[0]->tracking_origin->initial_offset.position.y,
	            xsysd->xdevs[1]->tracking_origin == xsysd->xdevs[0]->tracking_origin, xso != nullptr);
	kvb_space_overseer_destroy(&xso);
	kvb_system_devices_destroy(&xsysd);
	xb->destroy(xb);
	return 0;
}

/*
 * The three builders behind the prober, with and without an active
 * display-processor plug-in.
 */

fake_device *g_dp_head = nullptr;
// Holds whatever device the builder handed to set_pose_source_device. The scenario prints it as
// source=, or "none" when the builder never called it.
kvb_device *g_pose_source = nullptr;
// Only the address matters. It is the context active_dp hands out, and dp_display_info checks for
// it.
int g_context = 0;

// Makes the plug-in's head: an HMD named "Panel head" with name value 1. It is kept in g_dp_head
// so dp_display_info can recognise it.
int32_t
dp_create_device(void *, kvb_device **out)
{
	g_dp_head = make_device("Panel head", KVB_DEVICE_TYPE_HMD, 1);
	*out = &g_dp_head->base;
	return 0;
}

// The geometry is written whatever the arguments, but the call succeeds only for the context and
// head this fake handed out. The 0.34 m height and 0.65 m viewer distance reappear in the
// scenario's display_height and viewer_z.
bool
dp_display_info(void *context, kvb_device *head, kvb_plugin_display_info *out)
{
	out->display_width_m = 0.6f;
	out->display_height_m = 0.34f;
	out->nominal_viewer_x_m = 0.0f;
	out->nominal_viewer_y_m = 0.1f;
	out->nominal_viewer_z_m = 0.65f;
	return context == &g_context && head == &g_dp_head->base;
}

void
dp_set_pose_source(void *context, kvb_device *head, kvb_device *source)
{
	g_pose_source = source;
}

// Only the constructor, display information and pose-source entries are set. struct_size is the
// full table size, so the host may use all three unless active_dp shortens it.
const kvb_plugin_iface kDpTable = [] {
	kvb_plugin_iface t{};
	t.struct_size = sizeof(t);
	t.create_device = dp_create_device;
	t.get_display_info = dp_display_info;
	t.set_pose_source_device = dp_set_pose_source;
	return t;
}();

// The active table: kDpTable, shortened to PLUGIN_TABLE_SIZE bytes when that
// is set (a plug-in built against an older table).
kvb_plugin_iface g_dp_table{};

// The table is recopied from kDpTable on each call, so a shortened size only lasts for this call.
// Only struct_size shrinks and the function pointers stay set. The test cases show the effect of
// the size: at 119 the pose source is lost, at 111 the display information too, and at 55 the
// constructor.
bool
active_dp(const kvb_plugin_iface **out_table, void **out_context)
{
	g_dp_table = kDpTable;
	if (const char *size = std::getenv("PLUGIN_TABLE_SIZE")) {
		g_dp_table.struct_size = (uint32_t)std::atoi(size);
	}
	*out_table = &g_dp_table;
	*out_context = &g_context;
	return true;
}

// The prober sees only these three system builders, with the list ending in nullptr. It gets no
// probe entries and no auto-probers, so the builders alone decide the outcome.
const kvb_builder_create_func kSystemBuilders[] = {t_builder_qwerty_create, t_builder_sim_display_create,
                                                   t_builder_legacy_create, nullptr};
kvb_prober_entry kNoEntries[] = {{0, 0, nullptr, nullptr, nullptr}};
kvb_prober_entry *const kEntryArrays[] = {kNoEntries, nullptr};
const kvb_auto_prober_create_func kNoAutoProbers[] = {nullptr};
kvb_prober_entry_lists kSystemLists = {kSystemBuilders, kEntryArrays, kNoAutoProbers, nullptr};

// WITH_PLUGIN must install the display-processor source before the prober is created. Without it,
// no plug-in head exists. The line printed on success lists the devices, the pose source, the
// keyboard view state, and the host query result.
int
sim_display_scenario()
{
	const bool with_plugin = std::getenv("WITH_PLUGIN") != nullptr;
	if (with_plugin) {
		t_builder_set_active_dp_source(active_dp);
	}
	kvb_prober *xp = nullptr;
	if (p_prober_create(&xp, &kSystemLists) != KVB_SUCCESS) {
		return 10;
	}
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	const kvb_result ret = kvb_prober_create_system(xp, nullptr, &xsysd, &xso);
	std::printf("result=%d", (int)ret);
	if (ret == KVB_SUCCESS) {
		std::printf(" devices=%llu head=%s", (unsigned long long)xsysd->xdev_count, xsysd->static_roles.head->str);
		for (uint64_t i = 0; i < xsysd->xdev_count; i++) {
			std::printf(" [%s]", xsysd->xdevs[i]->str);
		}
		std::printf(" source=%s", g_pose_source != nullptr ? g_pose_source->str : "none");
		qwerty_view_state vs{};
		qwerty_get_view_state(xsysd->xdevs, (size_t)xsysd->xdev_count, &vs);
		std::printf(" display_height=%.2f viewer_z=%.2f", vs.display_height_m, vs.nominal_viewer_z);
		// The first word is the caller's size, 12 bytes: room for width and height. The result is
		// 0 once the builder has published geometry, and -44 when it has not (the 111-byte case).
		uint32_t query[3] = {12, 0, 0};
		std::printf(" query=%d", (int)target_input_plugin_host_query(query));
		kvb_space_overseer_destroy(&xso);
		kvb_system_devices_destroy(&xsysd);
	}
	std::printf("\n");
	kvb_prober_destroy(&xp);
	return 0;
}

// run_child selects a scenario in the child process by these names.
const std::vector<hvn_test::child_scenario> kScenarios = {
    {"discover", discover_scenario},
    {"builder", builder_scenario},
    {"qwerty_builder", qwerty_builder_scenario},
    {"sim_display", sim_display_scenario},
};

// Each search restarts one character after the last hit, so overlapping hits count: "aa" in "aaa"
// counts 2. The tests expect each line exactly once.
size_t
count_in(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
		n++;
	}
	return n;
}

// A copy of a fake provider outside the test's own folder but inside the
// build tree: the path guard allows the folder of the code that loads it, so
// only such a copy meets the build-tree rule.
std::wstring
build_tree_copy(const wchar_t *dll)
{
	// The copy goes into "input-guard-copies", a sibling of the test folder. CopyFileW with FALSE
	// overwrites a copy left by an earlier run.
	const std::wstring bin = bin_dir();
	const std::wstring folder = bin.substr(0, bin.find_last_of(L'\\')) + L"\\input-guard-copies";
	CreateDirectoryW(folder.c_str(), nullptr);
	const std::wstring copy = folder + L"\\" + dll;
	CopyFileW((bin + L"\\" + dll).c_str(), copy.c_str(), FALSE);
	return copy;
}

// Each case writes its own registry entries and runs "discover" in a fresh child, because
// discovery happens once per process. The build-tree copy is made once, before the cases. A
// provider without ProbeOrder reports 100, as "a@100" shows in several cases.
TEST(input_loader, DiscoveryTable)
{
	const std::wstring outside = build_tree_copy(L"fake_input_a.dll");
	struct
	{
		const char *label;
		std::vector<provider_entry> entries;
		hvn_test::env_changes env;
		const char *out;
		std::vector<std::string> lines; // each must appear once in the log
		std::vector<std::string> absent;
	} cases[] = {
	    {"ties are broken by id",
	     {{L"b", L"fake_input_b.dll", 100, -1}, {L"a", L"fake_input_a.dll", 100, -1}},
	     {},
	     "count=2 a@100 b@100",
	     {"input plugin loader: 'a' and 'b' share ProbeOrder 100 — tie broken by id; give coexisting providers "
	      "distinct values.",
	      "[1/2] a (ProbeOrder=100,",
	      "input plugin loader: active input provider: id=a name='Fake a' vendor='Fakes' version='1.2.3' plugin_api=1 "
	      "probe_order=100"},
	     {}},
	    {"lower ProbeOrder first", {{L"a", L"fake_input_a.dll", 300, -1}, {L"b", L"fake_input_b.dll", 5, -1}}, {},
	     "count=2 b@5 a@300", {}, {"share ProbeOrder"}},
	    {"plugin API 2 is refused", {{L"api2", L"fake_input_api2.dll", -1, -1}}, {}, "count=0 declined=0 failed=1",
	     {"input plugin loader:   api2: ABI major mismatch — plugin_api=2, runtime expects 1; the provider must be "
	      "rebuilt against this runtime's headers — skipping (ADR-020 rule 3).",
	      "(0 declined, 1 failed to load)"},
	     {}},
	    {"a disabled provider is never loaded", {{L"a", L"fake_input_a.dll", -1, 0}}, {}, "count=0",
	     {"input plugin loader:   [1/1] a disabled (Enabled=0) — skipping."}, {"loading provider binary"}},
	    {"a declining probe", {{L"decline", L"fake_input_decline.dll", -1, -1}}, {}, "count=0 declined=1 failed=0",
	     {"input plugin loader:   decline: probe declined (no matching hardware).", "(1 declined, 0 failed to load)"},
	     {}},
	    {"no entry point", {{L"noentry", L"fake_input_noentry.dll", -1, -1}}, {}, "count=0",
	     {"input plugin loader:   noentry: missing entry point 'kvbInputPluginNegotiate' — skipping."}, {}},
	    {"no Binary value", {{L"nothing", L"", -1, -1}, {L"a", L"fake_input_a.dll", -1, -1}}, {}, "count=1 a@100",
	     {"input plugin loader: subkey 'nothing' missing required 'Binary' value — skipping."}, {}},
	    {"HVN_INPUT_PROVIDERS=0 skips discovery", {{L"a", L"fake_input_a.dll", -1, -1}}, {{"HVN_INPUT_PROVIDERS", "0"}},
	     "count=0",
	     {"input plugin loader: HVN_INPUT_PROVIDERS=0 — skipping input-provider discovery entirely; no provider is "
	      "loaded and the hand roles stay on qwerty."},
	     {"loading provider binary"}},
	    {"only the exact text 0 skips", {{L"a", L"fake_input_a.dll", -1, -1}}, {{"HVN_INPUT_PROVIDERS", "00"}},
	     "count=1 a@100", {}, {"skipping input-provider discovery"}},
	    {"no registry root", {}, {}, "count=0", {}, {"loading provider binary"}},
	    {"a build-tree provider is refused by the path guard",
	     {{L"a", outside, -1, -1}},
	     {{"HVN_ALLOW_DEV_PLUGIN_PATHS", std::nullopt}},
	     "count=0",
	     {"input plugin loader: a: REFUSING a build-tree DLL path", "(0 declined, 1 failed to load)"},
	     {"loading provider binary"}},
	    {"HVN_ALLOW_DEV_PLUGIN_PATHS=0 refuses too",
	     {{L"a", outside, -1, -1}},
	     {{"HVN_ALLOW_DEV_PLUGIN_PATHS", "0"}},
	     "count=0",
	     {"input plugin loader: a: REFUSING a build-tree DLL path"},
	     {"loading provider binary"}},
	    {"an allowed build-tree provider loads with a warning",
	     {{L"a", outside, -1, -1}},
	     {},
	     "count=1 a@100",
	     {"input plugin loader: a: loading from a BUILD-TREE path under HVN_ALLOW_DEV_PLUGIN_PATHS",
	      "plugin loader: pinned runtime core DLL for plug-in import resolution"},
	     {"REFUSING"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		registry_guard reg(c.entries);
		// By default, the test folder's fake DLLs may load. A case's own entries replace this
		// value, which is how the path-guard cases drop it or set it to 0.
		hvn_test::env_changes env = {{"HVN_ALLOW_DEV_PLUGIN_PATHS", "1"}};
		for (const auto &kv : c.env) {
			env[kv.first] = kv.second;
		}
		// This makes the info-level loader lines that the cases count appear in the child's
		// standard error.
		env["KVB_LOG"] = "info";
		const auto r = hvn_test::run_child("discover", env);
		ASSERT_EQ(r.exit_code, 0) << r.err;
		// This is a substring match. "count=0" also matches "count=0 declined=0 failed=1", so a
		// case checks only as much as it names.
		EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
		for (const std::string &line : c.lines) {
			EXPECT_EQ(count_in(r.err, line), 1u) << line << "\n" << r.err;
		}
		for (const std::string &line : c.absent) {
			EXPECT_EQ(count_in(r.err, line), 0u) << line;
		}
	}
}

// This runs in-process. Before any geometry is published, a well-formed 12-byte request gets
// NOT_READY. A null pointer, or a size word of 2, is refused as UNSUPPORTED.
TEST(input_loader, HostQuery)
{
	// Before any geometry is published.
	uint32_t small[3] = {12, 0, 0};
	EXPECT_EQ(target_input_plugin_host_query(small), KVB_ERROR_INPUT_HOST_GEOMETRY_NOT_READY);
	EXPECT_EQ(target_input_plugin_host_query(nullptr), KVB_ERROR_INPUT_UNSUPPORTED);
	uint32_t tiny = 2;
	EXPECT_EQ(target_input_plugin_host_query(&tiny), KVB_ERROR_INPUT_UNSUPPORTED);

	log_capture logs;
	// The fields in order: size 0, width 0.6, height 0.34, viewer x 0, y 0.1, z 0.65 (metres).
	kvb_input_display_geometry g = {0, 0.6f, 0.34f, 0.0f, 0.1f, 0.65f};
	target_input_plugin_set_display_geometry(&g);
	// The null call neither logs a second publication nor unpublishes. The queries below still
	// succeed with the first geometry.
	target_input_plugin_set_display_geometry(nullptr);
	EXPECT_EQ(logs.count("input plugin loader: display geometry published to providers: 0.6000 x 0.3400 m, nominal "
	                     "viewer (0.0000, 0.1000, 0.6500) m."),
	          1u);

	// A 12-byte caller gets width and height and keeps its size.
	EXPECT_EQ(target_input_plugin_host_query(small), KVB_SUCCESS);
	// The size word is left as the caller wrote it. Width and height are copied bit for bit out of
	// words 1 and 2, because this caller declared plain uint32 words.
	EXPECT_EQ(small[0], 12u);
	float w, h;
	std::memcpy(&w, &small[1], 4);
	std::memcpy(&h, &small[2], 4);
	EXPECT_FLOAT_EQ(w, 0.6f);
	EXPECT_FLOAT_EQ(h, 0.34f);

	// A larger caller gets the 24 bytes and keeps its tail.
	struct
	{
		kvb_input_display_geometry g;
		uint32_t tail;
	} big = {{32, 0, 0, 0, 0, 0}, 0xABCDu};
	EXPECT_EQ(target_input_plugin_host_query(&big), KVB_SUCCESS);
	// The declared size stays 32 even though the host fills only the geometry. The untouched
	// 0xABCD tail shows that nothing past the geometry is written.
	EXPECT_EQ(big.g.size, 32u);
	EXPECT_FLOAT_EQ(big.g.nominal_viewer_z, 0.65f);
	EXPECT_EQ(big.tail, 0xABCDu);
}

// Case one: the "twelve" fake reports 12 devices and only 8 fit, so 8 are added. The first two
// hand-capable ones go left then right, and all 8 count as rig-relative. Case two: of "b"'s 3
// devices, the navigation one is left off the rig list, giving 2. ForceQwerty: the provider is
// never asked, so everything stays 0.
TEST(input_builder, ProviderDevicesTable)
{
	struct
	{
		const char *label;
		std::vector<provider_entry> entries;
		bool force_qwerty;
		const char *out;
		std::vector<std::string> lines;
	} cases[] = {
	    {"12 devices into 8 slots", {{L"twelve", L"fake_input_twelve.dll", -1, -1}}, false, "devices=8 rig_relative=8 hand=11 ht=00",
	     {"input provider builder: 'twelve' reported 12 devices for a max of 8 — clamping.",
	      "input provider builder: 'twelve' added device 'twelve device 0' (type=4) [left]",
	      "input provider builder: 'twelve' added device 'twelve device 1' (type=4) [right]",
	      "input provider builder: 'twelve' added device 'twelve device 7' (type=4)"}},
	    {"either hand after a left becomes the right; navigation stays off the rig list",
	     {{L"b", L"fake_input_b.dll", -1, -1}}, false, "devices=3 rig_relative=2 hand=11 ht=00",
	     {"input provider builder: 'b' added device 'b device 1' (type=4) [right]",
	      "input provider builder: provider 'b' (priority 100) supplied 3 device(s) — left supplied, right supplied.",
	      // No arbiter verdict exists while the system is built.
	      "input provider builder: 1 provider(s) resident — left supplied, right supplied; hardware absent — qwerty "
	      "holds the hand roles."}},
	    {"ForceQwerty asks no provider", {{L"a", L"fake_input_a.dll", -1, -1}}, true, "devices=0 rig_relative=0 hand=00 ht=00",
	     {"input provider builder: ForceQwerty override set — skipping input providers."}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		registry_guard reg(c.entries, c.force_qwerty);
		// The dev-path permission lets the fake DLLs in the test folder load. info logging is
		// needed for the expected lines.
		const auto r = hvn_test::run_child("builder", {{"KVB_LOG", "info"}, {"HVN_ALLOW_DEV_PLUGIN_PATHS", "1"}});
		ASSERT_EQ(r.exit_code, 0) << r.err;
		EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
		for (const std::string &line : c.lines) {
			EXPECT_EQ(count_in(r.err, line), 1u) << line << "\n" << r.err;
		}
	}
}

// The registry guard leaves no providers registered. An offset of 0.1 applied once to the origin
// shared by head and both controllers gives origin_y 0.100 and shared=1. Qwerty holds left 1 and
// right 2.
TEST(input_builder, QwertyBuilderMovesTheSharedOriginOnce)
{
	registry_guard reg({});
	const auto r = hvn_test::run_child("qwerty_builder", {{"KVB_TRACKING_ORIGIN_OFFSET_Y", "0.1"}});
	ASSERT_EQ(r.exit_code, 0) << r.err;
	EXPECT_NE(r.out.find("devices=3 head=Qwerty HMD left=1 right=2 origin_y=0.100 shared=1 overseer=1"),
	          std::string::npos)
	    << r.out;
}

// Without a plug-in, sim_display is still selected at priority -20 but fails with -22 (device
// creation failed). FORCE_SIM_DISPLAY raises that to -10 without supplying a head. With the full
// table, the head is the plug-in's panel and its pose comes from the rig composer. The 119, 111
// and 55 byte tables lose, in turn, the pose source, the display information (keyboard defaults
// 0.19 and 0.60, query -44) and the head.
TEST(input_builder, SimulatedDisplayBuilder)
{
	registry_guard reg({});
	struct
	{
		const char *label;
		hvn_test::env_changes env;
		const char *out;
		std::vector<std::string> lines;
	} cases[] = {
	    {"no display-processor plug-in", {}, "result=-22",
	     {"sim_display builder: no display-processor plug-in created a device. Verify a DisplayProcessor plug-in DLL "
	      "is registered (HKLM\\Software\\Halvorn\\DisplayProcessors\\* on Windows).",
	      "Selected sim_display (priority -20) because it was certain it could create a head",
	      "Result: KVB_ERROR_DEVICE_CREATION_FAILED"}},
	    {"the plug-in's head, the keyboard-and-mouse devices and the rig composer", {{"WITH_PLUGIN", "1"}},
	     "result=0 devices=4 head=Panel head [Panel head] [Qwerty HMD] [Qwerty Left Controller] [Qwerty Right "
	     "Controller] source=Rig composer display_height=0.34 viewer_z=0.65 query=0",
	     {"input arbiter: not installed — single candidate owns the hand roles.",
	      "\t\tleft: Qwerty Left Controller (Qwerty HMD Tracker)"}},
	    {"a table too short for the pose source keeps the keyboard head's pose",
	     {{"WITH_PLUGIN", "1"}, {"PLUGIN_TABLE_SIZE", "119"}},
	     "head=Panel head [Panel head] [Qwerty HMD] [Qwerty Left Controller] [Qwerty Right Controller] source=none "
	     "display_height=0.34 viewer_z=0.65",
	     {}},
	    {"a table too short for the display information", {{"WITH_PLUGIN", "1"}, {"PLUGIN_TABLE_SIZE", "111"}},
	     "source=none display_height=0.19 viewer_z=0.60 query=-44",
	     {}},
	    {"a table too short for the constructor gives no head", {{"WITH_PLUGIN", "1"}, {"PLUGIN_TABLE_SIZE", "55"}},
	     "result=-22", {"Result: KVB_ERROR_DEVICE_CREATION_FAILED"}},
	    {"FORCE_SIM_DISPLAY only raises the priority", {{"FORCE_SIM_DISPLAY", "1"}}, "result=-22",
	     {"Selected sim_display (priority -10) because it was certain it could create a head"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		hvn_test::env_changes env = c.env;
		env["KVB_LOG"] = "info";
		const auto r = hvn_test::run_child("sim_display", env);
		ASSERT_EQ(r.exit_code, 0) << r.err;
		EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
		for (const std::string &line : c.lines) {
			EXPECT_EQ(count_in(r.err, line), 1u) << line << "\n" << r.err;
		}
	}
}

// The head and left share a default-type origin; right's has type OTHER; the gamepad has its own.
// The offset is (1, 2, 3). The shared origin ends at (1, 3.6, 3): the head's position, of which
// only y 1.6 is nonzero, is set last, then the offset is added once. The OTHER origin gets only
// the offset, so y is 2. The gamepad ends at z 2.5, 0.5 short of the offset's 3.
TEST(input_builder, TrackingOrigins)
{
	kvb_tracking_origin shared{}, own{}, pad{};
	own.type = KVB_TRACKING_TYPE_OTHER;
	kvb_device head{}, left{}, right{}, gamepad{};
	head.tracking_origin = &shared;
	left.tracking_origin = &shared;
	right.tracking_origin = &own;
	gamepad.tracking_origin = &pad;
	const kvb_vec3 offset = {1, 2, 3};
	u_builder_setup_tracking_origins(&head, &left, &right, &gamepad, &offset);
	// The shared origin of type 0 got the head's position (set last), then the
	// offset once.
	EXPECT_FLOAT_EQ(shared.initial_offset.position.x, 1.0f);
	EXPECT_FLOAT_EQ(shared.initial_offset.position.y, 3.6f);
	EXPECT_FLOAT_EQ(shared.initial_offset.position.z, 3.0f);
	// An origin of another type keeps its position and gets the offset.
	EXPECT_FLOAT_EQ(own.initial_offset.position.y, 2.0f);
	EXPECT_FLOAT_EQ(pad.initial_offset.position.z, 2.5f);
}

// The head's origin is raised 1 m and its pose sits at (0.5, 0.5, 0.5). The rig-local hand origin
// is anchored at the composed initial rig: y 0.5 + 1 = 1.5. With the head's pose marked invalid,
// the anchor falls back to identity, so y is 0.
TEST(input_builder, RigLocalOriginsAnchorAtTheHead)
{
	fake_device *head = make_device("Head", KVB_DEVICE_TYPE_HMD);
	head->base.tracking_origin->initial_offset = {{0, 0, 0, 1}, {0, 1, 0}};
	head->pose = {{0, 0, 0, 1}, {0.5f, 0.5f, 0.5f}};
	fake_device *hand = make_device("Hand", KVB_DEVICE_TYPE_HAND_TRACKER);
	hand->base.tracking_origin->type = KVB_TRACKING_TYPE_RIG_LOCAL;
	snprintf(hand->base.tracking_origin->name, 256, "Hands");
	kvb_device *list[] = {&head->base, &hand->base};

	log_capture logs;
	u_builder_anchor_rig_local_origins(&head->base, list, 2);
	EXPECT_FLOAT_EQ(hand->base.tracking_origin->initial_offset.position.y, 1.5f);
	EXPECT_EQ(logs.count("Rig-local origin 'Hands' anchored at the initial rig (0.500, 1.500, 0.500)."), 1u);

	head->valid = false;
	u_builder_anchor_rig_local_origins(&head->base, list, 2);
	EXPECT_FLOAT_EQ(hand->base.tracking_origin->initial_offset.position.y, 0.0f) << "an invalid head gives identity";
	kvb_device *h = &head->base, *d = &hand->base;
	// kvb_device_destroy reaches fake_destroy, which frees each device allocated by make_device.
	kvb_device_destroy(&h);
	kvb_device_destroy(&d);
}

} // namespace

int
main(int argc, char **argv)
{
	// The scenario table goes to the shared test main, the same table run_child names when it
	// starts a child for one scenario.
	return hvn_test::test_main(argc, argv, kScenarios);
}
