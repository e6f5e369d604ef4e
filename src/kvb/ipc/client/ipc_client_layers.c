// The layer slots of the client's shared memory (ipc_client_layers.h).
#include "ipc_client_layers.h"

#include "ipc_shared_memory.h"
#include "u_logging.h"

#include <stddef.h>
#include <string.h>

// Manages the layer slots that frames are written into inside the shared memory. A frame goes
// through ipc_layer_writer_begin (the frame record), one ipc_layer_writer_add per layer,
// ipc_layer_writer_seal (the count), the commit sent over the pipe, then ipc_layer_writer_finish
// with the commit's result and the slot the service named. The writer's slot_id and layer_count
// carry the state between these calls. A slot's byte offset is offsetof(layer_slots) plus slot_id
// times the slot size, computed in 64 bits, so slot 2 lies two whole slots past the first.
uint64_t
ipc_layer_slot_offset(uint32_t slot_id)
{
	return offsetof(struct ipc_shared_memory, layer_slots) + (uint64_t)slot_id * sizeof(struct ipc_shm_layer_slot);
}

static struct ipc_shm_layer_slot *
current_slot(struct ipc_layer_writer *w)
{
	return &w->ism->layer_slots[w->slot_id];
}

void
ipc_layer_writer_begin(struct ipc_layer_writer *w, const kvb_layer_frame_data *data)
{
	memcpy(&current_slot(w)->data, data, sizeof(*data));
}

kvb_result
ipc_layer_writer_add(struct ipc_layer_writer *w, const uint32_t *ids, uint32_t id_count, const kvb_layer_data *data)
{
	if (w->layer_count >= IPC_SHARED_MAX_LAYERS) {
		U_LOG_E("Layer %u of this frame refused: one frame holds at most %u layers", w->layer_count + 1,
		        (unsigned)IPC_SHARED_MAX_LAYERS);
		return KVB_ERROR_ALLOCATION;
	}
	struct ipc_shm_layer_entry *e = &current_slot(w)->layers[w->layer_count];
	if (ids != NULL && id_count > sizeof(e->swapchain_ids) / sizeof(e->swapchain_ids[0])) {
		U_LOG_E("Layer refused: %u swapchains, an entry names at most 16", id_count);
		return KVB_ERROR_ALLOCATION;
	}
	e->device_id = 0;
	if (ids != NULL) {
		memcpy(e->swapchain_ids, ids, id_count * sizeof(uint32_t));
	}
	memcpy(&e->data, data, sizeof(*data));
	w->layer_count++;
	return KVB_SUCCESS;
}

void
ipc_layer_writer_seal(struct ipc_layer_writer *w)
{
	current_slot(w)->layer_count = w->layer_count;
}

kvb_result
ipc_layer_writer_finish(struct ipc_layer_writer *w, kvb_result commit, uint32_t next_slot_id)
{
	w->layer_count = 0;
	if (commit != KVB_SUCCESS) {
		return commit;
	}
	if (next_slot_id >= IPC_SHARED_LAYER_SLOTS) {
		U_LOG_E("The service named layer slot %u; there are %u: treating the commit as failed", next_slot_id,
		        (unsigned)IPC_SHARED_LAYER_SLOTS);
		return KVB_ERROR_IPC_FAILURE;
	}
	w->slot_id = next_slot_id;
	return KVB_SUCCESS;
}
