// The D3D11 display processor of the simulated display, drawn on the test
// platform's D3D11 (wined3d on llvmpipe): a small known atlas in, a few
// output pixels checked per output mode.
//
// Tolerance: 8-bit targets are compared within 2/255 per channel (linear
// filtering and UNORM rounding); the float target of the sRGB case within
// 0.001.

#include "sim_display.h"
#include "sim_display_dp_common.h"
#include "sim_display_dp_d3d11.h"
#include "sim_display_plugin.h"

#include "kvb_compositor.h"
#include "log_capture.h"
#include "sim_display_golden.h"

#include <d3d11.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace sim_golden;

// Move-only owner of one COM pointer, which it releases on destruction when non-null. put()
// exposes the slot for creation calls; they write into it without releasing what it held, so it is
// used here only on empty wrappers.
template <typename T>
struct com
{
	T *p = nullptr;
	com() = default;
	com(const com &) = delete;
	com(com &&o) noexcept : p(o.p)
	{
		o.p = nullptr;
	}
	com &
	operator=(const com &) = delete;
	com &
	operator=(com &&o) noexcept
	{
		// Move assignment swaps, so the old pointer is released when the moved-from object is
		// destroyed.
		std::swap(p, o.p);
		return *this;
	}
	~com()
	{
		if (p != nullptr) {
			p->Release();
		}
	}
	T **
	put()
	{
		return &p;
	}
	T *
	operator->() const
	{
		return p;
	}
	T *
	get() const
	{
		return p;
	}
};

// Each test gets a fresh hardware D3D11 device at feature level 11_0. dp is used for direct calls
// to the processor, table for calls through the plug-in's factory.
class SimDisplayD3D11 : public ::testing::Test
{
protected:
	com<ID3D11Device> device;
	com<ID3D11DeviceContext> context;
	sim_dp_d3d11 *dp = nullptr;
	// When set, draw() goes through the plug-in's table instead of dp.
	kvb_display_processor_d3d11 *table = nullptr;

