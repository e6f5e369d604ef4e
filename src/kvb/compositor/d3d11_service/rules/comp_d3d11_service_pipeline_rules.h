// The default present pipeline's decisions without a device: who owns the
// panel, where a foreground window belongs, the retired display processors'
// graveyard, whether an application window may present now, the render
// thread's wait, the idle quiesce, the device-removed exit and the window
// rectangle of a slot. Times, windows and process ids come from the caller
// (windows are opaque pointers here), so table tests pin every rule.
#pragma once

#include "comp_d3d11_service_commit_rules.h"
#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define SVC_PIPE_SLOTS 24


/*
 * Focus.
 */

// What the focus rules see of one slot.
struct svc_focus_slot
{
	bool eligible;           // occupied IPC slot, live session, first frame, no exit asked
	int32_t presenter;       // enum svc_presenter
	int64_t first_frame_ns;  // monotonic time of its first committed frame
	bool focus_taken;        // it won focus before
	void *app_hwnd;          // kinds 2 and 3
	void *owner_hwnd;        // kind 4: the bound present-owner window
	void *registered_hwnd;   // the window the client registered (or a captured window)
	uint32_t pid;            // the client's process, 0 unknown
	bool own_output_window;  // the client has an output window of its own
	bool window_minimized;   // the window chosen for matching is minimised
};

// Ownership state of the pipeline that the focus rules keep.
struct svc_focus_state
{
	int32_t focused;             // -1 none
	void *last_foreground;       // root of the last foreground sample
	int32_t foreground_count;    // consecutive equal samples, at most 2
	int64_t selfmove_deadline_ns;
	bool echo_noted;
	int64_t last_focus_change_ns;
};

void
svc_focus_state_init(struct svc_focus_state *st);

// The foreground root once it was sampled on two consecutive calls, else
// null.
void *
svc_rule_settled_foreground(struct svc_focus_state *st, void *root);

// The eligible slot that shows window, or -1: by its presenter's window, the
// bound window, the registered window; then by process (window_pid, 0 for
// none) among slots without an output window of their own whose window is not
// minimised, only when exactly one matches. Null and the service window give
// -1.
int32_t
svc_rule_find_slot_for_window(const struct svc_focus_slot slots[SVC_PIPE_SLOTS],
                              void *window,
                              uint32_t window_pid,
                              void *service_window);

// The eligible slot with the latest first frame (ties to the higher slot),
// -1 when none; kind >= 0 limits it to that presenter kind.
int32_t
svc_rule_newest_slot(const struct svc_focus_slot slots[SVC_PIPE_SLOTS], int32_t kind);

// One echo note for the caller to print: the foreground said fg_slot while
// kept_slot keeps the panel.
struct svc_focus_note
{
	bool print;
	int32_t fg_slot;
	int32_t kept_slot;
};

// The default focus policy. settled_root is the settled foreground root
// (null when none), fg_slot its slot (-1), service_window the service's own
// output window. Returns the slot (may be -1) and its reason ("foreground",
// "new-app", "hold", "newest", "fallback").
int32_t
svc_rule_pick_focus(struct svc_focus_state *st,
                    const struct svc_focus_slot slots[SVC_PIPE_SLOTS],
                    void *settled_root,
                    int32_t fg_slot,
                    void *service_window,
                    int64_t now_ns,
                    const char **out_reason,
                    struct svc_focus_note *out_note);

// A focus change to slot at now: the self-move window (250 ms) opens and
// the change time is stamped.
void
svc_rule_focus_changed(struct svc_focus_state *st, int32_t slot, int64_t now_ns);

#define SVC_SELFMOVE_NS 250000000LL

// Re-arming the winner's standing wish (content mode and hardware wish, -1
// none, hardware 0 2D, 1 3D) on focus: the content mode becomes pending; a
// 3D wish (or any wish without a grace) becomes pending at once; a 2D wish
// is held back for the grace so that the client can ask again first.
struct svc_rearm
{
	bool any;               // something was re-armed
	int32_t pending_content; // -1: unchanged
	int32_t pending_hw;      // -1: unchanged
	bool deferred;          // the 2D is held back until deadline_ns
	int64_t deadline_ns;    // 0: no held-back replay
};

