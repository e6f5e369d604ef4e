// The compositor-owned output window: its own thread and message loop,
// borderless fullscreen, the paint handshake of a drag, input to the
// keyboard-and-mouse devices, the event and key rings, and forwarding of
// input to another window (whose state only the service build sets).
#include "comp_d3d11_window_internal.h"

#include "kvb_system.h"
#include "qwerty.h"
#include "qwerty_device.h"
#include "qwerty_win32.h"
#include "u_debug.h"
#include "u_logging.h"
#include "u_win_window.h"

#include <windows.h>

#include <exception>
#include <stdlib.h>
#include <string.h>

// A normal (non-popup) window starts in borderless fullscreen unless this environment option is
// set.
DEBUG_GET_ONCE_BOOL_OPTION(start_windowed, "KVB_COMPOSITOR_START_WINDOWED", false)

namespace {

const wchar_t k_class_name[] = L"HalvornD3D11";
const wchar_t k_title[] = L"Halvorn \u2014 D3D11 Native Compositor";
const wchar_t k_prop_window[] = L"HalvornD3D11Window";
// Set on the window only while a move or resize drag is in progress, so that the state can be read
// through GetPropW.
const wchar_t k_prop_in_size_move[] = L"HVN_InSizeMove";
// When this property is on the window and a bridge relay is active, qwerty_may_process keeps
// window input away from the devices.
const wchar_t k_prop_bridge_client[] = L"HVN_BridgeClientActive";

// The creator waits at most this long for the window thread to report, whether it succeeded or
// failed.
constexpr DWORD k_ready_wait_ms = 10000;
constexpr DWORD k_failed_thread_wait_ms = 5000;
constexpr DWORD k_default_destroy_wait_ms = 30000;
// During a drag, each WM_PAINT waits at most this long for a presented frame, so a stalled
// renderer slows the drag without freezing it.
constexpr DWORD k_paint_wait_ms = 100;
constexpr DWORD k_wait_for_paint_ms = 50;

// 0 means comp_d3d11_window_destroy uses k_default_destroy_wait_ms.
uint32_t g_destroy_wait_ms;

// The window rectangle before borderless fullscreen (one per process).
RECT g_windowed_rect;
bool g_windowed_rect_known;

// Becomes 1 on the first snap correction, so that only one is ever logged per process.
int32_t g_snap_logged;

// The window class is the process's: registered by the first window thread
// that needs it and unregistered when the last window using it is gone.
// Each thread registering and unregistering on its own let one thread's
// unregistration land between another's "already registered" and its
// CreateWindowExW, whose window then could not be made.
SRWLOCK g_class_lock = SRWLOCK_INIT;
uint32_t g_class_users;

LRESULT CALLBACK
wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Only the first user registers the class. Every success counts one user and a failure counts
// none, so class_release must be called only after a success. A class that is already registered
// is still counted and reused.
bool
class_acquire(HINSTANCE hinstance)
{
	AcquireSRWLockExclusive(&g_class_lock);
	bool ok = true;
	if (g_class_users == 0) {
		WNDCLASSEXW wc;
		memset(&wc, 0, sizeof(wc));
		wc.cbSize = sizeof(wc);
		wc.style = CS_HREDRAW | CS_VREDRAW;
		wc.lpfnWndProc = wnd_proc;
		wc.hInstance = hinstance;
		wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_ARROW);
		wc.hbrBackground = (HBRUSH)(intptr_t)(COLOR_WINDOW + 1);
		wc.lpszClassName = k_class_name;
		if (RegisterClassExW(&wc) == 0) {
			const DWORD err = GetLastError();
			if (err == ERROR_CLASS_ALREADY_EXISTS) {
				U_LOG_W("D3D11 window thread: Window class already registered, reusing");
			} else {
				U_LOG_E("D3D11 window thread: RegisterClassExW failed with error %lu", (unsigned long)err);
				ok = false;
			}
		}
	}
	if (ok) {
		g_class_users++;
	}
	ReleaseSRWLockExclusive(&g_class_lock);
	return ok;
}

void
class_release(HINSTANCE hinstance)
{
	AcquireSRWLockExclusive(&g_class_lock);
	// The count is checked before the decrement so that an unmatched release cannot wrap it around
	// and unregister early.
	if (g_class_users > 0 && --g_class_users == 0) {
		UnregisterClassW(k_class_name, hinstance);
	}
	ReleaseSRWLockExclusive(&g_class_lock);
}

