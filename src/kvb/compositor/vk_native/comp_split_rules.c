// The output-device split's rules (comp_split_rules.h).
#include "comp_split_rules.h"

#include "u_debug.h"
#include "u_test_switches.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

// Unset means on. A value starting with 0, f, F, n or N means off, so "0", "false" and "no" all
// turn it off. So do the exact words "off", "OFF" and "Off"; any other value, such as "1" or "on",
// keeps it on.
bool
comp_split_weave_on_scanout_value(const char *value)
{
	if (value == NULL) {
		return true;
	}
	switch (value[0]) {
	case '0':
	case 'f':
	case 'F':
	case 'n':
	case 'N': return false;
	default: break;
	}
	return strcmp(value, "off") != 0 && strcmp(value, "OFF") != 0 && strcmp(value, "Off") != 0;
}

bool
comp_split_same_adapter_value(const char *value)
{
	// Unset, or any value whose first character is not '0', allows the same-adapter split.
	return value == NULL || value[0] != '0';
}

bool
comp_split_test_switch_value(const char *value)
{
	// Only the first character matters, so "1" and "10" both turn a test switch on.
	return value != NULL && value[0] == '1';
}

static const char *
option_text(const char *name, char *buf, size_t size)
{
	return u_debug_option_lookup(name, buf, size, NULL);
}

static bool
read_weave_on_scanout(void)
{
	char buf[64];
	return comp_split_weave_on_scanout_value(option_text("HVN_WEAVE_ON_SCANOUT", buf, sizeof(buf)));
}

static bool
read_same_adapter(void)
{
	char buf[64];
	return comp_split_same_adapter_value(option_text("HVN_SPLIT_SAME_ADAPTER", buf, sizeof(buf)));
}

// A software scanout adapter takes the same-adapter split only when the
// switch is set to something.
static bool
read_software_override(void)
{
	// Any non-empty value counts here, even one beginning with '0'. In that case read_same_adapter
	// has already refused the same-adapter split, so the override never comes into play.
	char buf[64];
	const char *v = option_text("HVN_SPLIT_SAME_ADAPTER", buf, sizeof(buf));
	return v != NULL && v[0] != '\0';
}

static bool
read_fail_stage_a(void)
{
	char buf[64];
	return comp_split_test_switch_value(u_test_switch_text(U_TEST_SWITCH_SPLIT_FAIL_STAGEA, buf, sizeof(buf)));
}

static bool
read_fake_dp_refuse(void)
{
	char buf[64];
	return comp_split_test_switch_value(u_test_switch_text(U_TEST_SWITCH_FAKE_DP_REFUSE, buf, sizeof(buf)));
}

U_DEBUG_GET_ONCE_IMPL(bool, weave_on_scanout_once, read_weave_on_scanout())
U_DEBUG_GET_ONCE_IMPL(bool, same_adapter_once, read_same_adapter())
U_DEBUG_GET_ONCE_IMPL(bool, software_override_once, read_software_override())
U_DEBUG_GET_ONCE_IMPL(bool, fail_stage_a_once, read_fail_stage_a())
U_DEBUG_GET_ONCE_IMPL(bool, fake_dp_refuse_once, read_fake_dp_refuse())

bool
comp_split_weave_on_scanout_enabled(void)
{
	return weave_on_scanout_once();
}

bool
comp_split_same_adapter_switch(void)
{
	return same_adapter_once();
}

bool
comp_split_test_fail_stage_a(void)
{
	return fail_stage_a_once();
}

bool
comp_split_test_fake_dp_refuse(void)
{
	return fake_dp_refuse_once();
}

