// What the D3D12 and OpenGL weaver wrappers share: both are created ready on
// the caller's thread (no background creation, no reconnect), switch the
// lens synchronously or through the lens worker, and report a restarted or
// dead backend as stale so that the host recreates the display processor.
// The record below is the leading part of both wrappers; each wrapper adds
// its own device state and per-frame set-up (kelvra_pq_d3d12.cpp,
// kelvra_pq_gl.cpp). C++ only, inside the plug-in.
#pragma once

#include "kelvra_pq_api.h"
#include "kelvra_pq_c.h"
#include "kelvra_pq_loader.h"
#include "kelvra_pq_ready.h"
#include "kelvra_pq_sdk.h"

#include "u_logging.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

// The calling thread in the per-monitor-aware-v2 DPI context for the scope's
// life (when on), the previous context restored after: the maker's weavers
// are created and draw in it.
class kelvra_dpi_scope
{
public:
	explicit kelvra_dpi_scope(bool on = true)
	{
		if (!on) {
			return;
		}
		set_ = reinterpret_cast<set_fn>(
		    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
		if (set_ != nullptr) {
			previous_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
		}
	}
	~kelvra_dpi_scope()
	{
		if (set_ != nullptr && previous_ != nullptr) {
			set_(previous_);
		}
	}
	kelvra_dpi_scope(const kelvra_dpi_scope &) = delete;
	kelvra_dpi_scope &operator=(const kelvra_dpi_scope &) = delete;

private:
	using set_fn = DPI_AWARENESS_CONTEXT(WINAPI *)(DPI_AWARENESS_CONTEXT);
	set_fn set_ = nullptr;
	DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

struct kelvra_lens_switch;

struct kelvra_pq_arm
{
	const char *name = nullptr; // "D3D12", "GL"

	pq_instance instance = nullptr;
	pq_weaver v2_weaver = nullptr;
	pq_lens v2_lens = nullptr;
	// A legacy weaver the arm's wrapper made; counts as the weaver for the
	// backend poll. The wrapper gives the two calls the arm needs of it.
	void *v1_weaver = nullptr;
	bool (*v1_eyes)(void *weaver, float left_mm[3], float right_mm[3]) = nullptr;
	void (*v1_destroy)(void *weaver) = nullptr;
	// The legacy context and lens hint (v1 only).
	pq_context *v1_context = nullptr;
	pq_lens_hint *v1_lens_hint = nullptr;

	float width_m = 0, height_m = 0;
	uint8_t dims_valid = 0;
	uint32_t panel_width_px = 0, panel_height_px = 0;
	int32_t panel_left = 0, panel_top = 0;
	uint8_t rect_valid = 0;

	uint64_t created_generation = 0;
	uint8_t down_logged = 0;
	uint8_t upgraded_logged = 0;
	uint8_t stale = 0;

	bool async_lens = true;
	kelvra_lens_switch *lens = nullptr;
};

// The C interface's weaver of one arm.
struct kelvra_pq_arm_v2_recipe
{
	uint32_t create_type;      // PQ_TYPE_WEAVER_*_CREATE_INFO
	PFN_pqCreateWeaverDX12 create; // every API's creator has this signature
	const char *create_name;   // "pqCreateWeaverDX12", ...
	void *device_objects[4];
	bool late_latching;        // ask for it and report the answer
	bool dpi_aware;            // create under the per-monitor-aware-v2 context
	// Non-null: a runtime without this API's weaver (-10) is not an error
	// but this warning (with the result's name), and sets *out_missing.
	const char *missing_line;
	bool *out_missing;
};

// The C interface's instance and the display's facts, waiting at most
// budget_s for each: both or neither (*out_instance null).
bool
kelvra_pq_v2_open_display(double budget_s, pq_instance *out_instance, kelvra_pq_display_record *out_display);

// The display's size in metres and its rectangle in pixels into a wrapper's
// record (an arm or the D3D11 wrapper), both marked valid.
template <typename Record>
void
kelvra_pq_v2_display_store(const kelvra_pq_display_record &d, Record *out)
{
	out->width_m = d.width_m;
	out->height_m = d.height_m;
	out->dims_valid = 1;
	out->panel_width_px = d.width_px;
	out->panel_height_px = d.height_px;
	out->panel_left = d.left;
	out->panel_top = d.top;
	out->rect_valid = 1;
}

// Names the arm and makes its lens switch (asynchronous at first).
bool
kelvra_pq_arm_init(kelvra_pq_arm *a, const char *name);

// Instance, display facts, weaver, initialisation, option 1, late latching
// as the recipe asks, lens: everything or nothing. Logs each failure.
bool
kelvra_pq_arm_create_v2(kelvra_pq_arm *a, double budget_s, void *window, const kelvra_pq_arm_v2_recipe *recipe);

// The legacy panel once the primary display reports a rectangle that is not
// empty.
struct kelvra_pq_v1_panel
{
	int64_t left, top, right, bottom;
	float width_cm, height_cm;
	uint32_t view_width, view_height; // recommended per view
};
using kelvra_pq_v1_panel_fn = void (*)(void *ctx, const kelvra_pq_v1_panel &panel);

// The panel's size in metres and its rectangle in pixels into a wrapper's
// record (an arm or the D3D11 wrapper), both marked valid.
template <typename Record>
void
kelvra_pq_v1_panel_store(const kelvra_pq_v1_panel &p, Record *out)
{
	out->width_m = p.width_cm / 100.0f;
	out->height_m = p.height_cm / 100.0f;
	out->dims_valid = 1;
	out->panel_width_px = (uint32_t)(p.right - p.left);
	out->panel_height_px = (uint32_t)(p.bottom - p.top);
	out->panel_left = (int32_t)p.left;
	out->panel_top = (int32_t)p.top;
	out->rect_valid = 1;
}

// How an arm's context and display wait speaks where it differs from the
// shared lines; zero-initialised (or a null pointer) means the shared lines.
struct kelvra_pq_v1_wait_voice
{
	// The waits' progress goes to standard output as "Waiting for context"
	// and "Waiting for display" instead of DEBUG lines, and the time-outs
	// fail without an ERROR line.
	bool stdout_progress;
	// ERROR line when asking for the display manager throws (the wait then
	// fails); null lets the exception through to the caller.
	const char *manager_exception;
};

// The legacy context (an existing *io_context is kept), then the panel, told
// to on_panel before the lens hint is asked for, then the lens hint in
// *out_hint (null where the display has none): waiting at most budget_s in
// all for the maker's service and display. Logs each failure and whether
// the hint came, under name (a null name: the lines without one).
bool
kelvra_pq_v1_open_context(const kelvra_pq_v1 *v1,
                          const char *name,
                          double budget_s,
                          pq_context **io_context,
                          pq_lens_hint **out_hint,
                          kelvra_pq_v1_panel_fn on_panel,
                          void *ctx,
                          const kelvra_pq_v1_wait_voice *voice = nullptr);

// The legacy context, the panel's facts and the lens hint, waiting at most
// budget_s for the maker's service and display. Logs each failure.
bool
kelvra_pq_arm_create_v1_context(kelvra_pq_arm *a, double budget_s);

// Stops the lens worker and releases the lens, weaver and instance (or the
// legacy weaver, lens hint and context).
void
kelvra_pq_arm_release(kelvra_pq_arm *a);

bool
kelvra_pq_arm_has_weaver(const kelvra_pq_arm *a);

// 3D switches the lens on, 2D off; false without a lens.
bool
kelvra_pq_arm_request_display_mode(kelvra_pq_arm *a, bool mode_3d);
void
kelvra_pq_arm_set_async_lens(kelvra_pq_arm *a, bool async_lens);

// 0 healthy, 1 degraded (no weaver or the platform is down), 2 stale.
int32_t
kelvra_pq_arm_poll_backend_state(kelvra_pq_arm *a);

bool
kelvra_pq_arm_get_display_dimensions(const kelvra_pq_arm *a, float *out_width_m, float *out_height_m);
bool
kelvra_pq_arm_get_display_pixels(const kelvra_pq_arm *a,
                                 uint32_t *out_width_px,
                                 uint32_t *out_height_px,
                                 int32_t *out_left,
                                 int32_t *out_top,
                                 float *out_width_m,
                                 float *out_height_m);
bool
kelvra_pq_arm_get_lens_state(kelvra_pq_arm *a, uint8_t *out_3d, uint64_t a_value, uint64_t b_value);
// Left and right eye in metres.
bool
kelvra_pq_arm_get_predicted_eye_positions(kelvra_pq_arm *a, float out_left[3], float out_right[3]);

// A condition that may repeat every frame is logged on its first and then on
// every 600th occurrence: true when this occurrence is to be logged.
bool
kelvra_pq_log_1_in_600(std::atomic<uint64_t> *counter);

/*
 *
 * The legacy weaver's set-up, shared by the arms.
 *
 */

// The rest of a legacy weaver's creation once the maker's creator answered:
// a failure code or no weaver logs "Failed to create PQ <what> weaver: %d"
// and destroys what came back (false); else the context is initialised and
// the weaver set to option 1 (true).
template <typename Weaver>
bool
kelvra_pq_v1_finish_weaver(const char *what, pq_weaver_error_code code, Weaver *weaver, pq_context *context)
{
	if (code != PQ_WEAVER_SUCCESS || weaver == nullptr) {
		U_LOG_E("Failed to create PQ %s weaver: %d", what, (int)code);
		if (weaver != nullptr) {
			kelvra_pq_sdk_weaver_destroy(weaver);
		}
		return false;
	}
	kelvra_pq_sdk_context_initialize(kelvra_pq_v1_get(), context);
	kelvra_pq_sdk_weaver_set_option(weaver, true);
	return true;
}

// The arm's legacy weaver: the legacy context, then the weaver make returns
// (make(context, &weaver) gives the maker's code; a throw counts as -1),
// finished as above and recorded in the arm with its eye and destroy calls.
template <typename Weaver, typename Make>
bool
kelvra_pq_arm_create_v1_weaver(kelvra_pq_arm *a, double budget_s, const char *what, bool have_creator, Make &&make)
{
	if (!have_creator || !kelvra_pq_arm_create_v1_context(a, budget_s)) {
		U_LOG_E("Failed to create PQ %s weaver: %d", what, -1);
		return false;
	}
	Weaver *weaver = nullptr;
	pq_weaver_error_code code = -1;
	pq_context *context = a->v1_context;
	try {
		kelvra_pq_sdk_guard([&] { code = make(context, &weaver); });
	} catch (const kelvra_pq_sdk_thrown &) {
		code = -1;
	}
	if (!kelvra_pq_v1_finish_weaver(what, code, weaver, a->v1_context)) {
		return false;
	}
	a->v1_weaver = weaver;
	a->v1_eyes = [](void *w, float left_mm[3], float right_mm[3]) {
		kelvra_pq_sdk_weaver_eyes(w, left_mm, right_mm);
		return true;
	};
	a->v1_destroy = kelvra_pq_sdk_weaver_destroy;
	return true;
}

// An arm's weaver through the interface chosen for the process: the legacy
// one through create_v1(), or the C interface's by recipe (a failure there
// never falls back to the legacy one, with its line). On success the
// backend's identity is remembered and readiness told a weaver is up.
template <typename CreateV1>
bool
kelvra_pq_arm_create_weaver(kelvra_pq_arm *a,
                            double budget_s,
                            void *hwnd,
                            const kelvra_pq_arm_v2_recipe *recipe,
                            CreateV1 &&create_v1)
{
	if (kelvra_pq_api_get() != KELVRA_PQ_API_V2) {
		if (!create_v1()) {
			return false;
		}
	} else if (!kelvra_pq_arm_create_v2(a, budget_s, hwnd, recipe)) {
		U_LOG_E("PQ v2 weaver creation failed - not falling back to v1 (set HVN_KELVRA_PQ_API=v1 to force it)");
		return false;
	}
	a->created_generation = kelvrapq_service_identity(a->instance);
	kelvrapq_ready_note_weaver_up();
	return true;
}
