// Real sessions through the Khronos loader on the runtime library, with the
// simulated display: what an application with a real Vulkan or D3D11 device
// does wrong must be refused, never crash or wedge it, and two threads on
// one D3D11 swapchain or a second D3D11 session must leave the first
// session running. Prints "FAILED: ..." for every fault and "PASS" at the
// end.
//
//   oxr_real_session_test
#include "xr_loader_app.h"

#include <process.h>
#include <stdio.h>
#include <string.h>

// Counts failed checks across both APIs; main turns the total into the exit code.
static int g_failures;

static void
expect(bool ok, const char *api, const char *what)
{
	// Flushing after each line keeps the failure in the output even if a later call crashes or
	// hangs the process.
	if (!ok) {
		printf("FAILED: %s: %s\n", api, what);
		fflush(stdout);
		g_failures++;
	}
}

static void
expect_result(XrResult got, XrResult want, const char *api, const char *what)
{
	if (got != want) {
		printf("FAILED: %s: %s: %d, expected %d\n", api, what, (int)got, (int)want);
		fflush(stdout);
		g_failures++;
	}
}

/*
 *
 * Creation and frame-end refusals, per API.
 *
 */

static void
swapchain_refusals(struct xla_session *s, int64_t format, const char *api)
{
	// Every row must fail creation with XR_ERROR_VALIDATION_FAILURE. The rows use sizes past any
	// image limit, a mip count a 128 x 128 image cannot hold (its full chain has 8 levels), zero
	// mips, a sample count of 3 or 0, and a create flag labeled unknown.
	const struct
	{
		const char *what;
		uint32_t width, height, mips, samples;
		XrSwapchainCreateFlags flags;
	} rows[] = {
	    {"65536 x 65536", 65536, 65536, 1, 1, 0},
	    {"65536 x 1", 65536, 1, 1, 1, 0},
	    {"1 x UINT32_MAX", 1, UINT32_MAX, 1, 1, 0},
	    {"64 mip levels on 128 x 128", 128, 128, 64, 1, 0},
	    {"no mip level", 128, 128, 0, 1, 0},
	    {"3 samples", 128, 128, 1, 3, 0},
	    {"0 samples", 128, 128, 1, 0, 0},
	    {"an unknown create flag", 128, 128, 1, 1, 0x100},
	};
	// Every field other than the row's own values keeps a valid setting, so each row tests only
	// its own fault.
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		XrSwapchainCreateInfo sc = {XR_TYPE_SWAPCHAIN_CREATE_INFO};
		sc.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
		sc.format = format;
		sc.sampleCount = rows[i].samples;
		sc.width = rows[i].width;
		sc.height = rows[i].height;
		sc.faceCount = 1;
		sc.arraySize = 1;
		sc.mipCount = rows[i].mips;
		sc.createFlags = rows[i].flags;
		// Starting from the null handle lets the next check catch a handle written by a refused
		// call.
		XrSwapchain out = XR_NULL_HANDLE;
		expect_result(xrCreateSwapchain(s->session, &sc, &out), XR_ERROR_VALIDATION_FAILURE, api, rows[i].what);
		expect(out == XR_NULL_HANDLE, api, rows[i].what);
	}
}

