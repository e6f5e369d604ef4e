// The D3D11 native compositor on wined3d with a scripted display processor
// behind the real factory signature and the test head device: the frame
// timing, the window the compositor owns, the optional slots of a short
// display-processor table, the output thread that weaves and presents off the
// application's thread and the repaint counters. Switches are read when a
// compositor is created, so each case sets its own before creating one.
#include "comp_d3d11.h"
#include "comp_d3d11_direct.h"
#include "comp_d3d11_target.h"
#include "comp_d3d11_compositor_record.h"
#include "comp_d3d11_renderer.h"
#include "comp_d3d11_swapchain.h"
#include "comp_d3d11_window.h"

#include "d3d11_test_device.h"
#include "log_capture.h"
#include "test_system.h"

#include "os/os_time.h"
#include "util/u_hud.h"

#include <d3d11_4.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace d3d11_test;

namespace {

#define SLOT(name) offsetof(kvb_display_processor_d3d11, name)

// A display processor whose every slot records that it was called.
struct fake_dp
{
	kvb_display_processor_d3d11 table = {};
	std::mutex mutex;
	std::multiset<size_t> calls;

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
int32_t g_factory_result = 0;

fake_dp *
self(kvb_display_processor_d3d11 *dp)
{
	return reinterpret_cast<fake_dp *>(dp);
}

void
fill_table(kvb_display_processor_d3d11 *t, uint32_t size)
{
	t->struct_size = size;
	t->process_atlas = [](kvb_display_processor_d3d11 *dp, ID3D11DeviceContext *, ID3D11ShaderResourceView *,
	                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
	                      uint32_t, uint32_t) { self(dp)->note(SLOT(process_atlas)); };
	t->get_predicted_eye_positions = [](kvb_display_processor_d3d11 *dp, kvb_eye_positions *out) {
		self(dp)->note(SLOT(get_predicted_eye_positions));
		*out = {};
		out->count = 2;
		out->eyes[0] = {-0.03f, 0.0f, 0.6f};
		out->eyes[1] = {0.03f, 0.0f, 0.6f};
		out->valid = 1;
		return true;
	};
	t->request_display_mode = [](kvb_display_processor_d3d11 *dp, bool) {
		self(dp)->note(SLOT(request_display_mode));
		return true;
	};
	t->get_display_mode = [](kvb_display_processor_d3d11 *dp, bool *out) {
		self(dp)->note(SLOT(get_display_mode));
		*out = true;
		return true;
	};
	t->get_display_dimensions = [](kvb_display_processor_d3d11 *dp, float *w, float *h) {
		self(dp)->note(SLOT(get_display_dimensions));
		*w = 0.6f;
		*h = 0.34f;
		return true;
	};
	t->get_display_pixel_info = [](kvb_display_processor_d3d11 *dp, uint32_t *w, uint32_t *h, int32_t *x,
	                               int32_t *y) {
		self(dp)->note(SLOT(get_display_pixel_info));
		*w = 640;
		*h = 360;
		*x = 0;
		*y = 0;
		return true;
	};
	t->destroy = [](kvb_display_processor_d3d11 *dp) { self(dp)->note(SLOT(destroy)); };
	t->set_atlas_encoding = [](kvb_display_processor_d3d11 *dp, uint32_t) { self(dp)->note(SLOT(set_atlas_encoding)); };
	t->get_zone_caps = [](kvb_display_processor_d3d11 *dp, kvb_dp_zone_caps *) {
		self(dp)->note(SLOT(get_zone_caps));
		return false;
	};
	t->publish_local_zone_mask = [](kvb_display_processor_d3d11 *dp, ID3D11DeviceContext *,
	                                ID3D11ShaderResourceView *, uint32_t, uint32_t, int32_t, int32_t, uint32_t,
	                                uint32_t, uint64_t) {
		self(dp)->note(SLOT(publish_local_zone_mask));
		return false;
	};
	t->clear_local_zone_mask = [](kvb_display_processor_d3d11 *dp) {
		self(dp)->note(SLOT(clear_local_zone_mask));
		return false;
	};
	t->set_background_2d = [](kvb_display_processor_d3d11 *dp, ID3D11ShaderResourceView *, uint32_t, uint32_t) {
		self(dp)->note(SLOT(set_background_2d));
	};
	t->request_eye_tracking_mode = [](kvb_display_processor_d3d11 *dp, uint32_t) {
		self(dp)->note(SLOT(request_eye_tracking_mode));
		return false;
	};
	t->set_transparent_background = [](kvb_display_processor_d3d11 *dp, bool, uint32_t) {
		self(dp)->note(SLOT(set_transparent_background));
	};
	t->set_shared_texture_present = [](kvb_display_processor_d3d11 *dp, bool) {
		self(dp)->note(SLOT(set_shared_texture_present));
	};
	t->snap_window_position = [](kvb_display_processor_d3d11 *dp, int32_t, int32_t, int32_t, int32_t, int32_t *,
	                             int32_t *) {
		self(dp)->note(SLOT(snap_window_position));
		return false;
	};
	t->set_frame_timing = [](kvb_display_processor_d3d11 *dp, uint64_t, uint64_t) {
		self(dp)->note(SLOT(set_frame_timing));
	};
	t->set_window = [](kvb_display_processor_d3d11 *dp, void *) {
		self(dp)->note(SLOT(set_window));
		return false;
	};
	t->poll_backend_state = [](kvb_display_processor_d3d11 *dp, int32_t *) {
		self(dp)->note(SLOT(poll_backend_state));
		return false;
	};
	t->get_weave_scope = [](kvb_display_processor_d3d11 *dp, kvb_dp_weave_scope *out) {
		self(dp)->note(SLOT(get_weave_scope));
		out->scope = 0;
		return true;
	};
	t->set_forward_horizon = [](kvb_display_processor_d3d11 *dp, uint64_t) {
		self(dp)->note(SLOT(set_forward_horizon));
	};
	t->get_background_preview = [](kvb_display_processor_d3d11 *dp, kvb_dp_background_preview *) {
		self(dp)->note(SLOT(get_background_preview));
		return false;
	};
}

int32_t
fake_factory(ID3D11Device *, ID3D11DeviceContext *, void *, kvb_display_processor_d3d11 **out_dp)
{
	if (g_factory_result != 0) {
		return g_factory_result;
	}
	*out_dp = &g_dp->table;
	return 0;
}

void
set_env(const char *name, const char *value)
{
	_putenv_s(name, value != nullptr ? value : "");
	SetEnvironmentVariableA(name, value);
}

class D3D11Compositor : public ::testing::Test
{
protected:
	device_pair d = make_device();
	kvb_device *head = nullptr;
	fake_dp dp;
	kvb_compositor_native *xcn = nullptr;

