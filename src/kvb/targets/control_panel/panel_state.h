// The settings panel's picture of the installation: what the last runs of
// halvorn-cli returned, each text cut to its buffer. Zeroed at start; each
// query clears its own part before it fills it, so a failed query leaves
// that part empty rather than stale.
#pragma once

#include <stdbool.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

#define PANEL_MAX_ADAPTERS 8
#define PANEL_MAX_LEVERS 16
#define PANEL_MAX_PLUGINS 8
#define PANEL_MAX_DISPLAYS 8
#define PANEL_MAX_CLAIMS 8
// The tool sends 14 self-test rows; the panel keeps every one of them (a
// failing row must never hide behind a cut list), with room to spare.
#define PANEL_MAX_SELFTEST_ROWS 32

// What "info --json" says about the runtime, its plug-in and its display.
struct panel_info
{
	bool parsed;
	char error[256];
	char description[256];
	char version_tag[128];
	int plugin_abi_version;

	bool active_runtime_present; // the document carried the ActiveRuntime object
	bool active_runtime_set;
	char active_runtime_value[1024];

	bool plugin_present;
	char plugin_id[64];
	char plugin_display_name[128];
	char plugin_vendor[64];
	char plugin_version[64];

	char device[256];

	bool display_present;
	double physical_width_m, physical_height_m;
	int pixel_width, pixel_height;
	double viewer_x_m, viewer_y_m, viewer_z_m;
	int eye_tracking_supported_modes;
	int eye_tracking_default_mode;
	char eye_tracking_supported_label[64];
	char eye_tracking_default_label[32];
};

struct panel_adapter
{
	char name[128];
	char luid[32];
	int dedicated_mb;
};

struct panel_adapter_ref
{
	bool resolved;
	char name[128];
	char luid[32];
};

// The GPU topology, from the info document's "gpu" object.
struct panel_gpu
{
	bool probed;
	char note[128];
	char verdict[192];
	bool split_applies;
	int adapter_count;
	struct panel_adapter adapters[PANEL_MAX_ADAPTERS];
	struct panel_adapter_ref scanout, render, service_ingest;
	char service_ingest_provenance[64];
	bool weave_on_scanout_set;
	char weave_on_scanout[64];
	char weave_on_scanout_source[16];
	char ingress[32];
	char service_split[160];
};

struct panel_lever
{
	char name[64];
	char value[128];
	bool set; // value is not empty
	char source[16];
};

// The performance levers, from the info document's "performance" object.
struct panel_perf
{
	char user_file[512];
	char user_written[32];
	int lever_count;
	struct panel_lever levers[PANEL_MAX_LEVERS];
};

struct panel_plugin
{
	char id[64];
	char display_name[128];
	int probe_order;
	bool active;
	bool preferred;
};

// "dp list --json".
struct panel_dp_list
{
	bool override_set;
	char override_id[64];
	int plugin_count;
	struct panel_plugin plugins[PANEL_MAX_PLUGINS];
};

struct panel_display
{
	char manufacturer[8];
	char product[8];
	int pixel_width, pixel_height, refresh_hz, left, top;
	bool primary;
};

// "displays --json".
struct panel_displays
{
	int count;
	struct panel_display rows[PANEL_MAX_DISPLAYS];
};

struct panel_claim
{
	char monitor_id[24];
	char plugin_id[64];
	char confidence[16];
	char supported_apis[64];
	char serial[32];
	int pixel_width, pixel_height, left, top;
};

// "displays --claims --json".
struct panel_claims
{
	int monitor_count;
	int count;
	struct panel_claim rows[PANEL_MAX_CLAIMS];
};

struct panel_selftest_row
{
	char name[40];
	bool ok;
	char detail[256];
};

// "selftest --json".
struct panel_selftest
{
	bool has_result;
	char verdict[16];
	int result_code;
	int row_count;
	struct panel_selftest_row rows[PANEL_MAX_SELFTEST_ROWS];
};

struct panel_state
{
	struct panel_info info;
	struct panel_gpu gpu;
	struct panel_perf perf;
	struct panel_dp_list dp;
	struct panel_displays displays;
	struct panel_claims claims;
	struct panel_selftest selftest;
	char status[512]; // the outcome of the last action
};

KVB_EXTERN_C_END
