// The weave service of present-owners on Wine's device with the scripted
// display processor: a present-owner binds a window of this process, hands
// in frames through a host-memory ring (Wine shares no textures between
// processes) and reads the woven output back from the ring the service
// fills. Also the client's own weave processor and the woven output's
// lifetime. Each case that builds the service runs in a fresh process.
#include "comp_d3d11_service_slots_fixture.h"
#include "comp_d3d11_service_weave.h"

#include "comp_client_output_ring.h"

#include "child_process.h"
#include "comp_weave_latency.h"
#include "log_capture.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

using namespace hvn_test;
using namespace hvn_test::slots;

namespace {

constexpr uint32_t kRed = 0xFF0000FFu;
constexpr uint32_t kMarker = 0xFFFF00FFu; // the scripted weave's magenta, R8G8B8A8

// A top-level window of this process with a client area of w x h.
struct owner_window
{
	HWND hwnd = nullptr;
	owner_window(uint32_t w, uint32_t h)
	{
		hwnd = CreateWindowExW(0, L"STATIC", L"present-owner", WS_POPUP, 0, 0, static_cast<int>(w),
		                       static_cast<int>(h), nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
	}
	~owner_window()
	{
		if (hwnd != nullptr) {
			DestroyWindow(hwnd);
		}
	}
};

// The present-owner's input: a host-memory ring of w x h R8G8B8A8 frames.
struct input_ring
{
	ipc_ring_mapping m = {};
	ipc_ring ring = {};
	bool ok = false;
	input_ring(uint32_t w, uint32_t h)
	{
		const ipc_ring_stamp st = {w, h, 28, w * 4};
		ok = ipc_ring_mapping_create(&m, ipc_ring_mapping_size(&st)) == KVB_SUCCESS &&
		     ipc_ring_init(&ring, m.view, m.size, &st);
	}
	~input_ring() { ipc_ring_mapping_close(&m); }
	uint64_t handle() const { return reinterpret_cast<uintptr_t>(m.mapping); }
};

// The woven output as the client reads it: the ring behind the output
// handle, mapped a second time.
struct output_reader
{
	void *view = nullptr;
	ipc_ring ring = {};
	bool ok = false;
	explicit output_reader(void *mapping)
	{
		view = MapViewOfFile(static_cast<HANDLE>(mapping), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
		MEMORY_BASIC_INFORMATION mbi = {};
		ok = view != nullptr && VirtualQuery(view, &mbi, sizeof(mbi)) != 0 && ipc_ring_attach(&ring, view, mbi.RegionSize);
	}
	~output_reader()
	{
		if (view != nullptr) {
			UnmapViewOfFile(view);
		}
	}
	// The newest frame's id and its first pixel; 0 when none is ready.
	uint64_t
	take(uint32_t *first_pixel)
	{
		uint32_t slot = 0;
		uint64_t id = 0;
		const uint8_t *px = nullptr;
		if (ipc_ring_consumer_take(&ring, &slot, &id, &px) != IPC_RING_TAKEN) {
			return 0;
		}
		memcpy(first_pixel, px, sizeof(*first_pixel));
		ipc_ring_consumer_release(&ring, slot);
		return id;
	}
};

// The service with one present-owner client bound to its own window,
// outputs forced onto the host path.
struct owner_fixture
{
	std::unique_ptr<service> s;
	owner_window window{128, 64};
	d3d11_service_compositor *c = nullptr;
	kvb_compositor *xc = nullptr;

	owner_fixture()
	{
		svc_weave_force_host_output(true);
		s = std::make_unique<service>(1);
		if (!s->ready) {
			return;
		}
		xc = s->clients[0]->xc();
		c = s->clients[0]->c();
		EXPECT_TRUE(comp_d3d11_service_weave_bind_window(xc, window.hwnd));
	}
	~owner_fixture() { svc_weave_force_host_output(false); }
};

comp_d3d11_service_weave_request
layout_request(uint64_t handle, const comp_d3d11_service_weave_layout *layout)
{
	comp_d3d11_service_weave_request rq = {};
	rq.input_handle = handle;
	rq.first = true;
	rq.layout = layout;
	return rq;
}

} // namespace

// A 2 x 1 layout of 64 x 32 views packs 128 x 32: an input of exactly that
// is woven as it is, a larger one from a crop of its top-left corner, and a
// smaller one is refused.
TEST(WeaveService, InputSizesAgainstThePackedLayout)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	struct row
	{
		const char *name;
		uint32_t w, h;
		bool woven;
		const char *line;
	};
	const row rows[] = {
	    {"exact", 128, 32, true, "zc=1"},
	    {"larger", 140, 40, true, "crop staging 128x32 (atlas 140x40"},
	    {"smaller", 120, 32, false, "packed region 128x32 exceeds input atlas 120x32"},
	};
	const comp_d3d11_service_weave_layout layout = {2, 2, 1, 64, 32};
	uint64_t fence = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		log_capture logs;
		input_ring in(r.w, r.h);
		ASSERT_TRUE(in.ok);
		ASSERT_TRUE(ring_produce_filled(&in.ring, 1, kRed));
		const size_t weaves = fake_dp().weaves.size();
		const comp_d3d11_service_weave_request rq = layout_request(in.handle(), &layout);
		comp_d3d11_service_weave_result res = {};
		ASSERT_EQ(comp_d3d11_service_weave_submit(f.xc, &rq, &res), r.woven);
		EXPECT_EQ(logs.count_containing(r.line), 1u);
		if (!r.woven) {
			EXPECT_EQ(fake_dp().weaves.size(), weaves);
			EXPECT_EQ(res.fence_value, 0u);
			continue;
		}
		fence++;
		EXPECT_EQ(res.width, 128u);
		EXPECT_EQ(res.height, 64u);
		EXPECT_EQ(res.fence_value, fence);
		ASSERT_EQ(fake_dp().weaves.size(), weaves + 1);
		const fake_dp_weave &wv = fake_dp().weaves.back();
		EXPECT_EQ(wv.tile_w, 64u);
		EXPECT_EQ(wv.tile_h, 32u);
		EXPECT_EQ(wv.cols, 2u);
		EXPECT_EQ(wv.rows, 1u);
		EXPECT_EQ(wv.target_w, 128u);
		EXPECT_EQ(wv.target_h, 64u);
	}
	// The weave ran on the client's own processor, made for its window.
	ASSERT_NE(f.c->weave_dp, nullptr);
	EXPECT_EQ(fake_dp().created_for.back(), static_cast<void *>(f.window.hwnd));
}

