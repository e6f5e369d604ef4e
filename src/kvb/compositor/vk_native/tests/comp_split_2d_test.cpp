// The output-device split's 2D content on a plain D3D11 device (wined3d over
// llvmpipe) standing for the scanout device: the mask raster's pixels and
// reuse, the DP views of a plane (hand-over, cache, copies and skips, format
// and allocation warnings), the Local2D composite over a woven back buffer
// and its bails, the zone masks through a scripted display processor, the
// HUD image, and the plane operations without a bridge (the test platform
// cannot create one: its refusals are the bridge's own tests).
#include "comp_split_2d.h"

#include "comp_d3d11_output_composite.h"
#include "d3d11_test_device.h"
#include "log_capture.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using d3d11_test::com_ref;
using d3d11_test::rgba8;

const char k_wide[] = "\xe2\x80\x94";

// A zero-filled split record with a D3D11 device as its scanout device.
struct split_fixture : ::testing::Test
{
	// The device pair is built when the fixture is constructed, before SetUp runs; SetUp stops the
	// test if no device could be made.
	d3d11_test::device_pair dev = d3d11_test::make_device();
	// calloc zero-fills the record, so every pointer, counter and once-flag starts at null or 0.
	// Each split function is therefore tested with nothing set but the scanout device, and the
	// record must be returned with std::free.
	comp_vk_split *s = static_cast<comp_vk_split *>(std::calloc(1, sizeof(comp_vk_split)));

	void
	SetUp() override
	{
		ASSERT_TRUE(dev.device);
		// Both pointers are borrowed from dev without a reference of their own. TearDown releases
		// the record's contents while dev is still a live member, so they stay valid.
		s->scanout_device = dev.device.get();
		s->scanout_context = dev.context.get();
	}

	void
	TearDown() override
	{
		// The 2D resources and both view caches hold COM objects inside the record, so they are
		// released before the memory is freed; freeing first would leak them.
		split_2d_release(s);
		comp_split_view_cache_release(&s->backdrop_view);
		comp_split_view_cache_release(&s->zone_view);
		std::free(s);
	}

	// The bytes of an R8 texture, row after row.
	std::vector<uint8_t>
	read_r8(ID3D11Texture2D *tex)
	{
		// A default-usage texture cannot be mapped for CPU reads, so the bytes go through a
		// staging copy with the same size and format.
		D3D11_TEXTURE2D_DESC td;
		tex->GetDesc(&td);
		td.Usage = D3D11_USAGE_STAGING;
		td.BindFlags = 0;
		td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		td.MiscFlags = 0;
		com_ref<ID3D11Texture2D> staging;
		EXPECT_TRUE(SUCCEEDED(dev.device->CreateTexture2D(&td, nullptr, staging.put())));
		// The vector is sized before the staging check, so a failed copy still returns zeros of
		// the full length and callers' indexing stays in range.
		std::vector<uint8_t> out(td.Width * td.Height);
		if (!staging) {
			return out;
		}
		dev.context->CopyResource(staging.get(), tex);
		D3D11_MAPPED_SUBRESOURCE m = {};
		EXPECT_TRUE(SUCCEEDED(dev.context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m)));
		for (uint32_t y = 0; y < td.Height; y++) {
			// Rows are copied one at a time because RowPitch may exceed the width. With width 16
			// and a pitch of 64, for example, 16 bytes are taken from each 64-byte row, one byte
			// per R8 pixel.
			std::memcpy(&out[y * td.Width], static_cast<const uint8_t *>(m.pData) + y * m.RowPitch, td.Width);
		}
		dev.context->Unmap(staging.get(), 0);
		return out;
	}

	uint8_t
	mask_at(uint32_t x, uint32_t y)
	{
		// Reads back the whole raster on every call and indexes it by the record's current mask
		// width, so the result tracks a resize.
		return read_r8(s->mask_srv_texture)[y * s->mask_width + x];
	}

	ID3D11Texture2D *
	texture_of(ID3D11ShaderResourceView *view)
	{
		com_ref<ID3D11Resource> res;
		view->GetResource(res.put());
		com_ref<ID3D11Texture2D> tex;
		res->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void **>(tex.put()));
		// The com_ref drops its reference on return; the raw pointer stays usable only as long as
		// the view holds the texture.
		return tex.get(); // the view keeps it alive
	}
};

/*
 * Mask raster.
 */

struct probe
{
	uint32_t x, y;
	int value;
};

using SplitMaskRaster = split_fixture;

