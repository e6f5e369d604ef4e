// Logging: every module logs through u_log. Whether a message is wanted is
// decided at the call site (the U_LOG_* macros below); u_log prints every
// message it is given.
//
// The functions marked U_EXPORT are exported by name from HalvornClient.dll;
// plug-ins and tools import them from there.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_results.h"

KVB_EXTERN_C_BEGIN

struct kvb_device;

// A signed 32-bit level. 0 to 4 rise in severity; RAW is printed whatever the
// threshold, without level prefix or function tag.
enum u_logging_level
{
	U_LOGGING_TRACE = 0,
	U_LOGGING_DEBUG = 1,
	U_LOGGING_INFO = 2,
	U_LOGGING_WARN = 3,
	U_LOGGING_ERROR = 4,
	U_LOGGING_RAW = 5,
	// Keeps the enumeration 32 bits wide; any value may be passed.
	U_LOGGING_MAX_ENUM_ = 0x7fffffff,
};

// The one process-wide sink. Called synchronously on the logging thread with
// its own copy of the argument list; data is the pointer given to
// u_log_set_sink.
typedef void (*u_log_sink_func)(const char *file,
                                int line,
                                const char *func,
                                enum u_logging_level level,
                                const char *format,
                                va_list args,
                                void *data);

#if defined(__GNUC__)
#define U_LOG_PRINTF(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#else
#define U_LOG_PRINTF(fmt_index, first_arg)
#endif

// Opens the per-process log file on first use, hands the message to the sink
// (when one is installed), then prints it on the console (debugger output and
// standard error, or one JSON object per line with KVB_JSON_LOG).
U_EXPORT void
u_log(const char *file, int line, const char *func, enum u_logging_level level, const char *format, ...)
    U_LOG_PRINTF(5, 6);

// As u_log, but does not open the log file. xdev is accepted and not used.
U_EXPORT void
u_log_xdev(const char *file,
           int line,
           const char *func,
           enum u_logging_level level,
           struct kvb_device *xdev,
           const char *format,
           ...) U_LOG_PRINTF(6, 7);

// The global threshold from KVB_LOG (default WARN), read once per process.
U_EXPORT enum u_logging_level
u_log_get_global_level(void);

// Replaces the sink and its data pointer; a null func empties the slot.
U_EXPORT void
u_log_set_sink(u_log_sink_func func, void *data);

// Logs data as hex-dump rows of 16 bytes through u_log (at most 16 MiB).
U_EXPORT void
u_log_hex(const char *file, int line, const char *func, enum u_logging_level level, const uint8_t *data, size_t data_size);

// As u_log_hex, through u_log_xdev.
U_EXPORT void
u_log_xdev_hex(const char *file,
               int line,
               const char *func,
               enum u_logging_level level,
               struct kvb_device *xdev,
               const uint8_t *data,
               size_t data_size);

// The rows of u_log_hex, handed one by one to row(ctx, text), followed by the
// truncation notice when data_size is above 16 MiB. Not exported.
void
u_log_hex_rows(const uint8_t *data, size_t data_size, void (*row)(void *ctx, const char *text), void *ctx);

// Logs the outcome of a call that returned a kvb_result: INFO for
// KVB_SUCCESS, ERROR for anything else, nothing when that level is below
// cond_level. calling_fn is the caller, called_fn the function that returned
// ret.
U_EXPORT void
u_log_print_result(enum u_logging_level cond_level,
                   const char *file,
                   int line,
                   const char *calling_fn,
                   kvb_result ret,
                   const char *called_fn);


/*
 * Call-site filtering.
 */

// Logs unconditionally at the given level.
#define U_LOG(level, ...) u_log(__FILE__, __LINE__, __func__, (level), __VA_ARGS__)

// Logs when cond_level (the threshold in force) admits level.
#define U_LOG_IFL(level, cond_level, ...)                                                                              \
	do {                                                                                                           \
		if ((int)(cond_level) <= (int)(level)) {                                                               \
			u_log(__FILE__, __LINE__, __func__, (level), __VA_ARGS__);                                     \
		}                                                                                                      \
	} while (false)

#define U_LOG_XDEV(level, xdev, ...) u_log_xdev(__FILE__, __LINE__, __func__, (level), (xdev), __VA_ARGS__)