// The output handle is the ring the service fills: each successful submit
// advances the fence value by one and publishes the woven frame under it.
TEST(WeaveService, FenceAdvancesByOneAndTheOutputCarriesIt)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	void *mapping = nullptr, *event = nullptr;
	uint32_t w = 0, h = 0;
	EXPECT_FALSE(comp_d3d11_service_weave_get_output(f.xc, &mapping, &w, &h));
	EXPECT_FALSE(comp_d3d11_service_weave_get_fence(f.xc, &event));

	input_ring in(128, 32);
	ASSERT_TRUE(in.ok);
	const comp_d3d11_service_weave_layout layout = {2, 2, 1, 64, 32};
	for (uint64_t i = 1; i <= 3; i++) {
		ASSERT_TRUE(ring_produce_filled(&in.ring, i, kRed));
		const comp_d3d11_service_weave_request rq = layout_request(in.handle(), &layout);
		comp_d3d11_service_weave_result res = {};
		ASSERT_TRUE(comp_d3d11_service_weave_submit(f.xc, &rq, &res));
		EXPECT_EQ(res.fence_value, i);
	}
	ASSERT_TRUE(comp_d3d11_service_weave_get_output(f.xc, &mapping, &w, &h));
	ASSERT_TRUE(comp_d3d11_service_weave_get_fence(f.xc, &event));
	EXPECT_EQ(w, 128u);
	EXPECT_EQ(h, 64u);
	EXPECT_EQ(WaitForSingleObject(static_cast<HANDLE>(event), 0), static_cast<DWORD>(WAIT_OBJECT_0));
	output_reader out(mapping);
	ASSERT_TRUE(out.ok);
	uint32_t px = 0;
	EXPECT_EQ(out.take(&px), 3u);
	EXPECT_EQ(px, kMarker);
}

// No ready frame (the client still holds its slot for writing): the submit
// fails, nothing is woven, the fence and the output stay as they were.
TEST(WeaveService, SlotHeldForWritingLeavesTheOutputUntouched)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	input_ring in(128, 32);
	ASSERT_TRUE(in.ok);
	const comp_d3d11_service_weave_layout layout = {2, 2, 1, 64, 32};
	const comp_d3d11_service_weave_request rq = layout_request(in.handle(), &layout);
	comp_d3d11_service_weave_result res = {};
	ASSERT_TRUE(ring_produce_filled(&in.ring, 1, kRed));
	ASSERT_TRUE(comp_d3d11_service_weave_submit(f.xc, &rq, &res));
	ASSERT_EQ(res.fence_value, 1u);

	uint32_t slot = 0;
	ASSERT_NE(ipc_ring_producer_claim(&in.ring, &slot), nullptr);
	const size_t weaves = fake_dp().weaves.size();
	EXPECT_FALSE(comp_d3d11_service_weave_submit(f.xc, &rq, &res));
	EXPECT_EQ(res.fence_value, 0u);
	EXPECT_EQ(fake_dp().weaves.size(), weaves);

	void *mapping = nullptr;
	uint32_t w = 0, h = 0;
	ASSERT_TRUE(comp_d3d11_service_weave_get_output(f.xc, &mapping, &w, &h));
	output_reader out(mapping);
	ASSERT_TRUE(out.ok);
	uint32_t px = 0;
	EXPECT_EQ(out.take(&px), 1u);

	// The frame published at last goes on from the fence value it left.
	ASSERT_TRUE(ipc_ring_producer_publish(&in.ring, slot, 2));
	ASSERT_TRUE(comp_d3d11_service_weave_submit(f.xc, &rq, &res));
	EXPECT_EQ(res.fence_value, 2u);
}

// Requests refused before anything is imported or woven.
TEST(WeaveService, RefusedRequestsWeaveNothing)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	input_ring in(128, 32);
	ASSERT_TRUE(in.ok);
	ASSERT_TRUE(ring_produce_filled(&in.ring, 1, kRed));
	kvb_compositor_native other = {};
	struct row
	{
		const char *name;
		uint64_t handle;
		uint32_t rect_count;
		bool other_compositor;
	};
	const row rows[] = {
	    {"handle 0", 0, 0, false},
	    {"handle all ones", UINT64_MAX, 0, false},
	    {"rectangles announced without a list", in.handle(), 2, false},
	    {"not a service compositor", in.handle(), 0, true},
	};
	const comp_d3d11_service_weave_layout layout = {2, 2, 1, 64, 32};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		comp_d3d11_service_weave_request rq = layout_request(r.handle, &layout);
		rq.rect_count = r.rect_count;
		comp_d3d11_service_weave_result res = {};
		res.width = 7;
		const size_t weaves = fake_dp().weaves.size();
		EXPECT_FALSE(comp_d3d11_service_weave_submit(r.other_compositor ? &other.base : f.xc, &rq, &res));
		EXPECT_EQ(res.width, 0u);
		EXPECT_EQ(fake_dp().weaves.size(), weaves);
	}
	EXPECT_EQ(f.c->weave.output.get(), nullptr);
}

// A batch of element rectangles is unpacked into one side-by-side image and
// woven once as 2 x 1 views of the window's size.
TEST(WeaveService, RectangleBatchWeavesOnce)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	input_ring in(128, 64);
	ASSERT_TRUE(in.ok);
	ASSERT_TRUE(ring_produce_filled(&in.ring, 1, kRed));
	const comp_d3d11_service_weave_rect rects[2] = {{0, 0, 64, 32}, {64, 32, 64, 32}};
	comp_d3d11_service_weave_request rq = layout_request(in.handle(), nullptr);
	rq.rect_count = 2;
	rq.rects = rects;
	log_capture logs;
	const size_t weaves = fake_dp().weaves.size();
	comp_d3d11_service_weave_result res = {};
	ASSERT_TRUE(comp_d3d11_service_weave_submit(f.xc, &rq, &res));
	ASSERT_EQ(fake_dp().weaves.size(), weaves + 1);
	const fake_dp_weave &wv = fake_dp().weaves.back();
	EXPECT_EQ(wv.tile_w, 128u);
	EXPECT_EQ(wv.tile_h, 64u);
	EXPECT_EQ(wv.cols, 2u);
	EXPECT_EQ(wv.rows, 1u);
	EXPECT_EQ(logs.count_containing("SBS atlas ready 256x64"), 1u);
}

