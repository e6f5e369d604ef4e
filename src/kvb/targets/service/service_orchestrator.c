// The orchestrator's state and its worker. One lock guards the shared state;
// the spawned pid and whether a controller runs are also kept in atomics so
// that the IPC threads and the keyboard hook read them without the lock.
#include "service_orchestrator.h"
#include "service_orchestrator_log.h"
#include "service_paths.h"
#include "service_tray.h"

#include "ipc_connection.h"
#include "kvb_instance.h"
#include "os/os_time.h"
#include "u_crash_guard.h"

#include <imm.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Bounds every wait for a terminated process to end (the controller in terminate_controller and
// each swept process) and the stop-time message to the tray window.
#define STOP_WAIT_MS 3000
// How long service_orchestrator_stop waits for the worker after posting REQ_STOP; longer than
// STOP_WAIT_MS because the worker may itself spend up to STOP_WAIT_MS in terminate_controller
// before it returns.
#define WORKER_STOP_WAIT_MS 8000
// The worker wakes at least this often even with nothing to do.
#define WORKER_TICK_MS 1000
// Action names waiting for the worker beyond this count are dropped by
// service_orchestrator_dispatch_controller_action rather than blocking the caller.
#define MAX_QUEUED_ACTIONS 8
// Size, in wide characters, of a built command line and of each converted argument; a launch that
// would exceed it fails instead of being truncated.
#define MAX_COMMAND_LINE 1024
// Only the existence of this named mutex is tested, by the hook; the service never creates or owns
// it.
#define SHELL_MUTEX L"Local\\Halvorn.Shell.Singleton"
// How long the hook may ask another thread whether its IME is open.
#define IME_QUERY_MS 30

// Bits OR-ed into g.requests, so several posts before the worker wakes merge into one pass; the
// worker handles them in its own fixed order (stop, detect-and-apply, refresh, apply, spawn), not
// in posting order.
enum request
{
	REQ_DETECT_AND_APPLY = 1u << 0,
	REQ_APPLY = 1u << 1,
	REQ_REFRESH = 1u << 2,
	REQ_SPAWN = 1u << 3,
	REQ_STOP = 1u << 4,
};

// All orchestrator state in one static instance, grouped by which threads may touch each field.
static struct
{
	CRITICAL_SECTION lock;
	// Set by ensure_lock once the critical section and the default policy are ready.
	bool lock_ready;

	// Guarded by lock.
	struct service_settings settings;
	// Result of the last detection; meaningful only while detected is true.
	struct workspace_controller_info controller;
	bool detected;
	bool hotkey_installed;
	// Pending REQ_ bits; the worker takes and clears them all at the start of each pass.
	uint32_t requests;
	// Queued action names, each NUL-terminated; only the first action_count rows are valid.
	char actions[MAX_QUEUED_ACTIONS][WORKSPACE_MAX_ACTIONS * 2];
	uint32_t action_count;
	// One pending notification target: a newer refresh call replaces one the worker has not yet
	// posted.
	HWND refresh_hwnd;
	UINT refresh_msg;
	// Read by on_controller_exit; ensure_lock installs the default, and start does not reset it,
	// so a policy set before start still holds.
	struct service_backoff_policy policy;

	// Read without the lock.
	volatile LONG spawned_pid;
	// 1 exactly while process is non-NULL; the keyboard hook passes it to the hotkey decision.
	volatile LONG running;

	// The worker's own.
	HANDLE process;
	// Monotonic launch time, used to measure how long the controller lived.
	int64_t started_ns;
	struct service_backoff backoff;
	// Once true, Enable mode stops restarting the controller until apply_workspace_mode runs for
	// Enable again.
	bool gave_up;
	// Monotonic deadline of a delayed restart; 0 means none is pending.
	int64_t restart_at_ns;

	// The tray thread's own.
	HHOOK hook;

	// Auto-reset event that wakes the worker; created signalled so the first pass runs at once.
	HANDLE wake;
	HANDLE worker;
	// Tray window whose procedure was replaced, or NULL when the subclass was not made.
	HWND subclassed;
	WNDPROC previous_proc;
} g;

// INIT_ONCE lets any thread be the first caller: exactly one initializes the lock and policy while
// concurrent callers block until that completes.
static void
ensure_lock(void)
{
	static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
	BOOL pending = FALSE;
	if (InitOnceBeginInitialize(&once, 0, &pending, NULL) && pending) {
		InitializeCriticalSection(&g.lock);
		g.policy = service_backoff_default_policy;
		g.lock_ready = true;
		InitOnceComplete(&once, 0, NULL);
	}
}

