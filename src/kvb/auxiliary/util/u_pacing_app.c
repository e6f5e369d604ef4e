// Application pacer: per xrWaitFrame, when the application should wake and
// which display time it renders for, learnt from the CPU, draw and GPU times
// of the frames it delivered.

#include "u_pacing_internal.h"
#include "u_debug.h"
#include "u_metrics.h"
#include "u_var.h"

#include <inttypes.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#define NS_PER_MS (1000 * 1000)
#define DEFAULT_DISPLAY_PERIOD_NS (16 * 1000 * 1000)
#define INITIAL_CPU_TIME_NS (2 * 1000 * 1000)
#define INITIAL_DRAW_TIME_NS (2 * 1000 * 1000)

DEBUG_GET_ONCE_FLOAT_OPTION(min_app_time_ms, "U_PACING_APP_MIN_TIME_MS", 1.0f)
DEBUG_GET_ONCE_FLOAT_OPTION(min_margin_ms, "U_PACING_APP_MIN_MARGIN_MS", 2.0f)
DEBUG_GET_ONCE_BOOL_OPTION(use_min_frame_period, "U_PACING_APP_USE_MIN_FRAME_PERIOD", false)
DEBUG_GET_ONCE_BOOL_OPTION(immediate_wait_frame_return, "U_PACING_APP_IMMEDIATE_WAIT_FRAME_RETURN", false)
DEBUG_GET_ONCE_LOG_OPTION(app_log, "U_PACING_APP_LOG", U_LOGGING_WARN)

#define PA_LOG_T(pa, ...) U_LOG_IFL_T((pa)->log_level, __VA_ARGS__)
#define PA_LOG_D(pa, ...) U_LOG_IFL_D((pa)->log_level, __VA_ARGS__)

// Session ids are unique in the process, across all factories.
static atomic_int_fast64_t g_next_session_id = 0;

void
u_pacing_app_options_get(struct u_pacing_app_options *out_opts)
{
	out_opts->min_app_time_ms = debug_get_float_option_min_app_time_ms();
	out_opts->min_margin_ms = debug_get_float_option_min_margin_ms();
	out_opts->use_min_frame_period = debug_get_bool_option_use_min_frame_period();
	out_opts->immediate_wait_frame_return = debug_get_bool_option_immediate_wait_frame_return();
	out_opts->log_level = debug_get_log_option_app_log();
}

const char *
u_pa_state_str(uint32_t state)
{
	switch (state) {
	case U_PA_READY: return "U_PA_READY";
	case U_RT_WAIT_LEFT: return "U_RT_WAIT_LEFT";
	case U_RT_PREDICTED: return "U_RT_PREDICTED";
	case U_RT_BEGUN: return "U_RT_BEGUN";
	case U_RT_DELIVERED: return "U_RT_DELIVERED";
	case U_RT_GPU_DONE: return "U_RT_GPU_DONE";
	default: return "UNKNOWN";
	}
}


/*
 *
 * Helpers.
 *
 */

static inline int64_t
ms_to_ns(float ms)
{
	// Goes through double, so 2.0f ms becomes 2,000,000 ns.
	return (int64_t)((double)ms * (double)NS_PER_MS);
}

static inline double
ns_to_ms(int64_t ns)
{
	return (double)ns / (double)NS_PER_MS;
}

static struct u_pa_frame *
record_for(struct u_pacing_app_impl *pa, int64_t frame_id)
{
	// The cast to unsigned keeps the index in range even for negative ids. Frame ids that differ
	// by U_PA_FRAME_RECORDS share the same slot.
	return &pa->frames[(uint64_t)frame_id % U_PA_FRAME_RECORDS];
}

static void
free_record(struct u_pa_frame *f)
{
	memset(f, 0, sizeof(*f));
	// A free slot gets id -1, which matches no handed-out frame, because ids start at 1
	// (last_frame_id begins at zero and is pre-incremented).
	f->frame_id = -1;
	f->state = U_PA_READY;
}

