// The service's server process: building the instance, system, devices and
// system compositor, the 50 ms main loop with its health records, the
// active-client bookkeeping, and the teardown.
#include "ipc_server.h"

#include "comp_d3d11_service.h"
#include "comp_null.h"
#include "hvn_version.h"
#include "os_time.h"
#include "target_plugin.h"
#include "target_instance.h"
#include "target_system.h"
#include "u_debug.h"
#include "u_logging.h"
#include "u_system.h"

#include <mmsystem.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Each option is read from the environment once and then cached. The numeric defaults are an idle
// delay of 5000 ms, a client override of 0 (none) and a health record every 10000 ms.
DEBUG_GET_ONCE_LOG_OPTION(ipc_log, "IPC_LOG", U_LOGGING_INFO)
DEBUG_GET_ONCE_BOOL_OPTION(exit_on_disconnect, "IPC_EXIT_ON_DISCONNECT", false)
DEBUG_GET_ONCE_BOOL_OPTION(exit_when_idle, "IPC_EXIT_WHEN_IDLE", false)
DEBUG_GET_ONCE_NUM_OPTION(exit_when_idle_delay_ms, "IPC_EXIT_WHEN_IDLE_DELAY_MS", 5000)
DEBUG_GET_ONCE_NUM_OPTION(max_clients, "HVN_MAX_CLIENTS", 0)
DEBUG_GET_ONCE_NUM_OPTION(health_ms, "HVN_HEALTH_MS", 10000)
DEBUG_GET_ONCE_BOOL_OPTION(service_use_d3d11, "KVB_SERVICE_USE_D3D11", true)
DEBUG_GET_ONCE_BOOL_OPTION(compositor_null, "KVB_COMPOSITOR_NULL", false)

#define LOOP_PERIOD_MS 50

/*
 *
 * The system inside the service.
 *
 */

