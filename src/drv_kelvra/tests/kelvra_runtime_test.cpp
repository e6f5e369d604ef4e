// The plug-in against the Parallume stand-ins: finding and loading the PQ
// runtime, the entry stubs, the interface choice, the clock gate on the
// runtime's clock, the probe and the monitor claims, readiness and late
// identification, the backend's identity, the legacy SDK's exceptions, and
// the watcher's hold on the plug-in module.
//
// Everything the plug-in decides once per process runs in a fresh child
// process per case. The stand-ins share one named block and two registry
// keys in the test prefix, so the tests that use them hold one resource lock.

#include "kelvra_edid.h"
#include "kelvra_hmd.h"
#include "kelvra_os.h"
#include "kelvra_plugin.h"
#include "kelvra_pq_api.h"
#include "kelvra_pq_d3d11.h"
#include "kelvra_pq_loader.h"
#include "kelvra_pq_ready.h"
#include "kelvra_pq_sdk.h"
#include "kelvra_vk_weaver.h"

#include "child_process.h"
#include "kelvra_child_check.h"
#include "kelvra_test_wait.h"
#include "log_capture.h"
#include "pq_d3d11_interleave_scene.h"
#include "pq_standin_control.h"
#include "pq_standin_runtime.h"
#include "u_display_desktop.h"

#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using hvn_test::child_result;
using hvn_test::env_changes;
using hvn_test::pq_standin_folder;
using hvn_test::pq_standin_installation;
using hvn_test::pq_standin_service;
using hvn_test::run_child;

namespace {

// A file's path in the folder pq_standin_folder names.
std::string
standin(const std::string &file)
{
	return pq_standin_folder() + "\\" + file;
}

// An unset variable and an empty one both come back as "", so callers only test the text.
std::string
env(const char *name)
{
	const char *v = getenv(name);
	return v != nullptr ? v : "";
}

// A script file for the runtime stand-in, removed with the object.
struct script_file
{
	// Unique per object: the process id and a per-process serial keep two scripts from sharing a
	// file.
	std::string path;
	explicit script_file(const std::string &json)
	{
		char dir[MAX_PATH];
		GetTempPathA(MAX_PATH, dir);
		static int serial;
		path = std::string(dir) + "kelvra_pq_script_" + std::to_string(GetCurrentProcessId()) + "_" +
		       std::to_string(++serial) + ".json";
		// Written at construction, so the path is ready to pass to a child.
		hvn_test::write_file(path, json);
	}
	// The file goes with the object, so the object must outlive every run_child that names its
	// path.
	~script_file() { DeleteFileA(path.c_str()); }
};

void
expect_lines(const child_result &r, const std::vector<std::string> &present, const std::vector<std::string> &absent = {})
{
	// stdout and stderr are searched together and by substring, so each expected line may be a
	// fragment.
	const std::string all = r.out + r.err;
	for (const auto &line : present) {
		EXPECT_NE(all.find(line), std::string::npos) << "missing: " << line << "\n--- output:\n" << all;
	}
	for (const auto &line : absent) {
		EXPECT_EQ(all.find(line), std::string::npos) << "unexpected: " << line << "\n--- output:\n" << all;
	}
}

void
expect_child_ok(const child_result &r)
{
	// A child must exit 0; both of its streams are shown when it does not.
	EXPECT_EQ(r.exit_code, 0) << r.out << "\n--- stderr:\n" << r.err;
}

// The service stand-in as the child's options ask: HVN_T_SERVICE unset means
// none, else its value is the identified-panel count; HVN_T_SERVICE_ARGS adds
// options.
struct child_service
{
	// Null when HVN_T_SERVICE is unset. Otherwise the service runs as long as this object lives,
	// which is the scenario's scope.
	std::unique_ptr<pq_standin_service> service;
	child_service()
	{
		const std::string count = env("HVN_T_SERVICE");
		if (count.empty()) {
			return;
		}
		// The count always comes first, and extra options follow.
		std::vector<std::string> args = {"--count", count};
		const std::string extra = env("HVN_T_SERVICE_ARGS");
		size_t pos = 0;
		// Splits on single spaces; sp > pos skips the empty pieces that runs of spaces leave. For
		// example, "--rect 100,0,2660,1440 --view 1280,360" gives four arguments.
		while (pos < extra.size()) {
			size_t sp = extra.find(' ', pos);
			if (sp == std::string::npos) {
				sp = extra.size();
			}
			if (sp > pos) {
				args.push_back(extra.substr(pos, sp - pos));
			}
			pos = sp + 1;
		}
		service = std::make_unique<pq_standin_service>(args);
		// A service that does not start counts as a failed check, but the scenario carries on.
		CHILD_CHECK(service->ok(), "the service stand-in did not start");
	}
};

/*
 *
 * Child scenarios.
 *
 */

// Creates an instance through the stubs; prints the results.
int
child_create_instance()
{
	child_service svc;
	// The loader's interface version, so the runtime's negotiation sees the value the plug-in
	// uses.
	const pq_instance_create_info info = {PQ_TYPE_INSTANCE_CREATE_INFO, nullptr, PQ_LOADER_VERSION, {0, 0}};
	pq_instance instance = nullptr;
	const pq_result r = pqCreateInstance(&info, &instance);
	// WhereTheRuntimeComesFrom matches the printed pair, for example "create=-4 loaded=0" when no
	// runtime loaded.
	printf("create=%d loaded=%d\n", r, kelvra_pq_loader_loaded() ? 1 : 0);
	if (r == 0 && instance != nullptr) {
		// A Vulkan weaver record with no device. The registered runtime refuses it with -1, and a
		// table whose Vulkan slots are empty answers -10.
		const pq_weaver_create_info vk = {PQ_TYPE_WEAVER_VULKAN_CREATE_INFO, nullptr, {}, nullptr};
		pq_weaver weaver = nullptr;
		printf("vulkan=%d initialize=%d\n", pqCreateWeaverVulkan(instance, &vk, &weaver), pqInitialize(instance));
		pqDestroyInstance(instance);
	}
	// The failure count is the scenario's result.
	return g_failures;
}

// The stubs' own answers around a loaded runtime.
int
child_stubs()
{
	// Before the first instance creation every slot is empty.
	pq_instance fake = reinterpret_cast<pq_instance>(0x10);
	CHILD_CHECK(pqInitialize(fake) == -4, "before load");
	// A null out pointer is answered with -1 even before loading.
	CHILD_CHECK(pqGetTimeUs(fake, nullptr) == -1, "clock out pointer before load");

	child_service svc;
	const pq_instance_create_info info = {PQ_TYPE_INSTANCE_CREATE_INFO, nullptr, PQ_LOADER_VERSION, {0, 0}};
	pq_instance instance = nullptr;
	CHILD_CHECK(pqCreateInstance(&info, &instance) == 0 && instance != nullptr, "instance");
	uint64_t t = 0;
	int32_t x = 0, y = 0;
	// The calls run as the list is initialized, top to bottom, so the journal below sees them in
	// this order. Destroying null answers 0, null handles answer -6 and null out pointers -1. An
	// emptied slot answers -4 in the core and -10 in a graphics weaver or the newer services.
	const struct
	{
		const char *label;
		pq_result got;
		pq_result want;
	} cases[] = {
	    {"destroy null instance", pqDestroyInstance(nullptr), 0},
	    {"destroy null display", pqDestroyDisplay(nullptr), 0},
	    {"destroy null weaver", pqDestroyWeaver(nullptr), 0},
	    {"destroy null lens", pqDestroyLens(nullptr), 0},
	    {"destroy null tracker", pqDestroyEyeTracker(nullptr), 0},
	    {"destroy null monitor", pqDestroySystemMonitor(nullptr), 0},
	    {"initialize null", pqInitialize(nullptr), -6},
	    {"clock null instance", pqGetTimeUs(nullptr, &t), -6},
	    {"clock null out", pqGetTimeUs(instance, nullptr), -1},
	    {"clock", pqGetTimeUs(instance, &t), 0},
	    {"snap null out", pqWeaverSnapToPhase(reinterpret_cast<pq_weaver>(0x10), 0, 0, 5, 7, nullptr, &y), -1},
	    {"snap null weaver", pqWeaverSnapToPhase(nullptr, 0, 0, 5, 7, &x, &y), -6},
	    {"empty slot of the C interface's core", pqCreateEyeTracker(instance, nullptr, nullptr), -4},
	    {"empty slot of a graphics weaver", pqCreateWeaverDX11(instance, nullptr, nullptr), -10},
	    {"empty slot of the newer services", pqWeaverSetTargetTime(reinterpret_cast<pq_weaver>(0x10), 1), -10},
	    {"generation", pqGetServiceGeneration(instance, &t), 0},
	};
	for (const auto &c : cases) {
		CHILD_CHECK(c.got == c.want, "%s: %d, want %d", c.label, c.got, c.want);
	}
	// The snap with a null weaver writes the position it was given to x and y, so a caller keeps a
	// usable position on failure.
	CHILD_CHECK(x == 5 && y == 7, "a failed snap leaves the unsnapped position (%d, %d)", x, y);

	// What reached the runtime: the stubs' own answers never did.
	auto journal = reinterpret_cast<PFN_hvn_pq_standin_journal>(
	    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("KelvraPQ_runtime.dll"), "hvn_pq_standin_journal")));
	CHILD_CHECK(journal != nullptr, "journal export");
	if (journal != nullptr) {
		char calls[1024];
		journal(calls, sizeof(calls));
		// Only five calls reached the runtime. The stubs answered the null destroys, null handles,
		// null outputs and emptied slots themselves. Only the clock and generation calls with
		// valid arguments were passed on.
		CHILD_CHECK(strcmp(calls, "pqNegotiateVersion,pqGetDispatchTable,pqCreateInstance,pqGetTimeUs,"
		                          "pqGetServiceGeneration") == 0,
		            "journal '%s'", calls);
	}
	pqDestroyInstance(instance);
	return g_failures;
}

