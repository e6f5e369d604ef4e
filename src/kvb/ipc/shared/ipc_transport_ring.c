// The host-memory ring (ipc_transport_ring.h).
#include "ipc_transport_ring.h"

#include "ipc_transport.h"
#include "ipc_view.h"

#include "u_logging.h"

#include <windows.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

// Caps one slot's pixel bytes at 1 GiB, so three slots plus the header page stay far from 64-bit
// overflow.
#define RING_MAX_SLOT_BYTES (1ull << 30)

// The consumed word at offset 256 must lie after the 184-byte header and end inside the first 64
// KiB page, which no slot uses.
_Static_assert(IPC_RING_CONSUMED_OFFSET >= sizeof(struct ipc_ring_header) &&
                   IPC_RING_CONSUMED_OFFSET + 8 <= IPC_RING_ALIGN,
               "the consumed word lies in the header page, after the header");

static uint64_t
align_up(uint64_t v, uint64_t a)
{
	// Rounds up to a multiple of a. For example, align_up(100000, 65536) = 165535 / 65536 * 65536
	// = 131072.
	return (v + a - 1) / a * a;
}

// True only when the slot was in from and is now in to. A slot in any other state is left
// unchanged.
static bool
cas_state(struct ipc_ring *r, uint32_t slot, enum ipc_ring_state from, enum ipc_ring_state to)
{
	struct ipc_ring_header *h = (struct ipc_ring_header *)r->base;
	return InterlockedCompareExchange((volatile LONG *)&h->slots[slot].state, (LONG)to, (LONG)from) == (LONG)from;
}

static enum ipc_ring_state
read_state(const struct ipc_ring *r, uint32_t slot)
{
	struct ipc_ring_header *h = (struct ipc_ring_header *)r->base;
	// An interlocked read: a full barrier, so the frame id and pixels read
	// after it are the ones written before the state changed.
	return (enum ipc_ring_state)InterlockedCompareExchange((volatile LONG *)&h->slots[slot].state, -1, -1);
}

// Frees a READY slot only if the producer has not claimed it again since
// seq was read: the state and the claim count are one 64-bit word, so a
// slot taken back and republished with a newer frame is left alone.
static bool
free_if_unclaimed(struct ipc_ring *r, uint32_t slot, uint32_t seq)
{
	struct ipc_ring_header *h = (struct ipc_ring_header *)r->base;
	volatile LONG64 *word = (volatile LONG64 *)&h->slots[slot].state;
	// The 32-bit state and the write_seq after it form one little-endian 64-bit word: state in the
	// low half, seq in the high half. For example, seq 5 READY is 0x0000000500000002.
	const LONG64 ready = (LONG64)(((uint64_t)seq << 32) | (uint32_t)IPC_RING_READY);
	const LONG64 freed = (LONG64)(((uint64_t)seq << 32) | (uint32_t)IPC_RING_FREE);
	return InterlockedCompareExchange64(word, freed, ready) == ready;
}

static bool
stamps_equal(const struct ipc_ring_stamp *a, const struct ipc_ring_stamp *b)
{
	return a->width == b->width && a->height == b->height && a->format == b->format &&
	       a->row_pitch == b->row_pitch;
}

uint32_t
ipc_ring_bytes_per_pixel(uint32_t dxgi_format)
{
	switch (dxgi_format) {
	case 28: // R8G8B8A8_UNORM
	case 29: // R8G8B8A8_UNORM_SRGB
	case 87: // B8G8R8A8_UNORM
	case 91: // B8G8R8A8_UNORM_SRGB
	case 24: // R10G10B10A2_UNORM
		return 4;
	case 10: // R16G16B16A16_FLOAT
		return 8;
	default: return 0;
	}
}

static uint64_t
slot_size_for(const struct ipc_ring_stamp *s)
{
	const uint32_t bpp = ipc_ring_bytes_per_pixel(s->format);
	// For 1920 pixels of format 28 (4 bytes each), row_pitch must be at least 7680. The 64-bit
	// casts keep width * bpp from wrapping.
	if (bpp == 0 || s->width == 0 || s->height == 0 || (uint64_t)s->row_pitch < (uint64_t)s->width * bpp) {
		return 0;
	}
	// For example, 7680 * 1080 = 8,294,400 bytes, aligned up to 8,323,072 (127 pages of 64 KiB).
	const uint64_t bytes = (uint64_t)s->row_pitch * s->height;
	if (bytes > RING_MAX_SLOT_BYTES) {
		return 0;
	}
	return align_up(bytes, IPC_RING_ALIGN);
}

