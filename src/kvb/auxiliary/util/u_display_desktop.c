// Monitors on the Windows desktop: the monitor table with EDID codes (SetupAPI
// and the registry, with the display configuration as fallback) and the
// panel's monitor found by origin, size or as the primary monitor.

#include "u_display_desktop_internal.h"

#include <windows.h>
#include <setupapi.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// {4D36E96E-E325-11CE-BFC1-08002BE10318}
static const GUID monitor_class_guid = {0x4d36e96e, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Upper bound on the device indices read_edids walks. The loop stops earlier at the first index
// SetupAPI reports as missing.
#define MAX_MONITOR_DEVICES 64
// Room for the 128-byte EDID base block plus one extension block. If the registry value is larger,
// the query fails and that device is skipped.
#define EDID_BUFFER_SIZE 256


/*
 *
 * Pure steps.
 *
 */

static bool
is_separator(char c)
{
	// Windows device and instance ids separate their parts with either a backslash or a hash.
	return c == '\\' || c == '#';
}

// Copies the text between the first and second separator: "A\B#C" gives "B". It returns false with
// an empty output when there are fewer than two separators. An empty middle part, as in "A\\C",
// gives an empty id and true. Longer parts are cut to fit the buffer.
bool
u_display_desktop_hardware_id(const char *device_id, char out_hardware_id[U_DISPLAY_DESKTOP_HARDWARE_ID_SIZE])
{
	out_hardware_id[0] = '\0';

	const char *first = device_id;
	while (*first != '\0' && !is_separator(*first)) {
		first++;
	}
	if (*first == '\0') {
		return false;
	}

	const char *start = first + 1;
	const char *second = start;
	while (*second != '\0' && !is_separator(*second)) {
		second++;
	}
	if (*second == '\0') {
		return false;
	}

	size_t len = (size_t)(second - start);
	if (len > U_DISPLAY_DESKTOP_HARDWARE_ID_SIZE - 1) {
		len = U_DISPLAY_DESKTOP_HARDWARE_ID_SIZE - 1;
	}
	memcpy(out_hardware_id, start, len);
	out_hardware_id[len] = '\0';
	return true;
}

bool
u_display_desktop_edid_codes(const uint8_t *edid, size_t edid_size, uint16_t *out_manufacturer, uint16_t *out_product)
{
	// EDID bytes 8-9 hold the manufacturer id and bytes 10-11 the product code. Both are read low
	// byte first, so the manufacturer keeps the byte order of its big-endian field and the product
	// becomes its numeric value.
	if (edid == NULL || edid_size < 16) {
		return false;
	}
	*out_manufacturer = (uint16_t)(edid[8] | (edid[9] << 8));
	*out_product = (uint16_t)(edid[10] | (edid[11] << 8));
	return true;
}

static int
hex_value(wchar_t c)
{
	if (c >= L'0' && c <= L'9') {
		return c - L'0';
	}
	if (c >= L'a' && c <= L'f') {
		return c - L'a' + 10;
	}
	if (c >= L'A' && c <= L'F') {
		return c - L'A' + 10;
	}
	return -1;
}

static int
letter_value(wchar_t c)
{
	if (c >= L'a' && c <= L'z') {
		return c - L'a' + 1;
	}
	if (c >= L'A' && c <= L'Z') {
		return c - L'A' + 1;
	}
	return -1;
}

bool
u_display_desktop_codes_from_device_path(const wchar_t *device_path, uint16_t *out_manufacturer, uint16_t *out_product)
{
	static const wchar_t marker[] = L"DISPLAY#";

	// Manufacturer and product are parsed from the "DISPLAY#" part of a monitor device path, so
	// they match what u_display_desktop_edid_codes gives from the raw EDID.
	const wchar_t *found = wcsstr(device_path, marker);
	if (found == NULL) {
		return false;
	}

	wchar_t part[64];
	size_t len = 0;
	// The marker length minus one skips the marker's characters but not its terminator. The copy
	// stops at the next '#', at the end of the string, or at 63 characters.
	for (const wchar_t *p = found + (sizeof(marker) / sizeof(marker[0]) - 1); *p != L'\0' && *p != L'#' && len < 63;
	     p++) {
		part[len++] = *p;
	}
	part[len] = L'\0';
	// Needs three letters followed by four hex digits. Shorter parts, or any character of the
	// wrong kind, return false and leave the outputs untouched.
	if (len < 7) {
		return false;
	}

	int letters[3];
	for (int i = 0; i < 3; i++) {
		letters[i] = letter_value(part[i]);
		if (letters[i] < 0) {
			return false;
		}
	}

	uint16_t product = 0;
	for (int i = 3; i < 7; i++) {
		int v = hex_value(part[i]);
		if (v < 0) {
			return false;
		}
		product = (uint16_t)((product << 4) | v);
	}

	// Stored as an EDID stores the big-endian field.
	uint16_t packed = (uint16_t)((letters[0] << 10) | (letters[1] << 5) | letters[2]);
	*out_manufacturer = (uint16_t)((packed >> 8) | (packed << 8));
	*out_product = product;
	return true;
}

void
u_display_desktop_fill_entry(struct u_display_desktop_monitor *entry, const struct u_display_desktop_enumerated *mon)
{
	// Windows rectangles hold right and bottom edges, so width and height are differences. A
	// rectangle from 0 to 1920 gives width 1920.
	entry->left = mon->left;
	entry->top = mon->top;
	entry->width = mon->right - mon->left;
	entry->height = mon->bottom - mon->top;
	entry->primary = mon->primary ? 1 : 0;
	entry->monitor = mon->monitor;
	entry->refresh_rate_hz = mon->refresh_rate_hz;
}

void
u_display_desktop_match_edids(struct u_display_desktop_monitors *table,
                              const struct u_display_desktop_enumerated *monitors,
                              uint32_t monitor_count,
                              const struct u_display_desktop_edid_record *edids,
                              uint32_t edid_count)
{
	// Appends to the existing table. Each monitor gets at most one entry, from the first EDID
	// record whose hardware id matches without regard to case. Monitors or records with an empty
	// id never match. Once the table is full, matches are dropped but the search still stops.
	for (uint32_t m = 0; m < monitor_count; m++) {
		const struct u_display_desktop_enumerated *mon = &monitors[m];
		if (mon->hardware_id[0] == '\0') {
			continue;
		}

		for (uint32_t e = 0; e < edid_count; e++) {
			if (edids[e].hardware_id[0] == '\0' || _stricmp(edids[e].hardware_id, mon->hardware_id) != 0) {
				continue;
			}
			if (table->count < U_DISPLAY_DESKTOP_MAX_MONITORS) {
				struct u_display_desktop_monitor *entry = &table->entries[table->count++];
				entry->manufacturer_code = edids[e].manufacturer_code;
				entry->product_code = edids[e].product_code;
				u_display_desktop_fill_entry(entry, mon);
			}
			break;
		}
	}
}

const char *
u_display_desktop_rule_name(uint32_t rule)
{
	// Readable names for the resolution rules. Any other value, including unresolved, gives
	// "unresolved".
	switch (rule) {
	case U_DISPLAY_DESKTOP_RULE_ORIGIN: return "origin";
	case U_DISPLAY_DESKTOP_RULE_SIZE_MATCH: return "size match";
	case U_DISPLAY_DESKTOP_RULE_PRIMARY_FALLBACK: return "primary fallback";
	default: return "unresolved";
	}
}

uint32_t
u_display_desktop_pick_by_size(const struct u_display_desktop_info *candidates,
                               uint32_t candidate_count,
                               uint32_t width_mm,
                               uint32_t height_mm)
{
	// Scores each candidate that reports a physical size as |height difference| + |width
	// difference| in millimetres. The strict comparison keeps the earlier one on ties. For a 600 ×
	// 340 target, 597 × 336 scores 7 and beats 620 × 350 at 30.
	if (width_mm != 0 && height_mm != 0) {
		bool chosen = false;
		uint32_t best = 0;
		double best_score = 0.0;
		for (uint32_t i = 0; i < candidate_count; i++) {
			const struct u_display_desktop_info *c = &candidates[i];
			if (c->physical_width_mm == 0 || c->physical_height_mm == 0) {
				continue;
			}
			double score = fabs((double)c->physical_height_mm - (double)height_mm) +
			               fabs((double)c->physical_width_mm - (double)width_mm);
			if (!chosen || score < best_score) {
				chosen = true;
				best = i;
				best_score = score;
			}
		}
		if (chosen) {
			return best;
		}
	}

	// Without a usable target size, or when no candidate has a physical size, the first
	// non-primary candidate is chosen. Index 0 is the answer when all are primary.
	for (uint32_t i = 0; i < candidate_count; i++) {
		if (!candidates[i].primary) {
			return i;
		}
	}
	return 0;
}

static uint32_t
metres_to_mm(float metres)
{
	// NaN, zero and negative sizes give 0, which u_display_desktop_pick_by_size reads as "no
	// size". Otherwise it rounds to the nearest millimetre: 0.3452 m becomes 345.
	if (!(metres > 0.0f)) {
		return 0;
	}
	return (uint32_t)((double)metres * 1000.0 + 0.5);
}

bool
u_display_desktop_resolve_panel_from(const struct u_display_desktop_source *source,
                                     const struct u_display_desktop_hint *hint,
                                     struct u_display_desktop_info *out_info,
                                     struct u_display_desktop_resolution *out_resolution)
{
	// Zeroed so the monitor and candidate counts stay 0 on the origin path, which never lists
	// monitors.
	struct u_display_desktop_resolution res = {0};

	if (out_info == NULL) {
		if (out_resolution != NULL) {
			*out_resolution = res;
		}
		return false;
	}
	memset(out_info, 0, sizeof(*out_info));

	bool found = false;

	// An origin of exactly (0, 0) counts as "no origin", so a panel whose origin really is the
	// desktop origin goes through the size match or the primary fallback instead.
	if (hint != NULL && (hint->origin_x != 0 || hint->origin_y != 0)) {
		// Origin: the monitor nearest the panel's reported origin.
		found = source->at_point(source->ctx, hint->origin_x, hint->origin_y, out_info);
		res.rule = found ? U_DISPLAY_DESKTOP_RULE_ORIGIN : U_DISPLAY_DESKTOP_RULE_UNRESOLVED;
	} else {
		struct u_display_desktop_info list[U_DISPLAY_DESKTOP_MAX_MONITORS];
		memset(list, 0, sizeof(list));
		uint32_t list_count = source->list(source->ctx, list, U_DISPLAY_DESKTOP_MAX_MONITORS);
		// Guards the local arrays if a source returns more monitors than it was asked for.
		if (list_count > U_DISPLAY_DESKTOP_MAX_MONITORS) {
			list_count = U_DISPLAY_DESKTOP_MAX_MONITORS;
		}
		res.monitors = list_count;

		// Size match: the monitors whose size is the panel's pixel size.
		struct u_display_desktop_info candidates[U_DISPLAY_DESKTOP_MAX_MONITORS];
		uint32_t candidate_count = 0;
		if (list_count > 0 && hint != NULL && hint->width_px != 0 && hint->height_px != 0) {
			for (uint32_t i = 0; i < list_count; i++) {
				// Compares the sizes as the calling thread sees them, which is what the panel hint
				// is matched against.
				if ((uint32_t)list[i].thread_width == hint->width_px &&
				    (uint32_t)list[i].thread_height == hint->height_px) {
					candidates[candidate_count++] = list[i];
				}
			}
		}

		if (candidate_count > 0) {
			uint32_t pick = 0;
			// The physical-size tie-break runs only when more than one monitor has the panel's
			// pixel size.
			if (candidate_count > 1) {
				pick = u_display_desktop_pick_by_size(candidates, candidate_count,
				                                      metres_to_mm(hint->width_m),
				                                      metres_to_mm(hint->height_m));
			}
			*out_info = candidates[pick];
			res.rule = U_DISPLAY_DESKTOP_RULE_SIZE_MATCH;
			res.candidates = candidate_count;
			found = true;
		} else {
			// Primary fallback: the monitor at the desktop's origin.
			found = source->at_point(source->ctx, 0, 0, out_info);
			res.rule = found ? U_DISPLAY_DESKTOP_RULE_PRIMARY_FALLBACK : U_DISPLAY_DESKTOP_RULE_UNRESOLVED;
		}
	}

	// Clears anything a failed at_point call may have partly written, so callers never see stale
	// fields.
	if (!found) {
		memset(out_info, 0, sizeof(*out_info));
	}
	if (out_resolution != NULL) {
		*out_resolution = res;
	}
	return found;
}


/*
 *
 * Desktop information of one monitor.
 *
 */

typedef DPI_AWARENESS_CONTEXT(WINAPI *set_thread_dpi_awareness_context_func)(DPI_AWARENESS_CONTEXT);

static bool
read_monitor_info(HMONITOR monitor, MONITORINFOEXW *out_mi)
{
	// cbSize must name the extended structure, or GetMonitorInfoW will not fill szDevice. A NULL
	// monitor returns false without calling it.
	memset(out_mi, 0, sizeof(*out_mi));
	out_mi->cbSize = sizeof(*out_mi);
	return monitor != NULL && GetMonitorInfoW(monitor, (MONITORINFO *)out_mi);
}

bool
u_display_desktop_info_at_point(int32_t x, int32_t y, struct u_display_desktop_info *out_info)
{
	if (out_info == NULL) {
		return false;
	}
	memset(out_info, 0, sizeof(*out_info));

	// SetThreadDpiAwarenessContext is looked up at run time. Where it is absent, the first read
	// uses the thread's current awareness and the two size pairs come out equal.
	set_thread_dpi_awareness_context_func set_context = NULL;
	HMODULE user32 = GetModuleHandleW(L"user32.dll");
	if (user32 != NULL) {
		set_context = (set_thread_dpi_awareness_context_func)(void (*)(void))GetProcAddress(
		    user32, "SetThreadDpiAwarenessContext");
	}

	DPI_AWARENESS_CONTEXT previous = NULL;
	if (set_context != NULL) {
		previous = set_context((DPI_AWARENESS_CONTEXT)(intptr_t)-4); // Per-monitor aware, version 2.
	}

	POINT pt = {x, y};
	HMONITOR monitor = MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST);
	MONITORINFOEXW mi;
	bool ok = read_monitor_info(monitor, &mi);

	// Restores the thread's earlier awareness, so this call leaves no lasting change on the
	// calling thread.
	if (set_context != NULL && previous != NULL) {
		set_context(previous);
	}

	if (!ok) {
		memset(out_info, 0, sizeof(*out_info));
		return false;
	}

	out_info->left = mi.rcMonitor.left;
	out_info->top = mi.rcMonitor.top;
	out_info->width = mi.rcMonitor.right - mi.rcMonitor.left;
	out_info->height = mi.rcMonitor.bottom - mi.rcMonitor.top;
	out_info->primary = (mi.dwFlags & MONITORINFOF_PRIMARY) != 0 ? 1 : 0;
	// The device name is converted to UTF-8. A name that does not fit makes the conversion fail,
	// and the name is left empty.
	if (WideCharToMultiByte(CP_UTF8, 0, mi.szDevice, -1, out_info->name, (int)sizeof(out_info->name), NULL, NULL) <=
	    0) {
		out_info->name[0] = '\0';
	}

	// The size as the calling thread sees it (differs when DPI-virtualised).
	out_info->thread_width = out_info->width;
	out_info->thread_height = out_info->height;
	// This second read happens after the earlier awareness is restored, so it reflects the calling
	// thread's own view. If it fails, the thread size stays equal to the per-monitor size.
	MONITORINFOEXW thread_mi;
	if (read_monitor_info(monitor, &thread_mi)) {
		out_info->thread_width = thread_mi.rcMonitor.right - thread_mi.rcMonitor.left;
		out_info->thread_height = thread_mi.rcMonitor.bottom - thread_mi.rcMonitor.top;
	}
	return true;
}

