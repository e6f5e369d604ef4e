// Compositor pacer without display feedback: presents at a fixed period after
// the last known vertical blank and gives the compositor a fixed time budget.

#include "u_pacing_internal.h"
#include "u_debug.h"
#include "u_metrics.h"
#include "u_var.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// Paces the compositor without feedback from the display: each prediction starts from the last
// known vertical blank and steps forward by whole frame periods until the compositor's time budget
// still fits before the present, then wakes the compositor that budget early. Each prediction is
// stored in a ring of frame slots indexed by frame id, so mark_point and info_gpu can attach
// measured timestamps to the same frame until a newer prediction reuses its slot. With live stats
// on, those timestamps feed per-phase statistics, which are printed and emptied as soon as any one
// of them fills. update_vblank and update_present_offset move the schedule, while pc_info ignores
// what it is given.
#define PRESENT_SLOP_NS (500 * 1000)
// The first vertical blank is assumed 50 ms after creation, so the first present is no earlier
// than creation time plus 50 ms plus one period.
#define FIRST_PRESENT_DELAY_NS (50 * 1000 * 1000)

// These defaults (4 ms, 20 percent, 3 ms) reach the pacer through
// u_pacing_compositor_fake_options_get, which u_pc_fake_create uses; u_pc_fake_create_with_options
// can be given other values instead.
DEBUG_GET_ONCE_FLOAT_OPTION(present_to_display_offset_ms, "U_PACING_COMP_PRESENT_TO_DISPLAY_OFFSET_MS", 4.0f)
DEBUG_GET_ONCE_FLOAT_OPTION(comp_time_fraction_percent, "U_PACING_COMP_TIME_FRACTION_PERCENT", 20.0f)
DEBUG_GET_ONCE_FLOAT_OPTION(comp_min_time_ms, "U_PACING_COMP_MIN_TIME_MS", 3.0f)
DEBUG_GET_ONCE_LOG_OPTION(fake_log, "U_PACING_COMPOSITOR_FAKE_LOG", U_LOGGING_INFO)
DEBUG_GET_ONCE_BOOL_OPTION(live_stats, "U_PACING_LIVE_STATS", false)

#define FT_LOG_I(ft, ...) U_LOG_IFL_I((ft)->log_level, __VA_ARGS__)

void
u_pacing_compositor_fake_options_get(struct u_pacing_compositor_fake_options *out_opts)
{
	out_opts->present_to_display_offset_ms = debug_get_float_option_present_to_display_offset_ms();
	out_opts->comp_time_fraction_percent = debug_get_float_option_comp_time_fraction_percent();
	out_opts->comp_min_time_ms = debug_get_float_option_comp_min_time_ms();
	out_opts->log_level = debug_get_log_option_fake_log();
	out_opts->live_stats = debug_get_bool_option_live_stats();
}

const char *
u_timing_point_str(enum u_timing_point point)
{
	switch (point) {
	case U_TIMING_POINT_WAKE_UP: return "U_TIMING_POINT_WAKE_UP";
	case U_TIMING_POINT_BEGIN: return "U_TIMING_POINT_BEGIN";
	case U_TIMING_POINT_SUBMIT_BEGIN: return "U_TIMING_POINT_SUBMIT_BEGIN";
	case U_TIMING_POINT_SUBMIT_END: return "U_TIMING_POINT_SUBMIT_END";
	default: return "UNKNOWN";
	}
}


/*
 *
 * Helpers.
 *
 */

static struct u_pc_fake_frame *
slot_for(struct u_pacing_compositor_fake *ft, int64_t frame_id)
{
	// The id is made unsigned before the modulo so that negative ids still land in 0..7; ids that
	// differ by 8, such as 3 and 11, share a slot.
	return &ft->frames[(uint64_t)frame_id % U_PC_FAKE_FRAME_SLOTS];
}

// u_pacing_stats_print empties every statistic it prints, and that is the reset; any text beyond
// the fixed sink's capacity is cut off before it is logged.
static void
print_and_reset(struct u_pacing_compositor_fake *ft)
{
	struct u_pretty_print_sink_fixed sink;
	u_pretty_print_delegate dg = u_pretty_print_sink_fixed_init(&sink);

	u_pacing_stats_print(dg, "Compositor frame timing:\n", ft->stats, U_PC_FAKE_STAT_COUNT);

	FT_LOG_I(ft, "%s", sink.buffer);
}

