// The Vulkan native compositor's output-device split (comp_split.h): stage A
// builds the scanout side (D3D11 device, display processor, presentation
// target), stage B wires the bridge from the deposit to it, then each frame
// crosses the bridge and is woven and presented on the scanout adapter.
#define COBJMACROS
#include "comp_split_internal.h"

#include "comp_d3d11_target.h"
#include "comp_multi.h"
#include "comp_split_scanout.h"
#include "comp_xbridge.h"
#include "d3d_adapter_choice.h"

#include "os/os_time.h"
#include "util/u_logging.h"

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi1_4.h>

#include <stdlib.h>
#include <string.h>

// Keyed-mutex time-outs of every split in the process (logged 1st, 301st...).
static uint32_t g_keyed_mutex_skips;

// Monotonic nanoseconds, used for the stage timings and the report cadence.
static uint64_t
split_now_ns(void)
{
	return (uint64_t)os_monotonic_get_ns();
}

// Releases and nulls, so a second call on the same pointer does nothing.
static void
release_unknown(IUnknown **p)
{
	if (*p != NULL) {
		IUnknown_Release(*p);
		*p = NULL;
	}
}

// Takes the field itself and passes its address as an IUnknown pointer-to-pointer.
#define SPLIT_RELEASE(p) release_unknown((IUnknown **)&(p))

/*
 * Release and destruction.
 */

// Releases everything the split holds; the borrowed deposit objects are
// forgotten.
static void
comp_vk_split_release(struct comp_vk_split *s)
{
	// The bridge is quiesced before it is destroyed. The display processor and the target are
	// built on the scanout device and context, so they are destroyed before those are released.
	if (s->bridge != NULL) {
		comp_xbridge_quiesce(s->bridge);
		comp_xbridge_destroy(&s->bridge);
	}
	comp_vk_split_clear_zone_mask(s);
	split_2d_release(s);
	comp_split_view_cache_release(&s->backdrop_view);
	comp_split_view_cache_release(&s->zone_view);
	comp_split_crop_release(&s->crop);

	kvb_dp_d3d11_destroy(&s->dp);
	comp_d3d11_target_destroy(&s->target);

	SPLIT_RELEASE(s->scanout_factory);
	SPLIT_RELEASE(s->scanout_context);
	SPLIT_RELEASE(s->scanout_device);
	SPLIT_RELEASE(s->deposit_context4);
	// The deposit device, context and adapter are the caller's and are only dropped. The context4
	// alone came from QueryInterface and is released above.
	s->deposit_device = NULL;
	s->deposit_context = NULL;
	s->deposit_adapter = NULL;
}

void
comp_vk_split_destroy(struct comp_vk_split **split_ptr)
{
	// A null pointer or a null split is ignored. Otherwise the lifetime counters are logged,
	// everything is released, and the caller's pointer is set to NULL.
	if (split_ptr == NULL || *split_ptr == NULL) {
		return;
	}
	struct comp_vk_split *s = *split_ptr;
	U_LOG_W("VK output-device split: %llu frames bridged, %llu weaves with no usable slot, %llu stale-slot refusals, "
	        "%llu in-flight (transition) weaves, %llu output-device crops, %llu composites, %llu composite bails "
	        "(#918)",
	        (unsigned long long)s->frames_bridged, (unsigned long long)s->no_slot_weaves,
	        (unsigned long long)s->stale_slot_refusals, (unsigned long long)s->inflight_weaves,
	        (unsigned long long)s->crops, (unsigned long long)s->composites,
	        (unsigned long long)s->composite_bails);
	comp_vk_split_release(s);
	free(s);
	*split_ptr = NULL;
}

void
comp_vk_split_retire(struct comp_vk_split **split_ptr, const char *reason, const char *code)
{
	if (split_ptr == NULL || *split_ptr == NULL) {
		return;
	}
	// Logs the reason (empty when none) and the mapped code, then destroys the split, which nulls
	// the caller's pointer.
	U_LOG_W("#918 output-device split RETIRED (%s) \xe2\x80\x94 moving the weave back to the app adapter for the rest "
	        "of the session (#918 VK-1)",
	        reason != NULL ? reason : "");
	U_LOG_W("weave placement: CHANGED \xe2\x80\x94 weave/present move back to the RENDER adapter for the rest of this "
	        "session (split=0 reason=%s) (#918)",
	        comp_split_retire_code(code));
	comp_vk_split_destroy(split_ptr);
}

bool
comp_vk_split_bridge_quiesced(const struct comp_vk_split *split)
{
	// False when there is no split or no bridge.
	return split != NULL && split->bridge != NULL && comp_xbridge_is_quiesced(split->bridge);
}

