// The D3D12 compositor with a recording display processor and the test head
// on vkd3d: the output road of a frame, the weave's inputs, a short
// processor table, the unwoven road without the processor's heap, present
// failures and a GPU that stops finishing work reaching the caller, the
// repaint thread, and creation's refusals.
#include "comp_d3d12.h"
#include "comp_d3d12_compositor_record.h"
#include "comp_d3d12_target_internal.h"
#include "d3d12_test_device.h"
#include "log_capture.h"
#include "qwerty_device.h"
#include "test_system.h"
#include "util/u_atlas_capture.h"
#include "util/u_hud.h"

#include <stb_image.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using d3d12_test::com_ref;

#define SLOT(name) offsetof(kvb_display_processor_d3d12, name)

// A display processor whose every slot records that it was called.
struct fake_dp
{
	kvb_display_processor_d3d12 table = {};
	std::mutex mutex;
	std::multiset<size_t> calls;
	uint64_t last_srv = 0;
	uint32_t last_tiles[2] = {};
	uint32_t last_target[2] = {};
	uint64_t last_target_resource = 0;
	int last_display_mode = -1; // 1: 3D asked, 0: 2D asked
	float weave_colour[4] = {};  // cleared into the target when its alpha is set

	void
	note(size_t slot)
	{
		std::lock_guard<std::mutex> lock(mutex);
		calls.insert(slot);
	}
	size_t
	count(size_t slot)
	{
		std::lock_guard<std::mutex> lock(mutex);
		return calls.count(slot);
	}
	std::set<size_t>
	called()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return std::set<size_t>(calls.begin(), calls.end());
	}
};

fake_dp *g_dp = nullptr;

fake_dp *
self(kvb_display_processor_d3d12 *dp)
{
	return reinterpret_cast<fake_dp *>(dp);
}

void
fill_table(kvb_display_processor_d3d12 *t, uint32_t size)
{
	t->struct_size = size;
	t->process_atlas = [](kvb_display_processor_d3d12 *dp, ID3D12GraphicsCommandList *list, ID3D12Resource *,
	                      uint64_t srv, uint64_t rtv, uint64_t target, uint32_t, uint32_t, uint32_t columns,
	                      uint32_t rows, uint32_t, uint32_t tw, uint32_t th, int32_t, int32_t, uint32_t, uint32_t) {
		fake_dp *f = self(dp);
		f->note(SLOT(process_atlas));
		std::lock_guard<std::mutex> lock(f->mutex);
		if (f->weave_colour[3] != 0.0f) {
			const D3D12_CPU_DESCRIPTOR_HANDLE h = {(SIZE_T)rtv};
			list->ClearRenderTargetView(h, f->weave_colour, 0, nullptr);
		}
		f->last_srv = srv;
		f->last_target_resource = target;
		f->last_tiles[0] = columns;
		f->last_tiles[1] = rows;
		f->last_target[0] = tw;
		f->last_target[1] = th;
	};
	t->set_output_format = [](kvb_display_processor_d3d12 *dp, uint64_t, uint64_t, uint64_t) {
		self(dp)->note(SLOT(set_output_format));
	};
	t->get_predicted_eye_positions = [](kvb_display_processor_d3d12 *dp, kvb_eye_positions *out) {
		self(dp)->note(SLOT(get_predicted_eye_positions));
		*out = {};
		out->count = 2;
		out->eyes[0] = {-0.03f, 0.0f, 0.6f};
		out->eyes[1] = {0.03f, 0.0f, 0.6f};
		out->valid = 1;
		return true;
	};
	t->get_window_metrics = [](kvb_display_processor_d3d12 *dp, kvb_dp_window_metrics *) {
		self(dp)->note(SLOT(get_window_metrics));
		return false;
	};
	t->request_display_mode = [](kvb_display_processor_d3d12 *dp, bool enable_3d) {
		fake_dp *f = self(dp);
		f->note(SLOT(request_display_mode));
		std::lock_guard<std::mutex> lock(f->mutex);
		f->last_display_mode = enable_3d ? 1 : 0;
		return true;
	};
	t->get_display_dimensions = [](kvb_display_processor_d3d12 *dp, float *w, float *h) {
		self(dp)->note(SLOT(get_display_dimensions));
		*w = 0.6f;
		*h = 0.34f;
		return true;
	};
	t->get_display_pixel_info = [](kvb_display_processor_d3d12 *dp, uint32_t *w, uint32_t *h, int32_t *x,
	                               int32_t *y) {
		self(dp)->note(SLOT(get_display_pixel_info));
		*w = 640;
		*h = 360;
		*x = 0;
		*y = 0;
		return true;
	};
	t->destroy = [](kvb_display_processor_d3d12 *dp) { self(dp)->note(SLOT(destroy)); };
	t->set_background_2d = [](kvb_display_processor_d3d12 *dp, ID3D12Resource *, uint32_t, uint32_t) {
		self(dp)->note(SLOT(set_background_2d));
	};
	t->set_transparent_background = [](kvb_display_processor_d3d12 *dp, bool, uint32_t) {
		self(dp)->note(SLOT(set_transparent_background));
	};
	t->set_shared_texture_present = [](kvb_display_processor_d3d12 *dp, bool) {
		self(dp)->note(SLOT(set_shared_texture_present));
	};
	t->set_frame_timing = [](kvb_display_processor_d3d12 *dp, uint64_t, uint64_t) {
		self(dp)->note(SLOT(set_frame_timing));
	};
	t->get_weave_scope = [](kvb_display_processor_d3d12 *dp, kvb_dp_weave_scope *out) {
		self(dp)->note(SLOT(get_weave_scope));
		out->scope = 0;
		return true;
	};
	t->set_forward_horizon = [](kvb_display_processor_d3d12 *dp, uint64_t) {
		self(dp)->note(SLOT(set_forward_horizon));
	};
}

