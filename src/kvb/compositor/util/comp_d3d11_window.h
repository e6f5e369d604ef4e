// The compositor-owned output window: a window of its own thread and message
// loop that a native compositor presents into when the application brings no
// window. It starts borderless over its monitor (F11 toggles a normal
// window), keeps frames flowing through a paint handshake while it is dragged
// or resized, drives the keyboard-and-mouse devices from its input and
// closes on ESC.
//
// Threads: every function may be called from the compositor's threads; the
// window's messages are handled on the window's own thread only. The record
// is owned jointly by the creator and the window thread: destroy returns
// even when the window thread hangs, and whichever finishes last frees it.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kvb_system_devices;
struct comp_d3d11_window;

// Snaps a proposed window position during a drag: start_left and start_top
// are the window's top-left corner when the drag began; true when it wrote a
// changed position to out_x and out_y. Called on the window thread.
typedef bool (*comp_d3d11_window_snap_fn)(void *user,
                                          int32_t start_left,
                                          int32_t start_top,
                                          int32_t proposed_x,
                                          int32_t proposed_y,
                                          int32_t *out_x,
                                          int32_t *out_y);

// A shown window of width x height pixels (0 gives 1920 x 1080) at desktop
// position (x, y). KVB_ERROR_ALLOCATION when the record cannot be allocated,
// KVB_ERROR_DEVICE_CREATION_FAILED for any other failure (waits at most 10 s).
kvb_result
comp_d3d11_window_create(uint32_t width, uint32_t height, int32_t x, int32_t y, struct comp_d3d11_window **out_window);

// As comp_d3d11_window_create; start_hidden leaves the window hidden.
kvb_result
comp_d3d11_window_create_ex(uint32_t width,
                            uint32_t height,
                            int32_t x,
                            int32_t y,
                            bool start_hidden,
                            struct comp_d3d11_window **out_window);

// Clears *window_ptr, closes the window and waits at most 30 s for its thread;
// a thread that does not end in time frees the record itself. Null is fine.
void
comp_d3d11_window_destroy(struct comp_d3d11_window **window_ptr);

// The window handle; null for a null window.
HWND
comp_d3d11_window_get_hwnd(struct comp_d3d11_window *w);

// True while the user drags or resizes the window (false for null).
bool
comp_d3d11_window_is_in_size_move(struct comp_d3d11_window *w);

// True while the window exists and nobody asked it to close (ESC, the close
// button, destroy). A compositor ends its session when this turns false.
bool
comp_d3d11_window_is_valid(struct comp_d3d11_window *w);

// Installs the drag snap callback and its user pointer; null disables it.
void
comp_d3d11_window_set_snap_callback(struct comp_d3d11_window *w, comp_d3d11_window_snap_fn fn, void *user);

// The system devices whose keyboard-and-mouse devices the window drives;
// null stops driving them.
void
comp_d3d11_window_set_system_devices(struct comp_d3d11_window *w, struct kvb_system_devices *xsysd);

// The render thread calls this after each present (paint handshake).
void
comp_d3d11_window_signal_frame_presented(struct comp_d3d11_window *w);

// Paint handshake of the render thread: false at once outside a size-move;
// during one waits at most 50 ms for the window to ask for a frame and
// returns whether the size-move still goes on.
bool
comp_d3d11_window_wait_for_paint(struct comp_d3d11_window *w);

KVB_EXTERN_C_END
