// The D3D11 native compositor's frame road: predict, wait, begin and discard,
// the layer calls that fill the accumulator, and layer_commit, which renders
// the frame's layers into the view atlas (or takes the application's image as
// the atlas without a copy), has the display processor weave it into the
// window's back buffer and presents.
//
// begin_frame, discard_frame and the layer calls only touch the application's
// side of the frame (the layers being submitted, the window size seen), under
// the accumulator mutex: they never wait behind a weave or a fill holding the
// compositor mutex. predict and wait_frame hold only the timing mutex.
// layer_commit takes the compositor mutex (bounded: a commit that cannot have
// it drops its frame), moves the submitted layers into the record the weave
// reads, saves the application's immediate-context state and puts it back on
// every way out. While a commit waits for the mutex no fill starts.
//
// With a window, layer_commit composes the atlas and hands the frame to the
// output thread, which weaves and presents it (d3d11_output_app_frame): the
// weave's pacing wait and Present never run on the application's thread, and
// Present never runs under the compositor mutex. On the application's device
// the weave and the queuing of its present run under the device's
// multithread protection, which is left before the present: the
// application's context calls never wait behind one. Only where the
// platform's present keeps the sRGB write state of the last draw does the
// queuing of the present stay inside the protection with the weave, so
// that nothing the application draws meanwhile (into an _SRGB view, say)
// comes between them. The output thread waits for the present to be
// carried out outside every lock. The output
// thread takes the newest frame handed over and counts the ones before it
// as replaced: with the throttle below that happens only once a wait for
// the output side has reached its bound (or with the throttle off).
//
// wait_frame holds the application to what the output side can show: by
// default it returns once the output thread has taken the frame handed over
// before (one frame on its way out, one waiting), so that every submitted
// frame is woven and presented and none is drawn only to be replaced; then
// it paces by display time (at most one frame a display period). The wait
// is bounded (k_throttle_bound_ns): an output side that does not move for
// that long is taken as stuck, said once, and until it moves again
// wait_frame paces by display time alone, the newest frame replacing the
// one not taken (counted). HVN_D3D11_THROTTLE=presented waits for the frame
// before to be presented instead, =0 not at all. Where the output side
// still reads an application image (a zero-copy frame not yet woven), that
// image's swapchain wait holds it back, bounded
// (comp_d3d11_compositor_wait_image_reads).
#include "comp_d3d11_compositor_record.h"

#include "comp_d3d11.h"
#include "comp_d3d11_direct.h"
#include "comp_d3d11_debug.h"
#include "comp_d3d11_renderer.h"
#include "comp_d3d11_state.h"
#include "comp_d3d11_swapchain.h"
#include "comp_d3d11_target.h"
#include "comp_d3d11_window.h"
#include "comp_xbridge.h"
#include "comp_native_qwerty.h"

#include "os/os_time.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <windows.h>
#include <d3d11_4.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_weave_logged{false};
std::atomic<bool> g_zc_color_logged{false};
int32_t g_view_size_events;
std::atomic<int> g_log_present_ns{-1};
std::atomic<int64_t> g_last_commit_any_ns{0};

DEBUG_GET_ONCE_SWITCH(color_legacy, "HVN_COLOR_LEGACY_UNORM_ENCODED", U_SWITCH_ON_IF_1, false)

bool
color_legacy()
{
	return debug_get_switch_color_legacy();
}

bool
log_present_ns()
{
	int v = g_log_present_ns.load();
	if (v < 0) {
		v = u_switch_get("HALVORN_LOG_PRESENT_NS", U_SWITCH_ON_IF_1, false) ? 1 : 0;
		g_log_present_ns.store(v);
	}
	return v == 1;
}

struct scoped_lock
{
	struct os_mutex *m;
	explicit scoped_lock(struct os_mutex *mutex) : m(mutex)
	{
		os_mutex_lock(m);
	}
	~scoped_lock()
	{
		os_mutex_unlock(m);
	}
	scoped_lock(const scoped_lock &) = delete;
	scoped_lock &
	operator=(const scoped_lock &) = delete;
};

// The application's immediate-context state, put back when the scope ends.
struct scoped_context_state
{
	comp_d3d11_context_state state;
	explicit scoped_context_state(ID3D11DeviceContext *context)
	{
		comp_d3d11_context_state_capture(&state, context);
	}
	~scoped_context_state()
	{
		comp_d3d11_context_state_restore(&state);
	}
	scoped_context_state(const scoped_context_state &) = delete;
	scoped_context_state &
	operator=(const scoped_context_state &) = delete;
};

void
describe_image(void *ctx, kvb_swapchain *xsc, uint32_t image_index, struct comp_native_zc_image *out)
{
	(void)ctx;
	out->exists = xsc != nullptr && image_index < xsc->image_count &&
	              comp_d3d11_swapchain_get_srv(xsc, image_index) != nullptr;
	out->width = 0;
	out->height = 0;
	if (xsc != nullptr) {
		comp_d3d11_swapchain_get_size(xsc, &out->width, &out->height);
		out->srgb = comp_d3d11_swapchain_is_srgb(xsc);
	}
}

