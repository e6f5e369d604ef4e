// hvn_xr_workspace_controller: a workspace controller of our own, an OpenXR
// application on the Khronos loader. It creates an instance with
// XR_HVN_spatial_workspace and a session without a graphics binding (a
// controller session, which runs through the service), then drives the
// service's workspace and checks every answer:
//
//   hvn_xr_workspace_controller [--app NAME] [--capture-prefix PREFIX]
//                               [--expect-refused] [--runtime-json PATH]
//
//   --app NAME             the application window to arrange, found by its
//                          name among the workspace's clients (default
//                          hvn_xr_cube)
//   --capture-prefix P     the prefix of the workspace capture (default
//                          hvn_workspace_controller); the file lands in the
//                          service's captures folder
//   --expect-refused       run as a program the service has not registered as
//                          a controller: every controller call must be
//                          refused as "not authorized", and the workspace must
//                          stay off
//   --runtime-json PATH    the manifest offered through XR_RUNTIME_JSON
//                          (default: Halvorn_win64.json beside this program)
//
// As a controller it activates the workspace, finds the application among
// the clients, reads and moves its window, hides and shows it, focuses it,
// drains input events, captures the composed workspace and deactivates.
// Every wait is bounded. It prints one "ok: ..." line per passed check and
// "FAILED: ..." for each failed one; exit code 0 when all passed, 1 when any
// failed, 2 for a bad command line.
#include <windows.h>

#include <openxr/openxr.h>

#include "oxr_api_spatial_workspace.h"

#include <math.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXTENSION "XR_HVN_spatial_workspace"
// How long the application may take to appear among the clients, and a
// changed value to read back.
#define FIND_LIMIT_MS 30000
#define SETTLE_LIMIT_MS 3000
#define POLL_MS 50
// The workspace shows a loading spinner in place of a window's content for
// 3 s after its first frame there; the capture of the shown window waits
// this long after activation, so that it holds the content.
#define CONTENT_SHOWN_MS 5000
#define MAX_CLIENTS 32

// The extension's entry points, typed as the runtime declares them.
struct ws
{
	__typeof__(&oxr_xrActivateSpatialWorkspaceHVN) activate;
	__typeof__(&oxr_xrDeactivateSpatialWorkspaceHVN) deactivate;
	__typeof__(&oxr_xrGetSpatialWorkspaceStateHVN) get_state;
	__typeof__(&oxr_xrEnumerateWorkspaceClientsHVN) enumerate_clients;
	__typeof__(&oxr_xrGetWorkspaceClientInfoHVN) get_client_info;
	__typeof__(&oxr_xrGetWorkspaceClientWindowPoseHVN) get_window_pose;
	__typeof__(&oxr_xrSetWorkspaceClientWindowPoseHVN) set_window_pose;
	__typeof__(&oxr_xrSetWorkspaceClientVisibilityHVN) set_visibility;
	__typeof__(&oxr_xrGetWorkspaceFocusedClientHVN) get_focused;
	__typeof__(&oxr_xrSetWorkspaceFocusedClientHVN) set_focused;
	__typeof__(&oxr_xrEnumerateWorkspaceInputEventsHVN) enumerate_input_events;
	__typeof__(&oxr_xrCaptureWorkspaceFrameHVN) capture_frame;
};

struct controller
{
	const char *app_name;
	const char *capture_prefix;
	bool expect_refused;

	XrInstance instance;
	XrSystemId system;
	XrSession session;
	struct ws ws;
	bool saw_ready;
	unsigned failures;
};

static void
say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
	fflush(stdout);
}

static const char *
result_text(struct controller *c, XrResult r, char out[XR_MAX_RESULT_STRING_SIZE])
{
	if (c->instance == XR_NULL_HANDLE || XR_FAILED(xrResultToString(c->instance, r, out))) {
		snprintf(out, XR_MAX_RESULT_STRING_SIZE, "XrResult %d", (int)r);
	}
	return out;
}

// A check: prints "ok: <what>" or "FAILED: <what>: <why>".
static bool
check(struct controller *c, bool passed, const char *what, const char *why_fmt, ...)
{
	if (passed) {
		say("ok: %s", what);
		return true;
	}
	char why[512];
	va_list ap;
	va_start(ap, why_fmt);
	vsnprintf(why, sizeof(why), why_fmt, ap);
	va_end(ap);
	say("FAILED: %s: %s", what, why);
	c->failures++;
	return false;
}

