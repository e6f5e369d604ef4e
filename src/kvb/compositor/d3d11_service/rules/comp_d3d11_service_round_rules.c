// The workspace round's small decisions (comp_d3d11_service_round_rules.h).
#include "comp_d3d11_service_round_rules.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// The loop starts at index 4 because, by the layout declared with SVC_WAKE_POSE_FLOATS, indices
// 0..3 hold the orientation. Indices 4..8 are position x, y, z, width and height, so a pure
// rotation never counts as a move.
bool
svc_rule_slot_moved(const float now[SVC_WAKE_POSE_FLOATS], const float reported[SVC_WAKE_POSE_FLOATS])
{
	// Position x, y, z, then width and height; the orientation (0..3) is
	// the event stream's business, not a wake-up's.
	for (int k = 4; k < SVC_WAKE_POSE_FLOATS; k++) {
		// The tolerance is absolute and per component. For example, a width that changes from
		// 0.50000 to 0.50002 m counts as a move, while a difference of 0.000005 m does not.
		if (fabsf(now[k] - reported[k]) > 1e-5f) {
			return true;
		}
	}
	return false;
}

bool
svc_rule_wake_due(const struct svc_wake_input *in)
{
	// A focus change or a moved slot wakes the controller whatever the cursor did.
	if (in->focused != in->last_signalled || in->any_slot_moved) {
		return true;
	}
	// The cursor counts only once a position has been stored. The first round that learns the
	// cursor therefore does not wake on it by itself.
	return in->cursor_known && (in->cursor_x != in->last_cursor_x || in->cursor_y != in->last_cursor_y);
}

bool
svc_rule_viewer_step(struct svc_viewer_state *s, bool valid, const float left[3], const float right[3])
{
	// Each valid round recentres the viewer and clears the lost count, even if tracking had been
	// dropped before.
	if (valid) {
		for (int k = 0; k < 3; k++) {
			s->position[k] = 0.5f * (left[k] + right[k]);
		}
		s->tracked = true;
		s->lost_frames = 0;
		return false;
	}
	// Invalid eyes before any valid ones, or after tracking was dropped, change nothing and report
	// nothing.
	if (!s->tracked) {
		return false;
	}
	s->lost_frames++;
	// With the limit of 30, the 30th consecutive invalid round returns true and leaves lost_frames
	// at 30 for the caller to log. Later invalid rounds return false, because tracked is already
	// false.
	if (s->lost_frames >= SVC_VIEWER_LOST_LIMIT) {
		s->tracked = false;
		return true;
	}
	return false;
}

enum svc_cover_kind
svc_rule_cover_kind(int32_t level, const uint32_t pre[SVC_COVER_PROBES], const uint32_t post[SVC_COVER_PROBES])
{
	uint32_t unchanged = 0;
	for (int i = 0; i < SVC_COVER_PROBES; i++) {
		// From level 2 on, a probe is unchanged when it still holds the clear colour 0xFF00FF; the
		// top byte is ignored. Below level 2, it is unchanged when it equals its pre-weave value.
		const bool same = level >= 2 ? (post[i] & 0xFFFFFFu) == 0xFF00FFu : post[i] == pre[i];
		unchanged += same ? 1u : 0u;
	}
	// No probe left unchanged means the weave covered them all. For example, 2 unchanged out of 5
	// gives PARTIAL and 5 out of 5 gives NONE.
	if (unchanged == 0) {
		return SVC_COVER_FULL;
	}
	return unchanged == SVC_COVER_PROBES ? SVC_COVER_NONE : SVC_COVER_PARTIAL;
}

char
svc_rule_cover_char(enum svc_cover_kind kind, bool pre_black, bool post_black, bool atlas_black)
{
	// A black result overrides the coverage kind. It yields 'B' or 'W' depending on whether the
	// atlas was black.
	if (post_black) {
		return atlas_black ? 'B' : 'W';
	}
	if (kind == SVC_COVER_NONE) {
		return 'X';
	}
	if (kind == SVC_COVER_PARTIAL) {
		return 'o';
	}
	return pre_black ? 'k' : '.';
}

