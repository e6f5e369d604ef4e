// The registry writes of runtime activation go through this table, so the
// tests can play a process that is not elevated (every process is elevated
// under the test platform). The program always uses the real writer; only a
// test build links the hook that replaces it (cli_registry_testing.c).
#pragma once

#include <windows.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// Each returns a Windows error code (ERROR_SUCCESS on success). view is
// KEY_WOW64_64KEY or KEY_WOW64_32KEY.
struct cli_registry_writer
{
	// Creates subkey when missing and writes a REG_SZ value.
	LONG (*set_string)(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name, const wchar_t *value);
	// Creates subkey when missing and writes a REG_DWORD value.
	LONG (*set_dword)(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name, DWORD value);
	// Deletes a value; ERROR_FILE_NOT_FOUND when the key or value is missing.
	LONG (*delete_value)(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name);
};

// The writer in use.
const struct cli_registry_writer *
cli_registry_writer_get(void);

extern const struct cli_registry_writer cli_registry_real_writer;

// The writer in use; the test hook points it elsewhere.
extern const struct cli_registry_writer *cli_registry_active_writer;

KVB_EXTERN_C_END