	void
	SetUp() override
	{
		ASSERT_TRUE(d.device);
		test_system::head_config hc;
		hc.panel_width_pixels = 640;
		hc.panel_height_pixels = 360;
		head = test_system::head_device_create(hc);
		ASSERT_NE(head, nullptr);
		fill_table(&dp.table, sizeof(kvb_display_processor_d3d11));
		g_dp = &dp;
		g_factory_result = 0;
		set_env("HVN_WEAVE_REPAINT", nullptr);
		set_env("HVN_WEAVE_REPAINT_FORCE", nullptr);
		set_env("HVN_D3D11_THROTTLE", nullptr);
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
		ASSERT_EQ(comp_d3d11_compositor_create(head, nullptr, d.device.get(), factory, nullptr, false, 0, 0, &xcn),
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

	comp_d3d11_compositor *
	record()
	{
		return reinterpret_cast<comp_d3d11_compositor *>(xcn);
	}

	kvb_compositor *
	xc()
	{
		return &xcn->base;
	}

	// One application frame with no layers, committed (handed to the output
	// thread).
	void
	commit_frame()
	{
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
		ASSERT_EQ(xc()->begin_frame(xc(), id), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xc()->layer_begin(xc(), &fd), KVB_SUCCESS);
		ASSERT_EQ(xc()->layer_commit(xc(), nullptr), KVB_SUCCESS);
	}

	// One application frame with no layers, composed and presented.
	void
	frame()
	{
		commit_frame();
		// The output thread weaves and presents the frame: wait until it is out.
		ASSERT_TRUE(d3d11_output_wait_idle(record(), 10000)) << "the frame went out";
	}
};

TEST_F(D3D11Compositor, PredictedDisplayTimesStrictlyIncrease)
{
	create();
	int64_t last_display = 0;
	int64_t last_id = 0;
	for (int i = 0; i < 200; i++) {
		int64_t id = 0, wake = 0, gpu = 0, display = 0, period = 0;
		ASSERT_EQ(xc()->predict_frame(xc(), &id, &wake, &gpu, &display, &period), KVB_SUCCESS);
		EXPECT_GT(display, last_display) << "prediction " << i;
		EXPECT_EQ(id, last_id + 1);
		EXPECT_GT(period, 0);
		EXPECT_GT(display, wake);
		last_display = display;
		last_id = id;
	}
	int64_t id = 0, display = 0, period = 0;
	ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
	EXPECT_GT(display, last_display) << "wait_frame continues the sequence";
	EXPECT_EQ(id, last_id + 1);
}

TEST_F(D3D11Compositor, WithoutAWindowItOwnsOneOfThePanelSizeWhichClosingEndsEveryWait)
{
	create();
	comp_d3d11_compositor *c = record();
	ASSERT_TRUE(c->owns_window);
	ASSERT_NE(c->hwnd, nullptr);
	RECT rc;
	ASSERT_TRUE(GetClientRect(c->hwnd, &rc));
	EXPECT_EQ(c->output_width, (uint32_t)(rc.right - rc.left));
	EXPECT_EQ(c->output_height, (uint32_t)(rc.bottom - rc.top));
	frame();

	PostMessageW(c->hwnd, WM_CLOSE, 0, 0);
	int64_t id = 0, display = 0, period = 0;
	kvb_result ret = KVB_SUCCESS;
	for (int i = 0; i < 200 && ret == KVB_SUCCESS; i++) {
		ret = xc()->wait_frame(xc(), &id, &display, &period);
		if (ret == KVB_SUCCESS) {
			Sleep(10);
		}
	}
	EXPECT_EQ(ret, KVB_ERROR_COMPOSITOR_WINDOW_CLOSED);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_ERROR_COMPOSITOR_WINDOW_CLOSED) << i;
	}
}

TEST_F(D3D11Compositor, AnUnknownPanelSizeGivesAFullHdOwnedWindow)
{
	test_system::head_config hc;
	hc.panel_width_pixels = 0;
	hc.panel_height_pixels = 0;
	kvb_device *no_size = test_system::head_device_create(hc);
	ASSERT_NE(no_size, nullptr);
	kvb_compositor_native *other = nullptr;
	ASSERT_EQ(comp_d3d11_compositor_create(no_size, nullptr, d.device.get(), nullptr, nullptr, false, 0, 0, &other),
	          KVB_SUCCESS);
	comp_d3d11_compositor *c = reinterpret_cast<comp_d3d11_compositor *>(other);
	RECT wr;
	ASSERT_TRUE(GetWindowRect(c->hwnd, &wr));
	EXPECT_EQ(wr.right - wr.left, 1920);
	EXPECT_EQ(wr.bottom - wr.top, 1080);
	EXPECT_EQ(c->dp, nullptr) << "no factory: no display processor, and no failure";
	other->base.destroy(&other->base);
	no_size->destroy(no_size);
}

TEST_F(D3D11Compositor, ATruncatedProcessorTableNeverHasItsUncoveredSlotsCalled)
{
	struct
	{
		const char *label;
		uint32_t size;
	} cases[] = {
	    {"process_atlas only", (uint32_t)(SLOT(process_atlas) + 8)},
	    {"up to the pixel info", (uint32_t)(SLOT(get_display_pixel_info) + 8)},
	    {"up to destroy", (uint32_t)(SLOT(destroy) + 8)},
	    {"up to set_frame_timing", (uint32_t)(SLOT(set_frame_timing) + 8)},
	    {"the whole table", (uint32_t)sizeof(kvb_display_processor_d3d11)},
	};
	set_env("HVN_WEAVE_REPAINT_FORCE", "1");
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		fake_dp local;
		fill_table(&local.table, tc.size);
		g_dp = &local;
		create();
		for (int i = 0; i < 3; i++) {
			frame();
		}
		Sleep(100); // repaints between frames
		float w = 0, h = 0;
		comp_d3d11_compositor_get_display_dimensions(xcn, &w, &h);
		kvb_dp_window_metrics m;
		comp_d3d11_compositor_get_panel_info(xcn, &m);
		kvb_eye_positions eyes;
		comp_d3d11_compositor_get_eye_positions(xcn, &eyes, nullptr, 0);
		comp_d3d11_compositor_request_display_mode(xcn, true);
		destroy();

		EXPECT_GE(local.count(SLOT(process_atlas)), 3u) << "every app frame was woven";
		for (size_t slot : local.called()) {
			EXPECT_LE(slot + 8, tc.size) << "slot at offset " << slot << " was called";
		}
		if (tc.size == sizeof(kvb_display_processor_d3d11)) {
			// The full table shows the optional slots are reached at all.
			EXPECT_GT(local.count(SLOT(set_frame_timing)), 0u);
			// Every weave, app frame or repaint, is preceded by the forward horizon.
			EXPECT_GE(local.count(SLOT(set_forward_horizon)), local.count(SLOT(process_atlas)));
			EXPECT_GT(local.count(SLOT(get_display_pixel_info)), 0u);
			EXPECT_EQ(local.count(SLOT(destroy)), 1u);
		}
	}
	g_dp = &dp;
}

// A legacy session keeps its view size, but a grid that grows (2 x 1 to
// 2 x 2) needs an atlas that holds the new tiles, or they are drawn outside
// it and the crop for the display processor is dropped.
TEST_F(D3D11Compositor, ALegacySessionsAtlasGrowsWithItsTileGrid)
{
	head->destroy(head);
	test_system::head_config hc;
	hc.panel_width_pixels = 640;
	hc.panel_height_pixels = 360;
	hc.modes = {test_system::mode_kind::flat_2d, test_system::mode_kind::stereo_3d,
	            test_system::mode_kind::quad_3d};
	head = test_system::head_device_create(hc);
	ASSERT_NE(head, nullptr);
	create();
	comp_d3d11_compositor_set_legacy_view_scale(xcn, true, 1.0f, 1.0f, 320, 360);
	frame();
	head->hmd->current_rendering_mode = 2; // four views, 2 x 2
	frame();

	comp_d3d11_renderer *r = record()->renderer;
	uint32_t vw = 0, vh = 0;
	comp_d3d11_renderer_get_view_size(r, &vw, &vh);
	EXPECT_EQ(vw, 320u) << "the legacy view size is kept";
	EXPECT_EQ(vh, 360u);
	D3D11_TEXTURE2D_DESC desc = {};
	comp_d3d11_renderer_get_atlas(r)->GetDesc(&desc);
	EXPECT_GE(desc.Width, 2 * vw) << "both columns inside the atlas";
	EXPECT_GE(desc.Height, 2 * vh) << "both rows inside the atlas";
}

TEST_F(D3D11Compositor, ATableWithoutProcessAtlasIsRefused)
{
	fake_dp local;
	fill_table(&local.table, (uint32_t)SLOT(process_atlas));
	g_dp = &local;
	create();
	EXPECT_EQ(record()->dp, nullptr);
	frame();
	destroy();
	EXPECT_TRUE(local.called().empty());
	g_dp = &dp;
}

// Waits (at most 5 s) until n more ticks of the output thread have begun.
bool
wait_for_ticks(comp_d3d11_compositor *c, uint64_t n)
{
	const uint64_t until = c->counters.ticks.load() + n;
	for (int i = 0; i < 500 && c->counters.ticks.load() < until; i++) {
		Sleep(10);
	}
	return c->counters.ticks.load() >= until;
}

TEST_F(D3D11Compositor, RepaintCountersFollowTheSwitches)
{
	struct
	{
		const char *label;
		const char *repaint;
		const char *force;
		bool repaints;
	} cases[] = {
	    {"repaint off: the output thread never ticks", "0", nullptr, false},
	    {"forced: repaints every refresh after a composed frame", nullptr, "1", true},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		set_env("HVN_WEAVE_REPAINT", tc.repaint);
		set_env("HVN_WEAVE_REPAINT_FORCE", tc.force);
		dp.calls.clear();
		create();
		comp_d3d11_compositor *c = record();
		// With a window the output thread exists either way: it presents the
		// application's frames.
		EXPECT_NE(c->repaint_thread, nullptr);
		// Let the thread tick at least once before the first frame (bounded,
		// so a loaded machine only waits longer).
		for (int i = 0; tc.repaints && i < 300 && c->counters.ticks.load() == 0; i++) {
			Sleep(10);
		}
		Sleep(60);
		EXPECT_EQ(c->counters.repaints.load(), 0u) << "nothing composed yet: disarmed";
		frame();
		if (tc.repaints) {
			EXPECT_TRUE(wait_for_ticks(c, 2)) << "the output thread ticks";
			for (int i = 0; i < 500 && c->counters.repaints.load() == 0; i++) {
				Sleep(10);
			}
		} else {
			Sleep(250); // a thread that never ticks: what a quarter second shows
		}
		const uint64_t repaints = c->counters.repaints.load();
		const uint64_t ticks = c->counters.ticks.load();
		if (tc.repaints) {
			EXPECT_GT(ticks, 0u);
			EXPECT_GT(repaints, 0u);
			EXPECT_GT(c->counters.bail_armed.load(), 0u) << "the ticks before the first frame";
			EXPECT_GE(dp.count(SLOT(process_atlas)), 1 + repaints) << "each repaint re-weaves";
		} else {
			EXPECT_EQ(ticks, 0u);
			EXPECT_EQ(repaints, 0u);
			EXPECT_EQ(dp.count(SLOT(process_atlas)), 1u);
		}
		destroy();
	}
}

// A weave that does not come back: the display processor waits (at most 5 s)
// for the test to let it go.
struct stuck_weave
{
	HANDLE entered;
	HANDLE release;
	DWORD thread;
	bool timed_out;
};
stuck_weave g_stuck = {};

// The application's frame thread never waits on the weave or on Present: with
// the display processor stuck in its weave, the commit has already come back,
// the next wait_frame gives up waiting for it after its bound, nothing is
// presented until the weave ends, and then the frame goes out.
TEST_F(D3D11Compositor, TheCommitComesBackWhileTheWeaveIsStuck)
{
	set_env("HVN_WEAVE_REPAINT", "0");
	g_stuck = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, false};
	ASSERT_NE(g_stuck.entered, nullptr);
	ASSERT_NE(g_stuck.release, nullptr);
	dp.table.process_atlas = [](kvb_display_processor_d3d11 *p, ID3D11DeviceContext *, ID3D11ShaderResourceView *,
	                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
	                            uint32_t, uint32_t) {
		self(p)->note(SLOT(process_atlas));
		g_stuck.thread = GetCurrentThreadId();
		SetEvent(g_stuck.entered);
		g_stuck.timed_out = WaitForSingleObject(g_stuck.release, 5000) != WAIT_OBJECT_0;
	};
	create();
	const uint64_t presents = comp_d3d11_target_present_count();
	commit_frame();

