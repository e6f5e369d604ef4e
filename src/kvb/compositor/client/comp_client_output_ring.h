// The reader end of a ring the service fills for this process: where no
// texture or fence crosses processes, the service hands out a host-memory
// ring (its mapping and its event) instead of its shared output texture and
// fence. The reader takes the newest READY frame, copies it out, gives the
// slot back and notes the frame id as read, which tells the service how far
// behind its reader is. The frame id stands for the fence value.
#pragma once

#include "ipc_transport_ring.h"
#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct comp_client_output_ring
{
	bool open;
	struct ipc_ring_mapping mapping;
	struct ipc_ring ring;
	uint64_t last_read; // the newest frame id read
};

// Maps the handles and checks the ring's header. Takes the handles over on
// success only: false leaves both with the caller (a handle that is no ring,
// e.g. a shared texture's, is not touched).
bool
comp_client_output_ring_open(struct comp_client_output_ring *o, void *mapping, void *event);

void
comp_client_output_ring_close(struct comp_client_output_ring *o);

// The newest frame newer than the last one read: its slot is held for the
// caller (pixels rows of ring.stamp.row_pitch) until done. False when there
// is none (older READY frames are let go).
bool
comp_client_output_ring_take(struct comp_client_output_ring *o,
                             uint32_t *out_slot,
                             uint64_t *out_frame_id,
                             const uint8_t **out_pixels);

// Gives the slot back and notes its frame as read.
void
comp_client_output_ring_done(struct comp_client_output_ring *o, uint32_t slot, uint64_t frame_id);

// Waits at most timeout_ms for the service's next frame; true when it came.
bool
comp_client_output_ring_wait(struct comp_client_output_ring *o, uint32_t timeout_ms);

KVB_EXTERN_C_END