// With a period of 16 ms, a budget of 4 ms, a last present at 100 and now at 130, the candidates
// are 116 and 132, both before 134, so 148 is returned. The loop needs a positive period to end.
static int64_t
predict_next_present(struct u_pacing_compositor_fake *ft, int64_t now_ns)
{
	int64_t desired = ft->last_present_time_ns + ft->frame_period_ns;
	while (desired < now_ns + ft->comp_time_ns) {
		desired += ft->frame_period_ns;
	}
	return desired;
}


/*
 *
 * Member functions.
 *
 */

static void
pc_predict(struct u_pacing_compositor *upc,
           int64_t now_ns,
           int64_t *out_frame_id,
           int64_t *out_wake_up_time_ns,
           int64_t *out_desired_present_time_ns,
           int64_t *out_present_slop_ns,
           int64_t *out_predicted_display_time_ns,
           int64_t *out_predicted_display_period_ns,
           int64_t *out_min_display_period_ns)
{
	struct u_pacing_compositor_fake *ft = u_pc_fake(upc);

	// Ids start at 1 because calloc leaves last_frame_id at zero.
	int64_t frame_id = ++ft->last_frame_id;
	struct u_pc_fake_frame *f = slot_for(ft, frame_id);
	// Clears the timestamps left by the frame eight ids earlier, so they cannot mix into this
	// frame's statistics.
	memset(f, 0, sizeof(*f));
	f->frame_id = frame_id;

	int64_t desired_present_time_ns = predict_next_present(ft, now_ns);
	// Because the desired present is at least now_ns plus the budget, the wake-up time is never
	// before now_ns.
	int64_t wake_up_time_ns = desired_present_time_ns - ft->comp_time_ns;
	// The offset is read on every call, so an edit in the UI or through update_present_offset
	// applies from the next prediction; 4.0 ms becomes 4,000,000 ns.
	int64_t offset_ns = (int64_t)((double)ft->present_to_display_offset_ms.val * 1000.0 * 1000.0);
	int64_t predicted_display_time_ns = desired_present_time_ns + offset_ns;
	// Without feedback, the predicted period and the minimum period are both the fixed estimate.
	int64_t period_ns = ft->frame_period_ns;

	f->wake_up_time_ns = wake_up_time_ns;
	f->desired_present_time_ns = desired_present_time_ns;
	f->predicted_display_time_ns = predicted_display_time_ns;
	f->frame_period_ns = period_ns;

	*out_frame_id = frame_id;
	*out_wake_up_time_ns = wake_up_time_ns;
	*out_desired_present_time_ns = desired_present_time_ns;
	*out_present_slop_ns = PRESENT_SLOP_NS;
	*out_predicted_display_time_ns = predicted_display_time_ns;
	*out_predicted_display_period_ns = period_ns;
	*out_min_display_period_ns = period_ns;

	if (u_metrics_is_active()) {
		struct u_metrics_system_frame umsf = {
		    .frame_id = frame_id,
		    .predicted_display_time_ns = (uint64_t)predicted_display_time_ns,
		    .predicted_display_period_ns = (uint64_t)period_ns,
		    .desired_present_time_ns = (uint64_t)desired_present_time_ns,
		    .wake_up_time_ns = (uint64_t)wake_up_time_ns,
		    .present_slop_ns = PRESENT_SLOP_NS,
		};
		u_metrics_write_system_frame(&umsf);
	}
}

static void
pc_mark_point(struct u_pacing_compositor *upc, enum u_timing_point point, int64_t frame_id, int64_t when_ns)
{
	struct u_pacing_compositor_fake *ft = u_pc_fake(upc);
	struct u_pc_fake_frame *f = slot_for(ft, frame_id);
	// Ignores ids whose slot has since been reused or was never predicted, for example id 3 after
	// id 11 was predicted.
	if (f->frame_id != frame_id) {
		return;
	}

	switch (point) {
	case U_TIMING_POINT_WAKE_UP: f->when_wake_up_ns = when_ns; break;
	case U_TIMING_POINT_BEGIN: f->when_begin_ns = when_ns; break;
	case U_TIMING_POINT_SUBMIT_BEGIN: f->when_submit_begin_ns = when_ns; break;
	case U_TIMING_POINT_SUBMIT_END: f->when_submit_end_ns = when_ns; break;
	default: return;
	}

	// Earlier points are only stored; the statistics are computed once, at submit end, and only
	// when live stats are on.
	if (point != U_TIMING_POINT_SUBMIT_END || !ft->live_stats) {
		return;
	}

	bool full = false;
	// Uses |= rather than || so that every add runs even after an earlier one reports full.
	full |= u_pacing_stat_add(&ft->stats[U_PC_FAKE_STAT_CPU], f->when_begin_ns - f->when_wake_up_ns);
	full |= u_pacing_stat_add(&ft->stats[U_PC_FAKE_STAT_DRAW], f->when_submit_begin_ns - f->when_begin_ns);
	full |= u_pacing_stat_add(&ft->stats[U_PC_FAKE_STAT_SUBMIT], f->when_submit_end_ns - f->when_submit_begin_ns);
	if (full) {
		print_and_reset(ft);
	}
}

