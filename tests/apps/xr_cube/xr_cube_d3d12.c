// hvn_xr_cube's D3D12 part (XR_KHR_D3D12_enable): a D3D12 device on the
// adapter that the runtime's graphics requirements name, its direct queue,
// a render-target view per swapchain image, and the lit cube drawn with the
// D3D11 part's HLSL compiled at run time (D3DCompile, vs_5_0 and ps_5_0),
// its constants as root constants. Images are handed back to the runtime in
// RENDER_TARGET, as the extension asks; every GPU wait is bounded.
#define COBJMACROS
#include <d3d12.h>
#include <dxgi1_4.h>
#define XR_USE_GRAPHICS_API_D3D12
#include "xr_cube.h"

#include <d3dcompiler.h>

#include <stdio.h>
#include <string.h>

// The limit on each fence wait in submit_and_wait.
#define D3D12_WAIT_MS 5000

// The single D3D12 state. It is static and so zeroed, and every function uses g12 directly instead
// of a struct app field.
static struct
{
	PFN_xrGetD3D12GraphicsRequirementsKHR get_requirements;
	ID3D12Device *device;
	ID3D12CommandQueue *queue;
	ID3D12CommandAllocator *allocator;
	ID3D12GraphicsCommandList *list;
	ID3D12Fence *fence;
	// The last value signalled on fence. It is raised before each signal, so each submit waits for
	// a value never reached before.
	uint64_t fence_value;
	// An auto-reset event (bManualReset FALSE) that the fence sets when a value is reached.
	HANDLE event;
	ID3D12RootSignature *root_signature;
	ID3D12PipelineState *pso;
	ID3D12DescriptorHeap *rtv_heap; // MAX_VIEWS x MAX_IMAGES
	UINT rtv_increment;
	// Textures the runtime owns, stored without AddRef.
	ID3D12Resource *images[MAX_VIEWS][MAX_IMAGES];
	// Kept in static storage so the pointer that d3d12_session_binding returns outlives the call.
	XrGraphicsBindingD3D12KHR binding;
} g12;

// Drops one COM reference and nulls the variable, so repeated destroy calls are no-ops.
static void
release(IUnknown **p)
{
	if (*p != NULL) {
		IUnknown_Release(*p);
		*p = NULL;
	}
}

#define RELEASE(p) release((IUnknown **)&(p))

static int
fail_hr(const char *what, HRESULT hr)
{
	// Returns fail_msg's value so callers can return it directly.
	return fail_msg("%s: HRESULT 0x%08lx", what, (unsigned long)hr);
}

// Slot view * MAX_IMAGES + image in rtv_heap. For example, view 1, image 2 lies (MAX_IMAGES + 2) ×
// rtv_increment bytes past the heap start.
static D3D12_CPU_DESCRIPTOR_HANDLE
rtv_of(uint32_t view, uint32_t image)
{
	D3D12_CPU_DESCRIPTOR_HANDLE h;
	// The table's form of the call: the handle comes back through a pointer.
	g12.rtv_heap->lpVtbl->GetCPUDescriptorHandleForHeapStart(g12.rtv_heap, &h);
	h.ptr += (SIZE_T)(view * MAX_IMAGES + image) * g12.rtv_increment;
	return h;
}

static int
d3d12_load(struct app *a)
{
	XrResult r = xrGetInstanceProcAddr(a->instance, "xrGetD3D12GraphicsRequirementsKHR",
	                                   (PFN_xrVoidFunction *)&g12.get_requirements);
	// Fails when the call fails or leaves the pointer null.
	if (XR_FAILED(r) || g12.get_requirements == NULL) {
		return fail_xr(a, "xrGetD3D12GraphicsRequirementsKHR", r, "not resolved by the runtime");
	}
	return 0;
}