TEST_F(SplitMaskRaster, PixelsPerKind)
{
	// One radius, passed with a rectangle count of 1.
	const float radius4[] = {4.0f};
	struct row
	{
		const char *label;
		uint32_t kind;
		comp_vk_split_rect rect;
		const float *radii;
		std::vector<probe> probes;
	};
	// Punch-out (kind 1) writes 0 inside the rectangle and 255 outside; rectangles (kind 2) write
	// the reverse. For {4, 2, 8, 4} the inside runs over x 4..11 and y 2..5, hence 0 at (11,5) and
	// 255 at (12,5) and at (4,6). The clipped {-2, -2, 6, 6} keeps only x and y 0..3.
	const row rows[] = {
	    {"punch-out", 1, {4, 2, 8, 4}, nullptr, {{0, 0, 255}, {4, 2, 0}, {11, 5, 0}, {12, 5, 255}, {4, 6, 255}}},
	    {"rectangles, clipped at the raster's corner", 2, {-2, -2, 6, 6}, nullptr,
	     {{0, 0, 255}, {3, 3, 255}, {4, 3, 0}, {4, 4, 0}, {15, 7, 0}}},
	    // Radius 4: two steps of 2 pixels; the 16x8 rectangle stops
	    // shrinking at 3 pixels, the rectangle's own edge stays 0.
	    {"feathered", 3, {0, 0, 16, 8}, radius4,
	     {{1, 1, 0}, {2, 2, 128}, {13, 4, 128}, {3, 3, 255}, {12, 4, 255}, {0, 4, 0}}},
	    {"feathered without radii fills the rectangle", 3, {2, 2, 4, 4}, nullptr,
	     {{2, 2, 255}, {5, 5, 255}, {6, 6, 0}, {1, 1, 0}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// The rows share the record, so each one draws over the previous raster at the same 16x8
		// size.
		ASSERT_TRUE(comp_vk_split_raster_mask(s, r.kind, &r.rect, r.radii, 1, 16, 8));
		EXPECT_EQ(s->current_mask_view, s->mask_srv);
		EXPECT_EQ(s->mask_kind, r.kind);
		const std::vector<uint8_t> px = read_r8(s->mask_srv_texture);
		for (const probe &p : r.probes) {
			// 16 is the raster width; the tolerance of 1 absorbs rounding in the feathered ramp,
			// such as 128 against 127.
			EXPECT_NEAR(px[p.y * 16 + p.x], p.value, 1) << "at " << p.x << "," << p.y;
		}
	}
}

TEST_F(SplitMaskRaster, RedrawnOnlyWhenItsInputsChange)
{
	const comp_vk_split_rect r = {2, 2, 4, 4};
	const float radius[] = {2.0f};
	ASSERT_TRUE(comp_vk_split_raster_mask(s, 3, &r, radius, 1, 16, 8));
	// Kept to show that redraws at an unchanged size reuse the same view and texture.
	ID3D11ShaderResourceView *view = s->mask_srv;

	// Mark the copy: a raster that is not drawn again keeps the mark.
	const std::vector<uint8_t> mark(16 * 8, 0x55);
	// Overwrites the whole 16x8 raster from the CPU with 0x55, a value no raster in these rows
	// produces, using a 16-byte row pitch.
	auto marked = [&] {
		dev.context->UpdateSubresource(s->mask_srv_texture, 0, nullptr, mark.data(), 16, 0);
	};
	struct row
	{
		const char *label;
		uint32_t kind;
		comp_vk_split_rect rect;
		float radius;
		uint32_t w, h;
		bool redrawn;
	};
	// Each row is compared with the inputs of the row before it, so their order is part of the
	// test. A kind-2 raster does not use the radius, so changing only the radius (row 6) does not
	// redraw.
	const row rows[] = {
	    {"same inputs", 3, {2, 2, 4, 4}, 2.0f, 16, 8, false},
	    {"another radius", 3, {2, 2, 4, 4}, 4.0f, 16, 8, true},
	    {"same again", 3, {2, 2, 4, 4}, 4.0f, 16, 8, false},
	    {"a moved rectangle", 3, {3, 2, 4, 4}, 4.0f, 16, 8, true},
	    {"another kind", 2, {3, 2, 4, 4}, 4.0f, 16, 8, true},
	    {"rectangles ignore the radius", 2, {3, 2, 4, 4}, 9.0f, 16, 8, false},
	    {"another size", 2, {3, 2, 4, 4}, 9.0f, 32, 8, true},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.label);
		// The mark buffer holds a 16x8 image, so it is written only while the texture is still 16
		// wide. That holds before every call here, including the one that resizes to 32.
		if (s->mask_width == 16) {
			marked();
		}
		const float radii[] = {c.radius};
		ASSERT_TRUE(comp_vk_split_raster_mask(s, c.kind, &c.rect, radii, 1, c.w, c.h));
		EXPECT_EQ(s->current_mask_view, s->mask_srv);
		if (c.w == 16) {
			EXPECT_EQ(s->mask_srv, view) << "the same size keeps the textures";
			// (0,0) lies outside every rectangle in these rows, so a fresh raster leaves 0 there,
			// while a skipped redraw leaves the 0x55 mark.
			EXPECT_EQ(mask_at(0, 0) == 0x55, !c.redrawn);
		} else {
			EXPECT_EQ(s->mask_width, c.w);
			// At 32x8 the old textures cannot serve. (31,7) is outside the rectangle and reads 0
			// only from a raster drawn at the new width.
			EXPECT_EQ(mask_at(31, 7), 0) << "a new size draws a new raster";
		}
	}
}

TEST_F(SplitMaskRaster, NoMaskAndTheRectangleLimit)
{
	const comp_vk_split_rect r = {0, 0, 4, 4};
	// A valid raster is in force first, so each failing call is seen to drop the current view
	// rather than leave it unset.
	ASSERT_TRUE(comp_vk_split_raster_mask(s, 2, &r, nullptr, 1, 16, 8));
	struct row
	{
		const char *label;
		uint32_t kind;
		const comp_vk_split_rect *rects;
		uint32_t count, w, h;
	};
	const row rows[] = {
	    {"kind 0", 0, &r, 1, 16, 8},
	    {"no rectangles", 2, nullptr, 1, 16, 8},
	    {"count 0", 2, &r, 0, 16, 8},
	    {"zero height", 2, &r, 1, 16, 0},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.label);
		// Made again before every row because the failing call of the previous row cleared it.
		ASSERT_TRUE(comp_vk_split_raster_mask(s, 2, &r, nullptr, 1, 16, 8));
		EXPECT_FALSE(comp_vk_split_raster_mask(s, c.kind, c.rects, nullptr, c.count, c.w, c.h));
		EXPECT_EQ(s->current_mask_view, nullptr);
	}

	// 200 one-pixel rectangles along a row: the first 128 are drawn.
	std::vector<comp_vk_split_rect> many;
	// One-pixel rectangles at x 0..199 on row 0 of a 256x2 raster.
	for (int i = 0; i < 200; i++) {
		many.push_back({i, 0, 1, 1});
	}
	ASSERT_TRUE(comp_vk_split_raster_mask(s, 2, many.data(), nullptr, 200, 256, 2));
	// Only 128 rectangles are kept, so x 127 is lit and x 128, the 129th rectangle, stays 0.
	EXPECT_EQ(s->mask_rect_count, 128u);
	EXPECT_EQ(mask_at(127, 0), 255);
	EXPECT_EQ(mask_at(128, 0), 0);
}

TEST_F(SplitMaskRaster, AllocationFailureStaysOffForTheSession)
{
	log_capture log;
	const comp_vk_split_rect r = {0, 0, 4, 4};
	// A width the device refuses to allocate.
	EXPECT_FALSE(comp_vk_split_raster_mask(s, 2, &r, nullptr, 1, 40000, 8));
	EXPECT_EQ(s->current_mask_view, nullptr);
	EXPECT_EQ(s->mask_srv, nullptr);
	// The failure is remembered in the record, so a size that would fit is also refused.
	EXPECT_FALSE(comp_vk_split_raster_mask(s, 2, &r, nullptr, 1, 16, 8)) << "the raster stays off";
	EXPECT_EQ(log.count_containing("#918 VK-1b: the out-device mask raster (40000x8) could not be allocated 0x"), 1u);
	// The second call neither retries the allocation nor logs again; only the first failure's
	// line, with its HRESULT after "0x", is present.
	EXPECT_EQ(log.count_containing("could not be allocated"), 1u);
}

/*
 * DP views.
 */

struct SplitDpView : split_fixture
{
	// A 64x64 BGRA plane whose pixel (x, y) holds x*4 and y*4 in its first two bytes, so a copied
	// pixel shows where it came from.
	com_ref<ID3D11Texture2D> plane_tex;
	com_ref<ID3D11ShaderResourceView> plane;