static bool
check_result(struct controller *c, const char *what, XrResult got, XrResult want)
{
	char g[XR_MAX_RESULT_STRING_SIZE], w[XR_MAX_RESULT_STRING_SIZE];
	return check(c, got == want, what, "returned %s, expected %s", result_text(c, got, g), result_text(c, want, w));
}

static DWORD
elapsed_ms(DWORD since)
{
	return GetTickCount() - since;
}

/*
 *
 * Start-up and shut-down.
 *
 */

static bool
extension_offered(void)
{
	uint32_t count = 0;
	if (XR_FAILED(xrEnumerateInstanceExtensionProperties(NULL, 0, &count, NULL)) || count == 0) {
		return false;
	}
	XrExtensionProperties *props = calloc(count, sizeof(*props));
	if (props == NULL) {
		return false;
	}
	for (uint32_t i = 0; i < count; i++) {
		props[i].type = XR_TYPE_EXTENSION_PROPERTIES;
	}
	bool offered = false;
	if (XR_SUCCEEDED(xrEnumerateInstanceExtensionProperties(NULL, count, &count, props))) {
		for (uint32_t i = 0; i < count && !offered; i++) {
			offered = strcmp(props[i].extensionName, EXTENSION) == 0;
		}
	}
	free(props);
	return offered;
}

static bool
load_entry_points(struct controller *c)
{
	const struct
	{
		const char *name;
		PFN_xrVoidFunction *slot;
	} table[] = {
	    {"xrActivateSpatialWorkspaceHVN", (PFN_xrVoidFunction *)&c->ws.activate},
	    {"xrDeactivateSpatialWorkspaceHVN", (PFN_xrVoidFunction *)&c->ws.deactivate},
	    {"xrGetSpatialWorkspaceStateHVN", (PFN_xrVoidFunction *)&c->ws.get_state},
	    {"xrEnumerateWorkspaceClientsHVN", (PFN_xrVoidFunction *)&c->ws.enumerate_clients},
	    {"xrGetWorkspaceClientInfoHVN", (PFN_xrVoidFunction *)&c->ws.get_client_info},
	    {"xrGetWorkspaceClientWindowPoseHVN", (PFN_xrVoidFunction *)&c->ws.get_window_pose},
	    {"xrSetWorkspaceClientWindowPoseHVN", (PFN_xrVoidFunction *)&c->ws.set_window_pose},
	    {"xrSetWorkspaceClientVisibilityHVN", (PFN_xrVoidFunction *)&c->ws.set_visibility},
	    {"xrGetWorkspaceFocusedClientHVN", (PFN_xrVoidFunction *)&c->ws.get_focused},
	    {"xrSetWorkspaceFocusedClientHVN", (PFN_xrVoidFunction *)&c->ws.set_focused},
	    {"xrEnumerateWorkspaceInputEventsHVN", (PFN_xrVoidFunction *)&c->ws.enumerate_input_events},
	    {"xrCaptureWorkspaceFrameHVN", (PFN_xrVoidFunction *)&c->ws.capture_frame},
	};
	bool all = true;
	for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
		XrResult r = xrGetInstanceProcAddr(c->instance, table[i].name, table[i].slot);
		all = check(c, XR_SUCCEEDED(r) && *table[i].slot != NULL, table[i].name, "xrGetInstanceProcAddr gave %d",
		            (int)r) &&
		      all;
	}
	return all;
}

static bool
start(struct controller *c)
{
	if (!check(c, extension_offered(), "the runtime offers " EXTENSION, "not among the instance extensions")) {
		return false;
	}
	const char *extensions[] = {EXTENSION};
	XrInstanceCreateInfo ci = {XR_TYPE_INSTANCE_CREATE_INFO};
	snprintf(ci.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "hvn_xr_workspace_controller");
	snprintf(ci.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "none");
	ci.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
	ci.enabledExtensionCount = 1;
	ci.enabledExtensionNames = extensions;
	if (!check_result(c, "xrCreateInstance", xrCreateInstance(&ci, &c->instance), XR_SUCCESS)) {
		return false;
	}
	XrSystemGetInfo sgi = {XR_TYPE_SYSTEM_GET_INFO};
	sgi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
	if (!check_result(c, "xrGetSystem", xrGetSystem(c->instance, &sgi, &c->system), XR_SUCCESS)) {
		return false;
	}
	// A controller's session has no graphics binding.
	XrSessionCreateInfo si = {XR_TYPE_SESSION_CREATE_INFO};
	si.systemId = c->system;
	if (!check_result(c, "xrCreateSession without a graphics binding", xrCreateSession(c->instance, &si, &c->session),
	                  XR_SUCCESS)) {
		return false;
	}
	return load_entry_points(c);
}

