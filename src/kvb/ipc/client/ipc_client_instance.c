// The service client's instance: owns the connection, builds the tracking
// origins and device proxies from the shared memory, and hands the OpenXR
// layer a system, system devices, a space overseer and a system compositor
// that forward to the service.
#include "ipc_client.h"
#include "ipc_client_compositor.h"
#include "ipc_client_device.h"
#include "ipc_client_space_overseer.h"
#include "ipc_connection.h"
#include "ipc_shared_memory.h"

#include "u_debug.h"
#include "u_logging.h"
#include "u_var.h"

#include <windows.h>
#include <mmsystem.h>

#include <stdlib.h>
#include <string.h>

// Connects to the service and turns what its shared memory describes into local objects, then
// hands out proxies that forward to it. ipc_client_instance_create_with sets up the instance,
// starts the connection, builds the tracking origins, then the device proxies that point at those
// origins. ipc_client_instance_create_system then moves the proxies into a system-devices object,
// sets its roles from the shared memory, and builds the system compositor, the system and the
// space overseer. The instance keeps the connection and the origins until
// ipc_client_instance_destroy, which also frees any proxies it still owns and unmaps the shared
// memory.
DEBUG_GET_ONCE_LOG_OPTION(ipc_log, "IPC_LOG", U_LOGGING_WARN)

struct ipc_client_instance
{
	// Kept as the first member so that a kvb_instance pointer handed out by create can be cast
	// back to the whole struct.
	kvb_instance base;

	struct ipc_connection ipc_c;

	// Owned here, each registered as a u_var root; device proxies borrow them, so they are freed
	// only in ipc_client_instance_destroy.
	kvb_tracking_origin *xtracks[IPC_SHARED_MAX_ORIGINS];
	uint32_t xtrack_count;

	// Moved into the system devices by create_system.
	kvb_device *xdevs[IPC_SHARED_MAX_DEVICES];
	uint32_t xdev_count;
};

static inline struct ipc_client_instance *
ipc_client_instance(kvb_instance *xinst)
{
	return (struct ipc_client_instance *)xinst;
}

// Either half may already be gone: a NULL view or handle is skipped, and both are reset to NULL so
// a second call does nothing.
void
ipc_client_unmap_shm(HANDLE *handle, void **view)
{
	if (*view != NULL) {
		UnmapViewOfFile(*view);
		*view = NULL;
	}
	if (*handle != NULL) {
		CloseHandle(*handle);
		*handle = NULL;
	}
}

static kvb_result
ipc_client_instance_get_prober(kvb_instance *xinst, kvb_prober **out_xp)
{
	// The service owns the only prober.
	*out_xp = NULL;
	return KVB_ERROR_PROBER_NOT_SUPPORTED;
}

// The device of a role's record index; an index no proxy has (outside the
// list, or a record left out) means no device.
static kvb_device *
role_device(kvb_system_devices *xsysd, int32_t index)
{
	// A negative role index means the role has no device.
	if (index < 0) {
		return NULL;
	}
	// Matches on the device id each proxy was built with, not on list position, because records
	// that failed validation were skipped and later proxies moved down the list.
	for (uint64_t i = 0; i < xsysd->xdev_count; i++) {
		if (ipc_client_device_id(xsysd->xdevs[i]) == (uint32_t)index) {
			return xsysd->xdevs[i];
		}
	}
	return NULL;
}

static kvb_result
ipc_client_instance_create_system(kvb_instance *xinst,
                                  struct kvb_system **out_xsys,
                                  struct kvb_system_devices **out_xsysd,
                                  struct kvb_space_overseer **out_xso,
                                  struct kvb_system_compositor **out_xsysc)
{
	struct ipc_client_instance *ii = ipc_client_instance(xinst);
	struct ipc_connection *ipc_c = &ii->ipc_c;
	const enum u_logging_level level = ipc_c->imc.log_level;

