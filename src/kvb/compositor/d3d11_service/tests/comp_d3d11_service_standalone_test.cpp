// The legacy standalone path on Wine's device, each case in a fresh process
// with HVN_LEGACY_STANDALONE=1: a client gets its own service window, swap
// chain and atlas; a two-view frame through the host-memory ring lands red
// left and blue right in the atlas and is presented; a closed window asks
// the session to exit once; an injected device removal refuses the next
// session.
#include "comp_d3d11_service_internal.h"
#include "comp_d3d11_service_round_rules.h"

#include "child_process.h"
#include "comp_d3d11_service_test_support.h"
#include "ipc_ring_child.h"
#include "log_capture.h"
#include "u_hud.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace hvn_test;

namespace {

constexpr uint32_t kRed = 0xFF0000FFu; // RGBA8 little-endian: A B G R
constexpr uint32_t kBlue = 0xFFFF0000u;

// A system compositor and one application session on the standalone path,
// with two 960 x 1080 swapchains fed through their rings.
struct standalone
{
	kvb_system_compositor *xsysc = nullptr;
	d3d11_service_system *sys = nullptr;
	kvb_compositor_native *xcn = nullptr;
	recording_sink sink;
	kvb_swapchain *views[2] = {};
	ipc_ring rings[2] = {};
	uint64_t frame = 0;

	standalone()
	{
		EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		if (xsysc == nullptr) {
			return;
		}
		sys = svc_system(xsysc);
		kvb_session_info info = {};
		snprintf(info.application_name, sizeof(info.application_name), "Anaglyph");
		EXPECT_EQ(kvb_syscomp_create_native_compositor(xsysc, &info, &sink.base, &xcn), KVB_SUCCESS);
		if (xcn == nullptr) {
			return;
		}
		kvb_swapchain_create_info ci = {};
		ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		ci.format = 37;
		ci.sample_count = 1;
		ci.width = 960;
		ci.height = 1080;
		ci.face_count = 1;
		ci.array_size = 1;
		ci.mip_count = 1;
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(kvb_comp_create_swapchain(xc(), &ci, &views[i]), KVB_SUCCESS);
			d3d11_service_swapchain *sc = svc_swapchain(views[i]);
			EXPECT_TRUE(ipc_ring_attach(&rings[i], sc->ring.mapping.view, sc->ring.mapping.size));
		}
	}
	~standalone()
	{
		for (kvb_swapchain *&v : views) {
			kvb_swapchain_reference(&v, nullptr);
		}
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
		kvb_syscomp_destroy(&xsysc);
	}
	kvb_compositor *xc() { return &xcn->base; }
	d3d11_service_compositor *c() { return svc_compositor(xc()); }

	// One frame: red left view, blue right view, committed as one
	// projection layer.
	kvb_result
	commit(bool produce = true)
	{
		if (produce) {
			frame++;
			EXPECT_TRUE(ring_produce_filled(&rings[0], frame, kRed));
			EXPECT_TRUE(ring_produce_filled(&rings[1], frame, kBlue));
		}
		kvb_layer_frame_data fd = {};
		fd.frame_id = static_cast<int64_t>(frame);
		kvb_layer_data layer = {};
		layer.type = KVB_LAYER_PROJECTION;
		layer.view_count = 2;
		for (int i = 0; i < 2; i++) {
			layer.proj.v[i].sub.image_index = 0;
			layer.proj.v[i].sub.rect = {0, 0, 960, 1080};
		}
		EXPECT_EQ(kvb_comp_layer_begin(xc(), &fd), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_projection(xc(), nullptr, views, &layer), KVB_SUCCESS);
		return kvb_comp_layer_commit(xc(), nullptr);
	}

	uint32_t
	atlas_pixel(uint32_t x, uint32_t y)
	{
		ID3D11Texture2D *atlas = c()->render.atlas.get();
		D3D11_TEXTURE2D_DESC d = {};
		atlas->GetDesc(&d);
		d.Usage = D3D11_USAGE_STAGING;
		d.BindFlags = 0;
		d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		d.MiscFlags = 0;
		com_ref<ID3D11Texture2D> staging;
		if (FAILED(sys->device->CreateTexture2D(&d, nullptr, staging.put()))) {
			return 0;
		}
		sys->context->CopyResource(staging.get(), atlas);
		D3D11_MAPPED_SUBRESOURCE map = {};
		if (FAILED(sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map))) {
			return 0;
		}
		uint32_t px = 0;
		std::memcpy(&px, static_cast<const uint8_t *>(map.pData) + y * map.RowPitch + x * 4, 4);
		sys->context->Unmap(staging.get(), 0);
		return px;
	}
};

} // namespace

