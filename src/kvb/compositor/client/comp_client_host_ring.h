// The producer end of a host-memory swapchain, shared by the Vulkan, D3D12
// and OpenGL client compositors: the ring the service made for the
// swapchain (its mapping and event arrive as the native swapchain's first
// two image handles), a slot claimed per release, the frame stamped and
// marked READY, the event set. A copy that could not finish puts its slot
// back to FREE. Nothing here ever waits for the service.
#pragma once

#include "ipc_transport_ring.h"
#include "kvb_compiler.h"
#include "kvb_results.h"
#include "kvb_swapchain.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct comp_client_host_ring
{
	bool active;
	struct ipc_ring_mapping mapping;
	struct ipc_ring ring;
	uint32_t width;  // of one layer
	uint32_t height; // of one layer
	uint32_t layers;
	uint32_t bytes_per_pixel;
	uint64_t dropped;      // releases that found no slot
	bool drop_logged;
	int64_t last_warning_ns; // of the once-a-second copy warnings
};

enum comp_client_host_ring_open
{
	COMP_CLIENT_HOST_RING_OPENED = 0,
	COMP_CLIENT_HOST_RING_NONE = 1,    // the service made no ring (a format no ring carries, depth)
	COMP_CLIENT_HOST_RING_REFUSED = 2, // a ring that does not fit the swapchain, or cannot be mapped
};

// Takes the mapping and the event out of the native swapchain's image
// records (their handles are cleared) and checks the ring's stamp against
// the swapchain: width, layers x height rows, the DXGI format and a row
// pitch of at least a row.
enum comp_client_host_ring_open
comp_client_host_ring_open(struct comp_client_host_ring *h,
                           kvb_swapchain_native *native,
                           uint32_t width,
                           uint32_t height,
                           uint32_t layers,
                           uint32_t dxgi_format);

void
comp_client_host_ring_close(struct comp_client_host_ring *h);

// A slot to write into: its pixels, or NULL when none is free (the frame
// is dropped: counted, and said once).
uint8_t *
comp_client_host_ring_claim(struct comp_client_host_ring *h, uint32_t *out_slot);

// Stamps the slot with frame_id, marks it READY and sets the event; false
// when the service reclaimed the slot meanwhile.
bool
comp_client_host_ring_publish(struct comp_client_host_ring *h, uint32_t slot, uint64_t frame_id);

// Gives a claimed slot back as FREE (its copy did not finish).
void
comp_client_host_ring_abandon(struct comp_client_host_ring *h, uint32_t slot);

// Copies rows of row_bytes from src (src_pitch apart) into the slot's rows
// (the ring's pitch apart), at most the ring's row length each.
void
comp_client_host_ring_copy_rows(const struct comp_client_host_ring *h,
                                uint8_t *dst,
                                const uint8_t *src,
                                uint32_t src_pitch,
                                uint32_t rows);

// True at most once a second per ring (now_ns from the monotonic clock):
// whether a repeated warning may be logged now.
bool
comp_client_rate_limit(int64_t *last_ns, int64_t now_ns);

// One release's time for the service road's figures: the copy done at the
// release (the staging read-back and the rows into its slot; for a client
// that reads its images back at the commit, only the device copy it queues)
// and the native swapchain's release (a call to the service), in ns, at
// end_ns.
void
comp_client_host_ring_note_release(int64_t copy_ns, int64_t release_ns, int64_t end_ns);

// One read-back of a released image done later than its release (at the
// commit): the map of its staging copy, which waits for the device to finish
// the image's drawing and the copy, and the rows into the slot, in ns, at
// end_ns.
void
comp_client_host_ring_note_read(int64_t map_ns, int64_t rows_ns, int64_t end_ns);

KVB_EXTERN_C_END
