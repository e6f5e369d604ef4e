// The runtime's diagnostic agent tools, the frame snapshot they read, the
// capture hooks between capture_frame and the compositors' capture mailbox,
// and the runs of the command-line tool. What the state tracker calls of
// them is declared in oxr_mcp_hooks.h.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "oxr_mcp_hooks.h"

KVB_EXTERN_C_BEGIN

#define OXR_MCP_SNAPSHOT_VIEWS 8
// How long a run of the command-line tool may take before it is stopped.
#define OXR_MCP_CLI_TIMEOUT_MS 15000

struct oxr_mcp_snapshot_view
{
	kvb_pose pose;
	kvb_fov fov;
	// Declared views only.
	int32_t sub_width, sub_height, sub_x, sub_y;
	uint32_t array_index, image_index;
};

struct oxr_mcp_frame_snapshot
{
	uint64_t seq;
	int64_t predicted_display_time_ns;
	uint64_t frame_id;
	uint32_t recommended_count;
	uint32_t declared_count;
	struct oxr_mcp_snapshot_view recommended[OXR_MCP_SNAPSHOT_VIEWS];
	struct oxr_mcp_snapshot_view declared[OXR_MCP_SNAPSHOT_VIEWS];
	bool recommended_valid;
	bool declared_valid;
	float display_width_m, display_height_m;
	uint32_t atlas_width, atlas_height;
	uint32_t panel_width, panel_height;
	float nominal_viewer_x_m, nominal_viewer_y_m, nominal_viewer_z_m;
};

// Copies the newest published snapshot; false when none was published.
bool
oxr_mcp_snapshot_read(struct oxr_mcp_frame_snapshot *out);

// Posts a capture into the active mailbox without waiting; false without a
// path or an active mailbox.
bool
oxr_mcp_capture_post(const char *path, bool projection_only);

enum oxr_mcp_cli_status
{
	OXR_MCP_CLI_OK = 0,
	OXR_MCP_CLI_NOT_STARTED = 1,
	// Stopped after OXR_MCP_CLI_TIMEOUT_MS; what it printed is in the buffer.
	OXR_MCP_CLI_TIMED_OUT = 2,
};

// Runs "halvorn-cli.exe <arguments>" from the folder of the module that holds
// the runtime (this code) and collects its standard output into out (always
// terminated).
enum oxr_mcp_cli_status
oxr_mcp_run_cli(const char *arguments, char *out, size_t out_size);

KVB_EXTERN_C_END
