// The background preview producer on wined3d: a monitor picture of coloured
// vertical stripes, window rectangles on and partly off it, and what is
// published (size from the mip rule, the box-filtered stripes of the clamped
// region, the canvas part it covers, one generation behind the newest).

#include "kelvra_bg_preview.h"

#include "log_capture.h"

#include <windows.h>
#include <d3d11.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bgra = std::array<int, 4>;

// One stripe colour (blue, green, red, alpha) per 32 monitor columns.
const bgra kStripes[] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255},
                         {0, 255, 255, 255}, {255, 0, 255, 255}, {255, 255, 0, 255}, {0, 0, 0, 255}};

struct device_set
{
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	ID3D11Texture2D *monitor = nullptr;
	uint32_t mw = 256, mh = 128;

	device_set()
	{
		if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
		                             nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context))) {
			return;
		}
		std::vector<uint8_t> px((size_t)mw * mh * 4);
		for (uint32_t y = 0; y < mh; y++) {
			for (uint32_t x = 0; x < mw; x++) {
				const bgra &c = kStripes[x / 32];
				for (int k = 0; k < 4; k++) {
					px[((size_t)y * mw + x) * 4 + k] = (uint8_t)c[k];
				}
			}
		}
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = mw;
		d.Height = mh;
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
		d.SampleDesc.Count = 1;
		d.Usage = D3D11_USAGE_DEFAULT;
		d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		const D3D11_SUBRESOURCE_DATA init = {px.data(), mw * 4, 0};
		device->CreateTexture2D(&d, &init, &monitor);
	}
	~device_set()
	{
		if (monitor != nullptr) {
			monitor->Release();
		}
		if (context != nullptr) {
			context->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
	}
	bool
	ok() const
	{
		return monitor != nullptr;
	}
};

bgra
pixel(const kvb_dp_background_preview &p, uint32_t x, uint32_t y)
{
	const uint8_t *q = p.pixels + (size_t)y * p.row_pitch + (size_t)x * 4;
	return {q[0], q[1], q[2], q[3]};
}

bool
close_to(const bgra &a, const bgra &b)
{
	for (int i = 0; i < 4; i++) {
		if (std::abs(a[i] - b[i]) > 2) {
			return false;
		}
	}
	return true;
}

// Produces generation after generation until one is published (the GPU may
// not be done with the previous slot yet); at most 50 productions.
bool
produce_until_published(kelvra_bg_preview *p, device_set &d, int32_t l, int32_t t, int32_t w, int32_t h,
                        kvb_dp_background_preview *out, uint64_t *generation)
{
	for (int i = 0; i < 50; i++) {
		kelvra_bg_preview_produce(p, d.monitor, l, t, w, h, d.mw, d.mh, ++*generation);
		if (kelvra_bg_preview_get(p, out)) {
			return true;
		}
		Sleep(10);
	}
	return false;
}

