// What a Vulkan application brings to the Vulkan native compositor.
#include "vkn_test_app.h"

#include "sim_display.h"
#include "sim_display_dp_d3d11.h"
#include "sim_display_dp_vk.h"
#include "os_time.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Every message goes to the default procedure; the test window has no behaviour of its own.
LRESULT CALLBACK
window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
	return DefWindowProcA(hwnd, msg, wp, lp);
}

// Makes a borderless, visible popup window at the screen origin with the given client size. It
// returns null when CreateWindowExA fails, which the constructor checks.
HWND
make_window(uint32_t width, uint32_t height)
{
	// The window class is registered on the first call only, and later windows reuse it under the
	// same class name.
	static bool registered = false;
	if (!registered) {
		WNDCLASSA wc = {};
		wc.lpfnWndProc = window_proc;
		wc.hInstance = GetModuleHandleA(nullptr);
		wc.lpszClassName = "HalvornVkNativeTest";
		RegisterClassA(&wc);
		registered = true;
	}
	HWND hwnd = CreateWindowExA(0, "HalvornVkNativeTest", "vk native test", WS_POPUP | WS_VISIBLE, 0, 0,
	                            (int)width, (int)height, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
	MSG msg;
	// PeekMessageA does not block, so this loop only dispatches the messages already queued by
	// window creation and then returns.
	while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
		DispatchMessageA(&msg);
	}
	return hwnd;
}

// Describes a rendering mode whose views sit side by side in a single row of the atlas. The view
// width is the screen width scaled by sx, and the atlas is that width times cols. For the 3D mode
// with width 1920, sx 0.5 and 2 columns, each view is 960 wide and the atlas is 1920 by height.
void
fill_mode(kvb_rendering_mode *m,
          uint32_t index,
          const char *name,
          uint32_t views,
          float sx,
          bool hw3d,
          uint32_t cols,
          uint32_t width,
          uint32_t height)
{
	m->mode_index = index;
	// At most size minus one bytes are copied, so the last byte of mode_name is never written
	// here.
	std::strncpy(m->mode_name, name, sizeof(m->mode_name) - 1);
	m->view_count = views;
	m->view_scale_x = sx;
	m->view_scale_y = 1.0f;
	m->hardware_display_3d = hw3d;
	m->tile_columns = cols;
	m->tile_rows = 1;
	// The float product is truncated toward zero, so width 1001 with sx 0.5 gives a view width of
	// 500.
	m->view_width_pixels = (uint32_t)((float)width * sx);
	m->view_height_pixels = height;
	m->atlas_width_pixels = m->view_width_pixels * cols;
	m->atlas_height_pixels = height;
}

// The simulated display's Vulkan processor behind the table (see the header).
void
vkn_sim_process_atlas(kvb_display_processor *base,
                      VkCommandBuffer cmd,
                      VkImage,
                      VkImageView atlas_view,
                      uint32_t tile_width,
                      uint32_t tile_height,
                      uint32_t tile_columns,
                      uint32_t tile_rows,
                      VkFormat,
                      VkFramebuffer fb,
                      VkImage target,
                      uint32_t target_width,
                      uint32_t target_height,
                      VkFormat,
                      int32_t cx,
                      int32_t cy,
                      uint32_t cw,
                      uint32_t ch)
{
	// vkn_sim_factory hands out &dp->base as the table, so the table pointer is cast back to the
	// wrapper here.
	vkn_sim_dp *dp = reinterpret_cast<vkn_sim_dp *>(base);
	struct vk_bundle *vk = dp->vk;
	// Weaving is left to the simulated display. The image handles and both formats are not used.
	sim_dp_process_atlas(dp->sim, cmd, atlas_view, tile_width, tile_height, tile_columns, tile_rows, fb,
	                     target_width, target_height, cx, cy, cw, ch);
	// The weave count goes up on every call, whether or not tapping is on.
	dp->weaves++;
	// Only when tapping is enabled is the woven target copied into the wrapper's host buffer,
	// recorded into the same command buffer after the weave.
	if (!g_vkn_sim_tap) {
		return;
	}
	vkn_test_tap_target(vk, cmd, target, target_width, target_height, &dp->buffer, &dp->memory, &dp->width,
	                    &dp->height);
}

