// Frame pacing: the compositor pacer (when to wake, present and display a
// compositor frame) and the application pacer (when an application should
// wake and which display time it renders for). All times are signed 64-bit
// nanoseconds of the monotonic clock.
#pragma once

#include "kvb_compiler.h"
#include "kvb_results.h"

#include <stdbool.h>
#include <stdint.h>

KVB_EXTERN_C_BEGIN

enum u_timing_point
{
	U_TIMING_POINT_WAKE_UP = 0,      // The compositor or application woke up.
	U_TIMING_POINT_BEGIN = 1,        // Began the frame's CPU work.
	U_TIMING_POINT_SUBMIT_BEGIN = 2, // Began submitting GPU work.
	U_TIMING_POINT_SUBMIT_END = 3,   // Finished submitting GPU work.
};

// "U_TIMING_POINT_WAKE_UP" ... or "UNKNOWN".
const char *
u_timing_point_str(enum u_timing_point point);


/*
 *
 * Compositor pacer.
 *
 */

struct u_pacing_compositor
{
	// Predicts the next frame from @p now_ns. Every output is written.
	void (*predict)(struct u_pacing_compositor *upc,
	                int64_t now_ns,
	                int64_t *out_frame_id,
	                int64_t *out_wake_up_time_ns,
	                int64_t *out_desired_present_time_ns,
	                int64_t *out_present_slop_ns,
	                int64_t *out_predicted_display_time_ns,
	                int64_t *out_predicted_display_period_ns,
	                int64_t *out_min_display_period_ns);

	// Records when the compositor reached @p point for @p frame_id.
	void (*mark_point)(struct u_pacing_compositor *upc,
	                   enum u_timing_point point,
	                   int64_t frame_id,
	                   int64_t when_ns);

	// Display feedback for a presented frame; pacers without feedback ignore it.
	void (*info)(struct u_pacing_compositor *upc,
	             int64_t frame_id,
	             int64_t desired_present_time_ns,
	             int64_t actual_present_time_ns,
	             int64_t earliest_present_time_ns,
	             int64_t present_margin_ns,
	             int64_t when_ns);

	// GPU start and end of @p frame_id, reported at @p when_ns.
	void (*info_gpu)(struct u_pacing_compositor *upc,
	                 int64_t frame_id,
	                 int64_t gpu_start_ns,
	                 int64_t gpu_end_ns,
	                 int64_t when_ns);

	// The time of the last vertical blank / present.
	void (*update_vblank)(struct u_pacing_compositor *upc, int64_t last_vblank_ns);

	// The measured present-to-display offset of @p frame_id.
	void (*update_present_offset)(struct u_pacing_compositor *upc, int64_t frame_id, int64_t present_to_display_offset_ns);

	// Removes the pacer's tracked variables and frees it.
	void (*destroy)(struct u_pacing_compositor *upc);
};

static inline void
u_pc_predict(struct u_pacing_compositor *upc,
             int64_t now_ns,
             int64_t *out_frame_id,
             int64_t *out_wake_up_time_ns,
             int64_t *out_desired_present_time_ns,
             int64_t *out_present_slop_ns,
             int64_t *out_predicted_display_time_ns,
             int64_t *out_predicted_display_period_ns,
             int64_t *out_min_display_period_ns)
{
	upc->predict(upc, now_ns, out_frame_id, out_wake_up_time_ns, out_desired_present_time_ns, out_present_slop_ns,
	             out_predicted_display_time_ns, out_predicted_display_period_ns, out_min_display_period_ns);
}

static inline void
u_pc_mark_point(struct u_pacing_compositor *upc, enum u_timing_point point, int64_t frame_id, int64_t when_ns)
{
	upc->mark_point(upc, point, frame_id, when_ns);
}

static inline void
u_pc_info(struct u_pacing_compositor *upc,
          int64_t frame_id,
          int64_t desired_present_time_ns,
          int64_t actual_present_time_ns,
          int64_t earliest_present_time_ns,
          int64_t present_margin_ns,
          int64_t when_ns)
{
	upc->info(upc, frame_id, desired_present_time_ns, actual_present_time_ns, earliest_present_time_ns,
	          present_margin_ns, when_ns);
}

static inline void
u_pc_info_gpu(struct u_pacing_compositor *upc, int64_t frame_id, int64_t gpu_start_ns, int64_t gpu_end_ns, int64_t when_ns)
{
	upc->info_gpu(upc, frame_id, gpu_start_ns, gpu_end_ns, when_ns);
}

static inline void
u_pc_update_vblank(struct u_pacing_compositor *upc, int64_t last_vblank_ns)
{
	upc->update_vblank(upc, last_vblank_ns);
}

static inline void
u_pc_update_present_offset(struct u_pacing_compositor *upc, int64_t frame_id, int64_t present_to_display_offset_ns)
{
	upc->update_present_offset(upc, frame_id, present_to_display_offset_ns);
}