struct svc_rearm
svc_rule_rearm(int32_t standing_content, int32_t standing_hw, int64_t grace_ns, int64_t now_ns);

// HVN_REARM_2D_GRACE_MS: absent or empty 750 ms, negative 0; in ns.
int64_t
svc_rule_rearm_grace_ns(const char *value);

enum svc_replay
{
	SVC_REPLAY_WAIT = 0,    // nothing due (no deadline, or not yet)
	SVC_REPLAY_DROPPED = 1, // the slot lost the panel: the replay is dropped
	SVC_REPLAY_FIRE = 2,    // the standing wish becomes pending (*out_hw)
	SVC_REPLAY_EXPIRED = 3, // 3D asked again and the panel is in 3D already
};

// The held-back replay of a slot each frame; clears *deadline_ns unless it
// waits.
enum svc_replay
svc_rule_rearm_replay(int64_t *deadline_ns, bool focused, int64_t now_ns, int32_t standing_hw, bool panel_3d, int32_t *out_hw);

/*
 * Display-processor graveyard.
 */

#define SVC_GRAVEYARD_SIZE 4

struct svc_grave
{
	void *dp; // null: free entry
	int64_t retired_ns;
	void *hwnd;
	void *device;
};

// HVN_DP_GRAVEYARD_MS: unset or empty 2000; negative 0; in ns.
int64_t
svc_rule_graveyard_delay_ns(const char *value);

// Parks dp in the first free entry; when all are taken, the oldest entry
// (first of equals) is reused and its DP returned for a synchronous destroy
// (null otherwise).
void *
svc_rule_grave_retire(struct svc_grave graves[SVC_GRAVEYARD_SIZE], void *dp, void *hwnd, void *device, int64_t now_ns);

// Frees every entry at least delay_ns old (every entry when force) and
// writes their DPs to out (up to 4); returns how many.
uint32_t
svc_rule_grave_sweep(struct svc_grave graves[SVC_GRAVEYARD_SIZE],
                     int64_t now_ns,
                     int64_t delay_ns,
                     bool force,
                     void *out[SVC_GRAVEYARD_SIZE]);

// Before a new DP is made on hwnd: entries of that window at least 250 ms
// old are freed into out (*out_count); true when none of that window is
// left (a null window always may).
bool
svc_rule_grave_flush_hwnd(struct svc_grave graves[SVC_GRAVEYARD_SIZE],
                          void *hwnd,
                          int64_t now_ns,
                          void *out[SVC_GRAVEYARD_SIZE],
                          uint32_t *out_count);

#define SVC_GRAVE_SETTLE_NS 250000000LL
#define SVC_CROSS_DEVICE_NS 1000000000LL
#define SVC_DP_CREATE_THROTTLE_NS 500000000LL

// Encoding and transparency writes to the shared DP: a 1 s window; true when
// the thrash note is due (third write of a window, at most every 5 s).
struct svc_thrash
{
	int64_t window_start_ns;
	uint32_t writes;
	int64_t last_note_ns;
};

bool
svc_rule_thrash_note(struct svc_thrash *t, int64_t now_ns, uint32_t *out_writes);

// A once-per-period claim: true when nothing was claimed yet or period_ns
// passed since *last_ns (which then becomes now).
bool
svc_rule_throttle(int64_t *last_ns, int64_t now_ns, int64_t period_ns);

/*
 * Application-window readiness.
 */

struct svc_app_pace
{
	bool min_latch;
	bool last_paced;
	bool force_unpaced;
	int64_t last_present_ns; // 0: nothing presented yet
	int64_t park_until_ns;
	int64_t stall_start_ns;  // 0: no stall
	bool parked_since_weave; // a readiness check was refused by a park since the last weave
};

struct svc_app_ready_in
{
	int64_t now_ns;
	bool paced;
	bool same_device;        // the chain lives on the presenting device
	bool minimized;
	bool alive_visible;      // alive and visible
	bool has_waitable;
	bool grant_returned;     // a returned grant for this chain is waiting
	// The zero-timeout poll of the waitable, asked only when the decision
	// needs it (a poll consumes a signal).
	bool (*poll)(void *ctx);
	void *poll_ctx;
};

struct svc_app_ready_out
{
	bool ready;
	bool backoff;         // refused because the presenter is parked
	bool consume_grant;   // the returned grant was used
	bool set_latency;     // set the chain's maximum frame latency again
	bool reprime_note;    // the stalled-waitable re-prime happened
};

