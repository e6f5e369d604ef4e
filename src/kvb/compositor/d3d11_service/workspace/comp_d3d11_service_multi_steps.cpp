// Steps of the workspace round (comp_d3d11_service_multi.h): the
// controller's wake-ups, the viewer, and the cover diagnostic of the split
// path with its probe pixels.
#include "comp_d3d11_service_multi.h"

#include "comp_d3d11_service_atlas_capture.h"
#include "comp_d3d11_service_control.h"
#include "comp_d3d11_service_queries.h"
#include "comp_d3d11_service_workspace.h"

#include "d3d_texture_desc.h"
#include "util/u_debug.h"
#include "util/u_logging.h"

#include "stb_image_write.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Cover counters shared across calls: hvn_split_cover_note updates them and clears them after each
// summary line.
svc_cover_state g_cover = {};

// Packs nine floats: four of orientation, three of position, then width and height.
// svc_rule_slot_moved compares this layout against the slot's reported pose.
void
slot_pose(const d3d11_multi_client_slot &s, float out[SVC_WAKE_POSE_FLOATS])
{
	std::memcpy(out, s.orientation, 4 * sizeof(float));
	std::memcpy(out + 4, s.position, 3 * sizeof(float));
	out[7] = s.window_width_m;
	out[8] = s.window_height_m;
}

// Formats of 4-byte pixels the dump writes; blue-first ones are swapped.
bool
dump_format(DXGI_FORMAT f, bool *blue_first)
{
	// Only 4-byte RGBA and BGRA layouts are accepted, because read_back copies width × 4 bytes per
	// row.
	switch (f) {
	case DXGI_FORMAT_R8G8B8A8_TYPELESS:
	case DXGI_FORMAT_R8G8B8A8_UNORM:
	case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB: *blue_first = false; return true;
	case DXGI_FORMAT_B8G8R8A8_UNORM:
	case DXGI_FORMAT_B8G8R8X8_UNORM:
	case DXGI_FORMAT_B8G8R8A8_TYPELESS:
	case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
	case DXGI_FORMAT_B8G8R8X8_TYPELESS:
	case DXGI_FORMAT_B8G8R8X8_UNORM_SRGB: *blue_first = true; return true;
	default: return false;
	}
}

// Reads the first mip of the first slice back as RGBA rows of width x 4
// bytes (blue-first formats swapped); false, logged, when it cannot be. The
// caller holds the context lock.
bool
read_back(d3d11_service_system *sys,
          ID3D11Texture2D *texture,
          const char *name,
          bool on_split_device,
          std::vector<uint8_t> &px,
          D3D11_TEXTURE2D_DESC &d)
{
	// The scanout device is used only when the caller asks for it and the split path is active
	// with both scanout device and context present. Otherwise the service's own device reads the
	// texture.
	const bool split = on_split_device && sys->split_active && sys->scanout_device && sys->scanout_context;
	ID3D11Device *device = split ? sys->scanout_device.get() : sys->device.get();
	ID3D11DeviceContext *ctx = split ? sys->scanout_context.get() : sys->context.get();
	texture->GetDesc(&d);
	if (d.Width == 0 || d.Height == 0) {
		return false;
	}
	// Rows are read as width x 4 bytes: another pixel size would read past
	// the mapped rows.
	bool blue_first = false;
	if (!dump_format(d.Format, &blue_first)) {
		U_LOG_I("#73 diag: %s not dumped — format %d has no 4-byte pixels", name, static_cast<int>(d.Format));
		return false;
	}
	// The staging copy is single-sample, and a copy between textures needs matching sample counts.
	if (d.SampleDesc.Count != 1) {
		U_LOG_I("#73 diag: %s not dumped — %u samples a pixel", name, d.SampleDesc.Count);
		return false;
	}
	// Same size and format as the source, readable by the CPU. It is made anew for each dump and
	// released when the call returns.
	D3D11_TEXTURE2D_DESC sd = d3d_texture2d_desc(d.Width, d.Height, d.Format, D3D11_USAGE_STAGING, 0);
	sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	com_ref<ID3D11Texture2D> staging;
	HRESULT hr = device->CreateTexture2D(&sd, nullptr, staging.put());
	if (FAILED(hr)) {
		U_LOG_I("#73 diag: CreateTexture2D(staging) failed for %s: 0x%08lx", name, static_cast<unsigned long>(hr));
		return false;
	}
	px.assign(static_cast<size_t>(d.Width) * d.Height * 4, 0);
	ctx->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, texture, 0, nullptr);
	D3D11_MAPPED_SUBRESOURCE m = {};
	hr = ctx->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m);
	if (FAILED(hr)) {
		U_LOG_I("#73 diag: Map(staging) failed for %s: 0x%08lx", name, static_cast<unsigned long>(hr));
		return false;
	}
	// Copied row by row because RowPitch can be larger than the tight row; a 100-pixel row is 400
	// bytes but may sit in a longer mapped row.
	for (uint32_t y = 0; y < d.Height; y++) {
		std::memcpy(px.data() + static_cast<size_t>(y) * d.Width * 4,
		            static_cast<const uint8_t *>(m.pData) + static_cast<size_t>(y) * m.RowPitch,
		            static_cast<size_t>(d.Width) * 4);
	}
	ctx->Unmap(staging.get(), 0);
	if (blue_first) {
		// Swapping bytes 0 and 2 turns BGRA into RGBA. For the X formats the fourth byte is copied
		// through unchanged.
		for (size_t i = 0; i < px.size(); i += 4) {
			std::swap(px[i], px[i + 2]);
		}
	}
	return true;
}

