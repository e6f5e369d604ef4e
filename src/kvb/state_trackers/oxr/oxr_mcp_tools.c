// The runtime's diagnostic agent tools: what the runtime sees of the session,
// the display and the last frame, atlas captures through the compositors'
// capture mailbox, and four tools that run the command-line tool.
//
// Locks: the session mutex guards the recorded session (session destruction
// clears it under the same mutex before anything of the session goes away);
// the snapshot mutex guards the staging and published snapshots; the capture
// mutex guards the capture target and the count of captures in flight.
#include "oxr_mcp_tools.h"

#include "oxr_mcp_server.h"
#include "oxr_objects.h"

#include "u_atlas_capture.h"
#include "u_file_logging.h"
#include "u_logging.h"

#include <cjson/cJSON.h>
#include <pthread.h>
#include <shlobj.h>
#include <windows.h>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// CLI_OUTPUT_BYTES sizes the output buffer, terminator included, of the tools that parse the CLI's
// JSON; CLI_SHORT_OUTPUT_BYTES serves set_preferred_dp, which keeps one line.
#define CLI_OUTPUT_BYTES 16384
#define CLI_SHORT_OUTPUT_BYTES 2048
// How long a compositor going away waits for a capture still in flight
// (post-and-wait itself gives up after 3 s).
#define CAPTURE_DRAIN_MS 5000

/*
 *
 * Recorded session and frame snapshot.
 *
 */

static pthread_mutex_t g_session_mutex = PTHREAD_MUTEX_INITIALIZER;
// The one session the tools report on: the last one set, cleared only by that same session; null
// when there is none.
static struct oxr_session *g_session;

static pthread_mutex_t g_snapshot_mutex = PTHREAD_MUTEX_INITIALIZER;
// Staging collects the newest recommended views, declared views and display geometry. Each publish
// copies it whole into whichever of g_published is not current, then points g_current at that
// copy; g_current stays null until the first publish.
static struct oxr_mcp_frame_snapshot g_staging;
static struct oxr_mcp_frame_snapshot g_published[2];
static struct oxr_mcp_frame_snapshot *g_current;
// Counts publishes across all sessions; nothing shown resets it.
static uint64_t g_snapshot_seq;

void
oxr_mcp_snapshot_set_session(struct oxr_session *sess)
{
	pthread_mutex_lock(&g_session_mutex);
	// A new session simply replaces the recorded one.
	g_session = sess;
	pthread_mutex_unlock(&g_session_mutex);
}

void
oxr_mcp_snapshot_clear_session(struct oxr_session *sess)
{
	pthread_mutex_lock(&g_session_mutex);
	// The clear is conditional so that a late clear from an older session cannot drop a newer
	// session that has already been set.
	if (g_session == sess) {
		g_session = NULL;
	}
	pthread_mutex_unlock(&g_session_mutex);
}

static const struct kvb_system_compositor_info *
session_compositor_info(const struct oxr_session *sess)
{
	// Any link in the chain may be missing; callers treat null as having no display information.
	if (sess == NULL || sess->sys == NULL || sess->sys->xsysc == NULL) {
		return NULL;
	}
	return &sess->sys->xsysc->info;
}

// Display geometry, sequence number and frame id, then publishes. Under the
// snapshot mutex.
static void
snapshot_publish_locked(struct oxr_session *sess)
{
	// Geometry is refreshed on every publish when available; otherwise staging keeps its earlier
	// values.
	const struct kvb_system_compositor_info *info = session_compositor_info(sess);
	if (info != NULL) {
		g_staging.display_width_m = info->display_width_m;
		g_staging.display_height_m = info->display_height_m;
		g_staging.panel_width = info->display_pixel_width;
		g_staging.panel_height = info->display_pixel_height;
		g_staging.atlas_width = info->max_atlas_width;
		g_staging.atlas_height = info->max_atlas_height;
		g_staging.nominal_viewer_x_m = info->nominal_viewer_x_m;
		g_staging.nominal_viewer_y_m = info->nominal_viewer_y_m;
		g_staging.nominal_viewer_z_m = info->nominal_viewer_z_m;
	}
	g_staging.seq = ++g_snapshot_seq;
	// frames_begun at zero or below is reported as frame 0.
	g_staging.frame_id = sess->frames_begun > 0 ? (uint64_t)sess->frames_begun : 0;
	// Alternates between the two published buffers. Example: with g_current at [0], staging is
	// copied into [1] and g_current moves to [1]; the next publish writes [0].
	struct oxr_mcp_frame_snapshot *next = g_current == &g_published[0] ? &g_published[1] : &g_published[0];
	*next = g_staging;
	g_current = next;
}

void
oxr_mcp_snapshot_locate_views(struct oxr_session *sess,
                              uint32_t view_count,
                              const XrView *views,
                              int64_t display_time_ns)
{
	// A count outside 1..OXR_MCP_SNAPSHOT_VIEWS leaves the snapshot untouched rather than storing
	// part of the views.
	if (sess == NULL || views == NULL || view_count < 1 || view_count > OXR_MCP_SNAPSHOT_VIEWS) {
		return;
	}
	pthread_mutex_lock(&g_snapshot_mutex);
	g_staging.predicted_display_time_ns = display_time_ns;
	g_staging.recommended_count = view_count;
	for (uint32_t i = 0; i < view_count; i++) {
		struct oxr_mcp_snapshot_view *v = &g_staging.recommended[i];
		const XrPosef *p = &views[i].pose;
		// Converts the OpenXR pose and fov field by field into runtime types, in x, y, z, w order
		// and left, right, up, down order.
		v->pose.orientation = (kvb_quat){p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w};
		v->pose.position = (kvb_vec3){p->position.x, p->position.y, p->position.z};
		v->fov = (kvb_fov){views[i].fov.angleLeft, views[i].fov.angleRight, views[i].fov.angleUp,
		                   views[i].fov.angleDown};
	}
	// The flag stays true once set; projection calls publish these recommended views again until
	// the next locate call replaces them.
	g_staging.recommended_valid = true;
	snapshot_publish_locked(sess);
	pthread_mutex_unlock(&g_snapshot_mutex);
}

