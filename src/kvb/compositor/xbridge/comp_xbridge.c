// The cross-adapter bridge: creation and teardown, the ingress, the egress
// ring and its sizing, the per-frame transport of the atlas and the consumer
// side's picks. The decisions themselves live in comp_xbridge_rules.c and
// comp_xbridge_books.c; this file makes the device calls.
#include "comp_xbridge_internal.h"

#include "d3d_helpers.h"

#include "os/os_time.h"
#include "u_logging.h"
#include "u_switch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Every cross-adapter heap is rounded up to a multiple of this 64 KiB step and asks for it as its
// alignment. For example, a footprint of 100000 bytes becomes a heap of 131072 bytes.
#define XB_HEAP_ALIGNMENT 65536ULL

// One timestamp for the retire ring's line, shared by every bridge.
static uint64_t g_retire_log_ns;

/*
 * Small helpers shared by the bridge's files.
 */

uint64_t
xb_now_ns(void)
{
	// The monotonic clock in nanoseconds. The sizing decision, the format and extent guards, the
	// retire ring and the bandwidth gate all take their "now" from it.
	return (uint64_t)os_monotonic_get_ns();
}

// Releases the object only when release is true, but always nulls the caller's pointer. After a
// failed drain an object is forgotten rather than released under in-flight GPU work, and a second
// put of the same field does nothing.
void
xb_put(IUnknown **obj, bool release)
{
	if (*obj != NULL && release) {
		IUnknown_Release(*obj);
	}
	*obj = NULL;
}

// Casts any interface-pointer field through void * to IUnknown **, so that xb_put can null the
// field itself. The field must hold a COM object or NULL.
#define XB_PUT(p, release) xb_put((IUnknown **)(void *)&(p), (release))

// The handle counterpart of xb_put: the handle is closed only when release is true and is NULL
// afterwards in every case.
void
xb_close_handle(HANDLE *h, bool release)
{
	if (*h != NULL && release) {
		CloseHandle(*h);
	}
	*h = NULL;
}

// Adapts IUnknown_Release to the retire ring's void-pointer release callback.
static void
xb_release_unknown(void *obj)
{
	IUnknown_Release((IUnknown *)obj);
}

// Writes the HRESULT as "0x" and eight hex digits. The 16-byte buffers callers pass hold those 10
// characters and the terminator. It returns buf so the call can sit inside a log argument list.
const char *
xb_hr(HRESULT hr, char *buf, size_t size)
{
	snprintf(buf, size, "0x%08lx", (unsigned long)hr);
	return buf;
}

// Returns true at once when there is no fence, when value is 0 (nothing was ever submitted) or
// when the fence has already reached value. Otherwise it waits up to XB_DRAIN_TIMEOUT_MS. A false
// result means the GPU may still be working up to value, and callers then drop objects instead of
// releasing them.
bool
xb_drain_fence(struct comp_xbridge *xb, ID3D12Fence *fence, uint64_t value, const char *place)
{
	if (fence == NULL || value == 0 || ID3D12Fence_GetCompletedValue(fence) >= value) {
		return true;
	}
	// An auto-reset event, created unsignalled, for the fence to set when it reaches value.
	HANDLE ev = CreateEventW(NULL, FALSE, FALSE, NULL);
	if (ev != NULL) {
		bool registered = SUCCEEDED(ID3D12Fence_SetEventOnCompletion(fence, value, ev));
		// A registration that is still pending when the wait gives up keeps
		// its event: the fence may set it later.
		if (!registered || WaitForSingleObject(ev, XB_DRAIN_TIMEOUT_MS) == WAIT_OBJECT_0) {
			// Closed only when no registration exists (nothing will set it) or the wait saw it
			// set.
			CloseHandle(ev);
		}
	} else {
		// Without an event, it polls in 1 ms sleeps, at most XB_DRAIN_TIMEOUT_MS of them, and
		// stops early once the fence reaches value.
		for (int ms = 0; ms < XB_DRAIN_TIMEOUT_MS && ID3D12Fence_GetCompletedValue(fence) < value; ms++) {
			Sleep(1);
		}
	}
	// Read again after either wait, so a fence that completed just as the wait timed out still
	// counts as drained.
	uint64_t completed = ID3D12Fence_GetCompletedValue(fence);
	if (completed >= value) {
		return true;
	}
	// Logs how far the fence got against the value wanted, tagged with the caller's place string.
	xb_log_drain_timeout(xb->name, place, completed, value);
	return false;
}

// Releases each retired resource whose recorded submission value the producer's cross-adapter
// fence has completed. The others stay in the ring.
void
comp_xbridge_reap_retired(struct comp_xbridge *xb)
{
	xb_retire_reap(&xb->retire, xb_fence_completed(xb->cross_fence), xb_release_unknown);
}

// Reaps first to make room. It then stores the resource tagged with the last value handed to the
// producer queue, so it is released only after every producer copy that could still read it has
// finished.
void
xb_retire_source(struct comp_xbridge *xb, ID3D12Resource *resource)
{
	comp_xbridge_reap_retired(xb);
	xb_retire_store(&xb->retire, resource, xb_load64(&xb->submitted), &xb->leaked_opens, &g_retire_log_ns,
	                xb_now_ns());
}

// Copies the box from subresource 0 of src to the same position in subresource 0 of dst. D3D12_BOX
// ends are exclusive, so {x 0, y 0, w 640, h 360} becomes left 0, top 0, right 640, bottom 360.
void
xb_record_copy(ID3D12GraphicsCommandList *list, ID3D12Resource *dst, ID3D12Resource *src, const struct xb_rect *box)
{
	D3D12_TEXTURE_COPY_LOCATION d = {.pResource = dst, .Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX};
	D3D12_TEXTURE_COPY_LOCATION s = {.pResource = src, .Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX};
	D3D12_BOX b = {(UINT)box->x, (UINT)box->y, 0, (UINT)(box->x + box->w), (UINT)(box->y + box->h), 1};
	ID3D12GraphicsCommandList_CopyTextureRegion(list, &d, (UINT)box->x, (UINT)box->y, 0, &s, &b);
}

HRESULT
xb_open_on_producer(struct comp_xbridge *xb, HANDLE handle, ID3D12Resource **out)
{
	// Opens a shared NT handle as a resource on the producer device.
	return d3d_import_image(xb->producer, handle, xb->name, out);
}

/*
 * Cross-adapter and egress textures.
 */

void
xb_xring_desc(struct comp_xbridge *xb, uint32_t w, uint32_t h, uint32_t fmt, D3D12_RESOURCE_DESC *out_desc,
              uint32_t *out_row_pitch, uint64_t *out_heap_size)
{
	// A single-mip, row-major, cross-adapter 2D texture of w x h. The producer's copyable
	// footprint gives its row pitch and total byte size, and the size is then rounded up to the
	// heap alignment.
	D3D12_RESOURCE_DESC d = {
	    .Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D,
	    .Alignment = 0,
	    .Width = w,
	    .Height = h,
	    .DepthOrArraySize = 1,
	    .MipLevels = 1,
	    .Format = (DXGI_FORMAT)fmt,
	    .SampleDesc = {1, 0},
	    .Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR,
	    .Flags = D3D12_RESOURCE_FLAG_ALLOW_CROSS_ADAPTER,
	};
	// Zeroed so the row pitch reads 0 if the device fills in no layout.
	D3D12_PLACED_SUBRESOURCE_FOOTPRINT layout;
	memset(&layout, 0, sizeof(layout));
	UINT64 total = 0;
	// Asks about subresource 0 only, at base offset 0, wanting just the layout and the total size.
	ID3D12Device_GetCopyableFootprints(xb->producer, &d, 0, 1, 0, &layout, NULL, NULL, &total);
	*out_desc = d;
	*out_row_pitch = layout.Footprint.RowPitch;
	// A description the device cannot lay out reports UINT64_MAX: no heap.
	*out_heap_size = total == UINT64_MAX ? 0 : (total + XB_HEAP_ALIGNMENT - 1) / XB_HEAP_ALIGNMENT * XB_HEAP_ALIGNMENT;
}

