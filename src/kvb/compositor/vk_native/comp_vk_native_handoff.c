// The Vulkan native compositor's hand-off to the output-device split, one
// frame at a time: while the split weaves and presents on the scanout
// adapter, this side draws the window-space layers into the deposited atlas,
// renders the three 2D planes (flattened backdrop, Local2D overlay, zone
// mask) into the deposit's plane textures and describes them to the split,
// uploads the HUD, hands the atlas over and asks for the present; and when
// the split is retired, the weave comes back to a display processor and a
// target on the application's device.
//
// Everything here runs on the committing thread under the compositor mutex,
// which a wait for the GPU lets go of (with the output held).
// The plane and window-space passes fail soft: a missing pool, a busy ring or
// a failed submit skips that pass for the frame and the weave goes on with
// what the scanout side already has.
#include "comp_vk_native_internal.h"

#include "comp_split.h"
#include "comp_vk_deposit.h"
#include "comp_vk_native_handoff_rules.h"

#include "util/u_logging.h"

#include <windows.h>

#include <string.h>

// Carries one frame of the compositor's output to the output-device split and, on retirement,
// brings weaving back to the application's device. vk_split_frame sets the order: window-space
// layers into the deposited atlas, then the three 2D planes, then the HUD, the atlas hand-off and
// the weave and present on the scanout side. The window-space and plane passes each record into a
// small ring of command buffers, whose slots are freed by the deposit's timeline semaphore values,
// or by a fence wait when there is no timeline. describe_planes then binds, stages or clears what
// the split uses, so a failed pass leaves the split with either the last frame's bindings or
// cleared ones. Needs a renderer; without one the deposit, and so every pass, is absent.
struct comp_vk_deposit *
vk_split_deposit(struct comp_vk_native_compositor *c)
{
	return c->renderer != NULL ? comp_vk_native_renderer_get_deposit(c->renderer) : NULL;
}

/*
 *
 * Command rings.
 *
 */

bool
vk_split_cmd_ring_ensure(struct comp_vk_native_compositor *c, struct vkn_split_ring *ring, const char *name)
{
	// Created once per ring and kept; a failed creation latches ring->failed, so later frames skip
	// the pass without retrying or logging again.
	if (ring->pool != VK_NULL_HANDLE) {
		return true;
	}
	if (ring->failed) {
		return false;
	}
	struct vk_bundle *vk = &c->vk;
	// The reset flag lets ring_begin reset a single slot's command buffer instead of the whole
	// pool.
	const VkCommandPoolCreateInfo pci = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
	    .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
	    .queueFamilyIndex = c->queue_family,
	};
	VkResult ret = vk->vkCreateCommandPool(vk->device, &pci, NULL, &ring->pool);
	if (ret == VK_SUCCESS) {
		const VkCommandBufferAllocateInfo ai = {
		    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
		    .commandPool = ring->pool,
		    .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
		    .commandBufferCount = VKN_SPLIT_RING_SLOTS,
		};
		ret = vk->vkAllocateCommandBuffers(vk->device, &ai, ring->cmd);
		// Destroying the pool frees any buffers it had, so the memset below leaves nothing to
		// release.
		if (ret != VK_SUCCESS) {
			vk->vkDestroyCommandPool(vk->device, ring->pool, NULL);
		}
	}
	if (ret != VK_SUCCESS) {
		memset(ring, 0, sizeof(*ring));
		ring->failed = true;
		U_LOG_W("#918 VK-1b: the %s command pool could not be created \xe2\x80\x94 that pass does not transport this "
		        "session; the weave is unaffected",
		        name);
		return false;
	}
	// A fresh ring starts with every slot's value at 0 and the cursor at the first slot.
	memset(ring->values, 0, sizeof(ring->values));
	ring->cursor = 0;
	return true;
}

void
vk_split_cmd_ring_fini(struct comp_vk_native_compositor *c, struct vkn_split_ring *ring)
{
	struct vk_bundle *vk = &c->vk;
	// Fences exist only for slots that were submitted without a timeline semaphore; command
	// buffers go with their pool. The memset also clears failed, so a ring released after a
	// failure may be created again.
	for (uint32_t i = 0; i < VKN_SPLIT_RING_SLOTS; i++) {
		if (ring->fences[i] != VK_NULL_HANDLE) {
			vk->vkDestroyFence(vk->device, ring->fences[i], NULL);
		}
	}
	if (ring->pool != VK_NULL_HANDLE) {
		vk->vkDestroyCommandPool(vk->device, ring->pool, NULL);
	}
	memset(ring, 0, sizeof(*ring));
}

