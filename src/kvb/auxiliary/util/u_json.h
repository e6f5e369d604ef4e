// Typed getters over cJSON nodes.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>

KVB_EXTERN_C_BEGIN

struct cJSON;

// False for NULL or a node that is not a number; else the number as a float.
bool
u_json_get_float(const struct cJSON *json, float *out_float);

// False for NULL or a node that is not a string; otherwise prints the string
// into @p out_str. A text that needs the whole buffer or more is cut, logged
// and gives false.
bool
u_json_get_string_into_array(const struct cJSON *json, char *out_str, size_t max_size);

KVB_EXTERN_C_END
