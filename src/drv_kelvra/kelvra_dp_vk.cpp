// The Vulkan display processor of the tracked display: what the plug-in's
// Vulkan factory hands the in-process Vulkan compositor. It owns one Vulkan
// PQ weaver and the render pass the compositor builds the weaver's target
// framebuffers with, and records into the compositor's command buffer: a
// filtered blit of view 0 for a single view, else the weave. Every Vulkan
// call goes through the compositor's bundle. Its table is the host's
// kvb_display_processor; kelvra_dp_factory_vk (kelvra_dp.h) makes it.

// The bundle first: it sets up the Win32 parts of the Vulkan headers.
#include "vk_helpers.h"

#include "kelvra_dp.h"
#include "kelvra_dp_common.h"
#include "kelvra_dp_table.hpp"
#include "kelvra_pq.h"

#include "vk_pipeline.h"
#include "u_logging.h"

#include <cstddef>
#include <new>

namespace {

struct kelvra_dp_vk
{
	kvb_display_processor table; // first: the table pointer is the object
	kelvrapq *weaver = nullptr;
	vk_bundle *vk = nullptr;
	VkRenderPass render_pass = VK_NULL_HANDLE;
	uint32_t view_count = 2;
	void *hwnd = nullptr;
	uint32_t target_generation = 0;
	VkImageView backdrop_view = VK_NULL_HANDLE;
	uint32_t backdrop_width = 0, backdrop_height = 0;
};

kelvra_dp_vk *
dp_of(kvb_display_processor *table)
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

void
process_atlas_impl(kelvra_dp_vk *dp,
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
                   VkFormat target_format)
{
	if (cols * rows <= 1 && target_image != VK_NULL_HANDLE) {
		dp->view_count = 1;
		if (cmd != VK_NULL_HANDLE && atlas_image != VK_NULL_HANDLE) {
			blit_view_zero(dp, cmd, atlas_image, view_w, view_h, target_image, target_w, target_h);
		}
		return;
	}
	dp->view_count = cols * rows > 0 ? cols * rows : 1;
	const kelvrapq_rect rect = {0, 0, target_w, target_h};
	kelvrapq_weave(dp->weaver, cmd, atlas_view, VK_NULL_HANDLE, rect, view_w, view_h, (uint32_t)view_format,
	               framebuffer, target_w, target_h, (uint32_t)target_format);
	if (target_image != VK_NULL_HANDLE && cmd != VK_NULL_HANDLE) {
		barrier(dp->vk, cmd, target_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
		        VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
		        VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	}
}

void
destroy_impl(kelvra_dp_vk *dp)
{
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
dp_process_atlas(kvb_display_processor *t,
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
                 int32_t,
                 int32_t,
                 uint32_t,
                 uint32_t)
{
	kelvra_dp_guarded_void("kelvra_dp_vk_process_atlas", [&] {
		process_atlas_impl(dp_of(t), cmd, atlas_image, atlas_view, view_w, view_h, cols, rows, view_format,
		                   framebuffer, target_image, target_w, target_h, target_format);
	});
}

bool
dp_get_predicted_eye_positions(kvb_display_processor *t, kvb_eye_positions *out)
{
	return kelvra_dp_guarded("kelvra_dp_vk_get_predicted_eye_positions", false, [&] {
		kelvra_dp_vk *dp = dp_of(t);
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
	return kelvra_dp_guarded("kelvra_dp_vk_get_window_metrics", false,
	                         [&] { return kelvrapq_get_window_metrics(dp_of(t)->weaver, out); });
}

bool
dp_request_display_mode(kvb_display_processor *t, bool enable_3d)
{
	return kelvra_dp_guarded("kelvra_dp_vk_request_display_mode", false,
	                         [&] { return kelvrapq_request_display_mode(dp_of(t)->weaver, enable_3d); });
}

bool
dp_get_display_mode(kvb_display_processor *t, bool *out_is_3d)
{
	return kelvra_dp_guarded("kelvra_dp_vk_get_display_mode", false, [&] {
		uint8_t is_3d = 0;
		if (out_is_3d == nullptr || !kelvrapq_get_lens_state(dp_of(t)->weaver, &is_3d, 0, 0)) {
			return false;
		}
		*out_is_3d = is_3d != 0;
		return true;
	});
}

VkRenderPass
dp_get_render_pass(kvb_display_processor *t)
{
	return dp_of(t)->render_pass;
}

bool
dp_get_display_dimensions(kvb_display_processor *t, float *out_w, float *out_h)
{
	return kelvra_dp_guarded("kelvra_dp_vk_get_display_dimensions", false,
	                         [&] { return kelvrapq_get_display_dimensions(dp_of(t)->weaver, out_w, out_h); });
}

bool
dp_get_display_pixel_info(kvb_display_processor *t, uint32_t *out_w, uint32_t *out_h, int32_t *out_x, int32_t *out_y)
{
	return kelvra_dp_guarded("kelvra_dp_vk_get_display_pixel_info", false, [&] {
		return out_w != nullptr && out_h != nullptr && out_x != nullptr && out_y != nullptr &&
		       kelvrapq_get_display_pixels(dp_of(t)->weaver, out_w, out_h, out_x, out_y);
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
	kelvra_dp_guarded_void("kelvra_dp_vk_destroy", [&] { destroy_impl(dp_of(t)); });
}

void
dp_set_background_2d(kvb_display_processor *t, VkImageView view, uint32_t w, uint32_t h)
{
	kelvra_dp_vk *dp = dp_of(t);
	dp->backdrop_view = view;
	dp->backdrop_width = w;
	dp->backdrop_height = h;
}

void
dp_notify_target_recreated(kvb_display_processor *t, uint32_t generation)
{
	dp_of(t)->target_generation = generation;
}

void
dp_set_frame_timing(kvb_display_processor *t, uint64_t measured_ns, uint64_t period_ns)
{
	kelvra_dp_guarded_void("kelvra_dp_vk_set_frame_timing",
	                       [&] { kelvrapq_set_frame_timing(dp_of(t)->weaver, measured_ns, period_ns); });
}

void
dp_notify_weave_submitted(kvb_display_processor *t, VkQueue queue)
{
	kelvra_dp_guarded_void("kelvra_dp_vk_notify_weave_submitted", [&] {
		kelvrapq_notify_weave_submitted(dp_of(t)->weaver, (uint64_t)(uintptr_t)queue);
	});
}

bool
dp_poll_backend_state(kvb_display_processor *t, int32_t *out)
{
	return kelvra_dp_guarded("kelvra_dp_vk_get_backend_state", false, [&] {
		if (t == nullptr || out == nullptr) {
			return false;
		}
		*out = kelvrapq_poll_backend_state(dp_of(t)->weaver);
		return true;
	});
}

// The host's slot 31 carries the horizon the weave is to predict over.
void
dp_set_forward_horizon(kvb_display_processor *t, uint64_t horizon_ns)
{
	kelvra_dp_guarded_void("kelvra_dp_vk_set_forward_horizon",
	                       [&] { kelvrapq_set_forward_horizon(dp_of(t)->weaver, horizon_ns); });
}

void
init_table(kvb_display_processor *t)
{
	t->struct_size = sizeof(*t);
	t->process_atlas = dp_process_atlas;
	t->get_predicted_eye_positions = dp_get_predicted_eye_positions;
	t->get_window_metrics = dp_get_window_metrics;
	t->request_display_mode = dp_request_display_mode;
	t->get_display_mode = dp_get_display_mode;
	t->get_render_pass = dp_get_render_pass;
	t->get_display_dimensions = dp_get_display_dimensions;
	t->get_display_pixel_info = dp_get_display_pixel_info;
	t->self_submits = dp_self_submits;
	t->destroy = dp_destroy;
	t->set_background_2d = dp_set_background_2d;
	t->notify_target_recreated = dp_notify_target_recreated;
	t->set_frame_timing = dp_set_frame_timing;
	t->notify_weave_submitted = dp_notify_weave_submitted;
	t->poll_backend_state = dp_poll_backend_state;
	t->set_scanout_residual = dp_set_forward_horizon;
}

int32_t
factory_impl(vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat target_format, kvb_display_processor **out)
{
	if (vk == nullptr) {
		return -22;
	}
	auto *dp = new (std::nothrow) kelvra_dp_vk();
	if (dp == nullptr) {
		return -7;
	}
	init_table(&dp->table);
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
	                               [&] { return factory_impl(vk, pool, hwnd, target_format, out_dp); });
}
