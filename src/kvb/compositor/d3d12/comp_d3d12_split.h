// The D3D12 compositor's output-device split: stage A at creation chooses
// between the stock path (everything on the application's device), the own
// split (a D3D12 device of its own on the scanout adapter, fed through the
// cross-adapter bridge) and the reroute (the D3D11 fill arm of the shared
// split, fed through the deposit); the own split can retire to the
// application's device. Private to the compositor's own files.
#pragma once

#include "kvb_device.h"
#include "kvb_compositor.h"
#include "comp_native_logic.h"

#include <stdbool.h>
#include <stdint.h>

#ifndef __cplusplus
#error "C++ only"
#endif

#include <windows.h>
#include <d3d12.h>
#include <dxgi1_4.h>

struct comp_d3d12_compositor;
struct comp_d3d12_deposit;
struct comp_vk_split;
struct comp_xbridge;
struct comp_d3d12_outcomp;

struct d3d12_split_state
{
	bool active;         // the own split
	bool reroute_active; // the D3D11 fill arm
	// Why neither is active (a reason code), or NULL.
	const char *reason;

	uint32_t scanout_luid_low;
	int32_t scanout_luid_high;
	uint32_t panel_width;
	uint32_t panel_height;

	// The own split's objects on the scanout adapter ("out" timeline).
	ID3D12Device *out_device;
	ID3D12CommandQueue *out_queue;
	ID3D12CommandAllocator *out_allocator;
	ID3D12GraphicsCommandList *out_list;
	ID3D12Fence *out_fence;
	uint64_t out_fence_value;
	HANDLE out_event;
	IDXGIFactory4 *scanout_factory;
	ID3D12DescriptorHeap *out_srv_heap;
	struct comp_xbridge *bridge;
	uint64_t layout_generation;
	uint64_t submit_counter;
	// The layout last bound on the bridge (columns, rows, view size).
	uint32_t bound_columns;
	uint32_t bound_rows;
	uint32_t bound_view_width;
	uint32_t bound_view_height;
	// The renderer's atlas was left in COMMON for the bridge's copy queue;
	// the next frame takes it back before drawing.
	bool atlas_in_common;
	// The authored zone mask bound on the bridge's mask plane.
	bool authored_mask_bound;
	uint64_t authored_mask_identity;
	// The frame's zone mask had no scanout-side copy to publish (said once).
	bool scanout_mask_missing_logged;

	// The Local-2D composite on the scanout device: its output composite
	// unit (made on the first compositing frame; a failure stays for the
	// session), the Local-2D plane that could not be bound (said once), the
	// mask rebuilt there from the frame's snapshot and kept for repaints.
	struct comp_d3d12_outcomp *outcomp;
	bool outcomp_failed;
	bool local2d_plane_failed;
	struct ID3D12Resource *scanout_composite_mask;
	// What the scanout side rebuilds its mask from: 0 none, 1 Local-2D
	// holes, 2 zone rectangles, 3 zone rectangles with feathers.
	uint32_t snapshot_kind;
	uint32_t snapshot_count;
	kvb_rect snapshot_rects[COMP_NATIVE_MAX_MASK_RECTS];
	float snapshot_feathers[COMP_NATIVE_MAX_MASK_RECTS];
	uint32_t snapshot_width;
	uint32_t snapshot_height;
	// The backdrop bound on the bridge for this frame (0 x 0: none).
	uint32_t backdrop_plane_width;
	uint32_t backdrop_plane_height;

	// Diagnostics of the own split.
	uint64_t no_slot;
	uint64_t out_crop;
	uint64_t last_report_ns;

	// The reroute.
	struct comp_vk_split *arm;
	struct comp_d3d12_deposit *deposit;
	// What the deposit's planes last received: the content keys of the
	// Local-2D and backdrop planes and the mask plane's key, 0 for nothing.
	uint64_t local2d_key;
	uint64_t backdrop_key;
	uint64_t mask_plane_key;
	// The zone rectangles last published to the arm and their sequence.
	uint64_t zone_wish_key;
	uint64_t zone_wish_sequence;
	// The deposit's plane 2 is bound on the arm as the authored mask.
	bool reroute_mask_bound;
};

// Once at creation, before the target exists: decides the arrangement and
// builds the own split or the reroute; every refusal leaves the stock path
// with split.reason set. Never fails creation.
void
d3d12_split_stage_a(struct comp_d3d12_compositor *c, kvb_device *head, int32_t panel_x, int32_t panel_y);

// The reroute's stage A: the fill arm and the deposit.
void
d3d12_reroute_stage_a(struct comp_d3d12_compositor *c, kvb_device *head, int32_t panel_x, int32_t panel_y);

// While the own split is active: moves everything back to the application's
// device for the rest of the session (reason NULL: "stage_a_failed"). Under
// the compositor lock; the app list is closed.
void
d3d12_split_retire(struct comp_d3d12_compositor *c, const char *message, const char *reason);

// Releases the own split's objects on the scanout adapter (the bridge first).
void
d3d12_release_scanout_objects(struct comp_d3d12_compositor *c);

// Releases the reroute's arm and deposit.
void
d3d12_release_reroute(struct comp_d3d12_compositor *c);