#define U_LOG_XDEV_IFL(level, cond_level, xdev, ...)                                                                   \
	do {                                                                                                           \
		if ((int)(cond_level) <= (int)(level)) {                                                               \
			u_log_xdev(__FILE__, __LINE__, __func__, (level), (xdev), __VA_ARGS__);                        \
		}                                                                                                      \
	} while (false)

#define U_LOG_IFL_HEX(level, cond_level, data, data_size)                                                              \
	do {                                                                                                           \
		if ((int)(cond_level) <= (int)(level)) {                                                               \
			u_log_hex(__FILE__, __LINE__, __func__, (level), (data), (data_size));                         \
		}                                                                                                      \
	} while (false)

#define U_LOG_XDEV_IFL_HEX(level, cond_level, xdev, data, data_size)                                                   \
	do {                                                                                                           \
		if ((int)(cond_level) <= (int)(level)) {                                                               \
			u_log_xdev_hex(__FILE__, __LINE__, __func__, (level), (xdev), (data), (data_size));            \
		}                                                                                                      \
	} while (false)

// Against a module's own threshold (e.g. from debug_get_log_option).
#define U_LOG_IFL_T(cond_level, ...) U_LOG_IFL(U_LOGGING_TRACE, cond_level, __VA_ARGS__)
#define U_LOG_IFL_D(cond_level, ...) U_LOG_IFL(U_LOGGING_DEBUG, cond_level, __VA_ARGS__)
#define U_LOG_IFL_I(cond_level, ...) U_LOG_IFL(U_LOGGING_INFO, cond_level, __VA_ARGS__)
#define U_LOG_IFL_W(cond_level, ...) U_LOG_IFL(U_LOGGING_WARN, cond_level, __VA_ARGS__)
#define U_LOG_IFL_E(cond_level, ...) U_LOG_IFL(U_LOGGING_ERROR, cond_level, __VA_ARGS__)

#define U_LOG_XDEV_IFL_T(cond_level, xdev, ...) U_LOG_XDEV_IFL(U_LOGGING_TRACE, cond_level, xdev, __VA_ARGS__)
#define U_LOG_XDEV_IFL_D(cond_level, xdev, ...) U_LOG_XDEV_IFL(U_LOGGING_DEBUG, cond_level, xdev, __VA_ARGS__)
#define U_LOG_XDEV_IFL_I(cond_level, xdev, ...) U_LOG_XDEV_IFL(U_LOGGING_INFO, cond_level, xdev, __VA_ARGS__)
#define U_LOG_XDEV_IFL_W(cond_level, xdev, ...) U_LOG_XDEV_IFL(U_LOGGING_WARN, cond_level, xdev, __VA_ARGS__)
#define U_LOG_XDEV_IFL_E(cond_level, xdev, ...) U_LOG_XDEV_IFL(U_LOGGING_ERROR, cond_level, xdev, __VA_ARGS__)

// Against the global threshold (KVB_LOG).
#define U_LOG_T(...) U_LOG_IFL_T(u_log_get_global_level(), __VA_ARGS__)
#define U_LOG_D(...) U_LOG_IFL_D(u_log_get_global_level(), __VA_ARGS__)
#define U_LOG_I(...) U_LOG_IFL_I(u_log_get_global_level(), __VA_ARGS__)
#define U_LOG_W(...) U_LOG_IFL_W(u_log_get_global_level(), __VA_ARGS__)
#define U_LOG_E(...) U_LOG_IFL_E(u_log_get_global_level(), __VA_ARGS__)

// Always printed, without prefix or tag on the console.
#define U_LOG_RAW(...) u_log(__FILE__, __LINE__, __func__, U_LOGGING_RAW, __VA_ARGS__)

// Logs the outcome of `called_fn` returning `ret` against cond_level.
#define U_LOG_PRINT_RESULT(cond_level, ret, called_fn)                                                                 \
	u_log_print_result((cond_level), __FILE__, __LINE__, __func__, (ret), (called_fn))