static int
d3d12_create_device(struct app *a)
{
	XrGraphicsRequirementsD3D12KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_D3D12_KHR};
	XrResult r = g12.get_requirements(a->instance, a->system, &req);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrGetD3D12GraphicsRequirementsKHR", r, NULL);
	}
	printf("D3D12 graphics requirements: adapter LUID %08lx:%08lx, feature level 0x%x\n",
	       (unsigned long)req.adapterLuid.HighPart, (unsigned long)req.adapterLuid.LowPart,
	       (unsigned)req.minFeatureLevel);
	IDXGIFactory4 *factory = NULL;
	// IDXGIFactory4 provides EnumAdapterByLuid, which finds the adapter directly instead of
	// scanning the list.
	HRESULT hr = CreateDXGIFactory2(0, &IID_IDXGIFactory4, (void **)&factory);
	if (FAILED(hr)) {
		return fail_hr("CreateDXGIFactory2", hr);
	}
	IDXGIAdapter1 *adapter = NULL;
	hr = IDXGIFactory4_EnumAdapterByLuid(factory, req.adapterLuid, &IID_IDXGIAdapter1, (void **)&adapter);
	RELEASE(factory);
	if (FAILED(hr) || adapter == NULL) {
		return fail_msg("no DXGI adapter has the LUID the runtime asks for");
	}
	DXGI_ADAPTER_DESC1 desc;
	// A failed description only skips the printout.
	if (SUCCEEDED(IDXGIAdapter1_GetDesc1(adapter, &desc))) {
		printf("D3D12 adapter: %ls\n", desc.Description);
	}
	// The runtime's minimum level is passed as the required level, so creation fails on an adapter
	// below it and no later check is needed.
	hr = D3D12CreateDevice((IUnknown *)adapter, req.minFeatureLevel, &IID_ID3D12Device, (void **)&g12.device);
	RELEASE(adapter);
	if (FAILED(hr)) {
		return fail_hr("D3D12CreateDevice", hr);
	}
	// The zeroed fields give normal priority, no flags and node 0.
	D3D12_COMMAND_QUEUE_DESC qd = {0};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	hr = ID3D12Device_CreateCommandQueue(g12.device, &qd, &IID_ID3D12CommandQueue, (void **)&g12.queue);
	// Each step runs only if every earlier one succeeded, so one message covers the first failure.
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_CreateCommandAllocator(g12.device, D3D12_COMMAND_LIST_TYPE_DIRECT,
		                                         &IID_ID3D12CommandAllocator, (void **)&g12.allocator);
	}
	if (SUCCEEDED(hr)) {
		// Command lists are created open. Closing it at once lets d3d12_render's first Reset
		// succeed, since Reset needs a closed list.
		hr = ID3D12Device_CreateCommandList(g12.device, 0, D3D12_COMMAND_LIST_TYPE_DIRECT, g12.allocator, NULL,
		                                    &IID_ID3D12GraphicsCommandList, (void **)&g12.list);
	}
	if (SUCCEEDED(hr)) {
		hr = ID3D12GraphicsCommandList_Close(g12.list);
	}
	if (SUCCEEDED(hr)) {
		// Starts at 0, matching fence_value's initial 0.
		hr = ID3D12Device_CreateFence(g12.device, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence, (void **)&g12.fence);
	}
	if (FAILED(hr)) {
		return fail_hr("creating the D3D12 queue, list and fence", hr);
	}
	g12.event = CreateEventW(NULL, FALSE, FALSE, NULL);
	if (g12.event == NULL) {
		return fail_msg("CreateEventW failed");
	}
	printf("D3D12 device: created on the runtime's adapter\n");
	return 0;
}

static const void *
d3d12_session_binding(struct app *a)
{
	(void)a;
	// Zeroes next and the other fields. The runtime gets both the device and the queue it submits
	// on.
	g12.binding = (XrGraphicsBindingD3D12KHR){XR_TYPE_GRAPHICS_BINDING_D3D12_KHR};
	g12.binding.device = g12.device;
	g12.binding.queue = g12.queue;
	return &g12.binding;
}

static int64_t
d3d12_pick_format(const int64_t *formats, uint32_t count)
{
	// The first sRGB entry in the runtime's order wins, else formats[0].
	for (uint32_t i = 0; i < count; i++) {
		if (formats[i] == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB || formats[i] == DXGI_FORMAT_B8G8R8A8_UNORM_SRGB) {
			return formats[i];
		}
	}
	return formats[0];
}

