// The output-device split's rules: whether the weave moves to the adapter
// that scans the panel out, why it does not, what stage A's outcome logs,
// and the small per-frame rules of the split (layout generations, the
// weave's slot, keyed-mutex skip logging, log limits, the 2D recipe check,
// the scanout swapchain following the window, the HUD's place, the frame
// description). Everything here is plain logic over its arguments, shared by
// the Vulkan, D3D11 and D3D12 native compositors; what differs between them
// is a const profile each compositor passes (comp_split_profile_vk,
// comp_split_profile_d3d11). The switches are read once per process.
#pragma once

#include "comp_xbridge.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Refusal reason codes, as the weave-placement line and the compositors
// report them.
#define COMP_SPLIT_KILLED_BY_ENV "killed_by_env"
#define COMP_SPLIT_NO_TIMELINE_SEMAPHORE "no_timeline_semaphore"
#define COMP_SPLIT_NO_HWND "no_hwnd"
#define COMP_SPLIT_SHARED_TEXTURE_SESSION "shared_texture_session"
#define COMP_SPLIT_NO_PANEL_DIMENSIONS "no_panel_dimensions"
#define COMP_SPLIT_RENDER_UNRESOLVABLE "render_unresolvable"
#define COMP_SPLIT_SCANOUT_UNRESOLVABLE "scanout_unresolvable"
#define COMP_SPLIT_SAME_ADAPTER "same_adapter"
#define COMP_SPLIT_SOFTWARE_SCANOUT "software_scanout"
#define COMP_SPLIT_DP_REFUSED_SCANOUT "dp_refused_scanout"
#define COMP_SPLIT_STAGE_A_FAILED "stage_a_failed"

// What a compositor retires the split with when stage B cannot wire the
// bridge to its deposit.
#define COMP_SPLIT_STAGE_B_RETIRE_MESSAGE "the cross-adapter transport could not be wired to the VK-0 deposit"

// What a compositor retires the split with once its bridge has degraded (a
// link stalled past the watchdog's limit or a drain that never completed):
// a degraded bridge takes no further frames, so the split would weave its
// last slot for ever.
#define COMP_SPLIT_BRIDGE_DEGRADED "bridge_degraded"
#define COMP_SPLIT_BRIDGE_DEGRADED_MESSAGE "the cross-adapter bridge degraded and takes no further frames"

// The decision's input.
struct comp_split_inputs
{
	uint8_t enabled;            // the weave-on-scanout switch is on
	const char *forced_reason;  // a refusal the caller already found, or NULL
	uint8_t scanout_resolved;   // the scanout adapter and its LUID are known
	uint32_t render_luid_low;   // the application's adapter
	int32_t render_luid_high;
	uint32_t scanout_luid_low;  // the panel's adapter
	int32_t scanout_luid_high;
	uint8_t allow_same_adapter; // comp_split_same_adapter_switch()
	uint8_t scanout_software;   // the scanout adapter is a software or remote one
};

// The decision.
struct comp_split_decision
{
	uint8_t wanted;       // the switch was on
	uint8_t split;        // go
	uint8_t same_adapter; // the two LUIDs are equal
	uint32_t scanout_luid_low;
	int32_t scanout_luid_high;
	uint32_t staged_ingress; // HVN_SPLIT_INGRESS is exactly "staged"
	const char *detail;      // "" or a reason; NULL when split
	const char *reason;      // the refusal code; NULL when split
};

// The environment the decision depends on, as raw texts (NULL: unset).
struct comp_split_env
{
	const char *same_adapter; // HVN_SPLIT_SAME_ADAPTER
	const char *ingress;      // HVN_SPLIT_INGRESS
};

// HVN_WEAVE_ON_SCANOUT's rule: off when the text begins with '0', 'f', 'F',
// 'n' or 'N' or is "off", "OFF" or "Off"; on otherwise, unset (NULL) included.
bool
comp_split_weave_on_scanout_value(const char *value);

