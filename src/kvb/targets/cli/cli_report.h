// The report of info and selftest: a headless bring-up of the system as an
// application gets it in-process (prober, builders, the active display
// plug-in, its display record), the checks around it, and the probes that
// answer one installation question each.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "cli_levers.h"
#include "kvb_compiler.h"
#include "kvb_device.h"
#include "kvb_display_processor.h"
#include "kvb_instance.h"
#include "kvb_plugin.h"
#include "kvb_space.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

#define CLI_RUNTIME_DESCRIPTION "Halvorn Runtime (based on Pellux/KVB)"
#define CLI_RUNTIME_GIT_TAG "v2.21.11"
#define CLI_CHECK_ROWS 14
#define CLI_MAX_ADAPTERS 8

struct cli_adapter_row
{
	char name[128];
	uint64_t luid; // high << 32 | low
	uint64_t dedicated_vram;
};

struct cli_adapter_ref
{
	bool resolved;
	uint64_t luid;
	char name[128];
};

struct cli_report
{
	char description[256];
	char git_tag[128];
	uint32_t plugin_abi;

	// HKLM ActiveRuntime against this install.
	bool runtime_probed, runtime_set, runtime_ok;
	char runtime_value[1024];
	char runtime_detail[512];

	bool instance_ok, system_ok, head_ok, plugin_ok, display_ok, dims_ok;
	int32_t result_code;

	char head_name[256];
	kvb_rendering_mode modes[8];
	uint32_t mode_count;

	char plugin_id[64], plugin_name[128], plugin_vendor[64], plugin_version[64];
	bool vendor_dp_ok;
	char vendor_dp_detail[256];

	kvb_plugin_display_info display;
	int32_t rect_left, rect_top, rect_width, rect_height;
	bool rect_primary;
	char rect_device[128];
	uint32_t rect_rule, rect_candidates, rect_monitors;
	bool rect_resolved, rect_confirmed;

	bool native_probed;
	uint32_t native_width, native_height, native_hz;
	char native_device[40];
	int native_state; // 0 nothing to compare, 1 match, 2 mismatch
	char native_note[224];

	char dpi_name[32];
	bool dpi_per_monitor;

	// Display-processor selection.
	bool sel_probed, sel_mismatch;
	char sel_inproc_id[64], sel_service_id[64], sel_confidence[24];
	uint32_t sel_monitors, sel_claims;

	// GPU topology, service split and ingest.
	bool gpu_probed;
	struct cli_adapter_row adapters[CLI_MAX_ADAPTERS];
	uint32_t adapter_count;
	struct cli_adapter_ref render, scanout;
	bool gpu_applies;
	char gpu_verdict[192];
	char gpu_note[128];
	bool wos_set;
	char wos_value[64];
	char wos_source[16];
	char ingress[32];
	bool ingress_default;
	char split_line[160];
	struct cli_adapter_ref ingest;
	char ingest_provenance[64];
	char ingest_line[224];

	// Queue-lock layer.
	bool vk_probed, vk_registered, vk_enabled, vk_manifest_ok, vk_library_ok;
	char vk_manifest[512];
	char vk_library[512];
	char vk_note[256];

	// Zone capabilities.
	bool zone_probed, zone_malformed;
	kvb_dp_zone_caps zone_caps;
	char zone_note[128];

	// Input providers.
	int input_registered;
	bool input_force_qwerty, input_active, input_hw_present, input_evaluated;
	char input_active_id[64];
	bool input_left_ok, input_right_ok;
	char input_left[256], input_right[256];
	bool input_ht_expected_left, input_ht_ok_left, input_ht_expected_right, input_ht_ok_right;
	char input_note[160];

	// Rig role.
	bool rig_evaluated, rig_held, rig_moved, rig_recenter_expected, rig_recenter_ok;
	uint32_t rig_recenters, rig_repeat_max;
	float rig_travel_m;
	char rig_device[256];
	char rig_note[224];

	struct cli_perf_state perf;
};

struct cli_check
{
	const char *name;
	bool ok;
	char detail[256];
};

// What the bring-up created; torn down by cli_report_teardown.
struct cli_report_holder
{
	kvb_instance *instance;
	kvb_system *system;
	kvb_system_devices *devices;
	kvb_space_overseer *space_overseer;
};

// Fills the report; the created objects stay in holder. Returns the failing
// result when the bring-up stopped on one.
kvb_result
cli_gather_report(struct cli_report *report, struct cli_report_holder *holder);

// Destroys the space overseer, the devices, the system and the instance.
void
cli_report_teardown(struct cli_report_holder *holder);

// The 14 self-test rows in their order; their number.
int
cli_build_check_rows(const struct cli_report *report, struct cli_check rows[CLI_CHECK_ROWS]);

// The instance of the tool: the prober with the builders "legacy",
// "qwerty" and "sim_display"; it never makes a compositor.
kvb_result
cli_instance_create(kvb_instance **out_instance);

/*
 * Rules of the report that take no system, for the tests.
 */

// The active-runtime check of value against the install folder (null: no
// InstallPath): sets ok and the detail.
void
cli_check_active_runtime(const char *value, bool readable, const char *install_path, bool *out_ok, char *detail,
                         size_t detail_size);

// Compares the reported pixel size with the monitor's current mode; the
// state (0, 1, 2) and its sentence.
int
cli_compare_native_mode(uint32_t reported_w,
                        uint32_t reported_h,
                        bool probed,
                        uint32_t mode_w,
                        uint32_t mode_h,
                        uint32_t hz,
                        const char *device,
                        const char *awareness,
                        char *note,
                        size_t note_size);

// Whether zone capabilities make sense; the note for them.
bool
cli_zone_caps_valid(const kvb_dp_zone_caps *caps);

// The first rule's result code once every bring-up step passed.
int32_t
cli_final_result_code(const struct cli_report *report);

/*
 * Probes (each writes its fields of the report).
 */

void
cli_probe_dp_selection(struct cli_report *report, const kvb_plugin_iface *active);
void
cli_probe_gpu_topology(struct cli_report *report, const kvb_plugin_display_info *display);
void
cli_probe_vk_layer(struct cli_report *report);
void
cli_probe_zone_caps(struct cli_report *report, const kvb_plugin_iface *active);
void
cli_probe_input_roles(struct cli_report *report, kvb_system_devices *devices);
void
cli_probe_rig_role(struct cli_report *report, kvb_system_devices *devices, kvb_device *head);

// The dynamic roles, every index -1 and generation 0 when they cannot be
// read.
kvb_system_roles
cli_current_roles(kvb_system_devices *devices);

// The device at a role index, or null for -1 and indices out of range.
kvb_device *
cli_device_at(kvb_system_devices *devices, int32_t index);

// "VERIFIED" (100), "EDID" (50), "FALLBACK" (10), else "?".
const char *
cli_confidence_label(uint32_t confidence);

// The LUID text "%08lx:%08lx", high part first.
void
cli_format_luid(uint64_t luid, char out[20]);

// "unknown", "global", "column-band", "row-band", "cell-grid" or "?".
const char *
cli_granularity_label(uint32_t granularity);

// Eye-tracking labels of the display record.
const char *
cli_eye_tracking_supported_label(uint32_t modes);
const char *
cli_eye_tracking_default_label(uint32_t mode);

KVB_EXTERN_C_END
