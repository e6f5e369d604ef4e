// The weave service for present-owner clients (comp_d3d11_service_weave.h).
#include "comp_d3d11_service_weave.h"

#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_multi.h"
#include "comp_d3d11_service_shaders.h"

#include "comp_weave_latency.h"
#include "d3d_texture_desc.h"
#include "ipc_view.h"
#include "kvb_display_processor.h"
#include "os_time.h"
#include "u_guard.h"
#include "u_logging.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kWeaveFormat = 28; // DXGI_FORMAT_R8G8B8A8_UNORM
// A client holding its keyed mutex delays a submit by at most 4 ms before the input or overlay is
// given up.
constexpr DWORD kKeyedMutexWaitMs = 4;
// The weave timing and split reports are logged every 5 s of submits.
constexpr int64_t kReportEveryNs = 5000000000LL;

int64_t
now_ns()
{
	return static_cast<int64_t>(os_monotonic_get_ns());
}

double
ms_between(int64_t a, int64_t b)
{
	return static_cast<double>(b - a) / 1e6;
}

d3d11_service_compositor *
weave_compositor(kvb_compositor *xc)
{
	d3d11_service_compositor *c = svc_compositor_checked(xc);
	// A compositor with no system is treated as not found, so the entry points return false.
	return c != nullptr && c->sys != nullptr ? c : nullptr;
}

bool
client_size(void *hwnd, uint32_t *w, uint32_t *h)
{
	*w = 0;
	*h = 0;
	RECT rc = {};
	// The outputs are zeroed first, so a dead window or failed query reports 0×0.
	if (hwnd == nullptr || !IsWindow(static_cast<HWND>(hwnd)) || !GetClientRect(static_cast<HWND>(hwnd), &rc)) {
		return false;
	}
	*w = rc.right > rc.left ? static_cast<uint32_t>(rc.right - rc.left) : 0u;
	*h = rc.bottom > rc.top ? static_cast<uint32_t>(rc.bottom - rc.top) : 0u;
	return *w > 0 && *h > 0;
}

void *
weave_window(d3d11_service_compositor *c)
{
	// The window bound with comp_d3d11_service_weave_bind_window takes precedence over the render
	// window.
	return c->weave_hwnd != nullptr ? c->weave_hwnd : c->render.hwnd;
}

// Whether a and b name the same kernel object.
bool
same_object(HANDLE a, HANDLE b)
{
	if (a == b) {
		return true;
	}
	using compare_fn = BOOL(WINAPI *)(HANDLE, HANDLE);
	// CompareObjectHandles is looked up once, from kernelbase.dll and then kernel32.dll, and the
	// static initialisation runs once even with several threads. Without it, different handle
	// values count as different objects.
	static const compare_fn compare = [] {
		for (const wchar_t *dll : {L"kernelbase.dll", L"kernel32.dll"}) {
			HMODULE m = GetModuleHandleW(dll);
			FARPROC f = m != nullptr ? GetProcAddress(m, "CompareObjectHandles") : nullptr;
			if (f != nullptr) {
				return reinterpret_cast<compare_fn>(reinterpret_cast<void *>(f));
			}
		}
		return static_cast<compare_fn>(nullptr);
	}();
	return compare != nullptr && compare(a, b) != FALSE;
}

/*
 * Imports of client textures.
 */

// Maps a section laid out as a host-memory ring; false when it is not one.
bool
attach_host_ring(svc_weave_import &imp, HANDLE handle)
{
	// A file's section loses pages when the file shrinks: only the page
	// file's are read, and this one is not even mapped.
	if (!ipc_section_is_pagefile_backed(handle)) {
		U_LOG_E("#625 weave: the client's section is not backed by the page file; refused");
		return false;
	}
	// Size 0 maps the whole section from offset 0.
	void *view = MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
	if (view == nullptr) {
		return false;
	}
	// The client's section: only what it backs is ever read.
	if (!ipc_ring_attach(&imp.ring, view, ipc_view_backed_size(view))) {
		// The view is unmapped on failure, so a refused section leaves nothing mapped.
		UnmapViewOfFile(view);
		return false;
	}
	imp.view = view;
	imp.host = true;
	return true;
}

// Opens (or keeps) the import of handle on the service device. An NT
// handle the device refuses is tried as a host-memory ring.
bool
import_texture(d3d11_service_system *sys, svc_weave_import &imp, uint64_t handle_value, bool legacy, const char *tag)
{
	HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle_value));
	// A host import is usable once its view is mapped. A texture import needs both the texture and
	// its view.
	const bool cached_ok = imp.host ? imp.view != nullptr : (imp.texture && imp.srv);
	// A legacy DXGI handle is compared by value. An NT handle goes through same_object, so a new
	// handle value to the same texture keeps the cached import.
	if (imp.key != nullptr && imp.legacy == legacy && cached_ok &&
	    (legacy ? imp.key == handle : same_object(imp.key, handle))) {
		return true;
	}
	// Anything cached is released before the new handle is opened.
	imp.release();
	const char *kind = legacy ? "DXGI" : "NT";
	HRESULT hr = E_FAIL;
	if (legacy) {
		hr = sys->device->OpenSharedResource(handle, __uuidof(ID3D11Texture2D),
		                                     reinterpret_cast<void **>(imp.texture.put()));
	} else {
		com_ref<ID3D11Device1> dev1;
		hr = sys->device->QueryInterface(__uuidof(ID3D11Device1), reinterpret_cast<void **>(dev1.put()));
		if (SUCCEEDED(hr)) {
			hr = dev1->OpenSharedResource1(handle, __uuidof(ID3D11Texture2D),
			                               reinterpret_cast<void **>(imp.texture.put()));
		}
		// Only a refused NT handle falls back to the host ring; legacy handles have no fallback.
		if (FAILED(hr) && attach_host_ring(imp, handle)) {
			hr = S_OK;
		}
	}
	if (FAILED(hr)) {
		U_LOG_E("#625 weave%s: %sOpenSharedResource(%s) failed: 0x%08lx", tag[0] != '\0' ? " v4" : "", tag, kind,
		        static_cast<unsigned long>(hr));
		imp.release();
		return false;
	}
	// A host import has no texture yet; upload_host_frame makes one from the ring's stamp.
	if (!imp.host) {
		D3D11_TEXTURE2D_DESC d = {};
		imp.texture->GetDesc(&d);
		D3D11_SHADER_RESOURCE_VIEW_DESC v = {};
		v.Format = d.Format;
		v.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
		// A single-mip view of the texture in its own format.
		v.Texture2D.MipLevels = 1;
		hr = sys->device->CreateShaderResourceView(imp.texture.get(), &v, imp.srv.put());
		if (FAILED(hr)) {
			U_LOG_E("#625 weave: CreateShaderResourceView failed: 0x%08lx", static_cast<unsigned long>(hr));
			imp.release();
			return false;
		}
		(void)imp.texture->QueryInterface(__uuidof(IDXGIKeyedMutex), reinterpret_cast<void **>(imp.keyed_mutex.put()));
	}
	if (legacy) {
		imp.key = handle;
	} else if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &imp.key, 0, FALSE,
	                            DUPLICATE_SAME_ACCESS)) {
		imp.key = nullptr;
	}
	imp.legacy = legacy;
	const uint32_t w = imp.host ? imp.ring.stamp.width : 0;
	const uint32_t h = imp.host ? imp.ring.stamp.height : 0;
	D3D11_TEXTURE2D_DESC d = {};
	if (imp.texture) {
		imp.texture->GetDesc(&d);
	}
	U_LOG_I("#625 weave%s: %simport cached (handle=%p %s, %ux%u)", tag[0] != '\0' ? " v4" : "", tag,
	        static_cast<void *>(handle), imp.host ? "host ring" : kind, imp.host ? w : d.Width,
	        imp.host ? h : d.Height);
	return true;
}

