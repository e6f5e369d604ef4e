// The runtime library's entry: instance creation and its mode choice, the
// library's own folder, and the trace-marker exports.
#pragma once

#include <stddef.h>
#include <wchar.h>

#include "kvb_compiler.h"
#include "kvb_instance.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

// The in-process instance (the library probes the display, loads a
// display-processor plug-in and composes itself): the prober with the
// keyboard-and-mouse, simulated-display and legacy builders
// (target_system.c). The information is not read.
kvb_result
t_instance_create(const kvb_instance_info *info, kvb_instance **out_xinst);

// Trace-marker set-up: exported under both names, does nothing in this build.
__declspec(dllexport) void
u_trace_marker_init(void);

__declspec(dllexport) void
u_trace_marker_setup(void);

// The folder of a module's file: path cut at its last backslash into out
// (capacity wide characters); empty when the path has none or it does not fit.
void
t_module_folder_from_path(const wchar_t *path, wchar_t *out, size_t capacity);

// The runtime library's own folder, stored at process attach; empty when the
// path could not be read or had no backslash.
const wchar_t *
t_module_folder(void);

// Loads a DLL that the library binds late (the Vulkan loader) from the
// library's own folder when it lies there, before its first use, so that it
// wins over the default search; without a copy there the default search
// finds it later. Once per process.
void
t_preload_late_bound_dlls(void);

KVB_EXTERN_C_END