	ASSERT_EQ(WaitForSingleObject(g_stuck.entered, 10000), (DWORD)WAIT_OBJECT_0) << "the frame is woven";
	EXPECT_NE(g_stuck.thread, GetCurrentThreadId()) << "woven on the output thread";
	EXPECT_EQ(comp_d3d11_target_present_count(), presents) << "nothing presented before the weave ends";
	// The next xrWaitFrame does not wait for the frame before to go out: it
	// comes back while the weave is still stuck.
	int64_t id = 0, display = 0, period = 0;
	ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
	SetEvent(g_stuck.release);
	EXPECT_TRUE(d3d11_output_wait_idle(record(), 10000));
	EXPECT_FALSE(g_stuck.timed_out) << "the commit waited for the weave";
	EXPECT_EQ(comp_d3d11_target_present_count(), presents + 1);
	destroy();
	CloseHandle(g_stuck.entered);
	CloseHandle(g_stuck.release);
}

// An output side whose present is not carried out until the test lets it
// go (at most 10 s): it waits for it outside every lock.
struct held_present
{
	HANDLE entered;
	HANDLE release;
	std::atomic<int> presents;
	std::atomic<bool> timed_out;
};
held_present g_present;

bool
presented_held(comp_d3d11_compositor *, int64_t)
{
	g_present.presents.fetch_add(1);
	SetEvent(g_present.entered);
	g_present.timed_out = WaitForSingleObject(g_present.release, 10000) != WAIT_OBJECT_0;
	return true;
}

