// The wish mask on Wine's device: which mask pixels a 3D or a flat
// rectangle covers, the mask drawn and read back, no redraw for the same
// rectangles, the zone capabilities asked once, and the watchdog that
// gives up a wish the panel ignores. Each case runs in a fresh process.
#include "comp_d3d11_service_slots_fixture.h"

#include "child_process.h"
#include "log_capture.h"

#include <vector>

using namespace hvn_test;
using namespace hvn_test::slots;

namespace {

// The mask's pixels, row by row.
std::vector<uint8_t>
read_mask(d3d11_service_system *sys, ID3D11ShaderResourceView *view, uint32_t w, uint32_t h)
{
	std::vector<uint8_t> out;
	com_ref<ID3D11Resource> res;
	view->GetResource(res.put());
	D3D11_TEXTURE2D_DESC d = {};
	static_cast<ID3D11Texture2D *>(res.get())->GetDesc(&d);
	d.Usage = D3D11_USAGE_STAGING;
	d.BindFlags = 0;
	d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	com_ref<ID3D11Texture2D> staging;
	if (FAILED(sys->device->CreateTexture2D(&d, nullptr, staging.put()))) {
		return out;
	}
	svc_context_lock g(sys);
	sys->context->CopyResource(staging.get(), res.get());
	D3D11_MAPPED_SUBRESOURCE m = {};
	if (FAILED(sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m))) {
		return out;
	}
	for (uint32_t y = 0; y < h; y++) {
		const uint8_t *row = static_cast<const uint8_t *>(m.pData) + y * m.RowPitch;
		out.insert(out.end(), row, row + w);
	}
	sys->context->Unmap(staging.get(), 0);
	return out;
}

} // namespace

// 3D wins at partial mask pixels, flat only on whole ones: on a 1000 px
// window and a 256 px mask, 0..100 px is mask columns 0-25 as 3D and 0-24
// as flat.
TEST(WishMask, RectanglesMapOutwardFor3DAndInwardForFlat)
{
	struct row
	{
		const char *name;
		svc_rect_i r;
		bool outward;
		bool any;
		svc_mask_rect m;
	};
	const row rows[] = {
	    {"3D, 0..100 of 1000", {0, 0, 100, 100}, true, true, {0, 0, 26, 256}},
	    {"flat, 0..100 of 1000", {0, 0, 100, 100}, false, true, {0, 0, 25, 256}},
	    {"3D clipped to the window", {-50, -10, 100, 2000}, true, true, {0, 0, 13, 256}},
	    {"flat narrower than a mask pixel", {10, 0, 2, 100}, false, false, {}},
	    {"3D narrower than a mask pixel", {10, 0, 2, 100}, true, true, {2, 0, 4, 256}},
	    {"outside the window", {1000, 0, 50, 100}, true, false, {}},
	    {"empty", {5, 5, 0, 10}, true, false, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		svc_mask_rect m = {};
		ASSERT_EQ(svc_wish_map_rect(&r.r, 1000, 100, 256, 256, r.outward, &m), r.any);
		if (r.any) {
			EXPECT_EQ(m.left, r.m.left);
			EXPECT_EQ(m.top, r.m.top);
			EXPECT_EQ(m.right, r.m.right);
			EXPECT_EQ(m.bottom, r.m.bottom);
		}
	}
}

TEST(WishMask, DrawnMaskAndRepublish)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	service s(1);
	ASSERT_TRUE(s.ready);
	d3d11_service_compositor *c = s.clients[0]->c();
	kvb_display_processor_d3d11 *dp = s.mc()->panel_dp;

	// A strip of 3D at the left: columns 0-25 of a 256 x 100 mask.
	const svc_rect_i strip = {0, 0, 100, 100};
	uint32_t mw = 0, mh = 0;
	ID3D11ShaderResourceView *v = service_update_zone_wish_mask(s.sys, c, dp, &strip, 1, nullptr, 0, 1000, 100, &mw, &mh);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(mw, 256u);
	EXPECT_EQ(mh, 100u);
	std::vector<uint8_t> px = read_mask(s.sys, v, mw, mh);
	ASSERT_EQ(px.size(), 256u * 100u);
	EXPECT_EQ(px[25], 255);
	EXPECT_EQ(px[26], 0);
	EXPECT_EQ(px[99 * 256 + 25], 255);
	const uint64_t generation = c->wish_generation;

	// The same rectangles: the same view, no new generation.
	EXPECT_EQ(service_update_zone_wish_mask(s.sys, c, dp, &strip, 1, nullptr, 0, 1000, 100, &mw, &mh), v);
	EXPECT_EQ(c->wish_generation, generation);

	// The whole window in 3D with a flat hole of 0..100 px: columns 0-24
	// flat, 25 and on 3D.
	const svc_rect_i all = {0, 0, 1000, 100};
	const svc_rect_i hole = {0, 20, 100, 50};
	v = service_update_zone_wish_mask(s.sys, c, dp, &all, 1, &hole, 1, 1000, 100, &mw, &mh);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(c->wish_generation, generation + 1);
	px = read_mask(s.sys, v, mw, mh);
	ASSERT_EQ(px.size(), 256u * 100u);
	EXPECT_EQ(px[40 * 256 + 0], 0) << "inside the hole";
	EXPECT_EQ(px[40 * 256 + 24], 0);
	EXPECT_EQ(px[40 * 256 + 25], 255) << "a partial mask pixel stays 3D";
	EXPECT_EQ(px[10 * 256 + 0], 255) << "above the hole";
	EXPECT_EQ(px[80 * 256 + 0], 255) << "below the hole";

	// Nothing to draw without 3D rectangles or a window.
	EXPECT_EQ(service_update_zone_wish_mask(s.sys, c, dp, nullptr, 0, nullptr, 0, 1000, 100, &mw, &mh), nullptr);
	EXPECT_EQ(service_update_zone_wish_mask(s.sys, c, dp, &strip, 1, nullptr, 0, 0, 100, &mw, &mh), nullptr);
}

