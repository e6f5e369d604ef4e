/*
 * Wraps the maker's weaver for a Direct3D 11 renderer behind a C interface, and also answers two
 * display queries, the recommended view size and the physical size, each through a short-lived
 * legacy context. new_record builds a kelvrapq_d3d11 record, then create_weaver_attempt picks one
 * arm, either the v2 C dispatch slots or the legacy class interface, and every later weaver call
 * goes through w->arm. The record's atomic state (creating, ready, destroy requested, abandoned)
 * decides who frees it: the synchronous caller, a detached creation or reconnect worker, or a
 * reaper thread. Render-thread entry points hold the weaver through weaver_use, and teardown waits
 * for in_use to reach zero first. kelvrapq_d3d11_poll_backend_state detects a restarted or dead
 * service and rebuilds the weaver in place.
 */
#include "kelvra_pq_d3d11.h"

#include "kelvra_os.h"
#include "kelvra_pq_ready.h"
#include "kelvra_pq_sdk.h"

#include "u_logging.h"

#include <windows.h>

#include <atomic>

namespace {

// The display's facts once it is valid with a rectangle that is not empty.
bool
display_ready(pq_sdk_display *display, kelvra_pq_sdk_display_facts *facts)
{
	*facts = kelvra_pq_sdk_display_read(display, true);
	// Counts as ready only when the facts are valid and the rectangle has a nonzero width and
	// height, so a rectangle with left == right keeps the caller polling; *facts is written even
	// when the answer is false.
	return facts->valid && facts->right != facts->left && facts->bottom != facts->top;
}

double
now_s()
{
	// Turns the millisecond tick into seconds, for example 12345 ms into 12.345 s, so elapsed time
	// can be compared with budgets given in seconds.
	return (double)kelvra_tick_ms() / 1000.0;
}

// Deletes the legacy context on every return path, including the early returns inside the retry
// loop and the catch(...) below; a delete that throws kelvra_pq_sdk_thrown is logged and
// swallowed, because an exception escaping a destructor would terminate the process.
struct context_holder
{
	const kelvra_pq_v1 *v1;
	pq_context *context = nullptr;
	~context_holder()
	{
		if (context != nullptr) {
			try {
				kelvra_pq_sdk_context_delete(v1, context);
			} catch (const kelvra_pq_sdk_thrown &) {
				U_LOG_E("PQ context threw while being deleted");
			}
		}
	}
};

// exchange(true) returns the old value, so only the first declined query in the process logs the
// warning.
std::atomic<bool> g_declined_logged;

} // namespace

extern "C" bool
kelvrapq_query_recommended_view_dimensions(double budget_s,
                                           uint32_t *out_view_width,
                                           uint32_t *out_view_height,
                                           float *out_refresh_hz,
                                           int32_t *out_panel_width,
                                           int32_t *out_panel_height)
{
	// Only the two view outputs are required; refresh rate and panel size are written only when
	// their pointers are non-null.
	if (out_view_width == nullptr || out_view_height == nullptr) {
		return false;
	}
	// Declines at once, with no wait, until the panel is identified, so the caller has to ask
	// again later.
	if (!kelvrapq_ready_panel_identified()) {
		if (!g_declined_logged.exchange(true)) {
			U_LOG_W("PQ query: panel not identified by the PQ platform yet — dimension query declined (will be "
			        "retried once identified)");
		}
		return false;
	}
	const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
	if (v1 == nullptr) {
		return false;
	}
	// A single clamped budget covers both the wait for the context and the wait for the display,
	// both measured from start.
	const double budget = kelvrapq_ready_clamp_wait(budget_s);
	const double start = now_s();
	context_holder holder{v1};
	try {
		bool result = false;
		// The loop repeats only through the continue below, when the server is not yet available;
		// every other path breaks or returns on its first pass.
		for (;;) {
			try {
				holder.context = kelvra_pq_sdk_context_create(v1);
			} catch (const kelvra_pq_server_not_available &) {
				U_LOG_D("Waiting for PQ context (dimension query)...");
				Sleep(100);
				if (now_s() - start > budget) {
					U_LOG_E("Failed to create PQ context for dimension query within %.1f seconds", budget);
					return false;
				}
				continue;
			}
			// A null context without a throw is not retried.
			if (holder.context == nullptr) {
				U_LOG_E("Failed to create PQ context for dimension query within %.1f seconds", budget);
				return false;
			}
			bool no_manager = false;
			kelvra_pq_sdk_display_facts facts = {};
			// Only this first lookup asks whether a display manager exists; if there is none,
			// polling could not help, so the query gives up at once.
			bool ready = display_ready(kelvra_pq_sdk_primary_display(v1, holder.context, &no_manager), &facts);
			if (no_manager) {
				break;
			}
			// Polls every 100 ms within whatever budget the context wait left over; with a 3 s
			// budget and 1 s spent on the context, about 2 s remain.
			while (!ready && now_s() - start <= budget) {
				Sleep(100);
				ready = display_ready(kelvra_pq_sdk_primary_display(v1, holder.context, nullptr), &facts);
			}
			if (!ready) {
				break;
			}
			const int64_t rect[4] = {facts.left, facts.top, facts.right, facts.bottom};
			const uint32_t w = facts.view_width;
			const uint32_t h = facts.view_height;
			// A zero view size counts as failure even when the display is ready.
			if (w == 0 || h == 0) {
				break;
			}
			*out_view_width = w;
			*out_view_height = h;
			U_LOG_I("PQ query: recommended view dimensions %ux%u per eye", w, h);
			// Panel size is taken from the rectangle: right - left and bottom - top, so left 0 and
			// right 3840 give a width of 3840.
			if (out_panel_width != nullptr && out_panel_height != nullptr) {
				*out_panel_width = (int32_t)(rect[2] - rect[0]);
				*out_panel_height = (int32_t)(rect[3] - rect[1]);
				U_LOG_I("PQ query: native display dimensions %ux%u", (unsigned)*out_panel_width,
				        (unsigned)*out_panel_height);
			}
			// With a null device name, EnumDisplaySettingsW reads the current display device; a
			// dmDisplayFrequency of 0 or 1 stands for the hardware default rather than a rate, so
			// those values fall back to 60 Hz.
			if (out_refresh_hz != nullptr) {
				DEVMODEW mode = {};
				mode.dmSize = sizeof(mode);
				if (EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) && mode.dmDisplayFrequency > 1) {
					*out_refresh_hz = (float)mode.dmDisplayFrequency;
					U_LOG_I("PQ query: display refresh rate %.0f Hz", (double)*out_refresh_hz);
				} else {
					*out_refresh_hz = 60.0f;
					U_LOG_W("Could not query display refresh rate, defaulting to 60 Hz");
				}
			}
			result = true;
			break;
		}
		// result stays false on every break path, so each failure after the context exists is
		// logged here once.
		if (!result) {
			U_LOG_E("Failed to query PQ recommended dimensions within %.1f seconds", budget);
		}
		return result;
	} catch (...) {
		U_LOG_E("Exception querying PQ display dimensions");
		return false;
	}
}

namespace {
// Process-wide cache of the static dimensions: readers take the lock shared, the single store
// takes it exclusive, and nothing in this file clears g_static_valid.
SRWLOCK g_static_lock = SRWLOCK_INIT;
bool g_static_valid;
kelvrapq_display_dimensions g_static;
} // namespace

extern "C" bool
kelvrapq_static_get_display_dimensions(struct kelvrapq_display_dimensions *out)
{
	if (out == nullptr) {
		return false;
	}
	AcquireSRWLockShared(&g_static_lock);
	const bool cached = g_static_valid;
	if (cached) {
		*out = g_static;
	}
	ReleaseSRWLockShared(&g_static_lock);
	// Two callers that both miss the cache can both query the service and both store; the later
	// store wins.
	if (cached) {
		return true;
	}
	if (!kelvrapq_ready_panel_identified()) {
		return false;
	}
	const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
	if (v1 == nullptr) {
		return false;
	}
	context_holder holder{v1};
	try {
		holder.context = kelvra_pq_sdk_context_create(v1);
	} catch (const kelvra_pq_sdk_thrown &) {
		return false;
	}
	if (holder.context == nullptr) {
		return false;
	}
	try {
		pq_sdk_display *display = kelvra_pq_sdk_primary_display(v1, holder.context, nullptr);
		const kelvra_pq_sdk_display_facts facts = kelvra_pq_sdk_display_read(display, true);
		if (!facts.valid) {
			return false;
		}
		const float width_cm = facts.width_cm;
		const float height_cm = facts.height_cm;
		// The negated comparisons also reject NaN, so a width of 0 or NaN returns false and
		// nothing is cached.
		if (!(width_cm > 0.0f) || !(height_cm > 0.0f)) {
			return false;
		}
		kelvrapq_display_dimensions d = {};
		// Centimetres to metres, for example 34.5 cm to 0.345 m.
		d.width_m = width_cm / 100.0f;
		d.height_m = height_cm / 100.0f;
		try {
			// The viewing position arrives in millimetres and is divided by 1000, so 650 mm
			// becomes 0.65 m; if the call throws, the record uses (0, 0, 0.5) m and the result is
			// still cached.
			const pq_vec3f p = kelvra_pq_sdk_default_viewing_position(display);
			const float x = p.x, y = p.y, z = p.z;
			d.nominal_x_m = x / 1000.0f;
			d.nominal_y_m = y / 1000.0f;
			d.nominal_z_m = z / 1000.0f;
			U_LOG_W("PQ nominal viewing position: (%.1f, %.1f, %.1f) mm = (%.4f, %.4f, %.4f) m", (double)x,
			        (double)y, (double)z, (double)d.nominal_x_m, (double)d.nominal_y_m, (double)d.nominal_z_m);
		} catch (const kelvra_pq_sdk_thrown &) {
			d.nominal_x_m = 0.0f;
			d.nominal_y_m = 0.0f;
			d.nominal_z_m = 0.5f;
			U_LOG_W("PQ getDefaultViewingPosition failed, using fallback (0, 0, 0.5) m");
		}
		// From here on, every call returns the cached copy without touching the service.
		AcquireSRWLockExclusive(&g_static_lock);
		g_static = d;
		g_static_valid = true;
		ReleaseSRWLockExclusive(&g_static_lock);
		*out = d;
		U_LOG_W("Static display dimensions: %.2fcm x %.2fcm = %.4fm x %.4fm", (double)width_cm, (double)height_cm,
		        (double)d.width_m, (double)d.height_m);
		return true;
	} catch (...) {
		U_LOG_E("Exception querying static display dimensions");
		return false;
	}
}

