// The service build's operations on the compositor output window: the
// workspace window's flags, input forwarding to the focused client, reserved
// key chords, pointer capture, controller-driven moves, the two input rings'
// readers and small setters. All do nothing for a null window.
#pragma once

#include "comp_d3d11_window_internal.h"
#include "kvb_layout.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

void
comp_d3d11_window_set_workspace_mode(struct comp_d3d11_window *w, bool on);

void
comp_d3d11_window_set_qwerty_target(struct comp_d3d11_window *w, bool on);

void
comp_d3d11_window_set_display_processor(struct comp_d3d11_window *w, void *dp);

// The close-request latch, cleared by reading it.
bool
comp_d3d11_window_take_close_request(struct comp_d3d11_window *w);

void
comp_d3d11_window_set_wakeup_event(struct comp_d3d11_window *w, HANDLE event);

// Target last, so the window thread never sees a target with an old rectangle.
// Also installs the injection guard (comp_d3d11_service_window_inject_allowed).
void
comp_d3d11_window_set_input_forward(
    struct comp_d3d11_window *w, HWND target, int32_t x, int32_t y, int32_t width, int32_t height, bool captured);

void
comp_d3d11_window_set_in_size_move(struct comp_d3d11_window *w, bool on);

// count 0 or no arrays: the built-in reserved keys. At most 32 chords kept.
void
comp_d3d11_window_set_reserved_keys(struct comp_d3d11_window *w,
                                    const uint32_t *keys,
                                    const uint32_t *modifiers,
                                    uint32_t count);

void
comp_d3d11_window_post_pointer_capture(struct comp_d3d11_window *w, bool capture, int32_t button);

HWND
comp_d3d11_window_get_press_target(struct comp_d3d11_window *w);

uint32_t
comp_d3d11_window_drain_workspace_events(struct comp_d3d11_window *w, struct comp_d3d11_window_event *out, uint32_t n);

uint32_t
comp_d3d11_window_drain_inject_queue(struct comp_d3d11_window *w, struct comp_d3d11_window_key *out, uint32_t n);

void
comp_d3d11_window_set_title(struct comp_d3d11_window *w, const char *text);

void
comp_d3d11_window_show(struct comp_d3d11_window *w, bool show);

void
comp_d3d11_window_minimize(struct comp_d3d11_window *w);

// The injection guard of forwarded presses and releases: the same rule as the
// default pipeline's forwarded input, the target's root window must be the
// foreground root window.
bool
comp_d3d11_service_window_inject_allowed(HWND target);

KVB_EXTERN_C_END