int32_t
fake_factory(ID3D12Device *, ID3D12CommandQueue *, void *, kvb_display_processor_d3d12 **out_dp)
{
	*out_dp = &g_dp->table;
	return 0;
}

void
set_env(const char *name, const char *value)
{
	_putenv_s(name, value != nullptr ? value : "");
	SetEnvironmentVariableA(name, value);
}

using d3d12_test::test_window;

class D3D12Compositor : public ::testing::Test
{
protected:
	d3d12_test::device_set d;
	test_window window{320, 180};
	kvb_device *head = nullptr;
	fake_dp dp;
	kvb_compositor_native *xcn = nullptr;

	void
	SetUp() override
	{
		d3d12_test::make_device(d);
		ASSERT_TRUE(d.device);
		test_system::head_config hc;
		hc.panel_width_pixels = 640;
		hc.panel_height_pixels = 360;
		head = test_system::head_device_create(hc);
		ASSERT_NE(head, nullptr);
		fill_table(&dp.table, sizeof(kvb_display_processor_d3d12));
		g_dp = &dp;
		set_env("HVN_WEAVE_REPAINT", "0");
		set_env("HVN_WEAVE_REPAINT_FORCE", nullptr);
	}

	void
	TearDown() override
	{
		destroy();
		if (head != nullptr) {
			head->destroy(head);
		}
		g_dp = nullptr;
	}

	void
	create(kvb_dp_factory factory = (kvb_dp_factory)fake_factory)
	{
		ASSERT_EQ(comp_d3d12_compositor_create(head, window.hwnd, nullptr, d.device.get(), d.queue.get(), factory,
		                                       nullptr, false, 0, 0, &xcn),
		          KVB_SUCCESS);
		ASSERT_NE(xcn, nullptr);
	}

	void
	destroy()
	{
		if (xcn != nullptr) {
			xcn->base.destroy(&xcn->base);
			xcn = nullptr;
		}
	}

	comp_d3d12_compositor *
	record()
	{
		return reinterpret_cast<comp_d3d12_compositor *>(xcn);
	}

	kvb_compositor *
	xc()
	{
		return &xcn->base;
	}

