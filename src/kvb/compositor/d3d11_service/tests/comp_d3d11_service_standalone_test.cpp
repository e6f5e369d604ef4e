// The legacy standalone path on Wine's device, each case in a fresh process
// with HVN_LEGACY_STANDALONE=1: a client gets its own service window, swap
// chain and atlas; a two-view frame through the host-memory ring lands red
// left and blue right in the atlas and is presented; a closed window asks
// the session to exit once; an injected device removal refuses the next
// session.
#include "comp_d3d11_service_internal.h"

#include "child_process.h"
#include "comp_d3d11_service_test_support.h"
#include "ipc_ring_child.h"
#include "log_capture.h"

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
