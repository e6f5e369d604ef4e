// The Vulkan native compositor's renderer: the view atlas (one B8G8R8A8_UNORM
// image split into tiles, one per view) on the application's device, and the
// blit path that copies projection views into their tiles. Frames that need
// blending, colour decoding, quads or equirect layers go through the compose
// pass (comp_vk_native_compose.c).
//
// Every submit goes through the bundle's locked helpers: the queue is the
// application's, which the application and the repaint side also submit to.
// The renderer itself never waits for the GPU: its submissions carry fences
// the compositor waits on with its mutex let go.
#include "comp_vk_native_internal.h"

#include <stdatomic.h>

#include "util/u_debug.h"
#include "util/u_logging.h"

#include <stdlib.h>
#include <string.h>

// HVN_COLOR_LEGACY_UNORM_ENCODED turns on the legacy colour mode that vkn_color_legacy reports.
// HVN_VK_FORCE_COMPOSE_PASS sends every frame to the compose pass whenever that pass can get its
// framebuffer. Both default to off.
DEBUG_GET_ONCE_BOOL_OPTION(legacy_color, "HVN_COLOR_LEGACY_UNORM_ENCODED", false)
DEBUG_GET_ONCE_BOOL_OPTION(force_compose, "HVN_VK_FORCE_COMPOSE_PASS", false)

static atomic_bool g_logged_color;
// Each flag guards a one-time log line. atomic_exchange returns the previous value, so only the
// first caller in the process sees false and logs, whichever renderer or thread it is.
static atomic_bool g_logged_blit_info;
static atomic_bool g_logged_compose_fallback;
static atomic_bool g_logged_zone_overlap;
// This flag is process-wide, so the NULL swapchain and NULL image warnings in draw_blit_path
// appear only while blitting the first projection layer ever seen, not once per renderer or per
// frame.
static atomic_bool g_first_blit_layer_done;

// True in legacy colour mode. Besides choosing the compose view format, it lets
// comp_vk_native_renderer_draw put frames with _SRGB sources on the blit path, as long as nothing
// is flipped or tinted.
bool
vkn_color_legacy(void)
{
	return debug_get_bool_option_legacy_color();
}

// Under standard Vulkan rules, an _SRGB view converts between encoded and linear values on access,
// while a UNORM view passes the stored bytes through unchanged. So legacy mode composes in encoded
// space.
VkFormat
comp_vk_compose_view_format(void)
{
	return vkn_color_legacy() ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_B8G8R8A8_SRGB;
}

// Records a barrier for the colour aspect of mip 0, layer 0 only, with no queue family transfer.
// Callers also pass the same old and new layout to get a pure memory and execution dependency, as
// draw_blit_path does after its clear.
void
vk_native_cmd_image_barrier(struct vk_bundle *vk,
                            VkCommandBuffer cmd,
                            VkImage image,
                            VkImageLayout old_layout,
                            VkImageLayout new_layout,
                            VkAccessFlags src_access,
                            VkAccessFlags dst_access,
                            VkPipelineStageFlags src_stage,
                            VkPipelineStageFlags dst_stage)
{
	VkImageMemoryBarrier barrier = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
	    .srcAccessMask = src_access,
	    .dstAccessMask = dst_access,
	    .oldLayout = old_layout,
	    .newLayout = new_layout,
	    .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
	    .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
	    .image = image,
	    .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
	};
	vk->vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, NULL, 0, NULL, 1, &barrier);
}

// Shorthand for vkn_submit_and_wait_on with no semaphore to wait on.
VkResult
vkn_submit_and_wait(struct vk_bundle *vk, VkCommandBuffer cmd)
{
	return vkn_submit_and_wait_on(vk, cmd, VK_NULL_HANDLE);
}

// The returned struct points at the caller's handles, which must stay alive until the submit call.
// A null handle gives a count of zero. For example, a null cmd with a real wait yields a submit
// that only waits. The stage mask is static because its address outlives this call.
VkSubmitInfo
vkn_submit_info(const VkCommandBuffer *cmd, const VkSemaphore *wait)
{
	static const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
	return (VkSubmitInfo){
	    .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
	    .waitSemaphoreCount = *wait != VK_NULL_HANDLE ? 1 : 0,
	    .pWaitSemaphores = wait,
	    .pWaitDstStageMask = &stage,
	    .commandBufferCount = *cmd != VK_NULL_HANDLE ? 1 : 0,
	    .pCommandBuffers = cmd,
	};
}

// The fence is created on first use and kept in *fence for the caller to reuse. It is not reset
// here, so the caller resets it before passing it again. If creation fails, *fence stays null and
// nothing is submitted.
VkResult
vkn_submit_fenced(struct vk_bundle *vk,
                  struct vk_bundle_queue *queue,
                  VkCommandBuffer cmd,
                  VkSemaphore wait,
                  VkFence *fence)
{
	if (*fence == VK_NULL_HANDLE) {
		VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
		const VkResult ret = vk->vkCreateFence(vk->device, &fci, NULL, fence);
		if (ret != VK_SUCCESS) {
			*fence = VK_NULL_HANDLE;
			return ret;
		}
	}
	const VkSubmitInfo si = vkn_submit_info(&cmd, &wait);
	return vk_queue_submit_locked(vk, queue, 1, &si, *fence);
}

