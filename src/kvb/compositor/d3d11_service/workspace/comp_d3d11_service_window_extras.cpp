// The service build's operations on the compositor output window
// (comp_d3d11_service_window_extras.h). Every field is one atomic store read
// by the window thread; the rings are single-producer single-consumer.
#include "comp_d3d11_service_window_extras.h"

#include "comp_d3d11_service_pipeline_rules.h"
#include "u_guard.h"
#include "u_logging.h"

namespace {

// Marks the output window while a workspace size/move drag is running: set with the value 1 when
// the drag starts, removed when it ends.
const wchar_t k_prop_in_size_move[] = L"HVN_InSizeMove";

template <typename T>
T
load(const T *p)
{
	// Acquire load that pairs with the release store below, so a reader that sees a value also
	// sees the writes made before it was stored.
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

template <typename T>
void
store(T *p, T v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// Copies up to n records oldest first; the record is copied after a full
// barrier, then the read index advances.
template <typename R, uint32_t N>
uint32_t
drain_ring(R (&ring)[N], uint32_t *head, uint32_t *tail, R *out, uint32_t n)
{
	// A null output copies nothing and leaves the read index where it was.
	if (out == nullptr) {
		return 0;
	}
	// The read index is loaded once and kept locally, while the write index is reread on every
	// pass so records added during the drain are still picked up.
	uint32_t t = load(tail);
	uint32_t copied = 0;
	while (copied < n) {
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (t == load(head)) {
			break;
		}
		out[copied++] = ring[t];
		// Wraps the read index: with N of 8, index 7 becomes 0.
		t = (t + 1) % N;
		// The read index is published after each copied record, not once at the end, so each slot
		// is released as soon as it has been read.
		__atomic_store_n(tail, t, __ATOMIC_SEQ_CST);
	}
	return copied;
}

HWND
window_of(comp_d3d11_window *w)
{
	return load(&w->hwnd);
}

} // namespace

extern "C" {

bool
comp_d3d11_service_window_inject_allowed(HWND target)
try {
	U_GUARD_TEST_POINT();
	// A null or destroyed target is never injected into.
	if (target == nullptr || !IsWindow(target)) {
		return false;
	}
	// Compares top-level windows, so a child control of the foreground window passes; when
	// GetAncestor gives null, the raw handle is compared instead.
	HWND target_root = GetAncestor(target, GA_ROOT);
	HWND fg = GetForegroundWindow();
	HWND fg_root = fg != nullptr ? GetAncestor(fg, GA_ROOT) : nullptr;
	return svc_rule_input_inject_allowed(target_root != nullptr ? target_root : target,
	                                     fg_root != nullptr ? fg_root : fg);
}
U_GUARD_CATCH(false)

void
comp_d3d11_window_set_workspace_mode(comp_d3d11_window *w, bool on)
{
	if (w != nullptr) {
		store(&w->workspace_mode, on ? 1 : 0);
	}
}

void
comp_d3d11_window_set_qwerty_target(comp_d3d11_window *w, bool on)
{
	if (w != nullptr) {
		store(&w->qwerty_allowed, on ? 1 : 0);
	}
}

void
comp_d3d11_window_set_display_processor(comp_d3d11_window *w, void *dp)
{
	if (w != nullptr) {
		store(&w->close_notify, dp);
	}
}

bool
comp_d3d11_window_take_close_request(comp_d3d11_window *w)
{
	if (w == nullptr) {
		return false;
	}
	// Reading and clearing in one exchange means a request raised between the two steps cannot be
	// lost, and of two racing callers only one gets true.
	return __atomic_exchange_n(&w->user_close, 0, __ATOMIC_ACQ_REL) != 0;
}

void
comp_d3d11_window_set_wakeup_event(comp_d3d11_window *w, HANDLE event)
{
	if (w != nullptr) {
		store(&w->input_event, event);
	}
}

void
comp_d3d11_window_set_input_forward(
    comp_d3d11_window *w, HWND target, int32_t x, int32_t y, int32_t width, int32_t height, bool captured)
try {
	U_GUARD_TEST_POINT();
	if (w == nullptr) {
		return;
	}
	// The guard is stored before the rectangle and the target, so a window thread that sees the
	// target also sees the guard.
	store(&w->inject_guard, &comp_d3d11_service_window_inject_allowed);
	store(&w->fwd_x, x);
	store(&w->fwd_y, y);
	store(&w->fwd_w, width);
	store(&w->fwd_h, height);
	store(&w->forward_capture, captured ? 1 : 0);
	store(&w->forward_hwnd, target);
	if (target != nullptr) {
		U_LOG_I("D3D11 window: input forwarding enabled → HWND=%p rect=(%d,%d,%d,%d) capture=%d", (void *)target, x,
		        y, width, height, captured ? 1 : 0);
	} else {
		U_LOG_I("D3D11 window: input forwarding disabled");
	}
}
U_GUARD_CATCH_VOID

void
comp_d3d11_window_set_in_size_move(comp_d3d11_window *w, bool on)
try {
	U_GUARD_TEST_POINT();
	if (w == nullptr) {
		return;
	}
	store(&w->workspace_drag, on ? 1 : 0);
	// When the window exists, ending the drag removes the property and returns; when it does not
	// exist, ending the drag returns a few lines below, so only a drag start goes on.
	HWND hwnd = window_of(w);
	if (hwnd != nullptr) {
		if (!on) {
			RemovePropW(hwnd, k_prop_in_size_move);
			return;
		}
		SetPropW(hwnd, k_prop_in_size_move, (HANDLE)(intptr_t)1);
	}
	if (!on) {
		return;
	}
	// A drag the target was following ends here.
	__atomic_store_n(&w->drag_inside, false, __ATOMIC_RELEASE);
	// At a drag start the forward target gets a left-button release with zero coordinates.
	HWND target = load(&w->forward_hwnd);
	if (target != nullptr) {
		PostMessageW(target, WM_LBUTTONUP, 0, 0);
	}
}
U_GUARD_CATCH_VOID

void
comp_d3d11_window_set_reserved_keys(comp_d3d11_window *w,
                                    const uint32_t *keys,
                                    const uint32_t *modifiers,
                                    uint32_t count)
try {
	U_GUARD_TEST_POINT();
	if (w == nullptr) {
		return;
	}
	// The count -1 means "built-in chords", which is kept apart from 0, the transient value used
	// while a new list is being written.
	if (count == 0 || keys == nullptr || modifiers == nullptr) {
		store(&w->defer_ctrl, 0);
		__atomic_store_n(&w->chord_count, -1, __ATOMIC_SEQ_CST);
		U_LOG_I("D3D11 window: reserved keys reset to built-in default");
		return;
	}
	// Clamps the list: a count of 40 keeps the first 32 pairs.
	const uint32_t n = count < COMP_D3D11_WINDOW_MAX_CHORDS ? count : COMP_D3D11_WINDOW_MAX_CHORDS;
	// Readers stop at the old count until the new one is published.
	__atomic_store_n(&w->chord_count, 0, __ATOMIC_SEQ_CST);
	int32_t ctrl = 0;
	for (uint32_t i = 0; i < n; i++) {
		__atomic_store_n(&w->chords[i].vk, (int32_t)keys[i], __ATOMIC_RELAXED);
		__atomic_store_n(&w->chords[i].modifiers, (int32_t)modifiers[i], __ATOMIC_RELAXED);
		// defer_ctrl becomes 1 when any kept chord has the Ctrl modifier, and it is published
		// before the count.
		if ((modifiers[i] & COMP_D3D11_WINDOW_MOD_CTRL) != 0) {
			ctrl = 1;
		}
	}
	store(&w->defer_ctrl, ctrl);
	// The full fence before the count makes the relaxed chord stores visible to a reader that sees
	// the new count.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&w->chord_count, (int32_t)n, __ATOMIC_SEQ_CST);
	U_LOG_I("D3D11 window: controller registered %u reserved key chord(s)", n);
}
U_GUARD_CATCH_VOID

void
comp_d3d11_window_post_pointer_capture(comp_d3d11_window *w, bool capture, int32_t button)
try {
	U_GUARD_TEST_POINT();
	if (w == nullptr) {
		return;
	}
	// The capture state is stored before the message is posted, so the window thread reads the new
	// values when it handles the message.
	store(&w->pointer_capture, capture ? 1 : 0);
	store(&w->capture_button, button);
	HWND hwnd = window_of(w);
	if (hwnd != nullptr) {
		PostMessageW(hwnd, HVN_WM_POINTER_CAPTURE, capture ? 1 : 0, 0);
	}
}
U_GUARD_CATCH_VOID

HWND
comp_d3d11_window_get_press_target(comp_d3d11_window *w)
{
	return w != nullptr ? load(&w->last_down_target) : nullptr;
}

uint32_t
comp_d3d11_window_drain_workspace_events(comp_d3d11_window *w, comp_d3d11_window_event *out, uint32_t n)
{
	return w != nullptr ? drain_ring(w->event_ring, &w->event_head, &w->event_tail, out, n) : 0;
}

uint32_t
comp_d3d11_window_drain_inject_queue(comp_d3d11_window *w, comp_d3d11_window_key *out, uint32_t n)
{
	return w != nullptr ? drain_ring(w->key_ring, &w->key_head, &w->key_tail, out, n) : 0;
}

void
comp_d3d11_window_set_title(comp_d3d11_window *w, const char *text)
try {
	U_GUARD_TEST_POINT();
	// A null or empty title is ignored, so this call never clears the title.
	if (w == nullptr || text == nullptr || text[0] == '\0') {
		return;
	}
	HWND hwnd = window_of(w);
	if (hwnd == nullptr) {
		return;
	}
	DWORD_PTR result = 0;
	// The send gives up after 1 s, or at once for a hung window, so the caller is never blocked
	// for long; the result is not checked.
	SendMessageTimeoutA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 1000, &result);
}
U_GUARD_CATCH_VOID

void
comp_d3d11_window_show(comp_d3d11_window *w, bool show)
try {
	U_GUARD_TEST_POINT();
	HWND hwnd = w != nullptr ? window_of(w) : nullptr;
	if (hwnd == nullptr) {
		return;
	}
	if (!show) {
		ShowWindowAsync(hwnd, SW_HIDE);
		return;
	}
	// A minimized window is restored first; the position call then shows it without moving,
	// resizing or waiting on the window's thread.
	if (IsIconic(hwnd)) {
		ShowWindowAsync(hwnd, SW_RESTORE);
	}
	SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
	             SWP_ASYNCWINDOWPOS | SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
}
U_GUARD_CATCH_VOID

void
comp_d3d11_window_minimize(comp_d3d11_window *w)
try {
	U_GUARD_TEST_POINT();
	HWND hwnd = w != nullptr ? window_of(w) : nullptr;
	// A window that is already minimized is left alone.
	if (hwnd != nullptr && !IsIconic(hwnd)) {
		ShowWindowAsync(hwnd, SW_MINIMIZE);
	}
}
U_GUARD_CATCH_VOID

} // extern "C"
