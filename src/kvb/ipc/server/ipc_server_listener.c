// The pipe listener polled by the main loop, admission into the client
// slots, the per-client thread and its teardown.
#include "ipc_server.h"

#include "comp_d3d11_service.h"
#include "comp_d3d11_service_workspace.h"


#include "os_time.h"
#include "u_crash_guard.h"
#include "u_debug.h"
#include "u_logging.h"
#include "u_test_switches.h"

#include <sddl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

DEBUG_GET_ONCE_BOOL_OPTION(relaxed_security, "IPC_RELAXED_CONNECTION_SECURITY", false)
U_DEBUG_GET_ONCE_IMPL(long, debug_get_num_option_test_exit_on_disconnect, u_test_switch_num(U_TEST_SWITCH_EXIT_ON_DISCONNECT))

// How long teardown waits for one client thread to end after its I/O was
// cancelled.
#define CLIENT_JOIN_TIMEOUT_MS 5000

// Guests and anonymous denied; AppContainers, authenticated users and
// restricted code read, write and execute; administrators everything; a low
// mandatory label with no-write-up, so low-integrity processes may connect.
static const char *const kPipeSddl =
    "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AC)(A;OICI;GRGWGX;;;AU)(A;OICI;GRGWGX;;;RC)(A;OICI;GA;;;BA)"
    "S:(ML;;NW;;;LW)";

/*
 *
 * Pipe instances.
 *
 */

static HANDLE
create_instance(const char *name, bool first, SECURITY_ATTRIBUTES *sa)
{
	DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
	DWORD pipe_mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
	return CreateNamedPipeA(name, open_mode, pipe_mode, IPC_MAX_CLIENTS, 1024, 1024, 0, sa);
}

static void
report_existing_owner(const char *name)
{
	char exe[MAX_PATH] = {0};
	GetModuleFileNameA(NULL, exe, sizeof(exe));
	const char *base = strrchr(exe, '\\');
	base = base != NULL ? base + 1 : exe;

	ULONG owner = 0;
	HANDLE probe = create_instance(name, false, NULL);
	if (probe != INVALID_HANDLE_VALUE) {
		if (!GetNamedPipeServerProcessId(probe, &owner)) {
			owner = 0;
		}
		CloseHandle(probe);
	}
	if (owner != 0) {
		U_LOG_E("An existing process id %lu has the communication pipe already created. You likely have \"%s\" "
		        "running already. This service instance cannot continue...",
		        owner, base);
	} else {
		U_LOG_E("You likely have \"%s\" running already. This service instance cannot continue...", base);
	}
}

// A Windows error code, 0 on success; the new instance lands in *out.
static DWORD
create_pipe_instance(struct ipc_server_listener *ml, bool first, HANDLE *out)
{
	SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, FALSE};
	PSECURITY_DESCRIPTOR sd = NULL;
	SECURITY_ATTRIBUTES *psa = NULL;
	if (debug_get_bool_option_relaxed_security()) {
		U_LOG_W("IPC_RELAXED_CONNECTION_SECURITY set - disabling AppContainer security");
	} else if (ConvertStringSecurityDescriptorToSecurityDescriptorA(kPipeSddl, SDDL_REVISION_1, &sd, NULL)) {
		sa.lpSecurityDescriptor = sd;
		psa = &sa;
	} else {
		DWORD err = GetLastError();
		U_LOG_E("ConvertStringSecurityDescriptorToSecurityDescriptor: %lu %s", err, ipc_winerror(err));
	}

	HANDLE pipe = create_instance(ml->pipe_name, first, psa);
	DWORD err = pipe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
	if (sd != NULL) {
		LocalFree(sd);
	}
	*out = pipe;
	if (pipe != INVALID_HANDLE_VALUE) {
		return 0;
	}
	if (err == ERROR_PIPE_BUSY) {
		return err;
	}
	U_LOG_E("CreateNamedPipeA failed: %lu %s", err, ipc_winerror(err));
	if (first && err == ERROR_ACCESS_DENIED) {
		report_existing_owner(ml->pipe_name);
	}
	return err;
}