void
oxr_mcp_snapshot_projection(struct oxr_session *sess, const struct kvb_layer_data *data)
{
	if (sess == NULL || data == NULL || data->view_count < 1 || data->view_count > OXR_MCP_SNAPSHOT_VIEWS) {
		return;
	}
	const kvb_layer_projection_view_data *src;
	// Only projection and projection-with-depth layers carry per-view data; any other layer type
	// is ignored. Both give the same view type.
	if (data->type == KVB_LAYER_PROJECTION) {
		src = data->proj.v;
	} else if (data->type == KVB_LAYER_PROJECTION_DEPTH) {
		src = data->depth.v;
	} else {
		return;
	}
	pthread_mutex_lock(&g_snapshot_mutex);
	g_staging.declared_count = data->view_count;
	for (uint32_t i = 0; i < data->view_count; i++) {
		struct oxr_mcp_snapshot_view *v = &g_staging.declared[i];
		// Pose and fov are already runtime types and copy whole; the sub-image rect is each view's
		// pixel region in its swapchain image.
		v->pose = src[i].pose;
		v->fov = src[i].fov;
		v->sub_x = src[i].sub.rect.x;
		v->sub_y = src[i].sub.rect.y;
		v->sub_width = src[i].sub.rect.w;
		v->sub_height = src[i].sub.rect.h;
		v->array_index = src[i].sub.array_index;
		v->image_index = src[i].sub.image_index;
	}
	g_staging.declared_valid = true;
	snapshot_publish_locked(sess);
	pthread_mutex_unlock(&g_snapshot_mutex);
}

bool
oxr_mcp_snapshot_read(struct oxr_mcp_frame_snapshot *out)
{
	pthread_mutex_lock(&g_snapshot_mutex);
	// Returns false before the first publish. Otherwise out gets a full copy, so callers read it
	// without holding any lock.
	const bool have = g_current != NULL;
	if (have) {
		*out = *g_current;
	}
	pthread_mutex_unlock(&g_snapshot_mutex);
	return have;
}

/*
 *
 * JSON helpers.
 *
 */

static cJSON *
error_result(const char *message)
{
	// Tool-level failures are ordinary results carrying an "error" string, so dispatch sends them
	// as successful calls; a handler that returns null gets a -32000 error instead.
	cJSON *r = cJSON_CreateObject();
	cJSON_AddStringToObject(r, "error", message);
	return r;
}

static void
add_pose(cJSON *parent, const char *name, const kvb_pose *pose)
{
	cJSON *p = cJSON_AddObjectToObject(parent, name);
	cJSON *pos = cJSON_AddObjectToObject(p, "position");
	cJSON_AddNumberToObject(pos, "x", pose->position.x);
	cJSON_AddNumberToObject(pos, "y", pose->position.y);
	cJSON_AddNumberToObject(pos, "z", pose->position.z);
	cJSON *ori = cJSON_AddObjectToObject(p, "orientation");
	cJSON_AddNumberToObject(ori, "x", pose->orientation.x);
	cJSON_AddNumberToObject(ori, "y", pose->orientation.y);
	cJSON_AddNumberToObject(ori, "z", pose->orientation.z);
	cJSON_AddNumberToObject(ori, "w", pose->orientation.w);
}

static void
add_fov(cJSON *parent, const char *name, const kvb_fov *fov)
{
	cJSON *f = cJSON_AddObjectToObject(parent, name);
	cJSON_AddNumberToObject(f, "angle_left", fov->angle_left);
	cJSON_AddNumberToObject(f, "angle_right", fov->angle_right);
	cJSON_AddNumberToObject(f, "angle_up", fov->angle_up);
	cJSON_AddNumberToObject(f, "angle_down", fov->angle_down);
}

static const char *
gfx_api_name(const struct oxr_session *sess)
{
	// Any gfx_kind not listed reads "unknown".
	switch (sess->gfx_kind) {
	case OXR_SESSION_GFX_D3D11: return "d3d11";
	case OXR_SESSION_GFX_D3D12: return "d3d12";
	case OXR_SESSION_GFX_OPENGL: return "opengl";
	case OXR_SESSION_GFX_VULKAN: return "vulkan";
	default: return "unknown";
	}
}

/*
 *
 * Session tools.
 *
 */

static cJSON *
tool_list_sessions(const cJSON *arguments, void *context)
{
	(void)arguments;
	(void)context;
	cJSON *r = cJSON_CreateObject();
	cJSON *list = cJSON_AddArrayToObject(r, "sessions");
	// The session mutex is held across every read, so destruction, which clears g_session under
	// this mutex, cannot free the session mid-read. The list holds at most one entry, and its
	// display_id is always 0.
	pthread_mutex_lock(&g_session_mutex);
	struct oxr_session *sess = g_session;
	if (sess != NULL) {
		cJSON *e = cJSON_CreateObject();
		cJSON_AddNumberToObject(e, "pid", (double)GetCurrentProcessId());
		cJSON_AddNumberToObject(e, "display_id", 0);
		cJSON_AddStringToObject(e, "api", gfx_api_name(sess));
		cJSON_AddNumberToObject(e, "session_state", (double)sess->state);
		cJSON_AddNumberToObject(e, "view_count", sess->sys != NULL ? (double)sess->sys->view_count : 0.0);
		cJSON_AddItemToArray(list, e);
	}
	pthread_mutex_unlock(&g_session_mutex);
	return r;
}

static const kvb_rendering_mode *
current_rendering_mode(const struct oxr_session *sess)
{
	// Returns null unless there is a head device whose current mode index lies within its
	// rendering_modes; callers then fall back to compositor values.
	if (sess->sys == NULL || sess->sys->xsysd == NULL) {
		return NULL;
	}
	const kvb_device *head = sess->sys->xsysd->static_roles.head;
	if (head == NULL || head->hmd == NULL || head->hmd->current_rendering_mode >= head->rendering_mode_count) {
		return NULL;
	}
	return &head->rendering_modes[head->hmd->current_rendering_mode];
}

