// The service's multi-compositor, private to the service compositor: the 24
// client slots, the panel output (service window, swap chain, combined
// atlas), the panel display processor with its binding and graveyard, the
// render thread and its round, and the default present pipeline that weaves
// the focused client into its presenter's window. Nothing outside
// d3d11_service includes this header (the in-process multi compositor uses
// the same prefix for its own functions).
#pragma once

#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_capture.h"
#include "comp_d3d11_service_pipeline_rules.h"
#include "comp_d3d11_service_workspace_round.h"
#include "comp_d3d11_service_round_rules.h"
#include "comp_d3d11_service_handoff.h"

#include <thread>

// The controller's last word on showing a slot's window: none yet (a new
// window waits for its placement, which shows it), shown, or hidden.
enum svc_slot_shown : uint8_t
{
	SVC_SLOT_WAITING = 0,
	SVC_SLOT_SHOWN = 1,
	SVC_SLOT_HIDDEN = 2,
};

// One slot: an IPC client (a per-client compositor) or a captured window.
struct d3d11_multi_client_slot
{
	bool active = false;
	bool is_capture = false;
	d3d11_service_compositor *client = nullptr;
	void *app_hwnd = nullptr;
	bool minimized = false;
	// Whether the compose draws the window and whether the workspace hid
	// it, both read from the one word.
	svc_slot_shown shown = SVC_SLOT_WAITING;
	bool
	visible() const
	{
		return shown == SVC_SLOT_SHOWN;
	}
	bool
	hidden_by_workspace() const
	{
		return shown == SVC_SLOT_HIDDEN;
	}
	bool pending_resize = false;
	bool announce_pending = false;
	bool has_content = false;
	int64_t first_content_ns = 0;
	int64_t last_content_ns = 0;
	float cap_hz = 0.0f;
	int64_t session_ended_ns = 0;
	float orientation[4] = {0, 0, 0, 1};
	float position[3] = {0, 0, 0};
	float window_width_m = 0.0f;
	float window_height_m = 0.0f;
	svc_rect_i window_rect = {};
	int32_t slot_id = 0;
	char name[128] = {};

	// The client as the render thread last saw it (tried under its lock).
	uint64_t commits_seen = 0;
	uint32_t content_w = 0;
	uint32_t content_h = 0;
	uint32_t content_views = 0;
	bool flip = false;
	bool exit_requested = false;
	bool focus_taken = false;
	int64_t rearm_deadline_ns = 0; // a held-back 2D wish replays then

	// A captured window: its capture, the view of its latest frame and the
	// texture and size the view was made for.
	d3d11_capture *capture = nullptr;
	com_ref<ID3D11ShaderResourceView> capture_srv;
	ID3D11Texture2D *capture_texture = nullptr;
	uint32_t capture_w = 0;
	uint32_t capture_h = 0;
	uint32_t content_px_w = 0;
	uint32_t content_px_h = 0;

	// Presentation state of an application-window presenter.
	svc_app_pace pace = {};
	bool holds_panel = false;
	uint64_t woven_commits = 0;
	// The application window's late-weave harness (label "apphwnd.s<slot>").
	svc_latency_harness weave_latency;

	// The workspace manages the slot's geometry: raised by a pose command
	// and from the start for a captured window.
	bool placed = false;

	// What the client's commits hand over (its own mutex).
	svc_slot_handoff handoff;

	// The client's HUD (its first window-space layer) as the compose samples
	// it: a private copy on the render device, so that a busy image still
	// shows its last copy, and the compositor serial it was made for. Render
	// thread only; it goes with the slot, before the device.
	svc_image_copy hud_copy;
	uint64_t hud_owner = 0;
};

// The render counters of the 10-second report, reset by each report.
struct svc_render_stats
{
	std::atomic<uint32_t> capture_renders{0};
	std::atomic<uint64_t> capture_total_ns{0};
	std::atomic<uint32_t> wait_count{0};
	std::atomic<uint64_t> wait_total_ns{0};
	std::atomic<uint32_t> pipe_active_present{0};
	std::atomic<uint32_t> pipe_active_skip{0};
	std::atomic<uint32_t> pipe_active_backoff{0};
	std::atomic<uint32_t> pipe_flat_present{0};
	std::atomic<uint32_t> pipe_flat_skip{0};
	std::atomic<uint32_t> pipe_rebind{0};
	std::atomic<uint32_t> pipe_dev_rebind{0};
	std::atomic<uint32_t> dp_stale_recreate{0};
	std::atomic<uint32_t> atlas_contention{0};
	std::atomic<uint32_t> woken_idle{0}; // rounds woken for a new frame that found none
	std::atomic<int32_t> presenter{0};
};

