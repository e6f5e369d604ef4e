// Fill shedding.
#include "u_fill_shed.h"

#include "u_debug.h"
#include "u_log_limited.h"

#include <stdlib.h>

// Returns 0 to mean "off", because u_fill_shed_configure turns the record off for any value below
// 1. strtol stops at the first non-digit, so "15ms" gives 15, while "abc", "0" and "-3" all give
// 0.
long
u_fill_shed_parse_ms(const char *text)
{
	if (text == NULL) {
		return 0;
	}
	char *end = NULL;
	long v = strtol(text, &end, 10);
	if (end == text || v < 1) {
		return 0;
	}
	return v;
}

DEBUG_GET_ONCE_OPTION(fill_shed_fire_ms, "HVN_FILL_SHED_FIRE_MS", NULL)

void
u_fill_shed_configure(struct u_fill_shed *shed, long threshold_ms)
{
	if (threshold_ms < 1) {
		shed->state = U_FILL_SHED_OFF;
		return;
	}
	shed->state = U_FILL_SHED_ARMED;
	// Kept in 64-bit nanoseconds, so 5 ms becomes 5000000 ns and compares directly with the fire
	// durations in u_fill_shed_note_fire.
	shed->threshold_ns = (int64_t)threshold_ms * 1000000;
	if (u_log_warn_enabled()) {
		U_LOG(U_LOGGING_WARN,
		      "#1264 shed ARMED in this fill loop: fires > %ld ms shed fills for 2 periods (HVN_FILL_SHED_FIRE_MS)",
		      threshold_ms);
	}
}

bool
u_fill_shed_enabled(struct u_fill_shed *shed)
{
	// Only the first call on a zero-initialised record reads the option. After it, the state is
	// ARMED or OFF and the option is not read again.
	if (shed->state == U_FILL_SHED_UNREAD) {
		u_fill_shed_configure(shed, u_fill_shed_parse_ms(debug_get_option_fill_shed_fire_ms()));
	}
	return shed->state == U_FILL_SHED_ARMED;
}

void
u_fill_shed_note_fire(struct u_fill_shed *shed, uint64_t fire_start_ns, uint64_t fire_end_ns, uint64_t period_ns)
{
	// A fire that ends before it starts is ignored, because the unsigned subtraction below would
	// wrap to a huge duration and open an episode.
	if (!u_fill_shed_enabled(shed) || fire_end_ns < fire_start_ns) {
		return;
	}
	uint64_t took = fire_end_ns - fire_start_ns;
	if (took <= (uint64_t)shed->threshold_ns) {
		return;
	}
	// The episode lasts until two periods past the fire's end. With a 16 ms period and an end at
	// 1000 ms, u_fill_shed_skip skips until 1032 ms. Another slow fire during an episode moves
	// that end later.
	shed->shed_until_ns = fire_end_ns + 2 * period_ns;
	shed->episodes++;
	// Logs the first three episodes, then every 32nd one.
	if ((shed->episodes <= 3 || shed->episodes % 32 == 0) && u_log_warn_enabled()) {
		U_LOG(U_LOGGING_WARN,
		      "#1264 shed: episode %u — fire %.2f ms > threshold; shedding fills for 2 periods (%llu fills "
		      "shed so far)",
		      shed->episodes, (double)took / 1e6, (unsigned long long)shed->fills_shed);
	}
}
