// The handlers that drive one client's compositor: frame timing, the layer
// sync of every frame, swapchain creation, import and image use, compositor
// semaphores and the getters of the client's shared fences and transparent
// output. Each runs on the client's own server thread.
#include "ipc_server_handlers_compositor.h"

#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "comp_base.h"
#include "comp_d3d11_service.h"
#include "ipc_road_stats.h"
#include "os_time.h"
#include "u_logging.h"

#include <stdlib.h>
#include <string.h>

// A swapchain reply carries at most this many image handles: the client
// reads no more.
#define IPC_SWAPCHAIN_REPLY_HANDLES 8

/*
 *
 * Helpers.
 *
 */

static kvb_result
no_compositor(struct ipc_client_state *ics)
{
	// The name is inverted: this returns success when the client has a compositor, and
	// KVB_ERROR_IPC_SESSION_NOT_CREATED when it does not.
	return ics->xc == NULL ? KVB_ERROR_IPC_SESSION_NOT_CREATED : KVB_SUCCESS;
}

static bool
is_global_handle(HANDLE h)
{
	// Handles tagged with IPC_HANDLE_GLOBAL_BIT are not process-local handles, so close_handle
	// leaves them open.
	return ((uintptr_t)h & IPC_HANDLE_GLOBAL_BIT) != 0;
}

static void
close_handle(HANDLE h)
{
	if (h != NULL && !is_global_handle(h)) {
		CloseHandle(h);
	}
}

// The lowest free swapchain id, or -1 ("Too many swapchains!").
static int32_t
free_swapchain_id(struct ipc_client_state *ics)
{
	for (int32_t i = 0; i < IPC_MAX_CLIENT_SWAPCHAINS; i++) {
		// The search uses swapchain_data's active flag, not the pointer table, so an id is free as
		// soon as destroy clears its flag.
		if (!ics->swapchain_data[i].active) {
			return i;
		}
	}
	U_LOG_E("Too many swapchains!");
	return -1;
}

static void
store_swapchain(struct ipc_client_state *ics,
                uint32_t id,
                const kvb_swapchain_create_info *info,
                kvb_swapchain *xsc)
{
	// Called only after a successful create or import. swapchain_count rises by one per stored
	// swapchain.
	ics->swapchain_count++;
	U_LOG_T("Created swapchain %d.", (int)id);
	// The caller's reference moves into the table.
	ics->swapchains[id] = xsc;
	struct ipc_swapchain_data *d = &ics->swapchain_data[id];
	d->active = true;
	d->width = info->width;
	d->height = info->height;
	d->format = (uint64_t)info->format;
	d->image_count = xsc->image_count;
}

// The live swapchain of id, or NULL with the command's log line.
static kvb_swapchain *
live_swapchain(struct ipc_client_state *ics, uint32_t id)
{
	// A destroyed or never-created id in range yields NULL without a log line; the handlers turn
	// that into KVB_ERROR_IPC_FAILURE.
	if (id >= IPC_MAX_CLIENT_SWAPCHAINS) {
		U_LOG_E("swapchain id %u out of range", id);
		return NULL;
	}
	return ics->swapchains[id];
}

/*
 *
 * The layer walk.
 *
 */

static const char *const g_single_kind[] = {
    [KVB_LAYER_QUAD] = "quad",
    [KVB_LAYER_CUBE] = "cube",
    [KVB_LAYER_CYLINDER] = "cylinder",
    [KVB_LAYER_EQUIRECT1] = "equirect1",
    [KVB_LAYER_EQUIRECT2] = "equirect2",
    [KVB_LAYER_WINDOW_SPACE] = "window_space",
    [KVB_LAYER_LOCAL_2D] = "local_2d",
};

// The swapchain an entry names; NULL for an id outside the table or an empty
// entry (the client's memory is not trusted).
static kvb_swapchain *
entry_swapchain(struct ipc_client_state *ics, uint32_t id)
{
	// Ids come straight from the client's shared memory, so the range check is made on every
	// lookup.
	return id < IPC_MAX_CLIENT_SWAPCHAINS ? ics->swapchains[id] : NULL;
}

// The entry's device, or NULL (logged) for an id of 32 or more or an empty
// entry: the layer is skipped.
static kvb_device *
validate_device_id(struct ipc_client_state *ics, uint32_t device_id)
{
	kvb_device *xdev = NULL;
	// A rejected device is reported as NULL, and update_layer then skips the entry rather than
	// failing the frame.
	return ipc_server_validate_device_id(ics, device_id, &xdev) == KVB_SUCCESS ? xdev : NULL;
}

typedef kvb_result (*single_op)(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data);

static single_op
single_op_for(kvb_compositor *xc, uint32_t type)
{
	// The result may be NULL when the compositor lacks that layer kind; update_layer decides what
	// a NULL means per kind.
	switch (type) {
	case KVB_LAYER_QUAD: return xc->layer_quad;
	case KVB_LAYER_CUBE: return xc->layer_cube;
	case KVB_LAYER_CYLINDER: return xc->layer_cylinder;
	case KVB_LAYER_EQUIRECT1: return xc->layer_equirect1;
	case KVB_LAYER_EQUIRECT2: return xc->layer_equirect2;
	case KVB_LAYER_WINDOW_SPACE: return xc->layer_window_space;
	case KVB_LAYER_LOCAL_2D: return xc->layer_local_2d;
	default: return NULL;
	}
}

