/*
 * Builds and maintains the head device of the tracked display and the process-wide per-view scale
 * of its 3D mode. kelvra_hmd_create takes the panel geometry from the published readiness cache,
 * else from a live query, else from built-in defaults, then lays out two side-by-side views, fills
 * a 2D mode and a tracked 3D mode, and registers the device with the readiness code.
 * kelvra_hmd_apply_geometry later rewrites the same live device when real geometry arrives,
 * re-running the view layout only when the size or distance changed, and otherwise just refreshing
 * the 3D mode's scale. The scale is latched at most once and read without locking.
 */
#include "kelvra_hmd.h"

#include "kelvra_pq_ready.h"

#include "u_device.h"
#include "u_logging.h"
#include "u_var.h"
#include "u_visibility_mask.h"

#include <windows.h>

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

// The device record; every kvb_device pointer handed to this file's functions is cast back to it.
struct kelvra_hmd
{
	// Must stay first: the casts in kelvra_hmd and kelvra_hmd_nominal_eye rely on it sitting at
	// offset 0.
	kvb_device base;

	// Fallback head pose: straight ahead at (0, 0, -nominal_z_m), returned whenever no pose source
	// answers.
	kvb_pose pose;
	// Borrowed, never freed by destroy.
	kvb_device *pose_source;
	float width_m;
	float height_m;
	float nominal_z_m;
	enum u_logging_level log_level;

	// Where each view's eye sits at the nominal viewing distance.
	kvb_vec3 nominal_eyes[KVB_MAX_VIEWS];
};
// Guards the pointer casts from kvb_device to struct kelvra_hmd.
_Static_assert(offsetof(struct kelvra_hmd, base) == 0, "the device record comes first");

static struct kelvra_hmd *
kelvra_hmd(kvb_device *xdev)
{
	return (struct kelvra_hmd *)xdev;
}

bool
kelvra_hmd_is_ours(const kvb_device *head)
{
	return head != NULL && strcmp(head->serial, KELVRA_HMD_SERIAL) == 0;
}

/*
 *
 * Per-view scale.
 *
 */

static float g_scale_x = KELVRA_HMD_DEFAULT_VIEW_SCALE;
static float g_scale_y = KELVRA_HMD_DEFAULT_VIEW_SCALE;
// 0 until set_from_dims succeeds once; after that the scale never changes for the life of the
// process.
static volatile LONG g_scale_latched;
// Makes the fallback warning appear at most once per process.
static volatile LONG g_scale_fallback_logged;

void
kelvra_view_scale_set_from_dims(uint32_t view_width, uint32_t view_height, uint32_t panel_width, uint32_t panel_height)
{
	// Any zero dimension is ignored rather than divided by, and a latched scale is never
	// overwritten.
	if (view_width == 0 || view_height == 0 || panel_width == 0 || panel_height == 0 || g_scale_latched) {
		return;
	}
	// E.g. a recommended view of 1920x2160 on a 3840x2160 panel gives 0.5 x 1.0.
	g_scale_x = (float)view_width / (float)panel_width;
	g_scale_y = (float)view_height / (float)panel_height;
	InterlockedExchange(&g_scale_latched, 1);
	U_LOG_W("Kelvra per-view scale %.4f x %.4f (derived from the backend's recommended view dimensions %ux%u of %ux%u)",
	        (double)g_scale_x, (double)g_scale_y, view_width, view_height, panel_width, panel_height);
}

bool
kelvra_view_scale_peek(float *out_x, float *out_y)
{
	if (out_x != NULL) {
		*out_x = g_scale_x;
	}
	if (out_y != NULL) {
		*out_y = g_scale_y;
	}
	return g_scale_latched != 0;
}

void
kelvra_view_scale_get(float *out_x, float *out_y)
{
	// The query (up to 2 s) is made on every unlatched call, and the latch is re-checked after it
	// before the fallback line is written.
	if (!g_scale_latched) {
		kelvrapq_ready_query(2.0, "view scale");
		// The exchange returns the previous value, so only the first caller that sees 0 logs.
		if (!g_scale_latched && InterlockedExchange(&g_scale_fallback_logged, 1) == 0) {
			U_LOG_W("Kelvra per-view scale %.4f x %.4f (fallback — no backend answer yet; NOT latched, a later PQ "
			        "answer replaces it)",
			        (double)g_scale_x, (double)g_scale_y);
		}
	}
	kelvra_view_scale_peek(out_x, out_y);
}

/*
 *
 * Operations.
 *
 */