// The desktop monitor list of the size-match rule. Nothing in the system
// supplies one, so the size match never applies and panels without an origin
// resolve to the primary monitor.
static uint32_t
desktop_list_none(void *ctx, struct u_display_desktop_info *out_list, uint32_t max)
{
	return 0;
}

static bool
desktop_at_point(void *ctx, int32_t x, int32_t y, struct u_display_desktop_info *out_info)
{
	return u_display_desktop_info_at_point(x, y, out_info);
}

bool
u_display_desktop_resolve_panel(const struct u_display_desktop_hint *hint,
                                struct u_display_desktop_info *out_info,
                                struct u_display_desktop_resolution *out_resolution)
{
	// The real desktop source: no monitor list, and point lookups through the system's monitor
	// query.
	const struct u_display_desktop_source source = {
	    .list = desktop_list_none,
	    .at_point = desktop_at_point,
	    .ctx = NULL,
	};
	return u_display_desktop_resolve_panel_from(&source, hint, out_info, out_resolution);
}


/*
 *
 * Monitor enumeration.
 *
 */

struct enum_context
{
	// Fixed capacity. Monitors beyond it are ignored but enumeration continues.
	struct u_display_desktop_enumerated monitors[U_DISPLAY_DESKTOP_MAX_MONITORS];
	uint32_t count;
};