	void
	SetUp() override
	{
		split_fixture::SetUp();
		plane_tex = d3d11_test::make_texture(dev.device.get(), 64, 64, DXGI_FORMAT_B8G8R8A8_UNORM,
		                                     D3D11_BIND_SHADER_RESOURCE,
		                                     [](uint32_t x, uint32_t y) { return rgba8{(int)x * 4, (int)y * 4, 7, 255}; });
		plane = d3d11_test::make_srv(dev.device.get(), plane_tex.get());
	}

	ID3D11ShaderResourceView *
	view(ID3D11ShaderResourceView *p, uint64_t key, uint32_t w, uint32_t h, uint32_t fmt = 87)
	{
		// Always the backdrop cache under the "backdrop publish" label. Format 87 is what the
		// D3D11 profile asks for with these BGRA planes, so no format warning arises.
		return split_plane_dp_view(s, &s->backdrop_view, p, key, w, h, fmt, "backdrop publish");
	}
};

TEST_F(SplitDpView, HandOverCacheAndCounters)
{
	struct row
	{
		const char *label;
		uint64_t key;
		uint32_t w, h;
		bool plane_itself;
		uint64_t copies, skips, bytes;
	};
	// The counters are running totals on the record, so each row expects the sum so far. A 32x16
	// copy counts 4*32*16 = 2048 bytes. The 100x80 view counts its full 32000 bytes even though
	// the plane supplies only 64x64 of them.
	const row rows[] = {
	    {"the plane's own size", 1, 64, 64, true, 0, 0, 0},
	    {"a smaller view is copied", 1, 32, 16, false, 1, 0, 4 * 32 * 16},
	    {"the same source is a skip", 1, 32, 16, false, 1, 1, 4 * 32 * 16},
	    {"a new source is copied again", 2, 32, 16, false, 2, 1, 2 * 4 * 32 * 16},
	    {"a larger view copies what the plane has", 3, 100, 80, false, 3, 1, 2 * 4 * 32 * 16 + 4 * 100 * 80},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ID3D11ShaderResourceView *v = view(plane.get(), r.key, r.w, r.h);
		ASSERT_NE(v, nullptr);
		// Only a request for the plane's exact size hands back the plane itself, and that counts
		// no copy.
		EXPECT_EQ(v == plane.get(), r.plane_itself);
		EXPECT_EQ(s->sideband_copies, r.copies);
		EXPECT_EQ(s->sideband_skips, r.skips);
		EXPECT_EQ(s->sideband_bytes, r.bytes);
		if (r.plane_itself) {
			continue;
		}
		EXPECT_EQ(v, s->backdrop_view.view);
		D3D11_TEXTURE2D_DESC td;
		texture_of(v)->GetDesc(&td);
		EXPECT_EQ(td.Width, r.w);
		EXPECT_EQ(td.Height, r.h);
		const std::vector<rgba8> px = d3d11_test::read_back(dev.device.get(), dev.context.get(), texture_of(v));
		// Probes the last pixel the plane actually has: min(w, 64) - 1. For the 100x80 view that
		// is (63,63), which must read (252, 252, 7, 255).
		const uint32_t x = (r.w < 64 ? r.w : 64) - 1;
		const uint32_t y = (r.h < 64 ? r.h : 64) - 1;
		// A tolerance of 0: the copy must be exact, with no filtering.
		EXPECT_TRUE(d3d11_test::near_rgba(px[y * r.w + x], rgba8{(int)x * 4, (int)y * 4, 7, 255}, 0));
		EXPECT_TRUE(d3d11_test::near_rgba(px[0], rgba8{0, 0, 7, 255}, 0));
	}
	// A null plane and a zero width each give no view.
	EXPECT_EQ(view(nullptr, 4, 32, 16), nullptr);
	EXPECT_EQ(view(plane.get(), 4, 0, 16), nullptr);
}

