// Argument lists, quoting and the status rule of the panel's runs.
#include "panel_command.h"

#include <stdio.h>
#include <string.h>

const float panel_colour_green[4] = {0.30f, 0.85f, 0.40f, 1.0f};
const float panel_colour_red[4] = {0.95f, 0.35f, 0.35f, 1.0f};
const float panel_colour_amber[4] = {0.98f, 0.75f, 0.25f, 1.0f};
const float panel_colour_warning_button[4] = {0.60f, 0.12f, 0.12f, 1.0f};
const float panel_colour_warning_button_active[4] = {0.78f, 0.18f, 0.18f, 1.0f};
const float panel_colour_clear[4] = {0.10f, 0.11f, 0.13f, 1.0f};

// Entry 0's empty value stands for Auto: panel_on_target_gpu resets the levers for it, and an
// absent lever reads as "", which panel_gpu_choice_selected matches to this entry.
const struct panel_gpu_choice panel_gpu_choices[PANEL_GPU_CHOICE_COUNT] = {
    {"Auto (recommended)", ""},
    {"Panel's display adapter", "scanout"},
    {"High performance (discrete)", "dgpu"},
    {"Power saving (integrated)", "igpu"},
};

// Takes arguments up to the first NULL: ("dp", "list", "--json", NULL) gives count 3, and a NULL
// in the middle drops everything after it.
struct panel_args
panel_args_make(const char *a0, const char *a1, const char *a2, const char *a3)
{
	struct panel_args args = {0};
	const char *all[] = {a0, a1, a2, a3};
	for (size_t i = 0; i < sizeof(all) / sizeof(all[0]) && all[i] != NULL; i++) {
		args.v[args.count++] = all[i];
	}
	return args;
}

// n counts the bytes already accepted, so the 64th byte (n = 63) is refused. The longest accepted
// id is therefore 63 bytes, and an empty or NULL id is refused outright.
bool
panel_plugin_id_valid(const char *id)
{
	if (id == NULL || id[0] == '\0') {
		return false;
	}
	size_t n = 0;
	for (const char *p = id; *p != '\0'; p++, n++) {
		char c = *p;
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
		          c == '_' || c == '.';
		if (!ok || n >= 63) {
			return false;
		}
	}
	return true;
}

bool
panel_args_dp_use(const char *id, struct panel_args *args)
{
	if (!panel_plugin_id_valid(id)) {
		return false;
	}
	*args = panel_args_make("dp", "use", id, NULL);
	return true;
}

// Appends c count times; false when out is full.
static bool
put(char *out, size_t size, size_t *len, char c, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		// One byte is always kept for the terminator: with size 4, at most 3 characters fit.
		if (*len + 1 >= size) {
			return false;
		}
		out[(*len)++] = c;
	}
	out[*len] = '\0';
	return true;
}

// The C runtime's rule: backslashes are literal unless a quote follows;
// before a quote (the argument's own or the closing one) they are doubled,
// and a quote of the argument gets one more backslash.
static bool
append_quoted(const char *arg, char *out, size_t size, size_t *len)
{
	if (!put(out, size, len, '"', 1)) {
		return false;
	}
	for (const char *p = arg;; p++) {
		size_t backslashes = 0;
		while (*p == '\\') {
			backslashes++;
			p++;
		}
		if (*p == '\0') {
			return put(out, size, len, '\\', backslashes * 2) && put(out, size, len, '"', 1);
		}
		if (*p == '"') {
			if (!put(out, size, len, '\\', backslashes * 2 + 1) || !put(out, size, len, '"', 1)) {
				return false;
			}
		} else if (!put(out, size, len, '\\', backslashes) || !put(out, size, len, *p, 1)) {
			return false;
		}
	}
}

bool
panel_quote_arg(const char *arg, char *out, size_t size)
{
	size_t len = 0;
	if (size == 0) {
		return false;
	}
	out[0] = '\0';
	return append_quoted(arg, out, size, &len);
}

