// Per-process log file: "<local app data>\Halvorn\Halvorn_<exe>.<pid>_<date>_<time>.log",
// opened by the first u_log of the process and closed when it ends.

#include "u_file_logging.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t path_size = 260;
constexpr size_t line_size = 4096;
// Text of a message line, line feed not counted.
constexpr size_t line_text_max = 4094;

// Guards g_file: line writers share it, opening and closing own it. Lines of
// different threads are kept whole by the stream's own lock.
SRWLOCK g_file_lock = SRWLOCK_INIT;
FILE *g_file = nullptr;
// 0 until opening is first attempted, 2 once that attempt has finished
// (whether or not a file opened); cleared by shutdown. A thread that logs
// while another is still opening waits for it, so its line reaches the file.
int32_t g_once = 0;
bool g_atexit_registered = false;

const char *
level_tag(enum u_logging_level level)
{
	switch (level) {
	case U_LOGGING_TRACE: return "TRACE";
	case U_LOGGING_DEBUG: return "DEBUG";
	case U_LOGGING_INFO: return "INFO ";
	case U_LOGGING_WARN: return "WARN ";
	case U_LOGGING_ERROR: return "ERROR";
	case U_LOGGING_RAW: return "RAW  ";
	default: return "?????";
	}
}

void
create_folder_chain(const char *folder)
{
	char copy[path_size];
	snprintf(copy, sizeof(copy), "%s", folder);
	size_t n = strlen(copy);
	if (n > 0 && (copy[n - 1] == '\\' || copy[n - 1] == '/')) {
		copy[--n] = '\0';
	}
	for (size_t i = 1; i < n; i++) {
		if (copy[i] == '\\' || copy[i] == '/') {
			copy[i] = '\0';
			CreateDirectoryA(copy, nullptr);
			copy[i] = '\\';
		}
	}
	CreateDirectoryA(copy, nullptr);
}

const char *
exe_file_name(char *buf, size_t size)
{
	DWORD n = GetModuleFileNameA(nullptr, buf, (DWORD)size);
	if (n == 0 || n >= size) {
		buf[0] = '\0';
		return buf;
	}
	const char *slash = strrchr(buf, '\\');
	return slash != nullptr ? slash + 1 : buf;
}

void
write_header(FILE *f, const char *path, const char *exe, unsigned int pid, const SYSTEMTIME &t)
{
	fprintf(f, "=== Halvorn Log Started ===\n");
	fprintf(f, "Log file: %s\n", path);
	fprintf(f, "Process: %s (PID %u)\n", exe, pid);
	fprintf(f, "Timestamp: %04d-%02d-%02d %02d:%02d:%02d\n", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
	        t.wSecond);
	fprintf(f, "============================\n\n");
	fflush(f);
}

// Opens the file; the caller holds the lock exclusively.
void
open_locked()
{
	char appdata[MAX_PATH];
	if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata))) {
		return;
	}

	char folder[path_size];
	snprintf(folder, sizeof(folder), "%s\\Halvorn", appdata);
	create_folder_chain(folder);
	u_file_logging_open_folder_to_app_containers(folder);

	SYSTEMTIME t;
	GetLocalTime(&t);
	char module[MAX_PATH];
	const char *exe = exe_file_name(module, sizeof(module));
	unsigned int pid = (unsigned int)GetCurrentProcessId();

	char path[path_size];
	snprintf(path, sizeof(path), "%s\\Halvorn_%s.%u_%04d-%02d-%02d_%02d-%02d-%02d.log", folder, exe, pid, t.wYear,
	         t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
	FILE *f = fopen(path, "at");
	if (f == nullptr) {
		char temp[path_size];
		DWORD n = GetTempPathA(sizeof(temp), temp);
		if (n == 0 || n >= sizeof(temp)) {
			return;
		}
		snprintf(path, sizeof(path), "%sHalvorn_%s.%u_%04d-%02d-%02d_%02d-%02d-%02d.log", temp, exe, pid,
		         t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
		f = fopen(path, "at");
		if (f == nullptr) {
			return;
		}
	}

	char note[512];
	snprintf(note, sizeof(note), "[Halvorn] Log file: %s\n", path);
	OutputDebugStringA(note);

	g_file = f;
	u_log_set_sink(u_file_logging_sink, nullptr);
	write_header(f, path, exe, pid, t);

	if (!g_atexit_registered) {
		g_atexit_registered = true;
		atexit(u_file_logging_shutdown);
	}
}

int
time_prefix(char *buf, size_t size, const char *tag, const char *func)
{
	SYSTEMTIME t;
	GetLocalTime(&t);
	return snprintf(buf, size, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [%s] [%s] ", t.wYear, t.wMonth, t.wDay,
	                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, tag, func);
}

void
write_line(const char *func, enum u_logging_level level, const char *format, va_list args)
{
	AcquireSRWLockShared(&g_file_lock);
	if (g_file == nullptr) {
		ReleaseSRWLockShared(&g_file_lock);
		return;
	}

	char buf[line_size];
	int prefix = time_prefix(buf, sizeof(buf), level_tag(level), func != nullptr ? func : "?");
	size_t used = prefix > 0 ? (size_t)prefix : 0;
	if (used > line_text_max) {
		used = line_text_max;
	}
	int message = vsnprintf(buf + used, line_text_max + 1 - used, format, args);
	if (message > 0) {
		size_t room = line_text_max - used;
		used += (size_t)message < room ? (size_t)message : room;
	}
	buf[used++] = '\n';
	buf[used] = '\0';

	fwrite(buf, 1, used, g_file);
	fflush(g_file);
	ReleaseSRWLockShared(&g_file_lock);
}

// The ACE that lets every sandboxed application create files in the folder:
// add a file, traverse, read the folder's attributes. It is not inherited,
// so no file in the folder (the settings files included) becomes readable or
// writable for sandboxed applications; each of them writes its own log file
// through the handle it created it with.
constexpr DWORD app_container_folder_rights = FILE_ADD_FILE | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

} // namespace

