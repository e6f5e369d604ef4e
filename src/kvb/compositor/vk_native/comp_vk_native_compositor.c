// The Vulkan native compositor: creation and destruction, the operation
// table, and the frame loop of a Vulkan session in-process. It runs on the
// application's own VkDevice: layer_commit renders the frame's layers into the
// view atlas, has the display processor weave the atlas into the window's
// swapchain image and presents it (comp_vk_native_weave.c).
#include "comp_vk_native_internal.h"

#include "comp_d3d11_window.h"
#include "comp_split.h"
#include "d3d_helpers.h"
#include "comp_native_logic.h"
#include "comp_native_stubs.h"
#include "qwerty_device.h"
#include "util/u_app_partition.h"

#include <stdatomic.h>

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Swapchain formats advertised to the application, copied into xc->info.formats in this order at
// creation, with the count taken from the array size; the colour formats come first and the three
// depth formats last.
static const int64_t k_formats[] = {
    VK_FORMAT_B8G8R8A8_UNORM,       VK_FORMAT_B8G8R8A8_SRGB,       VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R8G8B8A8_SRGB,        VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM,
    VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_D16_UNORM,       VK_FORMAT_D32_SFLOAT,
    VK_FORMAT_D24_UNORM_S8_UINT,
};

// Total time the committing thread waits in vk_weave_hand_off for the weave thread to finish its
// job before the job is treated as expired: 2 s.
#define HANDOFF_EXPIRY_NS (2 * 1000000000ll)
// Upper bound of one condition wait inside that 2 s budget, so the loop rechecks elapsed time
// against the monotonic clock; with 1.95 s already spent, the last slice is 50 ms.
#define HANDOFF_SLICE_NS (100 * 1000000ll)

/*
 *
 * Helpers.
 *
 */

static const kvb_rendering_mode *
active_mode(const kvb_device *xdev)
{
	// May return NULL when the device has no active rendering mode; every caller in this file
	// checks for that.
	return comp_native_active_mode(xdev);
}

// A split weaves on the scanout adapter: the partition's automatic choice
// does not apply to it.
static bool
single_weave_thread_from_env(bool split)
{
	// The default comes from the slot partition: on only for a divisor of 2 or more, no split, and
	// any_tier set. The environment variable then overrides it either way.
	const struct u_app_partition_config pc = u_app_partition_get_config();
	bool on = false;
	if (pc.divisor >= 2 && !split && pc.any_tier) {
		on = true;
		U_LOG_W("#1261: slot partition on an in-process tier \xe2\x80\x94 single weave-thread ownership auto-enabled "
		        "(measured: removes the app/fill mutex convoy; HVN_WEAVE_SINGLE_THREAD=0 overrides)");
	}
	// Any non-empty value whose first character is not '0' turns single ownership on, so "false"
	// enables it and "0" or "00" disables it. An empty string keeps the partition's choice.
	const char *raw = getenv("HVN_WEAVE_SINGLE_THREAD");
	if (raw != NULL && raw[0] != '\0') {
		on = raw[0] != '0';
	}
	// Logged on every call, whichever way the choice fell, so the weave ownership of each session
	// shows in the log.
	U_LOG_W("#1196: weave thread ownership: %s (HVN_WEAVE_SINGLE_THREAD / debug.hvn.weave_single_thread; 0 "
	        "disables)",
	        on ? "single \xe2\x80\x94 app frames weave on the repaint thread"
	           : "legacy \xe2\x80\x94 app thread and repaint thread both weave");
	return on;
}

// Uses the current display mode of the monitor holding the window, or the primary monitor when the
// window has none. Then it tries the default display's current mode, and finally falls back to 60
// Hz. A reported frequency of 0 or 1 is never taken as a rate.
static float
refresh_rate_of_window(HWND hwnd)
{
	HMONITOR mon = MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY);
	MONITORINFOEXA mi = {.cbSize = sizeof(mi)};
	DEVMODEA dm = {.dmSize = sizeof(dm)};
	if (mon != NULL && GetMonitorInfoA(mon, (MONITORINFO *)&mi) &&
	    EnumDisplaySettingsA(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm) && dm.dmDisplayFrequency > 1) {
		return (float)dm.dmDisplayFrequency;
	}
	if (EnumDisplaySettingsA(NULL, ENUM_CURRENT_SETTINGS, &dm) && dm.dmDisplayFrequency > 1) {
		return (float)dm.dmDisplayFrequency;
	}
	return 60.0f;
}

// Keeps an exponential average of the application's commit interval with weight 1/8: an average of
// 16 ms and a new 24 ms gap give (24 + 7*16)/8 = 17 ms. The first accepted gap seeds the average
// directly.
static void
app_frame_note(struct comp_vk_native_compositor *c)
{
	const int64_t now = vkn_clock_now(&c->clock);
	const int64_t d = now - c->last_commit_ns;
	// Only gaps from just over 1 ms to just under 500 ms count, so a stall or a burst does not
	// skew the average. The first call, with last_commit_ns still 0, only records the time.
	if (c->last_commit_ns != 0 && d >= 1000001 && d <= 499999999) {
		c->app_interval_avg_ns = c->app_interval_avg_ns == 0 ? d : (d + 7 * c->app_interval_avg_ns) / 8;
	}
	c->last_commit_ns = now;
	// The repaint gate gets every note, including those whose gap was not averaged.
	u_repaint_gate_note_app_frame(&c->gate, (uint64_t)now);
}

/*
 *
 * Repaint queue tier.
 *
 */

enum vkn_repaint_tier
vkn_repaint_tier_decide(const struct vkn_repaint_inputs *in)
{
	// A pure decision from the gathered inputs. An unset mode, "auto" or "layer" allow the
	// shared-queue tier. "off" disables repaint. Any other mode string leaves repaint on but
	// allows only the runtime-owned queue.
	const char *mode = in->queue_mode;
	const bool unset = mode == NULL || mode[0] == '\0';
	const bool shared_allowed = unset || strcmp(mode, "auto") == 0 || strcmp(mode, "layer") == 0;
	// A NULL repaint option enables repaint, and so does an empty one, since '\0' is not '0'. Only
	// a value starting with '0' disables it.
	bool enabled = in->repaint == NULL || in->repaint[0] != '0';
	if (!unset && strcmp(mode, "off") == 0) {
		enabled = false;
	}
	// Repaints present on the queue they submit on: one whose family cannot
	// present to the window is no repaint queue.
	bool runtime_queue = in->runtime_queue && in->runtime_presents;
	// "layer" forces the shared tier even when a presenting runtime-owned queue exists. For
	// example, mode "layer" with a runtime queue and the lock layer present yields
	// VKN_REPAINT_APP_QUEUE.
	if (!unset && strcmp(mode, "layer") == 0) {
		runtime_queue = false;
	}
	// The checks run in priority order: disabled first, then the runtime queue, then the
	// application's queue guarded by the lock layer, else disabled.
	if (!enabled) {
		return VKN_REPAINT_DISABLED;
	}
	if (runtime_queue) {
		return VKN_REPAINT_RUNTIME_QUEUE;
	}
	if (in->queue_lock_layer && shared_allowed) {
		return VKN_REPAINT_APP_QUEUE;
	}
	return VKN_REPAINT_DISABLED;
}

// Gathers the decision inputs. The mode comes from HVN_VK_QUEUE_MODE. The repaint switch comes
// from the HVN_WEAVE_REPAINT option. Whether the queue-lock layer is loaded is detected by its
// marker entry point resolving through vkGetDeviceProcAddr.
static void
choose_repaint_tier(struct comp_vk_native_compositor *c)
{
	struct vk_bundle *vk = &c->vk;
	const char *mode = getenv("HVN_VK_QUEUE_MODE");
	char repaint_buf[16];
	const char *repaint = debug_get_option(repaint_buf, sizeof(repaint_buf), "HVN_WEAVE_REPAINT", NULL);
	const bool layer = vk->vkGetDeviceProcAddr(vk->device, "vkGetQueueLockMarkerHVN") != NULL;
	// Only a warning: the tier decision itself drops the runtime queue for "layer".
	if (mode != NULL && strcmp(mode, "layer") == 0 && c->repaint_queue != VK_NULL_HANDLE) {
		U_LOG_W("#902: HVN_VK_QUEUE_MODE=layer \xe2\x80\x94 ignoring the runtime-owned queue (test override, "
		        "forcing the shared-queue tier)");
	}
	// Stays true when there is no repaint queue, no target or no surface to test against. Without
	// a repaint queue the runtime tier is ruled out anyway.
	bool presents = true;
	if (c->repaint_queue != VK_NULL_HANDLE && c->target != NULL && c->target->surface != VK_NULL_HANDLE) {
		VkBool32 supported = VK_FALSE;
		if (vk->vkGetPhysicalDeviceSurfaceSupportKHR(vk->physical_device, (uint32_t)c->runtime_queue_family,
		                                             c->target->surface, &supported) != VK_SUCCESS) {
			// A failed support query counts as "cannot present", not as an error.
			supported = VK_FALSE;
		}
		presents = supported == VK_TRUE;
		if (!presents) {
			U_LOG_W("#868: the runtime-owned queue's family %d cannot present to the window â not used "
			        "for repaints",
			        c->runtime_queue_family);
		}
	}
	// The initialiser is positional and must follow the field order of struct vkn_repaint_inputs:
	// mode, repaint, runtime queue present, presents, lock layer.
	struct vkn_repaint_inputs in = {mode, repaint, c->repaint_queue != VK_NULL_HANDLE, presents, layer};
	c->repaint_tier = vkn_repaint_tier_decide(&in);
	// Mirrors the decision's repaint test, so that the "repaint disabled" warning below appears
	// only when repaint was wanted and not switched off by mode "off".
	const bool was_enabled = repaint == NULL || repaint[0] != '0';
	switch (c->repaint_tier) {
	case VKN_REPAINT_RUNTIME_QUEUE:
		U_LOG_W("#868: repaint will submit on the runtime-owned queue (family %d index %d) with its own fence and "
		        "command pool",
		        c->runtime_queue_family, c->runtime_queue_index);
		U_LOG_W("#868: queue handles \xe2\x80\x94 app=%p repaint=%p", (void *)vk->main_queue->queue,
		        (void *)c->repaint_queue);
		break;
	case VKN_REPAINT_APP_QUEUE:
		U_LOG_W("#902: repaint will submit on the APP's queue %p, serialized per-call by VK_LAYER_HVN_queue_lock "
		        "(shared-queue tier \xe2\x80\x94 single graphics-queue GPU)",
		        (void *)vk->main_queue->queue);
		break;
	default:
		if (was_enabled && !(mode != NULL && strcmp(mode, "off") == 0)) {
			U_LOG_W("#868: no runtime-owned VkQueue (vulkan_enable1, or the graphics family was saturated) and no "
			        "queue-lock layer (#902 marker %s) \xe2\x80\x94 repaint disabled. Sharing the app's queue bare "
			        "is undefined behaviour and loses the device.",
			        layer ? "resolved but mode excludes it" : "absent");
		}
		break;
	}
}

