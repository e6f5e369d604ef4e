// The default present pipeline's device-free decisions
// (comp_d3d11_service_pipeline_rules.h).
#include "comp_d3d11_service_pipeline_rules.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DXGI_STATUS_OCCLUDED_VALUE ((int32_t)0x087A0001)
#define DXGI_ERROR_WAS_STILL_DRAWING_VALUE ((int32_t)0x887A000A)

/*
 * Focus.
 */

void
svc_focus_state_init(struct svc_focus_state *st)
{
	memset(st, 0, sizeof(*st));
	// -1 means no focused slot; the zeroed fields mean no deadline and no foreground seen yet.
	st->focused = -1;
}

void *
svc_rule_settled_foreground(struct svc_focus_state *st, void *root)
{
	// A root is settled only when two calls in a row report it; the count stops at 2, and a
	// different root or NULL restarts it at 1. Example: A, A, B, B return NULL, A, NULL, B.
	if (root != NULL && root == st->last_foreground) {
		if (st->foreground_count < 2) {
			st->foreground_count++;
		}
	} else {
		st->last_foreground = root;
		st->foreground_count = 1;
	}
	return st->foreground_count == 2 ? root : NULL;
}

// The window a slot is matched by in the first pass.
static void *
match_window(const struct svc_focus_slot *s)
{
	// An application or client-texture slot is matched by its app window first, a self-presenting
	// slot by its owner window, and any other slot by its registered window.
	if ((s->presenter == SVC_PRESENTER_APP_HWND || s->presenter == SVC_PRESENTER_CLIENT_TEXTURE) && s->app_hwnd != NULL) {
		return s->app_hwnd;
	}
	if (s->presenter == SVC_PRESENTER_SELF && s->owner_hwnd != NULL) {
		return s->owner_hwnd;
	}
	return s->registered_hwnd;
}

int32_t
svc_rule_find_slot_for_window(const struct svc_focus_slot slots[SVC_PIPE_SLOTS],
                              void *window,
                              uint32_t window_pid,
                              void *service_window)
{
	if (window == NULL || window == service_window) {
		return -1;
	}
	for (int32_t i = 0; i < SVC_PIPE_SLOTS; i++) {
		if (slots[i].eligible && match_window(&slots[i]) == window) {
			return i;
		}
	}
	// The process fallback answers only when exactly one eligible slot of that process qualifies;
	// slots that own their output window or are minimized are skipped, and two matches return -1.
	if (window_pid == 0) {
		return -1;
	}
	int32_t found = -1;
	uint32_t matches = 0;
	for (int32_t i = 0; i < SVC_PIPE_SLOTS; i++) {
		const struct svc_focus_slot *s = &slots[i];
		if (!s->eligible || s->pid == 0 || s->own_output_window || s->window_minimized) {
			continue;
		}
		if (s->pid == window_pid) {
			found = i;
			matches++;
		}
	}
	return matches == 1 ? found : -1;
}

int32_t
svc_rule_newest_slot(const struct svc_focus_slot slots[SVC_PIPE_SLOTS], int32_t kind)
{
	int32_t best = -1;
	for (int32_t i = 0; i < SVC_PIPE_SLOTS; i++) {
		if (!slots[i].eligible || (kind >= 0 && slots[i].presenter != kind)) {
			continue;
		}
		// With >=, a later slot with an equal first-frame time wins, so ties go to the highest
		// index.
		if (best < 0 || slots[i].first_frame_ns >= slots[best].first_frame_ns) {
			best = i;
		}
	}
	return best;
}

// A foreground candidate while the self-move window is open: noted once per
// deadline when it would have moved focus.
static void
note_suppressed(struct svc_focus_state *st, int32_t fg_slot, struct svc_focus_note *note)
{
	// echo_noted limits the note to one per self-move period; it is cleared on expiry and on each
	// focus change.
	if (fg_slot != st->focused && !st->echo_noted) {
		st->echo_noted = true;
		note->print = true;
		note->fg_slot = fg_slot;
		note->kept_slot = st->focused;
	}
}