/*
 *
 * The D3D11 weaver.
 *
 */

#include "kelvra_pq_api.h"
#include "kelvra_pq_arm.h"
#include "kelvra_pq_lens.h"
#include "kelvra_pq_loader.h"
#include "kelvra_pq_policy.h"
#include "kelvra_pq_trace.h"

#include <d3d11.h>
#include <d3d11_4.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

enum weaver_state : int32_t
{
	// Creating: a worker owns the weaver fields, and weaver_use refuses render-thread calls.
	STATE_CREATING = 0,
	// Ready: the default for a record, including one made synchronously; only in this state does
	// weaver_use admit calls.
	STATE_READY = 1,
	// Set by destroy while a worker is creating; the worker sees it and frees the record itself.
	STATE_DESTROY_REQUESTED = 2,
	// The creation worker gave up at plug-in shutdown: destroy frees now.
	STATE_ABANDONED = 3,
};

// Set by kelvrapq_d3d11_shutdown and read by the creation worker only between retries, never
// during an attempt.
std::atomic<bool> g_shutting_down;
std::atomic<uint64_t> g_d3d11_null_weave_calls;
// Packs the last logged size, so 1920 x 1080 is stored as 0x0000078000000438; the log line appears
// only when the size changes, across all records.
std::atomic<uint64_t> g_logged_view_size; // width << 32 | height

// The performance counter in nanoseconds, the clock of the latency policy.
uint64_t
d3d11_monotonic_ns()
{
	LARGE_INTEGER f, c;
	QueryPerformanceFrequency(&f);
	QueryPerformanceCounter(&c);
	// Reads the frequency on each call and scales in double: a frequency of 10,000,000 and a
	// counter of 25,000,000 give 2.5e9 ns.
	return (uint64_t)((double)c.QuadPart * 1e9 / (double)f.QuadPart);
}

// How long teardown waits for a lens switch in flight to return.
constexpr uint32_t kD3d11LensStopWaitMs = 10000;

// Teardown waits for render-thread calls in flight in rounds of this long,
// with a log line after each, at most kInUseWaitRounds of them; a weaver
// still in use after that is leaked, never freed under its caller.
constexpr DWORD kInUseWaitMs = 2000;
// At most 2000 ms x 15 rounds, 30 s in all, before a weaver still in use is left leaked.
constexpr int kInUseWaitRounds = 15;

} // namespace

namespace {
struct weaver_arm;
}

struct kelvrapq_d3d11
{
	// The maker's interface this record weaves through, chosen once at the
	// first successful creation (C interface or legacy classes).
	const weaver_arm *arm = nullptr;

	// The v2 handles; all three stay null on the legacy arm.
	pq_instance instance = nullptr;
	pq_weaver v2_weaver = nullptr;
	pq_lens v2_lens = nullptr;

	// The legacy handles; the context must outlive v1_weaver, so teardown destroys the weaver
	// first.
	pq_context *context = nullptr;
	pq_dx11_weaver *v1_weaver = nullptr;
	pq_lens_hint *lens_hint = nullptr; // owned by the context

	// The legacy phase snap's hidden probe: a 1 x 1 window with a second
	// legacy weaver, owned by the thread that made it.
	HWND snap_window = nullptr;
	// snap_thread is the thread that made the probe window, the only thread allowed to move it;
	// snap_failed latches until a reconnect clears it, so a failed probe is not retried every
	// frame.
	pq_dx11_weaver *snap_weaver = nullptr;
	DWORD snap_thread = 0;
	uint8_t snap_failed = 0;

	// Stored as given, with no AddRef or Release anywhere in this file, so the caller keeps them
	// alive while the record exists.
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *immediate_context = nullptr;

	// The SRV is recorded without a reference, and teardown only forgets it.
	ID3D11ShaderResourceView *input_view = nullptr;
	uint32_t view_width = 0;
	uint32_t view_height = 0;
	uint32_t input_format = 28;

	// Filled by the display-store helpers at creation; kelvrapq_d3d11_get_display_pixels answers
	// only when both rect_valid and dims_valid are set.
	float width_m = 0, height_m = 0;
	uint8_t dims_valid = 0;
	uint32_t panel_width_px = 0, panel_height_px = 0;
	int32_t panel_left = 0, panel_top = 0;
	uint8_t rect_valid = 0;
	uint32_t rec_view_width = 0, rec_view_height = 0;
	uint8_t view_valid = 0;

	// The last colour-conversion flags requested.
	uint8_t color_conv_in = 0, color_conv_out = 0;

	// Latency-policy state, kept across rebuilds apart from its target time; probe_once holds this
	// record's once-only log flags for the target-time probe and clock.
	kelvra_latency latency = {};
	kelvra_pq_once_flags probe_once = {};

	// The eye-prediction trace (null unless asked for): what this weave
	// decided and the runtime's clock before the draw.
	kelvra_pq_trace *trace = nullptr;
	// Values from the weave in progress that trace_weave consumes and resets, so one frame's
	// numbers never reach the next frame's row.
	uint64_t weave_latency_us = 0;
	uint8_t latency_pushed = 0;
	uint64_t trace_now_us = 0;
	bool trace_now_valid = false;
	uint64_t trace_seq = 0;
	kelvra_pq_once_flags trace_once = {};

	// Defaults to ready; the async path stores STATE_CREATING before it starts the worker.
	std::atomic<int32_t> state{STATE_READY};
	// -1 means no wish, 0 means 2D and 1 means 3D; a wish is consumed with exchange(-1), so
	// exactly one path applies it.
	std::atomic<int32_t> pending_lens_wish{-1};
	// Null means no re-bind is waiting; it is consumed with exchange(nullptr) like the lens wish.
	std::atomic<void *> pending_window{nullptr};
	// The service identity at creation; poll compares it with the current identity, and 0 disables
	// that comparison.
	uint64_t created_generation = 0;
	void *window = nullptr;
	// The last mode requested, -1 if none, replayed as a lens wish after a reconnect.
	std::atomic<int32_t> last_mode{-1};
	std::atomic<uint64_t> reconnects{0};
	// The last poll result: 0 healthy, 1 degraded.
	int32_t backend_state = 0;
	// Latches so each down or upgrade episode logs once; they reset when the condition clears.
	std::atomic<uint8_t> down_logged{0};
	std::atomic<uint8_t> upgraded_logged{0};

	// Render-thread calls in flight on the weaver; teardown waits for 0.
	std::atomic<int32_t> in_use{0};

	// Chooses whether the lens switch runs asynchronously; kelvrapq_d3d11_set_async_lens rebuilds
	// the switch when this changes.
	bool async_lens = true;
	kelvra_lens_switch *lens = nullptr;

	// Creation worker's arguments.
	double budget_s = 0;
	// Marks a worker run as a reconnect, which selects the log text and counts in reconnects.
	bool reconnect = false;
	uint64_t trigger_ms = 0;
};