// The frame loop never hangs on the output side's work: while its present
// is held, the next frames' wait, begin and commit come back. The wait for
// the output side to take the frame before reaches its bound once (counted,
// said once); from then on, the output side still stuck, the frames are
// paced by display time alone, each replacing the one before that the
// output side has not taken (counted). An image the output side still has
// to weave (a zero-copy frame's) is held in its swapchain wait until that
// frame is woven; an image whose frame was woven or replaced is handed back
// at once. Then the newest frame goes out.
TEST_F(D3D11Compositor, TheFrameLoopGoesOnWhileThePresentIsHeldAndTheImageItReadsIsHeldBack)
{
	log_capture logs;
	set_env("HVN_WEAVE_REPAINT", "0");
	g_present.entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	g_present.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	g_present.presents = 0;
	g_present.timed_out = false;
	ASSERT_NE(g_present.entered, nullptr);
	ASSERT_NE(g_present.release, nullptr);
	create();
	comp_d3d11_compositor *c = record();
	ASSERT_NE(c->presented_query, nullptr);
	c->wait_presented = presented_held;

	// A swapchain the stereo mode takes as its atlas without a copy.
	const kvb_rendering_mode &mode = head->rendering_modes[head->hmd->current_rendering_mode];
	ASSERT_GE(mode.view_count, 1u);
	kvb_swapchain_create_info info = {};
	info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
	info.format = 29; // R8G8B8A8_UNORM_SRGB
	info.sample_count = 1;
	info.width = mode.atlas_width_pixels;
	info.height = mode.atlas_height_pixels;
	info.face_count = 1;
	info.array_size = 1;
	info.mip_count = 1;
	kvb_swapchain *sc = nullptr;
	ASSERT_EQ(comp_d3d11_swapchain_create(xc(), &info, &sc), KVB_SUCCESS);
	ASSERT_EQ(sc->image_count, 3u);

	// One frame of image index, drawn, released and submitted on the tile
	// grid; every call comes back.
	auto zero_copy_frame = [&](uint32_t *out_index) {
		int64_t id = 0, display = 0, period = 0;
		ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
		ASSERT_EQ(xc()->begin_frame(xc(), id), KVB_SUCCESS);
		uint32_t index = 0;
		ASSERT_EQ(kvb_swapchain_acquire_image(sc, &index), KVB_SUCCESS);
		ASSERT_EQ(kvb_swapchain_wait_image(sc, 2000000000ll, index), KVB_SUCCESS);
		ASSERT_EQ(kvb_swapchain_release_image(sc, index), KVB_SUCCESS);
		kvb_layer_frame_data fd = {};
		ASSERT_EQ(xc()->layer_begin(xc(), &fd), KVB_SUCCESS);
		kvb_layer_data data = {};
		data.type = KVB_LAYER_PROJECTION;
		data.view_count = mode.view_count;
		kvb_swapchain *scs[KVB_MAX_VIEWS] = {};
		for (uint32_t v = 0; v < mode.view_count; v++) {
			scs[v] = sc;
			kvb_sub_image &sub = data.proj.v[v].sub;
			sub.image_index = index;
			sub.rect = {(int32_t)(mode.view_width_pixels * (v % mode.tile_columns)),
			            (int32_t)(mode.view_height_pixels * (v / mode.tile_columns)), (int32_t)mode.view_width_pixels,
			            (int32_t)mode.view_height_pixels};
		}
		ASSERT_EQ(xc()->layer_projection(xc(), head, scs, &data), KVB_SUCCESS);
		ASSERT_EQ(xc()->layer_commit(xc(), nullptr), KVB_SUCCESS);
		*out_index = index;
	};

	uint32_t first = 0;
	zero_copy_frame(&first);
	ASSERT_EQ(WaitForSingleObject(g_present.entered, 10000), (DWORD)WAIT_OBJECT_0) << "the first frame is presented";
	EXPECT_FALSE(c->weave_inputs.zero_copy_view == nullptr) << "the frame was taken without a copy";
	// The output side is held in that present: three more frames go through
	// the loop, the later ones replacing the earlier before they go out.
	uint32_t later[3] = {};
	for (uint32_t &index : later) {
		zero_copy_frame(&index);
	}
	EXPECT_EQ(g_present.presents.load(), 1) << "still held in the first present";
	EXPECT_EQ(c->counters.throttle_timeouts.load(), 1u) << "one wait reached its bound; the next ones did not wait";
	EXPECT_EQ(logs.count_containing("was not ready for another frame"), 1u);
	EXPECT_GE(c->counters.frames_replaced.load(), 2u);
	EXPECT_EQ(later[2], first) << "three images go round";
	// The newest frame's image is still to be woven: its wait is held.
	uint32_t index = 0;
	ASSERT_EQ(kvb_swapchain_acquire_image(sc, &index), KVB_SUCCESS);
	ASSERT_EQ(index, later[0]) << "the image of a replaced frame comes next";
	EXPECT_EQ(kvb_swapchain_wait_image(sc, 0, index), KVB_SUCCESS) << "a replaced frame's image is free";
	ASSERT_EQ(kvb_swapchain_release_image(sc, index), KVB_SUCCESS);
	ASSERT_EQ(kvb_swapchain_acquire_image(sc, &index), KVB_SUCCESS);
	ASSERT_EQ(kvb_swapchain_acquire_image(sc, &index), KVB_SUCCESS);
	ASSERT_EQ(index, later[2]) << "the newest frame's image";
	EXPECT_EQ(kvb_swapchain_wait_image(sc, 50000000, index), KVB_TIMEOUT) << "held while its frame waits";

	SetEvent(g_present.release);
	EXPECT_EQ(kvb_swapchain_wait_image(sc, 5000000000ll, index), KVB_SUCCESS) << "handed back once woven";
	EXPECT_TRUE(d3d11_output_wait_idle(c, 10000)) << "the newest frame went out";
	EXPECT_EQ(g_present.presents.load(), 2) << "the held frame and the newest: the replaced ones never";
	EXPECT_FALSE(g_present.timed_out) << "the test released the present, not its bound";
	EXPECT_EQ(c->counters.commits_dropped.load(), 0u);
	destroy();
	sc->destroy(sc);
	CloseHandle(g_present.entered);
	CloseHandle(g_present.release);
}