// Sets the bits under the lock, then signals the worker; with an auto-reset event, several posts
// during a busy pass yield one more pass that sees all their bits.
static void
post_request(uint32_t bits)
{
	EnterCriticalSection(&g.lock);
	g.requests |= bits;
	LeaveCriticalSection(&g.lock);
	if (g.wake != NULL) {
		SetEvent(g.wake);
	}
}

// Copies the mode under the lock because settings_changed may replace g.settings from the tray
// thread at any time.
static enum service_workspace_mode
current_mode(void)
{
	EnterCriticalSection(&g.lock);
	enum service_workspace_mode mode = g.settings.workspace_mode;
	LeaveCriticalSection(&g.lock);
	return mode;
}


/*
 *
 * Starting programs.
 *
 */

// Appends arg to cmd as one argument that the C run time splits back
// unchanged: quoted, with backslashes before quotes doubled, when needed.
static bool
append_argument(wchar_t *cmd, size_t count, const wchar_t *arg)
{
	// New text is appended after the existing contents of cmd, which must already be
	// NUL-terminated.
	size_t len = wcslen(cmd);
	// Empty arguments and those with space, tab or a quote are quoted; e.g. "" becomes "\"\"" and
	// a b becomes "\"a b\"".
	bool quote = arg[0] == L'\0' || wcspbrk(arg, L" \t\"") != NULL;
	wchar_t buf[MAX_COMMAND_LINE];
	size_t n = 0;
	// Every argument is preceded by one space separating it from what is already in cmd.
	buf[n++] = L' ';
	if (quote) {
		buf[n++] = L'"';
	}
	// Each pass consumes a run of backslashes and then one character (or the terminator) and
	// decides how many backslashes to emit.
	for (const wchar_t *c = arg;; c++) {
		size_t backslashes = 0;
		while (*c == L'\\') {
			backslashes++;
			c++;
		}
		size_t repeat = backslashes;
		if (*c == L'\0' && quote) {
			repeat = backslashes * 2;
		} else if (*c == L'"') {
			// Backslashes before a literal quote are doubled plus one to escape the quote itself:
			// x"y becomes "x\"y".
			repeat = backslashes * 2 + 1;
		}
		// Backslashes not followed by a quote or the quoted end are copied unchanged, as in
		// C:\dir\f; the limit keeps room for a closing quote and the terminator.
		for (size_t i = 0; i < repeat && n < MAX_COMMAND_LINE - 3; i++) {
			buf[n++] = L'\\';
		}
		if (*c == L'\0') {
			break;
		}
		// An argument too long for the scratch buffer fails the whole launch rather than being cut
		// short.
		if (n >= MAX_COMMAND_LINE - 3) {
			return false;
		}
		buf[n++] = *c;
	}
	if (quote) {
		buf[n++] = L'"';
	}
	buf[n] = L'\0';
	// The built argument, plus its terminator, must fit in the remainder of cmd, or cmd is left
	// unchanged.
	if (len + n >= count) {
		return false;
	}
	wcscpy(cmd + len, buf);
	return true;
}

// Starts binary with the given arguments: the exact file (no search), a
// quoted command line, no inherited handles, no console, the service's
// allow-listed environment and the program's own folder. The caller owns
// *out_process.
static bool
launch_child_with_log(const char *binary, const char *const *args, size_t arg_count, HANDLE *out_process, DWORD *out_pid)
{
	*out_process = NULL;
	*out_pid = 0;
	wchar_t app[MAX_PATH * 2];
	// The path goes both into quotes on the command line and as the application name, so it must
	// be absolute (no search) and contain no quote that would end the quoted first argument.
	if (!service_path_is_absolute(binary) || strchr(binary, '"') != NULL ||
	    !service_utf8_to_wide(binary, app, MAX_PATH * 2)) {
		ORCH_W("Failed to launch: %s (refused: not an absolute path without quotes)", binary);
		return false;
	}
	wchar_t cmd[MAX_COMMAND_LINE];
	// The binary is argv[0], always quoted, so spaces in its path do not split it.
	int n = _snwprintf(cmd, MAX_COMMAND_LINE, L"\"%ls\"", app);
	bool fits = n > 0 && n < MAX_COMMAND_LINE;
	// Stops at the first argument that fails to convert or fit; fits then reports the failure.
	for (size_t i = 0; i < arg_count && fits; i++) {
		wchar_t warg[MAX_COMMAND_LINE];
		fits = service_utf8_to_wide(args[i], warg, MAX_COMMAND_LINE) && append_argument(cmd, MAX_COMMAND_LINE, warg);
	}
	// The UTF-8 copy exists only for the failure log message.
	char cmd_utf8[MAX_COMMAND_LINE * 3];
	if (!fits) {
		ORCH_W("Failed to launch: %s (command line too long)", binary);
		return false;
	}
	service_wide_to_utf8(cmd, cmd_utf8, sizeof(cmd_utf8));

	// The child's working directory is the binary's own folder, keeping the trailing separator;
	// with no separator found, NULL makes the child inherit the service's directory.
	wchar_t folder[MAX_PATH * 2];
	wcscpy(folder, app);
	wchar_t *last = wcsrchr(folder, L'\\');
	if (last == NULL) {
		last = wcsrchr(folder, L'/');
	}
	if (last != NULL) {
		last[1] = L'\0';
	}
	// The environment block is wide, hence CREATE_UNICODE_ENVIRONMENT, and is freed right after
	// CreateProcessW.
	wchar_t *env = ipc_client_launch_environment();
	STARTUPINFOW si = {.cb = sizeof(si)};
	PROCESS_INFORMATION pi = {0};
	BOOL ok = CreateProcessW(app, cmd, NULL, NULL, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, env,
	                         last != NULL ? folder : NULL, &si, &pi);
	// The error is captured before free, which could otherwise change the last-error value
	// reported.
	DWORD err = GetLastError();
	free(env);
	if (!ok) {
		ORCH_W("Failed to launch: %s (error %lu)", cmd_utf8, err);
		return false;
	}
	// Only the process handle is kept; the primary thread handle is not needed.
	CloseHandle(pi.hThread);
	*out_process = pi.hProcess;
	*out_pid = pi.dwProcessId;
	return true;
}


