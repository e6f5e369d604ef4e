// The workspace-controller orchestrator: finds the registered controller,
// starts it with "--service-managed", watches and restarts it, stops it,
// runs its menu actions and, in auto mode, starts it on Ctrl+Space. It
// also answers the IPC server's questions about who is the controller.
//
// Registry reads, starting, stopping and waiting on programs all run on
// the orchestrator's own worker thread; the tray thread (which carries the
// keyboard hook) and the IPC threads only post requests or read state.
#pragma once

#include "kvb_compiler.h"
#include "service_orchestrator_rules.h"
#include "service_settings.h"
#include "service_workspace_registry.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Messages of the tray window that the orchestrator handles.
#define SERVICE_ORCH_MSG_HOTKEY (WM_APP + 0x64)
#define SERVICE_ORCH_MSG_INSTALL_HOOK (WM_APP + 0x65)
#define SERVICE_ORCH_MSG_REMOVE_HOOK (WM_APP + 0x66)

// Starts the worker with a copy of the settings, takes over the tray
// window's messages when a tray exists, and detects and applies the mode.
void
service_orchestrator_start(const struct service_settings *settings);

// Stops the controller it started (up to 3 s) and the worker.
void
service_orchestrator_stop(void);

// The settings changed on the tray: a new mode is applied, and Enable
// applied again re-arms a controller that was given up on.
void
service_orchestrator_settings_changed(const struct service_settings *settings);

// Detects again (a change of detection applies the current mode), then
// posts msg to hwnd; at once when the orchestrator does not run.
void
service_orchestrator_refresh_then_post(HWND hwnd, UINT msg);

// Runs the controller with "--workspace-action <name>", without waiting.
void
service_orchestrator_dispatch_controller_action(const char *name);

// A copy of the detected controller; false (and *out cleared) when none.
bool
service_orchestrator_get_controller(struct workspace_controller_info *out);
bool
service_orchestrator_has_controller(void);

// Hooks of the IPC server. The pid of the controller the service started
// while it runs, else 0; safe on any thread.
uint32_t
service_orchestrator_get_spawned_controller_pid(void);
// CONTROLLER: the image is the detected or a registered controller binary;
// DIAG: the image lies in the service's own folder; anything else false.
bool
service_verify_client_class(int32_t pid, const char *exe_path, uint32_t client_class);
bool
service_orchestrator_controller_supports_file_dialog(void);

bool
service_orchestrator_is_controller_binary(const char *path);
bool
service_is_install_dir_binary(const char *path);

// Ends, in the user's session, every process whose image is binary (by
// canonical path); returns how many. Other programs of the same file name
// are left alone.
uint32_t
service_orchestrator_sweep_binary(const char *binary);

// Tests: the restart delays of enable mode (NULL: the default policy).
void
service_orchestrator_set_backoff_policy(const struct service_backoff_policy *policy);

// Tests: whether the foreground thread's input is an IME's, as the
// keyboard hook asks it (NULL: the real question). Under Wine every
// keyboard layout reports itself as an IME.
typedef bool (*service_orchestrator_ime_probe_fn)(void);
void
service_orchestrator_set_ime_probe(service_orchestrator_ime_probe_fn probe);

KVB_EXTERN_C_END