// Context for vkn_ring_pick_slot's counter callback: the device functions and the deposit's
// timeline semaphore.
struct counter_query
{
	struct vk_bundle *vk;
	VkSemaphore semaphore;
};

static bool
query_counter(void *ctx, uint64_t *out_counter)
{
	const struct counter_query *q = ctx;
	// A device without the timeline counter query reports no counter, and the ring rule decides
	// without one.
	if (q->vk->vkGetSemaphoreCounterValue == NULL) {
		return false;
	}
	return q->vk->vkGetSemaphoreCounterValue(q->vk->device, q->semaphore, out_counter) == VK_SUCCESS;
}

int32_t
vk_split_ring_pick_slot(struct comp_vk_native_compositor *c,
                        struct comp_vk_deposit *dep,
                        const uint64_t values[VKN_SPLIT_RING_SLOTS],
                        uint32_t *cursor)
{
	struct counter_query q = {&c->vk, comp_vk_deposit_timeline_semaphore(dep)};
	// No callback at all is passed when the deposit has no timeline semaphore.
	return vkn_ring_pick_slot(values, cursor, q.semaphore != VK_NULL_HANDLE ? query_counter : NULL, &q);
}

// A slot of the ring, reset and begun; VK_NULL_HANDLE when the ring has no
// pool or every slot is still busy on the GPU.
static VkCommandBuffer
ring_begin(struct comp_vk_native_compositor *c,
           struct comp_vk_deposit *dep,
           struct vkn_split_ring *ring,
           const char *name,
           int32_t *out_slot)
{
	struct vk_bundle *vk = &c->vk;
	if (!vk_split_cmd_ring_ensure(c, ring, name)) {
		return VK_NULL_HANDLE;
	}
	const int32_t slot = vk_split_ring_pick_slot(c, dep, ring->values, &ring->cursor);
	// A negative slot means every slot is still in flight; a stuck slot, whose fence wait failed,
	// is never reused.
	if (slot < 0 || ring->stuck[slot]) {
		return VK_NULL_HANDLE;
	}
	VkCommandBuffer cmd = ring->cmd[slot];
	const VkCommandBufferBeginInfo bi = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
	    .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
	};
	// Reset and begin happen only once a slot is picked; a failure here leaves *out_slot unset and
	// the slot's value unchanged.
	if (vk->vkResetCommandBuffer(cmd, 0) != VK_SUCCESS || vk->vkBeginCommandBuffer(cmd, &bi) != VK_SUCCESS) {
		return VK_NULL_HANDLE;
	}
	*out_slot = slot;
	return cmd;
}

