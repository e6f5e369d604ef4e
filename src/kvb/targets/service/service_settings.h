// The service's settings file, tray and workspace-controller orchestrator,
// as the service program uses them.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>

KVB_EXTERN_C_BEGIN

enum service_workspace_mode
{
	SERVICE_WORKSPACE_ENABLE = 0,
	SERVICE_WORKSPACE_DISABLE = 1,
	SERVICE_WORKSPACE_AUTO = 2,
};

struct service_settings
{
	enum service_workspace_mode workspace_mode;
	bool start_on_login;
	char workspace_binary[260];
};

// Reads "service.json"; the defaults (auto, start on login, no binary) when
// it is missing.
void
service_settings_load(struct service_settings *out);

// The tray's exit item asked the service to stop.
bool
service_tray_exit_requested(void);

void
service_tray_start(const struct service_settings *settings);

void
service_tray_stop(void);

void
service_orchestrator_start(const struct service_settings *settings);

void
service_orchestrator_stop(void);

KVB_EXTERN_C_END
