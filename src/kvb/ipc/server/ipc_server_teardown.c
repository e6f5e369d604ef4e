// What a client's session, spaces and plane detections hold in the service,
// released when the client ends its session or its thread ends.
#include "ipc_server.h"

#include "u_logging.h"

#include <stdlib.h>
#include <string.h>

static void
release_overseer_entry(kvb_space **table, uint32_t index)
{
	if (index < KVB_SPACE_OVERSEER_MAX_CLIENTS) {
		kvb_space_reference(&table[index], NULL);
	}
}

void
ipc_server_client_destroy_session_and_compositor(struct ipc_client_state *ics)
{
	// The client's swapchains and semaphores go before their compositor.
	ipc_server_client_release_compositor_objects(ics);
	// Cleared under client_lock: a controller's command holding this
	// compositor (ipc_server_hold_client_compositor) is done with it first.
	os_mutex_lock(&ics->server->client_lock);
	kvb_compositor *xc = ics->xc;
	ics->xc = NULL;
	os_mutex_unlock(&ics->server->client_lock);
	if (xc != NULL) {
		xc->destroy(xc);
	}
	kvb_session_destroy(&ics->xs);
}

void
ipc_server_client_release_spaces_and_detections(struct ipc_client_state *ics, int32_t pid)
{
	struct ipc_server *s = ics->server;
	uint32_t spaces = 0, marks = 0;
	const uint32_t detections = ics->plane_detections.count;
	for (uint32_t i = 0; i < IPC_CLIENT_MAX_SPACES; i++) {
		spaces += ics->spaces[i] != NULL ? 1 : 0;
		kvb_space_reference(&ics->spaces[i], NULL);
	}
	if (ics->has_local_spaces && s->xso != NULL) {
		release_overseer_entry(s->xso->localspace, ics->local_space_overseer_index);
		release_overseer_entry(s->xso->localfloorspace, ics->local_floor_space_overseer_index);
	}
	ics->has_local_spaces = false;
	ics->local_space_id = ics->local_floor_space_id = 0;
	ics->local_space_overseer_index = ics->local_floor_space_overseer_index = 0;

	for (uint32_t t = 0; t < IPC_REFERENCE_SPACE_TYPE_COUNT; t++) {
		if (ics->ref_space_used[t] && s->xso != NULL) {
			(void)kvb_space_overseer_ref_space_dec(s->xso, t);
			marks++;
		}
		ics->ref_space_used[t] = false;
	}

	for (uint32_t i = 0; i < ics->plane_detections.count; i++) {
		kvb_device *xdev = ics->plane_detections.xdevs[i];
		if (xdev != NULL && xdev->destroy_plane_detection_ext != NULL) {
			(void)xdev->destroy_plane_detection_ext(xdev, ics->plane_detections.ids[i]);
		}
	}
	free(ics->plane_detections.ids);
	free(ics->plane_detections.xdevs);
	memset(&ics->plane_detections, 0, sizeof(ics->plane_detections));

	if (spaces + marks + detections > 0) {
		U_LOG_W("Client pid %ld gone: released %u spaces, %u reference-space marks and %u plane detections",
		        (long)pid, spaces, marks, detections);
	}
}
