// Atlas read-back of the Vulkan native compositor: the frame's atlas (the
// application's own image in a zero-copy frame) copied into a host-visible
// buffer on the application's queue (waited for, bounded, with the
// compositor mutex let go) and written as a PNG.
#include "comp_vk_native_internal.h"

#include "util/u_debug.h"
#include "util/u_logging.h"

#include <stb_image_write.h>

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Reads the frame's atlas back into a PNG on request, and runs a debug "tap" that saves the
// presented target plus the two local-2D images. vk_native_dispatch_capture checks the pending
// capture order against the current mode, calls vk_capture_atlas_png, reports the result to the
// request mailbox and clears the order. The tap has two steps. vk_native_tap_record adds copies
// into the frame's own command buffer and sets tap.due. vk_native_tap_finish must run once that
// frame is done, to write the PNGs and free the buffers. All compositors in the process share the
// tap folder and trigger path, which are built once.
DEBUG_GET_ONCE_BOOL_OPTION(raw_alpha, "HVN_ATLAS_CAPTURE_RAW_ALPHA", false)

bool
vk_find_host_memory_type(struct vk_bundle *vk, uint32_t type_bits, uint32_t *out_index)
{
	// Coherent as well as host-visible, so the mapped bytes show the GPU's copy without an
	// invalidate call.
	const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
	for (uint32_t i = 0; i < vk->device_memory_props.memoryTypeCount; i++) {
		// Bit i of type_bits allows memory type i, and the first allowed type with both flags
		// wins. When no type fits, out_index is left untouched and false is returned.
		if ((type_bits & (1u << i)) != 0 && (vk->device_memory_props.memoryTypes[i].propertyFlags & want) == want) {
			*out_index = i;
			return true;
		}
	}
	return false;
}

