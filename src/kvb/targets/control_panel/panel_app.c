// The panel's queries, actions and buttons over its state.
#include "panel_app.h"

#include "panel_parse.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void
panel_folder_of(const char *path, char *folder, size_t size)
{
	// With no room even for a terminator, folder is left as it was.
	if (size == 0) {
		return;
	}
	const char *last = strrchr(path, '\\');
	size_t n = last != NULL ? (size_t)(last - path) + 1 : 0;
	if (n >= size) {
		n = 0; // a cut folder would name another place
	}
	memcpy(folder, path, n);
	folder[n] = '\0';
}

// A part's parser fills its part of the state from text and returns false when the text does not
// parse. query calls it once with the tool's output and, after any failure, again with NULL.
typedef bool (*panel_parser)(struct panel_state *state, const char *text);

// How one query's run went.
enum query_failure
{
	QUERY_OK,
	QUERY_NOT_STARTED,
	QUERY_TIMED_OUT,
	QUERY_UNPARSABLE,
};

// Runs args into a heap buffer of PANEL_QUERY_BUFFER_SIZE bytes and parses that buffer into
// app->state. It reports the first problem found: no buffer or no process, then a timeout, then a
// parse failure. The buffer is freed on every path, including when malloc returned NULL.
static enum query_failure
query(struct panel_app *app, const struct panel_args *args, panel_parser parse)
{
	char *buffer = malloc(PANEL_QUERY_BUFFER_SIZE);
	enum query_failure failure = QUERY_OK;
	if (buffer == NULL || !panel_run_cli(app, args, buffer, PANEL_QUERY_BUFFER_SIZE)) {
		failure = QUERY_NOT_STARTED;
	} else if (app->last_run.timed_out) {
		failure = QUERY_TIMED_OUT;
	} else if (!parse(&app->state, buffer)) {
		failure = QUERY_UNPARSABLE;
	}
	// Every kind of failure ends with the part cleared, so it holds nothing left over from an
	// earlier run.
	if (failure != QUERY_OK) {
		parse(&app->state, NULL); // clears the part
	}
	free(buffer);
	return failure;
}

// Only the info query writes a reason, into info.error. The message is written after query has
// cleared the part, so the clearing does not wipe it.
bool
panel_query_info(struct panel_app *app)
{
	struct panel_args args = panel_args_make("info", "--json", NULL, NULL);
	enum query_failure failure = query(app, &args, panel_parse_info);
	char *error = app->state.info.error;
	size_t size = sizeof(app->state.info.error);
	switch (failure) {
	case QUERY_OK: break;
	case QUERY_NOT_STARTED: snprintf(error, size, "Could not run halvorn-cli (not found alongside the panel?)"); break;
	case QUERY_TIMED_OUT:
		// The limit is shown in whole seconds, rounded down: 120000 ms reads as 120 s.
		snprintf(error, size, "halvorn-cli did not answer 'info --json' within %u s and was stopped.",
		         app->tool_timeout_ms / 1000u);
		break;
	case QUERY_UNPARSABLE: snprintf(error, size, "Failed to parse 'info --json' output."); break;
	}
	return failure == QUERY_OK;
}

// Like the other list queries, this gives only true or false; a failure leaves its part cleared
// with no message.
bool
panel_query_dp_list(struct panel_app *app)
{
	struct panel_args args = panel_args_make("dp", "list", "--json", NULL);
	return query(app, &args, panel_parse_dp_list) == QUERY_OK;
}

bool
panel_query_displays(struct panel_app *app)
{
	struct panel_args args = panel_args_make("displays", "--json", NULL, NULL);
	return query(app, &args, panel_parse_displays) == QUERY_OK;
}

bool
panel_query_claims(struct panel_app *app)
{
	struct panel_args args = panel_args_make("displays", "--claims", "--json", NULL);
	return query(app, &args, panel_parse_claims) == QUERY_OK;
}

bool
panel_query_selftest(struct panel_app *app)
{
	struct panel_args args = panel_args_make("selftest", "--json", NULL, NULL);
	return query(app, &args, panel_parse_selftest) == QUERY_OK;
}

// Runs args with the action buffer and sets the status: the first output
// line, or why there is none. A run that could not start leaves the status
// as it was when keep_status_unstarted is set.
static void
run_action(struct panel_app *app, const struct panel_args *args, bool keep_status_unstarted)
{
	// The status needs only the start of the output, so this smaller buffer lives on the stack and
	// the rest of the output is dropped.
	char output[PANEL_ACTION_BUFFER_SIZE];
	char *status = app->state.status;
	size_t size = sizeof(app->state.status);
	if (!panel_run_cli(app, args, output, sizeof(output))) {
		if (!keep_status_unstarted) {
			panel_status_failed(args, status, size);
		}
	} else if (app->last_run.timed_out) {
		char text[PANEL_COMMAND_LINE_SIZE];
		panel_args_text(args, text, sizeof(text));
		snprintf(status, size, "halvorn-cli %s did not finish within %u s and was stopped.", text,
		         app->tool_timeout_ms / 1000u);
	} else {
		panel_status_from_output(output, status, size);
	}
}

