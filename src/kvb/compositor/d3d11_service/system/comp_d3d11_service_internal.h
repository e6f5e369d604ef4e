// The service compositor's records and its functions shared between its own
// files and its tests: the system compositor, the per-client compositor, its
// swapchains and semaphores, and the locks every part takes.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "comp_d3d11_service.h"
#include "comp_d3d11_service_commit_rules.h"
#include "comp_d3d11_service_sync.h"
#include "comp_d3d11_window.h"
#include "comp_d3d11_service_rules.h"
#include "comp_d3d11_service_cmd_queue.h"
#include "comp_d3d11_service_control.h"
#include "comp_d3d11_service_mode_requests.h"
#include "comp_d3d11_service_wish.h"
#include "comp_d3d11_service_atlas_capture.h"
#include "comp_d3d11_service_split.h"
#include "comp_d3d11_service_split_frame.h"
#include "comp_d3d11_service_pipeline_rules.h"
#include "comp_d3d11_service_weave_state.h"
#include "comp_d3d11_service_copy_back.h"
#include "comp_d3d11_service_present_thread.h"

#include "comp_base.h"
#include "comp_layer_accum.h"
#include "d3d_helpers.hpp"
#include "ipc_road_stats.h"
#include "ipc_transport.h"
#include "ipc_transport_ring.h"
#include "u_atlas_capture.h"

#include <d3d11_4.h>
#include <dxgi1_6.h>
#include <dcomp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using hvn::d3d::com_ref;

#define SVC_MAX_SLOTS 24
#define SVC_MAX_IMAGES 8
#define SVC_RING_STAGINGS 3
#define SVC_WISH_MAX_3D 128
#define SVC_WISH_MAX_FLAT 24

struct d3d11_service_compositor;
struct d3d11_multi_compositor;

// The layer pipeline (blit and layer shaders, buffers, samplers, states);
// built by comp_d3d11_service_shaders.cpp.
struct svc_layer_pipeline;

// The workspace command queue, made and freed with its owner.
struct svc_ws_cmd_queue_holder
{
	service_ws_cmd_queue q;
	bool ready = false;
	svc_ws_cmd_queue_holder() { ready = service_ws_cmd_queue_init(&q) == 0; }
	~svc_ws_cmd_queue_holder()
	{
		if (ready) {
			service_ws_cmd_queue_fini(&q);
		}
	}
	svc_ws_cmd_queue_holder(const svc_ws_cmd_queue_holder &) = delete;
	svc_ws_cmd_queue_holder &
	operator=(const svc_ws_cmd_queue_holder &) = delete;
};

// The staging texture a cover probe reads through
// (d3d11_sample_probe_pixels), kept while its device and format stay.
struct svc_probe_staging
{
	com_ref<ID3D11Texture2D> texture;
	ID3D11Device *device = nullptr;
	DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
};

struct d3d11_service_system
{
	kvb_system_compositor base; // first: the system's handle
	kvb_multi_compositor_control control;

	kvb_device *head = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_system *xsys = nullptr;

	// The service ("ingest") device. Device5 and Context4 are empty where the
	// platform lacks them (Wine): the compositor then runs without fences.
	com_ref<ID3D11Device> device;
	com_ref<ID3D11DeviceContext> context;
	com_ref<ID3D11Device5> device5;
	com_ref<ID3D11DeviceContext4> context4;
	com_ref<IDXGIFactory4> factory;
	bool fences = false;
	uint32_t transport_offer = IPC_TRANSPORT_CAP_HOST_MEMORY;

	svc_layer_pipeline *pipeline = nullptr;

	uint32_t atlas_width = 0;
	uint32_t atlas_height = 0;
	uint32_t display_width = 0;
	uint32_t display_height = 0;
	uint32_t view_width = 0;
	uint32_t view_height = 0;
	uint32_t tile_columns = 2;
	uint32_t tile_rows = 1;
	float refresh_hz = 60.0f;

	bool hw_3d = true;
	uint32_t last_3d_mode = 1;
	// What the display processor last reported, and when the runtime last
	// changed the mode or probed it (monotonic ns).
	bool vendor_hw_3d = false;
	bool vendor_hw_3d_valid = false;
	int64_t last_probe_ns = 0;
	int64_t last_mode_change_ns = 0;
	// Every session's events: the service system's broadcast sink.
	kvb_session_event_sink *broadcast = nullptr;
	bool workspace_active = false;
	bool legacy_standalone = false;

	std::atomic<uint8_t> device_lost{0};
	int32_t lost_reason = 0;
	int64_t lost_time_ns = 0;

