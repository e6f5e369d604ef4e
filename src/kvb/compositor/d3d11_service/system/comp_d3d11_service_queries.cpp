// Panel, window and eye queries and the status flags
// (comp_d3d11_service_queries.h, comp_d3d11_service.h).
#include "comp_d3d11_service_queries.h"

#include "comp_d3d11_service_internal.h"

#include "u_guard.h"
#include "u_logging.h"

#include <cstring>

namespace {

// True only for a non-null handle that IsWindow still accepts, so a stored handle whose window has
// since been destroyed counts as gone.
bool
live(void *hwnd)
{
	return hwnd != nullptr && IsWindow(static_cast<HWND>(hwnd));
}

// Writes the unit quaternion (x = y = z = 0, w = 1), which means no rotation. The panel-plane
// metrics paths report this.
void
identity(kvb_quat &q)
{
	q.x = 0.0f;
	q.y = 0.0f;
	q.z = 0.0f;
	q.w = 1.0f;
}

// The panel counts as known only when both metric sizes are positive and both pixel sizes are
// nonzero. This also keeps the metres-per-pixel divisions in compute_window_metrics away from
// zero.
bool
panel_known(const kvb_system_compositor_info &info)
{
	return info.display_width_m > 0.0f && info.display_height_m > 0.0f && info.display_pixel_width != 0 &&
	       info.display_pixel_height != 0;
}

// The whole panel as the client's window.
bool
whole_panel(const kvb_system_compositor_info &info, kvb_dp_window_metrics *m)
{
	// With no known panel nothing is written, so out keeps what the caller cleared it to, with
	// valid 0.
	if (!panel_known(info)) {
		return false;
	}
	m->display_width_m = info.display_width_m;
	m->display_height_m = info.display_height_m;
	m->display_pixel_width = info.display_pixel_width;
	m->display_pixel_height = info.display_pixel_height;
	m->display_screen_left = info.panel_desktop_x;
	m->display_screen_top = info.panel_desktop_y;
	// The window is reported as the panel itself: same pixel size, desktop origin and metres. The
	// centre offsets and depth stay as the caller zeroed them, which is 0 for a window centred on
	// the panel.
	m->window_pixel_width = info.display_pixel_width;
	m->window_pixel_height = info.display_pixel_height;
	m->window_screen_left = info.panel_desktop_x;
	m->window_screen_top = info.panel_desktop_y;
	m->window_width_m = info.display_width_m;
	m->window_height_m = info.display_height_m;
	identity(m->rotation);
	m->valid = 1;
	return true;
}

// The slot holding c in the workspace, or -1.
int32_t
slot_of(d3d11_multi_compositor *mc, d3d11_service_compositor *c)
{
	// A null mc fails the loop condition at once and gives -1. Only active slots are matched, so a
	// client pointer left in an inactive slot is not found.
	for (int32_t i = 0; mc != nullptr && i < SVC_MAX_SLOTS; i++) {
		if (mc->slots[i].active && mc->slots[i].client == c) {
			return i;
		}
	}
	return -1;
}

bool
placed(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	// Slots are looked at only while the workspace is active; otherwise no client counts as
	// placed.
	const int32_t i = sys->workspace_active ? slot_of(sys->multi, c) : -1;
	// i >= 0 means slot_of found the client in sys->multi, so sys->multi is non-null when the slot
	// is read.
	return i >= 0 && sys->multi->slots[i].placed;
}

// The panel processor when it serves (device alive, pipeline or workspace,
// with a window when need_window), else the active client's own when that
// client has a window.
kvb_display_processor_d3d11 *
panel_query_dp(d3d11_service_system *sys, bool need_window)
{
	d3d11_multi_compositor *mc = sys->multi;
	// The panel processor serves only when all of these hold: the device-lost latch is clear; the
	// multi pipeline is in use or a workspace is active; the multi compositor and its processor
	// exist; and, when need_window is set, the compositor has a window.
	if (sys->device_lost.load() == 0 && (!sys->legacy_standalone || sys->workspace_active) && mc != nullptr &&
	    mc->panel_dp != nullptr && (!need_window || mc->hwnd != nullptr)) {
		return mc->panel_dp;
	}
	// Fallback is the focused client's processor, but only if that client has an output window.
	// The result can still be null when that client has no processor.
	d3d11_service_compositor *a = service_active_client(sys);
	return a != nullptr && a->render.hwnd != nullptr ? a->render.dp : nullptr;
}

} // namespace

