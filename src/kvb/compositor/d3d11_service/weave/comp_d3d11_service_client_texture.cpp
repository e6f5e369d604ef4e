// The client-texture weave and its flat repaint
// (comp_d3d11_service_weave_state.h).
#include "comp_d3d11_service_internal.h"

#include "comp_weave_latency.h"
#include "d3d_texture_desc.h"
#include "kvb_display_processor.h"
#include "os_time.h"
#include "u_logging.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// At most once a second per client, by compare-and-swap.
bool
claim_note(std::atomic<int64_t> &last)
{
	// Only one caller can claim a given second. A zero stamp means nothing has been noted yet, so
	// the first call always claims. If another thread stores a newer stamp between the load and
	// the swap, the compare-exchange fails and this caller stays silent. Example: last=5.0 s and
	// now=5.4 s gives 0.4e9 < 1e9, so the call returns false.
	const int64_t now = static_cast<int64_t>(os_monotonic_get_ns());
	int64_t prev = last.load();
	return (prev == 0 || now - prev >= 1000000000LL) && last.compare_exchange_strong(prev, now);
}

void
note_refusal(d3d11_service_compositor *c, const char *why)
{
	// The stamp here is note_refusal_ns, which note_unpublished, the refusal in weave_locked and
	// the flat-repaint line also use. All of these lines together get one log line per second per
	// client.
	if (claim_note(c->weave.note_refusal_ns)) {
		U_LOG_W("[client_texture] '%s' NOT weaved - %s; its window shows whatever it last presented (transparent, if "
		        "it never got a frame)",
		        c->name, why);
	}
}

bool
holds_panel(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	d3d11_multi_compositor *mc = sys->multi;
	// The slot index is range-checked before the array is read. The slot's client must also be
	// this compositor, so a slot now holding another client does not count.
	return mc != nullptr && c->slot >= 0 && c->slot < SVC_MAX_SLOTS && mc->slots[c->slot].client == c &&
	       mc->slots[c->slot].holds_panel;
}

// How far the client has read: the fence's completed value, or on the host
// path the frame id it noted in the ring's mapping.
uint64_t
completed(d3d11_client_render_resources &r)
{
	// A fence takes precedence over the host ring. With neither, the result is 0, so
	// svc_client_texture_ring_is_full reports full once the counter reaches 2.
	if (r.client_texture_fence) {
		return r.client_texture_fence->GetCompletedValue();
	}
	return r.client_texture_host.active ? ipc_ring_consumed(&r.client_texture_host.ring) : 0;
}

// Something tells the client a frame is there: a shared fence or the host
// ring's frame ids.
bool
has_frame_signal(const d3d11_client_render_resources &r)
{
	return r.client_texture_fence || r.client_texture_host.active;
}

// A view per slice of the ring, made once.
bool
ensure_slice_views(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	d3d11_client_render_resources &r = c->render;
	// Without a ring texture there is nothing to view. This returns false, which
	// pipeline_client_texture_weave reports as "no shared-texture RTV".
	if (!r.client_texture) {
		return false;
	}
	// Views of a ring the render resources have since replaced go.
	if (c->weave.ring_slice_rtv[0]) {
		// GetResource adds a reference into the com_ref. Comparing the pointer tells whether the
		// cached views still belong to the current ring texture.
		com_ref<ID3D11Resource> of;
		c->weave.ring_slice_rtv[0]->GetResource(of.put());
		if (of.get() != static_cast<ID3D11Resource *>(r.client_texture.get())) {
			// All three views are dropped together, so the completeness test below fails and they
			// are rebuilt as one set.
			for (auto &v : c->weave.ring_slice_rtv) {
				v = {};
			}
		}
	}
	if (c->weave.ring_slice_rtv[0] && c->weave.ring_slice_rtv[1] && c->weave.ring_slice_rtv[2]) {
		return true;
	}
	// The rebuild also remakes the single-slice ring_current texture and its view, not only the
	// three slice targets.
	return SUCCEEDED(svc_client_present_array_views(sys, c));
}

