// Captures, probes and the atlas preview of the D3D11 compositor: the pure
// rules of the dropout detector and the repaint pair comparison by table;
// texture read-back to PNG on wined3d; trigger files and the woven capture
// through a compositor with a scripted display processor; the repaint hash;
// the debug preview pushing into a sink, also after the atlas grew.
//
// The process works in a temporary folder of its own: TEMP is pointed at it
// before anything reads it. HVN_ATLAS_CAPTURE_RAW_ALPHA is read once per
// process; a second process runs the PNG cases with it set.
#include "comp_d3d11.h"
#include "comp_d3d11_capture.h"
#include "comp_d3d11_compositor_record.h"
#include "comp_d3d11_debug.h"
#include "comp_d3d11_probe_logic.h"
#include "comp_d3d11_renderer.h"
#include "comp_d3d11_target.h"

#include "d3d11_test_device.h"
#include "log_capture.h"
#include "test_system.h"

#include "comp_native_logic.h"
#include "util/u_frame.h"

#include <d3d11_4.h>

#include <stb_image.h>

#include "util/u_atlas_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace d3d11_test;

namespace {

// A temporary folder of this process, made TEMP before any test runs.
struct private_temp
{
	// Path of the per-process folder; the tests build every trigger and capture path from it
	// through path().
	std::string dir;
	// Falls back to C:\Temp, creating it, when TEMP is unset or longer than the buffer. The
	// process id in the folder name keeps this process apart from the second one that runs the PNG
	// cases with raw alpha.
	private_temp()
	{
		char base[MAX_PATH];
		DWORD n = GetEnvironmentVariableA("TEMP", base, sizeof(base));
		// GetEnvironmentVariableA returns the needed size, which is at least the buffer size, when
		// the value does not fit.
		if (n == 0 || n >= sizeof(base)) {
			snprintf(base, sizeof(base), "C:\\Temp");
			CreateDirectoryA(base, nullptr);
		}
		char buf[MAX_PATH + 64];
		snprintf(buf, sizeof(buf), "%s\\hvn_d3d11_capture_%lu", base, (unsigned long)GetCurrentProcessId());
		CreateDirectoryA(buf, nullptr);
		dir = buf;
		// Both copies are set: SetEnvironmentVariableA changes the process environment block and
		// _putenv_s changes the C runtime's copy that getenv reads, so code that reads TEMP either
		// way finds the private folder.
		SetEnvironmentVariableA("TEMP", buf);
		_putenv_s("TEMP", buf);
	}
	// Deletes only the plain files (subfolders are skipped), then the folder; RemoveDirectoryA
	// fails and leaves the folder if anything is still inside.
	~private_temp()
	{
		WIN32_FIND_DATAA fd;
		HANDLE h = FindFirstFileA(path("*").c_str(), &fd);
		if (h != INVALID_HANDLE_VALUE) {
			do {
				if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
					DeleteFileA(path(fd.cFileName).c_str());
				}
			} while (FindNextFileA(h, &fd));
			FindClose(h);
		}
		RemoveDirectoryA(dir.c_str());
	}
	std::string
	path(const std::string &name) const
	{
		return dir + "\\" + name;
	}
};
// A namespace-scope object, so it is constructed during static initialisation, before main and
// before any test reads TEMP, and destroyed at exit.
private_temp g_temp;

// True for any existing path, file or folder alike.
bool
exists(const std::string &path)
{
	return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Creates an empty file, or truncates an existing one; its existence alone is the trigger. A
// failed ASSERT here returns only from touch, not from the calling test.
void
touch(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr) << path;
	fclose(f);
}

// An image decoded to four bytes per pixel, rows packed without padding; at() expects x and y
// inside w and h.
struct png
{
	int w = 0;
	int h = 0;
	std::vector<uint8_t> px;
	rgba8
	at(int x, int y) const
	{
		const uint8_t *p = &px[((size_t)y * w + x) * 4];
		return {p[0], p[1], p[2], p[3]};
	}
};

// Asks stb_image for 4 channels, so any stored layout comes back as RGBA; n receives the file's
// own channel count, which is unused. On a failed load px stays empty, so callers check the size
// before reading pixels.
png
load_png(const std::string &path)
{
	png out;
	int n = 0;
	uint8_t *data = stbi_load(path.c_str(), &out.w, &out.h, &n, 4);
	if (data != nullptr) {
		out.px.assign(data, data + (size_t)out.w * out.h * 4);
		stbi_image_free(data);
	}
	return out;
}

// Only a first character of '1' counts. Read at each call, so it follows the environment this
// process was started with.
bool
raw_alpha()
{
	const char *v = getenv("HVN_ATLAS_CAPTURE_RAW_ALPHA");
	return v != nullptr && v[0] == '1';
}

// Packed RGBA8 frame of one colour per cell of an n x n grid.
std::vector<uint8_t>
frame_of(uint32_t w, uint32_t h, uint8_t (*lum)(uint32_t x, uint32_t y, uint32_t w, uint32_t h))
{
	std::vector<uint8_t> px((size_t)w * h * 4);
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++) {
			uint8_t v = lum(x, y, w, h);
			uint8_t *p = &px[((size_t)y * w + x) * 4];
			p[0] = p[1] = p[2] = v;
			p[3] = 255;
		}
	}
	return px;
}

