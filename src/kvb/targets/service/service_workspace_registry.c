// Reading the registered workspace controllers. Every value is checked for
// its type and cut to its limit; an entry that fails its checks is skipped.
#include "service_workspace_registry.h"
#include "service_orchestrator_log.h"
#include "service_paths.h"

#include "u_debug.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

// The level is read from HALVORN_ORCHESTRATOR_LOG once by the macro and then reused, with warnings
// as the default when the variable is unset.
DEBUG_GET_ONCE_LOG_OPTION(orchestrator_log, "HALVORN_ORCHESTRATOR_LOG", U_LOGGING_WARN)

enum u_logging_level
service_orchestrator_log_level(void)
{
	return debug_get_log_option_orchestrator_log();
}

// A string value of at most keep characters into out (UTF-8, size bytes);
// false when it is missing, of another type or empty. A value stored
// without its terminating NUL is cut at the limit.
static bool
read_string(HKEY key, const wchar_t *name, size_t keep, char *out, size_t size)
{
	// out is emptied first so that every false return leaves an empty string, which
	// populate_actions relies on when it tests label[0] and type[0] after ignoring the result.
	out[0] = '\0';
	wchar_t wide[512];
	DWORD type = 0;
	// One wchar_t is held back from the buffer so that wide[chars] can always be written: at most
	// 1022 bytes arrive, giving 511 characters, and index 511 is still inside the 512-slot buffer.
	DWORD bytes = (DWORD)(sizeof(wide) - sizeof(wchar_t));
	LONG r = RegQueryValueExW(key, name, NULL, &type, (BYTE *)wide, &bytes);
	// A value too large for the buffer makes the query fail, so it is treated like a missing one.
	if (r != ERROR_SUCCESS || type != REG_SZ) {
		return false;
	}
	// bytes counts a stored terminator too. "abc" stored with its NUL gives chars 4, and wide[4]
	// rewrites the NUL; stored without one, it gives chars 3 and ends after c. With keep 31, a
	// 50-character Type keeps 31.
	size_t chars = bytes / sizeof(wchar_t);
	if (chars > keep) {
		chars = keep;
	}
	wide[chars] = L'\0';
	// A multi-byte text is cut at a character boundary to fit the record.
	char utf8[2048];
	if (!service_wide_to_utf8(wide, utf8, sizeof(utf8))) {
		return false;
	}
	size_t len = strlen(utf8);
	// Example: size 32 and a 40-byte UTF-8 text. len starts at 31; if utf8[31] is a continuation
	// byte (10xxxxxx), len steps back to that character's lead byte, so the whole character is
	// dropped.
	if (len >= size) {
		len = size - 1;
		while (len > 0 && ((unsigned char)utf8[len] & 0xC0) == 0x80) {
			len--;
		}
	}
	memcpy(out, utf8, len);
	out[len] = '\0';
	// A value that is empty after reading or cutting counts as missing.
	return out[0] != '\0';
}

static bool
read_dword(HKEY key, const wchar_t *name, DWORD *out)
{
	DWORD type = 0;
	DWORD bytes = sizeof(*out);
	// Only a 4-byte REG_DWORD counts; a REG_QWORD or binary value fails the type or size test.
	return RegQueryValueExW(key, name, NULL, &type, (BYTE *)out, &bytes) == ERROR_SUCCESS && type == REG_DWORD &&
	       bytes == sizeof(*out);
}

