// The OpenGL native compositor: creation on a WGL context of its own that
// shares objects with the application's context, the owned window, resource
// set-up, destruction, frame timing and the entry points the state tracker
// calls directly.
#include "comp_gl_internal.h"

#include "comp_d3d11_window.h"
#include "comp_gl_dcomp.h"
#include "comp_multi.h"
#include "comp_native_stubs.h"
#include "d3d_helpers.h"

#include "os/os_time.h"
#include "util/u_debug.h"
#include "util/u_hud.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <stdlib.h>
#include <string.h>

// Builds and runs a native OpenGL compositor on Windows, and lists the four GL formats its
// swapchains offer. comp_gl_compositor_create makes the window binding and a WGL context of its
// own that shares objects with the application's context. It then sets up textures, shaders and an
// optional display processor, fills the compositor vtable and starts the repaint and output
// threads. Frame timing derives from the monitor's refresh rate, and layer calls feed the layer
// accumulator up to commit. The comp_gl_direct table carries the calls the state tracker makes
// outside the vtable, and teardown undoes creation from any point where creation stopped.
const int64_t comp_gl_formats[COMP_GL_FORMAT_COUNT] = {
    GL_RGBA8,
    GL_SRGB8_ALPHA8,
    GL_RGBA16F,
    GL_RGBA32F,
};

/*
 *
 * Contexts.
 *
 */

bool
gl_make_current(struct comp_gl_compositor *c, struct gl_saved_context *saved)
{
	// Records the caller's current context so gl_restore_current can put it back; the device
	// context is read only when some context is current.
	saved->rc = wglGetCurrentContext();
	saved->dc = saved->rc != NULL ? wglGetCurrentDC() : NULL;
	// Already current: no switch is made, and restoring the saved pair later leaves it current.
	if (saved->rc == c->glrc && saved->dc == c->hdc) {
		return true;
	}
	return wglMakeCurrent(c->hdc, c->glrc) != FALSE;
}

void
gl_restore_current(const struct gl_saved_context *saved)
{
	// No context was current when the pair was saved, so none is left current now.
	if (saved->rc == NULL) {
		wglMakeCurrent(NULL, NULL);
	} else {
		wglMakeCurrent(saved->dc, saved->rc);
	}
}

bool
gl_client_size(struct comp_gl_compositor *c, uint32_t *out_width, uint32_t *out_height)
{
	RECT rc;
	// A missing window, a failed query or an empty rectangle (for example a minimised window,
	// whose client area can be 0x0) all report false.
	if (c->hwnd == NULL || !GetClientRect(c->hwnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top) {
		*out_width = 0;
		*out_height = 0;
		return false;
	}
	*out_width = (uint32_t)(rc.right - rc.left);
	*out_height = (uint32_t)(rc.bottom - rc.top);
	return true;
}

/*
 *
 * Refresh rate and frame timing.
 *
 */

static float
refresh_of_monitor(HMONITOR mon)
{
	// cbSize must be set before GetMonitorInfoW; the EX structure is what fills szDevice, the
	// device name EnumDisplaySettingsW needs.
	MONITORINFOEXW mi;
	memset(&mi, 0, sizeof(mi));
	mi.cbSize = sizeof(mi);
	DEVMODEW dm;
	memset(&dm, 0, sizeof(dm));
	dm.dmSize = sizeof(dm);
	// Any failed step, or a rate comp_native_refresh_rate_usable rejects, gives 0, which callers
	// read as "unknown".
	if (mon != NULL && GetMonitorInfoW(mon, (MONITORINFO *)&mi) &&
	    EnumDisplaySettingsW(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm) &&
	    comp_native_refresh_rate_usable((double)dm.dmDisplayFrequency)) {
		return (float)dm.dmDisplayFrequency;
	}
	return 0.0f;
}

float
gl_monitor_refresh_hz(HWND hwnd)
{
	// Without a window the primary monitor is asked, found through the desktop point (0,0).
	HMONITOR mon = hwnd != NULL ? MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST)
	                            : MonitorFromPoint((POINT){0, 0}, MONITOR_DEFAULTTOPRIMARY);
	float rate = refresh_of_monitor(mon);
	if (rate > 0.0f) {
		return rate;
	}
	// Second try: the current mode of the default display, named by a NULL device.
	DEVMODEW dm;
	memset(&dm, 0, sizeof(dm));
	dm.dmSize = sizeof(dm);
	if (EnumDisplaySettingsW(NULL, ENUM_CURRENT_SETTINGS, &dm) &&
	    comp_native_refresh_rate_usable((double)dm.dmDisplayFrequency)) {
		return (float)dm.dmDisplayFrequency;
	}
	return 0.0f;
}

