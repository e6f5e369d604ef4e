// The workspace compose on Wine's device, read back from small combined
// atlases: the system compositor with the scripted display processor in
// workspace mode, clients fed single-colour frames by the test, the render
// thread stopped, and the compose called by the test on an atlas of two view
// tiles (the panel's size unknown: 3840 x 2160 px over 0.7 x 0.394 m, so one
// view pixel is 30 panel pixels).
#include "comp_d3d11_service_compose.h"

#include "child_process.h"
#include "comp_d3d11_service_test_support.h"
#include "fake_dp_d3d11.h"
#include "ipc_ring_child.h"

#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace hvn_test;

namespace {

// Colours as the rings carry them (bytes R, G, B, A from the low end).
constexpr uint32_t kRed = 0xFF0000FFu;
constexpr uint32_t kBlue = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kYellow = 0xFF00FFFFu;

struct rgba
{
	uint8_t r, g, b, a;
};

rgba
of(uint32_t v)
{
	return rgba{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
	            static_cast<uint8_t>(v >> 24)};
}

bool
close_to(rgba a, rgba b, int tolerance = 8)
{
	return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::string
text(rgba c)
{
	return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The atlas cleared under colour model A.
const rgba kBackground = {26, 26, 26, 255};

int64_t g_now = 100000000000LL;
int64_t
test_clock()
{
	return g_now;
}

HWND
no_foreground()
{
	return nullptr;
}

// One application session whose two views are each one colour.
struct client
{
	kvb_compositor_native *xcn = nullptr;
	recording_sink sink;
	kvb_swapchain *views[2] = {};
	ipc_ring rings[2] = {};
	uint64_t frame = 0;

	client(kvb_system_compositor *xsysc, const char *name)
	{
		kvb_session_info info = {};
		snprintf(info.application_name, sizeof(info.application_name), "%s", name);
		EXPECT_EQ(kvb_syscomp_create_native_compositor(xsysc, &info, &sink.base, &xcn), KVB_SUCCESS);
		if (xcn == nullptr) {
			return;
		}
		for (int i = 0; i < 2; i++) {
			views[i] = make_swapchain(64, 64);
			if (views[i] != nullptr) {
				EXPECT_TRUE(ipc_ring_attach(&rings[i], svc_swapchain(views[i])->ring.mapping.view,
				                            svc_swapchain(views[i])->ring.mapping.size));
			}
		}
	}
	~client()
	{
		kvb_swapchain_reference(&hud, nullptr);
		for (kvb_swapchain *&v : views) {
			kvb_swapchain_reference(&v, nullptr);
		}
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
		}
	}
	kvb_compositor *xc() { return &xcn->base; }

	kvb_swapchain *
	make_swapchain(uint32_t w, uint32_t h)
	{
		kvb_swapchain_create_info ci = {};
		ci.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
		ci.format = 37;
		ci.sample_count = 1;
		ci.width = w;
		ci.height = h;
		ci.face_count = 1;
		ci.array_size = 1;
		ci.mip_count = 1;
		kvb_swapchain *sc = nullptr;
		EXPECT_EQ(kvb_comp_create_swapchain(xc(), &ci, &sc), KVB_SUCCESS);
		return sc;
	}

	// A HUD swapchain and its ring, and the window-space layer committed
	// with each frame when set.
	kvb_swapchain *hud = nullptr;
	ipc_ring hud_ring = {};
	uint32_t hud_colour = 0;
	kvb_layer_data hud_layer = {};

	void
	add_hud(uint32_t colour, float x, float y, float w, float h, float disparity)
	{
		hud = make_swapchain(64, 64);
		ASSERT_NE(hud, nullptr);
		ASSERT_TRUE(ipc_ring_attach(&hud_ring, svc_swapchain(hud)->ring.mapping.view, svc_swapchain(hud)->ring.mapping.size));
		hud_colour = colour;
		hud_layer = {};
		hud_layer.type = KVB_LAYER_WINDOW_SPACE;
		hud_layer.window_space.sub.rect = {0, 0, 64, 64};
		hud_layer.window_space.x = x;
		hud_layer.window_space.y = y;
		hud_layer.window_space.width = w;
		hud_layer.window_space.height = h;
		hud_layer.window_space.disparity = disparity;
	}

	kvb_result
	commit(uint32_t left, uint32_t right)
	{
		frame++;
		EXPECT_TRUE(ring_produce_filled(&rings[0], frame, left));
		EXPECT_TRUE(ring_produce_filled(&rings[1], frame, right));
		kvb_layer_frame_data fd = {};
		fd.frame_id = static_cast<int64_t>(frame);
		kvb_layer_data layer = {};
		layer.type = KVB_LAYER_PROJECTION;
		layer.view_count = 2;
		for (int i = 0; i < 2; i++) {
			layer.proj.v[i].sub.rect = {0, 0, 64, 64};
		}
		EXPECT_EQ(kvb_comp_layer_begin(xc(), &fd), KVB_SUCCESS);
		EXPECT_EQ(kvb_comp_layer_projection(xc(), nullptr, views, &layer), KVB_SUCCESS);
		if (hud != nullptr) {
			EXPECT_TRUE(ring_produce_filled(&hud_ring, frame, hud_colour));
			EXPECT_EQ(kvb_comp_layer_window_space(xc(), nullptr, hud, &hud_layer), KVB_SUCCESS);
		}
		return kvb_comp_layer_commit(xc(), nullptr);
	}
};

// The service in workspace mode with clients in slots 0, 1, ... (colours
// per client: left view, right view), composing into an atlas of two view
// tiles of view_w x view_h.
struct workspace
{
	kvb_system_compositor *xsysc = nullptr;
	d3d11_service_system *sys = nullptr;
	std::vector<std::unique_ptr<client>> clients;
	uint32_t width = 0, height = 0;
	std::vector<uint8_t> pixels;
	bool ready = false;

	workspace(const std::vector<std::pair<uint32_t, uint32_t>> &colours,
	          uint32_t view_w = 128,
	          uint32_t view_h = 72,
	          const fake_dp_script &script = fake_dp_script())
	{
		fake_dp_reset(script);
		svc_pipeline_set_clock(test_clock);
		EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS);
		if (xsysc == nullptr) {
			return;
		}
		sys = svc_system(xsysc);
		sys->base.info.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(fake_dp_d3d11_factory);
		pipeline_set_foreground_source(no_foreground);
		for (size_t i = 0; i < colours.size(); i++) {
			clients.push_back(std::make_unique<client>(xsysc, ("app" + std::to_string(i)).c_str()));
		}
		capture_render_thread_request_stop(sys);
		if (sys->multi != nullptr && sys->multi->thread_exited != nullptr) {
			EXPECT_EQ(WaitForSingleObject(sys->multi->thread_exited, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
		}
		for (size_t i = 0; i < colours.size(); i++) {
			EXPECT_EQ(clients[i]->commit(colours[i].first, colours[i].second), KVB_SUCCESS);
		}
		for (int i = 0; i < 2; i++) {
			svc_render_lock guard(sys);
			multi_compositor_render(sys);
		}
		comp_d3d11_service_set_workspace_mode(xsysc, true);
		d3d11_multi_compositor *m = sys->multi;
		if (m == nullptr) {
			return;
		}
		svc_render_lock guard(sys);
		pipeline_refresh_slots(m, g_now);
		for (size_t i = 0; i < colours.size(); i++) {
			d3d11_multi_client_slot &s = m->slots[i];
			s.shown = SVC_SLOT_SHOWN;
			s.has_content = true;
			s.first_content_ns = g_now - 10000000000LL;
			place(static_cast<int>(i), 0.0f, 0.0f, 0.0f, 0.35f, 0.197f);
		}
		// Unknown panel; two view tiles side by side.
		sys->base.info.display_pixel_width = sys->base.info.display_pixel_height = 0;
		sys->base.info.display_width_m = sys->base.info.display_height_m = 0.0f;
		sys->tile_columns = 2;
		sys->tile_rows = 1;
		sys->view_width = view_w;
		sys->view_height = view_h;
		ready = make_atlas(2 * view_w, view_h) && sys->pipeline != nullptr;
	}
	~workspace()
	{
		clients.clear();
		// The system takes everything it made on its device with it: a
		// reference left (a cache of the compose, say) keeps the device, its
		// driver threads and their contexts to the process's end, where they
		// are torn down under the exit.
		ID3D11Device *device = sys != nullptr ? sys->device.get() : nullptr;
		if (device != nullptr) {
			device->AddRef();
		}
		kvb_syscomp_destroy(&xsysc);
		if (device != nullptr) {
			EXPECT_EQ(device->Release(), 0u) << "references left on the device of a destroyed system";
		}
		pipeline_set_foreground_source(nullptr);
		svc_pipeline_set_clock(nullptr);
	}
	d3d11_multi_compositor *mc() { return sys->multi; }

	// One workspace for the rows of a case (making one costs a device, a
	// window and threads on Wine). mark_fresh() notes, before the first row,
	// what a row may change and the atlas that state composes to; reset()
	// puts back each slot's show state, content stamps and placement and the
	// curtain, then checks the whole noted state and its atlas are as they
	// were fresh.
	std::string fresh_state;
	std::vector<uint8_t> fresh_pixels;
	struct slot_start
	{
		svc_slot_shown shown;
		bool has_content;
		int64_t first_content_ns;
		float position[3];
		float width_m, height_m;
	};
	std::vector<slot_start> fresh_slots;

	// What a row may change, as text.
	std::string
	state_text()
	{
		std::string t;
		char line[256];
		for (size_t i = 0; i < clients.size(); i++) {
			const d3d11_multi_client_slot &s = mc()->slots[i];
			snprintf(line, sizeof(line),
			         "slot %zu: active=%d client=%d shown=%d placed=%d content=%d first=%lld at=%g,%g,%g size=%gx%g "
			         "orientation=%g,%g,%g,%g\n",
			         i, s.active, s.client == svc_compositor(clients[i]->xc()), static_cast<int>(s.shown), s.placed,
			         s.has_content, static_cast<long long>(s.first_content_ns), s.position[0], s.position[1],
			         s.position[2], s.window_width_m, s.window_height_m, s.orientation[0], s.orientation[1],
			         s.orientation[2], s.orientation[3]);
			t += line;
		}
		const svc_ws_flip &f = sys->ws_control.flip;
		snprintf(line, sizeof(line), "flip: state=%u curtain=%d; overlays=%zu; focus=%d; atlas %ux%u; active=%d; now=%lld\n",
		         f.state, f.curtain, sys->ws_control.overlays.size(), static_cast<int>(mc()->focus.focused),
		         mc()->atlas_width, mc()->atlas_height, static_cast<int>(sys->workspace_active),
		         static_cast<long long>(g_now));
		t += line;
		return t;
	}

	void
	mark_fresh()
	{
		fresh_slots.clear();
		for (size_t i = 0; i < clients.size(); i++) {
			const d3d11_multi_client_slot &s = mc()->slots[i];
			fresh_slots.push_back({s.shown, s.has_content, s.first_content_ns, {s.position[0], s.position[1], s.position[2]},
			                       s.window_width_m, s.window_height_m});
		}
		fresh_state = state_text();
		compose();
		fresh_pixels = pixels;
	}

	void
	reset()
	{
		ASSERT_FALSE(fresh_state.empty()) << "mark_fresh() first";
		for (size_t i = 0; i < fresh_slots.size(); i++) {
			const slot_start &f = fresh_slots[i];
			d3d11_multi_client_slot &s = mc()->slots[i];
			s.shown = f.shown;
			s.has_content = f.has_content;
			s.first_content_ns = f.first_content_ns;
			place(static_cast<int>(i), f.position[0], f.position[1], f.position[2], f.width_m, f.height_m);
		}
		sys->ws_control.flip.curtain = false;
		ASSERT_EQ(state_text(), fresh_state) << "the reset workspace is the fresh one";
		compose();
		ASSERT_TRUE(pixels == fresh_pixels) << "the reset workspace composes the fresh one's atlas";
	}

	// Before each row: the first starts from the workspace as made, the
	// others from it reset.
	void
	row_start(bool first)
	{
		if (first) {
			mark_fresh();
		} else {
			reset();
		}
	}

	void
	place(int slot, float x, float y, float z, float w, float h)
	{
		d3d11_multi_client_slot &s = mc()->slots[slot];
		s.position[0] = x;
		s.position[1] = y;
		s.position[2] = z;
		s.window_width_m = w;
		s.window_height_m = h;
	}

	bool
	make_atlas(uint32_t w, uint32_t h)
	{
		d3d11_multi_compositor *m = mc();
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = w;
		d.Height = h;
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		d.SampleDesc.Count = 1;
		d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
		m->combined_atlas.reset();
		m->combined_atlas_srv.reset();
		m->combined_atlas_rtv.reset();
		m->atlas_depth.reset();
		m->atlas_dsv.reset();
		if (FAILED(sys->device->CreateTexture2D(&d, nullptr, m->combined_atlas.put())) ||
		    FAILED(sys->device->CreateRenderTargetView(m->combined_atlas.get(), nullptr, m->combined_atlas_rtv.put()))) {
			return false;
		}
		d.Format = DXGI_FORMAT_D32_FLOAT;
		d.BindFlags = D3D11_BIND_DEPTH_STENCIL;
		if (FAILED(sys->device->CreateTexture2D(&d, nullptr, m->atlas_depth.put())) ||
		    FAILED(sys->device->CreateDepthStencilView(m->atlas_depth.get(), nullptr, m->atlas_dsv.put()))) {
			return false;
		}
		m->atlas_width = width = w;
		m->atlas_height = height = h;
		return true;
	}

	// One compose, then the atlas read back.
	void
	compose()
	{
		{
			svc_render_lock guard(sys);
			multi_compositor_compose(sys, mc());
		}
		pixels.assign(static_cast<size_t>(width) * height * 4, 0);
		D3D11_TEXTURE2D_DESC d = {};
		mc()->combined_atlas->GetDesc(&d);
		d.BindFlags = 0;
		d.Usage = D3D11_USAGE_STAGING;
		d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		com_ref<ID3D11Texture2D> staging;
		ASSERT_TRUE(SUCCEEDED(sys->device->CreateTexture2D(&d, nullptr, staging.put())));
		svc_context_lock guard(sys);
		sys->context->CopyResource(staging.get(), mc()->combined_atlas.get());
		D3D11_MAPPED_SUBRESOURCE map = {};
		ASSERT_TRUE(SUCCEEDED(sys->context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &map)));
		for (uint32_t y = 0; y < height; y++) {
			memcpy(&pixels[static_cast<size_t>(y) * width * 4], static_cast<uint8_t *>(map.pData) + y * map.RowPitch,
			       width * 4);
		}
		sys->context->Unmap(staging.get(), 0);
	}

	rgba
	at(uint32_t x, uint32_t y) const
	{
		const uint8_t *p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
		return rgba{p[0], p[1], p[2], p[3]};
	}

	// The first and last column of tile t's row y that is not background
	// (-1, -1 when none), in tile coordinates.
	std::pair<int, int>
	run(uint32_t tile, uint32_t y) const
	{
		const uint32_t view_w = width / 2;
		int first = -1, last = -1;
		for (uint32_t x = 0; x < view_w; x++) {
			if (!close_to(at(tile * view_w + x, y), kBackground, 3)) {
				if (first < 0) {
					first = static_cast<int>(x);
				}
				last = static_cast<int>(x);
			}
		}
		return {first, last};
	}
};

TEST(ServiceWorkspaceCompose, WindowsSeenFromEachEye)
{
	struct row
	{
		const char *label;
		float z;
		bool curtain;
		uint32_t right_tile_colour;
		int want_width; // of the window's run in view pixels, +-2
		int shift;      // sign of (right tile's run centre - left tile's)
	};
	// A window of 0.35 x 0.197 m is 64 x 36 view pixels on the panel.
	const row rows[] = {
	    {"on the panel: the same for both eyes", 0.0f, false, kBlue, 64, 0},
	    {"0.6 m behind: half the size, each eye's own place", -0.6f, false, kBlue, 32, 1},
	    {"0.3 m in front: larger, crossed", 0.15f, false, kBlue, 85, -1},
	    {"curtain: the first view with the first eye everywhere", -0.6f, true, kRed, 32, 0},
	};
	workspace w({{kRed, kBlue}});
	ASSERT_TRUE(w.ready);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ASSERT_NO_FATAL_FAILURE(w.row_start(&r == &rows[0]));
		w.place(0, 0.0f, 0.0f, r.z, 0.35f, 0.197f);
		w.sys->ws_control.flip.curtain = r.curtain;
		w.compose();
		EXPECT_TRUE(close_to(w.at(64, 36), of(kRed))) << "left tile's centre " << text(w.at(64, 36));
		EXPECT_TRUE(close_to(w.at(128 + 64, 36), of(r.right_tile_colour))) << "right tile's centre " << text(w.at(192, 36));
		EXPECT_TRUE(close_to(w.at(2, 2), kBackground)) << "the cleared atlas " << text(w.at(2, 2));
		const auto left = w.run(0, 36);
		const auto right = w.run(1, 36);
		EXPECT_NEAR(left.second - left.first + 1, r.want_width, 2);
		EXPECT_NEAR(right.second - right.first + 1, r.want_width, 2);
		const int centre_shift = (right.first + right.second) - (left.first + left.second);
		if (r.shift == 0) {
			EXPECT_EQ(left, right) << "both tiles alike";
		} else {
			EXPECT_GT(centre_shift * r.shift, 2) << "left run " << left.first << ".." << left.second << ", right run "
			                                     << right.first << ".." << right.second;
		}
	}
}

// The colour model follows the panel processor's answer about the atlas
// encodings it weaves: linear (model B, cleared darker) only when it takes
// linear atlases and each of several visible windows is an application whose
// commit left its atlas honest sRGB; else passthrough (model A).
TEST(ServiceWorkspaceCompose, ColourModelFromTheProcessorsAtlasEncodings)
{
	const rgba kClearLinear = {3, 3, 3, 255}; // 0.01034 of 255
	const struct
	{
		const char *label;
		int32_t caps; // -1: the processor leaves the question out
		size_t windows;
		bool second_not_honest;
		bool linear;
	} rows[] = {
	    {"the processor does not answer", -1, 2, false, false},
	    {"ENCODED only", 0, 2, false, false},
	    {"LINEAR, two honest windows", 1, 2, false, true},
	    {"EITHER, two honest windows", 2, 2, false, true},
	    {"EITHER, a single window", 2, 1, false, false},
	    {"EITHER, one window not honest", 2, 2, true, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.label);
		fake_dp_script script;
		script.encoding_caps = r.caps;
		std::vector<std::pair<uint32_t, uint32_t>> colours = {{kRed, kBlue}, {kGreen, kYellow}};
		colours.resize(r.windows);
		workspace w(colours, 128, 72, script);
		ASSERT_TRUE(w.ready);
		ASSERT_NE(w.mc()->panel_dp, nullptr);
		for (auto &c : w.clients) {
			EXPECT_TRUE(svc_compositor(c->xc())->atlas_srgb.load())
			    << "a UNORM frame is composed through the _SRGB target";
		}
		if (r.second_not_honest) {
			svc_compositor(w.clients[1]->xc())->atlas_srgb.store(false);
		}
		w.compose();
		EXPECT_TRUE(close_to(w.at(2, 2), r.linear ? kClearLinear : kBackground, 2)) << "the cleared atlas "
		                                                                          << text(w.at(2, 2));
	}
}

TEST(ServiceWorkspaceCompose, NearerWindowsCoverFartherOnes)
{
	struct row
	{
		const char *label;
		float z0, z1;
		uint32_t want;
	};
	const row rows[] = {
	    {"slot 0 nearer", 0.05f, -0.05f, kRed},
	    {"slot 1 nearer", -0.05f, 0.05f, kGreen},
	    {"slot 1 nearer, both in front", 0.01f, 0.1f, kGreen},
	};
	workspace w({{kRed, kRed}, {kGreen, kGreen}});
	ASSERT_TRUE(w.ready);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ASSERT_NO_FATAL_FAILURE(w.row_start(&r == &rows[0]));
		w.place(0, 0.0f, 0.0f, r.z0, 0.35f, 0.197f);
		w.place(1, 0.0f, 0.0f, r.z1, 0.35f, 0.197f);
		w.compose();
		EXPECT_TRUE(close_to(w.at(64, 36), of(r.want))) << text(w.at(64, 36));
		EXPECT_TRUE(close_to(w.at(192, 36), of(r.want))) << text(w.at(192, 36));
	}
}