kvb_result
ipc_server_mainloop_init(struct ipc_server_listener *ml, const char *pipe_name)
{
	for (uint32_t i = 0; i < IPC_LISTEN_INSTANCES; i++) {
		ml->pipes[i] = INVALID_HANDLE_VALUE;
	}
	ml->deferred = false;
	ml->aborts_unlogged = 0;
	ml->abort_burst_start_ns = 0;
	ml->last_abort_ns = 0;
	ml->pipe_name = _strdup(pipe_name);
	if (ml->pipe_name == NULL) {
		U_LOG_E("_strdup(\"%s\") failed!", pipe_name);
		return KVB_ERROR_IPC_FAILURE;
	}
	if (create_pipe_instance(ml, true, &ml->pipes[0]) != 0) {
		U_LOG_E("CreateNamedPipeA \"%s\" first instance failed, see above.", pipe_name);
		ipc_server_mainloop_destroy(ml);
		return KVB_ERROR_IPC_FAILURE;
	}
	// The others are made by the first poll.
	return KVB_SUCCESS;
}

void
ipc_server_mainloop_destroy(struct ipc_server_listener *ml)
{
	for (uint32_t i = 0; i < IPC_LISTEN_INSTANCES; i++) {
		if (ml->pipes[i] != INVALID_HANDLE_VALUE && ml->pipes[i] != NULL) {
			CloseHandle(ml->pipes[i]);
		}
		ml->pipes[i] = INVALID_HANDLE_VALUE;
	}
	free(ml->pipe_name);
	ml->pipe_name = NULL;
}

// Makes the waiting instance i where there is none. False when the server
// must stop; an instance that cannot be made because all are in use leaves
// the place empty until a later pass.
static bool
create_another_pipe_instance(struct ipc_server *s, struct ipc_server_listener *ml, uint32_t i)
{
	if (ml->pipes[i] != INVALID_HANDLE_VALUE) {
		return true;
	}
	DWORD err = create_pipe_instance(ml, false, &ml->pipes[i]);
	if (err == 0 || err == ERROR_PIPE_BUSY) {
		return true;
	}
	ipc_server_stop(s);
	return false;
}

// Set by the tray thread, read by the main loop's poll.
static volatile LONG tray_exit_requested;

void
ipc_server_request_tray_exit(void)
{
	InterlockedExchange(&tray_exit_requested, 1);
}

enum accept_step
{
	ACCEPT_NOBODY,   // the instance still waits
	ACCEPT_TAKEN,    // a client was admitted (or aborted) and the place is empty
	ACCEPT_STOPPED,  // the server stops
};

// One non-blocking look at the waiting instance i.
static enum accept_step
accept_on(struct ipc_server *s, struct ipc_server_listener *ml, uint32_t i)
{
	HANDLE pipe = ml->pipes[i];
	// The instance is non-blocking: this returns at once.
	if (ConnectNamedPipe(pipe, NULL)) {
		DWORD err = GetLastError();
		U_LOG_E("ConnectNamedPipe unexpected return TRUE treating as failure: %lu %s", err, ipc_winerror(err));
		ipc_server_stop(s);
		return ACCEPT_STOPPED;
	}
	DWORD err = GetLastError();
	switch (err) {
	case ERROR_PIPE_LISTENING: return ACCEPT_NOBODY;
	case ERROR_BROKEN_PIPE:
	case ERROR_NO_DATA:
		// Logged with the burst it belongs to (note_aborts).
		ml->aborts_unlogged++;
		CloseHandle(pipe);
		ml->pipes[i] = INVALID_HANDLE_VALUE;
		return ACCEPT_TAKEN;
	case ERROR_PIPE_CONNECTED: {
		DWORD mode = PIPE_READMODE_MESSAGE | PIPE_WAIT;
		if (!SetNamedPipeHandleState(pipe, &mode, NULL, NULL)) {
			err = GetLastError();
			U_LOG_E("SetNamedPipeHandleState(PIPE_READMODE_MESSAGE | PIPE_WAIT) failed: %lu %s", err,
			        ipc_winerror(err));
			ipc_server_stop(s);
			return ACCEPT_STOPPED;
		}
		ml->pipes[i] = INVALID_HANDLE_VALUE;
		ipc_server_handle_client_connected(s, pipe);
		return ACCEPT_TAKEN;
	}
	default:
		U_LOG_E("ConnectNamedPipe failed: %lu %s", err, ipc_winerror(err));
		ipc_server_stop(s);
		return ACCEPT_STOPPED;
	}
}