struct d3d11_multi_compositor
{
	d3d11_service_system *sys = nullptr;

	// The panel output: the service window, its swap chain and the combined
	// atlas the workspace composes into.
	comp_d3d11_window *window = nullptr;
	HWND hwnd = nullptr;
	bool window_shown = false;
	com_ref<IDXGISwapChain1> swap_chain;
	com_ref<ID3D11RenderTargetView> back_buffer_rtv;
	HANDLE latency_waitable = nullptr;
	com_ref<ID3D11Texture2D> combined_atlas;
	com_ref<ID3D11ShaderResourceView> combined_atlas_srv;
	com_ref<ID3D11RenderTargetView> combined_atlas_rtv;
	com_ref<ID3D11Texture2D> atlas_depth;
	com_ref<ID3D11DepthStencilView> atlas_dsv;
	uint32_t atlas_width = 0;
	uint32_t atlas_height = 0;
	// The text atlas of the workspace chrome (a bitmap font when DirectWrite
	// is missing).
	com_ref<ID3D11Texture2D> font_atlas;
	com_ref<ID3D11ShaderResourceView> font_atlas_srv;
	float glyph_advance[96] = {};
	uint32_t font_cell_w = 0, font_cell_h = 0, font_atlas_w = 0, font_atlas_h = 0;

	// The panel display processor and where it is bound.
	kvb_display_processor_d3d11 *panel_dp = nullptr;
	HWND dp_hwnd = nullptr;
	ID3D11Device *dp_device = nullptr;
	int32_t dp_encoding = -1;
	bool transparency_applied = false;
	bool client_presents = false;
	int64_t last_cross_device_ns = 0;
	svc_thrash thrash = {};
	svc_grave graveyard[SVC_GRAVEYARD_SIZE] = {};

	d3d11_multi_client_slot slots[SVC_MAX_SLOTS];
	uint32_t client_count = 0;
	uint32_t capture_count = 0;
	svc_focus_state focus = {};
	// The foreground override: the slot whose own window holds the
	// foreground (its own settling tracker), and the hand-back to the
	// service window after it ends.
	int32_t override_slot = -1;
	bool override_ending = false;
	int64_t override_deadline_ns = 0;
	svc_focus_state override_focus = {};
	// Stray application windows hidden again: last note per slot.
	u_log_interval stray_line[SVC_MAX_SLOTS] = {};
	// The focused slot was a captured window at the last round.
	bool focus_on_capture = false;
	HWND input_target_hwnd = nullptr;
	uint32_t input_batches_dropped = 0;
	int64_t idle_since_ns = 0;
	bool parked = false;
	bool suspended = false;
	bool deactivated = false;
	bool dismissed = false;

	// The render thread.
	std::thread thread;
	std::atomic<uint8_t> running{0};
	HANDLE wake_event = nullptr;
	// This round was woken by wake_event (a new frame, a present's end),
	// not by a waitable or the timeout; set under the render lock for the
	// render thread's round alone.
	bool woken = false;
	HANDLE thread_exited = nullptr; // manual reset, set by the thread last
	std::atomic<bool> waitable_fired{false};
	// The active application-window presenter, published for the wait.
	HANDLE presenter_waitable = nullptr;
	IDXGISwapChain1 *presenter_chain = nullptr;
	std::atomic<bool> presenter_fired{false};
	// A frame-latency grant returned unspent, and its chain.
	bool grant_returned = false;
	IDXGISwapChain1 *grant_chain = nullptr;
	uint32_t grants_returned = 0;
	// The service window's late-weave harness (label "workspace") and the
	// frame time last taken from a harness for a display processor, with
	// the counter tick it was taken at.
	svc_latency_harness weave_latency;
	uint64_t last_frame_time_ns = 0;
	uint64_t last_frame_time_qpc = 0;

	// Health of the panel DP's vendor backend.
	int32_t health = 0;
	int64_t last_health_poll_ns = 0;
	int64_t diag_window_start_ns = 0;
	std::atomic<uint64_t> frame_counter{0};

	// The panel DP's latest predicted eyes, kept by the render thread for
	// the clients it serves (asked on other threads).
	std::mutex eyes_lock;
	kvb_eye_positions panel_eyes = {};

