/*
 * Pure rules kept apart from the device and window code: float-to-half conversion, a latency
 * estimate from frame times, the offsets a snapped window may take, and two log texts. weaver_half
 * picks the F16C instruction once per process when the processor has it, else the scalar
 * conversion.
 */
#include "weaver_rules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

uint16_t
weaver_half_scalar(float value)
{
	uint32_t f;
	memcpy(&f, &value, sizeof(f));
	const uint32_t sign = (f >> 16) & 0x8000u;
	const uint32_t exponent = (f >> 23) & 0xffu;
	uint32_t mantissa = f & 0x7fffffu;

	if (exponent == 0xffu) {
		// Infinity stays infinity; NaN keeps a quiet payload bit.
		return (uint16_t)(sign | 0x7c00u | (mantissa != 0 ? (0x200u | (mantissa >> 13)) : 0u));
	}
	// Rebias from the float's 127 to the half's 15: 1.0f has exponent 127, gives e 15 and encodes
	// as 0x3c00.
	int e = (int)exponent - 127 + 15;
	if (e >= 31) {
		return (uint16_t)(sign | 0x7c00u);
	}
	if (e <= 0) {
		// Subnormal half (or zero): shift the full mantissa into place and
		// round to nearest even on the bits shifted out.
		if (e < -10) {
			// Below 2^-25, which is under half the smallest subnormal (2^-24), the value rounds to
			// signed zero.
			return (uint16_t)sign;
		}
		mantissa |= 0x800000u;
		// Example: e 0 gives shift 14, and 2^-15 turns into 0x800000 >> 14 = 0x200, which is 512 ×
		// 2^-24.
		const int shift = 14 - e;
		uint32_t half = mantissa >> shift;
		const uint32_t rest = mantissa & ((1u << shift) - 1u);
		const uint32_t halfway = 1u << (shift - 1);
		if (rest > halfway || (rest == halfway && (half & 1u) != 0)) {
			half++;
		}
		return (uint16_t)(sign | half);
	}
	uint32_t half = ((uint32_t)e << 10) | (mantissa >> 13);
	const uint32_t rest = mantissa & 0x1fffu;
	// 0x1000 is half of the 13 dropped bits' range; an exact tie rounds to the even result.
	if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) {
		half++; // may carry into the exponent, up to infinity: correct
	}
	return (uint16_t)(sign | half);
}

// The target attribute lets the intrinsic compile without F16C enabled for the whole file; the
// function is called only after the CPU check.
__attribute__((target("f16c"))) static uint16_t
half_instruction(float value)
{
	return (uint16_t)_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT);
}

bool
weaver_half_has_instruction()
{
	// Queried once, then cached for every later call.
	static const bool has = __builtin_cpu_supports("f16c");
	return has;
}

uint16_t
weaver_half(float value)
{
	return weaver_half_has_instruction() ? half_instruction(value) : weaver_half_scalar(value);
}

uint64_t
weaver_latency_estimator::update(int64_t now, double tick_frequency, uint64_t frames)
{
	if (ticks.size() >= 10) {
		ticks.pop_front();
	}
	ticks.push_back(now);
	latest = now;
	const int64_t held = (int64_t)ticks.size();
	// Example: ten ticks 166667 apart at 1e7 per second give 1500003 / 10 = 150000 ticks, so the
	// period is 0.015 s. The first call holds one tick, so the period is 0.
	const double period = tick_frequency > 0.0 ? (double)((latest - ticks.front()) / held) / tick_frequency : 0.0;
	double us = ((double)frames * period + 1.0 / refresh_hz) * 1000000.0;
	// The negated test also caps NaN and infinity, such as when refresh_hz is 0.
	if (!(us < 150000.0)) {
		us = 150000.0;
	}
	// A now earlier than the oldest tick makes the period negative; the result is clamped to zero.
	if (us < 0.0) {
		us = 0.0;
	}
	return (uint64_t)us;
}

weaver_snap_range
weaver_snap_ranges(bool size_changes, int width, int height, int min_width, int min_height, int max_width,
                   int max_height)
{
	// By default each axis may shift by up to 2 pixels either way.
	weaver_snap_range r = {-2, 2, -2, 2};
	if (!size_changes) {
		return r;
	}
	r.x_min = std::max(-2, width - max_width);
	r.x_max = std::min(2, width - min_width);
	r.y_min = std::max(-2, height - max_height);
	r.y_max = std::min(2, height - min_height);
	// Example: min 500 and max 700 give x offsets [-2,2] at width 600 and [-2,1] at width 501. At
	// width 500 the range is [0,0].
	if (width == min_width || width == max_width) {
		r.x_min = r.x_max = 0;
	}
	if (height == min_height || height == max_height) {
		r.y_min = r.y_max = 0;
	}
	return r;
}

std::string
weaver_decision_text(bool needed, bool three_d, bool two_d, bool visible)
{
	std::string s = needed ? "Weaving is needed" : "Weaving is not needed";
	s += ": the 3d area ";
	s += three_d ? "intersects a 3d display" : "does not intersect a 3d display";
	s += two_d ? ", intersects a 2d display" : ", does not intersect a 2d display";
	// Occlusion is reported only when the area reaches the 3D display.
	if (three_d) {
		s += visible ? " and is not occluded." : " and is occluded.";
	}
	return s;
}

std::string
weaver_dpi_name(intptr_t context)
{
	// -1 to -5 are the predefined DPI_AWARENESS_CONTEXT values in Windows order.
	switch (context) {
	case -1: return "UNAWARE";
	case -2: return "SYSTEM_AWARE";
	case -3: return "PER_MONITOR_AWARE";
	case -4: return "PER_MONITOR_AWARE_V2";
	case -5: return "UNAWARE_GDISCALED";
	default: return "UNKNOWN: " + std::to_string((long long)context);
	}
}
