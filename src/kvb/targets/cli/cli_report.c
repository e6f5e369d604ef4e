// info and selftest: the headless bring-up, the report it fills, the 14
// self-test rows and the printers of both commands.
#include "cli.h"
#include "cli_report.h"

#include "os_time.h"
#include "p_prober.h"
#include "target_builders.h"
#include "target_plugin.h"
#include "u_display_desktop.h"
#include "u_system.h"
#include "u_win.h"

#include <windows.h>

#include <cjson/cJSON.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/*
 *
 * The tool's instance.
 *
 */

struct cli_instance
{
	// Must stay the first member: the callbacks below cast the kvb_instance pointer they receive
	// back to struct cli_instance.
	kvb_instance base;
	// Owned prober, created in cli_instance_create and destroyed with the instance; get_prober
	// refuses when it is NULL.
	kvb_prober *xp;
};

// NULL-terminated builder list handed to the prober through cli_lists.
static const kvb_builder_create_func cli_builders[] = {
    t_builder_legacy_create,
    t_builder_qwerty_create,
    t_builder_sim_display_create,
    NULL,
};
// Holds only one zeroed entry, and the outer array ends in NULL; the auto-prober list likewise
// holds only its NULL.
static struct kvb_prober_entry cli_no_entries[] = {{0, 0, NULL, NULL, NULL}};
static struct kvb_prober_entry *const cli_entry_arrays[] = {cli_no_entries, NULL};
static const kvb_auto_prober_create_func cli_no_auto_probers[] = {NULL};
// Static, and shared by every instance made here; its last field is left NULL.
static struct kvb_prober_entry_lists cli_lists = {
    cli_builders,
    cli_entry_arrays,
    cli_no_auto_probers,
    NULL,
};

static kvb_result
cli_instance_get_prober(kvb_instance *xinst, kvb_prober **out_xp)
{
	struct cli_instance *inst = (struct cli_instance *)xinst;
	// Without a prober the call fails and out_xp is left untouched.
	if (inst->xp == NULL) {
		return KVB_ERROR_PROBER_NOT_SUPPORTED;
	}
	*out_xp = inst->xp;
	return KVB_SUCCESS;
}

static void
cli_instance_destroy(kvb_instance *xinst)
{
	struct cli_instance *inst = (struct cli_instance *)xinst;
	// The prober is released through its owning pointer before the struct that holds it is freed.
	kvb_prober_destroy(&inst->xp);
	free(inst);
}

// Implements create_system for the tool's instance: builds a u_system and its devices without any
// compositor.
static kvb_result
cli_instance_create_system(kvb_instance *xinst,
                           kvb_system **out_xsys,
                           kvb_system_devices **out_xsysd,
                           kvb_space_overseer **out_xso,
                           kvb_system_compositor **out_xsysc)
{
	// A caller asking for a compositor gets an error before anything is allocated;
	// cli_gather_report passes NULL here.
	if (out_xsysc != NULL) {
		// The tool has no compositor to offer.
		return KVB_ERROR_ALLOCATION;
	}
	struct u_system *usys = u_system_init();
	if (usys == NULL) {
		return KVB_ERROR_ALLOCATION;
	}
	kvb_system *xsys = &usys->base;
	kvb_system_devices *xsysd = NULL;
	kvb_space_overseer *xso = NULL;
	// Devices and space overseer are probed through the instance and wired to the system's
	// broadcast; on failure the half-built system is destroyed and no output is written.
	kvb_result ret = u_system_devices_probe_and_create(xinst, &usys->broadcast, &xsysd, &xso);
	if (ret != KVB_SUCCESS) {
		kvb_system_destroy(&xsys);
		return ret;
	}
	// System properties are filled from the first static-role device only when one exists;
	// otherwise they stay as u_system_init left them.
	if (xsysd != NULL && xsysd->static_roles.head != NULL) {
		u_system_fill_properties(usys, xsysd->static_roles.head->str);
	}
	*out_xsys = xsys;
	*out_xsysd = xsysd;
	*out_xso = xso;
	return KVB_SUCCESS;
}

// Builds the headless instance that cli_gather_report uses; the caller owns it on success and
// releases it with cli_report_teardown.
kvb_result
cli_instance_create(kvb_instance **out_instance)
{
	// Chooses the loader as the source of the active display processor before the prober, and with
	// it the builders in cli_lists, is created.
	t_builder_set_active_dp_source(t_builder_active_dp_from_loader);
	kvb_prober *xp = NULL;
	// A negative result means creation failed; nothing else has been allocated yet.
	if (p_prober_create(&xp, &cli_lists) < 0) {
		return KVB_ERROR_PROBER_CREATION_FAILED;
	}
	// calloc leaves every callback of base that is not assigned below as NULL.
	struct cli_instance *inst = (struct cli_instance *)calloc(1, sizeof(*inst));
	if (inst == NULL) {
		// The prober was created first, so it has to be released when the instance allocation
		// fails.
		kvb_prober_destroy(&xp);
		return KVB_ERROR_ALLOCATION;
	}
	inst->base.create_system = cli_instance_create_system;
	inst->base.get_prober = cli_instance_get_prober;
	inst->base.destroy = cli_instance_destroy;
	// Records the monotonic creation time in nanoseconds.
	inst->base.startup_timestamp = os_monotonic_get_ns();
	inst->xp = xp;
	*out_instance = &inst->base;
	return KVB_SUCCESS;
}

void
cli_report_teardown(struct cli_report_holder *holder)
{
	// Releases in reverse order of creation, the overseer and devices before the system and the
	// instance last. cli_gather_report zeroes the holder first, so whatever stage it stopped at,
	// the members it never set are NULL here.
	kvb_space_overseer_destroy(&holder->space_overseer);
	kvb_system_devices_destroy(&holder->devices);
	kvb_system_destroy(&holder->system);
	kvb_instance_destroy(&holder->instance);
}

/*
 *
 * Rules without a system.
 *
 */

void
cli_check_active_runtime(const char *value, bool readable, const char *install_path, bool *out_ok, char *detail,
                         size_t detail_size)
{
	*out_ok = true;
	// out_ok starts true and only the final mismatch clears it; an unreadable value is reported
	// but still passes. value is read only after this check.
	if (!readable) {
		cli_copy(detail, detail_size,
		         "ActiveRuntime is unset (OK \xe2\x80\x94 from-source or CI box; installed runtimes set it)");
		return;
	}
	// An empty value also passes, with its own detail text.
	if (value[0] == '\0') {
		cli_copy(detail, detail_size, "ActiveRuntime is empty");
		return;
	}
	// Without an install path there is nothing to compare, so the value is shown as not evaluated
	// and still passes.
	if (install_path == NULL) {
		snprintf(detail, detail_size, "%s (not evaluated \xe2\x80\x94 no installed Halvorn to compare against)", value);
		return;
	}
	char expected[1100];
	// The expected manifest path is the install path plus the file name, e.g. install path C:\Rt
	// gives C:\Rt\Halvorn_win64.json.
	snprintf(expected, sizeof(expected), "%s\\Halvorn_win64.json", install_path);
	// The comparison ignores case, so c:\rt\halvorn_win64.json also counts as this install.
	if (_stricmp(expected, value) == 0) {
		snprintf(detail, detail_size, "%s (this install)", value);
		return;
	}
	*out_ok = false;
	snprintf(detail, detail_size,
	         "HIJACKED \xe2\x80\x94 apps resolve to '%s', not this install. Fix (elevated): halvorn-cli runtime activate",
	         value);
}