int32_t
svc_rule_pick_focus(struct svc_focus_state *st,
                    const struct svc_focus_slot slots[SVC_PIPE_SLOTS],
                    void *settled_root,
                    int32_t fg_slot,
                    void *service_window,
                    int64_t now_ns,
                    const char **out_reason,
                    struct svc_focus_note *out_note)
{
	struct svc_focus_note none = {false, -1, -1};
	*out_note = none;
	const int32_t current = st->focused;
	// hold is the current slot only while it is in range and still eligible.
	const int32_t hold = current >= 0 && current < SVC_PIPE_SLOTS && slots[current].eligible ? current : -1;
	const int32_t newest = svc_rule_newest_slot(slots, -1);

	// An expired deadline is cleared before use, so suppression ends on the first call at or after
	// it.
	if (st->selfmove_deadline_ns != 0 && now_ns >= st->selfmove_deadline_ns) {
		st->selfmove_deadline_ns = 0;
		st->echo_noted = false;
	}
	const bool suppressed = st->selfmove_deadline_ns != 0;

	// Order: settled foreground slot, the service window's slot, a newly started app, the held
	// slot, then the newest eligible slot; while suppressed, the first two only record a note.
	if (settled_root != NULL && fg_slot >= 0 && fg_slot < SVC_PIPE_SLOTS) {
		if (!suppressed) {
			*out_reason = "foreground";
			return fg_slot;
		}
		note_suppressed(st, fg_slot, out_note);
	}
	// When the settled foreground is the service window itself, a focused service-window slot is
	// kept, or else the newest slot of that kind is taken.
	if (settled_root != NULL && settled_root == service_window) {
		int32_t pick = -1;
		if (current >= 0 && current < SVC_PIPE_SLOTS && slots[current].eligible &&
		    slots[current].presenter == SVC_PRESENTER_SERVICE_WINDOW) {
			pick = current;
		} else {
			pick = svc_rule_newest_slot(slots, SVC_PRESENTER_SERVICE_WINDOW);
		}
		if (pick >= 0) {
			if (!suppressed) {
				*out_reason = "foreground";
				return pick;
			}
			note_suppressed(st, pick, out_note);
		}
	}

	int32_t fresh = -1;
	for (int32_t i = 0; i < SVC_PIPE_SLOTS; i++) {
		const struct svc_focus_slot *s = &slots[i];
		// A fresh slot has its first frame after the last focus change, has not taken focus yet,
		// and is not the current slot.
		if (!s->eligible || i == current || s->focus_taken || s->first_frame_ns <= st->last_focus_change_ns) {
			continue;
		}
		if (fresh < 0 || s->first_frame_ns >= slots[fresh].first_frame_ns) {
			fresh = i;
		}
	}
	if (fresh >= 0) {
		*out_reason = "new-app";
		return fresh;
	}
	if (hold >= 0) {
		*out_reason = "hold";
		return hold;
	}
	*out_reason = current < 0 ? "newest" : "fallback";
	return newest;
}

void
svc_rule_focus_changed(struct svc_focus_state *st, int32_t slot, int64_t now_ns)
{
	st->focused = slot;
	st->last_focus_change_ns = now_ns;
	// Each change opens a period of SVC_SELFMOVE_NS in which svc_rule_pick_focus notes the
	// foreground instead of following it.
	st->selfmove_deadline_ns = now_ns + SVC_SELFMOVE_NS;
	st->echo_noted = false;
}

struct svc_rearm
svc_rule_rearm(int32_t standing_content, int32_t standing_hw, int64_t grace_ns, int64_t now_ns)
{
	struct svc_rearm r = {false, -1, -1, false, 0};
	// The content value is reported whenever it stands, whatever happens to the hardware value
	// below.
	if (standing_content >= 0) {
		r.pending_content = standing_content;
		r.any = true;
	}
	if (standing_content < 0 && standing_hw < 0) {
		return r;
	}
	r.any = true;
	// The hardware mode is applied at once when it is not 0 or there is no grace; -1 stays -1.
	// Only 0 with a positive grace is deferred: grace 750 ms at now 10 s gives a deadline of 10.75
	// s.
	if (standing_hw != 0 || grace_ns <= 0) {
		r.pending_hw = standing_hw >= 0 ? standing_hw : -1;
		return r;
	}
	r.deferred = true;
	r.deadline_ns = now_ns + grace_ns;
	return r;
}