uint64_t
ipc_ring_mapping_size(const struct ipc_ring_stamp *stamp)
{
	const uint64_t slot = slot_size_for(stamp);
	// One header page plus three slots. For the 1920x1080 example this is 65536 + 3 * 8,323,072 =
	// 25,034,752 bytes.
	return slot == 0 ? 0 : IPC_RING_ALIGN + IPC_RING_SLOT_COUNT * slot;
}

bool
ipc_ring_init(struct ipc_ring *r, void *base, uint64_t size, const struct ipc_ring_stamp *stamp)
{
	// Zeroed first so a failed init leaves base NULL.
	memset(r, 0, sizeof(*r));
	const uint64_t need = ipc_ring_mapping_size(stamp);
	// A mapping larger than needed is accepted, and its whole size is written as mapping_size.
	// attach later requires that to equal the real mapping size.
	if (base == NULL || need == 0 || size < need) {
		U_LOG_E("ipc_ring_init: %llu bytes cannot hold a %ux%u format %u ring (%llu needed)",
		        (unsigned long long)size, stamp->width, stamp->height, stamp->format, (unsigned long long)need);
		return false;
	}
	r->base = (uint8_t *)base;
	r->size = size;
	r->stamp = *stamp;
	r->slot_size = slot_size_for(stamp);

	struct ipc_ring_header *h = (struct ipc_ring_header *)base;
	memset(h, 0, sizeof(*h));
	// The consumed word lies outside the header struct, so it is reset separately.
	memset(r->base + IPC_RING_CONSUMED_OFFSET, 0, sizeof(uint64_t));
	h->magic = IPC_RING_MAGIC;
	h->version = IPC_RING_VERSION;
	h->header_size = sizeof(*h);
	h->slot_count = IPC_RING_SLOT_COUNT;
	h->mapping_size = size;
	h->stamp = *stamp;
	for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
		r->slot_offset[i] = IPC_RING_ALIGN + i * r->slot_size;
		h->slots[i].offset = r->slot_offset[i];
		h->slots[i].size = r->slot_size;
		h->slots[i].state = IPC_RING_FREE;
	}
	// A full barrier, so every header store above is done before the caller goes on.
	MemoryBarrier();
	return true;
}

// Checks a header against a layout the reader derived itself from the
// header's stamp and the mapping's real size.
static const char *
check_header(const struct ipc_ring_header *h, uint64_t size, const struct ipc_ring_stamp *stamp, uint64_t slot_size)
{
	if (h->magic != IPC_RING_MAGIC || h->version != IPC_RING_VERSION) {
		return "not a ring of this version";
	}
	// Every field is compared with this end's own layout, not trusted, since the other process can
	// write the header.
	if (h->header_size != sizeof(*h)) {
		return "header size";
	}
	if (h->slot_count != IPC_RING_SLOT_COUNT) {
		return "slot count";
	}
	if (h->mapping_size != size) {
		return "mapping size";
	}
	if (!stamps_equal(&h->stamp, stamp)) {
		return "ring stamp";
	}
	for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
		const uint64_t off = h->slots[i].offset;
		// off > size is tested first, so size - off cannot wrap.
		if (off != IPC_RING_ALIGN + i * slot_size || h->slots[i].size != slot_size || off > size ||
		    slot_size > size - off) {
			return "slot offset or size";
		}
	}
	return NULL;
}

bool
ipc_ring_attach(struct ipc_ring *r, void *base, uint64_t size)
{
	memset(r, 0, sizeof(*r));
	// At least the header page must be there before the header is read.
	if (base == NULL || size < IPC_RING_ALIGN) {
		U_LOG_E("ipc_ring_attach: a mapping of %llu bytes holds no ring", (unsigned long long)size);
		return false;
	}
	const struct ipc_ring_header *h = (const struct ipc_ring_header *)base;
	// The stamp is copied out of shared memory once. The slot size is derived from, checked
	// against and kept as this same copy, even if the other process rewrites the header meanwhile.
	struct ipc_ring_stamp stamp = h->stamp;
	const uint64_t slot = slot_size_for(&stamp);
	const char *problem = slot == 0 ? "ring stamp" : check_header(h, size, &stamp, slot);
	if (problem != NULL) {
		U_LOG_E("ipc_ring_attach: refused: %s", problem);
		return false;
	}
	r->base = (uint8_t *)base;
	r->size = size;
	r->stamp = stamp;
	r->slot_size = slot;
	for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
		r->slot_offset[i] = IPC_RING_ALIGN + i * slot;
	}
	return true;
}

