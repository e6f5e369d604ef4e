// The per-client commit's device-free decisions
// (comp_d3d11_service_commit_rules.h).
#include "comp_d3d11_service_commit_rules.h"

#include <stdlib.h>
#include <string.h>

/*
 * Zero-copy.
 */

static bool
tiled_like_mode(const struct svc_zero_copy_input *in)
{
	// Zero-copy needs the client's texture to already be the active mode's atlas: at least the
	// mode's view count, exactly the atlas size, and each view's rectangle on its own grid tile.
	if (in->view_count < in->mode_view_count) {
		return false;
	}
	if (in->texture_width != in->mode_atlas_width || in->texture_height != in->mode_atlas_height) {
		return false;
	}
	// A column count of 0 counts as 1, so the modulo and division below never divide by zero.
	// Example: 2 columns of 1920x1080 views puts view 1 at (1920, 0) and view 2 at (0, 1080).
	const uint32_t cols = in->mode_tile_columns == 0 ? 1 : in->mode_tile_columns;
	const int32_t w = (int32_t)in->mode_view_width;
	const int32_t h = (int32_t)in->mode_view_height;
	// rects has 8 entries, so at most 8 views are compared.
	for (uint32_t i = 0; i < in->mode_view_count && i < 8; i++) {
		const struct svc_rect *r = &in->rects[i];
		if (r->x != w * (int32_t)(i % cols) || r->y != h * (int32_t)(i / cols) || r->w != w || r->h != h) {
			return false;
		}
	}
	return true;
}

const char *
svc_rule_zero_copy_reason(const struct svc_zero_copy_input *in)
{
	// The checks run in a fixed order and the first that applies names the reason. A frame with
	// both UI layers and an active workspace reports "ui_layers", and only the final return gives
	// "ok".
	if (in->has_ui) {
		return "ui_layers";
	}
	if (in->has_window_space) {
		return "window_space_layers";
	}
	if (in->has_zones) {
		return "zones_layers";
	}
	if (in->projection_layers > 1) {
		return "multi_projection";
	}
	if (!in->all_eligible) {
		return "view_ineligible";
	}
	if (in->workspace_active) {
		return "workspace_mode";
	}
	// The texture is read in place only when some view is sRGB or the legacy UNORM encoding is
	// set.
	if (!in->any_srgb && !in->legacy_unorm) {
		return "color_needs_encode";
	}
	// A single view, or several views all in view 0's texture, passes this check.
	if (in->view_count > 1 && in->views_unique) {
		return "view_unique_textures";
	}
	if (!in->mode_valid) {
		return "no_active_mode";
	}
	if (!tiled_like_mode(in)) {
		return "tiling_mismatch";
	}
	if (in->srv_failed) {
		return "srv_create_failed";
	}
	return "ok";
}

uint32_t
svc_rule_zero_copy_format(uint32_t f)
{
	// {typeless or sRGB, typed}
	static const uint32_t map[][2] = {
	    {1, 2},   {9, 10},  {19, 21}, {23, 24}, {27, 28}, {29, 28}, {33, 34}, {39, 41},
	    {44, 46}, {48, 49}, {53, 56}, {60, 61}, {90, 87}, {91, 87}, {92, 88},
	};
	// Linear search over the pair table; a format with no entry comes back unchanged.
	for (size_t i = 0; i < sizeof(map) / sizeof(map[0]); i++) {
		if (map[i][0] == f) {
			return map[i][1];
		}
	}
	return f;
}

bool
svc_rule_is_srgb_format(uint32_t f)
{
	return f == 29 || f == 72 || f == 75 || f == 78 || f == 91 || f == 93 || f == 99;
}

/*
 * Atlas geometry.
 */