	std::mutex clients_mutex;
	std::vector<d3d11_service_compositor *> clients;

	std::recursive_mutex render_mutex;
	std::atomic<int32_t> render_waiters{0};
	std::mutex context_mutex;
	std::atomic<uint32_t> context_waits{0};
	// Every present of a swap chain on the device runs under this lock (see
	// svc_present). Under Wine a present that finds the device's presents
	// queued up to the frame latency waits for one of them to finish, and
	// with two threads waiting there at once one of them is never woken.
	// Taken after the context's mutex when both are held, never before.
	// Timed (SVC_PRESENT_LOCK_WAIT_MS): a present that never returns keeps
	// the others from presenting, not from going on.
	std::timed_mutex present_mutex;
	// Presents not made because the present lock stayed held (counted,
	// said once).
	std::atomic<uint32_t> present_lock_skips{0};
	u_log_once present_lock_skip_line = {};
	// Zones frames that could not lock their images (the 10-second report).
	std::atomic<uint32_t> zones_skip{0};
	// wish-mask publications skipped: the mask and the panel processor on
	// different devices under the split
	std::atomic<uint32_t> wish_publish_skips{0};
	// The automatic wish mask's line: again when the mask's signature
	// changes, else every 5 s (comp_d3d11_service_wish.cpp).
	std::mutex wish_line_lock;
	uint64_t wish_line_signature = UINT64_MAX;
	int64_t wish_line_ns = 0;
	// Set while a bridge-relay session is connected: the bridge checks of
	// the commit and the HUD look at window properties and the bridge
	// record only then.
	std::atomic<bool> bridge_relay_seen{false};
	// svc_set_teardown_vote_hook's hook.
	void (*teardown_vote_hook)(d3d11_service_compositor *leaving) = nullptr;

	std::mutex rig_mutex;
	uint32_t rig_type = 0;
	uint8_t rig[56] = {};

	d3d11_multi_compositor *multi = nullptr;
	mcp_capture_mailbox capture = {};
	bool capture_ready = false;

	// Workspace requests for the render thread, and the controller's input
	// grab the render loop reads.
	svc_ws_cmd_queue_holder ws_cmds;
	std::atomic<bool> ws_input_grab{false};

	// What the workspace controller set for the compose to draw.
	svc_ws_control ws_control;
	// The output-device split (comp_d3d11_service_split.cpp): active only
	// once stage A succeeded; the reason says why it is not.
	bool split_active = false;
	bool weave_on_scanout = false;
	com_ref<ID3D11Device> scanout_device;
	com_ref<ID3D11DeviceContext> scanout_context;
	com_ref<IDXGIFactory4> scanout_factory;
	// The cover probes' staging (back buffer, atlas), on the device the
	// probe last read on: released with that device.
	svc_probe_staging cover_probe[2];
	char split_reason[80] = "killed_by_env";
	uint32_t scanout_luid_low = 0;
	int32_t scanout_luid_high = 0;
	uint32_t split_panel_width = 0;
	uint32_t split_panel_height = 0;
	struct comp_xbridge *split_bridge = nullptr;
	// The split frame by frame (comp_d3d11_service_split_frame.h).
	svc_split_frame split_frame;

	// The client/, present/, weave/, split/ and capture/ folders' state of
	// this system, so that two systems in one process share nothing.
	svc_weave_stats weave_stats;
	// The commits of all its clients, for the every-60th commit line.
	std::atomic<uint32_t> commit_count{0};
	// The blit count of the last zones-frame composite line.
	std::atomic<uint32_t> zones_logged_blits{UINT32_MAX};
};

// One image of a service swapchain.
struct svc_image
{
	com_ref<ID3D11Texture2D> texture;
	com_ref<ID3D11ShaderResourceView> srv;
	com_ref<IDXGIKeyedMutex> keyed_mutex;
	bool held = false;
};

// How a ring's frames reach the image (comp_d3d11_service_swapchain.cpp):
// through textures the service maps in turn, or straight in.
enum svc_ring_upload
{
	SVC_RING_UPLOAD_MAPPED,
	SVC_RING_UPLOAD_DIRECT,
	SVC_RING_UPLOAD_COUNT,
};

