// The output-device split's set-up for a D3D11 atlas producer
// (comp_split_d3d11.h).
#include "comp_split_d3d11.h"

#include "comp_split_adapter.h"
#include "comp_split_rules.h"
#include "comp_split_scanout.h"
#include "comp_xbridge.h"
#include "d3d_adapter_choice.h"
#include "d3d_helpers.hpp"

#include "os/os_time.h"
#include "util/u_logging.h"
#include "util/u_switch.h"

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi1_4.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using hvn::d3d::com_ref;

using adapter_info = comp_split_adapter_info;

// The application device's adapter; empty when it cannot be read.
com_ref<IDXGIAdapter1>
app_adapter_of(ID3D11Device *device)
{
	com_ref<IDXGIDevice> dxgi;
	com_ref<IDXGIAdapter> adapter;
	com_ref<IDXGIAdapter1> adapter1;
	// The || chain stops at the first failed step, so no later query runs on an empty ref. A null
	// device or any failed query gives an empty ref, and stage_a then checks render.known.
	if (device == nullptr || FAILED(device->QueryInterface(__uuidof(IDXGIDevice), (void **)dxgi.put())) ||
	    FAILED(dxgi->GetAdapter(adapter.put())) ||
	    FAILED(adapter->QueryInterface(__uuidof(IDXGIAdapter1), (void **)adapter1.put()))) {
		return com_ref<IDXGIAdapter1>();
	}
	return adapter1;
}

// What building the scanout side made; released unless the split engages.
struct scanout_side
{
	com_ref<ID3D11Device> device;
	com_ref<ID3D11DeviceContext> context;
	com_ref<IDXGIFactory4> factory;
	// A raw pointer rather than a com_ref: stage_a either hands it to the split as it is or passes
	// it to comp_xbridge_destroy.
	struct comp_xbridge *bridge = nullptr;
	// Set only after make_dp succeeds, so the discard path in stage_a calls destroy_dp only for a
	// processor that was actually made.
	bool dp_made = false;
	// Written by comp_xbridge_create; comp_split_outcome_of uses it as the transport failure's
	// detail, or a fixed text when it is null or empty.
	const char *bridge_reason = nullptr;
	// Stays 0 when the bridge was never attempted (split not engaged, or the scanout device
	// failed), and stage_a's timing line prints it as 0.0.
	double bridge_ms = 0.0;
};

// The scanout side: the scanout device, the bridge, its egress ring and the display
// processor on the scanout device. The failure, or none.
comp_split_stage_a_failure
build_scanout_side(const comp_d3d11_split_request *req,
                   IDXGIAdapter1 *app_adapter,
                   IDXGIAdapter1 *adapter,
                   scanout_side *side)
{
	// Device, context and factory land in side's refs through put(), so on every later failure in
	// this function they are still held by side, and stage_a releases them.
	const comp_split_stage_a_failure made =
	    comp_split_make_scanout_device(adapter, "D3D11", side->device.put(), side->context.put(), side->factory.put());
	if (made != COMP_SPLIT_FAIL_NONE) {
		return made;
	}

	// The bridge, D3D11 flavour.
	comp_xbridge_info info = {};
	info.d3d12_ends = 0;
	info.app_device = req->app_device;
	info.app_context = req->app_context;
	info.app_adapter = app_adapter;
	info.out_device = side->device.get();
	info.out_context = side->context.get();
	info.scanout_adapter = adapter;
	// The ring is first made at the worst-case atlas size; comp_split_size_egress below and stage
	// B later size it to the content.
	info.ring_width = req->egress_width;
	info.ring_height = req->egress_height;
	info.panel_width = req->panel_width;
	info.panel_height = req->panel_height;
	const uint64_t t0 = (uint64_t)os_monotonic_get_ns();
	const kvb_result xret = comp_xbridge_create(&info, &side->bridge, &side->bridge_reason);
	side->bridge_ms = (double)((uint64_t)os_monotonic_get_ns() - t0) / 1e6;
	// A failure code and a null bridge are both treated as a transport failure. The pointer is
	// cleared so that the destroy on stage_a's discard path has nothing to act on.
	if (xret != KVB_SUCCESS || side->bridge == nullptr) {
		side->bridge = nullptr;
		return COMP_SPLIT_FAIL_TRANSPORT;
	}

	// The egress ring for the current mode, else the worst case.
	if (!comp_split_size_egress(side->bridge, req->content_width, req->content_height)) {
		// The bridge stays in side; stage_a destroys it together with the device on this path.
		return COMP_SPLIT_FAIL_EGRESS;
	}

	// The display processor on the scanout device, when there is a factory.
	if (req->make_dp != nullptr) {
		// The processor is made last, after the device, bridge and ring exist. A refusal here
		// returns COMP_SPLIT_FAIL_DP with dp_made still false.
		if (!req->make_dp(req->user, side->device.get(), side->context.get())) {
			return COMP_SPLIT_FAIL_DP;
		}
		side->dp_made = true;
	}
	return COMP_SPLIT_FAIL_NONE;
}

