// The weave and present of one frame: acquire a target image, let the display
// processor weave the atlas into it (or blit the atlas unwoven when there is
// none) and submit, under the compositor mutex; then, with that mutex free,
// wait for the submission and present (vk_weave_finish).
//
// A frame whose weave submission fails is not presented: showing the image
// would put whatever the swapchain image last held on screen as if it were
// this frame's weave. The failure is logged, counted
// (weave_submit_failures), the acquired image is handed back for the next
// acquire, and the call returns KVB_ERROR_FAILED_TO_SUBMIT_VULKAN_COMMANDS.
#include "comp_vk_native_internal.h"

#include "comp_d3d11_window.h"

#include <stdatomic.h>

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <windows.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

DEBUG_GET_ONCE_BOOL_OPTION(stage_timing, "HVN_FRAME_STAGE_TIMING", false)

static atomic_bool g_logged_dp_path;
static atomic_bool g_logged_dp_path_kind;
static atomic_bool g_logged_resize;
static atomic_bool g_logged_unwoven;

static int32_t
atlas_encoding_override(void)
{
	static atomic_int cached = -3; // -3 unread, -2 unset, -1 disabled, 0 encoded, 1 linear
	int v = atomic_load(&cached);
	if (v == -3) {
		const char *raw = getenv("HVN_VK_ATLAS_ENCODING");
		if (raw == NULL) {
			v = -2;
		} else {
			const char *what;
			if (raw[0] == '0' || raw[0] == 'O' || raw[0] == 'o') {
				v = -1;
				what = "DISABLED (slot never called)";
			} else if (raw[0] == 'L' || raw[0] == 'l') {
				v = 1;
				what = "forced LINEAR";
			} else {
				v = 0;
				what = "forced ENCODED";
			}
			U_LOG_W("#1484 HVN_VK_ATLAS_ENCODING=%s \xe2\x80\x94 atlas-encoding declaration is %s", raw, what);
		}
		atomic_store(&cached, v);
	}
	return v;
}

static const char *
encoding_name(int32_t e)
{
	return e < 0 ? "undeclared" : (e == 1 ? "LINEAR" : "ENCODED");
}

static void
vk_dp_assert_atlas_encoding(struct comp_vk_native_compositor *c, int32_t requested)
{
	int32_t o = atlas_encoding_override();
	if (o == -1) {
		return;
	}
	int32_t value = o == -2 ? requested : o;
	if (value != c->atlas_encoding_declared) {
		kvb_dp_vk_set_atlas_encoding(c->dp, (uint32_t)value);
		U_LOG_W("#1484 VK atlas encoding declared to the DP: %s (was %s)", encoding_name(value),
		        encoding_name(c->atlas_encoding_declared));
		c->atlas_encoding_declared = value;
	}
}

static bool
vk_ensure_dp_input_image(struct comp_vk_native_compositor *c, uint32_t width, uint32_t height)
{
	struct vk_bundle *vk = &c->vk;
	if (c->dp_input.image != VK_NULL_HANDLE && c->dp_input.width == width && c->dp_input.height == height) {
		return true;
	}
	if (c->dp_input.view != VK_NULL_HANDLE) {
		vk->vkDestroyImageView(vk->device, c->dp_input.view, NULL);
	}
	if (c->dp_input.image != VK_NULL_HANDLE) {
		vk->vkDestroyImage(vk->device, c->dp_input.image, NULL);
	}
	if (c->dp_input.memory != VK_NULL_HANDLE) {
		vk->vkFreeMemory(vk->device, c->dp_input.memory, NULL);
	}
	memset(&c->dp_input, 0, sizeof(c->dp_input));
	VkImageCreateInfo ici = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
	    .imageType = VK_IMAGE_TYPE_2D,
	    .format = VK_FORMAT_B8G8R8A8_UNORM,
	    .extent = {width, height, 1},
	    .mipLevels = 1,
	    .arrayLayers = 1,
	    .samples = VK_SAMPLE_COUNT_1_BIT,
	    .tiling = VK_IMAGE_TILING_OPTIMAL,
	    .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
	    .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED,
	};
	VkResult ret = vk->vkCreateImage(vk->device, &ici, NULL, &c->dp_input.image);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create VK DP input image %ux%u: %d", width, height, ret);
		return false;
	}
	VkMemoryRequirements req;
	vk->vkGetImageMemoryRequirements(vk->device, c->dp_input.image, &req);
	uint32_t type = 0;
	if (!vk_get_memory_type(vk, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &type)) {
		type = 0;
	}
	VkMemoryAllocateInfo mai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, NULL, req.size, type};
	ret = vk->vkAllocateMemory(vk->device, &mai, NULL, &c->dp_input.memory);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to allocate VK DP input memory: %d", ret);
		return false;
	}
	ret = vk->vkBindImageMemory(vk->device, c->dp_input.image, c->dp_input.memory, 0);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to bind VK DP input memory: %d", ret);
		return false;
	}
	VkImageViewCreateInfo vci = {
	    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
	    .image = c->dp_input.image,
	    .viewType = VK_IMAGE_VIEW_TYPE_2D,
	    .format = VK_FORMAT_B8G8R8A8_UNORM,
	    .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
	};
	ret = vk->vkCreateImageView(vk->device, &vci, NULL, &c->dp_input.view);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create VK DP input view: %d", ret);
		return false;
	}
	c->dp_input.width = width;
	c->dp_input.height = height;
	U_LOG_I("VK crop: created DP input image %ux%u", width, height);
	return true;
}