// Under host memory, a service-created swapchain's ring: the mapping and
// event handed to the application, and the way frames take into the image.
struct svc_ring_end
{
	ipc_ring_mapping mapping = {};
	ipc_ring ring = {};
	svc_ring_upload upload = SVC_RING_UPLOAD_MAPPED;
	// Mapped uploads pass through these in turn, each with the mark that
	// follows the copy out of it: one whose copy is still queued on the
	// device would make its map wait for the whole queue (the previous
	// frame's weave and present included).
	com_ref<ID3D11Texture2D> staging[SVC_RING_STAGINGS];
	com_ref<ID3D11Query> staging_read[SVC_RING_STAGINGS];
	bool staging_queued[SVC_RING_STAGINGS] = {};
	uint32_t staging_next = 0;
	bool dynamic = false; // the textures are dynamic, mapped discarding
	uint64_t last_frame_id = 0;
	bool active = false;
};

struct d3d11_service_swapchain
{
	kvb_swapchain_native base; // first
	d3d11_service_compositor *owner = nullptr;
	svc_image images[SVC_MAX_IMAGES];
	kvb_swapchain_create_info info = {};
	uint32_t dxgi_format = 0;
	bool service_owned = false;
	// Each swapchain spreads its own indices: one counter shared by all
	// swapchains let two of them hand out the same image while it was used.
	std::atomic<uint32_t> acquire_counter{0};
	svc_ring_end ring;
};

struct d3d11_service_semaphore
{
	kvb_compositor_semaphore base; // first: the reference count and table
	d3d11_service_system *sys = nullptr;
	com_ref<ID3D11Fence> fence;
	HANDLE wait_event = nullptr;
};

#include "comp_weave_latency.h"

#include <stdio.h>

// A present path's late-weave latency harness; its CSV closes with it.
struct svc_latency_harness
{
	comp_weave_latency h = {};

	svc_latency_harness() = default;
	svc_latency_harness(const svc_latency_harness &) = delete;
	svc_latency_harness &
	operator=(const svc_latency_harness &) = delete;
	svc_latency_harness &
	operator=(svc_latency_harness &&other) noexcept
	{
		if (this != &other) {
			close();
			h = other.h;
			other.h = comp_weave_latency{};
		}
		return *this;
	}
	~svc_latency_harness()
	{
		close();
	}
	void
	close()
	{
		if (h.csv != nullptr) {
			fclose(h.csv);
			h.csv = nullptr;
		}
	}
};

// What a client owns to be shown: its atlas and, by presenter, a window, a
// swap chain and a display processor of its own, or the shared texture the
// client presents itself.
// An application window's presents, counted on the render thread and
// reported when the client goes.
struct svc_present_tally
{
	uint32_t presents = 0;     // presents the present thread ran
	uint64_t present_ns = 0;   // their time
	uint64_t gpu_wait_ns = 0;  // the waits for their frames' drawing before them
	uint32_t slow = 0;         // of them, over 20 ms
	uint32_t busy_skips = 0;   // rounds the window skipped: a present was in flight
	uint32_t parks = 0;        // parks its presents caused
	uint32_t park_skips = 0;   // rounds refused while it was parked
	uint64_t park_frames = 0;  // frames the parks cost (never woven)
	uint32_t flat_presents = 0; // repaints while unfocused
	uint32_t flat_skips = 0;    // rounds it was due one and got none
};

struct d3d11_client_render_resources
{
	void *hwnd = nullptr;
	// The service created the window (and destroys it).
	comp_d3d11_window *window = nullptr;
	bool own_window = false;
	com_ref<IDXGISwapChain1> swap_chain;
	com_ref<ID3D11RenderTargetView> back_buffer_rtv;
	HANDLE latency_waitable = nullptr;
	// The window's presents run here (made at its first present), each
	// after the drawing of its frame on the service context finished.
	svc_present_thread *present = nullptr;
	svc_present_tally present_tally;
	d3d11_service_system *present_sys = nullptr;
	com_ref<ID3D11Query> present_drawn;
	uint32_t width = 0; // the window's (and swap chain's) size
	uint32_t height = 0;

	com_ref<ID3D11Texture2D> atlas;
	com_ref<ID3D11ShaderResourceView> atlas_srv;
	com_ref<ID3D11RenderTargetView> atlas_rtv;
	uint32_t atlas_width = 0;
	uint32_t atlas_height = 0;

	// The crop handed to the display processor when the content is smaller
	// than the atlas's tiles.
	com_ref<ID3D11Texture2D> crop;
	com_ref<ID3D11ShaderResourceView> crop_srv;
	com_ref<ID3D11RenderTargetView> crop_rtv;
	uint32_t crop_width = 0;
	uint32_t crop_height = 0;

	// The colour model's compose target (comp_d3d11_service_copy_back.h).
	svc_compose_target compose;

	kvb_display_processor_d3d11 *dp = nullptr;

