// xrLocateViews pinned bit for bit: a table of eye, window, simulated-camera
// and rig inputs through the entry point, each with the poses, fields of view
// and flags the views came out with when they were worked out in full on
// every call. Any reuse of earlier results must leave every bit as it was.
#include "oxr_views_fixture.h"

#include "oxr_extension_structs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// One view: orientation x y z w, position x y z, fov left right up down.
struct pinned_view
{
	// Raw bit patterns rather than floats, so a check cannot pass on values that only compare
	// equal as floats, such as 0.0 against -0.0.
	uint32_t bits[11];
};

// One row of the table; the test loop feeds each field into one step of setting up, locating and
// checking.
struct pinned_case
{
	// Passed to SCOPED_TRACE so a failure names its row.
	const char *label;
	// Handed to views_fixture::create; the rig rows enable "XR_HVN_view_rig" here as well as
	// chaining a rig on the locate info.
	std::vector<const char *> extensions;
	// Sets the fakes' answers (eyes, panel, window, simulated camera).
	std::function<void()> answers;
	// What xrLocateViews gets chained on its info (may be null).
	const void *info_next;
	// Pose given to the LOCAL reference space when it is created; the views are located in that
	// space.
	XrPosef local_pose;
	// Compared whole with EXPECT_EQ, so any extra or missing bit in viewStateFlags fails the row.
	XrViewStateFlags flags;
	// One entry per view of PRIMARY_STEREO, in the same order as the XrView array the call fills.
	pinned_view views[2];
};

// Value-initialises the answer so every other field is zero, then marks both eyes valid and
// tracked.
kvb_eye_positions
eyes_of(kvb_vec3 a, kvb_vec3 b)
{
	kvb_eye_positions e{};
	e.eyes[0] = a;
	e.eyes[1] = b;
	e.count = 2;
	e.valid = 1;
	e.is_tracking = 1;
	return e;
}

// The two eyes differ in x, y and z, so the left and right views come out different in every
// position coordinate.
void
tracked_pair()
{
	g_fakes.eyes_answer = true;
	g_fakes.eyes = eyes_of({-0.031f, 0.012f, 0.61f}, {0.034f, 0.004f, 0.63f});
}

// A 960 pixel wide window starting at pixel 960 of a 1920 pixel panel, so it is the panel's right
// half: 0.3 m of the 0.6 m width, centred 0.15 m right of the panel centre. Clearing with m = {}
// first keeps fields left over from an earlier row out of this answer.
void
right_half_window()
{
	g_fakes.metrics_answer = true;
	kvb_dp_window_metrics &m = g_fakes.metrics;
	m = {};
	m.valid = 1;
	m.display_width_m = 0.6f;
	m.display_height_m = 0.34f;
	m.display_pixel_width = 1920;
	m.display_pixel_height = 1080;
	m.window_pixel_width = 960;
	m.window_pixel_height = 1080;
	m.window_screen_left = 960;
	m.window_width_m = 0.3f;
	m.window_height_m = 0.34f;
	m.window_center_offset_x_m = 0.15f;
	m.rotation = {0, 0, 0, 1};
}

// camera_mode is the only value that changes between rows; the rows pass 0 for "display mode" and
// 1 for "camera mode", and every other field stays as set here.
void
simulated_camera(uint32_t camera_mode)
{
	g_fakes.view_state_answer = true;
	qwerty_view_state &v = g_fakes.view_state;
	v = {};
	v.camera_mode = camera_mode;
	v.ipd_factor = 0.8f;
	v.parallax_factor = 0.9f;
	v.convergence = 1.3f;
	v.vfov_tan = 0.35f;
	v.meters_to_virtual = 2.5f;
	v.virtual_height_m = 0.5f;
	v.perspective = 1.1f;
	v.nominal_viewer_z = 0.6f;
	v.display_height_m = 0.34f;
}