/*
 *
 * The hotkey (tray thread).
 *
 */

static bool
foreground_ime_active(void)
{
	// No foreground window, for example during a desktop switch, counts as no IME.
	HWND fg = GetForegroundWindow();
	if (fg == NULL) {
		return false;
	}
	DWORD tid = GetWindowThreadProcessId(fg, NULL);
	// An IME keyboard layout on the foreground window's thread counts as active without asking
	// that thread anything.
	if (ImmIsIME(GetKeyboardLayout(tid))) {
		return true;
	}
	HWND ime = ImmGetDefaultIMEWnd(fg);
	DWORD_PTR open = 0;
	// IMC_GETOPENSTATUS through the IME window; bounded, as every key waits.
	return ime != NULL &&
	       SendMessageTimeoutW(ime, WM_IME_CONTROL, 0x0005, 0, SMTO_ABORTIFHUNG, IME_QUERY_MS, &open) != 0 &&
	       open != 0;
}

// Asked by the hook; tests may put another in its place.
static service_orchestrator_ime_probe_fn ime_probe = foreground_ime_active;

// Passing NULL restores the built-in foreground check.
void
service_orchestrator_set_ime_probe(service_orchestrator_ime_probe_fn probe)
{
	ime_probe = probe != NULL ? probe : foreground_ime_active;
}

// Opening with SYNCHRONIZE only tests for existence; the handle is closed at once and nothing is
// waited on.
static bool
shell_mutex_exists(void)
{
	HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, SHELL_MUTEX);
	if (m == NULL) {
		return false;
	}
	CloseHandle(m);
	return true;
}

// Runs on the tray thread for every key in the session, so it must return quickly; modifier state
// comes from the high bit of GetAsyncKeyState.
static LRESULT CALLBACK
keyboard_hook(int code, WPARAM wparam, LPARAM lparam)
{
	if (code == HC_ACTION) {
		const KBDLLHOOKSTRUCT *k = (const KBDLLHOOKSTRUCT *)lparam;
		struct service_hotkey_input in = {
		    .vk = k->vkCode,
		    .key_down = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN,
		    .ctrl = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0,
		    .shift = (GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0,
		    .alt = (GetAsyncKeyState(VK_MENU) & 0x8000) != 0,
		    .lwin = (GetAsyncKeyState(VK_LWIN) & 0x8000) != 0,
		    .rwin = (GetAsyncKeyState(VK_RWIN) & 0x8000) != 0,
		    .controller_running = g.running != 0,
		};
		// The machine is asked only about the one key combination.
		if (service_hotkey_is_candidate(&in)) {
			in.shell_mutex_exists = shell_mutex_exists();
			// The IME probe, which may wait up to IME_QUERY_MS, is skipped when the shell mutex
			// exists.
			in.ime_active = !in.shell_mutex_exists && ime_probe();
			if (service_hotkey_decide(&in) == SERVICE_HOTKEY_SWALLOW_AND_POST) {
				HWND tray = service_tray_get_window();
				// The key is swallowed only if the post succeeded; without a tray window it passes
				// on to other programs.
				if (tray != NULL && PostMessageW(tray, SERVICE_ORCH_MSG_HOTKEY, 0, 0)) {
					return 1;
				}
			}
		}
	}
	return CallNextHookEx(NULL, code, wparam, lparam);
}

// Replaces the tray window's procedure, so it runs on the tray thread; launching is handed to the
// worker through REQ_SPAWN so no process is created on this thread.
static LRESULT CALLBACK
orchestrator_wnd_proc_hook(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam)
{
	switch (msg) {
	case SERVICE_ORCH_MSG_HOTKEY:
		ORCH_W("Ctrl+Space pressed — launching workspace controller");
		post_request(REQ_SPAWN);
		return 0;
	case SERVICE_ORCH_MSG_INSTALL_HOOK:
		if (g.hook == NULL) {
			// A low-level hook is serviced by the thread that installs it, which is why
			// installation is posted here instead of done on the worker; the g.hook check makes
			// repeated posts harmless.
			g.hook = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook, GetModuleHandleW(NULL), 0);
			if (g.hook != NULL) {
				ORCH_W("Installed Ctrl+Space keyboard hook (Auto mode)");
			} else {
				ORCH_W("SetWindowsHookEx(WH_KEYBOARD_LL) failed: error %lu", GetLastError());
			}
		}
		return 0;
	case SERVICE_ORCH_MSG_REMOVE_HOOK:
	case WM_DESTROY:
		// The hook lives on this thread, which ends with the window.
		if (g.hook != NULL) {
			UnhookWindowsHookEx(g.hook);
			g.hook = NULL;
		}
		// Removal answers itself with 0, while WM_DESTROY still reaches the previous procedure
		// after the hook is gone.
		return msg == WM_DESTROY ? CallWindowProcW(g.previous_proc, hwnd, msg, wparam, lparam) : 0;
	default: return CallWindowProcW(g.previous_proc, hwnd, msg, wparam, lparam);
	}
}

