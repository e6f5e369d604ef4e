// The conformance suite's pipelined frame loop, through the Khronos loader on
// the simulated display, for Vulkan, D3D11, D3D12 and OpenGL: an
// application that keeps its simulation and its rendering on two threads,
// as engines do.
//
//   simulation thread: xrWaitFrame, then busy-wait 90 % of the predicted
//                      display period, then hand the frame over;
//   frame thread:      xrBeginFrame, then 70 % of the period "rendering"
//                      (acquire, a GPU clear waited for and release of every
//                      view's image, the rest busy-waited), then xrEndFrame
//                      with a projection layer of every view.
//
// 180 frames of warm-up, then 200 timed. It prints the suite's two figures:
// overhead = the average wall time of a frame / the predicted display
// period - 1 (the suite's limit is below 0.5), and the average xrBeginFrame
// time / the period (the limit is below 0.1), beside the average
// xrWaitFrame and xrEndFrame times. Every frame is checked, warm-up
// included: each call succeeds (a discarded frame fails), shouldRender is
// set, display times rise and the frame's images were drawn on the GPU
// within 2 s; figures are printed only for an API whose every frame passed.
// Whether each frame reached the service is checked by frame_loop_bench.sh,
// which runs this program in process and through the service side by side
// and prints the ratios. Not a test: nothing is asserted about the times.
//
//   frame_loop_bench [vulkan|d3d11|d3d12|opengl ...]   (all four when none is named)
//
// After the table, per API whose every frame passed, one line "RESULT api=A
// frames=N layered=L period_ms=P overhead=O begin=B wait_ms=W begin_ms=G
// end_ms=E" for the script (L: every frame it ended with a layer, those
// while the session was VISIBLE before FOCUSED included).
#include "xr_loader_app.h"

#include <GL/glext.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Warm-up frames run through the same loop and checks as the timed ones but are left out of the
// figures. Frame numbers in failures count from the first timed frame, so warm-up frames show as
// -180 to -1.
#define WARMUP_FRAMES 180
#define TIMED_FRAMES 200
// These are shares of the predicted display period. With a 10 ms period, the simulation thread
// busy-waits 9 ms after xrWaitFrame and the frame thread spends 7 ms from xrBeginFrame to its
// xrEndFrame.
#define SIMULATION_SHARE 0.9
#define RENDER_SHARE 0.7
// Milliseconds allowed for one frame's GPU work and for each swapchain image wait. Where Vulkan
// and OpenXR take nanoseconds it is multiplied by 1000000, giving 2000000000.
#define RENDER_BOUND_MS 2000
// The bound of every hand-over between the two threads.
#define HANDOVER_BOUND_MS 5000

/*
 *
 * Each API's render part: one submission per frame clearing every view's
 * acquired image, waited for on the GPU.
 *
 */

struct part;

// One table per API, called in order: setup on the application thread, thread_begin once on the
// frame thread, render once per frame there, and teardown back on the application thread.
struct part_ops
{
	// After the session's swapchains exist, on the application thread.
	bool (*setup)(struct part *p, struct xla_app *app, struct xla_session *s);
	// On the frame thread, before its first frame.
	bool (*thread_begin)(struct part *p);
	// Clears view v's image index[v] for every view; true when the GPU
	// finished it within the bound.
	bool (*render)(struct part *p, const uint32_t *index, float shade);
	// Called by run_api even when setup failed or stopped halfway, so each teardown skips handles
	// that are still zero.
	void (*teardown)(struct part *p);
};

// Images per swapchain the parts can hold. enumerate refuses a swapchain with more, and
// render_views refuses an acquired index at or past it.
#define MAX_IMAGES 8

// One API's render state. run_api zeroes it before setup, so teardown can tell created objects
// (non-zero) from absent ones; only the running API's fields are filled.
struct part
{
	struct xla_app *app;
	// The session's view count, set before setup; each render clears index[0] to index[views - 1].
	uint32_t views;
	// Vulkan.
	PFN_vkGetDeviceProcAddr gdpa;
	// Queue 0 of the device's family. Every render waits for its own submission before returning,
	// so one command buffer and one fence serve every frame.
	VkQueue queue;
	VkCommandPool pool;
	VkCommandBuffer cmd;
	VkFence fence;
	// Images by view and image index; slots past a swapchain's count stay VK_NULL_HANDLE from the
	// zeroed array.
	VkImage vk_images[XLA_MAX_VIEWS][MAX_IMAGES];
	PFN_vkBeginCommandBuffer vkBeginCommandBuffer;
	PFN_vkEndCommandBuffer vkEndCommandBuffer;
	PFN_vkCmdPipelineBarrier vkCmdPipelineBarrier;
	PFN_vkCmdClearColorImage vkCmdClearColorImage;
	PFN_vkQueueSubmit vkQueueSubmit;
	PFN_vkWaitForFences vkWaitForFences;
	PFN_vkResetFences vkResetFences;
	PFN_vkDestroyFence vkDestroyFence;
	PFN_vkDestroyCommandPool vkDestroyCommandPool;
	// D3D11.
	ID3D11RenderTargetView *rtv[XLA_MAX_VIEWS][MAX_IMAGES];
	// An event query ended after each frame's clears; its data becomes TRUE once the GPU has
	// passed it.
	ID3D11Query *done_query;
	// D3D12.
	ID3D12DescriptorHeap *rtv_heap;
	// Descriptor size of the RTV heap, used by d3d12_rtv to step to slot v * MAX_IMAGES + i.
	UINT rtv_step;
	ID3D12Resource *d3d12_images[XLA_MAX_VIEWS][MAX_IMAGES];
	ID3D12CommandAllocator *allocator;
	ID3D12GraphicsCommandList *list;
	ID3D12Fence *d3d12_fence;
	// Last value signalled on d3d12_fence. It grows by one per render, so the Nth frame waits for
	// value N.
	uint64_t fence_value;
	HANDLE event;
	// OpenGL: the frame thread takes the session's context from the main
	// thread for the loop (the frame calls want it current where they run).
	GLuint textures[XLA_MAX_VIEWS][MAX_IMAGES];
	// Created and deleted on the frame thread, where the context is current for the whole loop.
	GLuint fbo;
	PFNGLGENFRAMEBUFFERSPROC glGenFramebuffers;
	PFNGLBINDFRAMEBUFFERPROC glBindFramebuffer;
	PFNGLFRAMEBUFFERTEXTURE2DPROC glFramebufferTexture2D;
	PFNGLCHECKFRAMEBUFFERSTATUSPROC glCheckFramebufferStatus;
	PFNGLDELETEFRAMEBUFFERSPROC glDeleteFramebuffers;
};