VkResult
vkn_submit_and_wait_on(struct vk_bundle *vk, VkCommandBuffer cmd, VkSemaphore wait)
{
	const VkSubmitInfo si = vkn_submit_info(&cmd, &wait);
	// No fence: completion is learned by idling the whole main queue. That wait also covers any
	// other work on the queue, including the application's.
	VkResult ret = vk_queue_submit_locked(vk, vk->main_queue, 1, &si, VK_NULL_HANDLE);
	if (ret != VK_SUCCESS) {
		return ret;
	}
	return vk_queue_wait_idle_locked(vk, vk->main_queue);
}

// Takes ownership of cmd in every outcome. On failure it is freed here. On success it stays in the
// in-flight table until vkn_renderer_reclaim_covered frees it. The caller must not touch cmd
// afterwards.
VkResult
vkn_renderer_submit(struct comp_vk_native_renderer *r, VkCommandBuffer cmd)
{
	struct vk_bundle *vk = r->vk;
	VkResult ret = VK_SUCCESS;
	// The compositor reclaims before each draw: a full table is a draw
	// whose submissions are still on the GPU after the bound.
	const uint32_t slot = r->inflight_count;
	// A full table is reclaimed only if its last fence has already signalled. Reclaim empties the
	// whole table, so after success inflight_count is 0. That is why the following lines index
	// with the refreshed count rather than with slot.
	if (slot >= VKN_RENDERER_INFLIGHT_MAX && !vkn_renderer_reclaim(r)) {
		ret = VK_TIMEOUT;
	}
	// One fence per table slot, created lazily. Fences are kept across reclaims, which reset them,
	// and are destroyed only in comp_vk_native_renderer_destroy.
	if (ret == VK_SUCCESS && r->inflight_fence[r->inflight_count] == VK_NULL_HANDLE) {
		VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
		ret = vk->vkCreateFence(vk->device, &fci, NULL, &r->inflight_fence[r->inflight_count]);
		if (ret != VK_SUCCESS) {
			r->inflight_fence[r->inflight_count] = VK_NULL_HANDLE;
		}
	}
	// A timeout or fence failure still frees cmd, keeping the ownership rule above.
	if (ret != VK_SUCCESS) {
		vk->vkFreeCommandBuffers(vk->device, r->pool, 1, &cmd);
		return ret;
	}
	VkSubmitInfo si = {
	    .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
	    .commandBufferCount = 1,
	    .pCommandBuffers = &cmd,
	};
	// dep is NULL when the atlas is the renderer's own image. The deposit helpers below are then
	// called with NULL, and semaphore starts out as VK_NULL_HANDLE.
	struct comp_vk_deposit *dep = r->atlas_is_deposit ? r->deposit : NULL;
	VkSemaphore semaphore = VK_NULL_HANDLE;
	uint64_t signal_value = 0;
	comp_vk_deposit_next_signal(dep, &semaphore, &signal_value);
	// The wait is the D3D side's release of this slot, when it read it before.
	struct comp_vk_deposit_timeline_record timeline;
	// A wait value is asked of the deposit only when a signal semaphore was handed out; otherwise
	// 0 is passed.
	comp_vk_deposit_timeline_fill(&timeline, semaphore, signal_value,
	                              semaphore != VK_NULL_HANDLE ? comp_vk_deposit_slot_wait_value(dep) : 0, &si);
	comp_vk_deposit_keyed_mutex_chain(dep, &si);
	ret = vk_queue_submit_locked(vk, vk->main_queue, 1, &si, r->inflight_fence[r->inflight_count]);
	if (ret != VK_SUCCESS) {
		// The signal taken for this submit is handed back to the deposit when the submit fails.
		if (semaphore != VK_NULL_HANDLE) {
			comp_vk_deposit_return_signal(dep);
		}
		vk->vkFreeCommandBuffers(vk->device, r->pool, 1, &cmd);
		return ret;
	}
	// The pool is recorded per slot because repaint_weave swaps r->pool for the repaint pool
	// during a fill. A command buffer must be freed to the pool it came from.
	r->inflight[r->inflight_count] = cmd;
	r->inflight_pool[r->inflight_count] = r->pool;
	r->inflight_count++;
	// The weave that reads the atlas follows on this queue, after this
	// submission: nobody need wait for the GPU here.
	if (!r->defer_wait || dep != NULL) {
		// wait_owed is left untouched only when the caller deferred the wait and no deposit is
		// involved. vkn_renderer_reclaim_covered clears it.
		r->wait_owed = true;
	}
	return VK_SUCCESS;
}

// Returns null when r is NULL or nothing is in flight. Otherwise it returns the fence of the
// newest submission.
VkFence
vkn_renderer_last_fence(const struct comp_vk_native_renderer *r)
{
	return r != NULL && r->inflight_count > 0 ? r->inflight_fence[r->inflight_count - 1] : VK_NULL_HANDLE;
}