int
child_api()
{
	child_service svc;
	// The choice and its reason are printed for InterfaceChoice to match.
	const int api = kelvra_pq_api_get();
	printf("api=%d reason=%s\n", api, kelvra_pq_api_reason());
	return g_failures;
}

// The clock gate on the stand-in's clock (its offset comes from the script).
int
child_clock()
{
	child_service svc;
	pq_instance instance = nullptr;
	CHILD_CHECK(kelvra_pq_v2_create_instance(2.0, &instance), "instance");
	// Prints 1 when the gate accepts the runtime's clock; the script's time_offset_us shifts that
	// clock.
	printf("gate=%d\n", kelvra_pq_v2_clock_gate(instance, "VK") ? 1 : 0);
	pqDestroyInstance(instance);
	return g_failures;
}

// The probe with fed monitors: HVN_T_SDK installs the SDK, HVN_T_PANEL puts
// the maker's panel among the monitors.
u_display_desktop_monitors g_monitors;

// Copies the fed list out and always reports success, so the EDID code sees exactly these
// monitors.
bool
fed_monitors(u_display_desktop_monitors *out)
{
	*out = g_monitors;
	return true;
}

void
feed_monitors(bool maker_panel)
{
	// Cleared first, so fields not set below are zero.
	memset(&g_monitors, 0, sizeof(g_monitors));
	// One primary 1920 × 1080 monitor at the origin; the probe cases treat its codes as a table
	// miss.
	g_monitors.count = 1;
	g_monitors.monitors_enumerated = 1;
	g_monitors.entries[0].manufacturer_code = 0x10AC;
	g_monitors.entries[0].product_code = 0xA0C4;
	g_monitors.entries[0].width = 1920;
	g_monitors.entries[0].height = 1080;
	g_monitors.entries[0].primary = 1;
	if (maker_panel) {
		size_t n = 0;
		// Row 3 of the known-panel table supplies the second monitor's codes.
		const kelvra_edid_panel_id *rows = kelvra_edid_known_panels(&n);
		g_monitors.count = 2;
		g_monitors.monitors_enumerated = 2;
		// The second monitor copies the first and sits to its right at x = 1920, not primary.
		// child_display_info_unidentified expects that 1920 as the panel's origin.
		g_monitors.entries[1] = g_monitors.entries[0];
		g_monitors.entries[1].manufacturer_code = rows[3].manufacturer_id;
		g_monitors.entries[1].product_code = rows[3].product_code;
		g_monitors.entries[1].left = 1920;
		g_monitors.entries[1].primary = 0;
	}
	// From here the EDID code enumerates the fed list.
	kelvra_edid_set_enumerator(fed_monitors);
}

int
child_probe()
{
	std::unique_ptr<pq_standin_installation> install;
	// The installation exists only when HVN_T_SDK is "1", and goes with the pointer when the
	// scenario returns.
	if (env("HVN_T_SDK") == "1") {
		install = std::make_unique<pq_standin_installation>();
		CHILD_CHECK(install->ok(), "install");
	}
	child_service svc;
	feed_monitors(env("HVN_T_PANEL") == "1");
	// A non-null start value, so the printed context shows whether the probe overwrote it.
	void *context = reinterpret_cast<void *>(1);
	const int32_t r = kelvra_plugin_probe(&context);
	printf("probe=%d context=%p\n", r, context);
	return g_failures;
}

// Claims in one process, in order: the fallback claim is sticky across calls.
int
child_claims()
{
	size_t n = 0;
	const kelvra_edid_panel_id *rows = kelvra_edid_known_panels(&n);
	feed_monitors(false);
	// A descriptor for one monitor id. A maker's monitor takes a table row's codes; any other
	// takes the codes fed above as a table miss.
	auto desc = [&](uint64_t id, bool maker, bool primary, int row) {
		kvb_plugin_display_desc d = {};
		d.size = sizeof(d);
		d.monitor_id = id;
		d.edid_manufacturer_id = maker ? rows[row].manufacturer_id : 0x10AC;
		d.edid_product_code = maker ? rows[row].product_code : 0xA0C4;
		d.is_primary = primary ? 1 : 0;
		return d;
	};
	// A1 and A3 carry table codes from rows 0 and 50; A2 is the only primary and is not in the
	// table.
	const std::vector<kvb_plugin_display_desc> two_maker = {desc(0xA1, true, false, 0), desc(0xA2, false, true, 0),
	                                                        desc(0xA3, true, false, 50)};
	const std::vector<kvb_plugin_display_desc> no_primary = {desc(0xB1, false, false, 0), desc(0xB2, false, false, 0)};
	// Neither monitor is in the table; only the second is primary.
	const std::vector<kvb_plugin_display_desc> primary_second = {desc(0xB1, false, false, 0),
	                                                             desc(0xB2, false, true, 0)};
	const std::vector<kvb_plugin_display_desc> none;

	std::unique_ptr<pq_standin_installation> install;
	std::unique_ptr<pq_standin_service> service;
	// The steps run in order in one process, because the claims keep state between calls. The
	// installation and service created by the third step stay up for every later step, which is
	// why those steps expect 100.
	const struct step
	{
		const char *label;
		int present; // 1: install the SDK and run the service before this step
		const std::vector<kvb_plugin_display_desc> *descs;
		// Room for claims handed to the probe; the array itself always has 4.
		uint32_t capacity;
		std::vector<uint64_t> claimed;
		// Expected in every claim written: 50 before the SDK is installed, 100 after.
		uint32_t confidence;
		const char *line;        // a line this step logs
		// The level the line must be logged at.
		enum u_logging_level level;
	} steps[] = {
	    {"maker's monitors without the SDK", 0, &two_maker, 4, {0xA1, 0xA3}, 50,
	     "confidence=EDID", U_LOGGING_INFO},
	    {"no table hit without the SDK", 0, &no_primary, 4, {}, 0, nullptr, U_LOGGING_INFO},
	    {"maker's monitors with the SDK", 1, &two_maker, 4, {0xA1, 0xA3}, 100, "confidence=VERIFIED",
	     U_LOGGING_INFO},
	    {"room for one", 0, &two_maker, 1, {0xA1}, 100, nullptr, U_LOGGING_INFO},
	    {"fallback to the first monitor", 0, &no_primary, 4, {0xB1}, 100,
	     "kelvra_plugin: EDID table miss with PQ present — claiming primary monitor 0x00000000000000b1 "
	     "(mfr=0x10AC prod=0xA0C4) VERIFIED via PQ runtime probe (table stale relative to PQ's product-code "
	     "registry)",
	     U_LOGGING_WARN},
	    {"the same fallback again", 0, &no_primary, 4, {0xB1}, 100,
	     "kelvra_plugin: PQ runtime still confirms monitor 0x00000000000000b1 — claim unchanged", U_LOGGING_INFO},
	    {"a table hit clears the fallback", 0, &two_maker, 4, {0xA1, 0xA3}, 100, nullptr, U_LOGGING_INFO},
	    {"the fallback is news again", 0, &no_primary, 4, {0xB1}, 100, "claiming primary monitor 0x00000000000000b1",
	     U_LOGGING_WARN},
	    {"the primary flag picks the monitor", 0, &primary_second, 4, {0xB2}, 100,
	     "claiming primary monitor 0x00000000000000b2", U_LOGGING_WARN},
	    {"no room", 0, &primary_second, 0, {}, 0, nullptr, U_LOGGING_INFO},
	    {"no monitors", 0, &none, 4, {}, 0, nullptr, U_LOGGING_INFO},
	};
	for (const auto &s : steps) {
		if (s.present) {
			// Kept in the outer pointers, so the installation and service outlive this step.
			install = std::make_unique<pq_standin_installation>();
			service = std::make_unique<pq_standin_service>(std::vector<std::string>{"--count", "1"});
			CHILD_CHECK(install->ok() && service->ok(), "stand-ins");
		}
		log_capture log;
		std::vector<kvb_plugin_monitor_claim> claims(4);
		// Filled with 0xee bytes, so a claim written past the count is seen.
		memset(claims.data(), 0xee, claims.size() * sizeof(claims[0]));
		const uint32_t written = kelvra_plugin_probe_displays(nullptr, s.descs->data(), (uint32_t)s.descs->size(),
		                                                       claims.data(), s.capacity);
		CHILD_CHECK(written == s.claimed.size(), "%s: %u claims", s.label, written);
		for (uint32_t i = 0; i < written && i < s.claimed.size(); i++) {
			CHILD_CHECK(claims[i].monitor_id == s.claimed[i], "%s: claim %u is 0x%llx", s.label, i,
			            (unsigned long long)claims[i].monitor_id);
			CHILD_CHECK(claims[i].confidence == s.confidence, "%s: confidence %u", s.label, claims[i].confidence);
			// Each claim carries api_mask 15 and an empty label.
			CHILD_CHECK(claims[i].api_mask == 15u, "%s: priority %u", s.label, claims[i].api_mask);
			CHILD_CHECK(claims[i].label[0] == '\0', "%s: text", s.label);
		}
		// The slot just past the last written claim must still hold the fill; with capacity 1 and
		// one claim, claims[1] must be untouched. When all 4 are written there is no slot to
		// check.
		CHILD_CHECK(claims[written < 4 ? written : 3].monitor_id == 0xeeeeeeeeeeeeeeeeull || written == 4,
		            "%s: wrote beyond its claims", s.label);
		if (s.line != nullptr) {
			size_t hits = 0;
			// The line must appear at the given level; a hit at another level does not count.
			for (const auto &l : log.all()) {
				if (l.level == s.level && l.text.find(s.line) != std::string::npos) {
					hits++;
				}
			}
			CHILD_CHECK(hits >= 1, "%s: no line '%s' at level %d", s.label, s.line, (int)s.level);
		}
		// The unchanged line is logged in its own step only, and never on a first claim.
		CHILD_CHECK(log.count_containing("claim unchanged") == (std::string(s.label) == "the same fallback again" ? 1u : 0u),
		            "%s: unchanged line", s.label);
	}
	return g_failures;
}