// The capacity episode: its lines are written once each way, when no
// instance is left waiting and when one waits again.
static void
note_waiting_instances(struct ipc_server_listener *ml)
{
	bool waiting = false;
	for (uint32_t i = 0; i < IPC_LISTEN_INSTANCES; i++) {
		waiting = waiting || ml->pipes[i] != INVALID_HANDLE_VALUE;
	}
	if (!waiting && !ml->deferred) {
		U_LOG_W("IPC at capacity (%d concurrent clients); deferring new listener until one disconnects",
		        IPC_MAX_CLIENTS);
		ml->deferred = true;
	} else if (waiting && ml->deferred) {
		U_LOG_W("IPC: a client disconnected, listener re-armed (accepting connections again)");
		ml->deferred = false;
	}
}

// Connections that end before their first request come in bursts (a
// program opening and closing the pipe in a loop): one line names each
// burst's count when it has been quiet for a while, and a long burst every
// so often, instead of a line per connection.
static void
note_aborts(struct ipc_server *s, struct ipc_server_listener *ml, uint32_t before, int64_t now_ns)
{
	ml->aborts_unlogged += (uint32_t)InterlockedExchange(&s->handshake_aborts, 0);
	if (ml->aborts_unlogged == 0) {
		return;
	}
	if (ml->aborts_unlogged != before) {
		if (before == 0) {
			ml->abort_burst_start_ns = now_ns;
		}
		ml->last_abort_ns = now_ns;
	}
	const bool quiet = now_ns - ml->last_abort_ns >= (int64_t)IPC_ABORT_BURST_QUIET_MS * 1000000;
	const bool long_burst = now_ns - ml->abort_burst_start_ns >= (int64_t)IPC_ABORT_BURST_LINE_MS * 1000000;
	if (!quiet && !long_burst) {
		return;
	}
	U_LOG_W("ConnectNamedPipe: client aborted before handshake: %u connection%s ended before their first request "
	        "in %.1f s; re-arming listener",
	        ml->aborts_unlogged, ml->aborts_unlogged == 1 ? "" : "s",
	        (double)(ml->last_abort_ns - ml->abort_burst_start_ns) / 1e9);
	ml->aborts_unlogged = 0;
}

void
ipc_server_mainloop_poll(struct ipc_server *s, struct ipc_server_listener *ml)
{
	const uint32_t aborts_before = ml->aborts_unlogged;
	if (InterlockedCompareExchange(&tray_exit_requested, 0, 0) != 0) {
		U_LOG_I("Shutdown requested via tray icon, exiting...");
		ipc_server_stop(s);
		return;
	}

	ipc_server_reap_client_threads(s);

	// Every instance a client connected to is admitted in this pass, and
	// its place is made again and looked at once more: connects that keep
	// coming are taken as long as they arrive.
	for (uint32_t i = 0; i < IPC_LISTEN_INSTANCES; i++) {
		for (uint32_t taken = 0; taken <= IPC_MAX_CLIENTS; taken++) {
			if (!create_another_pipe_instance(s, ml, i)) {
				return;
			}
			if (ml->pipes[i] == INVALID_HANDLE_VALUE) {
				break;
			}
			const enum accept_step step = accept_on(s, ml, i);
			if (step == ACCEPT_STOPPED) {
				return;
			}
			if (step == ACCEPT_NOBODY) {
				break;
			}
		}
	}
	note_waiting_instances(ml);
	note_aborts(s, ml, aborts_before, os_monotonic_get_ns());
}

/*
 *
 * The client thread.
 *
 */