	void
	SetUp() override
	{
		// The output mode is process-wide state. Resetting it before every test gives
		// create_processor a known starting mode.
		sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_ANAGLYPH);
		D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
		HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1,
		                               D3D11_SDK_VERSION, device.put(), nullptr, context.put());
		ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
	}

	void
	TearDown() override
	{
		// Both are released here whichever one a test set. kvb_dp_d3d11_destroy takes the
		// pointer's address, and the last test checks that it comes back null.
		sim_dp_d3d11_destroy(dp);
		kvb_dp_d3d11_destroy(&table);
	}

	void
	create_processor()
	{
		// The processor is created with the output mode current at this call.
		ASSERT_EQ(sim_display_processor_d3d11_create(sim_display_get_output_mode(), device.get(), &dp),
		          KVB_SUCCESS);
		ASSERT_NE(dp, nullptr);
	}

	com<ID3D11ShaderResourceView>
	make_texture(uint32_t w, uint32_t h, DXGI_FORMAT format, const void *data, uint32_t pitch)
	{
		// A single-level shader-resource texture filled from data. pitch is bytes per row, for
		// example 16 for a 16-wide R8 mask.
		D3D11_TEXTURE2D_DESC td = {};
		td.Width = w;
		td.Height = h;
		td.MipLevels = 1;
		td.ArraySize = 1;
		td.Format = format;
		td.SampleDesc.Count = 1;
		td.Usage = D3D11_USAGE_DEFAULT;
		td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		D3D11_SUBRESOURCE_DATA init = {data, pitch, 0};
		com<ID3D11Texture2D> tex;
		EXPECT_TRUE(SUCCEEDED(device->CreateTexture2D(&td, &init, tex.put())));
		com<ID3D11ShaderResourceView> srv;
		EXPECT_TRUE(SUCCEEDED(device->CreateShaderResourceView(tex.get(), nullptr, srv.put())));
		return srv;
	}

	com<ID3D11ShaderResourceView>
	make_atlas(uint32_t cols, uint32_t rows, const char *pattern = "AAAABBBB")
	{
		// Each tile is 8x8 RGBA8 texels, so the row pitch is cols*8*4. A 2x2 atlas, for example,
		// is 16x16 with a pitch of 64.
		auto px = atlas_pixels(cols, rows, pattern);
		return make_texture(cols * 8, rows * 8, DXGI_FORMAT_R8G8B8A8_UNORM, px.data(), cols * 8 * 4);
	}

	// Draws into a fresh target and returns its texels as floats.
	std::vector<float>
	draw(ID3D11ShaderResourceView *atlas, uint32_t cols, uint32_t rows, uint32_t tw, uint32_t th,
	     DXGI_FORMAT format = DXGI_FORMAT_R8G8B8A8_UNORM)
	{
		// The target has the requested format. It is cleared to transparent black, so pixels the
		// pass doesn't write read back as 0.
		D3D11_TEXTURE2D_DESC td = {};
		td.Width = tw;
		td.Height = th;
		td.MipLevels = 1;
		td.ArraySize = 1;
		td.Format = format;
		td.SampleDesc.Count = 1;
		td.Usage = D3D11_USAGE_DEFAULT;
		td.BindFlags = D3D11_BIND_RENDER_TARGET;
		com<ID3D11Texture2D> target;
		EXPECT_TRUE(SUCCEEDED(device->CreateTexture2D(&td, nullptr, target.put())));
		com<ID3D11RenderTargetView> rtv;
		EXPECT_TRUE(SUCCEEDED(device->CreateRenderTargetView(target.get(), nullptr, rtv.put())));
		const float clear[4] = {0.0f, 0.0f, 0.0f, 0.0f};
		context->ClearRenderTargetView(rtv.get(), clear);
		ID3D11RenderTargetView *rtvs[1] = {rtv.get()};
		context->OMSetRenderTargets(1, rtvs, nullptr);

		// The table path passes a canvas the size of the whole target at (0, 0). The direct path
		// passes 0 as the atlas format.
		if (table != nullptr) {
			kvb_dp_d3d11_process_atlas(table, context.get(), atlas, 8, 8, cols, rows, DXGI_FORMAT_R8G8B8A8_UNORM, tw,
			                           th, 0, 0, tw, th);
		} else {
			sim_dp_d3d11_process_atlas(dp, context.get(), atlas, 8, 8, cols, rows, 0, tw, th);
		}

		// Unbinds the target before copying it into a staging texture the CPU can map.
		context->OMSetRenderTargets(0, nullptr, nullptr);
		td.Usage = D3D11_USAGE_STAGING;
		td.BindFlags = 0;
		td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		com<ID3D11Texture2D> staging;
		EXPECT_TRUE(SUCCEEDED(device->CreateTexture2D(&td, nullptr, staging.put())));
		context->CopyResource(staging.get(), target.get());
		D3D11_MAPPED_SUBRESOURCE m = {};
		EXPECT_TRUE(SUCCEEDED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m)));
		std::vector<float> out(tw * th * 4);
		// Rows are read through RowPitch, which may be wider than tw*4 bytes. 8-bit channels come
		// back as 0–255 values stored as floats, while a float target's channels are copied 4
		// bytes each.
		for (uint32_t y = 0; y < th; y++) {
			const uint8_t *row = static_cast<const uint8_t *>(m.pData) + y * m.RowPitch;
			for (uint32_t i = 0; i < tw * 4; i++) {
				if (format == DXGI_FORMAT_R32G32B32A32_FLOAT) {
					memcpy(&out[y * tw * 4 + i], row + i * 4, 4);
				} else {
					out[y * tw * 4 + i] = row[i];
				}
			}
		}
		context->Unmap(staging.get(), 0);
		return out;
	}
};