// Called only when the decision found render and scanout on one adapter. If the split engaged
// anyway it warns, then it always hands the decision to comp_split_log_same_adapter_declined.
void
log_same_adapter(const comp_split_decision &d, const adapter_info &scanout)
{
	if (d.split) {
		U_LOG_W("D3D11 output-device split: ADR-039 same-adapter ENGAGE on '%ls' LUID=%08lx:%08lx \xe2\x80\x94 one "
		        "fill engine for every tier (HVN_SPLIT_SAME_ADAPTER=0 reverts)",
		        scanout.name, (unsigned long)scanout.luid_high, (unsigned long)scanout.luid_low);
	}
	comp_split_log_same_adapter_declined("D3D11 output-device split", "the bridge", d, scanout);
}

// Read once, when the split turns active; the result is stored in split->diag and gates split_diag
// on every weave.
bool
diag_switch()
{
	// Exactly "1" here; the output composite's scratch line takes any value
	// that begins with "1".
	return u_switch_get("HVN_XBRIDGE_DIAG", U_SWITCH_ON_IF_EXACTLY_1, false);
}

// Runs the creation-time decision: preset reasons, the render adapter, the scanout adapter,
// comp_split_decide, and the scanout side only when the split engages. outcome.code is NULL only
// when the decision split and the build succeeded, so a NULL return means the split is active.
const char *
stage_a(comp_d3d11_split *split, const comp_d3d11_split_request *req)
{
	// With the switch off, this returns before any timing or logging, and split is left untouched.
	if (!comp_split_weave_on_scanout_enabled()) {
		return COMP_SPLIT_KILLED_BY_ENV;
	}
	const uint64_t start_ns = (uint64_t)os_monotonic_get_ns();

	// Pre-set reasons and the application's adapter.
	const char *preset = comp_d3d11_split_preset_reason(req->hwnd != nullptr, req->shared_texture_session);
	com_ref<IDXGIAdapter1> app_adapter;
	adapter_info render;
	if (preset == nullptr) {
		app_adapter = app_adapter_of(req->app_device);
		render = comp_split_describe_adapter(app_adapter.get());
		// An unreadable render adapter also becomes a preset, so the scanout lookup below is
		// skipped as well.
		if (!render.known) {
			preset = COMP_SPLIT_RENDER_UNRESOLVABLE;
		}
	}

	// The adapter scanning out the panel.
	com_ref<IDXGIAdapter1> adapter;
	adapter_info scanout;
	if (preset == nullptr) {
		scanout = comp_split_find_scanout(req->panel_x, req->panel_y, req->panel_width, req->panel_height,
		                                  adapter.put());
	}

	// The decision.
	const comp_split_inputs in = comp_split_inputs_of(preset, render.luid_low, render.luid_high, scanout);
	comp_split_decision d;
	comp_split_decide(&in, &d);

	// Same adapter.
	if (d.same_adapter) {
		log_same_adapter(d, scanout);
	}

	// The scanout side, only when the split engages.
	scanout_side side;
	comp_split_stage_a_failure failure = COMP_SPLIT_FAIL_NONE;
	if (d.split) {
		failure = build_scanout_side(req, app_adapter.get(), adapter.get(), &side);
	}
	comp_split_outcome outcome;
	comp_split_outcome_of(&d, failure, side.bridge_reason, &outcome);

	// release() moves each COM reference into the split's raw pointers, so side's destructor has
	// nothing left to release. comp_d3d11_split_release later drops them.
	if (d.split && failure == COMP_SPLIT_FAIL_NONE) {
		// Active: the split keeps the scanout side.
		split->device = side.device.release();
		split->context = side.context.release();
		split->factory = side.factory.release();
		split->bridge = side.bridge;
		split->active = 1;
		split->luid_low = d.scanout_luid_low;
		split->luid_high = d.scanout_luid_high;
		split->panel_width = req->panel_width;
		split->panel_height = req->panel_height;
		split->diag = diag_switch() ? 1 : 0;
		U_LOG_W("D3D11 output-device split ACTIVE: weave/repaint/present move to '%ls' LUID=%08lx:%08lx (app "
		        "device on LUID=%08lx:%08lx); atlas crosses via a D3D12 cross-adapter heap once per frame (#918)",
		        scanout.name, (unsigned long)d.scanout_luid_high, (unsigned long)d.scanout_luid_low,
		        (unsigned long)render.luid_high, (unsigned long)render.luid_low);
	} else {
		// Nothing of the scanout side is kept.
		if (side.dp_made && req->destroy_dp != nullptr) {
			req->destroy_dp(req->user);
		}
		comp_xbridge_destroy(&side.bridge);
		side.factory.reset();
		side.context.reset();
		side.device.reset();
		// Same-adapter refusals and the switch being off leave disabled_detail null (see
		// comp_split_outcome_of), so they get no line here.
		if (outcome.disabled_detail != nullptr && outcome.disabled_detail[0] != '\0') {
			U_LOG_W("D3D11 output-device split DISABLED (%s) \xe2\x80\x94 falling back to the stock single-device "
			        "path (#918)",
			        outcome.disabled_detail);
		}
	}

	// Always.
	U_LOG_W("D3D11 output-device split: stage A took %.1f ms (bridge %.1f ms, active=%d)",
	        (double)((uint64_t)os_monotonic_get_ns() - start_ns) / 1e6, side.bridge_ms, split->active ? 1 : 0);
	return outcome.code;
}

} // namespace