bool
client_size(HWND hwnd, uint32_t *out_w, uint32_t *out_h)
{
	RECT rc;
	if (hwnd == nullptr || !GetClientRect(hwnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		return false;
	}
	*out_w = (uint32_t)(rc.right - rc.left);
	*out_h = (uint32_t)(rc.bottom - rc.top);
	return true;
}

// How often the swapchain wait looks again whether the output side is done
// with an image, and the output side whether its present was carried out.
constexpr DWORD k_image_poll_ms = 1;

// How long the output side waits for the device to carry out its present
// before it goes on: a present stuck longer than that (the driver, a loaded
// machine) is counted, and the next one may then wait inside Present.
constexpr int64_t k_presented_bound_ns = 1000000000ll;

// How long wait_frame waits for the output side to be ready for another
// frame: the output side's own bound for a present and a weave's time
// besides. A present under load on the test platform takes 65 to 270 ms.
constexpr int64_t k_throttle_bound_ns = k_presented_bound_ns + 250000000ll;

// The longest single sleep of the throttle wait between looks at the counts
// (the output thread's event wakes it sooner).
constexpr DWORD k_throttle_slice_ms = 4;

// How long layer_commit waits for the compositor mutex before it drops its
// frame.
constexpr int64_t k_commit_lock_bound_ns = 2000000000ll;

// An application call waiting for, or holding, the compositor mutex: fills
// give way while one is counted.
struct app_call
{
	struct comp_d3d11_compositor *c;
	explicit app_call(struct comp_d3d11_compositor *comp) : c(comp)
	{
		c->app_waiters.fetch_add(1);
	}
	~app_call()
	{
		c->app_waiters.fetch_sub(1);
	}
	app_call(const app_call &) = delete;
	app_call &
	operator=(const app_call &) = delete;
};

// Releases a mutex taken by a timed lock when the scope ends.
struct adopted_lock
{
	struct os_mutex *m;
	explicit adopted_lock(struct os_mutex *mutex) : m(mutex) {}
	~adopted_lock()
	{
		os_mutex_unlock(m);
	}
	adopted_lock(const adopted_lock &) = delete;
	adopted_lock &
	operator=(const adopted_lock &) = delete;
};

// The submitted layers become the ones the weave and the fills read: the
// frame description and the layers in use, not the whole store.
void
take_submitted_layers(struct comp_layer_accum *dst, const struct comp_layer_accum *src)
{
	dst->data = src->data;
	dst->layer_count = src->layer_count;
	memcpy(dst->layers, src->layers, sizeof(src->layers[0]) * src->layer_count);
}

// Under the mutex: the target takes the window's client size.
void
resize_target_locked(struct comp_d3d11_compositor *c, uint32_t w, uint32_t h)
{
	uint32_t tw = 0;
	uint32_t th = 0;
	comp_d3d11_target_get_size(c->target, &tw, &th);
	if (w == tw && h == th) {
		return;
	}
	U_LOG_I("Window resized: %ux%u -> %ux%u", tw, th, w, h);
	// The target lives on the scanout device under the split: the
	// application device's protection has nothing to guard there.
	ID3D11Multithread *mt = c->split.active ? nullptr : c->multithread;
	if (mt != nullptr) {
		mt->Enter();
	}
	kvb_result xret = comp_d3d11_target_resize(c->target, w, h);
	if (mt != nullptr) {
		mt->Leave();
	}
	if (xret == KVB_SUCCESS) {
		c->output_width = w;
		c->output_height = h;
	} else {
		U_LOG_E("Failed to resize target");
	}
}

} // namespace

int64_t
d3d11_frame_period_ns(const struct comp_d3d11_compositor *c)
{
	return comp_native_frame_period_ns(c->refresh_rate_hz);
}

bool
d3d11_image_reads_done(const struct comp_d3d11_compositor *c, uint64_t seq)
{
	// A newer handover replaced the frame (its inputs are gone), or the
	// output side wove it.
	return seq == 0 || c->woven_seq.load() >= seq || c->handover_seq.load() > seq;
}

bool
comp_d3d11_compositor_wait_image_reads(struct comp_d3d11_compositor *c, uint64_t seq, int64_t timeout_ns)
{
	const int64_t deadline = os_monotonic_get_ns() + (timeout_ns > 0 ? timeout_ns : 0);
	while (!d3d11_image_reads_done(c, seq)) {
		if (os_monotonic_get_ns() >= deadline) {
			return false;
		}
		Sleep(k_image_poll_ms);
	}
	return true;
}

/*
 *
 * Frame phases.
 *
 */

namespace {

enum d3d11_wait_phase
{
	D3D11_WAIT_OUTPUT,
	D3D11_WAIT_PACE,
	D3D11_WAIT_THROTTLE,
	D3D11_WAIT_COUNT,
};
const char *const k_wait_phase_names[D3D11_WAIT_COUNT] = {"output", "pace", "throttle"};

enum d3d11_commit_phase
{
	D3D11_COMMIT_LOCK,
	D3D11_COMMIT_COMPOSE,
	D3D11_COMMIT_HANDOVER,
	D3D11_COMMIT_COUNT,
};
const char *const k_commit_phase_names[D3D11_COMMIT_COUNT] = {"lock", "compose", "handover"};

enum d3d11_output_phase
{
	D3D11_OUTPUT_PACE,
	D3D11_OUTPUT_LOCK,
	D3D11_OUTPUT_WEAVE,
	D3D11_OUTPUT_PRESENT,
	D3D11_OUTPUT_COUNT,
};
const char *const k_output_phase_names[D3D11_OUTPUT_COUNT] = {"pace", "lock", "weave", "present"};

void
phase_mark(struct comp_frame_phases *p, uint32_t phase)
{
	comp_frame_phases_mark(p, phase, os_monotonic_get_ns());
}

} // namespace

void
d3d11_frame_phases_init(struct comp_d3d11_compositor *c)
{
	comp_frame_phases_init(&c->wait_phases, "d3d11 wait_frame", k_wait_phase_names, D3D11_WAIT_COUNT);
	comp_frame_phases_init(&c->commit_phases, "d3d11 commit", k_commit_phase_names, D3D11_COMMIT_COUNT);
	comp_frame_phases_init(&c->output_phases, "d3d11 output", k_output_phase_names, D3D11_OUTPUT_COUNT);
}

/*
 *
 * Frame timing.
 *
 */

