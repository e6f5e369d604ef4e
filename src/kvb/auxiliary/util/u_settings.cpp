// Settings store: the per-user settings file and the machine registry key
// behind the six performance levers.

#include "u_settings.h"

#include <windows.h>
#include <shlobj.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The order fixes each key's index in the overlay's entries, and key_index returns positions in
// this array.
extern "C" const char *const u_settings_keys[U_SETTINGS_KEY_COUNT] = {
    "HVN_D3D_FORCE_GPU", "HVN_VK_FORCE_GPU",  "HVN_WEAVE_ON_SCANOUT",
    "HVN_WEAVE_REPAINT", "HVN_FRAME_WITNESS", "HVN_FRAME_STAGE_TIMING",
};

namespace {

// Keeps the file's and the registry's values apart so a lookup can prefer the file's. The has_
// flags tell a stored value from an empty buffer.
struct u_settings_overlay_entry
{
	bool has_file_value;
	bool has_registry_value;
	char file_value[U_SETTINGS_VALUE_MAX + 1];
	char registry_value[U_SETTINGS_VALUE_MAX + 1];
};

struct u_settings_overlay
{
	bool loaded;
	u_settings_overlay_entry entries[U_SETTINGS_KEY_COUNT];
	// Date of the last write, kept as read.
	char written[32];
};

// A process-wide cache of both sources, read and written only under g_lock. When loaded is false,
// the next access reloads it.
u_settings_overlay g_overlay;
CRITICAL_SECTION g_lock;
INIT_ONCE g_lock_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK
init_lock(PINIT_ONCE, PVOID, PVOID *)
{
	InitializeCriticalSection(&g_lock);
	return TRUE;
}

// InitOnceExecuteOnce creates the critical section exactly once, even when several threads race to
// take the lock for the first time.
void
lock()
{
	InitOnceExecuteOnce(&g_lock_once, init_lock, nullptr, nullptr);
	EnterCriticalSection(&g_lock);
}

void
unlock()
{
	LeaveCriticalSection(&g_lock);
}

int
key_index(const char *name)
{
	if (name == nullptr) {
		return -1;
	}
	for (int i = 0; i < U_SETTINGS_KEY_COUNT; i++) {
		if (strcmp(name, u_settings_keys[i]) == 0) {
			return i;
		}
	}
	return -1;
}

// Copies at most dst_size - 1 bytes and always adds the terminator, so dst_size must be at least
// 1. Example: "abcdef" into 4 bytes gives "abc".
void
copy_cut(char *dst, size_t dst_size, const char *src)
{
	size_t n = strlen(src);
	if (n >= dst_size) {
		n = dst_size - 1;
	}
	memcpy(dst, src, n);
	dst[n] = '\0';
}

// The whole file in a zero-terminated heap buffer, or null when it is
// missing, unreadable or its size is outside 1 to 65,536 bytes.
char *
read_settings_file()
{
	char path[MAX_PATH];
	if (!u_settings_file_path(path, sizeof(path))) {
		return nullptr;
	}
	FILE *f = fopen(path, "rb");
	if (f == nullptr) {
		return nullptr;
	}
	char *text = nullptr;
	long size = -1;
	// A failed seek or ftell leaves size at -1, and an empty file gives 0. Both fail the range
	// check, so null is returned.
	if (fseek(f, 0, SEEK_END) == 0) {
		size = ftell(f);
	}
	if (size >= 1 && size <= U_SETTINGS_FILE_MAX_SIZE && fseek(f, 0, SEEK_SET) == 0) {
		text = static_cast<char *>(malloc((size_t)size + 1));
		if (text != nullptr) {
			if (fread(text, 1, (size_t)size, f) == (size_t)size) {
				text[size] = '\0';
			} else {
				free(text);
				text = nullptr;
			}
		}
	}
	fclose(f);
	return text;
}

void
load_file_values(u_settings_overlay &overlay)
{
	char *text = read_settings_file();
	if (text == nullptr) {
		return;
	}
	cJSON *root = cJSON_Parse(text);
	free(text);
	if (root == nullptr) {
		return;
	}
	if (cJSON_IsObject(root)) {
		const cJSON *written = cJSON_GetObjectItemCaseSensitive(root, "_written");
		if (cJSON_IsString(written) && written->valuestring != nullptr) {
			copy_cut(overlay.written, sizeof(overlay.written), written->valuestring);
		}
		for (int i = 0; i < U_SETTINGS_KEY_COUNT; i++) {
			const cJSON *item = cJSON_GetObjectItemCaseSensitive(root, u_settings_keys[i]);
			// Empty or non-string values are skipped so they do not hide a registry value. Longer
			// values are cut to U_SETTINGS_VALUE_MAX bytes.
			if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0') {
				continue;
			}
			u_settings_overlay_entry &e = overlay.entries[i];
			copy_cut(e.file_value, sizeof(e.file_value), item->valuestring);
			e.has_file_value = true;
		}
	}
	cJSON_Delete(root);
}

