// The cross-adapter bridge's object and the operations its three files
// (comp_xbridge.c, comp_xbridge_planes.c, comp_xbridge_watchdog.c) share.
// Not for callers: they use comp_xbridge.h.
#pragma once

#ifndef COBJMACROS
#define COBJMACROS
#endif
#ifndef WIDL_C_INLINE_WRAPPERS
#define WIDL_C_INLINE_WRAPPERS
#endif

#include "comp_xbridge.h"
#include "comp_xbridge_books.h"
#include "comp_xbridge_rules.h"

#include "os/os_threading.h"

#include <windows.h>
#include <d3d11_4.h>
#include <d3d12.h>
#include <dxgi1_2.h>

KVB_EXTERN_C_BEGIN

#define XB_XRING_SLOTS 2
#define XB_INGRESS_SLOTS 2
#define XB_TRIAL_SIZE 64

// One slot of a cross-adapter ring: a heap shared between the two adapters
// with a row-major texture placed in it on each side.
struct xb_xring_slot
{
	ID3D12Heap *producer_heap;
	ID3D12Heap *consumer_heap;
	HANDLE heap_handle;
	ID3D12Resource *producer_texture;
	ID3D12Resource *consumer_texture;
};

// One slot of an egress ring on the output device.
struct xb_egress_slot
{
	ID3D11Texture2D *texture;        // d3d11 ends
	ID3D11ShaderResourceView *view;  // d3d11 ends
	HANDLE handle;                   // d3d11 ends
	ID3D12Resource *resource;        // opened on the consumer (d3d11 ends) or the output device's own
};

struct xb_plane
{
	struct xb_plane_state st;
	uint8_t failed;
	uint32_t format;
	ID3D12Resource *source;
	uint64_t source_generation;
	uint8_t handle_warned;
	struct xb_xring_slot xring[XB_XRING_SLOTS];
	struct xb_egress_slot egress[XB_EGRESS_SLOTS];
};

struct comp_xbridge;

// What the two flavours of ends do differently, one const table each
// (comp_xbridge_ends.c), chosen once at creation from comp_xbridge_info.
// Every slot is set in both tables.
struct xb_ends
{
	const char *name; // the bridge's name in its log lines
	bool d3d12;       // for the rules that take the flavour as a value
	// Takes the caller's devices, contexts and queues, each with a reference
	// of ours, and notes what was found in the creation check.
	void (*take_caller_objects)(struct comp_xbridge *xb, const struct comp_xbridge_info *info, struct xb_create_check *c);
	// The producer (app adapter) and consumer (scanout adapter) D3D12
	// devices; NULL or the creation reason, logged.
	const char *(*make_copy_devices)(struct comp_xbridge *xb, const struct comp_xbridge_info *info);
	// One egress-style texture of w x h in fmt on the output device
	// (render_target: the atlas's ring); S_OK or the failing step, with
	// nothing left behind.
	HRESULT (*make_egress_texture)(
	    struct comp_xbridge *xb, struct xb_egress_slot *s, uint32_t w, uint32_t h, uint32_t fmt, bool render_target);
	// The app fence as the producer sees it (xb->app_fence).
	HRESULT (*make_app_fence)(struct comp_xbridge *xb);
	// Sets back_fence: whether the app side can wait for the producer. NULL,
	// or the creation reason when nothing can stand in for it.
	const char *(*open_back_fence)(struct comp_xbridge *xb);
	// The consumer's fence (xb->consumer_fence), shared where needed.
	HRESULT (*make_consumer_fence)(struct comp_xbridge *xb);
	// Sets gpu_wait: whether the output device can wait on the consumer fence.
	void (*open_output_wait)(struct comp_xbridge *xb);
	// The app device hands the atlas over at value.
	void (*app_signal)(struct comp_xbridge *xb, uint64_t value);
	// The app device waits on the GPU until the producer has passed value.
	void (*app_wait)(struct comp_xbridge *xb, uint64_t value);
	// The output device waits on the GPU until the consumer has passed value
	// (only with gpu_wait).
	void (*output_wait)(struct comp_xbridge *xb, uint64_t value);
	// Lets go of a plane's source that a copy in flight may still read, and
	// clears the pointer; place names the caller in a drain time-out line.
	void (*drop_plane_source)(struct comp_xbridge *xb, ID3D12Resource **source, const char *place);
	// Sources are bound by NT handle (the atlas and the planes) and the
	// consumer hands out D3D11 views; else by resource, handing out resources.
	bool binds_by_handle;
	// The egress content probe can read a slot back.
	bool readback_probe;
	// Logged once the bridge is up; NULL: nothing.
	const char *created_note;
};