struct svc_view_placement
svc_rule_view_placement(uint32_t view,
                        uint32_t columns,
                        uint32_t tile_w,
                        uint32_t tile_h,
                        struct svc_rect rect,
                        uint32_t override_w,
                        uint32_t override_h)
{
	// Zeroing leaves dst_w x dst_h at 0 x 0 and scaled false, which means a copy at the source
	// size unless the source outgrows the tile below.
	struct svc_view_placement p;
	memset(&p, 0, sizeof(p));
	const uint32_t cols = columns == 0 ? 1 : columns;
	p.src = rect;
	// The override replaces only the size, and only when both sides are non-zero; the origin stays
	// the rectangle's.
	if (override_w != 0 && override_h != 0) {
		p.src.w = (int32_t)override_w;
		p.src.h = (int32_t)override_h;
	}
	// Example: view 3 with 2 columns and 960x1080 tiles lands at (960, 1080).
	p.dst_x = tile_w * (view % cols);
	p.dst_y = tile_h * (view / cols);
	if (p.src.w > (int32_t)tile_w || p.src.h > (int32_t)tile_h) {
		p.scaled = true;
		p.dst_w = tile_w;
		p.dst_h = tile_h;
	}
	return p;
}

struct svc_crop_copy
svc_rule_crop_copy(uint32_t tile, uint32_t columns, uint32_t rows, uint32_t src_w, uint32_t src_h, uint32_t view_w, uint32_t view_h)
{
	const uint32_t cols = columns == 0 ? 1 : columns;
	const uint32_t rws = rows == 0 ? 1 : rows;
	struct svc_crop_copy c;
	// The source pitch comes from the source atlas and the destination pitch from view_w, which
	// compacts the atlas. Example: a 3840x2160 source, a 2x2 grid, 1280x720 views and tile 3 give
	// src (1920, 1080) and dst (1280, 720).
	c.src_x = (src_w / cols) * (tile % cols);
	c.src_y = (src_h / rws) * (tile / cols);
	c.dst_x = view_w * (tile % cols);
	c.dst_y = view_h * (tile / cols);
	c.w = view_w;
	c.h = view_h;
	return c;
}

/*
 * UI layers.
 */

bool
svc_rule_eye_visible(uint32_t visibility, uint32_t view, uint32_t views)
{
	// With more than two views, left takes the first half rounded up and right the second half, so
	// 5 views give left 0..2 and right 2..4, and view 2 is in both. With one or two views, even
	// views are left and odd views are right.
	switch (visibility) {
	case 3: return true;
	case 1: return views > 2 ? view < (views + 1) / 2 : (view % 2) == 0;
	case 2: return views > 2 ? view >= views / 2 : (view % 2) == 1;
	default: return false;
	}
}

/*
 * Presenters.
 */

struct svc_presenter_choice
svc_rule_presenter(const struct svc_presenter_input *in)
{
	struct svc_presenter_choice c = {SVC_PRESENTER_SERVICE_WINDOW, SVC_RULE_LEGACY_NONE, false};
	// Only a legacy standalone client outside an active workspace takes the legacy branch further
	// down.
	const bool workspace_regime = in->workspace_active || !in->legacy_standalone;
	if (workspace_regime) {
		if ((in->workspace_active && in->legacy_standalone) || !in->window) {
			return c;
		}
		if (in->app_window && (in->transparent || in->client_presents)) {
			// Without shared textures the client could not read its output:
			// the service window shows it instead.
			if (in->texture_sharing && in->creation_ok) {
				c.presenter = SVC_PRESENTER_CLIENT_TEXTURE;
			} else {
				// Only a transparent session is flagged as an opaque fallback; an opaque client
				// that presents its own frames simply stays on the service window.
				c.opaque_fallback = in->transparent;
			}
			return c;
		}
		if (in->creation_ok) {
			c.presenter = SVC_PRESENTER_APP_HWND;
		}
		return c;
	}
	// The legacy standalone path: an output of the client's own.
	c.legacy = SVC_RULE_LEGACY_WINDOW_CHAIN;
	// Here presenter stays the service window. A transparent client with its own window needs
	// texture sharing, one without needs DirectComposition, and an opaque one keeps the window
	// chain.
	if (in->transparent && in->app_window) {
		if (in->texture_sharing) {
			c.legacy = SVC_RULE_LEGACY_SHARED_TEXTURE;
		} else {
			c.opaque_fallback = true;
		}
	} else if (in->transparent) {
		if (in->composition) {
			c.legacy = SVC_RULE_LEGACY_COMPOSITION;
		} else {
			c.opaque_fallback = true;
		}
	}
	return c;
}

/*
 * HUD.
 */