const char *
ipc_ring_header_problem(const struct ipc_ring *r)
{
	// Compares the shared header with this end's private copy. take_newest calls it before every
	// take.
	return check_header((const struct ipc_ring_header *)r->base, r->size, &r->stamp, r->slot_size);
}

uint8_t *
ipc_ring_producer_claim(struct ipc_ring *r, uint32_t *out_slot)
{
	struct ipc_ring_header *h = (struct ipc_ring_header *)r->base;
	int32_t chosen = -1;
	// First choice: the lowest-numbered FREE slot.
	for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT && chosen < 0; i++) {
		if (cas_state(r, i, IPC_RING_FREE, IPC_RING_WRITING)) {
			chosen = (int32_t)i;
		}
	}
	// No FREE slot: take back the oldest frame the consumer has not started
	// reading. Retried because the consumer may take one meanwhile.
	for (int attempt = 0; attempt < 4 && chosen < 0; attempt++) {
		int32_t oldest = -1;
		for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
			// The oldest frame is chosen by frame_id, not by slot index.
			if (read_state(r, i) == IPC_RING_READY &&
			    (oldest < 0 || h->slots[i].frame_id < h->slots[oldest].frame_id)) {
				oldest = (int32_t)i;
			}
		}
		if (oldest < 0) {
			break;
		}
		// This fails when the consumer moved the slot to READING after the scan. After four lost
		// races the claim returns NULL.
		if (cas_state(r, (uint32_t)oldest, IPC_RING_READY, IPC_RING_WRITING)) {
			chosen = oldest;
		}
	}
	if (chosen < 0) {
		return NULL;
	}
	// A new claim count makes any consumer free that used the old count fail, and it restarts the
	// stall timer in reclaim.
	h->slots[chosen].write_seq++;
	*out_slot = (uint32_t)chosen;
	return r->base + r->slot_offset[chosen];
}

bool
ipc_ring_producer_publish(struct ipc_ring *r, uint32_t slot, uint64_t frame_id)
{
	if (slot >= IPC_RING_SLOT_COUNT) {
		return false;
	}
	struct ipc_ring_header *h = (struct ipc_ring_header *)r->base;
	// Frame id and stamp are written before the interlocked move to READY, which is a full
	// barrier, so a consumer that reads READY sees them.
	h->slots[slot].frame_id = frame_id;
	h->slots[slot].stamp = r->stamp;
	// Fails when reclaim freed the WRITING slot meanwhile. The frame is then dropped.
	return cas_state(r, slot, IPC_RING_WRITING, IPC_RING_READY);
}