	// One application frame without layers; the commit's result.
	kvb_result
	frame()
	{
		int64_t id = 0, display = 0, period = 0;
		EXPECT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
		EXPECT_EQ(xc()->begin_frame(xc(), id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		EXPECT_EQ(xc()->layer_begin(xc(), &fd), KVB_SUCCESS);
		return xc()->layer_commit(xc(), nullptr);
	}
};

TEST(D3D12OutputRoad, ChoiceTable)
{
	struct
	{
		bool shared, dp, heap, target;
		comp_d3d12_output_road want;
	} const cases[] = {
	    {true, true, true, false, COMP_D3D12_ROAD_SHARED_TEXTURE},
	    {true, false, false, true, COMP_D3D12_ROAD_SHARED_TEXTURE},
	    {false, true, true, true, COMP_D3D12_ROAD_WEAVE},
	    {false, true, false, true, COMP_D3D12_ROAD_FALLBACK_COPY}, // no heap: never descriptor 0 to the DP
	    {false, false, true, true, COMP_D3D12_ROAD_FALLBACK_COPY},
	    {false, true, true, false, COMP_D3D12_ROAD_NONE},
	    {false, false, false, false, COMP_D3D12_ROAD_NONE},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(comp_d3d12_choose_output_road(c.shared, c.dp, c.heap, c.target), c.want)
		    << c.shared << c.dp << c.heap << c.target << " -> " << comp_d3d12_output_road_string(c.want);
	}
}

TEST_F(D3D12Compositor, CreationRefusesAMissingDeviceOrQueue)
{
	log_capture logs;
	kvb_compositor_native *out = nullptr;
	EXPECT_EQ(comp_d3d12_compositor_create(head, window.hwnd, nullptr, nullptr, d.queue.get(), nullptr, nullptr, false,
	                                       0, 0, &out),
	          KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(comp_d3d12_compositor_create(head, window.hwnd, nullptr, d.device.get(), nullptr, nullptr, nullptr,
	                                       false, 0, 0, &out),
	          KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(logs.count("D3D12 device is null"), 1u);
	EXPECT_EQ(logs.count("D3D12 command queue is null"), 1u);
}

TEST_F(D3D12Compositor, FramesAreWovenThroughTheDisplayProcessor)
{
	create();
	comp_d3d12_compositor *c = record();
	ASSERT_NE(c->target, nullptr);
	ASSERT_NE(c->dp, nullptr);
	RECT rc = {};
	ASSERT_TRUE(GetClientRect(window.hwnd, &rc));
	const uint32_t cw = (uint32_t)rc.right, ch = (uint32_t)rc.bottom;
	// Panel 640 x 360 in a window about half its size: views of the panel's
	// half width and full height, scaled by the window's ratio.
	const float scale = std::min(1.0f, std::min((float)cw / 640.0f, (float)ch / 360.0f));
	uint32_t vw = 0, vh = 0;
	ASSERT_TRUE(comp_d3d12_direct.get_view_size(xcn, &vw, &vh));
	EXPECT_EQ(vw, (uint32_t)(320 * scale));
	EXPECT_EQ(vh, (uint32_t)(360 * scale));

	ASSERT_EQ(xc()->begin_session(xc(), nullptr), KVB_SUCCESS);
	EXPECT_EQ(dp.count(SLOT(request_display_mode)), 1u);
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(frame(), KVB_SUCCESS);
	}
	EXPECT_EQ(dp.count(SLOT(process_atlas)), 3u);
	EXPECT_NE(dp.last_srv, 0u) << "the processor gets the heap's descriptor";
	EXPECT_EQ(dp.last_tiles[0], 2u);
	EXPECT_EQ(dp.last_tiles[1], 1u);
	EXPECT_EQ(dp.last_target[0], cw);
	EXPECT_EQ(dp.last_target[1], ch);
	EXPECT_EQ(dp.count(SLOT(set_frame_timing)), 3u);
	EXPECT_EQ(dp.count(SLOT(set_forward_horizon)), 3u);

	kvb_dp_window_metrics m = {};
	EXPECT_TRUE(comp_d3d12_direct.get_panel_info(xcn, &m));
	EXPECT_EQ(m.display_pixel_width, 640u);
	EXPECT_EQ(m.window_pixel_width, cw);
	ASSERT_EQ(xc()->end_session(xc()), KVB_SUCCESS);
	EXPECT_EQ(dp.count(SLOT(request_display_mode)), 2u);
	destroy();
	EXPECT_EQ(dp.count(SLOT(destroy)), 1u);
}

// A processor built with a table that ends at destroy: none of the optional
// slots past it is ever called, and frames are still woven.
TEST_F(D3D12Compositor, ShortTableOptionalSlotsAreNeverCalled)
{
	fill_table(&dp.table, (uint32_t)(SLOT(destroy) + sizeof(void *)));
	create();
	ASSERT_EQ(xc()->begin_session(xc(), nullptr), KVB_SUCCESS);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	kvb_eye_positions eyes = {};
	comp_d3d12_direct.get_eye_positions(xcn, &eyes);
	comp_d3d12_direct.request_eye_tracking_mode(xcn, 1);
	destroy();
	for (size_t slot : dp.called()) {
		EXPECT_LE(slot, SLOT(destroy)) << "slot at offset " << slot << " lies past the table";
	}
	EXPECT_EQ(dp.count(SLOT(process_atlas)), 2u);
	EXPECT_EQ(dp.count(SLOT(set_frame_timing)), 0u);
	EXPECT_EQ(dp.count(SLOT(set_background_2d)), 0u);
}

// Without the heap that hands the processor its input the frame is shown
// unwoven (said once), never woven from descriptor 0.
TEST_F(D3D12Compositor, WithoutTheProcessorsHeapFramesAreShownUnwoven)
{
	create();
	comp_d3d12_compositor *c = record();
	c->dp_srv_heap->Release();
	c->dp_srv_heap = nullptr;
	log_capture logs;
	ASSERT_EQ(frame(), KVB_SUCCESS);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(dp.count(SLOT(process_atlas)), 0u);
	EXPECT_EQ(logs.count_containing("no DP SRV heap"), 1u);
}

// A swap chain whose Present reports device removal.
HRESULT STDMETHODCALLTYPE
failing_present(IDXGISwapChain3 *, UINT, UINT)
{
	return DXGI_ERROR_DEVICE_REMOVED;
}

TEST_F(D3D12Compositor, PresentFailuresReachTheCaller)
{
	create();
	comp_d3d12_compositor *c = record();
	ASSERT_EQ(frame(), KVB_SUCCESS);
	IDXGISwapChain3 *sc = c->target->swap_chain;
	void **real = *reinterpret_cast<void ***>(sc);
	auto slot_of = [](auto pmf) {
		ptrdiff_t raw;
		std::memcpy(&raw, &pmf, sizeof(raw));
		return (size_t)(raw - 1) / sizeof(void *);
	};
	const size_t slot = slot_of(&IDXGISwapChain3::Present);
	// The whole table up to IDXGISwapChain3's last method.
	std::vector<void *> table(real, real + slot_of(&IDXGISwapChain3::ResizeBuffers1) + 1);
	table[slot] = reinterpret_cast<void *>(&failing_present);
	// Only the compositor's own calls see the patched table while it is in
	// place; the real one goes back before destroy.
	*reinterpret_cast<void ***>(sc) = table.data();
	log_capture logs;
	const kvb_result r = frame();
	*reinterpret_cast<void ***>(sc) = real;
	EXPECT_EQ(r, KVB_ERROR_D3D);
	EXPECT_EQ(logs.count_containing("Present failed: 0x887a0005"), 1u);
	EXPECT_EQ(dp.count(SLOT(process_atlas)), 2u) << "the frame was woven, its present failed";
}

// A queue held back behind a fence nobody signals: the compositor's GPU wait
// gives up after its bound and the commit reports the device as lost.
TEST_F(D3D12Compositor, AStuckGpuIsReportedNotWaitedForever)
{
	create();
	ASSERT_EQ(frame(), KVB_SUCCESS);
	com_ref<ID3D12Fence> blocker;
	ASSERT_TRUE(SUCCEEDED(d.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
	                                            reinterpret_cast<void **>(blocker.put()))));
	ASSERT_TRUE(SUCCEEDED(d.queue->Wait(blocker.get(), 1)));
	log_capture logs;
	const uint64_t t0 = GetTickCount64();
	const kvb_result r = frame();
	const uint64_t waited = GetTickCount64() - t0;
	blocker->Signal(1); // let the queue go before the compositor is destroyed
	EXPECT_EQ(r, KVB_ERROR_D3D);
	EXPECT_EQ(logs.count_containing("the GPU did not finish within"), 1u);
	EXPECT_LT(waited, 4u * COMP_D3D12_GPU_WAIT_MS) << "the wait is bounded";
	EXPECT_TRUE(record()->device_lost);
	EXPECT_EQ(frame(), KVB_ERROR_D3D) << "later frames report it too";
}

// With the repaint thread presenting, no frame call waits for the GPU:
// while the queue is held behind a fence the test keeps, the commit comes
// back at once, the next frame is dropped (counted, its images unread) as
// long as the last frame's compose is on the GPU, wait_frame comes back,
// and once the GPU goes on frames are composed again; nothing is taken for
// a lost device.
TEST_F(D3D12Compositor, NoFrameCallWaitsForTheGpuWhileTheRepaintThreadPresents)
{
	set_env("HVN_WEAVE_REPAINT", nullptr);
	create();
	comp_d3d12_compositor *c = record();
	ASSERT_NE(c->repaint_thread, nullptr);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	com_ref<ID3D12Fence> blocker;
	ASSERT_TRUE(SUCCEEDED(d.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
	                                            reinterpret_cast<void **>(blocker.put()))));
	// The last frame's work finished first, so that the held frame is
	// composed.
	for (int i = 0; i < 500 && !comp_d3d12_app_idle(c); i++) {
		Sleep(10);
	}
	ASSERT_TRUE(comp_d3d12_app_idle(c));
	ASSERT_TRUE(SUCCEEDED(d.queue->Wait(blocker.get(), 1)));
	const uint64_t dropped = c->frames_dropped.load();
	EXPECT_EQ(frame(), KVB_SUCCESS) << "composed, queued behind the held GPU";
	EXPECT_EQ(c->frames_dropped.load(), dropped);
	EXPECT_FALSE(comp_d3d12_app_idle(c)) << "the GPU is still held";
	EXPECT_EQ(frame(), KVB_SUCCESS) << "dropped, not waited for";
	EXPECT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(c->frames_dropped.load(), dropped + 2);
	EXPECT_FALSE(comp_d3d12_app_idle(c)) << "every call came back while the GPU was held";
	blocker->Signal(1);
	for (int i = 0; i < 500 && !comp_d3d12_app_idle(c); i++) {
		Sleep(10);
	}
	EXPECT_TRUE(comp_d3d12_app_idle(c)) << "the held work finished";
	EXPECT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(c->frames_dropped.load(), dropped + 2) << "composed again";
	EXPECT_FALSE(c->device_lost);
}

// A swapchain that a frame still on the GPU reads is not freed under it: its
// destroy waits for the application's queue (bounded) and, when the GPU does
// not get there, leaks the images instead.
TEST_F(D3D12Compositor, ASwapchainAFrameOnTheGpuReadsIsNotFreedUnderIt)
{
	set_env("HVN_WEAVE_REPAINT", nullptr);
	create();
	comp_d3d12_compositor *c = record();
	kvb_swapchain_create_info info = {};
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = 28;
	info.sample_count = 1;
	info.width = 8;
	info.height = 8;
	info.face_count = 1;
	info.array_size = 1;
	info.mip_count = 1;
	kvb_swapchain *sc = nullptr;
	ASSERT_EQ(xc()->create_swapchain(xc(), &info, &sc), KVB_SUCCESS);
	// A frame whose projection pass samples the swapchain's image.
	auto projection_frame = [&]() {
		int64_t id = 0, display = 0, period = 0;
		EXPECT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
		EXPECT_EQ(xc()->begin_frame(xc(), id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		EXPECT_EQ(xc()->layer_begin(xc(), &fd), KVB_SUCCESS);
		kvb_layer_data data = {};
		data.type = KVB_LAYER_PROJECTION;
		data.view_count = 2;
		kvb_swapchain *scs[2] = {sc, sc};
		for (uint32_t v = 0; v < 2; v++) {
			data.proj.v[v].sub = {0, 0, {0, 0, 8, 8}, {0.0f, 0.0f, 1.0f, 1.0f}};
			data.proj.v[v].pose.orientation.w = 1.0f;
			data.proj.v[v].fov = {-0.785f, 0.785f, 0.785f, -0.785f};
		}
		EXPECT_EQ(xc()->layer_projection(xc(), head, scs, &data), KVB_SUCCESS);
		return xc()->layer_commit(xc(), nullptr);
	};
	ASSERT_EQ(projection_frame(), KVB_SUCCESS);
	for (int i = 0; i < 500 && !comp_d3d12_app_idle(c); i++) {
		Sleep(10);
	}
	ASSERT_TRUE(comp_d3d12_app_idle(c));
	com_ref<ID3D12Fence> blocker;
	ASSERT_TRUE(SUCCEEDED(d.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
	                                            reinterpret_cast<void **>(blocker.put()))));
	ASSERT_TRUE(SUCCEEDED(d.queue->Wait(blocker.get(), 1)));
	EXPECT_EQ(projection_frame(), KVB_SUCCESS) << "composed, held on the GPU";
	EXPECT_FALSE(comp_d3d12_app_idle(c));
	{
		log_capture logs;
		kvb_swapchain_reference(&sc, nullptr);
		EXPECT_EQ(logs.count_containing("its images are leaked"), 1u) << "not freed under the held frame";
	}
	blocker->Signal(1);
	for (int i = 0; i < 500 && !comp_d3d12_app_idle(c); i++) {
		Sleep(10);
	}
	EXPECT_FALSE(c->device_lost);
}

TEST_F(D3D12Compositor, RepaintThreadReweavesBetweenApplicationFrames)
{
	set_env("HVN_WEAVE_REPAINT", "1");
	set_env("HVN_WEAVE_REPAINT_FORCE", "1");
	create();
	ASSERT_NE(record()->repaint_thread, nullptr);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	const size_t after_frame = dp.count(SLOT(process_atlas));
	ASSERT_GE(after_frame, 1u);
	// The repaint counter moves after the weave returns: wait for both.
	for (int i = 0; i < 300 && (dp.count(SLOT(process_atlas)) < after_frame + 2 || record()->repaints.load() < 2u);
	     i++) {
		Sleep(10);
	}
	EXPECT_GE(dp.count(SLOT(process_atlas)), after_frame + 2) << "no repaint within 3 s";
	EXPECT_GE(record()->repaints.load(), 2u);
	destroy();
	set_env("HVN_WEAVE_REPAINT", "0");
	set_env("HVN_WEAVE_REPAINT_FORCE", nullptr);
}

TEST_F(D3D12Compositor, WithoutAProcessorTheAtlasIsCopied)
{
	log_capture logs;
	create(nullptr);
	EXPECT_EQ(logs.count("No D3D12 display processor factory provided"), 1u);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("Display processing not available, using fallback copy"), 1u);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("Display processing not available, using fallback copy"), 1u);
}