void
comp_split_decide_env(const struct comp_split_inputs *in, const struct comp_split_env *env, struct comp_split_decision *out)
{
	// Zeroing sets every flag to 0. The default reason stays KILLED_BY_ENV when inputs are null or
	// disabled, and wanted stays 0, so no disabled line is logged.
	memset(out, 0, sizeof(*out));
	out->detail = "";
	out->reason = COMP_SPLIT_KILLED_BY_ENV;
	// Ingress mode is computed before any early return, so refused decisions carry it too.
	out->staged_ingress = env != NULL && env->ingress != NULL && strcmp(env->ingress, "staged") == 0;

	if (in == NULL || !in->enabled) {
		return;
	}
	out->wanted = 1;
	// A forced reason wins over every later check and becomes both the reason and the detail.
	if (in->forced_reason != NULL) {
		out->detail = in->forced_reason;
		out->reason = in->forced_reason;
		return;
	}
	if (!in->scanout_resolved) {
		out->detail = COMP_SPLIT_SCANOUT_UNRESOLVABLE;
		out->reason = COMP_SPLIT_SCANOUT_UNRESOLVABLE;
		return;
	}
	// Render and scanout on one adapter. With same-adapter disallowed, detail stays empty, so
	// comp_split_outcome_of gives no disabled line. A software scanout needs the override set to
	// anything non-empty.
	if (in->render_luid_low == in->scanout_luid_low && in->render_luid_high == in->scanout_luid_high) {
		out->same_adapter = 1;
		if (!in->allow_same_adapter) {
			out->reason = COMP_SPLIT_SAME_ADAPTER;
			return;
		}
		const bool forced_on = env != NULL && env->same_adapter != NULL && env->same_adapter[0] != '\0';
		if (in->scanout_software && !forced_on) {
			out->reason = COMP_SPLIT_SOFTWARE_SCANOUT;
			return;
		}
	}
	// Reached for different adapters, and for one adapter that passed both checks above.
	out->split = 1;
	out->scanout_luid_low = in->scanout_luid_low;
	out->scanout_luid_high = in->scanout_luid_high;
	out->detail = NULL;
	out->reason = NULL;
}

void
comp_split_decide(const struct comp_split_inputs *inputs, struct comp_split_decision *out)
{
	// buf must outlive env, because ingress points into it. Unlike the switches, the ingress text
	// is read on every call.
	char buf[64];
	struct comp_split_env env = {
	    // Only its presence matters here, read once like the switch itself.
	    .same_adapter = software_override_once() ? "1" : NULL,
	    .ingress = option_text("HVN_SPLIT_INGRESS", buf, sizeof(buf)),
	};
	comp_split_decide_env(inputs, &env, out);
}

// The first failing check wins: without timeline semaphores and without a window, the reason is
// COMP_SPLIT_NO_TIMELINE_SEMAPHORE.
const char *
comp_vk_split_forced_reason(bool timeline_semaphores,
                            bool has_hwnd,
                            bool shared_texture_session,
                            uint32_t panel_width,
                            uint32_t panel_height,
                            uint64_t render_luid)
{
	if (!timeline_semaphores) {
		return COMP_SPLIT_NO_TIMELINE_SEMAPHORE;
	}
	if (!has_hwnd) {
		return COMP_SPLIT_NO_HWND;
	}
	if (shared_texture_session) {
		return COMP_SPLIT_SHARED_TEXTURE_SESSION;
	}
	if (panel_width == 0 || panel_height == 0) {
		return COMP_SPLIT_NO_PANEL_DIMENSIONS;
	}
	if (render_luid == 0) {
		return COMP_SPLIT_RENDER_UNRESOLVABLE;
	}
	return NULL;
}

// Only the window and session checks apply here. stage_a resolves the render adapter itself and
// presets RENDER_UNRESOLVABLE when it cannot.
const char *
comp_d3d11_split_preset_reason(bool has_hwnd, bool shared_texture_session)
{
	if (!has_hwnd) {
		return COMP_SPLIT_NO_HWND;
	}
	if (shared_texture_session) {
		return COMP_SPLIT_SHARED_TEXTURE_SESSION;
	}
	return NULL;
}

const char *
comp_split_stage_a_detail(enum comp_split_stage_a_failure failure, const char *transport_error)
{
	switch (failure) {
	case COMP_SPLIT_FAIL_NONE: return "";
	case COMP_SPLIT_FAIL_DEVICE: return "D3D11CreateDevice failed";
	case COMP_SPLIT_FAIL_FACTORY: return "scanout DXGI factory unavailable";
	// The bridge's own reason is used when it has text; otherwise a fixed text.
	case COMP_SPLIT_FAIL_TRANSPORT:
		return transport_error != NULL && transport_error[0] != '\0' ? transport_error
		                                                             : "cross-adapter heap unsupported";
	case COMP_SPLIT_FAIL_EGRESS: return "egress share failed";
	case COMP_SPLIT_FAIL_DP: return "the display processor declined a weaver on the scanout adapter";
	case COMP_SPLIT_FAIL_TARGET: return "scanout swapchain creation failed";
	case COMP_SPLIT_FAIL_TEST: return "HVN_TEST_SPLIT_FAIL_STAGEA=1 (test switch)";
	}
	return "";
}

