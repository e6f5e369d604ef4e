/*
 * Implements the state the D3D12 and OpenGL weaver wrappers share in a kelvra_pq_arm.
 * kelvra_pq_arm_init makes a lens switch whose callback, lens_set_3d, reads the arm's v2 lens or
 * legacy lens hint. Those handles, the instance, the weaver and the display facts are filled later
 * by kelvra_pq_arm_create_v2 or kelvra_pq_arm_create_v1_context. The getters and
 * kelvra_pq_arm_poll_backend_state read that record while it is live, and its stale flag is
 * sticky. kelvra_pq_arm_release tears it down, the lens switch first.
 */
#include "kelvra_pq_arm.h"

#include "kelvra_os.h"
#include "kelvra_pq_lens.h"
#include "kelvra_pq_ready.h"

#include "u_logging.h"

#include <windows.h>

#include <cstdio>

namespace {

// How long teardown waits for a lens switch in flight to return.
constexpr uint32_t kLensStopWaitMs = 10000;

// The legacy hint is used only when there is no v2 lens, and a throw from it becomes false. The C
// interface counts any result of 0 or above as success.
bool
lens_set_3d(void *ctx, bool on)
{
	auto *a = static_cast<kelvra_pq_arm *>(ctx);
	if (a->v2_lens == nullptr && a->v1_lens_hint != nullptr) {
		try {
			kelvra_pq_sdk_lens_set(a->v1_lens_hint, on);
			return true;
		} catch (const kelvra_pq_sdk_thrown &) {
			return false;
		}
	}
	if (a->v2_lens == nullptr) {
		return false;
	}
	return (on ? pqLensEnable(a->v2_lens) : pqLensDisable(a->v2_lens)) >= 0;
}

// The ops carry the arm itself as context, so the arm must outlive the switch. The dwell time is
// looked up by the arm's name.
kelvra_lens_switch *
make_lens_switch(kelvra_pq_arm *a, bool async_lens)
{
	const kelvra_lens_ops ops = {a, lens_set_3d};
	return kelvra_lens_switch_create(a->name, async_lens, kelvra_lens_dwell_ms(a->name), &ops);
}

} // namespace

// fetch_add returns the value before the increment, so the counter reads 0 on the first call and
// logs. Counts 1 to 599 stay silent, 600 logs, then 1200, and so on.
bool
kelvra_pq_log_1_in_600(std::atomic<uint64_t> *counter)
{
	return counter->fetch_add(1) % 600 == 0;
}

// Only the name pointer is stored, so the string must outlive the arm. This returns false only
// when the lens switch could not be made.
bool
kelvra_pq_arm_init(kelvra_pq_arm *a, const char *name)
{
	a->name = name;
	a->async_lens = true;
	a->lens = make_lens_switch(a, true);
	return a->lens != nullptr;
}

// On a display failure the new instance is destroyed and *out_instance is nulled, so the caller
// never holds half of the pair.
bool
kelvra_pq_v2_open_display(double budget_s, pq_instance *out_instance, kelvra_pq_display_record *out_display)
{
	if (!kelvra_pq_v2_create_instance(budget_s, out_instance)) {
		return false;
	}
	if (!kelvra_pq_v2_query_display(*out_instance, nullptr, budget_s, out_display)) {
		pqDestroyInstance(*out_instance);
		*out_instance = nullptr;
		return false;
	}
	return true;
}