static bool
is_existing_file(const char *path)
{
	wchar_t wide[MAX_PATH * 2];
	if (!service_utf8_to_wide(path, wide, MAX_PATH * 2)) {
		return false;
	}
	DWORD attr = GetFileAttributesW(wide);
	// Directories, and paths that cannot be converted to UTF-16, count as missing, so a Binary
	// naming a folder is skipped.
	return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

static void
populate_actions(HKEY key, struct workspace_controller_info *info)
{
	HKEY actions;
	if (RegOpenKeyExW(key, L"Actions", 0, KEY_READ | KEY_WOW64_64KEY, &actions) != ERROR_SUCCESS) {
		return;
	}
	for (DWORD index = 0;; index++) {
		wchar_t name[64];
		DWORD name_len = 64;
		if (RegEnumKeyExW(actions, index, name, &name_len, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
			break;
		}
		// The limit is checked before the next subkey is opened, so the warning is logged only
		// when a 17th subkey exists.
		if (info->action_count == WORKSPACE_MAX_ACTIONS) {
			ORCH_W("workspace registry: '%s' has more than %d actions; truncating", info->id, WORKSPACE_MAX_ACTIONS);
			break;
		}
		HKEY entry;
		if (RegOpenKeyExW(actions, name, 0, KEY_READ | KEY_WOW64_64KEY, &entry) != ERROR_SUCCESS) {
			continue;
		}
		// The slot after the last kept action is filled in place, and becomes part of the list
		// only when action_count grows.
		struct workspace_controller_action *a = &info->actions[info->action_count];
		read_string(entry, L"Label", 127, a->label, sizeof(a->label));
		read_string(entry, L"Type", 31, a->type, sizeof(a->type));
		RegCloseKey(entry);
		// A "separator" needs no label; any other action needs both a label and a type. A rejected
		// slot is zeroed so that no bytes of it remain for the next subkey.
		if (strcmp(a->type, "separator") == 0 || (a->label[0] != '\0' && a->type[0] != '\0')) {
			info->action_count++;
		} else {
			memset(a, 0, sizeof(*a));
		}
	}
	RegCloseKey(actions);
}

static bool
populate_from_subkey(const wchar_t *id, HKEY key, struct workspace_controller_info *info)
{
	// Zeroing first makes missing optional values empty strings and starts flags and action_count
	// at 0.
	memset(info, 0, sizeof(*info));
	// The id comes from the subkey name and Binary is required; if either fails, the entry is
	// rejected.
	if (!service_wide_to_utf8(id, info->id, sizeof(info->id)) ||
	    !read_string(key, L"Binary", 259, info->binary, sizeof(info->binary))) {
		return false;
	}
	if (!is_existing_file(info->binary)) {
		ORCH_W("workspace registry: '%s' Binary='%s' does not exist; skipping", info->id, info->binary);
		return false;
	}
	// A missing or empty DisplayName falls back to a generic name; Vendor, Version and
	// UninstallString stay empty when they are missing.
	if (!read_string(key, L"DisplayName", 255, info->display_name, sizeof(info->display_name))) {
		snprintf(info->display_name, sizeof(info->display_name), "Workspace Controller");
	}
	read_string(key, L"Vendor", 63, info->vendor, sizeof(info->vendor));
	read_string(key, L"Version", 31, info->version, sizeof(info->version));
	read_string(key, L"UninstallString", 259, info->uninstall_string, sizeof(info->uninstall_string));
	DWORD dialog = 0;
	// Any non-zero DWORD sets the flag.
	if (read_dword(key, L"SupportsFileDialog", &dialog) && dialog != 0) {
		info->flags |= WORKSPACE_CONTROLLER_SUPPORTS_FILE_DIALOG;
	}
	populate_actions(key, info);
	return true;
}

uint32_t
service_workspace_registry_enumerate(struct workspace_controller_info *out, uint32_t max)
{
	HKEY root;
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, WORKSPACE_REGISTRY_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &root) !=
	    ERROR_SUCCESS) {
		return 0;
	}
	uint32_t count = 0;
	// count < max stops the walk once out is full. index moves past subkeys that fail to open or
	// populate, so those cost nothing in out.
	for (DWORD index = 0; count < max; index++) {
		wchar_t name[64];
		DWORD name_len = 64;
		if (RegEnumKeyExW(root, index, name, &name_len, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
			break;
		}
		HKEY sub;
		if (RegOpenKeyExW(root, name, 0, KEY_READ | KEY_WOW64_64KEY, &sub) != ERROR_SUCCESS) {
			continue;
		}
		// A rejected entry may leave out[count] partly written, but the next populate_from_subkey
		// call zeroes that same slot before it uses it.
		if (populate_from_subkey(name, sub, &out[count])) {
			count++;
		}
		RegCloseKey(sub);
	}
	RegCloseKey(root);
	return count;
}

bool
service_workspace_dev_override_allowed(void)
{
	HKEY root;
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, WORKSPACE_REGISTRY_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &root) !=
	    ERROR_SUCCESS) {
		return false;
	}
	DWORD allow = 0;
	// Only exactly 1 allows the override; 2 or any other value does not.
	bool ok = read_dword(root, WORKSPACE_REGISTRY_DEV_OVERRIDE, &allow) && allow == 1;
	RegCloseKey(root);
	return ok;
}