const char *
comp_split_stage_a_code(enum comp_split_stage_a_failure failure)
{
	if (failure == COMP_SPLIT_FAIL_NONE) {
		return NULL;
	}
	// A display-processor refusal has its own code; every other stage A failure shares
	// STAGE_A_FAILED.
	return failure == COMP_SPLIT_FAIL_DP ? COMP_SPLIT_DP_REFUSED_SCANOUT : COMP_SPLIT_STAGE_A_FAILED;
}

const char *
comp_split_retire_code(const char *code)
{
	// Null or empty codes become STAGE_A_FAILED, so a retired split always carries some code.
	return code != NULL && code[0] != '\0' ? code : COMP_SPLIT_STAGE_A_FAILED;
}

// Behaviour choices read across the split's files. The D3D11 profile below sets each of these
// fields differently.
const struct comp_split_profile comp_split_profile_vk = {
    .layout_key_has_views = false,
    .empty_layout_ignored = false,
    .app_weave_falls_back_to_current = false,
    .backdrop_format = 87, // B8G8R8A8_UNORM
    .view_copy_in_plane_format = true,
    .view_zero_source_never_reused = false,
    .view_alloc_failure_final = true,
    .view_bytes_by_format = false,
    .crop_view_in_source_format = true,
    .crop_logged = false,
    .composite_mask_before_plane = false,
    .composite_default_mask = COMP_SPLIT_DEFAULT_MASK_RASTER,
    .composite_dst_clip_or_whole = false,
    .composite_runs_frame_recipe = false,
};

const struct comp_split_profile comp_split_profile_d3d11 = {
    .layout_key_has_views = true,
    .empty_layout_ignored = true,
    .app_weave_falls_back_to_current = true,
    .backdrop_format = 28, // R8G8B8A8_UNORM
    .view_copy_in_plane_format = false,
    .view_zero_source_never_reused = true,
    .view_alloc_failure_final = false,
    .view_bytes_by_format = true,
    .crop_view_in_source_format = false,
    .crop_logged = true,
    .composite_mask_before_plane = true,
    .composite_default_mask = COMP_SPLIT_DEFAULT_MASK_PREPARED,
    .composite_dst_clip_or_whole = true,
    .composite_runs_frame_recipe = true,
};

void
comp_split_outcome_of(const struct comp_split_decision *d,
                      enum comp_split_stage_a_failure failure,
                      const char *bridge_reason,
                      struct comp_split_outcome *out)
{
	out->disabled_detail = NULL;
	out->code = NULL;
	// A missing decision is reported as a stage A failure with no detail line.
	if (d == NULL) {
		out->code = COMP_SPLIT_STAGE_A_FAILED;
		return;
	}
	if (!d->split) {
		out->code = d->reason;
		// The same-adapter refusals have their own lines; the switch being
		// off has the weave placement's.
		if (!d->same_adapter && d->wanted && d->detail != NULL && d->detail[0] != '\0') {
			out->disabled_detail = d->detail;
		}
		return;
	}
	// Split engaged and built: code and detail both stay NULL.
	if (failure == COMP_SPLIT_FAIL_NONE) {
		return;
	}
	out->code = comp_split_stage_a_code(failure);
	out->disabled_detail = comp_split_stage_a_detail(failure, bridge_reason);
}

uint64_t
comp_split_layout_key(const struct comp_split_profile *profile, uint32_t columns, uint32_t rows, uint32_t views)
{
	// Columns sit above rows, 20 bits apart. With views, the grid shifts up another 20 bits: 2
	// columns, 1 row and 2 views give 0x20000100002.
	const uint64_t grid = ((uint64_t)columns << 20) | (uint64_t)rows;
	return profile->layout_key_has_views ? (grid << 20) | (uint64_t)views : grid;
}

