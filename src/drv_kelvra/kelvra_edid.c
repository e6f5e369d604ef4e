/*
 * Decides whether a connected monitor is one of the known panels by matching each enumerated
 * monitor's manufacturer and product code against a fixed table. It also records whether the SDK's
 * registry key exists and whether the service's named shared block can be opened. Each probe is
 * compared against a file-static snapshot of the previous one, so the long diagnostic block is
 * logged only when something changed. A probe must run before kelvra_edid_probe_get_cached returns
 * true. The enumerator can be swapped out, and reset to the desktop default by passing NULL.
 */
#include "kelvra_edid.h"

#include "kelvra_pq_ready.h"

#include "u_display_desktop.h"
#include "u_logging.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

// Pins the result struct at 40 bytes; any field change that alters its size fails the build here.
_Static_assert(sizeof(struct kelvra_edid_probe_result) == 40, "the probe result is 40 bytes");

/*
 * The maker's panel models by EDID manufacturer id and product code. The
 * maker's own list is not available to us: these 101 rows are placeholders
 * that keep the table's shape (101 distinct rows over 23 manufacturer ids,
 * "KVA" to "KVW", products 0xA100 upwards) and let tests feed known panels.
 * A real panel missing here is still bound through the runtime probe that
 * the plug-in falls back to when the SDK and its service are present.
 */
static const struct kelvra_edid_panel_id known_panels[101] = {
	{0xC12E, 0xA100}, {0xC12E, 0xA101}, {0xC12E, 0xA102}, {0xC12E, 0xA103},
	{0xC12E, 0xA104}, {0xC22E, 0xA100}, {0xC22E, 0xA101}, {0xC22E, 0xA102},
	{0xC22E, 0xA103}, {0xC22E, 0xA104}, {0xC32E, 0xA100}, {0xC32E, 0xA101},
	{0xC32E, 0xA102}, {0xC32E, 0xA103}, {0xC32E, 0xA104}, {0xC42E, 0xA100},
	{0xC42E, 0xA101}, {0xC42E, 0xA102}, {0xC42E, 0xA103}, {0xC42E, 0xA104},
	{0xC52E, 0xA100}, {0xC52E, 0xA101}, {0xC52E, 0xA102}, {0xC52E, 0xA103},
	{0xC52E, 0xA104}, {0xC62E, 0xA100}, {0xC62E, 0xA101}, {0xC62E, 0xA102},
	{0xC62E, 0xA103}, {0xC62E, 0xA104}, {0xC72E, 0xA100}, {0xC72E, 0xA101},
	{0xC72E, 0xA102}, {0xC72E, 0xA103}, {0xC72E, 0xA104}, {0xC82E, 0xA100},
	{0xC82E, 0xA101}, {0xC82E, 0xA102}, {0xC82E, 0xA103}, {0xC82E, 0xA104},
	{0xC92E, 0xA100}, {0xC92E, 0xA101}, {0xC92E, 0xA102}, {0xC92E, 0xA103},
	{0xC92E, 0xA104}, {0xCA2E, 0xA100}, {0xCA2E, 0xA101}, {0xCA2E, 0xA102},
	{0xCA2E, 0xA103}, {0xCB2E, 0xA100}, {0xCB2E, 0xA101}, {0xCB2E, 0xA102},
	{0xCB2E, 0xA103}, {0xCC2E, 0xA100}, {0xCC2E, 0xA101}, {0xCC2E, 0xA102},
	{0xCC2E, 0xA103}, {0xCD2E, 0xA100}, {0xCD2E, 0xA101}, {0xCD2E, 0xA102},
	{0xCD2E, 0xA103}, {0xCE2E, 0xA100}, {0xCE2E, 0xA101}, {0xCE2E, 0xA102},
	{0xCE2E, 0xA103}, {0xCF2E, 0xA100}, {0xCF2E, 0xA101}, {0xCF2E, 0xA102},
	{0xCF2E, 0xA103}, {0xD02E, 0xA100}, {0xD02E, 0xA101}, {0xD02E, 0xA102},
	{0xD02E, 0xA103}, {0xD12E, 0xA100}, {0xD12E, 0xA101}, {0xD12E, 0xA102},
	{0xD12E, 0xA103}, {0xD22E, 0xA100}, {0xD22E, 0xA101}, {0xD22E, 0xA102},
	{0xD22E, 0xA103}, {0xD32E, 0xA100}, {0xD32E, 0xA101}, {0xD32E, 0xA102},
	{0xD32E, 0xA103}, {0xD42E, 0xA100}, {0xD42E, 0xA101}, {0xD42E, 0xA102},
	{0xD42E, 0xA103}, {0xD52E, 0xA100}, {0xD52E, 0xA101}, {0xD52E, 0xA102},
	{0xD52E, 0xA103}, {0xD62E, 0xA100}, {0xD62E, 0xA101}, {0xD62E, 0xA102},
	{0xD62E, 0xA103}, {0xD72E, 0xA100}, {0xD72E, 0xA101}, {0xD72E, 0xA102},
	{0xD72E, 0xA103},
};

