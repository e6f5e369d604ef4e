// A test build of halvorn-cli whose registry writer plays a process that is
// not elevated, which every process under the test platform is:
//   HVN_CLI_TEST_DENY=hklm    every HKLM write is denied
//   HVN_CLI_TEST_DENY=hklm32  only HKLM writes to the 32-bit view are denied
// Reads and HKCU writes go to the real registry.
#include "cli.h"
#include "u_win.h"
#include "cli_registry.h"

#include <stdlib.h>
#include <string.h>

static bool
denied(HKEY hive, REGSAM view)
{
	const char *mode = getenv("HVN_CLI_TEST_DENY");
	if (mode == NULL || hive != HKEY_LOCAL_MACHINE) {
		return false;
	}
	return strcmp(mode, "hklm") == 0 || (strcmp(mode, "hklm32") == 0 && view == KEY_WOW64_32KEY);
}

static LONG
deny_set_string(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name, const wchar_t *value)
{
	return denied(hive, view) ? ERROR_ACCESS_DENIED
	                          : cli_registry_real_writer.set_string(hive, view, subkey, name, value);
}

static LONG
deny_set_dword(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name, DWORD value)
{
	return denied(hive, view) ? ERROR_ACCESS_DENIED : cli_registry_real_writer.set_dword(hive, view, subkey, name, value);
}

static LONG
deny_delete_value(HKEY hive, REGSAM view, const wchar_t *subkey, const wchar_t *name)
{
	return denied(hive, view) ? ERROR_ACCESS_DENIED : cli_registry_real_writer.delete_value(hive, view, subkey, name);
}

static const struct cli_registry_writer deny_writer = {deny_set_string, deny_set_dword, deny_delete_value};

int
main(int argc, char **argv)
{
	cli_registry_active_writer = &deny_writer;
	u_win_enable_per_monitor_dpi(NULL);
	return cli_run(argc, argv);
}
