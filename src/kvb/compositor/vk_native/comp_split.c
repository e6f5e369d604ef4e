// The Vulkan native compositor's output-device split (comp_split.h).
#define COBJMACROS
#include "comp_split_internal.h"

#include "comp_split_transport.h"
#include "d3d_adapter_choice.h"

#include "os/os_time.h"
#include "util/u_logging.h"

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi1_4.h>

#include <stdlib.h>
#include <string.h>


static void
split_release(struct comp_vk_split *s)
{
	if (s->scanout_factory != NULL) {
		IDXGIFactory4_Release(s->scanout_factory);
		s->scanout_factory = NULL;
	}
	if (s->scanout_context != NULL) {
		ID3D11DeviceContext_Release(s->scanout_context);
		s->scanout_context = NULL;
	}
	if (s->scanout_device != NULL) {
		ID3D11Device_Release(s->scanout_device);
		s->scanout_device = NULL;
	}
}

void
comp_vk_split_destroy(struct comp_vk_split **split_ptr)
{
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
	split_release(s);
	free(s);
	*split_ptr = NULL;
}

uint64_t
comp_vk_split_render_luid(VkInstance instance, PFN_vkGetInstanceProcAddr gipa, VkPhysicalDevice physical_device)
{
	if (gipa == NULL || instance == VK_NULL_HANDLE || physical_device == VK_NULL_HANDLE) {
		return 0;
	}
	PFN_vkGetPhysicalDeviceProperties2 props2 =
	    (PFN_vkGetPhysicalDeviceProperties2)gipa(instance, "vkGetPhysicalDeviceProperties2");
	if (props2 == NULL) {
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
	memcpy(&high, &id.deviceLUID[4], sizeof(high));
	return ((uint64_t)(uint32_t)high << 32) | low;
}

// Creates the scanout device with what the split's two threads need of it;
// the failure's detail, or NULL.
static const char *
split_make_scanout_device(struct comp_vk_split *s, IDXGIAdapter1 *adapter)
{
	static const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
	HRESULT hr = D3D11CreateDevice((IDXGIAdapter *)adapter, D3D_DRIVER_TYPE_UNKNOWN, NULL,
	                               D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2, D3D11_SDK_VERSION,
	                               &s->scanout_device, NULL, &s->scanout_context);
	if (FAILED(hr) || s->scanout_device == NULL) {
		U_LOG_W("VK output-device split: D3D11CreateDevice failed 0x%08lx", (unsigned long)hr);
		return comp_split_stage_a_detail(COMP_SPLIT_FAIL_DEVICE, NULL);
	}
	ID3D11Multithread *mt = NULL;
	if (SUCCEEDED(ID3D11Device_QueryInterface(s->scanout_device, &IID_ID3D11Multithread, (void **)&mt)) &&
	    mt != NULL) {
		ID3D11Multithread_SetMultithreadProtected(mt, TRUE);
		ID3D11Multithread_Release(mt);
	}
	IDXGIDevice1 *dxgi = NULL;
	if (SUCCEEDED(ID3D11Device_QueryInterface(s->scanout_device, &IID_IDXGIDevice1, (void **)&dxgi)) &&
	    dxgi != NULL) {
		IDXGIDevice1_SetMaximumFrameLatency(dxgi, 1);
		IDXGIDevice1_Release(dxgi);
	}
	hr = IDXGIAdapter1_GetParent(adapter, &IID_IDXGIFactory4, (void **)&s->scanout_factory);
	if (FAILED(hr) || s->scanout_factory == NULL) {
		U_LOG_W("VK output-device split: scanout DXGI factory failed 0x%08lx", (unsigned long)hr);
		return comp_split_stage_a_detail(COMP_SPLIT_FAIL_FACTORY, NULL);
	}
	return NULL;
}

kvb_result
comp_vk_split_stage_a(const struct comp_vk_split_info *info, struct comp_vk_split **out_split, const char **out_reason)
{
	*out_split = NULL;
	*out_reason = COMP_SPLIT_KILLED_BY_ENV;
	const uint64_t start_ns = (uint64_t)os_monotonic_get_ns();

	// 1. The switch, before any adapter is looked at.
	if (!comp_split_weave_on_scanout_enabled()) {
		return KVB_ERROR_COMPOSITOR_NOT_SUPPORTED;
	}

	// 2-3. Panel size and the refusals found without an adapter.
	const kvb_device *xdev = info->xdev;
	const uint32_t panel_w = xdev != NULL && xdev->hmd != NULL ? xdev->hmd->screens[0].width_pixels : 0;
	const uint32_t panel_h = xdev != NULL && xdev->hmd != NULL ? xdev->hmd->screens[0].height_pixels : 0;
	const char *forced =
	    comp_vk_split_forced_reason(info->timeline_semaphores != 0, info->hwnd != NULL,
	                                info->shared_texture_session != 0, panel_w, panel_h, info->render_luid);

	// 4. The adapter scanning the panel out.
	IDXGIAdapter1 *adapter = NULL;
	DXGI_ADAPTER_DESC1 desc;
	memset(&desc, 0, sizeof(desc));
	bool resolved = false;
	if (forced == NULL) {
		getScanoutAdapter(&adapter, info->panel_x, info->panel_y, panel_w, panel_h, U_LOGGING_WARN);
		resolved = adapter != NULL && SUCCEEDED(IDXGIAdapter1_GetDesc1(adapter, &desc));
	}

	// 5. The decision; the Vulkan side never marks the scanout as software.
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
	comp_split_decide(&in, &d);
	*out_reason = d.reason;

	// 6. Same adapter.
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

	// 7. No split.
	if (!d.split) {
		if (adapter != NULL) {
			IDXGIAdapter1_Release(adapter);
		}
		return KVB_ERROR_COMPOSITOR_NOT_SUPPORTED;
	}

	// 8. The context.
	struct comp_vk_split *s = calloc(1, sizeof(*s));
	if (s == NULL) {
		IDXGIAdapter1_Release(adapter);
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

	// 9. The scanout device, then what carries the atlas across to it: the
	// scanout side is built only where the transport exists.
	enum comp_split_stage_a_failure failure = COMP_SPLIT_FAIL_NONE;
	const char *detail = split_make_scanout_device(s, adapter);
	char why[192];
	if (detail != NULL) {
		failure = s->scanout_device == NULL ? COMP_SPLIT_FAIL_DEVICE : COMP_SPLIT_FAIL_FACTORY;
	} else if (!comp_split_transport_available(NULL, s->scanout_device, adapter, "VK output-device split", why,
	                                           sizeof(why))) {
		failure = COMP_SPLIT_FAIL_TRANSPORT;
		detail = comp_split_stage_a_detail(failure, why);
	}
	IDXGIAdapter1_Release(adapter);

	// The failure: nothing of the scanout side is kept.
	split_release(s);
	free(s);
	*out_reason = comp_split_stage_a_code(failure != COMP_SPLIT_FAIL_NONE ? failure : COMP_SPLIT_FAIL_TRANSPORT);
	U_LOG_W("VK output-device split DISABLED (%s) \xe2\x80\x94 falling back to the stock single-device Vulkan path (#918)",
	        detail);
	U_LOG_I("VK output-device split: stage A gave up after %.1f ms",
	        (double)((uint64_t)os_monotonic_get_ns() - start_ns) / 1e6);
	return KVB_ERROR_COMPOSITOR_NOT_SUPPORTED;
}