// Returns the table with its row count, computed from the array, in the form
// kelvra_edid_match_known_panel takes.
const struct kelvra_edid_panel_id *
kelvra_edid_known_panels(size_t *out_count)
{
	*out_count = sizeof(known_panels) / sizeof(known_panels[0]);
	return known_panels;
}

// A linear scan of every row; a panel is known only when both its manufacturer id and product code
// match the same row.
bool
kelvra_edid_is_known_panel(uint16_t manufacturer_id, uint16_t product_code)
{
	for (size_t i = 0; i < sizeof(known_panels) / sizeof(known_panels[0]); i++) {
		if (known_panels[i].manufacturer_id == manufacturer_id && known_panels[i].product_code == product_code) {
			return true;
		}
	}
	return false;
}

// Returns the first monitor, in enumeration order, that matches any row, so monitor order decides
// between several known panels. Null arguments, zero rows or zero monitors give NULL.
const struct u_display_desktop_monitor *
kelvra_edid_match_known_panel(const struct u_display_desktop_monitors *monitors,
                              const struct kelvra_edid_panel_id *rows,
                              size_t row_count)
{
	if (monitors == NULL || rows == NULL || row_count == 0 || monitors->count == 0) {
		return NULL;
	}
	// Clamps count to the array size, so an oversized count cannot index past entries.
	const uint32_t count = monitors->count < U_DISPLAY_DESKTOP_MAX_MONITORS ? monitors->count
	                                                                         : U_DISPLAY_DESKTOP_MAX_MONITORS;
	for (uint32_t m = 0; m < count; m++) {
		const struct u_display_desktop_monitor *mon = &monitors->entries[m];
		for (size_t r = 0; r < row_count; r++) {
			if (mon->manufacturer_code == rows[r].manufacturer_id && mon->product_code == rows[r].product_code) {
				return mon;
			}
		}
	}
	return NULL;
}

static kelvra_edid_enumerate_fn g_enumerate = u_display_desktop_enumerate_monitors;

void
kelvra_edid_set_enumerator(kelvra_edid_enumerate_fn fn)
{
	// NULL restores the default enumerator, so a test that installs its own can undo it.
	g_enumerate = fn != NULL ? fn : u_display_desktop_enumerate_monitors;
}

// The cached state; the host does not probe from two threads at once.
static struct
{
	// The result of the last probe, also returned by kelvra_edid_probe_get_cached.
	struct kelvra_edid_probe_result result;
	// A full copy of the last enumeration, compared field by field on the next probe.
	struct u_display_desktop_monitors monitors;
	bool enumerated;
	// False until the first probe completes. It gates both the change check and
	// kelvra_edid_probe_get_cached.
	bool probed;
} g_cache;

