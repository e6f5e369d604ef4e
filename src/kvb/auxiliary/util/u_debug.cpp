// Typed option getters over the environment and the settings store.

#include "u_debug.h"

#include <windows.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// KVB_PRINT_OPTIONS: 0 unread, 1 being read (counts as false), 2 false, 3 true.
int32_t g_print_options_state = 0;

bool
print_options()
{
	// The first caller moves the state from 0 to 1 and reads the switch; debug_get_bool_option
	// then calls back here, sees 1 and gets false, so the read is not echoed and does not recurse.
	int32_t state = __atomic_load_n(&g_print_options_state, __ATOMIC_ACQUIRE);
	if (state == 0) {
		int32_t expected = 0;
		if (!__atomic_compare_exchange_n(&g_print_options_state, &expected, 1, false, __ATOMIC_ACQ_REL,
		                                 __ATOMIC_ACQUIRE)) {
			// The failed exchange left the current state in expected: 1 (still being read) counts
			// as false, 3 as true.
			return expected == 3;
		}
		// Read without echo: the switch is false while it is being read.
		bool value = debug_get_bool_option("KVB_PRINT_OPTIONS", false);
		__atomic_store_n(&g_print_options_state, value ? 3 : 2, __ATOMIC_RELEASE);
		return value;
	}
	return state == 3;
}

const char *
shown_raw(const char *raw)
{
	// "nil" marks an option that is set nowhere, as distinct from one set to an empty value.
	return raw != nullptr ? raw : "nil";
}

bool
is_false_text(const char *s)
{
	// Only these exact spellings are false; any other set value, including "" or "False", is true.
	static const char *const falses[] = {"false", "FALSE", "off", "OFF", "no", "NO", "n", "N", "f", "F", "0"};
	for (const char *f : falses) {
		if (strcmp(s, f) == 0) {
			return true;
		}
	}
	return false;
}

bool
bool_rule(const char *raw, bool _default)
{
	if (raw == nullptr) {
		return _default;
	}
	return !is_false_text(raw);
}

// Is s (non-empty) a case-insensitive prefix of word?
bool
is_prefix_nocase(const char *s, const char *word)
{
	// Rejecting an empty s keeps "" from matching every name; "WA" matches "warn", but "warning"
	// matches nothing because it is longer than "warn".
	size_t n = strlen(s);
	if (n == 0 || n > strlen(word)) {
		return false;
	}
	return _strnicmp(s, word, n) == 0;
}

const char *
level_name(enum u_logging_level level)
{
	switch (level) {
	case U_LOGGING_TRACE: return "trace";
	case U_LOGGING_DEBUG: return "debug";
	case U_LOGGING_INFO: return "info";
	case U_LOGGING_WARN: return "warn";
	case U_LOGGING_ERROR: return "error";
	default: return "invalid";
	}
}

const char *
tristate_name(enum u_debug_tristate_option t)
{
	switch (t) {
	case DEBUG_TRISTATE_OFF: return "OFF";
	case DEBUG_TRISTATE_AUTO: return "AUTO";
	case DEBUG_TRISTATE_ON: return "ON";
	}
	return "AUTO";
}

} // namespace

extern "C" const char *
u_debug_option_lookup(const char *name, char *buf, size_t buf_size, enum u_option_source *out_source)
{
	if (out_source != nullptr) {
		*out_source = U_OPTION_SOURCE_NONE;
	}
	if (name == nullptr || buf == nullptr || buf_size == 0) {
		return nullptr;
	}

	DWORD size = buf_size > 0x7fffffffu ? 0x7fffffffu : (DWORD)buf_size;
	// GetEnvironmentVariableA returns 0 both for an unset variable and for an empty one, and only
	// ERROR_ENVVAR_NOT_FOUND marks it as unset, so the stale error code is cleared first.
	SetLastError(ERROR_SUCCESS);
	DWORD n = GetEnvironmentVariableA(name, buf, size);
	if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
		// Not in the environment: the store may have it.
		enum u_option_source source = u_settings_store_lookup(name, buf, buf_size);
		if (out_source != nullptr) {
			*out_source = source;
		}
		return source != U_OPTION_SOURCE_NONE ? buf : nullptr;
	}

	// When the buffer is too small, the call returns the size needed including the terminator. A
	// 300-character value with size 256 gives n = 301; the second read returns 300, and 255
	// characters plus the terminator are kept. If the value grew between the reads, buf is left
	// empty.
	if (n >= size) {
		// Longer than the buffer: read it whole and keep what fits.
		char *whole = static_cast<char *>(malloc(n));
		DWORD got = whole != nullptr ? GetEnvironmentVariableA(name, whole, n) : 0;
		if (whole != nullptr && got > 0 && got < n) {
			memcpy(buf, whole, size - 1);
			buf[size - 1] = '\0';
		} else {
			buf[0] = '\0';
		}
		free(whole);
	} else if (n == 0) {
		// Defined with an empty value.
		buf[0] = '\0';
	}

	if (out_source != nullptr) {
		*out_source = U_OPTION_SOURCE_ENV;
	}
	return buf;
}

extern "C" bool
debug_get_bool_option(const char *name, bool _default)
{
	char buf[U_DEBUG_OPTION_BUFFER_SIZE];
	const char *raw = u_debug_option_lookup(name, buf, sizeof(buf), nullptr);
	bool value = bool_rule(raw, _default);
	if (print_options()) {
		u_log(__FILE__, __LINE__, "debug_get_bool_option", U_LOGGING_RAW, "%s=%s (%s)", name,
		      value ? "TRUE" : "FALSE", shown_raw(raw));
	}
	return value;
}

