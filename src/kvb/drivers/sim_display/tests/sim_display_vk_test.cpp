// The Vulkan display processor of the simulated display, drawn on the test
// platform's Vulkan (lavapipe through winevulkan): a small known atlas in, a
// few output pixels checked per output mode. 8-bit targets, compared within
// 2/255 per channel (linear filtering and UNORM rounding).
//
// The interlace period and the STRICT PANEL switch are read once per
// process: the cases that need them set run in a second process (see
// CMakeLists.txt) with SIM_DISPLAY_INTERLACE_PERIOD=3 and
// SIM_DISPLAY_STRICT_PANEL=1.

#include "sim_display.h"
#include "sim_display_dp_common.h"
#include "sim_display_dp_vk.h"
#include "sim_display_plugin.h"

#include "kvb_compositor.h"
#include "log_capture.h"
#include "sim_display_golden.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace sim_golden;

// ASSERT_EQ returns from the enclosing function when it fails, so this macro can only be used
// inside functions that return void.
#define VK_CHECK(expr) ASSERT_EQ((expr), VK_SUCCESS) << #expr

// One Vulkan device on the first physical device, with the few global and
// device functions the tests call.
class vk_context
{
public:
	// Module handle of the Vulkan loader. gipa is taken from it, and every other function pointer
	// below is reached through gipa.
	HMODULE lib = nullptr;
	PFN_vkGetInstanceProcAddr gipa = nullptr;
	VkInstance instance = VK_NULL_HANDLE;
	VkPhysicalDevice phys = VK_NULL_HANDLE;
	VkDevice device = VK_NULL_HANDLE;
	VkQueue queue = VK_NULL_HANDLE;
	uint32_t family = 0;
	VkCommandPool pool = VK_NULL_HANDLE;
	// The handles in bundle are filled at the end of init, after the device exists. Its own
	// function tables are then loaded through gipa.
	vk_bundle bundle = {}; // what the host hands the plug-in
	std::string error;

// Each FN line declares a null-initialised member pointer named after the Vulkan command without
// its vk prefix; FN(CreateDevice), for example, gives PFN_vkCreateDevice CreateDevice. These names
// must match the IFN and DFN lists in init, which fill them.
#define FN(name) PFN_vk##name name = nullptr
	FN(DestroyInstance);
	FN(EnumeratePhysicalDevices);
	FN(GetPhysicalDeviceQueueFamilyProperties);
	FN(GetPhysicalDeviceMemoryProperties);
	FN(EnumerateDeviceExtensionProperties);
	FN(CreateDevice);
	FN(GetDeviceProcAddr);
	FN(DestroyDevice);
	FN(GetDeviceQueue);
	FN(CreateCommandPool);
	FN(DestroyCommandPool);
	FN(AllocateCommandBuffers);
	FN(BeginCommandBuffer);
	FN(EndCommandBuffer);
	FN(QueueSubmit);
	FN(QueueWaitIdle);
	FN(CreateImage);
	FN(DestroyImage);
	FN(CreateImageView);
	FN(DestroyImageView);
	FN(CreateBuffer);
	FN(DestroyBuffer);
	FN(GetImageMemoryRequirements);
	FN(GetBufferMemoryRequirements);
	FN(AllocateMemory);
	FN(FreeMemory);
	FN(BindImageMemory);
	FN(BindBufferMemory);
	FN(MapMemory);
	FN(UnmapMemory);
	FN(CreateFramebuffer);
	FN(DestroyFramebuffer);
	FN(CmdPipelineBarrier);
	FN(CmdCopyBufferToImage);
	FN(CmdCopyImageToBuffer);
#undef FN

