// The D3D12 native compositor's record, shared by its translation units and
// its tests.
#pragma once

#include "comp_d3d12.h"
#include "comp_d3d12_logic.h"
#include "comp_d3d12_renderer.h"
#include "comp_d3d12_split.h"
#include "comp_d3d12_target.h"
#include "comp_d3d12_zones.h"

#include "comp_d3d11_window.h"
#include "comp_frame_phases.h"
#include "comp_layer_accum.h"
#include "comp_native_logic.h"
#include "comp_rear_budget.h"

#include "os/os_threading.h"
#include "util/u_app_partition.h"
#include "util/u_atlas_capture.h"
#include "util/u_fill_shed.h"
#include "util/u_repaint_gate.h"

#include <windows.h>
#include <d3d12.h>
#include <dxgi1_4.h>

#include <atomic>
#include <functional>
#include <vector>

// Bound of every GPU wait of the compositor; a wait that runs out means the
// device no longer finishes its work.
#define COMP_D3D12_GPU_WAIT_MS 5000u

// Command lists of the app timeline taken in turn.
#define COMP_D3D12_APP_LISTS 4u

// One GPU timeline: the queue, its fence and the last value signalled.
struct comp_d3d12_timeline
{
	const char *name; // "app" or "out"
	ID3D12Device *device;
	ID3D12CommandQueue *queue;
	ID3D12Fence *fence;
	uint64_t *last_value;
	HANDLE event;
};

// Objects a bounded GPU wait ran out on: work the GPU may still do uses
// them, so they are left behind, never released under it. Destroy releases
// them once every fence named here is past its value, else never.
struct comp_d3d12_left_behind
{
	std::function<void()> release;
	// The timelines the wait ran out on (not owned; null: none).
	ID3D12Fence *fences[2];
	uint64_t values[2];
};

// What the repaint thread re-weaves between application frames.
struct comp_d3d12_weave_inputs
{
	uint32_t target_width;
	uint32_t target_height;
	comp_native_layout layout;
	bool canvas_valid;
	int32_t canvas_x;
	int32_t canvas_y;
	uint32_t canvas_width;
	uint32_t canvas_height;
	kvb_eye_positions eyes;
	ID3D12Resource *atlas;
	uint32_t content_width;
	uint32_t content_height;
	bool repaintable;
	uint64_t last_app_present_ns;
	// The 2D-under backdrop handed to the display processor (none: null).
	ID3D12Resource *backdrop;
	uint32_t backdrop_width;
	uint32_t backdrop_height;
};

struct comp_d3d12_compositor
{
	kvb_compositor_native base;

	// Session inputs.
	kvb_device *xdev;
	bool transparent;
	int32_t panel_x;
	int32_t panel_y;
	kvb_dp_factory dp_factory_d3d12;
	kvb_dp_factory dp_factory_d3d11;

	// Window.
	HWND app_hwnd;
	HWND tracking_hwnd;
	struct comp_d3d11_window *own_window;
	bool window_owned;
	kvb_system_devices *xsysd;

	// Shared-texture mode.
	bool shared_texture_mode;
	ID3D12Resource *shared_texture;
	ID3D12DescriptorHeap *shared_rtv_heap;

	// The application's device ("app" timeline). allocator and list are the
	// current ones of app_allocators and app_lists, taken in turn by every
	// reset: each is recorded again only once the GPU is past its last
	// submission (app_list_values, the app timeline's value signalled after
	// it; bounded wait).
	ID3D12Device *device;
	ID3D12CommandQueue *queue;
	ID3D12CommandAllocator *allocator;
	ID3D12GraphicsCommandList *list;
	ID3D12CommandAllocator *app_allocators[COMP_D3D12_APP_LISTS];
	ID3D12GraphicsCommandList *app_lists[COMP_D3D12_APP_LISTS];
	uint64_t app_list_values[COMP_D3D12_APP_LISTS];
	uint32_t app_list_slot;
	// The app timeline's values after the last compose (renderer passes of
	// an application frame) and the last weave (an application frame's or a
	// repaint's): what they wrote from the CPU (constants, descriptors) is
	// written again only once the GPU is past them.
	uint64_t compose_value;
	uint64_t weave_value;
	ID3D12Fence *fence;
	uint64_t fence_value;
	HANDLE fence_event;
	IDXGIFactory4 *dxgi_factory;
	bool device_lost; // a bounded GPU wait ran out
	// The bound of every GPU wait (COMP_D3D12_GPU_WAIT_MS; tests shorten it).
	uint32_t gpu_wait_ms = COMP_D3D12_GPU_WAIT_MS;
	std::vector<comp_d3d12_left_behind> left_behind;
	// Application frames and repaints are submitted without waiting for the
	// GPU (the app timeline's last value marks them). A commit that finds
	// the compositor's work of before still running drops its frame, and
	// one whose presentation queue is full drops its weave and present (the
	// atlas keeps the newest frame for the repaint); both are counted.
	std::atomic<uint64_t> frames_dropped;
	std::atomic<uint64_t> presents_dropped;
	// A composed application frame whose present the commit left to the
	// repaint thread: it weaves and presents the atlas (the newest frame)
	// as soon as the queue has room, ahead of any repaint.
	std::atomic<bool> present_pending;

	uint32_t output_width;
	uint32_t output_height;
	int64_t frame_interval_ns;
	float refresh_rate_hz;