VkRenderPass
vkn_sim_get_render_pass(kvb_display_processor *base)
{
	// The render pass is owned by the simulated display, so it is simply passed through.
	return sim_dp_get_render_pass(reinterpret_cast<vkn_sim_dp *>(base)->sim);
}

void
vkn_sim_destroy(kvb_display_processor *base)
{
	vkn_sim_dp *dp = reinterpret_cast<vkn_sim_dp *>(base);
	// The tap buffer and its memory are only created together in vkn_test_tap_target, so a
	// non-null buffer means both exist.
	if (dp->buffer != VK_NULL_HANDLE) {
		dp->vk->vkDestroyBuffer(dp->vk->device, dp->buffer, nullptr);
		dp->vk->vkFreeMemory(dp->vk->device, dp->memory, nullptr);
	}
	sim_dp_destroy(dp->sim);
	// The global is cleared only if it still names this processor, so destroying an older one does
	// not hide a newer one.
	if (g_vkn_sim == dp) {
		g_vkn_sim = nullptr;
	}
	delete dp;
}

} // namespace

// Points to the processor made by the latest successful vkn_sim_factory call, and is reset to null
// when that processor is destroyed. Tests read its weave count and tap buffer through it.
vkn_sim_dp *g_vkn_sim = nullptr;
// When true, every Vulkan weave also copies the target into the current processor's buffer.
bool g_vkn_sim_tap = false;

// Builds an anaglyph simulated Vulkan processor and fills its function table. It returns 0 on
// success, or -22 after freeing the wrapper when the simulated display cannot be created. The
// command pool and user pointer are ignored.
int32_t
vkn_sim_factory(struct vk_bundle *vk, VkCommandPool, void *, VkFormat format, kvb_display_processor **out)
{
	vkn_sim_dp *dp = new vkn_sim_dp();
	if (sim_display_processor_create(SIM_DISPLAY_OUTPUT_ANAGLYPH, vk, format, &dp->sim) != KVB_SUCCESS) {
		delete dp;
		return -22;
	}
	dp->base.struct_size = sizeof(kvb_display_processor);
	dp->base.process_atlas = vkn_sim_process_atlas;
	dp->base.get_render_pass = vkn_sim_get_render_pass;
	dp->base.destroy = vkn_sim_destroy;
	dp->vk = vk;
	// Each successful call overwrites the global, so with several compositors only the newest
	// processor is reachable.
	g_vkn_sim = dp;
	*out = &dp->base;
	return 0;
}


