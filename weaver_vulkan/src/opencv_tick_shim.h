// The two functions of OpenCV's tick counter that the frame-rate estimate
// uses, with OpenCV's meaning on Windows: the performance counter and its
// frequency. OpenCV itself is not a dependency of ours for two functions.
#pragma once

#include <windows.h>

#include <cstdint>

namespace cv {

inline int64_t
getTickCount()
{
	LARGE_INTEGER now;
	QueryPerformanceCounter(&now);
	return (int64_t)now.QuadPart;
}

inline double
getTickFrequency()
{
	LARGE_INTEGER frequency;
	QueryPerformanceFrequency(&frequency);
	return (double)frequency.QuadPart;
}

} // namespace cv
