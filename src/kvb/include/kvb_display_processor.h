// The display-processor interfaces: the objects that turn the compositor's
// view atlas into the image the panel needs (the weave) and answer questions
// about the panel. There is one table per graphics API (Vulkan, D3D11, D3D12,
// OpenGL); a plug-in factory (kvb_plugin.h) makes one for a window, and the
// compositor that made it owns it until it calls destroy.
//
// Every object starts with a u32 struct_size (the size of the table the
// plug-in was built with), 4 reserved bytes, then 8-byte operation pointers in
// slot order. An operation may be used only when struct_size covers it and
// its pointer is set; process_atlas and destroy are always present. Callers go
// through the kvb_dp_<api>_<operation> wrappers below, which apply that rule;
// nothing else reads the table by offset.
//
// A DP is not thread-safe: its creator serialises every call. Operations
// never take ownership of the caller's objects.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Core types only: a later <vulkan/vulkan.h> with a platform defined still
// adds its platform part.
#include <vulkan/vulkan_core.h>

#include "kvb_compiler.h"
#include "kvb_defines.h"
#include "kvb_layout.h"

KVB_EXTERN_C_BEGIN

/*
 *
 * The size rule of every size-versioned table (plug-in tables and display
 * processors alike).
 *
 */

// True when a table of struct_size bytes holds the 8-byte slot at offset.
static inline bool
kvb_table_covers(uint32_t struct_size, size_t offset)
{
	return (size_t)struct_size >= offset + 8;
}

// Whether a table of the given type reaches its member op and sets it.
#define KVB_TABLE_HAS(type, table, op)                                                                                 \
	((table) != NULL && kvb_table_covers((table)->struct_size, offsetof(type, op)) && (table)->op != NULL)

/*
 *
 * Records handed to the queries. Each starts with a u32 size written by the
 * caller where noted; the DP refuses (false) a size smaller than it needs and
 * writes only what the size covers.
 *
 */

// Predicted eye positions (120 bytes), display space: metres, origin at the
// panel's centre, +x right, +y up, +z toward the viewer.
typedef struct kvb_eye_positions
{
	kvb_vec3 eyes[8];
	uint32_t count; // 1, 2 or 4
	int64_t timestamp_ns;
	uint8_t valid; // use the positions only when set
	uint8_t is_tracking;
} kvb_eye_positions;

// Panel and window metrics (80 bytes).
typedef struct kvb_dp_window_metrics
{
	float display_width_m;
	float display_height_m;
	uint32_t display_pixel_width;
	uint32_t display_pixel_height;
	int32_t display_screen_left; // desktop pixels
	int32_t display_screen_top;
	uint32_t window_pixel_width; // client area
	uint32_t window_pixel_height;
	int32_t window_screen_left;
	int32_t window_screen_top;
	float window_width_m;
	float window_height_m;
	float window_center_offset_x_m; // from the display centre, y up
	float window_center_offset_y_m;
	float eye_offset_z_m;
	kvb_quat rotation; // the window relative to the display
	uint8_t valid;
} kvb_dp_window_metrics;

// Zone capabilities (52 bytes; the caller passes size 52 and zeros). A DP
// refuses sizes below 28 and fills wish_fractional and granularity only for
// sizes of at least 52.
#define KVB_DP_ZONE_CAPS_MIN_SIZE 28
typedef struct kvb_dp_zone_caps
{
	uint32_t size;
	uint32_t supported;
	uint32_t grid_columns;
	uint32_t grid_rows;
	uint32_t max_mask_width;
	uint32_t max_mask_height;
	uint32_t max_mask_rate_hz;
	uint32_t wish_fractional;
	uint32_t granularity;
	uint8_t reserved[16];
} kvb_dp_zone_caps;

enum kvb_dp_weave_scope_kind
{
	KVB_DP_WEAVE_SCOPE_CANVAS = 0,  // only the window's canvas is woven
	KVB_DP_WEAVE_SCOPE_REGION = 1,
	KVB_DP_WEAVE_SCOPE_SCANOUT = 2, // the DP's hardware transforms the whole scanned-out frame
};

// What the DP weaves (32 bytes; size at least 32).
#define KVB_DP_WEAVE_SCOPE_MIN_SIZE 32
typedef struct kvb_dp_weave_scope
{
	uint32_t size;
	uint32_t scope; // enum kvb_dp_weave_scope_kind
	uint8_t reserved[24];
} kvb_dp_weave_scope;

// A small preview of the background behind a transparent window (80 bytes,
// size 80): 8-bit BGRA pixels owned by the DP, valid until its next call, and
// the canvas rectangle they show in normalised window coordinates.
typedef struct kvb_dp_background_preview
{
	uint32_t size;
	uint32_t width;
	uint32_t height;
	uint32_t row_pitch; // bytes
	const uint8_t *pixels;
	uint32_t flags; // bit 0: not usable
	uint32_t capture_generation;
	float canvas_x0;
	float canvas_y0;
	float canvas_x1;
	float canvas_y1;
	uint8_t reserved[32];
} kvb_dp_background_preview;

enum kvb_dp_atlas_encoding
{
	KVB_DP_ATLAS_ENCODING_SRGB = 0,   // the atlas holds sRGB-encoded values
	KVB_DP_ATLAS_ENCODING_LINEAR = 1, // linear values
};

enum kvb_dp_backend_state
{
	KVB_DP_BACKEND_NORMAL = 0,
	KVB_DP_BACKEND_DEGRADED = 1, // backend down or reconnecting; output may be untracked
	KVB_DP_BACKEND_STALE = 2,    // cannot recover in place: the caller makes the DP again
};

// Graphics objects the tables refer to (declared by the platform headers).
struct ID3D11Device;
struct ID3D11DeviceContext;
struct ID3D11ShaderResourceView;
struct ID3D12Device;
struct ID3D12CommandQueue;
struct ID3D12GraphicsCommandList;
struct ID3D12Resource;

/*
 *
 * The four tables and their wrappers.
 *
 */

typedef struct kvb_display_processor kvb_display_processor;