// The process's atlas-capture handler belongs to the live compositor: the
// layout of its last frame, and nothing once it is gone.
TEST_F(D3D12Compositor, TheCaptureHandlerAndMailboxFollowTheCompositor)
{
	uint32_t vw = 0, vh = 0, cols = 0, rows = 0;
	create();
	EXPECT_EQ(mcp_capture_get_active(), &record()->capture_mailbox);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	uint32_t want_w = 0, want_h = 0;
	ASSERT_TRUE(comp_d3d12_direct.get_view_size(xcn, &want_w, &want_h));
	ASSERT_TRUE(u_atlas_capture_invoke(&vw, &vh, &cols, &rows));
	EXPECT_EQ(vw, want_w);
	EXPECT_EQ(vh, want_h);
	EXPECT_EQ(cols, 2u);
	EXPECT_EQ(rows, 1u);
	destroy();
	EXPECT_FALSE(u_atlas_capture_invoke(&vw, &vh, &cols, &rows));
	EXPECT_EQ(mcp_capture_get_active(), nullptr);
}

// A capture posted through the mailbox is written at the next frame: the
// atlas content (two views side by side) as an opaque PNG, the requester
// told it succeeded. Both modes, each served in the frame that takes it.
TEST_F(D3D12Compositor, MailboxCapturesWriteTheAtlasContent)
{
	create();
	ASSERT_EQ(frame(), KVB_SUCCESS);
	uint32_t vw = 0, vh = 0;
	ASSERT_TRUE(comp_d3d12_direct.get_view_size(xcn, &vw, &vh));
	char temp[MAX_PATH] = {0};
	ASSERT_GT(GetEnvironmentVariableA("TEMP", temp, sizeof(temp)), 0u);
	struct
	{
		const char *label;
		int32_t mode;
	} cases[] = {
	    {"finished atlas", U_ATLAS_CAPTURE_ATLAS},
	    {"after the projection layers", U_ATLAS_CAPTURE_PROJECTION},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		const std::string path = std::string(temp) + "\\hvn_d3d12_capture_" + std::to_string(c.mode) + ".png";
		DeleteFileA(path.c_str());
		log_capture logs;
		uint8_t result = 0;
		std::atomic<bool> done{false};
		std::thread requester([&] {
			result = mcp_capture_mailbox_post_and_wait(path.c_str(), c.mode, &record()->capture_mailbox);
			done = true;
		});
		// The requester waits at most 3 s; frames run until it has its answer.
		for (int i = 0; i < 200 && !done; i++) {
			ASSERT_EQ(frame(), KVB_SUCCESS);
			Sleep(5);
		}
		requester.join();
		EXPECT_EQ(result, 1u);
		EXPECT_EQ(logs.count_containing("Atlas capture failed"), 0u);
		int w = 0, h = 0, comp = 0;
		unsigned char *png = stbi_load(path.c_str(), &w, &h, &comp, 4);
		ASSERT_NE(png, nullptr) << path;
		EXPECT_EQ((uint32_t)w, 2 * vw);
		EXPECT_EQ((uint32_t)h, vh);
		bool opaque = true;
		for (int i = 0; i < w * h; i++) {
			opaque = opaque && png[i * 4 + 3] == 255;
		}
		EXPECT_TRUE(opaque) << "captures are opaque unless asked to keep alpha";
		stbi_image_free(png);
		DeleteFileA(path.c_str());
	}
}

