/*
 * Resolves four user32 DPI functions once at run time and keeps each one as null where user32
 * lacks it. The polling threads switch to per-monitor-v2 awareness for good, while
 * weaver_dpi_scope switches only for its lifetime and restores the old context. The same functions
 * give the minimum tracking size at a window's DPI, and context names come from weaver_dpi_name.
 */
#include "weaver_dpi.h"

#include "weaver_rules.h"
#include "weaver_sdk.h"

namespace {

using set_thread_dpi_fn = DPI_AWARENESS_CONTEXT(WINAPI *)(DPI_AWARENESS_CONTEXT);
using dpi_equal_fn = BOOL(WINAPI *)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);
using metrics_for_dpi_fn = int(WINAPI *)(int, UINT);
using dpi_for_window_fn = UINT(WINAPI *)(HWND);

// Every caller checks the pointer it uses for null before calling it.
struct dpi_functions
{
	set_thread_dpi_fn set_thread = nullptr;
	dpi_equal_fn equal = nullptr;
	metrics_for_dpi_fn metrics = nullptr;
	dpi_for_window_fn for_window = nullptr;
};

const dpi_functions &
dpi()
{
	// A static local, so the lookup runs once, even with several threads calling.
	static const dpi_functions f = [] {
		dpi_functions d;
		// GetModuleHandleW does not load user32; the functions resolve only when it is already
		// loaded.
		HMODULE user32 = GetModuleHandleW(L"user32.dll");
		if (user32 != nullptr) {
			d.set_thread = (set_thread_dpi_fn)(void *)GetProcAddress(user32, "SetThreadDpiAwarenessContext");
			d.equal = (dpi_equal_fn)(void *)GetProcAddress(user32, "AreDpiAwarenessContextsEqual");
			d.metrics = (metrics_for_dpi_fn)(void *)GetProcAddress(user32, "GetSystemMetricsForDpi");
			d.for_window = (dpi_for_window_fn)(void *)GetProcAddress(user32, "GetDpiForWindow");
		}
		return d;
	}();
	return f;
}

bool
is_per_monitor_v2(DPI_AWARENESS_CONTEXT context)
{
	// Without AreDpiAwarenessContextsEqual the answer is false, so callers take the old context as
	// different and log it.
	return dpi().equal != nullptr && dpi().equal(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

} // namespace

std::string
weaver_dpi_context_name(DPI_AWARENESS_CONTEXT context)
{
	// The system may return context handles that are not the predefined values -1 to -5 but
	// compare equal to them. Without the compare function, only an exact -1 to -5 gets a name;
	// anything else is UNKNOWN.
	for (intptr_t v = -1; v >= -5; v--) {
		if (dpi().equal != nullptr && dpi().equal(context, (DPI_AWARENESS_CONTEXT)v)) {
			return weaver_dpi_name(v);
		}
	}
	return weaver_dpi_name((intptr_t)context);
}

void
weaver_polling_thread_dpi()
{
	if (dpi().set_thread == nullptr) {
		return;
	}
	DPI_AWARENESS_CONTEXT previous = dpi().set_thread(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
	// A null previous context means the switch failed, and nothing is logged.
	if (previous != nullptr && !is_per_monitor_v2(previous)) {
		PQ::Log::info("Changed polling thread DPI awareness context to " +
		              weaver_dpi_context_name(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) +
		              ", default app context is " + weaver_dpi_context_name(previous));
	}
}

void
weaver_min_track_size(HWND window, int *width, int *height)
{
	// Both functions are needed; otherwise the metrics fall back to the system DPI.
	if (dpi().metrics != nullptr && dpi().for_window != nullptr) {
		const UINT d = dpi().for_window(window);
		*width = dpi().metrics(SM_CXMINTRACK, d);
		*height = dpi().metrics(SM_CYMINTRACK, d);
		return;
	}
	*width = GetSystemMetrics(SM_CXMINTRACK);
	*height = GetSystemMetrics(SM_CYMINTRACK);
}

weaver_dpi_scope::weaver_dpi_scope(bool active)
{
	// previous_ stays null here, so the destructor restores nothing.
	if (!active || dpi().set_thread == nullptr) {
		return;
	}
	previous_ = dpi().set_thread(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
	// thread_local, so each thread logs the first change only.
	static thread_local bool logged = false;
	if (previous_ != nullptr && !is_per_monitor_v2(previous_) && !logged) {
		logged = true;
		PQ::Log::warning("weave(): need to temporarily change DPI awareness to " +
		                 weaver_dpi_context_name(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) +
		                 ", old context was " + weaver_dpi_context_name(previous_));
	}
}

weaver_dpi_scope::~weaver_dpi_scope()
{
	if (previous_ != nullptr) {
		dpi().set_thread(previous_);
	}
}
