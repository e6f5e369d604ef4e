// The log and the monitor refresh rate of the maker's ParallumeCore, the
// display manager and the switchable lens hint of its ParallumeDisplays and
// the predicting trackers of its ParallumeFaceTrackers, by their Microsoft
// names (weaver_sdk.h). ParallumeDisplays and ParallumeFaceTrackers are
// taken from the folder of the ParallumeCore the weaver was loaded against:
// the SDK's libraries live together.
#include "pq_sdk_guard.h"
#include "weaver_sdk.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace {

template <typename T>
T
entry(HMODULE lib, const char *name)
{
	return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
}

struct displays_library
{
	pq_sdk_display_manager_fn display_manager = nullptr;
	pq_sdk_lens_hint_create_fn lens_hint_create = nullptr;
};

// The SDK library `name` from the folder of ParallumeCore.
HMODULE
load_beside_core(const wchar_t *name)
{
	HMODULE core = GetModuleHandleW(L"ParallumeCore.dll");
	wchar_t path[MAX_PATH];
	DWORD n = core != nullptr ? GetModuleFileNameW(core, path, MAX_PATH) : 0;
	if (n == 0 || n >= MAX_PATH) {
		return nullptr;
	}
	wchar_t *slash = wcsrchr(path, L'\\');
	if (slash == nullptr || (size_t)(slash + 1 - path) + wcslen(name) >= MAX_PATH) {
		return nullptr;
	}
	wcscpy(slash + 1, name);
	return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

const displays_library &
displays()
{
	static const displays_library lib = [] {
		displays_library l;
		HMODULE m = load_beside_core(L"ParallumeDisplays.dll");
		if (m != nullptr) {
			l.display_manager = entry<pq_sdk_display_manager_fn>(m, PQ_SDK_DISPLAY_MANAGER);
			l.lens_hint_create = entry<pq_sdk_lens_hint_create_fn>(m, PQ_SDK_LENS_HINT_CREATE);
		}
		return l;
	}();
	return lib;
}

struct trackers_library
{
	pq_sdk_eye_tracker_create_fn eye_create = nullptr;
	pq_sdk_viewer_tracker_create_fn viewer_create = nullptr;
};

const trackers_library &
trackers()
{
	static const trackers_library lib = [] {
		trackers_library l;
		HMODULE m = load_beside_core(L"ParallumeFaceTrackers.dll");
		if (m != nullptr) {
			l.eye_create = entry<pq_sdk_eye_tracker_create_fn>(m, PQ_SDK_EYE_TRACKER_CREATE);
			l.viewer_create = entry<pq_sdk_viewer_tracker_create_fn>(m, PQ_SDK_VIEWER_TRACKER_CREATE);
		}
		return l;
	}();
	return lib;
}

// What the weaver binds of ParallumeCore by Microsoft name.
struct core_library
{
	pq_sdk_log_fn info = nullptr;
	pq_sdk_log_fn warning = nullptr;
	pq_sdk_log_fn error = nullptr;
	pq_sdk_monitor_refresh_rate_fn refresh_rate = nullptr;
};

const core_library &
core()
{
	static const core_library lib = [] {
		core_library l;
		HMODULE m = GetModuleHandleW(L"ParallumeCore.dll");
		if (m != nullptr) {
			l.info = entry<pq_sdk_log_fn>(m, PQ_SDK_LOG_INFO);
			l.warning = entry<pq_sdk_log_fn>(m, PQ_SDK_LOG_WARNING);
			l.error = entry<pq_sdk_log_fn>(m, PQ_SDK_LOG_ERROR);
			l.refresh_rate = entry<pq_sdk_monitor_refresh_rate_fn>(m, PQ_SDK_MONITOR_REFRESH_RATE);
		}
		return l;
	}();
	return lib;
}

// One line to the SDK's log; without the entry (or when it throws) the line
// goes to the debugger output.
void
log_to(pq_sdk_log_fn entry, const char *level, const std::string &message)
{
	const pq_sdk_string s = pq_sdk_string_over(message.c_str(), message.size());
	if (entry == nullptr || !pq_sdk_guarded([&] { entry(&s); })) {
		OutputDebugStringA((std::string(level) + ": " + message + "\n").c_str());
	}
}

pq_context *
sdk_context(PQ::PQContext &context)
{
	return reinterpret_cast<pq_context *>(&context);
}

// What an SDK creator makes for the context; null without the entry or when
// it threw.
template <typename T>
T *
made_by(T *(*create)(pq_context *), PQ::PQContext &context)
{
	T *made = nullptr;
	pq_context *c = sdk_context(context);
	if (create == nullptr || !pq_sdk_guarded([&] { made = create(c); })) {
		return nullptr;
	}
	return made;
}

// A tracker's prediction into `record`, left as it was when the call threw.
template <typename Tracker, typename Record>
void
predict_into(Tracker *tracker, uint64_t latency_us, Record &record)
{
	Record out = record;
	if (pq_sdk_guarded([&] { tracker->vtbl->predict(tracker, latency_us, &out); })) {
		record = out;
	}
}

template <typename Tracker>
void
destroy_tracker(Tracker *tracker)
{
	if (tracker != nullptr) {
		pq_sdk_guarded([&] { tracker->vtbl->destructor(tracker, 1); });
	}
}

} // namespace

