// The hand-off through the real commit on Wine's device: two clients in
// workspace slots commit frames; their slots take the layout and the
// window-space layers (with a reference on the swapchain) only while the
// workspace is active, drop them with the next frame or when the client
// leaves, and a pending display-mode flip advances once every client has
// committed at its new view size. Each case runs in a fresh process.
#include "comp_d3d11_service_slots_fixture.h"

#include "child_process.h"
#include "log_capture.h"

using namespace hvn_test;
using namespace hvn_test::slots;

namespace {

// A frame of the client: a projection layer of its two views at w x h, and
// a window-space layer from hud when given.
kvb_result
commit_frame(client &cl, int32_t w, int32_t h, kvb_swapchain *hud = nullptr, uint32_t flags = 0)
{
	cl.frame++;
	EXPECT_TRUE(ring_produce_filled(&cl.rings[0], cl.frame, 0xFF0000FFu));
	EXPECT_TRUE(ring_produce_filled(&cl.rings[1], cl.frame, 0xFFFF0000u));
	kvb_layer_frame_data fd = {};
	fd.frame_id = static_cast<int64_t>(cl.frame);
	EXPECT_EQ(kvb_comp_layer_begin(cl.xc(), &fd), KVB_SUCCESS);
	kvb_layer_data layer = {};
	layer.type = KVB_LAYER_PROJECTION;
	layer.flags = flags;
	layer.view_count = 2;
	for (int i = 0; i < 2; i++) {
		layer.proj.v[i].sub.rect = {0, 0, w, h};
	}
	EXPECT_EQ(kvb_comp_layer_projection(cl.xc(), nullptr, cl.views, &layer), KVB_SUCCESS);
	if (hud != nullptr) {
		kvb_layer_data ws = {};
		ws.type = KVB_LAYER_WINDOW_SPACE;
		ws.window_space.sub.rect = {0, 0, 16, 8};
		ws.window_space.width = 0.25f;
		ws.window_space.height = 0.125f;
		EXPECT_EQ(kvb_comp_layer_window_space(cl.xc(), nullptr, hud, &ws), KVB_SUCCESS);
	}
	return kvb_comp_layer_commit(cl.xc(), nullptr);
}

kvb_swapchain *
make_hud(client &cl)
{
	kvb_swapchain_create_info ci = {};
	ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	ci.format = 37;
	ci.sample_count = 1;
	ci.width = 16;
	ci.height = 8;
	ci.face_count = 1;
	ci.array_size = 1;
	ci.mip_count = 1;
	kvb_swapchain *sc = nullptr;
	EXPECT_EQ(kvb_comp_create_swapchain(cl.xc(), &ci, &sc), KVB_SUCCESS);
	return sc;
}

d3d11_multi_client_slot *
slot_of(service &s, d3d11_service_compositor *c)
{
	for (d3d11_multi_client_slot &slot : s.mc()->slots) {
		if (slot.active && slot.client == c) {
			return &slot;
		}
	}
	return nullptr;
}

} // namespace

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

// A committed frame reaches the slot only while the workspace is active: the
// projection layer's view size and flags, the window-space layer with a
// reference on its swapchain that outlives the client's own, released by
// the next frame without it and by the client's leaving.
TEST(ServiceHandoffCommit, SlotTakesTheFrame)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	service s(2);
	ASSERT_TRUE(s.ready);
	client &a = *s.clients[0];
	d3d11_service_compositor *ac = a.c();
	d3d11_multi_client_slot *slot = slot_of(s, ac);
	ASSERT_NE(slot, nullptr);
	uint64_t flags = 0;
	uint32_t w = 0, h = 0;

	// Without the workspace the slot takes nothing.
	kvb_swapchain *hud = make_hud(a);
	ASSERT_NE(hud, nullptr);
	ASSERT_EQ(commit_frame(a, 48, 32, hud), KVB_SUCCESS);
	EXPECT_FALSE(svc_slot_handoff_layout(slot->handoff, &flags, &w, &h));
	EXPECT_EQ(hud->reference, 1u);

	comp_d3d11_service_set_workspace_mode(s.xsysc, true);
	ASSERT_TRUE(s.sys->workspace_active);
	slot = slot_of(s, ac);
	ASSERT_NE(slot, nullptr);
	ASSERT_EQ(commit_frame(a, 48, 32, hud, KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT), KVB_SUCCESS);
	EXPECT_TRUE(svc_slot_handoff_layout(slot->handoff, &flags, &w, &h));
	EXPECT_EQ(flags, static_cast<uint64_t>(KVB_LAYER_COMPOSITION_UNPREMULTIPLIED_ALPHA_BIT));
	EXPECT_EQ(w, 48u);
	EXPECT_EQ(h, 32u);
	kvb_layer_data data = {};
	kvb_swapchain *held = nullptr;
	ASSERT_TRUE(svc_slot_handoff_first_window_space(slot->handoff, &data, &held));
	EXPECT_EQ(held, hud);
	EXPECT_EQ(data.window_space.sub.rect.w, 16);
	kvb_swapchain_reference(&held, nullptr);
	EXPECT_EQ(hud->reference, 2u) << "the client's and the slot's";

	// The other client's slot is its own.
	client &b = *s.clients[1];
	ASSERT_EQ(commit_frame(b, 24, 16), KVB_SUCCESS);
	d3d11_multi_client_slot *other = slot_of(s, b.c());
	ASSERT_NE(other, nullptr);
	EXPECT_TRUE(svc_slot_handoff_layout(other->handoff, &flags, &w, &h));
	EXPECT_EQ(w, 24u);
	EXPECT_FALSE(svc_slot_handoff_first_window_space(other->handoff, &data, &held));

	// A frame without the layer drops the copy; the next one with it takes
	// it again.
	ASSERT_EQ(commit_frame(a, 48, 32), KVB_SUCCESS);
	EXPECT_EQ(hud->reference, 1u);
	EXPECT_FALSE(svc_slot_handoff_first_window_space(slot->handoff, &data, &held));
	ASSERT_EQ(commit_frame(a, 40, 30, hud), KVB_SUCCESS);
	EXPECT_EQ(hud->reference, 2u);
	EXPECT_TRUE(svc_slot_handoff_layout(slot->handoff, &flags, &w, &h));
	EXPECT_EQ(w, 40u);
	EXPECT_EQ(flags, 0u);

	// The client leaves: its slot lets go of the swapchain.
	kvb_swapchain_reference(&hud, nullptr); // would be gone, but for the slot
	a.close();
	EXPECT_EQ(slot_of(s, ac), nullptr);
	EXPECT_FALSE(svc_slot_handoff_first_window_space(slot->handoff, &data, &held));
	EXPECT_FALSE(svc_slot_handoff_layout(slot->handoff, &flags, &w, &h));
}

