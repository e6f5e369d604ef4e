// Failure-injection switches: environment settings that make a working path
// fail on purpose, so that tests can reach its error handling. They act only
// in a build configured with HVN_TEST_SWITCHES (the tests' build); the
// shipped runtime reads none of them, so no user can break a session by
// setting one. Every reader asks through u_test_switch_text or
// u_test_switch_num; a new switch is one more line in U_TEST_SWITCHES and
// nothing else, and the test that the shipped library ignores each one
// walks the same list.
#pragma once

#include <stddef.h>

#include "kvb_compiler.h"

KVB_EXTERN_C_BEGIN

// X(id, environment name)
#define U_TEST_SWITCHES(X)                                                                                             \
	X(U_TEST_SWITCH_SPLIT_FAIL_STAGEA, "HVN_TEST_SPLIT_FAIL_STAGEA")                                               \
	X(U_TEST_SWITCH_FAKE_DP_REFUSE, "HVN_TEST_FAKE_DP_REFUSE")                                                     \
	X(U_TEST_SWITCH_EXIT_ON_DISCONNECT, "HVN_TEST_EXIT_ON_DISCONNECT")                                             \
	X(U_TEST_SWITCH_FAKE_DEVICE_REMOVED, "HVN_TEST_FAKE_DEVICE_REMOVED")                                           \
	X(U_TEST_SWITCH_FORCE_WEAVE_INGEST_DP, "HVN_TEST_FORCE_WEAVE_INGEST_DP")                                       \
	X(U_TEST_SWITCH_WINDOW_CREATE_STALL, "HVN_TEST_WINDOW_CREATE_STALL")                                           \
	X(U_TEST_SWITCH_THROW_AT_ENTRY, "HVN_TEST_THROW_AT_ENTRY")

enum u_test_switch
{
#define U_TEST_SWITCH_ENUM(id, name) id,
	U_TEST_SWITCHES(U_TEST_SWITCH_ENUM)
#undef U_TEST_SWITCH_ENUM
	U_TEST_SWITCH_COUNT
};

// The environment name of a switch; null for a value outside the list.
const char *
u_test_switch_name(enum u_test_switch which);

// The switch's raw text in buf, or null when it is unset, outside the list,
// or this build leaves failure injection out. Exported so that a test can
// ask a built runtime library which flavour it is.
U_EXPORT const char *
u_test_switch_text(enum u_test_switch which, char *buf, size_t size);

// The switch as a number (decimal, hex or octal as strtol reads it); 0 when
// u_test_switch_text gives nothing or no digits.
long
u_test_switch_num(enum u_test_switch which);

KVB_EXTERN_C_END
