// The tray: its thread, window, icon and menu. Everything slow (registry
// reads, starting and stopping programs) belongs to the orchestrator's
// worker; the tray thread also carries the low-level keyboard hook, so it
// only posts and never waits.
#include "service_tray.h"
#include "service_orchestrator.h"
#include "service_paths.h"

#include "u_crash_guard.h"
#include "u_logging.h"

#include <shellapi.h>

#include <stdio.h>
#include <string.h>

#define TRAY_CLASS L"HalvornServiceTray"
#define TRAY_TITLE L"Halvorn Service Tray"
#define TRAY_TIP L"Halvorn Service"
#define TRAY_ICON_ID 1
#define ICON_DARK 101
#define ICON_LIGHT 102
#define PANEL_EXE "halvorn-control-panel.exe"
#define START_WAIT_MS 5000
#define STOP_WAIT_MS 5000

// Private messages of the tray window (the orchestrator uses 0x8064 to 0x8066).
#define TRAY_MSG_SHOW_MENU (WM_APP + 2)
#define TRAY_MSG_QUIT (WM_APP + 3)

// State of the single tray. The callbacks and settings are set by service_tray_start before the
// thread exists. window is written by the tray thread and read from other threads, hence volatile.
// menu_at carries the click position from the callback message to the later TRAY_MSG_SHOW_MENU.
static struct
{
	service_tray_exit_fn on_exit;
	service_tray_settings_fn on_settings_changed;
	// Owned by the tray thread once it runs.
	struct service_settings settings;
	HANDLE thread;
	HANDLE ready;
	volatile HWND window;
	HICON icon;
	POINT menu_at;
} g_tray;


/*
 *
 * The menu as a list.
 *
 */

static struct service_menu_entry *
add_entry(struct service_menu *m, enum service_menu_kind kind, uint32_t id, const wchar_t *text)
{
	// A full list drops further entries and returns NULL, which every caller checks before setting
	// flags.
	if (m->count >= SERVICE_MENU_MAX_ENTRIES) {
		return NULL;
	}
	struct service_menu_entry *e = &m->entries[m->count++];
	memset(e, 0, sizeof(*e));
	e->kind = kind;
	e->id = id;
	if (text != NULL) {
		wcsncpy(e->text, text, 255);
	}
	return e;
}

// Adds the three modes as radio items with the current one checked. It stands in for a controller
// that offers no items of its own.
static void
add_mode_group(struct service_menu *m, enum service_workspace_mode mode)
{
	static const struct
	{
		uint32_t id;
		const wchar_t *text;
		enum service_workspace_mode mode;
	} group[] = {
	    {SERVICE_TRAY_CMD_ENABLE, L"Enable", SERVICE_WORKSPACE_ENABLE},
	    {SERVICE_TRAY_CMD_AUTO, L"Auto", SERVICE_WORKSPACE_AUTO},
	    {SERVICE_TRAY_CMD_DISABLE, L"Disable", SERVICE_WORKSPACE_DISABLE},
	};
	for (size_t i = 0; i < sizeof(group) / sizeof(group[0]); i++) {
		struct service_menu_entry *e = add_entry(m, SERVICE_MENU_ITEM, group[i].id, group[i].text);
		if (e != NULL) {
			e->radio = true;
			e->checked = group[i].mode == mode;
		}
	}
}

// Maps a controller action type to a mode. NULL or any other type returns false and leaves *out
// untouched.
bool
service_tray_parse_lifecycle_action(const char *type, enum service_workspace_mode *out)
{
	static const struct
	{
		const char *type;
		enum service_workspace_mode mode;
	} table[] = {
	    {"lifecycle:enable", SERVICE_WORKSPACE_ENABLE},
	    {"lifecycle:auto", SERVICE_WORKSPACE_AUTO},
	    {"lifecycle:disable", SERVICE_WORKSPACE_DISABLE},
	};
	for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		if (type != NULL && strcmp(type, table[i].type) == 0) {
			*out = table[i].mode;
			return true;
		}
	}
	return false;
}