// Called from the worker; the flag is set as soon as the post succeeds, so later calls do nothing
// until uninstall clears it.
static void
install_workspace_hotkey(void)
{
	EnterCriticalSection(&g.lock);
	bool installed = g.hotkey_installed;
	LeaveCriticalSection(&g.lock);
	if (installed) {
		return;
	}
	HWND tray = service_tray_get_window();
	if (tray != NULL && PostMessageW(tray, SERVICE_ORCH_MSG_INSTALL_HOOK, 0, 0)) {
		EnterCriticalSection(&g.lock);
		g.hotkey_installed = true;
		LeaveCriticalSection(&g.lock);
	} else {
		ORCH_W("install_workspace_hotkey: could not post to tray HWND");
	}
}

// The flag is cleared first and removal is posted only if it was set, so repeated calls post at
// most once.
static void
uninstall_workspace_hotkey(void)
{
	EnterCriticalSection(&g.lock);
	bool installed = g.hotkey_installed;
	g.hotkey_installed = false;
	LeaveCriticalSection(&g.lock);
	HWND tray = service_tray_get_window();
	if (installed && tray != NULL) {
		PostMessageW(tray, SERVICE_ORCH_MSG_REMOVE_HOOK, 0, 0);
	}
}


/*
 *
 * The worker.
 *
 */

static bool
detected_controller(struct workspace_controller_info *out)
{
	// Copies detection and controller in one locked section so they match; out may be NULL when
	// only the flag is wanted.
	EnterCriticalSection(&g.lock);
	bool detected = g.detected;
	if (out != NULL) {
		*out = g.controller;
	}
	LeaveCriticalSection(&g.lock);
	return detected;
}

// Detects with the current settings; whether detection changed.
static bool
detect_workspace_controller(void)
{
	// Settings are copied so service_workspace_detect runs without holding the lock.
	struct service_settings settings;
	EnterCriticalSection(&g.lock);
	settings = g.settings;
	bool was = g.detected;
	LeaveCriticalSection(&g.lock);

	struct workspace_controller_info info;
	bool found = service_workspace_detect(&settings, &info);

	EnterCriticalSection(&g.lock);
	g.controller = info;
	g.detected = found;
	LeaveCriticalSection(&g.lock);
	// True only when found flips; a different binary found while one was already found returns
	// false.
	return found != was;
}

// Worker-only fields plus the two atomics other threads read; the start time is reset on every
// call, including when clearing.
static void
set_running(HANDLE process, DWORD pid)
{
	g.process = process;
	g.started_ns = os_monotonic_get_ns();
	InterlockedExchange(&g.running, process != NULL ? 1 : 0);
	InterlockedExchange(&g.spawned_pid, (LONG)pid);
}

static bool
launch_controller(void)
{
	struct workspace_controller_info c;
	if (!detected_controller(&c)) {
		return false;
	}
	static const char *const args[] = {"--service-managed"};
	HANDLE process;
	DWORD pid;
	if (!launch_child_with_log(c.binary, args, 1, &process, &pid)) {
		return false;
	}
	set_running(process, pid);
	// Lets the newly launched controller bring its window to the foreground.
	AllowSetForegroundWindow(pid);
	return true;
}

