// The prober: builder selection and its report, the device-list lock, the
// discovery operations kept for form, and the configuration-driven cases
// (each in a fresh process, since the options are read once).
#include "p_prober.h"

#include "child_process.h"
#include "log_capture.h"
#include "u_device.h"
#include "u_system_devices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

/*
 * Scripted builders: their estimate comes from a table, open_system records
 * the call and makes a small device set.
 */

struct scripted_estimate
{
	// Read by estimate into out->certain.head; the prober prefers a builder with this set over any
	// builder that only has maybe_head.
	bool certain_head;
	// Consulted by the prober only when no builder reports certain_head, as the "maybe when none
	// is certain" case shows.
	bool maybe_head;
	// Compared only among builders in the same tier, certain or maybe; ties keep the earlier
	// builder in kBuilders order.
	int32_t priority;
	// Any value other than KVB_SUCCESS makes open_system return it before creating devices; the
	// tables use 0 for every case that expects a successful open.
	kvb_result open_result;
};

// Indexed by each builder's slot (0 to 2), so every test that can reach estimate or open_system
// must first assign three entries here.
std::vector<scripted_estimate> g_estimates;
// Identifiers of every builder whose open_system ran, in call order, failed opens included;
// SelectionTable clears it for each case.
std::vector<std::string> g_opened;

// base must stay the first member, since estimate and open_system cast the kvb_builder pointer
// they receive back to scripted_builder to read slot.
struct scripted_builder
{
	kvb_builder base;
	// Which row of g_estimates, kIds and kNames this builder uses; set once by make_builder.
	size_t slot;
};

const char *const kIds[] = {"first", "second", "third"};
const char *const kNames[] = {"First builder", "Second builder", "Third builder"};

void
destroy_device(kvb_device *xdev)
{
	u_device_free(xdev);
}

kvb_result
estimate(kvb_builder *xb, cJSON *, kvb_prober *, kvb_builder_estimate *out)
{
	// The cast is valid only for builders made by make_builder, where base sits at offset zero.
	const scripted_estimate &e = g_estimates[reinterpret_cast<scripted_builder *>(xb)->slot];
	out->certain.head = e.certain_head;
	out->maybe.head = e.maybe_head;
	out->priority = e.priority;
	return KVB_SUCCESS;
}

kvb_result
open_system(kvb_builder *xb, cJSON *, kvb_prober *, kvb_session_event_sink *, kvb_system_devices **out_xsysd,
            kvb_space_overseer **out_xso)
{
	const size_t slot = reinterpret_cast<scripted_builder *>(xb)->slot;
	// Recorded before open_result is checked, so a builder whose open fails still shows up as
	// opened exactly once.
	g_opened.push_back(xb->identifier);
	if (g_estimates[slot].open_result != KVB_SUCCESS) {
		return g_estimates[slot].open_result;
	}
	u_system_devices_static *usysds = u_system_devices_static_allocate();
	// Only the head gets U_DEVICE_ALLOC_HMD; ReportText's head role line lists this device with
	// its origin.
	kvb_device *head = u_device_allocate(U_DEVICE_ALLOC_HMD | U_DEVICE_ALLOC_TRACKING_NONE, sizeof(kvb_device), 0, 0);
	snprintf(head->str, sizeof(head->str), "Scripted head");
	snprintf(head->tracking_origin->name, sizeof(head->tracking_origin->name), "Scripted origin");
	head->device_type = KVB_DEVICE_TYPE_HMD;
	head->destroy = destroy_device;
	kvb_device *right = u_device_allocate(U_DEVICE_ALLOC_TRACKING_NONE, sizeof(kvb_device), 0, 0);
	snprintf(right->str, sizeof(right->str), "Scripted right");
	snprintf(right->tracking_origin->name, sizeof(right->tracking_origin->name), "Hand origin");
	right->device_type = KVB_DEVICE_TYPE_RIGHT_HAND_CONTROLLER;
	right->destroy = destroy_device;
	// Slot order sets the "Got devices" listing: index 0 is the head, index 1 the right
	// controller.
	usysds->base.xdevs[0] = head;
	usysds->base.xdevs[1] = right;
	usysds->base.xdev_count = 2;
	usysds->base.static_roles.head = head;
	u_system_devices_static_finalize(usysds, nullptr, right, nullptr);
	*out_xsysd = &usysds->base;
	*out_xso = nullptr;
	return KVB_SUCCESS;
}