// Does not block: it polls one fence once. A NULL renderer counts as reclaimed. The result tells
// the caller whether the table is now empty.
bool
vkn_renderer_reclaim(struct comp_vk_native_renderer *r)
{
	if (r == NULL) {
		return true;
	}
	// A fence signals after everything submitted before it on its queue.
	const VkFence last = vkn_renderer_last_fence(r);
	// Only VK_SUCCESS means signalled. VK_NOT_READY or an error leaves the table intact, and the
	// function returns false.
	vkn_renderer_reclaim_covered(r, last != VK_NULL_HANDLE && r->vk->vkGetFenceStatus(r->vk->device, last) == VK_SUCCESS);
	return r->inflight_count == 0;
}

// Callers pass finished=true only when they know the newest in-flight fence has signalled. Every
// recorded command buffer is then freed to its own pool and the table is emptied.
void
vkn_renderer_reclaim_covered(struct comp_vk_native_renderer *r, bool finished)
{
	if (r == NULL || !finished || r->inflight_count == 0) {
		return;
	}
	struct vk_bundle *vk = r->vk;
	for (uint32_t i = 0; i < r->inflight_count; i++) {
		vk->vkFreeCommandBuffers(vk->device, r->inflight_pool[i], 1, &r->inflight[i]);
	}
	// Slots fill in order from 0, so the first inflight_count fences are exactly the used ones.
	// Resetting them lets vkn_renderer_submit reuse them without creating new ones.
	vk->vkResetFences(vk->device, r->inflight_count, r->inflight_fence);
	r->inflight_count = 0;
	r->wait_owed = false;
}

/*
 *
 * Atlas.
 *
 */

static void
destroy_atlas(struct comp_vk_native_renderer *r)
{
	struct vk_bundle *vk = r->vk;
	// Torn down before the view and image that it may refer to are destroyed.
	zone_draw_destroy_framebuffer(r);
	// A deposit slot belongs to the deposit: only forgotten here.
	if (r->atlas_is_deposit) {
		r->atlas_view = VK_NULL_HANDLE;
		r->atlas = VK_NULL_HANDLE;
		r->atlas_is_deposit = false;
		return;
	}
	// Each handle is freed only if it is set. This lets the error paths of create_atlas_resources
	// hand a partly built atlas to this function.
	if (r->atlas_view != VK_NULL_HANDLE) {
		vk->vkDestroyImageView(vk->device, r->atlas_view, NULL);
	}
	if (r->atlas != VK_NULL_HANDLE) {
		vk->vkDestroyImage(vk->device, r->atlas, NULL);
	}
	if (r->atlas_memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, r->atlas_memory, NULL);
	}
	r->atlas_view = VK_NULL_HANDLE;
	r->atlas = VK_NULL_HANDLE;
	r->atlas_memory = VK_NULL_HANDLE;
}

// Sizes are recorded before anything can fail. A deposit, when present, is tried first. If it
// cannot be sized, it is destroyed for good and r->deposit becomes NULL, so later resizes use the
// renderer's own image. On failure, the handles already made stay in r for destroy_atlas.
static kvb_result
create_atlas_resources(struct comp_vk_native_renderer *r, uint32_t vw, uint32_t vh, uint32_t aw, uint32_t ah)
{
	struct vk_bundle *vk = r->vk;
	r->view_width = vw;
	r->view_height = vh;
	r->atlas_width = aw;
	r->atlas_height = ah;
	if (r->deposit != NULL) {
		if (comp_vk_deposit_resize(r->deposit, aw, ah) == KVB_SUCCESS &&
		    comp_vk_deposit_current(r->deposit, &r->atlas, &r->atlas_view)) {
			r->atlas_is_deposit = true;
			U_LOG_I("VK-0 deposit atlas: %ux%u (view %ux%u, tiles %ux%u)", aw, ah, vw, vh, r->tile_columns,
			        r->tile_rows);
			return KVB_SUCCESS;
		}
		U_LOG_W("VK-0 deposit: could not size the deposit to %ux%u â dropping back to the renderer's own "
		        "atlas",
		        aw, ah);
		comp_vk_deposit_destroy(&r->deposit);
		r->atlas = VK_NULL_HANDLE;
		r->atlas_view = VK_NULL_HANDLE;
	}
	// Transfer dst is for the clear and the view copies or blits. Transfer src is for the blit to
	// the present image. Sampled is for the fragment-shader reads after the final barrier in
	// draw_blit_path. Colour attachment is for the compose pass.
	VkImageCreateInfo ici = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = r->format,
	    .extent = {aw, ah, 1},
	    .mipLevels = 1,
	    .arrayLayers = 1,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
	             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	};
	VkResult ret = vk->vkCreateImage(vk->device, &ici, NULL, &r->atlas);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create atlas image: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	VkMemoryRequirements req;
	vk->vkGetImageMemoryRequirements(vk->device, r->atlas, &req);
	uint32_t type = 0;
	// Prefers device-local memory; when no allowed type has it, memory type 0 is used.
	if (!vk_get_memory_type(vk, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &type)) {
		type = 0;
	}
	// Positional fields, in order: sType, pNext, allocationSize, memoryTypeIndex.
	VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, NULL, req.size, type};
	ret = vk->vkAllocateMemory(vk->device, &mai, NULL, &r->atlas_memory);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to allocate atlas memory: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	ret = vk->vkBindImageMemory(vk->device, r->atlas, r->atlas_memory, 0);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to bind atlas memory: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	VkImageViewCreateInfo vci = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
	    .image = r->atlas,
	    .viewType = VK_IMAGE_VIEW_TYPE_2D,
	    .format = r->format,
	    .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
	};
	ret = vk->vkCreateImageView(vk->device, &vci, NULL, &r->atlas_view);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create atlas view: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	U_LOG_I("Created atlas texture: %ux%u (view %ux%u, tiles %ux%u)", aw, ah, vw, vh, r->tile_columns,
	        r->tile_rows);
	return KVB_SUCCESS;
}

