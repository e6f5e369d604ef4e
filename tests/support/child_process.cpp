/*
 * Lets one gtest executable rerun itself as a child process, with a changed environment and,
 * through run_self, with stdout and stderr captured in temp files. The child is told what to do by
 * variables: HVN_TEST_CHILD names a scenario, which test_main runs through child_main instead of
 * gtest, and HVN_TEST_CASE names a single test that in_fresh_process runs under a gtest filter.
 * Every child gets a block from environment_block, which is this process's environment with the
 * changes applied. It also provides self-removing temp folders and small file helpers.
 * local_app_data_follows_env points the user's "Local AppData" shell folder at %LOCALAPPDATA%; its
 * holders in several processes share a count through a named mutex and a named section.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hvn_test {

namespace {

// Per-user key whose "Local AppData" entry local_app_data_follows_env rewrites and restores.
const wchar_t *const shell_folders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// The handle is inheritable so that run_self can give it to the child as stdout or stderr.
// CREATE_ALWAYS empties any earlier file.
HANDLE
inheritable_file(const std::string &path)
{
	SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
	return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
	                   FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Combines the process id, an interlocked per-process counter and the tick count, so two threads
// or two processes get different names, for example "%TEMP%hvn_child_1234_1_56789". GetTempPathA
// already ends in a backslash, so none is added.
std::string
unique_temp_path(const std::string &tag)
{
	char temp[MAX_PATH];
	GetTempPathA(sizeof(temp), temp);
	static LONG counter = 0;
	char name[MAX_PATH];
	snprintf(name, sizeof(name), "%shvn_%s_%lu_%ld_%lu", temp, tag.c_str(), GetCurrentProcessId(),
	         InterlockedIncrement(&counter), GetTickCount());
	return name;
}

// Depth-first: files are deleted, after their read-only attribute is cleared, and subfolders are
// recursed into, before the folder itself is removed. Errors are ignored.
void
remove_tree(const std::string &path)
{
	WIN32_FIND_DATAA fd;
	HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
	if (h != INVALID_HANDLE_VALUE) {
		do {
			std::string n = fd.cFileName;
			if (n == "." || n == "..") {
				continue;
			}
			std::string full = path + "\\" + n;
			if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
				remove_tree(full);
			} else {
				SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
				DeleteFileA(full.c_str());
			}
		} while (FindNextFileA(h, &fd));
		FindClose(h);
	}
	RemoveDirectoryA(path.c_str());
}

} // namespace

// Returns false when this process is not a child, which is when HVN_TEST_CHILD is unset or 256
// characters or longer, so the caller runs gtest. An unknown name still returns true, with exit
// code 99, so the child never runs the whole suite.
bool
child_main(const std::vector<child_scenario> &scenarios, int *exit_code)
{
	char name[256];
	DWORD n = GetEnvironmentVariableA("HVN_TEST_CHILD", name, sizeof(name));
	if (n == 0 || n >= sizeof(name)) {
		return false;
	}
	// The folder travels under another name and becomes LOCALAPPDATA here, before the scenario
	// runs.
	char lad[MAX_PATH];
	n = GetEnvironmentVariableA("HVN_TEST_LOCALAPPDATA", lad, sizeof(lad));
	if (n > 0 && n < sizeof(lad)) {
		SetEnvironmentVariableA("LOCALAPPDATA", lad);
	}
	for (const child_scenario &s : scenarios) {
		if (strcmp(s.name, name) == 0) {
			*exit_code = s.run();
			// Flushed because the parent reads the output files only after this process exits.
			fflush(stdout);
			fflush(stderr);
			return true;
		}
	}
	fprintf(stderr, "unknown child scenario '%s'\n", name);
	*exit_code = 99;
	return true;
}

int
test_main(int argc, char **argv, const std::vector<child_scenario> &scenarios)
{
	int code = 0;
	if (child_main(scenarios, &code)) {
		return code;
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

// The changes override this process's environment, and a nullopt value removes the variable.
// Entries beginning with '=' (per-drive directories) are copied first, in their original order.
// The result ends with an extra NUL, for example "A=1\0B=2\0\0".
std::wstring
environment_block(const env_changes &env)
{
	// Environment: ours with the changes applied.
	std::map<std::wstring, std::wstring> vars;
	std::vector<std::wstring> hidden; // "=C:=C:\..." entries keep their order
	wchar_t *block = GetEnvironmentStringsW();
	for (wchar_t *p = block; *p != L'\0'; p += wcslen(p) + 1) {
		std::wstring entry = p;
		// The search starts at index 1 so that a leading '=' is not taken as the separator; such
		// entries go to hidden.
		size_t eq = entry.find(L'=', 1);
		if (entry[0] == L'=' || eq == std::wstring::npos) {
			hidden.push_back(entry);
			continue;
		}
		vars[entry.substr(0, eq)] = entry.substr(eq + 1);
	}
	FreeEnvironmentStringsW(block);

	auto apply = [&](const std::string &k, const std::optional<std::string> &v) {
		std::wstring wk = widen(k);
		// Names are case-insensitive: drop every spelling.
		for (auto it = vars.begin(); it != vars.end();) {
			// A change to "path" replaces "Path" instead of sitting beside it.
			if (_wcsicmp(it->first.c_str(), wk.c_str()) == 0) {
				it = vars.erase(it);
			} else {
				++it;
			}
		}
		if (v.has_value()) {
			vars[wk] = widen(*v);
		}
	};
	for (const auto &[k, v] : env) {
		apply(k, v);
	}

	std::wstring env_block;
	for (const std::wstring &h : hidden) {
		env_block += h;
		env_block.push_back(L'\0');
	}
	for (const auto &[k, v] : vars) {
		env_block += k + L"=" + v;
		env_block.push_back(L'\0');
	}
	env_block.push_back(L'\0');

	return env_block;
}

namespace {

// Runs this executable with the arguments after its name and the environment
// changes, and waits for it (timeout_ms at most; then it is ended with 98).
child_result
run_self(const std::wstring &args, const env_changes &env, DWORD timeout_ms = 90000)
{
	std::wstring env_block = environment_block(env);

	std::string base = unique_temp_path("child");
	std::string out_path = base + ".out";
	std::string err_path = base + ".err";
	HANDLE out = inheritable_file(out_path);
	HANDLE err = inheritable_file(err_path);

	wchar_t exe[MAX_PATH];
	GetModuleFileNameW(nullptr, exe, MAX_PATH);
	// The executable path is quoted; args must begin with a space, as in_fresh_process's do.
	std::wstring cmd = L"\"" + std::wstring(exe) + L"\"" + args;

	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	si.hStdOutput = out;
	si.hStdError = err;
	PROCESS_INFORMATION pi = {};

	child_result result;
	// Handle inheritance is on so the two files reach the child; its stdin is this process's own.
	BOOL ok = CreateProcessW(exe, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
	                         env_block.data(), nullptr, &si, &pi);
	// The parent closes its copies at once, which leaves the child holding the only handles to the
	// files.
	CloseHandle(out);
	CloseHandle(err);
	if (!ok) {
		result.err = "CreateProcess failed";
		return result;
	}
	// After a time-out the child is ended with code 98 and given up to 5 s to go, so the exit code
	// read below is normally 98.
	if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
		TerminateProcess(pi.hProcess, 98);
		result.err = "ended after " + std::to_string(timeout_ms / 1000) + " s without finishing\n";
		WaitForSingleObject(pi.hProcess, 5000);
	}
	DWORD code = 0;
	GetExitCodeProcess(pi.hProcess, &code);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);

	result.exit_code = (int)code;
	result.out = read_file(out_path);
	// Any time-out message comes before the child's own stderr.
	result.err += read_file(err_path);
	DeleteFileA(out_path.c_str());
	DeleteFileA(err_path.c_str());
	return result;
}

} // namespace

// An empty local_app_data removes HVN_TEST_LOCALAPPDATA, so a value inherited from this process
// does not carry over to the child.
child_result
run_child(const std::string &scenario, const env_changes &env, const std::string &local_app_data)
{
	env_changes all = env;
	all["HVN_TEST_CHILD"] = scenario;
	all["HVN_TEST_LOCALAPPDATA"] =
	    local_app_data.empty() ? std::nullopt : std::optional<std::string>(local_app_data);
	return run_self(L"", all);
}

// With an empty exe the child is this executable. Nothing is inherited or captured. The child runs
// on while the test goes on, and pi_ keeps its handles for finish.
bool
running_child::start(const std::string &scenario, const env_changes &env, const std::string &exe)
{
	env_changes all = env;
	all["HVN_TEST_CHILD"] = scenario;
	std::wstring block = environment_block(all);
	wchar_t self[MAX_PATH];
	GetModuleFileNameW(nullptr, self, MAX_PATH);
	const std::wstring path = exe.empty() ? std::wstring(self) : widen(exe);
	std::wstring cmd = L"\"" + path + L"\"";
	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	return CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
	                      nullptr, &si, &pi_) != 0;
}

// Returns -1 if the child was never started or has already been finished. A child that does not
// end within timeout_ms is killed with 99 and also gives -1. pi_ is reset, so a second call
// returns -1.
int
running_child::finish(DWORD timeout_ms)
{
	if (pi_.hProcess == nullptr) {
		return -1;
	}
	DWORD code = 0;
	if (WaitForSingleObject(pi_.hProcess, timeout_ms) != WAIT_OBJECT_0) {
		TerminateProcess(pi_.hProcess, 99);
		WaitForSingleObject(pi_.hProcess, 5000);
		code = (DWORD)-1;
	} else {
		GetExitCodeProcess(pi_.hProcess, &code);
	}
	CloseHandle(pi_.hProcess);
	CloseHandle(pi_.hThread);
	pi_ = {};
	return (int)code;
}

// finish(0) kills a child that is still running at once.
running_child::~running_child()
{
	finish(0);
}

// In the parent it runs the current test alone in a child, checks the result, and returns true. In
// that child HVN_TEST_CASE equals the test's name, so it returns false and the test body runs
// there.
bool
in_fresh_process(const env_changes &env, DWORD timeout_ms)
{
	const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
	const std::string name = std::string(info->test_suite_name()) + "." + info->name();
	char running[512];
	DWORD n = GetEnvironmentVariableA("HVN_TEST_CASE", running, sizeof(running));
	if (n > 0 && n < sizeof(running) && name == running) {
		return false;
	}
	env_changes all = env;
	all["HVN_TEST_CASE"] = name;
	// Cleared so that child_main in the new process does not take it for a scenario.
	all["HVN_TEST_CHILD"] = std::nullopt;
	const child_result r = run_self(L" --gtest_color=no --gtest_filter=" + widen(name), all, timeout_ms);
	EXPECT_EQ(r.exit_code, 0) << name << " in a fresh process:\n" << r.out << r.err;
	// A filter that matched nothing would pass as well.
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << name << " did not run:\n" << r.out;
	return true;
}

// A failure to create the folder is ignored.
temp_folder::temp_folder(const std::string &tag)
    : path_(unique_temp_path(tag))
{
	CreateDirectoryA(path_.c_str(), nullptr);
}

temp_folder::~temp_folder()
{
	remove_tree(path_);
}

// Names of plain files only, not subfolders, in the folder or in its subfolder sub; empty when the
// folder does not exist.
std::vector<std::string>
temp_folder::files(const std::string &sub) const
{
	std::vector<std::string> names;
	std::string dir = sub.empty() ? path_ : path_ + "\\" + sub;
	WIN32_FIND_DATAA fd;
	HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
	if (h == INVALID_HANDLE_VALUE) {
		return names;
	}
	do {
		if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
			names.push_back(fd.cFileName);
		}
	} while (FindNextFileA(h, &fd));
	FindClose(h);
	return names;
}

namespace {

// What the holders of the redirect share, in a named section that lives while
// one of them does. A holder that ended without letting go leaves its count
// until every holder's process is gone, and the entry is then left pointed at
// LOCALAPPDATA.
struct follow_share
{
	// Number of live redirect objects across processes; 0 or less means the saved value below is
	// stale.
	long holders;
	// Whether "Local AppData" existed before the first holder; if not, the last holder deletes it.
	bool had_value;
	DWORD type;
	DWORD size; // bytes of value
	wchar_t value[1024];
};

const wchar_t *const follow_mutex_name = L"Local\\hvn_test_local_app_data_follows_env_lock";
const wchar_t *const follow_section_name = L"Local\\hvn_test_local_app_data_follows_env_share";
constexpr DWORD follow_wait_ms = 30000;

// Takes the named mutex (an abandoned one is taken over as it is); false
// after the time-out.
bool
take(HANDLE mutex)
{
	const DWORD w = WaitForSingleObject(mutex, follow_wait_ms);
	return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

HKEY
open_shell_folders(REGSAM access)
{
	HKEY key = nullptr;
	return RegOpenKeyExW(HKEY_CURRENT_USER, shell_folders, 0, access, &key) == ERROR_SUCCESS ? key : nullptr;
}

} // namespace

// The first holder, seen as a count of 0 or less, saves the original entry. Later holders leave
// the saved copy alone, so the last one out restores the original and not the redirect. If any
// handle, the key or the lock cannot be had, it releases what it has and throws.
local_app_data_follows_env::local_app_data_follows_env()
{
	mutex_ = CreateMutexW(nullptr, FALSE, follow_mutex_name);
	// With this name an existing section is opened; a new one starts zero-filled, so holders
	// starts at 0.
	section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(follow_share),
	                              follow_section_name);
	share_ = section_ != nullptr ? MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, sizeof(follow_share)) : nullptr;
	HKEY key = open_shell_folders(KEY_QUERY_VALUE | KEY_SET_VALUE);
	if (mutex_ == nullptr || share_ == nullptr || key == nullptr || !take(mutex_)) {
		if (key != nullptr) {
			RegCloseKey(key);
		}
		if (share_ != nullptr) {
			UnmapViewOfFile(share_);
		}
		if (section_ != nullptr) {
			CloseHandle(section_);
		}
		if (mutex_ != nullptr) {
			CloseHandle(mutex_);
		}
		throw std::runtime_error("cannot take the local application data redirect");
	}
	follow_share *s = static_cast<follow_share *>(share_);
	// Using <= 0 rather than == 0 also resets a count left negative.
	if (s->holders <= 0) {
		s->holders = 0;
		DWORD size = sizeof(s->value);
		s->had_value =
		    RegQueryValueExW(key, L"Local AppData", nullptr, &s->type, (BYTE *)s->value, &size) == ERROR_SUCCESS;
		s->size = s->had_value ? size : 0;
	}
	s->holders++;
	const wchar_t value[] = L"%LOCALAPPDATA%";
	// sizeof includes the terminating NUL, as REG_SZ-style data needs. REG_EXPAND_SZ lets readers
	// expand it to the process's LOCALAPPDATA, which child_main sets from HVN_TEST_LOCALAPPDATA.
	RegSetValueExW(key, L"Local AppData", 0, REG_EXPAND_SZ, (const BYTE *)value, sizeof(value));
	RegCloseKey(key);
	ReleaseMutex(mutex_);
}

local_app_data_follows_env::~local_app_data_follows_env()
{
	// Without the lock the count is left alone: the entry stays pointed at
	// LOCALAPPDATA rather than being taken from another holder.
	if (take(mutex_)) {
		follow_share *s = static_cast<follow_share *>(share_);
		// The last holder writes back the saved value with its original type and size, or deletes
		// the entry if there was none.
		if (--s->holders <= 0) {
			s->holders = 0;
			HKEY key = open_shell_folders(KEY_SET_VALUE);
			if (key != nullptr) {
				if (s->had_value) {
					RegSetValueExW(key, L"Local AppData", 0, s->type, (const BYTE *)s->value, s->size);
				} else {
					RegDeleteValueW(key, L"Local AppData");
				}
				RegCloseKey(key);
			}
		}
		ReleaseMutex(mutex_);
	}
	UnmapViewOfFile(share_);
	CloseHandle(section_);
	CloseHandle(mutex_);
}

// Returns 0 when the section does not exist, and -1 when the mutex is missing, the lock times out
// or the view cannot be mapped.
long
local_app_data_follows_env::holders()
{
	HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, follow_mutex_name);
	HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, follow_section_name);
	long n = -1;
	if (mutex == nullptr || section == nullptr) {
		// No holder has the section open: nobody holds the redirect.
		n = section == nullptr ? 0 : -1;
	} else if (take(mutex)) {
		const void *view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(follow_share));
		if (view != nullptr) {
			n = static_cast<const follow_share *>(view)->holders;
			UnmapViewOfFile(view);
		}
		ReleaseMutex(mutex);
	}
	if (section != nullptr) {
		CloseHandle(section);
	}
	if (mutex != nullptr) {
		CloseHandle(mutex);
	}
	return n;
}

std::wstring
widen(const std::string &s)
{
	if (s.empty()) {
		return {};
	}
	// The first call measures the UTF-16 length and the second converts into a string of exactly
	// that length.
	int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
	std::wstring w((size_t)n, L'\0');
	MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
	return w;
}

std::string
exe_folder()
{
	char path[MAX_PATH];
	DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
	// A path of MAX_PATH characters may be truncated, so it becomes empty, and the function then
	// returns an empty string.
	std::string p(path, n < MAX_PATH ? n : 0);
	size_t slash = p.rfind('\\');
	return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::string
read_file(const std::string &path)
{
	std::string bytes;
	FILE *f = fopen(path.c_str(), "rb");
	if (f == nullptr) {
		return bytes;
	}
	char buf[65536];
	size_t n;
	// The file is read in binary mode in 64 KiB chunks until fread returns 0.
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
		bytes.append(buf, n);
	}
	fclose(f);
	return bytes;
}

void
write_file(const std::string &path, const std::string &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr) {
		throw std::runtime_error("cannot write " + path);
	}
	fwrite(bytes.data(), 1, bytes.size(), f);
	fclose(f);
}

// Splits only on '\n', so a '\r' stays at the end of its line. A final newline adds no empty line:
// "a\nb\n" gives {"a","b"}, while "a\n\nb" gives {"a","","b"}.
std::vector<std::string>
split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		if (nl == std::string::npos) {
			lines.push_back(text.substr(start));
			break;
		}
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	return lines;
}

} // namespace hvn_test

namespace hvn_test {

// Works only under Wine, whose kernel32 exports wine_get_unix_file_name; elsewhere it returns
// false. It sets the file's length with the host's truncate, outside the Windows file calls.
bool
truncate_from_outside(const std::string &path, uint64_t size)
{
	using unix_name_fn = char *(CDECL *)(const wchar_t *);
	HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
	auto unix_name = reinterpret_cast<unix_name_fn>(
	    reinterpret_cast<void *>(GetProcAddress(kernel32, "wine_get_unix_file_name")));
	if (unix_name == nullptr) {
		return false;
	}
	// Each byte becomes one wide character, so the path is taken as ASCII.
	std::wstring wide(path.begin(), path.end());
	char *host_path = unix_name(wide.c_str());
	if (host_path == nullptr) {
		return false;
	}
	// Wine's start runs a host program by its host path.
	std::string cmd = "start.exe /wait /unix /usr/bin/truncate -s " + std::to_string(size) + " \"" + host_path + "\"";
	// The host path is already copied into cmd, so it is freed here with HeapFree.
	HeapFree(GetProcessHeap(), 0, host_path);
	STARTUPINFOA si = {};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi = {};
	if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
		return false;
	}
	// After 10 s start is killed; ended is then false, the polling loop below is skipped, and the
	// result is false.
	const bool ended = WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0;
	if (!ended) {
		TerminateProcess(pi.hProcess, 1);
	}
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	// The host program may still run when start ends: its work is seen in
	// the file's length.
	for (int waited = 0; ended && waited < 5000; waited += 20) {
		WIN32_FILE_ATTRIBUTE_DATA now = {};
		if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &now) &&
		    ((uint64_t)now.nFileSizeHigh << 32 | now.nFileSizeLow) == size) {
			return true;
		}
		Sleep(20);
	}
	return false;
}

} // namespace hvn_test
