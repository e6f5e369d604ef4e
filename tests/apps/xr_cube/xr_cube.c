// hvn_xr_cube: a small OpenXR application of our own, for Vulkan, D3D11 or
// OpenGL (XR_KHR_opengl_enable, a WGL context of its own: xr_cube_gl.c).
// Through the Khronos loader it creates an instance with
// XR_KHR_vulkan_enable2 (the Vulkan instance and device made through the
// runtime) or XR_KHR_D3D11_enable (a D3D11 device on the adapter the runtime
// names, HLSL compiled at run time), the system, a session, a reference
// space and one swapchain per view, then runs a frame loop that draws a lit,
// turning cube whose colour and background differ per eye, so the views
// differ visibly. It prints the frames, the frame rate and the session
// states it went through.
//
//   hvn_xr_cube [--api vulkan|d3d11|d3d12|opengl] [--frames N] [--no-session]
//               [--runtime-json PATH] [--hold-file PATH]
//               [--capture-atlas PREFIX] [--conform] [--still]
//
//   --api           the graphics API (default vulkan)
//   --frames N      frames to submit before asking the session to exit
//                   (default 300)
//   --no-session    stop after the graphics device: instance, system,
//                   graphics requirements and the device only
//   --runtime-json  the manifest offered through XR_RUNTIME_JSON (default:
//                   Halvorn_win64.json beside this program); the loader
//                   ignores it in elevated processes (every process under
//                   Wine), where the runtime registered as HKLM
//                   Software\Khronos\OpenXR\1 ActiveRuntime is used
//   --hold-file     after the last frame, go on submitting frames until this
//                   file exists (a picture of the output window has been
//                   taken), at most HOLD_LIMIT_MS: a fast run would otherwise
//                   be gone before the picture
//   --capture-atlas PREFIX
//                   enable XR_HVN_atlas_capture and, once ATLAS_AT_FRAME
//                   frames with the cube were submitted (or at the last
//                   frame), ask for the projection-only atlas with
//                   xrCaptureAtlasHVN; through the service the file lands in
//                   its captures folder as PREFIX_atlas_<views>_<c>x<r>.png.
//                   It prints "atlas capture: <file> ..."; a refusal fails
//                   the run
//   --conform       enable XR_KHR_visibility_mask and, before the frame loop,
//                   check every view's masks wind counter-clockwise and every
//                   listed swapchain format gives images of that format
//                   (xr_cube_conform.c)
//   --still         the cube does not turn: every frame draws it at the same
//                   angle, so pictures of two runs can be compared
//
// Exit codes: 0 when every frame was submitted and the session ended; 1 on
// any failure, with a line beginning "FAILED:" that says what failed; 2 for
// a bad command line.
#include "xr_cube.h"

#include "oxr_api_atlas_capture.h"

#include <math.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cube_frag_spv.h"
#include "cube_vert_spv.h"

/*
 *
 * Vulkan functions, loaded from the Vulkan loader and the device.
 *
 */

#define INSTANCE_FUNCTIONS(X)                                                                                          \
	X(DestroyInstance)                                                                                             \
	X(GetPhysicalDeviceProperties)                                                                                 \
	X(GetPhysicalDeviceQueueFamilyProperties)                                                                      \
	X(GetDeviceProcAddr)

// The device-level functions, listed once and expanded twice: DECLARE makes a static pointer for
// each, and vk_create_device fills them through vkGetDeviceProcAddr once the device exists. A vk
// call used elsewhere must be added here, or it stays NULL; a name the device cannot resolve ends
// start-up with "vkX not found".
#define DEVICE_FUNCTIONS(X)                                                                                            \
	X(DestroyDevice)                                                                                               \
	X(GetDeviceQueue)                                                                                              \
	X(DeviceWaitIdle)                                                                                              \
	X(CreateCommandPool)                                                                                           \
	X(DestroyCommandPool)                                                                                          \
	X(AllocateCommandBuffers)                                                                                      \
	X(BeginCommandBuffer)                                                                                          \
	X(EndCommandBuffer)                                                                                            \
	X(ResetCommandBuffer)                                                                                          \
	X(QueueSubmit)                                                                                                 \
	X(CreateFence)                                                                                                 \
	X(DestroyFence)                                                                                                \
	X(WaitForFences)                                                                                               \
	X(ResetFences)                                                                                                 \
	X(CreateRenderPass)                                                                                            \
	X(DestroyRenderPass)                                                                                           \
	X(CreateImageView)                                                                                             \
	X(DestroyImageView)                                                                                            \
	X(CreateFramebuffer)                                                                                           \
	X(DestroyFramebuffer)                                                                                          \
	X(CreateShaderModule)                                                                                          \
	X(DestroyShaderModule)                                                                                         \
	X(CreatePipelineLayout)                                                                                        \
	X(DestroyPipelineLayout)                                                                                       \
	X(CreateGraphicsPipelines)                                                                                     \
	X(DestroyPipeline)                                                                                             \
	X(CmdBeginRenderPass)                                                                                          \
	X(CmdEndRenderPass)                                                                                            \
	X(CmdBindPipeline)                                                                                             \
	X(CmdSetViewport)                                                                                              \
	X(CmdSetScissor)                                                                                               \
	X(CmdPushConstants)                                                                                            \
	X(CmdDraw)

// Each listed name becomes a static pointer vkX of type PFN_vkX. Being static, each starts as
// NULL, and the destroy functions test for that so they can run after start-up stopped before the
// function was loaded.
#define DECLARE(name) static PFN_vk##name vk##name;
INSTANCE_FUNCTIONS(DECLARE)
DEVICE_FUNCTIONS(DECLARE)
#undef DECLARE

static LARGE_INTEGER g_ticks_per_second;

// Elapsed seconds from a to b, as the tick difference over the counter frequency;
// g_ticks_per_second must already hold QueryPerformanceFrequency's value, which main sets before
// any timing. For example, 3,000,000 ticks at 10,000,000 ticks per second gives 0.3 s.
static double
seconds_between(LARGE_INTEGER a, LARGE_INTEGER b)
{
	// The result is negative when b comes before a.
	return (double)(b.QuadPart - a.QuadPart) / (double)g_ticks_per_second.QuadPart;
}

static LARGE_INTEGER
now_ticks(void)
{
	LARGE_INTEGER t;
	QueryPerformanceCounter(&t);
	return t;
}

// Counted from the first frame held after the goal, so the hold adds at most this long (15 s) to
// the run.
#define HOLD_LIMIT_MS 15000
// --capture-atlas asks once this many frames with the cube were submitted.
#define ATLAS_AT_FRAME 30
// Looked for among the runtime's extensions and enabled on the instance only with --capture-atlas.
#define ATLAS_EXTENSION "XR_HVN_atlas_capture"
// --still: the time the cube's turn is drawn at in every frame.
#define STILL_TIME_S 0.7

// Whether the frame loop goes on past its goal for --hold-file.
static bool
held_for_picture(struct app *a)
{
	// No hold without --hold-file. Once the file exists, the hold ends at once: GetFileAttributesA
	// succeeds for any existing path.
	if (a->hold_file == NULL || GetFileAttributesA(a->hold_file) != INVALID_FILE_ATTRIBUTES) {
		return false;
	}
	// Zero means the hold has not started (the app struct is zeroed in main), so the first held
	// frame starts the clock.
	if (a->hold_since.QuadPart == 0) {
		a->hold_since = now_ticks();
	}
	// For example, 15.2 s since the start of the hold is 15200 ms, which is over the 15000 ms
	// limit, so the hold ends with a message.
	if (seconds_between(a->hold_since, now_ticks()) * 1000.0 > HOLD_LIMIT_MS) {
		printf("hold: no %s after %d ms, ending\n", a->hold_file, HOLD_LIMIT_MS);
		// Clearing the path makes every later call return at the first test, so the message prints
		// once and the exit request follows.
		a->hold_file = NULL;
		return false;
	}
	return true;
}

// Used only to print states. Any value not listed prints as "UNKNOWN".
static const char *
state_name(XrSessionState s)
{
	switch (s) {
	case XR_SESSION_STATE_IDLE: return "IDLE";
	case XR_SESSION_STATE_READY: return "READY";
	case XR_SESSION_STATE_SYNCHRONIZED: return "SYNCHRONIZED";
	case XR_SESSION_STATE_VISIBLE: return "VISIBLE";
	case XR_SESSION_STATE_FOCUSED: return "FOCUSED";
	case XR_SESSION_STATE_STOPPING: return "STOPPING";
	case XR_SESSION_STATE_LOSS_PENDING: return "LOSS_PENDING";
	case XR_SESSION_STATE_EXITING: return "EXITING";
	default: return "UNKNOWN";
	}
}

// xrResultToString needs an instance. Before one exists, or when it fails, the text falls back to
// the number, e.g. "XrResult -2".
static void
result_text(struct app *a, XrResult r, char out[XR_MAX_RESULT_STRING_SIZE])
{
	if (a->instance == XR_NULL_HANDLE || XR_FAILED(xrResultToString(a->instance, r, out))) {
		snprintf(out, XR_MAX_RESULT_STRING_SIZE, "XrResult %d", (int)r);
	}
}