// No exception may cross into C callers. Any exception becomes COMP_SPLIT_STAGE_A_FAILED, with the
// split in whatever state stage_a had reached.
extern "C" const char *
comp_d3d11_split_stage_a(struct comp_d3d11_split *split, const struct comp_d3d11_split_request *request)
{
	try {
		return stage_a(split, request);
	} catch (...) {
		U_LOG_E("comp_d3d11_split_stage_a: unexpected exception");
		return COMP_SPLIT_STAGE_A_FAILED;
	}
}

extern "C" void
comp_d3d11_split_stage_b(struct comp_d3d11_split *split,
                         uint32_t columns,
                         uint32_t rows,
                         uint32_t view_width,
                         uint32_t view_height,
                         uint32_t output_width,
                         uint32_t output_height,
                         void *atlas_handle,
                         uint64_t atlas_generation)
{
	// Stage B is a no-op unless stage A left the split active.
	if (split == nullptr || !split->active) {
		return;
	}
	// The atlas is the tile grid: 2 columns by 1 row of 1920x1080 views gives 3840x1080. A zero in
	// any of the four factors falls back to the output size.
	uint32_t w = columns * view_width;
	uint32_t h = rows * view_height;
	if (w == 0 || h == 0) {
		w = output_width;
		h = output_height;
	}
	// On failure the ring keeps its earlier (worst-case) size; the atlas is still bound below.
	if (!comp_xbridge_set_content_size(split->bridge, w, h, split->layout.generation)) {
		U_LOG_W("D3D11 output-device split: stage B could not size the egress ring to %ux%u \xe2\x80\x94 keeping the "
		        "worst-case ring and cropping on the output device (#918)",
		        w, h);
	}
	comp_xbridge_bind_atlas(split->bridge, atlas_handle, atlas_generation);
}