// Under the timing mutex.
static void
predict_locked(struct comp_d3d11_compositor *c,
               int64_t *out_frame_id,
               int64_t *out_wake_ns,
               int64_t *out_gpu_ns,
               int64_t *out_display_ns,
               int64_t *out_period_ns)
{
	const int64_t period = d3d11_frame_period_ns(c);
	const int64_t frame_id = ++c->frame_id;
	const int64_t now = os_monotonic_get_ns();
	int64_t horizon = 0;
	if (c->target != nullptr) {
		horizon = (int64_t)comp_d3d11_target_prediction_horizon_ns();
		comp_d3d11_target_mark_present_qpc();
	}
	const int64_t display = comp_native_predict_display_ns(now, horizon, period, c->last_predicted_display_ns);
	c->last_predicted_display_ns = display;
	if (out_frame_id != nullptr) {
		*out_frame_id = frame_id;
	}
	if (out_wake_ns != nullptr) {
		*out_wake_ns = now;
	}
	if (out_gpu_ns != nullptr) {
		*out_gpu_ns = period;
	}
	if (out_display_ns != nullptr) {
		*out_display_ns = display;
	}
	if (out_period_ns != nullptr) {
		*out_period_ns = period;
	}
}

static kvb_result
d3d11_compositor_predict_frame(kvb_compositor *xc,
                               int64_t *out_frame_id,
                               int64_t *out_wake_up_time_ns,
                               int64_t *out_predicted_gpu_time_ns,
                               int64_t *out_predicted_display_time_ns,
                               int64_t *out_predicted_display_period_ns)
{
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	scoped_lock lock(&c->timing_mutex);
	predict_locked(c, out_frame_id, out_wake_up_time_ns, out_predicted_gpu_time_ns, out_predicted_display_time_ns,
	               out_predicted_display_period_ns);
	return KVB_SUCCESS;
}

// Holds the application until a display period after its last release
// (at most one period), then notes this release. A late application goes at
// once; one within a period of the grid keeps to it, so that sleeping to the
// millisecond does not slow the rate.
static void
pace_release(struct comp_d3d11_compositor *c)
{
	const int64_t period = d3d11_frame_period_ns(c);
	int64_t release_at = 0;
	{
		scoped_lock lock(&c->timing_mutex);
		release_at = c->last_release_ns != 0 ? c->last_release_ns + period : 0;
	}
	int64_t now = os_monotonic_get_ns();
	const int64_t ahead = release_at - now;
	if (ahead >= 1000000 && ahead <= period) {
		Sleep((DWORD)(ahead / 1000000));
		now = os_monotonic_get_ns();
	}
	scoped_lock lock(&c->timing_mutex);
	c->last_release_ns = release_at != 0 && now - release_at < period && now >= release_at - period ? release_at : now;
}

// Whether the output side is ready for another frame under the
// compositor's throttle.
static bool
output_ready(const struct comp_d3d11_compositor *c)
{
	if (c->repaint_stop.load() != 0) {
		return true;
	}
	switch (c->throttle) {
	case D3D11_THROTTLE_TAKEN: return !c->app_frame_pending.load();
	case D3D11_THROTTLE_PRESENTED: return c->presented_seq.load() >= c->handover_seq.load();
	default: return true;
	}
}

// Holds the application until the output side is ready for another frame,
// at most k_throttle_bound_ns. A wait that reaches the bound marks the output
// side stuck: later waits go at once until it takes or finishes a frame.
static void
wait_for_output(struct comp_d3d11_compositor *c)
{
	if (c->throttle == D3D11_THROTTLE_OFF || c->repaint_thread == nullptr || output_ready(c)) {
		return;
	}
	if (c->throttle_stall_mark.load() == c->output_progress.load()) {
		return;
	}
	const int64_t deadline = os_monotonic_get_ns() + k_throttle_bound_ns;
	while (!output_ready(c)) {
		const int64_t left = deadline - os_monotonic_get_ns();
		if (left <= 0) {
			c->throttle_stall_mark.store(c->output_progress.load());
			const uint64_t n = c->counters.throttle_timeouts.fetch_add(1) + 1;
			if (n == 1 || n % 64 == 0) {
				U_LOG_W("D3D11 output: the output side was not ready for another frame within %lld ms \xe2\x80\x94 "
				        "frames are paced by display time until it moves (%llu so far; frame %llu handed over, "
				        "%llu presented)",
				        (long long)(k_throttle_bound_ns / 1000000), (unsigned long long)n,
				        (unsigned long long)c->handover_seq.load(), (unsigned long long)c->presented_seq.load());
			}
			return;
		}
		const int64_t left_ms = left / 1000000 + 1;
		WaitForSingleObject(c->output_event,
		                    left_ms < (int64_t)k_throttle_slice_ms ? (DWORD)left_ms : k_throttle_slice_ms);
	}
}

void
d3d11_output_note_progress(struct comp_d3d11_compositor *c)
{
	c->output_progress.fetch_add(1);
	if (c->output_event != nullptr) {
		SetEvent(c->output_event);
	}
}

