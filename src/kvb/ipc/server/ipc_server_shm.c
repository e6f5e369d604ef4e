// Creating and filling a client's shared memory block, and a client's own
// block made at its first request.
#include "ipc_server_shm.h"

#include "ipc_server.h"
#include "ipc_transport.h"
#include "ipc_transport_d3d11.h"

#include "comp_d3d11_service.h"

#include "os_time.h"
#include "u_logging.h"

#include <sddl.h>
#include <stdio.h>
#include <string.h>

// Guests and anonymous users denied; AppContainers and authenticated users
// read, write and execute; administrators everything.
static const char *const kShmSddl =
    "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AC)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";

kvb_result
ipc_shmem_create(size_t size, HANDLE *out_handle, void **out_map)
{
	*out_handle = NULL;
	*out_map = NULL;

	SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, FALSE};
	PSECURITY_DESCRIPTOR sd = NULL;
	// If the SDDL string cannot be converted, the mapping is created with NULL attributes (default
	// security) instead of failing.
	if (ConvertStringSecurityDescriptorToSecurityDescriptorA(kShmSddl, SDDL_REVISION_1, &sd, NULL)) {
		sa.lpSecurityDescriptor = sd;
	} else {
		U_LOG_W("ConvertStringSecurityDescriptorToSecurityDescriptor failed (%lu): shared memory gets the default "
		        "security",
		        GetLastError());
	}

	// The 64-bit size is split into the high and low DWORDs the API takes. For example,
	// 0x100000010 bytes gives high 1 and low 0x10.
	const uint64_t size64 = size;
	HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, sd != NULL ? &sa : NULL, PAGE_READWRITE,
	                                    (DWORD)(size64 >> 32), (DWORD)size64, NULL);
	// The descriptor is freed right after the create call, whether the call succeeded or failed.
	if (sd != NULL) {
		LocalFree(sd);
	}
	if (mapping == NULL) {
		U_LOG_E("CreateFileMappingW(%zu bytes) failed: %lu", size, GetLastError());
		return KVB_ERROR_IPC_FAILURE;
	}
	void *map = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
	if (map == NULL) {
		U_LOG_E("MapViewOfFile(%zu bytes) failed: %lu", size, GetLastError());
		// A mapping without a view is of no use here, so its handle is closed before the error is
		// returned.
		CloseHandle(mapping);
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_handle = mapping;
	*out_map = map;
	return KVB_SUCCESS;
}

// Returns the position of origin in src's origin table, or -1. A NULL origin always gives -1, even
// when the table has NULL gaps.
static int32_t
origin_index_of(const struct ipc_shm_source *src, const kvb_tracking_origin *origin)
{
	for (int32_t i = 0; i < IPC_SHARED_MAX_ORIGINS; i++) {
		if (origin != NULL && src->origins[i] == origin) {
			return i;
		}
	}
	return -1;
}

// The index returned is the device's slot in the system's device table, not a record index in the
// block.
static int32_t
device_slot_of(const kvb_system_devices *xsysd, const kvb_device *xdev)
{
	if (xdev == NULL) {
		return -1;
	}
	for (int32_t i = 0; i < KVB_SYSTEM_MAX_DEVICES; i++) {
		if (xsysd->xdevs[i] == xdev) {
			return i;
		}
	}
	U_LOG_W("Could not find index for xdev: '%s'", xdev->str);
	return -1;
}