extern "C" void
comp_d3d11_split_quiesce(struct comp_d3d11_split *split)
{
	// This keys on the bridge, not the active flag: without a bridge there is nothing to quiesce
	// and no summary is logged.
	if (split == nullptr || split->bridge == nullptr) {
		return;
	}
	U_LOG_W("D3D11 output-device split: %llu presents skipped for want of a woven frame (%llu refusing a superseded "
	        "layout, #918 R1); %llu transition frames woven from an in-flight slot rather than held; %llu composites "
	        "refused for a stale recipe stamp (#918 Phase 2a \xe2\x80\x94 expected 0); longest gap between weaves "
	        "%.1f ms (#918 F4/R1/R2)",
	        (unsigned long long)split->skips.skipped, (unsigned long long)split->skips.superseded,
	        (unsigned long long)split->transition_frames, (unsigned long long)split->recipe.refusals,
	        (double)split->gap_max_ns / 1e6);
	comp_xbridge_quiesce(split->bridge);
}

extern "C" void
comp_d3d11_split_release(struct comp_d3d11_split *split)
{
	if (split == nullptr) {
		return;
	}
	// The bridge goes first, before the factory, context and device it was built against are
	// released. Each pointer is nulled, so a second release does not release them again.
	comp_xbridge_destroy(&split->bridge);
	if (split->factory != nullptr) {
		split->factory->Release();
		split->factory = nullptr;
	}
	if (split->context != nullptr) {
		split->context->Release();
		split->context = nullptr;
	}
	if (split->device != nullptr) {
		split->device->Release();
		split->device = nullptr;
	}
	split->active = 0;
}

/*
 * Per frame, on the scanout side.
 */

