// Stand-ins of the bridge's tests (see xb_fixture.h).
#include "xb_fixture.h"
#include "comp_xbridge_internal.h"

#include <stdlib.h>
#include <string.h>

struct xb_fake
{
	// Every interface struct starts with its lpVtbl pointer. Writing iface.unknown.lpVtbl
	// therefore sets the vtable for whichever interface the fake is used as. Because the union
	// sits at offset zero, an interface pointer equals the xb_fake pointer, which the casts below
	// rely on.
	union
	{
		IUnknown unknown;
		ID3D12Fence fence;
		ID3D12Resource resource;
		ID3D12CommandQueue queue;
		ID3D12CommandAllocator allocator;
		ID3D12GraphicsCommandList list;
	} iface;
	// Reference count, 1 at creation. QueryInterface and AddRef raise it and Release lowers it;
	// tests read it through xb_fake_refs.
	LONG refs;
	// The value GetCompletedValue returns. Only xb_fake_fence_new sets it; it stays fixed
	// afterwards.
	uint64_t completed;
	// Returned by SetEventOnCompletion. The event argument is ignored and never signalled.
	HRESULT set_event_hr;
	// Result of the next Close on a list fake. fake_list_close clears it after the first read.
	HRESULT close_hr;
};

// Ignores the requested interface and returns the same object with one more reference, so every
// QueryInterface succeeds and the caller's later Release balances it.
static HRESULT STDMETHODCALLTYPE
fake_qi(void *self, REFIID iid, void **out)
{
	(void)iid;
	struct xb_fake *f = self;
	f->refs++;
	*out = self;
	return S_OK;
}

static ULONG STDMETHODCALLTYPE
fake_add_ref(void *self)
{
	return (ULONG)++((struct xb_fake *)self)->refs;
}

// Returns the new count but never frees. The object stays readable at zero, so tests can check
// that the bridge dropped every reference, and xb_fake_free releases the memory.
static ULONG STDMETHODCALLTYPE
fake_release(void *self)
{
	return (ULONG)--((struct xb_fake *)self)->refs;
}

static UINT64 STDMETHODCALLTYPE
fake_completed(ID3D12Fence *self)
{
	return ((struct xb_fake *)(void *)self)->completed;
}

// Value and event are ignored; the answer is fixed when the fence is created.
static HRESULT STDMETHODCALLTYPE
fake_set_event(ID3D12Fence *self, UINT64 value, HANDLE event)
{
	(void)value;
	(void)event;
	return ((struct xb_fake *)(void *)self)->set_event_hr;
}

// Only the three IUnknown slots. The casts adapt the shared void *self functions to each
// interface's own signature.
static IUnknownVtbl g_unknown_vtbl = {
    .QueryInterface = (HRESULT(STDMETHODCALLTYPE *)(IUnknown *, REFIID, void **))fake_qi,
    .AddRef = (ULONG(STDMETHODCALLTYPE *)(IUnknown *))fake_add_ref,
    .Release = (ULONG(STDMETHODCALLTYPE *)(IUnknown *))fake_release,
};

// Slots not named here stay NULL, so a fence fake supports nothing beyond IUnknown,
// GetCompletedValue and SetEventOnCompletion.
static ID3D12FenceVtbl g_fence_vtbl = {
    .QueryInterface = (HRESULT(STDMETHODCALLTYPE *)(ID3D12Fence *, REFIID, void **))fake_qi,
    .AddRef = (ULONG(STDMETHODCALLTYPE *)(ID3D12Fence *))fake_add_ref,
    .Release = (ULONG(STDMETHODCALLTYPE *)(ID3D12Fence *))fake_release,
    .GetCompletedValue = fake_completed,
    .SetEventOnCompletion = fake_set_event,
};