enum svc_replay
svc_rule_rearm_replay(int64_t *deadline_ns, bool focused, int64_t now_ns, int32_t standing_hw, bool panel_3d, int32_t *out_hw)
{
	*out_hw = -1;
	// A deadline of 0 means nothing is armed.
	if (*deadline_ns == 0) {
		return SVC_REPLAY_WAIT;
	}
	// Losing focus while armed cancels the replay.
	if (!focused) {
		*deadline_ns = 0;
		return SVC_REPLAY_DROPPED;
	}
	if (now_ns < *deadline_ns) {
		return SVC_REPLAY_WAIT;
	}
	*deadline_ns = 0;
	if (standing_hw < 0) {
		return SVC_REPLAY_WAIT;
	}
	// Standing mode 1 on a panel that is already 3D reports EXPIRED instead of firing.
	if (standing_hw == 1 && panel_3d) {
		return SVC_REPLAY_EXPIRED;
	}
	*out_hw = standing_hw;
	return SVC_REPLAY_FIRE;
}

/*
 * Graveyard.
 */

static bool
read_ms(const char *value, int64_t *out_ms)
{
	if (value == NULL || value[0] == '\0') {
		return false;
	}
	char *end = NULL;
	// Leading decimal digits are parsed and trailing text is ignored ("250ms" reads 250); text
	// without digits leaves the default, and a negative value becomes 0.
	const long long v = strtoll(value, &end, 10);
	if (end == value) {
		return false;
	}
	*out_ms = v < 0 ? 0 : (int64_t)v;
	return true;
}

int64_t
svc_rule_rearm_grace_ns(const char *value)
{
	// The default is 750 ms when the value is absent or unreadable.
	int64_t ms = 750;
	(void)read_ms(value, &ms);
	return ms * 1000000LL;
}

int64_t
svc_rule_graveyard_delay_ns(const char *value)
{
	int64_t ms = 2000;
	(void)read_ms(value, &ms);
	return ms * 1000000LL;
}

void *
svc_rule_grave_retire(struct svc_grave graves[SVC_GRAVEYARD_SIZE], void *dp, void *hwnd, void *device, int64_t now_ns)
{
	if (dp == NULL) {
		return NULL;
	}
	int32_t at = -1;
	// The first empty grave is taken.
	for (int32_t i = 0; i < SVC_GRAVEYARD_SIZE; i++) {
		if (graves[i].dp == NULL) {
			at = i;
			break;
		}
	}
	void *evicted = NULL;
	// With no free grave, the oldest one (smallest retired_ns, the first on ties) is overwritten
	// and its dp is returned.
	if (at < 0) {
		at = 0;
		for (int32_t i = 1; i < SVC_GRAVEYARD_SIZE; i++) {
			if (graves[i].retired_ns < graves[at].retired_ns) {
				at = i;
			}
		}
		evicted = graves[at].dp;
	}
	graves[at].dp = dp;
	graves[at].retired_ns = now_ns;
	graves[at].hwnd = hwnd;
	graves[at].device = device;
	return evicted;
}

uint32_t
svc_rule_grave_sweep(struct svc_grave graves[SVC_GRAVEYARD_SIZE],
                     int64_t now_ns,
                     int64_t delay_ns,
                     bool force,
                     void *out[SVC_GRAVEYARD_SIZE])
{
	uint32_t n = 0;
	for (int32_t i = 0; i < SVC_GRAVEYARD_SIZE; i++) {
		// force releases every occupied grave regardless of age; each released entry is zeroed,
		// and out needs room for SVC_GRAVEYARD_SIZE entries.
		if (graves[i].dp != NULL && (force || now_ns - graves[i].retired_ns >= delay_ns)) {
			out[n++] = graves[i].dp;
			memset(&graves[i], 0, sizeof(graves[i]));
		}
	}
	return n;
}