int
cli_compare_native_mode(uint32_t w_rep,
                        uint32_t h_rep,
                        bool probed,
                        uint32_t w,
                        uint32_t h,
                        uint32_t hz,
                        const char *device,
                        const char *awareness,
                        char *note,
                        size_t note_size)
{
	// Returns 0 when no current mode was probed, 1 on an exact match, 2 on any mismatch. Case 0
	// does not stop cli_gather_report, which stops only on 2.
	if (!probed) {
		snprintf(note, note_size, "%ux%u px (no authoritative mode to compare: %s)", w_rep, h_rep,
		         "monitor unresolvable");
		return 0;
	}
	// Both axes must equal the current mode.
	if (w_rep == w && h_rep == h) {
		snprintf(note, note_size, "%ux%u px == %s current mode (%ux%u @ %u Hz)", w_rep, h_rep, cli_or_q(device), w, h,
		         hz);
		return 1;
	}
	// The scaling note applies only when the reported size is smaller on both axes; the zero
	// checks guard the divisions below.
	if (w_rep != 0 && h_rep != 0 && w_rep < w && h_rep < h) {
		// Percent scale rounded to the nearest integer: w * 200 / w_rep is twice the percentage,
		// and (x + 1) / 2 rounds it. Widening to 64 bits keeps w * 200 from overflowing. Example:
		// w = 3840, w_rep = 2560 gives (300 + 1) / 2 = 150.
		uint32_t sx = ((uint64_t)w * 200 / w_rep + 1) / 2;
		uint32_t sy = ((uint64_t)h * 200 / h_rep + 1) / 2;
		uint32_t diff = sx > sy ? sx - sy : sy - sx;
		// Both axes must agree within 2 points and the scale must be at least 110%. For 3840x2160
		// reported as 2560x1440, sx = sy = 150, so the note calls it 150% scaling.
		if (diff <= 2 && sx > 109) {
			snprintf(note, note_size,
			         "reported %ux%u px but %s is %ux%u \xe2\x80\x94 exactly %u%% scaling, i.e. LOGICAL coordinates "
			         "(process is %s)",
			         w_rep, h_rep, cli_or_q(device), w, h, sx, cli_or_q(awareness));
			return 2;
		}
	}
	// Any other mismatch, including a larger reported size, also returns 2, with the plain note.
	snprintf(note, note_size, "reported %ux%u px but %s is %ux%u @ %u Hz", w_rep, h_rep, cli_or_q(device), w, h, hz);
	return 2;
}

int32_t
cli_final_result_code(const struct cli_report *r)
{
	// The first failing check in this order decides the code: DPI awareness 7, input providers 5,
	// rig role 10, vendor plug-in 8, active runtime 9. A process that is not per-monitor aware and
	// also has a hijacked runtime gets 7.
	if (!r->dpi_per_monitor) {
		return 7;
	}
	// Input only counts when it was evaluated, and each hand-tracking flag only on a side where
	// tracking was expected. This condition must match the input_providers row in
	// cli_build_check_rows.
	if (r->input_evaluated &&
	    (!r->input_active || !r->input_left_ok || !r->input_right_ok ||
	     (r->input_ht_expected_left && !r->input_ht_ok_left) || (r->input_ht_expected_right && !r->input_ht_ok_right))) {
		return 5;
	}
	// Same for the rig role, which the rig_role row mirrors.
	if (r->rig_evaluated && (!r->rig_held || !r->rig_moved || !r->rig_recenter_ok)) {
		return 10;
	}
	if (!r->vendor_dp_ok) {
		return 8;
	}
	if (!r->runtime_ok) {
		return 9;
	}
	return 0;
}

/*
 *
 * Gathering.
 *
 */

static void
read_active_runtime(struct cli_report *r)
{
	// Marked probed and passing up front; cli_check_active_runtime clears runtime_ok only on a
	// mismatch.
	r->runtime_probed = true;
	r->runtime_ok = true;
	wchar_t value[1024];
	// RegGetValueW takes the buffer size in bytes; one wchar_t of the 1024 is held back from it.
	DWORD bytes = sizeof(value) - sizeof(wchar_t);
	// Reads the 64-bit view of HKLM whatever the process bitness, and returns REG_EXPAND_SZ values
	// unexpanded, so the stored text is compared as written.
	bool readable = RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Khronos\\OpenXR\\1", L"ActiveRuntime",
	                             RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY, NULL,
	                             value, &bytes) == ERROR_SUCCESS;
	if (readable) {
		cli_utf8_from_wide(value, r->runtime_value, sizeof(r->runtime_value));
		// runtime_set needs a non-empty converted value; an unreadable value leaves runtime_value
		// as cli_gather_report zeroed it.
		r->runtime_set = r->runtime_value[0] != '\0';
	}
	wchar_t install[260];
	DWORD install_bytes = sizeof(install) - sizeof(wchar_t);
	char install_utf8[520];
	// The install path is looked up only when ActiveRuntime is readable and non-empty, and it must
	// both read and convert. Any failure passes NULL, which gives the not-evaluated verdict;
	// cli_utf8_from_wide serves as a success test here.
	bool has_install = readable && r->runtime_set &&
	                   RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Halvorn\\Runtime", L"InstallPath",
	                                RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, NULL, install,
	                                &install_bytes) == ERROR_SUCCESS &&
	                   cli_utf8_from_wide(install, install_utf8, sizeof(install_utf8));
	cli_check_active_runtime(r->runtime_value, readable, has_install ? install_utf8 : NULL, &r->runtime_ok,
	                         r->runtime_detail, sizeof(r->runtime_detail));
}

static void
read_plugin_identity(struct cli_report *r, const kvb_plugin_iface *iface)
{
	// The four identity strings are copied from the plug-in interface into the report's fixed
	// buffers.
	cli_copy(r->plugin_id, sizeof(r->plugin_id), KVB_PLUGIN_MEMBER(iface, id));
	cli_copy(r->plugin_name, sizeof(r->plugin_name), KVB_PLUGIN_MEMBER(iface, name));
	cli_copy(r->plugin_vendor, sizeof(r->plugin_vendor), KVB_PLUGIN_MEMBER(iface, vendor));
	cli_copy(r->plugin_version, sizeof(r->plugin_version), KVB_PLUGIN_MEMBER(iface, version));
	// The registry lookup runs only when the plug-in gave an id but no version.
	if (r->plugin_version[0] != '\0' || r->plugin_id[0] == '\0') {
		return;
	}
	wchar_t id[64];
	wchar_t subkey[160];
	wchar_t version[128];
	DWORD bytes = sizeof(version) - sizeof(wchar_t);
	// Each step must succeed: the id converts into 64 wide characters, the subkey is formatted
	// (_snwprintf returns a negative value when the text does not fit), and Version is read from
	// the 64-bit view. Otherwise plugin_version stays empty.
	if (cli_wide_from_utf8(r->plugin_id, id, 64) &&
	    _snwprintf(subkey, 160, L"Software\\Halvorn\\DisplayProcessors\\%ls", id) > 0 &&
	    RegGetValueW(HKEY_LOCAL_MACHINE, subkey, L"Version", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, NULL, version,
	                 &bytes) == ERROR_SUCCESS) {
		cli_utf8_from_wide(version, r->plugin_version, sizeof(r->plugin_version));
	}
}

static void
check_vendor_dp(struct cli_report *r)
{
	target_plugin_diagnostics d;
	target_plugin_get_diagnostics(&d);
	// Any failed plug-in marks vendor_dp as failing. The detail names the one held in the
	// lowest_failed fields, uses a generic reason when its reason is empty, and names the plug-in
	// in use.
	if (d.failed_count > 0) {
		r->vendor_dp_ok = false;
		snprintf(r->vendor_dp_detail, sizeof(r->vendor_dp_detail),
		         "'%s' (ProbeOrder=%u) out-ranks the active plug-in but was rejected: %s \xe2\x80\x94 the runtime fell "
		         "back to '%s'",
		         d.lowest_failed_id, d.lowest_failed_probe_order,
		         d.lowest_failed_reason[0] != '\0' ? d.lowest_failed_reason : "load or probe failed",
		         cli_or_q(r->plugin_id));
		return;
	}
	// Plug-ins that declined their probe do not fail this check; they are only counted in the
	// detail.
	r->vendor_dp_ok = true;
	snprintf(r->vendor_dp_detail, sizeof(r->vendor_dp_detail),
	         "no better-ranked plug-in failed to load (active ProbeOrder=%u, %d declined their probe)",
	         d.active_probe_order, (int)d.declined_count);
}

