// Local 3D zones of the Vulkan native compositor: the application's zone
// masks in three tiers (whole window, rectangles, an image the application
// renders), the mask in force, its publication to the display processor,
// the zone capability query, the 3D fallback for a display processor without
// local zones and the zone feed of the rear depth budget.
//
// Every mask operation runs on an application thread and records and
// submits under the compositor mutex: the weave (on the committing thread or
// the repaint thread) copies and publishes the masks under that mutex, and
// the one-time command buffers come from the renderer's pool, which the
// weave uses too. A mask is therefore never seen half-written. The wait for
// the GPU runs with the mutex let go (bounded), and a mask is freed only
// once nothing holds it and the work submitted before on every queue has
// finished; past the bound it is left behind.
#include "comp_vk_native_internal.h"

#include "comp_native_logic.h"
#include "comp_split.h"

#include "os/os_time.h"
#include "util/u_logging.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

static struct comp_vk_native_compositor *
from_native(kvb_compositor_native *xcn)
{
	return (struct comp_vk_native_compositor *)xcn;
}

// The compositor mutex, unless a weave is wedged holding it: then the
// operation fails instead of hanging the application. Not while a weave
// waits on the GPU with the mutex let go: it may have the renderer's pool
// and queue swapped for a repaint's, and still reads the masks it recorded.
static bool
zones_lock(struct comp_vk_native_compositor *c, const char *what)
{
	if (!vk_lock_output_idle(c, VKN_WEDGE_LOCK_BOUND_NS)) {
		U_LOG_E("%s: the weave is wedged \xe2\x80\x94 zone masks cannot change until it returns", what);
		return false;
	}
	return true;
}

static bool
client_size(struct comp_vk_native_compositor *c, uint32_t *out_w, uint32_t *out_h)
{
	RECT rc;
	if (c->hwnd == NULL || !GetClientRect((HWND)c->hwnd, &rc) || rc.right - rc.left <= 0 ||
	    rc.bottom - rc.top <= 0) {
		return false;
	}
	*out_w = (uint32_t)(rc.right - rc.left);
	*out_h = (uint32_t)(rc.bottom - rc.top);
	return true;
}

static VkCommandBuffer
one_time_begin(struct comp_vk_native_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	if (c->renderer == NULL) {
		return VK_NULL_HANDLE;
	}
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, NULL, c->renderer->pool,
	                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	if (vk->vkAllocateCommandBuffers(vk->device, &cai, &cmd) != VK_SUCCESS) {
		return VK_NULL_HANDLE;
	}
	VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, NULL,
	                               VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, NULL};
	if (vk->vkBeginCommandBuffer(cmd, &bi) != VK_SUCCESS) {
		vk->vkFreeCommandBuffers(vk->device, c->renderer->pool, 1, &cmd);
		return VK_NULL_HANDLE;
	}
	return cmd;
}

// Ends and submits cmd, under the compositor mutex: on a failure cmd is
// freed and nothing was submitted.
static kvb_result
one_time_queue(struct comp_vk_native_compositor *c, VkCommandBuffer cmd, VkFence *out_fence)
{
	struct vk_bundle *vk = &c->vk;
	*out_fence = VK_NULL_HANDLE;
	VkResult ret = vk->vkEndCommandBuffer(cmd);
	if (ret == VK_SUCCESS) {
		ret = vkn_submit_fenced(vk, vk->main_queue, cmd, VK_NULL_HANDLE, out_fence);
	}
	if (ret != VK_SUCCESS) {
		vk->vkFreeCommandBuffers(vk->device, c->renderer->pool, 1, &cmd);
		if (*out_fence != VK_NULL_HANDLE) {
			vk->vkDestroyFence(vk->device, *out_fence, NULL);
		}
		U_LOG_E("zone mask: submission failed (%d)", ret);
		return KVB_ERROR_VULKAN;
	}
	return KVB_SUCCESS;
}

