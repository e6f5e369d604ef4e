// The bridge's two flavours of ends, one const table each (xb_ends in
// comp_xbridge_internal.h), chosen once at creation. With D3D11 ends the
// bridge makes its own producer and consumer D3D12 devices and shares every
// fence and egress texture with the caller's D3D11 devices by NT handle; with
// D3D12 ends the caller's devices are the producer and the consumer, nothing
// is shared and every wait is a direct queue wait.
#include "comp_xbridge_internal.h"

#include "d3d_helpers.h"

#include "u_logging.h"

/*
 * D3D11 ends.
 */

static void
d3d11_take_caller_objects(struct comp_xbridge *xb, const struct comp_xbridge_info *info, struct xb_create_check *c)
{
	// Starts as a failure so that, with no app device, the recorded app fence result is not a
	// success code.
	HRESULT hr = E_POINTER;
	// Each QueryInterface takes its own reference into xb; on failure COM leaves the field NULL,
	// and the code below tests those fields rather than these results.
	if (info->app_device != NULL) {
		IUnknown_QueryInterface(info->app_device, &IID_ID3D11Device, (void **)&xb->app_device11);
	}
	if (info->app_context != NULL) {
		IUnknown_QueryInterface(info->app_context, &IID_ID3D11DeviceContext, (void **)&xb->app_context);
	}
	if (info->out_device != NULL) {
		IUnknown_QueryInterface(info->out_device, &IID_ID3D11Device, (void **)&xb->out_device11);
	}
	if (info->out_context != NULL) {
		IUnknown_QueryInterface(info->out_context, &IID_ID3D11DeviceContext, (void **)&xb->out_context);
	}
	// The Device5 and Context4 interfaces are needed to open and wait on shared fences on the
	// output side.
	if (xb->out_device11 != NULL) {
		ID3D11Device_QueryInterface(xb->out_device11, &IID_ID3D11Device5, (void **)&xb->out_device5);
	}
	if (xb->out_context != NULL) {
		ID3D11DeviceContext_QueryInterface(xb->out_context, &IID_ID3D11DeviceContext4, (void **)&xb->out_context4);
	}
	// Only the app side's results reach hr, and so reach c->app_fence_hr.
	if (xb->app_device11 != NULL) {
		hr = ID3D11Device_QueryInterface(xb->app_device11, &IID_ID3D11Device5, (void **)&xb->app_device5);
	}
	// Context4 is queried only after Device5 succeeded, so the first failure in the chain is the
	// code that gets recorded.
	if (SUCCEEDED(hr)) {
		hr = xb->app_context != NULL ? ID3D11DeviceContext_QueryInterface(xb->app_context, &IID_ID3D11DeviceContext4,
		                                                                  (void **)&xb->app_context4)
		                             : E_POINTER;
	}
	// App-side fences need both the Device5 and the Context4 interface; either one alone is not
	// enough.
	c->app_has_d3d11_fences = xb->app_device5 != NULL && xb->app_context4 != NULL;
	c->app_fence_hr = (int32_t)hr;
}

typedef HRESULT(WINAPI *xb_create_device_fn)(IUnknown *, D3D_FEATURE_LEVEL, REFIID, void **);

