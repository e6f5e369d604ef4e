// Reading halvorn-cli's JSON documents into the panel's state. Pure: text
// in, state out. Each reader clears its part of the state first and leaves
// it cleared when the text is not a JSON object. Members are looked up by
// name; a missing member, or one of another type, reads as 0, false or an
// empty text; texts are cut to their buffers; array rows past a part's row
// limit are ignored.
#pragma once

#include "panel_state.h"

#include <stddef.h>

KVB_EXTERN_C_BEGIN

// "info --json": the info, GPU and performance parts. On success the info's
// parsed flag is set and its error text is empty; on failure all three parts
// stay cleared (the caller writes the error text).
bool
panel_parse_info(struct panel_state *state, const char *text);

// "dp list --json": the display-processor list.
bool
panel_parse_dp_list(struct panel_state *state, const char *text);

// "displays --json": the connected displays.
bool
panel_parse_displays(struct panel_state *state, const char *text);

// "displays --claims --json": the monitor claims.
bool
panel_parse_claims(struct panel_state *state, const char *text);

// "selftest --json": the self-test result, every row the tool sends up to
// PANEL_MAX_SELFTEST_ROWS.
bool
panel_parse_selftest(struct panel_state *state, const char *text);

// Copies src into dst of size bytes, cut to fit without splitting a UTF-8
// character; null reads as empty.
void
panel_copy_text(char *dst, size_t size, const char *src);

KVB_EXTERN_C_END