// Each system keeps its own layout line and timing report: a system made
// after another (within the report's interval, with the same layout) logs
// its own first layout and first timing line.
TEST(WeaveService, EachSystemLogsItsOwnLayoutAndTiming)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	log_capture logs;
	const comp_d3d11_service_weave_layout layout = {2, 2, 1, 64, 32};
	for (const char *name : {"first system", "second system"}) {
		SCOPED_TRACE(name);
		owner_fixture f;
		ASSERT_NE(f.c, nullptr);
		input_ring in(128, 32);
		ASSERT_TRUE(in.ok);
		ASSERT_TRUE(ring_produce_filled(&in.ring, 1, kRed));
		const comp_d3d11_service_weave_request rq = layout_request(in.handle(), &layout);
		comp_d3d11_service_weave_result res = {};
		ASSERT_TRUE(comp_d3d11_service_weave_submit(f.xc, &rq, &res));
	}
	EXPECT_EQ(logs.count_containing("#625 weave v6: views=2 grid=2x1 content=64x32"), 2u)
	    << "one system's last layout holds back the other's";
	EXPECT_EQ(logs.count_containing("#625 weave timing: n=1 "), 2u) << "one system's report holds back the other's";
}

// Binding: a destroyed window is refused; unbinding keeps the presenter.
TEST(WeaveService, Binding)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	EXPECT_EQ(f.c->presenter, SVC_PRESENTER_SELF);
	EXPECT_EQ(f.c->weave_hwnd, static_cast<void *>(f.window.hwnd));

	HWND gone = CreateWindowExW(0, L"STATIC", L"gone", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
	ASSERT_NE(gone, nullptr);
	DestroyWindow(gone);
	log_capture logs;
	EXPECT_FALSE(comp_d3d11_service_weave_bind_window(f.xc, gone));
	EXPECT_EQ(logs.count_containing("REFUSING to bind"), 1u);
	EXPECT_EQ(f.c->weave_hwnd, static_cast<void *>(f.window.hwnd));

	EXPECT_TRUE(comp_d3d11_service_weave_bind_window(f.xc, nullptr));
	EXPECT_EQ(f.c->weave_hwnd, nullptr);
	EXPECT_EQ(f.c->presenter, SVC_PRESENTER_SELF);
}

// With a workspace active, a present-owner without a processor of its own
// is skipped (the panel processor is not shared), logged once.
TEST(WeaveService, WorkspaceWithoutOwnProcessorIsSkippedOnce)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_TEST_FORCE_WEAVE_INGEST_DP", "2"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	f.s->sys->workspace_active = true;
	input_ring in(128, 32);
	ASSERT_TRUE(in.ok);
	const comp_d3d11_service_weave_layout layout = {2, 2, 1, 64, 32};
	const comp_d3d11_service_weave_request rq = layout_request(in.handle(), &layout);
	log_capture logs;
	const size_t weaves = fake_dp().weaves.size();
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(ring_produce_filled(&in.ring, static_cast<uint64_t>(i + 1), kRed));
		comp_d3d11_service_weave_result res = {};
		EXPECT_FALSE(comp_d3d11_service_weave_submit(f.xc, &rq, &res));
	}
	EXPECT_EQ(f.c->weave_dp, nullptr);
	EXPECT_EQ(fake_dp().weaves.size(), weaves);
	EXPECT_EQ(logs.count_containing("#939 weave_submit: 'app0' has no display processor of its own (refused=1"), 1u);
	f.s->sys->workspace_active = false;
}

// The flat screen regions: at most 8; without a published wish they are
// only latched, and the line names what is missing.
TEST(WeaveService, ScreenFlatRegions)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	comp_d3d11_service_weave_rect rects[9] = {};
	for (int i = 0; i < 9; i++) {
		rects[i] = {i * 10, 0, 10, 10};
	}
	EXPECT_FALSE(comp_d3d11_service_weave_set_screen_flat_regions(f.xc, 9, rects));
	EXPECT_FALSE(comp_d3d11_service_weave_set_screen_flat_regions(f.xc, 2, nullptr));
	log_capture logs;
	EXPECT_TRUE(comp_d3d11_service_weave_set_screen_flat_regions(f.xc, 2, rects));
	EXPECT_EQ(f.c->weave.sticky_count, 2u);
	EXPECT_EQ(f.c->weave.sticky[1][0], 10);
	EXPECT_EQ(logs.count_containing("NOT republished: no wish published by this client — the next submit"), 1u);
	EXPECT_TRUE(comp_d3d11_service_weave_set_screen_flat_regions(f.xc, 0, nullptr));
	EXPECT_EQ(f.c->weave.sticky_count, 0u);
}

// The client's own weave processor serves every presenter kind that weaves
// outside the panel pipeline, present-owners and client textures included.
TEST(WeaveProcessor, ServesEveryPresenterKind)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	struct row
	{
		svc_presenter kind;
		bool own;
	};
	const row rows[] = {
	    {SVC_PRESENTER_NONE, false},          {SVC_PRESENTER_SERVICE_WINDOW, true}, {SVC_PRESENTER_APP_HWND, true},
	    {SVC_PRESENTER_CLIENT_TEXTURE, true}, {SVC_PRESENTER_SELF, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(static_cast<int>(r.kind));
		{
			svc_render_lock guard(f.s->sys);
			svc_weave_client_release(f.c);
		}
		f.c->presenter = r.kind;
		const uint32_t created = fake_dp().created;
		svc_ensure_client_weave_dp(f.s->sys, f.c);
		EXPECT_EQ(f.c->weave_dp != nullptr, r.own);
		EXPECT_EQ(fake_dp().created, created + (r.own ? 1u : 0u));
	}
}