TEST(ServiceWorkspaceCompose, TheSpinnerUntilThreeSecondsAfterTheFirstFrame)
{
	struct row
	{
		const char *label;
		bool has_content;
		int64_t since_first;
		bool spinning;
	};
	const row rows[] = {
	    {"no frame yet", false, 0, true},
	    {"one second after the first frame", true, 1000000000LL, true},
	    {"four seconds after", true, 4000000000LL, false},
	};
	workspace w({{kRed, kBlue}});
	ASSERT_TRUE(w.ready);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ASSERT_NO_FATAL_FAILURE(w.row_start(&r == &rows[0]));
		// A window as large as the panel: 128 x 72 view pixels; dots of 6 px
		// 12.96 px from the centre.
		w.place(0, 0.0f, 0.0f, 0.0f, 0.7f, 0.394f);
		d3d11_multi_client_slot &s = w.mc()->slots[0];
		s.has_content = r.has_content;
		s.first_content_ns = g_now - r.since_first;
		// The clock at a whole number of turns: the head is dot 0.
		const int64_t saved = g_now;
		g_now = 200000000000LL;
		s.first_content_ns = g_now - r.since_first;
		w.compose();
		g_now = saved;
		const rgba centre = w.at(64, 36);
		const rgba head = w.at(64 + 13, 36);   // dot 0, at 0 degrees
		const rgba tail = w.at(64 + 9, 36 + 9); // dot 1, at 45 degrees
		if (r.spinning) {
			EXPECT_TRUE(close_to(centre, kBackground)) << "no content while spinning " << text(centre);
			EXPECT_GT(head.r, 200) << "the head dot is white " << text(head);
			EXPECT_TRUE(head.r == head.g && head.g == head.b) << text(head);
			EXPECT_LT(tail.r, head.r) << "the dot past the head is dimmer " << text(tail);
			EXPECT_GT(tail.r, kBackground.r) << text(tail);
		} else {
			EXPECT_TRUE(close_to(centre, of(kRed))) << text(centre);
			EXPECT_TRUE(close_to(head, of(kRed))) << text(head);
		}
	}
}