HRESULT
xb_make_xring_slot(struct comp_xbridge *xb, struct xb_xring_slot *s, const D3D12_RESOURCE_DESC *desc, uint64_t heap_size)
{
	// One shared default heap is made on the producer, given an NT handle and opened on the
	// consumer. A placed texture at offset 0 is then made on each device over that same memory:
	// the producer writes the bytes and the consumer reads them.
	D3D12_HEAP_DESC hd = {
	    .SizeInBytes = heap_size,
	    .Properties = {.Type = D3D12_HEAP_TYPE_DEFAULT},
	    .Alignment = XB_HEAP_ALIGNMENT,
	    .Flags = D3D12_HEAP_FLAG_SHARED | D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER,
	};
	// A zero extent, or a zero heap size from a description the device could not lay out, is
	// refused before any device call.
	if (desc->Width == 0 || desc->Height == 0 || heap_size == 0) {
		return E_INVALIDARG;
	}
	HRESULT hr = ID3D12Device_CreateHeap(xb->producer, &hd, &IID_ID3D12Heap, (void **)&s->producer_heap);
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_CreateSharedHandle(xb->producer, (ID3D12DeviceChild *)s->producer_heap, NULL, GENERIC_ALL,
		                                     NULL, &s->heap_handle);
	}
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_OpenSharedHandle(xb->consumer, s->heap_handle, &IID_ID3D12Heap, (void **)&s->consumer_heap);
	}
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_CreatePlacedResource(xb->producer, s->producer_heap, 0, desc, D3D12_RESOURCE_STATE_COMMON,
		                                       NULL, &IID_ID3D12Resource, (void **)&s->producer_texture);
	}
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_CreatePlacedResource(xb->consumer, s->consumer_heap, 0, desc, D3D12_RESOURCE_STATE_COMMON,
		                                       NULL, &IID_ID3D12Resource, (void **)&s->consumer_texture);
	}
	if (FAILED(hr)) {
		// Any failed step frees every part made so far with release true; parts never made are
		// still NULL and are skipped.
		xb_free_xring_slot(s, true);
	}
	return hr;
}

void
xb_free_xring_slot(struct xb_xring_slot *s, bool release)
{
	// Textures go before the heaps they are placed in, and the shared heap handle is closed last.
	XB_PUT(s->producer_texture, release);
	XB_PUT(s->consumer_texture, release);
	XB_PUT(s->producer_heap, release);
	XB_PUT(s->consumer_heap, release);
	xb_close_handle(&s->heap_handle, release);
}

void
xb_free_egress_slot(struct xb_egress_slot *s, bool release)
{
	// Egress parts come from the ends' make_egress_texture; every field is nulled whether or not
	// it is released.
	XB_PUT(s->resource, release);
	xb_close_handle(&s->handle, release);
	XB_PUT(s->view, release);
	XB_PUT(s->texture, release);
}

// Builds egress slot `slot`; NULL or the creation reason.
static const char *
xb_make_egress_slot(struct comp_xbridge *xb, int slot, uint32_t w, uint32_t h)
{
	// Builds slot `slot` at w x h in the atlas format through the ends table and logs the HRESULT
	// when it fails.
	HRESULT hr = xb->ends->make_egress_texture(xb, &xb->egress[slot], w, h, xb->atlas_format, true);
	if (FAILED(hr)) {
		char b[16];
		U_LOG_W("%s: egress slot %d (%ux%u) failed %s", xb->name, slot, w, h, xb_hr(hr, b, sizeof(b)));
		return "egress share failed";
	}
	return NULL;
}

static bool
xb_egress_exists(const struct comp_xbridge *xb)
{
	// A slot holding any one of its four parts counts, so a partly built ring still gets drained
	// before it is freed.
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		const struct xb_egress_slot *s = &xb->egress[i];
		if (s->resource != NULL || s->texture != NULL || s->view != NULL || s->handle != NULL) {
			return true;
		}
	}
	return false;
}

static void
xb_release_egress(struct comp_xbridge *xb)
{
	// Consumer copies write into egress slots, so the consumer queue is drained up to the last
	// signalled frame first. On a timeout the slots are dropped unreleased and the bridge is
	// marked degraded, with the warning logged only once.
	if (xb_egress_exists(xb)) {
		bool drained = xb_drain_fence(xb, xb->consumer_fence, xb->last_signalled, "egress release");
		for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
			xb_free_egress_slot(&xb->egress[i], drained);
		}
		if (!drained && !xb_is_degraded(xb)) {
			xb_set_degraded(xb);
			U_LOG_W("%s: DEGRADED — the consumer queue would not drain for an egress realloc; no further "
			        "submissions (#918)",
			        xb->name);
		}
	}
	// The books are reset even when no slot existed: egress size 0 makes submit_atlas and
	// pick_slot do nothing until a ring is built again.
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		// fence_value 0 marks a slot as never filled; slot_ready, get_egress_slot and
		// get_slot_meta all refuse such a slot.
		xb->slot_state[i] = (struct xb_egress_slot_state){0, 0};
		xb->slot_width[i] = 0;
		xb->slot_height[i] = 0;
	}
	xb->sizing.egress_width = 0;
	xb->sizing.egress_height = 0;
	xb->sizing.content_sized = 0;
	xb->current_slot = -1;
}

static bool
xb_alloc_egress(struct comp_xbridge *xb, uint32_t w, uint32_t h, bool content_sized)
{
	// The old ring always goes first, so a failed build leaves no ring and an egress size of 0,
	// not the previous ring.
	xb_release_egress(xb);
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		if (xb_make_egress_slot(xb, i, w, h) != NULL) {
			// The slots built before the failing one are released; the failing slot's own parts
			// are left to make_egress_texture and to later frees.
			for (int j = 0; j < i; j++) {
				xb_free_egress_slot(&xb->egress[j], true);
			}
			return false;
		}
	}
	// Counts successful builds only; quiesce reports the total in the session stats.
	xb->egress_rebuilds++;
	xb->sizing.egress_width = w;
	xb->sizing.egress_height = h;
	xb->sizing.content_sized = content_sized ? 1 : 0;
	// No slot of the new ring has been shown yet.
	xb->current_slot = -1;
	U_LOG_W("%s: egress ring x%d at %ux%u on the scanout adapter (%s), rebuild #%llu (#918)", xb->name,
	        XB_EGRESS_SLOTS, w, h, content_sized ? "content-sized" : "worst-case",
	        (unsigned long long)xb->egress_rebuilds);
	return true;
}

