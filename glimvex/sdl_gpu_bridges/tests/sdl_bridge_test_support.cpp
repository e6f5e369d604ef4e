/*
 * Provides the helpers for the SDL GPU bridge tests: owners for an SDL GPU device and for SDL's
 * log output, a scripted host for the Vulkan creation interface, Vulkan objects made directly on
 * SDL's device through the bridge record, and SDL upload, download and wait helpers. The host's
 * callbacks count each call and create real Vulkan objects with the loader they are handed.
 * xr_host::record stores the host itself as every callback's context, so the host must outlive any
 * device made through that record. vk_device keeps a reference to the bridge record and looks up
 * device functions again at each use. Every SDL GPU wait goes through wait_fence, which polls with
 * a 20 second deadline.
 */
#include "sdl_bridge_test_support.h"

#include <SDL3/SDL_vulkan.h>

#include <windows.h>

#include <cstring>

namespace sdl_bridge_test {

// Waits for all submitted work before destroying the device, so nothing still queued refers to it.
// A default or moved-from handle holds null and skips both calls.
device_handle::~device_handle()
{
	if (device_ != nullptr) {
		SDL_WaitForGPUIdle(device_);
		SDL_DestroyGPUDevice(device_);
	}
}

log_capture::log_capture()
{
	// The previous output function and GPU priority are saved first, so the destructor can restore
	// both exactly as they were.
	SDL_GetLogOutputFunction(&old_function_, &old_user_);
	old_gpu_ = SDL_GetLogPriority(SDL_LOG_CATEGORY_GPU);
	// Lowering the GPU category to WARN lets SDL's GPU warnings through its priority filter and
	// into the capture.
	SDL_SetLogPriority(SDL_LOG_CATEGORY_GPU, SDL_LOG_PRIORITY_WARN);
	// Registered last, with this as user data, so output() appends to this object's lines_.
	// Copying is deleted and no move is declared, so the pointer SDL holds stays valid while the
	// object lives.
	SDL_SetLogOutputFunction(output, this);
}

log_capture::~log_capture()
{
	// Restores in reverse order of setup. Captured lines stay in lines_ until the object is
	// destroyed.
	SDL_SetLogOutputFunction(old_function_, old_user_);
	SDL_SetLogPriority(SDL_LOG_CATEGORY_GPU, old_gpu_);
}

void SDLCALL
log_capture::output(void *user, int, SDL_LogPriority, const char *message)
{
	// Stores every message SDL's filter lets through, whatever its category or priority. A null
	// message becomes an empty line, so each call adds exactly one line.
	static_cast<log_capture *>(user)->lines_.emplace_back(message != nullptr ? message : "");
}

bool
log_capture::has(const std::string &line) const
{
	// Compares whole lines only; text that appears inside a longer line does not count.
	for (const std::string &l : lines_) {
		if (l == line) {
			return true;
		}
	}
	return false;
}

bool
log_capture::has_prefix(const std::string &prefix) const
{
	return count_prefix(prefix) > 0;
}

size_t
log_capture::count_prefix(const std::string &prefix) const
{
	size_t n = 0;
	for (const std::string &l : lines_) {
		// rfind with start position 0 can only match at index 0, so this is a prefix test. For
		// example, prefix "Invalid" counts "Invalid copy" but not "An Invalid copy". An empty
		// prefix counts every line.
		n += l.rfind(prefix, 0) == 0 ? 1 : 0;
	}
	return n;
}

std::string
log_capture::all() const
{
	std::string text;
	for (const std::string &l : lines_) {
		// Each line ends in a newline, the last one included. No captured lines gives an empty
		// string.
		text += l + "\n";
	}
	return text;
}

// The creation interface's callbacks.
namespace {

xr_host *
host_of(void *context)
{
	// The context is the xr_host that record() stored, so every callback below updates the same
	// counters.
	return static_cast<xr_host *>(context);
}

bool
xr_acquire(void *context)
{
	xr_host *h = host_of(context);
	h->acquire++;
	// The call is counted even when it is refused, so a test can tell that acquisition was
	// attempted. refuse_acquire makes it fail.
	return !h->refuse_acquire;
}

void
xr_release(void *context)
{
	host_of(context)->release++;
}

int32_t
xr_create_instance(void *context, Glimvex_PFN_vkGetInstanceProcAddr gipa, const void *info, const void *allocator,
                   VkInstance *out)
{
	xr_host *h = host_of(context);
	h->create_instance++;
	const auto *create = static_cast<const VkInstanceCreateInfo *>(info);
	// Records the Vulkan API version the backend asked for, or 0 when it gave no application info.
	h->instance_api_version = create->pApplicationInfo != nullptr ? create->pApplicationInfo->apiVersion : 0;
	// Resolved through the loader the backend passed in, not SDL's. The null instance is what
	// Vulkan requires for global commands.
	auto vkCreateInstance = reinterpret_cast<PFN_vkCreateInstance>(gipa(nullptr, "vkCreateInstance"));
	VkResult r = vkCreateInstance(create, static_cast<const VkAllocationCallbacks *>(allocator), out);
	// Stored whatever the result, so a test can read the handle from the latest attempt.
	h->last_instance = *out;
	return r;
}

int32_t
xr_get_physical_device(void *context, VkInstance instance, VkPhysicalDevice *out)
{
	xr_host *h = host_of(context);
	h->get_physical_device++;
	// This callback gets no loader argument, so it uses SDL's vkGetInstanceProcAddr.
	auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
	auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(gipa(instance, "vkEnumeratePhysicalDevices"));
	// There is room for one handle. With more devices present, the driver fills the first and
	// returns VK_INCOMPLETE, which is reported below as success.
	uint32_t count = 1;
	VkResult r = enumerate(instance, &count, out);
	h->last_physical_device = *out;
	return r == VK_INCOMPLETE ? VK_SUCCESS : r;
}

int32_t
xr_create_device(void *context, Glimvex_PFN_vkGetInstanceProcAddr gipa, VkInstance instance, VkPhysicalDevice physical,
                 const void *info, const void *allocator, VkDevice *out)
{
	xr_host *h = host_of(context);
	h->create_device++;
	// Copies the create info so the extension list and pNext chain can be extended without
	// changing the caller's structure. The vector and timelines struct are locals that must stay
	// alive until vkCreateDevice returns.
	VkDeviceCreateInfo create = *static_cast<const VkDeviceCreateInfo *>(info);
	std::vector<const char *> extensions(create.ppEnabledExtensionNames,
	                                     create.ppEnabledExtensionNames + create.enabledExtensionCount);
	if (h->enable_host_memory) {
		// Adds host-memory import to whatever the backend enabled. For example, 3 extensions
		// become 4, and the pointer then refers to the vector's storage.
		extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
		create.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
		create.ppEnabledExtensionNames = extensions.data();
	}
	VkPhysicalDeviceTimelineSemaphoreFeatures timelines = {};
	if (h->enable_timelines) {
		timelines.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES;
		timelines.timelineSemaphore = VK_TRUE;
		// The feature struct goes in front of the backend's existing pNext chain rather than
		// replacing it, so features the backend chained stay requested.
		timelines.pNext = const_cast<void *>(create.pNext);
		create.pNext = &timelines;
	}
	auto vkCreateDevice = reinterpret_cast<PFN_vkCreateDevice>(gipa(instance, "vkCreateDevice"));
	VkResult r = vkCreateDevice(physical, &create, static_cast<const VkAllocationCallbacks *>(allocator), out);
	h->last_device = *out;
	return r;
}

void
xr_instance_destroyed(void *context, VkInstance)
{
	host_of(context)->instance_destroyed++;
}

void
xr_device_destroyed(void *context, VkDevice)
{
	host_of(context)->device_destroyed++;
}

} // namespace

// Every callback receives this host as its context. The record holds a raw pointer to it, so the
// host must outlive all use of the record.
glimvex_vulkan_xr_create
xr_host::record()
{
	glimvex_vulkan_xr_create r = {};
	r.version = 1;
	r.api_version = VK_API_VERSION_1_2;
	r.context = this;
	r.acquire = xr_acquire;
	r.release = xr_release;
	r.create_instance = xr_create_instance;
	r.get_physical_device = xr_get_physical_device;
	r.create_device = xr_create_device;
	r.instance_destroyed = xr_instance_destroyed;
	r.device_destroyed = xr_device_destroyed;
	return r;
}

// Native objects.

vk_device::vk_device(const glimvex_vulkan_bridge &bridge) : bridge_(bridge)
{
	// Instance-level functions come through the bridge's loader, and memory properties are read
	// once into memory_ for memory_type() to search.
	auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(bridge.get_instance_proc_addr);
	auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
	    gipa(bridge.instance, "vkGetPhysicalDeviceMemoryProperties"));
	memory(bridge.physical_device, &memory_);
	// gdpa_ comes from the bridge record, so every VKD lookup resolves on SDL's VkDevice.
	gdpa_ = reinterpret_cast<PFN_vkGetDeviceProcAddr>(bridge.get_device_proc_addr);
}

