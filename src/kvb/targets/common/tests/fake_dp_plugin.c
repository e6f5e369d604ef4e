// A fake display-processor plug-in for the loader tests. One source, built
// into several DLLs whose behaviour the build fixes with definitions:
// FAKE_ID (table identifier), FAKE_PROBE (probe result), FAKE_STRUCT_SIZE,
// FAKE_REPORTED_VERSION, FAKE_NEGOTIATE_REFUSES (an older plug-in: -17 and no
// table), FAKE_VK_SIZE (vk_bundle size it reports).
//
// Monitor claims come from the variable HVN_FAKE_CLAIMS_<FAKE_ID>: one
// "confidence:mask" per descriptor, comma-separated; confidence 0 is no claim.
// It imports the runtime's logging, as real plug-ins do.
#include "kvb_plugin.h"
#include "u_logging.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef FAKE_PROBE
#define FAKE_PROBE 0
#endif
#ifndef FAKE_STRUCT_SIZE
#define FAKE_STRUCT_SIZE 136
#endif
#ifndef FAKE_REPORTED_VERSION
#define FAKE_REPORTED_VERSION 5
#endif
#ifndef FAKE_VK_SIZE
#define FAKE_VK_SIZE 2112
#endif

static int32_t
fake_probe(void **out_context)
{
	u_log(__FILE__, __LINE__, "fake_probe", U_LOGGING_INFO, "fake plug-in %s probed", FAKE_ID);
	*out_context = (void *)(uintptr_t)0x1234;
	return FAKE_PROBE;
}

static int32_t
fake_create_device(void *reserved, struct kvb_device **out_head)
{
	return KVB_PLUGIN_FAILED;
}

static int32_t
fake_dp_vk(struct vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat format, kvb_display_processor **out)
{
	return KVB_PLUGIN_FAILED;
}

static int32_t
fake_dp_d3d11(struct ID3D11Device *d, struct ID3D11DeviceContext *c, void *hwnd, kvb_display_processor_d3d11 **out)
{
	return KVB_PLUGIN_FAILED;
}

static int32_t
fake_dp_d3d12(struct ID3D12Device *d, struct ID3D12CommandQueue *q, void *hwnd, kvb_display_processor_d3d12 **out)
{
	return KVB_PLUGIN_FAILED;
}

static int32_t
fake_dp_gl(void *hwnd, kvb_display_processor_gl **out)
{
	return KVB_PLUGIN_FAILED;
}

static bool
fake_get_display_info(void *context, struct kvb_device *head, kvb_plugin_display_info *out)
{
	return false;
}

static uint32_t
fake_probe_displays(void *context,
                    const kvb_plugin_display_desc *displays,
                    uint32_t count,
                    kvb_plugin_monitor_claim *claims,
                    uint32_t capacity)
{
	const char *spec = getenv("HVN_FAKE_CLAIMS_" FAKE_ID);
	uint32_t n = 0;
	for (uint32_t i = 0; spec != NULL && *spec != '\0' && i < count && n < capacity; i++) {
		unsigned confidence = 0, mask = 0;
		if (sscanf(spec, "%u:%u", &confidence, &mask) != 2) {
			break;
		}
		if (confidence != 0) {
			claims[n].monitor_id = displays[i].monitor_id;
			claims[n].confidence = confidence;
			claims[n].api_mask = mask;
			snprintf(claims[n].label, sizeof(claims[n].label), "%s@%u", FAKE_ID, i);
			n++;
		}
		spec = strchr(spec, ',');
		if (spec == NULL) {
			break;
		}
		spec++;
	}
	return n;
}

static const kvb_plugin_iface fake_iface = {
    .struct_size = FAKE_STRUCT_SIZE,
    .id = FAKE_ID,
    .name = "Fake " FAKE_ID,
    .vendor = "Halvorn tests",
    .version = "1.0.0",
    .probe = fake_probe,
    .create_device = fake_create_device,
    .create_dp_vk = fake_dp_vk,
    .create_dp_d3d11 = fake_dp_d3d11,
    .create_dp_d3d12 = fake_dp_d3d12,
    .create_dp_gl = fake_dp_gl,
    // Set behind a short table too: the host must not use them then.
    .get_display_info = fake_get_display_info,
    .probe_displays = fake_probe_displays,
    .vk_bundle_abi_size = FAKE_VK_SIZE,
    .vk_bundle_fn_table_offset = KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET,
};

__declspec(dllexport) int32_t
kvbPluginNegotiate(uint32_t runtime_version,
                   const kvb_plugin_host_info *host,
                   const kvb_plugin_iface **out_iface,
                   uint32_t *out_plugin_version)
{
	*out_plugin_version = FAKE_REPORTED_VERSION;
#ifdef FAKE_NEGOTIATE_REFUSES
	(void)fake_iface;
	*out_iface = NULL;
	return KVB_PLUGIN_DECLINED;
#else
	*out_iface = &fake_iface;
	return 0;
#endif
}
