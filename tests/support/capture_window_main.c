// hvn_capture_window: saves what a window shows on screen as a PNG file, for
// the main job (the woven output as the output window presents it).
//   hvn_capture_window CLASS OUT.png [WAIT_MS]
// Waits up to WAIT_MS (default 5000) for a visible top-level window of the
// window class CLASS, copies its client area from the screen and writes it
// with full alpha. Exit code 1 when there is no such window or the copy or
// the file fails.
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <stb_image_write.h>

static int
capture(HWND hwnd, const wchar_t *out_path)
{
	RECT rc;
	if (!GetClientRect(hwnd, &rc) || rc.right <= 0 || rc.bottom <= 0) {
		fprintf(stderr, "hvn_capture_window: the window has no client area\n");
		return 1;
	}
	POINT origin = {0, 0};
	ClientToScreen(hwnd, &origin);
	const int w = rc.right, h = rc.bottom;
	HDC screen = GetDC(NULL);
	HDC mem = CreateCompatibleDC(screen);
	BITMAPINFO bi = {0};
	bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
	bi.bmiHeader.biWidth = w;
	bi.bmiHeader.biHeight = -h; // top-down
	bi.bmiHeader.biPlanes = 1;
	bi.bmiHeader.biBitCount = 32;
	bi.bmiHeader.biCompression = BI_RGB;
	void *bits = NULL;
	HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
	int result = 1;
	if (bmp != NULL && bits != NULL) {
		HGDIOBJ old = SelectObject(mem, bmp);
		if (BitBlt(mem, 0, 0, w, h, screen, origin.x, origin.y, SRCCOPY)) {
			GdiFlush();
			// BGRX to RGBA.
			uint8_t *px = bits;
			for (int i = 0; i < w * h; i++) {
				uint8_t b = px[i * 4 + 0];
				px[i * 4 + 0] = px[i * 4 + 2];
				px[i * 4 + 2] = b;
				px[i * 4 + 3] = 255;
			}
			char path[MAX_PATH * 3];
			if (WideCharToMultiByte(CP_UTF8, 0, out_path, -1, path, sizeof(path), NULL, NULL) > 0 &&
			    stbi_write_png(path, w, h, 4, px, w * 4) != 0) {
				printf("hvn_capture_window: %dx%d at (%ld,%ld) saved to %ls\n", w, h, origin.x, origin.y, out_path);
				result = 0;
			} else {
				fprintf(stderr, "hvn_capture_window: cannot write %ls\n", out_path);
			}
		} else {
			fprintf(stderr, "hvn_capture_window: BitBlt failed (error %lu)\n", GetLastError());
		}
		SelectObject(mem, old);
		DeleteObject(bmp);
	} else {
		fprintf(stderr, "hvn_capture_window: no bitmap of %dx%d\n", w, h);
	}
	DeleteDC(mem);
	ReleaseDC(NULL, screen);
	return result;
}

int
wmain(int argc, wchar_t **argv)
{
	if (argc < 3 || argc > 5) {
		fprintf(stderr, "usage: hvn_capture_window CLASS OUT.png [WAIT_MS [TITLE]]\n");
		return 2;
	}
	long wait_ms = argc >= 4 ? wcstol(argv[3], NULL, 10) : 5000;
	// With a title, only the window of that class and title: the service
	// keeps hidden windows of the same class beside the one it presents to.
	const wchar_t *title = argc == 5 ? argv[4] : NULL;
	for (long waited = 0;; waited += 50) {
		HWND hwnd = FindWindowW(argv[1], title);
		if (hwnd != NULL && IsWindowVisible(hwnd)) {
			return capture(hwnd, argv[2]);
		}
		if (waited >= wait_ms) {
			fprintf(stderr, "hvn_capture_window: no visible window of class %ls%s%ls\n", argv[1],
			        title != NULL ? " titled " : "", title != NULL ? title : L"");
			return 1;
		}
		Sleep(50);
	}
}