// The colour-mode log appears once per process. The atlas is always B8G8R8A8_UNORM, with 2x1 tiles
// until comp_vk_native_renderer_set_tiles changes them. Deposit creation is not checked:
// create_atlas_resources uses a deposit only when r->deposit is non-NULL. On any failure *out_r
// stays NULL.
kvb_result
comp_vk_native_renderer_create(struct vk_bundle *vk,
                               uint32_t view_width,
                               uint32_t view_height,
                               uint32_t atlas_width,
                               uint32_t atlas_height,
                               bool app_timeline_semaphores,
                               bool app_win32_keyed_mutex,
                               bool deposit_wanted,
                               struct comp_vk_native_renderer **out_r)
{
	*out_r = NULL;
	// Only the first renderer created in the process logs which colour mode is in force.
	if (!atomic_exchange(&g_logged_color, true)) {
		if (vkn_color_legacy()) {
			U_LOG_W("Color (#1589) [%s]: HVN_COLOR_LEGACY_UNORM_ENCODED=1 \xe2\x80\x94 LEGACY: UNORM swapchains "
			        "treated as already encoded, no private compose target, layers blend in encoded space. "
			        "Transitional; migrate the app to an _SRGB swapchain.",
			        "vk_native");
		} else {
			U_LOG_W("Color (#1589) [%s]: format-honest \xe2\x80\x94 _SRGB sources decode on sample, UNORM sources "
			        "are linear, layers compose in an _SRGB-view private target and the atlas stays ENCODED. Set "
			        "HVN_COLOR_LEGACY_UNORM_ENCODED=1 to restore the old behaviour.",
			        "vk_native");
		}
	}
	struct comp_vk_native_renderer *r = calloc(1, sizeof(*r));
	if (r == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	r->vk = vk;
	// The atlas format does not follow the colour mode. comp_vk_compose_view_format is what
	// changes between legacy and format-honest modes.
	r->format = VK_FORMAT_B8G8R8A8_UNORM;
	// Side-by-side, two columns by one row. resize_plan and blit_atlas_to_present read these
	// values, so they matter before the first set_tiles call.
	r->tile_columns = 2;
	r->tile_rows = 1;
	// Command buffers from this pool are submitted on the main queue, so the pool uses that
	// queue's family.
	VkCommandPoolCreateInfo pci = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
	    .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
	    .queueFamilyIndex = vk->main_queue->family_index,
	};
	VkResult ret = vk->vkCreateCommandPool(vk->device, &pci, NULL, &r->pool);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create command pool: %d", ret);
		free(r);
		return KVB_ERROR_VULKAN;
	}
	// A refused deposit is no error: the renderer keeps its own atlas.
	if (deposit_wanted || comp_vk_deposit_wanted()) {
		comp_vk_deposit_create(vk, app_timeline_semaphores, app_win32_keyed_mutex, atlas_width, atlas_height,
		                       r->format, &r->deposit);
	}
	// On failure, the atlas, deposit, pool and renderer are undone in reverse order of creation.
	kvb_result xret = create_atlas_resources(r, view_width, view_height, atlas_width, atlas_height);
	if (xret != KVB_SUCCESS) {
		destroy_atlas(r);
		comp_vk_deposit_destroy(&r->deposit);
		vk->vkDestroyCommandPool(vk->device, r->pool, NULL);
		free(r);
		return xret;
	}
	*out_r = r;
	return KVB_SUCCESS;
}

void
comp_vk_native_renderer_destroy(struct comp_vk_native_renderer **r_ptr)
{
	struct comp_vk_native_renderer *r = *r_ptr;
	if (r == NULL) {
		return;
	}
	struct vk_bundle *vk = r->vk;
	// Idling the device first guarantees that reclaim sees the last fence signalled. That empties
	// the table before the fences and the pool are destroyed.
	vk_device_wait_idle_locked(vk);
	vkn_renderer_reclaim(r);
	// Every slot is checked, not just inflight_count, because reset fences beyond the used count
	// still exist.
	for (uint32_t i = 0; i < VKN_RENDERER_INFLIGHT_MAX; i++) {
		if (r->inflight_fence[i] != VK_NULL_HANDLE) {
			vk->vkDestroyFence(vk->device, r->inflight_fence[i], NULL);
		}
	}
	destroy_atlas(r);
	zone_draw_destroy(r);
	zone_compose_target_destroy(r);
	comp_vk_deposit_destroy(&r->deposit);
	if (r->pool != VK_NULL_HANDLE) {
		vk->vkDestroyCommandPool(vk->device, r->pool, NULL);
	}
	free(r);
	*r_ptr = NULL;
}