bool
svc_rule_cover_probe_points(uint32_t width, uint32_t height, uint32_t out_x[SVC_COVER_PROBES], uint32_t out_y[SVC_COVER_PROBES])
{
	// The 8-pixel minimum keeps the far probes at width-3 and height-3 beyond the near ones at 2.
	// For example, 1920 x 1080 gives (2,2), (1917,2), (2,1077), (1917,1077) and (960,540).
	if (width < 8 || height < 8) {
		return false;
	}
	const uint32_t xs[SVC_COVER_PROBES] = {2, width - 3, 2, width - 3, width / 2};
	const uint32_t ys[SVC_COVER_PROBES] = {2, 2, height - 3, height - 3, height / 2};
	memcpy(out_x, xs, sizeof(xs));
	memcpy(out_y, ys, sizeof(ys));
	return true;
}

static int
compare_u32(const void *a, const void *b)
{
	const uint32_t x = *(const uint32_t *)a;
	const uint32_t y = *(const uint32_t *)b;
	return x < y ? -1 : (x > y ? 1 : 0);
}

void
svc_rule_cover_percentiles(uint32_t *samples_us, uint32_t n, double *out_p50_ms, double *out_p95_ms)
{
	*out_p50_ms = 0.0;
	*out_p95_ms = 0.0;
	if (n == 0) {
		return;
	}
	// Only the ring's capacity is sorted. This lets the caller pass a sample_count that has run
	// past SVC_COVER_SAMPLES.
	if (n > SVC_COVER_SAMPLES) {
		n = SVC_COVER_SAMPLES;
	}
	// The sort reorders the caller's buffer in place. For n = 100, p50 is element 49 and p95 is
	// element 94.
	qsort(samples_us, n, sizeof(uint32_t), compare_u32);
	*out_p50_ms = samples_us[(n - 1) / 2] / 1000.0;
	*out_p95_ms = samples_us[(n - 1) * 95 / 100] / 1000.0;
}

void
svc_rule_cover_note(struct svc_cover_state *s,
                    enum svc_cover_kind kind,
                    bool pre_black,
                    bool post_black,
                    bool atlas_black,
                    uint64_t latency_ns,
                    int64_t now_ns,
                    struct svc_cover_events *out)
{
	// The events are cleared on every call, so a flag is true only for the round that raised it.
	memset(out, 0, sizeof(*out));
	// History is a ring of 120 characters indexed by the running count. It is read back
	// oldest-first by svc_rule_cover_history.
	s->history[s->history_count % SVC_COVER_HISTORY] = svc_rule_cover_char(kind, pre_black, post_black, atlas_black);
	s->history_count++;
	s->ticks++;
	s->full += kind == SVC_COVER_FULL ? 1u : 0u;
	s->partial += kind == SVC_COVER_PARTIAL ? 1u : 0u;
	s->none += kind == SVC_COVER_NONE ? 1u : 0u;
	s->pre_black += pre_black ? 1u : 0u;
	s->post_black += post_black ? 1u : 0u;
	s->in_black += atlas_black ? 1u : 0u;
	// A latency of 0 is treated as having no measurement and adds no sample. Samples overwrite the
	// oldest entry once 256 are held.
	if (latency_ns != 0) {
		s->samples_us[s->sample_count % SVC_COVER_SAMPLES] = (uint32_t)(latency_ns / 1000u);
		s->sample_count++;
	}

	// A burst opens on the first black round after a non-black one. gap_ms is -1 for the first
	// burst, because previous_burst_start_ns is still 0.
	if (post_black && !s->in_burst) {
		out->burst_started = true;
		out->gap_ms = s->previous_burst_start_ns != 0 ? (double)(now_ns - s->previous_burst_start_ns) / 1e6 : -1.0;
		s->in_burst = true;
		s->burst_start_ns = now_ns;
		s->previous_burst_start_ns = now_ns;
		s->burst_frames = 0;
	}
	// The opening round is counted too, so a single black round followed by a non-black one ends
	// with burst_frames 1.
	if (post_black) {
		s->burst_frames++;
	} else if (s->in_burst) {
		out->burst_ended = true;
		out->burst_frames = s->burst_frames;
		out->burst_ms = (double)(now_ns - s->burst_start_ns) / 1e6;
		s->in_burst = false;
	}

	// The first call only stamps the time. After that, a summary is raised at most once per second
	// of now_ns; the caller formats it and then calls svc_rule_cover_reset.
	if (s->last_summary_ns == 0) {
		s->last_summary_ns = now_ns;
	} else if (now_ns - s->last_summary_ns >= 1000000000LL) {
		out->summary = true;
		s->last_summary_ns = now_ns;
	}
}

