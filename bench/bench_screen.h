// What the benchmarks that present share: a window's woven picture as the
// screen shows it. The client area is copied from the screen (as the main
// job copies the service's window) and a grid of points inside it must all
// be the anaglyph of the benchmark's two views (bench::anaglyph_pixel).
#pragma once

#include "bench_report.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The points of a 3 x 3 grid inside the client area of hwnd, copied from the
// screen, as R, G, B per point; empty (and why) when the copy failed.
inline std::vector<uint8_t>
screen_points(HWND hwnd, std::string *why)
{
	RECT rc;
	if (hwnd == nullptr || !IsWindow(hwnd) || !GetClientRect(hwnd, &rc) || rc.right < 3 || rc.bottom < 3) {
		*why = "the window has no client area";
		return {};
	}
	POINT origin = {0, 0};
	ClientToScreen(hwnd, &origin);
	const int w = rc.right, h = rc.bottom;
	std::vector<uint8_t> out;
	HDC screen = GetDC(nullptr);
	HDC mem = CreateCompatibleDC(screen);
	BITMAPINFO bi = {};
	bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
	bi.bmiHeader.biWidth = w;
	bi.bmiHeader.biHeight = -h; // top-down
	bi.bmiHeader.biPlanes = 1;
	bi.bmiHeader.biBitCount = 32;
	bi.bmiHeader.biCompression = BI_RGB;
	void *bits = nullptr;
	HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
	if (bmp != nullptr && bits != nullptr) {
		HGDIOBJ old = SelectObject(mem, bmp);
		if (BitBlt(mem, 0, 0, w, h, screen, origin.x, origin.y, SRCCOPY)) {
			GdiFlush();
			const auto *px = static_cast<const uint8_t *>(bits); // B G R x
			for (int gy = 1; gy <= 3; gy++) {
				for (int gx = 1; gx <= 3; gx++) {
					const uint8_t *p = px + (static_cast<size_t>(h * gy / 4) * w + w * gx / 4) * 4;
					out.insert(out.end(), {p[2], p[1], p[0]});
				}
			}
		} else {
			*why = "the screen could not be copied";
		}
		SelectObject(mem, old);
	} else {
		*why = "no bitmap for the copy";
	}
	if (bmp != nullptr) {
		DeleteObject(bmp);
	}
	DeleteDC(mem);
	ReleaseDC(nullptr, screen);
	return out;
}

// Whether every grid point of hwnd's picture on the screen passes want
// (bool(uint8_t r, uint8_t g, uint8_t b)) within wait_ms (the window system
// may show a present a moment after it returned); why names the first point
// that did not.
template <typename Want>
bool
window_shows(HWND hwnd, Want want, double wait_ms, std::string *why)
{
	const double start = now_ms();
	for (;;) {
		const std::vector<uint8_t> p = screen_points(hwnd, why);
		bool all = !p.empty();
		for (size_t i = 0; all && i < p.size(); i += 3) {
			if (!want(p[i], p[i + 1], p[i + 2])) {
				all = false;
				char buf[96];
				std::snprintf(buf, sizeof(buf), "the window shows %u,%u,%u at grid point %zu", p[i], p[i + 1],
				              p[i + 2], i / 3);
				*why = buf;
			}
		}
		if (all) {
			why->clear();
			return true;
		}
		if (now_ms() - start > wait_ms) {
			return false;
		}
		Sleep(10);
	}
}

// One output sample of the checks: hwnd's picture on the screen passes want
// within a second; what names the window in the failure.
template <typename Want>
void
sample_window(checks &c, HWND hwnd, Want want, const std::string &what)
{
	std::string why;
	const bool ok = window_shows(hwnd, want, 1000.0, &why);
	c.sample(ok, what + ": " + why);
}

// The same for the anaglyph of the benchmark's warm left and cool right
// views.
inline void
sample_window_anaglyph(checks &c, HWND hwnd, const std::string &what)
{
	sample_window(c, hwnd, anaglyph_pixel, what);
}

} // namespace bench
