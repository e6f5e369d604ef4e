// The commands that look at single layers of the system: input providers,
// connected displays and their claims, the service's clients, and the two
// prober checks.
#include "cli.h"
#include "cli_report.h"

#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "kvb_instance.h"

#include "kvb_output.h"
#include "os_time.h"
#include "p_prober.h"
#include "target_input_plugin.h"
#include "target_plugin.h"
#include "u_display_desktop.h"

#include <windows.h>

#include <cjson/cJSON.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * input
 *
 */

static int
input_usage(void)
{
	// Every usage path returns 1, so an unknown or missing subcommand ends with a nonzero exit
	// code.
	printf("Usage: halvorn-cli input <list|haptic-test>\n");
	printf("  list [--json]          Enumerate registered input providers + predicted active one.\n");
	printf("  haptic-test [seconds]  Headless: fire vibrations on the hand-role devices (default 5 s).\n");
	printf("                         Pair with scripts/net_input_feeder.py --assert-haptic.\n");
	return 1;
}

static int
input_list(int argc, char **argv)
{
	// Filled by input_enumerate_registry; count is the number of records written, at most
	// INPUT_PROVIDERS_MAX.
	static struct input_provider_record records[INPUT_PROVIDERS_MAX];
	int count = input_enumerate_registry(records, INPUT_PROVIDERS_MAX);
	bool force_qwerty = target_read_force_qwerty();
	// Picks the enabled record with the lowest probe_order, and strict "<" keeps the earlier
	// record on a tie. Example: enabled orders 20, 10, 10 give index 1. It stays -1 when nothing
	// is enabled.
	int selected = -1;
	for (int i = 0; i < count; i++) {
		if (records[i].enabled && (selected < 0 || records[i].probe_order < records[selected].probe_order)) {
			selected = i;
		}
	}
	if (cli_has_flag(argc, argv, "--json")) {
		cJSON *doc = cJSON_CreateObject();
		cJSON_AddBoolToObject(doc, "force_qwerty", force_qwerty);
		cJSON *list = cJSON_AddArrayToObject(doc, "providers");
		for (int i = 0; i < count; i++) {
			const struct input_provider_record *r = &records[i];
			char binary[512];
			// The wide binary path is converted to UTF-8; on failure the buffer holds "" and an
			// empty path is printed.
			cli_utf8_from_wide(r->binary, binary, sizeof(binary));
			cJSON *o = cJSON_CreateObject();
			cJSON_AddStringToObject(o, "id", r->id);
			cJSON_AddStringToObject(o, "display_name", r->display_name);
			cJSON_AddStringToObject(o, "vendor", r->vendor);
			cJSON_AddStringToObject(o, "version", r->version);
			cJSON_AddNumberToObject(o, "probe_order", r->probe_order);
			cJSON_AddStringToObject(o, "binary_path", binary);
			cJSON_AddBoolToObject(o, "enabled", r->enabled != 0);
			// With ForceQwerty set, no provider is marked active, even though a selection was
			// computed.
			cJSON_AddBoolToObject(o, "active", i == selected && !force_qwerty);
			cJSON_AddItemToArray(list, o);
		}
		cli_print_document(doc);
		return 0;
	}
	printf(" :: Registered input providers\n");
	if (count == 0) {
		printf("\t(none \xe2\x80\x94 discovery root absent or empty; qwerty keeps the hand roles)\n");
		return 0;
	}
	if (force_qwerty) {
		printf("\tForceQwerty override: SET \xe2\x80\x94 providers are skipped, qwerty claims the hand roles.\n");
	}
	for (int i = 0; i < count; i++) {
		const struct input_provider_record *r = &records[i];
		char binary[512];
		cli_utf8_from_wide(r->binary, binary, sizeof(binary));
		// The '*' marker follows the same rule as "active" in the JSON output: the selected index,
		// and only when ForceQwerty is off.
		printf("\t%s id='%s' name='%s' ProbeOrder=%u%s\n", i == selected && !force_qwerty ? "* " : "  ", r->id,
		       cli_or_q(r->display_name), r->probe_order, r->enabled ? "" : " [disabled]");
		printf("\t     %s\n", binary);
	}
	printf("\t('*' = the provider the loader would select.)\n");
	return 0;
}