void
destroy_builder(kvb_builder *xb)
{
	free(xb);
}

// One instantiation per slot; calloc zeroes every callback not set below, so a builder offers only
// estimate, open and destroy.
template <size_t N>
kvb_builder *
make_builder()
{
	auto *b = static_cast<scripted_builder *>(calloc(1, sizeof(scripted_builder)));
	b->slot = N;
	b->base.identifier = kIds[N];
	b->base.name = kNames[N];
	b->base.estimate_system = estimate;
	b->base.open_system = open_system;
	b->base.destroy = destroy_builder;
	return &b->base;
}

// Null-terminated list of the three builders; its order decides which builder wins a priority tie.
const kvb_builder_create_func kBuilders[] = {make_builder<0>, make_builder<1>, make_builder<2>, nullptr};
// Holds only its terminating entry, so the prober has no match entries and BuilderLookup expects
// entry_count 0.
kvb_prober_entry kNoEntries[] = {{0, 0, nullptr, nullptr, nullptr}};
kvb_prober_entry *const kEntryArrays[] = {kNoEntries, nullptr};
const kvb_auto_prober_create_func kNoAutoProbers[] = {nullptr};
// Builders, match entries and an empty auto-prober list; the conflict scenario swaps in
// kConflictArrays for the entries.
kvb_prober_entry_lists kLists = {kBuilders, kEntryArrays, kNoAutoProbers, nullptr};

// Gives each test or case its own prober, created in the constructor and destroyed in the
// destructor even when an assertion returns early.
struct prober_guard
{
	kvb_prober *xp = nullptr;
	prober_guard() { EXPECT_EQ(p_prober_create(&xp, &kLists), KVB_SUCCESS); }
	~prober_guard() { kvb_prober_destroy(&xp); }
};

// Returns the first captured line that starts with "Creating system:" (rfind at position 0 only
// matches a prefix), or an empty string, on which every find in the tests fails.
std::string
report_of(const log_capture &logs)
{
	for (const std::string &l : logs.lines()) {
		if (l.rfind("Creating system:", 0) == 0) {
			return l;
		}
	}
	return "";
}