static void
vk_crop_atlas_to_dp_input(struct comp_vk_native_compositor *c,
                          VkCommandBuffer cmd,
                          VkImage *io_image,
                          VkImageView *io_view,
                          uint32_t content_w,
                          uint32_t content_h,
                          uint32_t atlas_w,
                          uint32_t atlas_h)
{
	if (content_w == atlas_w && content_h == atlas_h) {
		return;
	}
	if (content_w == 0 || content_h == 0 || content_w > atlas_w || content_h > atlas_h ||
	    !vk_ensure_dp_input_image(c, content_w, content_h)) {
		return;
	}
	struct vk_bundle *vk = &c->vk;
	vk_native_cmd_image_barrier(vk, cmd, *io_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
	                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
	                            VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
	                            VK_PIPELINE_STAGE_TRANSFER_BIT);
	vk_native_cmd_image_barrier(vk, cmd, c->dp_input.image, VK_IMAGE_LAYOUT_UNDEFINED,
	                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
	VkImageCopy region = {
	    .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
	    .extent = {content_w, content_h, 1},
	};
	vk->vkCmdCopyImage(cmd, *io_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c->dp_input.image,
	                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
	vk_native_cmd_image_barrier(vk, cmd, *io_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	vk_native_cmd_image_barrier(vk, cmd, c->dp_input.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
	                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
	                            VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
	*io_image = c->dp_input.image;
	*io_view = c->dp_input.view;
}

// The first 32 drop runs are logged, later ones at most once per 5 s.
static bool
drop_line_due(struct comp_vk_native_compositor *c, int64_t *last_ns)
{
	if (c->drop_runs <= 32) {
		*last_ns = os_monotonic_get_ns();
		return true;
	}
	const int64_t now = os_monotonic_get_ns();
	if (now - *last_ns >= 5 * 1000000000ll) {
		*last_ns = now;
		return true;
	}
	return false;
}

static void
note_drop(struct comp_vk_native_compositor *c, bool dropped)
{
	if (dropped) {
		c->frames_dropped++;
		if (!c->in_drop_run) {
			c->in_drop_run = true;
			c->drop_runs++;
			c->drop_run_length = 0;
			if (drop_line_due(c, &c->drop_log_ns)) {
				U_LOG_W("#1394: the display processor DROPPED a frame \xe2\x80\x94 not counted, not timed, "
				        "recycled to the presentation engine (run %llu, %llu dropped in total). See the display "
				        "processor's own log for the cause.%s",
				        (unsigned long long)c->drop_runs, (unsigned long long)c->frames_dropped,
				        c->drop_runs == 32 ? " Further lines are rate-limited to one per 5 s." : "");
			}
		}
		c->drop_run_length++;
	} else if (c->in_drop_run) {
		c->in_drop_run = false;
		if (drop_line_due(c, &c->recover_log_ns)) {
			U_LOG_W("#1394: weave recovered after %llu dropped frame(s) (run %llu)",
			        (unsigned long long)c->drop_run_length, (unsigned long long)c->drop_runs);
		}
	}
}

// The window's client origin relative to the panel's desktop origin, told to
// the display processor when it changes; the window's client size becomes
// the weave's canvas.
static void
vk_update_present_origin(struct comp_vk_native_compositor *c)
{
	if (c->dp == NULL || c->hwnd == NULL) {
		return;
	}
	RECT rc;
	POINT tl = {0, 0};
	if (!GetClientRect((HWND)c->hwnd, &rc) || !ClientToScreen((HWND)c->hwnd, &tl)) {
		return;
	}
	const uint32_t ww = (uint32_t)(rc.right - rc.left);
	const uint32_t wh = (uint32_t)(rc.bottom - rc.top);
	if (ww != 0 && wh != 0) {
		c->window_width = ww;
		c->window_height = wh;
		c->window_size_known = true;
	}
	uint32_t pw = 0, ph = 0;
	int32_t px = 0, py = 0;
	if (!kvb_dp_vk_get_display_pixel_info(c->dp, &pw, &ph, &px, &py)) {
		px = c->sys_info_valid ? c->sys_info.panel_desktop_x : 0;
		py = c->sys_info_valid ? c->sys_info.panel_desktop_y : 0;
	}
	const int32_t x = tl.x - px;
	const int32_t y = tl.y - py;
	if (c->present_origin_known && x == c->present_origin_x && y == c->present_origin_y) {
		return;
	}
	U_LOG_I("present origin: (%d, %d) = window (%d, %d) %ux%u - panel (%d, %d) %ux%u", x, y, (int)tl.x, (int)tl.y,
	        ww, wh, px, py, pw, ph);
	c->present_origin_x = x;
	c->present_origin_y = y;
	c->present_origin_known = true;
	kvb_dp_vk_set_present_origin(c->dp, x, y);
}

static VkResult
ensure_fence(struct comp_vk_native_compositor *c)
{
	if (c->app_fence != VK_NULL_HANDLE) {
		return VK_SUCCESS;
	}
	VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	return c->vk.vkCreateFence(c->vk.device, &fci, NULL, &c->app_fence);
}

// A frame whose weave could not be submitted: not shown, counted, and the
// acquired image goes back for the next acquire. A failed submission waited
// for nothing: the wait for the acquired image it took (acquired, or null)
// is still owed by the next submission.
static kvb_result
weave_submit_failed(struct comp_vk_native_compositor *c,
                    uint32_t index,
                    VkSemaphore acquired,
                    VkResult ret,
                    const char *what)
{
	c->weave_submit_failures++;
	U_LOG_E("%s failed (%d): this frame is NOT presented (%llu weave submission failure(s) so far)", what, ret,
	        (unsigned long long)c->weave_submit_failures);
	comp_vk_native_target_give_back_acquire_wait(c->target, acquired);
	comp_vk_native_target_set_preacquired(c->target, index);
	return KVB_ERROR_FAILED_TO_SUBMIT_VULKAN_COMMANDS;
}

// The application's image of a zero-copy frame back from the weave's read
// layout to the layout it came in.
static void
record_zero_copy_hand_back(struct vk_bundle *vk, VkCommandBuffer cmd, VkImage image)
{
	const struct vkn_atlas_state st = vkn_atlas_source_state(true);
	vk_native_cmd_image_barrier(vk, cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, st.layout,
	                            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT,
	                            st.access | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT,
	                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT, st.stage);
}

// A zero-copy frame given up after its weave's turn of the application's
// image to a read layout went to the GPU (a wait for the weave ran out):
// the image is handed back on the same queue behind that work, so that the
// application's next use and the next weave find it in the layout they
// expect. cmd (unbegun, from the renderer's pool) is used up; kept with the
// renderer's submissions until its fence signals.
static void
zero_copy_hand_back(struct comp_vk_native_compositor *c, VkCommandBuffer cmd, VkImage image)
{
	struct vk_bundle *vk = &c->vk;
	struct comp_vk_native_renderer *r = c->renderer;
	const VkCommandBufferBeginInfo bi = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
	    .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
	};
	if (image == VK_NULL_HANDLE || vk->vkBeginCommandBuffer(cmd, &bi) != VK_SUCCESS) {
		vk->vkFreeCommandBuffers(vk->device, r->pool, 1, &cmd);
		return;
	}
	record_zero_copy_hand_back(vk, cmd, image);
	vk->vkEndCommandBuffer(cmd);
	// Nothing reads it: no wait is owed for it.
	const bool defer = r->defer_wait;
	r->defer_wait = true;
	const VkResult ret = vkn_renderer_submit(r, cmd);
	r->defer_wait = defer;
	if (ret != VK_SUCCESS) {
		U_LOG_E("The application's image could not be handed back after the weave gave up (%d)", ret);
	}
}

void
vk_output_hold_unlock(struct comp_vk_native_compositor *c)
{
	__atomic_store_n(&c->weaving, true, __ATOMIC_RELEASE);
	os_mutex_unlock(&c->mutex);
}

void
vk_output_hold_relock(struct comp_vk_native_compositor *c)
{
	os_mutex_lock(&c->mutex);
	__atomic_store_n(&c->weaving, false, __ATOMIC_RELEASE);
}

bool
vk_lock_output_idle(struct comp_vk_native_compositor *c, int64_t bound_ns)
{
	const int64_t start = os_monotonic_get_ns();
	while (vk_lock_unless_wedged(c, bound_ns)) {
		if (!__atomic_load_n(&c->weaving, __ATOMIC_ACQUIRE)) {
			return true;
		}
		os_mutex_unlock(&c->mutex);
		if (os_monotonic_get_ns() - start >= bound_ns) {
			U_LOG_E("A weave kept waiting on the GPU for %.0f ms", (double)bound_ns / 1e6);
			return false;
		}
		Sleep(1);
	}
	return false;
}

void
vk_leave_behind_fence(struct comp_vk_native_compositor *c, VkFence fence)
{
	const uint32_t slot = __atomic_fetch_add(&c->left_behind.fence_count, 1, __ATOMIC_ACQ_REL);
	if (slot < sizeof(c->left_behind.fences) / sizeof(c->left_behind.fences[0])) {
		c->left_behind.fences[slot] = fence;
	}
}

void
vk_leave_behind_mask(struct comp_vk_native_compositor *c, struct comp_vk_native_zone_mask *mask)
{
	const uint32_t slot = __atomic_fetch_add(&c->left_behind.mask_count, 1, __ATOMIC_ACQ_REL);
	if (slot < sizeof(c->left_behind.masks) / sizeof(c->left_behind.masks[0])) {
		c->left_behind.masks[slot] = mask;
	}
}

VkResult
vk_step_wait(struct comp_vk_native_compositor *c, VkFence *fence, const char *what)
{
	struct vk_bundle *vk = &c->vk;
	const VkResult ret = vk->vkWaitForFences(vk->device, 1, fence, VK_TRUE, VKN_WEAVE_FINISH_BOUND_NS);
	if (ret == VK_SUCCESS) {
		return ret;
	}
	vk_leave_behind_fence(c, *fence);
	*fence = VK_NULL_HANDLE;
	__atomic_add_fetch(&c->step_timeouts, 1, __ATOMIC_ACQ_REL);
	U_LOG_E("%s did not finish on the GPU within %.0f ms (%d): its fence, commands and what they use are left "
	        "behind",
	        what, (double)VKN_WEAVE_FINISH_BOUND_NS / 1e6, ret);
	return VK_ERROR_DEVICE_LOST;
}

// Submits cmd (none: an empty submission, which finishes after everything
// submitted before it on that queue) after wait when given, then waits for
// it with the compositor mutex let go and the output marked busy; the mutex
// is held again on return, with nothing woven, resized or freed under this
// weave meanwhile. A step still on the GPU after the bound leaves its fence
// (and cmd) behind, never freed under running work.
static VkResult
weave_step_unlocked(struct comp_vk_native_compositor *c,
                    struct vk_bundle_queue *queue,
                    VkCommandBuffer cmd,
                    VkSemaphore wait)
{
	VkResult ret = vkn_submit_fenced(&c->vk, queue, cmd, wait, &c->step_fence);
	if (ret != VK_SUCCESS) {
		return ret;
	}
	vk_output_hold_unlock(c);
	ret = vk_step_wait(c, &c->step_fence, "A weave step (this frame is NOT presented)");
	vk_output_hold_relock(c);
	if (ret == VK_SUCCESS) {
		c->vk.vkResetFences(c->vk.device, 1, &c->step_fence);
	}
	return ret;
}

// The cadence trace: intervals between weaves (all, application
// weaves) and the phase of repaints within the application's interval.
struct stats
{
	uint32_t n;
	double sum;
	double sum_sq;
};

static void
stats_add(struct stats *s, double v)
{
	s->n++;
	s->sum += v;
	s->sum_sq += v * v;
}

static void
stats_get(const struct stats *s, double *out_mean, double *out_sd)
{
	*out_mean = s->n > 0 ? s->sum / s->n : 0.0;
	double var = s->n > 0 ? s->sum_sq / s->n - (*out_mean) * (*out_mean) : 0.0;
	*out_sd = var > 0.0 ? sqrt(var) : 0.0;
}

struct vk_bundle_queue *
vkn_postwait_drain_queue(const char *postwait_value, struct vk_bundle_queue *dp_queue, struct vk_bundle_queue *used)
{
	if (postwait_value != NULL && postwait_value[0] == '0') {
		return NULL;
	}
	return dp_queue != NULL ? dp_queue : used;
}

// HVN_WEAVE_POSTWAIT_QUEUE, read once.
static const char *
postwait_value(void)
{
	static atomic_int state; // 0 unread, 1 read
	static const char *value;
	if (atomic_load(&state) == 0) {
		value = getenv("HVN_WEAVE_POSTWAIT_QUEUE");
		U_LOG_W("#837: post-weave drain = %s", value != NULL && value[0] == '0' ? "DEVICE (wide)" : "QUEUE (narrow)");
		atomic_store(&state, 1);
	}
	return value;
}

DEBUG_GET_ONCE_SWITCH(cadence_trace, "HVN_WEAVE_CADENCE_TRACE", U_SWITCH_OFF_IF_EMPTY_OR_0, false)

static bool
cadence_trace_on(void)
{
	return debug_get_switch_cadence_trace();
}

static struct
{
	struct os_mutex mutex;
	int64_t window_start;
	int64_t last_any;
	int64_t last_app;
	struct stats all;
	struct stats app;
	struct stats phase;
	uint32_t repaints;
} g_cadence = {.mutex = {PTHREAD_MUTEX_INITIALIZER}};

static void
cadence_note(bool is_repaint)
{
	if (!cadence_trace_on()) {
		return;
	}
	os_mutex_lock(&g_cadence.mutex);
	const int64_t now = os_monotonic_get_ns();
	if (g_cadence.window_start == 0) {
		g_cadence.window_start = now;
	}
	if (g_cadence.last_any != 0) {
		const double ms = (double)(now - g_cadence.last_any) / 1e6;
		if (ms > 0.0 && ms < 500.0) {
			stats_add(&g_cadence.all, ms);
		}
	}
	g_cadence.last_any = now;
	if (!is_repaint) {
		if (g_cadence.last_app != 0) {
			const double ms = (double)(now - g_cadence.last_app) / 1e6;
			if (ms > 0.0 && ms < 500.0) {
				stats_add(&g_cadence.app, ms);
			}
		}
		g_cadence.last_app = now;
	} else {
		g_cadence.repaints++;
		if (g_cadence.app.n > 4 && g_cadence.app.sum > 0.0) {
			const double mean = g_cadence.app.sum / g_cadence.app.n;
			const double phase = ((double)(now - g_cadence.last_app) / 1e6) / mean;
			if (phase > 0.0 && phase < 4.0) {
				stats_add(&g_cadence.phase, phase);
			}
		}
	}
	if (now - g_cadence.window_start > 5 * 1000000000ll && g_cadence.all.n > 8) {
		double am, asd, pm, psd, phm, phsd;
		stats_get(&g_cadence.all, &am, &asd);
		stats_get(&g_cadence.app, &pm, &psd);
		if (g_cadence.app.n < 2) {
			pm = psd = 0.0;
		}
		stats_get(&g_cadence.phase, &phm, &phsd);
		U_LOG_W("#902 CADENCE: all n=%u mean %.2f ms SD %.2f (CoV %.0f%%) | app n=%u mean %.2f ms SD %.2f (CoV "
		        "%.0f%%) | repaints=%u | repaint phase %.2f SD %.2f (0.5=midway)",
		        g_cadence.all.n, am, asd, asd * 100.0 / (am > 0.0 ? am : 1.0), g_cadence.app.n, pm, psd,
		        psd * 100.0 / (pm > 0.0 ? pm : 1.0), g_cadence.repaints, phm, phsd);
		memset(&g_cadence.all, 0, sizeof(g_cadence.all));
		memset(&g_cadence.app, 0, sizeof(g_cadence.app));
		memset(&g_cadence.phase, 0, sizeof(g_cadence.phase));
		g_cadence.repaints = 0;
		g_cadence.window_start = now;
	}
	os_mutex_unlock(&g_cadence.mutex);
}

// Process-wide sums of the stage timing, logged about once a second.
static struct
{
	struct os_mutex mutex;
	int64_t window_start;
	int64_t sums[6];
	uint32_t n;
} g_stages = {.mutex = {PTHREAD_MUTEX_INITIALIZER}};

static void
vk_frame_timing_flush(const int64_t *t)
{
	os_mutex_lock(&g_stages.mutex);
	const int64_t now = t[VKN_STAGE_PRESENT];
	if (g_stages.n == 0) {
		g_stages.window_start = now;
	}
	g_stages.sums[0] += t[VKN_STAGE_PRE] - t[VKN_STAGE_COMMIT];
	g_stages.sums[1] += t[VKN_STAGE_PREFLUSH] - t[VKN_STAGE_PRE];
	g_stages.sums[2] += t[VKN_STAGE_WEAVE] - t[VKN_STAGE_PREFLUSH];
	g_stages.sums[3] += t[VKN_STAGE_POSTWAIT] - t[VKN_STAGE_WEAVE];
	g_stages.sums[4] += t[VKN_STAGE_COMPOSITE] - t[VKN_STAGE_POSTWAIT];
	g_stages.sums[5] += t[VKN_STAGE_PRESENT] - t[VKN_STAGE_COMPOSITE];
	g_stages.n++;
	if (now - g_stages.window_start > 999999999) {
		const double k = 1.0 / ((double)g_stages.n * 1e6);
		U_LOG_W("[FRAME_STAGES] n=%u pre=%.2f preflush=%.2f weave=%.2f postwait=%.2f composite+wait=%.2f "
		        "present=%.2f (ms/frame)",
		        g_stages.n, g_stages.sums[0] * k, g_stages.sums[1] * k, g_stages.sums[2] * k, g_stages.sums[3] * k,
		        g_stages.sums[4] * k, g_stages.sums[5] * k);
		memset(g_stages.sums, 0, sizeof(g_stages.sums));
		g_stages.n = 0;
	}
	os_mutex_unlock(&g_stages.mutex);
}

// The layer list belongs to the weave of a handed-off job only while the
// committing thread still waits for that job: after its expiry the
// application rewrites the list. True when the weave may read the layers;
// for a job the hand-off mutex is then held (recording only, no GPU wait)
// until layers_release, so the job cannot expire half-way.
static bool
layers_claim(struct comp_vk_native_compositor *c)
{
	if (c->weave_job_sequence == 0) {
		return true;
	}
	os_mutex_lock(&c->handoff_mutex);
	if (c->job.pending && c->job.sequence == c->weave_job_sequence) {
		return true;
	}
	os_mutex_unlock(&c->handoff_mutex);
	c->expired_layer_skips++;
	return false;
}

static void
layers_release(struct comp_vk_native_compositor *c, bool claimed)
{
	if (claimed && c->weave_job_sequence != 0) {
		os_mutex_unlock(&c->handoff_mutex);
	}
}

// Presents the woven target image and counts the frame. Runs on the output
// side: under the finish mutex, never under the compositor mutex.
static kvb_result
present_woven(struct comp_vk_native_compositor *c, struct vk_bundle_queue *queue, bool dropped)
{
	if (c->present_hook != NULL) {
		c->present_hook(c->present_hook_ctx);
	}
	kvb_result xret = comp_vk_native_target_present(c->target, queue, !dropped);
	if (xret != KVB_SUCCESS) {
		U_LOG_E("Failed to present");
		return xret;
	}
	c->stage[VKN_STAGE_PRESENT] = os_monotonic_get_ns();
	if (c->own_window != NULL) {
		comp_d3d11_window_signal_frame_presented(c->own_window);
	}
	if (!dropped) {
		__atomic_add_fetch(&c->present_count, 1, __ATOMIC_ACQ_REL);
		if (debug_get_bool_option_stage_timing() && c->stage[VKN_STAGE_COMMIT] != 0) {
			vk_frame_timing_flush(c->stage);
		}
	}
	return KVB_SUCCESS;
}

kvb_result
vk_dp_weave_and_present(struct comp_vk_native_compositor *c,
                        bool is_repaint,
                        bool zero_copy,
                        VkImage atlas_image,
                        VkImageView atlas_view,
                        VkFormat atlas_format,
                        uint32_t source_width,
                        uint32_t source_height,
                        uint32_t target_width,
                        uint32_t target_height,
                        bool *out_dropped)
{
	struct vk_bundle *vk = &c->vk;
	struct comp_vk_native_renderer *r = c->renderer;
	*out_dropped = false;
	// The frame before is still between its submission and its present on
	// the output side: the target's image is not acquired over it, and
	// nothing here waits for it.
	vk_weave_retire_locked(c);
	if (vk_output_busy(c)) {
		c->output_busy_skips++;
		*out_dropped = true;
		return KVB_SUCCESS;
	}
	c->local2d.last.composed = false;
	c->local2d.sets_reset = false;
	cadence_note(is_repaint);

	// Acquire.
	uint32_t index = 0;
	kvb_result xret = comp_vk_native_target_acquire(c->target, &index, is_repaint);
	if (xret == KVB_TIMEOUT) {
		// No image within the bound: nothing was drawn, the frame is skipped.
		c->output_busy_skips++;
		*out_dropped = true;
		return KVB_SUCCESS;
	}
	if (xret != KVB_SUCCESS) {
		U_LOG_E("Failed to acquire target");
		return xret;
	}
	c->stage[VKN_STAGE_ACQUIRED] = os_monotonic_get_ns();
	for (int i = VKN_STAGE_PRE; i < VKN_STAGE_COUNT; i++) {
		c->stage[i] = c->stage[VKN_STAGE_ACQUIRED];
	}

	// A new swapchain generation.
	const uint32_t gen = comp_vk_native_target_get_generation(c->target);
	if (gen != c->target_generation_seen) {
		c->target_generation_seen = gen;
		vk_native_forget_window_space_framebuffers(c);
		kvb_dp_vk_notify_target_recreated(c->dp, gen);
	}

	// Live size.
	uint32_t live_w = 0, live_h = 0;
	comp_vk_native_target_get_size(c->target, &live_w, &live_h);
	if (live_w != 0 && live_h != 0 && (live_w != target_width || live_h != target_height)) {
		if (!atomic_exchange(&g_logged_resize, true)) {
			U_LOG_W("#911: target resized under the weave (%ux%u -> %ux%u) \xe2\x80\x94 the acquire recreated the "
			        "swapchain after this frame was sized; using the live dimensions",
			        target_width, target_height, live_w, live_h);
		}
		target_width = live_w;
		target_height = live_h;
	}

	// What the DP needs.
	kvb_display_processor *dp = c->dp;
	const VkRenderPass rp = kvb_dp_vk_get_render_pass(dp);
	const bool self_submits = kvb_dp_vk_self_submits(dp);

	// Command buffers. After a self-submitting processor's weave a second
	// one finishes the frame (the overlay and HUD, the application's image
	// handed back, the target made presentable): made now, so that failing
	// to make it fails the frame before anything is submitted, not halfway
	// with the application's image and the target left in the weave's
	// layouts.
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, NULL, r->pool,
	                                   VK_COMMAND_BUFFER_LEVEL_PRIMARY, dp != NULL && self_submits ? 2 : 1};
	VkCommandBuffer cmds[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
	VkResult ret = vk->vkAllocateCommandBuffers(vk->device, &cai, cmds);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to allocate the weave command buffers: %d", ret);
		comp_vk_native_target_set_preacquired(c->target, index);
		return KVB_ERROR_VULKAN;
	}
	VkCommandBuffer cmd = cmds[0];
	VkCommandBuffer after_weave_cmd = cmds[1];
	VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, NULL,
	                               VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, NULL};
	vk->vkBeginCommandBuffer(cmd, &bi);
	VkImage target_image = VK_NULL_HANDLE;
	VkImageView target_view = VK_NULL_HANDLE;
	comp_vk_native_target_get_current(c->target, &target_image, &target_view);
	if (dp != NULL && !atomic_exchange(&g_logged_dp_path_kind, true)) {
		U_LOG_W("#879: DP path \xe2\x80\x94 self_submits=%d render_pass=%s", self_submits ? 1 : 0,
		        rp != VK_NULL_HANDLE ? "present" : "NULL");
	}
	const VkImageLayout final_layout =
	    self_submits ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL : VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
	VkFramebuffer fb = VK_NULL_HANDLE;
	bool dropped = false;
	VkImage zero_copy_image = VK_NULL_HANDLE; // made readable above, handed back below

	// Framebuffer over the target; without it the DP cannot draw this
	// frame, which is then shown unwoven.
	if (dp != NULL && rp != VK_NULL_HANDLE) {
		VkFramebufferCreateInfo fci = {
		    .sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
		    .renderPass = rp,
		    .attachmentCount = 1,
		    .pAttachments = &target_view,
		    .width = target_width,
		    .height = target_height,
		    .layers = 1,
		};
		ret = vk->vkCreateFramebuffer(vk->device, &fci, NULL, &fb);
		if (ret != VK_SUCCESS) {
			U_LOG_E("Failed to create the weave framebuffer (%d): this frame is shown unwoven", ret);
			fb = VK_NULL_HANDLE;
		}
	}
	const bool dp_path = dp != NULL && ((rp != VK_NULL_HANDLE && fb != VK_NULL_HANDLE) || self_submits);

	if (dp_path) {
		if (!atomic_exchange(&g_logged_dp_path, true)) {
			U_LOG_I("VK rendering via display processor (compositor-owned swapchain)");
		}
		// Atlas and crop.
		if (!zero_copy) {
			atlas_image = r->atlas;
			atlas_view = r->atlas_view;
			atlas_format = r->format;
		}
		const bool layers_before = is_repaint || layers_claim(c);
		if (!zero_copy && !is_repaint && layers_before) {
			vk_compositor_render_window_space_into_atlas(c, cmd, r->atlas, r->atlas_view, r->atlas_width,
			                                             r->atlas_height, c->layout.view_width,
			                                             c->layout.view_height, c->layout.tile_columns,
			                                             c->layout.tile_rows);
		}
		// The application's image comes as its colour writes left it:
		// wait for them and make it readable for the crop and the weave.
		if (zero_copy) {
			const struct vkn_atlas_state st = vkn_atlas_source_state(true);
			zero_copy_image = atlas_image;
			vk_native_cmd_image_barrier(vk, cmd, zero_copy_image, st.layout,
			                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, st.access,
			                            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT, st.stage,
			                            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT);
		}
		const uint32_t content_w = c->layout.view_width * c->layout.tile_columns;
		const uint32_t content_h = c->layout.view_height * c->layout.tile_rows;
		const uint32_t atlas_w = zero_copy ? source_width : r->atlas_width;
		const uint32_t atlas_h = zero_copy ? source_height : r->atlas_height;
		vk_crop_atlas_to_dp_input(c, cmd, &atlas_image, &atlas_view, content_w, content_h, atlas_w, atlas_h);


		// The 2D layers under the 3D content, flattened for the DP; a
		// repaint hands over the application weave's again.
		if (!is_repaint) {
			c->local2d.backdrop_view =
			    layers_before ? vk_flatten_backdrop_2d(c, cmd, target_width, target_height,
			                                           &c->local2d.backdrop_width, &c->local2d.backdrop_height)
			                  : VK_NULL_HANDLE;
			layers_release(c, layers_before);
		}

		// Target ready to be drawn, cleared first: the passes over it load
		// it (the weaver's, the HUD's, the processor's gate) and draw only
		// inside the canvas, so every pixel they leave (a window narrower
		// than the target during a resize, a region the weaver skips) must
		// hold a colour of ours rather than what the acquired image held.
		// From every stage, so that it follows the wait for the acquired image.
		vk_native_cmd_image_barrier(vk, cmd, target_image, VK_IMAGE_LAYOUT_UNDEFINED,
		                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
		                            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
		const VkClearColorValue outside = {.float32 = {0.0f, 0.0f, 0.0f, c->transparent ? 0.0f : 1.0f}};
		const VkImageSubresourceRange whole = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vk->vkCmdClearColorImage(cmd, target_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &outside, 1, &whole);
		vk_native_cmd_image_barrier(vk, cmd, target_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
		                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
		                            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);

		c->stage[VKN_STAGE_PRE] = os_monotonic_get_ns();

		// A self-submitting DP gets the work so far on the queue first,
		// finished before it submits its own (waited for with the
		// compositor free).
		if (self_submits) {
			vk->vkEndCommandBuffer(cmd);
			const VkSemaphore acquired = comp_vk_native_target_take_acquire_wait(c->target);
			ret = weave_step_unlocked(c, vk->main_queue, cmd, acquired);
			const bool stuck = ret == VK_ERROR_DEVICE_LOST;
			if (!stuck) {
				vk->vkFreeCommandBuffers(vk->device, r->pool, 1, &cmd);
			}
			cmd = VK_NULL_HANDLE;
			if (ret != VK_SUCCESS) {
				// Submitted, the application's image turns readable on the
				// GPU: it is handed back behind that.
				if (stuck) {
					zero_copy_hand_back(c, after_weave_cmd, zero_copy_image);
				} else {
					vk->vkFreeCommandBuffers(vk->device, r->pool, 1, &after_weave_cmd);
				}
				if (fb != VK_NULL_HANDLE) {
					vk->vkDestroyFramebuffer(vk->device, fb, NULL);
				}
				// A submission that went in waited for the acquired image.
				return weave_submit_failed(c, index, stuck ? VK_NULL_HANDLE : acquired, ret,
				                           "The pre-weave submission");
			}
		}

		c->stage[VKN_STAGE_PREFLUSH] = os_monotonic_get_ns();

		// What the DP is told before the weave.
		kvb_dp_vk_set_target_view(dp, target_view);
		kvb_dp_vk_set_background_2d(dp, c->local2d.backdrop_view, c->local2d.backdrop_width,
		                            c->local2d.backdrop_height);
		vk_update_present_origin(c);
		vkn_weave_pacing_marks(c, dp, is_repaint);
		vk_dp_assert_atlas_encoding(c, 0);

		// The canvas: the window's client size, within the target.
		uint32_t canvas_w = 0, canvas_h = 0;
		if (c->window_size_known) {
			canvas_w = c->window_width < target_width ? c->window_width : target_width;
			canvas_h = c->window_height < target_height ? c->window_height : target_height;
		}

		// The weave.
		kvb_dp_vk_process_atlas(dp, cmd, atlas_image, atlas_view, c->layout.view_width, c->layout.view_height,
		                        c->layout.tile_columns, c->layout.tile_rows, atlas_format, fb, target_image,
		                        target_width, target_height, c->target->format, 0, 0, canvas_w, canvas_h);

		// Drops.
		dropped = kvb_dp_vk_was_frame_dropped(dp);
		note_drop(c, dropped);
		if (!is_repaint) {
			vk_rear_budget_tick(c);
		}
		c->stage[VKN_STAGE_WEAVE] = os_monotonic_get_ns();

		// A fresh command buffer after a self-submitting DP.
		// The processor submitted on its own queue: the 2D overlay and the
		// HUD below draw on the same target only after its weave is done.
		// Waited for with the compositor free; the wide drain waits for
		// every queue.
		if (self_submits) {
			struct vk_bundle_queue *drain = vkn_postwait_drain_queue(postwait_value(), c->dp_bq, vk->main_queue);
			if (drain != NULL) {
				ret = weave_step_unlocked(c, drain, VK_NULL_HANDLE, VK_NULL_HANDLE);
			} else {
				vk_output_hold_unlock(c);
				ret = vk_work_drain(c, VKN_WEAVE_FINISH_BOUND_NS) ? VK_SUCCESS : VK_ERROR_DEVICE_LOST;
				vk_output_hold_relock(c);
			}
			if (ret != VK_SUCCESS) {
				// The processor's weave may still write the target: the
				// frame is not finished over it, and the image is not
				// handed out again. The application's image is handed back
				// behind it.
				zero_copy_hand_back(c, after_weave_cmd, zero_copy_image);
				c->weave_submit_failures++;
				U_LOG_E("The display processor's own weave did not finish (%d): this frame is NOT presented", ret);
				return KVB_ERROR_FAILED_TO_SUBMIT_VULKAN_COMMANDS;
			}
			cmd = after_weave_cmd;
			after_weave_cmd = VK_NULL_HANDLE;
			vk->vkBeginCommandBuffer(cmd, &bi);
		}

		c->stage[VKN_STAGE_POSTWAIT] = os_monotonic_get_ns();

		// A dropped frame is cleared to opaque black.
		if (cmd != VK_NULL_HANDLE && dropped) {
			vk_native_cmd_image_barrier(vk, cmd, target_image, final_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
			                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
			                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
			                            VK_PIPELINE_STAGE_TRANSFER_BIT);
			VkClearColorValue black = {.float32 = {0.0f, 0.0f, 0.0f, 1.0f}};
			VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
			vk->vkCmdClearColorImage(cmd, target_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
			vk_native_cmd_image_barrier(vk, cmd, target_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, final_layout,
			                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
			                            VK_PIPELINE_STAGE_TRANSFER_BIT,
			                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
		} else if (cmd != VK_NULL_HANDLE) {
			// 2D content and the HUD over the woven image, from the layers.
			const bool layers_after = is_repaint || layers_claim(c);
			if (layers_after) {
				c->local2d.last.composed =
				    vk_composite_local_2d(c, cmd, target_image, target_view, target_width, target_height,
				                          final_layout, final_layout, is_repaint);
				vk_compositor_render_hud(c, cmd, target_image, target_width, target_height, final_layout);
			}
			layers_release(c, layers_after);
		}

		// Ready to present.
		if (cmd != VK_NULL_HANDLE && self_submits) {
			vk_native_cmd_image_barrier(vk, cmd, target_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
			                            VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0,
			                            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
			                            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
		}
	} else {
		// No usable DP: the atlas unwoven.
		if (!atomic_exchange(&g_logged_unwoven, true)) {
			U_LOG_W("VK native compositor: no display processor \xe2\x80\x94 presenting the atlas unwoven");
		}
		c->unwoven_frames++;
		// A zero-copy frame's views are in the application's image: the
		// renderer's atlas was not drawn for it.
		comp_vk_native_renderer_blit_atlas_to_present(
		    r, cmd, zero_copy ? atlas_image : VK_NULL_HANDLE, zero_copy,
		    c->layout.view_width * c->layout.tile_columns, c->layout.view_height * c->layout.tile_rows,
		    target_image, target_width, target_height);
		const bool layers = is_repaint || layers_claim(c);
		if (layers) {
			vk_compositor_render_hud(c, cmd, target_image, target_width, target_height,
			                         VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
		}
		layers_release(c, layers);
		c->stage[VKN_STAGE_PRE] = c->stage[VKN_STAGE_PREFLUSH] = c->stage[VKN_STAGE_WEAVE] =
		    c->stage[VKN_STAGE_POSTWAIT] = os_monotonic_get_ns();
	}

	// The application's image goes back as it came, once the crop and the
	// weave (this buffer's, or the processor's own submission drained
	// above) have read it.
	if (cmd != VK_NULL_HANDLE && zero_copy_image != VK_NULL_HANDLE) {
		record_zero_copy_hand_back(vk, cmd, zero_copy_image);
	}

	// The composite tap reads the woven target in this command buffer.
	if (!is_repaint && !dropped) {
		vk_native_tap_record(c, cmd, target_image, target_width, target_height);
	}

	// Submit. The fence wait and the present are the output side's
	// (vk_weave_finish), outside the compositor mutex.
	bool fenced = false;
	if (cmd != VK_NULL_HANDLE) {
		vk->vkEndCommandBuffer(cmd);
		ret = ensure_fence(c);
		VkSemaphore acquired = VK_NULL_HANDLE;
		if (ret == VK_SUCCESS) {
			// Unless the pre-weave submission did, wait for the acquired image.
			acquired = comp_vk_native_target_take_acquire_wait(c->target);
			const VkSubmitInfo si = vkn_submit_info(&cmd, &acquired);
			ret = vk_queue_submit_locked(vk, vk->main_queue, 1, &si, c->app_fence);
			c->weave_serial++;
		}
		if (ret != VK_SUCCESS) {
			vk->vkFreeCommandBuffers(vk->device, r->pool, 1, &cmd);
			if (fb != VK_NULL_HANDLE) {
				vk->vkDestroyFramebuffer(vk->device, fb, NULL);
			}
			vk_native_tap_finish(c, false);
			return weave_submit_failed(c, index, acquired, ret, "The weave submission");
		}
		if (!dropped) {
			kvb_dp_vk_notify_weave_submitted(dp, vk->main_queue->queue);
		}
		fenced = true;
	}
	c->deferred.cmd = cmd;
	c->deferred.pool = r->pool;
	c->deferred.fb = fb;
	c->deferred.fenced = fenced;
	c->deferred.repaint = is_repaint;
	c->deferred.queue = vk->main_queue;
	c->deferred.dropped = dropped;
	c->deferred.serial = c->weave_serial;
	c->deferred.submitted_ns = os_monotonic_get_ns();
	__atomic_store_n(&c->deferred.pending, true, __ATOMIC_RELEASE);
	*out_dropped = dropped;
	return KVB_SUCCESS;
}

void
vk_weave_retire_locked(struct comp_vk_native_compositor *c)
{
	if (!__atomic_load_n(&c->deferred.retire, __ATOMIC_ACQUIRE)) {
		return;
	}
	struct vk_bundle *vk = &c->vk;
	const bool completed = c->deferred.completed;
	if (c->deferred.fenced && completed) {
		vk->vkResetFences(vk->device, 1, &c->app_fence);
	}
	if (c->deferred.cmd != VK_NULL_HANDLE) {
		vk->vkFreeCommandBuffers(vk->device, c->deferred.pool, 1, &c->deferred.cmd);
		c->deferred.cmd = VK_NULL_HANDLE;
	}
	if (c->deferred.fb != VK_NULL_HANDLE) {
		vk->vkDestroyFramebuffer(vk->device, c->deferred.fb, NULL);
		c->deferred.fb = VK_NULL_HANDLE;
	}
	vk_native_tap_finish(c, completed);
	// The fence of an application weave on the renderer's queue covers the
	// renderer's draws submitted before it.
	vkn_renderer_reclaim_covered(c->renderer, completed && !c->deferred.repaint);
	comp_vk_deposit_probe_once(comp_vk_native_renderer_get_deposit(c->renderer), vk->main_queue);
	__atomic_store_n(&c->deferred.retire, false, __ATOMIC_RELEASE);
}

static void
note_done_serial(struct comp_vk_native_compositor *c, uint64_t serial)
{
	uint64_t seen = __atomic_load_n(&c->weave_done_serial, __ATOMIC_ACQUIRE);
	while (seen < serial &&
	       !__atomic_compare_exchange_n(&c->weave_done_serial, &seen, serial, false, __ATOMIC_ACQ_REL,
	                                    __ATOMIC_ACQUIRE)) {
	}
}

static kvb_result
finish_pending(struct comp_vk_native_compositor *c,
               int64_t lock_bound_ns,
               struct vk_bundle_queue *queue,
               uint64_t fence_bound_ns);

kvb_result
vk_weave_finish(struct comp_vk_native_compositor *c, int64_t lock_bound_ns)
{
	return finish_pending(c, lock_bound_ns, NULL, VKN_WEAVE_FINISH_BOUND_NS);
}

kvb_result
vk_weave_finish_on(struct comp_vk_native_compositor *c, int64_t lock_bound_ns, struct vk_bundle_queue *queue)
{
	return finish_pending(c, lock_bound_ns, queue, VKN_WEAVE_FINISH_BOUND_NS);
}

kvb_result
vk_weave_finish_if_done(struct comp_vk_native_compositor *c, int64_t lock_bound_ns)
{
	return finish_pending(c, lock_bound_ns, NULL, 0);
}

bool
vk_weave_wait_serial(struct comp_vk_native_compositor *c, uint64_t serial, int64_t bound_ns)
{
	// The fence is asked under finish_mutex, every millisecond: it is reset
	// and reused only after its frame left the pending state, which happens
	// under that mutex.
	const int64_t slice = 4000000;
	const int64_t deadline = os_monotonic_get_ns() + bound_ns;
	struct vk_bundle *vk = &c->vk;
	while (__atomic_load_n(&c->weave_done_serial, __ATOMIC_ACQUIRE) < serial) {
		const int64_t left = deadline - os_monotonic_get_ns();
		if (left <= 0) {
			return false;
		}
		if (os_mutex_timedlock(&c->finish_mutex, left < slice ? left : slice) != 0) {
			continue;
		}
		if (__atomic_load_n(&c->weave_done_serial, __ATOMIC_ACQUIRE) < serial &&
		    __atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE) && c->deferred.serial >= serial) {
			// Only asked: the host's wait that orders the present is the
			// output side's own.
			const VkResult r = c->deferred.fenced ? vk->vkGetFenceStatus(vk->device, c->app_fence) : VK_SUCCESS;
			if (r != VK_NOT_READY) {
				// Finished, or failed on the GPU: nothing reads the images
				// any more either way.
				note_done_serial(c, c->deferred.serial);
			}
		}
		os_mutex_unlock(&c->finish_mutex);
		if (__atomic_load_n(&c->weave_done_serial, __ATOMIC_ACQUIRE) < serial) {
			Sleep(1);
		}
	}
	return true;
}

void
vk_weave_mark_reads_locked(struct comp_vk_native_compositor *c)
{
	if (!__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) {
		return;
	}
	const uint64_t serial = c->deferred.serial;
	for (uint32_t i = 0; i < c->layers.layer_count; i++) {
		const struct comp_layer *l = &c->layers.layers[i];
		for (uint32_t s = 0; s < COMP_LAYER_MAX_SWAPCHAINS; s++) {
			struct comp_vk_native_swapchain *sc = (struct comp_vk_native_swapchain *)l->sc_array[s];
			if (sc == NULL) {
				continue;
			}
			// The images released since the last woven frame (a frame names
			// the ones its application released for it), and a static image
			// every time.
			for (uint32_t k = 0; k < sc->image_count && k < VKN_MAX_IMAGES; k++) {
				if (__atomic_exchange_n(&sc->released_unread[k], false, __ATOMIC_ACQ_REL) || sc->image_count == 1) {
					__atomic_store_n(&sc->read_serial[k], serial, __ATOMIC_RELEASE);
				}
			}
		}
	}
}

static kvb_result
finish_pending(struct comp_vk_native_compositor *c,
               int64_t lock_bound_ns,
               struct vk_bundle_queue *queue,
               uint64_t fence_bound_ns)
{
	if (!__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) {
		return KVB_SUCCESS;
	}
	if (os_mutex_timedlock(&c->finish_mutex, lock_bound_ns) != 0) {
		// Another thread is presenting it (or stuck presenting it).
		c->finish_lock_timeouts++;
		return KVB_SUCCESS;
	}
	if (!__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) {
		os_mutex_unlock(&c->finish_mutex);
		return KVB_SUCCESS;
	}
	struct vk_bundle *vk = &c->vk;
	VkResult ret = VK_SUCCESS;
	if (c->deferred.fenced) {
		// A wait of 0 answers at once, and the synchronization checks
		// count it as the host's wait that orders the present after the
		// weave.
		ret = vk->vkWaitForFences(vk->device, 1, &c->app_fence, VK_TRUE, fence_bound_ns);
	}
	if (ret == VK_TIMEOUT) {
		// Still on the GPU: kept, and tried again by the next caller.
		const int64_t now = os_monotonic_get_ns();
		if (now - c->deferred.submitted_ns >= (int64_t)VKN_WEAVE_FINISH_BOUND_NS &&
		    (c->deferred.late_log_ns == 0 || now - c->deferred.late_log_ns >= 5 * 1000000000ll)) {
			c->deferred.late_log_ns = now;
			U_LOG_W("VK weave: the frame submitted %.0f ms ago has not finished on the GPU; its present waits",
			        (double)(now - c->deferred.submitted_ns) / 1e6);
		}
		os_mutex_unlock(&c->finish_mutex);
		return KVB_SUCCESS;
	}
	c->stage[VKN_STAGE_COMPOSITE] = os_monotonic_get_ns();
	kvb_result xret = KVB_SUCCESS;
	if (ret != VK_SUCCESS) {
		// A lost device: nothing was shown; the acquired image is not given
		// back (the target is recreated by the next acquire).
		c->weave_submit_failures++;
		U_LOG_E("The weave of a frame failed on the GPU (%d): it is NOT presented", ret);
		xret = KVB_ERROR_VULKAN;
	} else {
		xret = present_woven(c, queue != NULL ? queue : c->deferred.queue, c->deferred.dropped);
	}
	c->deferred.completed = ret == VK_SUCCESS;
	note_done_serial(c, c->deferred.serial);
	__atomic_store_n(&c->deferred.retire, true, __ATOMIC_RELEASE);
	__atomic_store_n(&c->deferred.pending, false, __ATOMIC_RELEASE);
	os_mutex_unlock(&c->finish_mutex);
	// Its commands go now when the compositor is free, else with the next
	// weave.
	if (os_mutex_trylock(&c->mutex) == 0) {
		vk_weave_retire_locked(c);
		os_mutex_unlock(&c->mutex);
	}
	return xret;
}

bool
vk_work_drain(struct comp_vk_native_compositor *c, uint64_t bound_ns)
{
	struct vk_bundle *vk = &c->vk;
	// An empty submission's fence signals once everything submitted before
	// it on that queue has finished: the renderer's draws, repaints and the
	// display processor's own work included.
	VkFence fences[VK_BUNDLE_MAX_QUEUES];
	uint32_t count = 0;
	bool ok = true;
	for (uint32_t i = 0; i < VK_BUNDLE_MAX_QUEUES && ok; i++) {
		struct vk_bundle_queue *q = &vk->queues[i];
		if (q->queue == VK_NULL_HANDLE) {
			continue;
		}
		VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
		ok = vk->vkCreateFence(vk->device, &fci, NULL, &fences[count]) == VK_SUCCESS;
		if (ok) {
			count++;
			ok = vk_queue_submit_locked(vk, q, 0, NULL, fences[count - 1]) == VK_SUCCESS;
		}
	}
	if (ok && count > 0) {
		ok = vk->vkWaitForFences(vk->device, count, fences, VK_TRUE, bound_ns) == VK_SUCCESS;
	}
	// A fence still pending is not destroyed: left behind with the work it
	// guards.
	for (uint32_t i = 0; i < count; i++) {
		if (ok) {
			vk->vkDestroyFence(vk->device, fences[i], NULL);
		} else {
			vk_leave_behind_fence(c, fences[i]);
		}
	}
	return ok;
}