#define HAPTIC_OUTPUT_NAME 0x1000u

static const char *
device_name_or_none(kvb_device *d)
{
	// Also used to print role assignments when a hand role has no device.
	return d != NULL ? d->str : "<none>";
}

static int
input_haptic_test(int argc, char **argv)
{
	// The optional duration is argv[3]; values outside 1 to 300, or text with no leading digits,
	// leave the default of 5. strtol stops at the first non-digit, so "12s" gives 12.
	int seconds = 5;
	if (argc >= 4) {
		char *end = NULL;
		long v = strtol(argv[3], &end, 10);
		if (end != argv[3] && v >= 1 && v <= 300) {
			seconds = (int)v;
		}
	}
	// A failed system creation leaves holder.devices null, and then the test fails with exit 1.
	static struct cli_report report;
	struct cli_report_holder holder;
	cli_gather_report(&report, &holder);
	if (holder.devices == NULL) {
		printf("FAIL: system creation failed \xe2\x80\x94 cannot run haptic test.\n");
		cli_report_teardown(&holder);
		return 1;
	}
	printf("Firing haptics on the hand-role devices for %d s (2 Hz)...\n", seconds);
	fflush(stdout);
	uint64_t previous_generation = 0;
	unsigned fired = 0, samples = 0;
	// Two rounds per second, each followed by a 500 ms sleep, so 5 seconds gives 10 rounds.
	for (int round = 0; round < 2 * seconds; round++) {
		// The roles are re-read every round, so hand devices that appear or change during the
		// window are picked up.
		kvb_system_roles roles = cli_current_roles(holder.devices);
		kvb_device *left = cli_device_at(holder.devices, roles.left);
		kvb_device *right = cli_device_at(holder.devices, roles.right);
		// Role names are printed only when the generation changes, including the first time it
		// differs from 0.
		if (roles.generation_id != previous_generation) {
			printf("roles (generation %u): left='%s' right='%s'\n", (unsigned)roles.generation_id,
			       device_name_or_none(left), device_name_or_none(right));
			previous_generation = roles.generation_id;
		}
		// A round fires only when both hands are present; fired counts those rounds.
		if (left != NULL && right != NULL) {
			union kvb_output_value value;
			memset(&value, 0, sizeof(value));
			value.vibration.type = KVB_OUTPUT_VALUE_TYPE_VIBRATION;
			value.vibration.frequency = 160.0f;
			// Amplitude cycles through 0.25, 0.5, 0.75 and 1.0 as round % 4 goes from 0 to 3.
			value.vibration.amplitude = 0.25f + 0.25f * (float)(round % 4);
			value.vibration.duration_ns = 100000000;
			// Devices without a set_output callback are skipped but still counted as fired.
			if (left->set_output != NULL) {
				kvb_device_set_output(left, HAPTIC_OUTPUT_NAME, &value);
			}
			if (right->set_output != NULL) {
				kvb_device_set_output(right, HAPTIC_OUTPUT_NAME, &value);
			}
			fired++;
			kvb_device_update_inputs(left);
			kvb_space_relation rel;
			memset(&rel, 0, sizeof(rel));
			// The grip pose is asked for 10 ms ahead, and it is only printed and counted when its
			// position is flagged as tracked.
			if (kvb_device_get_tracked_pose(left, KVB_INPUT_SIMPLE_GRIP_POSE, os_monotonic_get_ns() + 10000000,
			                                &rel) == KVB_SUCCESS &&
			    (rel.relation_flags & KVB_SPACE_RELATION_POSITION_TRACKED_BIT)) {
				printf("left grip @+10ms: (%.3f, %.3f, %.3f)\n", (double)rel.pose.position.x,
				       (double)rel.pose.position.y, (double)rel.pose.position.z);
				samples++;
			}
		}
		fflush(stdout);
		Sleep(500);
	}
	printf("Done \xe2\x80\x94 fired %u haptic event(s) per hand; %u tracked pose sample(s).\n", fired, samples);
	cli_report_teardown(&holder);
	// Exit 1 when no round ever found both hands, even if the system was created.
	if (fired == 0) {
		printf("FAIL: the hand roles were never populated during the window.\n");
		return 1;
	}
	return 0;
}

