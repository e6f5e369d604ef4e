// The records of the service protocol that belong to it alone (how a client
// describes itself and how the service reports clients), and the runtime
// model's records that the generated command records carry.
#pragma once

#include "ipc_message_channel.h"

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_defines.h"
#include "kvb_display_processor.h"
#include "kvb_layout.h"
#include "kvb_session.h"
#include "kvb_swapchain.h"
#include "kvb_system.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// The service's pipe.
#define IPC_PIPE_NAME "\\\\.\\pipe\\halvorn\\halvorn_comp_ipc"

// The most clients the service serves at once (one pipe instance each).
#define IPC_MAX_CLIENTS 32

#define IPC_APPLICATION_NAME_SIZE 128

// The OpenXR extensions a client enabled that the service must know of.
typedef struct ipc_client_extensions
{
	uint8_t ext_hand_tracking_enabled;
	uint8_t ext_hand_tracking_data_source_enabled;
	uint8_t ext_eye_gaze_interaction_enabled;
	uint8_t ext_hand_interaction_enabled;
	uint8_t htc_facial_tracking_enabled;
	uint8_t fb_body_tracking_enabled;
	uint8_t fb_face_tracking2_enabled;
	uint8_t meta_body_tracking_full_body_enabled;
	uint8_t meta_body_tracking_calibration_enabled;
	uint8_t ext_win32_appcontainer_compatible_enabled;
	uint8_t ext_spatial_workspace_enabled;
	uint8_t ext_weave_enabled;
} ipc_client_extensions;
KVB_CHECK_SIZE(ipc_client_extensions, 12);

// How a client describes itself (request of instance_describe_client).
typedef struct ipc_client_description
{
	int32_t pid; // as the client sees itself
	char application_name[IPC_APPLICATION_NAME_SIZE];
	ipc_client_extensions extensions;
	uint32_t client_class; // the class the client declares
	uint32_t workspace_session;
} ipc_client_description;
KVB_CHECK_SIZE(ipc_client_description, 152);
KVB_CHECK_OFFSET(ipc_client_description, application_name, 4);
KVB_CHECK_OFFSET(ipc_client_description, extensions, 132);
KVB_CHECK_OFFSET(ipc_client_description, client_class, 144);
KVB_CHECK_OFFSET(ipc_client_description, workspace_session, 148);

// How the service reports a client (replies of the client-info commands).
typedef struct ipc_client_info
{
	uint32_t id;
	uint8_t primary;
	uint8_t active; // the client has a session
	uint8_t visible;
	uint8_t focused;
	uint8_t is_overlay;
	uint8_t io_active;
	uint8_t padding[2];
	uint32_t z_order;
	int32_t pid; // the service's view of the peer
	char application_name[IPC_APPLICATION_NAME_SIZE];
	ipc_client_extensions extensions;
	uint32_t declared_class;
	uint32_t workspace_session;
	uint32_t verified_class; // the class the service verified and admitted
} ipc_client_info;
KVB_CHECK_SIZE(ipc_client_info, 172);
KVB_CHECK_OFFSET(ipc_client_info, z_order, 12);
KVB_CHECK_OFFSET(ipc_client_info, pid, 16);
KVB_CHECK_OFFSET(ipc_client_info, application_name, 20);
KVB_CHECK_OFFSET(ipc_client_info, extensions, 148);
KVB_CHECK_OFFSET(ipc_client_info, declared_class, 160);
KVB_CHECK_OFFSET(ipc_client_info, workspace_session, 164);
KVB_CHECK_OFFSET(ipc_client_info, verified_class, 168);

typedef struct ipc_client_list
{
	uint32_t ids[IPC_MAX_CLIENTS]; // entries beyond count are zero
	uint32_t count;
} ipc_client_list;
KVB_CHECK_SIZE(ipc_client_list, 132);

typedef struct ipc_display_status
{
	uint8_t mode_valid; // mode holds a value
	uint8_t padding0[3];
	uint32_t mode;        // read from the head device's display processor
	uint8_t eyes_valid;   // the service compositor reported eye positions
	uint8_t eyes_tracked; // they come from a tracker, not a default
	uint8_t padding1[2];
} ipc_display_status;
KVB_CHECK_SIZE(ipc_display_status, 12);
KVB_CHECK_OFFSET(ipc_display_status, mode, 4);
KVB_CHECK_OFFSET(ipc_display_status, eyes_valid, 8);

// The runtime model's records as the wire carries them.
KVB_CHECK_SIZE(kvb_system_compositor_info, 4128);

/*
 * Device records that cross the pipe whole and that the runtime model leaves
 * to the devices that fill them.
 */

// The battery state of get_battery_status.
struct kvb_battery_status
{
	bool present;
	bool charging;
	float charge; // 0 to 1
};

// The output limits of get_output_limits (4 bytes).
struct kvb_output_limits
{
	float haptic_pcm_sample_rate;
};

// One plane a detection found: 88 bytes that travel whole.
typedef struct kvb_plane_location_ext
{
	uint8_t bytes[88];
} kvb_plane_location_ext;

// One polygon info or vertex: 8 bytes each.
typedef struct kvb_plane_entry_ext
{
	uint8_t bytes[8];
} kvb_plane_entry_ext;

// What get_plane_detections_ext fills: growable arrays the holder owns and
// frees; the counts say how many entries are valid.
struct kvb_plane_detections_ext
{
	uint32_t location_count;
	uint32_t location_capacity;
	kvb_plane_location_ext *locations;
	uint32_t *semantic_types; // one per location
	uint32_t polygon_info_count;
	uint32_t polygon_info_capacity;
	kvb_plane_entry_ext *polygon_infos;
	uint32_t vertex_count;
	uint32_t vertex_capacity;
	kvb_plane_entry_ext *vertices;
};

KVB_EXTERN_C_END