// Each row gives three estimates and the builder expected to open. In the first row, first has
// maybe with priority 100 and second has certain with priority -20, so second is opened because
// certainty outranks priority.
TEST(prober, SelectionTable)
{
	struct
	{
		const char *label;
		std::vector<scripted_estimate> estimates;
		const char *opened; // null: none
		const char *line;   // in the report
		kvb_result result;
	} cases[] = {
	    {"certain beats maybe whatever the priority",
	     {{false, true, 100, 0}, {true, false, -20, 0}, {false, true, 50, 0}}, "second",
	     "\n\tSelected second (priority -20) because it was certain it could create a head", KVB_SUCCESS},
	    {"the greatest priority among the certain", {{true, false, -20, 0}, {true, false, -10, 0}, {false, false, 0, 0}},
	     "second", "\n\tSelected second (priority -10) because it was certain it could create a head", KVB_SUCCESS},
	    {"ties keep the earlier builder", {{true, false, -20, 0}, {true, false, -20, 0}, {false, false, 0, 0}},
	     "first", "\n\tSelected first (priority -20) because it was certain it could create a head", KVB_SUCCESS},
	    {"maybe when none is certain", {{false, true, -19, 0}, {false, false, 0, 0}, {false, true, -19, 0}}, "first",
	     "\n\tNo builder was certain that it could create a head device\n\tSelected first (priority -19) because it "
	     "maybe could create a head",
	     KVB_SUCCESS},
	    {"nothing can make a head", {{false, false, 0, 0}, {false, false, 0, 0}, {false, false, 0, 0}}, nullptr,
	     "\n\tNo builder could maybe create a head device\n\tNo builder can be used to create a head device\n\tResult: "
	     "KVB_ERROR_DEVICE_CREATION_FAILED",
	     KVB_ERROR_DEVICE_CREATION_FAILED},
	    {"an open failure is returned unchanged", {{true, false, 0, -22}, {false, false, 0, 0}, {false, false, 0, 0}},
	     "first", "\n\tUsing builder first: First builder\n\tResult: KVB_ERROR_DEVICE_CREATION_FAILED",
	     KVB_ERROR_DEVICE_CREATION_FAILED},
	};
	// Every case resets both globals and builds a fresh prober and log capture, so no selection or
	// log line carries over from the case before.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		g_estimates = c.estimates;
		g_opened.clear();
		prober_guard p;
		log_capture logs;
		kvb_system_devices *xsysd = nullptr;
		kvb_space_overseer *xso = nullptr;
		// A null configuration pointer is passed, so selection rests on estimates alone.
		EXPECT_EQ(kvb_prober_create_system(p.xp, nullptr, &xsysd, &xso), c.result);
		if (c.opened != nullptr) {
			// Exactly one open is expected even in the failure row: a failed open is returned, and
			// no other builder is tried.
			ASSERT_EQ(g_opened.size(), 1u);
			EXPECT_EQ(g_opened[0], c.opened);
		} else {
			EXPECT_TRUE(g_opened.empty());
		}
		const std::string report = report_of(logs);
		EXPECT_NE(report.find(c.line), std::string::npos) << report;
		// A device set must come back exactly when the call succeeds.
		EXPECT_EQ(xsysd != nullptr, c.result == KVB_SUCCESS);
		kvb_system_devices_destroy(&xsysd);
	}
}

TEST(prober, ReportText)
{
	// Only second is certain (priority -10), so it is selected; third's maybe never counts, and
	// the expected report follows from that choice.
	g_estimates = {{false, false, 0, 0}, {true, false, -10, 0}, {false, true, 0, 0}};
	prober_guard p;
	log_capture logs;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	ASSERT_EQ(kvb_prober_create_system(p.xp, nullptr, &xsysd, &xso), KVB_SUCCESS);
	EXPECT_EQ(report_of(logs),
	          "Creating system:"
	          "\n\tBuilders:"
	          "\n\t\tfirst: First builder"
	          "\n\t\tsecond: Second builder"
	          "\n\t\tthird: Third builder"
	          "\n\tNo builder selected in config (or wasn't compiled in)"
	          "\n\tSelected second (priority -10) because it was certain it could create a head"
	          "\n\tUsing builder second: Second builder"
	          "\n\tGot devices:"
	          "\n\t\t0: Scripted head"
	          "\n\t\t1: Scripted right"
	          "\n\tIn roles:"
	          "\n\t\thead: Scripted head (Scripted origin), view count: 2"
	          "\n\t\teyes: <none> (<none>)"
	          "\n\t\tface: <none> (<none>)"
	          "\n\t\tleft: <none> (<none>)"
	          "\n\t\tright: Scripted right (Hand origin)"
	          "\n\t\tgamepad: <none> (<none>)"
	          "\n\t\thand_tracking.unobstructed.left: <none> (<none>)"
	          "\n\t\thand_tracking.unobstructed.right: <none> (<none>)"
	          "\n\t\thand_tracking.conforming.left: <none> (<none>)"
	          "\n\t\thand_tracking.conforming.right: <none> (<none>)"
	          "\n\tResult: KVB_SUCCESS");
	kvb_system_devices_destroy(&xsysd);
}

