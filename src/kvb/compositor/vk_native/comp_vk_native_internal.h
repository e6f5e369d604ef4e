// The Vulkan native compositor's own records and the functions its files
// share: the swapchain, the renderer with its atlas and compose pass, the
// window-system presentation target, and the compositor record. Only the
// compositor's files and its tests include this header.
#pragma once

// First: it selects the Win32 platform part of the Vulkan headers.
#include "vk_helpers.h"

#include "comp_vk_native.h"
#include "comp_vk_native_direct.h"

#include "comp_layer_accum.h"
#include "comp_rear_budget.h"
#include "vk_local2d_composite.h"
#include "u_atlas_capture.h"
#include "util/u_app_partition.h"
#include "util/u_repaint_gate.h"
#include "util/u_repaint_trace.h"
#include "comp_weave_latency.h"
#include "util/u_hud.h"
#include "vk_hud_blend.h"
#include "kvb_display_processor.h"
#include "os/os_threading.h"
#include "comp_vk_native_pacing.h"
#include "comp_vk_deposit.h"
#include "comp_vk_native_dcomp.h"


KVB_EXTERN_C_BEGIN

/*
 *
 * Swapchain.
 *
 */

#define VKN_MAX_IMAGES 8

enum vkn_image_state
{
	VKN_IMAGE_FREE = 0,
	VKN_IMAGE_ACQUIRED = 1,
	VKN_IMAGE_WAITED = 2,
};

struct comp_vk_native_swapchain
{
	kvb_swapchain base;
	// The application's view of the images, directly after the slots.
	uint64_t app_images[VKN_MAX_IMAGES];

	struct vk_bundle *vk; // not owned
	struct
	{
		VkImage image;
		VkDeviceMemory memory;
		VkImageView compose_view; // in the compose (UNORM for _SRGB) format
		VkImageView true_view;    // in the requested format; may be null
	} images[VKN_MAX_IMAGES];
	uint32_t image_count;
	kvb_swapchain_create_info info;
	uint32_t state[VKN_MAX_IMAGES]; // enum vkn_image_state
	uint32_t next_acquire;

	VkFormat requested_format; // what kvb_format_to_vk made of the request
	VkFormat image_format;     // what the images are made in
	VkFormat compose_format;   // UNORM twin for _SRGB requests
	bool true_format;          // the images keep the _SRGB format
	bool is_depth;

	struct
	{
		VkImage image;
		VkDeviceMemory memory;
		uint32_t width;
		uint32_t height;
		bool failed;
	} scratch;

	// Per image, the serial of the last weave that reads it (0: none);
	// atomic. The image is handed out again only once that weave finished
	// on the GPU (vk_weave_wait_serial, bounded).
	uint64_t read_serial[VKN_MAX_IMAGES];
	// Released by the application and not yet named by a woven frame
	// (atomic).
	bool released_unread[VKN_MAX_IMAGES];
	uint64_t read_waits_timed_out;

	// The compositor whose window-space blend may hold views of these images;
	// null once that compositor is gone. Guarded by the tracking lock of
	// comp_vk_native_hud.c.
	struct comp_vk_native_compositor *owner;
	struct comp_vk_native_swapchain *owner_next;
};

KVB_CHECK_OFFSET(struct comp_vk_native_swapchain, app_images, 64);

// The Vulkan format of a swapchain format value; unknown values become
// R8G8B8A8_UNORM (logged).
VkFormat
kvb_format_to_vk(int64_t format);

// The _SRGB format's UNORM twin; VK_FORMAT_UNDEFINED for any other format.
VkFormat
vkn_srgb_unorm_twin(VkFormat format);

// HVN_VK_SWAPCHAIN_TRUE_FORMAT's rule for one value (null: unset, on).
bool
vkn_true_format_from_value(const char *value);

kvb_result
comp_vk_native_swapchain_create(struct vk_bundle *vk, const kvb_swapchain_create_info *info, kvb_swapchain **out_xsc);

static inline struct comp_vk_native_swapchain *
vkn_swapchain(kvb_swapchain *xsc)
{
	return (struct comp_vk_native_swapchain *)xsc;
}

VkImage
vkn_swapchain_image(struct comp_vk_native_swapchain *sc, uint32_t index);
VkImageView
vkn_swapchain_compose_view(struct comp_vk_native_swapchain *sc, uint32_t index);
// The true-format view, or the compose view when there is none.
VkImageView
vkn_swapchain_true_view(struct comp_vk_native_swapchain *sc, uint32_t index);
bool
vkn_swapchain_is_srgb(const struct comp_vk_native_swapchain *sc);

// Copies the rectangle into the UNORM scratch (see the swapchain file);
// the scratch image, or null when the blit must use the image itself.
VkImage
vk_swapchain_copy_to_scratch(struct comp_vk_native_swapchain *sc,
                             VkCommandBuffer cmd,
                             uint32_t index,
                             int32_t x,
                             int32_t y,
                             uint32_t width,
                             uint32_t height,
                             uint32_t array_layer);

/*
 *
 * Renderer, atlas and compose pass.
 *
 */

// The atlas layout of one frame.
struct vkn_atlas_layout
{
	uint32_t view_count; // 1..8
	uint32_t tile_columns;
	uint32_t tile_rows;
	uint32_t view_width; // one tile
	uint32_t view_height;
};

#define VK_ZONE_MAX_DRAWS 256
#define VKN_COMPOSE_PIPELINES 12

// Its leading member is the command pool (comp_renderer_head).
#define VKN_RENDERER_INFLIGHT_MAX 4

struct comp_vk_native_renderer
{
	VkCommandPool pool;
	struct vk_bundle *vk; // not owned
	uint32_t tile_columns;
	uint32_t tile_rows;

	VkImage atlas;
	VkDeviceMemory atlas_memory;
	VkImageView atlas_view;
	uint32_t view_width;
	uint32_t view_height;
	uint32_t atlas_width;
	uint32_t atlas_height;
	VkFormat format;
	bool transparent;

	// Compose pass.
	VkRenderPass rp;
	VkFramebuffer fb;
	VkImageView fb_view; // the compose view fb was built for
	VkDescriptorSetLayout set_layout;
	VkPipelineLayout pipeline_layout;
	VkSampler sampler;
	VkPipeline pipelines[VKN_COMPOSE_PIPELINES];
	VkDescriptorPool descriptor_pool;
	struct
	{
		VkImage image;
		VkDeviceMemory memory;
		VkImageView view;
		uint32_t width;
		uint32_t height;
	} compose;
	bool compose_ready;
	bool compose_attempted;

	// Which path the last draw took (for tests and diagnostics).
	bool last_draw_composed;

	// The deposit (owned; null when none): the atlas is then its current
	// slot, borrowed, and atlas_memory stays null.
	struct comp_vk_deposit *deposit;
	bool atlas_is_deposit;

	// Every submission signals the fence of its slot and keeps its command
	// buffer here until its work is known to be done (vkn_renderer_reclaim
	// finds the newest fence signalled, or a later fence on the same queue
	// covered it); nothing here waits. Set by the compositor for a frame
	// whose weave follows on the same queue: defer_wait. Without it, or with
	// a deposit, wait_owed says the draw must be finished before anything
	// else reads the atlas: the compositor waits for it with its mutex let
	// go (vkn_renderer_last_fence), as it does for what is still kept before
	// the next draw rewrites the renderer's descriptors.
	bool defer_wait;
	bool wait_owed;
	VkCommandBuffer inflight[VKN_RENDERER_INFLIGHT_MAX];
	VkCommandPool inflight_pool[VKN_RENDERER_INFLIGHT_MAX];
	VkFence inflight_fence[VKN_RENDERER_INFLIGHT_MAX];
	uint32_t inflight_count;
};