extern "C" enum u_debug_tristate_option
debug_get_tristate_option(const char *name)
{
	char buf[U_DEBUG_OPTION_BUFFER_SIZE];
	const char *raw = u_debug_option_lookup(name, buf, sizeof(buf), nullptr);
	enum u_debug_tristate_option value;
	// An unset option and the four spellings of auto give AUTO; any other value follows the bool
	// rule, so an empty value is ON.
	if (raw == nullptr || strcmp(raw, "AUTO") == 0 || strcmp(raw, "auto") == 0 || strcmp(raw, "a") == 0 ||
	    strcmp(raw, "A") == 0) {
		value = DEBUG_TRISTATE_AUTO;
	} else {
		value = bool_rule(raw, false) ? DEBUG_TRISTATE_ON : DEBUG_TRISTATE_OFF;
	}
	if (print_options()) {
		u_log(__FILE__, __LINE__, "debug_get_tristate_option", U_LOGGING_RAW, "%s=%s (%s)", name,
		      tristate_name(value), shown_raw(raw));
	}
	return value;
}

extern "C" long
debug_get_num_option(const char *name, long _default)
{
	char buf[U_DEBUG_OPTION_BUFFER_SIZE];
	const char *raw = u_debug_option_lookup(name, buf, sizeof(buf), nullptr);
	long value = _default;
	if (raw != nullptr) {
		char *end = nullptr;
		// With base 0, "0x10" reads as 16 and "010" as 8; trailing text is ignored ("12abc" gives
		// 12), and text with no digits keeps the default.
		long parsed = strtol(raw, &end, 0);
		if (end != raw) {
			// strtol already gives LONG_MAX / LONG_MIN beyond the range;
			// long is 32 bits here.
			static_assert(sizeof(long) == 4, "options are 32-bit numbers");
			value = parsed;
		}
	}
	if (print_options()) {
		u_log(__FILE__, __LINE__, "debug_get_num_option", U_LOGGING_RAW, "%s=%li (%s)", name, value,
		      shown_raw(raw));
	}
	return value;
}

extern "C" float
debug_get_float_option(const char *name, float _default)
{
	char buf[U_DEBUG_OPTION_BUFFER_SIZE];
	const char *raw = u_debug_option_lookup(name, buf, sizeof(buf), nullptr);
	float value = _default;
	if (raw != nullptr) {
		char *end = nullptr;
		// As with the integer reader, text that starts with no number keeps the default.
		float parsed = strtof(raw, &end);
		if (end != raw) {
			value = parsed;
		}
	}
	if (print_options()) {
		u_log(__FILE__, __LINE__, "debug_get_float_option", U_LOGGING_RAW, "%s=%f (%s)", name,
		      (double)value, shown_raw(raw));
	}
	return value;
}

extern "C" enum u_logging_level
debug_get_log_option(const char *name, enum u_logging_level _default)
{
	char buf[U_DEBUG_OPTION_BUFFER_SIZE];
	const char *raw = u_debug_option_lookup(name, buf, sizeof(buf), nullptr);
	enum u_logging_level value = _default;
	if (raw != nullptr) {
		static const char *const names[] = {"trace", "debug", "info", "warn", "error"};
		// The first name that raw prefixes wins, and its index in names becomes the level: "d"
		// gives index 1. Unrecognised text keeps the default.
		for (int i = 0; i < 5; i++) {
			if (is_prefix_nocase(raw, names[i])) {
				value = (enum u_logging_level)i;
				break;
			}
		}
	}
	if (print_options()) {
		u_log(__FILE__, __LINE__, "debug_get_log_option", U_LOGGING_RAW, "%s=%s (%s)", name, level_name(value),
		      shown_raw(raw));
	}
	return value;
}

extern "C" const char *
debug_get_option(char *buf, size_t buf_size, const char *name, const char *_default)
{
	const char *raw = u_debug_option_lookup(name, buf, buf_size, nullptr);
	const char *value = raw;
	// The default is copied into buf, cut to buf_size - 1 characters. memmove allows _default to
	// overlap buf. The result is NULL when neither a value nor a default exists.
	if (value == nullptr && _default != nullptr && buf != nullptr && buf_size > 0) {
		size_t n = strlen(_default);
		if (n >= buf_size) {
			n = buf_size - 1;
		}
		memmove(buf, _default, n);
		buf[n] = '\0';
		value = buf;
	}
	if (print_options()) {
		u_log(__FILE__, __LINE__, "debug_get_option", U_LOGGING_RAW, "%s=%s (%s)", name,
		      value != nullptr ? value : "(null)", shown_raw(raw));
	}
	return value;
}

extern "C" const char *
u_debug_once_string_get(struct u_debug_once_string *slot, const char *name, const char *_default)
{
	if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) == U_DEBUG_ONCE_STATE_DONE) {
		return slot->value;
	}
	int32_t expected = 0;
	// The winner stores value before publishing DONE with release, so a reader that sees DONE also
	// sees the value.
	if (__atomic_compare_exchange_n(&slot->state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		slot->value = debug_get_option(slot->buffer, sizeof(slot->buffer), name, _default);
		__atomic_store_n(&slot->state, U_DEBUG_ONCE_STATE_DONE, __ATOMIC_RELEASE);
		return slot->value;
	}
	// Another thread is reading it; the read is short.
	while (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != U_DEBUG_ONCE_STATE_DONE) {
		// Sleep(0) gives up the rest of the time slice while the winner finishes its read.
		Sleep(0);
	}
	return slot->value;
}