	// The transparent output the client presents: a three-slice shared
	// texture and the fence the service signals per slice (NT handles).
	com_ref<ID3D11Texture2D> client_texture;
	HANDLE client_texture_handle = nullptr;
	com_ref<ID3D11Fence> client_texture_fence;
	HANDLE client_texture_fence_handle = nullptr;
	uint32_t client_texture_width = 0;
	uint32_t client_texture_height = 0;
	uint64_t client_texture_counter = 0;
	// Where no texture or fence crosses processes: the host-memory ring
	// the slices go out through (comp_d3d11_service_weave_state.h).
	svc_client_texture_host client_texture_host;

	// A transparent service-created window on the standalone present: the
	// composition swap chain shown through a DirectComposition device, its
	// target on the window and the visual holding the chain.
	com_ref<IDCompositionDevice> dcomp_device;
	com_ref<IDCompositionTarget> dcomp_target;
	com_ref<IDCompositionVisual> dcomp_visual;

	// The standalone present's late-weave harness (label "standalone") and
	// the content commit its frame witness counted last.
	svc_latency_harness weave_latency;
	uint64_t witness_commits = 0;

	// The HUD over a window the service created (comp_d3d11_service_hud.cpp):
	// the panel, its texture (made on first use), the last pass and the
	// smoothed frame time.
	struct u_hud *hud = nullptr;
	com_ref<ID3D11Texture2D> hud_texture;
	int64_t hud_last_ns = 0;
	double hud_frame_ms = 16.67;

	// The swap chain lives on the split's output device (counted
	// process-wide while set).
	bool chain_on_output = false;
};

struct d3d11_service_compositor
{
	kvb_compositor_native base; // first
	d3d11_service_system *sys = nullptr;
	kvb_session_event_sink *sink = nullptr;
	// Unique for the process's life: queued workspace commands carry it, so
	// none reaches a compositor made later at the same address.
	uint64_t ws_serial = service_ws_next_compositor_serial();
	char name[128] = {};
	bool name_set = false;
	void *app_hwnd = nullptr;
	bool bridge_relay = false;
	bool controller = false;
	bool visible = false;
	bool focused = false;
	int slot = -1;

	std::mutex lock;
	std::mutex resources_lock;
	int64_t frame_id = 0;
	comp_layer_accum layers = {};

	int32_t requested_rendering_mode = -1;
	int32_t requested_display_mode = -1;
	// Taken by exchange with -1, so a request arriving during an apply is
	// not lost.
	std::atomic<int32_t> pending_rendering_mode{-1};
	std::atomic<int32_t> pending_display_3d{-1};

	// Fences (only on a device with ID3D11Device5).
	com_ref<ID3D11Fence> workspace_sync_fence;
	HANDLE workspace_sync_handle = nullptr;
	HANDLE fence_event = nullptr;
	uint64_t workspace_sync_value = 0;
	com_ref<ID3D11Fence> read_done_fence;
	HANDLE read_done_handle = nullptr;
	// The dropped-read line, at most once a second per session.
	u_log_interval drop_line = {};

	// The transport this session's frames travel by, and the application's
	// process (owned; may be null) whose end frees its rings' slots.
	ipc_transport_kind transport = IPC_TRANSPORT_HOST_MEMORY;
	HANDLE producer_process = nullptr;

	d3d11_client_render_resources render;
	svc_presenter presenter = SVC_PRESENTER_NONE;
	uint32_t presenter_width = 0;
	uint32_t presenter_height = 0;

