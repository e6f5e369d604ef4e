// The panel as a person sees it: pictures of its window taken from the
// screen by the test support's capture program (hvn_capture_window), and
// what the page drew where (through the page's line observer).
#pragma once

#include "panel_app.h"
#include "panel_window.h"

#include <functional>
#include <string>
#include <vector>

namespace panel_test {

struct drawn_line
{
	std::string text;
	float rgba[4];
	float x0, y0, x1, y1;
};

// Collects the lines of the frames the page draws while attached.
class page_lines
{
public:
	void
	attach(panel_app *app);
	// The lines of the last frame drawn.
	const std::vector<drawn_line> &
	last() const
	{
		return last_;
	}
	// The first line of the last frame that begins with prefix; NULL when none.
	const drawn_line *
	find(const std::string &prefix) const;
	// Starts a new frame's list.
	void
	next_frame()
	{
		last_.clear();
	}

private:
	std::vector<drawn_line> last_;
};

struct picture
{
	int width = 0, height = 0;
	std::vector<unsigned char> rgba; // top row first
	bool
	empty() const
	{
		return rgba.empty();
	}
	// Pixels inside the rectangle within tolerance of colour (0..1 floats).
	int
	count(const float colour[4], float x0, float y0, float x1, float y1, int tolerance = 24) const;
	int
	count(const float colour[4], int tolerance = 24) const
	{
		return count(colour, 0, 0, (float)width, (float)height, tolerance);
	}
};

// Runs the capture program on the first visible window of class SDL_app and
// reads the picture it saved to path; while it runs, between_polls is called
// every few milliseconds (to keep an in-process window drawing). Empty on
// failure, with the reason in *why. Gives up after 60 s.
picture
capture_panel(const std::string &path, const std::function<void()> &between_polls, std::string *why);

// capture_panel on the panel's own window in this process, which keeps
// drawing (into lines) while the picture is taken.
picture
capture_own_window(panel_window *w, page_lines *lines, const std::string &path, std::string *why);

// Draws frames of the window for about ms milliseconds.
void
run_frames(panel_window *w, page_lines *lines, int ms);

} // namespace panel_test
