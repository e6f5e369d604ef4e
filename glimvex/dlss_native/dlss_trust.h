// Signature checks of the Streamline and DLSS libraries and the loading of
// the verified interposer. Each library is opened once, without sharing
// write or delete access, its signature is checked through that handle, and
// the handle stays open while the runtime lives: nobody can swap a checked
// file for another one before the module or Streamline loads it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace glimvex_dlss {

enum class signature_kind
{
	streamline,   // Streamline's own libraries: Authenticode plus the signer's name
	dlss_runtime, // every other library: Authenticode
};

// Checks the signature of the file open as `file` (whose path is `path`).
using verify_fn = bool (*)(void *ctx, HANDLE file, const wchar_t *path, signature_kind kind);

// The system's verification: WinVerifyTrust with the generic verify action,
// no user interface, no revocation check. For Streamline's libraries also
// the name check of the signing (leaf) certificate, "NVIDIA Corporation"
// (what it does and does not prove: dlss_trust.cpp). Prints one line per
// Streamline library to stdout.
bool
verify_signature(void *ctx, HANDLE file, const wchar_t *path, signature_kind kind);

// What open needs of the runtime directory: its canonical form and the
// loaded interposer.
struct verified_runtime
{
	std::wstring directory;    // canonical, no long-path prefix
	HMODULE interposer = nullptr;
	std::vector<HANDLE> held;  // every checked library, open until release
};

// True for a drive path ("C:\...") or a UNC path ("\\server\share\...").
bool
is_absolute_path(const wchar_t *path);

// The directory's canonical form (links resolved, long-path prefix removed);
// throws the "canonical" file-system error on failure.
std::wstring
canonical_directory(const wchar_t *path);

// Checks every library in the directory and loads the interposer from it.
// Throws the module's error text on failure, leaving nothing loaded or open.
verified_runtime
load_verified_runtime(const std::wstring &directory, verify_fn verify, void *ctx);

#ifdef GLIMVEX_DLSS_TEST_HOOKS
// Test builds only (the stand-in libraries are unsigned): open checks with fn
// instead of verify_signature; nullptr restores verify_signature. The
// shipped library is built without it and always verifies.
void
set_verifier_for_tests(verify_fn fn, void *ctx);
#endif

// Closes the held files (after the interposer is unloaded).
void
release_verified_files(verified_runtime &rt);

} // namespace glimvex_dlss
