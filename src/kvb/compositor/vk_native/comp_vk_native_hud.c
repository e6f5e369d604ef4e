// Two overlays of the Vulkan native compositor that do not go through the
// renderer: the HUD (a CPU-drawn diagnostic panel copied into the
// bottom-left corner of every presented frame, repaints included) and
// window-space layers (2D layers placed in fractions of the view, blended
// into every tile of the atlas with a horizontal shift per view so that they
// appear at a chosen depth). Both are recorded into the weave's command
// buffer under the compositor mutex and fail soft: whatever is missing skips
// the overlay, never the frame.
#include "comp_vk_native_internal.h"

#include "comp_multi.h"
#include "qwerty_device.h"
#include "math/m_api.h"

#include "os/os_time.h"
#include "util/u_logging.h"

#include <pthread.h>
#include <windows.h>
#include <string.h>

/*
 *
 * HUD.
 *
 */

void
vk_native_hud_init(struct comp_vk_native_compositor *c)
{
	// Only a window of the compositor's own carries the HUD.
	if (c->own_window == NULL) {
		return;
	}
	// On failure the handle is reset to NULL, so every later HUD call sees no HUD and returns
	// early.
	if (!u_hud_create(&c->hud, c->output_width)) {
		c->hud = NULL;
	}
}

