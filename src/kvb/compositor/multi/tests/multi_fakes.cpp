/*
 * Implements the test doubles behind the real interfaces. A single process-wide clock moves only
 * when the code under test sleeps or when a fence or semaphore wait times out. The native
 * compositor's function table records every call into a mutex-guarded list and reports success.
 * Pacers from the app-pacer factory append "<index> <op> <frame id>" lines to one shared journal.
 * Swapchains, fences and semaphores only flag their destruction, and the window ops work on a
 * window_state. env() ties the clock, the window ops and the window state into a multi_env with no
 * main-loop thread, so tests step the loop themselves. The readers native_calls, pacer_journal,
 * clock_sleeps and sink_events all return copies taken under the matching lock.
 */
#include "multi_fakes.h"

#include <cstdlib>
#include <cstring>

namespace multi_test {

/*
 * Clock.
 */

clock &
the_clock()
{
	// A function-local static, so there is one clock for the whole process and every test shares
	// it. State carries over between tests unless clock_reset runs first, which
	// multi_fixture::make does.
	static clock c;
	return c;
}

void
clock_reset()
{
	clock &c = the_clock();
	std::lock_guard<std::mutex> lock(c.mutex);
	// Every test starts from kStart, so predicted times such as kStart + 2 * kPeriod come out the
	// same in each run.
	c.now = kStart;
	c.sleeps.clear();
}

std::vector<int64_t>
clock_sleeps()
{
	clock &c = the_clock();
	std::lock_guard<std::mutex> lock(c.mutex);
	// Returns a copy, so the caller can inspect it while other threads go on appending sleeps.
	return c.sleeps;
}

static int64_t
env_now(void *)
{
	// The context argument is ignored; the time always comes from the one static clock.
	return the_clock().now.load();
}

static void
env_sleep_ns(void *, struct multi_sleeper *, int64_t length_ns)
{
	clock &c = the_clock();
	{
		std::lock_guard<std::mutex> lock(c.mutex);
		// A sleep never blocks. It logs its length as given, even when zero or negative, and then
		// moves the clock by that length. A 3000 ms sleep therefore shows up as one entry of 3000
		// * kMs, and now jumps by the same amount.
		c.sleeps.push_back(length_ns);
	}
	// The add is atomic but happens outside the mutex, so the sleeps list and now are not updated
	// as one step.
	c.now += length_ns;
}

/*
 * Wrapped native compositor.
 */

static native *
nat(kvb_compositor *xc)
{
	// The cast works only because native_create hands out &n->base.base, the address at the start
	// of a native.
	return reinterpret_cast<native *>(xc);
}

static kvb_result
record(kvb_compositor *xc, call c)
{
	native *n = nat(xc);
	std::lock_guard<std::mutex> lock(n->mutex);
	// Every fake entry point goes through here and returns KVB_SUCCESS, so the wrapped compositor
	// fails only in import_fence.
	n->calls.push_back(std::move(c));
	return KVB_SUCCESS;
}

static call
op(const char *name, int64_t a = 0, int64_t b = 0)
{
	call c;
	c.op = name;
	c.a = a;
	c.b = b;
	return c;
}

static call
layer_call(const char *name, kvb_device *xdev, const kvb_layer_data *data, kvb_swapchain *const *xscs, size_t count)
{
	// For layer calls, a holds the view count and b the layer type. A stereo projection therefore
	// records a = 2, which the mono and keys tests compare against.
	call c = op(name, data->view_count, data->type);
	c.xdev = xdev;
	c.data = *data;
	// Copies count pointers: view_count for projection and zone-3D layers, 1 for quads and cubes.
	for (size_t i = 0; i < count; i++) {
		c.xscs.push_back(xscs[i]);
	}
	return c;
}

static kvb_result
n_get_props(kvb_compositor *xc, const kvb_swapchain_create_info *, kvb_swapchain_create_properties *)
{
	// The create properties are left untouched; only the call is recorded.
	return record(xc, op("get_swapchain_create_properties"));
}

static kvb_result
n_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *, kvb_swapchain **out_xsc)
{
	*out_xsc = &swapchain_create()->base;
	return record(xc, op("create_swapchain"));
}

