// What the native compositors share without a GPU: the fixed slot answers,
// swapchain image counts, the stubs' format answers, and the
// layer view camera with the layers' per-view visibility and blend modes.
#include "comp_layer_view_camera.h"
#include "comp_native_stubs.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Each output pointer starts as a non-null sentinel (the integer 1 cast to a pointer), so the test
// can tell that a stub writes null instead of leaving the output as it was. Importing a fence and
// creating a semaphore both return the fence-create error. Importing a swapchain returns the
// valid-but-unsupported flag error.
TEST(native_stubs, UnsupportedSlotsFailWithTheirResults)
{
	kvb_compositor_fence *fence = (kvb_compositor_fence *)(intptr_t)1;
	EXPECT_EQ(comp_native_import_fence_unsupported(nullptr, nullptr, &fence), KVB_ERROR_FENCE_CREATE_FAILED);
	EXPECT_EQ(fence, nullptr);
	kvb_native_handle handle = (kvb_native_handle)(intptr_t)1;
	kvb_compositor_semaphore *sem = (kvb_compositor_semaphore *)(intptr_t)1;
	EXPECT_EQ(comp_native_create_semaphore_unsupported(nullptr, &handle, &sem), KVB_ERROR_FENCE_CREATE_FAILED);
	EXPECT_EQ(handle, nullptr);
	EXPECT_EQ(sem, nullptr);
	kvb_swapchain *sc = (kvb_swapchain *)(intptr_t)1;
	kvb_swapchain_create_info info{};
	EXPECT_EQ(comp_native_import_swapchain_unsupported(nullptr, &info, nullptr, 0, &sc),
	          KVB_ERROR_SWAPCHAIN_FLAG_VALID_BUT_UNSUPPORTED);
	EXPECT_EQ(sc, nullptr);
}