	// Creates the instance, takes the first enumerated physical device, finds a graphics queue
	// family, creates the device with one queue, loads the device functions and a command pool,
	// and fills bundle. On failure it returns false with a message in error. Handles created
	// before the failure are left for the destructor.
	bool
	init()
	{
		lib = LoadLibraryA("vulkan-1.dll");
		if (lib == nullptr) {
			error = "vulkan-1.dll not found";
			return false;
		}
		// The (void *) step turns the FARPROC into a data pointer before the cast to the Vulkan
		// function pointer type.
		gipa = (PFN_vkGetInstanceProcAddr)(void *)GetProcAddress(lib, "vkGetInstanceProcAddr");
		// Global commands such as vkCreateInstance are queried with a null instance. Every other
		// instance-level command is queried with the created instance below.
		auto create_instance = (PFN_vkCreateInstance)gipa(VK_NULL_HANDLE, "vkCreateInstance");
		VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
		app.apiVersion = VK_API_VERSION_1_1;
		// The device below enables VK_KHR_swapchain, which needs the surface
		// extension on the instance.
		const char *surface = VK_KHR_SURFACE_EXTENSION_NAME;
		VkInstanceCreateInfo ici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
		ici.pApplicationInfo = &app;
		ici.enabledExtensionCount = 1;
		ici.ppEnabledExtensionNames = &surface;
		if (create_instance(&ici, nullptr, &instance) != VK_SUCCESS) {
			error = "vkCreateInstance failed";
			return false;
		}
#define IFN(name) name = (PFN_vk##name)gipa(instance, "vk" #name)
		IFN(DestroyInstance);
		IFN(EnumeratePhysicalDevices);
		IFN(GetPhysicalDeviceQueueFamilyProperties);
		IFN(GetPhysicalDeviceMemoryProperties);
		IFN(EnumerateDeviceExtensionProperties);
		IFN(CreateDevice);
		IFN(GetDeviceProcAddr);
#undef IFN
		// Asking for at most one device and passing &phys as a one-element array keeps only the
		// first device. VK_INCOMPLETE is accepted because the loader returns it whenever more
		// devices exist than were asked for.
		uint32_t count = 1;
		VkResult r = EnumeratePhysicalDevices(instance, &count, &phys);
		if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count == 0) {
			error = "no physical device";
			return false;
		}
		// This uses the usual two-call pattern: the first call only sets qcount, and the second
		// fills the sized vector.
		uint32_t qcount = 0;
		GetPhysicalDeviceQueueFamilyProperties(phys, &qcount, nullptr);
		std::vector<VkQueueFamilyProperties> qprops(qcount);
		GetPhysicalDeviceQueueFamilyProperties(phys, &qcount, qprops.data());
		// Stops at the first family whose flags include graphics. The draw path records render
		// passes, so it needs such a family.
		for (family = 0; family < qcount; family++) {
			if (qprops[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
				break;
			}
		}
		// The same two-call pattern gives the list of device extensions to search for the
		// swapchain name.
		uint32_t ecount = 0;
		EnumerateDeviceExtensionProperties(phys, nullptr, &ecount, nullptr);
		std::vector<VkExtensionProperties> exts(ecount);
		EnumerateDeviceExtensionProperties(phys, nullptr, &ecount, exts.data());
		std::vector<const char *> enabled;
		for (const auto &e : exts) {
			// The render pass ends in present-source layout.
			if (strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0) {
				enabled.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
			}
		}
		// A single queue needs exactly one priority, and pQueuePriorities points at this local.
		// The local must outlive the CreateDevice call.
		float prio = 1.0f;
		VkDeviceQueueCreateInfo qci = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
		qci.queueFamilyIndex = family;
		qci.queueCount = 1;
		qci.pQueuePriorities = &prio;
		VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
		dci.queueCreateInfoCount = 1;
		dci.pQueueCreateInfos = &qci;
		dci.enabledExtensionCount = (uint32_t)enabled.size();
		dci.ppEnabledExtensionNames = enabled.data();
		if (CreateDevice(phys, &dci, nullptr, &device) != VK_SUCCESS) {
			error = "vkCreateDevice failed";
			return false;
		}
// Device-level commands come from GetDeviceProcAddr, which returns entry points for this device
// rather than the loader's dispatching ones.
#define DFN(name) name = (PFN_vk##name)GetDeviceProcAddr(device, "vk" #name)
		DFN(DestroyDevice);
		DFN(GetDeviceQueue);
		DFN(CreateCommandPool);
		DFN(DestroyCommandPool);
		DFN(AllocateCommandBuffers);
		DFN(BeginCommandBuffer);
		DFN(EndCommandBuffer);
		DFN(QueueSubmit);
		DFN(QueueWaitIdle);
		DFN(CreateImage);
		DFN(DestroyImage);
		DFN(CreateImageView);
		DFN(DestroyImageView);
		DFN(CreateBuffer);
		DFN(DestroyBuffer);
		DFN(GetImageMemoryRequirements);
		DFN(GetBufferMemoryRequirements);
		DFN(AllocateMemory);
		DFN(FreeMemory);
		DFN(BindImageMemory);
		DFN(BindBufferMemory);
		DFN(MapMemory);
		DFN(UnmapMemory);
		DFN(CreateFramebuffer);
		DFN(DestroyFramebuffer);
		DFN(CmdPipelineBarrier);
		DFN(CmdCopyBufferToImage);
		DFN(CmdCopyImageToBuffer);
#undef DFN
		GetDeviceQueue(device, family, 0, &queue);
		VkCommandPoolCreateInfo cpi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
		// The reset flag lets command buffers from this pool be reset one by one. draw allocates a
		// fresh buffer on each call and never frees it, so all of them are released when the pool
		// is destroyed.
		cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
		cpi.queueFamilyIndex = family;
		CreateCommandPool(device, &cpi, nullptr, &pool);
		bundle.instance = instance;
		bundle.physical_device = phys;
		bundle.device = device;
		// The three loaders run in this order and stop at the first failure, because ||
		// short-circuits. Instance and device functions are therefore only loaded once the loader
		// functions were found.
		if (vk_get_loader_functions(&bundle, gipa) != VK_SUCCESS ||
		    vk_get_instance_functions(&bundle) != VK_SUCCESS || vk_get_device_functions(&bundle) != VK_SUCCESS) {
			error = "bundle functions missing";
			return false;
		}
		return true;
	}

