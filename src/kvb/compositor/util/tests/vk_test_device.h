// A real Vulkan device for tests (lavapipe under Wine): made through the
// compositor's own start-up, with small helpers to make images, record one
// command buffer and read pixels back.
#pragma once

#include "comp_vulkan.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct vk_test_image
{
	VkImage image = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	VkImageView view = VK_NULL_HANDLE;
	VkFramebuffer framebuffer = VK_NULL_HANDLE;
	VkFormat format = VK_FORMAT_UNDEFINED;
	uint32_t width = 0;
	uint32_t height = 0;
};

class vk_test_device
{
public:
	// Creates the instance and device; ok() tells whether it worked.
	explicit vk_test_device(const char *const *optional_device_exts = nullptr, uint32_t optional_count = 0);
	~vk_test_device();

	vk_test_device(const vk_test_device &) = delete;
	vk_test_device &
	operator=(const vk_test_device &) = delete;

	bool
	ok() const
	{
		return ok_;
	}

	vk_bundle vk{};
	comp_vulkan_results results{};

	// A colour image (sampled, attachment, transfer) with a view, left in
	// COLOR_ATTACHMENT_OPTIMAL and filled with rgba (0..1 per channel).
	vk_test_image
	make_image(VkFormat format, uint32_t width, uint32_t height, const float rgba[4]);
	// A framebuffer of image for pass.
	void
	make_framebuffer(vk_test_image &image, VkRenderPass pass);
	void
	destroy_image(vk_test_image &image);

	// Records through fn into one command buffer, submits it and waits.
	bool
	run(const std::function<void(VkCommandBuffer)> &fn);

	// Moves image between layouts (in its own submission).
	void
	transition(vk_test_image &image, VkImageLayout from, VkImageLayout to);

	// The image's pixels, tightly packed (the image is in
	// COLOR_ATTACHMENT_OPTIMAL and stays there).
	std::vector<uint8_t>
	read(vk_test_image &image);

private:
	bool ok_ = false;
	vk_cmd_pool pool_{};
};

// Bytes per pixel of the formats the tests use.
uint32_t
vk_test_format_size(VkFormat format);
