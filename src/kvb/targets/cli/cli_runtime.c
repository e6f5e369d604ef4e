// The runtime command: the loader's precedence chain (status), every runtime
// this machine knows of (list), activation of this install or a manifest in
// every place the loader looks (activate) and undoing the last activation
// (restore).
#include "cli.h"
#include "cli_registry.h"
#include "cli_runtime.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Registry subkeys read and written here. AVAILABLE_KEY lists known runtimes, with manifest paths
// as its value names. PRODUCT_KEY holds this install's InstallPath and the values saved for
// restore.
#define KHRONOS_KEY L"Software\\Khronos\\OpenXR\\1"
#define AVAILABLE_KEY L"Software\\Khronos\\OpenXR\\1\\AvailableRuntimes"
#define PRODUCT_KEY L"Software\\Halvorn\\Runtime"
// Fallback location of this install's manifest, used by cli_find_product_manifest when InstallPath
// is absent or its folder holds no manifest.
#define DEFAULT_MANIFEST "C:\\Program Files\\Halvorn\\Runtime\\Halvorn_win64.json"
// Length of every wide path buffer here. A longer value from the environment, the registry or the
// sweep is treated as absent or skipped.
#define PATH_CHARS 260
#define MAX_RECORDS 64
// Largest manifest read, in bytes. Sweep candidates above it are skipped outright, and read_head
// never reads more than this.
#define MANIFEST_READ_MAX 8192
// Each sweep root gets its own budget, counted from when that root starts. It is checked on entry
// to each folder, so one large folder listing can run past it.
#define SWEEP_BUDGET_MS 6000
// The root is depth 0 and sweep_folder returns for any depth above this, so folders at most six
// levels below a root are listed.
#define SWEEP_MAX_DEPTH 6

/*
 *
 * Registry reading.
 *
 */

// A REG_SZ or REG_EXPAND_SZ value (at most 520 bytes) into out; false when
// it cannot be read or is empty.
static bool
read_path_value(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name, wchar_t out[PATH_CHARS])
{
	out[0] = L'\0';
	HKEY key;
	if (RegOpenKeyExW(hive, subkey, 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
		return false;
	}
	DWORD type = 0;
	// One character is held back from the byte limit so the terminator at bytes / sizeof(wchar_t)
	// always fits. A longer value makes the query fail, and the function then reports no value.
	DWORD bytes = (PATH_CHARS - 1) * sizeof(wchar_t);
	LONG rc = RegQueryValueExW(key, name, NULL, &type, (BYTE *)out, &bytes);
	RegCloseKey(key);
	if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
		out[0] = L'\0';
		return false;
	}
	// Registry strings need not be stored terminated, so a terminator is placed after the returned
	// byte count. When the stored data already ends in one, this simply writes a second.
	out[bytes / sizeof(wchar_t)] = L'\0';
	return out[0] != L'\0';
}

// What the loader resolves. It holds the environment override plus ActiveRuntime in HKCU and HKLM,
// each read in the 64-bit and the 32-bit view. For each bitness it also keeps the winning value
// and a label naming its source. eff64 and eff32 point into this struct's own arrays, so they are
// valid only while it lives.
struct loader_chain
{
	wchar_t env[PATH_CHARS];
	bool has_env;
	wchar_t hkcu64[PATH_CHARS], hkcu32[PATH_CHARS], hklm64[PATH_CHARS], hklm32[PATH_CHARS];
	bool has_hkcu64, has_hkcu32, has_hklm64, has_hklm32;
	const wchar_t *eff64; // null when nothing is set
	const char *eff64_label;
	const wchar_t *eff32;
	const char *eff32_label;
};

static void
read_loader_chain(struct loader_chain *c)
{
	memset(c, 0, sizeof(*c));
	// GetEnvironmentVariableW returns 0 when the variable is unset and the needed size when the
	// buffer is too short. So only values of 1 to 259 characters count as set.
	DWORD n = GetEnvironmentVariableW(L"XR_RUNTIME_JSON", c->env, PATH_CHARS);
	c->has_env = n >= 1 && n < PATH_CHARS;
	if (!c->has_env) {
		c->env[0] = L'\0';
	}
	c->has_hkcu64 = read_path_value(HKEY_CURRENT_USER, KEY_WOW64_64KEY, KHRONOS_KEY, L"ActiveRuntime", c->hkcu64);
	c->has_hkcu32 = read_path_value(HKEY_CURRENT_USER, KEY_WOW64_32KEY, KHRONOS_KEY, L"ActiveRuntime", c->hkcu32);
	c->has_hklm64 = read_path_value(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, KHRONOS_KEY, L"ActiveRuntime", c->hklm64);
	c->has_hklm32 = read_path_value(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, KHRONOS_KEY, L"ActiveRuntime", c->hklm32);
	// The environment variable wins for both bitnesses and skips the registry choice. Otherwise
	// each bitness takes HKCU before HKLM in its own view. Example: with only HKLM 64-bit and HKCU
	// 32-bit set, eff64 is the HKLM value and eff32 the HKCU one.
	if (c->has_env) {
		c->eff64 = c->env;
		c->eff64_label = "XR_RUNTIME_JSON";
		c->eff32 = c->env;
		c->eff32_label = "XR_RUNTIME_JSON";
		return;
	}
	if (c->has_hkcu64) {
		c->eff64 = c->hkcu64;
		c->eff64_label = "HKCU (64-bit view)";
	} else if (c->has_hklm64) {
		c->eff64 = c->hklm64;
		c->eff64_label = "HKLM (64-bit view)";
	}
	if (c->has_hkcu32) {
		c->eff32 = c->hkcu32;
		c->eff32_label = "HKCU (WOW6432Node)";
	} else if (c->has_hklm32) {
		c->eff32 = c->hklm32;
		c->eff32_label = "HKLM (WOW6432Node)";
	}
}