static void
stop(struct controller *c)
{
	if (c->session != XR_NULL_HANDLE) {
		check_result(c, "xrDestroySession", xrDestroySession(c->session), XR_SUCCESS);
	}
	if (c->instance != XR_NULL_HANDLE) {
		check_result(c, "xrDestroyInstance", xrDestroyInstance(c->instance), XR_SUCCESS);
	}
}

// Drains the queued events: prints the session's states, fails on a loss.
static void
drain_events(struct controller *c)
{
	for (;;) {
		XrEventDataBuffer ev = {XR_TYPE_EVENT_DATA_BUFFER};
		XrResult r = xrPollEvent(c->instance, &ev);
		if (r == XR_EVENT_UNAVAILABLE) {
			return;
		}
		if (!check(c, XR_SUCCEEDED(r), "xrPollEvent", "returned %d", (int)r)) {
			return;
		}
		if (ev.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
			const XrEventDataSessionStateChanged *sc = (const XrEventDataSessionStateChanged *)&ev;
			say("event: session state %d", (int)sc->state);
			c->saw_ready = c->saw_ready || sc->state == XR_SESSION_STATE_READY;
			check(c, sc->state != XR_SESSION_STATE_LOSS_PENDING, "the controller's session is not lost",
			      "LOSS_PENDING");
		} else if (ev.type == XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING) {
			check(c, false, "the instance is not lost", "INSTANCE_LOSS_PENDING");
		} else {
			say("event: type %d", (int)ev.type);
		}
	}
}

/*
 *
 * The controller's checks.
 *
 */

static bool
workspace_state_is(struct controller *c, const char *what, XrBool32 want)
{
	XrBool32 active = 2;
	XrResult r = c->ws.get_state(c->session, &active);
	char t[XR_MAX_RESULT_STRING_SIZE];
	return check(c, r == XR_SUCCESS && active == want, what,
	             "xrGetSpatialWorkspaceStateHVN: %s, active = %u, expected %u", result_text(c, r, t), (unsigned)active,
	             (unsigned)want);
}

// The id of the client named c->app_name, waiting for it to appear; 0 when
// it does not.
static XrWorkspaceClientIdHVN
find_app(struct controller *c, XrWorkspaceClientInfoHVN *out_info)
{
	const DWORD since = GetTickCount();
	XrResult last = XR_SUCCESS;
	uint32_t last_count = 0;
	do {
		uint32_t count = 0;
		XrWorkspaceClientIdHVN ids[MAX_CLIENTS];
		last = c->ws.enumerate_clients(c->session, 0, &count, NULL);
		if (XR_SUCCEEDED(last) && count > 0) {
			last = c->ws.enumerate_clients(c->session, MAX_CLIENTS, &count, ids);
		}
		last_count = count;
		for (uint32_t i = 0; XR_SUCCEEDED(last) && i < count && i < MAX_CLIENTS; i++) {
			XrWorkspaceClientInfoHVN info = {XR_TYPE_WORKSPACE_CLIENT_INFO_HVN};
			if (XR_SUCCEEDED(c->ws.get_client_info(c->session, ids[i], &info)) &&
			    strcmp(info.name, c->app_name) == 0) {
				say("client: id %u name \"%s\" pid %llu visible %u focused %u class %u", ids[i], info.name,
				    (unsigned long long)info.pid, (unsigned)info.visible, (unsigned)info.focused,
				    (unsigned)info.clientClass);
				*out_info = info;
				check(c, info.clientId == ids[i] && info.pid != 0, "the client's info names it",
				      "id %u pid %llu", info.clientId, (unsigned long long)info.pid);
				return ids[i];
			}
		}
		Sleep(POLL_MS);
	} while (elapsed_ms(since) < FIND_LIMIT_MS);
	char t[XR_MAX_RESULT_STRING_SIZE];
	check(c, false, "the application is among the workspace's clients",
	      "no client named \"%s\" within %d ms (last enumeration %s, %u clients)", c->app_name, FIND_LIMIT_MS,
	      result_text(c, last, t), last_count);
	return 0;
}

