// Per-monitor DPI awareness for the weaver's polling threads and for each
// weave, with the log lines that say when it had to be changed. The system
// functions are resolved at run time.
#pragma once

#include <windows.h>

#include <string>

// Name of a thread's DPI-awareness context ("PER_MONITOR_AWARE_V2", …).
std::string
weaver_dpi_context_name(DPI_AWARENESS_CONTEXT context);

// Switches the calling polling thread to per-monitor awareness (version 2)
// for good, logging when its context was another one.
void
weaver_polling_thread_dpi();

// The system's minimum tracking size of `window` at its DPI (width, height),
// or the DPI-unaware metrics when the system lacks the per-DPI functions.
void
weaver_min_track_size(HWND window, int *width, int *height);

// Per-monitor awareness (version 2) for the life of the object; logs once per
// thread when the caller's context differed. `active` false does nothing.
class weaver_dpi_scope
{
public:
	explicit weaver_dpi_scope(bool active);
	~weaver_dpi_scope();
	weaver_dpi_scope(const weaver_dpi_scope &) = delete;
	weaver_dpi_scope &
	operator=(const weaver_dpi_scope &) = delete;

private:
	DPI_AWARENESS_CONTEXT previous_ = nullptr;
};
