// The HUD over a client's window that the service created (standalone
// path): the diagnostic panel (u_hud) with frame rate, mode, sizes, eyes and
// the keyboard-and-mouse camera, plus the status lines an outside bridge
// program publishes read-only in "Halvorn_BridgeHUD"; uploaded when it
// redrew and copied into the back buffer's bottom-left corner before the
// present.
#include "comp_d3d11_service_internal.h"

#include "ipc_view.h"
#include "os_time.h"
#include "qwerty.h"
#include "qwerty_device.h"
#include "u_hud.h"
#include "u_logging.h"
#include "d3d_texture_desc.h"

#include <string.h>

namespace {

// The bridge's record: one attempt per process, kept for its life.
std::mutex g_bridge_mutex;
// Set on the first call that finds the relay flag on, whether or not the section opens. A missing
// or short section is therefore not retried for the life of the process.
bool g_bridge_attempted = false;
// Once accepted, the view stays mapped until the process ends.
const void *g_bridge_view = nullptr;

// Returns null while the relay flag is off. After the one attempt, the cached view is returned
// without checking the flag again.
const void *
bridge_record(d3d11_service_system *sys)
{
	std::lock_guard<std::mutex> guard(g_bridge_mutex);
	if (!g_bridge_attempted && svc_bridge_relay_flag(sys)) {
		g_bridge_attempted = true;
		HANDLE m = OpenFileMappingW(FILE_MAP_READ, FALSE, L"Halvorn_BridgeHUD");
		if (m != nullptr) {
			// Maps SVC_BRIDGE_HUD_SIZE bytes read-only.
			void *v = MapViewOfFile(m, FILE_MAP_READ, 0, 0, SVC_BRIDGE_HUD_SIZE);
			// The view keeps the mapping alive.
			CloseHandle(m);
			// Any program may make this section: only a backed record is read.
			if (v != nullptr && ipc_view_backed_size(v) >= SVC_BRIDGE_HUD_SIZE) {
				g_bridge_view = v;
				U_LOG_I("Bridge HUD shared memory opened by compositor");
			} else if (v != nullptr) {
				U_LOG_W("Bridge HUD shared memory is smaller than its record: ignored");
				// A short section is unmapped. g_bridge_view stays null, and since the attempt is
				// spent, the HUD runs without bridge lines from then on.
				UnmapViewOfFile(v);
			}
		}
	}
	return g_bridge_view;
}

// A snapshot of the record (the bridge writes while we read), parsed with
// every string cut inside its field.
bool
read_bridge(d3d11_service_system *sys, kvb_bridge_hud_shm *out)
{
	const void *view = bridge_record(sys);
	if (view == nullptr) {
		return false;
	}
	// The parser works on a private copy that cannot change under it while the bridge keeps
	// writing the shared bytes.
	uint8_t snapshot[SVC_BRIDGE_HUD_SIZE];
	memcpy(snapshot, view, sizeof(snapshot));
	svc_bridge_hud parsed;
	svc_rule_read_bridge_hud(snapshot, sizeof(snapshot), &parsed);
	// An invalid record leaves out untouched and reports no bridge for this frame.
	if (!parsed.valid) {
		return false;
	}
	// The output is zeroed and stamped with the magic, so rows beyond row_count read as empty
	// strings.
	memset(out, 0, sizeof(*out));
	out->magic = KVB_BRIDGE_HUD_MAGIC;
	out->visible = parsed.visible ? 1 : 0;
	out->row_count = parsed.line_count;
	for (uint32_t i = 0; i < parsed.line_count; i++) {
		memcpy(out->rows[i].label, parsed.keys[i], sizeof(out->rows[i].label));
		memcpy(out->rows[i].value, parsed.texts[i], sizeof(out->rows[i].value));
	}
	return true;
}

} // namespace