static void
common_shutdown(struct ipc_client_state *ics)
{
	struct ipc_server *s = ics->server;
	const int32_t pid = ics->caller_pid;
	const int32_t slot = ics->slot_index;

	// The devices count this client's features no longer.
	ipc_server_client_end_features(ics);

	os_mutex_lock(&s->client_lock);
	// The controller is the connection, whatever pid another client declared.
	const bool controller = ipc_server_is_controller_connection_locked(s, ics);
	bool workspace_was_active = false;
	if (controller) {
		workspace_was_active = s->workspace_active;
		s->workspace_active = false;
		s->controller_client_id = 0;
		s->controller_slot = -1;
		s->workspace_controller_pid = 0;
	}
	ipc_message_channel_close(&ics->imc);
	if (ics->ism != NULL) {
		UnmapViewOfFile(ics->ism);
		ics->ism = NULL;
	}
	if (ics->ism_handle != NULL) {
		CloseHandle(ics->ism_handle);
		ics->ism_handle = NULL;
	}
	ics->slot_index = -1;
	ics->client_id = 0;
	ics->caller_pid = 0;
	ics->peer_pid = 0;
	ics->opener_pid = 0;
	ics->peer_settled = false;
	if (ics->peer_process != NULL) {
		CloseHandle(ics->peer_process);
		ics->peer_process = NULL;
	}
	ics->handle_duplicated = false;
	ics->class_settled = false;
	ics->client_class = 0;
	memset(&ics->client_description, 0, sizeof(ics->client_description));
	s->connected_client_count--;
	os_mutex_unlock(&s->client_lock);

	// The compositor first, then the session; then what the client held of
	// the overseer and its devices.
	ipc_server_client_destroy_session_and_compositor(ics);
	ipc_server_client_release_spaces_and_detections(ics, pid);

	if (s->exit_on_disconnect) {
		ipc_server_stop(s);
	}

	// The last disconnect starts the idle delay; the main loop ends the
	// service when it passes without an admission.
	os_mutex_lock(&s->client_lock);
	if (s->exit_when_idle && s->connected_client_count == 0) {
		s->last_disconnect_time_ns = os_monotonic_get_ns();
	}
	os_mutex_unlock(&s->client_lock);

	ipc_server_client_mark_session_inactive(ics);

	if (controller) {
		if (workspace_was_active) {
			U_LOG_W("Workspace controller (PID %lu) disconnected \xe2\x80\x94 deactivating workspace",
			        (unsigned long)pid);
		}
		// What it held is released even when the workspace was off already.
		if (s->xsysc != NULL && comp_d3d11_service_is_d3d11_service(s->xsysc)) {
			comp_d3d11_service_workspace_controller_departed(s->xsysc);
		}
	}

	if (debug_get_num_option_test_exit_on_disconnect() == 1) {
		U_LOG_W("HVN_TEST_EXIT_ON_DISCONNECT=1: calling exit(3) from the IPC thread (test)");
		exit(3);
	}

	os_mutex_lock(&s->client_lock);
	if (slot >= 0) {
		s->slots[slot].state = IPC_THREAD_STOPPED;
	}
	os_mutex_unlock(&s->client_lock);
}

static void *
client_loop(void *data)
{
	struct ipc_client_slot *slot = (struct ipc_client_slot *)data;
	struct ipc_client_state *ics = &slot->ics;
	ipc_server_client_serve(ics, ics->server->stop_event);
	common_shutdown(ics);
	return NULL;
}

static void *
client_thread(void *data)
{
	struct ipc_client_slot *slot = (struct ipc_client_slot *)data;
	u_crash_guard_run("ipc-client", client_loop, slot);
	SetEvent(slot->done);
	return NULL;
}

/*
 *
 * Admission.
 *
 */

// Is a verified controller among the connected clients? Caller holds
// client_lock.
static bool
controller_connected(struct ipc_server *s)
{
	for (int32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		const struct ipc_client_state *ics = &s->slots[i].ics;
		if (ipc_server_slot_in_use(s, i) && ics->class_settled && ics->client_class == IPC_CLIENT_CLASS_CONTROLLER) {
			return true;
		}
	}
	return false;
}

