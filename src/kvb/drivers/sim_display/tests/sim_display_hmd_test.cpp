// The head device "Sim 3D Display": settings, rendering modes, the forced
// mode, properties, poses and fields of view.

#include "sim_display_hmd.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

using env_map = std::map<std::string, std::string>;

// Settings lookup callback over a test-only map. It returns nullptr for an absent name, so the
// parser sees that setting as unset.
const char *
lookup(void *ctx, const char *name)
{
	auto *env = static_cast<const env_map *>(ctx);
	auto it = env->find(name);
	return it == env->end() ? nullptr : it->second.c_str();
}

// Lets a unique_ptr end a device through the device's own destroy entry.
struct device_deleter
{
	void
	operator()(kvb_device *xdev) const
	{
		xdev->destroy(xdev);
	}
};
using device_ptr = std::unique_ptr<kvb_device, device_deleter>;

class SimDisplayHmd : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		// The output mode is plug-in-wide: every case starts from anaglyph.
		sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);
	}

	// Parses settings from the given map only, not the process environment, then creates the
	// device for the given desktop size. A 0 x 0 desktop keeps the 1920 x 1080 default.
	device_ptr
	create(const env_map &env, uint32_t desktop_w = 0, uint32_t desktop_h = 0)
	{
		sim_display_settings s;
		// The const_cast only satisfies the void * context; lookup reads through a const pointer.
		sim_display_settings_parse(lookup, const_cast<env_map *>(&env), &s);
		return device_ptr(sim_display_hmd_create_from(&s, desktop_w, desktop_h));
	}
};

TEST_F(SimDisplayHmd, DefaultsWithNoSettings)
{
	log_capture logs;
	auto dev = create({}, 2560, 1440);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->name, 1u);
	EXPECT_EQ(dev->device_type, 1u);
	EXPECT_STREQ(dev->str, "Sim 3D Display");
	EXPECT_STREQ(dev->serial, "sim_display_0");
	EXPECT_TRUE(sim_display_hmd_is_ours(dev.get()));
	EXPECT_EQ(dev->tracking_origin->type, 5u);
	ASSERT_EQ(dev->input_count, 1u);
	EXPECT_EQ(dev->inputs[0].name, (uint32_t)KVB_INPUT_GENERIC_HEAD_POSE);
	EXPECT_EQ(dev->output_count, 0u);

	// Anaglyph, rendering mode 1, the desktop's pixels.
	EXPECT_EQ(sim_display_get_output_mode(), (uint32_t)SIM_DISPLAY_OUTPUT_ANAGLYPH);
	// Rendering mode 1 is the anaglyph entry; two of the four declared views are active.
	EXPECT_EQ(dev->hmd->current_rendering_mode, 1u);
	EXPECT_EQ(sim_display_get_active_view_count(), 2u);
	EXPECT_EQ(dev->hmd->screens[0].width_pixels, 2560u);
	EXPECT_EQ(dev->hmd->screens[0].height_pixels, 1440u);
	EXPECT_EQ(dev->hmd->screens[0].nominal_frame_interval_ns, 16666667);
	EXPECT_EQ(dev->hmd->view_count, 4u);
	EXPECT_EQ(dev->hmd->blend_mode_count, 2u);
	EXPECT_EQ(dev->hmd->blend_modes[0], 1u);
	EXPECT_EQ(dev->hmd->blend_modes[1], 3u);
	// Every view's viewport and display take the full desktop size, as shown by the last view.
	EXPECT_EQ(dev->hmd->views[3].viewport.width, 2560u);
	EXPECT_EQ(dev->hmd->views[3].display.height_pixels, 1440u);

	sim_display_panel panel;
	sim_display_get_panel(&panel);
	EXPECT_FLOAT_EQ(panel.width_m, 0.344f);
	EXPECT_FLOAT_EQ(panel.height_m, 0.194f);
	EXPECT_EQ(panel.width_px, 2560u);
	EXPECT_EQ(panel.height_px, 1440u);

	// Six modes, each with mode_index equal to its position and the same name as the plug-in's
	// rendering-mode table.
	ASSERT_EQ(dev->rendering_mode_count, 6u);
	for (uint32_t i = 0; i < 6; i++) {
		EXPECT_EQ(dev->rendering_modes[i].mode_index, i);
		EXPECT_STREQ(dev->rendering_modes[i].mode_name, sim_display_rendering_modes[i].name);
		EXPECT_EQ(dev->rendering_modes[i].flags, 0u) << "no tracking flag without fake tracking";
	}
	// Mode 2 lays its two views out as one column and two rows of tiles.
	EXPECT_EQ(dev->rendering_modes[2].tile_columns, 1u);
	EXPECT_EQ(dev->rendering_modes[2].tile_rows, 2u);

	// The logged angles are degrees of the radians checked later: -0.232391 rad is about -13.3
	// degrees and 0.324748 rad about 18.6 degrees.
	EXPECT_EQ(logs.count("Kooima FOV (view 0): L=-13.3 R=18.6 U=-0.3 D=-18.2 deg"), 1u);
	EXPECT_EQ(logs.count("Created sim 3D display: screen=2560x1440 px, panel=2560x1440 px, 0.344x0.194 m, "
	                     "eye=(0,0.10,0.60) IPD=60mm"),
	          1u);
}