bool
svc_rule_grave_flush_hwnd(struct svc_grave graves[SVC_GRAVEYARD_SIZE],
                          void *hwnd,
                          int64_t now_ns,
                          void *out[SVC_GRAVEYARD_SIZE],
                          uint32_t *out_count)
{
	*out_count = 0;
	if (hwnd == NULL) {
		return true;
	}
	bool left = false;
	for (int32_t i = 0; i < SVC_GRAVEYARD_SIZE; i++) {
		if (graves[i].dp == NULL || graves[i].hwnd != hwnd) {
			continue;
		}
		// Only this hwnd's graves older than SVC_GRAVE_SETTLE_NS are released; a false result
		// means some are still too young.
		if (now_ns - graves[i].retired_ns >= SVC_GRAVE_SETTLE_NS) {
			out[(*out_count)++] = graves[i].dp;
			memset(&graves[i], 0, sizeof(graves[i]));
		} else {
			left = true;
		}
	}
	return !left;
}

bool
svc_rule_thrash_note(struct svc_thrash *t, int64_t now_ns, uint32_t *out_writes)
{
	// Writes are counted in one-second windows that start at the first write after a gap; from the
	// third write in a window a note may fire, throttled to one per 5 s. Writes at 0, 0.2 and 0.4
	// s give counts 1, 2 and 3, and the third returns true.
	if (t->window_start_ns == 0 || now_ns - t->window_start_ns > 1000000000LL) {
		t->window_start_ns = now_ns;
		t->writes = 0;
	}
	t->writes++;
	*out_writes = t->writes;
	if (t->writes < 3) {
		return false;
	}
	return svc_rule_throttle(&t->last_note_ns, now_ns, 5000000000LL);
}

bool
svc_rule_throttle(int64_t *last_ns, int64_t now_ns, int64_t period_ns)
{
	// A last time of 0 means never, so the first call always passes and stores now.
	if (*last_ns != 0 && now_ns - *last_ns < period_ns) {
		return false;
	}
	*last_ns = now_ns;
	return true;
}

/*
 * Application-window readiness.
 */

struct svc_app_ready_out
svc_rule_app_hwnd_ready(struct svc_app_pace *p, const struct svc_app_ready_in *in)
{
	struct svc_app_ready_out o = {false, false, false, false, false};
	// force_unpaced lasts one call; only the stall path below sets it.
	p->force_unpaced = false;
	if (!in->same_device) {
		return o;
	}
	// On the first unminimized call after a minimize, the present time and the stall timer are
	// reset, so pacing and stall detection start fresh.
	if (in->minimized) {
		p->min_latch = true;
	} else if (p->min_latch) {
		p->min_latch = false;
		p->last_present_ns = 0;
		p->stall_start_ns = 0;
	}
	// While parked after a slow or failed present, backoff is reported and the park is marked for
	// svc_rule_park_cost.
	if (in->now_ns < p->park_until_ns) {
		o.backoff = true;
		p->parked_since_weave = true;
		return o;
	}
	if (!in->alive_visible || in->minimized) {
		p->stall_start_ns = 0;
		return o;
	}
	if (!in->has_waitable) {
		// Without a waitable, a paced window is always ready; an unpaced one waits
		// SVC_UNPACED_PERIOD_NS between presents, with the first present going at once.
		o.ready = in->paced || p->last_present_ns == 0 || in->now_ns - p->last_present_ns >= SVC_UNPACED_PERIOD_NS;
		return o;
	}
	// Switching into paced mode requests a latency setting and restarts stall timing.
	if (in->paced && !p->last_paced) {
		o.set_latency = true;
		p->stall_start_ns = 0;
	}
	p->last_paced = in->paced;
	if (in->grant_returned) {
		o.consume_grant = true;
		o.ready = true;
		p->stall_start_ns = 0;
		return o;
	}
	if (in->poll != NULL && in->poll(in->poll_ctx)) {
		o.ready = true;
		p->stall_start_ns = 0;
		return o;
	}
	if (!in->paced) {
		return o;
	}
	// A paced miss starts the stall clock; after SVC_WAITABLE_STALL_NS the window is forced ready
	// and unpaced for this call, latency and a note are requested, and timing restarts from now.
	if (p->stall_start_ns == 0) {
		p->stall_start_ns = in->now_ns;
		return o;
	}
	if (in->now_ns - p->stall_start_ns < SVC_WAITABLE_STALL_NS) {
		return o;
	}
	o.set_latency = true;
	o.reprime_note = true;
	o.ready = true;
	p->force_unpaced = true;
	p->stall_start_ns = in->now_ns;
	return o;
}

