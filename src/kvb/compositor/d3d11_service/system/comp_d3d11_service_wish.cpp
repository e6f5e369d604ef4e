// The weave wish of a client (comp_d3d11_service_wish.h).
#include "comp_d3d11_service_wish.h"

#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_wish_teardown.h"

#include "kvb_display_processor.h"
#include "os_time.h"
#include "u_guard.h"
#include "u_logging.h"
#include "d3d_texture_desc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Acts only on a published wish: it clears the processor's mask when the processor offers that
// hook, then forgets the wish. The published flag, the watchdog count and the armed flag are
// reset, so a later publication starts the watchdog count from zero. The done flag and the
// rejected flag are left as they are, so a rejected wish stays rejected and a spent watchdog never
// runs again.
extern "C" void
service_weave_wish_withdraw(d3d11_service_system *sys,
                            d3d11_service_compositor *c,
                            kvb_display_processor_d3d11 *dp,
                            const char *reason)
try {
	U_GUARD_TEST_POINT();
	// The early return makes repeated withdrawals, such as a zero-rect submit on every frame, cost
	// nothing and log nothing.
	if (c == nullptr || !c->wish_published) {
		return;
	}
	// A throwing clear is logged and swallowed so that the flags below are still reset: the client
	// forgets the wish even if the processor kept its mask.
	try {
		if (dp != nullptr && KVB_DP_D3D11_HAS(dp, clear_local_zone_mask)) {
			(void)dp->clear_local_zone_mask(dp);
		}
	} catch (...) {
		U_LOG_E("[weave_wish] clear_local_zone_mask threw");
	}
	c->wish_published = false;
	c->wish_watchdog_count = 0;
	c->wish_watchdog_armed = false;
	// With a null sys the log names the panel processor.
	const bool pipeline = sys != nullptr && !sys->legacy_standalone;
	U_LOG_I("[weave_wish] withdrawn from the %s DP (%s)", pipeline ? "panel" : "per-client",
	        reason != nullptr ? reason : "?");
}
U_GUARD_CATCH_VOID

namespace {

// Clamps a signed coordinate into [0, hi]: -5 gives 0, and 2000 with hi 1920 gives 1920.
uint32_t
clamp_to(int64_t v, uint32_t hi)
{
	return v < 0 ? 0u : (v > hi ? hi : static_cast<uint32_t>(v));
}

// den must be nonzero. Callers pass window sizes already checked to be above zero, and the
// quotient of mask * coord / window never exceeds the mask size.
uint32_t
floor_div(uint64_t num, uint64_t den)
{
	return static_cast<uint32_t>(num / den);
}

// Rounds up: 256 * 1 / 1920 gives 1, where floor_div gives 0.
uint32_t
ceil_div(uint64_t num, uint64_t den)
{
	return static_cast<uint32_t>((num + den - 1) / den);
}

// Compares the first n entries field by field. When n is 0 it returns true without reading either
// array, so a null flat list with a count of 0 is accepted.
bool
same_rects(const svc_rect_i *a, const svc_rect_i *b, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++) {
		if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].w != b[i].w || a[i].h != b[i].h) {
			return false;
		}
	}
	return true;
}

// The mask's device: the service's for a client weaving with its own
// processor; else the panel processor's when there is one.
ID3D11Device *
mask_device(d3d11_service_system *sys, d3d11_service_compositor *c)
{
	// The panel processor's device is used only for a client without its own weave processor, and
	// only when the multi-client state has both a panel processor and its device; every other case
	// falls back to the service device.
	if (c->weave_dp == nullptr && sys->multi != nullptr && sys->multi->panel_dp != nullptr &&
	    sys->multi->dp_device != nullptr) {
		return sys->multi->dp_device;
	}
	return sys->device.get();
}