// Times each frame at one refresh period ahead of now, and reports a closed self-owned window as a
// session-ending error before anything else.
static kvb_result
gl_compositor_predict_frame(kvb_compositor *xc,
                            int64_t *out_frame_id,
                            int64_t *out_wake_time_ns,
                            int64_t *out_middle_time_ns,
                            int64_t *out_display_time_ns,
                            int64_t *out_period_ns)
{
	struct comp_gl_compositor *c = comp_gl_compositor_from_xc(xc);
	if (c->owns_window && !comp_d3d11_window_is_valid(c->own_window)) {
		U_LOG_I("Window closed - requesting session exit");
		return KVB_ERROR_COMPOSITOR_WINDOW_CLOSED;
	}
	// Both statics are shared by every compositor in the process: the rate is read on the first
	// call only and kept from then on, with 60 Hz used if it was unknown.
	static float s_rate;
	static int64_t s_frame_id;
	if (s_rate <= 0.0f) {
		float rate = gl_monitor_refresh_hz(c->hwnd);
		s_rate = rate > 0.0f ? rate : 60.0f;
		U_LOG_I("Display refresh rate: %.2f Hz (frame period %.2f ms)", (double)s_rate, 1000.0 / (double)s_rate);
	}
	const int64_t now = (int64_t)os_monotonic_get_ns();
	// At 60 Hz the period is 1e9/60, 16,666,666 ns, so the middle time is now + 8,333,333 ns and
	// the display time now + 16,666,666 ns.
	const int64_t period = (int64_t)(1e9 / (double)s_rate);
	*out_frame_id = __atomic_add_fetch(&s_frame_id, 1, __ATOMIC_RELAXED);
	*out_wake_time_ns = now;
	*out_middle_time_ns = now + period / 2;
	*out_display_time_ns = now + period;
	*out_period_ns = period;
	return KVB_SUCCESS;
}

// Paces the caller to the display and then predicts the next frame, so a closed self-owned window
// is reported here too.
static kvb_result
gl_compositor_wait_frame(kvb_compositor *xc,
                         int64_t *out_frame_id,
                         int64_t *out_display_time_ns,
                         int64_t *out_period_ns)
{
	struct comp_gl_compositor *c = comp_gl_compositor_from_xc(xc);
	// Unlike predict_frame, the rate is read again on every call; a rate of 1 Hz or less falls
	// back to a 16,666,666 ns period.
	float rate = gl_monitor_refresh_hz(c->hwnd);
	uint64_t period = rate > 1.0f ? (uint64_t)(1e9 / (double)rate) : 16666666u;
	// Paced by display time alone: the compositor's work is not waited for
	// here (the output thread does it; the render thread meets it at the
	// image's wait).
	const int64_t sleep = comp_native_pace_frame_ns((int64_t)os_monotonic_get_ns(), (int64_t)period, &c->pace_next_ns);
	// The value returned is slept in whole milliseconds only: 2.7 ms sleeps 2 ms, and anything
	// under 1 ms is not slept at all.
	if (sleep >= 1000000) {
		Sleep((DWORD)(sleep / 1000000));
	}
	// The app partition is throttled with the same period used for pacing.
	u_app_partition_throttle(&c->partition, period, false);
	int64_t wake = 0, middle = 0;
	// The wake and middle times are computed and dropped; only the frame id, display time and
	// period go back.
	return gl_compositor_predict_frame(xc, out_frame_id, &wake, &middle, out_display_time_ns, out_period_ns);
}

/*
 *
 * Frame slots.
 *
 */

static kvb_result
gl_noop_session(kvb_compositor *xc, const kvb_begin_session_info *info)
{
	(void)xc;
	(void)info;
	// Session begin and end need no work here and always succeed.
	return KVB_SUCCESS;
}

static kvb_result
gl_noop(kvb_compositor *xc)
{
	(void)xc;
	// Serves end_session, which needs no work.
	return KVB_SUCCESS;
}

static kvb_result
gl_noop_frame(kvb_compositor *xc, int64_t frame_id)
{
	(void)xc;
	(void)frame_id;
	// Serves both begin_frame and discard_frame: a frame needs no preparation, and discarding one
	// leaves nothing to undo.
	return KVB_SUCCESS;
}

static kvb_result
gl_mark_frame(kvb_compositor *xc, int64_t frame_id, uint32_t point, int64_t when_ns)
{
	(void)xc;
	(void)frame_id;
	(void)point;
	(void)when_ns;
	// Frame timing marks are accepted and ignored.
	return KVB_SUCCESS;
}

// Starts a frame's layer list; in_frame is set before the accumulator is asked, so it is set even
// when begin fails.
static kvb_result
gl_compositor_layer_begin(kvb_compositor *xc, const kvb_layer_frame_data *data)
{
	struct comp_gl_compositor *c = comp_gl_compositor_from_xc(xc);
	// Marks that a frame's layers are being gathered.
	c->in_frame = 1;
	return comp_layer_accum_begin(&c->layer_accum, data);
}

static kvb_result
gl_compositor_layer_projection(kvb_compositor *xc,
                               kvb_device *xdev,
                               kvb_swapchain *const xsc[],
                               const kvb_layer_data *data)
{
	(void)xdev;
	// Each layer entry point forwards to the accumulator; the device argument is not needed.
	return comp_layer_accum_projection(&comp_gl_compositor_from_xc(xc)->layer_accum, xsc, data);
}

static kvb_result
gl_compositor_layer_projection_depth(kvb_compositor *xc,
                                     kvb_device *xdev,
                                     kvb_swapchain *const xsc[],
                                     kvb_swapchain *const d_xsc[],
                                     const kvb_layer_data *data)
{
	(void)xdev;
	// Colour and depth swapchains are recorded together for each view.
	return comp_layer_accum_projection_depth(&comp_gl_compositor_from_xc(xc)->layer_accum, xsc, d_xsc, data);
}

static kvb_result
gl_compositor_layer_single(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	(void)xdev;
	// Serves quad, equirect2, window-space and local 2D layers, as well as the undrawn kinds
	// below.
	return comp_layer_accum_single(&comp_gl_compositor_from_xc(xc)->layer_accum, xsc, data);
}