// A present that does not return until the test lets it (at most 2 s), as a
// present of a real swap chain that retries while the queue is full.
struct blocking_present
{
	HANDLE entered;
	HANDLE release;
	std::atomic<bool> released{false};
	std::atomic<bool> timed_out{false};
};
blocking_present *g_blocking = nullptr;

kvb_result
present_blocked(comp_d3d11_target *t, uint32_t sync)
{
	SetEvent(g_blocking->entered);
	g_blocking->timed_out = WaitForSingleObject(g_blocking->release, 2000) != WAIT_OBJECT_0;
	return comp_d3d11_target_present(t, sync);
}

// The platform's answer to whether its present keeps the last draw's sRGB
// write state, forced by each row.
bool g_keeps_srgb = false;

bool
forced_keeps_srgb()
{
	return g_keeps_srgb;
}

// Where the platform's present does not keep the last draw's sRGB state, a
// present that blocks does not hold the application's device: a call the
// application makes on its immediate context meanwhile comes back while the
// present is still held (within 200 ms: the present is held for 2 s, and a
// loaded machine takes a few ms for the call itself). Where it does, the present is queued inside the device's
// protection (the application's call comes back only once the present
// has), and creation says so in one line.
TEST_F(D3D11Compositor, APresentHoldsTheApplicationsDeviceOnlyWhereThePlatformNeedsIt)
{
	set_env("HVN_WEAVE_REPAINT", "0");
	const struct
	{
		const char *name;
		bool keeps_srgb;
	} rows[] = {{"the present keeps no sRGB state", false}, {"the present keeps the sRGB state", true}};
	bool (*const platform)(void) = d3d11_present_keeps_srgb_state;
	com_ref<ID3D11Texture2D> texture =
	    make_texture(d.device.get(), 16, 16, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET,
	                 [](uint32_t, uint32_t) { return rgba8{0, 0, 0, 255}; });
	com_ref<ID3D11RenderTargetView> rtv;
	ASSERT_TRUE(SUCCEEDED(d.device->CreateRenderTargetView(texture.get(), nullptr, rtv.put())));
	const float colour[4] = {0.5f, 0.5f, 0.5f, 1.0f};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		blocking_present held;
		held.entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		held.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		ASSERT_NE(held.entered, nullptr);
		ASSERT_NE(held.release, nullptr);
		g_blocking = &held;
		g_keeps_srgb = row.keeps_srgb;
		d3d11_present_keeps_srgb_state = forced_keeps_srgb;
		log_capture logs;
		create();
		d3d11_present_keeps_srgb_state = platform;
		comp_d3d11_compositor *c = record();
		EXPECT_EQ(c->present_protected, row.keeps_srgb);
		EXPECT_EQ(logs.count_containing("each present is queued inside the application device's protection"),
		          row.keeps_srgb ? 1u : 0u);
		c->present = present_blocked;
		commit_frame();
		ASSERT_EQ(WaitForSingleObject(held.entered, 10000), (DWORD)WAIT_OBJECT_0) << "the frame is presented";
		// Where the present is protected, the test's call waits for it: a
		// thread of the test's lets it go a little later.
		std::thread releaser;
		if (row.keeps_srgb) {
			releaser = std::thread([&held] {
				Sleep(200);
				held.released = true;
				SetEvent(held.release);
			});
		}
		const int64_t t0 = os_monotonic_get_ns();
		d.context->ClearRenderTargetView(rtv.get(), colour);
		const int64_t took_ms = (os_monotonic_get_ns() - t0) / 1000000;
		const bool still_held = !held.released.load() && !held.timed_out.load();
		if (row.keeps_srgb) {
			EXPECT_TRUE(held.released.load()) << "the application's call came back while the present was held";
			releaser.join();
		} else {
			EXPECT_LT(took_ms, 200) << "the application's call waited behind the present";
			EXPECT_TRUE(still_held);
			held.released = true;
			SetEvent(held.release);
		}
		EXPECT_TRUE(d3d11_output_wait_idle(c, 10000)) << "the frame went out";
		EXPECT_FALSE(held.timed_out.load()) << "the test let the present go, not its bound";
		destroy();
		g_blocking = nullptr;
		CloseHandle(held.entered);
		CloseHandle(held.release);
	}
}

// A present the device carries out a few display periods after it is
// queued, as on a loaded machine: the output side is slower than an
// application that submits as fast as it can.
bool
presented_slowly(comp_d3d11_compositor *c, int64_t bound_ns)
{
	Sleep(40);
	return d3d11_output_wait_presented(c, bound_ns);
}

// An application that submits frames as fast as the frame calls let it,
// with an output side slower than the display: xrWaitFrame holds it to the
// output side's pace, so every frame submitted is woven and presented once
// and none is replaced, whichever frame of the output side it waits for.
// With HVN_D3D11_THROTTLE=0 (display time alone) most of them are replaced.
TEST_F(D3D11Compositor, EveryFrameAnApplicationSubmitsAsFastAsItCanIsPresented)
{
	set_env("HVN_WEAVE_REPAINT", "0");
	struct
	{
		const char *label;
		const char *throttle;
	} cases[] = {
	    {"by default: until the frame before is taken", nullptr},
	    {"until the frame before is presented", "presented"},
	};
	constexpr uint64_t kFrames = 20;
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		set_env("HVN_D3D11_THROTTLE", tc.throttle);
		dp.calls.clear();
		create();
		comp_d3d11_compositor *c = record();
		ASSERT_NE(c->presented_query, nullptr);
		c->wait_presented = presented_slowly;
		for (uint64_t i = 0; i < kFrames; i++) {
			commit_frame();
		}
		ASSERT_TRUE(d3d11_output_wait_idle(c, 10000)) << "the last frame went out";
		EXPECT_EQ(c->handover_seq.load(), kFrames);
		EXPECT_EQ(c->counters.frames_replaced.load(), 0u);
		EXPECT_EQ(c->counters.frames_presented.load(), kFrames);
		EXPECT_EQ(dp.count(SLOT(process_atlas)), kFrames) << "each woven once";
		EXPECT_EQ(c->counters.throttle_timeouts.load(), 0u);
		destroy();
	}
	set_env("HVN_D3D11_THROTTLE", nullptr);
}

