// The weave commands of the service and the workspace atlas capture. A
// present-owner binds its window, submits frames to be woven, fetches the
// woven output and its fence, declares flat screen regions and snaps window
// positions; every weave command is for that class of caller only.
#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "comp_d3d11_service.h"
#include "comp_d3d11_service_weave.h"
#include "kvb_instance.h"
#include "u_logging.h"
#include "u_weave_snap_grid.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

kvb_result
ipc_handle_workspace_capture_frame(struct ipc_client_state *ics,
                                   const char path_prefix[256],
                                   uint32_t flags,
                                   uint8_t out_capture_result[88])
{
	// Zeroed first, so every refused or failed capture returns an all-zero result block rather
	// than stale bytes.
	memset(out_capture_result, 0, 88);
	struct ipc_server *s = ics->server;
	// The controller and diagnostics tools see the composed workspace and
	// the active client; any other caller only its own projection atlas.
	const bool sees_all =
	    ics->client_class == IPC_CLIENT_CLASS_CONTROLLER || ics->client_class == IPC_CLIENT_CLASS_DIAG;
	// A caller outside CONTROLLER and DIAG is refused unless it sets the flag bit tested here.
	// With that bit set, it is routed below to the capture of its own compositor only.
	if (!sees_all && (flags & 2u) == 0) {
		U_LOG_W("workspace_capture_frame: denied — pid %ld (class %s) may capture only its own projection atlas; "
		        "the composed atlas is for CONTROLLER/DIAG only.",
		        (long)ics->peer_pid, ipc_client_class_name(ics->client_class));
		return KVB_ERROR_CLIENT_CLASS_REFUSED;
	}
	// The field is 256 characters; the capture takes a terminated string.
	char prefix[256];
	// The whole fixed 256-byte field is copied, then its last byte is forced to NUL. A client that
	// filled all 256 bytes still yields a terminated string, one character shorter.
	memcpy(prefix, path_prefix, sizeof(prefix));
	prefix[sizeof(prefix) - 1] = '\0';
	U_LOG_I("Workspace: capture_frame prefix=%s flags=0x%x", prefix, flags);
	// Checked after the class test, so a refused caller gets CLIENT_CLASS_REFUSED even when no
	// system compositor exists.
	if (s->xsysc == NULL) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// The full capture works on the system compositor alone. The own-atlas capture is also given
	// ics->xc, the caller's compositor.
	const bool ok = sees_all ? comp_d3d11_service_capture_frame(s->xsysc, prefix, flags, out_capture_result)
	                         : comp_d3d11_service_capture_own_frame(s->xsysc, ics->xc, prefix, flags,
	                                                                out_capture_result);
	return ok ? KVB_SUCCESS : KVB_ERROR_IPC_FAILURE;
}

/*
 *
 * The weave service of present-owners.
 *
 */

// The weave-submit record (message bytes 4 to 827).
struct weave_submit_record
{
	int32_t x;
	int32_t y;
	uint32_t width;
	uint32_t height;
	uint32_t rect_count;
	// Each entry is four int32 values. Submit later hands these arrays to the compositor through a
	// cast to comp_d3d11_service_weave_rect pointers.
	int32_t rects[COMP_D3D11_SERVICE_WEAVE_MAX_RECTS][4];
	uint32_t has_overlay;
	uint32_t overlay_rect_count;
	uint32_t first;
	uint32_t view_count;
	uint32_t tile_columns;
	uint32_t tile_rows;
	uint32_t view_width;
	uint32_t view_height;
	uint32_t flat_rect_count;
	int32_t flat_rects[COMP_D3D11_SERVICE_WEAVE_MAX_FLAT][4];
};
// The size and offset checks pin this layout to the message. Five 4-byte fields precede rects, so
// has_overlay at 532 means 32 rect entries of 16 bytes. Eight more fields put flat_rect_count at
// 564, and the 256 bytes from 568 to 824 hold 16 flat entries.
KVB_CHECK_SIZE(struct weave_submit_record, 824);
KVB_CHECK_OFFSET(struct weave_submit_record, has_overlay, 532);
KVB_CHECK_OFFSET(struct weave_submit_record, flat_rect_count, 564);

static bool
is_global_handle(HANDLE h)
{
	// A handle value carrying IPC_HANDLE_GLOBAL_BIT is treated as a global share handle rather
	// than one duplicated into this process. Submit refuses such handles and close_received never
	// closes them.
	return ((uintptr_t)h & IPC_HANDLE_GLOBAL_BIT) != 0;
}