// A service swapchain whose first image the test paints: left half one
// colour, right half another.
kvb_swapchain *
painted_swapchain(workspace &w, uint32_t left, uint32_t right)
{
	kvb_swapchain *sc = w.clients[0]->make_swapchain(64, 32);
	if (sc == nullptr) {
		return nullptr;
	}
	std::vector<uint32_t> texels(64 * 32);
	for (uint32_t y = 0; y < 32; y++) {
		for (uint32_t x = 0; x < 64; x++) {
			texels[y * 64 + x] = x < 32 ? left : right;
		}
	}
	svc_context_lock guard(w.sys);
	w.sys->context->UpdateSubresource(svc_swapchain(sc)->images[0].texture.get(), 0, nullptr, texels.data(), 64 * 4, 0);
	return sc;
}

TEST(ServiceWorkspaceCompose, OverlaysOverEverything)
{
	struct row
	{
		const char *label;
		bool side_by_side;
		uint32_t want_left_tile, want_right_tile;
	};
	// The overlay is centred, 0.175 m wide over a 0.7 m panel: 32 view
	// pixels, so a tile's centre samples its texture's middle column only
	// when the whole texture is shown.
	const row rows[] = {
	    {"side by side: the left half left, the right half right", true, kGreen, kYellow},
	    {"one picture: the same texture in both tiles", false, 0, 0},
	};
	workspace w({{kRed, kBlue}});
	ASSERT_TRUE(w.ready);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ASSERT_NO_FATAL_FAILURE(w.row_start(&r == &rows[0]));
		kvb_swapchain *sc = painted_swapchain(w, kGreen, kYellow);
		ASSERT_NE(sc, nullptr);
		comp_d3d11_service_overlay o = {};
		o.id = 3;
		o.swapchain = sc;
		o.anchor_x = o.anchor_y = 0.5f;
		o.pivot_x = o.pivot_y = 0.5f;
		o.width = 0.175f;
		o.height = 0.098f;
		o.visible = true;
		o.side_by_side = r.side_by_side;
		ASSERT_EQ(comp_d3d11_service_workspace_set_overlay(w.xsysc, &o), KVB_SUCCESS);
		w.compose();
		if (r.side_by_side) {
			EXPECT_TRUE(close_to(w.at(64, 36), of(r.want_left_tile))) << text(w.at(64, 36));
			EXPECT_TRUE(close_to(w.at(192, 36), of(r.want_right_tile))) << text(w.at(192, 36));
		} else {
			// Left quarter of the overlay green, right quarter yellow, in
			// both tiles; the window shows around it.
			for (uint32_t tile = 0; tile < 2; tile++) {
				EXPECT_TRUE(close_to(w.at(tile * 128 + 64 - 10, 36), of(kGreen))) << text(w.at(tile * 128 + 54, 36));
				EXPECT_TRUE(close_to(w.at(tile * 128 + 64 + 10, 36), of(kYellow))) << text(w.at(tile * 128 + 74, 36));
			}
		}
		EXPECT_TRUE(close_to(w.at(64, 36 - 14), of(kRed))) << "the window around it " << text(w.at(64, 22));
		kvb_swapchain_reference(&sc, nullptr);
		o.visible = false;
		comp_d3d11_service_workspace_set_overlay(w.xsysc, &o);
	}
}

