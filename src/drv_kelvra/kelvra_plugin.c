/*
 * Implements the host-facing operations of the plug-in and the static table that exposes them.
 * Probing and monitor claiming both start from the EDID probe result. They require the maker's SDK
 * to be installed and its service to be running. A panel listed in the EDID table is taken
 * directly; otherwise the code asks the PQ runtime whether it confirms a display. Display info
 * combines the runtime geometry with the view scale and the cached EDID panel origin. g_sticky is
 * the only state kept between calls, and it only changes how the primary-monitor fallback is
 * logged.
 */
#include "kelvra_plugin.h"

#include "kelvra_dp.h"
#include "kelvra_edid.h"
#include "kelvra_hmd.h"
#include "kelvra_pq_d3d11.h"
#include "kelvra_pq_ready.h"

#include "u_logging.h"

#include <string.h>

bool
kelvra_pq_runtime_probe(void)
{
	// Passes a budget of 2.0 and a log label to the shared readiness query and returns its answer
	// unchanged.
	return kelvrapq_ready_query(2.0, "PQ runtime probe");
}

int32_t
kelvra_plugin_probe(void **out_context)
{
	// The context is cleared first, so every return path leaves it null, whether the probe accepts
	// or declines.
	if (out_context != NULL) {
		*out_context = NULL;
	}
	struct kelvra_edid_probe_result r;
	kelvra_edid_probe_display(&r);
	// Without both the SDK and the running service the probe declines, even for a panel listed in
	// the table.
	if (!r.sdk_installed || !r.service_running) {
		U_LOG_I("kelvra_plugin: probe declined — sdk=%d service=%d", r.sdk_installed, r.service_running);
		return KVB_PLUGIN_DECLINED;
	}
	if (r.panel_found) {
		return 0;
	}
	U_LOG_W("kelvra_plugin: EDID table miss with PQ present — deferring to PQ runtime probe (table is stale "
	        "relative to PQ's product-code registry)");
	// Only a table miss that passes the SDK and service gate reaches the runtime probe. A display
	// the EDID table does not list can therefore still bind.
	if (kelvra_pq_runtime_probe()) {
		U_LOG_W("kelvra_plugin: PQ runtime confirms an active PQ display — binding");
		return 0;
	}
	U_LOG_I("kelvra_plugin: probe declined — no PQ display (hw=%d sdk=%d service=%d)", r.panel_found,
	        r.sdk_installed, r.service_running);
	return KVB_PLUGIN_DECLINED;
}

int32_t
kelvra_plugin_create_device(void *context, struct kvb_device **out_device)
{
	// A null output is the only failure caught before creation; the context argument is not read.
	if (out_device == NULL) {
		return KVB_PLUGIN_FAILED;
	}
	*out_device = kelvra_hmd_create();
	return *out_device != NULL ? 0 : KVB_PLUGIN_FAILED;
}

void
kelvra_plugin_shutdown(void)
{
	kelvrapq_d3d11_shutdown();
	kelvrapq_ready_shutdown();
}

bool
kelvra_plugin_get_display_info(void *context, struct kvb_device *head, kvb_plugin_display_info *out)
{
	if (out == NULL) {
		return false;
	}
	// resolved tracks only the geometry. The fields set below are written either way, so a false
	// return still leaves view scale and eye-tracking fields filled.
	bool resolved = false;
	struct kelvrapq_geometry g;
	// Readiness gets 5.0 here, against 2.0 in the probe. Geometry is read only after a successful
	// query; otherwise the seven geometry fields keep whatever the caller put there.
	if (kelvrapq_ready_query(5.0, "get_display_info") && kelvrapq_ready_get_geometry(&g)) {
		out->display_width_m = g.width_m;
		out->display_height_m = g.height_m;
		out->nominal_viewer_x_m = g.nominal_x_m;
		out->nominal_viewer_y_m = g.nominal_y_m;
		out->nominal_viewer_z_m = g.nominal_z_m;
		out->panel_width_pixels = g.panel_width_px;
		out->panel_height_pixels = g.panel_height_px;
		resolved = true;
	}
	kelvra_view_scale_get(&out->view_scale_x, &out->view_scale_y);
	struct kelvra_edid_probe_result cached;
	// The panel origin comes from the cached EDID result, not the runtime geometry. Without a
	// cached result the origin fields are left untouched.
	if (kelvra_edid_probe_get_cached(&cached)) {
		out->panel_origin_x = cached.left;
		out->panel_origin_y = cached.top;
	}
	// Fixed values: one supported mode, with mode 0 as the default, independent of the device.
	out->supported_eye_tracking_modes = 1;
	out->default_eye_tracking_mode = 0;
	return resolved;
}

void
kelvra_plugin_set_pose_source(void *context, struct kvb_device *head, struct kvb_device *pose_source)
{
	kelvra_hmd_set_pose_source(head, pose_source);
}

// The fallback claim of the primary monitor: only decides whether a repeated
// fallback is logged as a warning (first time, or changed) or as information.
static struct
{
	// Set when a fallback claim is logged as a warning. Cleared whenever a call ends with table
	// claims or with no claim.
	bool claimed;
	// Identity of the last fallback monitor. All three fields must match for the next fallback to
	// be logged as information.
	uint64_t monitor_id;
	uint16_t manufacturer_id;
	uint16_t product_code;
} g_sticky;

static void
write_claim(kvb_plugin_monitor_claim *claim, uint64_t monitor_id, uint32_t confidence)
{
	// Zeroed first, so any claim field not set here reads as zero.
	memset(claim, 0, sizeof(*claim));
	claim->monitor_id = monitor_id;
	claim->confidence = confidence;
	claim->api_mask = KELVRA_PLUGIN_CLAIM_PRIORITY;
}