extern const struct xb_ends xb_ends_d3d11;
extern const struct xb_ends xb_ends_d3d12;

struct comp_xbridge
{
	const struct xb_ends *ends;
	const char *name;

	// The caller's objects, each with a reference of ours.
	ID3D12Device *app_device12;
	ID3D12CommandQueue *app_queue;
	ID3D12Device *out_device12;
	ID3D12CommandQueue *out_queue;
	ID3D11Device *app_device11;
	ID3D11Device5 *app_device5;
	ID3D11DeviceContext *app_context;
	ID3D11DeviceContext4 *app_context4;
	ID3D11Device *out_device11;
	ID3D11Device5 *out_device5;      // optional
	ID3D11DeviceContext *out_context;
	ID3D11DeviceContext4 *out_context4; // optional

	// The copy side: the producer on the app adapter, the consumer on the
	// scanout adapter.
	HMODULE d3d12_library;
	ID3D12Device *producer;
	ID3D12Device *consumer;
	ID3D12CommandQueue *producer_queue;
	ID3D12CommandQueue *consumer_queue;
	ID3D12CommandAllocator *producer_allocators[XB_ALLOCATORS];
	ID3D12CommandAllocator *consumer_allocators[XB_ALLOCATORS];
	ID3D12GraphicsCommandList *producer_list;
	ID3D12GraphicsCommandList *consumer_list;
	uint64_t producer_allocator_values[XB_ALLOCATORS];
	uint64_t consumer_allocator_values[XB_ALLOCATORS];

	// Fences. The app fence as the producer sees it is app_fence in both
	// flavours (d3d11 ends: the opening of app_fence11).
	ID3D11Fence *app_fence11;
	HANDLE app_fence_handle;
	ID3D12Fence *app_fence;
	ID3D12Fence *cross_fence;          // on the producer
	HANDLE cross_fence_handle;
	ID3D12Fence *cross_fence_consumer; // its opening on the consumer
	ID3D11Fence *cross_fence_app11;    // its opening on the app device (d3d11 ends)
	ID3D12Fence *consumer_fence;
	HANDLE consumer_fence_handle;
	ID3D11Fence *consumer_fence_out11; // its opening on the output device (d3d11 ends)

	uint8_t back_fence;
	uint64_t last_app_wait;
	uint8_t gpu_wait;

	struct xb_xring_slot xring[XB_XRING_SLOTS];
	uint64_t xring_values[XB_XRING_SLOTS]; // last submission each slot carried (atlas and planes)

	struct xb_egress_slot egress[XB_EGRESS_SLOTS];
	struct xb_egress_slot_state slot_state[XB_EGRESS_SLOTS];
	uint32_t slot_width[XB_EGRESS_SLOTS], slot_height[XB_EGRESS_SLOTS];
	struct xb_sizing sizing; // egress size, content box and churn
	uint64_t egress_rebuilds;

	struct comp_xbridge_frame_meta slot_meta[XB_EGRESS_SLOTS];
	struct comp_xbridge_frame_meta pending_meta; // the caller's part only

	uint32_t panel_width, panel_height;

	struct xb_plane planes[XB_PLANE_COUNT];

	uint64_t bytes_copied;
	struct xb_gate gate;

	uint32_t ingress_mode;
	ID3D12Resource *ingress_source;
	uint64_t ingress_generation;
	ID3D11Texture2D *ingress_textures[XB_INGRESS_SLOTS];
	HANDLE ingress_handles[XB_INGRESS_SLOTS];
	ID3D12Resource *ingress_openings[XB_INGRESS_SLOTS];
	uint64_t ingress_values[XB_INGRESS_SLOTS]; // last submission each slot carried
	uint8_t adaptive_source_ready;
	uint64_t last_direct_value;
	// Adaptive ingress (comp_xbridge_ingress.c): what the bound source was
	// opened for, and how long the source named last has been stable.
	const void *ingress_identity;
	struct xb_source_watch source_watch;
	uint64_t source_opens;
	uint8_t source_open_fail_logged;

	struct xb_retire_ring retire;
	uint64_t frames_direct, frames_staged, source_rebinds, churn_without_reopen, leaked_opens;

	uint32_t ring_width, ring_height, atlas_format, bytes_per_pixel;

	struct xb_guard format_guard;
	struct xb_guard extent_guard;

	// Content probe (d3d11 ends).
	uint8_t probe_enabled;
	uint8_t probe_pending;
	uint8_t probe_warned;
	ID3D11Texture2D *probe_texture;
	uint32_t probe_texture_width, probe_texture_height;
	int probe_slot;
	uint32_t probe_width, probe_height;
	uint64_t last_probe_ns;

