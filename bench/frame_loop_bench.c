// The pipelined frame loop's own cost in process, through the Khronos loader
// on the simulated display, for Vulkan, D3D11, D3D12 and OpenGL in one run.
//
// The application thread runs the loop; a render thread of its own acquires,
// clears (on the GPU, waited for) and releases every view's image of a frame
// while the application thread is already in the next frame's xrWaitFrame:
//
//   app:    wait(0) begin(0) post(0) | wait(1) join(0) end(0) begin(1) post(1) | wait(2) join(1) end(1) ...
//   render:                  render(0) ..................              render(1) ...
//
// Per frame it times xrWaitFrame, xrEndFrame and xrBeginFrame (not the wait
// for the render thread) and prints their sum as a share of the predicted
// display period, with and without xrWaitFrame, median, mean and 90th
// percentile, idle and with two busy threads on the machine. Beside it, not
// counted: the application thread's wait for the render thread and the time
// from one xrEndFrame to the next (above one period the loop is slower than
// the display, and whatever a frame call waits for is the GPU's time). With
// HVN_FRAME_STAGE_TIMING=1 the compositors add, once a second, where their
// frame calls spend it ("[FRAME_PHASES]" lines: lock, compose, pacing wait,
// weave, present, GPU wait; Vulkan's "[FRAME_STAGES]"). Every frame is
// checked: each call succeeds (a discarded frame fails), shouldRender is
// set, display times rise, and the render thread's frame completed on the
// GPU within 2 s. Figures are printed only for an API whose every frame
// passed. Not a test: nothing is asserted about the times.
//
//   frame_loop_bench [FRAMES] [vulkan|d3d11|d3d12|opengl ...]   (default 300, all four)
//
// Run it pinned to two idle cores as the target says: taskset -c 0,1 wine
// frame_loop_bench.exe (any two cores nothing else runs on). A compositor that drops or replaces frames it cannot
// present in time says so in its log; the bench counts only what the calls
// return.
#include "xr_loader_app.h"

#include <GL/glext.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WARMUP_FRAMES 30
#define RENDER_BOUND_MS 2000
#define LOAD_THREADS 2

/*
 *
 * Each API's render part: one submission per frame clearing every view's
 * acquired image, waited for on the GPU.
 *
 */

struct part;

struct part_ops
{
	// After the session's swapchains exist, on the application thread.
	bool (*setup)(struct part *p, struct xla_app *app, struct xla_session *s);
	// On the render thread, before its first frame.
	bool (*thread_begin)(struct part *p);
	// Clears view v's image index[v] for every view; true when the GPU
	// finished it within the bound.
	bool (*render)(struct part *p, const uint32_t *index, float shade);
	void (*teardown)(struct part *p);
};

#define MAX_IMAGES 8

struct part
{
	struct xla_app *app;
	uint32_t views;
	// Vulkan.
	PFN_vkGetDeviceProcAddr gdpa;
	VkQueue queue;
	VkCommandPool pool;
	VkCommandBuffer cmd;
	VkFence fence;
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
	ID3D11Query *done_query;
	// D3D12.
	ID3D12DescriptorHeap *rtv_heap;
	UINT rtv_step;
	ID3D12Resource *d3d12_images[XLA_MAX_VIEWS][MAX_IMAGES];
	ID3D12CommandAllocator *allocator;
	ID3D12GraphicsCommandList *list;
	ID3D12Fence *d3d12_fence;
	uint64_t fence_value;
	HANDLE event;
	// OpenGL: the render thread's context shares the session context's
	// objects; its framebuffers are its own.
	HGLRC render_context;
	GLuint textures[XLA_MAX_VIEWS][MAX_IMAGES];
	GLuint fbo;
	PFNGLGENFRAMEBUFFERSPROC glGenFramebuffers;
	PFNGLBINDFRAMEBUFFERPROC glBindFramebuffer;
	PFNGLFRAMEBUFFERTEXTURE2DPROC glFramebufferTexture2D;
	PFNGLCHECKFRAMEBUFFERSTATUSPROC glCheckFramebufferStatus;
	PFNGLDELETEFRAMEBUFFERSPROC glDeleteFramebuffers;
};

static bool
no_thread_begin(struct part *p)
{
	(void)p;
	return true;
}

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
	struct xla_gfx *g = &app->gfx;
	p->gdpa = (PFN_vkGetDeviceProcAddr)g->gipa(g->vk_instance, "vkGetDeviceProcAddr");
	if (p->gdpa == NULL) {
		return false;
	}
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
	pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
	pci.queueFamilyIndex = g->family;
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
	cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
	cai.commandBufferCount = 1;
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
		for (uint32_t i = 0; i < MAX_IMAGES; i++) {
			p->vk_images[v][i] = images[i].image;
		}
	}
	return true;
}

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
	return p->vkResetFences(device, 1, &p->fence) == VK_SUCCESS && ok;
}