// Waits for a submitted cmd with the compositor mutex let go, then frees it
// under the mutex again; returns with the mutex free. Still on the GPU past
// the bound: cmd and the fence are left behind (*out_stuck), as is what the
// caller's work uses.
static kvb_result
one_time_finish(struct comp_vk_native_compositor *c, VkCommandBuffer cmd, VkFence fence, bool *out_stuck)
{
	struct vk_bundle *vk = &c->vk;
	os_mutex_unlock(&c->mutex);
	if (vk_step_wait(c, &fence, "A zone mask's commands") != VK_SUCCESS) {
		*out_stuck = true;
		return KVB_ERROR_VULKAN;
	}
	vk->vkDestroyFence(vk->device, fence, NULL);
	*out_stuck = false;
	if (!zones_lock(c, "zone mask")) {
		// The pool is the weave's: its command buffer goes with the pool.
		return KVB_SUCCESS;
	}
	vk->vkFreeCommandBuffers(vk->device, c->renderer->pool, 1, &cmd);
	os_mutex_unlock(&c->mutex);
	return KVB_SUCCESS;
}

// One recorded cmd to the GPU and waited for as above; the mutex is free on
// return.
static kvb_result
one_time_submit(struct comp_vk_native_compositor *c, VkCommandBuffer cmd, bool *out_stuck)
{
	*out_stuck = false;
	VkFence fence;
	if (one_time_queue(c, cmd, &fence) != KVB_SUCCESS) {
		os_mutex_unlock(&c->mutex);
		return KVB_ERROR_VULKAN;
	}
	return one_time_finish(c, cmd, fence, out_stuck);
}

