// Application frame partition: xrWaitFrame releases the application only on
// every Nth vblank of a fixed grid, so that the compositor's repaint thread
// can fill the other vblanks by re-weaving the last atlas. One throttle per
// compositor, zero at creation; it runs on the application's xrWaitFrame
// thread. The process-wide partition state is u_app_partition_tier.h's.
#pragma once

#include "kvb_compiler.h"
#include "u_app_partition_tier.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

struct u_app_partition
{
	//! Next grid instant at which xrWaitFrame releases the application; 0
	//! until the throttle first runs. Its address is the partition
	//! indicator the repaint gate reads (non-zero: the partition is active).
	uint64_t next_release_ns;
	//! One-shot flag of the throttle's two log lines.
	uint32_t logged;
	//! Releases and grid slots the application missed, cumulative.
	uint32_t releases;
	uint32_t forfeits;
};

// Switches of the partition, read from the environment once per process.
struct u_app_partition_config
{
	//! 0 = off, else 2..8 (HVN_APP_FRAME_DIVISOR).
	uint32_t divisor;
	//! HVN_APP_FRAME_DIVISOR_ANY_TIER begins with "1".
	bool any_tier;
};

// Where the throttle reads the time and sleeps; tests pass their own.
struct u_app_partition_clock
{
	int64_t (*now_ns)(void *ctx);
	void (*sleep_ms)(void *ctx, uint32_t ms);
	void *ctx;
};

// atoi of text: below 2 (or null) gives 0 (off), above 8 gives 8.
uint32_t
u_app_partition_parse_divisor(const char *text);

// The divisor from HVN_APP_FRAME_DIVISOR, read at first use.
uint32_t
u_app_partition_get_divisor(void);

// Both switches, read at first use.
struct u_app_partition_config
u_app_partition_get_config(void);

// Blocks the application until its next release slot on the grid of
// divisor x period_ns; called at the top of xrWaitFrame. A tier that cannot
// sustain the schedule (tier_supported false) refuses the partition unless
// the any-tier switch is on. Uses the monotonic clock and Sleep.
void
u_app_partition_throttle(struct u_app_partition *throttle, uint64_t period_ns, bool tier_supported);

// As u_app_partition_throttle with the switches and the clock given.
void
u_app_partition_throttle_with(struct u_app_partition *throttle,
                              const struct u_app_partition_config *config,
                              uint64_t period_ns,
                              bool tier_supported,
                              const struct u_app_partition_clock *clock);

KVB_EXTERN_C_END