static kvb_result
service_create_system(kvb_instance *xinst,
                      struct kvb_system **out_xsys,
                      struct kvb_system_devices **out_xsysd,
                      struct kvb_space_overseer **out_xso,
                      struct kvb_system_compositor **out_xsysc)
{
	// Builds the service system in this order: the system object, then the probed devices and
	// space overseer, then a compositor chosen by the options. Each failure destroys what was
	// already made.
	struct u_system *usys = u_system_init();
	if (usys == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	kvb_system *xsys = &usys->base;
	kvb_system_devices *xsysd = NULL;
	kvb_space_overseer *xso = NULL;
	// On this failure only the system exists so far, so only the system is destroyed.
	kvb_result ret = u_system_devices_probe_and_create(xinst, &usys->broadcast, &xsysd, &xso);
	if (ret != KVB_SUCCESS) {
		kvb_system_destroy(&xsys);
		return ret;
	}
	// A caller that passes no compositor output gets the system, devices and overseer as they are.
	// No head properties are filled and no pacing rate is worked out.
	if (out_xsysc == NULL) {
		*out_xsys = xsys;
		*out_xsysd = xsysd;
		*out_xso = xso;
		return KVB_SUCCESS;
	}

	// The head role may be empty. In that case the system properties stay unfilled, no display
	// description is requested, and pacing stays at 60 Hz.
	kvb_device *head = xsysd->static_roles.head;
	if (head != NULL) {
		U_LOG_W("System head device: '%s'", head->str);
		u_system_fill_properties(usys, head->str);
	}

	// The pacing rate comes from the active plug-in's display description.
	float rate_hz = 60.0f;
	const kvb_plugin_iface *iface = target_plugin_get_active();
	kvb_plugin_display_info record;
	// The record is zeroed and its size field is set before the plug-in sees it. If the call
	// returns false, the record is never applied below.
	memset(&record, 0, sizeof(record));
	record.size = sizeof(record);
	bool have_record = false;
	// The call needs both the capability check and a non-NULL function pointer.
	if (iface != NULL && head != NULL && KVB_PLUGIN_HAS(iface, get_display_info) && iface->get_display_info != NULL) {
		have_record = iface->get_display_info(target_plugin_get_active_context(), head, &record);
		if (have_record && record.refresh_rate_mhz != 0) {
			// refresh_rate_mhz is in thousandths of a hertz, so 59940 gives 59.94 Hz. A value of 0
			// keeps the 60 Hz default.
			rate_hz = (float)record.refresh_rate_mhz / 1000.0f;
		}
	}
	U_LOG_W("Null-compositor frame pacing: %.2f Hz", (double)rate_hz);

	kvb_system_compositor *xsysc = NULL;
	// The null-compositor option takes precedence over the D3D11 option. With both off, no
	// compositor is made and the failure path below runs.
	if (debug_get_bool_option_compositor_null()) {
		ret = null_compositor_create_system_with_dims(head, rate_hz, 0, 0, &xsysc);
	} else if (debug_get_bool_option_service_use_d3d11()) {
		U_LOG_W("Using D3D11 service compositor");
		ret = comp_d3d11_service_create_system(head, xsysd, xsys, &xsysc);
		// A success code with no compositor still counts as failure: xsysc is reset to NULL so the
		// check below unwinds.
		if (ret == KVB_SUCCESS && xsysc != NULL) {
			U_LOG_W("Service compositor ready: D3D11 service compositor (pure D3D11, no Vulkan)");
		} else {
			U_LOG_E("D3D11 service compositor creation failed (no Vulkan fallback in service mode)");
			xsysc = NULL;
		}
	} else {
		U_LOG_E("D3D11 service compositor disabled via KVB_SERVICE_USE_D3D11=0, but Vulkan is not available in "
		        "service mode");
	}
	if (xsysc == NULL) {
		U_LOG_E("Explicitly didn't request the null compositor, but no compositor is available!");
		// Teardown runs in reverse order of creation: overseer, then devices, then the system.
		kvb_space_overseer_destroy(&xso);
		kvb_system_devices_destroy(&xsysd);
		kvb_system_destroy(&xsys);
		return KVB_ERROR_VULKAN;
	}

	// The plug-in's display description and factories reach the service
	// compositor's information: a client's own display processor is made
	// from them.
	if (have_record) {
		// This is applied only when the plug-in returned a record. The display resolution step
		// after it runs in both cases.
		apply_plugin_display_info(&xsysc->info, head, iface, &record);
	}
	target_instance_resolve_displays(&xsysc->info);

	// The compositor is attached to the system before any output pointer is written.
	u_system_set_system_compositor(usys, xsysc);
	*out_xsys = xsys;
	*out_xsysd = xsysd;
	*out_xso = xso;
	*out_xsysc = xsysc;
	return KVB_SUCCESS;
}

/*
 *
 * Start-up and teardown.
 *
 */

static void
ipc_server_destroy(struct ipc_server *s)
{
	// Client threads use the compositor, devices and system: they end first.
	ipc_server_join_client_threads(s);

	// The compositor is destroyed first. Device slots are then marked inactive before the
	// overseer, devices and system are destroyed.
	kvb_syscomp_destroy(&s->xsysc);
	for (int i = 0; i < IPC_SHARED_MAX_DEVICES; i++) {
		s->idevs[i].io_active = false;
	}
	kvb_space_overseer_destroy(&s->xso);
	kvb_system_devices_destroy(&s->xsysd);
	kvb_system_destroy(&s->xsys);
	kvb_instance_destroy(&s->xinst);
	// init_all also calls this function on a partly built server, so later fields may still hold
	// their zeros from calloc when it runs.
	ipc_server_mainloop_destroy(&s->listener);
	if (s->stop_event != NULL) {
		CloseHandle(s->stop_event);
		s->stop_event = NULL;
	}
	os_mutex_destroy(&s->client_lock);
}

static uint64_t
total_memory_bytes(void)
{
	MEMORYSTATUSEX status = {0};
	status.dwLength = sizeof(status);
	// Returns 0 when the memory query fails, and that 0 is what ipc_server_client_cap receives.
	return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

static kvb_result
init_all(struct ipc_server *s, enum u_logging_level log_level, const char *pipe_name)
{
	// Every listener pipe starts as INVALID_HANDLE_VALUE rather than the zero left by calloc.
	s->log_level = log_level;
	for (uint32_t i = 0; i < IPC_LISTEN_INSTANCES; i++) {
		s->listener.pipes[i] = INVALID_HANDLE_VALUE;
	}
	if (os_mutex_init(&s->client_lock) != 0) {
		U_LOG_E("Global state lock mutex failed to init!");
		return KVB_ERROR_SYNC_PRIMITIVE_CREATION_FAILED;
	}
	// This is a manual-reset event that starts unsignalled. Once set, it stays set, so every later
	// wait in the main loop returns at once.
	s->stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
	if (s->stop_event == NULL) {
		U_LOG_E("Global state lock mutex failed to init!");
		os_mutex_destroy(&s->client_lock);
		return KVB_ERROR_SYNC_PRIMITIVE_CREATION_FAILED;
	}

	s->running = true;
	s->exit_on_disconnect = debug_get_bool_option_exit_on_disconnect();
	s->exit_when_idle = debug_get_bool_option_exit_when_idle();

	// A value of 1 or more is reported as an override. The cap itself comes from
	// ipc_server_client_cap, given the override and the machine's physical memory.
	const long override = debug_get_num_option_max_clients();
	s->max_clients = ipc_server_client_cap(override, total_memory_bytes());
	s->max_per_process = IPC_MAX_CONNECTIONS_PER_PROCESS;
	U_LOG_W("IPC: admitting up to %u concurrent clients (compile bound %u; %s).", s->max_clients, IPC_MAX_CLIENTS,
	        override >= 1 ? "HVN_MAX_CLIENTS override" : "auto from box specs");

	s->last_disconnect_time_ns = 0;
	// Milliseconds are converted to nanoseconds to match the monotonic clock, so the default 5000
	// ms gives 5,000,000,000 ns. The cast to int64_t happens before the multiply.
	s->exit_when_idle_delay_ns = (int64_t)debug_get_num_option_exit_when_idle_delay_ms() * 1000000;

	kvb_result ret = t_instance_create(NULL, &s->xinst);
	if (ret != KVB_SUCCESS) {
		U_LOG_PRINT_RESULT(U_LOGGING_ERROR, ret, "kvb_instance_create");
		ipc_server_destroy(s);
		return ret;
	}
	// The service's own system: the service compositor instead of the
	// in-process one.
	s->xinst->create_system = service_create_system;
	ret = kvb_instance_create_system(s->xinst, &s->xsys, &s->xsysd, &s->xso, &s->xsysc);
	if (ret != KVB_SUCCESS) {
		U_LOG_PRINT_RESULT(U_LOGGING_ERROR, ret, "kvb_instance_create_system");
		ipc_server_destroy(s);
		return ret;
	}

	// Collects each distinct tracking origin in first-seen device order. An origin shared by
	// several devices is listed once, and origins beyond IPC_SHARED_MAX_ORIGINS are left out.
	uint32_t origins = 0;
	for (int i = 0; i < IPC_SHARED_MAX_DEVICES; i++) {
		kvb_device *xdev = s->xsysd->xdevs[i];
		s->idevs[i].xdev = xdev;
		// A slot is I/O-active exactly when it holds a device.
		s->idevs[i].io_active = xdev != NULL;
		if (xdev == NULL || xdev->tracking_origin == NULL) {
			continue;
		}
		bool listed = false;
		for (uint32_t o = 0; o < origins; o++) {
			listed = listed || s->xtracks[o] == xdev->tracking_origin;
		}
		if (!listed && origins < IPC_SHARED_MAX_ORIGINS) {
			s->xtracks[origins++] = xdev->tracking_origin;
		}
	}

	// On failure, the teardown covers the instance, system and devices that were already created.
	if (ipc_server_mainloop_init(&s->listener, pipe_name) != KVB_SUCCESS) {
		ret = KVB_ERROR_IPC_MAINLOOP_FAILED_TO_INIT;
		U_LOG_PRINT_RESULT(U_LOGGING_ERROR, ret, "ipc_server_mainloop_init");
		ipc_server_destroy(s);
		return ret;
	}

	// -1 marks no active client, no controller and no last active client. Every slot points back
	// at the server and has no slot index yet.
	s->active_client_index = -1;
	s->controller_slot = -1;
	s->last_active_client_index = -1;
	s->connected_client_count = 0;
	s->next_layer_slot = 0;
	for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
		s->slots[i].ics.server = s;
		s->slots[i].ics.slot_index = -1;
	}
	return KVB_SUCCESS;
}

/*
 *
 * The main loop.
 *
 */

static const char *
yes_no(bool b)
{
	return b ? "y" : "n";
}

static void
emit_health_if_elapsed(struct ipc_server *s)
{
	// A period below 1 ms turns health records off.
	const long period_ms = debug_get_num_option_health_ms();
	if (period_ms < 1) {
		return;
	}
	const int64_t now = os_monotonic_get_ns();
	// last_health_ns starts at 0 from calloc, so the first call always logs. After that, one
	// record is logged per period: every 10,000,000,000 ns at the default 10000 ms.
	if (s->last_health_ns != 0 && now - s->last_health_ns < (int64_t)period_ms * 1000000) {
		return;
	}
	s->last_health_ns = now;

	// The per-slot lines and the summary are all built under client_lock, so the client count and
	// the active index agree with each other.
	os_mutex_lock(&s->client_lock);
	uint32_t clients = 0;
	for (int32_t i = 0; i < IPC_MAX_CLIENTS; i++) {
		const struct ipc_client_slot *slot = &s->slots[i];
		if (slot->state != IPC_THREAD_RUNNING) {
			continue;
		}
		clients++;
		const struct ipc_client_state *ics = &slot->ics;
		const bool active = i == s->active_client_index;
		U_LOG_W("[HEALTH] slot=%u id=%u pid=%d class=%s name='%s' session=%c%c%c io=%s primary=%s%s swapchains=%u "
		        "spaces=%u",
		        (unsigned)i, ics->client_id, ics->caller_pid, ics->class_settled ? "verified" : "unverified",
		        ics->client_description.application_name[0] != '\0' ? ics->client_description.application_name
		                                                            : "?",
		        ics->session_active ? 'a' : '-', ics->session_visible ? 'v' : '-', ics->session_focused ? 'f' : '-',
		        yes_no(ics->io_active), yes_no(active), active ? " ACTIVE" : "", ics->swapchain_count, ics->space_count);
	}
	char lease[32];
	// This is called with client_lock already held. A connected controller takes precedence over
	// an active slot in the lease label.
	if (ipc_server_controller_connected_locked(s)) {
		snprintf(lease, sizeof(lease), "controller");
	} else if (s->active_client_index >= 0) {
		snprintf(lease, sizeof(lease), "slot=%d", s->active_client_index);
	} else {
		snprintf(lease, sizeof(lease), "none");
	}
	// window_s is in whole seconds, so a 1500 ms period prints 1.
	U_LOG_W("[HEALTH] clients=%u/%u active_idx=%d lease=%s device=%s dp=%s window_s=%ld", clients, s->max_clients,
	        s->active_client_index, lease, "ok", s->xsysc != NULL ? "ok" : "n/a", period_ms / 1000);
	os_mutex_unlock(&s->client_lock);
}

static void
check_idle_exit(struct ipc_server *s)
{
	os_mutex_lock(&s->client_lock);
	// Any connected client blocks idle exit, and so does a last_disconnect_time_ns of 0, its value
	// from init_all. At the default delay, the server stops once 5 s have passed since that time.
	if (s->exit_when_idle && s->connected_client_count == 0 && s->last_disconnect_time_ns != 0 &&
	    os_monotonic_get_ns() - s->last_disconnect_time_ns >= s->exit_when_idle_delay_ns) {
		U_LOG_IFL_I(s->log_level, "All clients disconnected for %u milliseconds, shutting down.",
		        (unsigned)(s->exit_when_idle_delay_ns / 1000000));
		// ipc_server_stop is called with client_lock held.
		ipc_server_stop(s);
	}
	os_mutex_unlock(&s->client_lock);
}

static int
ipc_server_main_loop(struct ipc_server *s)
{
	while (s->running) {
		// The stop event cuts the pause short.
		WaitForSingleObject(s->stop_event, LOOP_PERIOD_MS);

		// Copies the head's current rendering mode into the shared block of every running client
		// under the lock. Slots whose block is not open yet are skipped.
		kvb_device *head = s->xsysd != NULL ? s->xsysd->static_roles.head : NULL;
		if (head != NULL && head->hmd != NULL) {
			os_mutex_lock(&s->client_lock);
			for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
				if (s->slots[i].state == IPC_THREAD_RUNNING && s->slots[i].ics.ism != NULL) {
					s->slots[i].ics.ism->head_active_rendering_mode = head->hmd->current_rendering_mode;
				}
			}
			os_mutex_unlock(&s->client_lock);
		}

		ipc_server_follow_compositor_focus(s);
		ipc_server_refresh_display_info_if_due(s, os_monotonic_get_ns());

		emit_health_if_elapsed(s);
		check_idle_exit(s);
		// running is checked again because check_idle_exit may have just stopped the server. In
		// that case no new connections are polled.
		if (s->running) {
			ipc_server_mainloop_poll(s, &s->listener);
		}
	}
	return 0;
}

