// The Vulkan native compositor's presentation target, on the application's
// device. The window-system path: a Win32 VkSurfaceKHR with a FIFO
// VkSwapchainKHR; acquire waits for the image on the queue before handing it
// to the weave, and present shows the current image with no wait semaphore
// (the weave has completed on the queue by then). For a transparent window
// the DirectComposition bridge (comp_vk_native_dcomp.cpp) is tried first:
// the weave then goes into its 2-deep ring and present copies it into a
// composition swap chain. Submits, presents and idle waits hold the bundle
// queue's lock.
#include "comp_vk_native_internal.h"

#include <stdatomic.h>

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

// Set by the first caller of acquire_timeout_once that finds HVN_VK_ACQUIRE_TIMEOUT_MS set, so the
// bound is logged at most once per process even when several threads fill the cache together.
static atomic_bool g_logged_acquire_bound;

// Defines a cached getter for the HVN_PRESENT_OPAQUE boolean, false when unset; dcomp_setup passes
// its value to the bridge as the opaque flag.
DEBUG_GET_ONCE_BOOL_OPTION(present_opaque, "HVN_PRESENT_OPAQUE", false)

bool
comp_vk_native_target_present_opaque(void)
{
	return debug_get_bool_option_present_opaque();
}

// HVN_VK_BRIDGE_PACING, read once.
static int32_t
bridge_pacing_once(void)
{
	// -2 marks the cache as unread. Two threads that race here both parse the same variable and
	// store the same value, so the race changes nothing.
	static atomic_int cached = -2; // -2 unread
	int v = atomic_load(&cached);
	if (v == -2) {
		v = vkn_bridge_pacing_parse(getenv("HVN_VK_BRIDGE_PACING"));
		atomic_store(&cached, v);
	}
	return v;
}

// Turns a millisecond string into the nanosecond timeout for vkAcquireNextImageKHR. Null,
// non-numeric, zero, negative or above VKN_ACQUIRE_TIMEOUT_MAX_MS all give the default; "250"
// gives 250,000,000 ns. Only a string with no leading digits counts as non-numeric, so "12abc"
// gives 12 ms.
uint64_t
vkn_acquire_timeout_from_value(const char *value)
{
	const uint64_t fallback = (uint64_t)VKN_ACQUIRE_TIMEOUT_DEFAULT_MS * 1000000ull;
	if (value == NULL) {
		return fallback;
	}
	char *end = NULL;
	long ms = strtol(value, &end, 10);
	if (end == value || ms <= 0 || ms > VKN_ACQUIRE_TIMEOUT_MAX_MS) {
		return fallback;
	}
	return (uint64_t)ms * 1000000ull;
}

static uint64_t
acquire_timeout_once(void)
{
	// Zero means unread. Valid input always yields at least 1,000,000 ns, so a cached bound is
	// never mistaken for the unread state.
	static atomic_uint_fast64_t cached; // 0 unread
	uint64_t v = atomic_load(&cached);
	if (v == 0) {
		const char *raw = getenv("HVN_VK_ACQUIRE_TIMEOUT_MS");
		v = vkn_acquire_timeout_from_value(raw);
		// Logs only when the variable is actually set. atomic_exchange lets exactly one caller
		// log.
		if (raw != NULL && !atomic_exchange(&g_logged_acquire_bound, true)) {
			U_LOG_W("vkAcquireNextImageKHR bounded at %llu ms (HVN_VK_ACQUIRE_TIMEOUT_MS='%s'; a time-out skips "
			        "the frame)",
			        (unsigned long long)(v / 1000000ull), raw);
		}
		atomic_store(&cached, v);
	}
	return v;
}

// An acquire that timed out: the frame is skipped, one line per few seconds.
static kvb_result
acquire_timed_out(struct comp_vk_native_target *t, VkResult ret)
{
	// The counter covers the target's whole life. The timestamp limits output to one line per 5 s,
	// and the first time-out always logs because the timestamp starts at 0.
	t->acquire_timeouts++;
	const int64_t now = os_monotonic_get_ns();
	if (t->acquire_timeout_log_ns == 0 || now - t->acquire_timeout_log_ns >= 5 * 1000000000ll) {
		t->acquire_timeout_log_ns = now;
		U_LOG_W("vkAcquireNextImageKHR returned %s within its %llu ms bound (%llu so far): the frame is skipped, "
		        "not shown",
		        ret == VK_TIMEOUT ? "VK_TIMEOUT" : "VK_NOT_READY",
		        (unsigned long long)(acquire_timeout_once() / 1000000ull), (unsigned long long)t->acquire_timeouts);
	}
	// KVB_TIMEOUT tells the caller to drop this frame, not to tear anything down.
	return KVB_TIMEOUT;
}

