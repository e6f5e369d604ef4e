// The runtime family's configuration file "config_v0.json" in the per-user
// configuration folder (u_file.h): which configuration is active and the
// tracking overrides. Only ever read.
#pragma once

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_input_names.h"

#include <stdbool.h>
#include <stddef.h>

KVB_EXTERN_C_BEGIN

struct cJSON;

struct u_config_json
{
	// A file was found and opened.
	bool file_loaded;
	// NULL without a file or without valid JSON.
	struct cJSON *root;
};

enum u_config_json_active_config
{
	U_ACTIVE_CONFIG_NONE = 0,
	U_ACTIVE_CONFIG_TRACKING = 1,
	U_ACTIVE_CONFIG_REMOTE = 2,
};

enum u_config_json_tracking_override_type
{
	U_CONFIG_JSON_TRACKING_OVERRIDE_DIRECT = 0,
	U_CONFIG_JSON_TRACKING_OVERRIDE_ATTACHED = 1,
};

#define U_CONFIG_JSON_MAX_TRACKING_OVERRIDES 16

struct u_config_json_tracking_override
{
	char target_device_serial[256];
	char tracker_device_serial[256];
	enum kvb_input_name input_name;
	kvb_pose offset;
	enum u_config_json_tracking_override_type type;
};

// Opens "config_v0.json".
void
u_config_json_open_or_create_main_file(struct u_config_json *json);

// Reads and parses @p filename from the configuration folder, creating the
// folder (not the file) when it is missing. A missing file is silent.
void
u_config_json_open_or_create_file(struct u_config_json *json, const char *filename);

// Frees the tree; the record is then empty.
void
u_config_json_close(struct u_config_json *json);

// The active configuration: P_OVERRIDE_ACTIVE_CONFIG when it names one, else
// the file's "active", else none.
void
u_config_json_get_active(struct u_config_json *json, enum u_config_json_active_config *out_active);

// Reads "tracking"/"tracking_overrides" into @p out_overrides, which has room
// for U_CONFIG_JSON_MAX_TRACKING_OVERRIDES zeroed entries. False without a
// tracking configuration (count untouched) or on a bad entry (count 0).
bool
u_config_json_get_tracking_overrides(struct u_config_json *json,
                                     struct u_config_json_tracking_override *out_overrides,
                                     size_t *out_override_count);

// As u_config_json_get_active, with @p override_text standing for the value
// of P_OVERRIDE_ACTIVE_CONFIG (NULL: not set).
void
u_config_json_get_active_with_override(struct u_config_json *json,
                                       const char *override_text,
                                       enum u_config_json_active_config *out_active);

KVB_EXTERN_C_END