// All three builders estimate nothing, since only lookup and listing are tested here.
TEST(prober, BuilderLookup)
{
	g_estimates = {{false, false, 0, 0}, {false, false, 0, 0}, {false, false, 0, 0}};
	prober_guard p;
	log_capture logs;
	EXPECT_NE(p_prober_find_builder(p.xp, "second"), nullptr);
	// An unknown identifier returns null and logs one line listing all three supported builders.
	EXPECT_EQ(p_prober_find_builder(p.xp, "remote"), nullptr);
	EXPECT_EQ(logs.count("Could not find builder with identifier 'remote' among 3 supported builders:"
	                     "\n\tfirst: First builder\n\tsecond: Second builder\n\tthird: Third builder"),
	          1u);

	// entry_count starts at 99 so that the expected 0 proves the call wrote it.
	size_t builder_count = 0, entry_count = 99;
	kvb_builder **builders = nullptr;
	kvb_prober_entry **entries = nullptr;
	kvb_auto_prober **auto_probers = nullptr;
	ASSERT_EQ(kvb_prober_get_builders(p.xp, &builder_count, &builders, &entry_count, &entries, &auto_probers),
	          KVB_SUCCESS);
	EXPECT_EQ(builder_count, 3u);
	EXPECT_STREQ(builders[2]->identifier, "third");
	EXPECT_EQ(entry_count, 0u);
	EXPECT_EQ(auto_probers[0], nullptr);
}

// No builder or estimate is used; only the lock protocol on the prober's device list is checked.
TEST(prober, DeviceListLock)
{
	prober_guard p;
	kvb_prober_device **devices = nullptr;
	size_t count = 0;
	// Unlocking a list that was never locked is refused.
	EXPECT_EQ(p.xp->unlock_list(p.xp, &devices), KVB_ERROR_PROBER_LIST_NOT_LOCKED);
	ASSERT_EQ(p.xp->lock_list(p.xp, &devices, &count), KVB_SUCCESS);
	EXPECT_EQ(count, 0u);
	kvb_prober_device **again = nullptr;
	// A second lock while the first is held is refused, and so is probing, since a probe would
	// replace the list.
	EXPECT_EQ(p.xp->lock_list(p.xp, &again, &count), KVB_ERROR_PROBER_LIST_LOCKED);
	EXPECT_EQ(kvb_prober_probe(p.xp), KVB_ERROR_PROBER_LIST_LOCKED);
	EXPECT_EQ(p.xp->unlock_list(p.xp, &devices), KVB_SUCCESS);
	// A successful unlock clears the caller's pointer, so the old array cannot be read afterwards.
	EXPECT_EQ(devices, nullptr);
	EXPECT_EQ(kvb_prober_probe(p.xp), KVB_SUCCESS);
}

