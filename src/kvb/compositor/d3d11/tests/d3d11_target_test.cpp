// The D3D11 presentation target on a real window under Wine: creation, the
// cleared back buffer, presents, resize, the late-weave calls around them,
// and the pure rules of the watchdog and the prediction horizon. The
// switches are read once per process: a second ctest process runs the
// "LateWeaveOff" cases with HVN_LATE_WEAVE=0 and HVN_PRESENT_OPAQUE=1.
#include "comp_d3d11_target.h"

#include "d3d11_test_device.h"

#include <dxgi1_2.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace d3d11_test;

namespace {

// Creates a visible top-level window whose client area, not its outer frame, is w by h.
// AdjustWindowRect grows the rectangle by the frame of WS_OVERLAPPEDWINDOW. The result of
// RegisterClassExW is not checked, so later fixtures reuse the class name.
class test_window
{
public:
	test_window(uint32_t w, uint32_t h)
	{
		WNDCLASSEXW wc = {};
		wc.cbSize = sizeof(wc);
		wc.lpfnWndProc = DefWindowProcW;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"HvnD3D11TargetTest";
		RegisterClassExW(&wc);
		RECT r = {0, 0, (LONG)w, (LONG)h};
		AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
		hwnd = CreateWindowExW(0, wc.lpszClassName, L"target test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
		                       r.right - r.left, r.bottom - r.top, nullptr, nullptr, wc.hInstance, nullptr);
	}
	~test_window()
	{
		if (hwnd != nullptr) {
			DestroyWindow(hwnd);
		}
	}
	HWND hwnd = nullptr;
};

// Members are initialised in declaration order: the device, then the factory slot, then the 96 by
// 64 window. target is destroyed in TearDown, before those members are destroyed.
class D3D11Target : public ::testing::Test
{
protected:
	device_pair d = make_device();
	com_ref<IDXGIFactory2> factory;
	test_window window{96, 64};
	comp_d3d11_target *target = nullptr;

	void
	SetUp() override
	{
		ASSERT_TRUE(d.device);
		ASSERT_NE(window.hwnd, nullptr);
		com_ref<IDXGIDevice> dxgi_device;
		// The factory is reached through the device's own DXGI adapter, so the target's swap chain
		// is made by the factory that owns the device's adapter.
		ASSERT_TRUE(SUCCEEDED(d.device->QueryInterface(__uuidof(IDXGIDevice), (void **)dxgi_device.put())));
		com_ref<IDXGIAdapter> adapter;
		ASSERT_TRUE(SUCCEEDED(dxgi_device->GetAdapter(adapter.put())));
		ASSERT_TRUE(SUCCEEDED(adapter->GetParent(__uuidof(IDXGIFactory2), (void **)factory.put())));
	}

	void
	TearDown() override
	{
		// Also runs after a test has already destroyed the target, in which case target is already
		// nullptr.
		comp_d3d11_target_destroy(&target);
		EXPECT_EQ(target, nullptr);
	}

	void
	create(bool transparent = false)
	{
		// The size passed matches the window's client area, which the first test checks through
		// comp_d3d11_target_get_size.
		ASSERT_EQ(comp_d3d11_target_create(nullptr, window.hwnd, d.device.get(), d.context.get(), factory.get(), 96,
		                                   64, transparent, &target),
		          KVB_SUCCESS);
		ASSERT_NE(target, nullptr);
	}

	void
	pump()
	{
		MSG msg;
		// Dispatches every pending message without blocking, then returns.
		while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
			DispatchMessageW(&msg);
		}
	}
};