bool
svc_rule_app_present_done(struct svc_app_pace *p, int32_t hr, int64_t started_ns, int64_t now_ns)
{
	p->last_present_ns = now_ns;
	// WAS_STILL_DRAWING is the one negative result not counted as failure; occlusion, any other
	// failure or a present over 20 ms parks the window for SVC_PARK_NS.
	const bool failed = hr < 0 && hr != DXGI_ERROR_WAS_STILL_DRAWING_VALUE;
	if (hr == DXGI_STATUS_OCCLUDED_VALUE || failed || now_ns - started_ns > 20000000LL) {
		p->park_until_ns = now_ns + SVC_PARK_NS;
		return true;
	}
	return false;
}

uint64_t
svc_rule_park_cost(struct svc_app_pace *p, uint64_t commits_seen, uint64_t woven_before)
{
	const bool parked = p->parked_since_weave;
	p->parked_since_weave = false;
	// Only a parked window pays, and reading clears the mark; the cost is the commits beyond the
	// one expected since the last weave, so 10 woven and 14 seen give 3.
	if (!parked || commits_seen <= woven_before + 1) {
		return 0;
	}
	return commits_seen - woven_before - 1;
}

/*
 * Render thread, idle quiesce, device loss.
 */

struct svc_wait_choice
svc_rule_render_wait(bool presenter_waitable, bool service_waitable, bool pipeline, bool workspace_active, bool service_window_shown)
{
	struct svc_wait_choice w;
	// The presenter's waitable is used only on the plain pipeline path, with no workspace and no
	// visible service window.
	const bool default_path = pipeline && !workspace_active && !service_window_shown;
	if (presenter_waitable && default_path) {
		w.kind = SVC_WAIT_PRESENTER;
		w.timeout_ms = 20;
	} else if (service_waitable) {
		w.kind = SVC_WAIT_SERVICE;
		// The service wait times out after 14 ms on the default path and 100 ms otherwise; the
		// timer fallback always waits 14 ms.
		w.timeout_ms = default_path ? 14 : 100;
	} else {
		w.kind = SVC_WAIT_TIMER;
		w.timeout_ms = 14;
	}
	return w;
}

int64_t
svc_rule_option_ms(const char *value, int64_t default_ms)
{
	int64_t ms = default_ms;
	(void)read_ms(value, &ms);
	return ms;
}

bool
svc_rule_idle_due(int64_t *idle_since_ns, bool occupied, bool suspended, int64_t quiesce_ms, int64_t now_ns)
{
	// Occupied or suspended resets the idle clock; quiesce_ms at or below 0 disables the check
	// without touching the clock.
	if (suspended || occupied) {
		*idle_since_ns = 0;
		return false;
	}
	if (quiesce_ms <= 0) {
		return false;
	}
	if (*idle_since_ns == 0) {
		*idle_since_ns = now_ns;
	}
	if (now_ns - *idle_since_ns < quiesce_ms * 1000000LL) {
		return false;
	}
	*idle_since_ns = 0;
	return true;
}

bool
svc_rule_device_exit_due(int64_t exit_ms, int64_t lost_ns, int64_t now_ns)
{
	// A lost time of 0 means the device is not lost; exit_ms at or below 0 disables the exit.
	return exit_ms > 0 && lost_ns != 0 && now_ns - lost_ns >= exit_ms * 1000000LL;
}

