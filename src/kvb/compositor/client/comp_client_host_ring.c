// The producer end of a host-memory swapchain (comp_client_host_ring.h).
#include "comp_client_host_ring.h"

#include "ipc_road_stats.h"
#include "u_logging.h"

#include <windows.h>

#include <string.h>

// Nanoseconds in one second: the least spacing comp_client_rate_limit allows between two true
// answers.
#define ONE_SECOND_NS 1000000000LL

enum comp_client_host_ring_open
comp_client_host_ring_open(struct comp_client_host_ring *h,
                           kvb_swapchain_native *native,
                           uint32_t width,
                           uint32_t height,
                           uint32_t layers,
                           uint32_t dxgi_format)
{
	// h is zeroed first, so every early return leaves an inactive ring with zero counters, and
	// closing it then does nothing.
	memset(h, 0, sizeof(*h));
	void *mapping = native->images[0].handle;
	// The event exists only when the native swapchain reports a second image record; with a single
	// record the ring works without one.
	void *event = native->base.image_count > 1 ? native->images[1].handle : NULL;
	if (mapping == NULL) {
		return COMP_CLIENT_HOST_RING_NONE;
	}
	// Both handles are cleared from the native swapchain's records before the mapping is opened,
	// so those records no longer hold them whatever the open returns.
	native->images[0].handle = NULL;
	if (event != NULL) {
		native->images[1].handle = NULL;
	}
	if (ipc_ring_mapping_open(&h->mapping, mapping, event) != KVB_SUCCESS) {
		U_LOG_E("Host-memory ring: the swapchain's mapping cannot be mapped");
		return COMP_CLIENT_HOST_RING_REFUSED;
	}
	// Set before attaching so that comp_client_host_ring_close, called on the failures below,
	// unmaps the view.
	h->active = true;
	if (!ipc_ring_attach(&h->ring, h->mapping.view, h->mapping.size)) {
		comp_client_host_ring_close(h);
		return COMP_CLIENT_HOST_RING_REFUSED;
	}
	const uint32_t bpp = ipc_ring_bytes_per_pixel(h->ring.stamp.format);
	const struct ipc_ring_stamp *s = &h->ring.stamp;
	// A bytes-per-pixel of 0 means the ring's format has no known size and is refused. Example: a
	// 1024x512 swapchain of 2 layers needs a stamp 1024 wide and 1024 rows high, and at 4 bytes a
	// pixel a row pitch of at least 4096.
	if (bpp == 0 || s->width != width || s->height != height * layers || s->format != dxgi_format ||
	    s->row_pitch < width * bpp) {
		U_LOG_E("Host-memory ring: the service's ring (%ux%u format %u pitch %u) does not fit the swapchain "
		        "(%ux%u x%u format %u)",
		        s->width, s->height, s->format, s->row_pitch, width, height, layers, dxgi_format);
		comp_client_host_ring_close(h);
		return COMP_CLIENT_HOST_RING_REFUSED;
	}
	h->width = width;
	h->height = height;
	h->layers = layers;
	h->bytes_per_pixel = bpp;
	return COMP_CLIENT_HOST_RING_OPENED;
}

void
comp_client_host_ring_close(struct comp_client_host_ring *h)
{
	// Only an active ring holds a mapping to close, so a second close, or a close after a failed
	// open, does nothing.
	if (h->active) {
		ipc_ring_mapping_close(&h->mapping);
	}
	h->active = false;
}

uint8_t *
comp_client_host_ring_claim(struct comp_client_host_ring *h, uint32_t *out_slot)
{
	// An inactive ring yields NULL without counting; only an active ring that has no free slot
	// counts a drop.
	uint8_t *dst = h->active ? ipc_ring_producer_claim(&h->ring, out_slot) : NULL;
	if (dst == NULL && h->active) {
		h->dropped++;
		// drop_logged is cleared only by the next open's memset, so the warning appears once per
		// opened ring however many frames are dropped.
		if (!h->drop_logged) {
			h->drop_logged = true;
			U_LOG_W("Host-memory ring: every slot busy, frame dropped (logged once)");
		}
	}
	return dst;
}

