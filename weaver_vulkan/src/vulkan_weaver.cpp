// The weaver's implementation: see vulkan_weaver.h.
#include "vulkan_weaver.h"

#include "opencv_tick_shim.h"
#include "weaver_dpi.h"

#include "weaver_blit_fs_spv.h"
#include "weaver_blit_vs_spv.h"
#include "weaver_weave_fs_spv.h"
#include "weaver_weave_vs_spv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace {

// Full-screen triangle: clip positions and texture coordinates.
const float kTriangle[3][4] = {{-1.0f, 1.0f, 0.0f, 1.0f}, {-1.0f, -3.0f, 0.0f, -1.0f}, {3.0f, 1.0f, 2.0f, 1.0f}};

// Each ring slot holds two descriptor sets, constant blocks and blit blocks: variant 0 serves the
// 2D regions and variant 1 the 3D regions that the weave draws.
constexpr uint32_t kSetsPerSlot = 2;
// Uniform bindings come first in every set. The earlier build has two, the vertex block and the
// fragment block; the later build adds a third for the stamp block.
constexpr uint32_t kUniformBindings = kWeaverEarlierBuild ? 2 : 3;
// The image bindings are the input view, the second view and the two correction textures, plus the
// stamp texture in the later build.
constexpr uint32_t kImageBindings = kWeaverEarlierBuild ? 4 : 5;
// Image bindings start right after the uniforms. With three uniform bindings the five images sit
// at bindings 3 through 7; with two, the four images sit at bindings 2 through 5.
constexpr uint32_t kFirstImageBinding = kUniformBindings;

// Tells whether two rectangles overlap, and writes their overlap to out. On a miss it writes an
// all-zero rectangle, so the caller never sees an uninitialised one. For example, {0,0,100,100}
// and {50,50,200,200} give {50,50,100,100} and true.
bool
rects_intersect(const RECT &a, const RECT &b, RECT *out)
{
	// IntersectRect fills r whether or not the rectangles meet; the hit flag decides which value
	// is published.
	RECT r;
	const BOOL hit = IntersectRect(&r, &a, &b);
	if (out != nullptr) {
		*out = hit ? r : RECT{0, 0, 0, 0};
	}
	// IntersectRect returns a nonzero BOOL for a non-empty overlap, and this turns it into a plain
	// bool.
	return hit != FALSE;
}

// Maps the channel count that the weaving library reports for a correction texture to an 8-bit
// normalised format.
VkFormat
correction_format(int channels)
{
	// Three channels has no 8-bit Vulkan format listed here. Like any other count, it falls to
	// UNDEFINED, which load_correction_texture reports as invalid.
	switch (channels) {
	case 4: return VK_FORMAT_R8G8B8A8_UNORM;
	case 2: return VK_FORMAT_R8G8_UNORM;
	case 1: return VK_FORMAT_R8_UNORM;
	default: return VK_FORMAT_UNDEFINED;
	}
}

} // namespace

/*
 * Construction and destruction
 */

VulkanWeaver::VulkanWeaver(PQ::PQContext &context, pq_sdk_viewer_tracker *viewer_tracker, VkDevice device,
                           VkPhysicalDevice physical_device, VkQueue queue, VkCommandPool command_pool, HWND window,
                           pq_lens_hint *lens, bool old_constructor)
    : context_(context), device_(device), physical_device_(physical_device), queue_(queue),
      command_pool_(command_pool), lens_(lens), old_constructor_(old_constructor), viewer_tracker_(viewer_tracker)
{
	// Uses the Vulkan loader already loaded into the process if there is one, and loads it
	// otherwise.
	HMODULE loader = GetModuleHandleW(L"vulkan-1.dll");
	if (loader == nullptr) {
		loader = LoadLibraryW(L"vulkan-1.dll");
	}
	// Device functions are fetched through vkGetDeviceProcAddr, so each call goes straight to this
	// device's driver entries rather than through the loader's dispatch.
	auto gdpa = loader == nullptr ? nullptr
	                              : (PFN_vkGetDeviceProcAddr)(void *)GetProcAddress(loader, "vkGetDeviceProcAddr");
	// Throws before any object exists, so there is nothing to release on this path.
	if (gdpa == nullptr || device == VK_NULL_HANDLE) {
		throw std::runtime_error("Vulkan Weaver: no Vulkan loader or device");
	}
// Expands to one assignment per entry of WEAVER_VK_FUNCTIONS, filling vk_ with that entry's
// device-level pointer.
#define WEAVER_VK_LOAD(name) vk_.name = (PFN_##name)gdpa(device, #name);
	WEAVER_VK_FUNCTIONS(WEAVER_VK_LOAD)
#undef WEAVER_VK_LOAD
	vk_.vkGetPhysicalDeviceMemoryProperties = (PFN_vkGetPhysicalDeviceMemoryProperties)(void *)GetProcAddress(
	    loader, "vkGetPhysicalDeviceMemoryProperties");
	// vkGetPhysicalDeviceMemoryProperties is an instance-level function, so it comes from the
	// loader's export. memory_type reads memory_properties_ for every allocation.
	if (vk_.vkGetPhysicalDeviceMemoryProperties != nullptr) {
		vk_.vkGetPhysicalDeviceMemoryProperties(physical_device, &memory_properties_);
	}

	// The not-tracking behaviour and the crosstalk factors are read once here. Behaviour 0 keeps
	// weaving, 1 blits, and 2 blits with animation in 3D regions.
	behavior_not_tracking_ = Trovane::Weaver::GetBehaviorWhenNotTracking();
	crosstalk_factor = Trovane::Weaver::GetXTalkFactor();
	crosstalk_dynamic_factor = Trovane::Weaver::GetXTalkDynamicFactor();

	// display_ and window_ feed the screen-rectangle query in weave.
	display_ = weaver_primary_display(context_);
	// window_ is only created for a live window. Without it, weave skips the monitor and
	// refresh-rate tracking.
	if (window != nullptr && IsWindow(window)) {
		window_ = PQ::Window2::create(context_, window);
	}

	// The stamp's value before the weaving library is asked.
	stamp_a_.width = stamp_a_.height = 1;
	// A 1x1 grid with one entry. Its sizes and reciprocals below are all 1, so the stamp block is
	// consistent before any library answer arrives.
	stamp_a_.entries = {PQ_float4{0.0f, 0.33333f, 0.66666f, 0.0f}};
	stamp_b_.width = stamp_b_.height = 1;
	stamp_b_.entries = {PQ_float4{0.0f, 0.0f, 0.0f, 0.0f}};
	stamp_block_.first_a = {0.0f, 0.3333f, 0.6666f, 0.0f};
	stamp_block_.first_b = {0.0f, 0.0f, 0.0f, 0.0f};
	for (int i = 0; i < 3; i++) {
		stamp_block_.size[i] = 1.0f;
		stamp_block_.reciprocal[i] = 1.0f;
	}

	{
		// Monitor rectangles and all Vulkan objects are built under the weaver mutex before either
		// worker thread starts.
		std::lock_guard<std::mutex> lock(mutex_);
		compute_monitor_rectangles_locked();
		create_objects();
	}
	// The monitor thread starts first. If starting the serial thread throws, the handler below
	// stops and joins the monitor thread before rethrowing, since destroying a joinable
	// std::thread calls std::terminate.
	monitor_thread_ = std::thread([this] { monitor_thread_main(); });
	try {
		serial_thread_ = std::thread([this] { serial_thread_main(); });
	} catch (...) {
		{
			// stop_ is set under stop_mutex_ before the notify, so a thread waiting on stop_cv_
			// cannot miss the wake-up.
			std::lock_guard<std::mutex> lock(stop_mutex_);
			stop_ = true;
		}
		stop_cv_.notify_all();
		monitor_thread_.join();
		throw;
	}
	// The eye tracker is created after the threads start; weave and getPredictedEyePositions
	// tolerate it being null.
	eye_tracker_ = weaver_eye_tracker_create(context_);
	// The hook is installed last, under the weaver mutex, once every other member is in place.
	std::lock_guard<std::mutex> lock(mutex_);
	install_hook_locked();
}