static kvb_result
n_import_fence(kvb_compositor *xc, kvb_native_handle handle, struct kvb_compositor_fence **out_xcf)
{
	native *n = nat(xc);
	// The attempt is recorded before the result is decided, so even a failed import appears in the
	// call list.
	record(xc, op("import_fence"));
	// A null config.fence makes every import fail with the fence error. Otherwise the same fence
	// object is handed out on every import.
	if (n->config.fence == nullptr) {
		return KVB_ERROR_NATIVE_HANDLE_FENCE_ERROR;
	}
	*out_xcf = n->config.fence;
	return KVB_SUCCESS;
}

static kvb_result
n_begin_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	return record(xc, op("begin_session", info->view_type));
}

static kvb_result
n_end_session(kvb_compositor *xc)
{
	return record(xc, op("end_session"));
}

static kvb_result
n_predict_frame(kvb_compositor *xc, int64_t *out_frame_id, int64_t *out_wake, int64_t *out_gpu, int64_t *out_display, int64_t *out_period)
{
	native *n = nat(xc);
	// now is read once, so the wake, GPU and display times all come from the same instant. With
	// the defaults, at kStart the wake time is kStart and the display time is kStart + 33333332.
	int64_t now = the_clock().now.load();
	int64_t id;
	{
		std::lock_guard<std::mutex> lock(n->mutex);
		// frame_id starts at -1 and is pre-incremented under the lock, so the first prediction
		// gets id 0 and the next gets 1, even across threads.
		id = ++n->frame_id;
	}
	*out_frame_id = id;
	*out_wake = now + n->config.wake_ahead_ns;
	*out_gpu = now;
	*out_display = now + n->config.display_ahead_ns;
	*out_period = kPeriod;
	// Records a = frame id and b = predicted display time.
	return record(xc, op("predict_frame", id, *out_display));
}

static kvb_result
n_mark_frame(kvb_compositor *xc, int64_t frame_id, uint32_t point, int64_t)
{
	// Records a = frame id and b = timing point; the time argument is dropped.
	return record(xc, op("mark_frame", frame_id, point));
}

static kvb_result
n_begin_frame(kvb_compositor *xc, int64_t frame_id)
{
	return record(xc, op("begin_frame", frame_id));
}

static kvb_result
n_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	// Records a = blend mode and b = display time. multi_order reads a from the last layer_begin
	// to learn which blend mode was chosen.
	return record(xc, op("layer_begin", data->env_blend_mode, data->display_time_ns));
}

static kvb_result
n_layer_projection(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	return record(xc, layer_call("layer_projection", xdev, data, xsc, data->view_count));
}

static kvb_result
n_layer_projection_depth(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], kvb_swapchain *const d_xsc[],
                         const kvb_layer_data *data)
{
	// Colour views go first and depth views after them, so the depth of view i sits at
	// xscs[view_count + i]. The mono test checks exactly this through cl.xscs[cl.a].
	call c = layer_call("layer_projection_depth", xdev, data, xsc, data->view_count);
	for (uint32_t i = 0; i < data->view_count; i++) {
		c.xscs.push_back(d_xsc[i]);
	}
	return record(xc, std::move(c));
}

static kvb_result
n_layer_quad(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	// &xsc serves as a one-element array, so quads and cubes record a single swapchain.
	return record(xc, layer_call("layer_quad", xdev, data, &xsc, 1));
}

static kvb_result
n_layer_cube(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	return record(xc, layer_call("layer_cube", xdev, data, &xsc, 1));
}

static kvb_result
n_layer_zone_3d(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *const xsc[], const kvb_layer_data *data)
{
	return record(xc, layer_call("layer_zone_3d", xdev, data, xsc, data->view_count));
}

static kvb_result
n_layer_commit(kvb_compositor *xc, kvb_native_handle)
{
	return record(xc, op("layer_commit"));
}

static void
n_destroy(kvb_compositor *xc)
{
	native *n = nat(xc);
	// The flag lives outside the object, so a test can see the destruction after n has been
	// deleted below.
	if (n->destroyed != nullptr) {
		*n->destroyed = true;
	}
	delete n;
}