/*
 *
 * Manifests.
 *
 */

bool
cli_json_scan_string(const char *text, const char *key, char *buf, size_t size)
{
	// A small scanner, not a JSON parser. It finds the first quoted key anywhere in the text,
	// requires a colon and then a string, and copies that string. Any character after a backslash
	// is taken as it stands, so ".\\bin\\rt.dll" yields .\bin\rt.dll. buf is always terminated
	// once size is non-zero.
	if (buf == NULL || size == 0) {
		return false;
	}
	buf[0] = '\0';
	if (text == NULL || key == NULL) {
		return false;
	}
	size_t key_len = strlen(key);
	// The key plus two quotes and the terminator: key_len + 3 bytes.
	char *quoted = (char *)malloc(key_len + 3);
	if (quoted == NULL) {
		return false;
	}
	snprintf(quoted, key_len + 3, "\"%s\"", key);
	const char *p = strstr(text, quoted);
	free(quoted);
	if (p == NULL) {
		return false;
	}
	p += key_len + 2;
	while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
		p++;
	}
	if (*p != ':') {
		return false;
	}
	p++;
	while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
		p++;
	}
	if (*p != '"') {
		return false;
	}
	p++;
	size_t n = 0;
	// Copying stops at the closing quote or after size - 1 characters, so a long value is cut
	// without error. The result is true only when something was copied, so an empty string reads
	// as not found.
	while (*p != '\0' && *p != '"' && n < size - 1) {
		if (*p == '\\' && p[1] != '\0') {
			p++;
		}
		buf[n++] = *p++;
	}
	buf[n] = '\0';
	return n > 0;
}

void
cli_runtime_resolve_library(const char *manifest_path, const char *library_path, char *out, size_t size)
{
	// A path with a drive letter or a UNC prefix is taken as absolute and copied as is. Anything
	// else is relative to the manifest's folder.
	if ((library_path[0] != '\0' && library_path[1] == ':') || strncmp(library_path, "\\\\", 2) == 0) {
		cli_copy(out, size, library_path);
		return;
	}
	char folder[1024];
	cli_copy(folder, sizeof(folder), manifest_path);
	char *slash = strrchr(folder, '\\');
	if (slash != NULL) {
		*slash = '\0';
	} else {
		folder[0] = '\0';
	}
	const char *rest = strncmp(library_path, ".\\", 2) == 0 ? library_path + 2 : library_path;
	// Example: manifest C:\R\m.json with library .\bin\rt.dll gives C:\R\bin\rt.dll. A manifest
	// path without a backslash leaves the folder empty, and the result then starts with a
	// backslash.
	snprintf(out, size, "%s\\%s", folder, rest);
}

