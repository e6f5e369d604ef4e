// The workspace's modal-dialog hooks: re-owned dialogs, the modal state told
// to the service, and forwarded key chords' modifiers.
#include "oxr_workspace_modal_win32.h"
#include "oxr_ext_calls.h"
#include "oxr_objects.h"

#include "ipc_client_workspace.h"

#include "u_logging.h"
#include "u_win_window.h"

#include <windows.h>

#include <string.h>

// Class name of the hidden owner window; register_owner_class registers it and
// oxr_workspace_modal_win32_init creates the window with it.
static const wchar_t kOwnerClass[] = L"HalvornModalDialogOwner";
static const wchar_t kOwnerTitle[] = L"Halvorn Modal Dialog Owner";

// Everything below is guarded by g_lock (initialised once).
static INIT_ONCE g_lock_once = INIT_ONCE_STATIC_INIT;
// Made by init_lock through g_lock_once, so whichever caller takes lock() first creates it,
// whether that is init, fini, a hook or a test accessor.
static CRITICAL_SECTION g_lock;
// Set once the owner class is registered, or found already registered; it is never cleared, so
// later installations skip RegisterClassExW.
static bool g_class_registered;
// Only top-level windows created with this window as their parent are re-owned and counted.
static HWND g_app;
// The hidden owner window: g_owner is non-null exactly while the hooks are installed, which the
// owner accessor reports.
static HWND g_owner;
// Where modal changes are reported; null when the session had no native compositor.
static kvb_compositor *g_xc;
// Non-null marks the installation. Fini compares the session's stored hook against it, so only the
// installing session tears down.
static HHOOK g_cbt_hook;
static HHOOK g_msg_hook;
// Open re-owned dialogs in no particular order; g_tracked_count entries are valid, and removal
// swaps the last entry into the gap.
static HWND g_tracked[OXR_WORKSPACE_MODAL_MAX_TRACKED];
static int32_t g_tracked_count;
// One per tracked dialog, so it equals g_tracked_count. Only its 0 to 1 and 1 to 0 transitions are
// reported to the service.
static int32_t g_depth;

// The keyboard state before a forwarded chord changed it; restored when the
// thread retrieves its next message. Touched only on the hooked thread.
static BYTE g_saved_keys[256];
// True only between a forwarded chord's message and the next retrieved message, while g_saved_keys
// holds the state to put back.
static bool g_keys_saved;

static BOOL CALLBACK
init_lock(PINIT_ONCE once, PVOID param, PVOID *context)
{
	(void)once;
	(void)param;
	(void)context;
	InitializeCriticalSection(&g_lock);
	return TRUE;
}

static void
lock(void)
{
	// InitOnceExecuteOnce makes the one-time creation of the critical section safe when two
	// threads arrive at once.
	InitOnceExecuteOnce(&g_lock_once, init_lock, NULL, NULL);
	EnterCriticalSection(&g_lock);
}

static void
unlock(void)
{
	LeaveCriticalSection(&g_lock);
}

// Tells the service, with the lock released for the call.
static void
report_modal(kvb_compositor *xc, bool modal)
{
	// A null compositor (no native compositor, or after fini) makes the report a no-op, and the
	// call's result is not checked.
	if (xc != NULL) {
		(void)comp_ipc_client_compositor_set_modal_state(xc, modal);
	}
}

static int32_t
find_tracked(HWND hwnd)
{
	// Linear scan over at most OXR_WORKSPACE_MODAL_MAX_TRACKED entries; the caller must hold
	// g_lock.
	for (int32_t i = 0; i < g_tracked_count; i++) {
		if (g_tracked[i] == hwnd) {
			return i;
		}
	}
	return -1;
}

