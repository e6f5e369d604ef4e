// The Vulkan display processor of the tracked display: what the plug-in's
// Vulkan factory hands the in-process Vulkan compositor. It owns one Vulkan
// PQ weaver and the render pass the compositor builds the weaver's target
// framebuffers with, and records into the compositor's command buffer: a
// filtered blit of view 0 for a single view, else the weave. Every Vulkan
// call goes through the compositor's bundle. Its table is the host's
// kvb_display_processor; kelvra_dp_factory_vk (kelvra_dp.h) makes it.
//
// Transparency: when the host presents with per-pixel alpha (client
// present), an alpha gate after the weave makes the output transparent (or
// the host's 2D backdrop) exactly where every view of the atlas is
// transparent. It draws over the woven target through a framebuffer of its
// own per target image, reading a copy of the woven image. The compose under
// the captured desktop lays every view of the atlas over the desktop behind
// the window before the weave, then gates after it. It never waits on the
// capture's fence (the host submits, this processor only records): of the
// two pictures the capture alternates it samples the newest whose copy has
// finished, and skips the compose for a frame where none has.

// The bundle first: it sets up the Win32 parts of the Vulkan headers.
#include "vk_helpers.h"

#include "kelvra_bg_capture.h"
#include "kelvra_bg_capture_vk.h"
#include "kelvra_dp.h"
#include "kelvra_dp_common.h"
#include "kelvra_dp_table.hpp"
#include "kelvra_dp_vk_strips.hpp"
#include "kelvra_pq.h"

#include "vk_pipeline.h"
#include "u_guard.h"
#include "u_logging.h"

#include "kelvra_dp_vk_fullscreen_vert.h"
#include "kelvra_dp_vk_gate_frag.h"
#include "kelvra_dp_vk_compose_frag.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

namespace {

// The host records the next frame while earlier ones may still run on the
// GPU, and a descriptor set must not change under a pending command buffer:
// every frame that composes or gates binds sets of its own, taken round a
// ring longer than the host keeps frames in flight (the weaver library's
// ring has the same length).
constexpr uint32_t kSetRing = 8;

// One pool of combined image samplers, a set per ring slot, and the views
// each set last had written.
struct sampler_ring
{
	VkDescriptorPool pool = VK_NULL_HANDLE;
	VkDescriptorSet sets[kSetRing] = {};
	VkImageView written[kSetRing][4] = {};
};

// An image the processor replaced (a larger gate copy, a compose output of
// another size, a gate framebuffer outgrown or evicted) while frames
// recorded before may still read or write it.
struct retired_image
{
	VkFramebuffer framebuffer = VK_NULL_HANDLE;
	VkImageView view = VK_NULL_HANDLE;
	VkImage image = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
};

struct kelvra_dp_vk
{
	kvb_display_processor table; // first: the table pointer is the object
	kelvrapq *weaver = nullptr;
	vk_bundle *vk = nullptr;
	VkRenderPass render_pass = VK_NULL_HANDLE;
	uint32_t view_count = 2;
	void *hwnd = nullptr;
	VkImageView backdrop_view = VK_NULL_HANDLE;
	uint32_t backdrop_width = 0, backdrop_height = 0;

	// Transparency.
	bool client_present = false;
	VkRenderPass ck_strip_rp = VK_NULL_HANDLE;
	VkFormat ck_target_format = VK_FORMAT_UNDEFINED;
	VkFormat ck_refused_format = VK_FORMAT_UNDEFINED;
	bool ck_built = false;
	// The copy of the woven target the gate reads; it only grows.
	VkImage strip_image = VK_NULL_HANDLE;
	VkImageView strip_view = VK_NULL_HANDLE;
	VkDeviceMemory strip_memory = VK_NULL_HANDLE;
	uint32_t strip_max_width = 0, strip_max_height = 0;
	kelvra_vk_strip_cache strips;
	// The gate pipeline and its sets.
	VkSampler sampler = VK_NULL_HANDLE;
	VkDescriptorSetLayout gate_set_layout = VK_NULL_HANDLE;
	VkPipelineLayout gate_layout = VK_NULL_HANDLE;
	sampler_ring gate_sets;
	VkPipeline gate_pipeline = VK_NULL_HANDLE;
	bool pipelines_ready = false;
	bool pipelines_failed = false;
	// The ring slot of the frame being recorded: the compose's and the
	// gate's sets of that slot.
	uint32_t set_slot = 0;
	// Images replaced while the frame of each slot was recorded: freed when
	// the ring comes round to that slot again, when no frame that used them
	// can still be in flight (the same bound the sets rely on).
	std::vector<retired_image> retired[kSetRing];
	// The background rectangle of the last compose (none runs: the whole
	// monitor).
	float bg_uv_origin[2] = {0.0f, 0.0f};
	float bg_uv_extent[2] = {1.0f, 1.0f};