static void
spawn_workspace(void)
{
	// Does nothing while a controller launched by this worker runs or when none is detected.
	if (g.process != NULL || !detected_controller(NULL)) {
		return;
	}
	if (!launch_controller()) {
		return;
	}
	ORCH_W("Launched workspace controller (PID %lu)", (unsigned long)g.spawned_pid);
	// In Auto mode the hook is removed while the controller runs; on_controller_exit installs it
	// again.
	if (current_mode() == SERVICE_WORKSPACE_AUTO) {
		uninstall_workspace_hotkey();
	}
}

static void
terminate_controller(void)
{
	if (g.process == NULL) {
		return;
	}
	TerminateProcess(g.process, 0);
	// The wait is bounded; the handle is closed and state cleared even if the process has not
	// ended by then.
	WaitForSingleObject(g.process, STOP_WAIT_MS);
	CloseHandle(g.process);
	set_running(NULL, 0);
}

// Ends every process in this session, other than the service, whose executable is binary; returns
// how many it terminated, 0 when the path cannot be made canonical or no snapshot is available.
uint32_t
service_orchestrator_sweep_binary(const char *binary)
{
	wchar_t target[MAX_PATH * 2];
	if (!service_path_canonical(binary, target, MAX_PATH * 2)) {
		return 0;
	}
	const wchar_t *file = wcsrchr(target, L'\\');
	file = file != NULL ? file + 1 : target;
	DWORD own_session = 0;
	ProcessIdToSessionId(GetCurrentProcessId(), &own_session);

	HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
	if (snap == INVALID_HANDLE_VALUE) {
		return 0;
	}
	uint32_t swept = 0;
	PROCESSENTRY32W pe = {.dwSize = sizeof(pe)};
	for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
		DWORD session = 0;
		// Cheap filters first: file name compared case-insensitively, then the session; e.g. for
		// C:\X\ctl.exe only processes named ctl.exe are opened.
		if (pe.th32ProcessID == GetCurrentProcessId() || _wcsicmp(pe.szExeFile, file) != 0 ||
		    !ProcessIdToSessionId(pe.th32ProcessID, &session) || session != own_session) {
			continue;
		}
		HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
		                       pe.th32ProcessID);
		if (h == NULL) {
			continue;
		}
		wchar_t image[MAX_PATH * 2];
		DWORD len = MAX_PATH * 2;
		char image_utf8[MAX_PATH * 6];
		// The full image path must be the same file, so a ctl.exe from another folder matching by
		// name is left running.
		if (QueryFullProcessImageNameW(h, 0, image, &len) &&
		    service_wide_to_utf8(image, image_utf8, sizeof(image_utf8)) && service_path_same_file(image_utf8, binary) &&
		    TerminateProcess(h, 0)) {
			WaitForSingleObject(h, STOP_WAIT_MS);
			swept++;
		}
		CloseHandle(h);
	}
	CloseHandle(snap);
	return swept;
}

static void
apply_workspace_mode(enum service_workspace_mode mode)
{
	struct workspace_controller_info c;
	if (!detected_controller(&c)) {
		// Ctrl+Space is taken from every program only while there is a
		// controller to start.
		uninstall_workspace_hotkey();
		return;
	}
	// Any pending delayed restart is dropped; each mode below decides afresh.
	g.restart_at_ns = 0;
	switch (mode) {
	case SERVICE_WORKSPACE_ENABLE:
		uninstall_workspace_hotkey();
		// Resetting the backoff here is what lets an explicit apply restart a controller after
		// restarts were given up.
		g.backoff.short_lives = 0;
		g.gave_up = false;
		spawn_workspace();
		break;
	case SERVICE_WORKSPACE_DISABLE: {
		uninstall_workspace_hotkey();
		if (g.process != NULL) {
			terminate_controller();
			ORCH_W("Terminated workspace controller (Disable mode)");
		}
		// Disable also ends copies of the controller this worker did not launch.
		uint32_t swept = service_orchestrator_sweep_binary(c.binary);
		const char *file = strrchr(c.binary, '\\');
		ORCH_W("Swept %u stray '%s' instance(s) (Disable mode)", swept, file != NULL ? file + 1 : c.binary);
		break;
	}
	case SERVICE_WORKSPACE_AUTO:
		// The hotkey is installed only when no controller runs; spawn_workspace and
		// on_controller_exit keep that true afterwards.
		if (g.process == NULL) {
			install_workspace_hotkey();
		}
		break;
	default: break;
	}
}

