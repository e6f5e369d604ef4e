// A session of the in-process system that goes through the system
// compositor (as a session does when its graphics API's native compositor is
// switched off): the system is built with the test display plug-in, the
// session's compositor comes from the multi-client compositor, and its frames
// drive the null compositor, whose begin_session and commits show in its
// trace log. Runs in a child process (discovery and options are once per
// process).
#include "target_system.h"

#include "child_process.h"
#include "kvb_session.h"
#include "kvb_space.h"
#include "kvb_system.h"
#include "target_instance.h"
#include "target_plugin.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using hvn_test::widen;

// Runs in the child. It points plug-in discovery at the key the parent created, builds an
// in-process instance from null information, then builds the system with all four outputs so a
// system compositor exists. It prints key=value lines that the parent searches for. It returns 1
// only if the instance or the system fails; later failures show only in the printed values.
int
session_frames()
{
	target_plugin_set_registry_root_for_tests(widen(getenv("HVN_TEST_DP_ROOT")).c_str());
	kvb_instance *xinst = nullptr;
	if (t_instance_create(nullptr, &xinst) != KVB_SUCCESS) {
		std::printf("instance failed\n");
		return 1;
	}
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	kvb_system_compositor *xsysc = nullptr;
	kvb_result ret = kvb_instance_create_system(xinst, &xsys, &xsysd, &xso, &xsysc);
	std::printf("system=%d\n", (int)ret);
	if (ret != KVB_SUCCESS) {
		kvb_instance_destroy(&xinst);
		return 1;
	}
	// Prints 1 when the system compositor carries the multi-client control that the state and
	// z-order calls below need.
	std::printf("multi_control=%d\n", xsysc->xmcc != nullptr);

	kvb_session_info xsi = {};
	kvb_session *xs = nullptr;
	kvb_compositor_native *xcn = nullptr;
	ret = kvb_system_create_session(xsys, &xsi, &xs, &xcn);
	std::printf("session=%d compositor=%d\n", (int)ret, xcn != nullptr);
	int frames = 0;
	if (ret == KVB_SUCCESS && xcn != nullptr) {
		kvb_compositor *xc = &xcn->base;
		// Before its session begins, the session's compositor is given a state and a z-order in
		// the multi-client compositor.
		if (xsysc->xmcc != nullptr) {
			kvb_syscomp_set_state(xsysc, xc, true, true);
			kvb_syscomp_set_z_order(xsysc, xc, 0);
		}
		kvb_begin_session_info begin = {};
		begin.view_type = KVB_VIEW_TYPE_STEREO;
		std::printf("begin=%d\n", (int)kvb_comp_begin_session(xc, &begin));
		// Flushed so the lines printed so far reach the parent even if the frame loop below
		// crashes the child.
		std::fflush(stdout);
		// Each frame runs wait, begin, layer begin with the frame id and predicted display time,
		// then commit. The first failing call ends the loop, so frames stays below 5.
		for (int i = 0; i < 5; i++) {
			int64_t id = -1, display = 0, period = 0;
			if (kvb_comp_wait_frame(xc, &id, &display, &period) != KVB_SUCCESS ||
			    kvb_comp_begin_frame(xc, id) != KVB_SUCCESS) {
				break;
			}
			kvb_layer_frame_data data = {};
			data.frame_id = id;
			data.display_time_ns = display;
			data.env_blend_mode = 1;
			if (kvb_comp_layer_begin(xc, &data) != KVB_SUCCESS || kvb_comp_layer_commit(xc, 0) != KVB_SUCCESS) {
				break;
			}
			frames++;
		}
		std::printf("end=%d\n", (int)kvb_comp_end_session(xc));
		// Teardown runs from the session's compositor back through the session, the system's parts
		// and the system to the instance.
		kvb_comp_destroy(&xc);
	}
	std::printf("frames=%d\n", frames);
	kvb_session_destroy(&xs);
	kvb_syscomp_destroy(&xsysc);
	kvb_space_overseer_destroy(&xso);
	kvb_system_devices_destroy(&xsysd);
	kvb_system_destroy(&xsys);
	kvb_instance_destroy(&xinst);
	std::fflush(stdout);
	return 0;
}

// The name "session" is what the parent passes to run_child to get session_frames run in the
// child.
const std::vector<hvn_test::child_scenario> kScenarios = {{"session", session_frames}};

} // namespace

TEST(TargetSystemSession, FramesOfASessionReachTheNullCompositor)
{
	// The key includes the process id so that concurrent test processes use separate registry
	// roots. The plug-in is registered under its test_display subkey.
	const std::string key =
	    "Software\\Halvorn\\Tests\\SystemSession_" + std::to_string(GetCurrentProcessId());
	HKEY sub;
	ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(key + "\\test_display").c_str(), 0, nullptr, 0,
	                          KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &sub, nullptr),
	          ERROR_SUCCESS);
	std::wstring binary = widen(hvn_test::exe_folder() + "\\test_display_plugin.dll");
	RegSetValueExW(sub, L"Binary", 0, REG_SZ, (const BYTE *)binary.c_str(),
	               (DWORD)((binary.size() + 1) * sizeof(wchar_t)));
	RegCloseKey(sub);

	// The child gets the registry root and permission for a plug-in path outside the runtime's
	// folder. Its input providers are switched off, and compositor trace logging is turned on so
	// the null compositor's events appear on stderr.
	hvn_test::child_result res = hvn_test::run_child("session", {{"HVN_TEST_DP_ROOT", key},
	                                                             {"HVN_ALLOW_DEV_PLUGIN_PATHS", "1"},
	                                                             {"HVN_INPUT_PROVIDERS", "0"},
	                                                             {"KVB_COMPOSITOR_LOG", "trace"}});
	// The key is deleted before any expectation is checked, so a failed check does not leave it
	// behind.
	RegDeleteTreeW(HKEY_LOCAL_MACHINE, widen(key).c_str());
	const std::string all = res.out + "\n" + res.err;
	EXPECT_EQ(res.exit_code, 0) << all;
	EXPECT_NE(res.out.find("system=0"), std::string::npos) << all;
	EXPECT_NE(res.out.find("multi_control=1"), std::string::npos) << all;
	EXPECT_NE(res.out.find("session=0 compositor=1"), std::string::npos) << all;
	EXPECT_NE(res.out.find("begin=0"), std::string::npos) << all;
	EXPECT_NE(res.out.find("frames=5"), std::string::npos) << all;
	EXPECT_NE(res.out.find("end=0"), std::string::npos) << all;
	// The null compositor's own trace: its session began and frames were
	// committed to it.
	EXPECT_NE(res.err.find("BEGIN_SESSION"), std::string::npos) << all;
	EXPECT_NE(res.err.find("LAYER_COMMIT"), std::string::npos) << all;
}

int
main(int argc, char **argv)
{
	return hvn_test::test_main(argc, argv, kScenarios);
}