	// The commit's state (comp_d3d11_service_commit.cpp): the window's
	// life, each view's last synchronised value, the content last drawn,
	// the zero-copy decision last logged and the display-mode steps.
	bool window_closed = false;
	bool exit_requested = false;
	uint32_t frames_since_close = 0;
	uint64_t view_last_value[8] = {};
	svc_sync_stats sync_stats = {};
	uint32_t content_width = 0;
	uint32_t content_height = 0;
	uint32_t content_views = 0;
	uint64_t content_commits = 0;
	// Which of the client's frames its commits, atlas, weaves and presents
	// carried (ipc_road_stats.h).
	ipc_frame_road road = {};
	// The frame throttle (the commit): a commit waits for the weave of the
	// picture the atlas holds, at most throttle_bound_ms, while the render
	// thread is weaving this client (svc_rule_throttle_waits). The render
	// thread stamps each weave on the pipeline clock and wakes the wait
	// (svc_note_weave). All of it under resources_lock.
	std::condition_variable woven_cv;
	int64_t last_weave_ns = 0;
	uint32_t throttle_bound_ms = SVC_THROTTLE_BOUND_MS;
	// When the atlas took its picture: the bound runs from there, so a
	// client that waited on its side (throttle_event) is not held again.
	std::chrono::steady_clock::time_point picture_placed{};
	// The throttle's word to the client, a manual-reset event handed to it
	// (comp_d3d11_service_compositor_get_throttle_event): signalled while
	// the next commit may replace the atlas's picture at once, reset while
	// it would wait for that picture's weave. The client waits on it before
	// it sends its commit, so that wait holds none of its calls; the
	// commit's own wait stays as the guard. Set and reset under
	// resources_lock (svc_throttle_publish, svc_note_weave).
	HANDLE throttle_event = nullptr;
	// Whether it is signalled: each change is a call into the system (a
	// round trip to Wine's server), made only when the state changes.
	bool throttle_event_signalled = true;
	uint64_t throttle_waits = 0;    // commits that waited
	uint64_t throttle_unwoven = 0;  // waits that ended with the picture not woven
	uint64_t throttle_minimised = 0; // waits of a commit while the client's window was minimised
	bool flip_y = false;
	// The client's atlas is honest sRGB: a view of its last frame was sRGB,
	// or that frame was composed through the _SRGB compose target. The
	// workspace compose reads it without the client's lock.
	std::atomic<bool> atlas_srgb{false};
	// The client's colour data is display-encoded (decided by the first
	// image a zones frame blits).
	bool color_encoded = false;
	const char *last_zc_reason = nullptr;
	bool deferred_3d_done = false;
	uint32_t deferred_3d_counter = 0;
	// The pacing of the client's frames (predict_frame, under the lock):
	// the next frame's slot and the last predicted display time.
	int64_t pace_deadline_ns = 0;
	int64_t last_display_ns = 0;
	uint64_t read_done_signalled = 0;

	// The UI pass and what the output pipeline shows of this client
	// (comp_d3d11_service_ui.cpp, comp_d3d11_service_commit.cpp): layers and
	// views skipped because their image could not be acquired, the content
	// handed to the output, and a pending teardown of the standalone
	// resources once the client is enrolled into a workspace slot.
	std::atomic<uint64_t> ui_skips{0};
	uint64_t content_reuses = 0;
	int64_t last_commit_ns = 0;
	uint32_t output_content_width = 0;
	uint32_t output_content_height = 0;
	uint32_t output_tile_columns = 1;
	uint32_t output_tile_rows = 1;
	bool output_content_valid = false;
	std::atomic<bool> reverse_hot_switch_pending{false};

	// Mode requests (comp_d3d11_service_mode_requests.cpp): the hardware
	// request last applied (-1 none, 0 2D, 1 3D), whether a request was
	// granted, and the frames submitted for weaving (only grows).
	std::atomic<int32_t> applied_hw_request{-1};
	std::atomic<bool> mode_requested{false};
	uint32_t weave_submit_count = 0;
	// Weaving through the service: the window bound for it (a present-owner)
	// and the client's own weave display processor, when it has one.
	void *weave_hwnd = nullptr;
	kvb_display_processor_d3d11 *weave_dp = nullptr;
	// The weave wish (comp_d3d11_service_wish.cpp).
	bool wish_published = false;
	bool wish_rejected = false;
	bool wish_watchdog_armed = false;
	uint32_t wish_watchdog_count = 0;
	bool wish_watchdog_done = false;
	// The wish mask: its texture (R8) and view, the size, device and window
	// size they were made for, the rectangles last drawn and the generation
	// of the last redraw.
	com_ref<ID3D11Texture2D> wish_copy;
	com_ref<ID3D11ShaderResourceView> wish_srv;
	uint32_t wish_mask_w = 0, wish_mask_h = 0, wish_window_w = 0, wish_window_h = 0;
	ID3D11Device *wish_device = nullptr;
	svc_rect_i wish_rects_3d[SVC_WISH_MAX_3D] = {};
	svc_rect_i wish_rects_flat[SVC_WISH_MAX_FLAT] = {};
	uint32_t wish_n_3d = 0, wish_n_flat = 0;
	uint64_t wish_generation = 0;
	// The display processor's zone capabilities, fetched once.
	kvb_dp_zone_caps zone_caps = {};
	bool zone_caps_cached = false;
	// The client's process (session creation).
	uint32_t client_pid = 0;
	// The weave service's state of this client
	// (comp_d3d11_service_weave_state.h).
	svc_weave_client weave;
};