struct svc_app_ready_out
svc_rule_app_hwnd_ready(struct svc_app_pace *p, const struct svc_app_ready_in *in);

#define SVC_UNPACED_PERIOD_NS 33000000LL
#define SVC_WAITABLE_STALL_NS 500000000LL
#define SVC_PARK_NS 1000000000LL

// After a present: parks the presenter for 1 s when it was occluded, failed
// (other than still drawing) or took more than 20 ms; returns whether it did.
bool
svc_rule_app_present_done(struct svc_app_pace *p, int32_t hr, int64_t started_ns, int64_t now_ns);

// What a park cost, told at each weave of the presenter with the content
// commits seen so far and those seen at its previous weave: the frames that
// arrived while it was parked and were never woven (the newest is woven
// now); 0 when no park refused it since its previous weave.
uint64_t
svc_rule_park_cost(struct svc_app_pace *p, uint64_t commits_seen, uint64_t woven_before);

/*
 * Render thread, idle quiesce, device loss.
 */

enum svc_wait_kind
{
	SVC_WAIT_PRESENTER = 0, // the active presenter's waitable
	SVC_WAIT_SERVICE = 1,   // the service swap chain's waitable
	SVC_WAIT_TIMER = 2,
};

struct svc_wait_choice
{
	enum svc_wait_kind kind;
	uint32_t timeout_ms;
};

struct svc_wait_choice
svc_rule_render_wait(bool presenter_waitable, bool service_waitable, bool pipeline, bool workspace_active, bool service_window_shown);

// HVN_IDLE_QUIESCE_MS (5000), HVN_DEVICE_REMOVED_EXIT_MS (2000),
// HVN_EVICT_ENDED_MS (2000): milliseconds, absent or empty the default,
// negative 0.
int64_t
svc_rule_option_ms(const char *value, int64_t default_ms);

// The idle quiesce: occupied tells whether any slot or capture is in use.
// Returns true when the panel DP is to be released and the thread parked
// now; stamps and clears *idle_since_ns.
bool
svc_rule_idle_due(int64_t *idle_since_ns, bool occupied, bool suspended, int64_t quiesce_ms, int64_t now_ns);

// Whether the device-loss exit is due: exit_ms > 0, the loss time known and
// at least exit_ms passed.
bool
svc_rule_device_exit_due(int64_t exit_ms, int64_t lost_ns, int64_t now_ns);

// The per-user record of device-removed exits: up to 8 wall-clock times in
// seconds. Drops times older than 60 s; true when the service may exit again
// (fewer than 3 exits within the last minute), and then records now.
#define SVC_EXIT_RECORD_MAX 8
#define SVC_EXIT_RECORD_LIMIT 3
#define SVC_EXIT_RECORD_WINDOW_S 60

bool
svc_rule_exit_record_admit(int64_t times[SVC_EXIT_RECORD_MAX], uint32_t *count, int64_t now_s);

// The record's text form: one decimal time per line. Parsing skips what is
// not a number; writing returns the length (0 when it does not fit).
uint32_t
svc_rule_exit_record_parse(const char *text, int64_t times[SVC_EXIT_RECORD_MAX]);

size_t
svc_rule_exit_record_format(const int64_t *times, uint32_t count, char *out, size_t size);

/*
 * Geometry.
 */

struct svc_rect_i
{
	int32_t x, y, w, h;
};

// A slot's window rectangle in panel pixels from its position (x, y metres)
// and size; panel sizes that are not positive read as 3840 x 2160 pixels and
// 0.7 x 0.394 m. Rounding adds 0.5 and truncates.
struct svc_rect_i
svc_rule_window_rect(float pos_x, float pos_y, float width_m, float height_m, uint32_t panel_w, uint32_t panel_h, float panel_w_m, float panel_h_m);

// A zones frame's canvas scaled into one atlas tile: scale 1, reduced to
// fit the tile's width, then its height; the content size is the scaled
// canvas rounded half up, at most the tile. 0 for an empty canvas or tile.
float
svc_rule_zones_scale(uint32_t canvas_w, uint32_t canvas_h, uint32_t slot_w, uint32_t slot_h, uint32_t *out_content_w, uint32_t *out_content_h);