// Returns 1 so that callers can pass its value straight back as the exit code. The hint, when
// given, follows the result text after a dash separator.
int
fail_xr(struct app *a, const char *what, XrResult r, const char *hint)
{
	char text[XR_MAX_RESULT_STRING_SIZE];
	result_text(a, r, text);
	printf("FAILED: %s: %s%s%s\n", what, text, hint != NULL ? " \xe2\x80\x94 " : "", hint != NULL ? hint : "");
	// Flushed so the FAILED line is written out even while stdout is still fully buffered; main
	// sets line buffering only after parsing the command line.
	fflush(stdout);
	return 1;
}

// VkResult has no string table here, so only the number is printed.
static int
fail_vk(const char *what, VkResult r)
{
	printf("FAILED: %s: VkResult %d\n", what, (int)r);
	fflush(stdout);
	return 1;
}

// A printf-style format behind the "FAILED: " prefix, with a newline added. Like fail_xr, it
// returns 1 for use as the exit code.
int
fail_msg(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("FAILED: ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	fflush(stdout);
	return 1;
}

/*
 *
 * Small matrix helpers: column-major 4x4, as GLSL reads them.
 *
 */

static mat4
mat4_mul(const mat4 *a, const mat4 *b)
{
	// Computes r = a * b with element (row, c) at index c*4 + row. The order matters:
	// mat4_mul(&proj, &view) applies view first, then proj.
	mat4 r;
	for (int c = 0; c < 4; c++) {
		for (int row = 0; row < 4; row++) {
			float s = 0.0f;
			for (int k = 0; k < 4; k++) {
				s += a->m[k * 4 + row] * b->m[c * 4 + k];
			}
			r.m[c * 4 + row] = s;
		}
	}
	return r;
}

// The 3x3 rotation of a unit quaternion, row r column c.
static float
quat_rot(const XrQuaternionf *q, int r, int c)
{
	// The standard rotation matrix of a unit quaternion; a quaternion that is not unit length
	// gives a scaled, distorted matrix. The identity (0, 0, 0, 1) gives the identity matrix, and
	// column 2 is the rotated +z axis, which cube_params uses to find "behind".
	const float x = q->x, y = q->y, z = q->z, w = q->w;
	const float m[3][3] = {
	    {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
	    {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
	    {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)},
	};
	return m[r][c];
}

// Clip space (y down for Vulkan, up for D3D; depth 0 to 1) of an asymmetric
// field of view.
static mat4
projection(const XrFovf *fov, float near_z, float far_z, enum clip_y clip)
{
	// OpenXR gives angleLeft and angleDown as negative for a view that spans the centre, so r - l
	// and u - d are the full widths. For a symmetric ±45° view, l = -1 and r = 1, so m[0] = 1 and
	// m[8] = 0.
	const float l = tanf(fov->angleLeft), r = tanf(fov->angleRight);
	const float u = tanf(fov->angleUp), d = tanf(fov->angleDown);
	mat4 p = {{0}};
	p.m[0] = 2.0f / (r - l);
	p.m[8] = (r + l) / (r - l);
	// CLIP_Y_DOWN flips y for Vulkan's clip space; callers for APIs with y up pass CLIP_Y_UP.
	const float y_sign = clip == CLIP_Y_UP ? 1.0f : -1.0f;
	p.m[5] = y_sign * 2.0f / (u - d);
	p.m[9] = y_sign * (u + d) / (u - d);
	// Maps view-space z = -near to depth 0 and z = -far to depth 1. With near 0.05 and far 100, z
	// = -0.05 gives clip z 0, and z = -100 gives clip z 100 with w 100, so the depth is 1.
	p.m[10] = far_z / (near_z - far_z);
	p.m[14] = near_z * far_z / (near_z - far_z);
	// Column 2, row 3, so clip w = -z_view, the perspective divide.
	p.m[11] = -1.0f;
	return p;
}

// World to eye: the inverse of the view's pose.
static mat4
view_matrix(const XrPosef *pose)
{
	// The inverse of a rigid pose is [R^T | -R^T t]. The loop writes R transposed and the
	// translation column as -(R^T t) for each row r.
	mat4 v = {{0}};
	const XrVector3f *t = &pose->position;
	for (int r = 0; r < 3; r++) {
		for (int c = 0; c < 3; c++) {
			v.m[c * 4 + r] = quat_rot(&pose->orientation, c, r); // transpose
		}
		v.m[12 + r] = -(quat_rot(&pose->orientation, 0, r) * t->x + quat_rot(&pose->orientation, 1, r) * t->y +
		                quat_rot(&pose->orientation, 2, r) * t->z);
	}
	v.m[15] = 1.0f;
	return v;
}

/*
 *
 * Events and session states.
 *
 */

static void
record_state(struct app *a, XrSessionState s)
{
	// Only the first MAX_STATES states are kept for the summary; later ones still update a->state
	// and print. Resetting last_progress restarts frame_loop's stall clock at every state change.
	a->state = s;
	if (a->state_count < MAX_STATES) {
		a->states[a->state_count++] = s;
	}
	printf("session state: %s\n", state_name(s));
	fflush(stdout);
	a->last_progress = now_ticks();
}

// Handles the queued events; returns false when the application must stop
// (instance or session lost, session exiting).
static bool
poll_events(struct app *a, int *exit_code)
{
	// Drains the queue, one event per pass, until XR_EVENT_UNAVAILABLE. The buffer is
	// re-initialised each pass because the runtime overwrites its type.
	for (;;) {
		XrEventDataBuffer ev = {XR_TYPE_EVENT_DATA_BUFFER};
		XrResult r = xrPollEvent(a->instance, &ev);
		if (r == XR_EVENT_UNAVAILABLE) {
			return true;
		}
		if (XR_FAILED(r)) {
			*exit_code = fail_xr(a, "xrPollEvent", r, NULL);
			return false;
		}
		switch (ev.type) {
		case XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING:
			printf("instance loss pending\n");
			*exit_code = a->frames_submitted >= a->frame_goal ? 0 : 1;
			return false;
		case XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED: {
			const XrEventDataSessionStateChanged *sc = (const XrEventDataSessionStateChanged *)&ev;
			record_state(a, sc->state);
			switch (sc->state) {
			// READY: the session begins with the stereo view configuration, and running lets
			// frame_loop start submitting frames.
			case XR_SESSION_STATE_READY: {
				XrSessionBeginInfo bi = {XR_TYPE_SESSION_BEGIN_INFO};
				bi.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
				r = xrBeginSession(a->session, &bi);
				if (XR_FAILED(r)) {
					*exit_code = fail_xr(a, "xrBeginSession", r, NULL);
					return false;
				}
				a->running = true;
				break;
			}
			// STOPPING: running is cleared first so frame_loop stops calling run_frame, then the
			// session must be ended before the runtime moves on to IDLE and EXITING.
			case XR_SESSION_STATE_STOPPING:
				a->running = false;
				r = xrEndSession(a->session);
				if (XR_FAILED(r)) {
					*exit_code = fail_xr(a, "xrEndSession", r, NULL);
					return false;
				}
				break;
			// EXITING is the normal end after xrRequestExitSession. It is a failure only when too
			// few frames went out: with a goal of 300 and an end at 120, the run prints "after 120
			// of 300 frames" and exits 1.
			case XR_SESSION_STATE_EXITING:
				*exit_code = a->frames_submitted >= a->frame_goal ? 0 : 1;
				if (*exit_code != 0) {
					fail_msg("the session ended after %u of %u frames", a->frames_submitted, a->frame_goal);
				}
				return false;
			case XR_SESSION_STATE_LOSS_PENDING:
				*exit_code = a->frames_submitted >= a->frame_goal ? 0 : 1;
				if (*exit_code != 0) {
					fail_msg("the session was lost after %u of %u frames", a->frames_submitted, a->frame_goal);
				}
				return false;
			default: break;
			}
			break;
		}
		// Other event types (interaction profile, reference space changes and so on) are skipped.
		default: break;
		}
	}
}

/*
 *
 * Start-up.
 *
 */

static int
create_instance(struct app *a)
{
	// The OpenXR two-call pattern: first the count with a NULL array, then the filled array.
	uint32_t count = 0;
	XrResult r = xrEnumerateInstanceExtensionProperties(NULL, 0, &count, NULL);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateInstanceExtensionProperties", r, "is the runtime registered?");
	}
	XrExtensionProperties *props = calloc(count, sizeof(*props));
	if (props == NULL) {
		return fail_msg("out of memory");
	}
	// Each element must carry its structure type before the second call fills it.
	for (uint32_t i = 0; i < count; i++) {
		props[i].type = XR_TYPE_EXTENSION_PROPERTIES;
	}
	r = xrEnumerateInstanceExtensionProperties(NULL, count, &count, props);
	bool offered = false;
	bool atlas_offered = false;
	// The names are scanned only when the second call succeeded; its failure is reported after
	// free, so the array does not leak.
	for (uint32_t i = 0; XR_SUCCEEDED(r) && i < count; i++) {
		offered = offered || strcmp(props[i].extensionName, a->gfx->extension) == 0;
		atlas_offered = atlas_offered || strcmp(props[i].extensionName, ATLAS_EXTENSION) == 0;
	}
	free(props);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateInstanceExtensionProperties", r, NULL);
	}
	if (!offered) {
		return fail_msg("the runtime does not offer %s", a->gfx->extension);
	}
	if (a->atlas_prefix != NULL && !atlas_offered) {
		return fail_msg("the runtime does not offer %s", ATLAS_EXTENSION);
	}

	// Room for three: the graphics extension is always enabled, and the atlas capture and
	// visibility mask extensions are added only with their options.
	const char *extensions[3] = {a->gfx->extension};
	uint32_t extension_count = 1;
	if (a->atlas_prefix != NULL) {
		extensions[extension_count++] = ATLAS_EXTENSION;
	}
	if (a->conform) {
		extensions[extension_count++] = XR_KHR_VISIBILITY_MASK_EXTENSION_NAME;
	}
	XrInstanceCreateInfo ci = {XR_TYPE_INSTANCE_CREATE_INFO};
	snprintf(ci.applicationInfo.applicationName, XR_MAX_APPLICATION_NAME_SIZE, "hvn_xr_cube");
	snprintf(ci.applicationInfo.engineName, XR_MAX_ENGINE_NAME_SIZE, "none");
	ci.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 0);
	ci.enabledExtensionCount = extension_count;
	ci.enabledExtensionNames = extensions;
	r = xrCreateInstance(&ci, &a->instance);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrCreateInstance", r, NULL);
	}
	// xrCaptureAtlasHVN is an extension function, so it is resolved through the instance. A
	// success result that still leaves the pointer NULL also fails.
	if (a->atlas_prefix != NULL) {
		r = xrGetInstanceProcAddr(a->instance, "xrCaptureAtlasHVN", &a->capture_atlas);
		if (XR_FAILED(r) || a->capture_atlas == NULL) {
			return fail_xr(a, "xrGetInstanceProcAddr(xrCaptureAtlasHVN)", r, NULL);
		}
	}
	XrInstanceProperties ip = {XR_TYPE_INSTANCE_PROPERTIES};
	// The runtime's name and version are only printed, so a failure here is ignored.
	if (XR_SUCCEEDED(xrGetInstanceProperties(a->instance, &ip))) {
		printf("runtime: %s %u.%u.%u\n", ip.runtimeName, (unsigned)XR_VERSION_MAJOR(ip.runtimeVersion),
		       (unsigned)XR_VERSION_MINOR(ip.runtimeVersion), (unsigned)XR_VERSION_PATCH(ip.runtimeVersion));
	}

	// gfx->load resolves the graphics extension's functions. It must follow xrCreateInstance and
	// come before gfx->create_device, which main calls after this returns.
	int rc = a->gfx->load(a);
	if (rc != 0) {
		return rc;
	}

	// Only a head-mounted display system is asked for.
	XrSystemGetInfo sgi = {XR_TYPE_SYSTEM_GET_INFO};
	sgi.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
	r = xrGetSystem(a->instance, &sgi, &a->system);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrGetSystem", r, NULL);
	}
	XrSystemProperties sp = {XR_TYPE_SYSTEM_PROPERTIES};
	r = xrGetSystemProperties(a->instance, a->system, &sp);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrGetSystemProperties", r, NULL);
	}
	printf("system: %s (id %llu)\n", sp.systemName, (unsigned long long)a->system);

	uint32_t n = 0;
	r = xrEnumerateViewConfigurationViews(a->instance, a->system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0, &n,
	                                      NULL);
	if (XR_FAILED(r) || n == 0) {
		return fail_xr(a, "xrEnumerateViewConfigurationViews", r, NULL);
	}
	// The count is checked against MAX_VIEWS before the second call writes into the fixed
	// config_views array.
	if (n > MAX_VIEWS) {
		return fail_msg("the runtime reports %u views, at most %d are drawn", n, MAX_VIEWS);
	}
	for (uint32_t i = 0; i < n; i++) {
		a->config_views[i].type = XR_TYPE_VIEW_CONFIGURATION_VIEW;
	}
	r = xrEnumerateViewConfigurationViews(a->instance, a->system, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, n, &n,
	                                      a->config_views);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateViewConfigurationViews", r, NULL);
	}
	// view_count bounds every per-view loop from here on: swapchains, rendering, layers and
	// clean-up.
	a->view_count = n;
	for (uint32_t i = 0; i < n; i++) {
		printf("view %u: recommended %ux%u\n", i, a->config_views[i].recommendedImageRectWidth,
		       a->config_views[i].recommendedImageRectHeight);
	}
	return 0;
}