// The capabilities' mask size bounds the mask; they are asked once.
TEST(WishMask, ZoneCapabilitiesAskedOnce)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	fake_dp_script script;
	script.zones_supported = 1;
	script.zone_max_mask_width = 64;
	script.zone_max_mask_height = 32;
	service s(1, {false, true}, script);
	ASSERT_TRUE(s.ready);
	d3d11_service_compositor *c = s.clients[0]->c();
	kvb_display_processor_d3d11 *dp = s.mc()->panel_dp;
	ASSERT_NE(svc_dp_zone_caps_cached(c, dp), nullptr);
	ASSERT_NE(svc_dp_zone_caps_cached(c, dp), nullptr);
	EXPECT_EQ(fake_dp().zone_caps_queries, 1u);
	const svc_rect_i strip = {0, 0, 100, 100};
	uint32_t mw = 0, mh = 0;
	ASSERT_NE(service_update_zone_wish_mask(s.sys, c, dp, &strip, 1, nullptr, 0, 1000, 100, &mw, &mh), nullptr);
	EXPECT_EQ(mw, 64u);
	EXPECT_EQ(mh, 32u);
}

// The watchdog acts only for a one-cell zone grid: after 120 accepted
// publications with the panel still 2D the wish is rejected, withdrawn and
// replaced by the whole-panel 3D request; with a 2 x 1 grid it never fires.
TEST(WishMask, WatchdogOnlyWithAOneByOneGrid)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	struct row
	{
		const char *name;
		uint32_t grid_columns;
		int32_t reported_3d;
		bool fires;
	};
	const row rows[] = {
	    {"1x1, panel stays 2D", 1, 0, true},
	    {"1x1, panel went 3D", 1, 1, false},
	    {"2x1", 2, 0, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture logs;
		fake_dp_script script;
		script.zones_supported = 1;
		script.zone_grid_columns = r.grid_columns;
		script.reported_3d = r.reported_3d;
		service s(1, {false, true}, script);
		ASSERT_TRUE(s.ready);
		d3d11_service_compositor *c = s.clients[0]->c();
		kvb_display_processor_d3d11 *dp = s.mc()->panel_dp;
		ASSERT_NE(svc_dp_zone_caps_cached(c, dp), nullptr);
		c->wish_published = true;
		const svc_rect_i strip = {0, 0, 100, 100};
		const svc_rect_i over = {0, 0, 200, 200};
		// A wish whose 3D is all covered by flat asks for no 3D: no count.
		for (int i = 0; i < 200; i++) {
			service_weave_wish_watchdog(s.sys, c, dp, &strip, 1, &over, 1);
		}
		EXPECT_FALSE(c->wish_rejected);
		const size_t before = fake_dp_mode_request_count();
		for (uint32_t i = 1; i < SVC_WISH_WATCHDOG_SUBMITS; i++) {
			service_weave_wish_watchdog(s.sys, c, dp, &strip, 1, nullptr, 0);
		}
		EXPECT_FALSE(c->wish_rejected) << "119 submits";
		service_weave_wish_watchdog(s.sys, c, dp, &strip, 1, nullptr, 0);
		EXPECT_EQ(c->wish_rejected, r.fires);
		EXPECT_EQ(c->wish_published, !r.fires);
		EXPECT_EQ(logs.count_containing("panel stayed 2D after 120 submits"), r.fires ? 1u : 0u);
		EXPECT_EQ(fake_dp_mode_request_count() > before && fake_dp_last_mode_request_3d(), r.fires);
		// At most once.
		for (uint32_t i = 0; i < 2 * SVC_WISH_WATCHDOG_SUBMITS; i++) {
			service_weave_wish_watchdog(s.sys, c, dp, &strip, 1, nullptr, 0);
		}
		EXPECT_EQ(logs.count_containing("panel stayed 2D after 120 submits"), r.fires ? 1u : 0u);
		c->wish_published = false;
	}
}

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