// The keyboard's display-mode key: 2D switches the head to its 2D mode and
// asks the processor for 2D; the next press restores the 3D mode it left.
// The rendering-mode key reaches the head as a property.
TEST_F(D3D12Compositor, KeyboardTogglesSwitchTheDisplayAndRenderingMode)
{
	kvb_device *qhmd = nullptr, *left = nullptr, *right = nullptr;
	ASSERT_EQ(qwerty_create_devices(U_LOGGING_WARN, &qhmd, &left, &right), KVB_SUCCESS);
	ASSERT_NE(qhmd, nullptr);
	kvb_system_devices sysd = {};
	sysd.xdevs[0] = qhmd;
	sysd.xdev_count = 1;
	create();
	comp_d3d12_direct.set_system_devices(xcn, &sysd);
	ASSERT_EQ(head->hmd->current_rendering_mode, 1u);
	qwerty_system *qs = qwerty_device_cast(qhmd)->sys;

	struct
	{
		const char *label;
		uint32_t want_mode;
		int want_request;
	} presses[] = {{"to 2D", 0, 0}, {"back to 3D", 1, 1}};
	for (const auto &p : presses) {
		SCOPED_TRACE(p.label);
		qwerty_toggle_display_mode(qs);
		ASSERT_EQ(frame(), KVB_SUCCESS);
		EXPECT_EQ(head->hmd->current_rendering_mode, p.want_mode);
		std::lock_guard<std::mutex> lock(dp.mutex);
		EXPECT_EQ(dp.last_display_mode, p.want_request);
	}
	const size_t requests = dp.count(SLOT(request_display_mode));
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(dp.count(SLOT(request_display_mode)), requests) << "no key, no request";

	qwerty_set_rendering_mode(qs, 0);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	bool property = false;
	for (const test_system::head_call &call : test_system::head_device_calls(head)) {
		property = property || (call.op == "set_property" && call.a == KVB_DEVICE_PROPERTY_RENDERING_MODE &&
		                        call.b == 0);
	}
	EXPECT_TRUE(property) << "the rendering-mode key reaches the head";

	comp_d3d12_direct.set_system_devices(xcn, nullptr);
	destroy();
	kvb_device_destroy(&right);
	kvb_device_destroy(&left);
	kvb_device_destroy(&qhmd);
}

