// The server's clients: the client cap, the active client and the state
// pushed to the system compositor.
#include "ipc_server.h"

#include "comp_base.h"
#include "comp_d3d11_service.h"
#include "comp_d3d11_service_queries.h"

#include "u_logging.h"

#include <stdint.h>
#include <string.h>

// Bytes in one gibibyte; ipc_server_client_cap rounds the machine's memory to whole units of this.
#define GIB (1024ull * 1024ull * 1024ull)

void
ipc_server_stop(struct ipc_server *s)
{
	// The flag is cleared before the event is set. A serve loop whose read fails then sees the
	// event signalled and returns IPC_CLIENT_LOOP_STOPPED instead of logging a read failure.
	s->running = false;
	if (s->stop_event != NULL) {
		SetEvent(s->stop_event);
	}
}

uint32_t
ipc_server_client_cap(long override, uint64_t total_bytes)
{
	// An override of 1 or more wins, capped at IPC_MAX_CLIENTS. Zero or a negative override falls
	// through to the memory rule.
	if (override >= 1) {
		return override < IPC_MAX_CLIENTS ? (uint32_t)override : IPC_MAX_CLIENTS;
	}
	// No memory figure means no memory-based limit, so the table's full size is used.
	if (total_bytes == 0) {
		return IPC_MAX_CLIENTS;
	}
	// Rounds to the nearest GiB. For example, 15.6 GiB gives (15.6 + 0.5) / 1 = 16, and 6 GiB
	// gives 6, which the floor below raises to 8.
	uint64_t gib = (total_bytes + GIB / 2) / GIB;
	if (gib < 8) {
		return 8;
	}
	return gib > IPC_MAX_CLIENTS ? IPC_MAX_CLIENTS : (uint32_t)gib;
}

/*
 *
 * The active client.
 *
 */

bool
ipc_server_controller_connected_locked(struct ipc_server *s)
{
	// A controller_slot of -1, or any other value outside the table, means there is no controller.
	if (s->controller_slot < 0 || s->controller_slot >= IPC_MAX_CLIENTS) {
		return false;
	}
	return ipc_server_is_controller_connection_locked(s, &s->slots[s->controller_slot].ics);
}

bool
ipc_server_has_workspace_lease(struct ipc_server *s)
{
	// The multi compositor's pipeline focuses its slots itself, with or
	// without a workspace; otherwise only the workspace's controller does.
	if (comp_d3d11_service_is_multi_pipeline(s->xsysc)) {
		// With the multi pipeline the lease is always held, so focus follows the compositor rather
		// than the most recent active session.
		return true;
	}
	return s->workspace_active && ipc_server_controller_connected_locked(s);
}

// The workspace controller and the relay act beside every application:
// their sessions stay shown and focused whichever client is active. Only a
// verified class counts.
static bool
always_focused(const struct ipc_client_state *ics)
{
	return ics->class_settled &&
	       (ics->client_class == IPC_CLIENT_CLASS_CONTROLLER || ics->client_class == IPC_CLIENT_CLASS_RELAY);
}

static void
apply_state(struct ipc_server *s, struct ipc_client_state *ics, int32_t active, int32_t last)
{
	(void)last;
	// The active slot is focused, and so are the controller and relay. A client with a compositor
	// is visible even when unfocused; a focused one is visible even without a compositor.
	bool focused = ics->slot_index == active || always_focused(ics);
	bool visible = ics->xc != NULL || focused;
	int64_t z = INT64_MIN;
	// An overlay is always visible and focused and keeps its own z order. Every other client goes
	// to INT64_MIN and has its stored z_order reset to 0.
	if (ics->is_overlay) {
		visible = true;
		focused = true;
		z = (int64_t)ics->z_order;
	} else {
		ics->z_order = 0;
	}
	ics->session_visible = visible;
	ics->session_focused = focused;
	// Each push to the system compositor is made only when that control provides the matching
	// operation. The session flags above are stored either way.
	const kvb_multi_compositor_control *control = s->xsysc != NULL ? s->xsysc->xmcc : NULL;
	if (ics->xc != NULL && control != NULL && control->set_state != NULL) {
		kvb_syscomp_set_state(s->xsysc, ics->xc, visible, focused);
	}
	if (ics->xc != NULL && control != NULL && control->set_z_order != NULL) {
		kvb_syscomp_set_z_order(s->xsysc, ics->xc, z);
	}
}