static void
pc_info(struct u_pacing_compositor *upc,
        int64_t frame_id,
        int64_t desired_present_time_ns,
        int64_t actual_present_time_ns,
        int64_t earliest_present_time_ns,
        int64_t present_margin_ns,
        int64_t when_ns)
{
	// No display feedback is used by this pacer.
}

static void
pc_info_gpu(struct u_pacing_compositor *upc, int64_t frame_id, int64_t gpu_start_ns, int64_t gpu_end_ns, int64_t when_ns)
{
	struct u_pacing_compositor_fake *ft = u_pc_fake(upc);
	struct u_pc_fake_frame *f = slot_for(ft, frame_id);

	// GPU statistics are counted only while the slot still belongs to this frame.
	if (f->frame_id == frame_id && ft->live_stats) {
		int64_t gpu_delay_ns = gpu_start_ns - f->when_submit_begin_ns;
		// A GPU start before submit begin counts as zero delay; a negative sample would turn into
		// a huge value when u_pacing_stat_take casts it to unsigned.
		if (gpu_delay_ns < 0) {
			gpu_delay_ns = 0;
		}

		bool full = false;
		full |= u_pacing_stat_add(&ft->stats[U_PC_FAKE_STAT_GPU], gpu_end_ns - gpu_start_ns);
		full |= u_pacing_stat_add(&ft->stats[U_PC_FAKE_STAT_GPU_DELAY], gpu_delay_ns);
		// The whole frame is measured from the wake-up mark to the end of GPU work.
		full |= u_pacing_stat_add(&ft->stats[U_PC_FAKE_STAT_TOTAL_FRAME], gpu_end_ns - f->when_wake_up_ns);
		if (full) {
			print_and_reset(ft);
		}
	}

	// The metrics record is written even when the slot no longer matches the frame.
	if (u_metrics_is_active()) {
		struct u_metrics_system_gpu_info umgi = {
		    .frame_id = frame_id,
		    .gpu_start_ns = (uint64_t)gpu_start_ns,
		    .gpu_end_ns = (uint64_t)gpu_end_ns,
		    .when_ns = (uint64_t)when_ns,
		};
		u_metrics_write_system_gpu_info(&umgi);
	}
}

static void
pc_update_vblank(struct u_pacing_compositor *upc, int64_t last_vblank_ns)
{
	struct u_pacing_compositor_fake *ft = u_pc_fake(upc);
	// The next prediction's first candidate becomes this vertical blank plus one period.
	ft->last_present_time_ns = last_vblank_ns;
}

static void
pc_update_present_offset(struct u_pacing_compositor *upc, int64_t frame_id, int64_t present_to_display_offset_ns)
{
	struct u_pacing_compositor_fake *ft = u_pc_fake(upc);
	// Converts nanoseconds to milliseconds, so 5,500,000 ns becomes 5.5; the draggable's 1 to 40
	// range is not applied here.
	ft->present_to_display_offset_ms.val = (float)((double)present_to_display_offset_ns / (1000.0 * 1000.0));
}

static void
pc_destroy(struct u_pacing_compositor *upc)
{
	// The variables were registered under ft, which has the same address as upc because base is
	// its first member, so they are removed before the memory is freed.
	u_var_remove_root(upc);
	free(upc);
}


/*
 *
 * Creation.
 *
 */

kvb_result
u_pc_fake_create_with_options(int64_t estimated_frame_period_ns,
                              int64_t now_ns,
                              const struct u_pacing_compositor_fake_options *opts,
                              struct u_pacing_compositor **out_upc)
{
	// Zeroing makes last_frame_id, every frame slot and every statistic count start at zero.
	struct u_pacing_compositor_fake *ft = calloc(1, sizeof(*ft));
	if (ft == NULL) {
		U_LOG_E("Could not allocate the compositor pacer");
		return KVB_ERROR_ALLOCATION;
	}