static kvb_result
kelvra_hmd_update_inputs(kvb_device *xdev)
{
	return KVB_SUCCESS;
}

kvb_result
kelvra_hmd_get_tracked_pose(kvb_device *xdev, uint32_t name, int64_t at_timestamp_ns, kvb_space_relation *out)
{
	// Only the generic head pose is served; any other input gets an error result.
	if (name != KVB_INPUT_GENERIC_HEAD_POSE) {
		U_LOG_E("Unknown input name: 0x%08x", name);
		return KVB_ERROR_DEVICE_CREATION_FAILED;
	}
	struct kelvra_hmd *h = kelvra_hmd(xdev);
	kvb_pose pose = h->pose;
	kvb_device *source = h->pose_source;
	// The source's pose replaces the fixed one only when its call succeeds; on failure the fixed
	// pose is reported.
	if (source != NULL && source->get_tracked_pose != NULL) {
		kvb_space_relation rel;
		memset(&rel, 0, sizeof(rel));
		if (source->get_tracked_pose(source, name, at_timestamp_ns, &rel) == KVB_SUCCESS) {
			pose = rel.pose;
		}
	}
	memset(out, 0, sizeof(*out));
	out->pose = pose;
	// All four flags are always set, so even the fixed fallback pose is reported as tracked.
	out->relation_flags = KVB_SPACE_RELATION_ORIENTATION_VALID_BIT | KVB_SPACE_RELATION_POSITION_VALID_BIT |
	                      KVB_SPACE_RELATION_ORIENTATION_TRACKED_BIT | KVB_SPACE_RELATION_POSITION_TRACKED_BIT;
	return KVB_SUCCESS;
}

static kvb_result
kelvra_hmd_get_visibility_mask(kvb_device *xdev,
                               uint32_t mask_type,
                               uint32_t view_index,
                               struct kvb_visibility_mask **out_mask)
{
	// An out-of-range view index falls back to view 0 instead of reading past the array.
	const kvb_fov *fov = &xdev->hmd->distortion.fov[view_index < KVB_MAX_VIEWS ? view_index : 0];
	u_visibility_mask_get_default(mask_type, fov, out_mask);
	return KVB_SUCCESS;
}

void
kelvra_hmd_set_pose_source(kvb_device *head, kvb_device *pose_source)
{
	if (head != NULL) {
		kelvra_hmd(head)->pose_source = pose_source;
	}
}

kvb_vec3
kelvra_hmd_nominal_eye(const kvb_device *head, uint32_t view)
{
	const struct kelvra_hmd *h = (const struct kelvra_hmd *)head;
	return h->nominal_eyes[view < KVB_MAX_VIEWS ? view : 0];
}

void
kelvra_hmd_destroy(kvb_device *head)
{
	// Unregistered first so the readiness code stops applying geometry to the device before it is
	// freed.
	kelvrapq_ready_hmd_unregister(head);
	u_var_remove_root(head);
	u_device_free(head);
}

/*
 *
 * Geometry.
 *
 */

bool
kelvra_hmd_setup_geometry(kvb_device *head, const struct kelvra_hmd_geometry *g)
{
	struct kelvra_hmd *h = kelvra_hmd(head);
	const float z = g->nominal_z_m;
	h->width_m = g->width_m;
	h->height_m = g->height_m;
	h->nominal_z_m = z;
	h->pose.orientation = (kvb_quat){0.0f, 0.0f, 0.0f, 1.0f};
	// The head sits nominal_z_m in front of the panel (negative Z), facing it.
	h->pose.position = (kvb_vec3){0.0f, 0.0f, -z};

	const float half = KELVRA_HMD_EYE_SEPARATION_M / 2.0f;
	for (uint32_t i = 0; i < KVB_MAX_VIEWS; i++) {
		// Views 0 and 1 are the left and right eyes at -0.0315 and +0.0315 m for the 0.063 m
		// separation; any further view sits at the centre.
		h->nominal_eyes[i] = (kvb_vec3){i == 0 ? -half : (i == 1 ? half : 0.0f), 0.0f, z};
	}

	struct u_device_simple_info info;
	memset(&info, 0, sizeof(info));
	info.display.w_pixels = g->width_px;
	info.display.h_pixels = g->height_px;
	info.display.w_meters = g->width_m;
	info.display.h_meters = g->height_m;
	info.lens_horizontal_separation_meters = KELVRA_HMD_EYE_SEPARATION_M;
	info.lens_vertical_position_meters = g->height_m / 2.0f;
	// The full horizontal angle of the panel seen from the nominal distance; for the defaults
	// 2*atan(0.172/0.65) is about 0.52 rad.
	const float fov = 2.0f * atanf((g->width_m / 2.0f) / z);
	for (uint32_t i = 0; i < KVB_MAX_VIEWS; i++) {
		info.fov[i] = fov;
	}
	if (!u_device_setup_side_by_side_views(head, &info)) {
		return false;
	}
	kvb_hmd_parts *hmd = head->hmd;
	// Alpha blend is appended only while fewer than three blend modes are listed.
	if (hmd->blend_mode_count < 3) {
		hmd->blend_modes[hmd->blend_mode_count++] = KVB_BLEND_MODE_ALPHA_BLEND;
	}
	return true;
}