// Cube, cylinder and equirect1 layers are accepted and never drawn.
static kvb_result
gl_compositor_layer_undrawn(kvb_compositor *xc, kvb_device *xdev, kvb_swapchain *xsc, const kvb_layer_data *data)
{
	// One log line per kind per process; any type other than cube or cylinder falls in the third
	// slot.
	static bool logged[3];
	const char *names[3] = {"cube", "cylinder", "equirect1"};
	int k = data->type == KVB_LAYER_CUBE ? 0 : data->type == KVB_LAYER_CYLINDER ? 1 : 2;
	if (!logged[k]) {
		logged[k] = true;
		U_LOG_I("GL compositor: %s layers are accepted but not drawn (#1544)", names[k]);
	}
	// Still recorded as a single-swapchain layer, so the accumulator holds it like any other.
	return gl_compositor_layer_single(xc, xdev, xsc, data);
}

static kvb_result
gl_compositor_layer_passthrough(kvb_compositor *xc, kvb_device *xdev, const kvb_layer_data *data)
{
	(void)xc;
	(void)xdev;
	(void)data;
	// Passthrough layers are accepted and nothing is recorded.
	return KVB_SUCCESS;
}

// The semaphore and its value are ignored: the commit runs as a plain commit with a null handle.
static kvb_result
gl_compositor_layer_commit_with_semaphore(kvb_compositor *xc, struct kvb_compositor_semaphore *sem, uint64_t value)
{
	(void)sem;
	(void)value;
	return gl_compositor_layer_commit(xc, (kvb_native_handle)0);
}

/*
 *
 * Destruction: every step tolerates what a failed creation left unmade.
 *
 */

static void
gl_delete_texture(uint32_t *tex)
{
	// Zero means "no object", and resetting to zero makes a second call harmless, which lets
	// teardown run from any state.
	if (*tex != 0) {
		glDeleteTextures(1, tex);
		*tex = 0;
	}
}

static void
gl_delete_framebuffer(uint32_t *fbo)
{
	if (*fbo != 0) {
		// The same zero rule for framebuffers, deleted through the loaded function table.
		ogl.DeleteFramebuffers(1, fbo);
		*fbo = 0;
	}
}

// Frees everything a compositor may hold, in reverse of creation, and then the compositor itself;
// c must not be used afterwards.
static void
gl_compositor_teardown(struct comp_gl_compositor *c)
{
	if (c->repaint_thread_ready) {
		os_thread_helper_destroy(&c->repaint_thread);
		c->repaint_thread_ready = false;
	}
	gl_output_stop(c);
	if (c->mailbox_ready) {
		// The mailbox is detached from capture before it is finalised, so capture never sees a
		// mailbox that has gone.
		mcp_capture_detach();
		mcp_capture_mailbox_fini(&c->mailbox);
		c->mailbox_ready = false;
	}

	if (c->glrc != NULL) {
		HGLRC prev_rc = wglGetCurrentContext();
		HDC prev_dc = prev_rc != NULL ? wglGetCurrentDC() : NULL;
		// GL objects can only be deleted with this share group current; if making it current
		// fails, the objects are not deleted one by one and go with the context.
		if (wglMakeCurrent(c->hdc, c->glrc)) {
			// The frames' references to the swapchains they named go with
			// a context of the share group current.
			gl_layers_reference(&c->frame_layers, NULL);
			gl_layers_reference(&c->job.layers, NULL);
			// A published local zone mask is cleared from the display processor before the
			// processor is destroyed.
			if (c->dp != NULL) {
				if (c->mask_published) {
					kvb_dp_gl_clear_local_zone_mask(c->dp);
				}
				kvb_dp_gl_destroy(&c->dp);
			}
			// A zero version means the function table was never loaded, so none of the calls
			// through it can be made.
			if (ogl.version != 0) {
				gl_delete_texture(&c->hud_tex);
				gl_delete_texture(&c->crop_tex);
				gl_delete_framebuffer(&c->second_fbo);
				gl_delete_programs(c);
				if (c->vao != 0) {
					ogl.DeleteVertexArrays(1, &c->vao);
					c->vao = 0;
				}
				gl_delete_framebuffer(&c->atlas_fbo);
				gl_delete_texture(&c->atlas_tex);
				gl_delete_texture(&c->compose_tex);
				gl_release_zone_state(c);
				gl_delete_framebuffer(&c->backdrop_fbo);
				gl_delete_texture(&c->backdrop_tex);
				gl_shared_texture_release(c);
				gl_dcomp_free(c);
			}
		}
		// The context is released before deletion, and the caller's previous context is restored
		// unless that context was the one just deleted.
		wglMakeCurrent(NULL, NULL);
		wglDeleteContext(c->glrc);
		if (prev_rc != NULL && prev_rc != c->glrc) {
			wglMakeCurrent(prev_dc, prev_rc);
		}
		c->glrc = NULL;
	}
	// The device context came from GetDC on this window and is released against the same window.
	if (c->hdc != NULL && c->hwnd != NULL) {
		ReleaseDC(c->hwnd, c->hdc);
		c->hdc = NULL;
	}
	if (c->own_window != NULL) {
		comp_d3d11_window_destroy(&c->own_window);
	}
	if (c->hud != NULL) {
		u_hud_destroy(&c->hud);
	}
	// The mutex flag keeps a compositor whose mutex never initialised from destroying it.
	if (c->mutex_ready) {
		os_mutex_destroy(&c->mutex);
		c->mutex_ready = false;
	}
	free(c);
}