ID3D11DeviceContext *
mask_context(d3d11_service_system *sys, ID3D11Device *device)
{
	// A texture from one D3D11 device can only be written through that device's context. A mask
	// made on the scanout device under the split therefore needs the scanout context.
	if (sys->split_active && sys->scanout_device && device == sys->scanout_device.get()) {
		return sys->scanout_context.get();
	}
	return sys->context.get();
}

// Under the split, a mask for the panel processor must be on its device;
// otherwise the publication is skipped, counted and logged once.
bool
mask_on_panel_device(d3d11_service_system *sys, d3d11_service_compositor *c, ID3D11Device *device)
{
	// The check applies only under the split, for a client without its own processor, when
	// multi-client state exists. It fails when mask_device chose any device other than the panel
	// processor's, for example the service device because panel_dp was null. The skip is counted
	// in wish_publish_skips.
	if (!(sys->split_active && c->weave_dp == nullptr && sys->multi != nullptr && device != sys->multi->dp_device)) {
		return true;
	}
	sys->wish_publish_skips++;
	U_LOG_ONCE_E("ZONES SVC: wish-mask publish skipped — the mask is on device %p and the panel DP is on %p. Since "
	             "#918 PR 5 the raster follows the DP, so this is a BUG (the DP and its device were resolved under "
	             "different locks), not the PR 3 degrade; the panel is driven by neither the wish nor the "
	             "whole-panel request (see [RENDER] maskpub_skip)",
	             static_cast<void *>(device), static_cast<void *>(sys->multi->dp_device));
	return false;
}

// The processor carrying a client's zone wish: its own weave processor,
// else its window's on the legacy path or the panel's on the pipeline;
// none once the device is lost.
kvb_display_processor_d3d11 *
zone_wish_dp(d3d11_service_system *sys, d3d11_service_compositor *c, bool legacy)
{
	// A lost device yields no processor, so callers skip clearing and publishing but still reset
	// the client's flags.
	if (sys->device_lost.load() != 0) {
		return nullptr;
	}
	if (c->weave_dp != nullptr) {
		return c->weave_dp;
	}
	if (legacy) {
		return c->render.dp;
	}
	return sys->multi != nullptr ? sys->multi->panel_dp : nullptr;
}

} // namespace

extern "C" bool
svc_wish_map_rect(const svc_rect_i *r,
                  uint32_t window_w,
                  uint32_t window_h,
                  uint32_t mask_w,
                  uint32_t mask_h,
                  bool outward,
                  svc_mask_rect *out)
{
	if (r == nullptr || out == nullptr || window_w == 0 || window_h == 0) {
		return false;
	}
	// The end coordinates are summed in 64 bits, so x + w cannot overflow. A negative width or
	// height leaves x1 <= x0 or y1 <= y0 and is rejected just below.
	const uint32_t x0 = clamp_to(r->x, window_w);
	const uint32_t y0 = clamp_to(r->y, window_h);
	const uint32_t x1 = clamp_to(static_cast<int64_t>(r->x) + r->w, window_w);
	const uint32_t y1 = clamp_to(static_cast<int64_t>(r->y) + r->h, window_h);
	if (x1 <= x0 || y1 <= y0) {
		return false;
	}
	// Example: a 1920x1080 window, a 256x256 mask and the rect (100, 50, 200, 100). Outward gives
	// left 13, right 40, top 11, bottom 36. Inward gives left 14, right 40, top 12, bottom 35: the
	// 3D area grows to whole mask pixels, while a flat area shrinks to the mask pixels it fully
	// covers.
	if (outward) {
		out->left = floor_div(static_cast<uint64_t>(mask_w) * x0, window_w);
		out->top = floor_div(static_cast<uint64_t>(mask_h) * y0, window_h);
		out->right = std::min(mask_w, ceil_div(static_cast<uint64_t>(mask_w) * x1, window_w));
		out->bottom = std::min(mask_h, ceil_div(static_cast<uint64_t>(mask_h) * y1, window_h));
	} else {
		out->left = std::min(mask_w, ceil_div(static_cast<uint64_t>(mask_w) * x0, window_w));
		out->top = std::min(mask_h, ceil_div(static_cast<uint64_t>(mask_h) * y0, window_h));
		out->right = floor_div(static_cast<uint64_t>(mask_w) * x1, window_w);
		out->bottom = floor_div(static_cast<uint64_t>(mask_h) * y1, window_h);
	}
	// Inward mapping can empty a thin rect. A flat strip 5 px wide in a 1920 px window covers 0.67
	// of a mask pixel, so it yields false and carves nothing.
	return out->right > out->left && out->bottom > out->top;
}

