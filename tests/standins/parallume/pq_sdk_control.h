// What tests use to steer the SDK stand-in that the Vulkan weaver links
// against: the weaving library's values, the trackers' answers, and what the
// stand-in recorded. Plain C names, so that a test resolves them with
// GetProcAddress from the stand-in it loaded and never imports a stand-in at
// load time. Included by the Microsoft-ABI stand-ins too (no C++ library).
#pragma once

#include <stdint.h>

#ifdef PQ_SDK_BUILDING
#define PQ_SDK_CONTROL_API extern "C" __declspec(dllexport)
#else
#define PQ_SDK_CONTROL_API extern "C"
#endif

// The weaving library's answers (TrovaneWeaving.dll).
struct pq_sdk_trovane_config
{
	// LoadTexture fails for the kinds whose bit is set (1 CorrectionA, 2 CorrectionB).
	unsigned missing_textures = 0;
	// Channels of the correction textures (4, 2 or 1 are valid).
	int channels = 4;
	// Entries of the pixel-layout stamp's grid A (and B): one, or a grid
	// `stamp_width` wide and 1 high.
	int stamp_width = 1;
	// One entry of grid A (by index, -1 none) that moves every channel by
	// one whole pixel of phase: the columns it covers swap their views.
	int stamp_shifted_entry = -1;
	// GetPixelLayoutStamp throws (a std::runtime_error, after filling grid A).
	bool stamp_throws = false;
	int behavior_when_not_tracking = 0;
	float xtalk = 0.0f;
	float xtalk_dynamic = 0.0f;
	float filter_slope = 8.0f;
};

// The last SnapToPhase call.
struct pq_sdk_snap_call
{
	int start_x, start_y, x, y;
	int x_min, x_max, y_min, y_max;
	int form; // 9 or 6 arguments; 0 = none yet
};

PQ_SDK_CONTROL_API void
pq_sdk_trovane_set(const pq_sdk_trovane_config *config);
PQ_SDK_CONTROL_API void
pq_sdk_trovane_last_snap(pq_sdk_snap_call *call);
PQ_SDK_CONTROL_API int
pq_sdk_trovane_reconfigure_count();
// Number of serials last handed to SetDeviceSerialNumbers.
PQ_SDK_CONTROL_API int
pq_sdk_trovane_serial_count();
// Serial `index` of that call into out (cut to size - 1 characters,
// terminated); its whole length, or -1 when there is none.
PQ_SDK_CONTROL_API int
pq_sdk_trovane_serial(int index, char *out, int size);
// The last SetGlobalParameters (x, y, z).
PQ_SDK_CONTROL_API void
pq_sdk_trovane_last_global_parameters(float out[3]);
// Correction textures LoadTexture handed out and FreeTexture has not had back.
PQ_SDK_CONTROL_API int
pq_sdk_trovane_live_textures();

// The trackers (ParallumeFaceTrackers.dll): the eyes every prediction
// answers, and the latency of the last prediction of each tracker.
PQ_SDK_CONTROL_API void
pq_sdk_trackers_set_eyes(const double left[3], const double right[3]);
PQ_SDK_CONTROL_API uint64_t
pq_sdk_trackers_last_eye_latency();
PQ_SDK_CONTROL_API uint64_t
pq_sdk_trackers_last_viewer_latency();
// Most eye predictions ever running at once (a caller that serialises its
// predictions sees 1).
PQ_SDK_CONTROL_API int
pq_sdk_trackers_max_concurrent_predictions();

// The log (ParallumeCore.dll): lines since the last clear, as "I: text",
// "W: text" or "E: text"; the number of lines containing `text`.
PQ_SDK_CONTROL_API int
pq_sdk_log_count(const char *text);
PQ_SDK_CONTROL_API void
pq_sdk_log_clear();
// The last line into out (cut to size - 1 characters, terminated); its
// whole length, or -1 when there is none.
PQ_SDK_CONTROL_API int
pq_sdk_log_last(char *out, int size);
// Monitor refresh rate the stand-in reports (0: the desktop's).
PQ_SDK_CONTROL_API void
pq_sdk_set_refresh_rate(double hz);
// Every Microsoft-ABI stand-in library (ParallumeCore, ParallumeDirectX,
// TrovaneWeaving, ...), each of its own: the std::exception objects it made
// that were destroyed so far, and the copies of their messages still on the
// C runtime's heap (a thrown exception nobody destroyed keeps its copy).
PQ_SDK_CONTROL_API long
pq_sdk_exceptions_destroyed();
PQ_SDK_CONTROL_API long
pq_sdk_exception_messages_live();
// ParallumeCore's window objects (PQ::Window2) and their shared-pointer
// control blocks still alive.
PQ_SDK_CONTROL_API long
pq_sdk_live_windows();
PQ_SDK_CONTROL_API long
pq_sdk_live_window_blocks();