TEST(ServiceStandalone, TwoViewsComposedAndPresented)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	d3d11_service_compositor *c = s.c();
	EXPECT_EQ(c->presenter, SVC_PRESENTER_SERVICE_WINDOW);
	EXPECT_TRUE(c->render.own_window) << "no application window: the service makes one";
	ASSERT_TRUE(c->render.swap_chain);
	EXPECT_EQ(c->render.atlas_width, 1920u);
	EXPECT_EQ(logs.count_containing("Client render resources initialized: view=960x1080/eye, stereo=1920x1080"), 1u);

	ASSERT_EQ(s.commit(), KVB_SUCCESS);
	EXPECT_EQ(s.atlas_pixel(10, 10), kRed) << "left view in the left tile";
	EXPECT_EQ(s.atlas_pixel(959, 1079), kRed);
	EXPECT_EQ(s.atlas_pixel(960, 0), kBlue) << "right view in the right tile";
	EXPECT_EQ(s.atlas_pixel(1910, 1000), kBlue);
	EXPECT_EQ(c->content_width, 960u);
	EXPECT_EQ(c->content_views, 2u);
	// Two swapchains of the same size in UNORM: the display processor cannot
	// take the client's texture in place.
	EXPECT_EQ(logs.count_containing("zero_copy=N reason=color_needs_encode"), 1u);

	// A frame without new pixels keeps the tiles and draws nothing new.
	ASSERT_EQ(s.commit(false), KVB_SUCCESS);
	EXPECT_EQ(s.atlas_pixel(10, 10), kRed);
	EXPECT_EQ(c->sync_stats.nonew, 2u) << "both views stale: no new frame";
}

TEST(ServiceStandalone, ClosedWindowAsksToExitOnce)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	ASSERT_EQ(s.commit(), KVB_SUCCESS);
	EXPECT_TRUE(s.sink.events.empty());
	DWORD_PTR result = 0;
	ASSERT_NE(SendMessageTimeoutW(static_cast<HWND>(s.c()->render.hwnd), WM_CLOSE, 0, 0, SMTO_BLOCK, 5000, &result),
	          0);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(s.commit(), KVB_SUCCESS) << "commit " << i << " after the close";
	}
	ASSERT_EQ(s.sink.events.size(), 1u) << "the exit request is pushed once";
	EXPECT_EQ(s.sink.events[0].type, static_cast<uint32_t>(KVB_SESSION_EVENT_EXIT_REQUEST));
	const auto *bytes = reinterpret_cast<const uint8_t *>(&s.sink.events[0]);
	for (size_t i = 4; i < sizeof(kvb_session_event); i++) {
		ASSERT_EQ(bytes[i], 0) << "byte " << i;
	}
	EXPECT_EQ(s.c()->frames_since_close, 3u);
	EXPECT_EQ(logs.count("Window closed - requesting session exit"), 1u);
}