// Each use does a fresh lookup of the named function on SDL's device and casts the result to its
// PFN type.
#define VKD(name) reinterpret_cast<PFN_##name>(gdpa_(bridge_.device, #name))

uint32_t
vk_device::memory_type(uint32_t bits, VkMemoryPropertyFlags flags) const
{
	for (uint32_t i = 0; i < memory_.memoryTypeCount; i++) {
		// Returns the lowest index that bits allows and whose flags include all of flags. For
		// example, bits 0b0110 with type 1 host-visible and type 2 host-visible plus coherent
		// gives 2 when both flags are asked for. UINT32_MAX means no type matched.
		if ((bits & (1u << i)) != 0 && (memory_.memoryTypes[i].propertyFlags & flags) == flags) {
			return i;
		}
	}
	return UINT32_MAX;
}

host_buffer
vk_device::host_buffer(VkDeviceSize size)
{
	auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(bridge_.get_instance_proc_addr);
	auto properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
	    gipa(bridge_.instance, "vkGetPhysicalDeviceProperties2"));
	auto pointer_properties = VKD(vkGetMemoryHostPointerPropertiesEXT);
	// Without Properties2 or the host-pointer query, the result is a host_buffer whose members are
	// all null.
	if (properties2 == nullptr || pointer_properties == nullptr) {
		return {};
	}
	VkPhysicalDeviceExternalMemoryHostPropertiesEXT host = {};
	host.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
	VkPhysicalDeviceProperties2 props = {};
	props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
	props.pNext = &host;
	properties2(bridge_.physical_device, &props);
	// A zero alignment from the driver is treated as 1, so the round-up below never divides by
	// zero.
	const VkDeviceSize align = host.minImportedHostPointerAlignment > 0 ? host.minImportedHostPointerAlignment : 1;

	sdl_bridge_test::host_buffer b;
	VkExternalMemoryBufferCreateInfo external = {};
	external.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO;
	external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
	VkBufferCreateInfo info = {};
	info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
	info.pNext = &external;
	info.size = size;
	info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
	info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	if (VKD(vkCreateBuffer)(bridge_.device, &info, nullptr, &b.buffer) != VK_SUCCESS) {
		return {};
	}
	VkMemoryRequirements req = {};
	VKD(vkGetBufferMemoryRequirements)(bridge_.device, b.buffer, &req);
	// Rounds the buffer's requirement up to the import alignment. For example, size 100 with
	// alignment 4096 gives (100+4095)/4096*4096 = 4096.
	const VkDeviceSize bytes = (req.size + align - 1) / align * align;
	// VirtualAlloc's 64 KiB granularity covers any import alignment.
	b.mapped = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
	VkMemoryHostPointerPropertiesEXT pointer = {};
	pointer.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT;
	// Asks which memory types can import this pointer. A failed VirtualAlloc or a failed query
	// releases the buffer that was already created.
	if (b.mapped == nullptr ||
	    pointer_properties(bridge_.device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, b.mapped,
	                       &pointer) != VK_SUCCESS) {
		// destroy() skips null members, so it handles a partly built buffer.
		destroy(b);
		return {};
	}
	// Chained onto the allocation, this backs the device memory with the VirtualAlloc pages, so
	// b.mapped is the buffer's contents.
	VkImportMemoryHostPointerInfoEXT import = {};
	import.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT;
	import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
	import.pHostPointer = b.mapped;
	VkMemoryAllocateInfo alloc = {};
	alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
	alloc.pNext = &import;
	alloc.allocationSize = bytes;
	// The type must suit both the buffer and the imported pointer, so their masks are intersected.
	// Host-visible and coherent let the CPU read b.mapped without flushes.
	alloc.memoryTypeIndex = memory_type(req.memoryTypeBits & pointer.memoryTypeBits,
	                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
	// A failure anywhere from type selection through binding releases everything made so far.
	if (alloc.memoryTypeIndex == UINT32_MAX ||
	    VKD(vkAllocateMemory)(bridge_.device, &alloc, nullptr, &b.memory) != VK_SUCCESS ||
	    VKD(vkBindBufferMemory)(bridge_.device, b.buffer, b.memory, 0) != VK_SUCCESS) {
		destroy(b);
		return {};
	}
	return b;
}