static cJSON *
tool_get_display_info(const cJSON *arguments, void *context)
{
	(void)arguments;
	(void)context;
	pthread_mutex_lock(&g_session_mutex);
	struct oxr_session *sess = g_session;
	const struct kvb_system_compositor_info *info = session_compositor_info(sess);
	if (info == NULL) {
		pthread_mutex_unlock(&g_session_mutex);
		return error_result("no active session");
	}
	cJSON *r = cJSON_CreateObject();
	cJSON *size = cJSON_AddObjectToObject(r, "physical_size");
	cJSON_AddNumberToObject(size, "width_m", info->display_width_m);
	cJSON_AddNumberToObject(size, "height_m", info->display_height_m);
	cJSON *panel = cJSON_AddObjectToObject(r, "panel");
	cJSON_AddNumberToObject(panel, "width_pixels", info->display_pixel_width);
	cJSON_AddNumberToObject(panel, "height_pixels", info->display_pixel_height);
	cJSON *atlas = cJSON_AddObjectToObject(r, "atlas");
	cJSON_AddNumberToObject(atlas, "width_pixels", info->max_atlas_width);
	cJSON_AddNumberToObject(atlas, "height_pixels", info->max_atlas_height);
	cJSON *viewer = cJSON_AddObjectToObject(r, "nominal_viewer");
	cJSON_AddNumberToObject(viewer, "x_m", info->nominal_viewer_x_m);
	cJSON_AddNumberToObject(viewer, "y_m", info->nominal_viewer_y_m);
	cJSON_AddNumberToObject(viewer, "z_m", info->nominal_viewer_z_m);
	const kvb_rendering_mode *mode = current_rendering_mode(sess);
	// The scale starts from the compositor's value and is replaced by the current mode's only when
	// both of the mode's axes are positive. Example: compositor 0.5/0.5 and mode 1.0/0.0 report
	// 0.5/0.5. The baseline below always reports the compositor's value.
	float sx = info->recommended_view_scale_x, sy = info->recommended_view_scale_y;
	if (mode != NULL && mode->view_scale_x > 0.0f && mode->view_scale_y > 0.0f) {
		sx = mode->view_scale_x;
		sy = mode->view_scale_y;
	}
	cJSON *scale = cJSON_AddObjectToObject(r, "recommended_view_scale");
	cJSON_AddNumberToObject(scale, "x", sx);
	cJSON_AddNumberToObject(scale, "y", sy);
	cJSON *baseline = cJSON_AddObjectToObject(r, "display_view_scale_baseline");
	cJSON_AddNumberToObject(baseline, "x", info->recommended_view_scale_x);
	cJSON_AddNumberToObject(baseline, "y", info->recommended_view_scale_y);
	// A non-null info means sess and sess->sys are set. The count is clamped to OXR_MAX_VIEWS so
	// views[] is never read past that length.
	const uint32_t view_count = sess->sys->view_count < OXR_MAX_VIEWS ? sess->sys->view_count : OXR_MAX_VIEWS;
	cJSON_AddNumberToObject(r, "view_count", view_count);
	// Without a current mode, the session's own flag is reported.
	cJSON_AddBoolToObject(r, "hardware_display_3d", mode != NULL ? mode->hardware_display_3d : sess->sess_hw3d);
	cJSON *views = cJSON_AddArrayToObject(r, "views");
	for (uint32_t i = 0; i < view_count; i++) {
		const XrViewConfigurationView *v = &sess->sys->views[i];
		cJSON *e = cJSON_CreateObject();
		cJSON_AddNumberToObject(e, "recommended_width", v->recommendedImageRectWidth);
		cJSON_AddNumberToObject(e, "recommended_height", v->recommendedImageRectHeight);
		cJSON_AddNumberToObject(e, "max_width", v->maxImageRectWidth);
		cJSON_AddNumberToObject(e, "max_height", v->maxImageRectHeight);
		cJSON_AddItemToArray(views, e);
	}
	pthread_mutex_unlock(&g_session_mutex);
	return r;
}

static cJSON *
tool_get_runtime_metrics(const cJSON *arguments, void *context)
{
	(void)arguments;
	(void)context;
	// Every counter is copied into JSON before the session mutex is released.
	pthread_mutex_lock(&g_session_mutex);
	struct oxr_session *sess = g_session;
	if (sess == NULL) {
		pthread_mutex_unlock(&g_session_mutex);
		return error_result("no active session");
	}
	cJSON *r = cJSON_CreateObject();
	cJSON_AddStringToObject(r, "gfx_api", gfx_api_name(sess));
	cJSON_AddNumberToObject(r, "session_state", (double)sess->state);
	cJSON_AddNumberToObject(r, "frames_begun", (double)sess->frames_begun);
	cJSON_AddNumberToObject(r, "frames_waited", (double)sess->frames_waited);
	cJSON_AddNumberToObject(r, "active_wait_frames", sess->active_wait_frames);
	cJSON_AddBoolToObject(r, "compositor_visible", sess->compositor_visible);
	cJSON_AddBoolToObject(r, "compositor_focused", sess->compositor_focused);
	cJSON_AddBoolToObject(r, "has_external_window", sess->has_external_window);
	cJSON_AddNumberToObject(r, "ipd_meters", sess->ipd_meters);
	pthread_mutex_unlock(&g_session_mutex);
	return r;
}

static void
add_snapshot_head(cJSON *r, const struct oxr_mcp_frame_snapshot *s, uint32_t view_count)
{
	// The shared header of the snapshot tools; view_count is the size of whichever view set the
	// caller reports.
	cJSON_AddNumberToObject(r, "seq", (double)s->seq);
	cJSON_AddNumberToObject(r, "predicted_display_time_ns", (double)s->predicted_display_time_ns);
	cJSON_AddNumberToObject(r, "frame_id", (double)s->frame_id);
	cJSON_AddNumberToObject(r, "view_count", view_count);
}

static cJSON *
tool_get_kooima_params(const cJSON *arguments, void *context)
{
	(void)arguments;
	(void)context;
	struct oxr_mcp_frame_snapshot s;
	// Works on a copy of the snapshot, so no session lock is taken. Fails until a locate call has
	// stored recommended views.
	if (!oxr_mcp_snapshot_read(&s) || !s.recommended_valid) {
		return error_result("no recommended views yet \xE2\x80\x94 ensure xrLocateViews has been called");
	}
	cJSON *r = cJSON_CreateObject();
	add_snapshot_head(r, &s, s.recommended_count);
	cJSON *d = cJSON_AddObjectToObject(r, "display");
	cJSON_AddNumberToObject(d, "width_m", s.display_width_m);
	cJSON_AddNumberToObject(d, "height_m", s.display_height_m);
	cJSON_AddNumberToObject(d, "panel_width_pixels", s.panel_width);
	cJSON_AddNumberToObject(d, "panel_height_pixels", s.panel_height);
	cJSON_AddNumberToObject(d, "atlas_width_pixels", s.atlas_width);
	cJSON_AddNumberToObject(d, "atlas_height_pixels", s.atlas_height);
	cJSON *viewer = cJSON_AddObjectToObject(d, "nominal_viewer");
	cJSON_AddNumberToObject(viewer, "x_m", s.nominal_viewer_x_m);
	cJSON_AddNumberToObject(viewer, "y_m", s.nominal_viewer_y_m);
	cJSON_AddNumberToObject(viewer, "z_m", s.nominal_viewer_z_m);
	cJSON *views = cJSON_AddArrayToObject(r, "views");
	for (uint32_t i = 0; i < s.recommended_count; i++) {
		cJSON *v = cJSON_CreateObject();
		add_pose(v, "recommended_pose", &s.recommended[i].pose);
		add_fov(v, "recommended_fov", &s.recommended[i].fov);
		cJSON_AddItemToArray(views, v);
	}
	return r;
}