// HVN_SPLIT_SAME_ADAPTER's rule: allowed unless the text begins with '0'.
bool
comp_split_same_adapter_value(const char *value);

// The rule of the test-only switches: on when the text begins with '1'.
bool
comp_split_test_switch_value(const char *value);

// The switches, each read once per process (settings and registry too).
bool
comp_split_weave_on_scanout_enabled(void);
bool
comp_split_same_adapter_switch(void);
bool
comp_split_test_fail_stage_a(void);
bool
comp_split_test_fake_dp_refuse(void);

// The decision over inputs (may be NULL) with the given environment.
void
comp_split_decide_env(const struct comp_split_inputs *inputs,
                      const struct comp_split_env *env,
                      struct comp_split_decision *out);

// The decision with the process's environment (HVN_SPLIT_INGRESS is read at
// every call, HVN_SPLIT_SAME_ADAPTER's presence once).
void
comp_split_decide(const struct comp_split_inputs *inputs, struct comp_split_decision *out);

// The first refusal the Vulkan compositor finds before looking at any
// adapter, in this order: no timeline semaphores, no window, a shared-texture
// session, no panel size, an unknown render adapter; NULL when none.
const char *
comp_vk_split_forced_reason(bool timeline_semaphores,
                            bool has_hwnd,
                            bool shared_texture_session,
                            uint32_t panel_width,
                            uint32_t panel_height,
                            uint64_t render_luid);

// The D3D11 compositor's pre-set refusal: no window, then a shared-texture
// session; NULL when none.
const char *
comp_d3d11_split_preset_reason(bool has_hwnd, bool shared_texture_session);

// Where stage A failed after the decision said go.
enum comp_split_stage_a_failure
{
	COMP_SPLIT_FAIL_NONE = 0,
	COMP_SPLIT_FAIL_DEVICE,    // no D3D11 device on the scanout adapter
	COMP_SPLIT_FAIL_FACTORY,   // no IDXGIFactory4 for it
	COMP_SPLIT_FAIL_TRANSPORT, // the cross-adapter transport is missing
	COMP_SPLIT_FAIL_EGRESS,    // the egress ring could not be allocated
	COMP_SPLIT_FAIL_DP,        // the display processor refused the scanout device
	COMP_SPLIT_FAIL_TARGET,    // no presentation target on the scanout device
	COMP_SPLIT_FAIL_TEST,      // HVN_TEST_SPLIT_FAIL_STAGEA asked for it
};

// The reason text logged on the "DISABLED" line for a failure; transport_error
// is the transport's own explanation (NULL or empty: the default one).
const char *
comp_split_stage_a_detail(enum comp_split_stage_a_failure failure, const char *transport_error);

// The reason code a failed stage A leaves: "dp_refused_scanout" for the
// display processor, "stage_a_failed" otherwise; NULL for no failure.
const char *
comp_split_stage_a_code(enum comp_split_stage_a_failure failure);

// The code a retirement logs: the given one, "stage_a_failed" when none.
const char *
comp_split_retire_code(const char *code);

/*
 * What differs between the compositors that drive a split.
 */

// The mask a Local2D composite goes through when the frame does not name the
// slot's authored-mask plane.
enum comp_split_default_mask
{
	COMP_SPLIT_DEFAULT_MASK_RASTER = 0, // the mask raster drawn on the scanout device
	COMP_SPLIT_DEFAULT_MASK_PREPARED,   // the mask the frame's preparing composite chose
};

struct comp_split_profile
{
	//! The view count is part of the layout key: the same tile grid with
	//! fewer views is a new layout (D3D11, whose atlas carries the views it
	//! was given); the Vulkan split keys the tile grid alone.
	bool layout_key_has_views;
	//! A layout with no column, row or view leaves the generation alone
	//! (D3D11); the Vulkan split never notes one, and a zero grid would key
	//! as 0 like any other grid.
	bool empty_layout_ignored;
	//! An application frame that finds no bridged slot weaves the current
	//! slot again (D3D11 keeps the panel fed from the last good frame); the
	//! Vulkan split presents nothing and counts a weave without a slot.
	bool app_weave_falls_back_to_current;