// A few exact output pixels per output mode.
// The D3D11 processor draws at the target's origin: no case moves the canvas.
std::vector<golden_case>
golden_cases()
{
	std::vector<golden_case> cases = {
	    // The cropped-SBS layout: one column, view 1 the lower tile; drawn as
	    // the atlas lies.
	    {"SBS, 1x2 atlas", SIM_DISPLAY_OUTPUT_SBS, 1, 2, 8, 16,
	     {{1, 2, A[0]}, {6, 2, B[0]}, {1, 13, A[1]}, {6, 13, B[1]}}},
	};
	// The cases shared with the other processors' tests are moved in after the D3D11-only SBS
	// case.
	for (golden_case &c : shared_golden_cases()) {
		cases.push_back(std::move(c));
	}
	const std::vector<golden_case> own = {
	    // Squeezed on a 1x2 atlas still takes views 0 and 1 from their tiles.
	    {"squeezed SBS, 1x2", SIM_DISPLAY_OUTPUT_SQUEEZED_SBS, 1, 2, 16, 8,
	     {{1, 4, A[0]}, {6, 4, B[0]}, {9, 4, A[1]}, {14, 4, B[1]}}},
	    {"anaglyph on a 1x1 atlas draws 2D", SIM_DISPLAY_OUTPUT_ANAGLYPH, 1, 1, 16, 8,
	     {{1, 4, A[0]}, {14, 4, B[0]}}},
	    {"interlaced falls back to anaglyph", SIM_DISPLAY_OUTPUT_INTERLACED, 2, 1, 16, 8,
	     {{1, 4, anaglyph(A[0], A[1])}, {14, 4, anaglyph(B[0], B[1])}}},
	    {"interlaced again", SIM_DISPLAY_OUTPUT_INTERLACED, 2, 1, 16, 8, {{1, 4, anaglyph(A[0], A[1])}}},
	};
	cases.insert(cases.end(), own.begin(), own.end());
	return cases;
}

// One processor serves every case, so mode changes between draws must reach it without recreating
// it. The fallback warning is expected exactly once, although two interlaced cases draw.
TEST_F(SimDisplayD3D11, GoldenPixelsPerOutputMode)
{
	log_capture logs;
	create_processor();
	const auto cases = golden_cases();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		sim_display_set_output_mode(c.mode);
		auto atlas = make_atlas(c.cols, c.rows, c.pattern);
		auto px = draw(atlas.get(), c.cols, c.rows, c.tw, c.th);
		check_pixels(px, c.tw, c.probes);
	}
	EXPECT_EQ(logs.count("sim_display: interlaced output not implemented on D3D11 yet — falling back to anaglyph "
	                     "(#817); use the Vulkan or GL display processor for the phase-sensitive mode"),
	          1u);
}

TEST_F(SimDisplayD3D11, PublishedMaskTurnsQuadIntoAnaglyphUntilCleared)
{
	create_processor();
	// Capture starts after creation, so only the mask and draw lines are counted.
	log_capture logs;
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_QUAD);
	auto atlas = make_atlas(2, 2);
	// An all-zero mask is still accepted as a published contribution, and that alone changes the
	// mode.
	std::vector<uint8_t> mask(16 * 16, 0);
	auto mask_srv = make_texture(16, 16, DXGI_FORMAT_R8_UNORM, mask.data(), 16);

	ASSERT_TRUE(sim_dp_d3d11_publish_local_zone_mask(dp, context.get(), mask_srv.get(), 16, 16, 0, 0, 16, 16, 3));
	auto px = draw(atlas.get(), 2, 2, 16, 16);
	// Anaglyph of views 0 and 1, position-preserving: the lower half shows
	// the same views at the same height of their tiles.
	check_pixels(px, 16, {{1, 2, anaglyph(A[0], A[1])}, {14, 12, anaglyph(B[0], B[1])}});
	EXPECT_EQ(logs.count("sim_display D3D11: zone mask active — substituting position-preserving anaglyph for "
	                     "rearranging output mode 4 (#842)"),
	          1u);

	ASSERT_TRUE(sim_dp_d3d11_clear_local_zone_mask(dp));
	// Clearing logs the last published sequence number, here the 3 given above.
	EXPECT_EQ(logs.count("SIM ZONE CLEAR: client contribution withdrawn (last seq=3)"), 1u);
	px = draw(atlas.get(), 2, 2, 16, 16);
	// With the mask gone, quad mode is back. The lower half shows tiles 2 and 3, which the
	// anaglyph had replaced.
	check_pixels(px, 16, {{1, 12, A[2]}, {14, 12, B[3]}});
}