static int
vk_load(struct app *a)
{
	// Pairs each extension function name with the app field it fills. Casting each field to
	// PFN_xrVoidFunction* lets one loop resolve all four, and any name left unresolved ends
	// start-up.
	const struct
	{
		const char *name;
		PFN_xrVoidFunction *fn;
	} fns[] = {
	    {"xrGetVulkanGraphicsRequirements2KHR", (PFN_xrVoidFunction *)&a->get_requirements},
	    {"xrCreateVulkanInstanceKHR", (PFN_xrVoidFunction *)&a->create_vk_instance},
	    {"xrGetVulkanGraphicsDevice2KHR", (PFN_xrVoidFunction *)&a->get_vk_device},
	    {"xrCreateVulkanDeviceKHR", (PFN_xrVoidFunction *)&a->create_vk_device},
	};
	for (size_t i = 0; i < sizeof(fns) / sizeof(fns[0]); i++) {
		XrResult r = xrGetInstanceProcAddr(a->instance, fns[i].name, fns[i].fn);
		if (XR_FAILED(r) || *fns[i].fn == NULL) {
			return fail_xr(a, fns[i].name, r, "not resolved by the runtime");
		}
	}
	return 0;
}

static int
vk_create_device(struct app *a)
{
	// The graphics requirements are queried before the Vulkan instance is created, and their
	// version range decides whether Vulkan 1.1 may be used.
	XrGraphicsRequirementsVulkan2KHR req = {XR_TYPE_GRAPHICS_REQUIREMENTS_VULKAN2_KHR};
	XrResult r = a->get_requirements(a->instance, a->system, &req);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrGetVulkanGraphicsRequirements2KHR", r, NULL);
	}
	printf("Vulkan graphics requirements: min %u.%u.%u max %u.%u.%u\n",
	       (unsigned)XR_VERSION_MAJOR(req.minApiVersionSupported), (unsigned)XR_VERSION_MINOR(req.minApiVersionSupported),
	       (unsigned)XR_VERSION_PATCH(req.minApiVersionSupported), (unsigned)XR_VERSION_MAJOR(req.maxApiVersionSupported),
	       (unsigned)XR_VERSION_MINOR(req.maxApiVersionSupported), (unsigned)XR_VERSION_PATCH(req.maxApiVersionSupported));
	// Vulkan 1.1, if the runtime allows it.
	if (XR_MAKE_VERSION(1, 1, 0) < req.minApiVersionSupported ||
	    XR_MAKE_VERSION(1, 1, 0) > req.maxApiVersionSupported) {
		return fail_msg("the runtime does not accept Vulkan 1.1");
	}

	// The Vulkan loader is loaded at run time. Its vkGetInstanceProcAddr is handed to the runtime,
	// which creates the instance and device itself.
	a->vulkan_lib = LoadLibraryA("vulkan-1.dll");
	if (a->vulkan_lib == NULL) {
		return fail_msg("vulkan-1.dll not found (error %lu)", GetLastError());
	}
	a->gipa = (PFN_vkGetInstanceProcAddr)(void *)GetProcAddress(a->vulkan_lib, "vkGetInstanceProcAddr");
	if (a->gipa == NULL) {
		return fail_msg("vulkan-1.dll has no vkGetInstanceProcAddr");
	}

	VkApplicationInfo app_info = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
	app_info.pApplicationName = "hvn_xr_cube";
	app_info.apiVersion = VK_API_VERSION_1_1;
	VkInstanceCreateInfo vici = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
	vici.pApplicationInfo = &app_info;
	XrVulkanInstanceCreateInfoKHR xici = {XR_TYPE_VULKAN_INSTANCE_CREATE_INFO_KHR};
	xici.systemId = a->system;
	xici.pfnGetInstanceProcAddr = a->gipa;
	xici.vulkanCreateInfo = &vici;
	// Preset to an error so that a VkResult the runtime leaves unwritten counts as a failure, not
	// as success.
	VkResult vr = VK_ERROR_INITIALIZATION_FAILED;
	// Two results come back: r from the runtime, and vr from the vkCreateInstance it made; both
	// must succeed.
	r = a->create_vk_instance(a->instance, &xici, &a->vk_instance, &vr);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrCreateVulkanInstanceKHR", r, NULL);
	}
	if (vr != VK_SUCCESS) {
		return fail_vk("xrCreateVulkanInstanceKHR (vkCreateInstance)", vr);
	}