// Colour (and depth) swapchains of a multi-view layer; false (logged by the
// caller) for a missing one.
static bool
view_swapchains(struct ipc_client_state *ics,
                const struct ipc_shm_layer_entry *e,
                uint32_t views,
                bool depth,
                kvb_swapchain *xscs[],
                kvb_swapchain *d_xscs[])
{
	// Colour ids occupy the first views entries and depth ids the next views. For example, two
	// views with depth read colour from ids[0] and ids[1] and depth from ids[2] and ids[3]. The
	// first missing one stops the scan.
	for (uint32_t i = 0; i < views; i++) {
		xscs[i] = entry_swapchain(ics, e->swapchain_ids[i]);
		if (xscs[i] == NULL) {
			return false;
		}
		if (depth) {
			d_xscs[i] = entry_swapchain(ics, e->swapchain_ids[views + i]);
			if (d_xscs[i] == NULL) {
				return false;
			}
		}
	}
	return true;
}

// One entry. KVB_SUCCESS also for a skipped entry; an error ends the walk.
static kvb_result
update_layer(struct ipc_client_state *ics, const struct ipc_shm_layer_entry *e, uint32_t index)
{
	kvb_compositor *xc = ics->xc;
	const kvb_layer_data *data = &e->data;
	const uint32_t type = data->type;
	kvb_swapchain *xscs[KVB_MAX_VIEWS] = {0};
	kvb_swapchain *d_xscs[KVB_MAX_VIEWS] = {0};

	switch (type) {
	case KVB_LAYER_PROJECTION:
	case KVB_LAYER_PROJECTION_DEPTH: {
		// An unknown device skips the whole projection and returns success, before the view count
		// is even checked.
		kvb_device *xdev = validate_device_id(ics, e->device_id);
		if (xdev == NULL) {
			return KVB_SUCCESS;
		}
		const bool depth = type == KVB_LAYER_PROJECTION_DEPTH;
		// The arrays hold KVB_MAX_VIEWS entries, so a larger count from the client is refused
		// before view_swapchains writes into them.
		if (data->view_count > KVB_MAX_VIEWS) {
			if (depth) {
				U_LOG_E("Invalid view count %u for projection layer #%u!", data->view_count, index);
			} else {
				U_LOG_E("Invalid view count %u for projection layer!", data->view_count);
			}
			return KVB_ERROR_IPC_FAILURE;
		}
		if (!view_swapchains(ics, e, data->view_count, depth, xscs, d_xscs)) {
			if (depth) {
				U_LOG_E("Invalid swap chain for projection layer #%u!", index);
			} else {
				U_LOG_E("Invalid swap chain for projection layer!");
			}
			return KVB_ERROR_IPC_FAILURE;
		}
		return depth ? kvb_comp_layer_projection_depth(xc, xdev, xscs, d_xscs, data)
		             : kvb_comp_layer_projection(xc, xdev, xscs, data);
	}
	case KVB_LAYER_QUAD:
	case KVB_LAYER_CUBE:
	case KVB_LAYER_CYLINDER:
	case KVB_LAYER_EQUIRECT1:
	case KVB_LAYER_EQUIRECT2:
	case KVB_LAYER_WINDOW_SPACE:
	case KVB_LAYER_LOCAL_2D: {
		// For the other five single-swapchain kinds a NULL op still has its device and swapchain
		// checked; the entry only becomes a no-op once both pass.
		const single_op op = single_op_for(xc, type);
		// Window-space and local-2D entries of a compositor without them are
		// skipped before any check.
		if (op == NULL && (type == KVB_LAYER_WINDOW_SPACE || type == KVB_LAYER_LOCAL_2D)) {
			return KVB_SUCCESS;
		}
		kvb_device *xdev = validate_device_id(ics, e->device_id);
		if (xdev == NULL) {
			return KVB_SUCCESS;
		}
		kvb_swapchain *xsc = entry_swapchain(ics, e->swapchain_ids[0]);
		if (xsc == NULL) {
			U_LOG_E("Invalid swapchain for layer #%u, '%s'!", index, g_single_kind[type]);
			return KVB_ERROR_IPC_FAILURE;
		}
		// A missing swapchain fails the walk, but a missing op after the checks does not.
		return op != NULL ? op(xc, xdev, xsc, data) : KVB_SUCCESS;
	}
	case KVB_LAYER_PASSTHROUGH: {
		kvb_device *xdev = validate_device_id(ics, e->device_id);
		// Passthrough layers carry no swapchain; a missing device or missing compositor op skips
		// the entry.
		if (xdev != NULL && xc->layer_passthrough != NULL) {
			return xc->layer_passthrough(xc, xdev, data);
		}
		return KVB_SUCCESS;
	}
	case KVB_LAYER_ZONE_3D: {
		// Zone-3D checks the compositor's op first, so a compositor without it never validates the
		// entry at all.
		if (xc->layer_zone_3d == NULL) {
			return KVB_SUCCESS;
		}
		kvb_device *xdev = validate_device_id(ics, e->device_id);
		if (xdev == NULL) {
			return KVB_SUCCESS;
		}
		if (data->view_count > KVB_MAX_VIEWS) {
			U_LOG_E("Invalid view count %u for zone-3D layer #%u!", data->view_count, index);
			return KVB_ERROR_IPC_FAILURE;
		}
		if (!view_swapchains(ics, e, data->view_count, false, xscs, NULL)) {
			U_LOG_E("Invalid swap chain for zone-3D layer #%u!", index);
			return KVB_ERROR_IPC_FAILURE;
		}
		return xc->layer_zone_3d(xc, xdev, xscs, data);
	}
	// An unknown layer type is logged and skipped, so the walk continues with the next entry.
	default: U_LOG_E("Unhandled layer type '%i'!", (int)type); return KVB_SUCCESS;
	}
}

