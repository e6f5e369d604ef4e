// The display-processor preference (the machine-wide PreferredPlugin
// override) and the per-user performance levers.
#include "cli.h"
#include "cli_levers.h"

#include "target_plugin.h"
#include "u_debug.h"
#include "u_settings.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

/*
 *
 * dp
 *
 */

static int
dp_usage(void)
{
	// Usage goes to stdout and the function returns 1, so error paths can return it directly.
	printf("Usage: halvorn-cli dp <list|use <id>|reset>\n");
	printf("  list [--json]   Enumerate registered display processors + active/preferred state.\n");
	printf("  use <id>        Set the PreferredPlugin override (e.g. 'sim-display', 'kelvra-pq').\n");
	printf("  reset           Clear the override (restore normal ProbeOrder discovery).\n");
	return 1;
}

bool
cli_dp_id_valid(const char *id)
{
	// NULL, empty and dot-leading ids are refused before the character scan, so ids such as "." or
	// ".." never pass.
	if (id == NULL || id[0] == '\0' || id[0] == '.') {
		return false;
	}
	size_t n = 0;
	for (const char *p = id; *p != '\0'; p++, n++) {
		const char c = *p;
		const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
		                c == '_' || c == '.';
		// n counts the characters already accepted, so the test fires on the 64th character. A
		// 63-character id passes with n at most 62; a 64-character id fails at n == 63.
		if (!ok || n >= 63) {
			return false;
		}
	}
	return true;
}

int
cli_dp_selected_index(const kvb_plugin_record *records, int count, const char *preferred)
{
	// An override that matches no record's id is ignored, and selection falls through to
	// ProbeOrder exactly as if it were unset.
	if (preferred != NULL && preferred[0] != '\0') {
		for (int i = 0; i < count; i++) {
			if (strcmp(records[i].id, preferred) == 0) {
				return i;
			}
		}
	}
	// The strict less-than keeps the earliest record on a tie. For example, ProbeOrders {20, 10,
	// 10} select index 1. With count 0 or below, the result stays -1.
	int best = -1;
	for (int i = 0; i < count; i++) {
		if (best < 0 || records[i].probe_order < records[best].probe_order) {
			best = i;
		}
	}
	return best;
}

static int
dp_list(int argc, char **argv)
{
	// The record array is static rather than on the stack, so dp_list is not reentrant.
	static kvb_plugin_record records[TARGET_PLUGIN_MAX_RECORDS];
	int count = target_plugin_list_registered(records, TARGET_PLUGIN_MAX_RECORDS);
	char preferred[64];
	// An override that reads back as an empty string counts as unset.
	bool has_preferred = target_plugin_read_preferred(preferred) && preferred[0] != '\0';
	// selected drives the "active" flag and the '*' marker. When it is -1, no record is marked.
	int selected = cli_dp_selected_index(records, count, has_preferred ? preferred : NULL);

	// JSON output replaces the text listing entirely. "preferred" is emitted as null, not omitted,
	// when no override is set.
	if (cli_has_flag(argc, argv, "--json")) {
		cJSON *doc = cJSON_CreateObject();
		if (has_preferred) {
			cJSON_AddStringToObject(doc, "preferred", preferred);
		} else {
			cJSON_AddNullToObject(doc, "preferred");
		}
		cJSON *list = cJSON_AddArrayToObject(doc, "plugins");
		for (int i = 0; i < count; i++) {
			const kvb_plugin_record *r = &records[i];
			char binary[512];
			// The binary path is converted to UTF-8 into a 512-byte buffer before output.
			cli_utf8_from_wide(r->binary, binary, sizeof(binary));
			cJSON *o = cJSON_CreateObject();
			cJSON_AddStringToObject(o, "id", r->id);
			cJSON_AddStringToObject(o, "display_name", r->display_name);
			cJSON_AddStringToObject(o, "vendor", r->vendor);
			cJSON_AddStringToObject(o, "version", r->version);
			cJSON_AddNumberToObject(o, "probe_order", r->probe_order);
			cJSON_AddStringToObject(o, "binary_path", binary);
			cJSON_AddBoolToObject(o, "active", i == selected);
			// When the override names a registered record, that record is reported as both
			// preferred and active, because cli_dp_selected_index picks it first.
			cJSON_AddBoolToObject(o, "preferred", has_preferred && strcmp(r->id, preferred) == 0);
			cJSON_AddItemToArray(list, o);
		}
		cli_print_document(doc);
		return 0;
	}

	printf(" :: Registered display processors\n");
	// The empty-list message appears only in text mode; JSON output gives an empty "plugins" array
	// instead.
	if (count == 0) {
		printf("\t(none \xe2\x80\x94 discovery root absent or empty)\n");
		return 0;
	}
	printf("\tPreferredPlugin override: %s\n", has_preferred ? preferred : "<unset>");
	for (int i = 0; i < count; i++) {
		const kvb_plugin_record *r = &records[i];
		char binary[512];
		cli_utf8_from_wide(r->binary, binary, sizeof(binary));
		// The blank alternative is as wide as "[preferred]", so ids stay aligned whether or not a
		// row is flagged.
		printf("\t%s%s id='%s' name='%s' ProbeOrder=%u\n", i == selected ? "* " : "  ",
		       has_preferred && strcmp(r->id, preferred) == 0 ? "[preferred]" : "           ", r->id,
		       cli_or_q(r->display_name), r->probe_order);
		printf("\t       %s\n", binary);
	}
	printf("\t('*' = the plug-in the loader would select.)\n");
	return 0;
}

