// The D3D12 compositor's reroute on vkd3d and wined3d: frames rendered into
// the deposit and handed to the D3D11 fill arm of the shared split.
//
// Nothing here shares resources or fences between D3D11 and D3D12, so
// stage A cannot build the reroute: the tests build it the way stage A
// leaves it, on the test platform's one adapter. The deposit runs over a
// sharing table of the test's own (real D3D11 textures beside real D3D12
// resources, a plain ID3D12Fence standing for the shared one, which the
// D3D11 side's signals reach from the CPU), and the arm is the shared
// split's own record with its scanout side on the deposit's D3D11 device
// and a recording D3D11 display processor. Without NT handles the arm's
// bridge cannot be wired either, so its weave presents nothing; what the
// application's side owes the arm is checked: the slot each frame renders
// into, the fence steps, the planes' pixels, the mask the arm rasterises,
// the zone mask it publishes, and the display queries it answers.
#include "comp_d3d12_hud.h"
#include "comp_d3d12_renderer.h"
#include "comp_d3d12_split.h"

#include "comp_split.h"
#include "comp_split_internal.h"
#include "d3d12_session_fixture.h"
#include "log_capture.h"

#include "util/u_hud.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using d3d12_test::com_ref;
using d3d12_test::layer_spec;
using d3d12_test::rgba8;
using d3d12_test::scoped_lock;

/*
 * The arm's display processor.
 */

struct arm_dp
{
	kvb_display_processor_d3d11 table = {};
	bool accept_mode = true;
	std::vector<bool> mode_requests;
	std::vector<uint64_t> zone_publishes; // the sequence of each publish
	uint32_t destroyed = 0;
};

arm_dp *g_arm = nullptr;

void
arm_dp_init(arm_dp *dp)
{
	dp->table.struct_size = sizeof(kvb_display_processor_d3d11);
	dp->table.request_display_mode = [](kvb_display_processor_d3d11 *, bool on) {
		g_arm->mode_requests.push_back(on);
		return g_arm->accept_mode;
	};
	dp->table.get_display_dimensions = [](kvb_display_processor_d3d11 *, float *w, float *h) {
		*w = 0.6f;
		*h = 0.34f;
		return true;
	};
	dp->table.get_display_pixel_info = [](kvb_display_processor_d3d11 *, uint32_t *w, uint32_t *h, int32_t *x,
	                                      int32_t *y) {
		*w = 640;
		*h = 360;
		*x = 0;
		*y = 0;
		return true;
	};
	dp->table.get_zone_caps = [](kvb_display_processor_d3d11 *, kvb_dp_zone_caps *caps) {
		caps->supported = 1;
		caps->grid_columns = 4;
		caps->grid_rows = 4;
		return true;
	};
	dp->table.publish_local_zone_mask = [](kvb_display_processor_d3d11 *, ID3D11DeviceContext *,
	                                       ID3D11ShaderResourceView *, uint32_t, uint32_t, int32_t, int32_t, uint32_t,
	                                       uint32_t, uint64_t sequence) {
		g_arm->zone_publishes.push_back(sequence);
		return true;
	};
	dp->table.clear_local_zone_mask = [](kvb_display_processor_d3d11 *) { return true; };
	dp->table.destroy = [](kvb_display_processor_d3d11 *) { g_arm->destroyed++; };
}

class D3D12Reroute : public ::testing::Test, protected d3d12_test::session
{
protected:
	d3d12_test::fake_sharing sharing;
	arm_dp dp;

	void
	SetUp() override
	{
		sharing.reach_fence = true;
		d3d12_test::g_sharing = &sharing;
		g_arm = &dp;
		arm_dp_init(&dp);
		ASSERT_NO_FATAL_FAILURE(open(640, 360));
		// The test's environment keeps stage A from looking for a split.
		ASSERT_NO_FATAL_FAILURE(create(nullptr));
	}

	void
	TearDown() override
	{
		close();
		d3d12_test::g_sharing = nullptr;
		g_arm = nullptr;
	}