static void
gl_compositor_destroy(kvb_compositor *xc)
{
	// The compositor comes back from the vtable's base, then teardown frees it.
	struct comp_gl_compositor *c = comp_gl_compositor_from_xc(xc);
	// The repaint and output threads stop before anything they use goes.
	if (c->repaint_thread_ready) {
		os_thread_helper_destroy(&c->repaint_thread);
		c->repaint_thread_ready = false;
	}
	gl_output_stop(c);
	gl_compositor_teardown(c);
}

/*
 *
 * Creation.
 *
 */

static bool
gl_create_window_and_context(struct comp_gl_compositor *c, HWND window, HGLRC app_context, uint32_t width, uint32_t height)
{
	// An application window is used as given and never destroyed here; otherwise a self-owned
	// window is made, whose closing predict_frame turns into a session exit.
	if (window != NULL) {
		c->hwnd = window;
		c->owns_window = false;
	} else {
		// A zero width or height falls back to the default panel size.
		if (comp_d3d11_window_create(width != 0 ? width : COMP_GL_DEFAULT_PANEL_WIDTH,
		                             height != 0 ? height : COMP_GL_DEFAULT_PANEL_HEIGHT, c->window_x, c->window_y,
		                             &c->own_window) != KVB_SUCCESS ||
		    c->own_window == NULL) {
			U_LOG_E("Failed to create self-owned window for GL compositor");
			return false;
		}
		c->hwnd = (HWND)comp_d3d11_window_get_hwnd(c->own_window);
		if (c->hwnd == NULL) {
			U_LOG_E("Failed to get window handle");
			return false;
		}
		c->owns_window = true;
	}

	c->hdc = GetDC(c->hwnd);
	// A window the application already gave a pixel format keeps it.
	if (GetPixelFormat(c->hdc) == 0) {
		PIXELFORMATDESCRIPTOR pfd;
		memset(&pfd, 0, sizeof(pfd));
		pfd.nSize = sizeof(pfd);
		pfd.nVersion = 1;
		pfd.dwFlags = PFD_SUPPORT_OPENGL | PFD_DRAW_TO_WINDOW | PFD_DOUBLEBUFFER;
		pfd.iPixelType = PFD_TYPE_RGBA;
		pfd.cColorBits = 32;
		pfd.cDepthBits = 24;
		SetPixelFormat(c->hdc, ChoosePixelFormat(c->hdc, &pfd), &pfd);
	}

	// The application's context is kept for later use; sharing with it is what lets this context
	// see the application's swapchain textures.
	c->app_glrc = app_context;
	c->glrc = wglCreateContext(c->hdc);
	if (c->glrc == NULL) {
		U_LOG_E("Failed to create WGL context");
		return false;
	}
	// Sharing is set up before this new context has created any objects of its own.
	if (app_context != NULL && !wglShareLists(app_context, c->glrc)) {
		U_LOG_E("wglShareLists failed: %lu", (unsigned long)GetLastError());
		return false;
	}
	// The new context must be current before the GL function table is loaded and glGetString is
	// called.
	if (!wglMakeCurrent(c->hdc, c->glrc)) {
		U_LOG_E("Failed to create WGL context");
		return false;
	}
	c->opengl32 = GetModuleHandleA("opengl32.dll");
	const char *missing = NULL;
	// The function table is process-wide: it is loaded once, and later compositors reuse its
	// version.
	int version = ogl.version != 0 ? ogl.version : ogl_load_functions(c->opengl32, &missing);
	if (version == 0) {
		U_LOG_E("Failed to load GLAD functions: WGL=%d, GL=%d (missing %s)", 1, 0,
		        missing != NULL ? missing : "the context's version");
		return false;
	}
	const char *renderer = (const char *)glGetString(GL_RENDERER);
	// The version carries major*10000 + minor, so 40006 is logged as "4.6".
	U_LOG_I("GLAD loaded: GL %d.%d, renderer: %s", version / 10000, version % 10000,
	        renderer != NULL ? renderer : "unknown");
	gl_log_placement_advisory_once(c, c->window_x, c->window_y);
	return true;
}