static bool
nearly(float a, float b)
{
	return fabsf(a - b) < 1e-6f;
}

static bool
scale_is(const kvb_rendering_mode *m, float x, float y)
{
	// Exact comparison, so any change in the latched scale is written to the mode.
	return m->view_scale_x == x && m->view_scale_y == y;
}

bool
kelvra_hmd_apply_geometry(kvb_device *head, const struct kelvrapq_geometry *r)
{
	// Invalid or incomplete published geometry leaves the device untouched; the negated
	// comparisons also reject NaN sizes.
	if (head == NULL || r == NULL || !r->valid || r->panel_width_px == 0 || r->panel_height_px == 0 ||
	    !(r->width_m > 0.0f) || !(r->height_m > 0.0f)) {
		return false;
	}
	struct kelvra_hmd *h = kelvra_hmd(head);
	// A non-positive published distance keeps the device's current one.
	const float z = r->nominal_z_m > 0.0f ? r->nominal_z_m : h->nominal_z_m;
	// May latch the scale from this publication; the peek then reads whichever scale is current,
	// latched or not.
	kelvra_view_scale_set_from_dims(r->view_width, r->view_height, r->panel_width_px, r->panel_height_px);
	float sx = 0.0f;
	float sy = 0.0f;
	kelvra_view_scale_peek(&sx, &sy);

	// Mode 1 is the tracked 3D mode that create fills.
	kvb_rendering_mode *mode = &head->rendering_modes[1];
	// Sizes in metres compare within 1e-6 m; the pixel size is compared against the screen the
	// last layout produced.
	const bool same = head->hmd->screens[0].width_pixels == r->panel_width_px &&
	                  head->hmd->screens[0].height_pixels == r->panel_height_px && nearly(h->width_m, r->width_m) &&
	                  nearly(h->height_m, r->height_m) && nearly(h->nominal_z_m, z);
	if (same) {
		if (scale_is(mode, sx, sy)) {
			// Nothing differs, so false tells the caller the device did not change.
			return false;
		}
		mode->view_scale_x = sx;
		mode->view_scale_y = sy;
		return true;
	}
	// Field order follows struct kelvra_hmd_geometry: pixel width, pixel height, metres, metres,
	// distance.
	const struct kelvra_hmd_geometry g = {r->panel_width_px, r->panel_height_px, r->width_m, r->height_m, z};
	if (!kelvra_hmd_setup_geometry(head, &g)) {
		U_LOG_E("Failed to re-apply Kelvra display geometry to the live device");
		return false;
	}
	mode->view_scale_x = sx;
	mode->view_scale_y = sy;
	return true;
}

/*
 *
 * Creation.
 *
 */

static bool
geometry_from_published(struct kelvra_hmd_geometry *g, float *refresh)
{
	struct kelvrapq_geometry p;
	if (!kelvrapq_ready_get_geometry(&p)) {
		return false;
	}
	g->width_px = p.panel_width_px;
	g->height_px = p.panel_height_px;
	g->width_m = p.width_m;
	g->height_m = p.height_m;
	// A published distance of zero or less leaves the caller's default in place.
	if (p.nominal_z_m > 0.0f) {
		g->nominal_z_m = p.nominal_z_m;
	}
	*refresh = p.refresh_hz > 0.0f ? p.refresh_hz : KELVRA_HMD_DEFAULT_REFRESH_HZ;
	return true;
}

static void
fill_mode(kvb_rendering_mode *m, uint32_t index, const char *name, uint32_t views, float sx, float sy, bool hw3d,
          uint32_t columns, uint32_t flags)
{
	m->mode_index = index;
	snprintf(m->mode_name, sizeof(m->mode_name), "%s", name);
	m->view_count = views;
	m->view_scale_x = sx;
	m->view_scale_y = sy;
	m->hardware_display_3d = hw3d;
	m->tile_columns = columns;
	// Views are tiled in a single row; columns gives how many sit side by side.
	m->tile_rows = 1;
	m->flags = flags;
}

