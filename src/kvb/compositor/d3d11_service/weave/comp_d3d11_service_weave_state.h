// What the weave service keeps per client: its own weave processor's
// settings, the woven output with its fence (or its host-memory ring), the
// cached imports of the input and overlay, the crop and side-by-side
// textures, the frame batch of the single-rectangle path and the latched
// flat screen regions. Owned by the client compositor; released with it.
#pragma once

#ifndef __cplusplus
#error "C++ only"
#endif

#include "d3d_com.hpp"
#include "ipc_transport_ring.h"
#include "u_logging.h"

#include <d3d11_4.h>

#include <stdint.h>

#include <atomic>
#include <mutex>

using hvn::d3d::com_ref;

#define SVC_WEAVE_BATCH_HANDLES 32u
#define SVC_WEAVE_STICKY_FLAT 8u

// One imported client texture: a shared texture opened on the service
// device, or a host-memory ring whose newest frame is uploaded.
struct svc_weave_import
{
	HANDLE key = nullptr; // our own duplicate of the handle it was opened from
	bool legacy = false;
	com_ref<ID3D11Texture2D> texture;
	com_ref<ID3D11ShaderResourceView> srv;
	com_ref<IDXGIKeyedMutex> keyed_mutex;
	// Host memory: the mapped ring and the staging texture frames pass
	// through.
	bool host = false;
	void *view = nullptr;
	ipc_ring ring = {};
	com_ref<ID3D11Texture2D> staging;
	uint64_t last_frame_id = 0;
	// A page of the ring faulted while it was read: nothing more is read.
	bool faulted = false;

	void release();
};

struct svc_weave_client
{
	// The client's own weave processor: the window it was made for, a
	// refusal that sticks until the window changes, and its two settings
	// (-1 after each creation).
	void *dp_hwnd = nullptr;
	bool dp_refused = false;
	int32_t dp_transparency = -1;
	int32_t dp_encoding = -1;

	// The woven output and its fence, shared with the caller; or, on the
	// host path, a ring the service fills after each weave.
	com_ref<ID3D11Texture2D> output;
	com_ref<ID3D11RenderTargetView> output_rtv;
	HANDLE output_handle = nullptr;
	uint32_t output_width = 0;
	uint32_t output_height = 0;
	com_ref<ID3D11Fence> fence;
	HANDLE fence_handle = nullptr;
	uint64_t fence_value = 0;
	bool host_output = false;
	ipc_ring_mapping out_mapping = {};
	ipc_ring out_ring = {};
	com_ref<ID3D11Texture2D> out_staging;

	svc_weave_import input;
	svc_weave_import overlay;

	com_ref<ID3D11Texture2D> crop;
	com_ref<ID3D11ShaderResourceView> crop_srv;
	uint32_t crop_width = 0, crop_height = 0, crop_format = 0;

	com_ref<ID3D11Texture2D> sbs;
	com_ref<ID3D11RenderTargetView> sbs_rtv;
	com_ref<ID3D11ShaderResourceView> sbs_srv;
	uint32_t sbs_width = 0, sbs_height = 0, sbs_format = 0;

	// The single-rectangle path's frame: whether the client ever started a
	// frame with the first flag, and the inputs woven since the last clear
	// (our own duplicates: each submit brings a new handle value, so inputs
	// are told apart by the object they name).
	bool frame_started = false;
	HANDLE batch[SVC_WEAVE_BATCH_HANDLES] = {};
	uint32_t batch_count = 0;

	void
	clear_batch()
	{
		for (uint32_t i = 0; i < batch_count; i++) {
			if (batch[i] != nullptr) {
				CloseHandle(batch[i]);
			}
			batch[i] = nullptr;
		}
		batch_count = 0;
	}

	u_log_once refusal_939_line = {};
	u_log_once legacy_rect_line = {};
	bool presenting = false;
	int64_t first_weave_ns = 0;
	int64_t last_weave_ns = 0;

	// Screen rectangles that stay flat, until a suspension deadline (ns, 0
	// none).
	int32_t sticky[SVC_WEAVE_STICKY_FLAT][4] = {};
	uint32_t sticky_count = 0;
	int64_t sticky_suspend_until_ns = 0;

	// The client-texture path: a view per slice of the shared ring, the
	// weave target of the window's size, and the note times (ns) of
	// refusals and flat frames, and of woven frames.
	com_ref<ID3D11RenderTargetView> ring_slice_rtv[3];
	com_ref<ID3D11Texture2D> ring_target;
	com_ref<ID3D11RenderTargetView> ring_target_rtv;
	std::atomic<int64_t> note_refusal_ns{0};
	std::atomic<int64_t> note_woven_ns{0};
	// The single-slice texture of the ring's description and its view (the
	// current composed view), and the frame counter the witness saw last.
	com_ref<ID3D11Texture2D> ring_current;
	com_ref<ID3D11ShaderResourceView> ring_current_srv;
	uint64_t witness_commits = 0;

	svc_weave_client() = default;
	svc_weave_client(const svc_weave_client &) = delete;
	svc_weave_client &operator=(const svc_weave_client &) = delete;
	~svc_weave_client()
	{
		release_output();
		input.release();
		overlay.release();
		clear_batch();
		if (fence_handle != nullptr) {
			CloseHandle(fence_handle);
		}
	}

	void release_output();
};