// Sizes the views and the atlas from the tile grid, builds the shaders, and allocates the objects
// composition draws into; the caller's context must be current.
static bool
gl_init_resources(struct comp_gl_compositor *c, uint32_t width, uint32_t height)
{
	comp_native_tile_grid(c->xdev, &c->tile_columns, &c->tile_rows);
	// Integer division drops any remainder: a 3841x2160 panel on a 2x1 grid gives 1920x2160 views
	// and a 3840x2160 atlas.
	c->view_width = width / c->tile_columns;
	c->view_height = height / c->tile_rows;

	if (!gl_build_programs(c)) {
		return false;
	}
	ogl.GenVertexArrays(1, &c->vao);
	ogl.GenFramebuffers(1, &c->atlas_fbo);
	ogl.GenFramebuffers(1, &c->second_fbo);

	c->atlas_width = c->tile_columns * c->view_width;
	c->atlas_height = c->tile_rows * c->view_height;
	// The largest atlas any rendering mode needs overrides the panel-derived size, unless either
	// dimension comes back zero.
	if (c->xdev != NULL && c->xdev->rendering_mode_count > 0) {
		uint32_t w = 0, h = 0;
		comp_rendering_modes_max_atlas_size(c->xdev->rendering_modes, c->xdev->rendering_mode_count, &w, &h);
		if (w != 0 && h != 0) {
			c->atlas_width = w;
			c->atlas_height = h;
		}
	}
	glGenTextures(1, &c->atlas_tex);
	glBindTexture(GL_TEXTURE_2D, c->atlas_tex);
	// The atlas is allocated with no initial data, so its contents are undefined until first
	// drawn.
	glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)c->atlas_width, (GLsizei)c->atlas_height, 0, GL_RGBA,
	             GL_UNSIGNED_BYTE, NULL);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
	glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
	glBindTexture(GL_TEXTURE_2D, 0);

	static int s_color_logged;
	// The colour choice is read for each compositor, but logged only once per process: the atomic
	// exchange lets just the first caller through.
	c->color_legacy = debug_get_bool_option("HVN_COLOR_LEGACY_UNORM_ENCODED", false);
	if (!__atomic_exchange_n(&s_color_logged, 1, __ATOMIC_ACQ_REL)) {
		if (c->color_legacy) {
			U_LOG_W("Color (#1589) [%s]: HVN_COLOR_LEGACY_UNORM_ENCODED=1 \xe2\x80\x94 LEGACY: UNORM swapchains "
			        "treated as already encoded, no private compose target, layers blend in encoded space. "
			        "Transitional; migrate the app to an _SRGB swapchain.",
			        "gl");
		} else {
			U_LOG_W("Color (#1589) [%s]: format-honest \xe2\x80\x94 _SRGB sources decode on sample, UNORM sources "
			        "are linear, layers compose in an _SRGB-view private target and the atlas stays ENCODED. Set "
			        "HVN_COLOR_LEGACY_UNORM_ENCODED=1 to restore the old behaviour.",
			        "gl");
		}
	}
	U_LOG_I("GL compositor resources initialized: %ux%u per eye, atlas %ux%u (%u cols x %u rows)", c->view_width,
	        c->view_height, c->atlas_width, c->atlas_height, c->tile_columns, c->tile_rows);
	return true;
}

// Asks the display processor factory for a processor bound to the application's window, or to the
// compositor's own window when the application gave none.
static void
gl_bind_display_processor(struct comp_gl_compositor *c, kvb_dp_factory_gl factory, HWND app_window)
{
	HWND window = app_window != NULL ? app_window : c->hwnd;
	kvb_display_processor_gl *dp = NULL;
	int32_t ret = factory((void *)window, &dp);
	// A failed factory leaves dp NULL, and the built-in shaders are used from then on.
	if (ret != 0 || dp == NULL) {
		U_LOG_W("GL compositor: display processor factory returned %d, using built-in shaders", (int)ret);
		return;
	}
	c->dp = dp;
	U_LOG_I("GL compositor: display processor created via factory");
	kvb_dp_weave_scope scope;
	memset(&scope, 0, sizeof(scope));
	scope.size = sizeof(scope);
	uint32_t kind = 0;
	// Only scope values 1 and 2 are taken; a missing query, a failed query or any other value
	// counts as 0.
	if (KVB_DP_GL_HAS(dp, get_weave_scope) && kvb_dp_gl_get_weave_scope(dp, &scope) &&
	    (scope.scope == 1 || scope.scope == 2)) {
		kind = scope.scope;
	}
	U_LOG_W("%s DP weave scope: %s (output is %s)", "GL", u_weave_scope_string(kind), "canvas-scoped");
	if (kind == 2) {
		U_LOG_W("%s DP declares scanout-scoped weave but this path presents a WINDOW. Its hardware transforms the "
		        "entire frame, so everything else on the panel is de-packed along with the app and the 3D will not "
		        "resolve. Run the panel under a workspace controller (fullscreen, panel-native composition) or use "
		        "a plug-in that declares region scope.",
		        "GL");
	}
	// The processor learns the transparent-background request and whether output goes to a shared
	// texture.
	kvb_dp_gl_set_transparent_background(dp, c->transparent, 0);
	kvb_dp_gl_set_shared_texture_present(dp, c->shared_output);
}