template <typename T>
T
load(const T *p)
{
	// Acquire loads pair with the release stores below, so a reader that sees a stored value also
	// sees the writes made before that store.
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

template <typename T>
void
store(T *p, T v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

/*
 *
 * Lifetime.
 *
 */

void
window_release(comp_d3d11_window *w)
{
	// The creator and the window thread each hold one reference and each calls this once, starting
	// from 0 after calloc. Only the second call closes the handles and frees the record, so
	// whichever side ends last cleans up.
	if (__atomic_add_fetch(&w->release_count, 1, __ATOMIC_ACQ_REL) != 2) {
		return;
	}
	if (w->thread != NULL) {
		CloseHandle(w->thread);
	}
	if (w->ready_event != NULL) {
		CloseHandle(w->ready_event);
	}
	if (w->give_up_event != NULL) {
		CloseHandle(w->give_up_event);
	}
	if (w->paint_request_event != NULL) {
		CloseHandle(w->paint_request_event);
	}
	if (w->frame_presented_event != NULL) {
		CloseHandle(w->frame_presented_event);
	}
	free(w);
}

/*
 *
 * Helpers.
 *
 */

bool
async_down(int vk)
{
	// The high bit reports the key as it is now, not as it was when the message was queued.
	return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

int32_t
current_modifiers(void)
{
	int32_t m = 0;
	if (async_down(VK_SHIFT)) {
		m |= COMP_D3D11_WINDOW_MOD_SHIFT;
	}
	if (async_down(VK_CONTROL)) {
		m |= COMP_D3D11_WINDOW_MOD_CTRL;
	}
	if (async_down(VK_MENU)) {
		m |= COMP_D3D11_WINDOW_MOD_ALT;
	}
	return m;
}

// For each modifier held now, a bit is set in the lparam of a forwarded key, and bit 28 is always
// set; other bits are kept.
LPARAM
with_modifier_bits(LPARAM lparam)
{
	const int32_t m = current_modifiers();
	uint64_t l = (uint64_t)lparam;
	if ((m & COMP_D3D11_WINDOW_MOD_SHIFT) != 0) {
		l |= 1ull << 25;
	}
	if ((m & COMP_D3D11_WINDOW_MOD_CTRL) != 0) {
		l |= 1ull << 26;
	}
	if ((m & COMP_D3D11_WINDOW_MOD_ALT) != 0) {
		l |= 1ull << 27;
	}
	l |= 1ull << 28;
	return (LPARAM)l;
}

void
push_event(comp_d3d11_window *w, uint32_t kind, int32_t x, int32_t y, int32_t code, int32_t pressed, float value)
{
	// Only this thread moves the head and only the reader moves the tail. One slot always stays
	// empty to tell full from empty, so a ring of 8 holds at most 7 entries.
	const uint32_t head = __atomic_load_n(&w->event_head, __ATOMIC_RELAXED);
	const uint32_t next = (head + 1) % COMP_D3D11_WINDOW_EVENT_RING;
	if (next == __atomic_load_n(&w->event_tail, __ATOMIC_ACQUIRE)) {
		return; // full: the new entry is dropped
	}
	comp_d3d11_window_event *e = &w->event_ring[head];
	e->kind = kind;
	e->tick_ms = (uint32_t)GetTickCount();
	e->x = x;
	e->y = y;
	e->code = code;
	e->pressed = pressed;
	e->modifiers = current_modifiers();
	e->value = value;
	// The head is published after the entry is written, so a reader that sees the new head also
	// sees the whole entry.
	__atomic_store_n(&w->event_head, next, __ATOMIC_SEQ_CST);
	// input_event may be set from another thread, hence the atomic load; null means nobody is
	// waiting to be woken.
	HANDLE ev = load(&w->input_event);
	if (ev != NULL) {
		SetEvent(ev);
	}
}

void
push_key(comp_d3d11_window *w, UINT msg, WPARAM wparam, LPARAM lparam)
{
	const uint32_t head = __atomic_load_n(&w->key_head, __ATOMIC_RELAXED);
	const uint32_t next = (head + 1) % COMP_D3D11_WINDOW_KEY_RING;
	if (next == __atomic_load_n(&w->key_tail, __ATOMIC_ACQUIRE)) {
		return;
	}
	comp_d3d11_window_key *k = &w->key_ring[head];
	k->message = msg;
	k->wparam = (uint64_t)wparam;
	k->lparam = (uint64_t)lparam;
	// Key entries carry no pointer position, so -1 marks both coordinates as absent.
	k->x = -1;
	k->y = -1;
	__atomic_store_n(&w->key_head, next, __ATOMIC_SEQ_CST);
}

// Whether the window's input may drive the keyboard-and-mouse devices.
bool
qwerty_may_process(comp_d3d11_window *w)
{
	// Window input drives the devices only when it is enabled and allowed, the devices are set,
	// and workspace mode is off. It is also kept from them while a bridge relay is active and the
	// bridge-client property is on this window.
	if (!w->qwerty_enabled || load(&w->xsysd) == NULL || load(&w->qwerty_allowed) == 0 ||
	    load(&w->workspace_mode) != 0) {
		return false;
	}
	return !(qwerty_get_bridge_relay_active() && GetPropW(w->hwnd, k_prop_bridge_client) != NULL);
}

void
to_qwerty(comp_d3d11_window *w, UINT msg, WPARAM wparam, LPARAM lparam)
{
	if (!qwerty_may_process(w)) {
		return;
	}
	kvb_system_devices *xsysd = load(&w->xsysd);
	qwerty_process_win32(xsysd->xdevs, (size_t)xsysd->xdev_count, msg, (uint64_t)wparam, (int64_t)lparam, NULL);
}

/*
 *
 * Borderless fullscreen.
 *
 */

// show: also shows the window (not for a window that starts hidden).
void
enter_fullscreen(HWND hwnd, bool show)
{
	// The rectangle is saved before the style changes so that leave_fullscreen can restore it. It
	// is one per process, so the last window to enter fullscreen decides what is restored.
	RECT r;
	if (GetWindowRect(hwnd, &r)) {
		g_windowed_rect = r;
		g_windowed_rect_known = true;
	}
	LONG style = GetWindowLongW(hwnd, GWL_STYLE);
	style &= ~(LONG)(WS_CAPTION | WS_THICKFRAME | WS_MAXIMIZEBOX);
	style |= WS_SYSMENU | WS_MINIMIZEBOX;
	SetWindowLongW(hwnd, GWL_STYLE, style);

	// MONITOR_DEFAULTTONULL gives null for a window that is on no monitor; the monitor at (0,0),
	// or else the primary one, is used instead.
	HMONITOR mon = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONULL);
	if (mon == NULL) {
		const POINT origin = {0, 0};
		mon = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
	}
	MONITORINFO mi;
	mi.cbSize = sizeof(mi);
	// When monitor info cannot be read, the style has already changed but size and position have
	// not.
	if (!GetMonitorInfoW(mon, &mi)) {
		return;
	}
	const RECT m = mi.rcMonitor;
	SetWindowPos(hwnd, NULL, m.left, m.top, m.right - m.left, m.bottom - m.top,
	             SWP_FRAMECHANGED | SWP_NOOWNERZORDER | (show ? SWP_SHOWWINDOW : 0));
}

void
leave_fullscreen(HWND hwnd)
{
	LONG style = GetWindowLongW(hwnd, GWL_STYLE);
	// Adds all the overlapped-window style bits back and removes none.
	SetWindowLongW(hwnd, GWL_STYLE, style | (LONG)WS_OVERLAPPEDWINDOW);
	if (g_windowed_rect_known) {
		const RECT r = g_windowed_rect;
		SetWindowPos(hwnd, HWND_NOTOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_FRAMECHANGED);
	} else {
		// With no saved rectangle, only the frame is recalculated, and size and position stay as
		// they are.
		SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE);
	}
}

/*
 *
 * Keyboard.
 *
 */

bool
is_ctrl_key(WPARAM vk)
{
	return vk == VK_CONTROL || vk == VK_LCONTROL || vk == VK_RCONTROL;
}

bool
is_shift_or_alt_key(WPARAM vk)
{
	return vk == VK_SHIFT || vk == VK_MENU || vk == VK_LSHIFT || vk == VK_RSHIFT || vk == VK_LMENU ||
	       vk == VK_RMENU;
}

bool
is_reserved_chord(comp_d3d11_window *w, WPARAM vk)
{
	// A count below 0 (set at creation) selects the built-in set: Tab without Shift, Escape,
	// Delete, VK_OEM_4 and VK_OEM_6. Otherwise a configured chord matches only when the held
	// modifiers are exactly its own, so a Ctrl+Shift chord does not match while only Ctrl is held.
	const int32_t count = load(&w->chord_count);
	if (count < 0) {
		if (vk == VK_TAB) {
			return (GetKeyState(VK_SHIFT) & 0x8000) == 0;
		}
		return vk == VK_ESCAPE || vk == VK_DELETE || vk == VK_OEM_4 || vk == VK_OEM_6;
	}
	const int32_t mods = current_modifiers();
	for (int32_t i = 0; i < count && i < COMP_D3D11_WINDOW_MAX_CHORDS; i++) {
		if ((WPARAM)w->chords[i].vk == vk && w->chords[i].modifiers == mods) {
			return true;
		}
	}
	return false;
}

// The deferred keys are dropped without being sent anywhere.
void
end_deferral(comp_d3d11_window *w)
{
	KillTimer(w->hwnd, COMP_D3D11_WINDOW_DEFER_TIMER);
	w->deferring = false;
	w->deferred_count = 0;
}

// The deferred keys are replayed in order, with the modifiers held now, either into the key ring
// under capture or posted to the target. ctrl_forwarded then lets repeated Ctrl downs pass
// straight through until Ctrl is released.
void
flush_deferral(comp_d3d11_window *w)
{
	HWND target = load(&w->forward_hwnd);
	const bool capture = load(&w->forward_capture) != 0;
	for (uint32_t i = 0; i < w->deferred_count; i++) {
		const comp_d3d11_window_deferred &d = w->deferred[i];
		const LPARAM l = with_modifier_bits(d.lparam);
		if (capture) {
			push_key(w, d.message, d.wparam, l);
		} else if (target != NULL) {
			PostMessageW(target, d.message, d.wparam, l);
		}
	}
	w->deferred_count = 0;
	w->deferring = false;
	w->ctrl_forwarded = true;
	KillTimer(w->hwnd, COMP_D3D11_WINDOW_DEFER_TIMER);
}

// ctrl_forwarded and the swallow list are cleared too, because the key-ups they wait for may
// arrive at another window and would leave the state stuck.
void
stop_deferral_on_focus_loss(comp_d3d11_window *w)
{
	KillTimer(w->hwnd, COMP_D3D11_WINDOW_DEFER_TIMER);
	w->deferring = false;
	w->ctrl_forwarded = false;
	w->deferred_count = 0;
	w->swallow_count = 0;
}

void
defer_key(comp_d3d11_window *w, UINT msg, WPARAM wparam, LPARAM lparam)
{
	// There is no bound check here; each caller first checks deferred_count against
	// COMP_D3D11_WINDOW_MAX_DEFERRED.
	comp_d3d11_window_deferred &d = w->deferred[w->deferred_count++];
	d.message = msg;
	d.wparam = wparam;
	d.lparam = lparam;
}

// Keyboard routing after the event-ring entry.
void
route_key(comp_d3d11_window *w, UINT msg, WPARAM wparam, LPARAM lparam)
{
	// During a workspace drag, keys go only into the event ring, which the caller has already
	// filled.
	if (load(&w->workspace_drag) != 0) {
		return;
	}
	HWND target = load(&w->forward_hwnd);
	const bool is_char = msg == WM_CHAR || msg == WM_SYSCHAR;
	const bool down = msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN;
	const bool up = msg == WM_KEYUP || msg == WM_SYSKEYUP;

	// Without a forward target, an Escape key-down closes the window outside workspace mode; every
	// other key goes only to the devices.
	if (target == NULL) {
		if (msg == WM_KEYDOWN && wparam == VK_ESCAPE && load(&w->workspace_mode) == 0) {
			U_LOG_W("D3D11 window: ESC pressed \u2014 closing (non-workspace mode)");
			PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
			return;
		}
		to_qwerty(w, msg, wparam, lparam);
		return;
	}

	// Character messages never reach the devices; only key downs and ups do.
	if (!is_char) {
		to_qwerty(w, msg, wparam, lparam);
	}

	// A Ctrl down is held back. If the next key makes a reserved chord, the held keys are never
	// forwarded and their ups are swallowed. Any other key, or the timer, flushes them to the
	// target first.
	if (load(&w->defer_ctrl) != 0 && !is_char) {
		if (up) {
			// A key-up whose down was withheld is swallowed once, and its entry is removed by
			// moving the last entry into its place.
			for (uint32_t i = 0; i < w->swallow_count; i++) {
				if ((WPARAM)w->swallow_vk[i] == wparam) {
					w->swallow_vk[i] = w->swallow_vk[--w->swallow_count];
					return;
				}
			}
			// A Ctrl up flushes any held keys and re-arms the deferral for the next press; the up
			// itself then goes on below and is forwarded.
			if (is_ctrl_key(wparam)) {
				if (w->deferring) {
					flush_deferral(w);
				}
				w->ctrl_forwarded = false;
			}
		} else if (down && is_ctrl_key(wparam)) {
			// Repeated Ctrl downs during a deferral are dropped, so only the first one is held.
			if (!w->ctrl_forwarded) {
				if (w->deferring) {
					return;
				}
				// With the deferred list full, the Ctrl down is not held and is forwarded at once
				// below.
				if (w->deferred_count < COMP_D3D11_WINDOW_MAX_DEFERRED) {
					defer_key(w, msg, wparam, lparam);
					w->deferring = true;
					SetTimer(w->hwnd, COMP_D3D11_WINDOW_DEFER_TIMER, COMP_D3D11_WINDOW_DEFER_MS, NULL);
					return;
				}
			}
		} else if (down && w->deferring) {
			// Shift and Alt join the held keys, so that a chord such as Ctrl+Shift+key can still
			// be recognised as reserved; a full list is flushed instead.
			if (is_shift_or_alt_key(wparam)) {
				if (w->deferred_count < COMP_D3D11_WINDOW_MAX_DEFERRED) {
					defer_key(w, msg, wparam, lparam);
					return;
				}
				flush_deferral(w);
			} else if (is_reserved_chord(w, wparam)) {
				// Every held key has its later key-up swallowed. The reserved key itself is
				// stopped by the check below.
				for (uint32_t i = 0; i < w->deferred_count; i++) {
					if (w->swallow_count < COMP_D3D11_WINDOW_MAX_DEFERRED) {
						w->swallow_vk[w->swallow_count++] = (int32_t)w->deferred[i].wparam;
					}
				}
				end_deferral(w);
			} else {
				flush_deferral(w);
			}
		}
	}

	// Reserved chord keys never leave this window; they have already gone into the event ring.
	if (!is_char && is_reserved_chord(w, wparam)) {
		return;
	}
	const LPARAM l = with_modifier_bits(lparam);
	// Under forward capture, keys stay in the key ring for the reader instead of being posted to
	// the target.
	if (load(&w->forward_capture) != 0) {
		push_key(w, msg, wparam, l);
	} else {
		PostMessageW(target, msg, wparam, l);
	}
}

/*
 *
 * Mouse.
 *
 */

int32_t
button_of(UINT msg)
{
	// Button codes are 1 for left, 2 for right, 3 for middle and 0 for anything else; events and
	// capture_button use the same numbering.
	switch (msg) {
	case WM_LBUTTONDOWN:
	case WM_LBUTTONUP: return 1;
	case WM_RBUTTONDOWN:
	case WM_RBUTTONUP: return 2;
	case WM_MBUTTONDOWN:
	case WM_MBUTTONUP: return 3;
	default: return 0;
	}
}

bool
is_button_down(UINT msg)
{
	return msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_MBUTTONDOWN;
}

WPARAM
mk_of_button(int32_t button)
{
	return button == 1 ? MK_LBUTTON : button == 2 ? MK_RBUTTON : button == 3 ? MK_MBUTTON : 0;
}

UINT
dblclk_of(UINT msg)
{
	// Any message other than a left or right down maps to the middle double click; it is called
	// only for button downs.
	return msg == WM_LBUTTONDOWN ? WM_LBUTTONDBLCLK : msg == WM_RBUTTONDOWN ? WM_RBUTTONDBLCLK : WM_MBUTTONDBLCLK;
}

void
inject_button(comp_d3d11_window *w, HWND target, UINT msg)
{
	// An optional guard may refuse the injection for this target.
	const comp_d3d11_window_inject_guard_fn guard = load(&w->inject_guard);
	if (guard != NULL && !guard(target)) {
		return;
	}
	DWORD flags = 0;
	switch (msg) {
	case WM_LBUTTONDOWN: flags = MOUSEEVENTF_LEFTDOWN; break;
	case WM_LBUTTONUP: flags = MOUSEEVENTF_LEFTUP; break;
	case WM_RBUTTONDOWN: flags = MOUSEEVENTF_RIGHTDOWN; break;
	case WM_RBUTTONUP: flags = MOUSEEVENTF_RIGHTUP; break;
	case WM_MBUTTONDOWN: flags = MOUSEEVENTF_MIDDLEDOWN; break;
	case WM_MBUTTONUP: flags = MOUSEEVENTF_MIDDLEUP; break;
	default: return;
	}
	INPUT in;
	memset(&in, 0, sizeof(in));
	in.type = INPUT_MOUSE;
	in.mi.dwFlags = flags;
	// The tag lets carries_injected_tag recognise the click when it comes back to this window, so
	// route_mouse hands it to DefWindowProcW instead of forwarding it again.
	in.mi.dwExtraInfo = HVN_INJECTED_INPUT_TAG;
	SendInput(1, &in, sizeof(in));
}

void
forward_mouse(comp_d3d11_window *w, HWND target, UINT msg, WPARAM wparam, int32_t x, int32_t y)
{
	const int32_t fx = load(&w->fwd_x), fy = load(&w->fwd_y);
	const int32_t fw = load(&w->fwd_w), fh = load(&w->fwd_h);
	const int32_t button = button_of(msg);
	const bool down = is_button_down(msg);
	const bool up = button != 0 && !down;

	// Half-open: a point at x = fx + fw is outside the forward rectangle.
	const bool inside = x >= fx && y >= fy && x < fx + fw && y < fy + fh;
	const bool drag_was_inside = w->drag_inside;
	if (down) {
		w->drag_inside = inside;
	} else if (up) {
		w->drag_inside = false;
	}

	const bool capture = load(&w->pointer_capture) != 0;
	const int32_t cap_button = load(&w->capture_button);
	// In pointer capture, moves made while the captured button is held go only into the event
	// ring.
	const bool captured_held = capture && (wparam & mk_of_button(cap_button)) != 0;
	if (msg == WM_MOUSEMOVE && captured_held) {
		return;
	}
	const bool any_held = (wparam & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) != 0;
	const bool captured_own = capture && button != 0 && button == cap_button;
	// The release of a drag that began inside is forwarded wherever it lands,
	// so that the target never keeps a button down.
	const bool forward = inside || (any_held && w->drag_inside) || captured_own || (up && drag_was_inside);
	if (!forward) {
		return;
	}

	// The position is made relative to the forward rectangle and scaled when the target's client
	// size differs. For example, with a rectangle 960 wide and a target 1920 wide, 100 becomes
	// 200. The product is 64-bit, and route_mouse guarantees fw and fh are at least 1.
	int32_t mx = x - fx, my = y - fy;
	RECT tc;
	if (GetClientRect(target, &tc)) {
		const int32_t tw = tc.right - tc.left, th = tc.bottom - tc.top;
		if (tw > 0 && th > 0 && (tw != fw || th != fh)) {
			mx = (int32_t)((int64_t)mx * tw / fw);
			my = (int32_t)((int64_t)my * th / fh);
		}
	}

	UINT out_msg = msg;
	if (down) {
		const DWORD now = GetTickCount();
		const int32_t half_w = GetSystemMetrics(SM_CXDOUBLECLK) / 2;
		const int32_t half_h = GetSystemMetrics(SM_CYDOUBLECLK) / 2;
		// Double clicks are made here. A second down of the same button on the same target, within
		// the double-click time and half the double-click rectangle each way, becomes the
		// double-click message. The record is then cleared, so a third click starts a new pair.
		const bool same = w->dbl_target == target && w->dbl_button == button &&
		                  now - w->dbl_time_ms <= GetDoubleClickTime() && abs(mx - w->dbl_x) <= half_w &&
		                  abs(my - w->dbl_y) <= half_h;
		// Only targets whose class has CS_DBLCLKS are sent double-click messages.
		const bool has_dblclks = (GetClassLongPtrW(target, GCL_STYLE) & CS_DBLCLKS) != 0;
		if (same && has_dblclks) {
			out_msg = dblclk_of(msg);
			w->dbl_target = NULL;
			w->dbl_button = 0;
			w->dbl_time_ms = 0;
		} else {
			w->dbl_time_ms = now;
			w->dbl_x = mx;
			w->dbl_y = my;
			w->dbl_target = target;
			w->dbl_button = button;
		}
	}
	// The int16 casts keep negative coordinates intact inside the low and high words.
	PostMessageW(target, out_msg, wparam, MAKELPARAM((WORD)(int16_t)mx, (WORD)(int16_t)my));
	if (down) {
		w->last_down_target = target;
	}
	if (button != 0) {
		// Button changes are also sent as system input after the post, subject to the guard.
		inject_button(w, target, msg);
	}
}

// Whether the message being handled is mouse input the window injected
// itself. The extra information belongs to messages taken from the queue; a
// message sent by another thread never carries it.
bool
carries_injected_tag(void)
{
	// A message sent from another thread is never treated as tagged, even when stale extra
	// information would match.
	if (InSendMessageEx(NULL) != ISMEX_NOSEND) {
		return false;
	}
	return (uint64_t)GetMessageExtraInfo() == HVN_INJECTED_INPUT_TAG;
}

LRESULT
route_mouse(comp_d3d11_window *w, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
	// Signed 16-bit coordinates keep negative positions. For a wheel message they are screen
	// coordinates, which is why the wheel paths below call ScreenToClient.
	const int32_t x = (int16_t)LOWORD(lparam);
	const int32_t y = (int16_t)HIWORD(lparam);
	const bool tagged = carries_injected_tag();
	const bool wheel = msg == WM_MOUSEWHEEL;
	const int32_t button = button_of(msg);

	// Only real input enters the event ring. Moves enter it only under pointer capture, with held
	// buttons as a mask of 1, 2 and 4.
	if (!tagged) {
		if (msg == WM_MOUSEMOVE) {
			if (load(&w->pointer_capture) != 0) {
				int32_t code = 0;
				code |= (wparam & MK_LBUTTON) != 0 ? 1 : 0;
				code |= (wparam & MK_RBUTTON) != 0 ? 2 : 0;
				code |= (wparam & MK_MBUTTON) != 0 ? 4 : 0;
				push_event(w, COMP_D3D11_WINDOW_EVENT_MOVE, x, y, code, 0, 0.0f);
			}
		} else if (button != 0) {
			push_event(w, COMP_D3D11_WINDOW_EVENT_BUTTON, x, y, button, is_button_down(msg) ? 1 : 0, 0.0f);
			if (is_button_down(msg)) {
				// A real down clears last_down_target, and forward_mouse sets it again if it
				// forwards the down.
				w->last_down_target = NULL;
			}
		}
	}

	// During a workspace drag, all mouse input is consumed here; only a real wheel turn is
	// recorded.
	if (load(&w->workspace_drag) != 0) {
		if (wheel && !tagged) {
			POINT p = {x, y};
			ScreenToClient(hwnd, &p);
			push_event(w, COMP_D3D11_WINDOW_EVENT_WHEEL, p.x, p.y, 0, 0,
			           (float)(int16_t)HIWORD(wparam) / (float)WHEEL_DELTA);
		}
		return 0;
	}
	if (tagged) {
		// Injected input goes to the default procedure and is never forwarded, so a click cannot
		// loop back and forth.
		return DefWindowProcW(hwnd, msg, wparam, lparam);
	}

	HWND target = load(&w->forward_hwnd);
	if (target == NULL) {
		to_qwerty(w, msg, wparam, lparam);
		return 0;
	}

	if (!wheel) {
		if (load(&w->forward_capture) != 0) {
			return 0;
		}
		// With an empty forward rectangle, messages are posted unchanged, without mapping or
		// double-click handling.
		if (load(&w->fwd_w) < 1 || load(&w->fwd_h) < 1) {
			PostMessageW(target, msg, wparam, lparam);
			return 0;
		}
		forward_mouse(w, target, msg, wparam, x, y);
		return 0;
	}

	POINT p = {x, y};
	ScreenToClient(hwnd, &p);
	const int32_t fx = load(&w->fwd_x), fy = load(&w->fwd_y);
	const bool inside = p.x >= fx && p.y >= fy && p.x < fx + load(&w->fwd_w) && p.y < fy + load(&w->fwd_h);
	// The wheel goes to the target only over the rectangle, outside capture, and with Ctrl and
	// Shift up. Otherwise it goes into the ring in notches: a delta of 120 gives 1.0, and -240
	// gives -2.0.
	if (inside && load(&w->forward_capture) == 0 && !async_down(VK_CONTROL) && !async_down(VK_SHIFT)) {
		PostMessageW(target, msg, wparam, lparam);
	} else {
		push_event(w, COMP_D3D11_WINDOW_EVENT_WHEEL, p.x, p.y, 0, 0,
		           (float)(int16_t)HIWORD(wparam) / (float)WHEEL_DELTA);
	}
	return 0;
}

/*
 *
 * Window procedure.
 *
 */

LRESULT
wnd_proc_inner(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
	// Messages sent during window creation arrive before the record is attached, so they find null
	// and get default handling.
	comp_d3d11_window *w = (comp_d3d11_window *)GetWindowLongPtrW(hwnd, GWLP_USERDATA);
	if (w == NULL) {
		return DefWindowProcW(hwnd, msg, wparam, lparam);
	}

	switch (msg) {
	// The quit message ends the message loop in window_thread_body.
	case WM_DESTROY: PostQuitMessage(0); return 0;
	case WM_SIZE: {
		const LONG cw = (LONG)LOWORD(lparam), ch = (LONG)HIWORD(lparam);
		// Minimized and zero sizes are ignored, so the last real client size is kept.
		if (wparam != SIZE_MINIMIZED && cw != 0 && ch != 0) {
			store(&w->client_width, (uint32_t)cw);
			store(&w->client_height, (uint32_t)ch);
			U_LOG_D("D3D11 window: resized to %ldx%ld", cw, ch);
		}
		return 0;
	}
	// Focus loss also ends any deferral, then falls through, so all three messages reach the
	// devices without the bridge and workspace checks of qwerty_may_process.
	case WM_KILLFOCUS:
		stop_deferral_on_focus_loss(w);
		// fall through
	case WM_ACTIVATE:
	case WM_SETFOCUS:
		if (w->qwerty_enabled && load(&w->xsysd) != NULL && load(&w->qwerty_allowed) != 0) {
			kvb_system_devices *xsysd = load(&w->xsysd);
			qwerty_process_win32(xsysd->xdevs, (size_t)xsysd->xdev_count, msg, (uint64_t)wparam, (int64_t)lparam,
			                     NULL);
		}
		return DefWindowProcW(hwnd, msg, wparam, lparam);
	case WM_PAINT:
		// During a drag, each paint asks the renderer for a frame, waits briefly for it and
		// invalidates again, so paints keep coming throughout the drag. Outside a drag, validating
		// stops repeated paints.
		if (load(&w->in_size_move) != 0) {
			SetEvent(w->paint_request_event);
			WaitForSingleObject(w->frame_presented_event, k_paint_wait_ms);
			InvalidateRect(hwnd, NULL, FALSE);
		} else {
			ValidateRect(hwnd, NULL);
		}
		return 0;
	case WM_CLOSE:
		U_LOG_W("D3D11 window: WM_CLOSE received (signalling exit; not destroying inline)");
		// user_close is set only when a close notifier is registered, while close_requested is
		// always set. The window itself is destroyed only through HVN_WM_CLOSE_WINDOW.
		if (w->close_notify != NULL) {
			store(&w->user_close, 1);
		}
		store(&w->close_requested, 1);
		return 0;
	case WM_SETCURSOR:
		if (LOWORD(lparam) == HTCLIENT) {
			// Hides the cursor over the client area only.
			SetCursor(NULL);
			return TRUE;
		}
		return DefWindowProcW(hwnd, msg, wparam, lparam);
	case WM_ENTERSIZEMOVE:
		store(&w->in_size_move, 1);
		// The rectangle at the start of the drag is the reference that the snap callback receives.
		GetWindowRect(hwnd, &w->size_move_start_rect);
		SetPropW(hwnd, k_prop_in_size_move, (HANDLE)(intptr_t)1);
		InvalidateRect(hwnd, NULL, FALSE);
		return 0;
	case WM_EXITSIZEMOVE:
		store(&w->in_size_move, 0);
		RemovePropW(hwnd, k_prop_in_size_move);
		// The renderer is woken once more after the drag ends.
		SetEvent(w->paint_request_event);
		return 0;
	case WM_WINDOWPOSCHANGING: {
		WINDOWPOS *pos = (WINDOWPOS *)lparam;
		// Only moves made during a drag are adjusted.
		if (load(&w->in_size_move) == 0 || pos == NULL || (pos->flags & SWP_NOMOVE) != 0) {
			return 0;
		}
		// SWP_NOCOPYBITS keeps the old client contents from being copied to the new position.
		pos->flags |= SWP_NOCOPYBITS;
		// The shared lock keeps comp_d3d11_window_set_snap_callback from changing the callback
		// during the call.
		AcquireSRWLockShared(&w->snap_lock);
		if (w->snap_fn != NULL) {
			int32_t nx = pos->x, ny = pos->y;
			if (w->snap_fn(w->snap_user, w->size_move_start_rect.left, w->size_move_start_rect.top, pos->x, pos->y,
			               &nx, &ny) &&
			    (nx != pos->x || ny != pos->y)) {
				if ((pos->flags & SWP_NOSIZE) == 0) {
					// When the size changes as well, it is adjusted so the right and bottom edges
					// stay put: x moving from 100 to 96 adds 4 to cx.
					pos->cx += pos->x - nx;
					pos->cy += pos->y - ny;
				}
				if (__atomic_exchange_n(&g_snap_logged, 1, __ATOMIC_RELAXED) == 0) {
					U_LOG_W("D3D11 window: drag phase-snap LIVE (first correction (%d,%d))", nx - pos->x,
					        ny - pos->y);
				}
				pos->x = nx;
				pos->y = ny;
			}
		}
		ReleaseSRWLockShared(&w->snap_lock);
		return 0;
	}
	case WM_TIMER:
		if (wparam != COMP_D3D11_WINDOW_DEFER_TIMER) {
			return DefWindowProcW(hwnd, msg, wparam, lparam);
		}
		// The timer fires when Ctrl is held past the delay with no other key. The held keys are
		// then flushed to the target, or dropped if the target is gone.
		if (w->deferring) {
			if (load(&w->forward_hwnd) != NULL) {
				flush_deferral(w);
			} else {
				end_deferral(w);
			}
		} else {
			KillTimer(hwnd, COMP_D3D11_WINDOW_DEFER_TIMER);
		}
		return 0;
	case HVN_WM_FOREGROUND:
		// wparam may name another window to bring forward; 0 means this window.
		SetForegroundWindow(wparam != 0 ? (HWND)wparam : hwnd);
		store(&w->foreground_request, 1);
		return 0;
	case HVN_WM_POINTER_CAPTURE:
		// Capture is set and released here because SetCapture works only for windows of the
		// calling thread.
		if (wparam != 0) {
			SetCapture(hwnd);
		} else if (GetCapture() == hwnd) {
			ReleaseCapture();
		}
		return 0;
	// Posted by the creator or by destroy, so that DestroyWindow runs on the thread that owns the
	// window.
	case HVN_WM_CLOSE_WINDOW: DestroyWindow(hwnd); return 0;
	case WM_KEYDOWN:
	case WM_SYSKEYDOWN:
	case WM_KEYUP:
	case WM_SYSKEYUP:
	case WM_CHAR:
	case WM_SYSCHAR: {
		// F11 toggles fullscreen only when there is no forward target, and the key goes neither
		// into the ring nor anywhere else.
		if (msg == WM_KEYDOWN && wparam == VK_F11 && load(&w->forward_hwnd) == NULL) {
			const bool full = load(&w->fullscreen) == 0;
			store(&w->fullscreen, full ? 1 : 0);
			if (full) {
				enter_fullscreen(hwnd, true);
			} else {
				leave_fullscreen(hwnd);
			}
			U_LOG_W("D3D11 window: F11 toggled to %s mode", full ? "fullscreen" : "windowed");
			return 0;
		}
		if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) {
			// Downs and ups go into the event ring; character messages are only routed.
			push_event(w, COMP_D3D11_WINDOW_EVENT_KEY, 0, 0, (int32_t)wparam, 1, 0.0f);
		} else if (msg == WM_KEYUP || msg == WM_SYSKEYUP) {
			push_event(w, COMP_D3D11_WINDOW_EVENT_KEY, 0, 0, (int32_t)wparam, 0, 0.0f);
		}
		route_key(w, msg, wparam, lparam);
		return 0;
	}
	case WM_MOUSEMOVE:
	case WM_LBUTTONDOWN:
	case WM_LBUTTONUP:
	case WM_RBUTTONDOWN:
	case WM_RBUTTONUP:
	case WM_MBUTTONDOWN:
	case WM_MBUTTONUP:
	case WM_MOUSEWHEEL: return route_mouse(w, hwnd, msg, wparam, lparam);
	default: return DefWindowProcW(hwnd, msg, wparam, lparam);
	}
}