// Host memory: uploads the ring's newest ready frame (map, copy, copy
// resource). False when no frame is ready or it cannot be uploaded.
bool
upload_host_frame(d3d11_service_system *sys, svc_weave_import &imp)
{
	uint32_t slot = 0;
	uint64_t frame_id = 0;
	const uint8_t *px = nullptr;
	// Only a taken frame goes on. A fault is remembered in faulted, which is reported to the
	// client and stops slot releases.
	const ipc_ring_take took = ipc_ring_consumer_take(&imp.ring, &slot, &frame_id, &px);
	if (took == IPC_RING_FAULTED) {
		imp.faulted = true;
	}
	if (took != IPC_RING_TAKEN) {
		return false;
	}
	const ipc_ring_stamp st = imp.ring.stamp;
	bool ok = true;
	D3D11_TEXTURE2D_DESC have = {};
	if (imp.texture) {
		imp.texture->GetDesc(&have);
	}
	// The upload textures follow the ring's stamp and are remade when its size or format changes.
	if (!imp.texture || have.Width != st.width || have.Height != st.height ||
	    have.Format != static_cast<DXGI_FORMAT>(st.format)) {
		imp.texture = {};
		imp.srv = {};
		imp.staging = {};
		// A default texture with a view for sampling, and a write-only staging texture of the same
		// size for the CPU copy.
		D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(st.width, st.height, static_cast<DXGI_FORMAT>(st.format),
		                                            D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
		ok = SUCCEEDED(sys->device->CreateTexture2D(&d, nullptr, imp.texture.put())) &&
		     SUCCEEDED(sys->device->CreateShaderResourceView(imp.texture.get(), nullptr, imp.srv.put()));
		d.Usage = D3D11_USAGE_STAGING;
		d.BindFlags = 0;
		d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
		ok = ok && SUCCEEDED(sys->device->CreateTexture2D(&d, nullptr, imp.staging.put()));
		// If any of the three cannot be made, all are dropped, so a later frame tries again from
		// scratch.
		if (!ok) {
			U_LOG_E("#625 weave: host-ring upload textures %ux%u (format %u) could not be made", st.width, st.height,
			        st.format);
			imp.texture = {};
			imp.srv = {};
			imp.staging = {};
		}
	}
	D3D11_MAPPED_SUBRESOURCE m = {};
	if (ok && SUCCEEDED(sys->context->Map(imp.staging.get(), 0, D3D11_MAP_WRITE, 0, &m))) {
		// Each row is width times bytes per pixel, capped at the staging pitch. Rows are copied
		// within the ring's base and size; a false result means a page faulted during the copy.
		const size_t row = static_cast<size_t>(st.width) * ipc_ring_bytes_per_pixel(st.format);
		const bool copied = ipc_view_copy_rows(m.pData, m.RowPitch, px, st.row_pitch, std::min<size_t>(row, m.RowPitch),
		                                       st.height, imp.ring.base, imp.ring.size);
		sys->context->Unmap(imp.staging.get(), 0);
		if (copied) {
			// last_frame_id only advances on an uploaded frame. draw_overlay relies on it to reuse
			// the previous frame.
			sys->context->CopyResource(imp.texture.get(), imp.staging.get());
			imp.last_frame_id = frame_id;
		} else {
			U_LOG_E("#625 weave: a page of the client's ring faulted during the copy; its frames are refused");
			imp.faulted = true;
			ok = false;
		}
	} else {
		ok = false;
	}
	// A faulted ring's slot is not released. A frame that could not be uploaded for other reasons
	// is still released and dropped.
	if (!imp.faulted) {
		ipc_ring_consumer_release(&imp.ring, slot);
	}
	return ok;
}

void
release_keyed(com_ref<IDXGIKeyedMutex> &km, bool &held)
{
	// Key 0 matches the AcquireSync(0, …) calls. held is cleared even without a mutex, so a second
	// release does nothing.
	if (held && km) {
		km->ReleaseSync(0);
	}
	held = false;
}

/*
 * Drawing.
 */

void
bind_output(ID3D11DeviceContext *ctx, ID3D11RenderTargetView *rtv, uint32_t w, uint32_t h)
{
	// One render target with no depth buffer; the viewport and scissor cover its full w×h.
	ctx->OMSetRenderTargets(1, &rtv, nullptr);
	D3D11_VIEWPORT vp = {0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h), 0.0f, 1.0f};
	ctx->RSSetViewports(1, &vp);
	D3D11_RECT sc = {0, 0, static_cast<LONG>(w), static_cast<LONG>(h)};
	ctx->RSSetScissorRects(1, &sc);
}

bool
blit(d3d11_service_system *sys,
     ID3D11RenderTargetView *rtv,
     uint32_t dst_w,
     uint32_t dst_h,
     ID3D11ShaderResourceView *srv,
     uint32_t src_w,
     uint32_t src_h,
     const float src[4],
     const float dst[4],
     svc_blend blend)
{
	svc_blit_cb cb = {};
	// src is x, y, width, height in source pixels. dst gives the offset in [0..1] and the size in
	// [2..3].
	memcpy(cb.src_rect, src, sizeof(cb.src_rect));
	cb.dst_offset[0] = dst[0];
	cb.dst_offset[1] = dst[1];
	cb.src_size[0] = static_cast<float>(src_w);
	cb.src_size[1] = static_cast<float>(src_h);
	cb.dst_size[0] = static_cast<float>(dst_w);
	cb.dst_size[1] = static_cast<float>(dst_h);
	cb.dst_rect_wh[0] = dst[2];
	cb.dst_rect_wh[1] = dst[3];
	cb.corner_aspect = 1.0f;
	return svc_draw_blit(sys->context.get(), sys->pipeline, rtv, dst_w, dst_h, srv, cb, false, blend);
}

void
texture_size(ID3D11Texture2D *t, uint32_t *w, uint32_t *h, DXGI_FORMAT *f)
{
	D3D11_TEXTURE2D_DESC d = {};
	// A null texture leaves the zeroed desc, so the outputs are 0×0 with DXGI_FORMAT_UNKNOWN.
	if (t != nullptr) {
		t->GetDesc(&d);
	}
	*w = d.Width;
	*h = d.Height;
	if (f != nullptr) {
		*f = d.Format;
	}
}