static bool
file_exists_utf8(const char *path)
{
	wchar_t wide[1024];
	// A path that does not convert into 1024 wide characters reports as not existing. A directory
	// also reports as not existing.
	if (!cli_wide_from_utf8(path, wide, 1024)) {
		return false;
	}
	DWORD attrs = GetFileAttributesW(wide);
	return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// At most MANIFEST_READ_MAX bytes of a file, zero-terminated; false when it
// cannot be opened.
static bool
read_head(const wchar_t *path, char *buf, size_t size)
{
	buf[0] = '\0';
	FILE *f = _wfopen(path, L"rb");
	if (f == NULL) {
		return false;
	}
	// Reading at most size - 1 bytes keeps room for the terminator. A short or empty file just
	// yields a shorter string, and a read error is not told apart from end of file.
	size_t n = fread(buf, 1, size - 1, f);
	fclose(f);
	buf[n] = '\0';
	return true;
}

// One manifest as list shows it. The wide path is its identity for lookups and comparisons, and
// manifest is the UTF-8 copy. The flags are filled by read_manifest, record_is_product and
// runtime_list, in that order.
struct runtime_record
{
	wchar_t manifest_w[PATH_CHARS];
	char manifest[520];
	char name[128];
	char library[1024];
	char sources[512];
	bool manifest_exists, library_exists, is_product, active64, active32;
};

static void
read_manifest(struct runtime_record *r)
{
	// The caller must have set both manifest_w and manifest. The wide path is the one opened, and
	// the UTF-8 one is what the library path is resolved against.
	r->name[0] = '\0';
	r->library[0] = '\0';
	r->library_exists = false;
	DWORD attrs = GetFileAttributesW(r->manifest_w);
	r->manifest_exists = attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
	if (!r->manifest_exists) {
		return;
	}
	// The static buffer keeps the 8 KiB read off the stack. The next call overwrites it, so
	// nothing may keep pointers into it.
	static char text[MANIFEST_READ_MAX + 1];
	if (!read_head(r->manifest_w, text, sizeof(text))) {
		r->manifest_exists = false;
		return;
	}
	// name is optional. A manifest without library_path keeps library empty and library_exists
	// false, which list reports as BROKEN and activate refuses.
	cli_json_scan_string(text, "name", r->name, sizeof(r->name));
	char library[512];
	if (!cli_json_scan_string(text, "library_path", library, sizeof(library))) {
		return;
	}
	cli_runtime_resolve_library(r->manifest, library, r->library, sizeof(r->library));
	r->library_exists = file_exists_utf8(r->library);
}

bool
cli_find_product_manifest(char *path, size_t size)
{
	wchar_t install[PATH_CHARS];
	// InstallPath is read only from HKLM's 64-bit view. When the value is missing or its folder
	// has no manifest, path falls back to DEFAULT_MANIFEST and holds it even when false is
	// returned.
	if (read_path_value(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, PRODUCT_KEY, L"InstallPath", install)) {
		char folder[520];
		cli_utf8_from_wide(install, folder, sizeof(folder));
		snprintf(path, size, "%s\\Halvorn_win64.json", folder);
		if (file_exists_utf8(path)) {
			return true;
		}
	}
	cli_copy(path, size, DEFAULT_MANIFEST);
	return file_exists_utf8(path);
}

// This install: its manifest and the library that manifest names.
struct product
{
	bool found;
	char manifest[520];
	char library[1024];
};

static void
find_product(struct product *p)
{
	memset(p, 0, sizeof(*p));
	p->found = cli_find_product_manifest(p->manifest, sizeof(p->manifest));
	if (!p->found) {
		return;
	}
	// The manifest is read through a temporary record so the product is known by both its manifest
	// path and the library it loads. p->library stays empty when the manifest names none.
	struct runtime_record r;
	memset(&r, 0, sizeof(r));
	cli_copy(r.manifest, sizeof(r.manifest), p->manifest);
	cli_wide_from_utf8(p->manifest, r.manifest_w, PATH_CHARS);
	read_manifest(&r);
	cli_copy(p->library, sizeof(p->library), r.library);
}

// A manifest is this install's when it is this install's manifest file, or
// when it loads this install's library. Its name proves nothing: any other
// vendor's manifest may call itself "Halvorn".
static bool
record_is_product(const struct runtime_record *r, const struct product *p)
{
	if (!p->found) {
		return false;
	}
	// Paths are compared case-insensitively but as plain text, so two different spellings of one
	// file do not match.
	if (_stricmp(r->manifest, p->manifest) == 0) {
		return true;
	}
	// Both libraries must be non-empty, so two manifests that each lack library_path never match
	// through this test.
	return r->library[0] != '\0' && p->library[0] != '\0' && _stricmp(r->library, p->library) == 0;
}

// "<unset>", "MISSING FILE", or the name ("unnamed") with " (library
// missing!)" when its library is not there.
static void
describe_manifest(const wchar_t *path, char *out, size_t size)
{
	if (path == NULL || path[0] == L'\0') {
		cli_copy(out, size, "<unset>");
		return;
	}
	struct runtime_record r;
	memset(&r, 0, sizeof(r));
	wcsncpy(r.manifest_w, path, PATH_CHARS - 1);
	cli_utf8_from_wide(path, r.manifest, sizeof(r.manifest));
	read_manifest(&r);
	if (!r.manifest_exists) {
		cli_copy(out, size, "MISSING FILE");
		return;
	}
	// runtime_status searches this text for "MISSING" and "library missing", so these wordings are
	// part of its checks.
	snprintf(out, size, "%s%s", r.name[0] != '\0' ? r.name : "unnamed", r.library_exists ? "" : " (library missing!)");
}

/*
 *
 * The runtime table of "list".
 *
 */

static struct
{
	// Filled only by runtime_list, which clears it first. Records keep the order in which they
	// were first seen, and that order is the index printed in the text listing.
	struct runtime_record records[MAX_RECORDS];
	int count;
	struct product product;
	// Comma-separated UTF-8 roots whose sweep ran out of time; empty when every root finished.
	char truncated_roots[512];
} g_table;

static struct runtime_record *
find_record(const wchar_t *path)
{
	// A linear, case-insensitive search by wide manifest path over at most MAX_RECORDS entries.
	for (int i = 0; i < g_table.count; i++) {
		if (_wcsicmp(g_table.records[i].manifest_w, path) == 0) {
			return &g_table.records[i];
		}
	}
	return NULL;
}

static void
append_tag(char *list, size_t size, const char *tag)
{
	// The presence test is a substring search over the whole list, so a tag already contained in
	// its text is not appended again.
	if (strstr(list, tag) != NULL) {
		return;
	}
	size_t used = strlen(list);
	snprintf(list + used, size - used, "%s%s", used > 0 ? ", " : "", tag);
}

static struct runtime_record *
add_record(const wchar_t *path, const char *tag)
{
	// An empty path is never recorded. A known path only gains the new tag. A new path is read
	// from disk at once and judged against g_table.product, so the product must be found before
	// any record is added.
	if (path == NULL || path[0] == L'\0') {
		return NULL;
	}
	struct runtime_record *r = find_record(path);
	if (r != NULL) {
		append_tag(r->sources, sizeof(r->sources), tag);
		return r;
	}
	// Once MAX_RECORDS exist, new paths are dropped and the caller gets null. The callers here
	// ignore the return.
	if (g_table.count >= MAX_RECORDS) {
		return NULL;
	}
	r = &g_table.records[g_table.count++];
	memset(r, 0, sizeof(*r));
	wcsncpy(r->manifest_w, path, PATH_CHARS - 1);
	cli_utf8_from_wide(r->manifest_w, r->manifest, sizeof(r->manifest));
	cli_copy(r->sources, sizeof(r->sources), tag);
	read_manifest(r);
	r->is_product = record_is_product(r, &g_table.product);
	return r;
}

static void
collect_available(HKEY hive, REGSAM view, const char *tag)
{
	HKEY key;
	if (RegOpenKeyExW(hive, AVAILABLE_KEY, 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
		return;
	}
	// Value names here are manifest paths, and their data is not read. Enumeration stops at the
	// first call that does not succeed, which includes reaching the end.
	for (DWORD i = 0;; i++) {
		wchar_t name[PATH_CHARS];
		DWORD len = PATH_CHARS;
		if (RegEnumValueW(key, i, name, &len, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
			break;
		}
		if (name[0] != L'\0') {
			add_record(name, tag);
		}
	}
	RegCloseKey(key);
}

/*
 *
 * Disk sweep: runtimes that never registered anywhere.
 *
 */

static const wchar_t *const sweep_skip_folders[] = {
    L"node_modules", L".git",     L"WinSxS",  L"assembly", L"Package Cache", L"Installer",
    L"dotnet",       L"Fonts",    L"INF",     L"servicing", L"SysWOW64",     L"System32",
    L"Temp",         L"cache",    L"cache2",  L"CrashReports", L"Logs",      L"AppData",
};

// JSON files of other tools, excluded by exact name before any is opened.
static const wchar_t *const sweep_skip_files[] = {
    L"package.json", L"package-lock.json", L"tsconfig.json", L"composer.json", L"asconfig.json",
};

static bool
ends_with_i(const wchar_t *s, const wchar_t *suffix)
{
	// Case-insensitive suffix test; a suffix longer than s never matches.
	size_t n = wcslen(s), m = wcslen(suffix);
	return n >= m && _wcsicmp(s + n - m, suffix) == 0;
}

static bool
sweep_candidate(const WIN32_FIND_DATAW *fd)
{
	const wchar_t *name = fd->cFileName;
	// Six characters is the least that leaves one before ".json". The high size word is tested
	// too, so large files are rejected even when the low word is small.
	if (wcslen(name) < 6 || !ends_with_i(name, L".json") || fd->nFileSizeHigh != 0 ||
	    fd->nFileSizeLow > MANIFEST_READ_MAX) {
		return false;
	}
	// .NET configuration files also end in .json and are ruled out by their suffix.
	if (ends_with_i(name, L".runtimeconfig.json") || ends_with_i(name, L".deps.json")) {
		return false;
	}
	for (size_t i = 0; i < sizeof(sweep_skip_files) / sizeof(sweep_skip_files[0]); i++) {
		if (_wcsicmp(name, sweep_skip_files[i]) == 0) {
			return false;
		}
	}
	return true;
}

static void
sweep_folder(const wchar_t *folder, int depth, DWORD64 deadline, bool *out_over_budget)
{
	// Folders deeper than the limit are skipped quietly. Only the time limit marks a root as
	// truncated.
	if (depth > SWEEP_MAX_DEPTH) {
		return;
	}
	// Once one folder is entered after the deadline the flag is set, and every folder entered
	// after that returns at once.
	if (GetTickCount64() > deadline) {
		*out_over_budget = true;
		return;
	}
	wchar_t pattern[PATH_CHARS + 4];
	// The Windows CRT's _snwprintf returns a negative count when the text does not fit and then
	// need not terminate the buffer. The later check on n also catches an exact fit, which leaves
	// no terminator either.
	if (_snwprintf(pattern, PATH_CHARS + 4, L"%ls\\*", folder) < 0) {
		return;
	}
	WIN32_FIND_DATAW fd;
	HANDLE find = FindFirstFileW(pattern, &fd);
	if (find == INVALID_HANDLE_VALUE) {
		return;
	}
	// Reparse points are skipped so links and junctions are never followed. Offline and recall
	// attributes mark files whose data is not local, so opening or reading them could make the
	// system fetch them.
	const DWORD skip_attrs = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_OPEN |
	                         FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
	do {
		if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0 || (fd.dwFileAttributes & skip_attrs)) {
			continue;
		}
		wchar_t path[PATH_CHARS];
		int n = _snwprintf(path, PATH_CHARS, L"%ls\\%ls", folder, fd.cFileName);
		if (n < 0 || n >= PATH_CHARS) {
			continue;
		}
		path[PATH_CHARS - 1] = L'\0';
		if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
			bool skip = false;
			for (size_t i = 0; i < sizeof(sweep_skip_folders) / sizeof(sweep_skip_folders[0]); i++) {
				// Folder names are compared case-insensitively and by last component only, so a
				// folder named Temp is skipped at any depth.
				skip = skip || _wcsicmp(fd.cFileName, sweep_skip_folders[i]) == 0;
			}
			if (!skip) {
				sweep_folder(path, depth + 1, deadline, out_over_budget);
			}
			continue;
		}
		if (!sweep_candidate(&fd)) {
			continue;
		}
		// Separate from read_manifest's buffer. It is fully used before add_record runs, and no
		// recursion happens while a file is being tested.
		static char text[MANIFEST_READ_MAX + 1];
		// A file counts as a runtime manifest when its first 8 KiB contain both a quoted
		// library_path key and a quoted runtime key. add_record then reads it again for its name
		// and library.
		if (read_head(path, text, sizeof(text)) && strstr(text, "\"library_path\"") != NULL &&
		    strstr(text, "\"runtime\"") != NULL) {
			add_record(path, "disk");
		}
	} while (FindNextFileW(find, &fd));
	FindClose(find);
}

static bool
disk_sweep(void)
{
	static const wchar_t *const roots[] = {
	    L"USERPROFILE", L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramData", L"LOCALAPPDATA", L"APPDATA",
	};
	g_table.truncated_roots[0] = '\0';
	for (size_t i = 0; i < sizeof(roots) / sizeof(roots[0]); i++) {
		wchar_t root[PATH_CHARS];
		// A root whose variable is unset, or of 260 characters or more, is skipped.
		DWORD n = GetEnvironmentVariableW(roots[i], root, PATH_CHARS);
		if (n < 1 || n >= PATH_CHARS) {
			continue;
		}
		bool over = false;
		// Each root gets a fresh deadline, so one slow root cannot starve the others, and the
		// whole sweep may take up to one budget per root.
		sweep_folder(root, 0, GetTickCount64() + SWEEP_BUDGET_MS, &over);
		if (over) {
			char utf8[520];
			cli_utf8_from_wide(root, utf8, sizeof(utf8));
			append_tag(g_table.truncated_roots, sizeof(g_table.truncated_roots), utf8);
		}
	}
	return g_table.truncated_roots[0] != '\0';
}

/*
 *
 * list
 *
 */

static void
json_field(const char *key, const char *value)
{
	// Writes the key and the escaped value, then a comma. This relies on each object ending with
	// the unquoted boolean fields that runtime_list prints after it.
	printf("\"%s\": \"", key);
	cli_json_write_escaped(stdout, value);
	printf("\", ");
}

static int
runtime_list(int argc, char **argv)
{
	bool json = cli_has_flag(argc, argv, "--json");
	bool scan = !cli_has_flag(argc, argv, "--no-scan");
	memset(&g_table, 0, sizeof(g_table));
	// The product is found before any add_record, because each new record is compared with it when
	// created.
	find_product(&g_table.product);

	struct loader_chain c;
	read_loader_chain(&c);
	// Sources are added in loader order, then the registrations, the install and the disk. So a
	// runtime's tags run from strongest to weakest claim, and the first source that names it fixes
	// its index.
	if (c.has_env) {
		add_record(c.env, "XR_RUNTIME_JSON");
	}
	if (c.has_hkcu64) {
		add_record(c.hkcu64, "HKCU active");
	}
	if (c.has_hkcu32) {
		add_record(c.hkcu32, "HKCU active (32)");
	}
	if (c.has_hklm64) {
		add_record(c.hklm64, "HKLM active");
	}
	if (c.has_hklm32) {
		add_record(c.hklm32, "HKLM active (32)");
	}
	collect_available(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "registered");
	collect_available(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "registered (32)");
	collect_available(HKEY_CURRENT_USER, KEY_WOW64_64KEY, "registered (user)");
	collect_available(HKEY_CURRENT_USER, KEY_WOW64_32KEY, "registered (user,32)");
	if (g_table.product.found) {
		wchar_t wide[PATH_CHARS];
		if (cli_wide_from_utf8(g_table.product.manifest, wide, PATH_CHARS)) {
			add_record(wide, "installed");
		}
	}
	// The sweep runs last, so registry sources tag their records first. Rows found only on disk
	// carry the tag disk alone, which the footer explains.
	bool truncated = scan && disk_sweep();
	for (int i = 0; i < g_table.count; i++) {
		struct runtime_record *r = &g_table.records[i];
		// Active flags are set only after every source is in. Each path is compared as text with
		// the effective value for that bitness.
		r->active64 = c.eff64 != NULL && _wcsicmp(r->manifest_w, c.eff64) == 0;
		r->active32 = c.eff32 != NULL && _wcsicmp(r->manifest_w, c.eff32) == 0;
	}

	if (json) {
		printf("{\n  \"runtimes\": [\n");
		for (int i = 0; i < g_table.count; i++) {
			const struct runtime_record *r = &g_table.records[i];
			printf("    {");
			json_field("manifest", r->manifest);
			json_field("name", r->name);
			json_field("sources", r->sources);
			printf("\"manifest_exists\": %s, ", r->manifest_exists ? "true" : "false");
			printf("\"library_exists\": %s, ", r->library_exists ? "true" : "false");
			printf("\"is_halvorn\": %s, ", r->is_product ? "true" : "false");
			printf("\"active_64\": %s, ", r->active64 ? "true" : "false");
			printf("\"active_32\": %s}%s\n", r->active32 ? "true" : "false", i + 1 < g_table.count ? "," : "");
		}
		printf("  ],\n  \"scanned\": %s,\n  \"scan_truncated\": %s\n}\n", scan ? "true" : "false",
		       truncated ? "true" : "false");
		// JSON mode returns 0 even when no runtime was found, while text mode returns 1 in that
		// case.
		return 0;
	}

	printf("OpenXR runtimes on this machine%s:\n\n", scan ? "" : " (registry only, --no-scan)");
	if (g_table.count == 0) {
		printf("  none found.\n");
		return 1;
	}
	for (int i = 0; i < g_table.count; i++) {
		const struct runtime_record *r = &g_table.records[i];
		// The star marks only the 64-bit effective value; the 32-bit one appears on the ACTIVE
		// line.
		printf("%s [%d] %s%s\n", r->active64 ? "*" : " ", i, r->name[0] != '\0' ? r->name : "(unnamed)",
		       r->is_product ? "   <- Halvorn" : "");
		printf("       manifest : %s\n", r->manifest);
		// A missing manifest is reported before the library test, since no library path can be
		// read from it.
		if (!r->manifest_exists) {
			printf("       status   : MISSING \xe2\x80\x94 the manifest file is gone\n");
		} else if (!r->library_exists) {
			printf("       status   : BROKEN \xe2\x80\x94 library_path does not exist (%s)\n", r->library);
		} else {
			printf("       status   : ok\n");
		}
		printf("       seen in  : %s\n", r->sources[0] != '\0' ? r->sources : "?");
		if (r->active64 || r->active32) {
			printf("       ACTIVE   : %s%s%s\n", r->active64 ? "64-bit apps" : "",
			       r->active64 && r->active32 ? " + " : "", r->active32 ? "32-bit apps" : "");
		}
		printf("\n");
	}
	printf("  '*' = what a 64-bit OpenXR app resolves to right now.\n");
	printf("  A row seen only in 'disk' never registered in AvailableRuntimes, so a\n");
	printf("  registry-only switcher cannot see it \xe2\x80\x94 including, potentially, the one\n");
	printf("  currently holding the key.\n");
	if (truncated) {
		printf("\n  ! The filesystem sweep hit its %d s per-root budget under: %s\n", SWEEP_BUDGET_MS / 1000,
		       g_table.truncated_roots);
		printf("    Runtimes below those paths may be missing. Everything the registry\n");
		printf("    knows about \xe2\x80\x94 including whatever currently holds the key \xe2\x80\x94 is still "
		       "listed.\n");
	}
	printf("\n  Switch with:  halvorn-cli runtime activate [<manifest>]   (elevated)\n");
	return 0;
}

/*
 *
 * status
 *
 */

static void
print_precedence_row(const char *label, const wchar_t *value, bool present, bool winner)
{
	// utf8 is filled and printed only when present, so value is not read for an unset row.
	char utf8[520];
	if (present) {
		cli_utf8_from_wide(value, utf8, sizeof(utf8));
	}
	printf("  %-26s %s\n", label, present ? utf8 : "<unset>");
	if (present) {
		char desc[192];
		describe_manifest(value, desc, sizeof(desc));
		printf("  %-26s   -> %s%s\n", "", desc, winner ? "   [WINNER]" : "");
	}
}

static bool
path_is_product(const wchar_t *path, const struct product *p)
{
	struct runtime_record r;
	memset(&r, 0, sizeof(r));
	wcsncpy(r.manifest_w, path, PATH_CHARS - 1);
	cli_utf8_from_wide(path, r.manifest, sizeof(r.manifest));
	read_manifest(&r);
	return record_is_product(&r, p);
}

static int
runtime_status(void)
{
	struct loader_chain c;
	read_loader_chain(&c);
	struct product p;
	find_product(&p);

	printf("OpenXR loader precedence (first match wins):\n\n");
	// The winner flags repeat read_loader_chain's order within each view: env, then HKCU, then
	// HKLM. At most one row per view is marked, and none in the 32-bit group when env is set.
	print_precedence_row("XR_RUNTIME_JSON (env)", c.env, c.has_env, c.has_env);
	print_precedence_row("HKCU  ...\\OpenXR\\1", c.hkcu64, c.has_hkcu64, !c.has_env && c.has_hkcu64);
	print_precedence_row("HKLM  ...\\OpenXR\\1", c.hklm64, c.has_hklm64, !c.has_env && !c.has_hkcu64 && c.has_hklm64);
	printf("\n  -- 32-bit apps read the WOW6432Node view instead --\n");
	print_precedence_row("HKCU  ...WOW6432Node", c.hkcu32, c.has_hkcu32, !c.has_env && c.has_hkcu32);
	print_precedence_row("HKLM  ...WOW6432Node", c.hklm32, c.has_hklm32, !c.has_env && !c.has_hkcu32 && c.has_hklm32);

	// The product is judged by manifest path and library through path_is_product, never by the
	// manifest's name.
	bool product_active = c.eff64 != NULL && path_is_product(c.eff64, &p);
	char desc64[192], desc32[192];
	describe_manifest(c.eff64, desc64, sizeof(desc64));
	describe_manifest(c.eff32, desc32, sizeof(desc32));
	printf("\nEffective runtime:\n");
	printf("  64-bit apps : %s   [via %s]\n", desc64, c.eff64 != NULL ? c.eff64_label : "nothing set");
	printf("  32-bit apps : %s   [via %s]\n", desc32, c.eff32 != NULL ? c.eff32_label : "nothing set");
	printf("\n  Halvorn %s the active runtime for 64-bit apps.\n", product_active ? "IS" : "is NOT");

	if (c.has_env) {
		printf("\n  ! XR_RUNTIME_JSON is set and overrides BOTH registry views.\n");
		printf("    The loader ignores it in ELEVATED processes, so an admin app and a normal\n");
		printf("    app on this box can be running two different runtimes right now.\n");
	}
	// Shadowing is reported for the 64-bit view only. A 32-bit split shows up in the next test
	// when it changes the effective value.
	if (c.has_hkcu64 && c.has_hklm64 && _wcsicmp(c.hkcu64, c.hklm64) != 0) {
		printf("\n  ! HKCU shadows HKLM (64-bit): the per-user value wins over the machine one,\n");
		printf("    so a machine-wide installer appears to have had no effect.\n");
	}
	if (c.eff64 != NULL && c.eff32 != NULL && _wcsicmp(c.eff64, c.eff32) != 0) {
		printf("\n  ! 64-bit and 32-bit views DISAGREE. 64-bit apps get '%s'; 32-bit apps get\n", desc64);
		printf("    '%s'. An installer that wrote only one view leaves the box like this.\n", desc32);
	}
	if (c.eff64 == NULL) {
		printf("\n  ! No active runtime is set at all \xe2\x80\x94 every OpenXR app will fail to start.\n");
		printf("    Some uninstallers clear the key instead of restoring the previous value.\n");
	} else if (strstr(desc64, "MISSING") != NULL || strstr(desc64, "library missing") != NULL) {
		printf("\n  ! The active manifest is broken (file or library missing) \xe2\x80\x94 apps will fail\n");
		printf("    with 'Failed to initialize OpenXR'.\n");
	}
	if (c.eff64 != NULL && !product_active) {
		printf("\n  Another runtime holds the key. To take it back:\n");
		printf("      halvorn-cli runtime activate      (elevated)\n");
		printf("  To see everything installed on this box:\n");
		printf("      halvorn-cli runtime list\n");
	}
	// The exit code is 0 only when this install is active for 64-bit apps, so scripts can test it.
	return product_active ? 0 : 1;
}

/*
 *
 * activate and restore
 *
 */

// The per-user values that an activation removes are kept in the user's own
// hive, beside where the machine's previous value is kept in HKLM, so that a
// restore brings both back.
static const wchar_t *const user_saved_names[2] = {L"PrevActiveRuntime", L"PrevActiveRuntime32"};
// Index v pairs each saved name with the view its value came from: 0 for 64-bit, 1 for 32-bit. The
// saved copies themselves are always kept in the 64-bit view.
static const REGSAM user_views[2] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};

