// The service's per-user settings file "service.json": the workspace mode,
// start on login and the preferred workspace controller.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>

KVB_EXTERN_C_BEGIN

enum service_workspace_mode
{
	SERVICE_WORKSPACE_ENABLE = 0,
	SERVICE_WORKSPACE_DISABLE = 1,
	SERVICE_WORKSPACE_AUTO = 2,
};

#define SERVICE_SETTINGS_BINARY_SIZE 260
// The largest "service.json" that is read; a bigger one is ignored.
#define SERVICE_SETTINGS_MAX_FILE_SIZE 65536

struct service_settings
{
	enum service_workspace_mode workspace_mode;
	bool start_on_login;
	// A registered controller's id, or a path when it holds a backslash or
	// a slash (a development override).
	char workspace_binary[SERVICE_SETTINGS_BINARY_SIZE];
};

// Auto mode, start on login, no preferred controller.
void
service_settings_defaults(struct service_settings *out);

// "enable", "disable", or "auto" for any other value.
const char *
service_workspace_mode_name(enum service_workspace_mode mode);

// The defaults, then what "<folder>\service.json" holds: a missing, empty,
// oversized or malformed file keeps every default, a key of the wrong type
// its own. Values compare case-sensitively.
void
service_settings_load_from(const char *folder, struct service_settings *out);

// Writes all three keys to "<folder>\service.json", creating the folder.
bool
service_settings_save_to(const char *folder, const struct service_settings *settings);

// The user's "<local application data>\Halvorn" folder.
bool
service_settings_folder(char *out, size_t size);

// The same on the user's own folder (defaults when it cannot be found).
void
service_settings_load(struct service_settings *out);
bool
service_settings_save(const struct service_settings *settings);

KVB_EXTERN_C_END