// Orientation and position valid, the flags every row expects.
const XrViewStateFlags k_valid = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
const XrPosef k_identity = {{0, 0, 0, 1}, {0, 0, 0}};
// A turn of 30 degrees about +y (the quaternion's y and w are sin and cos of 15 degrees), plus an
// offset.
const XrPosef k_turned = {{0.0f, 0.2588190f, 0.0f, 0.9659258f}, {0.1f, -0.2f, 0.3f}};

// Chained on XrViewLocateInfo::next by the rig rows; its pose is a 45 degree turn about +y (sin
// and cos of 22.5 degrees).
const XrDisplayRigHVN k_display_rig = {
    XR_TYPE_DISPLAY_RIG_HVN, nullptr, {{0.0f, 0.3826834f, 0.0f, 0.9238795f}, {0.2f, 1.1f, -0.8f}}, 0.68f, 1.2f, 0.9f,
    1.5f};
// The pose's quaternion has x 0.1 and w the square root of 0.99, so it is a unit quaternion that
// turns about +x only.
const XrCameraRigHVN k_camera_rig = {
    XR_TYPE_CAMERA_RIG_HVN, nullptr, {{0.1f, 0.0f, 0.0f, 0.9949874f}, {-0.4f, 1.6f, 2.0f}}, 1.1f, 0.7f, 0.8f, 0.9f,
    3.0f};

// memcpy reads the float's representation without the undefined behaviour of pointer punning, and
// the patterns must match exactly.
bool
same_bits(float got, uint32_t want)
{
	uint32_t b;
	memcpy(&b, &got, sizeof(b));
	return b == want;
}