kvb_result
comp_vk_native_renderer_create(struct vk_bundle *vk,
                               uint32_t view_width,
                               uint32_t view_height,
                               uint32_t atlas_width,
                               uint32_t atlas_height,
                               bool app_timeline_semaphores,
                               bool app_win32_keyed_mutex,
                               bool deposit_wanted,
                               struct comp_vk_native_renderer **out_r);
// The renderer's deposit, or null.
struct comp_vk_deposit *
comp_vk_native_renderer_get_deposit(struct comp_vk_native_renderer *r);
// Submits one frame's commands on the compositor's queue with the deposit's
// synchronisation (timeline signal and slot wait, or the keyed-mutex
// bracket) and its slot's fence, and keeps them; unless defer_wait is set
// (and no deposit is in use) the wait for them is owed (wait_owed). A
// failed submit gives the deposit's signal value back. The command buffer
// is given up either way: freed, or kept until reclaimed.
VkResult
vkn_renderer_submit(struct comp_vk_native_renderer *r, VkCommandBuffer cmd);
// Frees the kept command buffers when the newest submission's fence has
// signalled, without waiting; true when nothing is kept (then no wait is
// owed either).
bool
vkn_renderer_reclaim(struct comp_vk_native_renderer *r);
// The fence of the newest kept submission, or null when nothing is kept.
VkFence
vkn_renderer_last_fence(const struct comp_vk_native_renderer *r);
// Frees the kept command buffers without a wait when finished says their
// work is known to be done (a later fence on the same queue signalled).
void
vkn_renderer_reclaim_covered(struct comp_vk_native_renderer *r, bool finished);
void
comp_vk_native_renderer_destroy(struct comp_vk_native_renderer **r_ptr);
kvb_result
comp_vk_native_renderer_draw(struct comp_vk_native_renderer *r,
                             const struct comp_layer_accum *layers,
                             uint32_t target_width,
                             uint32_t target_height,
                             const struct vkn_atlas_layout *layout);
// Whether a resize to these sizes frees the current atlas for a new one.
bool
comp_vk_native_renderer_resize_frees(const struct comp_vk_native_renderer *r,
                                     uint32_t view_width,
                                     uint32_t view_height,
                                     uint32_t atlas_width,
                                     uint32_t atlas_height);
// No wait: a resize that frees the atlas is made only once nothing on the
// GPU reads it (vk_renderer_resize).
kvb_result
comp_vk_native_renderer_resize(struct comp_vk_native_renderer *r,
                               uint32_t view_width,
                               uint32_t view_height,
                               uint32_t atlas_width,
                               uint32_t atlas_height);
void
comp_vk_native_renderer_set_tiles(struct comp_vk_native_renderer *r, uint32_t columns, uint32_t rows);
// This frame's atlas shown unwoven over the whole of image (left in
// present-source layout). source holds the frame's views over source_width x
// source_height: the application's image of a zero-copy frame (zero_copy), or
// null for the renderer's own atlas.
void
comp_vk_native_renderer_blit_atlas_to_present(struct comp_vk_native_renderer *r,
                                              VkCommandBuffer cmd,
                                              VkImage source,
                                              bool zero_copy,
                                              uint32_t source_width,
                                              uint32_t source_height,
                                              VkImage image,
                                              uint32_t width,
                                              uint32_t height);

void
vk_native_cmd_image_barrier(struct vk_bundle *vk,
                            VkCommandBuffer cmd,
                            VkImage image,
                            VkImageLayout old_layout,
                            VkImageLayout new_layout,
                            VkAccessFlags src_access,
                            VkAccessFlags dst_access,
                            VkPipelineStageFlags src_stage,
                            VkPipelineStageFlags dst_stage);

// HVN_COLOR_LEGACY_UNORM_ENCODED (read once).
bool
vkn_color_legacy(void);
VkFormat
comp_vk_compose_view_format(void);

// Compose pass (comp_vk_native_compose.c).
bool
zone_draw_ensure_framebuffer(struct comp_vk_native_renderer *r,
                             const struct comp_layer_accum *layers,
                             const struct vkn_atlas_layout *layout);
kvb_result
draw_zones_pass(struct comp_vk_native_renderer *r,
                const struct comp_layer_accum *layers,
                uint32_t target_width,
                uint32_t target_height,
                const struct vkn_atlas_layout *layout);
void
zone_draw_destroy(struct comp_vk_native_renderer *r);
void
zone_compose_target_destroy(struct comp_vk_native_renderer *r);
void
zone_draw_destroy_framebuffer(struct comp_vk_native_renderer *r);

// One batch of *cmd (none: an empty batch) waiting at every stage for
// *wait when there is one; both must outlive the submission.
VkSubmitInfo
vkn_submit_info(const VkCommandBuffer *cmd, const VkSemaphore *wait);
// Submits cmd (none: an empty batch) after wait when given on queue,
// signalling *fence (made here when null; null again when it cannot be).
VkResult
vkn_submit_fenced(struct vk_bundle *vk,
                  struct vk_bundle_queue *queue,
                  VkCommandBuffer cmd,
                  VkSemaphore wait,
                  VkFence *fence);
// The renderer's one submit: under the queue's lock, then a locked idle wait.
VkResult
vkn_submit_and_wait(struct vk_bundle *vk, VkCommandBuffer cmd);
// The same, the submission first waiting for a semaphore (null: none).
VkResult
vkn_submit_and_wait_on(struct vk_bundle *vk, VkCommandBuffer cmd, VkSemaphore wait);

/*
 *
 * Presentation target (window-system path).
 *
 */

struct comp_vk_native_target
{
	struct vk_bundle *vk; // not owned
	VkSurfaceKHR surface;
	VkSwapchainKHR swapchain;
	struct os_mutex mutex; // swapchain replacement
	bool recreating;
	VkImage images[VKN_MAX_IMAGES];
	VkImageView views[VKN_MAX_IMAGES];
	uint32_t image_count;
	uint32_t current;
	struct
	{
		bool pending;
		uint32_t index;
		uint32_t generation;
	} preacquired;
	VkSemaphore image_available;
	// Set by an acquire whose image_available signal no submission has
	// waited for yet: the weave's first submission takes it.
	bool acquire_wait_pending;
	VkSemaphore render_finished;
	uint32_t width;
	uint32_t height;
	VkFormat format;
	uint32_t generation;
	void *hwnd;
	bool transparent; // the application asked for a transparent window
	double display_period_ns;
	uint64_t presents; // successful counted presents
	uint64_t acquire_timeouts;
	int64_t acquire_timeout_log_ns;
	// Tests: runs before each acquire with its bound; a time-out it returns
	// stands for the acquire's own.
	VkResult (*acquire_hook)(void *ctx, uint64_t bound_ns);
	void *acquire_hook_ctx;

	// Swap diagnostics.
	struct
	{
		uint64_t hard_acquire;
		uint64_t hard_present;
		uint64_t suboptimal_total;
		uint64_t suboptimal_window;
		uint64_t failures_window;
		int32_t last_result;
		const char *last_site;
		int64_t last_report_ns;
	} diag;

	// Frame pacing (comp_vk_native_pacing.c).
	struct vkn_clock clock;
	struct vkn_vblank_grid grid;
	uint64_t weave_budget_ns;
	int64_t acquire_stamp_ns;
	uint32_t timing_counter; // display-timing present ids
	PFN_vkGetRefreshCycleDurationGOOGLE get_refresh;
	PFN_vkGetPastPresentationTimingGOOGLE get_past;
	bool feeder_logged;
	// Present-wait pacing.
	PFN_vkWaitForPresentKHR wait_for_present;
	uint64_t present_id_counter;
	uint64_t last_presented_id;
	struct
	{
		uint64_t id;
		uint64_t mark_tick;
	} marks[8];
	uint64_t latency_ns; // measured weave-to-scanout
	uint64_t last_mark_tick;
	int64_t origin_moving_until_ns;
	struct vkn_wl *wl; // latency harness; null when off
	bool wl_tried;     // the harness is armed at most once per target