TEST_F(SplitDpView, APlaneOfAnotherFormatIsCopiedInItsOwnAndWarnsOncePerCache)
{
	log_capture log;
	// An R8 plane whose byte at column x equals x.
	com_ref<ID3D11Texture2D> mask_tex = d3d11_test::make_texture(
	    dev.device.get(), 32, 32, DXGI_FORMAT_R8_UNORM, D3D11_BIND_SHADER_RESOURCE,
	    [](uint32_t x, uint32_t) { return rgba8{(int)x, 0, 0, 0}; });
	com_ref<ID3D11ShaderResourceView> mask = d3d11_test::make_srv(dev.device.get(), mask_tex.get());

	// At the requested size there is no copy, so no format mismatch is reported.
	EXPECT_EQ(view(mask.get(), 1, 32, 32), mask.get()) << "the requested size: handed over as it is";
	EXPECT_EQ(log.count_containing("DP-view format"), 0u);

	// The copy is made in the plane's R8 format, not the requested 87.
	ID3D11ShaderResourceView *v = view(mask.get(), 1, 16, 16);
	ASSERT_NE(v, nullptr);
	D3D11_TEXTURE2D_DESC td;
	texture_of(v)->GetDesc(&td);
	EXPECT_EQ(td.Format, DXGI_FORMAT_R8_UNORM);
	// Byte 15 of row 0 comes from column 15 of the source.
	EXPECT_EQ(read_r8(texture_of(v))[15], 15);
	ASSERT_NE(view(mask.get(), 2, 16, 16), nullptr);
	// 0x57 and 0x3d are 87 and 61 in hex. A second copy under a new key does not warn again, so
	// the line is counted once.
	EXPECT_EQ(log.count(std::string("backdrop publish: DP-view format 0x57 requested but the plane is 0x3d ") + k_wide +
	                    " using the plane's, because a cross-family CopySubresourceRegion is silently dropped (#1178)"),
	          1u);

	// The other cache warns once of its own.
	ASSERT_NE(split_plane_dp_view(s, &s->zone_view, mask.get(), 1, 8, 8, 87, "zone-mask publish"), nullptr);
	EXPECT_EQ(log.count_containing("zone-mask publish: DP-view format 0x57"), 1u);

	// A cache made from the 4-byte plane is made again for the R8 one.
	ASSERT_NE(view(plane.get(), 3, 16, 16), nullptr);
	texture_of(s->backdrop_view.view)->GetDesc(&td);
	EXPECT_EQ(td.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
	ASSERT_NE(view(mask.get(), 4, 16, 16), nullptr);
	texture_of(s->backdrop_view.view)->GetDesc(&td);
	EXPECT_EQ(td.Format, DXGI_FORMAT_R8_UNORM);
}

TEST_F(SplitDpView, AllocationFailureDegradesThatSidebandForTheSession)
{
	log_capture log;
	// The 40000-wide view cannot be allocated.
	EXPECT_EQ(view(plane.get(), 1, 40000, 8), nullptr);
	EXPECT_EQ(log.count_containing("backdrop publish: DP-view alloc (40000x8) failed 0x"), 1u);
	EXPECT_EQ(log.count_containing(std::string(k_wide) + " that sideband degrades for this session (#918)"), 1u);
	// The backdrop cache stays off for later calls even at a size that fits, and it neither logs
	// again nor counts a copy.
	EXPECT_EQ(view(plane.get(), 2, 16, 16), nullptr) << "the sideband stays off";
	EXPECT_EQ(log.count_containing("DP-view alloc"), 1u);
	EXPECT_EQ(s->sideband_copies, 0u);
	// The zone cache keeps its own state and still copies.
	EXPECT_NE(split_plane_dp_view(s, &s->zone_view, plane.get(), 1, 16, 16, 87, "zone-mask publish"), nullptr)
	    << "the other sideband is unaffected";
}

// The D3D11 compositor's profile on the same device: a failed allocation
// is logged once and tried again at the next weave, a zero source key is
// copied every time, and the bytes count the copy format's pixel size.
TEST_F(SplitDpView, TheD3D11ProfileRetriesAndCountsByFormat)
{
	log_capture log;
	// A local cache and counters, passed through the tally pointers, so the record's counters are
	// not involved.
	comp_split_view_cache cache = {};
	uint64_t copies = 0, skips = 0, bytes = 0;
	const comp_split_sideband_tally tally = {&copies, &skips, &bytes};
	com_ref<ID3D11Texture2D> mask_tex = d3d11_test::make_texture(
	    dev.device.get(), 32, 32, DXGI_FORMAT_R8_UNORM, D3D11_BIND_SHADER_RESOURCE,
	    [](uint32_t x, uint32_t) { return rgba8{(int)x, 0, 0, 0}; });
	com_ref<ID3D11ShaderResourceView> mask = d3d11_test::make_srv(dev.device.get(), mask_tex.get());
	auto d3d11_view = [&](uint64_t key, uint32_t w, uint32_t h, uint32_t fmt) {
		// R8 rows (format 61) copy from the R8 mask and all others from the BGRA plane, so the
		// requested format always matches the source.
		ID3D11ShaderResourceView *p = fmt == DXGI_FORMAT_R8_UNORM ? mask.get() : plane.get();
		return comp_split_plane_view(&comp_split_profile_d3d11, dev.device.get(), dev.context.get(), &cache, p, key,
		                             w, h, fmt, "2D-under backdrop", &tally);
	};
	struct row
	{
		const char *label;
		uint64_t key;
		uint32_t w, h, fmt;
		bool made;
		uint64_t copies, skips, bytes;
	};
	// Cumulative rows. Unlike the split's own caches, the failed allocation does not switch the
	// cache off. Key 0 never matches, so it copies every time. Key 2 copies once, because the
	// cache held key 0, and then skips. The R8 row adds 8*8 = 64 bytes at one byte a pixel.
	const row rows[] = {
	    {"an allocation that fails", 1, 40000, 8, 87, false, 0, 0, 0},
	    {"is tried again next time", 1, 16, 16, 87, true, 1, 0, 4 * 16 * 16},
	    {"a zero key is copied again", 0, 16, 16, 87, true, 2, 0, 2 * 4 * 16 * 16},
	    {"and again", 0, 16, 16, 87, true, 3, 0, 3 * 4 * 16 * 16},
	    {"a non-zero key that matches is a skip", 2, 16, 16, 87, true, 4, 0, 4 * 4 * 16 * 16},
	    {"the same key again", 2, 16, 16, 87, true, 4, 1, 4 * 4 * 16 * 16},
	    {"an R8 mask counts 1 byte a pixel", 3, 8, 8, 61, true, 5, 1, 4 * 4 * 16 * 16 + 8 * 8},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ID3D11ShaderResourceView *v = d3d11_view(r.key, r.w, r.h, r.fmt);
		EXPECT_EQ(v != nullptr, r.made);
		EXPECT_EQ(copies, r.copies);
		EXPECT_EQ(skips, r.skips);
		EXPECT_EQ(bytes, r.bytes);
	}
	EXPECT_EQ(log.count_containing("2D-under backdrop: DP-view alloc (40000x8) failed 0x"), 1u);
	// The retry fails again without a second log line.
	EXPECT_EQ(d3d11_view(4, 40000, 8, 87), nullptr);
	EXPECT_EQ(log.count_containing("DP-view alloc"), 1u) << "logged once per cache";
	EXPECT_EQ(log.count_containing("DP-view format"), 0u) << "the D3D11 profile asks in its planes' format";
	// Releasing leaves both pointers null, so the cache can be reused or released again.
	comp_split_view_cache_release(&cache);
	EXPECT_EQ(cache.view, nullptr);
	EXPECT_EQ(cache.texture, nullptr);
}

// The DP's input crop, as each profile makes it: the content's top-left box
// copied into a kept texture, made again when the box or the source format
// changes; the D3D11 profile logs what it makes and what it cannot.
TEST_F(SplitDpView, TheCropKeepsItsTextureUntilBoxOrFormatChange)
{
	com_ref<ID3D11Texture2D> rgba_tex = d3d11_test::make_texture(
	    dev.device.get(), 64, 64, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE,
	    [](uint32_t x, uint32_t y) { return rgba8{(int)x * 4, (int)y * 4, 9, 255}; });
	com_ref<ID3D11ShaderResourceView> rgba = d3d11_test::make_srv(dev.device.get(), rgba_tex.get());
	// Both profiles run the same steps, each with its own log capture and a fresh crop.
	for (const comp_split_profile *profile : {&comp_split_profile_vk, &comp_split_profile_d3d11}) {
		SCOPED_TRACE(profile == &comp_split_profile_vk ? "vk" : "d3d11");
		log_capture log;
		comp_split_crop crop = {};
		struct step
		{
			const char *label;
			ID3D11ShaderResourceView *source;
			uint32_t w, h;
			bool copied, new_texture;
			DXGI_FORMAT format;
		};
		// The steps build on each other: a texture is kept or made again according to the previous
		// step's box and format.
		const step steps[] = {
		    {"the source's own size is handed over", plane.get(), 64, 64, false, false, DXGI_FORMAT_UNKNOWN},
		    {"a smaller box is copied", plane.get(), 32, 16, true, true, DXGI_FORMAT_B8G8R8A8_UNORM},
		    {"the same box keeps the texture", plane.get(), 32, 16, true, false, DXGI_FORMAT_B8G8R8A8_UNORM},
		    {"another box makes it again", plane.get(), 20, 10, true, true, DXGI_FORMAT_B8G8R8A8_UNORM},
		    {"another source format makes it again", rgba.get(), 20, 10, true, true, DXGI_FORMAT_R8G8B8A8_UNORM},
		};
		ID3D11Texture2D *last = nullptr;
		for (const step &st : steps) {
			SCOPED_TRACE(st.label);
			// Starts at the opposite of the expected value, so the check shows the function wrote
			// it.
			bool copied = !st.copied;
			ID3D11ShaderResourceView *out = comp_split_crop_view(profile, dev.device.get(), dev.context.get(), &crop,
			                                                     st.source, st.w, st.h, &copied);
			EXPECT_EQ(copied, st.copied);
			if (!st.copied) {
				EXPECT_EQ(out, st.source);
				continue;
			}
			ASSERT_EQ(out, crop.view);
			// A changed pointer is read as a new texture. The extra reference taken below keeps
			// the old pointer from being reused for a new texture.
			EXPECT_EQ(crop.texture != last, st.new_texture);
			if (last != nullptr) {
				last->Release();
			}
			last = crop.texture;
			last->AddRef(); // so that a new texture cannot take the old address
			D3D11_TEXTURE2D_DESC td;
			crop.texture->GetDesc(&td);
			EXPECT_EQ(td.Width, st.w);
			EXPECT_EQ(td.Height, st.h);
			EXPECT_EQ(td.Format, st.format);
			const std::vector<rgba8> px = d3d11_test::read_back(dev.device.get(), dev.context.get(), crop.texture);
			const uint32_t x = st.w - 1;
			const uint32_t y = st.h - 1;
			// The blue byte tells the sources apart: 7 for the BGRA plane, 9 for the RGBA one.
			const int blue = st.source == rgba.get() ? 9 : 7;
			// The crop is the top-left box, so its last pixel (w-1, h-1) must hold the source
			// pixel at that same position.
			EXPECT_TRUE(d3d11_test::near_rgba(px[y * st.w + x], rgba8{(int)x * 4, (int)y * 4, blue, 255}, 0));
		}
		// Drops the test's own extra reference to the last crop texture.
		if (last != nullptr) {
			last->Release();
		}
		// A crop that cannot be made: the source is handed over as it is, and
		// the D3D11 profile says why.
		bool copied = true;
		EXPECT_EQ(comp_split_crop_view(profile, dev.device.get(), dev.context.get(), &crop, plane.get(), 40000, 8,
		                               &copied),
		          plane.get());
		EXPECT_FALSE(copied);
		// The failed crop also drops the 20x10 texture it held before.
		EXPECT_EQ(crop.texture, nullptr);
		// Only a profile whose crop_logged is set reports the failed texture.
		EXPECT_EQ(log.count_containing("Failed to create DP input texture 40000x8: 0x"),
		          profile->crop_logged ? 1u : 0u);
		comp_split_crop_release(&crop);
		EXPECT_EQ(crop.texture, nullptr);
		EXPECT_EQ(crop.view, nullptr);
	}
}

/*
 * Local2D composite.
 */

struct SplitComposite : split_fixture
{
	com_ref<ID3D11Texture2D> back_buffer;
	com_ref<ID3D11Texture2D> twod_tex;
	com_ref<ID3D11ShaderResourceView> twod;
	com_ref<ID3D11Texture2D> authored_tex;
	com_ref<ID3D11ShaderResourceView> authored;

	void
	SetUp() override
	{
		split_fixture::SetUp();
		// The output composite unit is made up front, so these tests do not depend on
		// stage_local2d creating it.
		ASSERT_EQ(comp_d3d11_outcomp_create(dev.device.get(), dev.context.get(), &s->outcomp), KVB_SUCCESS);
		// The 2D plane is solid green at the back buffer's size.
		twod_tex = d3d11_test::make_texture(dev.device.get(), 64, 32, DXGI_FORMAT_B8G8R8A8_UNORM,
		                                    D3D11_BIND_SHADER_RESOURCE,
		                                    [](uint32_t, uint32_t) { return rgba8{0, 255, 0, 255}; });
		twod = d3d11_test::make_srv(dev.device.get(), twod_tex.get());
		// Authored mask: 3D (1) on the top half.
		authored_tex = d3d11_test::make_texture(dev.device.get(), 64, 32, DXGI_FORMAT_R8_UNORM,
		                                        D3D11_BIND_SHADER_RESOURCE,
		                                        [](uint32_t, uint32_t y) { return rgba8{y < 16 ? 255 : 0, 0, 0, 0}; });
		authored = d3d11_test::make_srv(dev.device.get(), authored_tex.get());
		new_back_buffer();
	}

	// The woven image: all blue.
	void
	new_back_buffer()
	{
		// The composite draws into this texture, so it needs the render-target binding, and each
		// case starts from a fresh all-blue image.
		back_buffer = d3d11_test::make_texture(dev.device.get(), 64, 32, DXGI_FORMAT_B8G8R8A8_UNORM,
		                                       D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
		                                       [](uint32_t, uint32_t) { return rgba8{255, 0, 0, 255}; });
	}

	rgba8
	pixel(uint32_t x, uint32_t y)
	{
		// Reads back the whole 64-wide image on every call.
		return d3d11_test::read_back(dev.device.get(), dev.context.get(), back_buffer.get())[y * 64 + x];
	}

	static comp_xbridge_frame_meta
	frame(uint32_t selector, uint32_t flags)
	{
		// A Local2D frame in mask-lerp mode whose region and destination both cover the 64x32 back
		// buffer; the callers choose the mask selector and plane flags.
		comp_xbridge_frame_meta m = {};
		m.local2d_present = 1;
		m.composite_mode = COMP_D3D11_OUTCOMP_MASK_LERP;
		m.mask_selector_plus1 = selector;
		m.opaque_present = 1;
		m.region_width = 64;
		m.region_height = 32;
		m.dst_width = 64;
		m.dst_height = 32;
		m.plane_flags = flags;
		return m;
	}
};

// rgba8 holds the texture's bytes in memory order, so for a BGRA texture this is blue.
const rgba8 k_weave = {255, 0, 0, 255}; // BGRA bytes: blue
const rgba8 k_twod = {0, 255, 0, 255};  // green

TEST_F(SplitComposite, TheMaskChoosesBetweenWeaveAndLocal2d)
{
	log_capture log;
	// Raster punch-out over the left half: the 2D plane shows there.
	const comp_vk_split_rect left = {0, 0, 32, 32};
	// A punch-out raster writes 0 over the left half, and the 2D plane shows where the mask is 0;
	// where it is 255 the weave stays.
	ASSERT_TRUE(comp_vk_split_raster_mask(s, 1, &left, nullptr, 1, 64, 32));
	comp_xbridge_frame_meta m = frame(COMP_SPLIT_MASK_SEL_RASTER, COMP_XBRIDGE_META_PLANE_LOCAL2D);
	split_composite_frame(s, &m, twod.get(), nullptr, back_buffer.get());
	EXPECT_EQ(s->composites, 1u);
	EXPECT_EQ(s->composite_bails, 0u);
	EXPECT_TRUE(d3d11_test::near_rgba(pixel(5, 5), k_twod));
	EXPECT_TRUE(d3d11_test::near_rgba(pixel(40, 5), k_weave));

	// The authored mask of the slot: 3D on the top half.
	new_back_buffer();
	// The authored mask is used only with both plane flags set and its view passed; its top half
	// is 255, so the weave stays there.
	m = frame(COMP_SPLIT_MASK_SEL_AUTHORED, COMP_XBRIDGE_META_PLANE_LOCAL2D | COMP_XBRIDGE_META_PLANE_MASK);
	split_composite_frame(s, &m, twod.get(), authored.get(), back_buffer.get());
	EXPECT_EQ(s->composites, 2u);
	EXPECT_TRUE(d3d11_test::near_rgba(pixel(5, 5), k_weave));
	EXPECT_TRUE(d3d11_test::near_rgba(pixel(5, 25), k_twod));
	EXPECT_EQ(log.count(std::string("#918 VK-1b: Local2D composite on the SCANOUT device ") + k_wide +
	                    " 64x32 region, mode=0 mask_kind=1"),
	          1u)
	    << "the first composite of the process only";
}

TEST_F(SplitComposite, FramesThatCannotCompositeBailAndKeepTheWovenImage)
{
	const comp_vk_split_rect left = {0, 0, 32, 32};
	const uint32_t L = COMP_XBRIDGE_META_PLANE_LOCAL2D;
	const uint32_t M = COMP_XBRIDGE_META_PLANE_MASK;
	struct row
	{
		const char *label;
		comp_xbridge_frame_meta meta;
		bool raster, with_twod, with_authored;
		uint64_t bails;
	};
	// Frames that differ from a good one in a single field.
	comp_xbridge_frame_meta absent = frame(1, L);
	absent.local2d_present = 0;
	comp_xbridge_frame_meta no_region = frame(1, L);
	no_region.region_width = 0;
	// Each row lacks one input a composite needs; every row counts one bail except a frame with no
	// Local2D in it, which counts nothing.
	const row rows[] = {
	    {"no Local2D in the frame: nothing counted", absent, true, true, false, 0},
	    {"authored mask asked but not carried in the slot", frame(2, L), true, true, true, 1},
	    {"authored mask flagged but no view", frame(2, L | M), true, true, false, 1},
	    {"Local2D plane not current in the slot", frame(1, M), true, true, true, 1},
	    {"no raster in force", frame(1, L), false, true, false, 1},
	    {"no Local2D plane view", frame(1, L), true, false, false, 1},
	    {"empty region", no_region, true, true, false, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		new_back_buffer();
		if (r.raster) {
			ASSERT_TRUE(comp_vk_split_raster_mask(s, 1, &left, nullptr, 1, 64, 32));
		} else {
			// A kind-0 call drops any raster left from the previous row; its false result is
			// expected here.
			comp_vk_split_raster_mask(s, 0, nullptr, nullptr, 0, 64, 32);
		}
		// The bail counter is a running total on the record, so each row checks the difference.
		const uint64_t bails = s->composite_bails;
		split_composite_frame(s, &r.meta, r.with_twod ? twod.get() : nullptr,
		                      r.with_authored ? authored.get() : nullptr, back_buffer.get());
		EXPECT_EQ(s->composite_bails - bails, r.bails);
		EXPECT_EQ(s->composites, 0u);
		// A tolerance of 0 in both halves: a bail must leave the woven image untouched.
		EXPECT_TRUE(d3d11_test::near_rgba(pixel(5, 5), k_weave, 0));
		EXPECT_TRUE(d3d11_test::near_rgba(pixel(5, 25), k_weave, 0));
	}
}

/*
 * Planes without a bridge, the frame description and the NULL split.
 */

using SplitPlanes = split_fixture;

TEST_F(SplitPlanes, WithoutABridgeNothingIsBoundAndLocal2dWarnsOncePerProcess)
{
	log_capture log;
	int handle_stand_in = 0;
	for (int i = 0; i < 2; i++) {
		// Called twice; each time the plane cannot be bound and nothing is marked present.
		comp_vk_split_stage_local2d(s, &handle_stand_in, 1, 64, 64, 1, 0, 0, 64, 64, 64, 64, 0, 0, 64, 64, 0, 1, 0);
		EXPECT_EQ(s->local2d_present, 0);
	}
	// The unit is made before the bind is tried, so it exists even though binding failed.
	EXPECT_NE(s->outcomp, nullptr) << "the output composite unit is made at the first Local2D frame";
	EXPECT_EQ(log.count("#918 VK-1b: output composite unit up on the scanout device"), 1u);
	EXPECT_EQ(log.count(std::string("#918 VK-1b: the Local2D plane could not be bound ") + k_wide +
	                    " 2D content does not composite under the split for this session; the 3D weave is unaffected"),
	          1u);

	// The backdrop bind fails the same way, leaving no bound flag and no recorded size.
	comp_vk_split_bind_backdrop(s, &handle_stand_in, 1, 64, 64, 1, 0, 0, 64, 64, 800, 600);
	EXPECT_EQ(s->backdrop_bound, 0);
	EXPECT_EQ(s->backdrop_width, 0u);
	EXPECT_FALSE(comp_vk_split_bind_authored_mask(s, &handle_stand_in, 3, 64, 64)) << "binding failed";
	EXPECT_EQ(s->authored_mask, 0);
	// A null handle with zero sizes only forgets the authored mask, which succeeds.
	EXPECT_TRUE(comp_vk_split_bind_authored_mask(s, nullptr, 0, 0, 0)) << "forgetting the mask never fails";
}

TEST_F(SplitPlanes, Local2dWithoutItsInputsMakesNoCompositeUnit)
{
	int handle_stand_in = 0;
	// Each call sets one argument of the full call used in the previous test to 0 or null; none of
	// them creates the composite unit.
	comp_vk_split_stage_local2d(s, &handle_stand_in, 1, 64, 64, 1, 0, 0, 64, 64, 0, 64, 0, 0, 64, 64, 0, 1, 0);
	comp_vk_split_stage_local2d(s, nullptr, 1, 64, 64, 1, 0, 0, 64, 64, 64, 64, 0, 0, 64, 64, 0, 1, 0);
	comp_vk_split_stage_local2d(s, &handle_stand_in, 1, 64, 64, 0, 0, 0, 64, 64, 64, 64, 0, 0, 64, 64, 0, 1, 0);
	EXPECT_EQ(s->outcomp, nullptr);
	EXPECT_EQ(s->local2d_present, 0);
}

TEST(SplitLocal2dUnit, AFailedCompositeUnitIsNeverTriedAgain)
{
	// A record whose scanout device is gone: the unit cannot be made.
	log_capture log;
	// Never given a scanout device, so the unit cannot be made.
	comp_vk_split *s = static_cast<comp_vk_split *>(std::calloc(1, sizeof(comp_vk_split)));
	int handle_stand_in = 0;
	for (int i = 0; i < 3; i++) {
		comp_vk_split_stage_local2d(s, &handle_stand_in, 1, 64, 64, 1, 0, 0, 64, 64, 64, 64, 0, 0, 64, 64, 0, 1, 0);
		EXPECT_EQ(s->local2d_present, 0);
		EXPECT_EQ(s->outcomp, nullptr);
	}
	// The failure is kept on the record: three frames try once, log once, and stay without a unit.
	EXPECT_EQ(s->outcomp_failed, 1);
	EXPECT_EQ(log.count(std::string("#918 VK-1b: the output composite unit could not be created on the scanout "
	                                "device ") +
	                    k_wide +
	                    " 2D content does not composite under the split for this session; the 3D weave is unaffected"),
	          1u);
	// Release must cope with a record that holds nothing.
	split_2d_release(s);
	std::free(s);
}

TEST(SplitWithoutASplit, EveryOperationDoesNothing)
{
	const comp_vk_split_rect r = {0, 0, 4, 4};
	int handle_stand_in = 0;
	// Each entry point is called with a null record and must return without effect; those that
	// return a result give false or null.
	comp_vk_split_set_plane_format(nullptr, 28);
	EXPECT_FALSE(comp_vk_split_bind_authored_mask(nullptr, &handle_stand_in, 1, 4, 4));
	comp_vk_split_set_mask_plane_rect(nullptr, 1, 4, 4);
	comp_vk_split_bind_backdrop(nullptr, &handle_stand_in, 1, 4, 4, 1, 0, 0, 4, 4, 4, 4);
	comp_vk_split_stage_local2d(nullptr, &handle_stand_in, 1, 4, 4, 1, 0, 0, 4, 4, 4, 4, 0, 0, 4, 4, 0, 1, 0);
	comp_vk_split_clear_planes(nullptr);
	comp_vk_split_forward_to_bridge(nullptr, 0);
	EXPECT_FALSE(comp_vk_split_raster_mask(nullptr, 2, &r, nullptr, 1, 4, 4));
	comp_vk_split_upload_plane(nullptr, &r, 2, 2, true);
	comp_vk_split_publish_zone_mask(nullptr, 1);
	comp_vk_split_clear_zone_mask(nullptr);
	EXPECT_FALSE(comp_vk_split_zone_dp_supported(nullptr));
	EXPECT_EQ(split_plane_dp_view(nullptr, nullptr, nullptr, 0, 4, 4, 87, "x"), nullptr);
	split_composite(nullptr, 0, false, nullptr);
}

/*
 * Zone masks through a scripted display processor.
 */

struct zone_dp
{
	// The table is the first member, so a pointer to it converts back to the whole zone_dp in
	// from().
	kvb_display_processor_d3d11 table;
	bool answer;
	uint32_t supported;
	bool accept;
	int caps_calls, publish_calls, clear_calls;
	uint32_t caps_size;
	ID3D11ShaderResourceView *mask;
	uint32_t mask_w, mask_h, win_w, win_h;
	int32_t win_x, win_y;
	uint64_t value;
};

zone_dp *
from(kvb_display_processor_d3d11 *dp)
{
	return reinterpret_cast<zone_dp *>(dp);
}

// Counts the query, keeps the caps size it was handed, and fills in a fixed 8x4 grid with a
// 256x128 mask limit; the answer decides the return value.
bool
zone_caps(kvb_display_processor_d3d11 *dp, kvb_dp_zone_caps *caps)
{
	zone_dp *z = from(dp);
	z->caps_calls++;
	z->caps_size = caps->size;
	caps->supported = z->supported;
	caps->grid_columns = 8;
	caps->grid_rows = 4;
	caps->max_mask_width = 256;
	caps->max_mask_height = 128;
	return z->answer;
}

// Records every argument of the last publish so the tests can compare them; accept decides the
// result.
bool
zone_publish(kvb_display_processor_d3d11 *dp,
             ID3D11DeviceContext *,
             ID3D11ShaderResourceView *mask,
             uint32_t mw,
             uint32_t mh,
             int32_t x,
             int32_t y,
             uint32_t w,
             uint32_t h,
             uint64_t value)
{
	zone_dp *z = from(dp);
	z->publish_calls++;
	z->mask = mask;
	z->mask_w = mw;
	z->mask_h = mh;
	z->win_x = x;
	z->win_y = y;
	z->win_w = w;
	z->win_h = h;
	z->value = value;
	return z->accept;
}

// Counts clears and always succeeds.
bool
zone_clear(kvb_display_processor_d3d11 *dp)
{
	from(dp)->clear_calls++;
	return true;
}

struct SplitZones : split_fixture
{
	zone_dp dp = {};
	HWND hwnd = nullptr;

	void
	SetUp() override
	{
		split_fixture::SetUp();
		// The full struct_size exposes all three entries to the split.
		dp.table.struct_size = sizeof(kvb_display_processor_d3d11);
		dp.table.get_zone_caps = zone_caps;
		dp.table.publish_local_zone_mask = zone_publish;
		dp.table.clear_local_zone_mask = zone_clear;
		dp.answer = true;
		dp.supported = 1;
		dp.accept = true;
		// A real window, so that the published window rectangle can be compared with the client
		// area the system reports.
		hwnd = CreateWindowExW(0, L"STATIC", L"split zones", WS_POPUP | WS_VISIBLE, 40, 30, 200, 100, nullptr,
		                       nullptr, GetModuleHandleW(nullptr), nullptr);
		ASSERT_NE(hwnd, nullptr);
		// The record points into this fixture's dp member, which outlives every call made in the
		// test.
		s->dp = &dp.table;
		s->hwnd = hwnd;
	}

	void
	TearDown() override
	{
		// The split is torn down while the window still exists.
		split_fixture::TearDown();
		DestroyWindow(hwnd);
	}
};

TEST_F(SplitZones, SupportIsAskedOnce)
{
	log_capture log;
	struct row
	{
		const char *label;
		bool answer;
		uint32_t supported;
		uint32_t struct_size; // 0: the whole table
		bool want;
		int calls;
	};
	const row rows[] = {
	    {"supported", true, 1, 0, true, 1},
	    {"answered, not supported", true, 0, 0, false, 1},
	    {"not answered", false, 1, 0, false, 1},
	    {"a table without the query", true, 1, (uint32_t)offsetof(kvb_display_processor_d3d11, get_zone_caps), false,
	     0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// The answer is cached on the record, so it is reset for each row to make the split ask
		// again.
		s->zone_support = 0;
		dp.caps_calls = 0;
		dp.answer = r.answer;
		dp.supported = r.supported;
		dp.table.struct_size = r.struct_size != 0 ? r.struct_size : sizeof(kvb_display_processor_d3d11);
		// Three calls with one query show that the answer, positive or negative, is kept.
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(comp_vk_split_zone_dp_supported(s), r.want);
		}
		EXPECT_EQ(dp.caps_calls, r.calls);
		if (r.calls != 0) {
			EXPECT_EQ(dp.caps_size, 52u);
		}
	}
	// Only the supported row logs, and only once, with the grid and mask limits from zone_caps.
	EXPECT_EQ(log.count(std::string("#918 VK-1b: scanout weaver supports local zones ") + k_wide +
	                    " grid 8x4 max_mask 256x128"),
	          1u);

	s->zone_support = 0;
	// With no window, zones are refused even with a full table.
	s->hwnd = nullptr;
	dp.table.struct_size = sizeof(kvb_display_processor_d3d11);
	EXPECT_FALSE(comp_vk_split_zone_dp_supported(s)) << "no window: no zones";
}

TEST_F(SplitZones, TheRectanglesRasterIsPublishedWithTheClientRectangle)
{
	const comp_vk_split_rect r = {0, 0, 8, 8};
	// A kind-2 rectangles raster is the one kind that can be published as a zone mask.
	ASSERT_TRUE(comp_vk_split_raster_mask(s, 2, &r, nullptr, 1, 64, 32));
	comp_vk_split_publish_zone_mask(s, 77);
	ASSERT_EQ(dp.publish_calls, 1);
	EXPECT_EQ(dp.mask, s->mask_srv);
	EXPECT_EQ(dp.mask_w, 64u);
	EXPECT_EQ(dp.mask_h, 32u);
	// The published window is the client area: ClientToScreen of (0,0) gives its screen origin,
	// and the client rectangle, which starts at 0,0, gives its size.
	RECT client;
	GetClientRect(hwnd, &client);
	POINT origin = {0, 0};
	ClientToScreen(hwnd, &origin);
	EXPECT_EQ(dp.win_x, origin.x);
	EXPECT_EQ(dp.win_y, origin.y);
	EXPECT_EQ(dp.win_w, (uint32_t)client.right);
	EXPECT_EQ(dp.win_h, (uint32_t)client.bottom);
	EXPECT_EQ(dp.value, 77u);
	EXPECT_EQ(s->zone_mask_published, 1);

	// The second clear finds nothing published and does not reach the DP.
	comp_vk_split_clear_zone_mask(s);
	comp_vk_split_clear_zone_mask(s);
	EXPECT_EQ(dp.clear_calls, 1) << "cleared only while published";
	EXPECT_EQ(s->zone_mask_published, 0);
}

TEST_F(SplitZones, NothingIsPublishedWithoutAZoneMask)
{
	const comp_vk_split_rect r = {0, 0, 8, 8};
	struct row
	{
		const char *label;
		uint32_t supported;
		uint32_t kind;
		uint8_t authored;
		bool accept;
		int calls;
	};
	// Only a rectangles raster, with zones supported and no authored mask set, reaches publish. A
	// refused publish leaves nothing marked published, so the later clear makes no DP call.
	const row rows[] = {
	    {"punch-out raster", 1, 1, 0, true, 0},
	    {"feathered raster", 1, 3, 0, true, 0},
	    {"an authored mask not carried by any slot", 1, 2, 1, true, 0},
	    {"zones not supported", 0, 2, 0, true, 0},
	    {"the DP refuses the mask", 1, 2, 0, false, 1},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.label);
		// Support and the published flag are reset per row, so each row starts from an unasked,
		// unpublished state.
		s->zone_support = 0;
		s->zone_mask_published = 0;
		dp.supported = c.supported;
		dp.accept = c.accept;
		dp.publish_calls = 0;
		s->authored_mask = c.authored;
		ASSERT_TRUE(comp_vk_split_raster_mask(s, c.kind, &r, nullptr, 1, 64, 32));
		comp_vk_split_publish_zone_mask(s, 1);
		EXPECT_EQ(dp.publish_calls, c.calls);
		EXPECT_EQ(s->zone_mask_published, 0);
		comp_vk_split_clear_zone_mask(s);
		EXPECT_EQ(dp.clear_calls, 0);
	}
}

/*
 * HUD image.
 */

using SplitHud = split_fixture;

TEST_F(SplitHud, ATextureOfTheImageSizeReceivesThePixelsWhenAsked)
{
	// An image of w*h four-byte pixels, every byte v.
	auto image = [](uint32_t w, uint32_t h, uint8_t v) { return std::vector<uint8_t>(w * h * 4, v); };
	auto first_byte = [&] {
		// The first byte of pixel (0,0) shows which image was last uploaded.
		return d3d11_test::read_back(dev.device.get(), dev.context.get(), s->hud_texture)[0][0];
	};
	struct row
	{
		const char *label;
		uint32_t w, h;
		uint8_t value;
		bool pixels, upload;
		bool valid, new_texture;
		int first;
	};
	// Cumulative rows. The first image creates the texture and uploads whatever the flag says. The
	// same size without the flag keeps 10, and with it uploads 30. A new size makes a new texture
	// and uploads 40 regardless. Null pixels clear hud_valid but keep the 20x10 texture and its
	// 40.
	const row rows[] = {
	    {"first image", 30, 10, 10, true, false, true, true, 10},
	    {"same size, not asked", 30, 10, 20, true, false, true, false, 10},
	    {"same size, asked", 30, 10, 30, true, true, true, false, 30},
	    {"new size always uploads", 20, 10, 40, true, false, true, true, 40},
	    {"no pixels", 20, 10, 50, false, true, false, false, 40},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ID3D11Texture2D *before = s->hud_texture;
		const std::vector<uint8_t> px = image(r.w, r.h, r.value);
		comp_vk_split_upload_plane(s, r.pixels ? px.data() : nullptr, r.w, r.h, r.upload);
		// Valid only while the last call brought pixels.
		EXPECT_EQ(s->hud_valid, r.valid ? 1 : 0);
		ASSERT_NE(s->hud_texture, nullptr);
		if (!r.new_texture) {
			EXPECT_EQ(s->hud_texture, before) << "the texture is kept";
		}
		D3D11_TEXTURE2D_DESC td;
		s->hud_texture->GetDesc(&td);
		EXPECT_EQ(td.Width, r.w);
		// The texture is always RGBA8 and as wide as the image.
		EXPECT_EQ(td.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
		EXPECT_EQ(s->hud_width, r.w);
		EXPECT_EQ(first_byte(), r.first);
	}
}

} // namespace