int
cli_command_input(int argc, char **argv)
{
	if (argc < 3) {
		return input_usage();
	}
	if (strcmp(argv[2], "list") == 0) {
		return input_list(argc, argv);
	}
	if (strcmp(argv[2], "haptic-test") == 0) {
		return input_haptic_test(argc, argv);
	}
	printf("error: unknown 'input' subcommand '%s'.\n\n", argv[2]);
	return input_usage();
}

/*
 *
 * displays
 *
 */

static void
manufacturer_letters(uint16_t raw, char out[4])
{
	// The two bytes are swapped first, then three 5-bit fields are read from bit 10 down. Example:
	// raw 0x3412 gives word 0x1234, and the fields 4, 17 and 20 give "DQT". A field of 0 or above
	// 26 becomes '?'.
	uint16_t word = (uint16_t)((raw >> 8) | (raw << 8));
	for (int i = 0; i < 3; i++) {
		unsigned code = (word >> (10 - 5 * i)) & 0x1Fu;
		out[i] = code >= 1 && code <= 26 ? (char)('A' + code - 1) : '?';
	}
	out[3] = '\0';
}

static void
claim_apis(const kvb_resolved_display *d, char *out, size_t size)
{
	// Each non-null factory adds its name, joined by '|'; the factory_other slot is printed as
	// "metal". For example, vk and d3d12 give "vk|d3d12", and no factory at all gives "(none)".
	const void *factories[5] = {d->factory_vk, d->factory_d3d11, d->factory_d3d12, d->factory_gl, d->factory_other};
	static const char *const names[5] = {"vk", "d3d11", "d3d12", "gl", "metal"};
	out[0] = '\0';
	for (int i = 0; i < 5; i++) {
		if (factories[i] != NULL) {
			size_t used = strlen(out);
			snprintf(out + used, size - used, "%s%s", used > 0 ? "|" : "", names[i]);
		}
	}
	if (out[0] == '\0') {
		cli_copy(out, size, "(none)");
	}
}

