// The table entries the D3D11, D3D12 and OpenGL display processors answer
// alike from their weaver wrappers, written once, and the set-up they share:
// the weaver made first, the processor around it, the zone-publish mode read
// once. Each processor names its wrapper's calls in a small traits record:
//
//   struct api {
//       using dp = ...;      // the processor; its table first, then
//                            // `weaver` and `view_count`
//       using table = ...;   // the host's table type
//       using weaver = ...;  // the wrapper
//       static constexpr const char *name = "kelvra_dp_<api>";
//       static bool eyes(weaver *, float left[3], float right[3]);
//       static bool request(weaver *, bool mode_3d);
//       static bool lens_state(weaver *, uint8_t *out_3d);
//       static bool dimensions(weaver *, float *w_m, float *h_m);
//       static bool pixels(weaver *, uint32_t *w, uint32_t *h, int32_t *x, int32_t *y);
//       static int32_t poll(dp *);                 // the backend state
//       static void destroy(dp *);                 // everything, then delete
//   };
//
// The timing, zone and shared-texture slots need a few more (see
// fill_timing, fill_zones, set_shared_texture_present).
//
// C++ only, inside the plug-in.
#pragma once

#include "kelvra_dp_common.h"
#include "kelvra_pq_arm.h"
#include "kelvra_pq_policy.h"

#include "u_guard.h"
#include "u_logging.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

// Runs body; an exception is logged as "<api>_<entry>: unexpected exception"
// and answered with fallback.
template <typename R, typename F>
R
kelvra_dp_guarded_at(const char *api, const char *entry, R fallback, F &&body)
{
	try {
		return body();
	} catch (...) {
		char what[96];
		snprintf(what, sizeof(what), "%s_%s", api, entry);
		u_guard_log_caught(what);
		return fallback;
	}
}

// The traits' queries for a wrapper built on the shared arm (D3D12, OpenGL):
// ArmOf hands out the wrapper's arm, null for a null wrapper.
template <typename W, kelvra_pq_arm *(*ArmOf)(W *)>
struct kelvra_dp_arm_queries
{
	static bool
	eyes(W *w, float l[3], float r[3])
	{
		kelvra_pq_arm *a = ArmOf(w);
		return a != nullptr && kelvra_pq_arm_get_predicted_eye_positions(a, l, r);
	}
	static bool
	request(W *w, bool mode_3d)
	{
		kelvra_pq_arm *a = ArmOf(w);
		return a != nullptr && kelvra_pq_arm_request_display_mode(a, mode_3d);
	}
	// Also the request the zone lens makes (kelvra_zone_request_fn).
	static bool
	zone_request(void *w, bool mode_3d)
	{
		return request(static_cast<W *>(w), mode_3d);
	}
	static bool
	lens_state(W *w, uint8_t *is_3d)
	{
		kelvra_pq_arm *a = ArmOf(w);
		return a != nullptr && kelvra_pq_arm_get_lens_state(a, is_3d, 0, 0);
	}
	static bool
	has_lens(W *w)
	{
		kelvra_pq_arm *a = ArmOf(w);
		return a != nullptr && a->v2_lens != nullptr;
	}
	static bool
	dimensions(W *w, float *wm, float *hm)
	{
		kelvra_pq_arm *a = ArmOf(w);
		return a != nullptr && kelvra_pq_arm_get_display_dimensions(a, wm, hm);
	}
	static bool
	pixels(W *w, uint32_t *pw, uint32_t *ph, int32_t *x, int32_t *y)
	{
		kelvra_pq_arm *a = ArmOf(w);
		float wm, hm;
		return a != nullptr && kelvra_pq_arm_get_display_pixels(a, pw, ph, x, y, &wm, &hm);
	}
	static int32_t
	backend_state(W *w)
	{
		kelvra_pq_arm *a = ArmOf(w);
		return a == nullptr ? 0 : kelvra_pq_arm_poll_backend_state(a);
	}
};

template <typename Api>
struct kelvra_dp_forwarders
{
	using dp_type = typename Api::dp;
	using table_type = typename Api::table;