// Only a successful answer is cached. A missing hook, a false return or a throw leaves
// zone_caps_cached false, so the next call asks the processor again.
extern "C" const kvb_dp_zone_caps *
svc_dp_zone_caps_cached(d3d11_service_compositor *c, kvb_display_processor_d3d11 *dp)
try {
	U_GUARD_TEST_POINT();
	if (c == nullptr) {
		return nullptr;
	}
	// Once cached, the record is returned whatever dp is passed later.
	if (c->zone_caps_cached) {
		return &c->zone_caps;
	}
	if (!KVB_DP_D3D11_HAS(dp, get_zone_caps)) {
		return nullptr;
	}
	kvb_dp_zone_caps caps;
	std::memset(&caps, 0, sizeof(caps));
	// The record is zeroed and its size set before the processor fills it.
	caps.size = sizeof(caps);
	try {
		if (!dp->get_zone_caps(dp, &caps)) {
			return nullptr;
		}
	} catch (...) {
		U_LOG_E("get_zone_caps threw");
		return nullptr;
	}
	// The answer is copied into the client only after success, so a failing call never changes
	// c->zone_caps.
	c->zone_caps = caps;
	c->zone_caps_cached = true;
	return &c->zone_caps;
}
U_GUARD_CATCH(nullptr)

extern "C" ID3D11ShaderResourceView *
service_update_zone_wish_mask(d3d11_service_system *sys,
                              d3d11_service_compositor *c,
                              kvb_display_processor_d3d11 *dp,
                              const svc_rect_i *rects_3d,
                              uint32_t n_3d,
                              const svc_rect_i *flat,
                              uint32_t n_flat,
                              uint32_t window_w,
                              uint32_t window_h,
                              uint32_t *out_mask_w,
                              uint32_t *out_mask_h)