uint64_t
comp_vk_split_render_luid(VkInstance instance, PFN_vkGetInstanceProcAddr gipa, VkPhysicalDevice physical_device)
{
	// Any missing piece gives 0, which the callers treat as no render LUID.
	if (gipa == NULL || instance == VK_NULL_HANDLE || physical_device == VK_NULL_HANDLE) {
		return 0;
	}
	PFN_vkGetPhysicalDeviceProperties2 props2 =
	    (PFN_vkGetPhysicalDeviceProperties2)gipa(instance, "vkGetPhysicalDeviceProperties2");
	if (props2 == NULL) {
		// Without the core entry point, the KHR name of the same query is tried.
		props2 = (PFN_vkGetPhysicalDeviceProperties2)gipa(instance, "vkGetPhysicalDeviceProperties2KHR");
	}
	if (props2 == NULL) {
		return 0;
	}
	VkPhysicalDeviceIDProperties id = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
	VkPhysicalDeviceProperties2 p = {.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, .pNext = &id};
	props2(physical_device, &p);
	if (!id.deviceLUIDValid) {
		return 0;
	}
	uint32_t low = 0;
	int32_t high = 0;
	memcpy(&low, &id.deviceLUID[0], sizeof(low));
	// The 8-byte LUID holds the low 32 bits first, then the signed high part. The high part goes
	// through uint32_t so a negative value does not sign-extend: high -1 gives 0xFFFFFFFF00000000
	// | low.
	memcpy(&high, &id.deviceLUID[4], sizeof(high));
	return ((uint64_t)(uint32_t)high << 32) | low;
}

// The scanout display processor; false when there is none to weave with.
static bool
split_make_dp(struct comp_vk_split *s)
{
	if (s->dp_factory_d3d11 == NULL) {
		U_LOG_W("VK output-device split: no D3D11 display-processor factory \xe2\x80\x94 the scanout adapter has "
		        "nothing to weave with (#1178)");
		return false;
	}
	if (comp_split_test_fake_dp_refuse()) {
		U_LOG_W("HVN_TEST_FAKE_DP_REFUSE=1: refusing the display processor on the SCANOUT device (test)");
		return false;
	}
	kvb_display_processor_d3d11 *dp = NULL;
	// The factory is stored untyped and cast here. It builds the processor on the scanout device
	// and context for the window.
	const int32_t r = ((kvb_dp_factory_d3d11)s->dp_factory_d3d11)(s->scanout_device, s->scanout_context, s->hwnd, &dp);
	if (r != 0 || dp == NULL) {
		U_LOG_W("VK output-device split: D3D11 display processor factory failed (error %d) on the SCANOUT device",
		        (int)r);
		// A factory that failed yet handed one out still owns nothing else.
		kvb_dp_d3d11_destroy(&dp);
		return false;
	}
	s->dp = dp;
	U_LOG_W("VK output-device split: D3D11 display processor created on the SCANOUT device (hwnd %p)", s->hwnd);
	// The transparency flag comes from the session, and shared-texture present is off on this
	// path.
	kvb_dp_d3d11_set_transparent_background(dp, s->transparent != 0, 0);
	kvb_dp_d3d11_set_shared_texture_present(dp, false);
	return true;
}