// Used by the parts that keep nothing per thread: their setup already did all the work.
static bool
no_thread_begin(struct part *p)
{
	(void)p;
	return true;
}

// Two-call enumeration: the first call asks the count and refuses zero or more than MAX_IMAGES, so
// the caller's MAX_IMAGES-element array fits; the second call fills it. The elements are an
// API-specific struct, so each one's type is set by stride. The caller zeroes the array first.
static bool
enumerate(XrSwapchain sc, XrSwapchainImageBaseHeader *images, uint32_t stride, XrStructureType type)
{
	uint32_t count = 0;
	if (XR_FAILED(xrEnumerateSwapchainImages(sc, 0, &count, NULL)) || count == 0 || count > MAX_IMAGES) {
		return false;
	}
	for (uint32_t i = 0; i < count; i++) {
		((XrSwapchainImageBaseHeader *)((char *)images + i * stride))->type = type;
	}
	return XR_SUCCEEDED(xrEnumerateSwapchainImages(sc, count, &count, images));
}

// Vulkan.

static bool
vk_setup(struct part *p, struct xla_app *app, struct xla_session *s)
{
	// The device-level entry points come through vkGetDeviceProcAddr, which is itself fetched
	// through the app's instance-level lookup.
	struct xla_gfx *g = &app->gfx;
	p->gdpa = (PFN_vkGetDeviceProcAddr)g->gipa(g->vk_instance, "vkGetDeviceProcAddr");
	if (p->gdpa == NULL) {
		return false;
	}
// VK_GET makes locals for calls needed only here; VK_KEEP stores in the part the calls that render
// and teardown make.
#define VK_GET(name) PFN_##name name = (PFN_##name)p->gdpa(g->device, #name)
	VK_GET(vkGetDeviceQueue);
	VK_GET(vkCreateCommandPool);
	VK_GET(vkAllocateCommandBuffers);
	VK_GET(vkCreateFence);
#undef VK_GET
#define VK_KEEP(name) p->name = (PFN_##name)p->gdpa(g->device, #name)
	VK_KEEP(vkBeginCommandBuffer);
	VK_KEEP(vkEndCommandBuffer);
	VK_KEEP(vkCmdPipelineBarrier);
	VK_KEEP(vkCmdClearColorImage);
	VK_KEEP(vkQueueSubmit);
	VK_KEEP(vkWaitForFences);
	VK_KEEP(vkResetFences);
	VK_KEEP(vkDestroyFence);
	VK_KEEP(vkDestroyCommandPool);
#undef VK_KEEP
	vkGetDeviceQueue(g->device, g->family, 0, &p->queue);
	VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
	// RESET_COMMAND_BUFFER lets vkBeginCommandBuffer reset the one buffer each frame without
	// resetting the pool.
	pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
	pci.queueFamilyIndex = g->family;
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
	cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
	cai.commandBufferCount = 1;
	// No flags, so the fence starts unsignalled, as the first vkQueueSubmit with it needs.
	VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	if (vkCreateCommandPool(g->device, &pci, NULL, &p->pool) != VK_SUCCESS) {
		return false;
	}
	cai.commandPool = p->pool;
	if (vkAllocateCommandBuffers(g->device, &cai, &p->cmd) != VK_SUCCESS ||
	    vkCreateFence(g->device, &fci, NULL, &p->fence) != VK_SUCCESS) {
		return false;
	}
	for (uint32_t v = 0; v < s->view_count; v++) {
		XrSwapchainImageVulkan2KHR images[MAX_IMAGES];
		memset(images, 0, sizeof(images));
		if (!enumerate(s->swapchains[v], (XrSwapchainImageBaseHeader *)images, sizeof(images[0]),
		               XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR)) {
			return false;
		}
		// Copies all MAX_IMAGES slots; those past the enumerated count are null from the memset.
		for (uint32_t i = 0; i < MAX_IMAGES; i++) {
			p->vk_images[v][i] = images[i].image;
		}
	}
	return true;
}