static void
on_create(HWND hwnd, CBT_CREATEWNDW *create)
{
	// Only the two handles are needed for the filter, so they are copied and the lock is dropped
	// before any window calls.
	lock();
	HWND app = g_app;
	HWND owner = g_owner;
	unlock();
	// Child controls of the application's window stay where they are: only
	// windows it owns (dialogs, message boxes) are re-owned.
	if (app == NULL || owner == NULL || create == NULL || create->lpcs == NULL || create->lpcs->hwndParent != app ||
	    hwnd == owner || (create->lpcs->style & WS_CHILD) != 0) {
		// This also skips a dialog opened from a re-owned dialog: its hwndParent is that dialog,
		// not g_app, so it is neither re-owned nor counted.
		return;
	}
	// Rewriting the creation parameters inside HCBT_CREATEWND makes the window get created with
	// the hidden owner and topmost style.
	create->lpcs->hwndParent = owner;
	create->lpcs->dwExStyle |= WS_EX_TOPMOST;
	// Not every platform takes the changed creation parameters: the window
	// exists already, so it is re-owned and made topmost directly too.
	SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, (LONG_PTR)owner);
	SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

	lock();
	// Read before the increment, so only the first open dialog reports: with one dialog already
	// open, a second one leaves depth 1 as it is and sends nothing.
	const bool was_closed = g_depth == 0;
	// A handle already tracked is not counted twice, so a repeated create notice for the same
	// window cannot raise the depth.
	if (find_tracked(hwnd) < 0) {
		// Past the limit the dialog is still re-owned and made topmost, but it gets no entry, so
		// its destroy changes nothing.
		if (g_tracked_count >= OXR_WORKSPACE_MODAL_MAX_TRACKED) {
			U_LOG_W("workspace_modal: tracked dialog array full (%d) \xe2\x80\x94 depth refcount may drift",
			        OXR_WORKSPACE_MODAL_MAX_TRACKED);
		} else {
			g_tracked[g_tracked_count++] = hwnd;
			g_depth++;
		}
	}
	kvb_compositor *xc = g_xc;
	unlock();
	// The report is made after unlock from the copy taken above, so the IPC call runs without
	// g_lock held.
	if (was_closed) {
		report_modal(xc, true);
	}
}

static void
on_activate(HWND hwnd)
{
	lock();
	const bool tracked = find_tracked(hwnd) >= 0;
	unlock();
	// Each time a tracked dialog activates it is pushed back to topmost. SWP_NOACTIVATE keeps this
	// call from starting another activation.
	if (tracked) {
		SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
	}
}

static void
on_destroy(HWND hwnd)
{
	lock();
	int32_t i = find_tracked(hwnd);
	bool closed = false;
	if (i >= 0) {
		// Swap-remove: with [A, B, C] tracked, destroying A leaves [C, B], and the freed slot is
		// cleared.
		g_tracked[i] = g_tracked[--g_tracked_count];
		g_tracked[g_tracked_count] = NULL;
		// Depth is floored at zero, and closed is set only when it reaches zero, so the service
		// hears false once, when the last dialog goes.
		if (--g_depth <= 0) {
			g_depth = 0;
			closed = true;
		}
	}
	kvb_compositor *xc = g_xc;
	unlock();
	if (closed) {
		report_modal(xc, false);
	}
}

static LRESULT CALLBACK
cbt_hook(int code, WPARAM wparam, LPARAM lparam)
{
	// Negative codes must go straight to the next hook. CallNextHookEx's result is passed back for
	// every code, so this hook never blocks a creation or activation itself.
	if (code >= 0) {
		switch (code) {
		// wparam is the window handle for all three codes. For HCBT_CREATEWND, lparam is the wide
		// creation block because the hook was set with SetWindowsHookExW.
		case HCBT_CREATEWND: on_create((HWND)wparam, (CBT_CREATEWNDW *)lparam); break;
		case HCBT_ACTIVATE: on_activate((HWND)wparam); break;
		case HCBT_DESTROYWND: on_destroy((HWND)wparam); break;
		default: break;
		}
	}
	return CallNextHookEx(NULL, code, wparam, lparam);
}

static bool
is_forwardable_key_message(UINT message)
{
	// The six keyboard messages whose lParam may carry the forwarded marker and modifier bits.
	switch (message) {
	case WM_KEYDOWN:
	case WM_KEYUP:
	case WM_CHAR:
	case WM_SYSKEYDOWN:
	case WM_SYSKEYUP:
	case WM_SYSCHAR: return true;
	default: return false;
	}
}

