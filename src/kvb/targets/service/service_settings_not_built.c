// The service's settings file, tray and workspace-controller orchestrator
// are not built yet: the settings are the defaults, and there is no tray
// icon and no controller to start. Deleted by the change that builds them.
#include "service_settings.h"

#include <string.h>

void
service_settings_load(struct service_settings *out)
{
	memset(out, 0, sizeof(*out));
	out->workspace_mode = SERVICE_WORKSPACE_AUTO;
	out->start_on_login = true;
}

bool
service_tray_exit_requested(void)
{
	return false;
}

void
service_tray_start(const struct service_settings *settings)
{
	(void)settings;
}

void
service_tray_stop(void)
{
}

void
service_orchestrator_start(const struct service_settings *settings)
{
	(void)settings;
}

void
service_orchestrator_stop(void)
{
}