bool
ensure_target(d3d11_service_system *sys, d3d11_service_compositor *c, uint32_t w, uint32_t h)
{
	svc_weave_client &wv = c->weave;
	D3D11_TEXTURE2D_DESC have = {};
	// A target of the same size is kept. The format is always R8G8B8A8_UNORM here, so only the
	// width and height are compared.
	if (wv.ring_target) {
		wv.ring_target->GetDesc(&have);
		if (have.Width == w && have.Height == h) {
			return true;
		}
	}
	// Both the texture and its view are dropped before anything is made. A failed create then
	// leaves neither, and the next call tries again.
	wv.ring_target = {};
	wv.ring_target_rtv = {};
	const D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
	                                                  D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
	if (FAILED(sys->device->CreateTexture2D(&d, nullptr, wv.ring_target.put())) ||
	    FAILED(sys->device->CreateRenderTargetView(wv.ring_target.get(), nullptr, wv.ring_target_rtv.put()))) {
		wv.ring_target = {};
		wv.ring_target_rtv = {};
		return false;
	}
	return true;
}

// The slice just written goes to the client as the next frame: the fence is
// signalled with its number, or (host path) the slice is read back into a
// ring slot marked READY with that number as its frame id and the ring's
// event set. False, with the frame number unchanged, when the slice could not
// be read back. The caller holds the service's context mutex.
bool
publish_slice(d3d11_service_system *sys, d3d11_client_render_resources &r, uint32_t slice)
{
	// The counter only moves at the end, after a successful hand-over. A failed host publish
	// therefore keeps the frame id, and the next attempt rewrites the same slice (slice =
	// (counter+1) % 3).
	const uint64_t next = r.client_texture_counter + 1;
	svc_client_texture_host &host = r.client_texture_host;
	if (host.active) {
		ID3D11DeviceContext *ctx = sys->context.get();
		// With one mip level, D3D11CalcSubresource(0, slice, 1) is just the slice index. Only that
		// slice is copied into the one-slice staging texture.
		ctx->CopySubresourceRegion(host.staging.get(), 0, 0, 0, 0, r.client_texture.get(),
		                           D3D11CalcSubresource(0, slice, 1), nullptr);
		D3D11_MAPPED_SUBRESOURCE m = {};
		// The read map waits for the copy above to finish on the GPU. On failure nothing has been
		// claimed in the ring yet.
		if (FAILED(ctx->Map(host.staging.get(), 0, D3D11_MAP_READ, 0, &m))) {
			return false;
		}
		uint32_t slot = 0;
		// The claim returns null when the ring has no free slot. The staging texture is still
		// unmapped below before returning false.
		uint8_t *dst = ipc_ring_producer_claim(&host.ring, &slot);
		bool ok = dst != nullptr;
		if (ok) {
			const ipc_ring_stamp &st = host.ring.stamp;
			// Each row is width*4 bytes of RGBA8. Rows are copied one at a time because the
			// staging RowPitch and the ring's row_pitch can differ.
			const size_t row = static_cast<size_t>(st.width) * 4u;
			for (uint32_t y = 0; y < st.height; y++) {
				memcpy(dst + static_cast<size_t>(y) * st.row_pitch,
				       static_cast<const uint8_t *>(m.pData) + static_cast<size_t>(y) * m.RowPitch, row);
			}
			ok = ipc_ring_producer_publish(&host.ring, slot, next);
		}
		ctx->Unmap(host.staging.get(), 0);
		if (!ok) {
			return false;
		}
		// The event tells the client that a slot is ready. It is only set after the publish
		// succeeded.
		SetEvent(static_cast<HANDLE>(host.mapping.event));
	} else if (sys->context4 && r.client_texture_fence) {
		// On the fence path the frame id is the fence value. Signalling on the immediate context
		// orders it after the slice copy.
		sys->context4->Signal(r.client_texture_fence.get(), next);
	}
	r.client_texture_counter = next;
	return true;
}

void
note_unpublished(d3d11_service_compositor *c)
{
	// This shares the refusal stamp, so at most one of these warnings, or of the refusals, is
	// logged per second.
	if (claim_note(c->weave.note_refusal_ns)) {
		U_LOG_W("[client_texture] '%s' frame not handed over - the host ring took no frame; frame id held at %llu",
		        c->name, static_cast<unsigned long long>(c->render.client_texture_counter));
	}
}

