// The record of the compositor-owned output window, for the window's own
// code, the service build's window extras (forwarding state, ring readers)
// and tests. Compositors use comp_d3d11_window.h only.
//
// Fields marked (atomic) are read and written with the __atomic builtins;
// everything else belongs to the window thread once the window is created.
#pragma once

#include "comp_d3d11_window.h"
#include "kvb_layout.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Private messages of the window.
#define HVN_WM_FOREGROUND (WM_USER + 100)
#define HVN_WM_POINTER_CAPTURE (WM_USER + 102)
#define HVN_WM_CLOSE_WINDOW (WM_APP + 1)

// Timer of the CTRL deferral of forwarded keys, and its period.
#define COMP_D3D11_WINDOW_DEFER_TIMER 3345
#define COMP_D3D11_WINDOW_DEFER_MS 150

// Extra information of the mouse input the window synthesises itself.
#define HVN_INJECTED_INPUT_TAG 0x48564E49u

#define COMP_D3D11_WINDOW_KEY_RING 64
#define COMP_D3D11_WINDOW_EVENT_RING 32
#define COMP_D3D11_WINDOW_MAX_CHORDS 32
#define COMP_D3D11_WINDOW_MAX_DEFERRED 4

// Modifier bits of events and chords.
#define COMP_D3D11_WINDOW_MOD_SHIFT 0x1
#define COMP_D3D11_WINDOW_MOD_CTRL 0x2
#define COMP_D3D11_WINDOW_MOD_ALT 0x4

enum comp_d3d11_window_event_kind
{
	COMP_D3D11_WINDOW_EVENT_BUTTON = 0, // code 1 left, 2 right, 3 middle
	COMP_D3D11_WINDOW_EVENT_KEY = 2,    // code = virtual key
	COMP_D3D11_WINDOW_EVENT_WHEEL = 3,  // value = signed wheel delta / 120
	COMP_D3D11_WINDOW_EVENT_MOVE = 4,   // code = buttons: bit 0 left, 1 right, 2 middle
};

// A key message kept for the forwarding target (32 bytes).
struct comp_d3d11_window_key
{
	uint32_t message;
	uint64_t wparam;
	uint64_t lparam;
	int32_t x; // -1
	int32_t y; // -1
};

// One input event (32 bytes).
struct comp_d3d11_window_event
{
	uint32_t kind; // enum comp_d3d11_window_event_kind
	uint32_t tick_ms;
	int32_t x; // client coordinates
	int32_t y;
	int32_t code;
	int32_t pressed;
	int32_t modifiers;
	float value;
};

struct comp_d3d11_window_chord
{
	int32_t vk;
	int32_t modifiers;
};

struct comp_d3d11_window_deferred
{
	UINT message;
	WPARAM wparam;
	LPARAM lparam;
};

// Whether the window may inject the button event of a press or release
// forwarded to target; null injects always.
typedef bool (*comp_d3d11_window_inject_guard_fn)(HWND target);

struct comp_d3d11_window
{
	HINSTANCE hinstance;
	HWND hwnd; // (atomic) published once the window exists

	uint32_t width; // requested
	uint32_t height;
	int32_t x;
	int32_t y;

	uint32_t client_width;  // (atomic)
	uint32_t client_height; // (atomic)
	int32_t fullscreen;      // (atomic)
	int32_t close_requested; // (atomic)

	int32_t release_count; // (atomic) the second release frees the record
	int32_t abandoned;     // (atomic) the creator stopped waiting for the window
	int32_t in_size_move;  // (atomic)

	SRWLOCK snap_lock; // guards snap_fn and snap_user
	comp_d3d11_window_snap_fn snap_fn;
	void *snap_user;

	RECT size_move_start_rect;

	bool popup_style; // popup without task-bar entry; false in the runtime
	bool start_hidden;

	HANDLE thread;
	DWORD thread_id;

	HANDLE ready_event;           // manual reset
	HANDLE give_up_event;         // manual reset: the creator stopped waiting
	HANDLE paint_request_event;   // auto reset
	HANDLE frame_presented_event; // auto reset

	struct kvb_system_devices *xsysd; // (atomic)
	bool qwerty_enabled;

	// Forwarding state; set only by the service build.
	HWND forward_hwnd;        // (atomic)
	int32_t forward_capture;  // (atomic) keys go to the key ring
	int32_t workspace_mode;   // (atomic) no ESC-to-close, no keyboard-and-mouse input
	int32_t fwd_x, fwd_y;     // (atomic) client coordinates of the forwarded region
	int32_t fwd_w, fwd_h;     // (atomic)
	int32_t workspace_drag;   // (atomic) mouse input is swallowed
	int32_t qwerty_allowed;   // (atomic)
	bool drag_inside;

	// Double-click state of forwarded button-downs.
	DWORD dbl_time_ms;
	int32_t dbl_x;
	int32_t dbl_y;
	int32_t dbl_button;
	HWND dbl_target;
	HWND last_down_target;

	void *close_notify;
	int32_t user_close; // (atomic)

	struct comp_d3d11_window_key key_ring[COMP_D3D11_WINDOW_KEY_RING];
	uint32_t key_head; // (atomic)
	uint32_t key_tail; // (atomic)

	struct comp_d3d11_window_event event_ring[COMP_D3D11_WINDOW_EVENT_RING];
	uint32_t event_head; // (atomic)
	uint32_t event_tail; // (atomic)

	int32_t pointer_capture; // (atomic)
	int32_t capture_button;  // (atomic) 1 left, 2 right, 3 middle

	HANDLE input_event; // (atomic) signalled after each event-ring entry when set

	int32_t foreground_request; // (atomic)

	struct comp_d3d11_window_chord chords[COMP_D3D11_WINDOW_MAX_CHORDS];
	int32_t chord_count; // (atomic) -1: the built-in defaults

	int32_t defer_ctrl; // (atomic) a registered chord uses CTRL
	bool deferring;
	bool ctrl_forwarded;
	struct comp_d3d11_window_deferred deferred[COMP_D3D11_WINDOW_MAX_DEFERRED];
	uint32_t deferred_count;
	int32_t swallow_vk[COMP_D3D11_WINDOW_MAX_DEFERRED];
	uint32_t swallow_count;

	comp_d3d11_window_inject_guard_fn inject_guard; // (atomic) set by the service build
};

// How long destroy waits for the window thread (default 30,000 ms); 0
// restores the default. Process-wide; for tests of a hung window thread.
void
comp_d3d11_window_set_destroy_wait_ms(uint32_t ms);

KVB_EXTERN_C_END

KVB_CHECK_SIZE(struct comp_d3d11_window_key, 32);
KVB_CHECK_SIZE(struct comp_d3d11_window_event, 32);