// Returns true only when a previous probe exists and all of these match it: enumeration success,
// the diagnostic counters, status and error code, each device id, each monitor's codes, size,
// position and primary flag, and every field of the probe result.
static bool
same_as_last(const struct kelvra_edid_probe_result *r, const struct u_display_desktop_monitors *m, bool enumerated)
{
	const struct u_display_desktop_monitors *o = &g_cache.monitors;
	if (!g_cache.probed || enumerated != g_cache.enumerated || m->count != o->count ||
	    m->monitors_enumerated != o->monitors_enumerated || m->devices_seen != o->devices_seen ||
	    m->edid_records != o->edid_records || m->status != o->status || m->last_error != o->last_error) {
		return false;
	}
	// Device ids are compared up to monitors_enumerated, clamped to the array size; with 3
	// monitors, ids 0 to 2 are compared.
	const uint32_t gdi = m->monitors_enumerated < U_DISPLAY_DESKTOP_MAX_MONITORS ? m->monitors_enumerated
	                                                                             : U_DISPLAY_DESKTOP_MAX_MONITORS;
	for (uint32_t i = 0; i < gdi; i++) {
		if (strcmp(m->device_ids[i], o->device_ids[i]) != 0) {
			return false;
		}
	}
	const uint32_t n = m->count < U_DISPLAY_DESKTOP_MAX_MONITORS ? m->count : U_DISPLAY_DESKTOP_MAX_MONITORS;
	for (uint32_t i = 0; i < n; i++) {
		const struct u_display_desktop_monitor *a = &m->entries[i];
		const struct u_display_desktop_monitor *b = &o->entries[i];
		if (a->manufacturer_code != b->manufacturer_code || a->product_code != b->product_code ||
		    a->width != b->width || a->height != b->height || a->left != b->left || a->top != b->top ||
		    a->primary != b->primary) {
			return false;
		}
	}
	const struct kelvra_edid_probe_result *p = &g_cache.result;
	return r->panel_found == p->panel_found && r->sdk_installed == p->sdk_installed &&
	       r->service_running == p->service_running && r->manufacturer_id == p->manufacturer_id &&
	       r->product_code == p->product_code && r->width == p->width && r->height == p->height &&
	       r->refresh == p->refresh && r->left == p->left && r->top == p->top;
}

// Logs the counters, then each non-empty device id, then either the monitor list with the match
// outcome or the enumeration failure, and finally the SDK and service state.
static void
log_block(const struct kelvra_edid_probe_result *r, const struct u_display_desktop_monitors *m, bool enumerated)
{
	U_LOG_W("EDID probe: gdi_monitors=%u setupdi_devices=%u edid_reads=%u correlated=%u diag=%d win32err=%u",
	        m->monitors_enumerated, m->devices_seen, m->edid_records, m->count, (int)m->status, m->last_error);
	const uint32_t gdi = m->monitors_enumerated < U_DISPLAY_DESKTOP_MAX_MONITORS ? m->monitors_enumerated
	                                                                             : U_DISPLAY_DESKTOP_MAX_MONITORS;
	for (uint32_t i = 0; i < gdi; i++) {
		if (m->device_ids[i][0] != '\0') {
			U_LOG_W("EDID probe:   gdi[%u] DeviceID='%s'", i, m->device_ids[i]);
		}
	}
	if (enumerated) {
		const uint32_t n = m->count < U_DISPLAY_DESKTOP_MAX_MONITORS ? m->count : U_DISPLAY_DESKTOP_MAX_MONITORS;
		U_LOG_W("EDID probe: enumerated %u monitors", m->count);
		for (uint32_t i = 0; i < n; i++) {
			const struct u_display_desktop_monitor *e = &m->entries[i];
			U_LOG_W("EDID probe:   monitor[%u] mfr=0x%04X prod=0x%04X %ux%u @%d,%d %s", i, e->manufacturer_code,
			        e->product_code, (unsigned)e->width, (unsigned)e->height, e->left, e->top,
			        e->primary ? "(primary)" : "");
		}
		if (r->panel_found) {
			U_LOG_W("EDID probe: Kelvra display found (mfr=0x%04X prod=0x%04X) at %ux%u @ %d,%d", r->manufacturer_id,
			        r->product_code, r->width, r->height, r->left, r->top);
		} else {
			U_LOG_W("EDID probe: no known Kelvra/Trovane display matched among %u monitors", m->count);
		}
	} else {
		U_LOG_W("EDID probe: enumeration failed (diag=%d)", (int)m->status);
	}
	// service_running is set only when the SDK key exists, so these two branches cover every case
	// that logs. With both present, nothing is logged.
	if (r->sdk_installed && !r->service_running) {
		U_LOG_W("EDID probe: PQ SDK installed but PQService not running");
	} else if (!r->sdk_installed) {
		U_LOG_W("EDID probe: PQ SDK not installed");
	}
}