void
d3d11_service_render_hud(d3d11_service_system *sys, d3d11_client_render_resources &r, const kvb_eye_positions *eyes)
{
	// Draws only on a window the service owns, with a HUD and a swap chain. It then goes on only
	// if the bridge asks to be visible or the HUD itself is visible.
	if (!r.own_window || r.hud == nullptr || !r.swap_chain) {
		return;
	}
	kvb_bridge_hud_shm bridge;
	const bool have_bridge = read_bridge(sys, &bridge);
	if (!(have_bridge && bridge.visible != 0) && !u_hud_is_visible()) {
		return;
	}
	const int64_t now = os_monotonic_get_ns();
	if (r.hud_last_ns != 0) {
		// Exponential average of the frame time: 10% of the new interval plus 90% of the old
		// value. From 16.67 ms with a 33.33 ms interval, 3.33 + 15.00 gives 18.34 ms. The first
		// call only stamps the time.
		r.hud_frame_ms = 0.1 * static_cast<double>(now - r.hud_last_ns) / 1e6 + 0.9 * r.hud_frame_ms;
	}
	r.hud_last_ns = now;

	u_hud_data data = {};
	kvb_device *head = sys->head;
	data.title = head != nullptr ? head->str : nullptr;
	data.frame_time_ms = static_cast<float>(r.hud_frame_ms);
	// 1000 / 18.34 ms gives about 54.5 fps; a zero average shows 0.
	data.fps = r.hud_frame_ms > 0.0 ? static_cast<float>(1000.0 / r.hud_frame_ms) : 0.0f;
	data.mode_3d = sys->hw_3d;
	const kvb_rendering_mode *mode = nullptr;
	// The mode index must be below both the device's mode count and the array size before it is
	// used.
	if (head != nullptr && head->hmd != nullptr && head->hmd->current_rendering_mode < head->rendering_mode_count &&
	    head->hmd->current_rendering_mode < KVB_MAX_RENDERING_MODES) {
		mode = &head->rendering_modes[head->hmd->current_rendering_mode];
	}
	data.mode_name = mode != nullptr ? mode->mode_name : nullptr;
	data.render_width = sys->view_width;
	data.render_height = sys->view_height;
	data.swapchain_width = mode != nullptr ? mode->atlas_width_pixels : sys->atlas_width;
	data.swapchain_height = mode != nullptr ? mode->atlas_height_pixels : sys->atlas_height;
	RECT rc;
	// A null window, a failed query or an empty client rectangle (for example a minimized window)
	// falls back to the display size.
	if (r.hwnd != nullptr && GetClientRect(static_cast<HWND>(r.hwnd), &rc) && rc.right > rc.left && rc.bottom > rc.top) {
		data.window_width = static_cast<uint32_t>(rc.right - rc.left);
		data.window_height = static_cast<uint32_t>(rc.bottom - rc.top);
	} else {
		data.window_width = sys->display_width;
		data.window_height = sys->display_height;
	}
	float w_m = 0.0f, h_m = 0.0f;
	if (r.dp != nullptr && kvb_dp_d3d11_get_display_dimensions(r.dp, &w_m, &h_m)) {
		// Display dimensions come in metres and are shown in millimetres; they stay 0 when the
		// processor does not report them.
		data.display_width_mm = w_m * 1000.0f;
		data.display_height_mm = h_m * 1000.0f;
	}
	// The eye count is capped by the mode's view count and by U_HUD_MAX_EYES.
	uint32_t n = eyes != nullptr ? eyes->count : 0;
	if (mode != nullptr && n > mode->view_count) {
		n = mode->view_count;
	}
	n = std::min<uint32_t>(n, U_HUD_MAX_EYES);
	data.eye_count = n;
	for (uint32_t i = 0; i < n; i++) {
		data.eyes_mm[i][0] = eyes->eyes[i].x * 1000.0f;
		data.eyes_mm[i][1] = eyes->eyes[i].y * 1000.0f;
		data.eyes_mm[i][2] = eyes->eyes[i].z * 1000.0f;
	}
	if (sys->xsysd != nullptr) {
		kvb_pose pose;
		if (qwerty_get_hmd_pose(sys->xsysd->xdevs, static_cast<size_t>(sys->xsysd->xdev_count), &pose)) {
			data.position[0] = pose.position.x;
			data.position[1] = pose.position.y;
			data.position[2] = pose.position.z;
		}
		qwerty_view_state vs;
		if (qwerty_get_view_state(sys->xsysd->xdevs, static_cast<size_t>(sys->xsysd->xdev_count), &vs)) {
			data.camera_mode = vs.camera_mode != 0;
			// In camera mode the IPD factor is shown; otherwise the same field carries the
			// parallax factor.
			data.ipd_factor = vs.camera_mode != 0 ? vs.ipd_factor : vs.parallax_factor;
			data.convergence = vs.convergence;
			data.vfov_tan = vs.vfov_tan;
			data.meters_to_virtual = vs.meters_to_virtual;
			data.virtual_height_m = vs.virtual_height_m;
			data.perspective = vs.perspective;
			data.perspective_numerator = vs.nominal_viewer_z;
			data.perspective_display_height_m = vs.display_height_m;
		}
	}
	// Points at the local record, which lives only until this function returns.
	data.bridge = have_bridge ? &bridge : nullptr;

	const bool redrew = u_hud_update(r.hud, &data);
	const uint32_t hw = u_hud_get_width(r.hud);
	const uint32_t hh = u_hud_get_height(r.hud);
	bool fresh = false;
	// The texture is made once, at the HUD's size. On a failure the handle stays empty, so the
	// next frame tries again.
	if (!r.hud_texture) {
		D3D11_TEXTURE2D_DESC td =
		    d3d_texture2d_desc(hw, hh, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT, 0);
		const HRESULT hr = sys->device->CreateTexture2D(&td, nullptr, r.hud_texture.put());
		if (FAILED(hr)) {
			U_LOG_W("Failed to create HUD texture: 0x%08lx", static_cast<unsigned long>(hr));
			r.hud_texture.reset();
			return;
		}
		fresh = true;
	}
	com_ref<ID3D11Texture2D> bb;
	if (FAILED(r.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put())))) {
		return;
	}
	D3D11_TEXTURE2D_DESC bd = {};
	bb->GetDesc(&bd);
	// The placement comes from the window height, the HUD size and the back buffer size. A zero
	// width or height means nothing is copied.
	const svc_box box = svc_rule_hud_box(data.window_height, hw, hh, bd.Width, bd.Height);
	svc_context_lock guard(sys);
	ID3D11DeviceContext *ctx = sys->context.get();
	// The upload happens even when the box below is empty, so the texture is current once the HUD
	// fits again.
	if (fresh || redrew) {
		ctx->UpdateSubresource(r.hud_texture.get(), 0, nullptr, u_hud_get_pixels(r.hud), hw * 4, 0);
	}
	if (box.w == 0 || box.h == 0) {
		return;
	}
	// Copies box.w x box.h pixels from the texture's top-left corner to (box.x, box.y) in the back
	// buffer.
	const D3D11_BOX src = {0, 0, 0, box.w, box.h, 1};
	ctx->CopySubresourceRegion(bb.get(), 0, box.x, box.y, 0, r.hud_texture.get(), 0, &src);
}
