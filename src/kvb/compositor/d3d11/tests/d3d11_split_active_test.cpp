// The D3D11 compositor with the output-device split engaged, over the
// stand-in bridge (fake_xbridge.h) on the test platform's single adapter:
// stage A builds the scanout side and keeps it, the display processor lives
// on the scanout device, frames cross on the bridge and are woven there, a
// frame without a fitting slot is not presented, a new tile grid refuses the
// slots of the old one, and the failures of stage A after the decision each
// leave the single-device path with nothing kept.
#include "comp_d3d11.h"
#include "comp_d3d11_compositor_record.h"
#include "comp_d3d11_output_composite.h"
#include "comp_d3d11_swapchain.h"
#include "comp_d3d11_target.h"

#include "child_process.h"
#include "d3d11_test_device.h"
#include "fake_xbridge.h"
#include "log_capture.h"
#include "test_system.h"
#include "u_app_partition_tier.h"

#include <d3d11_4.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

using namespace d3d11_test;

namespace {

struct dp_journal
{
	uint32_t created = 0;
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *weave_context = nullptr;
	uint32_t weaves = 0;
	uint32_t last_tile_width = 0;
	uint32_t last_columns = 0;
	uint32_t last_rows = 0;
	uint32_t publishes = 0;
	ID3D11Device *published_view_device = nullptr;
	ID3D11DeviceContext *publish_context = nullptr;
};

dp_journal g_dp;

int32_t
journal_factory(ID3D11Device *device, ID3D11DeviceContext *, void *, kvb_display_processor_d3d11 **out_dp)
{
	g_dp.created++;
	g_dp.device = device;
	static kvb_display_processor_d3d11 table = {};
	table.struct_size = sizeof(table);
	table.process_atlas = [](kvb_display_processor_d3d11 *, ID3D11DeviceContext *context, ID3D11ShaderResourceView *,
	                         uint32_t tile_w, uint32_t, uint32_t columns, uint32_t rows, uint32_t, uint32_t, uint32_t,
	                         int32_t, int32_t, uint32_t, uint32_t) {
		g_dp.weaves++;
		g_dp.weave_context = context;
		g_dp.last_tile_width = tile_w;
		g_dp.last_columns = columns;
		g_dp.last_rows = rows;
	};
	table.destroy = [](kvb_display_processor_d3d11 *) {};
	table.get_zone_caps = [](kvb_display_processor_d3d11 *, kvb_dp_zone_caps *caps) {
		caps->supported = 1;
		caps->grid_columns = 4;
		caps->grid_rows = 4;
		return true;
	};
	table.publish_local_zone_mask = [](kvb_display_processor_d3d11 *, ID3D11DeviceContext *context,
	                                   ID3D11ShaderResourceView *mask, uint32_t, uint32_t, int32_t, int32_t, uint32_t,
	                                   uint32_t, uint64_t) {
		g_dp.publishes++;
		g_dp.publish_context = context;
		ID3D11Device *dev = nullptr;
		mask->GetDevice(&dev);
		g_dp.published_view_device = dev;
		dev->Release();
		return true;
	};
	*out_dp = &table;
	return 0;
}

struct split_fixture : ::testing::Test
{
	device_pair d = make_device();
	kvb_device *head = nullptr;
	kvb_compositor *xc = nullptr;

	void
	SetUp() override
	{
		ASSERT_TRUE(d.device);
		fake_xbridge::reset();
		g_dp = dp_journal{};
		test_system::head_config hc;
		hc.modes = {test_system::mode_kind::flat_2d, test_system::mode_kind::stereo_3d,
		            test_system::mode_kind::quad_3d};
		hc.panel_width_pixels = 640;
		hc.panel_height_pixels = 360;
		head = test_system::head_device_create(hc);
		ASSERT_NE(head, nullptr);
	}

	void
	TearDown() override
	{
		if (xc != nullptr) {
			xc->destroy(xc);
		}
		if (head != nullptr) {
			head->destroy(head);
		}
	}

	kvb_result
	create()
	{
		kvb_compositor_native *xcn = nullptr;
		kvb_result r = comp_d3d11_compositor_create(head, nullptr, d.device.get(), (kvb_dp_factory)journal_factory,
		                                            nullptr, false, 0, 0, &xcn);
		xc = xcn != nullptr ? &xcn->base : nullptr;
		return r;
	}

