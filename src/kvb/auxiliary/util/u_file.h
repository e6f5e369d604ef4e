// Files in the per-user configuration folder of the runtime family: the
// folder "pellux" inside %LOCALAPPDATA%.
#pragma once

#include "kvb_compiler.h"

#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

KVB_EXTERN_C_BEGIN

// Writes the configuration folder into @p out (wide characters, at most
// @p out_count including the terminating zero) and returns its length; 0 and
// an empty text when LOCALAPPDATA is not set or the path does not fit.
size_t
u_file_get_config_dir(wchar_t *out, size_t out_count);

// Writes "<folder>\<file name>" (narrow, the process's ANSI code page) into
// @p out_path with snprintf semantics and returns snprintf's result; -1 when
// the folder is not known.
int
u_file_get_path_in_config_dir(const char *filename, char *out_path, size_t out_path_size);

// Opens the file of that name in the folder with @p mode; when that fails,
// creates every missing folder of the file's parent path and tries once more.
// NULL when the folder is not known, cannot be created or the second attempt
// fails.
FILE *
u_file_open_file_in_config_dir(const char *filename, const char *mode);

// The whole file from its start in one new NUL-terminated buffer (size + 1
// bytes), and its size in @p out_file_size when given; NULL when memory is
// short or the file could not be read whole. The caller frees the buffer and
// closes the file. Files must stay under 2 GiB.
char *
u_file_read_content(FILE *file, size_t *out_file_size);

KVB_EXTERN_C_END