bool
comp_split_layout_note(struct comp_split_layout *layout,
                       const struct comp_split_profile *profile,
                       uint32_t columns,
                       uint32_t rows,
                       uint32_t views)
{
	// Under the D3D11 profile, a zero column, row or view count leaves the layout untouched.
	if (profile->empty_layout_ignored && (columns == 0 || rows == 0 || views == 0)) {
		return false;
	}
	const uint64_t key = comp_split_layout_key(profile, columns, rows, views);
	// An unchanged key keeps the generation. The zeroed record starts at key 0, so the first
	// non-empty layout always bumps the generation, and slots from older generations are refused
	// from then on.
	if (key == layout->key) {
		return false;
	}
	layout->generation += 1;
	layout->key = key;
	layout->columns = columns;
	layout->rows = rows;
	return true;
}

void
comp_split_choose_slot(const struct comp_split_profile *profile,
                       bool repaint,
                       int picked,
                       int found_for_seq,
                       int current,
                       struct comp_split_slot_choice *out)
{
	out->slot = -1;
	out->make_current = false;
	out->transition_frame = false;
	// An application frame prefers the slot picked for its generation; next, one found for the
	// sequence, which is marked a transition frame. Both become current. With neither, it returns
	// -1 unless the profile falls back to the current slot.
	if (!repaint) {
		if (picked >= 0) {
			out->slot = picked;
			out->make_current = true;
			return;
		}
		if (found_for_seq >= 0) {
			out->slot = found_for_seq;
			out->make_current = true;
			out->transition_frame = true;
			return;
		}
		if (!profile->app_weave_falls_back_to_current) {
			return;
		}
	}
	// Repaints always land here; the current slot is used but not made current again.
	out->slot = current >= 0 ? current : -1;
}

void
comp_split_fit_slot(uint32_t slot_width,
                    uint32_t slot_height,
                    uint32_t columns,
                    uint32_t rows,
                    uint32_t *view_width,
                    uint32_t *view_height)
{
	// Any zero leaves the view size alone. So does an exact match. Otherwise integer division fits
	// it: a 3841-wide slot over 2 columns gives 1920.
	if (slot_width == 0 || slot_height == 0 || columns == 0 || rows == 0) {
		return;
	}
	if (slot_width == *view_width * columns && slot_height == *view_height * rows) {
		return;
	}
	*view_width = slot_width / columns;
	*view_height = slot_height / rows;
}

bool
comp_split_stale_note(struct comp_split_stale *stale, uint64_t generation)
{
	stale->refusals++;
	// Plus one keeps generation 0 distinct from the zeroed field. Every refusal is counted, but
	// only the first for each generation is logged.
	if (stale->logged_generation_plus_one == generation + 1) {
		return false;
	}
	stale->logged_generation_plus_one = generation + 1;
	return true;
}

#define NS_PER_SECOND 1000000000ull

bool
comp_split_once_per_second(uint64_t *last_ns, uint64_t now_ns)
{
	// A zero mark means never fired, so the first call always passes; after that, calls pass at
	// most once per second.
	if (*last_ns != 0 && now_ns - *last_ns < NS_PER_SECOND) {
		return false;
	}
	// A clock at 0 would look like "never": keep a non-zero mark.
	*last_ns = now_ns != 0 ? now_ns : 1;
	return true;
}

bool
comp_split_skip_note(struct comp_split_skips *skips, bool superseded, uint64_t now_ns)
{
	skips->skipped++;
	if (superseded) {
		skips->superseded++;
	}
	// The superseded count is a subset of skipped; only the log is rate-limited.
	return comp_split_once_per_second(&skips->last_log_ns, now_ns);
}