TEST(prober, DiscoveryOperationsKeepTheirResults)
{
	prober_guard p;
	log_capture logs;
	kvb_prober_device bt{};
	bt.bus = KVB_BUS_TYPE_BLUETOOTH;
	// The 48-bit id comes back as the serial "01:23:45:67:89:AB", 17 characters, and dump prints
	// it lowercase without separators.
	bt.bluetooth.id = 0x0123456789ABull;
	bt.bluetooth.product = strdup("Wand");
	p_prober_add_device_for_tests(p.xp, &bt);
	kvb_prober_device usb{};
	usb.bus = KVB_BUS_TYPE_USB;
	usb.vendor_id = 0x28de;
	usb.product_id = 0x2012;
	usb.usb.bus = 1;
	usb.usb.addr = 4;
	usb.usb.product = strdup("Tracker");
	// With two ports, 3 and 1, dump prints "3.1".
	usb.usb.num_ports = 2;
	usb.usb.ports[0] = 3;
	usb.usb.ports[1] = 1;
	p_prober_add_device_for_tests(p.xp, &usb);

	kvb_prober_device **devices = nullptr;
	size_t count = 0;
	ASSERT_EQ(p.xp->lock_list(p.xp, &devices, &count), KVB_SUCCESS);
	ASSERT_EQ(count, 2u);
	unsigned char buf[64] = {};
	EXPECT_EQ(p.xp->get_string_descriptor(p.xp, devices[0], KVB_PROBER_STRING_SERIAL_NUMBER, buf, sizeof(buf)), 17);
	EXPECT_STREQ(reinterpret_cast<char *>(buf), "01:23:45:67:89:AB");
	EXPECT_EQ(p.xp->get_string_descriptor(p.xp, devices[0], KVB_PROBER_STRING_PRODUCT, buf, sizeof(buf)), 4);
	EXPECT_STREQ(reinterpret_cast<char *>(buf), "Wand");
	// A USB string query returns 0 and logs once that descriptors are unavailable.
	EXPECT_EQ(p.xp->get_string_descriptor(p.xp, devices[1], KVB_PROBER_STRING_PRODUCT, buf, sizeof(buf)), 0);
	EXPECT_EQ(logs.count("Cannot get usb descriptors (libusb-dev not installed)!"), 1u);
	EXPECT_TRUE(p.xp->can_open(p.xp, devices[1]));
	EXPECT_EQ(logs.count("Cannot tell if 'Tracker' can be opened, assuming yes!"), 1u);
	void *hid = nullptr;
	// Both open calls return -1 for the USB device.
	EXPECT_EQ(p.xp->open_hid_interface(p.xp, devices[1], 2, &hid), -1);
	EXPECT_EQ(p.xp->open_video_device(p.xp, devices[1], nullptr, nullptr), -1);
	p.xp->unlock_list(p.xp, &devices);

	EXPECT_EQ(p.xp->dump(p.xp, false), KVB_SUCCESS);
	bool found_ports = false;
	for (const std::string &l : logs.lines()) {
		// The ports line is searched for across all captured lines; found_ports stays true once
		// any line contains it.
		found_ports = found_ports || l.find("\t\tports:            3.1\n") != std::string::npos;
	}
	EXPECT_TRUE(found_ports);
	EXPECT_EQ(logs.count_containing("\t\tbluetooth.id:     0123456789ab\n"), 1u);

	// No match entries, no automatic probers: select finds nothing.
	kvb_device *xdevs[4] = {};
	// Nothing is selected, so the first slot of xdevs stays null.
	EXPECT_EQ(p.xp->select(p.xp, xdevs, 4), 0);
	EXPECT_EQ(xdevs[0], nullptr);
	// probe empties the list.
	EXPECT_EQ(kvb_prober_probe(p.xp), KVB_SUCCESS);
	ASSERT_EQ(p.xp->lock_list(p.xp, &devices, &count), KVB_SUCCESS);
	EXPECT_EQ(count, 0u);
	p.xp->unlock_list(p.xp, &devices);

	int calls = 0;
	// The callback counts its calls through the user pointer; both the return value and the count
	// must be zero.
	EXPECT_EQ(p.xp->list_video_devices(
	              p.xp, [](kvb_prober *, kvb_prober_device *, const char *, const char *, const char *, void *c) {
		              ++*static_cast<int *>(c);
	              },
	              &calls),
	          0);
	EXPECT_EQ(calls, 0) << "no video source is configured";
}

/*
 * Configuration cases, one fresh process each.
 */