bool
kelvra_pq_arm_create_v2(kelvra_pq_arm *a, double budget_s, void *window, const kelvra_pq_arm_v2_recipe *recipe)
{
	kelvra_pq_display_record display = {};
	if (!kelvra_pq_v2_open_display(budget_s, &a->instance, &display)) {
		return false;
	}
	// The facts are stored before the weaver is made, so dims_valid and rect_valid stay set even
	// when a later step fails.
	kelvra_pq_v2_display_store(display, a);

	pq_weaver_create_info info = {recipe->create_type, nullptr, {}, window};
	for (int i = 0; i < 4; i++) {
		info.device_objects[i] = recipe->device_objects[i];
	}
	pq_result r;
	{
		// The scope restores the thread's previous DPI context when this block closes, so only the
		// creator call runs under it.
		kelvra_dpi_scope dpi(recipe->dpi_aware);
		r = recipe->create(a->instance, &info, &a->v2_weaver);
	}
	// A missing weaver (-10) becomes a warning only when the recipe gives both the line and the
	// flag. Otherwise -10 takes the error path below.
	if (r == -10 && recipe->missing_line != nullptr && recipe->out_missing != nullptr) {
		U_LOG_W(recipe->missing_line, kelvra_pq_v2_result_name(r));
		*recipe->out_missing = true;
		a->v2_weaver = nullptr;
		pqDestroyInstance(a->instance);
		a->instance = nullptr;
		return false;
	}
	// A null weaver with a non-negative result is still a failure.
	if (r < 0 || a->v2_weaver == nullptr) {
		U_LOG_E("%s failed: %s (%d)", recipe->create_name, kelvra_pq_v2_result_name(r), r);
		a->v2_weaver = nullptr;
		pqDestroyInstance(a->instance);
		a->instance = nullptr;
		return false;
	}
	// Initialisation comes after the weaver, so a failure here destroys the weaver before the
	// instance.
	if (!kelvra_pq_v2_initialize(a->instance)) {
		pqDestroyWeaver(a->v2_weaver);
		pqDestroyInstance(a->instance);
		a->v2_weaver = nullptr;
		a->instance = nullptr;
		return false;
	}
	// Option 1 is always set, and its result is not checked.
	pqWeaverSetOption(a->v2_weaver, 1);
	// The answer is logged only when both enabling and reading back succeed. A read-back of 1
	// means the backend applied it.
	if (recipe->late_latching && pqWeaverEnableLateLatching(a->v2_weaver, 1) >= 0) {
		int32_t ll = 0;
		if (pqWeaverGetLateLatching(a->v2_weaver, &ll) >= 0) {
			U_LOG_W("PQ %s late latching: %s", a->name, ll == 1 ? "ENABLED (effective)" : "declined by the backend");
		}
	}
	// This may be null, and then lens requests fail unless a legacy hint exists.
	a->v2_lens = kelvra_pq_v2_create_lens(a->instance);
	U_LOG_W("PQ %s weaver created via the v2 C API", a->name);
	return true;
}