// Teardown runs in reverse: stop and join the threads, wait for the GPU, destroy the Vulkan
// objects, then remove the hook and destroy the trackers.
VulkanWeaver::~VulkanWeaver()
{
	{
		// Same stop protocol as the constructor's failure path: set the flag under stop_mutex_,
		// wake the threads, then join them before anything they may touch is destroyed.
		std::lock_guard<std::mutex> lock(stop_mutex_);
		stop_ = true;
	}
	stop_cv_.notify_all();
	if (monitor_thread_.joinable()) {
		monitor_thread_.join();
	}
	if (serial_thread_.joinable()) {
		serial_thread_.join();
	}

	// Waits until no submitted command buffer can still reference the pipelines, sets, buffers or
	// images destroyed below.
	vk_.vkDeviceWaitIdle(device_);
	for (auto &p : pipelines_) {
		vk_.vkDestroyPipeline(device_, p.second.pipeline, nullptr);
		// In the earlier build each cached pipeline owns its layout. In the later build every
		// entry shares pipeline_layout_, which is destroyed once further down.
		if (kWeaverEarlierBuild) {
			vk_.vkDestroyPipelineLayout(device_, p.second.layout, nullptr);
		}
	}
	for (auto &p : render_passes_) {
		vk_.vkDestroyRenderPass(device_, p.second, nullptr);
	}
	// The sets are returned one by one, which the pool allows because it was created with the
	// free-descriptor-set flag. Null entries, left after a failed allocation, are skipped.
	if (descriptor_pool_ != VK_NULL_HANDLE) {
		for (auto &slot : sets_) {
			for (VkDescriptorSet &s : slot) {
				if (s != VK_NULL_HANDLE) {
					vk_.vkFreeDescriptorSets(device_, descriptor_pool_, 1, &s);
				}
			}
		}
		vk_.vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
	}
	// Vulkan destroy calls accept VK_NULL_HANDLE, so objects never created because create_objects
	// stopped early pass through harmlessly.
	vk_.vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
	vk_.vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
	for (VkSampler s : samplers_) {
		vk_.vkDestroySampler(device_, s, nullptr);
	}
	// Modules that were never created are still null and are skipped by the driver.
	for (VkShaderModule m : {weave_vs_, weave_fs_, blit_vs_, blit_fs_}) {
		vk_.vkDestroyShaderModule(device_, m, nullptr);
	}
	destroy_texture(stamp_texture_);
	destroy_buffer(stamp_buffer_);
	// Each ring slot has one vertex buffer plus one constant block and one blit block per variant.
	for (uint32_t i = 0; i < kWeaverRingSize; i++) {
		for (uint32_t v = 0; v < kSetsPerSlot; v++) {
			destroy_buffer(constants_[i][v]);
			destroy_buffer(blit_blocks_[i][v]);
		}
		destroy_buffer(vertices_[i]);
	}
	destroy_texture(correction_[0]);
	destroy_texture(correction_[1]);

	// The hook and the trackers go last, after every thread and GPU resource that could use them.
	remove_hook();
	weaver_tracker_destroy(eye_tracker_);
	weaver_tracker_destroy(viewer_tracker_);
}

/*
 * Vulkan helpers
 */

uint32_t
VulkanWeaver::memory_type(uint32_t bits, VkMemoryPropertyFlags flags) const
{
	// Returns the first memory type that is allowed by bits and has every requested flag. For
	// example, bits 0b0110 with host-visible requested picks type 1 if type 1 is host-visible, and
	// otherwise type 2.
	for (uint32_t i = 0; i < memory_properties_.memoryTypeCount; i++) {
		if ((bits & (1u << i)) != 0 && (memory_properties_.memoryTypes[i].propertyFlags & flags) == flags) {
			return i;
		}
	}
	// With no match it falls back to type 0, and the allocation that follows decides whether that
	// works.
	return 0;
}

// Creates a buffer, allocates memory of the requested kind, binds it, and optionally maps and
// zeroes it. On any failure it returns false and leaves out with no handles.
bool
VulkanWeaver::create_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags flags,
                            weaver_buffer &out, bool map)
{
	VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
	info.size = size;
	info.usage = usage;
	info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	if (vk_.vkCreateBuffer(device_, &info, nullptr, &out.buffer) != VK_SUCCESS) {
		std::cout << "Failed to create buffer" << std::endl;
		// The handle is reset so the caller's later destroy_buffer skips it.
		out.buffer = VK_NULL_HANDLE;
		return false;
	}
	VkMemoryRequirements req;
	vk_.vkGetBufferMemoryRequirements(device_, out.buffer, &req);
	VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
	alloc.allocationSize = req.size;
	alloc.memoryTypeIndex = memory_type(req.memoryTypeBits, flags);
	// On allocation failure destroy_buffer removes the buffer already created; memory is still
	// null and is not freed.
	if (vk_.vkAllocateMemory(device_, &alloc, nullptr, &out.memory) != VK_SUCCESS) {
		std::cout << "Failed to allocate buffer memory" << std::endl;
		destroy_buffer(out);
		return false;
	}
	vk_.vkBindBufferMemory(device_, out.buffer, out.memory, 0);
	// The whole range is mapped once and stays mapped until destroy_buffer. Callers write through
	// out.mapped without further Vulkan calls.
	if (map && vk_.vkMapMemory(device_, out.memory, 0, size, 0, &out.mapped) != VK_SUCCESS) {
		destroy_buffer(out);
		return false;
	}
	// Zeroing means a freshly created uniform block reads all zeros until its first write.
	if (out.mapped != nullptr) {
		memset(out.mapped, 0, (size_t)size);
	}
	return true;
}

void
VulkanWeaver::destroy_buffer(weaver_buffer &b)
{
	// The memory is unmapped before it is freed, matching the map made in create_buffer.
	if (b.mapped != nullptr) {
		vk_.vkUnmapMemory(device_, b.memory);
	}
	if (b.buffer != VK_NULL_HANDLE) {
		vk_.vkDestroyBuffer(device_, b.buffer, nullptr);
	}
	if (b.memory != VK_NULL_HANDLE) {
		vk_.vkFreeMemory(device_, b.memory, nullptr);
	}
	// Clears every field, including mapped, so no stale handle or pointer survives.
	b = weaver_buffer{};
}