TEST(ServiceStandalone, InjectedDeviceRemovalRefusesTheNextSession)
{
	if (in_fresh_process(
	        {{"HVN_LEGACY_STANDALONE", "1"}, {"HVN_TEST_FAKE_DEVICE_REMOVED", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	ASSERT_EQ(s.commit(), KVB_SUCCESS) << "a commit never fails";
	EXPECT_EQ(logs.count_containing("HVN_TEST_FAKE_DEVICE_REMOVED=1: injecting DXGI_ERROR_DEVICE_REMOVED on this present"),
	          1u);
	EXPECT_NE(s.sys->device_lost.load(), 0);
	kvb_session_info info = {};
	kvb_compositor_native *second = nullptr;
	EXPECT_EQ(kvb_syscomp_create_native_compositor(s.xsysc, &info, nullptr, &second),
	          KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(second, nullptr);
}

namespace {

constexpr uint32_t kGreen = 0xFF00FF00u;

// A third swapchain, 64 x 64, fed green through its ring: the image of the
// quad layers below.
struct with_quad : standalone
{
	kvb_swapchain *quad = nullptr;
	ipc_ring quad_ring = {};

	with_quad()
	{
		if (xcn == nullptr) {
			return;
		}
		kvb_swapchain_create_info ci = {};
		ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		ci.format = 37;
		ci.sample_count = 1;
		ci.width = 64;
		ci.height = 64;
		ci.face_count = 1;
		ci.array_size = 1;
		ci.mip_count = 1;
		EXPECT_EQ(kvb_comp_create_swapchain(xc(), &ci, &quad), KVB_SUCCESS);
		if (quad != nullptr) {
			d3d11_service_swapchain *sc = svc_swapchain(quad);
			EXPECT_TRUE(ipc_ring_attach(&quad_ring, sc->ring.mapping.view, sc->ring.mapping.size));
			EXPECT_TRUE(ring_produce_filled(&quad_ring, 1, kGreen));
		}
	}
	~with_quad() { kvb_swapchain_reference(&quad, nullptr); }

	// The projection frame with one quad after it, 0.3 m wide at the
	// origin facing the viewer.
	kvb_result
	commit_with_quad(uint32_t visibility, float yaw_turn)
	{
		frame++;
		EXPECT_TRUE(ring_produce_filled(&rings[0], frame, kRed));
		EXPECT_TRUE(ring_produce_filled(&rings[1], frame, kBlue));
		kvb_layer_frame_data fd = {};
		fd.frame_id = static_cast<int64_t>(frame);
		kvb_layer_data layer = {};
		layer.type = KVB_LAYER_PROJECTION;
		layer.view_count = 2;
		for (int i = 0; i < 2; i++) {
			// Each view's camera 0.6 m in front of the origin, 45 degrees
			// to each side.
			layer.proj.v[i].sub.rect = {0, 0, 960, 1080};
			layer.proj.v[i].fov = {-0.785f, 0.785f, 0.785f, -0.785f};
			layer.proj.v[i].pose.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
			layer.proj.v[i].pose.position = {i == 0 ? -0.032f : 0.032f, 0.0f, 0.6f};
		}
		kvb_layer_data q = {};
		q.type = KVB_LAYER_QUAD;
		q.quad.visibility = visibility;
		q.quad.sub.rect = {0, 0, 64, 64};
		// yaw_turn 1 turns the quad half round: its front faces away.
		q.quad.pose.orientation = {0.0f, yaw_turn, 0.0f, yaw_turn != 0.0f ? 0.0f : 1.0f};
		q.quad.pose.position = {0.0f, 0.0f, 0.0f};
		q.quad.size.x = 0.3f;
		q.quad.size.y = 0.3f;
		EXPECT_EQ(kvb_comp_layer_begin(xc(), &fd), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_projection(xc(), nullptr, views, &layer), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_quad(xc(), nullptr, quad, &q), KVB_SUCCESS);
		return kvb_comp_layer_commit(xc(), nullptr);
	}
};

} // namespace

TEST(ServiceStandalone, QuadLayersDrawnByEyeVisibility)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	struct row
	{
		const char *label;
		uint32_t visibility;
		float yaw_turn;
		uint32_t left_centre, right_centre;
	};
	// Two views side by side: the left eye is view 0, the right view 1.
	const row rows[] = {
	    {"both eyes", 3, 0.0f, kGreen, kGreen},
	    {"left eye only", 1, 0.0f, kGreen, kBlue},
	    {"right eye only", 2, 0.0f, kRed, kGreen},
	    {"no eye", 0, 0.0f, kRed, kBlue},
	    {"back-facing quad: dropped", 3, 1.0f, kRed, kBlue},
	};
	log_capture logs;
	with_quad s;
	ASSERT_NE(s.quad, nullptr);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ASSERT_EQ(s.commit_with_quad(r.visibility, r.yaw_turn), KVB_SUCCESS);
		EXPECT_EQ(s.atlas_pixel(480, 540), r.left_centre);
		EXPECT_EQ(s.atlas_pixel(1440, 540), r.right_centre);
		// The quad covers the middle only: the tiles' corners keep the
		// projection.
		EXPECT_EQ(s.atlas_pixel(5, 5), kRed);
		EXPECT_EQ(s.atlas_pixel(1915, 5), kBlue);
	}
	EXPECT_EQ(logs.count_containing("dropped a back-facing quad layer"), 1u);
}

TEST(ServiceStandalone, HudOverTheServiceWindow)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	d3d11_client_render_resources &r = s.c()->render;
	ASSERT_NE(r.hud, nullptr) << "a window the service made gets a HUD";
	com_ref<ID3D11Texture2D> bb;
	ASSERT_TRUE(SUCCEEDED(r.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put()))));
	D3D11_TEXTURE2D_DESC d = {};
	bb->GetDesc(&d);
	const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
	// The back buffer read back once per drawing (one copy of the whole
	// buffer costs as much as one pixel's): pixel() reads the last copy.
	std::vector<uint32_t> shot;
	auto read_back = [&]() {
		shot.clear();
		D3D11_TEXTURE2D_DESC sd = d;
		sd.Usage = D3D11_USAGE_STAGING;
		sd.BindFlags = 0;
		sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		sd.MiscFlags = 0;
		com_ref<ID3D11Texture2D> staging;
		if (FAILED(s.sys->device->CreateTexture2D(&sd, nullptr, staging.put()))) {
			return false;
		}
		s.sys->context->CopyResource(staging.get(), bb.get());
		D3D11_MAPPED_SUBRESOURCE map = {};
		if (FAILED(s.sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map))) {
			return false;
		}
		shot.resize(static_cast<size_t>(d.Width) * d.Height);
		for (uint32_t y = 0; y < d.Height; y++) {
			std::memcpy(&shot[static_cast<size_t>(y) * d.Width], static_cast<const uint8_t *>(map.pData) + y * map.RowPitch,
			            static_cast<size_t>(d.Width) * 4);
		}
		s.sys->context->Unmap(staging.get(), 0);
		return true;
	};
	auto pixel = [&](uint32_t x, uint32_t y) -> uint32_t {
		return shot.empty() ? 0u : shot[static_cast<size_t>(y) * d.Width + x];
	};
	RECT rc = {};
	ASSERT_TRUE(GetClientRect(static_cast<HWND>(r.hwnd), &rc));
	const uint32_t window_h = static_cast<uint32_t>(rc.bottom - rc.top);
	const uint32_t hud_h = u_hud_get_height(r.hud);
	const svc_box box = svc_rule_hud_box(window_h, u_hud_get_width(r.hud), hud_h, d.Width, d.Height);
	ASSERT_GT(box.w, 0u);
	ASSERT_GT(box.h, 0u);
	// The panel's background is not black: look at the box's pixels.
	auto box_changed = [&]() {
		s.sys->context->ClearRenderTargetView(r.back_buffer_rtv.get(), black);
		d3d11_service_render_hud(s.sys, r, nullptr);
		EXPECT_TRUE(read_back()) << "the back buffer read back";
		for (uint32_t y = box.y; y < box.y + box.h; y += 7) {
			for (uint32_t x = box.x; x < box.x + box.w; x += 7) {
				if (pixel(x, y) != 0xFF000000u) {
					return true;
				}
			}
		}
		return false;
	};
	ASSERT_FALSE(u_hud_is_visible());
	EXPECT_FALSE(box_changed()) << "hidden: nothing drawn";
	EXPECT_FALSE(r.hud_texture) << "no texture while hidden";
	u_hud_toggle_visible();
	EXPECT_TRUE(box_changed()) << "shown: the panel lands in the box";
	EXPECT_EQ(pixel(box.x + box.w + 2 < d.Width ? box.x + box.w + 2 : 0, 2), 0xFF000000u) << "nothing outside the box";
	u_hud_toggle_visible();
}

