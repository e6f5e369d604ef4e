// Printing kit: every printer writes into a delegate, so the same printer can
// fill a fixed buffer, a growing string or a log line.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_input_names.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

// Appends length bytes of str (not zero-terminated) to whatever ptr is.
typedef void (*u_pretty_print_append_func)(void *ptr, const char *str, size_t length);

// Passed by value.
typedef struct u_pretty_print_delegate
{
	void *ptr;
	u_pretty_print_append_func func;
} u_pretty_print_delegate;

#define U_PRETTY_PRINT_SINK_FIXED_SIZE 8192

// Holds at most 8,191 characters and a terminating zero after every append;
// a full sink drops further text.
struct u_pretty_print_sink_fixed
{
	uint64_t used;
	char buffer[U_PRETTY_PRINT_SINK_FIXED_SIZE];
};

// Formats and hands the text to dg in one call; an empty text or a
// formatting error calls nothing.
void
u_pretty_print_format(u_pretty_print_delegate dg, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(gnu_printf, 2, 3)))
#endif
    ;

// Empties the sink and returns a delegate that appends to it.
u_pretty_print_delegate
u_pretty_print_sink_fixed_init(struct u_pretty_print_sink_fixed *sink);

// The result's name, or "KVB_ERROR_0x%08x" / "KVB_SUCCESS_0x%08x".
void
u_pretty_print_kvb_result(u_pretty_print_delegate dg, kvb_result ret);

// The input's name, or "KVB_INPUT_0x%04x_<type name>".
void
u_pretty_print_kvb_input_name(u_pretty_print_delegate dg, enum kvb_input_name name);

// Right-aligned milliseconds with thousands separated by "'" and three
// decimals, 16 characters wide below 10,000 seconds.
void
u_pretty_print_padded_ms(u_pretty_print_delegate dg, uint64_t value_ns);

// The name's constant text, or "UNKNOWN" (also for names that only the
// printer knows).
const char *
kvb_input_name_string(enum kvb_input_name name);

// The name of str (exact, case counts), or KVB_INPUT_GENERIC_TRACKER_POSE.
enum kvb_input_name
kvb_input_name_from_string(const char *str);

// The system's message text for a Windows error code into buf (empty when
// there is none); with trim, trailing carriage returns, line feeds and full
// stops are removed. Returns buf.
const char *
u_win32_error_string(char *buf, size_t buf_size, uint32_t error_code, bool trim);

KVB_EXTERN_C_END