	// Display processor.
	kvb_display_processor_d3d12 *dp;
	ID3D12DescriptorHeap *dp_srv_heap; // one shader-visible descriptor for the weave input
	bool no_dp_heap_logged;

	comp_d3d12_target *target;
	// Held while the repaint thread paces on the target outside the
	// compositor lock, and while the target is replaced or destroyed
	// (comp_d3d12_set_target): a split retirement never frees it under the
	// pacing. Taken after the compositor lock, never before it.
	struct os_mutex target_lock;
	comp_d3d12_renderer *renderer;
	comp_layer_accum layers;

	// Frame state.
	struct os_mutex mutex;
	int64_t frame_counter;
	int64_t last_predicted_ns;
	std::atomic<bool> frame_in_progress;
	bool legacy;
	float legacy_scale_x;
	float legacy_scale_y;
	uint32_t last_3d_mode_index;
	bool is_3d;
	comp_native_layout frame_layout;
	bool frame_layout_valid;
	comp_d3d12_weave_inputs weave;
	bool road_logged[4];
	uint64_t commits;

	// Crop of the atlas to the content the display processor expects.
	ID3D12Resource *crop;
	uint32_t crop_width;
	uint32_t crop_height;

	// Repaint.
	std::atomic<bool> repaint_stop;
	HANDLE repaint_thread;
	bool repaint_enabled;
	bool repaint_forced;
	struct u_repaint_gate gate;
	struct u_fill_shed fill_shed;
	// Where an application frame's commit spends its time (on with
	// HVN_FRAME_STAGE_TIMING); the commit's thread only.
	struct comp_frame_phases commit_phases;
	struct u_app_partition partition;
	std::atomic<uint64_t> repaints;
	std::atomic<uint64_t> ticks;
	std::atomic<uint64_t> bail_armed;
	std::atomic<uint64_t> bail_gate;
	std::atomic<uint64_t> bail_race;

	// Woven captures armed by the trigger file.
	bool capture_app_armed;
	bool capture_repaint_armed;

	// The HUD over a self-owned window, its texture and upload buffer.
	struct u_hud *hud;
	ID3D12Resource *hud_texture;
	ID3D12Resource *hud_upload;
	double hud_frame_ms;
	int64_t hud_last_ns;

	// Atlas captures ordered through the capture mailbox or a trigger file.
	struct u_atlas_capture_order capture;
	struct mcp_capture_mailbox capture_mailbox;
	bool capture_mailbox_ok;

	// Shared-texture weaves so far (the first ones are logged).
	uint32_t shared_weaves;
	bool shared_canvas_valid_last;

	struct comp_rear_budget rear_budget;

	// Display zones and zone masks.
	struct d3d12_zone_state zones;
	struct d3d12_local2d_state local2d;

	// Output-device split (stage A's arrangement).
	struct d3d12_split_state split;
	bool created; // creation finished: a retirement rebuilds the target and processor
	uint64_t phase_zone_keys[COMP_NATIVE_MAX_MASK_RECTS];
	uint64_t phase_window_key;
};

// The bounded wait for everything submitted on a timeline. KVB_SUCCESS, or
// KVB_ERROR_D3D (the device is then marked lost) when the fence did not
// complete within the compositor's bound (gpu_wait_ms).
kvb_result
comp_d3d12_gpu_wait_idle_on(struct comp_d3d12_compositor *c, const struct comp_d3d12_timeline *t);

// Whether everything submitted on the app timeline has finished; no wait.
bool
comp_d3d12_app_idle(struct comp_d3d12_compositor *c);

// Closes the app list, runs it and waits (bounded); the list stays closed
// until comp_d3d12_reset_list.
kvb_result
comp_d3d12_submit_and_wait(struct comp_d3d12_compositor *c);

// The presentation target on the application's window and device.
kvb_result
comp_d3d12_make_target(struct comp_d3d12_compositor *c);

// Puts t in place of the target (the old one destroyed) under the target
// lock; NULL only destroys.
void
comp_d3d12_set_target(struct comp_d3d12_compositor *c, struct comp_d3d12_target *t);

// The display processor on the application's device; false without one.
bool
comp_d3d12_make_dp(struct comp_d3d12_compositor *c);

// Resets the app allocator and opens the app list for recording.
kvb_result
comp_d3d12_reset_list(struct comp_d3d12_compositor *c);

// One tick of the repaint thread's body (its gates, then a re-weave of the
// saved atlas), at the refresh rate's period.
void
comp_d3d12_repaint_tick_for(struct comp_d3d12_compositor *c);

// Takes texture (a reference is added) as the shared texture frames are
// woven into, with its render-target view; creation does this with the
// texture it opened from the application's handle. KVB_ERROR_D3D when the
// view's heap cannot be made (nothing is kept then).
kvb_result
comp_d3d12_adopt_shared_texture(struct comp_d3d12_compositor *c, ID3D12Resource *texture);

// The installed atlas-capture handler: the last frame's atlas layout when
// it is known, else the renderer's view size and tile grid.
bool
comp_d3d12_compositor_get_atlas_layout(void *compositor,
                                       uint32_t *out_view_width,
                                       uint32_t *out_view_height,
                                       uint32_t *out_tile_columns,
                                       uint32_t *out_tile_rows);