// Compiles one entry point of k_cube_hlsl and returns a caller-owned blob, or NULL after logging.
static ID3DBlob *
compile(const char *entry, const char *profile)
{
	ID3DBlob *code = NULL;
	ID3DBlob *errors = NULL;
	HRESULT hr = D3DCompile(k_cube_hlsl, strlen(k_cube_hlsl), "cube.hlsl", NULL, NULL, entry, profile, 0, 0, &code,
	                        &errors);
	if (errors != NULL) {
		fprintf(stderr, "hvn_xr_cube: HLSL %s (%s): %s\n", entry, profile,
		        (const char *)ID3D10Blob_GetBufferPointer(errors));
		RELEASE(errors);
	}
	if (FAILED(hr)) {
		fail_hr(entry, hr);
		RELEASE(code);
		return NULL;
	}
	return code;
}

static int
d3d12_create_pipeline(struct app *a)
{
	// One root parameter of 32-bit constants holding the whole struct push_params. Its zero
	// ShaderRegister and RegisterSpace map it to cbuffer Params at b0, space 0.
	D3D12_ROOT_PARAMETER param = {0};
	param.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
	param.Constants.Num32BitValues = sizeof(struct push_params) / 4;
	param.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
	// No static samplers and no flags are needed, because nothing is sampled and no input layout
	// is used.
	D3D12_ROOT_SIGNATURE_DESC rs = {0};
	rs.NumParameters = 1;
	rs.pParameters = &param;
	ID3DBlob *blob = NULL;
	ID3DBlob *errors = NULL;
	HRESULT hr = D3D12SerializeRootSignature(&rs, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors);
	// Messages from serialization are printed whether or not it succeeded.
	if (errors != NULL) {
		fprintf(stderr, "hvn_xr_cube: root signature: %s\n", (const char *)ID3D10Blob_GetBufferPointer(errors));
		RELEASE(errors);
	}
	if (SUCCEEDED(hr)) {
		hr = ID3D12Device_CreateRootSignature(g12.device, 0, ID3D10Blob_GetBufferPointer(blob),
		                                      ID3D10Blob_GetBufferSize(blob), &IID_ID3D12RootSignature,
		                                      (void **)&g12.root_signature);
	}
	RELEASE(blob);
	if (FAILED(hr)) {
		return fail_hr("creating the root signature", hr);
	}
	ID3DBlob *vs = compile("vs_main", "vs_5_0");
	// The pixel shader is compiled only if the vertex shader was. Releasing vs alone then covers
	// both failure cases, because ps is NULL in each.
	ID3DBlob *ps = vs != NULL ? compile("ps_main", "ps_5_0") : NULL;
	if (vs == NULL || ps == NULL) {
		RELEASE(vs);
		return 1;
	}
	// The zeroed fields leave blending, depth-stencil and the input layout off.
	D3D12_GRAPHICS_PIPELINE_STATE_DESC pd = {0};
	pd.pRootSignature = g12.root_signature;
	pd.VS.pShaderBytecode = ID3D10Blob_GetBufferPointer(vs);
	pd.VS.BytecodeLength = ID3D10Blob_GetBufferSize(vs);
	pd.PS.pShaderBytecode = ID3D10Blob_GetBufferPointer(ps);
	pd.PS.BytecodeLength = ID3D10Blob_GetBufferSize(ps);
	// A zero write mask would write no colour channel.
	pd.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
	// A zero sample mask would drop every sample.
	pd.SampleMask = 0xffffffffu;
	pd.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
	pd.RasterizerState.CullMode = D3D12_CULL_MODE_NONE; // the pixel shader drops the back faces
	pd.RasterizerState.DepthClipEnable = TRUE;
	pd.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
	pd.NumRenderTargets = 1;
	// Must equal the format of the views created in d3d12_setup_images, so the swapchain format
	// has to be chosen before this runs.
	pd.RTVFormats[0] = (DXGI_FORMAT)a->format;
	pd.SampleDesc.Count = 1;
	hr = ID3D12Device_CreateGraphicsPipelineState(g12.device, &pd, &IID_ID3D12PipelineState, (void **)&g12.pso);
	RELEASE(vs);
	RELEASE(ps);
	if (FAILED(hr)) {
		return fail_hr("ID3D12Device::CreateGraphicsPipelineState", hr);
	}
	D3D12_DESCRIPTOR_HEAP_DESC hd = {0};
	hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_RTV;
	// Room for every view × image slot that rtv_of can address.
	hd.NumDescriptors = MAX_VIEWS * MAX_IMAGES;
	hr = ID3D12Device_CreateDescriptorHeap(g12.device, &hd, &IID_ID3D12DescriptorHeap, (void **)&g12.rtv_heap);
	if (FAILED(hr)) {
		return fail_hr("creating the RTV heap", hr);
	}
	// The descriptor stride depends on the device, so it is queried rather than assumed.
	g12.rtv_increment = ID3D12Device_GetDescriptorHandleIncrementSize(g12.device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
	return 0;
}

static int
d3d12_setup_images(struct app *a, uint32_t v)
{
	struct view_target *t = &a->targets[v];
	XrSwapchainImageD3D12KHR images[MAX_IMAGES];
	for (uint32_t i = 0; i < t->image_count; i++) {
		memset(&images[i], 0, sizeof(images[i]));
		images[i].type = XR_TYPE_SWAPCHAIN_IMAGE_D3D12_KHR;
	}
	XrResult r = xrEnumerateSwapchainImages(t->swapchain, t->image_count, &t->image_count,
	                                        (XrSwapchainImageBaseHeader *)images);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateSwapchainImages", r, NULL);
	}
	// The MAX_IMAGES bound keeps the loop inside images[] and the heap.
	for (uint32_t i = 0; i < t->image_count && i < MAX_IMAGES; i++) {
		if (images[i].texture == NULL) {
			return fail_msg("swapchain %u image %u has no texture", v, i);
		}
		g12.images[v][i] = images[i].texture;
		// The texture may be typeless: the view names the swapchain's format.
		D3D12_RENDER_TARGET_VIEW_DESC rd = {0};
		rd.Format = (DXGI_FORMAT)a->format;
		rd.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
		// Writes the descriptor into this image's heap slot; the call returns nothing to check.
		ID3D12Device_CreateRenderTargetView(g12.device, images[i].texture, &rd, rtv_of(v, i));
	}
	return 0;
}

