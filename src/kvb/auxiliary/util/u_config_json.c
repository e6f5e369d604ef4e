// Reader of the runtime family's configuration file.

#include "u_config_json.h"
#include "u_debug.h"
#include "u_file.h"
#include "u_json.h"
#include "u_logging.h"
#include "u_pretty_print.h"

#include <cjson/cJSON.h>

#include <stdlib.h>
#include <string.h>

#define CONFIG_FILE_NAME "config_v0.json"

// The NULL default means an unset P_OVERRIDE_ACTIVE_CONFIG gives no override text, so
// u_config_json_get_active falls back to the file.
DEBUG_GET_ONCE_OPTION(active_config, "P_OVERRIDE_ACTIVE_CONFIG", NULL)


/*
 *
 * Opening and closing.
 *
 */

void
u_config_json_open_or_create_main_file(struct u_config_json *json)
{
	u_config_json_open_or_create_file(json, CONFIG_FILE_NAME);
}

void
u_config_json_open_or_create_file(struct u_config_json *json, const char *filename)
{
	// Cleared first so that every early return below leaves the record showing that no file was
	// loaded.
	json->file_loaded = false;

	char path[1024];
	// Only the error messages use path; a negative result means no path in the configuration
	// folder could be built.
	int ret = u_file_get_path_in_config_dir(filename, path, sizeof(path));
	if (ret < 0) {
		U_LOG_E("Could not load or create config file no LOCALAPPDATA env variable defined");
		return;
	}

	// Opened for reading only, so a missing file is never created here; file_loaded then stays
	// false and is_usable later logs info rather than an error.
	FILE *file = u_file_open_file_in_config_dir(filename, "rb");
	if (file == NULL) {
		// No configuration file is normal.
		return;
	}

	// Set before reading, so a read or parse failure leaves file_loaded true with root NULL, which
	// is_usable reports as "loaded but not parsed".
	json->file_loaded = true;

	size_t size = 0;
	char *content = u_file_read_content(file, &size);
	fclose(file);
	if (content == NULL) {
		U_LOG_E("Could not read the contents of '%s'!", path);
		return;
	}

	// An empty file is not parsed: root stays NULL while file_loaded is true.
	if (size > 0) {
		json->root = cJSON_Parse(content);
		if (json->root == NULL) {
			U_LOG_E("Failed to parse JSON in '%s':\n%s\n#######", path, content);
			// The error pointer points into content, so it is logged before content is freed
			// below.
			U_LOG_E("'%s'", cJSON_GetErrorPtr());
		}
	}

	// cJSON_Parse builds its own tree, so the text buffer is no longer needed.
	free(content);
}

void
u_config_json_close(struct u_config_json *json)
{
	if (json->root != NULL) {
		cJSON_Delete(json->root);
		json->root = NULL;
	}
	json->file_loaded = false;
}


/*
 *
 * Helpers.
 *
 */

static bool
is_usable(const struct u_config_json *json)
{
	// A parsed tree is the only thing that makes the record usable; the log level tells a parse
	// failure (error) from an absent file (info).
	if (json->root != NULL) {
		return true;
	}
	if (json->file_loaded) {
		U_LOG_E("Config file was loaded but JSON is not parsed!");
	} else {
		U_LOG_I("No config file was loaded!");
	}
	return false;
}

// The member @p key of @p node; logs a missing one.
static const cJSON *
get_member(const cJSON *node, const char *key)
{
	// cJSON returns NULL for a NULL node as well as for a missing key, which lets callers chain
	// lookups without checking each level.
	const cJSON *member = cJSON_GetObjectItemCaseSensitive(node, key);
	if (member == NULL) {
		U_LOG_I("JSON does not contain node '%s'!", key);
	}
	return member;
}

static bool
get_string_member(const cJSON *node, const char *key, char *out, size_t out_size)
{
	const cJSON *member = get_member(node, key);
	if (member == NULL) {
		return false;
	}
	// A member that is present but rejected by u_json_get_string_into_array logs an error, whereas
	// a missing one was logged only as info.
	if (!u_json_get_string_into_array(member, out, out_size)) {
		U_LOG_E("Failed to parse '%s'!", key);
		return false;
	}
	return true;
}

static bool
get_float_member(const cJSON *node, const char *key, float *out)
{
	const cJSON *member = get_member(node, key);
	if (member == NULL) {
		return false;
	}
	if (!u_json_get_float(member, out)) {
		U_LOG_E("Failed to parse '%s'!", key);
		return false;
	}
	return true;
}

static const cJSON *
get_object_member(const cJSON *node, const char *key)
{
	const cJSON *member = get_member(node, key);
	if (member == NULL) {
		return NULL;
	}
	if (!cJSON_IsObject(member)) {
		U_LOG_E("Failed to parse '%s'!", key);
		return NULL;
	}
	return member;
}

static bool
active_from_text(const char *text, const char *source, enum u_config_json_active_config *out_active)
{
	// Matches are exact and case-sensitive: an override of "Tracking" logs an error, sets none and
	// returns false, so the caller goes on to the file's value.
	if (strcmp(text, "none") == 0) {
		*out_active = U_ACTIVE_CONFIG_NONE;
	} else if (strcmp(text, "tracking") == 0) {
		*out_active = U_ACTIVE_CONFIG_TRACKING;
	} else if (strcmp(text, "remote") == 0) {
		*out_active = U_ACTIVE_CONFIG_REMOTE;
	} else {
		U_LOG_E("Unknown active config '%s' from %s.", text, source);
		*out_active = U_ACTIVE_CONFIG_NONE;
		return false;
	}
	return true;
}


