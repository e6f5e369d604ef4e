// Detection of the maker's panel without loading the maker's SDK: is one of
// the maker's panels connected (by the EDID ids of the connected monitors),
// is the SDK installed (HKLM SOFTWARE\Trovane\Parallume), is its service
// running (the named block Global\sharedDeviceSerialMemory opens). One probe
// answers all three and is kept as the cached result.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_display_desktop_monitor;
struct u_display_desktop_monitors;

#define KELVRA_EDID_SDK_KEY L"SOFTWARE\\Trovane\\Parallume"

// One probe's answer (40 bytes); the fields after the flags are filled only
// when a panel was found.
struct kelvra_edid_probe_result
{
	uint8_t panel_found;
	uint8_t sdk_installed;
	uint8_t service_running;
	uint16_t manufacturer_id;
	uint16_t product_code;
	uint32_t width;
	uint32_t height;
	uint32_t refresh;
	int32_t left;
	int32_t top;
	void *monitor; // HMONITOR
};

// One row of the known-panel table: the two EDID words as the monitor table
// holds them.
struct kelvra_edid_panel_id
{
	uint16_t manufacturer_id;
	uint16_t product_code;
};

// Runs one probe, caches it and returns panel_found; null changes nothing.
bool
kelvra_edid_probe_display(struct kelvra_edid_probe_result *out);

// The cached result; false before the first probe.
bool
kelvra_edid_probe_get_cached(struct kelvra_edid_probe_result *out);

// Whether the pair is a row of the known-panel table.
bool
kelvra_edid_is_known_panel(uint16_t manufacturer_id, uint16_t product_code);

// The first monitor (in the table's order) whose pair is any of the rows;
// null when none or when an argument is null or a count is 0.
const struct u_display_desktop_monitor *
kelvra_edid_match_known_panel(const struct u_display_desktop_monitors *monitors,
                              const struct kelvra_edid_panel_id *rows,
                              size_t row_count);

// The known-panel table and its row count.
const struct kelvra_edid_panel_id *
kelvra_edid_known_panels(size_t *out_count);

// The monitor enumeration the probe uses (u_display_desktop_enumerate_monitors
// unless replaced); null restores it. For tests that feed monitor tables.
typedef bool (*kelvra_edid_enumerate_fn)(struct u_display_desktop_monitors *out);
void
kelvra_edid_set_enumerator(kelvra_edid_enumerate_fn fn);

KVB_EXTERN_C_END
