/*
 * Hands a display processor a made-up desktop in place of a screen capture. The factory copies the
 * desktop set by kelvra_bg_synthetic_configure, paints it as BGRA bytes and, when given a D3D11
 * device, uploads it into a texture on that device. The processor then reaches each source only
 * through the k_ops table, whose functions cast the base pointer back to synthetic_source. The
 * D3D12 and Vulkan imports instead upload the stored bytes onto the caller's device when asked.
 * Two atomic counters record sources made and sources still alive, so tests can check that
 * captures are built and torn down.
 */
#include "kelvra_bg_synthetic_source.h"

#include "kelvra_bg_capture_vk.h"

#include "d3d12_test_device.h"

#include <windows.h>
#include <d3d11.h>
#include <d3d12.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Copied into each source when the factory runs, so configuring later leaves existing sources
// unchanged.
kelvra_bg_synthetic_desktop g_desktop;
// Raised only when the factory succeeds and lowered by destroy, so it counts sources not yet
// destroyed.
std::atomic<int> g_live{0};
// Never lowered; counts every source the factory has returned.
std::atomic<int> g_made{0};

struct synthetic_source
{
	// Must stay the first member: of() turns a kelvra_bg_source pointer back into its
	// synthetic_source by a plain cast.
	kelvra_bg_source base;
	kelvra_bg_synthetic_desktop desktop;
	// Null when the factory got no device; import_d3d11 then returns E_INVALIDARG.
	ID3D11Texture2D *texture = nullptr; // on the D3D11 device the source was made for
	// width * height * 4 bytes, row-major; it is also the first picture of the Vulkan hand-over.
	std::vector<uint8_t> bgra;          // the picture, for a D3D12 hand-over
	// Raised by each poll; becomes the reported fence value and the preview's capture generation.
	uint64_t frames = 0;
	// Four texels, each a copy of the picture's first pixel.
	uint8_t preview[2 * 2 * 4];
	// The Vulkan hand-over's pictures, on the processor's device.
	vk_bundle *vk = nullptr;
	// Set only by import_vk and released in destroy_vk; unused slots stay VK_NULL_HANDLE.
	VkImage images[2] = {};
	VkDeviceMemory memory[2] = {};
	VkImageView views[2] = {};
	uint64_t asked_luid = 0; // the adapter the factory was asked for
};

synthetic_source *
of(kelvra_bg_source *s)
{
	return reinterpret_cast<synthetic_source *>(s);
}

bool
poll(kelvra_bg_source *s, float origin[2], float extent[2], uint64_t *fence_value)
{
	synthetic_source *src = of(s);
	*fence_value = ++src->frames;
	origin[0] = src->desktop.origin[0];
	origin[1] = src->desktop.origin[1];
	extent[0] = src->desktop.extent[0];
	extent[1] = src->desktop.extent[1];
	// origin and extent are written even when this returns false.
	return src->desktop.has_frame;
}

int32_t
import_d3d11(kelvra_bg_source *s, ID3D11Device *device, ID3D11Texture2D **out_texture,
             ID3D11ShaderResourceView **out_view)
{
	synthetic_source *src = of(s);
	if (device == nullptr || out_texture == nullptr || out_view == nullptr || src->texture == nullptr) {
		return E_INVALIDARG;
	}
	HRESULT hr = device->CreateShaderResourceView(src->texture, nullptr, out_view);
	if (FAILED(hr)) {
		return hr;
	}
	// The caller gets its own reference; the source keeps one, which destroy releases.
	src->texture->AddRef();
	*out_texture = src->texture;
	return S_OK;
}

int32_t
open_fence_d3d11(kelvra_bg_source *, ID3D11Device *, ID3D11Fence **out)
{
	*out = nullptr;
	return S_OK;
}