static inline d3d11_service_system *
svc_system(kvb_system_compositor *xsysc)
{
	return reinterpret_cast<d3d11_service_system *>(xsysc);
}

static inline d3d11_service_compositor *
svc_compositor(kvb_compositor *xc)
{
	return reinterpret_cast<d3d11_service_compositor *>(xc);
}

static inline d3d11_service_swapchain *
svc_swapchain(kvb_swapchain *xsc)
{
	return reinterpret_cast<d3d11_service_swapchain *>(xsc);
}

// The render mutex from a thread other than the render thread: counted as a
// waiter while it blocks so that the render thread yields.
class svc_render_lock
{
public:
	explicit svc_render_lock(d3d11_service_system *sys) : sys_(sys)
	{
		sys_->render_waiters++;
		sys_->render_mutex.lock();
		sys_->render_waiters--;
	}
	~svc_render_lock() { sys_->render_mutex.unlock(); }
	svc_render_lock(const svc_render_lock &) = delete;
	svc_render_lock &operator=(const svc_render_lock &) = delete;

private:
	d3d11_service_system *sys_;
};

// The device context's mutex, counting the times it was contended.
class svc_context_lock
{
public:
	explicit svc_context_lock(d3d11_service_system *sys) : sys_(sys)
	{
		if (!sys_->context_mutex.try_lock()) {
			sys_->context_waits++;
			sys_->context_mutex.lock();
		}
	}
	~svc_context_lock() { sys_->context_mutex.unlock(); }
	svc_context_lock(const svc_context_lock &) = delete;
	svc_context_lock &operator=(const svc_context_lock &) = delete;

private:
	d3d11_service_system *sys_;
};

// Presents a swap chain of the service device under its present lock: the
// only way the service presents, whichever thread it runs on. When the lock
// stays held SVC_PRESENT_LOCK_WAIT_MS (another present has not returned)
// nothing is presented: SVC_PRESENT_LOCK_BUSY, counted.
HRESULT
svc_present(d3d11_service_system *sys, IDXGISwapChain *chain, UINT sync_interval, UINT flags);

// A present skipped for the present lock: counted, said the first time.
void
svc_note_present_lock_skip(d3d11_service_system *sys, const char *what);

/*
 * Shared within the service compositor.
 */

// Latches a device loss once (compare-and-swap): true for the removal codes.
bool
service_note_device_lost(d3d11_service_system *sys, HRESULT hr, const char *site);

// Recomputes tiles and view size from the head's current rendering mode.
void
svc_update_tiles_from_mode(d3d11_service_system *sys);

// The per-client compositor's operations and record, without render
// resources, fences or a slot (system_create_native_compositor adds those).
d3d11_service_compositor *
svc_compositor_alloc(d3d11_service_system *sys, const kvb_session_info *info, kvb_session_event_sink *sink);

// Frees a compositor that was never handed out.
void
svc_compositor_free(d3d11_service_compositor *c);

// Test hook: called in a client's teardown between the failsafe's lens vote
// and the release of a processor bound to one of its windows (null: none);
// each system has its own.
void
svc_set_teardown_vote_hook(d3d11_service_system *sys, void (*hook)(d3d11_service_compositor *leaving));

// The session's workspace-sync and read-done fences on a device that can
// share them; a device without fences leaves both empty.
void
svc_compositor_create_fences(d3d11_service_compositor *c);

// kvb_system_compositor::create_native_compositor.
kvb_result
system_create_native_compositor(kvb_system_compositor *xsysc,
                                const kvb_session_info *info,
                                kvb_session_event_sink *sink,
                                kvb_compositor_native **out);

// kvb_multi_compositor_control::set_state.
kvb_result
system_set_state(kvb_system_compositor *xsysc, kvb_compositor *xc, bool visible, bool focused);

// create_swapchain and import_swapchain of a client compositor.
kvb_result
svc_create_swapchain(d3d11_service_compositor *c, const kvb_swapchain_create_info *info, kvb_swapchain **out);

kvb_result
svc_import_swapchain(d3d11_service_compositor *c,
                     const kvb_swapchain_create_info *info,
                     kvb_image_native *images,
                     uint32_t image_count,
                     kvb_swapchain **out);

// A swapchain record with its operations and count images, without textures.
d3d11_service_swapchain *
svc_swapchain_alloc(d3d11_service_compositor *c,
                    const kvb_swapchain_create_info *info,
                    bool service_owned,
                    uint32_t count);

