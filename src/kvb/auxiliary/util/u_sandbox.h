// Whether this process must reach the runtime through the service: sandboxed
// (AppContainer) processes, workspace-controller processes and forced modes.
#pragma once

#include <stdbool.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// True when the process must use the service. First rule that applies:
// HVN_IPC_FD set and non-empty; KVB_FORCE_MODE "native" (false) or "ipc"
// (true), any other value is warned about and ignored;
// HALVORN_WORKSPACE_SESSION "1"; an AppContainer token. Logs its reason.
bool
u_sandbox_should_use_ipc(void);

// HALVORN_WORKSPACE_SESSION is exactly "1".
bool
u_sandbox_is_workspace_session(void);

// The process token is an AppContainer token; a token that cannot be read
// counts as not sandboxed (logged).
bool
u_sandbox_is_app_container(void);

KVB_EXTERN_C_END
