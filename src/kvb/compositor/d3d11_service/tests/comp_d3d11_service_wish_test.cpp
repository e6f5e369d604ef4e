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

// One committed frame of the client: a zones frame (one zone-3D layer
// over zone in window pixels) or a plain projection frame.
kvb_result
commit_frame(client &cl, const kvb_rect *zone)
{
	if (zone == nullptr) {
		return cl.commit();
	}
	cl.frame++;
	EXPECT_TRUE(ring_produce_filled(&cl.rings[0], cl.frame, 0xFF0000FFu));
	EXPECT_TRUE(ring_produce_filled(&cl.rings[1], cl.frame, 0xFFFF0000u));
	kvb_layer_frame_data fd = {};
	fd.frame_id = static_cast<int64_t>(cl.frame);
	kvb_layer_data layer = {};
	layer.type = KVB_LAYER_ZONE_3D;
	layer.view_count = 2;
	for (int i = 0; i < 2; i++) {
		layer.zone_3d.v[i].sub.rect = {0, 0, 64, 64};
	}
	layer.zone_3d.zone_rect = *zone;
	EXPECT_EQ(kvb_comp_layer_begin(cl.xc(), &fd), KVB_SUCCESS);
	EXPECT_EQ(kvb_comp_layer_zone_3d(cl.xc(), nullptr, cl.views, &layer), KVB_SUCCESS);
	return kvb_comp_layer_commit(cl.xc(), nullptr);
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

// The commit publishes a zones frame's wish to the panel processor: the
// zone's pixels are 3D in the published mask, the same zones again keep the
// generation, and the first frame without zones withdraws the wish once. A
// processor refusing the mask gets the whole-panel 3D request instead.
TEST(WishMask, ZoneFramesPublishThroughTheCommit)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	struct row
	{
		const char *name;
		bool accepts;
	};
	const row rows[] = {{"the processor takes the mask", true}, {"the processor refuses it", false}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		fake_dp_script script;
		script.publish_accepts = r.accepts;
		service s(1, {false, true, true}, script);
		ASSERT_TRUE(s.ready);
		client &cl = *s.clients[0];
		d3d11_service_compositor *c = cl.c();
		c->focused = true;
		HWND hwnd = static_cast<HWND>(c->render.hwnd != nullptr ? c->render.hwnd : c->app_hwnd);
		RECT rc = {};
		ASSERT_TRUE(hwnd != nullptr && GetClientRect(hwnd, &rc));
		const int32_t ww = rc.right - rc.left;
		const int32_t wh = rc.bottom - rc.top;
		ASSERT_GT(ww, 8);
		ASSERT_GT(wh, 0);
		const kvb_rect left_half = {0, 0, ww / 2, wh};
		log_capture logs;

		const uint32_t requests = fake_dp_mode_request_count();
		ASSERT_EQ(commit_frame(cl, &left_half), KVB_SUCCESS);
		if (!r.accepts) {
			EXPECT_TRUE(c->wish_rejected);
			EXPECT_FALSE(c->wish_published);
			EXPECT_EQ(logs.count_containing("DP rejected the wish mask publish"), 1u);
			EXPECT_GT(fake_dp_mode_request_count(), requests);
			EXPECT_TRUE(fake_dp_last_mode_request_3d());
			// Rejected for good: later zones frames publish nothing.
			const uint32_t publishes = fake_dp().publishes;
			ASSERT_EQ(commit_frame(cl, &left_half), KVB_SUCCESS);
			EXPECT_EQ(fake_dp().publishes, publishes);
			EXPECT_EQ(logs.count_containing("DP rejected the wish mask publish"), 1u);
			continue;
		}
		EXPECT_TRUE(c->wish_published);
		EXPECT_EQ(fake_dp().publishes, 1u);
		EXPECT_EQ(fake_dp().last_publish_generation, c->wish_generation);
		EXPECT_EQ(logs.count_containing("ZONES SVC: wish mask published to the panel DP"), 1u);
		ASSERT_TRUE(c->wish_srv);
		const std::vector<uint8_t> px = read_mask(s.sys, c->wish_srv.get(), c->wish_mask_w, c->wish_mask_h);
		ASSERT_EQ(px.size(), static_cast<size_t>(c->wish_mask_w) * c->wish_mask_h);
		EXPECT_EQ(px[0], 255) << "inside the zone";
		EXPECT_EQ(px[c->wish_mask_w - 1], 0) << "right of the zone";

		const uint64_t generation = c->wish_generation;
		ASSERT_EQ(commit_frame(cl, &left_half), KVB_SUCCESS);
		EXPECT_EQ(fake_dp().publishes, 2u);
		EXPECT_EQ(c->wish_generation, generation) << "the same zones: no redraw";
		EXPECT_EQ(logs.count_containing("ZONES SVC: wish mask published"), 1u);

		for (int i = 0; i < 2; i++) {
			ASSERT_EQ(commit_frame(cl, nullptr), KVB_SUCCESS);
		}
		EXPECT_FALSE(c->wish_published);
		EXPECT_EQ(fake_dp().zone_clears, 1u);
		EXPECT_EQ(logs.count_containing("ZONES SVC: wish mask withdrawn from the panel DP (non-zones frame)"), 1u);
	}
}