bool
vk_compositor_update_hud(struct comp_vk_native_compositor *c, uint32_t width, uint32_t height, bool *out_redrawn)
{
	*out_redrawn = false;
	// Returning false makes vk_compositor_render_hud skip the overlay for this frame.
	if (c->hud == NULL || !u_hud_is_visible()) {
		return false;
	}
	// The presentation rate: every weave updates the HUD.
	const int64_t now = vkn_clock_now(&c->clock);
	// The first call assumes 16 ms. After that, the nanosecond clock difference divided by 1e6
	// gives milliseconds.
	const float interval = c->hud_last_ns == 0 ? 16.0f : (float)(now - c->hud_last_ns) / 1e6f;
	c->hud_last_ns = now;
	if (interval > 0.0f) {
		// This is a moving average weighted 0.1 toward the new sample: an average of 16 with a 26
		// ms interval becomes 17. A clock that did not advance leaves the average untouched.
		c->hud_frame_ms = 0.1f * interval + 0.9f * c->hud_frame_ms;
	}

	// Display size and the default viewer.
	float display_w_mm = 0.0f, display_h_mm = 0.0f;
	// The 600 mm viewer distance is used only for the fallback eyes below.
	float viewer_y_mm = 0.0f, viewer_z_mm = 600.0f;
	float dw = 0.0f, dh = 0.0f;
	// The system info wins over the display query. If both are missing, the display size stays 0.
	if (c->sys_info_valid) {
		display_w_mm = c->sys_info.display_width_m * 1000.0f;
		display_h_mm = c->sys_info.display_height_m * 1000.0f;
		viewer_y_mm = c->sys_info.nominal_viewer_y_m * 1000.0f;
		viewer_z_mm = c->sys_info.nominal_viewer_z_m * 1000.0f;
	} else if (kvb_dp_vk_get_display_dimensions(c->dp, &dw, &dh)) {
		display_w_mm = dw * 1000.0f;
		display_h_mm = dh * 1000.0f;
	}

	// Eyes and the rest of the panel.
	struct u_hud_data data = {0};
	kvb_eye_positions eyes = {0};
	if (vk_eye_positions(c, &eyes)) {
		// The eye count is clamped to the panel's capacity so the copy below cannot overrun
		// eyes_mm.
		data.eye_count = eyes.count < U_HUD_MAX_EYES ? eyes.count : U_HUD_MAX_EYES;
		for (uint32_t i = 0; i < data.eye_count; i++) {
			data.eyes_mm[i][0] = eyes.eyes[i].x * 1000.0f;
			data.eyes_mm[i][1] = eyes.eyes[i].y * 1000.0f;
			data.eyes_mm[i][2] = eyes.eyes[i].z * 1000.0f;
		}
	} else {
		// The fallback is two eyes 64 mm apart, centred on x, at the nominal viewer height and
		// distance.
		data.eye_count = 2;
		data.eyes_mm[0][0] = -32.0f;
		data.eyes_mm[1][0] = 32.0f;
		data.eyes_mm[0][1] = data.eyes_mm[1][1] = viewer_y_mm;
		data.eyes_mm[0][2] = data.eyes_mm[1][2] = viewer_z_mm;
	}
	const kvb_device *xdev = c->xdev;
	data.title = xdev != NULL ? xdev->str : "Unknown";
	data.frame_time_ms = c->hud_frame_ms;
	data.fps = c->hud_frame_ms > 0.0f ? 1000.0f / c->hud_frame_ms : 0.0f;
	data.mode_3d = c->mode_is_3d;
	// The mode index is checked against the mode count before indexing; otherwise mode_name stays
	// NULL from the zero initialiser.
	if (xdev != NULL && xdev->hmd != NULL && xdev->hmd->current_rendering_mode < xdev->rendering_mode_count) {
		data.mode_name = xdev->rendering_modes[xdev->hmd->current_rendering_mode].mode_name;
	}
	if (c->renderer != NULL) {
		data.render_width = c->renderer->view_width;
		data.render_height = c->renderer->view_height;
	}
	if (xdev != NULL && xdev->rendering_mode_count != 0) {
		comp_rendering_modes_max_atlas_size(xdev->rendering_modes, xdev->rendering_mode_count,
		                                    &data.swapchain_width, &data.swapchain_height);
	}
	data.window_width = width;
	data.window_height = height;
	data.display_width_mm = display_w_mm;
	data.display_height_mm = display_h_mm;

	// The keyboard-and-mouse head and its view rig.
	struct qwerty_device *qd =
	    c->xsysd != NULL ? qwerty_find_device(c->xsysd->xdevs, (size_t)c->xsysd->xdev_count) : NULL;
	// The identity orientation is only a starting value; the pose fields are read only when the
	// query succeeds.
	kvb_pose pose = {.orientation = {0.0f, 0.0f, 0.0f, 1.0f}};
	if (qd != NULL && qwerty_get_hmd_pose(c->xsysd->xdevs, (size_t)c->xsysd->xdev_count, &pose)) {
		const kvb_vec3 ahead = {0.0f, 0.0f, -1.0f};
		kvb_vec3 forward;
		// Forward is the -Z axis rotated by the head's orientation.
		math_quat_rotate_vec3(&pose.orientation, &ahead, &forward);
		data.position[0] = pose.position.x;
		data.position[1] = pose.position.y;
		data.position[2] = pose.position.z;
		data.forward[0] = forward.x;
		data.forward[1] = forward.y;
		data.forward[2] = forward.z;
		struct qwerty_system *qs = qd->sys;
		if (qs != NULL) {
			// All camera fields are read under view_mutex, so they come from one consistent state
			// of the rig.
			os_mutex_lock(&qs->view_mutex);
			data.camera_mode = qs->camera_mode;
			// In camera mode the camera's IPD factor is shown; in display mode the display's
			// parallax factor takes its place.
			data.ipd_factor = qs->camera_mode ? qs->camera.ipd_factor : qs->display.parallax_factor;
			data.convergence = qs->camera.convergence_diopters;
			data.vfov_tan = qs->camera.half_tan_vfov;
			data.meters_to_virtual = qs->camera.meters_to_virtual;
			data.virtual_height_m = qs->display.virtual_height_m;
			data.perspective = qs->display.perspective;
			data.perspective_display_height_m = qs->display_height_m;
			os_mutex_unlock(&qs->view_mutex);
		}
	}

	*out_redrawn = u_hud_update(c->hud, &data);
	return true;
}