kvb_result
comp_vk_split_stage_a(const struct comp_vk_split_info *info, struct comp_vk_split **out_split, const char **out_reason)
{
	// The outputs are reset first, so every early return leaves no split and the environment
	// reason.
	if (out_split != NULL) {
		*out_split = NULL;
	}
	if (out_reason != NULL) {
		*out_reason = COMP_SPLIT_KILLED_BY_ENV;
	}
	// Any null argument is refused before anything else is touched.
	if (info == NULL || out_split == NULL || out_reason == NULL) {
		return KVB_ERROR_COMPOSITOR_NOT_SUPPORTED;
	}
	const uint64_t start_ns = split_now_ns();

	// The switch, before any adapter is looked at.
	if (!comp_split_weave_on_scanout_enabled()) {
		return KVB_ERROR_COMPOSITOR_NOT_SUPPORTED;
	}

	// Panel size and the refusals found without an adapter.
	const kvb_device *xdev = info->xdev;
	// The panel size is 0 × 0 without a head, and the forced-reason check gets that size.
	const uint32_t panel_w = xdev != NULL && xdev->hmd != NULL ? xdev->hmd->screens[0].width_pixels : 0;
	const uint32_t panel_h = xdev != NULL && xdev->hmd != NULL ? xdev->hmd->screens[0].height_pixels : 0;
	// A non-null forced reason refuses the split without any adapter lookup.
	const char *forced =
	    comp_vk_split_forced_reason(info->timeline_semaphores != 0, info->hwnd != NULL,
	                                info->shared_texture_session != 0, panel_w, panel_h, info->render_luid);

	// The adapter scanning the panel out.
	IDXGIAdapter1 *adapter = NULL;
	DXGI_ADAPTER_DESC1 desc;
	// desc stays zeroed when no adapter resolves, so the scanout LUID passed to the decision is 0.
	memset(&desc, 0, sizeof(desc));
	bool resolved = false;
	if (forced == NULL) {
		getScanoutAdapter(&adapter, info->panel_x, info->panel_y, panel_w, panel_h, U_LOGGING_WARN);
		resolved = adapter != NULL && SUCCEEDED(IDXGIAdapter1_GetDesc1(adapter, &desc));
	}

	// The decision; the Vulkan side never marks the scanout as software.
	struct comp_split_inputs in = {
	    .enabled = 1,
	    .forced_reason = forced,
	    .scanout_resolved = resolved,
	    .render_luid_low = (uint32_t)info->render_luid,
	    .render_luid_high = (int32_t)(uint32_t)(info->render_luid >> 32),
	    .scanout_luid_low = desc.AdapterLuid.LowPart,
	    .scanout_luid_high = desc.AdapterLuid.HighPart,
	    .allow_same_adapter = comp_split_same_adapter_switch(),
	    .scanout_software = 0,
	};
	struct comp_split_decision d;
	// The decision's reason goes out even when the split goes ahead; it is cleared only on
	// success.
	comp_split_decide(&in, &d);
	*out_reason = d.reason;

	// Same adapter.
	if (d.same_adapter) {
		if (d.split) {
			U_LOG_W("VK output-device split: ADR-039 same-adapter ENGAGE on '%ls' LUID=%08lx:%08lx \xe2\x80\x94 one "
			        "fill engine for every tier (HVN_SPLIT_SAME_ADAPTER)",
			        desc.Description, (unsigned long)desc.AdapterLuid.HighPart,
			        (unsigned long)desc.AdapterLuid.LowPart);
		} else {
			U_LOG_W("VK output-device split: scanout adapter '%ls' LUID=%08lx:%08lx IS the app's adapter \xe2\x80\x94 "
			        "split is a no-op (#918)",
			        desc.Description, (unsigned long)desc.AdapterLuid.HighPart,
			        (unsigned long)desc.AdapterLuid.LowPart);
		}
	}

	// No split.
	if (!d.split) {
		// The adapter reference is dropped on every path, here and after the device is made.
		SPLIT_RELEASE(adapter);
		return KVB_ERROR_COMPOSITOR_NOT_SUPPORTED;
	}

	// The context.
	struct comp_vk_split *s = calloc(1, sizeof(*s));
	if (s == NULL) {
		SPLIT_RELEASE(adapter);
		*out_reason = COMP_SPLIT_STAGE_A_FAILED;
		return KVB_ERROR_ALLOCATION;
	}
	s->xdev = info->xdev;
	s->hwnd = info->hwnd;
	s->dp_factory_d3d11 = info->dp_factory_d3d11;
	s->transparent = info->transparent;
	s->display_3d = 1;
	s->render_luid = info->render_luid;
	s->scanout_luid_low = desc.AdapterLuid.LowPart;
	s->scanout_luid_high = desc.AdapterLuid.HighPart;
	s->panel_width = panel_w;
	s->panel_height = panel_h;
	wcsncpy(s->scanout_name, desc.Description, 127);

	// The scanout device; the adapter is not needed past it.
	enum comp_split_stage_a_failure failure =
	    comp_split_make_scanout_device(adapter, "VK", &s->scanout_device, &s->scanout_context, &s->scanout_factory);
	SPLIT_RELEASE(adapter);

	// The display processor that weaves on it.
	if (failure == COMP_SPLIT_FAIL_NONE && !split_make_dp(s)) {
		failure = COMP_SPLIT_FAIL_DP;
	}

	// The presentation target in the window.
	if (failure == COMP_SPLIT_FAIL_NONE) {
		const kvb_result r =
		    comp_d3d11_target_create(s, s->hwnd, s->scanout_device, s->scanout_context,
		                             (IDXGIFactory2 *)s->scanout_factory, info->target_width, info->target_height,
		                             s->transparent != 0, &s->target);
		if (r != KVB_SUCCESS || s->target == NULL) {
			U_LOG_W("VK output-device split: could not create the scanout-adapter swapchain (%d)", (int)r);
			failure = COMP_SPLIT_FAIL_TARGET;
		}
	}

	// Done: the bridge comes with stage B.
	if (failure == COMP_SPLIT_FAIL_NONE) {
		// Starts the report cadence from the moment the split exists.
		s->last_report_ns = split_now_ns();
		*out_split = s;
		*out_reason = NULL;
		U_LOG_W("VK output-device split: stage A1 took %.1f ms (device+DP+swapchain on the scanout adapter)",
		        (double)(split_now_ns() - start_ns) / 1e6);
		return KVB_SUCCESS;
	}

	// Nothing of the scanout side is kept.
	comp_vk_split_release(s);
	free(s);
	*out_reason = comp_split_stage_a_code(failure);
	U_LOG_W("VK output-device split DISABLED (%s) \xe2\x80\x94 falling back to the stock single-device Vulkan path (#918)",
	        comp_split_stage_a_detail(failure, NULL));
	return KVB_ERROR_COMPOSITOR_NOT_SUPPORTED;
}

/*
 * Stage B: the bridge from the deposit to the scanout device.
 */

// The content box of the head's active rendering mode; false without one.
static bool
split_active_content(const struct comp_vk_split *s, uint32_t *out_w, uint32_t *out_h)
{
	const kvb_device *xdev = s->xdev;
	if (xdev == NULL || xdev->hmd == NULL) {
		return false;
	}
	const uint32_t idx = xdev->hmd->current_rendering_mode;
	// A mode index outside the head's modes or the fixed table gives no content box.
	if (idx >= xdev->rendering_mode_count || idx >= KVB_MAX_RENDERING_MODES) {
		return false;
	}
	const kvb_rendering_mode *m = &xdev->rendering_modes[idx];
	// The products are taken in 64 bits so an overflow past 32 bits is caught: 2 columns × 1920 px
	// is 3840.
	const uint64_t w = (uint64_t)m->tile_columns * m->view_width_pixels;
	const uint64_t h = (uint64_t)m->tile_rows * m->view_height_pixels;
	if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX) {
		return false;
	}
	*out_w = (uint32_t)w;
	*out_h = (uint32_t)h;
	return true;
}

