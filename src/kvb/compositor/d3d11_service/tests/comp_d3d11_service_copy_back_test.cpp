// The compose target and its copy-back through the real commit on Wine's
// device: a client's UNORM views are composed through the _SRGB target and
// reach its atlas encoded; only the boxes the frame drew are copied back,
// so the rest of the atlas keeps what it had; a frame that reads nothing new
// changes nothing. Each case runs in a fresh process.
#include "comp_d3d11_service_slots_fixture.h"

#include "child_process.h"

using namespace hvn_test;
using namespace hvn_test::slots;

namespace {

// One atlas pixel as R, G, B, A bytes.
struct rgba
{
	uint8_t r, g, b, a;
};

rgba
atlas_pixel(d3d11_service_system *sys, ID3D11Texture2D *atlas, uint32_t x, uint32_t y)
{
	rgba out = {0, 0, 0, 0};
	D3D11_TEXTURE2D_DESC d = {};
	atlas->GetDesc(&d);
	d.Width = 1;
	d.Height = 1;
	d.Usage = D3D11_USAGE_STAGING;
	d.BindFlags = 0;
	d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
	d.MiscFlags = 0;
	com_ref<ID3D11Texture2D> staging;
	if (FAILED(sys->device->CreateTexture2D(&d, nullptr, staging.put()))) {
		ADD_FAILURE() << "no staging texture";
		return out;
	}
	svc_context_lock g(sys);
	const D3D11_BOX box = {x, y, 0, x + 1, y + 1, 1};
	sys->context->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, atlas, 0, &box);
	D3D11_MAPPED_SUBRESOURCE m = {};
	if (FAILED(sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m))) {
		ADD_FAILURE() << "no map";
		return out;
	}
	memcpy(&out, m.pData, 4);
	sys->context->Unmap(staging.get(), 0);
	return out;
}

// A frame of two views of w x h filled with the given colours (0xAABBGGRR).
kvb_result
commit_colours(client &cl, int32_t w, int32_t h, uint32_t left, uint32_t right, bool new_frame = true)
{
	if (new_frame) {
		cl.frame++;
		EXPECT_TRUE(ring_produce_filled(&cl.rings[0], cl.frame, left));
		EXPECT_TRUE(ring_produce_filled(&cl.rings[1], cl.frame, right));
	}
	kvb_layer_frame_data fd = {};
	fd.frame_id = static_cast<int64_t>(cl.frame);
	EXPECT_EQ(kvb_comp_layer_begin(cl.xc(), &fd), KVB_SUCCESS);
	kvb_layer_data layer = {};
	layer.type = KVB_LAYER_PROJECTION;
	layer.view_count = 2;
	for (int i = 0; i < 2; i++) {
		layer.proj.v[i].sub.rect = {0, 0, w, h};
	}
	EXPECT_EQ(kvb_comp_layer_projection(cl.xc(), nullptr, cl.views, &layer), KVB_SUCCESS);
	return kvb_comp_layer_commit(cl.xc(), nullptr);
}

void
clear_atlas(d3d11_service_system *sys, d3d11_client_render_resources &r, float red, float green, float blue)
{
	const float colour[4] = {red, green, blue, 1.0f};
	svc_context_lock g(sys);
	sys->context->ClearRenderTargetView(r.atlas_rtv.get(), colour);
}

constexpr uint32_t kRed = 0xFF0000FFu;
constexpr uint32_t kBlue = 0xFFFF0000u;
constexpr uint32_t kGrey = 0xFF808080u;

bool
close_to(uint8_t v, uint8_t want)
{
	return v + 3 >= want && v <= want + 3;
}

} // namespace

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