int
ipc_server_main(int argc, char *argv[], const struct ipc_server_main_info *info)
{
	(void)argc;
	(void)argv;
	const enum u_logging_level level = debug_get_log_option_ipc_log();
	U_LOG_IFL_I(level, "%s '%s' starting up...", "Halvorn Runtime (based on Pellux/KVB)", "v" HVN_VERSION_STRING);

	// calloc leaves zeroed fields that later code reads as starting values, such as last_health_ns
	// and the tracking origin table.
	struct ipc_server *s = (struct ipc_server *)calloc(1, sizeof(*s));
	if (s == NULL) {
		return -1;
	}
	s->workspace_active = info != NULL && info->workspace;
	if (s->workspace_active) {
		U_LOG_IFL_I(s->log_level, "Workspace mode enabled (--workspace)");
	}
	// Requests a 1 ms system timer resolution so the 50 ms waits keep time. Every return after
	// this point ends it with timeEndPeriod(1).
	timeBeginPeriod(1);

	kvb_result ret = init_all(s, level, IPC_PIPE_NAME);
	if (ret != KVB_SUCCESS) {
		U_LOG_PRINT_RESULT(U_LOGGING_ERROR, ret, "init_all");
		// init_all has already torn down what it built, so only the struct itself is freed here.
		free(s);
		timeEndPeriod(1);
		return -1;
	}
	// Workspace mode can reach the compositor only after init_all has created it.
	if (s->workspace_active && s->xsysc != NULL) {
		comp_d3d11_service_set_workspace_mode(s->xsysc, true);
		U_LOG_IFL_I(s->log_level, "Workspace mode propagated to system compositor");
	}

	int result = ipc_server_main_loop(s);
	// Teardown runs only after the loop returns, which happens once running has been cleared.
	ipc_server_destroy(s);
	free(s);
	timeEndPeriod(1);
	U_LOG_IFL_I(level, "Server exiting: '%i'", result);
	return result;
}