int
cli_command_dp(int argc, char **argv)
{
	// argv[2] is the subcommand and argv[3] its argument.
	if (argc < 3) {
		return dp_usage();
	}
	const char *sub = argv[2];
	if (strcmp(sub, "list") == 0) {
		return dp_list(argc, argv);
	}
	if (strcmp(sub, "use") == 0) {
		// An empty id would delete the override while claiming to set it.
		if (argc < 4 || argv[3][0] == '\0') {
			printf("error: 'dp use' needs a plug-in id.\n\n");
			return dp_usage();
		}
		// Ids are validated before anything is written, so only well-formed ids reach the
		// machine-wide setting. The echoed id is cut to 63 characters.
		if (!cli_dp_id_valid(argv[3])) {
			printf("FAIL: '%.63s' is not a display-processor id (1 to 63 letters, digits, '-', '_' or '.', not "
			       "starting with '.').\n",
			       argv[3]);
			return 1;
		}
		// Three outcomes are reported: success, denial (which needs an elevated terminal) and any
		// other code, which is printed as xret.
		int r = target_plugin_set_preferred(argv[3]);
		if (r == TARGET_PLUGIN_WRITE_OK) {
			printf("PreferredPlugin set to '%s'.\n", argv[3]);
			printf("Takes effect for processes started after this write \xe2\x80\x94 restart the Halvorn\n");
			printf("service (or launch a fresh app) for a running session to pick it up.\n");
			return 0;
		}
		if (r == TARGET_PLUGIN_WRITE_DENIED) {
			printf("FAIL: writing the override was denied \xe2\x80\x94 run from an elevated terminal (HKLM needs "
			       "admin).\n");
		} else {
			printf("FAIL: could not write the PreferredPlugin override (xret=%d).\n", r);
		}
		return 1;
	}
	if (strcmp(sub, "reset") == 0) {
		// reset takes no id, and any further arguments are ignored.
		int r = target_plugin_clear_preferred();
		if (r == TARGET_PLUGIN_WRITE_OK) {
			printf("PreferredPlugin override cleared \xe2\x80\x94 normal ProbeOrder discovery restored.\n");
			printf("Restart the Halvorn service (or launch a fresh app) for a running session to pick it up.\n");
			return 0;
		}
		if (r == TARGET_PLUGIN_WRITE_DENIED) {
			printf("FAIL: clearing the override was denied \xe2\x80\x94 run from an elevated terminal (HKLM needs "
			       "admin).\n");
		} else {
			printf("FAIL: could not clear the PreferredPlugin override (xret=%d).\n", r);
		}
		return 1;
	}
	printf("error: unknown 'dp' subcommand '%s'.\n\n", sub);
	return dp_usage();
}

