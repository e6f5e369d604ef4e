// The eye-tracked view poses of the service's clients (ipc_server_view_poses.h).
#include "ipc_server_view_poses.h"
#include "ipc_server_generated.h"

#include "comp_d3d11_service.h"
#include "comp_d3d11_service_queries.h"
#include "m_api.h"
#include "qwerty.h"
#include "u_display3d.h"
#include "u_logging.h"

#include <math.h>
#include <string.h>

/*
 * The service compositor as the source.
 */

static bool
service_eye_pair(kvb_system_compositor *xsysc, kvb_compositor *xc, kvb_vec3 *out_left, kvb_vec3 *out_right)
{
	// Fails when the query fails or reports no valid eyes. With only one eye, both outputs receive
	// it.
	kvb_eye_positions eyes;
	if (!comp_d3d11_service_get_predicted_eye_positions_full_for_client(xsysc, xc, &eyes) || eyes.valid == 0) {
		return false;
	}
	*out_left = eyes.eyes[0];
	*out_right = eyes.count > 1 ? eyes.eyes[1] : eyes.eyes[0];
	return true;
}

// The panel's size from the system display information.
static bool
service_display_dimensions(kvb_system_compositor *xsysc, float *out_width_m, float *out_height_m)
{
	// The negated comparisons reject NaN sizes as well as zero and negative ones.
	if (xsysc == NULL || !(xsysc->info.display_width_m > 0.0f) || !(xsysc->info.display_height_m > 0.0f)) {
		return false;
	}
	*out_width_m = xsysc->info.display_width_m;
	*out_height_m = xsysc->info.display_height_m;
	return true;
}

static bool
service_workspace_mode(kvb_system_compositor *xsysc)
{
	return xsysc != NULL && xsysc->info.workspace_active;
}

// The client-window 3D flag decides, as in process, whether the simulated
// head's view state shapes the views of a client without a window of its
// own: without it a service client saw the bare panel geometry where the
// same application in process sees the head's display rig. The service
// compositor offers no window-computed or whole-panel metrics and no
// workspace rig getter here yet: those entries stay null and answer "none".
const struct ipc_pq_sources ipc_pq_service_sources = {
    .is_d3d11_service = comp_d3d11_service_is_d3d11_service,
    .eye_pair = service_eye_pair,
    .eyes_full = comp_d3d11_service_get_predicted_eye_positions_full_for_client,
    .window_metrics = comp_d3d11_service_get_window_metrics,
    .display_dimensions = service_display_dimensions,
    .is_client_3d = comp_d3d11_service_is_client_3d,
    .workspace_mode = service_workspace_mode,
};

// Every pose query reads its source functions through this pointer, which starts at the service
// table.
static const struct ipc_pq_sources *g_sources = &ipc_pq_service_sources;

void
ipc_pq_set_sources(const struct ipc_pq_sources *sources)
{
	// Passing NULL restores the service table rather than leaving the pointer empty.
	g_sources = sources != NULL ? sources : &ipc_pq_service_sources;
}

/*
 * The rig request and the rig output.
 */

struct rig_request
{
	// Each field is 4 bytes and follows the wire order parsed below, from type at byte 0 to
	// zone_height at byte 80.
	uint32_t type;
	kvb_pose pose;
	float virtual_height;
	float perspective;
	float convergence;
	float vfov_tan;
	float meters_to_virtual;
	float ipd_factor;
	float parallax_factor;
	uint32_t view_count_override;
	uint32_t zone_flag;
	int32_t zone_x, zone_y;
	uint32_t zone_width, zone_height;
};

static float
rd_f32(const uint8_t *b, size_t off)
{
	float v;
	memcpy(&v, b + off, sizeof(v));
	return v;
}

static uint32_t
rd_u32(const uint8_t *b, size_t off)
{
	uint32_t v;
	memcpy(&v, b + off, sizeof(v));
	return v;
}

