// halvorn-service: the Halvorn service program. One per user session; the
// runtime library and the command-line tool start it without arguments when
// its pipe is missing, the logon entry with "--autostart".
#include "ipc_protocol.h"
#include "ipc_server.h"
#include "service_orchestrator.h"
#include "service_settings.h"
#include "service_tray.h"

#include "u_crash_guard.h"
#include "u_file_logging.h"
#include "u_logging.h"
#include "u_metrics.h"
#include "u_win.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SINGLETON_WAIT_MS 3000

struct main_args
{
	int argc;
	char **argv;
	struct ipc_server_main_info info;
	int result;
};

static void *
run_server(void *data)
{
	struct main_args *args = (struct main_args *)data;
	args->result = ipc_server_main(args->argc, args->argv, &args->info);
	return NULL;
}

static void
on_tray_exit(void)
{
	ipc_server_request_tray_exit();
}

static void
on_settings_changed(const struct service_settings *settings)
{
	service_orchestrator_settings_changed(settings);
}

// Whether some process already serves the service's pipe; its pid (0 when
// unknown) and image path in the outputs. Nothing is sent to it. The pipe
// is made with the first-instance flag, but a platform that does not hold
// to it would let this instance add its instances beside the squatter's,
// and clients would land on either: so the check comes before the server.
static bool
pipe_already_served(DWORD *out_pid, char *out_image, DWORD image_size)
{
	*out_pid = 0;
	snprintf(out_image, image_size, "?");
	if (!WaitNamedPipeA(IPC_PIPE_NAME, 1) && GetLastError() == ERROR_FILE_NOT_FOUND) {
		return false;
	}
	HANDLE probe = CreateFileA(IPC_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
	if (probe != INVALID_HANDLE_VALUE) {
		ULONG pid = 0;
		if (GetNamedPipeServerProcessId(probe, &pid)) {
			*out_pid = pid;
		}
		CloseHandle(probe);
	}
	HANDLE process = *out_pid != 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *out_pid) : NULL;
	if (process != NULL) {
		DWORD size = image_size;
		if (!QueryFullProcessImageNameA(process, 0, out_image, &size)) {
			snprintf(out_image, image_size, "?");
		}
		CloseHandle(process);
	}
	return true;
}

static bool
has_arg(int argc, char **argv, const char *arg)
{
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], arg) == 0) {
			return true;
		}
	}
	return false;
}

int WINAPI
WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show)
{
	(void)instance;
	(void)previous;
	(void)command_line;
	(void)show;
	int argc = __argc;
	char **argv = __argv;

	u_win_enable_per_monitor_dpi(NULL);
	u_win_try_privilege_or_priority_from_args(U_LOGGING_INFO, argc, argv);
	u_file_logging_init();
	u_crash_guard_install_exit_witness();

	struct service_settings settings;
	service_settings_load(&settings);
	const bool workspace = has_arg(argc, argv, "--workspace");
	const bool autostart = has_arg(argc, argv, "--autostart");

	if (autostart && !settings.start_on_login) {
		U_LOG_W("Start-on-login is disabled in service.json; exiting (logon auto-start).");
		u_crash_guard_mark_orderly_exit();
		exit(0);
	}

	// Held until the process ends. A previous instance that is shutting
	// down has SINGLETON_WAIT_MS to let go.
	HANDLE singleton = CreateMutexW(NULL, TRUE, L"Local\\Halvorn.Service.Singleton");
	if (singleton != NULL && GetLastError() == ERROR_ALREADY_EXISTS) {
		DWORD w = WaitForSingleObject(singleton, SINGLETON_WAIT_MS);
		if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
			U_LOG_W("Another halvorn-service instance owns the singleton mutex; this instance exits without "
			        "touching the tray or hotkey (#975).");
			u_crash_guard_mark_orderly_exit();
			return 0;
		}
	}

	// The singleton is ours, so no service of ours serves the pipe: whoever
	// does is another program, and this instance would not own its pipe.
	DWORD squatter = 0;
	char squatter_image[MAX_PATH];
	if (pipe_already_served(&squatter, squatter_image, sizeof(squatter_image))) {
		U_LOG_E("The service pipe %s is already served by process %lu (%s), which is not a halvorn-service "
		        "instance: this instance does not own the pipe and exits.",
		        IPC_PIPE_NAME, (unsigned long)squatter, squatter_image);
		u_crash_guard_mark_orderly_exit();
		return -1;
	}

	service_tray_start(on_tray_exit, on_settings_changed, &settings);
	service_orchestrator_start(&settings);
	ipc_server_set_controller_pid_source(service_orchestrator_get_spawned_controller_pid);
	ipc_server_set_class_verifier(service_verify_client_class);
	ipc_server_set_file_dialog_support_source(service_orchestrator_controller_supports_file_dialog);
	u_metrics_init();

	struct main_args args;
	memset(&args, 0, sizeof(args));
	args.argc = argc;
	args.argv = argv;
	snprintf(args.info.window_title, sizeof(args.info.window_title), "Halvorn Service");
	args.info.open_mode = 0;
	args.info.workspace = workspace;
	args.result = -1;
	u_crash_guard_run("service-main", run_server, &args);

	u_metrics_close();
	service_orchestrator_stop();
	service_tray_stop();
	u_crash_guard_mark_orderly_exit();
	return args.result;
}