/*
 *
 * perf
 *
 */

void
cli_perf_read(struct cli_perf_state *out)
{
	// Zeroing first leaves every string empty and every flag false. Fields a failed lookup does
	// not touch therefore hold defined values.
	memset(out, 0, sizeof(*out));
	// On failure the path is forced empty. perf_list then prints "<unavailable>", and the JSON
	// carries an empty string.
	if (!u_settings_file_path(out->user_file, sizeof(out->user_file))) {
		out->user_file[0] = '\0';
	}
	out->has_written = u_debug_settings_last_written(out->written, sizeof(out->written)) != NULL;
	for (int i = 0; i < U_SETTINGS_KEY_COUNT; i++) {
		struct cli_perf_row *row = &out->rows[i];
		cli_copy(row->name, sizeof(row->name), u_settings_keys[i]);
		enum u_option_source source = U_OPTION_SOURCE_NONE;
		char value[128];
		// The resolved value is copied into the row before the local 128-byte buffer goes out of
		// scope.
		const char *v = u_debug_option_lookup(u_settings_keys[i], value, sizeof(value), &source);
		// An empty resolved value counts as unset, the same as no value at all.
		row->set = v != NULL && v[0] != '\0';
		cli_copy(row->value, sizeof(row->value), row->set ? v : "");
		// The source is recorded even when the value is unset.
		cli_copy(row->source, sizeof(row->source), u_option_source_string(source));
	}
}

void
cli_perf_add_json(cJSON *obj, const struct cli_perf_state *state)
{
	cJSON_AddStringToObject(obj, "user_file", state->user_file);
	// An unset value and a missing stamp are emitted as JSON null rather than empty strings, so
	// consumers can tell unset from empty.
	if (state->has_written) {
		cJSON_AddStringToObject(obj, "user_written", state->written);
	} else {
		cJSON_AddNullToObject(obj, "user_written");
	}
	cJSON *levers = cJSON_AddArrayToObject(obj, "levers");
	for (int i = 0; i < U_SETTINGS_KEY_COUNT; i++) {
		const struct cli_perf_row *row = &state->rows[i];
		cJSON *o = cJSON_CreateObject();
		cJSON_AddStringToObject(o, "name", row->name);
		if (row->set) {
			cJSON_AddStringToObject(o, "value", row->value);
		} else {
			cJSON_AddNullToObject(o, "value");
		}
		cJSON_AddStringToObject(o, "source", row->source);
		cJSON_AddItemToArray(levers, o);
	}
}

static int
perf_usage(void)
{
	printf("Usage: halvorn-cli perf <list|set <name> <value>|reset [name]|path>\n");
	printf("  list [--json]        Allow-listed levers with their resolved value + source.\n");
	printf("  set <name> <value>   Write one lever to the per-user store (no admin needed).\n");
	printf("  reset [<name>]       Clear one lever, or every one.\n");
	printf("  path                 Print the per-user store's path.\n");
	return 1;
}

static int
perf_list(int argc, char **argv)
{
	struct cli_perf_state state;
	cli_perf_read(&state);
	// --json prints the same state that the report embeds, through cli_perf_add_json.
	if (cli_has_flag(argc, argv, "--json")) {
		cJSON *doc = cJSON_CreateObject();
		cli_perf_add_json(doc, &state);
		cli_print_document(doc);
		return 0;
	}
	printf(" :: Performance settings (#1252)\n");
	printf("\tstore: %s%s\n", state.user_file[0] != '\0' ? state.user_file : "<unavailable>",
	       state.has_written ? "" : "  (not written yet)");
	if (state.has_written) {
		printf("\tlast written: %s\n", state.written);
	}
	for (int i = 0; i < U_SETTINGS_KEY_COUNT; i++) {
		const struct cli_perf_row *row = &state.rows[i];
		// Names are padded to 24 columns and values to 12. Longer entries push the source column
		// to the right.
		printf("\t%-24s = %-12s [%s]\n", row->name, row->set ? row->value : "<unset>", row->source);
	}
	printf("\t(env outranks the stores, so a lever sourced 'env' ignores what is stored.)\n");
	return 0;
}