static cJSON *
tool_get_submitted_projection(const cJSON *arguments, void *context)
{
	(void)arguments;
	(void)context;
	struct oxr_mcp_frame_snapshot s;
	// Fails until a projection layer has been recorded.
	if (!oxr_mcp_snapshot_read(&s) || !s.declared_valid) {
		return error_result("no submitted projection yet \xE2\x80\x94 waiting for xrEndFrame");
	}
	cJSON *r = cJSON_CreateObject();
	add_snapshot_head(r, &s, s.declared_count);
	cJSON *views = cJSON_AddArrayToObject(r, "views");
	for (uint32_t i = 0; i < s.declared_count; i++) {
		const struct oxr_mcp_snapshot_view *d = &s.declared[i];
		cJSON *v = cJSON_CreateObject();
		add_pose(v, "declared_pose", &d->pose);
		add_fov(v, "declared_fov", &d->fov);
		cJSON *sub = cJSON_AddObjectToObject(v, "subimage");
		cJSON_AddNumberToObject(sub, "x_pixels", d->sub_x);
		cJSON_AddNumberToObject(sub, "y_pixels", d->sub_y);
		cJSON_AddNumberToObject(sub, "width_pixels", d->sub_width);
		cJSON_AddNumberToObject(sub, "height_pixels", d->sub_height);
		cJSON_AddNumberToObject(sub, "array_index", d->array_index);
		cJSON_AddNumberToObject(sub, "image_index", d->image_index);
		cJSON_AddItemToArray(views, v);
	}
	return r;
}

static void
add_flag_once(cJSON *all, const char *flag)
{
	const cJSON *f;
	cJSON_ArrayForEach(f, all)
	{
		// Every element of the list comes from this function, so each one has a valuestring.
		if (strcmp(f->valuestring, flag) == 0) {
			return;
		}
	}
	cJSON_AddItemToArray(all, cJSON_CreateString(flag));
}

static cJSON *
tool_diff_projection(const cJSON *arguments, void *context)
{
	(void)arguments;
	(void)context;
	struct oxr_mcp_frame_snapshot s;
	if (!oxr_mcp_snapshot_read(&s)) {
		return error_result("no snapshot yet");
	}
	if (!s.recommended_valid || !s.declared_valid) {
		return error_result("snapshot missing recommended or declared \xE2\x80\x94 call xrLocateViews + xrEndFrame first");
	}
	// Compares only the views present in both sets; 2 recommended and 1 declared compares view 0
	// alone.
	uint32_t view_count = s.recommended_count < s.declared_count ? s.recommended_count : s.declared_count;
	if (view_count > OXR_MCP_SNAPSHOT_VIEWS) {
		view_count = OXR_MCP_SNAPSHOT_VIEWS;
	}
	// Width over height of the physical display; 0 when the height is unknown, which turns off the
	// display check.
	const double display_aspect = s.display_height_m > 0.0f ? (double)s.display_width_m / s.display_height_m : 0.0;

	cJSON *r = cJSON_CreateObject();
	cJSON_AddNumberToObject(r, "seq", (double)s.seq);
	cJSON_AddNumberToObject(r, "recommended_view_count", s.recommended_count);
	cJSON_AddNumberToObject(r, "declared_view_count", s.declared_count);
	cJSON_AddNumberToObject(r, "view_count", view_count);
	cJSON *all_flags = cJSON_AddArrayToObject(r, "flags");
	cJSON *views = cJSON_AddArrayToObject(r, "views");
	// Only the two aspect checks clear pipeline_consistent. FOV and pose differences raise their
	// per-view flags but leave it true.
	bool consistent = true;
	for (uint32_t i = 0; i < view_count; i++) {
		const struct oxr_mcp_snapshot_view *R = &s.recommended[i];
		const struct oxr_mcp_snapshot_view *D = &s.declared[i];
		cJSON *v = cJSON_CreateObject();
		cJSON_AddNumberToObject(v, "view_index", i);
		cJSON *flags = cJSON_AddArrayToObject(v, "flags");
		// There are four checks, each raising at most one flag, so four slots are enough.
		const char *raised[4];
		int n = 0;

		// Each edge angle is compared with a tolerance of 0.0005 rad; one edge beyond that raises
		// the fov flag.
		if (fabsf(R->fov.angle_left - D->fov.angle_left) >= 0.0005f ||
		    fabsf(R->fov.angle_right - D->fov.angle_right) >= 0.0005f ||
		    fabsf(R->fov.angle_up - D->fov.angle_up) >= 0.0005f ||
		    fabsf(R->fov.angle_down - D->fov.angle_down) >= 0.0005f) {
			raised[n++] = "app_not_forwarding_locate_views_fov";
		}
		// Aspect of the declared frustum from the tangents of its edges. Example: left -0.5, right
		// 0.5, up 0.4, down -0.4 gives (0.5463+0.5463)/(0.4228+0.4228) ≈ 1.292. A vertical extent
		// of zero or below gives 0.
		const double denom = tan(D->fov.angle_up) + tan(-D->fov.angle_down);
		const double declared_aspect =
		    denom > 0.000001 ? (tan(-D->fov.angle_left) + tan(D->fov.angle_right)) / denom : 0.0;
		const double sub_aspect = D->sub_height != 0 ? (double)D->sub_width / D->sub_height : 0.0;
		// The tolerance is 1% of the declared aspect. Continuing the example, a 1280x1000
		// sub-image (1.28) is 0.012 off, below 0.0129, so no flag; 1200x1000 (1.20) raises it. A
		// zero height skips the check.
		if (sub_aspect > 0.0 && fabs(sub_aspect - declared_aspect) >= 0.01 * declared_aspect) {
			raised[n++] = "fov_aspect_mismatch_subimage";
			consistent = false;
		}
		// Checked only when a single view is compared, and only when the display aspect is known.
		if (display_aspect > 0.0 && view_count == 1 &&
		    fabs(display_aspect - declared_aspect) >= 0.01 * declared_aspect) {
			raised[n++] = "fov_aspect_mismatch_display";
			consistent = false;
		}
		const double dx = R->pose.position.x - D->pose.position.x;
		const double dy = R->pose.position.y - D->pose.position.y;
		const double dz = R->pose.position.z - D->pose.position.z;
		const double delta = sqrt(dx * dx + dy * dy + dz * dz);
		// The dot product is taken as an absolute value because q and -q are the same rotation. A
		// dot below 0.9999 means more than about 1.6 degrees between the orientations; a position
		// gap above 1 mm also raises the pose flag.
		const double dot = fabs((double)R->pose.orientation.x * D->pose.orientation.x +
		                        (double)R->pose.orientation.y * D->pose.orientation.y +
		                        (double)R->pose.orientation.z * D->pose.orientation.z +
		                        (double)R->pose.orientation.w * D->pose.orientation.w);
		if (delta > 0.001 || dot < 0.9999) {
			raised[n++] = "app_not_forwarding_locate_views_pose";
		}
		// Each flag goes into the view's own list and, once only, into the top-level list.
		for (int k = 0; k < n; k++) {
			cJSON_AddItemToArray(flags, cJSON_CreateString(raised[k]));
			add_flag_once(all_flags, raised[k]);
		}
		cJSON *metrics = cJSON_AddObjectToObject(v, "metrics");
		cJSON_AddNumberToObject(metrics, "declared_fov_aspect_wh", declared_aspect);
		cJSON_AddNumberToObject(metrics, "subimage_aspect_wh", sub_aspect);
		cJSON_AddNumberToObject(metrics, "position_delta_m", delta);
		cJSON_AddNumberToObject(metrics, "orientation_dot", dot);
		cJSON *fovs = cJSON_AddObjectToObject(v, "fovs");
		add_fov(fovs, "recommended_fov", &R->fov);
		add_fov(fovs, "declared_fov", &D->fov);
		cJSON_AddItemToArray(views, v);
	}
	cJSON_AddBoolToObject(r, "pipeline_consistent", consistent);
	return r;
}