TEST_F(SimDisplayD3D11, LinearAtlasIsEncodedToSrgb)
{
	create_processor();
	// Answered before any encoding is set.
	EXPECT_EQ(sim_dp_d3d11_query_atlas_encoding(dp), 2u);
	// A half-float atlas of one view: (0.001, 0.5, 0, 1) everywhere.
	std::vector<uint16_t> texels(8 * 8 * 4);
	for (size_t i = 0; i < texels.size(); i += 4) {
		texels[i + 0] = 0x1419; // 0.0010004
		texels[i + 1] = 0x3800; // 0.5
		texels[i + 2] = 0x0000;
		texels[i + 3] = 0x3c00; // 1.0
	}
	// The pitch is 8 texels times 8 bytes, since each texel is four 2-byte halves.
	auto atlas = make_texture(8, 8, DXGI_FORMAT_R16G16B16A16_FLOAT, texels.data(), 8 * 8);
	// Worked values: encoding 1 converts to sRGB. 0.001 lies below the knee, giving 12.92 × 0.001
	// = 0.01292, and 0.5 lies above it, giving 1.055 × 0.5^(1/2.4) − 0.055 ≈ 0.7354. Encodings 0
	// and 2 leave the values as they are.
	const struct
	{
		uint32_t encoding;
		float r, g;
	} cases[] = {
	    {1, 0.01292f, 0.735357f}, // 12.92 c below the knee, 1.055 c^(1/2.4) - 0.055 above
	    {0, 0.001f, 0.5f},
	    {2, 0.001f, 0.5f},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.encoding);
		sim_dp_d3d11_set_atlas_encoding(dp, c.encoding);
		// A float target keeps the result unquantised. Texel (3, 3) is inside the tile, away from
		// edge filtering.
		auto px = draw(atlas.get(), 1, 1, 8, 8, DXGI_FORMAT_R32G32B32A32_FLOAT);
		const float *p = &px[(3 * 8 + 3) * 4];
		EXPECT_NEAR(p[0], c.r, 0.001f);
		EXPECT_NEAR(p[1], c.g, 0.001f);
		EXPECT_NEAR(p[2], 0.0f, 0.001f);
		EXPECT_NEAR(p[3], 1.0f, 0.001f);
	}
}

// Sets the zone settings for the processors created while it lives.
struct zone_env
{
	zone_env(const char *grid, const char *wish, const char *dump)
	{
		_putenv_s("SIM_DISPLAY_ZONE_GRID", grid);
		_putenv_s("SIM_DISPLAY_WISH_QUANTIZE", wish);
		_putenv_s("SIM_DISPLAY_ZONE_DUMP", dump);
	}
	// Under the MSVC runtime an empty value removes the variable, so processors created afterwards
	// see no zone settings.
	~zone_env()
	{
		_putenv_s("SIM_DISPLAY_ZONE_GRID", "");
		_putenv_s("SIM_DISPLAY_WISH_QUANTIZE", "");
		_putenv_s("SIM_DISPLAY_ZONE_DUMP", "");
	}
};