	// The reroute as stage A leaves it: no app-side target, the deposit
	// (ring_w x ring_h) on the application's device and the arm with its
	// scanout side on the deposit's D3D11 device.
	void
	reroute(uint32_t ring_w, uint32_t ring_h)
	{
		comp_d3d12_compositor *c = record();
		scoped_lock lock(&c->mutex);
		d3d12_split_state &s = c->split;
		comp_d3d12_target_destroy(&c->target);
		ASSERT_EQ(comp_d3d12_deposit_create_with(&d3d12_test::kFakeSharing, c->device, ring_w, ring_h, &s.deposit),
		          KVB_SUCCESS);
		auto *arm = static_cast<comp_vk_split *>(std::calloc(1, sizeof(comp_vk_split)));
		ASSERT_NE(arm, nullptr);
		arm->xdev = head;
		arm->hwnd = c->app_hwnd;
		arm->display_3d = 1;
		arm->panel_width = 640;
		arm->panel_height = 360;
		arm->scanout_device = s.deposit->d3d11;
		arm->scanout_device->AddRef();
		arm->scanout_context = s.deposit->context;
		arm->scanout_context->AddRef();
		arm->dp = &dp.table;
		s.arm = arm;
		comp_vk_split_set_plane_format(arm, DXGI_FORMAT_R8G8B8A8_UNORM);
		s.panel_width = 640;
		s.panel_height = 360;
		s.reroute_active = true;
		s.reason = nullptr;
	}

	std::vector<uint8_t>
	plane_pixels(uint32_t index, uint32_t *out_w)
	{
		comp_d3d12_deposit_plane_desc p = {};
		EXPECT_TRUE(comp_d3d12_deposit_describe_plane(record()->split.deposit, index, &p)) << "plane " << index;
		*out_w = p.width;
		if (p.resource == nullptr) {
			return {};
		}
		return d3d12_test::read_back(d, p.resource, D3D12_RESOURCE_STATE_COMMON);
	}
};

// Each frame advances the ring and renders into the slot it moved to; the
// fence steps in order (the app queue signals ready, then the D3D11 side
// releases the slot and ends the frame), and the next use of a slot waits
// for its release, which the frames get past. A ring smaller than the
// frame's content grows first.
TEST_F(D3D12Reroute, EachFrameRendersIntoTheNextSlotWithTheFenceInOrder)
{
	log_capture logs;
	reroute(64, 32);
	comp_d3d12_compositor *c = record();
	comp_d3d12_deposit *dep = c->split.deposit;
	ASSERT_NE(dep, nullptr);

	std::vector<uint64_t> want_signals;
	uint32_t want_slot = 0;
	for (int i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		ASSERT_EQ(frame(), KVB_SUCCESS);
		want_slot = (want_slot + 1) % COMP_D3D12_DEPOSIT_SLOTS;
		EXPECT_EQ(dep->current, want_slot);
		EXPECT_EQ(comp_d3d12_renderer_atlas(c->renderer), dep->ring[want_slot].resource)
		    << "the frame is drawn straight into the slot";
		const uint64_t ready = 3u * (uint64_t)i + 1u;
		want_signals.push_back(ready + 1);
		want_signals.push_back(ready + 2);
		EXPECT_EQ(sharing.signals, want_signals);
		EXPECT_EQ(dep->ring[want_slot].release_value, ready + 1);
		EXPECT_EQ(dep->frame_done_value, ready + 2);
		EXPECT_GE(dep->fence12->GetCompletedValue(), ready) << "the queue signalled the frame ready";
	}
	EXPECT_EQ(logs.count_containing("d3d12 deposit: resized to"), 1u) << "grown once to the frame's content";
	uint32_t w = 0, h = 0;
	comp_d3d12_deposit_get_size(dep, &w, &h);
	uint32_t vw = 0, vh = 0, columns = 0, rows = 0;
	ASSERT_TRUE(comp_d3d12_compositor_get_atlas_layout(c, &vw, &vh, &columns, &rows));
	EXPECT_GE(w, vw * columns);
	EXPECT_GE(h, vh * rows);
	EXPECT_EQ(logs.count_containing("external atlas bind failed"), 0u);

	// Nothing was presented (the arm has no bridge here): the repaint thread
	// has nothing to weave again.
	EXPECT_FALSE(c->weave.repaintable);
	const uint64_t repaints = c->repaints.load(), armed = c->bail_armed.load();
	c->repaint_forced = true;
	comp_d3d12_repaint_tick_for(c);
	EXPECT_EQ(c->repaints.load(), repaints);
	EXPECT_EQ(c->bail_armed.load(), armed + 1);

	// Destroying the compositor releases the arm with its processor.
	destroy();
	EXPECT_EQ(dp.destroyed, 1u);
}