// Re-reads HVN_LATE_WEAVE_MAX_LATENCY on each call and clamps it to 1..4. Unset, unparsable or
// non-positive gives 1, and "7" gives 4. create_swapchain adds one to this for its image count.
static int
late_weave_max_latency(void)
{
	const char *raw = getenv("HVN_LATE_WEAVE_MAX_LATENCY");
	int v = raw != NULL ? atoi(raw) : 1;
	return v <= 0 ? 1 : (v > 4 ? 4 : v);
}

static bool
late_weave_on(void)
{
	// Late weave is on when the variable is unset.
	return u_switch_get("HVN_LATE_WEAVE", U_SWITCH_OFF_IF_0, true);
}

// Sorts each swap result. Success is ignored and VK_SUBOPTIMAL_KHR is only counted. Anything else
// is a hard failure, counted as a present failure when the site is "present" and as an acquire
// failure otherwise ("acquire-retry" included). Hard failures are reported at most once per 5 s,
// with the window counters covering the span since the last report.
void
target_note_swap_result(struct comp_vk_native_target *t, const char *site, VkResult result)
{
	if (result == VK_SUCCESS) {
		return;
	}
	if (result == VK_SUBOPTIMAL_KHR) {
		t->diag.suboptimal_total++;
		t->diag.suboptimal_window++;
		return;
	}
	if (strcmp(site, "present") == 0) {
		t->diag.hard_present++;
	} else {
		t->diag.hard_acquire++;
	}
	t->diag.failures_window++;
	t->diag.last_result = result;
	t->diag.last_site = site;
	const int64_t now = os_monotonic_get_ns();
	// The first hard failure always logs because last_report_ns starts at 0. Later ones inside 5 s
	// only add to the window counts.
	if (t->diag.last_report_ns != 0 && now - t->diag.last_report_ns < 5 * 1000000000ll) {
		return;
	}
	t->diag.last_report_ns = now;
	U_LOG_W("SWAP_DIAG: %llu HARD failure(s) in the last window (acquire %llu, present %llu total) \xe2\x80\x94 last %s "
	        "returned VkResult %d. [%llu VK_SUBOPTIMAL_KHR in the same window, %llu total: SUBOPTIMAL on every present "
	        "is NORMAL on this device in EVERY mode, fullscreen included; it is context here, not a fault.] A burst of "
	        "hard failures around a resize or rotation is expected -- it precedes the recreate. A SUSTAINED stream of "
	        "them while the image is not updating is the freeze signal (#1424)",
	        (unsigned long long)t->diag.failures_window, (unsigned long long)t->diag.hard_acquire,
	        (unsigned long long)t->diag.hard_present, t->diag.last_site, t->diag.last_result,
	        (unsigned long long)t->diag.suboptimal_window, (unsigned long long)t->diag.suboptimal_total);
	// Reset so that the next report covers only what happened after this one.
	t->diag.failures_window = 0;
	t->diag.suboptimal_window = 0;
}

static void
destroy_swapchain(struct comp_vk_native_target *t)
{
	// Views go first because they refer to images that the swapchain owns; the images themselves
	// are only forgotten. Zeroing the count and handle makes a second call, or wsi_release after a
	// partial create, do nothing more.
	struct vk_bundle *vk = t->vk;
	for (uint32_t i = 0; i < t->image_count; i++) {
		if (t->views[i] != VK_NULL_HANDLE) {
			vk->vkDestroyImageView(vk->device, t->views[i], NULL);
		}
		t->views[i] = VK_NULL_HANDLE;
		t->images[i] = VK_NULL_HANDLE;
	}
	t->image_count = 0;
	if (t->swapchain != VK_NULL_HANDLE) {
		vk->vkDestroySwapchainKHR(vk->device, t->swapchain, NULL);
	}
	t->swapchain = VK_NULL_HANDLE;
}