static void
write_session_frame_metrics(struct u_pacing_app_impl *pa, const struct u_pa_frame *f, bool discarded)
{
	if (!u_metrics_is_active()) {
		return;
	}

	// Every time is cast from signed to unsigned. Times that were never marked stay 0 from
	// free_record.
	struct u_metrics_session_frame umsf = {
	    .session_id = pa->session_id,
	    .frame_id = f->frame_id,
	    .predicted_frame_time_ns = (uint64_t)f->predicted_frame_time_ns,
	    .predicted_wake_up_time_ns = (uint64_t)f->wake_up_time_ns,
	    .predicted_gpu_done_time_ns = (uint64_t)f->predicted_gpu_done_time_ns,
	    .predicted_display_time_ns = (uint64_t)f->predicted_display_time_ns,
	    .predicted_display_period_ns = (uint64_t)f->predicted_display_period_ns,
	    .display_time_ns = (uint64_t)f->display_time_ns,
	    .when_predicted_ns = (uint64_t)f->when_predicted_ns,
	    .when_wait_woke_ns = (uint64_t)f->when_woke_ns,
	    .when_began_ns = (uint64_t)f->when_began_ns,
	    .when_delivered_ns = (uint64_t)f->when_delivered_ns,
	    .when_gpu_done_ns = (uint64_t)f->when_gpu_done_ns,
	    .discarded = discarded,
	};
	u_metrics_write_session_frame(&umsf);
}

// The period the application can keep up with: whole display periods that
// cover each of the estimates.
static int64_t
calc_period(const struct u_pacing_app_impl *pa)
{
	// Before the compositor has called pa_info, a 16 ms period is assumed.
	int64_t display_period_ns = pa->display_period_ns != 0 ? pa->display_period_ns : DEFAULT_DISPLAY_PERIOD_NS;
	if (pa->use_min_frame_period) {
		return display_period_ns;
	}

	int64_t period_ns = display_period_ns;
	// Each loop rounds up to whole display periods. Example: a 16 ms display period with a 20 ms
	// GPU estimate gives a 32 ms period.
	while (period_ns < pa->cpu_time_ns) {
		period_ns += display_period_ns;
	}
	while (period_ns < pa->draw_time_ns) {
		period_ns += display_period_ns;
	}
	while (period_ns < pa->gpu_time_ns) {
		period_ns += display_period_ns;
	}
	return period_ns;
}

static int64_t
total_app_time(const struct u_pacing_app_impl *pa)
{
	// Uses the sum of the three estimates, but never less than the minimum app time. Example: 2 +
	// 2 + 0 ms from the initial estimates gives 4 ms, while a sum of 0.5 ms is raised to the 1 ms
	// minimum.
	int64_t work_ns = pa->cpu_time_ns + pa->draw_time_ns + pa->gpu_time_ns;
	int64_t min_ns = ms_to_ns(pa->min_app_time_ms.val);
	return work_ns > min_ns ? work_ns : min_ns;
}

static int64_t
new_estimate(int64_t old_ns, int64_t sample_ns)
{
	// Exponential average that keeps 80% of the old value. Example: old 2 ms and sample 7 ms give
	// 3 ms.
	double old_s = (double)old_ns / 1e9;
	double sample_s = (double)sample_ns / 1e9;
	return (int64_t)((old_s * 0.8 + sample_s * 0.2) * 1e9);
}


/*
 *
 * Member functions.
 *
 */