TEST(ServiceWorkspaceCompose, TheChromeOnTopOfItsWindow)
{
	struct row
	{
		const char *label;
		bool laid_out;
		bool attached;
	};
	// The window: 64 x 36 view pixels from row 18; the chrome strip as wide
	// as the window, 0.04 m (7.3 px) high, centred on the window's top edge.
	const row rows[] = {
	    {"laid out, facing the viewer", true, false},
	    {"laid out, attached to the window", true, true},
	    {"registered without a layout: not drawn", false, false},
	};
	workspace w({{kRed, kBlue}});
	ASSERT_TRUE(w.ready);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ASSERT_NO_FATAL_FAILURE(w.row_start(&r == &rows[0]));
		kvb_swapchain *sc = painted_swapchain(w, kGreen, kGreen);
		ASSERT_NE(sc, nullptr);
		ASSERT_EQ(comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(w.xsysc, 0, 1, 7, sc), 0);
		if (r.laid_out) {
			uint8_t layout[COMP_D3D11_SERVICE_CHROME_LAYOUT_SIZE] = {};
			auto f32 = [&](size_t at, float v) { memcpy(layout + at, &v, 4); };
			auto u32 = [&](size_t at, uint32_t v) { memcpy(layout + at, &v, 4); };
			f32(12, 1.0f); // orientation w
			f32(32, 0.04f);
			u32(36, r.attached ? 1 : 0);
			u32(208, 1);    // anchored to the top
			f32(212, 1.0f); // the window's width
			ASSERT_EQ(comp_d3d11_service_workspace_set_chrome_layout(w.xsysc, 0, layout), 0);
		}
		w.compose();
		for (uint32_t tile = 0; tile < 2; tile++) {
			const rgba strip = w.at(tile * 128 + 64, 15);
			if (r.laid_out) {
				EXPECT_TRUE(close_to(strip, of(kGreen))) << "tile " << tile << " " << text(strip);
			} else {
				EXPECT_TRUE(close_to(strip, kBackground)) << "tile " << tile << " " << text(strip);
			}
		}
		EXPECT_TRUE(close_to(w.at(64, 36), of(kRed))) << "the window under it " << text(w.at(64, 36));
		comp_d3d11_service_workspace_unregister_chrome_swapchain(w.xsysc, 7); // the next row registers its own
		kvb_swapchain_reference(&sc, nullptr);
	}
}

