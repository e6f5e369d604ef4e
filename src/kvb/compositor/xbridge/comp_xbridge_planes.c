// The cross-adapter bridge's planes: the Local2D layer, the 2D backdrop and
// the app-authored mask travel beside the atlas in rings of their own, only
// their dirty rectangles copied. The decisions are in comp_xbridge_rules.c.
#include "comp_xbridge_internal.h"

#include "u_logging.h"

#include <stdio.h>
#include <string.h>

// Each plane kind has rings of its own: two cross-adapter slots between producer and consumer, and
// egress slots on the output device. A bind (by NT handle with handle-binding ends, else by
// resource) first sizes the rings to the caller's width, height and format, then takes one
// reference to the source. xb_copy_plane records the producer copy into a cross-adapter slot and
// the consumer copy on into an egress slot, only for the box the rules plan. Readers get an egress
// slot only when its recorded generation matches. Failed allocation, open or format check sets the
// plane's failed flag, which every bind checks first.
#define XB_FORMAT_R8_UNORM 61
// These are the defaults when the caller passes format 0: the mask takes the R8 value above, and
// every other kind takes this one.
#define XB_FORMAT_B8G8R8A8_UNORM 87

static struct xb_plane *
xb_plane_get(struct comp_xbridge *xb, int kind)
{
	// A NULL bridge or an out-of-range kind gives NULL, so the public calls that use this do
	// nothing or answer false.
	return xb != NULL && kind >= 0 && kind < XB_PLANE_COUNT ? &xb->planes[kind] : NULL;
}

static void
xb_plane_free_rings(struct xb_plane *p, bool release)
{
	for (int i = 0; i < XB_XRING_SLOTS; i++) {
		xb_free_xring_slot(&p->xring[i], release);
	}
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		xb_free_egress_slot(&p->egress[i], release);
		// Generation 0 marks an egress slot as holding nothing, so xb_plane_slot refuses it until
		// a new copy lands.
		p->st.slot_generation[i] = 0;
	}
	p->st.allocated = 0;
}

void
xb_free_planes(struct comp_xbridge *xb, bool release)
{
	for (int k = 0; k < XB_PLANE_COUNT; k++) {
		struct xb_plane *p = &xb->planes[k];
		xb_plane_free_rings(p, release);
		// With release false the reference is only forgotten, through xb_put.
		xb_put((IUnknown **)(void *)&p->source, release);
		p->st.bound = 0;
	}
}

static bool
xb_plane_alloc(struct comp_xbridge *xb, int kind, uint32_t fmt, uint32_t w, uint32_t h)
{
	struct xb_plane *p = &xb->planes[kind];
	// The format is fixed by the first allocation. A later bind in another format is refused
	// rather than reallocated, and a failed plane never retries.
	if (p->failed || (p->st.allocated && p->format != fmt)) {
		return false;
	}
	// The same size reuses the existing rings, and the rects are kept.
	if (p->st.allocated && p->st.ring_width == w && p->st.ring_height == h) {
		return true;
	}
	if (p->st.allocated) {
		// Before rings of another size are freed, this waits up to 2 s for the consumer to pass
		// the last signalled value. On a time-out, drained is false and the rings are dropped
		// rather than released, because a copy may still read them.
		bool drained = xb_drain_fence(xb, xb->consumer_fence, xb->last_signalled, "plane re-size");
		xb_plane_free_rings(p, drained);
	}
	// The old rings are already freed. A zero size then leaves the plane unallocated but not
	// failed, so a later bind with a real size can allocate again.
	if (w == 0 || h == 0) {
		return false;
	}
	p->format = fmt;
	// R8 counts one byte per pixel, and any other format counts four.
	p->st.bytes_per_pixel = fmt == XB_FORMAT_R8_UNORM ? 1 : 4;
	p->st.ring_width = w;
	p->st.ring_height = h;

	D3D12_RESOURCE_DESC desc;
	uint32_t pitch = 0;
	uint64_t heap_size = 0;
	xb_xring_desc(xb, w, h, fmt, &desc, &pitch, &heap_size);
	const char *what = "cross-adapter heap";
	HRESULT hr = S_OK;
	// The loops stop at the first failing slot. what names the stage for the log line.
	for (int i = 0; i < XB_XRING_SLOTS && SUCCEEDED(hr); i++) {
		hr = xb_make_xring_slot(xb, &p->xring[i], &desc, heap_size);
	}
	if (SUCCEEDED(hr)) {
		what = "egress";
		for (int i = 0; i < XB_EGRESS_SLOTS && SUCCEEDED(hr); i++) {
			hr = xb->ends->make_egress_texture(xb, &p->egress[i], w, h, fmt, false);
		}
	}
	if (FAILED(hr)) {
		char b[16];
		snprintf(b, sizeof(b), "0x%08lx", (unsigned long)hr);
		U_LOG_W("%s: the %s plane could not allocate its %s at %ux%u fmt=%u %s — THAT FEATURE is unavailable under "
		        "the output-device split for this session; the split itself is unaffected (#918 Phase 2a)",
		        xb->name, xb_plane_long_name(kind), what, w, h, fmt, b);
		// Slots built before the failure are released too, and the plane is failed for the rest of
		// the bridge's life.
		xb_plane_free_rings(p, true);
		p->failed = 1;
		return false;
	}
	p->st.allocated = 1;
	// New rings start with reset rects.
	xb_plane_reset_rects(&p->st);
	U_LOG_W("%s: %s plane up — %ux%u fmt=%u, heap %llu bytes x%d + egress x%d (#918 Phase 2a)", xb->name,
	        xb_plane_long_name(kind), w, h, fmt, (unsigned long long)heap_size, XB_XRING_SLOTS, XB_EGRESS_SLOTS);
	return true;
}