	ft->base.predict = pc_predict;
	ft->base.mark_point = pc_mark_point;
	ft->base.info = pc_info;
	ft->base.info_gpu = pc_info_gpu;
	ft->base.update_vblank = pc_update_vblank;
	ft->base.update_present_offset = pc_update_present_offset;
	ft->base.destroy = pc_destroy;

	ft->log_level = opts->log_level;
	ft->live_stats = opts->live_stats;

	ft->frame_period_ns = estimated_frame_period_ns;
	ft->last_present_time_ns = now_ns + FIRST_PRESENT_DELAY_NS;

	// The 1 to 40 range and the 0.1 step limit dragging in the UI only; the starting value is
	// taken as given.
	ft->present_to_display_offset_ms = (struct u_var_draggable_f32){
	    .val = opts->present_to_display_offset_ms,
	    .step = 0.1f,
	    .min = 1.0f,
	    .max = 40.0f,
	};

	// The compositor's share of the frame, but never below the minimum.
	double fraction = fabs((double)opts->comp_time_fraction_percent) / 100.0;
	// A 16,666,667 ns period at 20 percent gives 3,333,333 ns, which is kept; at 10 percent it
	// would be 1,666,666 ns and would be raised to the 3,000,000 ns minimum. fabs turns a negative
	// percentage positive.
	ft->comp_time_ns = (int64_t)((double)estimated_frame_period_ns * fraction);
	int64_t min_comp_time_ns = (int64_t)((double)opts->comp_min_time_ms * 1000.0 * 1000.0);
	if (ft->comp_time_ns < min_comp_time_ns) {
		ft->comp_time_ns = min_comp_time_ns;
	}

	// Indexed by the enum, so the names follow the stats array order; the snprintf in
	// u_pacing_stat_init cuts any name longer than 15 characters.
	static const char *const names[U_PC_FAKE_STAT_COUNT] = {
	    [U_PC_FAKE_STAT_CPU] = "cpu",       [U_PC_FAKE_STAT_DRAW] = "draw",
	    [U_PC_FAKE_STAT_SUBMIT] = "submit", [U_PC_FAKE_STAT_GPU] = "gpu",
	    [U_PC_FAKE_STAT_GPU_DELAY] = "gpu_delay", [U_PC_FAKE_STAT_TOTAL_FRAME] = "total_frame",
	};
	for (int i = 0; i < U_PC_FAKE_STAT_COUNT; i++) {
		u_pacing_stat_init(&ft->stats[i], names[i]);
	}

	// The compositor time is registered as editable, so changing it in the UI shifts the wake-up
	// time and the earliest present of later predictions.
	u_var_add_root(ft, "Compositor timing info", true);
	u_var_add_draggable_f32(ft, &ft->present_to_display_offset_ms, "Present to display offset(ms)");
	u_var_add_ro_i64(ft, &ft->frame_period_ns, "Frame period(ns)");
	u_var_add_i64(ft, &ft->comp_time_ns, "Compositor time(ns)");
	u_var_add_ro_i64(ft, &ft->last_present_time_ns, "Last present time(ns)");

	FT_LOG_I(ft,
	         "Created pacer (non-feedback version aka \"fake\")\n"
	         "\testimated_frame_period: %fms\n"
	         "\tpercentage: %f%%\n"
	         "\tmin_comp_time: %fms\n"
	         "\tcomp_time: %fms",
	         (double)estimated_frame_period_ns / (1000.0 * 1000.0), fraction * 100.0,
	         (double)min_comp_time_ns / (1000.0 * 1000.0), (double)ft->comp_time_ns / (1000.0 * 1000.0));

	*out_upc = &ft->base;
	// The caller owns the pacer and releases it through its destroy member.
	return KVB_SUCCESS;
}

kvb_result
u_pc_fake_create(int64_t estimated_frame_period_ns, int64_t now_ns, struct u_pacing_compositor **out_upc)
{
	// Reads the environment options, each read once per process.
	struct u_pacing_compositor_fake_options opts;
	u_pacing_compositor_fake_options_get(&opts);
	return u_pc_fake_create_with_options(estimated_frame_period_ns, now_ns, &opts, out_upc);
}
