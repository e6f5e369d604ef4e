// Path comparisons of the service: which program is which. A text compare
// lets "..\" detours and look-alike folders ("...\HalvornX\") through, so
// every comparison goes through the canonical full path: resolved by the
// system, slashes as backslashes, case folded.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <wchar.h>

KVB_EXTERN_C_BEGIN

// Whether path (UTF-8) is absolute: "X:\..." or "X:/..." or a UNC path.
bool
service_path_is_absolute(const char *path);

// The canonical form of an absolute UTF-8 path into out (count wide
// characters): GetFullPathNameW, '/' as '\', case folded. False for an
// empty, relative or too long path.
bool
service_path_canonical(const char *path, wchar_t *out, size_t count);

// Whether a and b name the same file by their canonical paths.
bool
service_path_same_file(const char *a, const char *b);

// Whether path lies directly in folder (both canonical; the folder part of
// path ends at its last separator and must equal folder exactly).
bool
service_path_in_folder(const char *path, const char *folder);

// The folder of this program (UTF-8, no trailing separator), or false.
bool
service_path_own_folder(char *out, size_t size);

// UTF-8 <-> UTF-16 for the short texts of the service; false when the text
// does not convert or does not fit.
bool
service_utf8_to_wide(const char *in, wchar_t *out, size_t count);
bool
service_wide_to_utf8(const wchar_t *in, char *out, size_t size);

KVB_EXTERN_C_END
