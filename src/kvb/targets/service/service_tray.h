// The service's notification-area icon: a message-only window on a thread
// of its own, its menu (built as a plain list first, so that what the menu
// holds is decided without a window) and its commands.
#pragma once

#include "kvb_compiler.h"
#include "service_settings.h"
#include "service_workspace_registry.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define SERVICE_TRAY_CALLBACK_MESSAGE (WM_APP + 1)

enum service_tray_command
{
	SERVICE_TRAY_CMD_EXIT = 1001,
	SERVICE_TRAY_CMD_CONTROL_PANEL = 1002,
	SERVICE_TRAY_CMD_ENABLE = 1010,
	SERVICE_TRAY_CMD_DISABLE = 1011,
	SERVICE_TRAY_CMD_AUTO = 1012,
	SERVICE_TRAY_CMD_START_ON_LOGIN = 1030,
	SERVICE_TRAY_CMD_ACTION_FIRST = 1040,
	SERVICE_TRAY_CMD_ACTION_LAST = 1059,
};

enum service_menu_kind
{
	SERVICE_MENU_ITEM,
	SERVICE_MENU_SEPARATOR,
	// Entries up to the matching end go into a submenu titled text.
	SERVICE_MENU_SUBMENU_BEGIN,
	SERVICE_MENU_SUBMENU_END,
};

struct service_menu_entry
{
	enum service_menu_kind kind;
	uint32_t id;
	wchar_t text[256];
	bool checked;
	bool radio;
};

#define SERVICE_MENU_MAX_ENTRIES 48

struct service_menu
{
	uint32_t count;
	struct service_menu_entry entries[SERVICE_MENU_MAX_ENTRIES];
};

// The tray menu for a detected controller (NULL: none), the current mode,
// start on login and whether the settings panel is installed beside the
// service.
void
service_tray_build_menu(const struct workspace_controller_info *controller,
                        enum service_workspace_mode mode,
                        bool start_on_login,
                        bool panel_present,
                        struct service_menu *out);

// The popup menu of a built list; NULL on failure. DestroyMenu it.
HMENU
service_tray_create_menu(const struct service_menu *menu);

// The tray icon's resource for the user's theme: 102 when
// "SystemUsesLightTheme" is non-zero or missing, 101 for a dark theme.
int
service_tray_theme_icon_id(void);

// "lifecycle:enable", "lifecycle:auto", "lifecycle:disable" to their mode.
bool
service_tray_parse_lifecycle_action(const char *type, enum service_workspace_mode *out);

// Called on the tray thread: the exit item, and every settings change
// (already saved).
typedef void (*service_tray_exit_fn)(void);
typedef void (*service_tray_settings_fn)(const struct service_settings *settings);

// Starts the tray thread with the settings (NULL: the defaults); whether
// the tray window exists.
bool
service_tray_start(service_tray_exit_fn on_exit,
                   service_tray_settings_fn on_settings_changed,
                   const struct service_settings *settings);

void
service_tray_stop(void);

// The tray's window, or NULL.
HWND
service_tray_get_window(void);

KVB_EXTERN_C_END
