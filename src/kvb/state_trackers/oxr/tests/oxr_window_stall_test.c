// A session whose compositor window is never made: run with
// HVN_TEST_WINDOW_CREATE_STALL set far above the window's wait, so the
// runtime's window thread waits for its turn to make the window and never
// gets it, as when the creation before it wedged inside the window system.
// For D3D11 and D3D12 in process, xrCreateSession must fail within 15 s and
// leave no thread of that session behind: the process has as many threads
// afterwards as before. Prints "FAILED: ..." for every fault and "PASS" at
// the end.
//
//   oxr_window_stall_test
#include "xr_loader_app.h"

#include "thread_census.h"

#include <stdio.h>

// The runtime waits 10 s for its window thread; the session's creation as a
// whole must have failed within 15 s.
#define CREATE_BOUND_MS 15000.0
// How long a thread that has been told to end may take to be gone.
#define SETTLE_MS 3000

static int g_failures;

static void
failed(const char *api, const char *what)
{
	printf("FAILED: %s: %s\n", api, what);
	fflush(stdout);
	g_failures++;
}

static const void *
binding_of(const struct xla_app *app)
{
	switch (app->gfx.api) {
	case XLA_D3D11: return &app->gfx.d3d11_binding;
	case XLA_D3D12: return &app->gfx.d3d12_binding;
	default: return NULL;
	}
}

static void
session_without_window(struct xla_app *app, enum xla_api api)
{
	const char *name = xla_api_name(api);
	if (!xla_create_device(app, api)) {
		failed(name, "no device");
		return;
	}
	static struct hvn_thread_census before;
	static struct hvn_thread_census after;
	hvn_thread_census_take(&before);
	if (before.count < 0) {
		failed(name, "no thread snapshot");
		xla_destroy_device(app);
		return;
	}

	XrSessionCreateInfo sci = {XR_TYPE_SESSION_CREATE_INFO};
	sci.next = binding_of(app);
	sci.systemId = app->system;
	XrSession session = XR_NULL_HANDLE;
	const double start = xla_now_ms();
	const XrResult ret = xrCreateSession(app->instance, &sci, &session);
	const double took = xla_now_ms() - start;
	printf("%s: xrCreateSession gave %d after %.0f ms\n", name, (int)ret, took);
	if (XR_SUCCEEDED(ret)) {
		failed(name, "the session was created without its window");
		xrDestroySession(session);
	}
	if (took > CREATE_BOUND_MS) {
		failed(name, "xrCreateSession took longer than 15 s");
	}

	// Every thread the failed creation started is gone (or goes at once).
	if (!hvn_thread_census_settle(&before, &after, SETTLE_MS)) {
		printf("  %d threads before, %d after\n", before.count, after.count);
		for (int i = 0; i < after.count; i++) {
			if (!hvn_thread_census_has(&before, after.ids[i])) {
				printf("  left behind: thread %lu\n", (unsigned long)after.ids[i]);
			}
		}
		failed(name, "the failed session creation left threads behind");
	}
	fflush(stdout);
	xla_destroy_device(app);
}

int
main(void)
{
	if (!xla_register()) {
		return 1;
	}
	struct xla_app app = {0};
	if (!xla_create_instance(&app)) {
		xla_unregister();
		return 1;
	}
	const enum xla_api apis[] = {XLA_D3D11, XLA_D3D12};
	for (size_t i = 0; i < sizeof(apis) / sizeof(apis[0]); i++) {
		session_without_window(&app, apis[i]);
	}
	xrDestroyInstance(app.instance);
	xla_unregister();
	if (g_failures == 0) {
		printf("PASS\n");
	}
	fflush(stdout);
	return g_failures == 0 ? 0 : 1;
}