	void
	frame()
	{
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc->wait_frame(xc, &id, &display, &period), KVB_SUCCESS);
		ASSERT_EQ(xc->begin_frame(xc, id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xc->layer_begin(xc, &fd), KVB_SUCCESS);
		ASSERT_EQ(xc->layer_commit(xc, nullptr), KVB_SUCCESS);
		// The output thread weaves and presents the frame: wait until it is out.
		ASSERT_TRUE(d3d11_output_wait_idle(reinterpret_cast<comp_d3d11_compositor *>(xc), 10000)) << "the frame went out";
	}
};

TEST_F(split_fixture, StageAKeepsTheScanoutSideAndStageBSizesTheRing)
{
	log_capture log;
	ASSERT_EQ(create(), KVB_SUCCESS);
	EXPECT_EQ(log.count_containing("D3D11 output-device split ACTIVE: weave/repaint/present move to '"), 1u);
	EXPECT_EQ(log.count_containing("active=1)"), 1u);
	EXPECT_EQ(log.count_containing("DISABLED"), 0u);
	// One display processor, made on the compositor's own scanout device.
	EXPECT_EQ(g_dp.created, 1u);
	EXPECT_NE(g_dp.device, nullptr);
	EXPECT_NE(g_dp.device, d.device.get());
	const fake_xbridge::control &b = fake_xbridge::get();
	EXPECT_EQ(b.creates, 1u);
	EXPECT_EQ(b.live, 1u);
	// Worst case: the largest atlas over the modes (all 640x360 here).
	EXPECT_EQ(b.egress_width, 640u);
	EXPECT_EQ(b.egress_height, 360u);
	// Stage B: the ring follows the renderer's grid and the atlas is bound
	// with its generation.
	EXPECT_NE(b.content_width, 0u);
	EXPECT_NE(b.content_height, 0u);
	EXPECT_EQ(b.atlas_binds, 1u);
	EXPECT_NE(b.last_atlas_generation, 0u);
	EXPECT_EQ(log.count_containing("stage B could not size"), 0u);

	xc->destroy(xc);
	xc = nullptr;
	EXPECT_EQ(log.count_containing("D3D11 output-device split: 0 presents skipped for want of a woven frame (0 "
	                               "refusing a superseded layout, #918 R1); 0 transition frames"),
	          1u);
	EXPECT_EQ(b.quiesced, 1u);
	EXPECT_EQ(b.live, 0u);
}

TEST_F(split_fixture, FramesCrossTheBridgeAndAreWovenOnTheScanoutDevice)
{
	ASSERT_EQ(create(), KVB_SUCCESS);
	log_capture log;
	const uint64_t presents = comp_d3d11_target_present_count();
	for (int i = 0; i < 3; i++) {
		frame();
	}
	const fake_xbridge::control &b = fake_xbridge::get();
	EXPECT_EQ(b.submits, 3u);
	EXPECT_EQ(b.last_layout_generation, 1u);
	EXPECT_EQ(log.count_containing("#918: layout generation 1 \xe2\x80\x94 2x1 tiles of "), 1u)
	    << "the first grid starts generation 1, once";
	EXPECT_EQ(log.count_containing(", 2 view(s) submitted; slots from generation 0 are no longer weavable"), 1u);
	EXPECT_GE(g_dp.weaves, 3u);
	EXPECT_NE(g_dp.weave_context, nullptr);
	EXPECT_EQ(g_dp.last_columns, 2u);
	EXPECT_GE(comp_d3d11_target_present_count() - presents, 3u);
	EXPECT_EQ(log.count_containing("present SKIPPED"), 0u);
	// Nothing staged: every frame says it carries no 2D content.
	EXPECT_EQ(b.frame_metas, 3u);
	EXPECT_EQ(b.last_meta.local2d_present, 0);
}

TEST_F(split_fixture, AFrameWithNothingWovenIsNotPresented)
{
	ASSERT_EQ(create(), KVB_SUCCESS);
	log_capture log;
	fake_xbridge::get().hold = true; // no copy ever lands
	const uint64_t presents = comp_d3d11_target_present_count();
	const uint32_t weaves = g_dp.weaves;
	frame();
	frame();
	EXPECT_EQ(comp_d3d11_target_present_count(), presents);
	EXPECT_EQ(g_dp.weaves, weaves);
	EXPECT_EQ(log.count_containing("D3D11 output-device split: the app frame had nothing woven \xe2\x80\x94 present "
	                               "SKIPPED, the panel holds the last woven frame (1 skips so far, 0 of them refusing "
	                               "a superseded layout) (#918)"),
	          1u)
	    << "at most once a second";

	fake_xbridge::get().hold = false;
	frame();
	EXPECT_GE(comp_d3d11_target_present_count() - presents, 1u);
	xc->destroy(xc);
	xc = nullptr;
	EXPECT_EQ(log.count_containing("D3D11 output-device split: 2 presents skipped for want of a woven frame"), 1u);
}

TEST_F(split_fixture, ANewTileGridRefusesTheOldGenerationsSlotOncePerGeneration)
{
	ASSERT_EQ(create(), KVB_SUCCESS);
	frame(); // generation 1 lands in a slot, which becomes current
	log_capture log;
	const uint64_t presents = comp_d3d11_target_present_count();
	fake_xbridge::get().hold = true;
	head->hmd->current_rendering_mode = 2; // the quad grid
	frame();
	frame();
	EXPECT_EQ(log.count_containing("#918: layout generation 2 \xe2\x80\x94 2x2 tiles of "), 1u);
	EXPECT_EQ(log.count_containing(", 4 view(s) submitted; slots from generation 1 are no longer weavable"), 1u);
	EXPECT_EQ(log.count_containing("#918 R1: the app frame refused egress slot 0 \xe2\x80\x94 its "), 1u)
	    << "logged once for the generation";
	EXPECT_EQ(log.count_containing(" content was composited under layout generation 1, the DP is now on generation 2 "
	                               "(2x2 tiles of "),
	          1u);
	EXPECT_EQ(comp_d3d11_target_present_count(), presents) << "the panel keeps the last good frame";

	fake_xbridge::get().hold = false;
	frame();
	EXPECT_GE(comp_d3d11_target_present_count() - presents, 1u);
	EXPECT_EQ(g_dp.last_rows, 2u);
	xc->destroy(xc);
	xc = nullptr;
	EXPECT_EQ(log.count_containing("2 presents skipped for want of a woven frame (2 refusing a superseded layout"),
	          1u);
}

// An authored mask made under the split is kept on the scanout device too:
// what the display processor there is given lives on its own device.
TEST_F(split_fixture, AnAuthoredMaskIsPublishedFromTheScanoutDevice)
{
	ASSERT_EQ(create(), KVB_SUCCESS);
	kvb_compositor_native *xcn = (kvb_compositor_native *)xc;
	log_capture log;
	comp_d3d11_zone_mask *mask = nullptr;
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_create(xcn, 64, 32, &mask), KVB_SUCCESS);
	ASSERT_NE(mask, nullptr);
	// The test platform shares no D3D11 texture by NT handle.
	EXPECT_EQ(log.count_containing("Tier-3 (app-drawn) masks will not cross the output-device split this session"),
	          1u);
	EXPECT_EQ(log.count_containing("output-device shadow failed"), 0u);
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_set_whole_window(xcn, mask, false), KVB_SUCCESS);
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_submit(xcn, mask), KVB_SUCCESS);
	frame();
	EXPECT_GE(g_dp.publishes, 1u);
	EXPECT_EQ(g_dp.published_view_device, g_dp.device) << "the mask view lives on the scanout device";
	EXPECT_NE(g_dp.published_view_device, d.device.get());
	comp_d3d11_compositor_zone_mask_destroy(xcn, mask);
}