void
VulkanWeaver::destroy_texture(weaver_texture &t)
{
	// The view goes first, then the image, then its memory: each depends on the one after it.
	if (t.view != VK_NULL_HANDLE) {
		vk_.vkDestroyImageView(device_, t.view, nullptr);
	}
	if (t.image != VK_NULL_HANDLE) {
		vk_.vkDestroyImage(device_, t.image, nullptr);
	}
	if (t.memory != VK_NULL_HANDLE) {
		vk_.vkFreeMemory(device_, t.memory, nullptr);
	}
	// Only the handles are cleared; width, height and channels are kept.
	t.image = VK_NULL_HANDLE;
	t.memory = VK_NULL_HANDLE;
	t.view = VK_NULL_HANDLE;
}

// Creates a device-local 2D image, fills it from data through a staging buffer on the caller's
// queue, and leaves it in shader-read layout with a view. Returns false on failure; throws only if
// the view cannot be made.
bool
VulkanWeaver::upload_texture(const void *data, VkDeviceSize size, uint32_t width, uint32_t height, VkFormat format,
                             VkImageUsageFlags usage, weaver_texture &out)
{
	VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
	info.imageType = VK_IMAGE_TYPE_2D;
	info.format = format;
	info.extent = {width, height, 1};
	info.mipLevels = 1;
	info.arrayLayers = 1;
	info.samples = VK_SAMPLE_COUNT_1_BIT;
	info.tiling = VK_IMAGE_TILING_OPTIMAL;
	// The copy writes into the image, so transfer-destination use is added to whatever the caller
	// asks for.
	info.usage = usage | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
	info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
	// Nothing is recorded on an image that does not exist.
	if (vk_.vkCreateImage(device_, &info, nullptr, &out.image) != VK_SUCCESS) {
		std::cout << "Failed to create image" << std::endl;
		// Reset so later destroy_texture calls skip the handle that was never created.
		out.image = VK_NULL_HANDLE;
		return false;
	}
	VkMemoryRequirements req;
	vk_.vkGetImageMemoryRequirements(device_, out.image, &req);
	VkMemoryAllocateInfo alloc = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
	alloc.allocationSize = req.size;
	// The image lives in device-local memory; the staging buffer below is the host-visible side.
	alloc.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
	if (vk_.vkAllocateMemory(device_, &alloc, nullptr, &out.memory) != VK_SUCCESS) {
		std::cout << "Failed to allocate image memory" << std::endl;
		// Memory is nulled first so destroy_texture frees only the image.
		out.memory = VK_NULL_HANDLE;
		destroy_texture(out);
		return false;
	}
	vk_.vkBindImageMemory(device_, out.image, out.memory, 0);

	weaver_buffer staging;
	// Coherent memory means the memcpy below is visible to the copy without an explicit flush.
	if (!create_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
	                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, staging, true)) {
		destroy_texture(out);
		return false;
	}
	// Reads exactly size bytes from data, so the caller's buffer must hold at least that many.
	memcpy(staging.mapped, data, (size_t)size);

	// A one-time upload on the caller's queue; the caller serialises its own
	// use of that queue with the weaver's calls.
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
	cai.commandPool = command_pool_;
	cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
	cai.commandBufferCount = 1;
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	bool ok = vk_.vkAllocateCommandBuffers(device_, &cai, &cmd) == VK_SUCCESS;
	if (ok) {
		VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
		begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
		vk_.vkBeginCommandBuffer(cmd, &begin);
		// The first barrier moves the image from UNDEFINED, discarding any contents, to
		// transfer-destination layout before the copy writes it.
		VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
		barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		barrier.image = out.image;
		barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
		barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
		barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
		vk_.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
		                         nullptr, 0, nullptr, 1, &barrier);
		// Zero buffer offset, row length and image height mean the staging data is read as tightly
		// packed rows of width texels.
		VkBufferImageCopy copy = {};
		copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		copy.imageExtent = {width, height, 1};
		vk_.vkCmdCopyBufferToImage(cmd, staging.buffer, out.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
		// The second barrier hands the image to fragment-shader reads in SHADER_READ_ONLY_OPTIMAL,
		// the layout the weave's descriptors name.
		barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
		barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
		barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
		barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
		vk_.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0,
		                         nullptr, 0, nullptr, 1, &barrier);
		vk_.vkEndCommandBuffer(cmd);
		VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
		submit.commandBufferCount = 1;
		submit.pCommandBuffers = &cmd;
		// The upload is synchronous: submit, then wait for the queue to drain.
		ok = vk_.vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS;
		// The wait happens even after a failed submit, so the command buffer and the staging
		// buffer are no longer in use when they are freed.
		vk_.vkQueueWaitIdle(queue_);
		vk_.vkFreeCommandBuffers(device_, command_pool_, 1, &cmd);
	}
	destroy_buffer(staging);
	// A failed command-buffer allocation or submission leaves ok false and drops the half-made
	// image.
	if (!ok) {
		destroy_texture(out);
		return false;
	}

	VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
	vi.image = out.image;
	vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
	vi.format = format;
	vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	// Unlike the other failures, a view failure throws. build_stamp_texture catches that case.
	if (vk_.vkCreateImageView(device_, &vi, nullptr, &out.view) != VK_SUCCESS) {
		out.view = VK_NULL_HANDLE;
		destroy_texture(out);
		throw std::runtime_error("Failed to create texture image view");
	}
	// On success out holds image, memory and view, and the image is in shader-read layout.
	return true;
}

