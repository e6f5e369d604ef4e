// The workspace controllers registered on the machine: HKLM
// "Software\Halvorn\WorkspaceControllers" (64-bit view), one subkey per
// controller, and which one the service uses.
#pragma once

#include "kvb_compiler.h"
#include "service_settings.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define WORKSPACE_REGISTRY_KEY L"Software\\Halvorn\\WorkspaceControllers"
// DWORD on that key: 1 lets a path in the per-user "service.json" name the
// controller. The key is writable by administrators only; the file by any
// program of the user, which must not be able to choose the program that
// the service trusts as its controller.
#define WORKSPACE_REGISTRY_DEV_OVERRIDE L"AllowDevOverride"

#define WORKSPACE_MAX_CONTROLLERS 16
#define WORKSPACE_MAX_ACTIONS 16
#define WORKSPACE_CONTROLLER_SUPPORTS_FILE_DIALOG 0x1u

struct workspace_controller_action
{
	char label[128];
	char type[32];
};

struct workspace_controller_info
{
	char id[64];
	char binary[260];
	char display_name[256];
	char vendor[64];
	char version[32];
	char uninstall_string[260];
	uint32_t flags;
	uint32_t action_count;
	struct workspace_controller_action actions[WORKSPACE_MAX_ACTIONS];
};

// Reads up to max registered controllers, in registry order, skipping those
// whose "Binary" is missing or not an existing file; returns how many.
uint32_t
service_workspace_registry_enumerate(struct workspace_controller_info *out, uint32_t max);

// Whether the registry allows a path in the settings to name the controller.
bool
service_workspace_dev_override_allowed(void);

// The controller the settings choose: a development path (only where the
// registry allows it, absolute and without '"'), else the registered one
// whose id equals workspace_binary (ignoring case), else the first. False
// with *out cleared when there is none.
bool
service_workspace_detect(const struct service_settings *settings, struct workspace_controller_info *out);

KVB_EXTERN_C_END