TEST_F(D3D11Target, CreatesABackBufferOfTheWindowSizeClearedToOpaqueBlack)
{
	create();
	uint32_t w = 0, h = 0;
	comp_d3d11_target_get_size(target, &w, &h);
	EXPECT_EQ(w, 96u);
	EXPECT_EQ(h, 64u);
	ID3D11Texture2D *bb = comp_d3d11_target_get_rtv(target);
	ASSERT_NE(bb, nullptr);
	D3D11_TEXTURE2D_DESC td;
	bb->GetDesc(&td);
	EXPECT_EQ(td.Width, 96u);
	EXPECT_EQ(td.Height, 64u);
	EXPECT_EQ(td.Format, DXGI_FORMAT_R8G8B8A8_UNORM);

	int unused = 7;
	// bind_and_clear writes 0 through the int pointer it is given; the preset 7 shows the write
	// happened.
	ASSERT_EQ(comp_d3d11_target_bind_and_clear(target, &unused), KVB_SUCCESS);
	EXPECT_EQ(unused, 0);
	auto px = read_back(d.device.get(), d.context.get(), bb);
	EXPECT_TRUE(near_rgba(px[0], {0, 0, 0, 255}, 0));
	// 95 + 63 * 96 = 6143, the last pixel of a 96 by 64 buffer. Tolerance 0 demands exact opaque
	// black.
	EXPECT_TRUE(near_rgba(px[95 + 63 * 96], {0, 0, 0, 255}, 0));

	// The bound viewport covers the whole back buffer.
	UINT n = 1;
	D3D11_VIEWPORT vp = {};
	d.context->RSGetViewports(&n, &vp);
	EXPECT_EQ(vp.Width, 96.0f);
	EXPECT_EQ(vp.Height, 64.0f);
	EXPECT_EQ(vp.MaxDepth, 1.0f);
}

TEST_F(D3D11Target, AppFramesAndRepaintsPresent)
{
	create();
	// The present count is process-wide, so the test measures the difference from this starting
	// value.
	const uint64_t before = comp_d3d11_target_present_count();
	for (int i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		ASSERT_EQ(comp_d3d11_target_bind_and_clear(target, nullptr), KVB_SUCCESS);
		// App frames are marked with ids 1000 to 1003. With four app frames plus the final
		// present, at least 5 presents happen, whether or not any repaint is admitted.
		comp_d3d11_target_weave_mark(target, 1000 + (uint64_t)i, true);
		EXPECT_EQ(comp_d3d11_target_present(target, 1), KVB_SUCCESS);
		pump();
		// A repaint between two app frames, when admitted.
		if (comp_d3d11_target_repaint_admit(target)) {
			comp_d3d11_target_repaint_pace(target);
			comp_d3d11_target_weave_begin(true);
			ASSERT_EQ(comp_d3d11_target_bind_and_clear(target, nullptr), KVB_SUCCESS);
			EXPECT_EQ(comp_d3d11_target_present(target, 1), KVB_SUCCESS);
		}
	}
	EXPECT_EQ(comp_d3d11_target_present(target, 0), KVB_SUCCESS);
	EXPECT_GE(comp_d3d11_target_present_count() - before, 5u);
}

TEST_F(D3D11Target, ResizeToTheCurrentSizeKeepsTheBuffersAndAnotherSizeRecreatesThem)
{
	create();
	ID3D11Texture2D *first = comp_d3d11_target_get_rtv(target);
	ASSERT_EQ(comp_d3d11_target_resize(target, 96, 64), KVB_SUCCESS);
	// Resizing to the current size must hand back the same back-buffer pointer.
	EXPECT_EQ(comp_d3d11_target_get_rtv(target), first);

	ASSERT_EQ(comp_d3d11_target_resize(target, 48, 40), KVB_SUCCESS);
	uint32_t w = 0, h = 0;
	comp_d3d11_target_get_size(target, &w, &h);
	EXPECT_EQ(w, 48u);
	EXPECT_EQ(h, 40u);
	D3D11_TEXTURE2D_DESC td;
	comp_d3d11_target_get_rtv(target)->GetDesc(&td);
	EXPECT_EQ(td.Width, 48u);
	EXPECT_EQ(td.Height, 40u);
	ASSERT_EQ(comp_d3d11_target_bind_and_clear(target, nullptr), KVB_SUCCESS);
	EXPECT_EQ(comp_d3d11_target_present(target, 1), KVB_SUCCESS);
}