// Moving to another window makes the processor again, once; the panel's own
// window stays on the panel processor.
TEST(WeaveProcessor, FollowsTheWindow)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	svc_ensure_client_weave_dp(f.s->sys, f.c);
	ASSERT_NE(f.c->weave_dp, nullptr);
	const uint32_t created = fake_dp().created;
	const uint32_t destroyed = fake_dp().destroyed;
	svc_ensure_client_weave_dp(f.s->sys, f.c);
	EXPECT_EQ(fake_dp().created, created);

	owner_window other(64, 64);
	ASSERT_TRUE(comp_d3d11_service_weave_bind_window(f.xc, other.hwnd));
	log_capture logs;
	svc_ensure_client_weave_dp(f.s->sys, f.c);
	svc_ensure_client_weave_dp(f.s->sys, f.c);
	EXPECT_EQ(fake_dp().created, created + 1);
	EXPECT_EQ(fake_dp().destroyed, destroyed + 1);
	EXPECT_EQ(logs.count_containing("client window moved"), 1u);
	EXPECT_EQ(fake_dp().created_for.back(), static_cast<void *>(other.hwnd));

	ASSERT_TRUE(comp_d3d11_service_weave_bind_window(f.xc, f.s->mc()->hwnd));
	svc_ensure_client_weave_dp(f.s->sys, f.c);
	EXPECT_EQ(f.c->weave_dp, nullptr);
	EXPECT_EQ(logs.count_containing("is currently the panel DP's window"), 1u);
}

// The test switch counts only as the single characters "1" and "2".
TEST(WeaveProcessor, ForceSwitchValues)
{
	struct row
	{
		const char *value;
		int parsed;
	};
	const row rows[] = {{"1", 1}, {"2", 2}, {"12", 0}, {"3", 0}, {"", 0}, {nullptr, 0}, {"2 ", 0}};
	for (const row &r : rows) {
		EXPECT_EQ(svc_weave_parse_force_ingest(r.value), r.parsed) << (r.value != nullptr ? r.value : "(null)");
	}
}

// The same size again makes nothing; a new size starts the fence at 0.
TEST(WeaveOutput, RebuiltOnlyForANewSize)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	svc_context_lock guard(f.s->sys);
	ASSERT_TRUE(weave_ensure_output(f.c, 64, 32));
	ID3D11Texture2D *first = f.c->weave.output.get();
	void *mapping = f.c->weave.out_mapping.mapping;
	f.c->weave.fence_value = 5;
	ASSERT_TRUE(weave_ensure_output(f.c, 64, 32));
	EXPECT_EQ(f.c->weave.output.get(), first);
	EXPECT_EQ(f.c->weave.out_mapping.mapping, mapping);
	EXPECT_EQ(f.c->weave.fence_value, 5u);
	ASSERT_TRUE(weave_ensure_output(f.c, 80, 32));
	EXPECT_EQ(f.c->weave.fence_value, 0u);
	EXPECT_EQ(f.c->weave.output_width, 80u);
	EXPECT_FALSE(weave_ensure_output(f.c, 0, 32));
}

// Under an active split the panel processor on the scanout device may not
// weave a client's atlas of the service device; the client's own may.
TEST(WeaveProcessor, DeviceCheckUnderTheSplit)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	svc_ensure_client_weave_dp(f.s->sys, f.c);
	ASSERT_NE(f.c->weave_dp, nullptr);
	d3d11_multi_compositor *mc = f.s->mc();
	ID3D11Device *const panel_device = mc->dp_device;
	// Only compared, never used.
	ID3D11Device *const scanout = reinterpret_cast<ID3D11Device *>(static_cast<uintptr_t>(0x1000));
	struct row
	{
		const char *name;
		bool split;
		ID3D11Device *panel_device;
		bool own;
		bool ok;
	};
	const row rows[] = {
	    {"no split", false, scanout, false, true},
	    {"split, panel DP on the service device", true, f.s->sys->device.get(), false, true},
	    {"split, panel DP on the scanout device", true, scanout, false, false},
	    {"split, the client's own DP", true, scanout, true, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		f.s->sys->split_active = r.split;
		mc->dp_device = r.panel_device;
		kvb_display_processor_d3d11 *dp = r.own ? f.c->weave_dp : mc->panel_dp;
		EXPECT_EQ(svc_weave_dp_device_ok(f.s->sys, f.c, dp, "test"), r.ok);
	}
	f.s->sys->split_active = false;
	mc->dp_device = panel_device;
}

// The client-texture ring holds three slices: the next frame may not be the
// third one the client has not read.
TEST(ClientTexture, RingFullRule)
{
	struct row
	{
		uint64_t written, completed;
		bool full;
	};
	const row rows[] = {{0, 0, false}, {1, 0, false}, {2, 0, true}, {5, 3, true}, {5, 4, false}, {7, 7, false}};
	for (const row &r : rows) {
		EXPECT_EQ(svc_client_texture_ring_is_full(r.written, r.completed), r.full) << r.written << " " << r.completed;
	}
}

// A client-texture frame that cannot be written is refused with its reason,
// noted at most once a second; other presenters and a client without a
// frame are left alone. Wine's device shares no fences: the first refusal.
TEST(ClientTexture, RefusalsNamedAndThrottled)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	if (f.c->render.client_texture_fence) {
		GTEST_SKIP() << "this device shares fences";
	}
	struct row
	{
		const char *name;
		svc_presenter kind;
		uint64_t commits;
		uint32_t notes;
	};
	const row rows[] = {
	    {"a present-owner", SVC_PRESENTER_SELF, 1, 0},
	    {"no frame yet", SVC_PRESENTER_CLIENT_TEXTURE, 0, 0},
	    {"a client texture", SVC_PRESENTER_CLIENT_TEXTURE, 1, 1},
	};
	const uint64_t commits = f.c->content_commits;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		f.c->presenter = r.kind;
		f.c->content_commits = r.commits;
		f.c->weave.note_refusal_ns = 0;
		log_capture logs;
		pipeline_client_texture_weave(f.s->sys, f.c);
		pipeline_client_texture_weave(f.s->sys, f.c);
		EXPECT_EQ(logs.count_containing("NOT weaved - no service->client fence"), r.notes);
		EXPECT_EQ(f.c->render.client_texture_counter, 0u);
	}
	f.c->content_commits = commits;
}