static void
pa_predict(struct u_pacing_app *upa,
           int64_t now_ns,
           int64_t *out_frame_id,
           int64_t *out_wake_up_time_ns,
           int64_t *out_predicted_display_time_ns,
           int64_t *out_predicted_display_period_ns)
{
	struct u_pacing_app_impl *pa = u_pa_impl(upa);

	// Ids are assigned only here, one per call, so the first frame gets id 1.
	int64_t frame_id = ++pa->last_frame_id;
	PA_LOG_T(pa, "%" PRId64, frame_id);

	int64_t period_ns = calc_period(pa);
	int64_t margin_ns = ms_to_ns(pa->min_margin_ms.val);
	int64_t work_ns = total_app_time(pa);
	// How long before the display time the application must wake: its work, the margin and the
	// compositor's extra time.
	int64_t lead_ns = work_ns + margin_ns + pa->extra_ns;

	// At least half a period after the last display time handed out.
	int64_t display_time_ns = pa->display_time_ns;
	// Example: compositor display time 100 ms, last handed out 100 ms, period 16 ms. The loop
	// stops at 116 ms, the first value more than half a period (8 ms) past the last one.
	while (display_time_ns <= pa->last_display_time_ns + period_ns / 2) {
		display_time_ns += period_ns;
	}

	// Far enough out that the application can still make it.
	while (display_time_ns - lead_ns <= now_ns) {
		// Continuing the example with a 4 ms work estimate, 2 ms margin and 0 extra, the lead is 6
		// ms. With now = 105 ms, 116 - 6 = 110 is still ahead of now, so 116 ms stands.
		display_time_ns += period_ns;
	}

	// In the example the application wakes at 110 ms, unless immediate return is set, which wakes
	// it now.
	int64_t wake_up_time_ns = pa->immediate_wait_frame_return ? now_ns : display_time_ns - lead_ns;

	// Remembered so the next prediction lands at least half a period later.
	pa->last_display_time_ns = display_time_ns;

	*out_frame_id = frame_id;
	*out_wake_up_time_ns = wake_up_time_ns;
	*out_predicted_display_time_ns = display_time_ns;
	*out_predicted_display_period_ns = period_ns;

	struct u_pa_frame *f = record_for(pa, frame_id);
	f->frame_id = frame_id;
	f->predicted_frame_time_ns = work_ns;
	f->wake_up_time_ns = wake_up_time_ns;
	// The GPU should finish before the display time minus the margin and extra time (114 ms in the
	// example). pa_mark_gpu_done compares against this to log late or early.
	f->predicted_gpu_done_time_ns = display_time_ns - margin_ns - pa->extra_ns;
	f->predicted_display_time_ns = display_time_ns;
	f->predicted_display_period_ns = period_ns;
	f->when_predicted_ns = now_ns;
	f->state = U_RT_PREDICTED;
}

static void
pa_mark_point(struct u_pacing_app *upa, int64_t frame_id, enum u_timing_point point, int64_t when_ns)
{
	struct u_pacing_app_impl *pa = u_pa_impl(upa);
	struct u_pa_frame *f = record_for(pa, frame_id);

	PA_LOG_T(pa, "%" PRId64 " (%" PRId64 ", %s) %s", frame_id, f->frame_id, u_pa_state_str(f->state),
	         u_timing_point_str(point));

	// Only wake-up and begin are stored, because the estimates need them. The submit points change
	// nothing.
	switch (point) {
	case U_TIMING_POINT_WAKE_UP:
		f->when_woke_ns = when_ns;
		f->state = U_RT_WAIT_LEFT;
		break;
	case U_TIMING_POINT_BEGIN:
		f->when_began_ns = when_ns;
		f->state = U_RT_BEGUN;
		break;
	default: break;
	}
}

static void
pa_mark_discarded(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns)
{
	struct u_pacing_app_impl *pa = u_pa_impl(upa);
	struct u_pa_frame *f = record_for(pa, frame_id);

	PA_LOG_T(pa, "%" PRId64 " (%" PRId64 ", %s)", frame_id, f->frame_id, u_pa_state_str(f->state));

	// The discard time is stored as the delivery time so the metrics record shows when the frame
	// was dropped. The estimates are left unchanged.
	f->when_delivered_ns = when_ns;
	write_session_frame_metrics(pa, f, true);
	free_record(f);
}

static void
pa_mark_delivered(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns, int64_t display_time_ns)
{
	struct u_pacing_app_impl *pa = u_pa_impl(upa);
	struct u_pa_frame *f = record_for(pa, frame_id);

	PA_LOG_T(pa, "%" PRId64 " (%" PRId64 ", %s)", frame_id, f->frame_id, u_pa_state_str(f->state));

	f->when_delivered_ns = when_ns;
	f->display_time_ns = display_time_ns;
	f->state = U_RT_DELIVERED;
}

