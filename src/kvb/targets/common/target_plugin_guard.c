// The path guard and the pre-load sanitiser of plug-in DLLs.
//
// Hardening over the plain text checks: paths are compared as canonical full
// paths (GetFullPathNameW, lower-cased) at a separator boundary, so neither
// "..\" nor a sibling folder that merely shares a prefix passes as an install
// location; DLL names read from an image's import tables must be plain file
// names; and a staged copy in the user-writable staging folder is reused only
// when its bytes equal the source, and held open (no write or delete sharing)
// until it is loaded.
#include "target_plugin_guard.h"

#include "u_logging.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Length, in wide characters, of the single-path buffers; canonical forms get twice this so a long
// relative input can still be expanded.
#define PATH_CAPACITY 260
// Upper bound on distinct dependency names one sanitiser run records; once full, any further
// dependency is skipped rather than scanned.
#define VISITED_MAX 96
// The plug-in itself is depth 0, so import chains are followed at most five modules deep.
#define SCAN_MAX_DEPTH 4

/*
 *
 * Canonical paths.
 *
 */

// The canonical form of path: full, backslashes, lower case, no trailing
// separator. False when it cannot be formed.
static bool
canonical_path(const wchar_t *path, wchar_t *out, DWORD capacity)
{
	if (path == NULL || path[0] == L'\0') {
		return false;
	}
	// When the buffer is too small GetFullPathNameW returns the size it needs, so n >= capacity
	// means the result did not fit. It also folds "..": "C:\a\..\b" becomes "C:\b".
	DWORD n = GetFullPathNameW(path, capacity, out, NULL);
	if (n == 0 || n >= capacity) {
		return false;
	}
	for (wchar_t *p = out; *p != L'\0'; p++) {
		if (*p == L'/') {
			*p = L'\\';
		}
	}
	// Lower-casing makes every later comparison case-insensitive: "C:\Program Files\X" and
	// "c:\program files\x" compare equal.
	CharLowerBuffW(out, n);
	// Trailing separators are dropped so path_is_under can require one right after the folder:
	// "C:\Tools\" becomes "c:\tools". A path that was only separators ends empty and is refused.
	while (n > 0 && out[n - 1] == L'\\') {
		out[--n] = L'\0';
	}
	return n > 0;
}

// Whether canonical path lies inside canonical folder.
static bool
path_is_under(const wchar_t *path, const wchar_t *folder)
{
	// Both arguments must already be canonical. With folder "c:\program files", "c:\program
	// files\a\b.dll" passes, but "c:\program files (x86)\b.dll" fails because the character after
	// the prefix is a space, not a backslash.
	size_t len = wcslen(folder);
	return len > 0 && wcsncmp(path, folder, len) == 0 && path[len] == L'\\';
}

static bool
under_folder(const wchar_t *canonical, const wchar_t *folder)
{
	wchar_t c[PATH_CAPACITY * 2];
	// The folder is canonicalised on every call; a folder that cannot be canonicalised contains
	// nothing.
	return canonical_path(folder, c, PATH_CAPACITY * 2) && path_is_under(canonical, c);
}

// The canonical folder of the module holding this code, once.
static wchar_t g_runtime_folder[PATH_CAPACITY * 2];
// Runs find_runtime_folder exactly once even when several threads check paths at once.
static INIT_ONCE g_runtime_folder_once = INIT_ONCE_STATIC_INIT;

static BOOL CALLBACK
find_runtime_folder(PINIT_ONCE once, PVOID param, PVOID *context);

// Computed once, by whichever load comes first; the others wait for it.
static const wchar_t *
runtime_folder(void)
{
	InitOnceExecuteOnce(&g_runtime_folder_once, find_runtime_folder, NULL, NULL);
	return g_runtime_folder;
}

