// The real registry writer of runtime activation.
#include "cli_registry.h"

#include <wchar.h>

static LONG
real_set_string(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name, const wchar_t *value)
{
	HKEY key;
	// Opens the subkey, creating it when absent; OR-ing view into the access mask picks the 64- or
	// 32-bit registry view. When this fails no handle exists, so the error is returned without
	// closing anything.
	LONG rc = RegCreateKeyExW(hive, subkey, 0, NULL, 0, KEY_SET_VALUE | view, NULL, &key, NULL);
	if (rc != ERROR_SUCCESS) {
		return rc;
	}
	// The byte count includes the terminating null: "abc" gives (3 + 1) * 2 = 8 bytes.
	rc = RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)value, (DWORD)((wcslen(value) + 1) * sizeof(wchar_t)));
	RegCloseKey(key);
	return rc;
}

static LONG
real_set_dword(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name, DWORD value)
{
	HKEY key;
	LONG rc = RegCreateKeyExW(hive, subkey, 0, NULL, 0, KEY_SET_VALUE | view, NULL, &key, NULL);
	if (rc != ERROR_SUCCESS) {
		return rc;
	}
	rc = RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof(value));
	RegCloseKey(key);
	return rc;
}

static LONG
real_delete_value(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name)
{
	HKEY key;
	// Opens rather than creates, so deleting under a missing subkey fails instead of leaving an
	// empty key behind.
	LONG rc = RegOpenKeyExW(hive, subkey, 0, KEY_SET_VALUE | view, &key);
	if (rc != ERROR_SUCCESS) {
		return rc;
	}
	rc = RegDeleteValueW(key, name);
	RegCloseKey(key);
	return rc;
}

const struct cli_registry_writer cli_registry_real_writer = {
    real_set_string,
    real_set_dword,
    real_delete_value,
};

// Starts at the real writer; cli_registry_writer_get hands out whatever this points at when it is
// called.
const struct cli_registry_writer *cli_registry_active_writer = &cli_registry_real_writer;

const struct cli_registry_writer *
cli_registry_writer_get(void)
{
	return cli_registry_active_writer;
}