bool
kelvra_pq_v1_open_context(const kelvra_pq_v1 *v1,
                          const char *name,
                          double budget_s,
                          pq_context **io_context,
                          pq_lens_hint **out_hint,
                          kelvra_pq_v1_panel_fn on_panel,
                          void *ctx,
                          const kelvra_pq_v1_wait_voice *voice)
{
	// A null voice means this all-zero voice: DEBUG progress, ERROR time-outs, and manager
	// exceptions rethrown to the caller.
	const kelvra_pq_v1_wait_voice shared = {};
	const kelvra_pq_v1_wait_voice &say = voice != nullptr ? *voice : shared;
	// The waits' lines name the arm that waits, as " (D3D12)" after their
	// subject; without a name they read as before.
	char label[32] = "";
	if (name != nullptr) {
		snprintf(label, sizeof(label), " (%s)", name);
	}
	// One start time covers both waits. With a 5 s budget and a context that took 3 s, the display
	// gets about 2 s.
	const double start_s = (double)kelvra_tick_ms() / 1000.0;
	auto elapsed = [&] { return (double)kelvra_tick_ms() / 1000.0 - start_s; };
	// An existing context skips this loop. Only server-not-available is caught and retried; other
	// exceptions leave the function. The budget is checked after each try, so even a zero budget
	// tries once.
	while (*io_context == nullptr) {
		try {
			*io_context = kelvra_pq_sdk_context_create(v1);
		} catch (const kelvra_pq_server_not_available &) {
			if (say.stdout_progress) {
				printf("Waiting for context\n");
			} else {
				U_LOG_D("Waiting for PQ context%s...", label);
			}
		}
		if (*io_context != nullptr || elapsed() > budget_s) {
			break;
		}
		Sleep(100);
	}
	if (*io_context == nullptr) {
		if (!say.stdout_progress) {
			U_LOG_E("Failed to create PQ context%s within %.1f seconds", label, budget_s);
		}
		return false;
	}
	for (;;) {
		kelvra_pq_v1_panel panel = {};
		kelvra_pq_sdk_display_facts facts = {};
		try {
			bool no_manager = false;
			// A missing display manager ends the wait at once, without retrying.
			pq_sdk_display *display = kelvra_pq_sdk_primary_display(v1, *io_context, &no_manager);
			if (no_manager) {
				U_LOG_E("Failed to get PQ DisplayManager instance%s", label);
				return false;
			}
			facts = kelvra_pq_sdk_display_read(display, true);
		} catch (const kelvra_pq_sdk_thrown &) {
			if (say.manager_exception == nullptr) {
				// A null manager_exception lets the exception reach the caller.
				throw;
			}
			U_LOG_E("%s", say.manager_exception);
			return false;
		}
		// The display must be valid and its rectangle non-empty in both axes; otherwise the loop
		// sleeps 100 ms and asks again.
		if (facts.valid && facts.right != facts.left && facts.bottom != facts.top) {
			panel.left = facts.left;
			panel.top = facts.top;
			panel.right = facts.right;
			panel.bottom = facts.bottom;
			panel.width_cm = facts.width_cm;
			panel.height_cm = facts.height_cm;
			panel.view_width = facts.view_width;
			panel.view_height = facts.view_height;
			// The panel is reported before the lens hint is requested.
			on_panel(ctx, panel);
			break;
		}
		if (elapsed() > budget_s) {
			if (!say.stdout_progress) {
				U_LOG_E("PQ display not ready%s within %.1f seconds", label, budget_s);
			}
			return false;
		}
		if (say.stdout_progress) {
			printf("Waiting for display\n");
		} else {
			U_LOG_D("Waiting for PQ display%s...", label);
		}
		Sleep(100);
	}
	*out_hint = nullptr;
	// A throw leaves the hint null, which is not a failure: the function returns true either way.
	try {
		*out_hint = kelvra_pq_sdk_lens_hint_create(v1, *io_context);
	} catch (const kelvra_pq_sdk_thrown &) {
		*out_hint = nullptr;
	}
	// With a name the line reads "PQ D3D12 SwitchableLensHint ..."; without one, "PQ
	// SwitchableLensHint ...".
	const char *space = name != nullptr ? " " : "";
	name = name != nullptr ? name : "";
	if (*out_hint != nullptr) {
		U_LOG_W("PQ %s%sSwitchableLensHint created successfully", name, space);
	} else {
		U_LOG_W("PQ %s%sSwitchableLensHint not available on this display", name, space);
	}
	return true;
}

bool
kelvra_pq_arm_create_v1_context(kelvra_pq_arm *a, double budget_s)
{
	const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
	if (v1 == nullptr) {
		return false;
	}
	// A lambda with no captures converts to the plain function pointer. It logs pixels from the
	// rectangle and metres from the values kelvra_pq_v1_panel_store just wrote.
	auto on_panel = [](void *ctx, const kelvra_pq_v1_panel &p) {
		auto *a = static_cast<kelvra_pq_arm *>(ctx);
		kelvra_pq_v1_panel_store(p, a);
		U_LOG_W("PQ %s display (legacy API): %ldx%ld px, %.4fm x %.4fm", a->name, (long)(p.right - p.left),
		        (long)(p.bottom - p.top), (double)a->width_m, (double)a->height_m);
	};
	return kelvra_pq_v1_open_context(v1, a->name, budget_s, &a->v1_context, &a->v1_lens_hint, on_panel, a);
}