// A bridge that degrades (a stalled link, a drain that never completed) takes
// no more frames. The split retires at the next frame, once, and the
// application's device weaves and presents from then on with a display
// processor of its own, the application's authored mask included; nothing is
// held on the last slot.
// After the weave the Local-2D band is composited on the scanout device
// from the slot the weave took, through the mask this frame prepared (or the
// slot's authored-mask plane) and with this frame's recipe; each way it can
// fail leaves its own bail code and the woven image as it was.
TEST_F(split_fixture, TheScanoutCompositeTakesTheSlotsPlanesAndLeavesABailCode)
{
	ASSERT_EQ(create(), KVB_SUCCESS);
	frame(); // a slot is filled and current
	comp_d3d11_compositor *c = reinterpret_cast<comp_d3d11_compositor *>(xc);
	ASSERT_NE(c->split.active, 0);
	const int slot = comp_xbridge_get_current_slot(c->split.bridge);
	ASSERT_GE(slot, 0);
	ID3D11Device *out = d3d11_out_device(c);
	ASSERT_NE(out, d.device.get()) << "the composite runs on the scanout device";
	const UINT rt_srv = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
	com_ref<ID3D11Texture2D> twod_tex = make_texture(out, 64, 48, DXGI_FORMAT_R8G8B8A8_UNORM,
	                                                 D3D11_BIND_SHADER_RESOURCE,
	                                                 [](uint32_t, uint32_t) { return rgba8{0, 255, 0, 255}; });
	com_ref<ID3D11ShaderResourceView> twod = make_srv(out, twod_tex.get());
	// Both masks leave the 2D band over the whole region.
	auto r8 = [&](uint8_t v) {
		return make_texture(out, 64, 48, DXGI_FORMAT_R8_UNORM, D3D11_BIND_SHADER_RESOURCE,
		                    [v](uint32_t, uint32_t) { return rgba8{v, 0, 0, 0}; });
	};
	com_ref<ID3D11Texture2D> prepared_tex = r8(0);
	com_ref<ID3D11ShaderResourceView> prepared = make_srv(out, prepared_tex.get());
	com_ref<ID3D11Texture2D> plane_mask_tex = r8(0);
	com_ref<ID3D11ShaderResourceView> plane_mask = make_srv(out, plane_mask_tex.get());

	const uint32_t L = COMP_XBRIDGE_META_PLANE_LOCAL2D;
	const uint32_t M = COMP_XBRIDGE_META_PLANE_MASK;
	const uint32_t RASTER = COMP_XBRIDGE_META_MASK_RASTER;
	const uint32_t PLANE = COMP_XBRIDGE_META_MASK_PLANE;
	const uint32_t LERP = COMP_D3D11_OUTCOMP_MASK_LERP;
	struct row
	{
		const char *label;
		bool no_slot;
		uint8_t present;
		uint32_t region_w, selector, flags, slot_mode;
		bool with_prepared, with_twod, with_plane_mask;
		int32_t bail;
		bool result;
	};
	const row rows[] = {
	    {"no slot", true, 1, 64, RASTER, L, LERP, true, true, false, D3D11_BAIL_INVALID_INPUT, false},
	    {"the slot carries no 2D", false, 0, 64, RASTER, L, LERP, true, true, false, D3D11_BAIL_NONE, false},
	    {"an empty region", false, 1, 0, RASTER, L, LERP, true, true, false, D3D11_BAIL_INVALID_INPUT, false},
	    {"the authored plane named, not carried", false, 1, 64, PLANE, L, LERP, true, true, true, D3D11_BAIL_NO_MASK,
	     false},
	    {"no prepared mask", false, 1, 64, RASTER, L, LERP, false, true, false, D3D11_BAIL_NO_MASK, false},
	    {"the Local-2D plane not in the slot", false, 1, 64, RASTER, M, LERP, true, true, true, D3D11_BAIL_NO_SCRATCH,
	     false},
	    {"the Local-2D plane without a view", false, 1, 64, RASTER, L, LERP, true, false, false,
	     D3D11_BAIL_NO_SCRATCH, false},
	    {"the slot composed under another recipe", false, 1, 64, RASTER, L, COMP_D3D11_OUTCOMP_ZONES, true, true,
	     false, D3D11_BAIL_RECIPE_REFUSED, false},
	    {"through the prepared mask", false, 1, 64, RASTER, L, LERP, true, true, false, D3D11_BAIL_NONE, true},
	    {"through the slot's authored-mask plane", false, 1, 64, PLANE, L | M, LERP, false, true, true,
	     D3D11_BAIL_NONE, true},
	};
	fake_xbridge::control &b = fake_xbridge::get();
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		com_ref<ID3D11Texture2D> back = make_texture(out, 64, 48, DXGI_FORMAT_R8G8B8A8_UNORM, rt_srv,
		                                             [](uint32_t, uint32_t) { return rgba8{0, 0, 255, 255}; });
		comp_xbridge_frame_meta m = {};
		m.local2d_present = r.present;
		m.region_width = r.region_w;
		m.region_height = 48;
		m.dst_width = 64;
		m.dst_height = 48;
		m.mask_selector_plus1 = r.selector;
		m.plane_flags = r.flags;
		m.composite_mode = r.slot_mode;
		m.opaque_present = 0;
		b.meta_override = true;
		b.meta = m;
		b.plane_views[COMP_XBRIDGE_PLANE_LOCAL2D] = r.with_twod ? twod.get() : nullptr;
		b.plane_views[COMP_XBRIDGE_PLANE_MASK] = r.with_plane_mask ? plane_mask.get() : nullptr;
		const uint64_t refusals = c->split.recipe.refusals;
		bool result = false;
		{
			os_mutex_lock(&c->mutex);
			c->zones.prepared_mask = r.with_prepared ? prepared.get() : nullptr;
			c->zones.prepared_mode = LERP;
			const comp_native_region canvas = {};
			result = d3d11_composite_zone_mask(c, true, false, back.get(), 64, 48, &canvas, r.no_slot ? -1 : slot);
			c->zones.prepared_mask = nullptr;
			os_mutex_unlock(&c->mutex);
		}
		EXPECT_EQ(result, r.result);
		EXPECT_EQ(c->zones.bail, r.bail);
		EXPECT_EQ(c->split.recipe.refusals - refusals, r.bail == D3D11_BAIL_RECIPE_REFUSED ? 1u : 0u);
		const std::vector<rgba8> px = read_back(out, d3d11_out_context(c), back.get());
		const rgba8 want = r.result ? rgba8{0, 255, 0, 255} : rgba8{0, 0, 255, 255};
		EXPECT_TRUE(near_rgba(px[10 * 64 + 10], want)) << "the band shows only where a composite ran";
	}
	b.meta_override = false;
	b.plane_views[COMP_XBRIDGE_PLANE_LOCAL2D] = nullptr;
	b.plane_views[COMP_XBRIDGE_PLANE_MASK] = nullptr;
}

