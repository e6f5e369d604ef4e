// Vulkan sessions torn down straight after their last frame, through the
// Khronos loader on the runtime library with the simulated display: the
// last frame's weave may still be on the GPU when the application destroys
// the swapchains it reads, so every teardown order must leave the process
// alive and the next session working. Then ten sessions, each on a new
// Vulkan instance and device made through the runtime, some never begun or
// without a frame. Prints "FAILED: ..." for every fault and "PASS" at the
// end; a use of a freed image kills the process, which fails the test too.
//
//   oxr_vk_teardown_test
#include "xr_loader_app.h"

#include <stdio.h>
#include <string.h>

static int g_failures;

static void
expect(bool ok, const char *what, int round)
{
	if (!ok) {
		printf("FAILED: %s (round %d)\n", what, round);
		fflush(stdout);
		g_failures++;
	}
}

enum teardown
{
	// xrDestroySwapchain for each swapchain, then xrDestroySession.
	TEARDOWN_SWAPCHAINS_THEN_SESSION,
	// xrDestroySession alone: the swapchains go as its children.
	TEARDOWN_SESSION_ONLY,
	// xrRequestExitSession and xrEndSession, then the destroys.
	TEARDOWN_END_THEN_DESTROY,
};

// Straight after the last xrEndFrame, with nothing in between.
static void
teardown(struct xla_session *s, enum teardown how, int round)
{
	if (how == TEARDOWN_END_THEN_DESTROY) {
		expect(xla_check(xrRequestExitSession(s->session), "xrRequestExitSession"), "exit request", round);
		expect(xla_check(xrEndSession(s->session), "xrEndSession"), "end session", round);
	}
	if (how != TEARDOWN_SESSION_ONLY) {
		for (uint32_t v = 0; v < s->view_count; v++) {
			expect(xla_check(xrDestroySwapchain(s->swapchains[v]), "xrDestroySwapchain"), "swapchain destroy",
			       round);
		}
	}
	expect(xla_check(xrDestroySession(s->session), "xrDestroySession"), "session destroy", round);
	memset(s, 0, sizeof(*s));
}

// Six rounds of each order on one device, 5 to 30 frames before each.
static void
teardown_orders(struct xla_app *app)
{
	static const struct
	{
		const char *name;
		enum teardown how;
	} orders[] = {
	    {"destroy swapchains and session", TEARDOWN_SWAPCHAINS_THEN_SESSION},
	    {"destroy the session only", TEARDOWN_SESSION_ONLY},
	    {"end the session, then destroy", TEARDOWN_END_THEN_DESTROY},
	};
	int round = 0;
	for (size_t o = 0; o < sizeof(orders) / sizeof(orders[0]); o++) {
		for (int i = 0; i < 6; i++, round++) {
			const int frames = 5 + 5 * i;
			struct xla_session s;
			if (!xla_create_session(app, &s, 20000)) {
				expect(false, "session creation", round);
				if (s.session != XR_NULL_HANDLE) {
					xrDestroySession(s.session);
				}
				continue;
			}
			expect(xla_run_frames(app, &s, frames), "frames with a projection layer", round);
			teardown(&s, orders[o].how, round);
			printf("round %d: %s after %d frames\n", round, orders[o].name, frames);
			fflush(stdout);
		}
	}
}

enum lifetime
{
	// Begun, run to FOCUSED and on for some frames.
	LIFETIME_FRAMES,
	// Created and destroyed, never begun.
	LIFETIME_NOT_BEGUN,
	// Begun, then destroyed without a frame.
	LIFETIME_NO_FRAME,
};

static void
not_begun_session(struct xla_app *app, int round)
{
	XrSessionCreateInfo sci = {XR_TYPE_SESSION_CREATE_INFO};
	sci.next = &app->gfx.vk_binding;
	sci.systemId = app->system;
	XrSession session = XR_NULL_HANDLE;
	if (!xla_check(xrCreateSession(app->instance, &sci, &session), "xrCreateSession")) {
		expect(false, "a session never begun", round);
		return;
	}
	expect(xla_check(xrDestroySession(session), "xrDestroySession"), "a session never begun", round);
}

static void
no_frame_session(struct xla_app *app, int round)
{
	struct xla_session s;
	memset(&s, 0, sizeof(s));
	XrSessionCreateInfo sci = {XR_TYPE_SESSION_CREATE_INFO};
	sci.next = &app->gfx.vk_binding;
	sci.systemId = app->system;
	if (!xla_check(xrCreateSession(app->instance, &sci, &s.session), "xrCreateSession")) {
		expect(false, "a session without a frame", round);
		return;
	}
	// Until READY, where xla_poll begins it.
	const double deadline = xla_now_ms() + 5000;
	while (s.state != XR_SESSION_STATE_SYNCHRONIZED && s.state != XR_SESSION_STATE_READY &&
	       xla_now_ms() < deadline) {
		xla_poll(app, &s);
		Sleep(5);
	}
	expect(s.state == XR_SESSION_STATE_READY, "a session without a frame reaches READY", round);
	expect(xla_check(xrDestroySession(s.session), "xrDestroySession"), "a session without a frame", round);
}

// Ten sessions, each on a Vulkan instance and device of its own made by
// xrCreateVulkanInstanceKHR and xrCreateVulkanDeviceKHR, destroyed after the
// session; the last one must still run frames.
static void
fresh_devices(struct xla_app *app)
{
	static const enum lifetime lifetimes[10] = {
	    LIFETIME_FRAMES,    LIFETIME_NOT_BEGUN, LIFETIME_FRAMES, LIFETIME_NO_FRAME, LIFETIME_FRAMES,
	    LIFETIME_NOT_BEGUN, LIFETIME_FRAMES,    LIFETIME_FRAMES, LIFETIME_NO_FRAME, LIFETIME_FRAMES,
	};
	for (int i = 0; i < 10; i++) {
		const int round = 100 + i;
		if (!xla_create_device(app, XLA_VULKAN)) {
			expect(false, "a new Vulkan instance and device through the runtime", round);
			xla_destroy_device(app);
			continue;
		}
		switch (lifetimes[i]) {
		case LIFETIME_NOT_BEGUN: not_begun_session(app, round); break;
		case LIFETIME_NO_FRAME: no_frame_session(app, round); break;
		default: {
			struct xla_session s;
			if (!xla_create_session(app, &s, 20000)) {
				expect(false, "session creation on a new device", round);
				if (s.session != XR_NULL_HANDLE) {
					xrDestroySession(s.session);
				}
				break;
			}
			expect(xla_run_frames(app, &s, 10 + i), "frames on a new device", round);
			teardown(&s, (enum teardown)(i % 3), round);
			break;
		}
		}
		xla_destroy_device(app);
		printf("round %d: a new instance and device, lifetime %d\n", round, (int)lifetimes[i]);
		fflush(stdout);
	}
}

int
main(void)
{
	if (!xla_register()) {
		return 1;
	}
	struct xla_app app;
	memset(&app, 0, sizeof(app));
	if (!xla_create_instance(&app) || !xla_create_device(&app, XLA_VULKAN)) {
		xla_unregister();
		printf("FAILED: the instance and the first device\n");
		return 1;
	}
	teardown_orders(&app);
	xla_destroy_device(&app);
	fresh_devices(&app);
	xrDestroyInstance(app.instance);
	xla_unregister();
	printf(g_failures == 0 ? "PASS\n" : "%d failures\n", g_failures);
	return g_failures == 0 ? 0 : 1;
}
