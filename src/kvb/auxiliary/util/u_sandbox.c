// Whether this process must reach the runtime through the service. Every
// read goes to the environment again: the decision is made per instance.
#include "u_sandbox.h"

#include "u_logging.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

// The value of name from the C run time's environment, else from the
// process environment (through a buffer of size bytes). NULL when unset.
static const char *
read_env(const char *name, char *buf, DWORD size)
{
	const char *value = getenv(name);
	if (value != NULL) {
		return value;
	}
	DWORD len = GetEnvironmentVariableA(name, buf, size);
	if (len == 0 || len >= size) {
		return NULL;
	}
	return buf;
}

bool
u_sandbox_is_workspace_session(void)
{
	char buf[16];
	const char *value = read_env("HALVORN_WORKSPACE_SESSION", buf, sizeof(buf));
	return value != NULL && strcmp(value, "1") == 0;
}

bool
u_sandbox_is_app_container(void)
{
	HANDLE token = NULL;
	if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
		U_LOG_W("Failed to open process token for AppContainer check (error %lu)", GetLastError());
		return false;
	}
	DWORD is_app_container = 0;
	DWORD returned = 0;
	BOOL ok = GetTokenInformation(token, TokenIsAppContainer, &is_app_container, sizeof(is_app_container), &returned);
	DWORD error = GetLastError();
	CloseHandle(token);
	if (!ok) {
		U_LOG_W("Failed to query TokenIsAppContainer (error %lu)", error);
		return false;
	}
	return is_app_container != 0;
}

bool
u_sandbox_should_use_ipc(void)
{
	char force_buf[64];
	const char *force = read_env("KVB_FORCE_MODE", force_buf, sizeof(force_buf));

	// A connected pipe handed down by the parent wins over every forced mode.
	const char *fd = getenv("HVN_IPC_FD");
	if (fd != NULL && fd[0] != '\0') {
		U_LOG_I("HVN_IPC_FD=%s: adopting a connected service socket, forcing IPC mode", fd);
		return true;
	}

	if (force != NULL) {
		if (strcmp(force, "native") == 0) {
			U_LOG_I("KVB_FORCE_MODE=native: forcing in-process native compositor");
			return false;
		}
		if (strcmp(force, "ipc") == 0) {
			U_LOG_I("KVB_FORCE_MODE=ipc: forcing IPC/service mode");
			return true;
		}
		U_LOG_W("Unknown KVB_FORCE_MODE value '%s', using automatic detection", force);
	}

	if (u_sandbox_is_workspace_session()) {
		U_LOG_I("HALVORN_WORKSPACE_SESSION=1: forcing IPC mode for workspace controller");
		return true;
	}

	if (u_sandbox_is_app_container()) {
		U_LOG_I("Sandbox detected, using IPC/service mode");
		return true;
	}
	return false;
}
