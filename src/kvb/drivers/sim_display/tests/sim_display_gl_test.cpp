// The OpenGL display processor of the simulated display on Wine's OpenGL
// (llvmpipe): the same golden pixels as its D3D11 and Vulkan siblings per
// output mode, the interlaced pass, the zone-cell dump, and the function
// loading once per process. 8-bit targets, compared within 2/255.
//
// The atlas is uploaded the way OpenGL stores a picture (its bottom row
// first) and the output is read back and turned upright, so the probes are
// in picture coordinates as in the sibling tests. The interlace period is
// read once per process: the Period2 case runs in a second process with
// SIM_DISPLAY_INTERLACE_PERIOD=2 (see CMakeLists.txt).
#include "sim_display.h"
#include "sim_display_dp_common.h"
#include "sim_display_dp_gl.h"

#include "gl_test_context.h"
#include "log_capture.h"
#include "ogl_loader.h"
#include "sim_display_golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace sim_golden;

// Upright RGBA8 rows -> OpenGL's bottom-up rows, and back.
std::vector<uint8_t>
flip_rows(const std::vector<uint8_t> &px, uint32_t w, uint32_t h)
{
	std::vector<uint8_t> out(px.size());
	for (uint32_t y = 0; y < h; y++) {
		std::copy(px.begin() + (size_t)y * w * 4, px.begin() + (size_t)(y + 1) * w * 4,
		          out.begin() + (size_t)(h - 1 - y) * w * 4);
	}
	return out;
}

class SimDisplayGl : public ::testing::Test
{
protected:
	hvn_test::gl_test_context ctx{32, 32};
	kvb_display_processor_gl *dp = nullptr;

	void
	SetUp() override
	{
		ASSERT_TRUE(ctx.ok()) << ctx.error;
	}

	void
	TearDown() override
	{
		if (dp != nullptr) {
			dp->destroy(dp);
		}
	}

	void
	create(uint32_t mode)
	{
		if (dp != nullptr) {
			dp->destroy(dp);
			dp = nullptr;
		}
		ASSERT_EQ(sim_display_dp_factory_gl(nullptr, &dp), 0);
		ASSERT_NE(dp, nullptr);
		sim_display_set_output_mode(mode);
	}

	// Draws an atlas of cols x rows known tiles into a tw x th target at
	// canvas offset canvas_x; returns the picture upright.
	std::vector<uint8_t>
	draw(uint32_t cols, uint32_t rows, uint32_t tw, uint32_t th, int32_t canvas_x = 0, const char *pattern = "AAAABBBB")
	{
		const uint32_t aw = cols * 8, ah = rows * 8;
		auto atlas = flip_rows(atlas_pixels(cols, rows, pattern), aw, ah);
		GLuint tex = 0, target = 0, fbo = 0;
		glGenTextures(1, &tex);
		glBindTexture(GL_TEXTURE_2D, tex);
		glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)aw, (GLsizei)ah, 0, GL_RGBA, GL_UNSIGNED_BYTE, atlas.data());
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
		glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
		glGenTextures(1, &target);
		glBindTexture(GL_TEXTURE_2D, target);
		glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, (GLsizei)tw, (GLsizei)th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
		glBindTexture(GL_TEXTURE_2D, 0);
		ogl.GenFramebuffers(1, &fbo);
		ogl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
		ogl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
		glClearColor(0, 0, 0, 1);
		glClear(GL_COLOR_BUFFER_BIT);
		dp->process_atlas(dp, tex, 8, 8, cols, rows, GL_RGBA8, tw, th, canvas_x, 0, tw, th);
		std::vector<uint8_t> px((size_t)tw * th * 4);
		glPixelStorei(GL_PACK_ALIGNMENT, 1);
		glReadPixels(0, 0, (GLsizei)tw, (GLsizei)th, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
		ogl.BindFramebuffer(GL_FRAMEBUFFER, 0);
		ogl.DeleteFramebuffers(1, &fbo);
		glDeleteTextures(1, &tex);
		glDeleteTextures(1, &target);
		return flip_rows(px, tw, th);
	}
};

TEST_F(SimDisplayGl, LoadsItsFunctionsOncePerProcess)
{
	// Without a current context the factory cannot load anything.
	wglMakeCurrent(nullptr, nullptr);
	{
		log_capture logs;
		kvb_display_processor_gl *none = nullptr;
		EXPECT_EQ(sim_display_dp_factory_gl(nullptr, &none), -22);
		EXPECT_EQ(none, nullptr);
		EXPECT_EQ(logs.count_containing("sim_display GL: gladLoadGLUserPtr failed"), 1u);
	}
	ctx.make_current();
	log_capture logs;
	create(SIM_DISPLAY_OUTPUT_ANAGLYPH);
	create(SIM_DISPLAY_OUTPUT_ANAGLYPH);
	EXPECT_EQ(logs.count_containing("sim_display GL: GLAD loaded for plug-in module (GL "), 1u)
	    << "the second processor does not load again";
	EXPECT_EQ(logs.count_containing("Created sim display GL processor (all 7 shaders), initial mode: Anaglyph"), 2u);
	EXPECT_EQ(dp->struct_size, 184u);
	EXPECT_EQ(sim_display_processor_gl_create(SIM_DISPLAY_OUTPUT_2D, nullptr), -22);
}

