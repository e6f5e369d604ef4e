// The service compositor's device-free rules (comp_d3d11_service_rules.h).
#include "comp_d3d11_service_rules.h"
#include "comp_d3d11_service_commit_rules.h"

#include "m_api.h"
#include "u_logging.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

bool
svc_rule_legacy_standalone(const char *value)
{
	// Only the first character is checked: "1", "true", "Yes" and "y..." all turn the switch on,
	// and an unset value leaves it off.
	if (value == NULL) {
		return false;
	}
	const char c = value[0];
	return c == '1' || c == 'T' || c == 't' || c == 'Y' || c == 'y';
}

uint32_t
svc_rule_fence_wait_ms(const char *value)
{
	if (value == NULL || value[0] == '\0') {
		return 4;
	}
	char *end = NULL;
	// strtol stops at the first non-digit, so "8ms" reads as 8. Text with no leading number, such
	// as "abc", keeps the default of 4.
	const long v = strtol(value, &end, 10);
	if (end == value) {
		return 4;
	}
	if (v < 0) {
		return 0;
	}
	return v > 16 ? 16 : (uint32_t)v;
}

bool
svc_rule_frame_budget_on(const char *value)
{
	if (value == NULL) {
		return true;
	}
	// Only the first two characters are compared, so "off", "OFF" and "offline" all turn the
	// budget off. "o" alone stays on, because its second character is the terminator.
	return !((value[0] == 'O' || value[0] == 'o') && (value[1] == 'F' || value[1] == 'f'));
}

bool
svc_rule_throttle_waits(int64_t picture,
                        int64_t last_woven,
                        uint64_t woven,
                        int64_t last_weave_ns,
                        int64_t now_ns,
                        int64_t window_ns,
                        bool minimised)
{
	// There is nothing to wait for when no picture is known or the latest one is already woven.
	if (picture == 0 || picture == last_woven) {
		return false;
	}
	// The minimised check comes before the woven check, so a minimised client waits even if none
	// of its pictures were ever woven.
	if (minimised) {
		return true;
	}
	if (woven == 0) {
		return false;
	}
	// For example, with the 250 ms window, a client whose last weave was 100 ms ago waits. One
	// whose last weave was 300 ms ago is treated as not being woven, and does not wait.
	return now_ns - last_weave_ns <= window_ns;
}

uint32_t
svc_rule_wait_image_ms(int64_t timeout_ns)
{
	if (timeout_ns <= 0) {
		return 0;
	}
	// For example, 999,999,999 ns gives 999 ms, and anything longer gives 1000 ms.
	if (timeout_ns <= 999999999) {
		return (uint32_t)(timeout_ns / 1000000);
	}
	return 1000;
}

float
svc_rule_refresh_hz(float reported_hz, float current_hz)
{
	// A reported 0 or 1 Hz keeps the current rate.
	return reported_hz > 1.0f ? reported_hz : current_hz;
}

int64_t
svc_rule_period_ns(float refresh_hz)
{
	// The negated test also catches NaN, falling back to 60 Hz, so the division below never sees
	// zero or a negative rate.
	if (!(refresh_hz > 0.0f)) {
		refresh_hz = 60.0f;
	}
	const float period = 1e9f / refresh_hz;
	return (int64_t)period;
}

uint32_t
svc_rule_frame_divisor(float refresh_hz, float cap_hz, bool budget_on, bool workspace_active, bool in_slot)
{
	// Each condition that fails leaves the client at full rate. A cap at or above the refresh rate
	// never divides.
	if (!budget_on || !workspace_active || !in_slot || !(cap_hz > 0.0f) || !(refresh_hz > 0.0f) ||
	    !(cap_hz < refresh_hz)) {
		return 1;
	}
	// nearbyintf rounds in the current mode: to nearest, ties to even.
	const float d = nearbyintf(refresh_hz / cap_hz);
	// For example, 144 / 60 = 2.4 gives 2. 120 / 48 = 2.5 also gives 2, because ties go to even.
	return d < 1.0f ? 1 : (uint32_t)d;
}

struct svc_frame_prediction
svc_rule_predict(int64_t now_ns, float refresh_hz, uint32_t divisor)
{
	const int64_t period = svc_rule_period_ns(refresh_hz);
	const int64_t d = divisor == 0 ? 1 : divisor;
	struct svc_frame_prediction p;
	p.divisor = (uint32_t)d;
	// With divisor d, the wake-up is d-1 periods after now and display is 2d periods after now.
	// For example, at 60 Hz with d = 2, the client wakes one period later and displays four
	// periods later, and the reported period is two refresh periods.
	p.predicted_display_time_ns = now_ns + 2 * d * period;
	p.predicted_display_period_ns = d * period;
	p.wake_up_time_ns = now_ns + (d - 1) * period;
	// The GPU estimate is always one undivided refresh period.
	p.predicted_gpu_time_ns = period;
	return p;
}

