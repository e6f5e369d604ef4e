// The workspace controller's commands: who may call them, how the
// controller's client ids map onto the service compositor's workspace slots,
// and the calls into the service compositor's workspace
// (comp_d3d11_service_workspace.h), which does the work.
//
// Client ids: below 1000 an IPC client's id; 1000 + n workspace slot n.
//
// Who may call:
// - the controller check (require_workspace_controller, and
//   caller_is_controller_class without its log line): the recorded
//   controller connection, or while none is recorded a verified CONTROLLER
//   opened by the spawned controller (any when none was spawned);
// - the registered check (caller_is_registered_controller): the recorded
//   controller connection only.
// A pid is never the test: another process may declare the controller's.
#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "comp_d3d11_service.h"
#include "comp_d3d11_service_mode_requests.h"
#include "comp_d3d11_service_workspace.h"
#include "u_logging.h"

#include <stdio.h>
#include <string.h>

// Slot ids are converted with id - 1000 and back with 1000 + slot. For example, id 1003 names slot
// 3 and slot 3 is reported as 1003.
#define WS_SLOT_ID_BASE 1000u

/*
 * Caller checks.
 */

static bool
caller_is_verified_controller(const struct ipc_client_state *ics)
{
	// A class that is not yet settled never counts as a verified CONTROLLER.
	return ics->class_settled && ics->client_class == IPC_CLIENT_CLASS_CONTROLLER;
}

static const char *
caller_class_name(const struct ipc_client_state *ics)
{
	// An unsettled class is named as APP in log lines.
	return ipc_client_class_name(ics->class_settled ? ics->client_class : IPC_CLIENT_CLASS_APP);
}

// The workspace controller's connection (see ipc_server_caller_is_controller).
static kvb_result
caller_is_controller_class(struct ipc_client_state *ics)
{
	// Same test as require_workspace_controller but without its log line, for the commands that
	// are polled or sent often.
	return ipc_server_caller_is_controller(ics) ? KVB_SUCCESS : KVB_ERROR_CLIENT_CLASS_REFUSED;
}

// The connection that activated the workspace (or was admitted as the
// controller in --workspace mode).
static kvb_result
caller_is_registered_controller(struct ipc_client_state *ics, const char *name)
{
	if (!ipc_server_is_controller_connection(ics)) {
		U_LOG_W("%s: denied — client id=%u (pid %lu) is not the registered controller's connection", name,
		        ics->client_id, (unsigned long)ics->opener_pid);
		return KVB_ERROR_CLIENT_CLASS_REFUSED;
	}
	return KVB_SUCCESS;
}

/*
 * The service compositor and client ids.
 */

// The service's D3D11 system compositor; none when the service runs
// another one (whose record is not the workspace's).
static kvb_system_compositor *
workspace_system(struct ipc_server *s)
{
	// When the service runs another system compositor this returns NULL. Most handlers then fail
	// with KVB_ERROR_IPC_FAILURE; activate and deactivate only skip the compositor calls.
	return s->xsysc != NULL && comp_d3d11_service_is_d3d11_service(s->xsysc) ? s->xsysc : NULL;
}

// The connected client whose compositor holds the workspace slot.
static struct ipc_client_state *
client_in_slot_locked(struct ipc_server *s, kvb_system_compositor *sysc, int32_t slot)
{
	// The caller holds client_lock, so no slot's client or compositor can change during the scan.
	// The first in-use client whose compositor owns the slot is returned.
	for (int32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		struct ipc_client_state *ics = &s->slots[i].ics;
		if (ipc_server_slot_in_use(s, i) && ics->xc != NULL &&
		    comp_d3d11_service_workspace_find_slot(sysc, ics->xc) == slot) {
			return ics;
		}
	}
	return NULL;
}

// A slot id of an IPC client's window becomes that client's id; other ids
// come back unchanged.
static uint32_t
resolve_workspace_client_id(struct ipc_server *s, uint32_t id)
{
	kvb_system_compositor *sysc = workspace_system(s);
	// Ids below 1000 are already client ids, and without a D3D11 service compositor there are no
	// slots to map.
	if (id < WS_SLOT_ID_BASE || sysc == NULL) {
		return id;
	}
	uint32_t resolved = id;
	os_mutex_lock(&s->client_lock);
	struct ipc_client_state *ics = client_in_slot_locked(s, sysc, (int32_t)(id - WS_SLOT_ID_BASE));
	// A slot held by a captured window has no IPC client, so its slot id comes back unchanged.
	// Later checks against 1000 then still see a slot id.
	if (ics != NULL && ics->client_id != 0) {
		resolved = ics->client_id;
	}
	os_mutex_unlock(&s->client_lock);
	return resolved;
}