	svc_render_stats stats;

	// The controller's wake-ups: the focus at the last signal and the
	// cursor in window coordinates last seen.
	int32_t wake_focus = -1;
	bool cursor_known = false;
	int32_t cursor_x = 0, cursor_y = 0;
	uint32_t wakeups = 0;
	// The viewer: the midpoint of the first two eyes while tracked.
	svc_viewer_state viewer = {};

	// A display-mode flip waits for the slots' acknowledgements (their
	// commits read it without the render mutex).
	std::atomic<bool> flip_waiting{false};
};

/*
 * Registry, output, round, thread and destroy
 * (comp_d3d11_service_multi.cpp).
 */

// The multi-compositor and its output window, made on first use; recreates
// only the display processor on a live window.
kvb_result
multi_compositor_ensure_output(d3d11_service_system *sys);

// Creates the service swap chain on the output window (0 or the failing
// HRESULT; E_FAIL when its back-buffer view could not be made).
HRESULT
multi_compositor_create_service_chain(d3d11_service_system *sys, d3d11_multi_compositor *mc, uint32_t width, uint32_t height);

// A slot 0..23 for the client, or -1 when there is no record or no free
// slot. Callers hold the render mutex.
int
multi_compositor_register_client(d3d11_multi_compositor *multi, d3d11_service_compositor *c);

// A client that held a slot once and lost it (evicted) takes a slot again
// when it commits; the slot it holds, or -1 (never registered, the legacy
// path, or no free slot). Takes the render mutex only to register.
int
multi_compositor_keep_registered(d3d11_service_system *sys, d3d11_service_compositor *c);

// Frees the client's slot; renders a round at once when render_now. Callers
// hold the render mutex.
void
multi_compositor_unregister_client(d3d11_multi_compositor *multi, d3d11_service_compositor *c, bool render_now = false);

// The client's session ended (its slot stops owning the panel) or began
// again. Callers hold the render mutex.
void
multi_compositor_note_session(d3d11_multi_compositor *multi, d3d11_service_compositor *c, bool ended);

// A slot showing another program's window, or -1 (no record, the capture
// did not start, no free slot). Callers hold the render mutex.
int
multi_compositor_add_capture_client(d3d11_service_system *sys, HWND hwnd, const char *name);

// Frees a captured window's slot; true when one was freed.
bool
multi_compositor_remove_capture_client(d3d11_service_system *sys, int index);

// Refreshes a capture slot's view of its latest frame.
void
capture_slot_update_srv(d3d11_service_system *sys, int index);

// One render round; requires the render mutex.
void
multi_compositor_render(d3d11_service_system *sys);

// Stops the render thread, releases everything in order and frees the
// record. Never called on the render thread.
void
multi_compositor_destroy(d3d11_multi_compositor **multi);

// Starts the render thread (a no-op while it runs); false when it could not
// start (no record, or asked from the render thread itself).
bool
capture_render_thread_start(d3d11_service_system *sys);

// Asks the render thread to end after its round.
void
capture_render_thread_request_stop(d3d11_service_system *sys);

// Wakes the render thread for a round now (a new frame to weave); a thread
// not running takes the wake as its first round.
void
capture_render_thread_wake(d3d11_service_system *sys);

// The predicted eyes of the panel DP, which serves every client without a
// DP of its own: asked of the DP when no round is running, else the record
// the last round kept. False without a panel DP or valid eyes. Any thread.
bool
multi_compositor_panel_eye_positions(d3d11_service_system *sys, kvb_eye_positions *out_eyes);

// The render thread keeps the panel DP's eyes for the getter above.
// Requires the render mutex.
void
multi_compositor_keep_panel_eyes(d3d11_multi_compositor *mc);

/*
 * The text atlas of the workspace chrome (comp_d3d11_service_multi_font.cpp).
 */

// Makes the font atlas once: DirectWrite's "Segoe UI" when a text format can
// be made, else the 8 x 16 bitmap font (768 x 16). False when no atlas could
// be made (the output goes on without text).
bool
multi_compositor_create_font_atlas(d3d11_service_system *sys, d3d11_multi_compositor *mc);

// The switch of the bitmap-font fallback: false makes DirectWrite count as
// missing (true restores it).
void
multi_compositor_font_allow_directwrite(bool allowed);