/*
 * Ingress.
 */

bool
xb_alloc_ingress_ring(struct comp_xbridge *xb)
{
	// Already built when the first two openings exist; this check reads slots 0 and 1 only.
	if (xb->ingress_openings[0] != NULL && xb->ingress_openings[1] != NULL) {
		return true;
	}
	HRESULT hr = S_OK;
	// For each slot: a D3D11 texture on the app device at ring size, shared by a read/write NT
	// handle and opened on the producer. The loop stops at the first failure.
	for (int i = 0; i < XB_INGRESS_SLOTS && SUCCEEDED(hr); i++) {
		D3D11_TEXTURE2D_DESC td = {
		    .Width = xb->ring_width,
		    .Height = xb->ring_height,
		    .MipLevels = 1,
		    .ArraySize = 1,
		    .Format = (DXGI_FORMAT)xb->atlas_format,
		    .SampleDesc = {1, 0},
		    .Usage = D3D11_USAGE_DEFAULT,
		    .BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
		    .MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE,
		};
		hr = ID3D11Device_CreateTexture2D(xb->app_device11, &td, NULL, &xb->ingress_textures[i]);
		if (SUCCEEDED(hr)) {
			IDXGIResource1 *r1 = NULL;
			hr = ID3D11Texture2D_QueryInterface(xb->ingress_textures[i], &IID_IDXGIResource1, (void **)&r1);
			if (SUCCEEDED(hr)) {
				hr = IDXGIResource1_CreateSharedHandle(
				    r1, NULL, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, NULL, &xb->ingress_handles[i]);
				IDXGIResource1_Release(r1);
			}
		}
		if (SUCCEEDED(hr)) {
			hr = xb_open_on_producer(xb, xb->ingress_handles[i], &xb->ingress_openings[i]);
		}
	}
	if (FAILED(hr)) {
		// On any failure every slot's opening, handle and texture are undone, leaving the bridge
		// with no staged path.
		for (int i = 0; i < XB_INGRESS_SLOTS; i++) {
			XB_PUT(xb->ingress_openings[i], true);
			xb_close_handle(&xb->ingress_handles[i], true);
			XB_PUT(xb->ingress_textures[i], true);
		}
		char b[16];
		U_LOG_W("%s: Option II ingress ring failed %s — bridge inoperative", xb->name, xb_hr(hr, b, sizeof(b)));
		return false;
	}
	return true;
}

bool
xb_latch_staged_ingress(struct comp_xbridge *xb, const char *reason)
{
	// xb_latch_decide says whether staged ingress is already on, refused for these ends, or to be
	// entered now.
	switch (xb_latch_decide(xb->ingress_mode, xb->ends->d3d12, xb->name, reason)) {
	case XB_LATCH_ALREADY: return true;
	case XB_LATCH_REFUSED: return false;
	case XB_LATCH_GO: break;
	}
	// The ring is built before the mode flips, so staged mode never runs without its ring.
	if (!xb_alloc_ingress_ring(xb)) {
		return false;
	}
	if (xb_latch_done(&xb->ingress_mode, &xb->adaptive_source_ready, xb->ingress_source != NULL, xb->name,
	                  reason)) {
		// When xb_latch_done reports a direct source to let go, it is retired behind the
		// producer's submitted value rather than released while a copy may still read it.
		xb_retire_source(xb, xb->ingress_source);
		xb->ingress_source = NULL;
		xb->ingress_generation = 0;
	}
	return true;
}

void
xb_app_wait(struct comp_xbridge *xb, uint64_t value)
{
	// The ends' app_wait runs only when xb_app_wait_due agrees. It is given whether a back fence
	// exists, the value, and the last value waited for, which it may update.
	if (!xb_app_wait_due(xb->back_fence != 0, value, &xb->last_app_wait)) {
		return;
	}
	xb->ends->app_wait(xb, value);
}

/*
 * Creation.
 */

HRESULT
xb_make_copy_side(ID3D12Device *dev,
                  ID3D12CommandQueue **queue,
                  ID3D12CommandAllocator *allocators[XB_ALLOCATORS],
                  ID3D12GraphicsCommandList **list)
{
	// A copy queue, XB_ALLOCATORS allocators and one copy list. The list is created on allocator 0
	// and closed at once, because submit_atlas resets it before each frame and D3D12 resets only
	// closed lists. Objects made before a failure stay in the caller's fields for destroy.
	D3D12_COMMAND_QUEUE_DESC qd = {.Type = D3D12_COMMAND_LIST_TYPE_COPY};
	HRESULT hr = ID3D12Device_CreateCommandQueue(dev, &qd, &IID_ID3D12CommandQueue, (void **)queue);
	for (int i = 0; i < XB_ALLOCATORS && SUCCEEDED(hr); i++) {
		hr = ID3D12Device_CreateCommandAllocator(dev, D3D12_COMMAND_LIST_TYPE_COPY, &IID_ID3D12CommandAllocator,
		                                         (void **)&allocators[i]);
	}
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_CreateCommandList(dev, 0, D3D12_COMMAND_LIST_TYPE_COPY, allocators[0], NULL,
		                                    &IID_ID3D12GraphicsCommandList, (void **)list);
	}
	if (SUCCEEDED(hr)) {
		hr = ID3D12GraphicsCommandList_Close(*list);
	}
	return hr;
}

// Takes the caller's objects and the producer and consumer devices; NULL or
// the reason.
static const char *
xb_create_devices(struct comp_xbridge *xb, const struct comp_xbridge_info *info)
{
	char b[16];
	// Filled in by the ends' take_caller_objects and then checked by xb_create_precheck.
	struct xb_create_check c = {
	    .d3d12_ends = xb->ends->d3d12,
	    .atlas_format = info->atlas_format,
	};
	xb->ends->take_caller_objects(xb, info, &c);
	uint32_t fmt = 0;
	// The precheck resolves the atlas format; it is stored even when the check refuses.
	const char *reason = xb_create_precheck(&c, xb->name, &fmt);
	xb->atlas_format = fmt;
	// Four bytes per pixel, the same figure submit_atlas uses for its 4 * w * h byte count.
	xb->bytes_per_pixel = 4;
	if (reason != NULL) {
		return reason;
	}
	// The ends make the producer and consumer D3D12 devices; a non-NULL result is the refusal
	// reason.
	reason = xb->ends->make_copy_devices(xb, info);
	if (reason != NULL) {
		return reason;
	}

	// Producer side first; the consumer side is made only if the producer side succeeded.
	HRESULT hr = xb_make_copy_side(xb->producer, &xb->producer_queue, xb->producer_allocators, &xb->producer_list);
	if (SUCCEEDED(hr)) {
		hr = xb_make_copy_side(xb->consumer, &xb->consumer_queue, xb->consumer_allocators, &xb->consumer_list);
	}
	if (FAILED(hr)) {
		U_LOG_W("%s: D3D12 copy queue/allocator/list failed %s", xb->name, xb_hr(hr, b, sizeof(b)));
		return "D3D12CreateDevice failed";
	}
	return NULL;
}