// The workspace slot of a client's compositor, found while the client is
// held; -1 for an unknown client or one without a compositor or slot.
// *out_known tells the unknown client apart (may be NULL).
static int32_t
client_slot(struct ipc_server *s, kvb_system_compositor *sysc, uint32_t client_id, bool *out_known)
{
	// The slot is looked up between hold and release, so the compositor cannot be torn down during
	// the lookup. *out_known is false for an unknown client, and true with -1 for a known client
	// that has no slot yet.
	kvb_compositor *xc = ipc_server_hold_client_compositor(s, client_id);
	const int32_t slot = xc != NULL ? comp_d3d11_service_workspace_find_slot(sysc, xc) : -1;
	ipc_server_release_client_compositor(s);
	if (out_known != NULL) {
		*out_known = xc != NULL;
	}
	return slot;
}

static kvb_swapchain *
caller_swapchain(struct ipc_client_state *ics, uint32_t id)
{
	// An out-of-range id, like an unbound one, gives NULL.
	return id < IPC_MAX_CLIENT_SWAPCHAINS ? ics->swapchains[id] : NULL;
}

static float
f32_at(const uint8_t *record, size_t offset)
{
	// Read with memcpy because the record is a byte array with no alignment guarantee.
	float v;
	memcpy(&v, record + offset, sizeof(v));
	return v;
}

static uint32_t
u32_at(const uint8_t *record, size_t offset)
{
	uint32_t v;
	memcpy(&v, record + offset, sizeof(v));
	return v;
}

/*
 * Activation and the panel.
 */