void
vk_device::destroy(const sdl_bridge_test::host_buffer &b)
{
	// Host pages are freed last because the imported device memory uses them until vkFreeMemory.
	if (b.buffer != nullptr) {
		VKD(vkDestroyBuffer)(bridge_.device, b.buffer, nullptr);
	}
	if (b.memory != nullptr) {
		VKD(vkFreeMemory)(bridge_.device, b.memory, nullptr);
	}
	if (b.mapped != nullptr) {
		VirtualFree(b.mapped, 0, MEM_RELEASE);
	}
}

vk_image
vk_device::colour_image(uint32_t width, uint32_t height, VkFormat format)
{
	vk_image image;
	VkImageCreateInfo info = {};
	info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
	info.imageType = VK_IMAGE_TYPE_2D;
	info.format = format;
	info.extent = {width, height, 1};
	info.mipLevels = 1;
	info.arrayLayers = 1;
	info.samples = VK_SAMPLE_COUNT_1_BIT;
	info.tiling = VK_IMAGE_TILING_OPTIMAL;
	info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
	info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
	// A failed creation returns a vk_image with null members. Later failures release what exists
	// through destroy().
	if (VKD(vkCreateImage)(bridge_.device, &info, nullptr, &image.image) != VK_SUCCESS) {
		return {};
	}
	VkMemoryRequirements req = {};
	VKD(vkGetImageMemoryRequirements)(bridge_.device, image.image, &req);
	VkMemoryAllocateInfo alloc = {};
	alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
	alloc.allocationSize = req.size;
	// Only device-local is required, since nothing here maps the image.
	alloc.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
	if (alloc.memoryTypeIndex == UINT32_MAX ||
	    VKD(vkAllocateMemory)(bridge_.device, &alloc, nullptr, &image.memory) != VK_SUCCESS ||
	    VKD(vkBindImageMemory)(bridge_.device, image.image, image.memory, 0) != VK_SUCCESS ||
	    !to_colour_attachment(image.image)) {
		destroy(image);
		return {};
	}
	return image;
}