// Writes the rows as "<name>.png" in the captures folder, like every other
// file the service writes on request; a name that does not resolve inside it
// writes nothing. The path written goes to path (MAX_PATH characters).
bool
write_png(const char *name, const std::vector<uint8_t> &px, const D3D11_TEXTURE2D_DESC &d, char *path)
{
	// Four characters are held back for the ".png" that strcat appends.
	if (svc_capture_resolve_prefix(name, path, MAX_PATH - 4) != SVC_CAPTURE_PATH_OK) {
		return false;
	}
	std::strcat(path, ".png");
	if (stbi_write_png(path, static_cast<int>(d.Width), static_cast<int>(d.Height), 4, px.data(),
	                   static_cast<int>(d.Width) * 4) == 0) {
		U_LOG_I("#73 diag: stbi_write_png failed for %s", path);
		return false;
	}
	return true;
}

} // namespace

// The context lock covers only the GPU read-back; the PNG is encoded and written after it is
// released.
void
hvn_diag_dump_tex(d3d11_service_system *sys, ID3D11Texture2D *texture, const char *name, bool on_split_device)
{
	if (sys == nullptr || texture == nullptr || name == nullptr) {
		return;
	}
	std::vector<uint8_t> px;
	D3D11_TEXTURE2D_DESC d = {};
	{
		svc_context_lock guard(sys);
		if (!read_back(sys, texture, name, on_split_device, px, d)) {
			return;
		}
	}
	char path[MAX_PATH] = {};
	if (write_png(name, px, d, path)) {
		U_LOG_I("#73 diag: wrote %s (%ux%u fmt=%d)", path, d.Width, d.Height, static_cast<int>(d.Format));
	}
}

// For callers that already hold the context lock; it reads through the service's own device only.
// path_out is cleared first, so any failure leaves an empty string.
bool
hvn_diag_dump_tex_locked(d3d11_service_system *sys, ID3D11Texture2D *texture, const char *name, char *path_out)
{
	if (path_out != nullptr) {
		path_out[0] = '\0';
	}
	if (sys == nullptr || texture == nullptr || name == nullptr || path_out == nullptr) {
		return false;
	}
	std::vector<uint8_t> px;
	D3D11_TEXTURE2D_DESC d = {};
	return read_back(sys, texture, name, false, px, d) && write_png(name, px, d, path_out);
}