static void
probe_native_mode(struct cli_report *r)
{
	const kvb_plugin_display_info *d = &r->display;
	POINT pt = {d->panel_origin_x, d->panel_origin_y};
	// The monitor holding the plug-in's reported panel origin, or the primary one when the origin
	// lies on no monitor.
	HMONITOR monitor = MonitorFromPoint(pt, MONITOR_DEFAULTTOPRIMARY);
	MONITORINFOEXW mi;
	memset(&mi, 0, sizeof(mi));
	// cbSize is set to the extended struct so GetMonitorInfoW also fills szDevice, which
	// EnumDisplaySettingsW needs.
	mi.cbSize = sizeof(mi);
	DEVMODEW mode;
	memset(&mode, 0, sizeof(mode));
	mode.dmSize = sizeof(mode);
	// If any step fails, native_probed stays false and cli_compare_native_mode reports no
	// authoritative mode.
	if (monitor != NULL && GetMonitorInfoW(monitor, (MONITORINFO *)&mi) &&
	    EnumDisplaySettingsW(mi.szDevice, ENUM_CURRENT_SETTINGS, &mode)) {
		r->native_width = mode.dmPelsWidth;
		r->native_height = mode.dmPelsHeight;
		r->native_hz = mode.dmDisplayFrequency;
		cli_utf8_from_wide(mi.szDevice, r->native_device, sizeof(r->native_device));
		// A zero width or height from the current mode also counts as not probed.
		r->native_probed = r->native_width != 0 && r->native_height != 0;
	}
}

// Brings up instance, system and devices, then runs the probes in order and stops at the first
// blocking failure with result_code naming that stage. Created objects stay in holder for
// cli_report_teardown. An error is returned only when instance or system creation fails; later
// stage failures return success with result_code set.
kvb_result
cli_gather_report(struct cli_report *r, struct cli_report_holder *holder)
{
	// Both are cleared first, so every flag starts false and every holder member NULL; an early
	// return leaves the rest zeroed.
	memset(r, 0, sizeof(*r));
	memset(holder, 0, sizeof(*holder));
	cli_copy(r->description, sizeof(r->description), CLI_RUNTIME_DESCRIPTION);
	cli_copy(r->git_tag, sizeof(r->git_tag), CLI_RUNTIME_GIT_TAG);
	r->plugin_abi = KVB_PLUGIN_INTERFACE_VERSION;
	// Stays 1 when instance or system creation fails. Later stages set 2 (no head or plug-in), 3
	// (bad display info or dimensions), 6 (native-mode mismatch) or 4 (malformed zone caps), and
	// otherwise cli_final_result_code decides.
	r->result_code = 1;
	// Starts true so vendor_dp reads as passing when the run stops before check_vendor_dp.
	r->vendor_dp_ok = true;

	read_active_runtime(r);

	// Awareness is recorded before any device work; a process that is not per-monitor aware can
	// later get code 7.
	enum u_win_dpi_awareness awareness = u_win_get_dpi_awareness();
	cli_copy(r->dpi_name, sizeof(r->dpi_name), u_win_dpi_awareness_name(awareness));
	r->dpi_per_monitor = awareness == U_WIN_DPI_PER_MONITOR_AWARE;

	// On failure result_code is still 1 and the holder is still empty.
	kvb_result ret = cli_instance_create(&holder->instance);
	if (ret != KVB_SUCCESS) {
		return ret;
	}
	r->instance_ok = true;
	ret = kvb_instance_create_system(holder->instance, &holder->system, &holder->devices, &holder->space_overseer,
	                                 NULL);
	// A success that yields no devices is reported as an allocation error.
	if (ret != KVB_SUCCESS || holder->devices == NULL) {
		return ret != KVB_SUCCESS ? ret : KVB_ERROR_ALLOCATION;
	}
	r->system_ok = true;
	// Input roles are probed as soon as devices exist, before the head check, so they are filled
	// even when the run stops with code 2.
	cli_probe_input_roles(r, holder->devices);

	kvb_device *head = holder->devices->static_roles.head;
	if (head == NULL) {
		r->result_code = 2;
		return KVB_SUCCESS;
	}
	r->head_ok = true;
	cli_copy(r->head_name, sizeof(r->head_name), head->str);
	cli_probe_rig_role(r, holder->devices, head);
	// At most 8 rendering modes are copied: a head with 11 modes reports mode_count 8.
	r->mode_count = head->rendering_mode_count > 8 ? 8 : head->rendering_mode_count;
	memcpy(r->modes, head->rendering_modes, sizeof(r->modes[0]) * r->mode_count);

	const kvb_plugin_iface *iface = target_plugin_get_active();
	if (iface == NULL) {
		r->result_code = 2;
		return KVB_SUCCESS;
	}
	r->plugin_ok = true;
	read_plugin_identity(r, iface);
	check_vendor_dp(r);
	cli_probe_dp_selection(r, iface);

	r->display.size = sizeof(r->display);
	// The size field is set before the call. On failure the struct is cleared so no printer shows
	// partial values.
	if (!kvb_plugin_get_display_info(iface, target_plugin_get_active_context(), head, &r->display)) {
		memset(&r->display, 0, sizeof(r->display));
		r->result_code = 3;
		return KVB_SUCCESS;
	}
	r->display_ok = true;

	// The hint carries the plug-in's origin, pixel size and physical size, which
	// u_display_desktop_resolve_panel matches against the desktop monitors.
	struct u_display_desktop_hint hint = {
	    r->display.panel_origin_x,      r->display.panel_origin_y,  r->display.panel_width_pixels,
	    r->display.panel_height_pixels, r->display.display_width_m, r->display.display_height_m,
	};
	struct u_display_desktop_info info;
	struct u_display_desktop_resolution resolution;
	memset(&info, 0, sizeof(info));
	memset(&resolution, 0, sizeof(resolution));
	r->rect_resolved = u_display_desktop_resolve_panel(&hint, &info, &resolution);
	r->rect_left = info.left;
	r->rect_top = info.top;
	r->rect_width = info.width;
	r->rect_height = info.height;
	r->rect_primary = info.primary != 0;
	cli_copy(r->rect_device, sizeof(r->rect_device), info.name);
	r->rect_rule = resolution.rule;
	r->rect_candidates = resolution.candidates;
	r->rect_monitors = resolution.monitors;
	// Confirmed only when a monitor was resolved and its size equals the reported panel pixels
	// exactly, e.g. a 3840x2160 monitor for a 3840x2160 panel.
	r->rect_confirmed = r->rect_resolved && (uint32_t)info.width == r->display.panel_width_pixels &&
	                    (uint32_t)info.height == r->display.panel_height_pixels;

	// Performance and GPU topology are read before the dimension check, so a code 3 or code 6
	// report carries them too.
	cli_perf_read(&r->perf);
	cli_probe_gpu_topology(r, &r->display);

	// Sane means positive physical size and non-zero pixels. Otherwise the native-mode comparison
	// is skipped and the run stops with code 3.
	if (!(r->display.display_width_m > 0.0f && r->display.display_height_m > 0.0f &&
	      r->display.panel_width_pixels != 0 && r->display.panel_height_pixels != 0)) {
		cli_copy(r->native_note, sizeof(r->native_note), "reported dimensions are not sane");
		r->result_code = 3;
		return KVB_SUCCESS;
	}
	probe_native_mode(r);
	r->native_state = cli_compare_native_mode(r->display.panel_width_pixels, r->display.panel_height_pixels,
	                                          r->native_probed, r->native_width, r->native_height, r->native_hz,
	                                          r->native_device, r->dpi_name, r->native_note, sizeof(r->native_note));
	// Only a mismatch stops the run; an unprobed mode (state 0) continues and still sets dims_ok.
	if (r->native_state == 2) {
		r->result_code = 6;
		return KVB_SUCCESS;
	}
	r->dims_ok = true;
	// Provisional pass; malformed zone caps turn it into 4.
	r->result_code = 0;
	cli_probe_zone_caps(r, iface);
	if (r->zone_malformed) {
		r->result_code = 4;
	}
	// The Vulkan layer probe runs even after a code 4, so its fields are filled whenever this
	// point is reached.
	cli_probe_vk_layer(r);
	// A code already set here takes precedence over the checks in cli_final_result_code, which run
	// only when everything above passed.
	if (r->result_code != 0) {
		return KVB_SUCCESS;
	}
	r->result_code = cli_final_result_code(r);
	return KVB_SUCCESS;
}