static const char *
d3d11_make_copy_devices(struct comp_xbridge *xb, const struct comp_xbridge_info *info)
{
	char b[16];
	// d3d12.dll is loaded at run time and the handle is kept in xb.
	xb->d3d12_library = LoadLibraryW(L"d3d12.dll");
	xb_create_device_fn create =
	    xb->d3d12_library != NULL
	        ? (xb_create_device_fn)(void (*)(void))GetProcAddress(xb->d3d12_library, "D3D12CreateDevice")
	        : NULL;
	// The producer is made on the app's adapter and the consumer on the scanout adapter, both at
	// feature level 11_0.
	HRESULT hr = create != NULL ? create((IUnknown *)info->app_adapter, D3D_FEATURE_LEVEL_11_0, &IID_ID3D12Device,
	                                     (void **)&xb->producer)
	                            : HRESULT_FROM_WIN32(GetLastError());
	// The NULL test also catches a failed lookup whose GetLastError code turns into a success
	// HRESULT.
	if (FAILED(hr) || xb->producer == NULL) {
		U_LOG_W("%s: D3D12CreateDevice(producer/app adapter) failed %s", xb->name, xb_hr(hr, b, sizeof(b)));
		return "D3D12CreateDevice failed";
	}
	// create is known to be non-NULL here, because the producer was made with it.
	hr = create((IUnknown *)info->scanout_adapter, D3D_FEATURE_LEVEL_11_0, &IID_ID3D12Device, (void **)&xb->consumer);
	if (FAILED(hr) || xb->consumer == NULL) {
		U_LOG_W("%s: D3D12CreateDevice(consumer/scanout adapter) failed %s", xb->name, xb_hr(hr, b, sizeof(b)));
		return "D3D12CreateDevice failed";
	}
	return NULL;
}

static HRESULT
d3d11_make_egress_texture(
    struct comp_xbridge *xb, struct xb_egress_slot *s, uint32_t w, uint32_t h, uint32_t fmt, bool render_target)
{
	// The consumer reads the egress through a shared handle, so there is nothing to build without
	// an output device.
	if (xb->out_device11 == NULL) {
		return E_POINTER; // no output device was given
	}
	// SHARED_NTHANDLE is combined with SHARED, as D3D11 requires, so the texture can be exported
	// as an NT handle.
	D3D11_TEXTURE2D_DESC td = {
	    .Width = w,
	    .Height = h,
	    .MipLevels = 1,
	    .ArraySize = 1,
	    .Format = (DXGI_FORMAT)fmt,
	    .SampleDesc = {1, 0},
	    .Usage = D3D11_USAGE_DEFAULT,
	    .BindFlags = D3D11_BIND_SHADER_RESOURCE | (render_target ? D3D11_BIND_RENDER_TARGET : 0),
	    .MiscFlags = D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_SHARED_NTHANDLE,
	};
	HRESULT hr = ID3D11Device_CreateTexture2D(xb->out_device11, &td, NULL, &s->texture);
	if (SUCCEEDED(hr)) {
		// The steps run in order — texture, shader view, shared handle, then import on the
		// consumer — and each runs only if all before it succeeded.
		hr = ID3D11Device_CreateShaderResourceView(xb->out_device11, (ID3D11Resource *)s->texture, NULL, &s->view);
	}
	if (SUCCEEDED(hr)) {
		IDXGIResource1 *r1 = NULL;
		hr = ID3D11Texture2D_QueryInterface(s->texture, &IID_IDXGIResource1, (void **)&r1);
		if (SUCCEEDED(hr)) {
			hr = IDXGIResource1_CreateSharedHandle(r1, NULL, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE,
			                                       NULL, &s->handle);
			IDXGIResource1_Release(r1);
		}
	}
	if (SUCCEEDED(hr)) {
		// The handle is opened on the consumer device, which is how the consumer gets write access
		// to the output device's texture.
		hr = d3d_import_image(xb->consumer, s->handle, xb->name, &s->resource);
	}
	if (FAILED(hr)) {
		// Any failure hands the partly built slot to xb_free_egress_slot, so the caller never gets
		// a half-made slot.
		xb_free_egress_slot(s, true);
	}
	return hr;
}

// The app device's own fence, shared and opened on the producer.
static HRESULT
d3d11_make_app_fence(struct comp_xbridge *xb)
{
	// The fence starts at 0 and is flagged as shared so it can be exported and opened on the
	// producer.
	HRESULT hr = ID3D11Device5_CreateFence(xb->app_device5, 0, D3D11_FENCE_FLAG_SHARED, &IID_ID3D11Fence,
	                                       (void **)&xb->app_fence11);
	if (SUCCEEDED(hr)) {
		hr = ID3D11Fence_CreateSharedHandle(xb->app_fence11, NULL, GENERIC_ALL, NULL, &xb->app_fence_handle);
	}
	if (SUCCEEDED(hr)) {
		// Opened on the producer, so the producer's queue can wait on values the app context
		// signals.
		hr = d3d_import_fence(xb->producer, xb->app_fence_handle, xb->name, &xb->app_fence);
	}
	return hr;
}

