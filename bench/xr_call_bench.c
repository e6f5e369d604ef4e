// The OpenXR call path through the Khronos loader, with a real session on
// the simulated display, Vulkan and D3D11 in one run:
//  - xrLocateSpace, xrLocateViews and xrSyncActions against
//    xrGetInstanceProperties (the cheapest call through the same loader),
//    interleaved frame by frame, printed as ratios;
//  - the frame loop's own cost on the application's thread: the time in
//    xrBeginFrame, the swapchain calls and xrEndFrame, as a share of the
//    display period, without and with xrWaitFrame (whose pacing wait makes
//    the second share about 1 when the loop keeps up);
//  - the worst frame interval against the median while 8 threads call
//    locate, sync and action-state functions throughout, and how much of
//    that worst frame went to xrWaitFrame and to the calls from
//    xrBeginFrame to the end of xrEndFrame.
// Each API runs twice, with the compositor's fills (the re-weaves between
// application frames) on and off (HVN_WEAVE_REPAINT=0), all in one run.
// Every timed call and frame is checked, else the run fails and prints no
// figures: each call succeeds and answers what it was asked (the runtime's
// name; a located space and views with valid orientations, a unit
// quaternion and open fields of view, as many views as the session has),
// and each frame is one to be drawn (xrBeginFrame not discarded,
// shouldRender set, a positive period), its display time later than the
// previous frame's, its images' indices inside their swapchains. Not a
// test: nothing is asserted about the times.
//
//   xr_call_bench [FRAMES]   (default 240)
#include "xr_loader_app.h"

#include <math.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CALLS_PER_FRAME 20
#define WORKERS 8

static volatile LONG g_failures;
// The image count of each view's swapchain of the running session.
static uint32_t g_image_count[XLA_MAX_VIEWS];

static void
failed(const char *what, XrResult r)
{
	printf("FAILED: %s (%d)\n", what, (int)r);
	fflush(stdout);
	InterlockedIncrement(&g_failures);
}

static int
cmp_double(const void *a, const void *b)
{
	const double x = *(const double *)a;
	const double y = *(const double *)b;
	return x < y ? -1 : x > y ? 1 : 0;
}

static double
median(double *v, int n)
{
	qsort(v, (size_t)n, sizeof(double), cmp_double);
	return n == 0 ? 0.0 : v[n / 2];
}

struct input
{
	XrActionSet set;
	XrAction select;
	XrPath left;
};

struct results
{
	double call_ns[4]; // per call: instance properties, locate space, locate views, sync actions
	double overhead_median, overhead_mean;           // begin to end frame / period
	double overhead_wait_median, overhead_wait_mean; // the same with xrWaitFrame
	long checked_calls, checked_frames;
	double period_ms;
	double frame_median_ms, frame_worst_ms;
	double worst_wait_ms, worst_loop_ms; // the worst frame: in xrWaitFrame, begin to end
	long worker_calls;
};

static const char *const k_call_names[4] = {"xrGetInstanceProperties", "xrLocateSpace", "xrLocateViews",
                                            "xrSyncActions"};

// What a successful call must have answered; a wrong answer is a failure.
#define XRB_WRONG_ANSWER XR_ERROR_VALIDATION_FAILURE

static bool
unit_orientation(const XrQuaternionf *q)
{
	const float n = q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
	return fabsf(n - 1.0f) < 1e-3f;
}

static XrResult
one_call(struct xla_app *app, struct xla_session *s, const struct input *in, int which, XrTime t)
{
	switch (which) {
	case 0: {
		XrInstanceProperties p = {XR_TYPE_INSTANCE_PROPERTIES};
		const XrResult r = xrGetInstanceProperties(app->instance, &p);
		return XR_FAILED(r) ? r : p.runtimeName[0] != '\0' ? r : XRB_WRONG_ANSWER;
	}
	case 1: {
		XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
		const XrResult r = xrLocateSpace(s->view, s->local, t, &loc);
		return XR_FAILED(r)                                                         ? r
		       : (loc.locationFlags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) != 0 &&
		               unit_orientation(&loc.pose.orientation)
		           ? r
		           : XRB_WRONG_ANSWER;
	}
	case 2: {
		XrViewLocateInfo vli = {XR_TYPE_VIEW_LOCATE_INFO};
		vli.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
		vli.displayTime = t;
		vli.space = s->local;
		XrViewState vs = {XR_TYPE_VIEW_STATE};
		XrView views[XLA_MAX_VIEWS];
		for (int v = 0; v < XLA_MAX_VIEWS; v++) {
			views[v] = (XrView){XR_TYPE_VIEW};
		}
		uint32_t count = 0;
		const XrResult r = xrLocateViews(s->session, &vli, &vs, XLA_MAX_VIEWS, &count, views);
		if (XR_FAILED(r)) {
			return r;
		}
		bool ok = count == s->view_count && (vs.viewStateFlags & XR_VIEW_STATE_ORIENTATION_VALID_BIT) != 0;
		for (uint32_t v = 0; ok && v < count; v++) {
			ok = unit_orientation(&views[v].pose.orientation) && views[v].fov.angleLeft < views[v].fov.angleRight &&
			     views[v].fov.angleDown < views[v].fov.angleUp;
		}
		return ok ? r : XRB_WRONG_ANSWER;
	}
	default: {
		XrActiveActionSet active = {in->set, XR_NULL_PATH};
		XrActionsSyncInfo si = {XR_TYPE_ACTIONS_SYNC_INFO};
		si.countActiveActionSets = 1;
		si.activeActionSets = &active;
		return xrSyncActions(s->session, &si);
	}
	}
}