// Moves a new image into the layout an OpenXR swapchain image has, on a
// queue submission of its own.
bool
vk_device::to_colour_attachment(VkImage image)
{
	// A temporary pool on the bridge's queue family. Destroying it at the end also frees the
	// command buffer.
	VkCommandPoolCreateInfo pool_info = {};
	pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
	pool_info.queueFamilyIndex = bridge_.queue_family_index;
	VkCommandPool pool = nullptr;
	if (VKD(vkCreateCommandPool)(bridge_.device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
		return false;
	}
	VkCommandBufferAllocateInfo cb_info = {};
	cb_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
	cb_info.commandPool = pool;
	cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
	cb_info.commandBufferCount = 1;
	VkCommandBuffer cb = nullptr;
	bool ok = VKD(vkAllocateCommandBuffers)(bridge_.device, &cb_info, &cb) == VK_SUCCESS;
	if (ok) {
		VkCommandBufferBeginInfo begin = {};
		begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
		VKD(vkBeginCommandBuffer)(cb, &begin);
		VkImageMemoryBarrier barrier = {};
		barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
		barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
		// Starting from UNDEFINED discards the contents, and a new image has none to keep.
		barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
		barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
		barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
		barrier.image = image;
		barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		// TOP_OF_PIPE as the source stage means nothing earlier must finish; only later
		// colour-attachment writes wait for the transition.
		VKD(vkCmdPipelineBarrier)(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
		                          0, nullptr, 0, nullptr, 1, &barrier);
		VKD(vkEndCommandBuffer)(cb);
		VkFenceCreateInfo fence_info = {};
		fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
		VkFence fence = nullptr;
		VKD(vkCreateFence)(bridge_.device, &fence_info, nullptr, &fence);
		VkSubmitInfo submit = {};
		submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
		submit.commandBufferCount = 1;
		submit.pCommandBuffers = &cb;
		// SDL's queue; the tests record nothing of SDL's meanwhile.
		VkQueue queue = nullptr;
		// Uses queue 0 of the bridge's family. The fence wait times out after 10 s (10'000'000'000
		// ns), so a hung GPU makes the call return false instead of blocking.
		VKD(vkGetDeviceQueue)(bridge_.device, bridge_.queue_family_index, 0, &queue);
		ok = VKD(vkQueueSubmit)(queue, 1, &submit, fence) == VK_SUCCESS &&
		     VKD(vkWaitForFences)(bridge_.device, 1, &fence, VK_TRUE, 10'000'000'000ull) == VK_SUCCESS;
		VKD(vkDestroyFence)(bridge_.device, fence, nullptr);
	}
	VKD(vkDestroyCommandPool)(bridge_.device, pool, nullptr);
	return ok;
}

void
vk_device::destroy(const vk_image &image)
{
	if (image.image != nullptr) {
		VKD(vkDestroyImage)(bridge_.device, image.image, nullptr);
	}
	if (image.memory != nullptr) {
		VKD(vkFreeMemory)(bridge_.device, image.memory, nullptr);
	}
}

VkSemaphore
vk_device::timeline(uint64_t initial)
{
	// The chained type struct makes this a timeline semaphore starting at initial; null on
	// failure. The device needs the timeline feature, which xr_host::enable_timelines turns on.
	VkSemaphoreTypeCreateInfo type = {};
	type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
	type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
	type.initialValue = initial;
	VkSemaphoreCreateInfo info = {};
	info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
	info.pNext = &type;
	VkSemaphore semaphore = nullptr;
	return VKD(vkCreateSemaphore)(bridge_.device, &info, nullptr, &semaphore) == VK_SUCCESS ? semaphore : nullptr;
}

bool
vk_device::wait_timeline(VkSemaphore semaphore, uint64_t value, uint64_t timeout_ns)
{
	VkSemaphoreWaitInfo info = {};
	info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
	info.semaphoreCount = 1;
	info.pSemaphores = &semaphore;
	info.pValues = &value;
	auto wait = VKD(vkWaitSemaphores);
	// Core vkWaitSemaphores is tried first. When it is missing, the KHR entry point, which has the
	// same signature, is looked up.
	if (wait == nullptr) {
		wait = reinterpret_cast<PFN_vkWaitSemaphores>(gdpa_(bridge_.device, "vkWaitSemaphoresKHR"));
	}
	// Only VK_SUCCESS counts, so a timeout returns false just as an error does. timeout_ns is in
	// nanoseconds.
	return wait != nullptr && wait(bridge_.device, &info, timeout_ns) == VK_SUCCESS;
}

void
vk_device::destroy_semaphore(VkSemaphore semaphore)
{
	VKD(vkDestroySemaphore)(bridge_.device, semaphore, nullptr);
}

#undef VKD

// SDL helpers.

std::vector<uint8_t>
pattern(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++) {
		// Byte i is seed + 13*i truncated to 8 bits. For example, seed 5 gives 5, 18, 31, and byte
		// 20 is (5+260) mod 256 = 9. Because 13 is odd, any 256 consecutive bytes are all
		// distinct.
		v[i] = (uint8_t)(seed + 13 * i);
	}
	return v;
}

SDL_GPUBuffer *
make_buffer(SDL_GPUDevice *device, uint32_t size, SDL_GPUBufferUsageFlags usage)
{
	SDL_GPUBufferCreateInfo info = {};
	info.usage = usage;
	info.size = size;
	return SDL_CreateGPUBuffer(device, &info);
}

SDL_GPUTexture *
make_texture(SDL_GPUDevice *device, uint32_t width, uint32_t height, SDL_GPUTextureFormat format,
             SDL_GPUTextureUsageFlags usage, uint32_t levels)
{
	SDL_GPUTextureCreateInfo info = {};
	info.type = SDL_GPU_TEXTURETYPE_2D;
	info.format = format;
	info.usage = usage;
	info.width = width;
	info.height = height;
	info.layer_count_or_depth = 1;
	info.num_levels = levels;
	info.sample_count = SDL_GPU_SAMPLECOUNT_1;
	return SDL_CreateGPUTexture(device, &info);
}

bool
wait_fence(SDL_GPUDevice *device, SDL_GPUFence *fence)
{
	// Polls every millisecond for up to 20 s. On timeout it returns false without releasing the
	// fence.
	const Uint64 deadline = SDL_GetTicks() + 20000;
	while (!SDL_QueryGPUFence(device, fence)) {
		if (SDL_GetTicks() > deadline) {
			return false;
		}
		SDL_Delay(1);
	}
	SDL_ReleaseGPUFence(device, fence);
	return true;
}

bool
submit_and_wait(SDL_GPUDevice *device, SDL_GPUCommandBuffer *cb)
{
	SDL_GPUFence *fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cb);
	// A null fence means the submission failed, and then nothing is waited on.
	return fence != nullptr && wait_fence(device, fence);
}