LRESULT CALLBACK
wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
	// Exceptions must not cross the window procedure into system dispatch, so they are logged and
	// the message gets default handling.
	try {
		return wnd_proc_inner(hwnd, msg, wparam, lparam);
	} catch (const std::exception &e) {
		U_LOG_E("D3D11 window: uncaught std::exception in wnd_proc (msg=0x%04X): %s \u2014 message dropped, service "
		        "kept alive",
		        (unsigned)msg, e.what());
	} catch (...) {
		U_LOG_E("D3D11 window: uncaught non-std exception in wnd_proc (msg=0x%04X) \u2014 message dropped, service "
		        "kept alive",
		        (unsigned)msg);
	}
	return DefWindowProcW(hwnd, msg, wparam, lparam);
}

/*
 *
 * Window thread.
 *
 */

DWORD
window_thread_body(comp_d3d11_window *w)
{
	U_LOG_W("D3D11 window thread: started (tid=%lu)", (unsigned long)GetCurrentThreadId());

	// The ready event is signalled with hwnd still null, so the creator sees the failure at once;
	// then the thread's reference is dropped.
	if (!class_acquire(w->hinstance)) {
		SetEvent(w->ready_event);
		window_release(w);
		return 0;
	}

	U_LOG_W("D3D11 window thread: Creating %s window at (%d, %d) size %ux%u", w->popup_style ? "hidden" : "visible",
	        w->x, w->y, w->width, w->height);
	const DWORD style = w->popup_style ? WS_POPUP : WS_OVERLAPPEDWINDOW;
	const DWORD ex_style = w->popup_style ? 0 : WS_EX_APPWINDOW;
	HWND hwnd = u_win_create_window(w->give_up_event, ex_style, k_class_name, k_title, style, w->x, w->y,
	                                (int)w->width, (int)w->height, NULL, NULL, w->hinstance, NULL);
	if (hwnd == NULL) {
		U_LOG_E("D3D11 window thread: CreateWindowExW failed with error %lu", (unsigned long)GetLastError());
		class_release(w->hinstance);
		SetEvent(w->ready_event);
		window_release(w);
		return 0;
	}

	w->hwnd = hwnd; // the window thread's own copy; published below
	// The property and the user data both point to the record; wnd_proc_inner reads the user data.
	SetPropW(hwnd, k_prop_window, (HANDLE)w);
	SetWindowLongPtrW(hwnd, GWLP_USERDATA, (LONG_PTR)w);

	RECT r;
	// When creation puts the window somewhere else, it is moved to the requested position and its
	// size is kept.
	if (GetWindowRect(hwnd, &r) && (r.left != w->x || r.top != w->y)) {
		U_LOG_W("D3D11 window: CreateWindow landed at (%d, %d), expected (%d, %d) \u2014 correcting", (int)r.left,
		        (int)r.top, w->x, w->y);
		SetWindowPos(hwnd, NULL, w->x, w->y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
	}
	if (!w->popup_style) {
		// Entering fullscreen shows the window only when it does not start hidden.
		if (!debug_get_bool_option_start_windowed()) {
			store(&w->fullscreen, 1);
			enter_fullscreen(hwnd, !w->start_hidden);
		}
		if (w->start_hidden) {
			ShowWindow(hwnd, SW_HIDE);
		} else {
			ShowWindow(hwnd, SW_SHOW);
			UpdateWindow(hwnd);
		}
	}
	RECT cr;
	// Sets the first client size; WM_SIZE updates it afterwards.
	if (GetClientRect(hwnd, &cr)) {
		store(&w->client_width, (uint32_t)(cr.right - cr.left));
		store(&w->client_height, (uint32_t)(cr.bottom - cr.top));
	}
	// The window is published only after its set-up is complete and before ready is signalled, so
	// a creator that sees ready reads a finished window.
	store(&w->hwnd, hwnd);
	SetEvent(w->ready_event);
	U_LOG_W("D3D11 window thread: Window created successfully, HWND=%p", (void *)hwnd);
	// A creator that stopped waiting has gone without the window: it is
	// destroyed here rather than left on the screen with nobody to close it.
	if (load(&w->abandoned) != 0) {
		U_LOG_W("D3D11 window thread: the window came after its creator stopped waiting; destroying it");
		DestroyWindow(hwnd);
	}

	MSG m;
	for (;;) {
		const BOOL got = GetMessageW(&m, NULL, 0, 0);
		// GetMessageW returns 0 for the quit message posted on WM_DESTROY and -1 on error; both
		// end the loop.
		if (got == 0 || got == -1) {
			break;
		}
		TranslateMessage(&m);
		DispatchMessageW(&m);
	}
	U_LOG_W("D3D11 window thread: Message loop exited");
	// The class is released only after the window is gone.
	class_release(w->hinstance);
	U_LOG_W("D3D11 window thread: exiting");
	window_release(w);
	return 0;
}

DWORD WINAPI
window_thread_func(LPVOID param)
{
	comp_d3d11_window *w = (comp_d3d11_window *)param;
	DWORD rc = 1;
	try {
		rc = window_thread_body(w);
	} catch (const std::exception &e) {
		U_LOG_E("D3D11 window thread: uncaught std::exception: %s \u2014 thread stopped, service kept alive", e.what());
		// The body did not reach its own release, so the thread's reference is dropped here.
		window_release(w);
	} catch (...) {
		U_LOG_E("D3D11 window thread: uncaught non-std exception \u2014 thread stopped, service kept alive");
		window_release(w);
	}
	// Runs on every exit path of the thread.
	u_win_window_thread_end();
	return rc;
}

void
close_handles_and_free(comp_d3d11_window *w)
{
	// Used only before the thread starts, when nothing else holds the record, so it is freed
	// directly without counting references.
	HANDLE handles[] = {w->ready_event, w->give_up_event, w->paint_request_event, w->frame_presented_event};
	for (HANDLE h : handles) {
		if (h != NULL) {
			CloseHandle(h);
		}
	}
	free(w);
}

} // namespace