static void
parse_rig_request(const uint8_t *b, struct rig_request *r)
{
	// The 84-byte request is read by byte offset with memcpy, so the buffer needs no alignment.
	// Orientation x, y, z, w is at 4..16, position at 20..28, the tunables at 32..56, and the
	// override and zone fields at 60..80.
	r->type = rd_u32(b, 0);
	r->pose.orientation = (kvb_quat){rd_f32(b, 4), rd_f32(b, 8), rd_f32(b, 12), rd_f32(b, 16)};
	r->pose.position = (kvb_vec3){rd_f32(b, 20), rd_f32(b, 24), rd_f32(b, 28)};
	r->virtual_height = rd_f32(b, 32);
	r->perspective = rd_f32(b, 36);
	r->convergence = rd_f32(b, 40);
	r->vfov_tan = rd_f32(b, 44);
	r->meters_to_virtual = rd_f32(b, 48);
	r->ipd_factor = rd_f32(b, 52);
	r->parallax_factor = rd_f32(b, 56);
	r->view_count_override = rd_u32(b, 60);
	r->zone_flag = rd_u32(b, 64);
	// Zone origins are reinterpreted from the raw 32-bit words, so negative offsets are kept.
	r->zone_x = (int32_t)rd_u32(b, 68);
	r->zone_y = (int32_t)rd_u32(b, 72);
	r->zone_width = rd_u32(b, 76);
	r->zone_height = rd_u32(b, 80);
}

// The rig output's fields, by offset.
enum
{
	// The offsets follow from field sizes. Eight 12-byte eye vectors fill 0..95, and the predicted
	// eyes run from 104 to 199. The 28-byte display pose spans 204 to 231. The window origin,
	// pixel size and metre size take 8 bytes each, up to the 8-byte timestamp at 256.
	OUT_EYES = 0,
	OUT_RIG_TYPE = 96,
	OUT_PREDICTED = 104,
	OUT_PREDICTED_COUNT = 200,
	OUT_DISPLAY_POSE = 204,
	OUT_WINDOW_ORIGIN = 232,
	OUT_WINDOW_PIXELS = 240,
	OUT_WINDOW_METRES = 248,
	OUT_TIMESTAMP = 256,
	OUT_TRACKED = 264,
	OUT_COMPUTED = 268,
};

static void
wr(uint8_t *out, size_t off, const void *v, size_t size)
{
	memcpy(out + off, v, size);
}

static void
wr_u32(uint8_t *out, size_t off, uint32_t v)
{
	wr(out, off, &v, sizeof(v));
}

static void
wr_vec3(uint8_t *out, size_t off, const kvb_vec3 *v)
{
	const float f[3] = {v->x, v->y, v->z};
	wr(out, off, f, sizeof(f));
}

static void
wr_pose(uint8_t *out, size_t off, const kvb_pose *p)
{
	// A pose is written as seven floats: orientation x, y, z, w, then position.
	const float f[7] = {p->orientation.x, p->orientation.y, p->orientation.z, p->orientation.w,
	                    p->position.x,    p->position.y,    p->position.z};
	wr(out, off, f, sizeof(f));
}

// Writes the window rectangle as three 8-byte pairs at their fixed offsets.
static void
wr_window(uint8_t *out, int32_t x, int32_t y, uint32_t w, uint32_t h, float w_m, float h_m)
{
	const int32_t origin[2] = {x, y};
	const uint32_t pixels[2] = {w, h};
	const float metres[2] = {w_m, h_m};
	wr(out, OUT_WINDOW_ORIGIN, origin, sizeof(origin));
	wr(out, OUT_WINDOW_PIXELS, pixels, sizeof(pixels));
	wr(out, OUT_WINDOW_METRES, metres, sizeof(metres));
}

/*
 * Helpers.
 */

