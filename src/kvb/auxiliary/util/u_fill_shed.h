// Fill shedding: after a repaint (fill) took longer than a threshold, the
// repaint loop skips its fills for two periods. Opt-in through
// HVN_FILL_SHED_FIRE_MS. One per repaint thread, zero-initialised.
#pragma once

#include "kvb_compiler.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

enum u_fill_shed_state
{
	U_FILL_SHED_UNREAD = 0,
	U_FILL_SHED_ARMED = 1,
	U_FILL_SHED_OFF = 2,
};

struct u_fill_shed
{
	//! enum u_fill_shed_state.
	int32_t state;
	int64_t threshold_ns;
	uint64_t shed_until_ns;
	//! Fills skipped, counted by the repaint loop.
	uint64_t fills_shed;
	uint32_t episodes;
};

// strtol (base 10) of text in ms; below 1 and null give 0 (off).
long
u_fill_shed_parse_ms(const char *text);

// Whether shedding is armed; reads HVN_FILL_SHED_FIRE_MS (cached for the
// process) into the record on first use and logs the arming.
bool
u_fill_shed_enabled(struct u_fill_shed *shed);

// Arms (threshold_ms >= 1) or switches off the record as the environment
// would, logging the arming.
void
u_fill_shed_configure(struct u_fill_shed *shed, long threshold_ms);

// Opens a shed episode of two periods when the fill from fire_start_ns to
// fire_end_ns took longer than the threshold.
void
u_fill_shed_note_fire(struct u_fill_shed *shed, uint64_t fire_start_ns, uint64_t fire_end_ns, uint64_t period_ns);

// The repaint loop's check per fill: true (and the fill counted as shed)
// while an episode runs at now.
static inline bool
u_fill_shed_skip(struct u_fill_shed *shed, uint64_t now_ns)
{
	if (shed->state != U_FILL_SHED_ARMED || now_ns >= shed->shed_until_ns) {
		return false;
	}
	shed->fills_shed++;
	return true;
}

KVB_EXTERN_C_END
