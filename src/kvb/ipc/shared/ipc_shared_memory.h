// The per-client shared memory block: one layout for the service, which
// creates and fills it at admission, and the client, which maps it for the
// life of its instance. Everything static a client needs to build its
// proxies, the head's live rendering-mode index, the live inputs, the layer
// slots the client fills before a layer sync, and the plane-detection
// scratch record.
//
// The block is writable by the client: the service reads nothing from it
// that it has not checked, copies what a command hands over before use, and
// keeps its own copy of every index it wrote.
#pragma once

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_device.h"
#include "kvb_layout.h"
#include "kvb_results.h"
#include "kvb_system.h"

#include <windows.h>

#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define IPC_SHARED_MAX_DEVICES 32
#define IPC_SHARED_MAX_ORIGINS 32
#define IPC_SHARED_MAX_INPUTS 1024
#define IPC_SHARED_MAX_OUTPUTS 128
#define IPC_SHARED_MAX_BINDINGS 64
#define IPC_SHARED_MAX_INPUT_PAIRS 1024
#define IPC_SHARED_MAX_OUTPUT_PAIRS 128
#define IPC_SHARED_MAX_RENDERING_MODES 8
#define IPC_SHARED_MAX_VIEWS 8
#define IPC_SHARED_LAYER_SLOTS 128
#define IPC_SHARED_MAX_LAYERS 128
#define IPC_SHARED_ROLES 8
#define IPC_SHARED_PLANE_BEGIN_INFO_SIZE 2108

#define IPC_SHARED_MEMORY_SIZE 21101808u

struct ipc_shm_device
{
	uint32_t name; // 1 marks the head-mounted display
	uint32_t device_type;
	int32_t origin_index; // into origins; -1 when not listed
	char str[256];
	char serial[256];
	uint32_t binding_profile_count;
	uint32_t first_binding_profile; // written only with a count
	uint32_t input_count;
	uint32_t first_input;
	uint32_t output_count;
	uint32_t first_output;
	kvb_device_supported supported;
};
KVB_CHECK_SIZE(struct ipc_shm_device, 568);
KVB_CHECK_OFFSET(struct ipc_shm_device, str, 12);
KVB_CHECK_OFFSET(struct ipc_shm_device, serial, 268);
KVB_CHECK_OFFSET(struct ipc_shm_device, binding_profile_count, 524);
KVB_CHECK_OFFSET(struct ipc_shm_device, first_output, 544);
KVB_CHECK_OFFSET(struct ipc_shm_device, supported, 548);

struct ipc_shm_binding_profile
{
	uint32_t name;
	uint32_t input_pair_count;
	uint32_t first_input_pair;
	uint32_t output_pair_count;
	uint32_t first_output_pair;
};
KVB_CHECK_SIZE(struct ipc_shm_binding_profile, 20);

struct ipc_shm_layer_entry
{
	uint32_t device_id;
	// Projection: colour swapchain of view i at [i], depth at [view count +
	// i]; one-image layers: [0], and 0xFFFFFFFF at [1] to [3].
	uint32_t swapchain_ids[16];
	uint32_t padding;
	kvb_layer_data data;
};
KVB_CHECK_SIZE(struct ipc_shm_layer_entry, 1280);
KVB_CHECK_OFFSET(struct ipc_shm_layer_entry, swapchain_ids, 4);
KVB_CHECK_OFFSET(struct ipc_shm_layer_entry, data, 72);

struct ipc_shm_layer_slot
{
	kvb_layer_frame_data data;
	uint32_t layer_count; // written last by the client
	uint32_t padding;
	struct ipc_shm_layer_entry layers[IPC_SHARED_MAX_LAYERS];
};
KVB_CHECK_SIZE(struct ipc_shm_layer_slot, 164264);
KVB_CHECK_OFFSET(struct ipc_shm_layer_slot, layer_count, 416);
KVB_CHECK_OFFSET(struct ipc_shm_layer_slot, layers, 424);

struct ipc_shared_memory
{
	// "v" and the build's version, NUL-terminated; written last.
	char version[64];

