#include "log_capture.h"

#include "u_file_logging.h"
#include "u_logging.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void
sink(const char *file, int line, const char *func, enum u_logging_level level, const char *format, va_list args, void *data)
{
	va_list to_file;
	va_copy(to_file, args);
	u_file_logging_sink(file, line, func, level, format, to_file, data);
	va_end(to_file);

	char buf[4096];
	va_list copy;
	va_copy(copy, args);
	vsnprintf(buf, sizeof(buf), format, copy);
	va_end(copy);
	std::lock_guard<std::mutex> lock(g_mutex);
	g_lines.emplace_back(buf);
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
	u_log_set_sink(u_file_logging_sink, nullptr);
}

std::vector<std::string>
log_capture::lines() const
{
	std::lock_guard<std::mutex> lock(g_mutex);
	return g_lines;
}

size_t
log_capture::count(const std::string &text) const
{
	size_t n = 0;
	for (const auto &l : lines()) {
		n += l == text ? 1 : 0;
	}
	return n;
}

size_t
log_capture::count_containing(const std::string &text) const
{
	size_t n = 0;
	for (const auto &l : lines()) {
		n += l.find(text) != std::string::npos ? 1 : 0;
	}
	return n;
}
