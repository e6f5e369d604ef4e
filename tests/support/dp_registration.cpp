/*
 * Writes and removes display-processor registrations as subkeys under an HKLM root in the 64-bit
 * registry view. register_display_processor creates the subkey, writes Binary first, then each
 * non-empty optional string and a non-negative ProbeOrder, and stops at the first failure.
 * dp_registration performs one registration in its constructor and keeps the outcome and reason.
 * Its destructor removes either the whole root or only its own subkey.
 */
#include "dp_registration.h"

#include <windows.h>

#include <utility>

namespace hvn_test {

namespace {

bool
set_sz(HKEY key, const wchar_t *name, const std::wstring &value, std::string *error)
{
	// The byte count includes the terminating null, so a 5-character value is written as (5 + 1) *
	// 2 = 12 bytes.
	LONG rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
	                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
	if (rc != ERROR_SUCCESS && error != nullptr) {
		*error = "cannot write a registry value (rc=" + std::to_string(rc) + ")";
	}
	return rc == ERROR_SUCCESS;
}

} // namespace

bool
register_display_processor(const std::wstring &root, const dp_registration_values &v, std::string *error)
{
	if (v.id.empty() || v.binary.empty()) {
		if (error != nullptr) {
			*error = "a registration needs an identifier and a binary";
		}
		return false;
	}
	const std::wstring path = root + L"\\" + v.id;
	HKEY key = nullptr;
	// KEY_WOW64_64KEY keeps the key in the 64-bit view whatever the bitness of the test process.
	// An existing key is opened, so registering the same id again overwrites its values.
	LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
	                          nullptr, &key, nullptr);
	if (rc != ERROR_SUCCESS) {
		if (error != nullptr) {
			*error = "cannot create the registry key (rc=" + std::to_string(rc) + ")";
		}
		return false;
	}
	bool ok = set_sz(key, L"Binary", v.binary, error);
	const std::pair<const wchar_t *, const std::wstring *> optional[] = {
	    {L"DisplayName", &v.display_name}, {L"Vendor", &v.vendor}, {L"Version", &v.version}};
	for (const auto &o : optional) {
		// Once a write has failed, ok stays false, so later values are skipped and error keeps the
		// first reason.
		if (ok && !o.second->empty()) {
			ok = set_sz(key, o.first, *o.second, error);
		}
	}
	if (ok && v.probe_order >= 0) {
		DWORD order = static_cast<DWORD>(v.probe_order);
		rc = RegSetValueExW(key, L"ProbeOrder", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&order), sizeof(order));
		if (rc != ERROR_SUCCESS) {
			ok = false;
			if (error != nullptr) {
				*error = "cannot write ProbeOrder (rc=" + std::to_string(rc) + ")";
			}
		}
	}
	RegCloseKey(key);
	if (!ok) {
		// Any failure deletes the whole subkey so no partially written registration stays behind.
		RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
	}
	return ok;
}

bool
unregister_display_processor(const std::wstring &root, const std::wstring &id)
{
	const std::wstring path = root + L"\\" + id;
	LONG rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
	if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
		// A key already absent counts as removed, so unregistering twice still returns true.
		rc = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
	}
	return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

dp_registration::dp_registration(std::wstring root, const dp_registration_values &values, bool remove_root)
    : root_(std::move(root)), id_(values.id), remove_root_(remove_root), ok_(false)
{
	// Registration happens exactly once, here; ok() and error() only report what this call left.
	ok_ = register_display_processor(root_, values, &error_);
}

dp_registration::~dp_registration()
{
	// With remove_root the whole root goes, taking every registration under it. Otherwise only
	// this object's subkey is removed, and only after a successful registration, since a failed
	// one has already deleted its own subkey.
	if (remove_root_) {
		RegDeleteTreeW(HKEY_LOCAL_MACHINE, root_.c_str());
		RegDeleteKeyExW(HKEY_LOCAL_MACHINE, root_.c_str(), KEY_WOW64_64KEY, 0);
	} else if (ok_) {
		unregister_display_processor(root_, id_);
	}
}

std::wstring
beside_executable(const std::wstring &file)
{
	wchar_t path[MAX_PATH];
	DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
	std::wstring p(path, n);
	// Everything after the last backslash is replaced by file, so C:\t\run.exe and dp.dll give
	// C:\t\dp.dll.
	return p.substr(0, p.rfind(L'\\') + 1) + file;
}

} // namespace hvn_test