static kvb_result
d3d11_compositor_wait_frame(kvb_compositor *xc,
                            int64_t *out_frame_id,
                            int64_t *out_predicted_display_time_ns,
                            int64_t *out_predicted_display_period_ns)
{
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	if (c->owns_window && comp_d3d11_window_get_hwnd(c->own_window) != nullptr) {
		if (!comp_d3d11_window_is_valid(c->own_window)) {
			U_LOG_I("Window closed - requesting session exit");
			return KVB_ERROR_COMPOSITOR_WINDOW_CLOSED;
		}
		if (comp_d3d11_window_is_in_size_move(c->own_window)) {
			comp_d3d11_window_wait_for_paint(c->own_window);
		}
	}
	// The output side's pace first, then display time.
	comp_frame_phases_begin(&c->wait_phases, os_monotonic_get_ns());
	wait_for_output(c);
	phase_mark(&c->wait_phases, D3D11_WAIT_OUTPUT);
	pace_release(c);
	phase_mark(&c->wait_phases, D3D11_WAIT_PACE);
	u_app_partition_throttle(&c->partition, (uint64_t)d3d11_frame_period_ns(c), c->split.active);
	phase_mark(&c->wait_phases, D3D11_WAIT_THROTTLE);
	comp_frame_phases_end_and_log(&c->wait_phases, os_monotonic_get_ns());
	comp_d3d11_target_set_wait_flag(c->target, c->partition.next_release_ns != 0);
	scoped_lock lock(&c->timing_mutex);
	predict_locked(c, out_frame_id, nullptr, nullptr, out_predicted_display_time_ns, out_predicted_display_period_ns);
	return KVB_SUCCESS;
}

static kvb_result
d3d11_compositor_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	(void)frame_id;
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	uint32_t w = 0;
	uint32_t h = 0;
	const bool sized = c->target != nullptr && client_size(c->hwnd, &w, &h);
	if (sized && c->repaint_thread == nullptr) {
		app_call waiting(c);
		scoped_lock lock(&c->mutex);
		resize_target_locked(c, w, h);
	}
	scoped_lock lock(&c->accum_mutex);
	if (sized && c->repaint_thread != nullptr) {
		// Only the output thread presents, so only it may resize the
		// chain: it does so before its next weave.
		c->resize_width = w;
		c->resize_height = h;
	}
	c->app_accum.layer_count = 0;
	return KVB_SUCCESS;
}

static kvb_result
d3d11_compositor_discard_frame(kvb_compositor *xc, int64_t frame_id)
{
	(void)frame_id;
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	scoped_lock lock(&c->accum_mutex);
	c->app_accum.layer_count = 0;
	return KVB_SUCCESS;
}

/*
 *
 * Layers.
 *
 */

static kvb_result
d3d11_compositor_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	scoped_lock lock(&c->accum_mutex);
	kvb_result xret = comp_layer_accum_begin(&c->app_accum, data);
	c->frame_in_progress.store(true);
	return xret;
}

static kvb_result
d3d11_compositor_layer_projection(kvb_compositor *xc,
                                  kvb_device *xdev,
                                  kvb_swapchain *const xsc[],
                                  const kvb_layer_data *data)
{
	(void)xdev;
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	scoped_lock lock(&c->accum_mutex);
	return comp_layer_accum_projection(&c->app_accum, xsc, data);
}

static kvb_result
d3d11_compositor_layer_projection_depth(kvb_compositor *xc,
                                        kvb_device *xdev,
                                        kvb_swapchain *const xsc[],
                                        kvb_swapchain *const d_xsc[],
                                        const kvb_layer_data *data)
{
	(void)xdev;
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	scoped_lock lock(&c->accum_mutex);
	return comp_layer_accum_projection_depth(&c->app_accum, xsc, d_xsc, data);
}

static kvb_result
d3d11_compositor_layer_single(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	(void)xdev;
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	scoped_lock lock(&c->accum_mutex);
	return comp_layer_accum_single(&c->app_accum, xsc, data);
}

static kvb_result
d3d11_compositor_layer_passthrough(kvb_compositor *xc, kvb_device *xdev, const kvb_layer_data *data)
{
	(void)xc;
	(void)xdev;
	(void)data;
	return KVB_SUCCESS;
}

/*
 *
 * Commit.
 *
 */

// The simulated devices' display-mode and rendering-mode keys.
static void
keyboard_switches(struct comp_d3d11_compositor *c, const kvb_rendering_mode *mode)
{
	bool enable_3d = false;
	if (comp_native_keyboard_switches(c->xdev, c->xsysd, mode, c->legacy != 0, &c->last_3d_mode_index,
	                                  &enable_3d)) {
		kvb_dp_d3d11_request_display_mode(c->dp, enable_3d);
	}
}

static void
view_size_diagnostics(struct comp_d3d11_compositor *c)
{
	uint32_t vw = 0;
	uint32_t vh = 0;
	comp_d3d11_renderer_get_view_size(c->renderer, &vw, &vh);
	comp_native_view_size_report(&c->layer_accum, vw, vh, c->legacy != 0, &g_view_size_events);
}

static void
rear_budget_zones(struct comp_d3d11_compositor *c)
{
	if (!comp_rear_budget_is_armed(&c->rear_budget)) {
		return;
	}
	kvb_rect rects[COMP_NATIVE_MAX_MASK_RECTS];
	const uint32_t n = comp_native_zone_rects(&c->layer_accum, rects, nullptr, COMP_NATIVE_MAX_MASK_RECTS);
	uint32_t w = 0;
	uint32_t h = 0;
	if (!client_size(c->hwnd != nullptr ? c->hwnd : c->position_hwnd, &w, &h) && c->shared_texture != nullptr) {
		D3D11_TEXTURE2D_DESC td;
		c->shared_texture->GetDesc(&td);
		w = td.Width;
		h = td.Height;
	}
	struct comp_rear_budget_rectf norm[COMP_NATIVE_MAX_MASK_RECTS];
	const uint32_t count = comp_native_normalize_rects(rects, n, w, h, norm, COMP_NATIVE_MAX_MASK_RECTS);
	comp_rear_budget_set_zones(&c->rear_budget, norm, count, (uint64_t)os_monotonic_get_ns());
}

