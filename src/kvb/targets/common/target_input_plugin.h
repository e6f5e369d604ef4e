// The input-provider loader: discovers the providers registered under HKLM
// Software\Halvorn\InputProviders once per process, loads them in ProbeOrder,
// negotiates and probes them, and keeps the accepted ones resident. Also the
// host query through which providers read the display geometry.
#pragma once

#include "kvb_compiler.h"
#include "kvb_input_plugin.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

KVB_EXTERN_C_BEGIN

#define INPUT_PROVIDERS_MAX 16
#define INPUT_PROVIDERS_REGISTRY_ROOT L"Software\\Halvorn\\InputProviders"

// One registered provider.
struct input_provider_record
{
	wchar_t binary[260];
	char id[64];
	char display_name[128];
	char vendor[64];
	char version[64];
	uint32_t probe_order;
	uint8_t enabled;
};

// Reads up to capacity records from the registry; the number read.
int
input_enumerate_registry(struct input_provider_record *records, int capacity);

// Sorts by probe order, ties by id (byte-wise).
void
input_sort_records(struct input_provider_record *records, int count);

// The accessors run discovery on their first call.
const kvb_input_plugin_iface *
target_input_plugin_get_iface(int index);

int
target_input_plugin_count(void);

// How many registered providers declined their probe and how many failed to
// load, after discovery; either pointer may be null.
void
target_input_plugin_get_load_counts(int *out_declined, int *out_failed);

void *
target_input_plugin_get_context(int index);

// -1 when out of range.
int64_t
target_input_plugin_get_probe_order(int index);

// Publishes the display geometry to the providers (a copy, size forced to
// 24); null is ignored.
void
target_input_plugin_set_display_geometry(const kvb_input_display_geometry *geometry);

// The host query callback handed to providers: buffer starts with its own
// u32 size.
int32_t
target_input_plugin_host_query(void *buffer);

// True when HKLM Software\Halvorn\Input value ForceQwerty is a non-zero DWORD.
bool
target_read_force_qwerty(void);

KVB_EXTERN_C_END