static LARGE_INTEGER g_freq;

static double
ns_since(LARGE_INTEGER t0)
{
	LARGE_INTEGER t1;
	QueryPerformanceCounter(&t1);
	return (double)(t1.QuadPart - t0.QuadPart) * 1e9 / (double)g_freq.QuadPart;
}

/*
 *
 * The three measurements.
 *
 */

static void
measure_calls(struct xla_app *app, struct xla_session *s, const struct input *in, int frames, struct results *out)
{
	double total[4] = {0, 0, 0, 0};
	long count[4] = {0, 0, 0, 0};
	for (int f = 0; f < frames; f++) {
		XrFrameState fs;
		XrResult r = xla_frame(app, s, &fs);
		if (XR_FAILED(r)) {
			failed("a frame of the call measurement", r);
			return;
		}
		// A different call first each frame, so that none always runs warm.
		for (int k = 0; k < 4; k++) {
			const int which = (k + f) % 4;
			LARGE_INTEGER t0;
			QueryPerformanceCounter(&t0);
			for (int i = 0; i < CALLS_PER_FRAME; i++) {
				r = one_call(app, s, in, which, fs.predictedDisplayTime);
				if (XR_FAILED(r)) {
					failed(k_call_names[which], r);
					return;
				}
			}
			out->checked_calls += CALLS_PER_FRAME;
			total[which] += ns_since(t0);
			count[which] += CALLS_PER_FRAME;
		}
	}
	for (int k = 0; k < 4; k++) {
		out->call_ns[k] = count[k] > 0 ? total[k] / (double)count[k] : 0.0;
	}
}