static void
add_controller_submenu(struct service_menu *m, const struct workspace_controller_info *c, enum service_workspace_mode mode)
{
	wchar_t title[256];
	if (c->display_name[0] == '\0' || !service_utf8_to_wide(c->display_name, title, 256)) {
		wcscpy(title, L"Workspace Controller");
	}
	add_entry(m, SERVICE_MENU_SUBMENU_BEGIN, 0, title);
	const uint32_t first = m->count;
	// The count is clamped, so a larger action_count cannot read past the actions array.
	const uint32_t count = c->action_count < WORKSPACE_MAX_ACTIONS ? c->action_count : WORKSPACE_MAX_ACTIONS;
	for (uint32_t i = 0; i < count; i++) {
		const struct workspace_controller_action *a = &c->actions[i];
		if (strcmp(a->type, "separator") == 0) {
			add_entry(m, SERVICE_MENU_SEPARATOR, 0, NULL);
			continue;
		}
		wchar_t label[128];
		// An action is left out when it has no label or its label does not convert into 128 wide
		// characters (terminator included), but the actions after it keep their own indexes.
		if (a->label[0] == '\0' || !service_utf8_to_wide(a->label, label, 128)) {
			continue;
		}
		// The id carries the action's index i, not its place in the menu, so run_action finds the
		// same action even after skipped ones.
		struct service_menu_entry *e = add_entry(m, SERVICE_MENU_ITEM, SERVICE_TRAY_CMD_ACTION_FIRST + i, label);
		enum service_workspace_mode action_mode;
		// Lifecycle items check the one whose mode is the current mode; other items stay
		// unchecked.
		if (e != NULL && service_tray_parse_lifecycle_action(a->type, &action_mode)) {
			e->checked = action_mode == mode;
		}
	}
	// Without an item of its own (separators alone are no entry either)
	// the controller still gets the three modes.
	bool any_item = false;
	for (uint32_t i = first; i < m->count; i++) {
		any_item = any_item || m->entries[i].kind == SERVICE_MENU_ITEM;
	}
	if (!any_item) {
		// Cutting back to first removes any separators added above but keeps the SUBMENU_BEGIN
		// entry. A controller whose actions are only separators thus shows Enable, Auto and
		// Disable.
		m->count = first;
		add_mode_group(m, mode);
	}
	add_entry(m, SERVICE_MENU_SUBMENU_END, 0, NULL);
}

void
service_tray_build_menu(const struct workspace_controller_info *controller,
                        enum service_workspace_mode mode,
                        bool start_on_login,
                        bool panel_present,
                        struct service_menu *out)
{
	// The list reads, in order: the control panel and a separator when the panel exists, the
	// controller submenu when one was detected, then a separator, the login toggle, a separator
	// and Exit.
	memset(out, 0, sizeof(*out));
	if (panel_present) {
		add_entry(out, SERVICE_MENU_ITEM, SERVICE_TRAY_CMD_CONTROL_PANEL, L"Halvorn Control Panel");
		add_entry(out, SERVICE_MENU_SEPARATOR, 0, NULL);
	}
	if (controller != NULL) {
		add_controller_submenu(out, controller, mode);
	}
	add_entry(out, SERVICE_MENU_SEPARATOR, 0, NULL);
	struct service_menu_entry *login =
	    add_entry(out, SERVICE_MENU_ITEM, SERVICE_TRAY_CMD_START_ON_LOGIN, L"Start on Windows login");
	if (login != NULL) {
		login->checked = start_on_login;
	}
	add_entry(out, SERVICE_MENU_SEPARATOR, 0, NULL);
	add_entry(out, SERVICE_MENU_ITEM, SERVICE_TRAY_CMD_EXIT, L"Exit Halvorn Service");
}