/*
 *
 * Capture.
 *
 */

typedef uint8_t (*capture_post_and_wait_fn)(const char *path, int32_t mode, struct mcp_capture_mailbox *mb);

static pthread_mutex_t g_capture_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_capture_cond = PTHREAD_COND_INITIALIZER;
// Mailbox and function are set together by the attach hook and cleared together by the detach
// hook, always under g_capture_mutex; a capture needs both.
static struct mcp_capture_mailbox *g_capture_mailbox;
static capture_post_and_wait_fn g_capture_fn;
// capture_frame requests between taking the target and leaving the mailbox.
static uint32_t g_captures_in_flight;

static void
oxr_mcp_capture_attach_hook(struct mcp_capture_mailbox *mailbox)
{
	pthread_mutex_lock(&g_capture_mutex);
	g_capture_mailbox = mailbox;
	// Attaching null also clears the function; any mailbox installs the shared post-and-wait.
	g_capture_fn = mailbox != NULL ? mcp_capture_mailbox_post_and_wait : NULL;
	pthread_mutex_unlock(&g_capture_mutex);
}

// The compositor withdraws its mailbox and frees it right after: a request
// still waiting in it is answered as failed and has left the mailbox before
// this returns.
static void
oxr_mcp_capture_detach_hook(struct mcp_capture_mailbox *unused)
{
	(void)unused;
	pthread_mutex_lock(&g_capture_mutex);
	// The targets are cleared first, so no new capture can start; the loop then waits only for
	// requests already counted in flight.
	struct mcp_capture_mailbox *mb = g_capture_mailbox;
	g_capture_mailbox = NULL;
	g_capture_fn = NULL;
	const uint64_t give_up = GetTickCount64() + CAPTURE_DRAIN_MS;
	while (g_captures_in_flight > 0 && mb != NULL) {
		pthread_mutex_lock(&mb->mutex);
		// A request that was posted but not yet answered is completed as failed, and its waiter is
		// woken, so post-and-wait returns without the compositor.
		if (mb->pending != 0 && mb->done == 0) {
			mb->result = 0;
			mb->done = 1;
			pthread_cond_broadcast(&mb->cond);
		}
		pthread_mutex_unlock(&mb->mutex);
		if (GetTickCount64() >= give_up) {
			U_LOG_E("[mcp] a capture is still in flight %d ms after its compositor went away", CAPTURE_DRAIN_MS);
			break;
		}
		struct timespec slice;
		clock_gettime(CLOCK_REALTIME, &slice);
		// Waits in 20 ms slices, and tool_capture_frame's broadcast can end a slice early. Carry
		// example: 990,000,000 ns plus 20,000,000 becomes one more second and 10,000,000 ns.
		slice.tv_nsec += 20 * 1000 * 1000;
		if (slice.tv_nsec >= 1000000000L) {
			slice.tv_sec++;
			slice.tv_nsec -= 1000000000L;
		}
		// The timed wait releases g_capture_mutex, which lets a finishing capture take it to
		// decrement the count.
		pthread_cond_timedwait(&g_capture_cond, &g_capture_mutex, &slice);
	}
	pthread_mutex_unlock(&g_capture_mutex);
}

bool
oxr_mcp_capture_post(const char *path, bool projection_only)
{
	// Posts to the mailbox that mcp_capture_get_active reports, not the hooked one, and returns
	// once the request is written, without waiting for a result.
	struct mcp_capture_mailbox *mb = mcp_capture_get_active();
	if (path == NULL || mb == NULL) {
		return false;
	}
	pthread_mutex_lock(&mb->mutex);
	// The path is cut to 255 characters.
	snprintf(mb->path, sizeof(mb->path), "%.255s", path);
	mb->mode = projection_only ? U_ATLAS_CAPTURE_PROJECTION : U_ATLAS_CAPTURE_ATLAS;
	// pending=1 with done=0 marks a new, unanswered request; result is reset so an earlier success
	// is not read as this one's.
	mb->pending = 1;
	mb->done = 0;
	mb->result = 0;
	pthread_mutex_unlock(&mb->mutex);
	return true;
}

// The user's own temporary folder, never a shared one: TEMP, else the local
// application-data folder's Temp. False when neither is known.
static bool
user_temp_folder(char *out, size_t size)
{
	const DWORD n = GetEnvironmentVariableA("TEMP", out, (DWORD)size);
	// GetEnvironmentVariableA returns 0 when TEMP is unset, and a size larger than the buffer when
	// it does not fit, so only a complete value is used.
	if (n > 0 && n < size) {
		return true;
	}
	char local[MAX_PATH];
	if (SUCCEEDED(SHGetFolderPathA(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, local))) {
		const int len = snprintf(out, size, "%s\\Temp", local);
		if (len > 0 && (size_t)len < size) {
			// The result is not checked; the call fails when the folder already exists.
			CreateDirectoryA(out, NULL);
			return true;
		}
	}
	return false;
}