#define LOAD_INSTANCE(name)                                                                                            \
	vk##name = (PFN_vk##name)a->gipa(a->vk_instance, "vk" #name);                                                  \
	if (vk##name == NULL) {                                                                                        \
		return fail_msg("vk" #name " not found");                                                              \
	}
	// The instance-level functions can be loaded only now that the instance exists.
	INSTANCE_FUNCTIONS(LOAD_INSTANCE)
#undef LOAD_INSTANCE

	XrVulkanGraphicsDeviceGetInfoKHR gdi = {XR_TYPE_VULKAN_GRAPHICS_DEVICE_GET_INFO_KHR};
	gdi.systemId = a->system;
	gdi.vulkanInstance = a->vk_instance;
	// The runtime, not the application, chooses the physical device.
	r = a->get_vk_device(a->instance, &gdi, &a->physical);
	if (XR_FAILED(r) || a->physical == VK_NULL_HANDLE) {
		return fail_xr(a, "xrGetVulkanGraphicsDevice2KHR", r, NULL);
	}
	VkPhysicalDeviceProperties pp;
	vkGetPhysicalDeviceProperties(a->physical, &pp);
	printf("Vulkan physical device: %s\n", pp.deviceName);

	uint32_t family_count = 0;
	vkGetPhysicalDeviceQueueFamilyProperties(a->physical, &family_count, NULL);
	// At most 16 families are read into the fixed array, so a graphics family at index 16 or above
	// would not be found.
	VkQueueFamilyProperties families[16];
	if (family_count > 16) {
		family_count = 16;
	}
	vkGetPhysicalDeviceQueueFamilyProperties(a->physical, &family_count, families);
	// UINT32_MAX stands for "none found"; the first family with graphics support wins.
	a->family = UINT32_MAX;
	for (uint32_t i = 0; i < family_count; i++) {
		if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
			a->family = i;
			break;
		}
	}
	if (a->family == UINT32_MAX) {
		return fail_msg("the physical device has no graphics queue");
	}

	// One queue at priority 1, which is why vk_session_binding reports queueIndex 0.
	float priority = 1.0f;
	VkDeviceQueueCreateInfo qci = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
	qci.queueFamilyIndex = a->family;
	qci.queueCount = 1;
	qci.pQueuePriorities = &priority;
	VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
	dci.queueCreateInfoCount = 1;
	dci.pQueueCreateInfos = &qci;
	XrVulkanDeviceCreateInfoKHR xdci = {XR_TYPE_VULKAN_DEVICE_CREATE_INFO_KHR};
	xdci.systemId = a->system;
	xdci.pfnGetInstanceProcAddr = a->gipa;
	xdci.vulkanPhysicalDevice = a->physical;
	xdci.vulkanCreateInfo = &dci;
	vr = VK_ERROR_INITIALIZATION_FAILED;
	r = a->create_vk_device(a->instance, &xdci, &a->device, &vr);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrCreateVulkanDeviceKHR", r, NULL);
	}
	if (vr != VK_SUCCESS) {
		return fail_vk("xrCreateVulkanDeviceKHR (vkCreateDevice)", vr);
	}
#define LOAD_DEVICE(name)                                                                                              \
	vk##name = (PFN_vk##name)vkGetDeviceProcAddr(a->device, "vk" #name);                                           \
	if (vk##name == NULL) {                                                                                        \
		return fail_msg("vk" #name " not found");                                                              \
	}
	// Device functions are loaded through vkGetDeviceProcAddr, itself one of the instance
	// functions, once the device exists.
	DEVICE_FUNCTIONS(LOAD_DEVICE)
#undef LOAD_DEVICE
	vkGetDeviceQueue(a->device, a->family, 0, &a->queue);
	printf("Vulkan device: created through the runtime (queue family %u)\n", a->family);

	// The reset flag is needed because vk_render resets and re-records this one command buffer
	// every frame.
	VkCommandPoolCreateInfo cpi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
	cpi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
	cpi.queueFamilyIndex = a->family;
	vr = vkCreateCommandPool(a->device, &cpi, NULL, &a->pool);
	if (vr != VK_SUCCESS) {
		return fail_vk("vkCreateCommandPool", vr);
	}
	VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
	cai.commandPool = a->pool;
	cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
	cai.commandBufferCount = 1;
	vr = vkAllocateCommandBuffers(a->device, &cai, &a->cmd);
	if (vr != VK_SUCCESS) {
		return fail_vk("vkAllocateCommandBuffers", vr);
	}
	// Created unsignalled. vk_render submits with it, waits on it, then resets it for the next
	// frame.
	VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
	vr = vkCreateFence(a->device, &fci, NULL, &a->fence);
	if (vr != VK_SUCCESS) {
		return fail_vk("vkCreateFence", vr);
	}
	return 0;
}

static int
create_session(struct app *a)
{
	XrSessionCreateInfo sci = {XR_TYPE_SESSION_CREATE_INFO};
	// The graphics binding is chained into next. It must still exist when xrCreateSession reads
	// it, which is why the Vulkan one is kept in the app struct.
	sci.next = a->gfx->session_binding(a);
	sci.systemId = a->system;
	XrResult r = xrCreateSession(a->instance, &sci, &a->session);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrCreateSession", r, "the runtime could not create a session for this graphics API");
	}
	printf("session: created\n");

	XrReferenceSpaceCreateInfo rsci = {XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
	// The LOCAL space with an identity pose; views are located and layers placed in it.
	rsci.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
	rsci.poseInReferenceSpace.orientation.w = 1.0f;
	r = xrCreateReferenceSpace(a->session, &rsci, &a->space);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrCreateReferenceSpace", r, NULL);
	}

	uint32_t count = 0;
	r = xrEnumerateSwapchainFormats(a->session, 0, &count, NULL);
	if (XR_FAILED(r) || count == 0) {
		return fail_xr(a, "xrEnumerateSwapchainFormats", r, NULL);
	}
	// At most 64 formats are read; when the runtime lists more, the second call asks for only the
	// first 64.
	int64_t formats[64];
	if (count > 64) {
		count = 64;
	}
	r = xrEnumerateSwapchainFormats(a->session, count, &count, formats);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateSwapchainFormats", r, NULL);
	}
	// The create_session check above makes count at least 1, so pick_format always has a first
	// entry to fall back on.
	a->format = a->gfx->pick_format(formats, count);
	printf("swapchain format: %lld\n", (long long)a->format);

	// The pipeline comes before the swapchains because vk_setup_images builds each framebuffer
	// against a->render_pass.
	int rc = a->gfx->create_pipeline(a);
	if (rc != 0) {
		return rc;
	}
	for (uint32_t v = 0; v < a->view_count; v++) {
		struct view_target *t = &a->targets[v];
		t->width = (int32_t)a->config_views[v].recommendedImageRectWidth;
		t->height = (int32_t)a->config_views[v].recommendedImageRectHeight;
		// The recommended size is used as is; a zero size is refused here rather than passed to
		// xrCreateSwapchain.
		if (t->width <= 0 || t->height <= 0) {
			return fail_msg("the runtime recommends a %dx%d image for view %u", t->width, t->height, v);
		}
		XrSwapchainCreateInfo sc = {XR_TYPE_SWAPCHAIN_CREATE_INFO};
		// Colour attachment for rendering into, plus sampled.
		sc.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
		sc.format = a->format;
		sc.sampleCount = 1;
		sc.width = (uint32_t)t->width;
		sc.height = (uint32_t)t->height;
		sc.faceCount = 1;
		sc.arraySize = 1;
		sc.mipCount = 1;
		r = xrCreateSwapchain(a->session, &sc, &t->swapchain);
		if (XR_FAILED(r)) {
			return fail_xr(a, "xrCreateSwapchain", r, NULL);
		}
		r = xrEnumerateSwapchainImages(t->swapchain, 0, &t->image_count, NULL);
		// The count must fit MAX_IMAGES before setup_images fills the target's fixed per-image
		// arrays.
		if (XR_FAILED(r) || t->image_count == 0 || t->image_count > MAX_IMAGES) {
			return fail_xr(a, "xrEnumerateSwapchainImages", r, NULL);
		}
		rc = a->gfx->setup_images(a, v);
		if (rc != 0) {
			return rc;
		}
		printf("swapchain %u: %dx%d, %u images\n", v, t->width, t->height, t->image_count);
	}
	return 0;
}

static const void *
vk_session_binding(struct app *a)
{
	// The binding is stored in the app struct, not on the stack, because the pointer returned is
	// read by xrCreateSession after this function returns.
	a->vk_binding = (XrGraphicsBindingVulkan2KHR){XR_TYPE_GRAPHICS_BINDING_VULKAN2_KHR};
	a->vk_binding.instance = a->vk_instance;
	a->vk_binding.physicalDevice = a->physical;
	a->vk_binding.device = a->device;
	a->vk_binding.queueFamilyIndex = a->family;
	a->vk_binding.queueIndex = 0;
	return &a->vk_binding;
}

// An sRGB format when there is one, else the runtime's first choice.
static int64_t
vk_pick_format(const int64_t *formats, uint32_t count)
{
	// For example, given [R8G8B8A8_UNORM, B8G8R8A8_SRGB] it returns B8G8R8A8_SRGB; with no sRGB
	// format in the list it returns the first one.
	for (uint32_t i = 0; i < count; i++) {
		if (formats[i] == VK_FORMAT_R8G8B8A8_SRGB || formats[i] == VK_FORMAT_B8G8R8A8_SRGB) {
			return formats[i];
		}
	}
	return formats[0];
}