kvb_result
comp_gl_compositor_create(kvb_device *xdev,
                          void *window_handle,
                          void *rendering_context,
                          void *device_context,
                          kvb_dp_factory dp_factory_gl,
                          void *shared_texture_handle,
                          bool exclude_from_capture,
                          int32_t panel_origin_x,
                          int32_t panel_origin_y,
                          kvb_compositor_native **out_xcn)
{
	// There is nowhere to return a compositor, so nothing is made.
	if (out_xcn == NULL) {
		return KVB_ERROR_OPENGL;
	}
	*out_xcn = NULL;
	// calloc zeroes every handle and flag, and that is what lets teardown tell made parts from
	// unmade ones at any failure point.
	struct comp_gl_compositor *c = calloc(1, sizeof(*c));
	if (c == NULL) {
		return KVB_ERROR_OPENGL;
	}
	// The OpenXR layer passes the window binding's transparent-background
	// request in this argument.
	c->transparent = exclude_from_capture;
	c->xdev = xdev;
	c->window_x = panel_origin_x;
	c->window_y = panel_origin_y;
	// Nothing else exists yet, so a failed mutex frees the record directly instead of going
	// through teardown.
	if (os_mutex_init(&c->mutex) != 0) {
		free(c);
		return KVB_ERROR_OPENGL;
	}
	c->mutex_ready = true;
	static const char *const k_phase_names[GL_PHASE_COUNT] = {"lock",  "release_wait", "compose",
	                                                           "weave", "present",      "after"};
	comp_frame_phases_init(&c->commit_phases, "opengl commit", k_phase_names, GL_PHASE_COUNT);
	// A thread helper that fails to initialise only leaves its flag false; the thread is then
	// never started, and creation carries on.
	if (os_thread_helper_init(&c->repaint_thread) == 0) {
		c->repaint_thread_ready = true;
	}
	if (os_thread_helper_init(&c->output_thread) == 0) {
		c->output_thread_ready = true;
	}
	if (mcp_capture_mailbox_init(&c->mailbox) == 0) {
		c->mailbox_ready = true;
		mcp_capture_attach(&c->mailbox);
	}

	uint32_t panel_w = COMP_GL_DEFAULT_PANEL_WIDTH;
	uint32_t panel_h = COMP_GL_DEFAULT_PANEL_HEIGHT;
	// The panel size comes from the device's first screen when that screen reports a width;
	// otherwise the defaults apply.
	if (xdev != NULL && xdev->hmd != NULL && xdev->hmd->screens[0].width_pixels > 0) {
		panel_w = xdev->hmd->screens[0].width_pixels;
		panel_h = xdev->hmd->screens[0].height_pixels;
	}

	struct gl_saved_context saved;
	// The caller's current context is saved before this compositor's own context is made current,
	// and restored on both the failure and success paths.
	saved.rc = wglGetCurrentContext();
	saved.dc = saved.rc != NULL ? wglGetCurrentDC() : NULL;

	c->panel_width = panel_w;
	c->panel_height = panel_h;
	bool ok = gl_create_window_and_context(c, (HWND)window_handle, (HGLRC)rendering_context, panel_w, panel_h);
	if (ok) {
		// The adapter LUID is high<<32 | low when known, for example high 0x1 and low 0x2 give
		// 0x100000002, and 0 otherwise.
		const uint64_t luid = c->context_luid_known
		                          ? (((uint64_t)(uint32_t)c->context_luid_high << 32) | c->context_luid_low)
		                          : 0;
		d3d_log_weave_placement(luid, c->window_x, c->window_y, panel_w, panel_h, false, "api_unsupported");
		// A shared output texture that cannot be opened fails creation.
		if (shared_texture_handle != NULL && !gl_create_shared_texture_device(c, (HANDLE)shared_texture_handle)) {
			U_LOG_E("Failed to create a D3D11 device that can open the GL shared texture on ANY adapter");
			ok = false;
		}
	}
	if (ok && dp_factory_gl != NULL) {
		// The application's window handle is passed, which is NULL for a self-owned window, so the
		// processor then binds to c->hwnd.
		gl_bind_display_processor(c, (kvb_dp_factory_gl)dp_factory_gl, (HWND)window_handle);
	}
	// Transparency applies only to an application window; failing to set it up is a warning, not a
	// failure.
	if (ok && c->transparent && window_handle != NULL) {
		// The client rectangle, else the atlas content, which is still
		// empty here: a window without a client area stays opaque.
		uint32_t tw = 0, th = 0;
		if (!gl_client_size(c, &tw, &th)) {
			tw = c->tile_columns * c->view_width;
			th = c->tile_rows * c->view_height;
		}
		if (!gl_setup_dcomp_present(c, (HWND)window_handle, tw, th)) {
			U_LOG_W("Transparent GL: no transparent present path \xe2\x80\x94 the window stays opaque");
		}
	}
	if (ok) {
		// Resources are sized from the panel, not from the window's client area.
		ok = gl_init_resources(c, panel_w, panel_h);
	}
	// The HUD exists only on a self-owned window; a HUD that cannot be made is simply left out.
	if (ok && c->owns_window) {
		c->hud_frame_ms = 16.67;
		if (!u_hud_create(&c->hud, panel_w)) {
			c->hud = NULL;
		}
	}
	if (!ok) {
		// Undo everything made so far, in reverse: the capture mailbox is
		// detached before the record goes.
		gl_restore_current(&saved);
		gl_compositor_teardown(c);
		return KVB_ERROR_OPENGL;
	}

	// Creation succeeded: formats and entry points are filled into the vtable.
	kvb_compositor *xc = &c->base.base;
	xc->info.format_count = COMP_GL_FORMAT_COUNT;
	for (uint32_t i = 0; i < COMP_GL_FORMAT_COUNT; i++) {
		xc->info.formats[i] = comp_gl_formats[i];
	}
	xc->info.initial_visible = true;
	xc->info.initial_focused = true;
	xc->get_swapchain_create_properties = comp_vk_native_get_swapchain_create_properties;
	xc->create_swapchain = gl_compositor_create_swapchain;
	xc->import_swapchain = comp_native_import_swapchain_unsupported;
	xc->import_fence = comp_native_import_fence_unsupported;
	xc->create_semaphore = comp_native_create_semaphore_unsupported;
	xc->begin_session = gl_noop_session;
	xc->end_session = gl_noop;
	xc->predict_frame = gl_compositor_predict_frame;
	xc->mark_frame = gl_mark_frame;
	xc->wait_frame = gl_compositor_wait_frame;
	xc->begin_frame = gl_noop_frame;
	xc->discard_frame = gl_noop_frame;
	xc->layer_begin = gl_compositor_layer_begin;
	xc->layer_projection = gl_compositor_layer_projection;
	// Zone 3D layers use the projection handler.
	xc->layer_zone_3d = gl_compositor_layer_projection;
	xc->layer_projection_depth = gl_compositor_layer_projection_depth;
	xc->layer_quad = gl_compositor_layer_single;
	xc->layer_equirect2 = gl_compositor_layer_single;
	xc->layer_window_space = gl_compositor_layer_single;
	xc->layer_local_2d = gl_compositor_layer_single;
	xc->layer_cube = gl_compositor_layer_undrawn;
	xc->layer_cylinder = gl_compositor_layer_undrawn;
	xc->layer_equirect1 = gl_compositor_layer_undrawn;
	xc->layer_passthrough = gl_compositor_layer_passthrough;
	xc->layer_commit = gl_compositor_layer_commit;
	xc->layer_commit_with_semaphore = gl_compositor_layer_commit_with_semaphore;
	xc->destroy = gl_compositor_destroy;

	gl_restore_current(&saved);
	// The application's device context is stored after the caller's context is restored.
	c->app_dc = (HDC)device_context;

	// Read per compositor: each session may ask anew.
	c->repaint_enabled = u_switch_get("HVN_WEAVE_REPAINT", U_SWITCH_OFF_IF_0, true);
	c->repaint_force = u_switch_get("HVN_WEAVE_REPAINT_FORCE", U_SWITCH_ON_IF_1, false);
	if (c->repaint_force) {
		U_LOG_W("#868: HVN_WEAVE_REPAINT_FORCE=1 \xe2\x80\x94 repainting every refresh regardless of app rate. "
		        "Correctness probe; it WILL cost frame rate.");
	}
	// The repaint thread starts only when the switch allows it and its helper initialised.
	if (c->repaint_enabled && c->repaint_thread_ready) {
		os_thread_helper_start(&c->repaint_thread, gl_repaint_thread, c);
	}
	// The shared-texture output is the application's texture, written by
	// the time its commit returns: composed in line.
	if (!c->shared_output && c->output_thread_ready) {
		// output_started records whether the output thread really started.
		c->output_started = os_thread_helper_start(&c->output_thread, gl_output_thread, c) == 0;
	}

	U_LOG_W("Native OpenGL compositor created: %ux%u", panel_w, panel_h);
	*out_xcn = &c->base;
	return KVB_SUCCESS;
}

