// The direct operations of a compositor: what the OpenXR state tracker asks
// of a session's compositor beyond the compositor interface (panel and window
// metrics, display size, predicted eyes, view size, display and eye-tracking
// modes, the zone wish mask, the rear-depth budget's inputs and state, and
// the hand-over of the system devices and information at creation).
//
// Each kind of compositor that offers them exports one const table, declared
// in its own header beside its creator; the state tracker picks the table
// once, when it makes the compositor (or, for one the system compositor
// made, by the system compositor's kind), keeps it with the session and
// never names a compositor's functions (its wrappers: oxr_comp_path.h). A
// null slot means the compositor has no such operation, and the caller
// answers "nothing" (false, no call). The table lives in process only and
// crosses no DLL or pipe, so it carries no size; the compositor record
// (kvb_compositor_native) keeps its fixed layout.
//
// All operations run on the application's threads, serialised per session by
// the state tracker; the compositor takes its own locks where it needs them.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kvb_compiler.h"
#include "kvb_compositor.h"
#include "kvb_display_processor.h"
#include "kvb_system.h"

KVB_EXTERN_C_BEGIN

struct comp_rear_budget_state;

// What tier 3 of a local 3D zone mask hands the application: the texture (or
// image) it draws its mask into and, on Vulkan, the image view beside it.
struct kvb_zone_render_target
{
	uint64_t object;
	uint64_t second;
	uint32_t width;
	uint32_t height;
	//! The binding carries the second object (the 64-bit layout).
	bool has_second;
};

struct kvb_compositor_direct
{
	//! For log lines: "d3d11", "d3d12", "gl", "vk", "multi", "service".
	const char *name;
	//! An in-process native compositor of the application's graphics API,
	//! made on the application's device.
	bool native;

	//! Hands over the system devices right after creation (the compositor's
	//! own window forwards keyboard and mouse to the simulated ones); xsysd
	//! may be null.
	void (*set_system_devices)(kvb_compositor_native *xcn, kvb_system_devices *xsysd);
	//! Arms the rear-depth budget; depth_budget_enabled: the application
	//! enabled the depth-budget extension.
	void (*arm_rear_budget)(kvb_compositor_native *xcn, bool depth_budget_enabled);
	//! Hands over the system compositor's information once after creation;
	//! each compositor takes what it needs of it (the compromise view size).
	void (*set_sys_info)(kvb_compositor_native *xcn, const kvb_system_compositor_info *info);

	//! Predicted eye positions; true only with positions marked valid.
	bool (*get_eye_positions)(kvb_compositor_native *xcn, kvb_eye_positions *out_eyes);
	//! The display's size in metres.
	bool (*get_display_dimensions)(kvb_compositor_native *xcn, float *out_width_m, float *out_height_m);
	//! The panel's and the window's metrics.
	bool (*get_panel_info)(kvb_compositor_native *xcn, kvb_dp_window_metrics *out_metrics);
	//! The rear-depth budget {f32 budget m, i32 state, u32 count}.
	bool (*get_rear_budget_state)(kvb_compositor_native *xcn, struct comp_rear_budget_state *out_state);
	//! The zone wish mask (the compositor's own mask object) for the next
	//! commit; null clears it.
	void (*set_zone_frame)(kvb_compositor_native *xcn, void *mask);
	//! The frame's content bounds in normalised window coordinates (all 0:
	//! none), time in monotonic ns.
	void (*set_content_bounds)(kvb_compositor_native *xcn, float x0, float y0, float x1, float y1, uint64_t time_ns);
	//! The frame's content mask (one byte per cell, copied; null clears).
	void (*set_content_mask)(kvb_compositor_native *xcn,
	                         const uint8_t *cells,
	                         uint32_t width,
	                         uint32_t height,
	                         uint32_t stride,
	                         float margin,
	                         uint64_t time_ns);
	//! The per-view size in pixels the compositor renders at; false when
	//! either side is not known.
	bool (*get_view_size)(kvb_compositor_native *xcn, uint32_t *out_width, uint32_t *out_height);
	//! 2D/3D switch; true when the display switched (false when it did not,
	//! or answers later with an event).
	bool (*request_display_mode)(kvb_compositor_native *xcn, bool enable_3d);
	//! Eye-tracking mode 0 or 1 for the display processor.
	void (*request_eye_tracking_mode)(kvb_compositor_native *xcn, uint32_t mode);

	//! The display processor's zone grid; false with zeroed outputs when it
	//! has no local zones.
	bool (*get_zone_capabilities)(kvb_compositor_native *xcn, uint32_t *out_a, uint32_t *out_b);
	//! Local 3D zone masks of the application (the compositor's own mask
	//! objects); a null create slot: the compositor has no such masks.
	kvb_result (*zone_mask_create)(kvb_compositor_native *xcn, uint32_t width, uint32_t height, void **out_mask);
	void (*zone_mask_destroy)(kvb_compositor_native *xcn, void *mask);
	//! Tier 1: the whole window 3D or 2D.
	kvb_result (*zone_mask_set_whole_window)(kvb_compositor_native *xcn, void *mask, bool is_3d);
	//! Tier 2: 3D inside the rectangles (window pixels), 2D elsewhere.
	kvb_result (*zone_mask_set_rects)(kvb_compositor_native *xcn, void *mask, uint32_t count, const kvb_rect *rects);
	//! Tier 3: the render target the application draws its mask into; a
	//! null slot: no freeform masks on this compositor.
	kvb_result (*zone_mask_acquire_render_target)(kvb_compositor_native *xcn,
	                                              void *mask,
	                                              struct kvb_zone_render_target *out_target);
	//! Makes the mask the one in force; the next layer commit publishes it.
	kvb_result (*zone_mask_submit)(kvb_compositor_native *xcn, void *mask);
	//! The structure type (and its name) of the tier-3 binding it fills.
	uint32_t zone_render_target_type;
	const char *zone_render_target_type_name;
};

KVB_EXTERN_C_END