// Staging under the split: the Local-2D scratch crosses on the bridge's
// Local-2D plane with the description of the composite it asks for, the
// canvas region as its destination or else the whole region.
TEST_F(split_fixture, AStagedLocal2dFrameDescribesItsCompositeToTheScanoutSide)
{
	ASSERT_EQ(create(), KVB_SUCCESS);
	frame();
	comp_d3d11_compositor *c = reinterpret_cast<comp_d3d11_compositor *>(xc);
	ASSERT_NE(c->split.active, 0);
	const kvb_swapchain_create_info info = static_swapchain_info(8, 8);
	kvb_swapchain *sc = nullptr;
	ASSERT_EQ(comp_d3d11_swapchain_create(xc, &info, &sc), KVB_SUCCESS);
	fake_xbridge::control &b = fake_xbridge::get();
	b.plane_binds_ok = true;

	struct row
	{
		const char *label;
		comp_native_region canvas;
		bool whole; // the destination is the whole region
	};
	const row rows[] = {
	    {"a canvas region", {true, 4, 6, 20, 10}, false},
	    {"no canvas region", {}, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		const uint32_t metas = b.frame_metas;
		const uint32_t binds = b.plane_binds[COMP_XBRIDGE_PLANE_LOCAL2D];
		bool staged = false;
		{
			os_mutex_lock(&c->mutex);
			uint32_t tw = 0, th = 0;
			comp_d3d11_target_get_size(c->target, &tw, &th);
			comp_layer &l = c->layer_accum.layers[0];
			l = {};
			l.sc_array[0] = sc;
			l.data.type = KVB_LAYER_LOCAL_2D;
			l.data.local_2d.sub = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
			l.data.local_2d.rect = {2, 2, 16, 16};
			c->layer_accum.layer_count = 1;
			c->zones.has_local_2d = true;
			staged = d3d11_composite_zone_mask(c, false, true, comp_d3d11_target_get_rtv(c->target), tw, th,
			                                   &r.canvas, -1);
			c->layer_accum.layer_count = 0;
			c->zones.has_local_2d = false;
			os_mutex_unlock(&c->mutex);
		}
		EXPECT_TRUE(staged);
		EXPECT_EQ(c->zones.bail, D3D11_BAIL_NONE);
		EXPECT_EQ(b.plane_binds[COMP_XBRIDGE_PLANE_LOCAL2D] - binds, 1u);
		ASSERT_EQ(b.frame_metas - metas, 1u);
		const comp_xbridge_frame_meta &m = b.last_meta;
		EXPECT_EQ(m.local2d_present, 1);
		EXPECT_EQ(m.composite_mode, (uint32_t)COMP_D3D11_OUTCOMP_PREMUL_OVER) << "an implicit mask";
		EXPECT_EQ(m.mask_selector_plus1, (uint32_t)COMP_XBRIDGE_META_MASK_RASTER);
		EXPECT_NE(m.region_width, 0u);
		EXPECT_NE(m.region_height, 0u);
		EXPECT_LE(m.region_width, 640u) << "limited to the panel";
		EXPECT_LE(m.region_height, 360u);
		if (r.whole) {
			EXPECT_EQ(m.dst_x, 0u);
			EXPECT_EQ(m.dst_y, 0u);
			EXPECT_EQ(m.dst_width, m.region_width);
			EXPECT_EQ(m.dst_height, m.region_height);
		} else {
			EXPECT_EQ(m.dst_x, 4u);
			EXPECT_EQ(m.dst_y, 6u);
			EXPECT_EQ(m.dst_width, 20u);
			EXPECT_EQ(m.dst_height, 10u);
		}
		EXPECT_EQ(m.plane_flags, 0u) << "the bridge's part is left to the bridge";
	}
	b.plane_binds_ok = false;
	sc->destroy(sc);
}

TEST_F(split_fixture, ADegradedBridgeRetiresTheSplitAndTheApplicationsDeviceTakesOver)
{
	ASSERT_EQ(create(), KVB_SUCCESS);
	kvb_compositor_native *xcn = (kvb_compositor_native *)xc;
	comp_d3d11_compositor *c = reinterpret_cast<comp_d3d11_compositor *>(xc);
	comp_d3d11_zone_mask *mask = nullptr;
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_create(xcn, 64, 32, &mask), KVB_SUCCESS);
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_set_whole_window(xcn, mask, false), KVB_SUCCESS);
	ASSERT_EQ(comp_d3d11_compositor_zone_mask_submit(xcn, mask), KVB_SUCCESS);
	frame();
	ASSERT_TRUE(c->split.active);
	ASSERT_NE(g_dp.device, d.device.get());

	log_capture log;
	fake_xbridge::get().degraded = true;
	const uint32_t created = g_dp.created;
	const uint64_t presents = comp_d3d11_target_present_count();
	frame();
	EXPECT_FALSE(c->split.active);
	EXPECT_EQ(log.count_containing("#918 output-device split RETIRED (the cross-adapter bridge degraded and takes no "
	                               "further frames)"),
	          1u);
	EXPECT_EQ(log.count_containing("(split=0 reason=bridge_degraded) (#918)"), 1u);
	EXPECT_EQ(fake_xbridge::get().live, 0u) << "the bridge is quiesced and destroyed";
	EXPECT_EQ(g_dp.created, created + 1);
	EXPECT_EQ(g_dp.device, d.device.get()) << "the new processor lives on the application's device";
	EXPECT_GE(comp_d3d11_target_present_count() - presents, 1u) << "the frame that found the bridge degraded";

	const uint32_t weaves = g_dp.weaves;
	const uint32_t publishes = g_dp.publishes;
	frame();
	frame();
	EXPECT_GE(g_dp.weaves - weaves, 2u);
	EXPECT_EQ(g_dp.weave_context, d.context.get());
	EXPECT_GE(comp_d3d11_target_present_count() - presents, 3u);
	EXPECT_GT(g_dp.publishes, publishes);
	EXPECT_EQ(g_dp.published_view_device, d.device.get()) << "the authored mask is published from the app device";
	EXPECT_EQ(log.count_containing("RETIRED"), 1u);
	EXPECT_EQ(log.count_containing("present SKIPPED"), 0u);
	comp_d3d11_compositor_zone_mask_destroy(xcn, mask);
}