// A report that stopped before some probes still prints every probe object.
static void
report_run(struct cli_report *r)
{
	struct cli_report_holder holder;
	// The return value is not checked; the report's flags and result_code carry what happened.
	cli_gather_report(r, &holder);
	// An empty first row name means the run stopped before cli_perf_read, since the report was
	// zeroed, so performance is read here to fill the printed object.
	if (r->perf.rows[0].name[0] == '\0') {
		cli_perf_read(&r->perf);
	}
	// Devices and instance are released before printing; everything printed has already been
	// copied into the report.
	cli_report_teardown(&holder);
}

/*
 *
 * Self-test rows.
 *
 */

static void
row(struct cli_check *c, const char *name, bool ok, const char *detail)
{
	// The name is stored as a pointer, not copied, so it must outlive the rows; every caller
	// passes a literal. The detail is copied, which lets cli_build_check_rows reuse one text
	// buffer for several rows.
	c->name = name;
	c->ok = ok;
	// A NULL or empty detail prints as "not evaluated".
	cli_copy(c->detail, sizeof(c->detail), detail != NULL && detail[0] != '\0' ? detail : "not evaluated");
}

// Turns a gathered report into pass/fail rows for selftest.
int
cli_build_check_rows(const struct cli_report *r, struct cli_check rows[CLI_CHECK_ROWS])
{
	char text[256];
	// Rows are written in a fixed order while n counts them; the 14 calls below must fit in
	// CLI_CHECK_ROWS.
	int n = 0;
	row(&rows[n++], "instance", r->instance_ok, r->instance_ok ? "kvb_instance_create ok" : "creation failed");
	row(&rows[n++], "system", r->system_ok,
	    r->system_ok ? "system devices created" : "kvb_instance_create_system failed");
	row(&rows[n++], "head_device", r->head_ok, r->head_ok ? r->head_name : "no head/display device");
	if (r->plugin_ok) {
		snprintf(text, sizeof(text), "id='%s' name='%s' (ABI v%u)", cli_or_q(r->plugin_id), cli_or_q(r->plugin_name),
		         r->plugin_abi);
	} else {
		cli_copy(text, sizeof(text), "no active vendor plug-in");
	}
	row(&rows[n++], "active_plugin", r->plugin_ok, text);
	// Passes whenever no plug-in is active; the missing plug-in already fails active_plugin.
	row(&rows[n++], "vendor_dp", !r->plugin_ok || r->vendor_dp_ok, r->vendor_dp_detail);
	row(&rows[n++], "display_info", r->display_ok,
	    r->display_ok ? "get_display_info returned valid struct" : "get_display_info missing/false");
	if (r->display_ok) {
		snprintf(text, sizeof(text), "%.4fm x %.4fm, %s", (double)r->display.display_width_m,
		         (double)r->display.display_height_m,
		         r->native_note[0] != '\0' ? r->native_note : "dimensions not evaluated");
	} else {
		cli_copy(text, sizeof(text), "not evaluated");
	}
	row(&rows[n++], "display_dims", r->dims_ok, text);
	snprintf(text, sizeof(text), "process is %s%s", cli_or_q(r->dpi_name),
	         r->dpi_per_monitor ? ""
	                            : " \xe2\x80\x94 Win32/GDI geometry is DPI-virtualised, panel dims cannot be trusted");
	row(&rows[n++], "dpi_awareness", r->dpi_per_monitor, text);
	row(&rows[n++], "zone_caps", !r->zone_malformed, r->zone_note);
	// gpu_topology and vk_repaint_tier always pass and only carry their notes.
	row(&rows[n++], "gpu_topology", true, r->gpu_verdict);
	row(&rows[n++], "vk_repaint_tier", true, r->vk_note);
	row(&rows[n++], "active_runtime", r->runtime_ok, r->runtime_detail);
	// Negation of the condition that makes cli_final_result_code return 5; the rig row below
	// mirrors code 10. Changing one place needs the other changed too.
	bool input_ok = !r->input_evaluated ||
	                (r->input_active && r->input_left_ok && r->input_right_ok &&
	                 (!r->input_ht_expected_left || r->input_ht_ok_left) &&
	                 (!r->input_ht_expected_right || r->input_ht_ok_right));
	row(&rows[n++], "input_providers", input_ok, r->input_note);
	row(&rows[n++], "rig_role", !r->rig_evaluated || (r->rig_held && r->rig_moved && r->rig_recenter_ok), r->rig_note);
	// Number of rows written, 14 on every call.
	return n;
}

/*
 *
 * Printing.
 *
 */

const char *
cli_eye_tracking_supported_label(uint32_t modes)
{
	// Only the low two bits count: bit 0 is MANAGED and bit 1 MANUAL, so 7 prints MANAGED|MANUAL
	// and 4 prints none.
	switch (modes & 3u) {
	case 1: return "MANAGED";
	case 2: return "MANUAL";
	case 3: return "MANAGED|MANUAL";
	default: return "none";
	}
}

const char *
cli_eye_tracking_default_label(uint32_t mode)
{
	// The default is a single value, not a bit set: 0, 1, and "?" for anything else.
	return mode == 0 ? "MANAGED" : mode == 1 ? "MANUAL" : "?";
}

const char *
cli_granularity_label(uint32_t g)
{
	static const char *const names[] = {"unknown", "global", "column-band", "row-band", "cell-grid"};
	// Values 0 to 4 index names; larger values print "?".
	return g < 5 ? names[g] : "?";
}

static bool
origin_overrides_plugin(const struct cli_report *r)
{
	// True only when the rect was resolved by size match, confirmed against the panel size, and
	// has a different top-left than the plug-in reported, e.g. plug-in origin (0, 0) with the
	// matching monitor at (1920, 0).
	return r->rect_resolved && r->rect_confirmed && r->rect_rule == U_DISPLAY_DESKTOP_RULE_SIZE_MATCH &&
	       (r->rect_left != r->display.panel_origin_x || r->rect_top != r->display.panel_origin_y);
}

static cJSON *
adapter_ref_json(const struct cli_adapter_ref *a)
{
	cJSON *o = cJSON_CreateObject();
	cJSON_AddBoolToObject(o, "resolved", a->resolved);
	// Name and LUID are added only for a resolved adapter; an unresolved one is just {"resolved":
	// false}.
	if (a->resolved) {
		char luid[20];
		cli_format_luid(a->luid, luid);
		cJSON_AddStringToObject(o, "name", a->name);
		cJSON_AddStringToObject(o, "luid", luid);
	}
	return o;
}

static cJSON *
xy(const char *kx, double x, const char *ky, double y)
{
	// Two-number object with caller-chosen keys, e.g. {"left": 0, "top": 0}.
	cJSON *o = cJSON_CreateObject();
	cJSON_AddNumberToObject(o, kx, x);
	cJSON_AddNumberToObject(o, ky, y);
	return o;
}