// The frame time the last pipeline frame handed its processor, while a
// quarter second fresh.
uint64_t
fresh_frame_time(const d3d11_multi_compositor *mc)
{
	LARGE_INTEGER now = {}, freq = {};
	// A zero stamp means no pipeline frame has reported a time yet, and a failed
	// performance-counter query also gives 0. A 0 result is passed to the display processor as "no
	// frame time".
	if (mc->last_frame_time_qpc == 0 || !QueryPerformanceCounter(&now) || !QueryPerformanceFrequency(&freq)) {
		return 0;
	}
	const uint64_t age = static_cast<uint64_t>(now.QuadPart) - mc->last_frame_time_qpc;
	// The age is in counter ticks, and freq/4 ticks is a quarter second. Example: freq=10,000,000
	// and age=3,000,000 ≥ 2,500,000 gives 0.
	return age < static_cast<uint64_t>(freq.QuadPart) / 4 ? mc->last_frame_time_ns : 0;
}

// The woven frame into the next slice; the caller holds the render mutex.
void
weave_locked(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	d3d11_client_render_resources &r = c->render;
	d3d11_multi_compositor *mc = sys->multi;
	// A zero tile count is treated as a single column or row, so a one-view atlas still has a 1x1
	// grid.
	const uint32_t cols = std::max<uint32_t>(c->output_tile_columns, 1);
	const uint32_t rows = std::max<uint32_t>(c->output_tile_rows, 1);
	const uint32_t vw = c->output_content_width, vh = c->output_content_height;
	ID3D11ShaderResourceView *crop = nullptr;
	{
		// The crop is fetched under resources_lock alone. That lock is released before the context
		// lock is taken further down.
		std::lock_guard<std::mutex> res(c->resources_lock);
		crop = service_crop_atlas_for_dp(c, vw, vh, cols, rows, c->flip_y);
	}
	const uint32_t W = r.client_texture_width, H = r.client_texture_height;
	// The client's own processor is preferred. Otherwise the panel's shared processor weaves.
	kvb_display_processor_d3d11 *dp = c->weave_dp != nullptr ? c->weave_dp : mc->panel_dp;
	// A processor whose device is not the service's is dropped. This leads to the refusal below
	// rather than a weave.
	if (dp != nullptr && !svc_weave_dp_device_ok(sys, c, dp, "client_texture")) {
		dp = nullptr;
	}
	// Any missing piece leaves the counter and the ring untouched. The client keeps showing its
	// last published frame.
	if (dp == nullptr || crop == nullptr || W == 0 || H == 0 || !ensure_target(sys, c, W, H)) {
		if (claim_note(c->weave.note_refusal_ns)) {
			U_LOG_W("[client_texture] '%s' NOT weaved - no usable display processor or atlas crop; fence held at "
			        "%llu, its window keeps its last frame",
			        c->name, static_cast<unsigned long long>(r.client_texture_counter));
		}
		return;
	}
	// Every use of the immediate context from here on is under the service's context lock.
	svc_context_lock guard(sys);
	ID3D11DeviceContext *ctx = sys->context.get();
	// The client's own processor is prepared per weave. The shared panel processor's state is
	// tracked in the multi-compositor, so it is only written when that state differs.
	if (dp == c->weave_dp) {
		svc_client_weave_dp_prepare(c, dp, 0);
	} else {
		// Transparency is rewritten unless both flags already say the client presents with it
		// applied.
		if (!(mc->transparency_applied && mc->client_presents)) {
			if (KVB_DP_D3D11_HAS(dp, set_transparent_background)) {
				dp->set_transparent_background(dp, true, 1);
			}
			mc->transparency_applied = true;
			mc->client_presents = true;
			pipeline_dp_note_state_flip(mc, "transparency", "client_texture");
		}
		// A previous encoding of -1 is set to 0 without being noted as a state flip. Any other
		// non-zero value is noted.
		if (mc->dp_encoding != 0) {
			kvb_dp_d3d11_set_atlas_encoding(dp, 0);
			if (mc->dp_encoding != -1) {
				pipeline_dp_note_state_flip(mc, "encoding", "client_texture");
			}
			mc->dp_encoding = 0;
		}
	}
	ID3D11RenderTargetView *rtv = c->weave.ring_target_rtv.get();
	ctx->OMSetRenderTargets(1, &rtv, nullptr);
	// The viewport and the scissor both cover the whole W×H target, so the weave fills it.
	D3D11_VIEWPORT vp = {0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H), 0.0f, 1.0f};
	ctx->RSSetViewports(1, &vp);
	D3D11_RECT sc = {0, 0, static_cast<LONG>(W), static_cast<LONG>(H)};
	ctx->RSSetScissorRects(1, &sc);
	// The frame time is 0 when the last pipeline frame is older than a quarter second (see
	// fresh_frame_time).
	kvb_dp_d3d11_set_frame_timing(dp, fresh_frame_time(mc), svc_rule_display_period_ns(sys->refresh_hz));
	kvb_dp_d3d11_process_atlas(dp, ctx, crop, vw, vh, cols, rows, DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 0, 0, 0, 0);
	// A weave of a frame already woven is a repeat.
	comp_frame_witness_note_weave(svc_frame_witness(), c->content_commits == c->weave.witness_commits, sys->hw_3d);
	c->weave.witness_commits = c->content_commits;
	// The ring target is unbound as an output, so it is not left bound while it is copied into the
	// ring.
	ID3D11RenderTargetView *none = nullptr;
	ctx->OMSetRenderTargets(1, &none, nullptr);
	// Frame n always lands in slice n % 3. Example: counter=4 gives frame 5 in slice 2.
	const uint32_t slice = static_cast<uint32_t>((r.client_texture_counter + 1) % 3);
	ctx->CopySubresourceRegion(r.client_texture.get(), D3D11CalcSubresource(0, slice, 1), 0, 0, 0,
	                           c->weave.ring_target.get(), 0, nullptr);
	// On failure the counter stays put. The woven slice is overwritten by the next attempt.
	if (!publish_slice(sys, r, slice)) {
		note_unpublished(c);
		return;
	}
	if (claim_note(c->weave.note_woven_ns)) {
		U_LOG_I("[client_texture] '%s' weaved: content=%ux%u grid=%ux%u -> target=%ux%u dp=%p slice=%u fence_v=%llu",
		        c->name, vw, vh, cols, rows, W, H, static_cast<void *>(dp), slice,
		        static_cast<unsigned long long>(r.client_texture_counter));
	}
}

} // namespace

