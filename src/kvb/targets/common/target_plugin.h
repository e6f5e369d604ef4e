// The display-processor plug-in loader, shared by the runtime library, the
// service and the command-line tool: finds the plug-ins registered under
// HKLM Software\Halvorn\DisplayProcessors, picks the active one for the
// process, and lets the loaded plug-ins claim the monitors they know.
//
// Process-wide: discovery runs once, loaded plug-in DLLs stay loaded until
// the process ends, and the runtime library is pinned before the first
// plug-in loads so that a plug-in's imports from HalvornClient.dll resolve to
// the running copy.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#include "kvb_compiler.h"
#include "kvb_plugin.h"

KVB_EXTERN_C_BEGIN

struct u_display_desktop_monitors;

#define TARGET_PLUGIN_MAX_RECORDS 16
#define TARGET_PLUGIN_MAX_SOURCES 16
#define TARGET_PLUGIN_MAX_CLAIMS 16

// The host's copy of one registered plug-in.
typedef struct kvb_plugin_record
{
	wchar_t binary[260]; // full path of the DLL
	char id[64];         // the registry subkey name, UTF-8
	char display_name[128];
	char vendor[64];
	char version[64];
	uint32_t probe_order; // lower is tried first; 100 when not given
} kvb_plugin_record;

// A loaded plug-in that may claim monitors.
typedef struct kvb_plugin_display_source
{
	const kvb_plugin_iface *iface;
	void *context;
	uint32_t probe_order;
} kvb_plugin_display_source;

// What discovery left behind for the command-line tool.
typedef struct target_plugin_diagnostics
{
	uint32_t failed_count;   // plug-ins whose load or probe failed
	uint32_t declined_count; // plug-ins whose probe declined
	uint32_t lowest_failed_probe_order; // UINT32_MAX when none failed
	char lowest_failed_id[64];
	char lowest_failed_reason[128];
	uint32_t active_probe_order; // UINT32_MAX without an active plug-in
} target_plugin_diagnostics;

// The active plug-in's table or null; discovers on the first call, later
// calls return the stored result (even null).
const kvb_plugin_iface *
target_plugin_get_active(void);

// The active plug-in's context (what its probe returned).
void *
target_plugin_get_active_context(void);

// Looks for a plug-in ordered strictly before the active one (unless
// PreferredPlugin pins the choice) and adopts it; returns the active plug-in.
const kvb_plugin_iface *
target_plugin_refresh_active(void);

// Lets the loaded plug-ins claim the monitors and fills out (zeroed first)
// with the winner of each monitor.
void
target_plugin_resolve_displays(const kvb_plugin_display_desc *descs, uint32_t count, kvb_resolved_display_list *out);

// Whether the plug-in's Vulkan factory may be used with this runtime's
// vk_bundle layout; logs a refusal or an unverified layout. label may be null.
bool
kvb_plugin_vk_abi_compatible(const kvb_plugin_iface *iface, const char *label);

// Pins the runtime library (once per process): in the runtime library a
// reference to itself, elsewhere the HalvornClient.dll beside the program.
void
target_plugin_preload_runtime_core(void);

// The 64-bit identity of a monitor: seeded FNV-1a over manufacturer id,
// product code, desktop left and top (little-endian, 12 bytes).
uint64_t
target_plugin_monitor_id(uint16_t manufacturer_id, uint16_t product_code, int32_t left, int32_t top);

// One descriptor per monitor, at most capacity; their number.
uint32_t
target_plugin_build_display_descs(const struct u_display_desktop_monitors *monitors,
                                  kvb_plugin_display_desc *out,
                                  uint32_t capacity);

// PreferredPlugin of the registry root into out (64 bytes); false (and "")
// when absent, empty, too long or not convertible.
bool
target_plugin_read_preferred(char out[64]);

void
target_plugin_get_diagnostics(target_plugin_diagnostics *out);

// The registered plug-ins in the order discovery tries them (ProbeOrder,
// then id), at most capacity; their number. Loads nothing.
int
target_plugin_list_registered(kvb_plugin_record *records, int capacity);

// Results of the PreferredPlugin writers.
#define TARGET_PLUGIN_WRITE_OK 0
#define TARGET_PLUGIN_WRITE_DENIED (-39)
#define TARGET_PLUGIN_WRITE_FAILED (-1)

// Writes PreferredPlugin (REG_SZ, 64-bit view, the key created when missing);
// an empty or null id clears it as target_plugin_clear_preferred does.
int
target_plugin_set_preferred(const char *id);

// Deletes PreferredPlugin; a missing key or value is success.
int
target_plugin_clear_preferred(void);

// Tests only: the registry key (under HKLM, 64-bit view) read instead of
// Software\Halvorn\DisplayProcessors; call before the first discovery.
void
target_plugin_set_registry_root_for_tests(const wchar_t *subkey);

KVB_EXTERN_C_END