// Returns true only when the PNG was written. A frame-specific atlas takes priority over the
// renderer's own atlas, and the renderer is required either way for its pool and its fallback
// layout.
bool
vk_capture_atlas_png(struct comp_vk_native_compositor *c, const char *path)
{
	struct vk_bundle *vk = &c->vk;
	struct comp_vk_native_renderer *r = c->renderer;

	// Source, layout, extent, format.
	VkImage src = c->frame_atlas.image != VK_NULL_HANDLE ? c->frame_atlas.image : (r != NULL ? r->atlas : NULL);
	if (src == VK_NULL_HANDLE || r == NULL) {
		return false;
	}
	uint32_t cols, rows, tw, th;
	// Uses the compositor's layout only when its view count and view size are all set, and
	// otherwise falls back to the renderer's grid.
	if (c->layout.view_count != 0 && c->layout.view_width != 0 && c->layout.view_height != 0) {
		cols = c->layout.tile_columns;
		rows = c->layout.tile_rows;
		tw = c->layout.view_width;
		th = c->layout.view_height;
	} else {
		cols = r->tile_columns;
		rows = r->tile_rows;
		tw = r->view_width;
		th = r->view_height;
	}
	if (cols == 0 || rows == 0 || tw == 0 || th == 0) {
		return false;
	}
	uint32_t ew = c->frame_atlas.width != 0 ? c->frame_atlas.width : r->atlas_width;
	uint32_t eh = c->frame_atlas.height != 0 ? c->frame_atlas.height : r->atlas_height;
	// The copy is capped at the tile grid. For example, 2 columns of 960 give 1920, so a 2048-wide
	// atlas reads 1920 pixels, and an atlas reporting width 0 also reads 1920.
	uint32_t w = ew == 0 ? cols * tw : (ew < cols * tw ? ew : cols * tw);
	uint32_t h = eh == 0 ? rows * th : (eh < rows * th ? eh : rows * th);
	VkFormat format = c->frame_atlas.format != VK_FORMAT_UNDEFINED ? c->frame_atlas.format : r->format;
	// BGRA bytes have R and B swapped compared with the RGBA order the PNG writer expects.
	const bool swap_rb = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;

	// Buffer and command buffer.
	VkBuffer buffer = VK_NULL_HANDLE;
	VkDeviceMemory memory = VK_NULL_HANDLE;
	VkCommandBuffer cmd = VK_NULL_HANDLE;
	bool ok = false;
	// Sized at 4 bytes per texel for w x h, which matches the tightly packed copy region below.
	VkBufferCreateInfo bci = {
	    .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
	    .size = (VkDeviceSize)w * h * 4,
	    .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	};
	if (vk->vkCreateBuffer(vk->device, &bci, NULL, &buffer) != VK_SUCCESS) {
		return false;
	}
	VkMemoryRequirements req;
	vk->vkGetBufferMemoryRequirements(vk->device, buffer, &req);
	uint32_t type = 0;
	if (!vk_find_host_memory_type(vk, req.memoryTypeBits, &type)) {
		goto out;
	}
	VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, NULL, req.size, type};
	if (vk->vkAllocateMemory(vk->device, &mai, NULL, &memory) != VK_SUCCESS ||
	    vk->vkBindBufferMemory(vk->device, buffer, memory, 0) != VK_SUCCESS) {
		goto out;
	}
	// Taken from the renderer's command pool and returned to it at out.
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, NULL, r->pool,
	                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
	if (vk->vkAllocateCommandBuffers(vk->device, &cai, &cmd) != VK_SUCCESS) {
		// Reset so the cleanup at out does not free a handle that was never allocated.
		cmd = VK_NULL_HANDLE;
		goto out;
	}

	// Record, submit, wait.
	VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, NULL,
	                               VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, NULL};
	vk->vkBeginCommandBuffer(cmd, &bi);
	// The source's current layout, access and stage. The zero-copy state applies only when the
	// source is not the renderer's own atlas. The second barrier puts the image back in that
	// state, so later users find it unchanged.
	const struct vkn_atlas_state st = vkn_atlas_source_state(src != r->atlas && c->frame_atlas.zero_copy);
	vk_native_cmd_image_barrier(vk, cmd, src, st.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, st.access,
	                            VK_ACCESS_TRANSFER_READ_BIT, st.stage, VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkBufferImageCopy region = {
	    .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .imageExtent = {w, h, 1},
	};
	vk->vkCmdCopyImageToBuffer(cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
	vk_native_cmd_image_barrier(vk, cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, st.layout,
	                            VK_ACCESS_TRANSFER_READ_BIT, st.access, VK_PIPELINE_STAGE_TRANSFER_BIT, st.stage);
	vk->vkEndCommandBuffer(cmd);
	// The copy is submitted and waited for with the compositor free and the
	// output held: nothing weaves over the source or frees it meanwhile. A
	// frame woven just before goes out first, after its own fence, so that
	// its present is not left behind the copy.
	vk_output_hold_unlock(c);
	vk_weave_finish(c, VKN_WEDGE_LOCK_BOUND_NS);
	VkFence fence = VK_NULL_HANDLE;
	// The fence is given back even when the call fails, which is why the code below checks it
	// separately from the result.
	VkResult waited = vkn_submit_fenced(vk, vk->main_queue, cmd, VK_NULL_HANDLE, &fence);
	const bool submitted = waited == VK_SUCCESS;
	if (submitted) {
		// Bounded wait. A timeout or error leaves waited set to something other than VK_SUCCESS.
		waited = vk_step_wait(c, &fence, "The atlas capture's copy");
	}
	vk_output_hold_relock(c);
	if (submitted && waited != VK_SUCCESS) {
		// The copy may still write the buffer: it is left behind with it.
		return false;
	}
	// Destroyed only after a finished wait or a failed submit, so the GPU is no longer using it.
	if (fence != VK_NULL_HANDLE) {
		vk->vkDestroyFence(vk->device, fence, NULL);
	}
	if (!submitted) {
		goto out;
	}

	// Pixels to PNG.
	void *mapped = NULL;
	if (vk->vkMapMemory(vk->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
		goto out;
	}
	// The swizzle and alpha pass work on a heap copy, not on the mapped memory. If the malloc
	// fails, ok stays false and the code goes on to unmap.
	uint8_t *px = malloc((size_t)w * h * 4);
	if (px != NULL) {
		memcpy(px, mapped, (size_t)w * h * 4);
		const bool raw_alpha = debug_get_bool_option_raw_alpha();
		for (size_t i = 0; i < (size_t)w * h; i++) {
			if (swap_rb) {
				uint8_t t = px[i * 4];
				px[i * 4] = px[i * 4 + 2];
				px[i * 4 + 2] = t;
			}
			if (!raw_alpha) {
				// Alpha is forced opaque so the PNG shows colour only. The raw-alpha debug option
				// keeps the stored alpha.
				px[i * 4 + 3] = 255;
			}
		}
		// Row stride is w*4, matching the packed buffer.
		ok = stbi_write_png(path, (int)w, (int)h, 4, px, (int)w * 4) != 0;
		free(px);
	}
	vk->vkUnmapMemory(vk->device, memory);

// Each handle is freed only if it was created, so every early goto above can share this one
// cleanup.
out:
	if (cmd != VK_NULL_HANDLE) {
		vk->vkFreeCommandBuffers(vk->device, r->pool, 1, &cmd);
	}
	if (buffer != VK_NULL_HANDLE) {
		vk->vkDestroyBuffer(vk->device, buffer, NULL);
	}
	if (memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, memory, NULL);
	}
	return ok;
}

// Does nothing unless a capture is pending for exactly this mode.
void
vk_native_dispatch_capture(struct comp_vk_native_compositor *c, int32_t mode)
{
	struct u_atlas_capture_order *o = &c->capture;
	if (!o->requested || o->projection != mode) {
		return;
	}
	const bool ok = vk_capture_atlas_png(c, o->path);
	if (ok) {
		U_LOG_I("Atlas captured (mode=%u) to %s", (unsigned)mode, o->path);
	} else {
		U_LOG_W("Atlas capture failed (mode=%u path=%s)", (unsigned)mode, o->path);
	}
	// Reports back only for orders that came from the mailbox, and only when the mailbox was
	// opened successfully.
	if (o->from_request && c->capture_mailbox_ok) {
		mcp_capture_mailbox_complete(&c->capture_mailbox, o->request_sequence, ok ? 1 : 0);
	}
	// Cleared on failure as well, so a failed capture is never retried on later frames.
	o->requested = 0;
	o->from_request = 0;
}

/*
 *
 * Composite tap.
 *
 */

static struct
{
	// Makes build_tap_paths run once per process, whichever compositor records first.
	INIT_ONCE once;
	char folder[MAX_PATH];
	// Room for the folder plus the file name appended to it.
	char trigger[MAX_PATH + 64];
} g_tap = {INIT_ONCE_STATIC_INIT, {0}, {0}};

// Always returns TRUE, so InitOnceExecuteOnce treats the paths as built even when the fallback
// folder is used.
static BOOL CALLBACK
build_tap_paths(PINIT_ONCE once, PVOID param, PVOID *context)
{
	(void)once;
	(void)param;
	(void)context;
	DWORD n = GetEnvironmentVariableA("TEMP", g_tap.folder, sizeof(g_tap.folder));
	// GetEnvironmentVariableA returns 0 when TEMP is unset, and the size it needs when the buffer
	// is too small. Either case falls back to the fixed folder.
	if (n == 0 || n >= sizeof(g_tap.folder)) {
		snprintf(g_tap.folder, sizeof(g_tap.folder), "C:\\Temp");
	}
	snprintf(g_tap.trigger, sizeof(g_tap.trigger), "%s\\halvorn_composite_tap_trigger", g_tap.folder);
	return TRUE;
}

// A host-visible buffer of width x height x 4 bytes and the recorded copy of
// image into it (the image returns to its layout).
static bool
tap_copy(struct comp_vk_native_compositor *c,
         VkCommandBuffer cmd,
         VkImage image,
         VkImageLayout layout,
         VkAccessFlags access,
         VkPipelineStageFlags stage,
         uint32_t w,
         uint32_t h,
         VkBuffer *out_buffer,
         VkDeviceMemory *out_memory)
{
	// Records only the copy commands; the caller still has to submit the command buffer. On
	// failure, whatever handles were created are left in the out slots for vk_native_tap_finish to
	// free.
	struct vk_bundle *vk = &c->vk;
	VkBufferCreateInfo bci = {
	    .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
	    .size = (VkDeviceSize)w * h * 4,
	    .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	};
	// A null image or a zero extent fails before creating anything, with the buffer slot set to
	// null.
	if (image == VK_NULL_HANDLE || w == 0 || h == 0 ||
	    vk->vkCreateBuffer(vk->device, &bci, NULL, out_buffer) != VK_SUCCESS) {
		*out_buffer = VK_NULL_HANDLE;
		return false;
	}
	VkMemoryRequirements req;
	vk->vkGetBufferMemoryRequirements(vk->device, *out_buffer, &req);
	uint32_t type = 0;
	VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, NULL, req.size, 0};
	// The comma expression stores the chosen type index before vkAllocateMemory reads it.
	if (!vk_find_host_memory_type(vk, req.memoryTypeBits, &type) ||
	    (mai.memoryTypeIndex = type, vk->vkAllocateMemory(vk->device, &mai, NULL, out_memory)) != VK_SUCCESS) {
		*out_memory = VK_NULL_HANDLE;
		return false;
	}
	if (vk->vkBindBufferMemory(vk->device, *out_buffer, *out_memory, 0) != VK_SUCCESS) {
		return false;
	}
	vk_native_cmd_image_barrier(vk, cmd, image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, access,
	                            VK_ACCESS_TRANSFER_READ_BIT, stage, VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkBufferImageCopy region = {
	    .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .imageExtent = {w, h, 1},
	};
	vk->vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, *out_buffer, 1, &region);
	vk_native_cmd_image_barrier(vk, cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout,
	                            VK_ACCESS_TRANSFER_READ_BIT, access, VK_PIPELINE_STAGE_TRANSFER_BIT, stage);
	return true;
}