void
VulkanWeaver::create_objects()
{
	// Every per-frame block is host-visible and coherent, so weave writes it through the
	// persistent mapping.
	const VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
	// The earlier build stays silent on these failures.
	auto warn = [](const char *text) {
		if (!kWeaverEarlierBuild) {
			PQ::Log::warning(text);
		}
	};

	// The parameter block: per ring slot a vertex buffer and, for the 2D and
	// the 3D regions apart, the constants and the blit block; the stamp
	// block. All host-visible and mapped for the weaver's life, so a weave
	// writes them without any submission.
	for (uint32_t i = 0; i < kWeaverRingSize; i++) {
		// An early return leaves objects_ready_ false, so weave does nothing. The destructor
		// releases whatever was created before the failure.
		if (!create_buffer(sizeof(vertex_cpu_), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, host, vertices_[i], true)) {
			return;
		}
		for (uint32_t v = 0; v < kSetsPerSlot; v++) {
			// Each uniform block is 256 bytes, the range the descriptor writes in weave bind.
			if (!create_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, host, constants_[i][v], true) ||
			    !create_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, host, blit_blocks_[i][v], true)) {
				return;
			}
		}
	}
	// Only the later build has a stamp block. It starts with the default 1x1 stamp values set in
	// the constructor.
	if (!kWeaverEarlierBuild) {
		if (!create_buffer(256, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, host, stamp_buffer_, true)) {
			return;
		}
		// The stamp block is copied into the buffer once here; build_stamp_texture copies it again
		// whenever the stamp changes.
		memcpy(stamp_buffer_.mapped, &stamp_block_, sizeof(stamp_block_));
	}
	// Position and texture coordinate come from the full-screen triangle. weave fills the
	// remaining attributes every frame.
	for (int i = 0; i < 3; i++) {
		vertex_cpu_[i].position[0] = kTriangle[i][0];
		vertex_cpu_[i].position[1] = kTriangle[i][1];
		vertex_cpu_[i].uv[0] = kTriangle[i][2];
		vertex_cpu_[i].uv[1] = kTriangle[i][3];
	}

	// The lens is switched off at start and lens_on_ records that. weave only changes it when the
	// need for weaving changes between frames.
	if (lens_ != nullptr) {
		weaver_lens_set(lens_, false);
	}
	lens_on_ = false;

	std::vector<VkDescriptorSetLayoutBinding> bindings;
	// Binding 0 is read by the vertex stage; every other binding is read by the fragment stage. In
	// the later build that gives uniforms at 0 to 2 and samplers at 3 to 7.
	for (uint32_t b = 0; b < kUniformBindings + kImageBindings; b++) {
		VkDescriptorSetLayoutBinding lb = {};
		lb.binding = b;
		lb.descriptorCount = 1;
		lb.descriptorType =
		    b < kUniformBindings ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
		lb.stageFlags = b == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
		bindings.push_back(lb);
	}
	VkDescriptorSetLayoutCreateInfo sli = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
	sli.bindingCount = (uint32_t)bindings.size();
	sli.pBindings = bindings.data();
	if (vk_.vkCreateDescriptorSetLayout(device_, &sli, nullptr, &set_layout_) != VK_SUCCESS) {
		set_layout_ = VK_NULL_HANDLE;
		warn("Failed to create Vulkan descriptor set layout.");
		return;
	}
	// The later build shares one pipeline layout across all pipelines; the earlier build makes one
	// per pipeline in pipeline_for.
	if (!kWeaverEarlierBuild) {
		VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
		pli.setLayoutCount = 1;
		pli.pSetLayouts = &set_layout_;
		if (vk_.vkCreatePipelineLayout(device_, &pli, nullptr, &pipeline_layout_) != VK_SUCCESS) {
			pipeline_layout_ = VK_NULL_HANDLE;
			warn("Failed to create Vulkan pipeline layout.");
			return;
		}
	}
	// Sixteen sets: two per ring slot.
	const uint32_t set_count = kWeaverRingSize * kSetsPerSlot;
	// The pool holds exactly what set_count sets need: per set, kUniformBindings buffers and
	// kImageBindings samplers.
	VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, set_count * kUniformBindings},
	                                 {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, set_count * kImageBindings}};
	VkDescriptorPoolCreateInfo dpi_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
	dpi_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
	dpi_info.maxSets = set_count;
	dpi_info.poolSizeCount = 2;
	dpi_info.pPoolSizes = sizes;
	if (vk_.vkCreateDescriptorPool(device_, &dpi_info, nullptr, &descriptor_pool_) != VK_SUCCESS) {
		descriptor_pool_ = VK_NULL_HANDLE;
		warn("Failed to create Vulkan descriptor pool.");
		return;
	}
	std::vector<VkDescriptorSetLayout> layouts(set_count, set_layout_);
	VkDescriptorSetAllocateInfo dsa = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
	dsa.descriptorPool = descriptor_pool_;
	dsa.descriptorSetCount = set_count;
	dsa.pSetLayouts = layouts.data();
	// sets_ is filled as one contiguous array of set_count handles, slot-major.
	if (vk_.vkAllocateDescriptorSets(device_, &dsa, &sets_[0][0]) != VK_SUCCESS) {
		// Zeroing the handles makes the destructor skip freeing sets that were never allocated.
		memset(sets_, 0, sizeof(sets_));
		warn("Failed to allocate Vulkan descriptor sets.");
		return;
	}
	// One sampler per image binding, in binding order. The two input views are filtered linearly;
	// the correction and stamp textures use nearest sampling.
	for (uint32_t i = 0; i < kImageBindings; i++) {
		const bool linear = i < 2;
		VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
		si.magFilter = si.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
		si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
		si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
		si.anisotropyEnable = VK_FALSE;
		si.maxAnisotropy = 16.0f;
		si.compareEnable = VK_FALSE;
		si.compareOp = VK_COMPARE_OP_ALWAYS;
		si.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
		VkSampler s;
		if (vk_.vkCreateSampler(device_, &si, nullptr, &s) != VK_SUCCESS) {
			warn("Failed to create Vulkan sampler.");
			return;
		}
		samplers_.push_back(s);
	}
	// Pairs each embedded SPIR-V array with its byte size (codeSize is in bytes), its target
	// module and the warning for a failure.
	struct module
	{
		const uint32_t *code;
		size_t size;
		VkShaderModule *out;
		const char *failure;
	} modules[] = {
	    {weaver_weave_vs_spv, sizeof(weaver_weave_vs_spv), &weave_vs_, "Failed to create Vulkan weave vertex shader module."},
	    {weaver_weave_fs_spv, sizeof(weaver_weave_fs_spv), &weave_fs_,
	     "Failed to create Vulkan weave fragment shader module."},
	    {weaver_blit_vs_spv, sizeof(weaver_blit_vs_spv), &blit_vs_, "Failed to create Vulkan blit vertex shader module."},
	    {weaver_blit_fs_spv, sizeof(weaver_blit_fs_spv), &blit_fs_,
	     "Failed to create Vulkan blit fragment shader module."},
	};
	for (const module &m : modules) {
		VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
		mi.codeSize = m.size;
		mi.pCode = m.code;
		if (vk_.vkCreateShaderModule(device_, &mi, nullptr, m.out) != VK_SUCCESS) {
			*m.out = VK_NULL_HANDLE;
			warn(m.failure);
			return;
		}
	}

	// A missing correction texture is logged but does not stop setup. weave then only takes the
	// blit path.
	load_correction_texture(0);
	load_correction_texture(1);
	if (!kWeaverEarlierBuild) {
		// refresh then build gives a stamp texture even when the library has no answer, built from
		// the default 1x1 stamp.
		refresh_stamp();
		build_stamp_texture();
	}
	// Set only when every step above succeeded; weave checks this flag first.
	objects_ready_ = true;
}

void
VulkanWeaver::load_correction_texture(int kind)
{
	// kind is 0 or 1, indexing the two correction slots.
	weaver_texture &t = correction_[kind];
	// The queue is idle whenever an image is destroyed.
	vk_.vkQueueWaitIdle(queue_);
	destroy_texture(t);
	uint8_t *pixels = nullptr;
	int w = 0, h = 0, channels = 0, reserved = 0;
	// A nonzero return or a null pixel pointer leaves the slot empty.
	if (Trovane::Weaver::LoadTexture(kind, &pixels, &w, &h, &channels, &reserved) != 0 || pixels == nullptr) {
		PQ::Log::error("Weaver correction texture " + std::to_string(kind) + " missing!");
	} else {
		t.width = w;
		t.height = h;
		t.channels = channels;
		t.reserved = reserved;
		const VkFormat format = correction_format(channels);
		// The pixel data is taken as tightly packed rows: 1920x1080 with 4 channels is 1920*1080*4
		// = 8,294,400 bytes.
		if (format == VK_FORMAT_UNDEFINED || w <= 0 || h <= 0) {
			PQ::Log::error("Invalid number of correction texture channels.");
		} else if (!upload_texture(pixels, (VkDeviceSize)w * h * channels, (uint32_t)w, (uint32_t)h, format,
		                           VK_IMAGE_USAGE_SAMPLED_BIT, t)) {
			PQ::Log::error("Failed to create correction texture.");
		}
		// Freed on every path that got pixels, because upload_texture has already copied them into
		// its staging buffer.
		Trovane::Weaver::FreeTexture(pixels);
	}
	// The weave needs both corrections, so one missing texture clears the flag.
	textures_present_ = correction_[0].image != VK_NULL_HANDLE && correction_[1].image != VK_NULL_HANDLE;
}