// Appends a device's binding profiles, inputs and outputs; false when a
// table of the block is full (the device then keeps what fitted).
static bool
append_tables(struct ipc_shared_memory *ism, struct ipc_shm_device *isdev, kvb_device *xdev, uint32_t *bindings,
              uint32_t *input_pairs, uint32_t *output_pairs, uint32_t *inputs, uint32_t *outputs)
{
	// The counters are shared across devices, so each call appends after what earlier devices
	// wrote. For example, a first device with 3 inputs leaves *inputs at 3, so the next device's
	// first_input is 3.
	bool fits = true;
	if (xdev->binding_profile_count > 0) {
		isdev->first_binding_profile = *bindings;
	}
	for (uint64_t b = 0; b < xdev->binding_profile_count; b++) {
		const kvb_binding_profile *bp = &xdev->binding_profiles[b];
		// All three tables are checked before a profile is written, so each profile goes in whole
		// or not at all. The first profile that does not fit ends the loop.
		if (*bindings >= IPC_SHARED_MAX_BINDINGS ||
		    *input_pairs + bp->input_count > IPC_SHARED_MAX_INPUT_PAIRS ||
		    *output_pairs + bp->output_count > IPC_SHARED_MAX_OUTPUT_PAIRS) {
			fits = false;
			break;
		}
		struct ipc_shm_binding_profile *isbp = &ism->binding_profiles[(*bindings)++];
		isbp->name = bp->name;
		isbp->input_pair_count = (uint32_t)bp->input_count;
		isbp->output_pair_count = (uint32_t)bp->output_count;
		if (bp->input_count > 0) {
			isbp->first_input_pair = *input_pairs;
			memcpy(&ism->input_pairs[*input_pairs], bp->inputs, bp->input_count * sizeof(*bp->inputs));
			*input_pairs += (uint32_t)bp->input_count;
		}
		if (bp->output_count > 0) {
			isbp->first_output_pair = *output_pairs;
			memcpy(&ism->output_pairs[*output_pairs], bp->outputs, bp->output_count * sizeof(*bp->outputs));
			*output_pairs += (uint32_t)bp->output_count;
		}
		isdev->binding_profile_count++;
	}

	// Inputs are copied all or nothing. In the zeroed block, a device whose inputs do not all fit
	// keeps input_count 0.
	if (xdev->input_count > 0 && *inputs + xdev->input_count <= IPC_SHARED_MAX_INPUTS) {
		isdev->first_input = *inputs;
		isdev->input_count = (uint32_t)xdev->input_count;
		memcpy(&ism->inputs[*inputs], xdev->inputs, xdev->input_count * sizeof(kvb_input));
		*inputs += (uint32_t)xdev->input_count;
	} else if (xdev->input_count > 0) {
		fits = false;
	}
	if (xdev->output_count > 0 && *outputs + xdev->output_count <= IPC_SHARED_MAX_OUTPUTS) {
		isdev->first_output = *outputs;
		isdev->output_count = (uint32_t)xdev->output_count;
		for (uint64_t o = 0; o < xdev->output_count; o++) {
			// Each output is copied as one 32-bit word into the block's output table.
			memcpy(&ism->outputs[*outputs + o], &xdev->outputs[o], sizeof(uint32_t));
		}
		*outputs += (uint32_t)xdev->output_count;
	} else if (xdev->output_count > 0) {
		fits = false;
	}
	return fits;
}

uint32_t
ipc_shm_fill(struct ipc_shared_memory *ism, const struct ipc_shm_source *src, struct ipc_shm_input_range *out_ranges)
{
	// The ranges are cleared first, so records past the written count read as empty.
	if (out_ranges != NULL) {
		memset(out_ranges, 0, sizeof(*out_ranges) * IPC_SHARED_MAX_DEVICES);
	}
	ism->start_time_ns = src->now_ns;

	uint32_t origin_count = 0;
	for (uint32_t i = 0; i < IPC_SHARED_MAX_ORIGINS; i++) {
		if (src->origins[i] != NULL) {
			// Non-NULL origins are copied by value and packed to the front. For example, a source
			// table of A, NULL, B gives block origin 0 = A and 1 = B.
			ism->origins[origin_count++] = *src->origins[i];
		}
	}
	ism->origin_count = origin_count;

	uint32_t count = 0, bindings = 0, input_pairs = 0, output_pairs = 0, inputs = 0, outputs = 0;
	for (uint32_t i = 0; i < IPC_SHARED_MAX_DEVICES; i++) {
		kvb_device *xdev = src->devices[i];
		if (xdev == NULL) {
			continue;
		}
		// Device records are packed as well: a NULL device takes no record, so a record's index
		// can differ from its source slot.
		struct ipc_shm_device *isdev = &ism->devices[count++];
		isdev->name = xdev->name;
		isdev->device_type = xdev->device_type;
		snprintf(isdev->str, sizeof(isdev->str), "%s", xdev->str);
		snprintf(isdev->serial, sizeof(isdev->serial), "%s", xdev->serial);
		isdev->supported = xdev->supported;
		isdev->origin_index = origin_index_of(src, xdev->tracking_origin);
		// The device refreshes its inputs before they are copied, so the block starts with the
		// current input state.
		if (xdev->update_inputs != NULL) {
			xdev->update_inputs(xdev);
		}
		if (!append_tables(ism, isdev, xdev, &bindings, &input_pairs, &output_pairs, &inputs, &outputs)) {
			U_LOG_W("Shared memory tables are full: device '%s' is listed with part of its inputs, outputs "
			        "or bindings",
			        xdev->str);
		}
		// Ranges are stored by record index, which is count - 1 after the increment above.
		if (out_ranges != NULL) {
			out_ranges[count - 1].first = isdev->first_input;
			out_ranges[count - 1].count = isdev->input_count;
		}
	}

	kvb_system_devices *xsysd = src->xsysd;
	kvb_device *head = xsysd != NULL ? xsysd->static_roles.head : NULL;
	if (head != NULL && head->hmd != NULL) {
		const kvb_hmd_parts *hmd = head->hmd;
		// View sizes are clamped to IPC_SHARED_MAX_VIEWS and blend modes to 3, and the counts
		// stored are the clamped ones.
		const uint32_t views = hmd->view_count < IPC_SHARED_MAX_VIEWS ? (uint32_t)hmd->view_count : IPC_SHARED_MAX_VIEWS;
		for (uint32_t v = 0; v < views; v++) {
			ism->head_view_sizes[v].width = hmd->views[v].display.width_pixels;
			ism->head_view_sizes[v].height = hmd->views[v].display.height_pixels;
		}
		ism->head_view_count = views;
		const uint32_t blends = hmd->blend_mode_count < 3 ? (uint32_t)hmd->blend_mode_count : 3;
		for (uint32_t b = 0; b < blends; b++) {
			ism->head_blend_modes[b] = hmd->blend_modes[b];
		}
		ism->head_blend_mode_count = blends;
		ism->head_active_rendering_mode = hmd->current_rendering_mode;
	}
	if (head != NULL) {
		ism->head_rendering_mode_count = head->rendering_mode_count;
		// The copy is capped at IPC_SHARED_MAX_RENDERING_MODES entries.
		const uint32_t modes = head->rendering_mode_count < IPC_SHARED_MAX_RENDERING_MODES
		                           ? head->rendering_mode_count
		                           : IPC_SHARED_MAX_RENDERING_MODES;
		memcpy(ism->head_rendering_modes, head->rendering_modes, modes * sizeof(kvb_rendering_mode));
	}
	ism->device_count = count;

	// Every role starts at -1. It stays -1 when xsysd is NULL or when the role's device is not
	// found.
	for (int r = 0; r < IPC_SHARED_ROLES; r++) {
		ism->roles[r] = -1;
	}
	if (xsysd != NULL) {
		kvb_device *const roles[IPC_SHARED_ROLES] = {
		    xsysd->static_roles.head,
		    xsysd->static_roles.eyes,
		    xsysd->static_roles.face,
		    xsysd->static_roles.body,
		    xsysd->static_roles.hand_tracking.unobstructed.left,
		    xsysd->static_roles.hand_tracking.unobstructed.right,
		    xsysd->static_roles.hand_tracking.conforming.left,
		    xsysd->static_roles.hand_tracking.conforming.right,
		};
		for (int r = 0; r < IPC_SHARED_ROLES; r++) {
			ism->roles[r] = device_slot_of(xsysd, roles[r]);
		}
	}

	snprintf(ism->version, sizeof(ism->version), "%s", ipc_shm_version());
	return count;
}