static bool
ensure_hud_image(struct comp_vk_native_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	// The image is made once, at the HUD's size at first use.
	if (c->hud_image != VK_NULL_HANDLE) {
		return true;
	}
	const uint32_t w = u_hud_get_width(c->hud);
	const uint32_t h = u_hud_get_height(c->hud);
	// Linear tiling with a PREINITIALIZED layout lets host writes through mapped memory survive
	// the first layout transition. The image is only ever a blit source.
	VkImageCreateInfo ici = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = VK_FORMAT_R8G8B8A8_UNORM,
	    .extent = {w, h, 1},
	    .mipLevels = 1,
	    .arrayLayers = 1,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .tiling = VK_IMAGE_TILING_LINEAR,
	    .usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED,
	};
	VkResult ret = vk->vkCreateImage(vk->device, &ici, NULL, &c->hud_image);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create HUD VkImage: %d", ret);
		c->hud_image = VK_NULL_HANDLE;
		return false;
	}
	VkMemoryRequirements req;
	vk->vkGetImageMemoryRequirements(vk->device, c->hud_image, &req);
	uint32_t type = 0;
	// Host-coherent memory lets upload_hud's memcpy reach the device without an explicit flush.
	if (!vk_get_memory_type(vk, req.memoryTypeBits,
	                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &type)) {
		U_LOG_E("No host-visible memory type for HUD image");
		goto fail;
	}
	VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, NULL, req.size, type};
	ret = vk->vkAllocateMemory(vk->device, &mai, NULL, &c->hud_memory);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to allocate HUD memory: %d", ret);
		c->hud_memory = VK_NULL_HANDLE;
		goto fail;
	}
	if (vk->vkBindImageMemory(vk->device, c->hud_image, c->hud_memory, 0) != VK_SUCCESS) {
		U_LOG_E("Failed to allocate HUD memory: %d", VK_ERROR_OUT_OF_DEVICE_MEMORY);
		goto fail;
	}
	c->hud_width = w;
	c->hud_height = h;
	// The fresh flag means the image is still in PREINITIALIZED. The render step uses it to force
	// the first upload and to pick that as the old layout.
	c->hud_image_fresh = true;
	return true;

fail:
	if (c->hud_memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, c->hud_memory, NULL);
		c->hud_memory = VK_NULL_HANDLE;
	}
	vk->vkDestroyImage(vk->device, c->hud_image, NULL);
	c->hud_image = VK_NULL_HANDLE;
	return false;
}

// The canvas rows into the linear image, at its row pitch.
static void
upload_hud(struct comp_vk_native_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	VkImageSubresource sub = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
	VkSubresourceLayout layout;
	// A linear image's row pitch can exceed width x 4, so rows are copied one by one at that
	// pitch.
	vk->vkGetImageSubresourceLayout(vk->device, c->hud_image, &sub, &layout);
	uint8_t *dst = NULL;
	if (vk->vkMapMemory(vk->device, c->hud_memory, 0, VK_WHOLE_SIZE, 0, (void **)&dst) != VK_SUCCESS) {
		// If mapping fails, the image keeps its previous contents.
		return;
	}
	const uint8_t *src = u_hud_get_pixels(c->hud);
	for (uint32_t y = 0; y < c->hud_height; y++) {
		// The source rows are packed tightly as RGBA8, width x 4 bytes each.
		memcpy(dst + layout.offset + (size_t)y * layout.rowPitch, src + (size_t)y * c->hud_width * 4,
		       (size_t)c->hud_width * 4);
	}
	vk->vkUnmapMemory(vk->device, c->hud_memory);
}