	// The scanout side's display-processor views of bridged planes (the
	// backdrop and the mask handed to the DP at the size it was told).

	//! The format the backdrop plane is handed to the DP in: the Vulkan
	//! deposit publishes B8G8R8A8 (87), the D3D11 atlas R8G8B8A8 (28).
	uint32_t backdrop_format;
	//! A plane copied to the DP's size is copied in the plane's own format
	//! (a copy across format families is silently dropped, so a request for
	//! another format is only warned about; the Vulkan split); the D3D11
	//! compositor makes the copy in the format it asks for, which is always
	//! the format its own planes are published in.
	bool view_copy_in_plane_format;
	//! A source key of 0 names no particular content and never lets the
	//! cached copy stand in for a new one (D3D11); the Vulkan split reuses
	//! the copy whenever the keys match.
	bool view_zero_source_never_reused;
	//! A copy that cannot be allocated turns that sideband off for the
	//! session (the Vulkan split); the D3D11 compositor logs it once and tries
	//! again at the next weave.
	bool view_alloc_failure_final;
	//! The sideband's byte count uses the copy format's pixel size (D3D11);
	//! the Vulkan split counts 4 bytes a pixel.
	bool view_bytes_by_format;

	// The crop of an atlas larger than its content, handed to the DP.

	//! The crop's view takes the format of the view it crops (a typeless
	//! egress ring is read as its view reads it; the Vulkan split); the
	//! D3D11 compositor views the crop in the typed form of the texture's
	//! format.
	bool crop_view_in_source_format;
	//! Making the crop texture and a failure to make it are logged (D3D11);
	//! the Vulkan split counts its crops in the report instead.
	bool crop_logged;

	// The Local2D composite over the woven back buffer on the scanout device
	// (comp_split_composite_run, comp_split_2d_rules.h).

	//! The order of the composite's bails. The D3D11 compositor settles the
	//! mask and the output scratch first and only then looks for the slot's
	//! Local2D plane (its bail codes tell these apart); the Vulkan split
	//! refuses a slot without the Local2D plane before anything else and
	//! touches no scratch until both sources are in hand.
	bool composite_mask_before_plane;
	//! The mask of a frame that does not composite through the slot's
	//! authored-mask plane: the mask the frame's own preparing composite
	//! chose (D3D11), or the mask raster drawn on the scanout device (the
	//! Vulkan split).
	enum comp_split_default_mask composite_default_mask;
	//! Where the 2D band goes: the carried destination as a signed rectangle
	//! clipped to the region, the whole region when it is absent or clips
	//! away (D3D11); or the carried destination moved and shortened to end
	//! inside the region, an absent one staying empty (the Vulkan split).
	bool composite_dst_clip_or_whole;
	//! The composite runs the recipe (mode, opaque) of the frame that weaves
	//! and refuses a slot composed under another (D3D11, whose repaints
	//! composite slots the application side staged earlier); the Vulkan
	//! split runs the recipe the slot carries.
	bool composite_runs_frame_recipe;
};

extern const struct comp_split_profile comp_split_profile_vk;
extern const struct comp_split_profile comp_split_profile_d3d11;

/*
 * Stage A's outcome.
 */

// What stage A ends with: the text of the "DISABLED" line (NULL when no such
// line is logged: the split is active, or a same-adapter line already said
// why) and the reason code of the weave placement (NULL when active).
struct comp_split_outcome
{
	const char *disabled_detail;
	const char *code;
};

// The outcome for a decision and, when the decision said go, where building
// the scanout side failed (COMP_SPLIT_FAIL_NONE: it did not). bridge_reason
// is the bridge's own text for COMP_SPLIT_FAIL_TRANSPORT (NULL or empty: the
// default one).
void
comp_split_outcome_of(const struct comp_split_decision *decision,
                      enum comp_split_stage_a_failure failure,
                      const char *bridge_reason,
                      struct comp_split_outcome *out);

