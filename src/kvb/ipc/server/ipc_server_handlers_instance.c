// The instance handlers of the start-up exchange: the shared-memory handle,
// the peer declaration of a broker's connection and the client's
// description, where its class is verified and its quota counted.
#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "u_debug.h"
#include "u_logging.h"

#include <string.h>

// Answers three start-up requests of a client connection: handing out the shared-memory handle,
// accepting or refusing a peer declaration that moves the connection's identity to another
// process, and settling the client's class from its description. The stages share per-connection
// flags: once the shared-memory handle is handed out, handle_duplicated blocks any later peer
// declaration, and peer_settled allows only one accepted declaration. Describing the client
// verifies the declared class against the opener's executable and may demote it to APP. It then
// admits the client only while the class quota, counted under client_lock, has room. The option
// read here lets an unverified CONTROLLER claim through.
DEBUG_GET_ONCE_BOOL_OPTION(allow_unverified_controller, "HVN_ALLOW_UNVERIFIED_CONTROLLER", false)

kvb_result
ipc_handle_instance_get_shm_fd(struct ipc_client_state *ics,
                               HANDLE *out_handles,
                               uint32_t max_handles,
                               uint32_t *out_handle_count)
{
	// Fails with a zero count when the caller left no room for a handle or the connection has no
	// shared-memory handle; handle_duplicated stays unset, so a peer declaration is still possible
	// afterwards.
	if (max_handles < 1 || ics->ism_handle == NULL) {
		*out_handle_count = 0;
		return KVB_ERROR_IPC_FAILURE;
	}
	// Only one handle is ever returned, however large max_handles is.
	out_handles[0] = ics->ism_handle;
	*out_handle_count = 1;
	// From here a peer declaration would move a connection whose handles
	// already went elsewhere.
	ics->handle_duplicated = true;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_instance_declare_peer(
    struct ipc_client_state *ics, int64_t pid, uint32_t flags, uint32_t reserved, uint32_t *out_accepted)
{
	(void)reserved;
	const char *reason = NULL;
	bool accepted = false;
	HANDLE peer = NULL;
	// other is false when the declared pid is the opener itself; then the self, controller and
	// connected-client checks are skipped and no child process is opened, so peer stays NULL while
	// the declaration is still accepted.
	const bool other = pid != (int64_t)ics->opener_pid;
	const uint32_t spawned = ipc_server_get_spawned_controller_pid();
	// The checks run in order and the first that fails gives the reason; the three pid checks
	// below apply only to a positive pid of another process, so a pid of zero or less goes
	// straight to ipc_server_peer_may_delegate.
	if (flags != 0) {
		reason = "reserved flags are not zero";
	} else if (ics->peer_settled) {
		reason = "this connection has already settled its peer declaration";
	} else if (ics->handle_duplicated) {
		reason = "a handle has already been duplicated to this client";
	} else if (pid > 0 && other && pid == (int64_t)GetCurrentProcessId()) {
		reason = "the declared pid is the service's own";
	} else if (pid > 0 && other && spawned != 0 && pid == (int64_t)spawned) {
		reason = "the declared pid is the workspace controller's";
	} else if (pid > 0 && other && ipc_server_pid_connected(ics->server, ics, pid)) {
		reason = "the declared pid is a connected client's";
	} else if (!ipc_server_peer_may_delegate(ics->opener_pid, pid, &reason)) {
		accepted = false;
	} else if (other && (peer = ipc_server_open_child_of(ics->opener_pid, pid, &reason)) == NULL) {
		accepted = false;
	} else {
		accepted = true;
	}
	// A refusal still returns KVB_SUCCESS and shows itself only through out_accepted = 0;
	// peer_settled stays false, so the client may declare again until a handle has been
	// duplicated.
	if (!accepted) {
		U_LOG_W("[PEER] client id=%u: REFUSING a peer declaration of pid %lld from opener pid %ld — %s. The "
		        "connection stays attributed to the opener (browser#103).",
		        ics->client_id, (long long)pid, (long)ics->opener_pid, reason != NULL ? reason : "refused");
		*out_accepted = 0;
		return KVB_SUCCESS;
	}
	// Acceptance records the pid in every place this connection keeps one, including its message
	// channel, so the pid that describe_client stores and logs is the declared one.
	ics->peer_settled = true;
	ics->peer_process = peer;
	ics->peer_pid = (int32_t)pid;
	ics->caller_pid = (int32_t)pid;
	ics->imc.peer_pid = (int32_t)pid;
	if (other) {
		U_LOG_W("[PEER] client id=%u: pid %ld delegated this connection to pid %ld (its child) — handles duplicate "
		        "there and it is the peer identity (browser#103).",
		        ics->client_id, (long)ics->opener_pid, (long)pid);
	}
	*out_accepted = 1;
	return KVB_SUCCESS;
}

// Whether the connection's own process (or the peer it declared) shows a
// visible top-level window: the one proof a present owner or relay gives
// that it is what it says.
struct window_search
{
	// Connection whose caller each window is matched against.
	const struct ipc_client_state *ics;
	// Set by the callback when a visible window of the caller is found.
	bool found;
};

static BOOL CALLBACK
find_own_visible_window(HWND window, LPARAM data)
{
	struct window_search *search = (struct window_search *)data;
	if (IsWindowVisible(window) && ipc_server_window_of_caller(search->ics, window)) {
		search->found = true;
		// Returning FALSE stops EnumWindows at the first match; TRUE moves on to the next
		// top-level window.
		return FALSE;
	}
	return TRUE;
}

static bool
owns_visible_window(const struct ipc_client_state *ics)
{
	struct window_search search = {ics, false};
	// EnumWindows' own return value is ignored: only a match sets found.
	EnumWindows(find_own_visible_window, (LPARAM)&search);
	return search.found;
}

// The class the client may have, with the reason when it was demoted.
// CONTROLLER and DIAG are what the process that opened the pipe is: a peer
// declaration hands a connection on, never the image that vouches for it.
static uint32_t
verify_client_class(struct ipc_client_state *ics, uint32_t declared, const char *opener_exe, const char **out_reason)
{
	*out_reason = NULL;
	// APP, PRESENT_OWNER and RELAY pass unchanged here; the last two are held back later by the
	// window check instead.
	switch (declared) {
	case IPC_CLIENT_CLASS_APP:
	case IPC_CLIENT_CLASS_PRESENT_OWNER:
	case IPC_CLIENT_CLASS_RELAY: return declared;
	case IPC_CLIENT_CLASS_CONTROLLER: {
		uint32_t spawned = ipc_server_get_spawned_controller_pid();
		// A controller spawned by this service is accepted by its pid alone, before any executable
		// check.
		if (spawned != 0 && (int32_t)spawned == ics->opener_pid) {
			return declared;
		}
		if (ipc_server_verify_class(ics->opener_pid, opener_exe, declared)) {
			return declared;
		}
		// Reached only when both checks fail; the override accepts the claim with a warning
		// instead of demoting it.
		if (debug_get_bool_option_allow_unverified_controller()) {
			U_LOG_W("[CLASS] pid %ld ('%s') claims CONTROLLER and is NOT a registered controller binary — "
			        "ACCEPTED under HVN_ALLOW_UNVERIFIED_CONTROLLER=1 (dev override, #960).",
			        (long)ics->opener_pid, opener_exe[0] != '\0' ? opener_exe : "?");
			return declared;
		}
		*out_reason = "not orchestrator-spawned and not a registered controller binary";
		return IPC_CLIENT_CLASS_APP;
	}
	// PROVIDER_HOST is always demoted; the verification is called but its result is discarded.
	case IPC_CLIENT_CLASS_PROVIDER_HOST:
		(void)ipc_server_verify_class(ics->opener_pid, opener_exe, declared);
		*out_reason = "no service-spawned provider host exists";
		return IPC_CLIENT_CLASS_APP;
	case IPC_CLIENT_CLASS_DIAG:
		if (ipc_server_verify_class(ics->opener_pid, opener_exe, declared)) {
			return declared;
		}
		*out_reason = "not a binary in the runtime install directory";
		return IPC_CLIENT_CLASS_APP;
	// Any other value is demoted with a reason, so the caller logs the demotion.
	default: *out_reason = "unknown class value"; return IPC_CLIENT_CLASS_APP;
	}
}

// Classes that take a present-owner place are admitted only to a process
// that shows a window of its own; until then the connection stays
// unadmitted and may describe itself again.
static bool
needs_own_window(uint32_t client_class)
{
	return client_class == IPC_CLIENT_CLASS_PRESENT_OWNER || client_class == IPC_CLIENT_CLASS_RELAY;
}

// How many other connected clients hold the class. Caller holds
// client_lock.
static uint32_t
count_of_class_locked(const struct ipc_client_state *ics, uint32_t client_class, uint32_t *out_count)
{
	const struct ipc_server *s = ics->server;
	uint32_t count = 0;
	// Counts only in-use slots whose class is settled, skipping ics itself, so a connection
	// describing itself again is not counted against its own quota.
	for (int32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		const struct ipc_client_state *other = &s->slots[i].ics;
		if (other != ics && ipc_server_slot_in_use((struct ipc_server *)s, i) && other->class_settled &&
		    other->client_class == client_class) {
			count++;
		}
	}
	*out_count = count;
	return count;
}

static bool
class_full(const struct ipc_client_state *ics, uint32_t client_class, uint32_t quota, uint32_t *out_count)
{
	os_mutex_lock(&ics->server->client_lock);
	// Full once the count reaches the quota: with quota 1 and one other settled client of the
	// class, 1 >= 1 refuses.
	const bool full = count_of_class_locked(ics, client_class, out_count) >= quota;
	os_mutex_unlock(&ics->server->client_lock);
	return full;
}

static const char *
yes_no(uint8_t flag)
{
	return flag != 0 ? "true" : "false";
}

static void
log_client_info(struct ipc_client_state *ics, int32_t claimed)
{
	const ipc_client_description *d = &ics->client_description;
	const ipc_client_extensions *e = &d->extensions;
	U_LOG_I("Client info:"
	        "\n\tid: %u"
	        "\n\tapplication_name: '%s'"
	        "\n\tpid: %ld (OS-derived; claimed %i)"
	        "\n\tclass: %s (declared %s)"
	        "\n\textensions:"
	        "\n\t\text_hand_tracking_enabled: %s"
	        "\n\t\text_hand_tracking_data_source_enabled: %s"
	        "\n\t\text_eye_gaze_interaction_enabled: %s"
	        "\n\t\text_hand_interaction_enabled: %s"
	        "\n\t\thtc_facial_tracking_enabled: %s"
	        "\n\t\tfb_body_tracking_enabled: %s"
	        "\n\t\tmeta_body_tracking_full_body_enabled: %s"
	        "\n\t\tmeta_body_tracking_calibration_enabled: %s"
	        "\n\t\tfb_face_tracking2_enabled: %s"
	        "\n\t\text_win32_appcontainer_compatible_enabled: %s"
	        "\n\t\text_spatial_workspace_enabled: %s"
	        "\n\t\text_weave_enabled: %s",
	        ics->client_id, d->application_name, (long)ics->peer_pid, claimed, ipc_client_class_name(ics->client_class),
	        ipc_client_class_name(d->client_class), yes_no(e->ext_hand_tracking_enabled),
	        yes_no(e->ext_hand_tracking_data_source_enabled), yes_no(e->ext_eye_gaze_interaction_enabled),
	        yes_no(e->ext_hand_interaction_enabled), yes_no(e->htc_facial_tracking_enabled),
	        yes_no(e->fb_body_tracking_enabled), yes_no(e->meta_body_tracking_full_body_enabled),
	        yes_no(e->meta_body_tracking_calibration_enabled), yes_no(e->fb_face_tracking2_enabled),
	        yes_no(e->ext_win32_appcontainer_compatible_enabled), yes_no(e->ext_spatial_workspace_enabled),
	        yes_no(e->ext_weave_enabled));
}

kvb_result
ipc_handle_instance_describe_client(struct ipc_client_state *ics, const ipc_client_description *client_description)
{
	struct ipc_server *s = ics->server;
	const int32_t claimed = client_description->pid;
	// The claimed pid is only logged, never used; a peer_pid of zero skips the warning.
	if (ics->peer_pid != 0 && ics->peer_pid != claimed) {
		U_LOG_W("describe_client: client claims pid %i but the OS-derived peer pid is %ld — ignoring the claim "
		        "(#954).",
		        claimed, (long)ics->peer_pid);
	}
	os_mutex_lock(&s->client_lock);
	ics->client_description = *client_description;
	// The stored pid is always peer_pid, whatever the client claimed, and the name is cut so it
	// ends inside its buffer.
	ics->client_description.pid = ics->peer_pid;
	ics->client_description.application_name[IPC_APPLICATION_NAME_SIZE - 1] = '\0';
	// Once the class is settled, a later description only replaces the stored copy and is logged;
	// the class is not verified or counted again.
	const bool settled = ics->class_settled;
	os_mutex_unlock(&s->client_lock);

	if (!settled) {
		const uint32_t declared = client_description->client_class;
		char exe[512] = {0};
		// The executable checked is the opener's, not the declared peer's, in line with
		// verify_client_class's rule.
		ipc_server_peer_exe_path(ics->opener_pid, exe, sizeof(exe));
		const char *reason = NULL;
		const uint32_t effective = verify_client_class(ics, declared, exe, &reason);
		if (reason != NULL) {
			U_LOG_W("[CLASS] pid %ld exe='%s' declared %s but %s — demoted to APP (#960).", (long)ics->opener_pid,
			        exe[0] != '\0' ? exe : "?", ipc_client_class_name(declared), reason);
		}
		// The window is looked for outside the lock, and only while a place
		// of the class is free; the places are counted again before settling.
		uint32_t count = 0;
		const uint32_t quota = ipc_client_class_quota(effective, s->max_clients);
		// When the class is already full the window search is skipped, and the locked recount
		// below returns the quota error.
		bool full = class_full(ics, effective, quota, &count);
		if (!full && needs_own_window(effective) && !owns_visible_window(ics)) {
			U_LOG_W("[CLASS] refusing client pid=%ld ('%s'): class %s needs a visible top-level window of its own "
			        "process, and it shows none; it may describe itself again once it does.",
			        (long)ics->peer_pid, ics->client_description.application_name, ipc_client_class_name(effective));
			// Returns before class_settled is set, so the connection stays unadmitted and can
			// describe itself again.
			return KVB_ERROR_CLIENT_CLASS_REFUSED;
		}

		os_mutex_lock(&s->client_lock);
		// Counted again under the lock because another connection may have settled the same class
		// while the windows were searched.
		full = count_of_class_locked(ics, effective, &count) >= quota;
		if (full) {
			os_mutex_unlock(&s->client_lock);
			U_LOG_W("[CAP] refusing client pid=%ld ('%s'): class %s quota %u/%u exhausted (#960).",
			        (long)ics->peer_pid, ics->client_description.application_name, ipc_client_class_name(effective),
			        count, quota);
			return KVB_ERROR_CLIENT_QUOTA_REACHED;
		}
		ics->client_class = effective;
		ics->class_settled = true;
		// In --workspace mode the workspace is on before any controller
		// activates it: the first admitted controller is its controller.
		if (effective == IPC_CLIENT_CLASS_CONTROLLER && s->workspace_active && s->controller_client_id == 0) {
			const uint32_t spawned = ipc_server_get_spawned_controller_pid();
			// With a spawned controller, only the connection its pid opened becomes the
			// workspace's controller; without one, the first admitted controller does.
			if (spawned == 0 || (int32_t)spawned == ics->opener_pid) {
				ipc_server_record_controller_locked(s, ics);
			}
		}
		os_mutex_unlock(&s->client_lock);
		// count excludes this client, so two others with quota 4 log as 3/4.
		U_LOG_W("[CLASS] client id=%u pid=%ld ('%s') admitted as %s (declared %s; %u/%u of class in use).",
		        ics->client_id, (long)ics->peer_pid, ics->client_description.application_name,
		        ipc_client_class_name(effective), ipc_client_class_name(declared), count + 1, quota);
	}
	// Logged on every call, settled or not, with the OS-derived pid beside the claimed one.
	log_client_info(ics, claimed);
	return KVB_SUCCESS;
}
