// The OpenXR per-call logger: lines go to the debugger output, the raw file
// log and (optionally) the error stream.
#include "oxr_logger.h"
#include "oxr_generated.h"

#include "u_debug.h"
#include "u_file_logging.h"
#include "u_logging.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Each option is read from the environment once. By default printing is on, stderr output is off
// (its option defaults to true), breaking on errors is off and entry-point tracing is off.
DEBUG_GET_ONCE_BOOL_OPTION(no_printing, "OXR_NO_PRINTING", false)
DEBUG_GET_ONCE_BOOL_OPTION(no_printing_stderr, "OXR_NO_PRINTING_STDERR", true)
DEBUG_GET_ONCE_BOOL_OPTION(break_on_error, "OXR_BREAK_ON_ERROR", false)
DEBUG_GET_ONCE_BOOL_OPTION(entrypoints, "OXR_DEBUG_ENTRYPOINTS", false)

#define LINE_BUFFER_SIZE 4096
// Room for the text; a newline and the NUL follow it.
#define LINE_TEXT_BOUND (LINE_BUFFER_SIZE - 2)

static void
write_line(const char *line)
{
	// The debugger output and the raw file log get every line. stderr gets it only when
	// OXR_NO_PRINTING_STDERR is explicitly false.
	OutputDebugStringA(line);
	u_file_logging_write_raw(line);
	if (!debug_get_bool_option_no_printing_stderr()) {
		fprintf(stderr, "%s", line);
	}
}

void
oxr_logger_init(struct oxr_logger *logger, const char *api_func_name)
{
	if (debug_get_bool_option_entrypoints()) {
		char buf[LINE_BUFFER_SIZE];
		// The trace is written before the logger fields are set. A name longer than the buffer is
		// cut off rather than dropped.
		if (oxr_snprintf_clamped(buf, sizeof(buf), "%s\n", api_func_name) >= 0) {
			write_line(buf);
		}
	}
	// This stays NULL until oxr_instance_verify attaches the checked instance.
	logger->inst = NULL;
	logger->api_func_name = api_func_name;
}

int
oxr_vsnprintf_clamped(char *buffer, size_t size, const char *fmt, va_list args)
{
	// Size 0 leaves no room for the NUL. Refusing sizes above INT32_MAX keeps the clamped count
	// within int.
	if (size == 0 || size > (size_t)INT32_MAX) {
		return -1;
	}
	int ret = vsnprintf(buffer, size, fmt, args);
	if (ret < 0) {
		return ret;
	}
	// vsnprintf returns the length it wanted, not what fit. With size 8 and 10 characters of text
	// it writes 7 and returns 10, which is clamped to 7. The result is therefore always the offset
	// of the NUL, which do_print relies on.
	if ((size_t)ret > size - 1) {
		return (int)(size - 1);
	}
	return ret;
}

int
oxr_snprintf_clamped(char *buffer, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = oxr_vsnprintf_clamped(buffer, size, fmt, args);
	va_end(args);
	return ret;
}

static void
do_print(struct oxr_logger *logger, const char *fmt, const char *name, va_list args)
{
	char buf[LINE_BUFFER_SIZE];
	int start;
	if (logger->api_func_name != NULL) {
		// A format starting with '(' is glued straight to the function name, giving "LOG:
		// xrFoo(…)" instead of "LOG in xrFoo: …".
		if (fmt[0] == '(') {
			start = oxr_snprintf_clamped(buf, LINE_TEXT_BOUND, "%s: %s", name, logger->api_func_name);
		} else {
			start = oxr_snprintf_clamped(buf, LINE_TEXT_BOUND, "%s in %s: ", name, logger->api_func_name);
		}
	} else {
		start = oxr_snprintf_clamped(buf, LINE_TEXT_BOUND, "%s: ", name);
	}
	if (start < 0) {
		U_LOG_IFL_E(u_log_get_global_level(), "Internal OpenXR logging error!");
		return;
	}

	// The prefix is at most 4093 characters, so this size is at least 1. With start 4093 the size
	// is 1, len is 0 and end is 4093. At most, end reaches 4093, so the newline lands at 4093 and
	// the NUL at 4094, inside the 4096 buffer.
	int len = oxr_vsnprintf_clamped(buf + start, (size_t)(LINE_TEXT_BOUND - start), fmt, args);
	if (len < 0) {
		U_LOG_IFL_E(u_log_get_global_level(), "Internal OpenXR logging error!");
		return;
	}
	size_t end = (size_t)start + (size_t)len;
	buf[end] = '\n';
	buf[end + 1] = '\0';
	write_line(buf);
}