	// Compose under the captured desktop. The source and its pictures stay
	// until the processor goes once made: frames in flight may sample them.
	kelvra_bg_source *bg = nullptr;
	kelvra_bg_vk_frames bg_frames = {};
	bool compose_active = false;
	bool bg_layout_done = false;
	VkImageView bg_view = VK_NULL_HANDLE; // the picture the last compose sampled
	VkRenderPass ck_fill_rp = VK_NULL_HANDLE;
	VkImage fill_image = VK_NULL_HANDLE;
	VkImageView fill_view = VK_NULL_HANDLE;
	VkDeviceMemory fill_memory = VK_NULL_HANDLE;
	VkFramebuffer fill_fb = VK_NULL_HANDLE;
	uint32_t fill_w = 0, fill_h = 0;
	VkDescriptorSetLayout compose_set_layout = VK_NULL_HANDLE;
	VkPipelineLayout compose_layout = VK_NULL_HANDLE;
	sampler_ring compose_sets;
	VkPipeline compose_pipeline = VK_NULL_HANDLE;
};

// The compose's push constants, in the shader's order.
struct compose_push
{
	float bg_uv_origin[2];
	float bg_uv_extent[2];
	uint32_t tile_count[2];
	uint32_t has_backdrop;
	uint32_t padding;
};
static_assert(sizeof(compose_push) == 32, "compose push constants");

// The backdrop line is logged once per process.
std::atomic<bool> g_vk_backdrop_logged{false};

// The gate's push constants, in the shader's order.
struct gate_push
{
	uint32_t tile_count[2];
	uint32_t has_backdrop;
	uint32_t flatten;
	float strip_uv_scale[2];
	float bg_uv_origin[2];
	float bg_uv_extent[2];
	float canvas_uv_origin[2];
	float canvas_uv_extent[2];
	float canvas_px[2];
};
static_assert(sizeof(gate_push) == 64, "gate push constants");

// The host's set_transparent_background mode for client present.
constexpr uint32_t kVkModeClientPresent = 1;

kelvra_dp_vk *
vk_dp_of(kvb_display_processor *table)
{
	return reinterpret_cast<kelvra_dp_vk *>(table);
}

void
barrier(vk_bundle *vk,
        VkCommandBuffer cmd,
        VkImage image,
        VkImageLayout from,
        VkImageLayout to,
        VkAccessFlags src_access,
        VkAccessFlags dst_access,
        VkPipelineStageFlags src_stage,
        VkPipelineStageFlags dst_stage)
{
	VkImageMemoryBarrier b = {};
	b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
	b.srcAccessMask = src_access;
	b.dstAccessMask = dst_access;
	b.oldLayout = from;
	b.newLayout = to;
	b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
	b.image = image;
	b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	vk->vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

constexpr VkPipelineStageFlags kDrawStages =
    VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;

// View 0 of the atlas, filtered onto the whole target. The target ends in
// present-source layout, as after a weave: the host presents from there.
void
blit_view_zero(kelvra_dp_vk *dp,
               VkCommandBuffer cmd,
               VkImage atlas,
               uint32_t view_w,
               uint32_t view_h,
               VkImage target,
               uint32_t target_w,
               uint32_t target_h)
{
	vk_bundle *vk = dp->vk;
	barrier(vk, cmd, atlas, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
	        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT, kDrawStages, VK_PIPELINE_STAGE_TRANSFER_BIT);
	barrier(vk, cmd, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, kDrawStages,
	        VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkImageBlit region = {};
	region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
	region.srcOffsets[1] = {(int32_t)view_w, (int32_t)view_h, 1};
	region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
	region.dstOffsets[1] = {(int32_t)target_w, (int32_t)target_h, 1};
	vk->vkCmdBlitImage(cmd, atlas, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                   1, &region, VK_FILTER_LINEAR);
	barrier(vk, cmd, atlas, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	        VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, kDrawStages);
	barrier(vk, cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
	        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
}

/*
 *
 * Transparency: the render pass the gate draws with, its copy of the woven
 * image, its pipeline, the pass.
 *
 */

// The gate's render pass, for the target format; built once. A later other
// format is refused (the frame is woven without the gate).
bool
vk_ck_init_pipeline(kelvra_dp_vk *dp, VkFormat target_format)
{
	if (dp->ck_built) {
		if (target_format == dp->ck_target_format) {
			return true;
		}
		// Once per format met, not per frame.
		if (target_format != dp->ck_refused_format) {
			dp->ck_refused_format = target_format;
			U_LOG_W("Kelvra VK DP: ck strip render pass format change %d -> %d not supported (no rebuild)",
			        (int)dp->ck_target_format, (int)target_format);
		}
		return false;
	}
	if (dp->ck_fill_rp == VK_NULL_HANDLE) {
		const vk_color_pass_info fill = {VK_FORMAT_R8G8B8A8_UNORM, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
		                                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
		                                 VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
		const VkResult r = vk_create_color_pass(dp->vk, &fill, &dp->ck_fill_rp);
		if (r != VK_SUCCESS) {
			U_LOG_E("Kelvra VK DP: ck_fill_rp create failed: %d", (int)r);
			return false;
		}
	}
	const vk_color_pass_info strip = {target_format, VK_ATTACHMENT_LOAD_OP_LOAD,
	                                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR};
	const VkResult r = vk_create_color_pass(dp->vk, &strip, &dp->ck_strip_rp);
	if (r != VK_SUCCESS) {
		U_LOG_E("Kelvra VK DP: ck_strip_rp create failed: %d", (int)r);
		return false;
	}
	dp->ck_target_format = target_format;
	dp->ck_built = true;
	U_LOG_W("Kelvra VK DP: transparency render passes initialized (target_fmt=%d)", (int)target_format);
	return true;
}

void
free_image(vk_bundle *vk, const retired_image &i)
{
	if (i.framebuffer != VK_NULL_HANDLE) {
		vk->vkDestroyFramebuffer(vk->device, i.framebuffer, nullptr);
	}
	if (i.view != VK_NULL_HANDLE) {
		vk->vkDestroyImageView(vk->device, i.view, nullptr);
	}
	if (i.image != VK_NULL_HANDLE) {
		vk->vkDestroyImage(vk->device, i.image, nullptr);
	}
	if (i.memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, i.memory, nullptr);
	}
}

// Frees what was retired while the ring slot's frame was recorded.
void
free_retired(kelvra_dp_vk *dp, uint32_t slot)
{
	for (const retired_image &i : dp->retired[slot]) {
		free_image(dp->vk, i);
	}
	dp->retired[slot].clear();
}

// The image goes now (nothing recorded uses it) or when the frames that may
// use it are done.
enum class image_end
{
	now,
	after_frames,
};

void
end_image(kelvra_dp_vk *dp, const retired_image &i, image_end when)
{
	if (i.image == VK_NULL_HANDLE && i.view == VK_NULL_HANDLE && i.memory == VK_NULL_HANDLE &&
	    i.framebuffer == VK_NULL_HANDLE) {
		return;
	}
	if (when == image_end::now) {
		free_image(dp->vk, i);
	} else {
		dp->retired[dp->set_slot].push_back(i);
	}
}

void
destroy_strip_source(kelvra_dp_vk *dp, image_end when)
{
	end_image(dp, {VK_NULL_HANDLE, dp->strip_view, dp->strip_image, dp->strip_memory}, when);
	dp->strip_view = VK_NULL_HANDLE;
	dp->strip_image = VK_NULL_HANDLE;
	dp->strip_memory = VK_NULL_HANDLE;
	dp->strip_max_width = 0;
	dp->strip_max_height = 0;
}

// A device-local image of w x h in format with its memory bound: the image's
// creation result, or the memory's.
VkResult
create_bound_image(vk_bundle *vk,
                   uint32_t w,
                   uint32_t h,
                   VkFormat format,
                   VkImageUsageFlags usage,
                   VkImage *out_image,
                   VkDeviceMemory *out_memory)
{
	VkImageCreateInfo image_info = {};
	image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
	image_info.imageType = VK_IMAGE_TYPE_2D;
	image_info.format = format;
	image_info.extent = {w, h, 1};
	image_info.mipLevels = 1;
	image_info.arrayLayers = 1;
	image_info.samples = VK_SAMPLE_COUNT_1_BIT;
	image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
	image_info.usage = usage;
	image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
	image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
	VkResult r = vk->vkCreateImage(vk->device, &image_info, nullptr, out_image);
	if (r == VK_SUCCESS) {
		VkMemoryRequirements req = {};
		vk->vkGetImageMemoryRequirements(vk->device, *out_image, &req);
		VkPhysicalDeviceMemoryProperties props = {};
		vk->vkGetPhysicalDeviceMemoryProperties(vk->physical_device, &props);
		uint32_t type = UINT32_MAX;
		for (uint32_t i = 0; i < props.memoryTypeCount && type == UINT32_MAX; i++) {
			if ((req.memoryTypeBits & (1u << i)) != 0 &&
			    (props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0) {
				type = i;
			}
		}
		VkMemoryAllocateInfo alloc = {};
		alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
		alloc.allocationSize = req.size;
		alloc.memoryTypeIndex = type;
		r = type == UINT32_MAX ? VK_ERROR_OUT_OF_DEVICE_MEMORY
		                       : vk->vkAllocateMemory(vk->device, &alloc, nullptr, out_memory);
		if (r == VK_SUCCESS) {
			r = vk->vkBindImageMemory(vk->device, *out_image, *out_memory, 0);
		}
	}
	return r;
}

VkResult
create_view(vk_bundle *vk, VkImage image, VkFormat format, VkImageView *out)
{
	VkImageViewCreateInfo view_info = {};
	view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
	view_info.image = image;
	view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
	view_info.format = format;
	view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	return vk->vkCreateImageView(vk->device, &view_info, nullptr, out);
}

// The copy of the woven target, at least w x h; it only grows.
bool
vk_ck_ensure_strip_source(kelvra_dp_vk *dp, uint32_t w, uint32_t h)
{
	if (dp->strip_image != VK_NULL_HANDLE && dp->strip_max_width >= w && dp->strip_max_height >= h) {
		return true;
	}
	const uint32_t nw = dp->strip_max_width > w ? dp->strip_max_width : w;
	const uint32_t nh = dp->strip_max_height > h ? dp->strip_max_height : h;
	// Frames recorded before may still copy into the old one and read it.
	destroy_strip_source(dp, image_end::after_frames);
	vk_bundle *vk = dp->vk;
	VkResult r = create_bound_image(vk, nw, nh, dp->ck_target_format,
	                                VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, &dp->strip_image,
	                                &dp->strip_memory);
	if (r != VK_SUCCESS) {
		U_LOG_E("Kelvra VK DP: ck_strip_image create failed: %d", (int)r);
		destroy_strip_source(dp, image_end::now);
		return false;
	}
	r = create_view(vk, dp->strip_image, dp->ck_target_format, &dp->strip_view);
	if (r != VK_SUCCESS) {
		U_LOG_E("Kelvra VK DP: ck_strip_view create failed: %d", (int)r);
		destroy_strip_source(dp, image_end::now);
		return false;
	}
	dp->strip_max_width = nw;
	dp->strip_max_height = nh;
	return true;
}

void
destroy_sampler_ring(vk_bundle *vk, sampler_ring *ring)
{
	if (ring->pool != VK_NULL_HANDLE) {
		vk->vkDestroyDescriptorPool(vk->device, ring->pool, nullptr);
	}
	*ring = sampler_ring{};
}

void
destroy_pipelines(kelvra_dp_vk *dp)
{
	vk_bundle *vk = dp->vk;
	if (dp->compose_pipeline != VK_NULL_HANDLE) {
		vk->vkDestroyPipeline(vk->device, dp->compose_pipeline, nullptr);
	}
	destroy_sampler_ring(vk, &dp->compose_sets);
	if (dp->compose_layout != VK_NULL_HANDLE) {
		vk->vkDestroyPipelineLayout(vk->device, dp->compose_layout, nullptr);
	}
	if (dp->compose_set_layout != VK_NULL_HANDLE) {
		vk->vkDestroyDescriptorSetLayout(vk->device, dp->compose_set_layout, nullptr);
	}
	dp->compose_pipeline = VK_NULL_HANDLE;
	dp->compose_layout = VK_NULL_HANDLE;
	dp->compose_set_layout = VK_NULL_HANDLE;
	if (dp->gate_pipeline != VK_NULL_HANDLE) {
		vk->vkDestroyPipeline(vk->device, dp->gate_pipeline, nullptr);
	}
	destroy_sampler_ring(vk, &dp->gate_sets);
	if (dp->gate_layout != VK_NULL_HANDLE) {
		vk->vkDestroyPipelineLayout(vk->device, dp->gate_layout, nullptr);
	}
	if (dp->gate_set_layout != VK_NULL_HANDLE) {
		vk->vkDestroyDescriptorSetLayout(vk->device, dp->gate_set_layout, nullptr);
	}
	if (dp->sampler != VK_NULL_HANDLE) {
		vk->vkDestroySampler(vk->device, dp->sampler, nullptr);
	}
	dp->gate_pipeline = VK_NULL_HANDLE;
	dp->gate_layout = VK_NULL_HANDLE;
	dp->gate_set_layout = VK_NULL_HANDLE;
	dp->sampler = VK_NULL_HANDLE;
	dp->pipelines_ready = false;
}

// The ring's pool of n combined image samplers per set and its sets.
VkResult
create_sampler_ring(vk_bundle *vk, uint32_t n, VkDescriptorSetLayout layout, sampler_ring *ring)
{
	const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, n * kSetRing};
	VkDescriptorPoolCreateInfo pool_info = {};
	pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
	pool_info.maxSets = kSetRing;
	pool_info.poolSizeCount = 1;
	pool_info.pPoolSizes = &pool_size;
	VkResult r = vk->vkCreateDescriptorPool(vk->device, &pool_info, nullptr, &ring->pool);
	if (r != VK_SUCCESS) {
		return r;
	}
	VkDescriptorSetLayout layouts[kSetRing];
	for (VkDescriptorSetLayout &l : layouts) {
		l = layout;
	}
	VkDescriptorSetAllocateInfo set_info = {};
	set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
	set_info.descriptorPool = ring->pool;
	set_info.descriptorSetCount = kSetRing;
	set_info.pSetLayouts = layouts;
	return vk->vkAllocateDescriptorSets(vk->device, &set_info, ring->sets);
}

// The compose's set and pipeline over the fill render pass (needs the
// gate's sampler and the fill pass).
bool
vk_compose_init_pipeline(kelvra_dp_vk *dp, VkShaderModule vert, const std::function<bool(const char *, VkResult)> &fail)
{
	vk_bundle *vk = dp->vk;
	if (dp->ck_fill_rp == VK_NULL_HANDLE) {
		U_LOG_E("Kelvra VK DP: compose_init_pipeline before ck_fill_rp exists");
		return fail("compose render pass", VK_ERROR_INITIALIZATION_FAILED);
	}
	VkResult r = vk_create_fragment_sampler_set_layout(vk, 3, &dp->compose_set_layout);
	if (r != VK_SUCCESS) {
		return fail("compose desc layout", r);
	}
	r = vk_create_fragment_pipeline_layout(vk, dp->compose_set_layout, sizeof(compose_push), &dp->compose_layout);
	if (r != VK_SUCCESS) {
		return fail("compose pipeline layout", r);
	}
	r = create_sampler_ring(vk, 3, dp->compose_set_layout, &dp->compose_sets);
	if (r != VK_SUCCESS) {
		return fail(dp->compose_sets.pool == VK_NULL_HANDLE ? "compose desc pool" : "compose desc set alloc", r);
	}
	VkShaderModule frag = VK_NULL_HANDLE;
	r = vk_create_shader_module(vk, kelvra_dp_vk_compose_frag, sizeof(kelvra_dp_vk_compose_frag), &frag);
	if (r != VK_SUCCESS) {
		return fail("compose fs create", r);
	}
	VkPipelineColorBlendAttachmentState blend = {};
	blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
	                       VK_COLOR_COMPONENT_A_BIT;
	const vk_fullscreen_pipeline_info info = {vert, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, &blend, dp->compose_layout,
	                                          dp->ck_fill_rp};
	r = vk_create_fullscreen_pipelines(vk, &info, &frag, 1, &dp->compose_pipeline);
	vk->vkDestroyShaderModule(vk->device, frag, nullptr);
	if (r != VK_SUCCESS) {
		return fail("compose pipeline create", r);
	}
	return true;
}

// The sampler, the compose's and the gate's sets and pipelines over their
// render passes; built once (a failure is not retried every frame).
bool
gate_init_pipeline(kelvra_dp_vk *dp)
{
	if (dp->pipelines_ready) {
		return true;
	}
	if (dp->pipelines_failed) {
		return false;
	}
	vk_bundle *vk = dp->vk;
	auto fail = [&](const char *what, VkResult r) {
		U_LOG_E("Kelvra VK DP: %s failed: %d", what, (int)r);
		destroy_pipelines(dp);
		dp->pipelines_failed = true;
		return false;
	};
	VkResult r = vk_create_clamp_sampler(vk, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, 1.0f, &dp->sampler);
	if (r != VK_SUCCESS) {
		return fail("compose sampler", r);
	}
	r = vk_create_fragment_sampler_set_layout(vk, 4, &dp->gate_set_layout);
	if (r != VK_SUCCESS) {
		return fail("alpha-gate desc layout", r);
	}
	r = vk_create_fragment_pipeline_layout(vk, dp->gate_set_layout, sizeof(gate_push), &dp->gate_layout);
	if (r != VK_SUCCESS) {
		return fail("alpha-gate pipeline layout", r);
	}
	r = create_sampler_ring(vk, 4, dp->gate_set_layout, &dp->gate_sets);
	if (r != VK_SUCCESS) {
		return fail(dp->gate_sets.pool == VK_NULL_HANDLE ? "alpha-gate desc pool" : "alpha-gate desc set alloc", r);
	}
	VkShaderModule vert = VK_NULL_HANDLE, frag = VK_NULL_HANDLE;
	r = vk_create_shader_module(vk, kelvra_dp_vk_fullscreen_vert, sizeof(kelvra_dp_vk_fullscreen_vert), &vert);
	if (r != VK_SUCCESS) {
		return fail("alpha-gate vs create", r);
	}
	if (!vk_compose_init_pipeline(dp, vert, fail)) {
		vk->vkDestroyShaderModule(vk->device, vert, nullptr);
		return false;
	}
	r = vk_create_shader_module(vk, kelvra_dp_vk_gate_frag, sizeof(kelvra_dp_vk_gate_frag), &frag);
	if (r != VK_SUCCESS) {
		vk->vkDestroyShaderModule(vk->device, vert, nullptr);
		return fail("alpha-gate fs create", r);
	}
	VkPipelineColorBlendAttachmentState blend = {};
	blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
	                       VK_COLOR_COMPONENT_A_BIT;
	const vk_fullscreen_pipeline_info info = {vert, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, &blend, dp->gate_layout,
	                                          dp->ck_strip_rp};
	r = vk_create_fullscreen_pipelines(vk, &info, &frag, 1, &dp->gate_pipeline);
	vk->vkDestroyShaderModule(vk->device, frag, nullptr);
	vk->vkDestroyShaderModule(vk->device, vert, nullptr);
	if (r != VK_SUCCESS) {
		return fail("alpha-gate pipeline create", r);
	}
	dp->pipelines_ready = true;
	U_LOG_W("Kelvra VK DP: compose-under-bg + alpha-gate pipelines ready");
	return true;
}


// The set of the frame being recorded, with views written into it unless it
// already holds them; a set of a frame still in flight is never touched.
VkDescriptorSet
write_sampler_set(kelvra_dp_vk *dp, sampler_ring *ring, const VkImageView *views, uint32_t n)
{
	const VkDescriptorSet set = ring->sets[dp->set_slot];
	VkImageView *written = ring->written[dp->set_slot];
	bool same = true;
	for (uint32_t i = 0; i < n; i++) {
		same = same && written[i] == views[i];
	}
	if (same) {
		return set;
	}
	VkDescriptorImageInfo images[4];
	VkWriteDescriptorSet writes[4];
	for (uint32_t i = 0; i < n; i++) {
		images[i] = {dp->sampler, views[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
		writes[i] = {};
		writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
		writes[i].dstSet = set;
		writes[i].dstBinding = i;
		writes[i].descriptorCount = 1;
		writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
		writes[i].pImageInfo = &images[i];
		written[i] = views[i];
	}
	dp->vk->vkUpdateDescriptorSets(dp->vk->device, n, writes, 0, nullptr);
	return set;
}

void
destroy_fill_target(kelvra_dp_vk *dp, image_end when)
{
	end_image(dp, {dp->fill_fb, dp->fill_view, dp->fill_image, dp->fill_memory}, when);
	dp->fill_fb = VK_NULL_HANDLE;
	dp->fill_view = VK_NULL_HANDLE;
	dp->fill_image = VK_NULL_HANDLE;
	dp->fill_memory = VK_NULL_HANDLE;
	dp->fill_w = 0;
	dp->fill_h = 0;
}

// The compose's output, of the atlas's content size.
bool
vk_ck_ensure_fill_target(kelvra_dp_vk *dp, uint32_t w, uint32_t h)
{
	if (dp->fill_fb != VK_NULL_HANDLE && dp->fill_w == w && dp->fill_h == h) {
		return true;
	}
	// Frames recorded before may still draw into the old one and read it.
	destroy_fill_target(dp, image_end::after_frames);
	vk_bundle *vk = dp->vk;
	VkResult r = create_bound_image(vk, w, h, VK_FORMAT_R8G8B8A8_UNORM,
	                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
	                                &dp->fill_image, &dp->fill_memory);
	if (r != VK_SUCCESS) {
		U_LOG_E("Kelvra VK DP: ck_fill_image create failed: %d", (int)r);
		destroy_fill_target(dp, image_end::now);
		return false;
	}
	r = create_view(vk, dp->fill_image, VK_FORMAT_R8G8B8A8_UNORM, &dp->fill_view);
	if (r != VK_SUCCESS) {
		U_LOG_E("Kelvra VK DP: ck_fill_view create failed: %d", (int)r);
		destroy_fill_target(dp, image_end::now);
		return false;
	}
	VkFramebufferCreateInfo fb = {};
	fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
	fb.renderPass = dp->ck_fill_rp;
	fb.attachmentCount = 1;
	fb.pAttachments = &dp->fill_view;
	fb.width = w;
	fb.height = h;
	fb.layers = 1;
	r = vk->vkCreateFramebuffer(vk->device, &fb, nullptr, &dp->fill_fb);
	if (r != VK_SUCCESS) {
		U_LOG_E("Kelvra VK DP: ck_fill_fb create failed: %d", (int)r);
		destroy_fill_target(dp, image_end::now);
		return false;
	}
	dp->fill_w = w;
	dp->fill_h = h;
	return true;
}

// Before the weave: the atlas laid over the desktop behind the window into
// the fill target, whose view is returned; null when there is nothing to
// compose this frame (the caller weaves the plain atlas). The picture
// sampled is the newest whose copy has finished, never one being written.
VkImageView
vk_compose_run_pre_weave(kelvra_dp_vk *dp,
                      VkCommandBuffer cmd,
                      VkImageView atlas_view,
                      uint32_t content_w,
                      uint32_t content_h,
                      uint32_t cols,
                      uint32_t rows)
{
	vk_bundle *vk = dp->vk;
	if (!vk_ck_ensure_fill_target(dp, content_w, content_h)) {
		return VK_NULL_HANDLE;
	}
	float origin[2] = {}, extent[2] = {};
	uint64_t fence_value = 0;
	if (!kelvra_bg_source_poll(dp->bg, origin, extent, &fence_value)) {
		return VK_NULL_HANDLE;
	}
	uint64_t slot_values[2] = {0, 0};
	uint64_t completed = 0;
	if (!kelvra_bg_source_frame_slots(dp->bg, slot_values, &completed)) {
		return VK_NULL_HANDLE;
	}
	const int32_t slot = kelvra_bg_newest_finished_slot(slot_values, completed);
	if (slot < 0) {
		return VK_NULL_HANDLE;
	}
	if (!dp->bg_layout_done) {
		for (VkImage image : dp->bg_frames.images) {
			barrier(vk, cmd, image, dp->bg_frames.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0,
			        VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
			        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
		}
		dp->bg_layout_done = true;
	}
	dp->bg_view = dp->bg_frames.views[slot];
	const bool has_backdrop = dp->backdrop_view != VK_NULL_HANDLE;
	const VkImageView views[3] = {atlas_view, dp->bg_view, has_backdrop ? dp->backdrop_view : dp->bg_view};
	const VkDescriptorSet set = write_sampler_set(dp, &dp->compose_sets, views, 3);
	if (has_backdrop && !g_vk_backdrop_logged.exchange(true)) {
		U_LOG_W("Kelvra VK DP #491 part3: compositing 2D-under backdrop %ux%u over desktop", dp->backdrop_width,
		        dp->backdrop_height);
	}

	barrier(vk, cmd, dp->fill_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
	        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	const VkRect2D area = {{0, 0}, {content_w, content_h}};
	VkRenderPassBeginInfo begin = {};
	begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
	begin.renderPass = dp->ck_fill_rp;
	begin.framebuffer = dp->fill_fb;
	begin.renderArea = area;
	vk->vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
	vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dp->compose_pipeline);
	vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dp->compose_layout, 0, 1, &set, 0,
	                            nullptr);
	compose_push push = {};
	push.bg_uv_origin[0] = origin[0];
	push.bg_uv_origin[1] = origin[1];
	push.bg_uv_extent[0] = extent[0];
	push.bg_uv_extent[1] = extent[1];
	push.tile_count[0] = cols;
	push.tile_count[1] = rows;
	push.has_backdrop = has_backdrop ? 1u : 0u;
	vk->vkCmdPushConstants(cmd, dp->compose_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
	dp->bg_uv_origin[0] = origin[0];
	dp->bg_uv_origin[1] = origin[1];
	dp->bg_uv_extent[0] = extent[0];
	dp->bg_uv_extent[1] = extent[1];
	const VkViewport viewport = {0.0f, 0.0f, (float)content_w, (float)content_h, 0.0f, 1.0f};
	vk->vkCmdSetViewport(cmd, 0, 1, &viewport);
	vk->vkCmdSetScissor(cmd, 0, 1, &area);
	vk->vkCmdDraw(cmd, 3, 1, 0, 0);
	vk->vkCmdEndRenderPass(cmd);
	barrier(vk, cmd, dp->fill_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
	        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	return dp->fill_view;
}

// After the weave (the target in present-source layout): copies the woven
// target, then draws the gate over the canvas of the target through the
// target's own framebuffer. The target ends in present-source layout.
void
alpha_gate(kelvra_dp_vk *dp,
           VkCommandBuffer cmd,
           VkImage target,
           VkImageView atlas_view,
           uint32_t target_w,
           uint32_t target_h,
           uint32_t cols,
           uint32_t rows,
           int32_t canvas_x,
           int32_t canvas_y,
           uint32_t canvas_w,
           uint32_t canvas_h)
{
	vk_bundle *vk = dp->vk;
	if (!vk_ck_ensure_strip_source(dp, target_w, target_h)) {
		return;
	}
	kelvra_vk_strip_entry replaced;
	const VkFramebuffer fb = kelvra_vk_strip_get(&dp->strips, vk, dp->ck_strip_rp, dp->ck_target_format, target,
	                                             target_w, target_h, &replaced);
	// Frames recorded before may still draw through it.
	end_image(dp, {replaced.framebuffer, replaced.view, VK_NULL_HANDLE, VK_NULL_HANDLE}, image_end::after_frames);
	if (fb == VK_NULL_HANDLE) {
		return;
	}
	const VkImageView desktop = dp->compose_active ? dp->bg_view : VK_NULL_HANDLE;
	const VkImageView views[4] = {dp->strip_view, atlas_view,
	                              dp->backdrop_view != VK_NULL_HANDLE ? dp->backdrop_view : dp->strip_view,
	                              desktop != VK_NULL_HANDLE ? desktop : dp->strip_view};
	const VkDescriptorSet set = write_sampler_set(dp, &dp->gate_sets, views, 4);

	barrier(vk, cmd, target, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
	        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, kDrawStages,
	        VK_PIPELINE_STAGE_TRANSFER_BIT);
	barrier(vk, cmd, dp->strip_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, kDrawStages, VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkImageCopy copy = {};
	copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
	copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
	copy.extent = {target_w, target_h, 1};
	vk->vkCmdCopyImage(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dp->strip_image,
	                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
	barrier(vk, cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	        VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	barrier(vk, cmd, dp->strip_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);

	const bool has_canvas = canvas_w != 0 && canvas_h != 0 && target_w != 0 && target_h != 0;
	gate_push push = {};
	push.tile_count[0] = cols;
	push.tile_count[1] = rows;
	push.has_backdrop = dp->backdrop_view != VK_NULL_HANDLE ? 1u : 0u;
	push.flatten = kelvra_dp_present_opaque() && desktop != VK_NULL_HANDLE ? 1u : 0u;
	push.strip_uv_scale[0] = dp->strip_max_width != 0 ? (float)target_w / (float)dp->strip_max_width : 1.0f;
	push.strip_uv_scale[1] = dp->strip_max_height != 0 ? (float)target_h / (float)dp->strip_max_height : 1.0f;
	push.bg_uv_origin[0] = dp->bg_uv_origin[0];
	push.bg_uv_origin[1] = dp->bg_uv_origin[1];
	push.bg_uv_extent[0] = dp->bg_uv_extent[0];
	push.bg_uv_extent[1] = dp->bg_uv_extent[1];
	VkRect2D area = {{0, 0}, {target_w, target_h}};
	if (has_canvas) {
		push.canvas_uv_origin[0] = (float)canvas_x / (float)target_w;
		push.canvas_uv_origin[1] = (float)canvas_y / (float)target_h;
		push.canvas_uv_extent[0] = (float)canvas_w / (float)target_w;
		push.canvas_uv_extent[1] = (float)canvas_h / (float)target_h;
		area = {{canvas_x, canvas_y}, {canvas_w, canvas_h}};
	} else {
		push.canvas_uv_extent[0] = 1.0f;
		push.canvas_uv_extent[1] = 1.0f;
	}
	push.canvas_px[0] = (float)area.extent.width;
	push.canvas_px[1] = (float)area.extent.height;

	VkRenderPassBeginInfo begin = {};
	begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
	begin.renderPass = dp->ck_strip_rp;
	begin.framebuffer = fb;
	begin.renderArea = {{0, 0}, {target_w, target_h}};
	vk->vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
	vk->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dp->gate_pipeline);
	vk->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, dp->gate_layout, 0, 1, &set, 0,
	                            nullptr);
	vk->vkCmdPushConstants(cmd, dp->gate_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
	const VkViewport viewport = {(float)area.offset.x,      (float)area.offset.y, (float)area.extent.width,
	                             (float)area.extent.height, 0.0f,                 1.0f};
	vk->vkCmdSetViewport(cmd, 0, 1, &viewport);
	vk->vkCmdSetScissor(cmd, 0, 1, &area);
	vk->vkCmdDraw(cmd, 3, 1, 0, 0);
	vk->vkCmdEndRenderPass(cmd);
}

void
destroy_transparency(kelvra_dp_vk *dp)
{
	destroy_pipelines(dp);
	kelvra_vk_strip_clear(&dp->strips, dp->vk);
	destroy_strip_source(dp, image_end::now);
	destroy_fill_target(dp, image_end::now);
	for (uint32_t slot = 0; slot < kSetRing; slot++) {
		free_retired(dp, slot);
	}
	if (dp->ck_strip_rp != VK_NULL_HANDLE) {
		dp->vk->vkDestroyRenderPass(dp->vk->device, dp->ck_strip_rp, nullptr);
		dp->ck_strip_rp = VK_NULL_HANDLE;
	}
	if (dp->ck_fill_rp != VK_NULL_HANDLE) {
		dp->vk->vkDestroyRenderPass(dp->vk->device, dp->ck_fill_rp, nullptr);
		dp->ck_fill_rp = VK_NULL_HANDLE;
	}
	dp->compose_active = false;
	dp->bg_view = VK_NULL_HANDLE;
	kelvra_bg_source_destroy(&dp->bg);
	dp->ck_built = false;
}

void
vk_process_atlas_impl(kelvra_dp_vk *dp,
                   VkCommandBuffer cmd,
                   VkImage atlas_image,
                   VkImageView atlas_view,
                   uint32_t view_w,
                   uint32_t view_h,
                   uint32_t cols,
                   uint32_t rows,
                   VkFormat view_format,
                   VkFramebuffer framebuffer,
                   VkImage target_image,
                   uint32_t target_w,
                   uint32_t target_h,
                   VkFormat target_format,
                   int32_t canvas_x,
                   int32_t canvas_y,
                   uint32_t canvas_w,
                   uint32_t canvas_h)
{
	if (cols * rows <= 1 && target_image != VK_NULL_HANDLE) {
		dp->view_count = 1;
		if (cmd != VK_NULL_HANDLE && atlas_image != VK_NULL_HANDLE) {
			blit_view_zero(dp, cmd, atlas_image, view_w, view_h, target_image, target_w, target_h);
		}
		return;
	}
	dp->view_count = cols * rows > 0 ? cols * rows : 1;
	// The compose and the gate need the target and their own render passes
	// and pipelines for the target format; without them the frame is woven
	// plain.
	const bool compose = dp->compose_active && dp->bg != nullptr;
	const bool gate = (dp->client_present || compose) && target_image != VK_NULL_HANDLE && cmd != VK_NULL_HANDLE &&
	                  atlas_view != VK_NULL_HANDLE && cols * rows > 0 &&
	                  vk_ck_init_pipeline(dp, target_format == VK_FORMAT_UNDEFINED ? VK_FORMAT_B8G8R8A8_UNORM
	                                                                            : target_format) &&
	                  gate_init_pipeline(dp);
	VkImageView weave_view = atlas_view;
	VkFormat weave_format = view_format;
	if (gate) {
		dp->set_slot = (dp->set_slot + 1) % kSetRing;
		free_retired(dp, dp->set_slot);
	}
	if (gate && compose) {
		const VkImageView composed =
		    vk_compose_run_pre_weave(dp, cmd, atlas_view, cols * view_w, rows * view_h, cols, rows);
		if (composed != VK_NULL_HANDLE) {
			weave_view = composed;
			weave_format = VK_FORMAT_R8G8B8A8_UNORM;
		}
	}
	const kelvrapq_rect rect = {0, 0, target_w, target_h};
	kelvrapq_weave(dp->weaver, cmd, weave_view, VK_NULL_HANDLE, rect, view_w, view_h, (uint32_t)weave_format,
	               framebuffer, target_w, target_h, (uint32_t)target_format);
	if (target_image != VK_NULL_HANDLE && cmd != VK_NULL_HANDLE) {
		barrier(dp->vk, cmd, target_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
		        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
		        VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	}
	if (gate) {
		alpha_gate(dp, cmd, target_image, atlas_view, target_w, target_h, cols, rows, canvas_x, canvas_y, canvas_w,
		           canvas_h);
	}
}

void
vk_destroy_impl(kelvra_dp_vk *dp)
{
	destroy_transparency(dp);
	if (dp->render_pass != VK_NULL_HANDLE) {
		dp->vk->vkDestroyRenderPass(dp->vk->device, dp->render_pass, nullptr);
	}
	kelvrapq_destroy(dp->weaver);
	delete dp;
}

/*
 *
 * The table's entries: nothing throws across them.
 *
 */

void
vk_dp_process_atlas(kvb_display_processor *t,
                 VkCommandBuffer cmd,
                 VkImage atlas_image,
                 VkImageView atlas_view,
                 uint32_t view_w,
                 uint32_t view_h,
                 uint32_t cols,
                 uint32_t rows,
                 VkFormat view_format,
                 VkFramebuffer framebuffer,
                 VkImage target_image,
                 uint32_t target_w,
                 uint32_t target_h,
                 VkFormat target_format,
                 int32_t canvas_x,
                 int32_t canvas_y,
                 uint32_t canvas_w,
                 uint32_t canvas_h)
{
	u_guard_call_void("kelvra_dp_vk_process_atlas", [&] {
		vk_process_atlas_impl(vk_dp_of(t), cmd, atlas_image, atlas_view, view_w, view_h, cols, rows, view_format,
		                   framebuffer, target_image, target_w, target_h, target_format, canvas_x, canvas_y,
		                   canvas_w, canvas_h);
	});
}

bool
dp_get_predicted_eye_positions(kvb_display_processor *t, kvb_eye_positions *out)
{
	return u_guard_call("kelvra_dp_vk_get_predicted_eye_positions", false, [&] {
		kelvra_dp_vk *dp = vk_dp_of(t);
		if (!kelvrapq_get_predicted_eye_positions(dp->weaver, out)) {
			return false;
		}
		if (dp->view_count == 1 && out->count > 1) {
			const float l[3] = {out->eyes[0].x, out->eyes[0].y, out->eyes[0].z};
			const float r[3] = {out->eyes[1].x, out->eyes[1].y, out->eyes[1].z};
			const int64_t stamp = out->timestamp_ns;
			kelvra_dp_fill_eyes(l, r, 1, out);
			out->timestamp_ns = stamp;
		}
		return true;
	});
}

bool
dp_get_window_metrics(kvb_display_processor *t, kvb_dp_window_metrics *out)
{
	return u_guard_call("kelvra_dp_vk_get_window_metrics", false,
	                    [&] { return kelvrapq_get_window_metrics(vk_dp_of(t)->weaver, out); });
}

bool
dp_request_display_mode(kvb_display_processor *t, bool enable_3d)
{
	return u_guard_call("kelvra_dp_vk_request_display_mode", false,
	                    [&] { return kelvrapq_request_display_mode(vk_dp_of(t)->weaver, enable_3d); });
}

bool
dp_get_display_mode(kvb_display_processor *t, bool *out_is_3d)
{
	return u_guard_call("kelvra_dp_vk_get_display_mode", false, [&] {
		uint8_t is_3d = 0;
		if (out_is_3d == nullptr || !kelvrapq_get_lens_state(vk_dp_of(t)->weaver, &is_3d, 0, 0)) {
			return false;
		}
		*out_is_3d = is_3d != 0;
		return true;
	});
}

VkRenderPass
dp_get_render_pass(kvb_display_processor *t)
{
	return vk_dp_of(t)->render_pass;
}

bool
dp_get_display_dimensions(kvb_display_processor *t, float *out_w, float *out_h)
{
	return u_guard_call("kelvra_dp_vk_get_display_dimensions", false,
	                    [&] { return kelvrapq_get_display_dimensions(vk_dp_of(t)->weaver, out_w, out_h); });
}

bool
dp_get_display_pixel_info(kvb_display_processor *t, uint32_t *out_w, uint32_t *out_h, int32_t *out_x, int32_t *out_y)
{
	return u_guard_call("kelvra_dp_vk_get_display_pixel_info", false, [&] {
		return out_w != nullptr && out_h != nullptr && out_x != nullptr && out_y != nullptr &&
		       kelvrapq_get_display_pixels(vk_dp_of(t)->weaver, out_w, out_h, out_x, out_y);
	});
}

// The weave is recorded into the host's command buffer: the host submits.
bool
dp_self_submits(kvb_display_processor *)
{
	return false;
}

void
dp_destroy(kvb_display_processor *t)
{
	u_guard_call_void("kelvra_dp_vk_destroy", [&] { vk_destroy_impl(vk_dp_of(t)); });
}

void
vk_dp_set_background_2d(kvb_display_processor *t, VkImageView view, uint32_t w, uint32_t h)
{
	kelvra_dp_vk *dp = vk_dp_of(t);
	dp->backdrop_view = view;
	dp->backdrop_width = w;
	dp->backdrop_height = h;
}

void
dp_notify_target_recreated(kvb_display_processor *t, uint32_t generation)
{
	u_guard_call_void("kelvra_dp_notify_target_recreated", [&] {
		kelvra_dp_vk *dp = vk_dp_of(t);
		kelvra_vk_strip_notify_generation(&dp->strips, dp->vk, generation);
	});
}

// The device's adapter LUID (high part in the upper 32 bits), 0 when the
// device does not tell.
uint64_t
device_luid(vk_bundle *vk)
{
	if (vk->vkGetPhysicalDeviceProperties2KHR == nullptr) {
		return 0;
	}
	VkPhysicalDeviceIDProperties id = {};
	id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
	VkPhysicalDeviceProperties2 props = {};
	props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
	props.pNext = &id;
	vk->vkGetPhysicalDeviceProperties2KHR(vk->physical_device, &props);
	if (!id.deviceLUIDValid) {
		return 0;
	}
	uint32_t low = 0, high = 0;
	memcpy(&low, &id.deviceLUID[0], 4);
	memcpy(&high, &id.deviceLUID[4], 4);
	return ((uint64_t)high << 32) | low;
}

// Mode 1 is client present: the gate alone (a running compose stops).
// Another enabling mode composes under the captured desktop, made on this
// device's adapter and opened on this device; without it, or with a capture
// that landed on another adapter, the processor stays opaque. Disabling leaves a running compose on.
void
vk_dp_set_transparent_background(kvb_display_processor *t, bool enable, uint32_t mode)
{
	u_guard_call_void("kelvra_dp_vk_set_transparent_background", [&] {
		kelvra_dp_vk *dp = vk_dp_of(t);
		if (enable && mode == kVkModeClientPresent) {
			dp->client_present = true;
			dp->compose_active = false;
			U_LOG_W("Kelvra VK DP: transparency = client-present (alpha-gate only, no WGC)");
			return;
		}
		dp->client_present = false;
		if (!enable || dp->compose_active || dp->hwnd == nullptr) {
			return;
		}
		if (dp->bg == nullptr) {
			const uint64_t luid = device_luid(dp->vk);
			kelvra_bg_source *source = kelvra_bg_source_create(dp->hwnd, luid, nullptr);
			if (source == nullptr) {
				return;
			}
			// The hand-over opens the capture's pictures by handle, which
			// only works on the adapter they were made on.
			const uint64_t landed = kelvra_bg_source_adapter_luid(source);
			if (landed != 0 && luid != 0 && landed != luid) {
				U_LOG_W("Kelvra VK DP: bg capture landed on adapter 0x%016llx but VkDevice is 0x%016llx — "
				        "skipping import, staying opaque",
				        (unsigned long long)landed, (unsigned long long)luid);
				kelvra_bg_source_destroy(&source);
				return;
			}
			kelvra_bg_vk_frames frames = {};
			if (kelvra_bg_source_import_vk(source, dp->vk, &frames) != 0) {
				U_LOG_W("Kelvra VK DP: bg image import failed — staying opaque");
				kelvra_bg_source_destroy(&source);
				return;
			}
			dp->bg = source;
			dp->bg_frames = frames;
			dp->bg_layout_done = false;
		}
		dp->compose_active = true;
		U_LOG_W("Kelvra VK DP: transparency = compose-under-bg (WGC)");
	});
}

void
dp_set_frame_timing(kvb_display_processor *t, uint64_t measured_ns, uint64_t period_ns)
{
	u_guard_call_void("kelvra_dp_vk_set_frame_timing",
	                  [&] { kelvrapq_set_frame_timing(vk_dp_of(t)->weaver, measured_ns, period_ns); });
}

void
dp_notify_weave_submitted(kvb_display_processor *t, VkQueue queue)
{
	u_guard_call_void("kelvra_dp_vk_notify_weave_submitted", [&] {
		kelvrapq_notify_weave_submitted(vk_dp_of(t)->weaver, (uint64_t)(uintptr_t)queue);
	});
}

bool
dp_poll_backend_state(kvb_display_processor *t, int32_t *out)
{
	return u_guard_call("kelvra_dp_vk_get_backend_state", false, [&] {
		if (t == nullptr || out == nullptr) {
			return false;
		}
		*out = kelvrapq_poll_backend_state(vk_dp_of(t)->weaver);
		return true;
	});
}

// The host's slot 31 carries the horizon the weave is to predict over.
void
dp_set_forward_horizon(kvb_display_processor *t, uint64_t horizon_ns)
{
	u_guard_call_void("kelvra_dp_vk_set_forward_horizon",
	                  [&] { kelvrapq_set_forward_horizon(vk_dp_of(t)->weaver, horizon_ns); });
}

void
vk_init_table(kvb_display_processor *t)
{
	t->struct_size = sizeof(*t);
	t->process_atlas = vk_dp_process_atlas;
	t->get_predicted_eye_positions = dp_get_predicted_eye_positions;
	t->get_window_metrics = dp_get_window_metrics;
	t->request_display_mode = dp_request_display_mode;
	t->get_display_mode = dp_get_display_mode;
	t->get_render_pass = dp_get_render_pass;
	t->get_display_dimensions = dp_get_display_dimensions;
	t->get_display_pixel_info = dp_get_display_pixel_info;
	t->self_submits = dp_self_submits;
	t->destroy = dp_destroy;
	t->set_background_2d = vk_dp_set_background_2d;
	t->notify_target_recreated = dp_notify_target_recreated;
	t->set_transparent_background = vk_dp_set_transparent_background;
	t->set_frame_timing = dp_set_frame_timing;
	t->notify_weave_submitted = dp_notify_weave_submitted;
	t->poll_backend_state = dp_poll_backend_state;
	t->set_scanout_residual = dp_set_forward_horizon;
}

int32_t
vk_factory_impl(vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat target_format, kvb_display_processor **out)
{
	if (vk == nullptr) {
		return -22;
	}
	auto *dp = new (std::nothrow) kelvra_dp_vk();
	if (dp == nullptr) {
		return -7;
	}
	vk_init_table(&dp->table);
	dp->vk = vk;
	dp->hwnd = hwnd;
	dp->view_count = 2;
	const int32_t r = kelvrapq_create(5.0, vk, pool, hwnd, &dp->weaver);
	if (r != 0 || dp->weaver == nullptr) {
		U_LOG_W("Failed to create PQ Vulkan weaver, continuing without interlacing");
		delete dp;
		return r != 0 ? r : -22;
	}
	const vk_color_pass_info pass = {target_format == VK_FORMAT_UNDEFINED ? VK_FORMAT_B8G8R8A8_UNORM : target_format,
	                                 VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
	                                 VK_IMAGE_LAYOUT_PRESENT_SRC_KHR};
	const VkResult ret = vk_create_color_pass(vk, &pass, &dp->render_pass);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Kelvra VK DP: failed to create render pass: %d", (int)ret);
		kelvrapq_destroy(dp->weaver);
		delete dp;
		return -3;
	}
	*out = &dp->table;
	U_LOG_W("Created Kelvra PQ display processor (factory, owns weaver, render_pass=%p)", (void *)dp->render_pass);
	return 0;
}

} // namespace

static_assert(offsetof(kvb_display_processor, struct_size) == 0, "table starts the object");

extern "C" int32_t
kelvra_dp_factory_vk(vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat target_format,
                     kvb_display_processor **out_dp)
{
	return kelvra_dp_factory_entry("kelvra_dp_factory_vk", out_dp,
	                               [&] { return vk_factory_impl(vk, pool, hwnd, target_format, out_dp); });
}
