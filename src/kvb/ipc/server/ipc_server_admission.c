// Who may connect, as what. A client's identity comes from the system (the
// pipe's client process, its image path, its token), never from what it
// says alone; a declared class is checked against what the service itself
// knows, and each class has a quota of concurrent clients.
#include "ipc_server.h"

#include "u_debug.h"
#include "u_logging.h"

#include <stdio.h>
#include <string.h>


/*
 *
 * Hooks into the service program.
 *
 */

static uint32_t
no_spawned_controller(void)
{
	// The default source: 0 means no spawned controller, so while no controller connection is
	// recorded, ipc_server_caller_is_controller accepts any verified CONTROLLER.
	return 0;
}

// The default reports no file dialog until the service program installs a source.
static bool
no_file_dialog(void)
{
	return false;
}

// The folder of path, lower-cased for A to Z, with slashes as backslashes.
static void
normalised_folder(const char *path, char *out, size_t size)
{
	// Copies first and works in place; snprintf truncates to size. Example: "C:/Svc/Bin/App.exe"
	// becomes "c:\svc\bin\app.exe", then is cut at the last backslash to "c:\svc\bin".
	snprintf(out, size, "%s", path);
	char *last = NULL;
	for (char *c = out; *c != '\0'; c++) {
		if (*c == '/') {
			*c = '\\';
		}
		if (*c >= 'A' && *c <= 'Z') {
			*c = (char)(*c - 'A' + 'a');
		}
		if (*c == '\\') {
			last = c;
		}
	}
	// A path with no separator has no folder: the result is "", which
	// ipc_server_path_in_own_folder never accepts.
	if (last != NULL) {
		*last = '\0';
	} else {
		out[0] = '\0';
	}
}

bool
ipc_server_path_in_own_folder(const char *exe_path)
{
	// Sized for up to three UTF-8 bytes per UTF-16 unit of a MAX_PATH wide path, so the conversion
	// below cannot run out of room for a full-length path.
	char own[MAX_PATH * 3] = {0};
	wchar_t wide[MAX_PATH];
	// GetModuleFileNameW answers MAX_PATH when it had to truncate, so len >= MAX_PATH refuses a
	// cut-off own path instead of comparing a wrong folder.
	DWORD len = GetModuleFileNameW(NULL, wide, MAX_PATH);
	if (len == 0 || len >= MAX_PATH ||
	    WideCharToMultiByte(CP_UTF8, 0, wide, -1, own, (int)sizeof(own), NULL, NULL) == 0) {
		return false;
	}
	char a[MAX_PATH * 3];
	char b[MAX_PATH * 3];
	normalised_folder(own, a, sizeof(a));
	normalised_folder(exe_path, b, sizeof(b));
	// An empty own folder never matches, so an exe_path without any separator (also an empty
	// folder) cannot pass by comparing "" with "".
	return a[0] != '\0' && strcmp(a, b) == 0;
}

// Until the orchestrator knows registered controller binaries, only DIAG
// can be verified: by the service's own folder.
static bool
default_class_verifier(int32_t pid, const char *exe_path, uint32_t client_class)
{
	(void)pid;
	// pid is not consulted. An empty or unreadable image path refuses DIAG, and every other class
	// is refused.
	if (client_class == IPC_CLIENT_CLASS_DIAG) {
		return exe_path != NULL && exe_path[0] != '\0' && ipc_server_path_in_own_folder(exe_path);
	}
	return false;
}

// Process-wide hooks. The setters put the default back for NULL, so the wrappers below call them
// without a NULL test; integrity_reader is the exception, where NULL means read the process token.
static ipc_server_spawned_controller_fn spawned_controller_source = no_spawned_controller;
static ipc_server_class_verifier_fn class_verifier = default_class_verifier;
static ipc_server_file_dialog_fn file_dialog_source = no_file_dialog;
static ipc_server_integrity_reader_fn integrity_reader = NULL;

void
ipc_server_set_controller_pid_source(ipc_server_spawned_controller_fn fn)
{
	spawned_controller_source = fn != NULL ? fn : no_spawned_controller;
}