// The render image into COLOR_ATTACHMENT_OPTIMAL from wherever it is.
static void
to_attachment(struct comp_vk_native_compositor *c, VkCommandBuffer cmd, struct comp_vk_native_zone_mask *m)
{
	vk_native_cmd_image_barrier(&c->vk, cmd, m->render.image, (VkImageLayout)m->layout,
	                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	                            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	m->layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

static void
mask_release(struct vk_bundle *vk, struct comp_vk_native_zone_mask *m)
{
	vk_destroy_rt(vk, &m->render);
	vk_destroy_rt(vk, &m->staged);
	free(m);
}

/*
 *
 * Mask operations.
 *
 */

kvb_result
comp_vk_native_compositor_zone_mask_create(kvb_compositor_native *xcn,
                                           uint32_t width,
                                           uint32_t height,
                                           struct comp_vk_native_zone_mask **out_mask)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	if (out_mask == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	*out_mask = NULL;
	if (!zones_lock(c, "zone_mask_create")) {
		return KVB_ERROR_VULKAN;
	}
	kvb_result xret = KVB_ERROR_ALLOCATION;
	struct comp_vk_native_zone_mask *m = NULL;
	if (!c->local2d.init_ok) {
		U_LOG_E("zone_mask_create: the Local2D pipelines are not available");
		goto out;
	}
	if (width == 0 || height == 0) {
		if (!client_size(c, &width, &height)) {
			width = c->output_width;
			height = c->output_height;
		}
		if (width == 0 || height == 0) {
			U_LOG_E("zone_mask_create: no window/surface to derive mask dims from");
			goto out;
		}
	}
	m = calloc(1, sizeof(*m));
	if (m == NULL) {
		goto out;
	}
	m->width = width;
	m->height = height;
	m->layout = VK_IMAGE_LAYOUT_UNDEFINED;
	if (!vk_ensure_rt(c, &m->render, width, height, VK_FORMAT_R8_UNORM,
	                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
	                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
	                  c->local2d.pipes.mask_pass, "zone_mask tex") ||
	    !vk_ensure_rt(c, &m->staged, width, height, VK_FORMAT_R8_UNORM,
	                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_NULL_HANDLE,
	                  "zone_mask staged")) {
		goto out;
	}
	VkCommandBuffer cmd = one_time_begin(c);
	if (cmd == VK_NULL_HANDLE) {
		goto out;
	}
	to_attachment(c, cmd, m);
	vk_local2d_fill_rects(&c->local2d.pipes, &c->vk, cmd, m->render.fb, width, height, 1.0f, NULL, 0, 1.0f);
	bool stuck = false;
	if (one_time_submit(c, cmd, &stuck) != KVB_SUCCESS) {
		if (stuck) {
			vk_leave_behind_mask(c, m);
		} else {
			mask_release(&c->vk, m);
		}
		return KVB_ERROR_VULKAN;
	}
	U_LOG_W("zone_mask_create: %ux%u (client-window px)", width, height);
	*out_mask = m;
	return KVB_SUCCESS;
out:
	if (m != NULL) {
		mask_release(&c->vk, m);
	}
	os_mutex_unlock(&c->mutex);
	return xret;
}

void
comp_vk_native_compositor_zone_mask_destroy(kvb_compositor_native *xcn, struct comp_vk_native_zone_mask *mask)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	if (mask == NULL) {
		return;
	}
	if (!zones_lock(c, "zone_mask_destroy")) {
		// The weave may still read it: leak it rather than free it under the weave.
		U_LOG_W("zone_mask_destroy: leaking the mask %p", (void *)mask);
		vk_leave_behind_mask(c, mask);
		return;
	}
	// Nothing refers to it once the mutex goes.
	if (c->active_zone_mask == mask) {
		c->active_zone_mask = NULL;
	}
	if (c->frame_zone_mask == mask) {
		c->frame_zone_mask = NULL;
	}
	if (c->local2d.plan.mask != VK_NULL_HANDLE &&
	    (c->local2d.plan.mask == mask->staged.view || c->local2d.plan.mask == mask->render.view)) {
		c->local2d.cached_valid = false; // repaints must not compose with it
	}
	if (c->local2d.published.source == mask) {
		c->local2d.published.source = NULL;
		c->local2d.published.view = VK_NULL_HANDLE;
		c->local2d.published.valid = false;
	}
	if (c->dp_mask == mask) {
		if (c->zone_mask_published) {
			kvb_dp_vk_clear_local_zone_mask(c->dp);
			c->zone_mask_published = false;
		}
		c->dp_mask = NULL;
	}
	os_mutex_unlock(&c->mutex);
	// What was submitted with it (a frame, a repaint, the processor's own
	// work, a mask operation) is done first, waited for with the
	// compositor free.
	if (!vk_work_drain(c, VKN_WEAVE_FINISH_BOUND_NS)) {
		U_LOG_E("zone_mask_destroy: work reading the mask %p did not finish within %.0f ms: the mask is left "
		        "behind",
		        (void *)mask, (double)VKN_WEAVE_FINISH_BOUND_NS / 1e6);
		vk_leave_behind_mask(c, mask);
		return;
	}
	mask_release(&c->vk, mask);
}

kvb_result
comp_vk_native_compositor_zone_mask_acquire_render_target(kvb_compositor_native *xcn,
                                                          struct comp_vk_native_zone_mask *mask,
                                                          VkImage *out_image,
                                                          VkImageView *out_view,
                                                          uint32_t *out_width,
                                                          uint32_t *out_height)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	if (mask == NULL || out_image == NULL || out_view == NULL || out_width == NULL || out_height == NULL ||
	    mask->render.image == VK_NULL_HANDLE) {
		return KVB_ERROR_ALLOCATION;
	}
	if (!zones_lock(c, "zone_mask_acquire_render_target")) {
		return KVB_ERROR_VULKAN;
	}
	// Read before the mutex goes for the wait.
	*out_image = mask->render.image;
	*out_view = mask->render.view;
	*out_width = mask->width;
	*out_height = mask->height;
	VkCommandBuffer cmd = one_time_begin(c);
	if (cmd == VK_NULL_HANDLE) {
		os_mutex_unlock(&c->mutex);
		return KVB_ERROR_VULKAN;
	}
	to_attachment(c, cmd, mask);
	mask->generation++;
	bool stuck = false;
	return one_time_submit(c, cmd, &stuck);
}