try {
	U_GUARD_TEST_POINT();
	// Without window size or 3D rectangles nothing is drawn and the client's cached mask state is
	// untouched.
	if (sys == nullptr || c == nullptr || window_w == 0 || window_h == 0 || rects_3d == nullptr || n_3d == 0) {
		return nullptr;
	}
	n_3d = std::min<uint32_t>(n_3d, SVC_WISH_MAX_3D);
	n_flat = flat == nullptr ? 0 : std::min<uint32_t>(n_flat, SVC_WISH_MAX_FLAT);
	// Only the cached record: the processor is not asked under the mutex.
	const kvb_dp_zone_caps *caps = c->zone_caps_cached ? &c->zone_caps : nullptr;
	(void)dp;
	// Falls back to 256 when no capabilities are cached or a limit is 0, then caps the size at the
	// window. A 200x100 window gets a 200x100 mask, one mask pixel per window pixel.
	uint32_t mw = caps != nullptr && caps->max_mask_width != 0 ? caps->max_mask_width : 256;
	uint32_t mh = caps != nullptr && caps->max_mask_height != 0 ? caps->max_mask_height : 256;
	mw = std::min(mw, window_w);
	mh = std::min(mh, window_h);
	// The sizes are written even when a null view is returned further down.
	if (out_mask_w != nullptr) {
		*out_mask_w = mw;
	}
	if (out_mask_h != nullptr) {
		*out_mask_h = mh;
	}
	ID3D11Device *device = mask_device(sys, c);
	if (device == nullptr) {
		return nullptr;
	}
	ID3D11DeviceContext *ctx = mask_context(sys, device);
	// The existing texture is reusable only if its size, device and window size all match. If the
	// rectangles match as well, the same view comes back with no upload and no generation bump.
	const bool same_frame = c->wish_srv && c->wish_mask_w == mw && c->wish_mask_h == mh && c->wish_device == device &&
	                        c->wish_window_w == window_w && c->wish_window_h == window_h;
	if (same_frame && c->wish_n_3d == n_3d && c->wish_n_flat == n_flat && same_rects(c->wish_rects_3d, rects_3d, n_3d) &&
	    same_rects(c->wish_rects_flat, flat, n_flat)) {
		return c->wish_srv.get();
	}
	// A mismatch recreates the texture: R8_UNORM gives one byte per mask pixel, and default usage
	// allows UpdateSubresource. On failure both pointers are reset, so wish_srv is null and the
	// next call rebuilds the texture.
	if (!same_frame) {
		c->wish_srv.reset();
		c->wish_copy.reset();
		D3D11_TEXTURE2D_DESC d =
		    d3d_texture2d_desc(mw, mh, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
		HRESULT hr = device->CreateTexture2D(&d, nullptr, c->wish_copy.put());
		if (SUCCEEDED(hr)) {
			hr = device->CreateShaderResourceView(c->wish_copy.get(), nullptr, c->wish_srv.put());
		}
		if (FAILED(hr)) {
			U_LOG_E("ZONES SVC: wish mask D3D resource creation failed: 0x%08lx", static_cast<unsigned long>(hr));
			c->wish_srv.reset();
			c->wish_copy.reset();
			return nullptr;
		}
		c->wish_mask_w = mw;
		c->wish_mask_h = mh;
		c->wish_device = device;
	}
	// The mask is drawn here and uploaded whole (at most 256 x 256 bytes by
	// default): 3D rectangles set, flat ones cleared after them.
	struct raster
	{
		// calloc zeroes the buffer, so every pixel starts flat. The destructor frees it on every
		// return, including on a throw.
		uint8_t *p;
		~raster() { std::free(p); }
	} px{static_cast<uint8_t *>(std::calloc(static_cast<size_t>(mw) * mh, 1))};
	// An allocation failure returns null before the stored rectangles change, so the next call
	// retries the draw.
	if (px.p == nullptr) {
		return nullptr;
	}
	// Writes rows top to bottom-1, right-left bytes each. This stays in bounds because
	// svc_wish_map_rect never returns edges beyond mw or mh.
	auto fill = [&](const svc_mask_rect &m, uint8_t v) {
		for (uint32_t y = m.top; y < m.bottom; y++) {
			std::memset(px.p + static_cast<size_t>(y) * mw + m.left, v, m.right - m.left);
		}
	};
	svc_mask_rect m;
	// 3D rects are filled with 255 first and flat rects cleared to 0 afterwards, so wherever the
	// two overlap the flat one wins.
	for (uint32_t i = 0; i < n_3d; i++) {
		if (svc_wish_map_rect(&rects_3d[i], window_w, window_h, mw, mh, true, &m)) {
			fill(m, 255);
		}
	}
	for (uint32_t i = 0; i < n_flat; i++) {
		if (svc_wish_map_rect(&flat[i], window_w, window_h, mw, mh, false, &m)) {
			fill(m, 0);
		}
	}
	{
		// The context lock is held only for the upload; the CPU drawing above runs without it.
		svc_context_lock guard(sys);
		// Row pitch is mw bytes because rows are packed one byte per pixel; the depth pitch is
		// unused for a 2D texture.
		ctx->UpdateSubresource(c->wish_copy.get(), 0, nullptr, px.p, mw, 0);
	}
	// The rectangles are stored only after the upload, for the next call's comparison. The flat
	// copy is skipped at count 0 because flat may be null.
	std::memcpy(c->wish_rects_3d, rects_3d, sizeof(svc_rect_i) * n_3d);
	if (n_flat != 0) {
		std::memcpy(c->wish_rects_flat, flat, sizeof(svc_rect_i) * n_flat);
	}
	c->wish_n_3d = n_3d;
	c->wish_n_flat = n_flat;
	c->wish_window_w = window_w;
	c->wish_window_h = window_h;
	// Bumped once per redraw and passed with each publication, so the processor can tell a new
	// mask from the same one again.
	c->wish_generation++;
	{
		// Packs mask size and rect counts into one value. The log line repeats only when that
		// value changes or 5 s (5000000000 ns) have passed, so rectangles that move without
		// changing count do not flood the log.
		const uint64_t signature = (static_cast<uint64_t>(mw) << 48) ^ (static_cast<uint64_t>(mh) << 32) ^
		                           (static_cast<uint64_t>(n_3d) << 16) ^ n_flat;
		const int64_t now = os_monotonic_get_ns();
		std::lock_guard<std::mutex> g(sys->wish_line_lock);
		if (signature != sys->wish_line_signature || now - sys->wish_line_ns > 5000000000LL) {
			sys->wish_line_signature = signature;
			sys->wish_line_ns = now;
			U_LOG_I("ZONES SVC: wish mask (auto): %ux%u mask for a %ux%u window, %u 3D rect(s) - %u flat rect(s), "
			        "binary (mode=zones-binary-wish)",
			        mw, mh, window_w, window_h, n_3d, n_flat);
		}
	}
	return c->wish_srv.get();
}
U_GUARD_CATCH(nullptr)

extern "C" void
service_weave_wish_watchdog(d3d11_service_system *sys,
                            d3d11_service_compositor *c,
                            kvb_display_processor_d3d11 *dp,
                            const svc_rect_i *rects_3d,
                            uint32_t n_3d,
                            const svc_rect_i *flat,
                            uint32_t n_flat)
try {
	U_GUARD_TEST_POINT();
	// Once done, the watchdog never runs again for this client.
	if (c == nullptr || c->wish_watchdog_done) {
		return;
	}
	bool wants_3d = false;
	// 3D is wanted if any 3D rect of positive size overlaps no flat rect. A partial overlap counts
	// as covered: (0,0,100,100) with flat (90,90,50,50) is covered. Touching edges, as with flat
	// x=100, do not overlap.
	for (uint32_t i = 0; i < n_3d && !wants_3d; i++) {
		const svc_rect_i &a = rects_3d[i];
		if (a.w < 1 || a.h < 1) {
			continue;
		}
		bool covered = false;
		for (uint32_t j = 0; j < n_flat && !covered; j++) {
			const svc_rect_i &b = flat[j];
			covered = a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
		}
		wants_3d = !covered;
	}
	// A submit wanting no 3D resets the count, so the watchdog measures consecutive submits that
	// want 3D.
	if (!wants_3d) {
		c->wish_watchdog_count = 0;
		c->wish_watchdog_armed = false;
		return;
	}
	const kvb_dp_zone_caps *caps = c->zone_caps_cached ? &c->zone_caps : nullptr;
	// Only processors with cached, supported 1x1-grid capabilities are watched. Any other case,
	// uncached capabilities included, ends the watchdog for good.
	if (caps == nullptr || caps->supported == 0 || caps->grid_columns != 1 || caps->grid_rows != 1) {
		c->wish_watchdog_done = true;
		return;
	}
	c->wish_watchdog_count++;
	c->wish_watchdog_armed = true;
	// Waits for SVC_WISH_WATCHDOG_SUBMITS (120) consecutive such submits.
	if (c->wish_watchdog_count < SVC_WISH_WATCHDOG_SUBMITS) {
		return;
	}
	c->wish_watchdog_done = true;
	// is_3d starts true, so a processor without get_display_mode, or whose call fails, counts as
	// 3D. Nothing is withdrawn, but done stays set.
	bool is_3d = true;
	if (KVB_DP_D3D11_HAS(dp, get_display_mode) && dp->get_display_mode(dp, &is_3d) && !is_3d) {
		// Marked rejected before withdrawing, so later publications stop at the rejected check in
		// service_weave_publish_wish.
		c->wish_rejected = true;
		service_weave_wish_withdraw(sys, c, dp, "watchdog: accepted but panel stayed 2D");
		U_LOG_W("[weave_wish] DP accepted the wish but the panel stayed 2D after %u submits (grid 1x1) — falling back "
		        "to the whole-panel 3D request (browser#88 R6)",
		        SVC_WISH_WATCHDOG_SUBMITS);
		(void)dp_request_display_mode_checked(dp, true, "weave_wish", __LINE__);
	}
}
U_GUARD_CATCH_VOID

extern "C" void
service_weave_publish_wish(d3d11_service_system *sys,
                           d3d11_service_compositor *c,
                           kvb_display_processor_d3d11 *dp,
                           void *window,
                           const svc_rect_i *rects_3d,
                           uint32_t n_3d,
                           const svc_rect_i *flat,
                           uint32_t n_flat,
                           uint32_t window_w,
                           uint32_t window_h)
try {
	U_GUARD_TEST_POINT();
	// While the workspace is active or the client is unfocused, the current wish is left as it is.
	if (sys == nullptr || c == nullptr || dp == nullptr || sys->workspace_active || !c->focused) {
		return;
	}
	if (n_3d == 0 || rects_3d == nullptr) {
		service_weave_wish_withdraw(sys, c, dp, "zero-rect submit");
		return;
	}
	if (c->applied_hw_request.load() == 0) {
		service_weave_wish_withdraw(sys, c, dp, "app requested hardware 2D");
		return;
	}
	// A rejected wish returns without withdrawing, because it was withdrawn when it was rejected.
	if (!KVB_DP_D3D11_HAS(dp, publish_local_zone_mask) || c->wish_rejected) {
		return;
	}
	ID3D11Device *device = mask_device(sys, c);
	if (!mask_on_panel_device(sys, c, device)) {
		return;
	}
	HWND hwnd = static_cast<HWND>(window);
	RECT rc = {};
	POINT origin = {0, 0};
	// An invalid window or empty client area skips this submit and keeps any earlier publication.
	// origin becomes the client area's top-left in screen coordinates.
	if (hwnd == nullptr || !IsWindow(hwnd) || !GetClientRect(hwnd, &rc) || rc.right - rc.left <= 0 ||
	    rc.bottom - rc.top <= 0 || !ClientToScreen(hwnd, &origin)) {
		return;
	}

	// The frame's flat rectangles, then the latched screen regions.
	svc_rect_i all_flat[SVC_WISH_MAX_FLAT];
	uint32_t nf = 0;
	// The frame's flat rects go in first, so when the total cap is hit the latched regions are the
	// ones dropped.
	for (uint32_t i = 0; flat != nullptr && i < n_flat && nf < SVC_WISH_MAX_FLAT; i++) {
		all_flat[nf++] = flat[i];
	}
	svc_weave_client &w = c->weave;
	bool suspended = false;
	// A nonzero sticky_suspend_until_ns is a deadline. Before it, latched regions are left out.
	// After it, the field is zeroed, so the expiry is logged only once.
	if (w.sticky_suspend_until_ns != 0) {
		if (static_cast<int64_t>(os_monotonic_get_ns()) < w.sticky_suspend_until_ns) {
			suspended = true;
		} else {
			w.sticky_suspend_until_ns = 0;
			U_LOG_I("[weave_wish] sticky screen-flat suspension expired without a new flat-regions call — %u latched "
			        "rect(s) back in the wish (#939)",
			        w.sticky_count);
		}
	}
	for (uint32_t i = 0; !suspended && i < w.sticky_count && nf < SVC_WISH_MAX_FLAT; i++) {
		// Latched regions are in screen coordinates and become window coordinates by subtracting
		// the client origin: screen (1100, 300) with origin (1000, 200) gives (100, 100).
		all_flat[nf++] = {w.sticky[i][0] - origin.x, w.sticky[i][1] - origin.y, w.sticky[i][2], w.sticky[i][3]};
	}

	const uint32_t n = std::min<uint32_t>(n_3d, SVC_WISH_MAX_3D);
	uint32_t mw = 0, mh = 0;
	ID3D11ShaderResourceView *mask =
	    service_update_zone_wish_mask(sys, c, dp, rects_3d, n, all_flat, nf, window_w, window_h, &mw, &mh);
	bool accepted = false;
	if (mask != nullptr) {
		try {
			// Published through the context matching the mask's device, with the window's screen
			// origin and size and the mask generation.
			accepted = dp->publish_local_zone_mask(dp, mask_context(sys, device), mask, mw, mh, origin.x, origin.y,
			                                       window_w, window_h, c->wish_generation);
		} catch (...) {
			U_LOG_E("[weave_wish] publish_local_zone_mask threw");
			accepted = false;
		}
	}
	// Only the first refusal acts: it marks the wish rejected, withdraws it if it was published,
	// and makes the whole-panel 3D request.
	if (!accepted) {
		if (!c->wish_rejected) {
			c->wish_rejected = true;
			service_weave_wish_withdraw(sys, c, dp, "publish rejected");
			U_LOG_W("[weave_wish] DP rejected the wish publish — falling back to the whole-panel 3D request");
			(void)dp_request_display_mode_checked(dp, true, "weave_wish", __LINE__);
		}
		return;
	}
	// Logged only on the transition from unpublished to published.
	if (!c->wish_published) {
		U_LOG_I("[weave_wish] published to the %s DP (%ux%u mask @ screen %ld,%ld %ldx%ld, %u 3D rect(s) - %u flat "
		        "rect(s))",
		        sys->legacy_standalone ? "per-client" : "panel", mw, mh, static_cast<long>(origin.x),
		        static_cast<long>(origin.y), static_cast<long>(window_w), static_cast<long>(window_h), n, nf);
	}
	c->wish_published = true;
	// The watchdog checks the same capped 3D list and the combined flat list that went into the
	// mask.
	service_weave_wish_watchdog(sys, c, dp, rects_3d, n, all_flat, nf);
}
U_GUARD_CATCH_VOID

extern "C" void
service_zone_wish_withdraw_on_teardown(d3d11_service_system *sys, d3d11_service_compositor *c)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr || c == nullptr || !c->wish_published) {
		return;
	}
	// The per-client path applies only in standalone mode without an active workspace.
	const bool legacy = sys->legacy_standalone && !sys->workspace_active;
	// The processor may be null after device loss; withdraw then skips the clear but still resets
	// the flags.
	service_weave_wish_withdraw(sys, c, zone_wish_dp(sys, c, legacy), "client teardown");
	if (sys->multi == nullptr) {
		U_LOG_I("ZONES SVC: wish mask withdrawn (single-client teardown)");
	} else {
		U_LOG_I("ZONES SVC: wish mask withdrawn from the %s DP (client teardown)", legacy ? "per-client" : "panel");
	}
}
U_GUARD_CATCH_VOID

