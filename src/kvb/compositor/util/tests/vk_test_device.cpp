// A real Vulkan device for tests.
#include "vk_test_device.h"

#include "u_string_list.h"

#include <cstring>

// Builds the bundle through comp_vulkan_init_bundle with an instance of at least version 1.2. The
// caller's optional device extensions are copied into a string list, and all four lists are
// destroyed right after the init call, whatever its result.
vk_test_device::vk_test_device(const char *const *optional_device_exts, uint32_t optional_count)
{
	comp_vulkan_arguments args{};
	args.required_instance_version = VK_MAKE_API_VERSION(0, 1, 2, 0);
	// If the loader gives no proc address, the && skips the bundle init and ok_ stays false.
	args.get_instance_proc_address = vk_loader_get_instance_proc_addr();
	args.required_instance_extensions = u_string_list_create();
	args.optional_instance_extensions = u_string_list_create();
	args.required_device_extensions = u_string_list_create();
	args.optional_device_extensions = u_string_list_create_from_array(optional_device_exts, optional_count);
	// Timeline semaphores are core, but the bundle turns the feature on only
	// with the extension listed: the client tests and the weaver use them.
	u_string_list_append_unique(args.optional_device_extensions, "VK_KHR_timeline_semaphore");
	args.log_level = U_LOGGING_INFO;
	args.timeline_semaphore = true;
	args.selected_gpu_index = -1;
	args.client_gpu_index = -1;
	ok_ = args.get_instance_proc_address != nullptr && comp_vulkan_init_bundle(&vk, &args, &results);
	u_string_list_destroy(&args.required_instance_extensions);
	u_string_list_destroy(&args.optional_instance_extensions);
	u_string_list_destroy(&args.required_device_extensions);
	u_string_list_destroy(&args.optional_device_extensions);
	if (ok_) {
		// The pool is made only for a working bundle, and ok_ needs both. RESET_COMMAND_BUFFER
		// lets single buffers from it be reset.
		ok_ = vk_cmd_pool_init(&vk, &pool_, VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT) == VK_SUCCESS;
	}
}

// Waits for the device to go idle before destroying the pool and device. The instance is destroyed
// only if its destroy function was loaded. The mutex is deinitialised in every case.
vk_test_device::~vk_test_device()
{
	if (vk.device != VK_NULL_HANDLE) {
		vk_device_wait_idle_locked(&vk);
		vk_cmd_pool_destroy(&vk, &pool_);
		vk.vkDestroyDevice(vk.device, nullptr);
	}
	if (vk.instance != VK_NULL_HANDLE && vk.vkDestroyInstance != nullptr) {
		vk.vkDestroyInstance(vk.instance, nullptr);
	}
	vk_deinit_mutex(&vk);
}

// Only R8_UNORM is one byte. Every other format is taken as 4 bytes per pixel, and read() sizes
// its buffer from this.
uint32_t
vk_test_format_size(VkFormat format)
{
	switch (format) {
	case VK_FORMAT_R8_UNORM: return 1;
	default: return 4;
	}
}

// The pool lock is held across recording, submission and the wait. If the buffer cannot be begun,
// fn is never called and false is returned. Otherwise the buffer is freed after the wait, and the
// result reflects only the submit-and-wait.
bool
vk_test_device::run(const std::function<void(VkCommandBuffer)> &fn)
{
	vk_cmd_pool_lock(&pool_);
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	if (vk_cmd_pool_create_and_begin_cmd_buffer_locked(&vk, &pool_, 0, &cmd) != VK_SUCCESS) {
		vk_cmd_pool_unlock(&pool_);
		return false;
	}
	fn(cmd);
	VkResult ret = vk_cmd_end_submit_wait_and_free_cmd_buffer_locked(&vk, pool_.queue, pool_.pool, cmd);
	vk_cmd_pool_unlock(&pool_);
	return ret == VK_SUCCESS;
}

void
vk_test_device::transition(vk_test_image &image, VkImageLayout from, VkImageLayout to)
{
	// Broad memory read/write access masks let one barrier serve any pair of layouts. The range
	// covers one mip level and one layer, and run's result is not returned.
	run([&](VkCommandBuffer cmd) {
		vk_cmd_image_barrier_gpu(&vk, cmd, image.image, VK_ACCESS_MEMORY_WRITE_BIT,
		                         VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, from, to,
		                         {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1});
	});
}

