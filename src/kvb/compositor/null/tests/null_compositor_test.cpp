// The null compositor behind a capturing multi-client compositor: the frame
// interval and reported refresh rate for the panel's rate, the view sizes and
// their fallback, the pacing it hands out, the discarded commits, the Vulkan
// loader variable and the machine without Vulkan.
#include "comp_null.h"

#include "comp_multi.h"
#include "model_log_capture.h"
#include "u_device.h"
#include "u_pacing.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdlib.h>
#include <string>

namespace {

// What the wrapper received; the test owns the compositor and the factory.
struct captured_wrap
{
	// The native compositor that the null compositor passes to the multi wrapper; ~made destroys
	// it through its base member, so the test owns it.
	kvb_compositor_native *xcn = nullptr;
	// The pacing factory passed to the wrapper; ~made frees it with u_paf_destroy.
	u_pacing_app_factory *upaf = nullptr;
	// Copied by value so the tests can read view sizes, refresh rates and blend modes after the
	// create call has returned.
	kvb_system_compositor_info info = {};
	// Starts true, so the EXPECT_FALSE on it passes only if the create call really passed false.
	bool warm_start = true;
	void *target_service = nullptr;
	// Number of wrapper calls since the last reset in made; made expects exactly one per
	// compositor.
	int calls = 0;
} g_wrap;

// A zeroed object whose address the wrapper returns; made checks that the create call passes this
// same address out.
kvb_system_compositor g_fake_syscomp = {};

// base is the first member, so the kvb_device pointer handed to callbacks can be cast back to
// test_head.
struct test_head
{
	kvb_device base;
	int view_pose_calls;
	kvb_result view_pose_result;
};

// Counts each call and checks for two views and an x eye offset of 0.063; it writes none of the
// outputs and returns whatever view_pose_result holds, so a test can make commits fail.
kvb_result
head_get_view_poses(kvb_device *xdev,
                    const kvb_vec3 *eye_relation,
                    int64_t at_ns,
                    uint32_t view_count,
                    kvb_space_relation *out_head,
                    kvb_fov *out_fovs,
                    kvb_pose *out_poses)
{
	auto *h = reinterpret_cast<test_head *>(xdev);
	h->view_pose_calls++;
	EXPECT_EQ(view_count, 2u);
	EXPECT_FLOAT_EQ(eye_relation->x, 0.063f);
	return h->view_pose_result;
}

// Allocates sizeof(test_head) so the counter and result fields fit behind base, then sets the
// panel size, the view count and two blend modes.
test_head *
make_head(uint32_t panel_w, uint32_t panel_h, uint64_t views)
{
	auto *h = reinterpret_cast<test_head *>(
	    u_device_allocate(U_DEVICE_ALLOC_HMD | U_DEVICE_ALLOC_TRACKING_NONE, sizeof(test_head), 1, 0));
	h->base.hmd->screens[0].width_pixels = panel_w;
	h->base.hmd->screens[0].height_pixels = panel_h;
	h->base.hmd->view_count = views;
	// Two blend modes, 1 and 3; the view-size test checks that the count and the second mode reach
	// the wrapper info.
	h->base.hmd->blend_modes[0] = 1;
	h->base.hmd->blend_modes[1] = 3;
	h->base.hmd->blend_mode_count = 2;
	h->base.get_view_poses = head_get_view_poses;
	h->view_pose_result = KVB_SUCCESS;
	return h;
}

// Creates the compositor for the head and keeps what the wrapper got.
struct made
{
	test_head *head = nullptr;
	kvb_compositor *xc = nullptr;

	// Resets g_wrap first, so calls counts only this compositor's wrapper call and no field is
	// left over from an earlier row.
	made(float rate, uint32_t panel_w = 3840, uint32_t panel_h = 2160, uint64_t views = 2)
	{
		g_wrap = captured_wrap{};
		head = make_head(panel_w, panel_h, views);
		kvb_system_compositor *xsysc = nullptr;
		EXPECT_EQ(null_compositor_create_system_with_dims(&head->base, rate, 0, 0, &xsysc), KVB_SUCCESS);
		EXPECT_EQ(xsysc, &g_fake_syscomp);
		EXPECT_EQ(g_wrap.calls, 1);
		// Stays null if the wrapper was never reached; tests guard their use of it with ASSERT_NE.
		xc = g_wrap.xcn != nullptr ? &g_wrap.xcn->base : nullptr;
	}
	// Tears down in reverse order of creation: compositor, then pacing factory, then the device it
	// was built on.
	~made()
	{
		kvb_comp_destroy(&xc);
		u_paf_destroy(&g_wrap.upaf);
		u_device_free(&head->base);
	}
};

} // namespace

