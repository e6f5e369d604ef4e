// The workspace policy's small decisions (comp_d3d11_service_multi_rules.h).
#include "comp_d3d11_service_multi_rules.h"

#include <string.h>

struct svc_auto_mode
svc_rule_auto_mode(bool was_capture,
                   bool is_capture,
                   uint32_t mode_count,
                   uint32_t current_mode,
                   bool current_is_3d,
                   uint32_t last_3d_mode)
{
	struct svc_auto_mode r = {false, 0, last_3d_mode};
	// No change of capture state, no modes, or an out-of-range current mode returns with no flip
	// and last_3d_mode unchanged.
	if (was_capture == is_capture || mode_count == 0 || current_mode >= mode_count) {
		return r;
	}
	if (is_capture) {
		if (current_is_3d) {
			// Entering from a 2D mode keeps the older remembered 3D mode, so leaving goes back to
			// that 3D mode and not to the 2D one.
			r.last_3d_mode = current_mode;
		}
		r.target = 0;
	} else {
		r.target = r.last_3d_mode;
	}
	// A remembered mode at or beyond mode_count still sets target but gives no flip.
	r.flip = r.target < mode_count;
	return r;
}

struct svc_resize_box
svc_rule_app_window_box(uint32_t panel_w, uint32_t panel_h, uint32_t rect_w, uint32_t rect_h)
{
	if (panel_w == 0 || panel_h == 0) {
		panel_w = 3840;
		panel_h = 2160;
	}
	struct svc_resize_box b;
	b.width = (int32_t)rect_w;
	b.height = (int32_t)rect_h;
	// Signed arithmetic gives a rectangle wider than the panel a negative origin: 4000 px on 3840
	// gives x -80.
	b.x = ((int32_t)panel_w - b.width) / 2;
	b.y = ((int32_t)panel_h - b.height) / 2;
	return b;
}

static int32_t
metres_to_px(float metres, uint32_t dpi, int32_t least)
{
	// Example: 0.5 m at 96 dpi is about 1889.8 px, which rounds to 1890.
	const double px = (double)metres / 0.0254 * (double)dpi;
	const int32_t v = px > 0.0 ? (int32_t)(px + 0.5) : 0;
	return v < least ? least : v;
}

struct svc_resize_box
svc_rule_capture_window_box(float width_m, float height_m, uint32_t dpi)
{
	const uint32_t d = dpi != 0 ? dpi : 96;
	struct svc_resize_box b = {0, 0, metres_to_px(width_m, d, 200), metres_to_px(height_m, d, 150)};
	return b;
}

static LONG
absolute(int32_t client, int32_t target_origin, int32_t virtual_origin, int32_t virtual_size)
{
	// Absolute coordinates span 0..65535 over the virtual desktop; dividing by size - 1 maps the
	// last pixel to 65535, so x 1919 on a 1920-wide desktop at origin 0 gives 65535.
	const float span = virtual_size > 1 ? (float)(virtual_size - 1) : 1.0f;
	return (LONG)((float)(client + target_origin - virtual_origin) * (65535.0f / span));
}

static DWORD
button_flag(uint32_t message)
{
	switch (message) {
	case WM_LBUTTONDOWN: return MOUSEEVENTF_LEFTDOWN;
	case WM_LBUTTONUP: return MOUSEEVENTF_LEFTUP;
	case WM_RBUTTONDOWN: return MOUSEEVENTF_RIGHTDOWN;
	case WM_RBUTTONUP: return MOUSEEVENTF_RIGHTUP;
	case WM_MBUTTONDOWN: return MOUSEEVENTF_MIDDLEDOWN;
	case WM_MBUTTONUP: return MOUSEEVENTF_MIDDLEUP;
	default: return 0;
	}
}

// One event's input; false when it is not forwarded.
static bool
build_one(const struct svc_queued_input *e, const struct svc_input_frame *f, INPUT *in)
{
	memset(in, 0, sizeof(*in));
	switch (e->message) {
	case WM_KEYDOWN:
	case WM_SYSKEYDOWN:
	case WM_KEYUP:
	case WM_SYSKEYUP:
		in->type = INPUT_KEYBOARD;
		in->ki.wVk = (WORD)e->wparam;
		// The scan code comes from bits 16..23 of the key data, and the extended-key flag from bit
		// 24.
		in->ki.wScan = (WORD)((e->lparam >> 16) & 0xFF);
		in->ki.dwFlags = ((e->lparam >> 24) & 1) != 0 ? KEYEVENTF_EXTENDEDKEY : 0;
		if (e->message == WM_KEYUP || e->message == WM_SYSKEYUP) {
			in->ki.dwFlags |= KEYEVENTF_KEYUP;
		}
		return true;
	case WM_CHAR:
	case WM_SYSCHAR:
		in->type = INPUT_KEYBOARD;
		// Characters are sent as Unicode, with the code unit in wScan and no virtual key.
		in->ki.wVk = 0;
		in->ki.wScan = (WORD)e->wparam;
		in->ki.dwFlags = KEYEVENTF_UNICODE;
		return true;
	default: break;
	}
	const DWORD button = button_flag(e->message);
	const bool release = e->message == WM_LBUTTONUP || e->message == WM_RBUTTONUP || e->message == WM_MBUTTONUP;
	// Every message other than a move or a left, right or middle button message gives no input.
	if (e->message != WM_MOUSEMOVE && button == 0) {
		return false;
	}
	const bool positioned = e->x >= 0;
	// A release without a position is still sent, without move flags, so the button is released.
	if (!positioned && !release) {
		return false;
	}
	in->type = INPUT_MOUSE;
	in->mi.dwFlags = button;
	if (positioned) {
		in->mi.dwFlags |= MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
		in->mi.dx = absolute(e->x, f->target_x, f->virtual_x, f->virtual_w);
		in->mi.dy = absolute(e->y, f->target_y, f->virtual_y, f->virtual_h);
	}
	return true;
}

uint32_t
svc_rule_forward_inputs(const struct svc_queued_input *events,
                        uint32_t count,
                        const struct svc_input_frame *frame,
                        INPUT *out,
                        uint32_t max)
{
	uint32_t n = 0;
	// Building stops once max inputs exist, dropping later events; skipped events use no output
	// entry.
	for (uint32_t i = 0; i < count && n < max; i++) {
		if (build_one(&events[i], frame, &out[n])) {
			n++;
		}
	}
	return n;
}
