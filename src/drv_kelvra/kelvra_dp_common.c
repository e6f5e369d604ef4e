/*
 * Holds the helpers that every graphics API's display processor shares, each working only on plain
 * values the caller passes in. Eye positions and window metrics are filled from weaver data. The
 * zone-lens helpers keep one kelvra_zone_lens record per processor: apply after an evaluation,
 * clear when the host drops the zone. Two environment switches are read: the zone-publish mode
 * once per call, and the opaque-present flag once per process. The logging helpers turn a
 * performance-counter reading into milliseconds for the readback line.
 */
#include "kelvra_dp_common.h"

#include "kelvra_pq_policy.h"

#include "u_logging.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

void
kelvra_dp_fill_eyes(const float l[3], const float r[3], uint32_t view_count, kvb_eye_positions *out)
{
	// Zeroing first leaves the unused second eye at the origin in the single-view case.
	memset(out, 0, sizeof(*out));
	const float dx = l[0] - r[0], dy = l[1] - r[1], dz = l[2] - r[2];
	if (view_count == 1) {
		out->eyes[0].x = (l[0] + r[0]) * 0.5f;
		out->eyes[0].y = (l[1] + r[1]) * 0.5f;
		out->eyes[0].z = (l[2] + r[2]) * 0.5f;
		out->count = 1;
	} else {
		out->eyes[0].x = l[0];
		out->eyes[0].y = l[1];
		out->eyes[0].z = l[2];
		out->eyes[1].x = r[0];
		out->eyes[1].y = r[1];
		out->eyes[1].z = r[2];
		out->count = 2;
	}
	out->valid = 1;
	// Tracking means the eyes are more than a millimetre apart: a squared distance of 1e-6 m² is
	// 0.001 m. Two equal points, which a weaver without a face gives, read as not tracking.
	out->is_tracking = dx * dx + dy * dy + dz * dz > 1e-6f ? 1 : 0;
}

void
kelvra_dp_key_rgb(uint32_t key, float out[3])
{
	// Each channel is one byte scaled to 0..1. For example, key 0x0000FF80 gives red 128/255 ≈
	// 0.502, green 1.0 and blue 0.
	out[0] = (float)(key & 0xFF) / 255.0f;
	out[1] = (float)((key >> 8) & 0xFF) / 255.0f;
	out[2] = (float)((key >> 16) & 0xFF) / 255.0f;
}

bool
kelvra_dp_window_metrics_fill(const struct kelvra_panel_facts *panel,
                              int32_t client_left,
                              int32_t client_top,
                              uint32_t client_width,
                              uint32_t client_height,
                              kvb_dp_window_metrics *out)
{
	memset(out, 0, sizeof(*out));
	// The zero checks guard the metre-per-pixel divisions below, and they give the caller the
	// zeroed record it is promised.
	if (panel->width_px == 0 || panel->height_px == 0 || client_width == 0 || client_height == 0) {
		return false;
	}
	// The scale is metres per panel pixel. A 0.6 m panel 1920 pixels wide gives 0.0003125 m per
	// pixel.
	const float mx = panel->width_m / (float)panel->width_px;
	const float my = panel->height_m / (float)panel->height_px;
	out->display_width_m = panel->width_m;
	out->display_height_m = panel->height_m;
	out->display_pixel_width = panel->width_px;
	out->display_pixel_height = panel->height_px;
	out->display_screen_left = panel->left;
	out->display_screen_top = panel->top;
	out->window_pixel_width = client_width;
	out->window_pixel_height = client_height;
	out->window_screen_left = client_left;
	out->window_screen_top = client_top;
	out->window_width_m = (float)client_width * mx;
	out->window_height_m = (float)client_height * my;
	// The offset is the client centre minus the panel centre, in panel pixels, then scaled. A
	// 960-pixel client 480 pixels in from the panel's left on that 1920-pixel panel gives (480 +
	// 480 − 960) × mx = 0.
	out->window_center_offset_x_m =
	    ((float)(client_left - panel->left) + (float)client_width / 2.0f - (float)panel->width_px / 2.0f) * mx;
	// The negation makes up positive, because desktop y grows downward.
	out->window_center_offset_y_m =
	    -(((float)(client_top - panel->top) + (float)client_height / 2.0f - (float)panel->height_px / 2.0f) * my);
	out->valid = 1;
	return true;
}

bool
kelvra_zone_apply_lens(struct kelvra_zone_lens *z, kelvra_zone_request_fn request, void *weaver)
{
	// A new zone asks even when applied_3d already matches, because active is still false. An
	// active zone asks only when the result flipped.
	if (!z->active || z->result_3d != z->applied_3d) {
		if (!request(weaver, z->result_3d)) {
			return false;
		}
		// The request is recorded only after it is accepted. A refusal leaves the zone inactive,
		// so the next apply asks again.
		z->applied_3d = z->result_3d;
	}
	z->active = true;
	return true;
}