// The cross-adapter ring and the three fences; NULL or the reason.
static const char *
xb_create_links(struct comp_xbridge *xb)
{
	char b[16];
	D3D12_RESOURCE_DESC desc;
	uint32_t pitch = 0;
	uint64_t heap_size = 0;
	// The ring's description and heap size are worked out once and shared by every slot.
	xb_xring_desc(xb, xb->ring_width, xb->ring_height, xb->atlas_format, &desc, &pitch, &heap_size);
	U_LOG_W("%s: cross-adapter ring %ux%u %s rowPitch=%u heap=%llu bytes x%d", xb->name, xb->ring_width,
	        xb->ring_height, xb_format_name(xb->atlas_format), pitch, (unsigned long long)heap_size, XB_XRING_SLOTS);
	// All XB_XRING_SLOTS cross-adapter slots are made at ring size; the first failure ends
	// creation.
	for (int i = 0; i < XB_XRING_SLOTS; i++) {
		HRESULT hr = xb_make_xring_slot(xb, &xb->xring[i], &desc, heap_size);
		if (FAILED(hr)) {
			U_LOG_W("%s: cross-adapter heap/placed texture %d failed %s", xb->name, i, xb_hr(hr, b, sizeof(b)));
			return "cross-adapter heap unsupported";
		}
	}

	// The app fence: the producer queue waits on it before copying each frame's atlas.
	HRESULT hr = xb->ends->make_app_fence(xb);
	if (FAILED(hr)) {
		U_LOG_W("%s: app fence share failed %s", xb->name, xb_hr(hr, b, sizeof(b)));
		return "app fence share failed";
	}

	// The cross-adapter fence is made shared on the producer and opened on the consumer. The
	// producer signals it after copying into the ring, and the consumer queue waits on its
	// imported twin.
	hr = ID3D12Device_CreateFence(xb->producer, 0, D3D12_FENCE_FLAG_SHARED | D3D12_FENCE_FLAG_SHARED_CROSS_ADAPTER,
	                              &IID_ID3D12Fence, (void **)&xb->cross_fence);
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_CreateSharedHandle(xb->producer, (ID3D12DeviceChild *)xb->cross_fence, NULL, GENERIC_ALL,
		                                     NULL, &xb->cross_fence_handle);
	}
	if (SUCCEEDED(hr)) {
		hr = d3d_import_fence(xb->consumer, xb->cross_fence_handle, xb->name, &xb->cross_fence_consumer);
	}
	if (FAILED(hr)) {
		U_LOG_W("%s: cross-adapter fence share failed %s", xb->name, xb_hr(hr, b, sizeof(b)));
		return "cross-adapter heap unsupported";
	}

	// The ends open the back fence and the output wait; a back-fence reason aborts creation.
	const char *back_reason = xb->ends->open_back_fence(xb);
	if (back_reason != NULL) {
		return back_reason;
	}

	// The consumer fence is signalled after each egress copy; slot readiness and every consumer
	// drain read it.
	hr = xb->ends->make_consumer_fence(xb);
	if (FAILED(hr)) {
		U_LOG_W("%s: consumer fence share failed %s", xb->name, xb_hr(hr, b, sizeof(b)));
		return "egress share failed";
	}
	xb->ends->open_output_wait(xb);

	// A trial egress slot of XB_TRIAL_SIZE square is built and freed at once, so that an adapter
	// pair that cannot share egress fails creation. The real ring comes later from alloc_egress or
	// set_content_size.
	const char *reason = xb_make_egress_slot(xb, 0, XB_TRIAL_SIZE, XB_TRIAL_SIZE);
	xb_free_egress_slot(&xb->egress[0], true);
	return reason;
}

kvb_result
comp_xbridge_create(const struct comp_xbridge_info *info, struct comp_xbridge **out_bridge, const char **out_reason)
{
	// Outputs are cleared first, so every failure leaves a NULL bridge. The reason reads "unknown"
	// until a step names one, and NULL on success.
	if (out_bridge != NULL) {
		*out_bridge = NULL;
	}
	if (out_reason != NULL) {
		*out_reason = "unknown";
	}
	if (info == NULL || out_bridge == NULL) {
		U_LOG_E("comp_xbridge_create: no creation parameters or no place for the bridge");
		return KVB_ERROR_D3D;
	}
	// calloc zeroes all fields: pointers and handles are NULL, counters are 0, and fence values of
	// 0 mean nothing has been submitted yet.
	struct comp_xbridge *xb = calloc(1, sizeof(*xb));
	if (xb == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	// The ends table supplies every step that differs between D3D11 and D3D12 callers.
	xb->ends = info->d3d12_ends ? &xb_ends_d3d12 : &xb_ends_d3d11;
	xb->name = xb->ends->name;
	// -1 means no egress slot is current; probe_slot uses the same convention.
	xb->current_slot = -1;
	xb->ring_width = info->ring_width;
	xb->ring_height = info->ring_height;
	xb->sizing.ring_width = info->ring_width;
	xb->sizing.ring_height = info->ring_height;
	xb->panel_width = info->panel_width;
	xb->panel_height = info->panel_height;
	xb->ingress_mode = COMP_XBRIDGE_INGRESS_DIRECT;
	// Both switches are off unless the environment variable is 1.
	xb->depth_pick = u_switch_get("HVN_WEAVE_ON_SCANOUT_DEPTH", U_SWITCH_ON_IF_1, false);
	xb->probe_enabled = u_switch_get("HVN_SPLIT_CONTENT_PROBE", U_SWITCH_ON_IF_1, false);
	xb->probe_slot = -1;

	// Links are made only over working devices.
	const char *reason = xb_create_devices(xb, info);
	if (reason == NULL) {
		reason = xb_create_links(xb);
	}
	if (reason != NULL) {
		if (out_reason != NULL) {
			*out_reason = reason;
		}
		// Destroy copes with a partly made bridge: fields never made are NULL and each put skips
		// them.
		comp_xbridge_destroy(&xb);
		return KVB_ERROR_D3D;
	}
	if (xb->ends->created_note != NULL) {
		U_LOG_W("%s: %s", xb->name, xb->ends->created_note);
	}
	// The watchdog starts only once creation has fully succeeded; quiesce stops it.
	xb_watchdog_start(xb);
	if (out_reason != NULL) {
		*out_reason = NULL;
	}
	*out_bridge = xb;
	return KVB_SUCCESS;
}

/*
 * Quiesce and teardown.
 */

void
comp_xbridge_quiesce(struct comp_xbridge *xb)
{
	// Runs once per bridge. Marking it degraded first stops new submissions. stopping is published
	// with release ordering before the watchdog is stopped.
	if (xb == NULL || xb->quiesced) {
		return;
	}
	xb->quiesced = 1;
	xb_set_degraded(xb);
	__atomic_store_n(&xb->stopping, 1, __ATOMIC_RELEASE);
	xb_watchdog_stop(xb);

	// The producer is drained to the last submitted value and the consumer to the last signalled
	// one. A timeout on either sets teardown_leak, which makes destroy drop the D3D12 side instead
	// of releasing it.
	bool producer = xb_drain_fence(xb, xb->cross_fence, xb_load64(&xb->submitted), "teardown producer");
	bool consumer = xb_drain_fence(xb, xb->consumer_fence, xb->last_signalled, "teardown consumer");
	if (!producer || !consumer) {
		xb->teardown_leak = 1;
	}

	// A snapshot of the session counters for the final log line.
	struct xb_session_stats s = {
	    .frames_bridged = xb->frames_bridged,
	    .picks = xb->picks,
	    .egress_rebuilds = xb->egress_rebuilds,
	    .churn_entries = xb->sizing.churn_entries,
	    .settles = xb->sizing.settles,
	    .worst_case_latched = xb->sizing.worst_case_latched,
	    .format_refusals = xb->format_guard.refusals,
	    .atlas_format = xb->atlas_format,
	    .extent_refusals = xb->extent_guard.refusals,
	    .ring_width = xb->ring_width,
	    .ring_height = xb->ring_height,
	    .egress_width = xb->sizing.egress_width,
	    .egress_height = xb->sizing.egress_height,
	    .ingress_mode = xb->ingress_mode,
	    .source_rebinds = xb->source_rebinds,
	    .churn_without_reopen = xb->churn_without_reopen,
	    .leaked_opens = xb->leaked_opens,
	};
	struct xb_plane_state planes[XB_PLANE_COUNT];
	for (int k = 0; k < XB_PLANE_COUNT; k++) {
		planes[k] = xb->planes[k].st;
	}
	xb_log_session_stats(xb->name, &s, planes);
}

// Releases (or, after a failed drain, drops) everything of the D3D12 side.
static void
xb_free_d3d12_side(struct comp_xbridge *xb, bool release)
{
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		// Users go before what they are made from: egress, planes, ingress, source and retire ring
		// first, then ring slots, fences, lists, allocators and queues, and finally the devices.
		xb_free_egress_slot(&xb->egress[i], release);
	}
	xb_free_planes(xb, release);
	for (int i = 0; i < XB_INGRESS_SLOTS; i++) {
		XB_PUT(xb->ingress_openings[i], release);
		xb_close_handle(&xb->ingress_handles[i], release);
		XB_PUT(xb->ingress_textures[i], release);
	}
	XB_PUT(xb->ingress_source, release);
	// With a NULL callback the retire ring forgets its entries without releasing them.
	xb_retire_clear(&xb->retire, release ? xb_release_unknown : NULL);
	for (int i = 0; i < XB_XRING_SLOTS; i++) {
		xb_free_xring_slot(&xb->xring[i], release);
	}
	XB_PUT(xb->app_fence, release);
	xb_close_handle(&xb->app_fence_handle, release);
	XB_PUT(xb->cross_fence_consumer, release);
	XB_PUT(xb->cross_fence, release);
	xb_close_handle(&xb->cross_fence_handle, release);
	XB_PUT(xb->consumer_fence, release);
	xb_close_handle(&xb->consumer_fence_handle, release);
	XB_PUT(xb->producer_list, release);
	XB_PUT(xb->consumer_list, release);
	for (int i = 0; i < XB_ALLOCATORS; i++) {
		XB_PUT(xb->producer_allocators[i], release);
		XB_PUT(xb->consumer_allocators[i], release);
	}
	XB_PUT(xb->producer_queue, release);
	XB_PUT(xb->consumer_queue, release);
	XB_PUT(xb->producer, release);
	XB_PUT(xb->consumer, release);
	// The D3D12 caller objects of d3d12 ends are the producer's and the
	// consumer's twins: their own references go with the caller's objects.
}