// A client's tile layout: the system's columns and rows (0 read as 1) in
// hardware 3D, else 1 x 1; the tile is the client's atlas divided by them
// (the system's view size without an atlas); the content is the tile in 3D,
// in 2D each side limited to the display size and the system atlas size
// where those are known and smaller.
struct svc_tile_layout
{
	uint32_t columns, rows, tile_w, tile_h, content_w, content_h;
};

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
                            uint32_t sys_atlas_h);

// The lowest free slot of 24, -1 when all are taken.
int32_t
svc_rule_free_slot(const bool active[SVC_PIPE_SLOTS]);

// Forwarded workspace input may be injected only while the foreground root
// window belongs to the target (same root). Otherwise the batch is dropped.
bool
svc_rule_input_inject_allowed(void *target_root, void *foreground_root);

/*
 * Idle eviction.
 */

// HVN_EVICT_IDLE_MS (option_ms, 0 off): an IPC slot that is not minimised,
// whose session runs and which had content is evicted once its last frame
// is at least its grace old: the larger of the option and four frame
// periods of its frame-rate cap (when one is set). The grace in ms goes to
// out_grace_ms (may be null).
bool
svc_rule_idle_evict_due(int64_t option_ms,
                        float cap_hz,
                        bool minimized,
                        bool session_running,
                        bool has_content,
                        int64_t last_frame_ns,
                        int64_t now_ns,
                        int64_t *out_grace_ms);

/*
 * The text atlas of the workspace chrome.
 */

#define SVC_FONT_GLYPHS 96          // characters 32 to 127
#define SVC_FONT_DW_SIZE 33         // DirectWrite text size and smallest cell
#define SVC_FONT_DW_HEIGHT 41       // DirectWrite cell and atlas height
#define SVC_FONT_BITMAP_CELL_W 8    // the bitmap font's cell and advance
#define SVC_FONT_BITMAP_CELL_H 16

struct svc_font_layout
{
	float advance[SVC_FONT_GLYPHS];
	uint32_t cell_w;  // the widest cell
	uint32_t atlas_w; // the sum of every glyph's cell
	uint32_t atlas_h;
};

// The DirectWrite atlas from the measured widths (null: DirectWrite is
// missing, every glyph 33 wide): a width that is not positive counts 16.5;
// a glyph's cell is its width plus 1.5, truncated; the cell width is the
// largest, at least 33.
struct svc_font_layout
svc_rule_font_layout(const float *widths);

// The bitmap font's atlas: 768 x 16, cells and advances of 8.
struct svc_font_layout
svc_rule_font_layout_bitmap(void);

// The display period handed to a display processor with its frame timing:
// 1e9 / refresh in single precision, truncated; 0 when the refresh is not a
// positive finite rate.
uint64_t
svc_rule_display_period_ns(float refresh_hz);

// The transparent output's next slice of three: true, with the slice
// (counter + 1) mod 3, while fewer than 3 slices are in flight (counter -
// completed + 1 < 3); a completed value at or past the counter leaves none
// in flight.
bool
svc_rule_client_slice_next(uint64_t counter, uint64_t completed, uint32_t *out_slice);


/*
 * The output-device split's layout generations.
 */

// The layout of the atlases handed to the bridge: the key of the last one
// and the generation that tags them; zero-initialise.
struct svc_split_layout
{
	uint64_t key;
	uint64_t generation;
	uint32_t columns, rows;
};

// ((slot << 22 | columns) << 22) | rows; the tile size is no part of it.
uint64_t
svc_rule_split_layout_key(int32_t slot, uint32_t columns, uint32_t rows);

// Takes the layout of this frame: when its key differs from the stored one
// the generation advances, key, columns and rows are stored, *out_previous
// gets the generation before, and the result is true.
bool
svc_rule_split_layout_take(struct svc_split_layout *l,
                           int32_t slot,
                           uint32_t columns,
                           uint32_t rows,
                           uint64_t *out_previous);

// Whether an egress slot is woven from a crop: its content size differs from
// the egress ring's.
bool
svc_rule_split_needs_crop(uint32_t slot_w, uint32_t slot_h, uint32_t ring_w, uint32_t ring_h);

KVB_EXTERN_C_END
