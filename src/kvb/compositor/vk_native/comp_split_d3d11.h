// The output-device split for a compositor that produces its atlas on a
// D3D11 device of its own (the D3D11 native compositor): at creation, whether
// weaving, repaint and present move to a device of the split's on the adapter
// that scans the panel out (stage A), and, once the renderer exists, the
// bridge's egress ring sized to the atlas and the atlas bound to it (stage B).
// Per frame, on the scanout side: the bridge slot a weave takes, the weave's
// timing and diagnostic line, and the note of a skipped present. The
// compositor owns the record and calls these from its weave.
#pragma once

#include "comp_native_logic.h"
#include "comp_split_rules.h"

#include <stdbool.h>
#include <stdint.h>

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11ShaderResourceView;
struct IDXGIFactory4;
struct comp_xbridge;

#ifdef __cplusplus
extern "C" {
#endif

// The scanout side and the split's counters, a member of the compositor.
// Everything is zero (and nothing owned) unless the split is active.
struct comp_d3d11_split
{
	struct ID3D11Device *device; // owned
	struct ID3D11DeviceContext *context;
	struct IDXGIFactory4 *factory;
	uint32_t luid_low;
	int32_t luid_high;
	struct comp_xbridge *bridge;
	uint8_t active;
	uint8_t diag; // HVN_XBRIDGE_DIAG is "1"
	uint64_t atlas_seq;
	uint32_t panel_width, panel_height;

	struct comp_split_layout layout;
	struct comp_split_skips skips;
	struct comp_split_stale stale;
	struct comp_split_recipe recipe;
	bool last_refusal_superseded; // the last weave refused a stale slot
	uint64_t transition_frames;
	uint64_t gap_max_ns;
	uint64_t last_weave_ns;

	// The diagnostic line's window.
	uint64_t diag_last_ns;
	uint64_t diag_sideband_bytes;
	uint64_t diag_sideband_copies;
	uint64_t diag_sideband_skips;
};

// What stage A works with. make_dp creates the display processor on the
// given device pair (the compositor's d3d11_make_dp with on_scanout set);
// destroy_dp destroys it again when stage A fails after it. Both may be
// NULL when there is no factory: the split then stays active without one.
struct comp_d3d11_split_request
{
	struct ID3D11Device *app_device;
	struct ID3D11DeviceContext *app_context;
	void *hwnd;
	bool shared_texture_session;
	int32_t panel_x, panel_y;
	uint32_t panel_width, panel_height;
	uint32_t egress_width, egress_height;   // worst-case atlas (largest over the modes, else the output)
	uint32_t content_width, content_height; // the current mode's atlas content; 0 without a usable mode
	bool (*make_dp)(void *user, struct ID3D11Device *device, struct ID3D11DeviceContext *context);
	void (*destroy_dp)(void *user);
	void *user;
};

// Stage A. Returns the weave placement's reason code ("killed_by_env" when
// the weave-on-scanout switch is off), or NULL when the split is active;
// then split holds the scanout device, context, factory and the bridge.
// Every refusal leaves nothing of the scanout side behind and never fails
// creation.
const char *
comp_d3d11_split_stage_a(struct comp_d3d11_split *split, const struct comp_d3d11_split_request *request);

// Stage B, while the split is active: sizes the egress ring to the tile grid
// (columns x view width by rows x view height; the output size when either
// is 0) and binds the atlas by its NT handle and generation.
void
comp_d3d11_split_stage_b(struct comp_d3d11_split *split,
                         uint32_t columns,
                         uint32_t rows,
                         uint32_t view_width,
                         uint32_t view_height,
                         uint32_t output_width,
                         uint32_t output_height,
                         void *atlas_handle,
                         uint64_t atlas_generation);

// With a bridge: logs the split's summary line and quiesces the bridge.
void
comp_d3d11_split_quiesce(struct comp_d3d11_split *split);

// Destroys the bridge and releases the scanout factory, context and device;
// clears the active flag.
void
comp_d3d11_split_release(struct comp_d3d11_split *split);

/*
 * Per frame, on the scanout side, while the split is active.
 */

// The bridge slot a weave takes (an application frame: the slot of the
// current layout generation; a repaint: the current slot once it is ready),
// waited for on the GPU, and its atlas view on the scanout device. A slot
// of another view size than lay's fits lay's view size to it. False when no
// slot is fit to weave: none found, one composited under a superseded layout
// generation (refused and noted, at most as the stale-slot rule allows), a
// repaint's slot not ready, or no atlas view.
bool
comp_d3d11_split_take_slot(struct comp_d3d11_split *split,
                           bool repaint,
                           struct comp_native_layout *lay,
                           int *out_slot,
                           struct ID3D11ShaderResourceView **out_atlas);

// A weave of lay is under way: keeps the largest gap between weaves and,
// with the diagnostic switch at most once a second, logs what crossed the
// bridge since the last line and starts the next window.
void
comp_d3d11_split_note_weave(struct comp_d3d11_split *split, const struct comp_native_layout *lay);

// Whether the post-weave Local2D composite of a frame that runs (mode,
// opaque) with the mask mask_id may use slot, composed as meta says: a
// refusal is counted and logged as the recipe rule allows; the weave has
// gone out either way.
bool
comp_d3d11_split_recipe_admits(struct comp_d3d11_split *split,
                               int slot,
                               const struct comp_xbridge_frame_meta *meta,
                               uint32_t mode,
                               bool opaque,
                               uint64_t mask_id);

// who ("the app frame", "the repaint tick") had nothing woven and skipped
// its present: counted, and logged as the skip rule allows.
void
comp_d3d11_split_note_skipped_present(struct comp_d3d11_split *split, const char *who);

#ifdef __cplusplus
}
#endif