// DXGI refuses to resize buffers that something outside the chain still
// holds: the held back buffer makes a real resize fail. The target must keep
// a usable back buffer of the old size, report the old size, and a later
// attempt must really resize rather than answer from the recorded size.
TEST_F(D3D11Target, FailedResizeKeepsTheOldBackBufferAndIsRetried)
{
	create();
	ID3D11Texture2D *held = comp_d3d11_target_get_rtv(target);
	ASSERT_NE(held, nullptr);
	// The extra reference is dropped right after the size and pointer are read, before any check
	// or skip, so no path leaves it held.
	held->AddRef();
	const kvb_result refused = comp_d3d11_target_resize(target, 48, 40);
	uint32_t w = 0, h = 0;
	comp_d3d11_target_get_size(target, &w, &h);
	ID3D11Texture2D *after = comp_d3d11_target_get_rtv(target);
	held->Release();
	if (refused == KVB_SUCCESS) {
		GTEST_SKIP() << "this DXGI resizes buffers that are still referenced";
	}
	EXPECT_EQ(w, 96u);
	EXPECT_EQ(h, 64u);
	ASSERT_NE(after, nullptr) << "a failed resize left no back buffer";
	D3D11_TEXTURE2D_DESC td;
	after->GetDesc(&td);
	EXPECT_EQ(td.Width, 96u);
	EXPECT_EQ(td.Height, 64u);
	EXPECT_EQ(comp_d3d11_target_bind_and_clear(target, nullptr), KVB_SUCCESS);
	EXPECT_EQ(comp_d3d11_target_present(target, 0), KVB_SUCCESS);

	// Asking for the kept size again is answered with a working back buffer.
	ASSERT_EQ(comp_d3d11_target_resize(target, 96, 64), KVB_SUCCESS);
	EXPECT_NE(comp_d3d11_target_get_rtv(target), nullptr);

	// The retry, with nothing held any more, resizes.
	ASSERT_EQ(comp_d3d11_target_resize(target, 48, 40), KVB_SUCCESS);
	comp_d3d11_target_get_size(target, &w, &h);
	EXPECT_EQ(w, 48u);
	EXPECT_EQ(h, 40u);
	comp_d3d11_target_get_rtv(target)->GetDesc(&td);
	EXPECT_EQ(td.Width, 48u);
	EXPECT_EQ(td.Height, 40u);
	EXPECT_EQ(comp_d3d11_target_bind_and_clear(target, nullptr), KVB_SUCCESS);
}

TEST_F(D3D11Target, DestroyClearsThePointerAndANullTargetAnswersEmpty)
{
	create();
	// Destroying twice is allowed; the second call sees nullptr. With a null target the getters
	// answer empty: no back buffer and a size of 0 by 0. Present and bind_and_clear return
	// KVB_ERROR_D3D.
	comp_d3d11_target_destroy(&target);
	EXPECT_EQ(target, nullptr);
	comp_d3d11_target_destroy(&target);
	EXPECT_EQ(comp_d3d11_target_get_rtv(nullptr), nullptr);
	uint32_t w = 1, h = 1;
	comp_d3d11_target_get_size(nullptr, &w, &h);
	EXPECT_EQ(w, 0u);
	EXPECT_EQ(h, 0u);
	EXPECT_EQ(comp_d3d11_target_present(nullptr, 1), KVB_ERROR_D3D);
	EXPECT_EQ(comp_d3d11_target_bind_and_clear(nullptr, nullptr), KVB_ERROR_D3D);
}

TEST_F(D3D11Target, StatisticsAreTakenOnce)
{
	create();
	comp_d3d11_target_weave_mark(target, 1, false);
	comp_d3d11_target_present(target, 1);
	// Each take_ call returns a counter and resets it. After one round of takes, a second round
	// must read 0 for all five.
	comp_d3d11_target_take_peak_a();
	comp_d3d11_target_take_total();
	comp_d3d11_target_take_count_a();
	comp_d3d11_target_take_count_b();
	comp_d3d11_target_take_peak_b();
	EXPECT_EQ(comp_d3d11_target_take_peak_a(), 0u);
	EXPECT_EQ(comp_d3d11_target_take_total(), 0u);
	EXPECT_EQ(comp_d3d11_target_take_count_a(), 0u);
	EXPECT_EQ(comp_d3d11_target_take_count_b(), 0u);
	EXPECT_EQ(comp_d3d11_target_take_peak_b(), 0u);
}