// Submits an ended slot, signalling the deposit's timeline with its next
// value (the slot's value from now on), optionally after the planes-consumed
// value; without a timeline semaphore the slot's fence is waited for
// instead (bounded), with the compositor mutex let go and the output held.
static bool
ring_submit(struct comp_vk_native_compositor *c,
            struct comp_vk_deposit *dep,
            struct vkn_split_ring *ring,
            int32_t slot,
            uint64_t wait_value)
{
	struct vk_bundle *vk = &c->vk;
	VkSemaphore sem = VK_NULL_HANDLE;
	uint64_t value = 0;
	comp_vk_deposit_next_signal(dep, &sem, &value);
	const VkPipelineStageFlags wait_stage =
	    VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
	// Waiting needs both a timeline and a non-zero value, so a value of 0 means nothing to wait
	// for.
	const bool wait = sem != VK_NULL_HANDLE && wait_value != 0;
	const VkTimelineSemaphoreSubmitInfo ts = {
	    .sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
	    .waitSemaphoreValueCount = wait ? 1 : 0,
	    .pWaitSemaphoreValues = wait ? &wait_value : NULL,
	    .signalSemaphoreValueCount = 1,
	    .pSignalSemaphoreValues = &value,
	};
	const VkSubmitInfo si = {
	    .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
	    .pNext = sem != VK_NULL_HANDLE ? &ts : NULL,
	    .waitSemaphoreCount = wait ? 1 : 0,
	    .pWaitSemaphores = wait ? &sem : NULL,
	    .pWaitDstStageMask = wait ? &wait_stage : NULL,
	    .commandBufferCount = 1,
	    .pCommandBuffers = &ring->cmd[slot],
	    .signalSemaphoreCount = sem != VK_NULL_HANDLE ? 1 : 0,
	    .pSignalSemaphores = sem != VK_NULL_HANDLE ? &sem : NULL,
	};
	VkFence fence = VK_NULL_HANDLE;
	// Fence path: one fence per slot, created on first use and reused after each reset.
	if (sem == VK_NULL_HANDLE) {
		if (ring->fences[slot] == VK_NULL_HANDLE) {
			const VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
			if (vk->vkCreateFence(vk->device, &fci, NULL, &ring->fences[slot]) != VK_SUCCESS) {
				ring->fences[slot] = VK_NULL_HANDLE;
				return false;
			}
		}
		fence = ring->fences[slot];
	}
	const VkResult ret = vk_queue_submit_locked(vk, vk->main_queue, 1, &si, fence);
	if (ret != VK_SUCCESS) {
		// The timeline value taken by comp_vk_deposit_next_signal is handed back, since this
		// submit will never signal it.
		if (sem != VK_NULL_HANDLE) {
			comp_vk_deposit_return_signal(dep);
		}
		return false;
	}
	if (sem != VK_NULL_HANDLE) {
		// This value is what the slot picker later compares with the semaphore's counter to see
		// the slot free again.
		ring->values[slot] = value;
		return true;
	}
	// The compositor mutex is let go for the bounded wait so other callers are not stalled; the
	// output stays held so the target cannot change meanwhile.
	vk_output_hold_unlock(c);
	const VkResult waited = vk_step_wait(c, &ring->fences[slot], "A split hand-off pass");
	vk_output_hold_relock(c);
	if (waited != VK_SUCCESS) {
		// A slot whose fence did not signal in time may still be on the GPU, so it is marked stuck
		// and its fence is not reset.
		ring->stuck[slot] = true;
		return false;
	}
	// Reset so the same fence can be handed to the next submit of this slot.
	vk->vkResetFences(vk->device, 1, &ring->fences[slot]);
	return true;
}

/*
 *
 * Window-space layers.
 *
 */

void
vk_split_render_window_space(struct comp_vk_native_compositor *c)
{
	struct comp_vk_deposit *dep = vk_split_deposit(c);
	struct comp_vk_native_renderer *r = c->renderer;
	// Skipped when there is no split, renderer or deposit, or when the frame has no window-space
	// layer.
	if (c->split == NULL || r == NULL || dep == NULL || !vkn_frame_has(&c->layers, KVB_LAYER_WINDOW_SPACE)) {
		return;
	}
	int32_t slot = -1;
	VkCommandBuffer cmd = ring_begin(c, dep, &c->handoff.ws_ring, "window-space", &slot);
	if (cmd == VK_NULL_HANDLE) {
		return;
	}
	vk_compositor_render_window_space_into_atlas(c, cmd, r->atlas, r->atlas_view, r->atlas_width, r->atlas_height,
	                                             c->layout.view_width, c->layout.view_height,
	                                             c->layout.tile_columns, c->layout.tile_rows);
	if (c->vk.vkEndCommandBuffer(cmd) == VK_SUCCESS) {
		// Ordered after the deposit's fence wait value, so the window-space layers land on top of
		// the application's atlas content.
		ring_submit(c, dep, &c->handoff.ws_ring, slot, comp_vk_deposit_fence_wait_value(dep));
	}
}

/*
 *
 * The 2D planes.
 *
 */