/*
 *
 * Entry points of the state tracker.
 *
 */

static struct comp_gl_compositor *
from(kvb_compositor_native *xcn)
{
	// The cast holds because create hands out &c->base and base sits at the start of the record.
	return (struct comp_gl_compositor *)xcn;
}

bool
comp_gl_compositor_get_eye_positions(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes)
{
	struct comp_gl_compositor *c = from(xcn);
	if (c == NULL || out_eyes == NULL || c->dp == NULL) {
		return false;
	}
	// False without a display processor, and also when its prediction comes back marked invalid.
	return kvb_dp_gl_get_predicted_eye_positions(c->dp, out_eyes) && out_eyes->valid;
}

bool
comp_gl_compositor_get_view_size(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height)
{
	struct comp_gl_compositor *c = from(xcn);
	// False until both view dimensions are nonzero.
	if (c == NULL || out_width == NULL || out_height == NULL || c->view_width == 0 || c->view_height == 0) {
		return false;
	}
	*out_width = c->view_width;
	*out_height = c->view_height;
	return true;
}

bool
comp_gl_compositor_get_panel_info(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics)
{
	struct comp_gl_compositor *c = from(xcn);
	if (out_metrics == NULL) {
		return false;
	}
	// The output is zeroed first, so every false return leaves zeros behind.
	memset(out_metrics, 0, sizeof(*out_metrics));
	// Needs the system info set by comp_gl_compositor_set_sys_info and a live window with a
	// non-empty client area.
	if (c == NULL || !c->sys_info_present || c->hwnd == NULL) {
		return false;
	}
	uint32_t cw = 0, ch = 0;
	if (!gl_client_size(c, &cw, &ch)) {
		return false;
	}
	POINT origin = {0, 0};
	// Converts the client area's top-left corner to screen coordinates.
	ClientToScreen(c->hwnd, &origin);
	// OpenGL has no adapter or output to ask: the panel is taken to start at
	// the desktop's origin.
	struct comp_native_panel panel = {
	    .width_m = c->sys_info.display_width_m,
	    .height_m = c->sys_info.display_height_m,
	    .pixel_width = c->sys_info.display_pixel_width,
	    .pixel_height = c->sys_info.display_pixel_height,
	    .origin_x = 0,
	    .origin_y = 0,
	};
	return comp_native_window_metrics(&panel, cw, ch, origin.x, origin.y, out_metrics);
}

bool
comp_gl_compositor_request_display_mode(kvb_compositor_native *xcn, bool enable_3d)
{
	struct comp_gl_compositor *c = from(xcn);
	return c != NULL && c->dp != NULL && kvb_dp_gl_request_display_mode(c->dp, enable_3d);
}

void
comp_gl_compositor_set_sys_info(kvb_compositor_native *xcn, const kvb_system_compositor_info *info)
{
	struct comp_gl_compositor *c = from(xcn);
	if (c == NULL || info == NULL) {
		return;
	}
	// The info is copied whole; later calls replace it.
	c->sys_info = *info;
	c->sys_info_present = true;
	c->legacy_session = info->legacy_compromise;
	c->saved_3d_mode = 1;
	// A legacy compromise session takes its view size from the info, but only when both dimensions
	// are nonzero.
	if (c->legacy_session && info->compromise_view0_width != 0 && info->compromise_view0_height != 0) {
		c->view_width = info->compromise_view0_width;
		c->view_height = info->compromise_view0_height;
	}
}

