// What the tracked-display plug-in's display processors answer alike,
// whatever their graphics API: the eye positions handed to the host, and
// the guard around every table entry (nothing throws into the host).
#pragma once

#include "kvb_compiler.h"
#include "kvb_display_processor.h"

#include <stdint.h>

KVB_EXTERN_C_BEGIN

// Fills out from the weaver's left and right eye (metres): one centred eye
// for a single-view processor, else both; tracking while the two differ.
void
kelvra_dp_fill_eyes(const float left[3], const float right[3], uint32_t view_count, kvb_eye_positions *out);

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