static cJSON *
tool_capture_frame(const cJSON *arguments, void *context)
{
	(void)context;
	bool projection_only = false;
	// A missing or non-string mode means post-compose; an unknown string is rejected before
	// anything is posted.
	const cJSON *mode = cJSON_GetObjectItemCaseSensitive(arguments, "mode");
	if (cJSON_IsString(mode)) {
		if (strcmp(mode->valuestring, "projection-only") == 0) {
			projection_only = true;
		} else if (strcmp(mode->valuestring, "post-compose") != 0) {
			return error_result("mode must be \"post-compose\" or \"projection-only\"");
		}
	}

	pthread_mutex_lock(&g_capture_mutex);
	struct mcp_capture_mailbox *mb = g_capture_mailbox;
	capture_post_and_wait_fn post_and_wait = g_capture_fn;
	if (mb == NULL || post_and_wait == NULL) {
		pthread_mutex_unlock(&g_capture_mutex);
		return error_result("capture_frame not wired: compositor has not registered a handler. Rebuild with the "
		                    "MCP capture hooks enabled for this graphics API.");
	}
	// Counted under the same lock that read the target, so a detach either sees this request in
	// flight or had cleared the target before it was read.
	g_captures_in_flight++;
	pthread_mutex_unlock(&g_capture_mutex);

	uint64_t frame_id = 0;
	pthread_mutex_lock(&g_session_mutex);
	// The frame id is the recorded session's count of begun frames when the request starts; with
	// no session, the name carries 0.
	if (g_session != NULL && g_session->frames_begun > 0) {
		frame_id = (uint64_t)g_session->frames_begun;
	}
	pthread_mutex_unlock(&g_session_mutex);

	char temp[MAX_PATH];
	char path[U_ATLAS_CAPTURE_PATH_SIZE];
	cJSON *r = NULL;
	uint8_t ok = 0;
	if (!user_temp_folder(temp, sizeof(temp))) {
		r = error_result("no per-user temporary folder to write the capture to");
	} else {
		// Example: pid 4242, frame 1200 and projection-only give
		// "<temp>\halvorn-mcp-capture-4242-1200.projection.png"; two captures of the same kind in
		// one frame get the same name.
		snprintf(path, sizeof(path), "%s\\halvorn-mcp-capture-%ld-%llu%s.png", temp, (long)GetCurrentProcessId(),
		         (unsigned long long)frame_id, projection_only ? ".projection" : "");
		// Blocks until the compositor answers, the detach hook fails the request, or post-and-wait
		// gives up.
		ok = post_and_wait(path, projection_only ? U_ATLAS_CAPTURE_PROJECTION : U_ATLAS_CAPTURE_ATLAS, mb);
	}

	// The mailbox is no longer touched: its compositor may free it now.
	pthread_mutex_lock(&g_capture_mutex);
	g_captures_in_flight--;
	// The broadcast wakes a detach hook that is waiting for in-flight captures to drain.
	pthread_cond_broadcast(&g_capture_cond);
	pthread_mutex_unlock(&g_capture_mutex);
	if (r != NULL) {
		return r;
	}

	uint64_t size = 0;
	// Checks up to 20 times, 10 ms apart (at most 190 ms of sleep), for a non-zero file size; a
	// missing file leaves the size at 0.
	for (int i = 0; i < 20 && size == 0; i++) {
		WIN32_FILE_ATTRIBUTE_DATA data;
		if (GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
			size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
		}
		if (size == 0 && i + 1 < 20) {
			Sleep(10);
		}
	}
	r = cJSON_CreateObject();
	cJSON_AddNumberToObject(r, "frame_id", (double)frame_id);
	cJSON_AddStringToObject(r, "path", path);
	cJSON_AddStringToObject(r, "mode", projection_only ? "projection-only" : "post-compose");
	cJSON_AddNumberToObject(r, "size_bytes", (double)size);
	// The path and mode are returned even when the handler failed or the file stayed empty; only
	// the error field marks the failure.
	if (!ok || size == 0) {
		cJSON_AddStringToObject(r, "error", "compositor capture handler reported failure");
	}
	return r;
}

/*
 *
 * The command-line tool.
 *
 */

// The folder of the module that holds this code (the runtime library), with
// its trailing backslash.
static bool
runtime_folder(char *out, size_t size)
{
	HMODULE module = NULL;
	// FROM_ADDRESS with this function's own address picks the module that holds this code rather
	// than the executable. UNCHANGED_REFCOUNT means no FreeLibrary is owed.
	if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
	                        (LPCSTR)(void *)runtime_folder, &module)) {
		return false;
	}
	char path[MAX_PATH];
	const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
	// n == MAX_PATH signals a truncated path, so that is rejected as well.
	if (n == 0 || n >= MAX_PATH) {
		return false;
	}
	char *slash = strrchr(path, '\\');
	if (slash == NULL) {
		return false;
	}
	// Cuts just after the last backslash, so "C:\dir\lib.dll" becomes "C:\dir\".
	slash[1] = '\0';
	return snprintf(out, size, "%s", path) < (int)size;
}

enum oxr_mcp_cli_status
oxr_mcp_run_cli(const char *arguments, char *out, size_t out_size)
{
	// Any later failure still leaves out as an empty, terminated string.
	if (out == NULL || out_size == 0) {
		return OXR_MCP_CLI_NOT_STARTED;
	}
	out[0] = '\0';
	char folder[MAX_PATH];
	if (!runtime_folder(folder, sizeof(folder))) {
		return OXR_MCP_CLI_NOT_STARTED;
	}
	char command[2048];
	// The executable path is quoted, so a folder with spaces works; arguments go in unquoted.
	// Example: folder "C:\dir\" with "info --json" gives "\"C:\dir\halvorn-cli.exe\" info --json".
	const int len = snprintf(command, sizeof(command), "\"%shalvorn-cli.exe\" %s", folder, arguments);
	if (len < 0 || (size_t)len >= sizeof(command)) {
		return OXR_MCP_CLI_NOT_STARTED;
	}

	SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
	HANDLE read_end = NULL, write_end = NULL;
	if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
		return OXR_MCP_CLI_NOT_STARTED;
	}
	// Both ends are created inheritable; the read end is then made non-inheritable so the child
	// gets only the write end.
	SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
	// stdin and stderr go to NUL, so only the tool's standard output reaches out.
	HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
	                         OPEN_EXISTING, 0, NULL);
	STARTUPINFOA si = {0};
	si.cb = sizeof(si);
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = nul;
	si.hStdOutput = write_end;
	si.hStdError = nul;
	PROCESS_INFORMATION pi = {0};
	// Handle inheritance must be on for the pipe and NUL handles to reach the child;
	// CREATE_NO_WINDOW keeps a console window from opening.
	const BOOL started =
	    CreateProcessA(NULL, command, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi);
	// The parent's write end is closed at once; while it stays open the pipe cannot end, and the
	// loop would run until the timeout.
	CloseHandle(write_end);
	if (nul != INVALID_HANDLE_VALUE) {
		CloseHandle(nul);
	}
	if (!started) {
		CloseHandle(read_end);
		return OXR_MCP_CLI_NOT_STARTED;
	}
	CloseHandle(pi.hThread);

	// Read what is there, never blocking on an idle pipe, until the pipe ends
	// or the time is up.
	size_t used = 0;
	bool timed_out = false;
	const uint64_t give_up = GetTickCount64() + OXR_MCP_CLI_TIMEOUT_MS;
	for (;;) {
		DWORD available = 0;
		// PeekNamedPipe fails once every write end is closed, which detects the end of output
		// without a blocking read.
		if (!PeekNamedPipe(read_end, NULL, 0, NULL, &available, NULL)) {
			break; // the tool and everything it started closed the pipe
		}
		if (available > 0) {
			char chunk[1024];
			DWORD got = 0;
			if (!ReadFile(read_end, chunk, available < sizeof(chunk) ? available : sizeof(chunk), &got, NULL)) {
				break;
			}
			// Output past out_size - 1 bytes is still read but dropped, so the child never stalls
			// on a full pipe; the last byte is kept for the terminator.
			const size_t room = out_size - 1 - used;
			const size_t keep = got < room ? got : room;
			memcpy(out + used, chunk, keep);
			used += keep;
			continue;
		}
		if (GetTickCount64() >= give_up) {
			timed_out = true;
			break;
		}
		// With nothing to read, waits up to 10 ms on the process before polling again, so the loop
		// does not spin.
		WaitForSingleObject(pi.hProcess, 10);
	}
	out[used] = '\0';
	// After the pipe ends, the process gets up to 1 s to exit; after a timeout it gets none. A
	// process still running is then killed and the call counts as timed out.
	if (WaitForSingleObject(pi.hProcess, timed_out ? 0 : 1000) != WAIT_OBJECT_0) {
		TerminateProcess(pi.hProcess, 1);
		WaitForSingleObject(pi.hProcess, 1000);
		timed_out = true;
	}
	CloseHandle(pi.hProcess);
	CloseHandle(read_end);
	if (timed_out) {
		U_LOG_W("[mcp] halvorn-cli %s did not finish within %d ms; stopped", arguments, OXR_MCP_CLI_TIMEOUT_MS);
		return OXR_MCP_CLI_TIMED_OUT;
	}
	return OXR_MCP_CLI_OK;
}