static int
vk_setup_images(struct app *a, uint32_t v)
{
	struct view_target *t = &a->targets[v];
	XrResult r;
	VkResult vr;
	// A local array of Vulkan image structures, zeroed and typed, that the second enumeration
	// fills.
	XrSwapchainImageVulkan2KHR images[MAX_IMAGES];
	for (uint32_t i = 0; i < t->image_count; i++) {
		memset(&images[i], 0, sizeof(images[i]));
		images[i].type = XR_TYPE_SWAPCHAIN_IMAGE_VULKAN2_KHR;
	}
	r = xrEnumerateSwapchainImages(t->swapchain, t->image_count, &t->image_count,
	                               (XrSwapchainImageBaseHeader *)images);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEnumerateSwapchainImages", r, NULL);
	}
	for (uint32_t i = 0; i < t->image_count; i++) {
		// The VkImage belongs to the runtime. The view and framebuffer made for it belong to the
		// app and are destroyed in vk_destroy_images. There is one framebuffer per image, so
		// vk_render picks one by the acquired index.
		t->images[i] = images[i].image;
		VkImageViewCreateInfo vci = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
		vci.image = t->images[i];
		vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
		vci.format = (VkFormat)a->format;
		// Colour aspect, mip 0, one level, layer 0, one layer: this matches the swapchain's
		// mipCount and arraySize of 1.
		vci.subresourceRange = (VkImageSubresourceRange){VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
		vr = vkCreateImageView(a->device, &vci, NULL, &t->views[i]);
		if (vr != VK_SUCCESS) {
			return fail_vk("vkCreateImageView", vr);
		}
		VkFramebufferCreateInfo fbi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
		fbi.renderPass = a->render_pass;
		fbi.attachmentCount = 1;
		fbi.pAttachments = &t->views[i];
		fbi.width = (uint32_t)t->width;
		fbi.height = (uint32_t)t->height;
		fbi.layers = 1;
		vr = vkCreateFramebuffer(a->device, &fbi, NULL, &t->framebuffers[i]);
		if (vr != VK_SUCCESS) {
			return fail_vk("vkCreateFramebuffer", vr);
		}
	}
	return 0;
}

