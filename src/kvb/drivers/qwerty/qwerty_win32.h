// The Win32 front end of the keyboard-and-mouse devices: turns the messages
// of the compositor's output window into actions of the simulated head and
// controllers.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The window-system state the front end reads besides the message itself.
// The real table reads Windows; tests install a scripted one.
struct qwerty_win32_platform
{
	// True when the virtual key is down right now (GetAsyncKeyState).
	bool (*key_down)(int virtual_key);
	// The cursor in screen coordinates; false when unknown.
	bool (*cursor_pos)(int32_t *out_x, int32_t *out_y);
	// Captures the mouse for the active window (right-button look).
	void (*capture_mouse)(void);
	// Releases the mouse capture.
	void (*release_mouse)(void);
	// The extra information of the message being processed (traces only).
	uint64_t (*message_extra)(void);
};

// Installs a platform table; null restores the Windows one. Process-wide.
void
qwerty_win32_set_platform(const struct qwerty_win32_platform *platform);

// Processes one window message for the qwerty devices in the list. handled
// (optional) is cleared on entry and set for every message consumed.
void
qwerty_process_win32(kvb_device **xdevs,
                     size_t xdev_count,
                     uint32_t message,
                     uint64_t wparam,
                     int64_t lparam,
                     bool *out_handled);

KVB_EXTERN_C_END
