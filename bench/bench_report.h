// What the compositor benchmarks share: the books of checked frames, the
// output-pattern check and the report, which prints ratios only when every
// timed frame succeeded and the sampled output shows the woven pattern.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline double
now_ms()
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every timed frame and every output sample goes through here.
struct checks
{
	int frames = 0;  // timed frames (or baseline passes) checked
	int failed = 0;  // of which failed
	int samples = 0; // output samples taken
	int samples_wrong = 0;
	std::string first_failure;

	void
	frame(bool ok, const char *what)
	{
		frames++;
		if (!ok) {
			failed++;
			if (first_failure.empty()) {
				first_failure = what;
			}
		}
	}
	void
	sample(bool ok, const std::string &what)
	{
		samples++;
		if (!ok) {
			samples_wrong++;
			if (first_failure.empty()) {
				first_failure = what;
			}
		}
	}
	bool ok() const { return failed == 0 && samples > 0 && samples_wrong == 0; }
};

// The anaglyph of the benchmark's views: the left view is warm (high red,
// low blue), the right one cool (low red, high blue), so a woven pixel takes
// red from the left and green and blue from the right: red and blue both
// high, green below both. A frame showing one view only, nothing, or a flat
// clear colour fails.
inline bool
anaglyph_pixel(uint8_t r, uint8_t g, uint8_t b)
{
	return r > 128 && b > 128 && g < r && g < b;
}

// Milliseconds per frame of the four measures, taken in alternating blocks
// of one run.
struct figures
{
	double copy = 0.0;          // copy of the atlas's content box
	double minimal = 0.0;       // the minimal passes of the frame
	double compose_weave = 0.0; // the compositor's draw and weave, no acquire or present
	double whole = 0.0;         // the whole frame: wait, compose, weave, acquire, present
};

// Prints the figures and, when everything was checked, the ratios; returns
// false (and prints why) otherwise.
inline bool
report(const figures &f, const checks &c)
{
	std::printf("  checked: %d/%d timed frames and passes succeeded, %d/%d output samples woven\n",
	            c.frames - c.failed, c.frames, c.samples - c.samples_wrong, c.samples);
	std::printf("  copy of the content box:        %8.3f ms\n", f.copy);
	std::printf("  minimal passes:                 %8.3f ms\n", f.minimal);
	std::printf("  compose+weave (no present):     %8.3f ms\n", f.compose_weave);
	std::printf("  whole frame (wait to present):  %8.3f ms\n", f.whole);
	if (!c.ok() || f.copy <= 0.0 || f.minimal <= 0.0) {
		std::printf("  NO RATIO: %s\n", !c.first_failure.empty() ? c.first_failure.c_str()
		                                : c.samples == 0       ? "no output sample was taken"
		                                                       : "a baseline took no time");
		return false;
	}
	std::printf("  compose+weave / minimal passes: %6.2fx  (goal: at most 1.5x)\n", f.compose_weave / f.minimal);
	std::printf("  compose+weave / copy:           %6.2fx  (goal on a GPU: at most 2x)\n", f.compose_weave / f.copy);
	std::printf("  whole frame / minimal passes:   %6.2fx\n", f.whole / f.minimal);
	std::printf("  whole frame / copy:             %6.2fx\n", f.whole / f.copy);
	return true;
}

} // namespace bench