/*
 *
 * Queries.
 *
 */

void
u_config_json_get_active_with_override(struct u_config_json *json,
                                       const char *override_text,
                                       enum u_config_json_active_config *out_active)
{
	// The environment wins only when it names a known configuration; an unknown value falls
	// through to the file.
	if (override_text != NULL && active_from_text(override_text, "environment", out_active)) {
		return;
	}

	*out_active = U_ACTIVE_CONFIG_NONE;
	// Without a usable file the result stays none.
	if (!is_usable(json)) {
		return;
	}

	char text[256];
	if (!get_string_member(json->root, "active", text, sizeof(text))) {
		return;
	}

	// The return value is not needed: an unknown text has already set none.
	active_from_text(text, "json", out_active);
}

void
u_config_json_get_active(struct u_config_json *json, enum u_config_json_active_config *out_active)
{
	u_config_json_get_active_with_override(json, debug_get_option_active_config(), out_active);
}

// Fills @p o from one element of "tracking_overrides"; false when it is bad.
static bool
parse_tracking_override(const cJSON *entry, struct u_config_json_tracking_override *o)
{
	if (!get_string_member(entry, "target_device_serial", o->target_device_serial,
	                       sizeof(o->target_device_serial))) {
		return false;
	}
	if (!get_string_member(entry, "tracker_device_serial", o->tracker_device_serial,
	                       sizeof(o->tracker_device_serial))) {
		return false;
	}

	char type[256];
	if (!get_string_member(entry, "type", type, sizeof(type))) {
		return false;
	}
	// An unrecognised type is not rejected and leaves o->type unchanged, which is DIRECT in a
	// zeroed entry.
	if (strncmp(type, "direct", sizeof(type) - 1) == 0) {
		o->type = U_CONFIG_JSON_TRACKING_OVERRIDE_DIRECT;
	} else if (strncmp(type, "attached", sizeof(type) - 1) == 0) {
		o->type = U_CONFIG_JSON_TRACKING_OVERRIDE_ATTACHED;
	}

	// The offset is optional: without it only orientation.w is set, giving an identity rotation in
	// a zeroed entry.
	const cJSON *offset = cJSON_GetObjectItemCaseSensitive(entry, "offset");
	if (offset == NULL) {
		U_LOG_I("JSON does not contain node '%s'!", "offset");
		o->offset.orientation.w = 1.0f;
	} else {
		const cJSON *orientation = get_object_member(offset, "orientation");
		const cJSON *position = get_object_member(offset, "position");
		// When an offset is present, both its orientation and its position must be objects.
		if (orientation == NULL || position == NULL) {
			return false;
		}

		// The chain stops at the first missing or bad float; the fields read before it are already
		// written into o.
		bool ok = true;
		ok = ok && get_float_member(orientation, "x", &o->offset.orientation.x);
		ok = ok && get_float_member(orientation, "y", &o->offset.orientation.y);
		ok = ok && get_float_member(orientation, "z", &o->offset.orientation.z);
		ok = ok && get_float_member(orientation, "w", &o->offset.orientation.w);
		ok = ok && get_float_member(position, "x", &o->offset.position.x);
		ok = ok && get_float_member(position, "y", &o->offset.position.y);
		ok = ok && get_float_member(position, "z", &o->offset.position.z);
		if (!ok) {
			return false;
		}
	}

	// The input name is never a reason to reject the entry.
	char input_name[512] = {0};
	// A missing name becomes the empty string before conversion.
	if (!get_string_member(entry, "kvb_input_name", input_name, sizeof(input_name))) {
		input_name[0] = '\0';
	}
	o->input_name = kvb_input_name_from_string(input_name);

	return true;
}

bool
u_config_json_get_tracking_overrides(struct u_config_json *json,
                                     struct u_config_json_tracking_override *out_overrides,
                                     size_t *out_override_count)
{
	if (!is_usable(json)) {
		return false;
	}

	const cJSON *tracking = cJSON_GetObjectItemCaseSensitive(json->root, "tracking");
	// cJSON_IsObject is false for NULL, so a missing "tracking" and a non-object one both end here
	// with the count untouched.
	if (!cJSON_IsObject(tracking)) {
		U_LOG_I("Config file does not contain tracking config");
		return false;
	}

	// A missing list gives NULL; cJSON_ArrayForEach then runs no iterations, and the call returns
	// true with a count of 0.
	const cJSON *overrides = get_member(tracking, "tracking_overrides");

	*out_override_count = 0;
	size_t ignored = 0;

	const cJSON *entry = NULL;
	cJSON_ArrayForEach(entry, overrides)
	{
		// Entries beyond the limit are counted but never parsed, so a bad one there cannot fail
		// the call; for example, 20 entries give 16 parsed and 4 ignored.
		if (*out_override_count >= U_CONFIG_JSON_MAX_TRACKING_OVERRIDES) {
			ignored++;
			continue;
		}

		// The count is raised before parsing, and one bad entry sets it back to 0, discarding the
		// good entries before it.
		struct u_config_json_tracking_override *o = &out_overrides[*out_override_count];
		*out_override_count += 1;

		if (!parse_tracking_override(entry, o)) {
			*out_override_count = 0;
			return false;
		}
	}

	if (ignored > 0) {
		U_LOG_W("Only the first %d tracking overrides are used, %zu more ignored",
		        U_CONFIG_JSON_MAX_TRACKING_OVERRIDES, ignored);
	}

	return true;
}
