// The window object, the monitor lists and the weaving library, as the
// weaver imports them (weaver_sdk_imports.h): each call under the
// exception guard, the Microsoft library's types of the SDK model converted
// here. What the SDK allocated goes back through the model's release
// functions (pq_sdk_vector_free, pq_sdk_shared_ptr_release), never to our
// heap.
#include "pq_sdk_guard.h"
#include "weaver_sdk.h"
#include "weaver_sdk_imports.h"

namespace {

const weaver_sdk_imports &
sdk()
{
	static const weaver_sdk_imports table = [] {
		weaver_sdk_imports t;
		weaver_sdk_imports_fill(&t);
		return t;
	}();
	return table;
}

// fn's answer, or `fallback` when it threw.
template <typename T, typename F>
T
answer(T fallback, F &&fn)
{
	T got = fallback;
	return pq_sdk_guarded([&] { got = fn(); }) ? got : fallback;
}

// The elements of a vector the SDK filled, copied out; its storage goes
// back to the SDK's heap.
template <typename T>
std::vector<T>
take(pq_sdk_vector &v)
{
	const T *first = static_cast<const T *>(v.first);
	std::vector<T> out(first, first + pq_sdk_vector_count(&v, sizeof(T)));
	pq_sdk_vector_free(&v);
	return out;
}

const pq_sdk_shared_ptr k_empty = {nullptr, nullptr};

} // namespace

std::shared_ptr<PQ::Window2>
PQ::Window2::create(PQContext &context, HWND window)
{
	pq_sdk_shared_ptr made = k_empty;
	pq_context *c = reinterpret_cast<pq_context *>(&context);
	if (!pq_sdk_guarded([&] { sdk().window_create(&made, c, window); }) || made.ptr == nullptr) {
		pq_sdk_shared_ptr_release(&made);
		return nullptr;
	}
	return std::make_shared<Window2>(made);
}

PQ::Window2::~Window2()
{
	pq_sdk_shared_ptr_release(&held_);
}

HWND
PQ::Window2::getHandle() const
{
	const auto *w = static_cast<const pq_sdk_window *>(held_.ptr);
	return answer<HWND>(nullptr, [&] { return w->vtbl->get_handle(w); });
}

bool
PQ::Window2::isAreaVisible(int left, int top, int width, int height) const
{
	const auto *w = static_cast<const pq_sdk_window *>(held_.ptr);
	return answer(false, [&] { return w->vtbl->is_area_visible(w, left, top, width, height); });
}

void
PQ::Window2::getScreenRect(const std::shared_ptr<Window2> &window, const PQ_recti &display, int screen_width,
                           int screen_height, int *x, int *y, int *width, int *height)
{
	const pq_sdk_shared_ptr &held = window ? window->held_ : k_empty;
	if (!pq_sdk_guarded(
	        [&] { sdk().window_screen_rect(&held, &display, screen_width, screen_height, x, y, width, height); })) {
		*x = *y = *width = *height = 0;
	}
}

bool
PQ::getMonitorList(std::vector<HMONITOR> &monitors)
{
	// Handed over empty: the SDK allocates what it fills.
	pq_sdk_vector filled = {nullptr, nullptr, nullptr};
	const bool ok = answer(false, [&] { return sdk().monitor_list(&filled); });
	monitors = take<HMONITOR>(filled);
	return ok;
}

std::vector<RECT>
PQ::getMonitorRectangles(const std::vector<HMONITOR> &monitors)
{
	const pq_sdk_vector in =
	    pq_sdk_vector_over(const_cast<HMONITOR *>(monitors.data()), monitors.size(), sizeof(HMONITOR));
	pq_sdk_vector out = {nullptr, nullptr, nullptr};
	pq_sdk_guarded([&] { sdk().monitor_rectangles(&out, &in); });
	return take<RECT>(out);
}

float
Trovane::Weaver::GetXTalkFactor()
{
	return answer(0.0f, [] { return sdk().xtalk_factor(); });
}

float
Trovane::Weaver::GetXTalkDynamicFactor()
{
	return answer(0.0f, [] { return sdk().xtalk_dynamic_factor(); });
}

