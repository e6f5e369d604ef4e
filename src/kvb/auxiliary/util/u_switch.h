// On/off switches read from options. The product's switches follow a few
// truth rules on the first character of their value; each switch names its
// rule and what it means when it is not set, so two switches that look alike
// but differ (an empty value, an unset one) say so where they are read.
//
// Values come through the options module (u_debug_option_lookup: the
// environment, then the settings store for its keys), and with
// KVB_PRINT_OPTIONS set every read is echoed as a RAW log line.
#pragma once

#include <stdbool.h>

#include "kvb_compiler.h"
#include "u_debug.h"

KVB_EXTERN_C_BEGIN

// What a set value means. The value when the switch is not set at all is the
// caller's (the `unset` argument).
enum u_switch_rule
{
	// Off when the value begins with "0"; any other value, the empty one
	// included, is on ("on unless it begins with 0").
	U_SWITCH_OFF_IF_0 = 0,
	// On only when the value begins with "1".
	U_SWITCH_ON_IF_1 = 1,
	// Off when the value is empty or begins with "0"; on otherwise.
	U_SWITCH_OFF_IF_EMPTY_OR_0 = 2,
};

// The rule applied to raw (null: the switch is not set, giving unset).
bool
u_switch_rule_apply(enum u_switch_rule rule, const char *raw, bool unset);

// Reads switch name now and applies rule to it.
bool
u_switch_get(const char *name, enum u_switch_rule rule, bool unset);

// DEBUG_GET_ONCE_SWITCH(late_weave, "HVN_LATE_WEAVE", U_SWITCH_OFF_IF_0, true)
// defines `static bool debug_get_switch_late_weave(void)`, which reads the
// switch on its first call and keeps the answer for the life of the process.
#define DEBUG_GET_ONCE_SWITCH(suffix, name, rule, unset)                                                              \
	U_DEBUG_GET_ONCE_IMPL(bool, debug_get_switch_##suffix, u_switch_get((name), (rule), (unset)))

KVB_EXTERN_C_END