void
vk_native_tap_record(struct comp_vk_native_compositor *c, VkCommandBuffer cmd, VkImage image, uint32_t w, uint32_t h)
{
	// Cleared first, so any early return leaves no tap for vk_native_tap_finish to write.
	c->tap.due = false;
	// The trigger path has to exist before GetFileAttributesA checks for the trigger file.
	InitOnceExecuteOnce(&g_tap.once, build_tap_paths, NULL, NULL);
	// Only a frame that composed 2D content over the weave has a tap.
	if (cmd == VK_NULL_HANDLE || !c->local2d.last.composed ||
	    GetFileAttributesA(g_tap.trigger) == INVALID_FILE_ATTRIBUTES) {
		return;
	}
	const struct vkn_local2d *l = &c->local2d;
	const VkPipelineStageFlags attach_stage =
	    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
	// The target is expected in PRESENT_SRC after colour-attachment or transfer writes. tap_copy
	// puts it back in that layout.
	bool ok = tap_copy(c, cmd, image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
	                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT, attach_stage, w, h,
	                   &c->tap.buffer, &c->tap.memory);
	// The weave and local-2D scratch images are read at the region size of the last composition,
	// not at the target size.
	const VkImage scratch[2] = {l->weave.image, l->scratch.image};
	for (int i = 0; i < 2 && ok; i++) {
		ok = tap_copy(c, cmd, scratch[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
		              VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, l->last.region_width, l->last.region_height,
		              &c->tap_scratch.buffer[i], &c->tap_scratch.memory[i]);
	}
	// On a partial failure, vk_native_tap_finish with completed=false frees the buffers that were
	// already made, without writing anything.
	if (!ok) {
		vk_native_tap_finish(c, false);
		return;
	}
	c->tap.width = w;
	c->tap.height = h;
	c->tap.due = true;
}

// One tap buffer (BGRA) as a PNG; alpha forced opaque unless kept.
static bool
tap_write(struct comp_vk_native_compositor *c, VkDeviceMemory memory, uint32_t w, uint32_t h, bool keep_alpha,
          const char *name)
{
	// Swaps bytes 0 and 2 to turn BGRA into RGBA. The mapped memory must hold at least w*h*4
	// bytes, as tap_copy sized it.
	struct vk_bundle *vk = &c->vk;
	char path[MAX_PATH + 64];
	snprintf(path, sizeof(path), "%s\\%s", g_tap.folder, name);
	const size_t n = (size_t)w * h;
	uint8_t *px = malloc(n * 4);
	void *mapped = NULL;
	bool ok = false;
	// If the allocation or the map fails, nothing is written and false is returned. free(NULL)
	// below is harmless.
	if (px != NULL && vk->vkMapMemory(vk->device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS) {
		const uint8_t *src = mapped;
		for (size_t i = 0; i < n; i++) {
			px[i * 4 + 0] = src[i * 4 + 2];
			px[i * 4 + 1] = src[i * 4 + 1];
			px[i * 4 + 2] = src[i * 4 + 0];
			px[i * 4 + 3] = keep_alpha ? src[i * 4 + 3] : 255;
		}
		vk->vkUnmapMemory(vk->device, memory);
		ok = stbi_write_png(path, (int)w, (int)h, 4, px, (int)w * 4) != 0;
	}
	free(px);
	return ok;
}

// Writes the PNGs only when a tap was recorded and its frame completed. The three buffer and
// memory pairs are freed and nulled in every case, so a false completed just throws the tap away.
void
vk_native_tap_finish(struct comp_vk_native_compositor *c, bool completed)
{
	struct vk_bundle *vk = &c->vk;
	if (c->tap.due && completed) {
		// Deleting the trigger makes one trigger file produce exactly one tap.
		DeleteFileA(g_tap.trigger);
		const uint32_t rw = c->local2d.last.region_width;
		const uint32_t rh = c->local2d.last.region_height;
		const bool target = tap_write(c, c->tap.memory, c->tap.width, c->tap.height, false, "halvorn_tap_target.png");
		const bool weave = tap_write(c, c->tap_scratch.memory[0], rw, rh, false, "halvorn_tap_weave.png");
		// Only the local-2D image keeps its alpha. The target and weave are written opaque.
		const bool twod = tap_write(c, c->tap_scratch.memory[1], rw, rh, true, "halvorn_tap_twod.png");
		U_LOG_W("VK composite tap: target=%d weave=%d twod=%d (%ux%u region %ux%u) -> %s", target ? 1 : 0,
		        weave ? 1 : 0, twod ? 1 : 0, c->tap.width, c->tap.height, rw, rh, g_tap.folder);
	}
	VkBuffer *buffers[3] = {&c->tap.buffer, &c->tap_scratch.buffer[0], &c->tap_scratch.buffer[1]};
	VkDeviceMemory *memories[3] = {&c->tap.memory, &c->tap_scratch.memory[0], &c->tap_scratch.memory[1]};
	for (int i = 0; i < 3; i++) {
		if (*buffers[i] != VK_NULL_HANDLE) {
			vk->vkDestroyBuffer(vk->device, *buffers[i], NULL);
		}
		if (*memories[i] != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, *memories[i], NULL);
		}
		*buffers[i] = VK_NULL_HANDLE;
		*memories[i] = VK_NULL_HANDLE;
	}
	c->tap.due = false;
}