bool
submit_empty_and_wait(SDL_GPUDevice *device)
{
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device);
	// Submits a command buffer with no commands and waits for its fence.
	return cb != nullptr && submit_and_wait(device, cb);
}

bool
upload(SDL_GPUDevice *device, SDL_GPUBuffer *buffer, const std::vector<uint8_t> &bytes)
{
	SDL_GPUTransferBufferCreateInfo info = {};
	info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
	// The transfer buffer is exactly the data's size. The copy writes bytes.size() bytes at offset
	// 0, so buffer must be at least that large.
	info.size = (Uint32)bytes.size();
	SDL_GPUTransferBuffer *transfer = SDL_CreateGPUTransferBuffer(device, &info);
	if (transfer == nullptr) {
		return false;
	}
	void *mapped = SDL_MapGPUTransferBuffer(device, transfer, false);
	std::memcpy(mapped, bytes.data(), bytes.size());
	SDL_UnmapGPUTransferBuffer(device, transfer);
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device);
	SDL_GPUCopyPass *copy = SDL_BeginGPUCopyPass(cb);
	SDL_GPUTransferBufferLocation from = {transfer, 0};
	SDL_GPUBufferRegion to = {buffer, 0, (Uint32)bytes.size()};
	SDL_UploadToGPUBuffer(copy, &from, &to, false);
	SDL_EndGPUCopyPass(copy);
	bool ok = submit_and_wait(device, cb);
	// Released after the wait whether or not the submission succeeded.
	SDL_ReleaseGPUTransferBuffer(device, transfer);
	return ok;
}

