// The service compositor's decisions that need no device: switches and their
// readings, frame prediction, formats and sizes, workspace slot names, tile
// layout and the device-loss codes. Time and names come from the caller, so
// table tests pin every rule.
#pragma once

#include "kvb_compiler.h"
#include "kvb_device.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// HVN_LEGACY_STANDALONE: on when the value begins with 1, T, t, Y or y.
bool
svc_rule_legacy_standalone(const char *value);

// HVN_FENCE_WAIT_MS: 4 when unset or not a number, negative gives 0, above 16
// gives 16.
uint32_t
svc_rule_fence_wait_ms(const char *value);

// HALVORN_WORKSPACE_FRAME_BUDGET: off when the first two characters are O and
// F in either case.
bool
svc_rule_frame_budget_on(const char *value);

// The frame throttle: whether a client's commit waits for the weave of the
// picture its atlas holds (picture: its id, 0 none known). It waits
// while that picture is not yet woven and the render thread wove one of this
// client's pictures (woven > 0) no longer than window_ns before now_ns; a
// client the render thread is not weaving (unfocused, in a workspace) does
// not wait. A client whose own window is minimised (parked when another
// took the panel) shows none of its pictures: it waits for every one, to
// the bound, so that it does not draw unseen on the cores the shown
// clients need.
#define SVC_THROTTLE_WINDOW_NS 250000000LL
#define SVC_THROTTLE_BOUND_MS 250u
bool
svc_rule_throttle_waits(int64_t picture,
                        int64_t last_woven,
                        uint64_t woven,
                        int64_t last_weave_ns,
                        int64_t now_ns,
                        int64_t window_ns,
                        bool minimised);

// wait_image's keyed-mutex wait in ms: timeout_ns / 1e6 up to 999,999,999 ns,
// else 1000 ms; negative waits nothing.
uint32_t
svc_rule_wait_image_ms(int64_t timeout_ns);

// A monitor's reported refresh rate replaces the default only above 1 Hz.
float
svc_rule_refresh_hz(float reported_hz, float current_hz);

// One refresh period in ns, computed in 32-bit float and truncated.
int64_t
svc_rule_period_ns(float refresh_hz);

struct svc_frame_prediction
{
	int64_t wake_up_time_ns;
	int64_t predicted_gpu_time_ns;
	int64_t predicted_display_time_ns;
	int64_t predicted_display_period_ns;
	uint32_t divisor;
};

// The frame-rate divisor for a client capped at cap_hz: 1 unless the budget
// is on, the workspace is active, a slot of the multi-compositor holds the
// client with 0 < cap < refresh; then refresh / cap rounded to the nearest
// integer, ties to even, at least 1.
uint32_t
svc_rule_frame_divisor(float refresh_hz, float cap_hz, bool budget_on, bool workspace_active, bool in_slot);

// predict_frame's outputs at now_ns.
struct svc_frame_prediction
svc_rule_predict(int64_t now_ns, float refresh_hz, uint32_t divisor);

// A client's frame, predicted at now_ns and paced to the display: the
// wake-up time is the later of the prediction's own (a frame budget holds
// the client back) and now plus the pacing sleep on the client's grid of
// the predicted period (*deadline_ns, as svc_rule_pace_sleep; no grid when
// paced is false); the predicted display time is two periods after the
// wake-up, and always later than *last_display_ns, which becomes it. The
// client sleeps until the wake-up time on its side, with no call pending.
void
svc_rule_pace_prediction(struct svc_frame_prediction *p,
                         int64_t now_ns,
                         bool paced,
                         int64_t *deadline_ns,
                         int64_t *last_display_ns);

// The client's swapchain format (Vulkan or DXGI number) as a DXGI format;
// *known false for the formats that fall back to RGBA8.
uint32_t
svc_rule_format_to_dxgi(uint32_t format, bool *known);

uint32_t
svc_rule_bytes_per_pixel(uint32_t dxgi_format);

// Allocation size reported for an image: width x height x array size x bytes
// per pixel, rounded up to a whole MiB.
uint64_t
svc_rule_allocation_size(uint32_t width, uint32_t height, uint32_t array_size, uint32_t dxgi_format);

// The name of a workspace slot: the window title when not empty, else the
// application name, else "App <slot>"; characters outside ' '..'~' become
// '-'; cut at the first " - "; then " (n)" when n-1 other slots already carry
// the name (their own " (k)" suffix ignored).
void
svc_rule_slot_name(const char *window_title,
                   const char *application_name,
                   int slot_index,
                   const char *const *other_names,
                   uint32_t other_count,
                   char *out,
                   size_t out_size);

// Tile columns and rows for the head's current rendering mode: 2 x 1 unless
// the mode exists and has both non-zero.
void
svc_rule_tiles(const kvb_device *head, uint32_t *out_columns, uint32_t *out_rows);

// DXGI_ERROR_DEVICE_REMOVED, _HUNG and _RESET.
bool
svc_rule_is_device_loss(int32_t hr);

// HVN_APP_HWND_LATENCY: unset or empty 2; a reading of 0 or less (or not a
// number) 1; 1 to 3 as given; above 3 gives 3.
uint32_t
svc_rule_app_hwnd_latency(const char *value);

// A workspace window's corners in atlas pixels (top-left, bottom-left,
// top-right, bottom-right as x, y pairs) and their perspective w, projected
// from the eye onto the display plane; false for a window that faces the
// viewer (identity orientation). Panel sizes that are not positive read as
// 3840 x 2160 pixels, 0.7 x 0.394 m.
struct svc_window_projection
{
	kvb_pose pose;       // the window's pose in display space, metres
	float width_m;
	float height_m;
	kvb_vec3 eye;        // metres
	uint32_t tile_col, tile_row, tile_w, tile_h;
	uint32_t canvas_w, canvas_h;
	float display_w_m, display_h_m;
	uint32_t display_w_px, display_h_px;
};

bool
svc_rule_project_window_corners(const struct svc_window_projection *p, float out_corners[8], float out_w[4]);

// The same projection for any orientation (a chrome strip faces the viewer
// as often as not and is still drawn as a quad).
void
svc_rule_project_quad_corners(const struct svc_window_projection *p, float out_corners[8], float out_w[4]);

KVB_EXTERN_C_END
