// What the tracked-display plug-in's display processors answer alike,
// whatever their graphics API: the eye positions handed to the host, and
// the guard around every table entry (nothing throws into the host).
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"

#include <stdbool.h>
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

// The key colour's red, green and blue (0..1) from its bytes: red in the
// lowest.
void
kelvra_dp_key_rgb(uint32_t key, float out[3]);

KVB_EXTERN_C_END

#ifdef __cplusplus

#include "u_logging.h"

template <typename R, typename F>
R
kelvra_dp_guarded(const char *what, R fallback, F &&body)
{
	try {
		return body();
	} catch (...) {
		U_LOG_E("%s: unexpected exception", what);
		return fallback;
	}
}

template <typename F>
void
kelvra_dp_guarded_void(const char *what, F &&body)
{
	try {
		body();
	} catch (...) {
		U_LOG_E("%s: unexpected exception", what);
	}
}

#endif