static kvb_result
create_swapchain(struct comp_vk_native_target *t)
{
	// Builds a FIFO swapchain from the surface's current capabilities and fills images, views,
	// format and size. If a step after vkCreateSwapchainKHR fails, the swapchain and any views
	// made so far stay in t for destroy_swapchain to free.
	struct vk_bundle *vk = t->vk;
	VkSurfaceCapabilitiesKHR caps;
	VkResult ret = vk->vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vk->physical_device, t->surface, &caps);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to get surface capabilities: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	VkExtent2D extent = caps.currentExtent;
	// A currentExtent of 0xFFFFFFFF means the swapchain decides the size, so the requested
	// t->width and t->height are used.
	if (extent.width == 0xFFFFFFFFu) {
		extent = (VkExtent2D){t->width, t->height};
	}
	// With late weave on and latency 1, count is 2; with it off and minImageCount 2, count is 3.
	// The result is then clamped to the surface's minimum, to its maximum (0 meaning no limit) and
	// to VKN_MAX_IMAGES.
	uint32_t count = late_weave_on() ? (uint32_t)late_weave_max_latency() + 1 : caps.minImageCount + 1;
	if (count < caps.minImageCount) {
		count = caps.minImageCount;
	}
	if (caps.maxImageCount != 0 && count > caps.maxImageCount) {
		count = caps.maxImageCount;
	}
	count = count > VKN_MAX_IMAGES ? VKN_MAX_IMAGES : count;

	// The buffer holds 32 entries. If the surface lists more, only the first 32 come back and are
	// searched.
	VkSurfaceFormatKHR formats[32];
	uint32_t format_count = 32;
	vk->vkGetPhysicalDeviceSurfaceFormatsKHR(vk->physical_device, t->surface, &format_count, formats);
	if (format_count == 0) {
		U_LOG_E("Failed to get surface formats");
		return KVB_ERROR_VULKAN;
	}
	// Prefers B8G8R8A8_UNORM and otherwise takes the first listed format, always with that entry's
	// colour space.
	VkSurfaceFormatKHR chosen = formats[0];
	for (uint32_t i = 0; i < format_count; i++) {
		if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM) {
			chosen = formats[i];
			break;
		}
	}
	// A transparent window lands here only when the bridge could not be built. It tries
	// premultiplied alpha, then inherit, then gives up and stays opaque.
	VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
	if (t->transparent) {
		const uint32_t supported = caps.supportedCompositeAlpha;
		U_LOG_I("VK target: transparent_background requested, supportedCompositeAlpha=0x%x", supported);
		if (supported & VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR) {
			alpha = VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
			U_LOG_I("VK target: transparent_background using PRE_MULTIPLIED");
		} else if (supported & VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR) {
			alpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
			U_LOG_I("VK target: transparent_background using INHERIT (PRE_MULTIPLIED unavailable)");
		} else {
			U_LOG_W("VK target: transparent_background requested but no transparent compositeAlpha is supported "
			        "(caps=0x%x); falling back to OPAQUE \xe2\x80\x94 alpha will be dropped at WSI present",
			        supported);
		}
	}
	// The transfer bits let the images serve as copy source and destination as well as render
	// targets. preTransform is the current transform, so no extra rotation is requested.
	VkSwapchainCreateInfoKHR sci = {
	    .sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR,
	    .surface = t->surface,
	    .minImageCount = count,
	    .imageFormat = chosen.format,
	    .imageColorSpace = chosen.colorSpace,
	    .imageExtent = extent,
	    .imageArrayLayers = 1,
	    .imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
	                  VK_IMAGE_USAGE_TRANSFER_DST_BIT,
	    .imageSharingMode = VK_SHARING_MODE_EXCLUSIVE,
	    .preTransform = caps.currentTransform,
	    .compositeAlpha = alpha,
	    .presentMode = VK_PRESENT_MODE_FIFO_KHR,
	    .clipped = VK_TRUE,
	};
	ret = vk->vkCreateSwapchainKHR(vk->device, &sci, NULL, &t->swapchain);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create swapchain: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	// Two-call enumeration. The count is capped before the second call so the fixed images array
	// cannot overflow; the driver then fills only the first n.
	uint32_t n = 0;
	vk->vkGetSwapchainImagesKHR(vk->device, t->swapchain, &n, NULL);
	n = n > VKN_MAX_IMAGES ? VKN_MAX_IMAGES : n;
	vk->vkGetSwapchainImagesKHR(vk->device, t->swapchain, &n, t->images);
	t->image_count = n;
	// The extent actually used becomes the target size, so get_size reports what the swapchain has
	// rather than what was asked for.
	t->format = chosen.format;
	t->width = extent.width;
	t->height = extent.height;
	for (uint32_t i = 0; i < n; i++) {
		VkImageViewCreateInfo vci = {
		    .sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
		    .image = t->images[i],
		    .viewType = VK_IMAGE_VIEW_TYPE_2D,
		    .format = t->format,
		    .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
		};
		ret = vk->vkCreateImageView(vk->device, &vci, NULL, &t->views[i]);
		if (ret != VK_SUCCESS) {
			U_LOG_E("Failed to create swapchain image view %u: %d", i, ret);
			return KVB_ERROR_VULKAN;
		}
	}
	// Bumped only after every view exists. A set_preacquired index recorded against the old
	// swapchain no longer matches.
	t->generation++;
	return KVB_SUCCESS;
}