void
comp_xbridge_destroy(struct comp_xbridge **xb_ptr)
{
	if (xb_ptr == NULL || *xb_ptr == NULL) {
		return;
	}
	struct comp_xbridge *xb = *xb_ptr;
	*xb_ptr = NULL;
	// Quiesce does nothing if it already ran, and it decides teardown_leak.
	comp_xbridge_quiesce(xb);
	XB_PUT(xb->probe_texture, true);

	if (xb->teardown_leak) {
		U_LOG_W("%s: teardown drain never completed — LEAKING the D3D12 side (both devices, queues, the "
		        "cross-adapter ring and the egress opens) rather than freeing resources under in-flight copies "
		        "(#918)",
		        xb->name);
		// Every D3D12 pointer is nulled without a release call.
		xb_free_d3d12_side(xb, false);
	} else {
		for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
			// Egress slots are released outright, since quiesce already drained the consumer.
			xb_free_egress_slot(&xb->egress[i], true);
		}
		// The consumer queue is drained once more before the planes go; on a timeout the planes
		// are dropped rather than released.
		bool drained = xb_drain_fence(xb, xb->consumer_fence, xb->last_signalled, "plane release");
		xb_free_planes(xb, drained);
		xb_free_d3d12_side(xb, true);
	}
	// The D3D11 and caller-side objects are released in both paths.
	XB_PUT(xb->app_fence11, true);
	XB_PUT(xb->cross_fence_app11, true);
	XB_PUT(xb->consumer_fence_out11, true);
	XB_PUT(xb->app_queue, true);
	XB_PUT(xb->app_device12, true);
	XB_PUT(xb->out_queue, true);
	XB_PUT(xb->out_device12, true);
	XB_PUT(xb->app_context4, true);
	XB_PUT(xb->app_context, true);
	XB_PUT(xb->app_device5, true);
	XB_PUT(xb->app_device11, true);
	XB_PUT(xb->out_context4, true);
	XB_PUT(xb->out_context, true);
	XB_PUT(xb->out_device5, true);
	XB_PUT(xb->out_device11, true);
	// A leaked D3D12 side keeps running code of d3d12.dll.
	if (xb->d3d12_library != NULL && !xb->teardown_leak) {
		FreeLibrary(xb->d3d12_library);
	}
	// Closed directly, since this handle is not set to NULL afterwards.
	if (xb->watchdog_wake != NULL) {
		CloseHandle(xb->watchdog_wake);
	}
	free(xb);
}

bool
comp_xbridge_is_quiesced(struct comp_xbridge *xb)
{
	// Reads the degraded flag, so this is also true after a drain timeout degraded the bridge
	// without quiesce.
	return xb != NULL && xb_is_degraded(xb);
}

/*
 * Ingress operations.
 */

bool
comp_xbridge_latch_staged_ingress(struct comp_xbridge *xb)
{
	// Refused for a NULL bridge; otherwise latch_staged_ingress decides and builds the ingress
	// ring.
	return xb != NULL && xb_latch_staged_ingress(xb, "the caller selected staged ingress up front");
}

