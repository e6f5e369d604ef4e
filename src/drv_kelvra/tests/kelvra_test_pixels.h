// What the display processors' pixel cases share: 8-bit colours, their
// comparison within a few steps of filtering and rounding, and the
// switches a case runs the runtime stand-in's C interface with.
#pragma once

#include "child_process.h"
#include "pq_standin_control.h"

#include <array>
#include <optional>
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

// The legacy class interface from one build of the SDK stand-in: the one
// whose weaver creators return the global WeaverErrorCode, or the one built
// as headers that declare PQ::WeaverErrorCode (other decorated names; its
// PQ::ServerNotAvailableException is a struct), with the runtime beside
// each. `spelling` is the result type the plug-in logs it bound.
struct legacy_sdk_build
{
	const char *spelling;
	std::string runtime;
};

inline legacy_sdk_build
legacy_sdk(bool scoped_names)
{
	const std::string folder = hvn_test::pq_standin_folder() + (scoped_names ? "\\scoped_names" : "");
	return {scoped_names ? "PQ::WeaverErrorCode" : "WeaverErrorCode", folder + "\\KelvraPQ_runtime.dll"};
}

// Sets (or, for std::nullopt, removes) the variables in this process.
inline void
use_env(const hvn_test::env_changes &env)
{
	// Both copies: the C library's, which getenv reads, and the process's.
	for (const auto &[name, value] : env) {
		_putenv((name + "=" + value.value_or("")).c_str());
		SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
	}
}

// The switches of the cases that share this executable's process, set in
// main() before anything reads them; a child made for one case keeps the
// switches it was started with.
inline void
use_shared_process_env(const hvn_test::env_changes &env)
{
	char name[8];
	if (GetEnvironmentVariableA("HVN_TEST_CASE", name, sizeof(name)) > 0 ||
	    GetEnvironmentVariableA("HVN_TEST_CHILD", name, sizeof(name)) > 0) {
		return;
	}
	use_env(env);
}

// Called first in main() of an executable whose cases share its process. A
// case that needs a fresh one (other switches read once per process, or a
// per-process counter it counts from its first call) still asks for it with
// in_fresh_process.
inline void
use_standin_v2_env()
{
	use_shared_process_env(standin_v2_env());
}

// For a case in a shared process: switches that are read at each creation
// set while the object lives, then put back as they were.
class scoped_env
{
public:
	explicit scoped_env(const hvn_test::env_changes &env)
	{
		for (const auto &[name, value] : env) {
			char buf[1024];
			const DWORD n = GetEnvironmentVariableA(name.c_str(), buf, sizeof(buf));
			old_[name] = n > 0 && n < sizeof(buf) ? std::optional<std::string>(buf) : std::nullopt;
		}
		use_env(env);
	}
	~scoped_env() { use_env(old_); }
	scoped_env(const scoped_env &) = delete;
	scoped_env &operator=(const scoped_env &) = delete;

private:
	hvn_test::env_changes old_;
};