// Runs the list and waits for it, at most D3D12_WAIT_MS.
static int
submit_and_wait(void)
{
	// The list must be closed before a queue can execute it.
	HRESULT hr = ID3D12GraphicsCommandList_Close(g12.list);
	if (FAILED(hr)) {
		return fail_hr("ID3D12GraphicsCommandList::Close", hr);
	}
	ID3D12CommandList *lists[] = {(ID3D12CommandList *)g12.list};
	ID3D12CommandQueue_ExecuteCommandLists(g12.queue, 1, lists);
	const uint64_t value = ++g12.fence_value;
	ID3D12CommandQueue_Signal(g12.queue, g12.fence, value);
	// If the fence already passed value, no event is armed.
	if (ID3D12Fence_GetCompletedValue(g12.fence) < value) {
		ID3D12Fence_SetEventOnCompletion(g12.fence, value, g12.event);
		// The value is read again after arming, so a fence that completed meanwhile needs no wait.
		// A timeout or failed wait reports an error.
		if (ID3D12Fence_GetCompletedValue(g12.fence) < value &&
		    WaitForSingleObject(g12.event, D3D12_WAIT_MS) != WAIT_OBJECT_0) {
			return fail_msg("the D3D12 frame did not finish within %u ms", D3D12_WAIT_MS);
		}
	}
	return 0;
}

