// The mode choice of kvb_instance_create over the environment and the
// instance information, with the exact decision lines; the creators behind it
// are fakes that record which one ran.
#include "ipc_client.h"
#include "log_capture.h"
#include "target_instance.h"
#include "u_sandbox.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

// Name of the last fake creator that ran. Each row clears it first, so if it is still empty after
// kvb_instance_create, neither creator was reached.
std::string g_created;

kvb_result
fake_result(const char *which)
{
	g_created = which;
	// Names starting with "ip" (only "ipc" here) give the IPC failure; "in-process" gives success.
	// The two creators therefore differ in their result as well as in g_created, which lets the
	// table check that kvb_instance_create passes the creator's result back unchanged.
	return which[0] == 'i' && which[1] == 'p' ? KVB_ERROR_IPC_FAILURE : KVB_SUCCESS;
}

// Sets or removes variables in both environments for the life of the guard.
class env_guard
{
public:
	// Each name is kept after it is set, so the destructor removes exactly the variables this
	// guard touched, including those set to an empty value. A value a variable had before the
	// guard is not restored; it is removed.
	explicit env_guard(const std::map<std::string, std::optional<std::string>> &vars)
	{
		for (const auto &[name, value] : vars) {
			set(name, value);
			names_.push_back(name);
		}
	}
	~env_guard()
	{
		for (const std::string &name : names_) {
			set(name, std::nullopt);
		}
	}

private:
	// Writes both the C run time's environment and the process environment, because the code under
	// test may read either one. A nullopt value removes the variable from both.
	static void
	set(const std::string &name, const std::optional<std::string> &value)
	{
		// "NAME=" removes a variable from the C run time's environment.
		_putenv((name + "=" + value.value_or("")).c_str());
		SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
		if (value && value->empty()) {
			// An empty value can only live in the process environment.
			SetEnvironmentVariableA(name.c_str(), "");
		}
	}
	std::vector<std::string> names_;
};

// The decision lines kvb_instance_create must log exactly once per row, compared byte for byte,
// escapes included.
const char *const kInProcess = "Hybrid mode: using in-process native compositor";
const char *const kService = "Hybrid mode: using IPC/service compositor (sandboxed environment)";
const char *const kController = "Hybrid mode: workspace controller session \xe2\x80\x94 forcing IPC";

} // namespace

// These definitions are the creators kvb_instance_create reaches in this test. They ignore both
// arguments, so out_xinst is never written.
extern "C" kvb_result
t_instance_create(const kvb_instance_info *info, kvb_instance **out_xinst)
{
	return fake_result("in-process");
}

extern "C" kvb_result
ipc_client_instance_create(const kvb_instance_info *info, kvb_instance **out_xinst)
{
	return fake_result("ipc");
}