// The development path of the settings as controller "dev", when allowed
// and usable. *out_used tells whether the path was taken at all.
static bool
detect_dev_override(const char *path, struct workspace_controller_info *out, bool *out_used)
{
	*out_used = false;
	// Checked first, so a path from the user's settings is not probed on disk unless the machine
	// allows it; *out_used stays false, and the caller falls back to the registry.
	if (!service_workspace_dev_override_allowed()) {
		ORCH_W("Workspace controller dev override '%s' in service.json ignored: HKLM\\Software\\Halvorn\\"
		       "WorkspaceControllers does not set AllowDevOverride=1",
		       path);
		return false;
	}
	*out_used = true;
	if (!service_path_is_absolute(path) || strchr(path, '"') != NULL) {
		ORCH_W("Workspace controller dev-override path refused (relative or quoted): %s", path);
		return false;
	}
	if (!is_existing_file(path)) {
		ORCH_W("Workspace controller dev-override binary not found: %s", path);
		return false;
	}
	// Only id, binary and display_name are written. The caller cleared out beforehand, so vendor,
	// flags and actions stay empty.
	snprintf(out->id, sizeof(out->id), "dev");
	snprintf(out->binary, sizeof(out->binary), "%s", path);
	snprintf(out->display_name, sizeof(out->display_name), "Workspace Controller (dev)");
	ORCH_W("Workspace controller (dev override): %s", path);
	return true;
}

bool
service_workspace_detect(const struct service_settings *settings, struct workspace_controller_info *out)
{
	memset(out, 0, sizeof(*out));
	const char *preferred = settings->workspace_binary;
	// A preference with a path separator is taken as a development path; any other preference is
	// an id to match. Example: "C:\dev\ctl.exe" goes to detect_dev_override, while "acme" is
	// compared with the registered ids.
	if (strchr(preferred, '\\') != NULL || strchr(preferred, '/') != NULL) {
		bool used = false;
		if (detect_dev_override(preferred, out, &used)) {
			return true;
		}
		// The override applied but was refused: no registry fallback, and false with *out cleared,
		// as the header states.
		if (used) {
			memset(out, 0, sizeof(*out));
			return false;
		}
		// Not allowed: the registry decides, as without a preference.
		preferred = "";
	}

	// The list is static, so its 16 records (about 56 KB) do not sit on the caller's stack. The
	// lock keeps two callers from filling it at once and is held until the chosen record is copied
	// into *out.
	static struct workspace_controller_info list[WORKSPACE_MAX_CONTROLLERS];
	static SRWLOCK list_lock = SRWLOCK_INIT;
	AcquireSRWLockExclusive(&list_lock);
	uint32_t count = service_workspace_registry_enumerate(list, WORKSPACE_MAX_CONTROLLERS);
	bool found = count > 0;
	if (!found) {
		ORCH_W("No workspace controllers registered (HKLM\\Software\\Halvorn\\WorkspaceControllers empty); running "
		       "in standalone-platform mode");
	} else {
		// Without a preference, or when it matches no id, the first controller in registry order
		// is used. _stricmp makes the match ignore ASCII case.
		uint32_t chosen = 0;
		if (preferred[0] != '\0') {
			bool matched = false;
			for (uint32_t i = 0; i < count && !matched; i++) {
				if (_stricmp(list[i].id, preferred) == 0) {
					chosen = i;
					matched = true;
				}
			}
			if (!matched) {
				ORCH_W("Preferred workspace controller id '%s' not registered; falling back to '%s'", preferred,
				       list[0].id);
			}
		}
		*out = list[chosen];
		ORCH_W("Workspace controller detected: %s (id=%s binary=%s)", out->display_name, out->id, out->binary);
	}
	ReleaseSRWLockExclusive(&list_lock);
	return found;
}
