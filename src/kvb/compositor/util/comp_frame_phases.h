// Frame phases: where one compositor road's frame spends its time (waiting
// for a lock, composing, pacing, weaving, presenting, waiting for the GPU),
// summed over a one-second window and written as one "[FRAME_PHASES]" line
// per window, in milliseconds per frame. On with HVN_FRAME_STAGE_TIMING, off
// (every call returns at once) otherwise. One record per road and thread:
// the record is not locked.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

#define COMP_FRAME_PHASES_MAX 8
#define COMP_FRAME_PHASES_WINDOW_NS 1000000000ll

struct comp_frame_phases
{
	//! The road's name on the line, and its phases' names (count of them).
	const char *site;
	const char *const *names;
	uint32_t count;
	//! 1 on, 0 off; comp_frame_phases_init sets it from the option.
	int32_t enabled;
	//! The current frame: when its last phase ended (0: no frame open).
	int64_t mark_ns;
	int64_t frame[COMP_FRAME_PHASES_MAX];
	//! The window: its start, frames and sums.
	int64_t window_start_ns;
	uint32_t frames;
	int64_t sums[COMP_FRAME_PHASES_MAX];
};

// Names the road and its phases (at most COMP_FRAME_PHASES_MAX; more are
// ignored) and reads the option once per process.
void
comp_frame_phases_init(struct comp_frame_phases *p, const char *site, const char *const *names, uint32_t count);

// Opens a frame at now_ns (an open one is dropped).
void
comp_frame_phases_begin(struct comp_frame_phases *p, int64_t now_ns);

// The time since the frame's last mark goes to phase; a phase past the named
// ones skips that time, a mark outside a frame does nothing.
void
comp_frame_phases_mark(struct comp_frame_phases *p, uint32_t phase, int64_t now_ns);

// Closes the frame into the window. When the window has lasted its second,
// writes its line into out (cap bytes), starts the next window and returns
// true; the caller logs the line.
bool
comp_frame_phases_end(struct comp_frame_phases *p, int64_t now_ns, char *out, size_t cap);

// As comp_frame_phases_end, and the line goes to the log at warning level.
void
comp_frame_phases_end_and_log(struct comp_frame_phases *p, int64_t now_ns);

KVB_EXTERN_C_END
