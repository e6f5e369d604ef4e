// What the display processors' pixel cases share: 8-bit colours, their
// comparison within a few steps of filtering and rounding, and the
// switches a case runs the runtime stand-in's C interface with.
#pragma once

#include "child_process.h"
#include "pq_standin_control.h"

#include <array>
#include <cstdlib>
#include <string>

using kelvra_rgba8 = std::array<int, 4>;

const kelvra_rgba8 kRed = {255, 0, 0, 255};
const kelvra_rgba8 kGreen = {0, 255, 0, 255};
const kelvra_rgba8 kBlue = {0, 0, 255, 255};
const kelvra_rgba8 kBlack = {0, 0, 0, 255};
const kelvra_rgba8 kClear = {0, 0, 0, 0};
const kelvra_rgba8 kAny = {-1, -1, -1, -1}; // a pixel the case does not judge

inline bool
same(const kelvra_rgba8 &a, const kelvra_rgba8 &b)
{
	for (int i = 0; i < 4; i++) {
		if (std::abs(a[i] - b[i]) > 4) {
			return false;
		}
	}
	return true;
}

inline std::string
str(const kelvra_rgba8 &c)
{
	return "(" + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
	       std::to_string(c[3]) + ")";
}

// The runtime stand-in's C interface, by absolute path.
inline hvn_test::env_changes
standin_v2_env()
{
	return {{"PQ_RUNTIME_PATH", hvn_test::pq_standin_folder() + "\\KelvraPQ_runtime.dll"},
	        {"HVN_KELVRA_PQ_API", "v2"}};
}

// The switches of standin_v2_env() set in this process, before anything
// reads them: called first in main() of an executable whose cases share its
// process. A case that needs a fresh one (other switches read once per
// process, or a per-process counter it counts from its first call) still
// asks for it with in_fresh_process; the child gets these and its own.
inline void
use_standin_v2_env()
{
	for (const auto &[name, value] : standin_v2_env()) {
		SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
	}
}