// Display information before the panel is identified (no service at all).
int
child_display_info_unidentified()
{
	kvb_plugin_display_info info = {};
	info.size = sizeof(info);
	// A field get_display_info does not own; it must still read 12345 after the call.
	info.refresh_rate_mhz = 12345;
	// The second fed monitor is the panel; the probe below records its position.
	feed_monitors(true);
	kelvra_edid_probe_result r;
	kelvra_edid_probe_display(&r);
	// With no service the panel is unidentified, so the call answers false, yet it fills the
	// fields checked below.
	CHILD_CHECK(!kelvra_plugin_get_display_info(nullptr, nullptr, &info), "resolved without a panel");
	CHILD_CHECK(info.view_scale_x == 0.5f && info.view_scale_y == 0.5f, "scale %f x %f", info.view_scale_x,
	            info.view_scale_y);
	CHILD_CHECK(info.supported_eye_tracking_modes == 1 && info.default_eye_tracking_mode == 0, "modes");
	// The panel's origin is the second monitor's left edge, 1920.
	CHILD_CHECK(info.panel_origin_x == 1920 && info.panel_origin_y == 0, "panel position %d,%d", info.panel_origin_x,
	            info.panel_origin_y);
	// Physical width and pixel width stay 0 until the panel is identified.
	CHILD_CHECK(info.display_width_m == 0.0f && info.panel_width_pixels == 0, "geometry written");
	CHILD_CHECK(info.refresh_rate_mhz == 12345, "a field the plug-in does not own was changed");
	// Stops what the plug-in started in this process.
	kelvra_plugin_shutdown();
	return g_failures;
}

// The readiness budget: the first wait, a later wait, the watcher.
int
child_ready_budget()
{
	// Each wait is timed; the second shows whether a wait after expiry sleeps again.
	const ULONGLONG t0 = GetTickCount64();
	const bool first = kelvrapq_ready_wait();
	const ULONGLONG t1 = GetTickCount64();
	const bool second = kelvrapq_ready_wait();
	const ULONGLONG t2 = GetTickCount64();
	printf("first=%d first_ms=%llu second=%d second_ms=%llu watcher=%d\n", first, t1 - t0, second, t2 - t1,
	       kelvrapq_ready_watcher_running() ? 1 : 0);
	// After shutdown the watcher must be gone.
	kelvra_plugin_shutdown();
	printf("after_shutdown_watcher=%d\n", kelvrapq_ready_watcher_running() ? 1 : 0);
	return g_failures;
}

DWORD WINAPI
wait_in_background(void *)
{
	// Runs the wait on its own thread, so the scenario can read the budget while the wait is in
	// progress.
	kelvrapq_ready_wait();
	return 0;
}

// An invalid budget: the default applies (the wait itself is left running
// when the child ends).
int
child_ready_invalid_budget()
{
	log_capture log;
	// The thread is never joined, so the child ends with the wait running.
	HANDLE t = CreateThread(nullptr, 0, wait_in_background, nullptr, 0, nullptr);
	// The wait has set its budget up by the time it announces it.
	CHILD_CHECK(wait_for([&] { return log.count_containing("waiting up to") == 1; }, 10000), "the wait started");
	// Budgets expects a value above 18 and at most 20, well below the 100 asked for.
	printf("clamp=%.1f\n", kelvrapq_ready_clamp_wait(100.0));
	// Closing the handle leaves the thread running.
	CloseHandle(t);
	return g_failures;
}

// The service identifies the panel after the budget has expired.
int
child_late_identification()
{
	// The options LateIdentification passes delay the panel count by 2500 ms, past the 0.5 s
	// readiness budget.
	pq_standin_installation install;
	child_service svc;
	CHILD_CHECK(install.ok(), "install");
	log_capture log;
	kvb_device *head = kelvra_hmd_create();
	CHILD_CHECK(head != nullptr, "head");
	if (head == nullptr) {
		return g_failures;
	}
	// Kept to show that the device is updated in place, not replaced.
	kvb_device *const same = head;
	// Created before identification, so it starts with a width of 3840 pixels.
	CHILD_CHECK(head->hmd->screens[0].width_pixels == 3840, "starts from the defaults");
	CHILD_CHECK(kelvrapq_ready_watcher_running(), "the watcher runs after the expiry");
	// Waits up to 15 s, polling every 50 ms, for the watcher to finish.
	const ULONGLONG deadline = GetTickCount64() + 15000;
	while (kelvrapq_ready_watcher_running() && GetTickCount64() < deadline) {
		Sleep(50);
	}
	CHILD_CHECK(!kelvrapq_ready_watcher_running(), "the watcher exited");
	// The rect 100,0,2660,1440 gives 2660 − 100 = 2560 by 1440 pixels.
	CHILD_CHECK(head == same && head->hmd->screens[0].width_pixels == 2560 &&
	                head->hmd->screens[0].height_pixels == 1440,
	            "updated in place: %ux%u", head->hmd->screens[0].width_pixels, head->hmd->screens[0].height_pixels);
	kvb_space_relation rel;
	// The viewing position 0,0,700 mm gives a nominal Z of 0.70 m, so the head pose sits at about
	// −0.70 on z.
	head->get_tracked_pose(head, KVB_INPUT_GENERIC_HEAD_POSE, 0, &rel);
	CHILD_CHECK(rel.pose.position.z > -0.71f && rel.pose.position.z < -0.69f, "nominal Z %f", rel.pose.position.z);
	// A 1280 × 360 view over 2560 × 1440 pixels gives scales of 1280 / 2560 = 0.5 and 360 / 1440 =
	// 0.25.
	CHILD_CHECK(head->rendering_modes[1].view_scale_x == 0.5f && head->rendering_modes[1].view_scale_y == 0.25f,
	            "scale %f x %f", head->rendering_modes[1].view_scale_x, head->rendering_modes[1].view_scale_y);
	CHILD_CHECK(log.count_containing("Kelvra display geometry re-derived after late PQ identification: 2560x1440 px, "
	                                 "0.5960x0.3350 m, nominal Z=0.70 m, view 1280x360") == 1,
	            "re-derived line");
	CHILD_CHECK(log.count_containing("late PQ identification, watcher") == 1, "reason");
	CHILD_CHECK(log.count_containing("Kelvra PQ readiness watcher exiting after") == 1, "exit line");
	head->destroy(head);
	return g_failures;
}

// The backend's identity through the C interface and the service stand-in.
int
child_identity()
{
	// A service with one identified panel, started by this scenario.
	pq_standin_service service({"--count", "1"});
	CHILD_CHECK(service.ok(), "service");
	pq_instance instance = nullptr;
	CHILD_CHECK(kelvra_pq_v2_create_instance(2.0, &instance), "instance");
	// The identity is the service's generation, 1 at start.
	CHILD_CHECK(kelvrapq_service_identity(instance) == 1, "generation 1");
	CHILD_CHECK(kelvrapq_service_identity(nullptr) == 0, "no PQ Service under this prefix");
	CHILD_CHECK(!kelvrapq_v2_connection_dead(instance), "alive");
	CHILD_CHECK(service.command("generation"), "bump");
	// The bump is not seen yet, because the identity is cached for a second.
	CHILD_CHECK(kelvrapq_service_identity(instance) == 1, "cached for a second");
	// 1100 ms, past the cache's second.
	Sleep(1100);
	CHILD_CHECK(kelvrapq_service_identity(instance) == 2, "the restart is seen");
	CHILD_CHECK(service.command("dead"), "dead");
	// Once the service reports dead, the connection reads dead.
	CHILD_CHECK(kelvrapq_v2_connection_dead(instance), "dead connection");
	pqDestroyInstance(instance);
	return g_failures;
}