bool
svc_rule_exit_record_admit(int64_t times[SVC_EXIT_RECORD_MAX], uint32_t *count, int64_t now_s)
{
	uint32_t kept = 0;
	// The count is clamped to the array's size before reading.
	const uint32_t n = *count < SVC_EXIT_RECORD_MAX ? *count : SVC_EXIT_RECORD_MAX;
	for (uint32_t i = 0; i < n; i++) {
		// Future times and times older than SVC_EXIT_RECORD_WINDOW_S are dropped and the rest
		// compacted in order; at SVC_EXIT_RECORD_LIMIT kept entries, the new time is refused and
		// not stored.
		if (times[i] <= now_s && now_s - times[i] < SVC_EXIT_RECORD_WINDOW_S) {
			times[kept++] = times[i];
		}
	}
	*count = kept;
	if (kept >= SVC_EXIT_RECORD_LIMIT) {
		return false;
	}
	times[(*count)++] = now_s;
	return true;
}

uint32_t
svc_rule_exit_record_parse(const char *text, int64_t times[SVC_EXIT_RECORD_MAX])
{
	uint32_t n = 0;
	const char *at = text;
	while (at != NULL && *at != '\0' && n < SVC_EXIT_RECORD_MAX) {
		char *end = NULL;
		const long long v = strtoll(at, &end, 10);
		// Lines that are not numbers or are not positive are skipped, and at most
		// SVC_EXIT_RECORD_MAX values are read.
		if (end != at && v > 0) {
			times[n++] = (int64_t)v;
		}
		// Scanning resumes after the next newline from where parsing stopped, so text after a
		// number is ignored; with no newline left, the loop ends.
		const char *nl = strchr(end != at ? end : at, '\n');
		at = nl != NULL ? nl + 1 : NULL;
	}
	return n;
}

size_t
svc_rule_exit_record_format(const int64_t *times, uint32_t count, char *out, size_t size)
{
	size_t len = 0;
	if (size == 0) {
		return 0;
	}
	out[0] = '\0';
	for (uint32_t i = 0; i < count; i++) {
		const int w = snprintf(out + len, size - len, "%lld\n", (long long)times[i]);
		// A failed or truncated write empties the whole buffer and returns 0, so no partial record
		// is left.
		if (w < 0 || (size_t)w >= size - len) {
			out[0] = '\0';
			return 0;
		}
		len += (size_t)w;
	}
	return len;
}

/*
 * Geometry.
 */

struct svc_rect_i
svc_rule_window_rect(float pos_x, float pos_y, float width_m, float height_m, uint32_t panel_w, uint32_t panel_h, float panel_w_m, float panel_h_m)
{
	if (panel_w == 0 || panel_h == 0 || !(panel_w_m > 0.0f) || !(panel_h_m > 0.0f)) {
		panel_w = 3840;
		panel_h = 2160;
		panel_w_m = 0.7f;
		panel_h_m = 0.394f;
	}
	const double W = (double)panel_w;
	const double H = (double)panel_h;
	// Example with the defaults: sx is about 5485.7 and sy about 5482.2, so a 0.35 x 0.197 m
	// window at 0, 0 becomes 1920 x 1080 at x 960, y 540.
	const double sx = W / (double)panel_w_m;
	const double sy = H / (double)panel_h_m;
	struct svc_rect_i r;
	r.w = (int32_t)(sx * (double)width_m + 0.5);
	r.h = (int32_t)(sy * (double)height_m + 0.5);
	r.x = (int32_t)(sx * (double)pos_x + W / 2.0 - (double)r.w / 2.0 + 0.5);
	// Panel y grows upward while pixel y grows downward, hence the subtraction.
	r.y = (int32_t)(H / 2.0 - sy * (double)pos_y - (double)r.h / 2.0 + 0.5);
	return r;
}