void
svc_rule_pace_prediction(struct svc_frame_prediction *p,
                         int64_t now_ns,
                         bool paced,
                         int64_t *deadline_ns,
                         int64_t *last_display_ns)
{
	const int64_t period = p->predicted_display_period_ns;
	int64_t wake = p->wake_up_time_ns;
	if (paced) {
		// The slot is now plus whatever svc_rule_pace_sleep returns for the client's deadline
		// grid. Taking the later of the two keeps a frame budget's delay from being shortened by
		// pacing.
		const int64_t slot = now_ns + svc_rule_pace_sleep(deadline_ns, now_ns, period);
		wake = slot > wake ? slot : wake;
	}
	int64_t display = wake + 2 * period;
	// Display times strictly increase per client. If a new prediction does not move past the
	// previous one, it is pushed 1 ns after it.
	if (display <= *last_display_ns) {
		display = *last_display_ns + 1;
	}
	p->wake_up_time_ns = wake;
	p->predicted_display_time_ns = display;
	*last_display_ns = display;
}

uint32_t
svc_rule_format_to_dxgi(uint32_t format, bool *known)
{
	*known = true;
	// Values already in the output set pass through unchanged, and each other listed input maps to
	// one of them. Anything else yields 28 with *known set to false.
	switch (format) {
	case 10:
	case 11:
	case 24:
	case 28:
	case 29:
	case 40:
	case 45:
	case 55:
	case 87:
	case 91: return format;
	case 37: return 28;
	case 43: return 29;
	case 44: return 87;
	case 50: return 91;
	case 64: return 24;
	case 97: return 10;
	case 129: return 45;
	case 130: return 40;
	default: *known = false; return 28;
	}
}

uint32_t
svc_rule_bytes_per_pixel(uint32_t dxgi_format)
{
	switch (dxgi_format) {
	case 10:
	case 11:
	case 13:
	case 20: return 8;
	case 55: return 2;
	case 61: return 1;
	default: return 4;
	}
}

uint64_t
svc_rule_allocation_size(uint32_t width, uint32_t height, uint32_t array_size, uint32_t dxgi_format)
{
	const uint64_t mib = 1024ull * 1024ull;
	// An array size of 0 counts as one layer. For example, 1920 x 1080 x 1 at 4 bytes is 8,294,400
	// bytes, which rounds up to 8 MiB (8,388,608).
	const uint64_t bytes = (uint64_t)width * height * (array_size == 0 ? 1 : array_size) *
	                       svc_rule_bytes_per_pixel(dxgi_format);
	return (bytes + mib - 1) / mib * mib;
}

// The name without its last " (k)" suffix, into out.
static void
base_name(const char *name, char *out, size_t size)
{
	snprintf(out, size, "%s", name);
	char *paren = strrchr(out, '(');
	// The cut is at the last '(' that follows a space, so "Editor (2)" becomes "Editor". A name
	// with no such parenthesis is kept whole.
	if (paren != NULL && paren > out && paren[-1] == ' ') {
		paren[-1] = '\0';
	}
}

void
svc_rule_slot_name(const char *window_title,
                   const char *application_name,
                   int slot_index,
                   const char *const *other_names,
                   uint32_t other_count,
                   char *out,
                   size_t out_size)
{
	char name[128];
	if (window_title != NULL && window_title[0] != '\0') {
		snprintf(name, sizeof(name), "%s", window_title);
	} else if (application_name != NULL && application_name[0] != '\0') {
		snprintf(name, sizeof(name), "%s", application_name);
	} else {
		snprintf(name, sizeof(name), "App %d", slot_index);
	}
	// Each byte outside printable ASCII becomes one '-', so a multi-byte UTF-8 character becomes
	// several dashes.
	for (char *c = name; *c != '\0'; c++) {
		if ((unsigned char)*c < ' ' || (unsigned char)*c > '~') {
			*c = '-';
		}
	}
	// For example, "Editor - notes.txt" becomes "Editor".
	char *sep = strstr(name, " - ");
	if (sep != NULL) {
		*sep = '\0';
	}
	uint32_t matches = 0;
	for (uint32_t i = 0; i < other_count; i++) {
		if (other_names[i] == NULL) {
			continue;
		}
		char other[128];
		base_name(other_names[i], other, sizeof(other));
		// Other slots are compared by their base name. With others "Editor" and "Editor (2)"
		// present, both match, so this slot becomes "Editor (3)".
		if (strcmp(other, name) == 0) {
			matches++;
		}
	}
	if (matches == 0) {
		snprintf(out, out_size, "%s", name);
	} else {
		snprintf(out, out_size, "%s (%u)", name, matches + 1);
	}
}