bool
copy_file(const std::string &from, const std::string &to)
{
	// FALSE lets the copy replace an existing file, which the upgrade steps rely on.
	return CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
}

// The stand-in's ParallumeCore.dll with the helper library it imports, into
// folder; loaded from there as the plug-in loads the SDK (its own folder
// first for what it imports).
bool
copy_sdk_core(const std::string &folder)
{
	// The helper library goes beside the core so the core's import resolves there.
	return copy_file(standin("ParallumeCore.dll"), folder + "\\ParallumeCore.dll") &&
	       copy_file(standin("pq_standin_backend.dll"), folder + "\\pq_standin_backend.dll");
}

HMODULE
load_sdk_core(const std::string &folder)
{
	// LOAD_WITH_ALTERED_SEARCH_PATH makes the core's folder the first place its imports are looked
	// for.
	return LoadLibraryExA((folder + "\\ParallumeCore.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The SDK libraries loaded in this process against their files on disk: the
// weaving library is loaded from elsewhere, and the platform's folder (where
// ParallumeCore.dll was loaded from) later gets another version of it.
int
child_files_match()
{
	hvn_test::temp_folder dir("kelvra_files");
	const std::string folder = dir.path();
	CHILD_CHECK(copy_sdk_core(folder), "copy core");
	CHILD_CHECK(copy_file(standin("TrovaneWeaving.dll"), folder + "\\TrovaneWeaving.dll"), "copy weaving");
	// With nothing loaded there is nothing to compare, so the answer is true.
	CHILD_CHECK(kelvrapq_backend_files_match(), "nothing loaded yet");
	HMODULE core = load_sdk_core(folder);
	// The weaving library comes from the original folder, not the copy, so the file in the core's
	// folder can change while the library stays loaded.
	HMODULE weaving = LoadLibraryA(standin("TrovaneWeaving.dll").c_str());
	CHILD_CHECK(core != nullptr && weaving != nullptr, "load");
	CHILD_CHECK(kelvrapq_module_version(weaving) == ((1ull << 48) | (36ull << 32) | (2ull << 16)), "1.36.2.0");
	CHILD_CHECK(kelvrapq_backend_files_match(), "matching files");
	CHILD_CHECK(kelvrapq_backend_files_match_cached(), "matching files, cached");

	// The platform is upgraded under the running process.
	CHILD_CHECK(copy_file(standin("v1_35\\TrovaneWeaving.dll"), folder + "\\TrovaneWeaving.dll"), "upgrade");
	// The uncached check reads the file again and sees 1.35 against the loaded 1.36.
	CHILD_CHECK(!kelvrapq_backend_files_match(), "mismatch seen: loaded %llx, file %llx",
	            (unsigned long long)kelvrapq_module_version(weaving),
	            (unsigned long long)kelvrapq_file_version_in_dir(hvn_test::widen(folder + "\\").c_str(),
	                                                             L"TrovaneWeaving.dll"));
	// The cached answer keeps the earlier true for a second.
	CHILD_CHECK(kelvrapq_backend_files_match_cached(), "still the cached answer within a second");
	Sleep(1100);
	// After 1100 ms the cache has lapsed and the mismatch shows.
	CHILD_CHECK(!kelvrapq_backend_files_match_cached(), "recomputed after a second");
	FreeLibrary(weaving);
	FreeLibrary(core);
	return g_failures;
}

// The cached files-match answer against the running "PQ Service": a new
// service process (a restart, as an SDK upgrade brings) is a new identity,
// and the answer is computed again at once instead of after its second. The
// case without a restart shows the cache holding over the same moments.
// Both caches live a second, so one attempt needs its steps inside that
// second; a slow attempt (the service manager under load) is tried again.
int
child_files_match_identity()
{
	const bool restart = env("HVN_T_RESTART") == "1";
	// A service registered with the service manager, so it has a process that can be restarted.
	hvn_test::pq_standin_registered_service service;
	CHILD_CHECK(service.ok(), "PQ Service registered and running: %s", service.error().c_str());
	if (!service.ok()) {
		return g_failures;
	}
	// As in the case above: the weaving library is loaded from elsewhere and
	// the platform's folder gets another version of it.
	hvn_test::temp_folder dir("kelvra_files_identity");
	const std::string folder = dir.path();
	CHILD_CHECK(copy_sdk_core(folder), "copy core");
	HMODULE core = load_sdk_core(folder);
	HMODULE weaving = LoadLibraryA(standin("TrovaneWeaving.dll").c_str());
	CHILD_CHECK(core != nullptr && weaving != nullptr, "load");

	bool judged = false;
	// Up to four attempts, stopping early once one is judged or any check has failed.
	for (int attempt = 0; attempt < 4 && !judged && g_failures == 0; attempt++) {
		// The matching file back, and every cache expired.
		CHILD_CHECK(copy_file(standin("TrovaneWeaving.dll"), folder + "\\TrovaneWeaving.dll"), "restore");
		Sleep(1100);
		const DWORD pid = service.process_id();
		const ULONGLONG t0 = GetTickCount64();
		// The identity is read at t0 and cached from here.
		const uint64_t before = kelvrapq_service_identity(nullptr);
		CHILD_CHECK(before != 0, "a running PQ Service has an identity");
		if (restart) {
			CHILD_CHECK(service.restart(), "restart: %s", service.error().c_str());
		}
		const ULONGLONG settled = GetTickCount64() - t0;
		// Pads the step to 400 ms after t0; for example, a restart that took 150 ms adds 250 ms of
		// sleep.
		if (settled < 400) {
			Sleep((DWORD)(400 - settled));
		}
		const ULONGLONG t1 = GetTickCount64();
		// Computes and caches the files answer at t1, while the files still match.
		CHILD_CHECK(kelvrapq_backend_files_match_cached(), "matching files before the upgrade");
		// The SDK on disk is replaced by another version.
		CHILD_CHECK(copy_file(standin("v1_35\\TrovaneWeaving.dll"), folder + "\\TrovaneWeaving.dll"), "upgrade");
		const ULONGLONG before_expiry = GetTickCount64() - t0;
		// Waits until 1100 ms after t0. The identity read at t0 has lapsed and is read again at
		// t2, while the files answer from t1, about 700 ms old, is still within its second.
		if (before_expiry < 1100) {
			Sleep((DWORD)(1100 - before_expiry));
		}
		const ULONGLONG t2 = GetTickCount64();
		const bool answer = kelvrapq_backend_files_match_cached();
		// The identity read at t0 was still cached at t1 and is read again at
		// t2; the files answer of t1 is still within its second at t2.
		if (t1 - t0 >= 950 || t2 - t1 >= 950) {
			printf("attempt %d: steps took %llu and %llu ms, trying again\n", attempt,
			       (unsigned long long)(t1 - t0), (unsigned long long)(t2 - t1));
			continue;
		}
		judged = true;
		// With a restart, the new identity makes the cached files answer be computed again, so the
		// upgrade's mismatch shows at once; without one, the cached true stands.
		if (restart) {
			CHILD_CHECK(service.process_id() != pid, "a new service process");
			CHILD_CHECK(kelvrapq_service_identity(nullptr) != before, "a new identity");
			CHILD_CHECK(!answer, "the mismatch is seen at once after the restart");
		} else {
			CHILD_CHECK(kelvrapq_service_identity(nullptr) == before, "the same identity");
			CHILD_CHECK(answer, "the cached answer within its second");
		}
	}
	// Every attempt ran too slowly, so nothing was judged.
	CHILD_CHECK(judged, "no attempt kept its steps inside one second");
	FreeLibrary(weaving);
	FreeLibrary(core);
	return g_failures;
}

// The SDK throws a Microsoft C++ exception across its module boundary: the
// guard stops it there and the plug-in sees it by its type, with its text.
int
child_v1_exception()
{
	// Loaded from the folder pq_standin_folder names, with its imports resolved there first.
	HMODULE core = LoadLibraryExA(standin("ParallumeCore.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
	CHILD_CHECK(core != nullptr, "load");
	kelvra_pq_v1 v1 = {};
	// Only the context creator is filled in; the rest of v1 stays zeroed.
	v1.context_create = reinterpret_cast<pq_sdk_context_create_fn>(
	    reinterpret_cast<void *>(GetProcAddress(core, PQ_SDK_CONTEXT_CREATE)));
	CHILD_CHECK(v1.context_create != nullptr, "export");
	if (v1.context_create == nullptr) {
		return g_failures;
	}
	bool by_type = false;
	try {
		// No service runs yet, so creation throws.
		kelvra_pq_sdk_context_create(&v1);
	} catch (const kelvra_pq_server_not_available &e) {
		// The exception must arrive as kelvra_pq_server_not_available, marked as a standard
		// exception, with its text kept. Any other type leaves by_type false.
		by_type = e.fault.std_exception && strstr(e.fault.what, "not available") != nullptr;
	} catch (...) {
	}
	CHILD_CHECK(by_type, "the stand-in's exception was not stopped and told by its type");

	// The dimension query's context wait, with the service up but its
	// connection dead: the creation keeps throwing until the budget ends.
	pq_standin_service service({"--count", "1", "--rect", "0,0,2560,1440", "--view", "1280,360"});
	CHILD_CHECK(service.ok() && service.command("dead"), "service");
	log_capture log;
	uint32_t w = 0, h = 0;
	// A 0.5 s budget: creation keeps failing on the dead connection until the budget ends, and the
	// query answers false.
	CHILD_CHECK(!kelvrapq_query_recommended_view_dimensions(0.5, &w, &h, nullptr, nullptr, nullptr), "query");
	CHILD_CHECK(log.count_containing("Waiting for PQ context (dimension query)...") >= 1, "waiting line");
	CHILD_CHECK(log.count("Failed to create PQ context for dimension query within 0.5 seconds") == 1, "give-up line");
	// The dead connection's exceptions are caught by their own type, so the generic exception line
	// must not appear.
	CHILD_CHECK(log.count_containing("Exception querying PQ display dimensions") == 0, "caught as another type");

	// Alive again: the query answers, and the viewing position's failure is
	// absorbed with the fallback.
	CHILD_CHECK(service.command("alive") && service.command("viewing-throws 1"), "alive");
	float refresh = 0.0f;
	int32_t pw = 0, ph = 0;
	// With a 2.0 budget the query answers the service's view and panel size.
	CHILD_CHECK(kelvrapq_query_recommended_view_dimensions(2.0, &w, &h, &refresh, &pw, &ph), "query");
	CHILD_CHECK(w == 1280 && h == 360 && pw == 2560 && ph == 1440 && refresh >= 1.0f, "%ux%u of %dx%d", w, h, pw, ph);
	kelvrapq_display_dimensions d = {};
	CHILD_CHECK(kelvrapq_static_get_display_dimensions(&d), "dimensions");
	// The failed viewing-position call is replaced by the fallback Z of 0.5 m and logged once.
	CHILD_CHECK(d.nominal_z_m == 0.5f, "fallback Z %f", d.nominal_z_m);
	CHILD_CHECK(log.count("PQ getDefaultViewingPosition failed, using fallback (0, 0, 0.5) m") == 1, "fallback line");
	// Cached: the SDK is not asked again even when it would fail now.
	service.stop();
	kelvrapq_display_dimensions again = {};
	CHILD_CHECK(kelvrapq_static_get_display_dimensions(&again) && again.width_m == d.width_m, "cached");
	return g_failures;
}

// A thread of the plug-in keeps the plug-in's module mapped until it exits.
// The watcher only starts while the panel reads unidentified, and that signal
// is the named block every process of the prefix shares: a stand-in service
// of another test, or one outliving its test, makes it read identified. Then
// no thread holds the module, and the table's pointers are dangling once it
// is freed: the case says so and stops instead of calling into unmapped code
// (which crashed the child and left it waiting in the crash debugger).
int
child_watcher_holds_module()
{
	CHILD_CHECK(!kelvrapq_ready_panel_identified(),
	            "another process's block reads the panel identified: the watcher cannot start");
	if (kelvrapq_ready_panel_identified()) {
		return g_failures;
	}
	// The plug-in's library from the test executable's folder, loaded with its imports resolved
	// there.
	const std::string dll = hvn_test::exe_folder() + "\\Halvorn-KelvraPQ.dll";
	HMODULE module = LoadLibraryExA(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
	CHILD_CHECK(module != nullptr, "load (%lu)", GetLastError());
	if (module == nullptr) {
		return g_failures;
	}
	auto negotiate = reinterpret_cast<kvb_plugin_negotiate_fn>(
	    reinterpret_cast<void *>(GetProcAddress(module, KVB_PLUGIN_NEGOTIATE_NAME)));
	const kvb_plugin_iface *iface = nullptr;
	uint32_t version = 0;
	// Asks for interface version 5; going on needs a zero result and a table.
	CHILD_CHECK(negotiate != nullptr && negotiate(5, nullptr, &iface, &version) == 0 && iface != nullptr,
	            "negotiate");
	if (iface == nullptr) {
		return g_failures;
	}
	// The readiness budget is 0: this starts the watcher.
	kvb_plugin_display_info info = {};
	info.size = sizeof(info);
	iface->get_display_info(nullptr, nullptr, &info);
	// Kept before the library is freed, since the table's pointers belong to its mapping.
	void (*shutdown)(void) = iface->shutdown;

	// Our only reference goes, so the module stays mapped only if the watcher holds one.
	FreeLibrary(module);
	const bool held = GetModuleHandleA("Halvorn-KelvraPQ.dll") != nullptr;
	CHILD_CHECK(held, "unmapped while its watcher runs (panel identified now: %d)", kelvrapq_ready_panel_identified());
	if (!held) {
		return g_failures; // shutdown is unmapped code now
	}
	// Shutdown tells the watcher to give its reference back, so the call
	// itself is made under a reference of ours: on its own, the watcher's exit
	// can unmap shutdown's code before the call has returned into it.
	HMODULE again = nullptr;
	// GetModuleHandleExA with flags 0 adds a reference, and the call to shutdown runs under it.
	CHILD_CHECK(GetModuleHandleExA(0, "Halvorn-KelvraPQ.dll", &again) && again == module, "a reference for shutdown");
	if (again == nullptr) {
		return g_failures;
	}
	shutdown();
	// Our reference goes back once shutdown has returned.
	FreeLibrary(again);
	const ULONGLONG deadline = GetTickCount64() + 5000;
	// Polls for up to 5 s, every 20 ms, for the watcher's reference to go and the module to unmap.
	while (GetModuleHandleA("Halvorn-KelvraPQ.dll") != nullptr && GetTickCount64() < deadline) {
		Sleep(20);
	}
	CHILD_CHECK(GetModuleHandleA("Halvorn-KelvraPQ.dll") == nullptr, "the watcher's exit gives the module back");
	return g_failures;
}


// The stand-in's services that later parts of the plug-in build on: the eye
// tracker's callback thread and predictions, the system monitor's events and
// the D3D11 weaver's visible column interleave.
std::atomic<int> g_samples;
// The last prediction, written on the tracker's callback thread.
pq_eye_prediction g_last_sample;
// One bit per kind of event seen: 1 for user found, 2 for user lost, 4 for any other.
std::atomic<int> g_event_bits;

void
on_sample(const pq_eye_prediction *sample, void *user_data)
{
	g_last_sample = *sample;
	g_samples++;
}

void
on_event(const pq_system_event *event, void *user_data)
{
	g_event_bits |= event->type == PQ_SYSTEM_EVENT_USER_FOUND ? 1 : (event->type == PQ_SYSTEM_EVENT_USER_LOST ? 2 : 4);
}

void
check_d3d11_interleave(pq_instance instance)
{
	d3d11_scene scene;
	CHILD_CHECK(scene.ready(), "no D3D11 device or resources");
	if (!scene.ready()) {
		return;
	}
	// A D3D11 weaver on the scene's device context.
	const pq_weaver_create_info info = {PQ_TYPE_WEAVER_D3D11_CREATE_INFO, nullptr, {scene.context}, nullptr};
	pq_weaver weaver = nullptr;
	CHILD_CHECK(pqCreateWeaverDX11(instance, &info, &weaver) == 0 && weaver != nullptr, "weaver");
	// The scene's 4 × 2 RGBA8 texture is the weaver's input.
	CHILD_CHECK(pqWeaverSetInputTextureDX11(weaver, scene.srv, 4, 2, DXGI_FORMAT_R8G8B8A8_UNORM) == 0, "input");
	CHILD_CHECK(pqWeaverWeave(weaver, nullptr) == 0, "weave");
	const int pixels = scene.interleaved_pixels();
	// All 16 pixels the scene counts must show the column interleave.
	CHILD_CHECK(pixels == 16, "%d of 16 pixels are the column interleave's", pixels);
	pqDestroyWeaver(weaver);
}

int
child_standin_services()
{
	child_service svc;
	pq_instance instance = nullptr;
	CHILD_CHECK(kelvra_pq_v2_create_instance(2.0, &instance), "instance");
	if (instance == nullptr) {
		return g_failures;
	}
	int tag = 0;
	const pq_simple_create_info tracker_info = {PQ_TYPE_EYE_TRACKER_CREATE_INFO, nullptr, {0, 0}};
	pq_eye_tracker tracker = nullptr;
	CHILD_CHECK(pqCreateEyeTracker(instance, &tracker_info, &tracker) == 0, "tracker");
	// The callback gets &tag as its user data; removal below passes the same function and pointer.
	CHILD_CHECK(pqEyeTrackerAddCallback(tracker, on_sample, &tag) == 0, "tracker callback");
	// Three samples within 3 s show that the callback thread delivers repeatedly.
	CHILD_CHECK(wait_for([] { return g_samples >= 3; }, 3000), "samples arrive");
	// The script's eyes_mm [-30, 1, 600, 32, 1, 600] gives the left eye x −30, and the right eye x
	// 32 and z 600.
	CHILD_CHECK(g_last_sample.left[0] == -30.0 && g_last_sample.right[0] == 32.0 && g_last_sample.right[2] == 600.0,
	            "scripted eyes");
	pq_eye_prediction p = {};
	// A prediction carries the time it was asked for, 12345, and the script's y of 1.
	CHILD_CHECK(pqEyeTrackerPredict(tracker, 12345, &p) == 0 && p.time_us == 12345 && p.left[1] == 1.0,
	            "prediction at the asked time");
	CHILD_CHECK(pqEyeTrackerRemoveCallback(tracker, on_sample, &tag) == 0, "remove");
	const int after_removal = g_samples;
	// 100 ms with no callback shows that the removal took effect.
	Sleep(100);
	CHILD_CHECK(g_samples == after_removal, "a callback after its removal");
	pqDestroyEyeTracker(tracker);

	const pq_simple_create_info monitor_info = {PQ_TYPE_SYSTEM_MONITOR_CREATE_INFO, nullptr, {0, 0}};
	pq_system_monitor monitor = nullptr;
	CHILD_CHECK(pqCreateSystemMonitor(instance, &monitor_info, &monitor) == 0, "monitor");
	CHILD_CHECK(pqSystemMonitorAddCallback(monitor, on_event, &tag) == 0, "monitor callback");
	// The control export of the loaded runtime, which posts events to monitors.
	auto post = reinterpret_cast<PFN_hvn_pq_standin_post_system_event>(reinterpret_cast<void *>(
	    GetProcAddress(GetModuleHandleA("KelvraPQ_runtime.dll"), "hvn_pq_standin_post_system_event")));
	CHILD_CHECK(post != nullptr, "control export");
	if (post != nullptr) {
		post(PQ_SYSTEM_EVENT_USER_FOUND);
		post(PQ_SYSTEM_EVENT_USER_LOST);
		// A type that is neither found nor lost, so it sets bit 4.
		post(3);
		// All three bits, 1 | 2 | 4 = 7, within 2 s.
		CHILD_CHECK(wait_for([] { return g_event_bits == 7; }, 2000), "events delivered: %d", g_event_bits.load());
	}
	pqSystemMonitorRemoveCallback(monitor, on_event, &tag);
	pqDestroySystemMonitor(monitor);

	check_d3d11_interleave(instance);
	pqDestroyInstance(instance);
	return g_failures;
}

// The Vulkan weaver library the process chooses; prints whether one was.
int
child_vk_backend()
{
	// Prints whether any backend was chosen; the test reads the choice from the output lines, and
	// the child returns 0 regardless.
	const kelvra_vk_weaver_backend *b = kelvra_vk_weaver_backend_get();
	printf("backend=%d\n", b != nullptr ? 1 : 0);
	return 0;
}

// The names run_child is called with below, each mapped to the function the child runs.
const std::vector<hvn_test::child_scenario> scenarios = {
    {"create_instance", child_create_instance},
    {"vk_backend", child_vk_backend},
    {"stubs", child_stubs},
    {"api", child_api},
    {"clock", child_clock},
    {"probe", child_probe},
    {"claims", child_claims},
    {"display_info_unidentified", child_display_info_unidentified},
    {"ready_budget", child_ready_budget},
    {"ready_invalid_budget", child_ready_invalid_budget},
    {"late_identification", child_late_identification},
    {"identity", child_identity},
    {"files_match", child_files_match},
    {"files_match_identity", child_files_match_identity},
    {"v1_exception", child_v1_exception},
    {"watcher_holds_module", child_watcher_holds_module},
    {"standin_services", child_standin_services},
};

// Registry values the loader reads, set for one case and removed after.
struct registered_runtime_path
{
	explicit registered_runtime_path(const std::wstring &value)
	{
		HKEY key = nullptr;
		// Opened or created with write access under HKEY_LOCAL_MACHINE; if that fails, nothing is
		// registered.
		if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KELVRA_PQ_RUNTIME_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
		                    nullptr) == ERROR_SUCCESS) {
			// The size counts the terminating null along with the characters.
			RegSetValueExW(key, KELVRA_PQ_RUNTIME_VALUE, 0, REG_SZ, (const BYTE *)value.c_str(),
			               (DWORD)((value.size() + 1) * sizeof(wchar_t)));
			RegCloseKey(key);
		}
	}
	// The whole key goes with the object, so each case starts unregistered.
	~registered_runtime_path() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, KELVRA_PQ_RUNTIME_KEY); }
};

} // namespace

int
main(int argc, char **argv)
{
	// The scenario table goes to test_main with the arguments.
	return hvn_test::test_main(argc, argv, scenarios);
}

/*
 *
 * The cases.
 *
 */

TEST(KelvraPqLoader, WhereTheRuntimeComesFrom)
{
	// Scripts that make the runtime refuse the version negotiation and the dispatch table; the
	// third empties the listed slots.
	script_file refuse_version(R"({"negotiate": -11})");
	script_file refuse_table(R"({"dispatch": -2})");
	script_file no_vulkan(R"({"slots": {"67": "empty", "68": "empty", "69": "empty", "70": "empty", "71": "empty",
	                         "72": "empty", "79": "empty"}})");
	// The runtime in the folder pq_standin_folder names.
	const std::string path_a = pq_standin_folder() + "\\KelvraPQ_runtime.dll";
	const struct
	{
		const char *label;
		env_changes env;
		const wchar_t *registered; // RuntimePath, or null for none
		// Fragments that must appear in the child's output, then ones that must not.
		std::vector<std::string> present;
		std::vector<std::string> absent;
	} cases[] = {
	    {"PQ_RUNTIME_PATH names a missing file: nothing else is tried",
	     {{"PQ_RUNTIME_PATH", pq_standin_folder() + "\\missing\\KelvraPQ_runtime.dll"}, {"HVN_T_SERVICE", "1"}},
	     L"", // filled with the stand-in below
	     {"create=-4 loaded=0", "could not be loaded", "- no other location is tried"},
	     {"PQ runtime loaded from"}},
	    {"a bare PQ_RUNTIME_PATH is refused even where the search path would find it",
	     {{"PQ_RUNTIME_PATH", "KelvraPQ_runtime.dll"}, {"PATH", pq_standin_folder() + ";" + env("PATH")},
	      {"HVN_T_SERVICE", "1"}},
	     nullptr,
	     {"create=-4 loaded=0", "PQ_RUNTIME_PATH: refusing to load 'KelvraPQ_runtime.dll' - not an absolute path"},
	     {}},
	    {"a relative RuntimePath is refused",
	     {{"PATH", pq_standin_folder() + ";" + env("PATH")}, {"HVN_T_SERVICE", "1"}},
	     L"parallume_standin\\KelvraPQ_runtime.dll",
	     {"create=-4 loaded=0", "PQ runtime RuntimePath: refusing to load 'parallume_standin\\KelvraPQ_runtime.dll'"},
	     {}},
	    // Its Vulkan weaver is there and refuses a record without a device.
	    {"the registered runtime", {{"HVN_T_SERVICE", "1"}}, L"", {"create=0 loaded=1", "vulkan=-1 initialize=0"}, {}},
	    {"the registered runtime without its service", {}, L"", {"create=-4 loaded=1"}, {}},
	    {"a library without the exports",
	     {{"PQ_RUNTIME_PATH", pq_standin_folder() + "\\TrovaneWeaving.dll"}, {"HVN_T_SERVICE", "1"}},
	     nullptr,
	     {"create=-4 loaded=0", "lacks pqNegotiateVersion - not used"},
	     {}},
	    {"a refused version",
	     {{"PQ_RUNTIME_PATH", path_a}, {"HVN_PQ_STANDIN_SCRIPT", refuse_version.path}, {"HVN_T_SERVICE", "1"}},
	     nullptr,
	     {"create=-4 loaded=0", "refused interface version 1.0.0 (-11) - not used"},
	     {}},
	    {"a refused table",
	     {{"PQ_RUNTIME_PATH", path_a}, {"HVN_PQ_STANDIN_SCRIPT", refuse_table.path}, {"HVN_T_SERVICE", "1"}},
	     nullptr,
	     {"create=-4 loaded=0", "refused its dispatch table (-2) - not used"},
	     {}},
	    {"no Vulkan weaver in the table, instances still work",
	     {{"PQ_RUNTIME_PATH", path_a}, {"HVN_PQ_STANDIN_SCRIPT", no_vulkan.path}, {"HVN_T_SERVICE", "1"}},
	     nullptr,
	     {"create=0 loaded=1", "vulkan=-10 initialize=0"},
	     {}},
	};
	const std::wstring standin_path = hvn_test::widen(path_a);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		std::unique_ptr<registered_runtime_path> reg;
		if (c.registered != nullptr) {
			// An empty registered string is replaced by the runtime's absolute path.
			reg = std::make_unique<registered_runtime_path>(c.registered[0] != L'\0' ? std::wstring(c.registered)
			                                                                         : standin_path);
		}
		env_changes e = c.env;
		// PQ_RUNTIME_PATH is removed unless the case sets it, so the parent's value never reaches
		// the child.
		if (e.find("PQ_RUNTIME_PATH") == e.end()) {
			e["PQ_RUNTIME_PATH"] = std::nullopt;
		}
		const child_result r = run_child("create_instance", e);
		expect_child_ok(r);
		expect_lines(r, c.present, c.absent);
	}
}