bool
comp_vk_split_wire_bridge(struct comp_vk_split *s, const struct comp_vk_deposit_desc *deposit)
{
	if (s == NULL) {
		return false;
	}
	const uint64_t start_ns = split_now_ns();

	// The deposit, and a context that can wait for its fence on the GPU.
	if (deposit == NULL || deposit->device == NULL) {
		U_LOG_W("VK output-device split: no deposit to bridge from (#1178)");
		return false;
	}
	// The deposit handles are stored without a reference of their own, which matches the release
	// path only forgetting them.
	s->deposit_device = deposit->device;
	s->deposit_context = deposit->context;
	s->deposit_adapter = (IDXGIAdapter *)deposit->adapter;
	// A context4 from an earlier wiring is released first, so wiring again does not leak it.
	SPLIT_RELEASE(s->deposit_context4);
	// Context4 is needed for the GPU-side Wait on the atlas fence in each submit; without it the
	// bridge is not wired.
	if (deposit->context == NULL ||
	    FAILED(ID3D11DeviceContext_QueryInterface(deposit->context, &IID_ID3D11DeviceContext4,
	                                              (void **)&s->deposit_context4)) ||
	    s->deposit_context4 == NULL) {
		s->deposit_context4 = NULL;
		U_LOG_W("VK output-device split: the deposit's device has no ID3D11DeviceContext4, so the bridge cannot "
		        "GPU-wait on the atlas fence (#1178)");
		return false;
	}

	// The ring: the largest atlas of any rendering mode, else the deposit's.
	uint32_t max_w = 0, max_h = 0;
	if (s->xdev != NULL) {
		comp_rendering_modes_max_atlas_size(s->xdev->rendering_modes, s->xdev->rendering_mode_count, &max_w, &max_h);
	}
	uint32_t ring_w = 0, ring_h = 0;
	// The ring takes the largest atlas of any mode, else the deposit's own size.
	comp_split_ring_size(max_w, max_h, deposit->width, deposit->height, &ring_w, &ring_h);

	// The bridge between the deposit's device and the scanout device.
	IDXGIAdapter *scanout_adapter = NULL;
	IDXGIDevice *dxgi = NULL;
	// The scanout adapter comes from the scanout device, is passed to the bridge, and is released
	// right after creation. When the lookup fails, NULL is passed.
	if (SUCCEEDED(ID3D11Device_QueryInterface(s->scanout_device, &IID_IDXGIDevice, (void **)&dxgi)) && dxgi != NULL) {
		if (FAILED(IDXGIDevice_GetAdapter(dxgi, &scanout_adapter))) {
			scanout_adapter = NULL;
		}
		IDXGIDevice_Release(dxgi);
	}
	const struct comp_xbridge_info bi = {
	    .d3d12_ends = 0,
	    .app_device = (IUnknown *)deposit->device,
	    .app_context = (IUnknown *)deposit->context,
	    .app_adapter = (IDXGIAdapter *)deposit->adapter,
	    .out_device = (IUnknown *)s->scanout_device,
	    .out_context = (IUnknown *)s->scanout_context,
	    .scanout_adapter = scanout_adapter,
	    .app_queue = NULL,
	    .out_queue = NULL,
	    .ring_width = ring_w,
	    .ring_height = ring_h,
	    .atlas_format = deposit->dxgi_format,
	    .panel_width = s->panel_width,
	    .panel_height = s->panel_height,
	};
	const char *why = NULL;
	const kvb_result xr = comp_xbridge_create(&bi, &s->bridge, &why);
	SPLIT_RELEASE(scanout_adapter);
	// After a failed creation, no half-made bridge is kept.
	if (xr != KVB_SUCCESS || s->bridge == NULL) {
		s->bridge = NULL;
		U_LOG_W("VK output-device split: bridge creation failed (%s)",
		        why != NULL && why[0] != '\0' ? why : "cross-adapter heap unsupported");
		return false;
	}

	// The split always transports through the ingress ring.
	if (!comp_xbridge_latch_staged_ingress(s->bridge)) {
		// A failure here or below leaves the bridge in place, and the destroy path quiesces and
		// frees it.
		U_LOG_W("VK output-device split: the ingress staging ring could not be allocated");
		return false;
	}

	// The egress ring: the active mode's content box, else the worst case.
	uint32_t content_w = 0, content_h = 0;
	(void)split_active_content(s, &content_w, &content_h); // 0 x 0 without an active mode
	// A 0 × 0 content box sizes the egress ring for the worst case.
	if (!comp_split_size_egress(s->bridge, content_w, content_h)) {
		U_LOG_W("VK output-device split: egress share failed");
		return false;
	}

	// Frames flow.
	U_LOG_W("VK output-device split ACTIVE: weave/repaint/present move to '%ls' LUID=%08lx:%08lx (app device on "
	        "LUID=%08lx:%08lx); the VK-0 D3D11 deposit crosses via a D3D12 cross-adapter heap once per frame (#918 "
	        "VK-1)",
	        s->scanout_name, (unsigned long)(uint32_t)s->scanout_luid_high, (unsigned long)s->scanout_luid_low,
	        (unsigned long)(uint32_t)(s->render_luid >> 32), (unsigned long)(uint32_t)s->render_luid);
	U_LOG_W("VK output-device split: stage A2 (bridge) took %.1f ms", (double)(split_now_ns() - start_ns) / 1e6);
	return true;
}

/*
 * Application side, per frame.
 */