struct svc_box
svc_rule_hud_box(uint32_t window_height, uint32_t hud_width, uint32_t hud_height, uint32_t bb_width, uint32_t bb_height)
{
	struct svc_box b = {10, 0, 0, 0};
	// Widening to 64 bits keeps hud_height + 10 from wrapping. Example: a 600-high window with a
	// 100-high HUD gives y = 490.
	if ((uint64_t)window_height > (uint64_t)hud_height + 10) {
		b.y = window_height - hud_height - 10;
	}
	// An origin outside the back buffer returns a 0 x 0 box; this check also keeps the
	// subtractions below from wrapping.
	if (b.x >= bb_width || b.y >= bb_height) {
		return b;
	}
	// Each side is clamped to what remains past the origin: a 400-wide back buffer and a 500-wide
	// HUD give w = 390.
	b.w = hud_width < bb_width - b.x ? hud_width : bb_width - b.x;
	b.h = hud_height < bb_height - b.y ? hud_height : bb_height - b.y;
	return b;
}

static void
copy_bounded(char *dst, const uint8_t *src, size_t size)
{
	size_t n = 0;
	// At most size - 1 bytes are copied and a terminator is always written, so a field without a
	// zero yields its first size - 1 bytes.
	while (n + 1 < size && src[n] != 0) {
		n++;
	}
	memcpy(dst, src, n);
	dst[n] = '\0';
}

void
svc_rule_read_bridge_hud(const void *view, size_t view_size, struct svc_bridge_hud *out)
{
	// Zeroing first means every early return leaves valid false and no lines.
	memset(out, 0, sizeof(*out));
	if (view == NULL || view_size < SVC_BRIDGE_HUD_SIZE) {
		return;
	}
	const uint8_t *b = (const uint8_t *)view;
	uint32_t magic = 0, visible = 0, lines = 0;
	// memcpy from fixed offsets (magic at 0, visible at 8, line count at 12) needs no alignment in
	// the view.
	memcpy(&magic, b, 4);
	memcpy(&visible, b + 8, 4);
	memcpy(&lines, b + 12, 4);
	if (magic != SVC_BRIDGE_HUD_MAGIC) {
		return;
	}
	out->valid = true;
	out->visible = visible != 0;
	// The line count is capped at 8. Each line is 144 bytes from offset 16, a 16-byte key then 128
	// bytes of text; 16 + 8 * 144 = 1168 matches the size checked above.
	out->line_count = lines < SVC_BRIDGE_HUD_LINES ? lines : SVC_BRIDGE_HUD_LINES;
	for (uint32_t i = 0; i < out->line_count; i++) {
		const uint8_t *line = b + 16 + 144 * i;
		copy_bounded(out->keys[i], line, 16);
		copy_bounded(out->texts[i], line + 16, 128);
	}
}

/*
 * A frame of UI layers only.
 */

static uint32_t
cut(uint32_t v, uint32_t limit)
{
	// A limit of 0 means unknown and leaves v as it is.
	return limit != 0 && limit < v ? limit : v;
}

struct svc_ui_only
svc_rule_ui_only_content(bool hw_3d,
                         uint32_t columns,
                         uint32_t rows,
                         uint32_t atlas_w,
                         uint32_t atlas_h,
                         uint32_t view_w,
                         uint32_t view_h,
                         uint32_t output_w,
                         uint32_t output_h,
                         uint32_t panel_w,
                         uint32_t panel_h)
{
	struct svc_ui_only u;
	// 2D forces a 1 x 1 grid whatever the mode; in 3D a zero count also becomes 1.
	u.columns = hw_3d && columns != 0 ? columns : 1;
	u.rows = hw_3d && rows != 0 ? rows : 1;
	u.views = u.columns * u.rows;
	if (atlas_w != 0 && atlas_h != 0) {
		u.content_width = atlas_w / u.columns;
		u.content_height = atlas_h / u.rows;
	} else {
		u.content_width = view_w;
		u.content_height = view_h;
	}
	if (!hw_3d) {
		u.content_width = cut(cut(u.content_width, output_w), panel_w);
		u.content_height = cut(cut(u.content_height, output_h), panel_h);
	}
	return u;
}

/*
 * The atlas of a client window.
 */