void
svc_client_texture_host::release()
{
	// The staging texture, the mapping and the ring view are dropped, and active is cleared. After
	// this, completed() and has_frame_signal no longer see a host ring.
	staging = {};
	ipc_ring_mapping_close(&mapping);
	ring = {};
	active = false;
}

namespace {

HANDLE
duplicate(void *h)
{
	// A duplicate in this same process with the same access. It is null when the source is null or
	// duplication fails, and the caller must close it.
	HANDLE dup = nullptr;
	if (h == nullptr || !DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(h), GetCurrentProcess(), &dup, 0,
	                                     FALSE, DUPLICATE_SAME_ACCESS)) {
		return nullptr;
	}
	return dup;
}

} // namespace

bool
svc_client_texture_host_create(d3d11_service_system *sys, d3d11_client_render_resources &r, uint32_t w, uint32_t h)
{
	if (sys == nullptr || w == 0 || h == 0) {
		return false;
	}
	svc_client_texture_host &host = r.client_texture_host;
	// Any earlier host ring is released first, so a failure below leaves the host path inactive.
	host.release();
	D3D11_TEXTURE2D_DESC d = d3d_texture2d_desc(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT,
	                                            D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
	// The ring has three slices. weave_locked and the flat repaint write slice (counter+1) % 3.
	d.ArraySize = 3;
	com_ref<ID3D11Texture2D> slices;
	HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, slices.put());
	if (SUCCEEDED(hr)) {
		// The staging texture is a single CPU-readable slice. publish_slice copies one ring slice
		// into it per frame.
		D3D11_TEXTURE2D_DESC sd = d3d_texture2d_desc(w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_STAGING, 0);
		sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		hr = sys->device->CreateTexture2D(&sd, nullptr, host.staging.put());
	}
	// The ring's rows are tightly packed, with row_pitch = w*4 for RGBA8.
	const ipc_ring_stamp stamp = {w, h, DXGI_FORMAT_R8G8B8A8_UNORM, w * 4u};
	// A size of 0 means the layout cannot be sized. Like a failed create or init, it is reported
	// as E_OUTOFMEMORY.
	const uint64_t size = ipc_ring_mapping_size(&stamp);
	if (SUCCEEDED(hr) && (size == 0 || ipc_ring_mapping_create(&host.mapping, size) != KVB_SUCCESS ||
	                      !ipc_ring_init(&host.ring, host.mapping.view, host.mapping.size, &stamp))) {
		hr = E_OUTOFMEMORY;
	}
	// The mapping and its event are duplicated to stand in for the shared texture and fence
	// handles that the client receives.
	HANDLE texture_handle = SUCCEEDED(hr) ? duplicate(host.mapping.mapping) : nullptr;
	HANDLE fence_handle = SUCCEEDED(hr) ? duplicate(host.mapping.event) : nullptr;
	if (SUCCEEDED(hr) && (texture_handle == nullptr || fence_handle == nullptr)) {
		hr = HRESULT_FROM_WIN32(GetLastError());
	}
	// On any failure both duplicates are closed and the host path is released before returning
	// false.
	if (FAILED(hr)) {
		svc_close_shared_handle(&texture_handle);
		svc_close_shared_handle(&fence_handle);
		host.release();
		U_LOG_E("[pipeline] client-presents output: host-memory ring %ux%u create failed (0x%08lx)", w, h,
		        static_cast<unsigned long>(hr));
		return false;
	}
	r.client_texture = std::move(slices);
	r.client_texture_handle = texture_handle;
	// The fence is cleared because completed() prefers a fence. A leftover one would hide the
	// ring's consumed frame id.
	r.client_texture_fence = {};
	r.client_texture_fence_handle = fence_handle;
	r.client_texture_width = w;
	r.client_texture_height = h;
	// Starting at 0 makes the first frame id 1, written into slice 1.
	r.client_texture_counter = 0;
	host.active = true;
	U_LOG_W("[pipeline] client-presents output: no texture or fence crosses processes here — %ux%u host-memory ring "
	        "(its mapping and event stand for the shared texture and fence; a slot's frame id is the fence value)",
	        w, h);
	return true;
}