	// How the target presents (comp_vk_native_target.c), chosen once.
	const struct vkn_target_path *path;
	// DirectComposition bridge (comp_vk_native_dcomp.cpp); null on the
	// window-system path.
	struct vkn_dcomp *bridge;
	struct vkn_bridge_pacer bridge_pacer;
	struct vkn_bridge_waitable bridge_waitable;
	bool bridge_paced; // the bridge has a waitable and the device no present-wait
};

// Counts one acquire or present result (site "acquire", "acquire-retry" or
// "present") and logs the SWAP_DIAG summary at most every 5 s.
void
target_note_swap_result(struct comp_vk_native_target *t, const char *site, VkResult result);

// With transparent and a window, the DirectComposition bridge is tried
// first; when it cannot be built the target presents through the window
// system (opaquely).
kvb_result
comp_vk_native_target_create(struct vk_bundle *vk,
                             void *hwnd,
                             uint32_t width,
                             uint32_t height,
                             bool transparent,
                             struct comp_vk_native_target **out_t);
void
comp_vk_native_target_destroy(struct comp_vk_native_target **t_ptr);
// The frame pacing before a weave (late weave, present-wait, the bridge's
// waitable): the waits only, bounded, made by the weave's caller before it
// takes its compositor's mutex. Safe against a concurrent rebuild.
void
comp_vk_native_target_pace(struct comp_vk_native_target *t, bool repaint);
// The next image, without pacing (the caller paced before).
kvb_result
comp_vk_native_target_acquire(struct comp_vk_native_target *t, uint32_t *out_index, bool repaint);
kvb_result
comp_vk_native_target_present(struct comp_vk_native_target *t, struct vk_bundle_queue *queue, bool counted);
kvb_result
comp_vk_native_target_resize(struct comp_vk_native_target *t, uint32_t width, uint32_t height);
void
comp_vk_native_target_get_size(struct comp_vk_native_target *t, uint32_t *out_w, uint32_t *out_h);
void
comp_vk_native_target_get_current(struct comp_vk_native_target *t, VkImage *out_image, VkImageView *out_view);
uint32_t
comp_vk_native_target_get_generation(struct comp_vk_native_target *t);
void
comp_vk_native_target_set_preacquired(struct comp_vk_native_target *t, uint32_t index);
// The semaphore the acquired image becomes ready on, for the first
// submission that touches it to wait for (once); null when there is none to
// wait for.
VkSemaphore
comp_vk_native_target_take_acquire_wait(struct comp_vk_native_target *t);
// A submission that took the wait (taken, from take_acquire_wait; null for
// none) failed and waited for nothing: the next submission owes it.
void
comp_vk_native_target_give_back_acquire_wait(struct comp_vk_native_target *t, VkSemaphore taken);
void
comp_vk_native_target_set_display_period(struct comp_vk_native_target *t, double period_ns);
// Pacing of the target (comp_vk_native_pacing.c).
// Looks up present-wait and display timing on the device and opens the
// latency harness when it is asked for; called once the swapchain exists.
void
vkn_target_pacing_init(struct comp_vk_native_target *t);
// Before an acquire, outside the compositor mutex: late weave on the
// measured grid, then the present-wait step (under the target's mutex,
// which a rebuild holds).
void
vkn_target_pace_acquire(struct comp_vk_native_target *t, bool repaint);
// Present ids and present times for one present: fills the records and
// chains them into pi; the present id attached (0 = none).
struct vkn_present_ext
{
	VkPresentIdKHR id;
	uint64_t id_value;
	VkPresentTimesInfoGOOGLE times;
	VkPresentTimeGOOGLE time;
};
uint64_t
vkn_target_present_extend(struct comp_vk_native_target *t,
                          bool counted,
                          VkPresentInfoKHR *pi,
                          struct vkn_present_ext *ext);
// After a present returned ret: witness, vblank grid, weave budget, the
// present-id ring and the harness.
void
vkn_target_after_present(struct comp_vk_native_target *t, bool counted, VkResult ret, uint64_t present_id);
// A counted present of the bridge reached the screen's queue: the frame
// witness counts it.
void
vkn_target_witness_present(struct comp_vk_native_target *t);
// The swapchain goes away (resize, recreation, destroy): harness down,
// present ids, grid and refresh query forgotten.
void
vkn_target_pacing_reset(struct comp_vk_native_target *t);
void
comp_vk_native_target_weave_mark(struct comp_vk_native_target *t, bool is_3d);
void
comp_vk_native_target_repaint_mark(struct comp_vk_native_target *t, bool is_3d);
void
comp_vk_native_target_wait_last_present(struct comp_vk_native_target *t);
uint64_t
comp_vk_native_target_get_latency(struct comp_vk_native_target *t);
uint64_t
comp_vk_native_target_get_residual(struct comp_vk_native_target *t);
uint64_t
comp_vk_native_target_get_grid_period(struct comp_vk_native_target *t);
int64_t
comp_vk_native_target_predict_horizon(struct comp_vk_native_target *t);
void
comp_vk_native_target_note_wait_frame(struct comp_vk_native_target *t);
void
comp_vk_native_target_note_origin_moving(struct comp_vk_native_target *t);
// The late-weave governor and frame witness every Vulkan target of the
// process shares.
struct comp_weave_latency_governor *
vkn_target_governor(void);

// HVN_PRESENT_OPAQUE, read once: the bridge presents opaquely.
bool
comp_vk_native_target_present_opaque(void);

// HVN_VK_ACQUIRE_TIMEOUT_MS's rule for one value: the acquire time-out in ns.
// Always finite: unset, unreadable, zero, negative or above the ceiling give
// the default; a time-out skips the frame (KVB_TIMEOUT from the acquire).
#define VKN_ACQUIRE_TIMEOUT_DEFAULT_MS 250
#define VKN_ACQUIRE_TIMEOUT_MAX_MS 10000
uint64_t
vkn_acquire_timeout_from_value(const char *value);

/*
 *
 * The compositor.
 *
 */

/*
 *
 * Zone masks and Local2D render targets.
 *
 */

// An image the compositor renders into or copies through, with its memory,
// view and (optionally) a framebuffer, kept at one size.
struct vkn_rt
{
	VkImage image;
	VkDeviceMemory memory;
	VkImageView view;
	VkFramebuffer fb;
	uint32_t width;
	uint32_t height;
};

// An application's local 3D zone mask (client-window pixels): the render
// image it draws into ("zone_mask tex", on the Local2D mask pass) and the
// staged copy the display processor reads ("zone_mask staged").
struct comp_vk_native_zone_mask
{
	uint32_t width;
	uint32_t height;
	struct vkn_rt render;
	struct vkn_rt staged;
	uint32_t layout; // VkImageLayout of the render image
	uint8_t submitted;
	uint32_t generation; // every acquire, fill and submit
};

#define VKN_LOCAL2D_MAX_RECTS 128
#define VKN_LOCAL2D_MAX_CLIPS 5

// The clip of the Local2D composition (see vkn_local2d_clip).
struct vkn_l2d_clip
{
	struct vk_local2d_rect rects[VKN_LOCAL2D_MAX_CLIPS];
	uint32_t count;
	bool on;            // clipping applies (count 0 then means: draw nothing)
	const char *reason; // why not, when off
};

// What a full composition decided; repaints compose the same again.
struct vkn_l2d_plan
{
	VkImageView mask;
	bool authored;
	struct vkn_l2d_clip clip;
	uint32_t layers;
	uint32_t width; // region
	uint32_t height;
};

struct vkn_local2d
{
	struct vk_local2d_composite pipes;
	bool init_ok;
	struct vkn_rt scratch;       // "local2d scratch": the flattened 2D content
	struct vkn_rt weave;         // "local2d weave": the woven image copied aside
	struct vkn_rt zone_mask;     // "zone mask"
	struct vkn_rt feather_mask;  // "zone feather mask"
	struct vkn_rt implicit_mask; // "implicit mask"
	VkImageView cached_mask;     // the zone mask of the last full composition
	bool cached_valid;           // the scratch holds the last composition's 2D content
	struct vkn_l2d_plan plan;    // what it decided
	bool sets_reset;             // the descriptor sets were reset in this weave