void
ipc_server_set_class_verifier(ipc_server_class_verifier_fn fn)
{
	class_verifier = fn != NULL ? fn : default_class_verifier;
}

void
ipc_server_set_file_dialog_support_source(ipc_server_file_dialog_fn fn)
{
	file_dialog_source = fn != NULL ? fn : no_file_dialog;
}

void
ipc_server_set_integrity_reader(ipc_server_integrity_reader_fn fn)
{
	// Kept as given: NULL makes ipc_server_peer_integrity_level read the real token again.
	integrity_reader = fn;
}

bool
ipc_server_verify_class(int32_t pid, const char *exe_path, uint32_t client_class)
{
	return class_verifier(pid, exe_path, client_class);
}

uint32_t
ipc_server_get_spawned_controller_pid(void)
{
	return spawned_controller_source();
}

bool
ipc_server_file_dialog_supported(void)
{
	return file_dialog_source();
}

const char *
ipc_client_class_name(uint32_t client_class)
{
	switch (client_class) {
	case IPC_CLIENT_CLASS_APP: return "APP";
	case IPC_CLIENT_CLASS_CONTROLLER: return "CONTROLLER";
	case IPC_CLIENT_CLASS_PRESENT_OWNER: return "PRESENT_OWNER";
	case IPC_CLIENT_CLASS_RELAY: return "RELAY";
	case IPC_CLIENT_CLASS_PROVIDER_HOST: return "PROVIDER_HOST";
	case IPC_CLIENT_CLASS_DIAG: return "DIAG";
	default: return "?";
	}
}

uint32_t
ipc_client_class_quota(uint32_t client_class, uint32_t max_clients)
{
	switch (client_class) {
	// APP may fill all slots but one: max_clients 8 gives 7, while 1 or 0 still gives 1. An
	// unknown class gets 0.
	case IPC_CLIENT_CLASS_APP: return max_clients > 1 ? max_clients - 1 : 1;
	case IPC_CLIENT_CLASS_CONTROLLER: return 1;
	case IPC_CLIENT_CLASS_PRESENT_OWNER: return 2;
	case IPC_CLIENT_CLASS_RELAY: return 1;
	case IPC_CLIENT_CLASS_PROVIDER_HOST: return 2;
	case IPC_CLIENT_CLASS_DIAG: return 4;
	default: return 0;
	}
}

/*
 *
 * Peer credentials.
 *
 */

int32_t
ipc_server_derive_peer_pid(HANDLE pipe)
{
	ULONG pid = 0;
	// A pid of 0 is treated as a failure too, so callers only ever see a real pid or 0.
	if (!GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
		U_LOG_W("peer-creds: GetNamedPipeClientProcessId failed (err=%lu) — peer identity unknown (#954).",
		        GetLastError());
		return 0;
	}
	return (int32_t)pid;
}

bool
ipc_server_peer_exe_path(int32_t pid, char *buf, size_t size)
{
	// With size 0 nothing is written; on every other false answer buf holds "".
	if (size == 0) {
		return false;
	}
	buf[0] = '\0';
	if (pid <= 0) {
		return false;
	}
	HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
	if (process == NULL) {
		return false;
	}
	wchar_t wide[MAX_PATH];
	// In and out: the buffer size in characters on entry. WideCharToMultiByte with -1 converts the
	// terminator too and fails when buf is too small, which leaves "".
	DWORD len = MAX_PATH;
	bool ok = QueryFullProcessImageNameW(process, 0, wide, &len) != FALSE &&
	          WideCharToMultiByte(CP_UTF8, 0, wide, -1, buf, (int)size, NULL, NULL) != 0;
	CloseHandle(process);
	if (!ok) {
		buf[0] = '\0';
	}
	return ok;
}

static bool
read_token_info(int32_t pid, TOKEN_INFORMATION_CLASS what, void *buf, DWORD size)
{
	// The caller's buffer must hold the whole variable-length record; GetTokenInformation fails
	// when it is too small. Both handles are closed on every path.
	HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
	if (process == NULL) {
		return false;
	}
	HANDLE token = NULL;
	bool ok = OpenProcessToken(process, TOKEN_QUERY, &token) != FALSE;
	DWORD got = 0;
	ok = ok && GetTokenInformation(token, what, buf, size, &got) != FALSE;
	if (token != NULL) {
		CloseHandle(token);
	}
	CloseHandle(process);
	return ok;
}

