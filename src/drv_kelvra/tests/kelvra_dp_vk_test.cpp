// The Vulkan display processor through the host's table, on lavapipe and the
// PQ runtime stand-in's Vulkan weaver, in one process (the framebuffer
// eviction's line is said once per process and the weaver's making is
// scripted per process: those cases get fresh ones): what
// reaches the target (view 0 blitted for one view, the woven interleave, the
// alpha gate of client present over a transparent atlas and beside an opaque
// column, the gate only over the canvas), the gate's framebuffers per target
// image (the ninth evicting the oldest, one line; a generation flushing once),
// and a target format other than the one the gate was built for weaving
// without the gate.

#include "kelvra_dp.h"

#include "vk_helpers.h"
#include "vk_loader.h"
#include "vk_pipeline.h"

#include "child_process.h"
#include "kelvra_dp_cross_api.h"
#include "kelvra_test_pixels.h"
#include "log_capture.h"
#include "pq_standin_control.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using rgba8 = kelvra_rgba8;
using hvn_test::in_fresh_process;
using hvn_test::pq_standin_service;

namespace {

constexpr uint64_t kFenceTimeoutNs = 10ull * 1000 * 1000 * 1000;

// An image with its memory, view and (for targets) the framebuffer the host
// weaves into.
struct image
{
	VkImage image = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	VkImageView view = VK_NULL_HANDLE;
	VkFramebuffer framebuffer = VK_NULL_HANDLE;
	VkFormat format = VK_FORMAT_UNDEFINED;
	uint32_t w = 0, h = 0;
};

// A Vulkan host: instance, device and queue on the first physical device,
// the bundle over them, a command buffer, a window for the weaver.
struct host
{
	vk_bundle vk{};
	PFN_vkGetInstanceProcAddr gipa = nullptr;
	VkInstance instance = VK_NULL_HANDLE;
	VkDevice device = VK_NULL_HANDLE;
	VkCommandPool pool = VK_NULL_HANDLE;
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	VkFence fence = VK_NULL_HANDLE;
	HWND hwnd = nullptr;
	std::vector<image> images;
	std::vector<VkRenderPass> passes;
	std::string error;

