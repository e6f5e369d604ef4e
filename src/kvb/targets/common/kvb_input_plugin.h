// The input-provider plug-in ABI: what a provider library exports and the
// tables it exchanges with the runtime. A provider supplies hand controllers,
// hand-tracking devices and navigation devices beside (or instead of) the
// keyboard-and-mouse devices.
//
// Every record here crosses a DLL boundary: sizes and offsets are checked at
// the end, the tables carry their size and are append-only.
#pragma once

#include "kvb_compiler.h"
#include "kvb_layout.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct kvb_device;

#define KVB_INPUT_PLUGIN_RUNTIME_API_VERSION 1u
#define KVB_INPUT_PLUGIN_API_VERSION 1u
#define KVB_INPUT_PLUGIN_NEGOTIATE_NAME "kvbInputPluginNegotiate"

// Results of negotiate and probe.
#define KVB_INPUT_PLUGIN_OK 0
#define KVB_INPUT_PLUGIN_DECLINE (-17)

// get_presence: the provider's hardware is there.
#define KVB_INPUT_PLUGIN_PRESENCE_PRESENT 2

// The display's size and nominal viewer position (24 bytes), metres.
typedef struct kvb_input_display_geometry
{
	uint32_t size; // 24
	float display_width_m;
	float display_height_m;
	float nominal_viewer_x;
	float nominal_viewer_y;
	float nominal_viewer_z;
} kvb_input_display_geometry;

// The host's query callback: buffer starts with a u32 holding its own size;
// a kvb_result.
typedef int32_t (*kvb_input_plugin_host_query_fn)(void *buffer);

// What the runtime tells every provider (120 bytes).
typedef struct kvb_input_plugin_host_info
{
	uint32_t size;    // 120
	uint32_t version; // 1
	kvb_input_plugin_host_query_fn query;
	uint8_t reserved[104]; // zero; providers leave it alone
} kvb_input_plugin_host_info;

// The table a provider hands back; owned by the provider, valid while it is
// loaded. Slots at 32 and 56 are not read by the host.
typedef struct kvb_input_plugin_iface
{
	uint32_t size; // bytes of the table; get_presence is used from 72
	uint32_t reserved0;
	const char *id;     // shown in logs; null: the registry id
	const char *name;   // null: the registry display name
	const char *vendor; // null: the registry vendor
	const void *reserved1;
	// 0 claims (context stored), -17 declines, others fail. May be null
	// (claims with a null context).
	int32_t (*probe)(void **out_context);
	// Creates up to max devices; 0 on success. Called once per system build.
	int32_t (*create_devices)(void *context, struct kvb_device **out_devices, uint32_t max, uint32_t *out_count);
	const void *reserved2;
	// 2 while the hardware is present; polled every 250 ms by the arbiter.
	int32_t (*get_presence)(void *context);
} kvb_input_plugin_iface;

// The provider's export, KVB_INPUT_PLUGIN_NEGOTIATE_NAME: 0 with a non-null
// table and plugin API 1 to accept, -17 to decline.
typedef int32_t (*kvb_input_plugin_negotiate_fn)(uint32_t runtime_api_version,
                                                 const kvb_input_plugin_host_info *host,
                                                 kvb_input_plugin_iface **out_iface,
                                                 uint32_t *out_plugin_api_version);

KVB_EXTERN_C_END

KVB_CHECK_SIZE(kvb_input_display_geometry, 24);
KVB_CHECK_SIZE(kvb_input_plugin_host_info, 120);
KVB_CHECK_OFFSET(kvb_input_plugin_host_info, query, 8);
KVB_CHECK_OFFSET(kvb_input_plugin_host_info, reserved, 16);
KVB_CHECK_OFFSET(kvb_input_plugin_iface, id, 8);
KVB_CHECK_OFFSET(kvb_input_plugin_iface, name, 16);
KVB_CHECK_OFFSET(kvb_input_plugin_iface, vendor, 24);
KVB_CHECK_OFFSET(kvb_input_plugin_iface, probe, 40);
KVB_CHECK_OFFSET(kvb_input_plugin_iface, create_devices, 48);
KVB_CHECK_OFFSET(kvb_input_plugin_iface, get_presence, 64);
KVB_CHECK_SIZE(kvb_input_plugin_iface, 72);