// Passes the copied slot's layers to the compositor; a failure ends the walk
// at that entry (the layers before it stay in the frame).
static kvb_result
update_layers(struct ipc_client_state *ics, const struct ipc_shm_layer_slot *slot)
{
	// The count is read from the private copy, so the client cannot change it between this check
	// and the loop.
	const uint32_t count = slot->layer_count;
	// More entries than a slot holds: the count itself is bad, like a
	// missing swapchain.
	if (count > IPC_SHARED_MAX_LAYERS) {
		U_LOG_E("Invalid layer count %u (at most %u)!", count, IPC_SHARED_MAX_LAYERS);
		return KVB_ERROR_IPC_FAILURE;
	}
	for (uint32_t i = 0; i < count; i++) {
		kvb_result ret = update_layer(ics, &slot->layers[i], i);
		if (ret != KVB_SUCCESS) {
			return ret;
		}
	}
	return KVB_SUCCESS;
}

// Steps shared by both layer syncs: copy the named slot out of the client's
// memory, begin and walk. *out_copy is the caller's to free.
static kvb_result
copy_and_walk(struct ipc_client_state *ics, uint32_t slot_id, struct ipc_shm_layer_slot **out_copy)
{
	*out_copy = NULL;
	// Valid slot ids run from 0 to IPC_SHARED_LAYER_SLOTS - 1.
	if (slot_id >= IPC_SHARED_LAYER_SLOTS) {
		U_LOG_E("Invalid layer slot id %u (at most %u)", slot_id, IPC_SHARED_LAYER_SLOTS - 1);
		return KVB_ERROR_IPC_FAILURE;
	}
	if (ics->ism == NULL) {
		U_LOG_E("layer sync: the client has no shared memory");
		return KVB_ERROR_IPC_FAILURE;
	}
	// The whole slot is copied once, so every check and use in the walk reads the same bytes even
	// if the client keeps writing its shared memory.
	struct ipc_shm_layer_slot *copy = malloc(sizeof(*copy));
	if (copy == NULL) {
		U_LOG_E("layer sync: out of memory for the slot copy");
		return KVB_ERROR_ALLOCATION;
	}
	memcpy(copy, &ics->ism->layer_slots[slot_id], sizeof(*copy));
	// Begin must come before the walk so that each layer call adds to this frame.
	kvb_comp_layer_begin(ics->xc, &copy->data);
	// The walk's outcome does not stop the commit.
	update_layers(ics, copy);
	*out_copy = copy;
	return KVB_SUCCESS;
}

// The counter advances without the server's client lock: that lock is held
// by the service's own loop over every client (health lines, the display's
// refresh), and a commit must not wait behind it.
static uint32_t
advance_slot(struct ipc_client_state *ics)
{
	struct ipc_server *s = ics->server;
	// Compare-and-swap loop: on failure current is refreshed with the value another thread stored
	// and next is recomputed. Two concurrent syncs therefore get two successive slots, never the
	// same one.
	uint32_t current = __atomic_load_n(&s->next_layer_slot, __ATOMIC_RELAXED);
	uint32_t next = ipc_server_next_layer_slot(current);
	while (!__atomic_compare_exchange_n(&s->next_layer_slot, &current, next, false, __ATOMIC_ACQ_REL,
	                                    __ATOMIC_RELAXED)) {
		next = ipc_server_next_layer_slot(current);
	}
	// The client's record keeps the slot it was handed; the caller also returns it as the free
	// slot.
	ics->layer_slot = next;
	return next;
}

/*
 *
 * Frame timing and information.
 *
 */

kvb_result
ipc_handle_compositor_get_info(struct ipc_client_state *ics, kvb_compositor_info *out_compositor_info)
{
	kvb_result ret = no_compositor(ics);
	if (ret == KVB_SUCCESS) {
		*out_compositor_info = ics->xc->info;
	}
	return ret;
}

