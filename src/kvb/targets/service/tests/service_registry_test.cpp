// The registered workspace controllers in the test prefix's HKLM: what is
// read of each, which one the settings choose, the development override's
// gate and which programs are verified as the controller.
#include "service_orchestrator.h"
#include "service_workspace_registry.h"
#include "service_test_support.h"

#include "child_process.h"
#include "kvb_instance.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// An existing file of the test's own.
struct files
{
	hvn_test::temp_folder dir{"wsreg"};
	std::string make(const std::string &name)
	{
		std::string path = dir.path() + "\\" + name;
		// The temporary stream closes at the end of this statement, so the one-byte file exists on
		// disk before its path is returned.
		std::ofstream(path) << "x";
		return path;
	}
};

std::vector<workspace_controller_info>
enumerate()
{
	// The buffer is sized for the most controllers the call may write; resizing to the returned
	// count keeps only the filled entries.
	std::vector<workspace_controller_info> out(WORKSPACE_MAX_CONTROLLERS);
	uint32_t n = service_workspace_registry_enumerate(out.data(), WORKSPACE_MAX_CONTROLLERS);
	out.resize(n);
	return out;
}

// setup fills the registry and folder before any log capture starts; check then gets the
// enumerated list and the messages logged while enumerating.
struct registry_case
{
	const char *label;
	std::function<void(workspace_registry &, files &)> setup;
	std::function<void(const std::vector<workspace_controller_info> &, const log_capture &)> check;
};