// The byte an _SRGB view stores for a linear value.
int
srgb_byte(float linear)
{
	const float v = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
	return (int)std::lround(std::min(std::max(v, 0.0f), 1.0f) * 255.0f);
}

// "Weaves" by copying the atlas as it is into the bound back buffer, from
// the top-left corner; notes the size copied.
std::atomic<uint32_t> g_copied_width{0};
std::atomic<uint32_t> g_copied_height{0};

void
copy_weave(kvb_display_processor_d3d11 *dp, ID3D11DeviceContext *ctx, ID3D11ShaderResourceView *atlas, uint32_t,
           uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t)
{
	self(dp)->note(SLOT(process_atlas));
	com_ref<ID3D11RenderTargetView> rtv;
	ctx->OMGetRenderTargets(1, rtv.put(), nullptr);
	if (!rtv || atlas == nullptr) {
		return;
	}
	com_ref<ID3D11Resource> dst;
	com_ref<ID3D11Resource> src;
	rtv->GetResource(dst.put());
	atlas->GetResource(src.put());
	com_ref<ID3D11Texture2D> dst_tex;
	com_ref<ID3D11Texture2D> src_tex;
	if (FAILED(dst->QueryInterface(__uuidof(ID3D11Texture2D), (void **)dst_tex.put())) ||
	    FAILED(src->QueryInterface(__uuidof(ID3D11Texture2D), (void **)src_tex.put()))) {
		return;
	}
	D3D11_TEXTURE2D_DESC dd;
	D3D11_TEXTURE2D_DESC sd;
	dst_tex->GetDesc(&dd);
	src_tex->GetDesc(&sd);
	const D3D11_BOX box = {0, 0, 0, std::min(dd.Width, sd.Width), std::min(dd.Height, sd.Height), 1};
	ctx->CopySubresourceRegion(dst.get(), 0, 0, 0, 0, src.get(), 0, &box);
	g_copied_width = box.right;
	g_copied_height = box.bottom;
}

// An application's render thread: it keeps clearing a texture of its own
// through an _SRGB view on the immediate context it shares with the
// compositor, until told to stop (at most 60 s).
struct srgb_drawer
{
	ID3D11DeviceContext *context;
	ID3D11RenderTargetView *rtv;
	std::atomic<bool> stop;
	std::atomic<uint64_t> clears;
};

DWORD WINAPI
srgb_drawer_body(LPVOID param)
{
	auto *d = static_cast<srgb_drawer *>(param);
	const float colour[4] = {0.5f, 0.5f, 0.5f, 1.0f};
	const ULONGLONG end = GetTickCount64() + 60000;
	while (!d->stop.load() && GetTickCount64() < end) {
		d->context->ClearRenderTargetView(d->rtv, colour);
		d->clears.fetch_add(1);
	}
	return 0;
}

// A present that starts a couple of milliseconds after it is asked for, as
// on a busy machine.
kvb_result
late_present(comp_d3d11_target *t, uint32_t sync)
{
	Sleep(2);
	return comp_d3d11_target_present(t, sync);
}

// What the screen shows at client point (x, y) of the window.
rgba8
screen_pixel(HWND hwnd, int x, int y)
{
	POINT p = {x, y};
	ClientToScreen(hwnd, &p);
	HDC screen = GetDC(nullptr);
	const COLORREF cr = GetPixel(screen, p.x, p.y);
	ReleaseDC(nullptr, screen);
	if (cr == CLR_INVALID) {
		return {-1, -1, -1, -1};
	}
	return {GetRValue(cr), GetGValue(cr), GetBValue(cr), 255};
}