// The transport's stand-ins: a 256x256 R8G8B8A8_UNORM resource, a queue and
// an allocator that accept everything, a list whose first Close answers
// close_hr.
static D3D12_RESOURCE_DESC *STDMETHODCALLTYPE
fake_resource_desc(ID3D12Resource *self, D3D12_RESOURCE_DESC *out)
{
	(void)self;
	// Zeroing first leaves every field not set below (alignment, layout, flags) at zero.
	memset(out, 0, sizeof(*out));
	out->Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	out->Width = 256;
	out->Height = 256;
	out->DepthOrArraySize = 1;
	out->MipLevels = 1;
	out->Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	out->SampleDesc.Count = 1;
	return out;
}

// Serves both Signal and Wait. Neither touches the fence, so a fence's completed value never
// advances through a fake queue.
static HRESULT STDMETHODCALLTYPE
fake_queue_fence_op(ID3D12CommandQueue *self, ID3D12Fence *fence, UINT64 value)
{
	(void)self;
	(void)fence;
	(void)value;
	return S_OK;
}

static void STDMETHODCALLTYPE
fake_queue_execute(ID3D12CommandQueue *self, UINT count, ID3D12CommandList *const *lists)
{
	(void)self;
	(void)count;
	(void)lists;
}

static HRESULT STDMETHODCALLTYPE
fake_allocator_reset(ID3D12CommandAllocator *self)
{
	(void)self;
	return S_OK;
}

static HRESULT STDMETHODCALLTYPE
fake_list_reset(ID3D12GraphicsCommandList *self, ID3D12CommandAllocator *allocator, ID3D12PipelineState *state)
{
	(void)self;
	(void)allocator;
	(void)state;
	return S_OK;
}

// The first Close answers close_hr, every later one S_OK.
static HRESULT STDMETHODCALLTYPE
fake_list_close(ID3D12GraphicsCommandList *self)
{
	struct xb_fake *f = (struct xb_fake *)(void *)self;
	HRESULT hr = f->close_hr;
	// Clearing here is what makes an injected Close failure one-shot, so a retry or the next
	// frame's Close succeeds.
	f->close_hr = S_OK;
	return hr;
}

static void STDMETHODCALLTYPE
fake_list_copy(ID3D12GraphicsCommandList *self,
               const D3D12_TEXTURE_COPY_LOCATION *dst,
               UINT x,
               UINT y,
               UINT z,
               const D3D12_TEXTURE_COPY_LOCATION *src,
               const D3D12_BOX *box)
{
	(void)self;
	(void)dst;
	(void)x;
	(void)y;
	(void)z;
	(void)src;
	(void)box;
}

// GetDesc is the only resource method beyond IUnknown, and every resource fake reports the same
// 256x256 description.
static ID3D12ResourceVtbl g_resource_vtbl = {
    .QueryInterface = (HRESULT(STDMETHODCALLTYPE *)(ID3D12Resource *, REFIID, void **))fake_qi,
    .AddRef = (ULONG(STDMETHODCALLTYPE *)(ID3D12Resource *))fake_add_ref,
    .Release = (ULONG(STDMETHODCALLTYPE *)(ID3D12Resource *))fake_release,
    .GetDesc = fake_resource_desc,
};

static ID3D12CommandQueueVtbl g_queue_vtbl = {
    .QueryInterface = (HRESULT(STDMETHODCALLTYPE *)(ID3D12CommandQueue *, REFIID, void **))fake_qi,
    .AddRef = (ULONG(STDMETHODCALLTYPE *)(ID3D12CommandQueue *))fake_add_ref,
    .Release = (ULONG(STDMETHODCALLTYPE *)(ID3D12CommandQueue *))fake_release,
    .Signal = fake_queue_fence_op,
    .Wait = fake_queue_fence_op,
    .ExecuteCommandLists = fake_queue_execute,
};

static ID3D12CommandAllocatorVtbl g_allocator_vtbl = {
    .QueryInterface = (HRESULT(STDMETHODCALLTYPE *)(ID3D12CommandAllocator *, REFIID, void **))fake_qi,
    .AddRef = (ULONG(STDMETHODCALLTYPE *)(ID3D12CommandAllocator *))fake_add_ref,
    .Release = (ULONG(STDMETHODCALLTYPE *)(ID3D12CommandAllocator *))fake_release,
    .Reset = fake_allocator_reset,
};

