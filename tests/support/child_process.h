// Test support: the one way to run something in a fresh process of the
// current test executable (options, the log file and the settings store are
// read once per process) with its own environment: a scenario, or a test
// case itself; what the child writes is captured.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hvn_test {

// A scenario runs in the child and returns its exit code.
struct child_scenario
{
	const char *name;
	int (*run)();
};

// Call first in main(): runs the scenario named by HVN_TEST_CHILD when set and
// returns true with its exit code in *exit_code; false in the parent.
bool
child_main(const std::vector<child_scenario> &scenarios, int *exit_code);

// main() of a test executable with child scenarios: runs the scenario when
// this process is a child, else the tests.
int
test_main(int argc, char **argv, const std::vector<child_scenario> &scenarios);

struct child_result
{
	int exit_code = -1;
	std::string out; // bytes written to standard output
	std::string err; // bytes written to standard error
};

// Environment changes for the child: a value sets the variable (an empty
// string defines it empty), std::nullopt removes it.
using env_changes = std::map<std::string, std::optional<std::string>>;

// This process's environment with the changes applied, as the block that
// CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
std::wstring
environment_block(const env_changes &env);

// Runs scenario in a new process of this executable. The child's
// LOCALAPPDATA is set to local_app_data when that is not empty.
child_result
run_child(const std::string &scenario, const env_changes &env = {}, const std::string &local_app_data = "");

// A scenario of this test executable running beside the test, in a new
// process with the environment changes (HVN_TEST_CHILD set), from exe when
// given (a copy of this executable elsewhere). A child still running when
// the object goes is terminated.
class running_child
{
public:
	running_child() = default;
	~running_child();
	running_child(const running_child &) = delete;
	running_child &operator=(const running_child &) = delete;

	bool start(const std::string &scenario, const env_changes &env = {}, const std::string &exe = "");
	// Waits up to timeout_ms for the child to end and returns its exit code;
	// -1 when it had to be terminated.
	int finish(DWORD timeout_ms);

private:
	PROCESS_INFORMATION pi_ = {};
};

// For a test that must see its own environment from the start of a process
// (options and files read once per process):
//   TEST(Options, FromEnvironment) {
//       if (hvn_test::in_fresh_process({{"OPTION", "1"}})) return;
//       ... checks ...
//   }
// In the test run it runs this one test again in a new process of this
// executable with the environment changes, expects it to pass there and
// returns true; in that process it returns false and the checks run. The
// child gets timeout_ms (90 s by default) before it is ended as failed.
bool
in_fresh_process(const env_changes &env, DWORD timeout_ms = 90000);

// Cuts the file at path to size bytes from outside Windows (the host's
// truncate, started by Wine), as a file on a network or removable volume
// may shrink under the views of it; Windows' own SetEndOfFile refuses a file
// that is mapped. False when that could not be done.
bool
truncate_from_outside(const std::string &path, uint64_t size);

// A fresh empty folder under the temporary folder, removed with its content
// when the object goes.
class temp_folder
{
public:
	explicit temp_folder(const std::string &tag);
	~temp_folder();
	temp_folder(const temp_folder &) = delete;
	temp_folder &operator=(const temp_folder &) = delete;

	const std::string &path() const { return path_; }
	// Names of the files directly in the folder (or a sub folder).
	std::vector<std::string> files(const std::string &sub = "") const;

private:
	std::string path_;
};

// While alive, the user's local application data folder follows the
// LOCALAPPDATA variable of each process (the shell folder entry is pointed at
// it). The entry is one for every process of the prefix, and test programs
// run side by side: holders are counted across processes, the first saves the
// previous entry and the last restores it, so no holder loses the redirect
// while another still relies on it. Throws when the count cannot be reached
// within 30 s.
class local_app_data_follows_env
{
public:
	local_app_data_follows_env();
	~local_app_data_follows_env();
	local_app_data_follows_env(const local_app_data_follows_env &) = delete;
	local_app_data_follows_env &operator=(const local_app_data_follows_env &) = delete;

	// Holders alive in every process of the prefix; -1 when the count cannot
	// be read.
	static long
	holders();

private:
	HANDLE mutex_ = nullptr;
	HANDLE section_ = nullptr;
	void *share_ = nullptr;
};

// The folder of this test executable, without a trailing separator: where
// the build puts the DLLs and helper programs the tests load.
std::string
exe_folder();

// UTF-8 to UTF-16, for the wide Windows functions.
std::wstring
widen(const std::string &s);

std::string
read_file(const std::string &path);

void
write_file(const std::string &path, const std::string &bytes);

// Splits at "\n", keeping no terminator; a trailing piece without one is kept.
std::vector<std::string>
split_lines(const std::string &text);

} // namespace hvn_test