static cJSON *
cli_timeout_result(void)
{
	char message[128];
	// The limit is shown in whole seconds with integer division, so a limit of 10000 ms reads "10
	// s".
	snprintf(message, sizeof(message), "halvorn-cli did not finish within %d s; stopped",
	         OXR_MCP_CLI_TIMEOUT_MS / 1000);
	return error_result(message);
}

static cJSON *
cli_json_tool(const char *arguments)
{
	// The buffer is on the heap, keeping 16 KiB off the client thread's stack; a null return
	// becomes a -32000 error.
	char *out = (char *)malloc(CLI_OUTPUT_BYTES);
	if (out == NULL) {
		return NULL;
	}
	const enum oxr_mcp_cli_status status = oxr_mcp_run_cli(arguments, out, CLI_OUTPUT_BYTES);
	cJSON *r;
	if (status == OXR_MCP_CLI_TIMED_OUT) {
		r = cli_timeout_result();
	} else if (status != OXR_MCP_CLI_OK || out[0] == '\0') {
		r = error_result("failed to run halvorn-cli (is it installed next to the runtime?)");
	} else {
		r = cJSON_Parse(out);
		if (r == NULL) {
			r = error_result("halvorn-cli returned unparseable JSON");
		}
	}
	free(out);
	return r;
}

static cJSON *
tool_get_runtime_status(const cJSON *arguments, void *context)
{
	(void)arguments;
	(void)context;
	return cli_json_tool("info --json");
}

static cJSON *
tool_run_selftest(const cJSON *arguments, void *context)
{
	(void)arguments;
	(void)context;
	return cli_json_tool("selftest --json");
}

static cJSON *
tool_list_display_processors(const cJSON *arguments, void *context)
{
	(void)arguments;
	(void)context;
	return cli_json_tool("dp list --json");
}

static bool
plugin_id_valid(const char *id)
{
	// An empty string passes here; the caller rejects it before calling.
	for (const char *p = id; *p != '\0'; p++) {
		if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-')) {
			return false;
		}
	}
	return true;
}

static cJSON *
tool_set_preferred_dp(const cJSON *arguments, void *context)
{
	(void)context;
	// Only the JSON literal true confirms; "true" as a string, or 1, does not.
	if (!cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(arguments, "confirm"))) {
		return error_result("set_preferred_dp is guarded: pass {\"confirm\":true} to apply. It writes a "
		                    "machine-wide registry override (needs admin) and only takes effect after a service "
		                    "restart.");
	}
	// A machine-wide change on behalf of an agent: only for the user who runs
	// this application, whatever rights the application has.
	if (!mcp_server_caller_is_owner()) {
		return error_result("set_preferred_dp refused: the caller is not the user running this application");
	}
	const cJSON *id = cJSON_GetObjectItemCaseSensitive(arguments, "id");
	char command[128];
	if (cJSON_IsString(id) && id->valuestring[0] != '\0') {
		// The length cap and the character set keep the id to lower-case letters, digits and
		// hyphens, with no blanks or quotes. "sim-display" gives "dp use sim-display", and 7 + 64
		// characters fit in 128.
		if (strlen(id->valuestring) > 64 || !plugin_id_valid(id->valuestring)) {
			return error_result("invalid plug-in id (expected kebab-case ascii)");
		}
		snprintf(command, sizeof(command), "dp use %s", id->valuestring);
	} else {
		// A missing, non-string or empty id resets the override.
		snprintf(command, sizeof(command), "dp reset");
	}
	char out[CLI_SHORT_OUTPUT_BYTES];
	const enum oxr_mcp_cli_status status = oxr_mcp_run_cli(command, out, sizeof(out));
	if (status == OXR_MCP_CLI_TIMED_OUT) {
		return cli_timeout_result();
	}
	if (status != OXR_MCP_CLI_OK) {
		return error_result("failed to run halvorn-cli");
	}
	// Only the first output line is kept.
	out[strcspn(out, "\r\n")] = '\0';
	cJSON *r = cJSON_CreateObject();
	cJSON_AddStringToObject(r, "result", out[0] != '\0' ? out : "(done)");
	cJSON_AddTrueToObject(r, "requires_service_restart");
	return r;
}

/*
 *
 * The tool table and start-up.
 *
 */

#define EMPTY_SCHEMA "{\"type\":\"object\",\"properties\":{}}"