// A presence check only: the named mapping is opened read-only and closed at once. Any failure to
// open counts as the service not running.
static bool
service_block_opens(void)
{
	HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, KELVRAPQ_SERVICE_BLOCK_NAME);
	if (mapping == NULL) {
		return false;
	}
	CloseHandle(mapping);
	return true;
}

// Probes the hardware and reports whether a known panel was found. A NULL out returns false
// without touching the cache. An allocation failure zeroes *out and also leaves the cache as it
// was.
bool
kelvra_edid_probe_display(struct kelvra_edid_probe_result *out)
{
	if (out == NULL) {
		return false;
	}
	struct kelvra_edid_probe_result r;
	memset(&r, 0, sizeof(r));
	// 4.7 KB: off the stack.
	struct u_display_desktop_monitors *m = calloc(1, sizeof(*m));
	if (m == NULL) {
		memset(out, 0, sizeof(*out));
		return false;
	}
	// The snapshot is stored whatever the outcome. enumerated is stored alongside it, so a later
	// success differs from a failure even when the counters match.
	const bool enumerated = g_enumerate(m);
	if (enumerated) {
		// Only the first match is reported; a second known panel is ignored.
		const struct u_display_desktop_monitor *hit =
		    kelvra_edid_match_known_panel(m, known_panels, sizeof(known_panels) / sizeof(known_panels[0]));
		if (hit != NULL) {
			r.panel_found = 1;
			r.manufacturer_id = hit->manufacturer_code;
			r.product_code = hit->product_code;
			r.width = (uint32_t)hit->width;
			r.height = (uint32_t)hit->height;
			r.refresh = hit->refresh_rate_hz;
			r.left = hit->left;
			r.top = hit->top;
			// The monitor handle is copied into the result, which is then both cached and
			// returned.
			r.monitor = hit->monitor;
		}
	}
	HKEY key = NULL;
	// The key is opened only to test that it exists, and is closed straight away.
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KELVRA_EDID_SDK_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
		r.sdk_installed = 1;
		RegCloseKey(key);
	}
	// The service is checked only when the SDK key exists, so service_running implies
	// sdk_installed.
	if (r.sdk_installed && service_block_opens()) {
		r.service_running = 1;
	}

	// The comparison runs against the previous probe, so it must come before the cache is
	// overwritten below.
	if (same_as_last(&r, m, enumerated)) {
		U_LOG_D("EDID probe: unchanged since last probe (hw=%d sdk=%d service=%d monitors=%u) -- not re-logging",
		        r.panel_found, r.sdk_installed, r.service_running, m->count);
	} else {
		log_block(&r, m, enumerated);
	}
	// The cache is refreshed even when nothing changed, so the next probe compares against this
	// one.
	g_cache.result = r;
	g_cache.monitors = *m;
	g_cache.enumerated = enumerated;
	g_cache.probed = true;
	// The cache holds its own copy of the enumeration, so the heap buffer can be freed here.
	free(m);
	*out = r;
	return r.panel_found != 0;
}

// Returns the last probe's result without touching the hardware. It gives false when no probe has
// run yet or out is NULL; otherwise it returns whether a panel was found.
bool
kelvra_edid_probe_get_cached(struct kelvra_edid_probe_result *out)
{
	if (out == NULL || !g_cache.probed) {
		return false;
	}
	*out = g_cache.result;
	return out->panel_found != 0;
}