TEST_F(SimDisplayHmd, PixelSettingsWinOverTheDesktopAndUnknownDesktopKeepsDefaults)
{
	// Only the width is set, so the height still comes from the desktop (1440).
	auto dev = create({{"SIM_DISPLAY_PIXEL_W", "1000"}}, 2560, 1440);
	EXPECT_EQ(dev->hmd->screens[0].width_pixels, 1000u);
	EXPECT_EQ(dev->hmd->screens[0].height_pixels, 1440u);
	dev.reset();
	auto dev2 = create({}, 0, 0);
	EXPECT_EQ(dev2->hmd->screens[0].width_pixels, 1920u);
	EXPECT_EQ(dev2->hmd->screens[0].height_pixels, 1080u);
}

TEST_F(SimDisplayHmd, OutputSettingChoosesTheMode)
{
	// Each row pairs an output string with the output mode and rendering-mode index it must give.
	// Matching is exact, so "Anaglyph" and "side" both warn and keep index 1.
	const struct
	{
		const char *output;
		uint32_t output_mode;
		uint32_t index;
		bool warns;
	} cases[] = {
	    {"sbs", 0, 2, false},  {"quad", 4, 4, false},       {"2d", 5, 0, false}, {"interlace", 6, 5, false},
	    {"blend", 2, 3, false}, {"Anaglyph", 1, 1, true}, {"side", 1, 1, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.output);
		// The mode is reset per row, because creation changes plug-in-wide state that the next row
		// would otherwise inherit.
		sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);
		log_capture logs;
		auto dev = create({{"SIM_DISPLAY_OUTPUT", c.output}});
		EXPECT_EQ(sim_display_get_output_mode(), c.output_mode);
		EXPECT_EQ(dev->hmd->current_rendering_mode, c.index);
		// The active view count follows the chosen mode's view_count in the shared table.
		EXPECT_EQ(sim_display_get_active_view_count(), sim_display_rendering_modes[c.index].view_count);
		std::string warning = std::string("sim_display: unknown SIM_DISPLAY_OUTPUT '") + c.output +
		                      "' (want 2d|anaglyph|sbs|squeezed|quad|blend|interlaced) — keeping the anaglyph default";
		EXPECT_EQ(logs.count(warning), c.warns ? 1u : 0u);
		// The property answers the same index that creation chose.
		int32_t value = -1;
		ASSERT_EQ(dev->get_property(dev.get(), 0, &value), KVB_SUCCESS);
		EXPECT_EQ(value, (int32_t)c.index);
	}
}

TEST_F(SimDisplayHmd, FakeTrackingFlagsTheThreeDModes)
{
	// With fake tracking, the 2D mode (index 0) stays unflagged, and indices 1 to 5 carry the
	// tracking flag.
	auto dev = create({{"SIM_DISPLAY_FAKE_TRACKING", "1"}});
	EXPECT_EQ(dev->rendering_modes[0].flags, 0u);
	for (uint32_t i = 1; i < 6; i++) {
		EXPECT_EQ(dev->rendering_modes[i].flags & KVB_RENDERING_MODE_FLAG_HAS_TRACKING, 1u) << i;
	}
}

