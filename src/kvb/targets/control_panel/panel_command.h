// What the panel's buttons ask of halvorn-cli, as pure functions: argument
// lists, the one command line they make, the status line of a run and the
// choices the page shows from the state. No process is run here.
#pragma once

#include "panel_state.h"

#include <stddef.h>

KVB_EXTERN_C_BEGIN

// Colours of the page, RGBA.
extern const float panel_colour_green[4];
extern const float panel_colour_red[4];
extern const float panel_colour_amber[4];
extern const float panel_colour_warning_button[4];
extern const float panel_colour_warning_button_active[4];
extern const float panel_colour_clear[4];


#define PANEL_MAX_ARGS 8
// The command line, terminator included.
#define PANEL_COMMAND_LINE_SIZE 2048

// One run's arguments, after the program name. The texts are borrowed.
struct panel_args
{
	int count;
	const char *v[PANEL_MAX_ARGS];
};

// Up to PANEL_MAX_ARGS texts; a NULL ends the list early.
struct panel_args
panel_args_make(const char *a0, const char *a1, const char *a2, const char *a3);

// A plug-in id the panel passes on: 1 to 63 bytes of ASCII letters, digits,
// '-', '_' and '.'. Ids come from the registry through the tool's JSON, so
// anything else (spaces, quotes, control bytes) is refused, never passed.
bool
panel_plugin_id_valid(const char *id);

// "dp use <id>"; false (args untouched) when the id is refused.
bool
panel_args_dp_use(const char *id, struct panel_args *args);

// arg as one argument of a Windows command line, always in quotes, with
// backslashes and quotes escaped so the C runtime's parser gives back exactly
// arg. False when it does not fit into size bytes.
bool
panel_quote_arg(const char *arg, char *out, size_t size);

// "\"<folder>halvorn-cli.exe\"" followed by every argument quoted, in UTF-8;
// folder ends with a backslash or is empty. False when the line would not fit
// into size bytes.
bool
panel_command_line(const char *folder, const struct panel_args *args, char *out, size_t size);

// The arguments joined by single spaces, as messages show them.
void
panel_args_text(const struct panel_args *args, char *out, size_t size);

// The status of a run that started: its output up to the first line feed
// (a carriage return before it dropped), or "(done)" when that is empty.
void
panel_status_from_output(const char *output, char *status, size_t size);

// The status of a run that could not be started.
void
panel_status_failed(const struct panel_args *args, char *status, size_t size);

// The lever's row, NULL when the info document had none of that name.
const struct panel_lever *
panel_lever_row(const struct panel_state *state, const char *name);

// The value of the lever name, "" when it is absent.
const char *
panel_find_lever(const struct panel_state *state, const char *name);

// Compatibility mode: both weave levers begin with '0'.
bool
panel_mode_is_compatibility(const struct panel_state *state);

// Diagnostic counters: the frame witness or, failing that, the stage timing
// has a value.
bool
panel_diagnostics_on(const struct panel_state *state);

// The Target GPU choices: label and the value of the GPU levers ("" = Auto).
struct panel_gpu_choice
{
	const char *label;
	const char *value;
};
#define PANEL_GPU_CHOICE_COUNT 4
extern const struct panel_gpu_choice panel_gpu_choices[PANEL_GPU_CHOICE_COUNT];

// Index of the choice whose value equals HVN_D3D_FORCE_GPU, -1 for none.
int
panel_gpu_choice_selected(const struct panel_state *state);

// A claim is forced when an override is set and names its plug-in.
bool
panel_claim_forced(const struct panel_state *state, int claim);

// The active runtime is ours: set and its value contains "Halvorn".
bool
panel_runtime_is_ours(const struct panel_state *state);

KVB_EXTERN_C_END