namespace {

// Decimal GB/s: 2,000,000,000 bytes over 1e9 ns gives 2.000. A zero window gives 0 instead of
// dividing by zero.
double
gbps(uint64_t bytes, uint64_t elapsed_ns)
{
	return elapsed_ns == 0 ? 0.0 : (double)bytes / ((double)elapsed_ns / 1e9) / 1e9;
}

// With the diagnostic switch, at most once a second: what crossed the bridge.
void
split_diag(struct comp_d3d11_split *s, const struct comp_native_layout *lay)
{
	// since is read before comp_split_once_per_second moves diag_last_ns, so it still holds the
	// start of the window being closed.
	const uint64_t now = (uint64_t)os_monotonic_get_ns();
	const uint64_t since = s->diag_last_ns;
	if (!s->diag || !comp_split_once_per_second(&s->diag_last_ns, now)) {
		return;
	}
	if (since == 0) {
		return; // the first call opens the window
	}
	const uint64_t elapsed = now - since;
	const uint64_t atlas = comp_xbridge_take_copied_bytes(s->bridge);
	uint64_t plane_total = 0;
	// Three segments of at most 160 bytes each. strncat's bound keeps the text inside planes,
	// cutting the last segment short if needed.
	char planes[3 * 160] = "";
	for (int kind = 0; kind < 3; kind++) {
		uint64_t bytes = 0;
		uint64_t copies = 0;
		uint64_t skips = 0;
		uint8_t half = 0;
		comp_xbridge_take_plane_report(s->bridge, kind, &bytes, &copies, &skips, &half);
		// Plane bytes add to the atlas bytes for the TOTAL figure; sideband bytes are printed
		// beside it, not added.
		plane_total += bytes;
		char seg[160];
		snprintf(seg, sizeof(seg), " %s %.3f GB/s (%llu copies, %llu skips%s) |", comp_xbridge_plane_string(kind),
		         gbps(bytes, elapsed), (unsigned long long)copies, (unsigned long long)skips,
		         half ? " HALF-RATE" : "");
		strncat(planes, seg, sizeof(planes) - strlen(planes) - 1);
	}
	uint32_t rw = 0;
	uint32_t rh = 0;
	comp_xbridge_get_egress_size(s->bridge, &rw, &rh);
	U_LOG_W("#918 DIAG: weave %ux%u tiles %ux%u (ring %ux%u) gap_max=%.1f ms stale-refusals=%llu "
	        "recipe-refusals=%llu skipped-presents=%llu | atlas %.3f GB/s |%s sideband %.3f GB/s (%llu copies, %llu "
	        "skips) | TOTAL %.3f GB/s (+sideband %.3f)",
	        lay->view_width, lay->view_height, lay->tile_columns, lay->tile_rows, rw, rh,
	        (double)s->gap_max_ns / 1e6, (unsigned long long)s->stale.refusals,
	        (unsigned long long)s->recipe.refusals, (unsigned long long)s->skips.skipped, gbps(atlas, elapsed), planes,
	        gbps(s->diag_sideband_bytes, elapsed), (unsigned long long)s->diag_sideband_copies,
	        (unsigned long long)s->diag_sideband_skips, gbps(atlas + plane_total, elapsed),
	        gbps(s->diag_sideband_bytes, elapsed));
	// The window's counters are zeroed after printing, so each line covers one window. This also
	// zeroes gap_max_ns and skips.skipped, so the summary from quiesce only covers time since the
	// last diagnostic line.
	s->gap_max_ns = 0;
	s->stale.refusals = 0;
	s->recipe.refusals = 0;
	s->skips.skipped = 0;
	s->diag_sideband_bytes = 0;
	s->diag_sideband_copies = 0;
	s->diag_sideband_skips = 0;
}

} // namespace

// There is no null check: callers must only call this while the split is active with a bridge.
bool
comp_d3d11_split_take_slot(struct comp_d3d11_split *split,
                           bool repaint,
                           struct comp_native_layout *lay,
                           int *out_slot,
                           struct ID3D11ShaderResourceView **out_atlas)
{
	struct comp_d3d11_split *s = split;
	struct comp_xbridge *xb = s->bridge;
	const uint64_t generation = s->layout.generation;
	const char *who = repaint ? "the repaint tick" : "the app frame";

	int picked = -1;
	int found = -1;
	// An application frame first takes the slot of the current layout generation. Failing that, it
	// takes a slot found for that generation's sequence, which comp_split_choose_slot marks as a
	// transition frame. A repaint skips both lookups and uses the current slot.
	if (!repaint) {
		picked = comp_xbridge_pick_slot(xb, generation);
		if (picked < 0) {
			found = comp_xbridge_find_slot_for_seq(xb, generation);
		}
	}
	struct comp_split_slot_choice choice;
	// The D3D11 profile lets an application frame with neither slot fall back to the current one.
	comp_split_choose_slot(&comp_split_profile_d3d11, repaint, picked, found, comp_xbridge_get_current_slot(xb),
	                       &choice);
	if (choice.transition_frame) {
		s->transition_frames++;
	}
	if (choice.make_current) {
		comp_xbridge_set_current_slot(xb, choice.slot);
	}
	// Cleared before any check, so comp_d3d11_split_note_skipped_present sees true only when this
	// call refused a superseded slot.
	s->last_refusal_superseded = false;
	if (choice.slot < 0) {
		return false;
	}
	const int slot = choice.slot;