/*
 * What each lever's readers take; anything else is refused before it is
 * stored, so the file never holds a value that a reader would misread.
 */

enum lever_kind
{
	// Each kind selects a validator in cli_perf_value_valid and, by its enum value, an entry of
	// kind_text.
	LEVER_GPU,
	LEVER_SECONDS,
	LEVER_SWITCH,
};

// Maps each lever name to its kind. A name absent here is refused by cli_perf_value_valid even
// when the store accepts it as a key.
static const struct
{
	const char *name;
	enum lever_kind kind;
} lever_kinds[] = {
    {"HVN_D3D_FORCE_GPU", LEVER_GPU},      {"HVN_VK_FORCE_GPU", LEVER_GPU},
    {"HVN_WEAVE_ON_SCANOUT", LEVER_SWITCH}, {"HVN_WEAVE_REPAINT", LEVER_SWITCH},
    {"HVN_FRAME_WITNESS", LEVER_SECONDS},   {"HVN_FRAME_STAGE_TIMING", LEVER_SWITCH},
};

// Designated initialisers keep each text at its kind's index, so the table stays matched to the
// enum if the kinds are reordered.
static const char *const kind_text[] = {
    [LEVER_GPU] = "'scanout', 'igpu', 'integrated', 'dgpu', 'discrete' or an adapter index 0..63",
    [LEVER_SECONDS] = "a whole number of seconds 0..60",
    [LEVER_SWITCH] = "'0', '1', 'true', 'false', 'on', 'off', 'yes' or 'no'",
};

// Matching is exact and case-sensitive. count must not exceed the length of list.
static bool
one_of(const char *value, const char *const *list, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		if (strcmp(value, list[i]) == 0) {
			return true;
		}
	}
	return false;
}

// Decimal digits only, at most two, no sign and no leading zero, up to max.
static bool
small_number(const char *value, unsigned max)
{
	// The length is checked first, so at most two digits are parsed and v stays below 100. For
	// example, "7" gives 7, "07" and "100" are refused before parsing, and "64" fails against a
	// max of 63.
	const size_t n = strlen(value);
	if (n == 0 || n > 2 || (n == 2 && value[0] == '0')) {
		return false;
	}
	unsigned v = 0;
	for (size_t i = 0; i < n; i++) {
		if (value[i] < '0' || value[i] > '9') {
			return false;
		}
		v = v * 10 + (unsigned)(value[i] - '0');
	}
	return v <= max;
}

bool
cli_perf_value_valid(const char *name, const char *value, const char **why)
{
	static const char *const selectors[] = {"scanout", "igpu", "integrated", "dgpu", "discrete"};
	static const char *const switches[] = {"0", "1", "true", "false", "on", "off", "yes", "no"};
	// A NULL name makes the loop run zero times, which ends in "not a lever".
	for (size_t i = 0; name != NULL && i < sizeof(lever_kinds) / sizeof(lever_kinds[0]); i++) {
		if (strcmp(name, lever_kinds[i].name) != 0) {
			continue;
		}
		const enum lever_kind kind = lever_kinds[i].kind;
		// why is set as soon as the name matches, before the value is checked. On refusal it names
		// what the lever takes; on success it is set too.
		if (why != NULL) {
			*why = kind_text[kind];
		}
		if (value == NULL) {
			return false;
		}
		switch (kind) {
		// The counts 5 and 8 are the lengths of selectors and switches and must change with them.
		// For example, "dgpu" and "12" pass for a GPU lever, while "64" and "DGPU" fail.
		case LEVER_GPU: return one_of(value, selectors, 5) || small_number(value, 63);
		case LEVER_SECONDS: return small_number(value, 60);
		case LEVER_SWITCH: return one_of(value, switches, 8);
		}
	}
	// Reached only when no entry of lever_kinds matches the name.
	if (why != NULL) {
		*why = "not a lever";
	}
	return false;
}