static void
add_display_json(cJSON *doc, const struct cli_report *r)
{
	// With no display info the key is still written, as null.
	if (!r->display_ok) {
		cJSON_AddNullToObject(doc, "display");
		return;
	}
	const kvb_plugin_display_info *d = &r->display;
	cJSON *o = cJSON_AddObjectToObject(doc, "display");
	cJSON_AddNumberToObject(o, "physical_width_m", d->display_width_m);
	cJSON_AddNumberToObject(o, "physical_height_m", d->display_height_m);
	cJSON_AddNumberToObject(o, "pixel_width", d->panel_width_pixels);
	cJSON_AddNumberToObject(o, "pixel_height", d->panel_height_pixels);
	cJSON *viewer = cJSON_AddObjectToObject(o, "viewer_m");
	cJSON_AddNumberToObject(viewer, "x", d->nominal_viewer_x_m);
	cJSON_AddNumberToObject(viewer, "y", d->nominal_viewer_y_m);
	cJSON_AddNumberToObject(viewer, "z", d->nominal_viewer_z_m);
	cJSON_AddItemToObject(o, "recommended_view_scale", xy("x", d->view_scale_x, "y", d->view_scale_y));
	cJSON_AddItemToObject(o, "screen_pos", xy("left", d->panel_origin_x, "top", d->panel_origin_y));
	cJSON *rect = cJSON_AddObjectToObject(o, "desktop_rect");
	cJSON_AddBoolToObject(rect, "resolved", r->rect_resolved);
	cJSON_AddNumberToObject(rect, "left", r->rect_left);
	cJSON_AddNumberToObject(rect, "top", r->rect_top);
	cJSON_AddNumberToObject(rect, "width", r->rect_width);
	cJSON_AddNumberToObject(rect, "height", r->rect_height);
	cJSON_AddStringToObject(rect, "device_name", r->rect_device);
	cJSON_AddBoolToObject(rect, "is_primary", r->rect_primary);
	cJSON_AddBoolToObject(rect, "is_panel_confirmed", r->rect_confirmed);
	cJSON_AddStringToObject(rect, "rule", u_display_desktop_rule_name(r->rect_rule));
	cJSON_AddNumberToObject(rect, "match_candidates", r->rect_candidates);
	cJSON_AddNumberToObject(rect, "monitors_enumerated", r->rect_monitors);
	// Same rule the text printer uses for its screen pos line.
	cJSON_AddBoolToObject(rect, "origin_overrides_plugin", origin_overrides_plugin(r));
	cJSON *eye = cJSON_AddObjectToObject(o, "eye_tracking");
	cJSON_AddNumberToObject(eye, "supported_modes", d->supported_eye_tracking_modes);
	cJSON_AddNumberToObject(eye, "default_mode", d->default_eye_tracking_mode);
	cJSON_AddStringToObject(eye, "supported_label", cli_eye_tracking_supported_label(d->supported_eye_tracking_modes));
	cJSON_AddStringToObject(eye, "default_label", cli_eye_tracking_default_label(d->default_eye_tracking_mode));
	cJSON *native = cJSON_AddObjectToObject(o, "native_mode");
	cJSON_AddBoolToObject(native, "probed", r->native_probed);
	// Native-mode details appear only when a current mode was read; matches_reported is true only
	// for state 1.
	if (r->native_probed) {
		cJSON_AddStringToObject(native, "device", r->native_device);
		cJSON_AddNumberToObject(native, "pixel_width", r->native_width);
		cJSON_AddNumberToObject(native, "pixel_height", r->native_height);
		cJSON_AddNumberToObject(native, "refresh_hz", r->native_hz);
		cJSON_AddBoolToObject(native, "matches_reported", r->native_state == 1);
		cJSON_AddStringToObject(native, "note", r->native_note);
	}
}

static void
add_gpu_json(cJSON *doc, const struct cli_report *r)
{
	char luid[20];
	cJSON *t = cJSON_AddObjectToObject(doc, "gpu_topology");
	cJSON_AddBoolToObject(t, "probed", r->gpu_probed);
	cJSON_AddStringToObject(t, "verdict", r->gpu_verdict);
	cJSON_AddBoolToObject(t, "applies", r->gpu_applies);
	// An unset environment value appears as the literal text <unset>.
	cJSON_AddStringToObject(t, "weave_on_scanout_env", r->wos_set ? r->wos_value : "<unset>");
	cJSON_AddStringToObject(t, "service_split", r->split_line);
	char ingress[48];
	// An empty ingress prints as adaptive, with " (default)" appended when ingress_default is set;
	// empty and default gives "adaptive (default)".
	snprintf(ingress, sizeof(ingress), "%s%s", r->ingress[0] != '\0' ? r->ingress : "adaptive",
	         r->ingress_default ? " (default)" : "");
	cJSON_AddStringToObject(t, "split_ingress", ingress);
	cJSON_AddStringToObject(t, "service_ingest", r->ingest_line);
	if (r->gpu_note[0] != '\0') {
		cJSON_AddStringToObject(t, "note", r->gpu_note);
	}
	cJSON *list = cJSON_AddArrayToObject(t, "adapters");
	for (uint32_t i = 0; i < r->adapter_count; i++) {
		cJSON *a = cJSON_CreateObject();
		cli_format_luid(r->adapters[i].luid, luid);
		cJSON_AddStringToObject(a, "name", r->adapters[i].name);
		cJSON_AddStringToObject(a, "luid", luid);
		// Raw bytes as a JSON number; add_gpu_panel_json reports the same value in whole
		// megabytes.
		cJSON_AddNumberToObject(a, "dedicated_vram_bytes", (double)r->adapters[i].dedicated_vram);
		cJSON_AddItemToArray(list, a);
	}
	cJSON_AddItemToObject(t, "scanout", adapter_ref_json(&r->scanout));
	cJSON_AddItemToObject(t, "render_suggestion", adapter_ref_json(&r->render));
	cJSON *ingest = adapter_ref_json(&r->ingest);
	// Provenance is added here only for a resolved ingest adapter, whereas add_gpu_panel_json
	// always adds it.
	if (r->ingest.resolved) {
		cJSON_AddStringToObject(ingest, "provenance", r->ingest_provenance);
	}
	cJSON_AddItemToObject(t, "service_ingest_adapter", ingest);
}

static void
add_gpu_panel_json(cJSON *doc, const struct cli_report *r)
{
	char luid[20];
	cJSON *g = cJSON_AddObjectToObject(doc, "gpu");
	cJSON_AddBoolToObject(g, "probed", r->gpu_probed);
	cJSON_AddStringToObject(g, "note", r->gpu_note);
	// When the topology was not probed the object ends after probed and note.
	if (!r->gpu_probed) {
		return;
	}
	cJSON_AddStringToObject(g, "verdict", r->gpu_verdict);
	cJSON_AddBoolToObject(g, "split_applies", r->gpu_applies);
	cJSON *list = cJSON_AddArrayToObject(g, "adapters");
	for (uint32_t i = 0; i < r->adapter_count; i++) {
		cJSON *a = cJSON_CreateObject();
		cli_format_luid(r->adapters[i].luid, luid);
		cJSON_AddNumberToObject(a, "index", i);
		cJSON_AddStringToObject(a, "name", r->adapters[i].name);
		cJSON_AddStringToObject(a, "luid", luid);
		// Integer division truncates: 8589934592 bytes gives 8192, and 1.5 MB gives 1.
		cJSON_AddNumberToObject(a, "dedicated_vram_mb", (double)(r->adapters[i].dedicated_vram / 1048576u));
		cJSON_AddItemToArray(list, a);
	}
	cJSON_AddItemToObject(g, "scanout", adapter_ref_json(&r->scanout));
	cJSON_AddItemToObject(g, "render", adapter_ref_json(&r->render));
	cJSON *ingest = adapter_ref_json(&r->ingest);
	cJSON_AddStringToObject(ingest, "provenance", r->ingest_provenance);
	cJSON_AddStringToObject(ingest, "line", r->ingest_line);
	cJSON_AddItemToObject(g, "service_ingest", ingest);
	cJSON *split = cJSON_AddObjectToObject(g, "split");
	cJSON_AddBoolToObject(split, "weave_on_scanout_set", r->wos_set);
	if (r->wos_set) {
		cJSON_AddStringToObject(split, "weave_on_scanout", r->wos_value);
	} else {
		// Unset gives an explicit null, unlike add_gpu_json, which writes <unset>.
		cJSON_AddNullToObject(split, "weave_on_scanout");
	}
	// An empty source is shown as default.
	cJSON_AddStringToObject(split, "weave_on_scanout_source", r->wos_source[0] != '\0' ? r->wos_source : "default");
	char ingress[48];
	snprintf(ingress, sizeof(ingress), "%s%s", r->ingress[0] != '\0' ? r->ingress : "adaptive",
	         r->ingress_default ? " (default)" : "");
	cJSON_AddStringToObject(split, "ingress", ingress);
	cJSON_AddStringToObject(split, "service_split", r->split_line);
}