// How the target presents, chosen once at creation: the window system's
// swapchain, or the DirectComposition bridge.
struct vkn_target_path
{
	//! The waits before an acquire (without the compositor's mutex).
	void (*pace)(struct comp_vk_native_target *t, bool repaint);
	// Yields an index into t->images and t->views and sets t->current to it.
	kvb_result (*acquire)(struct comp_vk_native_target *t, uint32_t *out_index, bool repaint);
	// Shows t->current. counted decides whether the frame adds to t->presents.
	kvb_result (*present)(struct comp_vk_native_target *t, struct vk_bundle_queue *queue, bool counted);
	//! A new size (different from the current one).
	kvb_result (*resize)(struct comp_vk_native_target *t, uint32_t width, uint32_t height);
	//! Releases what the path made; the device is idle.
	void (*release)(struct comp_vk_native_target *t);
	//! Whether an image acquired ahead (set_preacquired) is honoured.
	bool preacquire;
};

// Declared ahead so comp_vk_native_target_create can select them; they are defined near the end of
// the file.
static const struct vkn_target_path wsi_path;
static const struct vkn_target_path bridge_path;

// The bridge for a transparent window; false (nothing left made) when it
// cannot be built.
static bool
dcomp_setup(struct comp_vk_native_target *t)
{
	struct vk_bundle *vk = t->vk;
	// When the device exposes vkWaitForPresentKHR, the composition swap chain's waitable object is
	// not fetched and bridge_paced stays false.
	const bool present_wait = vk->vkGetDeviceProcAddr(vk->device, "vkWaitForPresentKHR") != NULL;
	const int32_t pacing = bridge_pacing_once();
	const struct vkn_dcomp_info info = {
	    .vk = vk,
	    .hwnd = t->hwnd,
	    .width = t->width,
	    .height = t->height,
	    .max_latency = vkn_bridge_waitable_latency(late_weave_on(), pacing, present_wait,
	                                               comp_weave_latency_get_max_latency(vkn_target_governor())),
	    .opaque = comp_vk_native_target_present_opaque(),
	};
	// A null result leaves nothing in t, so the caller simply falls back to the window-system
	// path.
	t->bridge = vkn_dcomp_setup(&info);
	if (t->bridge == NULL) {
		return false;
	}
	// The ring's images and views are copied into t so get_current works on both paths. The count
	// and format are fixed, and generation is bumped as after a swapchain rebuild.
	vkn_dcomp_ring(t->bridge, t->images, t->views);
	t->image_count = VKN_DCOMP_RING;
	t->format = VK_FORMAT_B8G8R8A8_UNORM;
	t->generation++;
	t->bridge_pacer.pacing = pacing;
	t->bridge_pacer.max_latency = info.max_latency;
	vkn_bridge_ring_restart(&t->bridge_pacer.ring);
	t->bridge_paced = !present_wait && vkn_dcomp_waitable(t->bridge, &t->bridge_waitable);
	U_LOG_I("DComp bridge active: %ux%u, %u-deep ring, NT shared, PRE_MULTIPLIED + DComp -> HWND", t->width,
	        t->height, (unsigned)VKN_DCOMP_RING);
	return true;
}

