// Logging entry points: console printer (text or JSON lines), the sink slot,
// hex dumps and result reports.

#include "u_logging.h"

#include "u_debug.h"
#include "u_file_logging.h"
#include "u_pretty_print.h"

#include <windows.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One console line is built in a stack buffer of this size, and print_json formats the message
// into one too, so longer messages are cut.
constexpr size_t console_buffer_size = 3072;
// Space the pieces of a text line are formatted into; one byte of it is the
// terminating zero, so at most 3,069 characters come before the newline.
constexpr size_t console_text_space = 3070;
// Hex dumps print rows for at most this many bytes and then add a truncation notice.
constexpr size_t hex_dump_limit = 16u * 1024u * 1024u;

// The sink and its data are read together under the shared lock and written under the exclusive
// one, so a logger never pairs one sink with another sink's data.
SRWLOCK g_sink_lock = SRWLOCK_INIT;
u_log_sink_func g_sink_func = nullptr;
void *g_sink_data = nullptr;

// The KVB_LOG threshold, default WARN, that u_log_get_global_level returns.
DEBUG_GET_ONCE_LOG_OPTION(global_level, "KVB_LOG", U_LOGGING_WARN)

// KVB_JSON_LOG: 0 unread, 1 being read (counts as false), 2 false, 3 true.
// The echo of its own reading comes back here and must print as text.
int32_t g_json_state = 0;

bool
json_log()
{
	int32_t state = __atomic_load_n(&g_json_state, __ATOMIC_ACQUIRE);
	if (state == 0) {
		int32_t expected = 0;
		if (!__atomic_compare_exchange_n(&g_json_state, &expected, 1, false, __ATOMIC_ACQ_REL,
		                                 __ATOMIC_ACQUIRE)) {
			// The losing thread gets the current state in expected; 1, still being read, counts as
			// false, so its line prints as text.
			return expected == 3;
		}
		bool value = debug_get_bool_option("KVB_JSON_LOG", false);
		// Release pairs with the acquire loads, so every later caller sees 2 or 3 and skips the
		// option read.
		__atomic_store_n(&g_json_state, value ? 3 : 2, __ATOMIC_RELEASE);
		return value;
	}
	return state == 3;
}

const char *
console_prefix(enum u_logging_level level)
{
	// Each prefix is six characters wide, so messages line up; RAW and unknown levels get null and
	// no prefix.
	switch (level) {
	case U_LOGGING_TRACE: return "TRACE ";
	case U_LOGGING_DEBUG: return "DEBUG ";
	case U_LOGGING_INFO: return " INFO ";
	case U_LOGGING_WARN: return " WARN ";
	case U_LOGGING_ERROR: return "ERROR ";
	default: return nullptr;
	}
}

const char *
json_level(enum u_logging_level level)
{
	// Any level outside 0 to 4, RAW included, is tagged "raw".
	switch (level) {
	case U_LOGGING_TRACE: return "trace";
	case U_LOGGING_DEBUG: return "debug";
	case U_LOGGING_INFO: return "info";
	case U_LOGGING_WARN: return "warn";
	case U_LOGGING_ERROR: return "error";
	default: return "raw";
	}
}

// Formats one piece into what is left of the line; false on a format error.
bool
append_piece(char *buf, size_t &used, const char *format, ...)
{
	// Once the text is full (used at 3069), further pieces are skipped but still report success,
	// so the line prints cut rather than not at all.
	if (used + 1 >= console_text_space) {
		return true;
	}
	va_list args;
	va_start(args, format);
	int ret = vsnprintf(buf + used, console_text_space - used, format, args);
	va_end(args);
	if (ret < 0) {
		return false;
	}
	// vsnprintf returns the length it wanted, not what it wrote, so used moves by the smaller
	// value: used 3060 and ret 20 give room 9 and used 3069.
	size_t room = console_text_space - used - 1;
	used += (size_t)ret < room ? (size_t)ret : room;
	return true;
}

bool
append_message(char *buf, size_t &used, const char *format, va_list args)
{
	if (used + 1 >= console_text_space) {
		return true;
	}
	// Consumes args; log_va passes a va_copy, so its own list stays usable.
	int ret = vsnprintf(buf + used, console_text_space - used, format, args);
	if (ret < 0) {
		return false;
	}
	size_t room = console_text_space - used - 1;
	used += (size_t)ret < room ? (size_t)ret : room;
	return true;
}

void
print_text(const char *func, enum u_logging_level level, const char *format, va_list args)
{
	char buf[console_buffer_size];
	size_t used = 0;
	buf[0] = '\0';

	const char *prefix = console_prefix(level);
	if (prefix != nullptr && !append_piece(buf, used, "%s", prefix)) {
		return;
	}
	// RAW lines get no function tag even when func is given.
	if (level != U_LOGGING_RAW && func != nullptr && !append_piece(buf, used, "[%s] ", func)) {
		return;
	}
	if (!append_message(buf, used, format, args)) {
		return;
	}
	// used is at most 3069, so the newline lands at 3069 at most and the zero at 3070, inside the
	// 3072-byte buffer.
	buf[used++] = '\n';
	buf[used] = '\0';

	OutputDebugStringA(buf);
	// fwrite with the known length skips a second scan of the text.
	fwrite(buf, 1, used, stderr);
}