static bool
close_to(float a, float b)
{
	return fabsf(a - b) < 1e-3f;
}

struct window_pose
{
	XrPosef pose;
	float width, height;
};

static bool
same_window_pose(const struct window_pose *a, const struct window_pose *b)
{
	return close_to(a->pose.position.x, b->pose.position.x) && close_to(a->pose.position.y, b->pose.position.y) &&
	       close_to(a->pose.position.z, b->pose.position.z) && close_to(a->width, b->width) &&
	       close_to(a->height, b->height);
}

static XrResult
read_window_pose(struct controller *c, XrWorkspaceClientIdHVN id, struct window_pose *out)
{
	return c->ws.get_window_pose(c->session, id, &out->pose, &out->width, &out->height);
}

// Moves and resizes the window, then reads the new placement back.
static void
move_window(struct controller *c, XrWorkspaceClientIdHVN id)
{
	struct window_pose before;
	XrResult r = read_window_pose(c, id, &before);
	if (!check_result(c, "xrGetWorkspaceClientWindowPoseHVN", r, XR_SUCCESS) ||
	    !check(c, before.width > 0.0f && before.height > 0.0f, "the window has a size in metres", "%.3f x %.3f m",
	           before.width, before.height)) {
		return;
	}
	say("window: at (%.3f, %.3f, %.3f), %.3f x %.3f m", before.pose.position.x, before.pose.position.y,
	    before.pose.position.z, before.width, before.height);

	struct window_pose want = before;
	want.pose.position.x += 0.05f;
	want.pose.position.y -= 0.02f;
	want.width = before.width * 0.8f;
	want.height = before.height * 0.8f;
	r = c->ws.set_window_pose(c->session, id, &want.pose, want.width, want.height);
	if (!check_result(c, "xrSetWorkspaceClientWindowPoseHVN", r, XR_SUCCESS)) {
		return;
	}
	struct window_pose now = before;
	const DWORD since = GetTickCount();
	do {
		r = read_window_pose(c, id, &now);
		if (XR_SUCCEEDED(r) && same_window_pose(&now, &want)) {
			break;
		}
		Sleep(POLL_MS);
	} while (elapsed_ms(since) < SETTLE_LIMIT_MS);
	check(c, XR_SUCCEEDED(r) && same_window_pose(&now, &want), "the window reads back where it was moved",
	      "at (%.3f, %.3f, %.3f), %.3f x %.3f m; moved to (%.3f, %.3f, %.3f), %.3f x %.3f m", now.pose.position.x,
	      now.pose.position.y, now.pose.position.z, now.width, now.height, want.pose.position.x,
	      want.pose.position.y, want.pose.position.z, want.width, want.height);
}

// Waits for the client's visible flag.
static void
visibility_reads(struct controller *c, XrWorkspaceClientIdHVN id, XrBool32 want, const char *what)
{
	XrWorkspaceClientInfoHVN info = {XR_TYPE_WORKSPACE_CLIENT_INFO_HVN};
	XrResult r = XR_SUCCESS;
	const DWORD since = GetTickCount();
	do {
		info.type = XR_TYPE_WORKSPACE_CLIENT_INFO_HVN;
		r = c->ws.get_client_info(c->session, id, &info);
		if (XR_SUCCEEDED(r) && info.visible == want) {
			break;
		}
		Sleep(POLL_MS);
	} while (elapsed_ms(since) < SETTLE_LIMIT_MS);
	check(c, XR_SUCCEEDED(r) && info.visible == want, what, "result %d, visible %u", (int)r, (unsigned)info.visible);
}

static void
hide_and_show(struct controller *c, XrWorkspaceClientIdHVN id)
{
	// Only XR_TRUE shows: any other value hides.
	const struct
	{
		XrBool32 given;
		XrBool32 visible;
		const char *what;
	} steps[] = {
	    {2, XR_FALSE, "a visibility of 2 hides the window"},
	    {XR_TRUE, XR_TRUE, "a visibility of XR_TRUE shows it again"},
	};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		XrResult r = c->ws.set_visibility(c->session, id, steps[i].given);
		if (check_result(c, "xrSetWorkspaceClientVisibilityHVN", r, XR_SUCCESS)) {
			visibility_reads(c, id, steps[i].visible, steps[i].what);
		}
	}
}