// The picture in a texture of the caller's D3D12 device, uploaded through a
// list of its own on a queue of its own (bounded wait); no fence.
int32_t
import_d3d12(kelvra_bg_source *s, ID3D12Device *device, ID3D12CommandQueue *, ID3D12Resource **out_resource,
             ID3D12Fence **out_fence)
{
	synthetic_source *src = of(s);
	*out_fence = nullptr;
	if (device == nullptr) {
		return E_INVALIDARG;
	}
	const kelvra_bg_synthetic_desktop &d = src->desktop;
	d3d12_test::device_set set;
	device->AddRef();
	set.device = hvn::d3d::com_ref<ID3D12Device>(device);
	D3D12_COMMAND_QUEUE_DESC qd = {};
	qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
	// Evaluated in order and stopped at the first failure; any failure comes back as E_FAIL, not
	// the call's own HRESULT.
	if (FAILED(device->CreateCommandQueue(&qd, __uuidof(ID3D12CommandQueue), reinterpret_cast<void **>(set.queue.put()))) ||
	    FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
	                                          reinterpret_cast<void **>(set.allocator.put()))) ||
	    FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, set.allocator.get(), nullptr,
	                                     __uuidof(ID3D12GraphicsCommandList),
	                                     reinterpret_cast<void **>(set.list.put()))) ||
	    FAILED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
	                               reinterpret_cast<void **>(set.fence.put())))) {
		return E_FAIL;
	}
	set.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	D3D12_HEAP_PROPERTIES hp = {};
	hp.Type = D3D12_HEAP_TYPE_DEFAULT;
	D3D12_RESOURCE_DESC rd = {};
	rd.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
	rd.Width = d.width;
	rd.Height = d.height;
	rd.DepthOrArraySize = 1;
	rd.MipLevels = 1;
	rd.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
	rd.SampleDesc.Count = 1;
	ID3D12Resource *texture = nullptr;
	// Created already in the pixel-shader-resource state, and fill is handed the same state.
	HRESULT hr = device->CreateCommittedResource(&hp, D3D12_HEAP_FLAG_NONE, &rd,
	                                             D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr,
	                                             __uuidof(ID3D12Resource), reinterpret_cast<void **>(&texture));
	if (FAILED(hr)) {
		return hr;
	}
	const std::vector<uint8_t> &bgra = src->bgra;
	const uint32_t w = d.width;
	// Pixel (x, y) is read at ((y * w) + x) * 4: for w = 64, pixel (1, 2) starts at byte 516. Its
	// four bytes are passed on in stored BGRA order.
	d3d12_test::fill(set, texture, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, [&](uint32_t x, uint32_t y) {
		const uint8_t *p = &bgra[((size_t)y * w + x) * 4];
		return d3d12_test::rgba8{p[0], p[1], p[2], p[3]};
	});
	*out_resource = texture;
	return S_OK;
}

uint32_t
memory_type(vk_bundle *vk, uint32_t bits, VkMemoryPropertyFlags want)
{
	VkPhysicalDeviceMemoryProperties props = {};
	vk->vkGetPhysicalDeviceMemoryProperties(vk->physical_device, &props);
	for (uint32_t i = 0; i < props.memoryTypeCount; i++) {
		if ((bits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & want) == want) {
			return i;
		}
	}
	return UINT32_MAX;
}

void
destroy_vk(synthetic_source *src)
{
	vk_bundle *vk = src->vk;
	if (vk == nullptr) {
		return;
	}
	for (int i = 0; i < 2; i++) {
		if (src->views[i] != VK_NULL_HANDLE) {
			vk->vkDestroyImageView(vk->device, src->views[i], nullptr);
		}
		if (src->images[i] != VK_NULL_HANDLE) {
			vk->vkDestroyImage(vk->device, src->images[i], nullptr);
		}
		if (src->memory[i] != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, src->memory[i], nullptr);
		}
	}
}

