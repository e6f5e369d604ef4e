// The display-processor plug-in ABI: what a plug-in DLL registered under HKLM
// Software\Halvorn\DisplayProcessors exports and hands back, and the records
// the host and the plug-in exchange. Plain C structures, little-endian, x64
// alignment; every size and offset is checked at the end of this file.
//
// Call order on one plug-in: kvbPluginNegotiate, probe, then (for the active
// plug-in) create_device, get_display_info, set_pose_source_device, then
// probe_displays on display resolution, and the DP factories from the native
// compositors. The context that probe returns is the first argument of
// get_display_info, set_pose_source_device and probe_displays.
//
// The table is size-versioned: callers use a member only when struct_size
// covers it (kvb_table_covers) and, for an operation, when it is set. The
// kvb_plugin_* wrappers below apply that rule; nothing else reads the table
// by offset.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_display_processor.h"
#include "kvb_layout.h"

KVB_EXTERN_C_BEGIN

struct kvb_device;

// The one interface version of this runtime and of its plug-ins.
#define KVB_PLUGIN_INTERFACE_VERSION 5u

// Plug-in entry points answer 0 for success, this for "declined" (no
// matching device, or a version refused) and KVB_PLUGIN_FAILED for a failed
// creation; the host treats any other non-zero probe result as a failure.
#define KVB_PLUGIN_DECLINED (-17)
#define KVB_PLUGIN_FAILED (-22)

// The layout of vk_bundle that this runtime was built with; a plug-in reports
// the pair it was compiled against and a Vulkan factory built against another
// layout is refused.
#define KVB_PLUGIN_VK_BUNDLE_ABI_SIZE 2112u
#define KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET 720u

// The export every plug-in has.
#define KVB_PLUGIN_NEGOTIATE_NAME "kvbPluginNegotiate"

// Graphics-API bits of a monitor claim.
enum kvb_plugin_api_bits
{
	KVB_PLUGIN_API_VULKAN = 1u << 0,
	KVB_PLUGIN_API_D3D11 = 1u << 1,
	KVB_PLUGIN_API_D3D12 = 1u << 2,
	KVB_PLUGIN_API_OPENGL = 1u << 3,
	KVB_PLUGIN_API_ALL = 15u,
};

// Confidence values of the plug-ins of this system (higher wins).
#define KVB_PLUGIN_CONFIDENCE_VERIFIED 100u
#define KVB_PLUGIN_CONFIDENCE_EDID 50u
#define KVB_PLUGIN_CONFIDENCE_SIMULATED 10u

// Built by the host on its stack for the negotiation (120 bytes): size 120,
// version 5, the rest zero.
typedef struct kvb_plugin_host_info
{
	uint32_t struct_size;
	uint32_t interface_version;
	uint8_t reserved[112];
} kvb_plugin_host_info;

// What a plug-in knows of its panel (64 bytes). The host zeroes it and sets
// size before the call.
typedef struct kvb_plugin_display_info
{
	uint32_t size; // 64
	uint32_t reserved;
	float display_width_m;
	float display_height_m;
	float nominal_viewer_x_m;
	float nominal_viewer_y_m;
	float nominal_viewer_z_m;
	uint32_t panel_width_pixels;
	uint32_t panel_height_pixels;
	float view_scale_x; // 0: not given
	float view_scale_y;
	int32_t panel_origin_x; // virtual-desktop pixels
	int32_t panel_origin_y;
	uint32_t supported_eye_tracking_modes; // bit n: mode n; 0 = no eye tracking
	uint32_t default_eye_tracking_mode;
	uint32_t refresh_rate_mhz; // 0: unknown (the host paces at 60 Hz)
} kvb_plugin_display_info;

// One monitor as the host describes it to probe_displays (48 bytes).
typedef struct kvb_plugin_display_desc
{
	uint32_t size; // 48
	uint32_t reserved0;
	uint64_t monitor_id;
	uint16_t edid_manufacturer_id;
	uint16_t edid_product_code;
	uint32_t width_pixels;
	uint32_t height_pixels;
	uint32_t refresh_rate_mhz; // the monitor's rate in Hz x 1000
	int32_t desktop_left;
	int32_t desktop_top;
	uint32_t is_primary; // 1 for the primary monitor
	uint32_t reserved1;
} kvb_plugin_display_desc;

// A plug-in's claim on one monitor (80 bytes).
typedef struct kvb_plugin_monitor_claim
{
	uint64_t monitor_id; // copied from a descriptor
	uint32_t confidence; // higher wins
	uint32_t api_mask;   // enum kvb_plugin_api_bits: the factories offered for the monitor
	char label[64];      // NUL-terminated; may be empty
} kvb_plugin_monitor_claim;