static BOOL CALLBACK
enum_monitor_cb(HMONITOR monitor, HDC hdc, LPRECT rect, LPARAM lparam)
{
	struct enum_context *ctx = (struct enum_context *)lparam;
	// Returning TRUE keeps the enumeration going. Skipped monitors simply add nothing.
	if (ctx->count >= U_DISPLAY_DESKTOP_MAX_MONITORS) {
		return TRUE;
	}

	MONITORINFOEXA mi;
	memset(&mi, 0, sizeof(mi));
	mi.cbSize = sizeof(mi);
	if (!GetMonitorInfoA(monitor, (MONITORINFO *)&mi)) {
		return TRUE;
	}

	// The slot is claimed only after the info query succeeds, so failed monitors leave no empty
	// entries. With no device context, rect is the monitor's rectangle in virtual-screen
	// coordinates.
	struct u_display_desktop_enumerated *mon = &ctx->monitors[ctx->count++];
	memset(mon, 0, sizeof(*mon));
	mon->monitor = monitor;
	mon->left = rect->left;
	mon->top = rect->top;
	mon->right = rect->right;
	mon->bottom = rect->bottom;
	mon->primary = (mi.dwFlags & MONITORINFOF_PRIMARY) != 0;
	snprintf(mon->device_name, sizeof(mon->device_name), "%s", mi.szDevice);

	DEVMODEA dm;
	memset(&dm, 0, sizeof(dm));
	dm.dmSize = sizeof(dm);
	// The refresh rate stays 0 when the current settings cannot be read.
	if (EnumDisplaySettingsA(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm)) {
		mon->refresh_rate_hz = dm.dmDisplayFrequency;
	}
	return TRUE;
}