TEST(ServiceStandalone, SwapChainFollowsTheWindowSize)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	d3d11_client_render_resources &r = s.c()->render;
	ASSERT_EQ(s.commit(), KVB_SUCCESS);
	ASSERT_TRUE(SetWindowPos(static_cast<HWND>(r.hwnd), nullptr, 0, 0, 800, 500, SWP_NOMOVE | SWP_NOZORDER));
	RECT rc = {};
	ASSERT_TRUE(GetClientRect(static_cast<HWND>(r.hwnd), &rc));
	ASSERT_EQ(s.commit(), KVB_SUCCESS);
	DXGI_SWAP_CHAIN_DESC1 d = {};
	ASSERT_TRUE(SUCCEEDED(r.swap_chain->GetDesc1(&d)));
	EXPECT_EQ(d.Width, static_cast<uint32_t>(rc.right - rc.left));
	EXPECT_EQ(d.Height, static_cast<uint32_t>(rc.bottom - rc.top));
	EXPECT_TRUE(r.back_buffer_rtv) << "the back buffer's view is made again";
	EXPECT_EQ(logs.count_containing("Swap chain resized successfully to"), 1u);
	// Same size again: nothing more.
	ASSERT_EQ(s.commit(), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("Window resize detected"), 1u);
}

TEST(ServiceStandalone, ReverseHotSwitchTearsTheWindowDown)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	d3d11_service_compositor *c = s.c();
	ASSERT_EQ(s.commit(), KVB_SUCCESS);
	const HWND hwnd = static_cast<HWND>(c->render.hwnd);
	ASSERT_TRUE(IsWindow(hwnd));
	c->reverse_hot_switch_pending = true;
	ASSERT_EQ(s.commit(), KVB_SUCCESS);
	EXPECT_FALSE(c->reverse_hot_switch_pending.load());
	EXPECT_FALSE(c->render.swap_chain);
	EXPECT_EQ(c->render.dp, nullptr);
	EXPECT_EQ(c->render.hud, nullptr);
	EXPECT_EQ(c->render.hwnd, nullptr);
	EXPECT_FALSE(IsWindow(hwnd)) << "the window the service made is gone";
	EXPECT_EQ(logs.count("Reverse hot-switch: done — back to export mode"), 1u);
	EXPECT_EQ(logs.count("[TRANSITION] reverse hot-switch: destroyed the client's runtime-owned window"), 1u);
	// Later commits still compose into the atlas and ask nothing of the
	// window that is gone.
	ASSERT_EQ(s.commit(), KVB_SUCCESS);
	EXPECT_EQ(s.atlas_pixel(10, 10), kRed);
}