// Each view lands in its tile through the compose target: pure colours as
// they are, a UNORM mid grey (linear) encoded into the atlas.
TEST(ServiceCopyBack, ViewsReachTheAtlasEncoded)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	service s(1);
	ASSERT_TRUE(s.ready);
	// The panel in 3D mode 1: both views are read.
	s.head.hmd.current_rendering_mode = 1;
	s.sys->hw_3d = true;
	client &cl = *s.clients[0];
	d3d11_client_render_resources &r = cl.c()->render;
	ASSERT_TRUE(r.atlas);
	const uint32_t tile_w = r.atlas_width / (s.sys->tile_columns == 0 ? 1 : s.sys->tile_columns);

	const struct
	{
		const char *name;
		uint32_t left, right;
		rgba want_left, want_right;
	} cases[] = {
	    {"red and blue", kRed, kBlue, {255, 0, 0, 255}, {0, 0, 255, 255}},
	    {"a linear mid grey is stored encoded", kGrey, kRed, {188, 188, 188, 255}, {255, 0, 0, 255}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(commit_colours(cl, 64, 64, c.left, c.right), KVB_SUCCESS);
		EXPECT_TRUE(r.compose.texture) << "UNORM views compose through the compose target";
		EXPECT_TRUE(r.compose.valid);
		const rgba l = atlas_pixel(s.sys, r.atlas.get(), 10, 10);
		const rgba rr = atlas_pixel(s.sys, r.atlas.get(), tile_w + 10, 10);
		EXPECT_TRUE(close_to(l.r, c.want_left.r) && close_to(l.g, c.want_left.g) && close_to(l.b, c.want_left.b))
		    << int(l.r) << "," << int(l.g) << "," << int(l.b);
		EXPECT_TRUE(close_to(rr.r, c.want_right.r) && close_to(rr.g, c.want_right.g) && close_to(rr.b, c.want_right.b))
		    << int(rr.r) << "," << int(rr.g) << "," << int(rr.b);
	}
}

// Only what the frame drew goes back: the atlas outside the views' boxes
// keeps its own content (also when it changed since the compose target was
// seeded), and a frame whose views bring nothing new leaves the atlas alone.
TEST(ServiceCopyBack, OnlyTheDrawnBoxesGoBack)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	service s(1);
	ASSERT_TRUE(s.ready);
	// The panel in 3D mode 1: both views are read.
	s.head.hmd.current_rendering_mode = 1;
	s.sys->hw_3d = true;
	client &cl = *s.clients[0];
	d3d11_client_render_resources &r = cl.c()->render;
	ASSERT_TRUE(r.atlas);
	const uint32_t tile_w = r.atlas_width / (s.sys->tile_columns == 0 ? 1 : s.sys->tile_columns);

	// The first frame seeds the target from a green atlas; views of 32 x 32
	// cover only the tiles' corners.
	svc_compose_target_release(r.compose);
	clear_atlas(s.sys, r, 0.0f, 1.0f, 0.0f);
	ASSERT_EQ(commit_colours(cl, 32, 32, kRed, kBlue), KVB_SUCCESS);
	EXPECT_EQ(atlas_pixel(s.sys, r.atlas.get(), 5, 5).r, 255);
	EXPECT_EQ(atlas_pixel(s.sys, r.atlas.get(), 40, 40).g, 255) << "outside the box: the atlas's green";
	EXPECT_FALSE(r.compose.seeded) << "box copies leave the target no copy of the atlas";

	// The atlas turns yellow outside; the next frame (no later layers: no
	// new seed) copies back its boxes only.
	clear_atlas(s.sys, r, 1.0f, 1.0f, 0.0f);
	ASSERT_EQ(commit_colours(cl, 32, 32, kBlue, kRed), KVB_SUCCESS);
	const rgba inside = atlas_pixel(s.sys, r.atlas.get(), 5, 5);
	EXPECT_EQ(inside.b, 255);
	EXPECT_EQ(inside.r, 0);
	const rgba outside = atlas_pixel(s.sys, r.atlas.get(), 40, 40);
	EXPECT_EQ(outside.r, 255) << "yellow stays: nothing but the boxes is copied";
	EXPECT_EQ(outside.g, 255);
	const rgba right_outside = atlas_pixel(s.sys, r.atlas.get(), tile_w + 40, 40);
	EXPECT_EQ(right_outside.r, 255);
	EXPECT_EQ(right_outside.g, 255);

	// The same frame again: every view is stale, nothing is drawn and the
	// atlas keeps it all.
	clear_atlas(s.sys, r, 0.0f, 0.0f, 0.0f);
	ASSERT_EQ(commit_colours(cl, 32, 32, 0, 0, false), KVB_SUCCESS);
	const rgba kept = atlas_pixel(s.sys, r.atlas.get(), 5, 5);
	EXPECT_EQ(kept.r, 0);
	EXPECT_EQ(kept.g, 0);
	EXPECT_EQ(kept.b, 0) << "no box, no copy: the target's older frame does not come back";
}