// Records each argument in g_wrap and hands back g_fake_syscomp without taking ownership of xcn or
// upaf; ~made frees both.
extern "C" kvb_result
comp_multi_create_system_compositor(kvb_compositor_native *xcn,
                                    u_pacing_app_factory *upaf,
                                    const kvb_system_compositor_info *xsci,
                                    bool do_warm_start,
                                    void *target_service,
                                    kvb_system_compositor **out_xsysc)
{
	g_wrap.calls++;
	g_wrap.xcn = xcn;
	g_wrap.upaf = upaf;
	// Copies the info struct because only the pointer is passed in.
	g_wrap.info = *xsci;
	g_wrap.warm_start = do_warm_start;
	g_wrap.target_service = target_service;
	*out_xsysc = &g_fake_syscomp;
	return KVB_SUCCESS;
}

// Wine has no Vulkan Win32 interop extensions, so the compositor comes up
// without Vulkan there; on a machine that has them this case does not apply.
// First in the file: the warning is once per process.
TEST(NullCompositor, WithoutVulkanSwapchainsAreRefusedAndTheWarningIsLoggedOnce)
{
	// The capture spans both compositors, so a count of one shows the second creation did not log
	// the warning again.
	log_capture log;
	{
		made first(60.0f);
		made second(60.0f);
		// A non-zero format count means Vulkan did come up, and the refusal below cannot be
		// tested.
		if (first.xc->info.format_count != 0) {
			GTEST_SKIP() << "this machine has the Vulkan Win32 interop extensions";
		}
		EXPECT_EQ(first.xc->info.client_sync_disabled, 0u);
		kvb_swapchain_create_info info = {};
		info.width = 64;
		info.height = 64;
		info.face_count = 1;
		info.array_size = 1;
		info.mip_count = 1;
		info.sample_count = 1;
		kvb_swapchain *xsc = nullptr;
		// A minimal 64x64 single-face, single-sample swapchain is refused with KVB_ERROR_VULKAN
		// and the out pointer stays null.
		EXPECT_EQ(kvb_comp_create_swapchain(first.xc, &info, &xsc), KVB_ERROR_VULKAN);
		EXPECT_EQ(xsc, nullptr);
	}
	// Checked after both compositors have been destroyed at the end of the inner scope.
	EXPECT_EQ(log.count_containing("Vulkan init failed, continuing without Vulkan"), 1u);
}

TEST(NullCompositor, FrameIntervalAndReportedRateFollowThePanelRate)
{
	struct row
	{
		const char *label;
		float rate_hz;
		int64_t interval_ns;
	};
	// Intervals are 1e9 divided by the rate, truncated: 60 Hz gives 16666666 ns and 59.94 Hz gives
	// 16683350 ns; a zero or negative rate falls back to 50000000 ns.
	const row rows[] = {
	    {"60 Hz panel", 60.0f, 16666666},
	    {"no rate from the plug-in (0)", 0.0f, 50000000},
	    {"negative rate", -30.0f, 50000000},
	    {"120 Hz panel", 120.0f, 8333333},
	    {"59.94 Hz panel", 59.94f, 16683350},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_EQ(null_compositor_frame_interval_ns(r.rate_hz), (uint64_t)r.interval_ns);

		made m(r.rate_hz);
		ASSERT_NE(m.xc, nullptr);
		// The reported rate is derived from the interval, not from the input: the 0 Hz row reports
		// 1 / 0.05 = 20 Hz, and 60 Hz reports about 60.0000024.
		const float reported = (float)(1.0 / ((double)r.interval_ns / 1e9));
		EXPECT_EQ(g_wrap.info.refresh_rate_count, 1u);
		EXPECT_FLOAT_EQ(g_wrap.info.refresh_rates_hz[0], reported);
		float rate = 0.0f;
		EXPECT_EQ(kvb_comp_get_display_refresh_rate(m.xc, &rate), KVB_SUCCESS);
		EXPECT_FLOAT_EQ(rate, reported);

		// The predicted period must equal the interval exactly, and the display time must not come
		// before the wake-up time.
		int64_t frame_id = -1, wake = 0, gpu = 0, display = 0, period = 0;
		EXPECT_EQ(kvb_comp_predict_frame(m.xc, &frame_id, &wake, &gpu, &display, &period), KVB_SUCCESS);
		EXPECT_EQ(period, r.interval_ns);
		EXPECT_GE(display, wake);
	}
}