HRESULT
svc_client_present_array_views(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	if (sys == nullptr || c == nullptr || !c->render.client_texture) {
		// The call fails as a whole when there is no ring texture to view.
		return E_POINTER;
	}
	svc_weave_client &w = c->weave;
	ID3D11Texture2D *ring = c->render.client_texture.get();
	for (uint32_t i = 0; i < 3; i++) {
		// Each view is reset before it is made. A failed create therefore leaves a null that
		// ensure_slice_views treats as incomplete.
		w.ring_slice_rtv[i].reset();
		D3D11_RENDER_TARGET_VIEW_DESC v = {};
		v.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		// Each view covers exactly one array slice, i, of the three-slice ring.
		v.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
		v.Texture2DArray.MipSlice = 0;
		v.Texture2DArray.FirstArraySlice = i;
		v.Texture2DArray.ArraySize = 1;
		const HRESULT hr = sys->device->CreateRenderTargetView(ring, &v, w.ring_slice_rtv[i].put());
		if (FAILED(hr)) {
			return hr;
		}
	}
	// The desc is copied from the ring with one slice and no misc flags. The result is a plain,
	// unshared texture of the same size, format and binding.
	D3D11_TEXTURE2D_DESC d = {};
	ring->GetDesc(&d);
	d.ArraySize = 1;
	d.MiscFlags = 0;
	com_ref<ID3D11Texture2D> current;
	HRESULT hr = sys->device->CreateTexture2D(&d, nullptr, current.put());
	if (FAILED(hr)) {
		return hr;
	}
	com_ref<ID3D11ShaderResourceView> view;
	hr = sys->device->CreateShaderResourceView(current.get(), nullptr, view.put());
	if (FAILED(hr)) {
		return hr;
	}
	// The current texture and its view are only replaced once both have been made.
	w.ring_current_srv = std::move(view);
	w.ring_current = std::move(current);
	return S_OK;
}

bool
svc_client_texture_ring_is_full(uint64_t frames_written, uint64_t frames_completed)
{
	// Frames in flight are the next frame (written+1) minus those completed. The ring is full when
	// that reaches the three slices. The first test keeps the unsigned subtraction from wrapping.
	// Example: written=5, completed=3 gives 3, so the ring is full; completed=4 gives 2, so it is
	// not.
	return frames_written + 1 >= frames_completed && frames_written + 1 - frames_completed >= 3;
}