static void
xb_plane_unbind(struct comp_xbridge *xb, struct xb_plane *p)
{
	if (p->source != NULL) {
		// The ends decide whether the old source is released or dropped. Dropping covers a copy in
		// flight that may still read it.
		xb->ends->drop_plane_source(xb, &p->source, "plane re-bind");
	}
	p->st.bound = 0;
	p->st.source_width = 0;
	p->st.source_height = 0;
	p->source_generation = 0;
	xb_plane_reset_rects(&p->st);
}

static uint32_t
xb_plane_format(int kind, uint32_t dxgi_format)
{
	if (kind == XB_PLANE_MASK) {
		// With format 0, the mask defaults to R8 and the other kinds to BGRA.
		return dxgi_format != 0 ? dxgi_format : XB_FORMAT_R8_UNORM;
	}
	return dxgi_format != 0 ? dxgi_format : XB_FORMAT_B8G8R8A8_UNORM;
}

// The source is ours (one reference); false after a format refusal, which
// releases it and fails the plane.
static bool
xb_plane_take_source(struct comp_xbridge *xb, int kind, ID3D12Resource *source, uint64_t generation)
{
	struct xb_plane *p = &xb->planes[kind];
	D3D12_RESOURCE_DESC d = ID3D12Resource_GetDesc(source);
	// The source must match the format the rings were built in. On refusal, the reference the
	// caller gave is released here, so this function consumes it either way.
	if (!xb_check_source_format(&xb->format_guard, xb->name, p->format, (uint32_t)d.Format, xb_plane_long_name(kind),
	                            xb_now_ns())) {
		ID3D12Resource_Release(source);
		p->failed = 1;
		return false;
	}
	p->source = source;
	p->source_generation = generation;
	p->st.source_width = (uint32_t)d.Width;
	// D3D12_RESOURCE_DESC holds Width as 64-bit and Height as 32-bit, so only the width needs
	// narrowing.
	p->st.source_height = d.Height;
	p->st.bound = 1;
	// A new source starts at full rate.
	p->st.half_rate = 0;
	xb_plane_reset_rects(&p->st);
	return true;
}

