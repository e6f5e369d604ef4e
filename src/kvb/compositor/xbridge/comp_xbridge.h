// The cross-adapter bridge: carries each composed view atlas (and up to three
// flat 2D planes) from the adapter the application renders on to the adapter
// that scans out the panel, through D3D12 heaps shared across adapters and
// shared fences. Two flavours: D3D11 ends (the bridge makes its own producer
// and consumer D3D12 devices) and D3D12 ends (the caller's devices are the
// producer and the consumer).
//
// The bridge has no lock: its callers serialise every call under their render
// lock. Every operation does nothing (false, 0, -1 or NULL) on a NULL bridge,
// a slot outside 0..2 or a plane kind outside 0..2.
#pragma once

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct IUnknown;
struct IDXGIAdapter;
struct ID3D11Texture2D;
struct ID3D11ShaderResourceView;
struct ID3D12Resource;

//! Plane kinds.
#define COMP_XBRIDGE_PLANE_LOCAL2D 0
#define COMP_XBRIDGE_PLANE_BACKDROP 1
#define COMP_XBRIDGE_PLANE_MASK 2

//! Mask selectors of a frame description (mask_selector_plus1).
#define COMP_XBRIDGE_META_MASK_RASTER 1 // the mask raster drawn on the scanout device
#define COMP_XBRIDGE_META_MASK_PLANE 2  // the bridged authored-mask plane

// The frame description that travels with each egress slot: what the scanout
// side needs to composite the 2D layer and hand the backdrop to the display
// processor for exactly the frame it weaves. The caller fills everything
// before plane_flags; the bridge writes plane_flags and the generations for
// the slot. The layout is fixed (little-endian, 80 bytes) and checked below.
struct comp_xbridge_frame_meta
{
	uint8_t local2d_present;
	uint8_t reserved0[3];
	uint32_t composite_mode;
	uint32_t mask_selector_plus1; // 0 none, else COMP_XBRIDGE_META_MASK_*
	uint8_t opaque_present;       // handed to the output composite
	uint8_t reserved1[3];
	uint32_t region_width, region_height;     // the 2D region, else the content size
	uint32_t backdrop_width, backdrop_height; // 0 without a backdrop
	uint32_t dst_x, dst_y, dst_width, dst_height; // the 2D destination, 0 without one
	// Written by the bridge for the slot.
	uint32_t plane_flags; // COMP_XBRIDGE_META_PLANE_*
	uint32_t reserved2;
	uint64_t plane_generation[3]; // rect generation copied into the slot, per plane kind
};

//! Size of the whole description, and of the part the caller fills.
#define COMP_XBRIDGE_FRAME_META_SIZE 80
#define COMP_XBRIDGE_FRAME_META_CALLER_BYTES 48

KVB_DEFINES_STATIC_ASSERT(sizeof(struct comp_xbridge_frame_meta) == COMP_XBRIDGE_FRAME_META_SIZE,
                          "frame description is 80 bytes");
KVB_DEFINES_STATIC_ASSERT(offsetof(struct comp_xbridge_frame_meta, composite_mode) == 4, "composite_mode at 4");
KVB_DEFINES_STATIC_ASSERT(offsetof(struct comp_xbridge_frame_meta, mask_selector_plus1) == 8, "mask selector at 8");
KVB_DEFINES_STATIC_ASSERT(offsetof(struct comp_xbridge_frame_meta, opaque_present) == 12, "opaque_present at 12");
KVB_DEFINES_STATIC_ASSERT(offsetof(struct comp_xbridge_frame_meta, region_width) == 16, "region at 16");
KVB_DEFINES_STATIC_ASSERT(offsetof(struct comp_xbridge_frame_meta, backdrop_width) == 24, "backdrop at 24");
KVB_DEFINES_STATIC_ASSERT(offsetof(struct comp_xbridge_frame_meta, dst_x) == 32, "destination at 32");
KVB_DEFINES_STATIC_ASSERT(offsetof(struct comp_xbridge_frame_meta, dst_height) == 44, "destination ends at 48");
KVB_DEFINES_STATIC_ASSERT(offsetof(struct comp_xbridge_frame_meta, plane_flags) == COMP_XBRIDGE_FRAME_META_CALLER_BYTES,
                          "the bridge's part starts at 48");