// Both pictures on the caller's device, uploaded through a command buffer of
// their own on the main queue (bounded wait), left in shader-read-only
// layout.
int32_t
import_vk(kelvra_bg_source *s, vk_bundle *vk, kelvra_bg_vk_frames *out)
{
	synthetic_source *src = of(s);
	const kelvra_bg_synthetic_desktop &d = src->desktop;
	// src->vk is set before anything is created. So once a call gets past this check, even a
	// failed one, later calls return -1, and whatever images it made stay until destroy.
	if (vk == nullptr || vk->main_queue == nullptr || src->vk != nullptr) {
		return -1;
	}
	src->vk = vk;
	// Bytes of one picture; the default 64 x 32 gives 8192.
	const VkDeviceSize bytes = (VkDeviceSize)d.width * d.height * 4;
	VkBuffer staging = VK_NULL_HANDLE;
	VkDeviceMemory staging_memory = VK_NULL_HANDLE;
	VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
	// Holds both pictures back to back: the desktop at offset 0 and the second picture at offset
	// bytes.
	bci.size = bytes * 2;
	bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
	if (vk->vkCreateBuffer(vk->device, &bci, nullptr, &staging) != VK_SUCCESS) {
		return -1;
	}
	VkMemoryRequirements req = {};
	vk->vkGetBufferMemoryRequirements(vk->device, staging, &req);
	VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
	mai.allocationSize = req.size;
	mai.memoryTypeIndex = memory_type(
	    vk, req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
	uint8_t *p = nullptr;
	// Chained with &&, so a failed step skips the later ones, and p is written only when mapping
	// succeeds.
	bool ok = vk->vkAllocateMemory(vk->device, &mai, nullptr, &staging_memory) == VK_SUCCESS &&
	          vk->vkBindBufferMemory(vk->device, staging, staging_memory, 0) == VK_SUCCESS &&
	          vk->vkMapMemory(vk->device, staging_memory, 0, VK_WHOLE_SIZE, 0, (void **)&p) == VK_SUCCESS;
	if (ok) {
		std::memcpy(p, src->bgra.data(), (size_t)bytes);
		// The second picture is all second_rgba, with red and blue swapped into BGRA order like
		// the desktop.
		for (VkDeviceSize i = 0; i < bytes; i += 4) {
			p[bytes + i + 0] = d.second_rgba[2];
			p[bytes + i + 1] = d.second_rgba[1];
			p[bytes + i + 2] = d.second_rgba[0];
			p[bytes + i + 3] = d.second_rgba[3];
		}
		vk->vkUnmapMemory(vk->device, staging_memory);
	}
	// Stops at the first failure; handles created so far stay in src for destroy_vk.
	for (int i = 0; ok && i < 2; i++) {
		VkImageCreateInfo ici = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
		ici.imageType = VK_IMAGE_TYPE_2D;
		ici.format = VK_FORMAT_B8G8R8A8_UNORM;
		ici.extent = {d.width, d.height, 1};
		ici.mipLevels = 1;
		ici.arrayLayers = 1;
		ici.samples = VK_SAMPLE_COUNT_1_BIT;
		ici.tiling = VK_IMAGE_TILING_OPTIMAL;
		ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
		ok = vk->vkCreateImage(vk->device, &ici, nullptr, &src->images[i]) == VK_SUCCESS;
		if (ok) {
			vk->vkGetImageMemoryRequirements(vk->device, src->images[i], &req);
			mai.allocationSize = req.size;
			// A want of 0 accepts the first memory type the image allows.
			mai.memoryTypeIndex = memory_type(vk, req.memoryTypeBits, 0);
			ok = vk->vkAllocateMemory(vk->device, &mai, nullptr, &src->memory[i]) == VK_SUCCESS &&
			     vk->vkBindImageMemory(vk->device, src->images[i], src->memory[i], 0) == VK_SUCCESS;
		}
		if (ok) {
			VkImageViewCreateInfo vci = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
			vci.image = src->images[i];
			vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
			vci.format = VK_FORMAT_B8G8R8A8_UNORM;
			vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
			ok = vk->vkCreateImageView(vk->device, &vci, nullptr, &src->views[i]) == VK_SUCCESS;
		}
	}
	VkCommandPool pool = VK_NULL_HANDLE;
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	VkFence fence = VK_NULL_HANDLE;
	if (ok) {
		VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
		pci.queueFamilyIndex = vk->main_queue->family_index;
		VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
		cai.commandBufferCount = 1;
		cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
		VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
		// The comma expression stores the new pool in cai before the buffer is allocated from it.
		ok = vk->vkCreateCommandPool(vk->device, &pci, nullptr, &pool) == VK_SUCCESS &&
		     (cai.commandPool = pool, vk->vkAllocateCommandBuffers(vk->device, &cai, &cmd)) == VK_SUCCESS &&
		     vk->vkCreateFence(vk->device, &fci, nullptr, &fence) == VK_SUCCESS;
	}
	if (ok) {
		VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
		bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
		vk->vkBeginCommandBuffer(cmd, &bi);
		for (int i = 0; i < 2; i++) {
			VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
			b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
			// UNDEFINED discards any old contents, which is fine because the copy overwrites the
			// whole image.
			b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
			b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
			b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
			b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
			b.image = src->images[i];
			b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
			vk->vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
			                         nullptr, 0, nullptr, 1, &b);
			VkBufferImageCopy copy = {};
			// Image i is read from offset bytes * i; a zero bufferRowLength means tightly packed
			// rows.
			copy.bufferOffset = bytes * i;
			copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
			copy.imageExtent = {d.width, d.height, 1};
			vk->vkCmdCopyBufferToImage(cmd, staging, src->images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
			                           &copy);
			b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
			b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
			b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
			b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
			vk->vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
			                         0, nullptr, 0, nullptr, 1, &b);
		}
		vk->vkEndCommandBuffer(cmd);
		VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
		si.commandBufferCount = 1;
		si.pCommandBuffers = &cmd;
		// Waits at most 10^10 ns (10 s); a timeout returns something other than VK_SUCCESS and
		// counts as failure.
		ok = vk->vkQueueSubmit(vk->main_queue->queue, 1, &si, fence) == VK_SUCCESS &&
		     vk->vkWaitForFences(vk->device, 1, &fence, VK_TRUE, 10ull * 1000 * 1000 * 1000) == VK_SUCCESS;
	}
	// Runs on success and failure alike; destroying the pool also frees cmd.
	if (fence != VK_NULL_HANDLE) {
		vk->vkDestroyFence(vk->device, fence, nullptr);
	}
	if (pool != VK_NULL_HANDLE) {
		vk->vkDestroyCommandPool(vk->device, pool, nullptr);
	}
	// staging is never null here, because a failed vkCreateBuffer returned earlier.
	vk->vkDestroyBuffer(vk->device, staging, nullptr);
	if (staging_memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, staging_memory, nullptr);
	}
	if (!ok) {
		return -1;
	}
	// out is filled only on success.
	out->width = d.width;
	out->height = d.height;
	for (int i = 0; i < 2; i++) {
		out->images[i] = src->images[i];
		out->views[i] = src->views[i];
	}
	out->layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
	return 0;
}