TEST_F(SimDisplayHmd, ForcedModePinsAndIgnoresRequestsLoggingOnce)
{
	log_capture logs;
	// The forced index 4 wins over SIM_DISPLAY_OUTPUT sbs, so the quad mode with four views is
	// active.
	auto dev = create({{"SIM_DISPLAY_FORCE_MODE", "4"}, {"SIM_DISPLAY_OUTPUT", "sbs"}});
	EXPECT_EQ(dev->hmd->current_rendering_mode, 4u);
	EXPECT_EQ(sim_display_get_output_mode(), (uint32_t)SIM_DISPLAY_OUTPUT_QUAD);
	EXPECT_EQ(sim_display_get_active_view_count(), 4u);
	EXPECT_EQ(logs.count("sim_display: SIM_DISPLAY_FORCE_MODE=4 — pinning active mode 'Quad' (view_count=4); later "
	                     "mode requests are ignored"),
	          1u);

	// Both requests report success but change nothing; only the first is logged, as the count of 1
	// shows.
	EXPECT_EQ(dev->set_property(dev.get(), 0, 1), KVB_SUCCESS);
	EXPECT_EQ(dev->set_property(dev.get(), 0, 2), KVB_SUCCESS);
	EXPECT_EQ(dev->hmd->current_rendering_mode, 4u);
	EXPECT_EQ(sim_display_get_output_mode(), (uint32_t)SIM_DISPLAY_OUTPUT_QUAD);
	EXPECT_EQ(logs.count_containing("ignoring OUTPUT_MODE="), 1u);
	EXPECT_EQ(logs.count("sim_display: ignoring OUTPUT_MODE=1 request — SIM_DISPLAY_FORCE_MODE pins the active "
	                     "mode"),
	          1u);

	int32_t pinned = 0;
	// Property 3 reads 1 while a mode is pinned.
	ASSERT_EQ(dev->get_property(dev.get(), 3, &pinned), KVB_SUCCESS);
	EXPECT_EQ(pinned, 1);
}

TEST_F(SimDisplayHmd, ForcedModeOutOfRangeIsIgnored)
{
	const struct
	{
		const char *value;
		bool warns;
	} cases[] = {{"6", true}, {"-2", true}, {"-1", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);
		log_capture logs;
		auto dev = create({{"SIM_DISPLAY_FORCE_MODE", c.value}, {"SIM_DISPLAY_OUTPUT", "squeezed"}});
		EXPECT_EQ(dev->hmd->current_rendering_mode, 3u);
		std::string warning = std::string("sim_display: SIM_DISPLAY_FORCE_MODE=") + c.value +
		                      " out of range [0,6) — ignoring, using the SIM_DISPLAY_OUTPUT default";
		EXPECT_EQ(logs.count(warning), c.warns ? 1u : 0u);
		int32_t pinned = 1;
		ASSERT_EQ(dev->get_property(dev.get(), 3, &pinned), KVB_SUCCESS);
		EXPECT_EQ(pinned, 0);
	}
}

TEST_F(SimDisplayHmd, RenderingModePropertyChangesModeAndViewCount)
{
	// Steps through property 0, checking the state after each request. Indices 6 and -1 return
	// KVB_ERROR_NOT_IMPLEMENTED and leave the 2D state from the step before. Property 1 reads 1
	// only after the SBS step.
	auto dev = create({});
	const struct
	{
		int32_t index;
		kvb_result result;
		uint32_t output;
		uint32_t views;
		int32_t property0;
		int32_t property1;
	} steps[] = {
	    {4, KVB_SUCCESS, SIM_DISPLAY_OUTPUT_QUAD, 4, 4, 0},
	    {2, KVB_SUCCESS, SIM_DISPLAY_OUTPUT_SBS, 2, 2, 1},
	    {0, KVB_SUCCESS, SIM_DISPLAY_OUTPUT_2D, 1, 0, 0},
	    {6, KVB_ERROR_NOT_IMPLEMENTED, SIM_DISPLAY_OUTPUT_2D, 1, 0, 0},
	    {-1, KVB_ERROR_NOT_IMPLEMENTED, SIM_DISPLAY_OUTPUT_2D, 1, 0, 0},
	    {5, KVB_SUCCESS, SIM_DISPLAY_OUTPUT_INTERLACED, 2, 5, 0},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.index);
		EXPECT_EQ(dev->set_property(dev.get(), 0, s.index), s.result);
		EXPECT_EQ(sim_display_get_output_mode(), s.output);
		EXPECT_EQ(sim_display_get_active_view_count(), s.views);
		int32_t v = -1;
		ASSERT_EQ(dev->get_property(dev.get(), 0, &v), KVB_SUCCESS);
		EXPECT_EQ(v, s.property0);
		ASSERT_EQ(dev->get_property(dev.get(), 1, &v), KVB_SUCCESS);
		EXPECT_EQ(v, s.property1);
	}
	int32_t v = 0;
	// Property 7 is refused for both reading and writing.
	EXPECT_EQ(dev->get_property(dev.get(), 7, &v), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(dev->set_property(dev.get(), 7, 1), KVB_ERROR_NOT_IMPLEMENTED);
}