kvb_result
ipc_handle_workspace_activate(struct ipc_client_state *ics)
{
	// Needs both a verified CONTROLLER class and the controller's connection. Only after both does
	// this handler record the connection as the controller.
	struct ipc_server *s = ics->server;
	if (!caller_is_verified_controller(ics)) {
		U_LOG_W("workspace_activate: denied — caller pid %lu is class %s, not a verified CONTROLLER (#960).",
		        (unsigned long)ics->caller_pid, caller_class_name(ics));
		return KVB_ERROR_CLIENT_CLASS_REFUSED;
	}
	if (!ipc_server_caller_is_controller(ics)) {
		U_LOG_W("workspace_activate: denied — client id=%u (pid %lu) is not the workspace controller's connection",
		        ics->client_id, (unsigned long)ics->opener_pid);
		return KVB_ERROR_CLIENT_CLASS_REFUSED;
	}
	kvb_system_compositor *sysc = workspace_system(s);
	os_mutex_lock(&s->client_lock);
	// Read and set under one lock, so of two racing activations only the first enables workspace
	// mode on the compositor.
	const bool already = s->workspace_active;
	s->workspace_active = true;
	ipc_server_record_controller_locked(s, ics);
	os_mutex_unlock(&s->client_lock);
	if (already) {
		U_LOG_I("Workspace: already in workspace mode — ensuring window for relaunch");
	} else {
		U_LOG_I("Workspace: activating workspace mode via IPC (controller PID %lu)", (unsigned long)ics->opener_pid);
		if (sysc != NULL) {
			comp_d3d11_service_set_workspace_mode(sysc, true);
		}
	}
	// Runs on repeated activations too, so a relaunched controller gets the workspace window and
	// the 3D display back.
	if (sysc != NULL) {
		comp_d3d11_service_set_workspace_requested(sysc, true);
		comp_d3d11_service_ensure_workspace_window(sysc);
		comp_d3d11_service_force_display_3d(sysc);
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_workspace_deactivate(struct ipc_client_state *ics)
{
	// Uses the looser controller check, unlike activate, so the controller may turn the workspace
	// off before it is recorded.
	kvb_result ret = require_workspace_controller(ics, "workspace_deactivate");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct ipc_server *s = ics->server;
	// The controller's connection stays recorded: what it takes after this
	// is still released when it goes.
	os_mutex_lock(&s->client_lock);
	const bool was_active = s->workspace_active;
	s->workspace_active = false;
	os_mutex_unlock(&s->client_lock);
	// A second deactivate is a no-op and still succeeds.
	if (!was_active) {
		U_LOG_I("Workspace: already deactivated — ignoring");
		return KVB_SUCCESS;
	}
	U_LOG_I("Workspace: deactivating workspace mode via IPC");
	kvb_system_compositor *sysc = workspace_system(s);
	if (sysc != NULL) {
		// Off, and what the controller held (chrome, overlays, cursor,
		// pointer capture, pending pickers) released.
		comp_d3d11_service_workspace_controller_departed(sysc);
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_workspace_request_display_mode(struct ipc_client_state *ics, uint32_t display_mode)
{
	// Only the registered controller connection may flip the mode. A false result from the
	// compositor is reported as KVB_ERROR_NOT_IMPLEMENTED.
	kvb_result ret = caller_is_registered_controller(ics, "workspace_request_display_mode");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return comp_d3d11_service_workspace_request_mode_flip(sysc, display_mode) ? KVB_SUCCESS
	                                                                          : KVB_ERROR_NOT_IMPLEMENTED;
}

kvb_result
ipc_handle_workspace_set_view_rig(struct ipc_client_state *ics, const uint8_t view_rig[84])
{
	kvb_result ret = caller_is_registered_controller(ics, "workspace_set_view_rig");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_view_rig rig;
	memset(&rig, 0, sizeof(rig));
	const uint32_t kind = u32_at(view_rig, 0);
	// Any kind other than DISPLAY or CAMERA becomes NONE, so the compositor never sees an unknown
	// kind value.
	rig.kind = kind == KVB_VIEW_RIG_DISPLAY || kind == KVB_VIEW_RIG_CAMERA ? kind : KVB_VIEW_RIG_NONE;
	// The display pose and the seven rig values follow the kind as they came.
	memcpy((uint8_t *)&rig + 4, view_rig + 4, sizeof(rig) - 4);
	return comp_d3d11_service_set_workspace_view_rig(sysc, &rig) ? KVB_SUCCESS : KVB_ERROR_NOT_IMPLEMENTED;
}

// No caller check: any connection may read whether the workspace is active.
kvb_result
ipc_handle_workspace_get_state(struct ipc_client_state *ics, uint8_t *out_workspace_active)
{
	os_mutex_lock(&ics->server->client_lock);
	*out_workspace_active = ics->server->workspace_active ? 1 : 0;
	os_mutex_unlock(&ics->server->client_lock);
	return KVB_SUCCESS;
}

/*
 * Windows: geometry, visibility, focus, capture.
 */

kvb_result
ipc_handle_workspace_set_window_pose(
    struct ipc_client_state *ics, uint32_t client_id, const kvb_pose *pose, float width_m, float height_m)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_set_window_pose");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	U_LOG_I("Workspace: set_window_pose client_id=%u pos=(%.3f,%.3f,%.3f) size=%.3fx%.3f", client_id,
	        pose->position.x, pose->position.y, pose->position.z, width_m, height_m);
	bool done;
	// Slot ids address the slot directly without resolving. Client ids go through the held
	// compositor, and an unknown client is logged before it fails.
	if (client_id >= WS_SLOT_ID_BASE) {
		done = comp_d3d11_service_workspace_set_window_pose(sysc, (int32_t)(client_id - WS_SLOT_ID_BASE), pose,
		                                                     width_m, height_m);
	} else {
		kvb_compositor *xc = ipc_server_hold_client_compositor(ics->server, client_id);
		done = xc != NULL && comp_d3d11_service_workspace_set_pose_for_compositor(sysc, xc, pose, width_m, height_m);
		ipc_server_release_client_compositor(ics->server);
		if (xc == NULL) {
			U_LOG_W("Workspace: set_window_pose - client %u not found", client_id);
			return KVB_ERROR_IPC_FAILURE;
		}
	}
	return done ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_set_window_visibility(struct ipc_client_state *ics, uint32_t client_id, uint8_t visible)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_set_window_visibility");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// Resolved first, so an IPC client's slot id takes the compositor path. For example, 1002 held
	// by client 7 becomes 7, and only captured windows stay on the slot path.
	const uint32_t id = resolve_workspace_client_id(ics->server, client_id);
	U_LOG_I("Workspace: set_visibility client_id=%u visible=%d", id, visible ? 1 : 0);
	bool done = false;
	if (id >= WS_SLOT_ID_BASE) {
		done = comp_d3d11_service_workspace_set_window_visibility(sysc, (int32_t)(id - WS_SLOT_ID_BASE), visible != 0);
	} else {
		kvb_compositor *xc = ipc_server_hold_client_compositor(ics->server, id);
		done = xc != NULL && comp_d3d11_service_workspace_set_visibility_for_compositor(sysc, xc, visible != 0);
		ipc_server_release_client_compositor(ics->server);
	}
	return done ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_set_input_grab(struct ipc_client_state *ics, uint8_t enabled)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_set_input_grab");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	U_LOG_I("Workspace: set_input_grab %s", enabled ? "true" : "false");
	// The compositor call returns nothing, so this succeeds once the checks pass.
	comp_d3d11_service_set_input_grab(sysc, enabled != 0);
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_workspace_get_window_pose(
    struct ipc_client_state *ics, uint32_t client_id, kvb_pose *out_pose, float *out_width_m, float *out_height_m)
{
	// No caller check: any connection may read a window's pose.
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	bool done;
	if (client_id >= WS_SLOT_ID_BASE) {
		done = comp_d3d11_service_workspace_get_slot_pose(sysc, (int32_t)(client_id - WS_SLOT_ID_BASE), out_pose,
		                                                  out_width_m, out_height_m);
	} else {
		kvb_compositor *xc = ipc_server_hold_client_compositor(ics->server, client_id);
		done = xc != NULL &&
		       comp_d3d11_service_get_window_pose_for_compositor(sysc, xc, out_pose, out_width_m, out_height_m);
		ipc_server_release_client_compositor(ics->server);
	}
	return done ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_add_capture_client(struct ipc_client_state *ics, uint64_t hwnd, uint32_t *out_client_id)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_add_capture_client");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	U_LOG_I("Workspace: add_capture_client hwnd=0x%llx", (unsigned long long)hwnd);
	// A negative slot means the window could not be added. Otherwise the new id is 1000 + slot, so
	// slot 2 becomes 1002.
	const int32_t slot = comp_d3d11_service_add_capture_client(sysc, (void *)(uintptr_t)hwnd, NULL);
	if (slot < 0) {
		U_LOG_W("Workspace: add_capture_client failed for hwnd=0x%llx", (unsigned long long)hwnd);
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_client_id = WS_SLOT_ID_BASE + (uint32_t)slot;
	U_LOG_I("Workspace: capture client added — slot=%d client_id=%u", slot, *out_client_id);
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_workspace_remove_capture_client(struct ipc_client_state *ics, uint32_t client_id)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_remove_capture_client");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// Only ids in the slot range are accepted here; an IPC client's id is refused.
	if (client_id < WS_SLOT_ID_BASE) {
		U_LOG_W("Workspace: remove_capture_client — invalid client_id %u (not a capture client)", client_id);
		return KVB_ERROR_IPC_FAILURE;
	}
	const int32_t slot = (int32_t)(client_id - WS_SLOT_ID_BASE);
	U_LOG_I("Workspace: remove_capture_client client_id=%u slot=%d", client_id, slot);
	return comp_d3d11_service_remove_capture_client(sysc, slot) ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_set_focused_client(struct ipc_client_state *ics, uint32_t client_id)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_set_focused_client");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	// Id 0 clears focus by passing slot -1. It succeeds even without a D3D11 service compositor.
	if (client_id == 0) {
		if (sysc != NULL) {
			comp_d3d11_service_workspace_set_focused_client(sysc, -1);
		}
		return KVB_SUCCESS;
	}
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	if (client_id >= WS_SLOT_ID_BASE) {
		comp_d3d11_service_workspace_set_focused_client(sysc, (int32_t)(client_id - WS_SLOT_ID_BASE));
		return KVB_SUCCESS;
	}
	bool known = false;
	// A known client with no slot yields -1, which clears focus just as id 0 does. Only an unknown
	// client fails.
	const int32_t slot = client_slot(ics->server, sysc, client_id, &known);
	if (!known) {
		return KVB_ERROR_IPC_FAILURE;
	}
	comp_d3d11_service_workspace_set_focused_client(sysc, slot);
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_workspace_get_focused_client(struct ipc_client_state *ics, uint32_t *out_client_id)
{
	kvb_result ret = caller_is_controller_class(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct ipc_server *s = ics->server;
	kvb_system_compositor *sysc = workspace_system(s);
	if (sysc != NULL) {
		// With a D3D11 service compositor, focus is reported as a slot id, or 0 when no slot has
		// it. Otherwise the server's active client is reported by its IPC client id.
		const int32_t slot = comp_d3d11_service_workspace_get_focused_slot(sysc);
		*out_client_id = slot >= 0 ? WS_SLOT_ID_BASE + (uint32_t)slot : 0;
		return KVB_SUCCESS;
	}
	os_mutex_lock(&s->client_lock);
	const int32_t active = s->active_client_index;
	*out_client_id = ipc_server_slot_in_use(s, active) ? s->slots[active].ics.client_id : 0;
	os_mutex_unlock(&s->client_lock);
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_workspace_set_client_frame_rate_cap(struct ipc_client_state *ics, uint32_t client_id, float max_fps)
{
	kvb_result ret = caller_is_controller_class(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct ipc_server *s = ics->server;
	kvb_system_compositor *sysc = workspace_system(s);
	// Written as !(max_fps >= 0.0f) so that NaN is rejected along with negative values. Zero
	// passes through to the compositor.
	if (client_id == 0 || !(max_fps >= 0.0f) || sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// A captured window's slot has no compositor to cap.
	const uint32_t id = resolve_workspace_client_id(s, client_id);
	if (id >= WS_SLOT_ID_BASE) {
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_compositor *xc = ipc_server_hold_client_compositor(s, id);
	const bool done = xc != NULL && comp_d3d11_service_workspace_set_client_frame_rate_cap(sysc, xc, max_fps);
	ipc_server_release_client_compositor(s);
	return done ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
}

// Optional callback given the slot while the client is still held in request_on_slot. It is stored
// without a lock, so it must be set before commands arrive.
static ipc_server_slot_use_fn g_slot_use_hook;

void
ipc_server_set_workspace_slot_use_hook(ipc_server_slot_use_fn fn)
{
	g_slot_use_hook = fn;
}

// Runs a request on the workspace slot an id names. A client id's slot is
// found and used while the client is held: it cannot depart and leave its
// slot to another client in between.
static kvb_result
request_on_slot(struct ipc_client_state *ics,
                kvb_system_compositor *sysc,
                uint32_t id,
                int (*request)(kvb_system_compositor *sysc, kvb_compositor *xc, int32_t slot, uint8_t arg),
                uint8_t arg)
{
	// A slot id goes straight to the request with no compositor. Requests report success as 0.
	if (id >= WS_SLOT_ID_BASE) {
		return request(sysc, NULL, (int32_t)(id - WS_SLOT_ID_BASE), arg) == 0 ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
	}
	kvb_compositor *xc = ipc_server_hold_client_compositor(ics->server, id);
	// Slot lookup, hook and request all happen inside the hold. A client without a slot fails
	// through done = -1 without calling the request.
	const int32_t slot = xc != NULL ? comp_d3d11_service_workspace_find_slot(sysc, xc) : -1;
	if (slot >= 0 && g_slot_use_hook != NULL) {
		g_slot_use_hook(slot);
	}
	const int done = slot >= 0 ? request(sysc, xc, slot, arg) : -1;
	ipc_server_release_client_compositor(ics->server);
	return done == 0 ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
}

// An application's exit is addressed to its compositor: the render thread
// applies it later, when the slot may have another occupant.
static int
exit_request(kvb_system_compositor *sysc, kvb_compositor *xc, int32_t slot, uint8_t arg)
{
	(void)arg;
	// A slot with a client is addressed through its compositor. A slot-only request, for a
	// captured window, is addressed by the slot.
	return xc != NULL ? comp_d3d11_service_workspace_request_compositor_exit(sysc, xc)
	                  : comp_d3d11_service_workspace_request_client_exit(sysc, slot);
}

static int
fullscreen_request(kvb_system_compositor *sysc, kvb_compositor *xc, int32_t slot, uint8_t fullscreen)
{
	(void)xc;
	// Fullscreen acts on the slot alone, so the compositor argument is not used.
	return comp_d3d11_service_workspace_request_client_fullscreen(sysc, slot, fullscreen != 0);
}

kvb_result
ipc_handle_workspace_request_client_exit(struct ipc_client_state *ics, uint32_t client_id)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_request_client_exit");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return request_on_slot(ics, sysc, client_id, exit_request, 0);
}

kvb_result
ipc_handle_workspace_request_client_fullscreen(struct ipc_client_state *ics, uint32_t client_id, uint8_t fullscreen)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_request_client_fullscreen");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// Normalised to 0 or 1 before it is passed on as the request's argument.
	return request_on_slot(ics, sysc, client_id, fullscreen_request, fullscreen != 0 ? 1 : 0);
}

kvb_result
ipc_handle_workspace_enumerate_clients(struct ipc_client_state *ics, ipc_client_list *out_client_list)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_enumerate_clients");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct ipc_server *s = ics->server;
	kvb_system_compositor *sysc = workspace_system(s);
	memset(out_client_list, 0, sizeof(*out_client_list));
	os_mutex_lock(&s->client_lock);
	// Lists in-use clients with a workspace session whose class is APP or PRESENT_OWNER; an
	// unsettled class counts as APP. Without a D3D11 service compositor their IPC ids are listed.
	// With one, each slot id is listed, and clients without a slot are skipped.
	for (int32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		const struct ipc_client_state *c = &s->slots[i].ics;
		const uint32_t cls = c->class_settled ? c->client_class : IPC_CLIENT_CLASS_APP;
		if (!ipc_server_slot_in_use(s, i) || c->client_description.workspace_session == 0 ||
		    (cls != IPC_CLIENT_CLASS_APP && cls != IPC_CLIENT_CLASS_PRESENT_OWNER)) {
			continue;
		}
		if (sysc == NULL) {
			out_client_list->ids[out_client_list->count++] = c->client_id;
			continue;
		}
		// Under the lock: the compositor cannot go meanwhile.
		const int32_t slot = c->xc != NULL ? comp_d3d11_service_workspace_find_slot(sysc, c->xc) : -1;
		if (slot >= 0) {
			out_client_list->ids[out_client_list->count++] = WS_SLOT_ID_BASE + (uint32_t)slot;
		}
	}
	os_mutex_unlock(&s->client_lock);
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_workspace_get_client_info(struct ipc_client_state *ics, uint32_t client_id, ipc_client_info *out_client_info)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_get_client_info");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct ipc_server *s = ics->server;
	kvb_system_compositor *sysc = workspace_system(s);
	// Resolved first, so only ids still at or above 1000, the captured windows, take the slot path
	// below. Every other id is answered from the IPC client record.
	const uint32_t id = resolve_workspace_client_id(s, client_id);
	memset(out_client_info, 0, sizeof(*out_client_info));
	if (id >= WS_SLOT_ID_BASE && sysc != NULL) {
		char name[IPC_APPLICATION_NAME_SIZE] = {0};
		uint64_t pid = 0;
		bool visible = false;
		bool focused = false;
		// The slot path reports the window as active. The pid is narrowed to int32, and the name
		// is copied with snprintf, so it is truncated and always terminated.
		if (!comp_d3d11_service_workspace_get_slot_info(sysc, (int32_t)(id - WS_SLOT_ID_BASE), name, sizeof(name),
		                                                &pid, &visible, &focused)) {
			return KVB_ERROR_IPC_FAILURE;
		}
		out_client_info->id = id;
		out_client_info->active = 1;
		out_client_info->visible = visible ? 1 : 0;
		out_client_info->focused = focused ? 1 : 0;
		out_client_info->pid = (int32_t)pid;
		snprintf(out_client_info->application_name, sizeof(out_client_info->application_name), "%s", name);
		return KVB_SUCCESS;
	}
	if (ipc_server_get_client_info(s, id, out_client_info) != KVB_SUCCESS) {
		memset(out_client_info, 0, sizeof(*out_client_info));
		return KVB_ERROR_IPC_FAILURE;
	}
	// The same filter as enumerate: a client outside the workspace session is not described, and
	// the partial record is cleared.
	if (out_client_info->workspace_session == 0) {
		memset(out_client_info, 0, sizeof(*out_client_info));
		return KVB_ERROR_IPC_FAILURE;
	}
	if (sysc != NULL) {
		bool visible = false;
		bool focused = false;
		kvb_compositor *xc = ipc_server_hold_client_compositor(s, id);
		// Visibility and focus are overwritten only when the compositor knows the client's state.
		// Otherwise the values from ipc_server_get_client_info stand.
		if (xc != NULL && comp_d3d11_service_workspace_get_client_state(sysc, xc, &visible, &focused)) {
			out_client_info->visible = visible ? 1 : 0;
			out_client_info->focused = focused ? 1 : 0;
		}
		ipc_server_release_client_compositor(s);
	}
	return KVB_SUCCESS;
}

/*
 * Chrome, cursor, overlays and style.
 */

kvb_result
ipc_handle_workspace_register_chrome_swapchain(struct ipc_client_state *ics, uint32_t client_id, uint32_t swapchain_id)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_register_chrome_swapchain");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct ipc_server *s = ics->server;
	kvb_system_compositor *sysc = workspace_system(s);
	if (sysc == NULL || swapchain_id >= IPC_MAX_CLIENT_SWAPCHAINS) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// The swapchain is the calling controller's own. It is attached to another client's slot as
	// that client's chrome.
	kvb_swapchain *xsc = caller_swapchain(ics, swapchain_id);
	if (xsc == NULL) {
		U_LOG_W("Workspace: register_chrome_swapchain - swapchain %u not bound", swapchain_id);
		return KVB_ERROR_IPC_FAILURE;
	}
	const uint32_t id = resolve_workspace_client_id(s, client_id);
	if (id >= WS_SLOT_ID_BASE) {
		U_LOG_W("Workspace: register_chrome_swapchain - capture clients (id=%u) not supported", id);
		return KVB_ERROR_IPC_FAILURE;
	}
	bool known = false;
	const int32_t slot = client_slot(s, sysc, id, &known);
	if (!known) {
		U_LOG_W("Workspace: register_chrome_swapchain - client %u not found", id);
		return KVB_ERROR_IPC_FAILURE;
	}
	// A known client whose compositor has no slot yet cannot take chrome, and is told apart from
	// an unknown client in the log.
	if (slot < 0) {
		U_LOG_W("Workspace: register_chrome_swapchain - slot for client %u not bound yet", id);
		return KVB_ERROR_IPC_FAILURE;
	}
	U_LOG_I("Workspace: register_chrome_swapchain client_id=%u swapchain_id=%u → slot=%d", id, swapchain_id, slot);
	return comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(sysc, slot, id, swapchain_id, xsc) == 0
	           ? KVB_SUCCESS
	           : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_unregister_chrome_swapchain(struct ipc_client_state *ics, uint32_t swapchain_id)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_unregister_chrome_swapchain");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	U_LOG_I("Workspace: unregister_chrome_swapchain swapchain_id=%u", swapchain_id);
	// Unregistering goes by swapchain id alone; no client or slot is needed.
	return comp_d3d11_service_workspace_unregister_chrome_swapchain(sysc, swapchain_id) == 0 ? KVB_SUCCESS
	                                                                                          : KVB_ERROR_IPC_FAILURE;
}

// The slot of an IPC client's window named by a (resolved) client id, for
// the chrome commands; captured windows have no chrome.
static int32_t
chrome_slot(struct ipc_client_state *ics, kvb_system_compositor *sysc, uint32_t client_id, const char *name, bool log_unknown)
{
	// Returns -1 for a captured window, an unknown client, or a client without a slot. Only an
	// unknown client is logged, and only when log_unknown is set; the pose update passes false.
	const uint32_t id = resolve_workspace_client_id(ics->server, client_id);
	if (id >= WS_SLOT_ID_BASE) {
		U_LOG_W("Workspace: %s - capture clients (id=%u) not supported", name, id);
		return -1;
	}
	bool known = false;
	const int32_t slot = client_slot(ics->server, sysc, id, &known);
	if (!known && log_unknown) {
		U_LOG_W("Workspace: %s - client %u not found", name, id);
	}
	return slot;
}

kvb_result
ipc_handle_workspace_set_chrome_layout(struct ipc_client_state *ics, uint32_t client_id, const uint8_t chrome_layout[216])
{
	kvb_result ret = require_workspace_controller(ics, "workspace_set_chrome_layout");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	const int32_t slot = chrome_slot(ics, sysc, client_id, "set_chrome_layout", true);
	if (slot < 0) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// The 216-byte layout is passed to the compositor unparsed.
	return comp_d3d11_service_workspace_set_chrome_layout(sysc, slot, chrome_layout) == 0 ? KVB_SUCCESS
	                                                                                       : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_update_chrome_layer_pose(struct ipc_client_state *ics, uint32_t client_id, const kvb_pose *pose)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_update_chrome_layer_pose");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	const int32_t slot = chrome_slot(ics, sysc, client_id, "update_chrome_layer_pose", false);
	if (slot < 0) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return comp_d3d11_service_workspace_update_chrome_layer_pose(sysc, slot, pose) == 0 ? KVB_SUCCESS
	                                                                                     : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_set_cursor(struct ipc_client_state *ics, const uint8_t cursor[20])
{
	kvb_result ret = require_workspace_controller(ics, "workspace_set_cursor");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// The record holds the swapchain id at 0, three floats at 4, 8 and 12, and a flag at 16. An
	// unbound or out-of-range id passes a NULL swapchain. The compositor's kvb_result is returned
	// as it is.
	return comp_d3d11_service_workspace_set_cursor(sysc, caller_swapchain(ics, u32_at(cursor, 0)), f32_at(cursor, 4),
	                                               f32_at(cursor, 8), f32_at(cursor, 12), u32_at(cursor, 16) != 0);
}

kvb_result
ipc_handle_workspace_set_cursor_depth(struct ipc_client_state *ics, float first_value, uint32_t flag, float second_value)
{
	kvb_result ret = require_workspace_controller(ics, "workspace_set_cursor_depth");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// The compositor call returns nothing, so the depth is always accepted once the checks pass.
	comp_d3d11_service_workspace_set_cursor_depth(sysc, first_value, flag != 0, second_value);
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_workspace_set_overlay(struct ipc_client_state *ics, const uint8_t overlay[40])
{
	kvb_result ret = require_workspace_controller(ics, "workspace_set_overlay");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	struct comp_d3d11_service_overlay o;
	memset(&o, 0, sizeof(o));
	// The 40-byte record is ten 4-byte fields: a swapchain id, six floats, two flags and the
	// overlay id. An out-of-range swapchain id gives NULL.
	o.swapchain = caller_swapchain(ics, u32_at(overlay, 0));
	o.anchor_x = f32_at(overlay, 4);
	o.anchor_y = f32_at(overlay, 8);
	o.pivot_x = f32_at(overlay, 12);
	o.pivot_y = f32_at(overlay, 16);
	o.width = f32_at(overlay, 20);
	o.height = f32_at(overlay, 24);
	o.visible = u32_at(overlay, 28) != 0;
	o.side_by_side = u32_at(overlay, 32) != 0;
	o.id = u32_at(overlay, 36);
	return comp_d3d11_service_workspace_set_overlay(sysc, &o);
}

kvb_result
ipc_handle_workspace_set_client_style(struct ipc_client_state *ics, uint32_t client_id, const uint8_t client_style[32])
{
	kvb_result ret = caller_is_controller_class(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	float style[8];
	// Eight floats, in the order the log line names them: corner, feather, glow RGBA, intensity
	// and falloff.
	memcpy(style, client_style, sizeof(style));
	U_LOG_I("Workspace: set_client_style client_id=%u corner=%.3f feather=%.4fm glow=(%.2f,%.2f,%.2f,%.2f) "
	        "intensity=%.2f falloff=%.4fm",
	        client_id, style[0], style[1], style[2], style[3], style[4], style[5], style[6], style[7]);
	int32_t slot;
	// Slot ids are used without resolving. A known client without a slot passes -1 to the
	// compositor, which decides the result.
	if (client_id >= WS_SLOT_ID_BASE) {
		slot = (int32_t)(client_id - WS_SLOT_ID_BASE);
	} else {
		bool known = false;
		slot = client_slot(ics->server, sysc, client_id, &known);
		if (!known) {
			U_LOG_W("Workspace: set_client_style - client %u not found", client_id);
			return KVB_ERROR_IPC_FAILURE;
		}
	}
	return comp_d3d11_service_workspace_set_client_style(sysc, slot, style) ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
}

/*
 * Input.
 */

kvb_result
ipc_handle_workspace_set_reserved_keys(struct ipc_client_state *ics, const uint8_t reserved_keys[260])
{
	kvb_result ret = caller_is_controller_class(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	uint32_t pairs[2 * COMP_D3D11_SERVICE_RESERVED_KEYS_MAX];
	// The record is a 4-byte count followed by the key pairs. The full pair array is copied, and
	// the count tells the compositor how many of them are used.
	memcpy(pairs, reserved_keys + 4, sizeof(pairs));
	return comp_d3d11_service_workspace_set_reserved_keys(sysc, u32_at(reserved_keys, 0), pairs) == 0
	           ? KVB_SUCCESS
	           : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_enumerate_input_events(
    struct ipc_client_state *ics, uint32_t capacity, uint32_t *out_count, uint32_t *out_reserved, uint8_t out_events[896])
{
	// Only the controller's connection takes the events.
	kvb_result ret = caller_is_controller_class(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	*out_count = 0;
	*out_reserved = 0;
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// capacity is passed on unchecked. out_reserved is never set past zero here.
	return comp_d3d11_service_workspace_enumerate_input_events(sysc, capacity, out_count, out_events)
	           ? KVB_SUCCESS
	           : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_pointer_capture_set(struct ipc_client_state *ics, uint8_t enabled, uint32_t capture_parameter)
{
	kvb_result ret = caller_is_controller_class(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return comp_d3d11_service_workspace_pointer_capture_set(sysc, enabled != 0, capture_parameter)
	           ? KVB_SUCCESS
	           : KVB_ERROR_IPC_FAILURE;
}

kvb_result
ipc_handle_workspace_acquire_wakeup_event(struct ipc_client_state *ics,
                                          HANDLE *out_handles,
                                          uint32_t max_handles,
                                          uint32_t *out_handle_count)
{
	kvb_result ret = caller_is_controller_class(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	*out_handle_count = 0;
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL || max_handles < 1) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// The event stays the service's: the reply hands the client a duplicate.
	HANDLE event = (HANDLE)comp_d3d11_service_workspace_get_wakeup_event(sysc);
	// A NULL event is reported as a failure; no handle is returned.
	if (event == NULL) {
		U_LOG_W("Workspace: wakeup event creation failed");
		return KVB_ERROR_IPC_FAILURE;
	}
	out_handles[0] = event;
	*out_handle_count = 1;
	return KVB_SUCCESS;
}

/*
 * The file-picker broker's controller side: only the active controller reads
 * and answers the applications' requests.
 */

kvb_result
ipc_handle_workspace_get_file_picker_request(struct ipc_client_state *ics,
                                             uint64_t request_id,
                                             uint32_t *out_found,
                                             uint32_t *out_client_id,
                                             uint8_t out_file_picker_request[912])
{
	// Both file-picker commands need the controller check, and they return the compositor's
	// kvb_result unchanged.
	kvb_result ret = require_workspace_controller(ics, "workspace_get_file_picker_request");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return comp_d3d11_service_workspace_get_file_picker_request(sysc, request_id, out_found, out_client_id,
	                                                            out_file_picker_request);
}

kvb_result
ipc_handle_workspace_file_dialog_result(struct ipc_client_state *ics,
                                        uint64_t request_id,
                                        uint32_t result_code,
                                        const uint8_t result[256])
{
	kvb_result ret = require_workspace_controller(ics, "workspace_file_dialog_result");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_system_compositor *sysc = workspace_system(ics->server);
	if (sysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return comp_d3d11_service_workspace_file_picker_result(sysc, request_id, result_code, result);
}
