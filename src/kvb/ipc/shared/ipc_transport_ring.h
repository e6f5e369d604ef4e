// The host-memory transport: one file mapping per swapchain holding a header
// and a ring of three slots, each 64 KiB aligned. A slot's state word goes
// FREE -> WRITING -> READY -> READING -> FREE and changes only by interlocked
// compare-exchange, so the application (producer) and the service (consumer)
// never touch the same slot's pixels at once. The producer never blocks: with
// no FREE slot it takes back its own oldest READY one. The consumer takes the
// newest READY slot and frees the older ones. The header lives in memory the
// application can write: the consumer keeps its own copy of the layout and
// checks the shared one before each use.
#pragma once

#include "kvb_compiler.h"
#include "kvb_layout.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

KVB_EXTERN_C_BEGIN

#define IPC_RING_SLOT_COUNT 3u
#define IPC_RING_ALIGN 65536u
#define IPC_RING_MAGIC 0x474E4952u // "RING"
#define IPC_RING_VERSION 1u

enum ipc_ring_state
{
	IPC_RING_FREE = 0,
	IPC_RING_WRITING = 1,
	IPC_RING_READY = 2,
	IPC_RING_READING = 3,
};

// What a slot's pixels are: rows of row_pitch bytes, DXGI format numbers.
struct ipc_ring_stamp
{
	uint32_t width;
	uint32_t height;
	uint32_t format;
	uint32_t row_pitch;
};

struct ipc_ring_slot_header
{
	volatile int32_t state; // enum ipc_ring_state, interlocked only
	uint32_t write_seq;     // the producer counts its claims of this slot
	uint64_t frame_id;      // written by the producer before READY
	struct ipc_ring_stamp stamp;
	uint64_t offset; // from the start of the mapping
	uint64_t size;
};

struct ipc_ring_header
{
	uint32_t magic;
	uint32_t version;
	uint32_t header_size;
	uint32_t slot_count;
	uint64_t mapping_size;
	struct ipc_ring_stamp stamp;
	struct ipc_ring_slot_header slots[IPC_RING_SLOT_COUNT];
};
KVB_CHECK_SIZE(struct ipc_ring_slot_header, 48);
KVB_CHECK_SIZE(struct ipc_ring_header, 184);

// One end's view of a ring: the mapping and its own copy of the layout.
struct ipc_ring
{
	uint8_t *base;
	uint64_t size;
	struct ipc_ring_stamp stamp;
	uint64_t slot_size;
	uint64_t slot_offset[IPC_RING_SLOT_COUNT];

	// Consumer bookkeeping, private to the service.
	uint32_t stall_seq[IPC_RING_SLOT_COUNT];
	int64_t stall_since_ns[IPC_RING_SLOT_COUNT];
	bool refused_logged;
	// A page of the mapping faulted once: the ring is not read again.
	bool faulted;
	// Test hook: called by the consumer's take between its look at an older
	// READY slot and freeing it, the moment a producer may take the slot
	// back and publish a newer frame in it. Null outside tests.
	void (*test_before_free_older)(void *user, uint32_t slot);
	void *test_user;
};

// Bytes per pixel of the formats the ring carries (DXGI numbers); 0 for
// anything else.
uint32_t
ipc_ring_bytes_per_pixel(uint32_t dxgi_format);

// The mapping size a stamp needs (header page, then three aligned slots); 0
// when the stamp is unusable (zero size, a pitch shorter than a row, an
// unknown format, or more than 1 GiB).
uint64_t
ipc_ring_mapping_size(const struct ipc_ring_stamp *stamp);

// The service's side: lays out the ring in a fresh mapping of size bytes,
// every slot FREE.
bool
ipc_ring_init(struct ipc_ring *r, void *base, uint64_t size, const struct ipc_ring_stamp *stamp);

// The application's side: takes the layout from the mapping's header after
// checking it; false with one log line when it does not fit.
bool
ipc_ring_attach(struct ipc_ring *r, void *base, uint64_t size);

// NULL when the shared header still says what this end laid out, else why not.
const char *
ipc_ring_header_problem(const struct ipc_ring *r);

/*
 * Producer (application) side.
 */

// A slot to write into and its pixels, or NULL when the consumer holds every
// slot it could take (never with one consumer reading at a time).
uint8_t *
ipc_ring_producer_claim(struct ipc_ring *r, uint32_t *out_slot);

// Stamps the slot and marks it READY; false when the consumer reclaimed it
// meanwhile (the frame is dropped).
bool
ipc_ring_producer_publish(struct ipc_ring *r, uint32_t slot, uint64_t frame_id);

/*
 * Consumer (service) side.
 */

enum ipc_ring_take
{
	IPC_RING_TAKEN = 0,   // the newest READY slot is now READING
	IPC_RING_EMPTY = 1,   // nothing READY
	IPC_RING_REFUSED = 2, // a bad header or a slot with the wrong stamp (that slot is freed)
	IPC_RING_FAULTED = 3, // a page of the mapping faulted while it was read: the producer's section is unusable
};

enum ipc_ring_take
ipc_ring_consumer_take(struct ipc_ring *r, uint32_t *out_slot, uint64_t *out_frame_id, const uint8_t **out_pixels);

void
ipc_ring_consumer_release(struct ipc_ring *r, uint32_t slot);

// Gives back slots a dead producer left (every slot not READING) or a
// stalled one holds (WRITING for the same claim longer than stall_ns);
// returns how many slots were freed.
uint32_t
ipc_ring_consumer_reclaim(struct ipc_ring *r, bool producer_gone, int64_t now_ns, int64_t stall_ns);

/*
 * A ring the service produces for an application to read (the outputs it
 * hands back): the application notes the newest frame id it has read in a
 * 64-bit word of the header page, after the header, so the service can tell
 * how far behind its reader is. The word only rises. The application can
 * write it: the service uses it only to hold back its own next frame.
 */
#define IPC_RING_CONSUMED_OFFSET 256u

// Raises the consumed frame id to frame_id (a lower one changes nothing).
void
ipc_ring_note_consumed(struct ipc_ring *r, uint64_t frame_id);

// The newest frame id the reader noted; 0 before any.
uint64_t
ipc_ring_consumed(const struct ipc_ring *r);

enum ipc_ring_wait_result
{
	IPC_RING_WAIT_FRAME = 0,
	IPC_RING_WAIT_TIMEOUT = 1,
	IPC_RING_WAIT_PRODUCER_GONE = 2,
	IPC_RING_WAIT_FAILED = 3,
};

// Waits at most timeout_ms for the producer's event or the end of its
// process (either may be null).
enum ipc_ring_wait_result
ipc_ring_wait(void *event, void *producer_process, uint32_t timeout_ms);

/*
 * The mapping and the auto-reset event that go with a ring. Both are made by
 * the service with a unique name (a name that already exists is refused) and
 * the security of ipc_transport.h, and reach the application by handle
 * duplication.
 */
struct ipc_ring_mapping
{
	void *mapping; // HANDLE
	void *event;   // HANDLE, auto-reset
	void *view;
	uint64_t size;
	wchar_t name[96];
};

kvb_result
ipc_ring_mapping_create(struct ipc_ring_mapping *m, uint64_t size);

kvb_result
ipc_ring_mapping_create_named(struct ipc_ring_mapping *m, uint64_t size, const wchar_t *name);

// Maps handles this process received; takes them over (closed by close).
// Only a section backed by the page file is mapped.
kvb_result
ipc_ring_mapping_open(struct ipc_ring_mapping *m, void *mapping, void *event);

void
ipc_ring_mapping_close(struct ipc_ring_mapping *m);

KVB_EXTERN_C_END