	static dp_type *
	of(table_type *t)
	{
		return reinterpret_cast<dp_type *>(t);
	}

	static bool
	get_predicted_eye_positions(table_type *t, kvb_eye_positions *out)
	{
		return kelvra_dp_guarded_at(Api::name, "get_predicted_eye_positions", false, [&] {
			dp_type *dp = of(t);
			float l[3], r[3];
			if (out == nullptr || !Api::eyes(dp->weaver, l, r)) {
				return false;
			}
			kelvra_dp_fill_eyes(l, r, dp->view_count, out);
			return true;
		});
	}

	static bool
	request_display_mode(table_type *t, bool enable_3d)
	{
		return kelvra_dp_guarded_at(Api::name, "request_display_mode", false,
		                            [&] { return Api::request(of(t)->weaver, enable_3d); });
	}

	// The wrapper's lens state carries two further values; the host's query
	// takes only the answer.
	static bool
	get_display_mode(table_type *t, bool *out_is_3d)
	{
		return kelvra_dp_guarded_at(Api::name, "get_display_mode", false, [&] {
			uint8_t is_3d = 0;
			if (out_is_3d == nullptr || !Api::lens_state(of(t)->weaver, &is_3d)) {
				return false;
			}
			*out_is_3d = is_3d != 0;
			return true;
		});
	}

	// Nothing is written unless the wrapper answers with a non-empty panel.
	static bool
	get_display_dimensions(table_type *t, float *out_w, float *out_h)
	{
		return kelvra_dp_guarded_at(Api::name, "get_display_dimensions", false, [&] {
			float w = 0, h = 0;
			if (out_w == nullptr || out_h == nullptr || !Api::dimensions(of(t)->weaver, &w, &h) || w <= 0.0f ||
			    h <= 0.0f) {
				return false;
			}
			*out_w = w;
			*out_h = h;
			return true;
		});
	}

	static bool
	get_display_pixel_info(table_type *t, uint32_t *out_w, uint32_t *out_h, int32_t *out_x, int32_t *out_y)
	{
		return kelvra_dp_guarded_at(Api::name, "get_display_pixel_info", false, [&] {
			uint32_t w = 0, h = 0;
			int32_t x = 0, y = 0;
			if (out_w == nullptr || out_h == nullptr || out_x == nullptr || out_y == nullptr ||
			    !Api::pixels(of(t)->weaver, &w, &h, &x, &y)) {
				return false;
			}
			*out_w = w;
			*out_h = h;
			*out_x = x;
			*out_y = y;
			return true;
		});
	}

	static bool
	poll_backend_state(table_type *t, int32_t *out)
	{
		return kelvra_dp_guarded_at(Api::name, "get_backend_state", false, [&] {
			if (t == nullptr || out == nullptr) {
				return false;
			}
			*out = Api::poll(of(t));
			return true;
		});
	}

	static void
	destroy(table_type *t)
	{
		kelvra_dp_guarded_at(Api::name, "destroy", 0, [&] {
			Api::destroy(of(t));
			return 0;
		});
	}

	static void
	set_frame_timing(table_type *t, uint64_t measured_ns, uint64_t period_ns)
	{
		kelvra_dp_guarded_at(Api::name, "set_frame_timing", 0, [&] {
			Api::frame_timing(of(t)->weaver, measured_ns, period_ns);
			return 0;
		});
	}

	// The host's per-weave forward horizon; the weaver predicts that far
	// ahead.
	static void
	set_forward_horizon(table_type *t, uint64_t horizon_ns)
	{
		kelvra_dp_guarded_at(Api::name, "set_forward_horizon", 0, [&] {
			Api::forward_horizon(of(t)->weaver, horizon_ns);
			return 0;
		});
	}

	// The timing slots of the Direct3D tables (the traits add
	// frame_timing(weaver *, measured_ns, period_ns) and
	// forward_horizon(weaver *, horizon_ns)).
	static void
	fill_timing(table_type *t)
	{
		t->set_frame_timing = set_frame_timing;
		t->set_forward_horizon = set_forward_horizon;
	}