static const char *
or_not_evaluated(const char *s)
{
	// s must not be NULL; only emptiness is tested.
	return s[0] != '\0' ? s : "not evaluated";
}

static void
print_report_json(const struct cli_report *r)
{
	// Every top-level key is always written: plugin, device and display become null when their
	// stage failed, and the later probe objects carry whatever zeroed fields the run left.
	cJSON *doc = cJSON_CreateObject();
	cJSON *rt = cJSON_AddObjectToObject(doc, "runtime");
	cJSON_AddStringToObject(rt, "description", r->description);
	cJSON_AddStringToObject(rt, "git_tag", r->git_tag);
	cJSON_AddNumberToObject(rt, "plugin_abi_version", r->plugin_abi);

	cJSON *active = cJSON_AddObjectToObject(doc, "active_openxr_runtime");
	cJSON_AddBoolToObject(active, "set", r->runtime_set);
	// An unset value is written as null.
	if (r->runtime_set) {
		cJSON_AddStringToObject(active, "value", r->runtime_value);
	} else {
		cJSON_AddNullToObject(active, "value");
	}

	if (r->plugin_ok) {
		cJSON *p = cJSON_AddObjectToObject(doc, "plugin");
		cJSON_AddStringToObject(p, "id", r->plugin_id);
		cJSON_AddStringToObject(p, "display_name", r->plugin_name);
		cJSON_AddStringToObject(p, "vendor", r->plugin_vendor);
		cJSON_AddStringToObject(p, "version", r->plugin_version);
		cJSON_AddNumberToObject(p, "abi_version", r->plugin_abi);
	} else {
		cJSON_AddNullToObject(doc, "plugin");
	}

	if (r->head_ok) {
		cJSON_AddStringToObject(doc, "device", r->head_name);
		// rendering_modes exists only alongside a head device.
		cJSON *modes = cJSON_AddArrayToObject(doc, "rendering_modes");
		for (uint32_t i = 0; i < r->mode_count; i++) {
			const kvb_rendering_mode *m = &r->modes[i];
			cJSON *o = cJSON_CreateObject();
			cJSON_AddNumberToObject(o, "mode_index", m->mode_index);
			cJSON_AddStringToObject(o, "name", m->mode_name);
			cJSON_AddNumberToObject(o, "view_count", m->view_count);
			cJSON_AddBoolToObject(o, "hardware_display_3d", m->hardware_display_3d);
			// Bit 0 of the mode flags is reported as has_tracking and bit 1 as can_rotate; the
			// text printer reads the same bits.
			cJSON_AddBoolToObject(o, "has_tracking", (m->flags & 1u) != 0);
			cJSON_AddBoolToObject(o, "can_rotate", (m->flags & 2u) != 0);
			cJSON_AddItemToObject(o, "view_scale", xy("x", m->view_scale_x, "y", m->view_scale_y));
			cJSON_AddItemToArray(modes, o);
		}
	} else {
		cJSON_AddNullToObject(doc, "device");
	}

	add_display_json(doc, r);
	cJSON_AddStringToObject(doc, "dpi_awareness", r->dpi_name);

	cJSON *sel = cJSON_AddObjectToObject(doc, "dp_selection");
	cJSON_AddBoolToObject(sel, "probed", r->sel_probed);
	cJSON_AddBoolToObject(sel, "mismatch", r->sel_mismatch);
	cJSON_AddStringToObject(sel, "in_process_plugin_id", r->sel_inproc_id);
	cJSON_AddStringToObject(sel, "service_plugin_id", r->sel_service_id);
	cJSON_AddStringToObject(sel, "service_confidence", r->sel_confidence);
	cJSON_AddNumberToObject(sel, "monitor_count", r->sel_monitors);
	cJSON_AddNumberToObject(sel, "claim_count", r->sel_claims);

	cJSON *vk = cJSON_AddObjectToObject(doc, "vk_repaint_tier");
	cJSON_AddBoolToObject(vk, "probed", r->vk_probed);
	cJSON_AddBoolToObject(vk, "registered", r->vk_registered);
	cJSON_AddBoolToObject(vk, "enabled", r->vk_enabled);
	cJSON_AddBoolToObject(vk, "manifest_ok", r->vk_manifest_ok);
	cJSON_AddBoolToObject(vk, "library_ok", r->vk_library_ok);
	cJSON_AddStringToObject(vk, "manifest", r->vk_manifest);
	cJSON_AddStringToObject(vk, "library_path", r->vk_library);
	cJSON_AddStringToObject(vk, "note", r->vk_note);

	add_gpu_json(doc, r);

	cJSON *in = cJSON_AddObjectToObject(doc, "input_providers");
	cJSON_AddNumberToObject(in, "registered", r->input_registered);
	cJSON_AddBoolToObject(in, "force_qwerty", r->input_force_qwerty);
	cJSON_AddBoolToObject(in, "hardware_present", r->input_hw_present);
	cJSON_AddBoolToObject(in, "evaluated", r->input_evaluated);
	cJSON_AddStringToObject(in, "note", or_not_evaluated(r->input_note));
	if (r->input_evaluated) {
		cJSON_AddBoolToObject(in, "active", r->input_active);
		cJSON_AddStringToObject(in, "active_id", r->input_active_id);
		cJSON_AddBoolToObject(in, "left_ok", r->input_left_ok);
		cJSON_AddStringToObject(in, "left", r->input_left);
		cJSON_AddBoolToObject(in, "right_ok", r->input_right_ok);
		cJSON_AddStringToObject(in, "right", r->input_right);
		cJSON_AddBoolToObject(in, "ht_expected_left", r->input_ht_expected_left);
		cJSON_AddBoolToObject(in, "ht_left_ok", r->input_ht_ok_left);
		cJSON_AddBoolToObject(in, "ht_expected_right", r->input_ht_expected_right);
		cJSON_AddBoolToObject(in, "ht_right_ok", r->input_ht_ok_right);
	}

	cJSON *rig = cJSON_AddObjectToObject(doc, "rig_role");
	cJSON_AddBoolToObject(rig, "evaluated", r->rig_evaluated);
	cJSON_AddStringToObject(rig, "note", or_not_evaluated(r->rig_note));
	if (r->rig_evaluated) {
		cJSON_AddStringToObject(rig, "device", r->rig_device);
		cJSON_AddBoolToObject(rig, "role_ok", r->rig_held);
		cJSON_AddBoolToObject(rig, "moves_ok", r->rig_moved);
		cJSON_AddNumberToObject(rig, "head_travel_m", r->rig_travel_m);
		cJSON_AddNumberToObject(rig, "recenters", r->rig_recenters);
		cJSON_AddBoolToObject(rig, "recenter_expected", r->rig_recenter_expected);
		cJSON_AddBoolToObject(rig, "recenter_ok", r->rig_recenter_ok);
		cJSON_AddNumberToObject(rig, "repeat_max", r->rig_repeat_max);
	}

	cJSON *zc = cJSON_AddObjectToObject(doc, "zone_caps");
	cJSON_AddBoolToObject(zc, "probed", r->zone_probed);
	cJSON_AddStringToObject(zc, "note", or_not_evaluated(r->zone_note));
	if (r->zone_probed) {
		const kvb_dp_zone_caps *c = &r->zone_caps;
		cJSON_AddBoolToObject(zc, "malformed", r->zone_malformed);
		cJSON_AddNumberToObject(zc, "supported", c->supported);
		cJSON_AddItemToObject(zc, "zone_grid", xy("width", c->grid_columns, "height", c->grid_rows));
		cJSON_AddItemToObject(zc, "max_mask", xy("width", c->max_mask_width, "height", c->max_mask_height));
		cJSON_AddNumberToObject(zc, "max_update_hz", c->max_mask_rate_hz);
		cJSON_AddNumberToObject(zc, "wish_fractional", c->wish_fractional);
		cJSON_AddNumberToObject(zc, "switch_granularity", c->granularity);
		cJSON_AddStringToObject(zc, "switch_granularity_label", cli_granularity_label(c->granularity));
	}

	add_gpu_panel_json(doc, r);

	cJSON *perf = cJSON_AddObjectToObject(doc, "performance");
	cJSON_AddStringToObject(perf, "note",
	                        "Resolved as a process starting now would resolve it: environment first, then the "
	                        "per-user file, then the machine default. A row whose source is \"env\" reflects THIS "
	                        "process's environment only.");
	cli_perf_add_json(perf, &r->perf);
	cli_print_document(doc);
}

