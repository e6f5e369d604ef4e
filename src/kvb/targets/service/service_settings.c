// The settings file: read whole, parsed with cJSON, written pretty-printed.
// Failures are silent by design: a broken file only means the defaults.
#include "service_settings.h"
#include "service_paths.h"

#include <cjson/cJSON.h>
#include <windows.h>
#include <shlobj.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FILE_NAME "service.json"

void
service_settings_defaults(struct service_settings *out)
{
	// Zeroing leaves workspace_binary empty, which means no preferred controller.
	memset(out, 0, sizeof(*out));
	out->workspace_mode = SERVICE_WORKSPACE_AUTO;
	out->start_on_login = true;
}

const char *
service_workspace_mode_name(enum service_workspace_mode mode)
{
	switch (mode) {
	case SERVICE_WORKSPACE_ENABLE: return "enable";
	case SERVICE_WORKSPACE_DISABLE: return "disable";
	// Any unknown value is named "auto", matching the loader, which reads any unrecognised string
	// as auto mode.
	default: return "auto";
	}
}

static bool
file_path(const char *folder, wchar_t *out, size_t count)
{
	char path[1024];
	int n = snprintf(path, sizeof(path), "%s\\" FILE_NAME, folder);
	// The path is built in a 1024-byte buffer but accepted only below 512 bytes. An empty folder
	// is refused so the file name is never joined to a bare leading separator.
	return folder[0] != '\0' && n > 0 && (size_t)n < 512 && service_utf8_to_wide(path, out, count);
}

// The whole file, NUL-terminated, when its size is within the limits.
static char *
read_file(const wchar_t *path, size_t *out_size)
{
	FILE *f = _wfopen(path, L"rb");
	if (f == NULL) {
		return NULL;
	}
	char *data = NULL;
	long size = -1;
	if (fseek(f, 0, SEEK_END) == 0) {
		size = ftell(f);
	}
	// An empty file (size 0), a failed ftell (-1) or a file over SERVICE_SETTINGS_MAX_FILE_SIZE
	// leaves data NULL, so the caller keeps the defaults.
	if (size >= 1 && size <= SERVICE_SETTINGS_MAX_FILE_SIZE && fseek(f, 0, SEEK_SET) == 0) {
		data = malloc((size_t)size + 1);
		// A short read frees the buffer, so callers never see a partial file.
		if (data != NULL && fread(data, 1, (size_t)size, f) == (size_t)size) {
			data[size] = '\0';
			*out_size = (size_t)size;
		} else {
			free(data);
			data = NULL;
		}
	}
	fclose(f);
	return data;
}

void
service_settings_load_from(const char *folder, struct service_settings *out)
{
	service_settings_defaults(out);
	wchar_t path[MAX_PATH * 2];
	if (!file_path(folder, path, MAX_PATH * 2)) {
		return;
	}
	size_t size = 0;
	char *data = read_file(path, &size);
	if (data == NULL) {
		return;
	}
	cJSON *root = cJSON_ParseWithLength(data, size);
	// The parsed tree holds its own copies of the strings, so the raw text can be freed before the
	// tree is read.
	free(data);
	if (root == NULL) {
		return;
	}
	const cJSON *mode = cJSON_GetObjectItemCaseSensitive(root, "workspace");
	// A string other than the two named modes, including one that differs only in case, selects
	// auto. A value that is not a string keeps the default set above.
	if (cJSON_IsString(mode) && mode->valuestring != NULL) {
		if (strcmp(mode->valuestring, "enable") == 0) {
			out->workspace_mode = SERVICE_WORKSPACE_ENABLE;
		} else if (strcmp(mode->valuestring, "disable") == 0) {
			out->workspace_mode = SERVICE_WORKSPACE_DISABLE;
		} else {
			out->workspace_mode = SERVICE_WORKSPACE_AUTO;
		}
	}
	const cJSON *binary = cJSON_GetObjectItemCaseSensitive(root, "workspace_binary");
	// An empty string keeps the empty default. A longer value is cut by snprintf to
	// SERVICE_SETTINGS_BINARY_SIZE - 1 bytes.
	if (cJSON_IsString(binary) && binary->valuestring != NULL && binary->valuestring[0] != '\0') {
		snprintf(out->workspace_binary, sizeof(out->workspace_binary), "%s", binary->valuestring);
	}
	const cJSON *login = cJSON_GetObjectItemCaseSensitive(root, "start_on_login");
	if (cJSON_IsBool(login)) {
		out->start_on_login = cJSON_IsTrue(login);
	}
	cJSON_Delete(root);
}

bool
service_settings_save_to(const char *folder, const struct service_settings *settings)
{
	wchar_t path[MAX_PATH * 2];
	if (!file_path(folder, path, MAX_PATH * 2)) {
		return false;
	}
	wchar_t dir[MAX_PATH * 2];
	wcscpy(dir, path);
	// Only the last folder level is created. CreateDirectoryW makes no missing parents, so a
	// missing parent folder makes the save fail.
	wchar_t *last = wcsrchr(dir, L'\\');
	if (last != NULL) {
		*last = L'\0';
		if (!CreateDirectoryW(dir, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
			return false;
		}
	}

	cJSON *root = cJSON_CreateObject();
	if (root == NULL) {
		return false;
	}
	bool ok = cJSON_AddStringToObject(root, "workspace", service_workspace_mode_name(settings->workspace_mode)) &&
	          cJSON_AddStringToObject(root, "workspace_binary", settings->workspace_binary) &&
	          cJSON_AddBoolToObject(root, "start_on_login", settings->start_on_login);
	// cJSON_Print produces indented text that is separate from the tree, so the tree is deleted
	// before the file is written.
	char *text = ok ? cJSON_Print(root) : NULL;
	cJSON_Delete(root);
	if (text == NULL) {
		return false;
	}
	// In text mode, the line feeds of the printed text are written as CR LF pairs.
	FILE *f = _wfopen(path, L"w");
	if (f != NULL) {
		size_t len = strlen(text);
		ok = fwrite(text, 1, len, f) == len;
		// fclose runs even after a short write, and a failed close also fails the save.
		ok = fclose(f) == 0 && ok;
	} else {
		ok = false;
	}
	cJSON_free(text);
	return ok;
}

bool
service_settings_folder(char *out, size_t size)
{
	wchar_t local[MAX_PATH];
	if (FAILED(SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, local))) {
		return false;
	}
	char utf8[MAX_PATH * 3];
	if (!service_wide_to_utf8(local, utf8, sizeof(utf8))) {
		return false;
	}
	int n = snprintf(out, size, "%s\\Halvorn", utf8);
	// A result that filled or overflowed out counts as failure, so a truncated folder name is
	// never used.
	return n > 0 && (size_t)n < size;
}

void
service_settings_load(struct service_settings *out)
{
	char folder[MAX_PATH * 3];
	if (!service_settings_folder(folder, sizeof(folder))) {
		// Without a folder the settings are the defaults, the same as with a missing file.
		service_settings_defaults(out);
		return;
	}
	service_settings_load_from(folder, out);
}

bool
service_settings_save(const struct service_settings *settings)
{
	char folder[MAX_PATH * 3];
	return service_settings_folder(folder, sizeof(folder)) && service_settings_save_to(folder, settings);
}