bool
comp_xbridge_bind_atlas(struct comp_xbridge *xb, void *nt_handle, uint64_t generation)
{
	// Only ends that bind by handle use this; the others must call bind_atlas_resource.
	if (xb == NULL || !xb->ends->binds_by_handle) {
		return false;
	}
	// Once staged ingress is latched, handles are ignored and the call still reports success.
	if (xb->ingress_mode != COMP_XBRIDGE_INGRESS_DIRECT) {
		return true;
	}
	if (nt_handle == NULL) {
		return xb_latch_staged_ingress(xb, "the renderer atlas is not NT-shareable");
	}
	// The same generation with a source still open needs no reopen.
	if (xb->ingress_source != NULL && xb->ingress_generation == generation) {
		return true;
	}
	// The old source may be read by an in-flight producer copy. It is released only after the
	// drain; on a timeout it is dropped and the bridge degraded.
	bool drained = xb_drain_fence(xb, xb->cross_fence, xb_load64(&xb->submitted), "atlas re-bind");
	if (!drained && !xb_is_degraded(xb)) {
		xb_set_degraded(xb);
		U_LOG_W("%s: DEGRADED — the producer queue would not drain for an atlas re-bind; no further submissions "
		        "(#918)",
		        xb->name);
	}
	XB_PUT(xb->ingress_source, drained);
	xb->ingress_generation = 0;
	HRESULT hr = xb_open_on_producer(xb, (HANDLE)nt_handle, &xb->ingress_source);
	if (SUCCEEDED(hr) && xb->ingress_source != NULL) {
		xb->ingress_generation = generation;
		U_LOG_W("%s: producer bound the renderer atlas (generation %llu)", xb->name, (unsigned long long)generation);
		return true;
	}
	char b[16];
	U_LOG_W("%s: producer OpenSharedHandle(atlas gen=%llu) failed %s", xb->name, (unsigned long long)generation,
	        xb_hr(hr, b, sizeof(b)));
	// When the producer cannot open the handle, the result is whatever latching staged ingress
	// gives.
	return xb_latch_staged_ingress(xb, "the renderer atlas could not be opened by the producer D3D12 device");
}

bool
comp_xbridge_bind_atlas_resource(struct comp_xbridge *xb, struct ID3D12Resource *resource, uint64_t generation)
{
	// Only ends that do not bind by handle pass resources directly.
	if (xb == NULL || xb->ends->binds_by_handle) {
		return false;
	}
	// A NULL resource unbinds: the old source is retired behind submitted work, and the call
	// reports false.
	if (resource == NULL) {
		xb_retire_source(xb, xb->ingress_source);
		xb->ingress_source = NULL;
		xb->ingress_generation = 0;
		return false;
	}
	if (xb->ingress_source == resource && xb->ingress_generation == generation) {
		return true;
	}
	// The old source is retired behind the producer's submitted value instead of being drained.
	// The new one gets its own AddRef, so the bridge holds a reference independent of the
	// caller's.
	xb_retire_source(xb, xb->ingress_source);
	xb->ingress_source = NULL;
	xb->source_rebinds++;
	ID3D12Resource_AddRef(resource);
	xb->ingress_source = resource;
	xb->ingress_generation = generation;
	U_LOG_W("%s: producer bound the app's atlas resource %p directly (generation %llu) — no share, no open, no drain "
	        "(#918 D12-3a)",
	        xb->name, (void *)resource, (unsigned long long)generation);
	return true;
}

void
comp_xbridge_wait_atlas_copy_done(struct comp_xbridge *xb)
{
	if (xb == NULL) {
		return;
	}
	// xb_atlas_wait_value picks the value to wait for from the ingress mode, the last submitted
	// value and the last direct value.
	xb_app_wait(xb, xb_atlas_wait_value(xb->ingress_mode, xb_load64(&xb->submitted), xb->last_direct_value));
}

/*
 * Egress sizing.
 */

bool
comp_xbridge_set_content_size(struct comp_xbridge *xb, uint32_t width, uint32_t height, uint64_t layout_generation)
{
	if (xb == NULL) {
		return false;
	}
	// xb_sizing_decide keeps the ring, refuses, rebuilds at worst case or asks for a content-sized
	// ring, and it records the content size in sizing.
	switch (xb_sizing_decide(&xb->sizing, xb->name, width, height, layout_generation, xb_now_ns())) {
	case XB_SIZING_REFUSE: return false;
	case XB_SIZING_KEEP: return true;
	// The worst-case ring is ring-sized; this branch reports true whatever the build's result.
	case XB_SIZING_REBUILD_WORST_CASE: xb_alloc_egress(xb, xb->ring_width, xb->ring_height, false); return true;
	case XB_SIZING_BUILD_CONTENT_SIZED: break;
	}
	uint32_t w = xb->sizing.content_width, h = xb->sizing.content_height;
	// xb_sizing_built is told whether the content-sized build worked and decides whether that
	// counts.
	if (xb_sizing_built(&xb->sizing, xb->name, xb_alloc_egress(xb, w, h, true))) {
		return true;
	}
	// Otherwise it falls back to a worst-case ring when the ring size is known, and still reports
	// false.
	if (xb->ring_width != 0 && xb->ring_height != 0) {
		xb_alloc_egress(xb, xb->ring_width, xb->ring_height, false);
	}
	return false;
}

bool
comp_xbridge_alloc_egress(struct comp_xbridge *xb)
{
	// Without a known ring size there is nothing to build.
	if (xb == NULL || xb->ring_width == 0 || xb->ring_height == 0) {
		return false;
	}
	return xb_alloc_egress(xb, xb->ring_width, xb->ring_height, false);
}

void
comp_xbridge_get_egress_size(struct comp_xbridge *xb, uint32_t *out_width, uint32_t *out_height)
{
	// Both read 0 for a NULL bridge or when no egress ring exists.
	if (out_width != NULL) {
		*out_width = xb != NULL ? xb->sizing.egress_width : 0;
	}
	if (out_height != NULL) {
		*out_height = xb != NULL ? xb->sizing.egress_height : 0;
	}
}

void
comp_xbridge_set_frame_meta(struct comp_xbridge *xb, const struct comp_xbridge_frame_meta *meta)
{
	if (xb == NULL || meta == NULL) {
		return;
	}
	// Only the caller's part is taken; the rest is the bridge's per slot.
	memset(&xb->pending_meta, 0, sizeof(xb->pending_meta));
	// Only the first COMP_XBRIDGE_FRAME_META_CALLER_BYTES come from the caller. The rest stays
	// zero here and is filled per slot by xb_write_slot_meta.
	memcpy(&xb->pending_meta, meta, COMP_XBRIDGE_FRAME_META_CALLER_BYTES);
}

/*
 * Per-frame transport.
 */

static void
xb_write_slot_meta(struct comp_xbridge *xb, int u)
{
	// The slot's metadata is the pending caller part plus the plane books for slot u.
	struct comp_xbridge_frame_meta *m = &xb->slot_meta[u];
	*m = xb->pending_meta;
	m->plane_flags = 0;
	for (int k = 0; k < XB_PLANE_COUNT; k++) {
		const struct xb_plane_state *p = &xb->planes[k].st;
		if (xb_plane_slot_current(p, u)) {
			// Bit k is set when plane k's copy in slot u is current. For example, planes 0 and 2
			// current give plane_flags 5.
			m->plane_flags |= 1u << k;
		}
		m->plane_generation[k] = p->slot_generation[u];
	}
}