// The app device opens the producer's fence so that it can wait for the
// producer to have read what it hands over; without it the direct ingress
// has no back-pressure and the staged ring is latched instead.
static const char *
d3d11_open_back_fence(struct comp_xbridge *xb)
{
	char b[16];
	// The app device opens the producer's cross fence by the handle made for it.
	HRESULT hr = ID3D11Device5_OpenSharedFence(xb->app_device5, xb->cross_fence_handle, &IID_ID3D11Fence,
	                                           (void **)&xb->cross_fence_app11);
	xb->back_fence = SUCCEEDED(hr) && xb->cross_fence_app11 != NULL;
	if (xb->back_fence) {
		return NULL;
	}
	U_LOG_W("%s: the app device could not open the producer fence %s — ingress Option I has no back-pressure and is "
	        "unsafe; latching the staged ingress ring (#918)",
	        xb->name, xb_hr(hr, b, sizeof(b)));
	// If the latch fails as well, the string returned here becomes the creation error.
	if (!xb_latch_staged_ingress(xb, "ingress Option I has no back-pressure on this device")) {
		return "ingress back-fence unavailable";
	}
	return NULL;
}

// The consumer's fence, shared so that the output device can wait on it.
static HRESULT
d3d11_make_consumer_fence(struct comp_xbridge *xb)
{
	// The fence is flagged as shared so that d3d11_open_output_wait can open its handle on the
	// output device.
	HRESULT hr = ID3D12Device_CreateFence(xb->consumer, 0, D3D12_FENCE_FLAG_SHARED, &IID_ID3D12Fence,
	                                      (void **)&xb->consumer_fence);
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_CreateSharedHandle(xb->consumer, (ID3D12DeviceChild *)xb->consumer_fence, NULL, GENERIC_ALL,
		                                     NULL, &xb->consumer_fence_handle);
	}
	return hr;
}

static void
d3d11_open_output_wait(struct comp_xbridge *xb)
{
	char b[16];
	// Without the context's Wait an opening is of no use, and its line must
	// not print a success code.
	HRESULT hr = xb->out_device5 != NULL && xb->out_context4 != NULL
	                 ? ID3D11Device5_OpenSharedFence(xb->out_device5, xb->consumer_fence_handle, &IID_ID3D11Fence,
	                                                 (void **)&xb->consumer_fence_out11)
	                 : E_NOINTERFACE;
	// gpu_wait is true only when Device5, Context4 and the opened fence all exist, and
	// d3d11_output_wait relies on that.
	xb->gpu_wait = SUCCEEDED(hr) && xb->consumer_fence_out11 != NULL;
	if (!xb->gpu_wait) {
		U_LOG_W("%s: output device could not open the consumer fence %s — slot picks stay CPU-verified only",
		        xb->name, xb_hr(hr, b, sizeof(b)));
	}
}

static void
d3d11_app_signal(struct comp_xbridge *xb, uint64_t value)
{
	// Signals the app fence from the app context.
	ID3D11DeviceContext4_Signal(xb->app_context4, xb->app_fence11, value);
	// D3D11 keeps commands until a flush, so without this a producer waiting on the signal might
	// never see it.
	ID3D11DeviceContext_Flush(xb->app_context);
}

static void
d3d11_app_wait(struct comp_xbridge *xb, uint64_t value)
{
	// Skips the wait when no back fence was opened, which is the case after a latch to the staged
	// ring.
	if (xb->app_context4 != NULL && xb->cross_fence_app11 != NULL) {
		ID3D11DeviceContext4_Wait(xb->app_context4, xb->cross_fence_app11, value);
	}
}