void
svc_rule_tiles(const kvb_device *head, uint32_t *out_columns, uint32_t *out_rows)
{
	*out_columns = 2;
	*out_rows = 1;
	if (head == NULL || head->hmd == NULL) {
		return;
	}
	const uint32_t idx = head->hmd->current_rendering_mode;
	// The index is checked against both the device's mode count and the array bound before
	// rendering_modes is read.
	if (idx >= head->rendering_mode_count || idx >= KVB_MAX_RENDERING_MODES) {
		return;
	}
	const kvb_rendering_mode *m = &head->rendering_modes[idx];
	// A mode that sets only one of the two tile counts keeps the 2 x 1 default.
	if (m->tile_columns != 0 && m->tile_rows != 0) {
		*out_columns = m->tile_columns;
		*out_rows = m->tile_rows;
	}
}

bool
svc_rule_is_device_loss(int32_t hr)
{
	const uint32_t u = (uint32_t)hr;
	return u == 0x887A0005u || u == 0x887A0006u || u == 0x887A0007u;
}

uint32_t
svc_rule_app_hwnd_latency(const char *value)
{
	if (value == NULL || value[0] == '\0') {
		return 2;
	}
	// The end pointer is not checked, so text without a number reads as 0 and gives 1.
	const long v = strtol(value, NULL, 10);
	if (v <= 0) {
		return 1;
	}
	return v > 3 ? 3 : (uint32_t)v;
}

bool
svc_rule_project_window_corners(const struct svc_window_projection *p, float out_corners[8], float out_w[4])
{
	const kvb_quat *q = &p->pose.orientation;
	// An orientation within 1e-4 of identity in every component returns false without writing the
	// outputs.
	if (fabsf(q->x) < 1e-4f && fabsf(q->y) < 1e-4f && fabsf(q->z) < 1e-4f && fabsf(q->w - 1.0f) < 1e-4f) {
		return false;
	}
	svc_rule_project_quad_corners(p, out_corners, out_w);
	return true;
}

void
svc_rule_project_quad_corners(const struct svc_window_projection *p, float out_corners[8], float out_w[4])
{
	const kvb_quat *q = &p->pose.orientation;
	float dm_w = p->display_w_m;
	float dm_h = p->display_h_m;
	float dp_w = (float)p->display_w_px;
	float dp_h = (float)p->display_h_px;
	// If any panel measure is non-positive or NaN, all four are replaced together, so metres and
	// pixels stay consistent.
	if (!(dm_w > 0.0f) || !(dm_h > 0.0f) || !(dp_w > 0.0f) || !(dp_h > 0.0f)) {
		dm_w = 0.7f;
		dm_h = 0.394f;
		dp_w = 3840.0f;
		dp_h = 2160.0f;
	}
	const float hw = p->width_m / 2.0f;
	const float hh = p->height_m / 2.0f;
	// The corners are built in the window's local frame in the order top-left, bottom-left,
	// top-right, bottom-right. They are then rotated and translated into display space.
	const kvb_vec3 local[4] = {{-hw, hh, 0.0f}, {-hw, -hh, 0.0f}, {hw, hh, 0.0f}, {hw, -hh, 0.0f}};
	for (int i = 0; i < 4; i++) {
		kvb_vec3 c;
		math_quat_rotate_vec3(q, &local[i], &c);
		c.x += p->pose.position.x;
		c.y += p->pose.position.y;
		c.z += p->pose.position.z;
		// w is the corner's depth in front of the eye. It is clamped at 0.01 m so a corner at or
		// behind the eye cannot divide by zero or flip sign.
		float w = p->eye.z - c.z;
		if (w < 0.01f) {
			w = 0.01f;
		}
		float x = c.x;
		float y = c.y;
		// A corner on the display plane, or an eye not in front of it, is used unprojected.
		// Otherwise the corner is moved along the ray from the eye to where that ray meets z = 0.
		if (fabsf(c.z) > 1e-4f && p->eye.z > 0.01f) {
			x = (c.x - p->eye.x) * p->eye.z / w + p->eye.x;
			y = (c.y - p->eye.y) * p->eye.z / w + p->eye.y;
		}
		// Metres become panel pixels centred on the panel, then a fraction of the canvas, then a
		// place in the tile. For example, with the fallback panel, x = 0 gives 1920 px; with
		// canvas 3840, tile width 1920 and column 1, that lands at 2880.
		out_corners[2 * i] = ((x * dp_w / dm_w + dp_w / 2.0f) / (float)p->canvas_w) * (float)p->tile_w +
		                     (float)(p->tile_col * p->tile_w);
		// The y axis is flipped, because display space grows upward while atlas rows grow
		// downward.
		out_corners[2 * i + 1] = ((dp_h / 2.0f - y * dp_h / dm_h) / (float)p->canvas_h) * (float)p->tile_h +
		                         (float)(p->tile_row * p->tile_h);
		out_w[i] = w;
	}
}