TEST(ServiceStandalone, BridgeProgramRequestsAMode)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	// A head with 0: 2D 1 x 1, 1: 3D 2 x 1, 2: 3D 2 x 2, in mode 1; system
	// devices without a keyboard-and-mouse device.
	kvb_hmd_parts hmd;
	kvb_device head;
	kvb_system_devices xsysd;
	memset(&hmd, 0, sizeof(hmd));
	memset(&head, 0, sizeof(head));
	memset(&xsysd, 0, sizeof(xsysd));
	head.hmd = &hmd;
	head.rendering_mode_count = 3;
	const uint32_t cols[] = {1, 2, 2};
	const uint32_t rows[] = {1, 1, 2};
	for (uint32_t i = 0; i < 3; i++) {
		head.rendering_modes[i].mode_index = i;
		head.rendering_modes[i].hardware_display_3d = i != 0;
		head.rendering_modes[i].tile_columns = cols[i];
		head.rendering_modes[i].tile_rows = rows[i];
	}
	hmd.current_rendering_mode = 1;
	s.sys->head = &head;
	s.sys->xsysd = &xsysd;

	const HWND hwnd = static_cast<HWND>(s.c()->render.hwnd);
	struct step
	{
		const char *label;
		bool relay_session; // a bridge-relay session is connected
		bool client_active; // HVN_BridgeClientActive on the window
		uintptr_t request;  // HVN_RequestMode (index + 1)
		uint32_t mode_after;
		bool removed;
	};
	const step steps[] = {
	    {"no relay session: the window's request is not read", false, true, 3, 1, false},
	    {"relay, but no bridge client on this window: not read", true, false, 3, 1, false},
	    {"request 3 asks for mode 2, and is removed", true, true, 3, 2, true},
	    {"a mode past the list is removed and ignored", true, true, 9, 2, true},
	    {"the active mode again: removed, nothing changes", true, true, 3, 2, true},
	};
	kvb_compositor_native *relay = nullptr;
	for (const step &st : steps) {
		SCOPED_TRACE(st.label);
		if (st.relay_session && relay == nullptr) {
			kvb_session_info info = {};
			info.bridge = true;
			ASSERT_EQ(kvb_syscomp_create_native_compositor(s.xsysc, &info, nullptr, &relay), KVB_SUCCESS);
		}
		if (st.client_active) {
			SetPropW(hwnd, L"HVN_BridgeClientActive", reinterpret_cast<HANDLE>(1));
		} else {
			RemovePropW(hwnd, L"HVN_BridgeClientActive");
		}
		SetPropW(hwnd, L"HVN_RequestMode", reinterpret_cast<HANDLE>(st.request));
		ASSERT_EQ(s.commit(), KVB_SUCCESS);
		EXPECT_EQ(hmd.current_rendering_mode, st.mode_after);
		EXPECT_EQ(GetPropW(hwnd, L"HVN_RequestMode") == nullptr, st.removed);
	}
	EXPECT_EQ(logs.count_containing("App-initiated mode change: 1 -> 2 (3D=1, immediate)"), 1u);
	EXPECT_EQ(logs.count_containing("Bridge WS client connected — qwerty relay ON"), 1u);
	RemovePropW(hwnd, L"HVN_BridgeClientActive");
	RemovePropW(hwnd, L"HVN_RequestMode");
	if (relay != nullptr) {
		relay->base.destroy(&relay->base);
	}
	s.sys->head = nullptr;
	s.sys->xsysd = nullptr;
}

namespace {

// Draws the HUD pass over a black back buffer and tells whether anything
// landed in the HUD's box.
struct hud_probe
{
	standalone &s;
	svc_box box = {};
	D3D11_TEXTURE2D_DESC desc = {};
	com_ref<ID3D11Texture2D> bb;

	explicit hud_probe(standalone &st) : s(st)
	{
		d3d11_client_render_resources &r = s.c()->render;
		if (r.hud == nullptr ||
		    FAILED(r.swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void **>(bb.put())))) {
			return;
		}
		bb->GetDesc(&desc);
		RECT rc = {};
		GetClientRect(static_cast<HWND>(r.hwnd), &rc);
		box = svc_rule_hud_box(static_cast<uint32_t>(rc.bottom - rc.top), u_hud_get_width(r.hud),
		                       u_hud_get_height(r.hud), desc.Width, desc.Height);
	}