static void
vk_teardown(struct part *p)
{
	VkDevice device = p->app->gfx.device;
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
	D3D11_QUERY_DESC qd = {D3D11_QUERY_EVENT, 0};
	return SUCCEEDED(ID3D11Device_CreateQuery(device, &qd, &p->done_query));
}

static bool
d3d11_render(struct part *p, const uint32_t *index, float shade)
{
	ID3D11DeviceContext *ctx = p->app->gfx.d3d11_context;
	const float colour[4] = {shade, 0.25f, 1.0f - shade, 1.0f};
	for (uint32_t v = 0; v < p->views; v++) {
		if (p->rtv[v][index[v]] == NULL) {
			return false;
		}
		ID3D11DeviceContext_ClearRenderTargetView(ctx, p->rtv[v][index[v]], colour);
	}
	ID3D11DeviceContext_End(ctx, (ID3D11Asynchronous *)p->done_query);
	ID3D11DeviceContext_Flush(ctx);
	const double deadline = xla_now_ms() + RENDER_BOUND_MS;
	BOOL done = FALSE;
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
	D3D12_CPU_DESCRIPTOR_HANDLE h;
	p->rtv_heap->lpVtbl->GetCPUDescriptorHandleForHeapStart(p->rtv_heap, &h);
	h.ptr += (SIZE_T)(v * MAX_IMAGES + i) * p->rtv_step;
	return h;
}

