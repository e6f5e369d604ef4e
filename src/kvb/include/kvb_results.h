// Result codes of every runtime operation and every service reply.
#pragma once

#include <stdint.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// A signed 32-bit result. Zero and positive values are successes, negative
// values errors. Values without a name in the enumeration below still cross
// the pipe unchanged and print by number (u_pretty_print_kvb_result).
typedef int32_t kvb_result;

enum kvb_result_code
{
#define KVB_RESULT_ENTRY(suffix, value, printed) KVB_##suffix = value,
#include "kvb_result_list.h"
#undef KVB_RESULT_ENTRY
};

KVB_EXTERN_C_END
