// A fake input-provider library for the loader and builder tests. Each
// variant is this file built with other definitions:
//   FAKE_ID            the table's id text
//   FAKE_API           the plugin API version it answers (default 1)
//   FAKE_NEGOTIATE     the negotiation result (default 0)
//   FAKE_PROBE         the probe result (default 0)
//   FAKE_TYPES         device types it creates, comma-separated (default none)
//   FAKE_NO_ENTRY      leaves the negotiation entry point out
// The devices are plain records of this library; their presence follows the
// environment variable FAKE_PRESENCE_<FAKE_ID> ("0" absent, else present).
#include "kvb_device.h"
#include "kvb_input_plugin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef FAKE_API
#define FAKE_API 1
#endif
#ifndef FAKE_NEGOTIATE
#define FAKE_NEGOTIATE 0
#endif
#ifndef FAKE_PROBE
#define FAKE_PROBE 0
#endif

// The list ends with a 0 that is not a device.
static const uint32_t types[] = {
#ifdef FAKE_TYPES
    FAKE_TYPES,
#endif
    0};
static uint32_t
type_count(void)
{
	uint32_t n = 0;
	while (types[n] != 0) {
		n++;
	}
	return n;
}

static void
destroy(kvb_device *xdev)
{
	free(xdev);
}

static kvb_result
update_inputs(kvb_device *xdev)
{
	return KVB_SUCCESS;
}

static kvb_result
tracked_pose(kvb_device *xdev, uint32_t name, int64_t at, kvb_space_relation *out)
{
	memset(out, 0, sizeof(*out));
	out->pose.orientation.w = 1.0f;
	out->relation_flags = 0x3F;
	return KVB_SUCCESS;
}

static int32_t
probe(void **out_context)
{
	static int context;
	*out_context = &context;
	return FAKE_PROBE;
}

static int32_t
create_devices(void *context, kvb_device **out, uint32_t max, uint32_t *out_count)
{
	const uint32_t count = type_count();
	for (uint32_t i = 0; i < count && i < max; i++) {
		kvb_device *xdev = (kvb_device *)calloc(1, sizeof(kvb_device) + sizeof(kvb_tracking_origin));
		xdev->tracking_origin = (kvb_tracking_origin *)(xdev + 1);
		snprintf(xdev->tracking_origin->name, sizeof(xdev->tracking_origin->name), "%s origin", FAKE_ID);
		xdev->tracking_origin->type = 5;
		xdev->tracking_origin->initial_offset.orientation.w = 1.0f;
		xdev->device_type = types[i];
		xdev->name = 14;
		snprintf(xdev->str, sizeof(xdev->str), "%s device %u", FAKE_ID, (unsigned)i);
		xdev->update_inputs = update_inputs;
		xdev->get_tracked_pose = tracked_pose;
		xdev->destroy = destroy;
		out[i] = xdev;
	}
	*out_count = count;
	return 0;
}

static int32_t
get_presence(void *context)
{
	const char *v = getenv("FAKE_PRESENCE_" FAKE_ID);
	return v != NULL && strcmp(v, "0") == 0 ? 0 : KVB_INPUT_PLUGIN_PRESENCE_PRESENT;
}

static kvb_input_plugin_iface iface = {
    .size = sizeof(kvb_input_plugin_iface),
    .id = FAKE_ID,
    .name = "Fake " FAKE_ID,
    .vendor = "Fakes",
    .probe = probe,
    .create_devices = create_devices,
    .get_presence = get_presence,
};

#ifndef FAKE_NO_ENTRY
__declspec(dllexport) int32_t
kvbInputPluginNegotiate(uint32_t runtime_api_version,
                        const kvb_input_plugin_host_info *host,
                        kvb_input_plugin_iface **out_iface,
                        uint32_t *out_plugin_api_version)
{
	if (runtime_api_version != 1 || host == NULL || host->size != 120) {
		return -1;
	}
	*out_iface = FAKE_NEGOTIATE == 0 ? &iface : NULL;
	*out_plugin_api_version = FAKE_API;
	return FAKE_NEGOTIATE;
}
#else
// The table exists but nothing hands it out.
__declspec(dllexport) const kvb_input_plugin_iface *
something_else(void)
{
	return &iface;
}
#endif