void
comp_xbridge_submit_atlas(struct comp_xbridge *xb,
                          uint64_t value,
                          uint64_t layout_generation,
                          struct ID3D11Texture2D *staged_source,
                          uint32_t content_width,
                          uint32_t content_height)
{
	// Nothing is submitted for a NULL bridge, value 0, a degraded bridge, an empty content box, or
	// no egress ring.
	if (xb == NULL || value == 0 || xb_is_degraded(xb) || content_width == 0 || content_height == 0 ||
	    xb->sizing.egress_width == 0) {
		return;
	}
	uint64_t now = xb_now_ns();
	uint32_t w = content_width, h = content_height;
	// The content box must fit the egress ring it is copied into.
	if (!xb_check_copy_extent(&xb->extent_guard, xb->name, "atlas submit (content box vs egress ring)", w, h, 0, 0,
	                          xb->sizing.egress_width, xb->sizing.egress_height, now)) {
		return;
	}

	// Ingress: the source the producer reads.
	bool direct =
	    xb_ingress_path(xb->ingress_mode, xb->adaptive_source_ready != 0, xb->ingress_source != NULL) ==
	    XB_INGRESS_PATH_DIRECT;
	ID3D12Resource *source = NULL;
	const char *place = "atlas source (Option I)";
	// Both the ingress and the cross-adapter slot index come from the frame value through
	// xb_pair_slot.
	const int i = xb_pair_slot(value);
	const int r = xb_pair_slot(value);
	// A two-slot ring's slot is written again only once the frame that last
	// used it has been read: the staged copy lands in ingress slot i on the
	// app device before the producer is even asked, so test before it.
	if (xb_pair_slot_busy(xb->xring_values, r, xb_fence_completed(xb->consumer_fence)) ||
	    (!direct && xb_pair_slot_busy(xb->ingress_values, i, xb_fence_completed(xb->cross_fence)))) {
		// Busy ring slots are counted under alloc_busy too, and the frame is skipped.
		xb->picks.alloc_busy++;
		return;
	}
	if (direct) {
		source = xb->ingress_source;
	} else {
		// Staged ingress needs the app's staged texture, the ingress texture for slot i and the
		// app context.
		if (staged_source == NULL || xb->ingress_textures[i] == NULL || xb->app_context == NULL) {
			return;
		}
		D3D11_TEXTURE2D_DESC td;
		ID3D11Texture2D_GetDesc(staged_source, &td);
		const char *stage = "ingress stage (Option II)";
		// The staged texture must have the atlas format, and the content box must fit both it and
		// the ring.
		if (!xb_check_source_format(&xb->format_guard, xb->name, xb->atlas_format, (uint32_t)td.Format, stage, now) ||
		    !xb_check_copy_extent(&xb->extent_guard, xb->name, stage, w, h, td.Width, td.Height, xb->ring_width,
		                          xb->ring_height, now)) {
			return;
		}
		D3D11_BOX box = {0, 0, 0, w, h, 1};
		// A w x h copy from the origin on the app's D3D11 context. The producer later reads it
		// through ingress opening i, after the app signal below.
		ID3D11DeviceContext_CopySubresourceRegion(xb->app_context, (ID3D11Resource *)xb->ingress_textures[i], 0, 0, 0,
		                                          0, (ID3D11Resource *)staged_source, 0, &box);
		source = xb->ingress_openings[i];
		place = "ingress ring";
	}
	// Direct mode without a bound source skips the frame.
	if (source == NULL) {
		return;
	}
	// The source's own D3D12 description is checked again, whichever path supplied it.
	D3D12_RESOURCE_DESC sd = ID3D12Resource_GetDesc(source);
	if (!xb_check_source_format(&xb->format_guard, xb->name, xb->atlas_format, (uint32_t)sd.Format, place, now) ||
	    !xb_check_copy_extent(&xb->extent_guard, xb->name, place, w, h, (uint32_t)sd.Width, sd.Height,
	                          xb->ring_width, xb->ring_height, now)) {
		return;
	}

	// The app device hands the atlas over.
	xb->ends->app_signal(xb, value);

	// xb_choose_fill_slot picks the egress slot to write, given the slot books and the current
	// slot.
	int u = xb_choose_fill_slot(xb->slot_state, xb->current_slot);
	int k = xb_allocator_index(value);
	// Allocator k may be reset only after both queues have passed the frame that last used it.
	if (xb_allocator_busy(xb->producer_allocator_values, xb->consumer_allocator_values, k,
	                      xb_fence_completed(xb->cross_fence), xb_fence_completed(xb->consumer_fence))) {
		xb->picks.alloc_busy++;
		return;
	}
	if (FAILED(ID3D12CommandAllocator_Reset(xb->producer_allocators[k])) ||
	    FAILED(ID3D12GraphicsCommandList_Reset(xb->producer_list, xb->producer_allocators[k], NULL))) {
		return;
	}
	if (FAILED(ID3D12CommandAllocator_Reset(xb->consumer_allocators[k])) ||
	    FAILED(ID3D12GraphicsCommandList_Reset(xb->consumer_list, xb->consumer_allocators[k], NULL))) {
		// The producer list was already reset, so it is closed again; its next Reset needs a
		// closed list.
		ID3D12GraphicsCommandList_Close(xb->producer_list);
		return;
	}

	struct xb_rect box = {0, 0, (int32_t)w, (int32_t)h};
	// The producer copies the source into ring slot r. The consumer copies the consumer's placed
	// texture over the same memory into egress slot u.
	xb_record_copy(xb->producer_list, xb->xring[r].producer_texture, source, &box);
	xb_record_copy(xb->consumer_list, xb->egress[u].resource, xb->xring[r].consumer_texture, &box);
	// At four bytes per pixel, a 640 x 360 box counts 921600 bytes.
	uint64_t atlas_bytes = 4ULL * w * h;
	xb->bytes_copied += atlas_bytes;
	uint64_t plane_bytes = 0;
	// Plane books are snapshotted before xb_copy_plane changes them, so a failed close can undo
	// them.
	struct xb_plane_state before[XB_PLANE_COUNT];
	for (int kind = 0; kind < XB_PLANE_COUNT; kind++) {
		before[kind] = xb->planes[kind].st;
		plane_bytes += xb_copy_plane(xb, kind, value, r, u);
	}

	// Both lists are closed before either is executed, so a failure leaves nothing of the frame on
	// either queue.
	HRESULT hp = ID3D12GraphicsCommandList_Close(xb->producer_list);
	HRESULT hc = ID3D12GraphicsCommandList_Close(xb->consumer_list);
	if (FAILED(hp) || FAILED(hc)) {
		// Nothing of this frame runs: the planes' books go back to what their
		// slots really hold, or slot u would claim a copy it never got.
		for (int kind = 0; kind < XB_PLANE_COUNT; kind++) {
			xb->planes[kind].st = before[kind];
		}
		xb->bytes_copied -= atlas_bytes;
		return;
	}
	// Only a frame that really goes to the GPU counts as an attempt: the
	// watchdog reads attempts without egress progress as a stalled link, and
	// refused or skipped frames never give it any progress to see.
	__atomic_add_fetch(&xb->attempts, 1, __ATOMIC_ACQ_REL);
	// The same value runs through all three fences. The producer waits for the app fence at value,
	// copies, and signals the cross fence. The consumer waits for the cross fence at value,
	// copies, and signals the consumer fence.
	ID3D12CommandList *pl = (ID3D12CommandList *)xb->producer_list;
	ID3D12CommandQueue_Wait(xb->producer_queue, xb->app_fence, value);
	ID3D12CommandQueue_ExecuteCommandLists(xb->producer_queue, 1, &pl);
	ID3D12CommandQueue_Signal(xb->producer_queue, xb->cross_fence, value);
	// Allocator k stays busy until both fences pass this value.
	xb->producer_allocator_values[k] = value;
	// Stored atomically; drains, retire tagging and the atlas wait read it.
	xb_store64(&xb->submitted, value);
	if (direct) {
		xb->frames_direct++;
		xb->last_direct_value = value;
	} else {
		xb->frames_staged++;
	}
	ID3D12CommandList *cl = (ID3D12CommandList *)xb->consumer_list;
	ID3D12CommandQueue_Wait(xb->consumer_queue, xb->cross_fence_consumer, value);
	ID3D12CommandQueue_ExecuteCommandLists(xb->consumer_queue, 1, &cl);
	ID3D12CommandQueue_Signal(xb->consumer_queue, xb->consumer_fence, value);
	xb->consumer_allocator_values[k] = value;
	// Ring and ingress slot values keep those slots from being reused before this frame has been
	// read.
	xb->xring_values[r] = value;
	if (!direct) {
		xb->ingress_values[i] = value;
	}

	// The books are written only after submission. A nonzero fence_value makes the slot pickable,
	// though it is not ready until the consumer fence reaches it, unless the GPU waits.
	xb->slot_state[u].fence_value = value;
	xb->slot_state[u].layout_generation = layout_generation;
	xb->slot_width[u] = w;
	xb->slot_height[u] = h;
	xb_write_slot_meta(xb, u);

	struct xb_plane_state planes[XB_PLANE_COUNT];
	for (int kind = 0; kind < XB_PLANE_COUNT; kind++) {
		planes[kind] = xb->planes[kind].st;
	}
	// The gate works on a copy of the plane books, and its result is written back.
	xb_bandwidth_gate(&xb->gate, planes, xb->name, atlas_bytes, plane_bytes, value, xb_now_ns());
	for (int kind = 0; kind < XB_PLANE_COUNT; kind++) {
		xb->planes[kind].st = planes[kind];
	}
	// The consumer drains in egress release, quiesce and destroy wait up to this value.
	xb->last_signalled = value;
	xb->frames_bridged++;
}

