// What the report shares with the dp and perf commands: the loader's
// selection prediction and the six levers as a process starting now
// resolves them.
#pragma once

#include <stdbool.h>

#include "kvb_compiler.h"
#include "target_plugin.h"
#include "u_settings.h"

KVB_EXTERN_C_BEGIN

struct cJSON;

// The record the loader would select: the PreferredPlugin override when it
// names a record, else the lowest ProbeOrder (unsigned), earliest on a tie;
// -1 without records.
int
cli_dp_selected_index(const kvb_plugin_record *records, int count, const char *preferred);

// Whether value is one that the lever's readers take: the GPU levers a
// selector ("scanout", "igpu", "integrated", "dgpu", "discrete") or an
// adapter index 0..63, the frame witness a window of 0..60 seconds, the
// others on or off ("0", "1", "true", "false", "on", "off", "yes", "no").
// On refusal *why (when given) names what the lever takes.
bool
cli_perf_value_valid(const char *name, const char *value, const char **why);

// A display-processor id as ids are registered: 1 to 63 characters, each a
// letter, a digit, '-', '_' or '.', not starting with '.'.
bool
cli_dp_id_valid(const char *id);

struct cli_perf_row
{
	char name[64];
	char value[128];
	bool set; // the resolved value is non-empty
	char source[16];
};

struct cli_perf_state
{
	char user_file[512]; // empty when it cannot be resolved
	char written[32];
	bool has_written;
	struct cli_perf_row rows[U_SETTINGS_KEY_COUNT];
};

void
cli_perf_read(struct cli_perf_state *out);

// Adds "user_file", "user_written" and "levers" to obj.
void
cli_perf_add_json(struct cJSON *obj, const struct cli_perf_state *state);

// Prints doc with cJSON's formatted printer and a line break, then frees it.
void
cli_print_document(struct cJSON *doc);

KVB_EXTERN_C_END
