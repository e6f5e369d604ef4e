// The SDL front end of the keyboard-and-mouse devices: turns the events of
// the debug GUI's window into actions of the simulated head and controllers.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"

#include <stdbool.h>
#include <stddef.h>

KVB_EXTERN_C_BEGIN

union SDL_Event;

// What the front end asks of SDL besides the event. The real table calls
// SDL2 (bound at run time by the debug GUI); tests install a scripted one.
struct qwerty_sdl_platform
{
	// Relative mouse mode on or off (right-button look).
	void (*set_relative_mouse)(bool on);
	// True when a SHIFT key is in the current modifier state.
	bool (*shift_held)(void);
};

// Installs a platform table; null restores the SDL one. Process-wide.
void
qwerty_sdl_set_platform(const struct qwerty_sdl_platform *platform);

// Processes one SDL event for the qwerty devices in the list.
void
qwerty_process_event(kvb_device **xdevs, size_t xdev_count, const union SDL_Event *event);

KVB_EXTERN_C_END
