// The view-size report of the D3D12 compositor: each projection view's
// image rectangle is compared with the renderer's per-view size, the first
// matches logged, mismatches logged a little longer, and after eight views
// the process reports no more. A process of its own, as the report is the
// process's.
#include "d3d12_session_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(D3D12ViewSize, EachViewIsReportedOnceAndTheReportIsBounded)
{
	d3d12_test::set_env("HVN_WEAVE_REPAINT", "0");
	d3d12_test::session s;
	s.open();
	s.create(nullptr);
	ASSERT_NE(s.xcn, nullptr);
	kvb_swapchain *sc = s.solid_swapchain({40, 200, 90, 255});
	ASSERT_NE(sc, nullptr);
	// A frame without layers settles the renderer's per-view size.
	ASSERT_EQ(s.frame(), KVB_SUCCESS);
	uint32_t vw = 0, vh = 0;
	ASSERT_TRUE(comp_d3d12_direct.get_view_size(s.xcn, &vw, &vh));
	ASSERT_GT(vw, 8u);

	struct row
	{
		const char *label;
		bool matching;
		size_t ok_lines;       // after this frame, in total
		size_t mismatch_lines; // after this frame, in total
	} rows[] = {
	    {"two matching views are logged", true, 2, 0},
	    {"two mismatching views are logged", false, 2, 2},
	    {"matches past the third view are counted, not logged", true, 2, 2},
	    {"mismatches past the fifth view are counted, not logged", false, 2, 2},
	    {"after eight views the report is over", false, 2, 2},
	    {"and stays over for matches", true, 2, 2},
	};
	log_capture logs;
	for (const row &r : rows) {
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(s.xc()->wait_frame(s.xc(), &id, &display, &period), KVB_SUCCESS);
		ASSERT_EQ(s.xc()->begin_frame(s.xc(), id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(s.xc()->layer_begin(s.xc(), &fd), KVB_SUCCESS);
		kvb_layer_data proj = {};
		proj.type = KVB_LAYER_PROJECTION;
		proj.view_count = 2;
		const int32_t w = r.matching ? (int32_t)vw : 8, h = r.matching ? (int32_t)vh : 8;
		for (uint32_t v = 0; v < 2; v++) {
			proj.proj.v[v].sub = {0, 0, {0, 0, w, h}, {0.0f, 0.0f, 1.0f, 1.0f}};
			proj.proj.v[v].pose.orientation.w = 1.0f;
			proj.proj.v[v].fov = {-0.785f, 0.785f, 0.785f, -0.785f};
		}
		kvb_swapchain *views[2] = {sc, sc};
		ASSERT_EQ(s.xc()->layer_projection(s.xc(), s.head, views, &proj), KVB_SUCCESS);
		ASSERT_EQ(s.xc()->layer_commit(s.xc(), nullptr), KVB_SUCCESS);
		EXPECT_EQ(logs.count_containing("VIEW SIZE OK: "), r.ok_lines) << r.label;
		EXPECT_EQ(logs.count_containing("VIEW SIZE MISMATCH: "), r.mismatch_lines) << r.label;
	}
	const std::string expected = std::to_string(vw) + "x" + std::to_string(vh);
	EXPECT_EQ(logs.count_containing("VIEW SIZE OK: view[1] app_rect=" + expected + " matches expected=" + expected), 1u);
	EXPECT_EQ(logs.count_containing("VIEW SIZE MISMATCH: view[0] app_rect=8x8 expected=" + expected + " (legacy=0)"),
	          1u);
}

} // namespace