// Each row gets a fresh fixture, LOCAL space and compositor, and is located twice with identical
// inputs.
TEST(LocateViewsPinned, EveryBitAsWorkedOutInFull)
{
	const pinned_case cases[] = {
	    // label, extensions, answers, chained on the info, LOCAL's pose, flags, views
	    {"tracked eyes, the whole panel", {}, tracked_pair, nullptr, k_identity, k_valid,
	     {{{0x00000000, 0x00000000, 0x00000000, 0x3f800000, 0xbcfdf3b6, 0x3c449b80, 0x3f1c28f6,
	       0xbf19999a, 0x3f19999a, 0x3f19999a, 0xbf19999a}},
	      {{0x00000000, 0x00000000, 0x00000000, 0x3f800000, 0x3d0b4396, 0x3b831200, 0x3f2147ae,
	       0xbf19999a, 0x3f19999a, 0x3f19999a, 0xbf19999a}}}},
	    {"simulated display mode, the panel's right half", {},
	     [] { tracked_pair(); right_half_window(); simulated_camera(0); }, nullptr, k_identity, k_valid,
	     {{{0x00000000, 0x00000000, 0x00000000, 0x3f800000, 0xbe843a4f, 0x3c89d180, 0x3f7eaeaf,
	       0x3d1b0456, 0x3ee5ae33, 0x3e6bc0a3, 0xbe8629ba}},
	      {{0x00000000, 0x00000000, 0x00000000, 0x3f800000, 0xbe3251ad, 0x3bd40700, 0x3f82a775,
	       0xbd3a4289, 0x3ebced23, 0x3e6fd331, 0xbe7c129e}}}},
	    {"tracked eyes, LOCAL turned and moved", {}, tracked_pair, nullptr, k_turned, k_valid,
	     {{{0x00000000, 0xbe8483ee, 0x00000000, 0x3f7746eb, 0xbe897231, 0x3e591688, 0x3e4fd6ce,
	       0xbf19999a, 0x3f19999a, 0x3f19999a, 0xbf19999a}},
	      {{0x00000000, 0xbe8483ee, 0x00000000, 0x3f7746eb, 0xbe637d50, 0x3e50e560, 0x3e816d7b,
	       0xbf19999a, 0x3f19999a, 0x3f19999a, 0xbf19999a}}}},
	    {"no eyes: the device's views", {}, [] {}, nullptr, k_turned, k_valid,
	     {{{0x00000000, 0xbe8483ee, 0x00000000, 0x3f7746eb, 0x3d13f018, 0x3e4cccd0, 0xbea6af7d,
	       0xbf19999a, 0x3f19999a, 0x3f19999a, 0xbf19999a}},
	      {{0x00000000, 0xbe8483ee, 0x00000000, 0x3f7746eb, 0x3db9b4fe, 0x3e4cccd0, 0xbe968eb9,
	       0xbf19999a, 0x3f19999a, 0x3f19999a, 0xbf19999a}}}},
	    {"simulated display mode", {}, [] { tracked_pair(); simulated_camera(0); }, nullptr, k_identity,
	     k_valid,
	     {{{0x00000000, 0x00000000, 0x00000000, 0x3f800000, 0xbd2353f7, 0x3c89d180, 0x3f7eaeaf,
	       0xbec44ef1, 0x3ee699f4, 0x3e6bc0a3, 0xbe8629ba}},
	      {{0x00000000, 0x00000000, 0x00000000, 0x3f800000, 0x3d3537c7, 0x3bd40700, 0x3f82a775,
	       0xbee34759, 0x3ebde35d, 0x3e6fd331, 0xbe7c129e}}}},
	    {"simulated camera mode", {}, [] { tracked_pair(); simulated_camera(1); }, nullptr, k_turned,
	     k_valid,
	     {{{0x00000000, 0xbe8483ee, 0x00000000, 0x3f7746eb, 0x3d5c46f2, 0x3e676c90, 0xbed53206,
	       0xbf0b928c, 0x3f2abdd8, 0x3eaf7721, 0xbed13e44}},
	      {{0x00000000, 0xbe8483ee, 0x00000000, 0x3f7746eb, 0x3e15dfe2, 0x3e570a40, 0xbea22dde,
	       0xbf253b92, 0x3f0360a9, 0x3eb08d65, 0xbebd01c6}}}},
	    {"display rig", {"XR_HVN_view_rig"}, tracked_pair, &k_display_rig, k_identity, k_valid,
	     {{{0x00000000, 0x3ec3ef14, 0x00000000, 0x3f6c835e, 0x3fb547fa, 0x3f916873, 0x3f137463,
	       0xbe84f8d1, 0x3ebdecb4, 0x3e284bfc, 0xbe4f2d65}},
	      {{0x00000000, 0x3ec3ef14, 0x00000000, 0x3f6c835e, 0x3fd0fa22, 0x3f8db8bb, 0x3eec424a,
	       0xbeb942f9, 0x3e7c3943, 0x3e311a89, 0xbe389aea}}}},
	    {"camera rig, the panel's right half", {"XR_HVN_view_rig"}, [] { tracked_pair(); right_half_window(); },
	     &k_camera_rig, k_turned, k_valid,
	     {{{0x3dcccccd, 0x00000000, 0xb1000000, 0x3f7eb780, 0xbf51b08c, 0x3fd3022b, 0x3ff4b8d1,
	       0xbdc919d7, 0x3f309109, 0x3eec41d7, 0xbf0093e5}},
	      {{0x3dcccccd, 0x00000000, 0xb1000000, 0x3f7eb780, 0xbf1ac713, 0x3fce0407, 0x3ffc5419,
	       0xbe868b2c, 0x3f0b2d13, 0x3eea17d8, 0xbeec852f}}}},
	    {"simulated display mode, a turned window", {},
	     [] { tracked_pair(); right_half_window(); g_fakes.metrics.rotation = {0.0f, 0.0f, 0.7071068f, 0.7071068f};
		     simulated_camera(0); }, nullptr, k_identity, k_valid,
	     {{{0x00000000, 0x00000000, 0x00000000, 0x3f800000, 0x3c89d192, 0x3e843a50, 0x3f7eaeaf,
	       0xbe6fe186, 0x3e4edf96, 0xbc07fc62, 0xbef1d3d3}},
	      {{0x00000000, 0x00000000, 0x00000000, 0x3f800000, 0x3bd4076a, 0x3e3251b0, 0x3f82a775,
	       0xbe6022bc, 0x3e53bb83, 0x3d97ed2f, 0xbec9a25c}}}},
	    {"display rig without eyes", {"XR_HVN_view_rig"}, [] {}, &k_display_rig, k_identity, k_valid,
	     {{{0x00000000, 0x3ec3ef14, 0x00000000, 0x3f6c835e, 0x3fbfd47d, 0x3f8ccccd, 0x3f28b721,
	       0xbe7a69cf, 0x3eb391bf, 0x3e30c43f, 0xbe30c43f}},
	      {{0x00000000, 0x3ec3ef14, 0x00000000, 0x3f6c835e, 0x3fd45b8d, 0x3f8ccccd, 0x3eff51fe,
	       0xbeb391bf, 0x3e7a69cf, 0x3e30c43f, 0xbe30c43f}}}},
	};
	for (const pinned_case &c : cases) {
		SCOPED_TRACE(c.label);
		// A new fixture per row, so no session state from an earlier row reaches this one.
		views_fixture f;
		ASSERT_EQ(f.create(c.extensions), XR_SUCCESS);
		XrReferenceSpaceCreateInfo ci = {XR_TYPE_REFERENCE_SPACE_CREATE_INFO};
		ci.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
		ci.poseInReferenceSpace = c.local_pose;
		XrSpace local = XR_NULL_HANDLE;
		ASSERT_EQ(oxr_xrCreateReferenceSpace(f.session, &ci, &local), XR_SUCCESS);
		test_system::compositor_config config;
		kvb_compositor_native *xcn = nullptr;
		// The compositor is attached to the session, with its path, before the first locate and
		// detached at the end of the row.
		ASSERT_EQ(test_system::compositor_create(config, nullptr, &xcn), KVB_SUCCESS);
		f.sess->xcn = xcn;
		f.sess->comp_path = &comp_d3d11_direct;
		// The panel is 0.6 x 0.34 m, the same size right_half_window reports. It is set before
		// c.answers() so that a row can still override it.
		g_fakes.dims_answer = true;
		g_fakes.dims_w = 0.6f;
		g_fakes.dims_h = 0.34f;
		c.answers();

		// Twice: a second call with the same inputs answers the same.
		for (int round = 0; round < 2; round++) {
			SCOPED_TRACE(round == 0 ? "first call" : "second call");
			// Built fresh each round with the current time, chaining the row's rig or nothing.
			XrViewLocateInfo info = {XR_TYPE_VIEW_LOCATE_INFO, c.info_next,
			                         XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, f.now(), local};
			XrViewState state = {XR_TYPE_VIEW_STATE};
			// Capacity 2 with each view typed XR_TYPE_VIEW, as the stereo configuration needs.
			XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
			uint32_t count = 0;
			ASSERT_EQ(oxr_xrLocateViews(f.session, &info, &state, 2, &count, views), XR_SUCCESS);
			ASSERT_EQ(count, 2u);
			EXPECT_EQ(state.viewStateFlags, c.flags);
			for (int v = 0; v < 2; v++) {
				const XrView &w = views[v];
				// Same order as pinned_view, so got[k] lines up with bits[k].
				const float got[11] = {w.pose.orientation.x, w.pose.orientation.y, w.pose.orientation.z,
				                       w.pose.orientation.w, w.pose.position.x,    w.pose.position.y,
				                       w.pose.position.z,    w.fov.angleLeft,      w.fov.angleRight,
				                       w.fov.angleUp,        w.fov.angleDown};
				for (int k = 0; k < 11; k++) {
					// On failure the value is printed in hexfloat, so it can be read against the
					// hex pattern.
					EXPECT_TRUE(same_bits(got[k], c.views[v].bits[k]))
					    << "view " << v << " value " << k << ": " << std::hexfloat << got[k];
				}
			}
		}
		// The session stops pointing at the compositor before the compositor is destroyed.
		f.sess->xcn = nullptr;
		// kvb_comp_destroy takes the address of a base-compositor pointer, so the native
		// compositor's base is passed through a local.
		kvb_compositor *xc = &xcn->base;
		kvb_comp_destroy(&xc);
	}
}

} // namespace