bool
comp_xbridge_bind_plane(struct comp_xbridge *xb,
                        int kind,
                        void *nt_handle,
                        uint64_t generation,
                        uint32_t dxgi_format,
                        uint32_t width,
                        uint32_t height)
{
	struct xb_plane *p = xb_plane_get(xb, kind);
	if (p == NULL || p->failed) {
		return false;
	}
	if (!xb->ends->binds_by_handle) {
		// The warning is given once per plane, and the plane is not failed. A later resource bind
		// can still succeed.
		if (!p->handle_warned) {
			p->handle_warned = 1;
			U_LOG_W("%s: the %s plane was bound by NT HANDLE on a D3D12-ends bridge — the producer is the app device "
			        "and has nothing to open; use comp_xbridge_bind_plane_resource (#918 D12-4)",
			        xb->name, xb_plane_long_name(kind));
		}
		return false;
	}
	if (nt_handle == NULL) {
		// A NULL handle unbinds the source but keeps the rings, and answers false.
		xb_plane_unbind(xb, p);
		return false;
	}
	// Allocation comes before the generation check, so a size change reallocates even when the
	// generation is unchanged.
	if (!xb_plane_alloc(xb, kind, xb_plane_format(kind, dxgi_format), width, height)) {
		return false;
	}
	// The same generation counts as the same source, and the handle is neither reopened nor
	// compared.
	if (p->st.bound && p->source_generation == generation) {
		return true;
	}
	// The old source goes before the open. If the open fails, the plane is left with no source and
	// is failed.
	xb_plane_unbind(xb, p);
	ID3D12Resource *source = NULL;
	HRESULT hr = xb_open_on_producer(xb, (HANDLE)nt_handle, &source);
	if (FAILED(hr) || source == NULL) {
		char b[16];
		snprintf(b, sizeof(b), "0x%08lx", (unsigned long)hr);
		U_LOG_W("%s: the producer could not open the %s plane's source %s — that feature degrades for this session "
		        "(#918 Phase 2a)",
		        xb->name, xb_plane_long_name(kind), b);
		p->failed = 1;
		return false;
	}
	return xb_plane_take_source(xb, kind, source, generation);
}

bool
comp_xbridge_bind_plane_resource(struct comp_xbridge *xb,
                                 int kind,
                                 struct ID3D12Resource *resource,
                                 uint64_t generation,
                                 uint32_t dxgi_format,
                                 uint32_t width,
                                 uint32_t height)
{
	struct xb_plane *p = xb_plane_get(xb, kind);
	// A resource bind is refused without a log line on ends that bind by handle.
	if (p == NULL || p->failed || xb->ends->binds_by_handle) {
		return false;
	}
	if (resource == NULL) {
		xb_plane_unbind(xb, p);
		return false;
	}
	// Here the identity check (pointer and generation) comes before allocation. A new size with
	// the same resource and generation therefore keeps the old rings.
	if (p->st.bound && p->source == resource && p->source_generation == generation) {
		return true;
	}
	if (!xb_plane_alloc(xb, kind, xb_plane_format(kind, dxgi_format), width, height)) {
		return false;
	}
	xb_plane_unbind(xb, p);
	// The plane gets a reference of its own, which xb_plane_take_source releases if the format is
	// refused.
	ID3D12Resource_AddRef(resource);
	if (!xb_plane_take_source(xb, kind, resource, generation)) {
		return false;
	}
	U_LOG_W("%s: producer bound the %s plane's source resource %p directly (generation %llu) — no share, no open, no "
	        "drain (#918 D12-4)",
	        xb->name, xb_plane_long_name(kind), (void *)resource, (unsigned long long)generation);
	return true;
}

uint64_t
xb_copy_plane(struct comp_xbridge *xb, int kind, uint64_t value, int xring_slot, int egress_slot)
{
	struct xb_plane *p = &xb->planes[kind];
	struct xb_rect box;
	// With no source, or when the rules plan nothing for this value and egress slot, no copy is
	// recorded and 0 is answered.
	if (p->source == NULL || !xb_plane_plan_copy(&p->st, value, egress_slot, &box)) {
		return 0;
	}
	// The same box is copied twice, producer source into the heap slot, then the consumer's
	// opening of that slot into the egress slot, so the region stays at one position through both
	// hops.
	xb_record_copy(xb->producer_list, p->xring[xring_slot].producer_texture, p->source, &box);
	xb_record_copy(xb->consumer_list, p->egress[egress_slot].resource, p->xring[xring_slot].consumer_texture, &box);
	// The rules record the copy against the egress slot and give the value returned.
	return xb_plane_commit_copy(&p->st, egress_slot, &box);
}

