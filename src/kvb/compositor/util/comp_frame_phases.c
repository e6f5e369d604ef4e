// Frame phases of a compositor road (see comp_frame_phases.h).
#include "comp_frame_phases.h"

#include "util/u_debug.h"
#include "util/u_logging.h"

#include <stdio.h>
#include <string.h>

// Defines debug_get_bool_option_frame_phases, which reads HVN_FRAME_STAGE_TIMING on its first call
// and returns the cached answer after that.
DEBUG_GET_ONCE_BOOL_OPTION(frame_phases, "HVN_FRAME_STAGE_TIMING", false)

void
comp_frame_phases_init(struct comp_frame_phases *p, const char *site, const char *const *names, uint32_t count)
{
	memset(p, 0, sizeof(*p));
	p->site = site;
	p->names = names;
	p->count = count < COMP_FRAME_PHASES_MAX ? count : COMP_FRAME_PHASES_MAX;
	p->enabled = debug_get_bool_option_frame_phases() ? 1 : 0;
}

void
comp_frame_phases_begin(struct comp_frame_phases *p, int64_t now_ns)
{
	if (p->enabled == 0) {
		return;
	}
	memset(p->frame, 0, sizeof(p->frame));
	p->mark_ns = now_ns;
}

void
comp_frame_phases_mark(struct comp_frame_phases *p, uint32_t phase, int64_t now_ns)
{
	// mark_ns 0 is the no-frame state left by init and by end, so marks before begin or after end
	// are ignored.
	if (p->enabled == 0 || p->mark_ns == 0) {
		return;
	}
	// Time accrues only when the clock moved forward and the phase is named; the mark still
	// advances, so skipped time is lost rather than charged to the next phase.
	if (phase < p->count && now_ns > p->mark_ns) {
		p->frame[phase] += now_ns - p->mark_ns;
	}
	p->mark_ns = now_ns;
}

bool
comp_frame_phases_end(struct comp_frame_phases *p, int64_t now_ns, char *out, size_t cap)
{
	if (p->enabled == 0 || p->mark_ns == 0) {
		return false;
	}
	p->mark_ns = 0;
	if (p->frames == 0) {
		p->window_start_ns = now_ns;
	}
	for (uint32_t i = 0; i < p->count; i++) {
		p->sums[i] += p->frame[i];
	}
	p->frames++;
	// With cap 0 the frame is still summed and the window keeps growing until a call has room for
	// the line.
	if (now_ns - p->window_start_ns < COMP_FRAME_PHASES_WINDOW_NS || cap == 0) {
		return false;
	}
	int used = snprintf(out, cap, "[FRAME_PHASES] %s n=%u", p->site, p->frames);
	for (uint32_t i = 0; i < p->count && used > 0 && (size_t)used < cap; i++) {
		// Sums are nanoseconds, so dividing by frames x 1e6 gives milliseconds per frame:
		// 33,000,000 ns over 60 frames prints 0.55.
		used += snprintf(out + used, cap - (size_t)used, " %s=%.2f", p->names[i],
		                 (double)p->sums[i] / ((double)p->frames * 1e6));
	}
	if (used > 0 && (size_t)used < cap) {
		snprintf(out + used, cap - (size_t)used, " (ms/frame)");
	}
	memset(p->sums, 0, sizeof(p->sums));
	p->frames = 0;
	return true;
}

void
comp_frame_phases_end_and_log(struct comp_frame_phases *p, int64_t now_ns)
{
	char line[256];
	if (comp_frame_phases_end(p, now_ns, line, sizeof(line))) {
		U_LOG_W("%s", line);
	}
}