// The weave dump trigger in the temporary folder works only with the
// service's HVN_WEAVE_DUMP=1, and the pictures go to the captures folder.
static void
dump_trigger_case(const char *switch_value, bool dumps)
{
	temp_folder temp("weave_dump_temp");
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_DUMP", switch_value}, {"TEMP", temp.path()},
	                      {"TMP", temp.path()}})) {
		return;
	}
	const char *env_temp = getenv("TEMP");
	ASSERT_NE(env_temp, nullptr);
	const std::string trigger = std::string(env_temp) + "\\hvn_weave_dump_trigger";
	temp_folder captures("weave_dump_captures");
	svc_capture_set_folder(widen(captures.path()).c_str());
	write_file(trigger, "now");
	ASSERT_NE(GetFileAttributesA(trigger.c_str()), INVALID_FILE_ATTRIBUTES);
	{
		owner_fixture f;
		ASSERT_NE(f.c, nullptr);
		input_ring in(128, 32);
		ASSERT_TRUE(in.ok);
		ASSERT_TRUE(ring_produce_filled(&in.ring, 1, kRed));
		const comp_d3d11_service_weave_layout layout = {2, 2, 1, 64, 32};
		const comp_d3d11_service_weave_request rq = layout_request(in.handle(), &layout);
		comp_d3d11_service_weave_result res = {};
		ASSERT_TRUE(comp_d3d11_service_weave_submit(f.xc, &rq, &res));
	}
	svc_capture_set_folder(nullptr);
	EXPECT_EQ(GetFileAttributesA(trigger.c_str()) == INVALID_FILE_ATTRIBUTES, dumps);
	const std::vector<std::string> files = captures.files();
	const auto has = [&](const char *name) { return std::find(files.begin(), files.end(), name) != files.end(); };
	EXPECT_EQ(has("hvn73_weave_input.png"), dumps);
	EXPECT_EQ(has("hvn73_weave_output.png"), dumps);
	if (!dumps) {
		EXPECT_TRUE(files.empty());
	}
}

TEST(WeaveDump, TriggerWithTheSwitch)
{
	dump_trigger_case("1", true);
}

TEST(WeaveDump, TriggerIgnoredWithoutTheSwitch)
{
	dump_trigger_case("0", false);
}

// Snapping goes through the panel processor when it offers the operation
// within its table: its answer on success, else the proposed position.
TEST(WeaveService, SnapThroughThePanelProcessor)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	struct row
	{
		const char *name;
		int32_t step;
		bool accepts;
		bool short_table;
		bool snapped;
		int32_t x;
	};
	const row rows[] = {
	    {"no snap operation", 0, true, false, false, 1003},
	    {"snapped", 8, true, false, true, 1000},
	    {"refused", 8, false, false, false, 1003},
	    {"table too short for it", 8, true, true, false, 1003},
	};
	// One service for the rows (each costs a device, windows and threads):
	// each row seats a client of its own, for which the panel processor is
	// made again under the row's script.
	std::unique_ptr<service> shared;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		fake_dp_script script;
		script.snap_step = r.step;
		script.snap_accepts = r.accepts;
		if (r.short_table) {
			script.table_size = static_cast<uint32_t>(offsetof(kvb_display_processor_d3d11, snap_window_position));
		}
		service &s = row_service(shared, 1, script);
		ASSERT_TRUE(s.ready);
		const kvb_display_processor_d3d11 *panel = s.mc()->panel_dp;
		ASSERT_NE(panel, nullptr);
		ASSERT_EQ(panel->struct_size, script.table_size) << "the panel processor is the row's";
		ASSERT_EQ(panel->snap_window_position != nullptr, r.step != 0) << "the panel processor is the row's";
		int32_t x = 0, y = 0;
		EXPECT_EQ(comp_d3d11_service_weave_snap_window_rect(s.clients[0]->xc(), 0, 0, 1003, 77, &x, &y), r.snapped);
		EXPECT_EQ(x, r.x);
		EXPECT_EQ(y, 77);
	}
}

// The single-rectangle path of a client that never starts its frames: each
// element is woven into the same frame until an input comes again, which
// starts a new frame (the output cleared). Inputs are told apart by the
// object their handle names, not by its value.
TEST(WeaveService, SingleRectangleElementsShareAFrame)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	input_ring a(64, 32), b(64, 32);
	ASSERT_TRUE(a.ok);
	ASSERT_TRUE(b.ok);
	// Another handle of a's section, as each submit over the pipe brings.
	HANDLE a_again = nullptr;
	ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(a.m.mapping), GetCurrentProcess(), &a_again, 0,
	                            FALSE, DUPLICATE_SAME_ACCESS));
	struct row
	{
		const char *name;
		input_ring *ring;
		HANDLE handle;
		uint32_t batch;
	};
	const row rows[] = {
	    {"a", &a, static_cast<HANDLE>(a.m.mapping), 1},
	    {"b joins the frame", &b, static_cast<HANDLE>(b.m.mapping), 2},
	    {"a again starts a frame", &a, a_again, 1},
	    {"b joins it", &b, static_cast<HANDLE>(b.m.mapping), 2},
	};
	log_capture logs;
	uint64_t id = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		ASSERT_TRUE(ring_produce_filled(&r.ring->ring, ++id, kRed));
		comp_d3d11_service_weave_request rq = {};
		rq.input_handle = reinterpret_cast<uintptr_t>(r.handle);
		rq.x = 0;
		rq.y = 0;
		rq.width = 128;
		rq.height = 64;
		comp_d3d11_service_weave_result res = {};
		ASSERT_TRUE(comp_d3d11_service_weave_submit(f.xc, &rq, &res));
		EXPECT_EQ(f.c->weave.batch_count, r.batch);
		const fake_dp_weave &wv = fake_dp().weaves.back();
		EXPECT_EQ(wv.tile_w, 32u);
		EXPECT_EQ(wv.cols, 2u);
	}
	EXPECT_EQ(logs.count_containing("LEGACY single-rect path"), 1u);
	CloseHandle(a_again);
}