std::vector<uint8_t>
download(SDL_GPUDevice *device, SDL_GPUBuffer *buffer, uint32_t size)
{
	SDL_GPUTransferBufferCreateInfo info = {};
	info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
	info.size = size;
	SDL_GPUTransferBuffer *transfer = SDL_CreateGPUTransferBuffer(device, &info);
	if (transfer == nullptr) {
		return {};
	}
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device);
	SDL_GPUCopyPass *copy = SDL_BeginGPUCopyPass(cb);
	SDL_GPUBufferRegion from = {buffer, 0, size};
	SDL_GPUTransferBufferLocation to = {transfer, 0};
	SDL_DownloadFromGPUBuffer(copy, &from, &to);
	SDL_EndGPUCopyPass(copy);
	std::vector<uint8_t> bytes;
	// Mapped bytes are read only after the fence has signalled. A failed wait, or a failed
	// transfer-buffer creation, returns an empty vector.
	if (submit_and_wait(device, cb)) {
		const auto *mapped = static_cast<const uint8_t *>(SDL_MapGPUTransferBuffer(device, transfer, false));
		bytes.assign(mapped, mapped + size);
		SDL_UnmapGPUTransferBuffer(device, transfer);
	}
	SDL_ReleaseGPUTransferBuffer(device, transfer);
	return bytes;
}