namespace {

/*
 * Render-thread calls hold the weaver while they use it: a reconnect first
 * takes the record out of the ready state, then waits for the holders.
 */
class weaver_use
{
public:
	// The count goes up before the state is checked. A reconnect flips the state out of ready and
	// only then waits for the count to reach 0, so either this check sees the flip, or the
	// reconnect sees the count; checking first would let a call slip in after the drain.
	explicit weaver_use(kelvrapq_d3d11 *w) : w_(w)
	{
		if (w_ == nullptr) {
			return;
		}
		w_->in_use.fetch_add(1);
		if (w_->state.load() == STATE_READY && (w_->v2_weaver != nullptr || w_->v1_weaver != nullptr)) {
			held_ = true;
		} else {
			w_->in_use.fetch_sub(1);
		}
	}
	// Releases only a hold that was actually taken; a refused hold already gave back its count in
	// the constructor.
	~weaver_use()
	{
		if (held_) {
			w_->in_use.fetch_sub(1);
		}
	}
	weaver_use(const weaver_use &) = delete;
	weaver_use &operator=(const weaver_use &) = delete;
	// True only while the weaver may be used; callers return early on false.
	explicit operator bool() const { return held_; }

private:
	kelvrapq_d3d11 *w_;
	bool held_ = false;
};

bool
wait_in_use_drained(kelvrapq_d3d11 *w)
{
	// Returns true at once when nothing is in flight; otherwise it polls every millisecond for up
	// to 2000 ms per round, warning after each round.
	for (int round = 1; w->in_use.load() != 0; round++) {
		const uint64_t deadline = kelvra_tick_ms() + kInUseWaitMs;
		while (w->in_use.load() != 0 && kelvra_tick_ms() < deadline) {
			Sleep(1);
		}
		if (w->in_use.load() == 0) {
			break;
		}
		if (round == kInUseWaitRounds) {
			U_LOG_E("Kelvra D3D11 weaver: render-thread calls still in flight after %lu ms — leaving the weaver "
			        "in place (leaked), never freeing it under them",
			        (unsigned long)(kInUseWaitMs * round));
			return false;
		}
		U_LOG_W("Kelvra D3D11 weaver: render-thread calls still in flight after %lu ms — waiting",
		        (unsigned long)(kInUseWaitMs * round));
	}
	return true;
}

/*
 * The two interfaces of the maker, behind one table: the record's calls go
 * through w->arm, chosen once when the weaver is made.
 */

struct weaver_arm
{
	// Both tables fill every member, and callers check only w->arm itself (as has_lens does)
	// before calling through it.
	void (*set_input)(kelvrapq_d3d11 *w, ID3D11ShaderResourceView *view, uint32_t vw, uint32_t vh, uint32_t format);
	void (*set_color_conversion)(kelvrapq_d3d11 *w, bool in_flag, bool out_flag);
	void (*draw)(kelvrapq_d3d11 *w);
	void (*set_latency)(kelvrapq_d3d11 *w, uint64_t us);
	bool (*set_window)(kelvrapq_d3d11 *w, void *window);
	bool (*has_lens)(const kelvrapq_d3d11 *w);
	bool (*lens_set)(kelvrapq_d3d11 *w, bool enable_3d);
	bool (*lens_state)(kelvrapq_d3d11 *w, uint8_t *out_3d, uint64_t a, uint64_t b);
	// Eye positions in millimetres; callers divide by 1000 when they need metres.
	bool (*eyes_mm)(kelvrapq_d3d11 *w, float l[3], float r[3]);
	// Whether the target-time probe and the C interface's clock apply.
	bool target_time;
};

void
v2_set_input(kelvrapq_d3d11 *w, ID3D11ShaderResourceView *view, uint32_t vw, uint32_t vh, uint32_t format)
{
	// Passes the SRV pointer and size straight to the slot; the pq_result is not checked.
	pqWeaverSetInputTextureDX11(w->v2_weaver, view, vw, vh, format);
}
void
v2_set_color_conversion(kelvrapq_d3d11 *w, bool in_flag, bool out_flag)
{
	w->arm->set_color_conversion(w, in_flag, out_flag);
}
void
v2_draw(kelvrapq_d3d11 *w)
{
	// Weaves with a null argument.
	pqWeaverWeave(w->v2_weaver, nullptr);
}
void
d3d11_v2_set_latency(kelvrapq_d3d11 *w, uint64_t us)
{
	pqWeaverSetLatency(w->v2_weaver, us);
}
bool
v2_set_window(kelvrapq_d3d11 *w, void *window)
{
	pq_result r = pqWeaverSetWindowHandle(w->v2_weaver, window);
	// Positive codes count as success; only negative ones refuse the re-bind.
	if (r < 0) {
		U_LOG_W("PQ v2 pqWeaverSetWindowHandle failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
		return false;
	}
	return true;
}
bool
v2_has_lens(const kelvrapq_d3d11 *w)
{
	return w->v2_lens != nullptr;
}
bool
v2_lens_set(kelvrapq_d3d11 *w, bool on)
{
	// Any non-negative result counts as success.
	return (on ? pqLensEnable(w->v2_lens) : pqLensDisable(w->v2_lens)) >= 0;
}
bool
v2_lens_state(kelvrapq_d3d11 *w, uint8_t *out_3d, uint64_t a, uint64_t b)
{
	uint8_t state = 0;
	*out_3d = (pqLensGetState(w->v2_lens, &state, a, b) >= 0 && state == 1) ? 1 : 0;
	return true;
}
bool
v2_eyes_mm(kelvrapq_d3d11 *w, float l[3], float r[3])
{
	// The extra output is passed as null; a negative result means the eyes are unknown.
	return pqWeaverGetPredictedEyePositions(w->v2_weaver, l, r, nullptr) >= 0;
}

// Only this table sets target_time, so only the v2 arm gets the target-time callbacks in its
// latency sink.
const weaver_arm k_v2_arm = {v2_set_input,  v2_set_color_conversion, v2_draw,       d3d11_v2_set_latency, v2_set_window,
                             v2_has_lens,   v2_lens_set,             v2_lens_state, v2_eyes_mm,     true};

// The legacy weaver's methods may throw: each call is caught here.
std::atomic<uint64_t> g_d3d11_v1_weave_throws;

void
v1_set_input(kelvrapq_d3d11 *w, ID3D11ShaderResourceView *view, uint32_t vw, uint32_t vh, uint32_t format)
{
	try {
		pq_dx11_weaver *weaver = w->v1_weaver;
		// The guard runs the vtable call through a lambda that captures the locals by reference,
		// and a throw reaches the catch below as kelvra_pq_sdk_thrown.
		kelvra_pq_sdk_guard([&] { weaver->vtbl->set_input_view_texture(weaver, view, vw, vh, format); });
	} catch (const kelvra_pq_sdk_thrown &) {
		U_LOG_E("PQ D3D11 setInputViewTexture threw");
	}
}
void
v1_set_color_conversion(kelvrapq_d3d11 *w, bool in_flag, bool out_flag)
{
	try {
		kelvra_pq_sdk_weaver_set_gamma(w->v1_weaver, in_flag, out_flag);
	} catch (const kelvra_pq_sdk_thrown &) {
		U_LOG_E("PQ D3D11 setGammaConversion threw");
	}
}
void
v1_draw(kelvrapq_d3d11 *w)
{
	try {
		kelvra_pq_sdk_weaver_weave(w->v1_weaver);
	} catch (const kelvra_pq_sdk_thrown &) {
		// fetch_add returns the old count, so n starts at 1 and throws number 1, 601, 1201 and so
		// on are logged.
		const uint64_t n = g_d3d11_v1_weave_throws.fetch_add(1) + 1;
		if (n % 600 == 1) {
			U_LOG_E("PQ D3D11 v1 weave() threw -- frame not woven (throw #%llu; logged 1-in-600 to stay off the "
			        "per-frame path)",
			        (unsigned long long)n);
		}
	}
}
void
v1_set_latency(kelvrapq_d3d11 *w, uint64_t us)
{
	try {
		kelvra_pq_sdk_weaver_set_latency(w->v1_weaver, us);
	} catch (const kelvra_pq_sdk_thrown &) {
		U_LOG_E("PQ D3D11 setLatency threw");
	}
}
bool
v1_set_window(kelvrapq_d3d11 *w, void *window)
{
	try {
		// The legacy re-bind runs inside the same kelvra_dpi_scope used around weaver creation and
		// weave.
		kelvra_dpi_scope dpi;
		kelvra_pq_sdk_weaver_set_window(w->v1_weaver, window);
		return true;
	} catch (const kelvra_pq_sdk_thrown &) {
		U_LOG_E("PQ D3D11 setWindowHandle(%p) threw — re-bind refused", window);
		return false;
	}
}
bool
v1_has_lens(const kelvrapq_d3d11 *w)
{
	// On the legacy arm, a lens exists exactly when the context handed out a lens hint.
	return w->lens_hint != nullptr;
}
bool
v1_lens_set(kelvrapq_d3d11 *w, bool on)
{
	try {
		kelvra_pq_sdk_lens_set(w->lens_hint, on);
		return true;
	} catch (const kelvra_pq_sdk_thrown &) {
		return false;
	}
}
bool
v1_lens_state(kelvrapq_d3d11 *w, uint8_t *out_3d, uint64_t a, uint64_t b)
{
	try {
		*out_3d = kelvra_pq_sdk_lens_state(w->lens_hint, a, b) != 0 ? 1 : 0;
		return true;
	} catch (const kelvra_pq_sdk_thrown &) {
		return false;
	}
}
bool
v1_eyes_mm(kelvrapq_d3d11 *w, float l[3], float r[3])
{
	try {
		kelvra_pq_sdk_weaver_eyes(w->v1_weaver, l, r);
		return true;
	} catch (const kelvra_pq_sdk_thrown &) {
		return false;
	}
}

// target_time is false here, so the legacy arm's latency sink carries only set_latency.
const weaver_arm k_v1_arm = {v1_set_input,  v1_set_color_conversion, v1_draw,       v1_set_latency, v1_set_window,
                             v1_has_lens,   v1_lens_set,             v1_lens_state, v1_eyes_mm,     false};

bool
has_lens(const kelvrapq_d3d11 *w)
{
	// A null arm, as during an async create, counts as no lens.
	return w->arm != nullptr && w->arm->has_lens(w);
}

bool
d3d11_lens_set_3d(void *ctx, bool on)
{
	// The lens switch's callback: ctx is the record given to kelvra_lens_switch_create in
	// new_record or kelvrapq_d3d11_set_async_lens.
	auto *w = static_cast<kelvrapq_d3d11 *>(ctx);
	if (!has_lens(w)) {
		return false;
	}
	return w->arm->lens_set(w, on);
}

void
d3d11_sink_set_latency(void *ctx, uint64_t us)
{
	auto *w = static_cast<kelvrapq_d3d11 *>(ctx);
	w->arm->set_latency(w, us);
	// Marks that the policy pushed a latency this frame, for the trace row.
	w->latency_pushed = 1;
}

bool
d3d11_sink_target_engage(void *ctx)
{
	auto *w = static_cast<kelvrapq_d3d11 *>(ctx);
	// Target time engages only with a v2 weaver and instance, the opt-in and the clock gate; the
	// probe then pushes target 0 and judges the result.
	if (w->v2_weaver == nullptr || w->instance == nullptr || !kelvra_pq_target_time_opt_in() ||
	    !kelvra_pq_v2_clock_gate(w->instance, "D3D11")) {
		return false;
	}
	return kelvra_pq_v2_target_time_probe_ok(pqWeaverSetTargetTime(w->v2_weaver, 0), "D3D11", &w->probe_once);
}

bool
d3d11_sink_now_us(void *ctx, uint64_t *out)
{
	auto *w = static_cast<kelvrapq_d3d11 *>(ctx);
	return kelvra_pq_v2_now_us(w->instance, out, "D3D11", &w->probe_once);
}

int32_t
d3d11_sink_set_target(void *ctx, uint64_t target_us)
{
	// Returns the raw pq_result, so the policy can tell a refusal from success.
	return pqWeaverSetTargetTime(static_cast<kelvrapq_d3d11 *>(ctx)->v2_weaver, target_us);
}

bool
d3d11_sink_resolved(void *ctx, uint64_t *out)
{
	return pqWeaverGetLatency(static_cast<kelvrapq_d3d11 *>(ctx)->v2_weaver, out) >= 0;
}

void
d3d11_sink_log_accepted(void *, uint64_t target_us, uint64_t horizon_us, uint64_t resolved_us)
{
	kelvra_pq_v2_log_target_accepted("D3D11", target_us, horizon_us, resolved_us);
}

kelvra_latency_sink
d3d11_latency_sink(kelvrapq_d3d11 *w)
{
	// set_latency is always present; the five target-time callbacks stay null unless the chosen
	// arm supports target time, which includes a null arm.
	kelvra_latency_sink s = {};
	s.ctx = w;
	s.set_latency = d3d11_sink_set_latency;
	if (w->arm == nullptr || !w->arm->target_time) {
		return s;
	}
	s.target_engage = d3d11_sink_target_engage;
	s.now_us = d3d11_sink_now_us;
	s.set_target = d3d11_sink_set_target;
	s.resolved_latency = d3d11_sink_resolved;
	s.log_target_accepted = d3d11_sink_log_accepted;
	return s;
}

void
snap_probe_teardown(kelvrapq_d3d11 *w)
{
	// Destroys the probe weaver before its window, the reverse of the order they were made in.
	if (w->snap_weaver != nullptr) {
		try {
			kelvra_pq_sdk_weaver_destroy(w->snap_weaver);
		} catch (const kelvra_pq_sdk_thrown &) {
			U_LOG_E("#625 snap: probe weaver destroy threw");
		}
		w->snap_weaver = nullptr;
	}
	if (w->snap_window != nullptr) {
		DestroyWindow(w->snap_window);
		w->snap_window = nullptr;
	}
}

void
teardown(kelvrapq_d3d11 *w)
{
	// Clears the target-time decision, so the next weaver probes target time again.
	w->latency.target_state = KELVRA_TARGET_UNDECIDED;
	w->latency.target_pushed = 0;
	w->latency.target_accept_logged = 0;
	w->latency.last_target_us = 0;
	w->latency.last_horizon_us = 0;
	kelvra_pq_predict_trace_destroy(&w->trace);
	w->weave_latency_us = 0;
	w->latency_pushed = 0;
	w->trace_now_valid = false;
	w->trace_seq = 0;
	w->trace_once = {};
	// Children go before the instance; a null handle reaches a DESTROY-kind stub, which answers 0,
	// so a half-built v2 set is safe to pass.
	if (w->v2_lens != nullptr || w->v2_weaver != nullptr || w->instance != nullptr) {
		pqDestroyLens(w->v2_lens);
		pqDestroyWeaver(w->v2_weaver);
		pqDestroyInstance(w->instance);
	}
	w->v2_lens = nullptr;
	w->v2_weaver = nullptr;
	w->instance = nullptr;
	snap_probe_teardown(w);
	// The lens hint belongs to the context: only forgotten.
	w->lens_hint = nullptr;
	// The legacy weaver goes before the context it was made from.
	if (w->v1_weaver != nullptr) {
		try {
			kelvra_pq_sdk_weaver_destroy(w->v1_weaver);
		} catch (const kelvra_pq_sdk_thrown &) {
			U_LOG_E("PQ D3D11 legacy weaver destroy threw");
		}
		w->v1_weaver = nullptr;
	}
	if (w->context != nullptr) {
		const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
		if (v1 != nullptr) {
			try {
				kelvra_pq_sdk_context_delete(v1, w->context);
			} catch (const kelvra_pq_sdk_thrown &) {
				U_LOG_E("PQ D3D11 context delete threw");
			}
		}
		w->context = nullptr;
	}
	// Forgets the SRV without releasing it; each handle freed above is set to null, so a second
	// teardown frees nothing twice.
	w->input_view = nullptr;
}

void
d3d11_free_record(kelvrapq_d3d11 *w)
{
	// The lens switch goes before the record that its callback context points at.
	kelvra_lens_switch_destroy(&w->lens);
	delete w;
}

bool
d3d11_create_v2(kelvrapq_d3d11 *w, double budget_s, void *window)
{
	kelvra_pq_display_record display = {};
	// Opens the instance and display within the budget; on failure nothing needs undoing here.
	if (!kelvra_pq_v2_open_display(budget_s, &w->instance, &display)) {
		return false;
	}
	kelvra_pq_v2_display_store(display, w);
	w->rec_view_width = display.rec_view_width;
	w->rec_view_height = display.rec_view_height;
	w->view_valid = display.rec_valid;

	// Fills only slot 0 of device_objects; the three remaining slots are null.
	const pq_weaver_create_info info = {PQ_TYPE_WEAVER_D3D11_CREATE_INFO, nullptr, {w->immediate_context}, window};
	pq_result r;
	{
		kelvra_dpi_scope dpi;
		r = pqCreateWeaverDX11(w->instance, &info, &w->v2_weaver);
	}
	// A success code with a null weaver also counts as failure; the instance is destroyed so no
	// half-built v2 set stays behind.
	if (r < 0 || w->v2_weaver == nullptr) {
		U_LOG_E("pqCreateWeaverDX11 failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
		w->v2_weaver = nullptr;
		pqDestroyInstance(w->instance);
		w->instance = nullptr;
		return false;
	}
	// The trace is made before initialisation, so the failure path below has to destroy it too.
	if (kelvra_pq_predict_trace_enabled()) {
		kelvra_pq_trace_info info = {};
		info.arm = kelvra_pq_target_time_opt_in() ? "target" : "legacy";
		info.weaver_arm = "d3d11";
		info.plugin_version = "v2.7.6";
		info.sdk_pin = "1.38.0+1758";
		info.api_reason = kelvra_pq_api_reason();
		info.weaver = w->v2_weaver;
		info.display_width_px = display.width_px;
		info.display_height_px = display.height_px;
		info.display_left = display.left;
		info.display_top = display.top;
		info.display_width_m = display.width_m;
		info.display_height_m = display.height_m;
		info.window = window;
		w->trace = kelvra_pq_predict_trace_create(w->instance, &info);
	}
	// Initialisation comes after weaver creation; on failure the trace, weaver and instance are
	// unwound in reverse order.
	if (!kelvra_pq_v2_initialize(w->instance)) {
		kelvra_pq_predict_trace_destroy(&w->trace);
		pqDestroyWeaver(w->v2_weaver);
		pqDestroyInstance(w->instance);
		w->v2_weaver = nullptr;
		w->instance = nullptr;
		return false;
	}
	pqWeaverSetOption(w->v2_weaver, 1);
	// Late latching is requested and then read back, because the backend may decline it; 1 means
	// it took effect.
	if (pqWeaverEnableLateLatching(w->v2_weaver, 1) >= 0) {
		int32_t ll = 0;
		if (pqWeaverGetLateLatching(w->v2_weaver, &ll) >= 0) {
			U_LOG_W("PQ %s late latching: %s", "D3D11", ll == 1 ? "ENABLED (effective)" : "declined by the backend");
		}
	}
	// The lens may be null, and has_lens then reports no lens on this arm.
	w->v2_lens = kelvra_pq_v2_create_lens(w->instance);
	U_LOG_W("PQ D3D11 weaver created via the v2 C API");
	return true;
}

// The legacy context, the panel (with the recommended view size) and the lens
// hint, waiting at most budget_s for the maker's service and display.
bool
d3d11_create_pq_context(kelvrapq_d3d11 *w, const kelvra_pq_v1 *v1, double budget_s)
{
	// A captureless lambda converts to a plain function pointer; ctx carries the record, and
	// view_valid is set only when both recommended sizes are nonzero.
	auto on_panel = [](void *ctx, const kelvra_pq_v1_panel &p) {
		auto *w = static_cast<kelvrapq_d3d11 *>(ctx);
		kelvra_pq_v1_panel_store(p, w);
		w->rec_view_width = p.view_width;
		w->rec_view_height = p.view_height;
		w->view_valid = w->rec_view_width != 0 && w->rec_view_height != 0 ? 1 : 0;
		U_LOG_W("PQ D3D11 display (modern API): %ldx%ld px, physical %.2fcm x %.2fcm = %.4fm x %.4fm",
		        (long)(p.right - p.left), (long)(p.bottom - p.top), (double)p.width_cm, (double)p.height_cm,
		        (double)w->width_m, (double)w->height_m);
		U_LOG_W("PQ recommended view texture: %ux%u per eye", w->rec_view_width, w->rec_view_height);
	};
	return kelvra_pq_v1_open_context(v1, "D3D11", budget_s, &w->context, &w->lens_hint, on_panel, w);
}

bool
d3d11_create_v1(kelvrapq_d3d11 *w, double budget_s, void *window)
{
	const kelvra_pq_v1 *v1 = kelvra_pq_v1_get();
	pq_sdk_create_dx11_weaver_fn create = kelvra_pq_v1_dx11_creator();
	// Either value is null when the legacy interface is not available.
	if (v1 == nullptr || create == nullptr) {
		U_LOG_E("Failed to create PQ D3D11 weaver: %d", -1);
		return false;
	}
	try {
		if (!d3d11_create_pq_context(w, v1, budget_s)) {
			// Releases the context and lens hint from a partial open.
			teardown(w);
			return false;
		}
		pq_dx11_weaver *weaver = nullptr;
		pq_weaver_error_code code = -1;
		{
			kelvra_dpi_scope dpi;
			pq_context *context = w->context;
			ID3D11DeviceContext *device_context = w->immediate_context;
			kelvra_pq_sdk_guard([&] { code = create(context, device_context, (HWND)window, &weaver); });
		}
		// On refusal, teardown deletes the context that was opened before the weaver failed.
		if (!kelvra_pq_v1_finish_weaver("D3D11", code, weaver, w->context)) {
			teardown(w);
			return false;
		}
		w->v1_weaver = weaver;
	} catch (...) {
		U_LOG_E("Failed to create PQ D3D11 weaver: the legacy SDK threw");
		teardown(w);
		return false;
	}
	U_LOG_W("PQ D3D11 weaver created via the legacy class interface");
	return true;
}

bool
create_weaver_attempt(kelvrapq_d3d11 *w, double budget_s)
{
	// The interface is chosen outside the record; a v2 failure never falls back to the legacy arm.
	if (kelvra_pq_api_get() == KELVRA_PQ_API_V2) {
		if (!d3d11_create_v2(w, budget_s, w->window)) {
			U_LOG_E("PQ v2 weaver creation failed - not falling back to v1 (set HVN_KELVRA_PQ_API=v1 to force it)");
			return false;
		}
		w->arm = &k_v2_arm;
	} else {
		if (!d3d11_create_v1(w, budget_s, w->window)) {
			return false;
		}
		w->arm = &k_v1_arm;
	}
	// The sink is built after the arm is set, so its target-time callbacks match the arm just
	// chosen.
	const kelvra_latency_sink sink = d3d11_latency_sink(w);
	kelvra_latency saved = w->latency;
	kelvra_latency_init(&w->latency, "D3D11", "KELVRA_D3D11_", kelvra_pq_target_horizon_override_us(), &sink);
	// A non-null saved.arm means the latency state was initialised before, so this is a rebuild;
	// on the first creation the record's {} initialiser leaves it null.
	if (saved.arm != nullptr) {
		// A rebuilt weaver keeps the latency state it had; only the target
		// time is probed again.
		int32_t fresh_target = w->latency.target_state;
		w->latency = saved;
		w->latency.target_state = fresh_target;
	}
	return true;
}

bool
set_window_now(kelvrapq_d3d11 *w, void *window)
{
	// The record's window changes only if the arm accepts the re-bind, so a failure keeps the old
	// one.
	if (!w->arm->set_window(w, window)) {
		return false;
	}
	w->window = window;
	return true;
}

void
enable_context_multithread_protection(kelvrapq_d3d11 *w)
{
	ID3D11Multithread *mt = nullptr;
	// Async create, destroy and reconnect use the immediate context from worker threads while the
	// render thread also uses it; multithread protection makes Direct3D serialise those calls, and
	// the return value is the previous setting.
	if (SUCCEEDED(w->immediate_context->QueryInterface(__uuidof(ID3D11Multithread), (void **)&mt)) && mt != nullptr) {
		BOOL was = mt->SetMultithreadProtected(TRUE);
		U_LOG_W("Kelvra D3D11 async weaver: immediate-context multithread protection ON (was %d)", (int)was);
		mt->Release();
	} else {
		U_LOG_W("Kelvra D3D11 async weaver: ID3D11Multithread unavailable — async create/destroy may race the "
		        "render thread's context use");
	}
}

const char *
d3d11_mode_name(int32_t mode)
{
	// Any mode other than 1 is named 2D.
	return mode == 1 ? "3D" : "2D";
}

void
apply_recorded_wishes(kelvrapq_d3d11 *w)
{
	// Each wish is taken with an exchange, so a wish recorded again later is not lost and none is
	// applied twice.
	void *window = w->pending_window.exchange(nullptr);
	if (window != nullptr && set_window_now(w, window)) {
		U_LOG_W("Kelvra D3D11 async weaver: applied recorded window re-bind (hwnd=%p)", window);
	}
	int32_t wish = w->pending_lens_wish.exchange(-1);
	// A 2D wish with an async lens goes through the lens switch and its dwell time; a 3D wish, or
	// any wish with a synchronous lens, is applied directly.
	if ((wish == 0 || wish == 1) && has_lens(w)) {
		if (wish == 0 && w->async_lens) {
			U_LOG_W("Kelvra D3D11 async weaver: recorded lens wish (2D) queued through the lens worker's dwell "
			        "(runtime #939)");
			kelvra_lens_switch_request(w->lens, false);
		} else {
			d3d11_lens_set_3d(w, wish == 1);
			U_LOG_W("Kelvra D3D11 async weaver: applied recorded lens wish (%s)", d3d11_mode_name(wish));
		}
	}
}

// Creation and reconnect worker: tries until it succeeds, the record is
// destroyed, or the plug-in shuts down.
void
creation_worker_body(void *arg)
{
	auto *w = static_cast<kelvrapq_d3d11 *>(arg);
	for (uint32_t attempt = 1;; attempt++) {
		// Checked before each attempt, so a destroy during the 5 s wait below is handled by
		// whichever check sees it first.
		if (w->state.load() == STATE_DESTROY_REQUESTED) {
			teardown(w);
			d3d11_free_record(w);
			return;
		}
		bool ok = false;
		try {
			ok = create_weaver_attempt(w, w->budget_s);
		} catch (...) {
			U_LOG_E("Kelvra D3D11 weaver create attempt %u threw — treating as failure", attempt);
		}
		if (ok) {
			// Lens switches are created per record, before the weaver is
			// published to the render thread.
			apply_recorded_wishes(w);
			const uint64_t old_generation = w->created_generation;
			w->created_generation = kelvrapq_service_identity(w->instance);
			int32_t expected = STATE_CREATING;
			// The only other state possible here is destroy requested, set while the attempt ran,
			// so the worker frees the weaver it just built.
			if (!w->state.compare_exchange_strong(expected, STATE_READY)) {
				kelvra_lens_switch_stop(w->lens, kD3d11LensStopWaitMs);
				teardown(w);
				d3d11_free_record(w);
				return;
			}
			if (w->reconnect) {
				w->reconnects.fetch_add(1);
				U_LOG_W("PQ weaver reconnected (generation %llu → %llu), %llu ms after trigger, attempt %u",
				        (unsigned long long)old_generation, (unsigned long long)w->created_generation,
				        (unsigned long long)(kelvra_tick_ms() - w->trigger_ms), attempt);
			} else {
				U_LOG_W("Kelvra D3D11 weaver READY (async create, attempt %u)", attempt);
			}
			kelvrapq_ready_note_weaver_up();
			return;
		}
		U_LOG_W("Kelvra D3D11 %s weaver: create attempt %u failed — retrying in 5 s",
		        w->reconnect ? "reconnect" : "async", attempt);
		// 50 x 100 ms is the 5 s retry wait, checked every 100 ms for destroy and for shutdown.
		for (int i = 0; i < 50; i++) {
			if (w->state.load() == STATE_DESTROY_REQUESTED) {
				teardown(w);
				d3d11_free_record(w);
				return;
			}
			if (g_shutting_down.load()) {
				int32_t expected = STATE_CREATING;
				// After the switch to abandoned, hand_over_destroy's compare fails, so a later
				// destroy frees the record on its caller's thread.
				if (w->state.compare_exchange_strong(expected, STATE_ABANDONED)) {
					U_LOG_W("Kelvra D3D11 weaver creation given up at plug-in shutdown");
					return;
				}
				// Destroy came first: it is ours to free.
				teardown(w);
				d3d11_free_record(w);
				return;
			}
			Sleep(100);
		}
	}
}

void
reconnect_worker_body(void *arg)
{
	auto *w = static_cast<kelvrapq_d3d11 *>(arg);
	w->trigger_ms = kelvra_tick_ms();
	// The record left the ready state before this thread started: wait for
	// the render-thread calls that entered just before, then stop the lens
	// worker, and only then tear down what they use. A weaver that stays in
	// use is left as it is: the record stays out of the ready state.
	if (!wait_in_use_drained(w)) {
		return;
	}
	kelvra_lens_switch_stop(w->lens, kD3d11LensStopWaitMs);
	enable_context_multithread_protection(w);
	int32_t mode = w->last_mode.load();
	// -1 means no mode was ever requested, so there is nothing to replay.
	if (mode >= 0) {
		w->pending_lens_wish.store(mode);
	}
	try {
		teardown(w);
	} catch (...) {
		U_LOG_E("Kelvra D3D11 reconnect: SDK teardown threw — continuing into a fresh create");
	}
	// Every reconnect uses a 5 s budget per attempt, whatever budget the record was first created
	// with.
	w->budget_s = 5.0;
	w->reconnect = true;
	// A probe that could not be made may work with the new backend.
	w->snap_failed = 0;
	// Runs the creation loop on this same thread, which now owns the record until it is ready,
	// freed or abandoned.
	creation_worker_body(w);
}

void
arm_reconnect(kelvrapq_d3d11 *w, const char *reason)
{
	int32_t expected = STATE_READY;
	// Only a ready record can start a reconnect, and the compare-exchange lets exactly one caller
	// win; from here weaver_use refuses new calls.
	if (!w->state.compare_exchange_strong(expected, STATE_CREATING)) {
		return;
	}
	U_LOG_W("%s — reconnecting weaver in place, attempt %llu", reason, (unsigned long long)(w->reconnects.load() + 1));
	if (!kelvra_thread_start_detached(reconnect_worker_body, w)) {
		U_LOG_E("Kelvra D3D11 reconnect: no worker thread — reconnecting on the caller's thread");
		// Without a thread, the caller blocks through the drain, the teardown and the retry loop.
		reconnect_worker_body(w);
	}
}

kelvrapq_d3d11 *
new_record(ID3D11Device *device, ID3D11DeviceContext *context, void *hwnd, uint32_t vw, uint32_t vh, double budget_s)
{
	// A failed allocation returns null instead of throwing.
	kelvrapq_d3d11 *w = new (std::nothrow) kelvrapq_d3d11;
	if (w == nullptr) {
		return nullptr;
	}
	w->device = device;
	w->immediate_context = context;
	w->window = hwnd;
	w->view_width = vw;
	w->view_height = vh;
	w->budget_s = budget_s;
	const kelvra_lens_ops ops = {w, d3d11_lens_set_3d};
	w->lens = kelvra_lens_switch_create("D3D11", true, kelvra_lens_dwell_ms("D3D11"), &ops);
	// A record without its lens switch is never returned.
	if (w->lens == nullptr) {
		delete w;
		return nullptr;
	}
	return w;
}

void
destroy_now(kelvrapq_d3d11 *w)
{
	// Stopping the lens switch first keeps its worker from calling d3d11_lens_set_3d while the
	// weaver is torn down.
	kelvra_lens_switch_stop(w->lens, kD3d11LensStopWaitMs);
	if (!wait_in_use_drained(w)) {
		return; // leaked with the record: a render-thread call still uses them
	}
	teardown(w);
	d3d11_free_record(w);
}

void
reaper_body(void *arg)
{
	destroy_now(static_cast<kelvrapq_d3d11 *>(arg));
	U_LOG_W("Kelvra D3D11 weaver destroyed (async reaper)");
}

// True when the caller still owns the record and must destroy it.
bool
hand_over_destroy(kelvrapq_d3d11 *w)
{
	int32_t expected = STATE_CREATING;
	// A record that is still creating, or reconnecting, is handed to its worker; a ready or
	// abandoned record is freed by the caller.
	if (w->state.compare_exchange_strong(expected, STATE_DESTROY_REQUESTED)) {
		U_LOG_W("Kelvra D3D11 weaver destroy while async create pending — worker will clean up");
		return false;
	}
	return true;
}

// What both creation paths refuse before they build anything.
bool
create_args_valid(ID3D11Device *device, ID3D11DeviceContext *immediate_context, kelvrapq_d3d11 **out)
{
	if (out == nullptr) {
		return false;
	}
	*out = nullptr;
	if (device == nullptr || immediate_context == nullptr) {
		U_LOG_E("D3D11 device or context is null");
		return false;
	}
	return true;
}

} // namespace

extern "C" int32_t
kelvrapq_d3d11_create(double budget_s,
                      ID3D11Device *device,
                      ID3D11DeviceContext *immediate_context,
                      void *hwnd,
                      uint32_t view_width,
                      uint32_t view_height,
                      kelvrapq_d3d11 **out)
{
	if (!create_args_valid(device, immediate_context, out)) {
		// Every failure on the create paths returns -22.
		return -22;
	}
	try {
		kelvrapq_d3d11 *w = new_record(device, immediate_context, hwnd, view_width, view_height, budget_s);
		// A synchronous record keeps the default ready state, so it is live as soon as this
		// returns.
		if (w == nullptr || !create_weaver_attempt(w, budget_s)) {
			if (w != nullptr) {
				teardown(w);
				d3d11_free_record(w);
			}
			return -22;
		}
		w->created_generation = kelvrapq_service_identity(w->instance);
		kelvrapq_ready_note_weaver_up();
		*out = w;
		U_LOG_I("Created D3D11 PQ weaver for HWND %p, view size %ux%u", hwnd, view_width, view_height);
		return 0;
	} catch (...) {
		U_LOG_E("kelvrapq_d3d11_create: exception");
		return -22;
	}
}

extern "C" int32_t
kelvrapq_d3d11_create_async(double budget_s,
                            ID3D11Device *device,
                            ID3D11DeviceContext *immediate_context,
                            void *hwnd,
                            uint32_t view_width,
                            uint32_t view_height,
                            kelvrapq_d3d11 **out)
{
	if (!create_args_valid(device, immediate_context, out)) {
		return -22;
	}
	kelvrapq_d3d11 *w = new_record(device, immediate_context, hwnd, view_width, view_height, budget_s);
	if (w == nullptr) {
		return -22;
	}
	// Creating must be stored before the worker starts, so render-thread calls are refused until
	// the worker publishes ready.
	w->state.store(STATE_CREATING);
	enable_context_multithread_protection(w);
	if (!kelvra_thread_start_detached(creation_worker_body, w)) {
		// No worker: create on the caller's thread, as the synchronous
		// path does.
		U_LOG_E("Kelvra D3D11 async weaver: no worker thread — creating synchronously");
		if (!create_weaver_attempt(w, budget_s)) {
			teardown(w);
			d3d11_free_record(w);
			return -22;
		}
		apply_recorded_wishes(w);
		w->created_generation = kelvrapq_service_identity(w->instance);
		w->state.store(STATE_READY);
		kelvrapq_ready_note_weaver_up();
		*out = w;
		return 0;
	}
	*out = w;
	U_LOG_W("Kelvra D3D11 weaver creation started ASYNC for HWND %p — DP degrades to flat blit until ready", hwnd);
	return 0;
}

extern "C" void
kelvrapq_d3d11_destroy(kelvrapq_d3d11 **w_ptr)
{
	if (w_ptr == nullptr || *w_ptr == nullptr) {
		return;
	}
	kelvrapq_d3d11 *w = *w_ptr;
	*w_ptr = nullptr;
	if (hand_over_destroy(w)) {
		destroy_now(w);
		U_LOG_I("Destroyed D3D11 PQ weaver");
	}
}

extern "C" void
kelvrapq_d3d11_destroy_async(kelvrapq_d3d11 **w_ptr)
{
	if (w_ptr == nullptr || *w_ptr == nullptr) {
		return;
	}
	kelvrapq_d3d11 *w = *w_ptr;
	*w_ptr = nullptr;
	// A record handed to its creation worker needs no reaper; otherwise the reaper destroys it off
	// the caller's thread.
	if (hand_over_destroy(w) && !kelvra_thread_start_detached(reaper_body, w)) {
		U_LOG_E("Kelvra D3D11 weaver: no reaper thread — destroying on the caller's thread");
		destroy_now(w);
	}
}

extern "C" void
kelvrapq_d3d11_set_input_texture(kelvrapq_d3d11 *w,
                                 ID3D11ShaderResourceView *view,
                                 uint32_t view_width,
                                 uint32_t view_height,
                                 uint32_t dxgi_format)
{
	weaver_use use(w);
	if (!use) {
		return;
	}
	const uint64_t size = (uint64_t)view_width << 32 | view_height;
	if (g_logged_view_size.exchange(size) != size) {
		U_LOG_I("PQ weaver setInputViewTexture: view=%ux%u (expects side-by-side stereo SRV)", view_width,
		        view_height);
	}
	// The input is remembered in the record as well as passed to the arm.
	w->input_view = view;
	w->view_width = view_width;
	w->view_height = view_height;
	w->input_format = dxgi_format;
	w->arm->set_input(w, view, view_width, view_height, dxgi_format);
}

extern "C" void
kelvrapq_d3d11_set_color_conversion(kelvrapq_d3d11 *w, bool in_flag, bool out_flag)
{
	weaver_use use(w);
	if (!use) {
		return;
	}
	// The flags are kept as 0 or 1 in the record.
	w->color_conv_in = in_flag ? 1 : 0;
	w->color_conv_out = out_flag ? 1 : 0;
	pqWeaverSetColorConversion(w->v2_weaver, in_flag ? 1 : 0, out_flag ? 1 : 0);
}

// One trace row for the weave just drawn: what was decided, when, what the
// weaver resolved and the eyes it predicted.
void
trace_weave(kelvrapq_d3d11 *w)
{
	if (w->trace == nullptr || w->v2_weaver == nullptr) {
		return;
	}
	// Takes this frame's values and clears them at once, so a skipped row cannot pass them on to
	// the next frame.
	const uint64_t taken_latency = w->weave_latency_us;
	const uint8_t taken_pushed = w->latency_pushed;
	const bool had_clock = w->trace_now_valid;
	w->weave_latency_us = 0;
	w->latency_pushed = 0;
	w->trace_now_valid = false;
	kelvra_pq_trace_weave row = {};
	row.seq = ++w->trace_seq;
	row.last_set_latency_us = w->latency.last_pushed_us;
	row.push_us = taken_latency;
	// With target time engaged, the time is derived instead of read: target 1,000,000 us with
	// horizon 30,000 us gives now 970,000 us; with push 30,000, scanout is 1,000,000 us.
	if (w->latency.target_state == KELVRA_TARGET_ENGAGED) {
		if (!w->latency.target_pushed) {
			kelvra_pq_predict_trace_count_skip(w->trace, 0);
			return;
		}
		row.target_us = w->latency.last_target_us;
		row.horizon_us = w->latency.last_horizon_us;
		row.now_us = row.target_us - row.horizon_us;
		row.pushed = 1;
	} else {
		// Without a runtime-clock reading taken before the draw, the row is counted as skipped
		// (reason 0).
		if (!had_clock) {
			kelvra_pq_predict_trace_count_skip(w->trace, 0);
			return;
		}
		row.now_us = w->trace_now_us;
		row.horizon_us = taken_latency;
		row.pushed = taken_pushed;
	}
	row.scanout_us = row.now_us + row.push_us;
	uint64_t resolved = 0;
	row.resolved_us = pqWeaverGetLatency(w->v2_weaver, &resolved) >= 0 ? resolved : 0;
	uint64_t read_now = 0;
	row.read_now_us = kelvra_pq_v2_now_us(w->instance, &read_now, "D3D11 trace", &w->trace_once) ? read_now : 0;
	float l[3] = {}, r[3] = {};
	// If the eyes cannot be read, the row is counted as skipped with reason 1.
	if (!w->arm->eyes_mm(w, l, r)) {
		kelvra_pq_predict_trace_count_skip(w->trace, 1);
		return;
	}
	for (int i = 0; i < 3; i++) {
		row.left_mm[i] = l[i];
		row.right_mm[i] = r[i];
	}
	// Flags a row whose left eye x is greater than its right eye x.
	row.swap_flag = l[0] > r[0] ? 1 : 0;
	kelvra_pq_predict_trace_record_weave(w->trace, &row);
}

extern "C" void
kelvrapq_d3d11_weave(kelvrapq_d3d11 *w)
{
	weaver_use use(w);
	if (!use) {
		// A flat frame while the weaver is not there may come every frame.
		if (g_d3d11_null_weave_calls.fetch_add(1) % 600 == 0) {
			U_LOG_W("kelvrapq_d3d11_weave called with null instance or weaver");
		}
		return;
	}
	const kelvra_latency_sink sink = d3d11_latency_sink(w);
	w->latency_pushed = 0;
	// The policy may push a latency through the sink before the draw.
	kelvra_latency_before_weave(&w->latency, d3d11_monotonic_ns(), &sink);
	// With no latency source, 0 is recorded, so the trace row shows no push.
	w->weave_latency_us = w->latency.last_source != KELVRA_LATENCY_NONE ? w->latency.last_latency_us : 0;
	if (w->latency.target_state == KELVRA_TARGET_ENGAGED && w->weave_latency_us != 0) {
		w->latency_pushed = 1;
	}
	w->trace_now_valid = false;
	// The clock is read before the draw only when target time is not engaged; the engaged path
	// derives now from target and horizon instead.
	if (w->trace != nullptr && w->instance != nullptr && w->latency.target_state != KELVRA_TARGET_ENGAGED) {
		w->trace_now_valid = kelvra_pq_v2_now_us(w->instance, &w->trace_now_us, "D3D11 trace", &w->trace_once);
	}
	{
		kelvra_dpi_scope dpi;
		w->arm->draw(w);
	}
	trace_weave(w);
	// Runs after the trace row, which reads the policy's last target and horizon.
	kelvra_latency_after_weave(&w->latency, &sink);
}

extern "C" void
kelvrapq_d3d11_set_frame_timing(kelvrapq_d3d11 *w, uint64_t measured_ns, uint64_t period_ns)
{
	// Only the latency state is touched, so the state check stands in for a weaver_use hold.
	if (w != nullptr && w->state.load() == STATE_READY) {
		kelvra_latency_set_frame_timing(&w->latency, measured_ns, period_ns, d3d11_monotonic_ns());
	}
}

extern "C" void
kelvrapq_d3d11_set_forward_horizon(kelvrapq_d3d11 *w, uint64_t horizon_ns)
{
	if (w != nullptr && w->state.load() == STATE_READY) {
		kelvra_latency_set_forward_horizon(&w->latency, horizon_ns, d3d11_monotonic_ns());
	}
}

extern "C" bool
kelvrapq_d3d11_request_display_mode(kelvrapq_d3d11 *w, bool mode_3d)
{
	if (w == nullptr) {
		return false;
	}
	const int32_t mode = mode_3d ? 1 : 0;
	// Stored first, so a reconnect that starts after this replays the newest mode.
	w->last_mode.store(mode);
	if (w->state.load() == STATE_CREATING) {
		w->pending_lens_wish.store(mode);
		// If the worker went ready between the two loads, its apply_recorded_wishes may have run
		// before the store above; the exchange decides which side applies the wish.
		if (w->state.load() == STATE_READY) {
			int32_t wish = w->pending_lens_wish.exchange(-1);
			if (wish >= 0) {
				weaver_use use(w);
				if (use && has_lens(w)) {
					return kelvra_lens_switch_request(w->lens, wish == 1);
				}
			}
			return true;
		}
		U_LOG_W("PQ D3D11 display mode wish (%s) recorded — weaver still creating", d3d11_mode_name(mode));
		return true;
	}
	weaver_use use(w);
	if (!use || !has_lens(w)) {
		return false;
	}
	// A ready record switches through the lens switch, never by a direct lens call.
	return kelvra_lens_switch_request(w->lens, mode_3d);
}

extern "C" void
kelvrapq_d3d11_set_async_lens(kelvrapq_d3d11 *w, bool async_lens)
{
	if (w == nullptr || w->async_lens == async_lens) {
		return;
	}
	w->async_lens = async_lens;
	// The old switch is stopped and destroyed before a new one is made with the new mode and the
	// same callback.
	kelvra_lens_switch_stop(w->lens, kD3d11LensStopWaitMs);
	kelvra_lens_switch_destroy(&w->lens);
	const kelvra_lens_ops ops = {w, d3d11_lens_set_3d};
	w->lens = kelvra_lens_switch_create("D3D11", async_lens, kelvra_lens_dwell_ms("D3D11"), &ops);
}

extern "C" bool
kelvrapq_d3d11_set_window(kelvrapq_d3d11 *w, void *hwnd)
{
	if (w == nullptr || hwnd == nullptr) {
		return false;
	}
	if (w->state.load() == STATE_CREATING) {
		w->pending_window.store(hwnd);
		// Same race as the display-mode wish: if the weaver went ready meanwhile, whichever side
		// wins the exchange applies the window.
		if (w->state.load() == STATE_READY) {
			void *left = w->pending_window.exchange(nullptr);
			if (left == nullptr) {
				return true;
			}
			weaver_use use(w);
			return use && set_window_now(w, left);
		}
		U_LOG_W("PQ D3D11 window re-bind (hwnd=%p) recorded — weaver still creating", hwnd);
		return true;
	}
	weaver_use use(w);
	return use && set_window_now(w, hwnd);
}

extern "C" int32_t
kelvrapq_d3d11_poll_backend_state(kelvrapq_d3d11 *w)
{
	if (w == nullptr) {
		return 0;
	}
	// A record that is not ready counts as degraded.
	if (w->state.load() != STATE_READY) {
		w->backend_state = 1;
		return 1;
	}
	const uint64_t generation = kelvrapq_service_identity(w->instance);
	if (!kelvrapq_backend_files_match_cached()) {
		if (!w->upgraded_logged.exchange(1)) {
			U_LOG_W("PQ platform was upgraded while this process was running — the mapped PQ client DLLs no longer "
			        "match the installed set. This is expected to clear once the weaver is rebuilt; if tracking "
			        "does not come back after that, restart the Halvorn service.");
		}
	} else {
		w->upgraded_logged.store(0);
	}
	// A service identity of 0 means the service is down; the weave goes on without tracking and no
	// reconnect is started.
	if (generation == 0) {
		if (!w->down_logged.exchange(1)) {
			U_LOG_W("PQ platform is DOWN — weaving untracked; will reconnect when it returns");
		}
		w->backend_state = 1;
		return 1;
	}
	w->down_logged.store(0);
	// An empty reason means healthy; a dead connection, or an identity that changed (for example 7
	// at creation and 9 now), starts a reconnect.
	char reason[192] = "";
	if (w->instance != nullptr && kelvrapq_v2_connection_dead(w->instance)) {
		snprintf(reason, sizeof(reason), "PQ platform connection reported DEAD by the SDK");
	} else if (w->created_generation != 0 && w->created_generation != generation) {
		snprintf(reason, sizeof(reason), "PQ platform restarted (generation %llu → %llu)",
		         (unsigned long long)w->created_generation, (unsigned long long)generation);
	}
	if (reason[0] != '\0') {
		arm_reconnect(w, reason);
		w->backend_state = 1;
		return 1;
	}
	w->backend_state = 0;
	return 0;
}

extern "C" bool
kelvrapq_d3d11_is_ready(kelvrapq_d3d11 *w)
{
	// The same test weaver_use makes, but without taking a hold.
	return w != nullptr && w->state.load() == STATE_READY && (w->v2_weaver != nullptr || w->v1_weaver != nullptr);
}

extern "C" bool
kelvrapq_d3d11_wait_ready(kelvrapq_d3d11 *w, uint32_t timeout_ms)
{
	if (w == nullptr) {
		return false;
	}
	const uint64_t deadline = kelvra_tick_ms() + timeout_ms;
	// Polls every 20 ms while creating; a record that reaches abandoned or destroy-requested ends
	// the wait early and reports false.
	while (w->state.load() == STATE_CREATING && kelvra_tick_ms() < deadline) {
		Sleep(20);
	}
	return kelvrapq_d3d11_is_ready(w);
}

extern "C" bool
kelvrapq_d3d11_has_lens(kelvrapq_d3d11 *w)
{
	weaver_use use(w);
	return use && has_lens(w);
}

extern "C" uint64_t
kelvrapq_d3d11_reconnects(kelvrapq_d3d11 *w)
{
	// Counts completed reconnects only; an attempt still in progress is not counted.
	return w == nullptr ? 0 : w->reconnects.load();
}

extern "C" bool
kelvrapq_d3d11_get_display_pixels(kelvrapq_d3d11 *w,
                                  uint32_t *out_width_px,
                                  uint32_t *out_height_px,
                                  int32_t *out_left,
                                  int32_t *out_top,
                                  float *out_width_m,
                                  float *out_height_m)
{
	weaver_use use(w);
	// Answers only when both the rectangle and the physical size were stored.
	if (!use || !w->rect_valid || !w->dims_valid) {
		return false;
	}
	*out_width_px = w->panel_width_px;
	*out_height_px = w->panel_height_px;
	*out_left = w->panel_left;
	*out_top = w->panel_top;
	*out_width_m = w->width_m;
	*out_height_m = w->height_m;
	return true;
}

extern "C" bool
kelvrapq_d3d11_get_lens_state(kelvrapq_d3d11 *w, uint8_t *out_3d, uint64_t a, uint64_t b)
{
	weaver_use use(w);
	// a and b are passed through to the arm unchanged.
	if (!use || !has_lens(w) || out_3d == nullptr) {
		return false;
	}
	return w->arm->lens_state(w, out_3d, a, b);
}

extern "C" bool
kelvrapq_d3d11_get_predicted_eye_positions(kelvrapq_d3d11 *w, float out_left[3], float out_right[3])
{
	weaver_use use(w);
	if (!use) {
		return false;
	}
	float l[3] = {}, r[3] = {};
	if (!w->arm->eyes_mm(w, l, r)) {
		return false;
	}
	for (int i = 0; i < 3; i++) {
		// Millimetres to metres, for example 32.5 mm to 0.0325 m.
		out_left[i] = l[i] / 1000.0f;
		out_right[i] = r[i] / 1000.0f;
	}
	return true;
}

extern "C" void
kelvrapq_d3d11_shutdown(void)
{
	// Sets the flag only; a creation worker notices it during its retry wait, within 100 ms, not
	// while an attempt is running.
	g_shutting_down.store(true);
}

/*
 *
 * Window phase snap.
 *
 */

namespace {

// Latches for process-wide log lines, each logged at most once.
std::atomic<bool> g_snap_class_registered;
std::atomic<bool> g_snap_missing_logged;
std::atomic<bool> g_snap_live_logged;
std::atomic<bool> g_snap_thread_logged;

// The window class the probe windows are made from, registered once per process.
const wchar_t k_snap_class[] = L"HVNKelvraSnapProbe";

} // namespace

extern "C" bool
kelvrapq_d3d11_snap_probe_ensure(kelvrapq_d3d11 *w)
{
	if (w == nullptr) {
		return false;
	}
	// The probe is made once and reused; a failure latches snap_failed until a reconnect clears
	// it.
	if (w->snap_weaver != nullptr) {
		return true;
	}
	if (w->snap_failed) {
		return false;
	}
	pq_sdk_create_dx11_weaver_fn create = kelvra_pq_v1_dx11_creator();
	// The probe is a second legacy weaver, so it needs the legacy context; a v2-only record cannot
	// have one.
	if (w->context == nullptr || w->immediate_context == nullptr || create == nullptr) {
		w->snap_failed = 1;
		return false;
	}
	if (!g_snap_class_registered.load()) {
		WNDCLASSW wc = {};
		wc.lpfnWndProc = DefWindowProcW;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = k_snap_class;
		// A class that already exists counts as registered.
		if (RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
			g_snap_class_registered.store(true);
		}
	}
	// A 1 x 1 popup at the panel's top-left corner; the tool-window and no-activate styles keep it
	// off the taskbar and prevent it from taking focus.
	HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, k_snap_class, L"", WS_POPUP, w->panel_left,
	                              w->panel_top, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
	if (window == nullptr) {
		U_LOG_W("#625 snap: probe CreateWindowEx failed (err=%lu)", (unsigned long)GetLastError());
		w->snap_failed = 1;
		return false;
	}
	bool lens_was_3d = false;
	// The lens state is read before the probe weaver is made, so it can be set back to 3D
	// afterwards.
	if (w->lens_hint != nullptr) {
		try {
			lens_was_3d = kelvra_pq_sdk_lens_state(w->lens_hint, 0, 0) != 0;
		} catch (const kelvra_pq_sdk_thrown &) {
			lens_was_3d = false;
		}
	}
	pq_dx11_weaver *weaver = nullptr;
	pq_weaver_error_code code = -1;
	try {
		kelvra_dpi_scope dpi;
		pq_context *context = w->context;
		ID3D11DeviceContext *device_context = w->immediate_context;
		kelvra_pq_sdk_guard([&] { code = create(context, device_context, window, &weaver); });
	} catch (const kelvra_pq_sdk_thrown &) {
		code = -1;
	}
	if (code != PQ_WEAVER_SUCCESS || weaver == nullptr) {
		U_LOG_W("#625 snap: probe CreateDX11Weaver failed (%d) — drag phase-snap unavailable", (int)code);
		// A weaver handed back with a failure code is destroyed along with the window.
		if (weaver != nullptr) {
			try {
				kelvra_pq_sdk_weaver_destroy(weaver);
			} catch (const kelvra_pq_sdk_thrown &) {
			}
		}
		DestroyWindow(window);
		w->snap_failed = 1;
		return false;
	}
	if (lens_was_3d) {
		try {
			kelvra_pq_sdk_lens_set(w->lens_hint, true);
		} catch (const kelvra_pq_sdk_thrown &) {
			U_LOG_E("#625 snap: lens hint re-enable threw");
		}
	}
	w->snap_window = window;
	w->snap_weaver = weaver;
	// A window belongs to the thread that created it; snap_window_rect moves the probe only from
	// this thread.
	w->snap_thread = GetCurrentThreadId();
	U_LOG_W("#625 snap: probe window %p + weaver ready (thread %lu, lens_was_3d=%d)", (void *)window,
	        (unsigned long)w->snap_thread, lens_was_3d ? 1 : 0);
	return true;
}

extern "C" bool
kelvrapq_d3d11_snap_window_rect(kelvrapq_d3d11 *w,
                                int32_t origin_x,
                                int32_t origin_y,
                                int32_t target_x,
                                int32_t target_y,
                                int32_t *out_x,
                                int32_t *out_y)
{
	if (out_x == nullptr || out_y == nullptr) {
		return false;
	}
	*out_x = target_x;
	*out_y = target_y;
	weaver_use use(w);
	if (!use) {
		return false;
	}
	try {
		if (w->v2_weaver != nullptr) {
			int32_t sx = target_x, sy = target_y;
			pq_result r = pqWeaverSnapToPhase(w->v2_weaver, origin_x, origin_y, target_x, target_y, &sx, &sy);
			if (r == PQ_ERROR_FUNCTION_UNSUPPORTED) {
				if (!g_snap_missing_logged.exchange(true)) {
					U_LOG_W("#625 snap: this PQ runtime has no pqWeaverSnapToPhase - window drags will not "
					        "phase-snap on the v2 path (HVN_KELVRA_PQ_API=v1 still snaps)");
				}
				return false;
			}
			// 3 also returns false, with the target left unsnapped.
			if (r == 3) {
				return false;
			}
			if (r < 0) {
				U_LOG_E("pqWeaverSnapToPhase failed: %s (%d)", kelvra_pq_v2_result_name(r), r);
				return false;
			}
			if (!g_snap_live_logged.exchange(true)) {
				U_LOG_W("#625 snap: v2 pqWeaverSnapToPhase LIVE — (%d,%d) -> (%d,%d), delta (%d,%d)", target_x,
				        target_y, sx, sy, sx - target_x, sy - target_y);
			}
			*out_x = sx;
			*out_y = sy;
			return true;
		}
		// The legacy path snaps by moving the hidden probe window: from the origin, into a
		// size-move, to the target, then the rectangle is read back and taken as the snapped
		// position.
		if (w->v1_weaver != nullptr && kelvrapq_d3d11_snap_probe_ensure(w)) {
			if (GetCurrentThreadId() != w->snap_thread) {
				if (!g_snap_thread_logged.exchange(true)) {
					U_LOG_W("#625 snap: called from thread %lu but probe owned by %lu — skipping",
					        (unsigned long)GetCurrentThreadId(), (unsigned long)w->snap_thread);
				}
				return false;
			}
			const UINT flags = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW;
			RECT rect = {};
			bool read = false;
			{
				kelvra_dpi_scope dpi;
				// SWP_NOSIZE keeps the 1 x 1 size, and the remaining flags avoid changing z-order,
				// activation and painting.
				SetWindowPos(w->snap_window, nullptr, origin_x, origin_y, 0, 0, flags);
				SendMessageW(w->snap_window, WM_ENTERSIZEMOVE, 0, 0);
				SetWindowPos(w->snap_window, nullptr, target_x, target_y, 0, 0, flags);
				read = GetWindowRect(w->snap_window, &rect) != FALSE;
				SendMessageW(w->snap_window, WM_EXITSIZEMOVE, 0, 0);
			}
			if (read) {
				*out_x = rect.left;
				*out_y = rect.top;
				return true;
			}
		}
	} catch (...) {
		U_LOG_E("kelvrapq_d3d11_snap_window_rect: exception");
	}
	return false;
}