	// The pool is destroyed before the device, because children must go before their parent.
	// Checking device also covers the pool functions: they are loaded only after CreateDevice
	// succeeds, so a failed init never calls a null pointer here.
	~vk_context()
	{
		if (device != VK_NULL_HANDLE) {
			DestroyCommandPool(device, pool, nullptr);
			DestroyDevice(device, nullptr);
		}
		if (instance != VK_NULL_HANDLE) {
			DestroyInstance(instance, nullptr);
		}
	}

	// Returns the lowest memory type index that is allowed by bits and has every flag in want.
	// Example: bits 0b0110, type 1 device-local only and type 2 host-visible and coherent; asking
	// for host-visible plus coherent skips 0 (not in bits) and 1, and returns 2. When nothing
	// matches it falls back to 0.
	uint32_t
	memory_type(uint32_t bits, VkMemoryPropertyFlags want)
	{
		VkPhysicalDeviceMemoryProperties props;
		GetPhysicalDeviceMemoryProperties(phys, &props);
		for (uint32_t i = 0; i < props.memoryTypeCount; i++) {
			if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want) {
				return i;
			}
		}
		return 0;
	}
};

// The image, its memory and a colour view. Copies are handed out, and the fixture's images list
// holds the record that TearDown frees.
struct vk_image
{
	VkImage image = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	VkImageView view = VK_NULL_HANDLE;
};

struct vk_buffer
{
	VkBuffer buffer = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	// The memory stays mapped for the buffer's whole life. Freeing mapped memory implicitly unmaps
	// it, so UnmapMemory is never needed.
	void *mapped = nullptr;
};

// Each test gets its own Vulkan device and a processor created in anaglyph mode. Tests change the
// output mode globally between draws on the same processor. Every image and buffer made through
// make_image or make_buffer is recorded and freed in TearDown.
class SimDisplayVk : public ::testing::Test
{
protected:
	vk_context vk;
	sim_dp_vk *dp = nullptr;
	// When set, draw() goes through the plug-in's table instead of dp.
	kvb_display_processor *table = nullptr;
	std::vector<vk_image> images;
	std::vector<vk_buffer> buffers;

