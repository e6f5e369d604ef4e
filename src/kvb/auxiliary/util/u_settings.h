// Settings store: six performance levers that may come from the per-user
// %LOCALAPPDATA%\Halvorn\settings.json or from HKLM Software\Halvorn\Settings
// (64-bit view) when the environment does not define them. Lookups go
// through u_debug_option_lookup (u_debug.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// Where an option's value came from.
enum u_option_source
{
	U_OPTION_SOURCE_NONE = 0,        // no value: the caller's default applies
	U_OPTION_SOURCE_ENV = 1,         // the environment
	U_OPTION_SOURCE_USER_FILE = 2,   // the per-user settings file
	U_OPTION_SOURCE_MACHINE_REG = 3, // the machine registry key
};

#define U_SETTINGS_KEY_COUNT 6
// Longest value text the store keeps, in bytes of UTF-8 (a zero follows).
#define U_SETTINGS_VALUE_MAX 127
// Largest settings file that is read, in bytes.
#define U_SETTINGS_FILE_MAX_SIZE 65536
// Machine key, under HKLM.
#define U_SETTINGS_REGISTRY_KEY "Software\\Halvorn\\Settings"

// The store keys in their fixed order (index 0 to U_SETTINGS_KEY_COUNT - 1):
// HVN_D3D_FORCE_GPU, HVN_VK_FORCE_GPU, HVN_WEAVE_ON_SCANOUT,
// HVN_WEAVE_REPAINT, HVN_FRAME_WITNESS, HVN_FRAME_STAGE_TIMING.
extern const char *const u_settings_keys[U_SETTINGS_KEY_COUNT];

// True when name is exactly one of the store keys (case counts).
bool
u_settings_is_store_key(const char *name);

// Path of the per-user settings file ("<local app data>\Halvorn\settings.json")
// into buf; false when the folder is unknown or buf too small.
bool
u_settings_file_path(char *buf, size_t buf_size);

// "env", "user", "machine", or "default" for U_OPTION_SOURCE_NONE.
const char *
u_option_source_string(enum u_option_source source);

// The store's value of name into buf (cut to it) and where it came from, or
// U_OPTION_SOURCE_NONE; loads the store on first use. Only the store; the
// environment comes first in u_debug_option_lookup.
enum u_option_source
u_settings_store_lookup(const char *name, char *buf, size_t buf_size);

// Loads the store once per process (the lookup calls it).
void
u_debug_settings_load(void);

/*
 * Writing the per-user file. Every write reads the file, changes it and puts
 * a whole new file in its place (a temporary file renamed over it), under a
 * lock shared by every process of the user, so two writers never tear the
 * file and neither loses the other's lever. A corrupt or oversized file is
 * read as an empty object. A successful write invalidates this process's
 * cache, so the next lookup reads the new values.
 */

// The "_written" date (UTC "%Y-%m-%d") of the loaded file into buf, or null
// when the file has none (also for a null buf or a zero size).
const char *
u_debug_settings_last_written(char *buf, size_t buf_size);

// Stores value as the string of lever name, keeping every other key; false
// when name is not a store key, value is null or the file cannot be written.
bool
u_debug_settings_set_lever(const char *name, const char *value);

// Removes lever name (present or not), keeping every other key.
bool
u_debug_settings_clear_lever(const char *name);

// Replaces the file with an object that holds only "_written".
bool
u_debug_settings_clear_all(void);

// Forgets what the store loaded, so the next lookup reads the file again.
void
u_debug_settings_invalidate(void);

KVB_EXTERN_C_END