void
oxr_log(struct oxr_logger *logger, const char *fmt, ...)
{
	if (debug_get_bool_option_no_printing()) {
		return;
	}
	va_list args;
	va_start(args, fmt);
	do_print(logger, fmt, "LOG", args);
	va_end(args);
}

void
oxr_log_warn(struct oxr_logger *logger, const char *fmt, ...)
{
	if (debug_get_bool_option_no_printing()) {
		return;
	}
	va_list args;
	va_start(args, fmt);
	do_print(logger, fmt, "WARNING", args);
	va_end(args);
}

XrResult
oxr_log_error(struct oxr_logger *logger, XrResult result, const char *fmt, ...)
{
	// With printing off the debug break is skipped as well, but the caller still gets its result
	// back.
	if (debug_get_bool_option_no_printing()) {
		return result;
	}
	va_list args;
	va_start(args, fmt);
	do_print(logger, fmt, oxr_result_to_string(result), args);
	va_end(args);

	// XR_ERROR_FUNCTION_UNSUPPORTED never triggers the break, even with OXR_BREAK_ON_ERROR set.
	if (debug_get_bool_option_break_on_error() && result != XR_ERROR_FUNCTION_UNSUPPORTED) {
		DebugBreak();
	}
	return result;
}

const char *
oxr_result_to_string(XrResult result)
{
	const char *name = oxr_generated_result_name(result);
	return name != NULL ? name : "<UNKNOWN>";
}

void
oxr_sink_log_reserve(struct oxr_sink_logger *sink, size_t extra)
{
	size_t needed = sink->length + extra;
	// A NULL store is allocated even when store_size already claims enough room.
	if (sink->store_size >= needed && sink->store != NULL) {
		return;
	}
	size_t capacity = sink->store_size;
	// Capacity grows from the current size in 1024-byte steps. From 0 bytes, 1500 needed gives
	// 2048.
	while (capacity < needed) {
		capacity += 1024;
	}
	char *grown = (char *)realloc(sink->store, capacity);
	if (grown == NULL) {
		// The text so far stays; the append that asked for room is dropped.
		U_LOG_E("Out of memory growing an OpenXR log sink to %zu bytes", capacity);
		return;
	}
	sink->store = grown;
	sink->store_size = capacity;
}

// This is checked after each reserve because reserve fails silently and leaves the old store in
// place.
static bool
sink_has_room(const struct oxr_sink_logger *sink, size_t extra)
{
	return sink->store != NULL && sink->store_size >= sink->length + extra;
}

void
oxr_sink_log_append(struct oxr_sink_logger *sink, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	va_list measure;
	va_copy(measure, args);
	// The measuring pass consumes its own copy of the arguments, so args is still usable for the
	// real write. A length of 0 or an error appends nothing.
	int len = vsnprintf(NULL, 0, fmt, measure);
	va_end(measure);
	if (len <= 0) {
		va_end(args);
		return;
	}
	oxr_sink_log_reserve(sink, (size_t)len + 1);
	if (sink_has_room(sink, (size_t)len + 1)) {
		vsnprintf(sink->store + sink->length, (size_t)len + 1, fmt, args);
		// One extra byte is reserved for the NUL but not counted, so the next append overwrites
		// it.
		sink->length += (size_t)len;
	}
	va_end(args);
}

void
oxr_sink_log_delegate_append(void *ptr, const char *bytes, size_t length)
{
	struct oxr_sink_logger *sink = (struct oxr_sink_logger *)ptr;
	// Returning early for empty input means an all-zero sink never allocates. The incoming bytes
	// need not end in NUL, so one is written after them.
	if (length == 0) {
		return;
	}
	oxr_sink_log_reserve(sink, length + 1);
	if (!sink_has_room(sink, length + 1)) {
		return;
	}
	memcpy(sink->store + sink->length, bytes, length);
	sink->length += length;
	sink->store[sink->length] = '\0';
}

void
oxr_sink_log_free(struct oxr_sink_logger *sink)
{
	// All three fields are reset, so the sink can be reused as if new.
	free(sink->store);
	sink->store = NULL;
	sink->store_size = 0;
	sink->length = 0;
}

void
oxr_log_sink(struct oxr_logger *logger, struct oxr_sink_logger *sink)
{
	// A sink that never received text prints an empty message. Passing the text through "%s" keeps
	// any '%' in it literal.
	oxr_log(logger, "%s", sink->store != NULL ? sink->store : "");
	oxr_sink_log_free(sink);
}

XrResult
oxr_entry_point_not_built(const char *api_func_name)
{
	struct oxr_logger log;
	// There is no instance, so the line names only the API function. OXR_BREAK_ON_ERROR still
	// applies.
	oxr_logger_init(&log, api_func_name);
	return oxr_log_error(&log, XR_ERROR_RUNTIME_FAILURE, "Not implemented in this runtime build");
}