void
comp_xbridge_set_plane_rect(
    struct comp_xbridge *xb, int kind, uint64_t rect_generation, int32_t x, int32_t y, int32_t width, int32_t height)
{
	struct xb_plane *p = xb_plane_get(xb, kind);
	if (p != NULL) {
		// The rect is stored through the rules together with its generation.
		xb_plane_set_rect(&p->st, rect_generation, x, y, width, height);
	}
}

void
comp_xbridge_reset_plane_rect(struct comp_xbridge *xb, int kind)
{
	struct xb_plane *p = xb_plane_get(xb, kind);
	if (p != NULL) {
		xb_plane_reset_rects(&p->st);
	}
}

bool
comp_xbridge_get_plane_size(struct comp_xbridge *xb, int kind, uint32_t *out_width, uint32_t *out_height)
{
	struct xb_plane *p = xb_plane_get(xb, kind);
	// An unallocated plane answers false and leaves both outputs unwritten.
	if (p == NULL || !p->st.allocated) {
		return false;
	}
	if (out_width != NULL) {
		*out_width = p->st.ring_width;
	}
	if (out_height != NULL) {
		*out_height = p->st.ring_height;
	}
	return true;
}

// The plane's egress slot when something of the expected generation was
// copied into it.
static struct xb_egress_slot *
xb_plane_slot(struct comp_xbridge *xb, int slot, int kind, uint64_t expected_generation)
{
	struct xb_plane *p = xb_plane_get(xb, kind);
	if (p == NULL || slot < 0 || slot >= XB_EGRESS_SLOTS || !p->st.allocated) {
		return NULL;
	}
	uint64_t gen = p->st.slot_generation[slot];
	// An expected generation of 0 accepts any copied slot. Example: with a slot generation of 5,
	// expecting 0 or 5 gives the slot, and expecting 6 gives NULL.
	if (gen == 0 || (expected_generation != 0 && gen != expected_generation)) {
		return NULL;
	}
	return &p->egress[slot];
}

struct ID3D11ShaderResourceView *
comp_xbridge_get_plane_texture(struct comp_xbridge *xb, int slot, int kind, uint64_t expected_generation)
{
	struct xb_egress_slot *s = xb_plane_slot(xb, slot, kind, expected_generation);
	// A view is handed out only by handle-binding ends, and a resource only by the others.
	return s != NULL && xb->ends->binds_by_handle ? s->view : NULL;
}

struct ID3D12Resource *
comp_xbridge_get_plane_resource(struct comp_xbridge *xb, int slot, int kind, uint64_t expected_generation)
{
	struct xb_egress_slot *s = xb_plane_slot(xb, slot, kind, expected_generation);
	return s != NULL && !xb->ends->binds_by_handle ? s->resource : NULL;
}

void
comp_xbridge_wait_plane_copy_done(struct comp_xbridge *xb, int kind)
{
	struct xb_plane *p = xb_plane_get(xb, kind);
	if (p == NULL || !p->st.allocated || !p->st.bound) {
		return;
	}
	// The app device waits on the GPU until the producer has passed the latest submitted value.
	// That value is read atomically because the watchdog shares it. xb_app_wait waits once per
	// value and only with a back-fence.
	xb_app_wait(xb, xb_load64(&xb->submitted));
}

void
comp_xbridge_take_plane_report(struct comp_xbridge *xb,
                               int kind,
                               uint64_t *out_bytes,
                               uint64_t *out_copies,
                               uint64_t *out_change_skips,
                               uint8_t *out_half_rate)
{
	struct xb_plane *p = xb_plane_get(xb, kind);
	// An unknown kind reports zeros.
	if (out_bytes != NULL) {
		*out_bytes = p != NULL ? p->st.report_bytes : 0;
	}
	if (out_copies != NULL) {
		*out_copies = p != NULL ? p->st.copies : 0;
	}
	if (out_change_skips != NULL) {
		*out_change_skips = p != NULL ? p->st.change_skips : 0;
	}
	if (out_half_rate != NULL) {
		*out_half_rate = p != NULL ? p->st.half_rate : 0;
	}
	if (p != NULL) {
		// Only the byte count restarts with each take. Copies, change skips and half rate keep
		// their values.
		p->st.report_bytes = 0;
	}
}