static enum ipc_ring_take
take_newest(struct ipc_ring *r, uint32_t *out_slot, uint64_t *out_frame_id, const uint8_t **out_pixels)
{
	const char *problem = ipc_ring_header_problem(r);
	if (problem != NULL) {
		// The refusal is logged once per ring, but refused on every take.
		if (!r->refused_logged) {
			r->refused_logged = true;
			U_LOG_E("ipc_ring_consumer_take: the producer damaged the ring header (%s); its frames are refused",
			        problem);
		}
		return IPC_RING_REFUSED;
	}
	struct ipc_ring_header *h = (struct ipc_ring_header *)r->base;
	// At most four rounds, each lost only when the producer took the chosen slot back between the
	// scan and the compare-exchange.
	for (int attempt = 0; attempt < 4; attempt++) {
		int32_t newest = -1;
		uint64_t newest_id = 0;
		for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
			if (read_state(r, i) == IPC_RING_READY && (newest < 0 || h->slots[i].frame_id > newest_id)) {
				newest = (int32_t)i;
				newest_id = h->slots[i].frame_id;
			}
		}
		if (newest < 0) {
			return IPC_RING_EMPTY;
		}
		if (!cas_state(r, (uint32_t)newest, IPC_RING_READY, IPC_RING_READING)) {
			continue; // the producer took it back: look again
		}
		// Ours now: read what the producer wrote before READY.
		const uint64_t id = h->slots[newest].frame_id;
		const struct ipc_ring_stamp stamp = h->slots[newest].stamp;
		for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
			// The seq is read before the state check. A producer claim after this read changes the
			// seq, so free_if_unclaimed below fails and leaves the new frame alone.
			const uint32_t seq = *(volatile uint32_t *)&h->slots[i].write_seq;
			if ((int32_t)i != newest && read_state(r, i) == IPC_RING_READY && h->slots[i].frame_id < id) {
				if (r->test_before_free_older != NULL) {
					r->test_before_free_older(r->test_user, i);
				}
				// The result is ignored: a failed free only means the producer reclaimed the slot.
				free_if_unclaimed(r, i, seq);
			}
		}
		// Checked against this end's stamp, not the shared header's. A mismatched slot is returned
		// to FREE so the producer can reuse it.
		if (!stamps_equal(&stamp, &r->stamp)) {
			U_LOG_W("ipc_ring_consumer_take: frame %llu refused: stamped %ux%u format %u pitch %u, the ring is "
			        "%ux%u format %u pitch %u",
			        (unsigned long long)id, stamp.width, stamp.height, stamp.format, stamp.row_pitch,
			        r->stamp.width, r->stamp.height, r->stamp.format, r->stamp.row_pitch);
			cas_state(r, (uint32_t)newest, IPC_RING_READING, IPC_RING_FREE);
			return IPC_RING_REFUSED;
		}
		*out_slot = (uint32_t)newest;
		*out_frame_id = id;
		*out_pixels = r->base + r->slot_offset[newest];
		return IPC_RING_TAKEN;
	}
	// All four rounds were lost to the producer, so nothing is taken this call.
	return IPC_RING_EMPTY;
}

// Carries the arguments and results through ipc_view_guarded, which passes a single pointer.
struct take_call
{
	struct ipc_ring *r;
	uint32_t slot;
	uint64_t frame_id;
	const uint8_t *pixels;
	enum ipc_ring_take result;
};

static void
take_guarded(void *user)
{
	struct take_call *t = (struct take_call *)user;
	t->result = take_newest(t->r, &t->slot, &t->frame_id, &t->pixels);
}

enum ipc_ring_take
ipc_ring_consumer_take(struct ipc_ring *r, uint32_t *out_slot, uint64_t *out_frame_id, const uint8_t **out_pixels)
{
	*out_slot = 0;
	*out_frame_id = 0;
	*out_pixels = NULL;
	// The producer's mapping: a page that vanishes under the header must
	// end this take, not the consumer.
	struct take_call t = {r, 0, 0, NULL, IPC_RING_EMPTY};
	// Once a fault has happened, the mapping is never read again.
	if (r->faulted) {
		return IPC_RING_FAULTED;
	}
	// The guard covers the whole mapping. On a fault, control returns here with false, and the
	// outputs stay zeroed.
	if (!ipc_view_guarded(r->base, r->size, take_guarded, &t)) {
		r->faulted = true;
		U_LOG_E("ipc_ring_consumer_take: a page of the producer's mapping faulted; its frames are refused");
		return IPC_RING_FAULTED;
	}
	*out_slot = t.slot;
	*out_frame_id = t.frame_id;
	*out_pixels = t.pixels;
	return t.result;
}

void
ipc_ring_consumer_release(struct ipc_ring *r, uint32_t slot)
{
	// Only READING becomes FREE. An out-of-range slot, or one already freed, is left alone.
	if (slot < IPC_RING_SLOT_COUNT) {
		cas_state(r, slot, IPC_RING_READING, IPC_RING_FREE);
	}
}

