// The per-client commit's decisions that need no device: whether the display
// processor may sample the client's texture in place, which views a UI layer
// is drawn into, how a client's frames are presented, where the HUD lands,
// the bridge's HUD record, commit pacing, the frame witness, the bridge's
// mode request and the display-mode decisions. Time comes from the caller.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

/*
 * Zero-copy.
 */

struct svc_rect
{
	int32_t x, y;
	int32_t w, h;
};

// What the zero-copy decision looks at for the base projection layer.
struct svc_zero_copy_input
{
	bool has_ui;           // a layer of type 2 to 6
	bool has_window_space; // type 8
	bool has_zones;        // type 9 or 10
	uint32_t projection_layers;
	bool all_eligible;
	bool workspace_active;
	bool any_srgb;
	bool legacy_unorm; // HVN_COLOR_LEGACY_UNORM_ENCODED
	uint32_t view_count; // effective
	bool views_unique;   // some view uses another swapchain or image than view 0
	bool mode_valid;
	uint32_t mode_view_count;
	uint32_t mode_view_width, mode_view_height;
	uint32_t mode_atlas_width, mode_atlas_height;
	uint32_t mode_tile_columns;
	uint32_t texture_width, texture_height; // view 0's texture
	struct svc_rect rects[8];               // the views' sub-image rectangles
	bool srv_failed;
};

// The first reason that applies ("ui_layers" ... "srv_create_failed"), or
// "ok" when zero-copy is in force.
const char *
svc_rule_zero_copy_reason(const struct svc_zero_copy_input *in);

// The typed DXGI format a shader-resource view over a typeless or sRGB
// texture uses (others unchanged).
uint32_t
svc_rule_zero_copy_format(uint32_t dxgi_format);

// DXGI formats read with sRGB decoding (29, 72, 75, 78, 91, 93, 99).
bool
svc_rule_is_srgb_format(uint32_t dxgi_format);

/*
 * Atlas geometry.
 */

// Where a projection view lands in the client's atlas.
struct svc_view_placement
{
	struct svc_rect src; // in the view's texture
	uint32_t dst_x, dst_y;
	uint32_t dst_w, dst_h; // 0 x 0: copied at the source size
	bool scaled;
};

// View view of a layer tiled in columns: the source is the view's
// rectangle, or its origin with the override size (a bridge's view size,
// 0 x 0 for none); the tile is tile_w x tile_h. A source larger than the
// tile is drawn scaled into the whole tile.
struct svc_view_placement
svc_rule_view_placement(uint32_t view,
                        uint32_t columns,
                        uint32_t tile_w,
                        uint32_t tile_h,
                        struct svc_rect rect,
                        uint32_t override_w,
                        uint32_t override_h);

// The crop's copy of tile i: the used view_w x view_h corner of the source
// tile (source atlas size / columns, rows; a 0 count counts as 1) to its
// place in the compact view_w * columns x view_h * rows atlas.
struct svc_crop_copy
{
	uint32_t src_x, src_y;
	uint32_t dst_x, dst_y;
	uint32_t w, h;
};

struct svc_crop_copy
svc_rule_crop_copy(uint32_t tile, uint32_t columns, uint32_t rows, uint32_t src_w, uint32_t src_h, uint32_t view_w, uint32_t view_h);

/*
 * UI layers.
 */

// Whether a UI layer with eye visibility (0 none, 1 left, 2 right, 3 both)
// is drawn into view of views.
bool
svc_rule_eye_visible(uint32_t visibility, uint32_t view, uint32_t views);

/*
 * Presenters.
 */

// How a client's frames reach the screen besides the workspace: the one
// presenter list of the service compositor.
enum svc_presenter
{
	SVC_PRESENTER_NONE = 0,
	SVC_PRESENTER_SERVICE_WINDOW = 1,
	SVC_PRESENTER_APP_HWND = 2,
	SVC_PRESENTER_CLIENT_TEXTURE = 3,
	SVC_PRESENTER_SELF = 4,
};