// Destroys the pacer (if any) and clears the holder.
static inline void
u_pc_destroy(struct u_pacing_compositor **upc_ptr)
{
	struct u_pacing_compositor *upc = *upc_ptr;
	if (upc == NULL) {
		return;
	}
	upc->destroy(upc);
	*upc_ptr = NULL;
}

// The compositor pacer without display feedback ("fake"): a fixed frame
// period from @p estimated_frame_period_ns and a fixed compositor time.
kvb_result
u_pc_fake_create(int64_t estimated_frame_period_ns, int64_t now_ns, struct u_pacing_compositor **out_upc);


/*
 *
 * Application pacer.
 *
 */

struct u_pacing_app
{
	// Which frame the application works on next, when it should wake and
	// which display time and period it renders for.
	void (*predict)(struct u_pacing_app *upa,
	                int64_t now_ns,
	                int64_t *out_frame_id,
	                int64_t *out_wake_up_time_ns,
	                int64_t *out_predicted_display_time_ns,
	                int64_t *out_predicted_display_period_ns);

	// The application reached @p point for @p frame_id.
	void (*mark_point)(struct u_pacing_app *upa, int64_t frame_id, enum u_timing_point point, int64_t when_ns);

	// The frame was discarded (never delivered); frees its record.
	void (*mark_discarded)(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns);

	// The frame was delivered to the compositor for @p display_time_ns.
	void (*mark_delivered)(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns, int64_t display_time_ns);

	// The application's GPU work for the frame is done; frees its record.
	void (*mark_gpu_done)(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns);

	// The compositor latched the frame into system frame @p system_frame_id.
	void (*latched)(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns, int64_t system_frame_id);

	// The compositor is done with the frame.
	void (*retired)(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns);

	// The compositor's next display time and period, and the extra time the
	// compositor wants before the display time.
	void (*info)(struct u_pacing_app *upa,
	             int64_t predicted_display_time_ns,
	             int64_t predicted_display_period_ns,
	             int64_t extra_ns);

	// Removes the pacer's tracked variables and frees it.
	void (*destroy)(struct u_pacing_app *upa);
};

static inline void
u_pa_predict(struct u_pacing_app *upa,
             int64_t now_ns,
             int64_t *out_frame_id,
             int64_t *out_wake_up_time_ns,
             int64_t *out_predicted_display_time_ns,
             int64_t *out_predicted_display_period_ns)
{
	upa->predict(upa, now_ns, out_frame_id, out_wake_up_time_ns, out_predicted_display_time_ns,
	             out_predicted_display_period_ns);
}

static inline void
u_pa_mark_point(struct u_pacing_app *upa, int64_t frame_id, enum u_timing_point point, int64_t when_ns)
{
	upa->mark_point(upa, frame_id, point, when_ns);
}

static inline void
u_pa_mark_discarded(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns)
{
	upa->mark_discarded(upa, frame_id, when_ns);
}

static inline void
u_pa_mark_delivered(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns, int64_t display_time_ns)
{
	upa->mark_delivered(upa, frame_id, when_ns, display_time_ns);
}

static inline void
u_pa_mark_gpu_done(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns)
{
	upa->mark_gpu_done(upa, frame_id, when_ns);
}

static inline void
u_pa_latched(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns, int64_t system_frame_id)
{
	upa->latched(upa, frame_id, when_ns, system_frame_id);
}

static inline void
u_pa_retired(struct u_pacing_app *upa, int64_t frame_id, int64_t when_ns)
{
	upa->retired(upa, frame_id, when_ns);
}

static inline void
u_pa_info(struct u_pacing_app *upa, int64_t predicted_display_time_ns, int64_t predicted_display_period_ns, int64_t extra_ns)
{
	upa->info(upa, predicted_display_time_ns, predicted_display_period_ns, extra_ns);
}

// Destroys the pacer (if any) and clears the holder.
static inline void
u_pa_destroy(struct u_pacing_app **upa_ptr)
{
	struct u_pacing_app *upa = *upa_ptr;
	if (upa == NULL) {
		return;
	}
	upa->destroy(upa);
	*upa_ptr = NULL;
}


/*
 *
 * Application pacer factory: one pacer per session.
 *
 */

struct u_pacing_app_factory
{
	// Makes a new application pacer with the next session id.
	kvb_result (*create)(struct u_pacing_app_factory *upaf, struct u_pacing_app **out_upa);

	// Frees the factory; pacers it made live on.
	void (*destroy)(struct u_pacing_app_factory *upaf);
};

static inline kvb_result
u_paf_create(struct u_pacing_app_factory *upaf, struct u_pacing_app **out_upa)
{
	return upaf->create(upaf, out_upa);
}

// Destroys the factory (if any) and clears the holder.
static inline void
u_paf_destroy(struct u_pacing_app_factory **upaf_ptr)
{
	struct u_pacing_app_factory *upaf = *upaf_ptr;
	if (upaf == NULL) {
		return;
	}
	upaf->destroy(upaf);
	*upaf_ptr = NULL;
}

// The factory of the application pacers.
U_EXPORT kvb_result
u_pa_factory_create(struct u_pacing_app_factory **out_upaf);

KVB_EXTERN_C_END