// What the chrome and an overlay sample: with HVN_COMPOSE_FROM_COPY on, a
// private copy of their swapchain's first image; otherwise that image's own
// view. The test points the image's view at a yellow decoy while the image
// itself stays green, so each way shows in the colour drawn.
void
check_sampled_source(bool from_copy)
{
	struct row
	{
		const char *label;
		bool chrome;
	};
	const row rows[] = {{"the chrome", true}, {"an overlay", false}};
	workspace w({{kRed, kBlue}});
	ASSERT_TRUE(w.ready);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		ASSERT_NO_FATAL_FAILURE(w.row_start(&r == &rows[0]));
		kvb_swapchain *sc = painted_swapchain(w, kGreen, kGreen);
		ASSERT_NE(sc, nullptr);
		std::vector<uint32_t> texels(64 * 32, kYellow);
		D3D11_TEXTURE2D_DESC d = {};
		d.Width = 64;
		d.Height = 32;
		d.MipLevels = 1;
		d.ArraySize = 1;
		d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		d.SampleDesc.Count = 1;
		d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		const D3D11_SUBRESOURCE_DATA init = {texels.data(), 64 * 4, 0};
		com_ref<ID3D11Texture2D> decoy_texture;
		com_ref<ID3D11ShaderResourceView> decoy;
		ASSERT_TRUE(SUCCEEDED(w.sys->device->CreateTexture2D(&d, &init, decoy_texture.put())));
		ASSERT_TRUE(SUCCEEDED(w.sys->device->CreateShaderResourceView(decoy_texture.get(), nullptr, decoy.put())));
		svc_image &image = svc_swapchain(sc)->images[0];
		std::swap(image.srv, decoy);

		comp_d3d11_service_overlay o = {};
		uint32_t probe_y = 36;
		if (r.chrome) {
			ASSERT_EQ(comp_d3d11_service_workspace_register_chrome_swapchain_by_slot(w.xsysc, 0, 1, 7, sc), 0);
			// A strip as wide as the window on its top edge (row 15).
			uint8_t layout[COMP_D3D11_SERVICE_CHROME_LAYOUT_SIZE] = {};
			auto f32 = [&](size_t at, float v) { memcpy(layout + at, &v, 4); };
			auto u32 = [&](size_t at, uint32_t v) { memcpy(layout + at, &v, 4); };
			f32(12, 1.0f);
			f32(32, 0.04f);
			u32(208, 1);
			f32(212, 1.0f);
			ASSERT_EQ(comp_d3d11_service_workspace_set_chrome_layout(w.xsysc, 0, layout), 0);
			probe_y = 15;
		} else {
			o.id = 1;
			o.swapchain = sc;
			o.anchor_x = o.anchor_y = 0.5f;
			o.pivot_x = o.pivot_y = 0.5f;
			o.width = 0.175f;
			o.height = 0.098f;
			o.visible = true;
			ASSERT_EQ(comp_d3d11_service_workspace_set_overlay(w.xsysc, &o), KVB_SUCCESS);
		}
		w.compose();
		const rgba want = of(from_copy ? kGreen : kYellow);
		for (uint32_t tile = 0; tile < 2; tile++) {
			const rgba got = w.at(tile * 128 + 64, probe_y);
			EXPECT_TRUE(close_to(got, want)) << "tile " << tile << " " << text(got);
		}
		std::swap(image.srv, decoy);
		if (r.chrome) {
			comp_d3d11_service_workspace_unregister_chrome_swapchain(w.xsysc, 7); // the next row starts without
		} else {
			o.visible = false;
			comp_d3d11_service_workspace_set_overlay(w.xsysc, &o);
		}
		kvb_swapchain_reference(&sc, nullptr);
	}
}