/*
 *
 * Exported functions.
 *
 */

extern "C" void
comp_d3d11_window_set_destroy_wait_ms(uint32_t ms)
{
	__atomic_store_n(&g_destroy_wait_ms, ms, __ATOMIC_RELAXED);
}

extern "C" kvb_result
comp_d3d11_window_create(uint32_t width, uint32_t height, int32_t x, int32_t y, struct comp_d3d11_window **out_window)
{
	return comp_d3d11_window_create_ex(width, height, x, y, false, out_window);
}

extern "C" kvb_result
comp_d3d11_window_create_ex(uint32_t width,
                            uint32_t height,
                            int32_t x,
                            int32_t y,
                            bool start_hidden,
                            struct comp_d3d11_window **out_window)
{
	*out_window = nullptr;
	comp_d3d11_window *w = (comp_d3d11_window *)calloc(1, sizeof(*w));
	if (w == nullptr) {
		return KVB_ERROR_ALLOCATION;
	}
	w->hinstance = GetModuleHandleW(NULL);
	// A size of 0 in either dimension becomes 1920 or 1080.
	w->width = width != 0 ? width : 1920;
	w->height = height != 0 ? height : 1080;
	w->x = x;
	w->y = y;
	w->start_hidden = start_hidden;
	w->qwerty_enabled = true;
	w->qwerty_allowed = 1;
	// -1 selects the built-in reserved chords of is_reserved_chord.
	w->chord_count = -1;
	InitializeSRWLock(&w->snap_lock);
	U_LOG_W("D3D11 window: QWERTY input ENABLED");
	U_LOG_W("D3D11 window: Creating window on dedicated thread (%ux%u) at (%d, %d)", w->width, w->height, w->x, w->y);

