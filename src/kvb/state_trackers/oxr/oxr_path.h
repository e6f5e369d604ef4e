// The per-instance path store: path strings interned to ids from 1 upward.
#pragma once

#include <openxr/openxr.h>

#include <stdbool.h>
#include <stddef.h>

#include "kvb_compiler.h"
#include "oxr_logger.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;

// Creates the store (64 empty id entries, next id 1).
XrResult
oxr_path_init(struct oxr_logger *log, struct oxr_instance *inst);

// The id of the string, interning it when new.
XrResult
oxr_path_intern(struct oxr_logger *log, struct oxr_instance *inst, const char *str, size_t length, XrPath *out_path);

// The text of an issued id; XR_ERROR_PATH_INVALID (no log line) otherwise.
XrResult
oxr_path_get_string(
    struct oxr_logger *log, struct oxr_instance *inst, XrPath path, const char **out_str, size_t *out_length);

bool
oxr_path_is_valid(struct oxr_instance *inst, XrPath path);

// Frees the whole store.
void
oxr_path_destroy(struct oxr_logger *log, struct oxr_instance *inst);

KVB_EXTERN_C_END