// The 2D content of a frame reaches the deposit's planes for the arm: the
// Local-2D layers over the projection into plane 0, those under it into
// plane 1 (the backdrop); the arm rasterises the frame's mask from its
// rectangles, and a zone frame publishes the zone mask with a sequence that
// moves only when the zones change.
TEST_F(D3D12Reroute, TwoDContentReachesThePlanesAndTheArmRastersTheMask)
{
	reroute(1024, 512);
	const rgba8 red = {200, 40, 40, 255};
	const rgba8 none = {0, 0, 0, 0};
	kvb_swapchain *content = solid_swapchain(red);
	kvb_swapchain *scene = solid_swapchain({90, 90, 90, 255});
	ASSERT_NE(content, nullptr);
	ASSERT_NE(scene, nullptr);
	comp_vk_split *arm = record()->split.arm;

	const struct
	{
		const char *label;
		std::vector<layer_spec> layers;
		uint32_t plane;        // where the content goes
		kvb_rect content_rect; // where it is in that plane
		uint32_t mask_kind;    // what the arm rasterised (0: not asked)
	} cases[] = {
	    {"over the projection", {{KVB_LAYER_PROJECTION, scene, {}}, {KVB_LAYER_LOCAL_2D, content, {8, 4, 16, 8}}},
	     COMP_D3D12_DEPOSIT_PLANE_LOCAL2D, {8, 4, 16, 8}, 1},
	    {"under the projection", {{KVB_LAYER_LOCAL_2D, content, {4, 2, 12, 6}}, {KVB_LAYER_PROJECTION, scene, {}}},
	     COMP_D3D12_DEPOSIT_PLANE_BACKDROP, {4, 2, 12, 6}, 0},
	    {"beside a zone", {{KVB_LAYER_ZONE_3D, scene, {0, 0, 32, 32}}, {KVB_LAYER_LOCAL_2D, content, {40, 8, 8, 8}}},
	     COMP_D3D12_DEPOSIT_PLANE_LOCAL2D, {40, 8, 8, 8}, 2},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		arm->mask_kind = 0;
		arm->mask_rect_count = 0;
		ASSERT_EQ(frame(tc.layers), KVB_SUCCESS);
		uint32_t pw = 0;
		const std::vector<uint8_t> px = plane_pixels(tc.plane, &pw);
		ASSERT_FALSE(px.empty());
		const kvb_rect &r = tc.content_rect;
		EXPECT_TRUE(d3d12_test::near_rgba(d3d12_test::pixel(px, pw, r.x + r.w / 2, r.y + r.h / 2), red))
		    << "inside the content";
		EXPECT_TRUE(d3d12_test::near_rgba(d3d12_test::pixel(px, pw, r.x + r.w + 4, r.y + r.h + 4), none))
		    << "beside it";
		EXPECT_EQ(arm->mask_kind, tc.mask_kind);
		if (tc.mask_kind == 1) {
			ASSERT_EQ(arm->mask_rect_count, 1u);
			EXPECT_EQ(arm->mask_rects[0].x, 8);
			EXPECT_EQ(arm->mask_rects[0].w, 16);
		}
	}

	// The zone mask: the same zones publish the same sequence again, new
	// zones a new one; a frame without zones publishes nothing.
	const std::vector<uint64_t> after_zone = dp.zone_publishes;
	ASSERT_EQ(after_zone.size(), 1u);
	const std::vector<layer_spec> zones = {{KVB_LAYER_ZONE_3D, scene, {0, 0, 32, 32}},
	                                       {KVB_LAYER_LOCAL_2D, content, {40, 8, 8, 8}}};
	ASSERT_EQ(frame(zones), KVB_SUCCESS);
	const std::vector<layer_spec> moved = {{KVB_LAYER_ZONE_3D, scene, {16, 0, 32, 32}},
	                                       {KVB_LAYER_LOCAL_2D, content, {60, 8, 8, 8}}};
	ASSERT_EQ(frame(moved), KVB_SUCCESS);
	ASSERT_EQ(frame({{KVB_LAYER_PROJECTION, scene, {}}}), KVB_SUCCESS);
	const uint64_t first = after_zone[0];
	EXPECT_EQ(dp.zone_publishes, (std::vector<uint64_t>{first, first, first + 1}));
}

// With the reroute the session's display queries are answered by the arm's
// processor: the display mode is taken exactly when the arm takes it, the
// dimensions and the panel are the arm's.
TEST_F(D3D12Reroute, TheArmAnswersTheDisplayQueries)
{
	reroute(1024, 512);
	for (const bool accept : {true, false}) {
		dp.accept_mode = accept;
		dp.mode_requests.clear();
		EXPECT_EQ(comp_d3d12_direct.request_display_mode(xcn, false), accept);
		EXPECT_EQ(dp.mode_requests, std::vector<bool>{false});
	}
	float w = 0.0f, h = 0.0f;
	ASSERT_TRUE(comp_d3d12_direct.get_display_dimensions(xcn, &w, &h));
	EXPECT_FLOAT_EQ(w, 0.6f);
	EXPECT_FLOAT_EQ(h, 0.34f);
	kvb_dp_window_metrics metrics = {};
	ASSERT_TRUE(comp_d3d12_direct.get_panel_info(xcn, &metrics));
	EXPECT_TRUE(metrics.valid);
	dp.mode_requests.clear();
	dp.accept_mode = true;
	kvb_begin_session_info info = {};
	EXPECT_EQ(xc()->begin_session(xc(), &info), KVB_SUCCESS);
	EXPECT_EQ(dp.mode_requests, std::vector<bool>{true}) << "the session begins in 3D on the arm";
}