bool
comp_split_recipe_check(struct comp_split_recipe *recipe,
                        uint32_t slot_mode,
                        bool slot_opaque,
                        uint32_t mode,
                        bool opaque,
                        uint64_t mask_id,
                        bool *out_log)
{
	*out_log = false;
	if (slot_mode == mode && slot_opaque == opaque) {
		return true;
	}
	recipe->refusals++;
	// A zero mask id logs every refusal. Otherwise only a change of mask logs: mask 5 refused
	// twice logs once, then mask 7 logs, and going back to 5 logs again.
	if (mask_id == 0 || mask_id != recipe->logged_mask) {
		*out_log = true;
		recipe->logged_mask = mask_id;
	}
	return false;
}

bool
comp_split_clamp_to_panel(uint32_t *width, uint32_t *height, uint32_t panel_width, uint32_t panel_height)
{
	bool clamped = false;
	// A panel size of 0 means no limit on that axis.
	if (panel_width != 0 && *width > panel_width) {
		*width = panel_width;
		clamped = true;
	}
	if (panel_height != 0 && *height > panel_height) {
		*height = panel_height;
		clamped = true;
	}
	return clamped;
}

bool
comp_split_keyed_mutex_skip_logged(uint64_t skip)
{
	// Logs skip 1, then 301, 601 and so on; skip 0 never logs.
	return skip != 0 && (skip - 1) % 300 == 0;
}

#define FOLLOW_GRACE_NS 500000000ull
#define FOLLOW_REPEAT_NS 5000000000ull

bool
comp_split_follow_step(struct comp_split_follow *f,
                       uint32_t client_width,
                       uint32_t client_height,
                       uint32_t chain_width,
                       uint32_t chain_height,
                       uint64_t now_ns,
                       uint64_t *out_age_ms)
{
	if (out_age_ms != NULL) {
		*out_age_ms = 0;
	}
	// A zero client size or a matching size ends the measurement. last_warning_ns is kept, so the
	// repeat spacing still holds across mismatches.
	if (client_width == 0 || client_height == 0 || (client_width == chain_width && client_height == chain_height)) {
		f->mismatch_since_ns = 0;
		return false;
	}
	// The first mismatched frame only starts the clock and resets the frame count.
	if (f->mismatch_since_ns == 0) {
		// A clock at exactly 0 still starts a measurement.
		f->mismatch_since_ns = now_ns != 0 ? now_ns : 1;
		f->mismatch_frames = 0;
		return false;
	}
	f->mismatch_frames += 1;
	const uint64_t age = now_ns > f->mismatch_since_ns ? now_ns - f->mismatch_since_ns : 0;
	// Example: a mismatch started at 0 ns and seen again at 600 ms passes the 500 ms grace and
	// warns with age 600. The next warning comes no sooner than 5 s later.
	if (age < FOLLOW_GRACE_NS) {
		return false;
	}
	if (f->last_warning_ns != 0 && now_ns - f->last_warning_ns < FOLLOW_REPEAT_NS) {
		return false;
	}
	f->last_warning_ns = now_ns != 0 ? now_ns : 1;
	if (out_age_ms != NULL) {
		*out_age_ms = age / 1000000ull;
	}
	return true;
}

bool
comp_split_hud_origin(uint32_t chain_width,
                      uint32_t chain_height,
                      uint32_t image_width,
                      uint32_t image_height,
                      uint32_t *out_x,
                      uint32_t *out_y)
{
	// The image needs a 10-pixel margin. Sizes are widened to 64 bits so image+10 cannot wrap.
	// Example: a 1920x1080 chain with a 200x100 image gives x=10, y=970.
	if (image_width == 0 || image_height == 0 || (uint64_t)chain_width < (uint64_t)image_width + 10 ||
	    (uint64_t)chain_height < (uint64_t)image_height + 10) {
		return false;
	}
	*out_x = 10;
	*out_y = chain_height - image_height - 10;
	return true;
}

void
comp_split_frame_meta_fill(const struct comp_split_frame_state *st, struct comp_xbridge_frame_meta *out)
{
	memset(out, 0, sizeof(*out));
	const bool l2d = st->local2d_present != 0;
	out->local2d_present = l2d ? 1 : 0;
	out->composite_mode = st->composite_mode;
	out->mask_selector_plus1 = st->mask_selector_plus1;
	out->opaque_present = st->opaque_present != 0 ? 1 : 0;
	// Without Local2D, the region is the whole content and the destination rectangle stays zero.
	out->region_width = l2d ? st->region_width : st->content_width;
	out->region_height = l2d ? st->region_height : st->content_height;
	out->backdrop_width = st->backdrop_width;
	out->backdrop_height = st->backdrop_height;
	out->dst_x = l2d ? st->dst_x : 0;
	out->dst_y = l2d ? st->dst_y : 0;
	out->dst_width = l2d ? st->dst_width : 0;
	out->dst_height = l2d ? st->dst_height : 0;
}