// A transparent window with an hwnd tries the bridge first; otherwise a Win32 surface and
// swapchain are made. Each failure jumps to fail, which frees t through wsi_release. calloc left
// every handle VK_NULL_HANDLE, so only what was made gets released. The result is KVB_ERROR_VULKAN
// unless create_swapchain returned something else.
kvb_result
comp_vk_native_target_create(struct vk_bundle *vk,
                             void *hwnd,
                             uint32_t width,
                             uint32_t height,
                             bool transparent,
                             struct comp_vk_native_target **out_t)
{
	*out_t = NULL;
	struct comp_vk_native_target *t = calloc(1, sizeof(*t));
	if (t == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	t->vk = vk;
	t->hwnd = hwnd;
	t->width = width;
	t->height = height;
	t->transparent = transparent;
	t->path = &wsi_path;
	os_mutex_init(&t->mutex);

	if (transparent && hwnd != NULL && dcomp_setup(t)) {
		t->path = &bridge_path;
		vkn_target_pacing_init(t);
		*out_t = t;
		return KVB_SUCCESS;
	}

	// Looked up through the instance at run time; a null pointer means the instance cannot make
	// Win32 surfaces.
	PFN_vkCreateWin32SurfaceKHR create_surface =
	    (PFN_vkCreateWin32SurfaceKHR)vk->vkGetInstanceProcAddr(vk->instance, "vkCreateWin32SurfaceKHR");
	kvb_result xret = KVB_ERROR_VULKAN;
	if (create_surface == NULL) {
		U_LOG_E("Failed to load vkCreateWin32SurfaceKHR");
		goto fail;
	}
	VkWin32SurfaceCreateInfoKHR wci = {
	    .sType = VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR,
	    .hinstance = GetModuleHandleA(NULL),
	    .hwnd = (HWND)hwnd,
	};
	VkResult ret = create_surface(vk->instance, &wci, NULL, &t->surface);
	if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to create Win32 surface: %d", ret);
		goto fail;
	}
	// Checked for the main queue's family because wsi_present falls back to that queue. If the
	// query itself fails, supported stays VK_FALSE and creation fails.
	VkBool32 supported = VK_FALSE;
	vk->vkGetPhysicalDeviceSurfaceSupportKHR(vk->physical_device, vk->main_queue->family_index, t->surface,
	                                         &supported);
	if (!supported) {
		U_LOG_E("Queue family does not support presentation to Win32 surface");
		goto fail;
	}
	// image_available is signalled by each acquire and is waited on either by the weave's first
	// submission or by wait_image_available.
	VkSemaphoreCreateInfo sem = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
	if (vk->vkCreateSemaphore(vk->device, &sem, NULL, &t->image_available) != VK_SUCCESS) {
		U_LOG_E("Failed to create image_available semaphore");
		goto fail;
	}
	if (vk->vkCreateSemaphore(vk->device, &sem, NULL, &t->render_finished) != VK_SUCCESS) {
		U_LOG_E("Failed to create render_finished semaphore");
		goto fail;
	}
	xret = create_swapchain(t);
	if (xret != KVB_SUCCESS) {
		goto fail;
	}
	vkn_target_pacing_init(t);
	U_LOG_I("Created VK native target: %ux%u, %u images, format %d", t->width, t->height, t->image_count,
	        (int)t->format);
	*out_t = t;
	return KVB_SUCCESS;

fail:
	comp_vk_native_target_destroy(&t);
	return xret;
}

void
comp_vk_native_target_destroy(struct comp_vk_native_target **t_ptr)
{
	// Accepts a null target and always nulls the caller's pointer. The device-wide idle wait comes
	// before release so no GPU work still uses the images, views or semaphores being destroyed.
	struct comp_vk_native_target *t = *t_ptr;
	if (t == NULL) {
		return;
	}
	vkn_target_pacing_reset(t);
	vk_device_wait_idle_locked(t->vk);
	t->path->release(t);
	os_mutex_destroy(&t->mutex);
	free(t);
	*t_ptr = NULL;
}

static void
wsi_release(struct comp_vk_native_target *t)
{
	// Every handle is checked first, so this also cleans up a target whose creation stopped
	// partway.
	struct vk_bundle *vk = t->vk;
	destroy_swapchain(t);
	if (t->image_available != VK_NULL_HANDLE) {
		vk->vkDestroySemaphore(vk->device, t->image_available, NULL);
	}
	if (t->render_finished != VK_NULL_HANDLE) {
		vk->vkDestroySemaphore(vk->device, t->render_finished, NULL);
	}
	if (t->surface != VK_NULL_HANDLE) {
		PFN_vkDestroySurfaceKHR destroy_surface =
		    (PFN_vkDestroySurfaceKHR)vk->vkGetInstanceProcAddr(vk->instance, "vkDestroySurfaceKHR");
		if (destroy_surface != NULL) {
			destroy_surface(vk->instance, t->surface, NULL);
		}
	}
	t->surface = VK_NULL_HANDLE;
}

static void
bridge_release(struct comp_vk_native_target *t)
{
	// The ring's images and views belong to the bridge.
	memset(t->images, 0, sizeof(t->images));
	memset(t->views, 0, sizeof(t->views));
	t->image_count = 0;
	// Receives t->bridge by address, so t no longer points at the freed bridge.
	vkn_dcomp_destroy(&t->bridge);
}

// No device-wide wait here: the owner rebuilds only when none of its work
// on the swapchain's images is still on the GPU (an acquire comes after
// the frame before has finished; a resize drains first, with the owner's
// lock free).
static kvb_result
recreate(struct comp_vk_native_target *t)
{
	// Pacing is stopped before the rebuild and restarted only if it succeeds. The mutex and the
	// recreating flag bracket the window in which the images are invalid. When creation fails
	// before a swapchain exists, later acquires return KVB_ERROR_VULKAN.
	vkn_target_pacing_reset(t);
	os_mutex_lock(&t->mutex);
	t->recreating = true;
	destroy_swapchain(t);
	kvb_result xret = create_swapchain(t);
	t->recreating = false;
	os_mutex_unlock(&t->mutex);
	if (xret == KVB_SUCCESS) {
		vkn_target_pacing_init(t);
	}
	return xret;
}