TEST_F(D3D11Target, LateWeaveOffAdmitsEveryRepaintAndATransparentWindowIsOpaque)
{
	// Only checks whether the variable exists, not its value. The ordinary test process leaves it
	// unset and skips.
	if (getenv("HVN_LATE_WEAVE") == nullptr) {
		GTEST_SKIP() << "runs in the process with HVN_LATE_WEAVE=0 and HVN_PRESENT_OPAQUE=1";
	}
	// HVN_PRESENT_OPAQUE: the transparent request takes the window path, which
	// Wine has (it has no DirectComposition).
	create(true);
	for (int i = 0; i < 3; i++) {
		comp_d3d11_target_weave_mark(target, 0, true);
		EXPECT_EQ(comp_d3d11_target_present(target, 1), KVB_SUCCESS);
		// No waitable: the queue cap never refuses, without a present between.
		EXPECT_TRUE(comp_d3d11_target_repaint_admit(target));
		EXPECT_TRUE(comp_d3d11_target_repaint_admit(target));
	}
	EXPECT_EQ(comp_d3d11_target_take_count_b(), 0u) << "no waitable wait ever timed out";
}

// The table's boundaries: level 1 starts at 500 ms, 2 at 5000, 3 at 30000, 4 at 90000, and 150000
// gives 5.
TEST(D3D11TargetRules, WatchdogLevels)
{
	struct
	{
		int64_t age_ms;
		int level;
	} cases[] = {
	    {0, 0},     {499, 0},   {500, 1},   {4999, 1},  {5000, 2},
	    {29999, 2}, {30000, 3}, {89999, 3}, {90000, 4}, {150000, 5},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(comp_d3d11_target_watchdog_level(c.age_ms), c.level) << c.age_ms << " ms";
	}
}

// Any zero input gives 0. Otherwise the horizon is the latency plus the wait-to-mark time, raised
// to at least one period and capped at 8 periods. For example, 30000000 + 4000000 = 34000000,
// which is above P and is returned as is. 200000000 + 1000000 exceeds 8 * P = 133333328, so 8 * P
// is returned.
TEST(D3D11TargetRules, PredictionHorizon)
{
	constexpr uint64_t P = 16666666;
	struct
	{
		const char *label;
		uint64_t l, w, p, want;
	} cases[] = {
	    {"latency unknown", 0, 2000000, P, 0},
	    {"wait-to-mark unknown", 5000000, 0, P, 0},
	    {"period unknown", 5000000, 2000000, 0, 0},
	    {"short pipeline: one period", 5000000, 2000000, P, P},
	    {"equal to the period: the sum", P - 1000000, 1000000, P, P},
	    {"long pipeline: the sum", 30000000, 4000000, P, 34000000},
	    {"clamped to 8 periods", 200000000, 1000000, P, 8 * P},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(comp_d3d11_target_horizon_from(c.l, c.w, c.p), c.want) << c.label;
	}
}

TEST(D3D11TargetRules, CachedPeriodIsSeededOnce)
{
	// The first argument is the fallback, returned while no period is known.
	EXPECT_EQ(comp_d3d11_target_cache_period(12.5, 0), 12.5) << "no period: the fallback";
	const double seeded = comp_d3d11_target_cache_period(0.0, 16666666);
	EXPECT_GT(seeded, 0.0);
	// The first known period seeds the cache; a later, different period returns the seeded value
	// unchanged. get_frame_period_ns with a null target returns it as an integer.
	EXPECT_EQ(comp_d3d11_target_cache_period(0.0, 8333333), seeded) << "a known period is kept";
	EXPECT_EQ(comp_d3d11_target_get_frame_period_ns(nullptr), (uint64_t)seeded);
}

} // namespace
