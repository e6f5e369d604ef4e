// Test support: values under HKLM\Software\Halvorn\Settings (64-bit view),
// removed again when the guard goes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace hvn_test {

struct registry_value
{
	std::wstring name;
	DWORD type;
	std::vector<BYTE> data;

	static registry_value
	sz(const std::wstring &name, const std::wstring &text, DWORD type = REG_SZ)
	{
		// Stored as wide-character bytes including the terminating null; for "ab" that is (2 + 1)
		// × sizeof(wchar_t) bytes.
		const BYTE *p = reinterpret_cast<const BYTE *>(text.c_str());
		return {name, type, std::vector<BYTE>(p, p + (text.size() + 1) * sizeof(wchar_t))};
	}

	static registry_value
	dword(const std::wstring &name, DWORD v)
	{
		const BYTE *p = reinterpret_cast<const BYTE *>(&v);
		// The four bytes of v in the machine's own byte order, which is the layout REG_DWORD uses
		// on Windows.
		return {name, REG_DWORD, std::vector<BYTE>(p, p + sizeof(v))};
	}
};

class settings_registry_guard
{
public:
	explicit settings_registry_guard(const std::vector<registry_value> &values)
	{
		// Clearing first stops values left by an earlier run from leaking into this one.
		clear();
		HKEY key;
		// KEY_WOW64_64KEY selects the 64-bit view whatever the bitness of this process; if the key
		// cannot be created, ok() reports false.
		if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Settings", 0, nullptr, 0,
		                    KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
			ok_ = false;
			return;
		}
		for (const registry_value &v : values) {
			// After the first failed write ok_ stays false, and because && short-circuits, the
			// remaining values are not written.
			ok_ = ok_ && RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), (DWORD)v.data.size()) ==
			                 ERROR_SUCCESS;
		}
		RegCloseKey(key);
	}
	// The destructor also runs when the constructor failed partway, removing whatever did get
	// written.
	~settings_registry_guard() { clear(); }
	settings_registry_guard(const settings_registry_guard &) = delete;
	settings_registry_guard &operator=(const settings_registry_guard &) = delete;

	bool ok() const { return ok_; }

private:
	static void
	clear()
	{
		HKEY key;
		if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Settings", 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
		                  &key) != ERROR_SUCCESS) {
			return;
		}
		// Only these names are deleted; other values under the key are left alone, and deleting a
		// name that is absent just fails quietly.
		for (const wchar_t *name : {L"HVN_D3D_FORCE_GPU", L"HVN_VK_FORCE_GPU", L"HVN_WEAVE_ON_SCANOUT",
		                            L"HVN_WEAVE_REPAINT", L"HVN_FRAME_WITNESS", L"HVN_FRAME_STAGE_TIMING",
		                            L"HVN_NOT_A_LEVER"}) {
			RegDeleteValueW(key, name);
		}
		RegCloseKey(key);
	}

	bool ok_ = true;
};

} // namespace hvn_test