	bool
	drawn()
	{
		d3d11_client_render_resources &r = s.c()->render;
		const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
		s.sys->context->ClearRenderTargetView(r.back_buffer_rtv.get(), black);
		d3d11_service_render_hud(s.sys, r, nullptr);
		D3D11_TEXTURE2D_DESC sd = desc;
		sd.Usage = D3D11_USAGE_STAGING;
		sd.BindFlags = 0;
		sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		sd.MiscFlags = 0;
		com_ref<ID3D11Texture2D> staging;
		if (FAILED(s.sys->device->CreateTexture2D(&sd, nullptr, staging.put()))) {
			return false;
		}
		s.sys->context->CopyResource(staging.get(), bb.get());
		D3D11_MAPPED_SUBRESOURCE map = {};
		if (FAILED(s.sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map))) {
			return false;
		}
		bool any = false;
		for (uint32_t y = box.y; y < box.y + box.h && !any; y += 5) {
			for (uint32_t x = box.x; x < box.x + box.w && !any; x += 5) {
				uint32_t px = 0;
				std::memcpy(&px, static_cast<const uint8_t *>(map.pData) + y * map.RowPitch + x * 4, 4);
				any = px != 0xFF000000u;
			}
		}
		s.sys->context->Unmap(staging.get(), 0);
		return any;
	}
};

// The bridge program's record in a named mapping of its own size.
struct bridge_record
{
	HANDLE mapping = nullptr;
	uint8_t *view = nullptr;

	explicit bridge_record(uint32_t magic)
	{
		mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1168, L"Halvorn_BridgeHUD");
		view = mapping != nullptr ? static_cast<uint8_t *>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 1168)) : nullptr;
		if (view == nullptr) {
			return;
		}
		const uint32_t visible = 1, lines = 12;
		std::memcpy(view, &magic, 4);
		std::memcpy(view + 8, &visible, 4);
		std::memcpy(view + 12, &lines, 4);
		for (int i = 0; i < 8; i++) {
			// Unterminated fields: the reader must stop at their ends.
			std::memset(view + 16 + 144 * i, 'k', 16);
			std::memset(view + 32 + 144 * i, 't', 128);
		}
	}
	~bridge_record()
	{
		if (view != nullptr) {
			UnmapViewOfFile(view);
		}
		if (mapping != nullptr) {
			CloseHandle(mapping);
		}
	}
};

kvb_compositor_native *
relay_session(standalone &s)
{
	kvb_session_info info = {};
	info.bridge = true;
	kvb_compositor_native *relay = nullptr;
	EXPECT_EQ(kvb_syscomp_create_native_compositor(s.xsysc, &info, nullptr, &relay), KVB_SUCCESS);
	return relay;
}

} // namespace

TEST(ServiceStandalone, BridgeRecordShowsTheHud)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	hud_probe probe(s);
	ASSERT_GT(probe.box.w, 0u);
	ASSERT_FALSE(u_hud_is_visible());
	bridge_record rec(0x12345678u);
	ASSERT_NE(rec.view, nullptr);
	kvb_compositor_native *relay = relay_session(s);
	EXPECT_FALSE(probe.drawn()) << "a record with another magic counts as none";
	EXPECT_EQ(logs.count("Bridge HUD shared memory opened by compositor"), 1u);
	const uint32_t magic = 0x48554442u;
	std::memcpy(rec.view, &magic, 4);
	EXPECT_TRUE(probe.drawn()) << "the mapping stays: the record, now valid and visible, shows the HUD";
	const uint32_t hidden = 0;
	std::memcpy(rec.view + 8, &hidden, 4);
	EXPECT_FALSE(probe.drawn()) << "the bridge hid it again";
	if (relay != nullptr) {
		relay->base.destroy(&relay->base);
	}
}

TEST(ServiceStandalone, BridgeRecordMadeLaterIsNeverRead)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	hud_probe probe(s);
	ASSERT_GT(probe.box.w, 0u);
	kvb_compositor_native *relay = relay_session(s);
	EXPECT_FALSE(probe.drawn()) << "no record yet: the one attempt of the process finds nothing";
	bridge_record rec(0x48554442u);
	ASSERT_NE(rec.view, nullptr);
	EXPECT_FALSE(probe.drawn()) << "a record the bridge made afterwards is not picked up";
	EXPECT_EQ(logs.count("Bridge HUD shared memory opened by compositor"), 0u);
	if (relay != nullptr) {
		relay->base.destroy(&relay->base);
	}
}