/*
 * Consumer side.
 */

static bool
xb_slot_ok(const struct comp_xbridge *xb, int slot)
{
	// The slot must index the egress arrays, from 0 to XB_EGRESS_SLOTS - 1.
	return xb != NULL && slot >= 0 && slot < XB_EGRESS_SLOTS;
}

int
comp_xbridge_pick_slot(struct comp_xbridge *xb, uint64_t layout_generation)
{
	// No ring means no slot to pick.
	if (xb == NULL || xb->sizing.egress_width == 0) {
		return -1;
	}
	return xb_pick_slot(xb->slot_state, xb->last_signalled, xb_fence_completed(xb->consumer_fence),
	                    layout_generation, xb->depth_pick != 0, &xb->picks, xb->name);
}

int
comp_xbridge_find_slot_for_seq(struct comp_xbridge *xb, uint64_t layout_generation)
{
	// Lookup by sequence is only offered when the GPU waits for slots itself.
	if (xb == NULL || !xb->gpu_wait || xb->sizing.egress_width == 0) {
		return -1;
	}
	return xb_find_slot_for_seq(xb->slot_state, layout_generation, &xb->picks);
}

bool
comp_xbridge_slot_ready(struct comp_xbridge *xb, int slot)
{
	if (!xb_slot_ok(xb, slot) || xb->slot_state[slot].fence_value == 0) {
		return false;
	}
	// With a CPU-side check, a slot filled at 42 is not ready while the consumer fence has
	// completed 41, and is ready at 42.
	return xb->gpu_wait || xb_fence_completed(xb->consumer_fence) >= xb->slot_state[slot].fence_value;
}

void
comp_xbridge_gpu_wait_slot(struct comp_xbridge *xb, int slot)
{
	if (!xb_slot_ok(xb, slot) || !xb->gpu_wait || xb->slot_state[slot].fence_value == 0) {
		return;
	}
	// The ends make the output side wait on the GPU for the slot's fence value; an unfilled slot
	// or no GPU wait does nothing.
	xb->ends->output_wait(xb, xb->slot_state[slot].fence_value);
}

bool
comp_xbridge_get_egress_slot(
    struct comp_xbridge *xb, int slot, uint64_t *out_layout_generation, uint32_t *out_width, uint32_t *out_height)
{
	// Only filled slots report their layout generation and content size.
	if (!xb_slot_ok(xb, slot) || xb->slot_state[slot].fence_value == 0) {
		return false;
	}
	if (out_layout_generation != NULL) {
		*out_layout_generation = xb->slot_state[slot].layout_generation;
	}
	if (out_width != NULL) {
		*out_width = xb->slot_width[slot];
	}
	if (out_height != NULL) {
		*out_height = xb->slot_height[slot];
	}
	return true;
}

struct ID3D11ShaderResourceView *
comp_xbridge_get_egress_texture(struct comp_xbridge *xb, int slot)
{
	// The view exists for handle-binding ends and the resource for the others; the wrong kind
	// returns NULL.
	return xb_slot_ok(xb, slot) && xb->ends->binds_by_handle ? xb->egress[slot].view : NULL;
}

struct ID3D12Resource *
comp_xbridge_get_egress_resource(struct comp_xbridge *xb, int slot)
{
	return xb_slot_ok(xb, slot) && !xb->ends->binds_by_handle ? xb->egress[slot].resource : NULL;
}

bool
comp_xbridge_get_slot_meta(struct comp_xbridge *xb, int slot, struct comp_xbridge_frame_meta *out_meta)
{
	// An unfilled slot has no metadata to give.
	if (!xb_slot_ok(xb, slot) || out_meta == NULL || xb->slot_state[slot].fence_value == 0) {
		return false;
	}
	*out_meta = xb->slot_meta[slot];
	return true;
}

void
comp_xbridge_set_current_slot(struct comp_xbridge *xb, int slot)
{
	// An out-of-range slot leaves the current slot unchanged.
	if (xb_slot_ok(xb, slot)) {
		xb->current_slot = slot;
	}
}

int
comp_xbridge_get_current_slot(struct comp_xbridge *xb)
{
	return xb != NULL ? xb->current_slot : -1;
}

/*
 * Statistics.
 */

uint64_t
comp_xbridge_take_copied_bytes(struct comp_xbridge *xb)
{
	if (xb == NULL) {
		return 0;
	}
	// The count is read and reset, so each call returns the bytes copied since the last one.
	uint64_t b = xb->bytes_copied;
	xb->bytes_copied = 0;
	return b;
}

void
comp_xbridge_take_ingress_stats(struct comp_xbridge *xb, struct comp_xbridge_ingress_stats *out_stats)
{
	if (out_stats == NULL) {
		return;
	}
	// Zeroed first, so a NULL bridge yields all zeros.
	memset(out_stats, 0, sizeof(*out_stats));
	if (xb == NULL) {
		return;
	}
	out_stats->ingress_mode = xb->ingress_mode;
	out_stats->frames_direct = xb->frames_direct;
	out_stats->frames_staged = xb->frames_staged;
	out_stats->source_rebinds = xb->source_rebinds;
	out_stats->churn_without_reopen = xb->churn_without_reopen;
	out_stats->leaked_opens = xb->leaked_opens;
	// Only the frame counters restart from zero; rebinds, churn and leaked opens stay cumulative.
	xb->frames_direct = 0;
	xb->frames_staged = 0;
}