void
comp_vk_split_submit_atlas(struct comp_vk_split *s,
                           const struct comp_vk_deposit_desc *deposit,
                           uint32_t columns,
                           uint32_t rows,
                           uint32_t tile_width,
                           uint32_t tile_height)
{
	// Without a bridge or a deposit texture, the frame is dropped with nothing counted.
	if (s == NULL || s->bridge == NULL || deposit == NULL || deposit->texture == NULL) {
		return;
	}

	// The Vulkan side's rendering into the slot ends before the copy.
	if (s->deposit_context4 != NULL && deposit->fence != NULL && deposit->counter != 0) {
		ID3D11DeviceContext4_Wait(s->deposit_context4, deposit->fence, deposit->counter);
	}

	// The content box.
	const uint64_t cw = (uint64_t)columns * tile_width;
	const uint64_t ch = (uint64_t)rows * tile_height;
	// A zero or overflowing content box drops the frame before any state changes.
	if (cw == 0 || ch == 0 || cw > UINT32_MAX || ch > UINT32_MAX) {
		return;
	}
	s->tile_width = tile_width;
	s->tile_height = tile_height;

	// A new tile grid starts a new layout generation.
	struct comp_split_layout layout = {
	    .generation = s->layout_generation,
	    .key = s->layout_key,
	    .columns = s->tile_columns,
	    .rows = s->tile_rows,
	};
	// The layout is copied out, stepped, and written back only when the tile grid changed. Slots
	// from the old generation are then refused at weave time.
	if (comp_split_layout_note(&layout, &comp_split_profile_vk, columns, rows, 0)) {
		s->layout_generation = layout.generation;
		s->layout_key = layout.key;
		s->tile_columns = layout.columns;
		s->tile_rows = layout.rows;
		U_LOG_W("#918: layout generation %llu \xe2\x80\x94 %ux%u tiles of %ux%u (#918 R1)",
		        (unsigned long long)s->layout_generation, columns, rows, tile_width, tile_height);
	}

	// The content box and the frame's description travel with the slot.
	comp_xbridge_set_content_size(s->bridge, (uint32_t)cw, (uint32_t)ch, s->layout_generation);
	// The Local2D and backdrop description is filled from the split's current state. Without a
	// bound backdrop its size is 0 × 0, which leaves the weave without a backdrop.
	const struct comp_split_frame_state st = {
	    .local2d_present = s->local2d_present,
	    .composite_mode = s->local2d_mode,
	    .mask_selector_plus1 = s->local2d_mask_selector_plus1,
	    .opaque_present = s->local2d_opaque_present,
	    .region_width = s->local2d_region_width,
	    .region_height = s->local2d_region_height,
	    .content_width = (uint32_t)cw,
	    .content_height = (uint32_t)ch,
	    .backdrop_width = s->backdrop_bound ? s->backdrop_width : 0,
	    .backdrop_height = s->backdrop_bound ? s->backdrop_height : 0,
	    .dst_x = s->local2d_dst_x,
	    .dst_y = s->local2d_dst_y,
	    .dst_width = s->local2d_dst_width,
	    .dst_height = s->local2d_dst_height,
	};
	struct comp_xbridge_frame_meta meta;
	comp_split_frame_meta_fill(&st, &meta);
	comp_xbridge_set_frame_meta(s->bridge, &meta);

	// The deposit's keyed mutex, 100 ms at most; a miss skips the frame.
	IDXGIKeyedMutex *km = deposit->keyed_mutex;
	if (km != NULL) {
		// Key 0 is waited on for at most 100 ms. Any result other than S_OK skips the frame,
		// counts the skip process-wide, and does not count the frame as bridged.
		const HRESULT hr = IDXGIKeyedMutex_AcquireSync(km, 0, 100);
		if (hr != S_OK) {
			const uint32_t skips = ++g_keyed_mutex_skips;
			if (comp_split_keyed_mutex_skip_logged(skips)) {
				U_LOG_W("#1264: deposit keyed-mutex AcquireSync did not resolve (hr=0x%08lx) \xe2\x80\x94 atlas "
				        "ingress skipped this frame (%u skips so far)",
				        (unsigned long)hr, skips);
			}
			return;
		}
	}

	// One frame across.
	s->frames_bridged += 1;
	comp_xbridge_submit_atlas(s->bridge, s->frames_bridged, s->layout_generation, deposit->texture, (uint32_t)cw,
	                          (uint32_t)ch);
	if (km != NULL) {
		IDXGIKeyedMutex_ReleaseSync(km, 0);
	}

	// The app device must not overwrite a plane the producer still reads.
	if (s->backdrop_bound) {
		comp_xbridge_wait_plane_copy_done(s->bridge, COMP_XBRIDGE_PLANE_BACKDROP);
	}
	if (s->local2d_present) {
		comp_xbridge_wait_plane_copy_done(s->bridge, COMP_XBRIDGE_PLANE_LOCAL2D);
	}
	if (s->authored_mask) {
		comp_xbridge_wait_plane_copy_done(s->bridge, COMP_XBRIDGE_PLANE_MASK);
	}
}

/*
 * Scanout side, per weave.
 */

// One weave with no usable slot: counted, nothing presented.
static bool
split_no_slot(struct comp_vk_split *s)
{
	// Returns false, so callers can return it directly as the weave result.
	s->no_slot_weaves += 1;
	return false;
}