	kvb_system_devices *xsysd = ipc_client_system_devices_create(ipc_c);
	if (xsysd == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	// Ownership of the proxies passes to xsysd; with the count at 0 the instance will not destroy
	// them, and any error below frees them with xsysd.
	for (uint32_t i = 0; i < ii->xdev_count; i++) {
		xsysd->xdevs[i] = ii->xdevs[i];
		ii->xdevs[i] = NULL;
	}
	xsysd->xdev_count = ii->xdev_count;
	ii->xdev_count = 0;

	// The shared memory holds eight role indices in the fixed order head, eyes, face, body, then
	// the unobstructed and conforming hand-tracking pairs, each left before right.
	const int32_t *roles = ipc_c->ism->roles;
	xsysd->static_roles.head = role_device(xsysd, roles[0]);
	xsysd->static_roles.eyes = role_device(xsysd, roles[1]);
	xsysd->static_roles.face = role_device(xsysd, roles[2]);
	xsysd->static_roles.body = role_device(xsysd, roles[3]);
	xsysd->static_roles.hand_tracking.unobstructed.left = role_device(xsysd, roles[4]);
	xsysd->static_roles.hand_tracking.unobstructed.right = role_device(xsysd, roles[5]);
	xsysd->static_roles.hand_tracking.conforming.left = role_device(xsysd, roles[6]);
	xsysd->static_roles.hand_tracking.conforming.right = role_device(xsysd, roles[7]);

	kvb_system_compositor *xsysc = NULL;
	if (out_xsysc != NULL) {
		// A compositor needs a head device to display on, so asking for one without a head fails
		// the whole call.
		if (xsysd->static_roles.head == NULL) {
			U_LOG_IFL_E(level, "No head device found but asking for system compositor!");
			kvb_system_devices_destroy(&xsysd);
			return KVB_ERROR_IPC_FAILURE;
		}
		kvb_result ret = ipc_client_create_system_compositor(ipc_c, NULL, &xsysc);
		if (ret != KVB_SUCCESS) {
			u_log_print_result(level, __FILE__, __LINE__, "create_system_compositor", ret,
			                   "ipc_client_create_system_compositor");
			kvb_system_devices_destroy(&xsysd);
			return ret;
		}
		if (xsysc == NULL) {
			U_LOG_IFL_E(level, "Variable xsysc NULL!");
			kvb_system_devices_destroy(&xsysd);
			return KVB_ERROR_IPC_FAILURE;
		}
	}

	// Callers take success as a system in hand: a system whose properties
	// could not be fetched fails the whole call.
	kvb_system *xsys = ipc_client_system_create(ipc_c, xsysc);
	if (xsys == NULL) {
		U_LOG_IFL_E(level, "Cannot build the service's system: its properties could not be fetched");
		kvb_syscomp_destroy(&xsysc);
		kvb_system_devices_destroy(&xsysd);
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_space_overseer *xso = ipc_client_space_overseer_create(ipc_c);
	if (xso == NULL) {
		U_LOG_IFL_E(level, "Cannot build the service's space overseer");
		kvb_system_destroy(&xsys);
		kvb_syscomp_destroy(&xsysc);
		kvb_system_devices_destroy(&xsysd);
		return KVB_ERROR_IPC_FAILURE;
	}

	*out_xsys = xsys;
	*out_xsysd = xsysd;
	*out_xso = xso;
	// The compositor is written only when the caller asked for one; a NULL out_xsysc means xsysc
	// stayed NULL and was passed to the system as such.
	if (out_xsysc != NULL) {
		*out_xsysc = xsysc;
	}
	return KVB_SUCCESS;
}

static void
ipc_client_instance_destroy(kvb_instance *xinst)
{
	struct ipc_client_instance *ii = ipc_client_instance(xinst);

	// The connection is closed first; the proxies, origins and mapping are freed afterwards.
	ipc_client_connection_fini(&ii->ipc_c);

	// Proxies that never moved into system devices have no other owner.
	for (uint32_t i = 0; i < ii->xdev_count; i++) {
		kvb_device_destroy(&ii->xdevs[i]);
	}
	ii->xdev_count = 0;

	// Each origin is unregistered from u_var before it is freed, so the variable tracker is never
	// left holding a freed pointer.
	for (uint32_t i = 0; i < ii->xtrack_count; i++) {
		u_var_remove_root(ii->xtracks[i]);
		free(ii->xtracks[i]);
		ii->xtracks[i] = NULL;
	}
	ii->xtrack_count = 0;

	// Balances the timeBeginPeriod(1) made in create_with.
	timeEndPeriod(1);

	// The helper takes a void**, so the typed mapping pointer goes through a local copy, and ism
	// is cleared by hand afterwards.
	void *view = ii->ipc_c.ism;
	ipc_client_unmap_shm(&ii->ipc_c.ism_handle, &view);
	ii->ipc_c.ism = NULL;

	free(ii);
}

static void
description_from_info(const kvb_instance_info *info, ipc_client_description *out)
{
	// With a NULL info the service receives an all-zero description: no name, no extensions,
	// default class.
	memset(out, 0, sizeof(*out));
	if (info == NULL) {
		return;
	}
	// The name is copied at the description's full size and its last byte forced to NUL, so an
	// unterminated source name is cut to IPC_APPLICATION_NAME_SIZE - 1 characters.
	memcpy(out->application_name, info->application_name, sizeof(out->application_name));
	out->application_name[IPC_APPLICATION_NAME_SIZE - 1] = '\0';
	ipc_client_extensions *e = &out->extensions;
	e->ext_hand_tracking_enabled = info->ext_hand_tracking_enabled;
	e->ext_hand_tracking_data_source_enabled = info->ext_hand_tracking_data_source_enabled;
	e->ext_eye_gaze_interaction_enabled = info->ext_eye_gaze_interaction_enabled;
	e->ext_hand_interaction_enabled = info->ext_hand_interaction_enabled;
	e->htc_facial_tracking_enabled = info->htc_facial_tracking_enabled;
	e->fb_body_tracking_enabled = info->fb_body_tracking_enabled;
	e->fb_face_tracking2_enabled = info->fb_face_tracking2_enabled;
	e->meta_body_tracking_full_body_enabled = info->meta_body_tracking_full_body_enabled;
	e->meta_body_tracking_calibration_enabled = info->meta_body_tracking_calibration_enabled;
	e->ext_win32_appcontainer_compatible_enabled = info->ext_win32_appcontainer_compatible_enabled;
	e->ext_spatial_workspace_enabled = info->is_workspace_controller;
	e->ext_weave_enabled = info->ext_weave_enabled;
	out->client_class = info->client_class;
	out->workspace_session = info->is_workspace_session;
}

// A count from the shared memory, held to its table.
static uint32_t
at_most(uint32_t count, uint32_t max)
{
	// For example, a count of 40 against a table of 32 gives 32, so a corrupt or oversized count
	// in the shared memory never indexes past the array.
	return count < max ? count : max;
}

// The origins, in the shared memory's order, each registered for variable
// tracking.
static kvb_result
build_origins(struct ipc_client_instance *ii)
{
	const struct ipc_shared_memory *ism = ii->ipc_c.ism;
	const uint32_t count = at_most(ism->origin_count, IPC_SHARED_MAX_ORIGINS);
	for (uint32_t i = 0; i < count; i++) {
		kvb_tracking_origin *xtrack = calloc(1, sizeof(*xtrack));
		if (xtrack == NULL) {
			return KVB_ERROR_ALLOCATION;
		}
		memcpy(xtrack->name, ism->origins[i].name, sizeof(xtrack->name));
		xtrack->name[sizeof(xtrack->name) - 1] = '\0';
		xtrack->type = ism->origins[i].type;
		xtrack->initial_offset = ism->origins[i].initial_offset;
		// The count rises as each origin is stored, so on an allocation failure the origins built
		// so far are still counted and ipc_client_instance_destroy frees them.
		ii->xtracks[ii->xtrack_count++] = xtrack;

		u_var_add_root(xtrack, "Tracking origin", true);
		u_var_add_ro_text(xtrack, xtrack->name, "name");
		u_var_add_pose(xtrack, &xtrack->initial_offset, "offset");
	}
	return KVB_SUCCESS;
}

static kvb_result
build_device_proxies(struct ipc_client_instance *ii)
{
	const struct ipc_shared_memory *ism = ii->ipc_c.ism;
	// The index i, not the running proxy count, is the device id, so proxy ids keep matching the
	// shared memory's records even after one is skipped.
	const uint32_t count = at_most(ism->device_count, IPC_SHARED_MAX_DEVICES);
	for (uint32_t i = 0; i < count; i++) {
		const struct ipc_shm_device *record = &ism->devices[i];
		const char *reason = NULL;
		if (!ipc_client_device_record_valid(ism, i, &reason)) {
			U_LOG_IFL_E(ii->ipc_c.imc.log_level, "The service's device record %u is left out: %s", i, reason);
			continue;
		}
		// An origin the list does not hold gives the proxy none.
		kvb_tracking_origin *xtrack = NULL;
		// A negative index, or one at or past the number of origins built, leaves the proxy with a
		// NULL origin instead of reading outside the list.
		if (record->origin_index >= 0 && (uint32_t)record->origin_index < ii->xtrack_count) {
			xtrack = ii->xtracks[record->origin_index];
		}
		// A record whose name field is 1 gets an HMD proxy; every other record gets a generic
		// device proxy.
		kvb_device *xdev = record->name == 1 ? ipc_client_hmd_create(&ii->ipc_c, xtrack, i)
		                                     : ipc_client_xdev_create(&ii->ipc_c, xtrack, i);
		if (xdev == NULL) {
			U_LOG_IFL_E(ii->ipc_c.imc.log_level, "Cannot build the proxy of the service's device %u ('%.*s')", i,
			            (int)sizeof(record->str), record->str);
			// The proxies already stored stay counted, so the caller's destroy frees them.
			return KVB_ERROR_DEVICE_CREATION_FAILED;
		}
		ii->xdevs[ii->xdev_count++] = xdev;
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_client_instance_create_with(const kvb_instance_info *info, ipc_client_connect_fn connect, kvb_instance **out_xinst)
{
	*out_xinst = NULL;
	struct ipc_client_instance *ii = calloc(1, sizeof(*ii));
	if (ii == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	// The instance comes from calloc, so every member not set here, such as startup_timestamp,
	// starts at zero until the connection succeeds.
	ii->base.create_system = ipc_client_instance_create_system;
	ii->base.get_prober = ipc_client_instance_get_prober;
	ii->base.destroy = ipc_client_instance_destroy;
	if (info != NULL) {
		ii->base.instance_info = *info;
	}

	// Frame pacing sleeps in the service's answers need a fine timer.
	timeBeginPeriod(1);

	ipc_client_description description;
	description_from_info(info, &description);
	// The log level comes from the IPC_LOG environment option, which defaults to warnings; connect
	// fills ii->ipc_c, including the shared-memory mapping read below.
	kvb_result ret = connect(&ii->ipc_c, debug_get_log_option_ipc_log(), &description);
	if (ret != KVB_SUCCESS) {
		// The connection failed, so nothing else was built: only the timer period and the
		// allocation need undoing, not a full destroy.
		timeEndPeriod(1);
		free(ii);
		return ret;
	}

	ret = build_origins(ii);
	if (ret == KVB_SUCCESS) {
		ret = build_device_proxies(ii);
	}
	if (ret != KVB_SUCCESS) {
		// The connection is up and some origins or proxies may exist, so the full destroy is
		// needed to close, unregister and unmap everything.
		ipc_client_instance_destroy(&ii->base);
		return ret;
	}

	// Read from the service's shared memory, so every client of the same service shares one
	// startup time.
	ii->base.startup_timestamp = ii->ipc_c.ism->start_time_ns;
	*out_xinst = &ii->base;
	return KVB_SUCCESS;
}

kvb_result
ipc_client_instance_create(const kvb_instance_info *info, kvb_instance **out_xinst)
{
	// Uses the real connection setup; create_with takes the connect step as a parameter so another
	// connect function can be passed in its place.
	return ipc_client_instance_create_with(info, ipc_client_connection_init, out_xinst);
}