void
pipeline_client_texture_weave(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	// Nothing happens until the client has committed content at least once, and only for the
	// client-texture presenter.
	if (sys == nullptr || c == nullptr || sys->legacy_standalone || c->presenter != SVC_PRESENTER_CLIENT_TEXTURE ||
	    c->content_commits == 0) {
		return;
	}
	d3d11_client_render_resources &r = c->render;
	// The checks run in order, and each failure is logged through the shared once-a-second stamp.
	if (!has_frame_signal(r)) {
		note_refusal(c, "no service->client fence");
		return;
	}
	if (!ensure_slice_views(sys, c)) {
		note_refusal(c, "no shared-texture RTV");
		return;
	}
	if (!r.atlas) {
		note_refusal(c, "no atlas texture");
		return;
	}
	if (svc_client_texture_ring_is_full(r.client_texture_counter, completed(r))) {
		note_refusal(c, "ring full (client behind)");
		return;
	}
	// A lost device or a missing multi-compositor returns without a note.
	if (sys->device_lost.load() != 0 || sys->multi == nullptr) {
		return;
	}
	// Panel ownership is read before the render lock so the client's processor can be made outside
	// it. It is read again under the lock because ownership may have moved in between; if it has,
	// the client gets the flat repaint.
	const bool held = holds_panel(sys, c);
	if (held) {
		svc_ensure_client_weave_dp(sys, c);
	}
	svc_render_lock guard(sys);
	if (held && holds_panel(sys, c)) {
		weave_locked(sys, c);
	} else {
		pipeline_client_texture_flat_locked(sys, c);
	}
}

void
pipeline_client_texture_flat_locked(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	d3d11_client_render_resources &r = c->render;
	// A hidden, minimised or destroyed window gets no repaint. A full ring gets none either, so
	// the client is never handed more than three unread frames.
	HWND window = static_cast<HWND>(c->app_hwnd != nullptr ? c->app_hwnd : r.hwnd);
	if (window == nullptr || !IsWindow(window) || !IsWindowVisible(window) || IsIconic(window) ||
	    svc_client_texture_ring_is_full(r.client_texture_counter, completed(r))) {
		return;
	}
	const uint32_t slice = static_cast<uint32_t>((r.client_texture_counter + 1) % 3);
	if (!ensure_slice_views(sys, c) || !c->weave.ring_slice_rtv[slice]) {
		return;
	}
	const uint32_t W = r.client_texture_width, H = r.client_texture_height;
	// The copied content is limited to the ring's size. The atlas must then cover that region, or
	// nothing is copied.
	const uint32_t cw = std::min(c->output_content_width, W), ch = std::min(c->output_content_height, H);
	if (W == 0 || H == 0 || cw == 0 || ch == 0 || r.atlas_width < cw || r.atlas_height < ch) {
		return;
	}
	// If the atlas is busy, this repaint is skipped and counted as contention rather than waiting
	// for the lock.
	std::unique_lock<std::mutex> res(c->resources_lock, std::try_to_lock);
	if (!res.owns_lock()) {
		if (sys->multi != nullptr) {
			sys->multi->stats.atlas_contention++;
		}
		return;
	}
	svc_context_lock guard(sys);
	const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	// The slice is cleared to transparent first, so any part outside the cw×ch copy shows nothing.
	sys->context->ClearRenderTargetView(c->weave.ring_slice_rtv[slice].get(), clear);
	// The box is the atlas's top-left cw×ch region, copied to the slice's top-left.
	const D3D11_BOX box = {0, 0, 0, cw, ch, 1};
	sys->context->CopySubresourceRegion(r.client_texture.get(), D3D11CalcSubresource(0, slice, 1), 0, 0, 0,
	                                    r.atlas.get(), 0, &box);
	// The atlas lock is released once the copy is queued, before the readback in publish_slice.
	res.unlock();
	if (!publish_slice(sys, r, slice)) {
		note_unpublished(c);
		return;
	}
	if (claim_note(c->weave.note_refusal_ns)) {
		U_LOG_I("[client_texture] '%s' repainted FLAT (2D, no weave) - not the panel owner; slice=%u fence_v=%llu",
		        c->name, slice, static_cast<unsigned long long>(r.client_texture_counter));
	}
}