// Records a full barrier (all stages to all stages) that moves the single mip and layer of one
// colour image between layouts. Starting from UNDEFINED lets the old contents be dropped, which is
// fine before a whole-image clear.
static void
vk_barrier(struct part *p, VkImage image, VkImageLayout from, VkImageLayout to)
{
	VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
	b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
	b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
	b.oldLayout = from;
	b.newLayout = to;
	b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	b.image = image;
	b.subresourceRange = (VkImageSubresourceRange){VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	p->vkCmdPipelineBarrier(p->cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL,
	                        0, NULL, 1, &b);
}

// For each view, records a move to TRANSFER_DST, a clear, and a move to COLOR_ATTACHMENT_OPTIMAL,
// then submits once and waits on the fence. The colour is red = shade and blue = 1 - shade, so
// shade 0 clears to (0, 0.25, 1, 1).
static bool
vk_render(struct part *p, const uint32_t *index, float shade)
{
	VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
	bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
	if (p->vkBeginCommandBuffer(p->cmd, &bi) != VK_SUCCESS) {
		return false;
	}
	const VkClearColorValue colour = {{shade, 0.25f, 1.0f - shade, 1.0f}};
	const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	for (uint32_t v = 0; v < p->views; v++) {
		VkImage image = p->vk_images[v][index[v]];
		vk_barrier(p, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
		p->vkCmdClearColorImage(p->cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
		vk_barrier(p, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
	}
	if (p->vkEndCommandBuffer(p->cmd) != VK_SUCCESS) {
		return false;
	}
	VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
	si.commandBufferCount = 1;
	si.pCommandBuffers = &p->cmd;
	VkDevice device = p->app->gfx.device;
	bool ok = p->vkQueueSubmit(p->queue, 1, &si, p->fence) == VK_SUCCESS &&
	          p->vkWaitForFences(device, 1, &p->fence, VK_TRUE, RENDER_BOUND_MS * 1000000ull) == VK_SUCCESS;
	// The fence is reset even when the submit or the wait failed, so the next frame submits with
	// an unsignalled fence. The result is true only if all three steps succeeded.
	return p->vkResetFences(device, 1, &p->fence) == VK_SUCCESS && ok;
}

static void
vk_teardown(struct part *p)
{
	VkDevice device = p->app->gfx.device;
	// Waits for any clear still on the GPU before destroying the fence and pool it uses. A zero
	// handle means setup did not get that far.
	if (p->fence != VK_NULL_HANDLE) {
		p->vkWaitForFences(device, 1, &p->fence, VK_TRUE, RENDER_BOUND_MS * 1000000ull);
		p->vkDestroyFence(device, p->fence, NULL);
	}
	if (p->pool != VK_NULL_HANDLE) {
		p->vkDestroyCommandPool(device, p->pool, NULL);
	}
}

// D3D11.

static bool
d3d11_setup(struct part *p, struct xla_app *app, struct xla_session *s)
{
	ID3D11Device *device = app->gfx.d3d11_device;
	for (uint32_t v = 0; v < s->view_count; v++) {
		XrSwapchainImageD3D11KHR images[MAX_IMAGES];
		memset(images, 0, sizeof(images));
		if (!enumerate(s->swapchains[v], (XrSwapchainImageBaseHeader *)images, sizeof(images[0]),
		               XR_TYPE_SWAPCHAIN_IMAGE_D3D11_KHR)) {
			return false;
		}
		// Stops at the first null texture, the zeroed tail past the enumerated count; views for
		// those slots stay NULL.
		for (uint32_t i = 0; i < MAX_IMAGES && images[i].texture != NULL; i++) {
			// The texture may be stored typeless: the view names the format.
			D3D11_RENDER_TARGET_VIEW_DESC rd;
			memset(&rd, 0, sizeof(rd));
			rd.Format = (DXGI_FORMAT)s->format;
			rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
			if (FAILED(ID3D11Device_CreateRenderTargetView(device, (ID3D11Resource *)images[i].texture, &rd,
			                                               &p->rtv[v][i]))) {
				return false;
			}
		}
	}
	// The query is ended after each frame's clears and polled in d3d11_render.
	D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
	return SUCCEEDED(ID3D11Device_CreateQuery(device, &qd, &p->done_query));
}

static bool
d3d11_render(struct part *p, const uint32_t *index, float shade)
{
	ID3D11DeviceContext *ctx = p->app->gfx.d3d11_context;
	const float colour[4] = {shade, 0.25f, 1.0f - shade, 1.0f};
	for (uint32_t v = 0; v < p->views; v++) {
		// A NULL view means the acquired index had no texture at setup.
		if (p->rtv[v][index[v]] == NULL) {
			return false;
		}
		ID3D11DeviceContext_ClearRenderTargetView(ctx, p->rtv[v][index[v]], colour);
	}
	// End marks the point after the clears, and Flush sends them to the GPU so the polling below
	// can finish.
	ID3D11DeviceContext_End(ctx, (ID3D11Asynchronous *)p->done_query);
	ID3D11DeviceContext_Flush(ctx);
	const double deadline = xla_now_ms() + RENDER_BOUND_MS;
	BOOL done = FALSE;
	// GetData returns S_OK once the GPU has passed the query and S_FALSE before that. It is
	// polled, yielding with Sleep(0), until it is done or 2000 ms have passed.
	while (ID3D11DeviceContext_GetData(ctx, (ID3D11Asynchronous *)p->done_query, &done, sizeof(done), 0) != S_OK) {
		if (xla_now_ms() > deadline) {
			return false;
		}
		Sleep(0);
	}
	return done == TRUE;
}

static void
d3d11_teardown(struct part *p)
{
	for (uint32_t v = 0; v < XLA_MAX_VIEWS; v++) {
		for (uint32_t i = 0; i < MAX_IMAGES; i++) {
			if (p->rtv[v][i] != NULL) {
				ID3D11RenderTargetView_Release(p->rtv[v][i]);
			}
		}
	}
	if (p->done_query != NULL) {
		ID3D11Query_Release(p->done_query);
	}
}

// D3D12.

static D3D12_CPU_DESCRIPTOR_HANDLE
d3d12_rtv(struct part *p, uint32_t v, uint32_t i)
{
	// Each view and image pair has its own slot. View 1, image 2 gives slot 1 * 8 + 2 = 10, that
	// is, the heap start plus 10 * rtv_step.
	D3D12_CPU_DESCRIPTOR_HANDLE h;
	p->rtv_heap->lpVtbl->GetCPUDescriptorHandleForHeapStart(p->rtv_heap, &h);
	h.ptr += (SIZE_T)(v * MAX_IMAGES + i) * p->rtv_step;
	return h;
}

static bool
d3d12_setup(struct part *p, struct xla_app *app, struct xla_session *s)
{
	ID3D12Device *device = app->gfx.d3d12_device;
	// Sized XLA_MAX_VIEWS * MAX_IMAGES so that every slot d3d12_rtv can name exists.
	D3D12_DESCRIPTOR_HEAP_DESC hd = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, XLA_MAX_VIEWS * MAX_IMAGES,
	                                 D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
	// The list is created open and closed at once, because d3d12_render resets it at the start of
	// each frame, which needs a closed list.
	if (FAILED(ID3D12Device_CreateDescriptorHeap(device, &hd, &IID_ID3D12DescriptorHeap, (void **)&p->rtv_heap)) ||
	    FAILED(ID3D12Device_CreateCommandAllocator(device, D3D12_COMMAND_LIST_TYPE_DIRECT, &IID_ID3D12CommandAllocator,
	                                               (void **)&p->allocator)) ||
	    FAILED(ID3D12Device_CreateCommandList(device, 0, D3D12_COMMAND_LIST_TYPE_DIRECT, p->allocator, NULL,
	                                          &IID_ID3D12GraphicsCommandList, (void **)&p->list)) ||
	    FAILED(ID3D12GraphicsCommandList_Close(p->list)) ||
	    FAILED(ID3D12Device_CreateFence(device, 0, D3D12_FENCE_FLAG_NONE, &IID_ID3D12Fence,
	                                    (void **)&p->d3d12_fence))) {
		return false;
	}
	// An auto-reset event: each wait on it consumes one fence completion.
	p->event = CreateEventW(NULL, FALSE, FALSE, NULL);
	p->rtv_step = ID3D12Device_GetDescriptorHandleIncrementSize(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
	for (uint32_t v = 0; v < s->view_count; v++) {
		XrSwapchainImageD3D12KHR images[MAX_IMAGES];
		memset(images, 0, sizeof(images));
		if (!enumerate(s->swapchains[v], (XrSwapchainImageBaseHeader *)images, sizeof(images[0]),
		               XR_TYPE_SWAPCHAIN_IMAGE_D3D12_KHR)) {
			return false;
		}
		// Stops at the first null texture; slots past it stay NULL, so d3d12_render refuses those
		// indices.
		for (uint32_t i = 0; i < MAX_IMAGES && images[i].texture != NULL; i++) {
			p->d3d12_images[v][i] = images[i].texture;
			D3D12_RENDER_TARGET_VIEW_DESC rd;
			memset(&rd, 0, sizeof(rd));
			rd.Format = (DXGI_FORMAT)s->format;
			rd.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
			ID3D12Device_CreateRenderTargetView(device, images[i].texture, &rd, d3d12_rtv(p, v, i));
		}
	}
	return p->event != NULL;
}

static bool
d3d12_render(struct part *p, const uint32_t *index, float shade)
{
	// Resetting the allocator is allowed here because the previous frame's list was waited for on
	// the GPU before its render returned.
	if (FAILED(ID3D12CommandAllocator_Reset(p->allocator)) ||
	    FAILED(ID3D12GraphicsCommandList_Reset(p->list, p->allocator, NULL))) {
		return false;
	}
	const float colour[4] = {shade, 0.25f, 1.0f - shade, 1.0f};
	for (uint32_t v = 0; v < p->views; v++) {
		if (p->d3d12_images[v][index[v]] == NULL) {
			return false;
		}
		// The images come and go back in RENDER_TARGET.
		ID3D12GraphicsCommandList_ClearRenderTargetView(p->list, d3d12_rtv(p, v, index[v]), colour, 0, NULL);
	}
	if (FAILED(ID3D12GraphicsCommandList_Close(p->list))) {
		return false;
	}
	ID3D12CommandQueue *queue = p->app->gfx.d3d12_queue;
	ID3D12CommandList *lists[1] = {(ID3D12CommandList *)p->list};
	ID3D12CommandQueue_ExecuteCommandLists(queue, 1, lists);
	// Frame N signals value N, and SetEventOnCompletion fires the event once the queue has passed
	// the clears.
	const uint64_t value = ++p->fence_value;
	if (FAILED(ID3D12CommandQueue_Signal(queue, p->d3d12_fence, value)) ||
	    FAILED(ID3D12Fence_SetEventOnCompletion(p->d3d12_fence, value, p->event))) {
		return false;
	}
	return WaitForSingleObject(p->event, RENDER_BOUND_MS) == WAIT_OBJECT_0;
}

static void
d3d12_teardown(struct part *p)
{
	// Waits only when the last signalled value was not reached, for example after a render whose
	// wait hit the 2000 ms bound, so that the released objects are out of use.
	if (p->d3d12_fence != NULL && ID3D12Fence_GetCompletedValue(p->d3d12_fence) < p->fence_value) {
		ID3D12Fence_SetEventOnCompletion(p->d3d12_fence, p->fence_value, p->event);
		WaitForSingleObject(p->event, RENDER_BOUND_MS);
	}
	IUnknown *objects[] = {(IUnknown *)p->list, (IUnknown *)p->allocator, (IUnknown *)p->d3d12_fence,
	                       (IUnknown *)p->rtv_heap};
	for (size_t i = 0; i < sizeof(objects) / sizeof(objects[0]); i++) {
		if (objects[i] != NULL) {
			IUnknown_Release(objects[i]);
		}
	}
	if (p->event != NULL) {
		CloseHandle(p->event);
	}
}

// OpenGL.

static bool
gl_setup(struct part *p, struct xla_app *app, struct xla_session *s)
{
	(void)app;
	// Only texture names are recorded here. The function pointers and framebuffer come later on
	// the frame thread, which holds the context during the loop.
	for (uint32_t v = 0; v < s->view_count; v++) {
		XrSwapchainImageOpenGLKHR images[MAX_IMAGES];
		memset(images, 0, sizeof(images));
		if (!enumerate(s->swapchains[v], (XrSwapchainImageBaseHeader *)images, sizeof(images[0]),
		               XR_TYPE_SWAPCHAIN_IMAGE_OPENGL_KHR)) {
			return false;
		}
		for (uint32_t i = 0; i < MAX_IMAGES; i++) {
			p->textures[v][i] = images[i].image;
		}
	}
	return true;
}

static bool
gl_thread_begin(struct part *p)
{
	// run_api released the context on the main thread before starting this one, and
	// wglGetProcAddress below needs a current context.
	if (!wglMakeCurrent(p->app->gfx.gl_dc, p->app->gfx.gl_context)) {
		return false;
	}
#define GL_GET(type, name) p->name = (type)(void *)wglGetProcAddress(#name)
	GL_GET(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers);
	GL_GET(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer);
	GL_GET(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D);
	GL_GET(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus);
	GL_GET(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers);
#undef GL_GET
	if (p->glGenFramebuffers == NULL || p->glBindFramebuffer == NULL || p->glFramebufferTexture2D == NULL ||
	    p->glCheckFramebufferStatus == NULL || p->glDeleteFramebuffers == NULL) {
		return false;
	}
	// The framebuffer belongs to this context and is deleted by frame_thread_end on the same
	// thread.
	p->glGenFramebuffers(1, &p->fbo);
	return p->fbo != 0;
}

static bool
gl_render(struct part *p, const uint32_t *index, float shade)
{
	p->glBindFramebuffer(GL_FRAMEBUFFER, p->fbo);
	bool ok = true;
	for (uint32_t v = 0; v < p->views && ok; v++) {
		p->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p->textures[v][index[v]], 0);
		// When an attachment is incomplete, ok turns false and the loop stops after that view.
		ok = p->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
		glClearColor(shade, 0.25f, 1.0f - shade, 1.0f);
		glClear(GL_COLOR_BUFFER_BIT);
	}
	// Detaching the texture keeps the swapchain image out of the framebuffer between frames.
	p->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
	p->glBindFramebuffer(GL_FRAMEBUFFER, 0);
	// glFinish waits for the clears on the GPU, as the fence and query waits of the other parts
	// do, but without the 2000 ms bound.
	glFinish();
	return ok && glGetError() == GL_NO_ERROR;
}

// Nothing to free here: the framebuffer is deleted in frame_thread_end while the frame thread
// still holds the context.
static void
gl_teardown(struct part *p)
{
	(void)p;
}

// Indexed by the xla_api value; only the OpenGL part does work in thread_begin.
static const struct part_ops k_parts[XLA_API_COUNT] = {
    [XLA_VULKAN] = {vk_setup, no_thread_begin, vk_render, vk_teardown},
    [XLA_D3D11] = {d3d11_setup, no_thread_begin, d3d11_render, d3d11_teardown},
    [XLA_D3D12] = {d3d12_setup, no_thread_begin, d3d12_render, d3d12_teardown},
    [XLA_OPENGL] = {gl_setup, gl_thread_begin, gl_render, gl_teardown},
};

/*
 *
 * The two threads.
 *
 */

static void
busy_until(double deadline_ms)
{
	// Spins instead of sleeping, so the thread stays busy for the whole share, as real simulation
	// or render work would.
	while (xla_now_ms() < deadline_ms) {
	}
}

// One entry per frame, warm-up included, indexed by the loop count f. wait_ms is the simulation
// thread's xrWaitFrame time, passed through the mailbox.
struct frame_times
{
	double wait_ms, begin_ms, end_ms;
	double end_at_ms; // when this frame's xrEndFrame returned
};

// Shared by both threads. The mailbox and failure fields are touched only under lock. The frame
// thread alone writes t and period_ms, which run_api reads after the join.
struct loop
{
	const struct part_ops *ops;
	struct part *part;
	struct xla_app *app;
	struct xla_session *s;
	int total;
	// The one-frame mailbox from the simulation thread to the frame thread.
	CRITICAL_SECTION lock;
	CONDITION_VARIABLE changed;
	// Set by the simulation thread's hand-over and cleared by the frame thread's take; each side
	// waits on changed for the other to flip it.
	bool full;
	bool sim_done; // the simulation thread hands over no more frames
	XrFrameState state;
	double wait_ms;
	// Results.
	struct frame_times t[WARMUP_FRAMES + TIMED_FRAMES];
	// The predicted period of the first timed frame.
	double period_ms;
	// Counts every failed check; first_failure keeps only the first message.
	int failed;
	char first_failure[160];
};

// Called from both threads, so it runs under lock. frame counts from the first timed frame, so a
// failure at f = 0 reports frame -180. Checks that are not calls pass XR_SUCCESS, which prints as
// 0.
static void
fail_frame(struct loop *l, int frame, const char *what, XrResult r)
{
	EnterCriticalSection(&l->lock);
	if (l->failed++ == 0) {
		snprintf(l->first_failure, sizeof(l->first_failure), "frame %d: %s (%d)", frame, what, (int)r);
	}
	LeaveCriticalSection(&l->lock);
}

// Per frame: a timed xrWaitFrame, a busy-wait of 90 % of the period, then up to 5 s waiting for
// the mailbox to empty before storing the state and marking it full. Any failure ends the loop.
// sim_done is set either way, so the frame thread does not wait out its bound.
static unsigned __stdcall
simulation_main(void *arg)
{
	struct loop *l = (struct loop *)arg;
	for (int f = 0; f < l->total; f++) {
		XrFrameState fs = {XR_TYPE_FRAME_STATE};
		const double t = xla_now_ms();
		const XrResult r = xrWaitFrame(l->s->session, NULL, &fs);
		const double waited = xla_now_ms() - t;
		if (r != XR_SUCCESS) {
			fail_frame(l, f - WARMUP_FRAMES, "xrWaitFrame", r);
			break;
		}
		// predictedDisplayPeriod is in nanoseconds: 11111111 ns is 11.1 ms, and 0.9 of that is
		// about 10 ms of spinning.
		busy_until(xla_now_ms() + SIMULATION_SHARE * (double)fs.predictedDisplayPeriod / 1e6);
		EnterCriticalSection(&l->lock);
		while (l->full) {
			// Returns false on timeout, leaving full set, which is reported below as stuck.
			if (!SleepConditionVariableCS(&l->changed, &l->lock, HANDOVER_BOUND_MS)) {
				break;
			}
		}
		const bool stuck = l->full;
		if (!stuck) {
			l->state = fs;
			l->wait_ms = waited;
			l->full = true;
			WakeAllConditionVariable(&l->changed);
		}
		LeaveCriticalSection(&l->lock);
		if (stuck) {
			fail_frame(l, f - WARMUP_FRAMES, "the frame thread took no frame within 5 s", XR_SUCCESS);
			break;
		}
	}
	EnterCriticalSection(&l->lock);
	l->sim_done = true;
	WakeAllConditionVariable(&l->changed);
	LeaveCriticalSection(&l->lock);
	return 0;
}

// Acquire, wait, draw and release every view's image.
static bool
render_views(struct loop *l, int frame)
{
	// Every view's image is acquired and waited for before the part draws. The index must be below
	// MAX_IMAGES to name a slot in the part's arrays.
	struct xla_session *s = l->s;
	uint32_t index[XLA_MAX_VIEWS] = {0};
	for (uint32_t v = 0; v < s->view_count; v++) {
		XrSwapchainImageWaitInfo wi = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
		wi.timeout = (XrDuration)RENDER_BOUND_MS * 1000000;
		if (XR_FAILED(xrAcquireSwapchainImage(s->swapchains[v], NULL, &index[v])) ||
		    xrWaitSwapchainImage(s->swapchains[v], &wi) != XR_SUCCESS || index[v] >= MAX_IMAGES) {
			return false;
		}
	}
	// shade cycles with the loop count f: frames 0, 63 and 64 get shade 0, 1 and 0.
	bool ok = l->ops->render(l->part, index, (float)(frame % 64) / 63.0f);
	for (uint32_t v = 0; v < s->view_count; v++) {
		// Every view is released even after a failed render, and the release result is folded into
		// ok.
		ok = XR_SUCCEEDED(xrReleaseSwapchainImage(s->swapchains[v], NULL)) && ok;
	}
	return ok;
}

// For OpenGL, deletes the framebuffer while its context is still current here, then lets the
// context go so run_api can take it back on the main thread after the join.
static void
frame_thread_end(struct loop *l)
{
	if (l->app->gfx.api == XLA_OPENGL) {
		if (l->part->fbo != 0) {
			l->part->glDeleteFramebuffers(1, &l->part->fbo);
		}
		wglMakeCurrent(NULL, NULL);
	}
}

static unsigned __stdcall
frame_main(void *arg)
{
	struct loop *l = (struct loop *)arg;
	// A failed thread_begin is reported as frame -180, counts as one failure, and no frame runs.
	if (!l->ops->thread_begin(l->part)) {
		fail_frame(l, -WARMUP_FRAMES, "the frame thread's graphics", XR_ERROR_RUNTIME_FAILURE);
		frame_thread_end(l);
		return 0;
	}
	XrTime last_display = 0;
	for (int f = 0; f < l->total; f++) {
		const int frame = f - WARMUP_FRAMES;
		// Takes the one frame from the mailbox. It waits while the mailbox is empty, unless the
		// simulation thread has finished; a 5 s timeout leaves got false.
		EnterCriticalSection(&l->lock);
		while (!l->full && !l->sim_done) {
			if (!SleepConditionVariableCS(&l->changed, &l->lock, HANDOVER_BOUND_MS)) {
				break;
			}
		}
		const bool got = l->full;
		const XrFrameState fs = l->state;
		struct frame_times *ft = &l->t[f];
		ft->wait_ms = l->wait_ms;
		// full is cleared and the simulation thread woken whether or not a frame came, so the
		// simulation thread can hand over its next frame.
		l->full = false;
		WakeAllConditionVariable(&l->changed);
		LeaveCriticalSection(&l->lock);
		if (!got) {
			fail_frame(l, frame, "no frame from the simulation thread within 5 s", XR_SUCCESS);
			break;
		}
		double t = xla_now_ms();
		const XrResult begin = xrBeginFrame(l->s->session, NULL);
		ft->begin_ms = xla_now_ms() - t;
		if (begin != XR_SUCCESS) {
			fail_frame(l, frame, "xrBeginFrame", begin);
			break;
		}
		// The deadline is fixed before drawing, so the GPU clears count within the 70 % and the
		// busy-wait only fills what is left; a slow clear simply passes the deadline.
		const double render_end = xla_now_ms() + RENDER_SHARE * (double)fs.predictedDisplayPeriod / 1e6;
		const bool drawn = render_views(l, f);
		busy_until(render_end);
		t = xla_now_ms();
		// xrEndFrame is called even when drawing failed, with drawn passed through; the frame is
		// still counted as failed below.
		const XrResult end = xla_end_frame(l->s, fs.predictedDisplayTime, drawn);
		ft->end_at_ms = xla_now_ms();
		ft->end_ms = ft->end_at_ms - t;
		// These checks record a failure but keep the loop going. Only a failed xrBeginFrame or
		// xrEndFrame, or a missing hand-over, stops it.
		if (!drawn) {
			fail_frame(l, frame, "the frame's images (acquire, GPU clear, release)", XR_ERROR_RUNTIME_FAILURE);
		}
		if (!fs.shouldRender) {
			fail_frame(l, frame, "shouldRender", XR_SUCCESS);
		}
		// last_display starts at 0, so the first frame passes whenever its display time is
		// positive.
		if (fs.predictedDisplayTime <= last_display) {
			fail_frame(l, frame, "predicted display times rise", XR_SUCCESS);
		}
		last_display = fs.predictedDisplayTime;
		// Timed frame 0 is loop count f = 180.
		if (frame == 0) {
			l->period_ms = (double)fs.predictedDisplayPeriod / 1e6;
		}
		if (end != XR_SUCCESS) {
			fail_frame(l, frame, "xrEndFrame", end);
			break;
		}
	}
	frame_thread_end(l);
	return 0;
}

struct api_result
{
	enum xla_api api;
	bool ran;
	int failed;
	char first_failure[160];
	int layered; // frames ended with a layer, before FOCUSED included
	double period_ms, overhead, begin_share, wait_ms, begin_ms, end_ms;
};

// The bound is (180 + 200) * 100 + 30000 = 68000 ms for the whole loop. A thread that times out is
// left running and its handle stays open.
static bool
join(HANDLE thread, const char *what, enum xla_api api)
{
	// Each frame call is bounded by the runtime; the whole loop by this.
	const DWORD bound = (WARMUP_FRAMES + TIMED_FRAMES) * 100 + 30000;
	if (thread == NULL || WaitForSingleObject(thread, bound) != WAIT_OBJECT_0) {
		printf("FAILED: %s: the %s thread did not end\n", xla_api_name(api), what);
		return false;
	}
	CloseHandle(thread);
	return true;
}

static void
run_api(enum xla_api api, struct api_result *res)
{
	// Creates the instance, device and session, sets up the render part, runs the two threads,
	// turns the timed frames into the figures, then tears everything down. app and part live on
	// this stack, the loop on the heap.
	res->api = api;
	struct xla_app app;
	memset(&app, 0, sizeof(app));
	struct part part;
	memset(&part, 0, sizeof(part));
	part.app = &app;
	const struct part_ops *ops = &k_parts[api];
	bool ok = xla_create_instance(&app) && xla_create_device(&app, api) && xla_create_session(&app, &app.s, 30000);
	// views is read from the session even when creation failed; in that case ops->setup does not
	// run.
	part.views = app.s.view_count;
	ok = ok && ops->setup(&part, &app, &app.s);
	if (!ok) {
		printf("FAILED: %s: the session and its render part\n", xla_api_name(api));
	}
	// calloc zeroes the loop, so full, sim_done and failed start false or 0.
	struct loop *l = ok ? calloc(1, sizeof(*l)) : NULL;
	if (ok && l != NULL) {
		l->ops = ops;
		l->part = &part;
		l->app = &app;
		l->s = &app.s;
		l->total = WARMUP_FRAMES + TIMED_FRAMES;
		InitializeCriticalSection(&l->lock);
		InitializeConditionVariable(&l->changed);
		// A WGL context can be current on only one thread at a time, so the main thread gives it
		// up here and takes it back once both threads are joined.
		if (api == XLA_OPENGL) {
			// The frame thread takes the context for the loop.
			wglMakeCurrent(NULL, NULL);
		}
		// The frame thread starts first; it waits on the mailbox until the simulation thread hands
		// over the first frame.
		HANDLE frame = (HANDLE)_beginthreadex(NULL, 0, frame_main, l, 0, NULL);
		HANDLE sim = (HANDLE)_beginthreadex(NULL, 0, simulation_main, l, 0, NULL);
		// The simulation thread is joined first; when it does not end, the && skips joining the
		// frame thread.
		const bool joined = join(sim, "simulation", api) && join(frame, "frame", api);
		if (api == XLA_OPENGL) {
			wglMakeCurrent(app.gfx.gl_dc, app.gfx.gl_context);
		}
		res->ran = true;
		// A thread that did not end counts as one more failure. Its message becomes first_failure
		// only when no frame failed.
		res->failed = l->failed + (joined ? 0 : 1);
		snprintf(res->first_failure, sizeof(res->first_failure), "%s",
		         l->failed > 0 ? l->first_failure : "a thread did not end");
		if (joined && l->failed == 0) {
			const struct frame_times *t = &l->t[WARMUP_FRAMES];
			res->period_ms = l->period_ms;
			// The wall time of the timed frames: from the end of the last
			// warm-up frame to the end of the last timed one.
			const double wall = t[TIMED_FRAMES - 1].end_at_ms - t[-1].end_at_ms;
			// Example: a 10 ms period and 2200 ms of wall time give 2200 / 200 / 10 - 1 = 0.1.
			res->overhead = wall / TIMED_FRAMES / l->period_ms - 1.0;
			for (int i = 0; i < TIMED_FRAMES; i++) {
				// Each term is divided before it is added, so the sums end as averages over the
				// 200 timed frames.
				res->wait_ms += t[i].wait_ms / TIMED_FRAMES;
				res->begin_ms += t[i].begin_ms / TIMED_FRAMES;
				res->end_ms += t[i].end_ms / TIMED_FRAMES;
			}
			// The suite's second figure: the average xrBeginFrame time as a share of the period.
			res->begin_share = res->begin_ms / l->period_ms;
		}
		if (joined) {
			DeleteCriticalSection(&l->lock);
			free(l);
		}
		// A thread that did not end keeps its loop: leaked, not freed under it.
		xla_poll(&app, &app.s);
	}
	// Every frame ended with a layer, those before FOCUSED included (a
	// session VISIBLE first renders there too).
	res->layered = (int)app.s.layered_frames;
	// Runs even when setup or the loop failed; the teardowns skip objects that are still zero.
	ops->teardown(&part);
	xla_destroy_session(&app.s);
	xla_destroy_device(&app);
	if (app.instance != XR_NULL_HANDLE) {
		xrDestroyInstance(app.instance);
	}
}

int
main(int argc, char **argv)
{
	// Each argument must equal one API's name; an argument that matches none prints the usage and
	// exits with 2. A name given twice still runs that API once.
	bool chosen[XLA_API_COUNT] = {false};
	bool any = false;
	for (int i = 1; i < argc; i++) {
		bool named = false;
		for (int a = 0; a < XLA_API_COUNT; a++) {
			if (strcmp(argv[i], xla_api_name((enum xla_api)a)) == 0) {
				chosen[a] = named = any = true;
			}
		}
		if (!named) {
			fprintf(stderr, "usage: frame_loop_bench [vulkan|d3d11|d3d12|opengl ...]\n");
			return 2;
		}
	}
	SYSTEM_INFO si;
	GetSystemInfo(&si);
	printf("frame_loop_bench: the suite's pipelined loop, %d frames after %d of warm-up, on %lu cores\n",
	       TIMED_FRAMES, WARMUP_FRAMES, (unsigned long)si.dwNumberOfProcessors);
	fflush(stdout);
	// Registration comes before any API runs and unregistration after all of them; if registration
	// fails, the program exits with 1 before any run.
	if (!xla_register()) {
		return 1;
	}
	struct api_result results[XLA_API_COUNT];
	memset(results, 0, sizeof(results));
	for (int a = 0; a < XLA_API_COUNT; a++) {
		if (!any || chosen[a]) {
			printf("%s ...\n", xla_api_name((enum xla_api)a));
			fflush(stdout);
			run_api((enum xla_api)a, &results[a]);
		}
	}
	xla_unregister();
	printf("\n%-7s %6s  %8s %6s  %7s %7s %7s\n", "api", "period", "overhead", "begin", "wait", "begin", "end");
	printf("%-7s %6s  %8s %6s  %7s %7s %7s\n", "", "ms", "< 0.5", "< 0.1", "ms", "ms", "ms");
	int failed = 0;
	for (int a = 0; a < XLA_API_COUNT; a++) {
		const struct api_result *r = &results[a];
		// ran is set only once the loop's threads were started, so an API whose session or part
		// failed has only the FAILED line that run_api printed.
		if (!r->ran) {
			continue;
		}
		const char *name = xla_api_name(r->api);
		if (r->failed > 0) {
			failed++;
			printf("%-7s FAILED: %d of the frames failed, first %s\n", name, r->failed, r->first_failure);
			continue;
		}
		printf("%-7s %6.2f  %8.2f %6.3f  %7.2f %7.2f %7.2f\n", name, r->period_ms, r->overhead, r->begin_share,
		       r->wait_ms, r->begin_ms, r->end_ms);
	}
	// The RESULT lines follow the table, one per API with no failure, for frame_loop_bench.sh to
	// parse.
	for (int a = 0; a < XLA_API_COUNT; a++) {
		const struct api_result *r = &results[a];
		if (r->ran && r->failed == 0) {
			printf("RESULT api=%s frames=%d layered=%d period_ms=%.3f overhead=%.3f begin=%.4f wait_ms=%.3f "
			       "begin_ms=%.3f end_ms=%.3f\n",
			       xla_api_name(r->api), TIMED_FRAMES, r->layered, r->period_ms, r->overhead, r->begin_share, r->wait_ms,
			       r->begin_ms, r->end_ms);
		}
	}
	fflush(stdout);
	// Exits with 1 when any API that ran had a failure.
	return failed == 0 ? 0 : 1;
}
