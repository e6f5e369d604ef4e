// The D3D12 compositor's output-device split: stage A at creation chooses
// between the stock path (everything on the application's device), the own
// split (a D3D12 device of its own on the scanout adapter, fed through the
// cross-adapter bridge) and the reroute (the D3D11 fill arm of the shared
// split, fed through the deposit); the own split can retire to the
// application's device. Private to the compositor's own files.
#pragma once

#include "kvb_device.h"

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
	bool local2d_skip_logged;
	bool frame_has_local2d;
	// The authored zone mask bound on the bridge's mask plane.
	bool authored_mask_bound;
	uint64_t authored_mask_identity;
	// The frame's zone mask had no scanout-side copy to publish (said once).
	bool scanout_mask_missing_logged;

	// Diagnostics of the own split.
	uint64_t no_slot;
	uint64_t out_crop;
	uint64_t last_report_ns;

	// The reroute.
	struct comp_vk_split *arm;
	struct comp_d3d12_deposit *deposit;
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

// After every woven frame of the own split: the bridge's report, at most
// once per 10 s.
void
d3d12_split_render_diag(struct comp_d3d12_compositor *c);