static void
on_controller_exit(void)
{
	// Measured before set_running resets started_ns; e.g. a controller launched 1.5 s ago gives
	// 1500.
	const int64_t life_ms = (os_monotonic_get_ns() - g.started_ns) / 1000000;
	CloseHandle(g.process);
	set_running(NULL, 0);
	ORCH_W("Workspace controller process exited");

	if (!detected_controller(NULL)) {
		return;
	}
	struct service_backoff_policy policy;
	EnterCriticalSection(&g.lock);
	policy = g.policy;
	LeaveCriticalSection(&g.lock);
	switch (current_mode()) {
	case SERVICE_WORKSPACE_AUTO: install_workspace_hotkey(); break;
	case SERVICE_WORKSPACE_ENABLE: {
		if (g.gave_up) {
			break;
		}
		// The backoff returns SERVICE_BACKOFF_GIVE_UP, 0 for an immediate restart, or a delay in
		// milliseconds turned into restart_at_ns, which the worker's wait timeout then honours.
		int64_t delay = service_backoff_after_exit(&g.backoff, &policy, life_ms);
		if (delay == SERVICE_BACKOFF_GIVE_UP) {
			g.gave_up = true;
			ORCH_W("Workspace controller exited %u times in a row within %lld ms of starting; not restarting until "
			       "the mode is applied again",
			       g.backoff.short_lives, (long long)policy.long_life_ms);
		} else if (delay == 0) {
			if (launch_controller()) {
				ORCH_W("Restarted workspace controller (Enable mode)");
			}
		} else {
			ORCH_W("Workspace controller lived %lld ms; restarting in %lld ms (Enable mode)", (long long)life_ms,
			       (long long)delay);
			g.restart_at_ns = os_monotonic_get_ns() + delay * 1000000;
		}
		break;
	}
	default: break;
	}
}

static void
run_queued_actions(void)
{
	// The queue is copied and emptied under the lock so dispatchers can enqueue more while these
	// launches run.
	char actions[MAX_QUEUED_ACTIONS][WORKSPACE_MAX_ACTIONS * 2];
	EnterCriticalSection(&g.lock);
	uint32_t count = g.action_count;
	memcpy(actions, g.actions, sizeof(actions));
	g.action_count = 0;
	LeaveCriticalSection(&g.lock);

	for (uint32_t i = 0; i < count; i++) {
		struct workspace_controller_info c;
		// If detection is lost midway, the remaining copied actions are dropped.
		if (!detected_controller(&c)) {
			ORCH_W("dispatch_controller_action: no workspace controller registered");
			return;
		}
		const char *args[] = {"--workspace-action", actions[i]};
		HANDLE process;
		DWORD pid;
		// Each action runs as its own short process; its handle is closed at once and it is not
		// tracked as the controller.
		if (launch_child_with_log(c.binary, args, 2, &process, &pid)) {
			CloseHandle(process);
			ORCH_W("Dispatched controller action: %s --workspace-action %s", c.binary, actions[i]);
		} else {
			ORCH_W("dispatch_controller_action: CreateProcess failed for '%s' (see above)", c.binary);
		}
	}
}

static void *
worker_body(void *data)
{
	(void)data;
	for (;;) {
		// With a restart pending the wait shortens to the time left, e.g. 400 ms left gives 400,
		// 2500 ms gives 1000, a passed deadline gives 0.
		DWORD timeout = WORKER_TICK_MS;
		if (g.restart_at_ns != 0) {
			int64_t left_ms = (g.restart_at_ns - os_monotonic_get_ns()) / 1000000;
			timeout = left_ms <= 0 ? 0 : (left_ms < WORKER_TICK_MS ? (DWORD)left_ms : WORKER_TICK_MS);
		}
		// The process handle is waited on only while one exists, so the handle count drops to 1
		// otherwise.
		HANDLE handles[2] = {g.wake, g.process};
		DWORD w = WaitForMultipleObjects(g.process != NULL ? 2 : 1, handles, FALSE, timeout);

		// Requests and the refresh target are taken and cleared together, so a post arriving later
		// lands in the next pass.
		EnterCriticalSection(&g.lock);
		uint32_t requests = g.requests;
		g.requests = 0;
		HWND refresh_hwnd = g.refresh_hwnd;
		UINT refresh_msg = g.refresh_msg;
		g.refresh_hwnd = NULL;
		LeaveCriticalSection(&g.lock);

		// Stop wins over any other bits taken with it, ending the controller before the thread
		// returns.
		if ((requests & REQ_STOP) != 0) {
			terminate_controller();
			return NULL;
		}
		// The exit is handled before the restart check so a restart scheduled by it is judged by
		// the deadline below.
		if (w == WAIT_OBJECT_0 + 1 && g.process != NULL) {
			on_controller_exit();
		}
		if (g.restart_at_ns != 0 && os_monotonic_get_ns() >= g.restart_at_ns) {
			g.restart_at_ns = 0;
			// A delayed restart fires only if the mode is still Enable and nothing runs by then.
			if (current_mode() == SERVICE_WORKSPACE_ENABLE && g.process == NULL && launch_controller()) {
				ORCH_W("Restarted workspace controller (Enable mode)");
			}
		}
		if ((requests & REQ_DETECT_AND_APPLY) != 0) {
			detect_workspace_controller();
			apply_workspace_mode(current_mode());
		}
		// Refresh re-applies the mode only when detection changed.
		if ((requests & REQ_REFRESH) != 0 && detect_workspace_controller()) {
			apply_workspace_mode(current_mode());
		}
		if ((requests & REQ_APPLY) != 0) {
			apply_workspace_mode(current_mode());
		}
		if ((requests & REQ_SPAWN) != 0) {
			spawn_workspace();
		}
		run_queued_actions();
		// Posted after all work of the pass, so the receiver sees detection already updated.
		if (refresh_hwnd != NULL) {
			PostMessageW(refresh_hwnd, refresh_msg, 0, 0);
		}
	}
}