// A display-mode flip leaves WAITING_ACK in the first round after the last
// application slot committed at another view size than when it was armed;
// a frame at the armed size, or a busy render thread, changes nothing.
TEST(ServiceHandoffCommit, FlipWaitsForEveryNewLayout)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	struct row
	{
		const char *name;
		int32_t a_w, a_h; // the first client's frame after the request (0: none)
		int32_t b_w, b_h; // the second's
		bool flips;       // the next round switches the hardware
	};
	const row rows[] = {
	    {"both at a new size", 32, 64, 32, 64, true},
	    {"one at the armed size", 32, 64, 64, 64, false},
	    {"one did not commit", 32, 64, 0, 0, false},
	    {"only the height changed", 64, 32, 64, 48, true},
	};
	service s(2);
	ASSERT_TRUE(s.ready);
	comp_d3d11_service_set_workspace_mode(s.xsysc, true);
	ASSERT_TRUE(s.sys->workspace_active);
	int devices = 0;
	s.sys->xsysd = reinterpret_cast<kvb_system_devices *>(&devices);
	recording_sink broadcast;
	s.sys->broadcast = &broadcast.base;
	client &a = *s.clients[0];
	client &b = *s.clients[1];
	const svc_ws_flip &f = s.sys->ws_control.flip;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Both render 64 x 64 in 2D mode 0 when the flip to 3D mode 1 is asked.
		s.head.hmd.current_rendering_mode = 0;
		s.sys->hw_3d = false;
		ASSERT_EQ(commit_frame(a, 64, 64), KVB_SUCCESS);
		ASSERT_EQ(commit_frame(b, 64, 64), KVB_SUCCESS);
		{
			svc_render_lock lock(s.sys);
			multi_compositor_request_mode_flip(s.sys, 1, -1);
		}
		ASSERT_EQ(f.state, static_cast<uint32_t>(SVC_WS_FLIP_WAITING_ACK));
		if (r.a_w != 0) {
			ASSERT_EQ(commit_frame(a, r.a_w, r.a_h), KVB_SUCCESS);
		}
		if (r.b_w != 0) {
			ASSERT_EQ(commit_frame(b, r.b_w, r.b_h), KVB_SUCCESS);
		}
		{
			svc_render_lock lock(s.sys);
			multi_compositor_apply_pending_mode_flip(s.sys);
		}
		EXPECT_EQ(f.state, static_cast<uint32_t>(r.flips ? SVC_WS_FLIP_FLIPPING : SVC_WS_FLIP_WAITING_ACK));
		EXPECT_EQ(f.wait_frames, 1u);
		// Once past WAITING_ACK no commit acknowledges anything.
		EXPECT_EQ(s.mc()->flip_waiting.load(), !r.flips);

		// Back to IDLE in mode 0 for the next row.
		{
			svc_render_lock lock(s.sys);
			if (f.state == SVC_WS_FLIP_WAITING_ACK) {
				multi_compositor_request_mode_flip(s.sys, 0, -1); // toggle back
			} else {
				for (int i = 0; i < 40 && f.state != SVC_WS_FLIP_IDLE; i++) {
					multi_compositor_apply_pending_mode_flip(s.sys);
				}
			}
		}
		EXPECT_EQ(f.state, static_cast<uint32_t>(SVC_WS_FLIP_IDLE));
		EXPECT_FALSE(s.mc()->flip_waiting.load());
	}
	s.sys->xsysd = nullptr;
	s.sys->broadcast = nullptr;
}

// Each system counts its own clients' commits: a system made after another
// logs its own first commit line.
TEST(ServiceHandoffCommit, EachSystemCountsItsOwnCommits)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	for (const char *name : {"first system", "second system"}) {
		SCOPED_TRACE(name);
		service s(1);
		ASSERT_TRUE(s.ready);
	}
	EXPECT_EQ(logs.count_containing("layer_commit: frame 1,"), 2u) << "the other system's commits count in this one's";
}