// Tiers 1 and 2: the whole mask cleared to the background, the rectangles
// to 1.
static kvb_result
mask_fill(struct comp_vk_native_compositor *c,
          struct comp_vk_native_zone_mask *mask,
          float background,
          const kvb_rect *rects,
          uint32_t count,
          const char *what)
{
	if (!zones_lock(c, what)) {
		return KVB_ERROR_VULKAN;
	}
	VkCommandBuffer cmd = one_time_begin(c);
	if (cmd == VK_NULL_HANDLE) {
		os_mutex_unlock(&c->mutex);
		return KVB_ERROR_VULKAN;
	}
	struct vk_local2d_fill_rect fill[VK_LOCAL2D_MAX_FILL_RECTS];
	uint32_t n = 0;
	for (uint32_t i = 0; i < count && n < VK_LOCAL2D_MAX_FILL_RECTS; i++) {
		fill[n++] = (struct vk_local2d_fill_rect){rects[i].x, rects[i].y, rects[i].w, rects[i].h};
	}
	to_attachment(c, cmd, mask);
	vk_local2d_fill_rects(&c->local2d.pipes, &c->vk, cmd, mask->render.fb, mask->width, mask->height, background,
	                      n > 0 ? fill : NULL, n, 1.0f);
	mask->generation++;
	bool stuck = false;
	return one_time_submit(c, cmd, &stuck);
}

kvb_result
comp_vk_native_compositor_zone_mask_set_rects(kvb_compositor_native *xcn,
                                              struct comp_vk_native_zone_mask *mask,
                                              uint32_t count,
                                              const kvb_rect *rects)
{
	if (mask == NULL || mask->render.fb == VK_NULL_HANDLE || (rects == NULL && count > 0)) {
		return KVB_ERROR_ALLOCATION;
	}
	return mask_fill(from_native(xcn), mask, 0.0f, rects, count, "zone_mask_set_rects");
}

kvb_result
comp_vk_native_compositor_zone_mask_set_whole_window(kvb_compositor_native *xcn,
                                                     struct comp_vk_native_zone_mask *mask,
                                                     bool inside)
{
	if (mask == NULL || mask->render.fb == VK_NULL_HANDLE) {
		return KVB_ERROR_ALLOCATION;
	}
	return mask_fill(from_native(xcn), mask, inside ? 1.0f : 0.0f, NULL, 0, "zone_mask_set_whole_window");
}

