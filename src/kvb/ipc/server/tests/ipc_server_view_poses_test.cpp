// The view poses of the service's clients: the two view-pose commands' view
// counts over a real pipe, and the eye-tracked builder over a fake of the
// service compositor's queries (predicted eyes, window metrics, panel size,
// workspace rig).
#include "ipc_server.h"
#include "ipc_server_generated.h"
#include "ipc_server_record.h"
#include "ipc_server_view_poses.h"
#include "ipc_scripted_device.h"
#include "log_capture.h"

#include "ipc_client_generated.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace hvn_test;

namespace {

constexpr float kTol = 1e-5f;

// The head device's own view poses: view i gets a FOV of -(i + 1) / 100 on
// the left and sits at x = i, so each returned view names its index.
struct view_answer
{
	int calls = 0;
	uint32_t last_count = 0;
};
view_answer g_head_answer;

kvb_result
head_get_view_poses(kvb_device *, const kvb_vec3 *, int64_t, uint32_t view_count, kvb_space_relation *out_head,
                    kvb_fov *out_fovs, kvb_pose *out_poses)
{
	g_head_answer.calls++;
	g_head_answer.last_count = view_count;
	std::memset(out_head, 0, sizeof(*out_head));
	for (uint32_t i = 0; i < view_count; i++) {
		out_fovs[i] = {-(float)(i + 1) / 100.0f, 0.5f, 0.5f, -0.5f};
		out_poses[i] = {{0, 0, 0, 1}, {(float)i, 0, 0}};
	}
	return KVB_SUCCESS;
}

/*
 * A fake of the service compositor's queries.
 */

struct fake_service
{
	bool is_service = true;
	bool eyes_ok = true;
	kvb_vec3 left{-0.032f, 0.0f, 0.6f};
	kvb_vec3 right{0.032f, 0.0f, 0.6f};
	bool metrics_ok = false;
	kvb_dp_window_metrics metrics{};
	float panel_w = 0.6f, panel_h = 0.34f;
	kvb_view_rig workspace_rig{};
};
fake_service g_fake;

const ipc_pq_sources fake_sources = {
    [](kvb_system_compositor *) { return g_fake.is_service; },
    [](kvb_system_compositor *, kvb_compositor *, kvb_vec3 *l, kvb_vec3 *r) {
	    *l = g_fake.left;
	    *r = g_fake.right;
	    return g_fake.eyes_ok;
    },
    nullptr,
    [](kvb_system_compositor *, kvb_compositor *, kvb_dp_window_metrics *out) {
	    *out = g_fake.metrics;
	    return g_fake.metrics_ok;
    },
    nullptr,
    nullptr,
    [](kvb_system_compositor *, float *w, float *h) {
	    *w = g_fake.panel_w;
	    *h = g_fake.panel_h;
	    return g_fake.panel_w > 0.0f;
    },
    nullptr,
    nullptr,
    [](kvb_system_compositor *, kvb_view_rig *out) {
	    *out = g_fake.workspace_rig;
	    return g_fake.workspace_rig.kind != KVB_VIEW_RIG_NONE;
    },
};

// A 1920x1080 panel of 0.6 x 0.3375 m at desktop (0, 0); the window of
// 960x540 pixels at (480, 270) sits at its centre.
kvb_dp_window_metrics
centred_window()
{
	kvb_dp_window_metrics m{};
	m.display_width_m = 0.6f;
	m.display_height_m = 0.3375f;
	m.display_pixel_width = 1920;
	m.display_pixel_height = 1080;
	m.window_pixel_width = 960;
	m.window_pixel_height = 540;
	m.window_screen_left = 480;
	m.window_screen_top = 270;
	m.window_width_m = 0.3f;
	m.window_height_m = 0.16875f;
	m.rotation = {0, 0, 0, 1};
	m.valid = 1;
	return m;
}

// The builder's setting: a server with a system compositor, a client and
// the fake queries in place; restored afterwards.
struct builder_fixture
{
	ipc_server *s = static_cast<ipc_server *>(std::calloc(1, sizeof(ipc_server)));
	kvb_system_compositor xsysc{};
	ipc_client_state ics{};
	scripted_device head{KVB_DEVICE_NAME_HEAD, {KVB_INPUT_GENERIC_HEAD_POSE}};
	int compositor_tag = 0; // the client's compositor is only passed through
	kvb_space_relation head_rel{};
	kvb_fov fovs[IPC_PQ_MAX_VIEWS]{};
	kvb_pose poses[IPC_PQ_MAX_VIEWS]{};
	uint8_t rig_output[IPC_VIEW_RIG_OUTPUT_SIZE]{};