bool
ipc_server_peer_integrity_level(int32_t pid, uint32_t *out_rid)
{
	// An installed reader answers for every pid, including 0 and negative ones, which the token
	// path refuses.
	if (integrity_reader != NULL) {
		return integrity_reader(pid, out_rid);
	}
	if (pid <= 0) {
		return false;
	}
	uint8_t buf[128];
	if (!read_token_info(pid, TokenIntegrityLevel, buf, sizeof(buf))) {
		return false;
	}
	// The label's SID ends in the integrity RID, and a higher RID means higher integrity;
	// ipc_server_peer_may_delegate compares these values.
	PSID sid = ((TOKEN_MANDATORY_LABEL *)buf)->Label.Sid;
	UCHAR count = *GetSidSubAuthorityCount(sid);
	if (count == 0) {
		return false;
	}
	*out_rid = *GetSidSubAuthority(sid, count - 1u);
	return true;
}

enum ipc_peer_user
ipc_server_peer_user(int32_t pid)
{
	uint8_t theirs[256];
	uint8_t ours[256];
	// The service's own token is read again on each call; any failed read, ours or theirs, answers
	// UNKNOWN rather than OTHER.
	if (pid <= 0 || !read_token_info(pid, TokenUser, theirs, sizeof(theirs)) ||
	    !read_token_info((int32_t)GetCurrentProcessId(), TokenUser, ours, sizeof(ours))) {
		return IPC_PEER_USER_UNKNOWN;
	}
	return EqualSid(((TOKEN_USER *)theirs)->User.Sid, ((TOKEN_USER *)ours)->User.Sid) ? IPC_PEER_USER_SAME
	                                                                                   : IPC_PEER_USER_OTHER;
}

bool
ipc_server_peer_may_delegate(int32_t opener_pid, int64_t declared_pid, const char **out_reason)
{
	uint32_t opener_level = 0;
	uint32_t target_level = 0;
	// The range is checked while the value is still 64-bit, so the int32_t cast used for the
	// target's integrity read cannot wrap.
	if (declared_pid <= 0 || declared_pid > INT32_MAX) {
		*out_reason = "declared pid is not a process id";
		return false;
	}
	if (opener_pid <= 0) {
		*out_reason = "the opener's identity could not be derived";
		return false;
	}
	// Handing the connection to itself needs no token reads.
	if (declared_pid == opener_pid) {
		return true;
	}
	if (!ipc_server_peer_integrity_level(opener_pid, &opener_level)) {
		*out_reason = "the opener's integrity level could not be read";
		return false;
	}
	if (!ipc_server_peer_integrity_level((int32_t)declared_pid, &target_level)) {
		*out_reason = "the declared target's integrity level could not be read";
		return false;
	}
	// Equal levels pass. A high-integrity opener may delegate to a medium target, while a medium
	// opener naming a high target is refused.
	if (opener_level < target_level) {
		*out_reason = "the opener may not delegate UPWARD (integrity escalation)";
		return false;
	}
	return true;
}

// ProcessBasicInformation as ntdll fills it.
struct process_basic_info
{
	// Field order and pointer-sized members follow ProcessBasicInformation, so
	// NtQueryInformationProcess fills parent_pid in the right place.
	LONG exit_status;
	void *peb;
	ULONG_PTR affinity;
	LONG base_priority;
	ULONG_PTR pid;
	ULONG_PTR parent_pid;
};

typedef LONG(NTAPI *query_process_fn)(HANDLE, ULONG, void *, ULONG, ULONG *);

// The process id the process was started by, 0 when it cannot be read.
static DWORD
parent_pid_of(HANDLE process)
{
	// Resolved once and cached; a failed lookup leaves NULL, so the next call tries again.
	static query_process_fn query = NULL;
	if (query == NULL) {
		HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
		query = ntdll != NULL ? (query_process_fn)(void *)GetProcAddress(ntdll, "NtQueryInformationProcess") : NULL;
		if (query == NULL) {
			return 0;
		}
	}
	struct process_basic_info info;
	memset(&info, 0, sizeof(info));
	// A nonzero status is a failure. Answering 0 makes ipc_server_open_child_of refuse, since 0
	// never counts as the opener.
	if (query(process, 0 /* ProcessBasicInformation */, &info, sizeof(info), NULL) != 0) {
		return 0;
	}
	return (DWORD)info.parent_pid;
}