static void
set_pair(BYTE *keys, int generic, int left, bool down)
{
	// 0x80 is the key-down bit of a keyboard-state byte. Only the generic and left codes are
	// written; the right-hand codes keep their current values.
	keys[generic] = down ? 0x80 : 0;
	keys[left] = down ? 0x80 : 0;
}

// The chord's modifiers hold for its own message only: the keyboard state
// the thread had before is put back at the next message retrieved.
static void
on_message(MSG *msg)
{
	// Restoring first, on every retrieved message, limits a chord's modifiers to the one message
	// that carried them.
	if (g_keys_saved) {
		SetKeyboardState(g_saved_keys);
		g_keys_saved = false;
	}
	// Messages without the marker bit, including real typing, leave the keyboard state and lParam
	// untouched.
	if (!is_forwardable_key_message(msg->message) || ((uint32_t)msg->lParam & OXR_WORKSPACE_FORWARDED_BIT) == 0) {
		return;
	}
	const uint32_t bits = (uint32_t)msg->lParam;
	BYTE keys[256];
	// If GetKeyboardState fails, the state is left alone, nothing is saved, and only the marker
	// bits are stripped below.
	if (GetKeyboardState(keys)) {
		memcpy(g_saved_keys, keys, sizeof(keys));
		g_keys_saved = true;
		set_pair(keys, VK_SHIFT, VK_LSHIFT, (bits & OXR_WORKSPACE_FORWARDED_SHIFT) != 0);
		set_pair(keys, VK_CONTROL, VK_LCONTROL, (bits & OXR_WORKSPACE_FORWARDED_CTRL) != 0);
		set_pair(keys, VK_MENU, VK_LMENU, (bits & OXR_WORKSPACE_FORWARDED_ALT) != 0);
		SetKeyboardState(keys);
	}
	// The marker and modifier bits are removed so the window procedure sees an ordinary lParam.
	// For example, 0x12000001 (marker plus Shift, repeat count 1) becomes 0x00000001.
	msg->lParam = (LPARAM)(bits & ~(OXR_WORKSPACE_FORWARDED_BIT | OXR_WORKSPACE_FORWARDED_SHIFT |
	                                OXR_WORKSPACE_FORWARDED_CTRL | OXR_WORKSPACE_FORWARDED_ALT));
}

static LRESULT CALLBACK
message_hook(int code, WPARAM wparam, LPARAM lparam)
{
	// Only messages that are being removed are handled. A message peeked without removal and taken
	// later is therefore handled once, when it is removed.
	if (code >= 0 && wparam == PM_REMOVE && lparam != 0) {
		on_message((MSG *)lparam);
	}
	return CallNextHookEx(NULL, code, wparam, lparam);
}

static bool
register_owner_class(HINSTANCE module)
{
	// Called with g_lock held. ERROR_CLASS_ALREADY_EXISTS counts as success, so a class left
	// registered in the process can be reused.
	if (g_class_registered) {
		return true;
	}
	WNDCLASSEXW wc;
	memset(&wc, 0, sizeof(wc));
	wc.cbSize = sizeof(wc);
	// The owner window handles no messages of its own, so default processing is enough.
	wc.lpfnWndProc = DefWindowProcW;
	wc.hInstance = module;
	wc.lpszClassName = kOwnerClass;
	if (RegisterClassExW(&wc) == 0) {
		DWORD err = GetLastError();
		if (err != ERROR_CLASS_ALREADY_EXISTS) {
			U_LOG_W("workspace_modal: RegisterClassExW failed: 0x%08lx", (unsigned long)err);
			return false;
		}
	}
	g_class_registered = true;
	return true;
}

static kvb_compositor *
compositor_of(struct oxr_session *sess)
{
	// The base compositor of the session's native compositor; null for a null session or when it
	// has none.
	return sess != NULL && sess->xcn != NULL ? &sess->xcn->base : NULL;
}

