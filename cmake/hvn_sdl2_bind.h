// Run-time binding of SDL2.dll (generated from its exports by
// cmake/sdl2_bind_generate.py). Code that calls SDL links against hvn_sdl2
// and has no import of SDL2.dll: the DLL is loaded by hvn_sdl2_load(), from
// the folder of the module that holds the caller first. Calling an SDL
// function before a successful load aborts the process.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Loads SDL2.dll once and binds every function; true when bound (also on
// later calls). On failure writes the cause into error and binds nothing.
// Any thread; concurrent calls load once.
bool
hvn_sdl2_load(char *error, size_t error_size);

bool
hvn_sdl2_is_loaded(void);

#ifdef __cplusplus
}
#endif