// Under host memory: waits at most timeout_ms for the application's frame,
// takes the newest one and uploads it into the swapchain's image (one copy,
// the way the ring's upload names). KVB_SUCCESS with *out_uploaded when a frame
// arrived; KVB_TIMEOUT when none did.
kvb_result
svc_swapchain_ingest(d3d11_service_swapchain *sc, uint32_t timeout_ms, bool *out_uploaded);

// From the next upload on, a ring's frames take this way into the image
// (the textures it needs made anew); false when they could not be made.
bool
svc_ring_set_upload(d3d11_service_swapchain *sc, svc_ring_upload kind);

/*
 * Client render resources and the standalone present
 * (comp_d3d11_service_render.cpp).
 */

// Builds the client's atlas and, by regime and presenter, its window, swap
// chain and display processor. KVB_SUCCESS or KVB_ERROR_D3D11. Called with
// the render mutex held.
kvb_result
init_client_render_resources(d3d11_service_compositor *c, void *app_hwnd, bool transparent, bool client_presents);

// Releases everything; safe on a partly built record.
void
fini_client_render_resources(d3d11_service_compositor *c);

// The display processor's input: the atlas, or a compact copy of each
// tile's used view_w x view_h corner (upside down with flip) when that
// differs from the system's atlas. Null only without an atlas.
ID3D11ShaderResourceView *
service_crop_atlas_for_dp(d3d11_service_compositor *c, uint32_t view_w, uint32_t view_h, uint32_t columns, uint32_t rows, bool flip);

// Weaves input (view_w x view_h tiles) into the client's swap chain and
// presents it without waiting (50 ms bound); false when nothing was
// presented.
bool
svc_standalone_present(d3d11_service_compositor *c,
                       ID3D11ShaderResourceView *input,
                       uint32_t view_w,
                       uint32_t view_h,
                       uint32_t columns,
                       uint32_t rows);

// The per-client commit (kvb_compositor::layer_commit of the service).
kvb_result
svc_compositor_commit(d3d11_service_compositor *c);

// The render thread wove the client's picture into a window: with res, the
// caller's hold of resources_lock, counts it on the road and stamps the
// throttle, then lets the lock go and wakes a commit waiting on woven_cv.
// Returns the id shown.
int64_t
svc_note_weave(d3d11_service_compositor *c, std::unique_lock<std::mutex> &res);

// The atlas took a new picture (under resources_lock): stamps the time the
// throttle's bound runs from and tells the client through throttle_event
// whether its next commit would wait for that picture's weave (minimised:
// the client's own window is, as the commit's wait reads it).
void
svc_throttle_publish(d3d11_service_compositor *c, bool minimised);

// Signals (or resets) the client's throttle_event when it is not so
// already (under resources_lock).
void
svc_throttle_signal(d3d11_service_compositor *c, bool signalled);

/*
 * Mode changes (comp_d3d11_service_modes.cpp).
 */

struct kvb_display_processor_d3d11;

// Asks the display processor for 2D or 3D; false (logged at most once a
// second, process-wide) when it refuses or has no such operation.
bool
dp_request_display_mode_checked(kvb_display_processor_d3d11 *dp, bool want_3d, const char *site, int site_line);

// The frame latency of swap chains on application windows
// (HVN_APP_HWND_LATENCY, read on every call).
uint32_t
app_hwnd_max_frame_latency(void);

// Switches the head to mode_index (-1 keeps it) and the panel to want_3d;
// false when the mode does not exist or the display processor refused.
bool
apply_mode_transition(d3d11_service_system *sys,
                      kvb_device *head,
                      kvb_display_processor_d3d11 *dp,
                      int32_t mode_index,
                      bool want_3d,
                      const char *reason);

void
service_broadcast_display_mode(d3d11_service_system *sys, bool is_3d);

void
service_broadcast_rendering_mode(d3d11_service_system *sys, kvb_device *head, uint32_t previous, uint32_t next);

// The client compositor behind xc when it is one of the service's own,
// else null.
d3d11_service_compositor *
svc_compositor_checked(kvb_compositor *xc);

// Outside workspace mode the client's focus; in workspace mode the
// multi-compositor's foreground slot (false until it is built).
bool
service_client_owns_panel(d3d11_service_system *sys, d3d11_service_compositor *c);

// HVN_FENCE_WAIT_MS, read once.
uint32_t
svc_fence_wait_ms(void);

// The display processor's eye positions when it offers them.
bool
svc_dp_eye_positions(kvb_display_processor_d3d11 *dp, kvb_eye_positions *out_eyes);

// Is the client's GPU work up to value finished (bounded wait)?
bool
svc_wait_workspace_sync(d3d11_service_compositor *c, uint64_t value);