void
svc_rule_cover_history(const struct svc_cover_state *s, char *out)
{
	// For example, with history_count 130: n = 120 and first = 10, so ring slots 10..119 and then
	// 0..9 are copied, oldest first. out must hold n + 1 bytes for the terminator.
	const uint32_t n = s->history_count < SVC_COVER_HISTORY ? s->history_count : SVC_COVER_HISTORY;
	const uint32_t first = s->history_count - n;
	for (uint32_t i = 0; i < n; i++) {
		out[i] = s->history[(first + i) % SVC_COVER_HISTORY];
	}
	out[n] = '\0';
}

void
svc_rule_cover_reset(struct svc_cover_state *s)
{
	// History, burst tracking and the summary timestamp are left alone, so a burst can span a
	// summary.
	s->full = s->partial = s->none = s->ticks = 0;
	s->pre_black = s->post_black = s->in_black = 0;
	s->sample_count = 0;
}

bool
svc_rule_zones_canvas(uint32_t window_w,
                      uint32_t window_h,
                      const struct svc_zone_rect *rects,
                      uint32_t count,
                      uint32_t *out_w,
                      uint32_t *out_h)
{
	int64_t w = window_w, h = window_h;
	// The window size is used only when both dimensions are non-zero. Otherwise the canvas is the
	// furthest right and bottom edge of the rectangles, measured from 0.
	if (window_w == 0 || window_h == 0) {
		w = 0;
		h = 0;
		for (uint32_t i = 0; i < count; i++) {
			// The sums are computed in 64 bits, so x + w cannot overflow. An empty list, or
			// rectangles lying entirely at negative coordinates, leave w or h at 0 or below and
			// fail.
			const int64_t right = (int64_t)rects[i].x + rects[i].w;
			const int64_t bottom = (int64_t)rects[i].y + rects[i].h;
			w = right > w ? right : w;
			h = bottom > h ? bottom : h;
		}
	}
	if (w <= 0 || h <= 0 || w > UINT32_MAX || h > UINT32_MAX) {
		return false;
	}
	*out_w = (uint32_t)w;
	*out_h = (uint32_t)h;
	return true;
}

struct svc_zones_fit
svc_rule_zones_fit(uint32_t slot_w, uint32_t slot_h, uint32_t canvas_w, uint32_t canvas_h)
{
	// The scale starts at 1, so a canvas smaller than the slot is never enlarged.
	struct svc_zones_fit f = {1.0f, 0, 0};
	if (canvas_w > slot_w) {
		f.scale = (float)slot_w / (float)canvas_w;
	}
	// The height is checked against the width-derived scale. For example, slot 1920 x 1080 and
	// canvas 3840 x 2400 give 0.5 from the width, then 1200 > 1080 lowers the scale to 0.45, for
	// content of about 1728 x 1080.
	if ((float)canvas_h * f.scale > (float)slot_h) {
		f.scale = (float)slot_h / (float)canvas_h;
	}
	const uint32_t cw = (uint32_t)((double)canvas_w * f.scale + 0.5);
	const uint32_t ch = (uint32_t)((double)canvas_h * f.scale + 0.5);
	// The caps keep float rounding from pushing the content one pixel past the slot.
	f.content_w = cw < slot_w ? cw : slot_w;
	f.content_h = ch < slot_h ? ch : slot_h;
	return f;
}

uint32_t
svc_rule_zones_tiles(bool hw_3d, uint32_t columns, uint32_t rows)
{
	if (!hw_3d) {
		return 1;
	}
	// A zero column or row count is read as 1, and the product is capped at 8 tiles.
	const uint32_t n = (columns == 0 ? 1 : columns) * (rows == 0 ? 1 : rows);
	return n > 8 ? 8 : n;
}

struct svc_zone_dest
svc_rule_zones_dest(struct svc_zone_rect rect, float scale, uint32_t tile, uint32_t columns, uint32_t slot_w, uint32_t slot_h)
{
	const uint32_t cols = columns == 0 ? 1 : columns;
	struct svc_zone_dest d;
	// Tiles run row-major. With 2 columns, tile 3 is column 1, row 1, offset by (slot_w, slot_h).
	d.x = (float)rect.x * scale + (float)((tile % cols) * slot_w);
	d.y = (float)rect.y * scale + (float)((tile / cols) * slot_h);
	d.w = (float)rect.w * scale;
	d.h = (float)rect.h * scale;
	return d;
}