static int
vk_create_pipeline(struct app *a)
{
	VkAttachmentDescription color = {0};
	color.format = (VkFormat)a->format;
	color.samples = VK_SAMPLE_COUNT_1_BIT;
	// Every frame clears the whole image, so the UNDEFINED initial layout, which discards old
	// contents, loses nothing.
	color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
	color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
	color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
	color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
	color.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
	// The pass leaves each image in COLOR_ATTACHMENT_OPTIMAL, the layout a colour swapchain image
	// is handed back to the runtime in.
	color.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
	VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
	VkSubpassDescription sub = {0};
	sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
	sub.colorAttachmentCount = 1;
	sub.pColorAttachments = &ref;
	VkRenderPassCreateInfo rpi = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
	rpi.attachmentCount = 1;
	rpi.pAttachments = &color;
	rpi.subpassCount = 1;
	rpi.pSubpasses = &sub;
	VkResult vr = vkCreateRenderPass(a->device, &rpi, NULL, &a->render_pass);
	if (vr != VK_SUCCESS) {
		return fail_vk("vkCreateRenderPass", vr);
	}

	// The modules are needed only while the pipeline is created and are destroyed right after,
	// whether or not creation succeeded.
	VkShaderModule modules[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
	const struct
	{
		const uint32_t *code;
		size_t size;
	} spirv[2] = {{cube_vert_spv, sizeof(cube_vert_spv)}, {cube_frag_spv, sizeof(cube_frag_spv)}};
	for (int i = 0; i < 2; i++) {
		VkShaderModuleCreateInfo smi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
		smi.codeSize = spirv[i].size;
		smi.pCode = spirv[i].code;
		vr = vkCreateShaderModule(a->device, &smi, NULL, &modules[i]);
		if (vr != VK_SUCCESS) {
			return fail_vk("vkCreateShaderModule", vr);
		}
	}
	// One 112-byte push-constant block shared by both stages. It must match sizeof(struct
	// push_params), which the _Static_assert below checks.
	VkPushConstantRange range = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 112};
	VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
	pli.pushConstantRangeCount = 1;
	pli.pPushConstantRanges = &range;
	vr = vkCreatePipelineLayout(a->device, &pli, NULL, &a->layout);
	if (vr != VK_SUCCESS) {
		return fail_vk("vkCreatePipelineLayout", vr);
	}

	VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
	                                             {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
	stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
	stages[0].module = modules[0];
	stages[0].pName = "main";
	stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
	stages[1].module = modules[1];
	stages[1].pName = "main";
	// No vertex bindings or attributes. vk_render draws 36 vertices (6 faces, 2 triangles each, 3
	// vertices each), so the vertex shader has to produce the positions itself.
	VkPipelineVertexInputStateCreateInfo vis = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
	VkPipelineInputAssemblyStateCreateInfo ias = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
	ias.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
	VkPipelineViewportStateCreateInfo vps = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
	vps.viewportCount = 1;
	vps.scissorCount = 1;
	VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
	rs.polygonMode = VK_POLYGON_MODE_FILL;
	rs.cullMode = VK_CULL_MODE_NONE; // the shaders drop the faces turned away
	rs.lineWidth = 1.0f;
	VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
	ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
	VkPipelineColorBlendAttachmentState blend = {0};
	blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
	                       VK_COLOR_COMPONENT_A_BIT;
	VkPipelineColorBlendStateCreateInfo cbs = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
	cbs.attachmentCount = 1;
	cbs.pAttachments = &blend;
	// Viewport and scissor are left dynamic and set in vk_render for each view, since the views'
	// images may differ in size.
	VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
	VkPipelineDynamicStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
	ds.dynamicStateCount = 2;
	ds.pDynamicStates = dyn;
	VkGraphicsPipelineCreateInfo gpi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
	gpi.stageCount = 2;
	gpi.pStages = stages;
	gpi.pVertexInputState = &vis;
	gpi.pInputAssemblyState = &ias;
	gpi.pViewportState = &vps;
	gpi.pRasterizationState = &rs;
	gpi.pMultisampleState = &ms;
	gpi.pColorBlendState = &cbs;
	gpi.pDynamicState = &ds;
	gpi.layout = a->layout;
	gpi.renderPass = a->render_pass;
	// One pipeline, with blending left off (the zeroed blend state) and all four channels written.
	vr = vkCreateGraphicsPipelines(a->device, VK_NULL_HANDLE, 1, &gpi, NULL, &a->pipeline);
	for (int i = 0; i < 2; i++) {
		vkDestroyShaderModule(a->device, modules[i], NULL);
	}
	if (vr != VK_SUCCESS) {
		return fail_vk("vkCreateGraphicsPipelines", vr);
	}
	return 0;
}

/*
 *
 * One frame.
 *
 */

_Static_assert(sizeof(struct push_params) == 112, "the push-constant block of the shaders");

// Indexed by view % 2: view 0 gets the first cube colour and clear colour, view 1 the second, and
// views 2 and 3 repeat the pair.
const float k_cube_colour[2][3] = {{1.0f, 0.55f, 0.1f}, {0.1f, 0.65f, 1.0f}};
const float k_clear_colour[2][4] = {{0.22f, 0.04f, 0.04f, 1.0f}, {0.03f, 0.03f, 0.22f, 1.0f}};

// The cube's place: 0.6 m in front of the mean of the eyes, along the first
// view's direction, 0.12 m wide, turning about its vertical axis.
void
cube_params(const struct app *a,
            const XrView *views,
            double t,
            const XrPosef *eye,
            uint32_t view_index,
            enum clip_y clip,
            struct push_params *out)
{
	// The mean of all views' positions, e.g. eyes at (-0.03, 1.6, 0) and (0.03, 1.6, 0) give (0,
	// 1.6, 0).
	XrVector3f mean = {0.0f, 0.0f, 0.0f};
	for (uint32_t i = 0; i < a->view_count; i++) {
		mean.x += views[i].pose.position.x / (float)a->view_count;
		mean.y += views[i].pose.position.y / (float)a->view_count;
		mean.z += views[i].pose.position.z / (float)a->view_count;
	}
	const XrQuaternionf *q = &views[0].pose.orientation;
	const float ahead = -0.6f; // -z is forward
	// Column 2 of the first view's rotation is its +z axis; scaling it by -0.6 puts the centre 0.6
	// m ahead. With identity orientation and the mean above, the centre is (0, 1.6, -0.6).
	const XrVector3f centre = {mean.x + quat_rot(q, 0, 2) * ahead, mean.y + quat_rot(q, 1, 2) * ahead,
	                           mean.z + quat_rot(q, 2, 2) * ahead};
	const float half = 0.06f;
	// The cube turns 0.9 rad per second of t: at t = 1 (frame 60 in run_frame's timing) the yaw is
	// 0.9 rad. The fixed pitch of 0.45 rad tilts the cube toward the viewer.
	const float yaw = (float)(t * 0.9);
	const float pitch = 0.45f;
	const float cy = cosf(yaw), sy = sinf(yaw), cp = cosf(pitch), sp = sinf(pitch);
	// R = Rx(pitch) * Ry(yaw), rows.
	const float rot[3][3] = {{cy, 0.0f, sy}, {sp * sy, cp, -sp * cy}, {-cp * sy, sp, cp * cy}};

	// The rotation scaled by half, plus the centre as translation, so object coordinates of ±1
	// land 0.06 m from the centre.
	mat4 model = {{0}};
	for (int r = 0; r < 3; r++) {
		for (int c = 0; c < 3; c++) {
			model.m[c * 4 + r] = rot[r][c] * half;
		}
	}
	model.m[12] = centre.x;
	model.m[13] = centre.y;
	model.m[14] = centre.z;
	model.m[15] = 1.0f;

	// Near plane 0.05 m and far plane 100 m, with this view's own field of view.
	mat4 proj = projection(&views[view_index].fov, 0.05f, 100.0f, clip);
	mat4 view = view_matrix(eye);
	mat4 pv = mat4_mul(&proj, &view);
	// mvp = proj * view * model, applied right to left to object-space positions.
	out->mvp = mat4_mul(&pv, &model);

	// The eye in object space: R^T (eye - centre) / half.
	const float d[3] = {eye->position.x - centre.x, eye->position.y - centre.y, eye->position.z - centre.z};
	// The light from above, to the right and behind the viewer, in object space.
	const float l[3] = {0.4f, 0.8f, 0.45f};
	for (int c = 0; c < 3; c++) {
		// Summing rot[r][c] over r is row c of R^T, so eye becomes R^T (eye - centre) / half and
		// light becomes R^T l. The light (0.4, 0.8, 0.45) has length of about 1.001, close to
		// unit.
		out->eye[c] = (rot[0][c] * d[0] + rot[1][c] * d[1] + rot[2][c] * d[2]) / half;
		out->light[c] = rot[0][c] * l[0] + rot[1][c] * l[1] + rot[2][c] * l[2];
		out->colour[c] = k_cube_colour[view_index % 2][c];
	}
	// w is 1 for the eye, a point, and 0 for the light, a direction.
	out->eye[3] = 1.0f;
	out->light[3] = 0.0f;
	out->colour[3] = 1.0f;
}

static int
vk_render(struct app *a, const XrView *views, double t, const uint32_t *image_index)
{
	// One command buffer serves every frame: reset, record all views, submit, wait. The GPU has
	// therefore finished with the images before run_frame releases them.
	VkResult vr = vkResetCommandBuffer(a->cmd, 0);
	if (vr != VK_SUCCESS) {
		return fail_vk("vkResetCommandBuffer", vr);
	}
	VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
	bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
	vr = vkBeginCommandBuffer(a->cmd, &bi);
	if (vr != VK_SUCCESS) {
		return fail_vk("vkBeginCommandBuffer", vr);
	}
	for (uint32_t v = 0; v < a->view_count; v++) {
		const struct view_target *tg = &a->targets[v];
		VkClearValue clear;
		// Each view clears to its own colour, taken from k_clear_colour by view % 2.
		memcpy(clear.color.float32, k_clear_colour[v % 2], sizeof(clear.color.float32));
		VkRenderPassBeginInfo rbi = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
		rbi.renderPass = a->render_pass;
		// The framebuffer of the image that run_frame acquired for this view.
		rbi.framebuffer = tg->framebuffers[image_index[v]];
		rbi.renderArea.extent.width = (uint32_t)tg->width;
		rbi.renderArea.extent.height = (uint32_t)tg->height;
		rbi.clearValueCount = 1;
		rbi.pClearValues = &clear;
		vkCmdBeginRenderPass(a->cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);
		VkViewport vp = {0.0f, 0.0f, (float)tg->width, (float)tg->height, 0.0f, 1.0f};
		VkRect2D scissor = {{0, 0}, {(uint32_t)tg->width, (uint32_t)tg->height}};
		vkCmdSetViewport(a->cmd, 0, 1, &vp);
		vkCmdSetScissor(a->cmd, 0, 1, &scissor);
		vkCmdBindPipeline(a->cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, a->pipeline);
		struct push_params pc;
		// The eye is this view's pose, and Vulkan's clip space has y down.
		cube_params(a, views, t, &views[v].pose, v, CLIP_Y_DOWN, &pc);
		vkCmdPushConstants(a->cmd, a->layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
		                   sizeof(pc), &pc);
		// 36 vertices, 12 triangles, with nothing bound but push constants.
		vkCmdDraw(a->cmd, 36, 1, 0, 0);
		vkCmdEndRenderPass(a->cmd);
	}
	vr = vkEndCommandBuffer(a->cmd);
	if (vr != VK_SUCCESS) {
		return fail_vk("vkEndCommandBuffer", vr);
	}
	VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
	si.commandBufferCount = 1;
	si.pCommandBuffers = &a->cmd;
	vr = vkQueueSubmit(a->queue, 1, &si, a->fence);
	if (vr != VK_SUCCESS) {
		return fail_vk("vkQueueSubmit", vr);
	}
	// Waits without a time limit, then resets the fence for the next frame's submit; a failure of
	// either step is reported under vkWaitForFences.
	vr = vkWaitForFences(a->device, 1, &a->fence, VK_TRUE, UINT64_MAX);
	if (vr == VK_SUCCESS) {
		vr = vkResetFences(a->device, 1, &a->fence);
	}
	if (vr != VK_SUCCESS) {
		return fail_vk("vkWaitForFences", vr);
	}
	return 0;
}

static int
run_frame(struct app *a)
{
	XrFrameWaitInfo wi = {XR_TYPE_FRAME_WAIT_INFO};
	XrFrameState fs = {XR_TYPE_FRAME_STATE};
	// xrWaitFrame sets the pace. Every frame then goes through xrBeginFrame and xrEndFrame, even
	// when nothing is drawn.
	XrResult r = xrWaitFrame(a->session, &wi, &fs);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrWaitFrame", r, NULL);
	}
	XrFrameBeginInfo bi = {XR_TYPE_FRAME_BEGIN_INFO};
	r = xrBeginFrame(a->session, &bi);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrBeginFrame", r, NULL);
	}

	XrView views[MAX_VIEWS];
	XrCompositionLayerProjectionView proj_views[MAX_VIEWS];
	XrCompositionLayerProjection layer = {XR_TYPE_COMPOSITION_LAYER_PROJECTION};
	const XrCompositionLayerBaseHeader *layers[1] = {(const XrCompositionLayerBaseHeader *)&layer};
	uint32_t layer_count = 0;

	if (fs.shouldRender) {
		XrViewLocateInfo li = {XR_TYPE_VIEW_LOCATE_INFO};
		li.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
		li.displayTime = fs.predictedDisplayTime;
		li.space = a->space;
		XrViewState vs = {XR_TYPE_VIEW_STATE};
		uint32_t located = 0;
		// All MAX_VIEWS entries get their type, though only view_count of them are passed to
		// xrLocateViews.
		for (uint32_t i = 0; i < MAX_VIEWS; i++) {
			views[i] = (XrView){XR_TYPE_VIEW};
		}
		r = xrLocateViews(a->session, &li, &vs, a->view_count, &located, views);
		if (XR_FAILED(r)) {
			return fail_xr(a, "xrLocateViews", r, NULL);
		}
		const bool poses_valid = (vs.viewStateFlags & XR_VIEW_STATE_ORIENTATION_VALID_BIT) != 0 &&
		                         (vs.viewStateFlags & XR_VIEW_STATE_POSITION_VALID_BIT) != 0;
		// The cube is drawn only when orientation and position are both valid and every view was
		// located. Otherwise the frame ends with no layer but still counts as submitted.
		if (poses_valid && located == a->view_count) {
			// The poses and fields of view (converted from radians to degrees) are printed once,
			// on the first frame that draws.
			if (a->frames_rendered == 0) {
				for (uint32_t v = 0; v < a->view_count; v++) {
					const XrFovf *f = &views[v].fov;
					const double deg = 180.0 / 3.14159265358979;
					printf("view %u located at (%.3f, %.3f, %.3f), field of view left %.1f right %.1f up %.1f "
					       "down %.1f degrees\n",
					       v, views[v].pose.position.x, views[v].pose.position.y, views[v].pose.position.z,
					       f->angleLeft * deg, f->angleRight * deg, f->angleUp * deg, f->angleDown * deg);
				}
			}
			uint32_t image_index[MAX_VIEWS];
			// Each view's image is acquired and then waited on before rendering, with no timeout
			// on the wait.
			for (uint32_t v = 0; v < a->view_count; v++) {
				XrSwapchainImageAcquireInfo ai = {XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
				r = xrAcquireSwapchainImage(a->targets[v].swapchain, &ai, &image_index[v]);
				if (XR_FAILED(r)) {
					return fail_xr(a, "xrAcquireSwapchainImage", r, NULL);
				}
				XrSwapchainImageWaitInfo swi = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
				swi.timeout = XR_INFINITE_DURATION;
				r = xrWaitSwapchainImage(a->targets[v].swapchain, &swi);
				if (XR_FAILED(r)) {
					return fail_xr(a, "xrWaitSwapchainImage", r, NULL);
				}
			}
			// --still: the cube at the same angle in every frame, so that pictures
			// of two runs show the same scene.
			const double t = a->still ? STILL_TIME_S : (double)a->frames_submitted / 60.0;
			int rc = a->gfx->render(a, views, t, image_index);
			if (rc != 0) {
				return rc;
			}
			// The images are released only after gfx->render returns, and Vulkan's render has
			// already waited for the GPU.
			for (uint32_t v = 0; v < a->view_count; v++) {
				XrSwapchainImageReleaseInfo ri = {XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
				r = xrReleaseSwapchainImage(a->targets[v].swapchain, &ri);
				if (XR_FAILED(r)) {
					return fail_xr(a, "xrReleaseSwapchainImage", r, NULL);
				}
				// The whole image, with offset 0 and array index 0 taken from the zeroed
				// initialiser.
				proj_views[v] = (XrCompositionLayerProjectionView){XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW};
				proj_views[v].pose = views[v].pose;
				proj_views[v].fov = views[v].fov;
				proj_views[v].subImage.swapchain = a->targets[v].swapchain;
				proj_views[v].subImage.imageRect.extent.width = a->targets[v].width;
				proj_views[v].subImage.imageRect.extent.height = a->targets[v].height;
			}
			layer.space = a->space;
			layer.viewCount = a->view_count;
			layer.views = proj_views;
			layer_count = 1;
			a->frames_rendered++;
		}
	}

	XrFrameEndInfo ei = {XR_TYPE_FRAME_END_INFO};
	ei.displayTime = fs.predictedDisplayTime;
	ei.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
	ei.layerCount = layer_count;
	// With no layer, NULL is passed instead of the array.
	ei.layers = layer_count > 0 ? layers : NULL;
	r = xrEndFrame(a->session, &ei);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrEndFrame", r, NULL);
	}
	// first_frame marks the end of the first submitted frame, so the summary's rate counts the
	// intervals after it.
	if (a->frames_submitted == 0) {
		a->first_frame = now_ticks();
	}
	// Printed once: on the frame that drew the cube for the first time and submitted it as a
	// layer.
	if (layer_count > 0 && a->frames_rendered == 1) {
		// The runtime has composed and presented a frame with the cube: what
		// a picture of the output may be taken after.
		printf("presented: first frame with the cube\n");
		fflush(stdout);
	}
	const LARGE_INTEGER ended = now_ticks();
	// Each entry is the time between consecutive xrEndFrame returns. The first frame has none, and
	// only MAX_FRAME_TIMES entries are kept.
	if (a->frames_submitted > 0 && a->frame_ms_count < MAX_FRAME_TIMES) {
		a->frame_ms[a->frame_ms_count++] = (float)(seconds_between(a->last_frame, ended) * 1000.0);
	}
	a->frames_submitted++;
	a->last_frame = ended;
	// Every submitted frame counts as progress for the stall check.
	a->last_progress = a->last_frame;
	return 0;
}