extern "C" bool
u_file_logging_app_container_dacl(struct _ACL *old_dacl, struct _ACL **out_dacl)
{
	*out_dacl = nullptr;
	if (old_dacl == nullptr) {
		return false;
	}
	PSID packages = nullptr;
	if (!ConvertStringSidToSidA("S-1-15-2-1", &packages)) {
		return false;
	}
	EXPLICIT_ACCESS_A ea;
	memset(&ea, 0, sizeof(ea));
	ea.grfAccessPermissions = app_container_folder_rights;
	// Replaces every explicit entry of the packages SID, so a wider grant
	// left by an earlier build is taken back, and with it what the files in
	// the folder inherited from it.
	ea.grfAccessMode = SET_ACCESS;
	ea.grfInheritance = NO_INHERITANCE;
	ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
	ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
	ea.Trustee.ptstrName = (LPSTR)packages;

	PACL new_dacl = nullptr;
	DWORD st = SetEntriesInAclA(1, &ea, old_dacl, &new_dacl);
	LocalFree(packages);
	if (st != ERROR_SUCCESS) {
		return false;
	}
	*out_dacl = new_dacl;
	return true;
}

extern "C" bool
u_file_logging_open_folder_to_app_containers(const char *folder)
{
	PACL old_dacl = nullptr;
	PSECURITY_DESCRIPTOR sd = nullptr;
	DWORD st = GetNamedSecurityInfoA(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
	                                 &old_dacl, nullptr, &sd);
	if (st != ERROR_SUCCESS) {
		return false;
	}
	bool ok = false;
	PACL new_dacl = nullptr;
	if (u_file_logging_app_container_dacl(old_dacl, &new_dacl)) {
		st = SetNamedSecurityInfoA((LPSTR)folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
		                           new_dacl, nullptr);
		ok = st == ERROR_SUCCESS;
		LocalFree(new_dacl);
	}
	LocalFree(sd);
	return ok;
}

extern "C" void
u_file_logging_init(void)
{
	if (__atomic_load_n(&g_once, __ATOMIC_ACQUIRE) == 2) {
		return;
	}
	AcquireSRWLockExclusive(&g_file_lock);
	if (__atomic_load_n(&g_once, __ATOMIC_ACQUIRE) == 0) {
		open_locked();
		__atomic_store_n(&g_once, 2, __ATOMIC_RELEASE);
	}
	ReleaseSRWLockExclusive(&g_file_lock);
}

extern "C" void
u_file_logging_shutdown(void)
{
	AcquireSRWLockExclusive(&g_file_lock);
	if (g_file != nullptr) {
		fprintf(g_file, "\n=== Halvorn Log Ended ===\n");
		fflush(g_file);
		fclose(g_file);
		g_file = nullptr;
	}
	__atomic_store_n(&g_once, 0, __ATOMIC_RELEASE);
	ReleaseSRWLockExclusive(&g_file_lock);
}

extern "C" void
u_file_logging_write_raw(const char *text)
{
	u_file_logging_init();

	AcquireSRWLockShared(&g_file_lock);
	if (g_file == nullptr || text == nullptr) {
		ReleaseSRWLockShared(&g_file_lock);
		return;
	}
	char buf[line_size];
	SYSTEMTIME t;
	GetLocalTime(&t);
	int n = snprintf(buf, sizeof(buf), "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [OXR  ] %s", t.wYear, t.wMonth,
	                 t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, text);
	if (n > 0) {
		size_t len = (size_t)n < line_size - 1 ? (size_t)n : line_size - 1;
		fwrite(buf, 1, len, g_file);
		fflush(g_file);
	}
	ReleaseSRWLockShared(&g_file_lock);
}

extern "C" void
u_file_logging_write(const char *func, enum u_logging_level level, const char *format, va_list args)
{
	u_file_logging_init();
	if (format == nullptr) {
		return;
	}
	va_list copy;
	va_copy(copy, args);
	write_line(func, level, format, copy);
	va_end(copy);
}

extern "C" void
u_file_logging_sink(const char *file,
                    int line,
                    const char *func,
                    enum u_logging_level level,
                    const char *format,
                    va_list args,
                    void *data)
{
	(void)file;
	(void)line;
	(void)data;
	write_line(func, level, format, args);
}