uint32_t
ipc_ring_consumer_reclaim(struct ipc_ring *r, bool producer_gone, int64_t now_ns, int64_t stall_ns)
{
	struct ipc_ring_header *h = (struct ipc_ring_header *)r->base;
	uint32_t freed = 0;
	for (uint32_t i = 0; i < IPC_RING_SLOT_COUNT; i++) {
		const enum ipc_ring_state s = read_state(r, i);
		if (producer_gone) {
			// With the producer gone, WRITING and READY slots are freed. READING is left for the
			// consumer's own release.
			if ((s == IPC_RING_WRITING || s == IPC_RING_READY) && cas_state(r, i, s, IPC_RING_FREE)) {
				freed++;
			}
			continue;
		}
		// Only WRITING slots are timed. Any other state clears the timer.
		if (s != IPC_RING_WRITING) {
			r->stall_since_ns[i] = 0;
			continue;
		}
		const uint32_t seq = h->slots[i].write_seq;
		// A first sighting or a new claim only starts the timer, so freeing takes at least two
		// calls. For example, seq 7 seen at 0 ms and again at 600 ms with stall_ns of 500 ms is
		// freed, and the producer's publish then fails. A stall_since_ns of 0 means no timer.
		if (r->stall_since_ns[i] == 0 || r->stall_seq[i] != seq) {
			r->stall_seq[i] = seq;
			r->stall_since_ns[i] = now_ns;
			continue;
		}
		if (now_ns - r->stall_since_ns[i] >= stall_ns && cas_state(r, i, IPC_RING_WRITING, IPC_RING_FREE)) {
			U_LOG_W("ipc_ring_consumer_reclaim: slot %u was being written for %lld ms; taken back", i,
			        (long long)((now_ns - r->stall_since_ns[i]) / 1000000));
			r->stall_since_ns[i] = 0;
			freed++;
		}
	}
	return freed;
}

static volatile LONG64 *
consumed_word(const struct ipc_ring *r)
{
	return (volatile LONG64 *)(r->base + IPC_RING_CONSUMED_OFFSET);
}

void
ipc_ring_note_consumed(struct ipc_ring *r, uint64_t frame_id)
{
	// A null ring, or one that was never set up, is ignored.
	if (r == NULL || r->base == NULL) {
		return;
	}
	volatile LONG64 *word = consumed_word(r);
	LONG64 seen = InterlockedCompareExchange64(word, 0, 0);
	// The value only rises. For example, with 10 seen, 12 is stored and 9 changes nothing. If
	// another writer stores 15 first, the exchange fails, seen becomes 15, and the loop ends.
	while ((uint64_t)seen < frame_id) {
		const LONG64 was = InterlockedCompareExchange64(word, (LONG64)frame_id, seen);
		if (was == seen) {
			break;
		}
		seen = was;
	}
}

uint64_t
ipc_ring_consumed(const struct ipc_ring *r)
{
	if (r == NULL || r->base == NULL) {
		return 0;
	}
	// An interlocked read. It is 0 until the first note, since init zeroes the word.
	return (uint64_t)InterlockedCompareExchange64(consumed_word(r), 0, 0);
}

enum ipc_ring_wait_result
ipc_ring_wait(void *event, void *producer_process, uint32_t timeout_ms)
{
	HANDLE handles[2];
	DWORD count = 0;
	// MAXDWORD never equals an index, so without a process handle every wake counts as a frame.
	DWORD process_index = MAXDWORD;
	if (event != NULL) {
		handles[count++] = (HANDLE)event;
	}
	if (producer_process != NULL) {
		process_index = count;
		handles[count++] = (HANDLE)producer_process;
	}
	if (count == 0) {
		return IPC_RING_WAIT_FAILED;
	}
	// Without wait-all, the lowest signaled index is returned, so with both signaled a frame wins
	// over the producer's exit.
	const DWORD r = WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
	if (r == WAIT_TIMEOUT) {
		return IPC_RING_WAIT_TIMEOUT;
	}
	if (r < WAIT_OBJECT_0 + count) {
		return r - WAIT_OBJECT_0 == process_index ? IPC_RING_WAIT_PRODUCER_GONE : IPC_RING_WAIT_FRAME;
	}
	// Covers WAIT_FAILED and abandoned-wait results.
	return IPC_RING_WAIT_FAILED;
}

