// The per-call logger of the OpenXR entry points and the growable text sink
// that multi-line diagnostics are built in.
#pragma once

#include <openxr/openxr.h>

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#include "kvb_compiler.h"
#include "u_logging.h"

KVB_EXTERN_C_BEGIN

struct oxr_instance;

// Lives on the stack of one entry-point call; passed to everything the call
// does so that every failure names the API function.
struct oxr_logger
{
	//! NULL until the entry point has checked its handle.
	struct oxr_instance *inst;
	//! The API function, a constant string such as "xrCreateSession".
	const char *api_func_name;
};

// Growable, NUL-terminated text; starts all zero.
struct oxr_sink_logger
{
	char *store;
	size_t store_size;
	size_t length;
};

// Starts the logger of one entry point (and traces the name with
// OXR_DEBUG_ENTRYPOINTS).
void
oxr_logger_init(struct oxr_logger *logger, const char *api_func_name);

static inline void
oxr_logger_set_instance(struct oxr_logger *logger, struct oxr_instance *inst)
{
	logger->inst = inst;
}

// One line "LOG in <func>: message" unless OXR_NO_PRINTING.
void
oxr_log(struct oxr_logger *logger, const char *fmt, ...) U_LOG_PRINTF(2, 3);

// One line "WARNING in <func>: message" unless OXR_NO_PRINTING.
void
oxr_log_warn(struct oxr_logger *logger, const char *fmt, ...) U_LOG_PRINTF(2, 3);

// Prints one line naming the result and returns the result it was given.
XrResult
oxr_log_error(struct oxr_logger *logger, XrResult result, const char *fmt, ...) U_LOG_PRINTF(3, 4);

// The result's name, or "<UNKNOWN>".
const char *
oxr_result_to_string(XrResult result);

// Bounded formatting: -1 when size is 0 or above INT32_MAX, otherwise the
// formatter's result clamped to size - 1 (negative results pass unchanged).
int
oxr_snprintf_clamped(char *buffer, size_t size, const char *fmt, ...) U_LOG_PRINTF(3, 4);
int
oxr_vsnprintf_clamped(char *buffer, size_t size, const char *fmt, va_list args);

// printf-style append.
void
oxr_sink_log_append(struct oxr_sink_logger *sink, const char *fmt, ...) U_LOG_PRINTF(2, 3);

// Appends `length` raw bytes; (sink, this function) forms a pretty-print
// delegate.
void
oxr_sink_log_delegate_append(void *sink, const char *bytes, size_t length);

// Makes room for `extra` more bytes (capacity grows in steps of 1024).
void
oxr_sink_log_reserve(struct oxr_sink_logger *sink, size_t extra);

// Prints the sink's text with oxr_log, then empties it.
void
oxr_log_sink(struct oxr_logger *logger, struct oxr_sink_logger *sink);

// Empties the sink without printing.
void
oxr_sink_log_free(struct oxr_sink_logger *sink);

// The body of every entry point that is not built yet: logs the name and
// fails with XR_ERROR_RUNTIME_FAILURE.
XrResult
oxr_entry_point_not_built(const char *api_func_name);

KVB_EXTERN_C_END