static int
runtime_activate(int argc, char **argv)
{
	const struct cli_registry_writer *w = cli_registry_writer_get();
	const char *arg = NULL;
	// argv[1] and argv[2] are the command and subcommand. The first later argument not starting
	// with '-' is the manifest, so flags may come before or after it.
	for (int i = 3; i < argc; i++) {
		if (argv[i][0] != '-') {
			arg = argv[i];
			break;
		}
	}
	wchar_t path[PATH_CHARS];
	char path_utf8[520];
	if (arg != NULL) {
		wchar_t given[PATH_CHARS];
		DWORD n = 0;
		if (cli_wide_from_utf8(arg, given, PATH_CHARS)) {
			// GetFullPathNameW makes a relative argument absolute against the current folder. It
			// returns 0 on failure and the needed size when the buffer is too short, hence both
			// tests.
			n = GetFullPathNameW(given, PATH_CHARS, path, NULL);
		}
		if (n == 0 || n >= PATH_CHARS) {
			printf("FAIL: cannot resolve '%s'.\n", arg);
			return 1;
		}
		cli_utf8_from_wide(path, path_utf8, sizeof(path_utf8));
		DWORD attrs = GetFileAttributesW(path);
		if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
			printf("FAIL: no such manifest: %s\n", path_utf8);
			return 1;
		}
	} else {
		if (!cli_find_product_manifest(path_utf8, sizeof(path_utf8)) ||
		    !cli_wide_from_utf8(path_utf8, path, PATH_CHARS)) {
			printf("FAIL: could not find Halvorn's manifest (Halvorn_win64.json) \xe2\x80\x94 is the runtime "
			       "installed?\n");
			return 1;
		}
	}

	struct runtime_record r;
	memset(&r, 0, sizeof(r));
	wcsncpy(r.manifest_w, path, PATH_CHARS - 1);
	cli_copy(r.manifest, sizeof(r.manifest), path_utf8);
	read_manifest(&r);
	// An unreadable manifest also ends here, since library_exists then stays false.
	if (!r.library_exists) {
		printf("FAIL: %s declares a library that does not exist:\n      %s\n", path_utf8, r.library);
		printf("      Refusing to activate a runtime that cannot load.\n");
		return 1;
	}

	wchar_t previous[PATH_CHARS];
	// The previous HKLM value is saved only when it differs from the new path, so activating the
	// same manifest twice keeps the saved value intact. With no previous value, any older saved
	// value stays as it was.
	if (read_path_value(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, KHRONOS_KEY, L"ActiveRuntime", previous) &&
	    _wcsicmp(previous, path) != 0) {
		w->set_string(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, PRODUCT_KEY, L"PrevActiveRuntime", previous);
	}
	// The 64-bit HKLM write decides success and needs elevation. The 32-bit write after it is only
	// reported.
	if (w->set_string(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, KHRONOS_KEY, L"ActiveRuntime", path) != ERROR_SUCCESS) {
		printf("FAIL: cannot write HKLM ActiveRuntime \xe2\x80\x94 run from an ELEVATED terminal.\n");
		return 1;
	}
	bool ok32 = w->set_string(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, KHRONOS_KEY, L"ActiveRuntime", path) == ERROR_SUCCESS;

	struct loader_chain c;
	read_loader_chain(&c);
	bool shadow_cleared = false;
	// Per-user values override HKLM. So when either view holds another path, both views are saved
	// and then cleared, even one that already matched.
	if ((c.has_hkcu64 && _wcsicmp(c.hkcu64, path) != 0) || (c.has_hkcu32 && _wcsicmp(c.hkcu32, path) != 0)) {
		const wchar_t *user_values[2] = {c.has_hkcu64 ? c.hkcu64 : NULL, c.has_hkcu32 ? c.hkcu32 : NULL};
		for (int v = 0; v < 2; v++) {
			// Keep what the user had before it goes; a view without a value
			// leaves no stale copy behind either.
			if (user_values[v] != NULL) {
				w->set_string(HKEY_CURRENT_USER, KEY_WOW64_64KEY, PRODUCT_KEY, user_saved_names[v], user_values[v]);
			} else {
				w->delete_value(HKEY_CURRENT_USER, KEY_WOW64_64KEY, PRODUCT_KEY, user_saved_names[v]);
			}
			w->delete_value(HKEY_CURRENT_USER, user_views[v], KHRONOS_KEY, L"ActiveRuntime");
		}
		shadow_cleared = true;
	}
	// Registers the path as a value name under AvailableRuntimes in both views, with data 0. The
	// results are not checked, and the printed line does not depend on them.
	w->set_dword(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, AVAILABLE_KEY, path, 0);
	w->set_dword(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, AVAILABLE_KEY, path, 0);

	printf("Active OpenXR runtime set:\n  %s\n", path_utf8);
	printf("  HKLM 64-bit view : ok\n");
	printf("  HKLM 32-bit view : %s\n", ok32 ? "ok" : "FAILED (32-bit apps may still use the old runtime)");
	if (shadow_cleared) {
		printf("  HKCU shadow      : cleared (a per-user value was overriding the machine one)\n");
	}
	printf("  AvailableRuntimes: registered (other vendors' switchers can now see it)\n");

	// The chain is read again only to warn that the environment variable still wins over what was
	// just written.
	read_loader_chain(&c);
	if (c.has_env) {
		char env[520];
		cli_utf8_from_wide(c.env, env, sizeof(env));
		printf("\n  ! XR_RUNTIME_JSON is set to %s and OVERRIDES what was just written for\n", env);
		printf("    non-elevated processes. Clear it if you want the registry to win.\n");
	}
	// Returns 0 even when the 32-bit or AvailableRuntimes writes failed.
	return 0;
}

