// The system handlers: the system's properties, roles and compositor
// information, the clients and their details, the display status, the
// controller's commands that pick the active client or switch a client's or
// device's input off, and the per-client counting of device features.
#include "ipc_server.h"
#include "ipc_server_generated.h"

#include "comp_d3d11_service.h"
#include "u_logging.h"

#include <string.h>

// The controller may switch the input of the first devices only.
#define IPC_TOGGLE_IO_DEVICES 8

kvb_result
ipc_handle_system_get_properties(struct ipc_client_state *ics, kvb_system_properties *out_system_properties)
{
	// Always succeeds: the server fills the properties, and this handler adds no check.
	ipc_server_get_system_properties(ics->server, out_system_properties);
	return KVB_SUCCESS;
}

// Other clients' ids, process ids and names are for the diagnostic tools
// and the workspace controller, each verified by its image at admission.
static kvb_result
require_client_lister(const struct ipc_client_state *ics, const char *name)
{
	// A client whose class is not yet settled is refused even if it is later verified as DIAG or
	// CONTROLLER; it is logged as APP.
	if (ics->class_settled &&
	    (ics->client_class == IPC_CLIENT_CLASS_DIAG || ics->client_class == IPC_CLIENT_CLASS_CONTROLLER)) {
		return KVB_SUCCESS;
	}
	U_LOG_W("%s: denied — caller pid %ld is class %s, neither a verified DIAG nor CONTROLLER.", name,
	        (long)ics->caller_pid, ipc_client_class_name(ics->class_settled ? ics->client_class : IPC_CLIENT_CLASS_APP));
	return KVB_ERROR_CLIENT_CLASS_REFUSED;
}

kvb_result
ipc_handle_system_get_client_info(struct ipc_client_state *ics, uint32_t client_id, ipc_client_info *out_client_info)
{
	kvb_result ret = require_client_lister(ics, "system_get_client_info");
	if (ret != KVB_SUCCESS) {
		// On refusal the reply is zeroed rather than left as it was.
		memset(out_client_info, 0, sizeof(*out_client_info));
		return ret;
	}
	return ipc_server_get_client_info(ics->server, client_id, out_client_info);
}

