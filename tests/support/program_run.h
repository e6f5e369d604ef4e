// Test support: another program of the build run to its end, its output
// captured in a file.
#pragma once

#include "child_process.h"

#include <windows.h>

#include <string>

namespace hvn_test {

// Another program run to its end (or its deadline).
struct program_result
{
	DWORD pid = 0;
	int exit_code = -1;
	bool timed_out = false;
	// Standard output, with standard error too unless it was kept apart;
	// why the program could not run when pid is 0.
	std::string output;
};

// Runs exe with args in folder cwd (the test's own when empty), this
// process's environment with env applied, and its standard output going to
// out_path, standard error too unless stderr_apart (then it goes to this
// process's); terminated after timeout_ms.
program_result
run_program(const std::string &exe,
            const std::string &args,
            const env_changes &env,
            const std::string &out_path,
            const std::string &cwd,
            DWORD timeout_ms,
            bool stderr_apart = false);

} // namespace hvn_test