// The service compositor's control has no main-app visibility: overlays
// then simply get no such event.
static void
apply_main_app_visibility(struct ipc_server *s, struct ipc_client_state *ics, int32_t active, int32_t last)
{
	if (!ics->is_overlay || ics->xc == NULL || s->xsysc == NULL || s->xsysc->xmcc == NULL ||
	    s->xsysc->xmcc->set_main_app_visibility == NULL) {
		return;
	}
	// When the active client changes from one application to another, each overlay gets false and
	// then true. Going to no active client sends only false, and a first activation sends only
	// true.
	if (active >= 0) {
		if (last >= 0) {
			kvb_syscomp_set_main_app_visibility(s->xsysc, ics->xc, false);
		}
		kvb_syscomp_set_main_app_visibility(s->xsysc, ics->xc, true);
	} else if (last >= 0) {
		kvb_syscomp_set_main_app_visibility(s->xsysc, ics->xc, false);
	}
}

void
ipc_server_client_get_state(struct ipc_client_state *ics, bool *out_visible, bool *out_focused)
{
	struct ipc_server *s = ics->server;
	os_mutex_lock(&s->client_lock);
	// The state is recomputed under client_lock before it is read, so the reply matches what was
	// just pushed to the compositor.
	apply_state(s, ics, s->active_client_index, s->last_active_client_index);
	apply_main_app_visibility(s, ics, s->active_client_index, s->last_active_client_index);
	*out_visible = ics->session_visible;
	*out_focused = ics->session_focused;
	os_mutex_unlock(&s->client_lock);
}

bool
ipc_server_slot_in_use(struct ipc_server *s, int32_t i)
{
	// The slot_index check excludes a record whose slot is running but whose index names a
	// different slot.
	return i >= 0 && i < IPC_MAX_CLIENTS && s->slots[i].state == IPC_THREAD_RUNNING &&
	       s->slots[i].ics.slot_index == i;
}

void
ipc_server_update_active_client(struct ipc_server *s)
{
	const int32_t current = s->active_client_index;
	// Nothing to do when the current client is still live, active and already applied at the last
	// update.
	if (ipc_server_slot_in_use(s, current) && s->slots[current].ics.session_active &&
	    current == s->last_active_client_index) {
		return;
	}

	if (ipc_server_has_workspace_lease(s)) {
		// While the lease is held, focus picks the active client. Here it is only cleared when its
		// slot has gone or it is an overlay.
		if (!ipc_server_slot_in_use(s, current) || s->slots[current].ics.is_overlay) {
			s->active_client_index = -1;
		}
	} else {
		int32_t candidate = -1;
		// Without the lease, the highest-index live, active, non-overlay slot is the fallback.
		for (int32_t i = IPC_MAX_CLIENTS - 1; i >= 0; i--) {
			const struct ipc_client_state *ics = &s->slots[i].ics;
			if (ipc_server_slot_in_use(s, i) && ics->session_active && !ics->is_overlay) {
				candidate = i;
				break;
			}
		}
		if (candidate < 0) {
			// The candidate replaces the current client only when the current one exists but is
			// gone, an overlay or inactive. A current of -1 stays -1 here;
			// ipc_server_client_mark_session_active sets the index itself before calling.
			s->active_client_index = -1;
		} else if (current >= 0 &&
		           (!ipc_server_slot_in_use(s, current) || s->slots[current].ics.is_overlay ||
		            !s->slots[current].ics.session_active)) {
			s->active_client_index = candidate;
		}
	}

	// Every live slot is re-applied against the new index. Only after that does
	// last_active_client_index catch up, so apply_main_app_visibility still sees the old one.
	for (int32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		if (!ipc_server_slot_in_use(s, i)) {
			continue;
		}
		apply_state(s, &s->slots[i].ics, s->active_client_index, s->last_active_client_index);
		apply_main_app_visibility(s, &s->slots[i].ics, s->active_client_index, s->last_active_client_index);
	}
	s->last_active_client_index = s->active_client_index;
}