// Waits on the queue for the image-available semaphore, so the image is
// ready before the weave records into it.
static VkResult
wait_image_available(struct comp_vk_native_target *t)
{
	// An empty batch that only waits on image_available unsignals the binary semaphore, so the
	// next acquire may signal it again. The call blocks for at most VKN_WEAVE_FINISH_BOUND_NS.
	// Callers ignore the returned result.
	struct vk_bundle *vk = t->vk;
	VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
	VkSubmitInfo si = {
	    .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
	    .waitSemaphoreCount = 1,
	    .pWaitSemaphores = &t->image_available,
	    .pWaitDstStageMask = &stage,
	};
	VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	VkFence fence = VK_NULL_HANDLE;
	VkResult ret = vk->vkCreateFence(vk->device, &fci, NULL, &fence);
	if (ret != VK_SUCCESS) {
		return ret;
	}
	ret = vk_queue_submit_locked(vk, vk->main_queue, 1, &si, fence);
	if (ret == VK_SUCCESS) {
		ret = vk->vkWaitForFences(vk->device, 1, &fence, VK_TRUE, VKN_WEAVE_FINISH_BOUND_NS);
	}
	// A wait still pending keeps its fence (leaked with it).
	if (ret != VK_TIMEOUT) {
		vk->vkDestroyFence(vk->device, fence, NULL);
	}
	return ret;
}

VkSemaphore
comp_vk_native_target_take_acquire_wait(struct comp_vk_native_target *t)
{
	// The caller's next submit must wait on the returned semaphore. Later calls return
	// VK_NULL_HANDLE until another acquire sets the flag again.
	if (t == NULL || !t->acquire_wait_pending) {
		return VK_NULL_HANDLE;
	}
	t->acquire_wait_pending = false;
	return t->image_available;
}

void
comp_vk_native_target_give_back_acquire_wait(struct comp_vk_native_target *t, VkSemaphore taken)
{
	// Only the target's own semaphore is taken back, so that wsi_acquire consumes its signal
	// before the next acquire.
	if (t != NULL && taken != VK_NULL_HANDLE && taken == t->image_available) {
		t->acquire_wait_pending = true;
	}
}

static void
bridge_pace(struct comp_vk_native_target *t, bool repaint)
{
	// Runs the shared acquire pacing first, then the bridge's own wait. That wait uses the
	// waitable object only when bridge_paced is set.
	vkn_target_pace_acquire(t, repaint);
	struct vkn_bridge_pace_report report;
	vkn_bridge_pace_wait(&t->bridge_pacer, t->bridge_paced ? &t->bridge_waitable : NULL, vkn_target_governor(),
	                     &t->clock, repaint, t->origin_moving_until_ns, t->display_period_ns, &report);
}

static kvb_result
bridge_acquire(struct comp_vk_native_target *t, uint32_t *out_index, bool repaint)
{
	(void)repaint;
	// The ring hands out slots in turn, with no GPU wait or time-out, so this always succeeds.
	t->current = vkn_bridge_ring_acquire(&t->bridge_pacer.ring);
	*out_index = t->current;
	return KVB_SUCCESS;
}