static BOOL CALLBACK
find_runtime_folder(PINIT_ONCE once, PVOID param, PVOID *context)
{
	(void)once;
	(void)param;
	(void)context;
	wchar_t *folder = g_runtime_folder;
	HMODULE self = NULL;
	wchar_t path[PATH_CAPACITY];
	// The address of runtime_folder names the module that holds this code, which may be a DLL or
	// the program itself. The refcount is left unchanged, so there is no handle to release.
	if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
	                        (LPCWSTR)(void *)runtime_folder, &self)) {
		// Returning TRUE on every failure marks the one-time step done with an empty folder;
		// target_plugin_path_check then skips the runtime-folder test, and nothing retries.
		return TRUE;
	}
	DWORD n = GetModuleFileNameW(self, path, PATH_CAPACITY);
	// A truncated module path is treated as a failure rather than cut to a wrong folder.
	if (n == 0 || n >= PATH_CAPACITY) {
		return TRUE;
	}
	wchar_t *slash = wcsrchr(path, L'\\');
	if (slash == NULL) {
		return TRUE;
	}
	*slash = L'\0';
	// Leaves the folder empty on failure so a half-written canonical path never matches.
	if (!canonical_path(path, folder, PATH_CAPACITY * 2)) {
		folder[0] = L'\0';
	}
	return TRUE;
}

/*
 *
 * Path guard.
 *
 */

static const wchar_t *const build_tree_markers[] = {
    L"\\.claude\\worktrees\\", L"\\build\\",       L"\\cmake-build",    L"\\out\\build\\",
    L"\\_deps\\",              L"\\x64\\debug\\", L"\\x64\\release\\",
};