kvb_result
ipc_server_client_open_shm(struct ipc_client_state *ics)
{
	// Creates a block of IPC_SHARED_MEMORY_SIZE bytes, fills it from the server's device and
	// origin tables, adds the transport offer, and only then attaches the block to the client
	// state.
	struct ipc_server *s = ics->server;
	HANDLE mapping = NULL;
	void *map = NULL;
	kvb_result ret = ipc_shmem_create(IPC_SHARED_MEMORY_SIZE, &mapping, &map);
	if (ret != KVB_SUCCESS) {
		U_LOG_PRINT_RESULT(U_LOGGING_ERROR, ret, "ipc_shmem_create");
		return ret;
	}
	struct ipc_shm_source src;
	memset(&src, 0, sizeof(src));
	for (int i = 0; i < IPC_SHARED_MAX_DEVICES; i++) {
		src.devices[i] = s->idevs[i].xdev;
	}
	memcpy(src.origins, s->xtracks, sizeof(src.origins));
	src.xsysd = s->xsysd;
	src.now_ns = os_monotonic_get_ns();
	// The fill also writes the client's input ranges, indexed by block record.
	ipc_shm_fill((struct ipc_shared_memory *)map, &src, ics->input_ranges);
	// The service's transport offer: the session handler chooses from it
	// and from what the client writes before it asks for a session.
	if (s->xsysc != NULL && comp_d3d11_service_is_d3d11_service(s->xsysc)) {
		struct ipc_shared_memory *ism = (struct ipc_shared_memory *)map;
		ism->transport = ipc_transport_word_with_offer(ism->transport, ipc_transport_service_offer(NULL));
	}
	// The main loop mirrors the rendering mode into every block under the
	// lock.
	os_mutex_lock(&s->client_lock);
	// The handle and pointer are set together under client_lock after the block is complete. The
	// main loop's rendering-mode copy therefore never sees a block that is only partly filled.
	ics->ism_handle = mapping;
	ics->ism = (struct ipc_shared_memory *)map;
	os_mutex_unlock(&s->client_lock);
	return KVB_SUCCESS;
}