	// Ready and give-up are manual-reset, so they stay signalled once set; the two paint events
	// are auto-reset, so each signal releases one wait.
	w->ready_event = CreateEventW(NULL, TRUE, FALSE, NULL);
	w->give_up_event = CreateEventW(NULL, TRUE, FALSE, NULL);
	if (w->ready_event == NULL || w->give_up_event == NULL) {
		U_LOG_E("D3D11 window: Failed to create window_ready_event");
		close_handles_and_free(w);
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	w->paint_request_event = CreateEventW(NULL, FALSE, FALSE, NULL);
	w->frame_presented_event = CreateEventW(NULL, FALSE, FALSE, NULL);
	if (w->paint_request_event == NULL || w->frame_presented_event == NULL) {
		U_LOG_E("D3D11 window: Failed to create paint sync events");
		close_handles_and_free(w);
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	w->thread = CreateThread(NULL, 0, window_thread_func, w, 0, &w->thread_id);
	if (w->thread == NULL) {
		U_LOG_E("D3D11 window: Failed to create window thread");
		close_handles_and_free(w);
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}

	const DWORD waited = WaitForSingleObject(w->ready_event, k_ready_wait_ms);
	if (waited != WAIT_OBJECT_0) {
		U_LOG_E("D3D11 window: Timeout waiting for window thread to create HWND");
		// Nothing of a creation that failed stays behind: the thread stops
		// waiting for its turn to make the window and is waited for. A window
		// it makes after this is destroyed by it at once. A thread still
		// inside the window system after the bound keeps the record until
		// it ends.
		store(&w->abandoned, 1);
		SetEvent(w->give_up_event);
		// A window published just after the timeout is asked to close on its own thread.
		HWND late = load(&w->hwnd);
		if (late != NULL) {
			PostMessageW(late, HVN_WM_CLOSE_WINDOW, 0, 0);
		}
		if (WaitForSingleObject(w->thread, k_failed_thread_wait_ms) != WAIT_OBJECT_0) {
			U_LOG_E("D3D11 window: the window thread has not ended %lu ms after it was given up; leaving it",
			        (unsigned long)k_failed_thread_wait_ms);
		}
		// Drops the creator's reference; a thread still running frees the record when it ends.
		window_release(w);
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	HWND hwnd = load(&w->hwnd);
	// Ready was signalled without a window, so the thread failed; it is given time to exit before
	// the reference is dropped.
	if (hwnd == NULL) {
		U_LOG_E("D3D11 window: Window thread failed to create HWND");
		WaitForSingleObject(w->thread, k_failed_thread_wait_ms);
		window_release(w);
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	U_LOG_W("D3D11 window: Window created on thread %lu, HWND=%p%s", (unsigned long)w->thread_id, (void *)hwnd,
	        start_hidden ? " (hidden)" : "");
	*out_window = w;
	return KVB_SUCCESS;
}

extern "C" void
comp_d3d11_window_destroy(struct comp_d3d11_window **window_ptr)
{
	if (window_ptr == nullptr || *window_ptr == nullptr) {
		return;
	}
	comp_d3d11_window *w = *window_ptr;
	*window_ptr = nullptr;

	U_LOG_W("D3D11 window: Destroying window");
	// Set first, so that comp_d3d11_window_is_valid returns false from now on.
	store(&w->close_requested, 1);
	HWND hwnd = load(&w->hwnd);
	if (hwnd != NULL) {
		PostMessageW(hwnd, HVN_WM_CLOSE_WINDOW, 0, 0);
	}
	const uint32_t configured = __atomic_load_n(&g_destroy_wait_ms, __ATOMIC_RELAXED);
	const DWORD wait_ms = configured != 0 ? configured : k_default_destroy_wait_ms;
	// After a timeout, the release below drops only the creator's reference, and the thread frees
	// the record when it ends.
	if (WaitForSingleObject(w->thread, wait_ms) != WAIT_OBJECT_0) {
		U_LOG_E("D3D11 window: thread still running after 30s; deferring cleanup to it (no use-after-free)");
	}
	window_release(w);
}

extern "C" HWND
comp_d3d11_window_get_hwnd(struct comp_d3d11_window *w)
{
	return w != nullptr ? load(&w->hwnd) : NULL;
}

extern "C" bool
comp_d3d11_window_is_in_size_move(struct comp_d3d11_window *w)
{
	return w != nullptr && load(&w->in_size_move) != 0;
}

extern "C" bool
comp_d3d11_window_is_valid(struct comp_d3d11_window *w)
{
	if (w == nullptr) {
		return false;
	}
	HWND hwnd = load(&w->hwnd);
	// IsWindow confirms the window still exists, and a requested close counts as invalid even
	// while it does.
	return hwnd != NULL && IsWindow(hwnd) && load(&w->close_requested) == 0;
}

extern "C" void
comp_d3d11_window_set_snap_callback(struct comp_d3d11_window *w, comp_d3d11_window_snap_fn fn, void *user)
{
	if (w == nullptr) {
		return;
	}
	AcquireSRWLockExclusive(&w->snap_lock);
	// The exclusive lock waits for any snap call in progress in WM_WINDOWPOSCHANGING.
	w->snap_fn = fn;
	w->snap_user = user;
	ReleaseSRWLockExclusive(&w->snap_lock);
}

extern "C" void
comp_d3d11_window_set_system_devices(struct comp_d3d11_window *w, struct kvb_system_devices *xsysd)
{
	if (w == nullptr) {
		return;
	}
	// Set from another thread after creation, so the store pairs with the window thread's loads.
	store(&w->xsysd, xsysd);
	U_LOG_W("D3D11 window: set_system_devices called - xsysd=%p qwerty_enabled=%d", (void *)xsysd,
	        w->qwerty_enabled ? 1 : 0);
	if (xsysd != nullptr) {
		U_LOG_W("D3D11 window: xsysd has %u devices", (unsigned)xsysd->xdev_count);
		U_LOG_W("D3D11 window: System devices set - QWERTY input active");
		U_LOG_W("D3D11 window: Controls: WASDQE=move, Arrows=rotate, RightClick+Drag=look, Shift=sprint");
	}
}

extern "C" void
comp_d3d11_window_signal_frame_presented(struct comp_d3d11_window *w)
{
	if (w != nullptr) {
		// Ends the WM_PAINT wait early once a frame is on screen.
		SetEvent(w->frame_presented_event);
	}
}

extern "C" bool
comp_d3d11_window_wait_for_paint(struct comp_d3d11_window *w)
{
	if (w == nullptr || load(&w->in_size_move) == 0) {
		return false;
	}
	// Waits up to 50 ms for a paint request. The result tells the caller whether the drag is still
	// in progress, since it may have ended during the wait.
	WaitForSingleObject(w->paint_request_event, k_wait_for_paint_ms);
	return load(&w->in_size_move) != 0;
}
