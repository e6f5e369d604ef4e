// The debug GUI: a developer window, separate from the 3D output, that shows
// every tracked variable (u_var.h) live and lets the developer edit it. It
// runs on a thread of its own with an SDL2 window and an OpenGL context,
// drawn with Dear ImGui.
//
// Off unless KVB_DEBUG_GUI is set (or the creation record forces it). Until a
// GUI is started nothing of SDL2 or OpenGL is loaded: SDL2.dll is bound at run
// time by u_debug_gui_start and OpenGL is loaded by SDL's window.
#pragma once

#include "kvb_compiler.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kvb_system_devices;
struct u_debug_gui;

enum u_debug_gui_open
{
	U_DEBUG_GUI_OPEN_AUTO = 0, // KVB_DEBUG_GUI decides
	U_DEBUG_GUI_OPEN_ALWAYS = 1,
	U_DEBUG_GUI_OPEN_NEVER = 2,
};

struct u_debug_gui_create_info
{
	char window_title[256];
	uint32_t open; // enum u_debug_gui_open
};

// In automatic mode without KVB_DEBUG_GUI, and in "never" mode, returns 0 and
// leaves *out_debug_gui as it was (callers start it as NULL). Otherwise turns
// variable tracking on and makes the GUI state: 0, or -1 when memory is short.
int
u_debug_gui_create(const struct u_debug_gui_create_info *info, struct u_debug_gui **out_debug_gui);

// Loads SDL2, initialises it and starts the GUI thread once. Nothing for a
// NULL GUI. `unused` is not read. The system devices (may be NULL) receive
// the window's keyboard and mouse events when QWERTY_ENABLE is set.
void
u_debug_gui_start(struct u_debug_gui *debug_gui, void *unused, struct kvb_system_devices *xsysd);

// Stops the GUI thread (its window closes), frees the state and clears the
// pointer. Nothing for NULL. SDL itself is never shut down.
void
u_debug_gui_stop(struct u_debug_gui **debug_gui);

KVB_EXTERN_C_END