// --capture-atlas: the projection-only atlas, asked for once.
static int
capture_atlas(struct app *a)
{
	// Set before the call, so the capture is asked for only once; a refusal ends the run anyway.
	a->atlas_captured = true;
	XrAtlasCaptureInfoHVN info = {XR_TYPE_ATLAS_CAPTURE_INFO_HVN};
	info.stage = XR_ATLAS_CAPTURE_STAGE_PROJECTION_ONLY_HVN;
	// main already limits the prefix to fewer than XR_MAX_ATLAS_CAPTURE_PATH_SIZE_HVN characters,
	// so it fits whole.
	snprintf(info.pathPrefix, sizeof(info.pathPrefix), "%s", a->atlas_prefix);
	XrAtlasCaptureResultHVN result = {XR_TYPE_ATLAS_CAPTURE_RESULT_HVN};
	// The generic pointer is cast, with the __typeof__ compiler extension, to the type of
	// oxr_xrCaptureAtlasHVN and then called.
	XrResult r = ((__typeof__(&oxr_xrCaptureAtlasHVN))a->capture_atlas)(a->session, &info, &result);
	if (XR_FAILED(r)) {
		return fail_xr(a, "xrCaptureAtlasHVN", r, NULL);
	}
	// The printed name is built from the result: 2 columns and 1 row print
	// "PREFIX_atlas_2_2x1.png".
	printf("atlas capture: %s_atlas_%u_%ux%u.png (%ux%u, views %ux%u) after %u frames\n", a->atlas_prefix,
	       result.tileColumns * result.tileRows, result.tileColumns, result.tileRows, result.atlasWidth,
	       result.atlasHeight, result.viewWidth, result.viewHeight, a->frames_submitted);
	fflush(stdout);
	return 0;
}

static int
frame_loop(struct app *a)
{
	// The stall clock starts here, not at process start.
	a->last_progress = now_ticks();
	int exit_code = 0;
	for (;;) {
		// Events are handled before each frame, so a STOPPING or EXITING state takes effect before
		// another frame is run.
		if (!poll_events(a, &exit_code)) {
			return exit_code;
		}
		if (a->running) {
			// Frames go on after the exit request until the runtime stops
			// the session.
			int rc = run_frame(a);
			if (rc != 0) {
				return rc;
			}
			// Progress every 100 frames, e.g. "frames: 200".
			if (a->frames_submitted > 0 && a->frames_submitted % 100 == 0) {
				printf("frames: %u\n", a->frames_submitted);
				fflush(stdout);
			}
			// The capture comes at 30 frames with the cube, or at the frame goal if fewer were
			// drawn by then (e.g. --frames 10).
			if (a->atlas_prefix != NULL && !a->atlas_captured &&
			    (a->frames_rendered >= ATLAS_AT_FRAME || a->frames_submitted >= a->frame_goal)) {
				rc = capture_atlas(a);
				if (rc != 0) {
					return rc;
				}
			}
			// The exit is requested once. Frames go on after it because running stays set until
			// STOPPING arrives. Through the && order, held_for_picture is first called only once
			// the goal is reached, so the hold clock starts there.
			if (a->frames_submitted >= a->frame_goal && !a->exit_requested && !held_for_picture(a)) {
				XrResult r = xrRequestExitSession(a->session);
				if (XR_FAILED(r)) {
					return fail_xr(a, "xrRequestExitSession", r, NULL);
				}
				a->exit_requested = true;
			}
			continue;
		}
		// While not running (before READY or after STOPPING) the loop only polls. Having no state
		// change for STALL_LIMIT_MS fails the run and names the last state.
		if (seconds_between(a->last_progress, now_ticks()) * 1000.0 > STALL_LIMIT_MS) {
			return fail_msg("no session progress for %d ms (last state %s, %u frames)", STALL_LIMIT_MS,
			                state_name(a->state), a->frames_submitted);
		}
		Sleep(5);
	}
}

/*
 *
 * Shut-down and main.
 *
 */

// Every Vulkan object is destroyed only when it exists, and with it the
// function that destroys it (start-up may have stopped half-way).
#define DESTROY(fn, handle)                                                                                            \
	if ((handle) != VK_NULL_HANDLE && vk##fn != NULL) {                                                            \
		vk##fn(a->device, (handle), NULL);                                                                     \
	}

// Waits for the device to go idle so that no GPU work still uses a view or framebuffer. Unused
// views have image_count 0, and handles never created are still zero, so DESTROY skips them.
static void
vk_destroy_images(struct app *a)
{
	if (a->device != VK_NULL_HANDLE && vkDeviceWaitIdle != NULL) {
		vkDeviceWaitIdle(a->device);
	}
	for (uint32_t v = 0; v < MAX_VIEWS; v++) {
		struct view_target *t = &a->targets[v];
		for (uint32_t i = 0; i < t->image_count && i < MAX_IMAGES; i++) {
			DESTROY(DestroyFramebuffer, t->framebuffers[i]);
			DESTROY(DestroyImageView, t->views[i]);
		}
	}
}

// Children go before the device and the device before the instance; each step is skipped when its
// object or its destroy function is missing.
static void
vk_destroy_device(struct app *a)
{
	DESTROY(DestroyPipeline, a->pipeline);
	DESTROY(DestroyPipelineLayout, a->layout);
	DESTROY(DestroyRenderPass, a->render_pass);
	DESTROY(DestroyFence, a->fence);
	DESTROY(DestroyCommandPool, a->pool);
	if (a->device != VK_NULL_HANDLE && vkDestroyDevice != NULL) {
		vkDestroyDevice(a->device, NULL);
	}
	if (a->vk_instance != VK_NULL_HANDLE && vkDestroyInstance != NULL) {
		vkDestroyInstance(a->vk_instance, NULL);
	}
}

// A list ending at 0, given to the shared code through gfx_vulkan.depth_formats.
static const int64_t k_vk_depth_formats[] = {VK_FORMAT_D16_UNORM, VK_FORMAT_D32_SFLOAT, VK_FORMAT_D24_UNORM_S8_UINT,
                                             VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_X8_D24_UNORM_PACK32, 0};