// Positional initialisers follow the descriptor's field order: name, description, input schema,
// handler, handler context (null throughout) and group. Static storage keeps every descriptor
// alive for the whole process, as registration requires.
static const struct mcp_tool g_tool_table[] = {
    {"list_sessions", "List MCP-introspectable Halvorn sessions visible from this process.", EMPTY_SCHEMA,
     tool_list_sessions, NULL, MCP_GROUP_DIAGNOSTIC},
    {"get_display_info",
     "Return the Halvorn display dimensions, panel size, atlas size, nominal viewer position, and per-view "
     "recommended/max image rects. Wraps XR_HVN_display_info.",
     EMPTY_SCHEMA, tool_get_display_info, NULL, MCP_GROUP_DIAGNOSTIC},
    {"get_runtime_metrics",
     "Return cheap runtime counters: frames begun/waited, compositor visibility/focus, graphics API, current session "
     "state.",
     EMPTY_SCHEMA, tool_get_runtime_metrics, NULL, MCP_GROUP_DIAGNOSTIC},
    {"get_kooima_params",
     "Return the runtime's per-view recommended projection (pose + FoV) as computed from display geometry and viewer "
     "pose, plus the display context used. Array sized to view_count (1=mono, 2=stereo, 4/8=quilted).",
     EMPTY_SCHEMA, tool_get_kooima_params, NULL, MCP_GROUP_DIAGNOSTIC},
    {"get_submitted_projection",
     "Return the per-view projection the app submitted via XrCompositionLayerProjectionView at the most recent "
     "xrEndFrame, plus the swapchain sub-image rect for each view.",
     EMPTY_SCHEMA, tool_get_submitted_projection, NULL, MCP_GROUP_DIAGNOSTIC},
    {"diff_projection",
     "Compare the runtime's recommended per-view projection against the app's declared projection and flag "
     "mismatches per spec \xC2\xA7"
     "4.C: app_ignores_recommended, fov_aspect_mismatch_{subimage,display}, stale_head_pose. wrong_disparity is "
     "reserved for slice 6 (capture_frame).",
     EMPTY_SCHEMA, tool_diff_projection, NULL, MCP_GROUP_DIAGNOSTIC},
    {"capture_frame",
     "Capture the compositor's atlas state and write it as a PNG. Optional mode parameter selects what gets "
     "captured: \"post-compose\" (default) returns the fully composed atlas the display processor receives \xE2\x80\x94 "
     "projection layers + window-space (HUD) + quads, across every tile. \"projection-only\" returns the atlas before "
     "window-space layers are composed in (projection-class layers only, per tile). Returns the PNG path, requested "
     "mode, and byte size.",
     "{\"type\":\"object\",\"properties\":{\"mode\":{\"type\":\"string\",\"enum\":[\"post-compose\",\"projection-"
     "only\"],\"description\":\"Atlas state to capture; default post-compose.\"}}}",
     tool_capture_frame, NULL, MCP_GROUP_CAPTURE},
    {"get_runtime_status",
     "Session-free runtime health: runtime version/git-tag, active vendor plug-in (id/name/vendor/version) + ABI "
     "match verdict, display info (dims, viewer, eye-tracking), and the Windows ActiveRuntime. Mirrors `halvorn-cli "
     "info --json`; works with NO app/session running.",
     EMPTY_SCHEMA, tool_get_runtime_status, NULL, MCP_GROUP_DIAGNOSTIC},
    {"run_selftest",
     "Session-free headless self-test: per-check PASS/FAIL (instance, system, head device, active plug-in, display "
     "info, dims) + overall verdict + result_code. Mirrors `halvorn-cli selftest --json`.",
     EMPTY_SCHEMA, tool_run_selftest, NULL, MCP_GROUP_DIAGNOSTIC},
    {"list_display_processors",
     "Session-free: list registered display-processor plug-ins with ProbeOrder + which one the loader would select + "
     "the PreferredPlugin override. Mirrors `halvorn-cli dp list --json`.",
     EMPTY_SCHEMA, tool_list_display_processors, NULL, MCP_GROUP_DIAGNOSTIC},
    {"set_preferred_dp",
     "MUTATING (guarded). Set or clear the PreferredPlugin display-processor override (machine-wide, needs admin; "
     "takes effect after a service restart). Pass {\"id\":\"sim-display\",\"confirm\":true} to set, or "
     "{\"confirm\":true} with no id to reset. Mirrors `halvorn-cli dp use/reset`.",
     "{\"type\":\"object\",\"properties\":{\"id\":{\"type\":\"string\"},\"confirm\":{\"type\":\"boolean\"}},"
     "\"required\":[\"confirm\"]}",
     tool_set_preferred_dp, NULL, MCP_GROUP_DIAGNOSTIC},
};

bool
oxr_mcp_registry_enabled(void)
{
	HKEY key;
	// KEY_WOW64_64KEY reads the 64-bit view even from a 32-bit process; a missing key means
	// disabled.
	if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Halvorn\\Capabilities\\MCP", 0, KEY_READ | KEY_WOW64_64KEY,
	                  &key) != ERROR_SUCCESS) {
		return false;
	}
	DWORD type = 0;
	DWORD value = 0;
	DWORD size = sizeof(value);
	LSTATUS status = RegQueryValueExA(key, "Enabled", NULL, &type, (BYTE *)&value, &size);
	RegCloseKey(key);
	// The value must be exactly a 4-byte REG_DWORD equal to 1; a string "1" or a QWORD does not
	// enable it.
	return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(value) && value == 1;
}

// Every log line goes on to the log file and into the ring; levels past
// error count as raw.
static void
log_sink(const char *file, int line, const char *func, enum u_logging_level level, const char *format, va_list args,
         void *data)
{
	(void)file;
	(void)line;
	(void)data;
	va_list copy;
	// args is used by two consumers, so the file logger gets a copy and the ring the original.
	va_copy(copy, args);
	u_file_logging_write(func, level, format, copy);
	va_end(copy);
	// Levels 0 to 4 keep their number; anything higher is stored as 5.
	mcp_log_ring_append_v((uint32_t)level <= 4 ? (uint32_t)level : 5, format, args);
}

bool
oxr_mcp_init(void)
{
	// Once per process: a second instance would list every tool twice.
	static bool registered;
	if (!registered) {
		registered = true;
		for (size_t i = 0; i < KVB_ARRAY_SIZE(g_tool_table); i++) {
			mcp_server_register_tool(&g_tool_table[i]);
		}
	}
	// The capture hooks are installed on every call, whether or not the feature ends up enabled.
	mcp_capture_set_hooks(oxr_mcp_capture_attach_hook, oxr_mcp_capture_detach_hook);
	// The registry setting only supplies the default: HALVORN_MCP, when set, decides. Example:
	// registry Enabled=1 with HALVORN_MCP=0 gives off.
	const bool on = mcp_server_env_enabled(oxr_mcp_registry_enabled());
	if (on) {
		// The sink is replaced only when enabled, so logging is left as it was when the feature is
		// off; this function does not start the server.
		u_log_set_sink(log_sink, NULL);
	}
	return on;
}
