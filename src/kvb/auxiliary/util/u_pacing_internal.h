// Inside of the pacers: records, timing statistics and the options the
// pacers are built from. Shared by the pacer implementations and their tests;
// users of the pacers include u_pacing.h only.
#pragma once

#include "u_pacing.h"
#include "u_logging.h"
#include "u_pretty_print.h"
#include "u_var.h"

#include <stddef.h>

KVB_EXTERN_C_BEGIN

/*
 *
 * Timing statistics.
 *
 */

#define U_PACING_STAT_MAX_SAMPLES 1024

struct u_pacing_stat
{
	char name[16];
	uint32_t count;
	int64_t samples[U_PACING_STAT_MAX_SAMPLES];
};

// Names the statistic and empties it.
void
u_pacing_stat_init(struct u_pacing_stat *stat, const char *name);

// Adds @p sample unless the statistic is full already. Returns true when the
// statistic is full afterwards (whether or not the sample was taken).
bool
u_pacing_stat_add(struct u_pacing_stat *stat, int64_t sample);

// Sorts the samples, computes median, mean and worst, and empties the
// statistic. A statistic without samples gives zeros.
void
u_pacing_stat_take(struct u_pacing_stat *stat, uint64_t *out_median, uint64_t *out_mean, uint64_t *out_worst);

// Hands @p title, the table header and one row per statistic to @p dg;
// empties every statistic.
void
u_pacing_stats_print(u_pretty_print_delegate dg, const char *title, struct u_pacing_stat *stats, size_t stat_count);


/*
 *
 * Fake compositor pacer.
 *
 */

struct u_pacing_compositor_fake_options
{
	float present_to_display_offset_ms; // U_PACING_COMP_PRESENT_TO_DISPLAY_OFFSET_MS
	float comp_time_fraction_percent;   // U_PACING_COMP_TIME_FRACTION_PERCENT
	float comp_min_time_ms;             // U_PACING_COMP_MIN_TIME_MS
	enum u_logging_level log_level;     // U_PACING_COMPOSITOR_FAKE_LOG
	bool live_stats;                    // U_PACING_LIVE_STATS
};

// The options as the environment gives them (read once per process).
void
u_pacing_compositor_fake_options_get(struct u_pacing_compositor_fake_options *out_opts);

#define U_PC_FAKE_FRAME_SLOTS 8

enum u_pc_fake_stat
{
	U_PC_FAKE_STAT_CPU = 0,
	U_PC_FAKE_STAT_DRAW,
	U_PC_FAKE_STAT_SUBMIT,
	U_PC_FAKE_STAT_GPU,
	U_PC_FAKE_STAT_GPU_DELAY,
	U_PC_FAKE_STAT_TOTAL_FRAME,
	U_PC_FAKE_STAT_COUNT,
};

struct u_pc_fake_frame
{
	int64_t frame_id;
	int64_t wake_up_time_ns;
	int64_t desired_present_time_ns;
	int64_t predicted_display_time_ns;
	int64_t frame_period_ns;
	int64_t when_wake_up_ns;
	int64_t when_begin_ns;
	int64_t when_submit_begin_ns;
	int64_t when_submit_end_ns;
};

struct u_pacing_compositor_fake
{
	struct u_pacing_compositor base;

	int64_t frame_period_ns;
	int64_t last_present_time_ns;
	struct u_var_draggable_f32 present_to_display_offset_ms;
	int64_t comp_time_ns;
	int64_t last_frame_id;
	struct u_pc_fake_frame frames[U_PC_FAKE_FRAME_SLOTS];
	struct u_pacing_stat stats[U_PC_FAKE_STAT_COUNT];

	// Options the pacer was made with.
	enum u_logging_level log_level;
	bool live_stats;
};

// Creates the fake pacer with explicit options instead of the environment's.
kvb_result
u_pc_fake_create_with_options(int64_t estimated_frame_period_ns,
                              int64_t now_ns,
                              const struct u_pacing_compositor_fake_options *opts,
                              struct u_pacing_compositor **out_upc);

static inline struct u_pacing_compositor_fake *
u_pc_fake(struct u_pacing_compositor *upc)
{
	return (struct u_pacing_compositor_fake *)upc;
}


/*
 *
 * Application pacer.
 *
 */

struct u_pacing_app_options
{
	float min_app_time_ms;            // U_PACING_APP_MIN_TIME_MS
	float min_margin_ms;              // U_PACING_APP_MIN_MARGIN_MS
	bool use_min_frame_period;        // U_PACING_APP_USE_MIN_FRAME_PERIOD
	bool immediate_wait_frame_return; // U_PACING_APP_IMMEDIATE_WAIT_FRAME_RETURN
	enum u_logging_level log_level;   // U_PACING_APP_LOG
};

// The options as the environment gives them (read once per process).
void
u_pacing_app_options_get(struct u_pacing_app_options *out_opts);

enum u_pa_state
{
	U_PA_READY = 0,
	U_RT_WAIT_LEFT = 1,
	U_RT_PREDICTED = 2,
	U_RT_BEGUN = 3,
	U_RT_DELIVERED = 4,
	U_RT_GPU_DONE = 5,
};

// "U_PA_READY" ... or "UNKNOWN".
const char *
u_pa_state_str(uint32_t state);

#define U_PA_FRAME_RECORDS 128

struct u_pa_frame
{
	int64_t frame_id; // -1 when free.
	int64_t predicted_frame_time_ns;
	int64_t wake_up_time_ns;
	int64_t predicted_gpu_done_time_ns;
	int64_t predicted_display_time_ns;
	int64_t predicted_display_period_ns;
	int64_t display_time_ns;
	int64_t when_predicted_ns;
	int64_t when_woke_ns;
	int64_t when_began_ns;
	int64_t when_delivered_ns;
	int64_t when_gpu_done_ns;
	uint32_t state; // enum u_pa_state
};

struct u_pacing_app_impl
{
	struct u_pacing_app base;

	int64_t session_id;
	struct u_pa_frame frames[U_PA_FRAME_RECORDS];
	int64_t last_frame_id;
	struct u_var_draggable_f32 min_app_time_ms;
	struct u_var_draggable_f32 min_margin_ms;
	int64_t cpu_time_ns;
	int64_t draw_time_ns;
	int64_t gpu_time_ns;

	// As the compositor last gave them (info).
	int64_t display_time_ns;
	int64_t display_period_ns;
	int64_t extra_ns;

	int64_t last_display_time_ns;

	// Options the pacer was made with.
	bool use_min_frame_period;
	bool immediate_wait_frame_return;
	enum u_logging_level log_level;
};

// A factory whose pacers use explicit options instead of the environment's.
kvb_result
u_pa_factory_create_with_options(const struct u_pacing_app_options *opts, struct u_pacing_app_factory **out_upaf);

static inline struct u_pacing_app_impl *
u_pa_impl(struct u_pacing_app *upa)
{
	return (struct u_pacing_app_impl *)upa;
}

KVB_EXTERN_C_END