// Under the split: the frame's atlas goes on the bridge. A new tile grid or
// view count starts a new layout generation; slots of older generations are
// no longer woven.
static void
submit_to_bridge(struct comp_d3d11_compositor *c, const struct comp_native_layout *layout)
{
	struct comp_d3d11_split *s = &c->split;
	if (layout->view_count == 0 || layout->tile_columns == 0 || layout->tile_rows == 0) {
		return;
	}
	const uint64_t before = s->layout.generation;
	if (comp_split_layout_note(&s->layout, &comp_split_profile_d3d11, layout->tile_columns, layout->tile_rows,
	                           layout->view_count)) {
		U_LOG_W("#918: layout generation %llu \xe2\x80\x94 %ux%u tiles of %ux%u, %u view(s) submitted; slots from "
		        "generation %llu are no longer weavable",
		        (unsigned long long)s->layout.generation, layout->tile_columns, layout->tile_rows,
		        layout->view_width, layout->view_height, layout->view_count, (unsigned long long)before);
	}
	const uint32_t cw = layout->tile_columns * layout->view_width;
	const uint32_t ch = layout->tile_rows * layout->view_height;
	comp_xbridge_bind_atlas(s->bridge, comp_d3d11_renderer_get_atlas_shared_handle(c->renderer),
	                        comp_d3d11_renderer_get_atlas_generation(c->renderer));
	comp_xbridge_set_content_size(s->bridge, cw, ch, s->layout.generation);
	s->atlas_seq++;
	comp_xbridge_submit_atlas(s->bridge, s->atlas_seq, s->layout.generation, comp_d3d11_renderer_get_atlas(c->renderer),
	                          cw, ch);
}

// Under the split, before the atlas is submitted: the 2D-under backdrop and
// the Local-2D layers are staged on the bridge's planes. A frame that stages
// nothing says so in its frame description, with its canvas region and
// backdrop size, and unbinds the Local-2D plane.
static void
split_prepare_2d(struct comp_d3d11_compositor *c, const struct comp_native_region *canvas)
{
	d3d11_bind_zone_mask_plane(c);
	uint32_t tw = 0;
	uint32_t th = 0;
	comp_d3d11_target_get_size(c->target, &tw, &th);
	c->zones.backdrop_view =
	    d3d11_flatten_backdrop_2d(c, tw, th, &c->zones.backdrop_width, &c->zones.backdrop_height);
	if (d3d11_composite_zone_mask(c, false, true, comp_d3d11_target_get_rtv(c->target), tw, th, canvas, -1)) {
		return;
	}
	struct comp_xbridge_frame_meta meta = {};
	if (canvas->valid) {
		meta.dst_x = (uint32_t)canvas->x;
		meta.dst_y = (uint32_t)canvas->y;
		meta.dst_width = canvas->width;
		meta.dst_height = canvas->height;
	}
	meta.backdrop_width = c->zones.backdrop_view != nullptr ? c->zones.backdrop_width : 0;
	meta.backdrop_height = c->zones.backdrop_view != nullptr ? c->zones.backdrop_height : 0;
	comp_xbridge_set_frame_meta(c->split.bridge, &meta);
	comp_xbridge_bind_plane(c->split.bridge, COMP_XBRIDGE_PLANE_LOCAL2D, nullptr, 0, 28, 0, 0);
}

