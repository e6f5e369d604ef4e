// Test support of the DLSS module: a runtime directory made of the Streamline
// stand-in (a fresh copy per test, so a test may add or replace files), a
// scripted signature check, and the stand-in's controls.
#pragma once

#include "dlss_trust.h"
#include "glimvex_dlss_native.h"
#include "sl_standin_script.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dlss_test {

// Error buffer of a call.
struct err_buf
{
	char text[512] = "untouched";
	uint32_t len = sizeof(text);
	std::string str() const { return text; }
};

// A copy of the stand-in runtime directory in a fresh temporary folder.
class runtime_dir
{
public:
	runtime_dir();
	~runtime_dir();
	runtime_dir(const runtime_dir &) = delete;
	runtime_dir &operator=(const runtime_dir &) = delete;

	const std::wstring &path() const { return path_; }
	std::wstring file(const wchar_t *name) const { return path_ + L"\\" + name; }
	// Copies one of the stand-in's libraries into the directory as `name`.
	void add_copy(const wchar_t *standin_name, const wchar_t *name) const;

private:
	std::wstring path_;
};

// A scripted signature check: records every file it is asked about; files
// named in `refuse` fail.
struct recording_verifier
{
	std::mutex lock;
	std::vector<std::wstring> names; // file names (no folder), in call order
	std::vector<glimvex_dlss::signature_kind> kinds;
	std::vector<std::wstring> refuse;
	// Called for each file while its handle is held (a test may try to swap it).
	void (*during)(recording_verifier *self, HANDLE file, const wchar_t *path) = nullptr;
	void *user = nullptr;

	static bool check(void *ctx, HANDLE file, const wchar_t *path, glimvex_dlss::signature_kind kind);
	// Installs this verifier in the module; the destructor restores the
	// system's check.
	void install();
	~recording_verifier();
};

// The stand-in's controls, from the interposer loaded out of `dir` (the
// object keeps a reference on it so scripts set before open stay in force).
class standin
{
public:
	explicit standin(const runtime_dir &dir);
	~standin();
	standin(const standin &) = delete;
	standin &operator=(const standin &) = delete;

	bool loaded() const { return module_ != nullptr; }
	void set_result(const char *name, int32_t code) const { set_result_(name, code); }
	void require_version(const char *record, uint64_t version) const { require_(record, version); }
	// The text of a field the stand-in read ("Record.field"), or "(not read)".
	std::string field(const std::string &key) const;
	void hide_feature_function(const char *name) const { hide_(name); }
	void set_present_skip(bool skip) const { skip_(skip ? 1 : 0); }
	void hold_evaluate(HANDLE entered, HANDLE release) const { hold_(entered, release); }
	std::string journal() const;
	void reset() const { reset_(); }
	// Journal lines that start with `call`.
	std::vector<std::string> calls(const char *call) const;

private:
	HMODULE module_ = nullptr;
	PFN_slstandin_reset reset_ = nullptr;
	PFN_slstandin_set_result set_result_ = nullptr;
	PFN_slstandin_require_version require_ = nullptr;
	PFN_slstandin_field field_ = nullptr;
	PFN_slstandin_hide_feature_function hide_ = nullptr;
	PFN_slstandin_set_present_skip skip_ = nullptr;
	PFN_slstandin_hold_evaluate hold_ = nullptr;
	PFN_slstandin_journal journal_ = nullptr;
};

// Whether a library of that full path is loaded in this process.
bool
module_loaded(const std::wstring &path);

std::string
narrow(const std::wstring &w);

// An open runtime over a fresh stand-in directory with every signature
// accepted; closes it (restoring leftover swapchains) at the end.
class open_runtime
{
public:
	open_runtime();
	~open_runtime();

	runtime_dir dir;
	recording_verifier verifier;
	std::unique_ptr<standin> sl;
	uint64_t handle = 0;
	err_buf err;
	bool ok = false;
};

} // namespace dlss_test
