// The D3D12 output composite: lays 2D content (Local-2D layers, display
// zones) over the woven image on the device that presents it, with its own
// root signature, pipelines, descriptor heaps and a grow-only scratch copy
// of the woven image. It records into the caller's command list and never
// waits on the GPU.
//
// Descriptors: every composite takes a set of three shader views (2D, mask,
// weave) and one render-target view from a ring. A set is not written again
// until the caller has reported an execute of the list that uses it
// (comp_d3d12_outcomp_note_execute) and the ring has come round: when more
// composites arrive between two executes than the ring has sets, the ring
// grows to a new heap (the old one stays alive, since recorded commands
// still read it) instead of overwriting a set in flight. The caller waits
// for each executed list before the ring comes round again.
//
// Threads: the thread that weaves, under the compositor lock.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>

struct ID3D12Device;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

KVB_EXTERN_C_BEGIN

struct comp_d3d12_outcomp;

// Descriptor sets of a new ring.
#define COMP_D3D12_OUTCOMP_RING_SETS 4u
// The most sets the ring grows to; a composite beyond that between two
// executes is refused (KVB_ERROR_D3D) rather than overwrite a set in flight.
#define COMP_D3D12_OUTCOMP_MAX_SETS 256u

// The device is not referenced. KVB_ERROR_DEVICE_CREATION_FAILED for a null
// argument, KVB_ERROR_ALLOCATION, or KVB_ERROR_D3D (nothing is left).
kvb_result
comp_d3d12_outcomp_create(struct ID3D12Device *device, struct comp_d3d12_outcomp **out_unit);

// Releases everything and clears *unit_ptr; null does nothing.
void
comp_d3d12_outcomp_destroy(struct comp_d3d12_outcomp **unit_ptr);

// Records the composite into target (format 28 or 87, resting in
// target_state, returned to it) over dst_width x dst_height. Without a mask
// the region keeps what the target holds and the 2D texture covers the rest
// (the weave may then be null); with a mask the weave is required and
// opaque keeps alpha at 1. mode: 0 mask lerp, 1 premultiplied over, 2 zones.
// KVB_ERROR_DEVICE_CREATION_FAILED (-22) for a null unit, list, target or 2D
// texture, or a mask without weave; KVB_ERROR_D3D when the target's format
// has no pipeline or the ring cannot grow (nothing is recorded then).
kvb_result
comp_d3d12_outcomp_composite_2d_masked(struct comp_d3d12_outcomp *u,
                                       struct ID3D12GraphicsCommandList *list,
                                       struct ID3D12Resource *target,
                                       uint32_t target_state,
                                       struct ID3D12Resource *twod,
                                       struct ID3D12Resource *mask,
                                       struct ID3D12Resource *weave,
                                       uint32_t dst_width,
                                       uint32_t dst_height,
                                       int32_t region_x,
                                       int32_t region_y,
                                       uint32_t region_width,
                                       uint32_t region_height,
                                       uint32_t mode,
                                       bool opaque);

// True when a weave scratch of at least width x height in format (DXGI)
// exists afterwards; it grows to the larger of the request and what it has
// while the format stays, and is made anew at the request when it changes.
bool
comp_d3d12_outcomp_ensure_scratch(struct comp_d3d12_outcomp *u, uint32_t width, uint32_t height, uint32_t format);

// Records a copy of source's top-left region (the smallest of the source,
// max_width x max_height and the scratch) into the scratch and returns the
// scratch (it rests in PIXEL_SHADER_RESOURCE); source returns to
// source_state. Null when there is no scratch or nothing to copy.
struct ID3D12Resource *
comp_d3d12_outcomp_stage_source(struct comp_d3d12_outcomp *u,
                                struct ID3D12GraphicsCommandList *list,
                                struct ID3D12Resource *source,
                                uint32_t source_state,
                                uint32_t max_width,
                                uint32_t max_height);

// The caller has executed the list: the composites counted since the last
// execute return to 0. Null does nothing.
void
comp_d3d12_outcomp_note_execute(struct comp_d3d12_outcomp *u);

// Diagnostics and tests: the ring's size in sets, the composites since the
// last execute, the scratch's size and how many times it was made.
struct comp_d3d12_outcomp_stats
{
	uint32_t ring_sets;
	uint32_t since_execute;
	uint32_t scratch_width;
	uint32_t scratch_height;
	uint64_t scratch_allocations;
};

void
comp_d3d12_outcomp_get_stats(const struct comp_d3d12_outcomp *u, struct comp_d3d12_outcomp_stats *out);

KVB_EXTERN_C_END
