// What the tracked-display plug-in's display processors answer alike,
// whatever their graphics API: the eye positions handed to the host, the
// panel's metrics and the zone lens. Every table entry runs under the
// auxiliary's boundary guard (u_guard.h): nothing throws into the host.
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Fills out from the weaver's left and right eye (metres): one centred eye
// for a single-view processor, else both; tracking while the two differ.
void
kelvra_dp_fill_eyes(const float left[3], const float right[3], uint32_t view_count, kvb_eye_positions *out);

// The panel as a weaver knows it, and a window's client area on the desktop
// (pixels).
struct kelvra_panel_facts
{
	float width_m, height_m;
	uint32_t width_px, height_px;
	int32_t left, top;
};

// The window's size and centre offset from the panel's centre in metres (up
// is positive y); false, with out zeroed, for an empty panel or client area.
bool
kelvra_dp_window_metrics_fill(const struct kelvra_panel_facts *panel,
                              int32_t client_left,
                              int32_t client_top,
                              uint32_t client_width,
                              uint32_t client_height,
                              kvb_dp_window_metrics *out);

// A published zone mask collapses to one answer (is any cell 3D), which owns
// the lens while the zone is active.
struct kelvra_zone_lens
{
	bool evaluated;          // a generation was evaluated since the last clear
	uint64_t last_generation; // the generation last evaluated
	bool result_3d;          // what the last evaluation found
	bool applied_3d;         // what the zone last asked the lens for
	bool active;             // the zone owns the lens
};

// Asks the lens for the display mode (true 3D); true when accepted.
typedef bool (*kelvra_zone_request_fn)(void *weaver, bool mode_3d);

// Asks for result_3d when the zone is new or the result changed; false when
// the request was refused (nothing recorded then).
bool
kelvra_zone_apply_lens(struct kelvra_zone_lens *z, kelvra_zone_request_fn request, void *weaver);

// Hands the lens back to the mode the weave's view count implies (3D from two
// views); logs "PQ <arm> zone: cleared — ..." when a zone was active.
void
kelvra_zone_clear(struct kelvra_zone_lens *z,
                  uint32_t view_count,
                  kelvra_zone_request_fn request,
                  void *weaver,
                  const char *arm);

// One lens for the whole panel: supported, a 1 x 1 grid, no mask or rate
// limits, written up to the caller's size; false for a null record or one
// smaller than the first seven fields.
bool
kelvra_zone_caps_fill(kvb_dp_zone_caps *caps);

// The key colour's red, green and blue (0..1) from its bytes: red in the
// lowest.
void
kelvra_dp_key_rgb(uint32_t key, float out[3]);

// The zone-publish mode, read once per processor: non-blocking unless
// HVN_KELVRA_ASYNC_ZONE_PUBLISH starts with '0'. Logged with the arm's name
// ("D3D11", "D3D12", "GL") and the arm's own note appended (may be empty).
bool
kelvra_dp_read_zone_publish_mode(const char *arm, const char *note);

// Whether any byte of a w x h mask (rows pitch bytes apart) is non-zero: a
// zone mask collapses to 3D when any cell is.
bool
kelvra_zone_mask_any(const uint8_t *rows, uint32_t w, uint32_t h, size_t pitch);

// HVN_PRESENT_OPAQUE, read once per process into an 8-byte buffer (a longer
// value does not fit and reads as off): the host presents opaquely, so the
// gate completes partly transparent results against the captured desktop.
bool
kelvra_dp_present_opaque(void);

// Milliseconds since a performance-counter reading.
double
kelvra_dp_ms_since(int64_t qpc);

// The line a finished zone readback logs.
void
kelvra_zone_log_evaluated(const char *arm,
                          uint64_t generation,
                          bool found_3d,
                          uint32_t mask_w,
                          uint32_t mask_h,
                          int64_t copy_qpc,
                          uint32_t polls,
                          bool async);

KVB_EXTERN_C_END