ID3D11ShaderResourceView *
split_crop_to_content(struct comp_vk_split *s, ID3D11ShaderResourceView *view, uint32_t w, uint32_t h)
{
	bool copied = false;
	// Counts a crop only when a copy was actually made.
	ID3D11ShaderResourceView *out = comp_split_crop_view(&comp_split_profile_vk, s->scanout_device, s->scanout_context,
	                                                     &s->crop, view, w, h, &copied);
	if (copied) {
		s->crops += 1;
	}
	return out;
}

// Reports a window whose client size the scanout swapchain does not follow.
static void
split_check_target_follows_window(struct comp_vk_split *s, uint32_t chain_w, uint32_t chain_h)
{
	if (s->hwnd == NULL) {
		return;
	}
	RECT rc;
	uint32_t cw = 0, ch = 0;
	// A window with an empty or unreadable client rect counts as 0 × 0.
	if (GetClientRect((HWND)s->hwnd, &rc) && rc.right > rc.left && rc.bottom > rc.top) {
		cw = (uint32_t)(rc.right - rc.left);
		ch = (uint32_t)(rc.bottom - rc.top);
	}
	// The follow state is copied in, stepped, and copied back, because the step works on its own
	// struct.
	struct comp_split_follow f = {
	    .mismatch_since_ns = s->resize_mismatch_since_ns,
	    .last_warning_ns = s->last_mismatch_warning_ns,
	    .mismatch_frames = s->mismatch_frames,
	};
	uint64_t age_ms = 0;
	const bool warn = comp_split_follow_step(&f, cw, ch, chain_w, chain_h, split_now_ns(), &age_ms);
	s->resize_mismatch_since_ns = f.mismatch_since_ns;
	s->last_mismatch_warning_ns = f.last_warning_ns;
	s->mismatch_frames = f.mismatch_frames;
	if (warn) {
		U_LOG_E("VK output-device split: THE SCANOUT SWAPCHAIN IS NOT FOLLOWING THE WINDOW \xe2\x80\x94 the window's "
		        "client rect is %ux%u but the chain is %ux%u, and has been for %llu ms / %llu frames. Every weave is "
		        "composed for the CHAIN's geometry and DXGI then scales or clips it into the window, so the picture "
		        "keeps the old size while the atlas, the content box, the egress ring and every [RENDER] counter "
		        "track the window correctly and read healthy. Whatever moved the window did not reach "
		        "comp_vk_split_resize_target (#1178).",
		        cw, ch, chain_w, chain_h, (unsigned long long)age_ms, (unsigned long long)s->mismatch_frames);
	}
}