// Places the client's window on the panel in pixels and metres. It uses the live Win32 client
// rectangle together with the system's panel information.
extern "C" bool
comp_d3d11_service_compute_window_metrics(kvb_system_compositor *xsysc, kvb_compositor *xc, kvb_dp_window_metrics *out)
try {
	U_GUARD_TEST_POINT();
	if (out == nullptr) {
		return false;
	}
	// Zeroed up front, so every early false leaves valid 0 and no partly written fields.
	std::memset(out, 0, sizeof(*out));
	d3d11_service_compositor *c = svc_compositor_checked(xc);
	if (!comp_d3d11_service_is_d3d11_service(xsysc) || c == nullptr) {
		return false;
	}
	// Preference order is the weave window, then the application window, then the render window.
	// The last one is taken without a liveness test, so the check below rejects it if it is null
	// or dead.
	void *hwnd = live(c->weave_hwnd) ? c->weave_hwnd : (live(c->app_hwnd) ? c->app_hwnd : c->render.hwnd);
	if (!live(hwnd)) {
		return false;
	}
	const kvb_system_compositor_info &info = xsysc->info;
	RECT rc = {};
	// A minimised or zero-size window gives an empty client rectangle and fails here.
	if (!panel_known(info) || !GetClientRect(static_cast<HWND>(hwnd), &rc) || rc.right - rc.left <= 0 ||
	    rc.bottom - rc.top <= 0) {
		return false;
	}
	POINT origin = {0, 0};
	// The result of ClientToScreen is not checked; if it fails, origin stays (0, 0).
	ClientToScreen(static_cast<HWND>(hwnd), &origin);
	const uint32_t ww = static_cast<uint32_t>(rc.right - rc.left);
	const uint32_t wh = static_cast<uint32_t>(rc.bottom - rc.top);
	// Metres per pixel on each axis. For example, a 0.60 m wide, 3840-pixel panel gives sx =
	// 0.00015625.
	const double sx = static_cast<double>(info.display_width_m) / info.display_pixel_width;
	const double sy = static_cast<double>(info.display_height_m) / info.display_pixel_height;
	out->display_width_m = info.display_width_m;
	out->display_height_m = info.display_height_m;
	out->display_pixel_width = info.display_pixel_width;
	out->display_pixel_height = info.display_pixel_height;
	out->display_screen_left = info.panel_desktop_x;
	out->display_screen_top = info.panel_desktop_y;
	out->window_pixel_width = ww;
	out->window_pixel_height = wh;
	out->window_screen_left = origin.x;
	out->window_screen_top = origin.y;
	out->window_width_m = static_cast<float>(ww * sx);
	out->window_height_m = static_cast<float>(wh * sy);
	// Offset of the window centre from the panel centre in metres, positive to the right. Example:
	// a 3840-pixel panel at desktop x 0 with a 1920-pixel window at x 960 gives 960 - 0 + 960 -
	// 1920 = 0, a centred window.
	out->window_center_offset_x_m = static_cast<float>(
	    sx * (static_cast<double>(origin.x) - info.panel_desktop_x + ww / 2.0 - info.display_pixel_width / 2.0));
	// Negated because desktop y grows downward while this offset grows upward. A window centre 100
	// px above the panel centre gives +100 * sy.
	out->window_center_offset_y_m = static_cast<float>(
	    -sy * (static_cast<double>(origin.y) - info.panel_desktop_y + wh / 2.0 - info.display_pixel_height / 2.0));
	// A desktop window lies in the panel plane, so it has no depth offset and no rotation.
	out->eye_offset_z_m = 0.0f;
	identity(out->rotation);
	out->valid = 1;
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_get_window_metrics(kvb_system_compositor *xsysc, kvb_compositor *xc, kvb_dp_window_metrics *out)
try {
	U_GUARD_TEST_POINT();
	if (out == nullptr) {
		return false;
	}
	// Only valid is cleared here. Every later path clears the whole struct before filling it or
	// returning false.
	out->valid = 0;
	d3d11_service_compositor *c = svc_compositor_checked(xc);
	if (!comp_d3d11_service_is_d3d11_service(xsysc) || c == nullptr) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	try {
		// Workspace placement is read before the render lock is taken.
		const bool is_placed = placed(sys, c);
		// Multi pipeline with the client not placed in the workspace: windowed presenters get
		// their real desktop window. Other presenters, or a failed window query, get the whole
		// panel as their window.
		if (!sys->legacy_standalone && !is_placed) {
			const svc_presenter p = c->presenter;
			if ((p == SVC_PRESENTER_APP_HWND || p == SVC_PRESENTER_CLIENT_TEXTURE || p == SVC_PRESENTER_SELF) &&
			    comp_d3d11_service_compute_window_metrics(xsysc, xc, out)) {
				return true;
			}
			// Needed when compute_window_metrics was not called, since out then still holds the
			// caller's bytes apart from valid.
			std::memset(out, 0, sizeof(*out));
			return whole_panel(xsysc->info, out);
		}
		svc_render_lock guard(sys);
		d3d11_multi_compositor *mc = sys->multi;
		// Legacy clients and placed clients both arrive here. A legacy client outside an active
		// workspace finds no slot and gets false.
		const int32_t i = sys->workspace_active ? slot_of(mc, c) : -1;
		const kvb_system_compositor_info &info = xsysc->info;
		if (i < 0 || !panel_known(info)) {
			std::memset(out, 0, sizeof(*out));
			return false;
		}
		const d3d11_multi_client_slot &s = mc->slots[i];
		uint32_t pw = 0, ph = 0;
		int32_t ox = 0, oy = 0;
		// The processor is not touched once the device-lost latch is set. The panel's desktop
		// origin then falls back to (0, 0).
		kvb_display_processor_d3d11 *dp = sys->device_lost.load() == 0 ? mc->panel_dp : nullptr;
		// Only the desktop origin is taken from this call; the pixel sizes reported come from
		// info.
		if (!KVB_DP_D3D11_HAS(dp, get_display_pixel_info) || !dp->get_display_pixel_info(dp, &pw, &ph, &ox, &oy)) {
			ox = 0;
			oy = 0;
		}
		std::memset(out, 0, sizeof(*out));
		out->display_width_m = info.display_width_m;
		out->display_height_m = info.display_height_m;
		out->display_pixel_width = info.display_pixel_width;
		out->display_pixel_height = info.display_pixel_height;
		out->display_screen_left = ox;
		out->display_screen_top = oy;
		// Negative slot sizes are clamped to 0 before the unsigned cast, so they cannot wrap to
		// huge values.
		out->window_pixel_width = static_cast<uint32_t>(s.window_rect.w > 0 ? s.window_rect.w : 0);
		out->window_pixel_height = static_cast<uint32_t>(s.window_rect.h > 0 ? s.window_rect.h : 0);
		// Slot rectangles are panel-relative; adding the panel's desktop origin turns them into
		// desktop coordinates.
		out->window_screen_left = ox + s.window_rect.x;
		out->window_screen_top = oy + s.window_rect.y;
		out->window_width_m = s.window_width_m;
		out->window_height_m = s.window_height_m;
		// In the workspace the slot's 3D pose replaces the desktop derivation. position gives the
		// x and y centre offsets and the depth. orientation gives the rotation quaternion in x, y,
		// z, w order.
		out->window_center_offset_x_m = s.position[0];
		out->window_center_offset_y_m = s.position[1];
		out->eye_offset_z_m = s.position[2];
		out->rotation.x = s.orientation[0];
		out->rotation.y = s.orientation[1];
		out->rotation.z = s.orientation[2];
		out->rotation.w = s.orientation[3];
		out->valid = 1;
		return true;
	} catch (...) {
		U_LOG_E("comp_d3d11_service_get_window_metrics: caught an exception");
		std::memset(out, 0, sizeof(*out));
		return false;
	}
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_get_display_metrics(kvb_system_compositor *xsysc, kvb_dp_window_metrics *out)
try {
	U_GUARD_TEST_POINT();
	if (out == nullptr) {
		return false;
	}
	std::memset(out, 0, sizeof(*out));
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	try {
		svc_render_lock guard(sys);
		// need_window is true, so the panel processor is used only once the multi compositor has a
		// window; otherwise the focused client's processor is used.
		kvb_display_processor_d3d11 *dp = panel_query_dp(sys, true);
		uint32_t pw = 0, ph = 0;
		int32_t ox = 0, oy = 0;
		float wm = 0.0f, hm = 0.0f;
		// Pixel info, a nonzero pixel size and the metric dimensions must all come back. Otherwise
		// the result is false with out left all zero.
		if (!KVB_DP_D3D11_HAS(dp, get_display_pixel_info) || !dp->get_display_pixel_info(dp, &pw, &ph, &ox, &oy) ||
		    pw == 0 || ph == 0 || !KVB_DP_D3D11_HAS(dp, get_display_dimensions) ||
		    !dp->get_display_dimensions(dp, &wm, &hm)) {
			return false;
		}
		out->display_width_m = wm;
		out->display_height_m = hm;
		out->display_pixel_width = pw;
		out->display_pixel_height = ph;
		out->display_screen_left = ox;
		out->display_screen_top = oy;
		// The window is reported as the whole panel. Centre offsets, depth and every rotation word
		// stay zero from the memset.
		out->window_pixel_width = pw;
		out->window_pixel_height = ph;
		out->window_screen_left = ox;
		out->window_screen_top = oy;
		out->window_width_m = wm;
		out->window_height_m = hm;
		out->valid = 1;
		return true;
	} catch (...) {
		U_LOG_E("comp_d3d11_service_get_display_metrics: caught an exception");
		std::memset(out, 0, sizeof(*out));
		return false;
	}
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_get_display_dimensions(kvb_system_compositor *xsysc, float *out_width_m, float *out_height_m)
try {
	U_GUARD_TEST_POINT();
	// The outputs are written only on a true return.
	if (!comp_d3d11_service_is_d3d11_service(xsysc) || out_width_m == nullptr || out_height_m == nullptr) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	try {
		svc_render_lock guard(sys);
		// need_window is false, so the panel processor answers even before the multi compositor
		// has a window.
		kvb_display_processor_d3d11 *dp = panel_query_dp(sys, false);
		float w = 0.0f, h = 0.0f;
		if (KVB_DP_D3D11_HAS(dp, get_display_dimensions) && dp->get_display_dimensions(dp, &w, &h)) {
			*out_width_m = w;
			*out_height_m = h;
			return true;
		}
	} catch (...) {
		// An exception falls through to the panel-information fallback below instead of returning
		// false.
		U_LOG_E("comp_d3d11_service_get_display_dimensions: caught an exception");
	}
	// Used when no processor answered: the system's panel size, accepted only if both values are
	// positive.
	if (xsysc->info.display_width_m > 0.0f && xsysc->info.display_height_m > 0.0f) {
		*out_width_m = xsysc->info.display_width_m;
		*out_height_m = xsysc->info.display_height_m;
		return true;
	}
	return false;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_get_predicted_eye_positions_full_for_client(kvb_system_compositor *xsysc,
                                                               kvb_compositor *xc,
                                                               kvb_eye_positions *out_eyes)
try {
	U_GUARD_TEST_POINT();
	if (out_eyes == nullptr) {
		return false;
	}
	// Cleared first, so every false result leaves valid 0.
	std::memset(out_eyes, 0, sizeof(*out_eyes));
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	d3d11_service_compositor *c = svc_compositor_checked(xc);
	try {
		// With the device-lost latch set no processor is asked; control goes straight to the
		// warning and false.
		if (sys->device_lost.load() == 0) {
			// On the standalone present a client with a DP of its own asks it.
			const bool own_dp_first = sys->legacy_standalone && !sys->workspace_active;
			if (own_dp_first && c != nullptr && c->render.dp != nullptr) {
				svc_render_lock guard(sys);
				kvb_display_processor_d3d11 *dp = c->render.dp;
				return KVB_DP_D3D11_HAS(dp, get_predicted_eye_positions) &&
				       dp->get_predicted_eye_positions(dp, out_eyes);
			}
			// Everyone else sees the panel DP's eyes. This never waits for a
			// render round: a busy render thread leaves the last round's copy.
			d3d11_multi_compositor *mc = sys->multi;
			if (mc != nullptr) {
				// Called without the render lock. On failure out_eyes is cleared again, because
				// the call may have written into it before failing.
				if (multi_compositor_panel_eye_positions(sys, out_eyes)) {
					return true;
				}
				std::memset(out_eyes, 0, sizeof(*out_eyes));
			}
			// Last resort, under the render lock: the caller's own processor, otherwise the
			// focused client's.
			svc_render_lock guard(sys);
			kvb_display_processor_d3d11 *dp = nullptr;
			d3d11_service_compositor *a = nullptr;
			// A null xc, as in the system-wide query, goes straight to the focused client.
			if (c != nullptr && c->render.dp != nullptr) {
				dp = c->render.dp;
			} else if ((a = service_active_client(sys)) != nullptr) {
				dp = a->render.dp;
			}
			// Once a processor is found it decides the result, even if it lacks the eye query. The
			// warning below runs only when the device is lost or no processor was found.
			if (dp != nullptr) {
				return KVB_DP_D3D11_HAS(dp, get_predicted_eye_positions) &&
				       dp->get_predicted_eye_positions(dp, out_eyes);
			}
		}
	} catch (...) {
		U_LOG_E("comp_d3d11_service_get_predicted_eye_positions: caught an exception");
		std::memset(out_eyes, 0, sizeof(*out_eyes));
		return false;
	}
	U_LOG_ONCE_W("comp_d3d11_service_get_predicted_eye_positions: no display processor available (caller_xc=%p)",
	             static_cast<void *>(xc));
	return false;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_get_system_eye_positions(kvb_system_compositor *xsysc, kvb_eye_positions *out_eyes)
try {
	U_GUARD_TEST_POINT();
	// With a null client only the panel path or the focused client's processor can answer.
	return comp_d3d11_service_get_predicted_eye_positions_full_for_client(xsysc, nullptr, out_eyes);
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_get_predicted_eye_positions_for_client(kvb_system_compositor *xsysc,
                                                          kvb_compositor *xc,
                                                          float out_left[3],
                                                          float out_right[3])
try {
	U_GUARD_TEST_POINT();
	kvb_eye_positions eyes;
	// A true return with valid 0 is still refused, so the arrays are written only for a usable
	// record.
	if (!comp_d3d11_service_get_predicted_eye_positions_full_for_client(xsysc, xc, &eyes) || eyes.valid == 0) {
		return false;
	}
	// eyes[0] is the left eye and eyes[1] the right.
	out_left[0] = eyes.eyes[0].x;
	out_left[1] = eyes.eyes[0].y;
	out_left[2] = eyes.eyes[0].z;
	out_right[0] = eyes.eyes[1].x;
	out_right[1] = eyes.eyes[1].y;
	out_right[2] = eyes.eyes[1].z;
	U_LOG_EVERY(60, U_LOGGING_DEBUG,
	            "IPC eye positions (from display processor): L=(%.3f,%.3f,%.3f) R=(%.3f,%.3f,%.3f)", out_left[0],
	            out_left[1], out_left[2], out_right[0], out_right[1], out_right[2]);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_is_client_3d(kvb_system_compositor *xsysc, kvb_compositor *xc)
try {
	U_GUARD_TEST_POINT();
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return false;
	}
	d3d11_service_system *sys = svc_system(xsysc);
	d3d11_service_compositor *c = svc_compositor_checked(xc);
	// A client placed in the workspace is reported as not 3D, whatever its presenter.
	if (c != nullptr && placed(sys, c)) {
		return false;
	}
	// Legacy pipeline: the focused client decides, whatever xc is. With no focused client the
	// answer is true.
	if (sys->legacy_standalone) {
		d3d11_service_compositor *a = service_active_client(sys);
		return a == nullptr || a->render.own_window;
	}
	// Multi pipeline: the caller decides, or the focused client for a null xc. Only the
	// service-window presenter, or an app-window presenter whose render owns its window, counts as
	// 3D.
	const d3d11_service_compositor *who = c != nullptr ? c : service_active_client(sys);
	if (who == nullptr) {
		return false;
	}
	return who->presenter == SVC_PRESENTER_SERVICE_WINDOW ||
	       (who->presenter == SVC_PRESENTER_APP_HWND && who->render.own_window);
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_is_device_lost(kvb_system_compositor *xsysc)
{
	// Reads the latch that service_note_device_lost sets with its compare-exchange.
	return comp_d3d11_service_is_d3d11_service(xsysc) && svc_system(xsysc)->device_lost.load() != 0;
}

extern "C" int32_t
comp_d3d11_service_get_dp_health(kvb_system_compositor *xsysc)
{
	if (!comp_d3d11_service_is_d3d11_service(xsysc)) {
		return 0;
	}
	// Without the multi compositor the health reads 0.
	d3d11_multi_compositor *mc = svc_system(xsysc)->multi;
	return mc != nullptr ? mc->health : 0;
}

extern "C" bool
comp_d3d11_service_is_multi_pipeline(kvb_system_compositor *xsysc)
{
	// Any system not flagged legacy standalone at creation counts as multi pipeline.
	return comp_d3d11_service_is_d3d11_service(xsysc) && !svc_system(xsysc)->legacy_standalone;
}

extern "C" void
comp_d3d11_service_compositor_set_client_pid(kvb_compositor *xc, uint32_t pid)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = svc_compositor_checked(xc);
	if (c != nullptr) {
		c->client_pid = pid;
	}
}
U_GUARD_CATCH_VOID

extern "C" d3d11_service_compositor *
service_active_client(d3d11_service_system *sys)
try {
	U_GUARD_TEST_POINT();
	// Clients are scanned in list order, so if several are flagged focused the first one wins.
	std::lock_guard<std::mutex> guard(sys->clients_mutex);
	for (d3d11_service_compositor *c : sys->clients) {
		if (c->focused) {
			return c;
		}
	}
	return nullptr;
}
U_GUARD_CATCH(nullptr)