int
target_plugin_path_check(const wchar_t *path, const char *label, const char *kind)
{
	if (path == NULL) {
		// A null path is allowed without any message.
		return TARGET_PLUGIN_PATH_ALLOWED;
	}
	const char *l = label != NULL ? label : "?";
	const char *k = kind != NULL ? kind : "plugin";

	wchar_t canonical[PATH_CAPACITY * 2];
	// When canonicalisation fails the install locations cannot be checked, so only the build-tree
	// markers below can decide, on a hand-normalised copy.
	bool have_canonical = canonical_path(path, canonical, PATH_CAPACITY * 2);
	if (!have_canonical) {
		// Markers are still searched in the normalised text.
		size_t i = 0;
		// Copies at most 259 characters, turns '/' into '\' and lower-cases ASCII only, so the
		// lower-case markers can still match.
		for (; path[i] != L'\0' && i < PATH_CAPACITY - 1; i++) {
			wchar_t c = path[i] == L'/' ? L'\\' : path[i];
			canonical[i] = (c >= L'A' && c <= L'Z') ? (wchar_t)(c - L'A' + L'a') : c;
		}
		canonical[i] = L'\0';
	}

	if (have_canonical) {
		const wchar_t *rt = runtime_folder();
		// A plug-in inside the folder of the module holding this code is allowed silently.
		if (rt[0] != L'\0' && path_is_under(canonical, rt)) {
			return TARGET_PLUGIN_PATH_ALLOWED;
		}
		// The plug-in is also allowed when it lies under any of these three variables' folders,
		// each canonicalised before the boundary test.
		static const wchar_t *const install_vars[] = {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432"};
		for (size_t i = 0; i < sizeof(install_vars) / sizeof(install_vars[0]); i++) {
			wchar_t value[PATH_CAPACITY];
			DWORD n = GetEnvironmentVariableW(install_vars[i], value, PATH_CAPACITY);
			// A return of 0 means unset; PATH_CAPACITY or more is the size a too-long value would
			// need. Either case skips that variable.
			if (n >= 1 && n < PATH_CAPACITY && under_folder(canonical, value)) {
				return TARGET_PLUGIN_PATH_ALLOWED;
			}
		}
	}

	// Markers are searched in the canonical text, so "D:\Src\App\Build\p.dll" matches "\build\".
	// The first marker found decides the verdict.
	for (size_t i = 0; i < sizeof(build_tree_markers) / sizeof(build_tree_markers[0]); i++) {
		if (wcsstr(canonical, build_tree_markers[i]) == NULL) {
			continue;
		}
		char allow[16];
		// A value of 16 characters or more cannot fit, and GetEnvironmentVariableA then returns
		// the size needed. Such a value counts as set and not "0".
		DWORD n = GetEnvironmentVariableA("HVN_ALLOW_DEV_PLUGIN_PATHS", allow, sizeof(allow));
		// Unset or exactly "0" refuses; a value too long for the buffer is not "0".
		if (n == 0 || (n < sizeof(allow) && strcmp(allow, "0") == 0)) {
			// Unset or "0": the build-tree path is refused.
			U_LOG_E("%s loader: %s: REFUSING a build-tree DLL path (%ls) \xe2\x80\x94 registering a "
			        "worktree/build-output DLL under a live service is the #943 footgun. Copy-then-register "
			        "(push-runtime-pf.sh) into the runtime dir, or set HVN_ALLOW_DEV_PLUGIN_PATHS=1 to override.",
			        k, l, path);
			return TARGET_PLUGIN_PATH_REFUSED;
		}
		// Any other value lets the build-tree path load, with a warning.
		U_LOG_W("%s loader: %s: loading from a BUILD-TREE path under HVN_ALLOW_DEV_PLUGIN_PATHS (%ls) \xe2\x80\x94 a "
		        "concurrent rebuild can tear this image under the live service (#943).",
		        k, l, path);
		return TARGET_PLUGIN_PATH_WARNED;
	}
	// No install location and no marker: loaded, with a warning.
	U_LOG_W("%s loader: %s: loading from a non-install path (%ls) \xe2\x80\x94 fine for local dev, but released "
	        "runtimes discover plug-ins from the install dir. (#952)",
	        k, l, path);
	return TARGET_PLUGIN_PATH_WARNED;
}

/*
 *
 * Portable-executable reader.
 *
 */

struct pe_view
{
	// The file and mapping handles and the view stay open until pe_close; nt and sections point
	// into that view.
	HANDLE file;
	HANDLE mapping;
	const uint8_t *base;
	size_t size;
	const IMAGE_NT_HEADERS64 *nt;
	const IMAGE_SECTION_HEADER *sections;
	// Zero when the declared section table would run past the end of the file. pe_map then finds
	// nothing, but the headers stay usable.
	uint32_t section_count;
	// NumberOfRvaAndSizes capped at IMAGE_NUMBEROF_DIRECTORY_ENTRIES, so DataDirectory indexes
	// below it stay inside the header's array.
	uint32_t directory_count;
};

static void
pe_close(struct pe_view *v)
{
	// Each handle is tested before release, so a view left half-open by pe_open can be closed. The
	// final memset turns a second pe_close into a no-op.
	if (v->base != NULL) {
		UnmapViewOfFile(v->base);
	}
	if (v->mapping != NULL) {
		CloseHandle(v->mapping);
	}
	if (v->file != NULL && v->file != INVALID_HANDLE_VALUE) {
		CloseHandle(v->file);
	}
	memset(v, 0, sizeof(*v));
}

// Maps path read-only and checks that it is an x64 image.
static bool
pe_open(const wchar_t *path, struct pe_view *v)
{
	// Zeroing first means every failure path below can call pe_close and release only what was
	// opened.
	memset(v, 0, sizeof(*v));
	// Read-only sharing keeps other writers out while the image is mapped.
	v->file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
	if (v->file == INVALID_HANDLE_VALUE) {
		// INVALID_HANDLE_VALUE becomes NULL so that pe_close's checks treat it as never opened.
		v->file = NULL;
		return false;
	}
	LARGE_INTEGER size;
	// Empty files cannot be mapped; files over 0x7fffffff bytes are refused outright.
	if (!GetFileSizeEx(v->file, &size) || size.QuadPart == 0 || size.QuadPart > 0x7fffffff) {
		pe_close(v);
		return false;
	}
	v->size = (size_t)size.QuadPart;
	v->mapping = CreateFileMappingW(v->file, NULL, PAGE_READONLY, 0, 0, NULL);
	if (v->mapping == NULL) {
		pe_close(v);
		return false;
	}
	v->base = MapViewOfFile(v->mapping, FILE_MAP_READ, 0, 0, 0);
	if (v->base == NULL) {
		pe_close(v);
		return false;
	}
	// The image must at least hold the 64-byte DOS header and start with "MZ".
	if (v->size < 64 || v->base[0] != 'M' || v->base[1] != 'Z') {
		pe_close(v);
		return false;
	}
	uint32_t pe_offset = 0;
	// The 32-bit offset at byte 60 of the DOS header (e_lfanew) locates the NT headers.
	memcpy(&pe_offset, v->base + 60, sizeof(pe_offset));
	// The sum is widened to 64 bits so a huge offset cannot wrap. 264 bytes is
	// sizeof(IMAGE_NT_HEADERS64): 4 for the signature, 20 for the file header and 240 for the
	// optional header.
	if ((uint64_t)pe_offset + 264 > v->size) {
		pe_close(v);
		return false;
	}
	const IMAGE_NT_HEADERS64 *nt = (const IMAGE_NT_HEADERS64 *)(v->base + pe_offset);
	// Only PE32+ images for x64 are read. Anything else counts as unreadable.
	if (nt->Signature != IMAGE_NT_SIGNATURE || nt->FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64 ||
	    nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
		pe_close(v);
		return false;
	}
	v->nt = nt;
	// The section table follows the optional header, whose size the file itself declares: the NT
	// offset, plus 4 for the signature, plus the 20-byte file header, plus SizeOfOptionalHeader.
	uint64_t sections_at = (uint64_t)pe_offset + 4 + sizeof(IMAGE_FILE_HEADER) + nt->FileHeader.SizeOfOptionalHeader;
	uint32_t count = nt->FileHeader.NumberOfSections;
	if (sections_at + (uint64_t)count * sizeof(IMAGE_SECTION_HEADER) > v->size) {
		count = 0;
	}
	v->sections = (const IMAGE_SECTION_HEADER *)(v->base + sections_at);
	v->section_count = count;
	uint32_t dirs = nt->OptionalHeader.NumberOfRvaAndSizes;
	v->directory_count = dirs < IMAGE_NUMBEROF_DIRECTORY_ENTRIES ? dirs : IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
	return true;
}

// The file bytes of [rva, rva + len), or null when no section holds them.
static const uint8_t *
pe_map(const struct pe_view *v, uint32_t rva, uint32_t len)
{
	// Turns an RVA into a file position through the section that holds the whole range.
	for (uint32_t i = 0; i < v->section_count; i++) {
		const IMAGE_SECTION_HEADER *s = &v->sections[i];
		uint64_t va = s->VirtualAddress;
		// Only the raw (on-disk) part of a section counts, so data that exists only in memory maps
		// to null. Example: VirtualAddress 0x1000 and PointerToRawData 0x400 put rva 0x1234 at
		// file offset 0x634.
		if (va <= rva && (uint64_t)rva + len <= va + s->SizeOfRawData) {
			uint64_t pos = (uint64_t)rva - va + s->PointerToRawData;
			// Raw data claimed by a header but lying past the end of the file is treated as
			// unmapped.
			if (pos + len > v->size) {
				return NULL;
			}
			return v->base + pos;
		}
	}
	return NULL;
}

// A NUL-terminated name at rva, copied up to 95 bytes; false when unmapped
// or empty.
static bool
pe_name(const struct pe_view *v, uint32_t rva, char *out)
{
	// Only the first byte must map. The copy below may run past its section but stops at the end
	// of the file.
	const uint8_t *p = pe_map(v, rva, 1);
	if (p == NULL) {
		return false;
	}
	size_t avail = v->size - (size_t)(p - v->base);
	size_t i = 0;
	// Stops at the terminator, after 95 bytes, or at the end of the mapping, whichever comes
	// first; out always ends NUL-terminated.
	for (; i < TARGET_PE_NAME_SIZE - 1 && i < avail && p[i] != 0; i++) {
		out[i] = (char)p[i];
	}
	out[i] = '\0';
	return i > 0;
}

static int
pe_collect_imports(const struct pe_view *v, char names[][TARGET_PE_NAME_SIZE], int capacity)
{
	int count = 0;
	// The import directory is entry 1, so the image must declare at least two directories.
	if (v->directory_count >= 2) {
		const IMAGE_DATA_DIRECTORY *dir = &v->nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
		// Import descriptors are 20 bytes with the name RVA at offset 12. The walk ends at the
		// first descriptor that is unmapped or has a zero name, or when capacity is used up.
		for (uint32_t rva = dir->VirtualAddress; dir->VirtualAddress != 0 && count < capacity; rva += 20) {
			const uint8_t *d = pe_map(v, rva, 20);
			uint32_t name_rva = 0;
			if (d == NULL || (memcpy(&name_rva, d + 12, 4), name_rva == 0)) {
				break;
			}
			// An unreadable name is skipped, and its slot is reused by the next name.
			if (pe_name(v, name_rva, names[count])) {
				count++;
			}
		}
	}
	// The delay-import directory is entry 13. Its descriptors are 32 bytes with the name RVA at
	// offset 4. It shares the remaining capacity with the regular imports.
	if (v->directory_count >= 14) {
		const IMAGE_DATA_DIRECTORY *dir = &v->nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
		for (uint32_t rva = dir->VirtualAddress; dir->VirtualAddress != 0 && count < capacity; rva += 32) {
			const uint8_t *d = pe_map(v, rva, 32);
			uint32_t name_rva = 0;
			if (d == NULL || (memcpy(&name_rva, d + 4, 4), name_rva == 0)) {
				break;
			}
			if (pe_name(v, name_rva, names[count])) {
				count++;
			}
		}
	}
	return count;
}

static bool
pe_tracer_unsafe(const struct pe_view *v)
{
	// The exception directory is entry 3; images declaring fewer directories are never unsafe.
	if (v->directory_count < 4) {
		return false;
	}
	const IMAGE_DATA_DIRECTORY *dir = &v->nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
	// Size is rounded down to whole 12-byte RUNTIME_FUNCTION entries: 100 bytes gives 96, which is
	// 8 entries.
	uint32_t size = dir->Size - dir->Size % 12;
	if (dir->VirtualAddress == 0 || size == 0) {
		return false;
	}
	const uint8_t *table = pe_map(v, dir->VirtualAddress, size);
	if (table == NULL) {
		return false;
	}
	for (uint32_t off = 0; off < size; off += 12) {
		uint32_t unwind = 0;
		// The unwind-info RVA sits at offset 8 of each entry and is mapped with bit 0 cleared.
		// Entries whose unwind data is unmapped are skipped.
		memcpy(&unwind, table + off + 8, 4);
		const uint8_t *info = pe_map(v, unwind & ~1u, 1);
		if (info == NULL) {
			continue;
		}
		// The low three bits of the first unwind byte hold the version. The first version-1 entry
		// alone decides the result: bit 5 of that byte is the UNW_FLAG_CHAININFO flag (value 4 in
		// the upper five flag bits).
		if ((info[0] & 7) == 1) {
			return (info[0] & (1u << 5)) != 0;
		}
	}
	return false;
}

int
target_pe_import_names(const wchar_t *path, char names[][TARGET_PE_NAME_SIZE], int capacity)
{
	struct pe_view v;
	if (!pe_open(path, &v)) {
		return -1;
	}
	// Capacity is capped at TARGET_PE_MAX_IMPORTS regardless of what the caller passes.
	int n = pe_collect_imports(&v, names, capacity < TARGET_PE_MAX_IMPORTS ? capacity : TARGET_PE_MAX_IMPORTS);
	pe_close(&v);
	return n;
}

bool
target_pe_is_tracer_unsafe(const wchar_t *path)
{
	struct pe_view v;
	if (!pe_open(path, &v)) {
		// An unreadable image counts as not tracer-unsafe, so nothing is staged for it.
		return false;
	}
	bool unsafe = pe_tracer_unsafe(&v);
	pe_close(&v);
	return unsafe;
}

bool
target_pe_import_name_is_plain(const char *name)
{
	if (name == NULL || name[0] == '\0') {
		return false;
	}
	// Rejects separators, drive colons and any "..". "..\x.dll", "c:x.dll" and even "a..b.dll" are
	// refused; "vcruntime140.dll" passes.
	return strpbrk(name, "\\/:") == NULL && strstr(name, "..") == NULL;
}

/*
 *
 * Staging.
 *
 */

// Whether two open files hold the same bytes.
static bool
same_bytes(HANDLE a, HANDLE b)
{
	LARGE_INTEGER sa;
	LARGE_INTEGER sb;
	// Files of different lengths differ without any reading.
	if (!GetFileSizeEx(a, &sa) || !GetFileSizeEx(b, &sb) || sa.QuadPart != sb.QuadPart) {
		return false;
	}
	LARGE_INTEGER zero = {0};
	// Both handles are rewound, since either may already have been read from.
	SetFilePointerEx(a, zero, NULL, FILE_BEGIN);
	SetFilePointerEx(b, zero, NULL, FILE_BEGIN);
	// Buffers of this call's own: two plug-ins may be loaded at once.
	enum
	{
		CHUNK = 65536
	};
	// One heap block serves both chunks, so each call has its own buffers.
	uint8_t *buf = (uint8_t *)malloc(2 * CHUNK);
	if (buf == NULL) {
		return false;
	}
	uint8_t *buf_a = buf;
	uint8_t *buf_b = buf + CHUNK;
	bool same = false;
	for (;;) {
		DWORD ra = 0;
		DWORD rb = 0;
		// A read error or unequal read lengths ends the loop with same still false.
		if (!ReadFile(a, buf_a, CHUNK, &ra, NULL) || !ReadFile(b, buf_b, CHUNK, &rb, NULL) || ra != rb) {
			break;
		}
		// Both files ended together after every chunk matched.
		if (ra == 0) {
			same = true;
			break;
		}
		if (memcmp(buf_a, buf_b, ra) != 0) {
			break;
		}
	}
	free(buf);
	return same;
}

// Opens the staged copy so that nobody can change or delete it while it is
// held, and keeps it only when its bytes equal the source.
static HANDLE
open_matching_copy(const wchar_t *staged, const wchar_t *source)
{
	// Read-only sharing keeps other writers and deleters out for as long as the handle is open.
	HANDLE copy = CreateFileW(staged, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
	if (copy == INVALID_HANDLE_VALUE) {
		return NULL;
	}
	HANDLE src = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
	// A source that cannot be opened never matches.
	bool same = src != INVALID_HANDLE_VALUE && same_bytes(copy, src);
	if (src != INVALID_HANDLE_VALUE) {
		CloseHandle(src);
	}
	if (!same) {
		CloseHandle(copy);
		return NULL;
	}
	// The caller owns the returned handle and closes it after the load.
	return copy;
}

static void
remove_stale_versions(const wchar_t *dll_folder, const wchar_t *version_folder, const wchar_t *name)
{
	wchar_t pattern[PATH_CAPACITY * 4];
	swprintf(pattern, PATH_CAPACITY * 4, L"%ls\\*", dll_folder);
	WIN32_FIND_DATAW found;
	HANDLE find = FindFirstFileW(pattern, &found);
	if (find == INVALID_HANDLE_VALUE) {
		return;
	}
	do {
		// Only subfolders other than "." and ".." are version folders; plain files are left alone.
		if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || wcscmp(found.cFileName, L".") == 0 ||
		    wcscmp(found.cFileName, L"..") == 0) {
			continue;
		}
		wchar_t sub[PATH_CAPACITY * 4];
		swprintf(sub, PATH_CAPACITY * 4, L"%ls\\%ls", dll_folder, found.cFileName);
		// The current version folder is kept; the comparison ignores case.
		if (_wcsicmp(sub, version_folder) == 0) {
			continue;
		}
		wchar_t file[PATH_CAPACITY * 4];
		swprintf(file, PATH_CAPACITY * 4, L"%ls\\%ls", sub, name);
		// If the file cannot be deleted the folder is not empty, RemoveDirectoryW fails, and the
		// folder stays for a later call.
		DeleteFileW(file);
		RemoveDirectoryW(sub);
	} while (FindNextFileW(find, &found));
	FindClose(find);
}

// Stages a copy of source; the staged path in out and a handle that keeps the
// copy unchanged until it is closed. Null on failure.
static HANDLE
sanitize_stage_copy(const wchar_t *source, const wchar_t *name, wchar_t *out, size_t capacity)
{
	wchar_t local[1024];
	// Staging needs LOCALAPPDATA. Without it, or when it is 1024 characters or longer, nothing is
	// staged.
	DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", local, 1024);
	if (n == 0 || n >= 1024) {
		return NULL;
	}
	WIN32_FILE_ATTRIBUTE_DATA attrs;
	// Size and last-write time of the source name the version folder below.
	if (!GetFileAttributesExW(source, GetFileExInfoStandard, &attrs)) {
		return NULL;
	}
	wchar_t folder[1200];
	swprintf(folder, 1200, L"%ls\\Halvorn", local);
	// Each level is created in turn. An already-existing folder is fine; any other failure shows
	// up later as a failed copy.
	CreateDirectoryW(folder, NULL);
	swprintf(folder, 1200, L"%ls\\Halvorn\\ThirdParty", local);
	CreateDirectoryW(folder, NULL);
	wchar_t dll_folder[1400];
	swprintf(dll_folder, 1400, L"%ls\\Halvorn\\ThirdParty\\%ls", local, name);
	CreateDirectoryW(dll_folder, NULL);
	wchar_t version_folder[1500];
	// Example: size 0x12345 with write time 0x01D9ABCD:0x12345678 gives
	// "0000000000012345_01d9abcd12345678", so a changed source gets a new folder.
	swprintf(version_folder, 1500, L"%ls\\%08lx%08lx_%08lx%08lx", dll_folder, attrs.nFileSizeHigh, attrs.nFileSizeLow,
	         attrs.ftLastWriteTime.dwHighDateTime, attrs.ftLastWriteTime.dwLowDateTime);
	CreateDirectoryW(version_folder, NULL);
	int len = swprintf(out, capacity, L"%ls\\%ls", version_folder, name);
	// A staged path that does not fit in out stages nothing.
	if (len < 0 || (size_t)len >= capacity) {
		return NULL;
	}

	// A copy from an earlier run is reused only when its bytes equal the source.
	HANDLE held = open_matching_copy(out, source);
	if (held == NULL) {
		// FALSE lets the copy overwrite a stale or partial file at that path.
		if (!CopyFileW(source, out, FALSE)) {
			U_LOG_W("plugin loader: sanitized pre-load: copy of %ls failed (err=%lu) \xe2\x80\x94 loading normally.",
			        source, GetLastError());
			return NULL;
		}
		// The fresh copy is checked again, since the source may have changed during the copy.
		held = open_matching_copy(out, source);
		if (held == NULL) {
			U_LOG_W("plugin loader: sanitized pre-load: copy of %ls failed (err=%lu) \xe2\x80\x94 loading normally.",
			        source, (unsigned long)ERROR_FILE_INVALID);
			return NULL;
		}
	}
	// Other versions are pruned only after the current copy is held open.
	remove_stale_versions(dll_folder, version_folder, name);
	return held;
}

/*
 *
 * Sanitiser.
 *
 */

struct visited
{
	// Names recorded across the whole recursion of one sanitiser run, compared ignoring case.
	char names[VISITED_MAX][TARGET_PE_NAME_SIZE];
	int count;
};

static bool
file_exists(const wchar_t *path)
{
	// Directories do not count as files.
	DWORD a = GetFileAttributesW(path);
	return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Finds the file of a dependency; false to skip it.
static bool
resolve_dependency(const char *name, const wchar_t *module_folder, const wchar_t *root_folder, wchar_t *out)
{
	if (!target_pe_import_name_is_plain(name)) {
		U_LOG_W("plugin loader: sanitizer ignores import name '%s': not a plain DLL file name.", name);
		return false;
	}
	// API set names ("api-ms-", "ext-ms-") are skipped.
	if (_strnicmp(name, "api-ms-", 7) == 0 || _strnicmp(name, "ext-ms-", 7) == 0) {
		return false;
	}
	wchar_t wname[TARGET_PE_NAME_SIZE];
	if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wname, TARGET_PE_NAME_SIZE) == 0) {
		return false;
	}
	// A dependency already loaded in the process is skipped, since it is too late to pre-load it.
	if (GetModuleHandleW(wname) != NULL) {
		return false;
	}
	bool found = false;
	const wchar_t *folders[] = {module_folder, root_folder};
	// The importing module's folder is searched first, then the plug-in's folder, then the process
	// search path.
	for (size_t i = 0; i < 2 && !found; i++) {
		if (folders[i][0] == L'\0') {
			continue;
		}
		// out must hold PATH_CAPACITY characters; a joined path that does not fit is treated as
		// not found.
		int n = swprintf(out, PATH_CAPACITY, L"%ls\\%ls", folders[i], wname);
		found = n > 0 && n < PATH_CAPACITY && file_exists(out);
	}
	if (!found) {
		DWORD n = SearchPathW(NULL, wname, NULL, PATH_CAPACITY, out, NULL);
		found = n > 0 && n < PATH_CAPACITY;
	}
	if (!found) {
		return false;
	}
	wchar_t system[PATH_CAPACITY];
	wchar_t canonical[PATH_CAPACITY * 2];
	// Dependencies inside the system directory are never staged.
	UINT sn = GetSystemDirectoryW(system, PATH_CAPACITY);
	if (sn > 0 && sn < PATH_CAPACITY && canonical_path(out, canonical, PATH_CAPACITY * 2) &&
	    under_folder(canonical, system)) {
		return false;
	}
	return true;
}