KVB_DEFINES_STATIC_ASSERT(offsetof(struct comp_xbridge_frame_meta, plane_generation) == 56, "generations at 56");

//! Plane flags of an egress slot's frame description.
#define COMP_XBRIDGE_META_PLANE_LOCAL2D (1u << 0)
#define COMP_XBRIDGE_META_PLANE_BACKDROP (1u << 1)
#define COMP_XBRIDGE_META_PLANE_MASK (1u << 2)

//! Ingress modes.
#define COMP_XBRIDGE_INGRESS_DIRECT 1
#define COMP_XBRIDGE_INGRESS_STAGED 2
#define COMP_XBRIDGE_INGRESS_ADAPTIVE 3

// Creation parameters, read once by comp_xbridge_create. Device fields are
// COM pointers of the flavour: D3D11 devices and contexts with d3d12_ends 0,
// D3D12 devices and command queues with d3d12_ends 1.
struct comp_xbridge_info
{
	uint8_t d3d12_ends;
	struct IUnknown *app_device;
	struct IUnknown *app_context;
	struct IDXGIAdapter *app_adapter;
	struct IUnknown *out_device;
	struct IUnknown *out_context;
	struct IDXGIAdapter *scanout_adapter;
	struct IUnknown *app_queue;
	struct IUnknown *out_queue;
	uint32_t ring_width, ring_height;
	//! DXGI format of the chain; 0 means R8G8B8A8_UNORM; only R8G8B8A8_UNORM
	//! and B8G8R8A8_UNORM are accepted.
	uint32_t atlas_format;
	uint32_t panel_width, panel_height;
};

struct comp_xbridge;

// Statistics of the ingress, 48 bytes.
struct comp_xbridge_ingress_stats
{
	uint32_t ingress_mode;
	uint64_t frames_direct;
	uint64_t frames_staged;
	uint64_t source_rebinds;
	uint64_t churn_without_reopen;
	uint64_t leaked_opens;
};

/*
 * Lifecycle and ingress.
 */

// KVB_SUCCESS with the bridge; KVB_ERROR_D3D with NULL and a static reason
// ("unsupported atlas format", "D3D12 ends incomplete", "app device lacks
// D3D11.4 fences", "D3D12CreateDevice failed", "cross-adapter heap
// unsupported", "app fence share failed", "ingress back-fence unavailable",
// "egress share failed").
kvb_result
comp_xbridge_create(const struct comp_xbridge_info *info, struct comp_xbridge **out_bridge, const char **out_reason);

void
comp_xbridge_quiesce(struct comp_xbridge *xb);

void
comp_xbridge_destroy(struct comp_xbridge **xb_ptr);

bool
comp_xbridge_is_quiesced(struct comp_xbridge *xb);

bool
comp_xbridge_latch_staged_ingress(struct comp_xbridge *xb);

// Adaptive ingress (D3D11 ends only): a source stable for 250 ms is read in
// place, the frame a source changes on stages. Without a producer back-fence
// the bridge stays on staged ingress. True when the bridge now runs adaptive
// or staged ingress.
bool
comp_xbridge_enable_adaptive_ingress(struct comp_xbridge *xb);

// Names this frame's atlas (its shared handle and an identity that stays
// the same while the texture does): true when it may be read in place,
// false when it must stage. Called by the thread that bridges frames.
bool
comp_xbridge_set_source(struct comp_xbridge *xb, void *source_handle, const void *source_identity);

bool
comp_xbridge_bind_atlas(struct comp_xbridge *xb, void *nt_handle, uint64_t generation);

bool
comp_xbridge_bind_atlas_resource(struct comp_xbridge *xb, struct ID3D12Resource *resource, uint64_t generation);

void
comp_xbridge_wait_atlas_copy_done(struct comp_xbridge *xb);

/*
 * Egress sizing and submission (producer side).
 */