void
kelvra_zone_clear(struct kelvra_zone_lens *z,
                  uint32_t view_count,
                  kelvra_zone_request_fn request,
                  void *weaver,
                  const char *arm)
{
	if (z->active) {
		const bool want_3d = view_count >= 2;
		// The request's answer is ignored here. applied_3d is reset anyway, so a later apply on
		// the inactive zone always asks afresh.
		if (z->applied_3d != want_3d) {
			request(weaver, want_3d);
		}
		z->applied_3d = false;
		U_LOG_W("PQ %s zone: cleared \xE2\x80\x94 lens handed back to mode authority (%s)", arm,
		        want_3d ? "3D" : "2D");
	}
	// evaluated is cleared so the next publish re-reads the mask, even when it has the same
	// generation.
	z->active = false;
	z->evaluated = false;
}

bool
kelvra_zone_caps_fill(kvb_dp_zone_caps *caps)
{
	if (caps == NULL || caps->size < KVB_DP_ZONE_CAPS_MIN_SIZE) {
		return false;
	}
	caps->supported = 1;
	caps->grid_columns = 1;
	caps->grid_rows = 1;
	caps->max_mask_width = 0;
	caps->max_mask_height = 0;
	caps->max_mask_rate_hz = 0;
	// The tail fields are written only when the caller's record is large enough. A smaller record
	// from an older host keeps just the leading fields.
	if (caps->size >= sizeof(kvb_dp_zone_caps)) {
		caps->wish_fractional = 0;
		caps->granularity = 0;
		memset(caps->reserved, 0, sizeof(caps->reserved));
	}
	return true;
}

bool
kelvra_dp_read_zone_publish_mode(const char *arm, const char *note)
{
	// The mode is read on each call, so every processor logs and keeps its own answer.
	const bool async = kelvra_switch_default_on(getenv("HVN_KELVRA_ASYNC_ZONE_PUBLISH"));
	U_LOG_W("Kelvra %s zone publish: %s (#215; HVN_KELVRA_ASYNC_ZONE_PUBLISH=0 reverts to the blocking readback + "
	        "synchronous lens hint%s)",
	        arm, async ? "non-blocking readback + async lens hint" : "BLOCKING (kill-switch)",
	        note != NULL ? note : "");
	return async;
}

bool
kelvra_zone_mask_any(const uint8_t *rows, uint32_t w, uint32_t h, size_t pitch)
{
	for (uint32_t y = 0; y < h; y++) {
		// Rows are stepped by pitch, not w, because a mapped texture's rows may be padded. A zero
		// w or h returns false.
		const uint8_t *row = rows + (size_t)y * pitch;
		for (uint32_t x = 0; x < w; x++) {
			if (row[x] != 0) {
				return true;
			}
		}
	}
	return false;
}

double
kelvra_dp_ms_since(int64_t qpc)
{
	LARGE_INTEGER f, now;
	QueryPerformanceFrequency(&f);
	QueryPerformanceCounter(&now);
	// A non-positive frequency yields 0 rather than dividing by zero.
	return f.QuadPart > 0 ? (double)(now.QuadPart - qpc) * 1000.0 / (double)f.QuadPart : 0.0;
}

void
kelvra_zone_log_evaluated(const char *arm,
                          uint64_t generation,
                          bool found_3d,
                          uint32_t mask_w,
                          uint32_t mask_h,
                          int64_t copy_qpc,
                          uint32_t polls,
                          bool async)
{
	U_LOG_W("PQ %s zone: generation %llu evaluated \xE2\x86\x92 %s (mask %ux%u, 1x1 collapse; readback %.1f ms over %u "
	        "poll%s%s)",
	        arm, (unsigned long long)generation, found_3d ? "3D" : "2D", mask_w, mask_h, kelvra_dp_ms_since(copy_qpc),
	        polls, polls == 1 ? "" : "s", async ? "" : " [blocking]");
}

bool
kelvra_dp_present_opaque(void)
{
	// A race between two first callers reads the same variable twice.
	static volatile LONG state = 0; // 0 unread, 1 off, 2 on
	// States 1 and 2 are cached forever, so later changes to the variable are not seen.
	LONG v = state;
	if (v == 0) {
		char buf[8] = {0};
		// If the value is too long, GetEnvironmentVariableA returns the size it needs, which is at
		// least 8. The n < sizeof(buf) test then reads it as off. An unset variable returns 0.
		DWORD n = GetEnvironmentVariableA("HVN_PRESENT_OPAQUE", buf, sizeof(buf));
		v = (n > 0 && n < sizeof(buf) && kelvra_switch_present_opaque(buf)) ? 2 : 1;
		InterlockedExchange(&state, v);
	}
	return v == 2;
}