/*
 * Rate-limited lines.
 *
 * One helper for every line that must not repeat at the rate of its cause.
 * Each form is checked against the global threshold (KVB_LOG) as U_LOG_W and
 * its siblings are; a line below the threshold is neither printed nor
 * counted. Every claim is one atomic operation, so any thread may reach any
 * form. The kinds:
 *
 * - Once per process from one call site: U_LOG_ONCE(level, ...) and
 *   U_LOG_ONCE_T/D/I/W/E(...); the state is a function static.
 * - Once per owner or per episode: U_LOG_ONCE_IN(&owner->once, level, ...)
 *   with a struct u_log_once the owner keeps (zero-initialised = not yet
 *   logged). u_log_once_reset opens the next episode once the condition
 *   that was logged has cleared; a new owner starts with its own.
 * - Every Nth occurrence: U_LOG_EVERY(n, level, ...) logs the nth, 2nth, ...
 *   time the call site is reached, counted over all threads.
 * - At most once per interval: U_LOG_EVERY_NS(interval_ns, now_ns, level,
 *   ...) logs the first time, then when interval_ns or more have passed
 *   since the line last went out (a clock that went backwards logs
 *   nothing). now_ns comes from the caller's clock. U_LOG_EVERY_NS_IN takes
 *   a struct u_log_interval that several call sites or an owner keep.
 */

// Once-only state; zero-initialised.
struct u_log_once
{
	int32_t taken;
};

// Occurrence counter; zero-initialised.
struct u_log_every
{
	uint32_t count;
};

// Time of the last line in nanoseconds, 0 = never; zero-initialised.
struct u_log_interval
{
	int64_t last_ns;
};

// True for exactly one caller, of all threads, until the next reset.
bool
u_log_once_claim(struct u_log_once *once);

// Lets the next u_log_once_claim through again.
void
u_log_once_reset(struct u_log_once *once);

// Whether the line was claimed since the last reset.
bool
u_log_once_taken(const struct u_log_once *once);

// Counts one occurrence; true on every nth one (n of 0 or 1: every one).
bool
u_log_every_claim(struct u_log_every *every, uint32_t n);

// True for exactly one caller when the state is new or interval_ns or more
// have passed since its last line at now_ns; that caller's now_ns becomes the
// last line's time.
bool
u_log_interval_claim(struct u_log_interval *interval, int64_t now_ns, int64_t interval_ns);

// Whether the global threshold admits level.
#define U_LOG_LEVEL_ON(level) ((int)u_log_get_global_level() <= (int)(level))

#define U_LOG_ONCE_IN(once_ptr, level, ...)                                                                            \
	do {                                                                                                           \
		if (U_LOG_LEVEL_ON(level) && u_log_once_claim(once_ptr)) {                                             \
			U_LOG((level), __VA_ARGS__);                                                                   \
		}                                                                                                      \
	} while (false)

#define U_LOG_ONCE(level, ...)                                                                                         \
	do {                                                                                                           \
		static struct u_log_once u_log_once_state_;                                                            \
		U_LOG_ONCE_IN(&u_log_once_state_, level, __VA_ARGS__);                                                 \
	} while (false)

#define U_LOG_ONCE_T(...) U_LOG_ONCE(U_LOGGING_TRACE, __VA_ARGS__)
#define U_LOG_ONCE_D(...) U_LOG_ONCE(U_LOGGING_DEBUG, __VA_ARGS__)
#define U_LOG_ONCE_I(...) U_LOG_ONCE(U_LOGGING_INFO, __VA_ARGS__)
#define U_LOG_ONCE_W(...) U_LOG_ONCE(U_LOGGING_WARN, __VA_ARGS__)
#define U_LOG_ONCE_E(...) U_LOG_ONCE(U_LOGGING_ERROR, __VA_ARGS__)

#define U_LOG_EVERY(n, level, ...)                                                                                     \
	do {                                                                                                           \
		static struct u_log_every u_log_every_state_;                                                          \
		if (U_LOG_LEVEL_ON(level) && u_log_every_claim(&u_log_every_state_, (n))) {                            \
			U_LOG((level), __VA_ARGS__);                                                                   \
		}                                                                                                      \
	} while (false)

#define U_LOG_EVERY_NS_IN(interval_ptr, interval_ns, now_ns, level, ...)                                               \
	do {                                                                                                           \
		if (U_LOG_LEVEL_ON(level) && u_log_interval_claim((interval_ptr), (now_ns), (interval_ns))) {          \
			U_LOG((level), __VA_ARGS__);                                                                   \
		}                                                                                                      \
	} while (false)

#define U_LOG_EVERY_NS(interval_ns, now_ns, level, ...)                                                                \
	do {                                                                                                           \
		static struct u_log_interval u_log_interval_state_;                                                    \
		U_LOG_EVERY_NS_IN(&u_log_interval_state_, interval_ns, now_ns, level, __VA_ARGS__);                    \
	} while (false)

KVB_EXTERN_C_END