	builder_fixture()
	{
		g_fake = fake_service{};
		ipc_pq_set_sources(&fake_sources);
		s->xsysc = &xsysc;
		os_mutex_init(&s->client_lock);
		ics.server = s;
		ics.caller_pid = 7;
		head.pose.pose = {{0, 0, 0, 1}, {0, 1.6f, 0}};
	}
	~builder_fixture()
	{
		ipc_pq_set_sources(nullptr);
		os_mutex_destroy(&s->client_lock);
		std::free(s);
	}
	builder_fixture(const builder_fixture &) = delete;
	builder_fixture &operator=(const builder_fixture &) = delete;

	kvb_compositor *
	xc()
	{
		return reinterpret_cast<kvb_compositor *>(&compositor_tag);
	}

	bool
	run(kvb_compositor *c, uint32_t view_count, const uint8_t *rig_request = nullptr, bool with_output = false)
	{
		const kvb_vec3 eye_relation{0.063f, 0, 0};
		return ipc_try_get_pq_view_poses(&ics, c, &head.base, &eye_relation, 1000, view_count, rig_request,
		                                 with_output ? rig_output : nullptr, &head_rel, fovs, poses);
	}

	uint32_t
	out_u32(size_t off) const
	{
		uint32_t v;
		std::memcpy(&v, rig_output + off, sizeof(v));
		return v;
	}
	float
	out_f32(size_t off) const
	{
		float v;
		std::memcpy(&v, rig_output + off, sizeof(v));
		return v;
	}
};

void
expect_vec3(const kvb_vec3 &got, const kvb_vec3 &want, float tol = kTol)
{
	EXPECT_NEAR(got.x, want.x, tol);
	EXPECT_NEAR(got.y, want.y, tol);
	EXPECT_NEAR(got.z, want.z, tol);
}

// A view-rig request, by its fields' offsets.
struct rig_request_bytes
{
	uint8_t b[IPC_VIEW_RIG_REQUEST_SIZE]{};

	void
	put_u32(size_t off, uint32_t v)
	{
		std::memcpy(b + off, &v, sizeof(v));
	}
	void
	zone(int32_t x, int32_t y, uint32_t w, uint32_t h)
	{
		put_u32(64, 1);
		put_u32(68, (uint32_t)x);
		put_u32(72, (uint32_t)y);
		put_u32(76, w);
		put_u32(80, h);
	}
};

} // namespace

/*
 * The view counts of the two commands, over the pipe. Without a system
 * compositor the builder declines and the head device answers.
 */

namespace {

struct handler_fixture
{
	scripted_device head{KVB_DEVICE_NAME_HEAD, {KVB_INPUT_GENERIC_HEAD_POSE}};
	server_record rec;
	std::unique_ptr<admitted_client> client;

	handler_fixture()
	{
		g_head_answer = view_answer{};
		head.base.get_view_poses = head_get_view_poses;
		rec.s->idevs[0] = {&head.base, true};
		client = std::make_unique<admitted_client>(rec.s);
		EXPECT_EQ(client->describe(IPC_CLIENT_CLASS_APP), KVB_SUCCESS);
	}
};

} // namespace