// Each case creates its own processor inside zone_env, since the zone settings are taken when a
// processor is created.
TEST_F(SimDisplayD3D11, WishTintAndCellDump)
{
	const rgba8 grey = {128, 128, 128, 255};
	const rgba8 green = {118, 138, 118, 255};   // 8 % towards (0, 1, 0)
	const rgba8 magenta = {138, 118, 138, 255}; // 8 % towards (1, 0, 1)
	const struct
	{
		const char *wish;
		std::vector<probe> probes;
		const char *cells;
	} cases[] = {
	    // Cell (0, 0)'s centre (texel 2, 2) is on the mask: the whole cell is
	    // green. In cell (1, 0) only texel (5, 1) is set: magenta there.
	    {"cell",
	     {{0, 0, green}, {3, 3, green}, {5, 1, magenta}, {6, 1, grey}, {12, 12, grey}, {0, 5, grey}},
	     "1100000000000000"},
	    // Band: the quantised point is the column centre at the pixel's own
	    // height, so rows outside the masked rows stay untinted.
	    {"band", {{2, 2, green}, {0, 0, grey}, {2, 5, grey}, {5, 1, magenta}}, "1100110011001100"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.wish);
		// A 4x4 grid over the 16x16 mask gives cells of 4x4 texels.
		zone_env env("4x4", c.wish, "1");
		sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_2D);
		log_capture logs;
		sim_dp_d3d11 *p = nullptr;
		ASSERT_EQ(sim_display_processor_d3d11_create(SIM_DISPLAY_OUTPUT_2D, device.get(), &p), KVB_SUCCESS);
		sim_dp_d3d11_destroy(dp);
		dp = p;

		std::vector<uint8_t> grey_px(8 * 8 * 4, 128);
		for (size_t i = 3; i < grey_px.size(); i += 4) {
			grey_px[i] = 255;
		}
		auto atlas = make_texture(8, 8, DXGI_FORMAT_R8G8B8A8_UNORM, grey_px.data(), 8 * 4);
		std::vector<uint8_t> mask(16 * 16, 0);
		// Texels 1–3 in both directions fall in cell (0, 0), including its centre (2, 2), and
		// texel (5, 1) falls in cell (1, 0). The cell string is row-major, so "1100…" marks those
		// two cells.
		for (int y = 1; y <= 3; y++) {
			for (int x = 1; x <= 3; x++) {
				mask[y * 16 + x] = 255;
			}
		}
		mask[1 * 16 + 5] = 255;
		auto mask_srv = make_texture(16, 16, DXGI_FORMAT_R8_UNORM, mask.data(), 16);

		ASSERT_TRUE(
		    sim_dp_d3d11_publish_local_zone_mask(dp, context.get(), mask_srv.get(), 16, 16, 0, 0, 16, 16, 7));
		// The publish line reports the mask size, the screen rectangle, the grid and the sequence
		// number.
		EXPECT_EQ(logs.count("SIM ZONE PUBLISH: mask=16x16 screen=(0,0 16x16) grid=4x4 seq=7"), 1u);
		EXPECT_EQ(logs.count(std::string("SIM ZONE CELLS [4x4]: ") + c.cells + " (seq=7)"), 1u);
		// The same mask again: no new publish or cell line.
		ASSERT_TRUE(
		    sim_dp_d3d11_publish_local_zone_mask(dp, context.get(), mask_srv.get(), 16, 16, 0, 0, 16, 16, 8));
		// Re-publishing an unchanged mask under a new sequence number logs nothing new.
		EXPECT_EQ(logs.count_containing("SIM ZONE PUBLISH"), 1u);
		EXPECT_EQ(logs.count_containing("SIM ZONE CELLS"), 1u);

		auto px = draw(atlas.get(), 1, 1, 16, 16);
		check_pixels(px, 16, c.probes);

		// Cleared: no tint.
		ASSERT_TRUE(sim_dp_d3d11_clear_local_zone_mask(dp));
		// After clearing, the same draw shows the plain grey atlas.
		px = draw(atlas.get(), 1, 1, 16, 16);
		check_pixels(px, 16, {{0, 0, grey}, {5, 1, grey}});
	}
}