/*
 *
 * Display processor and target.
 *
 */

kvb_result
vk_make_dp_vk(struct comp_vk_native_compositor *c, kvb_dp_factory factory)
{
	// Must run before the target and the repaint tier: it resolves the runtime-owned repaint queue
	// that both of them use.
	struct vk_bundle *vk = &c->vk;
	c->dp_factory_given = factory != NULL;
	// A missing factory is not an error. The compositor runs on without a display processor, and
	// dp_factory_given records that none was offered.
	if (factory == NULL) {
		U_LOG_W("No VK display processor factory provided");
		return KVB_SUCCESS;
	}
	VkCommandPoolCreateInfo pci = {
	    .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
	    .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
	    .queueFamilyIndex = c->queue_family,
	};
	// A processor made again later (after a failed factory) keeps the pool.
	VkResult ret = VK_SUCCESS;
	// The pool is created only once. A second call after a failed factory reuses it, and destroy
	// frees it.
	if (c->dp_pool == VK_NULL_HANDLE) {
		ret = vk->vkCreateCommandPool(vk->device, &pci, NULL, &c->dp_pool);
	}
	// Only pool creation can fail this function. Every factory failure below still returns
	// success.
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create command pool for display processor: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	// A runtime queue identical to the application's queue is refused, and both indices are reset
	// to -1, so no repaint queue is fetched. Indices below 0 mean there is no runtime queue, and
	// repaint_queue is left as it was.
	if (c->runtime_queue_family == (int32_t)c->queue_family && c->runtime_queue_index == (int32_t)c->queue_index) {
		U_LOG_W("#868: refusing repaint queue (family %d index %d) \xe2\x80\x94 that is the APP's own queue, not a "
		        "runtime-owned one",
		        c->runtime_queue_family, c->runtime_queue_index);
		c->runtime_queue_family = -1;
		c->runtime_queue_index = -1;
	} else if (c->runtime_queue_family >= 0 && c->runtime_queue_index >= 0) {
		vk->vkGetDeviceQueue(vk->device, (uint32_t)c->runtime_queue_family, (uint32_t)c->runtime_queue_index,
		                     &c->repaint_queue);
	}

	// The DP's own queue is the runtime's when there is one; the
	// application's queue stays the frame's.
	struct vk_bundle_queue *app_queue = vk->main_queue;
	// vk->main_queue is swapped to the runtime queue only for the factory call, and it is restored
	// right after the call whatever the result. If vk_insert_get_queue finds nothing, the factory
	// sees the application's queue.
	if (c->repaint_queue != VK_NULL_HANDLE) {
		struct vk_bundle_queue *rq =
		    vk_insert_get_queue(vk, (uint32_t)c->runtime_queue_family, (uint32_t)c->runtime_queue_index);
		if (rq != NULL) {
			U_LOG_W("#868: creating the display processor against the runtime-owned queue %p (app queue %p stays "
			        "the app frame's)",
			        (void *)c->repaint_queue, (void *)app_queue->queue);
			vk->main_queue = rq;
			c->dp_bq = rq;
		}
	}
	kvb_display_processor *dp = NULL;
	// The factory is cast to its Vulkan signature. The swapchain format it is built for is fixed
	// to B8G8R8A8_UNORM.
	int32_t r = ((kvb_dp_factory_vk)factory)(vk, c->dp_pool, c->hwnd, VK_FORMAT_B8G8R8A8_UNORM, &dp);
	vk->main_queue = app_queue;
	// Each new processor starts with no declared atlas encoding (-1).
	c->atlas_encoding_declared = -1;
	// Failure or a NULL processor leaves c->dp NULL and still returns success, so the session
	// continues without weaving.
	if (r != 0 || dp == NULL) {
		U_LOG_E("VK display processor factory failed (error %d), continuing without", r);
		c->dp = NULL;
		return KVB_SUCCESS;
	}
	c->dp = dp;
	U_LOG_I("VK display processor created via factory");
	// The size field lets the processor know which struct layout it is filling. The query is
	// optional and returns false when unsupported.
	kvb_dp_weave_scope scope = {.size = sizeof(scope)};
	if (kvb_dp_vk_get_weave_scope(dp, &scope)) {
		const char *name = scope.scope == KVB_DP_WEAVE_SCOPE_REGION    ? "region"
		                   : scope.scope == KVB_DP_WEAVE_SCOPE_SCANOUT ? "scanout"
		                                                               : "canvas";
		U_LOG_W("%s DP weave scope: %s (output is %s)", "VK", name, "canvas-scoped");
		if (scope.scope == KVB_DP_WEAVE_SCOPE_SCANOUT) {
			U_LOG_W("%s DP declares scanout-scoped weave but this path presents a WINDOW. Its hardware transforms the "
			        "entire frame, so everything else on the panel is de-packed along with the app and the 3D will "
			        "not resolve. Run the panel under a workspace controller (fullscreen, panel-native composition) "
			        "or use a plug-in that declares region scope.",
			        "VK");
		}
	}
	// A display-mode request made before any processor existed is applied exactly once here, then
	// cleared.
	if (c->deferred_mode.pending) {
		c->deferred_mode.pending = false;
		const bool applied = kvb_dp_vk_request_display_mode(dp, c->deferred_mode.enable_3d);
		U_LOG_W("HW3D_DBG vk_native: applied deferred enable_3d=%d after DP create -> %d",
		        c->deferred_mode.enable_3d ? 1 : 0, applied ? 1 : 0);
	}
	// Transparency comes from the exclude-from-capture flag given at creation. Shared-texture
	// presentation is always off on this path.
	kvb_dp_vk_set_transparent_background(dp, c->transparent, 0);
	kvb_dp_vk_set_shared_texture_present(dp, false);
	return KVB_SUCCESS;
}

// True only for committed memory whose protection includes one of the four execute flags. A failed
// query or reserved or free memory gives false.
static bool
executable_memory(const void *p)
{
	MEMORY_BASIC_INFORMATION mbi;
	if (VirtualQuery(p, &mbi, sizeof(mbi)) == 0 || mbi.State != MEM_COMMIT) {
		return false;
	}
	return (mbi.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Drops a display processor whose table cannot be trusted.
static void
dp_integrity_check(struct comp_vk_native_compositor *c)
{
	// Without a processor there is nothing to check.
	kvb_display_processor *dp = c->dp;
	if (dp == NULL) {
		return;
	}
	// Only the two required entries plus four optional ones are checked. An optional entry the
	// table does not declare (KVB_DP_VK_HAS false) enters as NULL and passes.
	const void *ops[6] = {
	    (const void *)(uintptr_t)dp->process_atlas,
	    (const void *)(uintptr_t)dp->destroy,
	    KVB_DP_VK_HAS(dp, get_display_pixel_info) ? (const void *)(uintptr_t)dp->get_display_pixel_info : NULL,
	    KVB_DP_VK_HAS(dp, get_render_pass) ? (const void *)(uintptr_t)dp->get_render_pass : NULL,
	    KVB_DP_VK_HAS(dp, get_display_dimensions) ? (const void *)(uintptr_t)dp->get_display_dimensions : NULL,
	    KVB_DP_VK_HAS(dp, request_eye_tracking_mode) ? (const void *)(uintptr_t)dp->request_eye_tracking_mode : NULL,
	};
	// process_atlas and destroy must both exist. Each non-NULL entry must then point into
	// executable committed memory, and the loop stops at the first that does not.
	bool ok = ops[0] != NULL && ops[1] != NULL;
	for (int i = 0; ok && i < 6; i++) {
		ok = ops[i] == NULL || executable_memory(ops[i]);
	}
	// On failure only c->dp is cleared (destroy is not called through the table), together with
	// the declared encoding. From then on every path acts as if there were no processor.
	if (!ok) {
		U_LOG_E("VK display processor vtable corrupt after target creation \xe2\x80\x94 disabling DP (output will "
		        "not be woven). Likely a plug-in built against a different runtime ABI major (ADR-020), or a "
		        "driver heap-reuse collision.");
		c->dp = NULL;
		c->atlas_encoding_declared = -1;
	}
}

kvb_result
vk_make_target_vk(struct comp_vk_native_compositor *c)
{
	// No window means offscreen use: no target, and still success.
	if (c->hwnd == NULL) {
		U_LOG_I("No VK target \xe2\x80\x94 offscreen shared texture mode");
		return KVB_SUCCESS;
	}
	kvb_result xret = comp_vk_native_target_create(&c->vk, c->hwnd, c->output_width, c->output_height, c->transparent, &c->target);
	if (xret != KVB_SUCCESS) {
		U_LOG_E("Failed to create VK target");
		return xret;
	}
	// The period in nanoseconds is 1e9 / rate, so 60 Hz gives about 16,666,667 ns. It is set only
	// when a rate is known.
	if (c->refresh_rate_hz > 0.0f) {
		comp_vk_native_target_set_display_period(c->target, 1e9 / (double)c->refresh_rate_hz);
	}
	return KVB_SUCCESS;
}

/*
 *
 * Operations.
 *
 */

static kvb_result
vk_compositor_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc)
{
	// Successful swapchains are registered for window-space tracking. Destroy removes them all
	// with vk_native_window_space_untrack_all.
	kvb_result xret = comp_vk_native_swapchain_create(&vkn_compositor(xc)->vk, info, out_xsc);
	if (xret == KVB_SUCCESS) {
		vk_native_window_space_track(vkn_compositor(xc), vkn_swapchain(*out_xsc));
	}
	return xret;
}

static kvb_result
vk_compositor_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	(void)info;
	// Forwarded to the processor. The session info is not used.
	struct comp_vk_native_compositor *c = vkn_compositor(xc);
	U_LOG_I("VK native compositor session begin - target=%p, renderer=%p", (void *)c->target, (void *)c->renderer);
	kvb_dp_vk_begin_session(c->dp);
	return KVB_SUCCESS;
}