static kvb_result
wsi_acquire(struct comp_vk_native_target *t, uint32_t *out_index, bool repaint)
{
	struct vk_bundle *vk = t->vk;
	if (t->swapchain == VK_NULL_HANDLE) {
		U_LOG_E("acquire with no swapchain (#1236)");
		return KVB_ERROR_VULKAN;
	}
	(void)repaint;
	// pending is cleared first so a preacquired index is used at most once. It is honoured only
	// when recorded under the current generation and in range: index 2 recorded before a resize
	// bumped the generation falls through to a real acquire.
	const bool had_pending = t->preacquired.pending;
	t->preacquired.pending = false;
	if (had_pending && t->preacquired.generation == t->generation && t->preacquired.index < t->image_count) {
		t->current = t->preacquired.index;
		*out_index = t->current;
		return KVB_SUCCESS;
	}
	// An image acquired earlier but never submitted leaves its signal
	// behind: consume it before the semaphore is signalled again.
	if (t->acquire_wait_pending) {
		t->acquire_wait_pending = false;
		wait_image_available(t);
	}
	uint32_t index = 0;
	VkResult ret =
	    vk->vkAcquireNextImageKHR(vk->device, t->swapchain, acquire_timeout_once(), t->image_available, VK_NULL_HANDLE,
	                              &index);
	target_note_swap_result(t, "acquire", ret);
	// A time-out or not-ready result signals nothing, so the frame is skipped without a rebuild or
	// a semaphore wait.
	if (ret == VK_NOT_READY || ret == VK_TIMEOUT) {
		return acquire_timed_out(t, ret);
	}
	// On VK_ERROR_OUT_OF_DATE_KHR nothing was signalled, so only the suboptimal case needs the
	// wait. After the rebuild the acquire is tried once more, and a second suboptimal result is
	// accepted.
	if (ret == VK_SUBOPTIMAL_KHR || ret == VK_ERROR_OUT_OF_DATE_KHR) {
		U_LOG_I("Swapchain out of date, recreating");
		if (ret == VK_SUBOPTIMAL_KHR) {
			// The semaphore was signalled by the acquire: consume it first.
			wait_image_available(t);
		}
		if (recreate(t) != KVB_SUCCESS) {
			U_LOG_E("Failed to recreate swapchain");
			return KVB_ERROR_VULKAN;
		}
		ret = vk->vkAcquireNextImageKHR(vk->device, t->swapchain, acquire_timeout_once(), t->image_available,
		                                VK_NULL_HANDLE, &index);
		target_note_swap_result(t, "acquire-retry", ret);
		if (ret == VK_NOT_READY || ret == VK_TIMEOUT) {
			return acquire_timed_out(t, ret);
		}
		if (ret != VK_SUCCESS && ret != VK_SUBOPTIMAL_KHR) {
			U_LOG_E("Failed to acquire after swapchain recreation: %d", ret);
			return KVB_ERROR_VULKAN;
		}
	} else if (ret != VK_SUCCESS) {
		U_LOG_E("Failed to acquire swapchain image: %d", ret);
		return KVB_ERROR_VULKAN;
	}
	// The weave's first submission waits for the image on the GPU: the
	// application's queue is not drained per acquire.
	t->acquire_wait_pending = true;
	t->current = index;
	*out_index = index;
	return KVB_SUCCESS;
}

static kvb_result
bridge_present(struct comp_vk_native_target *t, struct vk_bundle_queue *queue, bool counted)
{
	(void)queue;
	// The queue is unused because vkn_dcomp_present performs the copy itself. Only a successful,
	// counted present is witnessed and added to presents.
	const kvb_result xret = vkn_dcomp_present(t->bridge, t->current);
	if (xret == KVB_SUCCESS && counted) {
		vkn_target_witness_present(t);
		t->presents++;
	}
	return xret;
}

static kvb_result
wsi_present(struct comp_vk_native_target *t, struct vk_bundle_queue *queue, bool counted)
{
	struct vk_bundle *vk = t->vk;
	// A null queue means the main queue. The queue's mutex is held only across vkQueuePresentKHR.
	struct vk_bundle_queue *q = queue != NULL ? queue : vk->main_queue;
	VkPresentInfoKHR pi = {
	    .sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR,
	    .swapchainCount = 1,
	    .pSwapchains = &t->swapchain,
	    .pImageIndices = &t->current,
	};
	struct vkn_present_ext ext;
	// ext is stack storage handed over together with pi, so it stays alive through the present.
	// The returned id goes to vkn_target_after_present.
	const uint64_t present_id = vkn_target_present_extend(t, counted, &pi, &ext);
	os_mutex_lock(&q->mutex);
	VkResult ret = vk->vkQueuePresentKHR(q->queue, &pi);
	os_mutex_unlock(&q->mutex);
	target_note_swap_result(t, "present", ret);
	vkn_target_after_present(t, counted, ret, present_id);
	// Suboptimal and out-of-date results still return success so the frame loop keeps going. The
	// next acquire sees the condition and rebuilds. An out-of-date present is not counted as
	// shown.
	if (ret == VK_SUCCESS || ret == VK_SUBOPTIMAL_KHR || ret == VK_ERROR_OUT_OF_DATE_KHR) {
		if (counted && ret != VK_ERROR_OUT_OF_DATE_KHR) {
			t->presents++;
		}
		return KVB_SUCCESS;
	}
	U_LOG_E("Present failed: %d", ret);
	return KVB_ERROR_VULKAN;
}