void
panel_run_action_refresh_info(struct panel_app *app, const struct panel_args *args)
{
	run_action(app, args, false);
	panel_query_info(app);
}

// The dp list and the claims are re-read together because a claim counts as forced by comparing it
// with the list's override id.
void
panel_run_action_refresh_dp(struct panel_app *app, const struct panel_args *args)
{
	run_action(app, args, false);
	panel_query_dp_list(app);
	panel_query_claims(app);
}

// Four queries run in turn, each as its own run of the tool. A query that fails clears only its
// own part and does not stop the ones after it.
void
panel_on_refresh(struct panel_app *app)
{
	panel_query_info(app);
	panel_query_dp_list(app);
	panel_query_displays(app);
	panel_query_claims(app);
}

// The plain "info" output (without --json) is handed to the clipboard callback as it is.
void
panel_on_copy_diagnostics(struct panel_app *app)
{
	struct panel_args args = panel_args_make("info", NULL, NULL, NULL);
	char *report = malloc(PANEL_QUERY_BUFFER_SIZE);
	if (report == NULL || !panel_run_cli(app, &args, report, PANEL_QUERY_BUFFER_SIZE)) {
		panel_status_failed(&args, app->state.status, sizeof(app->state.status));
	} else {
		if (app->set_clipboard != NULL) {
			app->set_clipboard(app->clipboard_user, report);
		}
		snprintf(app->state.status, sizeof(app->state.status),
		         "Copied diagnostics to clipboard (logs: %%LOCALAPPDATA%%\\Halvorn).");
	}
	free(report);
}

void
panel_on_reset_dp(struct panel_app *app)
{
	struct panel_args args = panel_args_make("dp", "reset", NULL, NULL);
	panel_run_action_refresh_dp(app, &args);
}

// Passes true, so a run that could not start keeps the previous status line. The info query after
// it refreshes the active-runtime row either way.
void
panel_on_activate_runtime(struct panel_app *app)
{
	struct panel_args args = panel_args_make("runtime", "activate", NULL, NULL);
	run_action(app, &args, true);
	panel_query_info(app);
}

// Sets every lever of names to value, or resets them when value is NULL.
static void
set_levers(struct panel_app *app, const char *const names[2], const char *const values[2])
{
	// Each lever is its own run of the tool followed by an info query. Two levers therefore mean
	// four runs, and the status ends as the second lever's output.
	for (int i = 0; i < 2; i++) {
		struct panel_args args = values == NULL ? panel_args_make("perf", "reset", names[i], NULL)
		                                        : panel_args_make("perf", "set", names[i], values[i]);
		panel_run_action_refresh_info(app, &args);
	}
}

// Choice 2 sets "dgpu" on both HVN_D3D_FORCE_GPU and HVN_VK_FORCE_GPU. Choice 0, whose value is
// empty, resets both levers instead, and an out-of-range choice does nothing.
void
panel_on_target_gpu(struct panel_app *app, int choice)
{
	if (choice < 0 || choice >= PANEL_GPU_CHOICE_COUNT) {
		return;
	}
	static const char *const names[2] = {"HVN_D3D_FORCE_GPU", "HVN_VK_FORCE_GPU"};
	const char *value = panel_gpu_choices[choice].value;
	const char *const values[2] = {value, value};
	set_levers(app, names, value[0] == '\0' ? NULL : values);
}

// Compatibility writes "0" to both weave levers, which is exactly what panel_mode_is_compatibility
// tests for. Balanced resets them instead of writing another value.
void
panel_on_mode(struct panel_app *app, bool compatibility)
{
	static const char *const names[2] = {"HVN_WEAVE_ON_SCANOUT", "HVN_WEAVE_REPAINT"};
	static const char *const off[2] = {"0", "0"};
	set_levers(app, names, compatibility ? off : NULL);
}

// On writes "5" and "1". Off resets both levers; panel_diagnostics_on counts either lever having
// any value as on.
void
panel_on_diagnostics(struct panel_app *app, bool on)
{
	static const char *const names[2] = {"HVN_FRAME_WITNESS", "HVN_FRAME_STAGE_TIMING"};
	static const char *const values[2] = {"5", "1"};
	set_levers(app, names, on ? values : NULL);
}

// "perf reset" without a lever name resets all levers in one run.
void
panel_on_reset_perf(struct panel_app *app)
{
	struct panel_args args = panel_args_make("perf", "reset", NULL, NULL);
	panel_run_action_refresh_info(app, &args);
}

void
panel_on_selftest(struct panel_app *app)
{
	panel_query_selftest(app);
}

// row indexes the dp list as it was last queried, and rows out of range are ignored. An id that
// fails panel_plugin_id_valid is reported in the status and never handed to the tool.
void
panel_on_use_plugin(struct panel_app *app, int row)
{
	if (row < 0 || row >= app->state.dp.plugin_count) {
		return;
	}
	const char *id = app->state.dp.plugins[row].id;
	struct panel_args args;
	if (!panel_args_dp_use(id, &args)) {
		snprintf(app->state.status, sizeof(app->state.status),
		         "Refused plug-in id '%s': an id has only letters, digits, '-', '_' and '.'.", id);
		return;
	}
	panel_run_action_refresh_dp(app, &args);
}