TEST_F(SimDisplayD3D11, RefusedArgumentsAndQueries)
{
	log_capture logs;
	// p starts non-null so the test can see a failed create reset it.
	sim_dp_d3d11 *p = reinterpret_cast<sim_dp_d3d11 *>(1);
	EXPECT_EQ(sim_display_processor_d3d11_create(SIM_DISPLAY_OUTPUT_ANAGLYPH, nullptr, &p),
	          KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(logs.count("sim_display D3D11: device required for display processor"), 1u);
	// A null out pointer is refused as a creation failure, like the missing device above.
	EXPECT_EQ(sim_display_processor_d3d11_create(SIM_DISPLAY_OUTPUT_ANAGLYPH, device.get(), nullptr),
	          KVB_ERROR_DEVICE_CREATION_FAILED);

	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_INTERLACED);
	create_processor();
	// Created in interlaced mode, the processor reports the anaglyph fallback in its creation
	// line.
	EXPECT_EQ(logs.count("Created sim display D3D11 processor (all 7 shaders), initial mode: Interlaced (anaglyph "
	                     "fallback)"),
	          1u);

	std::vector<uint8_t> mask(4, 0);
	auto mask_srv = make_texture(2, 2, DXGI_FORMAT_R8_UNORM, mask.data(), 2);
	// A zero-sized mask is refused, and so is a null context below. Neither logs a publish.
	EXPECT_FALSE(sim_dp_d3d11_publish_local_zone_mask(dp, context.get(), mask_srv.get(), 0, 0, 0, 0, 0, 0, 1));
	EXPECT_FALSE(sim_dp_d3d11_publish_local_zone_mask(dp, nullptr, mask_srv.get(), 2, 2, 0, 0, 2, 2, 1));
	EXPECT_EQ(logs.count_containing("SIM ZONE PUBLISH"), 0u);
	// Nothing published: clearing logs nothing.
	EXPECT_TRUE(sim_dp_d3d11_clear_local_zone_mask(dp));
	EXPECT_EQ(logs.count_containing("SIM ZONE CLEAR"), 0u);

	// The first word is the size of the caps block: 13 words of 4 bytes each make 52.
	uint32_t caps[13] = {52};
	ASSERT_TRUE(sim_dp_d3d11_get_zone_caps(dp, caps));
	EXPECT_EQ(caps[1], 1u);
	EXPECT_EQ(caps[8], 4u);

	// With four active views, eye 2 sits 0.064 above eye 0 in y.
	sim_display_set_active_view_count(4);
	kvb_eye_positions eyes;
	ASSERT_TRUE(sim_dp_d3d11_get_predicted_eye_positions(dp, &eyes));
	EXPECT_EQ(eyes.count, 4u);
	EXPECT_NEAR(eyes.eyes[2].y - eyes.eyes[0].y, 0.064f, 1e-6);

	EXPECT_TRUE(sim_dp_d3d11_set_window(dp, nullptr));
	// A second identical set_window logs nothing, so only one line is counted.
	EXPECT_TRUE(sim_dp_d3d11_set_window(dp, nullptr));
	EXPECT_EQ(logs.count_containing("set_window("), 1u);

	// Drawing without an atlas draws nothing and does not crash.
	sim_dp_d3d11_process_atlas(dp, context.get(), nullptr, 8, 8, 2, 1, 0, 16, 8);
}