// The present-owner weave's timing report and its last layout line
// (comp_d3d11_service_weave.cpp), one per system: two systems in one
// process report their own figures and log their own layouts.
struct svc_weave_stats
{
	std::mutex lock;
	int64_t last_report_ns = 0;
	uint32_t n = 0;
	double acquire_ms = 0, weave_ms = 0, epilogue_ms = 0;
	int64_t last_split_ns = 0;
	uint32_t split_n = 0;
	double blits_ms = 0, weave1_ms = 0;
	uint32_t logged_views = 0, logged_w = 0, logged_h = 0;
	int logged_zc = -1;
};

struct d3d11_service_system;
struct d3d11_service_compositor;
struct kvb_display_processor_d3d11;
struct d3d11_client_render_resources;

// The client-texture ring where the platform shares neither textures nor
// fences between processes: a host-memory ring of the transport's layout the
// client maps, and a staging texture each written slice passes through on
// its way there. A slot's frame id plays the fence value.
struct svc_client_texture_host
{
	bool active = false;
	ipc_ring_mapping mapping = {};
	ipc_ring ring = {};
	com_ref<ID3D11Texture2D> staging;

	svc_client_texture_host() = default;
	svc_client_texture_host(const svc_client_texture_host &) = delete;
	svc_client_texture_host &operator=(const svc_client_texture_host &) = delete;
	~svc_client_texture_host() { release(); }
	void release();
};


/*
 * The per-client weave processor and the shared outputs
 * (comp_d3d11_service_weave_dp.cpp). All of it runs under the render mutex
 * or before it is taken, as each says.
 */

// Creates, recreates or refuses the client's own weave processor on the
// service device, bound to its window. Called before the render mutex is
// taken, before each weave of the client.
void
svc_ensure_client_weave_dp(d3d11_service_system *sys, d3d11_service_compositor *c);

// May dp weave this client's atlas? False (logged at most once a second)
// when the panel processor sits on the scanout device of an active split and
// the client has no processor of its own on the service device.
bool
svc_weave_dp_device_ok(d3d11_service_system *sys, d3d11_service_compositor *c, kvb_display_processor_d3d11 *dp, const char *who);

// The one-time settings of the client's own processor before a weave:
// transparency on, and the given atlas encoding.
void
svc_client_weave_dp_prepare(d3d11_service_compositor *c, kvb_display_processor_d3d11 *dp, uint32_t encoding);

// The woven output of w x h and the weave fence: shared textures where the
// platform shares them, else a host-memory ring with its event. Nothing is
// made again for the same size; a new size resets the fence value to 0.
// The caller holds the service's context mutex.
bool
weave_ensure_output(d3d11_service_compositor *c, uint32_t w, uint32_t h);

// Test hook: pretend the platform cannot share textures (the host path is
// taken even where the real operations would work).
void
svc_weave_force_host_output(bool force);

// An NT handle of texture for the output device, only while the split is
// active; both outputs cleared otherwise.
void
svc_share_for_output_device(d3d11_service_system *sys, ID3D11Texture2D *texture, HANDLE *out_handle, uint64_t *out_generation);

// With a ring fence: two or more frames submitted and not yet completed.
bool
svc_client_texture_ring_full(ID3D11Fence *fence, uint64_t frames_submitted);

// Closes a shared handle when set and clears it.
void
svc_close_shared_handle(HANDLE *handle);

// The client's own weave processor destroyed and every weave resource
// released (the client compositor's destroy, under the render mutex).
void
svc_weave_client_release(d3d11_service_compositor *c);

// HVN_TEST_FORCE_WEAVE_INGEST_DP as the processor reads it: 1 or 2 for the
// single characters "1" and "2", else 0.
int
svc_weave_parse_force_ingest(const char *value);

/*
 * The client-texture weave (comp_d3d11_service_client_texture.cpp): a client
 * that presents the service's three-slice ring itself.
 */

// The client-texture ring on the host path: a plain three-slice texture the
// weave and the flat copy write as on the real path, the host ring its
// slices go out through, and duplicates of the ring's mapping and event as
// the ring's texture and fence handles (what the client asks for). False,
// with nothing left behind, when any of it cannot be made.
bool
svc_client_texture_host_create(d3d11_service_system *sys, d3d11_client_render_resources &r, uint32_t w, uint32_t h);

// The ring is full when the next frame would be the third not yet read.
bool
svc_client_texture_ring_is_full(uint64_t frames_written, uint64_t frames_completed);

// After a client of the client-texture kind committed a frame: woven into
// the next slice while it holds the panel, else copied flat.
void
pipeline_client_texture_weave(d3d11_service_system *sys, d3d11_service_compositor *c);

// The flat copy of the client's first view into the next slice; the caller
// holds the render mutex.
void
pipeline_client_texture_flat_locked(d3d11_service_system *sys, d3d11_service_compositor *c);

/*
 * The service's frame witness (HVN_FRAME_WITNESS): the present pipeline's
 * weaves and presents, the weave service's submits and the client-texture
 * weaves all count in this one.
 */

struct comp_frame_witness;

struct comp_frame_witness *
svc_frame_witness(void);

/*
 * The client-presents ring's views (comp_d3d11_service_client_texture.cpp).
 */

// After the render resources made the three-slice ring: a render-target view
// per slice (any previous one released), then a single-slice texture of the
// ring's description without misc flags and its shader view, the client's
// current composed view. The first failing call's result; E_POINTER without
// a ring.
HRESULT
svc_client_present_array_views(d3d11_service_system *sys, d3d11_service_compositor *c);