bool
comp_client_host_ring_publish(struct comp_client_host_ring *h, uint32_t slot, uint64_t frame_id)
{
	// When the ring refuses the publish, the event is not set and the service is not woken for
	// this slot.
	if (!ipc_ring_producer_publish(&h->ring, slot, frame_id)) {
		return false;
	}
	// With no event (a single-image native swapchain), the service learns of the frame only when
	// it next reads the ring.
	if (h->mapping.event != NULL) {
		SetEvent((HANDLE)h->mapping.event);
	}
	return true;
}

void
comp_client_host_ring_abandon(struct comp_client_host_ring *h, uint32_t slot)
{
	// Slots outside the ring and inactive rings are ignored.
	if (!h->active || slot >= IPC_RING_SLOT_COUNT) {
		return;
	}
	struct ipc_ring_header *hdr = (struct ipc_ring_header *)h->ring.base;
	// The compare-exchange moves the slot to FREE only if it is still WRITING, so a slot whose
	// state changed in the meantime is left alone.
	InterlockedCompareExchange((volatile LONG *)&hdr->slots[slot].state, IPC_RING_FREE, IPC_RING_WRITING);
}

void
comp_client_host_ring_copy_rows(const struct comp_client_host_ring *h,
                                uint8_t *dst,
                                const uint8_t *src,
                                uint32_t src_pitch,
                                uint32_t rows)
{
	const uint32_t pitch = h->ring.stamp.row_pitch;
	const uint32_t row_bytes = h->width * h->bytes_per_pixel;
	// Fast path: both pitches equal the packed row length, so the whole block goes in one memcpy
	// of pitch x rows bytes.
	if (src_pitch == pitch && row_bytes == pitch) {
		memcpy(dst, src, (size_t)pitch * rows);
		return;
	}
	// Otherwise each row copies the shorter of the source pitch and the packed row. Example: width
	// 100 at 4 bytes gives 400; with a ring pitch of 512 and a source pitch of 416, each row
	// copies 400 bytes, landing 512 bytes apart.
	const uint32_t n = src_pitch < row_bytes ? src_pitch : row_bytes;
	for (uint32_t y = 0; y < rows; y++) {
		memcpy(dst + (size_t)y * pitch, src + (size_t)y * src_pitch, n);
	}
}

bool
comp_client_rate_limit(int64_t *last_ns, int64_t now_ns)
{
	// A zero last_ns means nothing was logged yet, so the first call always answers true. Example:
	// last 5.0 s, now 5.5 s gives false; now 6.0 s gives true and stores 6.0 s.
	if (*last_ns != 0 && now_ns - *last_ns < ONE_SECOND_NS) {
		return false;
	}
	*last_ns = now_ns;
	return true;
}

// Process-wide figures for client releases, with two named phases: the copy and the native
// release.
static struct ipc_road_stats g_release_road = {"client_release", {"copy", "native_release", NULL, NULL, NULL},
                                               0, {0}, 0};

void
comp_client_host_ring_note_release(int64_t copy_ns, int64_t release_ns, int64_t end_ns)
{
	const int64_t phases[2] = {copy_ns, release_ns};
	ipc_road_stats_add(&g_release_road, phases, end_ns);
}

// Process-wide figures for reads deferred to the commit, with two phases: the staging map and the
// row copy.
static struct ipc_road_stats g_read_road = {"client_deferred_read", {"map", "rows", NULL, NULL, NULL}, 0, {0}, 0};

void
comp_client_host_ring_note_read(int64_t map_ns, int64_t rows_ns, int64_t end_ns)
{
	const int64_t phases[2] = {map_ns, rows_ns};
	ipc_road_stats_add(&g_read_road, phases, end_ns);
}
