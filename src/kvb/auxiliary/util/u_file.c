// Per-user configuration folder and whole-file reading.

#include "u_file.h"

#include <windows.h>

#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#define CONFIG_DIR_NAME L"pellux"

size_t
u_file_get_config_dir(wchar_t *out, size_t out_count)
{
	if (out == NULL || out_count == 0) {
		return 0;
	}
	// Cleared first so that every failing return below leaves an empty text.
	out[0] = L'\0';

	wchar_t base[MAX_PATH];
	DWORD len = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
	// GetEnvironmentVariableW returns the needed size when the buffer is too small, so a value of
	// MAX_PATH or more means the text did not fit.
	if (len == 0 || len >= MAX_PATH) {
		return 0;
	}

	int ret = _snwprintf(out, out_count, L"%ls\\%ls", base, CONFIG_DIR_NAME);
	// A result of out_count or more means the path was cut short; with out_count 10, "C:\a\pellux"
	// (11 characters) is refused.
	if (ret < 0 || (size_t)ret >= out_count) {
		out[0] = L'\0';
		return 0;
	}
	return (size_t)ret;
}

int
u_file_get_path_in_config_dir(const char *filename, char *out_path, size_t out_path_size)
{
	wchar_t dir[MAX_PATH];
	if (u_file_get_config_dir(dir, MAX_PATH) == 0) {
		return -1;
	}

	char narrow[MAX_PATH * 2];
	// Length -1 converts the terminating zero too; 0 means the conversion failed.
	int n = WideCharToMultiByte(CP_ACP, 0, dir, -1, narrow, (int)sizeof(narrow), NULL, NULL);
	if (n <= 0) {
		return -1;
	}

	// The result can exceed out_path_size, so callers must compare it, as
	// u_file_open_file_in_config_dir does.
	return snprintf(out_path, out_path_size, "%s\\%s", narrow, filename);
}

// Creates every missing folder of @p dir (narrow path, '\' or '/' separated).
static bool
create_directories(const char *dir)
{
	char path[MAX_PATH * 2];
	int ret = snprintf(path, sizeof(path), "%s", dir);
	if (ret <= 0 || (size_t)ret >= sizeof(path)) {
		return false;
	}

	size_t len = (size_t)ret;
	// i runs up to len so that, at the terminator, the whole path is created after every parent.
	for (size_t i = 1; i <= len; i++) {
		if (i < len && path[i] != '\\' && path[i] != '/') {
			continue;
		}
		// Skip the drive's root ("C:\") and empty parts ("a\\b").
		if (path[i - 1] == ':' || path[i - 1] == '\\' || path[i - 1] == '/') {
			continue;
		}

		char saved = path[i];
		path[i] = '\0';
		// A folder that already exists counts as success; any other error stops the walk.
		if (!CreateDirectoryA(path, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
			return false;
		}
		// The separator is put back so that the next, longer prefix includes it.
		path[i] = saved;
	}
	return true;
}

FILE *
u_file_open_file_in_config_dir(const char *filename, const char *mode)
{
	char path[MAX_PATH * 2];
	int ret = u_file_get_path_in_config_dir(filename, path, sizeof(path));
	if (ret < 0 || (size_t)ret >= sizeof(path)) {
		return NULL;
	}

	FILE *file = fopen(path, mode);
	if (file != NULL) {
		return file;
	}

	// The parent folder: the path without the file name and trailing separators.
	char dir[MAX_PATH * 2];
	snprintf(dir, sizeof(dir), "%s", path);
	char *last = strrchr(dir, '\\');
	char *last_slash = strrchr(dir, '/');
	if (last_slash != NULL && (last == NULL || last_slash > last)) {
		last = last_slash;
	}
	if (last == NULL) {
		return NULL;
	}
	while (last > dir && (*last == '\\' || *last == '/')) {
		*last-- = '\0';
	}

	if (!create_directories(dir)) {
		return NULL;
	}

	return fopen(path, mode);
}

char *
u_file_read_content(FILE *file, size_t *out_file_size)
{
	if (fseek(file, 0, SEEK_END) != 0) {
		return NULL;
	}
	long size = ftell(file);
	if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
		return NULL;
	}

	// One byte more than the file, zeroed by calloc, is the terminator.
	char *buffer = (char *)calloc((size_t)size + 1, 1);
	if (buffer == NULL) {
		return NULL;
	}

	size_t read = fread(buffer, 1, (size_t)size, file);
	// A short read returns NULL rather than a partial buffer.
	if (read != (size_t)size) {
		free(buffer);
		return NULL;
	}

	if (out_file_size != NULL) {
		*out_file_size = (size_t)size;
	}
	return buffer;
}