static void
pa_mark_gpu_done(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns)
{
	struct u_pacing_app_impl *pa = u_pa_impl(upa);
	struct u_pa_frame *f = record_for(pa, frame_id);

	PA_LOG_T(pa, "%" PRId64 " (%" PRId64 ", %s)", frame_id, f->frame_id, u_pa_state_str(f->state));

	f->when_gpu_done_ns = when_ns;
	f->state = U_RT_GPU_DONE;

	// Splits the frame into three spans: wake to begin (CPU), begin to delivery (draw), and
	// delivery to GPU done (GPU).
	int64_t cpu_ns = f->when_began_ns - f->when_woke_ns;
	int64_t draw_ns = f->when_delivered_ns - f->when_began_ns;
	int64_t gpu_ns = f->when_gpu_done_ns - f->when_delivered_ns;

	bool late = f->when_gpu_done_ns > f->predicted_gpu_done_time_ns;
	int64_t diff_ns = f->predicted_gpu_done_time_ns - f->when_gpu_done_ns;
	if (diff_ns < 0) {
		diff_ns = -diff_ns;
	}

	PA_LOG_D(pa,
	         "Delivered frame %.2fms %s.\n"
	         "\tperiod: %.2f\n"
	         "\tcpu  o: %.2f, n: %.2f\n"
	         "\tdraw o: %.2f, n: %.2f\n"
	         "\tgpu  o: %.2f, n: %.2f",
	         ns_to_ms(diff_ns), late ? "late" : "early", ns_to_ms(f->predicted_display_period_ns),
	         ns_to_ms(pa->cpu_time_ns), ns_to_ms(cpu_ns), ns_to_ms(pa->draw_time_ns), ns_to_ms(draw_ns),
	         ns_to_ms(pa->gpu_time_ns), ns_to_ms(gpu_ns));

	// These estimates feed calc_period and total_app_time in later pa_predict calls.
	pa->cpu_time_ns = new_estimate(pa->cpu_time_ns, cpu_ns);
	pa->draw_time_ns = new_estimate(pa->draw_time_ns, draw_ns);
	pa->gpu_time_ns = new_estimate(pa->gpu_time_ns, gpu_ns);

	// Metrics are written before the record is freed, because freeing clears every field.
	write_session_frame_metrics(pa, f, false);
	free_record(f);
}

static void
pa_latched(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns, int64_t system_frame_id)
{
	struct u_pacing_app_impl *pa = u_pa_impl(upa);

	// Latching changes no pacing state; it only writes a used record when metrics are active.
	if (!u_metrics_is_active()) {
		return;
	}

	struct u_metrics_used umu = {
	    .session_id = pa->session_id,
	    .session_frame_id = frame_id,
	    .system_frame_id = system_frame_id,
	    .when_ns = (uint64_t)when_ns,
	};
	u_metrics_write_used(&umu);
}

static void
pa_retired(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns)
{
	// Nothing is learnt from retirement.
}

static void
pa_info(struct u_pacing_app *upa, int64_t predicted_display_time_ns, int64_t predicted_display_period_ns, int64_t extra_ns)
{
	struct u_pacing_app_impl *pa = u_pa_impl(upa);
	// These are the starting point and period for the next pa_predict. The display period stays 0
	// until the first call.
	pa->display_time_ns = predicted_display_time_ns;
	pa->display_period_ns = predicted_display_period_ns;
	pa->extra_ns = extra_ns;
}

static void
pa_destroy(struct u_pacing_app *upa)
{
	// The tracked variables point into this struct, so they are removed before it is freed.
	u_var_remove_root(upa);
	free(upa);
}


/*
 *
 * Factory.
 *
 */

struct pacing_app_factory
{
	struct u_pacing_app_factory base;
	struct u_pacing_app_options opts;
	// When set, options are read from the environment again on each create; otherwise each pacer
	// copies the factory's stored options.
	bool opts_from_environment;
};