// A shared texture: frames are woven by the processor into the texture at
// its size, nothing is presented; without a processor the atlas is copied
// into it. The texture is the compositor's own here (adopted as creation
// adopts the one it opens), so the road runs where the platform cannot share.
TEST_F(D3D12Compositor, SharedTextureFramesAreWovenIntoTheTexture)
{
	struct
	{
		const char *label;
		bool with_dp;
	} cases[] = {{"with a processor", true}, {"without a processor", false}};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.label);
		log_capture logs;
		create(k.with_dp ? (kvb_dp_factory)fake_factory : nullptr);
		com_ref<ID3D12Resource> tex = d3d12_test::make_texture(d.device.get(), 200, 120, DXGI_FORMAT_R8G8B8A8_UNORM,
		                                                       D3D12_RESOURCE_STATE_COMMON);
		ASSERT_TRUE(tex);
		// Marked so that a copy of the atlas shows.
		d3d12_test::fill(d, tex.get(), D3D12_RESOURCE_STATE_COMMON,
		                 [](uint32_t, uint32_t) { return d3d12_test::rgba8{1, 2, 3, 4}; });
		ASSERT_EQ(comp_d3d12_adopt_shared_texture(record(), tex.get()), KVB_SUCCESS);
		const size_t weaves = dp.count(SLOT(process_atlas));
		for (int i = 0; i < 2; i++) {
			ASSERT_EQ(frame(), KVB_SUCCESS);
		}
		if (k.with_dp) {
			EXPECT_EQ(dp.count(SLOT(process_atlas)), weaves + 2);
			std::lock_guard<std::mutex> lock(dp.mutex);
			EXPECT_EQ(dp.last_target[0], 200u);
			EXPECT_EQ(dp.last_target[1], 120u);
			EXPECT_EQ(dp.last_target_resource, (uint64_t)(uintptr_t)tex.get());
			EXPECT_EQ(logs.count("D3D12 shared texture: weaving via display processor"), 1u);
			EXPECT_EQ(logs.count_containing("process_atlas: view="), 2u);
		} else {
			EXPECT_EQ(dp.count(SLOT(process_atlas)), weaves);
			auto px = d3d12_test::read_back(d, tex.get(), D3D12_RESOURCE_STATE_COMMON);
			ASSERT_FALSE(px.empty());
			EXPECT_NE(d3d12_test::pixel(px, 200, 0, 0), (d3d12_test::rgba8{1, 2, 3, 4})) << "the atlas was copied";
		}
		destroy();
	}
}