bool
comp_xbridge_set_content_size(struct comp_xbridge *xb, uint32_t width, uint32_t height, uint64_t layout_generation);

bool
comp_xbridge_alloc_egress(struct comp_xbridge *xb);

void
comp_xbridge_get_egress_size(struct comp_xbridge *xb, uint32_t *out_width, uint32_t *out_height);

// Keeps the caller's part of the next submission's frame description.
void
comp_xbridge_set_frame_meta(struct comp_xbridge *xb, const struct comp_xbridge_frame_meta *meta);

void
comp_xbridge_submit_atlas(struct comp_xbridge *xb,
                          uint64_t value,
                          uint64_t layout_generation,
                          struct ID3D11Texture2D *staged_source,
                          uint32_t content_width,
                          uint32_t content_height);

/*
 * Consumer side.
 */

int
comp_xbridge_pick_slot(struct comp_xbridge *xb, uint64_t layout_generation);

int
comp_xbridge_find_slot_for_seq(struct comp_xbridge *xb, uint64_t layout_generation);

bool
comp_xbridge_slot_ready(struct comp_xbridge *xb, int slot);

void
comp_xbridge_gpu_wait_slot(struct comp_xbridge *xb, int slot);

bool
comp_xbridge_get_egress_slot(
    struct comp_xbridge *xb, int slot, uint64_t *out_layout_generation, uint32_t *out_width, uint32_t *out_height);

struct ID3D11ShaderResourceView *
comp_xbridge_get_egress_texture(struct comp_xbridge *xb, int slot);

struct ID3D12Resource *
comp_xbridge_get_egress_resource(struct comp_xbridge *xb, int slot);

bool
comp_xbridge_get_slot_meta(struct comp_xbridge *xb, int slot, struct comp_xbridge_frame_meta *out_meta);

void
comp_xbridge_set_current_slot(struct comp_xbridge *xb, int slot);

int
comp_xbridge_get_current_slot(struct comp_xbridge *xb);

void
comp_xbridge_content_probe(struct comp_xbridge *xb, int slot);

/*
 * Statistics.
 */

uint64_t
comp_xbridge_take_copied_bytes(struct comp_xbridge *xb);

void
comp_xbridge_take_ingress_stats(struct comp_xbridge *xb, struct comp_xbridge_ingress_stats *out_stats);

/*
 * Planes.
 */

bool
comp_xbridge_bind_plane(struct comp_xbridge *xb,
                        int kind,
                        void *nt_handle,
                        uint64_t generation,
                        uint32_t dxgi_format,
                        uint32_t width,
                        uint32_t height);

bool
comp_xbridge_bind_plane_resource(struct comp_xbridge *xb,
                                 int kind,
                                 struct ID3D12Resource *resource,
                                 uint64_t generation,
                                 uint32_t dxgi_format,
                                 uint32_t width,
                                 uint32_t height);

void
comp_xbridge_set_plane_rect(
    struct comp_xbridge *xb, int kind, uint64_t rect_generation, int32_t x, int32_t y, int32_t width, int32_t height);

void
comp_xbridge_reset_plane_rect(struct comp_xbridge *xb, int kind);

bool
comp_xbridge_get_plane_size(struct comp_xbridge *xb, int kind, uint32_t *out_width, uint32_t *out_height);

struct ID3D11ShaderResourceView *
comp_xbridge_get_plane_texture(struct comp_xbridge *xb, int slot, int kind, uint64_t expected_generation);

struct ID3D12Resource *
comp_xbridge_get_plane_resource(struct comp_xbridge *xb, int slot, int kind, uint64_t expected_generation);

// "local2d", "backdrop", "mask" or "plane?".
const char *
comp_xbridge_plane_string(int kind);

void
comp_xbridge_wait_plane_copy_done(struct comp_xbridge *xb, int kind);

void
comp_xbridge_take_plane_report(struct comp_xbridge *xb,
                               int kind,
                               uint64_t *out_bytes,
                               uint64_t *out_copies,
                               uint64_t *out_change_skips,
                               uint8_t *out_half_rate);

KVB_EXTERN_C_END
