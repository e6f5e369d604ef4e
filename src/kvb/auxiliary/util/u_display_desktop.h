// Monitors on the Windows desktop: the table of connected monitors with their
// EDID manufacturer and product codes, and finding a display panel's monitor
// from what its plug-in reported about it.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define U_DISPLAY_DESKTOP_MAX_MONITORS 16

struct u_display_desktop_monitor
{
	uint16_t manufacturer_code; // EDID bytes 8 and 9 as stored (little-endian reading).
	uint16_t product_code;      // EDID bytes 10 and 11, little-endian.
	int32_t left;               // Desktop rectangle, physical pixels.
	int32_t top;
	int32_t width;
	int32_t height;
	uint32_t refresh_rate_hz; // 0 when unknown.
	uint8_t primary;          // 1 for the primary monitor.
	void *monitor;            // HMONITOR.
};

enum u_display_desktop_monitors_status
{
	U_DISPLAY_DESKTOP_STATUS_OK = 0,
	U_DISPLAY_DESKTOP_STATUS_NO_MONITORS = 1,
	// The display-configuration fallback still ran and may have added entries.
	U_DISPLAY_DESKTOP_STATUS_DEVICE_CLASS_UNAVAILABLE = 2,
	U_DISPLAY_DESKTOP_STATUS_NO_ENTRY_NO_EDID = 3,
	U_DISPLAY_DESKTOP_STATUS_NO_ENTRY_WITH_EDID = 4,
};

struct u_display_desktop_monitors
{
	uint32_t count;
	struct u_display_desktop_monitor entries[U_DISPLAY_DESKTOP_MAX_MONITORS];
	uint32_t status; // enum u_display_desktop_monitors_status
	uint32_t monitors_enumerated;
	uint32_t devices_seen;
	uint32_t edid_records;
	uint32_t fallback_entries;
	uint32_t last_error; // Windows error when the device set could not be opened.
	char device_ids[U_DISPLAY_DESKTOP_MAX_MONITORS][256];
};

// What a plug-in reported about its panel.
struct u_display_desktop_hint
{
	int32_t origin_x; // Desktop origin; (0, 0) counts as not known.
	int32_t origin_y;
	uint32_t width_px;
	uint32_t height_px;
	float width_m;
	float height_m;
};

struct u_display_desktop_info
{
	int32_t left; // Physical pixels (read per-monitor DPI aware).
	int32_t top;
	int32_t width;
	int32_t height;
	uint8_t primary;
	char name[128]; // Device name, UTF-8; empty when it cannot be converted.
	int32_t thread_width;  // Size in the calling thread's own DPI awareness.
	int32_t thread_height;
	uint32_t physical_width_mm; // 0 when unknown.
	uint32_t physical_height_mm;
};

enum u_display_desktop_rule
{
	U_DISPLAY_DESKTOP_RULE_UNRESOLVED = 0,
	U_DISPLAY_DESKTOP_RULE_ORIGIN = 1,
	U_DISPLAY_DESKTOP_RULE_SIZE_MATCH = 2,
	U_DISPLAY_DESKTOP_RULE_PRIMARY_FALLBACK = 3,
};

struct u_display_desktop_resolution
{
	uint32_t rule; // enum u_display_desktop_rule
	uint32_t candidates;
	uint32_t monitors;
};

// Fills the table (cleared first); true when it has entries.
bool
u_display_desktop_enumerate_monitors(struct u_display_desktop_monitors *out_monitors);

// Finds the panel's monitor; @p hint and @p out_resolution may be NULL.
bool
u_display_desktop_resolve_panel(const struct u_display_desktop_hint *hint,
                                struct u_display_desktop_info *out_info,
                                struct u_display_desktop_resolution *out_resolution);

// The monitor nearest the desktop point; false and a cleared record when none.
bool
u_display_desktop_info_at_point(int32_t x, int32_t y, struct u_display_desktop_info *out_info);

// "unresolved", "origin", "size match", "primary fallback".
const char *
u_display_desktop_rule_name(uint32_t rule);

// Index of the candidate that best fits a panel of @p width_mm x @p height_mm.
uint32_t
u_display_desktop_pick_by_size(const struct u_display_desktop_info *candidates,
                               uint32_t candidate_count,
                               uint32_t width_mm,
                               uint32_t height_mm);

KVB_EXTERN_C_END