static kvb_result
commit_locked(struct comp_d3d11_compositor *c)
{
	u_atlas_capture_poll(&c->capture, c->capture_mailbox_ok ? &c->capture_mailbox : nullptr);
	if (log_present_ns()) {
		const int64_t now = os_monotonic_get_ns();
		const int64_t last = g_last_commit_any_ns.exchange(now);
		if (last != 0) {
			U_LOG_W("[CLIENT_FRAME_NS] client=%p dt_ns=%lld", (void *)c->hwnd, (long long)(now - last));
		}
	}

	// Eyes and the current rendering mode.
	const kvb_rendering_mode *mode = comp_native_active_mode(c->xdev);
	kvb_eye_positions from_dp = {};
	const bool dp_eyes = kvb_dp_d3d11_get_predicted_eye_positions(c->dp, &from_dp) && from_dp.valid;
	kvb_eye_positions eyes = {};
	comp_native_eyes_resolve(dp_eyes ? &from_dp : nullptr, mode, &eyes);
	if (mode != nullptr) {
		c->mode_hardware_3d = mode->hardware_display_3d ? 1 : 0;
		if (mode->tile_columns != 0) {
			comp_d3d11_renderer_set_tile_layout(c->renderer, mode->tile_columns, mode->tile_rows);
		}
	}
	keyboard_switches(c, mode);
	mode = comp_native_active_mode(c->xdev);

	// Layer kinds and the canvas region.
	bool has_zone_3d = false;
	bool has_local_2d = false;
	for (uint32_t i = 0; i < c->layer_accum.layer_count; i++) {
		const uint32_t type = c->layer_accum.layers[i].data.type;
		has_zone_3d = has_zone_3d || type == KVB_LAYER_ZONE_3D;
		has_local_2d = has_local_2d || type == KVB_LAYER_LOCAL_2D;
	}
	rear_budget_zones(c);
	struct comp_native_region canvas = {};
	uint32_t client_w = 0;
	uint32_t client_h = 0;
	const bool have_client = client_size(c->hwnd != nullptr ? c->hwnd : c->position_hwnd, &client_w, &client_h);
	d3d11_update_zone_wish_mask(c, has_zone_3d, has_local_2d);
	d3d11_publish_zone_mask(c);
	if ((has_zone_3d || has_local_2d || d3d11_zone_authored_active(c)) && have_client) {
		canvas.valid = true;
		canvas.width = client_w;
		canvas.height = client_h;
	}

	// Output and view size.
	uint32_t out_w = c->output_width;
	uint32_t out_h = c->output_height;
	if (c->target != nullptr) {
		comp_d3d11_target_get_size(c->target, &out_w, &out_h);
	} else if (canvas.valid) {
		out_w = canvas.width;
		out_h = canvas.height;
	}
	if (!c->legacy && mode != nullptr && mode->view_width_pixels != 0) {
		uint32_t vw = 0;
		uint32_t vh = 0;
		if (comp_native_view_size_from_mode(mode, canvas.valid, canvas.width, canvas.height, !c->owns_window, out_w,
		                                    out_h, &vw, &vh)) {
			uint32_t cw = 0;
			uint32_t ch = 0;
			comp_d3d11_renderer_get_view_size(c->renderer, &cw, &ch);
			if (vw != cw || vh != ch) {
				comp_d3d11_renderer_resize(c->renderer, vw, vh, c->dp != nullptr ? vh : out_h);
			}
		}
	} else if (c->legacy) {
		// The view size is locked, but a grid that grew (2 x 1 to 2 x 2) needs
		// a larger atlas: the grow-only fit reallocates only then.
		uint32_t cw = 0;
		uint32_t ch = 0;
		comp_d3d11_renderer_get_view_size(c->renderer, &cw, &ch);
		if (cw != 0 && ch != 0) {
			comp_d3d11_renderer_resize(c->renderer, cw, ch, c->dp != nullptr ? ch : out_h);
		}
	}

	// Layout and the zero-copy test.
	struct comp_native_layout layout = {};
	comp_d3d11_renderer_get_layout(c->renderer, &c->layer_accum, &layout);
	c->weave_layout = layout;

	// The application's image is never the atlas under the split: the bridge
	// carries the renderer's shared atlas.
	ID3D11ShaderResourceView *zc_view = nullptr;
	const enum comp_native_zc_verdict zc =
	    comp_native_zero_copy_check(&c->layer_accum, mode, c->split.active != 0, color_legacy(),
	                                COMP_NATIVE_ROWS_TOP_DOWN, describe_image, nullptr);
	if (zc == COMP_NATIVE_ZC_OK) {
		const struct comp_layer *l = &c->layer_accum.layers[0];
		zc_view = comp_d3d11_swapchain_get_srv(l->sc_array[0], l->data.proj.v[0].sub.image_index);
	} else if (zc == COMP_NATIVE_ZC_COLOR_NEEDS_ENCODE && !g_zc_color_logged.exchange(true)) {
		U_LOG_W("[ZC] refused: reason=color_needs_encode \xe2\x80\x94 a UNORM swapchain is scene-linear and owes the "
		        "sRGB encode, which only the compose path can apply (#1589)");
	}
	const bool zero_copy = zc_view != nullptr;

	view_size_diagnostics(c);

	if (zero_copy) {
		d3d11_compositor_dispatch_capture_zerocopy(c, zc_view);
	} else {
		if (c->split.active) {
			// The bridge may still be reading the previous atlas.
			comp_xbridge_wait_atlas_copy_done(c->split.bridge);
		}
		kvb_dp_window_metrics metrics = {};
		const bool have_metrics = comp_d3d11_compositor_get_panel_info(&c->base, &metrics);
		kvb_result xret = comp_d3d11_renderer_draw_projection_pass(
		    c->renderer, &c->layer_accum, &eyes, out_w, out_h, have_metrics ? &metrics : nullptr, &layout);
		if (xret != KVB_SUCCESS) {
			U_LOG_E("Failed to render projection pass");
			return xret;
		}
		d3d11_compositor_dispatch_capture(c, U_ATLAS_CAPTURE_PROJECTION);
		xret = comp_d3d11_renderer_draw_window_space_pass(c->renderer, &c->layer_accum, out_w, out_h, &layout);
		if (xret != KVB_SUCCESS) {
			U_LOG_E("Failed to render window-space pass");
			return xret;
		}
	}

	if (c->target != nullptr) {
		if (c->split.active) {
			if (c->dp != nullptr) {
				split_prepare_2d(c, &canvas);
			}
			submit_to_bridge(c, &layout);
		}
		if (comp_d3d11_debug_is_active(c->debug_readback)) {
			comp_d3d11_debug_update_preview(c->debug_readback, c->context,
			                                comp_d3d11_renderer_get_atlas(c->renderer));
		}
		// What the output side weaves with; a repaint replays the same.
		c->weave_inputs.canvas = canvas;
		c->weave_inputs.eyes = eyes;
		c->weave_inputs.zero_copy = zero_copy;
		c->weave_inputs.zero_copy_view = zc_view;
		if (c->dp != nullptr) {
			if (!g_weave_logged.exchange(true)) {
				U_LOG_W("D3D11 weaving via display processor interface");
			}
			c->repaint_armed.store(!zero_copy);
		}
		os_mutex_lock(&c->timing_mutex);
		c->pending_display_ns = c->last_predicted_display_ns;
		os_mutex_unlock(&c->timing_mutex);
		// The handover: a zero-copy frame's image is read by the weave, after
		// this commit; its swapchain wait holds it until then.
		const uint64_t seq = c->handover_seq.load() + 1;
		c->handover_seq.store(seq);
		if (zero_copy) {
			const struct comp_layer *l = &c->layer_accum.layers[0];
			comp_d3d11_swapchain_note_read(l->sc_array[0], l->data.proj.v[0].sub.image_index, seq);
		}
		if (c->repaint_thread != nullptr) {
			if (c->app_frame_pending.exchange(true)) {
				const uint64_t n = c->counters.frames_replaced.fetch_add(1) + 1;
				if (n == 1 || n % 256 == 0) {
					U_LOG_I("D3D11 output: a frame was replaced by a newer one before it went out (%llu so far)",
					        (unsigned long long)n);
				}
			}
			ResetEvent(c->idle_event);
		}
		d3d11_compositor_dispatch_capture(c, U_ATLAS_CAPTURE_ATLAS);
		return KVB_SUCCESS;
	}

	// Offscreen shared-texture output.
	if (c->dp != nullptr && c->shared_rtv != nullptr) {
		ID3D11ShaderResourceView *atlas = zc_view;
		if (atlas == nullptr) {
			atlas = d3d11_crop_atlas_for_dp(c, comp_d3d11_renderer_get_atlas_srv(c->renderer),
			                                layout.tile_columns * layout.view_width,
			                                layout.tile_rows * layout.view_height);
		}
		D3D11_TEXTURE2D_DESC td;
		c->shared_texture->GetDesc(&td);
		uint32_t bw = 0;
		uint32_t bh = 0;
		ID3D11ShaderResourceView *backdrop = d3d11_flatten_backdrop_2d(c, td.Width, td.Height, &bw, &bh);
		kvb_dp_d3d11_set_background_2d(c->dp, backdrop, bw, bh);
		c->context->OMSetRenderTargets(1, &c->shared_rtv, nullptr);
		D3D11_VIEWPORT vp = {0.0f, 0.0f, (float)td.Width, (float)td.Height, 0.0f, 1.0f};
		c->context->RSSetViewports(1, &vp);
		kvb_dp_d3d11_process_atlas(c->dp, c->context, atlas, layout.view_width, layout.view_height,
		                           layout.tile_columns, layout.tile_rows, 28, td.Width, td.Height,
		                           canvas.valid ? canvas.x : 0, canvas.valid ? canvas.y : 0,
		                           canvas.valid ? canvas.width : 0, canvas.valid ? canvas.height : 0);
		d3d11_composite_zone_mask(c, false, false, c->shared_texture, td.Width, td.Height, &canvas, -1);
	}
	c->context->Flush();
	// Nothing is presented here: the frame ends with the flush.
	d3d11_compositor_dispatch_capture(c, U_ATLAS_CAPTURE_ATLAS);
	return KVB_SUCCESS;
}