/*
 * The dump trigger: only with HVN_WEAVE_DUMP=1 in the service's environment;
 * the files go to the captures folder.
 */

struct dump_state
{
	bool resolved = false;
	char trigger[MAX_PATH] = {};
	int64_t last_check_ns = 0;
};

bool
dump_requested()
{
	// The state is shared by all weaves and guarded by its own mutex.
	static dump_state st;
	static std::mutex lock;
	std::lock_guard<std::mutex> guard(lock);
	// The trigger path is resolved once. It is only set when HVN_WEAVE_DUMP is exactly "1" and
	// TEMP, or else TMP, is non-empty.
	if (!st.resolved) {
		st.resolved = true;
		const char *enabled = getenv("HVN_WEAVE_DUMP");
		const char *tmp = getenv("TEMP");
		if (tmp == nullptr || tmp[0] == '\0') {
			tmp = getenv("TMP");
		}
		if (enabled != nullptr && strcmp(enabled, "1") == 0 && tmp != nullptr && tmp[0] != '\0') {
			snprintf(st.trigger, sizeof(st.trigger), "%s\\hvn_weave_dump_trigger", tmp);
		}
	}
	if (st.trigger[0] == '\0') {
		return false;
	}
	const int64_t now = now_ns();
	// The trigger file is checked at most every 250 ms.
	if (st.last_check_ns != 0 && now - st.last_check_ns < 250000000LL) {
		return false;
	}
	st.last_check_ns = now;
	const DWORD attrs = GetFileAttributesA(st.trigger);
	// A directory or reparse point at the trigger path does not count.
	if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
		return false;
	}
	// Deleting the trigger makes each creation of the file request exactly one dump.
	DeleteFileA(st.trigger);
	return true;
}

// Writes the texture as "<name>.png" in the captures folder through the
// shared diagnostic dump; the weave holds the context lock here.
void
dump_texture(d3d11_service_system *sys, ID3D11Texture2D *tex, const char *name)
{
	char path[MAX_PATH] = {};
	// path is only filled and logged when the dump succeeded.
	if (hvn_diag_dump_tex_locked(sys, tex, name, path)) {
		U_LOG_I("#625 weave: dumped %s", path);
	}
}

/*
 * The display processor of a weave.
 */

struct dp_choice
{
	kvb_display_processor_d3d11 *dp = nullptr;
	bool shared = false;
};

dp_choice
choose_dp(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	dp_choice out;
	d3d11_multi_compositor *mc = sys->multi;
	kvb_display_processor_d3d11 *panel = mc != nullptr ? mc->panel_dp : nullptr;
	// A lost device yields no processor, so every caller of choose_dp refuses.
	if (sys->device_lost.load() != 0) {
		return out;
	}
	// The client's own processor is never marked shared, so normalise_dp prepares it instead of
	// writing multi-compositor state.
	if (c->weave_dp != nullptr) {
		out.dp = c->weave_dp;
		return out;
	}
	if (sys->legacy_standalone) {
		// In legacy standalone mode the render processor is used, with the panel processor as a
		// shared fallback.
		out.dp = c->render.dp != nullptr ? c->render.dp : panel;
		out.shared = c->render.dp == nullptr && panel != nullptr;
		return out;
	}
	out.dp = panel;
	// The panel processor is shared when no workspace is active, or for service-window and
	// app-window presenters. Other presenters under a workspace are refused by submit_dp before
	// this result is used.
	out.shared = panel != nullptr && (!sys->workspace_active || c->presenter == SVC_PRESENTER_SERVICE_WINDOW ||
	                                  c->presenter == SVC_PRESENTER_APP_HWND);
	return out;
}

// Transparency on and atlas encoding 0 on the display processor that
// weaves; the shared panel processor's writes are counted against "weave".
void
normalise_dp(d3d11_service_system *sys, d3d11_service_compositor *c, const dp_choice &ch)
{
	kvb_display_processor_d3d11 *dp = ch.dp;
	if (ch.shared) {
		d3d11_multi_compositor *mc = sys->multi;
		if (mc == nullptr) {
			return;
		}
		// The shared processor is only written when the multi-compositor's record differs. This
		// avoids rewriting it on every submit.
		if (!(mc->transparency_applied && mc->client_presents)) {
			if (KVB_DP_D3D11_HAS(dp, set_transparent_background)) {
				dp->set_transparent_background(dp, true, 1);
			}
			mc->transparency_applied = true;
			mc->client_presents = true;
			pipeline_dp_note_state_flip(mc, "transparency", "weave");
		}
		if (mc->dp_encoding != 0) {
			if (KVB_DP_D3D11_HAS(dp, set_atlas_encoding)) {
				dp->set_atlas_encoding(dp, 0);
			}
			const int32_t previous = mc->dp_encoding;
			mc->dp_encoding = 0;
			// A previous negative encoding is switched to 0 without being noted as a flip.
			if (previous >= 0) {
				pipeline_dp_note_state_flip(mc, "encoding", "weave");
			}
		}
		U_LOG_ONCE_W("#625 weave_submit: per-client DP absent (spatial workspace active) — driving the present-owner "
		             "weave through the shared multi-compositor DP");
	} else if (dp == c->weave_dp) {
		svc_client_weave_dp_prepare(c, dp, 0);
	}
}

void
weave_atlas(kvb_display_processor_d3d11 *dp,
            d3d11_service_system *sys,
            ID3D11RenderTargetView *rtv,
            ID3D11ShaderResourceView *srv,
            uint32_t tile_w,
            uint32_t tile_h,
            uint32_t cols,
            uint32_t rows,
            uint32_t W,
            uint32_t H,
            int32_t cx,
            int32_t cy,
            uint32_t cw,
            uint32_t ch)
{
	// The output is bound full-size before the weave, so the processor draws into all of W×H.
	bind_output(sys->context.get(), rtv, W, H);
	dp->process_atlas(dp, sys->context.get(), srv, tile_w, tile_h, cols, rows, kWeaveFormat, W, H, cx, cy, cw, ch);
	// Every weave of a submit is an application frame for the witness.
	comp_frame_witness_note_weave(svc_frame_witness(), false, sys->hw_3d);
}

// The output's pixels into the host ring, as the frame of fence value.
bool
publish_host_output(d3d11_service_system *sys, svc_weave_client &w, uint64_t frame_id)
{
	// The output is copied to staging, and the read map waits for that copy.
	sys->context->CopyResource(w.out_staging.get(), w.output.get());
	D3D11_MAPPED_SUBRESOURCE m = {};
	if (FAILED(sys->context->Map(w.out_staging.get(), 0, D3D11_MAP_READ, 0, &m))) {
		return false;
	}
	uint32_t slot = 0;
	// When the ring has no free slot, the map is still undone and false is returned.
	uint8_t *dst = ipc_ring_producer_claim(&w.out_ring, &slot);
	bool ok = dst != nullptr;
	if (ok) {
		// Rows are width*4 bytes (RGBA8). They are copied one by one because the staging and ring
		// pitches can differ.
		const size_t row = static_cast<size_t>(w.output_width) * 4;
		for (uint32_t y = 0; y < w.output_height; y++) {
			memcpy(dst + static_cast<size_t>(y) * w.out_ring.stamp.row_pitch,
			       static_cast<const uint8_t *>(m.pData) + static_cast<size_t>(y) * m.RowPitch, row);
		}
		ok = ipc_ring_producer_publish(&w.out_ring, slot, frame_id);
	}
	sys->context->Unmap(w.out_staging.get(), 0);
	// The client's event is only set for a published frame.
	if (ok && w.out_mapping.event != nullptr) {
		SetEvent(static_cast<HANDLE>(w.out_mapping.event));
	}
	return ok;
}


