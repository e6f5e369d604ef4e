// kvb_instance_create: the runtime library's single entry for the instance of
// an XrInstance. It decides, per instance, between the in-process system and
// the service client, and logs the decision so that every log shows which
// mode a process took. The creator's result is returned unchanged; there is
// no fallback from one mode to the other.
#include "target_instance.h"

#include "ipc_client.h"
#include "u_logging.h"
#include "u_sandbox.h"

void
u_trace_marker_init(void)
{
}

// Both export names are the same empty function.
void
u_trace_marker_setup(void) __attribute__((alias("u_trace_marker_init")));

kvb_result
kvb_instance_create(const kvb_instance_info *info, kvb_instance **out_xinst)
{
	u_trace_marker_init();
	t_preload_late_bound_dlls();

	if (info != NULL && info->is_workspace_controller) {
		U_LOG_I("Hybrid mode: workspace controller session \xe2\x80\x94 forcing IPC");
		return ipc_client_instance_create(info, out_xinst);
	}
	if (u_sandbox_should_use_ipc()) {
		U_LOG_W("Hybrid mode: using IPC/service compositor (sandboxed environment)");
		return ipc_client_instance_create(info, out_xinst);
	}
	U_LOG_W("Hybrid mode: using in-process native compositor");
	return t_instance_create(info, out_xinst);
}