// Each row opens a frame and cycles an image on each view's swapchain, then ends the frame with
// one broken projection layer and checks the refusal. The runtime must then accept an empty end of
// the same frame and go on rendering.
static void
frame_end_refusals(struct xla_app *app, struct xla_session *s, const char *api)
{
	// Built once for two views, with an identity orientation and the full image; each row edits a
	// copy.
	XrCompositionLayerProjectionView views[2];
	for (int v = 0; v < 2; v++) {
		views[v] = (XrCompositionLayerProjectionView){XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
		views[v].pose.orientation.w = 1.0f;
		views[v].fov = (XrFovf){-0.5f, 0.5f, 0.4f, -0.4f};
		// This takes the session to have at least two swapchains, one per view.
		views[v].subImage.swapchain = s->swapchains[v];
		views[v].subImage.imageRect.extent.width = s->width;
		views[v].subImage.imageRect.extent.height = s->height;
	}
	const struct
	{
		const char *what;
		int edit;
		XrResult want;
	} rows[] = {
	    {"projection with views NULL and viewCount 2", 0, XR_ERROR_VALIDATION_FAILURE},
	    {"negative extent that wraps back into the image", 1, XR_ERROR_SWAPCHAIN_RECT_INVALID},
	    {"a view of another structure type", 2, XR_ERROR_VALIDATION_FAILURE},
	    {"a NULL layer pointer", 3, XR_ERROR_LAYER_INVALID},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		XrFrameState fs = {XR_TYPE_FRAME_STATE};
		// If a frame cannot start, the later rows would run against a session in an unknown state,
		// so the function counts one failure and stops.
		if (!xla_check(xrWaitFrame(s->session, NULL, &fs), "xrWaitFrame") ||
		    !xla_check(xrBeginFrame(s->session, NULL), "xrBeginFrame")) {
			g_failures++;
			return;
		}
		for (uint32_t v = 0; v < s->view_count; v++) {
			uint32_t index = 0;
			XrSwapchainImageWaitInfo wi = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
			// XrDuration is in nanoseconds, so this is one second.
			wi.timeout = 1000000000LL;
			xla_check(xrAcquireSwapchainImage(s->swapchains[v], NULL, &index), "acquire");
			xla_check(xrWaitSwapchainImage(s->swapchains[v], &wi), "wait");
			xla_check(xrReleaseSwapchainImage(s->swapchains[v], NULL), "release");
		}
		// The edits go into copies, so one row's edit does not carry into the next.
		XrCompositionLayerProjectionView edited[2] = {views[0], views[1]};
		XrCompositionLayerProjection proj = {XR_TYPE_COMPOSITION_LAYER_PROJECTION};
		proj.space = s->local;
		proj.viewCount = 2;
		proj.views = edited;
		const XrCompositionLayerBaseHeader *layers[1] = {(const XrCompositionLayerBaseHeader *)&proj};
		switch (rows[i].edit) {
		case 0: proj.views = NULL; break;
		// Offset plus extent is zero on each axis. For a 1024-wide image, offset 512 and extent
		// -512 sum to 0, which lands back inside the image, yet the rect must still be refused.
		case 1:
			edited[0].subImage.imageRect.offset.x = s->width / 2;
			edited[0].subImage.imageRect.offset.y = s->height / 2;
			edited[0].subImage.imageRect.extent.width = -(s->width / 2);
			edited[0].subImage.imageRect.extent.height = -(s->height / 2);
			break;
		case 2: edited[1].type = XR_TYPE_COMPOSITION_LAYER_QUAD; break;
		// Edit 3 puts a NULL pointer in the layer array.
		default: layers[0] = NULL; break;
		}
		XrFrameEndInfo end = {XR_TYPE_FRAME_END_INFO};
		end.displayTime = fs.predictedDisplayTime;
		end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
		end.layerCount = 1;
		end.layers = layers;
		expect_result(xrEndFrame(s->session, &end), rows[i].want, api, rows[i].what);
		// The refused frame is still open: end it empty.
		end.layerCount = 0;
		expect_result(xrEndFrame(s->session, &end), XR_SUCCESS, api, "the empty end after a refusal");
	}
	// Five normal frames afterward show that the refusals left no image or frame state behind.
	expect(xla_run_frames(app, s, 5), api, "frames after the refusals");
}

/*
 *
 * D3D11: two threads on one swapchain, a second session.
 *
 */

struct hammer
{
	XrSwapchain sc;
	int iterations;
	// Each thread has its own count, so the two threads never write the same field.
	int unexpected;
};

static unsigned __stdcall
hammer_thread(void *arg)
{
	// Acquire, wait and release run in a tight loop without a check between steps, so calls from
	// the two threads interleave on one swapchain.
	struct hammer *h = (struct hammer *)arg;
	for (int i = 0; i < h->iterations; i++) {
		uint32_t index = 0;
		XrSwapchainImageWaitInfo wi = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
		// With a 100 ms limit, a wait blocked by the other thread ends as XR_TIMEOUT_EXPIRED
		// instead of stalling the loop.
		wi.timeout = 100000000LL;
		XrResult r[3];
		r[0] = xrAcquireSwapchainImage(h->sc, NULL, &index);
		r[1] = xrWaitSwapchainImage(h->sc, &wi);
		r[2] = xrReleaseSwapchainImage(h->sc, NULL);
		// Overlapping calls may be refused as out of order; nothing else.
		for (int k = 0; k < 3; k++) {
			if (r[k] != XR_SUCCESS && r[k] != XR_ERROR_CALL_ORDER_INVALID && r[k] != XR_TIMEOUT_EXPIRED) {
				h->unexpected++;
			}
		}
	}
	return 0;
}

// Gives back whatever the threads left acquired or waited.
static void
settle(XrSwapchain sc)
{
	// Eight rounds of wait and release. The results are ignored, since calls with nothing left to
	// wait for or release may fail.
	for (int i = 0; i < 8; i++) {
		XrSwapchainImageWaitInfo wi = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
		wi.timeout = 100000000LL;
		xrWaitSwapchainImage(sc, &wi);
		xrReleaseSwapchainImage(sc, NULL);
	}
}

static void
two_threads_on_one_swapchain(struct xla_app *app, struct xla_session *s)
{
	// As many cycles as it took, before the mend, for the count to go short
	// on a real device.
	struct hammer h[2] = {{s->swapchains[0], 3000, 0}, {s->swapchains[0], 3000, 0}};
	HANDLE threads[2];
	for (int t = 0; t < 2; t++) {
		// Both threads start at once on the same swapchain, each with its own hammer record.
		threads[t] = (HANDLE)_beginthreadex(NULL, 0, hammer_thread, &h[t], 0, NULL);
	}
	// TRUE waits for both threads, for at most 120000 ms.
	DWORD w = WaitForMultipleObjects(2, threads, TRUE, 120000);
	expect(w != WAIT_TIMEOUT, "d3d11", "two threads on one swapchain ended within 120 s");
	if (w == WAIT_TIMEOUT) {
		return; // the threads still use the swapchain: nothing else is safe
	}
	CloseHandle(threads[0]);
	CloseHandle(threads[1]);
	expect(h[0].unexpected == 0 && h[1].unexpected == 0, "d3d11", "only refusals from the overlapping calls");
	// The threads may stop with an image still acquired or waited, which would block the frames
	// that follow.
	settle(s->swapchains[0]);
	// Before, the compositor's count was left short and every frame after
	// answered "All images have been acquired".
	expect(xla_run_frames(app, s, 20), "d3d11", "20 frames after the two threads");
}

struct second_session
{
	struct xla_app *app;
	XrSession session;
	XrResult result;
};

static unsigned __stdcall
second_session_thread(void *arg)
{
	// Creation runs on its own thread so that the caller can time out a call that hangs instead of
	// wedging the test.
	struct second_session *t = (struct second_session *)arg;
	XrSessionCreateInfo sci = {XR_TYPE_SESSION_CREATE_INFO};
	// Reuses the first session's D3D11 binding and system, so the only difference is that a
	// session already exists.
	sci.next = &t->app->gfx.d3d11_binding;
	sci.systemId = t->app->system;
	t->result = xrCreateSession(t->app->instance, &sci, &t->session);
	return 0;
}

static void
second_d3d11_session(struct xla_app *app, struct xla_session *s)
{
	// result starts as XR_SUCCESS, so a thread that never stored a result would show up as a wrong
	// result below.
	struct second_session t = {app, XR_NULL_HANDLE, XR_SUCCESS};
	HANDLE thread = (HANDLE)_beginthreadex(NULL, 0, second_session_thread, &t, 0, NULL);
	DWORD w = WaitForSingleObject(thread, 20000);
	expect(w == WAIT_OBJECT_0, "d3d11", "the second session's creation returned within 20 s");
	if (w != WAIT_OBJECT_0) {
		return;
	}
	CloseHandle(thread);
	// The second session must be refused with XR_ERROR_LIMIT_REACHED. If a handle came back
	// anyway, it is destroyed so that the first session is alone again.
	expect_result(t.result, XR_ERROR_LIMIT_REACHED, "d3d11", "a second D3D11 session on the instance");
	if (t.session != XR_NULL_HANDLE) {
		xrDestroySession(t.session);
	}
	expect(xla_run_frames(app, s, 10), "d3d11", "the first session's frames after the second was refused");
}

static void
run_api(enum xla_api api)
{
	const char *name = api == XLA_VULKAN ? "vulkan" : "d3d11";
	struct xla_app app;
	// Zeroing the app lets the failure path below tell whether an instance was created before the
	// failure.
	memset(&app, 0, sizeof(app));
	// The three steps run in order and stop at the first failure, which counts as one failure;
	// only the instance, if it was created, is destroyed.
	if (!xla_create_instance(&app) || !xla_create_device(&app, api) || !xla_create_session(&app, &app.s, 20000)) {
		g_failures++;
		if (app.instance != XR_NULL_HANDLE) {
			xrDestroyInstance(app.instance);
		}
		return;
	}
	printf("%s: session focused, %u views of %dx%d\n", name, app.s.view_count, app.s.width, app.s.height);
	fflush(stdout);
	int64_t format = 0;
	uint32_t count = 0;
	// Only one format is requested, and the refusal tests use it.
	xrEnumerateSwapchainFormats(app.s.session, 1, &count, &format);
	swapchain_refusals(&app.s, format, name);
	frame_end_refusals(&app, &app.s, name);
	// The D3D11-only tests run after the refusals, with the second session tried before the two
	// threads.
	if (api == XLA_D3D11) {
		second_d3d11_session(&app, &app.s);
		two_threads_on_one_swapchain(&app, &app.s);
	}
	// Teardown runs in the reverse order of creation: session, device, instance.
	xla_destroy_session(&app.s);
	xla_destroy_device(&app);
	xrDestroyInstance(app.instance);
}

int
main(void)
{
	// If registration fails, nothing else runs and the exit code is 1.
	if (!xla_register()) {
		return 1;
	}
	run_api(XLA_VULKAN);
	run_api(XLA_D3D11);
	xla_unregister();
	// The exit code is 0 only when no check failed under either API.
	printf(g_failures == 0 ? "PASS\n" : "%d failures\n", g_failures);
	return g_failures == 0 ? 0 : 1;
}