bool
frame_slots(kelvra_bg_source *s, uint64_t slot_values[2], uint64_t *completed)
{
	const kelvra_bg_synthetic_desktop &d = of(s)->desktop;
	// Slot 0's copy always reports 1, slot 1's reports second_value, and completed comes from the
	// configuration.
	slot_values[0] = 1;
	slot_values[1] = d.second_value;
	*completed = d.completed;
	return true;
}

bool
get_preview(kelvra_bg_source *s, kvb_dp_background_preview *out)
{
	synthetic_source *src = of(s);
	// Always 2 x 2; a row pitch of 8 is two texels of 4 bytes.
	out->width = 2;
	out->height = 2;
	out->row_pitch = 8;
	out->pixels = src->preview;
	out->flags = 0;
	// The frame count, truncated to 32 bits.
	out->capture_generation = (uint32_t)src->frames;
	out->canvas_x0 = 0.0f;
	out->canvas_y0 = 0.0f;
	out->canvas_x1 = 1.0f;
	out->canvas_y1 = 1.0f;
	return true;
}

void
destroy(kelvra_bg_source *s)
{
	synthetic_source *src = of(s);
	// Releases the texture, the Vulkan resources and the source, then lowers the live count.
	if (src->texture != nullptr) {
		src->texture->Release();
	}
	destroy_vk(src);
	delete src;
	g_live.fetch_sub(1);
}

uint64_t
adapter_luid(kelvra_bg_source *s)
{
	const synthetic_source *src = of(s);
	// Reports the adapter the factory was asked for, or reported_luid when report_asked_luid is
	// false.
	return src->desktop.report_asked_luid ? src->asked_luid : src->desktop.reported_luid;
}

// Positional, so the order must match the fields of kelvra_bg_source_ops.
const kelvra_bg_source_ops k_ops = {poll,    import_d3d11, open_fence_d3d11, get_preview,
                                    destroy, import_d3d12, import_vk,        frame_slots,
                                    adapter_luid};

} // namespace

void
kelvra_bg_synthetic_configure(const kelvra_bg_synthetic_desktop &desktop)
{
	// Only sources made after this call see the new desktop.
	g_desktop = desktop;
}

int
kelvra_bg_synthetic_live()
{
	return g_live.load();
}

int
kelvra_bg_synthetic_made()
{
	return g_made.load();
}

kelvra_bg_source *
kelvra_bg_synthetic_factory(void *, uint64_t adapter_luid, ID3D11Device *device)
{
	auto *src = new synthetic_source();
	src->base.ops = &k_ops;
	src->desktop = g_desktop;
	src->asked_luid = adapter_luid;
	const kelvra_bg_synthetic_desktop &d = src->desktop;
	// BGRA bytes, as a captured desktop is.
	std::vector<uint8_t> pixels((size_t)d.width * d.height * 4);
	for (uint32_t y = 0; y < d.height; y++) {
		for (uint32_t x = 0; x < d.width; x++) {
			const uint8_t *c = x < d.width / 2 ? d.left_rgba : d.right_rgba;
			uint8_t *p = &pixels[((size_t)y * d.width + x) * 4];
			p[0] = c[2];
			p[1] = c[1];
			p[2] = c[0];
			p[3] = c[3];
		}
	}
	for (int i = 0; i < 4; i++) {
		// Every preview texel is the pixel at (0, 0).
		std::memcpy(&src->preview[i * 4], &pixels[0], 4);
	}
	src->bgra = pixels;
	// Counters are raised only on success; the failure path deletes the source directly and leaves
	// both counts unchanged.
	if (device == nullptr) {
		// A D3D12 or Vulkan processor: the picture is handed over by
		// import_d3d12 or import_vk.
		g_live.fetch_add(1);
		g_made.fetch_add(1);
		return &src->base;
	}
	D3D11_TEXTURE2D_DESC td = {};
	td.Width = d.width;
	td.Height = d.height;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
	td.SampleDesc.Count = 1;
	td.Usage = D3D11_USAGE_DEFAULT;
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	// The row pitch is width * 4 bytes, matching the tightly packed pixels.
	const D3D11_SUBRESOURCE_DATA init = {pixels.data(), d.width * 4, 0};
	if (FAILED(device->CreateTexture2D(&td, &init, &src->texture))) {
		delete src;
		return nullptr;
	}
	g_live.fetch_add(1);
	g_made.fetch_add(1);
	return &src->base;
}
