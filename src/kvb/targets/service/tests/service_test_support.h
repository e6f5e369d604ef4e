// Test support for the service's tests: a bounded wait for a condition, the
// test's own folder, and the controllers' registry key of the test prefix,
// created empty and removed afterwards.
#pragma once

#include "service_workspace_registry.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Polls done until it holds or timeout passes; whether it held.
inline bool
wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
	const auto end = std::chrono::steady_clock::now() + timeout;
	while (!done()) {
		if (std::chrono::steady_clock::now() > end) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

// The folder of the test program (the build's bin folder).
inline std::string
test_folder()
{
	char path[MAX_PATH];
	GetModuleFileNameA(NULL, path, MAX_PATH);
	std::string s = path;
	return s.substr(0, s.find_last_of('\\'));
}

class workspace_registry
{
public:
	workspace_registry()
	{
		RegDeleteTreeW(HKEY_LOCAL_MACHINE, WORKSPACE_REGISTRY_KEY);
		RegCreateKeyExW(HKEY_LOCAL_MACHINE, WORKSPACE_REGISTRY_KEY, 0, NULL, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, NULL,
		                &root_, NULL);
	}
	~workspace_registry()
	{
		if (root_ != NULL) {
			RegCloseKey(root_);
		}
		RegDeleteTreeW(HKEY_LOCAL_MACHINE, WORKSPACE_REGISTRY_KEY);
	}
	workspace_registry(const workspace_registry &) = delete;
	workspace_registry &operator=(const workspace_registry &) = delete;

	bool ok() const { return root_ != NULL; }

	// Sets a value on the controllers' key itself (sub empty) or on a
	// subkey path below it ("id" or "id\\Actions\\a1").
	void set_string(const std::string &sub, const char *name, const std::string &value)
	{
		HKEY k = open(sub);
		std::wstring w = wide(value);
		RegSetValueExW(k, wide(name).c_str(), 0, REG_SZ, (const BYTE *)w.c_str(), (DWORD)((w.size() + 1) * 2));
		RegCloseKey(k);
	}
	void set_dword(const std::string &sub, const char *name, DWORD value)
	{
		HKEY k = open(sub);
		RegSetValueExW(k, wide(name).c_str(), 0, REG_DWORD, (const BYTE *)&value, sizeof(value));
		RegCloseKey(k);
	}
	void add_key(const std::string &sub) { RegCloseKey(open(sub)); }

	// A controller with its binary and optional actions {label, type}.
	void add_controller(const std::string &id,
	                    const std::string &binary,
	                    const std::vector<std::pair<std::string, std::string>> &actions = {})
	{
		set_string(id, "Binary", binary);
		for (size_t i = 0; i < actions.size(); i++) {
			char name[32];
			snprintf(name, sizeof(name), "a%02zu", i);
			const std::string sub = id + "\\Actions\\" + name;
			add_key(sub);
			if (!actions[i].first.empty()) {
				set_string(sub, "Label", actions[i].first);
			}
			if (!actions[i].second.empty()) {
				set_string(sub, "Type", actions[i].second);
			}
		}
	}

	static std::wstring wide(const std::string &s)
	{
		std::wstring w(s.size() + 1, L'\0');
		int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), (int)w.size());
		w.resize(n > 0 ? (size_t)n - 1 : 0);
		return w;
	}

private:
	HKEY open(const std::string &sub)
	{
		HKEY k = NULL;
		if (sub.empty()) {
			RegOpenKeyExW(HKEY_LOCAL_MACHINE, WORKSPACE_REGISTRY_KEY, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &k);
		} else {
			RegCreateKeyExW(root_, wide(sub).c_str(), 0, NULL, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, NULL, &k, NULL);
		}
		return k;
	}

	HKEY root_ = NULL;
};