static void
d3d11_output_wait(struct comp_xbridge *xb, uint64_t value)
{
	// Checks nothing, so it must run only when gpu_wait is set.
	ID3D11DeviceContext4_Wait(xb->out_context4, xb->consumer_fence_out11, value);
}

// An opened source is ours: it is released once the producer has passed
// every copy that may read it (dropped, not freed, when it never does).
static void
d3d11_drop_source(struct comp_xbridge *xb, ID3D12Resource **source, const char *place)
{
	// Waits on the cross fence for the newest submission; whether that drain finished decides
	// whether xb_put releases the source or only drops it.
	bool drained = xb_drain_fence(xb, xb->cross_fence, xb_load64(&xb->submitted), place);
	xb_put((IUnknown **)(void *)source, drained);
}

// The table for D3D11 ends: egress textures are bound by handle, and the content probe reads the
// egress back.
const struct xb_ends xb_ends_d3d11 = {
    .name = "d3d11 xbridge",
    .d3d12 = false,
    .take_caller_objects = d3d11_take_caller_objects,
    .make_copy_devices = d3d11_make_copy_devices,
    .make_egress_texture = d3d11_make_egress_texture,
    .make_app_fence = d3d11_make_app_fence,
    .open_back_fence = d3d11_open_back_fence,
    .make_consumer_fence = d3d11_make_consumer_fence,
    .open_output_wait = d3d11_open_output_wait,
    .app_signal = d3d11_app_signal,
    .app_wait = d3d11_app_wait,
    .output_wait = d3d11_output_wait,
    .drop_plane_source = d3d11_drop_source,
    .binds_by_handle = true,
    .readback_probe = true,
    .created_note = NULL,
};

/*
 * D3D12 ends.
 */

static void
d3d12_take_caller_objects(struct comp_xbridge *xb, const struct comp_xbridge_info *info, struct xb_create_check *c)
{
	// Each interface the caller gave is queried; whether each one was found is recorded in c, and
	// c rather than this function decides whether creation goes on.
	if (info->app_device != NULL) {
		IUnknown_QueryInterface(info->app_device, &IID_ID3D12Device, (void **)&xb->app_device12);
	}
	if (info->app_queue != NULL) {
		IUnknown_QueryInterface(info->app_queue, &IID_ID3D12CommandQueue, (void **)&xb->app_queue);
	}
	if (info->out_device != NULL) {
		IUnknown_QueryInterface(info->out_device, &IID_ID3D12Device, (void **)&xb->out_device12);
	}
	if (info->out_queue != NULL) {
		IUnknown_QueryInterface(info->out_queue, &IID_ID3D12CommandQueue, (void **)&xb->out_queue);
	}
	c->has_app_device = xb->app_device12 != NULL;
	c->has_app_queue = xb->app_queue != NULL;
	c->has_out_device = xb->out_device12 != NULL;
	c->has_out_queue = xb->out_queue != NULL;
}

static const char *
d3d12_make_copy_devices(struct comp_xbridge *xb, const struct comp_xbridge_info *info)
{
	(void)info;
	// The producer and consumer are the caller's own devices. The AddRef gives each of these
	// fields its own reference, apart from the one in app_device12 and out_device12, so both can
	// be released on their own; both devices must be non-NULL here.
	ID3D12Device_AddRef(xb->app_device12);
	xb->producer = xb->app_device12;
	ID3D12Device_AddRef(xb->out_device12);
	xb->consumer = xb->out_device12;
	return NULL;
}