static void
close_received(const HANDLE *handles, uint32_t count)
{
	// Closes each received handle that is non-NULL and not global. Submit calls it on every path,
	// whether the weave succeeded, failed or was refused.
	for (uint32_t i = 0; i < count; i++) {
		if (handles[i] != NULL && !is_global_handle(handles[i])) {
			CloseHandle(handles[i]);
		}
	}
}

kvb_result
ipc_handle_weave_bind_window(struct ipc_client_state *ics, uint64_t hwnd)
{
	kvb_result ret = require_present_owner(ics, "weave_bind_window");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (ics->xc == NULL) {
		return KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	HWND window = (HWND)(uintptr_t)hwnd;
	// The ownership test is made for a live window. A NULL or non-window value is passed on to the
	// compositor's bind as it is.
	if (window != NULL && IsWindow(window) && !ipc_server_window_of_caller(ics, window)) {
		U_LOG_W("weave_bind_window: denied — hwnd=%p belongs to neither caller pid %ld nor its declared peer", window,
		        (long)ics->opener_pid);
		return KVB_ERROR_WEAVE_REFUSED;
	}
	return comp_d3d11_service_weave_bind_window(ics->xc, window) ? KVB_SUCCESS : KVB_ERROR_WEAVE_REFUSED;
}

// The 36-byte geometry is not read. The reply reports only the present-owner and session checks.
kvb_result
ipc_handle_weave_set_window_geometry(struct ipc_client_state *ics, const uint8_t window_geometry[36])
{
	(void)window_geometry;
	kvb_result ret = require_present_owner(ics, "weave_set_window_geometry");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	return ics->xc == NULL ? KVB_ERROR_IPC_SESSION_NOT_CREATED : KVB_SUCCESS;
}

// The request's checks before anything is woven; KVB_SUCCESS when it may be.
static kvb_result
check_submit(const struct weave_submit_record *r, uint32_t handle_count)
{
	// A zero handle count is rejected because submit reads handles[0]. The rect counts are capped
	// at the array capacities, so the compositor never gets a count longer than the record's
	// arrays.
	if (handle_count == 0 || r->rect_count > COMP_D3D11_SERVICE_WEAVE_MAX_RECTS ||
	    r->flat_rect_count > COMP_D3D11_SERVICE_WEAVE_MAX_FLAT) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// A view_count of 0 means no tiled layout. Otherwise every grid value must be nonzero and
	// columns times rows must equal view_count. 2x1 with 2 views passes, 2x2 with 2 views fails.
	// The product is taken in 64 bits so 65536x65536 cannot wrap to 0.
	if (r->view_count != 0 &&
	    (r->tile_columns == 0 || r->tile_rows == 0 || r->view_width == 0 || r->view_height == 0 ||
	     r->view_count > COMP_D3D11_SERVICE_WEAVE_MAX_VIEWS || (uint64_t)r->tile_columns * r->tile_rows != r->view_count)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_weave_submit(struct ipc_client_state *ics,
                        const uint8_t submit[824],
                        const HANDLE *handles,
                        uint32_t handle_count,
                        uint8_t *out_woven,
                        uint32_t *out_output_width,
                        uint32_t *out_output_height,
                        uint64_t *out_fence_value,
                        kvb_eye_positions *out_eye_positions)
{
	*out_woven = 0;
	*out_output_width = 0;
	*out_output_height = 0;
	*out_fence_value = 0;
	memset(out_eye_positions, 0, sizeof(*out_eye_positions));
	// The checks feed ret instead of returning early. That way the close_received at the end runs
	// on every path, and no handle the message brought along stays open in the service.
	kvb_result ret = require_present_owner(ics, "weave_submit");
	if (ret == KVB_SUCCESS && ics->xc == NULL) {
		ret = KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	struct weave_submit_record r;
	// Copied into a local record so its fields are read from the byte array with proper alignment.
	memcpy(&r, submit, sizeof(r));
	if (ret == KVB_SUCCESS) {
		ret = check_submit(&r, handle_count);
	}
	// The overlay is used only when has_overlay is set and a second handle came along. has_overlay
	// with a single handle weaves without an overlay.
	const bool overlay = ret == KVB_SUCCESS && r.has_overlay != 0 && handle_count >= 2;
	// A legacy handle names a texture of any process by its value: the
	// service weaves only what was duplicated into it.
	if (ret == KVB_SUCCESS && (is_global_handle(handles[0]) || (overlay && is_global_handle(handles[1])))) {
		U_LOG_E("weave_submit: a global share handle was given (%s), refused; share the texture with an NT handle",
		        is_global_handle(handles[0]) ? "input" : "overlay");
		ret = KVB_ERROR_WEAVE_REFUSED;
	}
	if (ret == KVB_SUCCESS) {
		struct comp_d3d11_service_weave_layout layout = {r.view_count, r.tile_columns, r.tile_rows, r.view_width,
		                                                 r.view_height};
		struct comp_d3d11_service_weave_request rq;
		memset(&rq, 0, sizeof(rq));
		rq.input_handle = (uint64_t)(uintptr_t)handles[0];
		rq.x = r.x;
		rq.y = r.y;
		rq.width = r.width;
		rq.height = r.height;
		rq.rect_count = r.rect_count;
		// Points into the local record r, so it stays valid only for the duration of the submit
		// call below. The same holds for flat and the stack layout.
		rq.rects = r.rect_count > 0 ? (const struct comp_d3d11_service_weave_rect *)r.rects : NULL;
		rq.overlay_handle = overlay ? (uint64_t)(uintptr_t)handles[1] : 0;
		rq.overlay_rect_count = r.overlay_rect_count;
		rq.first = r.first != 0;
		rq.layout = r.view_count != 0 ? &layout : NULL;
		rq.flat_count = r.flat_rect_count;
		rq.flat = r.flat_rect_count > 0 ? (const struct comp_d3d11_service_weave_rect *)r.flat_rects : NULL;
		struct comp_d3d11_service_weave_result res;
		// On success the size, fence value and eye positions come from res. On failure only
		// res.section_fault is read, and it is kept on the client state.
		if (comp_d3d11_service_weave_submit(ics->xc, &rq, &res)) {
			*out_woven = 1;
			*out_output_width = res.width;
			*out_output_height = res.height;
			*out_fence_value = res.fence_value;
			*out_eye_positions = res.eyes;
		} else {
			ret = KVB_ERROR_WEAVE_REFUSED;
			ics->section_faulted = res.section_fault;
		}
	}
	// The compositor keeps its own duplicate of what it caches.
	close_received(handles, handle_count);
	return ret;
}

// After the class check this always returns KVB_SUCCESS. Whether output exists is reported in
// out_available, which stays 0 when there is no session, no room for a handle, or no woven output
// yet.
kvb_result
ipc_handle_weave_get_output(struct ipc_client_state *ics,
                            uint8_t *out_available,
                            uint32_t *out_width,
                            uint32_t *out_height,
                            HANDLE *out_handles,
                            uint32_t max_handles,
                            uint32_t *out_handle_count)
{
	*out_available = 0;
	*out_width = 0;
	*out_height = 0;
	*out_handle_count = 0;
	kvb_result ret = require_present_owner(ics, "weave_get_output");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	void *handle = NULL;
	uint32_t w = 0, h = 0;
	// Uses at most one handle slot. With max_handles 0 the compositor is not asked at all.
	if (ics->xc != NULL && max_handles >= 1 && comp_d3d11_service_weave_get_output(ics->xc, &handle, &w, &h)) {
		out_handles[0] = handle;
		*out_handle_count = 1;
		*out_available = 1;
		*out_width = w;
		*out_height = h;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_weave_get_fence(struct ipc_client_state *ics,
                           uint8_t *out_available,
                           HANDLE *out_handles,
                           uint32_t max_handles,
                           uint32_t *out_handle_count)
{
	*out_available = 0;
	*out_handle_count = 0;
	kvb_result ret = require_present_owner(ics, "weave_get_fence");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	void *handle = NULL;
	// Same pattern as get_output: one handle at most, and availability is reported instead of an
	// error.
	if (ics->xc != NULL && max_handles >= 1 && comp_d3d11_service_weave_get_fence(ics->xc, &handle)) {
		out_handles[0] = handle;
		*out_handle_count = 1;
		*out_available = 1;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_weave_set_screen_flat_regions(struct ipc_client_state *ics, uint32_t rect_count, const uint8_t rects[128])
{
	kvb_result ret = require_present_owner(ics, "weave_set_screen_flat_regions");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	if (ics->xc == NULL) {
		return KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	// Bounded before the copy, so the compositor never gets a count above its array size.
	if (rect_count > COMP_D3D11_SERVICE_WEAVE_MAX_SCREEN_FLAT) {
		return KVB_ERROR_IPC_FAILURE;
	}
	struct comp_d3d11_service_weave_rect list[COMP_D3D11_SERVICE_WEAVE_MAX_SCREEN_FLAT];
	// The whole field is copied whatever the count. rect_count tells the compositor how many
	// entries to use, and a count of 0 passes NULL instead of the list.
	memcpy(list, rects, sizeof(list));
	return comp_d3d11_service_weave_set_screen_flat_regions(ics->xc, rect_count, rect_count > 0 ? list : NULL)
	           ? KVB_SUCCESS
	           : KVB_ERROR_WEAVE_REFUSED;
}

// Any caller that passes the class check gets its target echoed back in out_x and out_y, even
// without a session. The compositor's snapped position replaces it only when out_snapped is 1.
kvb_result
ipc_handle_weave_snap_window_rect(struct ipc_client_state *ics,
                                  int32_t origin_x,
                                  int32_t origin_y,
                                  int32_t target_x,
                                  int32_t target_y,
                                  uint8_t *out_snapped,
                                  int32_t *out_x,
                                  int32_t *out_y)
{
	*out_snapped = 0;
	*out_x = 0;
	*out_y = 0;
	kvb_result ret = require_present_owner(ics, "weave_snap_window_rect");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	*out_x = target_x;
	*out_y = target_y;
	if (ics->xc == NULL) {
		return KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	int32_t x = target_x, y = target_y;
	if (comp_d3d11_service_weave_snap_window_rect(ics->xc, origin_x, origin_y, target_x, target_y, &x, &y)) {
		*out_snapped = 1;
		*out_x = x;
		*out_y = y;
	}
	return KVB_SUCCESS;
}

// Adapts the compositor's snap call to the callback form that u_weave_snap_grid_sample takes, with
// the compositor as context. On false the in/out point is left untouched.
static bool
ipc_snap_rect_sample(void *context, int32_t origin_x, int32_t origin_y, int32_t *inout_x, int32_t *inout_y)
{
	kvb_compositor *xc = context;
	int32_t x = *inout_x, y = *inout_y;
	if (!comp_d3d11_service_weave_snap_window_rect(xc, origin_x, origin_y, *inout_x, *inout_y, &x, &y)) {
		return false;
	}
	*inout_x = x;
	*inout_y = y;
	return true;
}

// Replies itself: the reply struct, then a table of two bytes per grid point when it succeeded.
// Errors travel in reply.result, while the return value is only the send result.
kvb_result
ipc_handle_weave_snap_window_grid(struct ipc_client_state *ics, const uint32_t grid[6], uint32_t columns, uint32_t rows)
{
	struct ipc_weave_snap_window_grid_reply reply;
	memset(&reply, 0, sizeof(reply));
	int8_t *table = NULL;
	reply.result = require_present_owner(ics, "weave_snap_window_grid");
	if (reply.result == KVB_SUCCESS && ics->xc == NULL) {
		reply.result = KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	const struct u_weave_snap_grid g = {(int32_t)grid[0], (int32_t)grid[1], (int32_t)grid[2], (int32_t)grid[3],
	                                    (int32_t)grid[4], (int32_t)grid[5], columns, rows};
	const char *why = NULL;
	if (reply.result == KVB_SUCCESS && !u_weave_snap_grid_validate(&g, &why)) {
		U_LOG_W("weave_snap_window_grid: rejected — %s (%ux%u points)", why != NULL ? why : "?", columns, rows);
		// A grid the validator rejects is reported to the client as KVB_ERROR_ALLOCATION, with the
		// validator's reason in the log only.
		reply.result = KVB_ERROR_ALLOCATION;
	}
	if (reply.result == KVB_SUCCESS) {
		const size_t points = (size_t)columns * rows;
		// Two int8 values per grid point, with the count taken in size_t. A 10x5 grid is 50 points
		// and a 100-byte table, zeroed by calloc.
		table = calloc(points, 2);
		if (table == NULL) {
			reply.result = KVB_ERROR_ALLOCATION;
		} else {
			bool failed = false;
			u_weave_snap_grid_sample(&g, ipc_snap_rect_sample, ics->xc, table, &failed, NULL, NULL);
			reply.sampling_failed = failed ? 1 : 0;
			reply.point_count = (uint32_t)points;
		}
	}
	kvb_result sent = ipc_send(&ics->imc, &reply, sizeof(reply));
	// The table follows only after a successful reply with at least one point, so the client reads
	// a second message only in that case.
	if (sent == KVB_SUCCESS && reply.result == KVB_SUCCESS && reply.point_count > 0) {
		sent = ipc_send(&ics->imc, table, (size_t)reply.point_count * 2);
	}
	// Runs on every path; table is still NULL when nothing was allocated.
	free(table);
	if (sent != KVB_SUCCESS) {
		U_LOG_E("weave_snap_window_grid: failed to send the reply");
	}
	return sent;
}