// Asks the library for the two stamp grids. Returns true only when the answer differs from the
// stored grids, and then recomputes the stamp block.
bool
VulkanWeaver::refresh_stamp()
{
	TrovaneWeaving::Private::StampGrid a, b;
	// No answer from the library keeps the current stamp and texture.
	if (!TrovaneWeaving::Private::GetPixelLayoutStamp(a, b)) {
		return false; // no answer: the stamp stays
	}
	auto same = [](const TrovaneWeaving::Private::StampGrid &x, const TrovaneWeaving::Private::StampGrid &y) {
		// Two grids count as equal when their entry counts, widths and every entry component match
		// exactly.
		if (x.entries.size() != y.entries.size() || (float)x.width != (float)y.width) {
			return false;
		}
		for (size_t i = 0; i < x.entries.size(); i++) {
			const PQ_float4 &p = x.entries[i], &q = y.entries[i];
			if (p.x != q.x || p.y != q.y || p.z != q.z || p.w != q.w) {
				return false;
			}
		}
		return true;
	};
	// Returning false when nothing changed keeps weave from rebuilding the texture every frame.
	if (same(a, stamp_a_) && same(b, stamp_b_)) {
		return false;
	}
	stamp_a_ = a;
	stamp_b_ = b;
	// Sizes and reciprocals are guarded against zero. A 6x1 grid with 6 entries gives size
	// {6,1,6,0} and reciprocal {1/6,1,1/6,0}.
	const float n = (float)a.entries.size();
	stamp_block_.size[0] = (float)a.width;
	stamp_block_.size[1] = (float)a.height;
	stamp_block_.size[2] = n;
	stamp_block_.size[3] = 0.0f;
	stamp_block_.reciprocal[0] = a.width != 0 ? 1.0f / (float)a.width : 0.0f;
	stamp_block_.reciprocal[1] = a.height != 0 ? 1.0f / (float)a.height : 0.0f;
	stamp_block_.reciprocal[2] = n != 0.0f ? 1.0f / n : 0.0f;
	stamp_block_.reciprocal[3] = 0.0f;
	// An empty grid gives a zero first entry.
	stamp_block_.first_a = a.entries.empty() ? PQ_float4{} : a.entries[0];
	stamp_block_.first_b = b.entries.empty() ? PQ_float4{} : b.entries[0];
	return true;
}

// Packs grid A into row 0 and grid B into row 1 of a count x 2 half-float RGBA texture. It then
// swaps the texture in and updates the stamp buffer.
void
VulkanWeaver::build_stamp_texture()
{
	// The width is the rounded entry count from the stamp block, at least 1, so an empty grid
	// still makes a 1x2 texture.
	const int count = std::max(1, (int)std::lround(stamp_block_.size[2]));
	// count texels by 2 rows by 4 half-floats.
	std::vector<uint16_t> texels((size_t)count * 2 * 4, 0);
	auto put = [&](int row, int i, const PQ_float4 &e) {
		// Row-major indexing: with count 6, row 1 and entry 2 is texel 8, whose four halves start
		// at element 32.
		uint16_t *t = &texels[((size_t)row * count + i) * 4];
		t[0] = weaver_half(e.x);
		t[1] = weaver_half(e.y);
		t[2] = weaver_half(e.z);
		t[3] = weaver_half(e.w);
	};
	for (int i = 0; i < count; i++) {
		// A grid B shorter than grid A leaves the rest of row 1 zero.
		if (i < (int)stamp_a_.entries.size()) {
			put(0, i, stamp_a_.entries[i]);
		}
		if (i < (int)stamp_b_.entries.size()) {
			put(1, i, stamp_b_.entries[i]);
		}
	}
	// The texture in use stays until its successor exists (an upload that
	// fails or throws leaves the weave what it had); one that throws is
	// tried again at the next weave.
	weaver_texture built;
	bool uploaded = false;
	try {
		uploaded = upload_texture(texels.data(), texels.size() * sizeof(uint16_t), (uint32_t)count, 2,
		                          VK_FORMAT_R16G16B16A16_SFLOAT,
		                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, built);
	} catch (...) {
		// Clearing grid A makes the next refresh_stamp see a change, so the next weave retries the
		// build.
		stamp_a_ = {};
		throw;
	}
	// On a false return the old texture and stamp buffer stay in use.
	if (!uploaded) {
		PQ::Log::error("Failed to create stamp texture.");
		return;
	}
	// Earlier weaves may still sample the old texture, so the queue drains before it is replaced.
	vk_.vkQueueWaitIdle(queue_);
	destroy_texture(stamp_texture_);
	stamp_texture_ = built;
	// The stamp block is written only once its texture exists, so block and texture always match.
	memcpy(stamp_buffer_.mapped, &stamp_block_, sizeof(stamp_block_));
}

// Returns a one-attachment render pass for the output format, cached per format.
VkRenderPass
VulkanWeaver::render_pass_for(VkFormat format)
{
	auto found = render_passes_.find(format);
	if (found != render_passes_.end()) {
		return found->second;
	}
	VkAttachmentDescription att = {};
	att.format = format;
	att.samples = VK_SAMPLE_COUNT_1_BIT;
	// Loading and storing keeps what the caller already drew and draws over it. The image must
	// already be in color-attachment layout, which the pass keeps.
	att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
	att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
	att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
	att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
	att.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
	att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
	VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
	VkSubpassDescription sub = {};
	sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
	sub.colorAttachmentCount = 1;
	sub.pColorAttachments = &ref;
	VkRenderPassCreateInfo info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
	info.attachmentCount = 1;
	info.pAttachments = &att;
	info.subpassCount = 1;
	info.pSubpasses = &sub;
	VkRenderPass pass = VK_NULL_HANDLE;
	// A failure is not cached, so the next weave tries again.
	if (vk_.vkCreateRenderPass(device_, &info, nullptr, &pass) != VK_SUCCESS) {
		return VK_NULL_HANDLE;
	}
	render_passes_[format] = pass;
	return pass;
}