// The weave taps: the first HVN_WEAVE_TAP shared-texture weaves of the
// process leave the texture after the weave and after the composite in TEMP,
// later weaves nothing. The count is read once per process, so a ctest of its
// own runs this case with taps on; in the main run they are off.
TEST_F(D3D12Compositor, WeaveTapsSaveTheFirstSharedTextureWeaves)
{
	char value[32] = {0};
	const long taps = GetEnvironmentVariableA("HVN_WEAVE_TAP", value, sizeof(value)) > 0 ? std::atol(value) : 0;
	char temp[MAX_PATH] = {0};
	ASSERT_GT(GetEnvironmentVariableA("TEMP", temp, sizeof(temp)), 0u);
	const int frames = 3;
	auto tap_path = [&](int i, const char *stage) {
		char name[64];
		std::snprintf(name, sizeof(name), "\\hvn_tap_f%03d_%s.png", i, stage);
		return std::string(temp) + name;
	};
	for (int i = 0; i < frames; i++) {
		DeleteFileA(tap_path(i, "a_postweave").c_str());
		DeleteFileA(tap_path(i, "b_postcomposite").c_str());
	}
	dp.weave_colour[1] = 1.0f;
	dp.weave_colour[3] = 1.0f;
	create();
	com_ref<ID3D12Resource> tex = d3d12_test::make_texture(d.device.get(), 96, 64, DXGI_FORMAT_R8G8B8A8_UNORM,
	                                                       D3D12_RESOURCE_STATE_COMMON);
	ASSERT_TRUE(tex);
	ASSERT_EQ(comp_d3d12_adopt_shared_texture(record(), tex.get()), KVB_SUCCESS);
	for (int i = 0; i < frames; i++) {
		ASSERT_EQ(frame(), KVB_SUCCESS);
	}
	destroy();
	for (int i = 0; i < frames; i++) {
		for (const char *stage : {"a_postweave", "b_postcomposite"}) {
			SCOPED_TRACE(tap_path(i, stage));
			int w = 0, h = 0, comp = 0;
			unsigned char *png = stbi_load(tap_path(i, stage).c_str(), &w, &h, &comp, 4);
			if (i >= taps) {
				EXPECT_EQ(png, nullptr) << "only the first " << taps << " weaves are tapped";
				stbi_image_free(png);
				continue;
			}
			ASSERT_NE(png, nullptr);
			EXPECT_EQ(w, 96);
			EXPECT_EQ(h, 64);
			const unsigned char *p = png + ((size_t)(h / 2) * w + w / 2) * 4;
			EXPECT_EQ((int)p[0], 0);
			EXPECT_EQ((int)p[1], 255) << "the processor's output is in the picture";
			EXPECT_EQ((int)p[2], 0);
			stbi_image_free(png);
			DeleteFileA(tap_path(i, stage).c_str());
		}
	}
}