HMENU
service_tray_create_menu(const struct service_menu *menu)
{
	// stack holds the open popups, with stack[0] as the root, and allows at most three submenu
	// levels below it.
	HMENU stack[4];
	int depth = 0;
	stack[0] = CreatePopupMenu();
	if (stack[0] == NULL) {
		return NULL;
	}
	const wchar_t *titles[4] = {NULL};
	for (uint32_t i = 0; i < menu->count; i++) {
		const struct service_menu_entry *e = &menu->entries[i];
		HMENU at = stack[depth];
		switch (e->kind) {
		case SERVICE_MENU_SEPARATOR: AppendMenuW(at, MF_SEPARATOR, 0, NULL); break;
		case SERVICE_MENU_ITEM: {
			AppendMenuW(at, MF_STRING | (e->checked ? MF_CHECKED : 0), e->id, e->text);
			// AppendMenuW gives a plain check mark, so a checked radio item is switched to the
			// radio bullet afterwards, looked up by its command id.
			if (e->radio && e->checked) {
				MENUITEMINFOW mii = {.cbSize = sizeof(mii), .fMask = MIIM_FTYPE | MIIM_STATE};
				mii.fType = MFT_STRING | MFT_RADIOCHECK;
				mii.fState = MFS_CHECKED;
				SetMenuItemInfoW(at, e->id, FALSE, &mii);
			}
			break;
		}
		case SERVICE_MENU_SUBMENU_BEGIN:
			if (depth + 1 < 4) {
				HMENU sub = CreatePopupMenu();
				if (sub != NULL) {
					stack[++depth] = sub;
					titles[depth] = e->text;
				}
			}
			break;
		case SERVICE_MENU_SUBMENU_END:
			if (depth > 0) {
				// A submenu is attached to its parent only at its END, under the title saved at
				// its BEGIN.
				AppendMenuW(stack[depth - 1], MF_POPUP | MF_STRING, (UINT_PTR)stack[depth], titles[depth]);
				depth--;
			}
			break;
		}
	}
	// Submenus still open when the list ends were never attached, so they are destroyed here
	// instead of being leaked.
	while (depth > 0) {
		DestroyMenu(stack[depth--]);
	}
	return stack[0];
}


/*
 *
 * The window.
 *
 */

int
service_tray_theme_icon_id(void)
{
	// light starts at 1, so a missing key, or a value of another type, picks the light-theme icon.
	DWORD light = 1;
	DWORD type = 0;
	DWORD bytes = sizeof(light);
	HKEY key;
	if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
	                  KEY_READ, &key) == ERROR_SUCCESS) {
		DWORD value = 0;
		if (RegQueryValueExW(key, L"SystemUsesLightTheme", NULL, &type, (BYTE *)&value, &bytes) == ERROR_SUCCESS &&
		    type == REG_DWORD) {
			light = value;
		}
		RegCloseKey(key);
	}
	return light != 0 ? ICON_LIGHT : ICON_DARK;
}

static HICON
theme_icon(void)
{
	HICON icon = LoadIconW(GetModuleHandleW(NULL), MAKEINTRESOURCEW(service_tray_theme_icon_id()));
	// If the themed resource does not load, the stock application icon is used instead.
	return icon != NULL ? icon : LoadIconW(NULL, (LPCWSTR)IDI_APPLICATION);
}

static void
notify_icon(HWND hwnd, DWORD what)
{
	// The same structure serves add, modify and delete, and it always sends the current
	// g_tray.icon. WM_SETTINGCHANGE therefore only has to replace the icon and send NIM_MODIFY.
	NOTIFYICONDATAW nid = {.cbSize = sizeof(nid)};
	nid.hWnd = hwnd;
	nid.uID = TRAY_ICON_ID;
	nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
	nid.uCallbackMessage = SERVICE_TRAY_CALLBACK_MESSAGE;
	nid.hIcon = g_tray.icon;
	wcscpy(nid.szTip, TRAY_TIP);
	Shell_NotifyIconW(what, &nid);
}

// "<own folder>\halvorn-control-panel.exe" when it fits in MAX_PATH.
static bool
panel_path(wchar_t *out)
{
	char folder[MAX_PATH * 3];
	char path[MAX_PATH * 3];
	if (!service_path_own_folder(folder, sizeof(folder))) {
		return false;
	}
	int n = snprintf(path, sizeof(path), "%s\\" PANEL_EXE, folder);
	// n < MAX_PATH keeps the path within the MAX_PATH wide buffers of both callers.
	return n > 0 && n < MAX_PATH && service_utf8_to_wide(path, out, MAX_PATH);
}