// An application with _SRGB swapchains hands its frames over faster than the
// output side takes them, while its render thread keeps drawing through an
// _SRGB view on the shared immediate context, and each present starts a
// little after the weave. Whatever the application draws meanwhile, every
// picture the window shows carries the application's colour sRGB-encoded
// once (the byte its _SRGB view stored), never encoded again on its way out:
// with the image taken as the atlas without a copy, and with one image per
// view copied into the atlas.
TEST_F(D3D11Compositor, AnSrgbFrameIsShownEncodedOnceWhileTheApplicationDrawsMeanwhile)
{
	set_env("HVN_WEAVE_REPAINT", "0");
	const float linear[4] = {0.2195f, 0.0396f, 0.0396f, 1.0f};
	const rgba8 once = {srgb_byte(linear[0]), srgb_byte(linear[1]), srgb_byte(linear[2]), 255};
	const rgba8 twice = {srgb_byte(once[0] / 255.0f), srgb_byte(once[1] / 255.0f), srgb_byte(once[2] / 255.0f), 255};
	ASSERT_FALSE(near_rgba(once, twice, 3)) << "the two encodings must be told apart";
	constexpr int kRounds = 24;
	const struct
	{
		const char *label;
		bool one_image; // one image is the atlas (zero copy); else one per view
	} cases[] = {{"one image is the atlas", true}, {"one image per view, copied into the atlas", false}};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		dp.table.process_atlas = copy_weave;
		g_copied_width = 0;
		g_copied_height = 0;
		create();
		comp_d3d11_compositor *c = record();
		c->present = late_present;
		const kvb_rendering_mode &mode = head->rendering_modes[head->hmd->current_rendering_mode];
		ASSERT_GE(mode.view_count, 1u);

		// The swapchains and the application's _SRGB views of their images.
		const uint32_t swapchains = tc.one_image ? 1 : mode.view_count;
		std::vector<kvb_swapchain *> scs(swapchains, nullptr);
		std::vector<std::vector<com_ref<ID3D11RenderTargetView>>> rtvs(swapchains);
		for (uint32_t s = 0; s < swapchains; s++) {
			kvb_swapchain_create_info info = {};
			info.bits = KVB_SWAPCHAIN_USAGE_COLOR | KVB_SWAPCHAIN_USAGE_SAMPLED;
			info.format = DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
			info.sample_count = 1;
			info.width = tc.one_image ? mode.atlas_width_pixels : mode.view_width_pixels;
			info.height = tc.one_image ? mode.atlas_height_pixels : mode.view_height_pixels;
			info.face_count = 1;
			info.array_size = 1;
			info.mip_count = 1;
			ASSERT_EQ(comp_d3d11_swapchain_create(xc(), &info, &scs[s]), KVB_SUCCESS);
			comp_d3d11_swapchain *sc = reinterpret_cast<comp_d3d11_swapchain *>(scs[s]);
			rtvs[s].resize(scs[s]->image_count);
			// The images are typeless: the application's views name its format.
			D3D11_RENDER_TARGET_VIEW_DESC rd = {};
			rd.Format = static_cast<DXGI_FORMAT>(info.format);
			rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
			for (uint32_t i = 0; i < scs[s]->image_count; i++) {
				ASSERT_TRUE(SUCCEEDED(d.device->CreateRenderTargetView(
				    static_cast<ID3D11Texture2D *>(sc->base.images[i].handle), &rd, rtvs[s][i].put())));
			}
		}

		// One frame: every image drawn in the colour, released, submitted.
		auto srgb_frame = [&]() {
			int64_t id = 0, display = 0, period = 0;
			ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
			ASSERT_EQ(xc()->begin_frame(xc(), id), KVB_SUCCESS);
			std::vector<uint32_t> index(swapchains, 0);
			for (uint32_t s = 0; s < swapchains; s++) {
				ASSERT_EQ(kvb_swapchain_acquire_image(scs[s], &index[s]), KVB_SUCCESS);
				ASSERT_EQ(kvb_swapchain_wait_image(scs[s], 2000000000ll, index[s]), KVB_SUCCESS);
				d.context->ClearRenderTargetView(rtvs[s][index[s]].get(), linear);
				ASSERT_EQ(kvb_swapchain_release_image(scs[s], index[s]), KVB_SUCCESS);
			}
			kvb_layer_frame_data fd = {};
			ASSERT_EQ(xc()->layer_begin(xc(), &fd), KVB_SUCCESS);
			kvb_layer_data data = {};
			data.type = KVB_LAYER_PROJECTION;
			data.view_count = mode.view_count;
			kvb_swapchain *views[KVB_MAX_VIEWS] = {};
			for (uint32_t v = 0; v < mode.view_count; v++) {
				const uint32_t s = tc.one_image ? 0 : v;
				views[v] = scs[s];
				kvb_sub_image &sub = data.proj.v[v].sub;
				sub.image_index = index[s];
				sub.rect = {tc.one_image ? (int32_t)(mode.view_width_pixels * (v % mode.tile_columns)) : 0,
				            tc.one_image ? (int32_t)(mode.view_height_pixels * (v / mode.tile_columns)) : 0,
				            (int32_t)mode.view_width_pixels, (int32_t)mode.view_height_pixels};
			}
			ASSERT_EQ(xc()->layer_projection(xc(), head, views, &data), KVB_SUCCESS);
			ASSERT_EQ(xc()->layer_commit(xc(), nullptr), KVB_SUCCESS);
		};

		// The render thread's own texture and _SRGB view.
		com_ref<ID3D11Texture2D> scratch =
		    make_texture(d.device.get(), 16, 16, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, D3D11_BIND_RENDER_TARGET,
		                 [](uint32_t, uint32_t) { return rgba8{0, 0, 0, 255}; });
		com_ref<ID3D11RenderTargetView> scratch_rtv;
		ASSERT_TRUE(SUCCEEDED(d.device->CreateRenderTargetView(scratch.get(), nullptr, scratch_rtv.put())));
		srgb_drawer drawer = {d.context.get(), scratch_rtv.get(), {false}, {0}};
		HANDLE thread = CreateThread(nullptr, 0, srgb_drawer_body, &drawer, 0, nullptr);
		ASSERT_NE(thread, nullptr);

		// Two frames handed over back to back, the newest goes out, and what
		// the window shows is read off the screen.
		int shown_once = 0;
		int shown_twice = 0;
		int other_after_once = 0;
		int first_once_round = -1;
		int first_other_round = -1;
		rgba8 first_twice = {};
		rgba8 first_other = {};
		for (int round = 0; round < kRounds; round++) {
			srgb_frame();
			srgb_frame();
			ASSERT_TRUE(d3d11_output_wait_idle(c, 10000)) << "the frame went out";
			ASSERT_GT(g_copied_width.load(), 0u) << "woven";
			const rgba8 px = screen_pixel(c->hwnd, (int)g_copied_width.load() / 2, (int)g_copied_height.load() / 2);
			if (near_rgba(px, once, 3)) {
				first_once_round = shown_once++ == 0 ? round : first_once_round;
			} else if (near_rgba(px, twice, 3)) {
				first_twice = shown_twice++ == 0 ? px : first_twice;
			} else if (shown_once > 0 && other_after_once++ == 0) {
				first_other = px;
				first_other_round = round;
			}
		}
		drawer.stop = true;
		EXPECT_EQ(WaitForSingleObject(thread, 10000), (DWORD)WAIT_OBJECT_0);
		CloseHandle(thread);
		EXPECT_GT(drawer.clears.load(), 0u) << "the application drew meanwhile";
		EXPECT_GT(shown_once, 0) << "the colour, encoded once, was shown";
		EXPECT_EQ(shown_twice, 0) << "pictures encoded twice, the first (" << first_twice[0] << ","
		                          << first_twice[1] << "," << first_twice[2] << ") where (" << once[0] << ","
		                          << once[1] << "," << once[2] << ") belongs";
		EXPECT_EQ(other_after_once, 0) << "pictures of another colour once the frames were shown (the colour from round "
		                               << first_once_round << " of " << kRounds << " on), the first ("
		                               << first_other[0] << "," << first_other[1] << "," << first_other[2]
		                               << ") in round " << first_other_round;
		EXPECT_EQ(c->counters.commits_dropped.load(), 0u);
		destroy();
		for (kvb_swapchain *sc : scs) {
			sc->destroy(sc);
		}
	}
}

// A fill whose weave does not come back: the first weave (the application's
// frame) passes, every later one (a fill) waits, at most 10 s, for the test.
struct stuck_fill
{
	HANDLE entered;
	HANDLE release;
	std::atomic<int> weaves;
	std::atomic<bool> inside;
	std::atomic<bool> timed_out;
};
stuck_fill g_fill;

// The application's calls while a fill is in its weave, on a thread of their
// own so that the test can bound them.
struct frame_calls
{
	kvb_compositor *xc;
	HANDLE begun;     // begin_frame and the layer calls came back
	HANDLE go_commit; // the test lets the commit go
	kvb_result begin_result;
	kvb_result layers_result;
	kvb_result commit_result;
};

DWORD WINAPI
frame_calls_main(LPVOID p)
{
	frame_calls *f = static_cast<frame_calls *>(p);
	f->begin_result = f->xc->begin_frame(f->xc, 2);
	kvb_layer_frame_data fd = {};
	f->layers_result = f->xc->layer_begin(f->xc, &fd);
	SetEvent(f->begun);
	if (WaitForSingleObject(f->go_commit, 10000) == WAIT_OBJECT_0) {
		f->commit_result = f->xc->layer_commit(f->xc, nullptr);
	}
	return 0;
}