struct svc_atlas_size
svc_rule_window_atlas(uint32_t window_w, uint32_t window_h, uint32_t panel_w, uint32_t panel_h, uint32_t columns, uint32_t rows)
{
	struct svc_atlas_size a = {0.0f, 0, 0, 0, 0};
	// A panel of unknown size gives ratio 0 and an all-zero atlas.
	if (panel_w == 0 || panel_h == 0) {
		return a;
	}
	const uint32_t cols = columns == 0 ? 1 : columns;
	const uint32_t rws = rows == 0 ? 1 : rows;
	// The smaller share, kept as a fraction so that the truncation is exact.
	uint64_t num = 1, den = 1;
	// Comparing by 64-bit cross-multiplication finds the smaller share without dividing. Example:
	// a 1920x1080 window on a 3840x2160 panel in 2 x 1 tiles gives 1920/3840, a view of 960x1080
	// and an atlas of 1920x1080.
	if ((uint64_t)window_w * panel_h <= (uint64_t)window_h * panel_w) {
		if (window_w < panel_w) {
			num = window_w;
			den = panel_w;
		}
	} else if (window_h < panel_h) {
		num = window_h;
		den = panel_h;
	}
	a.ratio = (float)((double)num / (double)den);
	a.view_width = (uint32_t)((uint64_t)(panel_w / cols) * num / den);
	a.view_height = (uint32_t)((uint64_t)(panel_h / rws) * num / den);
	a.atlas_width = a.view_width * cols;
	a.atlas_height = a.view_height * rws;
	return a;
}

/*
 * Pacing and the frame witness.
 */

enum svc_pace_mode
svc_rule_pace_mode(const char *value)
{
	// Only the first character is read, so "20" means clock and "05" means none.
	if (value != NULL && value[0] == '0') {
		return SVC_PACE_NONE;
	}
	if (value != NULL && value[0] == '2') {
		return SVC_PACE_CLOCK;
	}
	return SVC_PACE_SLEEP;
}

int64_t
svc_rule_pace_period_ns(float refresh_hz)
{
	// At 60 Hz, 1e9 / 60 truncates to 16666666 ns.
	const double hz = refresh_hz > 0.0f ? (double)refresh_hz : 60.0;
	return (int64_t)(1e9 / hz);
}

int64_t
svc_rule_pace_sleep(int64_t *deadline_ns, int64_t now_ns, int64_t period_ns)
{
	// A deadline of 0 means pacing has not started. If the deadline is 5.5 ms ahead, the sleep is
	// 5 ms and the deadline moves one period on; when now is more than a period past it, pacing
	// restarts from now.
	if (*deadline_ns != 0 && *deadline_ns + period_ns >= now_ns) {
		int64_t sleep_ns = *deadline_ns - now_ns;
		sleep_ns = sleep_ns > 0 ? (sleep_ns / 1000000) * 1000000 : 0;
		*deadline_ns += period_ns;
		return sleep_ns;
	}
	*deadline_ns = now_ns + period_ns;
	return 0;
}

uint32_t
svc_rule_frame_witness_seconds(const char *value)
{
	if (value == NULL || value[0] == '\0') {
		return 0;
	}
	char *end = NULL;
	const long v = strtol(value, &end, 10);
	// The whole string must be a base-10 number, so "5s" gives 0.
	if (end == value || *end != '\0' || v <= 0 || v > 60) {
		return 0;
	}
	return v == 1 ? 5 : (uint32_t)v;
}

/*
 * Mode decisions.
 */

int32_t
svc_rule_requested_mode(uint32_t property, uint32_t mode_count, uint32_t active_mode)
{
	if (property == 0) {
		return -1;
	}
	const uint32_t index = property - 1;
	// Example: property 3 with 4 modes and active mode 1 gives 2; property 2 gives -1 because it
	// names the active mode.
	if (index >= mode_count || index == active_mode) {
		return -1;
	}
	return (int32_t)index;
}

bool
svc_rule_recent_change(int64_t change_ns, int64_t now_ns)
{
	// A change exactly 2 s ago is no longer recent.
	return change_ns > 0 && now_ns - change_ns < 2000000000LL;
}