static int
displays_claims(const struct u_display_desktop_monitors *monitors, bool json)
{
	kvb_plugin_display_desc descs[U_DISPLAY_DESKTOP_MAX_MONITORS];
	// Only monitors that a registered plug-in claims end up in list, so claimed_count can be
	// smaller than monitor_count.
	uint32_t count = target_plugin_build_display_descs(monitors, descs, U_DISPLAY_DESKTOP_MAX_MONITORS);
	static kvb_resolved_display_list list;
	target_plugin_resolve_displays(descs, count, &list);
	if (json) {
		cJSON *doc = cJSON_CreateObject();
		cJSON_AddNumberToObject(doc, "monitor_count", count);
		cJSON_AddNumberToObject(doc, "claimed_count", list.count);
		cJSON *claims = cJSON_AddArrayToObject(doc, "claims");
		for (uint32_t i = 0; i < list.count; i++) {
			const kvb_resolved_display *d = &list.displays[i];
			char id[24], apis[64];
			snprintf(id, sizeof(id), "0x%016llx", (unsigned long long)d->monitor_id);
			claim_apis(d, apis, sizeof(apis));
			cJSON *o = cJSON_CreateObject();
			cJSON_AddStringToObject(o, "monitor_id", id);
			cJSON_AddStringToObject(o, "plugin_id", d->plugin_identifier);
			cJSON_AddStringToObject(o, "confidence", cli_confidence_label(d->confidence));
			cJSON_AddNumberToObject(o, "confidence_value", d->confidence);
			cJSON_AddStringToObject(o, "supported_apis", apis);
			cJSON_AddStringToObject(o, "serial", d->label);
			cJSON_AddNumberToObject(o, "pixel_width", d->width_pixels);
			cJSON_AddNumberToObject(o, "pixel_height", d->height_pixels);
			cJSON_AddNumberToObject(o, "screen_left", d->desktop_left);
			cJSON_AddNumberToObject(o, "screen_top", d->desktop_top);
			cJSON_AddItemToArray(claims, o);
		}
		cli_print_document(doc);
		return 0;
	}
	printf(" :: Per-display DP claims (resolved registry, #69)\n");
	if (list.count == 0) {
		printf("\t(no monitor was claimed by any registered plug-in; %u monitor(s) enumerated)\n", count);
		return 0;
	}
	for (uint32_t i = 0; i < list.count; i++) {
		const kvb_resolved_display *d = &list.displays[i];
		char apis[64];
		claim_apis(d, apis, sizeof(apis));
		// The 64-bit monitor id is printed as 16 zero-padded hex digits, matching the JSON
		// "monitor_id" string.
		printf("\tmonitor 0x%016llx  %ux%u @ (%d,%d)\n", (unsigned long long)d->monitor_id, d->width_pixels,
		       d->height_pixels, d->desktop_left, d->desktop_top);
		printf("\t    plug-in='%s'  confidence=%s  apis=%s%s%s\n", d->plugin_identifier,
		       cli_confidence_label(d->confidence), apis, d->label[0] != '\0' ? "  serial=" : "", d->label);
	}
	return 0;
}

int
cli_command_displays(int argc, char **argv)
{
	static struct u_display_desktop_monitors monitors;
	// Monitors are enumerated before the flags are read, so "--claims" works from the same
	// snapshot.
	u_display_desktop_enumerate_monitors(&monitors);
	bool json = cli_has_flag(argc, argv, "--json");
	if (cli_has_flag(argc, argv, "--claims")) {
		return displays_claims(&monitors, json);
	}
	if (json) {
		cJSON *doc = cJSON_CreateObject();
		cJSON_AddNumberToObject(doc, "count", monitors.count);
		cJSON *list = cJSON_AddArrayToObject(doc, "displays");
		for (uint32_t i = 0; i < monitors.count; i++) {
			const struct u_display_desktop_monitor *m = &monitors.entries[i];
			char letters[4], product[8];
			manufacturer_letters(m->manufacturer_code, letters);
			snprintf(product, sizeof(product), "%04X", m->product_code);
			cJSON *o = cJSON_CreateObject();
			cJSON_AddNumberToObject(o, "index", i);
			cJSON_AddStringToObject(o, "manufacturer", letters);
			cJSON_AddStringToObject(o, "product", product);
			cJSON_AddNumberToObject(o, "manufacturer_id_raw", m->manufacturer_code);
			cJSON_AddNumberToObject(o, "product_id_raw", m->product_code);
			cJSON_AddNumberToObject(o, "pixel_width", m->width);
			cJSON_AddNumberToObject(o, "pixel_height", m->height);
			cJSON_AddNumberToObject(o, "refresh_hz", m->refresh_rate_hz);
			cJSON_AddNumberToObject(o, "screen_left", m->left);
			cJSON_AddNumberToObject(o, "screen_top", m->top);
			cJSON_AddBoolToObject(o, "primary", m->primary != 0);
			cJSON_AddItemToArray(list, o);
		}
		// The diagnostic counters come from the enumeration itself and help explain a count of
		// zero.
		cJSON *diag = cJSON_AddObjectToObject(doc, "diag");
		cJSON_AddNumberToObject(diag, "error", monitors.status);
		cJSON_AddNumberToObject(diag, "gdi_count", monitors.monitors_enumerated);
		cJSON_AddNumberToObject(diag, "setupdi_count", monitors.devices_seen);
		cJSON_AddNumberToObject(diag, "edid_read_count", monitors.edid_records);
		cJSON_AddNumberToObject(diag, "displayconfig_count", monitors.fallback_entries);
		cJSON_AddNumberToObject(diag, "win32_error", monitors.last_error);
		cli_print_document(doc);
		return 0;
	}
	printf(" :: Connected displays (EDID)\n");
	if (monitors.count == 0) {
		printf("\t(none enumerated; diag_error=%d gdi=%u setupdi=%u edid_reads=%u win32err=%u)\n", (int)monitors.status,
		       monitors.monitors_enumerated, monitors.devices_seen, monitors.edid_records, monitors.last_error);
		printf("\tNote: EDID enumeration is Windows-only; other platforms report none.\n");
		return 0;
	}
	for (uint32_t i = 0; i < monitors.count; i++) {
		const struct u_display_desktop_monitor *m = &monitors.entries[i];
		char letters[4];
		manufacturer_letters(m->manufacturer_code, letters);
		printf("\t[%u] %s %04X  %ux%u @ %uHz  pos (%d,%d)%s\n", i, letters, m->product_code, (unsigned)m->width,
		       (unsigned)m->height, m->refresh_rate_hz, m->left, m->top, m->primary ? "  [primary]" : "");
	}
	return 0;
}