void
d3d11_output_app_frame(struct comp_d3d11_compositor *c)
{
	comp_frame_phases_begin(&c->output_phases, os_monotonic_get_ns());
	// The late-weave pacing waits on the chain: never under the mutex.
	if (c->dp != nullptr) {
		comp_d3d11_target_weave_mark(c->target, (uint64_t)c->pending_display_ns, c->mode_hardware_3d != 0);
	}
	phase_mark(&c->output_phases, D3D11_OUTPUT_PACE);
	bool present = false;
	ID3D11Multithread *mt = nullptr;
	uint64_t seq = 0;
	{
		scoped_lock lock(&c->mutex);
		phase_mark(&c->output_phases, D3D11_OUTPUT_LOCK);
		// The newest frame handed over.
		seq = c->handover_seq.load();
		// A degraded bridge takes no more frames: without retiring, the
		// split would weave its last slot for ever.
		if (c->split.active && comp_xbridge_is_quiesced(c->split.bridge)) {
			d3d11_split_retire_locked(c, COMP_SPLIT_BRIDGE_DEGRADED_MESSAGE, COMP_SPLIT_BRIDGE_DEGRADED);
		}
		uint32_t rw = 0;
		uint32_t rh = 0;
		os_mutex_lock(&c->accum_mutex);
		rw = c->resize_width;
		rh = c->resize_height;
		c->resize_width = 0;
		c->resize_height = 0;
		os_mutex_unlock(&c->accum_mutex);
		if (rw != 0 && rh != 0) {
			resize_target_locked(c, rw, rh);
		}
		// On the application's device the weave shares its immediate context;
		// the protection stays entered until the present is queued.
		mt = c->split.active ? nullptr : c->multithread;
		if (mt != nullptr) {
			mt->Enter();
		}
		comp_d3d11_context_state saved;
		if (!c->split.active) {
			comp_d3d11_context_state_capture(&saved, c->context);
		}
		if (comp_d3d11_target_bind_and_clear(c->target, nullptr) != KVB_SUCCESS) {
			U_LOG_E("Failed to acquire target");
		} else {
			bool woven = false;
			if (c->dp != nullptr) {
				if (!c->split.active) {
					uint32_t tw = 0;
					uint32_t th = 0;
					comp_d3d11_target_get_size(c->target, &tw, &th);
					d3d11_composite_zone_mask(c, false, true, comp_d3d11_target_get_rtv(c->target), tw, th,
					                          &c->weave_inputs.canvas, -1);
				}
				woven = d3d11_dp_weave(c, false);
			}
			if (c->split.active && !woven) {
				// The panel keeps the last woven frame.
				comp_d3d11_split_note_skipped_present(&c->split, "the app frame");
			} else {
				d3d11_render_hud_overlay(c, false, &c->weave_inputs.eyes);
				present = true;
			}
		}
		if (!c->split.active) {
			comp_d3d11_context_state_restore(&saved);
		}
		// Woven (or given up): the frame's images are the application's again.
		c->woven_seq.store(seq);
	}
	phase_mark(&c->output_phases, D3D11_OUTPUT_WEAVE);
	if (d3d11_output_present(c, mt, present)) {
		c->counters.frames_presented.fetch_add(1);
	}
	c->presented_seq.store(seq);
	d3d11_output_note_progress(c);
	phase_mark(&c->output_phases, D3D11_OUTPUT_PRESENT);
	comp_frame_phases_end_and_log(&c->output_phases, os_monotonic_get_ns());
	comp_d3d11_window_signal_frame_presented(c->own_window);
}

namespace {

bool
platform_present_keeps_srgb_state()
{
	static const bool keeps = [] {
		HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
		return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
	}();
	return keeps;
}

} // namespace

bool (*d3d11_present_keeps_srgb_state)(void) = platform_present_keeps_srgb_state;

