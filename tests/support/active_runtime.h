// Test support: the OpenXR runtime the administrator registered (HKLM
// ActiveRuntime, 64-bit view), as an installer writes it, for as long as the
// object lives (an empty manifest path: none registered); the previous entry
// (or its absence) comes back afterwards.
// Under Wine every process may write HKLM. Tests using it take the
// "registry" resource lock.
#pragma once

#include "child_process.h"

#include <windows.h>

#include <fstream>
#include <string>

namespace hvn_test {

// Writes a runtime manifest naming library (absolute, or relative to the
// manifest's folder) into folder; gives its path.
inline std::string
write_runtime_manifest(const std::string &folder, const std::string &library)
{
	std::string escaped;
	for (char c : library) {
		escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
	}
	const std::string path = folder + "\\Halvorn_win64.json";
	std::ofstream(path, std::ios::binary) << "{\n    \"file_format_version\": \"1.0.0\",\n    \"runtime\": {\n"
	                                      << "        \"name\": \"Halvorn\",\n        \"library_path\": \""
	                                      << escaped << "\"\n    }\n}\n";
	return path;
}

class active_runtime
{
public:
	explicit active_runtime(const std::string &manifest)
	{
		wchar_t old[MAX_PATH * 2];
		DWORD size = sizeof(old);
		had_ = RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"ActiveRuntime", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, NULL,
		                    old, &size) == ERROR_SUCCESS;
		if (had_) {
			old_ = old;
		}
		set(widen(manifest));
	}
	~active_runtime()
	{
		set(had_ ? old_ : std::wstring());
	}
	active_runtime(const active_runtime &) = delete;
	active_runtime &operator=(const active_runtime &) = delete;

private:
	static constexpr const wchar_t *kKey = L"Software\\Khronos\\OpenXR\\1";
	static void
	set(const std::wstring &value)
	{
		if (value.empty()) {
			RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"ActiveRuntime");
			return;
		}
		HKEY key = NULL;
		if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, NULL, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, NULL, &key,
		                    NULL) == ERROR_SUCCESS) {
			RegSetValueExW(key, L"ActiveRuntime", 0, REG_SZ, (const BYTE *)value.c_str(),
			               (DWORD)((value.size() + 1) * sizeof(wchar_t)));
			RegCloseKey(key);
		}
	}
	bool had_ = false;
	std::wstring old_;
};

} // namespace hvn_test