std::vector<uint8_t>
download_texture(SDL_GPUDevice *device, SDL_GPUTexture *texture, uint32_t width, uint32_t height)
{
	SDL_GPUTransferBufferCreateInfo info = {};
	info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
	// Sized for 4-byte texels only. For example, 64x48 gives 12288 bytes.
	info.size = width * height * 4;
	SDL_GPUTransferBuffer *transfer = SDL_CreateGPUTransferBuffer(device, &info);
	if (transfer == nullptr) {
		return {};
	}
	SDL_GPUCommandBuffer *cb = SDL_AcquireGPUCommandBuffer(device);
	SDL_GPUCopyPass *copy = SDL_BeginGPUCopyPass(cb);
	// Zero-initialised x, y, mip level and layer mean the whole of level 0 is read.
	SDL_GPUTextureRegion region = {};
	region.texture = texture;
	region.w = width;
	region.h = height;
	region.d = 1;
	// Leaving the row and layer pitches at 0 tells SDL the rows are tightly packed.
	SDL_GPUTextureTransferInfo to = {};
	to.transfer_buffer = transfer;
	SDL_DownloadFromGPUTexture(copy, &region, &to);
	SDL_EndGPUCopyPass(copy);
	std::vector<uint8_t> bytes;
	if (submit_and_wait(device, cb)) {
		const auto *mapped = static_cast<const uint8_t *>(SDL_MapGPUTransferBuffer(device, transfer, false));
		bytes.assign(mapped, mapped + info.size);
		SDL_UnmapGPUTransferBuffer(device, transfer);
	}
	SDL_ReleaseGPUTransferBuffer(device, transfer);
	return bytes;
}

bool
clear_texture(SDL_GPUCommandBuffer *cb, SDL_GPUTexture *texture, float r, float g, float b, float a)
{
	SDL_GPUColorTargetInfo target = {};
	target.texture = texture;
	target.clear_color = {r, g, b, a};
	// The clear happens when the pass begins, so beginning and then ending an empty pass is
	// enough. STORE keeps the cleared values.
	target.load_op = SDL_GPU_LOADOP_CLEAR;
	target.store_op = SDL_GPU_STOREOP_STORE;
	SDL_GPURenderPass *pass = SDL_BeginGPURenderPass(cb, &target, 1, nullptr);
	if (pass == nullptr) {
		return false;
	}
	SDL_EndGPURenderPass(pass);
	return true;
}

open_pass::open_pass(SDL_GPUCommandBuffer *cb, int kind, SDL_GPUTexture *target)
{
	// Only the member for the chosen kind is set, so open() reports whether SDL began the pass.
	// Any kind other than 0 or 1 opens a render pass that clears target.
	if (kind == 0) {
		copy_ = SDL_BeginGPUCopyPass(cb);
	} else if (kind == 1) {
		compute_ = SDL_BeginGPUComputePass(cb, nullptr, 0, nullptr, 0);
	} else {
		SDL_GPUColorTargetInfo info = {};
		info.texture = target;
		info.load_op = SDL_GPU_LOADOP_CLEAR;
		info.store_op = SDL_GPU_STOREOP_STORE;
		render_ = SDL_BeginGPURenderPass(cb, &info, 1, nullptr);
	}
}

void
open_pass::close()
{
	// Ends whichever pass is open and then nulls all three members, so a second close(), or the
	// destructor after close(), does nothing.
	if (copy_ != nullptr) {
		SDL_EndGPUCopyPass(copy_);
	}
	if (compute_ != nullptr) {
		SDL_EndGPUComputePass(compute_);
	}
	if (render_ != nullptr) {
		SDL_EndGPURenderPass(render_);
	}
	copy_ = nullptr;
	compute_ = nullptr;
	render_ = nullptr;
}

} // namespace sdl_bridge_test