TEST(KelvraPqLoader, StubAnswers)
{
	// Three emptied slots, so the stubs' answers for empty slots are seen with a runtime loaded.
	script_file empty_slots(R"({"slots": {"14": "empty", "40": "empty", "88": "empty"}})");
	const child_result r = run_child("stubs", {{"PQ_RUNTIME_PATH", pq_standin_folder() + "\\KelvraPQ_runtime.dll"},
	                                           {"HVN_PQ_STANDIN_SCRIPT", empty_slots.path},
	                                           {"HVN_T_SERVICE", "1"}});
	expect_child_ok(r);
}

TEST(KelvraPqApi, InterfaceChoice)
{
	const std::string runtime = pq_standin_folder() + "\\KelvraPQ_runtime.dll";
	const std::string missing = pq_standin_folder() + "\\missing.dll";
	const struct
	{
		const char *label;
		env_changes env;
		std::vector<std::string> present;
	} cases[] = {
	    {"v2 forced without a runtime",
	     {{"HVN_KELVRA_PQ_API", " V2\t"}, {"PQ_RUNTIME_PATH", missing}},
	     {"api=0 reason=HVN_KELVRA_PQ_API=v2 FORCED BUT UNAVAILABLE (pqCreateInstance failed (-4)) - using v1",
	      "PQ API: v2 was forced but is unusable (pqCreateInstance failed (-4)). Falling back to v1 - any A/B result "
	      "from this run is NOT a v2 result.",
	      "PQ API: using v1 (legacy C++) - HVN_KELVRA_PQ_API=v2 FORCED BUT UNAVAILABLE"}},
	    {"v2 forced with the runtime",
	     {{"HVN_KELVRA_PQ_API", "v2"}, {"PQ_RUNTIME_PATH", runtime}, {"HVN_T_SERVICE", "1"}},
	     {"api=1 reason=HVN_KELVRA_PQ_API=v2 (forced), runtime 1.38.0-standin"}},
	    {"an unknown value resolves automatically",
	     {{"HVN_KELVRA_PQ_API", "v3"}, {"PQ_RUNTIME_PATH", runtime}, {"HVN_T_SERVICE", "1"}},
	     {"PQ API: HVN_KELVRA_PQ_API='v3' unrecognised (want v1|v2|auto) - resolving automatically",
	      "api=1 reason=v2 runtime available (1.38.0-standin)", "PQ API: using v2 (C99) - v2 runtime available"}},
	    {"automatic without a runtime",
	     {{"HVN_KELVRA_PQ_API", std::nullopt}, {"PQ_RUNTIME_PATH", missing}},
	     {"api=0 reason=v2 runtime unavailable (pqCreateInstance failed (-4)) - PQ Platform predates the C99 API"}},
	    {"v1 forced", {{"HVN_KELVRA_PQ_API", "V1"}, {"PQ_RUNTIME_PATH", runtime}, {"HVN_T_SERVICE", "1"}},
	     {"api=0 reason=HVN_KELVRA_PQ_API=v1 (forced)"}},
	};
	// " V2\t" and "V1" are read as v2 and v1, so surrounding blanks and letter case do not matter;
	// "v3" falls back to the automatic choice.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		const child_result r = run_child("api", c.env);
		expect_child_ok(r);
		expect_lines(r, c.present);
	}
}

