#include "dlss_test_runtime.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace dlss_test {

namespace {

std::wstring
standin_folder()
{
	return hvn_test::widen(hvn_test::exe_folder()) + L"\\sl_standin";
}

void
remove_tree(const std::wstring &dir)
{
	// Clears each entry before removing the folder, because RemoveDirectoryW only succeeds on an
	// empty directory; failures are ignored.
	WIN32_FIND_DATAW fd;
	HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
	if (h != INVALID_HANDLE_VALUE) {
		do {
			std::wstring name = fd.cFileName;
			if (name == L"." || name == L"..") {
				continue;
			}
			std::wstring p = dir + L"\\" + name;
			if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
				remove_tree(p);
			} else {
				// Drops a read-only attribute that would make DeleteFileW fail.
				SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
				DeleteFileW(p.c_str());
			}
		} while (FindNextFileW(h, &fd));
		FindClose(h);
	}
	RemoveDirectoryW(dir.c_str());
}

} // namespace

std::string
narrow(const std::wstring &w)
{
	std::string s;
	for (wchar_t c : w) {
		// Only for failure messages: each non-ASCII character becomes '?', so L"aé" gives "a?".
		s += c < 128 ? (char)c : '?';
	}
	return s;
}

runtime_dir::runtime_dir()
{
	// Combines with the process id so that two runtime_dirs in one process get distinct folders,
	// e.g. hvn_dlss_1234_0 then hvn_dlss_1234_1.
	static std::atomic<int> serial{0};
	wchar_t tmp[MAX_PATH];
	GetTempPathW(MAX_PATH, tmp);
	path_ = std::wstring(tmp) + L"hvn_dlss_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
	        std::to_wstring(serial++);
	CreateDirectoryW(path_.c_str(), nullptr);
	for (const wchar_t *name : {L"sl.interposer.dll", L"sl.common.dll", L"sl.dlss.dll", L"nvngx_dlss.dll"}) {
		add_copy(name, name);
	}
}

runtime_dir::~runtime_dir()
{
	remove_tree(path_);
}

void
runtime_dir::add_copy(const wchar_t *standin_name, const wchar_t *name) const
{
	const std::wstring from = standin_folder() + L"\\" + standin_name;
	const std::wstring to = path_ + L"\\" + name;
	EXPECT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << narrow(from) << " -> " << narrow(to);
}

bool
recording_verifier::check(void *ctx, HANDLE file, const wchar_t *path, glimvex_dlss::signature_kind kind)
{
	auto *self = static_cast<recording_verifier *>(ctx);
	std::wstring name = path;
	// With no separator find_last_of returns npos, and npos + 1 wraps to 0, so the whole path is
	// kept.
	name = name.substr(name.find_last_of(L"\\/") + 1);
	{
		std::lock_guard<std::mutex> hold(self->lock);
		self->names.push_back(name);
		self->kinds.push_back(kind);
	}
	// Runs outside the lock, while the module still holds the file's handle.
	if (self->during != nullptr) {
		self->during(self, file, path);
	}
	// Accepts unless the bare name exactly matches an entry in refuse; the match is
	// case-sensitive.
	return std::find(self->refuse.begin(), self->refuse.end(), name) == self->refuse.end();
}

void
recording_verifier::install()
{
	glimvex_dlss::set_verifier_for_tests(&recording_verifier::check, this);
}

recording_verifier::~recording_verifier()
{
	glimvex_dlss::set_verifier_for_tests(nullptr, nullptr);
}

standin::standin(const runtime_dir &dir)
{
	// Loads from the copied folder, so the interposer's own dependencies resolve there or in
	// System32.
	module_ = LoadLibraryExW(dir.file(L"sl.interposer.dll").c_str(), nullptr,
	                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
	if (module_ == nullptr) {
		ADD_FAILURE() << "stand-in interposer did not load";
		return;
	}
	auto get = [this](const char *name) { return reinterpret_cast<void *>(GetProcAddress(module_, name)); };
	reset_ = reinterpret_cast<PFN_slstandin_reset>(get("slstandin_reset"));
	set_result_ = reinterpret_cast<PFN_slstandin_set_result>(get("slstandin_set_result"));
	require_ = reinterpret_cast<PFN_slstandin_require_version>(get("slstandin_require_version"));
	field_ = reinterpret_cast<PFN_slstandin_field>(get("slstandin_field"));
	hide_ = reinterpret_cast<PFN_slstandin_hide_feature_function>(get("slstandin_hide_feature_function"));
	skip_ = reinterpret_cast<PFN_slstandin_set_present_skip>(get("slstandin_set_present_skip"));
	hold_ = reinterpret_cast<PFN_slstandin_hold_evaluate>(get("slstandin_hold_evaluate"));
	journal_ = reinterpret_cast<PFN_slstandin_journal>(get("slstandin_journal"));
	EXPECT_TRUE(reset_ && set_result_ && require_ && field_ && hide_ && skip_ && hold_ && journal_);
	reset_();
}

standin::~standin()
{
	if (module_ != nullptr) {
		reset_();
		FreeLibrary(module_);
	}
}

std::string
standin::journal() const
{
	// The first call with no buffer returns the length n; the buffer gets n + 1 for the
	// terminator, which resize then drops.
	size_t n = journal_(nullptr, 0);
	std::string s(n + 1, '\0');
	journal_(s.data(), s.size());
	s.resize(n);
	return s;
}

std::string
standin::field(const std::string &key) const
{
	char text[4096];
	return field_(key.c_str(), text, sizeof(text)) != 0 ? std::string(text) : std::string("(not read)");
}

std::vector<std::string>
standin::calls(const char *call) const
{
	std::vector<std::string> out;
	for (const std::string &line : hvn_test::split_lines(journal())) {
		// Matches the call as a whole first word: "slInit" matches "slInit" and "slInit 3" but not
		// "slInitEx".
		if (line.rfind(call, 0) == 0 && (line.size() == strlen(call) || line[strlen(call)] == ' ')) {
			out.push_back(line);
		}
	}
	return out;
}

bool
module_loaded(const std::wstring &path)
{
	HMODULE m = nullptr;
	// Leaves the reference count unchanged, so the check itself never keeps a library loaded.
	return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &m) && m != nullptr;
}

open_runtime::open_runtime()
{
	verifier.install();
	sl = std::make_unique<standin>(dir);
	// ok is true only on a zero result, and the destructor closes the handle only in that case.
	ok = glimvex_dlss_open_v1(dir.path().c_str(), &handle, err.text, err.len) == 0;
	EXPECT_TRUE(ok) << err.str();
}

open_runtime::~open_runtime()
{
	if (ok) {
		err_buf e;
		EXPECT_EQ(glimvex_dlss_close_v1(handle, e.text, e.len), 0) << e.str();
	}
}

} // namespace dlss_test