int
Trovane::Weaver::GetBehaviorWhenNotTracking()
{
	return answer(0, [] { return (int)sdk().behavior_when_not_tracking(); });
}

float
Trovane::Weaver::GetFilterSlope()
{
	return answer(0.0f, [] { return sdk().filter_slope(); });
}

float
Trovane::Weaver::GetPattern()
{
	return answer(0.0f, [] { return sdk().pattern(); });
}

int
Trovane::Weaver::LoadTexture(int kind, uint8_t **pixels, int *width, int *height, int *channels, int *reserved)
{
	return answer(-1, [&] { return (int)sdk().load_texture(kind, pixels, width, height, channels, reserved); });
}

void
Trovane::Weaver::FreeTexture(uint8_t *pixels)
{
	pq_sdk_guarded([&] { sdk().free_texture(pixels); });
}

void
Trovane::Weaver::SetGlobalParameters(float x, float y, float z)
{
	pq_sdk_guarded([&] { sdk().set_global_parameters(x, y, z); });
}

void
Trovane::Weaver::FillAttributes(const PQ_float2 &viewport_size, const PQ_float2 &viewport_origin,
                                const PQ_float4 &clip, PQ_float4 *a, PQ_float4 *b, PQ_float2 *c, PQ_float2 *d)
{
	pq_sdk_guarded([&] { sdk().fill_attributes(&viewport_size, &viewport_origin, &clip, a, b, c, d); });
}

void
Trovane::Weaver::ReconfigureWeaver()
{
	pq_sdk_guarded([] { sdk().reconfigure_weaver(); });
}

void
Trovane::Weaver::SetDeviceSerialNumbers(const std::vector<std::string> &serials)
{
	// Strings over our own characters, in a vector over our own array: the
	// SDK only reads them.
	std::vector<pq_sdk_string> strings;
	strings.reserve(serials.size());
	for (const std::string &s : serials) {
		strings.push_back(pq_sdk_string_over(s.c_str(), s.size()));
	}
	const pq_sdk_vector v = pq_sdk_vector_over(strings.data(), strings.size(), sizeof(pq_sdk_string));
	pq_sdk_guarded([&] { sdk().set_device_serial_numbers(&v); });
}

// The entries one build does not import are null (weaver_sdk_imports.h):
// the stamp stays as it was, the request unsnapped; the same when the SDK
// threw.

bool
TrovaneWeaving::Private::GetPixelLayoutStamp(StampGrid &a, StampGrid &b)
{
	const pq_sdk_pixel_layout_stamp_fn stamp = sdk().pixel_layout_stamp;
	if (stamp == nullptr) {
		return false;
	}
	pq_sdk_stamp_grid got[2] = {};
	const bool answered = pq_sdk_guarded([&] { stamp(&got[0], &got[1]); });
	StampGrid *grids[2] = {&a, &b};
	for (int i = 0; i < 2; i++) {
		if (answered) {
			grids[i]->width = got[i].width;
			grids[i]->height = got[i].height;
			grids[i]->entries = take<PQ_float4>(got[i].entries);
		} else {
			// What it filled before it threw.
			pq_sdk_vector_free(&got[i].entries);
		}
	}
	return answered;
}

TrovaneWeaving::Private::SnappedPosition
TrovaneWeaving::Private::SnapToPhase(int start_x, int start_y, int x, int y, double phase, int x_min, int x_max,
                                     int y_min, int y_max)
{
	const pq_sdk_snap_to_phase_fn snap = sdk().snap_to_phase;
	pq_sdk_snapped_position s = {x, y};
	if (snap != nullptr) {
		pq_sdk_guarded([&] { s = snap(start_x, start_y, x, y, phase, x_min, x_max, y_min, y_max); });
	}
	return {s.x, s.y};
}

TrovaneWeaving::Private::SnappedPosition
TrovaneWeaving::Private::SnapToPhase(int start_x, int start_y, int x, int y, double phase, int range)
{
	const pq_sdk_snap_to_phase_range_fn snap = sdk().snap_to_phase_range;
	pq_sdk_snapped_position s = {x, y};
	if (snap != nullptr) {
		pq_sdk_guarded([&] { s = snap(start_x, start_y, x, y, phase, range); });
	}
	return {s.x, s.y};
}