void
oxr_workspace_modal_win32_init(struct oxr_session *sess, void *window_handle)
{
	lock();
	// Already installed: the new session only redirects the compositor and application window. Its
	// modal fields stay null, so its fini returns early and leaves the hooks in place.
	if (g_cbt_hook != NULL) {
		g_xc = compositor_of(sess);
		g_app = (HWND)window_handle;
		unlock();
		return;
	}
	HINSTANCE module = GetModuleHandleW(NULL);
	if (!register_owner_class(module)) {
		unlock();
		return;
	}
	HWND owner = u_win_create_window(NULL, WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW, kOwnerClass,
	                                 kOwnerTitle, WS_POPUP | WS_VISIBLE, -32000, -32000, 1, 1, NULL, NULL, module, NULL);
	if (owner == NULL) {
		U_LOG_W("workspace_modal: CreateWindowExW(owner) failed: 0x%08lx", (unsigned long)GetLastError());
		unlock();
		return;
	}
	SetLayeredWindowAttributes(owner, 0, 0, LWA_ALPHA);
	// Both hooks are bound to the calling thread, so only windows and messages of this thread
	// reach them.
	HHOOK cbt = SetWindowsHookExW(WH_CBT, cbt_hook, NULL, GetCurrentThreadId());
	if (cbt == NULL) {
		U_LOG_W("workspace_modal: SetWindowsHookExW(WH_CBT) failed: 0x%08lx", (unsigned long)GetLastError());
		// Without the CBT hook nothing can be re-owned, so the owner window is destroyed and
		// nothing is installed. A failed message hook, by contrast, only loses chord modifiers.
		DestroyWindow(owner);
		unlock();
		return;
	}
	HHOOK msg = SetWindowsHookExW(WH_GETMESSAGE, message_hook, NULL, GetCurrentThreadId());
	if (msg == NULL) {
		U_LOG_W("workspace_modal: SetWindowsHookExW(WH_GETMESSAGE) failed: 0x%08lx \xe2\x80\x94 forwarded key chords "
		        "may lose modifiers",
		        (unsigned long)GetLastError());
	}
	g_app = (HWND)window_handle;
	g_owner = owner;
	g_xc = compositor_of(sess);
	g_cbt_hook = cbt;
	g_msg_hook = msg;
	// Counts start from zero for each installation, so dialogs from an earlier one do not carry
	// over.
	g_tracked_count = 0;
	g_depth = 0;
	memset(g_tracked, 0, sizeof(g_tracked));
	if (sess != NULL) {
		// Only the installing session gets the owner and hook stored; fini relies on them to
		// recognise it.
		sess->modal.owner = owner;
		sess->modal.hook = cbt;
	}
	unlock();
	U_LOG_W("workspace_modal: installed (app_hwnd=%p, owner=%p, hook=%p)", window_handle, (void *)owner, (void *)cbt);
}

void
oxr_workspace_modal_win32_fini(struct oxr_session *sess)
{
	if (sess == NULL) {
		return;
	}
	HWND owner = (HWND)sess->modal.owner;
	HHOOK hook = (HHOOK)sess->modal.hook;
	// These are cleared before any check, so a second fini on the same session returns at hook ==
	// NULL.
	sess->modal.owner = NULL;
	sess->modal.hook = NULL;
	if (hook == NULL) {
		return;
	}
	lock();
	// The session's hook no longer matches the installed one, so the globals belong to another
	// installation and are left as they are.
	if (hook != g_cbt_hook) {
		unlock();
		return;
	}
	HHOOK msg = g_msg_hook;
	g_cbt_hook = NULL;
	g_msg_hook = NULL;
	g_app = NULL;
	g_owner = NULL;
	g_xc = NULL;
	g_depth = 0;
	g_tracked_count = 0;
	memset(g_tracked, 0, sizeof(g_tracked));
	unlock();
	// Unhooking and destroying the owner window happen after unlock, on the handles copied above.
	UnhookWindowsHookEx(hook);
	if (msg != NULL) {
		UnhookWindowsHookEx(msg);
	}
	if (owner != NULL) {
		DestroyWindow(owner);
	}
	U_LOG_W("workspace_modal: uninstalled");
}

void *
oxr_workspace_modal_win32_owner(void)
{
	lock();
	void *owner = g_owner;
	unlock();
	return owner;
}

int32_t
oxr_workspace_modal_win32_depth(void)
{
	lock();
	int32_t depth = g_depth;
	unlock();
	return depth;
}