	// The 2D layers under the 3D content, flattened for the display
	// processor ("backdrop scratch"); null view without such layers.
	struct vkn_rt backdrop;
	VkImageView backdrop_view;
	uint32_t backdrop_width;
	uint32_t backdrop_height;

	// The zone mask this frame rasterised or copied, as published.
	struct
	{
		VkImageView view;
		uint32_t width;
		uint32_t height;
		uint64_t generation;
		const struct comp_vk_native_zone_mask *source;
		struct vk_local2d_fill_rect rects[VKN_LOCAL2D_MAX_RECTS];
		uint32_t count;
		bool valid; // this frame made one
	} published;

	// The framebuffer on the presentation view.
	VkFramebuffer target_fb;
	VkImageView target_fb_view;
	uint32_t target_fb_width;
	uint32_t target_fb_height;

	// The last composition.
	struct
	{
		uint32_t target_width;
		uint32_t target_height;
		VkImage target;
		VkImageLayout final_layout;
		uint32_t region_width;
		uint32_t region_height;
		bool composed; // in the frame being woven
	} last;
};

// What the committing thread hands the weave thread.
struct vkn_weave_job
{
	bool pending;
	bool zero_copy;
	VkImage atlas_image;
	VkImageView atlas_view;
	VkFormat atlas_format;
	uint32_t source_width;
	uint32_t source_height;
	uint32_t target_width;
	uint32_t target_height;
	uint64_t sequence;
	uint64_t completed;
	kvb_result result;
	bool dropped;
	bool weave_expired;
};

// Where repaints would submit (the repaint loop itself is not run by this
// compositor yet; the choice is made and logged at creation).
enum vkn_repaint_tier
{
	VKN_REPAINT_DISABLED = 0,
	VKN_REPAINT_RUNTIME_QUEUE = 1, // a queue of the runtime's own
	VKN_REPAINT_APP_QUEUE = 2,     // the application's queue, serialised by the queue-lock layer
};

struct vkn_repaint_inputs
{
	const char *queue_mode;  // HVN_VK_QUEUE_MODE (null: unset)
	const char *repaint;     // HVN_WEAVE_REPAINT (null: unset)
	bool runtime_queue;      // a runtime-owned queue other than the application's
	bool runtime_presents;   // its family can present to the target's surface
	bool queue_lock_layer;   // vkGetQueueLockMarkerHVN resolves
};

// The repaint queue tier for these inputs.
enum vkn_repaint_tier
vkn_repaint_tier_decide(const struct vkn_repaint_inputs *in);

enum vkn_stage
{
	VKN_STAGE_COMMIT = 0,
	VKN_STAGE_ACQUIRED,
	VKN_STAGE_PRE,
	VKN_STAGE_PREFLUSH,
	VKN_STAGE_WEAVE,
	VKN_STAGE_POSTWAIT,
	VKN_STAGE_COMPOSITE,
	VKN_STAGE_PRESENT,
	VKN_STAGE_COUNT,
};

// Hand-off to the output-device split (comp_vk_native_handoff.c): a command
// ring lets up to three frames of one pass be in flight on the GPU.
struct vkn_split_ring
{
	VkCommandPool pool;
	VkCommandBuffer cmd[3];
	uint64_t values[3]; // the deposit timeline value each slot signals; 0 never used
	// Without a timeline: each slot's fence, and a slot whose work did not
	// finish within the bound (its commands are never reused).
	VkFence fences[3];
	bool stuck[3];
	uint32_t cursor;
	bool failed; // the pool could not be made: the pass is off for the session
};

// A framebuffer over a deposit plane, with the view and size it was made for.
struct vkn_split_plane_fb
{
	VkFramebuffer fb;
	VkImageView view;
	uint32_t width;
	uint32_t height;
};

struct vkn_split_handoff
{
	struct vkn_split_ring plane_ring;
	struct vkn_split_ring ws_ring;
	uint32_t region_width; // the plane region last described
	uint32_t region_height;
	struct vkn_split_plane_fb backdrop_fb;
	struct vkn_split_plane_fb overlay_fb;
};

// The deposit's plane indices, which are the bridge's plane kinds as well
// (the mask is COMP_VK_DEPOSIT_PLANE_MASK).
#define VKN_SPLIT_PLANE_OVERLAY 0
#define VKN_SPLIT_PLANE_BACKDROP 1

struct comp_vk_native_compositor
{
	kvb_compositor_native base;

	kvb_device *xdev; // not owned
	struct vk_bundle vk;
	uint32_t queue_family;
	uint32_t queue_index;
	bool timeline_semaphores;
	bool keyed_mutex;

	struct comp_vk_native_target *target;
	struct comp_vk_native_renderer *renderer;
	struct comp_layer_accum layers;

	uint32_t output_width;
	uint32_t output_height;
	int64_t frame_interval_ns;
	float refresh_rate_hz;
	void *hwnd;
	void *app_hwnd;
	struct comp_d3d11_window *own_window; // null when the application gave a window
	bool transparent;

	// Display processor.
	VkCommandPool dp_pool;
	kvb_display_processor *dp;
	int32_t atlas_encoding_declared; // -1 undeclared
	bool dp_factory_given;
	kvb_dp_factory dp_factory_vk;

	// Frame layout.
	bool mode_is_3d;
	struct vkn_atlas_layout layout;
	uint32_t remembered_3d_mode;
	uint32_t view_dims_logged[6]; // canvas, tile and application view sizes last logged

	// Present origin: the window's client origin relative to the panel.
	int32_t present_origin_x;
	int32_t present_origin_y;
	bool present_origin_known;
	uint32_t window_width;
	uint32_t window_height;
	bool window_size_known;
	uint32_t target_generation_seen;
	struct
	{
		VkImage image;
		VkImageView view;
		VkFormat format;
		uint32_t width;
		uint32_t height;
		bool zero_copy;
	} frame_atlas;

	// Locks: the compositor mutex, the hand-off mutex (taken after the
	// compositor mutex, never before) with its two condition variables.
	struct os_mutex mutex;
	struct os_mutex handoff_mutex;
	struct os_cond handoff_job_cond;
	struct os_cond handoff_done_cond;
	struct os_thread_helper weave_thread;
	bool single_weave_thread;
	struct vkn_weave_job job;
	uint32_t consecutive_expiries;
	bool wedged;          // atomic (__atomic builtins)
	uint64_t weave_ticks; // the weave thread's loop counter; atomic
	// The hand-off job the weave in progress runs (0: not a job). Once that
	// job has expired the application thread owns the layer list again, and
	// the weave no longer reads it. Compositor mutex.
	uint64_t weave_job_sequence;
	uint64_t expired_layer_skips; // layer reads skipped for an expired job
	uint64_t wedge_ticks;             // weave_ticks when the wedge was recorded
	int64_t last_frame_dropped_log_ns;
	int64_t last_expiry_log_ns;

	// Frame state.
	struct u_app_partition partition;
	bool layer_begun;
	bool in_frame;
	bool armed;
	int64_t last_commit_ns;
	int64_t app_interval_avg_ns;
	int64_t frame_id;
	int64_t last_display_time_ns;
	// Application calls waiting for (or holding) the compositor mutex to
	// finish or commit a frame (atomic); no fill starts while one does.
	uint32_t app_waiters;
	// Fills that gave way to the application (repaint thread only).
	uint64_t fills_yielded;