typedef struct kvb_plugin_iface kvb_plugin_iface;

// The plug-in's static table (136 bytes in version 5); it lives as long as the
// DLL stays loaded.
struct kvb_plugin_iface
{
	uint32_t struct_size; // members beyond it are absent
	uint32_t reserved;
	const char *id; // each of these four may be null
	const char *name;
	const char *vendor;
	const char *version;
	// 0: a device was found and *out_context (may be null) is the plug-in
	// context of every later call; KVB_PLUGIN_DECLINED: no matching device;
	// anything else: failure. May be null (counts as found).
	int32_t (*probe)(void **out_context);
	// Creates the plug-in's head device; the host passes null first. 0 or
	// KVB_PLUGIN_FAILED.
	int32_t (*create_device)(void *reserved, struct kvb_device **out_head);
	// DP factories per graphics API; each may be null.
	kvb_dp_factory_vk create_dp_vk;
	kvb_dp_factory_d3d11 create_dp_d3d11;
	kvb_dp_factory_d3d12 create_dp_d3d12;
	kvb_dp_factory_gl create_dp_gl;
	void *reserved_factory; // a fifth graphics API; null
	// The plug-in's clean-up entry; the runtime library does not call it.
	void (*shutdown)(void);
	// Fills out and returns true, or false while the panel is not known yet.
	bool (*get_display_info)(void *context, struct kvb_device *head, kvb_plugin_display_info *out);
	// Tells the plug-in's head device which device drives its pose.
	void (*set_pose_source_device)(void *context, struct kvb_device *head, struct kvb_device *pose_source);
	// Writes at most capacity claims for the given monitors; their number.
	uint32_t (*probe_displays)(void *context, const kvb_plugin_display_desc *displays, uint32_t count,
	                           kvb_plugin_monitor_claim *claims, uint32_t capacity);
	// sizeof(vk_bundle) the plug-in was compiled against; 0 when unknown.
	uint32_t vk_bundle_abi_size;
	// Offset of the Vulkan function table inside that vk_bundle.
	uint32_t vk_bundle_fn_table_offset;
};

// kvbPluginNegotiate: the plug-in always writes its own interface version to
// out_plugin_version; for runtime version 5 it writes its table and returns 0,
// otherwise null and KVB_PLUGIN_DECLINED.
typedef int32_t (*kvb_plugin_negotiate_fn)(uint32_t runtime_version,
                                           const kvb_plugin_host_info *host,
                                           const kvb_plugin_iface **out_iface,
                                           uint32_t *out_plugin_version);

// Whether the table reaches operation op and sets it.
#define KVB_PLUGIN_HAS(iface, op) KVB_TABLE_HAS(kvb_plugin_iface, (iface), op)

// A member of the table when struct_size covers it, else null.
#define KVB_PLUGIN_MEMBER(iface, member)                                                                               \
	(kvb_table_covers((iface)->struct_size, offsetof(kvb_plugin_iface, member)) ? (iface)->member : NULL)

// The plug-in's probe; a table without one counts as found (0, null context).
static inline int32_t
kvb_plugin_probe(const kvb_plugin_iface *iface, void **out_context)
{
	*out_context = NULL;
	if (!KVB_PLUGIN_HAS(iface, probe)) {
		return 0;
	}
	return iface->probe(out_context);
}

// KVB_PLUGIN_FAILED when the table has no constructor.
static inline int32_t
kvb_plugin_create_device(const kvb_plugin_iface *iface, struct kvb_device **out_head)
{
	if (!KVB_PLUGIN_HAS(iface, create_device)) {
		return KVB_PLUGIN_FAILED;
	}
	return iface->create_device(NULL, out_head);
}

// The factories of the table; null when absent.
static inline kvb_dp_factory_vk
kvb_plugin_dp_factory_vk(const kvb_plugin_iface *iface)
{
	return KVB_PLUGIN_HAS(iface, create_dp_vk) ? iface->create_dp_vk : NULL;
}

static inline kvb_dp_factory_d3d11
kvb_plugin_dp_factory_d3d11(const kvb_plugin_iface *iface)
{
	return KVB_PLUGIN_HAS(iface, create_dp_d3d11) ? iface->create_dp_d3d11 : NULL;
}

static inline kvb_dp_factory_d3d12
kvb_plugin_dp_factory_d3d12(const kvb_plugin_iface *iface)
{
	return KVB_PLUGIN_HAS(iface, create_dp_d3d12) ? iface->create_dp_d3d12 : NULL;
}