/*
 * Layout generations: a new layout starts a new generation, and slots of an
 * older generation are no longer woven.
 */

struct comp_split_layout
{
	uint64_t generation; // 0 until the first layout
	uint64_t key;        // 0 until the first layout
	uint32_t columns;
	uint32_t rows;
};

// columns << 20 | rows, shifted by 20 more and or-ed with the view count
// when the profile keys views.
uint64_t
comp_split_layout_key(const struct comp_split_profile *profile, uint32_t columns, uint32_t rows, uint32_t views);

// Notes the layout of a submission; true when it started a new generation.
bool
comp_split_layout_note(struct comp_split_layout *layout,
                       const struct comp_split_profile *profile,
                       uint32_t columns,
                       uint32_t rows,
                       uint32_t views);

/*
 * The weave's slot.
 */

struct comp_split_slot_choice
{
	int slot;              // -1: nothing to weave
	bool make_current;     // an application frame's slot becomes the bridge's current one
	bool transition_frame; // the slot was found by sequence, not picked (an in-flight weave)
};

// The slot a weave takes. The application's frame takes the picked slot,
// else the one found for its sequence; a repaint takes the current slot, and
// so does an application frame without either when the profile says so.
// Negative numbers are "none".
void
comp_split_choose_slot(const struct comp_split_profile *profile,
                       bool repaint,
                       int picked,
                       int found_for_seq,
                       int current,
                       struct comp_split_slot_choice *out);