TEST(ServiceWorkspaceCompose, ChromeAndOverlaysFromPrivateCopies)
{
	if (in_fresh_process({{"HVN_COMPOSE_FROM_COPY", "1"}, {"KVB_LOG", "info"}})) {
		return;
	}
	check_sampled_source(true);
}

TEST(ServiceWorkspaceCompose, ChromeAndOverlaysFromTheImagesThemselves)
{
	if (in_fresh_process({{"HVN_COMPOSE_FROM_COPY", "0"}, {"KVB_LOG", "info"}})) {
		return;
	}
	check_sampled_source(false);
}

TEST(ServiceWorkspaceCompose, TheWindowsHud)
{
	struct probe
	{
		uint32_t x; // in the tile, row 36
		uint32_t want_left, want_right;
	};
	struct row
	{
		const char *label;
		float disparity;
		bool hw_3d;
		std::vector<probe> probes;
	};
	// The window spans x 32..96 of each tile; the HUD its middle half
	// (48..80), each eye's copy shifted by half the disparity in 3D.
	const row rows[] = {
	    {"in the middle of the window", 0.0f, true, {{64, kGreen, kGreen}, {40, kRed, kBlue}, {88, kRed, kBlue}}},
	    {"a disparity of a quarter: left eye left, right eye right", 0.25f, true,
	     {{44, kGreen, kBlue}, {84, kRed, kGreen}, {64, kGreen, kGreen}}},
	    {"no shift while the panel is 2D", 0.25f, false, {{44, kRed, kBlue}, {84, kRed, kBlue}, {64, kGreen, kGreen}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		workspace w({{kRed, kBlue}});
		ASSERT_TRUE(w.ready);
		w.clients[0]->add_hud(kGreen, 0.25f, 0.25f, 0.5f, 0.5f, r.disparity);
		ASSERT_EQ(w.clients[0]->commit(kRed, kBlue), KVB_SUCCESS);
		{
			svc_render_lock guard(w.sys);
			pipeline_refresh_slots(w.mc(), g_now);
			w.mc()->slots[0].first_content_ns = g_now - 10000000000LL;
		}
		w.sys->hw_3d = r.hw_3d;
		w.compose();
		for (const probe &p : r.probes) {
			EXPECT_TRUE(close_to(w.at(p.x, 36), of(p.want_left))) << "left tile x " << p.x << " " << text(w.at(p.x, 36));
			EXPECT_TRUE(close_to(w.at(128 + p.x, 36), of(p.want_right)))
			    << "right tile x " << p.x << " " << text(w.at(128 + p.x, 36));
		}
	}
}

// The compose draws what the client's last commit handed to its slot: a
// client that has begun its next frame and holds its own lock meanwhile (a
// commit in progress) neither holds up the compose nor takes its HUD away.
TEST(ServiceWorkspaceCompose, DrawsWhatTheLastCommitHandedOver)
{
	workspace w({{kRed, kBlue}});
	ASSERT_TRUE(w.ready);
	w.clients[0]->add_hud(kGreen, 0.25f, 0.25f, 0.5f, 0.5f, 0.0f);
	ASSERT_EQ(w.clients[0]->commit(kRed, kBlue), KVB_SUCCESS);
	{
		svc_render_lock guard(w.sys);
		pipeline_refresh_slots(w.mc(), g_now);
		w.mc()->slots[0].first_content_ns = g_now - 10000000000LL;
	}
	kvb_layer_frame_data next = {};
	next.frame_id = 1000;
	ASSERT_EQ(kvb_comp_layer_begin(w.clients[0]->xc(), &next), KVB_SUCCESS);

	d3d11_service_compositor *c = svc_compositor(w.clients[0]->xc());
	std::unique_lock<std::mutex> client_busy(c->lock);
	std::promise<void> composed;
	std::future<void> done = composed.get_future();
	std::thread render([&] {
		w.compose();
		composed.set_value();
	});
	const bool in_time = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
	client_busy.unlock();
	render.join();
	ASSERT_TRUE(in_time) << "the compose waited for the client's lock";
	const struct
	{
		uint32_t x; // in the tile, row 36
		uint32_t left, right;
	} probes[] = {{64, kGreen, kGreen}, {40, kRed, kBlue}, {88, kRed, kBlue}};
	for (const auto &p : probes) {
		EXPECT_TRUE(close_to(w.at(p.x, 36), of(p.left))) << "left tile x " << p.x << " " << text(w.at(p.x, 36));
		EXPECT_TRUE(close_to(w.at(128 + p.x, 36), of(p.right)))
		    << "right tile x " << p.x << " " << text(w.at(128 + p.x, 36));
	}
}

// A small PNG of one colour, made in memory.
std::vector<uint8_t>
png_of(uint32_t colour, int w, int h)
{
	std::vector<uint32_t> texels(static_cast<size_t>(w) * h, colour);
	std::vector<uint8_t> out;
	stbi_write_png_to_func(
	    [](void *ctx, void *data, int size) {
		    auto *v = static_cast<std::vector<uint8_t> *>(ctx);
		    v->insert(v->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
	    },
	    &out, w, h, 4, texels.data(), w * 4);
	return out;
}

TEST(ServiceWorkspaceCompose, TheEmptyWorkspaceScreen)
{
	enum logo_kind
	{
		NO_LOGO,
		TEST_LOGO, // a 40 x 20 blue PNG
		OWN_LOGO,  // the one the service carries
	};
	struct row
	{
		const char *label;
		logo_kind logo;
		bool depth_effect;
	};
	const row rows[] = {
	    {"no logo: the line alone, centred", NO_LOGO, false},
	    {"a logo above the line", TEST_LOGO, false},
	    {"the service's own logo above the line", OWN_LOGO, false},
	    {"the depth effect shifts each eye's tile apart", NO_LOGO, true},
	};
	const std::vector<uint8_t> png = png_of(kBlue, 40, 20);
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Views of 512 x 160: the bitmap font's line is 360 x 48 px.
		workspace w({{kRed, kBlue}}, 512, 160);
		ASSERT_TRUE(w.ready);
		w.mc()->slots[0].shown = SVC_SLOT_HIDDEN;
		multi_compositor_font_allow_directwrite(false);
		w.mc()->font_atlas.reset();
		w.mc()->font_atlas_srv.reset();
		ASSERT_TRUE(multi_compositor_create_font_atlas(w.sys, w.mc()));
		ASSERT_EQ(w.mc()->font_cell_h, 16u);
		if (r.logo == NO_LOGO) {
			svc_empty_screen_set_logo_png(nullptr, 0);
		} else if (r.logo == TEST_LOGO) {
			svc_empty_screen_set_logo_png(png.data(), png.size());
		}
		if (r.depth_effect) {
			// The controller's request, applied by the render thread's drain.
			ASSERT_TRUE(comp_d3d11_service_workspace_set_depth_effect(w.xsysc, true));
			svc_render_lock guard(w.sys);
			service_ws_cmd_drain(w.sys);
		}
		w.compose();
		svc_empty_screen_restore_logo_png();
		multi_compositor_font_allow_directwrite(true);

		// The text's band: 48 px high, centred alone (56 to 104) or below
		// the logo (the block starts at 8.8: the logo 56 px, the gap 38.4 px,
		// the text from 103.2).
		const bool logo = r.logo != NO_LOGO;
		const uint32_t top = logo ? 103 : 56;
		const uint32_t bottom = logo ? 151 : 103;
		int first[2] = {-1, -1}, last[2] = {-1, -1};
		int logo_first[2] = {-1, -1}, logo_last[2] = {-1, -1};
		bool logo_white[2] = {false, false};
		for (uint32_t tile = 0; tile < 2; tile++) {
			for (uint32_t y = 0; y < 160; y++) {
				const auto run = w.run(tile, y);
				const bool in_band = y >= top && y <= bottom;
				const bool in_logo = logo && y >= 8 && y <= 65;
				if (!in_band && !in_logo) {
					EXPECT_EQ(run.first, -1) << "tile " << tile << " row " << y << " lit at " << run.first;
				}
				if (in_band && run.first >= 0) {
					first[tile] = first[tile] < 0 ? run.first : std::min(first[tile], run.first);
					last[tile] = std::max(last[tile], run.second);
				}
				if (in_logo && run.first >= 0) {
					logo_first[tile] = logo_first[tile] < 0 ? run.first : std::min(logo_first[tile], run.first);
					logo_last[tile] = std::max(logo_last[tile], run.second);
					for (int x = run.first; x <= run.second; x++) {
						const rgba c = w.at(tile * 512 + static_cast<uint32_t>(x), y);
						logo_white[tile] = logo_white[tile] || (c.r > 240 && c.g > 240 && c.b > 240);
					}
				}
			}
		}
		for (uint32_t tile = 0; tile < 2; tile++) {
			ASSERT_GE(first[tile], 0) << "tile " << tile << " shows no text";
			const double centre = (first[tile] + last[tile]) / 2.0;
			const double shift = r.depth_effect ? (tile == 0 ? -6.4 : 6.4) : 0.0;
			EXPECT_NEAR(centre, 256.0 + shift, 4.0) << "tile " << tile;
			if (!r.depth_effect) {
				// The effect's blur widens it.
				EXPECT_NEAR(last[tile] - first[tile] + 1, 360, 12) << "three times the bitmap font";
			}
		}
		if (r.depth_effect) {
			EXPECT_GT(first[1] - first[0], 8) << "the right eye's line sits to the right";
		} else {
			EXPECT_EQ(first[0], first[1]);
		}
		if (r.logo == TEST_LOGO) {
			// 112 x 56 px centred above the text.
			EXPECT_TRUE(close_to(w.at(256, 36), of(kBlue))) << text(w.at(256, 36));
			EXPECT_TRUE(close_to(w.at(512 + 256, 36), of(kBlue))) << text(w.at(768, 36));
			EXPECT_TRUE(close_to(w.at(256 - 70, 36), kBackground)) << text(w.at(186, 36));
		}
		if (r.logo == OWN_LOGO) {
			// A white mark 640 x 200 in its image, drawn 56 px high (179 px
			// wide); what it covers spans 600 of its 640 columns, centred.
			for (uint32_t tile = 0; tile < 2; tile++) {
				ASSERT_GE(logo_first[tile], 0) << "tile " << tile << " shows no logo";
				EXPECT_TRUE(logo_white[tile]) << "tile " << tile << ": the logo is white";
				EXPECT_NEAR(logo_last[tile] - logo_first[tile] + 1, 168, 6) << "tile " << tile;
				EXPECT_NEAR((logo_first[tile] + logo_last[tile]) / 2.0, 256.0, 4.0) << "tile " << tile;
			}
		}
	}
}

TEST(ServiceWorkspaceCompose, TheIconLoader)
{
	workspace w({});
	ASSERT_NE(w.sys, nullptr);
	const std::vector<uint8_t> png = png_of(kGreen, 5, 3);
	const uint8_t junk[16] = {1, 2, 3};
	struct row
	{
		const char *label;
		const void *data;
		size_t size;
		bool ok;
	};
	const row rows[] = {
	    {"a PNG", png.data(), png.size(), true},
	    {"not an image", junk, sizeof(junk), false},
	    {"no bytes", png.data(), 0, false},
	    {"no data", nullptr, 10, false},
	    {"cut short", png.data(), png.size() / 2, false},
	};
	for (const row &r : rows) {
		ID3D11ShaderResourceView *view = reinterpret_cast<ID3D11ShaderResourceView *>(1);
		uint32_t width = 9, height = 9;
		EXPECT_EQ(d3d11_icon_load_from_memory(w.sys->device.get(), r.data, r.size, "test.png", &view, &width, &height),
		          r.ok)
		    << r.label;
		if (r.ok) {
			EXPECT_NE(view, nullptr) << r.label;
			EXPECT_EQ(width, 5u) << r.label;
			EXPECT_EQ(height, 3u) << r.label;
			view->Release();
		} else {
			EXPECT_EQ(view, nullptr) << r.label;
			EXPECT_EQ(width, 0u) << r.label;
			EXPECT_EQ(height, 0u) << r.label;
		}
	}
}

} // namespace

int
main(int argc, char **argv)
{
	return test_main(argc, argv, {});
}