	// The zone slots (the traits add zone_caps(dp *, kvb_dp_zone_caps *),
	// publish_zone(dp *, <the host's arguments after the table>) and
	// clear_zone(dp *)). A publish that throws is refused; a clear that
	// throws counts as done.
	static bool
	get_zone_caps(table_type *t, kvb_dp_zone_caps *caps)
	{
		return kelvra_dp_guarded_at(Api::name, "get_zone_caps", false, [&] { return Api::zone_caps(of(t), caps); });
	}

	template <typename... Args>
	static bool
	publish_local_zone_mask(table_type *t, Args... args)
	{
		return kelvra_dp_guarded_at(Api::name, "publish_local_zone_mask", false,
		                            [&] { return Api::publish_zone(of(t), args...); });
	}

	static bool
	clear_local_zone_mask(table_type *t)
	{
		return kelvra_dp_guarded_at(Api::name, "clear_local_zone_mask", true, [&] { return Api::clear_zone(of(t)); });
	}

	static void
	fill_zones(table_type *t)
	{
		t->get_zone_caps = get_zone_caps;
		t->publish_local_zone_mask = publish_local_zone_mask;
		t->clear_local_zone_mask = clear_local_zone_mask;
	}

	// The Direct3D tables' note of a shared-texture present (the traits add
	// label, "D3D11" or "D3D12"): the background's UV remap is skipped in
	// zone frames while it is on.
	static void
	set_shared_texture_present(table_type *t, bool present)
	{
		of(t)->shared_texture_present = present;
		U_LOG_W("Kelvra %s DP: shared-texture present = %d (#68 bg-UV remap %s in zones frames)", Api::label,
		        present ? 1 : 0, present ? "SKIPPED" : "applied");
	}

	// The slots every one of the three tables has.
	static void
	fill(table_type *t)
	{
		t->struct_size = sizeof(*t);
		t->get_predicted_eye_positions = get_predicted_eye_positions;
		t->request_display_mode = request_display_mode;
		t->get_display_mode = get_display_mode;
		t->get_display_dimensions = get_display_dimensions;
		t->get_display_pixel_info = get_display_pixel_info;
		t->destroy = destroy;
		t->poll_backend_state = poll_backend_state;
	}
};

// The processor made around a weaver the caller has just made: create
// returns the wrapper's result and fills *weaver; drop releases a weaver.
// On success the processor has its table filled (fill), its weaver, its
// two-view start and its zone mode (logged with the traits' zone_note(),
// handed to the weaver through async_lens(weaver *, bool)); set_up then adds
// the arm's own parts.
// "Failed to create PQ <arm> weaver" on a refused weaver; -7 without memory.
template <typename Api, typename Create, typename Drop, typename Fill, typename SetUp>
int32_t
kelvra_dp_make(const char *arm, Create &&create, Drop &&drop, Fill &&fill, SetUp &&set_up, typename Api::table **out)
{
	typename Api::weaver *weaver = nullptr;
	const int32_t r = create(&weaver);
	if (r != 0 || weaver == nullptr) {
		U_LOG_W("Failed to create PQ %s weaver", arm);
		if (weaver != nullptr) {
			drop(&weaver);
		}
		return r != 0 ? r : -22;
	}
	auto *dp = new (std::nothrow) typename Api::dp();
	if (dp == nullptr) {
		drop(&weaver);
		return -7;
	}
	fill(&dp->table);
	dp->weaver = weaver;
	dp->view_count = 2;
	dp->zone_async = kelvra_dp_read_zone_publish_mode(arm, Api::zone_note());
	Api::async_lens(weaver, dp->zone_async);
	set_up(dp);
	*out = &dp->table;
	U_LOG_W("Created Kelvra PQ %s display processor (factory, owns weaver)", arm);
	return 0;
}

// A factory's C entry: out is checked and cleared, nothing throws out.
template <typename Out, typename F>
int32_t
kelvra_dp_factory_entry(const char *what, Out **out, F &&body)
{
	if (out == nullptr) {
		return -22;
	}
	*out = nullptr;
	try {
		return body();
	} catch (...) {
		u_guard_log_caught(what);
		return -22;
	}
}