// The sizes a resize settles on (the atlas never shrinks, the views fit
// their tiles); true when that makes a new atlas.
static bool
resize_plan(const struct comp_vk_native_renderer *r, uint32_t *vw, uint32_t *vh, uint32_t *aw, uint32_t *ah)
{
	*vw = *vw < 64 ? 64 : *vw;
	*vh = *vh < 64 ? 64 : *vh;
	*aw = *aw < 64 ? 64 : *aw;
	*ah = *ah < 64 ? 64 : *ah;
	// With an atlas, the atlas only grows. For example, an atlas of 3840x1080 asked for 1920x1080
	// stays 3840x1080. All four sizes were first raised to at least 64.
	if (r->atlas != VK_NULL_HANDLE) {
		*aw = *aw < r->atlas_width ? r->atlas_width : *aw;
		*ah = *ah < r->atlas_height ? r->atlas_height : *ah;
	}
	// Views shrink to fit their tiles. For example, aw=2000 with vw=1200 and 2 columns gives 2400
	// > 2000, so vw becomes 1000. A zero tile count skips this step.
	if (r->tile_columns != 0 && *aw < *vw * r->tile_columns) {
		*vw = *aw / r->tile_columns;
	}
	if (r->tile_rows != 0 && *ah < *vh * r->tile_rows) {
		*vh = *ah / r->tile_rows;
	}
	// True for the first atlas or when either atlas dimension grew. Only then does
	// comp_vk_native_renderer_resize rebuild the image.
	return r->atlas == VK_NULL_HANDLE || *aw != r->atlas_width || *ah != r->atlas_height;
}

// Works on copies of the arguments and changes nothing. It reports whether a resize with these
// sizes would replace an atlas that already exists, as opposed to creating the first one.
bool
comp_vk_native_renderer_resize_frees(const struct comp_vk_native_renderer *r,
                                     uint32_t vw,
                                     uint32_t vh,
                                     uint32_t aw,
                                     uint32_t ah)
{
	return resize_plan(r, &vw, &vh, &aw, &ah) && r->atlas != VK_NULL_HANDLE;
}

kvb_result
comp_vk_native_renderer_resize(struct comp_vk_native_renderer *r, uint32_t vw, uint32_t vh, uint32_t aw, uint32_t ah)
{
	// No new image: only the clamped view sizes are stored, and the atlas keeps its old
	// dimensions.
	if (!resize_plan(r, &vw, &vh, &aw, &ah)) {
		r->view_width = vw;
		r->view_height = vh;
		return KVB_SUCCESS;
	}
	// Nothing here waits for the GPU. Under Vulkan rules, the old image must no longer be in use
	// when destroy_atlas runs.
	destroy_atlas(r);
	return create_atlas_resources(r, vw, vh, aw, ah);
}

struct comp_vk_deposit *
comp_vk_native_renderer_get_deposit(struct comp_vk_native_renderer *r)
{
	return r != NULL ? r->deposit : NULL;
}

// Only stored. The atlas is not rebuilt; the new counts take effect at the next resize_plan, blit
// or present blit.
void
comp_vk_native_renderer_set_tiles(struct comp_vk_native_renderer *r, uint32_t columns, uint32_t rows)
{
	r->tile_columns = columns;
	r->tile_rows = rows;
}

/*
 *
 * Draw.
 *
 */

static bool
is_drawable(uint32_t type)
{
	// The layer types the draw path renders. Any other type is skipped when counting drawable
	// layers.
	return type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH || type == KVB_LAYER_QUAD ||
	       type == KVB_LAYER_EQUIRECT2 || type == KVB_LAYER_ZONE_3D;
}

static bool
is_projection_kind(uint32_t type)
{
	// Types with one sub-image per view. Quads and equirects count as a single view.
	return type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH || type == KVB_LAYER_ZONE_3D;
}

// Returns NULL for every other type. Callers reach it only after is_projection_kind.
static const kvb_sub_image *
layer_view_sub(const kvb_layer_data *d, uint32_t view)
{
	switch (d->type) {
	case KVB_LAYER_PROJECTION: return &d->proj.v[view].sub;
	case KVB_LAYER_PROJECTION_DEPTH: return &d->depth.v[view].sub;
	case KVB_LAYER_ZONE_3D: return &d->zone_3d.v[view].sub;
	default: return NULL;
	}
}

// Rectangles are half-open, so touching edges do not overlap. For example, {0,0,100,100} and
// {100,0,50,100} give 100 < 100, which is false.
static bool
rects_overlap(VkRect2D a, VkRect2D b)
{
	return a.offset.x < b.offset.x + (int32_t)b.extent.width && b.offset.x < a.offset.x + (int32_t)a.extent.width &&
	       a.offset.y < b.offset.y + (int32_t)b.extent.height && b.offset.y < a.offset.y + (int32_t)a.extent.height;
}