// Describes one screen of w by h with two modes: a single-view 2D mode and a two-view 3D mode at
// half width. It then creates the window, the instance and the device in that order. The first
// failure sets error_ and returns with ok_ still false, and the destructor releases whatever was
// created.
vkn_test_app::vkn_test_app(uint32_t w, uint32_t h) : width(w), height(h)
{
	hmd.screens[0].width_pixels = w;
	hmd.screens[0].height_pixels = h;
	// Index 1 is the 3D mode filled in below, so the head starts in 3D.
	hmd.current_rendering_mode = 1;
	head.hmd = &hmd;
	std::strncpy(head.str, "vk native test head", sizeof(head.str) - 1);
	head.rendering_mode_count = 2;
	fill_mode(&head.rendering_modes[0], 0, "2D", 1, 1.0f, false, 1, w, h);
	// With w 1920, each 3D view is 960 wide and the two tiles make a 1920-wide atlas, the same
	// width as the screen.
	fill_mode(&head.rendering_modes[1], 1, "3D", 2, 0.5f, true, 2, w, h);

	hwnd = make_window(w, h);
	if (hwnd == nullptr) {
		error_ = "CreateWindowExA failed";
		return;
	}
	// From here on, every instance-level entry point is looked up through gipa.
	gipa = vk_loader_get_instance_proc_addr();
	if (gipa == nullptr) {
		error_ = "no Vulkan loader";
		return;
	}
	auto create_instance = (PFN_vkCreateInstance)gipa(VK_NULL_HANDLE, "vkCreateInstance");
	// The surface extensions let a compositor present to a Win32 window.
	const char *instance_exts[] = {"VK_KHR_surface", "VK_KHR_win32_surface"};
	VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
	app.apiVersion = VK_API_VERSION_1_2;
	VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
	ici.pApplicationInfo = &app;
	ici.enabledExtensionCount = 2;
	ici.ppEnabledExtensionNames = instance_exts;
	if (create_instance(&ici, nullptr, &instance) != VK_SUCCESS) {
		error_ = "vkCreateInstance failed";
		return;
	}
	auto enumerate = (PFN_vkEnumeratePhysicalDevices)gipa(instance, "vkEnumeratePhysicalDevices");
	// With count 1 and a single slot, only the first physical device is returned. VK_INCOMPLETE
	// just means more devices exist, so it is accepted.
	uint32_t count = 1;
	VkResult r = enumerate(instance, &count, &physical_device);
	if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) {
		error_ = "no physical device";
		return;
	}
	auto queue_props =
	    (PFN_vkGetPhysicalDeviceQueueFamilyProperties)gipa(instance, "vkGetPhysicalDeviceQueueFamilyProperties");
	uint32_t qcount = 0;
	queue_props(physical_device, &qcount, nullptr);
	std::vector<VkQueueFamilyProperties> qp(qcount);
	queue_props(physical_device, &qcount, qp.data());
	// The first family with graphics support wins. If none has it, family keeps the value it was
	// initialised with.
	for (uint32_t i = 0; i < qcount; i++) {
		if ((qp[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
			family = i;
			break;
		}
	}
	const float priority = 1.0f;
	VkDeviceQueueCreateInfo qci = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
	qci.queueFamilyIndex = family;
	qci.queueCount = 1;
	qci.pQueuePriorities = &priority;
	const char *device_exts[] = {"VK_KHR_swapchain"};
	// Timeline semaphores are enabled because vkn_gpu_gate creates one and vkn_submit_behind waits
	// on it.
	VkPhysicalDeviceVulkan12Features f12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
	f12.timelineSemaphore = VK_TRUE;
	VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
	dci.pNext = &f12;
	dci.queueCreateInfoCount = 1;
	dci.pQueueCreateInfos = &qci;
	dci.enabledExtensionCount = 1;
	dci.ppEnabledExtensionNames = device_exts;
	auto create_device = (PFN_vkCreateDevice)gipa(instance, "vkCreateDevice");
	if (create_device(physical_device, &dci, nullptr, &device) != VK_SUCCESS) {
		error_ = "vkCreateDevice failed";
		return;
	}
	// ok_ becomes true only after every step above has succeeded.
	ok_ = true;
}

// The device is destroyed before the instance it belongs to, and the window last. Both destroy
// functions are looked up while the instance is still alive.
vkn_test_app::~vkn_test_app()
{
	if (device != VK_NULL_HANDLE) {
		auto destroy = (PFN_vkDestroyDevice)gipa(instance, "vkDestroyDevice");
		destroy(device, nullptr);
	}
	if (instance != VK_NULL_HANDLE) {
		auto destroy = (PFN_vkDestroyInstance)gipa(instance, "vkDestroyInstance");
		destroy(instance, nullptr);
	}
	if (hwnd != nullptr) {
		DestroyWindow(hwnd);
	}
}

// Hands the head, instance, device and queue family (queue 0) to the compositor. When own_window
// is true a null window is passed instead of the test window.
kvb_result
vkn_test_app::create_compositor(kvb_dp_factory factory,
                                kvb_compositor_native **out_xcn,
                                bool own_window,
                                kvb_dp_factory d3d11_factory,
                                int32_t runtime_family,
                                int32_t runtime_index)
{
	return comp_vk_native_compositor_create(&head, own_window ? nullptr : hwnd, false, instance, physical_device, device, family, 0, runtime_family, runtime_index,
	                                        factory, d3d11_factory, nullptr, false, 0, 0, true, false, out_xcn);
}

// Counters for every D3D11 simulated processor: created counts successful factory calls, weaves
// counts atlas calls, and destroyed counts destroy calls.
vkn_sim_d3d11_stats g_vkn_sim_d3d11_stats = {};

namespace {

struct vkn_sim_d3d11
{
	kvb_display_processor_d3d11 base;
	sim_dp_d3d11 *sim;
};

// The count is taken before delegating. The last four arguments are ignored.
void
vkn_sim_d3d11_process_atlas(kvb_display_processor_d3d11 *dp,
                            ID3D11DeviceContext *context,
                            ID3D11ShaderResourceView *atlas,
                            uint32_t tile_width,
                            uint32_t tile_height,
                            uint32_t tile_columns,
                            uint32_t tile_rows,
                            uint32_t atlas_format,
                            uint32_t target_width,
                            uint32_t target_height,
                            int32_t,
                            int32_t,
                            uint32_t,
                            uint32_t)
{
	g_vkn_sim_d3d11_stats.weaves++;
	sim_dp_d3d11_process_atlas(reinterpret_cast<vkn_sim_d3d11 *>(dp)->sim, context, atlas, tile_width, tile_height,
	                           tile_columns, tile_rows, atlas_format, target_width, target_height);
}

void
vkn_sim_d3d11_destroy(kvb_display_processor_d3d11 *dp)
{
	// Counted before teardown, so created minus destroyed gives the number of D3D11 processors
	// still alive.
	g_vkn_sim_d3d11_stats.destroyed++;
	auto *d = reinterpret_cast<vkn_sim_d3d11 *>(dp);
	sim_dp_d3d11_destroy(d->sim);
	delete d;
}

} // namespace

// The D3D11 counterpart of vkn_sim_factory. It returns -22 and frees the wrapper on failure, and
// only a successful creation is counted.
int32_t
vkn_sim_d3d11_factory(ID3D11Device *device, ID3D11DeviceContext *, void *, kvb_display_processor_d3d11 **out)
{
	auto *dp = new vkn_sim_d3d11();
	if (sim_display_processor_d3d11_create(SIM_DISPLAY_OUTPUT_ANAGLYPH, device, &dp->sim) != KVB_SUCCESS) {
		delete dp;
		return -22;
	}
	dp->base.struct_size = sizeof(kvb_display_processor_d3d11);
	dp->base.process_atlas = vkn_sim_d3d11_process_atlas;
	dp->base.destroy = vkn_sim_d3d11_destroy;
	g_vkn_sim_d3d11_stats.created++;
	*out = &dp->base;
	return 0;
}

// Clears every image of the swapchain to rgba and leaves each one in the color attachment layout.
// The commands are submitted on a temporary pool and waited for, so the images hold the colour
// when this returns. If the pool cannot be made, nothing happens.
void
vkn_test_fill(struct comp_vk_native_compositor *c, kvb_swapchain *xsc, const float rgba[4])
{
	struct vk_bundle *vk = &c->vk;
	struct comp_vk_native_swapchain *sc = vkn_swapchain(xsc);
	struct vk_cmd_pool pool = {};
	if (vk_cmd_pool_init(vk, &pool, VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT) != VK_SUCCESS) {
		return;
	}
	// The pool stays locked from buffer creation through submit, since the calls used here are the
	// locked variants.
	vk_cmd_pool_lock(&pool);
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	if (vk_cmd_pool_create_and_begin_cmd_buffer_locked(vk, &pool, 0, &cmd) == VK_SUCCESS) {
		// An array size of 0 is treated as one layer.
		const uint32_t layers = sc->info.array_size == 0 ? 1 : sc->info.array_size;
		const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
		for (uint32_t i = 0; i < sc->image_count; i++) {
			// The old layout is UNDEFINED because the clear overwrites the whole image, so the
			// previous content may be discarded.
			vk_cmd_image_barrier_gpu(vk, cmd, sc->images[i].image, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
			                         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
			VkClearColorValue color;
			std::memcpy(color.float32, rgba, sizeof(color.float32));
			vk->vkCmdClearColorImage(cmd, sc->images[i].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1,
			                         &range);
			vk_cmd_image_barrier_gpu(vk, cmd, sc->images[i].image, VK_ACCESS_TRANSFER_WRITE_BIT,
			                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
			                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range);
		}
		// This waits for the GPU before the pool is destroyed below.
		vk_cmd_end_submit_wait_and_free_cmd_buffer_locked(vk, pool.queue, pool.pool, cmd);
	}
	vk_cmd_pool_unlock(&pool);
	vk_cmd_pool_destroy(vk, &pool);
}

// Makes a one-layer, one-mip, single-sample swapchain and fills it with rgba. TRANSFER_DST usage
// is what vkCmdClearColorImage in vkn_test_fill needs. It returns null if the compositor refuses
// the swapchain.
kvb_swapchain *
vkn_test_swapchain(kvb_compositor *xc, VkFormat format, uint32_t width, uint32_t height, const float rgba[4])
{
	kvb_swapchain_create_info info = {};
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_TRANSFER_DST | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = (uint32_t)format;
	info.sample_count = 1;
	info.width = width;
	info.height = height;
	info.face_count = 1;
	info.array_size = 1;
	info.mip_count = 1;
	kvb_swapchain *xsc = nullptr;
	if (xc->create_swapchain(xc, &info, &xsc) != KVB_SUCCESS) {
		return nullptr;
	}
	vkn_test_fill(vkn_compositor(xc), xsc, rgba);
	return xsc;
}

// Runs one acquire, wait and release round and returns the image index used. The results of all
// three calls are ignored, and the wait uses a timeout of 0.
uint32_t
vkn_test_cycle_image(kvb_swapchain *xsc)
{
	uint32_t index = 0;
	kvb_swapchain_acquire_image(xsc, &index);
	kvb_swapchain_wait_image(xsc, 0, index);
	kvb_swapchain_release_image(xsc, index);
	return index;
}

// Every view samples the whole w by h image with an identity pose and a symmetric field of view of
// 0.785398 rad on each side.
kvb_layer_data
vkn_test_projection(uint32_t views, uint32_t width, uint32_t height, uint32_t flags)
{
	kvb_layer_data d = {};
	d.type = KVB_LAYER_PROJECTION;
	d.flags = flags;
	d.view_count = views;
	for (uint32_t k = 0; k < views; k++) {
		d.proj.v[k].sub.rect = {0, 0, (int32_t)width, (int32_t)height};
		d.proj.v[k].sub.norm_rect = {0.0f, 0.0f, 1.0f, 1.0f};
		d.proj.v[k].pose.orientation.w = 1.0f;
		d.proj.v[k].fov = {-0.785398f, 0.785398f, 0.785398f, -0.785398f};
	}
	return d;
}

// Drives one full frame: wait, begin, layer_begin with two identity views, then one call per layer
// chosen by its type, then commit. Projection and 3D-zone layers take the whole swapchain array,
// the other types only the first entry, and unknown types are skipped. Only the commit result is
// returned.
kvb_result
vkn_test_frame(kvb_compositor *xc, const std::vector<vkn_test_layer> &layers)
{
	int64_t id = 0, display = 0, period = 0;
	xc->wait_frame(xc, &id, &display, &period);
	xc->begin_frame(xc, id);
	kvb_layer_frame_data fd = {};
	fd.frame_id = id;
	fd.display_time_ns = display;
	// The frame always declares two views, whichever mode the head is in.
	fd.view_count = 2;
	fd.views_valid = 1;
	for (uint32_t k = 0; k < 2; k++) {
		fd.views[k].pose.orientation.w = 1.0f;
		fd.views[k].fov = {-0.785398f, 0.785398f, 0.785398f, -0.785398f};
	}
	xc->layer_begin(xc, &fd);
	for (const vkn_test_layer &l : layers) {
		switch (l.data.type) {
		case KVB_LAYER_PROJECTION: xc->layer_projection(xc, nullptr, l.swapchains.data(), &l.data); break;
		case KVB_LAYER_ZONE_3D: xc->layer_zone_3d(xc, nullptr, l.swapchains.data(), &l.data); break;
		case KVB_LAYER_QUAD: xc->layer_quad(xc, nullptr, l.swapchains[0], &l.data); break;
		case KVB_LAYER_EQUIRECT2: xc->layer_equirect2(xc, nullptr, l.swapchains[0], &l.data); break;
		case KVB_LAYER_CYLINDER: xc->layer_cylinder(xc, nullptr, l.swapchains[0], &l.data); break;
		case KVB_LAYER_WINDOW_SPACE: xc->layer_window_space(xc, nullptr, l.swapchains[0], &l.data); break;
		case KVB_LAYER_LOCAL_2D: xc->layer_local_2d(xc, nullptr, l.swapchains[0], &l.data); break;
		default: break;
		}
	}
	const kvb_result xret = xc->layer_commit(xc, nullptr);
	// The frame goes out as the application's next xrWaitFrame would send
	// it, so that a case sees it presented.
	vkn_test_finish_frame(xc);
	return xret;
}

void
vkn_test_finish_frame(kvb_compositor *xc)
{
	comp_vk_native_compositor *c = vkn_compositor(xc);
	// One finish gives up after its bound while the frame is still on the
	// GPU; a software rasteriser on a loaded machine can take longer than
	// that, so a case keeps asking (for at most 60 s) until it went out.
	const int64_t give_up_ns = os_monotonic_get_ns() + 60ll * 1000000000ll;
	// The loop ends when nothing is pending, when 60 s have passed, or when a finish call fails.
	while (__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE) && os_monotonic_get_ns() < give_up_ns) {
		if (vk_weave_finish(c, VKN_WEDGE_LOCK_BOUND_NS) != KVB_SUCCESS) {
			break;
		}
	}
}

// Builds a one-subpass render pass that ends in PRESENT_SRC_KHR. With load set, the image must
// already be in the color attachment layout and its content is kept. Without it, the content is
// discarded and cleared.
VkRenderPass
vkn_test_present_pass(struct vk_bundle *vk, VkFormat format, bool load)
{
	VkAttachmentDescription att = {};
	att.format = format;
	att.samples = VK_SAMPLE_COUNT_1_BIT;
	att.loadOp = load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
	att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
	att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
	att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
	att.initialLayout = load ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED;
	att.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
	VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
	VkSubpassDescription sub = {};
	sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
	sub.colorAttachmentCount = 1;
	sub.pColorAttachments = &ref;
	VkRenderPassCreateInfo rpi = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
	rpi.attachmentCount = 1;
	rpi.pAttachments = &att;
	rpi.subpassCount = 1;
	rpi.pSubpasses = &sub;
	VkRenderPass rp = VK_NULL_HANDLE;
	vk->vkCreateRenderPass(vk->device, &rpi, nullptr, &rp);
	return rp;
}

// Copies a presentable target image into a host-visible buffer, recorded in cmd. The buffer is
// made on the first call at width times height times 4 bytes, for example 8294400 bytes for 1920
// by 1080, and its size is stored in out_width and out_height.
void
vkn_test_tap_target(struct vk_bundle *vk,
                    VkCommandBuffer cmd,
                    VkImage target,
                    uint32_t width,
                    uint32_t height,
                    VkBuffer *buffer,
                    VkDeviceMemory *memory,
                    uint32_t *out_width,
                    uint32_t *out_height)
{
	if (*buffer == VK_NULL_HANDLE) {
		VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
		bci.size = (VkDeviceSize)width * height * 4;
		bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
		vk->vkCreateBuffer(vk->device, &bci, nullptr, buffer);
		VkMemoryRequirements req;
		vk->vkGetBufferMemoryRequirements(vk->device, *buffer, &req);
		uint32_t type = 0;
		vk_find_host_memory_type(vk, req.memoryTypeBits, &type);
		VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, req.size, type};
		vk->vkAllocateMemory(vk->device, &mai, nullptr, memory);
		vk->vkBindBufferMemory(vk->device, *buffer, *memory, 0);
		*out_width = width;
		*out_height = height;
	}
	// The target moves from present to transfer-source layout, after colour writes finish, so it
	// can be copied.
	vk_native_cmd_image_barrier(vk, cmd, target, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
	                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	                            VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkBufferImageCopy copy = {};
	copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
	// The extent comes from the stored size, not from the current arguments, so the copy always
	// matches the buffer made on the first call.
	copy.imageExtent = {*out_width, *out_height, 1};
	vk->vkCmdCopyImageToBuffer(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, *buffer, 1, &copy);
	// The target goes back to present layout. The destination access is 0 and the stage is bottom
	// of pipe, because nothing later in this command buffer reads it.
	vk_native_cmd_image_barrier(vk, cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
	                            VK_ACCESS_TRANSFER_READ_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
}

// Always fails with -22 and a null table, so tests can take the processor-creation failure path.
int32_t
vkn_test_failing_factory(struct vk_bundle *, VkCommandPool, void *, VkFormat, kvb_display_processor **out)
{
	*out = nullptr;
	return -22;
}

std::string
vkn_test_temp_file(const char *name)
{
	char dir[MAX_PATH];
	DWORD n = GetEnvironmentVariableA("TEMP", dir, sizeof(dir));
	// GetEnvironmentVariableA returns 0 when TEMP is unset and the needed size when the value does
	// not fit. Both cases fall back to C:\Temp.
	return std::string(n > 0 && n < sizeof(dir) ? dir : "C:\\Temp") + "\\" + name;
}

bool
vkn_test_file_exists(const std::string &path)
{
	// Any path with readable attributes counts, directories included.
	return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// An empty submit that waits for value 1 on the gate's timeline semaphore. Work submitted to the
// main queue after it stays behind it until the gate is released.
void
vkn_submit_behind(struct vk_bundle *vk, VkSemaphore gate)
{
	const uint64_t one = 1;
	VkTimelineSemaphoreSubmitInfo ts = {VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO, nullptr, 1, &one, 0, nullptr};
	const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
	VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO, &ts, 1, &gate, &stage, 0, nullptr, 0, nullptr};
	vk_queue_submit_locked(vk, vk->main_queue, 1, &si, VK_NULL_HANDLE);
}

// A timeline semaphore starting at 0, so any wait for value 1 blocks until release signals it.
vkn_gpu_gate::vkn_gpu_gate(struct vk_bundle *v) : vk(v)
{
	VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr, VK_SEMAPHORE_TYPE_TIMELINE,
	                                  0};
	VkSemaphoreCreateInfo sci = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
	vk->vkCreateSemaphore(vk->device, &sci, nullptr, &sem);
}

void
vkn_gpu_gate::release()
{
	// The open flag makes the host signal of value 1 happen at most once, even though the
	// destructor calls release again.
	if (!open && sem != VK_NULL_HANDLE) {
		open = true;
		VkSemaphoreSignalInfo info = {VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, sem, 1};
		// vkSignalSemaphore is looked up through the device on every call.
		reinterpret_cast<PFN_vkSignalSemaphore>(vk->vkGetDeviceProcAddr(vk->device, "vkSignalSemaphore"))(vk->device,
		                                                                                                  &info);
	}
}

vkn_gpu_gate::~vkn_gpu_gate()
{
	release();
	// What waited for it is done before it goes.
	VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	VkFence fence = VK_NULL_HANDLE;
	// The fence belongs to an empty submit, which signals only after every earlier submission on
	// the main queue completes. The wait lasts at most 10 s, and then the semaphore is destroyed
	// either way.
	if (vk->vkCreateFence(vk->device, &fci, nullptr, &fence) == VK_SUCCESS) {
		if (vk_queue_submit_locked(vk, vk->main_queue, 0, nullptr, fence) == VK_SUCCESS) {
			vk->vkWaitForFences(vk->device, 1, &fence, VK_TRUE, 10ull * 1000000000ull);
		}
		vk->vkDestroyFence(vk->device, fence, nullptr);
	}
	vk->vkDestroySemaphore(vk->device, sem, nullptr);
}

bool
vkn_test_capture_atlas(struct comp_vk_native_compositor *c, const std::string &path)
{
	// The atlas is captured under the compositor mutex, so it does not run alongside other work
	// holding that mutex.
	os_mutex_lock(&c->mutex);
	const bool ok = vk_capture_atlas_png(c, path.c_str());
	os_mutex_unlock(&c->mutex);
	return ok;
}

// Shows whether a call blocks while the GPU is stalled, and whether it holds the compositor mutex
// meanwhile. The queue is stalled behind the gate, the call runs on its own thread, and after
// wait_ms both states are sampled. Only then is the gate released and the thread joined.
vkn_gated_call
vkn_test_call_while_gated(struct comp_vk_native_compositor *c,
                          vkn_gpu_gate &gate,
                          const std::function<void()> &call,
                          int wait_ms)
{
	vkn_submit_behind(gate.vk, gate.sem);
	std::atomic<bool> done{false};
	// The thread captures done and call by reference, which holds because the thread is joined
	// before this function returns.
	std::thread t([&] {
		call();
		done = true;
	});
	Sleep((DWORD)wait_ms);
	// The first field is true when the call has not finished yet. os_mutex_trylock returning 0
	// means the mutex was free and is now held by this thread.
	vkn_gated_call out = {!done, os_mutex_trylock(&c->mutex) == 0};
	if (out.mutex_free) {
		os_mutex_unlock(&c->mutex);
	}
	// The gate must open before join, or a call waiting on the stalled queue would never return.
	gate.release();
	t.join();
	return out;
}
