// Checks that run before a plug-in DLL (display processor or input provider)
// is loaded: the path guard, which refuses DLLs inside a build tree and warns
// about paths outside the install locations, and the pre-load sanitiser,
// which stages and pre-loads dependencies whose unwind data crashes the
// module tracers of some host engines.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

enum target_plugin_path_verdict
{
	TARGET_PLUGIN_PATH_ALLOWED = 0, // an install location
	TARGET_PLUGIN_PATH_WARNED = 1,  // allowed with a warning
	TARGET_PLUGIN_PATH_REFUSED = 2,
};

// The verdict on a plug-in path; paths are compared as canonical full paths
// (case-folded, at a separator boundary). label ("?" when null) and kind
// ("plugin" when null) name the plug-in in the messages. Null path: allowed.
int
target_plugin_path_check(const wchar_t *path, const char *label, const char *kind);

// Stages and pre-loads the plug-in's tracer-unsafe dependencies; never fails
// and never blocks the load.
void
target_plugin_preload_sanitize(const wchar_t *path);

/*
 *
 * The portable-executable reader behind the sanitiser.
 *
 */

#define TARGET_PE_MAX_IMPORTS 256
#define TARGET_PE_NAME_SIZE 96

// The DLL names of a file's import and delay-import directories, in that
// order (each cut to 95 bytes); -1 when the file is not a readable x64 image.
int
target_pe_import_names(const wchar_t *path, char names[][TARGET_PE_NAME_SIZE], int capacity);

// Whether an x64 image's first version-1 unwind entry is chained.
bool
target_pe_is_tracer_unsafe(const wchar_t *path);

// Whether a DLL name read from an image is a plain file name (no path
// separators, drive letters or "..").
bool
target_pe_import_name_is_plain(const char *name);

KVB_EXTERN_C_END
