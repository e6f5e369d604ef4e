// Direct3D helpers every Direct3D path shares, C side: an adapter's
// description by LUID and the one line that states where the weave runs.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// Copies the description of the adapter with that LUID (high << 32 | low)
// into buffer (size characters, truncated); false when there is no LUID, no
// buffer or no such adapter.
bool
d3d_adapter_name_for_luid(uint64_t luid, wchar_t *buffer, size_t size);

// Logs at WARN the weave-placement line: the render adapter (0 = unknown)
// against the adapter scanning out the panel rectangle. An empty or null
// reason reads "unknown". Never fails.
void
d3d_log_weave_placement(uint64_t render_luid,
                        int32_t panel_x,
                        int32_t panel_y,
                        uint32_t panel_width,
                        uint32_t panel_height,
                        bool split,
                        const char *reason);

struct ID3D12Device;
struct ID3D12Fence;
struct ID3D12Resource;

// The shared fence (opened as ID3D12Fence1) and resource behind an NT handle,
// for C callers: the import helpers' outcome as a result code. S_OK with a
// reference in *out; otherwise *out is null and the result is the failing
// call's HRESULT, or E_INVALIDARG for an empty handle or a null device or
// output (logged at WARN with who at its start).
long
d3d_import_fence(struct ID3D12Device *device, void *handle, const char *who, struct ID3D12Fence **out);

long
d3d_import_image(struct ID3D12Device *device, void *handle, const char *who, struct ID3D12Resource **out);

// What the weave-placement line is made of.
struct d3d_weave_placement
{
	uint64_t render_luid;      // 0: unknown
	const wchar_t *render_name; // "<unknown>" when no adapter has the LUID
	bool scanout_resolved;
	uint64_t scanout_luid;
	const wchar_t *scanout_name;
	bool split;
	const char *reason; // null or empty: "unknown"
};

// The weave-placement line into out (size bytes): exactly one of the six
// forms, chosen by what is known.
void
d3d_weave_placement_format(const struct d3d_weave_placement *p, char *out, size_t size);

KVB_EXTERN_C_END