static void
folder_of(const wchar_t *path, wchar_t *out)
{
	// Everything before the last backslash: "C:\a\b.dll" gives "C:\a". The result is empty when
	// there is no backslash or the folder is too long.
	out[0] = L'\0';
	const wchar_t *slash = wcsrchr(path, L'\\');
	if (slash != NULL && (size_t)(slash - path) < PATH_CAPACITY) {
		wmemcpy(out, path, (size_t)(slash - path));
		out[slash - path] = L'\0';
	}
}

static void
sanitize_handle_dependency(const wchar_t *dep_path, const wchar_t *wname)
{
	// Only dependencies whose first version-1 unwind entry is chained are staged and pre-loaded.
	if (!target_pe_is_tracer_unsafe(dep_path)) {
		return;
	}
	wchar_t staged[PATH_CAPACITY * 6];
	HANDLE held = sanitize_stage_copy(dep_path, wname, staged, PATH_CAPACITY * 6);
	if (held == NULL) {
		return;
	}
	// The staged copy stays loaded, with no FreeLibrary. The held handle is closed only after the
	// load, so the file cannot change between the check and the load.
	if (LoadLibraryExW(staged, NULL, LOAD_WITH_ALTERED_SEARCH_PATH) != NULL) {
		U_LOG_W("plugin loader: sanitized pre-load: '%ls' has tracer-unsafe unwind data (leading chained v1 entry, "
		        "issue #434) \xe2\x80\x94 pre-loaded from %ls so host module tracers skip it.",
		        wname, staged);
	} else {
		U_LOG_W("plugin loader: sanitized pre-load of %ls failed (err=%lu) \xe2\x80\x94 loading normally.", staged,
		        GetLastError());
	}
	CloseHandle(held);
}