	uint64_t slot_generation = 0;
	uint32_t sw = 0;
	uint32_t sh = 0;
	// A slot that cannot be read, or one composited under another layout generation, is refused.
	// comp_split_stale_note counts each refusal but logs only the first one for each generation.
	if (!comp_xbridge_get_egress_slot(xb, slot, &slot_generation, &sw, &sh) || slot_generation != generation) {
		s->last_refusal_superseded = true;
		if (comp_split_stale_note(&s->stale, generation)) {
			U_LOG_W("#918 R1: %s refused egress slot %d \xe2\x80\x94 its %ux%u content was composited under layout "
			        "generation %llu, the DP is now on generation %llu (%ux%u tiles of %ux%u). Weaving it is the "
			        "one-frame offset; presenting nothing holds the last good frame.",
			        who, slot, sw, sh, (unsigned long long)slot_generation, (unsigned long long)generation,
			        lay->tile_columns, lay->tile_rows, lay->view_width, lay->view_height);
		}
		return false;
	}
	// Example: a 3840x1080 slot under a 2x1 grid with 1280x720 views rewrites lay's view size to
	// 1920x1080.
	comp_split_fit_slot(sw, sh, lay->tile_columns, lay->tile_rows, &lay->view_width, &lay->view_height);

	// A repaint does not stall on a slot still being filled; an application frame goes on to the
	// GPU wait.
	if (repaint && !comp_xbridge_slot_ready(xb, slot)) {
		return false;
	}
	comp_xbridge_gpu_wait_slot(xb, slot);
	ID3D11ShaderResourceView *atlas = comp_xbridge_get_egress_texture(xb, slot);
	if (atlas == nullptr) {
		return false;
	}
	*out_atlas = atlas;
	*out_slot = slot;
	return true;
}

void
comp_d3d11_split_note_weave(struct comp_d3d11_split *split, const struct comp_native_layout *lay)
{
	struct comp_d3d11_split *s = split;
	const uint64_t now = (uint64_t)os_monotonic_get_ns();
	// The first weave (mark still 0) records no gap; later weaves keep the largest interval.
	if (s->last_weave_ns != 0 && now - s->last_weave_ns > s->gap_max_ns) {
		s->gap_max_ns = now - s->last_weave_ns;
	}
	s->last_weave_ns = now;
	split_diag(s, lay);
}

bool
comp_d3d11_split_recipe_admits(struct comp_d3d11_split *split,
                               int slot,
                               const struct comp_xbridge_frame_meta *meta,
                               uint32_t mode,
                               bool opaque,
                               uint64_t mask_id)
{
	bool log = false;
	// The slot's recorded composite mode and opacity must both equal the frame's, or the Local2D
	// composite is refused.
	if (comp_split_recipe_check(&split->recipe, meta->composite_mode, meta->opaque_present != 0, mode, opaque, mask_id,
	                            &log)) {
		return true;
	}
	if (log) {
		U_LOG_W("#918 Phase 2a: refused the composite on egress slot %d \xe2\x80\x94 its recipe (mode=%u "
		        "opaque=%d) is not the one this frame runs (mode=%u opaque=%d). The weave still went out; "
		        "only the 2D band is held for this frame. (total %llu)",
		        slot, meta->composite_mode, meta->opaque_present != 0 ? 1 : 0, mode, opaque ? 1 : 0,
		        (unsigned long long)split->recipe.refusals);
	}
	return false;
}

void
comp_d3d11_split_note_skipped_present(struct comp_d3d11_split *split, const char *who)
{
	struct comp_d3d11_split *s = split;
	// Every skip is counted, but the log line appears at most once a second.
	if (comp_split_skip_note(&s->skips, s->last_refusal_superseded, (uint64_t)os_monotonic_get_ns())) {
		U_LOG_W("D3D11 output-device split: %s had nothing woven \xe2\x80\x94 present SKIPPED, the panel holds the "
		        "last woven frame (%llu skips so far, %llu of them refusing a superseded layout) (#918)",
		        who, (unsigned long long)s->skips.skipped, (unsigned long long)s->skips.superseded);
	}
}