uint32_t
kelvra_plugin_probe_displays(void *context,
                             const kvb_plugin_display_desc *displays,
                             uint32_t count,
                             kvb_plugin_monitor_claim *claims,
                             uint32_t capacity)
{
	struct kelvra_edid_probe_result r;
	kelvra_edid_probe_display(&r);
	const bool present = r.sdk_installed && r.service_running;
	// present repeats the gate used by kelvra_plugin_probe. It sets the confidence of table
	// matches: VERIFIED with SDK and service, EDID without.
	const uint32_t confidence = present ? KVB_PLUGIN_CONFIDENCE_VERIFIED : KVB_PLUGIN_CONFIDENCE_EDID;
	// Null arrays are treated as an empty list with no room. Neither loop dereferences them, and
	// the call returns 0 at the fallback gate.
	if (displays == NULL || claims == NULL) {
		count = 0;
		capacity = 0;
	}

	uint32_t written = 0;
	// The loop stops once capacity is full, and displays after that point are not examined.
	// Example: three known displays with capacity 2 give two claims, and the third is skipped.
	for (uint32_t i = 0; i < count && written < capacity; i++) {
		const kvb_plugin_display_desc *d = &displays[i];
		if (!kelvra_edid_is_known_panel(d->edid_manufacturer_id, d->edid_product_code)) {
			continue;
		}
		write_claim(&claims[written++], d->monitor_id, confidence);
		U_LOG_I("kelvra_plugin: claim monitor 0x%016llx (mfr=0x%04X prod=0x%04X) confidence=%s",
		        (unsigned long long)d->monitor_id, d->edid_manufacturer_id, d->edid_product_code,
		        present ? "VERIFIED" : "EDID");
	}
	// Any table match ends the call and resets g_sticky, so a later fallback is logged as a
	// warning again.
	if (written > 0) {
		memset(&g_sticky, 0, sizeof(g_sticky));
		return written;
	}
	// The runtime probe is evaluated last. Short-circuiting keeps it from running unless SDK and
	// service are present and there is a display and a free slot.
	if (!present || count == 0 || capacity == 0 || !kelvra_pq_runtime_probe()) {
		memset(&g_sticky, 0, sizeof(g_sticky));
		return 0;
	}

	// Defaults to the first display when none has bit 0 of is_primary set; only the first flagged
	// display is used.
	const kvb_plugin_display_desc *primary = &displays[0];
	for (uint32_t i = 0; i < count; i++) {
		if ((displays[i].is_primary & 1u) != 0) {
			primary = &displays[i];
			break;
		}
	}
	// The fallback writes exactly one claim, into slot 0, at VERIFIED confidence.
	write_claim(&claims[0], primary->monitor_id, KVB_PLUGIN_CONFIDENCE_VERIFIED);
	// Same monitor id, manufacturer and product as the last fallback: the claim is repeated but
	// logged as information only.
	if (g_sticky.claimed && g_sticky.monitor_id == primary->monitor_id &&
	    g_sticky.manufacturer_id == primary->edid_manufacturer_id &&
	    g_sticky.product_code == primary->edid_product_code) {
		U_LOG_I("kelvra_plugin: PQ runtime still confirms monitor 0x%016llx — claim unchanged",
		        (unsigned long long)primary->monitor_id);
		return 1;
	}
	U_LOG_W("kelvra_plugin: EDID table miss with PQ present — claiming primary monitor 0x%016llx (mfr=0x%04X "
	        "prod=0x%04X) VERIFIED via PQ runtime probe (table stale relative to PQ's product-code registry)",
	        (unsigned long long)primary->monitor_id, primary->edid_manufacturer_id, primary->edid_product_code);
	g_sticky.claimed = true;
	g_sticky.monitor_id = primary->monitor_id;
	g_sticky.manufacturer_id = primary->edid_manufacturer_id;
	g_sticky.product_code = primary->edid_product_code;
	return 1;
}

// The table is static and returned by address, so it lives as long as the module does.
// reserved_factory is left null.
static const kvb_plugin_iface kelvra_plugin_table = {
    .struct_size = sizeof(kvb_plugin_iface),
    .id = "kelvra-pq",
    .name = "Halvorn Kelvra PQ",
    .vendor = "Kelvra Inc.",
    .version = "v2.7.6",
    .probe = kelvra_plugin_probe,
    .create_device = kelvra_plugin_create_device,
    .create_dp_vk = kelvra_dp_factory_vk,
    .create_dp_d3d11 = kelvra_dp_factory_d3d11,
    .create_dp_d3d12 = kelvra_dp_factory_d3d12,
    .create_dp_gl = kelvra_dp_factory_gl,
    .reserved_factory = NULL,
    .shutdown = kelvra_plugin_shutdown,
    .get_display_info = kelvra_plugin_get_display_info,
    .set_pose_source_device = kelvra_plugin_set_pose_source,
    .probe_displays = kelvra_plugin_probe_displays,
    .vk_bundle_abi_size = KVB_PLUGIN_VK_BUNDLE_ABI_SIZE,
    .vk_bundle_fn_table_offset = KVB_PLUGIN_VK_BUNDLE_FN_TABLE_OFFSET,
};
// Compilation fails if kvb_plugin_iface no longer has the 136-byte layout this table was written
// against.
_Static_assert(sizeof(kvb_plugin_iface) == 136, "the version-5 table is 136 bytes");

const kvb_plugin_iface *
kelvra_plugin_iface(void)
{
	return &kelvra_plugin_table;
}