kvb_result
ipc_handle_compositor_get_window_metrics(struct ipc_client_state *ics, kvb_dp_window_metrics *out_dp_window_metrics)
{
	// One line per server slot, the first time it asks.
	static struct u_log_once logged[IPC_MAX_CLIENTS];
	struct ipc_server *s = ics->server;
	// Zeroed first, so a client without a compositor, or with failed metrics, receives all zeros.
	// The reply is always success and valid is only logged.
	memset(out_dp_window_metrics, 0, sizeof(*out_dp_window_metrics));
	bool valid = false;
	if (s->xsysc != NULL && ics->xc != NULL) {
		valid = comp_d3d11_service_get_window_metrics(s->xsysc, ics->xc, out_dp_window_metrics);
	}
	const int32_t slot = ics->slot_index;
	if (slot >= 0 && slot < IPC_MAX_CLIENTS) {
		const kvb_dp_window_metrics *m = out_dp_window_metrics;
		// The once-flags are indexed by slot, not by client, so a later client reusing a slot that
		// already logged writes no line.
		U_LOG_ONCE_IN(&logged[slot], U_LOGGING_INFO,
		              "compositor_get_window_metrics: thread=%d valid=%d win_px=%ux%u win_m=%.3fx%.3f "
		              "offset=(%.3f,%.3f,%.3f)",
		              (int)slot, valid ? 1 : 0, m->window_pixel_width, m->window_pixel_height, m->window_width_m,
		              m->window_height_m, m->window_center_offset_x_m, m->window_center_offset_y_m,
		              m->eye_offset_z_m);
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_compositor_get_predicted_eye_positions(struct ipc_client_state *ics, kvb_eye_positions *out_eye_positions)
{
	struct ipc_server *s = ics->server;
	// On anything other than the D3D11 service the client gets zeroed positions and success.
	memset(out_eye_positions, 0, sizeof(*out_eye_positions));
	if (s->xsysc != NULL && comp_d3d11_service_is_d3d11_service(s->xsysc)) {
		comp_d3d11_service_get_predicted_eye_positions_full_for_client(s->xsysc, ics->xc, out_eye_positions);
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_compositor_predict_frame(struct ipc_client_state *ics,
                                    int64_t *out_frame_id,
                                    int64_t *out_wake_up_time_ns,
                                    int64_t *out_predicted_display_time_ns,
                                    int64_t *out_predicted_display_period_ns)
{
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// Predicting a frame is what marks the session active, so a client becomes the active
	// candidate at its first predicted frame.
	ipc_server_client_mark_session_active(ics);
	// The compositor's GPU time estimate is not part of the reply and is dropped.
	int64_t gpu_time_ns = 0;
	return kvb_comp_predict_frame(ics->xc, out_frame_id, out_wake_up_time_ns, &gpu_time_ns,
	                              out_predicted_display_time_ns, out_predicted_display_period_ns);
}

kvb_result
ipc_handle_compositor_wait_woke(struct ipc_client_state *ics, int64_t frame_id)
{
	kvb_result ret = no_compositor(ics);
	// The wake is stamped with the server's own clock at the moment the request is handled, not
	// the client's time.
	return ret != KVB_SUCCESS ? ret : kvb_comp_mark_frame(ics->xc, frame_id, 0, os_monotonic_get_ns());
}

kvb_result
ipc_handle_compositor_begin_frame(struct ipc_client_state *ics, int64_t frame_id)
{
	kvb_result ret = no_compositor(ics);
	return ret != KVB_SUCCESS ? ret : kvb_comp_begin_frame(ics->xc, frame_id);
}

kvb_result
ipc_handle_compositor_discard_frame(struct ipc_client_state *ics, int64_t frame_id)
{
	kvb_result ret = no_compositor(ics);
	return ret != KVB_SUCCESS ? ret : kvb_comp_discard_frame(ics->xc, frame_id);
}

/*
 *
 * Layer sync.
 *
 */

// A layer sync in the service, for the road's figures: from the request's
// read to the handler (the handle step, when the command has one), the
// slot's copy and walk, the commit and the slot's advance.
static struct ipc_road_stats g_sync_road = {
    "server_layer_sync", {"before_handler", "copy_walk", "commit", "advance", NULL}, 0, {0}, 0};

static void
note_sync_phases(const struct ipc_client_state *ics, int64_t start, int64_t walked, int64_t committed, int64_t end)
{
	// before is 0 when no read time was stamped. For example, a read at 100, start 130, walked
	// 180, committed 400 and end 410 gives phases 30, 50, 220 and 10.
	const int64_t before = ics->request_read_ns != 0 ? start - ics->request_read_ns : 0;
	const int64_t phases[4] = {before, walked - start, committed - walked, end - committed};
	ipc_road_stats_add(&g_sync_road, phases, end);
}

kvb_result
ipc_handle_compositor_layer_sync(struct ipc_client_state *ics,
                                 uint32_t slot_id,
                                 uint64_t workspace_sync_value,
                                 const HANDLE *handles,
                                 uint32_t handle_count,
                                 uint32_t *out_free_slot_id)
{
	// The first handle is the commit's sync handle; the rest are closed now.
	HANDLE sync_handle = handle_count > 0 ? handles[0] : NULL;
	// Extra handles are closed before any check, so every exit path below need only close
	// sync_handle.
	for (uint32_t i = 1; i < handle_count; i++) {
		close_handle(handles[i]);
	}
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		close_handle(sync_handle);
		return ret;
	}
	// The workspace value is set even if the slot copy below then fails.
	comp_d3d11_service_compositor_set_workspace_sync_value(ics->xc, workspace_sync_value);

	struct ipc_shm_layer_slot *copy = NULL;
	const int64_t start = os_monotonic_get_ns();
	ret = copy_and_walk(ics, slot_id, &copy);
	if (ret != KVB_SUCCESS) {
		close_handle(sync_handle);
		return ret;
	}
	const int64_t walked = os_monotonic_get_ns();
	// The commit runs even if the walk stopped at a bad entry, so the layers before it are still
	// shown.
	ret = kvb_comp_layer_commit(ics->xc, sync_handle);
	const int64_t committed = os_monotonic_get_ns();
	free(copy);
	// The commit neither uses nor keeps the handle: without this every frame
	// would leak one.
	close_handle(sync_handle);
	*out_free_slot_id = advance_slot(ics);
	note_sync_phases(ics, start, walked, committed, os_monotonic_get_ns());
	return ret;
}

kvb_result
ipc_handle_compositor_layer_sync_with_semaphore(struct ipc_client_state *ics,
                                                uint32_t slot_id,
                                                uint32_t semaphore_id,
                                                uint64_t semaphore_value,
                                                uint64_t workspace_sync_value,
                                                uint32_t *out_free_slot_id)
{
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	comp_d3d11_service_compositor_set_workspace_sync_value(ics->xc, workspace_sync_value);
	// The semaphore id is checked only after the workspace value has been set.
	if (semaphore_id >= IPC_MAX_CLIENT_SEMAPHORES) {
		U_LOG_E("Invalid semaphore_id");
		return KVB_ERROR_IPC_FAILURE;
	}
	struct kvb_compositor_semaphore *sem = ics->compositor_semaphores[semaphore_id];
	if (sem == NULL) {
		U_LOG_E("Semaphore of id %u not created!", semaphore_id);
		return KVB_ERROR_IPC_FAILURE;
	}
	struct ipc_shm_layer_slot *copy = NULL;
	const int64_t start = os_monotonic_get_ns();
	ret = copy_and_walk(ics, slot_id, &copy);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	const int64_t walked = os_monotonic_get_ns();
	// The semaphore path receives no handles from the client, so there is nothing to close here.
	ret = kvb_comp_layer_commit_with_semaphore(ics->xc, sem, semaphore_value);
	const int64_t committed = os_monotonic_get_ns();
	free(copy);
	*out_free_slot_id = advance_slot(ics);
	note_sync_phases(ics, start, walked, committed, os_monotonic_get_ns());
	return ret;
}

/*
 *
 * Compositor settings.
 *
 */

kvb_result
ipc_handle_compositor_set_performance_level(struct ipc_client_state *ics, uint32_t first, uint32_t second)
{
	// This handler reports a missing compositor as KVB_ERROR_IPC_COMPOSITOR_NOT_CREATED, unlike
	// the session-not-created code that no_compositor returns.
	if (ics->xc == NULL) {
		return KVB_ERROR_IPC_COMPOSITOR_NOT_CREATED;
	}
	if (ics->xc->set_performance_level == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return kvb_comp_set_performance_level(ics->xc, (int32_t)first, (int32_t)second);
}

// The service compositor has no thread hints and no passthrough: these
// answer "not implemented" rather than calling an empty slot.
static kvb_result
optional_missing(struct ipc_client_state *ics, const void *op, const char *name)
{
	// Returns success only when there is a compositor and op is non-NULL. The caller then calls
	// the operation; otherwise the caller returns this code unchanged.
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (op == NULL) {
		U_LOG_W("%s: the compositor has no such operation", name);
		return KVB_ERROR_NOT_IMPLEMENTED;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_compositor_set_thread_hint(struct ipc_client_state *ics, uint32_t first, uint32_t second)
{
	// The pointer is read only when a compositor exists; a NULL xc passes NULL and
	// optional_missing reports the missing session.
	kvb_result ret = optional_missing(ics, ics->xc != NULL ? (const void *)ics->xc->set_thread_hint : NULL, __func__);
	return ret != KVB_SUCCESS ? ret : kvb_comp_set_thread_hint(ics->xc, (int32_t)first, (int32_t)second);
}

kvb_result
ipc_handle_compositor_get_display_refresh_rate(struct ipc_client_state *ics, float *out_refresh_rate_hz)
{
	*out_refresh_rate_hz = 0.0f;
	// The out value is zeroed first, so every failure path replies 0 Hz.
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (ics->xc->get_display_refresh_rate == NULL) {
		return KVB_ERROR_FEATURE_NOT_SUPPORTED;
	}
	return kvb_comp_get_display_refresh_rate(ics->xc, out_refresh_rate_hz);
}

kvb_result
ipc_handle_compositor_request_display_refresh_rate(struct ipc_client_state *ics, float refresh_rate_hz)
{
	kvb_result ret = no_compositor(ics);
	// A compositor without this operation answers success and the request is simply ignored.
	if (ret != KVB_SUCCESS || ics->xc->request_display_refresh_rate == NULL) {
		return ret;
	}
	return kvb_comp_request_display_refresh_rate(ics->xc, refresh_rate_hz);
}

kvb_result
ipc_handle_compositor_set_eye_tracking_mode(struct ipc_client_state *ics, uint32_t mode)
{
	(void)mode;
	// The mode is not used; the reply only tells whether the client has a compositor.
	return no_compositor(ics);
}

kvb_result
ipc_handle_compositor_request_display_mode(struct ipc_client_state *ics, uint32_t display_mode)
{
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS || ics->xc->request_display_mode == NULL) {
		return ret;
	}
	// Any non-zero value from the client selects true.
	return kvb_comp_request_display_mode(ics->xc, display_mode != 0);
}

kvb_result
ipc_handle_compositor_request_rendering_mode(struct ipc_client_state *ics, uint32_t mode_index)
{
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	struct ipc_server *s = ics->server;
	// Valid indices come from the head device's mode table; with no system devices or no head, the
	// count is 0 and every index is ignored.
	kvb_device *head = s->xsysd != NULL ? s->xsysd->static_roles.head : NULL;
	const uint32_t count = head != NULL ? head->rendering_mode_count : 0;
	// An out-of-range index is logged and answered with success, not an error.
	if (mode_index >= count) {
		U_LOG_W("compositor_request_rendering_mode: invalid mode_index %u (count %u) \xe2\x80\x94 ignored",
		        mode_index, count);
		return KVB_SUCCESS;
	}
	const kvb_rendering_mode *mode = &head->rendering_modes[mode_index];
	U_LOG_W("CONTENT rendering mode %u arrived over IPC (grid %ux%u)", mode_index, mode->tile_columns,
	        mode->tile_rows);
	// The tile grid comes from the server's table, not from the client; a compositor without the
	// operation still answers success.
	if (ics->xc->request_rendering_mode != NULL) {
		kvb_comp_request_rendering_mode(ics->xc, mode_index, mode->tile_columns, mode->tile_rows);
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_compositor_get_reference_bounds_rect(struct ipc_client_state *ics,
                                                uint32_t reference_space_type,
                                                float *out_width_m,
                                                float *out_height_m)
{
	*out_width_m = 0.0f;
	*out_height_m = 0.0f;
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (ics->xc->get_reference_bounds_rect == NULL) {
		return KVB_ERROR_NOT_IMPLEMENTED;
	}
	// The compositor fills width then height in metres; on failure the zeros set above are kept.
	float bounds[2] = {0.0f, 0.0f};
	ret = kvb_comp_get_reference_bounds_rect(ics->xc, (int32_t)reference_space_type, bounds);
	*out_width_m = bounds[0];
	*out_height_m = bounds[1];
	return ret;
}

kvb_result
ipc_handle_compositor_create_passthrough(struct ipc_client_state *ics, const uint8_t create_info[4])
{
	kvb_result ret =
	    optional_missing(ics, ics->xc != NULL ? (const void *)ics->xc->create_passthrough : NULL, __func__);
	// The fixed-size byte array from the request is passed to the compositor as its create-info
	// struct.
	return ret != KVB_SUCCESS
	           ? ret
	           : ics->xc->create_passthrough(ics->xc, (const struct kvb_passthrough_create_info *)create_info);
}

kvb_result
ipc_handle_compositor_create_passthrough_layer(struct ipc_client_state *ics, const uint8_t create_info[8])
{
	kvb_result ret =
	    optional_missing(ics, ics->xc != NULL ? (const void *)ics->xc->create_passthrough_layer : NULL, __func__);
	return ret != KVB_SUCCESS ? ret
	                          : ics->xc->create_passthrough_layer(
	                                ics->xc, (const struct kvb_passthrough_layer_create_info *)create_info);
}

kvb_result
ipc_handle_compositor_destroy_passthrough(struct ipc_client_state *ics)
{
	kvb_result ret =
	    optional_missing(ics, ics->xc != NULL ? (const void *)ics->xc->destroy_passthrough : NULL, __func__);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The destroy operation returns nothing, so success is reported once the operation exists.
	ics->xc->destroy_passthrough(ics->xc);
	return KVB_SUCCESS;
}

/*
 *
 * Swapchains.
 *
 */

kvb_result
ipc_handle_swapchain_get_properties(struct ipc_client_state *ics,
                                    const kvb_swapchain_create_info *swapchain_create_info,
                                    uint32_t *out_image_count,
                                    uint32_t *out_extra_bits)
{
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_swapchain_create_properties props;
	// Zeroed so that a failed query still replies with a zero image count and zero bits.
	memset(&props, 0, sizeof(props));
	ret = kvb_comp_get_swapchain_create_properties(ics->xc, swapchain_create_info, &props);
	*out_image_count = props.image_count;
	*out_extra_bits = props.extra_bits;
	return ret;
}

kvb_result
ipc_handle_swapchain_create(struct ipc_client_state *ics,
                            const kvb_swapchain_create_info *swapchain_create_info,
                            uint32_t *out_swapchain_id,
                            uint32_t *out_image_count,
                            uint64_t *out_size,
                            uint8_t *out_use_dedicated_allocation,
                            HANDLE *out_handles,
                            uint32_t max_handles,
                            uint32_t *out_handle_count)
{
	*out_handle_count = 0;
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The id is only reserved by store_swapchain after a successful create, so a failure below
	// leaves the table unchanged.
	const int32_t id = free_swapchain_id(ics);
	if (id < 0) {
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_swapchain *xsc = NULL;
	ret = kvb_comp_create_swapchain(ics->xc, swapchain_create_info, &xsc);
	// An unsupported but valid request returns with a warning and nothing to release; no swapchain
	// reference is held at that point.
	if (ret == KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED) {
		U_LOG_W("kvb_comp_create_swapchain: Attempted to create valid, but unsupported swapchain");
		return ret;
	}
	if (ret != KVB_SUCCESS || xsc == NULL) {
		U_LOG_E("Error kvb_comp_create_swapchain failed!");
		return ret != KVB_SUCCESS ? ret : KVB_ERROR_IPC_FAILURE;
	}
	// The client reads at most 8 image handles: a swapchain with more images
	// cannot be described to it.
	if (xsc->image_count > IPC_SWAPCHAIN_REPLY_HANDLES) {
		U_LOG_E("swapchain_create: %u images, a client takes at most %u", xsc->image_count,
		        IPC_SWAPCHAIN_REPLY_HANDLES);
		// Dropping the only reference releases the new swapchain before its id is taken.
		kvb_swapchain_reference(&xsc, NULL);
		return KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	store_swapchain(ics, (uint32_t)id, swapchain_create_info, xsc);

	// Every image's handle in image order; a frame ring of one image adds its
	// event after the mapping, so the leading handles are sent, not only
	// image_count of them.
	const kvb_swapchain_native *xscn = (const kvb_swapchain_native *)xsc;
	// The count is bounded by both the caller's room and 8; for example, max_handles 4 sends at
	// most 4 handles, and the scan also stops at the first NULL handle.
	const uint32_t limit = max_handles < IPC_SWAPCHAIN_REPLY_HANDLES ? max_handles : IPC_SWAPCHAIN_REPLY_HANDLES;
	uint32_t n = 0;
	while (n < limit && xscn->images[n].handle != NULL) {
		out_handles[n] = (HANDLE)xscn->images[n].handle;
		n++;
	}
	*out_handle_count = n;
	*out_swapchain_id = (uint32_t)id;
	*out_image_count = xsc->image_count;
	*out_size = xscn->images[0].size;
	*out_use_dedicated_allocation = xscn->images[0].use_dedicated_allocation ? 1 : 0;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_swapchain_import(struct ipc_client_state *ics,
                            const kvb_swapchain_create_info *swapchain_create_info,
                            const uint32_t image_sizes[8],
                            const HANDLE *handles,
                            uint32_t handle_count,
                            uint32_t *out_swapchain_id)
{
	// Errors accumulate in ret instead of returning early, so the closing loop below runs on every
	// path and no received handle is left open.
	kvb_result ret = no_compositor(ics);
	int32_t id = -1;
	if (ret == KVB_SUCCESS) {
		id = free_swapchain_id(ics);
		if (id < 0) {
			ret = KVB_ERROR_IPC_FAILURE;
		}
	}
	// The local image array holds 8 entries; more handles are refused before the copy loop.
	if (ret == KVB_SUCCESS && handle_count > 8) {
		U_LOG_E("swapchain_import: %u images, at most 8", handle_count);
		ret = KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
	}
	kvb_image_native images[8];
	memset(images, 0, sizeof(images));
	for (uint32_t i = 0; ret == KVB_SUCCESS && i < handle_count; i++) {
		// A system-wide handle names any process's texture by value: the
		// service opens only handles duplicated into it.
		if (is_global_handle(handles[i])) {
			U_LOG_E("swapchain_import: image %u is a global share handle, refused", i);
			ret = KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED;
			break;
		}
		// Each image takes its size from the request's image_sizes at the same index.
		images[i].handle = handles[i];
		images[i].size = image_sizes[i];
	}
	kvb_swapchain *xsc = NULL;
	if (ret == KVB_SUCCESS) {
		ret = kvb_comp_import_swapchain(ics->xc, swapchain_create_info, images, handle_count, &xsc);
	}
	// The compositor opened what it needs; the received handles are ours.
	for (uint32_t i = 0; i < handle_count; i++) {
		close_handle(handles[i]);
	}
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The id was reserved by free_swapchain_id before the import and is taken only now, on
	// success.
	store_swapchain(ics, (uint32_t)id, swapchain_create_info, xsc);
	*out_swapchain_id = (uint32_t)id;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_swapchain_wait_image(struct ipc_client_state *ics, uint32_t swapchain_id, int64_t timeout_ns, uint32_t image_index)
{
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_swapchain *xsc = live_swapchain(ics, swapchain_id);
	// A NULL entry or out-of-range id fails the request with KVB_ERROR_IPC_FAILURE; otherwise the
	// swapchain's own result is returned.
	return xsc == NULL ? KVB_ERROR_IPC_FAILURE : kvb_swapchain_wait_image(xsc, timeout_ns, image_index);
}

kvb_result
ipc_handle_swapchain_acquire_image(struct ipc_client_state *ics, uint32_t swapchain_id, uint32_t *out_image_index)
{
	*out_image_index = 0;
	// These checks repeat live_swapchain's inline, with warning lines of their own; the out index
	// is already 0 on every failure.
	if (ics->xc == NULL) {
		U_LOG_W("[#151] ipc server acquire_image: session not created -> IPC_SESSION_NOT_CREATED");
		return KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	if (swapchain_id >= IPC_MAX_CLIENT_SWAPCHAINS) {
		U_LOG_E("swapchain id %u out of range", swapchain_id);
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_swapchain *xsc = ics->swapchains[swapchain_id];
	if (xsc == NULL) {
		U_LOG_W("[#151] ipc server acquire_image: xsc[%u]=NULL -> IPC_FAILURE", swapchain_id);
		return KVB_ERROR_IPC_FAILURE;
	}
	uint32_t index = 0;
	kvb_result ret = kvb_swapchain_acquire_image(xsc, &index);
	U_LOG_D("[#151] ipc server acquire_image: sc_id=%u xret=%d out_index=%u", swapchain_id, (int)ret, index);
	*out_image_index = index;
	// The swapchain's own answer: a failed acquire is no image to render to.
	return ret;
}

kvb_result
ipc_handle_swapchain_release_image(struct ipc_client_state *ics, uint32_t swapchain_id, uint32_t image_index)
{
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_swapchain *xsc = live_swapchain(ics, swapchain_id);
	return xsc == NULL ? KVB_ERROR_IPC_FAILURE : kvb_swapchain_release_image(xsc, image_index);
}

kvb_result
ipc_handle_swapchain_destroy(struct ipc_client_state *ics, uint32_t swapchain_id)
{
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (swapchain_id >= IPC_MAX_CLIENT_SWAPCHAINS) {
		U_LOG_E("swapchain id %u out of range", swapchain_id);
		return KVB_ERROR_IPC_FAILURE;
	}
	// The count never drops below zero.
	if (ics->swapchain_count > 0) {
		ics->swapchain_count--;
	}
	// Dropping the table reference and clearing the flag frees the id for free_swapchain_id to
	// reuse.
	kvb_swapchain_reference(&ics->swapchains[swapchain_id], NULL);
	ics->swapchain_data[swapchain_id].active = false;
	return KVB_SUCCESS;
}

/*
 *
 * Semaphores and shared objects.
 *
 */

kvb_result
ipc_handle_compositor_semaphore_create(struct ipc_client_state *ics,
                                       uint32_t *out_semaphore_id,
                                       HANDLE *out_handles,
                                       uint32_t max_handles,
                                       uint32_t *out_handle_count)
{
	*out_handle_count = 0;
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	uint32_t id = 0;
	// The lowest empty entry becomes the new id; a full table fails before anything is created.
	while (id < IPC_MAX_CLIENT_SEMAPHORES && ics->compositor_semaphores[id] != NULL) {
		id++;
	}
	if (id == IPC_MAX_CLIENT_SEMAPHORES) {
		U_LOG_E("Too many compositor semaphores alive!");
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_native_handle handle = NULL;
	struct kvb_compositor_semaphore *sem = NULL;
	// On failure no entry is taken and no handle is returned.
	ret = kvb_comp_create_semaphore(ics->xc, &handle, &sem);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to create compositor semaphore!");
		return ret;
	}
	// The creator's reference moves into the table.
	ics->compositor_semaphores[id] = sem;
	*out_semaphore_id = id;
	// The handle goes back only when the compositor produced one and the reply has room; otherwise
	// the id is returned with a handle count of 0.
	if (handle != NULL && max_handles > 0) {
		out_handles[0] = (HANDLE)handle;
		*out_handle_count = 1;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_compositor_semaphore_destroy(struct ipc_client_state *ics, uint32_t semaphore_id)
{
	kvb_result ret = no_compositor(ics);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (semaphore_id >= IPC_MAX_CLIENT_SEMAPHORES) {
		U_LOG_E("semaphore id %u out of range", semaphore_id);
		return KVB_ERROR_IPC_FAILURE;
	}
	if (ics->compositor_semaphores[semaphore_id] == NULL) {
		U_LOG_E("Client tried to delete non-existent compositor semaphore!");
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_compositor_semaphore_reference(&ics->compositor_semaphores[semaphore_id], NULL);
	return KVB_SUCCESS;
}

// One shared handle in the reply: available only when there is a handle and
// room for it; always success.
static kvb_result
reply_one_handle(HANDLE h, bool got, uint8_t *out_available, HANDLE *out_handles, uint32_t max_handles, uint32_t *out_handle_count)
{
	*out_available = 0;
	*out_handle_count = 0;
	// available is 1 only when all three conditions hold; each getter therefore replies success,
	// with available 0 when it has nothing to give.
	if (got && h != NULL && max_handles > 0) {
		out_handles[0] = h;
		*out_handle_count = 1;
		*out_available = 1;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_compositor_get_workspace_sync_fence(struct ipc_client_state *ics,
                                               uint8_t *out_available,
                                               HANDLE *out_handles,
                                               uint32_t max_handles,
                                               uint32_t *out_handle_count)
{
	HANDLE h = NULL;
	// A client without a compositor gets available 0 rather than a session error.
	const bool got = ics->xc != NULL && comp_d3d11_service_compositor_get_workspace_sync_fence(ics->xc, (void **)&h);
	return reply_one_handle(h, got, out_available, out_handles, max_handles, out_handle_count);
}

kvb_result
ipc_handle_compositor_get_read_done_fence(struct ipc_client_state *ics,
                                          uint8_t *out_available,
                                          HANDLE *out_handles,
                                          uint32_t max_handles,
                                          uint32_t *out_handle_count)
{
	HANDLE h = NULL;
	const bool got = ics->xc != NULL && comp_d3d11_service_compositor_get_read_done_fence(ics->xc, (void **)&h);
	return reply_one_handle(h, got, out_available, out_handles, max_handles, out_handle_count);
}

kvb_result
ipc_handle_compositor_get_throttle_event(struct ipc_client_state *ics,
                                         uint8_t *out_available,
                                         HANDLE *out_handles,
                                         uint32_t max_handles,
                                         uint32_t *out_handle_count)
{
	HANDLE h = NULL;
	const bool got = ics->xc != NULL && comp_d3d11_service_compositor_get_throttle_event(ics->xc, (void **)&h);
	return reply_one_handle(h, got, out_available, out_handles, max_handles, out_handle_count);
}

kvb_result
ipc_handle_compositor_get_transparent_output(struct ipc_client_state *ics,
                                             uint8_t *out_available,
                                             uint32_t *out_width,
                                             uint32_t *out_height,
                                             uint64_t *out_hwnd,
                                             HANDLE *out_handles,
                                             uint32_t max_handles,
                                             uint32_t *out_handle_count)
{
	HANDLE h = NULL;
	*out_width = 0;
	*out_height = 0;
	*out_hwnd = 0;
	const bool got = ics->xc != NULL && comp_d3d11_service_compositor_get_transparent_output(
	                                        ics->xc, (void **)&h, out_width, out_height, out_hwnd);
	// The result is not needed here; available alone decides whether the size and window values
	// the getter wrote are kept.
	reply_one_handle(h, got, out_available, out_handles, max_handles, out_handle_count);
	// When no handle goes out, the size and window are cleared, so the client never receives
	// dimensions without an output to match.
	if (*out_available == 0) {
		*out_width = 0;
		*out_height = 0;
		*out_hwnd = 0;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_compositor_get_transparent_output_fence(struct ipc_client_state *ics,
                                                   uint8_t *out_available,
                                                   HANDLE *out_handles,
                                                   uint32_t max_handles,
                                                   uint32_t *out_handle_count)
{
	HANDLE h = NULL;
	const bool got = ics->xc != NULL && comp_d3d11_service_compositor_get_transparent_output_fence(ics->xc, (void **)&h);
	return reply_one_handle(h, got, out_available, out_handles, max_handles, out_handle_count);
}