TEST(WorkspaceRegistry, ReadTable)
{
	const std::vector<registry_case> cases = {
	    {"empty key", [](workspace_registry &, files &) {},
	     [](const auto &list, const log_capture &) { EXPECT_TRUE(list.empty()); }},
	    {"Binary missing: skipped without a word",
	     [](workspace_registry &r, files &) { r.set_string("acme", "DisplayName", "Acme"); },
	     [](const auto &list, const log_capture &log) {
		     // A controller key with no Binary at all must be dropped, and no line mentioning the
		     // workspace registry may be logged for it.
		     EXPECT_TRUE(list.empty());
		     EXPECT_EQ(log.count_containing("workspace registry"), 0u);
	     }},
	    {"Binary of another type counts as missing",
	     [](workspace_registry &r, files &) { r.set_dword("acme", "Binary", 1); },
	     [](const auto &list, const log_capture &) { EXPECT_TRUE(list.empty()); }},
	    {"Binary a folder: skipped with a warning",
	     [](workspace_registry &r, files &f) { r.add_controller("acme", f.dir.path()); },
	     [](const auto &list, const log_capture &log) {
		     EXPECT_TRUE(list.empty());
		     EXPECT_EQ(log.count_containing("workspace registry: 'acme' Binary="), 1u);
		     EXPECT_EQ(log.count_containing("does not exist; skipping"), 1u);
	     }},
	    {"Binary of a missing file, beside a good one",
	     [](workspace_registry &r, files &f) {
		     // The failing controller does not stop enumeration: the good one is still listed, and
		     // only the bad one is warned about.
		     r.add_controller("a-gone", f.dir.path() + "\\gone.exe");
		     r.add_controller("b-here", f.make("here.exe"));
	     },
	     [](const auto &list, const log_capture &log) {
		     ASSERT_EQ(list.size(), 1u);
		     EXPECT_STREQ(list[0].id, "b-here");
		     EXPECT_EQ(log.count_containing("'a-gone' Binary="), 1u);
	     }},
	    {"defaults",
	     [](workspace_registry &r, files &f) { r.add_controller("acme", f.make("ctl.exe")); },
	     [](const auto &list, const log_capture &) {
		     // With only Binary set, DisplayName falls back to the fixed default, and every other
		     // text field is empty, with no flags and no actions.
		     ASSERT_EQ(list.size(), 1u);
		     EXPECT_STREQ(list[0].display_name, "Workspace Controller");
		     EXPECT_STREQ(list[0].vendor, "");
		     EXPECT_STREQ(list[0].version, "");
		     EXPECT_STREQ(list[0].uninstall_string, "");
		     EXPECT_EQ(list[0].flags, 0u);
		     EXPECT_EQ(list[0].action_count, 0u);
	     }},
	    {"every value, long ones cut, a text file dialog flag of another type ignored",
	     [](workspace_registry &r, files &f) {
		     r.add_controller("acme", f.make("ctl.exe"));
		     // Overlong values are expected to be cut, not rejected: 300 characters become 255,
		     // and 100 become 63.
		     r.set_string("acme", "DisplayName", std::string(300, 'd'));
		     r.set_string("acme", "Vendor", std::string(100, 'v'));
		     r.set_string("acme", "Version", "1.2.3");
		     r.set_string("acme", "UninstallString", "C:\\acme\\uninstall.exe");
		     // A nonzero DWORD, here 7, yields exactly the file dialog flag. zeta's string "1" is
		     // the wrong type and leaves its flags at 0.
		     r.set_dword("acme", "SupportsFileDialog", 7);
		     r.add_controller("zeta", f.make("zeta.exe"));
		     r.set_string("zeta", "SupportsFileDialog", "1");
		     // An empty DisplayName gets the same default as a missing one, as the check on
		     // list[1] expects.
		     r.set_string("zeta", "DisplayName", "");
	     },
	     [](const auto &list, const log_capture &) {
		     ASSERT_EQ(list.size(), 2u);
		     EXPECT_EQ(std::string(list[0].display_name), std::string(255, 'd'));
		     EXPECT_EQ(std::string(list[0].vendor), std::string(63, 'v'));
		     EXPECT_STREQ(list[0].version, "1.2.3");
		     EXPECT_STREQ(list[0].uninstall_string, "C:\\acme\\uninstall.exe");
		     EXPECT_EQ(list[0].flags, WORKSPACE_CONTROLLER_SUPPORTS_FILE_DIALOG);
		     EXPECT_EQ(list[1].flags, 0u);
		     EXPECT_STREQ(list[1].display_name, "Workspace Controller");
	     }},
	    {"actions that do not count give their place to the next",
	     [](workspace_registry &r, files &f) {
		     // An action counts when it has both a label and a type, or is a separator without a
		     // label. The unlabeled controller action and the untyped one are dropped, so three
		     // remain, in order, with no gaps.
		     r.add_controller("acme", f.make("ctl.exe"),
		                      {{"One", "controller:one"},
		                       {"", "controller:no-label"},
		                       {"No type", ""},
		                       {"", "separator"},
		                       {"Off", "lifecycle:disable"}});
	     },
	     [](const auto &list, const log_capture &) {
		     ASSERT_EQ(list.size(), 1u);
		     ASSERT_EQ(list[0].action_count, 3u);
		     EXPECT_STREQ(list[0].actions[0].type, "controller:one");
		     EXPECT_STREQ(list[0].actions[1].type, "separator");
		     EXPECT_STREQ(list[0].actions[2].label, "Off");
		     EXPECT_STREQ(list[0].actions[2].type, "lifecycle:disable");
	     }},
	    {"16 actions: no truncation warning",
	     [](workspace_registry &r, files &f) {
		     // Exactly 16 counting actions fit the cap, so all are kept and no truncation warning
		     // is logged.
		     r.add_controller("acme", f.make("ctl.exe"),
		                      std::vector<std::pair<std::string, std::string>>(16, {"A", "controller:a"}));
	     },
	     [](const auto &list, const log_capture &log) {
		     ASSERT_EQ(list.size(), 1u);
		     EXPECT_EQ(list[0].action_count, 16u);
		     EXPECT_EQ(log.count_containing("actions; truncating"), 0u);
	     }},
	    {"17 counting actions (and one that does not): the first 16 kept, a warning",
	     [](workspace_registry &r, files &f) {
		     std::vector<std::pair<std::string, std::string>> actions;
		     // This entry has no label, so it takes no slot. A0 lands at index 0 and A15 at 15,
		     // while A16, the seventeenth counting action, is dropped with one warning.
		     actions.push_back({"", "controller:no-label"});
		     for (int i = 0; i < 17; i++) {
			     actions.push_back({"A" + std::to_string(i), "controller:a" + std::to_string(i)});
		     }
		     r.add_controller("acme", f.make("ctl.exe"), actions);
	     },
	     [](const auto &list, const log_capture &log) {
		     ASSERT_EQ(list.size(), 1u);
		     EXPECT_EQ(list[0].action_count, 16u);
		     EXPECT_STREQ(list[0].actions[0].label, "A0");
		     EXPECT_STREQ(list[0].actions[15].label, "A15");
		     EXPECT_EQ(log.count_containing("workspace registry: 'acme' has more than 16 actions; truncating"), 1u);
	     }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// A fresh registry for each case keeps one case's values out of the next. ok() stops the
		// case if the test prefix could not be set up.
		workspace_registry reg;
		ASSERT_TRUE(reg.ok());
		files f;
		c.setup(reg, f);
		// The capture starts after setup, so only messages logged by enumerate are counted.
		log_capture log;
		c.check(enumerate(), log);
	}
}

struct detect_case
{
	const char *label;
	// setup may write preferred, which the loop copies into the settings' workspace_binary. It
	// holds either a controller id or a program path.
	std::function<void(workspace_registry &, files &, std::string &preferred)> setup;
	const char *expected_id; // nullptr: nothing detected
	// Each text is a substring that must appear in exactly one captured log line.
	std::vector<const char *> warnings;
};

TEST(WorkspaceRegistry, DetectTable)
{
	const std::vector<detect_case> cases = {
	    {"nothing registered",
	     [](workspace_registry &, files &, std::string &) {}, nullptr,
	     {"No workspace controllers registered (HKLM\\Software\\Halvorn\\WorkspaceControllers empty); running in "
	      "standalone-platform mode"}},
	    {"no preference: the first",
	     [](workspace_registry &r, files &f, std::string &) {
		     r.add_controller("alpha", f.make("a.exe"));
		     r.add_controller("beta", f.make("b.exe"));
	     },
	     "alpha", {"Workspace controller detected: Workspace Controller (id=alpha binary="}},
	    {"a preferred id in another case",
	     [](workspace_registry &r, files &f, std::string &p) {
		     r.add_controller("alpha", f.make("a.exe"));
		     r.add_controller("beta", f.make("b.exe"));
		     // Id matching ignores case, so BETA selects the registered beta.
		     p = "BETA";
	     },
	     "beta", {"(id=beta binary="}},
	    {"an unregistered preference: the first, with a warning",
	     [](workspace_registry &r, files &f, std::string &p) {
		     r.add_controller("alpha", f.make("a.exe"));
		     r.add_controller("beta", f.make("b.exe"));
		     // An id that is not registered falls back to the first registered controller and logs
		     // the fallback.
		     p = "gamma";
	     },
	     "alpha", {"Preferred workspace controller id 'gamma' not registered; falling back to 'alpha'"}},
	    {"a path without AllowDevOverride: ignored, the registry decides",
	     [](workspace_registry &r, files &f, std::string &p) {
		     r.add_controller("alpha", f.make("a.exe"));
		     // A path to an existing file is a development override. With no AllowDevOverride
		     // value set, it is ignored and the registry picks alpha.
		     p = f.make("dev.exe");
	     },
	     "alpha", {"in service.json ignored", "(id=alpha binary="}},
	    {"a path with AllowDevOverride=0: ignored",
	     [](workspace_registry &r, files &f, std::string &p) {
		     r.add_controller("alpha", f.make("a.exe"));
		     // The empty subkey writes AllowDevOverride at the controllers key itself rather than
		     // under a controller.
		     r.set_dword("", "AllowDevOverride", 0);
		     p = f.make("dev.exe");
	     },
	     "alpha", {"in service.json ignored"}},
	    {"a path with AllowDevOverride=1: controller dev, over the registry",
	     [](workspace_registry &r, files &f, std::string &p) {
		     r.add_controller("alpha", f.make("a.exe"));
		     r.set_dword("", "AllowDevOverride", 1);
		     // With the gate set, the path wins over alpha. The result gets id dev, the path as
		     // its binary and the dev display name, as checked at the end of the loop.
		     p = f.make("dev.exe");
	     },
	     "dev", {"Workspace controller (dev override): "}},
	    {"an allowed path to a missing file: nothing",
	     [](workspace_registry &r, files &f, std::string &p) {
		     r.add_controller("alpha", f.make("a.exe"));
		     r.set_dword("", "AllowDevOverride", 1);
		     // When the allowed override names a missing file, detection fails outright instead of
		     // falling back to alpha.
		     p = f.dir.path() + "\\missing.exe";
	     },
	     nullptr, {"Workspace controller dev-override binary not found: "}},
	    {"an allowed relative path: refused",
	     [](workspace_registry &r, files &f, std::string &p) {
		     r.set_dword("", "AllowDevOverride", 1);
		     // The file exists in the test folder, but the relative path is still refused, so its
		     // existence does not help.
		     f.make("dev.exe");
		     p = "tools\\dev.exe";
	     },
	     nullptr, {"dev-override path refused (relative or quoted): tools\\dev.exe"}},
	    {"an allowed path with a quote: refused",
	     [](workspace_registry &r, files &f, std::string &p) {
		     r.set_dword("", "AllowDevOverride", 1);
		     // A path carrying a quote and extra text after it is refused with the same message.
		     p = f.dir.path() + "\\dev.exe\" --evil";
	     },
	     nullptr, {"dev-override path refused (relative or quoted)"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		workspace_registry reg;
		ASSERT_TRUE(reg.ok());
		files f;
		std::string preferred;
		c.setup(reg, f, preferred);
		service_settings s;
		service_settings_defaults(&s);
		// snprintf copies the preference into the fixed buffer, cutting it if it is too long; an
		// empty preference leaves the field empty.
		std::snprintf(s.workspace_binary, sizeof(s.workspace_binary), "%s", preferred.c_str());
		log_capture log;
		// info is not initialized, so the check below also requires detect to set id to empty when
		// it finds nothing.
		workspace_controller_info info;
		const bool found = service_workspace_detect(&s, &info);
		EXPECT_EQ(found, c.expected_id != nullptr);
		EXPECT_STREQ(info.id, c.expected_id != nullptr ? c.expected_id : "");
		for (const char *w : c.warnings) {
			// The count must be exactly one: a message that detect repeats fails the case just as
			// a missing one does.
			EXPECT_EQ(log.count_containing(w), 1u) << w;
		}
		// Only the dev override has its binary and name checked: they must be the preferred path
		// and the dev display name.
		if (c.expected_id != nullptr && std::string(c.expected_id) == "dev") {
			EXPECT_EQ(std::string(info.binary), preferred);
			EXPECT_STREQ(info.display_name, "Workspace Controller (dev)");
		}
	}
}

TEST(WorkspaceRegistry, OrchestratorLogOptionSilencesItsWarnings)
{
	// The body runs only where in_fresh_process returns false, with HALVORN_ORCHESTRATOR_LOG set
	// to error; everywhere else the test ends here.
	if (hvn_test::in_fresh_process({{"HALVORN_ORCHESTRATOR_LOG", "error"}})) {
		return;
	}
	workspace_registry reg;
	files f;
	// This is the same folder-as-Binary setup that warns once in ReadTable. The entry is still
	// skipped, but at the error level no warning may be logged.
	reg.add_controller("acme", f.dir.path());
	log_capture log;
	EXPECT_TRUE(enumerate().empty());
	EXPECT_EQ(log.count_containing("does not exist; skipping"), 0u);
}

struct verify_case
{
	const char *label;
	std::string path;
	bool controller;
};

TEST(WorkspaceRegistry, ControllerVerifierTable)
{
	workspace_registry reg;
	files f;
	const std::string binary = f.make("ctl.exe");
	// A file with the same name and contents in another folder must not pass: the full path
	// decides, not the file name.
	hvn_test::temp_folder other("wsother");
	const std::string copy = other.path() + "\\ctl.exe";
	std::ofstream(copy) << "x";
	reg.add_controller("acme", binary);
	std::string upper = binary;
	// Upper-casing the whole path checks that the comparison ignores case.
	for (char &ch : upper) {
		ch = (char)toupper((unsigned char)ch);
	}
	std::string slashed = binary;
	// Turning every backslash into a slash checks that both separators are accepted.
	for (char &ch : slashed) {
		ch = ch == '\\' ? '/' : ch;
	}
	const std::string folder = f.dir.path();
	const std::string name = folder.substr(folder.find_last_of('\\') + 1);
	// sub is never created, so the dot dot case must resolve from the path text alone. folder plus
	// X checks that a shared prefix does not make the same folder.
	const std::vector<verify_case> cases = {
	    {"the registered binary", binary, true},
	    {"case", upper, true},
	    {"slashes", slashed, true},
	    {"dot dot back to it", folder + "\\sub\\..\\ctl.exe", true},
	    {"a same-named copy elsewhere", copy, false},
	    {"a look-alike folder", folder + "X\\ctl.exe", false},
	    {"dot dot out of it", folder + "\\..\\ctl.exe", false},
	    {"relative", "ctl.exe", false},
	    {"empty", "", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label + std::string(": ") + c.path);
		// Both checks must agree on each path: the direct controller test and client verification
		// for the controller class.
		EXPECT_EQ(service_orchestrator_is_controller_binary(c.path.c_str()), c.controller);
		EXPECT_EQ(service_verify_client_class(1, c.path.c_str(), IPC_CLIENT_CLASS_CONTROLLER), c.controller);
	}
	// The registered binary is still refused when it claims the app class, so being the controller
	// verifies no other class.
	EXPECT_FALSE(service_verify_client_class(1, binary.c_str(), IPC_CLIENT_CLASS_APP));
}

} // namespace

int
main(int argc, char **argv)
{
	// No child scenarios are registered for this executable.
	return hvn_test::test_main(argc, argv, {});
}
