// Registers a display-processor plug-in in the test prefix's registry the way
// an installer does: a subkey of HKLM Software\Halvorn\DisplayProcessors
// (64-bit view) named by the plug-in's identifier, with the values the
// runtime's plug-in loader reads. Plug-ins never register themselves; the
// tests and the main job do it with this helper.
#pragma once

#include <string>

namespace hvn_test {

// The loader's registry root under HKLM.
inline constexpr const wchar_t *dp_registry_root = L"Software\\Halvorn\\DisplayProcessors";

struct dp_registration_values
{
	std::wstring id;     // the subkey name: the plug-in's registry identifier
	std::wstring binary; // full path of the DLL (REG_SZ "Binary", required)
	std::wstring display_name; // "DisplayName"; not written when empty
	std::wstring vendor;       // "Vendor"; not written when empty
	std::wstring version;      // "Version"; not written when empty
	long probe_order = -1;     // "ProbeOrder" (REG_DWORD); not written when negative
};

// Writes the subkey under root (created when missing). False with a reason in
// *error when a key or value cannot be written.
bool
register_display_processor(const std::wstring &root, const dp_registration_values &values, std::string *error);

// Removes the subkey id under root; true when it is gone.
bool
unregister_display_processor(const std::wstring &root, const std::wstring &id);

// A registration that is removed when the object goes, together with root
// when root is a key of the test's own (remove_root).
class dp_registration
{
public:
	dp_registration(std::wstring root, const dp_registration_values &values, bool remove_root = false);
	~dp_registration();
	dp_registration(const dp_registration &) = delete;
	dp_registration &
	operator=(const dp_registration &) = delete;

	bool
	ok() const
	{
		return ok_;
	}
	const std::string &
	error() const
	{
		return error_;
	}

private:
	std::wstring root_;
	std::wstring id_;
	bool remove_root_;
	bool ok_;
	std::string error_;
};

// The full path of file in the folder of the running executable.
std::wstring
beside_executable(const std::wstring &file);

} // namespace hvn_test