// Lists support Close, Reset and CopyTextureRegion; copies do nothing.
static ID3D12GraphicsCommandListVtbl g_list_vtbl = {
    .QueryInterface = (HRESULT(STDMETHODCALLTYPE *)(ID3D12GraphicsCommandList *, REFIID, void **))fake_qi,
    .AddRef = (ULONG(STDMETHODCALLTYPE *)(ID3D12GraphicsCommandList *))fake_add_ref,
    .Release = (ULONG(STDMETHODCALLTYPE *)(ID3D12GraphicsCommandList *))fake_release,
    .Close = fake_list_close,
    .Reset = fake_list_reset,
    .CopyTextureRegion = fake_list_copy,
};

// Common constructor for transport fakes. The vtable goes in through the unknown member, which
// aliases every interface's lpVtbl. close_hr only matters for list fakes.
static void *
xb_fake_with(void *vtbl, HRESULT close_hr)
{
	struct xb_fake *f = calloc(1, sizeof(*f));
	f->iface.unknown.lpVtbl = vtbl;
	f->refs = 1;
	f->close_hr = close_hr;
	return f;
}

// A plain fake with one reference. calloc leaves completed and both HRESULT fields at zero.
void *
xb_fake_object_new(void)
{
	struct xb_fake *f = calloc(1, sizeof(*f));
	f->iface.unknown.lpVtbl = &g_unknown_vtbl;
	f->refs = 1;
	return f;
}

// The set_event_hr parameter is an int32_t so the header needs no Windows types; it is cast back
// to HRESULT here.
void *
xb_fake_fence_new(uint64_t completed, int32_t set_event_hr)
{
	struct xb_fake *f = calloc(1, sizeof(*f));
	f->iface.fence.lpVtbl = &g_fence_vtbl;
	f->refs = 1;
	f->completed = completed;
	f->set_event_hr = (HRESULT)set_event_hr;
	return f;
}

// Reads the count without changing it. The read stays valid after the count reaches zero, since
// Release never frees.
long
xb_fake_refs(void *obj)
{
	return ((struct xb_fake *)obj)->refs;
}

// Frees the block whatever its count. Call it once per reported object, and only after the bridge
// no longer holds the pointer.
void
xb_fake_free(void *obj)
{
	free(obj);
}

// Builds a bridge record in memory without any device. d3d12_ends picks the xb_ends_d3d12 or
// xb_ends_d3d11 table, and the record's name comes from that table. The ring is 256x256 at 4 bytes
// per pixel, giving a 1024-byte row, which matches the fake resource description; the egress
// extent is 128x128.
struct comp_xbridge *
xb_fixture_bridge(int d3d12_ends)
{
	struct comp_xbridge *xb = calloc(1, sizeof(*xb));
	xb->ends = d3d12_ends ? &xb_ends_d3d12 : &xb_ends_d3d11;
	xb->name = xb->ends->name;
	// -1 marks no current and no probe slot. calloc alone would leave 0, which would name the
	// first slot.
	xb->current_slot = -1;
	xb->probe_slot = -1;
	xb->ingress_mode = COMP_XBRIDGE_INGRESS_DIRECT;
	xb->atlas_format = 28;
	xb->bytes_per_pixel = 4;
	// Kept equal in the record and in sizing, so both copies of the ring extent agree.
	xb->ring_width = xb->sizing.ring_width = 256;
	xb->ring_height = xb->sizing.ring_height = 256;
	xb->sizing.egress_width = 128;
	xb->sizing.egress_height = 128;
	xb->back_fence = 1;
	return xb;
}

// Stores the pointers as they are, without AddRef, so the record takes over references the caller
// already holds.
void
xb_fixture_set_fences(
    struct comp_xbridge *xb, void *cross_fence, void *consumer_fence, uint64_t submitted, uint64_t last_signalled)
{
	xb->cross_fence = cross_fence;
	xb->consumer_fence = consumer_fence;
	xb->submitted = submitted;
	xb->last_signalled = last_signalled;
}