pq_sdk_display *
weaver_primary_display(PQ::PQContext &context)
{
	pq_sdk_display_manager_fn get = displays().display_manager;
	pq_sdk_display *display = nullptr;
	if (get == nullptr) {
		return nullptr;
	}
	pq_context *c = sdk_context(context);
	if (!pq_sdk_guarded([&] {
		    pq_display_manager *manager = get(c);
		    display = manager != nullptr ? manager->vtbl->get_primary_active_display(manager) : nullptr;
	    })) {
		return nullptr;
	}
	return display;
}

bool
weaver_display_rect(pq_sdk_display *display, int64_t *left, int64_t *top, int64_t *right, int64_t *bottom)
{
	bool valid = false;
	return display != nullptr && pq_sdk_guarded([&] {
		       valid = display->vtbl->is_valid(display);
		       if (valid) {
			       display->vtbl->get_screen_rect(display, left, top, right, bottom);
		       }
	       }) &&
	       valid;
}


bool
weaver_lens_set(pq_lens_hint *lens, bool on)
{
	return pq_sdk_guarded([&] { on ? lens->vtbl->enable(lens) : lens->vtbl->disable(lens); });
}

void
PQ::Log::info(const std::string &message)
{
	log_to(core().info, "I", message);
}

void
PQ::Log::warning(const std::string &message)
{
	log_to(core().warning, "W", message);
}

void
PQ::Log::error(const std::string &message)
{
	log_to(core().error, "E", message);
}

double
PQ::getMonitorRefreshRate(HMONITOR monitor)
{
	pq_sdk_monitor_refresh_rate_fn get = core().refresh_rate;
	double hz = 60.0;
	if (get == nullptr || !pq_sdk_guarded([&] { hz = get(monitor); })) {
		return 60.0;
	}
	return hz;
}

pq_sdk_eye_tracker *
weaver_eye_tracker_create(PQ::PQContext &context)
{
	return made_by(trackers().eye_create, context);
}

pq_sdk_viewer_tracker *
weaver_viewer_tracker_create(PQ::PQContext &context)
{
	return made_by(trackers().viewer_create, context);
}

void
weaver_predict(pq_sdk_eye_tracker *tracker, uint64_t latency_us, pq_sdk_eye_pair &eyes)
{
	predict_into(tracker, latency_us, eyes);
}

void
weaver_predict(pq_sdk_viewer_tracker *tracker, uint64_t latency_us, pq_sdk_viewer_position &position)
{
	predict_into(tracker, latency_us, position);
}

void
weaver_tracker_destroy(pq_sdk_eye_tracker *tracker)
{
	destroy_tracker(tracker);
}

void
weaver_tracker_destroy(pq_sdk_viewer_tracker *tracker)
{
	destroy_tracker(tracker);
}

pq_lens_hint *
weaver_lens_hint_create(PQ::PQContext &context)
{
	return made_by(displays().lens_hint_create, context);
}