static kvb_result
paf_create(struct u_pacing_app_factory *upaf, struct u_pacing_app **out_upa)
{
	struct pacing_app_factory *paf = (struct pacing_app_factory *)upaf;

	struct u_pacing_app_options opts = paf->opts;
	if (paf->opts_from_environment) {
		u_pacing_app_options_get(&opts);
	}

	struct u_pacing_app_impl *pa = calloc(1, sizeof(*pa));
	if (pa == NULL) {
		U_LOG_E("Could not allocate the application pacer");
		return KVB_ERROR_ALLOCATION;
	}

	pa->base.predict = pa_predict;
	pa->base.mark_point = pa_mark_point;
	pa->base.mark_discarded = pa_mark_discarded;
	pa->base.mark_delivered = pa_mark_delivered;
	pa->base.mark_gpu_done = pa_mark_gpu_done;
	pa->base.latched = pa_latched;
	pa->base.retired = pa_retired;
	pa->base.info = pa_info;
	pa->base.destroy = pa_destroy;

	// fetch_add returns the value before the increment, so the first pacer in the process gets
	// session id 0.
	pa->session_id = atomic_fetch_add(&g_next_session_id, 1);

	// calloc zeroes the records, but free_record is still needed to set frame_id to -1.
	for (size_t i = 0; i < U_PA_FRAME_RECORDS; i++) {
		free_record(&pa->frames[i]);
	}

	pa->min_app_time_ms = (struct u_var_draggable_f32){
	    .val = opts.min_app_time_ms,
	    .step = 1.0f,
	    .min = 1.0f,
	    .max = 120.0f,
	};
	pa->min_margin_ms = (struct u_var_draggable_f32){
	    .val = opts.min_margin_ms,
	    .step = 1.0f,
	    .min = 1.0f,
	    .max = 120.0f,
	};
	// Initial estimates of 2 ms CPU and 2 ms draw give a 4 ms work time until real frames come in.
	pa->cpu_time_ns = INITIAL_CPU_TIME_NS;
	pa->draw_time_ns = INITIAL_DRAW_TIME_NS;
	pa->gpu_time_ns = 0;

	pa->use_min_frame_period = opts.use_min_frame_period;
	pa->immediate_wait_frame_return = opts.immediate_wait_frame_return;
	pa->log_level = opts.log_level;

	// The draggable margin and minimum app time are registered, so their values can change between
	// predictions.
	u_var_add_root(pa, "App timing info", true);
	u_var_add_draggable_f32(pa, &pa->min_margin_ms, "Minimum margin(ms)");
	u_var_add_draggable_f32(pa, &pa->min_app_time_ms, "Minimum app time(ms)");
	u_var_add_ro_i64_ns(pa, &pa->cpu_time_ns, "CPU time");
	u_var_add_ro_i64_ns(pa, &pa->draw_time_ns, "Draw time");
	u_var_add_ro_i64_ns(pa, &pa->gpu_time_ns, "GPU time");

	*out_upa = &pa->base;
	return KVB_SUCCESS;
}

static void
paf_destroy(struct u_pacing_app_factory *upaf)
{
	free(upaf);
}

static kvb_result
factory_create(const struct u_pacing_app_options *opts, struct u_pacing_app_factory **out_upaf)
{
	struct pacing_app_factory *paf = calloc(1, sizeof(*paf));
	if (paf == NULL) {
		U_LOG_E("Could not allocate the application pacer factory");
		return KVB_ERROR_ALLOCATION;
	}

	paf->base.create = paf_create;
	paf->base.destroy = paf_destroy;
	// A NULL options pointer means the environment is read at each create.
	if (opts != NULL) {
		paf->opts = *opts;
	} else {
		paf->opts_from_environment = true;
	}

	*out_upaf = &paf->base;
	return KVB_SUCCESS;
}

kvb_result
u_pa_factory_create_with_options(const struct u_pacing_app_options *opts, struct u_pacing_app_factory **out_upaf)
{
	return factory_create(opts, out_upaf);
}

kvb_result
u_pa_factory_create(struct u_pacing_app_factory **out_upaf)
{
	return factory_create(NULL, out_upaf);
}