// If creation fails, the returned image has a null handle, so callers can check image. One
// submission clears the image from UNDEFINED through TRANSFER_DST and leaves it in
// COLOR_ATTACHMENT_OPTIMAL, the layout read() assumes.
vk_test_image
vk_test_device::make_image(VkFormat format, uint32_t width, uint32_t height, const float rgba[4])
{
	vk_test_image img;
	img.format = format;
	img.width = width;
	img.height = height;
	const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
	                                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
	if (vk_create_image_simple(&vk, {width, height}, format, usage, &img.memory, &img.image) != VK_SUCCESS) {
		return img;
	}
	const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	vk_create_view(&vk, img.image, VK_IMAGE_VIEW_TYPE_2D, format, range, &img.view);
	run([&](VkCommandBuffer cmd) {
		vk_cmd_image_barrier_gpu(&vk, cmd, img.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
		                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, range);
		VkClearColorValue color;
		// The clear value's float32 holds four floats, the same size as rgba.
		std::memcpy(color.float32, rgba, sizeof(color.float32));
		vk.vkCmdClearColorImage(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &color, 1, &range);
		vk_cmd_image_barrier_gpu(&vk, cmd, img.image, VK_ACCESS_TRANSFER_WRITE_BIT,
		                         VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
		                             VK_ACCESS_SHADER_READ_BIT,
		                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range);
	});
	return img;
}

void
vk_test_device::make_framebuffer(vk_test_image &image, VkRenderPass pass)
{
	// One attachment, the image's view, at the image's size. The create result is not checked.
	VkFramebufferCreateInfo info = {};
	info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
	info.renderPass = pass;
	info.attachmentCount = 1;
	info.pAttachments = &image.view;
	info.width = image.width;
	info.height = image.height;
	info.layers = 1;
	vk.vkCreateFramebuffer(vk.device, &info, nullptr, &image.framebuffer);
}

void
vk_test_device::destroy_image(vk_test_image &image)
{
	// Handles are released in dependency order: framebuffer, view, image, then memory. Resetting
	// to an empty vk_test_image makes a second call find null handles and do nothing.
	if (image.framebuffer != VK_NULL_HANDLE) {
		vk.vkDestroyFramebuffer(vk.device, image.framebuffer, nullptr);
	}
	if (image.view != VK_NULL_HANDLE) {
		vk.vkDestroyImageView(vk.device, image.view, nullptr);
	}
	if (image.image != VK_NULL_HANDLE) {
		vk.vkDestroyImage(vk.device, image.image, nullptr);
	}
	if (image.memory != VK_NULL_HANDLE) {
		vk.vkFreeMemory(vk.device, image.memory, nullptr);
	}
	image = vk_test_image{};
}

std::vector<uint8_t>
vk_test_device::read(vk_test_image &image)
{
	// Tightly packed: width * height * bytes per pixel.
	const uint32_t bpp = vk_test_format_size(image.format);
	// Widening to VkDeviceSize before multiplying keeps large sizes from wrapping in 32 bits.
	const VkDeviceSize size = VkDeviceSize{image.width} * image.height * bpp;
	std::vector<uint8_t> out;

	VkBufferCreateInfo binfo = {};
	binfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
	binfo.size = size;
	binfo.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
	VkBuffer buffer = VK_NULL_HANDLE;
	if (vk.vkCreateBuffer(vk.device, &binfo, nullptr, &buffer) != VK_SUCCESS) {
		// Without a staging buffer, an empty vector is returned.
		return out;
	}
	VkMemoryRequirements req;
	vk.vkGetBufferMemoryRequirements(vk.device, buffer, &req);
	uint32_t type = 0;
	// Host-visible, coherent memory can be mapped and read after the wait with no flush or
	// invalidate.
	vk_get_memory_type(&vk, req.memoryTypeBits,
	                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &type);
	VkMemoryAllocateInfo ainfo = {};
	ainfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
	ainfo.allocationSize = req.size;
	ainfo.memoryTypeIndex = type;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	vk.vkAllocateMemory(vk.device, &ainfo, nullptr, &memory);
	vk.vkBindBufferMemory(vk.device, buffer, memory, 0);

	const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	// The image goes from COLOR_ATTACHMENT_OPTIMAL to TRANSFER_SRC for the copy, then back, so it
	// ends in the layout it started in.
	run([&](VkCommandBuffer cmd) {
		vk_cmd_image_barrier_gpu(&vk, cmd, image.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		                         VK_ACCESS_TRANSFER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
		                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, range);
		VkBufferImageCopy copy = {};
		// Mip 0, layer 0, one layer.
		copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
		// bufferRowLength and bufferImageHeight stay 0, which in Vulkan means rows are packed
		// tightly.
		copy.imageExtent = {image.width, image.height, 1};
		vk.vkCmdCopyImageToBuffer(cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
		vk_cmd_image_barrier_gpu(&vk, cmd, image.image, VK_ACCESS_TRANSFER_READ_BIT,
		                         VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, range);
	});
	void *mapped = nullptr;
	// The copy is done because run waits for the submission. A failed map leaves out empty.
	if (vk.vkMapMemory(vk.device, memory, 0, size, 0, &mapped) == VK_SUCCESS) {
		out.assign(static_cast<uint8_t *>(mapped), static_cast<uint8_t *>(mapped) + size);
		vk.vkUnmapMemory(vk.device, memory);
	}
	vk.vkDestroyBuffer(vk.device, buffer, nullptr);
	vk.vkFreeMemory(vk.device, memory, nullptr);
	return out;
}