static DWORD WINAPI
worker_thread(LPVOID data)
{
	u_crash_guard_run("workspace_watch_thread_func", worker_body, data);
	return 0;
}


/*
 *
 * Public.
 *
 */

void
service_orchestrator_start(const struct service_settings *settings)
{
	// Calling again while the worker exists changes nothing.
	ensure_lock();
	if (g.worker != NULL) {
		return;
	}
	EnterCriticalSection(&g.lock);
	g.settings = *settings;
	// Together with the event created signalled, this makes the worker detect and apply on its
	// first pass.
	g.requests = REQ_DETECT_AND_APPLY;
	g.action_count = 0;
	LeaveCriticalSection(&g.lock);
	g.process = NULL;
	g.restart_at_ns = 0;
	g.gave_up = false;
	g.backoff.short_lives = 0;
	set_running(NULL, 0);

	HWND tray = service_tray_get_window();
	if (tray != NULL) {
		// Subclasses the tray window so hook and hotkey messages reach orchestrator_wnd_proc_hook
		// on the tray thread.
		g.previous_proc = (WNDPROC)SetWindowLongPtrW(tray, GWLP_WNDPROC, (LONG_PTR)orchestrator_wnd_proc_hook);
		g.subclassed = g.previous_proc != NULL ? tray : NULL;
	}
	g.wake = CreateEventW(NULL, FALSE, TRUE, NULL);
	g.worker = g.wake != NULL ? CreateThread(NULL, 0, worker_thread, NULL, 0, NULL) : NULL;
	if (g.worker == NULL) {
		ORCH_W("Workspace orchestrator: could not start its worker (error %lu)", GetLastError());
	}
}

void
service_orchestrator_stop(void)
{
	ensure_lock();
	EnterCriticalSection(&g.lock);
	g.hotkey_installed = false;
	LeaveCriticalSection(&g.lock);
	// The hook is removed on the tray thread before the window procedure is restored; afterwards
	// the worker is stopped, then the event closed.
	if (g.subclassed != NULL) {
		// The hook goes before the window procedure that removes it does;
		// the tray thread answers at once (it only posts), the wait is a
		// bound for a tray that hangs.
		DWORD_PTR ignored = 0;
		SendMessageTimeoutW(g.subclassed, SERVICE_ORCH_MSG_REMOVE_HOOK, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG,
		                    STOP_WAIT_MS, &ignored);
		SetWindowLongPtrW(g.subclassed, GWLP_WNDPROC, (LONG_PTR)g.previous_proc);
		g.subclassed = NULL;
	}
	if (g.worker != NULL) {
		// The worker sees REQ_STOP on its next pass and terminates the controller before
		// returning.
		post_request(REQ_STOP);
		if (WaitForSingleObject(g.worker, WORKER_STOP_WAIT_MS) != WAIT_OBJECT_0) {
			ORCH_W("Workspace orchestrator: its worker did not end within %d ms", WORKER_STOP_WAIT_MS);
		}
		CloseHandle(g.worker);
		g.worker = NULL;
	}
	if (g.wake != NULL) {
		CloseHandle(g.wake);
		g.wake = NULL;
	}
	EnterCriticalSection(&g.lock);
	// Cleared so callers after stop see no controller.
	g.detected = false;
	memset(&g.controller, 0, sizeof(g.controller));
	LeaveCriticalSection(&g.lock);
}

void
service_orchestrator_settings_changed(const struct service_settings *settings)
{
	ensure_lock();
	EnterCriticalSection(&g.lock);
	// Applies when the mode changes, or always in Enable, so saving Enable again restarts a
	// controller that was given up; e.g. Auto to Auto with other changes posts nothing.
	bool apply =
	    settings->workspace_mode != g.settings.workspace_mode || settings->workspace_mode == SERVICE_WORKSPACE_ENABLE;
	g.settings = *settings;
	LeaveCriticalSection(&g.lock);
	if (apply) {
		post_request(REQ_APPLY);
	}
}