void
load_registry_values(u_settings_overlay &overlay)
{
	for (int i = 0; i < U_SETTINGS_KEY_COUNT; i++) {
		wchar_t wide_name[64];
		if (MultiByteToWideChar(CP_UTF8, 0, u_settings_keys[i], -1, wide_name, 64) == 0) {
			continue;
		}
		// 256 bytes: up to 127 UTF-16 characters and the terminating zero.
		wchar_t value[128];
		DWORD size = sizeof(value);
		// This is the same key as U_SETTINGS_REGISTRY_KEY. RRF_SUBKEY_WOW6464KEY reads the 64-bit
		// view even from a 32-bit process, and only REG_SZ is accepted. A value longer than the
		// buffer fails the call, and the key is skipped.
		LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Settings", wide_name,
		                          RRF_RT_REG_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size);
		if (st != ERROR_SUCCESS) {
			continue;
		}
		u_settings_overlay_entry &e = overlay.entries[i];
		// With a length of -1 the returned count includes the terminator, so 1 means an empty
		// string and 0 means the conversion failed.
		int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, e.registry_value, sizeof(e.registry_value),
		                            nullptr, nullptr);
		if (n <= 1) {
			// Empty, or its UTF-8 form does not fit in 127 bytes.
			e.registry_value[0] = '\0';
			continue;
		}
		e.has_registry_value = true;
	}
}

} // namespace

extern "C" bool
u_settings_is_store_key(const char *name)
{
	return key_index(name) >= 0;
}

extern "C" bool
u_settings_file_path(char *buf, size_t buf_size)
{
	char folder[MAX_PATH];
	if (buf == nullptr || buf_size == 0) {
		return false;
	}
	if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
		return false;
	}
	// snprintf returns the full length, so a result of buf_size or more means the path was cut;
	// such a path is rejected.
	int n = snprintf(buf, buf_size, "%s\\Halvorn\\settings.json", folder);
	return n > 0 && (size_t)n < buf_size;
}

extern "C" const char *
u_option_source_string(enum u_option_source source)
{
	switch (source) {
	case U_OPTION_SOURCE_ENV: return "env";
	case U_OPTION_SOURCE_USER_FILE: return "user";
	case U_OPTION_SOURCE_MACHINE_REG: return "machine";
	case U_OPTION_SOURCE_NONE:
	default: return "default";
	}
}

static void
settings_load_locked()
{
	if (g_overlay.loaded) {
		return;
	}
	// Clearing before loading drops values removed since the last load. loaded is set first, so a
	// missing file or key still counts as loaded and is not retried until invalidation.
	memset(&g_overlay, 0, sizeof(g_overlay));
	g_overlay.loaded = true;
	load_file_values(g_overlay);
	load_registry_values(g_overlay);
}

extern "C" void
u_debug_settings_load(void)
{
	lock();
	settings_load_locked();
	unlock();
}

// Used by the option lookup: copies the store's value of key index into buf.
extern "C" enum u_option_source
u_settings_store_lookup(const char *name, char *buf, size_t buf_size)
{
	int i = key_index(name);
	if (i < 0 || buf == nullptr || buf_size == 0) {
		return U_OPTION_SOURCE_NONE;
	}
	enum u_option_source source = U_OPTION_SOURCE_NONE;
	lock();
	settings_load_locked();
	const u_settings_overlay_entry &e = g_overlay.entries[i];
	// For the same key, the per-user file wins over the machine registry.
	if (e.has_file_value) {
		copy_cut(buf, buf_size, e.file_value);
		source = U_OPTION_SOURCE_USER_FILE;
	} else if (e.has_registry_value) {
		copy_cut(buf, buf_size, e.registry_value);
		source = U_OPTION_SOURCE_MACHINE_REG;
	}
	unlock();
	return source;
}

/*
 *
 * Writing the per-user file.
 *
 */

namespace {

// Serialises the read-change-replace of every writer of this user's file.
constexpr const wchar_t *k_write_mutex_name = L"Local\\Halvorn.Settings.Write";
constexpr DWORD k_write_lock_timeout_ms = 5000;
// A reader holding the file open makes the rename fail for a moment.
constexpr int k_replace_attempts = 100;
constexpr DWORD k_replace_retry_ms = 20;

// A named mutex in the session-local namespace, shared by every process that writes the file. It
// is held only after a successful wait.
class write_lock
{
public:
	write_lock()
	{
		mutex_ = CreateMutexW(nullptr, FALSE, k_write_mutex_name);
		if (mutex_ == nullptr) {
			return;
		}
		DWORD w = WaitForSingleObject(mutex_, k_write_lock_timeout_ms);
		// WAIT_ABANDONED means a previous holder exited without releasing, and ownership still
		// passes here. A timeout after 5 s leaves held false, and the update fails.
		held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
	}
	~write_lock()
	{
		if (held_) {
			ReleaseMutex(mutex_);
		}
		if (mutex_ != nullptr) {
			CloseHandle(mutex_);
		}
	}
	write_lock(const write_lock &) = delete;
	write_lock &operator=(const write_lock &) = delete;

