// The D3D11 native compositor's record and the functions its own files share
// (creation, frame loop, weave, repaint, direct entry points). Private to the
// compositor: the units it owns read it through
// comp_d3d11_compositor_internal.h.
#pragma once

#include "comp_d3d11_compositor_internal.h"
#include "comp_d3d11_capture.h"
#include "comp_split_d3d11.h"
#include "comp_split_views.h"
#include "comp_d3d11_zones.h"

#include "comp_frame_phases.h"
#include "comp_layer_accum.h"
#include "comp_native_logic.h"
#include "comp_rear_budget.h"
#include "kvb_display_processor.h"
#include "os/os_threading.h"
#include "util/u_app_partition.h"
#include "util/u_atlas_capture.h"
#include "util/u_fill_shed.h"
#include "util/u_repaint_gate.h"
#include "util/u_repaint_trace.h"

#include <stdbool.h>
#include <stdint.h>

#include <windows.h>

#ifndef __cplusplus
#error "C++ only"
#endif

#include <atomic>

extern "C" {

struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11Multithread;
struct ID3D11Query;
struct ID3D11Texture2D;
struct ID3D11RenderTargetView;
struct ID3D11ShaderResourceView;
struct IDXGIFactory4;
struct comp_d3d11_target;
struct comp_d3d11_renderer;
struct comp_d3d11_outcomp;
struct comp_d3d11_window;
struct kvb_system_devices;
struct u_hud;
struct u_debug_gui;
struct comp_d3d11_debug;

// What a repaint re-weaves with: saved by each composed application frame.
struct d3d11_weave_inputs
{
	struct comp_native_region canvas;
	kvb_eye_positions eyes;
	bool zero_copy;
	struct ID3D11ShaderResourceView *zero_copy_view;
};

// The repaint thread's counters.
struct d3d11_repaint_counters
{
	std::atomic<uint64_t> repaints;
	std::atomic<uint64_t> ticks;
	std::atomic<uint64_t> bail_armed;
	std::atomic<uint64_t> bail_gate;
	std::atomic<uint64_t> bail_race;
	// Ticks that gave way to an application frame waiting for the
	// compositor, and commits that gave up waiting for it.
	std::atomic<uint64_t> bail_yield;
	std::atomic<uint64_t> commits_dropped;
	// Handed-over application frames the output thread never took: a newer
	// one replaced them before it was free (the newest frame wins).
	std::atomic<uint64_t> frames_replaced;
	// Presents the device had not carried out within the output side's
	// bound when it went on.
	std::atomic<uint64_t> presents_late;
	// Application frames the output side presented (the present queued).
	std::atomic<uint64_t> frames_presented;
	// wait_frame's waits for the output side that reached their bound.
	std::atomic<uint64_t> throttle_timeouts;
};

// How wait_frame holds the application to the output side's pace
// (HVN_D3D11_THROTTLE, read at creation).
enum d3d11_throttle
{
	// Display time alone: frames the output side has not taken are replaced.
	D3D11_THROTTLE_OFF,
	// Until the frame handed over before has been taken by the output side
	// (the default): one frame on its way out, one waiting.
	D3D11_THROTTLE_TAKEN,
	// Until the frame handed over before has been presented.
	D3D11_THROTTLE_PRESENTED,
};

struct comp_d3d11_compositor
{
	kvb_compositor_native base;

	// Devices.
	kvb_device *xdev;
	struct ID3D11Device *device;
	struct ID3D11DeviceContext *context;
	struct IDXGIFactory4 *dxgi_factory;
	struct ID3D11Multithread *multithread;

	// The output-device split (comp_split_d3d11.h) and the views of its
	// backdrop and mask planes handed to the display processor.
	struct comp_d3d11_split split;
	struct comp_split_view_cache backdrop_plane_view;
	struct comp_split_view_cache mask_plane_view;

	// Units.
	struct comp_d3d11_target *target;
	struct comp_d3d11_renderer *renderer;
	struct comp_d3d11_outcomp *outcomp;

	struct comp_layer_accum layer_accum;

	// Window.
	uint32_t output_width;
	uint32_t output_height;
	int64_t nominal_frame_interval_ns;
	HWND hwnd;
	HWND position_hwnd;
	struct comp_d3d11_window *own_window;
	bool owns_window;

	// Shared-texture output.
	struct ID3D11Texture2D *shared_texture;
	struct ID3D11RenderTargetView *shared_rtv;
	uint8_t shared_texture_mode;
	uint8_t transparent_background;

	// Display processor and system devices; the factory is kept to make the
	// processor again on the application's device when the split retires.
	kvb_display_processor_d3d11 *dp;
	kvb_dp_factory dp_factory;
	struct kvb_system_devices *xsysd;

	// Frame timing.
	float refresh_rate_hz;
	int64_t last_predicted_display_ns;
	int64_t frame_id;
	uint32_t last_3d_mode_index;
	uint8_t mode_hardware_3d;
	uint8_t legacy;
	float legacy_scale_x;
	float legacy_scale_y;

	struct comp_native_layout weave_layout;

	// The display processor's input crop of the atlas.
	struct comp_split_crop crop;

	struct os_mutex mutex;
	// Guards the frame timing (frame id, last predicted display time) on its
	// own, so that predicting never waits behind a weave holding the mutex.
	struct os_mutex timing_mutex;

	// Where an application frame spends its time (on with
	// HVN_FRAME_STAGE_TIMING), one record per thread: wait_frame's waits,
	// the commit on the application's thread and the output thread's weave
	// and present (comp_d3d11_frame.cpp names the phases).
	struct comp_frame_phases wait_phases;
	struct comp_frame_phases commit_phases;
	struct comp_frame_phases output_phases;
	struct comp_rear_budget rear_budget;

	// Repaint.
	bool repaint_enabled;
	bool repaint_force;
	bool repaint_hash;
	std::atomic<bool> repaint_armed;
	std::atomic<bool> frame_in_progress;
	struct u_repaint_gate gate;
	struct u_fill_shed fill_shed;
	struct u_app_partition partition;
	struct u_repaint_trace trace;
	struct d3d11_repaint_counters counters;
	std::atomic<int64_t> lock_wait_max_ns;
	struct d3d11_weave_inputs weave_inputs;
	HANDLE repaint_thread;
	std::atomic<uint8_t> repaint_stop;

	// The output thread (the repaint thread's body) weaves and presents each
	// composed application frame, so the application's thread never waits on
	// the weave's pacing or on Present, and the compositor mutex is never held
	// across Present. layer_commit hands the frame over (pending, wake_event);
	// idle_event is set while no handed-over frame is waiting or being
	// presented (d3d11_output_wait_idle, bounded).
	std::atomic<bool> app_frame_pending;
	// What presents the target's back buffer (comp_d3d11_target_present),
	// and what waits, outside every lock, until the device has carried that
	// present out (d3d11_output_wait_presented): set at creation, a test
	// holds either in its place.
	kvb_result (*present)(struct comp_d3d11_target *t, uint32_t sync);
	bool (*wait_presented)(struct comp_d3d11_compositor *c, int64_t bound_ns);
	// Ended right after each present on the application's device: done once
	// the device has carried that present out.
	struct ID3D11Query *presented_query;
	// The platform's present keeps the sRGB write state of the device's last
	// draw (d3d11_present_keeps_srgb_state, at creation): on the
	// application's device the present then stays inside the device's
	// protection with the weave. Elsewhere it runs outside it.
	bool present_protected;
	// The application's maximum frame latency as creation found it, and
	// whether the compositor raised it for the session (destroy puts it
	// back).
	bool app_frame_latency_known;
	bool app_frame_latency_raised;
	uint32_t app_frame_latency;
	HANDLE wake_event;
	HANDLE idle_event;
	// wait_frame's throttle: set by the output thread each time it takes a
	// frame or finishes one (auto-reset; a hint, the counts decide).
	enum d3d11_throttle throttle;
	HANDLE output_event;
	// Takes and finished frames of the output thread, and what that count
	// was when a throttle wait last reached its bound: until it moves, the
	// output side is taken as stuck and wait_frame paces by display time.
	std::atomic<uint64_t> output_progress;
	std::atomic<uint64_t> throttle_stall_mark;
	// What the handed-over frame needs besides the weave inputs.
	int64_t pending_display_ns;
	// Application frames handed over so far, and the last of them the output
	// side has woven (or given up): an application image a handed-over
	// frame still reads (a zero-copy frame's) is given back to the
	// application only once that frame is woven or replaced
	// (d3d11_image_reads_done). Written under the mutex.
	std::atomic<uint64_t> handover_seq;
	std::atomic<uint64_t> woven_seq;
	// The last handed-over frame whose present the output side has finished
	// (carried out, late or given up).
	std::atomic<uint64_t> presented_seq;
	// When wait_frame last let the application go (timing mutex): the next
	// release is at least a display period later.
	int64_t last_release_ns;
	// A window size seen by begin_frame; the output thread resizes the target
	// to it, since only that thread presents.
	uint32_t resize_width;
	uint32_t resize_height;

	// Weave geometry bookkeeping.
	uint64_t app_geometry_signature;
	uint64_t app_geometry_changes;
	uint64_t repaint_geometry_mismatches;

	// HUD (owned window only).
	struct u_hud *hud;
	struct ID3D11Texture2D *hud_texture;
	double hud_frame_ms;
	int64_t hud_last_ns;

	// Capture.
	struct mcp_capture_mailbox capture_mailbox;
	bool capture_mailbox_ok;
	struct u_atlas_capture_order capture;

	int64_t last_commit_ns;

	// Repaint hash and the debug GUI's atlas preview (comp_d3d11_capture.cpp,
	// comp_d3d11_preview.cpp).
	struct d3d11_probe_state probes;
	struct comp_d3d11_debug *debug_readback;
	struct u_debug_gui *debug_gui;
	// Display zones and Local-2D composition (comp_d3d11_zones.h).
	struct d3d11_zone_state zones;

	// The application's side of the frame loop, guarded by accum_mutex
	// alone so that begin_frame and the layer calls never wait behind a
	// weave: the layers of the frame being submitted (layer_commit moves
	// them into layer_accum under the compositor mutex) and the window size
	// begin_frame saw (resize_width, resize_height above).
	struct os_mutex accum_mutex;
	struct comp_layer_accum app_accum;
	// Application calls waiting for (or holding) the compositor mutex; no
	// fill starts while one does.
	std::atomic<uint32_t> app_waiters;
};

/*
 *
 * Shared inside the compositor.
 *
 */

// The compositor mutex held, with a DP and a target: one weave of the last
// committed atlas into the target's back buffer. True when the DP was
// called.
bool
d3d11_dp_weave(struct comp_d3d11_compositor *c, bool repaint);

// The given view when its texture is exactly width x height, else a crop
// of its top-left region (or the given view when the crop cannot be made).
struct ID3D11ShaderResourceView *
d3d11_crop_atlas_for_dp(struct comp_d3d11_compositor *c,
                        struct ID3D11ShaderResourceView *atlas,
                        uint32_t width,
                        uint32_t height);

// The device pair that weaves and presents: the scanout pair while the
// split is active, else the application's.
static inline struct ID3D11Device *
d3d11_out_device(const struct comp_d3d11_compositor *c)
{
	return c->split.active ? c->split.device : c->device;
}

static inline struct ID3D11DeviceContext *
d3d11_out_context(const struct comp_d3d11_compositor *c)
{
	return c->split.active ? c->split.context : c->context;
}

// A view of a bridge plane of exactly width x height for the display
// processor, on the weaving device, kept as this compositor's split profile
// keeps its views (comp_split_plane_view): the plane itself when it has that
// size, else a copy in dxgi_format kept in cache while source stays the same
// (source 0: unknown, always copied). None without a plane or size, or when
// the copy cannot be made (logged once per cache, tried again next time).
struct ID3D11ShaderResourceView *
d3d11_plane_dp_view(struct comp_d3d11_compositor *c,
                    struct comp_split_view_cache *cache,
                    struct ID3D11ShaderResourceView *plane,
                    uint64_t source,
                    uint32_t width,
                    uint32_t height,
                    uint32_t dxgi_format,
                    const char *label);


// The output thread's body (handed-over application frames and repaint
// ticks); parameter is the compositor.
DWORD WINAPI
d3d11_repaint_thread(LPVOID param);

// The output side of a composed application frame: the late-weave pacing
// wait, then under the mutex the resize asked by begin_frame, the weave into
// the back buffer and the HUD, then Present without the mutex
// (d3d11_output_present). Run by the output thread, or by layer_commit when
// that thread does not exist.
void
d3d11_output_app_frame(struct comp_d3d11_compositor *c);

// After a weave into the back buffer (an application frame's or a
// repaint's), with the compositor mutex released: leaves the device's
// multithread protection that the weave entered (mt; null under the split,
// whose target is on a device of its own) and presents when present is set,
// so that the application's context calls never wait behind a present.
// Where the platform's present keeps the last draw's sRGB write state
// (present_protected) the present is made before the protection is left:
// no command of the application's can come between the weave and the
// present there, as a present whose device last drew into an _SRGB view
// would sRGB-encode the back buffer once more. The present only queues the
// frame; the output side then waits, outside every lock and bounded, until
// the device has carried it out. True when a present was made and queued
// without an error.
bool
d3d11_output_present(struct comp_d3d11_compositor *c, struct ID3D11Multithread *mt, bool present);

// Whether this platform's present keeps the sRGB write state of the
// device's last draw (Wine's does; Windows' presents the back buffer as it
// is). The default answer is found once per process; a test puts its own
// in its place.
extern bool (*d3d11_present_keeps_srgb_state)(void);

// The output thread took a frame or finished one: wait_frame's throttle
// looks again.
void
d3d11_output_note_progress(struct comp_d3d11_compositor *c);

// The wait_presented slot: polls presented_query until done, at most
// bound_ns or until the output thread is told to stop; true when done.
bool
d3d11_output_wait_presented(struct comp_d3d11_compositor *c, int64_t bound_ns);

// Names the three frame-phase records and their phases (at creation).
void
d3d11_frame_phases_init(struct comp_d3d11_compositor *c);

// Whether the compositor is done reading what the handed-over frame seq
// read of an application image: that frame was woven, or a newer one
// replaced it before the output side took it. Any thread.
bool
d3d11_image_reads_done(const struct comp_d3d11_compositor *c, uint64_t seq);

// Waits at most timeout_ms until no handed-over application frame is waiting
// or being presented; true when that holds. Without an output thread, true.
bool
d3d11_output_wait_idle(struct comp_d3d11_compositor *c, uint32_t timeout_ms);

// With an owned window and the HUD shown: draws the HUD into the target's
// back buffer (the compositor mutex held).
void
d3d11_render_hud_overlay(struct comp_d3d11_compositor *c, bool repaint, const kvb_eye_positions *eyes);

// With the compositor mutex held, on the thread that presents: while the
// output-device split is active, logs the retirement, quiesces and releases
// the split with everything made on the scanout device, and builds the
// target, output composite and display processor again on the application's
// device for the rest of the session. Nothing without an active split.
void
d3d11_split_retire_locked(struct comp_d3d11_compositor *c, const char *message, const char *code);

// The destroy slot.
void
d3d11_compositor_destroy(kvb_compositor *xc);

// Fills the frame loop's slots of the operation table.
void
d3d11_compositor_fill_frame_ops(struct comp_d3d11_compositor *c);

// The period of the frame loop from the refresh rate.
int64_t
d3d11_frame_period_ns(const struct comp_d3d11_compositor *c);

} // extern "C"