// Every weave of a submit counts in the service's frame witness, the one the
// present pipeline's presents count in: an application weave, and a 3D one
// while the panel is in 3D; a refused submit counts nothing.
TEST(WeaveWitness, SubmitsCountWithThePipelinesPresents)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_FRAME_WITNESS", "1"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	comp_frame_witness *w = svc_frame_witness();
	ASSERT_TRUE(comp_frame_witness_enabled(w));
	// Two presents ten seconds apart, later than any the pipeline made,
	// close whatever window was open.
	const int64_t t = svc_pipeline_now_ns() + 1000LL * 1000000000LL;
	comp_frame_witness_count_present(w, "weave_test", t);
	comp_frame_witness_count_present(w, "weave_test", t + 10000000000LL);

	input_ring in(128, 32);
	ASSERT_TRUE(in.ok);
	const comp_d3d11_service_weave_layout layout = {2, 2, 1, 64, 32};
	struct row
	{
		const char *name;
		bool hw_3d;
		bool refused;
	};
	const row rows[] = {
	    {"2D panel", false, false},
	    {"3D panel", true, false},
	    {"3D panel again", true, false},
	    {"refused (handle 0)", true, true},
	};
	uint64_t id = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		f.s->sys->hw_3d = r.hw_3d;
		const uint32_t weaves = w->app_weaves, weaves_3d = w->weaves_3d, repaints = w->repaints;
		ASSERT_TRUE(ring_produce_filled(&in.ring, ++id, kRed));
		const comp_d3d11_service_weave_request rq = layout_request(r.refused ? 0 : in.handle(), &layout);
		comp_d3d11_service_weave_result res = {};
		EXPECT_EQ(comp_d3d11_service_weave_submit(f.xc, &rq, &res), !r.refused);
		EXPECT_EQ(w->app_weaves, weaves + (r.refused ? 0 : 1));
		EXPECT_EQ(w->weaves_3d, weaves_3d + (!r.refused && r.hw_3d ? 1 : 0));
		EXPECT_EQ(w->repaints, repaints);
	}
	f.s->sys->hw_3d = false;
	log_capture logs;
	comp_frame_witness_count_present(w, "weave_test", t + 20000000000LL);
	EXPECT_EQ(logs.count_containing("[WITNESS] site=weave_test window=10.0s presents/s=0.1 weaves/s=0.3 repaints/s=0.0 "
	                                "mode=mixed"),
	          1u);
}

// The client-presents ring's views: a render-target view per slice, and a
// single-slice texture of the ring's description without misc flags whose
// view is the current one; made again, the old ones go.
TEST(ClientTexture, ArrayViewsPerSlice)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	owner_fixture f;
	ASSERT_NE(f.c, nullptr);
	d3d11_service_system *sys = f.s->sys;
	hvn::d3d::com_ref<ID3D11Texture2D> saved = std::move(f.c->render.client_texture);
	EXPECT_EQ(svc_client_present_array_views(sys, f.c), E_POINTER) << "no ring";

	D3D11_TEXTURE2D_DESC d = {};
	d.Width = 96;
	d.Height = 48;
	d.MipLevels = 1;
	d.ArraySize = 3;
	d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
	d.SampleDesc.Count = 1;
	d.Usage = D3D11_USAGE_DEFAULT;
	d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
	d.MiscFlags = D3D11_RESOURCE_MISC_SHARED;
	ASSERT_HRESULT_SUCCEEDED(sys->device->CreateTexture2D(&d, nullptr, f.c->render.client_texture.put()));
	// The views of the first round, held here to see that the second round
	// lets them go.
	hvn::d3d::com_ref<ID3D11RenderTargetView> before[3];
	hvn::d3d::com_ref<ID3D11Texture2D> current_before;
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		ASSERT_HRESULT_SUCCEEDED(svc_client_present_array_views(sys, f.c));
		for (uint32_t i = 0; i < 3; i++) {
			ID3D11RenderTargetView *v = f.c->weave.ring_slice_rtv[i].get();
			ASSERT_NE(v, nullptr);
			D3D11_RENDER_TARGET_VIEW_DESC vd = {};
			v->GetDesc(&vd);
			EXPECT_EQ(vd.ViewDimension, D3D11_RTV_DIMENSION_TEXTURE2DARRAY);
			EXPECT_EQ(vd.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
			EXPECT_EQ(vd.Texture2DArray.MipSlice, 0u);
			EXPECT_EQ(vd.Texture2DArray.FirstArraySlice, i);
			EXPECT_EQ(vd.Texture2DArray.ArraySize, 1u);
			hvn::d3d::com_ref<ID3D11Resource> of;
			v->GetResource(of.put());
			EXPECT_EQ(of.get(), static_cast<ID3D11Resource *>(f.c->render.client_texture.get()));
			if (round == 0) {
				v->AddRef();
				before[i] = hvn::d3d::com_ref<ID3D11RenderTargetView>(v);
			} else {
				EXPECT_NE(v, before[i].get()) << "made again";
			}
		}
		ASSERT_TRUE(f.c->weave.ring_current);
		ASSERT_TRUE(f.c->weave.ring_current_srv);
		D3D11_TEXTURE2D_DESC cd = {};
		f.c->weave.ring_current->GetDesc(&cd);
		EXPECT_EQ(cd.Width, 96u);
		EXPECT_EQ(cd.Height, 48u);
		EXPECT_EQ(cd.ArraySize, 1u);
		EXPECT_EQ(cd.MiscFlags, 0u);
		EXPECT_EQ(cd.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
		EXPECT_EQ(cd.BindFlags, d.BindFlags);
		hvn::d3d::com_ref<ID3D11Resource> of;
		f.c->weave.ring_current_srv->GetResource(of.put());
		EXPECT_EQ(of.get(), static_cast<ID3D11Resource *>(f.c->weave.ring_current.get()));
		if (round == 0) {
			f.c->weave.ring_current->AddRef();
			current_before = hvn::d3d::com_ref<ID3D11Texture2D>(f.c->weave.ring_current.get());
		} else {
			EXPECT_NE(f.c->weave.ring_current.get(), current_before.get());
		}
	}
	// Only this test still holds the first round's objects.
	for (auto &v : before) {
		ID3D11RenderTargetView *held = v.release();
		EXPECT_EQ(held->Release(), 0u);
	}
	ID3D11Texture2D *held = current_before.release();
	EXPECT_EQ(held->Release(), 0u);
	for (auto &v : f.c->weave.ring_slice_rtv) {
		v.reset();
	}
	f.c->weave.ring_current_srv.reset();
	f.c->weave.ring_current.reset();
	f.c->render.client_texture = std::move(saved);
}