bool
multi_compositor_notify_wakeups(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	if (mc->hwnd == nullptr) {
		return false;
	}
	svc_wake_input in = {};
	in.focused = mc->focus.focused;
	in.last_signalled = mc->wake_focus;
	in.cursor_known = mc->cursor_known;
	in.last_cursor_x = mc->cursor_x;
	in.last_cursor_y = mc->cursor_y;
	POINT p = {};
	// Without a cursor reading, the last stored position goes into both fields, so the cursor
	// counts as unmoved this round.
	const bool cursor = GetCursorPos(&p) && ScreenToClient(mc->hwnd, &p);
	in.cursor_x = cursor ? p.x : mc->cursor_x;
	in.cursor_y = cursor ? p.y : mc->cursor_y;
	// Only active IPC slots with chrome are compared, and the scan stops at the first slot found
	// moved.
	for (int32_t i = 0; i < SVC_MAX_SLOTS && !in.any_slot_moved; i++) {
		const d3d11_multi_client_slot &s = mc->slots[i];
		if (!s.active || s.is_capture || s.client == nullptr) {
			continue;
		}
		const svc_ws_slot_extras &x = svc_ws_slot_extras_for(sys, i);
		if (x.chrome == nullptr) {
			continue;
		}
		float now[SVC_WAKE_POSE_FLOATS];
		slot_pose(s, now);
		in.any_slot_moved = svc_rule_slot_moved(now, x.reported_pose);
	}
	const bool due = svc_rule_wake_due(&in);
	// The cursor is stored even when no wake-up is due, so the next round compares against this
	// reading.
	if (cursor) {
		mc->cursor_known = true;
		mc->cursor_x = p.x;
		mc->cursor_y = p.y;
	}
	if (!due) {
		return false;
	}
	// The focus is recorded only when a wake-up is signalled, so a focus change not yet signalled
	// stays different from last_signalled.
	mc->wake_focus = in.focused;
	HANDLE e = static_cast<HANDLE>(sys->ws_control.wakeup_event);
	if (e != nullptr) {
		SetEvent(e);
	}
	mc->wakeups++;
	return true;
}

void
multi_compositor_track_viewer(d3d11_service_system *sys, d3d11_multi_compositor *mc)
{
	float l[3] = {}, r[3] = {};
	const bool valid = comp_d3d11_service_get_predicted_eye_positions_for_client(&sys->base, nullptr, l, r);
	// The rule decides when the loss of tracking is worth a log line.
	if (svc_rule_viewer_step(&mc->viewer, valid, l, r)) {
		U_LOG_W("FRAME_TICK viewer: eye-position source lost for %ld consecutive frames — reporting untracked",
		        static_cast<long>(mc->viewer.lost_frames));
	}
}

int32_t
hvn_split_cover_diag_level(void)
{
	static u_debug_once_string slot;
	const char *v = u_debug_once_string_get(&slot, "HVN_SPLIT_COVER_DIAG", nullptr);
	// Read once from the environment. Unset gives 0, and text that is not a base-10 number parses
	// as 0.
	return v != nullptr ? static_cast<int32_t>(std::strtol(v, nullptr, 10)) : 0;
}

bool
d3d11_sample_probe_pixels(d3d11_service_system *sys, ID3D11View *view, uint32_t width, uint32_t height, uint32_t out[5])
{
	(void)width; // the texture's own size decides
	(void)height;
	if (view == nullptr) {
		return false;
	}
	com_ref<ID3D11Resource> res;
	// GetResource yields the texture behind the view; a view on anything other than a 2D texture
	// returns false.
	view->GetResource(res.put());
	com_ref<ID3D11Texture2D> tex;
	if (!res || FAILED(res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void **>(tex.put())))) {
		return false;
	}
	D3D11_TEXTURE2D_DESC d = {};
	tex->GetDesc(&d);
	uint32_t xs[SVC_COVER_PROBES], ys[SVC_COVER_PROBES];
	if (!svc_rule_cover_probe_points(d.Width, d.Height, xs, ys)) {
		return false;
	}
	const bool split = sys->split_active && sys->scanout_device && sys->scanout_context;
	ID3D11Device *device = split ? sys->scanout_device.get() : sys->device.get();
	ID3D11DeviceContext *ctx = split ? sys->scanout_context.get() : sys->context.get();
	com_ref<ID3D11RenderTargetView> is_rtv;
	// Render-target views use staging slot 0 and all other views use slot 1, so the two kinds
	// never rebuild each other's staging texture.
	const int kind = SUCCEEDED(view->QueryInterface(__uuidof(ID3D11RenderTargetView), reinterpret_cast<void **>(is_rtv.put())))
	                     ? 0
	                     : 1;
	svc_probe_staging &st = sys->cover_probe[kind];
	// The cached staging texture is rebuilt only when it is missing or the device or format has
	// changed; it is one row with one texel per probe.
	if (!st.texture || st.device != device || st.format != d.Format) {
		st.texture.reset();
		D3D11_TEXTURE2D_DESC sd = d3d_texture2d_desc(SVC_COVER_PROBES, 1, d.Format, D3D11_USAGE_STAGING, 0);
		sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		if (FAILED(device->CreateTexture2D(&sd, nullptr, st.texture.put()))) {
			st.texture.reset();
			return false;
		}
		st.device = device;
		st.format = d.Format;
	}
	// The lock covers the copies, the map and the unmap. The staging texture was created above
	// without it.
	svc_context_lock guard(sys);
	for (uint32_t i = 0; i < SVC_COVER_PROBES; i++) {
		const D3D11_BOX box = {xs[i], ys[i], 0, xs[i] + 1, ys[i] + 1, 1};
		// Probe i's pixel lands at column i of the staging row, so out[i] is read from that column
		// as 4 bytes.
		ctx->CopySubresourceRegion(st.texture.get(), 0, i, 0, 0, tex.get(), 0, &box);
	}
	D3D11_MAPPED_SUBRESOURCE map = {};
	if (FAILED(ctx->Map(st.texture.get(), 0, D3D11_MAP_READ, 0, &map))) {
		return false;
	}
	std::memcpy(out, map.pData, SVC_COVER_PROBES * sizeof(uint32_t));
	ctx->Unmap(st.texture.get(), 0);
	return true;
}