// The pixels of a D3D11 texture of 4-byte texels, rows packed.
std::vector<uint8_t>
read_back_d3d11(ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Texture2D *texture)
{
	D3D11_TEXTURE2D_DESC td = {};
	texture->GetDesc(&td);
	td.Usage = D3D11_USAGE_STAGING;
	td.BindFlags = 0;
	td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	td.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	if (FAILED(device->CreateTexture2D(&td, nullptr, staging.put()))) {
		return {};
	}
	context->CopyResource(staging.get(), texture);
	D3D11_MAPPED_SUBRESOURCE m = {};
	if (FAILED(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m))) {
		return {};
	}
	std::vector<uint8_t> px((size_t)td.Width * td.Height * 4);
	for (uint32_t y = 0; y < td.Height; y++) {
		std::memcpy(px.data() + (size_t)y * td.Width * 4, static_cast<const uint8_t *>(m.pData) + (size_t)y * m.RowPitch,
		            (size_t)td.Width * 4);
	}
	context->Unmap(staging.get(), 0);
	return px;
}

// Under the reroute the arm presents, so the HUD of a self-owned window goes
// to the arm: shown, the arm holds an image of the HUD's size carrying its
// canvas pixel for pixel (the arm places it on the back buffer it presents)
// and nothing is made on the application's device; hidden, the arm holds
// none. The HUD's display size is the arm processor's.
TEST_F(D3D12Reroute, TheHudOfAnOwnWindowIsPresentedByTheArm)
{
	destroy();
	ASSERT_NO_FATAL_FAILURE(create(nullptr, true));
	comp_d3d12_compositor *c = record();
	ASSERT_TRUE(c->window_owned);
	ASSERT_NE(c->hud, nullptr);
	ASSERT_NO_FATAL_FAILURE(reroute(1024, 512));
	comp_vk_split *arm = c->split.arm;
	const bool was_visible = u_hud_is_visible();
	if (was_visible) {
		u_hud_toggle_visible();
	}

	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_FALSE(arm->hud_valid) << "a hidden HUD gives the arm nothing";
	EXPECT_EQ(arm->hud_texture, nullptr);

	u_hud_toggle_visible();
	ASSERT_EQ(frame(), KVB_SUCCESS);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_TRUE(arm->hud_valid);
	ASSERT_NE(arm->hud_texture, nullptr);
	const uint32_t hw = u_hud_get_width(c->hud), hh = u_hud_get_height(c->hud);
	EXPECT_EQ(arm->hud_width, hw);
	EXPECT_EQ(arm->hud_height, hh);
	EXPECT_EQ(c->hud_texture, nullptr) << "nothing of the HUD on the application's device";
	const std::vector<uint8_t> px = read_back_d3d11(arm->scanout_device, arm->scanout_context, arm->hud_texture);
	ASSERT_EQ(px.size(), (size_t)hw * hh * 4);
	const uint8_t *canvas = u_hud_get_pixels(c->hud);
	size_t mismatches = 0, lit = 0;
	for (size_t i = 0; i < px.size(); i++) {
		mismatches += px[i] != canvas[i] ? 1 : 0;
		lit += canvas[i] != 0 ? 1 : 0;
	}
	EXPECT_EQ(mismatches, 0u) << "the arm's image is the HUD's canvas";
	EXPECT_GT(lit, 0u) << "the canvas carries a drawing";

	{
		scoped_lock lock(&c->mutex);
		u_hud_data data = {};
		d3d12_hud_data(c, nullptr, 320, 180, &data);
		EXPECT_FLOAT_EQ(data.display_width_mm, 600.0f);
		EXPECT_FLOAT_EQ(data.display_height_mm, 340.0f);
	}

	u_hud_toggle_visible();
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_FALSE(arm->hud_valid) << "hiding the HUD withdraws it from the arm";
	if (was_visible) {
		u_hud_toggle_visible();
	}
}

} // namespace
