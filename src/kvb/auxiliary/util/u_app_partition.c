// Application frame partition throttle.
#include "u_app_partition.h"

#include "os_time.h"
#include "u_debug.h"
#include "u_switch.h"
#include "u_log_limited.h"

#include <stdlib.h>
#include <string.h>

#include <windows.h>

// Parses with atoi, so a string without a leading number gives 0 (off); "3" gives 3, while "12" is
// clamped to 8.
uint32_t
u_app_partition_parse_divisor(const char *text)
{
	if (text == NULL) {
		return 0;
	}
	int v = atoi(text);
	if (v < 2) {
		return 0;
	}
	return v > 8 ? 8u : (uint32_t)v;
}

DEBUG_GET_ONCE_OPTION(app_frame_divisor, "HVN_APP_FRAME_DIVISOR", NULL)
DEBUG_GET_ONCE_SWITCH(app_frame_divisor_any_tier, "HVN_APP_FRAME_DIVISOR_ANY_TIER", U_SWITCH_ON_IF_1, false)

uint32_t
u_app_partition_get_divisor(void)
{
	return u_app_partition_parse_divisor(debug_get_option_app_frame_divisor());
}

struct u_app_partition_config
u_app_partition_get_config(void)
{
	struct u_app_partition_config c = {
	    .divisor = u_app_partition_get_divisor(),
	    .any_tier = debug_get_switch_app_frame_divisor_any_tier(),
	};
	return c;
}

static int64_t
real_now(void *ctx)
{
	(void)ctx;
	return os_monotonic_get_ns();
}

static void
real_sleep(void *ctx, uint32_t ms)
{
	(void)ctx;
	Sleep(ms);
}

void
u_app_partition_throttle(struct u_app_partition *throttle, uint64_t period_ns, bool tier_supported)
{
	struct u_app_partition_config config = u_app_partition_get_config();
	// The clock has no context: both callbacks ignore ctx.
	struct u_app_partition_clock clock = {real_now, real_sleep, NULL};
	u_app_partition_throttle_with(throttle, &config, period_ns, tier_supported, &clock);
}

void
u_app_partition_throttle_with(struct u_app_partition *throttle,
                              const struct u_app_partition_config *config,
                              uint64_t period_ns,
                              bool tier_supported,
                              const struct u_app_partition_clock *clock)
{
	uint32_t d = config->divisor;
	// With no divisor or no known period the throttle does nothing, not even set the process-wide
	// tier.
	if (d < 2 || period_ns == 0) {
		return;
	}

	// A refusal marks the tier REFUSED on every call and returns without sleeping, so the
	// application runs at full rate; the warning prints once per throttle.
	if (!tier_supported && !config->any_tier) {
		u_app_partition_set_tier(U_APP_PARTITION_TIER_REFUSED);
		if (throttle->logged == 0 && u_log_warn_enabled()) {
			throttle->logged = 1;
			U_LOG(U_LOGGING_WARN,
			      "#1257 partition: HVN_APP_FRAME_DIVISOR=%u REFUSED on this tier (fill loop cannot sustain "
			      "the schedule; measured supported tier is the #918 split's d3d11 fill arm — hybrid or "
			      "same-adapter, ADR-039). App runs unthrottled; HVN_APP_FRAME_DIVISOR_ANY_TIER=1 overrides "
			      "for bring-up",
			      d);
		}
		return;
	}

	u_app_partition_set_tier(U_APP_PARTITION_TIER_ACTIVE);
	// Spacing of the release grid: divisor 3 with an 11 ms period gives 33 ms.
	uint64_t step = (uint64_t)d * period_ns;
	uint64_t now = (uint64_t)clock->now_ns(clock->ctx);

	// The first active call only anchors the grid one step ahead and releases at once.
	if (throttle->next_release_ns == 0) {
		throttle->next_release_ns = now + step;
		if (throttle->logged == 0 && u_log_warn_enabled()) {
			throttle->logged = 1;
			U_LOG(U_LOGGING_WARN,
			      "#1257 partition: xrWaitFrame throttles the app to every %uth vblank (panel/%u); repaints "
			      "fill the other %u slot(s) at panel rate (HVN_APP_FRAME_DIVISOR)",
			      d, d, d - 1);
		}
		return;
	}

	if (now < throttle->next_release_ns) {
		// Truncation to whole milliseconds can leave the sleep short of the slot, hence the clock
		// is read again afterwards.
		uint64_t ms = (throttle->next_release_ns - now) / 1000000u;
		if (ms > 0) {
			clock->sleep_ms(clock->ctx, (uint32_t)ms);
		}
		now = (uint64_t)clock->now_ns(clock->ctx);
	}
	throttle->releases++;

	uint64_t slot = throttle->next_release_ns;
	if (now < slot) {
		// Whole-millisecond sleeps wake a little early: this call
		// consumes the slot.
		throttle->next_release_ns = slot + step;
		return;
	}
	// With step 33 ms, slot 100 and now 170, late is 70: two slots (133 and 166) are forfeited and
	// the next release is 100 + 33 * 3 = 199, the first grid point after 170.
	uint64_t late = now - slot;
	if (late >= step) {
		throttle->forfeits += (uint32_t)(late / step);
	}
	// The first grid point after now: the grid keeps its phase.
	throttle->next_release_ns = slot + step * (late / step + 1);
}
