// Modal dialogs of an application shown in the service's workspace. Its own
// window is hidden there, so dialogs it opens as children of that window are
// re-owned by a hidden, transparent, topmost owner window and kept topmost,
// and the service is told while at least one is open (so it can let the
// desktop show through). A second hook gives key events the service forwards
// into the application the modifier keys they carry, for that message only.
//
// Both hooks are thread-local: they run on the thread that created the
// session. One installation per process; a second workspace session only
// redirects the stored compositor and window.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct oxr_session;

// At most this many open dialogs are counted.
#define OXR_WORKSPACE_MODAL_MAX_TRACKED 16

// In the lParam of a key message the service forwarded: bit 28 marks it,
// bits 25, 26 and 27 carry Shift, Ctrl and Alt.
#define OXR_WORKSPACE_FORWARDED_BIT (1u << 28)
#define OXR_WORKSPACE_FORWARDED_SHIFT (1u << 25)
#define OXR_WORKSPACE_FORWARDED_CTRL (1u << 26)
#define OXR_WORKSPACE_FORWARDED_ALT (1u << 27)

// Installs the hooks for the session's application window (or, when they are
// installed, only redirects the stored compositor and window). The session's
// IPC compositor is told the modal state.
void
oxr_workspace_modal_win32_init(struct oxr_session *sess, void *window_handle);

// Removes the hooks and the owner window when this session installed them.
void
oxr_workspace_modal_win32_fini(struct oxr_session *sess);

// The hooks' view, for tests: the owner window (null when not installed) and
// the open-dialog depth.
void *
oxr_workspace_modal_win32_owner(void);

int32_t
oxr_workspace_modal_win32_depth(void);

KVB_EXTERN_C_END
