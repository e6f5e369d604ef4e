// Failure-injection switches (u_test_switches.h). This file is compiled once
// per flavour: HVN_TEST_SWITCHES_ACT=1 for the tests' build, 0 for what
// ships; nothing else in the runtime knows which flavour it is.
#include "u_test_switches.h"

#include "u_debug.h"

#include <stdlib.h>

#ifndef HVN_TEST_SWITCHES_ACT
#error "build u_test_switches.c with HVN_TEST_SWITCHES_ACT set to 0 or 1"
#endif

static const char *const switch_names[U_TEST_SWITCH_COUNT] = {
#define U_TEST_SWITCH_NAME(id, name) [id] = name,
    U_TEST_SWITCHES(U_TEST_SWITCH_NAME)
#undef U_TEST_SWITCH_NAME
};

const char *
u_test_switch_name(enum u_test_switch which)
{
	if ((unsigned)which >= U_TEST_SWITCH_COUNT) {
		return NULL;
	}
	return switch_names[which];
}

const char *
u_test_switch_text(enum u_test_switch which, char *buf, size_t size)
{
	const char *name = u_test_switch_name(which);
	if (!HVN_TEST_SWITCHES_ACT || name == NULL || buf == NULL || size == 0) {
		return NULL;
	}
	return u_debug_option_lookup(name, buf, size, NULL);
}

long
u_test_switch_num(enum u_test_switch which)
{
	char buf[64];
	const char *text = u_test_switch_text(which, buf, sizeof(buf));
	if (text == NULL) {
		return 0;
	}
	char *end = NULL;
	long value = strtol(text, &end, 0);
	return end != text ? value : 0;
}
