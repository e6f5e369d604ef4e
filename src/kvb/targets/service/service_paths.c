// Canonical path comparisons of the service.
#include "service_paths.h"

#include <windows.h>

#include <string.h>
#include <wctype.h>

bool
service_utf8_to_wide(const char *in, wchar_t *out, size_t count)
{
	if (count == 0) {
		return false;
	}
	// A length of -1 makes the terminating NUL part of the conversion, so out ends terminated; a
	// text that needs more than count characters fails instead of being cut.
	int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in, -1, out, (int)count);
	if (n <= 0) {
		out[0] = L'\0';
		return false;
	}
	return true;
}

bool
service_wide_to_utf8(const wchar_t *in, char *out, size_t size)
{
	if (size == 0) {
		return false;
	}
	int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in, -1, out, (int)size, NULL, NULL);
	if (n <= 0) {
		out[0] = '\0';
		return false;
	}
	return true;
}

static bool
is_sep(char c)
{
	return c == '\\' || c == '/';
}

bool
service_path_is_absolute(const char *path)
{
	if (path == NULL) {
		return false;
	}
	// A drive letter needs a separator after its colon, so "C:foo", which is relative to that
	// drive's current folder, is not absolute here.
	if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
	    is_sep(path[2])) {
		return true;
	}
	// Two leading separators with something after them count as UNC; a bare "\\" does not.
	return is_sep(path[0]) && is_sep(path[1]) && path[2] != '\0';
}

bool
service_path_canonical(const char *path, wchar_t *out, size_t count)
{
	if (count == 0) {
		return false;
	}
	out[0] = L'\0';
	if (!service_path_is_absolute(path)) {
		return false;
	}
	wchar_t wide[MAX_PATH * 2];
	if (!service_utf8_to_wide(path, wide, MAX_PATH * 2)) {
		return false;
	}
	for (wchar_t *c = wide; *c != L'\0'; c++) {
		if (*c == L'/') {
			*c = L'\\';
		}
	}
	DWORD n = GetFullPathNameW(wide, (DWORD)count, out, NULL);
	// When out is too small, GetFullPathNameW returns the size it needs, terminator included, so n
	// >= count means the path did not fit.
	if (n == 0 || n >= count) {
		out[0] = L'\0';
		return false;
	}
	for (wchar_t *c = out; *c != L'\0'; c++) {
		if (*c == L'/') {
			*c = L'\\';
		}
	}
	// Folding the case lets "C:\Dir\A.EXE" and "c:\dir\a.exe" compare equal with a plain wcscmp.
	CharLowerBuffW(out, n);
	return true;
}

bool
service_path_same_file(const char *a, const char *b)
{
	wchar_t ca[MAX_PATH * 2];
	wchar_t cb[MAX_PATH * 2];
	return service_path_canonical(a, ca, MAX_PATH * 2) && service_path_canonical(b, cb, MAX_PATH * 2) &&
	       wcscmp(ca, cb) == 0;
}

// Cuts a canonical path at its last separator; false when it has none.
static bool
cut_to_folder(wchar_t *path)
{
	wchar_t *last = wcsrchr(path, L'\\');
	if (last == NULL) {
		return false;
	}
	*last = L'\0';
	return true;
}

bool
service_path_in_folder(const char *path, const char *folder)
{
	wchar_t cp[MAX_PATH * 2];
	wchar_t cf[MAX_PATH * 2];
	if (!service_path_canonical(path, cp, MAX_PATH * 2) || !service_path_canonical(folder, cf, MAX_PATH * 2)) {
		return false;
	}
	// A folder ("...\") is no program in it.
	size_t path_len = wcslen(cp);
	// After the cut, cp holds only its folder: "c:\dir\app.exe" becomes "c:\dir". A file in
	// "c:\dir\sub" therefore does not match the folder "c:\dir".
	if (path_len == 0 || cp[path_len - 1] == L'\\' || !cut_to_folder(cp)) {
		return false;
	}
	// "C:\dir\" and "C:\dir" name one folder.
	size_t len = wcslen(cf);
	while (len > 0 && cf[len - 1] == L'\\') {
		cf[--len] = L'\0';
	}
	return len > 0 && wcscmp(cp, cf) == 0;
}

bool
service_path_own_folder(char *out, size_t size)
{
	wchar_t wide[MAX_PATH * 2];
	DWORD len = GetModuleFileNameW(NULL, wide, MAX_PATH * 2);
	// A result equal to the buffer size means the module path was truncated.
	if (len == 0 || len >= MAX_PATH * 2 || !cut_to_folder(wide)) {
		return false;
	}
	return service_wide_to_utf8(wide, out, size);
}
