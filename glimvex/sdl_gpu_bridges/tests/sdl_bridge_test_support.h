// Test support for SDL's GPU bridges: device ownership, a capture of SDL's
// log, an OpenXR-runtime-like host of the Vulkan creation interface that
// counts its calls, native Vulkan objects made on SDL's device through the
// bridge record, and small SDL helpers. Every GPU wait has a deadline.
#pragma once

#include <vulkan/vulkan.h>

#include <SDL3/SDL.h>
#include <SDL3/SDL_gpu_glimvex.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sdl_bridge_test {

// Owns an SDL GPU device; waits for it before destroying it.
class device_handle
{
public:
	explicit device_handle(SDL_GPUDevice *device = nullptr) : device_(device) {}
	~device_handle();
	device_handle(device_handle &&other) noexcept : device_(other.device_) { other.device_ = nullptr; }
	device_handle &operator=(device_handle &&other) noexcept
	{
		if (this != &other) {
			this->~device_handle();
			device_ = other.device_;
			other.device_ = nullptr;
		}
		return *this;
	}
	device_handle(const device_handle &) = delete;
	device_handle &operator=(const device_handle &) = delete;

	SDL_GPUDevice *get() const { return device_; }
	explicit operator bool() const { return device_ != nullptr; }

private:
	SDL_GPUDevice *device_;
};

// Captures SDL's log lines (GPU warnings and application lines) while alive.
class log_capture
{
public:
	log_capture();
	~log_capture();
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	bool has(const std::string &line) const;
	bool has_prefix(const std::string &prefix) const;
	size_t count_prefix(const std::string &prefix) const;
	std::string all() const;

private:
	static void SDLCALL output(void *user, int category, SDL_LogPriority priority, const char *message);
	SDL_LogOutputFunction old_function_ = nullptr;
	void *old_user_ = nullptr;
	SDL_LogPriority old_gpu_ = SDL_LOG_PRIORITY_ERROR;
	std::vector<std::string> lines_;
};

// Plays the OpenXR runtime behind the creation interface: creates what the
// backend asks for with the loader it is given, and counts every call.
struct xr_host
{
	int acquire = 0, release = 0, create_instance = 0, get_physical_device = 0, create_device = 0,
	    instance_destroyed = 0, device_destroyed = 0;
	bool refuse_acquire = false;
	// Enable timeline semaphores on the device (an OpenXR runtime's device
	// for a host that shares timelines has them).
	bool enable_timelines = false;
	// Enable host-memory import (VK_EXT_external_memory_host): buffers of
	// another Vulkan user reach a device here only through host memory.
	bool enable_host_memory = false;
	uint32_t instance_api_version = 0;
	VkInstance last_instance = nullptr;
	VkPhysicalDevice last_physical_device = nullptr;
	VkDevice last_device = nullptr;

	// A valid record (version 1, Vulkan 1.2) whose context is this host.
	glimvex_vulkan_xr_create record();
};

struct host_buffer
{
	VkBuffer buffer = nullptr;
	VkDeviceMemory memory = nullptr;
	void *mapped = nullptr; // the imported host memory itself
};

struct vk_image
{
	VkImage image = nullptr;
	VkDeviceMemory memory = nullptr;
};

// Native objects on SDL's VkDevice, made through the bridge record.
class vk_device
{
public:
	explicit vk_device(const glimvex_vulkan_bridge &bridge);

	// A buffer of another Vulkan user: external memory imported from host
	// memory this object allocates (the device needs host-memory import,
	// xr_host::enable_host_memory); transfer source and destination.
	host_buffer host_buffer(VkDeviceSize size);
	void destroy(const sdl_bridge_test::host_buffer &b);
	// An OpenXR-like colour image (colour attachment, transfer source and
	// destination), left in the colour-attachment-optimal layout.
	vk_image colour_image(uint32_t width, uint32_t height, VkFormat format);
	void destroy(const vk_image &image);
	VkSemaphore timeline(uint64_t initial);
	bool wait_timeline(VkSemaphore semaphore, uint64_t value, uint64_t timeout_ns);
	void destroy_semaphore(VkSemaphore semaphore);

private:
	uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags flags) const;
	bool to_colour_attachment(VkImage image);

	const glimvex_vulkan_bridge &bridge_;
	VkPhysicalDeviceMemoryProperties memory_ = {};
	PFN_vkGetDeviceProcAddr gdpa_ = nullptr;
};

// A host's preparation callback, scripted per case.
struct preparation_host
{
	enum class mode { run_work, skip_work, work_then_fail } how = mode::run_work;
	int runs = 0;
	glimvex_sdl_preparation record{1, this, run};

	static bool SDLCALL
	run(void *user, bool(SDLCALL *work)(void *), void *argument)
	{
		auto *h = static_cast<preparation_host *>(user);
		h->runs++;
		switch (h->how) {
		case mode::skip_work: return true;
		case mode::work_then_fail: work(argument); return false;
		default: return work(argument);
		}
	}
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed);
SDL_GPUBuffer *make_buffer(SDL_GPUDevice *device, uint32_t size, SDL_GPUBufferUsageFlags usage);
SDL_GPUTexture *make_texture(SDL_GPUDevice *device, uint32_t width, uint32_t height, SDL_GPUTextureFormat format,
                             SDL_GPUTextureUsageFlags usage, uint32_t levels = 1);
bool upload(SDL_GPUDevice *device, SDL_GPUBuffer *buffer, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> download(SDL_GPUDevice *device, SDL_GPUBuffer *buffer, uint32_t size);
std::vector<uint8_t> download_texture(SDL_GPUDevice *device, SDL_GPUTexture *texture, uint32_t width, uint32_t height);
// Records a render pass that only clears texture.
bool clear_texture(SDL_GPUCommandBuffer *cb, SDL_GPUTexture *texture, float r, float g, float b, float a);
// Waits at most 20 s; releases the fence.
bool wait_fence(SDL_GPUDevice *device, SDL_GPUFence *fence);
bool submit_and_wait(SDL_GPUDevice *device, SDL_GPUCommandBuffer *cb);
bool submit_empty_and_wait(SDL_GPUDevice *device);

// An SDL pass held open: 0 copy, 1 compute, 2 render (into target).
class open_pass
{
public:
	open_pass(SDL_GPUCommandBuffer *cb, int kind, SDL_GPUTexture *target);
	~open_pass() { close(); }
	open_pass(const open_pass &) = delete;
	open_pass &operator=(const open_pass &) = delete;
	bool open() const { return copy_ != nullptr || compute_ != nullptr || render_ != nullptr; }
	void close();

private:
	SDL_GPUCopyPass *copy_ = nullptr;
	SDL_GPUComputePass *compute_ = nullptr;
	SDL_GPURenderPass *render_ = nullptr;
};

} // namespace sdl_bridge_test