static void
print_report_text(const struct cli_report *r)
{
	printf(" :: Runtime\n");
	printf("\tdescription: '%s'\n", cli_or_q(r->description));
	printf("\tgit-tag:     '%s'\n", cli_or_q(r->git_tag));
	printf("\tplug-in ABI: v%u (runtime speaks KVB_PLUGIN_API_VERSION_CURRENT)\n", r->plugin_abi);
	printf(" :: Active OpenXR runtime (HKLM\\Software\\Khronos\\OpenXR\\1\\ActiveRuntime)\n");
	printf("\t%s\n", r->runtime_set ? r->runtime_value : "<unset>");
	printf(" :: Display processor\n");
	// Unlike the JSON printer, the text report ends early when the head, the plug-in or the
	// display info is missing, so the DP selection, GPU, Vulkan, input, rig and zone sections are
	// then not printed.
	if (!r->head_ok) {
		printf("\tNo display processor discovered.\n");
		return;
	}
	if (!r->plugin_ok) {
		printf("\tdevice: '%s' (no active vendor plug-in iface)\n", cli_or_q(r->head_name));
		return;
	}
	printf("\tplug-in: id='%s' name='%s' vendor='%s' version='%s'\n", cli_or_q(r->plugin_id), cli_or_q(r->plugin_name),
	       cli_or_q(r->plugin_vendor), cli_or_q(r->plugin_version));
	printf("\tABI:     v%u (loader-verified match)\n", r->plugin_abi);
	printf("\tdevice:  '%s'\n", cli_or_q(r->head_name));
	if (!r->display_ok) {
		printf("\tget_display_info unavailable or returned false.\n");
		return;
	}
	const kvb_plugin_display_info *d = &r->display;
	printf("\tphysical:     %.4fm x %.4fm\n", (double)d->display_width_m, (double)d->display_height_m);
	printf("\tpixels:       %ux%u\n", d->panel_width_pixels, d->panel_height_pixels);
	// An unprobed mode is shown as such; a probed one states inline whether it matches.
	if (r->native_probed) {
		printf("\tpanel mode:   %ux%u @ %u Hz on %s  [%s]\n", r->native_width, r->native_height, r->native_hz,
		       cli_or_q(r->native_device),
		       r->native_state == 1 ? "matches reported pixels" : "** MISMATCH vs reported pixels **");
	} else {
		printf("\tpanel mode:   not probed\n");
	}
	printf("\tDPI aware:    %s\n", cli_or_q(r->dpi_name));
	// The full mismatch note is printed only for state 2.
	if (r->native_state == 2) {
		printf("\t** %s\n", r->native_note);
	}
	printf("\tviewer:       (%.4f, %.4f, %.4f) m\n", (double)d->nominal_viewer_x_m, (double)d->nominal_viewer_y_m,
	       (double)d->nominal_viewer_z_m);
	printf("\tview scale:   (%.3f, %.3f) (baseline hint; see per-mode scale)\n", (double)d->view_scale_x,
	       (double)d->view_scale_y);
	// When size matching placed the panel elsewhere, both the runtime's origin and the plug-in's
	// are shown.
	if (origin_overrides_plugin(r)) {
		printf("\tscreen pos:   (%d, %d)  [runtime override by size match; plug-in reported (%d, %d)]\n", r->rect_left,
		       r->rect_top, d->panel_origin_x, d->panel_origin_y);
	} else {
		printf("\tscreen pos:   (%d, %d)\n", d->panel_origin_x, d->panel_origin_y);
	}
	printf("\tdesktop rect: %ux%u at (%d, %d) on '%s'%s [rule: %s] [%s]\n", (unsigned)r->rect_width,
	       (unsigned)r->rect_height, r->rect_left, r->rect_top, cli_or_q(r->rect_device),
	       r->rect_primary ? " [primary]" : "", u_display_desktop_rule_name(r->rect_rule),
	       r->rect_confirmed ? "panel-confirmed" : "not panel-confirmed");
	// More than one size-matched candidate means the monitor was picked by a tie-break among equal
	// sizes.
	if (r->rect_rule == U_DISPLAY_DESKTOP_RULE_SIZE_MATCH && r->rect_candidates > 1) {
		printf("\t              ** AMBIGUOUS: %u of %u monitors match the panel size; tie broken on physical size / "
		       "non-primary\n",
		       r->rect_candidates, r->rect_monitors);
	}
	printf("\teye-tracking: supported=%s (0x%x) default=%s\n",
	       cli_eye_tracking_supported_label(d->supported_eye_tracking_modes), d->supported_eye_tracking_modes,
	       cli_eye_tracking_default_label(d->default_eye_tracking_mode));
	printf("\tmodes:        %u\n", r->mode_count);
	for (uint32_t i = 0; i < r->mode_count; i++) {
		const kvb_rendering_mode *m = &r->modes[i];
		printf("\t  [%u] %-14s views=%u 3d=%c tracked=%c rot=%c scale=%.3fx%.3f\n", m->mode_index, m->mode_name,
		       m->view_count, m->hardware_display_3d ? 'y' : 'n', (m->flags & 1u) ? 'y' : 'n',
		       (m->flags & 2u) ? 'y' : 'n', (double)m->view_scale_x, (double)m->view_scale_y);
	}

	printf(" :: DP selection (which plug-in each render path picks)\n");
	if (!r->sel_probed) {
		printf("\tnot evaluated\n");
	} else {
		printf("\tin-process D3D11/D3D12/VK/Metal: '%s'\n", cli_or_q(r->sel_inproc_id));
		printf("\tservice / shell / in-process GL: '%s' (%s)\n", cli_or_q(r->sel_service_id), r->sel_confidence);
		printf("\tmonitors=%u  claimed=%u\n", r->sel_monitors, r->sel_claims);
		// A mismatch means the service path and the in-process path picked different plug-ins.
		if (r->sel_mismatch) {
			printf("\t** MISMATCH: the shell and GL apps will weave with '%s' while D3D11/D3D12/VK standalone apps use "
			       "'%s'.\n",
			       cli_or_q(r->sel_service_id), cli_or_q(r->sel_inproc_id));
			printf("\t   If '%s' is a non-tracking DP (e.g. sim_display), shell head-tracking is broken\n",
			       cli_or_q(r->sel_service_id));
			printf("\t   even though standalone apps track fine \xe2\x80\x94 the registry lost the display to a\n");
			printf("\t   fallback claim (EDID table stale vs the vendor runtime).\n");
		} else {
			printf("\tpaths agree.\n");
		}
	}

	printf(" :: GPU topology (#918 \xe2\x80\x94 does the weave cross adapters to reach the panel?)\n");
	if (!r->gpu_probed) {
		printf("\t%s\n", or_not_evaluated(r->gpu_verdict));
	} else {
		char luid[20];
		printf("\tadapters:     %u\n", r->adapter_count);
		for (uint32_t i = 0; i < r->adapter_count; i++) {
			cli_format_luid(r->adapters[i].luid, luid);
			// VRAM is shown in whole megabytes, truncated.
			printf("\t  [%u] %-32s LUID=%s  dedicated VRAM %llu MB\n", i, r->adapters[i].name, luid,
			       (unsigned long long)(r->adapters[i].dedicated_vram / 1048576u));
		}
		if (r->scanout.resolved) {
			cli_format_luid(r->scanout.luid, luid);
			// A resolved scanout adapter may still lack a name; its LUID is printed either way.
			printf("\tpanel scanout: '%s' LUID=%s\n", r->scanout.name[0] != '\0' ? r->scanout.name : "<not enumerated>",
			       luid);
		} else {
			printf("\tpanel scanout: UNRESOLVED (%s)\n", cli_or_q(r->gpu_note));
		}
		if (r->render.resolved) {
			cli_format_luid(r->render.luid, luid);
			printf("\trender (default suggestion): '%s' LUID=%s\n", r->render.name, luid);
		} else {
			printf("\trender (default suggestion): <none>\n");
		}
		printf("\t%s\n", r->gpu_verdict);
		printf("\tHVN_WEAVE_ON_SCANOUT=%s (kill switch; the split is ON by default)\n",
		       r->wos_set ? r->wos_value : "<unset>");
		printf("\t%s\n", r->split_line);
		printf("\t%s\n", r->ingest_line);
	}

	printf(" :: VK late-weave repaint (#868/#902)\n");
	printf("\t%s\n", or_not_evaluated(r->vk_note));
	// Manifest details are printed only for a registered layer, and the library line only when a
	// path was recorded.
	if (r->vk_registered) {
		printf("\tmanifest:     %s%s\n", r->vk_manifest, r->vk_enabled ? "" : "  (DISABLED)");
		if (r->vk_library[0] != '\0') {
			printf("\tlibrary_path: %s%s\n", r->vk_library, r->vk_library_ok ? "" : "  (UNUSABLE)");
		}
	}

	printf(" :: Input providers (ADR-034)\n");
	printf("\tregistered:   %d%s\n", r->input_registered, r->input_force_qwerty ? "  (ForceQwerty override SET)" : "");
	if (r->input_evaluated) {
		printf("\tactive:       %s\n", r->input_active_id[0] != '\0' ? r->input_active_id : "<none claimed>");
		printf("\thardware:     %s\n", r->input_hw_present ? "present (provider holds the hand roles)"
		                                                  : "absent (qwerty holds the hand roles)");
		printf("\tleft:         %s\n", r->input_left[0] != '\0' ? r->input_left : "<missing>");
		printf("\tright:        %s\n", r->input_right[0] != '\0' ? r->input_right : "<missing>");
		// Each side shows n/a when hand tracking was not expected there.
		printf("\thand-track:   left=%s right=%s\n",
		       !r->input_ht_expected_left ? "n/a" : r->input_ht_ok_left ? "ok" : "MISSING",
		       !r->input_ht_expected_right ? "n/a" : r->input_ht_ok_right ? "ok" : "MISSING");
	} else {
		printf("\t%s\n", or_not_evaluated(r->input_note));
	}

	printf(" :: Rig (navigation) role (ADR-034 Amendment 4)\n");
	if (r->rig_evaluated) {
		printf("\tdevice:       %s\n", r->rig_device);
		printf("\trole:         %s\n", r->rig_held ? "held (kvb_system_roles::rig)" : "NOT HELD");
		printf("\thead travel:  %.4f m%s\n", (double)r->rig_travel_m, r->rig_moved ? "" : "  (STALLED)");
		// Shows none to assert when no recenter was expected, otherwise whether the rig returned.
		printf("\trecenters:    %u%s\n", r->rig_recenters,
		       !r->rig_recenter_expected ? "  (none to assert)"
		       : r->rig_recenter_ok      ? "  (returned to rig_initial)"
		                                 : "  (NO RETURN)");
	} else {
		printf("\t%s\n", or_not_evaluated(r->rig_note));
	}

	printf(" :: Local zone caps (#224/ADR-027, headless D3D11 WARP probe)\n");
	if (!r->zone_probed) {
		printf("\t%s\n", or_not_evaluated(r->zone_note));
	} else {
		const kvb_dp_zone_caps *c = &r->zone_caps;
		printf("\tsupported:    %u%s\n", c->supported, r->zone_malformed ? "  (MALFORMED \xe2\x80\x94 see below)" : "");
		printf("\tzone grid:    %ux%u\n", c->grid_columns, c->grid_rows);
		printf("\tmax mask:     %ux%u\n", c->max_mask_width, c->max_mask_height);
		// A rate of 0 is printed as unlimited.
		printf("\tmax hz:       %u%s\n", c->max_mask_rate_hz, c->max_mask_rate_hz == 0 ? " (unlimited)" : "");
		printf("\twish:         fractional=%u granularity=%s (%u)\n", c->wish_fractional,
		       cli_granularity_label(c->granularity), c->granularity);
		if (r->zone_malformed) {
			printf("\t%s\n", r->zone_note);
		}
	}
}

