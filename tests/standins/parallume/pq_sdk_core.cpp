// Stand-in of the maker's display SDK for the Vulkan weaver, for tests only:
// its logger (lines kept for the tests and written to the debugger output),
// its window object and its monitor queries over the real desktop. Built
// into the stand-in ParallumeCore.dll beside the plug-in's legacy entries.
#define PQ_SDK_BUILDING
#define PQ_STANDIN_BACKEND_BUILDING
#include "pq_sdk_control.h"
#include "pq_standin_backend.h"

#include <cstring>
#include <mutex>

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

class standin_window : public PQ::Window2
{
public:
	explicit standin_window(HWND window) : window_(window) {}
	HWND
	getHandle() const override
	{
		return window_;
	}
	bool
	isAreaVisible(int, int, int width, int height) const override
	{
		return IsWindowVisible(window_) && width > 0 && height > 0;
	}

private:
	HWND window_;
};

BOOL CALLBACK
collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data)
{
	reinterpret_cast<std::vector<HMONITOR> *>(data)->push_back(monitor);
	return TRUE;
}

} // namespace

extern "C" PQ_STANDIN_BACKEND_API void
pq_standin_backend_log(const char *level, const char *text, size_t n)
{
	log_line(level, std::string(text, n));
}

std::shared_ptr<PQ::Window2>
PQ::Window2::create(PQContext &, HWND window)
{
	return std::make_shared<standin_window>(window);
}

void
PQ::Window2::getScreenRect(const std::shared_ptr<Window2> &window, const PQ_recti &display, int, int, int *x, int *y,
                           int *width, int *height)
{
	*x = *y = *width = *height = 0;
	if (!window || !IsWindow(window->getHandle())) {
		return;
	}
	RECT client;
	GetClientRect(window->getHandle(), &client);
	POINT origin = {0, 0};
	ClientToScreen(window->getHandle(), &origin);
	*x = origin.x - display.left;
	*y = origin.y - display.top;
	*width = client.right - client.left;
	*height = client.bottom - client.top;
}

bool
PQ::getMonitorList(std::vector<HMONITOR> &monitors)
{
	monitors.clear();
	return EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&monitors)) != FALSE;
}

std::vector<RECT>
PQ::getMonitorRectangles(const std::vector<HMONITOR> &monitors)
{
	std::vector<RECT> rects;
	for (HMONITOR m : monitors) {
		MONITORINFO info = {};
		info.cbSize = sizeof(info);
		if (GetMonitorInfoW(m, &info)) {
			rects.push_back(info.rcMonitor);
		}
	}
	return rects;
}

extern "C" PQ_STANDIN_BACKEND_API double
pq_standin_backend_refresh_rate(void *handle)
{
	HMONITOR monitor = static_cast<HMONITOR>(handle);
	if (g_refresh_hz > 0.0) {
		return g_refresh_hz;
	}
	MONITORINFOEXW info = {};
	info.cbSize = sizeof(info);
	DEVMODEW mode = {};
	mode.dmSize = sizeof(mode);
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