// A slot whose content size differs from the frame's: the view size that
// makes the tile grid cover the slot's content. Keeps the given sizes when
// the slot's size is 0 or equals the content, or the grid is empty.
void
comp_split_fit_slot(uint32_t slot_width,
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
struct comp_split_stale
{
	uint64_t refusals;
	uint64_t logged_generation_plus_one; // 0: nothing logged yet
};

// Counts one refusal under generation; true when its line is due.
bool
comp_split_stale_note(struct comp_split_stale *stale, uint64_t generation);

// Presents skipped for want of a woven frame.
struct comp_split_skips
{
	uint64_t skipped;
	uint64_t superseded;  // of them, refusing a slot of a superseded layout
	uint64_t last_log_ns; // 0: never logged
};

// Counts one skip; true when the line is due (the first, then at most once
// per second).
bool
comp_split_skip_note(struct comp_split_skips *skips, bool superseded, uint64_t now_ns);

// At most once per second: true when at least one second passed since
// *last_ns (or nothing was logged yet), and stores now.
bool
comp_split_once_per_second(uint64_t *last_ns, uint64_t now_ns);

/*
 * The 2D composite on the scanout device.
 */

// Composites refused because the slot's recipe is not the frame's.
struct comp_split_recipe
{
	uint64_t refusals;
	uint64_t logged_mask; // the mask last logged as refused, 0 none
};

// Whether a slot composed with (slot_mode, slot_opaque) may be composited by
// a frame that runs (mode, opaque). A refusal is counted, and *out_log says
// whether its line is due (once per new mask identity, mask_id non-zero).
bool
comp_split_recipe_check(struct comp_split_recipe *recipe,
                        uint32_t slot_mode,
                        bool slot_opaque,
                        uint32_t mode,
                        bool opaque,
                        uint64_t mask_id,
                        bool *out_log);

// Limits a composite region to the panel; true when it had to (the bridge
// planes are panel-sized). A panel dimension of 0 limits nothing.
bool
comp_split_clamp_to_panel(uint32_t *width, uint32_t *height, uint32_t panel_width, uint32_t panel_height);

// Whether the skip-th keyed-mutex skip (counting from 1) is logged: the 1st,
// 301st, 601st...
bool
comp_split_keyed_mutex_skip_logged(uint64_t skip);

// The scanout swapchain against the window's client size.
struct comp_split_follow
{
	uint64_t mismatch_since_ns; // 0: no mismatch running
	uint64_t last_warning_ns;   // 0: never warned
	uint64_t mismatch_frames;
};

// One weave's check; true when the ERROR line is due now (mismatch at least
// 500 ms old and no warning in the last 5 s). The age in ms goes to
// out_age_ms when that is not NULL.
bool
comp_split_follow_step(struct comp_split_follow *follow,
                       uint32_t client_width,
                       uint32_t client_height,
                       uint32_t chain_width,
                       uint32_t chain_height,
                       uint64_t now_ns,
                       uint64_t *out_age_ms);

// Where the HUD image goes on the scanout back buffer: 10 pixels from the
// left and bottom edges; false when the chain has not 10 pixels to spare in
// both directions.
bool
comp_split_hud_origin(uint32_t chain_width,
                      uint32_t chain_height,
                      uint32_t image_width,
                      uint32_t image_height,
                      uint32_t *out_x,
                      uint32_t *out_y);

// The frame's values as the split knows them at submission.
struct comp_split_frame_state
{
	uint8_t local2d_present;
	uint32_t composite_mode;
	uint32_t mask_selector_plus1;
	uint8_t opaque_present;
	uint32_t region_width, region_height;
	uint32_t content_width, content_height;
	uint32_t backdrop_width, backdrop_height; // 0 when no backdrop is bound
	uint32_t dst_x, dst_y, dst_width, dst_height;
};

// The caller's part of the frame description the bridge carries with the
// atlas: without Local2D the region is the content size and the destination
// is empty. The bridge's part is left zero.
void
comp_split_frame_meta_fill(const struct comp_split_frame_state *state, struct comp_xbridge_frame_meta *out);

// The tile size of a bridged slot: content / columns by content / rows (0
// columns or rows count as 1); false when a tile would be empty.
bool
comp_split_tile_size(uint32_t content_width,
                     uint32_t content_height,
                     uint32_t columns,
                     uint32_t rows,
                     uint32_t *out_tile_width,
                     uint32_t *out_tile_height);

// Whether the weave must copy exactly the content out of a larger egress
// slot (a worst-case ring): the ring is larger than the content.
bool
comp_split_crop_needed(uint32_t egress_width, uint32_t egress_height, uint32_t content_width, uint32_t content_height);

// The ring the bridge is created with: the largest atlas over the head's
// rendering modes when known, else the deposit's size.
void
comp_split_ring_size(uint32_t max_atlas_width,
                     uint32_t max_atlas_height,
                     uint32_t deposit_width,
                     uint32_t deposit_height,
                     uint32_t *out_width,
                     uint32_t *out_height);

// "direct", "staged", "adaptive", or "none" for any other ingress mode.
const char *
comp_split_ingress_mode_name(uint32_t mode);

// Whether the [RENDER] report is due: 10 s of monotonic time since the last.
bool
comp_split_report_due(uint64_t last_report_ns, uint64_t now_ns);

// The report's lines, written into buf (truncated to size, always ended);
// the length the whole line needs.
struct comp_split_report
{
	uint64_t bridge_bytes; // copied since the last report
	int degraded;          // the bridge is quiesced
	uint64_t no_slot_weaves;
	uint64_t crops;
	uint32_t ingress_mode;
	uint64_t ingress_direct, ingress_staged, ingress_rebinds, ingress_churn, ingress_leaks;
};

int
comp_split_format_report(char *buf, size_t size, const struct comp_split_report *r);

int
comp_split_format_plane_report(char *buf,
                               size_t size,
                               const char *plane,
                               uint64_t bytes,
                               uint64_t copies,
                               uint64_t skips,
                               int half_rate);

int
comp_split_format_sideband_report(char *buf, size_t size, uint64_t copies, uint64_t skips, uint64_t bytes);

#ifdef __cplusplus
}
#endif