// Presents the frame whose weave was submitted and not yet presented
// (bounded: the output side may be stuck presenting it elsewhere).
static void
finish_pending_frame(struct comp_vk_native_compositor *c)
{
	// The bound is the wedge-lock bound, so a present stuck on another thread cannot hold session
	// end or destroy indefinitely.
	vk_weave_finish(c, VKN_WEDGE_LOCK_BOUND_NS);
}

static kvb_result
vk_compositor_end_session(kvb_compositor *xc)
{
	// Finishing comes before the processor's end_session, so the last frame is presented while its
	// resources still exist.
	struct comp_vk_native_compositor *c = vkn_compositor(xc);
	U_LOG_I("VK native compositor session end");
	// The last frame's weave is still on the GPU: it goes out now, not
	// after the application has freed what it reads.
	finish_pending_frame(c);
	kvb_dp_vk_end_session(c->dp);
	return KVB_SUCCESS;
}

static void
predict(struct comp_vk_native_compositor *c, int64_t *out_id, int64_t *out_display, int64_t *out_period)
{
	// The period comes from the refresh rate, with 60 Hz when it is unknown: 144 Hz gives
	// 6,944,444 ns.
	const int64_t period = (int64_t)(1e9 / (double)(c->refresh_rate_hz > 0.0f ? c->refresh_rate_hz : 60.0f));
	const int64_t now = vkn_clock_now(&c->clock);
	// The target's prediction horizon is 0 without a target. Noting the wait on the target goes
	// with every prediction.
	const int64_t horizon = c->target != NULL ? comp_vk_native_target_predict_horizon(c->target) : 0;
	if (c->target != NULL) {
		comp_vk_native_target_note_wait_frame(c->target);
	}
	// The previous predicted display time is fed back in and then replaced, so successive
	// predictions build on each other.
	const int64_t display = comp_native_predict_display_ns(now, horizon, period, c->last_display_time_ns);
	c->last_display_time_ns = display;
	*out_id = ++c->frame_id;
	*out_display = display;
	*out_period = period;
}

static kvb_result
vk_compositor_predict_frame(kvb_compositor *xc,
                            int64_t *out_frame_id,
                            int64_t *out_wake_up_time_ns,
                            int64_t *out_predicted_gpu_time_ns,
                            int64_t *out_predicted_display_time_ns,
                            int64_t *out_predicted_display_period_ns)
{
	struct comp_vk_native_compositor *c = vkn_compositor(xc);
	// Does not sleep or pace, unlike wait_frame. The wake-up time is now, and the GPU time
	// estimate is one display period.
	predict(c, out_frame_id, out_predicted_display_time_ns, out_predicted_display_period_ns);
	*out_wake_up_time_ns = vkn_clock_now(&c->clock);
	*out_predicted_gpu_time_ns = *out_predicted_display_period_ns;
	return KVB_SUCCESS;
}

static kvb_result
vk_compositor_mark_frame(kvb_compositor *xc, int64_t frame_id, uint32_t point, int64_t when_ns)
{
	(void)xc;
	(void)frame_id;
	(void)point;
	(void)when_ns;
	// Frame timing marks are accepted and ignored.
	return KVB_SUCCESS;
}

static kvb_result
vk_compositor_wait_frame(kvb_compositor *xc,
                         int64_t *out_frame_id,
                         int64_t *out_predicted_display_time_ns,
                         int64_t *out_predicted_display_period_ns)
{
	struct comp_vk_native_compositor *c = vkn_compositor(xc);
	// Only a self-owned window is checked. With an application-provided window the session is
	// never ended from here.
	if (c->own_window != NULL && !comp_d3d11_window_is_valid(c->own_window)) {
		U_LOG_I("Window closed - requesting session exit");
		return KVB_ERROR_COMPOSITOR_WINDOW_CLOSED;
	}
	// The frame before goes out here when the GPU has finished it; nothing
	// here waits for the compositor's GPU work (the application meets that
	// at the image's wait, where its render thread reuses what the weave
	// reads). A present stuck on another thread holds it a few periods at
	// most. Fills give way meanwhile.
	if (__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) {
		vk_app_wait_begin(c);
		vk_weave_finish_if_done(c, vkn_output_wait_ns(c->refresh_rate_hz));
		vk_app_wait_end(c);
	}
	// The same period as predict(), as an unsigned value for the partition throttle.
	const uint64_t period = (uint64_t)(1e9 / (double)(c->refresh_rate_hz > 0.0f ? c->refresh_rate_hz : 60.0f));
	// Paced by display time alone: at most one frame a period.
	vkn_clock_sleep(&c->clock, comp_native_pace_frame_ns(vkn_clock_now(&c->clock), (int64_t)period, &c->pace_next_ns));
	// The partition may hold this frame further. Under the split, the scanout side is told whether
	// a release time is set.
	u_app_partition_throttle(&c->partition, period, c->split != NULL);
	if (c->split != NULL) {
		comp_vk_split_note_frame(c->split, c->partition.next_release_ns != 0);
	}
	// Prediction runs after pacing, so the display time starts from the post-sleep clock.
	predict(c, out_frame_id, out_predicted_display_time_ns, out_predicted_display_period_ns);
	return KVB_SUCCESS;
}

static kvb_result
vk_compositor_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	(void)frame_id;
	struct comp_vk_native_compositor *c = vkn_compositor(xc);
	// Skipped while the weave is wedged: its mutex could not be had anyway.
	if (vk_weave_unwedged(c) && c->hwnd != NULL) {
		RECT rc;
		if (GetClientRect((HWND)c->hwnd, &rc)) {
			const uint32_t w = (uint32_t)(rc.right - rc.left);
			const uint32_t h = (uint32_t)(rc.bottom - rc.top);
			// A resize the mutex cannot be had for is tried again at the
			// next frame: the size still differs then.
			// The swapchain goes only once the GPU is done with what was
			// submitted before, waited for (bounded) with the compositor
			// free; a weave submitted meanwhile puts it off to the next
			// frame as well.
			bool locked = false;
			// A zero-sized client area, as when minimised, never triggers a resize.
			if (w > 0 && h > 0 && (w != c->output_width || h != c->output_height)) {
				vk_app_wait_begin(c);
				vk_weave_finish(c, vkn_output_wait_ns(c->refresh_rate_hz));
				// The weave serial is read after the pending frame is finished. A different serial
				// after the drain means a weave slipped in, and the resize waits.
				const uint64_t serial = __atomic_load_n(&c->weave_serial, __ATOMIC_ACQUIRE);
				// The mutex is taken only after the GPU work has drained within the bound. If
				// either step fails, nothing changes and the next frame retries.
				if (vk_work_drain(c, VKN_WEAVE_FINISH_BOUND_NS)) {
					locked = vk_lock_unless_wedged(c, VKN_WEDGE_LOCK_BOUND_NS);
				}
				if (locked) {
					vk_weave_retire_locked(c);
					// Deferred resizes are counted in resizes_put_off and the mutex is given back
					// at once.
					if (vk_output_busy(c) || c->weave_serial != serial) {
						c->resizes_put_off++;
						os_mutex_unlock(&c->mutex);
						locked = false;
					}
				}
				vk_app_wait_end(c);
			}
			if (locked) {
				// The old contents no longer fit the new size: repaint is disarmed and the Local2D
				// backdrop is dropped.
				c->armed = false;
				vk_local2d_forget_backdrop(c);
				U_LOG_I("Window resized: %ux%u -> %ux%u", c->output_width, c->output_height, w, h);
				// A size the scanout chain refused is not recorded: the next
				// frame sees the difference again and retries.
				bool resized = true;
				if (c->split != NULL) {
					// The split reports whether the scanout chain accepted the size. The target
					// resize has no result and is taken as applied.
					resized = comp_vk_split_resize_target(c->split, w, h);
				} else if (c->target != NULL) {
					comp_vk_native_target_resize(c->target, w, h);
				}
				if (resized) {
					c->output_width = w;
					c->output_height = h;
				}
				os_mutex_unlock(&c->mutex);
			}
		}
	}
	// The repaint thread reads these without the mutex: the stamp first, so
	// that a frame seen as begun never carries the previous frame's stamp.
	__atomic_store_n(&c->begin_frame_ns, hvn_weave_app_submit_guard() ? vkn_clock_now(&c->clock) : 0,
	                 __ATOMIC_RELAXED);
	__atomic_store_n(&c->in_frame, true, __ATOMIC_RELEASE);
	// Layers collected for an earlier frame that was never committed are thrown away here.
	c->layers.layer_count = 0;
	return KVB_SUCCESS;
}

static kvb_result
vk_compositor_discard_frame(kvb_compositor *xc, int64_t frame_id)
{
	(void)frame_id;
	struct comp_vk_native_compositor *c = vkn_compositor(xc);
	// Nothing is drawn or presented. Only the frame state is reset.
	c->in_frame = false;
	c->layers.layer_count = 0;
	return KVB_SUCCESS;
}

static kvb_result
vk_compositor_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	struct comp_vk_native_compositor *c = vkn_compositor(xc);
	// Cleared again by every commit path, including the dropped ones.
	c->layer_begun = true;
	return comp_layer_accum_begin(&c->layers, data);
}

static kvb_result
vk_compositor_layer_projection(kvb_compositor *xc,
                               kvb_device *xdev,
                               kvb_swapchain *const xsc[],
                               const kvb_layer_data *data)
{
	(void)xdev;
	// Also serves layer_zone_3d, per the operation table.
	return comp_layer_accum_projection(&vkn_compositor(xc)->layers, xsc, data);
}

static kvb_result
vk_compositor_layer_projection_depth(kvb_compositor *xc,
                                     kvb_device *xdev,
                                     kvb_swapchain *const xsc[],
                                     kvb_swapchain *const d_xsc[],
                                     const kvb_layer_data *data)
{
	(void)xdev;
	return comp_layer_accum_projection_depth(&vkn_compositor(xc)->layers, xsc, d_xsc, data);
}

