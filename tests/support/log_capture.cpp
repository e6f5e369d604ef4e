/*
 * Installs a logging sink that both forwards each message to the file-logging sink and formats it
 * into a shared list guarded by a mutex. The constructor opens the log file before it takes the
 * sink slot, and the destructor hands the slot back to the file sink. The queries copy the list
 * under the lock and filter that copy.
 */
#include "log_capture.h"

#include "u_file_logging.h"
#include "u_logging.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<log_line> g_lines;

void
sink(const char *file, int line, const char *func, enum u_logging_level level, const char *format, va_list args, void *data)
{
	// A va_list can be walked only once, so the file, the measuring pass and the formatting pass
	// each get their own copy.
	va_list to_file;
	va_copy(to_file, args);
	u_file_logging_sink(file, line, func, level, format, to_file, data);
	va_end(to_file);

	va_list measure;
	va_copy(measure, args);
	// A null buffer makes vsnprintf return the length without the terminator: "x=%d" with 42 gives
	// 4. A negative result from a bad format leaves the text empty.
	const int n = vsnprintf(nullptr, 0, format, measure);
	va_end(measure);
	std::string text(n > 0 ? (size_t)n : 0, '\0');
	if (n > 0) {
		va_list copy;
		va_copy(copy, args);
		// Passing size + 1 lets the terminator land in the slot std::string keeps past its last
		// character.
		vsnprintf(text.data(), text.size() + 1, format, copy);
		va_end(copy);
	}
	std::lock_guard<std::mutex> lock(g_mutex);
	g_lines.push_back({level, func != nullptr ? func : "", std::move(text), line});
}

} // namespace

log_capture::log_capture()
{
	// The log file takes the sink slot when it opens: open it first, and
	// keep writing it from the capturing sink.
	u_file_logging_init();
	std::lock_guard<std::mutex> lock(g_mutex);
	g_lines.clear();
	u_log_set_sink(sink, nullptr);
}

log_capture::~log_capture()
{
	// The captured lines stay until the next capture's constructor clears them.
	u_log_set_sink(u_file_logging_sink, nullptr);
}

std::vector<log_line>
log_capture::all() const
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_lines;
}

std::vector<std::string>
log_capture::lines() const
{
	std::vector<std::string> out;
	// all() returns a copy, so this loop runs without holding the lock.
	for (const log_line &l : all()) {
		out.push_back(l.text);
	}
	return out;
}

size_t
log_capture::count(const std::string &text) const
{
	size_t n = 0;
	for (const log_line &l : all()) {
		n += l.text == text ? 1 : 0;
	}
	return n;
}

size_t
log_capture::count(enum u_logging_level level, const std::string &func, const std::string &text) const
{
	size_t n = 0;
	for (const log_line &l : all()) {
		n += (l.level == level && l.func == func && l.text == text) ? 1 : 0;
	}
	return n;
}

size_t
log_capture::count_containing(const std::string &text) const
{
	size_t n = 0;
	for (const log_line &l : all()) {
		n += l.text.find(text) != std::string::npos ? 1 : 0;
	}
	return n;
}

void
log_capture::clear()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_lines.clear();
}