/*
 * The client-texture ring where no texture or fence crosses processes: a
 * host-memory ring the client maps, each written slice read back into a
 * slot marked READY with the frame number as its frame id.
 */

namespace {

constexpr uint32_t kRingWidth = 160;
constexpr uint32_t kRingHeight = 96;
constexpr uint32_t kLeftView = 0xFF0000FFu;  // what the slots fixture's clients draw, R8G8B8A8
constexpr uint32_t kRightView = 0xFFFF0000u;

// A client of the client-texture kind presenting a visible window of this
// process, its ring on the host path, read as the client reads it: the
// handles the ring's getters hand out, duplicated as the pipe does, opened
// by the runtime's reader.
struct host_ring_fixture
{
	std::unique_ptr<service> s;
	HWND window = nullptr;
	d3d11_service_compositor *c = nullptr;
	comp_client_output_ring reader = {};
	bool ready = false;

	host_ring_fixture()
	{
		s = std::make_unique<service>(1);
		if (!s->ready) {
			return;
		}
		c = s->clients[0]->c();
		window = CreateWindowExW(0, L"STATIC", L"client-texture", WS_POPUP | WS_VISIBLE, 0, 0,
		                         static_cast<int>(kRingWidth), static_cast<int>(kRingHeight), nullptr, nullptr,
		                         GetModuleHandleW(nullptr), nullptr);
		EXPECT_NE(window, nullptr);
		{
			svc_render_lock guard(s->sys);
			c->presenter = SVC_PRESENTER_CLIENT_TEXTURE;
			c->app_hwnd = window;
			EXPECT_TRUE(svc_client_texture_host_create(s->sys, c->render, kRingWidth, kRingHeight));
		}
		void *mapping = nullptr, *event = nullptr;
		uint32_t w = 0, h = 0;
		uint64_t hwnd = 0;
		EXPECT_TRUE(comp_d3d11_service_compositor_get_transparent_output(s->clients[0]->xc(), &mapping, &w, &h, &hwnd));
		EXPECT_TRUE(comp_d3d11_service_compositor_get_transparent_output_fence(s->clients[0]->xc(), &event));
		EXPECT_EQ(w, kRingWidth);
		EXPECT_EQ(h, kRingHeight);
		ready = c->render.client_texture_host.active &&
		        comp_client_output_ring_open(&reader, duplicate(mapping), duplicate(event));
		EXPECT_TRUE(ready) << "the client's reader opens what the getters hand out";
	}
	~host_ring_fixture()
	{
		comp_client_output_ring_close(&reader);
		if (c != nullptr) {
			svc_render_lock guard(s->sys);
			c->app_hwnd = nullptr;
		}
		s.reset();
		if (window != nullptr) {
			DestroyWindow(window);
		}
	}
	static void *
	duplicate(void *h)
	{
		HANDLE dup = nullptr;
		DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(h), GetCurrentProcess(), &dup, 0, FALSE,
		                DUPLICATE_SAME_ACCESS);
		return dup;
	}
	void
	hold_panel(bool held)
	{
		svc_render_lock guard(s->sys);
		s->mc()->slots[c->slot].holds_panel = held;
	}
	uint64_t frame_number() const { return c->render.client_texture_counter; }

	// The newest frame as the client reads it: its id (0 when none) and its
	// pixels copied out; the frame counts as read only when asked.
	uint64_t
	read(std::vector<uint32_t> *pixels, bool consume = true)
	{
		uint32_t slot = 0;
		uint64_t id = 0;
		const uint8_t *px = nullptr;
		if (!comp_client_output_ring_take(&reader, &slot, &id, &px)) {
			return 0;
		}
		if (pixels != nullptr) {
			const ipc_ring_stamp &st = reader.ring.stamp;
			pixels->assign(static_cast<size_t>(st.width) * st.height, 0);
			for (uint32_t y = 0; y < st.height; y++) {
				memcpy(pixels->data() + static_cast<size_t>(y) * st.width, px + static_cast<size_t>(y) * st.row_pitch,
				       static_cast<size_t>(st.width) * 4u);
			}
		}
		if (consume) {
			comp_client_output_ring_done(&reader, slot, id);
		} else {
			ipc_ring_consumer_release(&reader.ring, slot);
		}
		return id;
	}
};

uint32_t
pixel_at(const std::vector<uint32_t> &px, uint32_t x, uint32_t y)
{
	return px[static_cast<size_t>(y) * kRingWidth + x];
}

} // namespace

// While the client holds the panel each frame is woven into the next slot:
// its frame id is the frame number (the fence value of the real path), the
// ring's event is set, and the slot holds the weave over the whole target.
TEST(ClientTextureHost, WovenFrameLandsWithItsFrameId)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	host_ring_fixture f;
	ASSERT_TRUE(f.ready);
	f.hold_panel(true);
	for (uint64_t frame = 1; frame <= 4; frame++) {
		SCOPED_TRACE(frame);
		const size_t weaves = fake_dp().weaves.size();
		pipeline_client_texture_weave(f.s->sys, f.c);
		EXPECT_EQ(fake_dp().weaves.size(), weaves + 1) << "one weave per frame";
		EXPECT_EQ(f.frame_number(), frame);
		EXPECT_TRUE(comp_client_output_ring_wait(&f.reader, 0)) << "the frame event is set";
		std::vector<uint32_t> px;
		ASSERT_EQ(f.read(&px), frame);
		for (const auto &at : {std::pair<uint32_t, uint32_t>{0, 0}, {kRingWidth - 1, kRingHeight - 1}, {80, 40}}) {
			EXPECT_EQ(pixel_at(px, at.first, at.second), kMarker) << at.first << "," << at.second;
		}
		EXPECT_EQ(ipc_ring_consumed(&f.reader.ring), frame);
	}
	EXPECT_EQ(fake_dp().weaves.back().target_w, kRingWidth);
	EXPECT_EQ(fake_dp().weaves.back().target_h, kRingHeight);
}

