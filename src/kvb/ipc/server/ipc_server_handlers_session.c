// The session and space handlers: a client's session and compositor, its
// session events, and its own view of the service's space overseer. Every
// space a client uses sits in its table of 128 space ids (an id is the
// index, each entry holds a reference), and every spatial query names spaces
// by those ids.
#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "ipc_transport.h"
#include "ipc_transport_d3d11.h"

#include "comp_d3d11_service.h"
#include "comp_d3d11_service_workspace.h"

#include "u_logging.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Handlers that run per client request: they create and tear down the client's session and
// compositor, forward session begin, end, modal and file-picker requests, and hand out small
// integer space ids that stand for references the client holds in the service's space overseer.
// Ids come from the client's spaces table and are filled lowest first, and every query checks that
// an id is in range and non-NULL before it indexes the table. Local and local-floor spaces also
// occupy entries in the overseer's tables, which all clients share, and the client state remembers
// those indices so that destroying the ids releases exactly this client's entries. NO_ID marks an
// id or table index that was not assigned; it lies beyond every table bound, so each bounds check
// rejects it.
#define NO_ID 0xFFFFFFFFu
// Upper bound on space_count in locate_spaces, checked before anything is allocated or received.
#define MAX_LOCATE_SPACES 128u

/*
 *
 * Sessions.
 *
 */

// The session's transport: the client wrote what it can accept before it
// asked for the session, the service its offer at admission; the choice goes
// into the word before the reply, and the compositor gets it with the
// client's process (to notice the producer's death while it waits).
static void
write_transport_choice(struct ipc_client_state *ics)
{
	// kind stays IPC_TRANSPORT_NONE when the client has no shared memory, and that value is what
	// gets logged and passed on.
	struct ipc_server *s = ics->server;
	enum ipc_transport_kind kind = IPC_TRANSPORT_NONE;
	if (ics->ism != NULL) {
		// volatile so the compiler neither caches nor drops the read and the write to memory the
		// client shares with the service.
		volatile uint32_t *word = &ics->ism->transport;
		*word = ipc_transport_word_decide(*word, &kind);
	}
	// Without a compositor, or when the system compositor is not the D3D11 service, only the word
	// is written: nothing is logged or handed over.
	if (ics->xc == NULL || s->xsysc == NULL || !comp_d3d11_service_is_d3d11_service(s->xsysc)) {
		return;
	}
	HANDLE process = NULL;
	// A pid of zero or less leaves process NULL, and so does a failed OpenProcess; in those cases
	// the compositor is handed NULL. The access requested only allows waiting on the process and
	// querying limited information.
	if (ics->peer_pid > 0) {
		process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)ics->peer_pid);
	}
	U_LOG_I("session_create: client pid %ld frames travel by %s", (long)ics->peer_pid,
	        ipc_transport_kind_name(kind));
	comp_d3d11_service_set_session_transport(ics->xc, (uint32_t)kind, process);
}