static void
focus(struct controller *c, XrWorkspaceClientIdHVN id)
{
	if (!check_result(c, "xrSetWorkspaceFocusedClientHVN", c->ws.set_focused(c->session, id), XR_SUCCESS)) {
		return;
	}
	// The focused window is named by its slot id, which the service resolves
	// to the same client.
	XrWorkspaceClientIdHVN focused = 0;
	XrWorkspaceClientInfoHVN info = {XR_TYPE_WORKSPACE_CLIENT_INFO_HVN};
	XrResult r = XR_SUCCESS;
	const DWORD since = GetTickCount();
	do {
		r = c->ws.get_focused(c->session, &focused);
		if (XR_SUCCEEDED(r) && focused != 0) {
			info.type = XR_TYPE_WORKSPACE_CLIENT_INFO_HVN;
			if (XR_SUCCEEDED(c->ws.get_client_info(c->session, focused, &info)) &&
			    strcmp(info.name, c->app_name) == 0) {
				break;
			}
		}
		Sleep(POLL_MS);
	} while (elapsed_ms(since) < SETTLE_LIMIT_MS);
	check(c, XR_SUCCEEDED(r) && strcmp(info.name, c->app_name) == 0, "the focused client is the application",
	      "result %d, focused id %u named \"%s\"", (int)r, focused, info.name);
}

static void
drain_input_events(struct controller *c)
{
	XrWorkspaceInputEventHVN events[XR_MAX_WORKSPACE_INPUT_EVENTS_HVN];
	uint32_t count = UINT32_MAX;
	XrResult r = c->ws.enumerate_input_events(c->session, XR_MAX_WORKSPACE_INPUT_EVENTS_HVN, &count, events);
	if (check_result(c, "xrEnumerateWorkspaceInputEventsHVN", r, XR_SUCCESS)) {
		check(c, count <= XR_MAX_WORKSPACE_INPUT_EVENTS_HVN, "at most 16 input events drained", "%u", count);
		char types[XR_MAX_WORKSPACE_INPUT_EVENTS_HVN * 12] = "";
		for (uint32_t i = 0, n = 0; i < count && i < XR_MAX_WORKSPACE_INPUT_EVENTS_HVN; i++) {
			n += (uint32_t)snprintf(types + n, sizeof(types) - n, " %u", events[i].eventType);
		}
		say("input events: %u (types:%s)", count, types);
	}
}

static void
capture_workspace(struct controller *c)
{
	XrWorkspaceCaptureRequestHVN request = {XR_TYPE_WORKSPACE_CAPTURE_REQUEST_HVN};
	snprintf(request.pathPrefix, sizeof(request.pathPrefix), "%s", c->capture_prefix);
	request.flags = XR_WORKSPACE_CAPTURE_POST_COMPOSE_BIT_HVN;
	XrWorkspaceCaptureResultHVN result = {XR_TYPE_WORKSPACE_CAPTURE_RESULT_HVN};
	XrResult r = c->ws.capture_frame(c->session, &request, &result);
	if (!check_result(c, "xrCaptureWorkspaceFrameHVN (post-compose)", r, XR_SUCCESS)) {
		return;
	}
	check(c, (result.stagesCaptured & XR_WORKSPACE_CAPTURE_POST_COMPOSE_BIT_HVN) != 0,
	      "the composed workspace was captured", "stages 0x%x", result.stagesCaptured);
	check(c, result.atlasWidth > 0 && result.atlasHeight > 0 && result.tileColumns > 0 && result.tileRows > 0,
	      "the capture reports its atlas", "%ux%u, %ux%u tiles", result.atlasWidth, result.atlasHeight,
	      result.tileColumns, result.tileRows);
	// The service names the file after the prefix and the tile layout.
	say("workspace capture: %s_atlas_%u_%ux%u.png (%ux%u, views %ux%u)", c->capture_prefix,
	    result.tileColumns * result.tileRows, result.tileColumns, result.tileRows, result.atlasWidth,
	    result.atlasHeight, result.viewWidth, result.viewHeight);
}