static bool
panel_present(void)
{
	wchar_t path[MAX_PATH];
	if (!panel_path(path)) {
		return false;
	}
	DWORD attr = GetFileAttributesW(path);
	return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

static void
show_menu(HWND hwnd)
{
	struct workspace_controller_info controller;
	// show_menu runs after the orchestrator's refresh, so the controller copied here is the
	// freshly detected one.
	bool detected = service_orchestrator_get_controller(&controller);
	struct service_menu list;
	service_tray_build_menu(detected ? &controller : NULL, g_tray.settings.workspace_mode,
	                        g_tray.settings.start_on_login, panel_present(), &list);
	HMENU menu = service_tray_create_menu(&list);
	if (menu == NULL) {
		return;
	}
	// Bringing the hidden window to the foreground first, and posting WM_NULL afterwards, lets a
	// notification-area menu close when the user clicks outside it.
	SetForegroundWindow(hwnd);
	// Without TPM_RETURNCMD, the chosen item arrives later as WM_COMMAND and reaches on_command.
	TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_LEFTALIGN | TPM_RIGHTBUTTON, g_tray.menu_at.x, g_tray.menu_at.y, 0,
	               hwnd, NULL);
	PostMessageW(hwnd, WM_NULL, 0, 0);
	DestroyMenu(menu);
}

static void
settings_changed(void)
{
	// The file is saved before the callback runs. A failed save is ignored, and the running
	// settings change anyway.
	service_settings_save(&g_tray.settings);
	if (g_tray.on_settings_changed != NULL) {
		g_tray.on_settings_changed(&g_tray.settings);
	}
}

static void
set_mode(enum service_workspace_mode mode)
{
	g_tray.settings.workspace_mode = mode;
	settings_changed();
}

static void
run_action(uint32_t index)
{
	struct workspace_controller_info controller;
	// The controller is fetched again because detection may have changed since the menu was built.
	// An index beyond its current actions is dropped.
	if (!service_orchestrator_get_controller(&controller) || index >= controller.action_count) {
		return;
	}
	const char *type = controller.actions[index].type;
	enum service_workspace_mode mode;
	if (service_tray_parse_lifecycle_action(type, &mode)) {
		set_mode(mode);
	} else if (strncmp(type, "controller:", 11) == 0) {
		service_orchestrator_dispatch_controller_action(type + 11);
	}
}

static void
on_command(HWND hwnd, uint32_t id)
{
	switch (id) {
	case SERVICE_TRAY_CMD_EXIT:
		if (g_tray.on_exit != NULL) {
			// on_exit runs before the window is destroyed. WM_DESTROY then removes the icon and
			// ends the message loop.
			g_tray.on_exit();
		}
		DestroyWindow(hwnd);
		return;
	case SERVICE_TRAY_CMD_CONTROL_PANEL: {
		wchar_t path[MAX_PATH];
		if (panel_path(path)) {
			ShellExecuteW(NULL, L"open", path, NULL, NULL, SW_SHOWNORMAL);
		}
		return;
	}
	case SERVICE_TRAY_CMD_ENABLE: set_mode(SERVICE_WORKSPACE_ENABLE); return;
	case SERVICE_TRAY_CMD_DISABLE: set_mode(SERVICE_WORKSPACE_DISABLE); return;
	case SERVICE_TRAY_CMD_AUTO: set_mode(SERVICE_WORKSPACE_AUTO); return;
	case SERVICE_TRAY_CMD_START_ON_LOGIN:
		g_tray.settings.start_on_login = !g_tray.settings.start_on_login;
		settings_changed();
		return;
	default:
		if (id >= SERVICE_TRAY_CMD_ACTION_FIRST && id <= SERVICE_TRAY_CMD_ACTION_LAST) {
			run_action(id - SERVICE_TRAY_CMD_ACTION_FIRST);
		}
		return;
	}
}

static LRESULT CALLBACK
tray_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
	switch (msg) {
	case WM_DESTROY:
		notify_icon(hwnd, NIM_DELETE);
		PostQuitMessage(0);
		return 0;
	case WM_SETTINGCHANGE:
		g_tray.icon = theme_icon();
		notify_icon(hwnd, NIM_MODIFY);
		return 0;
	case SERVICE_TRAY_CALLBACK_MESSAGE:
		// Only a right-button release opens the menu. The cursor position is stored now because
		// the menu appears only after the orchestrator answers.
		if (LOWORD(lparam) == WM_RBUTTONUP) {
			GetCursorPos(&g_tray.menu_at);
			// The orchestrator looks for controllers again on its worker and
			// answers with TRAY_MSG_SHOW_MENU.
			service_orchestrator_refresh_then_post(hwnd, TRAY_MSG_SHOW_MENU);
		}
		return 0;
	case TRAY_MSG_SHOW_MENU: show_menu(hwnd); return 0;
	case TRAY_MSG_QUIT: DestroyWindow(hwnd); return 0;
	case WM_COMMAND: on_command(hwnd, LOWORD(wparam)); return 0;
	default: return DefWindowProcW(hwnd, msg, wparam, lparam);
	}
}