static int
perf_set(int argc, char **argv)
{
	// argv[3] is the name and argv[4] the value. Further arguments are ignored.
	if (argc < 5) {
		printf("error: 'perf set' needs a name and a value.\n\n");
		return perf_usage();
	}
	const char *name = argv[3];
	const char *value = argv[4];
	// Two gates run in order: the store-key check, which lists every allowed key on failure, then
	// the value check for that lever.
	if (!u_settings_is_store_key(name)) {
		printf("FAIL: '%s' is not a settable performance option.\n", name);
		printf("Settable options (halvorn-cli perf list):\n");
		for (int i = 0; i < U_SETTINGS_KEY_COUNT; i++) {
			printf("  %s\n", u_settings_keys[i]);
		}
		return 1;
	}
	const char *why = NULL;
	if (!cli_perf_value_valid(name, value, &why)) {
		// The echoed value is cut at 64 characters with "..." appended. A 70-character value
		// prints its first 64 characters, then "...".
		printf("FAIL: '%.64s%s' is not a value of %s: it takes %s.\n", value, strlen(value) > 64 ? "..." : "", name,
		       why);
		return 1;
	}
	if (!u_debug_settings_set_lever(name, value)) {
		printf("FAIL: could not write the per-user settings file.\n");
		return 1;
	}
	printf("%s = %s (per-user store).\n", name, value);
	enum u_option_source source = U_OPTION_SOURCE_NONE;
	char buf[128];
	// Resolving again after the write shows whether this process's environment outranks the store.
	// Only this process's environment is checked.
	u_debug_option_lookup(name, buf, sizeof(buf), &source);
	if (source == U_OPTION_SOURCE_ENV) {
		printf("NOTE: this process's environment sets %s, which OUTRANKS the store \xe2\x80\x94\n", name);
		printf("      a process launched from an environment that sets it will not see your value.\n");
	}
	printf("Takes effect for apps started after this write; restart the Halvorn service\n");
	printf("(or relaunch your app) for a running session to pick it up.\n");
	return 0;
}

static int
perf_reset(int argc, char **argv)
{
	// With a name, only that lever is cleared. The name is checked as a store key, but it is not
	// checked against the value rules.
	if (argc >= 4) {
		const char *name = argv[3];
		if (!u_settings_is_store_key(name)) {
			printf("FAIL: '%s' is not a settable performance option.\n", name);
			return 1;
		}
		if (!u_debug_settings_clear_lever(name)) {
			printf("FAIL: could not update the per-user settings file.\n");
			return 1;
		}
		printf("%s cleared.\n", name);
		printf("Takes effect for apps started after this write.\n");
		return 0;
	}
	// Without a name, every lever in the per-user store is cleared.
	if (!u_debug_settings_clear_all()) {
		printf("FAIL: could not clear the per-user settings file.\n");
		return 1;
	}
	printf("All performance settings cleared \xe2\x80\x94 the runtime's tuned defaults are back.\n");
	printf("Takes effect for apps started after this write.\n");
	return 0;
}

int
cli_command_perf(int argc, char **argv)
{
	if (argc < 3) {
		return perf_usage();
	}
	const char *sub = argv[2];
	if (strcmp(sub, "list") == 0) {
		return perf_list(argc, argv);
	}
	if (strcmp(sub, "set") == 0) {
		return perf_set(argc, argv);
	}
	if (strcmp(sub, "reset") == 0) {
		return perf_reset(argc, argv);
	}
	if (strcmp(sub, "path") == 0) {
		// path prints the resolved per-user store path and fails with 1 when it cannot be
		// resolved.
		char path[512];
		if (!u_settings_file_path(path, sizeof(path))) {
			printf("FAIL: could not resolve the per-user settings path.\n");
			return 1;
		}
		printf("%s\n", path);
		return 0;
	}
	printf("error: unknown 'perf' subcommand '%s'.\n\n", sub);
	return perf_usage();
}