void
print_json(const char *file, const char *func, enum u_logging_level level, const char *format, va_list args)
{
	char message[console_buffer_size];
	// The message is cut at 3,071 characters; a format error drops the whole line.
	if (vsnprintf(message, sizeof(message), format, args) < 0) {
		return;
	}

	cJSON *obj = cJSON_CreateObject();
	if (obj == nullptr) {
		return;
	}
	cJSON_AddStringToObject(obj, "level", json_level(level));
	// A null file or func leaves its key out of the object.
	if (file != nullptr) {
		cJSON_AddStringToObject(obj, "file", file);
	}
	if (func != nullptr) {
		cJSON_AddStringToObject(obj, "func", func);
	}
	cJSON_AddStringToObject(obj, "message", message);

	// The printed text is a separate allocation, so the object can be deleted before the text is
	// used; the text is later released with cJSON_free.
	char *text = cJSON_PrintUnformatted(obj);
	cJSON_Delete(obj);
	if (text == nullptr) {
		return;
	}
	size_t n = strlen(text);
	// The copy adds the newline so the object and its line end go out in one fwrite; a failed
	// allocation drops the line.
	char *line = static_cast<char *>(malloc(n + 2));
	if (line != nullptr) {
		memcpy(line, text, n);
		line[n] = '\n';
		line[n + 1] = '\0';
		fwrite(line, 1, n + 1, stderr);
		free(line);
	}
	cJSON_free(text);
}

void
print_console(const char *file, const char *func, enum u_logging_level level, const char *format, va_list args)
{
	// Lines logged before KVB_JSON_LOG is read print as text.
	if (json_log()) {
		print_json(file, func, level, format, args);
	} else {
		print_text(func, level, format, args);
	}
}

void
log_va(bool open_file, const char *file, int line, const char *func, enum u_logging_level level,
       const char *format, va_list args)
{
	// Only u_log opens the log file; u_log_xdev passes false.
	if (open_file) {
		u_file_logging_init();
	}

	// The pair is copied under the lock and the sink is called outside it, so a sink may log or
	// call u_log_set_sink without deadlocking; a sink replaced meanwhile can still get this
	// message.
	AcquireSRWLockShared(&g_sink_lock);
	u_log_sink_func sink = g_sink_func;
	void *data = g_sink_data;
	ReleaseSRWLockShared(&g_sink_lock);

	if (sink != nullptr) {
		va_list copy;
		// Formatting consumes a va_list, so the sink and the console each get their own copy.
		va_copy(copy, args);
		sink(file, line, func, level, format, copy, data);
		va_end(copy);
	}

	va_list copy;
	va_copy(copy, args);
	print_console(file, func, level, format, copy);
	va_end(copy);
}

} // namespace

extern "C" void
u_log_hex_rows(const uint8_t *data, size_t data_size, void (*row_fn)(void *ctx, const char *text), void *ctx)
{
	// Rows stop at 16 MiB even when more data is given.
	const size_t limit = data_size < hex_dump_limit ? data_size : hex_dump_limit;
	static const char digits[] = "0123456789abcdef";

	for (size_t offset = 0; offset < limit; offset += 16) {
		// "%08x: " + 16 * "xx " + " " + 16 characters + zero.
		char row[8 + 2 + 16 * 3 + 1 + 16 + 1];
		// The offset is masked to 32 bits to match %08x; with the 16 MiB limit it never needs more
		// than six digits.
		size_t n = (size_t)snprintf(row, sizeof(row), "%08x: ", (unsigned int)(offset & 0xffffffffu));
		const size_t count = limit - offset < 16 ? limit - offset : 16;
		for (size_t i = 0; i < 16; i++) {
			if (i < count) {
				row[n++] = digits[data[offset + i] >> 4];
				row[n++] = digits[data[offset + i] & 0xf];
				row[n++] = ' ';
			} else {
				// Missing bytes of a short last row become three spaces each, so the character
				// column still lines up.
				row[n++] = ' ';
				row[n++] = ' ';
				row[n++] = ' ';
			}
		}
		row[n++] = ' ';
		for (size_t i = 0; i < count; i++) {
			uint8_t c = data[offset + i];
			// Bytes outside printable ASCII show as '.'.
			row[n++] = (c >= 0x20 && c <= 0x7e) ? (char)c : '.';
		}
		row[n] = '\0';
		row_fn(ctx, row);
	}
	// The notice follows only when the data was really cut.
	if (data_size > hex_dump_limit) {
		row_fn(ctx, "Truncating output over 16MB");
	}
}

extern "C" void
u_log(const char *file, int line, const char *func, enum u_logging_level level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	log_va(true, file, line, func, level, format, args);
	va_end(args);
}