// One frame as the measurements run it: xrWaitFrame, then xrBeginFrame, the
// swapchain calls of every view and xrEndFrame with one projection layer.
// Out: the time in xrWaitFrame and the time from xrBeginFrame to the end of
// xrEndFrame (the frame loop's own cost on the application's thread). The
// frame is checked (see the top); *prev_time is the previous frame's display
// time, updated.
static XrResult
bench_frame(struct xla_session *s, XrTime *prev_time, XrFrameState *fs, double *out_wait_ns, double *out_loop_ns)
{
	*fs = (XrFrameState){XR_TYPE_FRAME_STATE};
	LARGE_INTEGER t0;
	QueryPerformanceCounter(&t0);
	XrResult r = xrWaitFrame(s->session, NULL, fs);
	*out_wait_ns = ns_since(t0);
	if (XR_FAILED(r)) {
		return r;
	}
	if (fs->predictedDisplayPeriod <= 0 || !fs->shouldRender || fs->predictedDisplayTime <= *prev_time) {
		printf("FAILED: a frame not to be drawn (period %lld ns, shouldRender %d, display time %+lld ns on the last)\n",
		       (long long)fs->predictedDisplayPeriod, (int)fs->shouldRender,
		       (long long)(fs->predictedDisplayTime - *prev_time));
		return XRB_WRONG_ANSWER;
	}
	*prev_time = fs->predictedDisplayTime;
	QueryPerformanceCounter(&t0);
	r = xrBeginFrame(s->session, NULL);
	r = r == XR_FRAME_DISCARDED ? XRB_WRONG_ANSWER : r;
	XrCompositionLayerProjectionView views[XLA_MAX_VIEWS];
	for (uint32_t v = 0; v < s->view_count && !XR_FAILED(r); v++) {
		uint32_t index = 0;
		XrSwapchainImageWaitInfo wi = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
		wi.timeout = 1000000000LL;
		r = xrAcquireSwapchainImage(s->swapchains[v], NULL, &index);
		r = !XR_FAILED(r) && index >= g_image_count[v] ? XRB_WRONG_ANSWER : r;
		if (!XR_FAILED(r)) {
			r = xrWaitSwapchainImage(s->swapchains[v], &wi);
			r = r == XR_TIMEOUT_EXPIRED ? XR_ERROR_RUNTIME_FAILURE : r;
		}
		if (!XR_FAILED(r)) {
			r = xrReleaseSwapchainImage(s->swapchains[v], NULL);
		}
		views[v] = (XrCompositionLayerProjectionView){XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
		views[v].pose.orientation.w = 1.0f;
		views[v].fov = (XrFovf){-0.5f, 0.5f, 0.4f, -0.4f};
		views[v].subImage.swapchain = s->swapchains[v];
		views[v].subImage.imageRect.extent.width = s->width;
		views[v].subImage.imageRect.extent.height = s->height;
	}
	if (XR_FAILED(r)) {
		return r;
	}
	XrCompositionLayerProjection proj = {XR_TYPE_COMPOSITION_LAYER_PROJECTION};
	proj.space = s->local;
	proj.viewCount = s->view_count;
	proj.views = views;
	const XrCompositionLayerBaseHeader *layers[1] = {(const XrCompositionLayerBaseHeader *)&proj};
	XrFrameEndInfo end = {XR_TYPE_FRAME_END_INFO};
	end.displayTime = fs->predictedDisplayTime;
	end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
	end.layerCount = 1;
	end.layers = layers;
	r = xrEndFrame(s->session, &end);
	*out_loop_ns = ns_since(t0);
	return r;
}

static void
measure_overhead(struct xla_app *app, struct xla_session *s, int frames, struct results *out)
{
	(void)app;
	double *share = calloc((size_t)frames, sizeof(double));
	double *share_wait = calloc((size_t)frames, sizeof(double));
	double sum = 0.0, sum_wait = 0.0;
	int n = 0;
	XrTime prev = 0;
	for (int f = 0; f < frames; f++) {
		XrFrameState fs;
		double wait_ns = 0.0;
		double loop_ns = 0.0;
		XrResult r = bench_frame(s, &prev, &fs, &wait_ns, &loop_ns);
		if (XR_FAILED(r)) {
			failed("a frame of the overhead measurement", r);
			break;
		}
		share[n] = loop_ns / (double)fs.predictedDisplayPeriod;
		share_wait[n] = (wait_ns + loop_ns) / (double)fs.predictedDisplayPeriod;
		sum += share[n];
		sum_wait += share_wait[n];
		n++;
		out->checked_frames++;
		out->period_ms = (double)fs.predictedDisplayPeriod / 1e6;
	}
	out->overhead_mean = n > 0 ? sum / n : 0.0;
	out->overhead_median = median(share, n);
	out->overhead_wait_mean = n > 0 ? sum_wait / n : 0.0;
	out->overhead_wait_median = median(share_wait, n);
	free(share);
	free(share_wait);
}

struct worker
{
	struct xla_app *app;
	struct xla_session *s;
	const struct input *in;
	volatile LONG *stop;
	long calls;
};

static unsigned __stdcall
worker_main(void *arg)
{
	struct worker *w = (struct worker *)arg;
	while (!*w->stop) {
		XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
		XrResult r = xrLocateSpace(w->s->view, w->s->local, w->s->last_display_time, &loc);
		if (XR_FAILED(r)) {
			failed("a worker's xrLocateSpace", r);
			return 1;
		}
		r = one_call(w->app, w->s, w->in, 3, w->s->last_display_time);
		if (XR_FAILED(r)) {
			failed("a worker's xrSyncActions", r);
			return 1;
		}
		XrActionStateGetInfo gi = {XR_TYPE_ACTION_STATE_GET_INFO};
		gi.action = w->in->select;
		XrActionStateBoolean st = {XR_TYPE_ACTION_STATE_BOOLEAN};
		r = xrGetActionStateBoolean(w->s->session, &gi, &st);
		if (XR_FAILED(r)) {
			failed("a worker's xrGetActionStateBoolean", r);
			return 1;
		}
		w->calls += 3;
	}
	return 0;
}

static void
measure_load(struct xla_app *app, struct xla_session *s, const struct input *in, int frames, struct results *out)
{
	volatile LONG stop = 0;
	struct worker workers[WORKERS];
	HANDLE threads[WORKERS];
	for (int i = 0; i < WORKERS; i++) {
		workers[i] = (struct worker){app, s, in, &stop, 0};
		threads[i] = (HANDLE)_beginthreadex(NULL, 0, worker_main, &workers[i], 0, NULL);
	}
	double *interval = calloc((size_t)frames, sizeof(double));
	int n = 0;
	double last = xla_now_ms();
	XrTime prev = 0;
	for (int f = 0; f < frames; f++) {
		XrFrameState fs;
		double wait_ns = 0.0;
		double loop_ns = 0.0;
		XrResult r = bench_frame(s, &prev, &fs, &wait_ns, &loop_ns);
		if (XR_FAILED(r)) {
			failed("a frame under load", r);
			break;
		}
		out->checked_frames++;
		s->last_display_time = fs.predictedDisplayTime;
		const double now = xla_now_ms();
		interval[n] = now - last;
		if (interval[n] > out->frame_worst_ms) {
			out->frame_worst_ms = interval[n];
			out->worst_wait_ms = wait_ns / 1e6;
			out->worst_loop_ms = loop_ns / 1e6;
		}
		n++;
		last = now;
	}
	InterlockedExchange(&stop, 1);
	if (WaitForMultipleObjects(WORKERS, threads, TRUE, 30000) == WAIT_TIMEOUT) {
		failed("the workers to stop within 30 s", XR_ERROR_RUNTIME_FAILURE);
		return; // still running: their records must stay
	}
	for (int i = 0; i < WORKERS; i++) {
		CloseHandle(threads[i]);
		out->worker_calls += workers[i].calls;
	}
	out->frame_median_ms = median(interval, n);
	free(interval);
}

/*
 *
 * One API.
 *
 */

static bool
make_input(struct xla_app *app, struct input *in)
{
	XrActionSetCreateInfo asci = {XR_TYPE_ACTION_SET_CREATE_INFO};
	strcpy(asci.actionSetName, "bench");
	strcpy(asci.localizedActionSetName, "bench");
	XrActionCreateInfo aci = {XR_TYPE_ACTION_CREATE_INFO};
	strcpy(aci.actionName, "select");
	strcpy(aci.localizedActionName, "select");
	aci.actionType = XR_ACTION_TYPE_BOOLEAN_INPUT;
	XrPath profile = XR_NULL_PATH;
	XrPath binding = XR_NULL_PATH;
	if (!xla_check(xrCreateActionSet(app->instance, &asci, &in->set), "xrCreateActionSet") ||
	    !xla_check(xrCreateAction(in->set, &aci, &in->select), "xrCreateAction") ||
	    !xla_check(xrStringToPath(app->instance, "/interaction_profiles/khr/simple_controller", &profile),
	               "xrStringToPath") ||
	    !xla_check(xrStringToPath(app->instance, "/user/hand/left/input/select/click", &binding), "xrStringToPath")) {
		return false;
	}
	XrActionSuggestedBinding sb = {in->select, binding};
	XrInteractionProfileSuggestedBinding ipsb = {XR_TYPE_INTERACTION_PROFILE_SUGGESTED_BINDING};
	ipsb.interactionProfile = profile;
	ipsb.countSuggestedBindings = 1;
	ipsb.suggestedBindings = &sb;
	return xla_check(xrSuggestInteractionProfileBindings(app->instance, &ipsb), "xrSuggestInteractionProfileBindings");
}

// The compositor reads the fill switch when the session creates it.
static void
set_fills(bool on)
{
	_putenv_s("HVN_WEAVE_REPAINT", on ? "" : "0");
	SetEnvironmentVariableA("HVN_WEAVE_REPAINT", on ? NULL : "0");
}

static bool
run_api(struct xla_app *app, const struct input *in, enum xla_api api, bool fills, int frames, struct results *out)
{
	set_fills(fills);
	if (!xla_create_device(app, api) || !xla_create_session(app, &app->s, 30000)) {
		return false;
	}
	XrSessionActionSetsAttachInfo ai = {XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO};
	ai.countActionSets = 1;
	ai.actionSets = &in->set;
	if (!xla_check(xrAttachSessionActionSets(app->s.session, &ai), "xrAttachSessionActionSets")) {
		return false;
	}
	for (uint32_t v = 0; v < app->s.view_count; v++) {
		g_image_count[v] = 0;
		if (!xla_check(xrEnumerateSwapchainImages(app->s.swapchains[v], 0, &g_image_count[v], NULL),
		               "xrEnumerateSwapchainImages")) {
			return false;
		}
	}
	const LONG before = g_failures;
	// A few frames to settle, then the three measurements.
	for (int f = 0; f < 10; f++) {
		XrFrameState fs;
		if (!xla_check(xla_frame(app, &app->s, &fs), "a settling frame")) {
			return false;
		}
		app->s.last_display_time = fs.predictedDisplayTime;
	}
	measure_calls(app, &app->s, in, frames, out);
	measure_overhead(app, &app->s, frames, out);
	measure_load(app, &app->s, in, frames, out);
	xla_destroy_session(&app->s);
	xla_destroy_device(app);
	return g_failures == before;
}

int
main(int argc, char **argv)
{
	const int frames = argc > 1 ? atoi(argv[1]) : 240;
	if (frames <= 0) {
		fprintf(stderr, "usage: xr_call_bench [FRAMES]\n");
		return 2;
	}
	QueryPerformanceFrequency(&g_freq);
	if (!xla_register()) {
		return 1;
	}
	struct xla_app app;
	memset(&app, 0, sizeof(app));
	struct input in;
	memset(&in, 0, sizeof(in));
	// Vulkan and D3D11 with fills on, then both with fills off.
	struct results res[4];
	memset(res, 0, sizeof(res));
	bool ok = xla_create_instance(&app) && make_input(&app, &in);
	ok = ok && run_api(&app, &in, XLA_VULKAN, true, frames, &res[0]);
	ok = ok && run_api(&app, &in, XLA_D3D11, true, frames, &res[1]);
	ok = ok && run_api(&app, &in, XLA_VULKAN, false, frames, &res[2]);
	ok = ok && run_api(&app, &in, XLA_D3D11, false, frames, &res[3]);
	set_fills(true);
	if (app.instance != XR_NULL_HANDLE) {
		xrDestroyInstance(app.instance);
	}
	xla_unregister();
	if (!ok || g_failures != 0) {
		printf("FAILED: the run did not complete; no figures\n");
		return 1;
	}

	printf("\nOpenXR call path, %d frames per measurement, %d calls per call and frame\n", frames, CALLS_PER_FRAME);
	printf("%-34s %14s %14s %14s %14s\n", "fills (re-weaves between frames)", "on", "on", "off", "off");
	printf("%-34s %14s %14s %14s %14s\n", "", "Vulkan", "D3D11", "Vulkan", "D3D11");
	for (int k = 0; k < 4; k++) {
		printf("%-26s ns/call", k_call_names[k]);
		for (int a = 0; a < 4; a++) {
			printf(" %14.0f", res[a].call_ns[k]);
		}
		printf("\n");
	}
	for (int k = 1; k < 4; k++) {
		char label[64];
		snprintf(label, sizeof(label), "%s / properties", k_call_names[k]);
		printf("%-34s", label);
		for (int a = 0; a < 4; a++) {
			printf(" %13.1fx", res[a].call_ns[k] / res[a].call_ns[0]);
		}
		printf("\n");
	}
#define ROW(label, fmt, expr)                                                                                          \
	do {                                                                                                           \
		printf("%-34s", label);                                                                                \
		for (int a = 0; a < 4; a++) {                                                                          \
			const struct results *r = &res[a];                                                             \
			printf(fmt, expr);                                                                             \
		}                                                                                                      \
		printf("\n");                                                                                          \
	} while (0)
	ROW("display period (ms)", " %14.2f", r->period_ms);
	ROW("checked calls", " %14ld", r->checked_calls);
	ROW("checked frames", " %14ld", r->checked_frames);
	ROW("frame-loop overhead / period, med", " %14.3f", r->overhead_median);
	ROW("frame-loop overhead / period, mean", " %14.3f", r->overhead_mean);
	ROW("  with xrWaitFrame, med", " %14.3f", r->overhead_wait_median);
	ROW("  with xrWaitFrame, mean", " %14.3f", r->overhead_wait_mean);
	ROW("frame interval, 8 workers, med ms", " %14.2f", r->frame_median_ms);
	ROW("frame interval, 8 workers, worst", " %14.2f", r->frame_worst_ms);
	ROW("  of it in xrWaitFrame, ms", " %14.2f", r->worst_wait_ms);
	ROW("  of it begin to end frame, ms", " %14.2f", r->worst_loop_ms);
	ROW("worst / median under load", " %13.2fx", r->frame_worst_ms / r->frame_median_ms);
	ROW("worker calls during the load", " %14ld", r->worker_calls);
#undef ROW
	return 0;
}