static kvb_result
vk_compositor_layer_single(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	(void)xdev;
	// One accumulator entry point serves the quad, cube, cylinder, equirect, window-space and
	// Local2D layers.
	return comp_layer_accum_single(&vkn_compositor(xc)->layers, xsc, data);
}

/*
 *
 * Layer commit.
 *
 */

bool
vkn_zero_copy_eligible(const struct comp_layer_accum *layers,
                       const kvb_device *xdev,
                       bool split,
                       bool dp_can_weave,
                       bool legacy_color,
                       const char **out_reason)
{
	*out_reason = NULL;
	// Zero-copy hands the application's swapchain image straight to the weave as the atlas.
	// out_reason names the first rule that failed, so the checks below run in a fixed order.
	if (split || layers->layer_count != 1) {
		*out_reason = "not_one_layer";
		return false;
	}
	// Without a weave the atlas is blitted as it is, and a zero-copy frame
	// draws no atlas: the screen would show an old one.
	if (!dp_can_weave) {
		*out_reason = "no_weave";
		return false;
	}
	const struct comp_layer *layer = &layers->layers[0];
	const kvb_layer_data *d = &layer->data;
	if (d->type != KVB_LAYER_PROJECTION && d->type != KVB_LAYER_PROJECTION_DEPTH) {
		*out_reason = "not_projection";
		return false;
	}
	// Handed on untouched, a tinted or upside-down image would lose its
	// colour scale or show upside down: it is drawn.
	if (d->flip_y || (d->flags & KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT) != 0) {
		*out_reason = "needs_draw";
		return false;
	}
	const kvb_rendering_mode *mode = active_mode(xdev);
	// The view count must be 1 to 8. A tile column count of 0 would divide by zero in the tiling
	// check below.
	if (mode == NULL || mode->view_count < 1 || mode->view_count > 8 || mode->tile_columns == 0) {
		*out_reason = "no_mode";
		return false;
	}
	const uint32_t n = mode->view_count;
	// Extra views beyond the mode's count are allowed and ignored.
	if (d->view_count < n) {
		*out_reason = "too_few_views";
		return false;
	}
	struct comp_vk_native_swapchain *sc = (struct comp_vk_native_swapchain *)layer->sc_array[0];
	if (sc == NULL) {
		*out_reason = "no_swapchain";
		return false;
	}
	const kvb_layer_projection_view_data *views = d->type == KVB_LAYER_PROJECTION ? d->proj.v : d->depth.v;
	// Each view must lie in the same swapchain image, array layer 0, exactly at its tile. With two
	// columns and 960x540 views, view 3 must be at x = 960*(3%2) = 960, y = 540*(3/2) = 540, size
	// 960x540.
	for (uint32_t k = 0; k < n; k++) {
		const kvb_sub_image *s = &views[k].sub;
		if ((struct comp_vk_native_swapchain *)layer->sc_array[k] != sc ||
		    s->image_index != views[0].sub.image_index || s->array_index != 0) {
			*out_reason = "views_differ";
			return false;
		}
		const int32_t x = (int32_t)(mode->view_width_pixels * (k % mode->tile_columns));
		const int32_t y = (int32_t)(mode->view_height_pixels * (k / mode->tile_columns));
		if (s->rect.x != x || s->rect.y != y || s->rect.w != (int32_t)mode->view_width_pixels ||
		    s->rect.h != (int32_t)mode->view_height_pixels) {
			*out_reason = "not_tiled";
			return false;
		}
	}
	// A swapchain with true_format set is always drawn.
	if (sc->true_format) {
		*out_reason = "true_srgb";
		return false;
	}
	// The image must have exactly the mode's atlas size. A larger image with correct tiles is
	// still refused.
	if (sc->info.width != mode->atlas_width_pixels || sc->info.height != mode->atlas_height_pixels) {
		*out_reason = "size";
		return false;
	}
	// A UNORM swapchain needs the sRGB encode that only the compose pass applies. It passes only
	// when the image is already sRGB, an sRGB format was requested, or legacy colour handling is
	// on.
	if (!vkn_swapchain_is_srgb(sc) && sc->requested_format != VK_FORMAT_R8G8B8A8_SRGB &&
	    sc->requested_format != VK_FORMAT_B8G8R8A8_SRGB && !legacy_color) {
		*out_reason = "color_needs_encode";
		return false;
	}
	return true;
}

static void
compute_layout(struct comp_vk_native_compositor *c)
{
	// Recomputed at every commit from the layers and the renderer's current tiles and view size.
	// The result is copied into the compositor's own layout struct.
	struct comp_vk_native_renderer *r = c->renderer;
	struct comp_native_layout l;
	comp_native_frame_layout(&c->layers, r->tile_columns, r->tile_rows, r->view_width, r->view_height, &l);
	c->layout = (struct vkn_atlas_layout){l.view_count, l.tile_columns, l.tile_rows, l.view_width, l.view_height};
}

static void
vk_log_view_dims_on_change(struct comp_vk_native_compositor *c,
                           const kvb_rendering_mode *mode,
                           uint32_t tile_w,
                           uint32_t tile_h)
{
	// Uses view 0 of the first projection-type layer. When no projection layer exists, the
	// application's size logs as 0x0.
	uint32_t app_w = 0, app_h = 0;
	for (uint32_t i = 0; i < c->layers.layer_count; i++) {
		const kvb_layer_data *d = &c->layers.layers[i].data;
		if (d->type == KVB_LAYER_PROJECTION || d->type == KVB_LAYER_PROJECTION_DEPTH) {
			const kvb_rect *r = d->type == KVB_LAYER_PROJECTION ? &d->proj.v[0].sub.rect : &d->depth.v[0].sub.rect;
			app_w = (uint32_t)r->w;
			app_h = (uint32_t)r->h;
			break;
		}
	}
	const uint32_t key[6] = {c->output_width, c->output_height, tile_w, tile_h, app_w, app_h};
	// Logs only when one of the six values changed since the last line. The first call logs unless
	// all six are zero.
	if (memcmp(key, c->view_dims_logged, sizeof(key)) == 0) {
		return;
	}
	memcpy(c->view_dims_logged, key, sizeof(key));
	// A submitted view smaller than the tile in either dimension is flagged. A 0 width means no
	// projection was seen and is not flagged.
	const bool smaller = app_w != 0 && (app_w < tile_w || app_h < tile_h);
	U_LOG_W("VIEW_DIMS: canvas %ux%u x mode scale %.3fx%.3f -> tile %ux%u; app submits %ux%u per view%s",
	        c->output_width, c->output_height, (double)mode->view_scale_x, (double)mode->view_scale_y, tile_w, tile_h,
	        app_w, app_h, smaller ? " \xe2\x80\x94 SMALLER than the tile, so the compose pass upscales it" : "");
}

// The keyboard's 2D/3D toggle and rendering-mode keys.
static void
apply_keyboard_toggles(struct comp_vk_native_compositor *c)
{
	// Needs the system devices to poll the keyboard and a head device whose rendering mode can be
	// changed.
	if (c->xsysd == NULL || c->xdev == NULL || c->xdev->hmd == NULL) {
		return;
	}
	kvb_device **xdevs = c->xsysd->xdevs;
	const size_t count = (size_t)c->xsysd->xdev_count;
	bool force_2d = false;
	if (qwerty_check_display_mode_toggle(xdevs, count, &force_2d)) {
		const kvb_rendering_mode *mode = active_mode(c->xdev);
		// Going to 2D remembers the current mode only when it is a hardware-3D mode, then selects
		// mode 0. Going back restores the remembered mode, which is 1 until a toggle stores
		// another.
		if (force_2d) {
			if (mode != NULL && mode->hardware_display_3d) {
				c->remembered_3d_mode = c->xdev->hmd->current_rendering_mode;
			}
			c->xdev->hmd->current_rendering_mode = 0;
		} else {
			c->xdev->hmd->current_rendering_mode = c->remembered_3d_mode;
		}
		// The processor is switched along with the mode, so panel and rendering agree.
		kvb_dp_vk_request_display_mode(c->dp, !force_2d);
	}
	uint32_t mode_index = 0;
	// A mode-change key is forwarded as property 0 only when the device implements set_property.
	if (qwerty_check_rendering_mode_change(xdevs, count, &mode_index) && c->xdev->set_property != NULL) {
		kvb_device_set_property(c->xdev, 0, (int32_t)mode_index);
	}
}

// The switch is read from the environment once and is off by default.
DEBUG_GET_ONCE_SWITCH(log_present_ns, "HALVORN_LOG_PRESENT_NS", U_SWITCH_ON_IF_1, false)

static void
log_present_interval(void)
{
	// One static timestamp shared by every compositor in the process. The atomic exchange hands
	// each caller the previous stamp, and the first line reports 0.
	static int64_t last_ns;
	if (!debug_get_switch_log_present_ns()) {
		return;
	}
	const int64_t now = os_monotonic_get_ns();
	const int64_t prev = __atomic_exchange_n(&last_ns, now, __ATOMIC_ACQ_REL);
	U_LOG_W("[CLIENT_FRAME_NS] client=%p dt_ns=%lld", (void *)&last_ns, prev != 0 ? (long long)(now - prev) : 0LL);
}

static void
apply_rendering_mode(struct comp_vk_native_compositor *c)
{
	// Called every commit under the mutex. Without an active mode nothing changes, not even
	// mode_is_3d.
	const kvb_rendering_mode *mode = active_mode(c->xdev);
	if (mode == NULL) {
		return;
	}
	// The 3D flag is updated even when there are no tiles or no renderer to resize.
	c->mode_is_3d = mode->hardware_display_3d;
	if (mode->tile_columns == 0 || c->renderer == NULL) {
		return;
	}
	uint32_t vw = mode->view_width_pixels;
	uint32_t vh = mode->view_height_pixels;
	// With an application window of known size, the tile follows the window instead of the mode:
	// 1920x1080 at scale 0.5x1.0 gives 960x1080. A scale product that truncates to 0 falls back to
	// the full output dimension.
	if (c->app_hwnd != NULL && c->output_width != 0 && c->output_height != 0) {
		vw = (uint32_t)((float)c->output_width * mode->view_scale_x);
		vh = (uint32_t)((float)c->output_height * mode->view_scale_y);
		vw = vw == 0 ? c->output_width : vw;
		vh = vh == 0 ? c->output_height : vh;
	}
	vk_log_view_dims_on_change(c, mode, vw, vh);
	if (vw != 0 && vh != 0) {
		// A resize the renderer cannot do yet (GPU still reading) returns false here and is not
		// retried this frame. The next commit recomputes the same size.
		vk_renderer_resize(c, vw, vh, mode->atlas_width_pixels, mode->atlas_height_pixels);
	}
	comp_vk_native_renderer_set_tiles(c->renderer, mode->tile_columns, mode->tile_rows);
}