TEST(KelvraBgPreview, WhatIsPublishedForAWindowRegion)
{
	device_set d;
	ASSERT_TRUE(d.ok());
	struct row
	{
		const char *name;
		int32_t l, t, w, h;
		uint32_t pw, ph;        // published size
		float u0, u1, v0, v1;   // canvas part covered
		uint32_t first_stripe;  // stripe at preview column 0
		bool clamped_line;
	};
	const std::vector<row> rows = {
	    {"on the monitor: a quarter each way (mip 2)", 64, 16, 128, 64, 32, 16, 0.0f, 1.0f, 0.0f, 1.0f, 2, false},
	    {"straddling the left edge: the part on the monitor", -32, 16, 128, 64, 24, 16, 0.25f, 1.0f, 0.0f, 1.0f, 0,
	     true},
	    {"straddling the bottom edge", 0, 96, 64, 64, 16, 8, 0.0f, 1.0f, 0.0f, 0.5f, 0, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture log;
		kelvra_bg_preview *p = kelvra_bg_preview_create(d.device, d.context);
		ASSERT_NE(p, nullptr);
		kvb_dp_background_preview out = {};
		out.size = sizeof(out);
		EXPECT_FALSE(kelvra_bg_preview_get(p, &out)) << "nothing before a production";
		uint64_t generation = 0;
		ASSERT_TRUE(produce_until_published(p, d, r.l, r.t, r.w, r.h, &out, &generation));
		EXPECT_LT(out.capture_generation, generation) << "one generation behind the newest";
		EXPECT_EQ(out.width, r.pw);
		EXPECT_EQ(out.height, r.ph);
		EXPECT_EQ(out.row_pitch, r.pw * 4);
		EXPECT_NEAR(out.canvas_x0, r.u0, 1e-4);
		EXPECT_NEAR(out.canvas_x1, r.u1, 1e-4);
		EXPECT_NEAR(out.canvas_y0, r.v0, 1e-4);
		EXPECT_NEAR(out.canvas_y1, r.v1, 1e-4);
		// Each 32-column stripe is 8 preview columns wide; judge their middles.
		for (uint32_t x = 2; x < out.width; x += 8) {
			const bgra want = kStripes[r.first_stripe + x / 8];
			const bgra got = pixel(out, x, out.height / 2);
			EXPECT_TRUE(close_to(got, want)) << "column " << x << ": " << got[0] << " " << got[1] << " " << got[2];
		}
		EXPECT_EQ(log.count_containing("window is partially off the captured monitor"), r.clamped_line ? 1u : 0u);
		EXPECT_EQ(log.count_containing("kelvra_bg_capture: background preview ready — window "), 1u);
		kelvra_bg_preview_destroy(&p);
		EXPECT_EQ(p, nullptr);
	}
}

// What produces nothing: a region under 8 pixels on the monitor, a window
// off it, and the generation already produced (no new copy is read back).
TEST(KelvraBgPreview, WhatProducesNothing)
{
	device_set d;
	ASSERT_TRUE(d.ok());
	struct row
	{
		const char *name;
		int32_t l, t, w, h;
	};
	const std::vector<row> rows = {
	    {"7 pixels wide", 0, 0, 7, 64},
	    {"7 pixels high", 0, 0, 64, 7},
	    {"7 pixels left on the monitor", -57, 0, 64, 64},
	    {"off the monitor", 300, 0, 64, 64},
	};
	for (const row &r : rows) {
		log_capture log;
		kelvra_bg_preview *p = kelvra_bg_preview_create(d.device, d.context);
		kvb_dp_background_preview out = {};
		for (uint64_t g = 1; g <= 5; g++) {
			kelvra_bg_preview_produce(p, d.monitor, r.l, r.t, r.w, r.h, d.mw, d.mh, g);
			Sleep(10);
		}
		EXPECT_FALSE(kelvra_bg_preview_get(p, &out)) << r.name;
		EXPECT_EQ(log.count_containing("background preview ready"), 0u) << r.name;
		kelvra_bg_preview_destroy(&p);
	}

	// One generation produced again and again stays unread: the second
	// production of it never happened, so nothing is behind it.
	kelvra_bg_preview *p = kelvra_bg_preview_create(d.device, d.context);
	kvb_dp_background_preview out = {};
	for (int i = 0; i < 5; i++) {
		kelvra_bg_preview_produce(p, d.monitor, 0, 0, 64, 64, d.mw, d.mh, 7);
		Sleep(10);
	}
	EXPECT_FALSE(kelvra_bg_preview_get(p, &out)) << "a single generation is never published";
	kelvra_bg_preview_produce(p, d.monitor, 0, 0, 64, 64, d.mw, d.mh, 8);
	uint64_t generation = 8;
	ASSERT_TRUE(produce_until_published(p, d, 0, 0, 64, 64, &out, &generation));
	EXPECT_GE(out.capture_generation, 7u);
	kelvra_bg_preview_destroy(&p);
}

} // namespace