// At most once a second per client: a view's read was dropped.
void
svc_read_done_note_drop(d3d11_service_compositor *c, const char *why, uint32_t view, uint64_t value);

// The multi-compositor's records and functions (private to the service
// compositor).
#include "comp_d3d11_service_multi.h"

/*
 * The HUD (comp_d3d11_service_hud.cpp).
 */

// Draws the HUD into back buffer 0 of the client's swap chain: only for a
// window the service created, while the HUD or the bridge's record is
// visible. Called once per standalone present, after the weave.
void
d3d11_service_render_hud(d3d11_service_system *sys, d3d11_client_render_resources &r, const kvb_eye_positions *eyes);

/*
 * The per-client commit's helpers of the render resources
 * (comp_d3d11_service_render.cpp) and the bridge flag
 * (comp_d3d11_service_compositor.cpp).
 */

// The render-target view of back buffer 0 of the client's swap chain.
HRESULT
svc_refresh_back_buffer(d3d11_service_system *sys, d3d11_client_render_resources &r);

// A new RGBA8 atlas of w x h with its views; the old one is dropped first.
HRESULT
svc_recreate_atlas(d3d11_service_system *sys, d3d11_client_render_resources &r, uint32_t w, uint32_t h);

// Back from the standalone path once the client is enrolled into a
// workspace slot: the display processor asked for 2D and destroyed, swap
// chain, HUD and a window the service created released, the application's
// window hidden. Clears reverse_hot_switch_pending.
void
svc_reverse_hot_switch(d3d11_service_compositor *c);

// HALVORN_LOG_PRESENT_NS begins with "1": per-commit timing lines.
bool
svc_log_present_ns(void);

// Whether a bridge-relay session is connected to the system.
bool
svc_bridge_relay_flag(d3d11_service_system *sys);

/*
 * The UI and later-projection pass (comp_d3d11_service_ui.cpp).
 */

struct svc_ui_pass_input
{
	ID3D11RenderTargetView *target = nullptr; // the atlas (or this frame's compose target)
	uint32_t target_width = 0;
	uint32_t target_height = 0;
	uint32_t views = 1; // the tile grid's views in 3D, 1 in 2D
	uint32_t columns = 1;
	uint32_t tile_width = 0;
	uint32_t tile_height = 0;
	uint32_t content_width = 0; // 0: the whole tile
	uint32_t content_height = 0;
	uint32_t base_layer = UINT32_MAX; // the projection layer already composed
	kvb_eye_positions eyes = {};
	bool metrics_valid = false;
	kvb_dp_window_metrics metrics = {};
};

// Two eyes 64 mm apart, 0.6 m in front of the panel.
void
svc_ui_default_eyes(kvb_eye_positions *out);

// Draws the committed UI layers and the views of projection layers after
// the base one into each view's tile, in submission order; images of
// service swapchains with a keyed mutex are acquired once each (0 ms on the
// fence path, else 4 ms), and what cannot be is skipped and counted in
// ui_skips. Returns the number of draws made.
uint32_t
svc_ui_pass(d3d11_service_compositor *c, const svc_ui_pass_input &in);

// The zones frame (comp_d3d11_service_zones.cpp): the client's zone-3D and
// local-2D layers laid out on its window's canvas, scaled to one atlas tile,
// zone views into their own tiles and flat regions into every tile. False
// when it cannot lock its images (the atlas keeps its previous content);
// the content size on success. Callers hold the render mutex.
bool
service_composite_zones_frame(d3d11_service_system *sys,
                              d3d11_service_compositor *c,
                              bool overlay,
                              uint32_t *content_w,
                              uint32_t *content_h);

// The service swapchain behind xsc when it is one of the service's own,
// else null (a controller's swapchain may come from elsewhere).
d3d11_service_swapchain *
svc_swapchain_checked(kvb_swapchain *xsc);

// The application-window presenter's swap chain on r's window, made on the
// output device (the split's while it is active, else the service device):
// with a frame-latency waitable, or unpaced when that is refused; its
// back-buffer view, the waitable at the application-window latency and the
// output-device mark. The previous chain must be gone. A failed chain is
// returned as is (nothing kept).
HRESULT
svc_app_hwnd_chain_create(d3d11_service_system *sys, d3d11_client_render_resources &r);

// Releases r's swap chain, its back-buffer view, its waitable and its
// output-device mark.
void
svc_app_hwnd_chain_release(d3d11_client_render_resources &r);

// Clients whose swap chain still lives on the split's output device.
int32_t
svc_chains_on_output(void);