/*
 *
 * clients
 *
 */

static const char *const client_classes[] = {"APP", "CONTROLLER", "PRESENT_OWNER", "RELAY", "PROVIDER_HOST", "DIAG"};
#define CLIENT_CLASS_COUNT (sizeof(client_classes) / sizeof(client_classes[0]))

static const char *
client_class_name(uint32_t client_class)
{
	// A class value outside the table prints as "?".
	return client_class < CLIENT_CLASS_COUNT ? client_classes[client_class] : "?";
}

// Connects as the runtime library does: the service's identity is checked,
// the version compared and this tool described; the service verifies the
// declared class by the image of the process that opened the pipe.
static kvb_result
connect_to_service(struct ipc_connection *conn, const char *application_name, uint32_t client_class)
{
	ipc_client_description d;
	memset(&d, 0, sizeof(d));
	// The name is cut to fit application_name and stays NUL-terminated.
	snprintf(d.application_name, sizeof(d.application_name), "%s", application_name);
	d.client_class = client_class;
	return ipc_client_connection_init(conn, U_LOGGING_ERROR, &d);
}

// The connection and the shared memory it mapped.
static void
disconnect_from_service(struct ipc_connection *conn)
{
	// The view and its handle are each released at most once and cleared before the connection
	// itself is finished.
	if (conn->ism != NULL) {
		UnmapViewOfFile(conn->ism);
		conn->ism = NULL;
	}
	if (conn->ism_handle != NULL) {
		CloseHandle(conn->ism_handle);
		conn->ism_handle = NULL;
	}
	ipc_client_connection_fini(conn);
}

// A client's name is whatever the client wrote: it is printed as a quoted
// string with quotes, backslashes and control characters escaped (as JSON
// writes them), so that it never reads as more of the listing.
static void
quote_name(const char *name, char *out, size_t size)
{
	// The loop stops once fewer than 9 bytes remain, leaving room for the longest escape (6
	// bytes), the closing quote and the terminator. A long name is therefore cut, but its quotes
	// stay balanced.
	size_t n = 0;
	out[n++] = '"';
	for (const unsigned char *c = (const unsigned char *)name; *c != '\0' && n + 8 < size; c++) {
		switch (*c) {
		case '"': n += (size_t)snprintf(out + n, size - n, "\\\""); break;
		case '\\': n += (size_t)snprintf(out + n, size - n, "\\\\"); break;
		case '\n': n += (size_t)snprintf(out + n, size - n, "\\n"); break;
		case '\r': n += (size_t)snprintf(out + n, size - n, "\\r"); break;
		case '\t': n += (size_t)snprintf(out + n, size - n, "\\t"); break;
		default:
			if (*c < 0x20 || *c == 0x7f) {
				n += (size_t)snprintf(out + n, size - n, "\\u%04x", (unsigned)*c);
			} else {
				out[n++] = (char)*c;
			}
		}
	}
	out[n++] = '"';
	out[n] = '\0';
}