TEST(ModeChoice, Table)
{
	// One case. reason_level is only looked at when reason is not null. A null reason means the
	// test does not check for a sandbox reason line.
	struct row
	{
		const char *label;
		std::map<std::string, std::optional<std::string>> env;
		bool controller_flag;
		const char *created;
		// The reason line of u_sandbox_should_use_ipc (level, text), if any.
		enum u_logging_level reason_level;
		const char *reason;
		const char *decision;
		// The information's workspace-session word (what the environment
		// said), which is not the controller flag.
		bool session_word = false;
	};
	const std::optional<std::string> unset = std::nullopt;
	const row rows[] = {
	    {"nothing set", {}, false, "in-process", U_LOGGING_INFO, nullptr, kInProcess},
	    {"a pipe handed down", {{"HVN_IPC_FD", "3"}}, false, "ipc", U_LOGGING_INFO,
	     "HVN_IPC_FD=3: adopting a connected service socket, forcing IPC mode", kService},
	    {"the pipe wins over a forced native mode", {{"HVN_IPC_FD", "3"}, {"KVB_FORCE_MODE", "native"}}, false, "ipc",
	     U_LOGGING_INFO, "HVN_IPC_FD=3: adopting a connected service socket, forcing IPC mode", kService},
	    {"an empty pipe variable is ignored", {{"HVN_IPC_FD", ""}}, false, "in-process", U_LOGGING_INFO, nullptr,
	     kInProcess},
	    {"forced native", {{"KVB_FORCE_MODE", "native"}}, false, "in-process", U_LOGGING_INFO,
	     "KVB_FORCE_MODE=native: forcing in-process native compositor", kInProcess},
	    {"forced native beats a workspace session variable",
	     {{"KVB_FORCE_MODE", "native"}, {"HALVORN_WORKSPACE_SESSION", "1"}}, false, "in-process", U_LOGGING_INFO,
	     "KVB_FORCE_MODE=native: forcing in-process native compositor", kInProcess},
	    {"forced ipc", {{"KVB_FORCE_MODE", "ipc"}}, false, "ipc", U_LOGGING_INFO,
	     "KVB_FORCE_MODE=ipc: forcing IPC/service mode", kService},
	    {"another case is unknown", {{"KVB_FORCE_MODE", "Native"}}, false, "in-process", U_LOGGING_WARN,
	     "Unknown KVB_FORCE_MODE value 'Native', using automatic detection", kInProcess},
	    {"a trailing blank is unknown", {{"KVB_FORCE_MODE", "native "}}, false, "in-process", U_LOGGING_WARN,
	     "Unknown KVB_FORCE_MODE value 'native ', using automatic detection", kInProcess},
	    {"unknown value, then the workspace session decides",
	     {{"KVB_FORCE_MODE", "auto"}, {"HALVORN_WORKSPACE_SESSION", "1"}}, false, "ipc", U_LOGGING_INFO,
	     "HALVORN_WORKSPACE_SESSION=1: forcing IPC mode for workspace controller", kService},
	    {"a workspace session", {{"HALVORN_WORKSPACE_SESSION", "1"}}, false, "ipc", U_LOGGING_INFO,
	     "HALVORN_WORKSPACE_SESSION=1: forcing IPC mode for workspace controller", kService},
	    {"11 is not a workspace session", {{"HALVORN_WORKSPACE_SESSION", "11"}}, false, "in-process",
	     U_LOGGING_INFO, nullptr, kInProcess},
	    {"true is not a workspace session", {{"HALVORN_WORKSPACE_SESSION", "true"}}, false, "in-process",
	     U_LOGGING_INFO, nullptr, kInProcess},
	    {"a controller instance uses the service even when native is forced", {{"KVB_FORCE_MODE", "native"}}, true,
	     "ipc", U_LOGGING_INFO, nullptr, kController},
	    {"a workspace session word alone does not make a controller", {{"KVB_FORCE_MODE", "native"}}, false,
	     "in-process", U_LOGGING_INFO, "KVB_FORCE_MODE=native: forcing in-process native compositor", kInProcess,
	     true},
	};
	// Every row gets its own environment guard and log capture, so variables and captured lines do
	// not leak into the next row.
	for (const row &r : rows) {
		env_guard env(r.env);
		log_capture log;
		g_created.clear();
		kvb_instance_info info = {};
		// The controller flag and the session word are set separately. In the last row the session
		// word is set with native forced, and the choice stays in-process; only the flag forces
		// the controller line.
		info.is_workspace_controller = r.controller_flag;
		info.is_workspace_session = r.session_word ? 1 : 0;
		kvb_instance *inst = nullptr;
		kvb_result ret = kvb_instance_create(&info, &inst);
		EXPECT_EQ(g_created, r.created) << r.label;
		// The creator's result comes back unchanged.
		EXPECT_EQ(ret, std::string(r.created) == "ipc" ? KVB_ERROR_IPC_FAILURE : KVB_SUCCESS) << r.label;
		// The controller decision is expected at INFO level; both other decision lines are
		// expected at WARN.
		enum u_logging_level decision_level =
		    std::string(r.decision) == kController ? U_LOGGING_INFO : U_LOGGING_WARN;
		EXPECT_EQ(log.count(decision_level, "kvb_instance_create", r.decision), 1u) << r.label;
		if (r.reason != nullptr) {
			EXPECT_EQ(log.count(r.reason_level, "u_sandbox_should_use_ipc", r.reason), 1u) << r.label;
		}
		// No token trouble under the test platform; a plain process is no
		// AppContainer.
		EXPECT_EQ(log.count_containing("TokenIsAppContainer"), 0u) << r.label;
	}
}

// With no information, the environment alone decides. Here KVB_FORCE_MODE=ipc reaches the ipc
// fake, whose failure comes back.
TEST(ModeChoice, NullInformationDecidesByEnvironment)
{
	env_guard env({{"KVB_FORCE_MODE", "ipc"}});
	g_created.clear();
	kvb_instance *inst = nullptr;
	EXPECT_EQ(kvb_instance_create(nullptr, &inst), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(g_created, "ipc");
}

// u_sandbox_is_workspace_session follows the process environment: true while only that environment
// holds "1", false once it is removed there.
TEST(ModeChoice, WorkspaceSessionFromProcessEnvironmentOnly)
{
	// Absent from the C run time's environment, present in the process's.
	_putenv("HALVORN_WORKSPACE_SESSION=");
	SetEnvironmentVariableA("HALVORN_WORKSPACE_SESSION", "1");
	EXPECT_TRUE(u_sandbox_is_workspace_session());
	SetEnvironmentVariableA("HALVORN_WORKSPACE_SESSION", nullptr);
	EXPECT_FALSE(u_sandbox_is_workspace_session());
}

// The folder is everything before the last backslash. A path with no backslash, even one with
// forward slashes, gives an empty string, and "C:\\x.dll" gives "C:". Starting from L"untouched"
// shows the output is written even when the result is empty.
TEST(ModuleFolder, CutAtLastBackslash)
{
	struct row
	{
		const wchar_t *path;
		const wchar_t *folder;
	};
	const row rows[] = {
	    {L"C:\\Program Files\\Halvorn\\HalvornClient.dll", L"C:\\Program Files\\Halvorn"},
	    {L"HalvornClient.dll", L""},
	    {L"Z:/forward/slashes/only.dll", L""},
	    {L"C:\\x.dll", L"C:"},
	};
	for (const row &r : rows) {
		wchar_t out[260] = L"untouched";
		t_module_folder_from_path(r.path, out, 260);
		EXPECT_STREQ(out, r.folder);
	}
	// "C:\\long" needs 8 wide characters with its terminator, but only 4 fit. The result is then
	// empty rather than cut short.
	wchar_t small[4] = L"abc";
	t_module_folder_from_path(L"C:\\long\\name.dll", small, 4);
	EXPECT_STREQ(small, L"");
}

int
main(int argc, char **argv)
{
	// The INFO reason lines show only at info level, read once per process.
	_putenv("KVB_LOG=info");
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