enum svc_vendor_action
svc_rule_vendor_action(const struct svc_vendor_input *in)
{
	if (in->wish_mask || !in->have_state) {
		return SVC_VENDOR_NOTHING;
	}
	const bool quiet = !in->flip_busy && !in->recent;
	if (in->workspace_active) {
		// The runtime's state is re-asserted, never followed.
		return in->hw_3d != in->vendor_3d && quiet && in->multi_exists ? SVC_VENDOR_REASSERT_WORKSPACE
		                                                               : SVC_VENDOR_NOTHING;
	}
	// Outside a workspace, a panel owner whose hardware is 3D while the vendor reports 2D is
	// pushed back to 3D before any following. Otherwise a mismatch is followed through the bridge,
	// or without one only when the head has modes.
	if (!in->bridge && !in->device_lost && in->dp_exists && in->hw_3d && !in->vendor_3d && quiet &&
	    in->owns_panel) {
		return SVC_VENDOR_REASSERT_3D;
	}
	if (in->hw_3d != in->vendor_3d && quiet) {
		if (in->bridge) {
			return SVC_VENDOR_FOLLOW_BRIDGE;
		}
		if (in->head_has_modes) {
			return SVC_VENDOR_FOLLOW;
		}
	}
	return SVC_VENDOR_NOTHING;
}

bool
svc_rule_deferred_3d(const struct svc_deferred_input *in, uint32_t *counter, bool *out_done)
{
	*out_done = in->done;
	// Any disqualifier returns without counting, so the counter holds its value until the commit
	// is eligible again.
	if (in->workspace_active || in->bridge || in->zone_layers || in->wish_mask || in->done || in->device_lost ||
	    !in->dp_exists || !in->system_devices || !in->owns_panel) {
		return false;
	}
	(*counter)++;
	// Commits 1 to 89 only count. The 90th finishes the step whatever the panel shows, and it
	// forces 3D only when the panel is 2D.
	if (*counter <= 89) {
		return false;
	}
	*out_done = true;
	return !in->panel_3d;
}

bool
svc_rule_compose_formats(uint32_t atlas_format, uint32_t *out_storage, uint32_t *out_rtv)
{
	switch (atlas_format) {
	case 27: // R8G8B8A8 typeless, UNORM, sRGB
	case 28:
	case 29:
		*out_storage = 27;
		*out_rtv = 29;
		return true;
	case 87: // B8G8R8A8 UNORM, typeless, sRGB
	case 90:
	case 91:
		*out_storage = 90;
		*out_rtv = 91;
		return true;
	default: return false;
	}
}

uint32_t
svc_rule_later_layers(bool window_space, uint32_t projection_layers, bool ui, bool zones)
{
	// Example: window-space layers, 3 projection layers and UI, without zones, give 1 + 2 + 1 = 4.
	return (window_space ? 1u : 0u) + (projection_layers > 1 ? projection_layers - 1 : 0u) + (ui ? 1u : 0u) +
	       (zones ? 1u : 0u);
}

bool
svc_rule_use_compose_target(bool legacy_unorm, uint32_t later_layers, bool any_srgb)
{
	return !legacy_unorm && (later_layers > 0 || !any_srgb);
}

void
svc_rule_copy_back_record(struct svc_copy_back *cb, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
	// Past the eighth box nothing more is stored, and the flag asks for a whole-target copy.
	if (cb->count >= SVC_COPY_BACK_BOXES) {
		cb->full = true;
		return;
	}
	struct svc_copy_box *b = &cb->boxes[cb->count++];
	b->left = x;
	b->top = y;
	b->right = x + w;
	b->bottom = y + h;
}

uint32_t
svc_rule_copy_back_boxes(const struct svc_copy_back *cb, uint32_t target_w, uint32_t target_h,
                         struct svc_copy_box out[SVC_COPY_BACK_BOXES])
{
	uint32_t n = 0;
	if (cb->full) {
		// A return of 0 here means copy everything; cb->full tells it apart from nothing being
		// drawn.
		return 0;
	}
	for (uint32_t i = 0; i < cb->count && i < SVC_COPY_BACK_BOXES; i++) {
		struct svc_copy_box b = cb->boxes[i];
		b.right = b.right < target_w ? b.right : target_w;
		b.bottom = b.bottom < target_h ? b.bottom : target_h;
		// Clamping can empty a box: one whose left edge is 1000 on a 960-wide target is dropped.
		if (b.left >= b.right || b.top >= b.bottom) {
			continue;
		}
		out[n++] = b;
	}
	return n;
}