// Puts the same object in a second field with one more reference, so each field holds a reference
// of its own.
static void
xb_share(IUnknown *obj, void **twin)
{
	IUnknown_AddRef(obj);
	*twin = obj;
}

// Builds a one-GPU bridge. Every device role and both queue roles share the given device and queue
// with a reference each; the copy sides, the cross-adapter ring and the fences are then made for
// real on that device. step names the stage being attempted. On any failure the partly built
// record goes through comp_xbridge_destroy and NULL is returned.
struct comp_xbridge *
xb_fixture_single_device(void *d3d12_device, void *d3d12_queue, const char **out_step)
{
	ID3D12Device *dev = d3d12_device;
	struct comp_xbridge *xb = xb_fixture_bridge(1);
	// The egress extent starts at zero here, unlike the 128x128 set by xb_fixture_bridge.
	xb->sizing.egress_width = 0;
	xb->sizing.egress_height = 0;
	xb_share((IUnknown *)dev, (void **)&xb->app_device12);
	xb_share((IUnknown *)dev, (void **)&xb->out_device12);
	xb_share((IUnknown *)dev, (void **)&xb->producer);
	xb_share((IUnknown *)dev, (void **)&xb->consumer);
	xb_share((IUnknown *)d3d12_queue, (void **)&xb->app_queue);
	xb_share((IUnknown *)d3d12_queue, (void **)&xb->out_queue);
	const char *step = NULL;
	HRESULT hr = xb_make_copy_side(dev, &xb->producer_queue, xb->producer_allocators, &xb->producer_list);
	if (SUCCEEDED(hr)) {
		hr = xb_make_copy_side(dev, &xb->consumer_queue, xb->consumer_allocators, &xb->consumer_list);
	}
	// Set only after both copy sides, so a failure in either reports this step, because everything
	// after it is skipped.
	step = "copy queues";
	D3D12_RESOURCE_DESC desc;
	uint32_t pitch;
	uint64_t heap_size;
	if (SUCCEEDED(hr)) {
		// Computes the texture description and heap size once for all slots. pitch is not used
		// further here.
		xb_xring_desc(xb, xb->ring_width, xb->ring_height, xb->atlas_format, &desc, &pitch, &heap_size);
	}
	// Stops at the first failure, leaving the later slots empty.
	for (int i = 0; i < XB_XRING_SLOTS && SUCCEEDED(hr); i++) {
		struct xb_xring_slot *r = &xb->xring[i];
		// Each slot gets its own default-type heap with the shared and cross-adapter flags, 64 KiB
		// alignment and the size from xb_xring_desc.
		D3D12_HEAP_DESC hd = {
		    .SizeInBytes = heap_size,
		    .Properties = {.Type = D3D12_HEAP_TYPE_DEFAULT},
		    .Alignment = 65536,
		    .Flags = D3D12_HEAP_FLAG_SHARED | D3D12_HEAP_FLAG_SHARED_CROSS_ADAPTER,
		};
		step = "cross-adapter heap";
		hr = ID3D12Device_CreateHeap(dev, &hd, &IID_ID3D12Heap, (void **)&r->producer_heap);
		if (SUCCEEDED(hr)) {
			step = "row-major placed texture";
			hr = ID3D12Device_CreatePlacedResource(dev, r->producer_heap, 0, &desc, D3D12_RESOURCE_STATE_COMMON, NULL,
			                                       &IID_ID3D12Resource, (void **)&r->producer_texture);
		}
		if (SUCCEEDED(hr)) {
			// On one device the consumer side is the producer's own heap and texture, held with an
			// extra reference.
			xb_share((IUnknown *)r->producer_heap, (void **)&r->consumer_heap);
			xb_share((IUnknown *)r->producer_texture, (void **)&r->consumer_texture);
		}
	}
	if (SUCCEEDED(hr)) {
		step = "fences";
		hr = ID3D12Device_CreateFence(dev, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence, (void **)&xb->app_fence);
	}
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_CreateFence(dev, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence, (void **)&xb->cross_fence);
	}
	if (SUCCEEDED(hr)) {
		// The consumer's view of the cross fence is the same fence object.
		xb_share((IUnknown *)xb->cross_fence, (void **)&xb->cross_fence_consumer);
		hr = ID3D12Device_CreateFence(dev, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence, (void **)&xb->consumer_fence);
	}
	// Reports the stage reached and destroys what was made; the caller gets NULL and never sees
	// the partial record.
	if (FAILED(hr)) {
		*out_step = step;
		comp_xbridge_destroy(&xb);
		return NULL;
	}
	xb->back_fence = 1;
	xb->gpu_wait = 1;
	// The watchdog starts only once the whole record is built.
	xb_watchdog_start(xb);
	*out_step = NULL;
	return xb;
}

