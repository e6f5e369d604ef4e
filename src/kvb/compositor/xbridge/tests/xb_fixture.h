// Small stand-ins for the bridge's tests: COM objects that only count their
// references (and fences with a fixed completed value), and a bridge record
// built around them without any device, so the bridge's own operations run
// on it unchanged.
#pragma once

#include "comp_xbridge.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A COM object with one reference; every QueryInterface answers with itself.
void *
xb_fake_object_new(void);

// A fence whose completed value is fixed and whose completion event can be
// refused (no wait then).
void *
xb_fake_fence_new(uint64_t completed, int32_t set_event_hr);

long
xb_fake_refs(void *obj);

void
xb_fake_free(void *obj);

// A bridge record of the flavour with a chain of R8G8B8A8_UNORM, a 256x256
// ring and a 128x128 egress ring whose slots hold no resources.
struct comp_xbridge *
xb_fixture_bridge(int d3d12_ends);

// The cross-adapter and consumer fences, the producer's newest submission
// and the consumer's newest value.
void
xb_fixture_set_fences(
    struct comp_xbridge *xb, void *cross_fence, void *consumer_fence, uint64_t submitted, uint64_t last_signalled);

// A D3D12-ends bridge whose producer, consumer, app and output device are
// the one real device given (with its queue), so the transport runs on one
// GPU: the cross-adapter ring is one heap per slot placed once and seen by
// both sides, the fences are plain. The watchdog runs. NULL with the step
// that failed in *out_step when the device cannot host it.
struct comp_xbridge *
xb_fixture_single_device(void *d3d12_device, void *d3d12_queue, const char **out_step);

// Fills every D3D12-side object of the bridge (egress, cross-adapter ring,
// ingress source, a retire entry, devices, queues, lists, allocators) with
// new fakes; their count, up to max written to out.
size_t
xb_fixture_fill_d3d12_side(struct comp_xbridge *xb, void **out, size_t max);

// Fills the caller's D3D11 objects (devices and contexts) with new fakes.
size_t
xb_fixture_fill_callers(struct comp_xbridge *xb, void **out, size_t max);

// Gives a D3D12-ends bridge record a transport of stand-ins: queues and
// allocators that accept everything, command lists whose first Close answers
// the given HRESULTs (later ones succeed), a bound 256x256 R8G8B8A8_UNORM atlas source, cross-adapter
// and egress slots. Their count, up to max written to out.
size_t
xb_fixture_fake_transport(
    struct comp_xbridge *xb, int32_t producer_close_hr, int32_t consumer_close_hr, void **out, size_t max);

// Allocates and binds plane `kind` at size x size (B8G8R8A8_UNORM) on
// stand-ins, every slot dirty; the count of stand-ins as above.
size_t
xb_fixture_fake_plane(struct comp_xbridge *xb, int kind, uint32_t size, void **out, size_t max);

// Marks egress slot `slot` filled with value and layout generation.
void
xb_fixture_fill_slot(struct comp_xbridge *xb, int slot, uint64_t value, uint64_t layout_generation);

// Puts stand-ins into egress slot `slot` as its D3D11 view and its D3D12
// resource; the bridge takes their references.
void
xb_fixture_set_egress_slot_objects(struct comp_xbridge *xb, int slot, void *view, void *resource);

void
xb_fixture_set_degraded(struct comp_xbridge *xb);

// As HVN_SPLIT_CONTENT_PROBE=1 at creation.
void
xb_fixture_enable_probe(struct comp_xbridge *xb);

uint64_t
xb_fixture_attempts(struct comp_xbridge *xb);

uint64_t
xb_fixture_extent_refusals(struct comp_xbridge *xb);

#ifdef __cplusplus
}
#endif