static inline kvb_dp_factory_gl
kvb_plugin_dp_factory_gl(const kvb_plugin_iface *iface)
{
	return KVB_PLUGIN_HAS(iface, create_dp_gl) ? iface->create_dp_gl : NULL;
}

// False when the table lacks the operation (or is too short for it).
static inline bool
kvb_plugin_get_display_info(const kvb_plugin_iface *iface,
                            void *context,
                            struct kvb_device *head,
                            kvb_plugin_display_info *out)
{
	return KVB_PLUGIN_HAS(iface, get_display_info) && iface->get_display_info(context, head, out);
}

// False (nothing called) when the table lacks the operation.
static inline bool
kvb_plugin_set_pose_source_device(const kvb_plugin_iface *iface,
                                  void *context,
                                  struct kvb_device *head,
                                  struct kvb_device *pose_source)
{
	if (!KVB_PLUGIN_HAS(iface, set_pose_source_device)) {
		return false;
	}
	iface->set_pose_source_device(context, head, pose_source);
	return true;
}

static inline bool
kvb_plugin_has_probe_displays(const kvb_plugin_iface *iface)
{
	return KVB_PLUGIN_HAS(iface, probe_displays);
}

// The number of claims written (at most capacity); 0 without the operation.
static inline uint32_t
kvb_plugin_probe_displays(const kvb_plugin_iface *iface,
                          void *context,
                          const kvb_plugin_display_desc *displays,
                          uint32_t count,
                          kvb_plugin_monitor_claim *claims,
                          uint32_t capacity)
{
	if (!kvb_plugin_has_probe_displays(iface)) {
		return 0;
	}
	uint32_t n = iface->probe_displays(context, displays, count, claims, capacity);
	return n < capacity ? n : capacity;
}

// The vk_bundle layout the plug-in reports, or (0, 0) when its table predates
// the two words.
static inline void
kvb_plugin_vk_bundle_layout(const kvb_plugin_iface *iface, uint32_t *out_size, uint32_t *out_fn_table_offset)
{
	bool present = iface != NULL && kvb_table_covers(iface->struct_size, offsetof(kvb_plugin_iface, vk_bundle_abi_size));
	*out_size = present ? iface->vk_bundle_abi_size : 0;
	*out_fn_table_offset = present ? iface->vk_bundle_fn_table_offset : 0;
}

/*
 *
 * The host's record of the plug-ins that claimed the monitors: which plug-in
 * and which factories serve each monitor. Filled by the plug-in loader and
 * carried in the system compositor's information.
 *
 */

// A display-processor factory of one graphics API, untyped; the compositor of
// that API calls it through its own type (kvb_dp_factory_vk and the others).
typedef void *kvb_dp_factory;

#define KVB_MAX_RESOLVED_DISPLAYS 16

// One monitor and the plug-in that claimed it (216 bytes).
typedef struct kvb_resolved_display
{
	uint64_t monitor_id;
	uint32_t confidence; // of the winning claim
	int32_t desktop_left;
	int32_t desktop_top;
	uint32_t width_pixels;
	uint32_t height_pixels;
	char plugin_identifier[64]; // "" when none
	char label[64];
	uint8_t reserved[4];
	kvb_dp_factory factory_vk;
	kvb_dp_factory factory_d3d11;
	kvb_dp_factory factory_d3d12;
	kvb_dp_factory factory_gl;
	kvb_dp_factory factory_other; // never set
	const kvb_plugin_iface *plugin_iface;
	void *plugin_context;
} kvb_resolved_display;

// 3464 bytes.
typedef struct kvb_resolved_display_list
{
	uint32_t count;
	uint32_t reserved;
	kvb_resolved_display displays[KVB_MAX_RESOLVED_DISPLAYS];
} kvb_resolved_display_list;

KVB_EXTERN_C_END

/*
 *
 * Layout checks.
 *
 */

KVB_CHECK_SIZE(kvb_plugin_host_info, 120);
KVB_CHECK_OFFSET(kvb_plugin_host_info, interface_version, 4);
KVB_CHECK_OFFSET(kvb_plugin_host_info, reserved, 8);