void
vk_compositor_render_hud(struct comp_vk_native_compositor *c,
                         VkCommandBuffer cmd,
                         VkImage target,
                         uint32_t target_width,
                         uint32_t target_height,
                         VkImageLayout target_layout)
{
	struct vk_bundle *vk = &c->vk;
	bool redrawn = false;
	if (cmd == VK_NULL_HANDLE || !vk_compositor_update_hud(c, target_width, target_height, &redrawn)) {
		return;
	}
	if (!ensure_hud_image(c)) {
		return;
	}
	const bool first = c->hud_image_fresh;
	// Without a repaint, the pixels from the last upload are still in the image.
	if (redrawn || first) {
		upload_hud(c);
	}
	// The HUD in the bottom-left corner with a 10-pixel margin, clipped to
	// the target.
	const int32_t x0 = 10;
	// For a 1080-pixel target and a 300-pixel HUD, y1 is 1070 and y0 is 770. A 1200-pixel HUD
	// gives y0 -130, so the top 130 source rows are cut: sy 130, h 1070, dy 0.
	const int32_t y1 = (int32_t)target_height - 10;
	const int32_t y0 = y1 - (int32_t)c->hud_height;
	int32_t w = (int32_t)c->hud_width;
	int32_t h = (int32_t)c->hud_height;
	int32_t sy = 0;
	int32_t dy = y0;
	if (dy < 0) {
		sy = -dy;
		h += dy;
		dy = 0;
	}
	// The right edge is clipped: a 200-pixel target with a 256-pixel HUD leaves w = 190.
	if (x0 + w > (int32_t)target_width) {
		w = (int32_t)target_width - x0;
	}
	// A target too small for the margin gives w or h <= 0, and nothing is recorded.
	if (w <= 0 || h <= 0) {
		return;
	}
	// The frame under the HUD was drawn (woven) or copied (unwoven atlas):
	// wait for either kind of write.
	vk_native_cmd_image_barrier(vk, cmd, target, target_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	// On first use the image leaves PREINITIALIZED, which keeps the host-written texels. Later it
	// leaves GENERAL, where the barrier after the blit puts it back.
	vk_native_cmd_image_barrier(vk, cmd, c->hud_image,
	                            first ? VK_IMAGE_LAYOUT_PREINITIALIZED : VK_IMAGE_LAYOUT_GENERAL,
	                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_HOST_WRITE_BIT,
	                            VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkImageBlit blit = {
	    .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .srcOffsets = {{0, sy, 0}, {w, sy + h, 1}},
	    .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .dstOffsets = {{x0, dy, 0}, {x0 + w, dy + h, 1}},
	};
	vk->vkCmdBlitImage(cmd, c->hud_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
	                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
	// The image returns to GENERAL, which is the old layout the next frame's barrier assumes once
	// the fresh flag is cleared.
	vk_native_cmd_image_barrier(vk, cmd, c->hud_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
	                            VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_HOST_BIT);
	// The target goes back to the layout the caller handed in.
	vk_native_cmd_image_barrier(vk, cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, target_layout,
	                            VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
	// The flag is cleared only after a blit is recorded. An early return above leaves it set, so
	// the next frame still transitions from PREINITIALIZED.
	c->hud_image_fresh = false;
}

/*
 *
 * Window-space layers.
 *
 */

// Truncates a pixel coordinate to an integer; NaN gives 0 and values beyond
// +-2^30 (never on any framebuffer) are held there, so that an absurd layer
// value cannot overflow the conversion.
static int32_t
pixel_trunc(double v)
{
	const double limit = 1073741824.0;
	// `v == v` is false only for NaN.
	if (!(v == v)) {
		return 0;
	}
	v = v < -limit ? -limit : (v > limit ? limit : v);
	return (int32_t)v;
}

void
vkn_window_space_rect(const kvb_layer_window_space_data *ws,
                      uint32_t tile,
                      uint32_t columns,
                      uint32_t rows,
                      uint32_t tile_width,
                      uint32_t tile_height,
                      int32_t *out_x,
                      int32_t *out_y,
                      int32_t *out_w,
                      int32_t *out_h)
{
	// Tiles are numbered row-major: tile 5 of a 4-column atlas is column 1, row 1.
	const uint32_t n = columns * rows;
	const uint32_t column = tile % columns;
	const uint32_t row = tile / columns;
	// The shift runs from -disparity/2 at tile 0 to +disparity/2 at the last tile, in tile widths.
	// With 4 tiles and disparity 0.1, tile 0 gets -0.05 and tile 1 gets about -0.0167.
	const float shift = n < 2 ? 0.0f : (float)tile / (float)(n - 1) * ws->disparity - ws->disparity / 2.0f;
	*out_y = pixel_trunc((double)((float)tile_height * ws->y + (float)tile_height * (float)row));
	*out_w = pixel_trunc((double)((float)tile_width * ws->width));
	*out_h = pixel_trunc((double)((float)tile_height * ws->height));
	*out_x = pixel_trunc((double)((shift + ws->x) * (float)tile_width + (float)tile_width * (float)column));
}

// A framebuffer of the blend's pass over the atlas view, from the two-entry
// cache.
static VkFramebuffer
atlas_framebuffer(struct comp_vk_native_compositor *c, VkImageView view, uint32_t width, uint32_t height)
{
	struct vk_bundle *vk = &c->vk;
	for (int i = 0; i < 2; i++) {
		// The cache is keyed by view. A cached view at a different size is destroyed and rebuilt,
		// since a framebuffer is fixed to its size.
		if (c->ws_fb[i].fb == VK_NULL_HANDLE || c->ws_fb[i].view != view) {
			continue;
		}
		if (c->ws_fb[i].width == width && c->ws_fb[i].height == height) {
			return c->ws_fb[i].fb;
		}
		U_LOG_W("[VK native] window-space atlas fb evicted: view reused at %ux%u (was %ux%u)", width, height,
		        c->ws_fb[i].width, c->ws_fb[i].height);
		vk->vkDestroyFramebuffer(vk->device, c->ws_fb[i].fb, NULL);
		memset(&c->ws_fb[i], 0, sizeof(c->ws_fb[i]));
	}
	// An empty slot is preferred. When both slots are in use, slot 0 is always the one evicted.
	int slot = c->ws_fb[0].fb == VK_NULL_HANDLE ? 0 : (c->ws_fb[1].fb == VK_NULL_HANDLE ? 1 : -1);
	if (slot < 0) {
		vk->vkDestroyFramebuffer(vk->device, c->ws_fb[0].fb, NULL);
		memset(&c->ws_fb[0], 0, sizeof(c->ws_fb[0]));
		slot = 0;
	}
	VkFramebufferCreateInfo fci = {
	    .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
	    .renderPass = c->ws_blend.render_pass,
	    .attachmentCount = 1,
	    .pAttachments = &view,
	    .width = width,
	    .height = height,
	    .layers = 1,
	};
	VkFramebuffer fb = VK_NULL_HANDLE;
	// On failure the chosen slot stays empty, and the caller skips its window-space layers for
	// this frame.
	if (vk->vkCreateFramebuffer(vk->device, &fci, NULL, &fb) != VK_SUCCESS) {
		U_LOG_E("[VK native] atlas framebuffer creation failed (%ux%u); window-space layers will be skipped", width,
		        height);
		return VK_NULL_HANDLE;
	}
	c->ws_fb[slot].fb = fb;
	c->ws_fb[slot].view = view;
	c->ws_fb[slot].width = width;
	c->ws_fb[slot].height = height;
	return fb;
}

void
vk_native_forget_window_space_framebuffers(struct comp_vk_native_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	for (int i = 0; i < 2; i++) {
		if (c->ws_fb[i].fb != VK_NULL_HANDLE) {
			vk->vkDestroyFramebuffer(vk->device, c->ws_fb[i].fb, NULL);
		}
		memset(&c->ws_fb[i], 0, sizeof(c->ws_fb[i]));
	}
}

// Guards every swapchain's owner link and each compositor's list of them. It
// is taken before a compositor mutex, never while one is held.
static pthread_mutex_t g_ws_track_lock = PTHREAD_MUTEX_INITIALIZER;

void
vk_native_window_space_track(struct comp_vk_native_compositor *c, struct comp_vk_native_swapchain *sc)
{
	// The swapchain is pushed at the head of the compositor's list, under the global lock.
	pthread_mutex_lock(&g_ws_track_lock);
	sc->owner = c;
	sc->owner_next = c->ws_sources;
	c->ws_sources = sc;
	pthread_mutex_unlock(&g_ws_track_lock);
}

bool
vk_native_window_space_untrack(struct comp_vk_native_swapchain *sc)
{
	pthread_mutex_lock(&g_ws_track_lock);
	struct comp_vk_native_compositor *c = sc->owner;
	if (c == NULL) {
		// Never tracked, or its compositor is gone (after a device idle).
		pthread_mutex_unlock(&g_ws_track_lock);
		return true;
	}
	// Walking through the link pointer unlinks the head and inner nodes alike.
	for (struct comp_vk_native_swapchain **link = &c->ws_sources; *link != NULL; link = &(*link)->owner_next) {
		if (*link == sc) {
			*link = sc->owner_next;
			break;
		}
	}
	sc->owner = NULL;
	sc->owner_next = NULL;
	// The compositor's mutex is waited for outside the track lock, which
	// every compositor's swapchain creation takes; the compositor's destroy
	// waits for this to finish before it goes.
	__atomic_add_fetch(&c->ws_untracking, 1, __ATOMIC_ACQ_REL);
	// The counter is raised before the track lock is released. vk_native_window_space_untrack_all,
	// which empties the list under that lock and then waits for the counter, therefore cannot miss
	// this call's use of c.
	pthread_mutex_unlock(&g_ws_track_lock);
	bool idle = false;
	// The last frame may still read these images: it goes out first, with
	// the compositor free.
	vk_weave_finish(c, VKN_WEDGE_LOCK_BOUND_NS);
	// On success this returns with c->mutex held; it is released once the views are forgotten.
	if (vk_lock_output_idle(c, VKN_WEDGE_LOCK_BOUND_NS)) {
		// An application frame's weave is submitted without a wait: the
		// last frames may still sample these images on the GPU. They are
		// waited for with the mutex let go and the output held, so that no
		// frame samples the images meanwhile. Images kept alive under
		// pending work keep their cached views too.
		vk_weave_retire_locked(c);
		// With the output still busy, idle stays false and the cached views are left in place; the
		// caller learns this from the false return.
		if (!vk_output_busy(c)) {
			vk_output_hold_unlock(c);
			idle = vk_work_drain(c, VKN_WEAVE_FINISH_BOUND_NS);
			vk_output_hold_relock(c);
		}
		// The views are forgotten only after the drain confirmed the GPU no longer uses the
		// images.
		for (uint32_t i = 0; i < sc->image_count && idle; i++) {
			vk_hud_blend_forget_image(&c->ws_blend, &c->vk, sc->images[i].image);
		}
		os_mutex_unlock(&c->mutex);
	} else {
		// A wedged weave holds the mutex: the cache goes as a whole before
		// its next use instead.
		__atomic_store_n(&c->ws_cache_stale, true, __ATOMIC_RELEASE);
	}
	// Nothing of c is touched after the decrement, because untrack_all's wait may end right here.
	__atomic_sub_fetch(&c->ws_untracking, 1, __ATOMIC_ACQ_REL);
	return idle;
}

void
vk_native_window_space_untrack_all(struct comp_vk_native_compositor *c)
{
	// Every tracked swapchain loses its owner, so a later untrack of it returns true at once.
	pthread_mutex_lock(&g_ws_track_lock);
	struct comp_vk_native_swapchain *sc = c->ws_sources;
	while (sc != NULL) {
		struct comp_vk_native_swapchain *next = sc->owner_next;
		sc->owner = NULL;
		sc->owner_next = NULL;
		sc = next;
	}
	c->ws_sources = NULL;
	pthread_mutex_unlock(&g_ws_track_lock);
	// A swapchain destroy still forgetting its images holds a pointer to this
	// compositor: its wait for the mutex is bounded, and so is this one.
	const int64_t start = os_monotonic_get_ns();
	// The wait is bounded at the wedge bound plus one second, polling every millisecond.
	while (__atomic_load_n(&c->ws_untracking, __ATOMIC_ACQUIRE) != 0 &&
	       os_monotonic_get_ns() - start < VKN_WEDGE_LOCK_BOUND_NS + 1000000000ll) {
		Sleep(1);
	}
}

void
vk_compositor_render_window_space_into_atlas(struct comp_vk_native_compositor *c,
                                             VkCommandBuffer cmd,
                                             VkImage atlas,
                                             VkImageView atlas_view,
                                             uint32_t atlas_width,
                                             uint32_t atlas_height,
                                             uint32_t tile_width,
                                             uint32_t tile_height,
                                             uint32_t columns,
                                             uint32_t rows)
{
	struct vk_bundle *vk = &c->vk;
	bool any = false;
	// The scan stops at the first window-space layer; frames without one record nothing.
	for (uint32_t i = 0; i < c->layers.layer_count && !any; i++) {
		any = c->layers.layers[i].data.type == KVB_LAYER_WINDOW_SPACE;
	}
	if (!any || cmd == VK_NULL_HANDLE || tile_width == 0 || tile_height == 0 || columns == 0 || rows == 0) {
		return;
	}
	// Init is tried only once. A failure is remembered, so later frames skip the layers instead of
	// retrying.
	if (!c->ws_blend_tried) {
		c->ws_blend_tried = true;
		c->ws_blend_ok = vk_hud_blend_init(&c->ws_blend, vk, c->renderer->format);
		if (!c->ws_blend_ok) {
			U_LOG_E("[VK native] window-space alpha-blend init failed; layers will be skipped");
		}
	}
	if (!c->ws_blend_ok) {
		return;
	}
	// The exchange clears the stale mark in the same step as reading it, so a mark set by an
	// untrack that could not take the mutex is handled exactly once.
	if (__atomic_exchange_n(&c->ws_cache_stale, false, __ATOMIC_ACQ_REL)) {
		vk_hud_blend_forget_all(&c->ws_blend, vk);
	}
	vk_hud_blend_new_frame(&c->ws_blend);
	VkFramebuffer fb = atlas_framebuffer(c, atlas_view, atlas_width, atlas_height);
	if (fb == VK_NULL_HANDLE) {
		return;
	}
	// The atlas must arrive in SHADER_READ_ONLY_OPTIMAL and leaves the same way after the last
	// barrier.
	vk_native_cmd_image_barrier(vk, cmd, atlas, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
	                            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
	const uint32_t n = columns * rows;
	for (uint32_t i = 0; i < c->layers.layer_count; i++) {
		const struct comp_layer *layer = &c->layers.layers[i];
		if (layer->data.type != KVB_LAYER_WINDOW_SPACE || layer->sc_array[0] == NULL) {
			continue;
		}
		const kvb_layer_window_space_data *ws = &layer->data.window_space;
		struct comp_vk_native_swapchain *sc = vkn_swapchain(layer->sc_array[0]);
		const VkImage image = vkn_swapchain_image(sc, ws->sub.image_index);
		if (image == VK_NULL_HANDLE || vkn_swapchain_compose_view(sc, ws->sub.image_index) == VK_NULL_HANDLE) {
			continue;
		}
		// Only the sub-image's array slice changes layout; it moves to shader-read for sampling
		// and back to attachment after its stamps.
		const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, ws->sub.array_index, 1};
		VkImageMemoryBarrier to_read = {
		    .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
		    .srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		    .dstAccessMask = VK_ACCESS_SHADER_READ_BIT,
		    .oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
		    .newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
		    .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
		    .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
		    .image = image,
		    .subresourceRange = range,
		};
		vk->vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
		                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, NULL, 0, NULL, 1, &to_read);
		for (uint32_t j = 0; j < n; j++) {
			int32_t x, y, w, h;
			vkn_window_space_rect(ws, j, columns, rows, tile_width, tile_height, &x, &y, &w, &h);
			// Placement is logged only for tile 0, and only when the mode, grid, view count or
			// tile size changes.
			if (j == 0) {
				const uint32_t key[6] = {c->mode_is_3d ? 1u : 0u, columns, rows, c->layout.view_count, tile_width,
				                         tile_height};
				if (memcmp(key, c->ws_logged, sizeof(key)) != 0) {
					memcpy(c->ws_logged, key, sizeof(key));
					U_LOG_W("[VK native] window-space placement: 3d=%d tiles=%ux%u views=%u view=%ux%u atlas=%ux%u "
					        "first stamp dst=(%d,%d %dx%d) ws=(%.3f,%.3f %.3fx%.3f disp=%.3f)",
					        c->mode_is_3d ? 1 : 0, columns, rows, c->layout.view_count, tile_width, tile_height,
					        atlas_width, atlas_height, x, y, w, h, (double)ws->x, (double)ws->y,
					        (double)ws->width, (double)ws->height, (double)ws->disparity);
				}
			}
			// Layers with zero or negative pixel size are skipped for that tile only.
			if (w > 0 && h > 0) {
				// Viewed in the swapchain's compose format: a BGRA image keeps
				// its channel order, an sRGB one its encoded values.
				vk_hud_blend_draw(&c->ws_blend, vk, cmd, fb, atlas_width, atlas_height, image, sc->compose_format,
				                  ws->sub.array_index, x, y, (uint32_t)w, (uint32_t)h);
			}
		}
		VkImageMemoryBarrier back = to_read;
		back.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
		back.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
		back.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
		back.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
		vk->vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
		                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, NULL, 0, NULL, 1, &back);
	}
	vk_native_cmd_image_barrier(vk, cmd, atlas, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
}

void
vk_native_hud_fini(struct comp_vk_native_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	if (c->hud_image != VK_NULL_HANDLE) {
		vk->vkDestroyImage(vk->device, c->hud_image, NULL);
		c->hud_image = VK_NULL_HANDLE;
	}
	if (c->hud_memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, c->hud_memory, NULL);
		c->hud_memory = VK_NULL_HANDLE;
	}
	u_hud_destroy(&c->hud);
	vk_native_forget_window_space_framebuffers(c);
	// Blend state is torn down only if init was tried. Resetting both flags lets a later
	// window-space frame try init again.
	if (c->ws_blend_tried) {
		vk_hud_blend_fini(&c->ws_blend, vk);
		c->ws_blend_tried = false;
		c->ws_blend_ok = false;
	}
}