// Reads the EDIDs of the monitor device class. False when the device set
// cannot be opened.
static bool
read_edids(struct u_display_desktop_monitors *table,
           struct u_display_desktop_edid_record *edids,
           uint32_t *out_edid_count)
{
	*out_edid_count = 0;

	// DIGCF_PRESENT limits the set to monitor devices currently present.
	HDEVINFO set = SetupDiGetClassDevsA(&monitor_class_guid, NULL, NULL, DIGCF_PRESENT);
	if (set == INVALID_HANDLE_VALUE) {
		table->last_error = GetLastError();
		return false;
	}

	uint32_t kept = 0;
	for (DWORD i = 0; i < MAX_MONITOR_DEVICES; i++) {
		SP_DEVINFO_DATA dev;
		memset(&dev, 0, sizeof(dev));
		dev.cbSize = sizeof(dev);
		if (!SetupDiEnumDeviceInfo(set, i, &dev)) {
			break;
		}
		// Counts every device found, including those without a readable EDID and those past the
		// table's capacity.
		table->devices_seen++;

		HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
		if (key == INVALID_HANDLE_VALUE) {
			continue;
		}
		uint8_t edid[EDID_BUFFER_SIZE];
		DWORD size = sizeof(edid);
		DWORD type = 0;
		// size goes in as the buffer length and comes back as the bytes read.
		// u_display_desktop_edid_codes then rejects anything under 16 bytes.
		LONG ret = RegQueryValueExA(key, "EDID", NULL, &type, edid, &size);
		RegCloseKey(key);

		uint16_t manufacturer = 0;
		uint16_t product = 0;
		if (ret != ERROR_SUCCESS || !u_display_desktop_edid_codes(edid, size, &manufacturer, &product)) {
			continue;
		}
		if (kept >= U_DISPLAY_DESKTOP_MAX_MONITORS) {
			continue;
		}

		char instance_id[512];
		if (!SetupDiGetDeviceInstanceIdA(set, &dev, instance_id, sizeof(instance_id), NULL)) {
			continue;
		}

		struct u_display_desktop_edid_record *rec = &edids[kept++];
		rec->manufacturer_code = manufacturer;
		rec->product_code = product;
		// The hardware id is taken from the instance id. If that fails the id stays empty, and
		// u_display_desktop_match_edids skips the record.
		u_display_desktop_hardware_id(instance_id, rec->hardware_id);
	}

	SetupDiDestroyDeviceInfoList(set);
	table->edid_records = kept;
	*out_edid_count = kept;
	return true;
}