// The plug-in's D3D11 factory wraps the processor into its table: the same
// pixels through the table's process_atlas, the operations of the table and
// no others, and destroy through the table. Runs last in its process: the
// once-per-process log lines that the cases above check are behind it.
TEST_F(SimDisplayD3D11, PluginTableDrawsAndAnswersLikeTheProcessor)
{
	// From here on draw() goes through the table, since table is non-null.
	ASSERT_EQ(sim_display_dp_factory_d3d11(device.get(), context.get(), nullptr, &table), 0);
	ASSERT_NE(table, nullptr);
	// 208 is the size of the D3D11 table as the factory fills it in.
	EXPECT_EQ(table->struct_size, 208u);
	// The same golden pixels as the direct processor, drawn through the table's process_atlas.
	for (const auto &c : golden_cases()) {
		SCOPED_TRACE(c.label);
		sim_display_set_output_mode(c.mode);
		auto atlas = make_atlas(c.cols, c.rows, c.pattern);
		auto px = draw(atlas.get(), c.cols, c.rows, c.tw, c.th);
		check_pixels(px, c.tw, c.probes);
	}

	const struct
	{
		const char *op;
		bool present;
	} slots[] = {
	    {"get_predicted_eye_positions", KVB_DP_D3D11_HAS(table, get_predicted_eye_positions)},
	    {"get_display_dimensions", KVB_DP_D3D11_HAS(table, get_display_dimensions)},
	    {"get_display_pixel_info", KVB_DP_D3D11_HAS(table, get_display_pixel_info)},
	    {"get_atlas_encoding_caps answers either encoding", kvb_dp_d3d11_get_atlas_encoding_caps(table) == 2},
	    {"set_atlas_encoding", KVB_DP_D3D11_HAS(table, set_atlas_encoding)},
	    {"get_zone_caps", KVB_DP_D3D11_HAS(table, get_zone_caps)},
	    {"publish_local_zone_mask", KVB_DP_D3D11_HAS(table, publish_local_zone_mask)},
	    {"clear_local_zone_mask", KVB_DP_D3D11_HAS(table, clear_local_zone_mask)},
	    {"set_background_2d", KVB_DP_D3D11_HAS(table, set_background_2d)},
	    {"set_window", KVB_DP_D3D11_HAS(table, set_window)},
	    {"get_weave_scope", KVB_DP_D3D11_HAS(table, get_weave_scope)},
	    {"set_forward_horizon", KVB_DP_D3D11_HAS(table, set_forward_horizon)},
	    {"!request_display_mode", !KVB_DP_D3D11_HAS(table, request_display_mode)},
	    {"!set_transparent_background", !KVB_DP_D3D11_HAS(table, set_transparent_background)},
	    {"!set_frame_timing", !KVB_DP_D3D11_HAS(table, set_frame_timing)},
	    {"!snap_window_position", !KVB_DP_D3D11_HAS(table, snap_window_position)},
	};
	// Each entry is true when the table matches: the operation is present, or absent for the
	// entries marked with "!".
	for (const auto &s : slots) {
		EXPECT_TRUE(s.present) << s.op;
	}

	// Presetting size and a scope of 7 lets the check see the scope field overwritten.
	kvb_dp_weave_scope scope = {};
	scope.size = sizeof(scope);
	scope.scope = 7;
	ASSERT_TRUE(kvb_dp_d3d11_get_weave_scope(table, &scope));
	EXPECT_EQ(scope.scope, (uint32_t)KVB_DP_WEAVE_SCOPE_CANVAS);
	EXPECT_TRUE(kvb_dp_d3d11_set_window(table, nullptr));

	// The host's forward horizon reaches the processor behind the table.
	{
		log_capture horizon_logs;
		// The horizon is given in nanoseconds: 16,000,000 ns is the 16000 µs in the log line. The
		// 0 call isn't counted.
		EXPECT_TRUE(kvb_dp_d3d11_set_forward_horizon(table, 0));
		EXPECT_TRUE(kvb_dp_d3d11_set_forward_horizon(table, 16'000'000));
		EXPECT_EQ(horizon_logs.count_containing("forward horizon 16000 us"), 1u);
	}

	// A published mask reaches the processor: quad turns into anaglyph.
	sim_display_set_output_mode(SIM_DISPLAY_OUTPUT_QUAD);
	std::vector<uint8_t> mask(16 * 16, 0);
	auto mask_srv = make_texture(16, 16, DXGI_FORMAT_R8_UNORM, mask.data(), 16);
	// A mask published through the table reaches the processor, so quad mode draws the anaglyph.
	ASSERT_TRUE(kvb_dp_d3d11_publish_local_zone_mask(table, context.get(), mask_srv.get(), 16, 16, 0, 0, 16, 16, 4));
	auto atlas = make_atlas(2, 2);
	check_pixels(draw(atlas.get(), 2, 2, 16, 16), 16, {{14, 12, anaglyph(B[0], B[1])}});
	ASSERT_TRUE(kvb_dp_d3d11_clear_local_zone_mask(table));

	// Destroys through the table and nulls the pointer, so TearDown finds nothing left to free.
	kvb_dp_d3d11_destroy(&table);
	EXPECT_EQ(table, nullptr);
}

} // namespace