	void
	SetUp() override
	{
		sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);
		// A failed ASSERT here skips the test body but TearDown still runs. That is why TearDown
		// checks for a device before waiting on its queue.
		ASSERT_TRUE(vk.init()) << vk.error;
		ASSERT_EQ(sim_display_processor_create(sim_display_get_output_mode(), &vk.bundle, VK_FORMAT_R8G8B8A8_UNORM,
		                                       &dp),
		          KVB_SUCCESS);
	}

	void
	TearDown() override
	{
		// Waiting for the queue to go idle makes sure no submitted work still uses the processor,
		// images or buffers when they are destroyed below.
		if (vk.device != VK_NULL_HANDLE) {
			vk.QueueWaitIdle(vk.queue);
		}
		sim_dp_destroy(dp);
		// Destroy takes the pointer's address, so it can clear the pointer; the plug-in test
		// checks that. After that test, table is already null when it reaches this line.
		kvb_dp_vk_destroy(&table);
		for (auto &i : images) {
			vk.DestroyImageView(vk.device, i.view, nullptr);
			vk.DestroyImage(vk.device, i.image, nullptr);
			vk.FreeMemory(vk.device, i.memory, nullptr);
		}
		for (auto &b : buffers) {
			vk.DestroyBuffer(vk.device, b.buffer, nullptr);
			vk.FreeMemory(vk.device, b.memory, nullptr);
		}
	}

	// Host-visible and coherent memory lets the tests memcpy through mapped without flush or
	// invalidate calls. The buffer is bound at offset 0 and mapped whole.
	vk_buffer
	make_buffer(VkDeviceSize size, VkBufferUsageFlags usage)
	{
		vk_buffer b;
		VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
		bci.size = size;
		bci.usage = usage;
		vk.CreateBuffer(vk.device, &bci, nullptr, &b.buffer);
		VkMemoryRequirements req;
		vk.GetBufferMemoryRequirements(vk.device, b.buffer, &req);
		VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
		mai.allocationSize = req.size;
		mai.memoryTypeIndex = vk.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
		                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
		vk.AllocateMemory(vk.device, &mai, nullptr, &b.memory);
		vk.BindBufferMemory(vk.device, b.buffer, b.memory, 0);
		vk.MapMemory(vk.device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
		buffers.push_back(b);
		return b;
	}

	// Makes a single-mip, single-layer RGBA8 image with optimal tiling in device-local memory,
	// plus a matching colour view. Its contents are undefined until a barrier from UNDEFINED and a
	// write.
	vk_image
	make_image(uint32_t w, uint32_t h, VkImageUsageFlags usage)
	{
		vk_image i;
		VkImageCreateInfo ici = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
		ici.imageType = VK_IMAGE_TYPE_2D;
		ici.format = VK_FORMAT_R8G8B8A8_UNORM;
		ici.extent = {w, h, 1};
		ici.mipLevels = 1;
		ici.arrayLayers = 1;
		ici.samples = VK_SAMPLE_COUNT_1_BIT;
		ici.tiling = VK_IMAGE_TILING_OPTIMAL;
		ici.usage = usage;
		vk.CreateImage(vk.device, &ici, nullptr, &i.image);
		VkMemoryRequirements req;
		vk.GetImageMemoryRequirements(vk.device, i.image, &req);
		VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
		mai.allocationSize = req.size;
		mai.memoryTypeIndex = vk.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
		vk.AllocateMemory(vk.device, &mai, nullptr, &i.memory);
		vk.BindImageMemory(vk.device, i.image, i.memory, 0);
		VkImageViewCreateInfo vci = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
		vci.image = i.image;
		vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
		vci.format = VK_FORMAT_R8G8B8A8_UNORM;
		vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vk.CreateImageView(vk.device, &vci, nullptr, &i.view);
		images.push_back(i);
		return i;
	}

	// The source and destination stages are both all-commands, so each barrier waits on everything
	// before it. Only the layouts and access masks differ between callers. It always covers the
	// one colour mip and layer the images have.
	void
	barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
	        VkAccessFlags dst)
	{
		VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
		b.oldLayout = from;
		b.newLayout = to;
		b.srcAccessMask = src;
		b.dstAccessMask = dst;
		b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		b.image = image;
		b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vk.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
		                      nullptr, 0, nullptr, 1, &b);
	}

	// Uploads the atlas, draws it over a tw x th target with the canvas
	// offset, reads the target back.
	std::vector<uint8_t>
	draw(uint32_t cols, uint32_t rows, uint32_t tw, uint32_t th, int32_t canvas_x = 0,
	     const char *pattern = "AAAABBBB")
	{
		// Each atlas cell is 8x8 pixels, matching the 8, 8 passed to process_atlas. Example: cols
		// 2, rows 1 gives a 16x8 atlas, which the copy reads as 16*8*4 = 512 tightly packed bytes
		// from px.
		const uint32_t aw = cols * 8;
		const uint32_t ah = rows * 8;
		auto px = atlas_pixels(cols, rows, pattern);
		vk_buffer upload = make_buffer(px.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
		memcpy(upload.mapped, px.data(), px.size());
		vk_image atlas = make_image(aw, ah, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
		vk_image target =
		    make_image(tw, th, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
		// Readback holds tw*th RGBA8 pixels with no row padding. A 16x8 target needs 512 bytes.
		vk_buffer readback = make_buffer(tw * th * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);

		VkFramebufferCreateInfo fci = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
		// The framebuffer must be compatible with the render pass used for drawing, so it takes
		// the pass from whichever path draws below.
		fci.renderPass = table != nullptr ? kvb_dp_vk_get_render_pass(table) : sim_dp_get_render_pass(dp);
		fci.attachmentCount = 1;
		fci.pAttachments = &target.view;
		fci.width = tw;
		fci.height = th;
		fci.layers = 1;
		VkFramebuffer fb = VK_NULL_HANDLE;
		EXPECT_EQ(vk.CreateFramebuffer(vk.device, &fci, nullptr, &fb), VK_SUCCESS);

		VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
		cai.commandPool = vk.pool;
		cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
		cai.commandBufferCount = 1;
		VkCommandBuffer cmd = VK_NULL_HANDLE;
		vk.AllocateCommandBuffers(vk.device, &cai, &cmd);
		VkCommandBufferBeginInfo cbi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
		vk.BeginCommandBuffer(cmd, &cbi);

		// UNDEFINED as the old layout discards the image's contents. This is acceptable because
		// the copy overwrites the whole atlas.
		barrier(cmd, atlas.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
		        VK_ACCESS_TRANSFER_WRITE_BIT);
		// Zero row length and image height mean the buffer is read as tightly packed rows of aw
		// texels from offset 0.
		VkBufferImageCopy region = {};
		region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		region.imageExtent = {aw, ah, 1};
		vk.CmdCopyBufferToImage(cmd, upload.buffer, atlas.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
		// The processor samples the atlas, so it must be in shader-read layout, and the transfer
		// write must be visible to shader reads.
		barrier(cmd, atlas.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
		        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);

		// The table call also receives the atlas image, both formats and the target image; the
		// direct call gets only views and the framebuffer. Both draw the canvas at (canvas_x, 0)
		// with size tw x th.
		if (table != nullptr) {
			kvb_dp_vk_process_atlas(table, cmd, atlas.image, atlas.view, 8, 8, cols, rows, VK_FORMAT_R8G8B8A8_UNORM,
			                        fb, target.image, tw, th, VK_FORMAT_R8G8B8A8_UNORM, canvas_x, 0, tw, th);
		} else {
			sim_dp_process_atlas(dp, cmd, atlas.view, 8, 8, cols, rows, fb, tw, th, canvas_x, 0, tw, th);
		}

		// The old layout must match the final layout the processor's render pass leaves the target
		// in. Colour-attachment writes are made visible to the transfer read that follows.
		barrier(cmd, target.image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
		        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
		VkBufferImageCopy out = {};
		out.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		out.imageExtent = {tw, th, 1};
		vk.CmdCopyImageToBuffer(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &out);
		vk.EndCommandBuffer(cmd);

		VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
		si.commandBufferCount = 1;
		si.pCommandBuffers = &cmd;
		// The submit has no fence. QueueWaitIdle is the only wait, and after it the coherent
		// readback memory holds the copied pixels. The framebuffer is destroyed only after that
		// wait, because the submitted commands use it.
		EXPECT_EQ(vk.QueueSubmit(vk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
		EXPECT_EQ(vk.QueueWaitIdle(vk.queue), VK_SUCCESS);
		vk.DestroyFramebuffer(vk.device, fb, nullptr);

		// The pixels are copied out so the caller does not keep a pointer into readback, which
		// stays mapped until TearDown frees it.
		std::vector<uint8_t> result(tw * th * 4);
		memcpy(result.data(), readback.mapped, result.size());
		return result;
	}
};

// A few exact output pixels per output mode.
std::vector<golden_case>
golden_cases()
{
	// In this 16x8 target, each 8-pixel half stretches the middle four columns of its cell, AABB,
	// by two: x 0 to 3 read A and x 4 to 7 read B. So x 1 and 2 expect A[0], x 5 and 6 expect
	// B[0], x 9 expects A[1] and x 14 expects B[1].
	std::vector<golden_case> cases = {
	    // The centre half of each view: the outer quarters (E) never show.
	    {"SBS crops the centre halves, 1x2 atlas", SIM_DISPLAY_OUTPUT_SBS, 1, 2, 16, 8,
	     {{1, 4, A[0]}, {2, 4, A[0]}, {5, 4, B[0]}, {6, 4, B[0]}, {9, 4, A[1]}, {14, 4, B[1]}}, 0, "EEAABBEE"},
	};
	// Cases are moved out of the vector that shared_golden_cases returns. That vector lives until
	// the loop ends and is not used afterwards.
	for (golden_case &c : shared_golden_cases()) {
		cases.push_back(std::move(c));
	}
	// On a 1x1 atlas there is one view, stretched two times over 16 columns. So x 1 and 2 read A
	// and x 14 reads B. In the 2x1 cases, x 13 and 14 fall in the B half of the stretched cell.
	const std::vector<golden_case> own = {
	    {"interlaced on a 1x1 atlas draws 2D", SIM_DISPLAY_OUTPUT_INTERLACED, 1, 1, 16, 8,
	     {{1, 4, A[0]}, {2, 4, A[0]}, {14, 4, B[0]}}},
	    // Period 1: columns alternate, view 0 at even columns.
	    {"interlaced, period 1", SIM_DISPLAY_OUTPUT_INTERLACED, 2, 1, 16, 8,
	     {{1, 4, A[1]}, {2, 4, A[0]}, {13, 4, B[1]}, {14, 4, B[0]}}},
	    // The canvas offset is the phase.
	    {"interlaced, phase 1", SIM_DISPLAY_OUTPUT_INTERLACED, 2, 1, 16, 8, {{1, 4, A[0]}, {2, 4, A[1]}}, 1},
	    // A negative phase still gives view 0 or 1: x + phase = -2 is view 0,
	    // -1 view 1.
	    {"interlaced, phase -3", SIM_DISPLAY_OUTPUT_INTERLACED, 2, 1, 16, 8,
	     {{1, 4, A[0]}, {2, 4, A[1]}, {3, 4, A[0]}}, -3},
	};
	// own is const, so its cases are copied into the list rather than moved.
	cases.insert(cases.end(), own.begin(), own.end());
	return cases;
}

// All cases share one processor and only switch the global output mode between draws. SCOPED_TRACE
// names the failing case. Each draw adds images and buffers that stay alive until TearDown.
TEST_F(SimDisplayVk, GoldenPixelsPerOutputMode)
{
	const auto cases = golden_cases();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		sim_display_set_output_mode(c.mode);
		auto px = draw(c.cols, c.rows, c.tw, c.th, c.canvas_x, c.pattern);
		check_pixels(px, c.tw, c.probes);
	}
}

TEST_F(SimDisplayVk, PublishedMaskTurnsQuadIntoAnaglyphUntilCleared)
{
	log_capture logs;
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_QUAD);
	vk_image mask = make_image(4, 4, VK_IMAGE_USAGE_SAMPLED_BIT);
	// A 4x4 mask is published with screen rectangle (10,20) 640x480 and sequence 9. The log line
	// checks that every value reached the processor unchanged.
	ASSERT_TRUE(sim_dp_publish_local_zone_mask(dp, mask.view, 4, 4, 10, 20, 640, 480, 9));
	EXPECT_EQ(logs.count("SIM ZONE PUBLISH (VK): mask=4x4 screen=(10,20 640x480) grid=1x1 seq=9"), 1u);
	auto px = draw(2, 2, 16, 16);
	// While the mask is active, quad mode gives the anaglyph combination of the first two views,
	// stretched over the 16x16 target: x 1 reads A and x 14 reads B.
	check_pixels(px, 16, {{1, 2, anaglyph(A[0], A[1])}, {14, 12, anaglyph(B[0], B[1])}});
	EXPECT_EQ(logs.count("sim_display VK: zone mask active — substituting position-preserving anaglyph for "
	                     "rearranging output mode 4 (#842)"),
	          1u);

	ASSERT_TRUE(sim_dp_clear_local_zone_mask(dp));
	EXPECT_EQ(logs.count("SIM ZONE CLEAR (VK): client contribution withdrawn (last seq=9)"), 1u);
	px = draw(2, 2, 16, 16);
	// With the mask cleared, quad mode is back. The bottom quadrants show views 2 and 3 at 1:1, so
	// x 1 reads A[2], and x 14 (column 6 of the right quadrant) reads B[3].
	check_pixels(px, 16, {{1, 12, A[2]}, {14, 12, B[3]}});

	// The mask is refused with a zero width, and also with a null view, and both calls return
	// false.
	EXPECT_FALSE(sim_dp_publish_local_zone_mask(dp, mask.view, 0, 4, 0, 0, 1, 1, 10));
	EXPECT_FALSE(sim_dp_publish_local_zone_mask(dp, VK_NULL_HANDLE, 4, 4, 0, 0, 1, 1, 10));
}

TEST_F(SimDisplayVk, DeclarationsAreLoggedOnChange)
{
	log_capture logs;
	sim_dp_set_atlas_encoding(dp, 1);
	// The repeated value 1 must log nothing; count_containing below would see a third line if it
	// did. The first declaration reports the earlier state as undeclared.
	sim_dp_set_atlas_encoding(dp, 1);
	sim_dp_set_atlas_encoding(dp, 0);
	EXPECT_EQ(logs.count("SIM DP (VK) #1484: runtime declared atlas encoding LINEAR (was undeclared)"), 1u);
	EXPECT_EQ(logs.count("SIM DP (VK) #1484: runtime declared atlas encoding ENCODED (was LINEAR)"), 1u);
	EXPECT_EQ(logs.count_containing("#1484"), 2u);

	// The same rule holds here. false then true logs one idle line and one active line, and the
	// second true logs nothing.
	sim_dp_set_transparency_active(dp, false);
	sim_dp_set_transparency_active(dp, true);
	sim_dp_set_transparency_active(dp, true);
	EXPECT_EQ(logs.count("SIM TRANSPARENCY IDLE (lazy transparency test double: a vendor DP would stop its desktop "
	                     "capture)"),
	          1u);
	EXPECT_EQ(logs.count("SIM TRANSPARENCY ACTIVE (lazy transparency test double: a vendor DP would start its "
	                     "desktop capture)"),
	          1u);

	int32_t x = 0, y = 0;
	ASSERT_TRUE(sim_dp_snap_to_phase_grid(dp, 100, 0, 106, 7, &x, &y));
	EXPECT_EQ(x, 106) << "period 1 leaves every column on the grid";
	EXPECT_EQ(y, 7);
	// A null x output is refused, and the call returns false.
	EXPECT_FALSE(sim_dp_snap_to_phase_grid(dp, 100, 0, 106, 7, nullptr, &y));
}

// The plug-in's Vulkan factory wraps the processor into its table: the same
// pixels through the table's process_atlas and render pass, the operations
// of the table and no others, and destroy through the table.
TEST_F(SimDisplayVk, PluginTableDrawsAndAnswersLikeTheProcessor)
{
	// The factory gets the bundle and the test's command pool, and must return 0 and a table. The
	// processor it wraps is separate from dp.
	ASSERT_EQ(sim_display_dp_factory_vk(&vk.bundle, vk.pool, nullptr, VK_FORMAT_R8G8B8A8_UNORM, &table), 0);
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(table->struct_size, 296u);
	// The table path must reproduce every golden pixel that the direct path gives.
	for (const auto &c : golden_cases()) {
		SCOPED_TRACE(c.label);
		sim_display_set_output_mode(c.mode);
		auto px = draw(c.cols, c.rows, c.tw, c.th, c.canvas_x, c.pattern);
		check_pixels(px, c.tw, c.probes);
	}

	// Entries starting with ! name operations that must be absent; their present value is negated,
	// so the loop expects true for every entry.
	const struct
	{
		const char *op;
		bool present;
	} slots[] = {
	    {"get_predicted_eye_positions", KVB_DP_VK_HAS(table, get_predicted_eye_positions)},
	    {"get_render_pass", KVB_DP_VK_HAS(table, get_render_pass)},
	    {"get_display_dimensions", KVB_DP_VK_HAS(table, get_display_dimensions)},
	    {"get_display_pixel_info", KVB_DP_VK_HAS(table, get_display_pixel_info)},
	    {"set_atlas_encoding", KVB_DP_VK_HAS(table, set_atlas_encoding)},
	    {"set_background_2d", KVB_DP_VK_HAS(table, set_background_2d)},
	    {"get_zone_caps", KVB_DP_VK_HAS(table, get_zone_caps)},
	    {"publish_local_zone_mask", KVB_DP_VK_HAS(table, publish_local_zone_mask)},
	    {"clear_local_zone_mask", KVB_DP_VK_HAS(table, clear_local_zone_mask)},
	    {"snap_window_position", KVB_DP_VK_HAS(table, snap_window_position)},
	    {"set_transparency_active", KVB_DP_VK_HAS(table, set_transparency_active)},
	    {"!get_window_metrics", !KVB_DP_VK_HAS(table, get_window_metrics)},
	    {"!request_display_mode", !KVB_DP_VK_HAS(table, request_display_mode)},
	    {"!self_submits", !KVB_DP_VK_HAS(table, self_submits)},
	    {"!set_present_origin", !KVB_DP_VK_HAS(table, set_present_origin)},
	    {"!get_weave_scope", !KVB_DP_VK_HAS(table, get_weave_scope)},
	};
	for (const auto &s : slots) {
		EXPECT_TRUE(s.present) << s.op;
	}

	// After this panel is set, the table reports its size in metres and pixels back unchanged. The
	// origin it reports is 0,0.
	const sim_display_panel panel = {0.344f, 0.194f, 1920, 1080};
	sim_display_set_panel(&panel);
	float wm = 0, hm = 0;
	ASSERT_TRUE(kvb_dp_vk_get_display_dimensions(table, &wm, &hm));
	EXPECT_FLOAT_EQ(wm, 0.344f);
	EXPECT_FLOAT_EQ(hm, 0.194f);
	uint32_t wp = 0, hp = 0;
	int32_t ox = -1, oy = -1;
	ASSERT_TRUE(kvb_dp_vk_get_display_pixel_info(table, &wp, &hp, &ox, &oy));
	EXPECT_EQ(wp, 1920u);
	EXPECT_EQ(hp, 1080u);
	EXPECT_EQ(ox, 0);
	EXPECT_EQ(oy, 0);
	int32_t x = 0, y = 0;
	ASSERT_TRUE(kvb_dp_vk_snap_window_position(table, 100, 0, 106, 7, &x, &y));
	EXPECT_EQ(y, 7);
	kvb_dp_zone_caps caps = {};
	// size is set to the struct's own size before the call, and the answer is read from supported
	// and granularity.
	caps.size = sizeof(caps);
	ASSERT_TRUE(kvb_dp_vk_get_zone_caps(table, &caps));
	EXPECT_EQ(caps.supported, 1u);
	EXPECT_EQ(caps.granularity, 4u);

	// The backdrop is a view of the host's image; the first one is logged
	// with its size.
	log_capture logs;
	vk_image backdrop = make_image(6, 4, VK_IMAGE_USAGE_SAMPLED_BIT);
	EXPECT_TRUE(kvb_dp_vk_set_background_2d(table, backdrop.view, 6, 4));
	EXPECT_EQ(logs.count("sim_display #491 part3: received 2D-under backdrop 6x4 via set_background_2d (test double "
	                     "— handoff recorded, not composited)"),
	          1u);

	kvb_dp_vk_destroy(&table);
	// The pointer is cleared through its address, so TearDown's second destroy sees null.
	EXPECT_EQ(table, nullptr);
}

// This test has no fixture and needs no Vulkan device, because a null bundle is refused first.
TEST(SimDisplayVkCreate, RefusedWithoutDeviceOrOut)
{
	log_capture logs;
	// dp starts non-null so the next check shows that create writes nullptr on failure.
	sim_dp_vk *dp = reinterpret_cast<sim_dp_vk *>(1);
	EXPECT_EQ(sim_display_processor_create(SIM_DISPLAY_OUTPUT_ANAGLYPH, nullptr, VK_FORMAT_R8G8B8A8_UNORM, &dp),
	          KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(dp, nullptr);
	EXPECT_EQ(logs.count("sim_display: Vulkan bundle required for display processor"), 1u);
	// A null out pointer is refused with the same error.
	EXPECT_EQ(sim_display_processor_create(SIM_DISPLAY_OUTPUT_ANAGLYPH, nullptr, VK_FORMAT_R8G8B8A8_UNORM, nullptr),
	          KVB_ERROR_DEVICE_CREATION_FAILED);
}

/*
 * Run in the second process, with SIM_DISPLAY_INTERLACE_PERIOD=3 and
 * SIM_DISPLAY_STRICT_PANEL=1.
 */

TEST_F(SimDisplayVk, Period3InterlaceAndSnap)
{
	// This test needs period 3 from the environment, so it only holds in the second process.
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_INTERLACED);
	// Canvas x 1: view 1 from column 2 (floor((2 + 1) / 3) = 1) to column 4,
	// then view 0 from column 5.
	auto px = draw(2, 1, 16, 8, 1);
	// At x 0, (0 + 1) / 3 is 0, so the pixel is view 0.
	check_pixels(px, 16, {{0, 4, A[0]}, {1, 4, A[0]}, {2, 4, A[1]}, {4, 4, A[1]}, {5, 4, A[0]}});

	int32_t x = 0, y = 0;
	// The expected values fit rounding to the nearest multiple of 3 counted from 100. 101 is one
	// past, so it goes back to 100; 102 is two past, so it goes on to 103.
	ASSERT_TRUE(sim_dp_snap_to_phase_grid(dp, 100, 0, 101, 3, &x, &y));
	EXPECT_EQ(x, 100);
	ASSERT_TRUE(sim_dp_snap_to_phase_grid(dp, 100, 0, 102, 3, &x, &y));
	EXPECT_EQ(x, 103);
}

TEST_F(SimDisplayVk, Period3StrictPanelReportsOncePerLayout)
{
	// The panel is 16x8, the same size as the first targets, so they are reported as exactly
	// panel-sized.
	const sim_display_panel panel = {0.344f, 0.194f, 16, 8};
	sim_display_set_panel(&panel);
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);
	log_capture logs;
	draw(2, 1, 16, 8, 0);
	// Drawing the same layout twice must log each report once. The second draw changes nothing and
	// logs nothing.
	draw(2, 1, 16, 8, 0);
	EXPECT_EQ(logs.count("sim_display STRICT PANEL (#817): weave target 16x8, panel 16x8 (0.344x0.194 m) — target "
	                     "is EXACTLY panel-sized (a real weaver gets 1:1 pixels)"),
	          1u);
	EXPECT_EQ(logs.count("sim_display STRICT PANEL (#817): canvas offset (0,0) size 16x8 (panel origin); atlas view "
	                     "8x8 grid 2x1. This mode ignores the offset (sim_display has no set_present_origin slot), "
	                     "so phase errors are INVISIBLE in what it draws — run SIM_DISPLAY_OUTPUT=interlaced to see "
	                     "them."),
	          1u);

	// Moved canvas, interlaced: reported again.
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_INTERLACED);
	// A 12x8 target at canvas x 5 is a new layout, so both reports appear again with the new size
	// and offset.
	draw(2, 1, 12, 8, 5);
	EXPECT_EQ(logs.count_containing("weave target 12x8, panel 16x8 (0.344x0.194 m) — target is NOT panel-sized"),
	          1u);
	EXPECT_EQ(logs.count_containing("canvas offset (5,0) size 12x8 (displaced — phase-critical for a real weaver); "
	                                "atlas view 8x8 grid 2x1. SIM_DISPLAY_OUTPUT=interlaced USES the offset"),
	          1u);
	// Two reports for each of the two layouts make four lines in all.
	EXPECT_EQ(logs.count_containing("STRICT PANEL"), 4u);
}

} // namespace