// A client that does not hold the panel gets its first view copied flat:
// the view's pixels at the top left, transparent black around them (the
// slice held a woven frame before), and nothing of its other view; no weave
// runs.
TEST(ClientTextureHost, FlatFrameIsTheFirstViewOnTransparentBlack)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	host_ring_fixture f;
	ASSERT_TRUE(f.ready);
	// Three woven frames: every slice of the ring has held a weave.
	f.hold_panel(true);
	for (uint64_t frame = 1; frame <= 3; frame++) {
		pipeline_client_texture_weave(f.s->sys, f.c);
		ASSERT_EQ(f.read(nullptr), frame);
	}
	f.hold_panel(false);
	const uint32_t vw = std::min(f.c->output_content_width, kRingWidth);
	const uint32_t vh = std::min(f.c->output_content_height, kRingHeight);
	ASSERT_GT(vw, 0u);
	ASSERT_GT(vh, 0u);
	ASSERT_LT(vw, kRingWidth) << "the fixture's view leaves a margin to see the clear";
	const size_t weaves = fake_dp().weaves.size();
	f.c->weave.note_refusal_ns = 0;
	log_capture logs;
	pipeline_client_texture_weave(f.s->sys, f.c);
	EXPECT_EQ(fake_dp().weaves.size(), weaves);
	EXPECT_EQ(f.frame_number(), 4u);
	EXPECT_EQ(logs.count_containing("repainted FLAT (2D, no weave) - not the panel owner"), 1u);
	std::vector<uint32_t> px;
	ASSERT_EQ(f.read(&px), 4u);
	EXPECT_EQ(pixel_at(px, 0, 0), kLeftView);
	EXPECT_EQ(pixel_at(px, vw - 1, vh - 1), kLeftView);
	EXPECT_EQ(pixel_at(px, vw, 0), 0u) << "right of the view";
	EXPECT_EQ(pixel_at(px, kRingWidth - 1, kRingHeight - 1), 0u);
	if (vh < kRingHeight) {
		EXPECT_EQ(pixel_at(px, 0, vh), 0u) << "below the view";
	}
	EXPECT_EQ(std::count(px.begin(), px.end(), kRightView), 0) << "the second view stays out";
}

// A client that stops reading falls behind: with two frames unread the
// next is refused as ring full and the frame id holds; once it reads the
// newest, frames flow again. The full ring is read from the client's note
// in the mapping, in both paths.
TEST(ClientTextureHost, RingFullUntilTheClientReads)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	host_ring_fixture f;
	ASSERT_TRUE(f.ready);
	struct step
	{
		bool held;
		bool client_reads_first; // the client reads the newest frame before this one
		uint64_t frame_after;
		uint32_t full_notes;
	};
	const step steps[] = {
	    {true, false, 1, 0},  {true, false, 2, 0},  {true, false, 2, 1}, // two unread: full
	    {false, false, 2, 1},                                            // the flat path too
	    {true, true, 3, 0},   {false, false, 4, 0}, {true, false, 4, 1}, // read 2: two more, then full
	};
	int i = 0;
	for (const step &st : steps) {
		SCOPED_TRACE(i++);
		if (st.client_reads_first) {
			EXPECT_EQ(f.read(nullptr), f.frame_number());
		}
		f.hold_panel(st.held);
		f.c->weave.note_refusal_ns = 0;
		log_capture logs;
		pipeline_client_texture_weave(f.s->sys, f.c);
		EXPECT_EQ(f.frame_number(), st.frame_after);
		if (st.held) {
			EXPECT_EQ(logs.count_containing("NOT weaved - ring full (client behind)"), st.full_notes);
		}
	}
	// The newest unread frame is the one the client gets; older ones go.
	EXPECT_EQ(f.read(nullptr), 4u);
	EXPECT_EQ(f.read(nullptr), 0u);
}

// A frame that is refused or cannot be handed over leaves the frame id and
// the ring as they were: nothing new is READY for the client.
TEST(ClientTextureHost, RefusalsLeaveTheFrameIdUnchanged)
{
	if (in_fresh_process({{"KVB_LOG", "info"}})) {
		return;
	}
	host_ring_fixture f;
	ASSERT_TRUE(f.ready);
	f.hold_panel(true);
	pipeline_client_texture_weave(f.s->sys, f.c);
	ASSERT_EQ(f.read(nullptr), 1u);
	ipc_ring_header *hdr = reinterpret_cast<ipc_ring_header *>(f.reader.ring.base);

	struct refusal
	{
		const char *name;
		const char *note;
		void (*apply)(host_ring_fixture &, bool undo);
	};
	static hvn::d3d::com_ref<ID3D11Texture2D> parked;
	const refusal cases[] = {
	    {"no atlas", "NOT weaved - no atlas texture",
	     [](host_ring_fixture &x, bool undo) {
		     if (undo) {
			     x.c->render.atlas = std::move(parked);
		     } else {
			     parked = std::move(x.c->render.atlas);
		     }
	     }},
	    {"the client holds every slot", "the host ring took no frame",
	     [](host_ring_fixture &x, bool undo) {
		     ipc_ring_header *h = reinterpret_cast<ipc_ring_header *>(x.reader.ring.base);
		     for (auto &slot : h->slots) {
			     slot.state = undo ? IPC_RING_FREE : IPC_RING_READING;
		     }
	     }},
	    {"the window is hidden (flat path)", nullptr,
	     [](host_ring_fixture &x, bool undo) {
		     ShowWindow(x.window, undo ? SW_SHOWNOACTIVATE : SW_HIDE);
		     x.hold_panel(undo);
	     }},
	};
	for (const refusal &r : cases) {
		SCOPED_TRACE(r.name);
		r.apply(f, false);
		f.c->weave.note_refusal_ns = 0;
		log_capture logs;
		pipeline_client_texture_weave(f.s->sys, f.c);
		EXPECT_EQ(f.frame_number(), 1u);
		if (r.note != nullptr) {
			EXPECT_EQ(logs.count_containing(r.note), 1u);
		}
		r.apply(f, true);
		for (const auto &slot : hdr->slots) {
			EXPECT_NE(slot.state, IPC_RING_READY) << "nothing new for the client";
		}
	}
	// Every refusal undone, the next frame is number 2.
	pipeline_client_texture_weave(f.s->sys, f.c);
	EXPECT_EQ(f.frame_number(), 2u);
	EXPECT_EQ(f.read(nullptr), 2u);
}

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