static void
monitors_from_display_config(struct u_display_desktop_monitors *table,
                             const struct u_display_desktop_enumerated *monitors,
                             uint32_t monitor_count)
{
	UINT32 path_count = 0;
	UINT32 mode_count = 0;
	if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS ||
	    path_count == 0) {
		return;
	}

	DISPLAYCONFIG_PATH_INFO *paths = calloc(path_count, sizeof(*paths));
	// At least one element is requested, so a zero mode count does not make calloc return NULL and
	// look like an allocation failure.
	DISPLAYCONFIG_MODE_INFO *modes = calloc(mode_count > 0 ? mode_count : 1, sizeof(*modes));
	if (paths == NULL || modes == NULL ||
	    QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths, &mode_count, modes, NULL) != ERROR_SUCCESS) {
		free(paths);
		free(modes);
		return;
	}

	for (UINT32 i = 0; i < path_count && table->count < U_DISPLAY_DESKTOP_MAX_MONITORS; i++) {
		DISPLAYCONFIG_TARGET_DEVICE_NAME target;
		memset(&target, 0, sizeof(target));
		target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
		target.header.size = sizeof(target);
		target.header.adapterId = paths[i].targetInfo.adapterId;
		target.header.id = paths[i].targetInfo.id;
		if (DisplayConfigGetDeviceInfo(&target.header) != ERROR_SUCCESS) {
			continue;
		}

		uint16_t manufacturer = 0;
		uint16_t product = 0;
		if (!u_display_desktop_codes_from_device_path(target.monitorDevicePath, &manufacturer, &product)) {
			// The path-based codes are preferred. The EDID ids reported for the target are used
			// only when flagged valid and the manufacturer is non-zero.
			if (!target.flags.edidIdsValid || target.edidManufactureId == 0) {
				continue;
			}
			manufacturer = target.edidManufactureId;
			product = target.edidProductCodeId;
		}

		// The entry is kept even if the later lookups fail. In that case it carries only the
		// codes, with zero geometry and a NULL monitor.
		struct u_display_desktop_monitor *entry = &table->entries[table->count++];
		memset(entry, 0, sizeof(*entry));
		entry->manufacturer_code = manufacturer;
		entry->product_code = product;
		table->fallback_entries++;

		DISPLAYCONFIG_SOURCE_DEVICE_NAME source;
		memset(&source, 0, sizeof(source));
		source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
		source.header.size = sizeof(source);
		source.header.adapterId = paths[i].sourceInfo.adapterId;
		source.header.id = paths[i].sourceInfo.id;
		if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) {
			continue;
		}

		char gdi_name[64];
		if (WideCharToMultiByte(CP_ACP, 0, source.viewGdiDeviceName, -1, gdi_name, (int)sizeof(gdi_name), NULL,
		                        NULL) <= 0) {
			continue;
		}
		// Geometry and refresh rate come from the enumerated monitor whose GDI device name
		// matches, compared without regard to case.
		for (uint32_t m = 0; m < monitor_count; m++) {
			if (_stricmp(monitors[m].device_name, gdi_name) == 0) {
				u_display_desktop_fill_entry(entry, &monitors[m]);
				break;
			}
		}
	}

	free(paths);
	free(modes);
}