bool
d3d11_output_present(struct comp_d3d11_compositor *c, ID3D11Multithread *mt, bool present)
{
	const bool queued = present && mt != nullptr && c->presented_query != nullptr;
	if (mt != nullptr && !c->present_protected) {
		mt->Leave();
		mt = nullptr;
	}
	kvb_result xret = KVB_SUCCESS;
	if (present) {
		xret = c->present(c->target, 1);
	}
	if (queued) {
		c->context->End(c->presented_query);
	}
	if (mt != nullptr) {
		mt->Leave();
	}
	if (xret != KVB_SUCCESS) {
		U_LOG_E("Failed to present");
	}
	if (queued && !c->wait_presented(c, k_presented_bound_ns)) {
		const uint64_t n = c->counters.presents_late.fetch_add(1) + 1;
		if (n == 1 || n % 64 == 0) {
			U_LOG_W("D3D11 output: a present was not carried out within %lld ms \xe2\x80\x94 the output side goes on "
			        "(%llu so far)",
			        (long long)(k_presented_bound_ns / 1000000), (unsigned long long)n);
		}
	}
	return present && xret == KVB_SUCCESS;
}

bool
d3d11_output_wait_presented(struct comp_d3d11_compositor *c, int64_t bound_ns)
{
	const int64_t deadline = os_monotonic_get_ns() + bound_ns;
	// The first look submits the query; the later ones only look.
	for (UINT flags = 0;; flags = D3D11_ASYNC_GETDATA_DONOTFLUSH) {
		const HRESULT hr = c->context->GetData(c->presented_query, nullptr, 0, flags);
		if (hr == S_OK) {
			return true;
		}
		if (FAILED(hr) || c->repaint_stop.load() != 0 || os_monotonic_get_ns() >= deadline) {
			return false;
		}
		Sleep(k_image_poll_ms);
	}
}

static kvb_result
d3d11_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle)
{
	(void)sync_handle;
	struct comp_d3d11_compositor *c = comp_d3d11_compositor_from_xc(xc);
	try {
		const int64_t t0 = os_monotonic_get_ns();
		comp_frame_phases_begin(&c->commit_phases, t0);
		kvb_result xret = KVB_SUCCESS;
		{
			app_call waiting(c);
			if (os_mutex_timedlock(&c->mutex, k_commit_lock_bound_ns) != 0) {
				const uint64_t n = c->counters.commits_dropped.fetch_add(1) + 1;
				if (n == 1 || n % 64 == 0) {
					U_LOG_W("D3D11 commit: the compositor stayed busy for 2 s \xe2\x80\x94 frame dropped (%llu so "
					        "far)",
					        (unsigned long long)n);
				}
				c->frame_in_progress.store(false);
				return KVB_SUCCESS;
			}
			adopted_lock lock(&c->mutex);
			phase_mark(&c->commit_phases, D3D11_COMMIT_LOCK);
			const int64_t waited = os_monotonic_get_ns() - t0;
			int64_t prev = c->lock_wait_max_ns.load();
			while (waited > prev && !c->lock_wait_max_ns.compare_exchange_weak(prev, waited)) {
			}
			{
				scoped_lock accum(&c->accum_mutex);
				take_submitted_layers(&c->layer_accum, &c->app_accum);
			}
			{
				scoped_context_state saved(c->context);
				c->frame_in_progress.store(false);
				xret = commit_locked(c);
			}
		}
		phase_mark(&c->commit_phases, D3D11_COMMIT_COMPOSE);
		if (xret != KVB_SUCCESS || c->target == nullptr) {
			return xret;
		}
		if (c->repaint_thread != nullptr) {
			SetEvent(c->wake_event);
		} else {
			d3d11_output_app_frame(c);
		}
		phase_mark(&c->commit_phases, D3D11_COMMIT_HANDOVER);
		comp_frame_phases_end_and_log(&c->commit_phases, os_monotonic_get_ns());
		return KVB_SUCCESS;
	} catch (...) {
		U_LOG_E("d3d11_compositor_layer_commit: unexpected exception");
		return KVB_ERROR_D3D;
	}
}

static kvb_result
d3d11_compositor_layer_commit_with_semaphore(kvb_compositor *xc,
                                             struct kvb_compositor_semaphore *sem,
                                             uint64_t value)
{
	(void)sem;
	(void)value;
	return d3d11_compositor_layer_commit(xc, (kvb_native_handle)0);
}

void
d3d11_compositor_fill_frame_ops(struct comp_d3d11_compositor *c)
{
	kvb_compositor *xc = &c->base.base;
	xc->predict_frame = d3d11_compositor_predict_frame;
	xc->wait_frame = d3d11_compositor_wait_frame;
	xc->begin_frame = d3d11_compositor_begin_frame;
	xc->discard_frame = d3d11_compositor_discard_frame;
	xc->layer_begin = d3d11_compositor_layer_begin;
	xc->layer_projection = d3d11_compositor_layer_projection;
	xc->layer_zone_3d = d3d11_compositor_layer_projection;
	xc->layer_projection_depth = d3d11_compositor_layer_projection_depth;
	xc->layer_quad = d3d11_compositor_layer_single;
	xc->layer_cube = d3d11_compositor_layer_single;
	xc->layer_cylinder = d3d11_compositor_layer_single;
	xc->layer_equirect1 = d3d11_compositor_layer_single;
	xc->layer_equirect2 = d3d11_compositor_layer_single;
	xc->layer_window_space = d3d11_compositor_layer_single;
	xc->layer_local_2d = d3d11_compositor_layer_single;
	xc->layer_passthrough = d3d11_compositor_layer_passthrough;
	xc->layer_commit = d3d11_compositor_layer_commit;
	xc->layer_commit_with_semaphore = d3d11_compositor_layer_commit_with_semaphore;
}
