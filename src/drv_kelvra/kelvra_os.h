// Windows helpers of the tracked-display plug-in: loading the maker's native
// libraries by absolute path only, threads that keep the plug-in mapped while
// they run, and the small readers (environment, registry strings, module
// folders, file versions) the plug-in's parts share.
//
// The plug-in lives inside every OpenXR application and the service, so it
// never lets the default DLL search order pick the maker's code: a relative
// or bare name from the environment or the registry is refused with a line,
// and a library is looked up only beside itself and in System32.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

KVB_EXTERN_C_BEGIN

#define KELVRA_PATH_MAX 520

// Whether path is a full path ("C:\..." or "\\server\..."), not relative and
// not a bare name.
bool
kelvra_path_is_absolute(const wchar_t *path);

// Loads the library at an absolute path, with its own folder and System32 as
// the only places its dependencies come from. A relative or bare path is
// refused: WARN "<what>: refusing to load '<path>' - not an absolute path"
// and null. Null also when the load fails (no line; callers name the cause).
void *
kelvra_load_library_absolute(const wchar_t *path, const char *what);

// Loads name (a bare file name) from System32 only; null when absent.
void *
kelvra_load_library_system32(const wchar_t *name);

// The environment variable as UTF-16 into out (cleared first); false when
// unset, empty or too long.
bool
kelvra_getenv_w(const char *name, wchar_t *out, size_t out_chars);

// The environment variable as UTF-8 into out; false when unset or too long
// (an empty value is true with "").
bool
kelvra_getenv(const char *name, char *out, size_t out_size);

// A REG_SZ value under HKLM (default view) into out; false when absent, not a
// string, empty or longer than max_bytes.
bool
kelvra_reg_read_string(const wchar_t *subkey, const wchar_t *value, wchar_t *out, size_t out_chars, size_t max_bytes);

// Whether the key exists under HKLM (default view), opened for reading.
bool
kelvra_reg_key_exists(const wchar_t *subkey);

// Cuts path after its last backslash (the folder, with the backslash); false
// when there is none.
bool
kelvra_path_folder(const wchar_t *path, wchar_t *out, size_t out_chars);

// The folder of this plug-in's own module (with a trailing backslash).
bool
kelvra_module_folder(wchar_t *out, size_t out_chars);

// The fixed file version of a file (most significant 32 bits first), 0 when
// unreadable.
uint64_t
kelvra_file_version(const wchar_t *path);

// A thread that holds a reference on the module that contains its body for as
// long as it runs, so that unloading the plug-in while it still runs cannot
// leave it executing unmapped code. The thread is detached. False when it
// cannot be started (the reference is then given back).
typedef void (*kelvra_thread_body)(void *arg);
bool
kelvra_thread_start_detached(kelvra_thread_body body, void *arg);

// Milliseconds of the system tick count.
uint64_t
kelvra_tick_ms(void);

KVB_EXTERN_C_END