// The bitmap font: 96 glyphs (characters 32 to 127), 16 bytes each, one
// byte per row from the top, the most significant bit the leftmost pixel.
// False (all clear) when the embedded font cannot be read.
bool
svc_bitmap_font_glyphs(uint8_t out[SVC_FONT_GLYPHS * SVC_FONT_BITMAP_CELL_H]);

// The 10-second report of the render counters.
void
emit_render_diag_if_window_elapsed(d3d11_service_system *sys);

// DXGI_ERROR_DEVICE_REMOVED once instead of a successful hr when
// HVN_TEST_FAKE_DEVICE_REMOVED names the site (1 present, 2 output-device
// back-buffer view).
HRESULT
hvn_test_fake_device_removed(HRESULT hr, int site);

// The folder of diagnostic trigger files and screenshots: the user's own
// temporary folder, never a shared one. False when it is not known.
bool
svc_diag_temp_dir(char *out, size_t size);

// The device-removed exit: true when the per-user record admits another
// exit (fewer than 3 in the last minute), which is then recorded.
bool
svc_device_removed_exit_admitted(void);

// Test hook: a round's monotonic clock (0 restores the real one).
void
svc_pipeline_set_clock(int64_t (*now)(void));

int64_t
svc_pipeline_now_ns(void);

/*
 * Default present pipeline (comp_d3d11_service_pipeline.cpp).
 */

// One frame: focus (slot < 0: the default policy), bind, crop, weave,
// present, flat repaints.
void
pipeline_default_policy_render(d3d11_service_system *sys, d3d11_multi_compositor *mc, int32_t slot);

// Makes the panel DP serve window on device (null: the bound device, else
// the service device).
void
pipeline_bind_panel_dp(d3d11_service_system *sys,
                       d3d11_multi_compositor *mc,
                       HWND window,
                       bool client_presents,
                       bool stale,
                       ID3D11Device *device);

// Asks dp for 2D and parks it in the graveyard.
void
pipeline_dp_retire(d3d11_multi_compositor *mc, kvb_display_processor_d3d11 *dp, HWND window, ID3D11Device *device);

// Destroys the graveyard entries old enough (all when force).
void
pipeline_dp_graveyard_sweep(d3d11_multi_compositor *mc, bool force);

// Whether a new DP may be made on window now.
bool
pipeline_dp_graveyard_flush_hwnd(d3d11_multi_compositor *mc, HWND window);

// The window goes away: a panel DP bound to it is released, and its
// graveyard entries destroyed.
void
pipeline_release_panel_dp_for_hwnd(d3d11_multi_compositor *mc, HWND window, bool drop_lens_vote);

// Counts one encoding or transparency write by a named writer.
void
pipeline_dp_note_state_flip(d3d11_multi_compositor *mc, const char *what, const char *by);

// Takes what each client committed since the last look into its slot
// (content size, first and last frame times), under tried client locks.
void
pipeline_refresh_slots(d3d11_multi_compositor *mc, int64_t now_ns);

// Whether the slot may own the panel.
bool
pipeline_slot_eligible(const d3d11_multi_compositor *mc, int32_t slot);

// The panel's weave scope (0 canvas, 1 region, 2 scanout).
uint32_t
comp_d3d11_dp_get_weave_scope(kvb_display_processor_d3d11 *dp);

// The user closed the service window.
kvb_result
pipeline_service_window_closed(d3d11_service_system *sys, d3d11_multi_compositor *mc);

// HVN_DP_GRAVEYARD_MS in ns, read once.
int64_t
pipeline_graveyard_delay_ns(void);

// The foreground root window (the test source's window when one is set).
HWND
pipeline_foreground_root(void);

// The eligible slot showing window (by its windows, else by the process
// owning it), -1 for none or the service window.
int32_t
pipeline_slot_for_hwnd(d3d11_multi_compositor *mc, HWND window);

// Minimises an application-window presenter's visible window of the slot
// (-1 or an empty slot: nothing).
void
pipeline_park_app_hwnd(d3d11_multi_compositor *mc, int32_t slot);

// Restores the slot client's minimised window.
void
pipeline_unpark_app_hwnd(d3d11_multi_compositor *mc, int32_t slot);

// The slot client's standing mode wish becomes pending again (a 2D wish
// after its grace).
void
pipeline_rearm_focus_wish(d3d11_multi_compositor *mc, int32_t slot, const char *reason);

// Injects a batch of forwarded input while the foreground root window is
// the input target's; otherwise drops it, counts it and warns at most once a
// second. Returns the events injected.
uint32_t
multi_compositor_forward_input(d3d11_multi_compositor *mc, const INPUT *inputs, uint32_t count);

