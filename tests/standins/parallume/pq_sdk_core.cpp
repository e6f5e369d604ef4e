// What the stand-in ParallumeCore.dll leaves to its helper library, for
// tests only: the log's lines (kept for the tests and written to the
// debugger output) and the monitor refresh rate.
#define PQ_SDK_BUILDING
#define PQ_STANDIN_BACKEND_BUILDING
#include "pq_sdk_control.h"
#include "pq_standin_backend.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_log_mutex;
std::vector<std::string> g_log;
double g_refresh_hz = 0.0;

void
log_line(const char *level, const std::string &message)
{
	std::string line = std::string(level) + ": " + message;
	OutputDebugStringA((line + "\n").c_str());
	std::lock_guard<std::mutex> lock(g_log_mutex);
	g_log.push_back(line);
}

} // namespace

extern "C" PQ_STANDIN_BACKEND_API void
pq_standin_backend_log(const char *level, const char *text, size_t n)
{
	log_line(level, std::string(text, n));
}

extern "C" PQ_STANDIN_BACKEND_API double
pq_standin_backend_refresh_rate(void *handle)
{
	HMONITOR monitor = static_cast<HMONITOR>(handle);
	// A positive rate set through pq_sdk_set_refresh_rate wins; zero falls through to the
	// monitor's own.
	if (g_refresh_hz > 0.0) {
		return g_refresh_hz;
	}
	MONITORINFOEXW info = {};
	info.cbSize = sizeof(info);
	DEVMODEW mode = {};
	mode.dmSize = sizeof(mode);
	// A frequency of 0 or 1 is not taken as a rate; then, or when either query fails, the answer
	// is 60 Hz.
	if (GetMonitorInfoW(monitor, &info) && EnumDisplaySettingsW(info.szDevice, ENUM_CURRENT_SETTINGS, &mode) &&
	    mode.dmDisplayFrequency > 1) {
		return mode.dmDisplayFrequency;
	}
	return 60.0;
}

int
pq_sdk_log_count(const char *text)
{
	std::lock_guard<std::mutex> lock(g_log_mutex);
	int n = 0;
	for (const std::string &line : g_log) {
		// Matches anywhere in the line, level prefix included, so "W:" counts warnings.
		n += line.find(text) != std::string::npos ? 1 : 0;
	}
	return n;
}

int
pq_sdk_log_last(char *out, int size)
{
	std::lock_guard<std::mutex> lock(g_log_mutex);
	if (g_log.empty() || size <= 0) {
		return -1;
	}
	const std::string &line = g_log.back();
	// A 20-character line with size 8 copies 7 characters and returns 20, showing the cut.
	const size_t n = line.size() < (size_t)size - 1 ? line.size() : (size_t)size - 1;
	memcpy(out, line.data(), n);
	out[n] = 0;
	return (int)line.size();
}

void
pq_sdk_log_clear()
{
	std::lock_guard<std::mutex> lock(g_log_mutex);
	g_log.clear();
}

void
pq_sdk_set_refresh_rate(double hz)
{
	g_refresh_hz = hz;
}