static kvb_result
bridge_resize(struct comp_vk_native_target *t, uint32_t width, uint32_t height)
{
	if (t->hwnd == NULL) {
		U_LOG_E("DComp bridge resize: target->hwnd is NULL");
		return KVB_ERROR_VULKAN;
	}
	// Clearing t's copies before vkn_dcomp_resize means no stale handle can be read. On success
	// the ring is fetched again, generation bumped, the ring restarted and current reset to 0. On
	// failure the handles stay null, so get_current returns VK_NULL_HANDLE.
	os_mutex_lock(&t->mutex);
	t->recreating = true;
	memset(t->images, 0, sizeof(t->images));
	memset(t->views, 0, sizeof(t->views));
	const kvb_result xret = vkn_dcomp_resize(t->bridge, width, height);
	if (xret == KVB_SUCCESS) {
		vkn_dcomp_ring(t->bridge, t->images, t->views);
		t->generation++;
		t->width = width;
		t->height = height;
		vkn_bridge_ring_restart(&t->bridge_pacer.ring);
		t->current = 0;
	}
	t->recreating = false;
	os_mutex_unlock(&t->mutex);
	return xret;
}

static kvb_result
wsi_resize(struct comp_vk_native_target *t, uint32_t width, uint32_t height)
{
	// Stored first because create_swapchain uses this size only when the surface leaves the extent
	// open; otherwise currentExtent overwrites it.
	t->width = width;
	t->height = height;
	return recreate(t);
}

static const struct vkn_target_path wsi_path = {
    .pace = vkn_target_pace_acquire,
    .acquire = wsi_acquire,
    .present = wsi_present,
    .resize = wsi_resize,
    .release = wsi_release,
    .preacquire = true,
};

static const struct vkn_target_path bridge_path = {
    .pace = bridge_pace,
    .acquire = bridge_acquire,
    .present = bridge_present,
    .resize = bridge_resize,
    .release = bridge_release,
    .preacquire = false, // the ring is handed out in turn
};

void
comp_vk_native_target_pace(struct comp_vk_native_target *t, bool repaint)
{
	// Accepts a null target, unlike acquire and present, which dereference t directly.
	if (t != NULL) {
		t->path->pace(t, repaint);
	}
}

kvb_result
comp_vk_native_target_acquire(struct comp_vk_native_target *t, uint32_t *out_index, bool repaint)
{
	// Stamped before the hook and the path run. The hook gets the same bound as the swapchain. Its
	// time-out or not-ready result skips the frame just like a swapchain time-out, while any other
	// result carries on to the path's acquire.
	t->acquire_stamp_ns = vkn_clock_now(&t->clock);
	if (t->acquire_hook != NULL) {
		const VkResult hooked = t->acquire_hook(t->acquire_hook_ctx, acquire_timeout_once());
		if (hooked == VK_TIMEOUT || hooked == VK_NOT_READY) {
			return acquire_timed_out(t, hooked);
		}
	}
	return t->path->acquire(t, out_index, repaint);
}

kvb_result
comp_vk_native_target_present(struct comp_vk_native_target *t, struct vk_bundle_queue *queue, bool counted)
{
	return t->path->present(t, queue, counted);
}

kvb_result
comp_vk_native_target_resize(struct comp_vk_native_target *t, uint32_t width, uint32_t height)
{
	// An unchanged size returns at once, so the path resize functions only ever see a real change.
	if (width == t->width && height == t->height) {
		return KVB_SUCCESS;
	}
	return t->path->resize(t, width, height);
}

void
comp_vk_native_target_get_size(struct comp_vk_native_target *t, uint32_t *out_w, uint32_t *out_h)
{
	*out_w = t->width;
	*out_h = t->height;
}

// An out-of-range current, for example with image_count 0 after a failed rebuild, yields null
// handles instead of reading past the arrays.
void
comp_vk_native_target_get_current(struct comp_vk_native_target *t, VkImage *out_image, VkImageView *out_view)
{
	*out_image = t->current < t->image_count ? t->images[t->current] : VK_NULL_HANDLE;
	*out_view = t->current < t->image_count ? t->views[t->current] : VK_NULL_HANDLE;
}

uint32_t
comp_vk_native_target_get_generation(struct comp_vk_native_target *t)
{
	// Changes whenever the images are remade. set_preacquired records it and wsi_acquire compares
	// against it.
	return t->generation;
}

void
comp_vk_native_target_set_preacquired(struct comp_vk_native_target *t, uint32_t index)
{
	// Ignored on the bridge path, whose ring order cannot take an index chosen ahead.
	if (!t->path->preacquire) {
		return;
	}
	t->preacquired.pending = true;
	t->preacquired.index = index;
	t->preacquired.generation = t->generation;
}

void
comp_vk_native_target_set_display_period(struct comp_vk_native_target *t, double period_ns)
{
	t->display_period_ns = period_ns;
	struct comp_weave_latency_governor *gov = vkn_target_governor();
	// The governor's period is set only while it is not yet positive: the first known period seeds
	// it, and later calls update only the target's own value.
	if (gov->period_ns <= 0.0) {
		gov->period_ns = period_ns;
	}
}