bool
submit_locked(d3d11_service_system *sys,
              d3d11_service_compositor *c,
              const comp_d3d11_service_weave_request &rq,
              uint32_t flat_count,
              comp_d3d11_service_weave_result *out);

} // namespace

extern "C" bool
comp_d3d11_service_weave_bind_window(kvb_compositor *xc, void *hwnd)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = weave_compositor(xc);
	if (c == nullptr) {
		return false;
	}
	// A null hwnd is accepted and clears the binding. Only a non-null handle that is no longer a
	// window is refused.
	if (hwnd != nullptr && !IsWindow(static_cast<HWND>(hwnd))) {
		U_LOG_W("#625 weave: REFUSING to bind hwnd=%p — not a live window (destroyed or never created); the client must "
		        "re-resolve its frame window and bind again",
		        hwnd);
		return false;
	}
	try {
		svc_render_lock guard(c->sys);
		c->weave_hwnd = hwnd;
		// Outside legacy standalone mode, binding a window makes this client present itself.
		// Clearing the binding leaves the presenter unchanged.
		if (!c->sys->legacy_standalone && hwnd != nullptr) {
			c->presenter = SVC_PRESENTER_SELF;
			U_LOG_I("[pipeline] presenter=SELF (present-owner) hwnd=%p", hwnd);
		}
	} catch (...) {
		U_LOG_E("#625 weave: bind threw");
		return false;
	}
	U_LOG_I("#625 weave: bound present-owner window hwnd=%p", hwnd);
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_weave_get_fence(kvb_compositor *xc, void **out_handle)
try {
	U_GUARD_TEST_POINT();
	if (out_handle == nullptr) {
		return false;
	}
	*out_handle = nullptr;
	d3d11_service_compositor *c = weave_compositor(xc);
	if (c == nullptr) {
		return false;
	}
	svc_render_lock guard(c->sys);
	const svc_weave_client &w = c->weave;
	// The handle is returned as stored, not duplicated. With a host output ring the ring's event
	// takes the fence's place.
	void *h = w.host_output ? w.out_mapping.event : static_cast<void *>(w.fence_handle);
	*out_handle = h;
	return h != nullptr;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_weave_get_output(kvb_compositor *xc, void **out_handle, uint32_t *out_width, uint32_t *out_height)
try {
	U_GUARD_TEST_POINT();
	if (out_handle == nullptr || out_width == nullptr || out_height == nullptr) {
		return false;
	}
	*out_handle = nullptr;
	*out_width = 0;
	*out_height = 0;
	d3d11_service_compositor *c = weave_compositor(xc);
	if (c == nullptr) {
		return false;
	}
	svc_render_lock guard(c->sys);
	const svc_weave_client &w = c->weave;
	// With a host output ring its mapping stands for the shared texture. A null handle or a
	// missing output texture gives false.
	void *h = w.host_output ? w.out_mapping.mapping : static_cast<void *>(w.output_handle);
	if (h == nullptr || !w.output) {
		return false;
	}
	*out_handle = h;
	*out_width = w.output_width;
	*out_height = w.output_height;
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_weave_set_screen_flat_regions(kvb_compositor *xc,
                                                 uint32_t count,
                                                 const comp_d3d11_service_weave_rect *rects)
try {
	U_GUARD_TEST_POINT();
	d3d11_service_compositor *c = weave_compositor(xc);
	// Too many rectangles, or a count without an array, is refused. A count of 0 clears the sticky
	// regions.
	if (c == nullptr || count > COMP_D3D11_SERVICE_WEAVE_MAX_SCREEN_FLAT || (count > 0 && rects == nullptr)) {
		return false;
	}
	d3d11_service_system *sys = c->sys;
	try {
		svc_render_lock guard(sys);
		svc_weave_client &w = c->weave;
		for (uint32_t i = 0; i < count; i++) {
			w.sticky[i][0] = rects[i].x;
			w.sticky[i][1] = rects[i].y;
			w.sticky[i][2] = rects[i].w;
			w.sticky[i][3] = rects[i].h;
		}
		w.sticky_count = count;
		// A new latch lifts any suspension of the sticky regions straight away.
		w.sticky_suspend_until_ns = 0;
		U_LOG_I("[weave_wish] sticky screen flat regions latched: %u rect(s)", count);
		const dp_choice ch = choose_dp(sys, c);
		void *window = weave_window(c);
		uint32_t cw = 0, chh = 0;
		const bool rect_ok = client_size(window, &cw, &chh);
		// Without a published wish, a processor or a usable window the latch is only stored. It
		// takes effect on the next submit.
		if (!c->wish_published || ch.dp == nullptr || !rect_ok) {
			U_LOG_I("[weave_wish] sticky latch stored but NOT republished: %s%s%s— the next submit would pick it up, "
			        "and if the client has stopped submitting there is no next submit (#1203)",
			        c->wish_published ? "" : "no wish published by this client ",
			        ch.dp != nullptr ? "" : "no display processor ", rect_ok ? "" : "no usable window rect ");
			return true;
		}
		c->wish_window_w = 0;
		c->wish_window_h = 0;
		// The last 3D rectangles, clamped to the array's size, are republished with no flat ones,
		// so only the sticky regions change.
		svc_rect_i last[SVC_WISH_MAX_3D];
		const uint32_t n = std::min<uint32_t>(c->wish_n_3d, SVC_WISH_MAX_3D);
		memcpy(last, c->wish_rects_3d, sizeof(svc_rect_i) * n);
		service_weave_publish_wish(sys, c, ch.dp, window, last, n, nullptr, 0, cw, chh);
	} catch (...) {
		U_LOG_E("[weave_wish] set_screen_flat_regions threw");
		return false;
	}
	return true;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_weave_snap_window_rect(
    kvb_compositor *xc, int32_t x0, int32_t y0, int32_t x, int32_t y, int32_t *out_x, int32_t *out_y)
try {
	U_GUARD_TEST_POINT();
	if (out_x == nullptr || out_y == nullptr) {
		return false;
	}
	*out_x = x;
	*out_y = y;
	d3d11_service_compositor *c = weave_compositor(xc);
	if (c == nullptr) {
		return false;
	}
	d3d11_service_system *sys = c->sys;
	try {
		svc_render_lock guard(sys);
		kvb_display_processor_d3d11 *dp = nullptr;
		// A lost device leaves dp null, so the call returns false below.
		if (sys->device_lost.load() != 0) {
			dp = nullptr;
		} else if (sys->legacy_standalone) {
			dp = c->render.dp;
		} else if (sys->multi == nullptr) {
			return false;
		} else {
			dp = sys->multi->panel_dp;
		}
		if (dp == nullptr || !KVB_DP_D3D11_HAS(dp, snap_window_position)) {
			return false;
		}
		int32_t sx = x, sy = y;
		// When the processor does not snap, the outputs keep x and y and the call returns false.
		if (dp->snap_window_position(dp, x0, y0, x, y, &sx, &sy)) {
			*out_x = sx;
			*out_y = sy;
			return true;
		}
	} catch (...) {
		U_LOG_E("#625 weave: snap_window_position threw");
	}
	return false;
}
U_GUARD_CATCH(false)

extern "C" bool
comp_d3d11_service_weave_submit(kvb_compositor *xc,
                                const comp_d3d11_service_weave_request *request,
                                comp_d3d11_service_weave_result *out)
try {
	U_GUARD_TEST_POINT();
	if (out != nullptr) {
		// The result is zeroed before any check, so a refused submit reports zeros.
		memset(out, 0, sizeof(*out));
	}
	d3d11_service_compositor *c = weave_compositor(xc);
	if (c == nullptr || request == nullptr || out == nullptr) {
		return false;
	}
	const comp_d3d11_service_weave_request &rq = *request;
	// Without a flat array the count is 0, and it is capped at the request maximum.
	const uint32_t flat_count =
	    rq.flat == nullptr ? 0u : std::min<uint32_t>(rq.flat_count, COMP_D3D11_SERVICE_WEAVE_MAX_FLAT);
	// A missing rectangle array, too many rectangles, or an input handle of 0 or UINT64_MAX
	// refuses the whole submit.
	if ((rq.rect_count > 0 && rq.rects == nullptr) || rq.rect_count > COMP_D3D11_SERVICE_WEAVE_MAX_RECTS ||
	    rq.input_handle == 0 || rq.input_handle == UINT64_MAX) {
		return false;
	}
	d3d11_service_system *sys = c->sys;
	try {
		// The client's processor is ensured before the render lock is taken.
		svc_ensure_client_weave_dp(sys, c);
		// Zone capabilities may take long to answer: asked of the client's
		// own processor (only this thread makes or destroys it) before the
		// render mutex is taken.
		if (c->weave_dp != nullptr) {
			(void)svc_dp_zone_caps_cached(c, c->weave_dp);
		}
		svc_render_lock guard(sys);
		return submit_locked(sys, c, rq, flat_count, out);
	} catch (...) {
		U_LOG_E("#625 weave_submit: caught an exception");
		return false;
	}
}
U_GUARD_CATCH(false)

namespace {

// The display processor this submit weaves with, made ready for it: null
// when there is none (or none this client may use) or its device is gone.
kvb_display_processor_d3d11 *
submit_dp(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	svc_weave_client &w = c->weave;
	// Under an active workspace, a client without its own processor may not borrow the panel one
	// unless it presents through the service window or the app window. The warning is logged once
	// per client.
	if (!sys->legacy_standalone && sys->workspace_active && c->weave_dp == nullptr &&
	    c->presenter != SVC_PRESENTER_SERVICE_WINDOW && c->presenter != SVC_PRESENTER_APP_HWND) {
		U_LOG_ONCE_IN(&w.refusal_939_line, U_LOGGING_WARN,
		              "#939 weave_submit: '%s' has no display processor of its own (refused=%d hwnd=%p) and a "
		              "workspace is active — WEAVE SKIPPED. The shared panel DP is not a valid fallback here: the "
		              "pipeline writes it too, and two writers thrash its transparency/encoding every frame. Its "
		              "window keeps its last frame; retries once its own DP exists (once/client)",
		              c->name, w.dp_refused ? 1 : 0, weave_window(c));
		return nullptr;
	}
	const dp_choice ch = choose_dp(sys, c);
	kvb_display_processor_d3d11 *dp = ch.dp;
	if (dp == nullptr) {
		U_LOG_ONCE_W("#625 weave_submit: no display processor available (per-client and shared multi-compositor DP "
		             "both null, workspace_mode=%d) — weave unavailable",
		             sys->workspace_active ? 1 : 0);
		return nullptr;
	}
	if (!svc_weave_dp_device_ok(sys, c, dp, "weave_submit")) {
		return nullptr;
	}
	// The processor is normalised before any pending mode is applied to this client.
	normalise_dp(sys, c, ch);
	(void)service_apply_pending_mode(sys, c, service_bridge_active_for(sys, c), false, true);
	return dp;
}

// The output's size: the window's client area, else what the request's
// rectangles reach; false when that is empty.
bool
submit_output_size(void *window, const comp_d3d11_service_weave_request &rq, uint32_t *out_w, uint32_t *out_h)
{
	uint32_t W = 0, H = 0;
	// The window's client area wins. The rectangles are only used when the window has no usable
	// size.
	client_size(window, &W, &H);
	if (W == 0 || H == 0) {
		if (rq.rect_count > 0) {
			for (uint32_t i = 0; i < rq.rect_count; i++) {
				const comp_d3d11_service_weave_rect &r = rq.rects[i];
				// Negative origins and sizes count as 0. Example: rects {x=-10, w=100} and {x=200,
				// w=300} give W = max(0+100, 200+300) = 500.
				W = std::max<uint32_t>(W, static_cast<uint32_t>(std::max(r.x, 0)) + static_cast<uint32_t>(std::max(r.w, 0)));
				H = std::max<uint32_t>(H, static_cast<uint32_t>(std::max(r.y, 0)) + static_cast<uint32_t>(std::max(r.h, 0)));
			}
		} else {
			// The legacy request's single rectangle gives the extent, x+width by y+height.
			W = static_cast<uint32_t>(std::max(rq.x, 0)) + rq.width;
			H = static_cast<uint32_t>(std::max(rq.y, 0)) + rq.height;
		}
	}
	*out_w = W;
	*out_h = H;
	return W != 0 && H != 0;
}

// Takes the client's input frame: its ring's newest frame uploaded, or its
// keyed mutex acquired (*held then says it must be released).
bool
acquire_input(d3d11_service_system *sys, svc_weave_client &w, comp_d3d11_service_weave_result *out, bool *held)
{
	*held = false;
	if (w.input.host) {
		if (!upload_host_frame(sys, w.input)) {
			// A faulted ring is reported in the result so the client can tell a fault from "no
			// frame yet".
			out->section_fault = w.input.faulted;
			U_LOG_D("#625 weave: no ready frame in the input ring");
			return false;
		}
	} else if (w.input.keyed_mutex) {
		const HRESULT hr = w.input.keyed_mutex->AcquireSync(0, kKeyedMutexWaitMs);
		// WAIT_TIMEOUT is a success code, so it is tested on its own. A timeout refuses the submit
		// without holding the mutex.
		if (FAILED(hr) || hr == static_cast<HRESULT>(WAIT_TIMEOUT)) {
			U_LOG_W("#625 weave: input AcquireSync failed/timed out: 0x%08lx", static_cast<unsigned long>(hr));
			return false;
		}
		*held = true;
	}
	// An input that is neither a host ring nor keyed is woven without synchronisation.
	return true;
}

// Clears the output at a frame's first submit, and on the legacy one-rect
// path when an input comes round again (or the batch is full).
void
clear_output(svc_weave_client &w, ID3D11DeviceContext *ctx, const comp_d3d11_service_weave_request &rq)
{
	const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	const bool legacy_rect = rq.layout == nullptr && rq.rect_count == 0;
	// A submit marked first starts a frame. It empties the handle batch and clears the output
	// once.
	if (rq.first) {
		w.frame_started = true;
		w.clear_batch();
		ctx->ClearRenderTargetView(w.output_rtv.get(), clear);
	} else if (legacy_rect && !w.frame_started) {
		const HANDLE in_handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(rq.input_handle));
		bool seen = false;
		for (uint32_t i = 0; i < w.batch_count && !seen; i++) {
			seen = same_object(w.batch[i], in_handle);
		}
		if (seen || w.batch_count >= SVC_WEAVE_BATCH_HANDLES) {
			w.clear_batch();
			ctx->ClearRenderTargetView(w.output_rtv.get(), clear);
		}
		HANDLE dup = nullptr;
		// Only NT handles are remembered, as duplicates for same_object. Legacy DXGI handles never
		// trigger the repeat clear.
		if (!rq.input_legacy &&
		    DuplicateHandle(GetCurrentProcess(), in_handle, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
			w.batch[w.batch_count++] = dup;
		}
	}
}

// The input as it comes, for the weave.
struct submit_input
{
	uint32_t width;
	uint32_t height;
	DXGI_FORMAT format;
	bool held; // its keyed mutex is held
};

// Weaves a packed atlas of the request's layout (cropped to the layout's
// region when the input is larger).
bool
weave_packed(d3d11_service_system *sys,
             svc_weave_client &w,
             kvb_display_processor_d3d11 *dp,
             const comp_d3d11_service_weave_layout &l,
             submit_input &in,
             uint32_t W,
             uint32_t H)
{
	ID3D11DeviceContext *ctx = sys->context.get();
	const uint32_t in_w = in.width, in_h = in.height;
	const DXGI_FORMAT in_fmt = in.format;
	bool &held = in.held;
	// The packed region is the tile size times the grid. Example: 1920×1080 views in 2×1 tiles
	// give 3840×1080.
	const uint32_t pw = l.view_width * l.tile_columns, ph = l.view_height * l.tile_rows;
	if (in_w < pw || in_h < ph) {
		U_LOG_E("#625 weave v6: packed region %ux%u exceeds input atlas %ux%u (views=%u grid=%ux%u content=%ux%u)", pw,
		        ph, in_w, in_h, l.view_count, l.tile_columns, l.tile_rows, l.view_width, l.view_height);
		release_keyed(w.input.keyed_mutex, held);
		return false;
	}
	// An input exactly the packed size is woven directly. A larger one has its top-left region
	// cropped into w.crop first.
	const bool zc = in_w == pw && in_h == ph;
	ID3D11ShaderResourceView *src = w.input.srv.get();
	if (!zc) {
		// The crop texture is remade only when the packed size or format changes.
		if (!w.crop || w.crop_width != pw || w.crop_height != ph || w.crop_format != static_cast<uint32_t>(in_fmt)) {
			w.crop = {};
			w.crop_srv = {};
			const D3D11_TEXTURE2D_DESC d =
			    d3d_texture2d_desc(pw, ph, in_fmt, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
			HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, w.crop.put());
			if (SUCCEEDED(hr)) {
				hr = sys->device->CreateShaderResourceView(w.crop.get(), nullptr, w.crop_srv.put());
			}
			if (FAILED(hr)) {
				U_LOG_E("#625 weave v6: crop texture %ux%u create failed: 0x%08lx", pw, ph,
				        static_cast<unsigned long>(hr));
				w.crop = {};
				w.crop_srv = {};
				release_keyed(w.input.keyed_mutex, held);
				return false;
			}
			w.crop_width = pw;
			w.crop_height = ph;
			w.crop_format = static_cast<uint32_t>(in_fmt);
			U_LOG_I("#625 weave v6: crop staging %ux%u (atlas %ux%u, %u view(s) %ux%u grid %ux%u)", pw, ph, in_w, in_h,
			        l.view_count, l.view_width, l.view_height, l.tile_columns, l.tile_rows);
		}
		const D3D11_BOX box = {0, 0, 0, pw, ph, 1};
		ctx->CopySubresourceRegion(w.crop.get(), 0, 0, 0, 0, w.input.texture.get(), 0, &box);
		// The input's mutex is released as soon as the crop copy is queued, so the client can
		// write again before the weave. The later release is then a no-op.
		release_keyed(w.input.keyed_mutex, held);
		src = w.crop_srv.get();
	}
	{
		std::lock_guard<std::mutex> sg(sys->weave_stats.lock);
		// The layout line is logged only when the view count, view size or crop mode changes.
		if (sys->weave_stats.logged_views != l.view_count || sys->weave_stats.logged_w != l.view_width ||
		    sys->weave_stats.logged_h != l.view_height || sys->weave_stats.logged_zc != (zc ? 1 : 0)) {
			sys->weave_stats.logged_views = l.view_count;
			sys->weave_stats.logged_w = l.view_width;
			sys->weave_stats.logged_h = l.view_height;
			sys->weave_stats.logged_zc = zc ? 1 : 0;
			U_LOG_I("#625 weave v6: views=%u grid=%ux%u content=%ux%u atlas=%ux%u win=%ux%u zc=%d", l.view_count,
			        l.tile_columns, l.tile_rows, l.view_width, l.view_height, in_w, in_h, W, H, zc ? 1 : 0);
		}
	}
	weave_atlas(dp, sys, w.output_rtv.get(), src, l.view_width, l.view_height, l.tile_columns, l.tile_rows, W, H, 0, 0,
	            W, H);
	release_keyed(w.input.keyed_mutex, held);
	return true;
}

// Weaves the request's rectangles: each side-by-side rectangle's halves
// blitted into a side-by-side atlas of the output's size, woven once.
bool
weave_rect_batch(d3d11_service_system *sys,
                 svc_weave_client &w,
                 kvb_display_processor_d3d11 *dp,
                 const comp_d3d11_service_weave_request &rq,
                 submit_input &in,
                 uint32_t W,
                 uint32_t H,
                 int64_t t0)
{
	ID3D11DeviceContext *ctx = sys->context.get();
	const uint32_t in_w = in.width, in_h = in.height;
	const DXGI_FORMAT in_fmt = in.format;
	bool &held = in.held;
	const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	// The side-by-side atlas is 2W×H in the input's format, and it is remade when either changes.
	if (!w.sbs || w.sbs_width != 2 * W || w.sbs_height != H || w.sbs_format != static_cast<uint32_t>(in_fmt)) {
		w.sbs = {};
		w.sbs_rtv = {};
		w.sbs_srv = {};
		const D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(2 * W, H, in_fmt, D3D11_USAGE_DEFAULT,
		                                                  D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
		HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, w.sbs.put());
		if (SUCCEEDED(hr)) {
			hr = sys->device->CreateRenderTargetView(w.sbs.get(), nullptr, w.sbs_rtv.put());
		}
		if (SUCCEEDED(hr)) {
			hr = sys->device->CreateShaderResourceView(w.sbs.get(), nullptr, w.sbs_srv.put());
		}
		if (FAILED(hr)) {
			U_LOG_E("#625 weave batch: SBS atlas %ux%u create failed: 0x%08lx", 2 * W, H,
			        static_cast<unsigned long>(hr));
			w.sbs = {};
			w.sbs_rtv = {};
			w.sbs_srv = {};
			release_keyed(w.input.keyed_mutex, held);
			return false;
		}
		w.sbs_width = 2 * W;
		w.sbs_height = H;
		w.sbs_format = static_cast<uint32_t>(in_fmt);
		U_LOG_I("#625 weave batch: SBS atlas ready %ux%u (one weave per frame)", 2 * W, H);
	}
	// The atlas is cleared only on a frame's first submit. Later submits of the same frame add
	// their rectangles to it.
	if (rq.first) {
		ctx->ClearRenderTargetView(w.sbs_rtv.get(), clear);
	}
	const int64_t tb = now_ns();
	for (uint32_t i = 0; i < rq.rect_count; i++) {
		const comp_d3d11_service_weave_rect &r = rq.rects[i];
		// Empty rectangles are skipped without a blit.
		if (r.w <= 0 || r.h <= 0) {
			continue;
		}
		// Each half of the rectangle is stretched to the rectangle's full width. Example: x=100,
		// w=800 maps source 100..500 to the left tile at 100..900, and 500..900 to W+100..W+900.
		const float half = static_cast<float>(r.w) / 2.0f;
		const float left_src[4] = {static_cast<float>(r.x), static_cast<float>(r.y), half, static_cast<float>(r.h)};
		const float right_src[4] = {static_cast<float>(r.x) + half, static_cast<float>(r.y), half,
		                            static_cast<float>(r.h)};
		const float left_dst[4] = {static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.w),
		                           static_cast<float>(r.h)};
		const float right_dst[4] = {static_cast<float>(W) + static_cast<float>(r.x), static_cast<float>(r.y),
		                            static_cast<float>(r.w), static_cast<float>(r.h)};
		blit(sys, w.sbs_rtv.get(), 2 * W, H, w.input.srv.get(), in_w, in_h, left_src, left_dst, SVC_BLEND_OPAQUE);
		blit(sys, w.sbs_rtv.get(), 2 * W, H, w.input.srv.get(), in_w, in_h, right_src, right_dst, SVC_BLEND_OPAQUE);
	}
	release_keyed(w.input.keyed_mutex, held);
	const int64_t tw = now_ns();
	// The whole atlas is woven once as a 2×1 grid of W×H tiles over the full output.
	weave_atlas(dp, sys, w.output_rtv.get(), w.sbs_srv.get(), W, H, 2, 1, W, H, 0, 0, W, H);
	std::lock_guard<std::mutex> sg(sys->weave_stats.lock);
	sys->weave_stats.split_n++;
	sys->weave_stats.blits_ms += ms_between(tb, tw);
	sys->weave_stats.weave1_ms += ms_between(tw, now_ns());
	// Blit and weave times are averaged over the submits since the last report, then reset.
	if (sys->weave_stats.last_split_ns == 0 || t0 - sys->weave_stats.last_split_ns >= kReportEveryNs) {
		U_LOG_I("#625 weave split: n=%u blits=%.2fms weave1=%.2fms", sys->weave_stats.split_n,
		        sys->weave_stats.blits_ms / sys->weave_stats.split_n, sys->weave_stats.weave1_ms / sys->weave_stats.split_n);
		sys->weave_stats.last_split_ns = t0;
		sys->weave_stats.split_n = 0;
		sys->weave_stats.blits_ms = 0;
		sys->weave_stats.weave1_ms = 0;
	}
	return true;
}

// Weaves the legacy request: one side-by-side element rectangle.
void
weave_legacy_rect(d3d11_service_system *sys,
                  svc_weave_client &w,
                  kvb_display_processor_d3d11 *dp,
                  const comp_d3d11_service_weave_request &rq,
                  submit_input &in,
                  uint32_t W,
                  uint32_t H)
{
	U_LOG_ONCE_IN(&w.legacy_rect_line, U_LOGGING_WARN,
	              "#1058 weave: client is on the LEGACY single-rect path (canvas = the element rect, one weave "
	              "per element per frame) — degraded; the woven output is now cleared per frame so it cannot "
	              "trail");
	// The input's halves are the two tiles. The request's rectangle is passed as the crop region
	// within the output.
	weave_atlas(dp, sys, w.output_rtv.get(), w.input.srv.get(), in.width / 2, in.height, 2, 1, W, H, rq.x, rq.y,
	            rq.width, rq.height);
	release_keyed(w.input.keyed_mutex, in.held);
}

// The request's overlay, blitted over the whole output.
void
draw_overlay(d3d11_service_system *sys,
             svc_weave_client &w,
             const comp_d3d11_service_weave_request &rq,
             uint32_t W,
             uint32_t H,
             comp_d3d11_service_weave_result *out)
{
	if (rq.overlay_handle == 0 || rq.overlay_handle == UINT64_MAX ||
	    !import_texture(sys, w.overlay, rq.overlay_handle, rq.overlay_legacy, "overlay ")) {
		return;
	}
	bool overlay_ok = true;
	bool overlay_held = false;
	if (w.overlay.host) {
		// A host overlay with no new frame reuses the last uploaded one, but only if one was ever
		// uploaded and the ring has not faulted.
		overlay_ok = upload_host_frame(sys, w.overlay) || (w.overlay.last_frame_id != 0 && !w.overlay.faulted);
		out->section_fault = out->section_fault || w.overlay.faulted;
	} else if (w.overlay.keyed_mutex) {
		const HRESULT hr = w.overlay.keyed_mutex->AcquireSync(0, kKeyedMutexWaitMs);
		// An overlay that cannot be acquired in time is skipped for this submit. The submit itself
		// still succeeds.
		overlay_ok = SUCCEEDED(hr) && hr != static_cast<HRESULT>(WAIT_TIMEOUT);
		overlay_held = overlay_ok;
	}
	if (overlay_ok && w.overlay.srv) {
		uint32_t ow = 0, oh = 0;
		texture_size(w.overlay.texture.get(), &ow, &oh, nullptr);
		const float src[4] = {0.0f, 0.0f, static_cast<float>(ow), static_cast<float>(oh)};
		const float dst[4] = {0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H)};
		// The overlay is stretched over the whole output with premultiplied blending, on top of
		// the weave.
		blit(sys, w.output_rtv.get(), W, H, w.overlay.srv.get(), ow, oh, src, dst, SVC_BLEND_PREMULTIPLIED);
	}
	release_keyed(w.overlay.keyed_mutex, overlay_held);
}

// Publishes the weave wish of the request's 3D and flat rectangles.
void
publish_submit_wish(d3d11_service_system *sys,
                    d3d11_service_compositor *c,
                    kvb_display_processor_d3d11 *dp,
                    void *window,
                    const comp_d3d11_service_weave_request &rq,
                    uint32_t flat_count,
                    uint32_t W,
                    uint32_t H)
{
	svc_rect_i rects[COMP_D3D11_SERVICE_WEAVE_MAX_RECTS];
	uint32_t n = 0;
	// Batch rectangles are used when present. Otherwise the legacy rectangle is used, and only
	// when it is non-empty.
	if (rq.rect_count > 0) {
		for (uint32_t i = 0; i < rq.rect_count; i++) {
			rects[n++] = {rq.rects[i].x, rq.rects[i].y, rq.rects[i].w, rq.rects[i].h};
		}
	} else if (rq.width != 0 && rq.height != 0) {
		rects[n++] = {rq.x, rq.y, static_cast<int32_t>(rq.width), static_cast<int32_t>(rq.height)};
	}
	svc_rect_i flat[COMP_D3D11_SERVICE_WEAVE_MAX_FLAT];
	for (uint32_t i = 0; i < flat_count; i++) {
		flat[i] = {rq.flat[i].x, rq.flat[i].y, rq.flat[i].w, rq.flat[i].h};
	}
	service_weave_publish_wish(sys, c, dp, window, rects, n, flat, flat_count, W, H);
}

// Signals the woven output to the client: the next fence value, through
// the output ring or the shared fence.
void
signal_output(d3d11_service_system *sys, svc_weave_client &w)
{
	// The value advances even if the output ring takes no frame, so the reported fence value can
	// name a frame the ring lacks.
	w.fence_value++;
	if (w.host_output) {
		if (!publish_host_output(sys, w, w.fence_value)) {
			U_LOG_W("#625 weave: the output ring took no frame (fence value %llu)",
			        static_cast<unsigned long long>(w.fence_value));
		}
	} else if (w.fence && sys->context4) {
		sys->context4->Signal(w.fence.get(), w.fence_value);
	}
	// Flush submits the weave and the signal without waiting for the next context use.
	sys->context->Flush();
}

// Adds a submit's phases to the timing report (every kReportEveryNs).
void
note_submit_timing(d3d11_service_system *sys, int64_t t0, int64_t t_acquired, int64_t t_woven, int64_t t_end)
{
	std::lock_guard<std::mutex> sg(sys->weave_stats.lock);
	sys->weave_stats.n++;
	sys->weave_stats.acquire_ms += ms_between(t0, t_acquired);
	sys->weave_stats.weave_ms += ms_between(t_acquired, t_woven);
	sys->weave_stats.epilogue_ms += ms_between(t_woven, t_end);
	// Phase times are averaged over the submits since the last report, then reset.
	if (sys->weave_stats.last_report_ns == 0 || t0 - sys->weave_stats.last_report_ns >= kReportEveryNs) {
		U_LOG_I("#625 weave timing: n=%u acquire=%.2fms weave=%.2fms epilogue=%.2fms", sys->weave_stats.n,
		        sys->weave_stats.acquire_ms / sys->weave_stats.n, sys->weave_stats.weave_ms / sys->weave_stats.n, sys->weave_stats.epilogue_ms / sys->weave_stats.n);
		sys->weave_stats.last_report_ns = t0;
		sys->weave_stats.n = 0;
		sys->weave_stats.acquire_ms = sys->weave_stats.weave_ms = sys->weave_stats.epilogue_ms = 0;
	}
}

bool
submit_locked(d3d11_service_system *sys,
              d3d11_service_compositor *c,
              const comp_d3d11_service_weave_request &rq,
              uint32_t flat_count,
              comp_d3d11_service_weave_result *out)
{
	const int64_t t0 = now_ns();
	svc_weave_client &w = c->weave;

	// A null processor refuses the submit before any lock or import.
	kvb_display_processor_d3d11 *dp = submit_dp(sys, c);
	if (dp == nullptr) {
		return false;
	}
	void *window = weave_window(c);
	uint32_t W = 0, H = 0;
	if (!submit_output_size(window, rq, &W, &H)) {
		return false;
	}

	// This runs before the context lock is taken.
	weave_force_3d_if_needed(sys, c);
	// The output, import, weave, overlay and signal all run under this one context lock.
	svc_context_lock ctx_guard(sys);
	if (!weave_ensure_output(c, W, H)) {
		return false;
	}
	if (!import_texture(sys, w.input, rq.input_handle, rq.input_legacy, "")) {
		return false;
	}
	// The trigger is polled before the input is acquired, so one request dumps this submit's
	// input, atlas and output.
	const bool dump = dump_requested();
	submit_input in = {0, 0, DXGI_FORMAT_UNKNOWN, false};
	if (!acquire_input(sys, w, out, &in.held)) {
		return false;
	}
	const int64_t t_acquired = now_ns();
	// The input's size and format come from the imported, or uploaded, texture.
	texture_size(w.input.texture.get(), &in.width, &in.height, &in.format);

	clear_output(w, sys->context.get(), rq);

	ID3D11Texture2D *dump_sbs = nullptr;
	if (rq.layout != nullptr) {
		if (!weave_packed(sys, w, dp, *rq.layout, in, W, H)) {
			return false;
		}
	} else if (rq.rect_count > 0) {
		if (!weave_rect_batch(sys, w, dp, rq, in, W, H, t0)) {
			return false;
		}
		// Only the rectangle batch has a side-by-side atlas to dump.
		dump_sbs = w.sbs.get();
	} else {
		weave_legacy_rect(sys, w, dp, rq, in, W, H);
	}
	const int64_t t_woven = now_ns();

	draw_overlay(sys, w, rq, W, H, out);
	if (dump) {
		dump_texture(sys, w.input.texture.get(), "hvn73_weave_input");
		dump_texture(sys, dump_sbs, "hvn73_weave_sbs");
		dump_texture(sys, w.output.get(), "hvn73_weave_output");
	}
	publish_submit_wish(sys, c, dp, window, rq, flat_count, W, H);

	// The output is signalled before the result is filled, so fence_value is the value just
	// signalled.
	signal_output(sys, w);
	out->width = W;
	out->height = H;
	out->fence_value = w.fence_value;
	if (KVB_DP_D3D11_HAS(dp, get_predicted_eye_positions)) {
		kvb_eye_positions eyes = {};
		if (dp->get_predicted_eye_positions(dp, &eyes)) {
			out->eyes = eyes;
		}
	}

	const int64_t t_end = now_ns();
	if (!sys->legacy_standalone && sys->multi != nullptr) {
		// The first landed weave marks the client as presenting, once, when running under the
		// multi-compositor.
		if (!w.presenting) {
			w.presenting = true;
			w.first_weave_ns = t_end;
			U_LOG_I("[pipeline] present-owner slot %d is presenting (first weave landed)", c->slot);
		}
		w.last_weave_ns = t_end;
	}
	note_submit_timing(sys, t0, t_acquired, t_woven, t_end);
	return true;
}

} // namespace