// The output a legacy standalone client gets.
enum svc_rule_legacy_output
{
	SVC_RULE_LEGACY_NONE = 0,           // the workspace regime
	SVC_RULE_LEGACY_WINDOW_CHAIN = 1,   // an opaque swap chain on the window
	SVC_RULE_LEGACY_COMPOSITION = 2,    // a composition swap chain (service window)
	SVC_RULE_LEGACY_SHARED_TEXTURE = 3, // the client presents the shared texture
};

struct svc_presenter_input
{
	bool workspace_active;
	bool legacy_standalone;
	bool app_window;     // the application gave its window
	bool window;         // a window exists (the application's or a hosted one)
	bool transparent;
	bool client_presents;
	bool texture_sharing; // the probe proved cross-process textures
	bool composition;     // DirectComposition could be loaded
	bool creation_ok;     // the chosen presenter's objects were created
};

struct svc_presenter_choice
{
	enum svc_presenter presenter;
	enum svc_rule_legacy_output legacy;
	// A transparent session shown opaque because the platform lacks what
	// its see-through output needs (one warning).
	bool opaque_fallback;
};

struct svc_presenter_choice
svc_rule_presenter(const struct svc_presenter_input *in);

/*
 * HUD.
 */

struct svc_box
{
	uint32_t x, y, w, h; // w or h 0: nothing to copy
};

// The HUD's copy into the back buffer: 10 px from the left, 10 px above the
// window's bottom (0 when the window is not taller than the HUD + 10), cut
// to the back buffer.
struct svc_box
svc_rule_hud_box(uint32_t window_height, uint32_t hud_width, uint32_t hud_height, uint32_t bb_width, uint32_t bb_height);

#define SVC_BRIDGE_HUD_SIZE 1168
#define SVC_BRIDGE_HUD_MAGIC 0x48554442u
#define SVC_BRIDGE_HUD_LINES 8

struct svc_bridge_hud
{
	bool valid;
	bool visible;
	uint32_t line_count; // at most 8
	char keys[SVC_BRIDGE_HUD_LINES][16];
	char texts[SVC_BRIDGE_HUD_LINES][128];
};

// Reads the bridge's record from a view of view_size bytes: invalid when the
// view is shorter than the record or the magic differs; every string ends
// inside its field.
void
svc_rule_read_bridge_hud(const void *view, size_t view_size, struct svc_bridge_hud *out);

/*
 * A frame of UI layers only.
 */

struct svc_ui_only
{
	uint32_t columns, rows, views;
	uint32_t content_width, content_height;
};

// The grid and content of a frame that has UI layers and nothing composed:
// the tiles in 3D, one tile in 2D; the content is a tile (the atlas divided
// by the grid, or the view size without an atlas), in 2D also cut to the
// output's and the panel's size where those are known (non-zero).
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
                         uint32_t panel_h);

/*
 * The atlas of a client window.
 */

struct svc_atlas_size
{
	float ratio; // the window's share of the panel, at most 1
	uint32_t view_width, view_height;
	uint32_t atlas_width, atlas_height;
};

// The atlas for a window of window_w x window_h on a panel of panel_w x
// panel_h pixels: ratio = min(1, window_w / panel_w, window_h / panel_h);
// a view is a panel tile (integer division) times the ratio, truncated; the
// atlas is the views in columns x rows (0 read as 1).
struct svc_atlas_size
svc_rule_window_atlas(uint32_t window_w, uint32_t window_h, uint32_t panel_w, uint32_t panel_h, uint32_t columns, uint32_t rows);

/*
 * Pacing and the frame witness.
 */

enum svc_pace_mode
{
	SVC_PACE_NONE = 0,
	SVC_PACE_SLEEP = 1,
	SVC_PACE_CLOCK = 2,
};

// HVN_COMMIT_PACE by its first character: "0" none, "2" the compositor
// clock, anything else (or unset) sleep. The client's frames are paced at
// its xrWaitFrame (the wake-up time predict_frame gives), not in its commit.
enum svc_pace_mode
svc_rule_pace_mode(const char *value);

// One period in ns at refresh_hz (60 Hz when not positive).
int64_t
svc_rule_pace_period_ns(float refresh_hz);