	// Weave bookkeeping.
	VkFence app_fence;
	// The output side. A weave records and submits under the compositor
	// mutex and leaves its frame here (pending); the fence wait and the
	// present run outside that mutex, under finish_mutex
	// (vk_weave_finish): right after the weave on the thread that wove it,
	// or, for an application frame woven on the application's thread, at
	// its next xrWaitFrame (or commit, fill, resize). No weave starts while
	// a frame is pending; what the finished frame leaves (its commands,
	// framebuffer, tap) is retired under the compositor mutex. Lock order:
	// finish_mutex before the compositor mutex; finish_mutex is never
	// waited for with the compositor mutex held.
	struct os_mutex finish_mutex;
	struct
	{
		bool pending; // atomic
		bool retire;  // atomic: presented (or failed), not yet retired
		bool completed; // the GPU finished it (with retire)
		bool fenced;    // its submission signals app_fence
		bool repaint;
		// The queue it is presented on: the one it was submitted on, or
		// the runtime's own for a frame of the weave thread.
		struct vk_bundle_queue *queue;
		VkCommandBuffer cmd;
		VkCommandPool pool;
		VkFramebuffer fb;
		bool dropped;
		uint64_t serial; // the weave_serial of its submission
		int64_t submitted_ns;
		int64_t late_log_ns;
	} deferred;
	// The serial of the last weave known finished on the GPU (atomic): set
	// by whoever sees its fence signal.
	uint64_t weave_done_serial;
	// The earliest start of the next application frame (xrWaitFrame's
	// pacing by display time).
	int64_t pace_next_ns;
	// A weave that let go of the compositor mutex to wait for one of its
	// own steps on the GPU (a self-submitting processor's pre-weave
	// submission and the drain after its weave): while set (atomic), the
	// output is busy as with a pending frame: nothing else weaves, resizes
	// the target or frees what the weave reads. step_fence is that wait's
	// fence; one still pending after the bound is left behind (leaked).
	bool weaving;
	VkFence step_fence;
	uint64_t step_timeouts;
	// What GPU work still used after a bounded wait gave up on it (fences,
	// zone masks): kept here, never freed under that work, and freed at
	// destruction once the device is idle (a slot taken atomically; past
	// the table's end it is leaked for good).
	struct
	{
		VkFence fences[32];
		uint32_t fence_count;
		struct comp_vk_native_zone_mask *masks[8];
		uint32_t mask_count;
	} left_behind;
	// Bumped (under the compositor mutex) by every weave's submission: a
	// rebuild of the output that drained the GPU with the mutex free goes
	// ahead only when no weave submitted since.
	uint64_t weave_serial;
	uint64_t resizes_put_off;
	// Weaves skipped because the frame before was still on the output side,
	// and finishes that found another thread presenting.
	uint64_t output_busy_skips;
	uint64_t finish_lock_timeouts;
	// Test hook: called on the output side right before each present.
	void (*present_hook)(void *ctx);
	void *present_hook_ctx;
	uint64_t present_count;
	uint64_t frames_dropped;
	uint64_t drop_runs;
	uint64_t drop_run_length;
	bool in_drop_run;
	int64_t drop_log_ns;
	int64_t recover_log_ns;
	// Frames whose weave submission failed: not presented, counted here.
	uint64_t weave_submit_failures;
	uint64_t unwoven_frames; // frames shown without a display processor

	// Stage times of the last weave (monotonic ns): commit start, target
	// acquired, pre-weave work recorded, pre-weave flush, weave recorded,
	// post-weave wait, composite and fence wait, presented.
	int64_t stage[VKN_STAGE_COUNT];

	struct
	{
		VkImage image;
		VkDeviceMemory memory;
		VkImageView view;
		uint32_t width;
		uint32_t height;
	} dp_input;

	// Atlas captures.
	struct mcp_capture_mailbox capture_mailbox;
	bool capture_mailbox_ok;
	struct u_atlas_capture_order capture;
	// The composite tap of this weave: the target copied into a
	// host-visible buffer in the weave's own command buffer.
	struct
	{
		bool due;
		VkBuffer buffer;
		VkDeviceMemory memory;
		uint32_t width;
		uint32_t height;
	} tap;

	// Repaint queue tier (decided at creation).
	enum vkn_repaint_tier repaint_tier;
	int32_t runtime_queue_family;
	int32_t runtime_queue_index;
	VkQueue repaint_queue;

	kvb_system_compositor_info sys_info;
	bool sys_info_valid;
	kvb_system_devices *xsysd;

	// Frame pacing and the repaint thread (comp_vk_native_repaint.c); the
	// thread is weave_thread, its loop counter weave_ticks.
	struct vkn_clock clock;
	bool repaint_enabled;
	bool repaint_forced;
	int64_t begin_frame_ns; // 0 when the app-submit guard is off
	struct u_repaint_gate gate;
	struct u_repaint_trace trace;
	uint64_t repaint_grid_ns; // measured grid in use, 0 = assumed rate
	bool repaint_clamp_logged;
	bool repaint_hold_logged;
	bool repaint_phase_logged;
	uint32_t repaint_generation_seen;
	int64_t repaint_generation_changed_ns;
	uint64_t repaints;
	uint64_t repaint_idle_ticks; // iterations without a job
	VkCommandPool repaint_pool;
	struct vk_bundle_queue *repaint_bq; // the runtime-owned queue, or null
	// The queue the display processor was made with and submits its own work
	// on: the runtime-owned queue when there is one, else null (the
	// application's).
	struct vk_bundle_queue *dp_bq;
	uint64_t residual_reported_ns;      // the last measured residual logged

	// HUD and window-space layers (comp_vk_native_hud.c).
	struct u_hud *hud; // only with a window of the compositor's own
	VkImage hud_image; // linear R8G8B8A8_UNORM, host-visible
	VkDeviceMemory hud_memory;
	uint32_t hud_width;
	uint32_t hud_height;
	bool hud_image_fresh; // still in PREINITIALIZED
	float hud_frame_ms;
	int64_t hud_last_ns;
	struct vk_hud_blend ws_blend;
	bool ws_blend_tried;
	bool ws_blend_ok;
	struct
	{
		VkFramebuffer fb;
		VkImageView view;
		uint32_t width;
		uint32_t height;
	} ws_fb[2];
	uint32_t ws_logged[6];
	// Swapchains made by this compositor (window-space sources), and a flag
	// set when one went while the weave was wedged: the blend's whole cache
	// is dropped before its next use.
	struct comp_vk_native_swapchain *ws_sources;
	bool ws_cache_stale; // atomic
	// Swapchain destroys between leaving the track lock and forgetting their
	// images under the compositor mutex; destroy waits for them (atomic).
	int32_t ws_untracking;

	// Direct operations (comp_vk_native_direct.c): the rear depth budget,
	// the compromise flag of the system information, and a display-mode
	// request made before the display processor exists.
	struct comp_rear_budget rear_budget;
	bool legacy_compromise;
	// The atlas the system compositor's compromise asks for, made by the
	// next commit (with the output idle) rather than under a weave.
	struct
	{
		bool pending;
		uint32_t view_width, view_height, atlas_width, atlas_height;
	} compromise_resize;
	struct
	{
		bool pending;
		bool enable_3d;
	} deferred_mode;

	// Zones (comp_vk_native_zones.c). The masks are changed only under the
	// compositor mutex, so the weave never sees one half-written.
	struct comp_vk_native_zone_mask *active_zone_mask; // last submitted application mask
	struct comp_vk_native_zone_mask *frame_zone_mask;  // this frame's, through set_zone_frame
	uint64_t zone_mask_generation;
	bool zone_mask_published;
	const struct comp_vk_native_zone_mask *dp_mask; // the application mask behind the published one, or null
	uint32_t zone_caps_state; // 0 unknown, 1 supported, 2 not
	kvb_dp_zone_caps zone_caps;
	bool has_local_2d;
	bool has_zone_3d;
	bool zones_forced_3d;

	// Local2D composition (comp_vk_native_local2d.c).
	struct vkn_local2d local2d;
	// The composite tap's copies of the weave scratch and the Local2D
	// scratch (the target's is tap.buffer).
	struct
	{
		VkBuffer buffer[2];
		VkDeviceMemory memory[2];
	} tap_scratch;