static void
print_client(const ipc_client_info *info, bool json, bool first)
{
	const char *cls = client_class_name(info->verified_class);
	char name[IPC_APPLICATION_NAME_SIZE * 6 + 8];
	quote_name(info->application_name, name, sizeof(name));
	if (json) {
		// The name is already quoted and escaped by quote_name, so it is inserted without extra
		// quotes; first decides whether a separating comma comes before the object.
		printf("%s{\"id\": %u, \"pid\": %d, \"class\": \"%s\", \"name\": %s, \"active\": %s, \"visible\": %s, "
		       "\"focused\": %s, \"primary\": %s, \"io_active\": %s}",
		       first ? "" : ", ", info->id, (int)info->pid, cls, name, info->active ? "true" : "false",
		       info->visible ? "true" : "false", info->focused ? "true" : "false", info->primary ? "true" : "false",
		       info->io_active ? "true" : "false");
		return;
	}
	// The tool's own connection is recognised by name together with the DIAG class, so another
	// client that only uses the name is not marked as self.
	const bool self =
	    strcmp(info->application_name, "halvorn-cli") == 0 && info->verified_class == IPC_CLIENT_CLASS_DIAG;
	printf("%-5u %-7d %-14s %-34s %c%c%c      %c%s\n", info->id, (int)info->pid, cls, name, info->active ? 'a' : '-',
	       info->visible ? 'v' : '-', info->focused ? 'f' : '-', info->io_active ? 'y' : 'n',
	       self ? "  (self)" : (info->primary ? "  PRIMARY" : ""));
}

int
cli_command_clients(int argc, char **argv)
{
	bool json = false;
	// DIAG is the default. "--declare" picks the class whose name matches the next argument
	// exactly; an unknown name, or "--declare" as the last argument, leaves the default.
	uint32_t client_class = IPC_CLIENT_CLASS_DIAG;
	for (int i = 2; i < argc; i++) {
		if (strcmp(argv[i], "--json") == 0) {
			json = true;
		} else if (strcmp(argv[i], "--declare") == 0 && i + 1 < argc) {
			i++;
			for (uint32_t c = 0; c < CLIENT_CLASS_COUNT; c++) {
				if (strcmp(argv[i], client_classes[c]) == 0) {
					client_class = c;
				}
			}
		}
	}
	struct ipc_connection conn;
	kvb_result r = connect_to_service(&conn, "halvorn-cli", client_class);
	if (r != KVB_SUCCESS) {
		if (json) {
			printf("{\"connected\": false, \"kvb_result\": %d}\n", (int)r);
		} else {
			printf("halvorn-cli clients: not connected to the service (kvb_result=%d%s).\n", (int)r,
			       r == -40 ? " = CLIENT_LIMIT_REACHED, class quota exhausted" : "");
			printf("  Is halvorn-service running? On Windows, run from a NON-elevated prompt.\n");
		}
		// Exit code 2 means the service could not be reached or queried; 0 means the listing was
		// printed.
		return 2;
	}
	uint8_t workspace_active = 0;
	// If the workspace query fails, the mode is reported as off and the listing still goes ahead.
	if (ipc_call_workspace_get_state(&conn, &workspace_active) != KVB_SUCCESS) {
		workspace_active = 0;
	}
	ipc_client_list list;
	memset(&list, 0, sizeof(list));
	r = ipc_call_system_get_clients(&conn, &list);
	if (r != KVB_SUCCESS) {
		printf("system_get_clients failed: %d\n", (int)r);
		disconnect_from_service(&conn);
		return 2;
	}
	// The count reported by the service is capped at IPC_MAX_CLIENTS so that list.ids is never
	// read past its end.
	const uint32_t count = list.count < IPC_MAX_CLIENTS ? list.count : IPC_MAX_CLIENTS;
	if (json) {
		printf("{\"connected\": true, \"workspace_active\": %s, \"clients\": [", workspace_active ? "true" : "false");
	} else {
		printf("service: connected, workspace_mode=%s, clients=%u\n", workspace_active ? "on" : "off", count);
		printf("%-5s %-7s %-14s %-34s %-8s %-3s\n", "id", "pid", "class", "name", "session", "io");
	}
	bool first = true;
	for (uint32_t i = 0; i < count; i++) {
		ipc_client_info info;
		memset(&info, 0, sizeof(info));
		// A client whose info cannot be read (for example, one that left after the list was taken)
		// is skipped, and first only changes after a client is printed, so the JSON commas stay
		// correct.
		if (ipc_call_system_get_client_info(&conn, list.ids[i], &info) != KVB_SUCCESS) {
			continue;
		}
		// The name is forced to end within its buffer before quote_name scans it.
		info.application_name[sizeof(info.application_name) - 1] = '\0';
		print_client(&info, json, first);
		first = false;
	}
	if (json) {
		printf("]}\n");
	} else {
		printf("(this listing includes halvorn-cli's own DIAG connection)\n");
	}
	disconnect_from_service(&conn);
	return 0;
}