// Opening the application's handle: where the platform shares D3D12
// textures, a session on a shared handle weaves into it; where it does not
// (Wine's vkd3d answers E_NOTIMPL), creation fails cleanly with the open's
// message and leaves nothing attached.
TEST_F(D3D12Compositor, ASharedHandleIsOpenedOrRefusedCleanly)
{
	com_ref<ID3D12Resource> tex = d3d12_test::make_texture(d.device.get(), 160, 90, DXGI_FORMAT_R8G8B8A8_UNORM,
	                                                       D3D12_RESOURCE_STATE_COMMON, D3D12_HEAP_FLAG_SHARED);
	ASSERT_TRUE(tex);
	HANDLE handle = nullptr;
	const HRESULT hr = d.device->CreateSharedHandle(tex.get(), nullptr, GENERIC_ALL, nullptr, &handle);
	log_capture logs;
	if (SUCCEEDED(hr)) {
		ASSERT_EQ(comp_d3d12_compositor_create(head, nullptr, handle, d.device.get(), d.queue.get(),
		                                       (kvb_dp_factory)fake_factory, nullptr, false, 0, 0, &xcn),
		          KVB_SUCCESS);
		EXPECT_EQ(record()->target, nullptr) << "no swap chain in shared-texture mode";
		ASSERT_EQ(frame(), KVB_SUCCESS);
		std::lock_guard<std::mutex> lock(dp.mutex);
		EXPECT_EQ(dp.last_target[0], 160u);
		EXPECT_EQ(dp.last_target[1], 90u);
		CloseHandle(handle);
		return;
	}
	// The platform cannot share: a handle that opens nothing.
	kvb_compositor_native *out = nullptr;
	HANDLE bogus = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	ASSERT_NE(bogus, nullptr);
	EXPECT_EQ(comp_d3d12_compositor_create(head, nullptr, bogus, d.device.get(), d.queue.get(),
	                                       (kvb_dp_factory)fake_factory, nullptr, false, 0, 0, &out),
	          KVB_ERROR_D3D);
	CloseHandle(bogus);
	EXPECT_EQ(out, nullptr);
	EXPECT_EQ(logs.count_containing("Failed to open shared texture handle: 0x"), 1u);
	EXPECT_EQ(mcp_capture_get_active(), nullptr);
	uint32_t vw = 0, vh = 0, cols = 0, rows = 0;
	EXPECT_FALSE(u_atlas_capture_invoke(&vw, &vh, &cols, &rows));
}

// The HUD on a self-owned window: shown, it lands 10 px from the left and
// bottom edges of the presented image, pixel for pixel the HUD's canvas;
// hidden, nothing is made for it.
TEST_F(D3D12Compositor, TheHudSitsInTheBottomLeftCornerOfAnOwnWindow)
{
	test_system::head_config hc;
	hc.panel_width_pixels = 1280;
	hc.panel_height_pixels = 720;
	kvb_device *big = test_system::head_device_create(hc);
	ASSERT_NE(big, nullptr);
	ASSERT_EQ(comp_d3d12_compositor_create(big, nullptr, nullptr, d.device.get(), d.queue.get(),
	                                       (kvb_dp_factory)fake_factory, nullptr, false, 0, 0, &xcn),
	          KVB_SUCCESS);
	comp_d3d12_compositor *c = record();
	ASSERT_TRUE(c->window_owned);
	ASSERT_NE(c->hud, nullptr);
	if (u_hud_is_visible()) {
		u_hud_toggle_visible();
	}
	ASSERT_EQ(frame(), KVB_SUCCESS);
	EXPECT_EQ(c->hud_texture, nullptr) << "a hidden HUD makes nothing";

	u_hud_toggle_visible();
	char temp[MAX_PATH] = {0};
	ASSERT_GT(GetEnvironmentVariableA("TEMP", temp, sizeof(temp)), 0u);
	const std::string trigger = std::string(temp) + "\\hvn_woven_trigger";
	const std::string shot = std::string(temp) + "\\hvn_woven_app.png";
	DeleteFileA(shot.c_str());
	FILE *f = fopen(trigger.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	fclose(f);
	ASSERT_EQ(frame(), KVB_SUCCESS);
	u_hud_toggle_visible();
	ASSERT_NE(c->hud_texture, nullptr);

	int w = 0, h = 0, comp = 0;
	unsigned char *png = stbi_load(shot.c_str(), &w, &h, &comp, 4);
	ASSERT_NE(png, nullptr) << shot;
	const int hw = (int)u_hud_get_width(c->hud), hh = (int)u_hud_get_height(c->hud);
	ASSERT_GT(h, hh + 10) << "the window is taller than the HUD";
	const int y0 = h - hh - 10;
	const uint8_t *canvas = u_hud_get_pixels(c->hud);
	int mismatches = 0;
	for (int y = 0; y < hh; y += 7) {
		for (int x = 0; x < hw && 10 + x < w; x += 5) {
			const unsigned char *p = png + ((size_t)(y0 + y) * w + 10 + x) * 4;
			const uint8_t *q = canvas + ((size_t)y * hw + x) * 4;
			mismatches += (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) ? 1 : 0;
		}
	}
	EXPECT_EQ(mismatches, 0) << "the HUD's pixels at (10, " << y0 << ")";
	stbi_image_free(png);
	DeleteFileA(shot.c_str());
	DeleteFileA((std::string(temp) + "\\hvn_woven_repaint.png").c_str());
	destroy();
	big->destroy(big);
}

} // namespace