// Puts a new plain fake in field and records it in out while there is room. n counts every fake,
// so a return above max tells the caller that some objects were not recorded. Expects n, out and
// max in scope.
#define XB_FILL(field)                                                                                                 \
	do {                                                                                                           \
		void *o_ = xb_fake_object_new();                                                                       \
		*(void **)&(field) = o_;                                                                               \
		if (n < max) {                                                                                         \
			out[n] = o_;                                                                                   \
		}                                                                                                      \
		n++;                                                                                                   \
	} while (0)

// Overwrites the fields without releasing what they held, so use it on records whose fields are
// still empty, such as one from xb_fixture_bridge.
size_t
xb_fixture_fill_d3d12_side(struct comp_xbridge *xb, void **out, size_t max)
{
	size_t n = 0;
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		XB_FILL(xb->egress[i].resource);
	}
	for (int i = 0; i < XB_XRING_SLOTS; i++) {
		XB_FILL(xb->xring[i].producer_heap);
		XB_FILL(xb->xring[i].consumer_heap);
		XB_FILL(xb->xring[i].producer_texture);
		XB_FILL(xb->xring[i].consumer_texture);
	}
	XB_FILL(xb->ingress_source);
	XB_FILL(xb->retire.entries[0].resource);
	// Tags the first retire entry with the current submitted value, as set by
	// xb_fixture_set_fences if that ran first.
	xb->retire.entries[0].value = xb->submitted;
	XB_FILL(xb->producer);
	XB_FILL(xb->consumer);
	XB_FILL(xb->producer_queue);
	XB_FILL(xb->consumer_queue);
	XB_FILL(xb->producer_list);
	XB_FILL(xb->consumer_list);
	for (int i = 0; i < XB_ALLOCATORS; i++) {
		XB_FILL(xb->producer_allocators[i]);
		XB_FILL(xb->consumer_allocators[i]);
	}
	return n;
}

size_t
xb_fixture_fill_callers(struct comp_xbridge *xb, void **out, size_t max)
{
	size_t n = 0;
	XB_FILL(xb->app_device11);
	XB_FILL(xb->app_context);
	XB_FILL(xb->out_device11);
	XB_FILL(xb->out_context);
	return n;
}

// slot must be a valid egress slot index. The 128x128 extent is the egress size of
// xb_fixture_bridge.
void
xb_fixture_fill_slot(struct comp_xbridge *xb, int slot, uint64_t value, uint64_t layout_generation)
{
	xb->slot_state[slot].fence_value = value;
	xb->slot_state[slot].layout_generation = layout_generation;
	xb->slot_width[slot] = 128;
	xb->slot_height[slot] = 128;
}

// Stores both pointers without AddRef; the reference each caller hands in moves to the bridge.
void
xb_fixture_set_egress_slot_objects(struct comp_xbridge *xb, int slot, void *view, void *resource)
{
	xb->egress[slot].view = (ID3D11ShaderResourceView *)view;
	xb->egress[slot].resource = (ID3D12Resource *)resource;
}