/*
 *
 * test and probe
 *
 */

static int
exiting(int code)
{
	printf(" :: Exiting '%i'\n", code);
	return code;
}

static const char *
role_name(kvb_device *d)
{
	return d != NULL ? d->str : "<none>";
}

int
cli_command_test(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	// Zero-initialised so that cli_report_teardown can be called on any early path, with only the
	// members set so far being non-null.
	struct cli_report_holder h = {0};
	printf(" :: Creating instance!\n");
	if (cli_instance_create(&h.instance) != KVB_SUCCESS) {
		return exiting(0);
	}
	kvb_prober *xp = NULL;
	if (kvb_instance_get_prober(h.instance, &xp) != KVB_SUCCESS || xp == NULL) {
		cli_report_teardown(&h);
		return exiting(0);
	}
	printf(" :: Probing!\n");
	// The probe refreshes the device list before it is dumped.
	if (kvb_prober_probe(xp) != KVB_SUCCESS) {
		cli_report_teardown(&h);
		return exiting(-1);
	}
	printf(" :: Dumping!\n");
	fflush(stdout);
	kvb_result c = xp->dump(xp, true);
	if (c != KVB_SUCCESS) {
		cli_report_teardown(&h);
		return exiting(c);
	}
	printf(" :: Creating system devices!\n");
	c = kvb_instance_create_system(h.instance, &h.system, &h.devices, &h.space_overseer, NULL);
	// Device slot 0 must be filled; the message printed tells which of the three conditions
	// failed.
	if (c != KVB_SUCCESS || h.devices == NULL || h.devices->xdevs[0] == NULL) {
		if (c != KVB_SUCCESS) {
			printf("\tCall to kvb_instance_create_system failed! '%i'\n", c);
		} else if (h.devices == NULL) {
			printf("\tNo kvb_system_devices returned!\n");
		} else {
			printf("\tNo HMD found! :(\n");
		}
		cli_report_teardown(&h);
		return exiting(-1);
	}
	kvb_system_devices *devs = h.devices;
	printf(" :: Listing created devices!\n");
	// Every slot is scanned, since filled slots need not be contiguous.
	for (uint32_t i = 0; i < KVB_SYSTEM_MAX_DEVICES; i++) {
		if (devs->xdevs[i] != NULL) {
			printf("\t%2u: %s\n", i, devs->xdevs[i]->str);
		}
	}
	// Head, eyes, face, body and hand tracking come from the static roles; left, right and gamepad
	// come from the current dynamic roles, resolved to devices by index.
	kvb_system_roles roles = cli_current_roles(devs);
	printf(" :: Listing role assignments!\n");
	printf("\thead:                %s\n", role_name(devs->static_roles.head));
	printf("\teyes:                %s\n", role_name(devs->static_roles.eyes));
	printf("\tface:                %s\n", role_name(devs->static_roles.face));
	printf("\tbody:                %s\n", role_name(devs->static_roles.body));
	printf("\tleft:                %s\n", role_name(cli_device_at(devs, roles.left)));
	printf("\tright:               %s\n", role_name(cli_device_at(devs, roles.right)));
	printf("\tgamepad:             %s\n", role_name(cli_device_at(devs, roles.gamepad)));
	printf("\thand_tracking.unobstructed.left:  %s\n", role_name(devs->static_roles.hand_tracking.unobstructed.left));
	printf("\thand_tracking.unobstructed.right: %s\n", role_name(devs->static_roles.hand_tracking.unobstructed.right));
	printf("\thand_tracking.conforming.left:  %s\n", role_name(devs->static_roles.hand_tracking.conforming.left));
	printf("\thand_tracking.conforming.right: %s\n", role_name(devs->static_roles.hand_tracking.conforming.right));
	printf(" :: All ok, shutting down.\n");
	cli_report_teardown(&h);
	return exiting(0);
}

