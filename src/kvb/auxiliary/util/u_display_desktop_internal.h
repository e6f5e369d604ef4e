// Inside of the desktop monitor helpers: the pure steps that the Windows
// calls feed, shared with their tests.
#pragma once

#include "u_display_desktop.h"

#include <stddef.h>
#include <wchar.h>

KVB_EXTERN_C_BEGIN

#define U_DISPLAY_DESKTOP_HARDWARE_ID_SIZE 64

// The text between the first and the second separator ('\' or '#') of a
// device id, at most 63 characters ("MONITOR\ABC1234\..." gives "ABC1234").
// False, and an empty text, without a second separator.
bool
u_display_desktop_hardware_id(const char *device_id, char out_hardware_id[U_DISPLAY_DESKTOP_HARDWARE_ID_SIZE]);

// The manufacturer and product codes of an EDID value (bytes 8 to 11 read as
// little-endian 16-bit numbers); false for a value shorter than 16 bytes.
bool
u_display_desktop_edid_codes(const uint8_t *edid, size_t edid_size, uint16_t *out_manufacturer, uint16_t *out_product);

// The codes from a monitor device path holding "DISPLAY#" followed by three
// letters and four hexadecimal digits ("DISPLAY#ABC12F3#..."); the letters
// are packed as an EDID stores them. False when the path has no such part.
bool
u_display_desktop_codes_from_device_path(const wchar_t *device_path, uint16_t *out_manufacturer, uint16_t *out_product);

// One monitor of the desktop enumeration.
struct u_display_desktop_enumerated
{
	void *monitor; // HMONITOR
	int32_t left, top, right, bottom;
	bool primary;
	uint32_t refresh_rate_hz;
	char device_name[32]; // GDI device name, "\\.\DISPLAY1".
	char hardware_id[U_DISPLAY_DESKTOP_HARDWARE_ID_SIZE]; // Empty: none.
};

// One EDID read from the monitor device class.
struct u_display_desktop_edid_record
{
	uint16_t manufacturer_code;
	uint16_t product_code;
	char hardware_id[U_DISPLAY_DESKTOP_HARDWARE_ID_SIZE]; // Empty matches no monitor.
};

// Adds a table entry for each enumerated monitor with a hardware id that a
// kept EDID has too (first EDID wins, case ignored), while there is room.
void
u_display_desktop_match_edids(struct u_display_desktop_monitors *table,
                              const struct u_display_desktop_enumerated *monitors,
                              uint32_t monitor_count,
                              const struct u_display_desktop_edid_record *edids,
                              uint32_t edid_count);

// Fills the rectangle, primary flag, handle and refresh rate of @p entry.
void
u_display_desktop_fill_entry(struct u_display_desktop_monitor *entry, const struct u_display_desktop_enumerated *mon);

// Where the panel resolution gets the desktop's monitors from.
struct u_display_desktop_source
{
	// Fills up to @p max monitors (physical sizes included); returns how many.
	uint32_t (*list)(void *ctx, struct u_display_desktop_info *out_list, uint32_t max);
	// As u_display_desktop_info_at_point.
	bool (*at_point)(void *ctx, int32_t x, int32_t y, struct u_display_desktop_info *out_info);
	void *ctx;
};

bool
u_display_desktop_resolve_panel_from(const struct u_display_desktop_source *source,
                                     const struct u_display_desktop_hint *hint,
                                     struct u_display_desktop_info *out_info,
                                     struct u_display_desktop_resolution *out_resolution);

KVB_EXTERN_C_END
