// The Vulkan weaver's rules that need no device, window or SDK: half-float
// conversion for the stamp texture, the frame-rate latency estimate, the
// snap ranges of a moved window, and the texts of the weaving decision and
// of DPI-awareness contexts. Kept apart so tests pin them with tables.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

// IEEE 754 half precision, rounding to nearest even (overflow to infinity,
// NaN stays NaN, tiny values to subnormals or zero). The scalar form; the
// weaver uses the processor's conversion instruction when it has one, which
// must agree with this.
uint16_t
weaver_half_scalar(float value);
// The processor's conversion when available, else the scalar one.
uint16_t
weaver_half(float value);
// Whether weaver_half uses the processor's conversion.
bool
weaver_half_has_instruction();

// The latency estimated from the last frames' period and the panel's
// refresh rate.
struct weaver_latency_estimator
{
	double refresh_hz = 60.0;
	std::deque<int64_t> ticks;
	int64_t latest = 0;

	// Adds the frame at `now` (ticks of `tick_frequency` per second) and
	// answers (frames × period + 1 / refresh) in microseconds, at most
	// 150000. The period divides by the number of ticks held, not the number
	// of intervals: a steady interval T gives 0.9 T once ten are held.
	uint64_t
	update(int64_t now, double tick_frequency, uint64_t frames);
};

// Offsets SnapToPhase may move a window by, on each axis.
struct weaver_snap_range
{
	int x_min, x_max, y_min, y_max;
};

// Ranges for a move; with a size change, limited so that the window stays
// within its minimum and maximum tracking sizes (an axis at either limit
// does not move).
weaver_snap_range
weaver_snap_ranges(bool size_changes, int width, int height, int min_width, int min_height, int max_width,
                   int max_height);

// The log line of a weaving decision.
std::string
weaver_decision_text(bool needed, bool three_d, bool two_d, bool visible);

// Name of a DPI-awareness context value (-1 to -5), else "UNKNOWN: <value>".
std::string
weaver_dpi_name(intptr_t context);