bool
comp_split_tile_size(uint32_t content_width,
                     uint32_t content_height,
                     uint32_t columns,
                     uint32_t rows,
                     uint32_t *out_tile_width,
                     uint32_t *out_tile_height)
{
	// A zero count is divided as 1. The result is false when a tile would be 0 wide or tall, such
	// as 3-pixel content over 4 columns.
	const uint32_t tw = content_width / (columns != 0 ? columns : 1);
	const uint32_t th = content_height / (rows != 0 ? rows : 1);
	*out_tile_width = tw;
	*out_tile_height = th;
	return tw != 0 && th != 0;
}

bool
comp_split_crop_needed(uint32_t egress_width, uint32_t egress_height, uint32_t content_width, uint32_t content_height)
{
	return egress_width > content_width || egress_height > content_height;
}

void
comp_split_ring_size(uint32_t max_atlas_width,
                     uint32_t max_atlas_height,
                     uint32_t deposit_width,
                     uint32_t deposit_height,
                     uint32_t *out_width,
                     uint32_t *out_height)
{
	// Known mode sizes win; if either is 0, the deposit's size is used for both.
	const bool known = max_atlas_width != 0 && max_atlas_height != 0;
	*out_width = known ? max_atlas_width : deposit_width;
	*out_height = known ? max_atlas_height : deposit_height;
}

const char *
comp_split_ingress_mode_name(uint32_t mode)
{
	switch (mode) {
	case 1: return "direct";
	case 2: return "staged";
	case 3: return "adaptive";
	default: return "none";
	}
}

#define REPORT_PERIOD_NS 10000000000ull

bool
comp_split_report_due(uint64_t last_report_ns, uint64_t now_ns)
{
	// The report is due after 10 s. A clock behind the last mark never makes it due.
	return now_ns >= last_report_ns && now_ns - last_report_ns >= REPORT_PERIOD_NS;
}

int
comp_split_format_report(char *buf, size_t size, const struct comp_split_report *r)
{
	// Bridge bytes are shown in KB by integer division, so anything under 1024 bytes prints 0.
	return snprintf(buf, size,
	                "[RENDER] split=1 xb_kb=%llu xb_degraded=%d no_slot=%llu out_crop=%llu ingress=%s "
	                "ing_direct=%llu ing_staged=%llu ing_rebind=%llu ing_churn=%llu ing_leak=%llu window_s=10",
	                (unsigned long long)(r->bridge_bytes / 1024u), r->degraded,
	                (unsigned long long)r->no_slot_weaves, (unsigned long long)r->crops,
	                comp_split_ingress_mode_name(r->ingress_mode), (unsigned long long)r->ingress_direct,
	                (unsigned long long)r->ingress_staged, (unsigned long long)r->ingress_rebinds,
	                (unsigned long long)r->ingress_churn, (unsigned long long)r->ingress_leaks);
}

int
comp_split_format_plane_report(char *buf,
                               size_t size,
                               const char *plane,
                               uint64_t bytes,
                               uint64_t copies,
                               uint64_t skips,
                               int half_rate)
{
	return snprintf(buf, size, "[RENDER] plane=%s kb=%llu copies=%llu skips=%llu half_rate=%d window_s=10", plane,
	                (unsigned long long)(bytes / 1024u), (unsigned long long)copies, (unsigned long long)skips,
	                half_rate);
}

int
comp_split_format_sideband_report(char *buf, size_t size, uint64_t copies, uint64_t skips, uint64_t bytes)
{
	return snprintf(buf, size, "[RENDER] sideband copies=%llu skips=%llu kb=%llu window_s=10",
	                (unsigned long long)copies, (unsigned long long)skips, (unsigned long long)(bytes / 1024u));
}