static int
runtime_restore(void)
{
	const struct cli_registry_writer *w = cli_registry_writer_get();
	wchar_t previous[PATH_CHARS];
	// The saved values come from runtime_activate: the machine one from HKLM's product key, the
	// per-user ones from HKCU's 64-bit product key.
	bool has_machine = read_path_value(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, PRODUCT_KEY, L"PrevActiveRuntime", previous);
	wchar_t user_values[2][PATH_CHARS];
	bool has_user[2];
	for (int v = 0; v < 2; v++) {
		has_user[v] = read_path_value(HKEY_CURRENT_USER, KEY_WOW64_64KEY, PRODUCT_KEY, user_saved_names[v],
		                              user_values[v]);
	}
	// With nothing saved, it changes nothing and returns 1.
	if (!has_machine && !has_user[0] && !has_user[1]) {
		printf("Nothing to restore \xe2\x80\x94 no previous ActiveRuntime was recorded.\n");
		return 1;
	}
	if (has_machine) {
		// A failed HKLM write returns before any per-user value is restored, so every saved value
		// stays for a later elevated run.
		if (w->set_string(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, KHRONOS_KEY, L"ActiveRuntime", previous) !=
		    ERROR_SUCCESS) {
			printf("FAIL: cannot write HKLM ActiveRuntime \xe2\x80\x94 run from an ELEVATED terminal.\n");
			return 1;
		}
		w->set_string(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, KHRONOS_KEY, L"ActiveRuntime", previous);
		char utf8[520];
		cli_utf8_from_wide(previous, utf8, sizeof(utf8));
		printf("Restored the previous active OpenXR runtime:\n  %s\n", utf8);
		// Each saved value is deleted right after it is written back, so a second restore finds
		// nothing and only the latest activation can be undone.
		w->delete_value(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, PRODUCT_KEY, L"PrevActiveRuntime");
	}
	for (int v = 0; v < 2; v++) {
		if (!has_user[v]) {
			continue;
		}
		// Each per-user value goes back to the view it came from, as given by user_views.
		if (w->set_string(HKEY_CURRENT_USER, user_views[v], KHRONOS_KEY, L"ActiveRuntime", user_values[v]) !=
		    ERROR_SUCCESS) {
			printf("FAIL: cannot write the per-user ActiveRuntime.\n");
			return 1;
		}
		char utf8[520];
		cli_utf8_from_wide(user_values[v], utf8, sizeof(utf8));
		printf("Restored the previous per-user active OpenXR runtime (%s view):\n  %s\n", v == 0 ? "64-bit" : "32-bit",
		       utf8);
		w->delete_value(HKEY_CURRENT_USER, KEY_WOW64_64KEY, PRODUCT_KEY, user_saved_names[v]);
	}
	return 0;
}

