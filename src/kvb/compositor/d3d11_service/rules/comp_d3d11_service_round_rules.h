// The workspace round's small decisions without a device: when the
// controller's wake-up event is signalled, the viewer kept from the eye
// positions, the cover diagnostic of the split path (probe comparison, the
// history character, black bursts, latency percentiles), and the geometry of
// a zones frame (canvas, scale, tiles and where each blit lands). Table
// tests pin every rule.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

/*
 * Wake-ups of the workspace controller.
 */

// A slot's geometry as the event stream last reported it and as it is now:
// orientation x, y, z, w, position x, y, z, width, height (metres).
#define SVC_WAKE_POSE_FLOATS 9

// True when the slot moved or resized (position or size, not orientation)
// by more than 1e-5 since its report.
bool
svc_rule_slot_moved(const float now[SVC_WAKE_POSE_FLOATS], const float reported[SVC_WAKE_POSE_FLOATS]);

struct svc_wake_input
{
	int32_t focused;          // the focused slot this round
	int32_t last_signalled;   // the focused slot at the last signal
	int32_t cursor_x, cursor_y;
	int32_t last_cursor_x, last_cursor_y;
	bool cursor_known;        // a cursor position was stored before
	bool any_slot_moved;      // an IPC slot with chrome moved since its report
};

// One signal per round at most: the focus changed, a window with chrome
// moved, or the cursor moved.
bool
svc_rule_wake_due(const struct svc_wake_input *in);

/*
 * The viewer.
 */

struct svc_viewer_state
{
	float position[3];
	bool tracked;
	int32_t lost_frames;
};

#define SVC_VIEWER_LOST_LIMIT 30

// One round's eyes: valid ones place the viewer at the midpoint of the first
// two; invalid ones count lost frames while tracked. True when tracking was
// dropped this round (the caller notes it with lost_frames).
bool
svc_rule_viewer_step(struct svc_viewer_state *s, bool valid, const float left[3], const float right[3]);

/*
 * The cover diagnostic of the split path.
 */

#define SVC_COVER_PROBES 5
#define SVC_COVER_HISTORY 120
#define SVC_COVER_SAMPLES 256

enum svc_cover_kind
{
	SVC_COVER_FULL = 1,
	SVC_COVER_PARTIAL = 2,
	SVC_COVER_NONE = 3,
};

// A pixel is black when its colour (lowest 24 bits) is 0.
static inline bool
svc_rule_pixel_black(uint32_t px)
{
	return (px & 0xFFFFFFu) == 0;
}

// The five probes after the weave against the pre-weave values (level 1) or
// the magenta clear (level 2 and above).
enum svc_cover_kind
svc_rule_cover_kind(int32_t level, const uint32_t pre[SVC_COVER_PROBES], const uint32_t post[SVC_COVER_PROBES]);

// The history character of one round.
char
svc_rule_cover_char(enum svc_cover_kind kind, bool pre_black, bool post_black, bool atlas_black);

// The probe positions for a width x height texture: (2, 2), (w-3, 2),
// (2, h-3), (w-3, h-3), (w/2, h/2). False below 8 x 8.
bool
svc_rule_cover_probe_points(uint32_t width, uint32_t height, uint32_t out_x[SVC_COVER_PROBES], uint32_t out_y[SVC_COVER_PROBES]);

// p50 = sorted[(n-1)/2], p95 = sorted[(n-1)*95/100] in milliseconds of
// microsecond samples (sorted in place); both 0 without samples.
void
svc_rule_cover_percentiles(uint32_t *samples_us, uint32_t n, double *out_p50_ms, double *out_p95_ms);

struct svc_cover_state
{
	char history[SVC_COVER_HISTORY];
	uint32_t history_count;
	uint32_t full, partial, none, ticks, pre_black, post_black, in_black;
	uint32_t samples_us[SVC_COVER_SAMPLES];
	uint32_t sample_count;
	bool in_burst;
	int64_t burst_start_ns;
	uint32_t burst_frames;
	int64_t previous_burst_start_ns; // 0: none yet
	int64_t last_summary_ns;
};

// What one noted round asks the caller to log.
struct svc_cover_events
{
	bool burst_started;
	double gap_ms;        // since the previous burst start, -1 without one
	bool burst_ended;
	uint32_t burst_frames;
	double burst_ms;
	bool summary;         // the once-a-second summary is due: format it, then reset
};

void
svc_rule_cover_note(struct svc_cover_state *s,
                    enum svc_cover_kind kind,
                    bool pre_black,
                    bool post_black,
                    bool atlas_black,
                    uint64_t latency_ns,
                    int64_t now_ns,
                    struct svc_cover_events *out);

// The history as a string (the last min(count, 120) characters in order)
// into out (at least 121 bytes).
void
svc_rule_cover_history(const struct svc_cover_state *s, char *out);

// Resets the counters and samples after a summary (the history stays).
void
svc_rule_cover_reset(struct svc_cover_state *s);

/*
 * Zones frame geometry.
 */

struct svc_zone_rect
{
	int32_t x, y, w, h;
};

// The canvas: the window's client size when it has one, else the union of
// the layer rectangles (largest x + w, largest y + h). False when empty.
bool
svc_rule_zones_canvas(uint32_t window_w,
                      uint32_t window_h,
                      const struct svc_zone_rect *rects,
                      uint32_t count,
                      uint32_t *out_w,
                      uint32_t *out_h);

struct svc_zones_fit
{
	float scale;
	uint32_t content_w, content_h;
};

// The canvas scaled down to fit one slot (never up); content rounded half up
// and capped at the slot.
struct svc_zones_fit
svc_rule_zones_fit(uint32_t slot_w, uint32_t slot_h, uint32_t canvas_w, uint32_t canvas_h);

// Tiles to fill: columns x rows (capped at 8) in hardware 3D, else 1.
uint32_t
svc_rule_zones_tiles(bool hw_3d, uint32_t columns, uint32_t rows);

struct svc_zone_dest
{
	float x, y, w, h;
};

// Where a rectangle lands in tile k: rect scaled, offset by the tile
// (column k mod columns, row k div columns). Its size is positive only when
// the scaled rectangle is.
struct svc_zone_dest
svc_rule_zones_dest(struct svc_zone_rect rect, float scale, uint32_t tile, uint32_t columns, uint32_t slot_w, uint32_t slot_h);

KVB_EXTERN_C_END