bool
u_display_desktop_enumerate_monitors(struct u_display_desktop_monitors *out_monitors)
{
	if (out_monitors == NULL) {
		return false;
	}
	struct u_display_desktop_monitors *table = out_monitors;
	memset(table, 0, sizeof(*table));

	struct enum_context ctx;
	memset(&ctx, 0, sizeof(ctx));
	// With no device context and no clip rectangle, every monitor on the desktop is enumerated.
	EnumDisplayMonitors(NULL, NULL, enum_monitor_cb, (LPARAM)&ctx);
	if (ctx.count == 0) {
		table->status = U_DISPLAY_DESKTOP_STATUS_NO_MONITORS;
		return false;
	}
	table->monitors_enumerated = ctx.count;

	for (uint32_t i = 0; i < ctx.count; i++) {
		DISPLAY_DEVICEA dd;
		memset(&dd, 0, sizeof(dd));
		dd.cb = sizeof(dd);
		// Index 0 under a monitor's adapter name gives the first display device attached to it. On
		// failure its device id and hardware id stay empty.
		if (!EnumDisplayDevicesA(ctx.monitors[i].device_name, 0, &dd, 0)) {
			continue;
		}
		snprintf(table->device_ids[i], sizeof(table->device_ids[i]), "%s", dd.DeviceID);
		u_display_desktop_hardware_id(dd.DeviceID, ctx.monitors[i].hardware_id);
	}

	struct u_display_desktop_edid_record edids[U_DISPLAY_DESKTOP_MAX_MONITORS];
	memset(edids, 0, sizeof(edids));
	uint32_t edid_count = 0;
	if (!read_edids(table, edids, &edid_count)) {
		// The status records the missing device class, but the function still returns true if the
		// display-configuration fallback produced entries.
		table->status = U_DISPLAY_DESKTOP_STATUS_DEVICE_CLASS_UNAVAILABLE;
		monitors_from_display_config(table, ctx.monitors, ctx.count);
		return table->count > 0;
	}

	u_display_desktop_match_edids(table, ctx.monitors, ctx.count, edids, edid_count);

	// The display configuration is used only when no EDID record matched any monitor. Partial
	// matches are kept as they are.
	if (table->count == 0) {
		monitors_from_display_config(table, ctx.monitors, ctx.count);
	}
	if (table->count == 0) {
		// The status is set only when the table is still empty. A successful table keeps the zero
		// status from the initial memset.
		table->status = edid_count > 0 ? U_DISPLAY_DESKTOP_STATUS_NO_ENTRY_WITH_EDID
		                               : U_DISPLAY_DESKTOP_STATUS_NO_ENTRY_NO_EDID;
	}
	return table->count > 0;
}