TEST(IpcViewPoseHandlers, SplitCommandTakesOneTo32Views)
{
	handler_fixture f;
	struct row
	{
		uint32_t count;
		kvb_result result;
		bool head_asked;
	} rows[] = {
	    {0, KVB_ERROR_IPC_FAILURE, false},
	    {33, KVB_ERROR_IPC_FAILURE, false},
	    {9, KVB_SUCCESS, true},  // beyond the builder's eight: the head answers all nine
	    {32, KVB_SUCCESS, true}, // the largest count fits the handler's arrays
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.count);
		g_head_answer = view_answer{};
		log_capture log;
		ipc_connection *c = &f.client->conn;
		const kvb_vec3 eye{0.063f, 0, 0};
		os_mutex_lock(&c->mutex);
		ASSERT_EQ(ipc_send_device_get_view_poses_locked(c, 0, &eye, 5, r.count), KVB_SUCCESS);
		kvb_space_relation head{};
		uint32_t got = 0;
		kvb_result ret = ipc_receive_device_get_view_poses_locked(c, &head, &got);
		std::vector<kvb_fov> fovs(r.count);
		std::vector<kvb_pose> poses(r.count);
		if (ret == KVB_SUCCESS) {
			EXPECT_EQ(got, r.count);
			EXPECT_EQ(ipc_receive(&c->imc, fovs.data(), sizeof(kvb_fov) * r.count), KVB_SUCCESS);
			EXPECT_EQ(ipc_receive(&c->imc, poses.data(), sizeof(kvb_pose) * r.count), KVB_SUCCESS);
		}
		os_mutex_unlock(&c->mutex);
		EXPECT_EQ(ret, r.result);
		EXPECT_EQ(g_head_answer.calls, r.head_asked ? 1 : 0);
		EXPECT_EQ(log.count_containing("Client asked for zero or too many views!"), r.head_asked ? 0u : 1u);
		if (r.head_asked && ret == KVB_SUCCESS) {
			EXPECT_EQ(g_head_answer.last_count, r.count);
			// The last view is the head device's last view.
			EXPECT_FLOAT_EQ(fovs[r.count - 1].angle_left, -(float)r.count / 100.0f);
			EXPECT_FLOAT_EQ(poses[r.count - 1].position.x, (float)(r.count - 1));
		}
	}
}

TEST(IpcViewPoseHandlers, FixedCommandRefusesCountsItsReplyCannotHold)
{
	handler_fixture f;
	struct row
	{
		uint32_t count;
		kvb_result result;
	} rows[] = {
	    {0, KVB_ERROR_IPC_FAILURE},
	    {9, KVB_ERROR_IPC_FAILURE},
	    {1, KVB_SUCCESS},
	    {8, KVB_SUCCESS},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.count);
		g_head_answer = view_answer{};
		const kvb_vec3 eye{0.063f, 0, 0};
		kvb_fov fovs[8]{};
		kvb_pose poses[8]{};
		kvb_space_relation head{};
		EXPECT_EQ(ipc_call_device_get_view_poses_2(&f.client->conn, 0, &eye, 5, r.count, fovs, poses, &head),
		          r.result);
		EXPECT_EQ(g_head_answer.calls, r.result == KVB_SUCCESS ? 1 : 0);
		if (r.result == KVB_SUCCESS) {
			EXPECT_FLOAT_EQ(fovs[r.count - 1].angle_left, -(float)r.count / 100.0f);
		}
	}
}

TEST(IpcViewPoseHandlers, BuilderAnswersBeforeTheHeadDevice)
{
	handler_fixture f;
	kvb_system_compositor xsysc{};
	f.rec.s->xsysc = &xsysc;
	g_fake = fake_service{};
	ipc_pq_set_sources(&fake_sources);
	const kvb_vec3 eye{0.063f, 0, 0};
	kvb_fov fovs[8]{};
	kvb_pose poses[8]{};
	kvb_space_relation head{};
	const kvb_result ret = ipc_call_device_get_view_poses_2(&f.client->conn, 0, &eye, 5, 2, fovs, poses, &head);
	ipc_pq_set_sources(nullptr);
	f.rec.s->xsysc = nullptr;
	ASSERT_EQ(ret, KVB_SUCCESS);
	EXPECT_EQ(g_head_answer.calls, 0);
	// No session compositor yet: the views sit at the predicted eyes.
	expect_vec3(poses[0].position, g_fake.left);
	expect_vec3(poses[1].position, g_fake.right);
	EXPECT_EQ(head.relation_flags, 0x33u);
}