// The window's client size; false when it is not known or empty.
static bool
client_size(struct comp_vk_native_compositor *c, uint32_t *out_w, uint32_t *out_h)
{
	RECT rc;
	*out_w = 0;
	*out_h = 0;
	// Both outputs are zeroed first, so an unknown window reads as 0 x 0.
	if (c->hwnd == NULL || !GetClientRect((HWND)c->hwnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		return false;
	}
	*out_w = (uint32_t)(rc.right - rc.left);
	*out_h = (uint32_t)(rc.bottom - rc.top);
	return true;
}

void
vk_split_clear_plane_bindings(struct comp_vk_native_compositor *c)
{
	// No backdrop and no planes: the scanout side stops compositing any 2D plane from this
	// compositor.
	comp_vk_split_bind_backdrop(c->split, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
	comp_vk_split_clear_planes(c->split);
}

void
vk_local2d_region_and_hash(struct comp_vk_native_compositor *c,
                           bool over,
                           uint32_t bound_width,
                           uint32_t bound_height,
                           struct vkn_split_mask_rect *out_rect,
                           uint64_t *out_hash)
{
	vkn_local2d_region_and_hash_rule(&c->layers, over, bound_width, bound_height, out_rect, out_hash);
}

struct vkn_split_rect
vk_canvas_rect_for_planes(struct comp_vk_native_compositor *c)
{
	uint32_t cw = 0, ch = 0;
	// An unknown client size passes 0 x 0 to the rule.
	client_size(c, &cw, &ch);
	return vkn_canvas_rect_rule(c->has_local_2d, c->has_zone_3d, vk_active_zone_mask(c) != NULL, cw, ch);
}

// A framebuffer over a plane's view on the Local2D flatten pass, rebuilt
// when the view or the size changes.
static VkFramebuffer
vk_plane_ensure_fb(struct comp_vk_native_compositor *c,
                   struct vkn_split_plane_fb *cache,
                   VkImageView view,
                   uint32_t width,
                   uint32_t height,
                   const char *name)
{
	struct vk_bundle *vk = &c->vk;
	// Rebuilt only when the plane's view or the region size changes; the old framebuffer is
	// destroyed before the new one is created, and a failure leaves the cache empty.
	if (cache->fb != VK_NULL_HANDLE && cache->view == view && cache->width == width && cache->height == height) {
		return cache->fb;
	}
	vk_split_plane_fb_fini(c, cache);
	const VkFramebufferCreateInfo fci = {
	    .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
	    .renderPass = c->local2d.pipes.flatten_pass,
	    .attachmentCount = 1,
	    .pAttachments = &view,
	    .width = width,
	    .height = height,
	    .layers = 1,
	};
	if (vk->vkCreateFramebuffer(vk->device, &fci, NULL, &cache->fb) != VK_SUCCESS) {
		cache->fb = VK_NULL_HANDLE;
		U_LOG_E("[local2d] %s: plane framebuffer %ux%u failed", name, width, height);
		return VK_NULL_HANDLE;
	}
	cache->view = view;
	cache->width = width;
	cache->height = height;
	return cache->fb;
}

void
vk_split_plane_fb_fini(struct comp_vk_native_compositor *c, struct vkn_split_plane_fb *cache)
{
	if (cache->fb != VK_NULL_HANDLE) {
		c->vk.vkDestroyFramebuffer(c->vk.device, cache->fb, NULL);
	}
	memset(cache, 0, sizeof(*cache));
}

void
vk_split_forget_planes(struct comp_vk_native_compositor *c)
{
	// Zeroing the remembered region makes the next vk_split_transport_planes see a size change and
	// forward both planes to the bridge again.
	vk_split_plane_fb_fini(c, &c->handoff.backdrop_fb);
	vk_split_plane_fb_fini(c, &c->handoff.overlay_fb);
	c->handoff.region_width = 0;
	c->handoff.region_height = 0;
}

// The Local2D layers under the 3D content (over = false) or all the others,
// flattened into a plane; how many there were.
static uint32_t
flatten_selected(struct comp_vk_native_compositor *c,
                 VkCommandBuffer cmd,
                 VkImage image,
                 VkFramebuffer fb,
                 uint32_t width,
                 uint32_t height,
                 bool over,
                 bool even_empty)
{
	// Local2D layers are split into under and over relative to the first projection layer. At most
	// VKN_LOCAL2D_MAX_RECTS of them are taken, in layer order, and the rest are dropped for the
	// frame.
	const int32_t first = vkn_first_projection(&c->layers);
	uint32_t layers[VKN_LOCAL2D_MAX_RECTS];
	uint32_t count = 0;
	for (uint32_t i = 0; i < c->layers.layer_count && count < VKN_LOCAL2D_MAX_RECTS; i++) {
		if (c->layers.layers[i].data.type == KVB_LAYER_LOCAL_2D &&
		    vkn_local2d_is_under(&c->layers, i, first) != over) {
			layers[count++] = i;
		}
	}
	// With nothing selected the plane is left alone unless even_empty asks for a flatten of zero
	// layers anyway.
	if (count == 0 && !even_empty) {
		return 0;
	}
	return vk_local2d_flatten_layers(c, cmd, image, fb, width, height, layers, count);
}

bool
vk_split_render_local2d_plane(struct comp_vk_native_compositor *c,
                              VkCommandBuffer cmd,
                              const struct comp_vk_deposit_plane *plane,
                              uint32_t region_width,
                              uint32_t region_height)
{
	VkFramebuffer fb =
	    vk_plane_ensure_fb(c, &c->handoff.overlay_fb, plane->view, region_width, region_height, "local2d plane");
	if (fb == VK_NULL_HANDLE) {
		return false;
	}
	// The overlay is flattened even with no over layers and reported rendered whenever the
	// framebuffer exists, whatever the layer count.
	flatten_selected(c, cmd, plane->image, fb, region_width, region_height, true, true);
	return true;
}

void
vk_copy_zone_mask_to_plane(struct comp_vk_native_compositor *c,
                           VkCommandBuffer cmd,
                           const struct comp_vk_deposit_plane *plane,
                           struct comp_vk_native_zone_mask *mask)
{
	struct vk_bundle *vk = &c->vk;
	// A mask whose layout was never recorded is taken to be a colour attachment.
	const VkImageLayout from = mask->layout != VK_IMAGE_LAYOUT_UNDEFINED ? (VkImageLayout)mask->layout
	                                                                      : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
	vk_native_cmd_image_barrier(vk, cmd, mask->render.image, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
	                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
	                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
	// The plane's old contents are discarded, as the copy overwrites them.
	vk_native_cmd_image_barrier(vk, cmd, plane->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	// The copy covers the overlap of the two sizes: a 640 x 360 mask into a 1280 x 720 plane
	// copies 640 x 360.
	const VkImageCopy region = {
	    .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .extent =
	        {
	            mask->width < plane->width ? mask->width : plane->width,
	            mask->height < plane->height ? mask->height : plane->height,
	            1,
	        },
	};
	vk->vkCmdCopyImage(cmd, mask->render.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, plane->image,
	                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
	vk_native_cmd_image_barrier(vk, cmd, plane->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	// The mask goes back to a colour attachment and that layout is recorded, so the next render
	// into it and the next copy start from a known layout.
	vk_native_cmd_image_barrier(vk, cmd, mask->render.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
	                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
	                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	mask->layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

uint32_t
vk_split_raster_zone_mask(struct comp_vk_native_compositor *c, uint32_t region_width, uint32_t region_height)
{
	struct vkn_split_mask_rect rects[VKN_SPLIT_MAX_MASK_RECTS];
	float feathers[VKN_SPLIT_MAX_MASK_RECTS];
	uint32_t count = 0;
	const uint32_t kind = vkn_split_mask_rects(&c->layers, rects, feathers, &count);
	// Kind 0 means the layers give no mask rectangles, and nothing is rasterised.
	if (kind == 0) {
		return 0;
	}
	struct comp_vk_split_rect split_rects[VKN_SPLIT_MAX_MASK_RECTS];
	for (uint32_t i = 0; i < count; i++) {
		split_rects[i] = (struct comp_vk_split_rect){rects[i].x, rects[i].y, rects[i].w, rects[i].h};
	}
	// Feather widths are passed only for kind 3; a failed raster also reports kind 0.
	return comp_vk_split_raster_mask(c->split, kind, split_rects, kind == 3 ? feathers : NULL, count, region_width,
	                                 region_height)
	           ? kind
	           : 0;
}

// The end of a plane frame: what the split is told about the planes that
// were just rendered.
static void
describe_planes(struct comp_vk_native_compositor *c,
                struct comp_vk_deposit *dep,
                bool backdrop,
                bool overlay,
                bool mask_copied,
                uint32_t rw,
                uint32_t rh)
{
	struct comp_vk_split *s = c->split;
	struct comp_vk_deposit_plane p0 = {0}, p1 = {0}, p2 = {0};
	// The three planes are read back from the deposit; one that is absent stays all zero.
	comp_vk_deposit_plane_get(dep, VKN_SPLIT_PLANE_OVERLAY, &p0);
	comp_vk_deposit_plane_get(dep, VKN_SPLIT_PLANE_BACKDROP, &p1);
	comp_vk_deposit_plane_get(dep, COMP_VK_DEPOSIT_PLANE_MASK, &p2);

	// Backdrop.
	if (backdrop) {
		struct vkn_split_mask_rect under;
		uint64_t hash = 0;
		// The backdrop binding carries the under layers' region and hash, so the scanout side can
		// tell when the backdrop content changed.
		vk_local2d_region_and_hash(c, false, rw, rh, &under, &hash);
		comp_vk_split_bind_backdrop(s, p1.handle, p1.generation, p1.width, p1.height, hash, under.x, under.y,
		                            under.w, under.h, rw, rh);
	} else {
		comp_vk_split_bind_backdrop(s, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
	}

	// The mask plane's rectangle.
	if (mask_copied) {
		const struct comp_vk_native_zone_mask *m = vk_active_zone_mask(c);
		// The rectangle's generation combines the plane's and the mask's generations, so a change
		// in either one shows as new.
		comp_vk_split_set_mask_plane_rect(s, vkn_split_mask_rect_generation(p2.generation, m->generation),
		                                  p2.width, p2.height);
	} else {
		comp_vk_split_set_mask_plane_rect(s, 0, 0, 0);
	}

	// The overlay, with a rasterised mask where none was copied.
	if (!overlay) {
		// Without an overlay every plane is cleared and the zone mask is not republished.
		comp_vk_split_clear_planes(s);
		return;
	}
	uint32_t raster_kind = 0;
	// A mask is rasterised from the layers when the frame has 3D zones or when no authored mask
	// was copied; no rasterised mask then clears the planes.
	if (c->has_zone_3d || !mask_copied) {
		raster_kind = vk_split_raster_zone_mask(c, rw, rh);
		if (raster_kind == 0) {
			comp_vk_split_clear_planes(s);
			return;
		}
	}

	// The composite.
	struct vkn_split_rect canvas = vk_canvas_rect_for_planes(c);
	if (!canvas.valid) {
		// Without a valid canvas rectangle the whole region is the canvas.
		canvas = (struct vkn_split_rect){true, 0, 0, rw, rh};
	}
	struct vkn_split_mask_rect over;
	uint64_t hash = 0;
	vk_local2d_region_and_hash(c, true, rw, rh, &over, &hash);
	const bool opaque = vkn_split_opaque_present(c->transparent, comp_vk_native_target_present_opaque());
	comp_vk_split_stage_local2d(s, p0.handle, p0.generation, p0.width, p0.height, hash, over.x, over.y, over.w, over.h,
	                            rw, rh, (uint32_t)canvas.x, (uint32_t)canvas.y, canvas.width, canvas.height,
	                            vkn_split_composite_mode(c->has_zone_3d, mask_copied), opaque ? 1 : 0,
	                            !c->has_zone_3d && mask_copied ? 1 : 0);

	// The zone mask of the scanout display processor.
	switch (vkn_split_zone_publish_rule(c->has_zone_3d, mask_copied, raster_kind)) {
	case VKN_SPLIT_ZONE_CLEAR: comp_vk_split_clear_zone_mask(s); break;
	case VKN_SPLIT_ZONE_PUBLISH:
		c->zone_mask_generation++;
		comp_vk_split_publish_zone_mask(s, c->zone_mask_generation);
		break;
	case VKN_SPLIT_ZONE_KEEP: break;
	}
}

void
vk_split_transport_planes(struct comp_vk_native_compositor *c, uint32_t target_width, uint32_t target_height)
{
	struct comp_vk_deposit *dep = vk_split_deposit(c);
	// The planes are sized to the first screen's panel; no device, or a zero panel size, skips the
	// pass.
	const uint32_t pw = c->xdev != NULL && c->xdev->hmd != NULL ? c->xdev->hmd->screens[0].width_pixels : 0;
	const uint32_t ph = c->xdev != NULL && c->xdev->hmd != NULL ? c->xdev->hmd->screens[0].height_pixels : 0;
	if (c->split == NULL || c->renderer == NULL || dep == NULL || !c->local2d.init_ok || pw == 0 || ph == 0) {
		return;
	}

	// Planes 1 and 0 at the panel size.
	struct comp_vk_deposit_plane p0 = {0}, p1 = {0}, p2 = {0};
	const bool have1 = comp_vk_deposit_plane_ensure(dep, VKN_SPLIT_PLANE_BACKDROP, pw, ph, VK_FORMAT_B8G8R8A8_UNORM) &&
	                   comp_vk_deposit_plane_get(dep, VKN_SPLIT_PLANE_BACKDROP, &p1);
	const bool have0 = comp_vk_deposit_plane_ensure(dep, VKN_SPLIT_PLANE_OVERLAY, pw, ph, VK_FORMAT_B8G8R8A8_UNORM) &&
	                   comp_vk_deposit_plane_get(dep, VKN_SPLIT_PLANE_OVERLAY, &p0);
	// One plane is enough to go on; with neither, the bindings are cleared.
	if (!have0 && !have1) {
		vk_split_clear_plane_bindings(c);
		return;
	}

	// Region.
	uint32_t cw = 0, ch = 0;
	client_size(c, &cw, &ch);
	uint32_t rw = 0, rh = 0;
	// The region inside the planes that this frame draws, from the target and client sizes; an
	// empty one clears the bindings.
	vkn_split_plane_region(target_width, target_height, cw, ch, &rw, &rh);
	if (rw == 0 || rh == 0) {
		vk_split_clear_plane_bindings(c);
		return;
	}
	// A new region size forwards the backdrop and overlay planes to the bridge again, once per
	// change.
	if (rw != c->handoff.region_width || rh != c->handoff.region_height) {
		c->handoff.region_width = rw;
		c->handoff.region_height = rh;
		comp_vk_split_forward_to_bridge(c->split, VKN_SPLIT_PLANE_BACKDROP);
		comp_vk_split_forward_to_bridge(c->split, VKN_SPLIT_PLANE_OVERLAY);
	}

	// A ring slot; none free keeps the bindings of the last frame.
	int32_t slot = -1;
	VkCommandBuffer cmd = ring_begin(c, dep, &c->handoff.plane_ring, "plane", &slot);
	// A busy ring returns before any clearing, so the scanout side keeps the last frame's planes.
	if (cmd == VK_NULL_HANDLE) {
		return;
	}
	c->local2d.sets_reset = false;

	// Backdrop: the Local2D layers under the 3D content.
	bool backdrop = false;
	if (have1) {
		VkFramebuffer fb = vk_plane_ensure_fb(c, &c->handoff.backdrop_fb, p1.view, rw, rh, "backdrop plane");
		// The backdrop counts as rendered only when at least one under layer was flattened into
		// it.
		backdrop = fb != VK_NULL_HANDLE && flatten_selected(c, cmd, p1.image, fb, rw, rh, false, false) > 0;
	}

	// Overlay.
	struct comp_vk_native_zone_mask *mask = vk_active_zone_mask(c);
	bool overlay = false;
	if (have0 && vkn_split_overlay_wanted(&c->layers, mask != NULL)) {
		overlay = vk_split_render_local2d_plane(c, cmd, &p0, rw, rh);
	}

	// Zone mask.
	bool mask_copied = false;
	// The authored mask is copied only when the deposit's mask plane can be made at the mask's own
	// size.
	if (mask != NULL &&
	    comp_vk_deposit_plane_ensure(dep, COMP_VK_DEPOSIT_PLANE_MASK, mask->width, mask->height, VK_FORMAT_R8_UNORM) &&
	    comp_vk_deposit_plane_get(dep, COMP_VK_DEPOSIT_PLANE_MASK, &p2)) {
		vk_copy_zone_mask_to_plane(c, cmd, &p2, mask);
		mask_copied = true;
	}

	// Submit after the scanout side has read the last planes.
	if (c->vk.vkEndCommandBuffer(cmd) != VK_SUCCESS) {
		vk_split_clear_plane_bindings(c);
		return;
	}
	// A frame that rendered nothing is not submitted: the slot's value stays unchanged so the slot
	// is picked again, and the bindings are cleared.
	if (!backdrop && !overlay && !mask_copied) {
		vk_split_clear_plane_bindings(c);
		return;
	}
	// Waits for the planes-consumed value, so the scanout side has finished reading the previous
	// planes before they are overwritten.
	if (!ring_submit(c, dep, &c->handoff.plane_ring, slot, comp_vk_deposit_planes_wait_value(dep))) {
		vk_split_clear_plane_bindings(c);
		return;
	}

	// Only a submitted frame is described to the split.
	describe_planes(c, dep, backdrop, overlay, mask_copied, rw, rh);
}

/*
 *
 * The frame.
 *
 */

bool
vk_split_bind_authored_mask(struct comp_vk_native_compositor *c)
{
	struct comp_vk_deposit *dep = vk_split_deposit(c);
	struct comp_vk_native_zone_mask *mask = vk_active_zone_mask(c);
	// With no mask or no deposit, a null authored mask is bound.
	if (mask == NULL || dep == NULL) {
		return comp_vk_split_bind_authored_mask(c->split, NULL, 0, 0, 0);
	}
	struct comp_vk_deposit_plane p2 = {0};
	return comp_vk_deposit_plane_ensure(dep, COMP_VK_DEPOSIT_PLANE_MASK, mask->width, mask->height,
	                                    VK_FORMAT_R8_UNORM) &&
	       comp_vk_deposit_plane_get(dep, COMP_VK_DEPOSIT_PLANE_MASK, &p2) &&
	       comp_vk_split_bind_authored_mask(c->split, p2.handle, p2.generation, p2.width, p2.height);
}

bool
vk_split_frame(struct comp_vk_native_compositor *c, uint32_t target_width, uint32_t target_height)
{
	// Window-space layers and planes.
	vk_split_render_window_space(c);
	vk_split_transport_planes(c, target_width, target_height);

	// HUD.
	bool redrawn = false;
	// The HUD is uploaded when it is shown, with whether it was redrawn; otherwise an empty upload
	// removes it from the scanout side.
	if (vk_compositor_update_hud(c, target_width, target_height, &redrawn)) {
		comp_vk_split_upload_plane(c->split, u_hud_get_pixels(c->hud), u_hud_get_width(c->hud),
		                           u_hud_get_height(c->hud), redrawn);
	} else {
		comp_vk_split_upload_plane(c->split, NULL, 0, 0, false);
	}

	// The atlas.
	struct comp_vk_deposit *dep = vk_split_deposit(c);
	struct comp_vk_deposit_desc desc;
	// Only a describable deposit is handed over; both the atlas slot and the planes are then noted
	// consumed, which is what the plane ring's next wait value depends on.
	if (comp_vk_deposit_describe(dep, &desc)) {
		comp_vk_split_submit_atlas(c->split, &desc, c->layout.tile_columns, c->layout.tile_rows,
		                           c->layout.view_width, c->layout.view_height);
		comp_vk_deposit_note_consumed(dep, desc.slot);
		comp_vk_deposit_note_planes_consumed(dep);
	}

	// Weave and present on the scanout adapter.
	uint32_t cw = 0, ch = 0;
	const bool known = client_size(c, &cw, &ch);
	const struct vkn_split_rect canvas = vkn_split_present_canvas(known, cw, ch, target_width, target_height);
	const struct comp_vk_split_rect crop = {canvas.x, canvas.y, (int32_t)canvas.width, (int32_t)canvas.height};
	// The crop is the window's present canvas inside the target; the rear budget ticks after every
	// attempt, and the arm flag follows whether the present went through.
	const bool presented = comp_vk_split_weave_and_present(c->split, false, &crop);
	vk_rear_budget_tick(c);
	c->armed = presented;
	return presented;
}

/*
 *
 * Retirement.
 *
 */

void
vk_split_retire_locked(struct comp_vk_native_compositor *c, const char *message, const char *reason)
{
	// Without a split there is nothing to retire.
	if (c->split == NULL) {
		return;
	}
	// The split is retired through its pointer, and its reason is kept; the cached plane
	// framebuffers and region go with it.
	comp_vk_split_retire(&c->split, message, reason);
	c->split_reason = reason;
	vk_split_forget_planes(c);

	// The weave comes back to the application's device for the rest of the
	// session.
	vk_make_dp_vk(c, c->dp_factory_vk);
	// A display processor and a target are rebuilt on the application's device; either failure is
	// only logged and the session goes on without it.
	if (c->dp == NULL) {
		U_LOG_E("#918: no display processor on the app device either, after retiring the split \xe2\x80\x94 this "
		        "session will not weave");
	}
	if (vk_make_target_vk(c) != KVB_SUCCESS) {
		U_LOG_E("#918: could not rebuild the VK target on the app device after retiring the split");
	}
}