// begin_frame and the layer calls only touch the application's side of the
// frame: they come back while a fill is stuck in its weave (which holds the
// compositor mutex and the device), and the commit goes through once the
// fill is done.
TEST_F(D3D11Compositor, BeginFrameAndLayersDoNotWaitForAFillInItsWeave)
{
	set_env("HVN_WEAVE_REPAINT_FORCE", "1");
	g_fill.entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	g_fill.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	g_fill.weaves = 0;
	g_fill.inside = false;
	g_fill.timed_out = false;
	ASSERT_NE(g_fill.entered, nullptr);
	ASSERT_NE(g_fill.release, nullptr);
	dp.table.process_atlas = [](kvb_display_processor_d3d11 *p, ID3D11DeviceContext *, ID3D11ShaderResourceView *,
	                            uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t,
	                            uint32_t, uint32_t) {
		self(p)->note(SLOT(process_atlas));
		if (g_fill.weaves.fetch_add(1) == 0) {
			return;
		}
		g_fill.inside = true;
		SetEvent(g_fill.entered);
		g_fill.timed_out = WaitForSingleObject(g_fill.release, 10000) != WAIT_OBJECT_0;
		g_fill.inside = false;
	};
	create();
	frame();
	ASSERT_EQ(WaitForSingleObject(g_fill.entered, 10000), (DWORD)WAIT_OBJECT_0) << "a fill weaves";

	int64_t id = 0, display = 0, period = 0;
	ASSERT_EQ(xc()->wait_frame(xc(), &id, &display, &period), KVB_SUCCESS);
	frame_calls f = {xc(), CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
	                 KVB_ERROR_D3D, KVB_ERROR_D3D, KVB_ERROR_D3D};
	HANDLE thread = CreateThread(nullptr, 0, frame_calls_main, &f, 0, nullptr);
	ASSERT_NE(thread, nullptr);
	const DWORD begun = WaitForSingleObject(f.begun, 3000);
	const bool fill_still_inside = g_fill.inside.load();
	EXPECT_EQ(begun, (DWORD)WAIT_OBJECT_0) << "begin_frame and layer_begin came back during the fill";
	EXPECT_TRUE(fill_still_inside) << "the fill was still in its weave meanwhile";

	SetEvent(f.go_commit);
	SetEvent(g_fill.release);
	ASSERT_EQ(WaitForSingleObject(thread, 10000), (DWORD)WAIT_OBJECT_0);
	CloseHandle(thread);
	EXPECT_EQ(f.begin_result, KVB_SUCCESS);
	EXPECT_EQ(f.layers_result, KVB_SUCCESS);
	EXPECT_EQ(f.commit_result, KVB_SUCCESS);
	EXPECT_TRUE(d3d11_output_wait_idle(record(), 10000)) << "the committed frame went out";
	EXPECT_FALSE(g_fill.timed_out) << "the test released the fill, not its bound";
	EXPECT_EQ(record()->counters.commits_dropped.load(), 0u);
	destroy();
	CloseHandle(f.begun);
	CloseHandle(f.go_commit);
	CloseHandle(g_fill.entered);
	CloseHandle(g_fill.release);
}

// Fills give way to the application: while an application call waits for
// the compositor (or its layers are being submitted) no fill starts; they
// come back once it is through.
TEST_F(D3D11Compositor, NoFillStartsWhileTheApplicationWaits)
{
	struct
	{
		const char *label;
		bool commit_waiting;
		bool layers_submitted;
	} cases[] = {
	    {"a commit waits for the compositor mutex", true, false},
	    {"layers are being submitted", false, true},
	};
	set_env("HVN_WEAVE_REPAINT_FORCE", "1");
	create();
	comp_d3d11_compositor *c = record();
	frame();
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.label);
		// Forced fills run every refresh after a composed frame.
		const size_t before = dp.count(SLOT(process_atlas));
		for (int i = 0; i < 500 && dp.count(SLOT(process_atlas)) == before; i++) {
			Sleep(10);
		}
		ASSERT_GT(dp.count(SLOT(process_atlas)), before) << "fills run";

		const uint64_t yields = c->counters.bail_yield.load();
		if (tc.commit_waiting) {
			c->app_waiters.fetch_add(1);
		}
		if (tc.layers_submitted) {
			c->frame_in_progress.store(true);
		}
		// A fill already past its last check may still finish: once two more
		// ticks have begun on the one output thread, it is over.
		ASSERT_TRUE(wait_for_ticks(c, 2));
		const size_t held = dp.count(SLOT(process_atlas));
		ASSERT_TRUE(wait_for_ticks(c, 10)) << "the ticks go on";
		EXPECT_EQ(dp.count(SLOT(process_atlas)), held) << "no fill started in ten ticks";
		if (tc.commit_waiting) {
			EXPECT_GT(c->counters.bail_yield.load(), yields) << "the ticks gave way";
			c->app_waiters.fetch_sub(1);
		}
		if (tc.layers_submitted) {
			c->frame_in_progress.store(false);
		}
	}
	const size_t after = dp.count(SLOT(process_atlas));
	for (int i = 0; i < 500 && dp.count(SLOT(process_atlas)) == after; i++) {
		Sleep(10);
	}
	EXPECT_GT(dp.count(SLOT(process_atlas)), after) << "fills came back";
	destroy();
}

TEST_F(D3D11Compositor, TheHudIsDrawnOnlyWhileShown)
{
	set_env("HVN_WEAVE_REPAINT", "0");
	create();
	ASSERT_FALSE(u_hud_is_visible());
	ASSERT_NE(record()->hud, nullptr) << "an owned window has a HUD";
	frame();
	EXPECT_EQ(record()->hud_texture, nullptr) << "hidden: nothing drawn, no texture";

	u_hud_toggle_visible();
	frame();
	u_hud_toggle_visible();
	EXPECT_NE(record()->hud_texture, nullptr);
}

TEST_F(D3D11Compositor, TheDeviceIsMultithreadProtectedAndNoDeviceIsRefused)
{
	kvb_compositor_native *none = nullptr;
	EXPECT_EQ(comp_d3d11_compositor_create(head, nullptr, nullptr, nullptr, nullptr, false, 0, 0, &none),
	          KVB_ERROR_DEVICE_CREATION_FAILED);
	EXPECT_EQ(none, nullptr);
	create();
	ASSERT_NE(record()->multithread, nullptr);
	EXPECT_TRUE(record()->multithread->GetMultithreadProtected());
}

} // namespace