// The table shows the two native answers apart. The Vulkan answer is 1 image whenever the static
// bit is set and 3 otherwise. The D3D12 answer is always 3. The protected-content bit changes
// neither count.
TEST(native_stubs, SwapchainImageCounts)
{
	struct
	{
		const char *label;
		uint32_t create;
		uint32_t vk_images;
		uint32_t d3d_images;
	} cases[] = {
	    {"plain", 0, 3, 3},
	    {"static image", KVB_SWAPCHAIN_CREATE_STATIC_IMAGE, 1, 3},
	    {"protected content", KVB_SWAPCHAIN_CREATE_PROTECTED_CONTENT, 3, 3},
	    {"static and protected", KVB_SWAPCHAIN_CREATE_STATIC_IMAGE | KVB_SWAPCHAIN_CREATE_PROTECTED_CONTENT, 1, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		kvb_swapchain_create_info info{};
		info.create = c.create;
		info.bits = KVB_SWAPCHAIN_USAGE_SAMPLED;
		// Both fields are seeded with 99 so each call must write both. The reset before the D3D12
		// call keeps it from passing on values left by the Vulkan call.
		kvb_swapchain_create_properties props{99, 99};
		EXPECT_EQ(comp_vk_native_get_swapchain_create_properties(nullptr, &info, &props), KVB_SUCCESS);
		EXPECT_EQ(props.image_count, c.vk_images);
		EXPECT_EQ(props.extra_bits, 0u);
		props = {99, 99};
		EXPECT_EQ(comp_d3d12_get_swapchain_create_properties(nullptr, &info, &props), KVB_SUCCESS);
		EXPECT_EQ(props.image_count, c.d3d_images);
		EXPECT_EQ(props.extra_bits, 0u);
	}
}

// The accessor returns the pointer stored in the head and gives null for a null head instead of
// dereferencing it.
TEST(native_stubs, RendererAtlasAccessor)
{
	int atlas = 0;
	comp_renderer_head head{&atlas};
	EXPECT_EQ(comp_d3d12_renderer_get_atlas(&head), &atlas);
	EXPECT_EQ(comp_d3d12_renderer_get_atlas(nullptr), nullptr);
}

// Without the source-alpha bit the mode is 3, whatever the unpremultiplied bit says. Source alpha
// alone gives 1, and adding unpremultiplied gives 2. The view-space bit has no effect, as the last
// row shows.
TEST(layer_blend, ModeFromFlags)
{
	struct
	{
		uint32_t flags, mode;
	} cases[] = {
	    {0, 3},
	    {KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT, 3},
	    {KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT, 1},
	    {KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT | KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT, 2},
	    {KVB_LAYER_COMPOSITION_BLEND_TEXTURE_SOURCE_ALPHA_BIT | KVB_LAYER_COMPOSITION_VIEW_SPACE_BIT, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.flags);
		EXPECT_EQ(comp_layer_blend_mode_from_flags(c.flags), c.mode);
	}
}

// The rect reads as x, y, width, height. Flipping moves y to the bottom edge (0.1 + 0.6 = 0.7) and
// negates the height to -0.6. Scale and bias come from the layer only when the colour-bias bit is
// set; otherwise they are 1s and 0s. Opaque sets alpha scale to 0 and bias to 1, so the output
// alpha is 1 whatever the texture holds.
TEST(layer_sampling, FlipAndOwnColourScaleAndBias)
{
	const float rect[4] = {0.25f, 0.1f, 0.5f, 0.6f};
	struct
	{
		const char *label;
		bool flip;
		uint32_t flags;
		bool opaque;
		std::array<float, 4> want_rect, want_scale, want_bias;
	} cases[] = {
	    {"plain", false, 0, false, {0.25f, 0.1f, 0.5f, 0.6f}, {1, 1, 1, 1}, {0, 0, 0, 0}},
	    {"upside down: from the bottom edge up", true, 0, false, {0.25f, 0.7f, 0.5f, -0.6f}, {1, 1, 1, 1},
	     {0, 0, 0, 0}},
	    {"own colour", false, KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT, false, {0.25f, 0.1f, 0.5f, 0.6f},
	     {0.5f, 2.0f, 1.0f, 0.25f}, {0.1f, 0.0f, -0.2f, 0.3f}},
	    {"colour values without the bit are not the layer's", false, 0, false, {0.25f, 0.1f, 0.5f, 0.6f},
	     {1, 1, 1, 1}, {0, 0, 0, 0}},
	    {"opaque writes alpha 1 over the layer's own alpha", true, KVB_LAYER_COMPOSITION_COLOR_BIAS_BIT, true,
	     {0.25f, 0.7f, 0.5f, -0.6f}, {0.5f, 2.0f, 1.0f, 0.0f}, {0.1f, 0.0f, -0.2f, 1.0f}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		// The layer's colour values are filled in every case, so the colour-bias bit alone decides
		// whether they are used.
		kvb_layer_data d{};
		d.flip_y = c.flip;
		d.flags = c.flags;
		const float scale[4] = {0.5f, 2.0f, 1.0f, 0.25f};
		const float bias[4] = {0.1f, 0.0f, -0.2f, 0.3f};
		std::memcpy(d.color_scale, scale, sizeof(scale));
		std::memcpy(d.color_bias, bias, sizeof(bias));
		float out_rect[4], out_scale[4], out_bias[4];
		comp_layer_sampling(&d, rect, c.opaque, out_rect, out_scale, out_bias);
		for (int k = 0; k < 4; k++) {
			EXPECT_FLOAT_EQ(out_rect[k], c.want_rect[k]) << "rect " << k;
			EXPECT_FLOAT_EQ(out_scale[k], c.want_scale[k]) << "scale " << k;
			EXPECT_FLOAT_EQ(out_bias[k], c.want_bias[k]) << "bias " << k;
		}
	}
}

// Builds a zeroed quad layer with only its visibility set, for the per-view visibility table.
kvb_layer_data
quad(uint32_t visibility)
{
	kvb_layer_data l{};
	l.type = KVB_LAYER_QUAD;
	l.quad.visibility = visibility;
	return l;
}

// Visibility 1 is the left eye, 2 the right and 3 both; 0 and any other value, such as 7, hide the
// quad everywhere. With four views the first two are left and the last two right. With three views
// the middle one counts as both eyes. With one view, that view is the left eye.
TEST(layer_visibility, EyeVisibilityPerView)
{
	struct
	{
		const char *label;
		kvb_layer_data layer;
		uint32_t views;
		// The string is indexed by view, so its length must equal views.
		const char *visible; // one character per view
	} cases[] = {
	    {"left-only quad, four views", quad(1), 4, "YYNN"},
	    {"right-only quad, four views", quad(2), 4, "NNYY"},
	    {"left-only quad, three views", quad(1), 3, "YYN"},
	    {"right-only quad, three views", quad(2), 3, "NYY"},
	    {"left-only quad, stereo", quad(1), 2, "YN"},
	    {"right-only quad, stereo", quad(2), 2, "NY"},
	    {"left-only quad, mono", quad(1), 1, "Y"},
	    {"right-only quad, mono", quad(2), 1, "N"},
	    {"both eyes", quad(3), 4, "YYYY"},
	    {"no eye", quad(0), 4, "NNNN"},
	    {"an unknown value", quad(7), 2, "NN"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		for (uint32_t i = 0; i < c.views; i++) {
			EXPECT_EQ(comp_layer_view_visible(&c.layer, i, c.views), c.visible[i] == 'Y') << "view " << i;
		}
	}

	// Cylinder and equirect2 layers carry their own visibility field and follow the same rule.
	// Projection and window-space layers have none and are drawn in every view.
	kvb_layer_data cyl{};
	cyl.type = KVB_LAYER_CYLINDER;
	cyl.cylinder.visibility = 2;
	EXPECT_FALSE(comp_layer_view_visible(&cyl, 0, 2));
	kvb_layer_data eq2{};
	eq2.type = KVB_LAYER_EQUIRECT2;
	eq2.equirect2.visibility = 1;
	EXPECT_FALSE(comp_layer_view_visible(&eq2, 1, 2));
	kvb_layer_data proj{};
	proj.type = KVB_LAYER_PROJECTION;
	EXPECT_TRUE(comp_layer_view_visible(&proj, 3, 4)) << "other layer types go into every view";
	kvb_layer_data ws{};
	ws.type = KVB_LAYER_WINDOW_SPACE;
	EXPECT_TRUE(comp_layer_view_visible(&ws, 1, 2));
}

// A layer counts as facing the eye when the eye lies strictly on the +Z side of the layer's plane.
// Example: a pose rotated 90° about Y turns +Z into +X, so with the layer at (0,0,-1) the eye at
// (1,0,-1) is in front and (-1,0,-1) is not. An eye in the plane is not in front, and a null pose
// or eye counts as in front.
TEST(layer_visibility, EyeInFront)
{
	// (0, s, 0, s) with s = √0.5 is the unit quaternion for 90° about Y.
	const float s = std::sqrt(0.5f);
	struct
	{
		const char *label;
		kvb_pose pose;
		kvb_vec3 eye;
		bool in_front;
	} cases[] = {
	    {"facing the eye", {{0, 0, 0, 1}, {0, 0, -1}}, {0, 0, 0}, true},
	    {"the eye behind it", {{0, 0, 0, 1}, {0, 0, 1}}, {0, 0, 0}, false},
	    {"turned around (180 about Y)", {{0, 1, 0, 0}, {0, 0, -1}}, {0, 0, 0}, false},
	    {"turned 90 about Y, eye on +X", {{0, s, 0, s}, {0, 0, -1}}, {1, 0, -1}, true},
	    {"turned 90 about Y, eye on -X", {{0, s, 0, s}, {0, 0, -1}}, {-1, 0, -1}, false},
	    {"the eye in the plane", {{0, 0, 0, 1}, {0, 0, 0}}, {1, 0, 0}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_EQ(comp_layer_eye_in_front(&c.pose, &c.eye), c.in_front);
	}
	const kvb_pose p{{0, 0, 0, 1}, {0, 0, 1}};
	const kvb_vec3 e{0, 0, 0};
	EXPECT_TRUE(comp_layer_eye_in_front(nullptr, &e));
	EXPECT_TRUE(comp_layer_eye_in_front(&p, nullptr));
}

// Each test gets a zeroed accumulator with no layers, no frame views and no head pose, and a
// zeroed camera.
class camera : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		la = std::make_unique<comp_layer_accum>();
		*la = {};
	}

	// Appends a projection-like layer whose view v sits at x = 0.01·(v+1), so views read back as
	// 0.01, 0.02, and so on, which makes it easy to check which view was picked. Zone 3D layers
	// keep their views in zone_3d.v, all others in proj.v. Every view gets the same FOV.
	void
	add_projection(uint32_t type, uint32_t view_count)
	{
		kvb_layer_data &l = la->layers[la->layer_count++].data;
		l = {};
		l.type = type;
		l.view_count = view_count;
		for (uint32_t v = 0; v < KVB_MAX_VIEWS; v++) {
			kvb_layer_projection_view_data &pv = type == KVB_LAYER_ZONE_3D ? l.zone_3d.v[v] : l.proj.v[v];
			pv.pose = {{0, 0, 0, 1}, {0.01f * (float)(v + 1), 0, 0}};
			pv.fov = {-0.5f, 0.5f, 0.4f, -0.4f};
		}
	}

	std::unique_ptr<comp_layer_accum> la;
	comp_layer_view_camera cam{};
};

// The quad is added first, yet the projection layer still supplies the camera. Its view count of 0
// is taken as two views, so views 0 and 1 come from it. View 2 is past those and falls through to
// the frame's own views, where view 2 was placed at x = 9.
TEST_F(camera, AProjectionLayersViewComesFirst)
{
	la->layers[la->layer_count++].data = quad(3);
	add_projection(KVB_LAYER_PROJECTION, 0); // 0 counts as stereo
	la->data.views_valid = 1;
	la->data.view_count = 4;
	la->data.views[2].pose = {{0, 0, 0, 1}, {9, 9, 9}};
	struct
	{
		uint32_t view;
		uint32_t source;
		float x;
	} cases[] = {
	    {0, COMP_LAYER_VIEW_CAMERA_PROJECTION, 0.01f},
	    {1, COMP_LAYER_VIEW_CAMERA_PROJECTION, 0.02f},
	    {2, COMP_LAYER_VIEW_CAMERA_FRAME_VIEWS, 9.0f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.view);
		EXPECT_TRUE(comp_layer_view_camera_select(la.get(), c.view, nullptr, 0, 0, &cam));
		EXPECT_EQ(cam.source, c.source);
		EXPECT_FLOAT_EQ(cam.pose.position.x, c.x);
		EXPECT_EQ(cam.head_relative, 0);
	}
}

// Zone 3D with four views supplies even view 3, at 0.01·4 = 0.04.
TEST_F(camera, ZoneAndDepthLayersCountAsProjections)
{
	add_projection(KVB_LAYER_ZONE_3D, 4);
	EXPECT_TRUE(comp_layer_view_camera_select(la.get(), 3, nullptr, 0, 0, &cam));
	EXPECT_EQ(cam.source, (uint32_t)COMP_LAYER_VIEW_CAMERA_PROJECTION);
	EXPECT_FLOAT_EQ(cam.pose.position.x, 0.04f);
	EXPECT_FLOAT_EQ(cam.fov.angle_left, -0.5f);
}

// The canvas is 0.6 wide and 0.4 tall. The eye (0.1, 0, 0.5) minus the origin offset (0.1, 0, 0)
// puts the eye on the axis at distance 0.5. The half-extents 0.3 and 0.2 then give FOV edges of
// atan(±0.3/0.5) and atan(±0.2/0.5).
TEST_F(camera, AnEyeThroughTheCanvas)
{
	const kvb_vec3 eye{0.1f, 0.0f, 0.5f};
	const kvb_vec3 offset{0.1f, 0.0f, 0.0f};
	// Without a head pose: head-relative, off-axis through the canvas.
	EXPECT_TRUE(comp_layer_view_camera_select_ex(la.get(), 0, &eye, &offset, 0.6f, 0.4f, &cam));
	EXPECT_EQ(cam.source, (uint32_t)COMP_LAYER_VIEW_CAMERA_EYE_CANVAS);
	EXPECT_EQ(cam.head_relative, 1);
	EXPECT_NEAR(cam.pose.position.x, 0.0f, 1e-6f) << "the origin offset is taken off";
	EXPECT_NEAR(cam.fov.angle_left, std::atan(-0.3f / 0.5f), 1e-5f);
	EXPECT_NEAR(cam.fov.angle_right, std::atan(0.3f / 0.5f), 1e-5f);
	EXPECT_NEAR(cam.fov.angle_up, std::atan(0.2f / 0.5f), 1e-5f);
	EXPECT_NEAR(cam.fov.angle_down, std::atan(-0.2f / 0.5f), 1e-5f);

	// With a head pose: placed by it.
	la->data.head_pose_valid = 1;
	la->data.head_pose = {{0, 0, 0, 1}, {0, 1.5f, 0}};
	// With a valid head pose and no offset, the eye is added to the head position: (0.1, 0 + 1.5,
	// 0.5). The camera is then not head-relative.
	EXPECT_TRUE(comp_layer_view_camera_select_ex(la.get(), 0, &eye, nullptr, 0.6f, 0.4f, &cam));
	EXPECT_EQ(cam.head_relative, 0);
	EXPECT_NEAR(cam.pose.position.x, 0.1f, 1e-6f);
	EXPECT_NEAR(cam.pose.position.y, 1.5f, 1e-6f);
	EXPECT_NEAR(cam.pose.position.z, 0.5f, 1e-6f);

	// A canvas without a size gives no eye camera.
	EXPECT_FALSE(comp_layer_view_camera_select_ex(la.get(), 0, &eye, nullptr, 0.0f, 0.4f, &cam));
	EXPECT_EQ(cam.source, (uint32_t)COMP_LAYER_VIEW_CAMERA_PLACEHOLDER);
}

// With no layers, no frame views and no eye, the select call returns false but still fills a
// head-relative placeholder: identity orientation and ±0.785 rad on every side. View 0 sits at x =
// -0.032 and any other view, view 3 included, at +0.032. A null accumulator also returns false.
TEST_F(camera, ThePlaceholderWithoutAnythingElse)
{
	struct
	{
		uint32_t view;
		float x;
	} cases[] = {{0, -0.032f}, {1, 0.032f}, {3, 0.032f}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.view);
		EXPECT_FALSE(comp_layer_view_camera_select(la.get(), c.view, nullptr, 0.6f, 0.4f, &cam));
		EXPECT_EQ(cam.source, (uint32_t)COMP_LAYER_VIEW_CAMERA_PLACEHOLDER);
		EXPECT_EQ(cam.head_relative, 1);
		EXPECT_FLOAT_EQ(cam.pose.position.x, c.x);
		EXPECT_FLOAT_EQ(cam.pose.orientation.w, 1.0f);
		EXPECT_FLOAT_EQ(cam.fov.angle_left, -0.785f);
		EXPECT_FLOAT_EQ(cam.fov.angle_right, 0.785f);
		EXPECT_FLOAT_EQ(cam.fov.angle_up, 0.785f);
		EXPECT_FLOAT_EQ(cam.fov.angle_down, -0.785f);
	}
	EXPECT_FALSE(comp_layer_view_camera_select(nullptr, 0, nullptr, 0, 0, &cam));
}

// With two tracked eyes in stereo, view 0 takes the first eye and view 1 the second. Views past
// the eye count take the last eye. A single view takes the average, ((-0.03+0.03)/2, (0+0.02)/2) =
// (0, 0.01). A view count of 0 is treated as per eye.
TEST_F(camera, EyePickFromATrackedSet)
{
	kvb_eye_positions eyes{};
	eyes.count = 2;
	eyes.eyes[0] = {-0.03f, 0.0f, 0.6f};
	eyes.eyes[1] = {0.03f, 0.02f, 0.6f};
	eyes.valid = 1;
	struct
	{
		const char *label;
		uint32_t view, view_count;
		float x, y;
	} cases[] = {
	    {"stereo: view 0 the first eye", 0, 2, -0.03f, 0.0f},
	    {"stereo: view 1 the second eye", 1, 2, 0.03f, 0.02f},
	    {"four views: beyond the eyes the last eye", 3, 4, 0.03f, 0.02f},
	    {"one view: the average", 0, 1, 0.0f, 0.01f},
	    {"view count 0 with two eyes: per eye", 1, 0, 0.03f, 0.02f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		EXPECT_TRUE(comp_layer_view_camera_select_from_eyes(la.get(), c.view, &eyes, c.view_count, nullptr, 0.6f,
		                                                    0.4f, &cam));
		EXPECT_NEAR(cam.pose.position.x, c.x, 1e-6f);
		EXPECT_NEAR(cam.pose.position.y, c.y, 1e-6f);
	}
	// Zero eyes or a null set gives no camera.
	eyes.count = 0;
	EXPECT_FALSE(comp_layer_view_camera_select_from_eyes(la.get(), 0, &eyes, 2, nullptr, 0.6f, 0.4f, &cam));
	EXPECT_FALSE(comp_layer_view_camera_select_from_eyes(la.get(), 0, nullptr, 2, nullptr, 0.6f, 0.4f, &cam));
}

} // namespace