static const kvb_pose identity_pose = {{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};

static bool
metrics_usable(const kvb_dp_window_metrics *m)
{
	// Metrics count only when they are flagged valid and both window sizes are positive.
	return m->valid != 0 && m->window_width_m > 0.0f && m->window_height_m > 0.0f;
}

// Screen metrics: the client's window, the window computed from the client's
// own window handle (only for the locate call), the whole panel, or the
// panel's size alone.
static bool
get_screen(const struct ipc_pq_sources *src,
           kvb_system_compositor *xsysc,
           kvb_compositor *xc,
           bool with_rig_output,
           kvb_dp_window_metrics *m,
           bool *out_have_metrics)
{
	// Each source gets a freshly zeroed struct, so partial output from a failed source never
	// carries into the next one.
	memset(m, 0, sizeof(*m));
	*out_have_metrics = false;
	if (xc != NULL && src->window_metrics != NULL && src->window_metrics(xsysc, xc, m) && metrics_usable(m)) {
		*out_have_metrics = true;
		return true;
	}
	memset(m, 0, sizeof(*m));
	// The computed-window source is tried only when a rig output is requested.
	if (xc != NULL && with_rig_output && src->compute_window_metrics != NULL &&
	    src->compute_window_metrics(xsysc, xc, m) && metrics_usable(m)) {
		U_LOG_ONCE_W("VIEW-RIG IPC: window-scoped via client HWND (%ux%u px, %.4fx%.4fm)", m->window_pixel_width,
		             m->window_pixel_height, m->window_width_m, m->window_height_m);
		*out_have_metrics = true;
		return true;
	}
	memset(m, 0, sizeof(*m));
	if (xc != NULL && src->display_metrics != NULL && src->display_metrics(xsysc, m) && metrics_usable(m)) {
		*out_have_metrics = true;
		return true;
	}
	// The last fallback has only the panel size. The window is the whole panel in metres, pixel
	// sizes and offsets stay 0, and rotation is identity. out_have_metrics stays false, so zones
	// and window output are skipped.
	memset(m, 0, sizeof(*m));
	float w = 0.0f, h = 0.0f;
	if (src->display_dimensions == NULL || !src->display_dimensions(xsysc, &w, &h)) {
		U_LOG_ONCE_W("ipc_try_get_pq_view_poses: get_display_dimensions FAILED, skipping PQ poses");
		return false;
	}
	m->display_width_m = w;
	m->display_height_m = h;
	m->window_width_m = w;
	m->window_height_m = h;
	m->rotation = (kvb_quat){0.0f, 0.0f, 0.0f, 1.0f};
	return true;
}

// A zone inside the client's window becomes the screen.
static void
apply_zone(const struct rig_request *rq, kvb_dp_window_metrics *m)
{
	U_LOG_ONCE_W("ZONES IPC: first zone-scoped locate, rect=(%d,%d %dx%d) px", rq->zone_x, rq->zone_y,
	             (int)rq->zone_width, (int)rq->zone_height);
	// A zero-sized zone or an unknown panel pixel size leaves the metrics unchanged, after the
	// once-only log.
	if (rq->zone_width == 0 || rq->zone_height == 0 || m->display_pixel_width == 0 ||
	    m->display_pixel_height == 0) {
		return;
	}
	// Metres per pixel come from the panel: 0.6 m over 1920 px gives 0.0003125 m.
	const float mx = m->display_width_m / (float)m->display_pixel_width;
	const float my = m->display_height_m / (float)m->display_pixel_height;
	// Zone offsets are relative to the window's top-left corner and move that corner on the
	// screen.
	m->window_screen_left += rq->zone_x;
	m->window_screen_top += rq->zone_y;
	m->window_pixel_width = rq->zone_width;
	m->window_pixel_height = rq->zone_height;
	m->window_width_m = mx * (float)rq->zone_width;
	m->window_height_m = my * (float)rq->zone_height;
	// The centre offset is the distance from the zone's centre to the panel's centre. With the
	// window at the panel's left edge, zone_x 480 and width 960 on a 1920 px panel, (480 + 480 -
	// 960) * mx = 0.
	m->window_center_offset_x_m = ((float)(m->window_screen_left - m->display_screen_left) +
	                               (float)rq->zone_width / 2.0f - (float)m->display_pixel_width / 2.0f) *
	                              mx;
	// The y offset is negated because screen pixels grow downward while the metric offset grows
	// upward.
	m->window_center_offset_y_m = -(((float)(m->window_screen_top - m->display_screen_top) +
	                                 (float)rq->zone_height / 2.0f - (float)m->display_pixel_height / 2.0f) *
	                                my);
}

static bool
is_rotated(const kvb_quat *q)
{
	// Any component more than 0.0001 away from identity counts as rotated, so near-identity
	// quaternions are treated as no rotation.
	return fabsf(q->x) > 0.0001f || fabsf(q->y) > 0.0001f || fabsf(q->z) > 0.0001f || fabsf(q->w - 1.0f) > 0.0001f;
}

static bool
is_start_pose(const kvb_pose *p)
{
	// Requires an exact match: identity orientation at (0, 1.6, 0). It is used only to choose
	// which log message runs.
	return p->orientation.x == 0.0f && p->orientation.y == 0.0f && p->orientation.z == 0.0f &&
	       p->orientation.w == 1.0f && p->position.x == 0.0f && p->position.y == 1.6f && p->position.z == 0.0f;
}

static kvb_fov
hmd_fov(kvb_device *head, uint32_t i)
{
	kvb_fov fov;
	memset(&fov, 0, sizeof(fov));
	// A zero fov results when there is no head, no HMD parts, or an index at or beyond
	// KVB_MAX_VIEWS.
	if (head != NULL && head->hmd != NULL && i < KVB_MAX_VIEWS) {
		fov = head->hmd->distortion.fov[i];
	}
	return fov;
}

static void
rig_from_request(const struct rig_request *rq, kvb_view_rig *out)
{
	// kind is copied raw here, and the caller then normalizes it to camera or display.
	memset(out, 0, sizeof(*out));
	out->kind = rq->type;
	out->pose = rq->pose;
	out->virtual_display_height = rq->virtual_height;
	out->perspective_factor = rq->perspective;
	out->convergence_diopters = rq->convergence;
	out->half_fov_tangent = rq->vfov_tan;
	out->meters_to_virtual = rq->meters_to_virtual;
	out->ipd_factor = rq->ipd_factor;
	out->parallax_factor = rq->parallax_factor;
}

/*
 * The builder.
 */

void
ipc_fill_remaining_views(kvb_device *head, uint32_t first_view, uint32_t view_count, kvb_fov *fovs, kvb_pose *poses)
{
	// Fills views from first_view up to view_count, capped at IPC_PQ_MAX_VIEWS. For example,
	// first_view 2, view_count 4 and a head with 2 views give views 2 and 3 view 0's position and
	// fov.
	const uint32_t end = view_count < IPC_PQ_MAX_VIEWS ? view_count : IPC_PQ_MAX_VIEWS;
	// The head device's display views: those beyond its count are not read.
	uint32_t head_views = 0;
	if (head != NULL && head->hmd != NULL) {
		head_views = head->hmd->view_count < KVB_MAX_VIEWS ? (uint32_t)head->hmd->view_count : KVB_MAX_VIEWS;
	}
	for (uint32_t i = first_view; i < end; i++) {
		poses[i].orientation = (kvb_quat){0.0f, 0.0f, 0.0f, 1.0f};
		// The display views carry no eye offsets: every view sits at view 0.
		poses[i].position = poses[0].position;
		fovs[i] = i < head_views ? head->hmd->distortion.fov[i] : fovs[0];
	}
}

bool
ipc_try_get_pq_view_poses(struct ipc_client_state *ics,
                          kvb_compositor *xc,
                          kvb_device *head,
                          const kvb_vec3 *default_eye_relation,
                          int64_t at_timestamp_ns,
                          uint32_t view_count,
                          const uint8_t *rig_request,
                          uint8_t *rig_output,
                          kvb_space_relation *out_head_relation,
                          kvb_fov *out_fovs,
                          kvb_pose *out_poses)
{
	(void)default_eye_relation;
	// The sources are read once per call. default_eye_relation is ignored here; only the handler's
	// device fallback uses it.
	const struct ipc_pq_sources *src = g_sources;
	struct ipc_server *s = ics->server;
	kvb_system_compositor *xsysc = s != NULL ? s->xsysc : NULL;
	kvb_system_devices *xsysd = s != NULL ? s->xsysd : NULL;

	// The first call on each server logs its inputs once.
	if (s != NULL && u_log_once_claim(&s->pq_first_call)) {
		U_LOG_W("ipc_try_get_pq_view_poses: FIRST CALL - view_count=%u xsysc=%p xsysd=%p", view_count,
		        (void *)xsysc, (void *)xsysd);
		U_LOG_W("  IPC server xdev=%p (%s)", (void *)head, head != NULL ? head->str : "NULL");
	}
	// view_count must be 1..IPC_PQ_MAX_VIEWS. As with the other early returns, false sends the
	// handler to the device fallback.
	if (view_count < 1 || view_count > IPC_PQ_MAX_VIEWS) {
		U_LOG_ONCE_W("ipc_try_get_pq_view_poses: view_count=%u out of range, skipping", view_count);
		return false;
	}
	if (xsysc == NULL) {
		U_LOG_ONCE_W("ipc_try_get_pq_view_poses: xsysc is NULL, skipping PQ poses");
		return false;
	}
	if (src->is_d3d11_service == NULL || !src->is_d3d11_service(xsysc)) {
		U_LOG_ONCE_W("ipc_try_get_pq_view_poses: NOT d3d11_service compositor, skipping PQ poses");
		return false;
	}

	// Eyes.
	kvb_vec3 left = {0}, right = {0};
	if (src->eye_pair == NULL || !src->eye_pair(xsysc, xc, &left, &right)) {
		U_LOG_ONCE_W("ipc_try_get_pq_view_poses: get_predicted_eye_positions FAILED, skipping");
		return false;
	}
	kvb_vec3 eyes[IPC_PQ_MAX_VIEWS];
	memset(eyes, 0, sizeof(eyes));
	eyes[0] = left;
	eyes[1] = right;
	// The eye pair supports at most two views: 1 when one view is requested, 2 otherwise.
	const uint32_t available = view_count < 2 ? view_count : 2;

	if (rig_output != NULL) {
		kvb_eye_positions full;
		memset(&full, 0, sizeof(full));
		uint32_t count = available;
		// With the full eye list, up to IPC_PQ_MAX_VIEWS predicted eyes are written along with
		// their timestamp and tracking byte. Otherwise only the pair is written, and those two
		// fields keep the zeros the handler wrote.
		if (src->eyes_full != NULL && src->eyes_full(xsysc, xc, &full) && full.valid != 0) {
			count = full.count < IPC_PQ_MAX_VIEWS ? full.count : IPC_PQ_MAX_VIEWS;
			for (uint32_t i = 0; i < count; i++) {
				wr_vec3(rig_output, OUT_PREDICTED + 12 * i, &full.eyes[i]);
			}
			wr(rig_output, OUT_TIMESTAMP, &full.timestamp_ns, sizeof(full.timestamp_ns));
			rig_output[OUT_TRACKED] = full.is_tracking;
		} else {
			for (uint32_t i = 0; i < count; i++) {
				wr_vec3(rig_output, OUT_PREDICTED + 12 * i, &eyes[i]);
			}
		}
		wr_u32(rig_output, OUT_PREDICTED_COUNT, count);
		// OUT_COMPUTED is set to 1 here, and the handler clears it when this function returns
		// false.
		wr_u32(rig_output, OUT_COMPUTED, 1);
	}

	// Screen.
	kvb_dp_window_metrics m;
	bool have_metrics = false;
	if (!get_screen(src, xsysc, xc, rig_output != NULL, &m, &have_metrics)) {
		return false;
	}
	struct rig_request rq;
	memset(&rq, 0, sizeof(rq));
	if (rig_request != NULL) {
		parse_rig_request(rig_request, &rq);
	}
	// Zones apply only over real window metrics, never over the panel-size fallback.
	if (rig_request != NULL && rq.zone_flag != 0 && have_metrics) {
		apply_zone(&rq, &m);
	}
	const bool rotated = is_rotated(&m.rotation);
	// Without real metrics the window fields stay as they were. A zero pixel width there is
	// replaced with the panel size further down.
	if (rig_output != NULL && have_metrics) {
		wr_window(rig_output, m.window_screen_left - m.display_screen_left,
		          m.window_screen_top - m.display_screen_top, m.window_pixel_width, m.window_pixel_height,
		          m.window_width_m, m.window_height_m);
	}
	const float screen_w = m.window_width_m;
	const float screen_h = m.window_height_m;

	// Views to compute: a single view sits between the two eyes.
	uint32_t n = rq.view_count_override != 0 ? rq.view_count_override : view_count;
	if (n > IPC_PQ_MAX_VIEWS) {
		n = IPC_PQ_MAX_VIEWS;
	}
	if (n == 1) {
		eyes[0] = (kvb_vec3){(left.x + right.x) / 2.0f, (left.y + right.y) / 2.0f, (left.z + right.z) / 2.0f};
	} else {
		n = available;
	}

	// Eyes relative to the window's centre.
	kvb_quat unrotate;
	// Eyes are shifted by the window centre offset and eye_offset_z_m. When the panel is rotated,
	// they are then turned by the inverse rotation, so they end up in the window's frame.
	math_quat_conjugate(&m.rotation, &unrotate);
	for (uint32_t i = 0; i < n; i++) {
		eyes[i].x -= m.window_center_offset_x_m;
		eyes[i].y -= m.window_center_offset_y_m;
		eyes[i].z -= m.eye_offset_z_m;
		if (rotated) {
			math_quat_rotate_vec3(&unrotate, &eyes[i], &eyes[i]);
		}
	}
	U_LOG_ONCE_W("ipc_try_get_pq_view_poses: SUCCESS! eyes=%u screen=%.3fx%.3fm offset=(%.3f,%.3f)", n, screen_w,
	             screen_h, m.window_center_offset_x_m, m.window_center_offset_y_m);

	// Head pose.
	kvb_space_relation head_rel;
	memset(&head_rel, 0, sizeof(head_rel));
	head_rel.pose = identity_pose;
	kvb_result xret = KVB_SUCCESS;
	// Without a head or a pose getter, the head pose stays identity. The result code is only
	// logged.
	if (head != NULL && head->get_tracked_pose != NULL) {
		xret = kvb_device_get_tracked_pose(head, KVB_INPUT_GENERIC_HEAD_POSE, at_timestamp_ns, &head_rel);
	}
	const kvb_pose head_pose = head_rel.pose;
	if (u_log_once_claim(&s->pq_head_noted)) {
		U_LOG_W("ipc_try_get_pq_view_poses: Qwerty xdev=%p (%s) xret=%d flags=0x%x", (void *)head,
		        head != NULL ? head->str : "NULL", (int)xret, (unsigned)head_rel.relation_flags);
		U_LOG_W("  qwerty pose: pos=(%.3f,%.3f,%.3f) ori=(%.3f,%.3f,%.3f,%.3f)", head_pose.position.x,
		        head_pose.position.y, head_pose.position.z, head_pose.orientation.x, head_pose.orientation.y,
		        head_pose.orientation.z, head_pose.orientation.w);
	}
	if (!is_start_pose(&head_pose)) {
		U_LOG_ONCE_IN(&s->pq_pose_changed, U_LOGGING_WARN,
		              "ipc_try_get_pq_view_poses: POSE CHANGED! pos=(%.3f,%.3f,%.3f) ori=(%.3f,%.3f,%.3f,%.3f)",
		              head_pose.position.x, head_pose.position.y, head_pose.position.z, head_pose.orientation.x,
		              head_pose.orientation.y, head_pose.orientation.z, head_pose.orientation.w);
	} else if (!u_log_once_taken(&s->pq_pose_changed)) {
		U_LOG_EVERY(300, U_LOGGING_WARN, "ipc_try_get_pq_view_poses: pose still identity after input");
	}

	// Flags.
	const bool owns_win = xc != NULL && src->is_client_3d != NULL && src->is_client_3d(xsysc, xc);
	const bool workspace = src->workspace_mode != NULL && src->workspace_mode(xsysc);
	const bool controller = s != NULL && ipc_server_is_controller_connection(ics);
	const bool workspace_host = controller;
	const bool appc = ics->client_description.extensions.ext_win32_appcontainer_compatible_enabled != 0;
	const bool use_qwerty = owns_win || (workspace && !workspace_host && appc);

	struct qwerty_view_state qvs;
	memset(&qvs, 0, sizeof(qvs));
	// The simulated head's view state is looked up across all system devices. have_qwerty is false
	// when none answers.
	const bool have_qwerty =
	    xsysd != NULL && qwerty_get_view_state(xsysd->xdevs, (size_t)xsysd->xdev_count, &qvs);

	memset(out_head_relation, 0, sizeof(*out_head_relation));
	out_head_relation->relation_flags = 0x33;

	// Without a compositor, the eyes themselves become view positions with identity orientation
	// and head fovs. The rig output gets an identity display pose and a window at 0,0 the size of
	// the panel.
	if (xc == NULL) {
		out_head_relation->pose = identity_pose;
		for (uint32_t i = 0; i < n; i++) {
			out_poses[i] = (kvb_pose){{0.0f, 0.0f, 0.0f, 1.0f}, eyes[i]};
			out_fovs[i] = hmd_fov(head, i);
		}
		ipc_fill_remaining_views(head, n, view_count, out_fovs, out_poses);
		if (rig_output != NULL) {
			wr_pose(rig_output, OUT_DISPLAY_POSE, &identity_pose);
			wr_window(rig_output, 0, 0, m.display_pixel_width, m.display_pixel_height, screen_w, screen_h);
		}
		return true;
	}

	// The rig: the workspace's (never for the workspace controller itself),
	// the request's, the simulated camera's, or none.
	kvb_view_rig rig;
	memset(&rig, 0, sizeof(rig));
	kvb_view_rig ws_rig;
	memset(&ws_rig, 0, sizeof(ws_rig));
	// Rig priority: first the workspace rig for non-controllers, then a request with a type, then
	// the simulated head when use_qwerty holds and its state exists. Otherwise kind stays NONE.
	// Any kind other than camera becomes display.
	if (!controller && src->workspace_view_rig != NULL &&
	    src->workspace_view_rig(xsysc, &ws_rig) && ws_rig.kind != KVB_VIEW_RIG_NONE) {
		rig = ws_rig;
		rig.kind = ws_rig.kind == KVB_VIEW_RIG_CAMERA ? KVB_VIEW_RIG_CAMERA : KVB_VIEW_RIG_DISPLAY;
	} else if (rig_request != NULL && rq.type != KVB_VIEW_RIG_NONE) {
		rig_from_request(&rq, &rig);
		rig.kind = rq.type == KVB_VIEW_RIG_CAMERA ? KVB_VIEW_RIG_CAMERA : KVB_VIEW_RIG_DISPLAY;
	} else if (use_qwerty && have_qwerty) {
		rig.kind = qvs.camera_mode != 0 ? KVB_VIEW_RIG_CAMERA : KVB_VIEW_RIG_DISPLAY;
		rig.pose = head_pose;
		rig.ipd_factor = qvs.ipd_factor;
		rig.parallax_factor = qvs.parallax_factor;
		rig.convergence_diopters = qvs.convergence;
		rig.half_fov_tangent = qvs.vfov_tan;
		rig.meters_to_virtual = qvs.meters_to_virtual;
		rig.virtual_display_height = qvs.virtual_height_m;
		rig.perspective_factor = qvs.perspective;
	}
	// The display pose is the head pose unless a rig was chosen, in which case it is the rig's
	// pose.
	kvb_pose display_pose = head_pose;
	if (rig.kind != KVB_VIEW_RIG_NONE) {
		display_pose = rig.pose;
		U_LOG_ONCE_W("VIEW-RIG IPC: first rig locate, type=%u (1=display 2=camera)", rig.kind);
	}
	if (rig_output != NULL) {
		// A zero width at OUT_WINDOW_PIXELS means no window was written, so the panel size goes in
		// and whatever origin is already there is kept.
		if (rd_u32(rig_output, OUT_WINDOW_PIXELS) == 0) {
			wr_window(rig_output, (int32_t)rd_u32(rig_output, OUT_WINDOW_ORIGIN),
			          (int32_t)rd_u32(rig_output, OUT_WINDOW_ORIGIN + 4), m.display_pixel_width,
			          m.display_pixel_height, screen_w, screen_h);
		}
		wr_pose(rig_output, OUT_DISPLAY_POSE, &display_pose);
		wr_u32(rig_output, OUT_RIG_TYPE, rig.kind);
	}

	// The panel's nominal viewing point, from the system display information.
	const kvb_vec3 nominal = {0.0f, xsysc->info.nominal_viewer_y_m, xsysc->info.nominal_viewer_z_m};
	// The nominal viewing point counts as known only when its z is positive.
	const bool nominal_known = xsysc->info.nominal_viewer_z_m > 0.0f;
	hvn_display3d_eye_view views[IPC_PQ_MAX_VIEWS];
	memset(views, 0, sizeof(views));
	const bool camera = rig.kind == KVB_VIEW_RIG_CAMERA;
	if (camera) {
		const hvn_display3d_camera_tunables t = {
		    .ipd_factor = rig.ipd_factor,
		    .parallax_factor = rig.parallax_factor,
		    .convergence_diopters = rig.convergence_diopters,
		    .half_tan_vfov = rig.half_fov_tangent,
		    .meters_to_virtual = rig.meters_to_virtual,
		};
		// The camera path passes the nominal point whenever it is known, and reports the display
		// pose as the head pose.
		hvn_display3d_compute_camera_views(eyes, n, nominal_known ? &nominal : NULL, screen_w, screen_h, &t,
		                                   &display_pose, views);
		out_head_relation->pose = display_pose;
	} else {
		const bool display_rig = rig.kind == KVB_VIEW_RIG_DISPLAY;
		// The display pose is reported as the head pose only for the simulated head or a display
		// rig; otherwise identity is reported.
		out_head_relation->pose = (use_qwerty || display_rig) ? display_pose : identity_pose;
		hvn_display3d_display_tunables t;
		hvn_display3d_display_tunables_init(&t);
		if (display_rig) {
			t.ipd_factor = rig.ipd_factor;
			t.parallax_factor = rig.parallax_factor;
			t.perspective_factor = rig.perspective_factor;
			t.virtual_display_height_m = rig.virtual_display_height;
		} else {
			// Without a display rig, the virtual display height is the physical screen height, and
			// the default tunables are used for the rest.
			t.virtual_display_height_m = screen_h;
		}
		// The display path uses the nominal point only with a display rig.
		hvn_display3d_compute_display_views(eyes, n, (display_rig && nominal_known) ? &nominal : NULL, screen_w,
		                                    screen_h, &t, &display_pose, views);
	}

	kvb_quat undisplay;
	math_quat_conjugate(&display_pose.orientation, &undisplay);
	// Each eye's world position is made relative to the display pose: its position is subtracted,
	// then the result is rotated by the inverse orientation. View orientations stay identity.
	for (uint32_t i = 0; i < n; i++) {
		out_fovs[i] = views[i].fov;
		kvb_vec3 rel = {views[i].eye_world.x - display_pose.position.x,
		                views[i].eye_world.y - display_pose.position.y,
		                views[i].eye_world.z - display_pose.position.z};
		out_poses[i].orientation = (kvb_quat){0.0f, 0.0f, 0.0f, 1.0f};
		math_quat_rotate_vec3(&undisplay, &rel, &out_poses[i].position);
		if (rig_output != NULL) {
			wr_vec3(rig_output, OUT_EYES + 12 * i, &views[i].eye_world);
		}
	}

	const float deg = 180.0f / 3.14159265f;
	const kvb_vec3 p1 = n > 1 ? out_poses[1].position : out_poses[0].position;
	U_LOG_EVERY(300, U_LOGGING_WARN,
	            "IPC PQ: mode=%s display=(%.2f,%.2f,%.2f) FOV H=%.1f° V=%.1f° pose[0]=(%.3f,%.3f,%.3f) "
	            "pose[1]=(%.3f,%.3f,%.3f) owns_win=%d workspace=%d workspace_host=%d appc=%d use_qwerty=%d "
	            "app='%s'",
	            camera ? "camera" : "display", display_pose.position.x, display_pose.position.y,
	            display_pose.position.z, (out_fovs[0].angle_right - out_fovs[0].angle_left) * deg,
	            (out_fovs[0].angle_up - out_fovs[0].angle_down) * deg, out_poses[0].position.x,
	            out_poses[0].position.y, out_poses[0].position.z, p1.x, p1.y, p1.z, owns_win, workspace,
	            workspace_host, appc, use_qwerty, ics->client_description.application_name);

	// Unused eye slots in the output repeat the last computed eye. n is at least 1 here, so n - 1
	// is a valid index.
	if (rig_output != NULL && n < IPC_PQ_MAX_VIEWS) {
		for (uint32_t i = n; i < IPC_PQ_MAX_VIEWS; i++) {
			wr_vec3(rig_output, OUT_EYES + 12 * i, &views[n - 1].eye_world);
		}
	}
	// Views from n up to view_count get view 0's position, and either the head's fov or view 0's
	// fov.
	ipc_fill_remaining_views(head, n, view_count, out_fovs, out_poses);
	return true;
}

/*
 *
 * Command 118: the view rig of a service client.
 *
 */

// The preset fields of the rig output.
#define OUT_PRESET_FLOAT 272
#define OUT_PRESET_U64 276

kvb_result
ipc_handle_session_locate_views_rig(struct ipc_client_state *ics,
                                    const uint8_t view_rig[84],
                                    int64_t at_timestamp_ns,
                                    uint32_t view_count,
                                    kvb_space_relation *out_head_relation,
                                    kvb_fov out_fovs[8],
                                    kvb_pose out_poses[8],
                                    uint8_t out_rig_output[288])
{
	// Applies the same view range as the pose builder, and requires a head device for the
	// fallback.
	if (view_count < 1 || view_count > IPC_PQ_MAX_VIEWS) {
		U_LOG_E("session_locate_views_rig: bad view_count %u", view_count);
		return KVB_ERROR_IPC_FAILURE;
	}
	struct ipc_server *s = ics->server;
	kvb_device *head = s != NULL && s->xsysd != NULL ? s->xsysd->static_roles.head : NULL;
	if (head == NULL) {
		U_LOG_E("session_locate_views_rig: no head device");
		return KVB_ERROR_IPC_FAILURE;
	}

	// All outputs are zeroed first. The two preset fields of the 288-byte rig output are written
	// before any pose work.
	memset(out_head_relation, 0, sizeof(*out_head_relation));
	memset(out_fovs, 0, sizeof(kvb_fov) * IPC_PQ_MAX_VIEWS);
	memset(out_poses, 0, sizeof(kvb_pose) * IPC_PQ_MAX_VIEWS);
	memset(out_rig_output, 0, 288);
	const float preset_float = 1000.0f;
	const uint64_t preset_u64 = 1;
	wr(out_rig_output, OUT_PRESET_FLOAT, &preset_float, sizeof(preset_float));
	wr(out_rig_output, OUT_PRESET_U64, &preset_u64, sizeof(preset_u64));

	// 0.063 m between the eyes by default (the float with bits 0x3d810625).
	const kvb_vec3 default_eye_relation = {0.063f, 0.0f, 0.0f};
	if (ipc_try_get_pq_view_poses(ics, ics->xc, head, &default_eye_relation, at_timestamp_ns, view_count, view_rig,
	                              out_rig_output, out_head_relation, out_fovs, out_poses)) {
		return KVB_SUCCESS;
	}
	// On fallback, the rig type and computed flag are reset to 0. The head device's own view poses
	// then fill the outputs using the default eye relation.
	wr_u32(out_rig_output, OUT_RIG_TYPE, 0);
	wr_u32(out_rig_output, OUT_COMPUTED, 0);
	return kvb_device_get_view_poses(head, &default_eye_relation, at_timestamp_ns, view_count, out_head_relation,
	                                 out_fovs, out_poses);
}