bool
comp_vk_split_weave_and_present(struct comp_vk_split *s, bool repaint, const struct comp_vk_split_rect *crop)
{
	if (s == NULL || s->bridge == NULL || s->target == NULL || s->dp == NULL) {
		return false;
	}
	// Without a crop rect, a zero rect is passed to the weave.
	const struct comp_vk_split_rect c = crop != NULL ? *crop : (struct comp_vk_split_rect){0, 0, 0, 0};

	// The slot.
	int picked = -1;
	int found = -1;
	// A normal weave takes the newest slot of the current generation, else it looks one up by
	// sequence. A repaint picks neither and relies on the current slot.
	if (!repaint) {
		picked = comp_xbridge_pick_slot(s->bridge, s->layout_generation);
		if (picked < 0) {
			found = comp_xbridge_find_slot_for_seq(s->bridge, s->layout_generation);
		}
	}
	struct comp_split_slot_choice choice;
	comp_split_choose_slot(&comp_split_profile_vk, repaint, picked, found, comp_xbridge_get_current_slot(s->bridge),
	                       &choice);
	// A transition frame is counted even when no slot is found afterwards.
	if (choice.transition_frame) {
		s->inflight_weaves += 1;
	}
	if (choice.slot < 0) {
		return split_no_slot(s);
	}
	const int slot = choice.slot;

	// Its layout and content.
	uint64_t slot_generation = 0;
	uint32_t content_w = 0, content_h = 0;
	if (!comp_xbridge_get_egress_slot(s->bridge, slot, &slot_generation, &content_w, &content_h) || content_w == 0 ||
	    content_h == 0) {
		return split_no_slot(s);
	}
	// The slot was filled under an older tile grid; weaving it with the new grid would be wrong,
	// so it is refused and counted.
	if (slot_generation != s->layout_generation) {
		s->stale_slot_refusals += 1;
		return split_no_slot(s);
	}

	// A repaint weaves only a slot that has fully crossed.
	if (repaint && !comp_xbridge_slot_ready(s->bridge, slot)) {
		return split_no_slot(s);
	}

	// The output device waits for the copy on the GPU.
	comp_xbridge_gpu_wait_slot(s->bridge, slot);
	ID3D11ShaderResourceView *atlas = comp_xbridge_get_egress_texture(s->bridge, slot);
	if (atlas == NULL) {
		return split_no_slot(s);
	}
	comp_xbridge_content_probe(s->bridge, slot);

	// The tiles.
	uint32_t tile_w = 0, tile_h = 0;
	if (!comp_split_tile_size(content_w, content_h, s->tile_columns, s->tile_rows, &tile_w, &tile_h)) {
		return split_no_slot(s);
	}

	// A worst-case ring holds more than the content.
	uint32_t egress_w = 0, egress_h = 0;
	comp_xbridge_get_egress_size(s->bridge, &egress_w, &egress_h);
	// Only the content box is woven when the ring is larger than it.
	if (comp_split_crop_needed(egress_w, egress_h, content_w, content_h)) {
		atlas = split_crop_to_content(s, atlas, content_w, content_h);
	}

	// The back buffer.
	int unused = 0;
	if (comp_d3d11_target_bind_and_clear(s->target, &unused) != KVB_SUCCESS) {
		return split_no_slot(s);
	}
	uint32_t chain_w = 0, chain_h = 0;
	comp_d3d11_target_get_size(s->target, &chain_w, &chain_h);

	// The chain against the window.
	split_check_target_follows_window(s, chain_w, chain_h);

	// Pacing marks.
	if (repaint) {
		comp_d3d11_target_weave_begin(s->display_3d != 0);
	} else {
		comp_d3d11_target_weave_mark(s->target, 0, s->display_3d != 0);
	}

	// The DP's timing inputs.
	kvb_dp_d3d11_set_frame_timing(s->dp, comp_d3d11_target_get_vblank_anchor_ns(s->target),
	                              comp_d3d11_target_get_frame_period_ns(s->target));
	comp_d3d11_target_bind(s->target);

	// The 2D backdrop of this slot's frame.
	struct comp_xbridge_frame_meta meta;
	// Without slot metadata the weave proceeds with zeroed metadata and no backdrop.
	if (!comp_xbridge_get_slot_meta(s->bridge, slot, &meta)) {
		memset(&meta, 0, sizeof(meta));
	}
	ID3D11ShaderResourceView *backdrop = NULL;
	uint32_t backdrop_w = 0, backdrop_h = 0;
	// A backdrop needs both a nonzero size and the backdrop flag. Its view is keyed on the plane's
	// generation.
	if (meta.backdrop_width != 0 && meta.backdrop_height != 0 &&
	    (meta.plane_flags & COMP_XBRIDGE_META_PLANE_BACKDROP) != 0) {
		const uint64_t gen = meta.plane_generation[COMP_XBRIDGE_PLANE_BACKDROP];
		ID3D11ShaderResourceView *plane =
		    comp_xbridge_get_plane_texture(s->bridge, slot, COMP_XBRIDGE_PLANE_BACKDROP, gen);
		backdrop = split_plane_dp_view(s, &s->backdrop_view, plane, gen, meta.backdrop_width, meta.backdrop_height,
		                               comp_split_profile_vk.backdrop_format, "backdrop publish");
		if (backdrop != NULL) {
			backdrop_w = meta.backdrop_width;
			backdrop_h = meta.backdrop_height;
		}
	}
	// Called on every weave, so a frame without a backdrop passes NULL and 0 × 0.
	kvb_dp_d3d11_set_background_2d(s->dp, backdrop, backdrop_w, backdrop_h);

	// The weave.
	kvb_dp_d3d11_process_atlas(s->dp, s->scanout_context, atlas, tile_w, tile_h, s->tile_columns, s->tile_rows,
	                           28 /* R8G8B8A8_UNORM */, chain_w, chain_h, c.x, c.y, (uint32_t)c.w, (uint32_t)c.h);

	// The Local2D layer over the woven image.
	ID3D11Texture2D *back_buffer = comp_d3d11_target_get_rtv(s->target);
	// Draws the Local2D layer on the back buffer after the weave, so it lies over the woven image.
	split_composite(s, slot, repaint, back_buffer);

	// The HUD image, 10 pixels from the left and bottom edges.
	uint32_t hud_x = 0, hud_y = 0;
	// The HUD is copied only when it is valid and an origin inside the chain is found.
	if (s->hud_valid && s->hud_texture != NULL && back_buffer != NULL &&
	    comp_split_hud_origin(chain_w, chain_h, s->hud_width, s->hud_height, &hud_x, &hud_y)) {
		ID3D11DeviceContext_CopySubresourceRegion(s->scanout_context, (ID3D11Resource *)back_buffer, 0, hud_x, hud_y,
		                                          0, (ID3D11Resource *)s->hud_texture, 0, NULL);
	}

	// Present.
	if (choice.make_current) {
		comp_xbridge_set_current_slot(s->bridge, slot);
	}
	return comp_d3d11_target_present(s->target, 1) == KVB_SUCCESS;
}

/*
 * Window, pacing and report.
 */

bool
comp_vk_split_resize_target(struct comp_vk_split *s, uint32_t width, uint32_t height)
{
	// A zero size is refused, and an unchanged size succeeds without a resize.
	if (s == NULL || s->target == NULL || width == 0 || height == 0) {
		return false;
	}
	uint32_t cur_w = 0, cur_h = 0;
	comp_d3d11_target_get_size(s->target, &cur_w, &cur_h);
	if (cur_w == width && cur_h == height) {
		return true;
	}
	const kvb_result r = comp_d3d11_target_resize(s->target, width, height);
	if (r != KVB_SUCCESS) {
		// The caller retries every frame while the window differs: one line
		// per refused size.
		if (width != s->refused_width || height != s->refused_height) {
			U_LOG_E("VK output-device split: the scanout swapchain REFUSED %ux%u (%d) and stays at %ux%u \xe2\x80\x94 "
			        "the present will keep the OLD geometry (#1178)",
			        width, height, (int)r, cur_w, cur_h);
			s->refused_width = width;
			s->refused_height = height;
		}
		return false;
	}
	// Clearing the refused size lets a later refusal of that same size be logged again.
	s->refused_width = 0;
	s->refused_height = 0;
	U_LOG_W("VK output-device split: scanout swapchain follows the window, %ux%u -> %ux%u (#1178)", cur_w, cur_h,
	        width, height);
	// Restarts the mismatch timer that the follow check keeps.
	s->resize_mismatch_since_ns = 0;
	return true;
}