bool
panel_command_line(const char *folder, const struct panel_args *args, char *out, size_t size)
{
	if (size == 0) {
		return false;
	}
	// The program path goes in plain quotes: a path cannot hold a quote, and
	// its trailing backslash is followed by the file name, not the quote.
	int n = snprintf(out, size, "\"%shalvorn-cli.exe\"", folder);
	if (n < 0 || (size_t)n >= size) {
		out[0] = '\0';
		return false;
	}
	size_t len = (size_t)n;
	// Each argument gets one leading space and is quoted even when it holds no space.
	for (int i = 0; i < args->count; i++) {
		if (!put(out, size, &len, ' ', 1) || !append_quoted(args->v[i], out, size, &len)) {
			out[0] = '\0';
			return false;
		}
	}
	return true;
}

// Stops at the first argument that does not fit. snprintf has by then written as much of that
// argument as fits, terminated.
void
panel_args_text(const struct panel_args *args, char *out, size_t size)
{
	if (size == 0) {
		return;
	}
	out[0] = '\0';
	size_t len = 0;
	for (int i = 0; i < args->count; i++) {
		int n = snprintf(out + len, size - len, "%s%s", i > 0 ? " " : "", args->v[i]);
		if (n < 0 || (size_t)n >= size - len) {
			return;
		}
		len += (size_t)n;
	}
}

void
panel_status_from_output(const char *output, char *status, size_t size)
{
	if (size == 0) {
		return;
	}
	// For "ok\r\nmore", n is 3, then trimmed to 2, giving "ok". Output that starts with a line
	// feed or with "\r\n" gives "(done)", and output without any line feed is used whole.
	size_t n = strcspn(output, "\n");
	if (n > 0 && output[n - 1] == '\r') {
		n--;
	}
	if (n == 0) {
		snprintf(status, size, "(done)");
		return;
	}
	// A longer first line is cut to size - 1 bytes.
	if (n >= size) {
		n = size - 1;
	}
	memcpy(status, output, n);
	status[n] = '\0';
}

void
panel_status_failed(const struct panel_args *args, char *status, size_t size)
{
	// The status shows the arguments as plain text, not the quoted command line.
	char text[PANEL_COMMAND_LINE_SIZE];
	panel_args_text(args, text, sizeof(text));
	snprintf(status, size, "Failed to run: halvorn-cli %s", text);
}

const struct panel_lever *
panel_lever_row(const struct panel_state *state, const char *name)
{
	for (int i = 0; i < state->perf.lever_count; i++) {
		if (strcmp(state->perf.levers[i].name, name) == 0) {
			return &state->perf.levers[i];
		}
	}
	return NULL;
}

// Absent levers read as "", so callers can test the first character without checking for NULL.
const char *
panel_find_lever(const struct panel_state *state, const char *name)
{
	const struct panel_lever *row = panel_lever_row(state, name);
	return row != NULL ? row->value : "";
}

// An absent weave lever reads as "", whose first character is not '0', so it counts as Balanced.
bool
panel_mode_is_compatibility(const struct panel_state *state)
{
	// Only the first character counts: "0", "00" and "0x" all switch off.
	return panel_find_lever(state, "HVN_WEAVE_ON_SCANOUT")[0] == '0' &&
	       panel_find_lever(state, "HVN_WEAVE_REPAINT")[0] == '0';
}

bool
panel_diagnostics_on(const struct panel_state *state)
{
	return panel_find_lever(state, "HVN_FRAME_WITNESS")[0] != '\0' ||
	       panel_find_lever(state, "HVN_FRAME_STAGE_TIMING")[0] != '\0';
}

// Only the D3D lever decides the selection. A value not in the list gives -1, and no radio is
// marked.
int
panel_gpu_choice_selected(const struct panel_state *state)
{
	const char *value = panel_find_lever(state, "HVN_D3D_FORCE_GPU");
	for (int i = 0; i < PANEL_GPU_CHOICE_COUNT; i++) {
		if (strcmp(value, panel_gpu_choices[i].value) == 0) {
			return i;
		}
	}
	return -1;
}

// claim must be a valid index into state->claims.rows; the page passes its loop index.
bool
panel_claim_forced(const struct panel_state *state, int claim)
{
	return state->dp.override_set && strcmp(state->dp.override_id, state->claims.rows[claim].plugin_id) == 0;
}

// This is a substring test: any value with "Halvorn" anywhere in it counts.
bool
panel_runtime_is_ours(const struct panel_state *state)
{
	return state->info.active_runtime_set && strstr(state->info.active_runtime_value, "Halvorn") != NULL;
}