// The Vulkan display processor (296 bytes of table, 36 slots); the plug-in's
// own state follows in the same allocation. Every operation takes the DP first.
struct kvb_display_processor
{
	uint32_t struct_size; // size of the table the plug-in was built with
	uint32_t reserved;
	// 1: Records the weave into cmd (null when the DP submits its own work).
	void (*process_atlas)(kvb_display_processor *dp, VkCommandBuffer cmd, VkImage atlas_image, VkImageView atlas_view, uint32_t tile_width, uint32_t tile_height, uint32_t tile_columns, uint32_t tile_rows, VkFormat atlas_format, VkFramebuffer framebuffer, VkImage target_image, uint32_t target_width, uint32_t target_height, VkFormat target_format, int32_t canvas_x, int32_t canvas_y, uint32_t canvas_width, uint32_t canvas_height);
	// 2: Predicted eye positions; use them only when valid is set. Optional.
	bool (*get_predicted_eye_positions)(kvb_display_processor *dp, kvb_eye_positions *out_eyes);
	// 3: Panel and window metrics. Optional.
	bool (*get_window_metrics)(kvb_display_processor *dp, kvb_dp_window_metrics *out_metrics);
	// 4: Asks for 3D (weave on) or 2D; true when accepted. Optional.
	bool (*request_display_mode)(kvb_display_processor *dp, bool enable_3d);
	// 5: Whether the panel is in 3D mode now; true when answered. Optional.
	bool (*get_display_mode)(kvb_display_processor *dp, bool *out_is_3d);
	// 6: The render pass the DP renders with; null for none. Optional.
	VkRenderPass (*get_render_pass)(kvb_display_processor *dp);
	// 7: Panel size in metres. Optional.
	bool (*get_display_dimensions)(kvb_display_processor *dp, float *out_width_m, float *out_height_m);
	// 8: Panel size in pixels and its desktop origin. Optional.
	bool (*get_display_pixel_info)(kvb_display_processor *dp, uint32_t *out_width_px, uint32_t *out_height_px, int32_t *out_origin_x, int32_t *out_origin_y);
	// 9: reserved; not called by the runtime library.
	void *reserved_9;
	// 10: Whether the DP submits its own command buffers (the caller then waits for the queue). Optional.
	bool (*self_submits)(kvb_display_processor *dp);
	// 11: The session stops running. Optional.
	void (*end_session)(kvb_display_processor *dp);
	// 12: The session starts running. Optional.
	void (*begin_session)(kvb_display_processor *dp);
	// 13: Frees the DP. Called exactly once, last.
	void (*destroy)(kvb_display_processor *dp);
	// 14: reserved; not called by the runtime library.
	void *reserved_14;
	// 15: enum kvb_dp_atlas_encoding. Optional.
	void (*set_atlas_encoding)(kvb_display_processor *dp, uint32_t encoding);
	// 16: The view of the target being woven into. Optional.
	void (*set_target_view)(kvb_display_processor *dp, VkImageView target_view);
	// 17: The flattened 2D backdrop (null for none), pixels. Optional.
	void (*set_background_2d)(kvb_display_processor *dp, VkImageView backdrop, uint32_t width, uint32_t height);
	// 18: Asks for an eye-tracking mode. Optional.
	bool (*request_eye_tracking_mode)(kvb_display_processor *dp, uint32_t mode);
	// 19: Zone capabilities; the caller sets size first. Optional.
	bool (*get_zone_caps)(kvb_display_processor *dp, kvb_dp_zone_caps *out_caps);
	// 20: A local-zone mask for the window (desktop pixels); true when accepted. Optional.
	bool (*publish_local_zone_mask)(kvb_display_processor *dp, VkImageView mask, uint32_t mask_width, uint32_t mask_height, int32_t window_left, int32_t window_top, uint32_t window_width, uint32_t window_height, uint64_t generation);
	// 21: Drops the local-zone mask. Optional.
	bool (*clear_local_zone_mask)(kvb_display_processor *dp);
	// 22: Transparent output (mode 0). Optional.
	void (*set_transparent_background)(kvb_display_processor *dp, bool transparent, uint32_t mode);
	// 23: The target images were made again. Optional.
	void (*notify_target_recreated)(kvb_display_processor *dp, uint32_t target_generation);
	// 24: The output goes to a shared texture instead of a window. Optional.
	void (*set_shared_texture_present)(kvb_display_processor *dp, bool enable);
	// 25: Window origin relative to the panel, desktop pixels. Optional.
	void (*set_present_origin)(kvb_display_processor *dp, int32_t x, int32_t y);
	// 26: Weave-to-scanout latency (0 unknown) and refresh period, ns. Optional.
	void (*set_frame_timing)(kvb_display_processor *dp, uint64_t weave_to_scanout_ns, uint64_t refresh_period_ns);
	// 27: The queue the weave was submitted on. Optional.
	void (*notify_weave_submitted)(kvb_display_processor *dp, VkQueue queue);
	// 28: reserved; not called by the runtime library.
	void *reserved_28;
	// 29: enum kvb_dp_backend_state of the vendor backend. Optional.
	bool (*poll_backend_state)(kvb_display_processor *dp, int32_t *out_state);
	// 30: What the DP weaves; the caller sets size first. Optional.
	bool (*get_weave_scope)(kvb_display_processor *dp, kvb_dp_weave_scope *out_scope);
	// 31: Measured weave-to-scanout residual, ns. Optional.
	void (*set_scanout_residual)(kvb_display_processor *dp, uint64_t residual_ns);
	// 32: reserved; not called by the runtime library.
	void *reserved_32;
	// 33: The background preview; the caller sets size first. Optional.
	bool (*get_background_preview)(kvb_display_processor *dp, kvb_dp_background_preview *out_preview);
	// 34: Whether the weave just made was dropped. Optional.
	bool (*was_frame_dropped)(kvb_display_processor *dp);
	// 35: Snaps a proposed window position; true when changed. Optional.
	bool (*snap_window_position)(kvb_display_processor *dp, int32_t start_left, int32_t start_top, int32_t proposed_x, int32_t proposed_y, int32_t *out_x, int32_t *out_y);
	// 36: Whether transparency is in use. Optional.
	void (*set_transparency_active)(kvb_display_processor *dp, bool active);
};

// Whether the DP's table reaches operation op and sets it.
#define KVB_DP_VK_HAS(dp, op) KVB_TABLE_HAS(kvb_display_processor, (dp), op)