KVB_CHECK_SIZE(kvb_plugin_display_info, 64);
KVB_CHECK_OFFSET(kvb_plugin_display_info, display_width_m, 8);
KVB_CHECK_OFFSET(kvb_plugin_display_info, display_height_m, 12);
KVB_CHECK_OFFSET(kvb_plugin_display_info, nominal_viewer_x_m, 16);
KVB_CHECK_OFFSET(kvb_plugin_display_info, panel_width_pixels, 28);
KVB_CHECK_OFFSET(kvb_plugin_display_info, panel_height_pixels, 32);
KVB_CHECK_OFFSET(kvb_plugin_display_info, view_scale_x, 36);
KVB_CHECK_OFFSET(kvb_plugin_display_info, view_scale_y, 40);
KVB_CHECK_OFFSET(kvb_plugin_display_info, panel_origin_x, 44);
KVB_CHECK_OFFSET(kvb_plugin_display_info, panel_origin_y, 48);
KVB_CHECK_OFFSET(kvb_plugin_display_info, supported_eye_tracking_modes, 52);
KVB_CHECK_OFFSET(kvb_plugin_display_info, default_eye_tracking_mode, 56);
KVB_CHECK_OFFSET(kvb_plugin_display_info, refresh_rate_mhz, 60);

KVB_CHECK_SIZE(kvb_plugin_display_desc, 48);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, monitor_id, 8);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, edid_manufacturer_id, 16);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, edid_product_code, 18);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, width_pixels, 20);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, height_pixels, 24);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, refresh_rate_mhz, 28);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, desktop_left, 32);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, desktop_top, 36);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, is_primary, 40);
KVB_CHECK_OFFSET(kvb_plugin_display_desc, reserved1, 44);

KVB_CHECK_SIZE(kvb_plugin_monitor_claim, 80);
KVB_CHECK_OFFSET(kvb_plugin_monitor_claim, confidence, 8);
KVB_CHECK_OFFSET(kvb_plugin_monitor_claim, api_mask, 12);
KVB_CHECK_OFFSET(kvb_plugin_monitor_claim, label, 16);

KVB_CHECK_SIZE(kvb_plugin_iface, 136);
KVB_CHECK_OFFSET(kvb_plugin_iface, id, 8);
KVB_CHECK_OFFSET(kvb_plugin_iface, name, 16);
KVB_CHECK_OFFSET(kvb_plugin_iface, vendor, 24);
KVB_CHECK_OFFSET(kvb_plugin_iface, version, 32);
KVB_CHECK_OFFSET(kvb_plugin_iface, probe, 40);
KVB_CHECK_OFFSET(kvb_plugin_iface, create_device, 48);
KVB_CHECK_OFFSET(kvb_plugin_iface, create_dp_vk, 56);
KVB_CHECK_OFFSET(kvb_plugin_iface, create_dp_d3d11, 64);
KVB_CHECK_OFFSET(kvb_plugin_iface, create_dp_d3d12, 72);
KVB_CHECK_OFFSET(kvb_plugin_iface, create_dp_gl, 80);
KVB_CHECK_OFFSET(kvb_plugin_iface, reserved_factory, 88);
KVB_CHECK_OFFSET(kvb_plugin_iface, shutdown, 96);
KVB_CHECK_OFFSET(kvb_plugin_iface, get_display_info, 104);
KVB_CHECK_OFFSET(kvb_plugin_iface, set_pose_source_device, 112);
KVB_CHECK_OFFSET(kvb_plugin_iface, probe_displays, 120);
KVB_CHECK_OFFSET(kvb_plugin_iface, vk_bundle_abi_size, 128);
KVB_CHECK_OFFSET(kvb_plugin_iface, vk_bundle_fn_table_offset, 132);

KVB_CHECK_SIZE(kvb_resolved_display, 216);
KVB_CHECK_OFFSET(kvb_resolved_display, confidence, 8);
KVB_CHECK_OFFSET(kvb_resolved_display, desktop_left, 12);
KVB_CHECK_OFFSET(kvb_resolved_display, desktop_top, 16);
KVB_CHECK_OFFSET(kvb_resolved_display, width_pixels, 20);
KVB_CHECK_OFFSET(kvb_resolved_display, height_pixels, 24);
KVB_CHECK_OFFSET(kvb_resolved_display, plugin_identifier, 28);
KVB_CHECK_OFFSET(kvb_resolved_display, label, 92);
KVB_CHECK_OFFSET(kvb_resolved_display, factory_vk, 160);
KVB_CHECK_OFFSET(kvb_resolved_display, factory_d3d11, 168);
KVB_CHECK_OFFSET(kvb_resolved_display, factory_d3d12, 176);
KVB_CHECK_OFFSET(kvb_resolved_display, factory_gl, 184);
KVB_CHECK_OFFSET(kvb_resolved_display, factory_other, 192);
KVB_CHECK_OFFSET(kvb_resolved_display, plugin_iface, 200);
KVB_CHECK_OFFSET(kvb_resolved_display, plugin_context, 208);
KVB_CHECK_SIZE(kvb_resolved_display_list, 3464);
KVB_CHECK_OFFSET(kvb_resolved_display_list, displays, 8);
