// The settings panel without its window: the state, the runs of halvorn-cli
// that fill it, and what each button does. The page (panel_page.h) only
// draws the state and calls the button functions here, so everything a
// button does can be driven without a window.
#pragma once

#include "panel_command.h"
#include "panel_state.h"

#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// How long one run of the tool may take before the panel stops it. The
// window does not repaint while a run lasts, so it must end.
#define PANEL_TOOL_TIMEOUT_MS 120000u
// Output kept from a query and from an action.
#define PANEL_QUERY_BUFFER_SIZE 16384u
#define PANEL_ACTION_BUFFER_SIZE 2048u

// How the last run of the tool went.
struct panel_run_result
{
	bool started;      // the process was created
	bool timed_out;    // it did not end in time and was terminated
	size_t bytes_read; // all bytes it wrote, kept or not
	size_t bytes_kept; // bytes in the caller's buffer
};

// Where the page's text goes besides the screen; NULL in the program. The
// window test uses it to know where each line was drawn.
typedef void (*panel_line_observer)(void *user, const char *text, const float rgba[4], float x0, float y0, float x1,
                                    float y1);

struct panel_app
{
	struct panel_state state;
	// The tool's folder in UTF-8: the panel's own folder with its trailing
	// backslash, or empty.
	char tool_folder[1024];
	uint32_t tool_timeout_ms;
	struct panel_run_result last_run;

	// Puts text on the clipboard (the window sets SDL's); may be NULL.
	void (*set_clipboard)(void *user, const char *text);
	void *clipboard_user;

	panel_line_observer line_observer;
	void *line_observer_user;
};

// Zeroes the state, sets the loading text and takes the tool's folder from
// the panel's own executable path.
void
panel_app_init(struct panel_app *app);

// The folder part of path, up to and including its last backslash; empty
// when there is none.
void
panel_folder_of(const char *path, char *folder, size_t size);

// Runs "<tool folder>halvorn-cli.exe" with args and collects its standard
// output into buffer (at most size - 1 bytes, terminated; the rest is read
// and dropped so the tool never blocks on a full pipe). True when the process
// was started; app->last_run says how it ended.
bool
panel_run_cli(struct panel_app *app, const struct panel_args *args, char *buffer, size_t size);

/*
 * Queries: each clears its part of the state and fills it from the tool's
 * document, leaving it cleared when the run, the output or the parse fails.
 */

bool
panel_query_info(struct panel_app *app);
bool
panel_query_dp_list(struct panel_app *app);
bool
panel_query_displays(struct panel_app *app);
bool
panel_query_claims(struct panel_app *app);
bool
panel_query_selftest(struct panel_app *app);

/*
 * Actions: run the tool, set the status from its first output line, then
 * re-query.
 */

// Then the info.
void
panel_run_action_refresh_info(struct panel_app *app, const struct panel_args *args);
// Then the display-processor list and the claims.
void
panel_run_action_refresh_dp(struct panel_app *app, const struct panel_args *args);

/*
 * Buttons.
 */

// "Refresh" and the start-up: info, display-processor list, displays, claims.
void
panel_on_refresh(struct panel_app *app);
// "Copy diagnostics": the text report onto the clipboard.
void
panel_on_copy_diagnostics(struct panel_app *app);
// "Reset DP override now" and "Reset to default discovery".
void
panel_on_reset_dp(struct panel_app *app);
// "Set Halvorn as active OpenXR runtime".
void
panel_on_activate_runtime(struct panel_app *app);
// A Target GPU radio: choice indexes panel_gpu_choices.
void
panel_on_target_gpu(struct panel_app *app, int choice);
// The Mode radios.
void
panel_on_mode(struct panel_app *app, bool compatibility);
// The Diagnostics radios.
void
panel_on_diagnostics(struct panel_app *app, bool on);
// "Reset all performance settings".
void
panel_on_reset_perf(struct panel_app *app);
// "Run self-test".
void
panel_on_selftest(struct panel_app *app);
// "Use" of the display-processor list's row.
void
panel_on_use_plugin(struct panel_app *app, int row);

KVB_EXTERN_C_END