void
ipc_server_handle_client_connected(struct ipc_server *s, HANDLE pipe)
{
	// Finished threads are joined here, outside client_lock, so that their
	// slots can be taken below.
	ipc_server_reap_client_threads(s);
	const int32_t pid = ipc_server_derive_peer_pid(pipe);
	const uint32_t spawned = ipc_server_get_spawned_controller_pid();

	// The pipe's access list lets every authenticated user open it; the
	// service and its handles belong to one user. An unreadable token is
	// not proof of another user (a protected process, a race with its
	// exit): such a client is admitted and named.
	switch (ipc_server_peer_user(pid)) {
	case IPC_PEER_USER_SAME: break;
	case IPC_PEER_USER_OTHER:
		U_LOG_W("[PEER] refusing client pid=%ld: it runs as another user than the service.", (long)pid);
		CloseHandle(pipe);
		return;
	case IPC_PEER_USER_UNKNOWN:
		U_LOG_W("[PEER] client pid=%ld: its user could not be read — admitted.", (long)pid);
		break;
	}

	// The plug-in is asked outside client_lock: it may take long.
	ipc_server_refresh_display_info_at_admission(s, os_monotonic_get_ns());

	os_mutex_lock(&s->client_lock);
	const bool reserve = spawned != 0 && (int32_t)spawned != pid && !controller_connected(s);
	const uint32_t limit = reserve && s->max_clients > 1 ? s->max_clients - 1 : s->max_clients;
	if (s->connected_client_count >= limit) {
		const uint32_t count = s->connected_client_count;
		os_mutex_unlock(&s->client_lock);
		U_LOG_W("[CAP] refusing client pid=%ld: %u/%u slots in use%s (#959).", (long)pid, count, s->max_clients,
		        reserve ? " — last slot reserved for the workspace controller" : "");
		CloseHandle(pipe);
		return;
	}
	// One process cannot take everybody's places.
	const uint32_t held = ipc_server_connections_of_locked(s, pid);
	if (held >= s->max_per_process) {
		os_mutex_unlock(&s->client_lock);
		U_LOG_W("[CAP] refusing client pid=%ld: it holds %u connections already, at most %u per process.", (long)pid,
		        held, s->max_per_process);
		CloseHandle(pipe);
		return;
	}
	int32_t free_slot = -1;
	for (uint32_t i = 0; i < s->max_clients && i < IPC_MAX_CLIENTS; i++) {
		if (s->slots[i].state == IPC_THREAD_READY && s->slots[i].ics.slot_index == -1) {
			free_slot = (int32_t)i;
			break;
		}
	}
	if (free_slot < 0) {
		os_mutex_unlock(&s->client_lock);
		U_LOG_E("Max client count reached!");
		CloseHandle(pipe);
		return;
	}
	struct ipc_client_slot *slot = &s->slots[free_slot];

	struct ipc_client_state *ics = &slot->ics;
	memset(ics, 0, sizeof(*ics));
	ics->server = s;
	// Info lines of the connection wait for its first request (the request
	// loop lowers the level then): one that ends before is counted in the
	// listener's burst line only.
	ipc_message_channel_init(&ics->imc, pipe, s->log_level > U_LOGGING_WARN ? s->log_level : U_LOGGING_WARN);
	ics->io_active = true;
	ics->slot_index = free_slot;
	ics->peer_pid = pid;
	ics->caller_pid = pid;
	ics->opener_pid = pid;
	ics->connected_ns = os_monotonic_get_ns();

	ics->client_id = ++s->client_id_counter;
	s->connected_client_count++;
	s->last_disconnect_time_ns = 0;

	if (slot->done == NULL) {
		slot->done = CreateEventW(NULL, TRUE, FALSE, NULL);
	}
	ResetEvent(slot->done);
	slot->state = IPC_THREAD_RUNNING;
	if (slot->done == NULL || pthread_create(&slot->thread, NULL, client_thread, slot) != 0) {
		U_LOG_E("Failed to start the client thread");
		slot->state = IPC_THREAD_READY;
		ics->slot_index = -1;
		s->connected_client_count--;
		ipc_message_channel_close(&ics->imc);
	}
	os_mutex_unlock(&s->client_lock);
}

void
ipc_server_reap_client_threads(struct ipc_server *s)
{
	pthread_t finished[IPC_MAX_CLIENTS];
	uint32_t count = 0;
	os_mutex_lock(&s->client_lock);
	for (uint32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		if (s->slots[i].state == IPC_THREAD_STOPPED) {
			finished[count++] = s->slots[i].thread;
			s->slots[i].state = IPC_THREAD_READY;
		}
	}
	os_mutex_unlock(&s->client_lock);
	// The threads' teardown takes client_lock: never join under it.
	for (uint32_t i = 0; i < count; i++) {
		pthread_join(finished[i], NULL);
	}
}

void
ipc_server_join_client_threads(struct ipc_server *s)
{
	ipc_server_stop(s);
	for (uint32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		struct ipc_client_slot *slot = &s->slots[i];
		os_mutex_lock(&s->client_lock);
		const bool started = slot->state != IPC_THREAD_READY;
		HANDLE pipe = slot->ics.imc.ipc_handle;
		os_mutex_unlock(&s->client_lock);
		if (!started) {
			continue;
		}
		// A thread inside an exchange waits on its pipe, not on the stop.
		if (pipe != INVALID_HANDLE_VALUE && pipe != NULL) {
			CancelIoEx(pipe, NULL);
		}
		if (WaitForSingleObject(slot->done, CLIENT_JOIN_TIMEOUT_MS) != WAIT_OBJECT_0) {
			U_LOG_E("Client thread of slot %u did not end within %d ms; leaving it behind", i,
			        CLIENT_JOIN_TIMEOUT_MS);
			continue;
		}
		pthread_join(slot->thread, NULL);
		slot->state = IPC_THREAD_READY;
	}
	for (uint32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		if (s->slots[i].done != NULL && s->slots[i].state == IPC_THREAD_READY) {
			CloseHandle(s->slots[i].done);
			s->slots[i].done = NULL;
		}
	}
}