// A transparent session on a service-created window composes through
// DirectComposition where the platform has it. Wine exports the entry but
// makes no device: the session presents opaque on a window chain, with one
// line, and its frames still reach the window.
TEST(ServiceStandalone, TransparentWindowWithoutDirectCompositionPresentsOpaque)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	d3d11_service_compositor *c = s.c();
	ASSERT_EQ(init_client_render_resources(c, nullptr, true, false), KVB_SUCCESS)
	    << "a missing composition is no failure of the session";
	EXPECT_EQ(logs.count_containing("DirectComposition: unavailable"), 1u);
	EXPECT_EQ(logs.count_containing("transparent output unavailable on this platform (no DirectComposition) — "
	                                "presenting opaque"),
	          1u);
	EXPECT_EQ(logs.count_containing("Transparent HWND opt-in"), 0u);
	EXPECT_FALSE(c->render.dcomp_device) << "nothing to commit";
	ASSERT_TRUE(c->render.swap_chain);
	DXGI_SWAP_CHAIN_DESC1 d = {};
	c->render.swap_chain->GetDesc1(&d);
	EXPECT_EQ(d.AlphaMode, DXGI_ALPHA_MODE_IGNORE) << "the opaque window chain";
	HWND bound = nullptr;
	EXPECT_TRUE(SUCCEEDED(c->render.swap_chain->GetHwnd(&bound)));
	EXPECT_EQ(bound, static_cast<HWND>(c->render.hwnd));

	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(s.commit(), KVB_SUCCESS) << "frame " << i;
	}
	EXPECT_EQ(s.atlas_pixel(10, 10), kRed);
	// Asking again (a second session, a re-init) does not probe again.
	ASSERT_EQ(init_client_render_resources(c, nullptr, true, false), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("DirectComposition: unavailable"), 1u) << "found out once per process";
}

namespace {

// A frame of one zone-3D layer (red left view, blue right view) at zone and,
// when flat is set, a local-2D region showing the left view at flat.
kvb_result
commit_zones(standalone &s, kvb_rect zone, bool with_flat, kvb_rect flat)
{
	s.frame++;
	EXPECT_TRUE(ring_produce_filled(&s.rings[0], s.frame, kRed));
	EXPECT_TRUE(ring_produce_filled(&s.rings[1], s.frame, kBlue));
	kvb_layer_frame_data fd = {};
	fd.frame_id = static_cast<int64_t>(s.frame);
	EXPECT_EQ(kvb_comp_layer_begin(s.xc(), &fd), KVB_SUCCESS);
	kvb_layer_data z = {};
	z.type = KVB_LAYER_ZONE_3D;
	z.view_count = 2;
	for (int i = 0; i < 2; i++) {
		z.zone_3d.v[i].sub.rect = {0, 0, 960, 1080};
	}
	z.zone_3d.zone_rect = zone;
	EXPECT_EQ(kvb_comp_layer_zone_3d(s.xc(), nullptr, s.views, &z), KVB_SUCCESS);
	if (with_flat) {
		kvb_layer_data l = {};
		l.type = KVB_LAYER_LOCAL_2D;
		l.local_2d.sub.rect = {0, 0, 960, 1080};
		l.local_2d.rect = flat;
		EXPECT_EQ(kvb_comp_layer_local_2d(s.xc(), nullptr, s.views[0], &l), KVB_SUCCESS);
	}
	return kvb_comp_layer_commit(s.xc(), nullptr);
}

} // namespace

// A zones frame lays the window out in one tile: each zone view in its own
// tile, a flat region in every tile, the rest cleared; in 2D only tile 0.
TEST(ServiceStandalone, ZonesFrameFillsTheTilesByView)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	standalone s;
	ASSERT_NE(s.xcn, nullptr);
	d3d11_service_compositor *c = s.c();
	ASSERT_EQ(s.sys->tile_columns, 2u);
	RECT rc = {};
	ASSERT_TRUE(GetClientRect(static_cast<HWND>(c->render.hwnd), &rc));
	const uint32_t cw = static_cast<uint32_t>(rc.right), ch = static_cast<uint32_t>(rc.bottom);
	const uint32_t slot_w = c->render.atlas_width / 2, slot_h = c->render.atlas_height;
	const svc_zones_fit fit = svc_rule_zones_fit(slot_w, slot_h, cw, ch);
	// The zone in the window's left half, the flat region in its right half.
	const kvb_rect zone = {static_cast<int32_t>(cw / 8), static_cast<int32_t>(ch / 8), static_cast<int32_t>(cw / 4),
	                       static_cast<int32_t>(ch / 4)};
	const kvb_rect flat = {static_cast<int32_t>(cw * 5 / 8), static_cast<int32_t>(ch / 8), static_cast<int32_t>(cw / 4),
	                       static_cast<int32_t>(ch / 4)};
	// The centre of a window rectangle in tile t of the atlas.
	auto at = [&](const kvb_rect &k, uint32_t t, uint32_t *x, uint32_t *y) {
		*x = static_cast<uint32_t>((k.x + k.w / 2) * fit.scale) + t * slot_w;
		*y = static_cast<uint32_t>((k.y + k.h / 2) * fit.scale);
	};
	struct Row
	{
		const char *label;
		bool hw_3d;
		bool with_flat;
		uint32_t zone_tile0, zone_tile1, flat_tile0, flat_tile1;
	};
	const Row rows[] = {
	    {"3D: each view in its tile", true, false, kRed, kBlue, 0u, 0u},
	    {"3D with a flat region in every tile", true, true, kRed, kBlue, kRed, kRed},
	    {"2D: tile 0 only", false, true, kRed, 0u, kRed, 0u},
	};
	for (const Row &r : rows) {
		s.sys->hw_3d = r.hw_3d;
		ASSERT_EQ(commit_zones(s, zone, r.with_flat, flat), KVB_SUCCESS) << r.label;
		uint32_t x = 0, y = 0;
		at(zone, 0, &x, &y);
		EXPECT_EQ(s.atlas_pixel(x, y), r.zone_tile0) << r.label;
		at(zone, 1, &x, &y);
		EXPECT_EQ(s.atlas_pixel(x, y), r.zone_tile1) << r.label;
		at(flat, 0, &x, &y);
		EXPECT_EQ(s.atlas_pixel(x, y), r.flat_tile0) << r.label;
		at(flat, 1, &x, &y);
		EXPECT_EQ(s.atlas_pixel(x, y), r.flat_tile1) << r.label;
		EXPECT_EQ(s.atlas_pixel(2, 2), 0u) << r.label << ": outside the layers the atlas is cleared";
		EXPECT_EQ(c->content_width, fit.content_w) << r.label;
		EXPECT_EQ(c->content_height, fit.content_h) << r.label;
	}
	EXPECT_EQ(logs.count_containing("ZONES SVC: zones-frame composite"), 3u) << "a line when the blit count changes";
	EXPECT_EQ(logs.count_containing("zones=1 local2d=1"), 2u);

	// A zone of width 0 is skipped without counting a zone.
	s.sys->hw_3d = true;
	ASSERT_EQ(commit_zones(s, {10, 10, 0, 50}, false, flat), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("zones=0 local2d=0"), 1u);
}