static void *
tray_body(void *data)
{
	(void)data;
	WNDCLASSEXW wc = {.cbSize = sizeof(wc)};
	wc.lpfnWndProc = tray_wnd_proc;
	wc.hInstance = GetModuleHandleW(NULL);
	wc.lpszClassName = TRAY_CLASS;
	RegisterClassExW(&wc);
	// HWND_MESSAGE makes a message-only window: it is never visible, yet it can own the
	// notification icon and receive its callbacks.
	HWND hwnd = CreateWindowExW(0, TRAY_CLASS, TRAY_TITLE, 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
	if (hwnd == NULL) {
		U_LOG_W("Tray: could not create its window (error %lu); the service runs without a tray", GetLastError());
		// ready is set on failure too, so service_tray_start stops waiting at once and reports
		// false through the NULL window.
		SetEvent(g_tray.ready);
		return NULL;
	}
	g_tray.icon = theme_icon();
	notify_icon(hwnd, NIM_ADD);
	// window is published before ready is set, so the starter sees it as soon as its wait ends.
	g_tray.window = hwnd;
	SetEvent(g_tray.ready);

	MSG msg;
	while (GetMessageW(&msg, NULL, 0, 0) > 0) {
		TranslateMessage(&msg);
		DispatchMessageW(&msg);
	}
	// Clearing window after the loop tells other threads the tray is gone.
	g_tray.window = NULL;
	return NULL;
}

static DWORD WINAPI
tray_thread(LPVOID data)
{
	u_crash_guard_run("tray", tray_body, data);
	return 0;
}

bool
service_tray_start(service_tray_exit_fn on_exit,
                   service_tray_settings_fn on_settings_changed,
                   const struct service_settings *settings)
{
	if (g_tray.thread != NULL) {
		// A second start creates no second thread; it only reports whether the first one got its
		// window.
		return g_tray.window != NULL;
	}
	g_tray.on_exit = on_exit;
	g_tray.on_settings_changed = on_settings_changed;
	if (settings != NULL) {
		g_tray.settings = *settings;
	} else {
		service_settings_defaults(&g_tray.settings);
	}
	g_tray.ready = CreateEventW(NULL, TRUE, FALSE, NULL);
	if (g_tray.ready == NULL) {
		return false;
	}
	g_tray.thread = CreateThread(NULL, 0, tray_thread, NULL, 0, NULL);
	if (g_tray.thread == NULL) {
		CloseHandle(g_tray.ready);
		g_tray.ready = NULL;
		return false;
	}
	// The wait is bounded. After START_WAIT_MS the result is whatever window holds, which is NULL
	// if the thread is still creating it.
	WaitForSingleObject(g_tray.ready, START_WAIT_MS);
	return g_tray.window != NULL;
}

void
service_tray_stop(void)
{
	if (g_tray.thread == NULL) {
		return;
	}
	HWND hwnd = g_tray.window;
	if (hwnd != NULL) {
		// The tray thread is asked to destroy its own window, because a window can only be
		// destroyed by the thread that owns it.
		PostMessageW(hwnd, TRAY_MSG_QUIT, 0, 0);
	}
	// Even if the thread does not end in time, its handle is closed and the state is reset, so a
	// later start creates a new tray.
	if (WaitForSingleObject(g_tray.thread, STOP_WAIT_MS) != WAIT_OBJECT_0) {
		U_LOG_W("Tray: its thread did not end within %d ms", STOP_WAIT_MS);
	}
	CloseHandle(g_tray.thread);
	g_tray.thread = NULL;
	CloseHandle(g_tray.ready);
	g_tray.ready = NULL;
	g_tray.window = NULL;
}

HWND
service_tray_get_window(void)
{
	// NULL before the tray runs, after it ends, or when its window could not be created.
	return g_tray.window;
}