	// Output-device split (comp_split.c): null when the weave stays on the
	// application's adapter, with the refusal's code.
	struct comp_vk_split *split;
	const char *split_reason;
	uint64_t render_luid;
	struct vkn_split_handoff handoff;
};

static inline struct comp_vk_native_compositor *
vkn_compositor(kvb_compositor *xc)
{
	return (struct comp_vk_native_compositor *)xc;
}

// The weave of one frame (comp_vk_native_weave.c), called with the
// compositor mutex held: records and submits it and leaves it pending for
// vk_weave_finish, which the caller runs after letting go of the mutex (or
// leaves to the application's next xrWaitFrame). A frame still pending
// from before makes it weave nothing (dropped, success).
kvb_result
vk_dp_weave_and_present(struct comp_vk_native_compositor *c,
                        bool is_repaint,
                        bool zero_copy,
                        VkImage atlas_image,
                        VkImageView atlas_view,
                        VkFormat atlas_format,
                        uint32_t source_width,
                        uint32_t source_height,
                        uint32_t target_width,
                        uint32_t target_height,
                        bool *out_dropped);

// The output side is busy: a frame is between its submission and its
// present, or a weave waits for one of its steps with the mutex let go.
static inline bool
vk_output_busy(struct comp_vk_native_compositor *c)
{
	return __atomic_load_n(&c->deferred.pending, __ATOMIC_ACQUIRE) ||
	       __atomic_load_n(&c->weaving, __ATOMIC_ACQUIRE);
}

// Lets go of the compositor mutex for a wait on the GPU with the output
// marked busy (nothing else weaves, resizes the target or frees what the
// caller's work reads), and takes it back. Only a caller that found the
// output idle under the mutex holds it.
void
vk_output_hold_unlock(struct comp_vk_native_compositor *c);
// The compositor mutex with the output not held by a weave waiting on the
// GPU (that weave still uses what it recorded), as vk_lock_unless_wedged,
// waiting at most bound_ns in all; false, without the mutex, past it.
bool
vk_lock_output_idle(struct comp_vk_native_compositor *c, int64_t bound_ns);
void
vk_output_hold_relock(struct comp_vk_native_compositor *c);

// Keeps what GPU work still uses after a wait gave up on it (see
// left_behind).
void
vk_leave_behind_fence(struct comp_vk_native_compositor *c, VkFence fence);
void
vk_leave_behind_mask(struct comp_vk_native_compositor *c, struct comp_vk_native_zone_mask *mask);

// The renderer resized, under the compositor mutex with the output idle: a
// resize that frees the atlas first drains the GPU (bounded) with the mutex
// let go and the output held; false, nothing changed, when that gave up.
bool
vk_renderer_resize(struct comp_vk_native_compositor *c, uint32_t vw, uint32_t vh, uint32_t aw, uint32_t ah);

// Waits for *fence at most VKN_WEAVE_FINISH_BOUND_NS, with no lock of its
// own. Past the bound (or on a lost device) the fence is left behind with
// one line naming what, *fence becomes null and VK_ERROR_DEVICE_LOST is
// returned: the caller then frees nothing the work uses.
VkResult
vk_step_wait(struct comp_vk_native_compositor *c, VkFence *fence, const char *what);

// Waits (at most bound_ns) for everything submitted so far on every queue
// of the device, with no compositor lock held; false when something may
// still run (the time-out, a failed submission). Fences of a time-out are
// left behind.
bool
vk_work_drain(struct comp_vk_native_compositor *c, uint64_t bound_ns);

// Finishes the frame a weave left pending: waits for its fence (at most
// VKN_WEAVE_FINISH_BOUND_NS) and presents it, under finish_mutex, which it
// waits for at most lock_bound_ns (another thread may be presenting that
// frame). Called WITHOUT the compositor mutex. Success when nothing was
// pending, when the frame stays pending (still on the GPU, or another
// thread has it) or when it was presented; an error when the GPU failed it
// or the present failed.
#define VKN_WEAVE_FINISH_BOUND_NS (2ull * 1000000000ull)
// An image's wait for the weave reading it: rounds of
// VKN_WEAVE_FINISH_BOUND_NS before it gives up, the image kept.
#define VKN_READ_WAIT_ROUNDS 8
kvb_result
vk_weave_finish(struct comp_vk_native_compositor *c, int64_t lock_bound_ns);
// The same, presenting on queue (null: the frame's own).
kvb_result
vk_weave_finish_on(struct comp_vk_native_compositor *c, int64_t lock_bound_ns, struct vk_bundle_queue *queue);

// The same without waiting for the GPU: the pending frame is presented only
// when its fence has already signalled, else it stays pending. What the frame
// calls use: they never wait for the compositor's GPU work.
kvb_result
vk_weave_finish_if_done(struct comp_vk_native_compositor *c, int64_t lock_bound_ns);

// Waits (at most bound_ns) until the weave of serial has finished on the GPU,
// without presenting it (any thread, no compositor lock held); false past the
// bound.
bool
vk_weave_wait_serial(struct comp_vk_native_compositor *c, uint64_t serial, int64_t bound_ns);

// After a woven application frame (compositor mutex held): every swapchain
// image its layers name is read by the weave just submitted.
void
vk_weave_mark_reads_locked(struct comp_vk_native_compositor *c);

// Releases what a finished frame left (commands, framebuffer, composite
// tap). Called with the compositor mutex held; nothing when there is none.
void
vk_weave_retire_locked(struct comp_vk_native_compositor *c);

// How long an application call waits for the output side (a present on
// another thread) before it goes on: a few display periods, 1 ms to 1 s.
static inline int64_t
vkn_output_wait_ns(float refresh_rate_hz)
{
	const double period = 1e9 / (double)(refresh_rate_hz > 1.0f ? refresh_rate_hz : 60.0f);
	const int64_t ns = (int64_t)(period * 4.0);
	return ns < 1000000 ? 1000000 : ns > 1000000000ll ? 1000000000ll : ns;
}


// Takes the compositor mutex for the entry points that must not hang on a
// weave parked in the display processor: waits in short slices, re-checking
// the wedge (which the committing thread records only after its hand-off
// expires), for at most bound_ns. False, without the mutex, when the weave
// is wedged or the bound passed.
#define VKN_WEDGE_LOCK_BOUND_NS (3ll * 1000000000ll)
bool
vk_lock_unless_wedged(struct comp_vk_native_compositor *c, int64_t bound_ns);

// False while the weave is wedged: the repaint loop has not ticked since the
// wedge was recorded, or the compositor mutex is still held.
bool
vk_weave_unwedged(struct comp_vk_native_compositor *c);

// What one iteration of the repaint loop did.
enum vkn_repaint_step
{
	VKN_REPAINT_EXIT = 0,        // the thread is stopping
	VKN_REPAINT_JOB = 1,         // ran a handed-off application weave
	VKN_REPAINT_IDLE = 2,        // nothing to do (fills off, no target)
	VKN_REPAINT_NOT_ARMED = 3,   // no atlas to repaint, or the app is in layer submission
	VKN_REPAINT_GUARDED = 4,     // the app-submit guard holds the fill back
	VKN_REPAINT_GATE_CLOSED = 5, // the repaint gate said no
	VKN_REPAINT_PHASE_EARLY = 6, // before half the app interval
	VKN_REPAINT_HELD = 7,        // within 100 ms of a target recreation
	VKN_REPAINT_RACED = 8,       // something changed before the mutex was taken
	VKN_REPAINT_FIRED = 9,       // a fill was woven and presented
	VKN_REPAINT_FAILED = 10,     // a fill was attempted and failed
	VKN_REPAINT_YIELDED = 11,    // gave way: an application call waits for the compositor
	VKN_REPAINT_APP_FRAME = 12,  // presented the unfinished application frame instead of a fill
};