// Each system keeps its own last zones-frame line: a system made after
// another logs the same zones frame again.
TEST(ServiceStandalone, EachSystemLogsItsOwnZonesComposite)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	for (const char *name : {"first system", "second system"}) {
		SCOPED_TRACE(name);
		standalone s;
		ASSERT_NE(s.xcn, nullptr);
		s.sys->hw_3d = true;
		ASSERT_EQ(commit_zones(s, {10, 10, 40, 40}, false, {}), KVB_SUCCESS);
	}
	EXPECT_EQ(logs.count_containing("ZONES SVC: zones-frame composite"), 2u)
	    << "one system's last line holds back the other's";
}

// On the standalone present a frame of UI layers only is seen from the eyes
// made relative to the client's own window: a window much smaller than the
// panel makes a 0.3 m quad fill its tile. Without a panel size there are no
// window metrics: the placeholder camera, which does not see the window.
TEST(ServiceStandalone, QuadLayersSeenThroughAWindowSmallerThanThePanel)
{
	if (in_fresh_process({{"HVN_LEGACY_STANDALONE", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	with_quad s;
	ASSERT_NE(s.quad, nullptr);
	HWND hwnd = static_cast<HWND>(s.c()->render.hwnd);
	ASSERT_TRUE(SetWindowPos(hwnd, nullptr, 100, 50, 1200, 700, SWP_NOZORDER | SWP_NOACTIVATE));
	struct Row
	{
		const char *label;
		bool panel_known;
		bool centre; // the quad shows at the left tile's centre
		bool fills;  // and at a pixel well away from it
	};
	// The small quad first: the atlas keeps what an earlier frame drew.
	const Row rows[] = {
	    {"no panel size: no window metrics", false, false, false},
	    {"a 0.7 m panel of 3840 pixels: the window is about 0.2 m wide", true, true, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.label);
		s.xsysc->info.display_width_m = r.panel_known ? 0.7f : 0.0f;
		s.xsysc->info.display_height_m = r.panel_known ? 0.394f : 0.0f;
		s.xsysc->info.display_pixel_width = 3840;
		s.xsysc->info.display_pixel_height = 2160;
		s.frame++;
		EXPECT_TRUE(ring_produce_filled(&s.quad_ring, s.frame + 1, kGreen));
		kvb_layer_frame_data fd = {};
		fd.frame_id = static_cast<int64_t>(s.frame);
		kvb_layer_data q = {};
		q.type = KVB_LAYER_QUAD;
		q.quad.visibility = 3;
		q.quad.sub.rect = {0, 0, 64, 64};
		q.quad.pose.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
		q.quad.size.x = 0.3f;
		q.quad.size.y = 0.3f;
		ASSERT_EQ(kvb_comp_layer_begin(s.xc(), &fd), KVB_SUCCESS);
		ASSERT_EQ(kvb_comp_layer_quad(s.xc(), nullptr, s.quad, &q), KVB_SUCCESS);
		ASSERT_EQ(kvb_comp_layer_commit(s.xc(), nullptr), KVB_SUCCESS);
		EXPECT_EQ(s.atlas_pixel(480, 540) == kGreen, r.centre);
		EXPECT_EQ(s.atlas_pixel(96, 540) == kGreen, r.fills);
	}
}
