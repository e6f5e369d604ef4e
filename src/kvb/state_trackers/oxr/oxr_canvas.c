// Window metrics, panel size and canvas of a session.
#include "oxr_canvas.h"
#include "oxr_comp_path.h"
#include "oxr_objects.h"
#include "oxr_session.h"
#include "os_time.h"

#include <string.h>

// Age after which cached window metrics are asked for again: 50,000,000 ns is 50 ms.
#define WINDOW_METRICS_MAX_AGE_NS 50000000LL

bool
oxr_session_get_window_metrics(struct oxr_session *sess, kvb_dp_window_metrics *out_metrics)
{
	if (sess == NULL || out_metrics == NULL || sess->xcn == NULL) {
		return false;
	}
	// Zeroing first means a path that answers false, or fills only some fields, leaves zeros for
	// the caller rather than stack contents.
	memset(out_metrics, 0, sizeof(*out_metrics));

	bool got = oxr_comp_path_window_metrics(sess, out_metrics);

	// The cache is refreshed only by an answer that is both returned and marked valid. A true
	// return with valid unset still reaches the caller but leaves the older cache entry in place.
	if (got && out_metrics->valid) {
		sess->window_metrics_cache.metrics = *out_metrics;
		sess->window_metrics_cache.valid = true;
		sess->window_metrics_cache.timestamp_ns = os_monotonic_get_ns();
	}
	return got;
}

bool
oxr_session_get_window_metrics_cached(struct oxr_session *sess, kvb_dp_window_metrics *out_metrics)
{
	// The age is a difference of monotonic nanoseconds. Metrics stored at 1,000,000,000 and read
	// at 1,030,000,000 are 30 ms old and come from the cache; read at 1,060,000,000 they are asked
	// for afresh.
	if (sess != NULL && out_metrics != NULL && sess->window_metrics_cache.valid &&
	    os_monotonic_get_ns() - sess->window_metrics_cache.timestamp_ns < WINDOW_METRICS_MAX_AGE_NS) {
		*out_metrics = sess->window_metrics_cache.metrics;
		return true;
	}
	return oxr_session_get_window_metrics(sess, out_metrics);
}

bool
oxr_session_get_display_size(struct oxr_session *sess, float *out_width_m, float *out_height_m)
{
	float w = 0.0f;
	float h = 0.0f;
	bool got = oxr_comp_path_display_size(sess, &w, &h);

	// Zeroed again because the compositor path may have written partial values before answering
	// false.
	if (!got) {
		w = 0.0f;
		h = 0.0f;
		const struct kvb_system_compositor *xsysc = sess->sys->xsysc;
		if (xsysc != NULL && xsysc->info.display_width_m > 0.0f && xsysc->info.display_height_m > 0.0f) {
			w = xsysc->info.display_width_m;
			h = xsysc->info.display_height_m;
			got = true;
		}
	}

	*out_width_m = w;
	*out_height_m = h;
	return got;
}

bool
oxr_session_get_canvas_size(struct oxr_session *sess, float *out_width_m, float *out_height_m)
{
	kvb_dp_window_metrics metrics;
	// Needs a positive width and height, so a window reporting zero size falls back to the panel
	// size.
	if (oxr_session_get_window_metrics(sess, &metrics) && metrics.valid && metrics.window_width_m > 0.0f &&
	    metrics.window_height_m > 0.0f) {
		*out_width_m = metrics.window_width_m;
		*out_height_m = metrics.window_height_m;
		return true;
	}
	return oxr_session_get_display_size(sess, out_width_m, out_height_m);
}

float
oxr_canvas_aspect(float width_m, float height_m)
{
	// The height test avoids a division by zero. For example, 0.6 m by 0.34 m gives about 1.76.
	return height_m > 0.0f ? width_m / height_m : 0.0f;
}