// The render image copied into the staged image, which shaders then read.
// Leaves the render image in COLOR_ATTACHMENT_OPTIMAL.
void
vk_zone_mask_record_stage(struct comp_vk_native_compositor *c, VkCommandBuffer cmd, struct comp_vk_native_zone_mask *m)
{
	struct vk_bundle *vk = &c->vk;
	vk_native_cmd_image_barrier(vk, cmd, m->render.image, (VkImageLayout)m->layout,
	                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	                            VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	vk_native_cmd_image_barrier(vk, cmd, m->staged.image, VK_IMAGE_LAYOUT_UNDEFINED,
	                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkImageCopy region = {
	    .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .extent = {m->width, m->height, 1},
	};
	vk->vkCmdCopyImage(cmd, m->render.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m->staged.image,
	                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
	vk_native_cmd_image_barrier(vk, cmd, m->staged.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	vk_native_cmd_image_barrier(vk, cmd, m->render.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
	                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
	                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	m->layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
}

kvb_result
comp_vk_native_compositor_zone_mask_submit(kvb_compositor_native *xcn, struct comp_vk_native_zone_mask *mask)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	if (mask == NULL || mask->render.image == VK_NULL_HANDLE || mask->staged.image == VK_NULL_HANDLE) {
		return KVB_ERROR_ALLOCATION;
	}
	if (!zones_lock(c, "zone_mask_submit")) {
		return KVB_ERROR_VULKAN;
	}
	VkCommandBuffer cmd = one_time_begin(c);
	if (cmd == VK_NULL_HANDLE) {
		os_mutex_unlock(&c->mutex);
		return KVB_ERROR_VULKAN;
	}
	vk_zone_mask_record_stage(c, cmd, mask);
	VkFence fence;
	if (one_time_queue(c, cmd, &fence) != KVB_SUCCESS) {
		os_mutex_unlock(&c->mutex);
		return KVB_ERROR_VULKAN;
	}
	// In force from here: whatever weaves next is queued after the copy.
	mask->generation++;
	mask->submitted = 1;
	c->zone_mask_generation++;
	c->active_zone_mask = mask;
	bool stuck = false;
	return one_time_finish(c, cmd, fence, &stuck);
}

void
comp_vk_native_compositor_set_zone_frame(kvb_compositor_native *xcn, void *mask)
{
	struct comp_vk_native_compositor *c = from_native(xcn);
	if (!zones_lock(c, "set_zone_frame")) {
		return;
	}
	c->frame_zone_mask = mask;
	os_mutex_unlock(&c->mutex);
}

/*
 *
 * The mask in force and its publication.
 *
 */

struct comp_vk_native_zone_mask *
vk_active_zone_mask(struct comp_vk_native_compositor *c)
{
	if (c->has_zone_3d) {
		struct comp_vk_native_zone_mask *f = c->frame_zone_mask;
		return f != NULL && f->render.image != VK_NULL_HANDLE ? f : NULL;
	}
	struct comp_vk_native_zone_mask *a = c->active_zone_mask;
	return a != NULL && a->submitted && a->staged.image != VK_NULL_HANDLE ? a : NULL;
}

bool
vk_zone_dp_supported(struct comp_vk_native_compositor *c)
{
	if (c->dp == NULL) {
		return false;
	}
	if (c->zone_caps_state != 0) {
		return c->zone_caps_state == 1;
	}
	kvb_dp_zone_caps caps = {.size = sizeof(caps)};
	if (kvb_dp_vk_get_zone_caps(c->dp, &caps) && caps.supported != 0) {
		c->zone_caps = caps;
		c->zone_caps_state = 1;
		U_LOG_W("VK zone DP: local zones supported, grid %ux%u max_mask %ux%u max_hz %u wish_fractional=%u "
		        "granularity=%u",
		        caps.grid_columns, caps.grid_rows, caps.max_mask_width, caps.max_mask_height, caps.max_mask_rate_hz,
		        caps.wish_fractional, caps.granularity);
		return true;
	}
	c->zone_caps_state = 2;
	return false;
}

void
vk_publish_zone_mask(struct comp_vk_native_compositor *c)
{
	if (!vk_zone_dp_supported(c)) {
		return;
	}
	VkImageView view = VK_NULL_HANDLE;
	uint32_t mw = 0, mh = 0;
	const struct comp_vk_native_zone_mask *source = NULL;
	if (c->has_zone_3d) {
		if (c->local2d.published.valid) {
			view = c->local2d.published.view;
			mw = c->local2d.published.width;
			mh = c->local2d.published.height;
			source = c->local2d.published.source;
		}
	} else {
		const struct comp_vk_native_zone_mask *a = c->active_zone_mask;
		if (a != NULL && a->submitted && a->staged.view != VK_NULL_HANDLE) {
			view = a->staged.view;
			mw = a->width;
			mh = a->height;
			source = a;
		}
	}
	if (view == VK_NULL_HANDLE) {
		if (c->zone_mask_published) {
			kvb_dp_vk_clear_local_zone_mask(c->dp);
			c->zone_mask_published = false;
			c->dp_mask = NULL;
		}
		return;
	}
	RECT rc;
	POINT tl = {0, 0};
	if (c->hwnd == NULL || !GetClientRect((HWND)c->hwnd, &rc) || rc.right - rc.left <= 0 ||
	    rc.bottom - rc.top <= 0 || !ClientToScreen((HWND)c->hwnd, &tl)) {
		return;
	}
	if (kvb_dp_vk_publish_local_zone_mask(c->dp, view, mw, mh, tl.x, tl.y, (uint32_t)(rc.right - rc.left),
	                                      (uint32_t)(rc.bottom - rc.top), c->zone_mask_generation)) {
		c->zone_mask_published = true;
		c->dp_mask = source;
	}
}

/*
 *
 * Commit start.
 *
 */

static void
vk_feed_rear_budget_zones(struct comp_vk_native_compositor *c)
{
	if (!comp_rear_budget_is_armed(&c->rear_budget)) {
		return;
	}
	uint32_t w = 0, h = 0;
	if (!client_size(c, &w, &h) && c->target != NULL) {
		comp_vk_native_target_get_size(c->target, &w, &h);
	}
	struct comp_rear_budget_rectf zones[COMP_REAR_BUDGET_MAX_ZONES];
	uint32_t n = 0;
	if (w != 0 && h != 0) {
		for (uint32_t i = 0; i < c->layers.layer_count && n < COMP_REAR_BUDGET_MAX_ZONES; i++) {
			const kvb_layer_data *d = &c->layers.layers[i].data;
			if (d->type != KVB_LAYER_ZONE_3D) {
				continue;
			}
			const kvb_rect *r = &d->zone_3d.zone_rect;
			zones[n++] = (struct comp_rear_budget_rectf){(float)r->x / (float)w, (float)r->y / (float)h,
			                                             (float)(r->x + r->w) / (float)w,
			                                             (float)(r->y + r->h) / (float)h};
		}
	}
	comp_rear_budget_set_zones(&c->rear_budget, zones, n, (uint64_t)os_monotonic_get_ns());
}

void
vk_zones_commit_begin(struct comp_vk_native_compositor *c)
{
	c->has_local_2d = false;
	c->has_zone_3d = false;
	for (uint32_t i = 0; i < c->layers.layer_count; i++) {
		const uint32_t type = c->layers.layers[i].data.type;
		c->has_local_2d = c->has_local_2d || type == KVB_LAYER_LOCAL_2D;
		c->has_zone_3d = c->has_zone_3d || type == KVB_LAYER_ZONE_3D;
	}
	vk_feed_rear_budget_zones(c);
}

// Whether the processor that weaves (the split's, else the compositor's)
// shows local zones.
static bool
vk_zones_local_supported(void *ctx)
{
	struct comp_vk_native_compositor *c = ctx;
	return c->split != NULL ? comp_vk_split_zone_dp_supported(c->split) : vk_zone_dp_supported(c);
}

void
vk_zones_fallback(struct comp_vk_native_compositor *c)
{
	if (comp_native_zones_force_3d_step(c->has_zone_3d, &c->zones_forced_3d, vk_zones_local_supported, c)) {
		vk_dp_request_display_mode(&c->base, true);
	}
}

void
vk_zones_fini(struct comp_vk_native_compositor *c)
{
	if (c->zone_mask_published) {
		kvb_dp_vk_clear_local_zone_mask(c->dp);
		c->zone_mask_published = false;
	}
	c->dp_mask = NULL;
	c->active_zone_mask = NULL;
	c->frame_zone_mask = NULL;
	// The device is idle by now.
	const uint32_t left = c->left_behind.mask_count;
	for (uint32_t i = 0; i < left && i < sizeof(c->left_behind.masks) / sizeof(c->left_behind.masks[0]); i++) {
		mask_release(&c->vk, c->left_behind.masks[i]);
	}
}