void
xb_fixture_set_degraded(struct comp_xbridge *xb)
{
	xb_set_degraded(xb);
}

void
xb_fixture_enable_probe(struct comp_xbridge *xb)
{
	xb->probe_enabled = 1;
}

uint64_t
xb_fixture_attempts(struct comp_xbridge *xb)
{
	return xb_load64(&xb->attempts);
}

uint64_t
xb_fixture_extent_refusals(struct comp_xbridge *xb)
{
	return xb->extent_guard.refusals;
}

// Like XB_FILL, but builds a fake with the given vtable and Close result; same n, out and max
// contract.
#define XB_FAKE(field, vtbl, hr)                                                                                       \
	do {                                                                                                           \
		void *o_ = xb_fake_with((vtbl), (hr));                                                                 \
		*(void **)&(field) = o_;                                                                               \
		if (n < max) {                                                                                         \
			out[n] = o_;                                                                                   \
		}                                                                                                      \
		n++;                                                                                                   \
	} while (0)

// Returns 3 queues, 2 lists, 2 per allocator index, 1 ingress source, 2 per ring slot and 1 per
// egress slot. As with the other fill helpers, fields are overwritten without releasing what they
// held.
size_t
xb_fixture_fake_transport(
    struct comp_xbridge *xb, int32_t producer_close_hr, int32_t consumer_close_hr, void **out, size_t max)
{
	size_t n = 0;
	XB_FAKE(xb->app_queue, &g_queue_vtbl, S_OK);
	XB_FAKE(xb->producer_queue, &g_queue_vtbl, S_OK);
	XB_FAKE(xb->consumer_queue, &g_queue_vtbl, S_OK);
	// Each list gets its own one-shot Close result, so a test can fail the producer's and
	// consumer's Close independently.
	XB_FAKE(xb->producer_list, &g_list_vtbl, (HRESULT)producer_close_hr);
	XB_FAKE(xb->consumer_list, &g_list_vtbl, (HRESULT)consumer_close_hr);
	for (int i = 0; i < XB_ALLOCATORS; i++) {
		XB_FAKE(xb->producer_allocators[i], &g_allocator_vtbl, S_OK);
		XB_FAKE(xb->consumer_allocators[i], &g_allocator_vtbl, S_OK);
	}
	XB_FAKE(xb->ingress_source, &g_resource_vtbl, S_OK);
	for (int i = 0; i < XB_XRING_SLOTS; i++) {
		XB_FAKE(xb->xring[i].producer_texture, &g_resource_vtbl, S_OK);
		XB_FAKE(xb->xring[i].consumer_texture, &g_resource_vtbl, S_OK);
	}
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		XB_FAKE(xb->egress[i].resource, &g_resource_vtbl, S_OK);
	}
	return n;
}

// kind must index xb->planes. Marks the plane allocated and bound with generation 1 at size x size
// and 4 bytes per pixel, then gives it a fake source and fake ring and egress resources.
size_t
xb_fixture_fake_plane(struct comp_xbridge *xb, int kind, uint32_t size, void **out, size_t max)
{
	size_t n = 0;
	struct xb_plane *p = &xb->planes[kind];
	p->format = 87;
	p->st.bytes_per_pixel = 4;
	p->st.ring_width = size;
	p->st.ring_height = size;
	p->st.allocated = 1;
	p->st.bound = 1;
	p->source_generation = 1;
	XB_FAKE(p->source, &g_resource_vtbl, S_OK);
	for (int i = 0; i < XB_XRING_SLOTS; i++) {
		XB_FAKE(p->xring[i].producer_texture, &g_resource_vtbl, S_OK);
		XB_FAKE(p->xring[i].consumer_texture, &g_resource_vtbl, S_OK);
	}
	for (int i = 0; i < XB_EGRESS_SLOTS; i++) {
		XB_FAKE(p->egress[i].resource, &g_resource_vtbl, S_OK);
	}
	// Runs last, after the extent is set, since it works from p->st.
	xb_plane_reset_rects(&p->st);
	return n;
}