/*
 * The builder.
 */

TEST(IpcPqViewPoses, DeclinesWhenItCannotBuild)
{
	struct row
	{
		const char *name;
		uint32_t view_count;
		bool no_system_compositor;
		bool is_service;
		bool eyes_ok;
		float panel_w;
	} rows[] = {
	    {"nine views", 9, false, true, true, 0.6f},
	    {"zero views", 0, false, true, true, 0.6f},
	    {"no system compositor", 2, true, true, true, 0.6f},
	    {"another compositor", 2, false, false, true, 0.6f},
	    {"no eyes", 2, false, true, false, 0.6f},
	    {"no panel size", 2, false, true, true, 0.0f},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		builder_fixture f;
		if (r.no_system_compositor) {
			f.s->xsysc = nullptr;
		}
		g_fake.is_service = r.is_service;
		g_fake.eyes_ok = r.eyes_ok;
		g_fake.panel_w = r.panel_w;
		EXPECT_FALSE(f.run(f.xc(), r.view_count));
	}
}

TEST(IpcPqViewPoses, OneViewSitsBetweenTheEyes)
{
	struct row
	{
		const char *name;
		bool compositor;
		uint32_t view_count;
		uint32_t override_count;
	} rows[] = {
	    {"one view, no compositor", false, 1, 0},
	    {"one view, window", true, 1, 0},
	    {"two views overridden to one", true, 2, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		builder_fixture f;
		g_fake.left = {-0.03f, 0.02f, 0.6f};
		g_fake.right = {0.05f, 0.0f, 0.64f};
		g_fake.metrics_ok = true;
		g_fake.metrics = centred_window();
		rig_request_bytes rq;
		rq.put_u32(60, r.override_count);
		ASSERT_TRUE(f.run(r.compositor ? f.xc() : nullptr, r.view_count, rq.b, true));
		expect_vec3(f.poses[0].position, {0.01f, 0.01f, 0.62f});
		// Its eye position in the rig output, repeated over the unused views.
		EXPECT_NEAR(f.out_f32(0), f.out_f32(12 * 7), kTol);
	}
}

TEST(IpcPqViewPoses, ViewsLookFromTheEyesRelativeToTheWindowOrZone)
{
	struct row
	{
		const char *name;
		bool zone;
		int32_t zx, zy;
		uint32_t zw, zh;
		uint32_t want_w_px, want_h_px;
		float want_w_m, want_h_m;
		kvb_vec3 want_left; // left eye relative to the screen's centre
	} rows[] = {
	    // A 0x0 zone leaves the window as it is.
	    {"window", false, 0, 0, 0, 0, 960, 540, 0.3f, 0.16875f, {-0.032f, 0.0f, 0.6f}},
	    {"empty zone", true, 10, 10, 0, 0, 960, 540, 0.3f, 0.16875f, {-0.032f, 0.0f, 0.6f}},
	    // The window's top-left quarter: centred 240 px left of and 135 px
	    // above the panel's centre.
	    {"zone", true, 0, 0, 480, 270, 480, 270, 0.15f, 0.084375f, {-0.032f + 0.075f, 0.0f - 0.0421875f, 0.6f}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		builder_fixture f;
		g_fake.metrics_ok = true;
		g_fake.metrics = centred_window();
		rig_request_bytes rq;
		if (r.zone) {
			rq.zone(r.zx, r.zy, r.zw, r.zh);
		}
		ASSERT_TRUE(f.run(f.xc(), 2, rq.b, true));
		EXPECT_EQ(f.out_u32(240), r.want_w_px);
		EXPECT_EQ(f.out_u32(244), r.want_h_px);
		EXPECT_NEAR(f.out_f32(248), r.want_w_m, kTol);
		EXPECT_NEAR(f.out_f32(252), r.want_h_m, kTol);
		expect_vec3(f.poses[0].position, r.want_left);
		EXPECT_NEAR(f.poses[1].position.x - f.poses[0].position.x, 0.064f, kTol);
		// The views look through the screen: its edges lie at +-w/2 and
		// +-h/2 around each eye's foot.
		const kvb_pose &p = f.poses[0];
		EXPECT_NEAR(std::tan(f.fovs[0].angle_right) * p.position.z, r.want_w_m / 2 - p.position.x, 1e-4f);
		EXPECT_NEAR(std::tan(f.fovs[0].angle_up) * p.position.z, r.want_h_m / 2 - p.position.y, 1e-4f);
	}
}

TEST(IpcPqViewPoses, WindowRotationBelowTheThresholdIsIgnored)
{
	struct row
	{
		float x; // the rotation quaternion's x
		bool rotated;
	} rows[] = {{0.00005f, false}, {0.0f, false}, {0.01f, true}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.x);
		builder_fixture f;
		g_fake.metrics_ok = true;
		g_fake.metrics = centred_window();
		g_fake.metrics.rotation = {r.x, 0, 0, std::sqrt(1.0f - r.x * r.x)};
		ASSERT_TRUE(f.run(f.xc(), 2));
		// Rotating the eye (z = 0.6) by 2x radians about x moves its y by
		// about 1.2 x.
		const float dy = f.poses[0].position.y - g_fake.left.y;
		if (r.rotated) {
			EXPECT_NEAR(dy, 1.2f * r.x, 1e-4f);
		} else {
			EXPECT_EQ(dy, 0.0f);
		}
	}
}

// The builder's once-only lines belong to the server: a second server in the
// same process writes its own first-call, head and pose-change lines, and a
// pose change seen by one server does not end the other's wait for it.
TEST(IpcPqViewPoses, TwoServersEachWriteTheirOnceLines)
{
	log_capture logs;
	builder_fixture first;
	builder_fixture second;
	const kvb_pose moved = {{0, 0, 0, 1}, {0.1f, 1.6f, 0}};

	first.head.pose.pose = moved;
	ASSERT_TRUE(first.run(first.xc(), 2));
	ASSERT_TRUE(first.run(first.xc(), 2));
	ASSERT_TRUE(second.run(second.xc(), 2));
	second.head.pose.pose = moved;
	ASSERT_TRUE(second.run(second.xc(), 2));

	struct row
	{
		const char *line;
	} rows[] = {
	    {"ipc_try_get_pq_view_poses: FIRST CALL - view_count=2"},
	    {"ipc_try_get_pq_view_poses: Qwerty xdev="},
	    {"ipc_try_get_pq_view_poses: POSE CHANGED! pos=(0.100,1.600,0.000)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.line);
		EXPECT_EQ(logs.count_containing(r.line), 2u) << "once for each server, also after the other's";
	}
}

TEST(IpcPqViewPoses, WorkspaceRigIsNotAppliedToTheWorkspaceController)
{
	enum recorded
	{
		NONE,
		THIS_CONNECTION,
		ANOTHER_CONNECTION,
	};
	struct row
	{
		const char *name;
		recorded controller;
		uint32_t controller_pid;
		uint32_t want_rig_type;
	} rows[] = {
	    {"the controller itself", THIS_CONNECTION, 42, KVB_VIEW_RIG_NONE},
	    {"another client", ANOTHER_CONNECTION, 42, KVB_VIEW_RIG_CAMERA},
	    {"another client with the controller's pid", ANOTHER_CONNECTION, 7, KVB_VIEW_RIG_CAMERA},
	    {"no controller", NONE, 0, KVB_VIEW_RIG_CAMERA},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		builder_fixture f;
		g_fake.metrics_ok = true;
		g_fake.metrics = centred_window();
		g_fake.workspace_rig.kind = KVB_VIEW_RIG_CAMERA;
		g_fake.workspace_rig.pose = {{0, 0, 0, 1}, {0, 0, 5.0f}};
		g_fake.workspace_rig.ipd_factor = 1.0f;
		g_fake.workspace_rig.parallax_factor = 1.0f;
		g_fake.workspace_rig.convergence_diopters = 1.0f;
		g_fake.workspace_rig.half_fov_tangent = 0.3f;
		g_fake.workspace_rig.meters_to_virtual = 1.0f;
		// The caller holds slot 0 as a verified controller.
		f.s->slots[0].state = IPC_THREAD_RUNNING;
		f.s->slots[0].ics.slot_index = 0;
		f.ics.slot_index = 0;
		f.ics.client_id = 3;
		f.ics.class_settled = true;
		f.ics.client_class = IPC_CLIENT_CLASS_CONTROLLER;
		f.s->workspace_controller_pid = r.controller_pid;
		if (r.controller != NONE) {
			f.s->controller_slot = r.controller == THIS_CONNECTION ? 0 : 1;
			f.s->controller_client_id = r.controller == THIS_CONNECTION ? 3 : 4;
		}
		ASSERT_TRUE(f.run(f.xc(), 2, nullptr, true));
		EXPECT_EQ(f.out_u32(96), r.want_rig_type);
		// The display pose is the rig's when applied, else the head's.
		const float want_z = r.want_rig_type == KVB_VIEW_RIG_CAMERA ? 5.0f : 0.0f;
		EXPECT_NEAR(f.out_f32(204 + 24), want_z, kTol);
		EXPECT_NEAR(f.head_rel.pose.position.z, want_z, kTol);
	}
}

TEST(IpcPqViewPoses, RemainingViewsNeverReadPastTheHeadsViews)
{
	struct row
	{
		uint32_t first, count;
	} rows[] = {{1, 4}, {2, 12}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.count);
		scripted_device head{KVB_DEVICE_NAME_HEAD, {KVB_INPUT_GENERIC_HEAD_POSE}};
		// Two display views; what lies beyond them is not the head's.
		head.hmd.distortion.fov[1] = {-0.2f, 0.2f, 0.2f, -0.2f};
		for (uint32_t i = 2; i < KVB_MAX_VIEWS; i++) {
			head.hmd.distortion.fov[i] = {-9.0f, 9.0f, 9.0f, -9.0f};
		}
		kvb_fov fovs[16]{};
		kvb_pose poses[16]{};
		fovs[0] = {-0.5f, 0.4f, 0.3f, -0.2f};
		poses[0] = {{0, 0, 0, 1}, {0.1f, 0.2f, 0.3f}};
		const kvb_pose untouched = {{9, 9, 9, 9}, {9, 9, 9}};
		for (uint32_t i = 1; i < 16; i++) {
			poses[i] = untouched;
		}
		ipc_fill_remaining_views(&head.base, r.first, r.count, fovs, poses);
		for (uint32_t i = r.first; i < 16; i++) {
			SCOPED_TRACE(i);
			if (i >= r.count || i >= IPC_PQ_MAX_VIEWS) {
				EXPECT_EQ(poses[i].position.x, 9.0f);
				continue;
			}
			const kvb_fov want = i < 2 ? head.hmd.distortion.fov[i] : fovs[0];
			EXPECT_EQ(fovs[i].angle_left, want.angle_left);
			EXPECT_EQ(fovs[i].angle_up, want.angle_up);
			expect_vec3(poses[i].position, poses[0].position);
			EXPECT_EQ(poses[i].orientation.w, 1.0f);
		}
	}
}

/*
 * Command 118 over the pipe: its view counts, the head device it needs, the
 * builder's answer with the rig output, and the head device's when the
 * builder declines.
 */

TEST(IpcViewPoseHandlers, RigCommandCountsHeadAndFallback)
{
	struct row
	{
		const char *name;
		uint32_t count;
		bool with_head;
		bool with_builder;
		kvb_result result;
		const char *line; // null: no error line
		int head_calls;
	} rows[] = {
	    {"no views", 0, true, false, KVB_ERROR_IPC_FAILURE, "session_locate_views_rig: bad view_count 0", 0},
	    {"nine views", 9, true, false, KVB_ERROR_IPC_FAILURE, "session_locate_views_rig: bad view_count 9", 0},
	    {"no head device", 2, false, false, KVB_ERROR_IPC_FAILURE, "session_locate_views_rig: no head device", 0},
	    {"builder declines: the head answers", 2, true, false, KVB_SUCCESS, nullptr, 1},
	    {"builder answers", 1, true, true, KVB_SUCCESS, nullptr, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		handler_fixture f;
		kvb_system_devices xsysd{};
		if (r.with_head) {
			xsysd.static_roles.head = &f.head.base;
		}
		f.rec.s->xsysd = &xsysd;
		kvb_system_compositor xsysc{};
		if (r.with_builder) {
			f.rec.s->xsysc = &xsysc;
			g_fake = fake_service{};
			g_fake.left = {-0.03f, 0.02f, 0.6f};
			g_fake.right = {0.05f, 0.0f, 0.64f};
			ipc_pq_set_sources(&fake_sources);
		}
		log_capture log;
		uint8_t rig[84] = {};
		kvb_space_relation head{};
		kvb_fov fovs[8]{};
		kvb_pose poses[8]{};
		uint8_t out[288];
		std::memset(out, 0xCD, sizeof(out));
		kvb_result ret = ipc_call_session_locate_views_rig(&f.client->conn, rig, 5, r.count, &head, fovs, poses, out);
		ipc_pq_set_sources(nullptr);
		f.rec.s->xsysc = nullptr;
		f.rec.s->xsysd = nullptr;

		EXPECT_EQ(ret, r.result);
		EXPECT_EQ(g_head_answer.calls, r.head_calls);
		if (r.line != nullptr) {
			EXPECT_EQ(log.count_containing(r.line), 1u);
		}
		if (ret != KVB_SUCCESS) {
			continue;
		}
		float preset_f = 0;
		uint64_t preset_u = 0;
		uint32_t computed = 9;
		std::memcpy(&preset_f, out + 272, 4);
		std::memcpy(&preset_u, out + 276, 8);
		std::memcpy(&computed, out + 268, 4);
		EXPECT_EQ(preset_f, 1000.0f);
		EXPECT_EQ(preset_u, 1u);
		EXPECT_EQ(computed, r.with_builder ? 1u : 0u);
		if (r.with_builder) {
			// One view with two eyes sits at their midpoint.
			EXPECT_NEAR(poses[0].position.x, 0.01f, 1e-4f);
			EXPECT_NEAR(poses[0].position.z, 0.62f, 1e-4f);
		} else {
			EXPECT_EQ(g_head_answer.last_count, r.count);
		}
	}
}

/*
 * The desktop-Linux submit: refused, and the handles it brought closed in the
 * service (here this process).
 */

TEST(IpcWeaveDmabuf, RefusedSubmitClosesTheHandlesItBrought)
{
	handler_fixture f;
	// Named events: once this process's own handles are closed too, a name
	// that can still be opened means the service kept a duplicate.
	std::wstring names[3];
	HANDLE events[3];
	for (int i = 0; i < 3; i++) {
		names[i] = L"Local\\hvn-dmabuf-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(i);
		events[i] = CreateEventW(nullptr, TRUE, FALSE, names[i].c_str());
		ASSERT_NE(events[i], nullptr);
	}
	uint8_t submit[960] = {};
	uint8_t output[177];
	std::memset(output, 0xAB, sizeof(output));
	HANDLE out_handles[16] = {};
	EXPECT_EQ(ipc_call_weave_submit_dmabuf(&f.client->conn, submit, events, 3, output, out_handles, 16),
	          KVB_ERROR_IPC_SESSION_NOT_CREATED);
	EXPECT_EQ(output[0], 0);
	EXPECT_EQ(out_handles[0], nullptr);
	for (int i = 0; i < 3; i++) {
		CloseHandle(events[i]);
		HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, names[i].c_str());
		EXPECT_EQ(again, nullptr) << "the service kept event " << i;
		if (again != nullptr) {
			CloseHandle(again);
		}
	}
}