	host()
	{
		hwnd = CreateWindowExA(0, "STATIC", "kelvra vk dp test", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr,
		                       nullptr, GetModuleHandleA(nullptr), nullptr);
		gipa = vk_loader_get_instance_proc_addr();
		if (hwnd == nullptr || gipa == nullptr) {
			error = "no window or no Vulkan loader";
			return;
		}
		auto create_instance = (PFN_vkCreateInstance)gipa(VK_NULL_HANDLE, "vkCreateInstance");
		VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
		app.apiVersion = VK_API_VERSION_1_2;
		const char *instance_extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_WIN32_SURFACE_EXTENSION_NAME};
		VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
		ici.pApplicationInfo = &app;
		ici.enabledExtensionCount = 2;
		ici.ppEnabledExtensionNames = instance_extensions;
		if (create_instance(&ici, nullptr, &instance) != VK_SUCCESS) {
			error = "vkCreateInstance failed";
			return;
		}
		auto enumerate = (PFN_vkEnumeratePhysicalDevices)gipa(instance, "vkEnumeratePhysicalDevices");
		VkPhysicalDevice physical = VK_NULL_HANDLE;
		uint32_t count = 1;
		VkResult r = enumerate(instance, &count, &physical);
		if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) {
			error = "no physical device";
			return;
		}
		auto queue_props =
		    (PFN_vkGetPhysicalDeviceQueueFamilyProperties)gipa(instance, "vkGetPhysicalDeviceQueueFamilyProperties");
		uint32_t qcount = 0;
		queue_props(physical, &qcount, nullptr);
		std::vector<VkQueueFamilyProperties> qp(qcount);
		queue_props(physical, &qcount, qp.data());
		uint32_t family = 0;
		while (family < qcount && (qp[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) {
			family++;
		}
		const float priority = 1.0f;
		VkDeviceQueueCreateInfo qci = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
		qci.queueFamilyIndex = family;
		qci.queueCount = 1;
		qci.pQueuePriorities = &priority;
		// The processor leaves its targets in present-source layout, as for
		// a host that presents them: the device has swapchains, as a
		// host's does.
		const char *device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
		VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
		dci.queueCreateInfoCount = 1;
		dci.pQueueCreateInfos = &qci;
		dci.enabledExtensionCount = 1;
		dci.ppEnabledExtensionNames = device_extensions;
		auto create_device = (PFN_vkCreateDevice)gipa(instance, "vkCreateDevice");
		if (family == qcount || create_device(physical, &dci, nullptr, &device) != VK_SUCCESS) {
			error = "vkCreateDevice failed";
			return;
		}
		if (vk_init_from_given(&vk, gipa, instance, physical, device, family, 0, false, false, false, false, false,
		                       false, U_LOGGING_WARN) != VK_SUCCESS) {
			error = "vk_init_from_given failed";
			return;
		}
		VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
		pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
		pci.queueFamilyIndex = family;
		VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
		cai.commandBufferCount = 1;
		cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
		VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
		if (vk.vkCreateCommandPool(device, &pci, nullptr, &pool) != VK_SUCCESS ||
		    (cai.commandPool = pool, vk.vkAllocateCommandBuffers(device, &cai, &cmd)) != VK_SUCCESS ||
		    vk.vkCreateFence(device, &fci, nullptr, &fence) != VK_SUCCESS) {
			error = "command buffer or fence";
			return;
		}
	}

	~host()
	{
		if (device != VK_NULL_HANDLE) {
			vk.vkDeviceWaitIdle(device);
			for (image &i : images) {
				vk.vkDestroyFramebuffer(device, i.framebuffer, nullptr);
				vk.vkDestroyImageView(device, i.view, nullptr);
				vk.vkDestroyImage(device, i.image, nullptr);
				vk.vkFreeMemory(device, i.memory, nullptr);
			}
			for (VkRenderPass p : passes) {
				vk.vkDestroyRenderPass(device, p, nullptr);
			}
			vk.vkDestroyFence(device, fence, nullptr);
			vk.vkDestroyCommandPool(device, pool, nullptr);
			vk.vkDestroyDevice(device, nullptr);
		}
		if (instance != VK_NULL_HANDLE) {
			((PFN_vkDestroyInstance)gipa(instance, "vkDestroyInstance"))(instance, nullptr);
		}
		if (hwnd != nullptr) {
			DestroyWindow(hwnd);
		}
	}

	bool
	ok() const
	{
		return error.empty();
	}

	uint32_t
	memory_type(uint32_t bits, VkMemoryPropertyFlags want)
	{
		VkPhysicalDeviceMemoryProperties props = {};
		vk.vkGetPhysicalDeviceMemoryProperties(vk.physical_device, &props);
		for (uint32_t i = 0; i < props.memoryTypeCount; i++) {
			if ((bits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & want) == want) {
				return i;
			}
		}
		return 0;
	}

	void
	begin()
	{
		vk.vkResetCommandBuffer(cmd, 0);
		VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
		bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
		vk.vkBeginCommandBuffer(cmd, &bi);
	}

	bool
	submit_and_wait()
	{
		vk.vkEndCommandBuffer(cmd);
		VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
		si.commandBufferCount = 1;
		si.pCommandBuffers = &cmd;
		vk.vkResetFences(device, 1, &fence);
		return vk.vkQueueSubmit(vk.main_queue->queue, 1, &si, fence) == VK_SUCCESS &&
		       vk.vkWaitForFences(device, 1, &fence, VK_TRUE, kFenceTimeoutNs) == VK_SUCCESS;
	}

	// n command buffers begun for one submission: frames recorded while
	// earlier ones are not yet submitted.
	std::vector<VkCommandBuffer>
	begin_frames(uint32_t n)
	{
		VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
		cai.commandPool = pool;
		cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
		cai.commandBufferCount = n;
		std::vector<VkCommandBuffer> cbs(n);
		if (vk.vkAllocateCommandBuffers(device, &cai, cbs.data()) != VK_SUCCESS) {
			return {};
		}
		VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
		bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
		for (VkCommandBuffer cb : cbs) {
			vk.vkBeginCommandBuffer(cb, &bi);
		}
		return cbs;
	}

	// Ends the frames, submits them together and waits (10 s at most); the
	// buffers are freed either way.
	bool
	submit_frames(std::vector<VkCommandBuffer> &cbs)
	{
		for (VkCommandBuffer cb : cbs) {
			vk.vkEndCommandBuffer(cb);
		}
		VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
		si.commandBufferCount = (uint32_t)cbs.size();
		si.pCommandBuffers = cbs.data();
		vk.vkResetFences(device, 1, &fence);
		const bool done = vk.vkQueueSubmit(vk.main_queue->queue, 1, &si, fence) == VK_SUCCESS &&
		                  vk.vkWaitForFences(device, 1, &fence, VK_TRUE, kFenceTimeoutNs) == VK_SUCCESS;
		if (!done) {
			vk.vkDeviceWaitIdle(device);
		}
		vk.vkFreeCommandBuffers(device, pool, (uint32_t)cbs.size(), cbs.data());
		cbs.clear();
		return done;
	}

	void
	barrier(VkImage img, VkImageLayout from, VkImageLayout to, VkCommandBuffer into = VK_NULL_HANDLE)
	{
		VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
		b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
		b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
		b.oldLayout = from;
		b.newLayout = to;
		b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		b.image = img;
		b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vk.vkCmdPipelineBarrier(into != VK_NULL_HANDLE ? into : cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
		                        VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
	}

	// A host-visible buffer of n bytes.
	std::pair<VkBuffer, VkDeviceMemory>
	buffer(VkDeviceSize n, VkBufferUsageFlags usage)
	{
		VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
		bci.size = n;
		bci.usage = usage;
		VkBuffer b = VK_NULL_HANDLE;
		vk.vkCreateBuffer(device, &bci, nullptr, &b);
		VkMemoryRequirements req;
		vk.vkGetBufferMemoryRequirements(device, b, &req);
		VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
		mai.allocationSize = req.size;
		mai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
		                                                          VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
		VkDeviceMemory m = VK_NULL_HANDLE;
		vk.vkAllocateMemory(device, &mai, nullptr, &m);
		vk.vkBindBufferMemory(device, b, m, 0);
		return {b, m};
	}

	void
	drop(std::pair<VkBuffer, VkDeviceMemory> b)
	{
		vk.vkDestroyBuffer(device, b.first, nullptr);
		vk.vkFreeMemory(device, b.second, nullptr);
	}

	image &
	make_image(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage)
	{
		image i;
		i.format = format;
		i.w = w;
		i.h = h;
		VkImageCreateInfo ici = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
		ici.imageType = VK_IMAGE_TYPE_2D;
		ici.format = format;
		ici.extent = {w, h, 1};
		ici.mipLevels = 1;
		ici.arrayLayers = 1;
		ici.samples = VK_SAMPLE_COUNT_1_BIT;
		ici.tiling = VK_IMAGE_TILING_OPTIMAL;
		ici.usage = usage;
		vk.vkCreateImage(device, &ici, nullptr, &i.image);
		VkMemoryRequirements req;
		vk.vkGetImageMemoryRequirements(device, i.image, &req);
		VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
		mai.allocationSize = req.size;
		mai.memoryTypeIndex = memory_type(req.memoryTypeBits, 0);
		vk.vkAllocateMemory(device, &mai, nullptr, &i.memory);
		vk.vkBindImageMemory(device, i.image, i.memory, 0);
		VkImageViewCreateInfo vci = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
		vci.image = i.image;
		vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
		vci.format = format;
		vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vk.vkCreateImageView(device, &vci, nullptr, &i.view);
		images.push_back(i);
		return images.back();
	}

	// cols x rows views of vw x vh painted by paint(view, x, y), in
	// shader-read-only layout.
	image
	atlas(uint32_t vw, uint32_t vh, uint32_t cols, uint32_t rows, std::function<rgba8(uint32_t, uint32_t, uint32_t)> paint)
	{
		const uint32_t w = vw * cols, h = vh * rows;
		image a = make_image(w, h, VK_FORMAT_R8G8B8A8_UNORM,
		                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
		                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
		auto staging = buffer((VkDeviceSize)w * h * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
		uint8_t *p = nullptr;
		vk.vkMapMemory(device, staging.second, 0, VK_WHOLE_SIZE, 0, (void **)&p);
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = 0; x < w; x++) {
				const rgba8 c = paint((y / vh) * cols + x / vw, x % vw, y % vh);
				for (int k = 0; k < 4; k++) {
					p[(y * w + x) * 4 + k] = (uint8_t)c[k];
				}
			}
		}
		vk.vkUnmapMemory(device, staging.second);
		begin();
		barrier(a.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
		VkBufferImageCopy copy = {};
		copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		copy.imageExtent = {w, h, 1};
		vk.vkCmdCopyBufferToImage(cmd, staging.first, a.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
		barrier(a.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
		EXPECT_TRUE(submit_and_wait());
		drop(staging);
		return a;
	}

	// A render target and the framebuffer the host weaves into, made with a
	// render pass of its own format.
	image
	target(uint32_t w, uint32_t h, VkFormat format)
	{
		image &t = make_image(w, h, format,
		                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
		                          VK_IMAGE_USAGE_TRANSFER_DST_BIT);
		const vk_color_pass_info pi = {format, VK_ATTACHMENT_LOAD_OP_LOAD, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
		                               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
		VkRenderPass pass = VK_NULL_HANDLE;
		EXPECT_EQ(vk_create_color_pass(&vk, &pi, &pass), VK_SUCCESS);
		passes.push_back(pass);
		VkFramebufferCreateInfo fci = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
		fci.renderPass = pass;
		fci.attachmentCount = 1;
		fci.pAttachments = &t.view;
		fci.width = w;
		fci.height = h;
		fci.layers = 1;
		vk.vkCreateFramebuffer(device, &fci, nullptr, &t.framebuffer);
		return t;
	}

	// Into cb: the target cleared to opaque black, one frame of the
	// processor, the target copied into readback.
	void
	record_frame(VkCommandBuffer cb, kvb_display_processor *dp, const image &atlas, uint32_t vw, uint32_t vh,
	             uint32_t cols, uint32_t rows, const image &t, VkBuffer readback, int32_t cx = 0, int32_t cy = 0,
	             uint32_t cw = 0, uint32_t ch = 0)
	{
		barrier(t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, cb);
		const VkClearColorValue black = {{0.0f, 0.0f, 0.0f, 1.0f}};
		const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vk.vkCmdClearColorImage(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
		barrier(t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, cb);
		dp->process_atlas(dp, cb, atlas.image, atlas.view, vw, vh, cols, rows, VK_FORMAT_R8G8B8A8_UNORM,
		                  t.framebuffer, t.image, t.w, t.h, t.format, cx, cy, cw, ch);
		barrier(t.image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, cb);
		VkBufferImageCopy copy = {};
		copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		copy.imageExtent = {t.w, t.h, 1};
		vk.vkCmdCopyImageToBuffer(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
	}

	// What a finished frame left in readback, as red, green, blue, alpha per
	// pixel of the target.
	std::vector<rgba8>
	pixels(const image &t, VkDeviceMemory readback)
	{
		std::vector<rgba8> px;
		const uint8_t *p = nullptr;
		vk.vkMapMemory(device, readback, 0, VK_WHOLE_SIZE, 0, (void **)&p);
		for (uint32_t i = 0; i < t.w * t.h; i++) {
			rgba8 c = {p[i * 4], p[i * 4 + 1], p[i * 4 + 2], p[i * 4 + 3]};
			if (t.format == VK_FORMAT_B8G8R8A8_UNORM) {
				std::swap(c[0], c[2]);
			}
			px.push_back(c);
		}
		vk.vkUnmapMemory(device, readback);
		return px;
	}

	// The target cleared to opaque black, then one frame of the processor,
	// then the target read back as red, green, blue, alpha per pixel.
	std::vector<rgba8>
	frame(kvb_display_processor *dp, const image &atlas, uint32_t vw, uint32_t vh, uint32_t cols, uint32_t rows,
	      const image &t, int32_t cx = 0, int32_t cy = 0, uint32_t cw = 0, uint32_t ch = 0)
	{
		auto readback = buffer((VkDeviceSize)t.w * t.h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
		begin();
		record_frame(cmd, dp, atlas, vw, vh, cols, rows, t, readback.first, cx, cy, cw, ch);
		std::vector<rgba8> px;
		if (submit_and_wait()) {
			px = pixels(t, readback.second);
		} else {
			ADD_FAILURE() << "the frame did not finish within 10 s";
		}
		drop(readback);
		return px;
	}
};

// The service stand-in with one identified panel, a host, the log from before
// the processor on, and the processor for the host's format.
struct dp_case
{
	pq_standin_service service{{"--count", "1"}};
	host h;
	log_capture log;
	kvb_display_processor *dp = nullptr;
	int32_t result = -1;

	explicit dp_case(VkFormat format = VK_FORMAT_R8G8B8A8_UNORM)
	{
		if (service.ok() && h.ok()) {
			result = kelvra_dp_factory_vk(&h.vk, h.pool, h.hwnd, format, &dp);
		}
	}
	~dp_case()
	{
		if (dp != nullptr) {
			h.vk.vkDeviceWaitIdle(h.device);
			dp->destroy(dp);
		}
	}
	bool
	ready() const
	{
		return dp != nullptr && result == 0;
	}
};

const rgba8 kClearGreen = {0, 255, 0, 0}; // transparent, with a colour an ungated weave would show

void
expect_row(const std::vector<rgba8> &px,
           uint32_t w,
           uint32_t h,
           const std::function<rgba8(uint32_t)> &want,
           const std::string &what)
{
	ASSERT_EQ(px.size(), (size_t)w * h) << what;
	for (uint32_t x = 0; x < w; x++) {
		const rgba8 expected = want(x);
		if (expected[0] < 0) {
			continue;
		}
		const rgba8 got = px[(h / 2) * w + x];
		EXPECT_TRUE(same(got, expected)) << what << ": column " << x << " " << str(got) << " want "
		                                 << str(expected);
	}
}

TEST(KelvraVkDP, WhatReachesTheTarget)
{
	dp_case c;
	ASSERT_TRUE(c.ready()) << "service " << c.service.ok() << " host " << c.h.error << " factory " << c.result;
	host &h = c.h;
	const image halves = h.atlas(8, 4, 1, 1, [](uint32_t, uint32_t x, uint32_t) { return x < 4 ? kRed : kGreen; });
	const image pair = h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t, uint32_t) { return v == 0 ? kRed : kBlue; });
	const image clear = h.atlas(8, 8, 2, 1, [](uint32_t, uint32_t, uint32_t) { return kClearGreen; });
	// Both views opaque left of column 4, transparent from it.
	const image half_clear = h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t x, uint32_t) {
		return x >= 4 ? kClearGreen : (v == 0 ? kRed : kBlue);
	});
	const auto woven = [](uint32_t x) { return x % 2 == 0 ? kRed : kBlue; };

	struct row
	{
		const char *name;
		bool client_present;
		const image *atlas;
		uint32_t vw, vh, cols, rows;
		uint32_t tw, th;
		int32_t cx;
		uint32_t cw;
		std::function<rgba8(uint32_t)> want; // column x of the target
	};
	const std::vector<row> rows = {
	    {"one view is blitted over the target, filtered", false, &halves, 8, 4, 1, 1, 16, 8, 0, 0,
	     [](uint32_t x) { return x < 7 ? kRed : (x > 8 ? kGreen : kAny); }},
	    {"two views weave into alternating columns", false, &pair, 8, 8, 2, 1, 8, 8, 0, 0, woven},
	    {"opaque without client present: a transparent atlas weaves its colour", false, &clear, 8, 8, 2, 1, 8, 8, 0,
	     0, [](uint32_t) { return rgba8{0, 255, 0, -1}; }},
	    {"client present: a transparent atlas gives transparent black", true, &clear, 8, 8, 2, 1, 8, 8, 0, 0,
	     [](uint32_t) { return kClear; }},
	    {"client present: transparent columns beside opaque ones, read by texel", true, &half_clear, 8, 8, 2, 1, 8, 8,
	     0, 0, [&](uint32_t x) { return x < 4 ? woven(x) : kClear; }},
	    {"client present: the gate covers the canvas only", true, &clear, 8, 8, 2, 1, 16, 8, 8, 8,
	     [](uint32_t x) { return x < 8 ? kAny : kClear; }},
	    {"client present, one view: blitted, no gate", true, &halves, 8, 4, 1, 1, 16, 8, 0, 0,
	     [](uint32_t x) { return x < 7 ? kRed : (x > 8 ? kGreen : kAny); }},
	};
	for (const row &r : rows) {
		c.dp->set_transparent_background(c.dp, r.client_present, r.client_present ? 1u : 0u);
		const image t = h.target(r.tw, r.th, VK_FORMAT_R8G8B8A8_UNORM);
		const std::vector<rgba8> px = h.frame(c.dp, *r.atlas, r.vw, r.vh, r.cols, r.rows, t, r.cx, 0, r.cw, r.th);
		// Alpha -1: the weave's alpha is the weaver's; only colour is judged.
		expect_row(px, r.tw, r.th,
		           [&](uint32_t x) {
			           rgba8 w = r.want(x);
			           if (w[3] < 0 && w[0] >= 0 && r.tw * r.th == px.size()) {
				           w[3] = px[(r.th / 2) * r.tw + x][3];
			           }
			           return w;
		           },
		           r.name);
	}
	EXPECT_EQ(c.log.count("Kelvra VK DP: transparency = client-present (alpha-gate only, no WGC)"), 4u);
	EXPECT_EQ(c.log.count("Kelvra VK DP: transparency render passes initialized (target_fmt=37)"), 1u);
	EXPECT_EQ(c.log.count("Kelvra VK DP: compose-under-bg + alpha-gate pipelines ready"), 1u);

	// The weaver's view size: every woven row above had 8x8 views, said
	// once; another size and back are each said again.
	EXPECT_EQ(c.log.count("PQ VK weaver setInputViewTexture: view=8x8"), 1u);
	c.dp->set_transparent_background(c.dp, false, 0);
	const image wide = h.atlas(16, 8, 2, 1, [](uint32_t v, uint32_t, uint32_t) { return v == 0 ? kRed : kBlue; });
	const image t = h.target(16, 8, VK_FORMAT_R8G8B8A8_UNORM);
	expect_row(h.frame(c.dp, wide, 16, 8, 2, 1, t, 0, 0, 0, 8), 16, 8, woven, "16x8 views");
	expect_row(h.frame(c.dp, pair, 8, 8, 2, 1, t, 0, 0, 0, 8), 16, 8, woven, "8x8 views again");
	EXPECT_EQ(c.log.count("PQ VK weaver setInputViewTexture: view=16x8"), 1u);
	EXPECT_EQ(c.log.count("PQ VK weaver setInputViewTexture: view=8x8"), 2u);
}

// One gate framebuffer per target image, the oldest evicted when a ninth
// comes (one line for the process, so in a fresh one); a generation
// announced twice flushes once; every target is still gated right after
// eviction and flush.
TEST(KelvraVkDP, GateFramebuffersPerTargetImage)
{
	if (in_fresh_process(standin_v2_env())) {
		return;
	}
	dp_case c;
	ASSERT_TRUE(c.ready()) << "service " << c.service.ok() << " host " << c.h.error << " factory " << c.result;
	host &h = c.h;
	const image half_clear = h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t x, uint32_t) {
		return x >= 4 ? kClearGreen : (v == 0 ? kRed : kBlue);
	});
	const auto gated = [](uint32_t x) { return x < 4 ? (x % 2 == 0 ? kRed : kBlue) : kClear; };
	c.dp->set_transparent_background(c.dp, true, 1);
	std::vector<image> targets;
	for (int i = 0; i < 10; i++) {
		targets.push_back(h.target(8, 8, VK_FORMAT_R8G8B8A8_UNORM));
	}
	const std::string full = "Kelvra VK DP: ck strip fb cache full (8 entries) — evicting oldest (LRU). Recurs as a "
	                         "content-fit zone resizes; subsequent evictions are not logged.";
	struct step
	{
		const char *name;
		std::vector<int> targets; // woven in this order
		uint32_t generation;      // announced before, 0 for none
		size_t full_lines, flush_lines;
	};
	const std::vector<step> steps = {
	    {"eight targets fill the cache", {0, 1, 2, 3, 4, 5, 6, 7}, 0, 0, 0},
	    {"the same eight again reuse their framebuffers", {0, 1, 2, 3, 4, 5, 6, 7}, 0, 0, 0},
	    {"a ninth evicts the oldest, with one line", {8}, 0, 1, 0},
	    {"a tenth and the evicted first evict again, silently", {9, 0}, 0, 1, 0},
	    {"a new generation flushes", {1}, 5, 1, 1},
	    {"the same generation again does not", {2}, 5, 1, 1},
	    {"another generation flushes again", {3}, 6, 1, 2},
	};
	for (const step &s : steps) {
		if (s.generation != 0) {
			c.dp->notify_target_recreated(c.dp, s.generation);
		}
		for (int i : s.targets) {
			const std::vector<rgba8> px = h.frame(c.dp, half_clear, 8, 8, 2, 1, targets[i]);
			expect_row(px, 8, 8, gated, std::string(s.name) + ", target " + std::to_string(i));
		}
		EXPECT_EQ(c.log.count(full), s.full_lines) << s.name;
		EXPECT_EQ(c.log.count_containing("target images recreated (gen"), s.flush_lines) << s.name;
	}
	EXPECT_EQ(c.log.count("Kelvra VK DP: #602 target images recreated (gen 5) — strip fb cache flushed"), 1u);
}

// The host records a frame while earlier ones are still in flight: frames
// recorded one after another, all submitted together, each gate over the
// backdrop they were recorded with (a set shared by the frames would hold
// the last frame's backdrop for all of them, and the layer would report the
// set rewritten under a recorded command buffer). The atlas is the same in
// every frame: only the processor's own sets change between them.
TEST(KelvraVkDP, FramesInFlightEachGateByTheirOwnBackdrop)
{
	dp_case c;
	ASSERT_TRUE(c.ready()) << "service " << c.service.ok() << " host " << c.h.error << " factory " << c.result;
	host &h = c.h;
	// Opaque left of column 4, transparent from it: the backdrop shows there.
	const image half_clear = h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t x, uint32_t) {
		return x >= 4 ? kClearGreen : (v == 0 ? kRed : kBlue);
	});
	const rgba8 yellow = {255, 255, 0, 255}, magenta = {255, 0, 255, 255};
	const image backdrops[2] = {h.atlas(8, 8, 1, 1, [&](uint32_t, uint32_t, uint32_t) { return yellow; }),
	                            h.atlas(8, 8, 1, 1, [&](uint32_t, uint32_t, uint32_t) { return magenta; })};
	const auto want = [&](uint32_t frame) {
		return std::function<rgba8(uint32_t)>([&, frame](uint32_t x) {
			return x < 4 ? (x % 2 == 0 ? kRed : kBlue) : (frame % 2 == 0 ? yellow : magenta);
		});
	};
	c.dp->set_transparent_background(c.dp, true, 1);

	struct round
	{
		const char *name;
		uint32_t frames; // recorded before any is submitted
	};
	const std::vector<round> rounds = {
	    {"two frames in flight", 2},
	    {"three frames in flight", 3},
	    {"five frames in flight", 5},
	};
	for (const round &r : rounds) {
		std::vector<VkCommandBuffer> cbs = h.begin_frames(r.frames);
		ASSERT_EQ(cbs.size(), r.frames) << r.name;
		std::vector<image> targets;
		std::vector<std::pair<VkBuffer, VkDeviceMemory>> readbacks;
		for (uint32_t i = 0; i < r.frames; i++) {
			targets.push_back(h.target(8, 8, VK_FORMAT_R8G8B8A8_UNORM));
			readbacks.push_back(h.buffer(8 * 8 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
			c.dp->set_background_2d(c.dp, backdrops[i % 2].view, 8, 8);
			h.record_frame(cbs[i], c.dp, half_clear, 8, 8, 2, 1, targets[i], readbacks[i].first);
		}
		ASSERT_TRUE(h.submit_frames(cbs)) << r.name << ": the frames did not finish within 10 s";
		for (uint32_t i = 0; i < r.frames; i++) {
			expect_row(h.pixels(targets[i], readbacks[i].second), 8, 8, want(i),
			           std::string(r.name) + ", frame " + std::to_string(i));
			h.drop(readbacks[i]);
		}
	}
}

// Frames recorded one after another while the window is resized, all
// submitted together: a larger target grows the gate's copy of the woven
// image, an atlas of another size remakes the compose's output. The frames
// recorded before still use the old ones, so they must outlive those frames
// (freed under them, the layer reports the destroyed image in a submitted
// command buffer and the frame reads freed memory). Each frame is judged by
// its own pixels.
TEST(KelvraVkDP, AResizeLeavesFramesInFlightTheirImages)
{
	const rgba8 desktop_green = {0, 200, 0, 255};
	struct row
	{
		const char *name;
		uint32_t mode;                  // 1 gate only, 0 compose under the desktop
		std::vector<uint32_t> target_w; // per frame, 8 high
		std::vector<uint32_t> view_w;   // per frame, 8 high, two views
	};
	const std::vector<row> rows = {
	    {"the gate's copy grows under two frames", 1, {8, 16, 24}, {8, 16, 24}},
	    {"the gate's copy grows in every frame of five", 1, {8, 16, 24, 32, 40}, {8, 16, 24, 32, 40}},
	    {"the compose output is remade for each view size", 0, {8, 8, 8}, {8, 16, 8}},
	    {"the compose output and the gate copy change together", 0, {8, 16, 24}, {8, 16, 24}},
	};
	for (const row &r : rows) {
		const kelvra_bg_synthetic_scope source(kelvra_cross_desktop());
		dp_case c;
		ASSERT_TRUE(c.ready()) << r.name << ": service " << c.service.ok() << " host " << c.h.error;
		host &h = c.h;
		c.dp->set_transparent_background(c.dp, true, r.mode);
		const uint32_t frames = (uint32_t)r.target_w.size();
		std::vector<VkCommandBuffer> cbs = h.begin_frames(frames);
		ASSERT_EQ(cbs.size(), frames) << r.name;
		std::vector<image> targets;
		std::vector<std::pair<VkBuffer, VkDeviceMemory>> readbacks;
		for (uint32_t i = 0; i < frames; i++) {
			const uint32_t vw = r.view_w[i];
			// The left view red, transparent in its left half; the right
			// view blue, transparent there too for the gate alone (where only
			// one view is transparent, the compose shows the desktop).
			const bool both_clear = r.mode == 1;
			const image atlas = h.atlas(vw, 8, 2, 1, [vw, both_clear](uint32_t v, uint32_t x, uint32_t) {
				return x < vw / 2 && (v == 0 || both_clear) ? kClear : (v == 0 ? kRed : kBlue);
			});
			targets.push_back(h.target(r.target_w[i], 8, VK_FORMAT_R8G8B8A8_UNORM));
			readbacks.push_back(h.buffer((VkDeviceSize)r.target_w[i] * 8 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
			h.record_frame(cbs[i], c.dp, atlas, vw, 8, 2, 1, targets[i], readbacks[i].first);
		}
		ASSERT_TRUE(h.submit_frames(cbs)) << r.name << ": the frames did not finish within 10 s";
		for (uint32_t i = 0; i < frames; i++) {
			const uint32_t w = r.target_w[i];
			const std::string what = std::string(r.name) + ", frame " + std::to_string(i);
			const std::vector<rgba8> px = h.pixels(targets[i], readbacks[i].second);
			if (r.mode == 1) {
				// The gate: the left half transparent, the right half woven.
				expect_row(px, w, 8, [w](uint32_t x) { return x < w / 2 ? kClear : (x % 2 == 0 ? kRed : kBlue); },
				           what);
			} else {
				// The compose: the desktop under the left view's transparent
				// texel at column 2.
				ASSERT_EQ(px.size(), (size_t)w * 8) << what;
				EXPECT_TRUE(kelvra_matches(px[4 * w + 2], desktop_green))
				    << what << ": " << str(px[4 * w + 2]) << " want " << str(desktop_green);
			}
			h.drop(readbacks[i]);
		}
	}
}

// A gate framebuffer the processor replaces, outgrown by a wider weave of the
// same target (a content-fit zone growing) or evicted by a ninth target,
// while frames recorded before still draw through it, all submitted
// together: it must outlive those frames (destroyed under them, the
// validation layer reports a destroyed framebuffer in a submitted command
// buffer, and the frame draws through freed memory). Each frame is judged
// by its own pixels.
TEST(KelvraVkDP, AReplacedGateFramebufferOutlivesItsFrames)
{
	struct woven
	{
		uint32_t target; // index into the row's targets
		uint32_t w;      // woven width of the 32 x 8 target
	};
	struct row
	{
		const char *name;
		uint32_t gated_before; // targets 0.. gated (and finished) before the frames
		std::vector<woven> frames;
	};
	const std::vector<row> rows = {
	    {"a wider weave of one target outgrows its framebuffer twice", 0, {{0, 8}, {0, 16}, {0, 24}}},
	    {"a ninth target evicts the framebuffer of the frame before", 8, {{0, 8}, {8, 8}}},
	    {"eviction and growth in the same frames", 8, {{0, 8}, {8, 16}, {0, 16}}},
	};
	for (const row &r : rows) {
		dp_case c;
		ASSERT_TRUE(c.ready()) << r.name << ": service " << c.service.ok() << " host " << c.h.error;
		host &h = c.h;
		c.dp->set_transparent_background(c.dp, true, 1);
		const auto atlas_of = [&h](uint32_t vw) {
			return h.atlas(vw, 8, 2, 1, [vw](uint32_t v, uint32_t x, uint32_t) {
				return x < vw / 2 ? kClear : (v == 0 ? kRed : kBlue);
			});
		};
		const auto gated = [](uint32_t w) {
			return [w](uint32_t x) { return x < w / 2 ? kClear : (x % 2 == 0 ? kRed : kBlue); };
		};
		std::vector<image> targets;
		for (int i = 0; i < 9; i++) {
			targets.push_back(h.target(32, 8, VK_FORMAT_R8G8B8A8_UNORM));
		}
		const image first_atlas = atlas_of(8);
		for (uint32_t i = 0; i < r.gated_before; i++) {
			image t = targets[i];
			t.w = 8;
			expect_row(h.frame(c.dp, first_atlas, 8, 8, 2, 1, t), 8, 8, gated(8),
			           std::string(r.name) + ", before, target " + std::to_string(i));
		}
		const uint32_t frames = (uint32_t)r.frames.size();
		std::vector<VkCommandBuffer> cbs = h.begin_frames(frames);
		ASSERT_EQ(cbs.size(), frames) << r.name;
		std::vector<image> woven_into;
		std::vector<std::pair<VkBuffer, VkDeviceMemory>> readbacks;
		for (uint32_t i = 0; i < frames; i++) {
			image t = targets[r.frames[i].target];
			t.w = r.frames[i].w; // the part of the target woven
			woven_into.push_back(t);
			readbacks.push_back(h.buffer((VkDeviceSize)t.w * 8 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
			h.record_frame(cbs[i], c.dp, atlas_of(t.w), t.w, 8, 2, 1, t, readbacks[i].first);
		}
		ASSERT_TRUE(h.submit_frames(cbs)) << r.name << ": the frames did not finish within 10 s";
		for (uint32_t i = 0; i < frames; i++) {
			const image &t = woven_into[i];
			expect_row(h.pixels(t, readbacks[i].second), t.w, 8, gated(t.w),
			           std::string(r.name) + ", frame " + std::to_string(i));
			h.drop(readbacks[i]);
		}
	}
}

// The gate is built for the first target format it meets. A target of
// another format is woven without it (one line per change), and the first
// format is gated again after.
TEST(KelvraVkDP, ATargetFormatChangeWeavesWithoutTheGate)
{
	dp_case c;
	ASSERT_TRUE(c.ready()) << "service " << c.service.ok() << " host " << c.h.error << " factory " << c.result;
	host &h = c.h;
	const image clear = h.atlas(8, 8, 2, 1, [](uint32_t, uint32_t, uint32_t) { return kClearGreen; });
	c.dp->set_transparent_background(c.dp, true, 1);
	const image rgba = h.target(8, 8, VK_FORMAT_R8G8B8A8_UNORM);
	const image bgra = h.target(8, 8, VK_FORMAT_B8G8R8A8_UNORM);
	const std::string refused = "Kelvra VK DP: ck strip render pass format change 37 -> 44 not supported (no rebuild)";
	struct step
	{
		const char *name;
		const image *target;
		bool gated;
		size_t refused_lines;
	};
	const std::vector<step> steps = {
	    {"the first format builds the gate", &rgba, true, 0},
	    {"another format is woven plain", &bgra, false, 1},
	    {"and again, without another line", &bgra, false, 1},
	    {"the first format is gated again", &rgba, true, 1},
	};
	for (const step &s : steps) {
		const std::vector<rgba8> px = h.frame(c.dp, clear, 8, 8, 2, 1, *s.target);
		ASSERT_EQ(px.size(), 64u) << s.name;
		const rgba8 got = px[4 * 8 + 3];
		if (s.gated) {
			EXPECT_TRUE(same(got, kClear)) << s.name << " " << str(got);
		} else {
			EXPECT_EQ(got[1], 255) << s.name << ": the weave's colour stays " << str(got);
		}
		EXPECT_EQ(c.log.count(refused), s.refused_lines) << s.name;
	}
}

// Asking for the compose under the desktop: the capture cannot be made
// under this platform (its own line), and the processor stays opaque.
TEST(KelvraVkDP, ComposeUnderTheDesktopStaysOpaqueWithoutACapture)
{
	dp_case c;
	ASSERT_TRUE(c.ready()) << "service " << c.service.ok() << " host " << c.h.error << " factory " << c.result;
	host &h = c.h;
	const image clear = h.atlas(8, 8, 2, 1, [](uint32_t, uint32_t, uint32_t) { return kClearGreen; });
	c.dp->set_transparent_background(c.dp, true, 1);
	c.dp->set_transparent_background(c.dp, true, 0);
	EXPECT_GE(c.log.count_containing("kelvra_bg_capture: "), 1u);
	const image t = h.target(8, 8, VK_FORMAT_R8G8B8A8_UNORM);
	const std::vector<rgba8> px = h.frame(c.dp, clear, 8, 8, 2, 1, t);
	ASSERT_EQ(px.size(), 64u);
	EXPECT_EQ(px[4 * 8 + 3][1], 255) << "woven plain, no gate: " << str(px[4 * 8 + 3]);
}

// One frame of a compose case: the left view transparent in columns 0-3,
// then red; the right view transparent in columns 0-1, then blue. Column 2
// of the woven target shows the left view's transparent texel over whatever
// lies under it.
void
expect_column_two(dp_case &c, const rgba8 &want, const char *what)
{
	const image atlas = c.h.atlas(8, 8, 2, 1, [](uint32_t v, uint32_t x, uint32_t) {
		return v == 0 ? (x < 4 ? kClear : kRed) : (x < 2 ? kClear : kBlue);
	});
	const image t = c.h.target(8, 8, VK_FORMAT_R8G8B8A8_UNORM);
	const std::vector<rgba8> px = c.h.frame(c.dp, atlas, 8, 8, 2, 1, t);
	ASSERT_EQ(px.size(), 64u) << what;
	EXPECT_TRUE(kelvra_matches(px[4 * 8 + 2], want)) << what << ": " << str(px[4 * 8 + 2]) << " want " << str(want);
}

// The compose under the desktop samples the newest of the capture's two
// pictures whose copy has finished, never one still being written, and
// composes nothing (the frame is woven plain) while no copy has finished.
// The synthetic source's first picture is the desktop (green under the
// window), its second all magenta. Column 2 shows the left view's
// transparent texel over whichever picture was taken.
TEST(KelvraVkDP, ComposeSamplesOnlyAFinishedCopy)
{
	const rgba8 desktop_green = {0, 200, 0, 255};
	const rgba8 magenta = {255, 0, 255, 255};
	struct row
	{
		const char *name;
		uint64_t second_value, completed;
		rgba8 want; // column 2
	};
	const std::vector<row> rows = {
	    {"only the first picture was ever written", 0, 1, desktop_green},
	    {"the second picture's copy is still being written", 2, 1, desktop_green},
	    {"the second picture's copy has finished", 2, 2, magenta},
	    {"no copy has finished yet: woven plain", 2, 0, kelvra_colour_only(kBlack)},
	};
	for (const row &r : rows) {
		kelvra_bg_synthetic_desktop d = kelvra_cross_desktop();
		d.second_value = r.second_value;
		d.completed = r.completed;
		const kelvra_bg_synthetic_scope source(d);
		dp_case c;
		ASSERT_TRUE(c.ready()) << r.name << ": service " << c.service.ok() << " host " << c.h.error;
		c.dp->set_transparent_background(c.dp, true, 0);
		EXPECT_EQ(c.log.count("Kelvra VK DP: transparency = compose-under-bg (WGC)"), 1u) << r.name;
		expect_column_two(c, r.want, r.name);
	}
}

// The device's adapter as the processor's bundle reports it: the real
// query, then the LUID overridden (0: the device does not tell).
PFN_vkGetPhysicalDeviceProperties2 g_real_properties2 = nullptr;
uint64_t g_device_luid = 0;

void VKAPI_PTR
properties2_with_luid(VkPhysicalDevice physical, VkPhysicalDeviceProperties2 *props)
{
	g_real_properties2(physical, props);
	for (auto *next = (VkBaseOutStructure *)props->pNext; next != nullptr; next = next->pNext) {
		if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES) {
			auto *id = (VkPhysicalDeviceIDProperties *)next;
			id->deviceLUIDValid = g_device_luid != 0 ? VK_TRUE : VK_FALSE;
			const uint32_t low = (uint32_t)g_device_luid, high = (uint32_t)(g_device_luid >> 32);
			memcpy(&id->deviceLUID[0], &low, 4);
			memcpy(&id->deviceLUID[4], &high, 4);
		}
	}
}

// The capture's pictures open only on the adapter they were made on: a
// capture that says it landed on another adapter than the Vulkan device is
// dropped with its line and the processor stays opaque (the frame woven
// plain); where either side cannot tell, the compose runs.
TEST(KelvraVkDP, ComposeOnlyWithACaptureOnTheDevicesAdapter)
{
	const rgba8 desktop_green = {0, 200, 0, 255};
	struct row
	{
		const char *name;
		uint64_t device_luid;
		bool report_asked;
		uint64_t reported;
		const char *skip_line; // null: the compose runs
	};
	const std::vector<row> rows = {
	    {"the capture on the device's adapter", 0x0000000200000001ull, true, 0, nullptr},
	    {"the capture on another adapter", 0x0000000200000001ull, false, 0x0000000900000003ull,
	     "Kelvra VK DP: bg capture landed on adapter 0x0000000900000003 but VkDevice is 0x0000000200000001 — "
	     "skipping import, staying opaque"},
	    {"the device does not tell its adapter", 0, false, 0x0000000900000003ull, nullptr},
	    {"the capture does not tell its adapter", 0x0000000200000001ull, false, 0, nullptr},
	};
	for (const row &r : rows) {
		kelvra_bg_synthetic_desktop d = kelvra_cross_desktop();
		d.report_asked_luid = r.report_asked;
		d.reported_luid = r.reported;
		const kelvra_bg_synthetic_scope source(d);
		dp_case c;
		ASSERT_TRUE(c.ready()) << r.name << ": service " << c.service.ok() << " host " << c.h.error;
		ASSERT_NE(c.h.vk.vkGetPhysicalDeviceProperties2KHR, nullptr) << r.name;
		g_real_properties2 = c.h.vk.vkGetPhysicalDeviceProperties2KHR;
		g_device_luid = r.device_luid;
		c.h.vk.vkGetPhysicalDeviceProperties2KHR = properties2_with_luid;
		c.dp->set_transparent_background(c.dp, true, 0);
		const bool composes = r.skip_line == nullptr;
		EXPECT_EQ(c.log.count("Kelvra VK DP: transparency = compose-under-bg (WGC)"), composes ? 1u : 0u)
		    << r.name;
		EXPECT_EQ(c.log.count_containing("Kelvra VK DP: bg capture landed on adapter"), composes ? 0u : 1u)
		    << r.name;
		if (!composes) {
			EXPECT_EQ(c.log.count(r.skip_line), 1u) << r.name;
			EXPECT_EQ(kelvra_bg_synthetic_live(), 0) << r.name << ": the capture is dropped";
		}
		expect_column_two(c, composes ? desktop_green : kelvra_colour_only(kBlack), r.name);
	}
}

// How the processor's weaver is made, by what the runtime's Vulkan weaver
// creator answers: made through the C interface (with late latching as the
// runtime grants it); a runtime without a Vulkan weaver (-10) falls back to
// the weaver library's legacy weaver, and only then; any other failure
// fails the factory without trying it. One fresh process per row, each with
// its runtime script.
TEST(KelvraVkDP, HowTheWeaverIsMade)
{
	const char *script = getenv("HVN_T_SCRIPT");
	if (script == nullptr) {
		struct row
		{
			const char *name;
			const char *json;
		};
		for (const row &r : {row{"created", "{}"}, row{"late latching refused by the runtime", R"({"slots": {"32": -1}})"},
		                     row{"no Vulkan weaver in the runtime", R"({"slots": {"67": -10}})"},
		                     row{"another failure", R"({"slots": {"67": -5}})"}}) {
			SCOPED_TRACE(r.name);
			char dir[MAX_PATH];
			GetTempPathA(MAX_PATH, dir);
			const std::string path =
			    std::string(dir) + "kelvra_vk_dp_script_" + std::to_string(GetCurrentProcessId()) + ".json";
			FILE *f = fopen(path.c_str(), "wb");
			ASSERT_NE(f, nullptr);
			fputs(r.json, f);
			fclose(f);
			hvn_test::env_changes e = standin_v2_env();
			e["HVN_PQ_STANDIN_SCRIPT"] = path;
			e["HVN_T_SCRIPT"] = r.name;
			in_fresh_process(e);
			DeleteFileA(path.c_str());
		}
		return;
	}
	const std::string name = script;
	// The weaver library loads the SDK it imports from the registered
	// runtime's folder.
	hvn_test::pq_standin_installation installed;
	ASSERT_TRUE(installed.ok());
	dp_case c;
	ASSERT_TRUE(c.service.ok() && c.h.ok()) << c.h.error;
	const std::string fallback = "PQ v2 has no Vulkan surface on this runtime";
	const std::string refused = "PQ v2 Vulkan weaver creation failed - not falling back to v1 (set HVN_KELVRA_PQ_API=v1 "
	                            "to force it)";
	if (name == "created") {
		EXPECT_EQ(c.result, 0);
		EXPECT_EQ(c.log.count("PQ Vulkan weaver created via the v2 C API"), 1u);
		EXPECT_EQ(c.log.count("PQ Vulkan late latching: ENABLED (effective) - submit hook wired"), 1u);
	} else if (name == "late latching refused by the runtime") {
		EXPECT_EQ(c.result, 0);
		EXPECT_EQ(c.log.count("PQ Vulkan late latching: not enabled (unsupported, or the enable did not take)"), 1u);
		EXPECT_EQ(c.log.count("PQ Vulkan late latching: ENABLED (effective) - submit hook wired"), 0u);
	} else if (name == "no Vulkan weaver in the runtime") {
		EXPECT_EQ(c.log.count_containing(fallback), 1u);
		EXPECT_EQ(c.log.count(refused), 0u);
		EXPECT_EQ(c.log.count("PQ Vulkan weaver created via the v2 C API"), 0u);
		EXPECT_EQ(c.result, 0) << "the weaver library's legacy weaver";
	} else if (name == "another failure") {
		EXPECT_EQ(c.result, -3);
		EXPECT_EQ(c.log.count(refused), 1u);
		EXPECT_EQ(c.log.count_containing(fallback), 0u);
		EXPECT_EQ(c.log.count("Failed to create PQ Vulkan weaver, continuing without interlacing"), 1u);
	} else {
		ADD_FAILURE() << "no such row: " << name;
	}
}

/*
 *
 * The pixel table all four processors share.
 *
 */

TEST(KelvraVkDP, CrossApiPixelTable)
{
	for (const kelvra_cross_case &k : kelvra_cross_cases()) {
		const std::string label = kelvra_cross_label(k, kelvra_api::vulkan);
		const kelvra_bg_synthetic_scope source(kelvra_cross_desktop());
		dp_case c;
		ASSERT_TRUE(c.ready()) << label << ": service " << c.service.ok() << " host " << c.h.error << " factory "
		                       << c.result;
		if (k.mode != kelvra_cross_mode::opaque) {
			c.dp->set_transparent_background(c.dp, true, k.mode == kelvra_cross_mode::client_present ? 1u : 0u);
		}
		const image atlas =
		    c.h.atlas(k.view_w, k.view_h, k.views, 1, [&](uint32_t v, uint32_t x, uint32_t) { return k.paint(v, x); });
		const image t = c.h.target(k.target_w, k.target_h, VK_FORMAT_R8G8B8A8_UNORM);
		const std::vector<rgba8> px = c.h.frame(c.dp, atlas, k.view_w, k.view_h, k.views, 1, t);
		ASSERT_EQ(px.size(), (size_t)k.target_w * k.target_h) << label;
		kelvra_cross_expect_row(k, kelvra_api::vulkan, label,
		                        [&](uint32_t x) { return px[(k.target_h / 2) * k.target_w + x]; });
	}
}

} // namespace

int
main(int argc, char **argv)
{
	use_standin_v2_env();
	return hvn_test::test_main(argc, argv, {});
}