int
remote_config_scenario()
{
	// Only second is certain. The configured builder "remote" is not among the three, so creation
	// must log the failed lookup and still select second by estimation.
	g_estimates = {{false, false, 0, 0}, {true, false, 0, 0}, {false, false, 0, 0}};
	prober_guard p;
	log_capture logs;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	// Exit codes 10, 11 and 12 tell the parent which of the three checks failed; 0 means all
	// passed.
	if (kvb_prober_create_system(p.xp, nullptr, &xsysd, &xso) != KVB_SUCCESS) {
		return 10;
	}
	kvb_system_devices_destroy(&xsysd);
	if (logs.count_containing("Could not find builder with identifier 'remote' among 3 supported builders:") != 1) {
		return 11;
	}
	return report_of(logs).find("\n\tSelected second") != std::string::npos ? 0 : 12;
}

// Two match entries with different ids, carrying the driver names the conflict rules compare.
kvb_prober_entry kConflictEntries[] = {
    {1, 1, nullptr, "Survive device", "survive"},
    {2, 2, nullptr, "Vive device", "vive"},
    {0, 0, nullptr, nullptr, nullptr},
};
kvb_prober_entry *const kConflictArrays[] = {kConflictEntries, nullptr};
kvb_prober_entry_lists kConflictLists = {kBuilders, kConflictArrays, kNoAutoProbers, nullptr};

int
conflict_scenario()
{
	g_estimates = {{false, false, 0, 0}, {false, false, 0, 0}, {false, false, 0, 0}};
	log_capture logs;
	kvb_prober *xp = nullptr;
	if (p_prober_create(&xp, &kConflictLists) != KVB_SUCCESS) {
		return 10;
	}
	kvb_prober_destroy(&xp);
	// The parent passes in the one log line this case must produce; exactly one occurrence is
	// required for exit 0.
	const char *expected = getenv("EXPECTED_LINE");
	return logs.count(expected) == 1 ? 0 : 11;
}

// run_child finds a scenario by the name given here.
const std::vector<hvn_test::child_scenario> kScenarios = {
    {"remote_config", remote_config_scenario},
    {"conflicts", conflict_scenario},
};

TEST(prober_config, RemoteConfigFallsBackToEstimation)
{
	// The child runs with the active config forced to "remote" and info logging enabled.
	const auto r = hvn_test::run_child("remote_config", {{"P_OVERRIDE_ACTIVE_CONFIG", "remote"}, {"PROBER_LOG", "info"}});
	EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(prober_config, DriverConflicts)
{
	// Each case's configuration file lives under the temporary folder, in its "pellux" subfolder.
	hvn_test::temp_folder local("prober_config");
	const std::string folder = local.path() + "\\pellux";
	CreateDirectoryA(folder.c_str(), nullptr);
	struct
	{
		const char *label;
		const char *config;
		hvn_test::env_changes env;
		const char *line;
	} cases[] = {
	    {"survive wins over vive", nullptr, {}, "Disabling vive because we have survive"},
	    {"a disabled survive keeps vive", "{\"disabled\": [3, \"survive\"]}", {},
	     "Not disabling vive because survive is disabled"},
	    {"qwerty alone disables every other driver", nullptr, {{"QWERTY_ENABLE", "1"}},
	     "Disabling survive because we have Qwerty"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// Each case writes its configuration or deletes the file, so a previous case's file cannot
		// leak into the next child.
		const std::string file = folder + "\\config_v0.json";
		if (c.config != nullptr) {
			hvn_test::write_file(file, c.config);
		} else {
			DeleteFileA(file.c_str());
		}
		// The expected line and info logging are added on top of each case's own variables, such
		// as QWERTY_ENABLE.
		hvn_test::env_changes env = c.env;
		env["EXPECTED_LINE"] = c.line;
		env["PROBER_LOG"] = "info";
		// The temporary folder's path is passed along with the environment.
		const auto r = hvn_test::run_child("conflicts", env, local.path());
		EXPECT_EQ(r.exit_code, 0) << r.err;
	}
}

} // namespace

// test_main receives the scenario table so that a child process can run a named scenario.
int
main(int argc, char **argv)
{
	return hvn_test::test_main(argc, argv, kScenarios);
}