float
svc_rule_zones_scale(uint32_t canvas_w, uint32_t canvas_h, uint32_t slot_w, uint32_t slot_h, uint32_t *out_content_w, uint32_t *out_content_h)
{
	*out_content_w = *out_content_h = 0;
	if (canvas_w == 0 || canvas_h == 0 || slot_w == 0 || slot_h == 0) {
		return 0.0f;
	}
	float scale = 1.0f;
	// The canvas is only ever shrunk: one smaller than the slot keeps scale 1. Example: 3840 x
	// 2160 in 1920 x 1200 gives 0.5 from the width, and 1080 fits, so the content is 1920 x 1080.
	if (canvas_w > slot_w) {
		scale = (float)slot_w / (float)canvas_w;
	}
	if ((float)canvas_h * scale > (float)slot_h) {
		scale = (float)slot_h / (float)canvas_h;
	}
	const uint32_t w = (uint32_t)((float)canvas_w * scale + 0.5f);
	const uint32_t h = (uint32_t)((float)canvas_h * scale + 0.5f);
	*out_content_w = w < slot_w ? w : slot_w;
	*out_content_h = h < slot_h ? h : slot_h;
	return scale;
}

static uint32_t
smaller_known(uint32_t v, uint32_t limit)
{
	// A limit of 0 counts as unknown and is ignored.
	return limit != 0 && limit < v ? limit : v;
}

struct svc_tile_layout
svc_rule_client_tile_layout(bool hw_3d,
                            uint32_t sys_columns,
                            uint32_t sys_rows,
                            uint32_t client_atlas_w,
                            uint32_t client_atlas_h,
                            uint32_t view_w,
                            uint32_t view_h,
                            uint32_t display_w,
                            uint32_t display_h,
                            uint32_t sys_atlas_w,
                            uint32_t sys_atlas_h)
{
	struct svc_tile_layout t;
	// Only in 3D does the system's tile grid apply, with a zero count read as 1; 2D always uses
	// one tile.
	t.columns = hw_3d ? (sys_columns == 0 ? 1 : sys_columns) : 1;
	t.rows = hw_3d ? (sys_rows == 0 ? 1 : sys_rows) : 1;
	// A known client atlas is divided into the grid; otherwise one tile is the view size.
	if (client_atlas_w != 0 && client_atlas_h != 0) {
		t.tile_w = client_atlas_w / t.columns;
		t.tile_h = client_atlas_h / t.rows;
	} else {
		t.tile_w = view_w;
		t.tile_h = view_h;
	}
	t.content_w = t.tile_w;
	t.content_h = t.tile_h;
	// In 2D the tile is clipped to the known display and system atlas sizes; 3D tiles are kept as
	// they are.
	if (!hw_3d) {
		t.content_w = smaller_known(smaller_known(t.content_w, display_w), sys_atlas_w);
		t.content_h = smaller_known(smaller_known(t.content_h, display_h), sys_atlas_h);
	}
	return t;
}

int32_t
svc_rule_free_slot(const bool active[SVC_PIPE_SLOTS])
{
	for (int32_t i = 0; i < SVC_PIPE_SLOTS; i++) {
		if (!active[i]) {
			return i;
		}
	}
	return -1;
}

bool
svc_rule_input_inject_allowed(void *target_root, void *foreground_root)
{
	// A NULL target never matches, even when the foreground is NULL too.
	return target_root != NULL && target_root == foreground_root;
}

/*
 * The text atlas.
 */

struct svc_font_layout
svc_rule_font_layout(const float *widths)
{
	struct svc_font_layout l;
	memset(&l, 0, sizeof(l));
	l.cell_w = SVC_FONT_DW_SIZE;
	l.atlas_h = SVC_FONT_DW_HEIGHT;
	for (uint32_t i = 0; i < SVC_FONT_GLYPHS; i++) {
		float w = (float)SVC_FONT_DW_SIZE;
		if (widths != NULL) {
			// A missing width uses 16.5; each cell is the advance plus 1.5 truncated, so 16.5
			// gives 18 px, and cell_w starts at SVC_FONT_DW_SIZE and only grows.
			w = widths[i] > 0.0f ? widths[i] : 16.5f;
		}
		l.advance[i] = w;
		const uint32_t cell = widths != NULL ? (uint32_t)(w + 1.5f) : SVC_FONT_DW_SIZE;
		l.atlas_w += cell;
		if (cell > l.cell_w) {
			l.cell_w = cell;
		}
	}
	return l;
}