// Returns a graphics pipeline for the weave or the blit shaders on the given pass, cached by pass,
// path and, in the earlier build only, format. It also reports the layout to bind sets with.
VkPipeline
VulkanWeaver::pipeline_for(VkRenderPass pass, VkFormat format, bool weave_path, VkPipelineLayout *layout)
{
	// In the later build the format adds nothing to the key, since a render pass is itself created
	// per format.
	const auto key = std::make_tuple(pass, kWeaverEarlierBuild ? format : VK_FORMAT_UNDEFINED, weave_path);
	auto found = pipelines_.find(key);
	if (found != pipelines_.end()) {
		*layout = found->second.layout;
		return found->second.pipeline;
	}
	VkPipelineLayout pl = pipeline_layout_;
	if (kWeaverEarlierBuild) {
		// The earlier build gives every pipeline its own layout.
		VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
		pli.setLayoutCount = 1;
		pli.pSetLayouts = &set_layout_;
		// This layout belongs to the pipeline and is destroyed with it, or below if creation
		// fails.
		if (vk_.vkCreatePipelineLayout(device_, &pli, nullptr, &pl) != VK_SUCCESS) {
			return VK_NULL_HANDLE;
		}
	}
	VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
	                                             {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
	stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
	stages[0].module = weave_path ? weave_vs_ : blit_vs_;
	stages[0].pName = "main";
	stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
	stages[1].module = weave_path ? weave_fs_ : blit_fs_;
	stages[1].pName = "main";

	// The attribute offsets must follow weaver_vertex: position at 0, uv at 8, float4 attributes
	// at 16 and 32, then float2 attributes at 48, 56 and 64.
	VkVertexInputBindingDescription vb = {0, sizeof(weaver_vertex), VK_VERTEX_INPUT_RATE_VERTEX};
	const VkVertexInputAttributeDescription attrs[7] = {
	    {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},        {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
	    {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16}, {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 32},
	    {4, 0, VK_FORMAT_R32G32_SFLOAT, 48},       {5, 0, VK_FORMAT_R32G32_SFLOAT, 56},
	    {6, 0, VK_FORMAT_R32G32_SFLOAT, 64},
	};
	VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
	vi.vertexBindingDescriptionCount = 1;
	vi.pVertexBindingDescriptions = &vb;
	// The blit shaders read only position and uv, the first two attributes; the weave reads all
	// seven.
	vi.vertexAttributeDescriptionCount = weave_path ? 7 : 2;
	vi.pVertexAttributeDescriptions = attrs;
	VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
	ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
	VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
	vp.viewportCount = 1;
	vp.scissorCount = 1;
	VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
	rs.polygonMode = VK_POLYGON_MODE_FILL;
	rs.cullMode = VK_CULL_MODE_NONE;
	rs.lineWidth = 1.0f;
	VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
	ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
	VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
	// Blending stays off, so the draw replaces the covered pixels.
	VkPipelineColorBlendAttachmentState cba = {};
	cba.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
	                     VK_COLOR_COMPONENT_A_BIT;
	VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
	cb.attachmentCount = 1;
	cb.pAttachments = &cba;
	// Viewport and scissor are dynamic, so one pipeline serves every viewport and every region
	// scissor that weave sets.
	const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
	VkPipelineDynamicStateCreateInfo dy = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
	dy.dynamicStateCount = 2;
	dy.pDynamicStates = dyn;
	VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
	info.stageCount = 2;
	info.pStages = stages;
	info.pVertexInputState = &vi;
	info.pInputAssemblyState = &ia;
	info.pViewportState = &vp;
	info.pRasterizationState = &rs;
	info.pMultisampleState = &ms;
	info.pDepthStencilState = &ds;
	info.pColorBlendState = &cb;
	info.pDynamicState = &dy;
	info.layout = pl;
	info.renderPass = pass;
	VkPipeline pipeline = VK_NULL_HANDLE;
	// Nothing is cached on failure, so the next weave tries again.
	if (vk_.vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
		if (kWeaverEarlierBuild) {
			vk_.vkDestroyPipelineLayout(device_, pl, nullptr);
		}
		return VK_NULL_HANDLE;
	}
	pipelines_[key] = {pipeline, pl};
	*layout = pl;
	return pipeline;
}

/*
 * Settings, latency and prediction
 */

void
VulkanWeaver::setInputViewTexture(VkImageView view, VkImageView second_view)
{
	// Both views are only stored here and read at the next weave. A null second view makes the
	// weave reuse the first and report a single view.
	input_view_ = view;
	second_view_ = second_view;
}

void
VulkanWeaver::setOutputFrameBuffer(VkFramebuffer framebuffer, int width, int height, VkFormat format)
{
	// A null framebuffer means weave records its draws inside a render pass that the caller has
	// already begun.
	framebuffer_ = framebuffer;
	output_width_ = width;
	output_height_ = height;
	output_format_ = format;
}

void
VulkanWeaver::setGammaConversion(bool decode, bool encode)
{
	gamma_decode_ = decode;
	gamma_encode_ = encode;
}

void
VulkanWeaver::setLatencyInFrames(uint64_t frames)
{
	// Frame mode: in the later build each weave recomputes latency_us_ from the frame-rate
	// estimate and this frame count.
	latency_in_frames_ = frames;
	frame_latency_ = true;
}

void
VulkanWeaver::setLatency(uint64_t latency_us)
{
	// Fixed mode: weave uses this value unchanged.
	latency_us_ = latency_us;
	frame_latency_ = false;
}

uint64_t
VulkanWeaver::getLatency()
{
	// In frame mode this is the latest estimate written by weave.
	return latency_us_;
}

void
VulkanWeaver::getPredictedEyePositions(pq_vec3f &left, pq_vec3f &right)
{
	// The weave uses the same predictor under the weaver mutex.
	std::lock_guard<std::mutex> lock(mutex_);
	// Without an eye tracker both eyes read as zero.
	PQ_eyePair eyes = {};
	if (eye_tracker_ != nullptr) {
		weaver_predict(eye_tracker_, latency_us_, eyes);
	}
	left = {(float)eyes.left[0], (float)eyes.left[1], (float)eyes.left[2]};
	right = {(float)eyes.right[0], (float)eyes.right[1], (float)eyes.right[2]};
}

/*
 * The weave
 */

void
VulkanWeaver::weave(VkCommandBuffer cmd, const PQ_recti &viewport, const PQ_recti &scissor)
{
	// A null command buffer records nothing and changes no state.
	if (cmd == VK_NULL_HANDLE) {
		return;
	}
	// The DPI scope is only active in the later build.
	weaver_dpi_scope dpi_scope(!kWeaverEarlierBuild);
	std::lock_guard<std::mutex> lock(mutex_);
	// Setup failed, so there is nothing to draw with.
	if (!objects_ready_) {
		return;
	}

	// The library's stamp is checked every frame and the texture rebuilt only when it changed.
	if (!kWeaverEarlierBuild && refresh_stamp()) {
		build_stamp_texture();
	}
	// A pending reconfiguration reloads the corrections and the stamp before this frame uses them.
	if (reconfigure_) {
		Trovane::Weaver::ReconfigureWeaver();
		load_correction_texture(0);
		load_correction_texture(1);
		if (!kWeaverEarlierBuild) {
			refresh_stamp();
			build_stamp_texture();
		}
		reconfigure_ = false;
	}

	// The viewport is converted to origin and size: {100,50,1380,770} gives 1280x720 at (100,50).
	const int x = viewport.left;
	const int y = viewport.top;
	const int width = viewport.right - viewport.left;
	const int height = viewport.bottom - viewport.top;

	PQ_recti display = {display_rect_.left, display_rect_.top, display_rect_.right, display_rect_.bottom};
	int panel_x = 0, panel_y = 0, unused_w = 0, unused_h = 0;
	// Fills the screen size and the panel offset of the window on its screen; both feed the
	// per-frame constants below.
	PQ::Window2::getScreenRect(window_, display, screen_width_, screen_height_, &panel_x, &panel_y, &unused_w,
	                           &unused_h);
	// The previous decision is kept so the lens is switched only when the decision changes.
	const bool was_needed = weaving_needed_;
	weaving_needed_ = is_weaving_needed(width, height, x, y);

	PQ_eyePair eyes = {};
	if (eye_tracker_ != nullptr) {
		weaver_predict(eye_tracker_, latency_us_, eyes);
	}
	const float dx = (float)eyes.left[0] - (float)eyes.right[0];
	const float dy = (float)eyes.left[1] - (float)eyes.right[1];
	const float dz = (float)eyes.left[2] - (float)eyes.right[2];
	// Tracking counts as valid only when the predicted eyes are more than 1 unit apart. Zero eyes,
	// as without a tracker, never pass.
	tracking_valid_ = std::sqrt(dx * dx + dy * dy + dz * dz) > 1.0f;

	// Without an input view the frame stops here, after the weaving and tracking state are updated
	// and before any ring slot is used.
	if (input_view_ == VK_NULL_HANDLE) {
		return;
	}

	if (frame_latency_) {
		if (!kWeaverEarlierBuild) {
			// cv:: here is the local tick shim: the performance counter and its frequency.
			latency_us_ = estimator_.update(cv::getTickCount(), cv::getTickFrequency(), latency_in_frames_);
		}
		if (window_) {
			HMONITOR monitor = MonitorFromWindow(window_->getHandle(), MONITOR_DEFAULTTOPRIMARY);
			// A change of monitor refreshes the estimator's refresh rate in the later build.
			if (monitor != last_monitor_) {
				PQ::Log::info("Monitor handle changed");
				last_monitor_ = monitor;
				if (!kWeaverEarlierBuild) {
					estimator_.refresh_hz = PQ::getMonitorRefreshRate(monitor);
				}
			}
		}
	}

	const bool not_tracking = !tracking_valid_;
	// The blit path is taken when weaving is not needed, or when tracking is lost and the
	// behaviour is 1 or 2. With behaviour 0 the weave keeps going with the predicted position.
	const bool blit_path =
	    !weaving_needed_ || (not_tracking && (behavior_not_tracking_ == 1 || behavior_not_tracking_ == 2));
	PQ_weaverPosition position = {};
	// The viewer position comes from the viewer tracker if there is one, otherwise from
	// listener_position_. On the blit path it stays zero.
	if (weaving_needed_ && (tracking_valid_ || behavior_not_tracking_ == 0)) {
		if (viewer_tracker_ != nullptr) {
			weaver_predict(viewer_tracker_, latency_us_, position);
		} else {
			position = listener_position_;
		}
	}

	// Per-frame parameters.
	Trovane::Weaver::SetGlobalParameters((float)position.x, (float)position.y, (float)position.z);
	const PQ_float2 vp_size = {(float)width, (float)height};
	const PQ_float2 vp_origin = {(float)(x + panel_x), -(float)(y + panel_y)};
	// The library computes each vertex's attributes from its clip position and the viewport.
	// b_again copies b's first two components for the seventh attribute.
	for (int i = 0; i < 3; i++) {
		weaver_vertex &v = vertex_cpu_[i];
		PQ_float4 clip = {kTriangle[i][0], kTriangle[i][1], 0.0f, 1.0f};
		Trovane::Weaver::FillAttributes(vp_size, vp_origin, clip, &v.a, &v.b, &v.c, &v.d);
		v.b_again[0] = v.b.x;
		v.b_again[1] = v.b.y;
	}
	PQ_float4 ga, gb, unused4;
	PQ_float2 unused2a, unused2b;
	// The attributes are evaluated at clip x 0 and one pixel to the right, since 2/width is one
	// pixel in clip space: for width 1280 the step is 0.0015625.
	Trovane::Weaver::FillAttributes(vp_size, vp_origin, PQ_float4{0.0f, 0.0f, 0.0f, 1.0f}, &ga, &unused4, &unused2a,
	                                &unused2b);
	const float step = width != 0 ? 2.0f / (float)width : 0.0f;
	Trovane::Weaver::FillAttributes(vp_size, vp_origin, PQ_float4{step, 0.0f, 0.0f, 1.0f}, &gb, &unused4,
	                                &unused2a, &unused2b);
	// The change in x over that pixel normalises the gradient below. A zero change gives a zero
	// scale instead of a division by zero.
	const float spread = std::fabs(gb.x - ga.x);
	const float scale = spread > 0.0f ? 1.0f / spread : 0.0f;

	// Each frame writes its own ring slot, so a frame still in flight keeps its buffers and sets
	// until the ring comes around again.
	const uint32_t slot = slot_;
	slot_ = (slot_ + 1) % kWeaverRingSize;
	memcpy(vertices_[slot].mapped, vertex_cpu_, sizeof(vertex_cpu_));

	// A panel size not known yet (no serials so far) must not turn the
	// shaders' screen coordinates into infinities.
	const float sw = (float)screen_width_, sh = (float)screen_height_;
	auto over = [](float v, float d) { return d > 0.0f ? v / d : 0.0f; };
	weaver_constants &c = constants_cpu_;
	// Crosstalk mode 0 disables crosstalk, any other mode uses the static factor, and mode 2 adds
	// the dynamic factor.
	c.crosstalk = crosstalk_mode != 0 ? crosstalk_factor : 0.0f;
	c.filter_slope = Trovane::Weaver::GetFilterSlope();
	c.pattern = Trovane::Weaver::GetPattern();
	c.weave_enabled = weaving_needed_ ? 1 : 0;
	c.aspect = over(sw, sh);
	c.crosstalk_dynamic = crosstalk_mode == 2 ? crosstalk_dynamic_factor : 0.0f;
	c.contrast = contrast;
	c.gamma_decode = gamma_decode_ ? 1.0f : 0.0f;
	c.gamma_encode = gamma_encode_ ? 1.0f : 0.0f;
	// one_view is 1 when no second view was given, matching the fallback of the second binding to
	// the input view.
	c.one_view = second_view_ == VK_NULL_HANDLE ? 1 : 0;
	// Offset and scale are given as fractions of the screen, for example x+panel_x = 960 on a
	// 1920-wide screen gives 0.5.
	c.viewport_offset[0] = over((float)(x + panel_x), sw);
	c.viewport_offset[1] = over((float)(y + panel_y), sh);
	c.viewport_scale[0] = over((float)width, sw);
	c.viewport_scale[1] = over((float)height, sh);
	c.screen_size[0] = sw;
	c.screen_size[1] = sh;
	c.gradient[0] = 0.0f;
	c.gradient[1] = 0.0f;
	c.gradient[2] = (gb.y - gb.x) * scale;
	c.gradient[3] = (gb.z - gb.x) * scale;

	// lens_on_ follows what weaver_lens_set reports. A switch-off that fails keeps lens_on_ true,
	// so a later change retries.
	if (weaving_needed_ != was_needed && lens_ != nullptr) {
		if (weaving_needed_ && !lens_on_) {
			lens_on_ = weaver_lens_set(lens_, true);
		} else if (!weaving_needed_ && lens_on_) {
			lens_on_ = !weaver_lens_set(lens_, false);
		}
	}

	// The 2D regions' and the 3D regions' own constants and blit blocks.
	for (uint32_t variant = 0; variant < kSetsPerSlot; variant++) {
		// Variant 0, the 2D regions, never weaves. Variant 1 weaves only when weaving is needed.
		const bool three_d = variant == 1;
		weaver_constants vc = c;
		vc.weave_enabled = three_d && weaving_needed_ ? 1 : 0;
		memcpy(constants_[slot][variant].mapped, &vc, sizeof(vc));
		// The fields are time, an animate flag, the single-view flag and padding. Time and animate
		// are set only for the animated not-tracking behaviour in 3D regions.
		weaver_blit_block blit = {0.0f, 0, c.one_view, 0.0f};
		if (three_d && weaving_needed_ && not_tracking && behavior_not_tracking_ == 2) {
			blit.time = (float)((double)GetTickCount64() / 1000.0);
			blit.animate = 1;
		}
		memcpy(blit_blocks_[slot][variant].mapped, &blit, sizeof(blit));
	}

	// Descriptor sets: every binding that has something behind it. Without
	// correction textures only the blit path draws, which reads the blit
	// block and the input view alone.
	const bool have_corrections = textures_present_;
	for (uint32_t variant = 0; variant < kSetsPerSlot; variant++) {
		VkDescriptorBufferInfo buffers[3] = {};
		// Bindings 0 and 1 both point at the same block: the blit block on the blit path, the
		// constants otherwise.
		const weaver_buffer &ub = blit_path ? blit_blocks_[slot][variant] : constants_[slot][variant];
		buffers[0] = {ub.buffer, 0, 256};
		buffers[1] = {ub.buffer, 0, 256};
		// The stamp block is written only in the later build, since the loop below stops at
		// kUniformBindings. A null buffer is skipped.
		buffers[2] = {stamp_buffer_.buffer, 0, 256};
		VkDescriptorImageInfo images[5] = {};
		// The second view falls back to the input view, so binding 1 is never empty while the
		// input exists.
		VkImageView views[5] = {input_view_, second_view_ != VK_NULL_HANDLE ? second_view_ : input_view_,
		                        correction_[0].view, correction_[1].view, stamp_texture_.view};
		std::vector<VkWriteDescriptorSet> writes;
		for (uint32_t b = 0; b < kUniformBindings; b++) {
			VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
			w.dstSet = sets_[slot][variant];
			w.dstBinding = b;
			w.descriptorCount = 1;
			w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
			w.pBufferInfo = &buffers[b];
			if (buffers[b].buffer != VK_NULL_HANDLE) {
				writes.push_back(w);
			}
		}
		for (uint32_t i = 0; i < kImageBindings; i++) {
			// The correction bindings are left out unless both textures exist. Null views, such as
			// a missing stamp texture, are skipped.
			if (views[i] == VK_NULL_HANDLE || (!have_corrections && (i == 2 || i == 3))) {
				continue;
			}
			// samplers_ is indexed by image binding, matching the filters chosen in
			// create_objects.
			images[i] = {samplers_[i], views[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
			VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
			w.dstSet = sets_[slot][variant];
			w.dstBinding = kFirstImageBinding + i;
			w.descriptorCount = 1;
			w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
			w.pImageInfo = &images[i];
			writes.push_back(w);
		}
		vk_.vkUpdateDescriptorSets(device_, (uint32_t)writes.size(), writes.data(), 0, nullptr);
	}
	// The weave pipeline's shaders read both correction textures, so it is never drawn without
	// them.
	if (!blit_path && !have_corrections) {
		// The weave needs both correction textures; the decision refuses it
		// without them, so this is only a guard.
		return;
	}

	VkRenderPass pass = render_pass_for(output_format_);
	if (pass == VK_NULL_HANDLE) {
		if (!kWeaverEarlierBuild) {
			PQ::Log::warning("Failed to get Vulkan render pass.");
		}
		return;
	}
	VkPipelineLayout layout = VK_NULL_HANDLE;
	// The weave pipeline is chosen exactly when the blit path is not.
	VkPipeline pipeline = pipeline_for(pass, output_format_, !blit_path, &layout);
	if (pipeline == VK_NULL_HANDLE) {
		if (!kWeaverEarlierBuild) {
			PQ::Log::warning("Failed to create Vulkan pipeline.");
		}
		return;
	}
	// The earlier build only draws inside its own render pass.
	if (kWeaverEarlierBuild && framebuffer_ == VK_NULL_HANDLE) {
		// The earlier build has no path without its own render pass.
		return;
	}
	// Variant 1 is bound first, and bound records that, so regions only rebind when their variant
	// differs.
	vk_.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &sets_[slot][1], 0, nullptr);
	vk_.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);

	// With a framebuffer the weaver begins its own render pass over the whole output. Otherwise
	// the draws go into the caller's open render pass.
	if (framebuffer_ != VK_NULL_HANDLE) {
		VkRenderPassBeginInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
		rp.renderPass = pass;
		rp.framebuffer = framebuffer_;
		rp.renderArea = {{0, 0}, {(uint32_t)std::max(0, output_width_), (uint32_t)std::max(0, output_height_)}};
		vk_.vkCmdBeginRenderPass(cmd, &rp, VK_SUBPASS_CONTENTS_INLINE);
	}
	// Flipped vertically.
	VkViewport vpt = {(float)x, (float)(y + height), (float)width, -(float)height, 0.0f, 1.0f};
	// The negative height flips the viewport: y 50 with height 720 puts its origin at 770 and runs
	// upward.
	vk_.vkCmdSetViewport(cmd, 0, 1, &vpt);

	const RECT caller_scissor = {scissor.left, scissor.top, scissor.right, scissor.bottom};
	uint32_t bound = 1;
	// Each region is drawn separately, clipped to the caller's scissor, with the set of its own
	// variant.
	for (const weaver_region &region : build_regions()) {
		RECT cut;
		if (!rects_intersect(region.rect, caller_scissor, &cut)) {
			continue;
		}
		// Vulkan takes no scissor left of or above the framebuffer.
		cut.left = std::max(0L, cut.left);
		cut.top = std::max(0L, cut.top);
		// After clamping, a region that lies entirely left of or above the framebuffer has no area
		// and is skipped.
		if (cut.right <= cut.left || cut.bottom <= cut.top) {
			continue;
		}
		const uint32_t variant = region.three_d ? 1 : 0;
		if (variant != bound) {
			vk_.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &sets_[slot][variant],
			                            0, nullptr);
			bound = variant;
		}
		// The scissor is built from the clamped overlap: {0,10,300,200} gives offset (0,10) and
		// extent 300x190.
		VkRect2D sc = {{cut.left, cut.top}, {(uint32_t)(cut.right - cut.left), (uint32_t)(cut.bottom - cut.top)}};
		vk_.vkCmdSetScissor(cmd, 0, 1, &sc);
		VkDeviceSize offset = 0;
		// The vertex buffer of this frame's slot holds the attributes written above.
		vk_.vkCmdBindVertexBuffers(cmd, 0, 1, &vertices_[slot].buffer, &offset);
		// Three vertices draw the full-screen triangle, which the scissor trims to the region.
		vk_.vkCmdDraw(cmd, 3, 1, 0, 0);
	}
	// Only a render pass begun here is ended here.
	if (framebuffer_ != VK_NULL_HANDLE) {
		vk_.vkCmdEndRenderPass(cmd);
	}
}
