/*
 * Captures every log message of the process into one shared, mutex-guarded list while a log_lines
 * object lives. The constructor opens the file log, empties the list and installs sink in the file
 * log's place, and the destructor puts the file-log sink back. All instances share the one list
 * and the one sink slot. The queries work on a copy taken by all().
 */
#include "log_lines.h"

#include "u_file_logging.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<log_line> g_lines;

void
sink(const char *file, int line, const char *func, enum u_logging_level level, const char *format, va_list args, void *data)
{
	// Messages longer than the 4096-byte buffer are cut; formatting happens before taking the lock
	// so the lock is held only for the append.
	char buf[4096];
	va_list copy;
	// Formatting from a copy leaves args itself unconsumed.
	va_copy(copy, args);
	vsnprintf(buf, sizeof(buf), format, copy);
	va_end(copy);
	std::lock_guard<std::mutex> lock(g_mutex);
	// A null function name is stored as an empty string, so count can match such lines with "".
	g_lines.push_back({level, func != nullptr ? func : "", buf});
}

} // namespace

log_lines::log_lines()
{
	// The log file takes the sink slot when it opens: open it first.
	u_file_logging_init();
	// Clearing before the sink is installed drops lines from earlier captures, since the list
	// outlives every instance.
	clear();
	u_log_set_sink(sink, nullptr);
}

log_lines::~log_lines()
{
	// Destroying any instance reinstalls the file-log sink, even while another instance is alive.
	u_log_set_sink(u_file_logging_sink, nullptr);
}

std::vector<log_line>
log_lines::all() const
{
	std::lock_guard<std::mutex> lock(g_mutex);
	// Returns a copy so callers iterate without holding the lock.
	return g_lines;
}

size_t
log_lines::count(enum u_logging_level level, const std::string &func, const std::string &text) const
{
	size_t n = 0;
	for (const log_line &l : all()) {
		n += (l.level == level && l.func == func && l.text == text) ? 1 : 0;
	}
	return n;
}

size_t
log_lines::count_containing(const std::string &text) const
{
	size_t n = 0;
	for (const log_line &l : all()) {
		n += l.text.find(text) != std::string::npos ? 1 : 0;
	}
	return n;
}

void
log_lines::clear()
{
	std::lock_guard<std::mutex> lock(g_mutex);
	g_lines.clear();
}