struct svc_font_layout
svc_rule_font_layout_bitmap(void)
{
	struct svc_font_layout l;
	memset(&l, 0, sizeof(l));
	for (uint32_t i = 0; i < SVC_FONT_GLYPHS; i++) {
		l.advance[i] = (float)SVC_FONT_BITMAP_CELL_W;
	}
	l.cell_w = SVC_FONT_BITMAP_CELL_W;
	l.atlas_w = SVC_FONT_GLYPHS * SVC_FONT_BITMAP_CELL_W;
	l.atlas_h = SVC_FONT_BITMAP_CELL_H;
	return l;
}

/*
 * Idle eviction.
 */

bool
svc_rule_idle_evict_due(int64_t option_ms,
                        float cap_hz,
                        bool minimized,
                        bool session_running,
                        bool has_content,
                        int64_t last_frame_ns,
                        int64_t now_ns,
                        int64_t *out_grace_ms)
{
	int64_t grace = option_ms;
	if (cap_hz > 0.0f) {
		// The grace is at least four frames at the cap rate: 30 Hz gives 133 ms, which overrides a
		// smaller option. The grace is reported even when eviction is off.
		const int64_t four_frames = (int64_t)(4000.0f / cap_hz);
		if (four_frames > grace) {
			grace = four_frames;
		}
	}
	if (out_grace_ms != NULL) {
		*out_grace_ms = grace;
	}
	if (option_ms <= 0 || minimized || !session_running || !has_content) {
		return false;
	}
	return now_ns - last_frame_ns >= grace * 1000000LL;
}

uint64_t
svc_rule_display_period_ns(float refresh_hz)
{
	// Zero, negative, NaN and infinite rates give 0.
	if (!(refresh_hz > 0.0f) || !isfinite(refresh_hz)) {
		return 0;
	}
	const float period = 1e9f / refresh_hz;
	// A tiny positive rate could give a period outside uint64_t's range, so such periods also
	// return 0.
	return period >= 1.8e19f ? 0 : (uint64_t)period;
}

bool
svc_rule_client_slice_next(uint64_t counter, uint64_t completed, uint32_t *out_slice)
{
	// Three slices rotate; with two or more in flight, no slice is handed out. Example: counter 5
	// and completed 4 leave one in flight and give slice (5+1)%3 = 0.
	const uint64_t in_flight = completed >= counter ? 0 : counter - completed;
	if (in_flight + 1 >= 3) {
		return false;
	}
	*out_slice = (uint32_t)((counter + 1) % 3);
	return true;
}


/*
 * The output-device split's layout generations.
 */

uint64_t
svc_rule_split_layout_key(int32_t slot, uint32_t columns, uint32_t rows)
{
	// rows takes the low 22 bits, columns the next 22, and slot the bits above.
	return ((((uint64_t)(uint32_t)slot << 22) | columns) << 22) | rows;
}

bool
svc_rule_split_layout_take(struct svc_split_layout *l,
                           int32_t slot,
                           uint32_t columns,
                           uint32_t rows,
                           uint64_t *out_previous)
{
	const uint64_t key = svc_rule_split_layout_key(slot, columns, rows);
	*out_previous = l->generation;
	// Generation 0 means never taken, so the first call always advances to 1 even if the key
	// matches; out_previous gets the generation before any advance.
	if (key == l->key && l->generation != 0) {
		return false;
	}
	l->generation++;
	l->key = key;
	l->columns = columns;
	l->rows = rows;
	return true;
}

bool
svc_rule_split_needs_crop(uint32_t slot_w, uint32_t slot_h, uint32_t ring_w, uint32_t ring_h)
{
	return slot_w != ring_w || slot_h != ring_h;
}