// Each failure after the decision: the line, nothing kept, and the display
// processor made on the application's device.
TEST_F(split_fixture, StageAFailuresFallBackToTheApplicationDevice)
{
	struct row
	{
		const char *label;
		bool refuse;
		const char *reason;
		bool egress_fails;
		const char *disabled;
	};
	const row rows[] = {
	    {"bridge refuses with its reason", true, "D3D12CreateDevice failed", false, "D3D12CreateDevice failed"},
	    {"bridge refuses without one", true, nullptr, false, "cross-adapter heap unsupported"},
	    {"egress ring", false, nullptr, true, "egress share failed"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		fake_xbridge::reset();
		g_dp = dp_journal{};
		fake_xbridge::get().refuse = r.refuse;
		fake_xbridge::get().refuse_reason = r.reason;
		fake_xbridge::get().egress_fails = r.egress_fails;
		log_capture log;
		ASSERT_EQ(create(), KVB_SUCCESS);
		EXPECT_EQ(log.count_containing(std::string("D3D11 output-device split DISABLED (") + r.disabled + ")"), 1u);
		EXPECT_EQ(log.count_containing("active=0)"), 1u);
		EXPECT_EQ(fake_xbridge::get().live, 0u) << "the bridge does not outlive stage A";
		EXPECT_EQ(g_dp.created, 1u);
		EXPECT_EQ(g_dp.device, d.device.get());
		const uint64_t presents = comp_d3d11_target_present_count();
		frame();
		EXPECT_GE(comp_d3d11_target_present_count() - presents, 1u);
		EXPECT_EQ(fake_xbridge::get().submits, 0u);
		xc->destroy(xc);
		xc = nullptr;
		EXPECT_EQ(log.count_containing("presents skipped for want of a woven frame"), 0u);
	}
}

// In a process of its own with HVN_XBRIDGE_DIAG=1 (read once): what crossed
// the bridge, once the first weave has opened a window of a second (the limit
// itself is the bookkeeping's, tested by table).
TEST_F(split_fixture, TheDiagnosticLineReportsTheBridge)
{
	if (hvn_test::in_fresh_process({{"HVN_XBRIDGE_DIAG", "1"}})) {
		return;
	}
	ASSERT_EQ(create(), KVB_SUCCESS);
	log_capture log;
	frame();
	Sleep(1100);
	frame();
	EXPECT_GE(log.count_containing("#918 DIAG: weave "), 1u);
	EXPECT_GE(log.count_containing(" local2d 0.000 GB/s (0 copies, 0 skips) | backdrop 0.000 GB/s (0 copies, 0 skips) "
	                               "| mask 0.000 GB/s (0 copies, 0 skips) | sideband 0.000 GB/s"),
	          1u);
	EXPECT_EQ(log.count_containing("#918 DIAG: "), log.count_containing(" | TOTAL "));
}

// In a process of its own with HVN_APP_FRAME_DIVISOR=2 (read once): the
// split is the tier that sustains the application frame partition, so
// xrWaitFrame engages it instead of refusing it.
TEST_F(split_fixture, TheSplitEngagesTheAppFramePartition)
{
	if (hvn_test::in_fresh_process({{"HVN_APP_FRAME_DIVISOR", "2"}})) {
		return;
	}
	log_capture log;
	ASSERT_EQ(create(), KVB_SUCCESS);
	ASSERT_EQ(log.count_containing("D3D11 output-device split ACTIVE"), 1u);
	frame();
	EXPECT_EQ(log.count_containing("REFUSED on this tier"), 0u);
	EXPECT_EQ(log.count_containing("xrWaitFrame throttles the app to every 2th vblank"), 1u);
	EXPECT_EQ(u_app_partition_get_tier(), U_APP_PARTITION_TIER_ACTIVE);
}

// In a process of its own with HVN_TEST_FAKE_DP_REFUSE=1 (read once): the
// scanout display processor is refused, the split is disabled with its own
// code, and the processor is made on the application's device instead.
TEST_F(split_fixture, ARefusedScanoutDisplayProcessorDisablesTheSplit)
{
	if (hvn_test::in_fresh_process({{"HVN_TEST_FAKE_DP_REFUSE", "1"}})) {
		return;
	}
	log_capture log;
	ASSERT_EQ(create(), KVB_SUCCESS);
	EXPECT_EQ(log.count_containing("HVN_TEST_FAKE_DP_REFUSE=1: refusing the display processor on the SCANOUT device "
	                               "(test)"),
	          1u);
	EXPECT_EQ(log.count_containing("D3D11 output-device split DISABLED (the display processor declined a weaver on "
	                               "the scanout adapter)"),
	          1u);
	EXPECT_EQ(fake_xbridge::get().live, 0u);
	EXPECT_EQ(g_dp.created, 1u) << "only the application device's factory call reached the plug-in";
	EXPECT_EQ(g_dp.device, d.device.get());
	const uint64_t presents = comp_d3d11_target_present_count();
	frame();
	EXPECT_GE(comp_d3d11_target_present_count() - presents, 1u);
}

} // namespace