static HRESULT
d3d12_make_egress_texture(
    struct comp_xbridge *xb, struct xb_egress_slot *s, uint32_t w, uint32_t h, uint32_t fmt, bool render_target)
{
	// Made directly on the output device, which is also the consumer, so no shared handle or
	// shader view is needed.
	D3D12_HEAP_PROPERTIES hp = {.Type = D3D12_HEAP_TYPE_DEFAULT};
	D3D12_RESOURCE_DESC d = {
	    .Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D,
	    .Width = w,
	    .Height = h,
	    .DepthOrArraySize = 1,
	    .MipLevels = 1,
	    .Format = (DXGI_FORMAT)fmt,
	    .SampleDesc = {1, 0},
	    .Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN,
	    .Flags = (render_target ? D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET : D3D12_RESOURCE_FLAG_NONE) |
	             D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS,
	};
	return ID3D12Device_CreateCommittedResource(xb->out_device12, &hp, D3D12_HEAP_FLAG_NONE, &d,
	                                            D3D12_RESOURCE_STATE_COMMON, NULL, &IID_ID3D12Resource,
	                                            (void **)&s->resource);
}

static HRESULT
d3d12_make_app_fence(struct comp_xbridge *xb)
{
	// Not shared, because the producer is the app device and the app queue signals it directly.
	return ID3D12Device_CreateFence(xb->producer, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence, (void **)&xb->app_fence);
}

// The app queue waits on the producer's fence itself.
static const char *
d3d12_open_back_fence(struct comp_xbridge *xb)
{
	// The app queue is on the producer's device and can wait on the cross fence directly, so
	// back-pressure is always there.
	xb->back_fence = 1;
	return NULL;
}

static HRESULT
d3d12_make_consumer_fence(struct comp_xbridge *xb)
{
	return ID3D12Device_CreateFence(xb->consumer, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence,
	                                (void **)&xb->consumer_fence);
}

// The output queue is the consumer's own device: it always waits on the GPU.
static void
d3d12_open_output_wait(struct comp_xbridge *xb)
{
	// No opening is needed, so GPU waits are always on with D3D12 ends.
	xb->gpu_wait = 1;
}

static void
d3d12_app_signal(struct comp_xbridge *xb, uint64_t value)
{
	ID3D12CommandQueue_Signal(xb->app_queue, xb->app_fence, value);
}

static void
d3d12_app_wait(struct comp_xbridge *xb, uint64_t value)
{
	// This is a direct queue wait on the cross fence; nothing was opened for it.
	ID3D12CommandQueue_Wait(xb->app_queue, xb->cross_fence, value);
}

static void
d3d12_output_wait(struct comp_xbridge *xb, uint64_t value)
{
	ID3D12CommandQueue_Wait(xb->out_queue, xb->consumer_fence, value);
}

// The caller's resource may still be read by a copy in flight: the retire
// ring lets it go once the producer has passed it.
static void
d3d12_drop_source(struct comp_xbridge *xb, ID3D12Resource **source, const char *place)
{
	(void)place;
	// Unlike the D3D11 path it never blocks: the retire ring releases the resource once the
	// producer's fence passes its submission.
	xb_retire_source(xb, *source);
	*source = NULL;
}

// The table for D3D12 ends: nothing is bound by handle and there is no readback probe;
// created_note is the text given when a bridge with these ends is made.
const struct xb_ends xb_ends_d3d12 = {
    .name = "d3d12 xbridge",
    .d3d12 = true,
    .take_caller_objects = d3d12_take_caller_objects,
    .make_copy_devices = d3d12_make_copy_devices,
    .make_egress_texture = d3d12_make_egress_texture,
    .make_app_fence = d3d12_make_app_fence,
    .open_back_fence = d3d12_open_back_fence,
    .make_consumer_fence = d3d12_make_consumer_fence,
    .open_output_wait = d3d12_open_output_wait,
    .app_signal = d3d12_app_signal,
    .app_wait = d3d12_app_wait,
    .output_wait = d3d12_output_wait,
    .drop_plane_source = d3d12_drop_source,
    .binds_by_handle = false,
    .readback_probe = false,
    .created_note = "D3D12 ends — the producer IS the app device and the consumer IS the output device, so the "
                    "atlas and the egress ring are unshared, ingress is Option I with no open to fail, and both "
                    "GPU-side waits are direct queue waits. Planes are refused on this path (#918 D12-3a)",
};