extern "C" void
service_update_zone_wish_publish(d3d11_service_system *sys, d3d11_service_compositor *c, bool zones_frame)
try {
	U_GUARD_TEST_POINT();
	if (sys == nullptr || c == nullptr) {
		return;
	}
	const bool legacy = sys->legacy_standalone && !sys->workspace_active;
	const char *which = legacy ? "per-client" : "panel";
	// A frame without zones withdraws a published wish under the render lock, with the processor
	// resolved again under that lock.
	if (!zones_frame) {
		if (c->wish_published) {
			svc_render_lock lock(sys);
			kvb_display_processor_d3d11 *dp = zone_wish_dp(sys, c, legacy);
			if (dp != nullptr && KVB_DP_D3D11_HAS(dp, clear_local_zone_mask)) {
				dp->clear_local_zone_mask(dp);
			}
			c->wish_published = false;
			U_LOG_I("ZONES SVC: wish mask withdrawn from the %s DP (non-zones frame)", which);
		}
		return;
	}
	// Resolved without the lock only for early exits and the capabilities query; it is resolved
	// again under the lock at the second lookup.
	kvb_display_processor_d3d11 *dp = zone_wish_dp(sys, c, legacy);
	if (dp == nullptr || !KVB_DP_D3D11_HAS(dp, publish_local_zone_mask) || c->wish_rejected) {
		return;
	}
	// Uses the render window if there is one, else the application window. The window size here
	// comes from its client rect rather than from the caller.
	HWND hwnd = static_cast<HWND>(c->render.hwnd != nullptr ? c->render.hwnd : c->app_hwnd);
	RECT rc = {};
	POINT origin = {0, 0};
	if (hwnd == nullptr || !IsWindow(hwnd) || !GetClientRect(hwnd, &rc) || rc.right - rc.left <= 0 ||
	    rc.bottom - rc.top <= 0 || !ClientToScreen(hwnd, &origin)) {
		return;
	}
	const uint32_t window_w = static_cast<uint32_t>(rc.right - rc.left);
	const uint32_t window_h = static_cast<uint32_t>(rc.bottom - rc.top);
	svc_rect_i zones[SVC_WISH_MAX_3D];
	uint32_t n = 0;
	// Collects zone-3D layers in layer order, up to SVC_WISH_MAX_3D.
	for (uint32_t i = 0; i < c->layers.layer_count && n < SVC_WISH_MAX_3D; i++) {
		const kvb_layer_data &d = c->layers.layers[i].data;
		if (d.type == KVB_LAYER_ZONE_3D) {
			zones[n++] = {d.zone_3d.zone_rect.x, d.zone_3d.zone_rect.y, d.zone_3d.zone_rect.w, d.zone_3d.zone_rect.h};
		}
	}
	// A zones frame without zone-3D layers changes nothing, and a published wish stays published.
	if (n == 0) {
		return;
	}
	// The capabilities can take long to come: asked before the render mutex.
	(void)svc_dp_zone_caps_cached(c, dp);

	svc_render_lock lock(sys);
	dp = zone_wish_dp(sys, c, legacy);
	if (dp == nullptr || !KVB_DP_D3D11_HAS(dp, publish_local_zone_mask)) {
		return;
	}
	ID3D11Device *device = mask_device(sys, c);
	if (!mask_on_panel_device(sys, c, device)) {
		return;
	}
	uint32_t mw = 0, mh = 0;
	ID3D11ShaderResourceView *mask =
	    service_update_zone_wish_mask(sys, c, dp, zones, n, nullptr, 0, window_w, window_h, &mw, &mh);
	bool accepted = false;
	if (mask != nullptr) {
		try {
			accepted = dp->publish_local_zone_mask(dp, mask_context(sys, device), mask, mw, mh, origin.x, origin.y,
			                                       window_w, window_h, c->wish_generation);
		} catch (...) {
			U_LOG_E("ZONES SVC: publish_local_zone_mask threw");
			accepted = false;
		}
	}
	// The first refusal marks the wish rejected and makes the whole-panel 3D request; unlike the
	// weave path, it withdraws nothing here.
	if (!accepted) {
		if (!c->wish_rejected) {
			c->wish_rejected = true;
			U_LOG_W("ZONES SVC: DP rejected the wish mask publish — falling back to the tier-1 global 3D request");
			(void)dp_request_display_mode_checked(dp, true, "zone_wish", __LINE__);
		}
		return;
	}
	if (!c->wish_published) {
		U_LOG_I("ZONES SVC: wish mask published to the %s DP (%ux%u @ screen %ld,%ld, %u zone rect(s))", which,
		        window_w, window_h, static_cast<long>(origin.x), static_cast<long>(origin.y), n);
	}
	c->wish_published = true;
}
U_GUARD_CATCH_VOID