	bool held() const { return held_; }

private:
	HANDLE mutex_ = nullptr;
	bool held_ = false;
};

// The file as an object; an empty one when it is missing, too large or not
// an object. Null only when memory runs out.
cJSON *
load_user_object()
{
	char *text = read_settings_file();
	cJSON *root = nullptr;
	if (text != nullptr) {
		root = cJSON_Parse(text);
		free(text);
	}
	if (root != nullptr && !cJSON_IsObject(root)) {
		cJSON_Delete(root);
		root = nullptr;
	}
	// A missing, unparsable or non-object file becomes an empty object, so the write starts from
	// nothing. Only an allocation failure returns null.
	return root != nullptr ? root : cJSON_CreateObject();
}

bool
replace_file(const char *tmp, const char *path)
{
	// Makes up to 100 tries 20 ms apart, about 2 s in all, before giving up.
	for (int i = 0; i < k_replace_attempts; i++) {
		if (MoveFileExA(tmp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
			return true;
		}
		Sleep(k_replace_retry_ms);
	}
	return false;
}

// Stamps "_written" and puts the printed object in place of the file.
bool
write_user_object(cJSON *root)
{
	char path[MAX_PATH];
	if (!u_settings_file_path(path, sizeof(path))) {
		return false;
	}
	char folder[MAX_PATH];
	copy_cut(folder, sizeof(folder), path);
	char *slash = strrchr(folder, '\\');
	if (slash != nullptr) {
		*slash = '\0';
		// An existing folder is fine; a failure shows when the file is opened.
		SHCreateDirectoryExA(nullptr, folder, nullptr);
	}

	// The old stamp is removed first so the object keeps a single _written.
	cJSON_DeleteItemFromObjectCaseSensitive(root, "_written");
	time_t now = time(nullptr);
	struct tm utc;
	char date[32];
	if (gmtime_s(&utc, &now) == 0 && strftime(date, sizeof(date), "%Y-%m-%d", &utc) > 0) {
		cJSON_AddStringToObject(root, "_written", date);
	}
	char *text = cJSON_Print(root);
	if (text == nullptr) {
		return false;
	}
	char tmp[MAX_PATH + 32];
	// The process id in the temporary name keeps writers in different processes apart.
	snprintf(tmp, sizeof(tmp), "%s.%lu.tmp", path, (unsigned long)GetCurrentProcessId());
	FILE *f = fopen(tmp, "w");
	bool ok = f != nullptr;
	if (ok) {
		size_t n = strlen(text);
		ok = fwrite(text, 1, n, f) == n;
		// Each step runs even after an earlier one fails, so the file is always closed.
		ok = fputs("\n", f) >= 0 && ok;
		ok = fflush(f) == 0 && ok;
		ok = fclose(f) == 0 && ok;
	}
	cJSON_free(text);
	if (ok) {
		ok = replace_file(tmp, path);
	}
	// On any failure the temporary file is deleted and the existing file stays as it was.
	if (!ok) {
		DeleteFileA(tmp);
	}
	return ok;
}

// Reads, lets change edit the object, writes; under the write lock.
template <typename F>
bool
update_user_file(F change)
{
	write_lock guard;
	if (!guard.held()) {
		return false;
	}
	cJSON *root = load_user_object();
	if (root == nullptr) {
		return false;
	}
	// If change returns false, the write is skipped and the file stays unchanged.
	bool ok = change(root) && write_user_object(root);
	cJSON_Delete(root);
	if (ok) {
		// Only a successful write drops the cache, so the next lookup reads the new file.
		u_debug_settings_invalidate();
	}
	return ok;
}

} // namespace

extern "C" const char *
u_debug_settings_last_written(char *buf, size_t buf_size)
{
	if (buf == nullptr || buf_size == 0) {
		return nullptr;
	}
	const char *result = nullptr;
	lock();
	settings_load_locked();
	if (g_overlay.written[0] != '\0') {
		copy_cut(buf, buf_size, g_overlay.written);
		result = buf;
	}
	unlock();
	return result;
}

extern "C" bool
u_debug_settings_set_lever(const char *name, const char *value)
{
	if (key_index(name) < 0 || value == nullptr) {
		return false;
	}
	return update_user_file([&](cJSON *root) {
		// Deleting first keeps a single entry for the key when it already exists.
		cJSON_DeleteItemFromObjectCaseSensitive(root, name);
		return cJSON_AddStringToObject(root, name, value) != nullptr;
	});
}

extern "C" bool
u_debug_settings_clear_lever(const char *name)
{
	if (key_index(name) < 0) {
		return false;
	}
	return update_user_file([&](cJSON *root) {
		cJSON_DeleteItemFromObjectCaseSensitive(root, name);
		return true;
	});
}

extern "C" bool
u_debug_settings_clear_all(void)
{
	return update_user_file([](cJSON *root) {
		// Detaches and deletes each child in turn; write_user_object then adds a fresh _written.
		while (root->child != nullptr) {
			cJSON_Delete(cJSON_DetachItemViaPointer(root, root->child));
		}
		return true;
	});
}

extern "C" void
u_debug_settings_invalidate(void)
{
	lock();
	// Only the flag is cleared here; the next load zeroes the old values before reading.
	g_overlay.loaded = false;
	unlock();
}