void
kelvra_pq_arm_release(kelvra_pq_arm *a)
{
	// The switch goes first, because its callback reads v2_lens and v1_lens_hint, which are
	// released below.
	kelvra_lens_switch_destroy(&a->lens);
	if (a->v1_weaver != nullptr && a->v1_destroy != nullptr) {
		try {
			a->v1_destroy(a->v1_weaver);
		} catch (const kelvra_pq_sdk_thrown &) {
			U_LOG_E("PQ %s legacy weaver threw while being destroyed", a->name);
		}
	}
	// The pointer is cleared even when destroying it threw.
	a->v1_weaver = nullptr;
	// The hint belongs to the context.
	a->v1_lens_hint = nullptr;
	if (a->v1_context != nullptr) {
		// Without the legacy table the context is not deleted, but the pointer is still cleared.
		const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
		try {
			if (v1 != nullptr) {
				kelvra_pq_sdk_context_delete(v1, a->v1_context);
			}
		} catch (const kelvra_pq_sdk_thrown &) {
			U_LOG_E("PQ %s legacy context threw while being deleted", a->name);
		}
		a->v1_context = nullptr;
	}
	// Children are destroyed before their owner: lens, then weaver, then instance.
	pqDestroyLens(a->v2_lens);
	pqDestroyWeaver(a->v2_weaver);
	pqDestroyInstance(a->instance);
	a->v2_lens = nullptr;
	a->v2_weaver = nullptr;
	a->instance = nullptr;
}

bool
kelvra_pq_arm_has_weaver(const kelvra_pq_arm *a)
{
	return a != nullptr && (a->v2_weaver != nullptr || a->v1_weaver != nullptr);
}

bool
kelvra_pq_arm_request_display_mode(kelvra_pq_arm *a, bool mode_3d)
{
	// This needs a lens or a hint, and a switch to carry the request.
	if (a == nullptr || (a->v2_lens == nullptr && a->v1_lens_hint == nullptr) || a->lens == nullptr) {
		return false;
	}
	return kelvra_lens_switch_request(a->lens, mode_3d);
}

void
kelvra_pq_arm_set_async_lens(kelvra_pq_arm *a, bool async_lens)
{
	// Setting the mode it already has does nothing.
	if (a == nullptr || a->async_lens == async_lens) {
		return;
	}
	// The choice is made once, right after creation: a fresh switch
	// replaces the idle one.
	kelvra_lens_switch *fresh = make_lens_switch(a, async_lens);
	// The new switch is made before the old one is destroyed. A failure keeps the old switch and
	// leaves async_lens unchanged.
	if (fresh == nullptr) {
		return;
	}
	kelvra_lens_switch_destroy(&a->lens);
	a->lens = fresh;
	a->async_lens = async_lens;
}

int32_t
kelvra_pq_arm_poll_backend_state(kelvra_pq_arm *a)
{
	if (a == nullptr) {
		return 0;
	}
	if (!kelvra_pq_arm_has_weaver(a)) {
		return 1;
	}
	// A generation of 0 means the platform is down.
	const uint64_t generation = kelvrapq_service_identity(a->instance);
	// The upgrade warning is logged once. It rearms only after the files match again.
	if (kelvrapq_backend_files_match_cached()) {
		a->upgraded_logged = 0;
	} else if (!a->upgraded_logged) {
		a->upgraded_logged = 1;
		U_LOG_W("PQ platform was upgraded while this process was running (%s arm) — the mapped PQ client DLLs no "
		        "longer match the installed set. This is expected to clear once the weaver is rebuilt; if tracking "
		        "does not come back after that, restart the Halvorn service.",
		        a->name);
	}
	if (generation == 0) {
		if (!a->down_logged) {
			a->down_logged = 1;
			U_LOG_W("PQ platform is DOWN (%s arm) — weaving untracked", a->name);
		}
		return 1;
	}
	// Seeing the platform up rearms the DOWN warning.
	a->down_logged = 0;
	// Nothing in this file clears stale, so every later poll returns 2.
	if (a->stale) {
		return 2;
	}
	// The dead-connection check runs only for a C-interface instance.
	if (a->instance != nullptr && kelvrapq_v2_connection_dead(a->instance)) {
		a->stale = 1;
		U_LOG_W("PQ platform connection reported DEAD by the SDK (%s arm) — the weaver is STALE and cannot rebuild "
		        "in place; recreate the display processor (or restart the Halvorn service) to recover eye tracking",
		        a->name);
		return 2;
	}
	// A created_generation of 0 skips this check. A weaver created at generation 7 that now sees 8
	// becomes stale.
	if (a->created_generation != 0 && a->created_generation != generation) {
		a->stale = 1;
		U_LOG_W("PQ platform restarted (generation %llu -> %llu) — the %s weaver is STALE and cannot rebuild in "
		        "place; recreate the display processor (or restart the Halvorn service) to recover eye tracking",
		        (unsigned long long)a->created_generation, (unsigned long long)generation, a->name);
		return 2;
	}
	return 0;
}