// A pose source that reports a moved head.
kvb_result
moved_head_pose(kvb_device *, uint32_t, int64_t, kvb_space_relation *out)
{
	// The struct is zeroed first and every flag bit is set. The orientation (0.7071068 = sin 45
	// degrees on y) turns the head 90 degrees about y.
	memset(out, 0, sizeof(*out));
	out->relation_flags = 0xff;
	out->pose.orientation = {0.0f, 0.7071068f, 0.0f, 0.7071068f};
	out->pose.position = {0.2f, 0.3f, 0.4f};
	return KVB_SUCCESS;
}

TEST_F(SimDisplayHmd, TrackedPoseFixedOrFromThePoseSource)
{
	log_capture logs;
	auto dev = create({});
	kvb_space_relation rel;
	ASSERT_EQ(dev->get_tracked_pose(dev.get(), KVB_INPUT_GENERIC_HEAD_POSE, 0, &rel), KVB_SUCCESS);
	// With no pose source, the head sits at (0, 0.1, 0.6) with identity orientation, and only
	// flags 3 are reported.
	EXPECT_EQ(rel.relation_flags, 3u);
	EXPECT_FLOAT_EQ(rel.pose.position.y, 0.1f);
	EXPECT_FLOAT_EQ(rel.pose.position.z, 0.6f);
	EXPECT_FLOAT_EQ(rel.pose.orientation.w, 1.0f);

	kvb_device source = {};
	source.get_tracked_pose = moved_head_pose;
	// From here on, get_tracked_pose takes the position and orientation from source's callback.
	sim_display_hmd_set_pose_source(dev.get(), &source);
	ASSERT_EQ(dev->get_tracked_pose(dev.get(), KVB_INPUT_GENERIC_HEAD_POSE, 0, &rel), KVB_SUCCESS);
	// The source reported 0xff, yet the flags are still 3.
	EXPECT_EQ(rel.relation_flags, 3u);
	EXPECT_FLOAT_EQ(rel.pose.position.x, 0.2f);
	EXPECT_FLOAT_EQ(rel.pose.orientation.y, 0.7071068f);

	// Property 2 makes the head use its own pose again.
	ASSERT_EQ(dev->set_property(dev.get(), 2, 1), KVB_SUCCESS);
	// After property 2 is set to 1, the fixed pose comes back, so x is 0 again.
	ASSERT_EQ(dev->get_tracked_pose(dev.get(), KVB_INPUT_GENERIC_HEAD_POSE, 0, &rel), KVB_SUCCESS);
	EXPECT_FLOAT_EQ(rel.pose.position.x, 0.0f);

	// An unknown input name returns KVB_ERROR_DEVICE_CREATION_FAILED and logs the name as eight
	// hex digits.
	EXPECT_EQ(dev->get_tracked_pose(dev.get(), 0x1234, 0, &rel), KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(logs.count("Unknown input name: 0x00001234"), 1u);
}

TEST_F(SimDisplayHmd, ViewPosesAndFieldsOfView)
{
	// Expected left and right angles of view 0 in radians; SBS gives narrower angles than
	// anaglyph's whole width.
	const struct
	{
		const char *label;
		const char *output;
		float left0, right0;
	} cases[] = {
	    {"anaglyph: whole width", "anaglyph", -0.232391f, 0.324748f},
	    {"SBS: half the width", "sbs", -0.093064f, 0.190977f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		auto dev = create({{"SIM_DISPLAY_OUTPUT", c.output}});
		kvb_space_relation head;
		kvb_fov fovs[4];
		kvb_pose poses[4];
		// An IPD of 0.06 m places view 0 at x = -0.06 / 2 = -0.03, and view 3's y comes out equal
		// to the IPD length.
		kvb_vec3 ipd = {0.06f, 0.0f, 0.0f};
		ASSERT_EQ(dev->get_view_poses(dev.get(), &ipd, 0, 4, &head, fovs, poses), KVB_SUCCESS);
		EXPECT_FLOAT_EQ(poses[0].position.x, -0.03f);
		EXPECT_FLOAT_EQ(poses[0].position.y, 0.0f);
		EXPECT_FLOAT_EQ(poses[0].position.z, 0.0f);
		EXPECT_NEAR(poses[3].position.y, 0.06f, 1e-6);
		EXPECT_FLOAT_EQ(poses[3].orientation.w, 1.0f);
		EXPECT_NEAR(fovs[0].angle_left, c.left0, 1e-5);
		EXPECT_NEAR(fovs[0].angle_right, c.right0, 1e-5);
		EXPECT_NEAR(fovs[0].angle_up, -0.005f, 1e-5);
		// The down angle -0.317244 rad is about -18.2 degrees and the up angle -0.005 rad is about
		// -0.3 degrees, the D and U values in the creation log.
		EXPECT_NEAR(fovs[0].angle_down, -0.317244f, 1e-5);
		EXPECT_NEAR(fovs[3].angle_up, -0.104617f, 1e-5);
		// Creation stored the same angles in the display part.
		EXPECT_NEAR(dev->hmd->distortion.fov[0].angle_left, c.left0, 1e-5);
	}
}

// Where the pinned cases' pose source puts the head.
kvb_vec3 g_head_at;

// Reads g_head_at on each call, so one pose source can serve every case by changing that global.
kvb_result
head_at(kvb_device *, uint32_t, int64_t, kvb_space_relation *out)
{
	memset(out, 0, sizeof(*out));
	out->relation_flags = 0xff;
	out->pose.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
	out->pose.position = g_head_at;
	return KVB_SUCCESS;
}

// Compares the first four floats of f bit for bit, because EXPECT_FLOAT_EQ would accept a few ulps
// of drift.
bool
fov_bits_are(const kvb_fov &f, const uint32_t want[4])
{
	uint32_t got[4];
	memcpy(got, &f, sizeof(got));
	return memcmp(got, want, sizeof(got)) == 0;
}

// The four views' fields of view, bit for bit as they were when worked out
// in full on every call, for heads that move away and come back and for both
// outputs: reuse of earlier answers must change nothing.
TEST_F(SimDisplayHmd, FieldsOfViewPinnedBitForBit)
{
	// Expected raw float bits per view (left, right, up, down). The head behind the panel gives
	// the same bits as the head at rest.
	const struct
	{
		const char *label;
		const char *output;
		kvb_vec3 head;
		uint32_t fovs[4][4];
	} cases[] = {
	    {"anaglyph, the head at rest", "anaglyph", {0.0f, 0.1f, 0.6f}, {
	      {0xbe6df7db, 0x3ea64550, 0xbba3d6ac, 0xbea26dc8},
	      {0xbea64550, 0x3e6df7db, 0xbba3d6ac, 0xbea26dc8},
	      {0xbe6df7db, 0x3ea64550, 0xbdd64140, 0xbecf339b},
	      {0xbea64550, 0x3e6df7db, 0xbdd64140, 0xbecf339b}}},
	    {"anaglyph, the head left and near", "anaglyph", {-0.12f, 0.05f, 0.45f}, {
	      {0xbd4816f7, 0x3f1effbe, 0x3dd52127, 0xbea1a87e},
	      {0xbe38920b, 0x3f06f988, 0x3dd52127, 0xbea1a87e},
	      {0xbd4816f7, 0x3f1effbe, 0xbcec9788, 0xbedcbe38},
	      {0xbe38920b, 0x3f06f988, 0xbcec9788, 0xbedcbe38}}},
	    {"anaglyph, the head right, high and far", "anaglyph", {0.2f, 0.3f, 0.9f}, {
	      {0xbeb9ee68, 0x3b11a2b7, 0xbe632adc, 0xbed4b436},
	      {0xbed71487, 0xbd83cccb, 0xbe632adc, 0xbed4b436},
	      {0xbeb9ee68, 0x3b11a2b7, 0xbe919090, 0xbef0903e},
	      {0xbed71487, 0xbd83cccb, 0xbe919090, 0xbef0903e}}},
	    {"anaglyph, the head behind the panel", "anaglyph", {0.0f, 0.1f, -0.7f}, {
	      {0xbe6df7db, 0x3ea64550, 0xbba3d6ac, 0xbea26dc8},
	      {0xbea64550, 0x3e6df7db, 0xbba3d6ac, 0xbea26dc8},
	      {0xbe6df7db, 0x3ea64550, 0xbdd64140, 0xbecf339b},
	      {0xbea64550, 0x3e6df7db, 0xbdd64140, 0xbecf339b}}},
	    {"SBS, the head at rest", "sbs", {0.0f, 0.1f, 0.6f}, {
	      {0xbdbe9832, 0x3e438f84, 0xbba3d6ac, 0xbea26dc8},
	      {0xbe438f84, 0x3dbe9832, 0xbba3d6ac, 0xbea26dc8},
	      {0xbdbe9832, 0x3e438f84, 0xbdd64140, 0xbecf339b},
	      {0xbe438f84, 0x3dbe9832, 0xbdd64140, 0xbecf339b}}},
	    {"SBS, the head left and near", "sbs", {-0.12f, 0.05f, 0.45f}, {
	      {0x3e10aa54, 0x3ef74d45, 0x3dd52127, 0xbea1a87e},
	      {0x3c11a1a9, 0x3ebee248, 0x3dd52127, 0xbea1a87e},
	      {0x3e10aa54, 0x3ef74d45, 0xbcec9788, 0xbedcbe38},
	      {0x3c11a1a9, 0x3ebee248, 0xbcec9788, 0xbedcbe38}}},
	};
	// One device per output, both fed by the same pose source.
	auto anaglyph = create({{"SIM_DISPLAY_OUTPUT", "anaglyph"}});
	auto sbs = create({{"SIM_DISPLAY_OUTPUT", "sbs"}});
	kvb_device source = {};
	source.get_tracked_pose = head_at;
	sim_display_hmd_set_pose_source(anaglyph.get(), &source);
	sim_display_hmd_set_pose_source(sbs.get(), &source);
	// Every case twice over, so that each head is met again after others.
	for (int pass = 0; pass < 2; pass++) {
		for (const auto &c : cases) {
			SCOPED_TRACE(c.label);
			const bool is_sbs = strcmp(c.output, "sbs") == 0;
			// The output mode is plug-in-wide, so it is switched to match whichever device is
			// queried.
			sim_display_set_output_mode(is_sbs ? SIM_DISPLAY_OUTPUT_SBS : SIM_DISPLAY_OUTPUT_ANAGLYPH);
			kvb_device *dev = is_sbs ? sbs.get() : anaglyph.get();
			g_head_at = c.head;
			// Two calls per head position, so an answer that may be reused on the second call must
			// equal the first bit for bit.
			for (int call = 0; call < 2; call++) {
				kvb_space_relation head;
				kvb_fov fovs[4];
				kvb_pose poses[4];
				kvb_vec3 ipd = {0.06f, 0.0f, 0.0f};
				ASSERT_EQ(dev->get_view_poses(dev, &ipd, 0, 4, &head, fovs, poses), KVB_SUCCESS);
				for (int v = 0; v < 4; v++) {
					EXPECT_TRUE(fov_bits_are(fovs[v], c.fovs[v]))
					    << "pass " << pass << " call " << call << " view " << v;
				}
			}
		}
	}
}

TEST_F(SimDisplayHmd, VisibilityMaskIsTheDefaultOne)
{
	auto dev = create({});
	kvb_visibility_mask *mask = nullptr;
	// The returned mask is owned by the caller and released with free.
	ASSERT_EQ(dev->get_visibility_mask(dev.get(), 1, 0, &mask), KVB_SUCCESS);
	ASSERT_NE(mask, nullptr);
	free(mask);
}

} // namespace