native *
native_create(const native_config &config)
{
	native *n = new native();
	// Zeroes the whole interface, so any function pointer not assigned below stays null.
	std::memset(&n->base, 0, sizeof(n->base));
	n->config = config;
	kvb_compositor *xc = &n->base.base;
	// Advertises exactly one swapchain format.
	xc->info.format_count = 1;
	xc->info.formats[0] = 29;
	xc->get_swapchain_create_properties = n_get_props;
	xc->create_swapchain = n_create_swapchain;
	xc->import_fence = n_import_fence;
	xc->begin_session = n_begin_session;
	xc->end_session = n_end_session;
	xc->predict_frame = n_predict_frame;
	xc->mark_frame = n_mark_frame;
	xc->begin_frame = n_begin_frame;
	xc->layer_begin = n_layer_begin;
	xc->layer_projection = n_layer_projection;
	xc->layer_projection_depth = n_layer_projection_depth;
	xc->layer_quad = n_layer_quad;
	// With the config flag false, the cube and zone-3D entries stay null, modelling a wrapped
	// compositor that lacks them.
	xc->layer_cube = config.layer_cube ? n_layer_cube : nullptr;
	xc->layer_zone_3d = config.layer_zone_3d ? n_layer_zone_3d : nullptr;
	xc->layer_commit = n_layer_commit;
	xc->destroy = n_destroy;
	return n;
}

std::vector<call>
native_calls(native *n)
{
	std::lock_guard<std::mutex> lock(n->mutex);
	// A snapshot copy; calls recorded later do not show up in it.
	return n->calls;
}

std::vector<std::string>
native_ops(native *n)
{
	std::vector<std::string> ops;
	// Keeps only the names, in the order the calls arrived.
	for (const call &c : native_calls(n)) {
		ops.push_back(c.op);
	}
	return ops;
}

void
native_clear(native *n)
{
	std::lock_guard<std::mutex> lock(n->mutex);
	n->calls.clear();
}

/*
 * App pacer.
 */

namespace {

// This one mutex guards both the journal and the pacer counter, shared by all pacers.
std::mutex g_pacer_mutex;
std::vector<std::string> g_pacer_journal;
// The next pacer index. pacer_factory_create resets it to 0, so the first client's pacer in a test
// is "0", as in the journal line "0 retired 7".
int g_pacer_count = 0;

// base must stay the first member, because every callback casts the u_pacing_app pointer back to
// pacer.
struct pacer
{
	struct u_pacing_app base;
	int index;
	// Frame ids handed out by this pacer start at 0 and go up by one per predict.
	int64_t next_id = 0;
	int64_t display_time_ns = kStart;
	// Starts at kPeriod; p_info can replace it, and p_predict uses it for the display time.
	int64_t period_ns = kPeriod;
};

void
journal(struct u_pacing_app *upa, const char *what, int64_t frame_id)
{
	pacer *p = reinterpret_cast<pacer *>(upa);
	std::lock_guard<std::mutex> lock(g_pacer_mutex);
	// Pacer 0 latching frame 7, for example, writes the line "0 latched 7".
	g_pacer_journal.push_back(std::to_string(p->index) + " " + what + " " + std::to_string(frame_id));
}

void
p_predict(struct u_pacing_app *upa, int64_t now_ns, int64_t *out_frame_id, int64_t *out_wake, int64_t *out_display, int64_t *out_period)
{
	pacer *p = reinterpret_cast<pacer *>(upa);
	*out_frame_id = p->next_id++;
	*out_wake = now_ns;
	*out_display = now_ns + 2 * p->period_ns;
	*out_period = p->period_ns;
	// Journaled after the outputs are set, so the line carries the new id. With the default
	// period, the display time is now + 33333332.
	journal(upa, "predict", *out_frame_id);
}

void
p_mark_point(struct u_pacing_app *upa, int64_t frame_id, enum u_timing_point point, int64_t)
{
	// Any timing point other than wake-up is journaled as "began".
	journal(upa, point == U_TIMING_POINT_WAKE_UP ? "woke" : "began", frame_id);
}

void
p_mark_discarded(struct u_pacing_app *upa, int64_t frame_id, int64_t)
{
	journal(upa, "discarded", frame_id);
}

void
p_mark_delivered(struct u_pacing_app *upa, int64_t frame_id, int64_t, int64_t)
{
	journal(upa, "delivered", frame_id);
}

void
p_mark_gpu_done(struct u_pacing_app *upa, int64_t frame_id, int64_t)
{
	journal(upa, "gpu_done", frame_id);
}

void
p_latched(struct u_pacing_app *upa, int64_t frame_id, int64_t, int64_t)
{
	journal(upa, "latched", frame_id);
}

void
p_retired(struct u_pacing_app *upa, int64_t frame_id, int64_t)
{
	journal(upa, "retired", frame_id);
}

void
p_info(struct u_pacing_app *upa, int64_t display_time_ns, int64_t period_ns, int64_t)
{
	pacer *p = reinterpret_cast<pacer *>(upa);
	// Only stores the values; info writes no journal line.
	p->display_time_ns = display_time_ns;
	p->period_ns = period_ns;
}

void
p_destroy(struct u_pacing_app *upa)
{
	delete reinterpret_cast<pacer *>(upa);
}

kvb_result
f_create(struct u_pacing_app_factory *, struct u_pacing_app **out_upa)
{
	// Allocated with new; p_destroy deletes it through the base pointer's cast.
	pacer *p = new pacer();
	p->base.predict = p_predict;
	p->base.mark_point = p_mark_point;
	p->base.mark_discarded = p_mark_discarded;
	p->base.mark_delivered = p_mark_delivered;
	p->base.mark_gpu_done = p_mark_gpu_done;
	p->base.latched = p_latched;
	p->base.retired = p_retired;
	p->base.info = p_info;
	p->base.destroy = p_destroy;
	{
		std::lock_guard<std::mutex> lock(g_pacer_mutex);
		// The index is taken under the lock, so pacers created on different threads still get
		// distinct indices.
		p->index = g_pacer_count++;
	}
	*out_upa = &p->base;
	return KVB_SUCCESS;
}

void
f_destroy(struct u_pacing_app_factory *upaf)
{
	// Deletes the factory that pacer_factory_create allocated with new.
	delete upaf;
}

} // namespace