static bool
d3d12_setup(struct part *p, struct xla_app *app, struct xla_session *s)
{
	ID3D12Device *device = app->gfx.d3d12_device;
	D3D12_DESCRIPTOR_HEAP_DESC hd = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, XLA_MAX_VIEWS * MAX_IMAGES,
	                                 D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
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
	p->event = CreateEventW(NULL, FALSE, FALSE, NULL);
	p->rtv_step = ID3D12Device_GetDescriptorHandleIncrementSize(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
	for (uint32_t v = 0; v < s->view_count; v++) {
		XrSwapchainImageD3D12KHR images[MAX_IMAGES];
		memset(images, 0, sizeof(images));
		if (!enumerate(s->swapchains[v], (XrSwapchainImageBaseHeader *)images, sizeof(images[0]),
		               XR_TYPE_SWAPCHAIN_IMAGE_D3D12_KHR)) {
			return false;
		}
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
	struct xla_gfx *g = &app->gfx;
	p->render_context = wglCreateContext(g->gl_dc);
	if (p->render_context == NULL || !wglShareLists(g->gl_context, p->render_context)) {
		return false;
	}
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
	if (!wglMakeCurrent(p->app->gfx.gl_dc, p->render_context)) {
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
		ok = p->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
		glClearColor(shade, 0.25f, 1.0f - shade, 1.0f);
		glClear(GL_COLOR_BUFFER_BIT);
	}
	p->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
	p->glBindFramebuffer(GL_FRAMEBUFFER, 0);
	glFinish();
	return ok && glGetError() == GL_NO_ERROR;
}

static void
gl_teardown(struct part *p)
{
	// The render thread has let go of its context; delete it from here.
	if (p->render_context != NULL) {
		wglDeleteContext(p->render_context);
	}
}

static const struct part_ops k_parts[XLA_API_COUNT] = {
    [XLA_VULKAN] = {vk_setup, no_thread_begin, vk_render, vk_teardown},
    [XLA_D3D11] = {d3d11_setup, no_thread_begin, d3d11_render, d3d11_teardown},
    [XLA_D3D12] = {d3d12_setup, no_thread_begin, d3d12_render, d3d12_teardown},
    [XLA_OPENGL] = {gl_setup, gl_thread_begin, gl_render, gl_teardown},
};

/*
 *
 * The render thread.
 *
 */

struct render_thread
{
	const struct part_ops *ops;
	struct part *part;
	struct xla_session *s;
	HANDLE go;   // a frame to render
	HANDLE done; // that frame rendered (or failed)
	volatile LONG quit;
	int frame;
	bool ok; // the last frame's result
	bool started;
};

static bool
render_one(struct render_thread *t)
{
	struct xla_session *s = t->s;
	uint32_t index[XLA_MAX_VIEWS] = {0};
	for (uint32_t v = 0; v < s->view_count; v++) {
		XrSwapchainImageWaitInfo wi = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
		wi.timeout = (XrDuration)RENDER_BOUND_MS * 1000000;
		if (XR_FAILED(xrAcquireSwapchainImage(s->swapchains[v], NULL, &index[v])) ||
		    xrWaitSwapchainImage(s->swapchains[v], &wi) != XR_SUCCESS || index[v] >= MAX_IMAGES) {
			return false;
		}
	}
	bool ok = t->ops->render(t->part, index, (float)(t->frame % 64) / 63.0f);
	for (uint32_t v = 0; v < s->view_count; v++) {
		ok = XR_SUCCEEDED(xrReleaseSwapchainImage(s->swapchains[v], NULL)) && ok;
	}
	return ok;
}

static unsigned __stdcall
render_main(void *arg)
{
	struct render_thread *t = (struct render_thread *)arg;
	t->started = t->ops->thread_begin(t->part);
	for (;;) {
		if (WaitForSingleObject(t->go, 100) != WAIT_OBJECT_0) {
			if (InterlockedCompareExchange(&t->quit, 0, 0) != 0) {
				break;
			}
			continue;
		}
		if (InterlockedCompareExchange(&t->quit, 0, 0) != 0) {
			break;
		}
		t->ok = t->started && render_one(t);
		SetEvent(t->done);
	}
	if (t->part->app->gfx.api == XLA_OPENGL) {
		if (t->part->fbo != 0) {
			t->part->glDeleteFramebuffers(1, &t->part->fbo);
		}
		wglMakeCurrent(NULL, NULL);
	}
	return 0;
}

/*
 *
 * The pipelined loop.
 *
 */

struct frame_times
{
	double wait_ms, begin_ms, end_ms, period_ms;
	// Not the loop's own time: the application thread's wait for the
	// render thread, and the time from this frame's end to the next's.
	double join_ms, interval_ms;
};

struct pass
{
	int frames;
	int failed;
	char first_failure[160];
	struct frame_times *t;
};

static void
fail_frame(struct pass *p, int frame, const char *what, XrResult r)
{
	if (p->failed++ == 0) {
		snprintf(p->first_failure, sizeof(p->first_failure), "frame %d: %s (%d)", frame, what, (int)r);
	}
}

// One pass of warm-up plus count timed frames; false when the loop could not
// go on (a failed call leaves the frame sequence broken).
static bool
run_pass(struct xla_app *app, struct render_thread *rt, int count, struct pass *out)
{
	struct xla_session *s = rt->s;
	const int total = WARMUP_FRAMES + count;
	XrFrameState fs = {XR_TYPE_FRAME_STATE};
	XrTime last_display = 0;
	double last_end_ms = 0.0;
	if (XR_FAILED(xrWaitFrame(s->session, NULL, &fs)) || xrBeginFrame(s->session, NULL) != XR_SUCCESS) {
		fail_frame(out, 0, "the first frame", XR_ERROR_RUNTIME_FAILURE);
		return false;
	}
	rt->frame = 0;
	SetEvent(rt->go);
	for (int f = 0; f < total; f++) {
		struct frame_times ft = {0, 0, 0, (double)fs.predictedDisplayPeriod / 1e6, 0, 0};
		const XrFrameState current = fs;
		XrFrameState next = {XR_TYPE_FRAME_STATE};
		const bool last = f + 1 == total;
		// The next frame's wait, while the render thread draws this one
		// (none after the pass's last frame: the next pass begins with it).
		double t = xla_now_ms();
		const XrResult wait_result = last ? XR_SUCCESS : xrWaitFrame(s->session, NULL, &next);
		ft.wait_ms = xla_now_ms() - t;
		t = xla_now_ms();
		const bool rendered = WaitForSingleObject(rt->done, RENDER_BOUND_MS + 1000) == WAIT_OBJECT_0 && rt->ok;
		ft.join_ms = xla_now_ms() - t;
		t = xla_now_ms();
		ft.interval_ms = last_end_ms > 0.0 ? t - last_end_ms : 0.0;
		last_end_ms = t;
		// This frame's end, with its layer when it was drawn.
		const XrResult end_result = xla_end_frame(s, current.predictedDisplayTime, rendered);
		ft.end_ms = xla_now_ms() - t;
		// The next frame's begin, and its rendering handed over.
		XrResult begin_result = XR_ERROR_RUNTIME_FAILURE;
		if (!last && wait_result == XR_SUCCESS) {
			t = xla_now_ms();
			begin_result = xrBeginFrame(s->session, NULL);
			ft.begin_ms = xla_now_ms() - t;
			rt->frame = f + 1;
			SetEvent(rt->go);
		}
		// Every frame checked, warm-up included.
		const int frame = f - WARMUP_FRAMES;
		struct pass *p = out;
		if (!rendered) {
			fail_frame(p, frame, "the render thread's frame (acquire, GPU clear, release)", XR_ERROR_RUNTIME_FAILURE);
		}
		if (end_result != XR_SUCCESS) {
			fail_frame(p, frame, "xrEndFrame", end_result);
		}
		if (!current.shouldRender) {
			fail_frame(p, frame, "shouldRender", XR_SUCCESS);
		}
		if (current.predictedDisplayTime <= last_display) {
			fail_frame(p, frame, "predicted display times rise", XR_SUCCESS);
		}
		last_display = current.predictedDisplayTime;
		if (!last && (wait_result != XR_SUCCESS || begin_result != XR_SUCCESS)) {
			fail_frame(p, frame, wait_result != XR_SUCCESS ? "xrWaitFrame" : "xrBeginFrame",
			           wait_result != XR_SUCCESS ? wait_result : begin_result);
			return false;
		}
		if (frame >= 0 && !last) {
			out->t[out->frames++] = ft;
		}
		fs = next;
		xla_poll(app, s);
	}
	return true;
}

static int
cmp_double(const void *a, const void *b)
{
	const double x = *(const double *)a;
	const double y = *(const double *)b;
	return x < y ? -1 : x > y ? 1 : 0;
}

struct share
{
	double median, mean, p90;
};

static struct share
share_of(const struct pass *p, bool with_wait)
{
	struct share out = {0, 0, 0};
	if (p->frames == 0) {
		return out;
	}
	double *v = malloc(sizeof(double) * (size_t)p->frames);
	for (int i = 0; i < p->frames; i++) {
		const struct frame_times *t = &p->t[i];
		v[i] = ((with_wait ? t->wait_ms : 0.0) + t->begin_ms + t->end_ms) / t->period_ms;
		out.mean += v[i];
	}
	out.mean /= p->frames;
	qsort(v, (size_t)p->frames, sizeof(double), cmp_double);
	out.median = v[p->frames / 2];
	out.p90 = v[(p->frames * 9) / 10];
	free(v);
	return out;
}

static double
median_of(const struct pass *p, size_t offset)
{
	if (p->frames == 0) {
		return 0.0;
	}
	double *v = malloc(sizeof(double) * (size_t)p->frames);
	for (int i = 0; i < p->frames; i++) {
		v[i] = *(const double *)((const char *)&p->t[i] + offset);
	}
	qsort(v, (size_t)p->frames, sizeof(double), cmp_double);
	const double m = v[p->frames / 2];
	free(v);
	return m;
}

/*
 *
 * Load and the run of one API.
 *
 */

static volatile LONG g_load_stop;

static unsigned __stdcall
load_main(void *arg)
{
	(void)arg;
	volatile unsigned x = 1;
	while (InterlockedCompareExchange(&g_load_stop, 0, 0) == 0) {
		for (int i = 0; i < 100000; i++) {
			x = x * 1664525u + 1013904223u;
		}
	}
	return 0;
}

struct api_result
{
	enum xla_api api;
	bool ran;
	struct pass pass[2]; // idle, loaded
};

static void
run_api(enum xla_api api, int frames, struct api_result *res)
{
	res->api = api;
	struct xla_app app;
	memset(&app, 0, sizeof(app));
	struct part part;
	memset(&part, 0, sizeof(part));
	part.app = &app;
	const struct part_ops *ops = &k_parts[api];
	bool ok = xla_create_instance(&app) && xla_create_device(&app, api) && xla_create_session(&app, &app.s, 30000);
	part.views = app.s.view_count;
	ok = ok && ops->setup(&part, &app, &app.s);
	if (!ok) {
		printf("FAILED: %s: the session and its render part\n", xla_api_name(api));
	}
	struct render_thread rt = {ops, &part, &app.s, CreateEventW(NULL, FALSE, FALSE, NULL),
	                           CreateEventW(NULL, FALSE, FALSE, NULL), 0, 0, false, false};
	HANDLE thread = ok ? (HANDLE)_beginthreadex(NULL, 0, render_main, &rt, 0, NULL) : NULL;
	for (int k = 0; k < 2 && thread != NULL; k++) {
		struct pass *p = &res->pass[k];
		p->t = calloc((size_t)frames, sizeof(*p->t));
		HANDLE load[LOAD_THREADS] = {0};
		InterlockedExchange(&g_load_stop, 0);
		for (int i = 0; k == 1 && i < LOAD_THREADS; i++) {
			load[i] = (HANDLE)_beginthreadex(NULL, 0, load_main, NULL, 0, NULL);
		}
		const bool went_on = run_pass(&app, &rt, frames, p);
		InterlockedExchange(&g_load_stop, 1);
		for (int i = 0; i < LOAD_THREADS; i++) {
			if (load[i] != NULL) {
				WaitForSingleObject(load[i], 5000);
				CloseHandle(load[i]);
			}
		}
		res->ran = true;
		if (!went_on) {
			break;
		}
	}
	if (thread != NULL) {
		InterlockedExchange(&rt.quit, 1);
		SetEvent(rt.go);
		if (WaitForSingleObject(thread, 5000) != WAIT_OBJECT_0) {
			printf("FAILED: %s: the render thread did not end within 5 s\n", xla_api_name(api));
		}
		CloseHandle(thread);
	}
	CloseHandle(rt.go);
	CloseHandle(rt.done);
	ops->teardown(&part);
	xla_destroy_session(&app.s);
	xla_destroy_device(&app);
	if (app.instance != XR_NULL_HANDLE) {
		xrDestroyInstance(app.instance);
	}
}

static void
print_result(const struct api_result *res)
{
	static const char *const k_load[2] = {"idle", "2 busy threads"};
	for (int k = 0; k < 2; k++) {
		const struct pass *p = &res->pass[k];
		if (!res->ran || p->t == NULL) {
			continue;
		}
		if (p->failed > 0 || p->frames == 0) {
			printf("%-7s %-15s FAILED: %d of the frames failed, first %s\n", xla_api_name(res->api), k_load[k],
			       p->failed, p->failed > 0 ? p->first_failure : "(no frame timed)");
			continue;
		}
		const struct share with = share_of(p, true);
		const struct share without = share_of(p, false);
		const double period = median_of(p, offsetof(struct frame_times, period_ms));
		printf("%-7s %-15s %5d  %6.2f  %5.2f %5.2f %5.2f   %5.2f %5.2f %5.2f   %6.2f %6.2f %6.2f   %6.2f %6.2f\n",
		       xla_api_name(res->api), k_load[k], p->frames, period, with.median, with.mean, with.p90, without.median,
		       without.mean, without.p90, median_of(p, offsetof(struct frame_times, wait_ms)),
		       median_of(p, offsetof(struct frame_times, begin_ms)), median_of(p, offsetof(struct frame_times, end_ms)),
		       median_of(p, offsetof(struct frame_times, join_ms)),
		       median_of(p, offsetof(struct frame_times, interval_ms)) / period);
	}
}

int
main(int argc, char **argv)
{
	int frames = 300;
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
			frames = atoi(argv[i]);
		}
	}
	if (frames < 10 || frames > 100000) {
		fprintf(stderr, "usage: frame_loop_bench [FRAMES 10..100000] [vulkan|d3d11|d3d12|opengl ...]\n");
		return 2;
	}
	if (!xla_register()) {
		return 1;
	}
	struct api_result results[XLA_API_COUNT];
	memset(results, 0, sizeof(results));
	for (int a = 0; a < XLA_API_COUNT; a++) {
		if (!any || chosen[a]) {
			printf("%s: %d frames after %d of warm-up, idle then loaded\n", xla_api_name((enum xla_api)a), frames,
			       WARMUP_FRAMES);
			fflush(stdout);
			run_api((enum xla_api)a, frames, &results[a]);
		}
	}
	xla_unregister();
	printf("\nThe loop's own time (xrWaitFrame of the next frame, xrEndFrame, xrBeginFrame) as a share of the "
	       "predicted display period; the target is below 0.50 with the wait.\n");
	printf("Beside it, not the loop's own time: the application thread's wait for the render thread (join, ms) and "
	       "the time from one xrEndFrame to the next in periods (interval; above 1 the loop runs slower than the "
	       "display).\n");
	printf("%-7s %-15s %5s  %6s  %-17s   %-17s   %-20s   %-13s\n", "api", "load", "frames", "period", "with wait",
	       "without wait", "median ms", "median");
	printf("%-7s %-15s %5s  %6s  %5s %5s %5s   %5s %5s %5s   %6s %6s %6s   %6s %6s\n", "", "", "", "ms", "med", "mean",
	       "p90", "med", "mean", "p90", "wait", "begin", "end", "join", "interv");
	int failed = 0;
	for (int a = 0; a < XLA_API_COUNT; a++) {
		print_result(&results[a]);
		for (int k = 0; k < 2; k++) {
			failed += results[a].ran && results[a].pass[k].failed > 0;
			free(results[a].pass[k].t);
		}
	}
	fflush(stdout);
	return failed == 0 ? 0 : 1;
}