void
d3d11_release_probe_staging(d3d11_service_system *sys, ID3D11Device *device)
{
	// Every slot made on the given device is emptied, so the next probe on a new device creates
	// fresh staging.
	for (svc_probe_staging &st : sys->cover_probe) {
		if (st.device == device) {
			st = svc_probe_staging{};
		}
	}
}

void
hvn_split_cover_note(d3d11_service_system *sys,
                     int32_t kind,
                     bool pre_black,
                     bool post_black,
                     bool atlas_black,
                     bool tracking,
                     const kvb_eye_positions *eyes,
                     uint64_t latency_ns)
{
	static const kvb_eye_positions none = {};
	// Without eyes, zeroed positions are logged.
	const kvb_eye_positions &e = eyes != nullptr ? *eyes : none;
	svc_cover_events ev = {};
	svc_rule_cover_note(&g_cover, static_cast<svc_cover_kind>(kind), pre_black, post_black, atlas_black, latency_ns,
	                    svc_pipeline_now_ns(), &ev);
	const double r_ms = static_cast<double>(latency_ns) / 1e6;
	// The end is logged before the start, so a frame that closes one burst and opens the next logs
	// them in order.
	if (ev.burst_ended) {
		U_LOG_W("[COVER] black burst END (%u frames, %.1f ms) R=%.2f ms eyes{valid=%d count=%u L=(%.3f,%.3f,%.3f) "
		        "R=(%.3f,%.3f,%.3f)}",
		        ev.burst_frames, ev.burst_ms, r_ms, e.valid, e.count, e.eyes[0].x, e.eyes[0].y, e.eyes[0].z,
		        e.eyes[1].x, e.eyes[1].y, e.eyes[1].z);
	}
	if (ev.burst_started) {
		U_LOG_W("[COVER] black burst START (tracking=%d, gap since previous start %.1f ms) R=%.2f ms eyes{valid=%d "
		        "count=%u L=(%.3f,%.3f,%.3f) R=(%.3f,%.3f,%.3f)}",
		        tracking ? 1 : 0, ev.gap_ms, r_ms, e.valid, e.count, e.eyes[0].x, e.eyes[0].y, e.eyes[0].z,
		        e.eyes[1].x, e.eyes[1].y, e.eyes[1].z);
	}
	if (ev.summary) {
		char history[SVC_COVER_HISTORY + 1];
		svc_rule_cover_history(&g_cover, history);
		double p50 = 0.0, p95 = 0.0;
		// At most SVC_COVER_SAMPLES latency samples are held, so the percentiles cover
		// min(sample_count, capacity) of them.
		const uint32_t n = g_cover.sample_count < SVC_COVER_SAMPLES ? g_cover.sample_count : SVC_COVER_SAMPLES;
		svc_rule_cover_percentiles(g_cover.samples_us, n, &p50, &p95);
		U_LOG_W("[COVER] split=%d tracking=%d ticks=%u full=%u partial=%u none=%u pre_black=%u post_black=%u "
		        "in_black=%u r_p50=%.2f r_p95=%.2f r_n=%u | %s",
		        sys->split_active ? 1 : 0, tracking ? 1 : 0, g_cover.ticks, g_cover.full, g_cover.partial, g_cover.none,
		        g_cover.pre_black, g_cover.post_black, g_cover.in_black, p50, p95, n, history);
		svc_rule_cover_reset(&g_cover);
	}
}