static int
runtime_usage(void)
{
	printf("Usage: halvorn-cli runtime <status|list|activate|restore>\n");
	printf("  status                  Resolve the full loader precedence chain (env var, HKCU,\n");
	printf("                          HKLM, 64- and 32-bit views), name the winner, flag conflicts.\n");
	printf("  list [--json]           Enumerate every OpenXR runtime on this machine, including\n");
	printf("       [--no-scan]        ones that never registered in AvailableRuntimes.\n");
	printf("  activate [<manifest>]   Set Halvorn (or the given manifest) active in every view\n");
	printf("                          the loader consults. Needs admin.\n");
	printf("  restore                 Put back the runtime the last 'activate' replaced.\n");
	return 1;
}

int
cli_command_runtime(int argc, char **argv)
{
	// argv[2] is the subcommand. A missing or unknown one prints usage, which returns 1.
	if (argc < 3) {
		return runtime_usage();
	}
	const char *sub = argv[2];
	if (strcmp(sub, "status") == 0) {
		return runtime_status();
	}
	if (strcmp(sub, "list") == 0) {
		return runtime_list(argc, argv);
	}
	if (strcmp(sub, "activate") == 0) {
		return runtime_activate(argc, argv);
	}
	if (strcmp(sub, "restore") == 0) {
		return runtime_restore();
	}
	return runtime_usage();
}