static void
run_controller(struct controller *c)
{
	workspace_state_is(c, "the workspace is off before activation", XR_FALSE);
	if (!check_result(c, "xrActivateSpatialWorkspaceHVN", c->ws.activate(c->session), XR_SUCCESS)) {
		return;
	}
	workspace_state_is(c, "the workspace is on after activation", XR_TRUE);
	drain_events(c);

	const DWORD activated = GetTickCount();

	XrWorkspaceClientInfoHVN info;
	memset(&info, 0, sizeof(info));
	XrWorkspaceClientIdHVN id = find_app(c, &info);
	if (id != 0) {
		move_window(c, id);
		hide_and_show(c, id);
		focus(c, id);
	}
	drain_input_events(c);
	const DWORD shown_for = elapsed_ms(activated);
	if (shown_for < CONTENT_SHOWN_MS) {
		Sleep(CONTENT_SHOWN_MS - shown_for);
	}
	capture_workspace(c);
	drain_events(c);

	check_result(c, "xrDeactivateSpatialWorkspaceHVN", c->ws.deactivate(c->session), XR_SUCCESS);
	workspace_state_is(c, "the workspace is off after deactivation", XR_FALSE);
}

// One controller call of the refused run.
static XrResult
refused_call(struct controller *c, int which)
{
	const XrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}};
	uint32_t count = 0;
	XrWorkspaceClientInfoHVN info = {XR_TYPE_WORKSPACE_CLIENT_INFO_HVN};
	switch (which) {
	case 0: return c->ws.activate(c->session);
	case 1: return c->ws.enumerate_clients(c->session, 0, &count, NULL);
	case 2: return c->ws.get_client_info(c->session, 1, &info);
	case 3: return c->ws.set_window_pose(c->session, 1000, &pose, 1.0f, 1.0f);
	case 4: return c->ws.set_focused(c->session, 0);
	default: return c->ws.deactivate(c->session);
	}
}

// A program the service has not registered: admitted as an application, so
// every controller call is refused and the workspace stays off.
static void
run_refused(struct controller *c)
{
	static const char *const what[] = {
	    "xrActivateSpatialWorkspaceHVN is refused",    "xrEnumerateWorkspaceClientsHVN is refused",
	    "xrGetWorkspaceClientInfoHVN is refused",      "xrSetWorkspaceClientWindowPoseHVN is refused",
	    "xrSetWorkspaceFocusedClientHVN is refused",   "xrDeactivateSpatialWorkspaceHVN is refused",
	};
	for (int i = 0; i < (int)(sizeof(what) / sizeof(what[0])); i++) {
		check_result(c, what[i], refused_call(c, i), XR_ERROR_FEATURE_UNSUPPORTED);
	}
	workspace_state_is(c, "the workspace stays off", XR_FALSE);
}

static void
default_manifest(char *out, size_t size)
{
	char exe[MAX_PATH];
	DWORD n = GetModuleFileNameA(NULL, exe, sizeof(exe));
	char *slash = n > 0 && n < sizeof(exe) ? strrchr(exe, '\\') : NULL;
	if (slash != NULL) {
		*slash = '\0';
	}
	snprintf(out, size, "%s\\Halvorn_win64.json", slash != NULL ? exe : ".");
}

int
main(int argc, char **argv)
{
	static struct controller c; // zeroed
	c.app_name = "hvn_xr_cube";
	c.capture_prefix = "hvn_workspace_controller";
	char manifest[MAX_PATH + 32];
	default_manifest(manifest, sizeof(manifest));
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--app") == 0 && i + 1 < argc) {
			c.app_name = argv[++i];
		} else if (strcmp(argv[i], "--capture-prefix") == 0 && i + 1 < argc) {
			c.capture_prefix = argv[++i];
		} else if (strcmp(argv[i], "--expect-refused") == 0) {
			c.expect_refused = true;
		} else if (strcmp(argv[i], "--runtime-json") == 0 && i + 1 < argc) {
			snprintf(manifest, sizeof(manifest), "%s", argv[++i]);
		} else {
			fprintf(stderr, "usage: hvn_xr_workspace_controller [--app NAME] [--capture-prefix PREFIX] "
			                "[--expect-refused] [--runtime-json PATH]\n");
			return 2;
		}
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	SetEnvironmentVariableA("XR_RUNTIME_JSON", manifest);

	if (start(&c)) {
		drain_events(&c);
		if (c.expect_refused) {
			run_refused(&c);
		} else {
			run_controller(&c);
		}
		drain_events(&c);
		// The service's session events reach a controller's session too.
		check(&c, c.saw_ready, "the session reached READY", "no READY event among the session's events");
	}
	stop(&c);
	if (c.failures != 0) {
		say("hvn_xr_workspace_controller: %u checks FAILED", c.failures);
		return 1;
	}
	say("hvn_xr_workspace_controller: done");
	return 0;
}
