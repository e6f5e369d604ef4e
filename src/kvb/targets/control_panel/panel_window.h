// The panel's window: SDL2 with an OpenGL 3.2 core context, Dear ImGui over
// its SDL2 and OpenGL3 back ends. Single-threaded: everything runs on the
// thread that opened the window, the resize repaint too (from inside SDL's
// event processing).
#pragma once

#include "panel_app.h"

#include <stddef.h>

KVB_EXTERN_C_BEGIN

struct panel_window;

// Loads SDL2, opens the centred window "Halvorn Control Panel" with its GL
// context and ImGui; NULL with the cause in error when any step fails.
struct panel_window *
panel_window_open(struct panel_app *app, char *error, size_t error_size);

// Handles every pending event; false once the user closed the window (or SDL
// asked to quit).
bool
panel_window_pump(struct panel_window *w);

// One frame of the page: ImGui frame, page, clear, draw, swap.
void
panel_render_frame(struct panel_window *w);

// The native window handle (an HWND); NULL when SDL gave none.
void *
panel_window_native(struct panel_window *w);

// Shuts ImGui down, deletes the context, destroys the window, quits SDL.
void
panel_window_close(struct panel_window *w);

// The program: window, first frame with the loading text, the start-up
// queries, then frames until the window is closed. Exit code: 0, or 1 when the
// window cannot be made.
int
panel_main(void);

KVB_EXTERN_C_END