int
cli_command_probe(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	struct cli_report_holder h = {0};
	printf(" :: Creating instance!\n");
	if (cli_instance_create(&h.instance) != KVB_SUCCESS) {
		return exiting(0);
	}
	printf(" :: Creating system devices!\n");
	kvb_result c = kvb_instance_create_system(h.instance, &h.system, &h.devices, &h.space_overseer, NULL);
	kvb_prober *xp = NULL;
	// Devices are created before the prober is fetched, so builders and drivers are listed only
	// after a system has been created.
	if (c != KVB_SUCCESS || h.devices == NULL || kvb_instance_get_prober(h.instance, &xp) != KVB_SUCCESS) {
		if (c != KVB_SUCCESS) {
			printf("\tCall to kvb_instance_create_system failed! '%i'\n", c);
		} else if (h.devices == NULL) {
			printf("\tNo kvb_system_devices returned!\n");
		} else {
			printf("\tNo kvb_prober could be created!\n");
		}
		cli_report_teardown(&h);
		return exiting(-1);
	}
	size_t builder_count = 0, entry_count = 0;
	struct kvb_builder **builders = NULL;
	struct kvb_prober_entry **entries = NULL;
	struct kvb_auto_prober **auto_probers = NULL;
	c = kvb_prober_get_builders(xp, &builder_count, &builders, &entry_count, &entries, &auto_probers);
	if (c != KVB_SUCCESS) {
		cli_report_teardown(&h);
		return exiting(c);
	}
	printf(" :: Regular built in drivers\n");
	const char *previous = NULL;
	// Only a name equal to the one just printed is skipped, so duplicates that are not next to
	// each other print again; entries that are null or have no name are ignored.
	for (size_t i = 0; i < entry_count; i++) {
		const char *name = entries[i] != NULL ? entries[i]->driver_name : NULL;
		if (name == NULL || (previous != NULL && strcmp(previous, name) == 0)) {
			continue;
		}
		printf("\t%s\n", name);
		previous = name;
	}
	// The auto-prober array is read up to KVB_PROBER_MAX_AUTO_PROBERS slots, skipping empty ones
	// and those without names.
	for (size_t i = 0; auto_probers != NULL && i < KVB_PROBER_MAX_AUTO_PROBERS; i++) {
		if (auto_probers[i] != NULL && auto_probers[i]->name != NULL) {
			printf("\t%s\n", auto_probers[i]->name);
		}
	}
	printf(" :: Additional built in drivers\n");
	printf(" :: Destroying probed devices\n");
	kvb_instance *instance = h.instance;
	// The instance is detached before teardown, so everything else in the holder is released first
	// and the instance is destroyed last, after the final message.
	h.instance = NULL;
	cli_report_teardown(&h);
	printf(" :: All ok, shutting down.\n");
	kvb_instance_destroy(&instance);
	return exiting(0);
}