/*
 *
 * Pure rules.
 *
 */

TEST(D3D11Probes, TheDropoutDetectorReportsCellsThatFallBelowHalfTheirAverageAfterWarmUp)
{
	// At 64 x 64, x / 8 and y / 8 give an 8 x 8 grid of 8-pixel cells, the cells the holes lambda
	// darkens.
	const uint32_t w = 64;
	const uint32_t h = 64;
	auto grey = frame_of(w, h, [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint8_t { return 100; });
	// Cell (1, 0) and cell (6, 7) go dark.
	auto holes = frame_of(w, h, [](uint32_t x, uint32_t y, uint32_t, uint32_t) -> uint8_t {
		const uint32_t cx = x / 8, cy = y / 8;
		return (cx == 1 && cy == 0) || (cx == 6 && cy == 7) ? 20 : 100;
	});
	auto dim = frame_of(w, h, [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint8_t { return 60; });
	auto black = frame_of(w, h, [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint8_t { return 0; });
	auto near_black = frame_of(w, h, [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint8_t { return 6; });

	// The weaves tell the warm-up apart: 301 reports and 300 does not. A probe at 60 is not below
	// half of 100, and an average of 6 is at or under the floor of 8, so a drop to 0 is not
	// reported.
	struct
	{
		const char *label;
		const std::vector<uint8_t> *seed; // fed once, at weave 1
		const std::vector<uint8_t> *probe;
		int64_t weave;
		std::vector<std::pair<uint32_t, uint32_t>> cells;
	} cases[] = {
	    {"holes after warm-up", &grey, &holes, 301, {{1, 0}, {6, 7}}},
	    {"holes during warm-up are not reported", &grey, &holes, 300, {}},
	    {"a drop to 60 % of the average is no dropout", &grey, &dim, 400, {}},
	    {"an average of 8 or less never drops", &near_black, &black, 400, {}},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		d3d11_dropout_state st = {};
		d3d11_dropout_hit hits[D3D11_PROBE_CELLS];
		// The seed call at weave 1 sets the per-cell averages and reports nothing.
		EXPECT_EQ(d3d11_dropout_observe(&st, tc.seed->data(), w, h, 1, hits), 0u) << "the first frame seeds";
		const uint32_t n = d3d11_dropout_observe(&st, tc.probe->data(), w, h, tc.weave, hits);
		ASSERT_EQ(n, tc.cells.size());
		for (uint32_t i = 0; i < n; i++) {
			EXPECT_EQ(hits[i].cell_x, tc.cells[i].first);
			EXPECT_EQ(hits[i].cell_y, tc.cells[i].second);
			// Only the holes case has hits; its hits carry the average from before the probe frame
			// is blended in (100) and the dark cell's value (20).
			EXPECT_NEAR(hits[i].average, 100.0, 1e-9);
			EXPECT_NEAR(hits[i].value, 20.0, 1e-9);
		}
	}
}

TEST(D3D11Probes, TheDropoutAverageMovesByAFifthOfATenth)
{
	const uint32_t w = 32, h = 32;
	auto a = frame_of(w, h, [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint8_t { return 200; });
	auto b = frame_of(w, h, [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint8_t { return 0; });
	d3d11_dropout_state st = {};
	d3d11_dropout_hit hits[D3D11_PROBE_CELLS];
	// The seed sets every average to 200; the 0 frame at weave 2 then gives 0.95 x 200 + 0.05 x 0
	// = 190.
	d3d11_dropout_observe(&st, a.data(), w, h, 1, hits);
	d3d11_dropout_observe(&st, b.data(), w, h, 2, hits);
	EXPECT_NEAR(st.average[0], 190.0, 1e-9) << "0.95 x 200 + 0.05 x 0";
	// At weave 301 the 0 frame is below half of each cell's average of about 190, so every cell
	// reports.
	ASSERT_EQ(d3d11_dropout_observe(&st, b.data(), w, h, 301, hits), D3D11_PROBE_CELLS)
	    << "a 32 x 32 frame samples every cell";
	// The zone name depends only on cell_x; the fourth and fifth hits fall on either side of the
	// boundary between the two named zones.
	EXPECT_STREQ(d3d11_dropout_zone_name(hits[3].cell_x), "zoneA");
	EXPECT_STREQ(d3d11_dropout_zone_name(hits[4].cell_x), "zoneB");
}

TEST(D3D11Probes, ThePairComparisonMarksMoreThanTwelvePercentOfBigDifferencesStructural)
{
	// 80 x 80 is 6400 pixels, so ten full rows are 800 pixels, 12.5 %, and nine rows are 720,
	// 11.25 %. Cells are 10 pixels high, so ten changed rows fill the top row of cells (100 %) and
	// nine fill 90 %.
	const uint32_t w = 80, h = 80;
	struct
	{
		const char *label;
		uint32_t changed_rows; // top rows of the repaint that differ
		int delta;             // added to R, G and B
		bool structural;
		double big_percent;
		double worst_cell_percent; // the top row of cells is 10 pixels high
	} cases[] = {
	    {"identical", 0, 0, false, 0.0, 0.0},
	    {"small differences are not big", 80, 16, false, 0.0, 0.0},
	    {"ten rows of big differences: 12.5 %", 10, 17, true, 12.5, 100.0},
	    {"nine rows: 11.25 %", 9, 40, false, 11.25, 90.0},
	};
	// A delta of 16 on all 80 rows stays under the big-difference threshold, while 17 is over it.
	// Nine rows at 40 are big but only 11.25 % of the frame, under the 12 % mark, so they are not
	// structural.
	auto app = frame_of(w, h, [](uint32_t, uint32_t, uint32_t, uint32_t) -> uint8_t { return 100; });
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		auto rep = app;
		for (uint32_t y = 0; y < tc.changed_rows; y++) {
			for (uint32_t x = 0; x < w; x++) {
				for (int c = 0; c < 3; c++) {
					rep[((size_t)y * w + x) * 4 + c] = (uint8_t)(100 + tc.delta);
				}
			}
		}
		d3d11_pair_diff diff = {};
		ASSERT_TRUE(d3d11_compare_pair(app.data(), rep.data(), w, h, &diff));
		EXPECT_EQ(diff.structural, tc.structural);
		EXPECT_NEAR(diff.big_percent, tc.big_percent, 1e-9);
		EXPECT_NEAR(diff.lum_app, 100.0, 1e-9);
		if (tc.big_percent > 0.0) {
			EXPECT_EQ(diff.worst_cell_y, 0) << "the changed rows are at the top";
			EXPECT_NEAR(diff.worst_cell_percent, tc.worst_cell_percent, 1e-9);
		}
	}
	d3d11_pair_diff diff = {};
	// A zero width is refused, with false.
	EXPECT_FALSE(d3d11_compare_pair(app.data(), app.data(), 0, h, &diff));
}

TEST(D3D11Probes, PaddedRowsArePackedTightly)
{
	struct
	{
		const char *label;
		uint32_t width, height, pitch;
	} cases[] = {
	    {"tight", 3, 2, 12},
	    {"padded to 256 bytes", 3, 4, 256},
	    {"one pixel rows", 1, 3, 64},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		// Padding bytes are 0xEE and row bytes are y * 16 + i, so a padding byte copied into dst,
		// or a row placed wrongly, fails the compare.
		std::vector<uint8_t> src((size_t)tc.pitch * tc.height, 0xEE);
		for (uint32_t y = 0; y < tc.height; y++) {
			for (uint32_t i = 0; i < tc.width * 4; i++) {
				src[(size_t)y * tc.pitch + i] = (uint8_t)(y * 16 + i);
			}
		}
		// The packed rows are width x 4 bytes each; with pitch 12 and width 3 the source is
		// already tight.
		std::vector<uint8_t> dst((size_t)tc.width * tc.height * 4, 0);
		comp_d3d11_debug_pack_rows(dst.data(), src.data(), tc.width, tc.height, tc.pitch);
		for (uint32_t y = 0; y < tc.height; y++) {
			for (uint32_t i = 0; i < tc.width * 4; i++) {
				ASSERT_EQ(dst[(size_t)y * tc.width * 4 + i], (uint8_t)(y * 16 + i)) << "row " << y << " byte " << i;
			}
		}
	}
}

/*
 *
 * Read-back on wined3d.
 *
 */

rgba8
quadrant_colour(uint32_t x, uint32_t y)
{
	// 8 x 4 texture: left half red-ish, right half blue-ish, alpha 77.
	return x < 4 ? rgba8{200, 30, 10, 77} : rgba8{10, 40, 220, 77};
}

// The expected alpha follows the process environment: the texture's 77 survives only with
// HVN_ATLAS_CAPTURE_RAW_ALPHA set to 1, otherwise the PNG is written opaque at 255.
TEST(D3D11CapturePng, TextureReadBackWritesTheLimitedAreaWithTheAlphaRule)
{
	device_pair d = make_device();
	ASSERT_TRUE(d.device);
	const int alpha = raw_alpha() ? 77 : 255;
	struct
	{
		const char *label;
		DXGI_FORMAT format;
		uint32_t limit_w, limit_h, out_w, out_h;
		int want_w, want_h;
		// A limit crops from the top-left: 4 x 2 keeps only red pixels, and 100 x 100 is cut back
		// to the 8 x 4 texture. An output size of 16 x 8 resamples, and the corner pixels keep
		// their half's colour. The same bytes stored as BGRA read back with red and blue swapped,
		// and the PNG is written in RGBA order.
		rgba8 left, right; // pixel (0, 0) and the last pixel of row 0
	} cases[] = {
	    {"whole texture", DXGI_FORMAT_R8G8B8A8_UNORM, 8, 4, 0, 0, 8, 4, {200, 30, 10, alpha}, {10, 40, 220, alpha}},
	    {"limited to the left half", DXGI_FORMAT_R8G8B8A8_UNORM, 4, 2, 0, 0, 4, 2, {200, 30, 10, alpha},
	     {200, 30, 10, alpha}},
	    {"a limit beyond the texture", DXGI_FORMAT_R8G8B8A8_UNORM, 100, 100, 0, 0, 8, 4, {200, 30, 10, alpha},
	     {10, 40, 220, alpha}},
	    {"resampled up to 16 x 8", DXGI_FORMAT_R8G8B8A8_UNORM, 8, 4, 16, 8, 16, 8, {200, 30, 10, alpha},
	     {10, 40, 220, alpha}},
	    {"BGRA rows are written as RGBA", DXGI_FORMAT_B8G8R8A8_UNORM, 8, 4, 0, 0, 8, 4, {10, 30, 200, alpha},
	     {220, 40, 10, alpha}},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		auto tex = make_texture(d.device.get(), 8, 4, tc.format, D3D11_BIND_SHADER_RESOURCE, quadrant_colour);
		const std::string path = g_temp.path("capture_case.png");
		// Removed first so that a file left by an earlier case cannot pass the size and colour
		// checks.
		DeleteFileA(path.c_str());
		ASSERT_TRUE(d3d11_capture_texture_png(d.device.get(), d.context.get(), tex.get(), tc.limit_w, tc.limit_h,
		                                      tc.out_w, tc.out_h, path.c_str()));
		png p = load_png(path);
		ASSERT_EQ(p.w, tc.want_w);
		ASSERT_EQ(p.h, tc.want_h);
		EXPECT_TRUE(near_rgba(p.at(0, 0), tc.left));
		EXPECT_TRUE(near_rgba(p.at(p.w - 1, 0), tc.right));
	}
}

TEST(D3D11CapturePng, NothingIsWrittenWithoutATextureOrWithAZeroLimit)
{
	device_pair d = make_device();
	auto tex = make_texture(d.device.get(), 8, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
	                        quadrant_colour);
	// A one-channel texture; the capture refuses formats it cannot read as four channels.
	auto f16 = make_texture(d.device.get(), 4, 4, DXGI_FORMAT_R8_UNORM, D3D11_BIND_SHADER_RESOURCE,
	                        [](uint32_t, uint32_t) { return rgba8{1, 0, 0, 0}; });
	const std::string path = g_temp.path("never.png");
	DeleteFileA(path.c_str());
	EXPECT_FALSE(d3d11_capture_texture_png(d.device.get(), d.context.get(), nullptr, 8, 4, 0, 0, path.c_str()));
	EXPECT_FALSE(d3d11_capture_texture_png(d.device.get(), d.context.get(), tex.get(), 0, 4, 0, 0, path.c_str()));
	EXPECT_FALSE(d3d11_capture_texture_png(d.device.get(), d.context.get(), f16.get(), 4, 4, 0, 0, path.c_str()))
	    << "a one-channel format is not read as RGBA";
	// None of the three refused calls creates the file.
	EXPECT_FALSE(exists(path));
}

TEST(D3D11CapturePng, TheReadBackHashKeepsThePixelsAndFollowsTheContent)
{
	device_pair d = make_device();
	auto tex = make_texture(d.device.get(), 8, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
	                        quadrant_colour);
	auto other = make_texture(d.device.get(), 8, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
	                          [](uint32_t, uint32_t) { return rgba8{1, 2, 3, 4}; });
	std::vector<uint8_t> kept(8 * 4 * 4, 0);
	// 8 x 4 RGBA8 rows are 32 bytes, the pitch given to the plain pixel hash. kept[0] is the red
	// of pixel (0, 0); kept[7 * 4 + 2] is the blue of the last pixel of row 0.
	const uint64_t h = d3d11_readback_hash(d.device.get(), d.context.get(), tex.get(), 8, 4, kept.data());
	EXPECT_EQ(h, comp_native_pixel_hash(kept.data(), 8, 4, 32));
	EXPECT_EQ(kept[0], 200);
	EXPECT_EQ(kept[7 * 4 + 2], 220);
	// Passing no buffer still returns the same hash; other content gives another hash, and a null
	// texture gives 0.
	EXPECT_EQ(d3d11_readback_hash(d.device.get(), d.context.get(), tex.get(), 8, 4, nullptr), h);
	EXPECT_NE(d3d11_readback_hash(d.device.get(), d.context.get(), other.get(), 8, 4, nullptr), h);
	EXPECT_EQ(d3d11_readback_hash(d.device.get(), d.context.get(), nullptr, 8, 4, nullptr), 0u);
}

/*
 *
 * Through the compositor.
 *
 */

float g_weave_colour[4] = {0.0f, 0.0f, 0.0f, 1.0f};

// table is the first member, so the table pointer handed to the compositor is also the scripted_dp
// pointer, which scripted_weave casts back to count weaves.
struct scripted_dp
{
	kvb_display_processor_d3d11 table = {};
	int weaves = 0;
};

// Set in SetUp and cleared in TearDown; the factory has no other way to reach the fixture's table.
scripted_dp *g_dp = nullptr;

// Always succeeds, handing back the fixture's table whatever device and context it is given.
int32_t
scripted_factory(ID3D11Device *, ID3D11DeviceContext *, void *, kvb_display_processor_d3d11 **out_dp)
{
	*out_dp = &g_dp->table;
	return 0;
}

// "Weaves" by filling the bound back buffer with g_weave_colour.
void
scripted_weave(kvb_display_processor_d3d11 *dp, ID3D11DeviceContext *ctx, ID3D11ShaderResourceView *, uint32_t,
               uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t)
{
	reinterpret_cast<scripted_dp *>(dp)->weaves++;
	ID3D11RenderTargetView *rtv = nullptr;
	// OMGetRenderTargets adds a reference to the view it returns, so the Release below balances
	// it.
	ctx->OMGetRenderTargets(1, &rtv, nullptr);
	if (rtv != nullptr) {
		ctx->ClearRenderTargetView(rtv, g_weave_colour);
		rtv->Release();
	}
}

// A null value removes the variable: _putenv_s with an empty string deletes it from the C runtime
// copy and SetEnvironmentVariableA with null deletes it from the process block.
void
set_env(const char *name, const char *value)
{
	_putenv_s(name, value != nullptr ? value : "");
	SetEnvironmentVariableA(name, value);
}

class D3D11CaptureCompositor : public ::testing::Test
{
protected:
	// Made by the member initialiser before SetUp checks it.
	device_pair d = make_device();
	kvb_device *head = nullptr;
	scripted_dp dp;
	kvb_compositor_native *xcn = nullptr;

	void
	SetUp() override
	{
		ASSERT_TRUE(d.device);
		test_system::head_config hc;
		hc.panel_width_pixels = 320;
		hc.panel_height_pixels = 180;
		head = test_system::head_device_create(hc);
		ASSERT_NE(head, nullptr);
		// Only process_atlas and destroy are filled; destroy does nothing because the table lives
		// inside the fixture.
		dp.table.struct_size = sizeof(kvb_display_processor_d3d11);
		dp.table.process_atlas = scripted_weave;
		dp.table.destroy = [](kvb_display_processor_d3d11 *) {};
		g_dp = &dp;
		// Each test starts with the repaint setting at 0 and no repaint hash; a test that wants
		// the hash sets it before create(). The weave colour is reset to black, with alpha left at
		// 1.
		set_env("HVN_WEAVE_REPAINT", "0");
		set_env("HVN_WEAVE_REPAINT_HASH", nullptr);
		g_weave_colour[0] = g_weave_colour[1] = g_weave_colour[2] = 0.0f;
	}

	void
	TearDown() override
	{
		// Tests that destroy the compositor themselves set xcn to null first, so it is not
		// destroyed twice.
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
		head->destroy(head);
		g_dp = nullptr;
	}

	void
	create()
	{
		ASSERT_EQ(comp_d3d11_compositor_create(head, nullptr, d.device.get(), (kvb_dp_factory)scripted_factory,
		                                       nullptr, false, 0, 0, &xcn),
		          KVB_SUCCESS);
	}

	comp_d3d11_compositor *
	record()
	{
		return reinterpret_cast<comp_d3d11_compositor *>(xcn);
	}

	void
	frame()
	{
		// An empty frame: no layers are added between layer_begin and layer_commit.
		kvb_compositor *xc = &xcn->base;
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc->wait_frame(xc, &id, &display, &period), KVB_SUCCESS);
		ASSERT_EQ(xc->begin_frame(xc, id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xc->layer_begin(xc, &fd), KVB_SUCCESS);
		ASSERT_EQ(xc->layer_commit(xc, nullptr), KVB_SUCCESS);
		// The output thread weaves and presents the frame: wait until it is out.
		ASSERT_TRUE(d3d11_output_wait_idle(reinterpret_cast<comp_d3d11_compositor *>(xcn), 10000)) << "the frame went out";
	}

	// One re-weave of the last frame, as the repaint thread does it.
	void
	repaint()
	{
		// The re-weave runs with the compositor mutex held, as it would on the repaint thread.
		comp_d3d11_compositor *c = record();
		os_mutex_lock(&c->mutex);
		d3d11_dp_weave(c, true);
		os_mutex_unlock(&c->mutex);
	}
};

TEST_F(D3D11CaptureCompositor, AnAtlasTriggerFileGivesOnePngOfTheAtlasContent)
{
	create();
	char exe[MAX_PATH];
	GetModuleFileNameA(nullptr, exe, sizeof(exe));
	// Keeps the file name after the last backslash and drops its last four characters, the
	// extension.
	std::string name = strrchr(exe, '\\') != nullptr ? strrchr(exe, '\\') + 1 : exe;
	name = name.substr(0, name.size() - 4); // ".exe"
	// Three trigger names, each giving its own PNG: per executable, per executable for the
	// projection, and for any executable.
	struct
	{
		const char *label;
		std::string trigger;
		std::string png;
	} cases[] = {
	    {"per executable", "halvorn_atlas_trigger." + name, "halvorn_atlas." + name + ".png"},
	    {"per executable, projection", "halvorn_atlas_trigger." + name + ".projection",
	     "halvorn_atlas." + name + ".projection.png"},
	    {"any executable", "halvorn_atlas_trigger", "halvorn_atlas.png"},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		DeleteFileA(g_temp.path(tc.png).c_str());
		touch(g_temp.path(tc.trigger));
		frame();
		// The content size, within the atlas texture.
		uint32_t cw = 0, ch = 0;
		ASSERT_TRUE(d3d11_compositor_get_atlas_content_size(record(), &cw, &ch));
		D3D11_TEXTURE2D_DESC ad;
		comp_d3d11_renderer_get_atlas(record()->renderer)->GetDesc(&ad);
		// The PNG covers the content size, clamped to the atlas texture's own size.
		cw = cw < ad.Width ? cw : ad.Width;
		ch = ch < ad.Height ? ch : ad.Height;
		EXPECT_FALSE(exists(g_temp.path(tc.trigger))) << "the trigger is consumed";
		png p = load_png(g_temp.path(tc.png));
		ASSERT_EQ(p.w, (int)cw);
		ASSERT_EQ(p.h, (int)ch);
		EXPECT_TRUE(near_rgba(p.at(0, 0), {0, 0, 0, 255})) << "an empty frame: black and opaque";
		EXPECT_TRUE(near_rgba(p.at(p.w - 1, p.h - 1), {0, 0, 0, 255}));
		DeleteFileA(g_temp.path(tc.png).c_str());
		// The trigger file was consumed, so a second frame captures nothing.
		frame();
		EXPECT_FALSE(exists(g_temp.path(tc.png))) << "one trigger, one capture";
	}
}

TEST_F(D3D11CaptureCompositor, TheContentSizeFollowsTheRenderersViewAndGrid)
{
	create();
	comp_d3d11_compositor *c = record();
	uint32_t vw = 0, vh = 0, cols = 0, rows = 0;
	ASSERT_TRUE(d3d11_atlas_capture_get_layout(c, &vw, &vh, &cols, &rows));
	uint32_t w = 0, h = 0;
	ASSERT_TRUE(d3d11_compositor_get_atlas_content_size(c, &w, &h));
	// Before any layout is committed, the content size is the renderer's view size times its tile
	// grid.
	EXPECT_EQ(w, vw * cols);
	EXPECT_EQ(h, vh * rows);
	// Two 40 x 30 views in 2 columns and 1 row give 80 x 30.
	c->weave_layout = {};
	c->weave_layout.view_count = 2;
	c->weave_layout.view_width = 40;
	c->weave_layout.view_height = 30;
	c->weave_layout.tile_columns = 2;
	c->weave_layout.tile_rows = 1;
	ASSERT_TRUE(d3d11_compositor_get_atlas_content_size(c, &w, &h));
	EXPECT_EQ(w, 80u) << "a committed layout wins";
	EXPECT_EQ(h, 30u);
	EXPECT_FALSE(d3d11_atlas_capture_get_layout(nullptr, &vw, &vh, &cols, &rows));
}

// Captures ordered from outside the application ask the process's handler,
// which the compositor installs for its lifetime.
TEST_F(D3D11CaptureCompositor, TheProcessAsksTheLiveCompositorForItsAtlasLayout)
{
	uint32_t vw = 0, vh = 0, cols = 0, rows = 0;
	create();
	comp_d3d11_compositor *c = record();
	c->weave_layout = {};
	c->weave_layout.view_count = 2;
	c->weave_layout.view_width = 40;
	c->weave_layout.view_height = 30;
	c->weave_layout.tile_columns = 2;
	c->weave_layout.tile_rows = 1;
	// The process-wide entry reaches the live compositor and returns the committed layout.
	ASSERT_TRUE(u_atlas_capture_invoke(&vw, &vh, &cols, &rows));
	EXPECT_EQ(vw, 40u);
	EXPECT_EQ(vh, 30u);
	EXPECT_EQ(cols, 2u);
	EXPECT_EQ(rows, 1u);

	xcn->base.destroy(&xcn->base);
	xcn = nullptr;
	// Destroying the compositor removes its handler, so the call returns false.
	EXPECT_FALSE(u_atlas_capture_invoke(&vw, &vh, &cols, &rows)) << "a destroyed compositor is not asked";
}

TEST_F(D3D11CaptureCompositor, OneWovenTriggerGivesOneAppAndOneRepaintCapture)
{
	create();
	const std::string trigger = g_temp.path("hvn_woven_trigger");
	const std::string app = g_temp.path("hvn_woven_app.png");
	const std::string rep = g_temp.path("hvn_woven_repaint.png");
	DeleteFileA(app.c_str());
	DeleteFileA(rep.c_str());
	// A frame without a trigger writes no capture.
	frame();
	EXPECT_FALSE(exists(app)) << "no trigger, no capture";

	log_capture logs;
	touch(trigger);
	// A red weave, so the app capture can be told apart from the blue repaint that follows.
	g_weave_colour[0] = 1.0f;
	frame();
	EXPECT_FALSE(exists(trigger));
	EXPECT_EQ(logs.count("#868 d3d11 woven capture OK -> " + app), 1u);
	png p = load_png(app);
	uint32_t tw = 0, th = 0;
	comp_d3d11_target_get_size(record()->target, &tw, &th);
	// The woven capture has the size of the output target, not of the atlas.
	ASSERT_EQ(p.w, (int)tw);
	ASSERT_EQ(p.h, (int)th);
	EXPECT_TRUE(near_rgba(p.at(p.w / 2, p.h / 2), {255, 0, 0, 255})) << "the woven image";

	g_weave_colour[0] = 0.0f;
	g_weave_colour[2] = 1.0f;
	repaint();
	EXPECT_EQ(logs.count("#868 d3d11 woven capture OK -> " + rep), 1u);
	EXPECT_TRUE(near_rgba(load_png(rep).at(1, 1), {0, 0, 255, 255}));

	DeleteFileA(app.c_str());
	DeleteFileA(rep.c_str());
	frame();
	repaint();
	// One trigger arms one app capture and one repaint capture only; later frames and repaints
	// write nothing more.
	EXPECT_FALSE(exists(app)) << "disarmed after one capture each";
	EXPECT_FALSE(exists(rep));
	// Only the two OK lines mention woven capture after logs began.
	EXPECT_EQ(logs.count_containing("woven capture"), 2u);
}

TEST_F(D3D11CaptureCompositor, TheRepaintHashCountsReproductionsAndDumpsTheFirstStructuralMismatch)
{
	// Set before create because the compositor reads the setting when it is created, as
	// c->repaint_hash shows.
	set_env("HVN_WEAVE_REPAINT_HASH", "1");
	create();
	comp_d3d11_compositor *c = record();
	ASSERT_TRUE(c->repaint_hash);
	log_capture logs;
	g_weave_colour[1] = 0.5f;
	// The first frame counts one weave and the first app sequence.
	frame();
	EXPECT_EQ(c->probes.weaves, 1);
	EXPECT_EQ(c->probes.app_sequence, 1u);
	repaint();
	// The repaint weaves the same green, so the pair hashes match.
	EXPECT_FALSE(c->probes.last_structural) << "the repaint reproduced the app frame";
	EXPECT_EQ(logs.count_containing("STRUCTURAL"), 0u);

	g_weave_colour[1] = 0.0f;
	g_weave_colour[0] = 1.0f;
	// The repaint now weaves red over the app frame's green; every pixel differs by more than 48,
	// so the whole frame is a structural mismatch.
	repaint();
	EXPECT_TRUE(c->probes.last_structural);
	EXPECT_EQ(logs.count_containing("#868 hash: STRUCTURAL repaint mismatch \xe2\x80\x94 100.0% of frame differs >48"),
	          1u);
	EXPECT_EQ(logs.count_containing("#868 hash: dumped first mismatching pair"), 1u);
	// A green of 0.5 is stored as 128 in the dumped app image.
	EXPECT_TRUE(near_rgba(load_png(g_temp.path("hash_app.png")).at(0, 0), {0, 128, 0, 255}));
	EXPECT_TRUE(near_rgba(load_png(g_temp.path("hash_repaint.png")).at(0, 0), {255, 0, 0, 255}));
	// One frame plus two repaints.
	EXPECT_EQ(c->probes.weaves, 3);
	// Still mismatching, but the pair is dumped only once per process.
	repaint();
	EXPECT_EQ(logs.count_containing("dumped first mismatching pair"), 1u) << "once per process";
}

/*
 *
 * Debug preview.
 *
 */

struct collect_sink
{
	// base is the first member, so push_frame can cast the sink pointer back to collect_sink.
	kvb_frame_sink base = {};
	std::vector<kvb_frame *> frames;

	collect_sink()
	{
		// Takes its own reference on each pushed frame so the frame stays alive after the push
		// returns; the destructor drops those references.
		base.push_frame = [](kvb_frame_sink *xfs, kvb_frame *xf) {
			collect_sink *s = reinterpret_cast<collect_sink *>(xfs);
			kvb_frame *kept = nullptr;
			kvb_frame_reference(&kept, xf);
			s->frames.push_back(kept);
		};
	}
	~collect_sink()
	{
		for (kvb_frame *f : frames) {
			kvb_frame_reference(&f, nullptr);
		}
	}
};

// Pixel (x, y) holds R = x, G = y and B = shade, so every preview pixel shows where it came from
// and which atlas it belongs to.
com_ref<ID3D11Texture2D>
atlas_of(ID3D11Device *device, uint32_t w, uint32_t h, int shade)
{
	return make_texture(device, w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
	                    [=](uint32_t x, uint32_t y) { return rgba8{(int)x, (int)y, shade, 255}; });
}

TEST(D3D11Preview, WithoutASinkNothingIsReadAndTheCounterStays)
{
	device_pair d = make_device();
	comp_d3d11_debug *dbg = nullptr;
	ASSERT_EQ(comp_d3d11_debug_create(d.device.get(), 8, 4, &dbg), KVB_SUCCESS);
	auto atlas = atlas_of(d.device.get(), 8, 4, 9);
	// Without a sink the preview is inactive, and updates neither read the atlas nor advance the
	// counter.
	EXPECT_FALSE(comp_d3d11_debug_is_active(dbg));
	for (int i = 0; i < 5; i++) {
		comp_d3d11_debug_update_preview(dbg, d.context.get(), atlas.get());
	}
	EXPECT_EQ(dbg->frame_counter, 0u);
	collect_sink sink;
	u_sink_debug_set_sink(&dbg->sink, &sink.base);
	EXPECT_TRUE(comp_d3d11_debug_is_active(dbg));
	// Clearing push_enabled makes the preview inactive again even with a sink attached.
	dbg->push_enabled = false;
	EXPECT_FALSE(comp_d3d11_debug_is_active(dbg));
	comp_d3d11_debug_update_preview(dbg, d.context.get(), atlas.get());
	EXPECT_EQ(dbg->frame_counter, 0u);
	EXPECT_TRUE(sink.frames.empty());
	u_sink_debug_set_sink(&dbg->sink, nullptr);
	comp_d3d11_debug_destroy(&dbg);
	// destroy nulls the caller's pointer, and a second call with null is accepted.
	EXPECT_EQ(dbg, nullptr);
	comp_d3d11_debug_destroy(&dbg);
}

TEST(D3D11Preview, EveryNthFrameIsPushedStampedWithTheCounter)
{
	device_pair d = make_device();
	auto atlas = atlas_of(d.device.get(), 8, 4, 9);
	struct
	{
		const char *label;
		int32_t period;
		// The counter advances on each active update, and a frame goes out when the counter is a
		// multiple of the period; periods 0 and 1 push every update. Period 3 over six updates
		// pushes at counts 3 and 6.
		std::vector<uint64_t> pushed; // counter values of six updates
	} cases[] = {
	    {"default period 2", 2, {2, 4, 6}},
	    {"period 1", 1, {1, 2, 3, 4, 5, 6}},
	    {"period 0", 0, {1, 2, 3, 4, 5, 6}},
	    {"period 3", 3, {3, 6}},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		comp_d3d11_debug *dbg = nullptr;
		ASSERT_EQ(comp_d3d11_debug_create(d.device.get(), 8, 4, &dbg), KVB_SUCCESS);
		EXPECT_EQ(dbg->push_period, 2);
		dbg->push_period = tc.period;
		collect_sink sink;
		u_sink_debug_set_sink(&dbg->sink, &sink.base);
		for (int i = 0; i < 6; i++) {
			comp_d3d11_debug_update_preview(dbg, d.context.get(), atlas.get());
		}
		ASSERT_EQ(sink.frames.size(), tc.pushed.size());
		for (size_t i = 0; i < sink.frames.size(); i++) {
			const kvb_frame *f = sink.frames[i];
			// The counter stamps the sequence and both timestamps of each pushed frame.
			EXPECT_EQ(f->source_sequence, tc.pushed[i]);
			EXPECT_EQ(f->timestamp, (int64_t)tc.pushed[i]);
			EXPECT_EQ(f->source_timestamp, (int64_t)tc.pushed[i]);
			EXPECT_EQ(f->format, (uint32_t)KVB_FORMAT_R8G8B8X8);
		}
		u_sink_debug_set_sink(&dbg->sink, nullptr);
		comp_d3d11_debug_destroy(&dbg);
	}
}

TEST(D3D11Preview, AfterTheAtlasGrowsThePreviewShowsTheWholeNewAtlas)
{
	device_pair d = make_device();
	comp_d3d11_debug *dbg = nullptr;
	ASSERT_EQ(comp_d3d11_debug_create(d.device.get(), 8, 4, &dbg), KVB_SUCCESS);
	dbg->push_period = 1;
	collect_sink sink;
	u_sink_debug_set_sink(&dbg->sink, &sink.base);
	struct
	{
		const char *label;
		uint32_t w, h;
		int shade;
	} steps[] = {
	    {"the size it was made for", 8, 4, 10},
	    {"grown", 24, 12, 20},
	    {"shrunk again", 6, 2, 30},
	};
	// The preview was made for 8 x 4; a larger or smaller atlas still comes out at its own size,
	// with tightly packed rows and every pixel in place.
	for (const auto &st : steps) {
		SCOPED_TRACE(st.label);
		auto atlas = atlas_of(d.device.get(), st.w, st.h, st.shade);
		const size_t before = sink.frames.size();
		comp_d3d11_debug_update_preview(dbg, d.context.get(), atlas.get());
		ASSERT_EQ(sink.frames.size(), before + 1);
		const kvb_frame *f = sink.frames.back();
		ASSERT_EQ(f->width, st.w);
		ASSERT_EQ(f->height, st.h);
		ASSERT_EQ(f->stride, (uint64_t)st.w * 4);
		for (uint32_t y = 0; y < st.h; y++) {
			for (uint32_t x = 0; x < st.w; x++) {
				const uint8_t *p = f->data + y * f->stride + x * 4;
				ASSERT_EQ(p[0], x);
				ASSERT_EQ(p[1], y);
				ASSERT_EQ(p[2], st.shade) << x << "," << y;
			}
		}
	}
	u_sink_debug_set_sink(&dbg->sink, nullptr);
	comp_d3d11_debug_destroy(&dbg);
}

} // namespace
