/*
 * Gives tests two views of the panel: what its page drew and where, and a picture of its window
 * taken from the screen. page_lines::attach installs a line observer that appends each drawn line
 * (text, colour, rectangle) to a list until next_frame clears it. The app keeps a pointer to the
 * page_lines, so that object must stay alive while the app draws. capture_panel runs a separate
 * capture program and loads the PNG it saves into a picture, calling between_polls while it waits.
 * capture_own_window and run_frames both drive the same pump, clear and render cycle, so the lines
 * always belong to the latest frame.
 */
#include "panel_screen.h"

#include "child_process.h"

#include <windows.h>

#include <stb_image.h>

#include <cmath>
#include <cstdlib>

namespace panel_test {

void
page_lines::attach(panel_app *app)
{
	app->line_observer = [](void *user, const char *text, const float rgba[4], float x0, float y0, float x1,
	                        float y1) {
		drawn_line l;
		l.text = text;
		for (int i = 0; i < 4; i++) {
			l.rgba[i] = rgba[i];
		}
		l.x0 = x0;
		l.y0 = y0;
		l.x1 = x1;
		l.y1 = y1;
		static_cast<page_lines *>(user)->last_.push_back(l);
	};
	app->line_observer_user = this;
}

const drawn_line *
page_lines::find(const std::string &prefix) const
{
	for (const drawn_line &l : last_) {
		// rfind with position 0 only matches at the start, so this is a prefix test; an empty
		// prefix matches the first line.
		if (l.text.rfind(prefix, 0) == 0) {
			return &l;
		}
	}
	return nullptr;
}

int
picture::count(const float colour[4], float x0, float y0, float x1, float y1, int tolerance) const
{
	int want[3];
	for (int i = 0; i < 3; i++) {
		// Colour is scaled from 0..1 to 0..255 and rounded, e.g. 0.9 gives 229.5, which rounds to
		// 230; alpha is ignored.
		want[i] = (int)std::lround(colour[i] * 255.0f);
	}
	int n = 0;
	// The rectangle is clipped to the picture, with the start truncated and the end rounded up,
	// e.g. x0 10.7 and x1 20.2 cover columns 10 to 20.
	for (int y = std::max(0, (int)y0); y < std::min(height, (int)std::ceil(y1)); y++) {
		for (int x = std::max(0, (int)x0); x < std::min(width, (int)std::ceil(x1)); x++) {
			const unsigned char *p = &rgba[((size_t)y * width + x) * 4];
			if (std::abs(p[0] - want[0]) <= tolerance && std::abs(p[1] - want[1]) <= tolerance &&
			    std::abs(p[2] - want[2]) <= tolerance) {
				n++;
			}
		}
	}
	return n;
}

picture
capture_panel(const std::string &path, const std::function<void()> &between_polls, std::string *why)
{
	picture pic;
	// Deleted first so that a file left by an earlier run is not read as this capture.
	DeleteFileA(path.c_str());
	std::wstring cmd = L"\"" + hvn_test::widen(hvn_test::exe_folder() + "\\hvn_capture_window.exe") +
	                   L"\" SDL_app \"" + hvn_test::widen(path) + L"\" 20000";
	STARTUPINFOW si = {};
	si.cb = sizeof(si);
	PROCESS_INFORMATION pi = {};
	if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
		*why = "cannot start hvn_capture_window: " + std::to_string(GetLastError());
		return pic;
	}
	CloseHandle(pi.hThread);
	bool ended = false;
	// The 60000 counts only the 15 ms waits, so time spent in between_polls makes the real limit
	// longer.
	for (int waited = 0; waited < 60000; waited += 15) {
		if (WaitForSingleObject(pi.hProcess, 15) == WAIT_OBJECT_0) {
			ended = true;
			break;
		}
		if (between_polls) {
			between_polls();
		}
	}
	DWORD code = 1;
	if (!ended) {
		TerminateProcess(pi.hProcess, 1);
		WaitForSingleObject(pi.hProcess, 5000);
	}
	GetExitCodeProcess(pi.hProcess, &code);
	CloseHandle(pi.hProcess);
	if (!ended || code != 0) {
		*why = ended ? "hvn_capture_window failed with " + std::to_string(code) : "hvn_capture_window did not end";
		return pic;
	}
	int channels = 0;
	// Asking for 4 channels gives RGBA whatever the file holds, which is why the copy below is
	// width*height*4 bytes.
	unsigned char *data = stbi_load(path.c_str(), &pic.width, &pic.height, &channels, 4);
	if (data == nullptr) {
		*why = "cannot read " + path;
		return pic;
	}
	pic.rgba.assign(data, data + (size_t)pic.width * pic.height * 4);
	stbi_image_free(data);
	return pic;
}

picture
capture_own_window(panel_window *w, page_lines *lines, const std::string &path, std::string *why)
{
	return capture_panel(
	    path,
	    [&] {
		    panel_window_pump(w);
		    lines->next_frame();
		    panel_render_frame(w);
	    },
	    why);
}

void
run_frames(panel_window *w, page_lines *lines, int ms)
{
	// The pointer away from the window: a tooltip must not cover the lines a
	// test looks at.
	SetCursorPos(0, 0);
	// Frames come in 16 ms steps, e.g. ms 50 draws 4 frames (t = 0, 16, 32, 48).
	for (int t = 0; t < ms; t += 16) {
		panel_window_pump(w);
		if (lines != nullptr) {
			lines->next_frame();
		}
		panel_render_frame(w);
		Sleep(16);
	}
}

} // namespace panel_test