// Waits at most timeout_ms for each slot's present thread to finish its
// present, then takes the results (as the next round would).
void
pipeline_presents_settle(d3d11_service_system *sys, d3d11_multi_compositor *mc, uint32_t timeout_ms);

// A departing client's window presents no more: its last present is waited
// for (bounded) and counted, its present thread ended, and its presents
// reported ("[ROAD] site=service_presents"), with HVN_ROAD_BARE_PRESENTS
// bare presents of the same window timed beside them. Called once the
// client left its slot.
void
pipeline_present_finish(d3d11_service_system *sys, d3d11_service_compositor *c, uint32_t pid);

// Test hook: the foreground root window the focus policy samples (null
// restores GetForegroundWindow).
void
pipeline_set_foreground_source(HWND (*source)(void));

/*
 * Workspace policy steps of the round (comp_d3d11_service_multi_policy.cpp).
 * All require the render mutex.
 */

// A close request of the output window queues hardware 2D.
void
multi_compositor_take_close_request(d3d11_service_system *sys, d3d11_multi_compositor *mc);

// The foreground override (a slot whose own window holds the foreground
// owns the panel through the default policy), its ending and stray
// application windows hidden again. True when the round ends here.
bool
multi_compositor_workspace_policy(d3d11_service_system *sys, d3d11_multi_compositor *mc);

// Focusing a captured window flips the panel to mode 0; focusing away
// from it flips back to the last 3D mode.
void
multi_compositor_auto_display_mode(d3d11_service_system *sys, d3d11_multi_compositor *mc);

// Applies the slots' pending window resizes; a slot whose window is not
// known yet keeps its flag.
void
multi_compositor_apply_pending_resizes(d3d11_service_system *sys, d3d11_multi_compositor *mc);

// Drains the output window's queued input and injects it for a focused
// captured window (dropped without one).
void
multi_compositor_forward_queued_input(d3d11_multi_compositor *mc);

/*
 * Round steps of the workspace (comp_d3d11_service_multi_steps.cpp).
 */

// Signals the controller's wake-up event (when it has one) once when the
// focus changed, a window with chrome moved since the event stream reported
// it, or the cursor moved over the output window. True when signalled.
// Requires the render mutex.
bool
multi_compositor_notify_wakeups(d3d11_service_system *sys, d3d11_multi_compositor *mc);

// Keeps the viewer from the workspace's predicted eyes; after 30 rounds
// without them tracking is dropped with one line. Requires the render mutex.
void
multi_compositor_track_viewer(d3d11_service_system *sys, d3d11_multi_compositor *mc);

// HVN_SPLIT_COVER_DIAG, read once (0 when absent).
int32_t
hvn_split_cover_diag_level(void);

// Five pixels of the 2D texture behind the view (a render-target or
// shader-resource view) at the probe points; false without a view or below
// 8 x 8. On the split's output device while the split is active.
bool
d3d11_sample_probe_pixels(d3d11_service_system *sys, ID3D11View *view, uint32_t width, uint32_t height, uint32_t out[5]);

// Lets go of the cover probes' staging made on device, before the device
// itself goes.
void
d3d11_release_probe_staging(d3d11_service_system *sys, ID3D11Device *device);

// The diagnostic texture dump: texture read back (on the split's output
// device when on_split_device and the split is active, else on the service
// device) and written as "<name>.png" in the captures folder. Only the first
// mip of the first slice of single-sampled textures of 4-byte pixels is
// written (blue-first ones swapped to RGBA).
void
hvn_diag_dump_tex(d3d11_service_system *sys, ID3D11Texture2D *texture, const char *name, bool on_split_device);

// The same dump on the service device for a caller that already holds the
// device context's lock: the PNG's path goes to path_out (MAX_PATH
// characters, empty when nothing was written) and the caller logs the write.
// False when nothing was written.
bool
hvn_diag_dump_tex_locked(d3d11_service_system *sys, ID3D11Texture2D *texture, const char *name, char *path_out);

// One cover sample of a woven round (kind: enum svc_cover_kind), with the
// burst lines and the once-a-second summary. Render thread only.
void
hvn_split_cover_note(d3d11_service_system *sys,
                     int32_t kind,
                     bool pre_black,
                     bool post_black,
                     bool atlas_black,
                     bool tracking,
                     const kvb_eye_positions *eyes,
                     uint64_t latency_ns);