TEST(NullCompositor, ViewSizesSplitThePanelOrFallBackTo320x240)
{
	struct row
	{
		const char *label;
		uint32_t panel_w, panel_h;
		uint64_t views;
		uint32_t want_w, want_h;
	};
	// Each view is panel_w / views wide and panel_h high, for example 3840 / 4 = 960; a zero width
	// falls back to 320 and a zero height to 240, each on its own.
	const row rows[] = {
	    {"3840x2160 in two views", 3840, 2160, 2, 1920, 2160},
	    {"no pixel size", 0, 0, 2, 320, 240},
	    {"no width", 0, 1080, 2, 320, 1080},
	    {"no height", 1920, 0, 2, 960, 240},
	    {"four views", 3840, 2160, 4, 960, 2160},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		made m(60.0f, r.panel_w, r.panel_h, r.views);
		for (uint64_t i = 0; i < r.views; i++) {
			EXPECT_EQ(g_wrap.info.views[i].recommended.width_pixels, r.want_w);
			EXPECT_EQ(g_wrap.info.views[i].recommended.height_pixels, r.want_h);
			EXPECT_EQ(g_wrap.info.views[i].recommended.sample_count, 1u);
			EXPECT_EQ(g_wrap.info.views[i].max.width_pixels, r.want_w);
			EXPECT_EQ(g_wrap.info.views[i].max.height_pixels, r.want_h);
		}
		// The entry just past the last view stays zero, so only view_count entries are filled.
		EXPECT_EQ(g_wrap.info.views[r.views].recommended.width_pixels, 0u);
		EXPECT_EQ(g_wrap.info.max_layers, 128u);
		EXPECT_EQ(g_wrap.info.supported_blend_mode_count, 2u);
		EXPECT_EQ(g_wrap.info.supported_blend_modes[1], 3u);
		// The wrapper is asked for no warm start and given a non-null target service.
		EXPECT_FALSE(g_wrap.warm_start);
		EXPECT_NE(g_wrap.target_service, nullptr);
	}
}

TEST(NullCompositor, CommitsAskTheHeadForTwoViewsAndKeepNothing)
{
	made m(60.0f);
	ASSERT_NE(m.xc, nullptr);
	kvb_begin_session_info begin = {};
	begin.view_type = KVB_VIEW_TYPE_STEREO;
	EXPECT_EQ(kvb_comp_begin_session(m.xc, &begin), KVB_SUCCESS);
	// Three full frames of wait, begin, layer begin and commit, with the frame id and display time
	// taken from wait_frame.
	for (int frame = 0; frame < 3; frame++) {
		int64_t id = -1, display = 0, period = 0;
		ASSERT_EQ(kvb_comp_wait_frame(m.xc, &id, &display, &period), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_begin_frame(m.xc, id), KVB_SUCCESS);
		kvb_layer_frame_data data = {};
		data.frame_id = id;
		data.display_time_ns = display;
		EXPECT_EQ(kvb_comp_layer_begin(m.xc, &data), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_commit(m.xc, 0), KVB_SUCCESS);
	}
	// One view-pose query per commit, with no frame data kept between frames.
	EXPECT_EQ(m.head->view_pose_calls, 3);

	// A head that cannot answer fails the commit with its own result.
	m.head->view_pose_result = KVB_ERROR_DEVICE_CREATION_FAILED;
	// The commit returns the head's own error code rather than a generic one.
	EXPECT_EQ(kvb_comp_layer_commit(m.xc, 0), KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(kvb_comp_end_session(m.xc), KVB_SUCCESS);
}

TEST(NullCompositor, TheLoaderLayersVariableIsRestored)
{
	// Sets the variable through the C runtime; the checks below read both the runtime copy and the
	// Win32 process environment.
	_putenv_s("VK_LOADER_LAYERS_DISABLE", "user-choice");
	{
		made m(60.0f);
		const char *value = getenv("VK_LOADER_LAYERS_DISABLE");
		ASSERT_NE(value, nullptr);
		EXPECT_STREQ(value, "user-choice");
		char process_value[64] = {};
		EXPECT_GT(GetEnvironmentVariableA("VK_LOADER_LAYERS_DISABLE", process_value, sizeof(process_value)), 0u);
		EXPECT_STREQ(process_value, "user-choice");
	}
	// An empty value removes the variable from the C runtime environment, and the null value
	// removes it from the process environment, so the second compositor starts with it absent.
	_putenv_s("VK_LOADER_LAYERS_DISABLE", "");
	SetEnvironmentVariableA("VK_LOADER_LAYERS_DISABLE", nullptr);
	{
		made m(60.0f);
		EXPECT_EQ(getenv("VK_LOADER_LAYERS_DISABLE"), nullptr);
		char process_value[64] = {};
		// Zero from GetEnvironmentVariableA means the variable is still absent after creation.
		EXPECT_EQ(GetEnvironmentVariableA("VK_LOADER_LAYERS_DISABLE", process_value, sizeof(process_value)), 0u);
	}
}