	int32_t current_slot;
	uint64_t last_signalled;

	// Shared with the watchdog: read and written with __atomic builtins.
	uint64_t submitted;
	uint64_t attempts;
	uint8_t degraded;
	uint8_t stopping;

	struct os_thread watchdog;
	HANDLE watchdog_wake;
	uint8_t watchdog_running;
	uint8_t quiesced;

	uint8_t teardown_leak;
	uint8_t degraded_logged;
	uint8_t depth_pick;

	struct xb_pick_counts picks;
	uint64_t frames_bridged;
};

/*
 * Shared by the bridge's files.
 */

static inline uint64_t
xb_load64(const uint64_t *p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static inline void
xb_store64(uint64_t *p, uint64_t v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

static inline bool
xb_is_degraded(const struct comp_xbridge *xb)
{
	return __atomic_load_n(&xb->degraded, __ATOMIC_ACQUIRE) != 0;
}

static inline void
xb_set_degraded(struct comp_xbridge *xb)
{
	__atomic_store_n(&xb->degraded, 1, __ATOMIC_RELEASE);
}

static inline uint64_t
xb_fence_completed(ID3D12Fence *f)
{
	return f != NULL ? ID3D12Fence_GetCompletedValue(f) : 0;
}

// Gives up our reference (release) or forgets it (drop: a resource an
// in-flight copy may still read is never freed), and clears the pointer.
void
xb_put(IUnknown **obj, bool release);

void
xb_close_handle(HANDLE *h, bool release);

// Waits up to 2 s for the fence to reach value; true when it did (or there is
// nothing to wait for). On a time-out the line is logged and the caller drops
// the resources instead of releasing them.
bool
xb_drain_fence(struct comp_xbridge *xb, ID3D12Fence *fence, uint64_t value, const char *place);

// The staged ingress ring on the producer side; true once it stands.
bool
xb_alloc_ingress_ring(struct comp_xbridge *xb);

// Hands a superseded source to the retire ring (see xb_retire_store).
void
xb_retire_source(struct comp_xbridge *xb, ID3D12Resource *resource);

void
comp_xbridge_reap_retired(struct comp_xbridge *xb);

// One copy queue, three copy allocators and one closed copy list on dev.
HRESULT
xb_make_copy_side(ID3D12Device *dev,
                  ID3D12CommandQueue **queue,
                  ID3D12CommandAllocator *allocators[XB_ALLOCATORS],
                  ID3D12GraphicsCommandList **list);

// Builds one cross-adapter slot of size w x h in fmt; NULL or the failing step.
HRESULT
xb_make_xring_slot(struct comp_xbridge *xb, struct xb_xring_slot *s, const D3D12_RESOURCE_DESC *desc, uint64_t heap_size);

// The description and heap size of a cross-adapter texture.
void
xb_xring_desc(struct comp_xbridge *xb, uint32_t w, uint32_t h, uint32_t fmt, D3D12_RESOURCE_DESC *out_desc,
              uint32_t *out_row_pitch, uint64_t *out_heap_size);

void
xb_free_xring_slot(struct xb_xring_slot *s, bool release);

void
xb_free_egress_slot(struct xb_egress_slot *s, bool release);

// Opens an NT handle on the producer.
HRESULT
xb_open_on_producer(struct comp_xbridge *xb, HANDLE handle, ID3D12Resource **out);

// Records a copy of (x, y, w, h) between two resources at the same place.
void
xb_record_copy(ID3D12GraphicsCommandList *list, ID3D12Resource *dst, ID3D12Resource *src, const struct xb_rect *box);

uint64_t
xb_now_ns(void);

// The HRESULT as "0x%08lx" in buf.
const char *
xb_hr(HRESULT hr, char *buf, size_t size);

// Switches the ingress to the staged ring (reason goes to the log); false
// when these ends have none or the ring could not be allocated.
bool
xb_latch_staged_ingress(struct comp_xbridge *xb, const char *reason);

// Makes the app device wait on the GPU until the producer has passed value
// (once per value, only with a back-fence).
void
xb_app_wait(struct comp_xbridge *xb, uint64_t value);

// Planes (comp_xbridge_planes.c).
uint64_t
xb_copy_plane(struct comp_xbridge *xb, int kind, uint64_t value, int xring_slot, int egress_slot);

void
xb_free_planes(struct comp_xbridge *xb, bool release);

// Watchdog and probe (comp_xbridge_watchdog.c).
bool
xb_watchdog_start(struct comp_xbridge *xb);

void
xb_watchdog_stop(struct comp_xbridge *xb);

void
xb_content_probe(struct comp_xbridge *xb, int slot);

KVB_EXTERN_C_END