kvb_result
ipc_handle_system_get_client_window_metrics(struct ipc_client_state *ics,
                                            uint32_t client_id,
                                            kvb_dp_window_metrics *out_dp_window_metrics)
{
	// One line per server slot, the first time it asks: enough to see what a
	// controller placing windows works from.
	static struct u_log_once logged[IPC_MAX_CLIENTS];
	struct ipc_server *s = ics->server;
	// The reply is zeroed first and the handler returns success either way, so an unknown client
	// or a missing compositor shows up to the caller only as all-zero metrics.
	memset(out_dp_window_metrics, 0, sizeof(*out_dp_window_metrics));
	// hold and release are paired on every path, even when xc is NULL; the compositor is used only
	// between them.
	kvb_compositor *xc = ipc_server_hold_client_compositor(s, client_id);
	const bool valid = xc != NULL && s->xsysc != NULL &&
	                   comp_d3d11_service_get_window_metrics(s->xsysc, xc, out_dp_window_metrics);
	ipc_server_release_client_compositor(s);
	const int32_t slot = ics->slot_index;
	// logged is static, shared by all calls and indexed by the caller's slot; the bound keeps a
	// slot outside 0 to IPC_MAX_CLIENTS-1 from indexing past it.
	if (slot >= 0 && slot < IPC_MAX_CLIENTS) {
		const kvb_dp_window_metrics *m = out_dp_window_metrics;
		U_LOG_ONCE_IN(&logged[slot], U_LOGGING_INFO,
		              "system_get_client_window_metrics: caller_thread=%d target_id=%u valid=%d win_px=%ux%u "
		              "win_m=%.3fx%.3f offset=(%.3f,%.3f,%.3f)",
		              slot, client_id, valid ? 1 : 0, m->window_pixel_width, m->window_pixel_height,
		              (double)m->window_width_m, (double)m->window_height_m, (double)m->window_center_offset_x_m,
		              (double)m->window_center_offset_y_m, (double)m->eye_offset_z_m);
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_system_get_clients(struct ipc_client_state *ics, ipc_client_list *out_client_list)
{
	struct ipc_server *s = ics->server;
	memset(out_client_list, 0, sizeof(*out_client_list));
	kvb_result ret = require_client_lister(ics, "system_get_clients");
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// client_lock keeps the slots from changing while they are read; ids are listed in slot order,
	// one per slot in use, so count reaches at most IPC_MAX_CLIENTS.
	os_mutex_lock(&s->client_lock);
	for (int32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		if (ipc_server_slot_in_use(s, i)) {
			out_client_list->ids[out_client_list->count++] = s->slots[i].ics.client_id;
		}
	}
	os_mutex_unlock(&s->client_lock);
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_system_get_display_status(struct ipc_client_state *ics, ipc_display_status *out_display_status)
{
	struct ipc_server *s = ics->server;
	// Zeroing leaves each valid flag at 0 unless its data is found, so a missing head, HMD or
	// D3D11 service gives a reply that reports nothing known, and the call still succeeds.
	memset(out_display_status, 0, sizeof(*out_display_status));
	kvb_device *head = s->xsysd != NULL ? s->xsysd->static_roles.head : NULL;
	if (head != NULL && head->hmd != NULL) {
		out_display_status->mode_valid = 1;
		out_display_status->mode = head->hmd->current_rendering_mode;
	}
	if (s->xsysc != NULL && comp_d3d11_service_is_d3d11_service(s->xsysc)) {
		kvb_eye_positions eyes;
		memset(&eyes, 0, sizeof(eyes));
		// eyes_tracked is set only when the service returned positions and marked them valid.
		if (comp_d3d11_service_get_system_eye_positions(s->xsysc, &eyes) && eyes.valid) {
			out_display_status->eyes_valid = 1;
			out_display_status->eyes_tracked = eyes.is_tracking;
		}
	}
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_system_set_primary_client(struct ipc_client_state *ics, uint32_t client_id)
{
	// require_workspace_controller gates this command and the other controller commands before
	// anything is logged or changed.
	kvb_result ret = require_workspace_controller(ics, __func__);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	U_LOG_I("System setting active client to %d.", (int)client_id);
	return ipc_server_set_active_client(ics->server, client_id);
}

kvb_result
ipc_handle_system_set_focused_client(struct ipc_client_state *ics, uint32_t client_id)
{
	kvb_result ret = require_workspace_controller(ics, __func__);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	U_LOG_I("System setting focused client to %u", client_id);
	// Focus is set through ipc_server_set_active_client, the same call that set_primary_client
	// makes.
	return ipc_server_set_active_client(ics->server, client_id);
}

kvb_result
ipc_handle_system_toggle_io_client(struct ipc_client_state *ics, uint32_t client_id)
{
	kvb_result ret = require_workspace_controller(ics, __func__);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	U_LOG_I("System toggling io for client %u.", client_id);
	return ipc_server_toggle_io_client(ics->server, client_id);
}

kvb_result
ipc_handle_system_toggle_io_device(struct ipc_client_state *ics, uint32_t device_id)
{
	// The device index is bounded before the class check, so an out-of-range id fails as an IPC
	// failure even for a client that is not the controller.
	if (device_id >= IPC_TOGGLE_IO_DEVICES) {
		return KVB_ERROR_IPC_FAILURE;
	}
	kvb_result ret = require_workspace_controller(ics, __func__);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	// Each call flips the flag, so two calls restore the previous state; no request sets a chosen
	// state directly.
	ics->server->idevs[device_id].io_active = !ics->server->idevs[device_id].io_active;
	return KVB_SUCCESS;
}

/*
 *
 * System devices.
 *
 */

kvb_result
ipc_handle_system_devices_get_roles(struct ipc_client_state *ics, kvb_system_roles *out_system_roles)
{
	struct ipc_server *s = ics->server;
	// Without system devices the roles are zeroed and the call fails.
	if (s->xsysd == NULL) {
		memset(out_system_roles, 0, sizeof(*out_system_roles));
		return KVB_ERROR_IPC_FAILURE;
	}
	return kvb_system_devices_get_roles(s->xsysd, out_system_roles);
}

static bool
validate_device_feature_type(uint32_t feature)
{
	if (feature >= IPC_DEVICE_FEATURE_COUNT) {
		U_LOG_E("Invalid device feature type %u", feature);
		return false;
	}
	return true;
}

// Beginning and ending a feature: the same checks the other way round.
struct feature_step
{
	// begin is both the state to refuse and the state to store: beginning refuses a feature that
	// is already true and then stores true; ending refuses one that is already false and then
	// stores false.
	bool begin;
	const char *wrong_state; // the feature is already in the state asked for
	const char *failed;      // the devices refused
	kvb_result (*call)(kvb_system_devices *xsysd, uint32_t type);
};

static const struct feature_step feature_begin = {true, "feature '%u' already used!",
                                                  "kvb_system_devices_feature_inc failed",
                                                  kvb_system_devices_feature_inc};
static const struct feature_step feature_end = {false, "feature '%u' not used!",
                                                "kvb_system_devices_feature_dec failed",
                                                kvb_system_devices_feature_dec};

static kvb_result
step_feature(struct ipc_client_state *ics, uint32_t feature, const struct feature_step *step)
{
	struct ipc_server *s = ics->server;
	if (!validate_device_feature_type(feature)) {
		return KVB_ERROR_IPC_FAILURE;
	}
	// For example, begin_feature on a feature this client already began: used is true and
	// step->begin is true, so the call fails without touching the shared count.
	if (ics->device_feature_used[feature] == step->begin) {
		U_LOG_E(step->wrong_state, feature);
		return KVB_ERROR_IPC_FAILURE;
	}
	// Missing system devices count as a failed call, so the flag stays unchanged.
	kvb_result ret = s->xsysd != NULL ? step->call(s->xsysd, feature) : KVB_ERROR_IPC_FAILURE;
	if (ret != KVB_SUCCESS) {
		U_LOG_E("%s", step->failed);
		return ret;
	}
	ics->device_feature_used[feature] = step->begin;
	return KVB_SUCCESS;
}

kvb_result
ipc_handle_system_devices_begin_feature(struct ipc_client_state *ics, uint32_t feature)
{
	return step_feature(ics, feature, &feature_begin);
}

kvb_result
ipc_handle_system_devices_end_feature(struct ipc_client_state *ics, uint32_t feature)
{
	return step_feature(ics, feature, &feature_end);
}

void
ipc_server_client_end_features(struct ipc_client_state *ics)
{
	// Ends each feature this client still holds, with one dec per feature, so the shared counts
	// drop by what this client added.
	for (uint32_t f = 0; f < IPC_DEVICE_FEATURE_COUNT; f++) {
		if (ics->device_feature_used[f]) {
			(void)ipc_handle_system_devices_end_feature(ics, f);
			// A feature the devices would not end is not retried for the
			// next client of this slot.
			ics->device_feature_used[f] = false;
		}
	}
}

kvb_result
ipc_handle_system_compositor_get_info(struct ipc_client_state *ics,
                                      kvb_system_compositor_info *out_system_compositor_info)
{
	struct ipc_server *s = ics->server;
	if (s->xsysc == NULL) {
		memset(out_system_compositor_info, 0, sizeof(*out_system_compositor_info));
		return KVB_ERROR_IPC_FAILURE;
	}
	*out_system_compositor_info = s->xsysc->info;
	return KVB_SUCCESS;
}