bool
comp_vk_split_repaint_admit(struct comp_vk_split *s)
{
	// Without a split, every repaint is admitted.
	return s == NULL || comp_d3d11_target_repaint_admit(s->target);
}

void
comp_vk_split_note_frame(struct comp_vk_split *s, bool value)
{
	if (s != NULL) {
		comp_d3d11_target_set_wait_flag(s->target, value);
	}
}

bool
comp_vk_split_bridge_has_slot(struct comp_vk_split *s)
{
	// True only when the bridge has made a slot current.
	return s != NULL && s->bridge != NULL && comp_xbridge_get_current_slot(s->bridge) >= 0;
}

void
comp_vk_split_render_diag(struct comp_vk_split *s)
{
	if (s == NULL) {
		return;
	}
	const uint64_t now = split_now_ns();
	// Runs at most once per report interval, from the time stage A finished or the previous
	// report.
	if (!comp_split_report_due(s->last_report_ns, now)) {
		return;
	}
	s->last_report_ns = now;

	struct comp_xbridge_ingress_stats ing;
	memset(&ing, 0, sizeof(ing));
	comp_xbridge_take_ingress_stats(s->bridge, &ing);
	// Quiescence is reported as degraded; the weave counts are running totals.
	const struct comp_split_report r = {
	    .bridge_bytes = comp_xbridge_take_copied_bytes(s->bridge),
	    .degraded = comp_xbridge_is_quiesced(s->bridge) ? 1 : 0,
	    .no_slot_weaves = s->no_slot_weaves,
	    .crops = s->crops,
	    .ingress_mode = ing.ingress_mode,
	    .ingress_direct = ing.frames_direct,
	    .ingress_staged = ing.frames_staged,
	    .ingress_rebinds = ing.source_rebinds,
	    .ingress_churn = ing.churn_without_reopen,
	    .ingress_leaks = ing.leaked_opens,
	};
	char line[512];
	comp_split_format_report(line, sizeof(line), &r);
	U_LOG_W("%s", line);

	// Plane kinds run from Local2D to the mask; only planes with copies or skips get a line.
	for (int kind = COMP_XBRIDGE_PLANE_LOCAL2D; kind <= COMP_XBRIDGE_PLANE_MASK; kind++) {
		uint64_t bytes = 0, copies = 0, skips = 0;
		uint8_t half_rate = 0;
		comp_xbridge_take_plane_report(s->bridge, kind, &bytes, &copies, &skips, &half_rate);
		if (copies != 0 || skips != 0) {
			comp_split_format_plane_report(line, sizeof(line), comp_xbridge_plane_string(kind), bytes, copies,
			                               skips, half_rate);
			U_LOG_W("%s", line);
		}
	}

	if (s->sideband_copies != 0 || s->sideband_skips != 0) {
		comp_split_format_sideband_report(line, sizeof(line), s->sideband_copies, s->sideband_skips,
		                                  s->sideband_bytes);
		U_LOG_W("%s", line);
	}
	// The sideband counters restart with every report, whether or not a line was written.
	s->sideband_copies = 0;
	s->sideband_skips = 0;
	s->sideband_bytes = 0;
}

/*
 * Pass-throughs to the scanout display processor.
 */

bool
comp_vk_split_dp_get_eye_positions(struct comp_vk_split *s, kvb_eye_positions *out_eyes)
{
	// Without a display processor, each pass-through returns false.
	return s != NULL && s->dp != NULL && kvb_dp_d3d11_get_predicted_eye_positions(s->dp, out_eyes);
}

bool
comp_vk_split_dp_get_display_dimensions(struct comp_vk_split *s, float *out_width_m, float *out_height_m)
{
	return s != NULL && s->dp != NULL && kvb_dp_d3d11_get_display_dimensions(s->dp, out_width_m, out_height_m);
}

bool
comp_vk_split_dp_get_display_pixels(struct comp_vk_split *s,
                                    uint32_t *out_width_px,
                                    uint32_t *out_height_px,
                                    int32_t *out_origin_x,
                                    int32_t *out_origin_y)
{
	return s != NULL && s->dp != NULL &&
	       kvb_dp_d3d11_get_display_pixel_info(s->dp, out_width_px, out_height_px, out_origin_x, out_origin_y);
}

bool
comp_vk_split_dp_request_display_mode(struct comp_vk_split *s, bool enable_3d)
{
	if (s == NULL || s->dp == NULL || !kvb_dp_d3d11_request_display_mode(s->dp, enable_3d)) {
		return false;
	}
	// The 3D flag changes only when the processor accepts the request; the pacing marks of each
	// weave read it.
	s->display_3d = enable_3d ? 1 : 0;
	return true;
}

bool
comp_vk_split_dp_request_eye_tracking_mode(struct comp_vk_split *s, uint32_t mode)
{
	return s != NULL && s->dp != NULL && kvb_dp_d3d11_request_eye_tracking_mode(s->dp, mode);
}

bool
comp_vk_split_dp_get_background_preview(struct comp_vk_split *s, kvb_dp_background_preview *out_preview)
{
	return s != NULL && s->dp != NULL && kvb_dp_d3d11_get_background_preview(s->dp, out_preview);
}
