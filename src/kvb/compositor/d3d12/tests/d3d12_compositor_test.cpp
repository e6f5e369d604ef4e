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
#include "test_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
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
	t->process_atlas = [](kvb_display_processor_d3d12 *dp, ID3D12GraphicsCommandList *, ID3D12Resource *,
	                      uint64_t srv, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t columns, uint32_t rows,
	                      uint32_t, uint32_t tw, uint32_t th, int32_t, int32_t, uint32_t, uint32_t) {
		fake_dp *f = self(dp);
		f->note(SLOT(process_atlas));
		std::lock_guard<std::mutex> lock(f->mutex);
		f->last_srv = srv;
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
	t->request_display_mode = [](kvb_display_processor_d3d12 *dp, bool) {
		self(dp)->note(SLOT(request_display_mode));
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

} // namespace
