// Signature checks and the verified load of Streamline (see dlss_trust.h).
#include "dlss_trust.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace glimvex_dlss {

namespace {

// The libraries open must find; anything else in the directory that ends in
// .dll is checked as well, since Streamline may load it from its plug-in path.
const wchar_t *const k_streamline_libraries[] = {L"sl.interposer.dll", L"sl.common.dll", L"sl.dlss.dll"};
const wchar_t *const k_dlss_runtime = L"nvngx_dlss.dll";

std::string
narrow(const std::wstring &w)
{
	int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
	std::string s(n > 0 ? n - 1 : 0, '\0');
	if (n > 1) {
		WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
	}
	return s;
}

std::string
system_message(DWORD code)
{
	char *text = nullptr;
	DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
	                         nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
	std::string s = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
	if (text != nullptr) {
		LocalFree(text);
	}
	while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) {
		s.pop_back();
	}
	return s;
}

bool
same_text_ignoring_case(const std::wstring &a, const std::wstring &b)
{
	return CompareStringOrdinal(a.c_str(), (int)a.size(), b.c_str(), (int)b.size(), TRUE) == CSTR_EQUAL;
}

std::wstring
strip_long_prefix(std::wstring p)
{
	if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) {
		return L"\\\\" + p.substr(8);
	}
	if (p.rfind(L"\\\\?\\", 0) == 0) {
		return p.substr(4);
	}
	return p;
}

// The "NVIDIA secondary signature" check, run only after WinVerifyTrust has
// accepted the file's Authenticode signature (the file's hash matches the
// signature, and the signing certificate chains to a root this machine
// trusts for code signing).
//
// What it checks: the leaf certificate of the first signer (the certificate
// that signed the file) has the simple display name "NVIDIA Corporation"
// (taken from its subject; exact, case-sensitive).
//
// What it does not check: who issued that certificate (any code-signing CA
// the machine trusts will do), its thumbprint or public key, any nested or
// second signature in the file, the counter-signature's time stamp, and
// revocation (switched off, as for WinVerifyTrust above). Nor is it
// Streamline's own verification of its plug-ins; a certificate trusted by
// this machine whose subject reads "NVIDIA Corporation" passes.
bool
signed_by_nvidia(HANDLE state)
{
	CRYPT_PROVIDER_DATA *data = WTHelperProvDataFromStateData(state);
	if (data == nullptr) {
		return false;
	}
	CRYPT_PROVIDER_SGNR *signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
	if (signer == nullptr || signer->csCertChain == 0) {
		return false;
	}
	CRYPT_PROVIDER_CERT *cert = WTHelperGetProvCertFromChain(signer, 0);
	if (cert == nullptr || cert->pCert == nullptr) {
		return false;
	}
	wchar_t name[256] = {};
	CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
	return std::wstring(name) == L"NVIDIA Corporation";
}

HANDLE
open_held(const std::wstring &path)
{
	// Read access for the check; others may read (the loader maps the
	// image), nobody may write, rename or delete while we hold it.
	return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
	                   nullptr);
}

bool
is_streamline_name(const std::wstring &name)
{
	return name.size() > 3 && same_text_ignoring_case(name.substr(0, 3), L"sl.");
}

} // namespace

bool
verify_signature(void *, HANDLE file, const wchar_t *path, signature_kind kind)
{
	WINTRUST_FILE_INFO file_info = {};
	file_info.cbStruct = sizeof(file_info);
	file_info.pcwszFilePath = path;
	file_info.hFile = file;
	GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
	WINTRUST_DATA data = {};
	data.cbStruct = sizeof(data);
	data.dwUIChoice = WTD_UI_NONE;
	data.fdwRevocationChecks = WTD_REVOKE_NONE;
	data.dwUnionChoice = WTD_CHOICE_FILE;
	data.pFile = &file_info;
	data.dwStateAction = WTD_STATEACTION_VERIFY;
	data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
	const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
	bool ok = status == ERROR_SUCCESS;
	if (ok && kind == signature_kind::streamline) {
		ok = signed_by_nvidia(data.hWVTStateData);
	}
	data.dwStateAction = WTD_STATEACTION_CLOSE;
	WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
	if (kind == signature_kind::streamline) {
		std::printf("sl-signature: %s: %s (0x%08lx)\n", narrow(path).c_str(), ok ? "verified" : "rejected",
		            (unsigned long)status);
		std::fflush(stdout);
	}
	return ok;
}