struct u_pacing_app_factory *
pacer_factory_create()
{
	{
		std::lock_guard<std::mutex> lock(g_pacer_mutex);
		// Reset here, so each make() starts with an empty journal and pacer indices from 0.
		g_pacer_count = 0;
		g_pacer_journal.clear();
	}
	auto *f = new u_pacing_app_factory();
	f->create = f_create;
	f->destroy = f_destroy;
	return f;
}

std::vector<std::string>
pacer_journal()
{
	std::lock_guard<std::mutex> lock(g_pacer_mutex);
	return g_pacer_journal;
}

void
pacer_journal_clear()
{
	std::lock_guard<std::mutex> lock(g_pacer_mutex);
	// Clears only the journal; pacer indices keep counting.
	g_pacer_journal.clear();
}

/*
 * Swapchains.
 */

static void
sc_destroy(kvb_swapchain *xsc)
{
	// Only sets a flag and never frees. The fixture deletes the object in TearDown, after checking
	// the flag.
	reinterpret_cast<swapchain *>(xsc)->destroyed = true;
}

swapchain *
swapchain_create()
{
	swapchain *sc = new swapchain();
	std::memset(&sc->base, 0, sizeof(sc->base));
	// This one reference belongs to the test and is dropped by swapchain_release.
	sc->base.reference = 1;
	sc->base.image_count = 3;
	sc->base.destroy = sc_destroy;
	return sc;
}

void
swapchain_release(swapchain *sc)
{
	kvb_swapchain *xsc = &sc->base;
	// Passing nullptr as the new value releases the reference held through xsc. TearDown
	// afterwards expects destroyed to be set.
	kvb_swapchain_reference(&xsc, nullptr);
}

/*
 * Fences and semaphores.
 */

static kvb_result
fence_wait(struct kvb_compositor_fence *xcf, uint64_t timeout_ns)
{
	fence *f = reinterpret_cast<fence *>(xcf);
	// n is the number of earlier waits. With signal_after 2, waits 0 and 1 time out and wait 2
	// succeeds; with -1, every wait times out; with 0, the first wait succeeds.
	int n = f->waits++;
	int after = f->signal_after.load();
	if (after >= 0 && n >= after) {
		return KVB_SUCCESS;
	}
	// A timeout moves the fake clock by the whole timeout, so code that waits in slices sees the
	// time as spent.
	the_clock().now += (int64_t)timeout_ns;
	return KVB_TIMEOUT;
}

static void
fence_destroy(struct kvb_compositor_fence *xcf)
{
	reinterpret_cast<fence *>(xcf)->destroyed = true;
}