static void
sanitize_scan_module(const wchar_t *path, const wchar_t *root_folder, int depth, bool self_check, struct visited *vis)
{
	// Recursion stops below the depth limit; deeper imports are not scanned.
	if (depth > SCAN_MAX_DEPTH) {
		return;
	}
	struct pe_view v;
	if (!pe_open(path, &v)) {
		return;
	}
	// Only the plug-in itself gets this check, and it only warns, because the registered binary is
	// not staged.
	if (self_check && pe_tracer_unsafe(&v)) {
		U_LOG_W("plugin loader: plug-in binary %ls itself has tracer-unsafe unwind data (issue #434) \xe2\x80\x94 "
		        "cannot sanitize the registered binary; host engines with module tracers may crash.",
		        path);
	}
	// Per call: the recursion below and other threads' loads each need
	// their own list.
	char(*names)[TARGET_PE_NAME_SIZE] = calloc(TARGET_PE_MAX_IMPORTS, TARGET_PE_NAME_SIZE);
	// A failed allocation skips sanitising this module, and the load goes on.
	if (names == NULL) {
		pe_close(&v);
		return;
	}
	int count = pe_collect_imports(&v, names, TARGET_PE_MAX_IMPORTS);
	// The view is closed before recursing, so only one image per level is mapped, and only while
	// its names are collected.
	pe_close(&v);
	if (count <= 0) {
		free(names);
		return;
	}
	wchar_t module_folder[PATH_CAPACITY];
	folder_of(path, module_folder);
	for (int i = 0; i < count; i++) {
		wchar_t dep[PATH_CAPACITY];
		if (!resolve_dependency(names[i], module_folder, root_folder, dep)) {
			continue;
		}
		bool seen = false;
		for (int k = 0; k < vis->count && !seen; k++) {
			seen = _stricmp(vis->names[k], names[i]) == 0;
		}
		// Already-recorded names and anything past a full list are skipped, so each DLL is handled
		// once per run.
		if (seen || vis->count >= VISITED_MAX) {
			continue;
		}
		// Recording the name before recursing stops cycles: with A importing B and B importing A,
		// A is not scanned again.
		snprintf(vis->names[vis->count++], TARGET_PE_NAME_SIZE, "%s", names[i]);
		// Dependencies are handled deepest first, so a module's own unsafe imports are pre-loaded
		// before it is.
		sanitize_scan_module(dep, root_folder, depth + 1, false, vis);
		wchar_t wname[TARGET_PE_NAME_SIZE];
		if (MultiByteToWideChar(CP_UTF8, 0, names[i], -1, wname, TARGET_PE_NAME_SIZE) != 0) {
			sanitize_handle_dependency(dep, wname);
		}
	}
	free(names);
}

void
target_plugin_preload_sanitize(const wchar_t *path)
{
	if (path == NULL || path[0] == L'\0') {
		return;
	}
	wchar_t root[PATH_CAPACITY];
	// The plug-in's folder is the second search folder at every depth.
	folder_of(path, root);
	// The visited list is about 9 KB (96 names of 96 bytes), so it goes on the heap.
	struct visited *vis = calloc(1, sizeof(*vis));
	if (vis == NULL) {
		return;
	}
	sanitize_scan_module(path, root, 0, true, vis);
	free(vis);
}