void
comp_gl_compositor_set_system_devices(kvb_compositor_native *xcn, kvb_system_devices *xsysd)
{
	struct comp_gl_compositor *c = from(xcn);
	if (c == NULL) {
		return;
	}
	c->xsysd = xsysd;
	// Only a self-owned window is told about the system devices.
	if (c->own_window != NULL) {
		comp_d3d11_window_set_system_devices(c->own_window, xsysd);
	}
}

static bool
direct_display_dimensions(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m)
{
	struct comp_gl_compositor *c = from(xcn);
	// Without a display processor the fallback size is written and false returned; with one, the
	// processor's answer is passed through.
	if (c == NULL || c->dp == NULL) {
		*out_width_m = COMP_NATIVE_FALLBACK_DISPLAY_WIDTH_M;
		*out_height_m = COMP_NATIVE_FALLBACK_DISPLAY_HEIGHT_M;
		return false;
	}
	return kvb_dp_gl_get_display_dimensions(c->dp, out_width_m, out_height_m);
}

// The OpenGL compositor has no rear-depth budget and no content hints: the
// state tracker's calls are answered "nothing".
static void
direct_arm_rear_budget(kvb_compositor_native *xcn, bool depth_budget_enabled)
{
	(void)xcn;
	(void)depth_budget_enabled;
}

static bool
direct_rear_budget_state(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state)
{
	(void)xcn;
	(void)out_state;
	return false;
}

static void
direct_content_bounds(kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns)
{
	(void)xcn;
	(void)x0;
	(void)y0;
	(void)x1;
	(void)y1;
	(void)time_ns;
}

static void
direct_content_mask(kvb_compositor_native *xcn,
                    const uint8_t *cells,
                    uint32_t width,
                    uint32_t height,
                    uint32_t stride,
                    float margin,
                    uint64_t time_ns)
{
	(void)xcn;
	(void)cells;
	(void)width;
	(void)height;
	(void)stride;
	(void)margin;
	(void)time_ns;
}

static void
direct_eye_tracking_mode(kvb_compositor_native *xcn, uint32_t mode)
{
	struct comp_gl_compositor *c = from(xcn);
	// The request is dropped when no display processor is bound.
	if (c != NULL && c->dp != NULL) {
		kvb_dp_gl_request_eye_tracking_mode(c->dp, mode);
	}
}

static void
direct_set_zone_frame(kvb_compositor_native *xcn, void *mask)
{
	// The table's void pointer is taken to be a gl_zone_mask.
	comp_gl_compositor_set_zone_frame(xcn, (struct gl_zone_mask *)mask);
}

// The local 3D zone masks through the table: the compositor's mask type
// behind the table's void pointer.
static kvb_result
zone_mask_create(kvb_compositor_native *xcn, uint32_t width, uint32_t height, void **out_mask)
{
	struct gl_zone_mask *mask = NULL;
	// out_mask receives whatever the create call left, NULL if it set nothing, whatever the result
	// code.
	kvb_result ret = comp_gl_compositor_zone_mask_create(xcn, width, height, &mask);
	*out_mask = mask;
	return ret;
}

static void
zone_mask_destroy(kvb_compositor_native *xcn, void *mask)
{
	// Each of these wrappers only casts the void mask back to the compositor's mask type and
	// forwards the call.
	comp_gl_compositor_zone_mask_destroy(xcn, (struct gl_zone_mask *)mask);
}

static kvb_result
zone_mask_set_whole_window(kvb_compositor_native *xcn, void *mask, bool is_3d)
{
	return comp_gl_compositor_zone_mask_set_whole_window(xcn, (struct gl_zone_mask *)mask, is_3d);
}

static kvb_result
zone_mask_set_rects(kvb_compositor_native *xcn, void *mask, uint32_t count, const kvb_rect *rects)
{
	return comp_gl_compositor_zone_mask_set_rects(xcn, (struct gl_zone_mask *)mask, count, rects);
}

static kvb_result
zone_mask_submit(kvb_compositor_native *xcn, void *mask)
{
	return comp_gl_compositor_zone_mask_submit(xcn, (struct gl_zone_mask *)mask);
}

// The state tracker's direct entry points for this compositor: the stubs answer "nothing" and the
// rest forward to the functions above.
const struct kvb_compositor_direct comp_gl_direct = {
    .name = "gl",
    .native = true,
    .set_system_devices = comp_gl_compositor_set_system_devices,
    .arm_rear_budget = direct_arm_rear_budget,
    .set_sys_info = comp_gl_compositor_set_sys_info,
    .get_eye_positions = comp_gl_compositor_get_eye_positions,
    .get_display_dimensions = direct_display_dimensions,
    .get_panel_info = comp_gl_compositor_get_panel_info,
    .get_rear_budget_state = direct_rear_budget_state,
    .set_zone_frame = direct_set_zone_frame,
    .set_content_bounds = direct_content_bounds,
    .set_content_mask = direct_content_mask,
    .get_view_size = comp_gl_compositor_get_view_size,
    .request_display_mode = comp_gl_compositor_request_display_mode,
    .request_eye_tracking_mode = direct_eye_tracking_mode,
    .zone_mask_create = zone_mask_create,
    .zone_mask_destroy = zone_mask_destroy,
    .zone_mask_set_whole_window = zone_mask_set_whole_window,
    .zone_mask_set_rects = zone_mask_set_rects,
    .zone_mask_submit = zone_mask_submit,
};