kvb_device *
kelvra_hmd_create(void)
{
	struct kelvra_hmd_geometry g = {
	    KELVRA_HMD_DEFAULT_WIDTH_PX, KELVRA_HMD_DEFAULT_HEIGHT_PX, KELVRA_HMD_DEFAULT_WIDTH_M,
	    KELVRA_HMD_DEFAULT_HEIGHT_M, KELVRA_HMD_DEFAULT_NOMINAL_Z_M,
	};
	float refresh = KELVRA_HMD_DEFAULT_REFRESH_HZ;
	const char *source = "hardcoded defaults — PQ has not identified the panel yet; the device will be updated in "
	                     "place once it does";
	// Cache first; only when it is empty is a live query of up to 2 s made, and the cache is read
	// again afterwards.
	if (geometry_from_published(&g, &refresh)) {
		source = "PQ probe cache";
	} else if (kelvrapq_ready_query(2.0, "create_device") && geometry_from_published(&g, &refresh)) {
		source = "live PQ query";
	}

	const uint32_t flags = U_DEVICE_ALLOC_HMD | U_DEVICE_ALLOC_TRACKING_NONE;
	kvb_device *xdev = u_device_allocate(flags, sizeof(struct kelvra_hmd), 1, 0);
	if (xdev == NULL) {
		return NULL;
	}
	struct kelvra_hmd *h = kelvra_hmd(xdev);
	xdev->name = KVB_DEVICE_NAME_HEAD;
	xdev->device_type = KVB_DEVICE_TYPE_HMD;
	snprintf(xdev->str, sizeof(xdev->str), "%s", "Kelvra 3D Display");
	snprintf(xdev->serial, sizeof(xdev->serial), "%s", KELVRA_HMD_SERIAL);
	xdev->tracking_origin->type = KVB_TRACKING_TYPE_OTHER;
	xdev->inputs[0].name = KVB_INPUT_GENERIC_HEAD_POSE;
	xdev->hmd->view_count = 2;
	h->log_level = U_LOGGING_INFO;

	float sx = 0.0f;
	float sy = 0.0f;
	// An already latched scale is used directly; otherwise get may spend up to 2 s querying before
	// falling back to the default 0.5.
	if (!kelvra_view_scale_peek(&sx, &sy)) {
		kelvra_view_scale_get(&sx, &sy);
	}
	xdev->rendering_mode_count = 2;
	fill_mode(&xdev->rendering_modes[0], 0, "2D", 1, 1.0f, 1.0f, false, 1, 0);
	fill_mode(&xdev->rendering_modes[1], 1, "KelvraPQ", 2, sx, sy, true, 2, KVB_RENDERING_MODE_FLAG_HAS_TRACKING);
	// The device starts in the tracked 3D mode.
	xdev->hmd->current_rendering_mode = 1;

	xdev->update_inputs = kelvra_hmd_update_inputs;
	xdev->get_tracked_pose = kelvra_hmd_get_tracked_pose;
	xdev->get_view_poses = u_device_get_view_poses;
	xdev->get_visibility_mask = kelvra_hmd_get_visibility_mask;
	xdev->destroy = kelvra_hmd_destroy;

	if (!kelvra_hmd_setup_geometry(xdev, &g)) {
		U_LOG_E("Failed to setup Kelvra display device info");
		kelvrapq_ready_hmd_unregister(xdev);
		u_var_remove_root(xdev);
		u_device_free(xdev);
		return NULL;
	}
	u_distortion_set_none(xdev);

	u_var_add_root(xdev, "Kelvra 3D Display", false);
	u_var_add_pose(xdev, &h->pose, "pose");
	u_var_add_f32(xdev, &h->width_m, "display_width_m");
	u_var_add_f32(xdev, &h->height_m, "display_height_m");
	u_var_add_f32(xdev, &h->nominal_z_m, "nominal_z_m");
	u_var_add_log_level(xdev, &h->log_level, "log_level");

	// The geometry source string tells whether real panel data or defaults were used.
	U_LOG_W("Created Kelvra 3D display: %dx%d px, %.4fx%.4f m, nominal Z=%.2f m, %.1f Hz (geometry from %s)",
	        (int)g.width_px, (int)g.height_px, (double)g.width_m, (double)g.height_m, (double)g.nominal_z_m,
	        (double)refresh, source);
	// Registered last, once the device is fully set up.
	kelvrapq_ready_hmd_register(xdev);
	return xdev;
}