static bool
creation_time_of(HANDLE process, uint64_t *out)
{
	FILETIME created, exited, kernel, user;
	if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
		return false;
	}
	*out = ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
	return true;
}

HANDLE
ipc_server_open_child_of(int32_t opener_pid, int64_t pid, const char **out_reason)
{
	*out_reason = NULL;
	if (pid <= 0 || pid > INT32_MAX || opener_pid <= 0) {
		*out_reason = "the declared pid is not a process id";
		return NULL;
	}
	// The handle held keeps the pid from naming another process while the
	// connection lasts.
	HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
	if (child == NULL) {
		*out_reason = "the declared process cannot be opened";
		return NULL;
	}
	// Opened only to read its creation time; if it cannot be opened, the times check fails.
	HANDLE opener = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)opener_pid);
	uint64_t child_created = 0;
	uint64_t opener_created = 0;
	const DWORD parent = parent_pid_of(child);
	const bool times = opener != NULL && creation_time_of(child, &child_created) &&
	                   creation_time_of(opener, &opener_created);
	if (opener != NULL) {
		CloseHandle(opener);
	}
	// The first failing check sets the reason: ended, then wrong parent, then unreadable times,
	// then age. A zero-timeout wait that returns WAIT_TIMEOUT means the process still runs.
	if (WaitForSingleObject(child, 0) != WAIT_TIMEOUT) {
		*out_reason = "the declared process has ended";
	} else if (parent == 0 || parent != (DWORD)opener_pid) {
		*out_reason = "the declared process was not started by the opener";
	} else if (!times) {
		*out_reason = "the processes' creation times cannot be read";
	} else if (child_created < opener_created) {
		// Its parent id names an earlier process that had the opener's pid.
		*out_reason = "the declared process is older than the opener";
	}
	// On refusal the child handle is closed here; on success the caller owns it.
	if (*out_reason != NULL) {
		CloseHandle(child);
		return NULL;
	}
	return child;
}

bool
ipc_server_window_of_caller(const struct ipc_client_state *ics, HWND window)
{
	DWORD pid = 0;
	// A NULL window, or one whose owner cannot be read, is never the caller's.
	if (window == NULL || GetWindowThreadProcessId(window, &pid) == 0 || pid == 0) {
		return false;
	}
	return ipc_server_pid_is_callers(ics, (int32_t)pid);
}

bool
ipc_server_pid_is_callers(const struct ipc_client_state *ics, int32_t pid)
{
	if (pid <= 0) {
		return false;
	}
	// The opener always counts. A declared peer counts only once it is settled and its process
	// handle is held, which keeps its pid from naming another process.
	if (pid == ics->opener_pid) {
		return true;
	}
	return ics->peer_settled && ics->peer_process != NULL && pid == ics->peer_pid;
}

bool
ipc_server_pid_connected(struct ipc_server *s, const struct ipc_client_state *except, int64_t pid)
{
	bool found = false;
	os_mutex_lock(&s->client_lock);
	// Stops at the first match. except is skipped by identity, not by pid, so another connection
	// of the same process still counts.
	for (int32_t i = 0; i < IPC_MAX_CLIENTS && !found; i++) {
		const struct ipc_client_state *other = &s->slots[i].ics;
		found = other != except && ipc_server_slot_in_use(s, i) &&
		        ((int64_t)other->opener_pid == pid || (int64_t)other->peer_pid == pid);
	}
	os_mutex_unlock(&s->client_lock);
	return found;
}

uint32_t
ipc_server_connections_of_locked(struct ipc_server *s, int32_t pid)
{
	uint32_t count = 0;
	for (int32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		const struct ipc_client_state *ics = &s->slots[i].ics;
		// A connection whose opener and peer are the same pid counts once.
		if (ipc_server_slot_in_use(s, i) && (ics->opener_pid == pid || ics->peer_pid == pid)) {
			count++;
		}
	}
	return count;
}