// An application call starts (ends) waiting for the compositor mutex: while
// one waits, the repaint loop starts no fill (comp_vk_native_repaint.c).
void
vk_app_wait_begin(struct comp_vk_native_compositor *c);
void
vk_app_wait_end(struct comp_vk_native_compositor *c);

// One iteration of the repaint loop (see comp_vk_native_repaint.c).
enum vkn_repaint_step
vk_repaint_iteration(struct comp_vk_native_compositor *c);
void *
vk_repaint_thread(void *ptr);
bool
vk_repaint_thread_is_running(struct comp_vk_native_compositor *c);
// Decides repaint from the queue tier, makes the repaint pool and starts the
// thread (fills when repaint is enabled, handed-off weaves always).
void
vk_repaint_start(struct comp_vk_native_compositor *c);
void
vk_repaint_fini(struct comp_vk_native_compositor *c);
// HVN_WEAVE_APP_SUBMIT_GUARD, read once per process.
bool
hvn_weave_app_submit_guard(void);

// Right after the weave's present origin: the weave mark on the target (an
// application weave or a repaint), the frame timing and the scanout residual
// for the display processor (comp_vk_native_pacing.c).
void
vkn_weave_pacing_marks(struct comp_vk_native_compositor *c, kvb_display_processor *dp, bool is_repaint);

// HUD and window-space layers (comp_vk_native_hud.c).
void
vk_native_hud_init(struct comp_vk_native_compositor *c);
void
vk_native_hud_fini(struct comp_vk_native_compositor *c);
// The HUD's input for this weave; false when there is no HUD or it is
// hidden. *out_redrawn tells whether the canvas changed.
bool
vk_compositor_update_hud(struct comp_vk_native_compositor *c, uint32_t width, uint32_t height, bool *out_redrawn);
// Records the HUD copy into the target's bottom-left corner; the target is
// in target_layout before and after.
void
vk_compositor_render_hud(struct comp_vk_native_compositor *c,
                         VkCommandBuffer cmd,
                         VkImage target,
                         uint32_t target_width,
                         uint32_t target_height,
                         VkImageLayout target_layout);
// Records the frame's window-space layers into every tile of the atlas
// (SHADER_READ_ONLY before and after).
void
vk_compositor_render_window_space_into_atlas(struct comp_vk_native_compositor *c,
                                             VkCommandBuffer cmd,
                                             VkImage atlas,
                                             VkImageView atlas_view,
                                             uint32_t atlas_width,
                                             uint32_t atlas_height,
                                             uint32_t tile_width,
                                             uint32_t tile_height,
                                             uint32_t columns,
                                             uint32_t rows);
// Where a window-space layer lands in tile number tile: its rectangle in
// atlas pixels, shifted by its disparity across the views.
void
vkn_window_space_rect(const kvb_layer_window_space_data *ws,
                      uint32_t tile,
                      uint32_t columns,
                      uint32_t rows,
                      uint32_t tile_width,
                      uint32_t tile_height,
                      int32_t *out_x,
                      int32_t *out_y,
                      int32_t *out_w,
                      int32_t *out_h);
// Drops the cached window-space framebuffers (the target was recreated).
void
vk_native_forget_window_space_framebuffers(struct comp_vk_native_compositor *c);
// The blend caches a view per source image: a swapchain made by the
// compositor is tracked from creation, and its images are dropped from the
// cache (under the compositor mutex) before they are destroyed, so that a new
// image that reuses a handle never draws through a stale view.
void
vk_native_window_space_track(struct comp_vk_native_compositor *c, struct comp_vk_native_swapchain *sc);
// Called by the swapchain's destroy, before its images go: also waits
// (bounded) for the owner's submitted work. False when the images may still
// be read by work on the GPU and must not be freed.
bool
vk_native_window_space_untrack(struct comp_vk_native_swapchain *sc);
// Called by the compositor's destroy: its swapchains stop pointing at it.
void
vk_native_window_space_untrack_all(struct comp_vk_native_compositor *c);

// The zero-copy decision of one frame; fills the frame's atlas source when
// the application's own image is the atlas.
bool
vkn_zero_copy_eligible(const struct comp_layer_accum *layers,
                       const kvb_device *xdev,
                       bool split,
                       bool dp_can_weave,
                       bool legacy_color,
                       const char **out_reason);