bool
kelvra_pq_arm_get_display_dimensions(const kelvra_pq_arm *a, float *out_width_m, float *out_height_m)
{
	// This checks only the size; the rectangle need not be valid.
	if (a == nullptr || !a->dims_valid || out_width_m == nullptr || out_height_m == nullptr) {
		return false;
	}
	*out_width_m = a->width_m;
	*out_height_m = a->height_m;
	return true;
}

bool
kelvra_pq_arm_get_display_pixels(const kelvra_pq_arm *a,
                                 uint32_t *out_width_px,
                                 uint32_t *out_height_px,
                                 int32_t *out_left,
                                 int32_t *out_top,
                                 float *out_width_m,
                                 float *out_height_m)
{
	// Both flags are required, but the out pointers are not checked.
	if (a == nullptr || !a->rect_valid || !a->dims_valid) {
		return false;
	}
	*out_width_px = a->panel_width_px;
	*out_height_px = a->panel_height_px;
	*out_left = a->panel_left;
	*out_top = a->panel_top;
	*out_width_m = a->width_m;
	*out_height_m = a->height_m;
	return true;
}

bool
kelvra_pq_arm_get_lens_state(kelvra_pq_arm *a, uint8_t *out_3d, uint64_t a_value, uint64_t b_value)
{
	// The legacy hint is asked only when there is no v2 lens, and a throw gives false.
	if (a != nullptr && a->v2_lens == nullptr && a->v1_lens_hint != nullptr && out_3d != nullptr) {
		try {
			*out_3d = kelvra_pq_sdk_lens_state(a->v1_lens_hint, a_value, b_value) != 0 ? 1 : 0;
			return true;
		} catch (const kelvra_pq_sdk_thrown &) {
			return false;
		}
	}
	if (a == nullptr || a->v2_lens == nullptr || out_3d == nullptr) {
		return false;
	}
	uint8_t state = 0;
	*out_3d = (pqLensGetState(a->v2_lens, &state, a_value, b_value) >= 0 && state == 1) ? 1 : 0;
	return true;
}

bool
kelvra_pq_arm_get_predicted_eye_positions(kelvra_pq_arm *a, float out_left[3], float out_right[3])
{
	// The v2 weaver is preferred; the legacy path needs both the weaver and its eye call.
	if (a == nullptr || (a->v2_weaver == nullptr && (a->v1_weaver == nullptr || a->v1_eyes == nullptr))) {
		return false;
	}
	float l[3], r[3];
	if (a->v2_weaver == nullptr) {
		try {
			if (!a->v1_eyes(a->v1_weaver, l, r)) {
				return false;
			}
		} catch (const kelvra_pq_sdk_thrown &) {
			return false;
		}
	} else if (pqWeaverGetPredictedEyePositions(a->v2_weaver, l, r, nullptr) < 0) {
		return false;
	}
	// Dividing by 1000 turns millimetres into metres, so 650 becomes 0.65.
	for (int i = 0; i < 3; i++) {
		out_left[i] = l[i] / 1000.0f;
		out_right[i] = r[i] / 1000.0f;
	}
	return true;
}