bool
ipc_server_is_controller_connection_locked(const struct ipc_server *s, const struct ipc_client_state *ics)
{
	// Both the client id and the slot must match, so a later client admitted into the controller's
	// freed slot, with a new id, does not inherit its rights.
	return s->controller_client_id != 0 && ics->client_id == s->controller_client_id &&
	       ics->slot_index == s->controller_slot && ipc_server_slot_in_use((struct ipc_server *)s, ics->slot_index) &&
	       ics->class_settled && ics->client_class == IPC_CLIENT_CLASS_CONTROLLER;
}

bool
ipc_server_is_controller_connection(struct ipc_client_state *ics)
{
	struct ipc_server *s = ics->server;
	os_mutex_lock(&s->client_lock);
	const bool mine = ipc_server_is_controller_connection_locked(s, ics);
	os_mutex_unlock(&s->client_lock);
	return mine;
}

void
ipc_server_record_controller_locked(struct ipc_server *s, struct ipc_client_state *ics)
{
	s->controller_slot = ics->slot_index;
	s->controller_client_id = ics->client_id;
	// The opener's pid is recorded only to name the controller in the log.
	s->workspace_controller_pid = (uint32_t)ics->opener_pid;
}

bool
ipc_server_caller_is_controller(struct ipc_client_state *ics)
{
	struct ipc_server *s = ics->server;
	os_mutex_lock(&s->client_lock);
	// All three are read under the lock, which is released before the spawned-controller hook is
	// called.
	const bool verified = ics->class_settled && ics->client_class == IPC_CLIENT_CLASS_CONTROLLER;
	const bool recorded = s->controller_client_id != 0;
	const bool mine = ipc_server_is_controller_connection_locked(s, ics);
	os_mutex_unlock(&s->client_lock);
	// Once a connection is recorded, only that connection qualifies, even for another verified
	// CONTROLLER.
	if (recorded) {
		return mine;
	}
	const uint32_t spawned = ipc_server_get_spawned_controller_pid();
	// Example: with spawned 4321, a verified CONTROLLER opened by 4321 passes and one opened by 99
	// does not; with spawned 0, any verified CONTROLLER passes.
	return verified && (spawned == 0 || (int32_t)spawned == ics->opener_pid);
}

kvb_result
require_workspace_controller(struct ipc_client_state *ics, const char *name)
{
	// The class is checked before the connection; an unsettled caller is logged as APP whatever
	// class it declared.
	if (ics->client_class != IPC_CLIENT_CLASS_CONTROLLER || !ics->class_settled) {
		U_LOG_W("%s: denied — caller pid %lu is class %s, not a verified CONTROLLER; this is a controller-only "
		        "operation (#960).",
		        name, (unsigned long)ics->caller_pid,
		        ipc_client_class_name(ics->class_settled ? ics->client_class : IPC_CLIENT_CLASS_APP));
		return KVB_ERROR_CLIENT_CLASS_REFUSED;
	}
	if (!ipc_server_caller_is_controller(ics)) {
		U_LOG_W("%s: denied — client id=%u (pid %lu) is not the workspace controller's connection; this is a "
		        "controller-only operation (#955).",
		        name, ics->client_id, (unsigned long)ics->opener_pid);
		return KVB_ERROR_CLIENT_CLASS_REFUSED;
	}
	return KVB_SUCCESS;
}

kvb_result
require_present_owner(struct ipc_client_state *ics, const char *name)
{
	// Only a settled PRESENT_OWNER passes; a declared but unverified class is refused and logged
	// as APP.
	if (ics->class_settled && ics->client_class == IPC_CLIENT_CLASS_PRESENT_OWNER) {
		return KVB_SUCCESS;
	}
	U_LOG_W("%s: denied — caller pid %ld is class %s, not PRESENT_OWNER (#960).", name, (long)ics->caller_pid,
	        ipc_client_class_name(ics->class_settled ? ics->client_class : IPC_CLIENT_CLASS_APP));
	return KVB_ERROR_CLIENT_CLASS_REFUSED;
}