	uint32_t origin_count;
	kvb_tracking_origin origins[IPC_SHARED_MAX_ORIGINS];

	uint32_t device_count;
	struct ipc_shm_device devices[IPC_SHARED_MAX_DEVICES];

	// Index into devices of head, eyes, face, body, the unobstructed left and
	// right hands, the conforming left and right hands; -1 when none.
	int32_t roles[IPC_SHARED_ROLES];

	struct
	{
		uint32_t width;
		uint32_t height;
	} head_view_sizes[IPC_SHARED_MAX_VIEWS];
	uint32_t head_view_count;
	uint32_t head_blend_modes[3];
	uint32_t head_blend_mode_count;
	// As the device reports it; at most the first 8 modes are copied.
	uint32_t head_rendering_mode_count;
	kvb_rendering_mode head_rendering_modes[IPC_SHARED_MAX_RENDERING_MODES];
	// The one static field the service keeps refreshing.
	uint32_t head_active_rendering_mode;
	// Zero here; reserved for the frame transport's word.
	uint32_t transport;

	kvb_input inputs[IPC_SHARED_MAX_INPUTS];
	uint32_t outputs[IPC_SHARED_MAX_OUTPUTS];
	struct ipc_shm_binding_profile binding_profiles[IPC_SHARED_MAX_BINDINGS];
	kvb_binding_input_pair input_pairs[IPC_SHARED_MAX_INPUT_PAIRS];
	kvb_binding_output_pair output_pairs[IPC_SHARED_MAX_OUTPUT_PAIRS];

	struct ipc_shm_layer_slot layer_slots[IPC_SHARED_LAYER_SLOTS];

	int64_t start_time_ns; // the service's monotonic clock when filled
	uint8_t plane_detection_begin_info[IPC_SHARED_PLANE_BEGIN_INFO_SIZE];
	uint32_t padding;
};
KVB_CHECK_SIZE(struct ipc_shared_memory, 21101808);
KVB_CHECK_OFFSET(struct ipc_shared_memory, origin_count, 64);
KVB_CHECK_OFFSET(struct ipc_shared_memory, origins, 68);
KVB_CHECK_OFFSET(struct ipc_shared_memory, device_count, 9284);
KVB_CHECK_OFFSET(struct ipc_shared_memory, devices, 9288);
KVB_CHECK_OFFSET(struct ipc_shared_memory, roles, 27464);
KVB_CHECK_OFFSET(struct ipc_shared_memory, head_view_sizes, 27496);
KVB_CHECK_OFFSET(struct ipc_shared_memory, head_view_count, 27560);
KVB_CHECK_OFFSET(struct ipc_shared_memory, head_blend_modes, 27564);
KVB_CHECK_OFFSET(struct ipc_shared_memory, head_blend_mode_count, 27576);
KVB_CHECK_OFFSET(struct ipc_shared_memory, head_rendering_mode_count, 27580);
KVB_CHECK_OFFSET(struct ipc_shared_memory, head_rendering_modes, 27584);
KVB_CHECK_OFFSET(struct ipc_shared_memory, head_active_rendering_mode, 30112);
KVB_CHECK_OFFSET(struct ipc_shared_memory, transport, 30116);
KVB_CHECK_OFFSET(struct ipc_shared_memory, inputs, 30120);
KVB_CHECK_OFFSET(struct ipc_shared_memory, outputs, 62888);
KVB_CHECK_OFFSET(struct ipc_shared_memory, binding_profiles, 63400);
KVB_CHECK_OFFSET(struct ipc_shared_memory, input_pairs, 64680);
KVB_CHECK_OFFSET(struct ipc_shared_memory, output_pairs, 72872);
KVB_CHECK_OFFSET(struct ipc_shared_memory, layer_slots, 73896);
KVB_CHECK_OFFSET(struct ipc_shared_memory, start_time_ns, 21099688);
KVB_CHECK_OFFSET(struct ipc_shared_memory, plane_detection_begin_info, 21099696);

// The version text every block carries: "v" and the build's version.
const char *
ipc_shm_version(void);

KVB_EXTERN_C_END