// Records one command buffer that clears the atlas, then copies or blits each projection view into
// its tile, then makes the atlas readable by fragment shaders. The buffer is submitted through
// vkn_renderer_submit. Later views overwrite earlier ones rather than blending.
static kvb_result
draw_blit_path(struct comp_vk_native_renderer *r,
               const struct comp_layer_accum *layers,
               uint32_t target_width,
               uint32_t target_height,
               const struct vkn_atlas_layout *layout,
               bool any_zone)
{
	struct vk_bundle *vk = r->vk;
	VkCommandBufferAllocateInfo cai = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
	    .commandPool = r->pool,
	    .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
	    .commandBufferCount = 1,
	};
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	VkResult ret = vk->vkAllocateCommandBuffers(vk->device, &cai, &cmd);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to allocate command buffer: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	VkCommandBufferBeginInfo bi = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
	    .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
	};
	vk->vkBeginCommandBuffer(cmd, &bi);

	// Old layout UNDEFINED discards whatever the atlas held. That is acceptable because the clear
	// covers the whole image.
	vk_native_cmd_image_barrier(vk, cmd, r->atlas, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
	                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	// Alpha is 0 when transparent or when zones are present, so pixels that no view covers stay
	// see-through.
	VkClearColorValue clear = {.float32 = {0.0f, 0.0f, 0.0f, (r->transparent || any_zone) ? 0.0f : 1.0f}};
	VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
	vk->vkCmdClearColorImage(cmd, r->atlas, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
	// The views are copied or blitted over the clear: order the two writes.
	vk_native_cmd_image_barrier(vk, cmd, r->atlas, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);

	// Tile placement uses the layout's effective geometry. used_w and used_h, taken from the
	// renderer's own sizes, span the whole used area for single-view frames.
	const uint32_t cols = layout->tile_columns;
	const uint32_t tw = layout->view_width;
	const uint32_t th = layout->view_height;
	const uint32_t used_w = r->view_width * r->tile_columns;
	const uint32_t used_h = r->view_height * r->tile_rows;
	VkRect2D zones[KVB_MAX_LAYERS];
	uint32_t zone_count = 0;

	for (uint32_t li = 0; li < layers->layer_count; li++) {
		const struct comp_layer *layer = &layers->layers[li];
		const kvb_layer_data *d = &layer->data;
		if (!is_projection_kind(d->type)) {
			continue;
		}
		// The smaller of the layer's and the layout's view counts, but at least 1. A layer
		// claiming 0 views still blits view 0.
		uint32_t views = d->view_count < layout->view_count ? d->view_count : layout->view_count;
		views = views == 0 ? 1 : views;
		if (!atomic_exchange(&g_logged_blit_info, true)) {
			U_LOG_I("Atlas blit: view_count=%u, eff_tiles=%ux%u, eff_view=%ux%u, layer_view_count=%u",
			        layout->view_count, cols, layout->tile_rows, tw, th, d->view_count);
		}
		const bool first_layer = !atomic_exchange(&g_first_blit_layer_done, true);
		for (uint32_t j = 0; j < views; j++) {
			struct comp_vk_native_swapchain *sc = (struct comp_vk_native_swapchain *)layer->sc_array[j];
			if (sc == NULL) {
				if (first_layer) {
					U_LOG_W("Atlas blit: eye %u swapchain NULL", j);
				}
				continue;
			}
			const kvb_sub_image *sub = layer_view_sub(d, j);
			VkImage src = vkn_swapchain_image(sc, sub->image_index);
			if (src == VK_NULL_HANDLE) {
				if (first_layer) {
					U_LOG_W("Atlas blit: eye %u image NULL", j);
				}
				continue;
			}
			VkRect2D dst;
			// A single view fills the whole used area. Otherwise view j goes to column j % cols
			// and row j / cols. For example, cols=2, tw=1920, th=1080, j=1 gives offset (1920, 0).
			if (layout->view_count == 1 || views == 1) {
				dst = (VkRect2D){{0, 0}, {used_w, used_h}};
			} else {
				dst = (VkRect2D){{(int32_t)(tw * (j % cols)), (int32_t)(th * (j / cols))}, {tw, th}};
			}
			// The zone rectangle is given in target pixels and is scaled into the tile. For
			// example, a 3840x2160 target with a 1920x1080 tile gives sx=0.5, so zone x=400, w=800
			// lands at tile offset +200 to +600.
			if (d->type == KVB_LAYER_ZONE_3D) {
				if (target_width == 0 || target_height == 0) {
					continue;
				}
				const kvb_rect *z = &d->zone_3d.zone_rect;
				const double sx = (double)dst.extent.width / target_width;
				const double sy = (double)dst.extent.height / target_height;
				int32_t left = dst.offset.x + (int32_t)(z->x * sx);
				int32_t right = dst.offset.x + (int32_t)((z->x + z->w) * sx);
				int32_t top = dst.offset.y + (int32_t)(z->y * sy);
				int32_t bottom = dst.offset.y + (int32_t)((z->y + z->h) * sy);
				left = left < dst.offset.x ? dst.offset.x : left;
				top = top < dst.offset.y ? dst.offset.y : top;
				const int32_t tr = dst.offset.x + (int32_t)dst.extent.width;
				const int32_t tb = dst.offset.y + (int32_t)dst.extent.height;
				right = right > tr ? tr : right;
				bottom = bottom > tb ? tb : bottom;
				// A zone that is empty or lies outside the tile after clamping is skipped.
				if (right <= left || bottom <= top) {
					continue;
				}
				dst = (VkRect2D){{left, top}, {(uint32_t)(right - left), (uint32_t)(bottom - top)}};
				// Overlaps are only logged, once per process. The later zone overwrites the
				// earlier in blit order.
				for (uint32_t z2 = 0; z2 < zone_count; z2++) {
					if (rects_overlap(dst, zones[z2]) && !atomic_exchange(&g_logged_zone_overlap, true)) {
						U_LOG_W("VK zones: blit FALLBACK in use \xe2\x80\x94 overlapping zones OVERWRITE in "
						        "blit order (one-time warning)");
					}
				}
				// Zones beyond KVB_MAX_LAYERS are still blitted but are not checked for overlap.
				if (zone_count < KVB_MAX_LAYERS) {
					zones[zone_count++] = dst;
				}
			}

			// The source is taken to be in colour attachment layout. It is returned to that layout
			// after the copy or blit, on both the copy and the blit branch.
			vk_native_cmd_image_barrier(vk, cmd, src, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
			                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
			                            VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
			                            VK_PIPELINE_STAGE_TRANSFER_BIT);
			VkImage blit_src = src;
			uint32_t src_layer = sub->array_index;
			// When a scratch image comes back, it is read at array layer 0 instead of the
			// sub-image's layer.
			VkImage scratch = vk_swapchain_copy_to_scratch(sc, cmd, sub->image_index, sub->rect.x, sub->rect.y,
			                                               (uint32_t)sub->rect.w, (uint32_t)sub->rect.h,
			                                               sub->array_index);
			if (scratch != VK_NULL_HANDLE) {
				blit_src = scratch;
				src_layer = 0;
			}
			// Same size and same format: a plain copy gives the blit's result
			// without filtering work.
			const VkFormat blit_format = scratch != VK_NULL_HANDLE ? sc->compose_format : sc->image_format;
			if ((uint32_t)sub->rect.w == dst.extent.width && (uint32_t)sub->rect.h == dst.extent.height &&
			    blit_format == r->format && sub->rect.x >= 0 && sub->rect.y >= 0) {
				VkImageCopy copy = {
				    .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, src_layer, 1},
				    .srcOffset = {sub->rect.x, sub->rect.y, 0},
				    .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
				    .dstOffset = {dst.offset.x, dst.offset.y, 0},
				    .extent = {dst.extent.width, dst.extent.height, 1},
				};
				vk->vkCmdCopyImage(cmd, blit_src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r->atlas,
				                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
				vk_native_cmd_image_barrier(vk, cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
				                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
				                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
				                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
				continue;
			}
			// The blit scales the source rectangle into the tile with linear filtering, and
			// converts the format when it differs.
			VkImageBlit blit = {
			    .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, src_layer, 1},
			    .srcOffsets = {{sub->rect.x, sub->rect.y, 0},
			                   {sub->rect.x + sub->rect.w, sub->rect.y + sub->rect.h, 1}},
			    .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
			    .dstOffsets = {{dst.offset.x, dst.offset.y, 0},
			                   {dst.offset.x + (int32_t)dst.extent.width,
			                    dst.offset.y + (int32_t)dst.extent.height, 1}},
			};
			vk->vkCmdBlitImage(cmd, blit_src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r->atlas,
			                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
			vk_native_cmd_image_barrier(vk, cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
			                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
			                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
			                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
		}
	}
	// Leaves the atlas in shader-read layout for the fragment-shader stages that read it next.
	vk_native_cmd_image_barrier(vk, cmd, r->atlas, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	vk->vkEndCommandBuffer(cmd);
	// vkn_renderer_submit owns cmd from here, freeing it itself on failure.
	ret = vkn_renderer_submit(r, cmd);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to submit renderer commands: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	return KVB_SUCCESS;
}

kvb_result
comp_vk_native_renderer_draw(struct comp_vk_native_renderer *r,
                             const struct comp_layer_accum *layers,
                             uint32_t target_width,
                             uint32_t target_height,
                             const struct vkn_atlas_layout *layout)
{
	// The last frame's submissions are done before anything is reused (the
	// compositor waited for them, with its mutex let go).
	if (!vkn_renderer_reclaim(r)) {
		U_LOG_E("The renderer's last draw is still on the GPU: this frame is not drawn");
		return KVB_ERROR_VULKAN;
	}
	// With a deposit the frame renders into the ring's other slot.
	if (r->deposit != NULL && r->atlas_is_deposit) {
		comp_vk_deposit_advance(r->deposit, &r->atlas, &r->atlas_view);
	}
	uint32_t drawable = 0;
	bool any_zone = false;
	bool first_is_projection = false;
	bool first_seen = false;
	bool any_srgb = false;
	bool any_transformed = false;
	for (uint32_t i = 0; i < layers->layer_count; i++) {
		const struct comp_layer *layer = &layers->layers[i];
		const uint32_t type = layer->data.type;
		if (!is_drawable(type)) {
			continue;
		}
		drawable++;
		// A copy or blit can neither tint nor flip: such a layer is drawn.
		any_transformed |=
		    layer->data.flip_y || (layer->data.flags & KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT) != 0;
		any_zone |= type == KVB_LAYER_ZONE_3D;
		if (!first_seen) {
			first_seen = true;
			// Only the first drawable layer counts. ZONE_3D is excluded here, though
			// is_projection_kind accepts it.
			first_is_projection = type == KVB_LAYER_PROJECTION || type == KVB_LAYER_PROJECTION_DEPTH;
		}
		// Capped at KVB_MAX_VIEWS so that sc_array is never read past its view slots.
		uint32_t n = is_projection_kind(type) ? layer->data.view_count : 1;
		n = n > KVB_MAX_VIEWS ? KVB_MAX_VIEWS : n;
		for (uint32_t v = 0; v < n; v++) {
			struct comp_vk_native_swapchain *sc = (struct comp_vk_native_swapchain *)layer->sc_array[v];
			if (sc != NULL && vkn_swapchain_is_srgb(sc)) {
				any_srgb = true;
			}
		}
	}
	// Examples: one unflipped projection layer with UNORM sources is blitted. The same layer with
	// an _SRGB source goes to the compose pass unless legacy mode is on. Two layers or any zone
	// also go to compose.
	const bool blit_eligible =
	    !any_transformed && (vkn_color_legacy() || (drawable == 1 && first_is_projection && !any_srgb));
	const bool simple = !any_zone && (drawable == 0 || (drawable == 1 && first_is_projection));
	if (!blit_eligible || !simple || debug_get_bool_option_force_compose()) {
		// If the compose framebuffer cannot be had, even zone or multi-layer frames fall through
		// to the blit path. Overlaps then overwrite instead of blending.
		if (zone_draw_ensure_framebuffer(r, layers, layout)) {
			r->last_draw_composed = true;
			return draw_zones_pass(r, layers, target_width, target_height, layout);
		}
		if (!atomic_exchange(&g_logged_compose_fallback, true)) {
			U_LOG_W("VK compose: draw pass unavailable \xe2\x80\x94 falling back to the blit path for the whole "
			        "frame (overlaps OVERWRITE instead of blending; one-time warning)");
		}
	}
	r->last_draw_composed = false;
	return draw_blit_path(r, layers, target_width, target_height, layout, any_zone);
}

// Records into the caller's command buffer and submits nothing. A null source means the renderer's
// own atlas, read over its used area of view size times tile counts.
void
comp_vk_native_renderer_blit_atlas_to_present(struct comp_vk_native_renderer *r,
                                              VkCommandBuffer cmd,
                                              VkImage source,
                                              bool zero_copy,
                                              uint32_t source_width,
                                              uint32_t source_height,
                                              VkImage image,
                                              uint32_t width,
                                              uint32_t height)
{
	struct vk_bundle *vk = r->vk;
	if (source == VK_NULL_HANDLE) {
		source = r->atlas;
		zero_copy = false;
		source_width = r->view_width * r->tile_columns;
		source_height = r->view_height * r->tile_rows;
	}
	// The layout, access and stage the source is in now. They are used both to leave that state
	// and to return to it afterwards.
	const struct vkn_atlas_state st = vkn_atlas_source_state(zero_copy);
	vk_native_cmd_image_barrier(vk, cmd, source, st.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, st.access,
	                            VK_ACCESS_TRANSFER_READ_BIT, st.stage, VK_PIPELINE_STAGE_TRANSFER_BIT);
	// From every stage, so that it follows the wait for an acquired image.
	vk_native_cmd_image_barrier(vk, cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
	                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	// Stretches the whole source area over the whole present image with linear filtering.
	VkImageBlit blit = {
	    .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .srcOffsets = {{0, 0, 0}, {(int32_t)source_width, (int32_t)source_height, 1}},
	    .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .dstOffsets = {{0, 0, 0}, {(int32_t)width, (int32_t)height, 1}},
	};
	vk->vkCmdBlitImage(cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                   1, &blit, VK_FILTER_LINEAR);
	// The source goes back as it came (an application's image to the
	// application, a colour attachment).
	vk_native_cmd_image_barrier(vk, cmd, source, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, st.layout,
	                            VK_ACCESS_TRANSFER_READ_BIT, st.access | (zero_copy ? VK_ACCESS_COLOR_ATTACHMENT_READ_BIT : 0),
	                            VK_PIPELINE_STAGE_TRANSFER_BIT, st.stage);
	// Ends in PRESENT_SRC_KHR at bottom of pipe with no destination access, as is usual before a
	// present.
	vk_native_cmd_image_barrier(vk, cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
	                            VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
}
