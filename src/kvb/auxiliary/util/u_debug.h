// Typed access to options by name. Options are environment variables; the
// six store keys of u_settings.h also come from the settings store. The
// getters read anew on every call; modules keep their values through the
// DEBUG_GET_ONCE_* accessors below, which read on first use and cache.
//
// With KVB_PRINT_OPTIONS set, every getter call is echoed as a RAW log line.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "u_logging.h"
#include "u_settings.h"

KVB_EXTERN_C_BEGIN

enum u_debug_tristate_option
{
	DEBUG_TRISTATE_OFF = 0,
	DEBUG_TRISTATE_AUTO = 1,
	DEBUG_TRISTATE_ON = 2,
};

// Buffer size the typed getters read into.
#define U_DEBUG_OPTION_BUFFER_SIZE 1024

// The raw text of option name in buf (environment first, even when empty;
// then the store for the six store keys), or null without a value. Stores
// where it came from in out_source when that is not null. A value longer than
// the buffer is cut to it.
const char *
u_debug_option_lookup(const char *name, char *buf, size_t buf_size, enum u_option_source *out_source);

// No value: _default; false for "false", "FALSE", "off", "OFF", "no", "NO",
// "n", "N", "f", "F" and "0"; true for any other text, the empty one included.
bool
debug_get_bool_option(const char *name, bool _default);

// No value or "AUTO"/"auto"/"a"/"A": AUTO; otherwise the bool rule (ON/OFF).
enum u_debug_tristate_option
debug_get_tristate_option(const char *name);

// strtol with base 0, clamped to 32 bits; no digit read gives _default.
long
debug_get_num_option(const char *name, long _default);

// strtof; no number read gives _default.
float
debug_get_float_option(const char *name, float _default);

// A non-empty case-insensitive prefix of "trace", "debug", "info", "warn" or
// "error" (tested in that order); anything else gives _default.
enum u_logging_level
debug_get_log_option(const char *name, enum u_logging_level _default);

// The value in buf; without one, a non-null _default copied into buf (cut to
// it); without both, null.
const char *
debug_get_option(char *buf, size_t buf_size, const char *name, const char *_default);


/*
 * Cached accessors: DEBUG_GET_ONCE_BOOL_OPTION(foo, "FOO", false) defines
 * `static bool debug_get_bool_option_foo(void)`, which reads FOO on its first
 * call and then returns that value for the life of the process. Safe to call
 * from any thread; a call made while the first read is still under way reads
 * the option itself.
 */

#define U_DEBUG_ONCE_STATE_DONE 2

#define U_DEBUG_GET_ONCE_IMPL(type, fname, read_expr)                                                                  \
	static type fname(void)                                                                                        \
	{                                                                                                              \
		static int32_t state_;                                                                                 \
		static type value_;                                                                                    \
		if (__atomic_load_n(&state_, __ATOMIC_ACQUIRE) == U_DEBUG_ONCE_STATE_DONE) {                           \
			return value_;                                                                                 \
		}                                                                                                      \
		type v_ = (read_expr);                                                                                 \
		int32_t expected_ = 0;                                                                                 \
		if (__atomic_compare_exchange_n(&state_, &expected_, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) { \
			value_ = v_;                                                                                   \
			__atomic_store_n(&state_, U_DEBUG_ONCE_STATE_DONE, __ATOMIC_RELEASE);                          \
		}                                                                                                      \
		return v_;                                                                                             \
	}

#define DEBUG_GET_ONCE_BOOL_OPTION(suffix, name, _default)                                                             \
	U_DEBUG_GET_ONCE_IMPL(bool, debug_get_bool_option_##suffix, debug_get_bool_option((name), (_default)))

#define DEBUG_GET_ONCE_TRISTATE_OPTION(suffix, name)                                                                   \
	U_DEBUG_GET_ONCE_IMPL(enum u_debug_tristate_option, debug_get_tristate_option_##suffix,                        \
	                      debug_get_tristate_option((name)))

#define DEBUG_GET_ONCE_NUM_OPTION(suffix, name, _default)                                                              \
	U_DEBUG_GET_ONCE_IMPL(long, debug_get_num_option_##suffix, debug_get_num_option((name), (_default)))

#define DEBUG_GET_ONCE_FLOAT_OPTION(suffix, name, _default)                                                            \
	U_DEBUG_GET_ONCE_IMPL(float, debug_get_float_option_##suffix, debug_get_float_option((name), (_default)))

#define DEBUG_GET_ONCE_LOG_OPTION(suffix, name, _default)                                                              \
	U_DEBUG_GET_ONCE_IMPL(enum u_logging_level, debug_get_log_option_##suffix,                                     \
	                      debug_get_log_option((name), (_default)))

// Cached string option: the first read (up to 1,023 bytes) is kept in a
// static buffer of the slot.
struct u_debug_once_string
{
	int32_t state;
	const char *value;
	char buffer[U_DEBUG_OPTION_BUFFER_SIZE];
};

// Reads name into the slot on the first call; later calls return the kept
// value (null when the option had no value and _default is null).
const char *
u_debug_once_string_get(struct u_debug_once_string *slot, const char *name, const char *_default);

#define DEBUG_GET_ONCE_OPTION(suffix, name, _default)                                                                  \
	static const char *debug_get_option_##suffix(void)                                                             \
	{                                                                                                              \
		static struct u_debug_once_string slot_;                                                               \
		return u_debug_once_string_get(&slot_, (name), (_default));                                            \
	}

KVB_EXTERN_C_END