static kvb_result
vk_weave_hand_off(struct comp_vk_native_compositor *c,
                  bool zero_copy,
                  uint32_t target_w,
                  uint32_t target_h,
                  bool *out_mutex_released,
                  bool *out_dropped)
{
	// Called with c->mutex held. The job is filled under handoff_mutex and given a fresh sequence
	// number, and the weave thread is woken. c->mutex is then released so that thread can take it.
	os_mutex_lock(&c->handoff_mutex);
	c->job.zero_copy = zero_copy;
	c->job.atlas_image = c->frame_atlas.image;
	c->job.atlas_view = c->frame_atlas.view;
	c->job.atlas_format = c->frame_atlas.format;
	c->job.source_width = c->frame_atlas.width;
	c->job.source_height = c->frame_atlas.height;
	c->job.target_width = target_w;
	c->job.target_height = target_h;
	c->job.result = KVB_SUCCESS;
	c->job.weave_expired = false;
	c->job.dropped = false;
	const uint64_t seq = ++c->job.sequence;
	c->job.pending = true;
	os_cond_broadcast(&c->handoff_job_cond);
	os_mutex_unlock(&c->handoff_mutex);

	os_mutex_unlock(&c->mutex);

	// The job counts as done once the weave thread cleared pending or moved the sequence on. Its
	// result and dropped flag are read under the same lock.
	const int64_t start = os_monotonic_get_ns();
	bool done = false;
	kvb_result result = KVB_SUCCESS;
	bool dropped = false;
	os_mutex_lock(&c->handoff_mutex);
	for (;;) {
		if (!c->job.pending || c->job.sequence != seq) {
			done = true;
			result = c->job.result;
			dropped = c->job.dropped;
			break;
		}
		const int64_t now = os_monotonic_get_ns();
		if (now - start >= HANDOFF_EXPIRY_NS) {
			break;
		}
		int64_t slice = HANDOFF_EXPIRY_NS - (now - start);
		slice = slice > HANDOFF_SLICE_NS ? HANDOFF_SLICE_NS : slice;
		// pthread_cond_timedwait takes an absolute realtime deadline, so the slice is added to the
		// realtime clock with a carry. tv_nsec 999,900,000 plus 100,000,000 gives 1,099,900,000,
		// so seconds go up by one and nanoseconds become 99,900,000.
		struct timespec ts;
		clock_gettime(CLOCK_REALTIME, &ts);
		int64_t ns = (int64_t)ts.tv_nsec + slice;
		ts.tv_sec += (time_t)(ns / 1000000000ll);
		ts.tv_nsec = (long)(ns % 1000000000ll);
		pthread_cond_timedwait(&c->handoff_done_cond.cond, &c->handoff_mutex.mutex, &ts);
	}
	// On expiry the sequence is bumped and pending cleared, so a late completion of this job no
	// longer matches any waiter. weave_expired tells the weave thread the job was abandoned.
	if (!done) {
		c->job.sequence++;
		c->job.pending = false;
		c->job.weave_expired = true;
	}
	os_mutex_unlock(&c->handoff_mutex);

	// On success c->mutex is taken back, so the caller holds it as it did before the call.
	if (done) {
		os_mutex_lock(&c->mutex);
		c->consecutive_expiries = 0;
		*out_dropped = dropped;
		return result;
	}

	// From here on every path reports the frame as dropped.
	c->consecutive_expiries++;
	*out_dropped = true;
	// A nonzero trylock result means the mutex is still held by the stuck weave thread. The weave
	// is then marked wedged with its tick count, and the caller is told the mutex is already
	// released so it does not unlock it.
	if (os_mutex_trylock(&c->mutex) != 0) {
		c->wedge_ticks = __atomic_load_n(&c->weave_ticks, __ATOMIC_ACQUIRE);
		__atomic_store_n(&c->wedged, true, __ATOMIC_RELEASE);
		U_LOG_E("#1394: weave thread unresponsive for 2 s and c->mutex is held \xe2\x80\x94 abandoning the weave. "
		        "The app keeps running; the window will not update until the thread returns.");
		*out_mutex_released = true;
		return KVB_SUCCESS;
	}
	// When the trylock succeeds, the caller holds the mutex again. The first two consecutive
	// expiries are only logged, at most once per 10 s.
	if (c->consecutive_expiries < 3) {
		const int64_t now = os_monotonic_get_ns();
		if (c->last_expiry_log_ns == 0 || now - c->last_expiry_log_ns >= 10 * 1000000000ll) {
			c->last_expiry_log_ns = now;
			U_LOG_W("#1394: weave took over 2 s \xe2\x80\x94 dropped this frame (%u in a row). c->mutex is free, so "
			        "the weave thread is late, not wedged; the session continues. Throttled to one line per 10 "
			        "s.",
			        c->consecutive_expiries);
		}
		return KVB_SUCCESS;
	}
	// The third consecutive expiry marks the weave wedged even with the mutex free.
	// out_mutex_released stays false, so the caller still unlocks.
	c->wedge_ticks = __atomic_load_n(&c->weave_ticks, __ATOMIC_ACQUIRE);
	__atomic_store_n(&c->wedged, true, __ATOMIC_RELEASE);
	U_LOG_E("#1394: %u consecutive 2 s weave expiries \xe2\x80\x94 treating the weave as wedged even though c->mutex "
	        "is free. A thread parked this long is gone whether or not it holds the lock, and this routes teardown "
	        "onto the leak path instead of an unbounded join.",
	        c->consecutive_expiries);
	return KVB_SUCCESS;
}

bool
vk_renderer_resize(struct comp_vk_native_compositor *c, uint32_t vw, uint32_t vh, uint32_t aw, uint32_t ah)
{
	// When the new size would free images the GPU may still read, pending work is drained first,
	// with the output hold let go during the wait and taken back after it.
	if (comp_vk_native_renderer_resize_frees(c->renderer, vw, vh, aw, ah)) {
		vk_output_hold_unlock(c);
		const bool drained = vk_work_drain(c, VKN_WEAVE_FINISH_BOUND_NS);
		vk_output_hold_relock(c);
		// If the drain fails, the renderer keeps its old size and false is returned. Callers keep
		// their request pending and retry.
		if (!drained) {
			U_LOG_E("The atlas is still read on the GPU after %.0f ms: it is not resized for this frame",
			        (double)VKN_WEAVE_FINISH_BOUND_NS / 1e6);
			return false;
		}
	}
	comp_vk_native_renderer_resize(c->renderer, vw, vh, aw, ah);
	return true;
}

// Waits until none of the renderer's submissions is still on the GPU, with
// the compositor mutex let go and the output held, and frees them; false
// when they did not finish within the bound (they stay kept). Called with
// the output idle.
static bool
vk_renderer_settle(struct comp_vk_native_compositor *c)
{
	// When all submissions have already completed, they are reclaimed with no wait.
	struct comp_vk_native_renderer *r = c->renderer;
	if (vkn_renderer_reclaim(r)) {
		return true;
	}
	// Waiting on the last fence covers earlier submissions too. The wait is bounded, with the
	// output hold released for its duration.
	VkFence fence = vkn_renderer_last_fence(r);
	vk_output_hold_unlock(c);
	const VkResult ret = c->vk.vkWaitForFences(c->vk.device, 1, &fence, VK_TRUE, VKN_WEAVE_FINISH_BOUND_NS);
	vk_output_hold_relock(c);
	if (ret != VK_SUCCESS) {
		U_LOG_E("The renderer's draw did not finish on the GPU within %.0f ms (%d): this frame is NOT shown",
		        (double)VKN_WEAVE_FINISH_BOUND_NS / 1e6, ret);
		return false;
	}
	return vkn_renderer_reclaim(r);
}

