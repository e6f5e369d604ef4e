// On/off switches read through the options module.

#include "u_switch.h"

#include "u_logging.h"

#include <stddef.h>

DEBUG_GET_ONCE_BOOL_OPTION(print_switches, "KVB_PRINT_OPTIONS", false)

bool
u_switch_rule_apply(enum u_switch_rule rule, const char *raw, bool unset)
{
	if (raw == NULL) {
		return unset;
	}
	switch (rule) {
	case U_SWITCH_OFF_IF_0: return raw[0] != '0';
	case U_SWITCH_ON_IF_1: return raw[0] == '1';
	case U_SWITCH_OFF_IF_EMPTY_OR_0: return raw[0] != '\0' && raw[0] != '0';
	}
	// A rule we do not know: the switch keeps its unset meaning.
	return unset;
}

bool
u_switch_get(const char *name, enum u_switch_rule rule, bool unset)
{
	char buf[U_DEBUG_OPTION_BUFFER_SIZE];
	const char *raw = u_debug_option_lookup(name, buf, sizeof(buf), NULL);
	const bool value = u_switch_rule_apply(rule, raw, unset);
	if (debug_get_bool_option_print_switches()) {
		u_log(__FILE__, __LINE__, "u_switch_get", U_LOGGING_RAW, "%s=%s (%s)", name, value ? "TRUE" : "FALSE",
		      raw != NULL ? raw : "nil");
	}
	return value;
}
