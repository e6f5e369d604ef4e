// The D3D11 compositor's output-device split, the parts that are plain
// bookkeeping: what stage A's outcome logs and reports, the layout key and
// generation of the submitted atlas, which bridge slot a weave takes, the
// once-per-generation and once-per-second log limits, the recipe check of
// the 2D composite on the scanout device, the panel clamp and the caller
// bytes of the bridge's frame description. No device is touched here.
#pragma once

#include "comp_split_rules.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Stage A's outcome.
 */

// What stage A ends with: the text of the "DISABLED" line (NULL when no such
// line is logged: the split is active, or a same-adapter line already said
// why) and the reason code of the weave placement (NULL when active).
struct comp_d3d11_split_outcome
{
	const char *disabled_detail;
	const char *code;
};

// The outcome for a decision and, when the decision said go, where building
// the scanout side failed (COMP_SPLIT_FAIL_NONE: it did not). bridge_reason
// is the bridge's own text for COMP_SPLIT_FAIL_TRANSPORT (NULL or empty: the
// default one).
void
comp_d3d11_split_outcome_of(const struct comp_split_decision *decision,
                            enum comp_split_stage_a_failure failure,
                            const char *bridge_reason,
                            struct comp_d3d11_split_outcome *out);

/*
 * Layout generation.
 */

// ((columns << 20) | rows) << 20 | views.
uint64_t
comp_d3d11_split_layout_key(uint32_t columns, uint32_t rows, uint32_t views);

struct comp_d3d11_split_layout
{
	uint64_t generation; // 0 until the first layout
	uint64_t key;        // 0 until the first layout
};

// Notes the layout of a submitted frame; true when it differs from the last
// one, which starts a new generation. An empty layout (no view, no column or
// no row) changes nothing.
bool
comp_d3d11_split_layout_note(struct comp_d3d11_split_layout *layout,
                             uint32_t columns,
                             uint32_t rows,
                             uint32_t views);

/*
 * The weave's slot.
 */

struct comp_d3d11_split_slot_choice
{
	int slot;              // -1: nothing to weave
	bool make_current;     // the bridge's current slot becomes this one
	bool transition_frame; // the slot was found by sequence, not picked
};

// The slot a weave takes. The application's frame takes the picked slot,
// else the one found for its sequence (a transition frame); a repaint, or an
// application frame without either, takes the current slot. Negative
// numbers are "none".
void
comp_d3d11_split_choose_slot(bool repaint, int picked, int found_for_seq, int current, struct comp_d3d11_split_slot_choice *out);

// A slot whose content size differs from the frame's: the view size that
// makes the tile grid cover the slot's content. Keeps the given sizes when
// the slot's size is 0 or equals the content, or the grid is empty.
void
comp_d3d11_split_fit_slot(uint32_t slot_width,
                          uint32_t slot_height,
                          uint32_t columns,
                          uint32_t rows,
                          uint32_t *view_width,
                          uint32_t *view_height);

/*
 * Log limits.
 */

// Refusals of a slot from another layout generation: each is counted, the
// line is logged once per generation.
struct comp_d3d11_split_stale
{
	uint64_t refusals;
	uint64_t logged_generation_plus_one; // 0: nothing logged yet
};

// Counts one refusal under generation; true when its line is due.
bool
comp_d3d11_split_stale_note(struct comp_d3d11_split_stale *stale, uint64_t generation);

// Presents skipped for want of a woven frame.
struct comp_d3d11_split_skips
{
	uint64_t skipped;
	uint64_t superseded; // of them, refusing a slot of a superseded layout
	uint64_t last_log_ns; // 0: never logged
};

// Counts one skip; true when the line is due (the first, then at most once
// per second).
bool
comp_d3d11_split_skip_note(struct comp_d3d11_split_skips *skips, bool superseded, uint64_t now_ns);

// At most once per second: true when at least one second passed since
// *last_ns (or nothing was logged yet), and stores now.
bool
comp_d3d11_split_once_per_second(uint64_t *last_ns, uint64_t now_ns);

/*
 * The 2D composite on the scanout device.
 */

// Composites refused because the slot's recipe is not the frame's.
struct comp_d3d11_split_recipe
{
	uint64_t refusals;
	uint64_t logged_mask; // the mask last logged as refused, 0 none
};

// Whether a slot composed with (slot_mode, slot_opaque) may be composited by
// a frame that runs (mode, opaque). A refusal is counted, and *out_log says
// whether its line is due (once per new mask identity, mask_id non-zero).
bool
comp_d3d11_split_recipe_check(struct comp_d3d11_split_recipe *recipe,
                              uint32_t slot_mode,
                              bool slot_opaque,
                              uint32_t mode,
                              bool opaque,
                              uint64_t mask_id,
                              bool *out_log);

// Limits a composite region to the panel; true when it had to (the bridge
// planes are panel-sized). A panel dimension of 0 limits nothing.
bool
comp_d3d11_split_clamp_to_panel(uint32_t *width, uint32_t *height, uint32_t panel_width, uint32_t panel_height);

/*
 * The caller bytes of a slot's 80-byte frame description.
 */

struct comp_d3d11_split_meta
{
	bool has_2d;                         // byte 0
	uint32_t mode;                       // byte 4: composite mode
	uint32_t mask_kind;                  // byte 8: 1 scanout-side raster, 2 bridged mask plane
	bool opaque;                         // byte 12
	uint32_t region_width, region_height; // bytes 16, 20
	uint32_t backdrop_width, backdrop_height; // bytes 24, 28
	int32_t x, y;                        // bytes 32, 36
	uint32_t width, height;              // bytes 40, 44
	uint32_t plane_flags;                // byte 48, written by the bridge
	uint64_t plane_generation[3];        // bytes 56, 64, 72, written by the bridge
};

#define COMP_D3D11_SPLIT_META_SIZE 80

void
comp_d3d11_split_meta_pack(const struct comp_d3d11_split_meta *meta, uint8_t out[COMP_D3D11_SPLIT_META_SIZE]);

void
comp_d3d11_split_meta_unpack(const uint8_t in[COMP_D3D11_SPLIT_META_SIZE], struct comp_d3d11_split_meta *meta);

#ifdef __cplusplus
}
#endif