static kvb_result
vk_compositor_layer_commit_locked(struct comp_vk_native_compositor *c, bool *out_mutex_released, bool *out_finish)
{
	// Runs with c->mutex held. The stage time is taken first so it covers the whole commit.
	c->stage[VKN_STAGE_COMMIT] = os_monotonic_get_ns();
	// A frame before this one still on its way to the present (on the GPU
	// after the bound, or held by a present on another thread) keeps the
	// target: this frame is dropped rather than woven over it.
	vk_weave_retire_locked(c);
	// A busy output means the frame is dropped and counted. The layers are not drawn.
	if (vk_output_busy(c)) {
		c->frames_dropped++;
		return KVB_SUCCESS;
	}
	// A draw whose weave never followed may still run: the renderer records
	// again only once it is done.
	if (!vk_renderer_settle(c)) {
		c->frames_dropped++;
		return KVB_SUCCESS;
	}
	// A pending compromise resize is applied now that the renderer has settled, and stays pending
	// if the GPU still holds the atlas.
	if (c->compromise_resize.pending && c->renderer != NULL &&
	    vk_renderer_resize(c, c->compromise_resize.view_width, c->compromise_resize.view_height,
	                       c->compromise_resize.atlas_width, c->compromise_resize.atlas_height)) {
		c->compromise_resize.pending = false;
	}

	// Capture orders of this frame.
	u_atlas_capture_poll(&c->capture, c->capture_mailbox_ok ? &c->capture_mailbox : NULL);
	vk_zones_commit_begin(c);
	// Two checks can retire the split mid-session: a zone mask that cannot be carried to the
	// scanout adapter, or a quiesced bridge. The rest of this commit then takes the non-split
	// path.
	if (c->split != NULL && !vk_split_bind_authored_mask(c)) {
		vk_split_retire_locked(c, "the app-authored zone mask could not be transported to the scanout adapter",
		                       "authored_mask");
	}
	if (comp_vk_split_bridge_quiesced(c->split)) {
		vk_split_retire_locked(c, COMP_SPLIT_BRIDGE_DEGRADED_MESSAGE, COMP_SPLIT_BRIDGE_DEGRADED);
	}
	vk_zones_fallback(c);

	log_present_interval();

	// Rendering mode, keyboard toggles and atlas layout.
	apply_rendering_mode(c);
	apply_keyboard_toggles(c);
	// The target's real size wins over the recorded output size when there is a target.
	uint32_t target_w = c->output_width;
	uint32_t target_h = c->output_height;
	if (c->target != NULL) {
		comp_vk_native_target_get_size(c->target, &target_w, &target_h);
	}
	compute_layout(c);

	// An application frame woven on this thread is submitted, not waited
	// for: it is finished at the next xrWaitFrame (vk_weave_finish). Not
	// under the split (the scanout adapter reads the atlas), nor with a
	// weave thread or a processor that submits on a queue of its own: that
	// frame is finished as soon as the commit has let go of the mutex.
	// The renderer's draw is not waited for either whenever the weave
	// follows on the application's queue (here or on the weave thread): the
	// weave's fence covers it, and so does the fence of a self-submitting
	// processor's pre-weave submission, waited for before the processor
	// submits its own work.
	const bool weave_on_app_queue = c->split == NULL && c->target != NULL;
	// Deferring applies only to a weave submitted inline on this thread onto the application's
	// queue by a processor that does not submit itself. Every other weave is finished right after
	// the mutex is released.
	const bool defer = weave_on_app_queue && !kvb_dp_vk_self_submits(c->dp) &&
	                   !(c->single_weave_thread && os_thread_helper_is_running(&c->weave_thread));

	// Zero-copy or render.
	const char *reason = NULL;
	const bool zero_copy = vkn_zero_copy_eligible(&c->layers, c->xdev, c->split != NULL, vkn_dp_can_weave(c->dp),
	                                              vkn_color_legacy(), &reason);
	// The refusal for colour encoding is logged once per process, not once per compositor.
	static atomic_bool logged_zc_refused;
	if (!zero_copy && reason != NULL && strcmp(reason, "color_needs_encode") == 0 &&
	    !atomic_exchange(&logged_zc_refused, true)) {
		U_LOG_W("[ZC] refused: reason=color_needs_encode \xe2\x80\x94 a UNORM swapchain is scene-linear and owes the "
		        "sRGB encode, which only the compose path can apply (#1589)");
	}
	c->frame_atlas.zero_copy = zero_copy;
	if (zero_copy) {
		const struct comp_layer *layer = &c->layers.layers[0];
		// Zero-copy uses the image of view 0's image index, which the eligibility check proved is
		// shared by every view. The format is the renderer's, not the swapchain's.
		struct comp_vk_native_swapchain *sc = (struct comp_vk_native_swapchain *)layer->sc_array[0];
		const uint32_t idx = layer->data.proj.v[0].sub.image_index;
		c->frame_atlas.image = vkn_swapchain_image(sc, idx);
		c->frame_atlas.view = vkn_swapchain_compose_view(sc, idx);
		c->frame_atlas.format = c->renderer->format;
		c->frame_atlas.width = sc->info.width;
		c->frame_atlas.height = sc->info.height;
	} else {
		c->frame_atlas.image = c->renderer->atlas;
		c->frame_atlas.view = c->renderer->atlas_view;
		c->frame_atlas.format = c->renderer->format;
		c->frame_atlas.width = c->renderer->atlas_width;
		c->frame_atlas.height = c->renderer->atlas_height;
		// The weave reads the atlas on this queue right after: no wait here.
		c->renderer->defer_wait = weave_on_app_queue;
		kvb_result xret = comp_vk_native_renderer_draw(c->renderer, &c->layers, target_w, target_h, &c->layout);
		c->renderer->defer_wait = false;
		if (xret != KVB_SUCCESS) {
			U_LOG_E("Failed to render layers");
			return xret;
		}
		// Read elsewhere than after it on this queue: finished first.
		if (c->renderer->wait_owed && !vk_renderer_settle(c)) {
			return KVB_ERROR_VULKAN;
		}
		vk_native_dispatch_capture(c, U_ATLAS_CAPTURE_PROJECTION);
	}

	// The split weaves and presents on the scanout adapter.
	if (c->split != NULL) {
		// The application's frame is noted only when the split actually took the frame. The
		// window's presented signal and the capture run in either case.
		if (vk_split_frame(c, target_w, target_h)) {
			app_frame_note(c);
		}
		comp_vk_split_render_diag(c->split);
		if (c->own_window != NULL) {
			comp_d3d11_window_signal_frame_presented(c->own_window);
		}
		vk_publish_zone_mask(c);
		vk_native_dispatch_capture(c, U_ATLAS_CAPTURE_ATLAS);
		return KVB_SUCCESS;
	}

	// With neither split nor target (offscreen), the commit ends after the draw.
	if (c->target == NULL) {
		return KVB_SUCCESS;
	}
	// Repaint is armed only for renderer-drawn frames. A zero-copy atlas belongs to the
	// application's swapchain.
	c->armed = !zero_copy;
	bool dropped = false;
	kvb_result xret;
	// With a running single weave thread, the frame is handed to it and finished there. Otherwise
	// it is woven inline, and out_finish asks the caller to finish it after unlocking unless it is
	// deferred to the next wait_frame.
	if (c->single_weave_thread && os_thread_helper_is_running(&c->weave_thread)) {
		xret = vk_weave_hand_off(c, zero_copy, target_w, target_h, out_mutex_released, &dropped);
	} else {
		xret = vk_dp_weave_and_present(c, false, zero_copy, c->frame_atlas.image, c->frame_atlas.view,
		                               c->frame_atlas.format, zero_copy ? c->frame_atlas.width : 0,
		                               zero_copy ? c->frame_atlas.height : 0, target_w, target_h, &dropped);
		*out_finish = !defer;
	}
	// A dropped or failed weave leaves the read marks and the frame note untouched.
	if (dropped || xret != KVB_SUCCESS) {
		return xret;
	}
	vk_weave_mark_reads_locked(c);
	app_frame_note(c);

	// Tail: the zone mask to the display processor, the capture of the
	// finished frame.
	vk_publish_zone_mask(c);
	vk_native_dispatch_capture(c, U_ATLAS_CAPTURE_ATLAS);
	return KVB_SUCCESS;
}

static kvb_result
vk_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	(void)sync_handle;
	struct comp_vk_native_compositor *c = vkn_compositor(xc);
	// While wedged, frames are dropped without touching the mutex, with at most one log line per 5
	// s. The frame flags are still cleared.
	if (!vk_weave_unwedged(c)) {
		const int64_t now = os_monotonic_get_ns();
		if (c->last_frame_dropped_log_ns == 0 || now - c->last_frame_dropped_log_ns >= 5 * 1000000000ll) {
			c->last_frame_dropped_log_ns = now;
			U_LOG_W("#1394: frame dropped \xe2\x80\x94 the weave thread is still parked and holds c->mutex. The app "
			        "is running normally; the window is frozen. Throttled to one line per 5 s.");
		}
		c->layer_begun = false;
		c->in_frame = false;
		return KVB_SUCCESS;
	}
	bool released = false;
	bool finish = false;
	vk_app_wait_begin(c);
	// A frame before this one that the GPU has finished goes out first. An
	// application frame still on the GPU is not waited for: this frame is
	// then dropped (counted), and the newest frame committed once the output
	// is free is the one woven. A fill still on the GPU gives way to the
	// application's frame: that one is waited for (bounded; a present stuck
	// elsewhere drops this frame).
	const bool fill_pending = __atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE) && c->deferred.repaint;
	if (fill_pending) {
		vk_weave_finish(c, vkn_output_wait_ns(c->refresh_rate_hz));
	} else {
		vk_weave_finish_if_done(c, vkn_output_wait_ns(c->refresh_rate_hz));
	}
	// The frame's pacing waits, with the compositor free, when it is woven
	// on this thread onto the compositor's own target.
	if (c->split == NULL && !(c->single_weave_thread && os_thread_helper_is_running(&c->weave_thread))) {
		comp_vk_native_target_pace(c->target, false);
	}
	// The lock is bounded. Failing to get it drops the frame without marking the weave wedged.
	if (!vk_lock_unless_wedged(c, VKN_WEDGE_LOCK_BOUND_NS)) {
		vk_app_wait_end(c);
		U_LOG_W("#1394: frame dropped \xe2\x80\x94 the compositor mutex stayed held by the weave");
		c->layer_begun = false;
		c->in_frame = false;
		return KVB_SUCCESS;
	}
	vk_app_wait_end(c);
	kvb_result xret = vk_compositor_layer_commit_locked(c, &released, &finish);
	c->layer_begun = false;
	c->in_frame = false;
	// released is set only on the wedged hand-off path, where this thread no longer holds the
	// mutex.
	if (!released) {
		os_mutex_unlock(&c->mutex);
	}
	// Waited for and presented with the mutex free.
	if (finish && !released) {
		const kvb_result fret = vk_weave_finish(c, VKN_WEDGE_LOCK_BOUND_NS);
		xret = xret == KVB_SUCCESS ? fret : xret;
	}
	return xret;
}

static kvb_result
vk_compositor_layer_commit_with_semaphore(kvb_compositor *xc, struct kvb_compositor_semaphore *sem, uint64_t value)
{
	(void)sem;
	(void)value;
	// The semaphore and value are ignored, and the commit takes the same path as a plain commit.
	return vk_compositor_layer_commit(xc, NULL);
}

/*
 *
 * Weave thread.
 *
 */

static void
stop_weave_thread(struct comp_vk_native_compositor *c)
{
	// running is cleared under the helper lock and the job condition is broadcast, so a thread
	// waiting for work wakes and sees the stop. It is joined only if it was running.
	os_thread_helper_lock(&c->weave_thread);
	const bool was_running = c->weave_thread.running;
	c->weave_thread.running = false;
	os_thread_helper_unlock(&c->weave_thread);
	os_mutex_lock(&c->handoff_mutex);
	os_cond_broadcast(&c->handoff_job_cond);
	os_mutex_unlock(&c->handoff_mutex);
	if (was_running) {
		pthread_join(c->weave_thread.thread, NULL);
	}
}

/*
 *
 * Destroy and create.
 *
 */