// Sleep pacing at now_ns: with a deadline that is not more than one period
// behind, the ns to sleep (whole milliseconds) and the deadline moves one
// period on; otherwise no sleep and the deadline becomes now + period.
int64_t
svc_rule_pace_sleep(int64_t *deadline_ns, int64_t now_ns, int64_t period_ns);

// HVN_FRAME_WITNESS: the witness window in seconds; 1 means 5; 0 (off) for
// values above 60, not positive or not a whole number.
uint32_t
svc_rule_frame_witness_seconds(const char *value);

/*
 * Mode decisions.
 */

// The bridge's HVN_RequestMode property (index + 1; 0 none): the mode to
// switch to, or -1 when there is none, it is beyond the modes or it is the
// active one.
int32_t
svc_rule_requested_mode(uint32_t property, uint32_t mode_count, uint32_t active_mode);

// A runtime mode change less than 2 s before now (a time of 0 or less is
// none).
bool
svc_rule_recent_change(int64_t change_ns, int64_t now_ns);

enum svc_vendor_action
{
	SVC_VENDOR_NOTHING = 0,
	SVC_VENDOR_REASSERT_WORKSPACE, // "force_3d": the runtime's state, workspace
	SVC_VENDOR_REASSERT_3D,        // "force_3d": standalone, back to 3D
	SVC_VENDOR_FOLLOW_BRIDGE,      // "bridge_hw_follow"
	SVC_VENDOR_FOLLOW,             // "vendor_follow"
};

struct svc_vendor_input
{
	bool have_state; // the probe gave a state
	bool wish_mask;  // the client published a zone wish mask
	bool vendor_3d;
	bool hw_3d;
	bool flip_busy;
	bool recent;
	bool workspace_active;
	bool multi_exists;
	bool bridge;
	bool device_lost;
	bool dp_exists;
	bool owns_panel;
	bool head_has_modes;
};

enum svc_vendor_action
svc_rule_vendor_action(const struct svc_vendor_input *in);

struct svc_deferred_input
{
	bool workspace_active;
	bool bridge;
	bool zone_layers;
	bool wish_mask;
	bool done;
	bool device_lost;
	bool dp_exists;
	bool system_devices;
	bool owns_panel;
	bool panel_3d;
};

// Counts an eligible commit. At the 90th the step is done for good
// (*out_done) and true is returned when the panel is in 2D: 3D is forced.
bool
svc_rule_deferred_3d(const struct svc_deferred_input *in, uint32_t *counter, bool *out_done);

/*
 * The compose target and its copy-back into the atlas.
 */

// The formats of a client's compose target for its atlas format: stored in
// the atlas's typeless family, drawn through the family's _SRGB view.
// False when the family has no _SRGB sibling (composing stays in the atlas).
bool
svc_rule_compose_formats(uint32_t atlas_format, uint32_t *out_storage, uint32_t *out_rtv);

// Later layers over the base projection layer: window-space layers, the
// projection layers after the first, UI layers and zones each count.
uint32_t
svc_rule_later_layers(bool window_space, uint32_t projection_layers, bool ui, bool zones);

// Whether the base projection layer is composed into the compose target:
// the colour model is in force and later layers follow or no view is sRGB.
bool
svc_rule_use_compose_target(bool legacy_unorm, uint32_t later_layers, bool any_srgb);

#define SVC_COPY_BACK_BOXES 8

struct svc_copy_box
{
	uint32_t left, top, right, bottom;
};

// The destination boxes drawn into the compose target this frame: the
// first SVC_COPY_BACK_BOXES, more set the full-copy flag.
struct svc_copy_back
{
	struct svc_copy_box boxes[SVC_COPY_BACK_BOXES];
	uint32_t count;
	bool full;
};

void
svc_rule_copy_back_record(struct svc_copy_back *cb, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// The boxes to copy back, each clamped to the compose target's size and
// left out when empty; their number. Nothing for a full copy.
uint32_t
svc_rule_copy_back_boxes(const struct svc_copy_back *cb, uint32_t target_w, uint32_t target_h,
                         struct svc_copy_box out[SVC_COPY_BACK_BOXES]);

KVB_EXTERN_C_END