static inline void
kvb_dp_vk_process_atlas(kvb_display_processor *dp, VkCommandBuffer cmd, VkImage atlas_image, VkImageView atlas_view, uint32_t tile_width, uint32_t tile_height, uint32_t tile_columns, uint32_t tile_rows, VkFormat atlas_format, VkFramebuffer framebuffer, VkImage target_image, uint32_t target_width, uint32_t target_height, VkFormat target_format, int32_t canvas_x, int32_t canvas_y, uint32_t canvas_width, uint32_t canvas_height)
{
	dp->process_atlas(dp, cmd, atlas_image, atlas_view, tile_width, tile_height, tile_columns, tile_rows, atlas_format, framebuffer, target_image, target_width, target_height, target_format, canvas_x, canvas_y, canvas_width, canvas_height);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_get_predicted_eye_positions(kvb_display_processor *dp, kvb_eye_positions *out_eyes)
{
	return KVB_DP_VK_HAS(dp, get_predicted_eye_positions) && dp->get_predicted_eye_positions(dp, out_eyes);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_get_window_metrics(kvb_display_processor *dp, kvb_dp_window_metrics *out_metrics)
{
	return KVB_DP_VK_HAS(dp, get_window_metrics) && dp->get_window_metrics(dp, out_metrics);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_request_display_mode(kvb_display_processor *dp, bool enable_3d)
{
	return KVB_DP_VK_HAS(dp, request_display_mode) && dp->request_display_mode(dp, enable_3d);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_get_display_mode(kvb_display_processor *dp, bool *out_is_3d)
{
	return KVB_DP_VK_HAS(dp, get_display_mode) && dp->get_display_mode(dp, out_is_3d);
}

// VK_NULL_HANDLE when the DP lacks the operation.
static inline VkRenderPass
kvb_dp_vk_get_render_pass(kvb_display_processor *dp)
{
	return KVB_DP_VK_HAS(dp, get_render_pass) ? dp->get_render_pass(dp) : VK_NULL_HANDLE;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_get_display_dimensions(kvb_display_processor *dp, float *out_width_m, float *out_height_m)
{
	return KVB_DP_VK_HAS(dp, get_display_dimensions) && dp->get_display_dimensions(dp, out_width_m, out_height_m);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_get_display_pixel_info(kvb_display_processor *dp, uint32_t *out_width_px, uint32_t *out_height_px, int32_t *out_origin_x, int32_t *out_origin_y)
{
	return KVB_DP_VK_HAS(dp, get_display_pixel_info) && dp->get_display_pixel_info(dp, out_width_px, out_height_px, out_origin_x, out_origin_y);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_self_submits(kvb_display_processor *dp)
{
	return KVB_DP_VK_HAS(dp, self_submits) && dp->self_submits(dp);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_end_session(kvb_display_processor *dp)
{
	if (!KVB_DP_VK_HAS(dp, end_session)) {
		return false;
	}
	dp->end_session(dp);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_begin_session(kvb_display_processor *dp)
{
	if (!KVB_DP_VK_HAS(dp, begin_session)) {
		return false;
	}
	dp->begin_session(dp);
	return true;
}

// Frees the DP the pointer holds and clears the pointer.
static inline void
kvb_dp_vk_destroy(kvb_display_processor **dp_ptr)
{
	kvb_display_processor *dp = *dp_ptr;
	if (dp == NULL) {
		return;
	}
	dp->destroy(dp);
	*dp_ptr = NULL;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_set_atlas_encoding(kvb_display_processor *dp, uint32_t encoding)
{
	if (!KVB_DP_VK_HAS(dp, set_atlas_encoding)) {
		return false;
	}
	dp->set_atlas_encoding(dp, encoding);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_set_target_view(kvb_display_processor *dp, VkImageView target_view)
{
	if (!KVB_DP_VK_HAS(dp, set_target_view)) {
		return false;
	}
	dp->set_target_view(dp, target_view);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_set_background_2d(kvb_display_processor *dp, VkImageView backdrop, uint32_t width, uint32_t height)
{
	if (!KVB_DP_VK_HAS(dp, set_background_2d)) {
		return false;
	}
	dp->set_background_2d(dp, backdrop, width, height);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_request_eye_tracking_mode(kvb_display_processor *dp, uint32_t mode)
{
	return KVB_DP_VK_HAS(dp, request_eye_tracking_mode) && dp->request_eye_tracking_mode(dp, mode);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_get_zone_caps(kvb_display_processor *dp, kvb_dp_zone_caps *out_caps)
{
	return KVB_DP_VK_HAS(dp, get_zone_caps) && dp->get_zone_caps(dp, out_caps);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_publish_local_zone_mask(kvb_display_processor *dp, VkImageView mask, uint32_t mask_width, uint32_t mask_height, int32_t window_left, int32_t window_top, uint32_t window_width, uint32_t window_height, uint64_t generation)
{
	return KVB_DP_VK_HAS(dp, publish_local_zone_mask) && dp->publish_local_zone_mask(dp, mask, mask_width, mask_height, window_left, window_top, window_width, window_height, generation);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_clear_local_zone_mask(kvb_display_processor *dp)
{
	return KVB_DP_VK_HAS(dp, clear_local_zone_mask) && dp->clear_local_zone_mask(dp);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_set_transparent_background(kvb_display_processor *dp, bool transparent, uint32_t mode)
{
	if (!KVB_DP_VK_HAS(dp, set_transparent_background)) {
		return false;
	}
	dp->set_transparent_background(dp, transparent, mode);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_notify_target_recreated(kvb_display_processor *dp, uint32_t target_generation)
{
	if (!KVB_DP_VK_HAS(dp, notify_target_recreated)) {
		return false;
	}
	dp->notify_target_recreated(dp, target_generation);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_set_shared_texture_present(kvb_display_processor *dp, bool enable)
{
	if (!KVB_DP_VK_HAS(dp, set_shared_texture_present)) {
		return false;
	}
	dp->set_shared_texture_present(dp, enable);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_set_present_origin(kvb_display_processor *dp, int32_t x, int32_t y)
{
	if (!KVB_DP_VK_HAS(dp, set_present_origin)) {
		return false;
	}
	dp->set_present_origin(dp, x, y);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_set_frame_timing(kvb_display_processor *dp, uint64_t weave_to_scanout_ns, uint64_t refresh_period_ns)
{
	if (!KVB_DP_VK_HAS(dp, set_frame_timing)) {
		return false;
	}
	dp->set_frame_timing(dp, weave_to_scanout_ns, refresh_period_ns);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_notify_weave_submitted(kvb_display_processor *dp, VkQueue queue)
{
	if (!KVB_DP_VK_HAS(dp, notify_weave_submitted)) {
		return false;
	}
	dp->notify_weave_submitted(dp, queue);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_poll_backend_state(kvb_display_processor *dp, int32_t *out_state)
{
	return KVB_DP_VK_HAS(dp, poll_backend_state) && dp->poll_backend_state(dp, out_state);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_get_weave_scope(kvb_display_processor *dp, kvb_dp_weave_scope *out_scope)
{
	return KVB_DP_VK_HAS(dp, get_weave_scope) && dp->get_weave_scope(dp, out_scope);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_set_scanout_residual(kvb_display_processor *dp, uint64_t residual_ns)
{
	if (!KVB_DP_VK_HAS(dp, set_scanout_residual)) {
		return false;
	}
	dp->set_scanout_residual(dp, residual_ns);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_get_background_preview(kvb_display_processor *dp, kvb_dp_background_preview *out_preview)
{
	return KVB_DP_VK_HAS(dp, get_background_preview) && dp->get_background_preview(dp, out_preview);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_was_frame_dropped(kvb_display_processor *dp)
{
	return KVB_DP_VK_HAS(dp, was_frame_dropped) && dp->was_frame_dropped(dp);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_vk_snap_window_position(kvb_display_processor *dp, int32_t start_left, int32_t start_top, int32_t proposed_x, int32_t proposed_y, int32_t *out_x, int32_t *out_y)
{
	return KVB_DP_VK_HAS(dp, snap_window_position) && dp->snap_window_position(dp, start_left, start_top, proposed_x, proposed_y, out_x, out_y);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_vk_set_transparency_active(kvb_display_processor *dp, bool active)
{
	if (!KVB_DP_VK_HAS(dp, set_transparency_active)) {
		return false;
	}
	dp->set_transparency_active(dp, active);
	return true;
}

typedef struct kvb_display_processor_d3d11 kvb_display_processor_d3d11;

// The D3D11 display processor (208 bytes of table, 25 slots); the plug-in's
// own state follows in the same allocation. Every operation takes the DP first.
struct kvb_display_processor_d3d11
{
	uint32_t struct_size; // size of the table the plug-in was built with
	uint32_t reserved;
	// 1: Weaves the atlas into the bound target; atlas_format is a DXGI_FORMAT.
	void (*process_atlas)(kvb_display_processor_d3d11 *dp, struct ID3D11DeviceContext *context, struct ID3D11ShaderResourceView *atlas, uint32_t tile_width, uint32_t tile_height, uint32_t tile_columns, uint32_t tile_rows, uint32_t atlas_format, uint32_t target_width, uint32_t target_height, int32_t canvas_x, int32_t canvas_y, uint32_t canvas_width, uint32_t canvas_height);
	// 2: Predicted eye positions; use them only when valid is set. Optional.
	bool (*get_predicted_eye_positions)(kvb_display_processor_d3d11 *dp, kvb_eye_positions *out_eyes);
	// 3: reserved; not called by the runtime library.
	void *reserved_3;
	// 4: Asks for 3D or 2D; true when accepted. Optional.
	bool (*request_display_mode)(kvb_display_processor_d3d11 *dp, bool enable_3d);
	// 5: Whether the panel is in 3D mode now; true when answered. Optional.
	bool (*get_display_mode)(kvb_display_processor_d3d11 *dp, bool *out_is_3d);
	// 6: Panel size in metres. Optional.
	bool (*get_display_dimensions)(kvb_display_processor_d3d11 *dp, float *out_width_m, float *out_height_m);
	// 7: Panel size in pixels and its desktop origin. Optional.
	bool (*get_display_pixel_info)(kvb_display_processor_d3d11 *dp, uint32_t *out_width_px, uint32_t *out_height_px, int32_t *out_origin_x, int32_t *out_origin_y);
	// 8: reserved; not called by the runtime library.
	void *reserved_8;
	// 9: Frees the DP. Called exactly once, last.
	void (*destroy)(kvb_display_processor_d3d11 *dp);
	// 10: Which atlas encodings the DP weaves: 0 encoded only, 1 linear only,
	// 2 either. Optional.
	uint32_t (*get_atlas_encoding_caps)(kvb_display_processor_d3d11 *dp);
	// 11: enum kvb_dp_atlas_encoding. Optional.
	void (*set_atlas_encoding)(kvb_display_processor_d3d11 *dp, uint32_t encoding);
	// 12: Zone capabilities; the caller sets size first. Optional.
	bool (*get_zone_caps)(kvb_display_processor_d3d11 *dp, kvb_dp_zone_caps *out_caps);
	// 13: A local-zone mask for the window; true when accepted. Optional.
	bool (*publish_local_zone_mask)(kvb_display_processor_d3d11 *dp, struct ID3D11DeviceContext *context, struct ID3D11ShaderResourceView *mask, uint32_t mask_width, uint32_t mask_height, int32_t window_left, int32_t window_top, uint32_t window_width, uint32_t window_height, uint64_t generation);
	// 14: Drops the local-zone mask. Optional.
	bool (*clear_local_zone_mask)(kvb_display_processor_d3d11 *dp);
	// 15: The 2D backdrop (null for none), pixels. Optional.
	void (*set_background_2d)(kvb_display_processor_d3d11 *dp, struct ID3D11ShaderResourceView *backdrop, uint32_t width, uint32_t height);
	// 16: Asks for an eye-tracking mode. Optional.
	bool (*request_eye_tracking_mode)(kvb_display_processor_d3d11 *dp, uint32_t mode);
	// 17: Transparent output. Optional.
	void (*set_transparent_background)(kvb_display_processor_d3d11 *dp, bool transparent, uint32_t mode);
	// 18: The output goes to a shared texture instead of a window. Optional.
	void (*set_shared_texture_present)(kvb_display_processor_d3d11 *dp, bool enable);
	// 19: Snaps a proposed window position; true when changed. Optional.
	bool (*snap_window_position)(kvb_display_processor_d3d11 *dp, int32_t start_left, int32_t start_top, int32_t proposed_x, int32_t proposed_y, int32_t *out_x, int32_t *out_y);
	// 20: Weave-to-scanout latency (0 unknown) and refresh period, ns. Optional.
	void (*set_frame_timing)(kvb_display_processor_d3d11 *dp, uint64_t weave_to_scanout_ns, uint64_t refresh_period_ns);
	// 21: Re-binds the DP to another window (HWND). Optional.
	bool (*set_window)(kvb_display_processor_d3d11 *dp, void *hwnd);
	// 22: enum kvb_dp_backend_state of the vendor backend. Optional.
	bool (*poll_backend_state)(kvb_display_processor_d3d11 *dp, int32_t *out_state);
	// 23: What the DP weaves; the caller sets size first. Optional.
	bool (*get_weave_scope)(kvb_display_processor_d3d11 *dp, kvb_dp_weave_scope *out_scope);
	// 24: How far ahead of this weave the DP is to predict the eyes (the
	// late-weave governor's forward horizon), ns; called before each weave.
	// Optional.
	void (*set_forward_horizon)(kvb_display_processor_d3d11 *dp, uint64_t horizon_ns);
	// 25: The background preview; the caller sets size first. Optional.
	bool (*get_background_preview)(kvb_display_processor_d3d11 *dp, kvb_dp_background_preview *out_preview);
};

// Whether the DP's table reaches operation op and sets it.
#define KVB_DP_D3D11_HAS(dp, op) KVB_TABLE_HAS(kvb_display_processor_d3d11, (dp), op)

static inline void
kvb_dp_d3d11_process_atlas(kvb_display_processor_d3d11 *dp, struct ID3D11DeviceContext *context, struct ID3D11ShaderResourceView *atlas, uint32_t tile_width, uint32_t tile_height, uint32_t tile_columns, uint32_t tile_rows, uint32_t atlas_format, uint32_t target_width, uint32_t target_height, int32_t canvas_x, int32_t canvas_y, uint32_t canvas_width, uint32_t canvas_height)
{
	dp->process_atlas(dp, context, atlas, tile_width, tile_height, tile_columns, tile_rows, atlas_format, target_width, target_height, canvas_x, canvas_y, canvas_width, canvas_height);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_get_predicted_eye_positions(kvb_display_processor_d3d11 *dp, kvb_eye_positions *out_eyes)
{
	return KVB_DP_D3D11_HAS(dp, get_predicted_eye_positions) && dp->get_predicted_eye_positions(dp, out_eyes);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_request_display_mode(kvb_display_processor_d3d11 *dp, bool enable_3d)
{
	return KVB_DP_D3D11_HAS(dp, request_display_mode) && dp->request_display_mode(dp, enable_3d);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_get_display_mode(kvb_display_processor_d3d11 *dp, bool *out_is_3d)
{
	return KVB_DP_D3D11_HAS(dp, get_display_mode) && dp->get_display_mode(dp, out_is_3d);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_get_display_dimensions(kvb_display_processor_d3d11 *dp, float *out_width_m, float *out_height_m)
{
	return KVB_DP_D3D11_HAS(dp, get_display_dimensions) && dp->get_display_dimensions(dp, out_width_m, out_height_m);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_get_display_pixel_info(kvb_display_processor_d3d11 *dp, uint32_t *out_width_px, uint32_t *out_height_px, int32_t *out_origin_x, int32_t *out_origin_y)
{
	return KVB_DP_D3D11_HAS(dp, get_display_pixel_info) && dp->get_display_pixel_info(dp, out_width_px, out_height_px, out_origin_x, out_origin_y);
}

// Frees the DP the pointer holds and clears the pointer.
static inline void
kvb_dp_d3d11_destroy(kvb_display_processor_d3d11 **dp_ptr)
{
	kvb_display_processor_d3d11 *dp = *dp_ptr;
	if (dp == NULL) {
		return;
	}
	dp->destroy(dp);
	*dp_ptr = NULL;
}

// The DP's answer (0 encoded, 1 linear, 2 either), or -1 when it lacks the
// operation.
static inline int32_t
kvb_dp_d3d11_get_atlas_encoding_caps(kvb_display_processor_d3d11 *dp)
{
	if (!KVB_DP_D3D11_HAS(dp, get_atlas_encoding_caps)) {
		return -1;
	}
	return (int32_t)dp->get_atlas_encoding_caps(dp);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_set_atlas_encoding(kvb_display_processor_d3d11 *dp, uint32_t encoding)
{
	if (!KVB_DP_D3D11_HAS(dp, set_atlas_encoding)) {
		return false;
	}
	dp->set_atlas_encoding(dp, encoding);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_get_zone_caps(kvb_display_processor_d3d11 *dp, kvb_dp_zone_caps *out_caps)
{
	return KVB_DP_D3D11_HAS(dp, get_zone_caps) && dp->get_zone_caps(dp, out_caps);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_publish_local_zone_mask(kvb_display_processor_d3d11 *dp, struct ID3D11DeviceContext *context, struct ID3D11ShaderResourceView *mask, uint32_t mask_width, uint32_t mask_height, int32_t window_left, int32_t window_top, uint32_t window_width, uint32_t window_height, uint64_t generation)
{
	return KVB_DP_D3D11_HAS(dp, publish_local_zone_mask) && dp->publish_local_zone_mask(dp, context, mask, mask_width, mask_height, window_left, window_top, window_width, window_height, generation);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_clear_local_zone_mask(kvb_display_processor_d3d11 *dp)
{
	return KVB_DP_D3D11_HAS(dp, clear_local_zone_mask) && dp->clear_local_zone_mask(dp);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_set_background_2d(kvb_display_processor_d3d11 *dp, struct ID3D11ShaderResourceView *backdrop, uint32_t width, uint32_t height)
{
	if (!KVB_DP_D3D11_HAS(dp, set_background_2d)) {
		return false;
	}
	dp->set_background_2d(dp, backdrop, width, height);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_request_eye_tracking_mode(kvb_display_processor_d3d11 *dp, uint32_t mode)
{
	return KVB_DP_D3D11_HAS(dp, request_eye_tracking_mode) && dp->request_eye_tracking_mode(dp, mode);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_set_transparent_background(kvb_display_processor_d3d11 *dp, bool transparent, uint32_t mode)
{
	if (!KVB_DP_D3D11_HAS(dp, set_transparent_background)) {
		return false;
	}
	dp->set_transparent_background(dp, transparent, mode);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_set_shared_texture_present(kvb_display_processor_d3d11 *dp, bool enable)
{
	if (!KVB_DP_D3D11_HAS(dp, set_shared_texture_present)) {
		return false;
	}
	dp->set_shared_texture_present(dp, enable);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_snap_window_position(kvb_display_processor_d3d11 *dp, int32_t start_left, int32_t start_top, int32_t proposed_x, int32_t proposed_y, int32_t *out_x, int32_t *out_y)
{
	return KVB_DP_D3D11_HAS(dp, snap_window_position) && dp->snap_window_position(dp, start_left, start_top, proposed_x, proposed_y, out_x, out_y);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_set_frame_timing(kvb_display_processor_d3d11 *dp, uint64_t weave_to_scanout_ns, uint64_t refresh_period_ns)
{
	if (!KVB_DP_D3D11_HAS(dp, set_frame_timing)) {
		return false;
	}
	dp->set_frame_timing(dp, weave_to_scanout_ns, refresh_period_ns);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_set_window(kvb_display_processor_d3d11 *dp, void *hwnd)
{
	return KVB_DP_D3D11_HAS(dp, set_window) && dp->set_window(dp, hwnd);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_poll_backend_state(kvb_display_processor_d3d11 *dp, int32_t *out_state)
{
	return KVB_DP_D3D11_HAS(dp, poll_backend_state) && dp->poll_backend_state(dp, out_state);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_get_weave_scope(kvb_display_processor_d3d11 *dp, kvb_dp_weave_scope *out_scope)
{
	return KVB_DP_D3D11_HAS(dp, get_weave_scope) && dp->get_weave_scope(dp, out_scope);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_set_forward_horizon(kvb_display_processor_d3d11 *dp, uint64_t horizon_ns)
{
	if (!KVB_DP_D3D11_HAS(dp, set_forward_horizon)) {
		return false;
	}
	dp->set_forward_horizon(dp, horizon_ns);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d11_get_background_preview(kvb_display_processor_d3d11 *dp, kvb_dp_background_preview *out_preview)
{
	return KVB_DP_D3D11_HAS(dp, get_background_preview) && dp->get_background_preview(dp, out_preview);
}

typedef struct kvb_display_processor_d3d12 kvb_display_processor_d3d12;

// The D3D12 display processor (200 bytes of table, 24 slots); the plug-in's
// own state follows in the same allocation. Every operation takes the DP first.
struct kvb_display_processor_d3d12
{
	uint32_t struct_size; // size of the table the plug-in was built with
	uint32_t reserved;
	// 1: Records the weave; a zero descriptor is refused; target_a and target_b identify the output target; atlas_format is a DXGI_FORMAT.
	void (*process_atlas)(kvb_display_processor_d3d12 *dp, struct ID3D12GraphicsCommandList *command_list, struct ID3D12Resource *atlas, uint64_t atlas_srv_gpu_descriptor, uint64_t target_a, uint64_t target_b, uint32_t tile_width, uint32_t tile_height, uint32_t tile_columns, uint32_t tile_rows, uint32_t atlas_format, uint32_t target_width, uint32_t target_height, int32_t canvas_x, int32_t canvas_y, uint32_t canvas_width, uint32_t canvas_height);
	// 2: Describes the output (format first); not called by the runtime library. Optional.
	void (*set_output_format)(kvb_display_processor_d3d12 *dp, uint64_t format, uint64_t value_b, uint64_t value_c);
	// 3: Predicted eye positions; use them only when valid is set. Optional.
	bool (*get_predicted_eye_positions)(kvb_display_processor_d3d12 *dp, kvb_eye_positions *out_eyes);
	// 4: Panel and window metrics. Optional.
	bool (*get_window_metrics)(kvb_display_processor_d3d12 *dp, kvb_dp_window_metrics *out_metrics);
	// 5: Asks for 3D or 2D; true when accepted. Optional.
	bool (*request_display_mode)(kvb_display_processor_d3d12 *dp, bool enable_3d);
	// 6: Whether the panel is in 3D mode now; true when answered. Optional.
	bool (*get_display_mode)(kvb_display_processor_d3d12 *dp, bool *out_is_3d);
	// 7: Panel size in metres. Optional.
	bool (*get_display_dimensions)(kvb_display_processor_d3d12 *dp, float *out_width_m, float *out_height_m);
	// 8: Panel size in pixels and its desktop origin. Optional.
	bool (*get_display_pixel_info)(kvb_display_processor_d3d12 *dp, uint32_t *out_width_px, uint32_t *out_height_px, int32_t *out_origin_x, int32_t *out_origin_y);
	// 9: reserved; not called by the runtime library.
	void *reserved_9;
	// 10: Frees the DP. Called exactly once, last.
	void (*destroy)(kvb_display_processor_d3d12 *dp);
	// 11: reserved; not called by the runtime library.
	void *reserved_11;
	// 12: reserved; not called by the runtime library.
	void *reserved_12;
	// 13: The 2D backdrop (null for none), pixels. Optional.
	void (*set_background_2d)(kvb_display_processor_d3d12 *dp, struct ID3D12Resource *backdrop, uint32_t width, uint32_t height);
	// 14: Asks for an eye-tracking mode. Optional.
	bool (*request_eye_tracking_mode)(kvb_display_processor_d3d12 *dp, uint32_t mode);
	// 15: Zone capabilities; the caller sets size first. Optional.
	bool (*get_zone_caps)(kvb_display_processor_d3d12 *dp, kvb_dp_zone_caps *out_caps);
	// 16: A local-zone mask for the window; true when accepted. Optional.
	bool (*publish_local_zone_mask)(kvb_display_processor_d3d12 *dp, uint64_t mask_handle, uint32_t mask_width, uint32_t mask_height, int32_t window_left, int32_t window_top, uint32_t window_width, uint32_t window_height, uint64_t generation);
	// 17: Drops the local-zone mask. Optional.
	bool (*clear_local_zone_mask)(kvb_display_processor_d3d12 *dp);
	// 18: Transparent output. Optional.
	void (*set_transparent_background)(kvb_display_processor_d3d12 *dp, bool transparent, uint32_t mode);
	// 19: The output goes to a shared texture instead of a window. Optional.
	void (*set_shared_texture_present)(kvb_display_processor_d3d12 *dp, bool enable);
	// 20: Weave-to-scanout latency (0 unknown) and refresh period, ns. Optional.
	void (*set_frame_timing)(kvb_display_processor_d3d12 *dp, uint64_t weave_to_scanout_ns, uint64_t refresh_period_ns);
	// 21: enum kvb_dp_backend_state of the vendor backend. Optional.
	bool (*poll_backend_state)(kvb_display_processor_d3d12 *dp, int32_t *out_state);
	// 22: What the DP weaves; the caller sets size first. Optional.
	bool (*get_weave_scope)(kvb_display_processor_d3d12 *dp, kvb_dp_weave_scope *out_scope);
	// 23: How far ahead of this weave the DP is to predict the eyes (the
	// late-weave governor's forward horizon), ns; called before each weave.
	// Optional.
	void (*set_forward_horizon)(kvb_display_processor_d3d12 *dp, uint64_t horizon_ns);
	// 24: The background preview; the caller sets size first. Optional.
	bool (*get_background_preview)(kvb_display_processor_d3d12 *dp, kvb_dp_background_preview *out_preview);
};

// Whether the DP's table reaches operation op and sets it.
#define KVB_DP_D3D12_HAS(dp, op) KVB_TABLE_HAS(kvb_display_processor_d3d12, (dp), op)

static inline void
kvb_dp_d3d12_process_atlas(kvb_display_processor_d3d12 *dp, struct ID3D12GraphicsCommandList *command_list, struct ID3D12Resource *atlas, uint64_t atlas_srv_gpu_descriptor, uint64_t target_a, uint64_t target_b, uint32_t tile_width, uint32_t tile_height, uint32_t tile_columns, uint32_t tile_rows, uint32_t atlas_format, uint32_t target_width, uint32_t target_height, int32_t canvas_x, int32_t canvas_y, uint32_t canvas_width, uint32_t canvas_height)
{
	dp->process_atlas(dp, command_list, atlas, atlas_srv_gpu_descriptor, target_a, target_b, tile_width, tile_height, tile_columns, tile_rows, atlas_format, target_width, target_height, canvas_x, canvas_y, canvas_width, canvas_height);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_set_output_format(kvb_display_processor_d3d12 *dp, uint64_t format, uint64_t value_b, uint64_t value_c)
{
	if (!KVB_DP_D3D12_HAS(dp, set_output_format)) {
		return false;
	}
	dp->set_output_format(dp, format, value_b, value_c);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_get_predicted_eye_positions(kvb_display_processor_d3d12 *dp, kvb_eye_positions *out_eyes)
{
	return KVB_DP_D3D12_HAS(dp, get_predicted_eye_positions) && dp->get_predicted_eye_positions(dp, out_eyes);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_get_window_metrics(kvb_display_processor_d3d12 *dp, kvb_dp_window_metrics *out_metrics)
{
	return KVB_DP_D3D12_HAS(dp, get_window_metrics) && dp->get_window_metrics(dp, out_metrics);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_request_display_mode(kvb_display_processor_d3d12 *dp, bool enable_3d)
{
	return KVB_DP_D3D12_HAS(dp, request_display_mode) && dp->request_display_mode(dp, enable_3d);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_get_display_mode(kvb_display_processor_d3d12 *dp, bool *out_is_3d)
{
	return KVB_DP_D3D12_HAS(dp, get_display_mode) && dp->get_display_mode(dp, out_is_3d);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_get_display_dimensions(kvb_display_processor_d3d12 *dp, float *out_width_m, float *out_height_m)
{
	return KVB_DP_D3D12_HAS(dp, get_display_dimensions) && dp->get_display_dimensions(dp, out_width_m, out_height_m);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_get_display_pixel_info(kvb_display_processor_d3d12 *dp, uint32_t *out_width_px, uint32_t *out_height_px, int32_t *out_origin_x, int32_t *out_origin_y)
{
	return KVB_DP_D3D12_HAS(dp, get_display_pixel_info) && dp->get_display_pixel_info(dp, out_width_px, out_height_px, out_origin_x, out_origin_y);
}

// Frees the DP the pointer holds and clears the pointer.
static inline void
kvb_dp_d3d12_destroy(kvb_display_processor_d3d12 **dp_ptr)
{
	kvb_display_processor_d3d12 *dp = *dp_ptr;
	if (dp == NULL) {
		return;
	}
	dp->destroy(dp);
	*dp_ptr = NULL;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_set_background_2d(kvb_display_processor_d3d12 *dp, struct ID3D12Resource *backdrop, uint32_t width, uint32_t height)
{
	if (!KVB_DP_D3D12_HAS(dp, set_background_2d)) {
		return false;
	}
	dp->set_background_2d(dp, backdrop, width, height);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_request_eye_tracking_mode(kvb_display_processor_d3d12 *dp, uint32_t mode)
{
	return KVB_DP_D3D12_HAS(dp, request_eye_tracking_mode) && dp->request_eye_tracking_mode(dp, mode);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_get_zone_caps(kvb_display_processor_d3d12 *dp, kvb_dp_zone_caps *out_caps)
{
	return KVB_DP_D3D12_HAS(dp, get_zone_caps) && dp->get_zone_caps(dp, out_caps);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_publish_local_zone_mask(kvb_display_processor_d3d12 *dp, uint64_t mask_handle, uint32_t mask_width, uint32_t mask_height, int32_t window_left, int32_t window_top, uint32_t window_width, uint32_t window_height, uint64_t generation)
{
	return KVB_DP_D3D12_HAS(dp, publish_local_zone_mask) && dp->publish_local_zone_mask(dp, mask_handle, mask_width, mask_height, window_left, window_top, window_width, window_height, generation);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_clear_local_zone_mask(kvb_display_processor_d3d12 *dp)
{
	return KVB_DP_D3D12_HAS(dp, clear_local_zone_mask) && dp->clear_local_zone_mask(dp);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_set_transparent_background(kvb_display_processor_d3d12 *dp, bool transparent, uint32_t mode)
{
	if (!KVB_DP_D3D12_HAS(dp, set_transparent_background)) {
		return false;
	}
	dp->set_transparent_background(dp, transparent, mode);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_set_shared_texture_present(kvb_display_processor_d3d12 *dp, bool enable)
{
	if (!KVB_DP_D3D12_HAS(dp, set_shared_texture_present)) {
		return false;
	}
	dp->set_shared_texture_present(dp, enable);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_set_frame_timing(kvb_display_processor_d3d12 *dp, uint64_t weave_to_scanout_ns, uint64_t refresh_period_ns)
{
	if (!KVB_DP_D3D12_HAS(dp, set_frame_timing)) {
		return false;
	}
	dp->set_frame_timing(dp, weave_to_scanout_ns, refresh_period_ns);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_poll_backend_state(kvb_display_processor_d3d12 *dp, int32_t *out_state)
{
	return KVB_DP_D3D12_HAS(dp, poll_backend_state) && dp->poll_backend_state(dp, out_state);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_get_weave_scope(kvb_display_processor_d3d12 *dp, kvb_dp_weave_scope *out_scope)
{
	return KVB_DP_D3D12_HAS(dp, get_weave_scope) && dp->get_weave_scope(dp, out_scope);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_set_forward_horizon(kvb_display_processor_d3d12 *dp, uint64_t horizon_ns)
{
	if (!KVB_DP_D3D12_HAS(dp, set_forward_horizon)) {
		return false;
	}
	dp->set_forward_horizon(dp, horizon_ns);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_d3d12_get_background_preview(kvb_display_processor_d3d12 *dp, kvb_dp_background_preview *out_preview)
{
	return KVB_DP_D3D12_HAS(dp, get_background_preview) && dp->get_background_preview(dp, out_preview);
}

typedef struct kvb_display_processor_gl kvb_display_processor_gl;

// The OpenGL display processor (184 bytes of table, 22 slots); the plug-in's
// own state follows in the same allocation. Every operation takes the DP first.
struct kvb_display_processor_gl
{
	uint32_t struct_size; // size of the table the plug-in was built with
	uint32_t reserved;
	// 1: Weaves the atlas texture into the current framebuffer.
	void (*process_atlas)(kvb_display_processor_gl *dp, uint32_t atlas_texture, uint32_t tile_width, uint32_t tile_height, uint32_t tile_columns, uint32_t tile_rows, uint32_t internal_format, uint32_t target_width, uint32_t target_height, int32_t canvas_x, int32_t canvas_y, uint32_t canvas_width, uint32_t canvas_height);
	// 2: Predicted eye positions; use them only when valid is set. Optional.
	bool (*get_predicted_eye_positions)(kvb_display_processor_gl *dp, kvb_eye_positions *out_eyes);
	// 3: reserved; not called by the runtime library.
	void *reserved_3;
	// 4: Asks for 3D or 2D; true when accepted. Optional.
	bool (*request_display_mode)(kvb_display_processor_gl *dp, bool enable_3d);
	// 5: Whether the panel is in 3D mode now; true when answered. Optional.
	bool (*get_display_mode)(kvb_display_processor_gl *dp, bool *out_is_3d);
	// 6: Panel size in metres. Optional.
	bool (*get_display_dimensions)(kvb_display_processor_gl *dp, float *out_width_m, float *out_height_m);
	// 7: Panel size in pixels and its desktop origin. Optional.
	bool (*get_display_pixel_info)(kvb_display_processor_gl *dp, uint32_t *out_width_px, uint32_t *out_height_px, int32_t *out_origin_x, int32_t *out_origin_y);
	// 8: reserved; not called by the runtime library.
	void *reserved_8;
	// 9: Frees the DP. Called exactly once, last.
	void (*destroy)(kvb_display_processor_gl *dp);
	// 10: reserved; not called by the runtime library.
	void *reserved_10;
	// 11: reserved; not called by the runtime library.
	void *reserved_11;
	// 12: The 2D backdrop texture (0 for none), pixels. Optional.
	void (*set_background_2d)(kvb_display_processor_gl *dp, uint32_t backdrop_texture, uint32_t width, uint32_t height);
	// 13: Asks for an eye-tracking mode. Optional.
	bool (*request_eye_tracking_mode)(kvb_display_processor_gl *dp, uint32_t mode);
	// 14: Zone capabilities; the caller sets size first. Optional.
	bool (*get_zone_caps)(kvb_display_processor_gl *dp, kvb_dp_zone_caps *out_caps);
	// 15: A local-zone mask for the window; true when accepted. Optional.
	bool (*publish_local_zone_mask)(kvb_display_processor_gl *dp, uint32_t mask_texture, uint32_t mask_width, uint32_t mask_height, int32_t window_left, int32_t window_top, uint32_t window_width, uint32_t window_height, uint64_t generation);
	// 16: Drops the local-zone mask. Optional.
	bool (*clear_local_zone_mask)(kvb_display_processor_gl *dp);
	// 17: Transparent output. Optional.
	void (*set_transparent_background)(kvb_display_processor_gl *dp, bool transparent, uint32_t mode);
	// 18: The output goes to a shared texture instead of a window. Optional.
	void (*set_shared_texture_present)(kvb_display_processor_gl *dp, bool enable);
	// 19: reserved; not called by the runtime library.
	void *reserved_19;
	// 20: enum kvb_dp_backend_state of the vendor backend. Optional.
	bool (*poll_backend_state)(kvb_display_processor_gl *dp, int32_t *out_state);
	// 21: What the DP weaves; the caller sets size first. Optional.
	bool (*get_weave_scope)(kvb_display_processor_gl *dp, kvb_dp_weave_scope *out_scope);
	// 22: The background preview; the caller sets size first. Optional.
	bool (*get_background_preview)(kvb_display_processor_gl *dp, kvb_dp_background_preview *out_preview);
};

// Whether the DP's table reaches operation op and sets it.
#define KVB_DP_GL_HAS(dp, op) KVB_TABLE_HAS(kvb_display_processor_gl, (dp), op)

static inline void
kvb_dp_gl_process_atlas(kvb_display_processor_gl *dp, uint32_t atlas_texture, uint32_t tile_width, uint32_t tile_height, uint32_t tile_columns, uint32_t tile_rows, uint32_t internal_format, uint32_t target_width, uint32_t target_height, int32_t canvas_x, int32_t canvas_y, uint32_t canvas_width, uint32_t canvas_height)
{
	dp->process_atlas(dp, atlas_texture, tile_width, tile_height, tile_columns, tile_rows, internal_format, target_width, target_height, canvas_x, canvas_y, canvas_width, canvas_height);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_get_predicted_eye_positions(kvb_display_processor_gl *dp, kvb_eye_positions *out_eyes)
{
	return KVB_DP_GL_HAS(dp, get_predicted_eye_positions) && dp->get_predicted_eye_positions(dp, out_eyes);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_request_display_mode(kvb_display_processor_gl *dp, bool enable_3d)
{
	return KVB_DP_GL_HAS(dp, request_display_mode) && dp->request_display_mode(dp, enable_3d);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_get_display_mode(kvb_display_processor_gl *dp, bool *out_is_3d)
{
	return KVB_DP_GL_HAS(dp, get_display_mode) && dp->get_display_mode(dp, out_is_3d);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_get_display_dimensions(kvb_display_processor_gl *dp, float *out_width_m, float *out_height_m)
{
	return KVB_DP_GL_HAS(dp, get_display_dimensions) && dp->get_display_dimensions(dp, out_width_m, out_height_m);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_get_display_pixel_info(kvb_display_processor_gl *dp, uint32_t *out_width_px, uint32_t *out_height_px, int32_t *out_origin_x, int32_t *out_origin_y)
{
	return KVB_DP_GL_HAS(dp, get_display_pixel_info) && dp->get_display_pixel_info(dp, out_width_px, out_height_px, out_origin_x, out_origin_y);
}

// Frees the DP the pointer holds and clears the pointer.
static inline void
kvb_dp_gl_destroy(kvb_display_processor_gl **dp_ptr)
{
	kvb_display_processor_gl *dp = *dp_ptr;
	if (dp == NULL) {
		return;
	}
	dp->destroy(dp);
	*dp_ptr = NULL;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_gl_set_background_2d(kvb_display_processor_gl *dp, uint32_t backdrop_texture, uint32_t width, uint32_t height)
{
	if (!KVB_DP_GL_HAS(dp, set_background_2d)) {
		return false;
	}
	dp->set_background_2d(dp, backdrop_texture, width, height);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_request_eye_tracking_mode(kvb_display_processor_gl *dp, uint32_t mode)
{
	return KVB_DP_GL_HAS(dp, request_eye_tracking_mode) && dp->request_eye_tracking_mode(dp, mode);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_get_zone_caps(kvb_display_processor_gl *dp, kvb_dp_zone_caps *out_caps)
{
	return KVB_DP_GL_HAS(dp, get_zone_caps) && dp->get_zone_caps(dp, out_caps);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_publish_local_zone_mask(kvb_display_processor_gl *dp, uint32_t mask_texture, uint32_t mask_width, uint32_t mask_height, int32_t window_left, int32_t window_top, uint32_t window_width, uint32_t window_height, uint64_t generation)
{
	return KVB_DP_GL_HAS(dp, publish_local_zone_mask) && dp->publish_local_zone_mask(dp, mask_texture, mask_width, mask_height, window_left, window_top, window_width, window_height, generation);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_clear_local_zone_mask(kvb_display_processor_gl *dp)
{
	return KVB_DP_GL_HAS(dp, clear_local_zone_mask) && dp->clear_local_zone_mask(dp);
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_gl_set_transparent_background(kvb_display_processor_gl *dp, bool transparent, uint32_t mode)
{
	if (!KVB_DP_GL_HAS(dp, set_transparent_background)) {
		return false;
	}
	dp->set_transparent_background(dp, transparent, mode);
	return true;
}

// False (nothing called) when the DP lacks the operation.
static inline bool
kvb_dp_gl_set_shared_texture_present(kvb_display_processor_gl *dp, bool enable)
{
	if (!KVB_DP_GL_HAS(dp, set_shared_texture_present)) {
		return false;
	}
	dp->set_shared_texture_present(dp, enable);
	return true;
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_poll_backend_state(kvb_display_processor_gl *dp, int32_t *out_state)
{
	return KVB_DP_GL_HAS(dp, poll_backend_state) && dp->poll_backend_state(dp, out_state);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_get_weave_scope(kvb_display_processor_gl *dp, kvb_dp_weave_scope *out_scope)
{
	return KVB_DP_GL_HAS(dp, get_weave_scope) && dp->get_weave_scope(dp, out_scope);
}

// False when the DP lacks the operation.
static inline bool
kvb_dp_gl_get_background_preview(kvb_display_processor_gl *dp, kvb_dp_background_preview *out_preview)
{
	return KVB_DP_GL_HAS(dp, get_background_preview) && dp->get_background_preview(dp, out_preview);
}

/*
 *
 * Factories: a plug-in makes one DP for one window (HWND) with these; 0 on
 * success, the DP then belongs to the caller.
 *
 */

struct vk_bundle;

typedef int32_t (*kvb_dp_factory_vk)(struct vk_bundle *vk, VkCommandPool pool, void *hwnd, VkFormat target_format,
                                     kvb_display_processor **out_dp);
typedef int32_t (*kvb_dp_factory_d3d11)(struct ID3D11Device *device, struct ID3D11DeviceContext *context, void *hwnd,
                                        kvb_display_processor_d3d11 **out_dp);
typedef int32_t (*kvb_dp_factory_d3d12)(struct ID3D12Device *device, struct ID3D12CommandQueue *queue, void *hwnd,
                                        kvb_display_processor_d3d12 **out_dp);
typedef int32_t (*kvb_dp_factory_gl)(void *hwnd, kvb_display_processor_gl **out_dp);

KVB_EXTERN_C_END

/*
 *
 * Layout checks.
 *
 */

KVB_CHECK_SIZE(kvb_eye_positions, 120);
KVB_CHECK_OFFSET(kvb_eye_positions, count, 96);
KVB_CHECK_OFFSET(kvb_eye_positions, timestamp_ns, 104);
KVB_CHECK_OFFSET(kvb_eye_positions, valid, 112);
KVB_CHECK_OFFSET(kvb_eye_positions, is_tracking, 113);

KVB_CHECK_SIZE(kvb_dp_window_metrics, 80);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, display_pixel_width, 8);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, display_screen_left, 16);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, window_pixel_width, 24);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, window_screen_left, 32);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, window_width_m, 40);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, window_center_offset_x_m, 48);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, window_center_offset_y_m, 52);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, eye_offset_z_m, 56);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, rotation, 60);
KVB_CHECK_OFFSET(kvb_dp_window_metrics, valid, 76);

KVB_CHECK_SIZE(kvb_dp_zone_caps, 52);
KVB_CHECK_OFFSET(kvb_dp_zone_caps, supported, 4);
KVB_CHECK_OFFSET(kvb_dp_zone_caps, max_mask_rate_hz, 24);
KVB_CHECK_OFFSET(kvb_dp_zone_caps, wish_fractional, 28);
KVB_CHECK_OFFSET(kvb_dp_zone_caps, granularity, 32);
KVB_CHECK_OFFSET(kvb_dp_zone_caps, reserved, 36);

KVB_CHECK_SIZE(kvb_dp_weave_scope, 32);
KVB_CHECK_OFFSET(kvb_dp_weave_scope, scope, 4);

KVB_CHECK_SIZE(kvb_dp_background_preview, 80);
KVB_CHECK_OFFSET(kvb_dp_background_preview, pixels, 16);
KVB_CHECK_OFFSET(kvb_dp_background_preview, canvas_x0, 32);

KVB_CHECK_SIZE(kvb_display_processor, 296);
KVB_CHECK_OFFSET(kvb_display_processor, struct_size, 0);
KVB_CHECK_OFFSET(kvb_display_processor, process_atlas, 8);
KVB_CHECK_OFFSET(kvb_display_processor, get_predicted_eye_positions, 16);
KVB_CHECK_OFFSET(kvb_display_processor, get_window_metrics, 24);
KVB_CHECK_OFFSET(kvb_display_processor, request_display_mode, 32);
KVB_CHECK_OFFSET(kvb_display_processor, get_display_mode, 40);
KVB_CHECK_OFFSET(kvb_display_processor, get_render_pass, 48);
KVB_CHECK_OFFSET(kvb_display_processor, get_display_dimensions, 56);
KVB_CHECK_OFFSET(kvb_display_processor, get_display_pixel_info, 64);
KVB_CHECK_OFFSET(kvb_display_processor, reserved_9, 72);
KVB_CHECK_OFFSET(kvb_display_processor, self_submits, 80);
KVB_CHECK_OFFSET(kvb_display_processor, end_session, 88);
KVB_CHECK_OFFSET(kvb_display_processor, begin_session, 96);
KVB_CHECK_OFFSET(kvb_display_processor, destroy, 104);
KVB_CHECK_OFFSET(kvb_display_processor, reserved_14, 112);
KVB_CHECK_OFFSET(kvb_display_processor, set_atlas_encoding, 120);
KVB_CHECK_OFFSET(kvb_display_processor, set_target_view, 128);
KVB_CHECK_OFFSET(kvb_display_processor, set_background_2d, 136);
KVB_CHECK_OFFSET(kvb_display_processor, request_eye_tracking_mode, 144);
KVB_CHECK_OFFSET(kvb_display_processor, get_zone_caps, 152);
KVB_CHECK_OFFSET(kvb_display_processor, publish_local_zone_mask, 160);
KVB_CHECK_OFFSET(kvb_display_processor, clear_local_zone_mask, 168);
KVB_CHECK_OFFSET(kvb_display_processor, set_transparent_background, 176);
KVB_CHECK_OFFSET(kvb_display_processor, notify_target_recreated, 184);
KVB_CHECK_OFFSET(kvb_display_processor, set_shared_texture_present, 192);
KVB_CHECK_OFFSET(kvb_display_processor, set_present_origin, 200);
KVB_CHECK_OFFSET(kvb_display_processor, set_frame_timing, 208);
KVB_CHECK_OFFSET(kvb_display_processor, notify_weave_submitted, 216);
KVB_CHECK_OFFSET(kvb_display_processor, reserved_28, 224);
KVB_CHECK_OFFSET(kvb_display_processor, poll_backend_state, 232);
KVB_CHECK_OFFSET(kvb_display_processor, get_weave_scope, 240);
KVB_CHECK_OFFSET(kvb_display_processor, set_scanout_residual, 248);
KVB_CHECK_OFFSET(kvb_display_processor, reserved_32, 256);
KVB_CHECK_OFFSET(kvb_display_processor, get_background_preview, 264);
KVB_CHECK_OFFSET(kvb_display_processor, was_frame_dropped, 272);
KVB_CHECK_OFFSET(kvb_display_processor, snap_window_position, 280);
KVB_CHECK_OFFSET(kvb_display_processor, set_transparency_active, 288);

KVB_CHECK_SIZE(kvb_display_processor_d3d11, 208);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, struct_size, 0);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, process_atlas, 8);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, get_predicted_eye_positions, 16);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, reserved_3, 24);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, request_display_mode, 32);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, get_display_mode, 40);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, get_display_dimensions, 48);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, get_display_pixel_info, 56);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, reserved_8, 64);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, destroy, 72);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, get_atlas_encoding_caps, 80);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, set_atlas_encoding, 88);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, get_zone_caps, 96);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, publish_local_zone_mask, 104);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, clear_local_zone_mask, 112);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, set_background_2d, 120);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, request_eye_tracking_mode, 128);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, set_transparent_background, 136);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, set_shared_texture_present, 144);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, snap_window_position, 152);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, set_frame_timing, 160);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, set_window, 168);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, poll_backend_state, 176);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, get_weave_scope, 184);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, set_forward_horizon, 192);
KVB_CHECK_OFFSET(kvb_display_processor_d3d11, get_background_preview, 200);

KVB_CHECK_SIZE(kvb_display_processor_d3d12, 200);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, struct_size, 0);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, process_atlas, 8);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, set_output_format, 16);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, get_predicted_eye_positions, 24);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, get_window_metrics, 32);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, request_display_mode, 40);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, get_display_mode, 48);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, get_display_dimensions, 56);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, get_display_pixel_info, 64);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, reserved_9, 72);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, destroy, 80);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, reserved_11, 88);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, reserved_12, 96);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, set_background_2d, 104);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, request_eye_tracking_mode, 112);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, get_zone_caps, 120);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, publish_local_zone_mask, 128);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, clear_local_zone_mask, 136);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, set_transparent_background, 144);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, set_shared_texture_present, 152);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, set_frame_timing, 160);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, poll_backend_state, 168);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, get_weave_scope, 176);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, set_forward_horizon, 184);
KVB_CHECK_OFFSET(kvb_display_processor_d3d12, get_background_preview, 192);

KVB_CHECK_SIZE(kvb_display_processor_gl, 184);
KVB_CHECK_OFFSET(kvb_display_processor_gl, struct_size, 0);
KVB_CHECK_OFFSET(kvb_display_processor_gl, process_atlas, 8);
KVB_CHECK_OFFSET(kvb_display_processor_gl, get_predicted_eye_positions, 16);
KVB_CHECK_OFFSET(kvb_display_processor_gl, reserved_3, 24);
KVB_CHECK_OFFSET(kvb_display_processor_gl, request_display_mode, 32);
KVB_CHECK_OFFSET(kvb_display_processor_gl, get_display_mode, 40);
KVB_CHECK_OFFSET(kvb_display_processor_gl, get_display_dimensions, 48);
KVB_CHECK_OFFSET(kvb_display_processor_gl, get_display_pixel_info, 56);
KVB_CHECK_OFFSET(kvb_display_processor_gl, reserved_8, 64);
KVB_CHECK_OFFSET(kvb_display_processor_gl, destroy, 72);
KVB_CHECK_OFFSET(kvb_display_processor_gl, reserved_10, 80);
KVB_CHECK_OFFSET(kvb_display_processor_gl, reserved_11, 88);
KVB_CHECK_OFFSET(kvb_display_processor_gl, set_background_2d, 96);
KVB_CHECK_OFFSET(kvb_display_processor_gl, request_eye_tracking_mode, 104);
KVB_CHECK_OFFSET(kvb_display_processor_gl, get_zone_caps, 112);
KVB_CHECK_OFFSET(kvb_display_processor_gl, publish_local_zone_mask, 120);
KVB_CHECK_OFFSET(kvb_display_processor_gl, clear_local_zone_mask, 128);
KVB_CHECK_OFFSET(kvb_display_processor_gl, set_transparent_background, 136);
KVB_CHECK_OFFSET(kvb_display_processor_gl, set_shared_texture_present, 144);
KVB_CHECK_OFFSET(kvb_display_processor_gl, reserved_19, 152);
KVB_CHECK_OFFSET(kvb_display_processor_gl, poll_backend_state, 160);
KVB_CHECK_OFFSET(kvb_display_processor_gl, get_weave_scope, 168);
KVB_CHECK_OFFSET(kvb_display_processor_gl, get_background_preview, 176);