TEST(KelvraPqApi, ClockGateOnTheRuntimesClock)
{
	script_file ours(R"({"time_offset_us": 0})");
	// An offset of 10,000,000 µs moves the runtime's clock away from ours, and the gate refuses
	// it; an offset of 0 passes.
	script_file foreign(R"({"time_offset_us": 10000000})");
	const std::string runtime = pq_standin_folder() + "\\KelvraPQ_runtime.dll";
	const struct
	{
		const script_file *script;
		const char *result;
		const char *line;
	} cases[] = {{&ours, "gate=1", "Kelvra VK target time: clock gate OK"},
	             {&foreign, "gate=0", "Kelvra VK target time: pqGetTimeUs is NOT our clock"}};
	for (const auto &c : cases) {
		const child_result r = run_child(
	        "clock", {{"PQ_RUNTIME_PATH", runtime}, {"HVN_PQ_STANDIN_SCRIPT", c.script->path}, {"HVN_T_SERVICE", "1"}});
		expect_child_ok(r);
		expect_lines(r, {c.result, c.line});
	}
}

TEST(KelvraPlugin, ProbeDecisions)
{
	const struct
	{
		const char *label;
		const char *sdk, *service, *panel;
		const char *result;
		std::vector<std::string> present;
		std::vector<std::string> absent;
	} cases[] = {
	    {"nothing installed", "0", nullptr, "1", "probe=-17", {"kelvra_plugin: probe declined — sdk=0 service=0"}, {}},
	    {"the block without the SDK", "0", "1", "1", "probe=-17", {"kelvra_plugin: probe declined — sdk=0 service=0"}, {}},
	    {"the SDK without its service", "1", nullptr, "1", "probe=-17",
	     {"kelvra_plugin: probe declined — sdk=1 service=0", "EDID probe: PQ SDK installed but PQService not running"},
	     {}},
	    {"a known panel", "1", "1", "1", "probe=0", {}, {"kelvra_plugin:"}},
	    {"an unknown panel the runtime confirms", "1", "1", "0", "probe=0",
	     {"kelvra_plugin: EDID table miss with PQ present — deferring to PQ runtime probe (table is stale relative "
	      "to PQ's product-code registry)",
	      "kelvra_plugin: PQ runtime confirms an active PQ display — binding"},
	     {"probe declined"}},
	    {"an unknown panel the runtime has not identified", "1", "0", "0", "probe=-17",
	     {"deferring to PQ runtime probe",
	      "kelvra_plugin: probe declined — no PQ display (hw=0 sdk=1 service=1)"},
	     {"binding"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// A 0.5 s readiness budget keeps each case short; PQ_RUNTIME_PATH is removed so the
		// parent's value cannot reach the child.
		env_changes e = {{"HVN_T_SDK", c.sdk}, {"HVN_T_PANEL", c.panel}, {"HVN_KELVRA_PQ_READY_TIMEOUT_S", "0.5"},
		                 {"PQ_RUNTIME_PATH", std::nullopt}};
		// Unset when the row has none, so no service runs in the child.
		e["HVN_T_SERVICE"] = c.service != nullptr ? std::optional<std::string>(c.service) : std::nullopt;
		const child_result r = run_child("probe", e);
		expect_child_ok(r);
		std::vector<std::string> present = c.present;
		// The result is matched together with the context label printed beside it.
		present.push_back(std::string(c.result) + " context=");
		expect_lines(r, present, c.absent);
		// Every case expects the probe to leave the context null.
		EXPECT_NE(r.out.find("context=0000000000000000"), std::string::npos) << r.out;
	}
}

TEST(KelvraPlugin, MonitorClaims)
{
	// KVB_LOG is set to info, since the steps look for lines at that level.
	const child_result r = run_child("claims", {{"PQ_RUNTIME_PATH", std::nullopt}, {"KVB_LOG", "info"}});
	expect_child_ok(r);
}

TEST(KelvraPlugin, DisplayInfoBeforeThePanelIsIdentified)
{
	const child_result r = run_child("display_info_unidentified", {{"HVN_KELVRA_PQ_READY_TIMEOUT_S", "0"}});
	expect_child_ok(r);
}

TEST(KelvraReady, Budgets)
{
	{
		SCOPED_TRACE("0: the first wait expires at once and starts the watcher");
		const child_result r = run_child("ready_budget", {{"HVN_KELVRA_PQ_READY_TIMEOUT_S", "0"}});
		expect_child_ok(r);
		expect_lines(r, {"first=0", "second=0", "watcher=1", "after_shutdown_watcher=0",
		                 "Kelvra PQ readiness budget (0.0 s) expired with the panel unidentified"},
		             {"waiting up to"});
		unsigned long long first_ms = 0, second_ms = 0;
		const size_t at = r.out.find("first_ms=");
		ASSERT_NE(at, std::string::npos);
		sscanf(r.out.c_str() + at, "first_ms=%llu", &first_ms);
		sscanf(r.out.c_str() + r.out.find("second_ms="), "second_ms=%llu", &second_ms);
		// The first wait, with a 0 budget, must come back within a second, and the second within
		// 100 ms.
		EXPECT_LT(first_ms, 1000u);
		EXPECT_LT(second_ms, 100u) << "a later wait does not sleep";
	}
	const struct
	{
		const char *value;
		const char *line;
	} invalid[] = {
	    {"-1", "HVN_KELVRA_PQ_READY_TIMEOUT_S='-1' is not a non-negative number — using the 20 s default"},
	    {"abc", "HVN_KELVRA_PQ_READY_TIMEOUT_S='abc' is not a non-negative number — using the 20 s default"},
	    {nullptr, nullptr},
	};
	for (const auto &c : invalid) {
		SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
		const child_result r = run_child(
		    "ready_invalid_budget",
		    {{"HVN_KELVRA_PQ_READY_TIMEOUT_S", c.value != nullptr ? std::optional<std::string>(c.value) : std::nullopt}});
		expect_child_ok(r);
		std::vector<std::string> lines = {"waiting up to 20.0 s (HVN_KELVRA_PQ_READY_TIMEOUT_S)"};
		if (c.line != nullptr) {
			lines.push_back(c.line);
		}
		expect_lines(r, lines, c.line == nullptr ? std::vector<std::string>{"is not a non-negative number"}
		                                         : std::vector<std::string>{});
		double clamp = 0.0;
		const size_t at = r.out.find("clamp=");
		ASSERT_NE(at, std::string::npos) << r.out;
		sscanf(r.out.c_str() + at, "clamp=%lf", &clamp);
		// Above 18 and at most 20: what remains of the 20 s default after the wait began.
		EXPECT_GT(clamp, 18.0);
		EXPECT_LE(clamp, 20.0);
	}
}

TEST(KelvraReady, LateIdentificationUpdatesTheHeadDeviceInPlace)
{
	// The panel count is delayed by 2500 ms against a 0.5 s budget, so identification comes after
	// expiry; the rect, size, view and viewing options give the geometry the child checks.
	const child_result r = run_child("late_identification",
	                                 {{"HVN_KELVRA_PQ_READY_TIMEOUT_S", "0.5"},
	                                  {"PQ_RUNTIME_PATH", std::nullopt},
	                                  {"HVN_T_SERVICE", "1"},
	                                  {"HVN_T_SERVICE_ARGS", "--count-delay-ms 2500 --rect 100,0,2660,1440 "
	                                                         "--size-cm 59.6,33.5 --view 1280,360 --viewing-mm 0,0,700"}});
	expect_child_ok(r);
}

TEST(KelvraReady, BackendIdentity)
{
	const child_result r = run_child("identity", {{"PQ_RUNTIME_PATH", pq_standin_folder() + "\\KelvraPQ_runtime.dll"}});
	expect_child_ok(r);
}

TEST(KelvraReady, LoadedSdkLibrariesAgainstTheirFiles)
{
	const child_result r = run_child("files_match");
	expect_child_ok(r);
}

TEST(KelvraReady, ServiceRestartRecomputesFilesMatch)
{
	struct row
	{
		const char *restart;
		const char *what;
	};
	// With HVN_T_RESTART "1" the child restarts the service; with "0" it keeps the same one.
	for (const row &c : {row{"1", "restarted service: computed again at once"},
	                     row{"0", "same service: the cached answer"}}) {
		SCOPED_TRACE(c.what);
		const child_result r = run_child("files_match_identity", {{"HVN_T_RESTART", c.restart}});
		expect_child_ok(r);
	}
}

TEST(KelvraPqV1, ExceptionsCrossTheSdkBoundaryByType)
{
	const child_result r = run_child(
	    "v1_exception", {{"PQ_RUNTIME_PATH", pq_standin_folder() + "\\KelvraPQ_runtime.dll"},
	                     {"HVN_T_SERVICE_ARGS", ""}});
	expect_child_ok(r);
}

TEST(KelvraPlugin, ItsThreadsHoldTheModule)
{
	// A 0 budget, so the first display-info call starts the watcher.
	const child_result r = run_child("watcher_holds_module", {{"HVN_KELVRA_PQ_READY_TIMEOUT_S", "0"}});
	expect_child_ok(r);
}

TEST(KelvraPqStandin, TrackerMonitorAndD3D11Weaver)
{
	// Both eyes' positions in millimetres, left then right.
	script_file eyes(R"({"eyes_mm": [-30, 1, 600, 32, 1, 600]})");
	const child_result r = run_child("standin_services", {{"PQ_RUNTIME_PATH", pq_standin_folder() + "\\KelvraPQ_runtime.dll"},
	                                                      {"HVN_PQ_STANDIN_SCRIPT", eyes.path},
	                                                      {"HVN_T_SERVICE", "1"}});
	expect_child_ok(r);
}

/*
 *
 * The Vulkan weaver library's choice.
 *
 */

TEST(KelvraVkWeaverLibrary, TheWeavingCoreEmitsThePixelStampFrom136)
{
	struct row
	{
		uint32_t major, minor;
		bool emits;
	};
	// Only major and minor decide: 1.35 and 0.99 lack the stamp, while 1.36, 1.37 and 2.0 have it.
	const row rows[] = {{1, 35, false}, {1, 36, true}, {1, 37, true}, {2, 0, true}, {0, 99, false}};
	for (const row &r : rows) {
		// Major at bit 48, minor at bit 32 and 4 in the low bits; for example, 1.36 is (1 << 48) |
		// (36 << 32) | 4.
		const uint64_t version = (uint64_t)r.major << 48 | (uint64_t)r.minor << 32 | 4;
		EXPECT_EQ(kelvra_vk_core_emits_pixel_stamp(version), r.emits) << r.major << "." << r.minor;
	}
}

// Only absolute paths: an override must name one, and the maker's files are
// looked for in System32 and beside the registered runtime, never on the
// search path, where a planted copy could be picked up.
TEST(KelvraVkWeaverLibrary, WhereTheLibraryMayComeFrom)
{
	const std::string folder = pq_standin_folder();
	const std::wstring runtime = hvn_test::widen(folder + "\\KelvraPQ_runtime.dll");
	const std::wstring runtime_1_35 = hvn_test::widen(folder + "\\v1_35\\KelvraPQ_runtime.dll");
	const std::string with_standin_path = folder + ";" + env("PATH");
	// The test build puts both weaver builds beside the plug-in: what the
	// environment names elsewhere is refused, and the choice falls through to
	// the plug-in's own folder. The bundled weaver's SDK imports come from the
	// registered runtime's folder: without a registration, an SDK on the
	// search path does not make it load.
	const std::string bundled = "' (bundled ";
	const std::string from_standin = "from '" + folder;
	struct row
	{
		const char *label;
		env_changes env;
		// The registered runtime path for the case, or null for none.
		const std::wstring *registered;
		std::vector<std::string> present;
		std::vector<std::string> absent;
	};
	const std::vector<row> cases = {
	    {"a relative override is refused",
	     {{"KELVRA_VK_WEAVER_DLL", "TrovaneWeaving.dll"}, {"PATH", with_standin_path}},
	     &runtime,
	     {"PQ VK weaver: KELVRA_VK_WEAVER_DLL='TrovaneWeaving.dll' is not an absolute path - refused",
	      "KELVRA_VK_WEAVER_DLL='TrovaneWeaving.dll' unusable - falling through", bundled, "backend=1"},
	     {"LoadLibraryExW", from_standin}},
	    {"an override without the creator export",
	     {{"KELVRA_VK_WEAVER_DLL", folder + "\\TrovaneWeaving.dll"}},
	     &runtime,
	     {"has no CreateVulkanWeaver export - skipping", "unusable - falling through", bundled, "backend=1"},
	     {}},
	    {"weaving core 1.36 beside the registered runtime",
	     {},
	     &runtime,
	     {"PQ VK weaver: TrovaneWeaving 1.36 -> core EMITS the pixel stamp", bundled, "backend=1"},
	     {"LoadLibraryExW"}},
	    {"weaving core 1.35 beside the registered runtime",
	     {},
	     &runtime_1_35,
	     {"PQ VK weaver: TrovaneWeaving 1.35 -> core predates the pixel stamp", "backend=0"},
	     {}},
	    {"a weaving core and SDK on the search path only are not used",
	     {{"PATH", with_standin_path}},
	     nullptr,
	     {"PQ VK weaver: TrovaneWeaving.dll not on PATH - assuming pre-stamp core",
	      "PQ VK weaver: no usable weaver found - Vulkan weaving unavailable", "backend=0"},
	     {"-> core", from_standin, bundled}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		std::unique_ptr<registered_runtime_path> reg;
		if (c.registered != nullptr) {
			// Registered for this case only; the object removes the key when the iteration ends.
			reg = std::make_unique<registered_runtime_path>(*c.registered);
		}
		const child_result r = run_child("vk_backend", c.env);
		expect_child_ok(r);
		expect_lines(r, c.present, c.absent);
	}
}