static int
d3d12_render(struct app *a, const XrView *views, double t, const uint32_t *image_index)
{
	// Resetting the allocator is valid only once the GPU is done with its commands.
	// submit_and_wait guarantees that by waiting at the end of every frame.
	HRESULT hr = ID3D12CommandAllocator_Reset(g12.allocator);
	if (SUCCEEDED(hr)) {
		// Passing pso makes it the list's initial pipeline state.
		hr = ID3D12GraphicsCommandList_Reset(g12.list, g12.allocator, g12.pso);
	}
	if (FAILED(hr)) {
		return fail_hr("resetting the command list", hr);
	}
	ID3D12GraphicsCommandList *l = g12.list;
	// The root signature and topology stay set for every draw recorded in this list.
	ID3D12GraphicsCommandList_SetGraphicsRootSignature(l, g12.root_signature);
	ID3D12GraphicsCommandList_IASetPrimitiveTopology(l, D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	for (uint32_t v = 0; v < a->view_count; v++) {
		const struct view_target *tg = &a->targets[v];
		const D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_of(v, image_index[v]);
		ID3D12GraphicsCommandList_ClearRenderTargetView(l, rtv, k_clear_colour[v % 2], 0, NULL);
		ID3D12GraphicsCommandList_OMSetRenderTargets(l, 1, &rtv, FALSE, NULL);
		D3D12_VIEWPORT vp = {0.0f, 0.0f, (float)tg->width, (float)tg->height, 0.0f, 1.0f};
		// D3D12 has no default scissor, so one covering the whole image must be set for anything
		// to draw.
		D3D12_RECT scissor = {0, 0, tg->width, tg->height};
		ID3D12GraphicsCommandList_RSSetViewports(l, 1, &vp);
		ID3D12GraphicsCommandList_RSSetScissorRects(l, 1, &scissor);
		struct push_params pc;
		cube_params(a, views, t, &views[v].pose, v, CLIP_Y_UP, &pc);
		// Root constants are recorded into the list with each draw, so each view's draw keeps its
		// own values without a buffer.
		ID3D12GraphicsCommandList_SetGraphicsRoot32BitConstants(l, 0, sizeof(pc) / 4, &pc, 0);
		// 36 vertices, one instance, with positions generated from SV_VertexID.
		ID3D12GraphicsCommandList_DrawInstanced(l, 36, 1, 0, 0);
	}
	// No resource barriers are recorded; the images stay in RENDER_TARGET throughout. The wait
	// ensures the list and allocator are free for the next frame.
	return submit_and_wait();
}

static void
d3d12_destroy_images(struct app *a)
{
	(void)a;
	memset(g12.images, 0, sizeof(g12.images)); // owned by the runtime's swapchains
}

static void
d3d12_destroy_device(struct app *a)
{
	(void)a;
	// Device children are released before the device; the event handle is closed last.
	RELEASE(g12.rtv_heap);
	RELEASE(g12.pso);
	RELEASE(g12.root_signature);
	RELEASE(g12.fence);
	RELEASE(g12.list);
	RELEASE(g12.allocator);
	RELEASE(g12.queue);
	RELEASE(g12.device);
	// The null check makes a second call or a call after failed setup a no-op.
	if (g12.event != NULL) {
		CloseHandle(g12.event);
		g12.event = NULL;
	}
}

// Writes the DXGI format each swapchain texture actually has into out. count is the capacity in
// and the runtime's count out.
static int
d3d12_image_formats(struct app *a, XrSwapchain sc, uint32_t count, int64_t *out)
{
	XrSwapchainImageD3D12KHR images[MAX_IMAGES];
	for (uint32_t i = 0; i < count; i++) {
		memset(&images[i], 0, sizeof(images[i]));
		images[i].type = XR_TYPE_SWAPCHAIN_IMAGE_D3D12_KHR;
	}
	XrResult r = xrEnumerateSwapchainImages(sc, count, &count, (XrSwapchainImageBaseHeader *)images);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateSwapchainImages", r, NULL);
	}
	for (uint32_t i = 0; i < count; i++) {
		if (images[i].texture == NULL) {
			return fail_msg("image %u has no texture", i);
		}
		// The table's form of the call: the description comes back through
		// a pointer.
		D3D12_RESOURCE_DESC desc;
		images[i].texture->lpVtbl->GetDesc(images[i].texture, &desc);
		out[i] = desc.Format;
	}
	return 0;
}

// Binds the D3D12 functions to the gfx_api slots, sharing the DXGI depth list and
// conform_dxgi_typeless with gfx_d3d11.
const struct gfx_api gfx_d3d12 = {
    .name = "d3d12",
    .extension = XR_KHR_D3D12_ENABLE_EXTENSION_NAME,
    .load = d3d12_load,
    .create_device = d3d12_create_device,
    .session_binding = d3d12_session_binding,
    .pick_format = d3d12_pick_format,
    .create_pipeline = d3d12_create_pipeline,
    .setup_images = d3d12_setup_images,
    .render = d3d12_render,
    .destroy_images = d3d12_destroy_images,
    .destroy_device = d3d12_destroy_device,
    .image_formats = d3d12_image_formats,
    .depth_formats = k_dxgi_depth_formats,
    .image_format_of = conform_dxgi_typeless,
};