static void
vk_compositor_destroy(kvb_compositor *xc)
{
	struct comp_vk_native_compositor *c = vkn_compositor(xc);
	U_LOG_I("Destroying VK native compositor");
	// Tracked swapchains are untracked and the last frame is presented before any state is torn
	// down.
	vk_native_window_space_untrack_all(c);
	finish_pending_frame(c);
	// A wedged weave thread still uses the compositor. This path asks it to stop and wakes it,
	// detaches capture, and returns without freeing anything.
	if (!vk_weave_unwedged(c)) {
		U_LOG_W("#1394: the weave thread is still parked in the vendor weaver \xe2\x80\x94 NOT joining it, and "
		        "LEAKING the compositor, its display processor, its target and c->mutex. Joining would hang "
		        "xrDestroySession forever and freeing them would arm a use-after-free.");
		U_LOG_W("#1394: on a desktop this also leaks the runtime-owned OS window \xe2\x80\x94 the target/window "
		        "destroy below is skipped, so it stays on screen showing its last frame \xe2\x80\x94 and the display "
		        "processor, so a later in-process xrCreateSession builds a SECOND one alongside it. Restart the "
		        "app to clear both.");
		os_thread_helper_lock(&c->weave_thread);
		c->weave_thread.running = false;
		os_thread_helper_unlock(&c->weave_thread);
		os_mutex_lock(&c->handoff_mutex);
		os_cond_broadcast(&c->handoff_job_cond);
		os_mutex_unlock(&c->handoff_mutex);
		if (c->capture_mailbox_ok) {
			mcp_capture_detach();
			mcp_capture_mailbox_fini(&c->capture_mailbox);
			c->capture_mailbox_ok = false;
		}
		return;
	}
	// The thread is stopped and joined before anything it reads is freed.
	if (c->weave_thread.initialized) {
		stop_weave_thread(c);
		os_thread_helper_destroy(&c->weave_thread);
	}
	if (c->capture_mailbox_ok) {
		mcp_capture_detach();
		mcp_capture_mailbox_fini(&c->capture_mailbox);
	}
	struct vk_bundle *vk = &c->vk;
	// Skipped when bundle creation failed, since create then sets the device to VK_NULL_HANDLE.
	// The wait for device idle comes before any Vulkan object is destroyed.
	if (vk->device != VK_NULL_HANDLE && vk->vkDeviceWaitIdle != NULL) {
		vk_device_wait_idle_locked(vk);
		// A frame never finished is done on the GPU now: its commands go.
		if (__atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE)) {
			c->deferred.completed = true;
			__atomic_store_n(&c->deferred.retire, true, __ATOMIC_RELEASE);
			__atomic_store_n(&c->deferred.pending, false, __ATOMIC_RELEASE);
		}
		vk_weave_retire_locked(c);
		if (c->app_fence != VK_NULL_HANDLE) {
			vk->vkDestroyFence(vk->device, c->app_fence, NULL);
		}
		if (c->step_fence != VK_NULL_HANDLE) {
			vk->vkDestroyFence(vk->device, c->step_fence, NULL);
		}
		const uint32_t left = c->left_behind.fence_count;
		// The loop is clamped to the array's capacity as well as to the recorded count.
		for (uint32_t i = 0; i < left && i < sizeof(c->left_behind.fences) / sizeof(c->left_behind.fences[0]); i++) {
			vk->vkDestroyFence(vk->device, c->left_behind.fences[i], NULL);
		}
		vk_local2d_fini(c);
		if (c->dp_input.view != VK_NULL_HANDLE) {
			vk->vkDestroyImageView(vk->device, c->dp_input.view, NULL);
		}
		if (c->dp_input.image != VK_NULL_HANDLE) {
			vk->vkDestroyImage(vk->device, c->dp_input.image, NULL);
		}
		if (c->dp_input.memory != VK_NULL_HANDLE) {
			vk->vkFreeMemory(vk->device, c->dp_input.memory, NULL);
		}
		// The split borrows the deposit's device: it goes before the
		// renderer that owns the deposit, and before the plane framebuffers
		// and the rings whose work it may still read.
		comp_vk_split_destroy(&c->split);
		vk_repaint_fini(c);
		vk_split_forget_planes(c);
		vk_split_cmd_ring_fini(c, &c->handoff.ws_ring);
		vk_split_cmd_ring_fini(c, &c->handoff.plane_ring);
		vk_native_hud_fini(c);
		vk_zones_fini(c);
		// The processor goes before the target and the command pool it was created with.
		kvb_dp_vk_destroy(&c->dp);
		comp_vk_native_renderer_destroy(&c->renderer);
		comp_vk_native_target_destroy(&c->target);
		if (c->dp_pool != VK_NULL_HANDLE) {
			vk->vkDestroyCommandPool(vk->device, c->dp_pool, NULL);
		}
		vk_deinit_mutex(vk);
	}
	// Runs outside the device block too, so a split also goes when the device teardown above was
	// skipped.
	comp_vk_split_destroy(&c->split);
	comp_d3d11_window_destroy(&c->own_window);
	os_cond_destroy(&c->handoff_done_cond);
	os_cond_destroy(&c->handoff_job_cond);
	os_mutex_destroy(&c->handoff_mutex);
	os_mutex_destroy(&c->finish_mutex);
	os_mutex_destroy(&c->mutex);
	comp_rear_budget_fini(&c->rear_budget);
	free(c);
}

static bool
device_has_extension(VkInstance instance, VkPhysicalDevice pd, const char *name)
{
	// Uses the standard two-call enumeration. A missing loader, instance or device, zero
	// extensions, or a failed allocation all answer false.
	PFN_vkGetInstanceProcAddr gipa = vk_loader_get_instance_proc_addr();
	if (gipa == NULL || instance == VK_NULL_HANDLE || pd == VK_NULL_HANDLE) {
		return false;
	}
	PFN_vkEnumerateDeviceExtensionProperties enumerate =
	    (PFN_vkEnumerateDeviceExtensionProperties)gipa(instance, "vkEnumerateDeviceExtensionProperties");
	if (enumerate == NULL) {
		return false;
	}
	uint32_t count = 0;
	if (enumerate(pd, NULL, &count, NULL) != VK_SUCCESS || count == 0) {
		return false;
	}
	VkExtensionProperties *props = calloc(count, sizeof(*props));
	if (props == NULL) {
		return false;
	}
	bool found = false;
	if (enumerate(pd, NULL, &count, props) == VK_SUCCESS) {
		for (uint32_t i = 0; i < count && !found; i++) {
			found = strcmp(props[i].extensionName, name) == 0;
		}
	}
	free(props);
	return found;
}