void
ipc_server_follow_focus_locked(struct ipc_server *s, kvb_compositor *focused)
{
	if (!ipc_server_has_workspace_lease(s)) {
		return;
	}
	int32_t index = -1;
	// The loop has no break, so when several live slots share the focused compositor the highest
	// index wins. A NULL focus leaves index at -1.
	for (int32_t i = 0; i < IPC_MAX_CLIENTS && focused != NULL; i++) {
		if (ipc_server_slot_in_use(s, i) && s->slots[i].ics.xc == focused) {
			index = i;
		}
	}
	if (index != s->active_client_index) {
		s->active_client_index = index;
		ipc_server_update_active_client(s);
	}
}

void
ipc_server_follow_compositor_focus(struct ipc_server *s)
{
	// Asked before the client lock: the compositor takes its own locks.
	kvb_compositor *focused = comp_d3d11_service_get_focused_compositor(s->xsysc);
	os_mutex_lock(&s->client_lock);
	ipc_server_follow_focus_locked(s, focused);
	os_mutex_unlock(&s->client_lock);
}

// Only the change from inactive to active does anything; repeated calls, one per predicted frame,
// cost just the lock.
void
ipc_server_client_mark_session_active(struct ipc_client_state *ics)
{
	struct ipc_server *s = ics->server;
	os_mutex_lock(&s->client_lock);
	if (!ics->session_active) {
		ics->session_active = true;
		if (ics->is_overlay) {
			apply_state(s, ics, s->active_client_index, s->last_active_client_index);
			apply_main_app_visibility(s, ics, s->active_client_index, s->last_active_client_index);
		} else if (!ipc_server_has_workspace_lease(s)) {
			s->active_client_index = ics->slot_index;
			ipc_server_update_active_client(s);
		}
	}
	os_mutex_unlock(&s->client_lock);
}

void
ipc_server_client_mark_session_inactive(struct ipc_client_state *ics)
{
	struct ipc_server *s = ics->server;
	os_mutex_lock(&s->client_lock);
	// Always re-runs the update, so a client leaving hands the active slot to the next candidate.
	ics->session_active = false;
	ipc_server_update_active_client(s);
	os_mutex_unlock(&s->client_lock);
}


/*
 *
 * Client-table accessors.
 *
 */

struct ipc_client_state *
find_client_locked(struct ipc_server *s, uint32_t client_id)
{
	// Client ids start at 1; 0 never matches. The caller must hold client_lock.
	if (client_id < 1) {
		U_LOG_W("Invalid ID '%u', failing operation.", client_id);
		return NULL;
	}
	for (int32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		struct ipc_client_state *ics = &s->slots[i].ics;
		if (!ipc_server_slot_in_use(s, i) || ics->client_id != client_id) {
			continue;
		}
		// A matching slot whose pipe handle is unset or invalid is reported as not found rather
		// than returned.
		if (ics->imc.ipc_handle == NULL || ics->imc.ipc_handle == INVALID_HANDLE_VALUE) {
			U_LOG_W("Encountered invalid state while searching for client with ID '%d'", (int)client_id);
			return NULL;
		}
		return ics;
	}
	U_LOG_W("No client with ID '%u', failing operation.", client_id);
	return NULL;
}

// Runs op on the client with that id under client_lock; -1 when there is
// none.
static kvb_result
with_client(struct ipc_server *s,
            uint32_t client_id,
            void (*op)(struct ipc_server *s, struct ipc_client_state *ics, void *data),
            void *data)
{
	os_mutex_lock(&s->client_lock);
	struct ipc_client_state *ics = find_client_locked(s, client_id);
	if (ics != NULL) {
		op(s, ics, data);
	}
	os_mutex_unlock(&s->client_lock);
	// Returns the IPC failure code, not a negative count, when no client has that id; op is then
	// never called.
	return ics != NULL ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
}