// The Vulkan hooks. The shared code calls them in this order: load from create_instance,
// create_device from main, then session_binding, pick_format, create_pipeline and setup_images
// from create_session, render from run_frame, and destroy_images and destroy_device from
// destroy_all.
const struct gfx_api gfx_vulkan = {
    .name = "vulkan",
    .extension = XR_KHR_VULKAN_ENABLE2_EXTENSION_NAME,
    .load = vk_load,
    .create_device = vk_create_device,
    .session_binding = vk_session_binding,
    .pick_format = vk_pick_format,
    .create_pipeline = vk_create_pipeline,
    .setup_images = vk_setup_images,
    .render = vk_render,
    .destroy_images = vk_destroy_images,
    .destroy_device = vk_destroy_device,
    .depth_formats = k_vk_depth_formats,
};

// Works after a start-up that stopped anywhere, since each handle is tested. The API's image views
// go before the swapchains that own the images, the space and session before the graphics device,
// and the instance last.
static void
destroy_all(struct app *a)
{
	a->gfx->destroy_images(a);
	for (uint32_t v = 0; v < MAX_VIEWS; v++) {
		if (a->targets[v].swapchain != XR_NULL_HANDLE) {
			xrDestroySwapchain(a->targets[v].swapchain);
		}
	}
	if (a->space != XR_NULL_HANDLE) {
		xrDestroySpace(a->space);
	}
	if (a->session != XR_NULL_HANDLE) {
		xrDestroySession(a->session);
	}
	a->gfx->destroy_device(a);
	if (a->instance != XR_NULL_HANDLE) {
		xrDestroyInstance(a->instance);
	}
}

#undef DESTROY

// Returns -1, 0 or 1 rather than a - b, since converting a float difference such as 0.4 to int
// would give 0.
static int
compare_ms(const void *x, const void *y)
{
	const float a = *(const float *)x, b = *(const float *)y;
	return a < b ? -1 : a > b ? 1 : 0;
}

// "frame time: median M ms, p95 P ms over N frames" (nearest rank).
static void
print_frame_times(struct app *a)
{
	// With no frame times, such as one submitted frame or none, nothing is printed.
	const uint32_t n = a->frame_ms_count;
	if (n == 0) {
		return;
	}
	// Sorts frame_ms in place; this is the last use of the array.
	qsort(a->frame_ms, n, sizeof(a->frame_ms[0]), compare_ms);
	// Nearest rank, ceil(0.95 n): for n = 10, (950 + 99) / 100 = 10, so index 9 is taken; for n =
	// 1 it is 1, index 0. The median index (n - 1) / 2 takes the lower middle, index 4 for n = 10.
	const uint32_t p95 = (uint32_t)((95u * n + 99u) / 100u);
	printf("frame time: median %.2f ms, p95 %.2f ms over %u frames\n", a->frame_ms[(n - 1) / 2],
	       a->frame_ms[(p95 > 0 ? p95 : 1) - 1], n);
}

static void
print_summary(struct app *a)
{
	printf("states:");
	for (uint32_t i = 0; i < a->state_count; i++) {
		printf("%s%s", i == 0 ? " " : " -> ", state_name(a->states[i]));
	}
	printf("%s\n", a->state_count == 0 ? " (none)" : "");
	// frames - 1 intervals span first_frame to last_frame: 301 frames over 5 s give 60.0 frames/s.
	// With one frame or none the rate prints as 0.
	const double seconds = a->frames_submitted > 1 ? seconds_between(a->first_frame, a->last_frame) : 0.0;
	printf("frames: %u submitted, %u with the cube drawn, %.2f s, %.1f frames/s\n", a->frames_submitted,
	       a->frames_rendered, seconds, seconds > 0.0 ? (double)(a->frames_submitted - 1) / seconds : 0.0);
	print_frame_times(a);
	fflush(stdout);
}

// The manifest file name placed beside this program. When the module path is unavailable or too
// long (a result of MAX_PATH means it was truncated), the bare name is used, so the loader looks
// for it relative to the current directory.
static void
default_manifest(char *out, size_t size)
{
	char exe[MAX_PATH];
	DWORD len = GetModuleFileNameA(NULL, exe, MAX_PATH);
	if (len == 0 || len >= MAX_PATH) {
		snprintf(out, size, "Halvorn_win64.json");
		return;
	}
	// Cutting after the last backslash keeps the folder with its trailing separator.
	char *slash = strrchr(exe, '\\');
	if (slash != NULL) {
		slash[1] = '\0';
	}
	snprintf(out, size, "%sHalvorn_win64.json", exe);
}

static int
usage(void)
{
	fprintf(stderr,
	        "usage: hvn_xr_cube [--api vulkan|d3d11|d3d12|opengl] [--frames N] [--no-session] [--runtime-json PATH]\n"
	        "                   [--hold-file PATH] [--capture-atlas PREFIX] [--conform] [--still]\n");
	return 2;
}

int
main(int argc, char **argv)
{
	// Static, so every handle, counter, pointer and hold_since starts at zero, which the start-up
	// and clean-up tests depend on.
	static struct app a; // zeroed
	a.frame_goal = 300;
	a.gfx = &gfx_vulkan;
	// Room for a MAX_PATH folder plus the manifest file name.
	char manifest[MAX_PATH + 32];
	default_manifest(manifest, sizeof(manifest));
	for (int i = 1; i < argc; i++) {
		// An option that needs a value but comes last on the command line falls through to
		// usage(), which exits with 2.
		if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
			char *end = NULL;
			long n = strtol(argv[++i], &end, 10);
			// The whole argument must be a number from 1 to 1000000; "12x", "" and "0" are all
			// refused.
			if (end == argv[i] || *end != '\0' || n < 1 || n > 1000000) {
				fprintf(stderr, "hvn_xr_cube: --frames wants a number from 1 to 1000000\n");
				return 2;
			}
			a.frame_goal = (uint32_t)n;
		} else if (strcmp(argv[i], "--api") == 0 && i + 1 < argc) {
			const char *api = argv[++i];
			if (strcmp(api, gfx_vulkan.name) == 0) {
				a.gfx = &gfx_vulkan;
			} else if (strcmp(api, gfx_d3d11.name) == 0) {
				a.gfx = &gfx_d3d11;
			} else if (strcmp(api, gfx_d3d12.name) == 0) {
				a.gfx = &gfx_d3d12;
			} else if (strcmp(api, gfx_opengl.name) == 0) {
				a.gfx = &gfx_opengl;
			} else {
				fprintf(stderr, "hvn_xr_cube: --api wants vulkan, d3d11, d3d12 or opengl\n");
				return 2;
			}
		} else if (strcmp(argv[i], "--no-session") == 0) {
			a.no_session = true;
		} else if (strcmp(argv[i], "--conform") == 0) {
			a.conform = true;
		} else if (strcmp(argv[i], "--still") == 0) {
			a.still = true;
		} else if (strcmp(argv[i], "--runtime-json") == 0 && i + 1 < argc) {
			// A longer path is cut to the buffer's size.
			snprintf(manifest, sizeof(manifest), "%s", argv[++i]);
		} else if (strcmp(argv[i], "--hold-file") == 0 && i + 1 < argc) {
			// The pointer into argv is kept for the whole run.
			a.hold_file = argv[++i];
		} else if (strcmp(argv[i], "--capture-atlas") == 0 && i + 1 < argc) {
			a.atlas_prefix = argv[++i];
			// A limit of one less than the capture info's path size, so capture_atlas never
			// truncates the prefix.
			if (a.atlas_prefix[0] == '\0' || strlen(a.atlas_prefix) >= XR_MAX_ATLAS_CAPTURE_PATH_SIZE_HVN) {
				fprintf(stderr, "hvn_xr_cube: --capture-atlas wants a prefix of 1 to %d characters\n",
				        XR_MAX_ATLAS_CAPTURE_PATH_SIZE_HVN - 1);
				return 2;
			}
		} else {
			return usage();
		}
	}
	// Line buffering writes each line out as it is printed when output goes to a pipe.
	setvbuf(stdout, NULL, _IOLBF, 0);
	// Must come before any seconds_between call, which divides by this frequency.
	QueryPerformanceFrequency(&g_ticks_per_second);
	// Set before the first OpenXR call, so the loader sees it when it finds the runtime.
	SetEnvironmentVariableA("XR_RUNTIME_JSON", manifest);

	int rc = create_instance(&a);
	if (rc == 0) {
		rc = a.gfx->create_device(&a);
	}
	// With --no-session the run stops after the graphics device and prints no summary.
	if (rc == 0 && !a.no_session) {
		rc = create_session(&a);
		if (rc == 0 && a.conform) {
			rc = conform_checks(&a);
		}
		if (rc == 0) {
			rc = frame_loop(&a);
		}
		// The summary is printed even after a failure in the session, conformance checks or frame
		// loop.
		print_summary(&a);
	}
	// Runs on every path; each object start-up did not reach is skipped.
	destroy_all(&a);
	if (rc == 0) {
		printf("hvn_xr_cube: done\n");
	}
	return rc;
}