extern "C" void
u_log_xdev(const char *file,
           int line,
           const char *func,
           enum u_logging_level level,
           struct kvb_device *xdev,
           const char *format,
           ...)
{
	(void)xdev;
	va_list args;
	va_start(args, format);
	log_va(false, file, line, func, level, format, args);
	va_end(args);
}

extern "C" enum u_logging_level
u_log_get_global_level(void)
{
	return debug_get_log_option_global_level();
}

extern "C" void
u_log_set_sink(u_log_sink_func func, void *data)
{
	AcquireSRWLockExclusive(&g_sink_lock);
	g_sink_func = func;
	g_sink_data = data;
	ReleaseSRWLockExclusive(&g_sink_lock);
}

extern "C" void
u_log_hex(const char *file, int line, const char *func, enum u_logging_level level, const uint8_t *data, size_t data_size)
{
	struct where
	{
		const char *file;
		int line;
		const char *func;
		enum u_logging_level level;
	} w = {file, line, func, level};
	// The lambda captures nothing, so it converts to the plain function pointer; the call site
	// travels through ctx. Each row goes out as "%s", so a '%' byte in the text is not read as a
	// format.
	u_log_hex_rows(
	    data, data_size,
	    [](void *ctx, const char *text) {
		    auto *p = static_cast<where *>(ctx);
		    u_log(p->file, p->line, p->func, p->level, "%s", text);
	    },
	    &w);
}

extern "C" void
u_log_xdev_hex(const char *file,
               int line,
               const char *func,
               enum u_logging_level level,
               struct kvb_device *xdev,
               const uint8_t *data,
               size_t data_size)
{
	struct where
	{
		const char *file;
		int line;
		const char *func;
		enum u_logging_level level;
		struct kvb_device *xdev;
	} w = {file, line, func, level, xdev};
	u_log_hex_rows(
	    data, data_size,
	    [](void *ctx, const char *text) {
		    auto *p = static_cast<where *>(ctx);
		    u_log_xdev(p->file, p->line, p->func, p->level, p->xdev, "%s", text);
	    },
	    &w);
}

extern "C" void
u_log_print_result(enum u_logging_level cond_level,
                   const char *file,
                   int line,
                   const char *calling_fn,
                   kvb_result ret,
                   const char *called_fn)
{
	const bool success = ret == KVB_SUCCESS;
	const enum u_logging_level level = success ? U_LOGGING_INFO : U_LOGGING_ERROR;
	// Example: with cond_level WARN a successful call (INFO) logs nothing, while a failure (ERROR)
	// still logs.
	if ((int)level < (int)cond_level) {
		return;
	}

	struct u_pretty_print_sink_fixed sink;
	u_pretty_print_delegate dg = u_pretty_print_sink_fixed_init(&sink);
	if (success) {
		u_pretty_print_format(dg, "%s: ", called_fn);
	} else {
		u_pretty_print_format(dg, "%s failed: ", called_fn);
	}
	u_pretty_print_kvb_result(dg, ret);
	u_pretty_print_format(dg, " [%s:%i]", file, line);

	// Passed as "%s" so characters in called_fn or the file name are never taken as format
	// directives.
	u_log(file, line, calling_fn, level, "%s", sink.buffer);
}

extern "C" bool
u_log_once_claim(struct u_log_once *once)
{
	// The exchange returns the prior value; only the caller that sees 0 wins, and each caller
	// after it sees 1 until a reset stores 0.
	return __atomic_exchange_n(&once->taken, 1, __ATOMIC_ACQ_REL) == 0;
}

extern "C" void
u_log_once_reset(struct u_log_once *once)
{
	__atomic_store_n(&once->taken, 0, __ATOMIC_RELEASE);
}

extern "C" bool
u_log_once_taken(const struct u_log_once *once)
{
	return __atomic_load_n(&once->taken, __ATOMIC_ACQUIRE) != 0;
}

extern "C" bool
u_log_every_claim(struct u_log_every *every, uint32_t n)
{
	// Relaxed order suffices because only the count matters; with n = 3 the 3rd, 6th and 9th calls
	// pass.
	const uint32_t count = __atomic_add_fetch(&every->count, 1u, __ATOMIC_RELAXED);
	return n <= 1 || count % n == 0;
}

extern "C" bool
u_log_interval_claim(struct u_log_interval *interval, int64_t now_ns, int64_t interval_ns)
{
	int64_t last = __atomic_load_n(&interval->last_ns, __ATOMIC_ACQUIRE);
	// A backwards clock makes now_ns - last negative, which is below the interval, so nothing logs
	// until the clock passes last again.
	if (last != 0 && now_ns - last < interval_ns) {
		return false;
	}
	// Another thread that moved last_ns after the load makes this exchange fail, so one caller
	// logs per interval.
	return __atomic_compare_exchange_n(&interval->last_ns, &last, now_ns, false, __ATOMIC_ACQ_REL,
	                                   __ATOMIC_ACQUIRE);
}
