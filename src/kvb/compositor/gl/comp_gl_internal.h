// The OpenGL native compositor's record and the functions its files share.
// Everything here runs with the compositor's own WGL context current on the
// calling thread and, except the zone-mask entry points' bookkeeping, under
// the compositor mutex.
#pragma once

#include "comp_gl.h"

#include "comp_frame_phases.h"
#include "comp_layer_accum.h"
#include "comp_native_logic.h"
#include "ogl_loader.h"

#include "kvb_display_processor.h"
#include "os/os_threading.h"
#include "util/u_app_partition.h"
#include "util/u_atlas_capture.h"
#include "util/u_repaint_gate.h"

#include <windows.h>

#include <stdbool.h>
#include <stdint.h>

// An application frame's commit, phase by phase: the mutex, the wait for
// the application's rendering into its released images, the compose, the
// weave (with the HUD), the present, and what follows.
enum gl_commit_phase
{
	GL_PHASE_LOCK,
	GL_PHASE_RELEASE_WAIT,
	GL_PHASE_COMPOSE,
	GL_PHASE_WEAVE,
	GL_PHASE_PRESENT,
	GL_PHASE_AFTER,
	GL_PHASE_COUNT,
};

#ifdef __cplusplus
extern "C" {
#endif

struct comp_d3d11_window;

// The swapchain formats, in the order the compositor prefers them.
#define COMP_GL_FORMAT_COUNT 4
extern const int64_t comp_gl_formats[COMP_GL_FORMAT_COUNT];

// Panel size assumed when the head gives none.
#define COMP_GL_DEFAULT_PANEL_WIDTH 2560
#define COMP_GL_DEFAULT_PANEL_HEIGHT 1440

#define COMP_GL_MAX_IMAGES 8

// Image states of a GL swapchain.
enum comp_gl_image_state
{
	COMP_GL_IMAGE_FREE = 0,
	COMP_GL_IMAGE_ACQUIRED = 1,
	COMP_GL_IMAGE_WAITED = 2,
};

// A swapchain whose images are GL textures on the compositor's context,
// shared with the application's context. The image entries right after the
// head are what the state tracker hands out as the swapchain's images.
struct comp_gl_swapchain
{
	kvb_swapchain base;
	uint32_t images[COMP_GL_MAX_IMAGES];
	uint32_t textures[COMP_GL_MAX_IMAGES];
	kvb_swapchain_create_info info;
	uint32_t internal_format;
	uint32_t target; // GL_TEXTURE_2D or GL_TEXTURE_2D_ARRAY
	uint32_t state[COMP_GL_MAX_IMAGES];
	uint32_t next_acquire;
	// Per image, the fence put after the application's rendering at its
	// release (on the application's context), until the compositor's context
	// has waited on it; exchanged atomically between the two threads.
	GLsync released[COMP_GL_MAX_IMAGES];
	// Per image (atomic): released and not yet named by a committed frame,
	// and the serial of the last committed frame that reads it (0: none).
	// The image is handed out again only once the output thread finished
	// that frame (bounded).
	bool released_unread[COMP_GL_MAX_IMAGES];
	uint64_t read_serial[COMP_GL_MAX_IMAGES];
	uint64_t read_waits_timed_out;
	struct comp_gl_compositor *owner;
};

// An R8 mask over the window's client area (1 woven 3D, 0 flat 2D).
struct gl_zone_mask
{
	uint32_t texture;
	uint32_t framebuffer;
	uint32_t width;
	uint32_t height;
	uint8_t submitted;
};

// A pending atlas capture.
struct gl_atlas_capture_request
{
	bool pending;
	uint32_t mode; // enum u_atlas_capture_mode
	char path[U_ATLAS_CAPTURE_PATH_SIZE];
	bool from_mailbox;
	uint8_t sequence;
};

// Uniform locations of one atlas program.
struct gl_program
{
	uint32_t name;
	int32_t u_texture;
	int32_t u_src_rect;
	int32_t u_flip_y;
	int32_t u_layer;
	int32_t u_color_scale;
	int32_t u_color_bias;
	int32_t u_rect;
	int32_t u_mvp;
	int32_t u_post_transform;
	int32_t u_twod;
	int32_t u_mask;
	int32_t u_weave;
	int32_t u_composite_mode;
	int32_t u_mv_inverse;
	int32_t u_to_tangent;
	int32_t u_radius;
	int32_t u_central_horizontal_angle;
	int32_t u_upper_vertical_angle;
	int32_t u_lower_vertical_angle;
};

enum gl_program_id
{
	GL_PROG_BLIT2D = 0,
	GL_PROG_BLIT_ARRAY,
	GL_PROG_RECT,
	GL_PROG_COMPOSITE,
	GL_PROG_QUAD,
	GL_PROG_QUAD_ARRAY,
	GL_PROG_EQUIRECT2,
	GL_PROG_EQUIRECT2_ARRAY,
	GL_PROG_COUNT,
};

struct comp_gl_compositor
{
	kvb_compositor_native base;

	// Programs, vertex array, atlas and the private compose target.
	struct gl_program prog[GL_PROG_COUNT];
	uint32_t vao;
	uint32_t atlas_fbo;
	uint32_t atlas_tex;
	uint32_t atlas_width;
	uint32_t atlas_height;
	uint32_t compose_tex;
	uint32_t compose_width;
	uint32_t compose_height;
	bool compose_in_use;
	bool color_legacy;
	uint32_t frame_atlas_tex;
	uint32_t frame_atlas_width;
	uint32_t frame_atlas_height;
	bool frame_zero_copy;
	uint32_t view_width;
	uint32_t view_height;
	uint32_t tile_columns;
	uint32_t tile_rows;

	// What the application accumulates between layer_begin and its commit
	// (its thread only), and the layers of the frame composed and shown
	// (under the compositor mutex; the repaint thread reads them too). The
	// frame's layers hold a reference to each swapchain they name until the
	// next frame replaces them.
	struct comp_layer_accum layer_accum;
	struct comp_layer_accum frame_layers;

	// The output thread: composes, weaves and presents committed frames on
	// the compositor's context, so that xrEndFrame does not wait for that
	// work. A commit leaves its frame in the job slot (under the thread
	// helper's mutex, which guards every field here); a frame still in the
	// slot when the next one is committed is dropped (the newest wins),
	// counted. Image waits wait on the helper's condition for done_serial.
	struct os_thread_helper output_thread;
	bool output_thread_ready;
	bool output_started;
	struct
	{
		bool pending;
		uint64_t serial;
		struct comp_layer_accum layers; // with a reference per swapchain
	} job;
	uint64_t commit_serial;
	uint64_t done_serial;
	uint64_t frames_dropped;
	uint64_t frames_shown;
	uint64_t output_current_failures; // output thread only
	// xrWaitFrame's pacing: the earliest start of the next frame.
	int64_t pace_next_ns;

	// The compositor mutex serialises every use of the one GL context.
	struct os_mutex mutex;
	bool mutex_ready;
	struct os_thread_helper repaint_thread;
	bool repaint_thread_ready;

	// Repaint state.
	int32_t repaint_enabled;
	int32_t repaint_force;
	volatile uint8_t armed;
	volatile uint8_t in_frame;
	uint64_t last_app_present_ns;
	struct u_repaint_gate gate;
	// Where an application frame's commit spends its time (on with
	// HVN_FRAME_STAGE_TIMING); the committing thread only.
	struct comp_frame_phases commit_phases;
	struct u_app_partition partition;
	uint32_t last_atlas_tex;
	float last_dt;
	uint64_t repaint_count;
	uint64_t tick_count;

	// Window and contexts.
	HWND hwnd;
	HDC hdc;
	HGLRC glrc;
	HGLRC app_glrc;
	HDC app_dc;
	struct comp_d3d11_window *own_window;
	bool owns_window;
	HMODULE opengl32;

	// The display processor (null: the built-in side-by-side blit) and its
	// cropped input.
	kvb_display_processor_gl *dp;
	uint32_t second_fbo;
	uint32_t crop_tex;
	uint32_t crop_width;
	uint32_t crop_height;
	kvb_eye_positions eyes;
	bool eyes_valid;
	bool hardware_3d;
	struct comp_native_layout layout;
	int64_t last_commit_ns;

	// Head, system devices and information.
	kvb_device *xdev;
	kvb_system_devices *xsysd;
	kvb_system_compositor_info sys_info;
	bool sys_info_present;
	uint32_t saved_3d_mode;
	bool legacy_session;

	// Zones.
	struct gl_zone_mask *active_mask;
	struct gl_zone_mask *frame_wish_mask;
	bool has_local2d;
	bool has_zone3d;
	bool zone_fallback_requested;
	int32_t zone_support; // 0 unknown, 1 supported, -1 unsupported
	kvb_dp_zone_caps zone_caps;
	struct
	{
		uint64_t generation;
		uint32_t texture;
		uint32_t width;
		uint32_t height;
		struct gl_zone_mask *source;
	} published;
	bool mask_published;
	struct comp_native_mask_key published_key;
	uint32_t weave_tex, weave_fbo, target_width, target_height;
	uint32_t twod_tex, twod_fbo, twod_width, twod_height;
	uint32_t auto_mask_tex, auto_mask_fbo, auto_mask_width, auto_mask_height;
	struct comp_native_mask_key implicit_key;
	bool implicit_key_valid;
	uint32_t feather_tex, feather_fbo, feather_width, feather_height;

	// Captures.
	struct mcp_capture_mailbox mailbox;
	bool mailbox_ready;
	struct gl_atlas_capture_request capture;

	// Transparency: asked for at creation; its present path (null or
	// inactive: opaque) in comp_gl_dcomp.cpp.
	bool transparent;
	struct gl_dcomp_state *dcomp;

	// Shared-texture output: the application's D3D11 texture and its GL
	// readback target (comp_gl_dcomp.cpp).
	bool shared_output;
	struct gl_shared_output *shared_out;

	// Placement: the window position, the panel size and the GL context's
	// adapter LUID when the driver reports it.
	int32_t window_x;
	int32_t window_y;
	uint32_t panel_width;
	uint32_t panel_height;
	uint32_t context_luid_low;
	int32_t context_luid_high;
	bool context_luid_known;

	// The HUD (own window only) and the 2D-under backdrop handed to the
	// display processor.
	struct u_hud *hud;
	uint32_t hud_tex;
	uint32_t hud_tex_width;
	uint32_t hud_tex_height;
	double hud_frame_ms;
	int64_t hud_last_ns;
	uint32_t backdrop_tex, backdrop_fbo, backdrop_width, backdrop_height;
	uint32_t backdrop_out_tex, backdrop_out_width, backdrop_out_height;
};

static inline struct comp_gl_compositor *
comp_gl_compositor_from_xc(kvb_compositor *xc)
{
	return (struct comp_gl_compositor *)xc;
}

// The caller's WGL binding, remembered around the compositor's own use.
struct gl_saved_context
{
	HDC dc;
	HGLRC rc;
};

// Remembers the caller's binding and makes the compositor's context
// current; false when that fails (the caller's binding is kept).
bool
gl_make_current(struct comp_gl_compositor *c, struct gl_saved_context *saved);

// Makes the remembered binding current again (none when there was none).
void
gl_restore_current(const struct gl_saved_context *saved);

// comp_gl_shaders.c: builds every program; false when one fails.
bool
gl_build_programs(struct comp_gl_compositor *c);
void
gl_delete_programs(struct comp_gl_compositor *c);
// Sets a program's colour scale (1,1,1,1) and bias (0,0,0,0), or the opaque
// variant (alpha forced to 1).
void
gl_program_set_color(const struct gl_program *p, bool opaque);
// The layer's own colour scale and bias when it carries them, else the
// defaults; opaque forces alpha to 1 either way.
void
gl_program_set_layer_color(const struct gl_program *p, const kvb_layer_data *d, bool opaque);

// comp_gl_swapchain.c
kvb_result
gl_compositor_create_swapchain(kvb_compositor *xc, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc);
// The texture of a swapchain image, 0 when the swapchain or the index is
// not valid.
uint32_t
gl_swapchain_texture(kvb_swapchain *xsc, uint32_t index);

// On the compositor's context: makes its later commands wait on the GPU for
// the fences of every image of xsc released since the last call (the
// application's rendering into them), and deletes them. Returns at once.
void
gl_swapchain_wait_released(kvb_swapchain *xsc);
// Runs a pending capture of the given mode (enum u_atlas_capture_mode).
void
gl_compositor_dispatch_capture(struct comp_gl_compositor *c, uint32_t mode);
// Writes the frame's atlas region as an RGBA PNG (rows upright); an API
// capture gets opaque alpha.
bool
gl_capture_texture_png(struct comp_gl_compositor *c, const char *path, bool api_capture);

// comp_gl_commit.c
kvb_result
gl_compositor_layer_commit(kvb_compositor *xc, kvb_native_handle sync_handle);
// Composes, weaves and presents frame_layers (the compositor mutex held, on
// any thread; it makes the compositor's context current itself).
void
gl_compositor_compose_locked(struct comp_gl_compositor *c);

// comp_gl_present.c
// What one present shows, drawn into framebuffer target (0: the window) of
// w x h: the weave with its Local-2D composite, or without a display
// processor the tiles side by side.
void
gl_render_output(struct comp_gl_compositor *c, uint32_t atlas, uint32_t target, uint32_t w, uint32_t h, bool repaint);
void
gl_window_present(struct comp_gl_compositor *c, uint32_t atlas, float dt, bool repaint);
// The shared-texture output of a frame: the weave (or the built-in blit)
// into the readback target at the shared texture's size, then copied into
// the application's texture.
void
gl_shared_texture_present(struct comp_gl_compositor *c, uint32_t atlas);
// The HUD of an own window, drawn 10 px from the bottom-left corner of the
// bound w x h target while it is shown.
void
gl_compositor_render_hud(struct comp_gl_compositor *c, float dt, uint32_t w, uint32_t h);
// Writes a texture's w x h as an upright, opaque RGBA PNG.
bool
gl_dump_texture_png(uint32_t tex, uint32_t w, uint32_t h, const char *path);
// Creates or resizes an RGBA8 colour target with its framebuffer.
bool
gl_ensure_target_texture(uint32_t *tex, uint32_t *fbo, uint32_t width, uint32_t height, uint32_t *io_width, uint32_t *io_height);

// comp_gl_repaint.c
void *
gl_repaint_thread(void *ptr);

// comp_gl_output.c: the output thread and the image waits on it.
void *
gl_output_thread(void *ptr);
// Hands the accumulated layers to the output thread; false when there is
// none (the caller composes in line).
bool
gl_output_queue_frame(struct comp_gl_compositor *c);
// Waits (bounded) until the frames that read image index of sc are done.
kvb_result
gl_output_wait_reads(struct comp_gl_swapchain *sc, uint32_t index, int64_t timeout_ns);
// Waits (at most timeout_ns) until every frame committed so far is
// composed and shown; true at once when there is no output thread.
bool
gl_output_wait_done(struct comp_gl_compositor *c, int64_t timeout_ns);
// Takes (src non-null) or drops (src null) one reference per swapchain of
// a layer list; dropping may destroy a swapchain, which wants a context of
// the share group current.
void
gl_layers_reference(struct comp_layer_accum *dst, const struct comp_layer_accum *src);
// Stops the output thread and lets go of every layer it holds (with the
// compositor's context current).
void
gl_output_stop(struct comp_gl_compositor *c);

// comp_gl_zones.c
bool
gl_zone_dp_supported(struct comp_gl_compositor *c);
uint32_t
gl_update_implicit_mask(struct comp_gl_compositor *c, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height);
uint32_t
gl_update_zone_wish_mask(struct comp_gl_compositor *c, const kvb_rect *rects, uint32_t count, uint32_t width, uint32_t height);
uint32_t
gl_update_zone_feather_mask(struct comp_gl_compositor *c,
                            const kvb_rect *rects,
                            const float *feathers,
                            uint32_t count,
                            uint32_t width,
                            uint32_t height);
void
gl_publish_zone_mask(struct comp_gl_compositor *c);
void
gl_release_zone_state(struct comp_gl_compositor *c);

// Client size of the compositor's window; false when it has none or it is
// empty.
bool
gl_client_size(struct comp_gl_compositor *c, uint32_t *out_width, uint32_t *out_height);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The refresh rate of the window's monitor (the primary one without a
// window), 0 when none is reported.
float
gl_monitor_refresh_hz(HWND hwnd);


#ifdef __cplusplus
}
#endif