kvb_result
ipc_ring_mapping_create_named(struct ipc_ring_mapping *m, uint64_t size, const wchar_t *name)
{
	memset(m, 0, sizeof(*m));
	// The name must fit in the 96-character field, including its terminator.
	if (size == 0 || name == NULL || wcslen(name) >= sizeof(m->name) / sizeof(m->name[0])) {
		return KVB_ERROR_ALLOCATION;
	}
	struct ipc_transport_security sec;
	if (!ipc_transport_security_make(&sec)) {
		return KVB_ERROR_ALLOCATION;
	}
	kvb_result ret = KVB_ERROR_ALLOCATION;
	HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, (SECURITY_ATTRIBUTES *)sec.attributes, PAGE_READWRITE,
	                                    (DWORD)(size >> 32), (DWORD)size, name);
	// Read at once, since ERROR_ALREADY_EXISTS is reported even when the call returns a handle.
	const DWORD err = GetLastError();
	if (mapping == NULL) {
		U_LOG_E("ipc_ring_mapping_create: CreateFileMapping of %llu bytes failed: %lu", (unsigned long long)size,
		        err);
		goto out;
	}
	if (err == ERROR_ALREADY_EXISTS) {
		// Someone else made this name first: their object, not ours.
		U_LOG_E("ipc_ring_mapping_create: '%ls' already exists; refused", name);
		CloseHandle(mapping);
		goto out;
	}
	m->mapping = mapping;
	// Auto-reset, initially unsignaled, unnamed, with the same security as the mapping.
	m->event = CreateEventW((SECURITY_ATTRIBUTES *)sec.attributes, FALSE, FALSE, NULL);
	m->view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, (SIZE_T)size);
	if (m->event == NULL || m->view == NULL) {
		U_LOG_E("ipc_ring_mapping_create: event or view failed: %lu", GetLastError());
		// Closes whatever was made, including the mapping handle already stored in m.
		ipc_ring_mapping_close(m);
		goto out;
	}
	m->size = size;
	wcscpy(m->name, name);
	ret = KVB_SUCCESS;
out:
	// The security description is freed on every path.
	ipc_transport_security_free(&sec);
	return ret;
}

kvb_result
ipc_ring_mapping_create(struct ipc_ring_mapping *m, uint64_t size)
{
	static volatile LONG counter = 0;
	LARGE_INTEGER qpc;
	QueryPerformanceCounter(&qpc);
	wchar_t name[96];
	// Process id, a per-process counter and the performance counter make each name differ between
	// calls and between processes.
	swprintf(name, sizeof(name) / sizeof(name[0]), L"Local\\Halvorn.Ring.%lu.%ld.%llx", GetCurrentProcessId(),
	         InterlockedIncrement(&counter), (unsigned long long)qpc.QuadPart);
	return ipc_ring_mapping_create_named(m, size, name);
}

kvb_result
ipc_ring_mapping_open(struct ipc_ring_mapping *m, void *mapping, void *event)
{
	// The handles are stored before any check, so every failure path below closes them: ownership
	// passes even on failure.
	memset(m, 0, sizeof(*m));
	m->mapping = mapping;
	m->event = event;
	if (mapping == NULL) {
		ipc_ring_mapping_close(m);
		return KVB_ERROR_ALLOCATION;
	}
	// Only a page-file section is mapped; a file- or image-backed one is refused.
	if (!ipc_section_is_pagefile_backed(mapping)) {
		U_LOG_E("ipc_ring_mapping_open: the section is not backed by the page file; refused");
		ipc_ring_mapping_close(m);
		return KVB_ERROR_ALLOCATION;
	}
	m->view = MapViewOfFile((HANDLE)mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
	if (m->view == NULL) {
		U_LOG_E("ipc_ring_mapping_open: MapViewOfFile failed: %lu", GetLastError());
		ipc_ring_mapping_close(m);
		return KVB_ERROR_ALLOCATION;
	}
	// The size comes from the view's own committed region, not from the other process.
	// ipc_ring_attach then checks the header against it.
	m->size = ipc_view_backed_size(m->view);
	if (m->size == 0) {
		U_LOG_E("ipc_ring_mapping_open: the section has no backed pages at its start");
		ipc_ring_mapping_close(m);
		return KVB_ERROR_ALLOCATION;
	}
	return KVB_SUCCESS;
}

void
ipc_ring_mapping_close(struct ipc_ring_mapping *m)
{
	if (m->view != NULL) {
		UnmapViewOfFile(m->view);
	}
	if (m->event != NULL) {
		CloseHandle((HANDLE)m->event);
	}
	if (m->mapping != NULL) {
		CloseHandle((HANDLE)m->mapping);
	}
	// Zeroed, so a second close does nothing.
	memset(m, 0, sizeof(*m));
}
