// OpenXR runtime activation: the loader's precedence chain, the runtimes of
// this machine and making this install (or a given manifest) the active one.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <wchar.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// The string value of key in a JSON text, found without parsing: the first
// "key" anywhere, then optional white space, a colon, white space and a
// quoted string whose backslashes make the next character literal; copied
// into buf (at most size - 1 characters). True when one character or more
// was copied.
bool
cli_json_scan_string(const char *text, const char *key, char *buf, size_t size);

// The library a manifest at manifest_path names with library_path: used as
// it is when absolute (drive letter or UNC), else joined to the manifest's
// folder with a leading ".\" removed.
void
cli_runtime_resolve_library(const char *manifest_path, const char *library_path, char *out, size_t size);

// This install's manifest: "<InstallPath>\Halvorn_win64.json" when InstallPath
// is set and the file exists, else the default install path; the path is
// written in both cases, true when the file exists.
bool
cli_find_product_manifest(char *path, size_t size);

KVB_EXTERN_C_END