fence *
fence_create(int signal_after)
{
	fence *f = new fence();
	f->base.wait = fence_wait;
	f->base.destroy = fence_destroy;
	// Set after the function pointers but before the fence is handed out, so the first wait
	// already sees it.
	f->signal_after = signal_after;
	return f;
}

static kvb_result
semaphore_wait(struct kvb_compositor_semaphore *xcsem, uint64_t, uint64_t timeout_ns)
{
	semaphore *s = reinterpret_cast<semaphore *>(xcsem);
	// Same counting as fence_wait; the semaphore value argument is ignored.
	int n = s->waits++;
	int after = s->signal_after.load();
	if (after >= 0 && n >= after) {
		return KVB_SUCCESS;
	}
	the_clock().now += (int64_t)timeout_ns;
	return KVB_TIMEOUT;
}

static void
semaphore_destroy(struct kvb_compositor_semaphore *xcsem)
{
	reinterpret_cast<semaphore *>(xcsem)->destroyed = true;
}

semaphore *
semaphore_create(int signal_after)
{
	semaphore *s = new semaphore();
	// Starts with one reference, as the fake swapchains do.
	s->base.reference = 1;
	s->base.wait = semaphore_wait;
	s->base.destroy = semaphore_destroy;
	s->signal_after = signal_after;
	return s;
}

/*
 * Event sink.
 */

static kvb_result
sink_push(kvb_session_event_sink *xses, const kvb_session_event *xse)
{
	sink *s = reinterpret_cast<sink *>(xses);
	std::lock_guard<std::mutex> lock(s->mutex);
	// The event is copied by value, so the caller's event may go away after the push.
	s->events.push_back(*xse);
	return KVB_SUCCESS;
}

void
sink_init(sink *s)
{
	// Only push_event is set; the events themselves are kept in s->events.
	s->base.push_event = sink_push;
}

std::vector<kvb_session_event>
sink_events(sink *s)
{
	std::lock_guard<std::mutex> lock(s->mutex);
	return s->events;
}

/*
 * Own window.
 */

static bool
w_create(void *ctx, uint32_t width, uint32_t height, int32_t x, int32_t y, struct multi_window **out_window, void **out_hwnd,
         kvb_result *out_result)
{
	window_state *w = static_cast<window_state *>(ctx);
	// A null context or refuse makes creation fail with KVB_ERROR_D3D11 and leaves *out_window and
	// *out_hwnd unset.
	if (w == nullptr || w->refuse) {
		*out_result = KVB_ERROR_D3D11;
		return false;
	}
	// created counts only successful creations. closed is cleared so that a re-created window is
	// valid again.
	w->created++;
	w->closed = false;
	w->width = width;
	w->height = height;
	w->x = x;
	w->y = y;
	*out_window = reinterpret_cast<struct multi_window *>(w);
	*out_hwnd = reinterpret_cast<void *>(0x1234);
	*out_result = KVB_SUCCESS;
	return true;
}

static bool
w_is_valid(struct multi_window *window)
{
	// A window stays valid until the test sets closed.
	return !reinterpret_cast<window_state *>(window)->closed;
}

static void
w_set_system_devices(struct multi_window *window, kvb_system_devices *xsysd)
{
	reinterpret_cast<window_state *>(window)->xsysd = xsysd;
}

static void
w_destroy(struct multi_window *window)
{
	// Only counts destructions; the state stays readable by the test.
	reinterpret_cast<window_state *>(window)->destroyed++;
}

// Positional initialisation, so the entries must follow the field order of multi_window_ops.
const struct multi_window_ops window_ops = {
    w_create,
    w_is_valid,
    w_set_system_devices,
    w_destroy,
};

struct multi_env
env(window_state *window, uint64_t gpu_wait_limit_ns)
{
	// Value-initialised, so every field not set below is zero or null.
	struct multi_env e = {};
	e.now = env_now;
	e.sleep_ns = env_sleep_ns;
	e.window = &window_ops;
	e.ctx = window;
	// No main-loop thread is started; each test drives the loop by calling
	// multi_system_compositor_step.
	e.start_thread = false;
	e.gpu_wait_slice_ns = MULTI_GPU_WAIT_SLICE_NS;
	e.gpu_wait_limit_ns = gpu_wait_limit_ns;
	return e;
}

} // namespace multi_test