std::vector<golden_case>
gl_cases()
{
	std::vector<golden_case> cases = {
	    {"SBS crops the centre halves, 2x1 atlas", SIM_DISPLAY_OUTPUT_SBS, 2, 1, 16, 8,
	     {{1, 4, A[0]}, {2, 4, A[0]}, {5, 4, B[0]}, {6, 4, B[0]}, {9, 4, A[1]}, {14, 4, B[1]}}, 0, "EEAABBEE"},
	};
	for (golden_case &c : shared_golden_cases()) {
		if (c.mode == SIM_DISPLAY_OUTPUT_QUAD) {
			// OpenGL's v runs upwards: views 0 and 1 fill the lower half of
			// the picture, views 2 and 3 the upper half.
			for (probe &p : c.probes) {
				p.y = c.th - 1 - p.y;
			}
		}
		cases.push_back(std::move(c));
	}
	const std::vector<golden_case> own = {
	    {"interlaced on a 1x1 atlas draws 2D", SIM_DISPLAY_OUTPUT_INTERLACED, 1, 1, 16, 8,
	     {{1, 4, A[0]}, {2, 4, A[0]}, {14, 4, B[0]}}},
	    {"interlaced, period 1", SIM_DISPLAY_OUTPUT_INTERLACED, 2, 1, 16, 8,
	     {{1, 4, A[1]}, {2, 4, A[0]}, {13, 4, B[1]}, {14, 4, B[0]}}},
	    {"interlaced, phase 1", SIM_DISPLAY_OUTPUT_INTERLACED, 2, 1, 16, 8, {{1, 4, A[0]}, {2, 4, A[1]}}, 1},
	    {"interlaced, phase -3", SIM_DISPLAY_OUTPUT_INTERLACED, 2, 1, 16, 8,
	     {{1, 4, A[0]}, {2, 4, A[1]}, {3, 4, A[0]}}, -3},
	    // Rows count from the bottom of the atlas: on a 1x2 atlas view 0 is
	    // the upper tile of the picture.
	    {"anaglyph, 1x2 atlas", SIM_DISPLAY_OUTPUT_ANAGLYPH, 1, 2, 16, 8, {{1, 4, anaglyph(A[0], A[1])}}},
	};
	cases.insert(cases.end(), own.begin(), own.end());
	return cases;
}

TEST_F(SimDisplayGl, GoldenPixelsPerOutputMode)
{
	create(SIM_DISPLAY_OUTPUT_ANAGLYPH);
	for (const golden_case &c : gl_cases()) {
		SCOPED_TRACE(c.label);
		sim_display_set_output_mode(c.mode);
		auto px = draw(c.cols, c.rows, c.tw, c.th, c.canvas_x, c.pattern);
		check_pixels(px, c.tw, c.probes);
	}
}

TEST_F(SimDisplayGl, Period2InterlaceSplitsColumnPairs)
{
	create(SIM_DISPLAY_OUTPUT_INTERLACED);
	auto px = draw(2, 1, 16, 8, 0);
	check_pixels(px, 16, {{0, 4, A[0]}, {1, 4, A[0]}, {2, 4, A[1]}, {3, 4, A[1]}, {4, 4, A[0]}});
}

TEST_F(SimDisplayGl, ZoneCellDump)
{
	_putenv_s("SIM_DISPLAY_ZONE_GRID", "4x4");
	_putenv_s("SIM_DISPLAY_ZONE_DUMP", "1");
	create(SIM_DISPLAY_OUTPUT_2D);
	_putenv_s("SIM_DISPLAY_ZONE_GRID", "");
	_putenv_s("SIM_DISPLAY_ZONE_DUMP", "");
	kvb_dp_zone_caps caps = {};
	caps.size = sizeof(caps);
	ASSERT_TRUE(dp->get_zone_caps(dp, &caps));
	EXPECT_NE(caps.supported, 0u);

	// Mask rows as stored: cell (0, 0) set through its centre, one texel of
	// cell (1, 0).
	std::vector<uint8_t> mask(16 * 16, 0);
	for (int y = 1; y <= 3; y++) {
		for (int x = 1; x <= 3; x++) {
			mask[y * 16 + x] = 255;
		}
	}
	mask[1 * 16 + 5] = 255;
	GLuint tex = 0;
	glGenTextures(1, &tex);
	glBindTexture(GL_TEXTURE_2D, tex);
	glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
	glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, 16, 16, 0, GL_RED, GL_UNSIGNED_BYTE, mask.data());
	glBindTexture(GL_TEXTURE_2D, 0);

	log_capture logs;
	EXPECT_FALSE(dp->publish_local_zone_mask(dp, 0, 16, 16, 0, 0, 16, 16, 6)) << "no texture";
	ASSERT_TRUE(dp->publish_local_zone_mask(dp, tex, 16, 16, 0, 0, 16, 16, 7));
	EXPECT_EQ(logs.count("SIM ZONE PUBLISH (GL): mask=16x16 screen=(0,0 16x16) grid=4x4 seq=7"), 1u);
	EXPECT_EQ(logs.count("SIM ZONE CELLS (GL) [4x4]: 1100000000000000 (seq=7)"), 1u);
	ASSERT_TRUE(dp->publish_local_zone_mask(dp, tex, 16, 16, 0, 0, 16, 16, 8));
	EXPECT_EQ(logs.count_containing("SIM ZONE PUBLISH"), 1u) << "same size and place: no new line";
	EXPECT_EQ(logs.count_containing("SIM ZONE CELLS"), 1u) << "same cells: no new line";
	EXPECT_TRUE(dp->clear_local_zone_mask(dp));
	glDeleteTextures(1, &tex);
}

} // namespace