kvb_result
ipc_handle_session_create(struct ipc_client_state *ics,
                          const kvb_session_info *session_info,
                          uint8_t create_native_compositor,
                          uint8_t *out_visible,
                          uint8_t *out_focused)
{
	struct ipc_server *s = ics->server;
	// A client gets at most one session; a second create fails before anything is copied or
	// allocated.
	if (ics->xs != NULL) {
		return KVB_ERROR_IPC_SESSION_ALREADY_CREATED;
	}

	// The copy is altered below, while the claimed flags are still read from the caller's
	// session_info for the comparison.
	kvb_session_info info = *session_info;
	// Addresses in the client's process mean nothing here: the service never
	// calls back into a client through a pointer it was sent.
	info.readback_callback = NULL;
	info.readback_userdata = NULL;
	// The name comes from the description given at connection, not from session_info; %.127s
	// copies at most 127 characters, and snprintf also truncates to the field's size and
	// terminates the string.
	snprintf(info.application_name, sizeof(info.application_name), "%.127s",
	         ics->client_description.application_name);
	// A class the service has not verified counts as APP.
	const uint32_t cls = ics->class_settled ? ics->client_class : IPC_CLIENT_CLASS_APP;
	const bool claimed_controller = session_info->workspace_controller;
	const bool claimed_relay = session_info->bridge;
	// All three flags are rewritten from the class, so a client can neither set nor clear them
	// through what it sends; for example, a verified CONTROLLER gets workspace_controller true
	// whatever it claimed.
	info.workspace_controller = cls == IPC_CLIENT_CLASS_CONTROLLER;
	info.present_owner = cls == IPC_CLIENT_CLASS_PRESENT_OWNER;
	info.bridge = cls == IPC_CLIENT_CLASS_RELAY;

	// Checked before the window and system checks, so a RELAY that asks for a native compositor is
	// refused with a class error even if other parts of the request are also invalid.
	if (cls == IPC_CLIENT_CLASS_RELAY && create_native_compositor) {
		U_LOG_W("session_create: denied \xe2\x80\x94 RELAY client pid %ld asked for a native compositor (#960).",
		        (long)ics->peer_pid);
		return KVB_ERROR_CLIENT_CLASS_REFUSED;
	}
	// A false claim is only logged: the session still goes ahead, with flags from the verified
	// class.
	if ((claimed_controller && cls != IPC_CLIENT_CLASS_CONTROLLER) || (claimed_relay && cls != IPC_CLIENT_CLASS_RELAY)) {
		U_LOG_W("session_create: client pid %ld (class %s) claimed controller=%d relay=%d in session info \xe2\x80\x94 "
		        "ignored, flags follow the verified class (#960).",
		        (long)ics->peer_pid, ipc_client_class_name(cls), (int)claimed_controller, (int)claimed_relay);
	}

	// The service would present into the window and release what is bound
	// to it at the session's end: only a window of the client's own.
	HWND window = (HWND)session_info->external_window_handle;
	// A NULL handle is not checked against the caller's windows.
	if (window != NULL && !ipc_server_window_of_caller(ics, window)) {
		U_LOG_W("session_create: denied — external window %p is not a window of client pid %ld.", (void *)window,
		        (long)ics->caller_pid);
		return KVB_ERROR_IPC_FAILURE;
	}

	if (s->xsys == NULL) {
		U_LOG_E("session_create: the service has no system");
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_session *xs = NULL;
	struct kvb_compositor_native *xcn = NULL;
	// The native compositor is requested only when the client asked for one; otherwise xcn stays
	// NULL and so does ics->xc. If this call fails, nothing in ics has been changed yet.
	kvb_result ret = kvb_system_create_session(s->xsys, &info, &xs, create_native_compositor ? &xcn : NULL);
	if (ret != KVB_SUCCESS) {
		return ret;
	}

	// is_overlay and z_order are taken as sent, unlike the class flags.
	ics->is_overlay = session_info->is_overlay;
	ics->z_order = session_info->z_order;
	ics->xs = xs;
	// ics->xc is set under client_lock, which other handlers such as locate_spaces also take, so a
	// thread holding that lock sees either NULL or the finished compositor.
	os_mutex_lock(&s->client_lock);
	ics->xc = xcn != NULL ? &xcn->base : NULL;
	os_mutex_unlock(&s->client_lock);
	// Must come after ics->xc is assigned, because the transport choice is handed only to a
	// compositor that is already set.
	write_transport_choice(ics);

	bool visible = false, focused = false;
	// The reply reports the client's visibility and focus as the server has them right after
	// creation.
	ipc_server_client_get_state(ics, &visible, &focused);
	*out_visible = visible;
	*out_focused = focused;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_session_poll_events(struct ipc_client_state *ics, kvb_session_event *out_session_event)
{
	// Events are polled from the session object itself; a compositor is not needed.
	if (ics->xs == NULL) {
		return KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	return kvb_session_poll_events(ics->xs, out_session_event);
}

kvb_result
ipc_handle_session_begin(struct ipc_client_state *ics)
{
	if (ics->xs == NULL) {
		return KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	// Both objects must exist: a session created without a native compositor cannot begin or end
	// through these handlers.
	if (ics->xc == NULL) {
		return KVB_ERROR_IPC_COMPOSITOR_NOT_CREATED;
	}
	// The view type, then the first nine extension flags in their wire order.
	kvb_begin_session_info info;
	// Zeroing first leaves every field not set below at false or zero.
	memset(&info, 0, sizeof(info));
	info.view_type = KVB_VIEW_TYPE_STEREO;
	// Relies on the nine flag fields of kvb_begin_session_info lying next to each other from
	// ext_hand_tracking_enabled on, one byte each, in the same order as the first nine bytes of
	// client_description.extensions; adding, removing or reordering a flag in either struct shifts
	// every later flag.
	memcpy((uint8_t *)&info + offsetof(kvb_begin_session_info, ext_hand_tracking_enabled),
	       &ics->client_description.extensions, 9);
	return kvb_comp_begin_session(ics->xc, &info);
}

kvb_result
ipc_handle_session_end(struct ipc_client_state *ics)
{
	if (ics->xs == NULL) {
		return KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	if (ics->xc == NULL) {
		return KVB_ERROR_IPC_COMPOSITOR_NOT_CREATED;
	}
	return kvb_comp_end_session(ics->xc);
}

kvb_result
ipc_handle_session_destroy(struct ipc_client_state *ics)
{
	if (ics->xs == NULL) {
		return KVB_ERROR_IPC_SESSION_NOT_CREATED;
	}
	// Session and compositor are torn down together; that function decides what to do when no
	// compositor exists.
	ipc_server_client_destroy_session_and_compositor(ics);
	return KVB_SUCCESS;
}

// The workspace slot of the client's window, -1 without one.
static int32_t
workspace_slot(struct ipc_client_state *ics)
{
	struct ipc_server *s = ics->server;
	// Without a system compositor or a client compositor there is nothing to look up.
	if (s->xsysc == NULL || ics->xc == NULL) {
		return -1;
	}
	return comp_d3d11_service_workspace_find_slot(s->xsysc, ics->xc);
}

kvb_result
ipc_handle_session_set_modal_state(struct ipc_client_state *ics, uint8_t modal)
{
	const int32_t slot = workspace_slot(ics);
	// A client with no workspace slot gets success and no change.
	if (slot >= 0) {
		comp_d3d11_service_set_client_modal_state(ics->server->xsysc, slot, modal != 0);
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_session_request_file_picker(struct ipc_client_state *ics,
                                       const uint8_t file_picker_request[912],
                                       uint64_t *out_request_id)
{
	*out_request_id = 0;
	// out_request_id is already zeroed, so a missing slot or an unsupported dialog returns failure
	// with request id 0.
	const int32_t slot = workspace_slot(ics);
	if (slot < 0 || !ipc_server_file_dialog_supported()) {
		return KVB_ERROR_IPC_FAILURE;
	}
	return comp_d3d11_service_workspace_post_file_picker_request(ics->server->xsysc, slot, file_picker_request,
	                                                             out_request_id);
}

/*
 *
 * Space ids.
 *
 */

static bool
space_id_live(const struct ipc_client_state *ics, uint32_t id)
{
	// The bounds check comes first so the table is never indexed past its end; NO_ID, and any id a
	// client sends beyond the table, fail here.
	return id < IPC_CLIENT_MAX_SPACES && ics->spaces[id] != NULL;
}

// The lowest free id other than `except`, or NO_ID.
static uint32_t
lowest_free_id(const struct ipc_client_state *ics, uint32_t except)
{
	// Linear scan from 0, so ids are reused lowest first: if ids 0 to 3 are taken and 1 is
	// destroyed, the next space gets 1.
	for (uint32_t i = 0; i < IPC_CLIENT_MAX_SPACES; i++) {
		// except lets a caller pick two distinct ids before filling either: with 0 to 4 taken,
		// lowest_free_id(ics, NO_ID) gives 5 and lowest_free_id(ics, 5) gives 6.
		if (ics->spaces[i] == NULL && i != except) {
			return i;
		}
	}
	return NO_ID;
}

// Stores xs (taking a reference) under the lowest free id.
static kvb_result
get_new_space_id(struct ipc_client_state *ics, kvb_space *xs, uint32_t *out_id)
{
	const uint32_t id = lowest_free_id(ics, NO_ID);
	if (id == NO_ID) {
		U_LOG_E("Too many spaces!");
		return KVB_ERROR_IPC_FAILURE;
	}
	// The table holds its own reference; the caller keeps whatever reference it holds and must
	// still release it.
	kvb_space_reference(&ics->spaces[id], xs);
	*out_id = id;
	return KVB_SUCCESS;
}

static uint32_t
lowest_free_overseer_entry(kvb_space *const table[KVB_SPACE_OVERSEER_MAX_CLIENTS])
{
	// Scans an overseer table that all clients share, not the client's own table, so these indices
	// are unrelated to space ids.
	for (uint32_t i = 0; i < KVB_SPACE_OVERSEER_MAX_CLIENTS; i++) {
		if (table[i] == NULL) {
			return i;
		}
	}
	return NO_ID;
}

static kvb_result
get_new_localspace_id(struct ipc_client_state *ics, uint32_t *out_local_id, uint32_t *out_local_floor_id)
{
	kvb_space_overseer *xso = ics->server->xso;

	// All four free positions are found before anything is created, so any shortage fails with no
	// space made and no entry filled.
	const uint32_t local_index = lowest_free_overseer_entry(xso->localspace);
	if (local_index == NO_ID) {
		U_LOG_E("Too many localspaces!");
		return KVB_ERROR_IPC_FAILURE;
	}
	const uint32_t local_id = lowest_free_id(ics, NO_ID);
	if (local_id == NO_ID) {
		U_LOG_E("Too many spaces!");
		return KVB_ERROR_IPC_FAILURE;
	}
	const uint32_t floor_index = lowest_free_overseer_entry(xso->localfloorspace);
	if (floor_index == NO_ID) {
		U_LOG_E("Too many localfloorspaces!");
		return KVB_ERROR_IPC_FAILURE;
	}
	// local_id is still empty in the table at this point, so it is excluded to keep the two ids
	// distinct.
	const uint32_t floor_id = lowest_free_id(ics, local_id);
	if (floor_id == NO_ID) {
		U_LOG_E("Too many spaces!");
		return KVB_ERROR_IPC_FAILURE;
	}

	// The overseer writes the new spaces straight into its tables at the indices found above; the
	// client's table then takes a second reference to each.
	kvb_result ret = kvb_space_overseer_create_local_space(xso, &xso->localspace[local_index],
	                                                       &xso->localfloorspace[floor_index]);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_space_reference(&ics->spaces[local_id], xso->localspace[local_index]);
	kvb_space_reference(&ics->spaces[floor_id], xso->localfloorspace[floor_index]);
	// Keeping both overseer indices lets space_destroy release exactly these entries later;
	// has_local_spaces marks them as valid.
	ics->local_space_id = local_id;
	ics->local_floor_space_id = floor_id;
	ics->local_space_overseer_index = local_index;
	ics->local_floor_space_overseer_index = floor_index;
	ics->has_local_spaces = true;
	*out_local_id = local_id;
	*out_local_floor_id = floor_id;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_space_create_semantic_ids(struct ipc_client_state *ics,
                                     uint32_t *out_root,
                                     uint32_t *out_view,
                                     uint32_t *out_local,
                                     uint32_t *out_local_floor,
                                     uint32_t *out_stage,
                                     uint32_t *out_unbounded)
{
	kvb_space_overseer *xso = ics->server->xso;
	*out_root = *out_view = *out_local = *out_local_floor = *out_stage = *out_unbounded = NO_ID;
	// Every output is already NO_ID before anything can fail, so the client sees NO_ID for any
	// space it was not given.
	if (xso == NULL) {
		U_LOG_E("space_create_semantic_ids: the service has no space overseer");
		return KVB_ERROR_IPC_FAILURE;
	}

	struct
	{
		kvb_space *xs;
		uint32_t *out;
	} const semantic[] = {
	    {xso->semantic.root, out_root},
	    {xso->semantic.view, out_view},
	    {xso->semantic.stage, out_stage},
	    {xso->semantic.unbounded, out_unbounded},
	};
	for (size_t i = 0; i < sizeof(semantic) / sizeof(semantic[0]); i++) {
		// A semantic space the overseer lacks is skipped. A full id table makes get_new_space_id
		// fail without writing, so that output also stays NO_ID and the call still succeeds. Each
		// call takes fresh ids and references for these spaces.
		if (semantic[i].xs != NULL) {
			(void)get_new_space_id(ics, semantic[i].xs, semantic[i].out);
		}
	}

	// A second call would leave the first pair's overseer entries behind.
	if (ics->has_local_spaces) {
		*out_local = ics->local_space_id;
		*out_local_floor = ics->local_floor_space_id;
		return KVB_SUCCESS;
	}
	// Unlike the semantic spaces, a failure here is returned to the client, with both local
	// outputs left at NO_ID.
	return get_new_localspace_id(ics, out_local, out_local_floor);
}

kvb_result
ipc_handle_space_create_offset(struct ipc_client_state *ics,
                               uint32_t parent_space_id,
                               const kvb_pose *offset,
                               uint32_t *out_space_id)
{
	// The parent must be a live id of this client; the new space is created relative to the space
	// that id references.
	if (!space_id_live(ics, parent_space_id)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_space *xs = NULL;
	kvb_result ret =
	    kvb_space_overseer_create_offset_space(ics->server->xso, ics->spaces[parent_space_id], offset, &xs);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// The table takes its own reference, then the local reference in xs is dropped; if the table
	// was full, that drop is the only release of xs here.
	ret = get_new_space_id(ics, xs, out_space_id);
	kvb_space_reference(&xs, NULL);
	return ret;
}

kvb_result
ipc_handle_space_create_pose(struct ipc_client_state *ics,
                             uint32_t device_id,
                             uint32_t input_name,
                             uint32_t *out_space_id)
{
	kvb_device *xdev = NULL;
	// The device must pass the server's device-id check before a pose space is made from it.
	kvb_result ret = ipc_server_validate_device_id(ics, device_id, &xdev);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	kvb_space *xs = NULL;
	ret = kvb_space_overseer_create_pose_space(ics->server->xso, xdev, input_name, &xs);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	ret = get_new_space_id(ics, xs, out_space_id);
	kvb_space_reference(&xs, NULL);
	return ret;
}

kvb_result
ipc_handle_space_locate_space(struct ipc_client_state *ics,
                              uint32_t base_space_id,
                              const kvb_pose *base_offset,
                              int64_t at_timestamp_ns,
                              uint32_t space_id,
                              const kvb_pose *offset,
                              kvb_space_relation *out_space_relation)
{
	// Both ids are checked against this client's table, so only spaces the client holds reach the
	// overseer.
	if (!space_id_live(ics, base_space_id)) {
		U_LOG_E("Invalid base_space_id!");
		return KVB_ERROR_IPC_FAILURE;
	}
	if (!space_id_live(ics, space_id)) {
		U_LOG_E("Invalid space_id!");
		return KVB_ERROR_IPC_FAILURE;
	}
	return kvb_space_overseer_locate_space(ics->server->xso, ics->spaces[base_space_id], base_offset,
	                                       at_timestamp_ns, ics->spaces[space_id], offset, out_space_relation);
}

kvb_result
ipc_handle_space_locate_spaces(struct ipc_client_state *ics,
                               uint32_t base_space_id,
                               const kvb_pose *base_offset,
                               uint32_t space_count,
                               int64_t at_timestamp_ns)
{
	struct ipc_server *s = ics->server;
	// A status word is sent even for this refusal, as on the allocation path below; its send
	// result is ignored because the call fails either way.
	if (space_count > MAX_LOCATE_SPACES) {
		U_LOG_E("locate_spaces: space_count %u exceeds max %u \xe2\x80\x94 rejecting", space_count,
		        MAX_LOCATE_SPACES);
		const int32_t refused = KVB_ERROR_ALLOCATION;
		(void)ipc_send(&ics->imc, &refused, sizeof(refused));
		return KVB_ERROR_ALLOCATION;
	}

	// A count of 0 still allocates one entry per array, so a NULL from calloc always means
	// failure; for example, space_count 0 gives n 1, and the receives and the send below then move
	// 0 bytes.
	const size_t n = space_count > 0 ? space_count : 1;
	kvb_space **spaces = calloc(n, sizeof(*spaces));
	kvb_pose *offsets = calloc(n, sizeof(*offsets));
	kvb_space_relation *relations = calloc(n, sizeof(*relations));
	uint32_t *ids = calloc(n, sizeof(*ids));
	const bool allocated = spaces != NULL && offsets != NULL && relations != NULL && ids != NULL;

	const int32_t alloc_result = allocated ? KVB_SUCCESS : KVB_ERROR_ALLOCATION;
	// The allocation result goes out before any array is received; on failure the handler returns
	// without reading the client's arrays.
	kvb_result ret = ipc_send(&ics->imc, &alloc_result, sizeof(alloc_result));
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send spaces allocate result");
		goto out;
	}
	if (!allocated) {
		U_LOG_E("Failed to allocate space for receiving spaces ids");
		ret = KVB_ERROR_ALLOCATION;
		goto out;
	}

	// Ids and offsets arrive as two separate messages of space_count entries each, ids first.
	ret = ipc_receive(&ics->imc, ids, sizeof(*ids) * space_count);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to receive spaces ids");
		goto out;
	}
	ret = ipc_receive(&ics->imc, offsets, sizeof(*offsets) * space_count);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to receive spaces offsets");
		goto out;
	}

	// client_lock is taken before validation and released only after the locate, so validation and
	// use fall in one locked stretch; every early exit in between unlocks before jumping to out.
	os_mutex_lock(&s->client_lock);
	if (!space_id_live(ics, base_space_id)) {
		U_LOG_E("Invalid base_space_id %d!", (int)base_space_id);
		os_mutex_unlock(&s->client_lock);
		ret = KVB_ERROR_IPC_FAILURE;
		goto out;
	}
	for (uint32_t i = 0; i < space_count; i++) {
		// NO_ID is accepted as a deliberate gap. Any other id must be live, and one bad id fails
		// the whole request with no relations sent.
		if (ids[i] == NO_ID) {
			spaces[i] = NULL;
			continue;
		}
		if (!space_id_live(ics, ids[i])) {
			U_LOG_E("Invalid space_id space_ids[%d] = %d!", (int)i, (int)ids[i]);
			os_mutex_unlock(&s->client_lock);
			ret = KVB_ERROR_IPC_FAILURE;
			goto out;
		}
		spaces[i] = ics->spaces[ids[i]];
	}
	// The overseer leaves a NULL space's relation as it found it: empty.
	(void)kvb_space_overseer_locate_spaces(s->xso, ics->spaces[base_space_id], base_offset, at_timestamp_ns, spaces,
	                                       space_count, offsets, relations);
	os_mutex_unlock(&s->client_lock);

	// Relations go back as one message of space_count entries. The overseer's own result was
	// discarded, so the client receives whatever relations it wrote.
	ret = ipc_send(&ics->imc, relations, sizeof(*relations) * space_count);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("Failed to send spaces relations");
	}

out:
	// One exit frees all four arrays on every path; free(NULL) does nothing, so a partial
	// allocation is released too.
	free(spaces);
	free(offsets);
	free(relations);
	free(ids);
	return ret;
}

kvb_result
ipc_handle_space_locate_device(struct ipc_client_state *ics,
                               uint32_t base_space_id,
                               const kvb_pose *base_offset,
                               int64_t at_timestamp_ns,
                               uint32_t device_id,
                               kvb_space_relation *out_space_relation)
{
	if (!space_id_live(ics, base_space_id)) {
		U_LOG_E("Invalid base_space_id!");
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_device *xdev = NULL;
	// Any failure of the device check is reported as IPC_FAILURE rather than passed through.
	if (ipc_server_validate_device_id(ics, device_id, &xdev) != KVB_SUCCESS) {
		U_LOG_E("Invalid device_id!");
		return KVB_ERROR_IPC_FAILURE;
	}
	return kvb_space_overseer_locate_device(ics->server->xso, ics->spaces[base_space_id], base_offset,
	                                        at_timestamp_ns, xdev, out_space_relation);
}

// Clears and releases the overseer's local-space entry at index.
static void
release_overseer_entry(kvb_space **table, uint32_t index)
{
	// An index of NO_ID, left by an earlier release, fails this bound and releases nothing.
	if (index < KVB_SPACE_OVERSEER_MAX_CLIENTS) {
		kvb_space_reference(&table[index], NULL);
	}
}

kvb_result
ipc_handle_space_destroy(struct ipc_client_state *ics, uint32_t space_id)
{
	if (!space_id_live(ics, space_id)) {
		U_LOG_E("Invalid space_id!");
		return KVB_ERROR_IPC_FAILURE;
	}
	// The client's reference is released first; if this was a local id, the overseer entry is
	// released after it.
	kvb_space_reference(&ics->spaces[space_id], NULL);
	// Only a client that was given local spaces owns overseer entries: a
	// client that never asked must not release entry 0 of another client.
	if (ics->has_local_spaces) {
		kvb_space_overseer *xso = ics->server->xso;
		// Resetting the index to NO_ID makes a later destroy of the same id number harmless: if
		// local id 2 is destroyed and 2 is then reused for an offset space, destroying that space
		// finds local_space_overseer_index at NO_ID and releases nothing from the overseer.
		if (space_id == ics->local_space_id) {
			release_overseer_entry(xso->localspace, ics->local_space_overseer_index);
			ics->local_space_overseer_index = NO_ID;
		}
		if (space_id == ics->local_floor_space_id) {
			release_overseer_entry(xso->localfloorspace, ics->local_floor_space_overseer_index);
			ics->local_floor_space_overseer_index = NO_ID;
		}
	}
	return KVB_SUCCESS;
}

static bool
validate_reference_space_type(uint32_t type)
{
	// Bounds the type before it indexes ref_space_used.
	if (type >= IPC_REFERENCE_SPACE_TYPE_COUNT) {
		U_LOG_E("Invalid reference space type %u", type);
		return false;
	}
	return true;
}

kvb_result
ipc_handle_space_mark_ref_space_in_use(struct ipc_client_state *ics, uint32_t reference_space_type)
{
	if (!validate_reference_space_type(reference_space_type)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// The per-client flag keeps one client from counting a type twice in the overseer's shared
	// count; the flag changes only after the overseer call succeeds, so a failed inc leaves client
	// and overseer in agreement.
	if (ics->ref_space_used[reference_space_type]) {
		U_LOG_E("Space '%u' already used!", reference_space_type);
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_result ret = kvb_space_overseer_ref_space_inc(ics->server->xso, reference_space_type);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("kvb_space_overseer_ref_space_inc failed");
		return ret;
	}
	ics->ref_space_used[reference_space_type] = true;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_space_unmark_ref_space_in_use(struct ipc_client_state *ics, uint32_t reference_space_type)
{
	if (!validate_reference_space_type(reference_space_type)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// Unmarking needs an earlier mark by this same client, so a client cannot decrement a count
	// that others raised.
	if (!ics->ref_space_used[reference_space_type]) {
		U_LOG_E("Space '%u' not used!", reference_space_type);
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_result ret = kvb_space_overseer_ref_space_dec(ics->server->xso, reference_space_type);
	if (ret != KVB_SUCCESS) {
		U_LOG_E("kvb_space_overseer_ref_space_dec failed");
		return ret;
	}
	ics->ref_space_used[reference_space_type] = false;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_space_recenter_local_spaces(struct ipc_client_state *ics)
{
	return kvb_space_overseer_recenter_local_spaces(ics->server->xso);
}

static kvb_result
validate_origin_id(struct ipc_client_state *ics, uint32_t origin_id, kvb_tracking_origin **out_xtrack)
{
	// origin_id is bounded before it indexes xtracks, and an empty entry is refused so the
	// overseer is never handed NULL.
	if (origin_id >= IPC_SHARED_MAX_ORIGINS) {
		U_LOG_E("Invalid origin ID (origin_id >= KVB_SYSTEM_MAX_DEVICES)!");
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_tracking_origin *xtrack = ics->server->xtracks[origin_id];
	if (xtrack == NULL) {
		U_LOG_E("Invalid origin ID (xtrack is NULL)!");
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_xtrack = xtrack;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_space_get_tracking_origin_offset(struct ipc_client_state *ics, uint32_t origin_id, kvb_pose *out_offset)
{
	kvb_tracking_origin *xtrack = NULL;
	kvb_result ret = validate_origin_id(ics, origin_id, &xtrack);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	return kvb_space_overseer_get_tracking_origin_offset(ics->server->xso, xtrack, out_offset);
}

kvb_result
ipc_handle_space_set_tracking_origin_offset(struct ipc_client_state *ics, uint32_t origin_id, const kvb_pose *offset)
{
	kvb_tracking_origin *xtrack = NULL;
	kvb_result ret = validate_origin_id(ics, origin_id, &xtrack);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	return kvb_space_overseer_set_tracking_origin_offset(ics->server->xso, xtrack, offset);
}

kvb_result
ipc_handle_space_get_reference_space_offset(struct ipc_client_state *ics,
                                            uint32_t reference_space_type,
                                            kvb_pose *out_offset)
{
	return kvb_space_overseer_get_reference_space_offset(ics->server->xso, reference_space_type, out_offset);
}

kvb_result
ipc_handle_space_set_reference_space_offset(struct ipc_client_state *ics,
                                            uint32_t reference_space_type,
                                            const kvb_pose *offset)
{
	return kvb_space_overseer_set_reference_space_offset(ics->server->xso, reference_space_type, offset);
}