bool
is_absolute_path(const wchar_t *p)
{
	if (p == nullptr) {
		return false;
	}
	const bool drive = ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
	                   (p[2] == L'\\' || p[2] == L'/');
	const bool unc = (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/') && p[2] != 0;
	return drive || unc;
}

std::wstring
canonical_directory(const wchar_t *path)
{
	HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
	                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		throw std::runtime_error("canonical: " + system_message(GetLastError()));
	}
	std::wstring out(1024, L'\0');
	DWORD n = GetFinalPathNameByHandleW(h, out.data(), (DWORD)out.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
	if (n >= out.size()) {
		out.resize(n + 1);
		n = GetFinalPathNameByHandleW(h, out.data(), (DWORD)out.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
	}
	const DWORD code = GetLastError();
	CloseHandle(h);
	if (n == 0 || n >= out.size()) {
		throw std::runtime_error("canonical: " + system_message(code));
	}
	out.resize(n);
	out = strip_long_prefix(out);
	while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) {
		out.pop_back();
	}
	return out;
}

void
release_verified_files(verified_runtime &rt)
{
	for (HANDLE h : rt.held) {
		CloseHandle(h);
	}
	rt.held.clear();
}

verified_runtime
load_verified_runtime(const std::wstring &directory, verify_fn verify, void *ctx)
{
	verified_runtime rt;
	rt.directory = directory;
	struct cleanup
	{
		verified_runtime &rt;
		bool keep = false;
		~cleanup()
		{
			if (!keep) {
				if (rt.interposer != nullptr) {
					FreeLibrary(rt.interposer);
				}
				release_verified_files(rt);
			}
		}
	} guard{rt};

	auto check = [&](const std::wstring &name, signature_kind kind, const char *refusal) {
		const std::wstring path = directory + L"\\" + name;
		HANDLE h = open_held(path);
		if (h == INVALID_HANDLE_VALUE) {
			throw std::runtime_error(refusal);
		}
		rt.held.push_back(h);
		if (!verify(ctx, h, path.c_str(), kind)) {
			throw std::runtime_error(refusal);
		}
	};
	for (const wchar_t *name : k_streamline_libraries) {
		check(name, signature_kind::streamline, "Rejected Streamline signature");
	}
	check(k_dlss_runtime, signature_kind::dlss_runtime, "Rejected DLSS runtime signature");

	// Streamline searches its plug-in path for further plug-ins and their
	// dependencies: every other library there must pass as well.
	WIN32_FIND_DATAW found;
	HANDLE search = FindFirstFileExW((directory + L"\\*.dll").c_str(), FindExInfoBasic, &found,
	                                 FindExSearchNameMatch, nullptr, 0);
	if (search != INVALID_HANDLE_VALUE) {
		std::vector<std::wstring> others;
		do {
			const std::wstring name = found.cFileName;
			if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
				continue;
			}
			bool known = same_text_ignoring_case(name, k_dlss_runtime);
			for (const wchar_t *s : k_streamline_libraries) {
				known = known || same_text_ignoring_case(name, s);
			}
			if (!known) {
				others.push_back(name);
			}
		} while (FindNextFileW(search, &found));
		FindClose(search);
		for (const std::wstring &name : others) {
			if (is_streamline_name(name)) {
				check(name, signature_kind::streamline, "Rejected Streamline signature");
			} else {
				check(name, signature_kind::dlss_runtime, "Rejected DLSS runtime signature");
			}
		}
	}

	// The verified interposer, loaded from the file we still hold.
	const std::wstring interposer = directory + L"\\" + k_streamline_libraries[0];
	rt.interposer = LoadLibraryExW(interposer.c_str(), nullptr,
	                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
	if (rt.interposer == nullptr) {
		throw std::runtime_error("Secure DLSS runtime load failed");
	}
	// A library of that name loaded earlier from elsewhere would be handed
	// back instead: confirm the module is the file we checked.
	std::wstring loaded(1024, L'\0');
	DWORD n = GetModuleFileNameW(rt.interposer, loaded.data(), (DWORD)loaded.size());
	loaded.resize(n < loaded.size() ? n : 0);
	if (!same_text_ignoring_case(strip_long_prefix(loaded), interposer)) {
		throw std::runtime_error("Secure DLSS runtime load failed");
	}
	if (GetProcAddress(rt.interposer, "slShutdown") == nullptr) {
		throw std::runtime_error("slShutdown");
	}
	guard.keep = true;
	return rt;
}

} // namespace glimvex_dlss
