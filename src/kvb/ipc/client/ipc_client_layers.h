// The layer slots of the client's shared memory as the IPC native compositor
// writes them: the frame record and one entry per layer go straight into the
// slot the service named last, and the layer-sync reply names the next one.
// Kept apart from the pipe so that what lands in the mapping can be checked
// on its own.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct ipc_shared_memory;

// Swapchain ids a one-image layer carries after its own.
#define IPC_LAYER_NO_SWAPCHAIN 0xFFFFFFFFu

struct ipc_layer_writer
{
	struct ipc_shared_memory *ism;
	// The slot the next frame is written into: 0 at first, then each
	// successful commit's answer.
	uint32_t slot_id;
	// Entries written into the slot for the frame under way.
	uint32_t layer_count;
};

// Byte offset of slot s in the shared memory.
uint64_t
ipc_layer_slot_offset(uint32_t slot_id);

// Copies the frame record into the current slot; the layer count is left.
void
ipc_layer_writer_begin(struct ipc_layer_writer *w, const kvb_layer_frame_data *data);

// Writes the entry at the layer count (device 0, the layer data, the first
// id_count swapchain ids unless ids is NULL, which leaves the slot's ids as
// they stand) and counts it. A frame's 129th layer, or more than 16 ids, is
// refused with KVB_ERROR_ALLOCATION and nothing is written.
kvb_result
ipc_layer_writer_add(struct ipc_layer_writer *w, const uint32_t *ids, uint32_t id_count, const kvb_layer_data *data);

// Stores the layer count into the current slot, before the commit is sent.
void
ipc_layer_writer_seal(struct ipc_layer_writer *w);

// After the commit: on success the answered slot becomes current, unless it
// lies outside the 128 slots, which turns the commit into
// KVB_ERROR_IPC_FAILURE and keeps the slot. The layer count goes back to 0
// either way. Returns the commit's result.
kvb_result
ipc_layer_writer_finish(struct ipc_layer_writer *w, kvb_result commit, uint32_t next_slot_id);

KVB_EXTERN_C_END