static void
fill_info(struct ipc_server *s, struct ipc_client_state *ics, void *data)
{
	ipc_client_info *info = (ipc_client_info *)data;
	const ipc_client_description *d = &ics->client_description;
	info->id = ics->client_id;
	info->primary = ics->slot_index == s->active_client_index;
	info->active = ics->session_active;
	info->visible = ics->session_visible;
	info->focused = ics->session_focused;
	info->is_overlay = ics->is_overlay;
	info->io_active = ics->io_active;
	info->z_order = ics->z_order;
	info->pid = ics->peer_pid;
	memcpy(info->application_name, d->application_name, sizeof(info->application_name));
	// The copy is terminated at the last byte so a name that filled the client's field is still a
	// valid string.
	info->application_name[IPC_APPLICATION_NAME_SIZE - 1] = '\0';
	info->extensions = d->extensions;
	info->declared_class = d->client_class;
	info->workspace_session = d->workspace_session;
	info->verified_class = ics->client_class;
}

kvb_result
ipc_server_get_client_info(struct ipc_server *s, uint32_t client_id, ipc_client_info *out_info)
{
	memset(out_info, 0, sizeof(*out_info));
	return with_client(s, client_id, fill_info, out_info);
}

static void
make_active(struct ipc_server *s, struct ipc_client_state *ics, void *data)
{
	// Only the index is set here; no state is pushed to the clients at this point.
	s->active_client_index = ics->slot_index;
}

static void
flip_io(struct ipc_server *s, struct ipc_client_state *ics, void *data)
{
	ics->io_active = !ics->io_active;
}

static ipc_server_compositor_use_fn g_compositor_use_hook;

void
ipc_server_set_compositor_use_hook(ipc_server_compositor_use_fn fn)
{
	g_compositor_use_hook = fn;
}

kvb_compositor *
ipc_server_hold_client_compositor(struct ipc_server *s, uint32_t client_id)
{
	// Returns with client_lock still held, even when no compositor is found. Each call must be
	// paired with ipc_server_release_client_compositor, and the hook runs under the lock.
	os_mutex_lock(&s->client_lock);
	kvb_compositor *xc = NULL;
	// A client_id of 0 skips the search and yields NULL.
	for (int32_t i = 0; client_id != 0 && i < IPC_MAX_CLIENTS; i++) {
		if (ipc_server_slot_in_use(s, i) && s->slots[i].ics.client_id == client_id) {
			xc = s->slots[i].ics.xc;
			break;
		}
	}
	if (xc != NULL && g_compositor_use_hook != NULL) {
		g_compositor_use_hook(xc);
	}
	return xc;
}

void
ipc_server_release_client_compositor(struct ipc_server *s)
{
	os_mutex_unlock(&s->client_lock);
}

kvb_result
ipc_server_set_active_client(struct ipc_server *s, uint32_t client_id)
{
	return with_client(s, client_id, make_active, NULL);
}

kvb_result
ipc_server_toggle_io_client(struct ipc_server *s, uint32_t client_id)
{
	return with_client(s, client_id, flip_io, NULL);
}

void
ipc_server_get_system_properties(struct ipc_server *s, kvb_system_properties *out_properties)
{
	// Without a system object the caller receives all-zero properties.
	if (s->xsys == NULL) {
		memset(out_properties, 0, sizeof(*out_properties));
		return;
	}
	*out_properties = s->xsys->properties;
}

void
ipc_server_client_release_compositor_objects(struct ipc_client_state *ics)
{
	// Drops the table's reference to each swapchain and semaphore and frees each swapchain id for
	// reuse.
	for (uint32_t i = 0; i < IPC_MAX_CLIENT_SWAPCHAINS; i++) {
		kvb_swapchain_reference(&ics->swapchains[i], NULL);
		ics->swapchain_data[i].active = false;
	}
	for (uint32_t i = 0; i < IPC_MAX_CLIENT_SEMAPHORES; i++) {
		kvb_compositor_semaphore_reference(&ics->compositor_semaphores[i], NULL);
	}
	ics->swapchain_count = 0;
}