// Where a frame's atlas source stands between frames: the renderer's atlas
// is left ready to sample; an application's image passed through (zero
// copy) is left as the application released it, a colour attachment, and
// whoever reads it transitions it and hands it back that way.
struct vkn_atlas_state
{
	VkImageLayout layout;
	VkAccessFlags access;        // the writes before a read must wait for
	VkPipelineStageFlags stage;  // where those writes happen
};
static inline struct vkn_atlas_state
vkn_atlas_source_state(bool zero_copy)
{
	if (zero_copy) {
		return (struct vkn_atlas_state){VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
		                                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
		                                VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
	}
	return (struct vkn_atlas_state){VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
	                                VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT};
}

// What the drain after a self-submitting display processor's weave waits
// for, given HVN_WEAVE_POSTWAIT_QUEUE (null: unset): the queue the
// processor submitted on (its own when it has one, else the weave's), or
// null for the whole device ("0...").
struct vk_bundle_queue *
vkn_postwait_drain_queue(const char *postwait_value, struct vk_bundle_queue *dp_queue, struct vk_bundle_queue *used);

// True when this display processor can weave a frame: it draws through a
// render pass of its own or submits its own work. Anything else is shown
// unwoven.
static inline bool
vkn_dp_can_weave(kvb_display_processor *dp)
{
	return dp != NULL && (kvb_dp_vk_get_render_pass(dp) != VK_NULL_HANDLE || kvb_dp_vk_self_submits(dp));
}

// Atlas read-back to a PNG (comp_vk_native_capture.c). Called under the
// compositor mutex with the output idle; lets go of the mutex while the
// copy runs (vk_output_hold_unlock).
bool
vk_capture_atlas_png(struct comp_vk_native_compositor *c, const char *path);
bool
vk_find_host_memory_type(struct vk_bundle *vk, uint32_t type_bits, uint32_t *out_index);
// The composite tap: when its trigger file exists and this frame composed 2D
// content over the weave, the target (in PRESENT_SRC_KHR), the weave scratch
// and the Local2D scratch are copied into buffers in the weave's own command
// buffer (the target belongs to the presentation engine once presented), and
// written as PNGs once the weave has completed.
void
vk_native_tap_record(struct comp_vk_native_compositor *c, VkCommandBuffer cmd, VkImage image, uint32_t w, uint32_t h);
void
vk_native_tap_finish(struct comp_vk_native_compositor *c, bool completed);

// Runs the frame's capture order when its mode is the given one.
void
vk_native_dispatch_capture(struct comp_vk_native_compositor *c, int32_t mode);

/*
 *
 * Direct operations, zones and Local2D.
 *
 */

// Creates the display processor through the factory; applies a display-mode
// request deferred while there was none (comp_vk_native_compositor.c).
kvb_result
vk_make_dp_vk(struct comp_vk_native_compositor *c, kvb_dp_factory factory);

// Creates the target for the compositor's window (none in offscreen mode).
kvb_result
vk_make_target_vk(struct comp_vk_native_compositor *c);

// Retires the split (comp_vk_native_handoff.c): destroys it with message and
// reason code, then rebuilds the display processor and the target on the
// application's device. Nothing without a split. Called with the compositor
// mutex held, or during creation.
void
vk_split_retire_locked(struct comp_vk_native_compositor *c, const char *message, const char *reason);

// The panel and window metrics from the panel's pixel size and desktop
// origin, its physical size and the window's client rectangle (pure).
void
vkn_window_metrics_compute(uint32_t panel_width_px,
                           uint32_t panel_height_px,
                           int32_t panel_left,
                           int32_t panel_top,
                           float display_width_m,
                           float display_height_m,
                           uint32_t client_width,
                           uint32_t client_height,
                           int32_t client_left,
                           int32_t client_top,
                           kvb_dp_window_metrics *out);

// The predicted eye positions of the display processor (the split's scanout
// one while there is a split); false unless it answered and marked them valid.
bool
vk_eye_positions(struct comp_vk_native_compositor *c, kvb_eye_positions *out_eyes);

// Panel information of the compositor's display processor and window.
bool
vk_fill_panel_info(struct comp_vk_native_compositor *c, kvb_dp_window_metrics *out);

// Makes or reuses a render target of this size and format; logs failures
// with the name.
bool
vk_ensure_rt(struct comp_vk_native_compositor *c,
             struct vkn_rt *rt,
             uint32_t width,
             uint32_t height,
             VkFormat format,
             VkImageUsageFlags usage,
             VkRenderPass pass,
             const char *name);
void
vk_destroy_rt(struct vk_bundle *vk, struct vkn_rt *rt);

// Commit start: the frame's Local2D and zone flags and the zone feed of the
// rear depth budget. Under the compositor mutex.
void
vk_zones_commit_begin(struct comp_vk_native_compositor *c);
// Then the 3D fallback for a display processor (the split's, with one)
// without local zones.
void
vk_zones_fallback(struct comp_vk_native_compositor *c);
// Commit tail: publishes the zone mask to the display processor, or clears
// one published before.
void
vk_publish_zone_mask(struct comp_vk_native_compositor *c);
// Whether the display processor supports local zones (asked once).
bool
vk_zone_dp_supported(struct comp_vk_native_compositor *c);
// The mask in force: this frame's with a zone-3D layer, else the last
// submitted application mask; null for none.
struct comp_vk_native_zone_mask *
vk_active_zone_mask(struct comp_vk_native_compositor *c);
// Records the copy of a mask's render image into its staged image.
void
vk_zone_mask_record_stage(struct comp_vk_native_compositor *c, VkCommandBuffer cmd, struct comp_vk_native_zone_mask *m);
// Releases the zone state at destroy (after the device is idle).
void
vk_zones_fini(struct comp_vk_native_compositor *c);
// One rear-depth-budget step of an application weave.
void
vk_rear_budget_tick(struct comp_vk_native_compositor *c);

// The Local2D pipelines (at creation) and their render targets (at destroy).
void
vk_local2d_init(struct comp_vk_native_compositor *c);
void
vk_local2d_fini(struct comp_vk_native_compositor *c);

// Composes the frame's Local2D layers and zones over the woven image in
// target (see comp_vk_native_local2d.c); true when it recorded a
// composition, leaving target in final_layout.
bool
vk_composite_local_2d(struct comp_vk_native_compositor *c,
                      VkCommandBuffer cmd,
                      VkImage target,
                      VkImageView target_view,
                      uint32_t target_width,
                      uint32_t target_height,
                      VkImageLayout current_layout,
                      VkImageLayout final_layout,
                      bool reuse_mask);

// The Local2D layers before the first projection layer flattened into the
// backdrop at most width x height (cut to the window), for the display
// processor's set_background_2d; null when there are none.
VkImageView
vk_flatten_backdrop_2d(struct comp_vk_native_compositor *c,
                       VkCommandBuffer cmd,
                       uint32_t width,
                       uint32_t height,
                       uint32_t *out_width,
                       uint32_t *out_height);

// Repaints hand the display processor no backdrop until the next
// application weave flattens one (after a resize or new system information).
void
vk_local2d_forget_backdrop(struct comp_vk_native_compositor *c);

// The clip of the Local2D composition (pure): the rectangles of the region
// that are not untouched 3D, or none (false) when the whole region is drawn.
struct vkn_l2d_zone
{
	struct vk_local2d_fill_rect rect;
	float feather;
};
void
vkn_local2d_clip(uint32_t region_width,
                 uint32_t region_height,
                 const struct vk_local2d_fill_rect *l2d,
                 uint32_t l2d_count,
                 const struct vkn_l2d_zone *zones,
                 uint32_t zone_count,
                 bool with_zones,
                 struct vkn_l2d_clip *out);

/*
 *
 * Hand-off to the output-device split (comp_vk_native_handoff.c). Every
 * function runs under the compositor mutex and does nothing without a split.
 *
 */

struct comp_vk_deposit;
struct comp_vk_deposit_plane;
struct vkn_split_mask_rect;
struct vkn_split_rect;

// The renderer's deposit, or null.
struct comp_vk_deposit *
vk_split_deposit(struct comp_vk_native_compositor *c);

// Creates the ring's pool and three buffers on first use; false (logged once)
// when that fails, and the pass is then skipped for the session.
bool
vk_split_cmd_ring_ensure(struct comp_vk_native_compositor *c, struct vkn_split_ring *ring, const char *name);
void
vk_split_cmd_ring_fini(struct comp_vk_native_compositor *c, struct vkn_split_ring *ring);
// A free slot of the ring (moving the cursor past it), or -1.
int32_t
vk_split_ring_pick_slot(struct comp_vk_native_compositor *c,
                        struct comp_vk_deposit *dep,
                        const uint64_t values[3],
                        uint32_t *cursor);

// Layer commit, split only: binds the application's zone mask (or none) as
// the bridged mask plane; false when it could not be carried across.
bool
vk_split_bind_authored_mask(struct comp_vk_native_compositor *c);
// The window-space layers into the deposited atlas.
void
vk_split_render_window_space(struct comp_vk_native_compositor *c);
// The three 2D planes of the frame, rendered and described to the split.
void
vk_split_transport_planes(struct comp_vk_native_compositor *c, uint32_t target_width, uint32_t target_height);
bool
vk_split_render_local2d_plane(struct comp_vk_native_compositor *c,
                              VkCommandBuffer cmd,
                              const struct comp_vk_deposit_plane *plane,
                              uint32_t region_width,
                              uint32_t region_height);
void
vk_copy_zone_mask_to_plane(struct comp_vk_native_compositor *c,
                           VkCommandBuffer cmd,
                           const struct comp_vk_deposit_plane *plane,
                           struct comp_vk_native_zone_mask *mask);
// The mask the scanout side rasterises for the overlay; its kind, or 0.
uint32_t
vk_split_raster_zone_mask(struct comp_vk_native_compositor *c, uint32_t region_width, uint32_t region_height);
void
vk_local2d_region_and_hash(struct comp_vk_native_compositor *c,
                           bool over,
                           uint32_t bound_width,
                           uint32_t bound_height,
                           struct vkn_split_mask_rect *out_rect,
                           uint64_t *out_hash);
struct vkn_split_rect
vk_canvas_rect_for_planes(struct comp_vk_native_compositor *c);
// No backdrop and no Local2D plane on the scanout side.
void
vk_split_clear_plane_bindings(struct comp_vk_native_compositor *c);
void
vk_split_plane_fb_fini(struct comp_vk_native_compositor *c, struct vkn_split_plane_fb *cache);
// Drops both plane framebuffers and the plane region (a retire, a destroy).
void
vk_split_forget_planes(struct comp_vk_native_compositor *c);
// Layer commit, split only: window-space layers, planes, HUD, the atlas and
// the weave on the scanout adapter; true when it presented.
bool
vk_split_frame(struct comp_vk_native_compositor *c, uint32_t target_width, uint32_t target_height);

// The Local2D layers of the list flattened into image (UNDEFINED before,
// SHADER_READ_ONLY after) through fb at width x height, over transparent
// black; the count.
uint32_t
vk_local2d_flatten_layers(struct comp_vk_native_compositor *c,
                          VkCommandBuffer cmd,
                          VkImage image,
                          VkFramebuffer fb,
                          uint32_t width,
                          uint32_t height,
                          const uint32_t *layers,
                          uint32_t count);

KVB_EXTERN_C_END