kvb_result
comp_vk_native_compositor_create(kvb_device *xdev,
                                 void *window_handle,
                                 bool reserved_flag,
                                 VkInstance instance,
                                 VkPhysicalDevice physical_device,
                                 VkDevice device,
                                 uint32_t queue_family_index,
                                 uint32_t queue_index,
                                 int32_t runtime_queue_family_index,
                                 int32_t runtime_queue_index,
                                 kvb_dp_factory dp_factory_vk,
                                 kvb_dp_factory dp_factory_d3d11,
                                 void *shared_texture_handle,
                                 bool exclude_from_capture,
                                 int32_t panel_origin_x,
                                 int32_t panel_origin_y,
                                 bool timeline_semaphores,
                                 bool keyed_mutex,
                                 kvb_compositor_native **out_xcn)
{
	(void)reserved_flag;
	*out_xcn = NULL;

	// Record.
	if (device == VK_NULL_HANDLE) {
		// Nothing is allocated yet, so there is nothing to clean up.
		U_LOG_E("VkDevice is null");
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	U_LOG_I("Creating VK native compositor");
	// calloc zeroes every field. Handles start as VK_NULL_HANDLE, frame_id at 0, and the pending
	// flags as false, and destroy relies on this.
	struct comp_vk_native_compositor *c = calloc(1, sizeof(*c));
	if (c == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	c->xdev = xdev;
	c->queue_family = queue_family_index;
	c->queue_index = queue_index;
	c->runtime_queue_family = runtime_queue_family_index;
	c->runtime_queue_index = runtime_queue_index;
	c->timeline_semaphores = timeline_semaphores;
	c->keyed_mutex = keyed_mutex;
	c->transparent = exclude_from_capture;
	// -1 means no atlas encoding is declared. The device starts as 3D, with 1 as the mode a 2D
	// toggle returns to.
	c->atlas_encoding_declared = -1;
	c->mode_is_3d = true;
	c->remembered_3d_mode = 1;
	os_mutex_init(&c->mutex);
	comp_rear_budget_init(&c->rear_budget, "vk", (uint64_t)os_monotonic_get_ns());
	os_mutex_init(&c->handoff_mutex);
	os_mutex_init(&c->finish_mutex);
	os_cond_init(&c->handoff_job_cond);
	os_cond_init(&c->handoff_done_cond);
	// A failed thread-helper init is recorded so destroy does not stop or destroy it.
	if (os_thread_helper_init(&c->weave_thread) != 0) {
		c->weave_thread.initialized = false;
	}

	// The bundle over the application's device.
	const bool display_timing = device_has_extension(instance, physical_device, "VK_GOOGLE_display_timing");
	// The display-timing extension is passed in only when the physical device reports it.
	VkResult vret = vk_init_from_given(&c->vk, vk_loader_get_instance_proc_addr(), instance, physical_device, device,
	                                   queue_family_index, queue_index, false, false, timeline_semaphores, false,
	                                   false, display_timing, U_LOGGING_INFO);
	// On failure the device is cleared first, so destroy skips every Vulkan teardown on the
	// application's device.
	if (vret != VK_SUCCESS || c->vk.main_queue == NULL) {
		U_LOG_E("Failed to initialize vk_bundle from app device: %d", vret);
		c->vk.device = VK_NULL_HANDLE;
		vk_compositor_destroy(&c->base.base);
		return KVB_ERROR_VULKAN;
	}

	// Shared textures need the Win32 external-memory import.
	if (shared_texture_handle != NULL) {
		U_LOG_E("Texture-class Vulkan app: VK_KHR_external_memory_win32 is not enabled on this VkDevice - cannot "
		        "import the shared D3D11 texture. Enable the extension returned by "
		        "xrGetVulkanDeviceExtensionsKHR, or use a handle/hosted-class app.");
		U_LOG_E("Failed to import shared D3D11 texture");
		vk_compositor_destroy(&c->base.base);
		return KVB_ERROR_VULKAN;
	}

	// Window.
	uint32_t panel_w = xdev != NULL && xdev->hmd != NULL ? xdev->hmd->screens[0].width_pixels : 0;
	uint32_t panel_h = xdev != NULL && xdev->hmd != NULL ? xdev->hmd->screens[0].height_pixels : 0;
	if (panel_w == 0 || panel_h == 0) {
		panel_w = 1920;
		panel_h = 1080;
	}
	// app_hwnd is set only for an application-provided window. apply_rendering_mode keys its
	// window-relative tile sizing on it.
	if (window_handle != NULL) {
		U_LOG_I("Using app-provided window handle: %p", window_handle);
		c->hwnd = window_handle;
		c->app_hwnd = window_handle;
	} else {
		U_LOG_I("Creating self-owned window (%ux%u)", panel_w, panel_h);
		kvb_result wret = comp_d3d11_window_create(panel_w, panel_h, panel_origin_x, panel_origin_y, &c->own_window);
		if (wret != KVB_SUCCESS || c->own_window == NULL) {
			U_LOG_E("Failed to create self-owned window");
			vk_compositor_destroy(&c->base.base);
			return wret != KVB_SUCCESS ? wret : KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		c->hwnd = comp_d3d11_window_get_hwnd(c->own_window);
		U_LOG_I("Created self-owned window: %p", c->hwnd);
	}

	// Output size.
	c->output_width = panel_w;
	c->output_height = panel_h;
	// The window's client area overrides the panel size when it is non-empty.
	RECT rc;
	if (GetClientRect((HWND)c->hwnd, &rc) && rc.right > rc.left && rc.bottom > rc.top) {
		c->output_width = (uint32_t)(rc.right - rc.left);
		c->output_height = (uint32_t)(rc.bottom - rc.top);
	}
	const int64_t interval = xdev != NULL && xdev->hmd != NULL ? xdev->hmd->screens[0].nominal_frame_interval_ns : 0;
	// Without a nominal interval from the device, 16,666,666 ns is used.
	c->frame_interval_ns = interval != 0 ? interval : 16666666;
	c->dp_factory_vk = dp_factory_vk;

	// The output-device split, decided once; the weave-placement line
	// says where the weave runs.
	c->split_reason = "api_unsupported";
	// Stage A decides once whether the weave moves to the scanout adapter. Its reason replaces the
	// default.
	c->render_luid = comp_vk_split_render_luid(instance, vk_loader_get_instance_proc_addr(), physical_device);
	{
		const struct comp_vk_split_info split_info = {
		    .xdev = xdev,
		    .hwnd = c->hwnd,
		    .dp_factory_d3d11 = dp_factory_d3d11,
		    .shared_texture_session = shared_texture_handle != NULL,
		    .transparent = c->transparent,
		    .timeline_semaphores = timeline_semaphores,
		    .render_luid = c->render_luid,
		    .panel_x = panel_origin_x,
		    .panel_y = panel_origin_y,
		    .target_width = c->output_width,
		    .target_height = c->output_height,
		};
		const char *reason = NULL;
		comp_vk_split_stage_a(&split_info, &c->split, &reason);
		c->split_reason = reason;
		d3d_log_weave_placement(c->render_luid, panel_origin_x, panel_origin_y,
		                        xdev != NULL && xdev->hmd != NULL ? xdev->hmd->screens[0].width_pixels : 0,
		                        xdev != NULL && xdev->hmd != NULL ? xdev->hmd->screens[0].height_pixels : 0,
		                        c->split != NULL, reason);
	}

	// Refresh rate.
	c->refresh_rate_hz = refresh_rate_of_window((HWND)c->hwnd);
	U_LOG_W("Display refresh rate: %.2f Hz (frame period %.2f ms)", (double)c->refresh_rate_hz,
	        1000.0 / (double)c->refresh_rate_hz);

	// Display processor and target on the application's device, unless
	// the split weaves and presents on the scanout side.
	kvb_result xret = KVB_SUCCESS;
	// Under the split, no processor or target is made on the application's device. A processor
	// factory failure does not fail creation, but a target failure does.
	if (c->split == NULL) {
		xret = vk_make_dp_vk(c, dp_factory_vk);
		if (xret == KVB_SUCCESS) {
			xret = vk_make_target_vk(c);
		}
	}
	if (xret != KVB_SUCCESS) {
		vk_compositor_destroy(&c->base.base);
		return xret;
	}

	// Weave ownership, the repaint queue tier and the repaint thread.
	vk_native_hud_init(c);
	c->single_weave_thread = single_weave_thread_from_env(c->split != NULL);
	choose_repaint_tier(c);
	app_frame_note(c);
	vk_repaint_start(c);

	// Display-processor integrity.
	dp_integrity_check(c);

	// View and atlas size.
	uint32_t view_w = c->output_width / 2;
	uint32_t view_h = c->output_height;
	uint32_t pw = 0, ph = 0;
	int32_t px = 0, py = 0;
	if (kvb_dp_vk_get_display_pixel_info(c->dp, &pw, &ph, &px, &py) && pw != 0 && ph != 0) {
		double s = (double)c->output_width / pw;
		double s2 = (double)c->output_height / ph;
		s = s < s2 ? s : s2;
		s = s > 1.0 ? 1.0 : s;
		view_w = (uint32_t)((double)(pw / 2) * s);
		view_h = (uint32_t)((double)ph * s);
	}
	// Tiles default to two columns by one row. A mode's row count of 0 becomes 1.
	uint32_t cols = 2;
	uint32_t rows = 1;
	const kvb_rendering_mode *mode = active_mode(xdev);
	if (mode != NULL && mode->tile_columns != 0) {
		cols = mode->tile_columns;
		rows = mode->tile_rows == 0 ? 1 : mode->tile_rows;
	}

	// Renderer.
	xret = comp_vk_native_renderer_create(&c->vk, view_w, view_h, view_w * cols, view_h * rows, c->timeline_semaphores,
	                                      c->keyed_mutex, c->split != NULL, &c->renderer);
	if (xret != KVB_SUCCESS) {
		U_LOG_E("Failed to create VK renderer");
		vk_compositor_destroy(&c->base.base);
		return xret;
	}

	// Stage B: the bridge from the renderer's deposit to the scanout
	// device. Without a deposit, or when the bridge cannot be wired, the split
	// retires and the weave comes back to the application's device.
	if (c->split != NULL) {
		struct comp_vk_deposit_desc desc;
		comp_vk_deposit_describe(comp_vk_native_renderer_get_deposit(c->renderer), &desc);
		// Failing to wire the bridge retires the split under the mutex, because the repaint thread
		// is already running.
		if (!comp_vk_split_wire_bridge(c->split, &desc)) {
			// The repaint thread may already run: it sees the split or the
			// rebuilt target, never half of either.
			os_mutex_lock(&c->mutex);
			vk_split_retire_locked(c, COMP_SPLIT_STAGE_B_RETIRE_MESSAGE, COMP_SPLIT_STAGE_A_FAILED);
			os_mutex_unlock(&c->mutex);
			// The retire is expected to rebuild a target for the window. Without one, creation
			// fails and everything is torn down.
			if (c->target == NULL && c->hwnd != NULL) {
				U_LOG_E("Failed to rebuild the VK target after a cold split retire");
				vk_compositor_destroy(&c->base.base);
				return KVB_ERROR_VULKAN;
			}
		}
	}

	// Transparency and tiles.
	c->renderer->transparent = c->transparent;
	comp_vk_native_renderer_set_tiles(c->renderer, cols, rows);

	// The Local2D pipelines.
	vk_local2d_init(c);

	// Information record and table.
	kvb_compositor *xc = &c->base.base;
	// The count follows the k_formats array. The formats are copied in its order.
	xc->info.format_count = (uint32_t)(sizeof(k_formats) / sizeof(k_formats[0]));
	for (uint32_t i = 0; i < xc->info.format_count; i++) {
		xc->info.formats[i] = k_formats[i];
	}
	xc->info.initial_visible = 1;
	xc->info.initial_focused = 1;
	xc->get_swapchain_create_properties = comp_vk_native_get_swapchain_create_properties;
	xc->create_swapchain = vk_compositor_create_swapchain;
	xc->import_swapchain = comp_native_import_swapchain_unsupported;
	xc->import_fence = comp_native_import_fence_unsupported;
	xc->create_semaphore = comp_native_create_semaphore_unsupported;
	xc->begin_session = vk_compositor_begin_session;
	xc->end_session = vk_compositor_end_session;
	xc->predict_frame = vk_compositor_predict_frame;
	xc->mark_frame = vk_compositor_mark_frame;
	xc->wait_frame = vk_compositor_wait_frame;
	xc->begin_frame = vk_compositor_begin_frame;
	xc->discard_frame = vk_compositor_discard_frame;
	xc->layer_begin = vk_compositor_layer_begin;
	xc->layer_projection = vk_compositor_layer_projection;
	// Zone-3D layers are accumulated as ordinary projection layers.
	xc->layer_zone_3d = vk_compositor_layer_projection;
	xc->layer_projection_depth = vk_compositor_layer_projection_depth;
	xc->layer_quad = vk_compositor_layer_single;
	xc->layer_cube = vk_compositor_layer_single;
	xc->layer_cylinder = vk_compositor_layer_single;
	xc->layer_equirect1 = vk_compositor_layer_single;
	xc->layer_equirect2 = vk_compositor_layer_single;
	xc->layer_window_space = vk_compositor_layer_single;
	xc->layer_local_2d = vk_compositor_layer_single;
	xc->layer_commit = vk_compositor_layer_commit;
	xc->layer_commit_with_semaphore = vk_compositor_layer_commit_with_semaphore;
	xc->destroy = vk_compositor_destroy;

	// The capture mailbox is optional. A nonzero init result leaves capture off, and the flag
	// tells destroy and the commit path whether it exists.
	c->capture_mailbox_ok = mcp_capture_mailbox_init(&c->capture_mailbox) == 0;
	if (c->capture_mailbox_ok) {
		mcp_capture_attach(&c->capture_mailbox);
	}
	U_LOG_I("VK native compositor created successfully (%ux%u)", c->output_width, c->output_height);
	*out_xcn = &c->base;
	return KVB_SUCCESS;
}