// The own split's device objects on adapter (tests build an own split with
// them); the refusal text, or NULL.
const char *
d3d12_split_make_out_objects(struct comp_d3d12_compositor *c, IDXGIAdapter1 *adapter, bool same_adapter);

// The own split's application side of a frame: the atlas (resting in
// COMMON, its rendering waited for) bound on the bridge with the frame's
// layout, a new layout generation when the layout changed, and submitted.
void
d3d12_split_submit_atlas(struct comp_d3d12_compositor *c,
                         ID3D12Resource *atlas,
                         uint32_t columns,
                         uint32_t rows,
                         uint32_t view_width,
                         uint32_t view_height);

// The own split's slot for a weave: an application frame picks the newest
// copied slot (or the one of its submission) and makes it current, a
// repaint takes the current one when it is still ready; the out queue then
// waits for its copy. -1 when there is none (the frame is skipped and
// counted); else the slot's resource, the bound layout and the slot's size.
int
d3d12_split_weave_slot(struct comp_d3d12_compositor *c,
                       bool repaint,
                       ID3D12Resource **out_atlas,
                       uint32_t *out_columns,
                       uint32_t *out_rows,
                       uint32_t *out_view_width,
                       uint32_t *out_view_height,
                       uint32_t *out_content_width,
                       uint32_t *out_content_height);

/*
 *
 * The reroute's frame legs (comp_d3d12_reroute.cpp). Under the compositor
 * lock, only while the reroute is active.
 *
 */

// Before the frame's passes (app list closed): the deposit grown to the
// frame's content (columns x view width by rows x view height), advanced to
// its other slot on the app queue, and that slot bound as the renderer's
// atlas. False when the renderer draws into its own atlas this frame.
bool
d3d12_reroute_bind_atlas(struct comp_d3d12_compositor *c,
                         uint32_t columns,
                         uint32_t rows,
                         uint32_t view_width,
                         uint32_t view_height);

// The frame's authored zone mask (the state tracker's wish with zone-3D
// layers, else the submitted explicit mask) bound on the arm through the
// deposit's plane 2; a frame without one unbinds it.
void
d3d12_reroute_bind_authored_mask(struct comp_d3d12_compositor *c, bool has_zone3d);

// What one rerouted frame hands to the arm besides its atlas.
struct d3d12_reroute_frame
{
	uint32_t target_width;
	uint32_t target_height;
	uint32_t columns;
	uint32_t rows;
	uint32_t view_width;
	uint32_t view_height;
	bool canvas_valid;
	uint32_t canvas_width;
	uint32_t canvas_height;
	bool has_zone3d;
	// The flattened 2D-under backdrop (null: none) and its drawn size.
	ID3D12Resource *backdrop;
	uint32_t backdrop_width;
	uint32_t backdrop_height;
	// The Local-2D scratch was drawn before the passes.
	bool local2d_prepared;
};

// The reroute's output road: the app list is open with the frame's passes
// (closed on return). Stages the planes, submits the frame into the deposit
// with the fence protocol, hands the slot to the arm and has it weave and
// present; the weave inputs are saved for the repaint thread.
kvb_result
d3d12_reroute_output(struct comp_d3d12_compositor *c, const struct d3d12_reroute_frame *f);

// The Local-2D content of the frame on the arm: the scratch into deposit
// plane 0 (when its content changed), the mask rasterised on the arm, the
// plane staged with its composite mode, and the zone mask published. The
// app list is open. False when there is nothing the arm can composite.
bool
d3d12_reroute_stage_local2d(struct comp_d3d12_compositor *c,
                            uint32_t canvas_width,
                            uint32_t canvas_height,
                            bool zone,
                            bool explicit_bound,
                            const kvb_rect *canvas_rect,
                            int32_t first_projection);

// One repaint of the rerouted session through the arm (the thread's gates
// before it passed); period in ns, engaged: the app partition has a
// deadline. Takes the compositor lock.
void
d3d12_reroute_repaint(struct comp_d3d12_compositor *c, uint64_t period, bool engaged);

/*
 *
 * The 2D content under the own split (comp_d3d12_local2d.cpp).
 *
 */

// Before the composite's prepare: the frame's flattened backdrop (null:
// none) bound on the bridge's backdrop plane with its content rectangle, or
// the plane cleared.
void
d3d12_split_stage_backdrop(struct comp_d3d12_compositor *c,
                           ID3D12Resource *backdrop,
                           uint32_t width,
                           uint32_t height);

// After the weave on the scanout device: the Local-2D plane the slot
// carries composited over the back buffer (resting in RENDER_TARGET, left
// there) through the slot's mask, on the open out list. False when the slot
// carries nothing to composite or a step bailed.
bool
d3d12_split_composite(struct comp_d3d12_compositor *c,
                      ID3D12GraphicsCommandList *list,
                      ID3D12Resource *back_buffer,
                      uint32_t target_width,
                      uint32_t target_height,
                      int slot,
                      bool repaint);

// After every woven frame of the own split: the bridge's report, at most
// once per 10 s.
void
d3d12_split_render_diag(struct comp_d3d12_compositor *c);