void
service_orchestrator_refresh_then_post(HWND hwnd, UINT msg)
{
	ensure_lock();
	// Without a worker the notification is posted at once, with no refresh.
	if (g.worker == NULL) {
		PostMessageW(hwnd, msg, 0, 0);
		return;
	}
	EnterCriticalSection(&g.lock);
	g.refresh_hwnd = hwnd;
	g.refresh_msg = msg;
	LeaveCriticalSection(&g.lock);
	post_request(REQ_REFRESH);
}

void
service_orchestrator_dispatch_controller_action(const char *name)
{
	ensure_lock();
	if (!detected_controller(NULL)) {
		ORCH_W("dispatch_controller_action: no workspace controller registered");
		return;
	}
	if (name == NULL || name[0] == '\0') {
		ORCH_W("dispatch_controller_action: empty action name");
		return;
	}
	EnterCriticalSection(&g.lock);
	// Rejects when the queue is full or the name leaves no room for its terminator in one row.
	bool queued = g.action_count < MAX_QUEUED_ACTIONS && strlen(name) < sizeof(g.actions[0]);
	if (queued) {
		snprintf(g.actions[g.action_count++], sizeof(g.actions[0]), "%s", name);
	}
	LeaveCriticalSection(&g.lock);
	if (!queued) {
		ORCH_W("dispatch_controller_action: '%s' dropped (too long, or too many waiting)", name);
		return;
	}
	if (g.wake != NULL) {
		SetEvent(g.wake);
	}
}

bool
service_orchestrator_get_controller(struct workspace_controller_info *out)
{
	ensure_lock();
	bool detected = detected_controller(out);
	if (!detected) {
		// On no detection, out is zeroed, so callers never see a stale binary.
		memset(out, 0, sizeof(*out));
	}
	return detected;
}

bool
service_orchestrator_has_controller(void)
{
	ensure_lock();
	return detected_controller(NULL);
}

uint32_t
service_orchestrator_get_spawned_controller_pid(void)
{
	// Compare-exchange of 0 with 0 is an atomic read without the lock; 0 means no controller.
	return (uint32_t)InterlockedCompareExchange(&g.spawned_pid, 0, 0);
}

bool
service_orchestrator_controller_supports_file_dialog(void)
{
	ensure_lock();
	struct workspace_controller_info c;
	return detected_controller(&c) && (c.flags & WORKSPACE_CONTROLLER_SUPPORTS_FILE_DIALOG) != 0;
}

bool
service_orchestrator_is_controller_binary(const char *path)
{
	if (path == NULL || path[0] == '\0') {
		return false;
	}
	ensure_lock();
	struct workspace_controller_info c;
	// Matches the detected controller first, then any registered one.
	if (detected_controller(&c) && service_path_same_file(path, c.binary)) {
		return true;
	}
	static struct workspace_controller_info list[WORKSPACE_MAX_CONTROLLERS];
	static SRWLOCK list_lock = SRWLOCK_INIT;
	// The static list is shared by all callers, so the exclusive lock serializes enumeration into
	// it.
	AcquireSRWLockExclusive(&list_lock);
	uint32_t count = service_workspace_registry_enumerate(list, WORKSPACE_MAX_CONTROLLERS);
	bool found = false;
	for (uint32_t i = 0; i < count && !found; i++) {
		found = service_path_same_file(path, list[i].binary);
	}
	ReleaseSRWLockExclusive(&list_lock);
	return found;
}

bool
service_is_install_dir_binary(const char *path)
{
	char own[MAX_PATH * 3];
	return path != NULL && path[0] != '\0' && service_path_own_folder(own, sizeof(own)) &&
	       service_path_in_folder(path, own);
}

bool
service_verify_client_class(int32_t pid, const char *exe_path, uint32_t client_class)
{
	(void)pid;
	// pid is not used: a controller must be a controller binary, a diagnostic client must live in
	// the service's own folder, and every other class is refused.
	switch (client_class) {
	case IPC_CLIENT_CLASS_CONTROLLER: return service_orchestrator_is_controller_binary(exe_path);
	case IPC_CLIENT_CLASS_DIAG: return service_is_install_dir_binary(exe_path);
	default: return false;
	}
}

void
service_orchestrator_set_backoff_policy(const struct service_backoff_policy *policy)
{
	ensure_lock();
	EnterCriticalSection(&g.lock);
	// NULL restores the default; the policy is read at the next controller exit.
	g.policy = policy != NULL ? *policy : service_backoff_default_policy;
	LeaveCriticalSection(&g.lock);
}