int
cli_command_info(int argc, char **argv)
{
	// Static storage keeps the report out of the stack frame; cli_gather_report clears it on every
	// run.
	static struct cli_report report;
	report_run(&report);
	if (cli_has_flag(argc, argv, "--json")) {
		print_report_json(&report);
	} else {
		print_report_text(&report);
	}
	// Always exits 0; the outcome shows only in the printed report, unlike selftest.
	return 0;
}

int
cli_command_selftest(int argc, char **argv)
{
	static struct cli_report report;
	report_run(&report);
	struct cli_check rows[CLI_CHECK_ROWS];
	// Rows are built from the report's flags while the verdict comes from result_code; the two are
	// computed separately.
	int n = cli_build_check_rows(&report, rows);
	if (cli_has_flag(argc, argv, "--json")) {
		cJSON *doc = cJSON_CreateObject();
		cJSON *checks = cJSON_AddArrayToObject(doc, "checks");
		for (int i = 0; i < n; i++) {
			cJSON *o = cJSON_CreateObject();
			cJSON_AddStringToObject(o, "name", rows[i].name);
			cJSON_AddBoolToObject(o, "ok", rows[i].ok);
			cJSON_AddStringToObject(o, "detail", rows[i].detail);
			cJSON_AddItemToArray(checks, o);
		}
		cJSON_AddStringToObject(doc, "dpi_awareness", report.dpi_name);
		// PASS only for result code 0, whatever the rows show.
		cJSON_AddStringToObject(doc, "verdict", report.result_code == 0 ? "PASS" : "FAIL");
		cJSON_AddNumberToObject(doc, "result_code", report.result_code);
		cli_print_document(doc);
	} else {
		printf(" :: Halvorn CLI self-test (headless, no compositor)\n");
		for (int i = 0; i < n; i++) {
			printf("%s: %s \xe2\x80\x94 %s\n", rows[i].ok ? "PASS" : "FAIL", rows[i].name, rows[i].detail);
		}
		if (report.result_code == 0) {
			printf(" :: SELF-TEST PASSED\n");
		} else {
			printf(" :: SELF-TEST FAILED (rc=%d)\n", report.result_code);
		}
	}
	// The result code becomes the exit status, e.g. 6 after a native-mode mismatch.
	return report.result_code;
}
