// The reader end of a service-filled ring (comp_client_output_ring.h).
#include "comp_client_output_ring.h"

#include <windows.h>

#include <string.h>

bool
comp_client_output_ring_open(struct comp_client_output_ring *o, void *mapping, void *event)
{
	// Zeroed first, so every failing return leaves open false and last_read at 0.
	memset(o, 0, sizeof(*o));
	// NULL and INVALID_HANDLE_VALUE both count as no mapping.
	if (mapping == NULL || mapping == INVALID_HANDLE_VALUE) {
		return false;
	}
	// Mapped from a view of our own: on failure the caller's handles stay
	// the caller's.
	void *view = MapViewOfFile((HANDLE)mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
	// VirtualQuery reports the mapped region's size, which is rounded up to whole pages;
	// ipc_ring_attach checks the header against that size.
	MEMORY_BASIC_INFORMATION info;
	if (view == NULL || VirtualQuery(view, &info, sizeof(info)) == 0 ||
	    !ipc_ring_attach(&o->ring, view, (uint64_t)info.RegionSize)) {
		if (view != NULL) {
			UnmapViewOfFile(view);
		}
		// Zeroed again, so no ring state from a failed attach remains and neither handle is
		// stored.
		memset(o, 0, sizeof(*o));
		return false;
	}
	o->mapping.mapping = mapping;
	o->mapping.event = event == INVALID_HANDLE_VALUE ? NULL : event;
	o->mapping.view = view;
	o->mapping.size = (uint64_t)info.RegionSize;
	// last_read starts at the ring's consumed mark, so take lets go of any frame at or below it.
	o->last_read = ipc_ring_consumed(&o->ring);
	o->open = true;
	return true;
}

void
comp_client_output_ring_close(struct comp_client_output_ring *o)
{
	if (o->open) {
		ipc_ring_mapping_close(&o->mapping);
	}
	memset(o, 0, sizeof(*o));
}

bool
comp_client_output_ring_take(struct comp_client_output_ring *o,
                             uint32_t *out_slot,
                             uint64_t *out_frame_id,
                             const uint8_t **out_pixels)
{
	*out_slot = 0;
	*out_frame_id = 0;
	*out_pixels = NULL;
	if (!o->open) {
		return false;
	}
	uint32_t slot = 0;
	uint64_t id = 0;
	const uint8_t *px = NULL;
	if (ipc_ring_consumer_take(&o->ring, &slot, &id, &px) != IPC_RING_TAKEN) {
		return false;
	}
	// Example: with last_read at 7, a READY frame 7 is released at once and take answers false;
	// frame 8 would be handed out.
	if (id <= o->last_read) {
		// Seen already (the writer never reuses a frame id): let it go.
		ipc_ring_consumer_release(&o->ring, slot);
		return false;
	}
	*out_slot = slot;
	*out_frame_id = id;
	*out_pixels = px;
	return true;
}

void
comp_client_output_ring_done(struct comp_client_output_ring *o, uint32_t slot, uint64_t frame_id)
{
	if (!o->open) {
		return;
	}
	ipc_ring_consumer_release(&o->ring, slot);
	// last_read only ever grows: finishing an older frame id leaves it where it is.
	if (frame_id > o->last_read) {
		o->last_read = frame_id;
	}
	ipc_ring_note_consumed(&o->ring, frame_id);
}

bool
comp_client_output_ring_wait(struct comp_client_output_ring *o, uint32_t timeout_ms)
{
	// A ring without an event cannot be waited on, so the answer is false at once.
	return o->open && o->mapping.event != NULL &&
	       ipc_ring_wait(o->mapping.event, NULL, timeout_ms) == IPC_RING_WAIT_FRAME;
}
