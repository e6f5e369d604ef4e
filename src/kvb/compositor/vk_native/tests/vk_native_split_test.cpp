// The output-device split on a real window and the test platform's one
// adapter: stage A's refusals in their order, the same-adapter split that
// builds device, display processor and presentation target, its refusal by
// the display processor, stage B without a usable deposit and the
// retirement, the scanout swapchain following the window, the report and
// the display processor's pass-throughs. Environment switches are read once
// per process, so each switched case runs in its own process (see
// CMakeLists.txt).
//
// Gaps of the test platform: Wine's D3D11 has no ID3D11DeviceContext4 and
// no NT-shared resources, so stage B stops before the bridge exists and no
// frame crosses. The per-frame paths (atlas submission with its fence wait,
// keyed mutex and layout generations; the scanout weave with its slot picks,
// crop, window check, backdrop and HUD) run only where the bridge comes up:
// two adapters, or one real Windows adapter with D3D11.4 fences. Their
// decisions are table-tested in comp_split_rules_test.
#include "vkn_test_app.h"

#include "comp_split.h"
#include "comp_split_internal.h"
#include "comp_d3d11_target.h"
#include "comp_vk_deposit.h"
#include "d3d_adapter_choice.h"
#include "log_capture.h"

#include <windows.h>
#include <d3d11_4.h>
#include <dxgi1_2.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

/*
 * A fake D3D11 display processor and its factory.
 */

struct fake_dp
{
	// Must stay the first member: fake_of casts a pointer to base back to the whole record, and
	// the split only ever sees &base, so any member placed before it would make every call below
	// write into the wrong bytes.
	kvb_display_processor_d3d11 base;
	// Counts set_transparent_background calls; stage A makes exactly one of them when the table
	// reaches that operation, so a count of 1 or 0 tells whether the split got that far.
	int transparent_calls = 0;
	bool transparent = false;
	int shared_calls = 0;
	// Starts true so that a false seen after stage A proves the split turned shared-texture
	// present off, rather than the value never being touched.
	bool shared = true;
	bool mode_3d = true;
	// Stays 0 until request_eye_tracking_mode reaches the record; the pass-through test tells a
	// reached call by seeing 2 here.
	uint32_t eye_mode = 0;
};

// Script read by fake_factory on each call and counters written by it and by fake_destroy; one
// global instance is shared by every test in the process, so each case resets it before use.
struct factory_script
{
	// Returned by the factory whether or not a record was handed out, so a non-zero result with
	// gives_dp set still hands out a record the split must destroy.
	int32_t result = 0;
	bool gives_dp = true;
	// Copied into base.struct_size; a value below sizeof makes the table end early, and the split
	// must then treat the operations beyond that offset as absent.
	uint32_t struct_size = sizeof(kvb_display_processor_d3d11);
	// Counted on every entry, including calls refused for a null device, context or window, so a
	// zero here proves the split never reached the factory.
	int calls = 0;
	int destroyed = 0;
	// Points at the most recently made record; fake_destroy clears it when that record goes, so a
	// test never reads a freed record through it.
	fake_dp *last = nullptr;
};
// Reset by each split_env constructor; tests that loop over rows with one env reset it again per
// row.
factory_script g_factory;

fake_dp *
fake_of(kvb_display_processor_d3d11 *dp)
{
	// Valid only because base is the first member of fake_dp.
	return reinterpret_cast<fake_dp *>(dp);
}

void
fake_process_atlas(kvb_display_processor_d3d11 *, ID3D11DeviceContext *, ID3D11ShaderResourceView *, uint32_t,
                   uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t, int32_t, uint32_t, uint32_t)
{}

bool
fake_eyes(kvb_display_processor_d3d11 *, kvb_eye_positions *out)
{
	*out = {};
	// Two eyes 64 mm apart, symmetric around x = 0; the pass-through test checks count 2 to tell a
	// reached call from the zeroed input it started with.
	out->count = 2;
	out->eyes[0].x = -0.032f;
	out->eyes[1].x = 0.032f;
	out->valid = 1;
	return true;
}

bool
fake_request_mode(kvb_display_processor_d3d11 *dp, bool enable_3d)
{
	// Records the requested mode and always accepts, so the split's display_3d must follow the
	// request whenever the call is reached.
	fake_of(dp)->mode_3d = enable_3d;
	return true;
}

bool
fake_dimensions(kvb_display_processor_d3d11 *, float *w, float *h)
{
	*w = 0.6f;
	*h = 0.34f;
	// Fixed 0.6 by 0.34; only the width is checked, against the 0.0 it stays at when the table is
	// too short.
	return true;
}

bool
fake_pixels(kvb_display_processor_d3d11 *, uint32_t *w, uint32_t *h, int32_t *x, int32_t *y)
{
	*w = 3840;
	*h = 2160;
	*x = -3840;
	*y = 0;
	// A 3840 by 2160 panel at x = -3840, left of the primary origin; the negative x cannot be
	// confused with the 0 left in place when the call is not reached.
	return true;
}

void
fake_destroy(kvb_display_processor_d3d11 *dp)
{
	// Counts each destroy so tests can check a record handed out is destroyed exactly once, even
	// when the factory also reported an error.
	g_factory.destroyed++;
	if (g_factory.last == fake_of(dp)) {
		g_factory.last = nullptr;
	}
	// The record was made with new in fake_factory, so delete here pairs with it; calling destroy
	// twice on the same record would free it twice.
	delete fake_of(dp);
}

bool
fake_eye_tracking(kvb_display_processor_d3d11 *dp, uint32_t mode)
{
	// Records the last mode so the test sees that the split forwarded the value 2 unchanged.
	fake_of(dp)->eye_mode = mode;
	return true;
}

void
fake_transparent(kvb_display_processor_d3d11 *dp, bool transparent, uint32_t)
{
	fake_of(dp)->transparent_calls++;
	// Keeps the last value; stage A passes false, which the stage A test checks.
	fake_of(dp)->transparent = transparent;
}

void
fake_shared(kvb_display_processor_d3d11 *dp, bool enable)
{
	fake_of(dp)->shared_calls++;
	// Stage A passes false, the opposite of the initial true, which the stage A test relies on.
	fake_of(dp)->shared = enable;
}

bool
fake_preview(kvb_display_processor_d3d11 *, kvb_dp_background_preview *out)
{
	// Only width and height are set; the other fields of the caller's preview stay as the caller
	// left them.
	out->width = 64;
	out->height = 32;
	return true;
}

int32_t
fake_factory(ID3D11Device *device, ID3D11DeviceContext *context, void *hwnd, kvb_display_processor_d3d11 **out)
{
	// Counted before the argument check, so even a refused call shows up in calls.
	g_factory.calls++;
	*out = nullptr;
	// -22 for any missing device, context or window, before the script is consulted; no record is
	// made.
	if (device == nullptr || context == nullptr || hwnd == nullptr) {
		return -22;
	}
	if (!g_factory.gives_dp) {
		// No record: the scripted result goes back as is, so a result of 0 here is the "success
		// without a DP" row, which the split must still refuse.
		return g_factory.result;
	}
	fake_dp *dp = new fake_dp();
	// Every operation slot is filled regardless of struct_size; only the declared size decides
	// which of them the split may call.
	dp->base.struct_size = g_factory.struct_size;
	dp->base.process_atlas = fake_process_atlas;
	dp->base.get_predicted_eye_positions = fake_eyes;
	dp->base.request_display_mode = fake_request_mode;
	dp->base.get_display_dimensions = fake_dimensions;
	dp->base.get_display_pixel_info = fake_pixels;
	dp->base.destroy = fake_destroy;
	dp->base.request_eye_tracking_mode = fake_eye_tracking;
	dp->base.set_transparent_background = fake_transparent;
	dp->base.set_shared_texture_present = fake_shared;
	dp->base.get_background_preview = fake_preview;
	// last is set before the result is returned, so a record handed out with a non-zero result is
	// still tracked and, as the "factory error with a DP handed out" row expects, destroyed once.
	g_factory.last = dp;
	*out = &dp->base;
	return g_factory.result;
}

/*
 * A window on the panel and a head whose panel it is.
 */

LRESULT CALLBACK
window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
	// Default handling only; the window just has to exist, be visible and have a size.
	return DefWindowProcA(hwnd, msg, wp, lp);
}

HWND
make_window(uint32_t width, uint32_t height)
{
	// Function-local static: the class is registered once per process, and RegisterClassA's result
	// is not checked, so a registration failure only shows as a null window from CreateWindowExA.
	static bool registered = false;
	if (!registered) {
		WNDCLASSA wc = {};
		wc.lpfnWndProc = window_proc;
		wc.hInstance = GetModuleHandleA(nullptr);
		wc.lpszClassName = "HalvornSplitTest";
		RegisterClassA(&wc);
		registered = true;
	}
	// A borderless visible popup at (0, 0) with the panel's size, the same rectangle
	// panel_adapter_luid asks about, so the adapter found there is the one scanning this window
	// out.
	return CreateWindowExA(0, "HalvornSplitTest", "split test", WS_POPUP | WS_VISIBLE, 0, 0, (int)width,
	                       (int)height, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
}

// The LUID of the adapter that scans the panel at (0, 0) out, 0 when none.
uint64_t
panel_adapter_luid(uint32_t width, uint32_t height)
{
	IDXGIAdapter1 *adapter = nullptr;
	// Asks for the adapter whose output covers the rectangle (0, 0, width, height); a null adapter
	// leaves the LUID at 0, which tests that need an adapter refuse with an assertion.
	getScanoutAdapter(&adapter, 0, 0, width, height, U_LOGGING_WARN);
	if (adapter == nullptr) {
		return 0;
	}
	DXGI_ADAPTER_DESC1 desc = {};
	const bool ok = SUCCEEDED(adapter->GetDesc1(&desc));
	// The adapter reference is dropped once the description is read; only the LUID value is kept.
	adapter->Release();
	// HighPart is signed, so it goes through uint32_t before the shift to avoid sign extension;
	// for example HighPart 1 and LowPart 42 give 4294967338, the same packing the stage A test
	// uses on the split's scanout LUID halves.
	return ok ? ((uint64_t)(uint32_t)desc.AdapterLuid.HighPart << 32) | desc.AdapterLuid.LowPart : 0;
}

// One window, a head whose first screen is the panel size, and the LUID of the adapter scanning
// that window out, built fresh per test; constructing it resets g_factory, so anything set on the
// script before an env is constructed is lost.
struct split_env
{
	static constexpr uint32_t width = 640;
	static constexpr uint32_t height = 360;
	HWND hwnd = nullptr;
	kvb_device head{};
	kvb_hmd_parts hmd{};
	uint64_t luid = 0;

	split_env()
	{
		hwnd = make_window(width, height);
		// Stage A reads the panel size from the head's first screen; a width of 0 is what makes it
		// refuse with COMP_SPLIT_NO_PANEL_DIMENSIONS.
		hmd.screens[0].width_pixels = width;
		hmd.screens[0].height_pixels = height;
		head.hmd = &hmd;
		// 0 when no adapter is found; info() then passes 0 as the render LUID, which stage A
		// refuses as unresolvable.
		luid = panel_adapter_luid(width, height);
		g_factory = factory_script();
	}
	~split_env()
	{
		// Only a window that was made is destroyed; make_window may have returned null.
		if (hwnd != nullptr) {
			DestroyWindow(hwnd);
		}
	}

	// A complete request that stage A accepts on the test platform: timeline semaphores present,
	// the window, fake_factory, and the render LUID equal to the panel's adapter, which makes it a
	// same-adapter split; tests change single fields from here.
	comp_vk_split_info
	info() const
	{
		comp_vk_split_info i = {};
		i.xdev = const_cast<kvb_device *>(&head);
		i.hwnd = hwnd;
		i.dp_factory_d3d11 = reinterpret_cast<kvb_dp_factory>(fake_factory);
		i.timeline_semaphores = 1;
		i.render_luid = luid;
		i.target_width = width;
		i.target_height = height;
		return i;
	}
};

// The shared ending of every DISABLED line; tests append it after the detail text to match the
// whole line.
const char *const DISABLED_TAIL = ") \xe2\x80\x94 falling back to the stock single-device Vulkan path (#918)";

/*
 * Stage A.
 */

TEST(SplitStageA, RefusalsBeforeAnyAdapterComeInTheirOrder)
{
	split_env env;
	ASSERT_NE(env.hwnd, nullptr);
	// panel_w is written into the head's first screen; render_luid 0 stands for an adapter that
	// cannot be resolved.
	struct row
	{
		const char *label;
		uint8_t timeline;
		bool hwnd;
		uint8_t shared_texture;
		uint32_t panel_w;
		uint64_t render_luid;
		const char *reason;
	};
	// Each row except the second carries more than one reason to refuse, so the expected reason
	// proves which check comes first: the first row lacks both timeline semaphores and a window,
	// the third has a zero panel width and LUID besides the shared-texture session, the fourth
	// lacks both panel size and render LUID.
	const row rows[] = {
	    {"no timeline semaphores wins over no window", 0, false, 0, 640, 1, COMP_SPLIT_NO_TIMELINE_SEMAPHORE},
	    {"no window", 1, false, 1, 640, 1, COMP_SPLIT_NO_HWND},
	    {"shared-texture session", 1, true, 1, 0, 0, COMP_SPLIT_SHARED_TEXTURE_SESSION},
	    {"no panel size wins over an unknown render adapter", 1, true, 0, 0, 0, COMP_SPLIT_NO_PANEL_DIMENSIONS},
	    {"unknown render adapter", 1, true, 0, 640, 0, COMP_SPLIT_RENDER_UNRESOLVABLE},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// env.hmd persists between rows, so every row writes the width it needs rather than
		// relying on the previous row's value.
		env.hmd.screens[0].width_pixels = r.panel_w;
		comp_vk_split_info info = env.info();
		info.timeline_semaphores = r.timeline;
		info.hwnd = r.hwnd ? env.hwnd : nullptr;
		info.shared_texture_session = r.shared_texture;
		info.render_luid = r.render_luid;
		log_capture log;
		// Preset to a non-null value so the check below proves a refusal writes nullptr to the
		// output.
		comp_vk_split *s = reinterpret_cast<comp_vk_split *>(1);
		const char *reason = nullptr;
		EXPECT_EQ(comp_vk_split_stage_a(&info, &s, &reason), KVB_ERROR_COMPOSITOR_NOT_SUPPORTED);
		EXPECT_EQ(s, nullptr);
		EXPECT_STREQ(reason, r.reason);
		// No log line with "LUID=" means no adapter was queried before the refusal;
		// g_factory.calls 0 means no display processor either.
		EXPECT_EQ(log.count_containing("LUID="), 0u) << "no adapter is looked at";
		EXPECT_EQ(g_factory.calls, 0);
	}
	// All three arguments null: the call must return the refusal code without touching any of
	// them.
	EXPECT_EQ(comp_vk_split_stage_a(nullptr, nullptr, nullptr), KVB_ERROR_COMPOSITOR_NOT_SUPPORTED)
	    << "a missing argument is refused, not dereferenced";
}

TEST(SplitStageA, OnTheAppsAdapterItBuildsDeviceDisplayProcessorAndTarget)
{
	split_env env;
	ASSERT_NE(env.hwnd, nullptr);
	ASSERT_NE(env.luid, 0u) << "the test platform has an adapter scanning the window out";
	comp_vk_split_info info = env.info();

	log_capture log;
	comp_vk_split *s = nullptr;
	// Preset to a non-null string so the nullptr check after success proves stage A clears the
	// reason it was given.
	const char *reason = "unset";
	ASSERT_EQ(comp_vk_split_stage_a(&info, &s, &reason), KVB_SUCCESS);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(reason, nullptr);
	EXPECT_EQ(log.count_containing("same-adapter ENGAGE on '"), 1u);
	EXPECT_EQ(log.count_containing("VK output-device split: D3D11 display processor created on the SCANOUT device"),
	          1u);
	EXPECT_EQ(log.count_containing("VK output-device split: stage A1 took "), 1u);
	EXPECT_EQ(log.count_containing("DISABLED"), 0u);

	// The scanout side exists, the bridge does not yet.
	EXPECT_NE(s->scanout_device, nullptr);
	EXPECT_NE(s->scanout_context, nullptr);
	EXPECT_NE(s->scanout_factory, nullptr);
	EXPECT_NE(s->target, nullptr);
	EXPECT_EQ(s->bridge, nullptr);
	// A split starts in 3D mode; request_display_mode can later turn it to 0.
	EXPECT_EQ(s->display_3d, 1u);
	EXPECT_EQ(s->panel_width, split_env::width);
	// The split stores the scanout LUID in two halves; packed the same way as panel_adapter_luid,
	// it must equal the window's adapter, as a same-adapter split.
	EXPECT_EQ((((uint64_t)(uint32_t)s->scanout_luid_high) << 32) | s->scanout_luid_low, env.luid);
	ASSERT_NE(g_factory.last, nullptr);
	EXPECT_EQ(s->dp, &g_factory.last->base);
	// Stage A turns transparency off and shared-texture present off on its display processor, once
	// each, right after the factory hands the record out.
	EXPECT_EQ(g_factory.last->transparent_calls, 1);
	EXPECT_FALSE(g_factory.last->transparent);
	EXPECT_EQ(g_factory.last->shared_calls, 1);
	EXPECT_FALSE(g_factory.last->shared);

	// The scanout device is shared by the frame path and the repaint thread.
	ID3D11Multithread *mt = nullptr;
	// Multithread protection must be on because, as the comment above says, two threads use the
	// scanout device.
	ASSERT_TRUE(SUCCEEDED(s->scanout_device->QueryInterface(__uuidof(ID3D11Multithread), (void **)&mt)));
	EXPECT_TRUE(mt->GetMultithreadProtected());
	mt->Release();

	// Without a bridge there is nothing to weave.
	EXPECT_FALSE(comp_vk_split_weave_and_present(s, false, nullptr));
	EXPECT_FALSE(comp_vk_split_weave_and_present(s, true, nullptr));
	EXPECT_FALSE(comp_vk_split_bridge_has_slot(s));
	EXPECT_EQ(s->no_slot_weaves, 0u);

	// Cleared so the destroy report is the only candidate for the line checked below.
	log.clear();
	comp_vk_split_destroy(&s);
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(g_factory.destroyed, 1);
	// The destroy report lists all counters; a split that never bridged reports zero for each.
	EXPECT_EQ(log.count_containing("VK output-device split: 0 frames bridged, 0 weaves with no usable slot, 0 "
	                               "stale-slot refusals, 0 in-flight (transition) weaves, 0 output-device crops, 0 "
	                               "composites, 0 composite bails (#918)"),
	          1u);
	// destroy nulls its argument, so a second call sees nullptr and must not destroy the display
	// processor again.
	comp_vk_split_destroy(&s);
	EXPECT_EQ(g_factory.destroyed, 1) << "a cleared pointer is left alone";
}

// Each split's scanout swap chain owns its pacing: a second split on
// another window, a target whose creation fails and a split destroyed
// while another lives leave the live one presenting and pacing on its own.
// This is the path without a frame-latency waitable (Wine's DXGI hands
// none out, the creation's line says "waitable=" with a null handle); the
// waitable's own ownership (a failed creation or a second target closing
// the waitable of a live one) needs a DXGI that has it.
TEST(SplitStageA, EachSplitsScanoutTargetPacesAndPresentsOnItsOwn)
{
	// Two envs give two windows; the second constructor resets g_factory again, which is harmless
	// because neither stage A has run yet.
	split_env first_env;
	split_env second_env;
	ASSERT_NE(first_env.hwnd, nullptr);
	ASSERT_NE(second_env.hwnd, nullptr);
	comp_vk_split_info first_info = first_env.info();
	comp_vk_split_info second_info = second_env.info();
	log_capture log;
	comp_vk_split *first = nullptr;
	comp_vk_split *second = nullptr;
	const char *reason = nullptr;
	ASSERT_EQ(comp_vk_split_stage_a(&first_info, &first, &reason), KVB_SUCCESS) << (reason ? reason : "");
	ASSERT_EQ(comp_vk_split_stage_a(&second_info, &second, &reason), KVB_SUCCESS) << (reason ? reason : "");
	ASSERT_NE(first->target, second->target);
	// The two counts are equal only when every waitable line names a null handle; on a platform
	// that hands out real waitables this check fails and says so.
	EXPECT_EQ(log.count_containing("Late-weave: D3D11 in-process swapchain waitable"),
	          log.count_containing("(waitable=0000000000000000)"))
	    << "this platform hands out a waitable: the cases below then run on it";
	// Read once here so the checks in first_goes_on count only waits that follow this point.
	comp_d3d11_target_take_count_b();

	// Presents and weave marks of the first target, after each step.
	auto first_goes_on = [&](const char *after) {
		// Two presents, each after a weave mark, on the first target; a pacing wait that timed out
		// would show in the count taken right after.
		for (int i = 0; i < 2; i++) {
			comp_d3d11_target_weave_mark(first->target, 0, true);
			EXPECT_EQ(comp_d3d11_target_present(first->target, 0), KVB_SUCCESS) << after << ", present " << i;
		}
		EXPECT_EQ(comp_d3d11_target_take_count_b(), 0u) << after << ": no pacing wait timed out";
	};
	first_goes_on("beside a second split");
	EXPECT_EQ(comp_d3d11_target_present(second->target, 0), KVB_SUCCESS);

	// A target whose creation fails (no window; Wine's DXGI makes one even
	// for a window already destroyed).
	comp_d3d11_target *failed = nullptr;
	// A null window makes the creation fail; the output must stay null so the destroy after it has
	// nothing to free.
	EXPECT_NE(comp_d3d11_target_create(nullptr, nullptr, first->scanout_device, first->scanout_context,
	                                   first->scanout_factory, 64, 64, false, &failed),
	          KVB_SUCCESS);
	EXPECT_EQ(failed, nullptr) << "nothing is left of a failed creation";
	// Destroying a target pointer that is already null must be a no-op.
	comp_d3d11_target_destroy(&failed);
	first_goes_on("after a failed creation");

	// The second split is torn down while the first lives; the first must keep presenting without
	// a timed-out wait.
	comp_vk_split_destroy(&second);
	first_goes_on("after the second split went");
	comp_vk_split_destroy(&first);
}

TEST(SplitStageA, ADisplayProcessorThatFailsLeavesNothingBehind)
{
	split_env env;
	ASSERT_NE(env.hwnd, nullptr);
	ASSERT_NE(env.luid, 0u);
	struct row
	{
		const char *label;
		bool factory;
		int32_t result;
		bool gives_dp;
		const char *line;
		const char *detail;
		const char *reason;
		int destroyed;
	};
	// Four ways the scanout display processor can fail: no factory at all, an error with no
	// record, an error that still hands a record out (which must be destroyed), and success that
	// hands none out, logged as error 0.
	const row rows[] = {
	    {"no factory", false, 0, true,
	     "VK output-device split: no D3D11 display-processor factory \xe2\x80\x94 the scanout adapter has nothing to "
	     "weave with (#1178)",
	     "the display processor declined a weaver on the scanout adapter", COMP_SPLIT_DP_REFUSED_SCANOUT, 0},
	    {"factory error", true, -5, false,
	     "VK output-device split: D3D11 display processor factory failed (error -5) on the SCANOUT device",
	     "the display processor declined a weaver on the scanout adapter", COMP_SPLIT_DP_REFUSED_SCANOUT, 0},
	    {"factory error with a DP handed out", true, -7, true,
	     "VK output-device split: D3D11 display processor factory failed (error -7) on the SCANOUT device",
	     "the display processor declined a weaver on the scanout adapter", COMP_SPLIT_DP_REFUSED_SCANOUT, 1},
	    {"success without a DP", true, 0, false,
	     "VK output-device split: D3D11 display processor factory failed (error 0) on the SCANOUT device",
	     "the display processor declined a weaver on the scanout adapter", COMP_SPLIT_DP_REFUSED_SCANOUT, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// env is built once for all rows, so the script and its counters are reset per row here.
		g_factory = factory_script();
		g_factory.result = r.result;
		g_factory.gives_dp = r.gives_dp;
		comp_vk_split_info info = env.info();
		if (!r.factory) {
			// A missing factory is refused before any call to it, so destroyed stays 0 for this
			// row.
			info.dp_factory_d3d11 = nullptr;
		}
		log_capture log;
		comp_vk_split *s = nullptr;
		const char *reason = nullptr;
		EXPECT_EQ(comp_vk_split_stage_a(&info, &s, &reason), KVB_ERROR_COMPOSITOR_NOT_SUPPORTED);
		EXPECT_EQ(s, nullptr);
		EXPECT_STREQ(reason, r.reason);
		EXPECT_EQ(log.count_containing(r.line), 1u);
		EXPECT_EQ(log.count_containing(std::string("VK output-device split DISABLED (") + r.detail + DISABLED_TAIL),
		          1u);
		// Only the third row hands a record out; the split must destroy it even though the factory
		// reported failure.
		EXPECT_EQ(g_factory.destroyed, r.destroyed) << "every DP handed out is destroyed once";
		// s is null after each refusal; the destroy call must tolerate it.
		comp_vk_split_destroy(&s);
	}
}

/*
 * Stage B and retirement.
 */

struct d3d11_deposit
{
	// A hardware D3D11 device at feature level 11.0 on the default adapter, its adapter and a 256
	// by 128 RGBA texture; on any creation failure the remaining members stay null and the test
	// asserts on device.
	ID3D11Device *device = nullptr;
	ID3D11DeviceContext *context = nullptr;
	IDXGIAdapter1 *adapter = nullptr;
	ID3D11Texture2D *texture = nullptr;

	d3d11_deposit()
	{
		const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
		if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION,
		                             &device, nullptr, &context))) {
			// Leaves every member null; the destructor skips null members.
			return;
		}
		IDXGIDevice *dxgi = nullptr;
		IDXGIAdapter *a = nullptr;
		// The adapter is reached through IDXGIDevice and IDXGIAdapter to IDXGIAdapter1; the
		// intermediate interfaces are released here, the final adapter in the destructor.
		if (SUCCEEDED(device->QueryInterface(__uuidof(IDXGIDevice), (void **)&dxgi))) {
			if (SUCCEEDED(dxgi->GetAdapter(&a))) {
				a->QueryInterface(__uuidof(IDXGIAdapter1), (void **)&adapter);
				a->Release();
			}
			dxgi->Release();
		}
		D3D11_TEXTURE2D_DESC td = {};
		td.Width = 256;
		td.Height = 128;
		td.MipLevels = 1;
		td.ArraySize = 1;
		td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
		td.SampleDesc.Count = 1;
		td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		device->CreateTexture2D(&td, nullptr, &texture);
	}
	~d3d11_deposit()
	{
		// Released in reverse order of creation: texture, adapter, context, then device.
		for (IUnknown *u : {(IUnknown *)texture, (IUnknown *)adapter, (IUnknown *)context, (IUnknown *)device}) {
			if (u != nullptr) {
				u->Release();
			}
		}
	}
	comp_vk_deposit_desc
	desc() const
	{
		comp_vk_deposit_desc d = {};
		d.device = device;
		d.context = context;
		d.adapter = adapter;
		d.texture = texture;
		// Must match the texture's creation size and format above.
		d.width = 256;
		d.height = 128;
		d.dxgi_format = DXGI_FORMAT_R8G8B8A8_UNORM;
		return d;
	}
	bool
	has_context4() const
	{
		IUnknown *c4 = nullptr;
		// Only probes for the interface; the reference taken is dropped at once.
		if (FAILED(context->QueryInterface(__uuidof(ID3D11DeviceContext4), (void **)&c4)) || c4 == nullptr) {
			return false;
		}
		c4->Release();
		return true;
	}
};

TEST(SplitStageB, WithoutAUsableDepositTheBridgeIsNotWiredAndTheSplitRetires)
{
	split_env env;
	ASSERT_NE(env.luid, 0u);
	comp_vk_split_info info = env.info();
	comp_vk_split *s = nullptr;
	const char *reason = nullptr;
	ASSERT_EQ(comp_vk_split_stage_a(&info, &s, &reason), KVB_SUCCESS);

	// No deposit at all, or one without a device.
	const comp_vk_deposit_desc empty = {};
	// A null desc and a zero-filled desc produce the same line and leave the bridge unset.
	for (const comp_vk_deposit_desc *d : {(const comp_vk_deposit_desc *)nullptr, &empty}) {
		log_capture log;
		EXPECT_FALSE(comp_vk_split_wire_bridge(s, d));
		EXPECT_EQ(log.count("VK output-device split: no deposit to bridge from (#1178)"), 1u);
		EXPECT_EQ(s->bridge, nullptr);
	}

	// A real deposit device: the test platform stops at the deposit
	// context's D3D11.4 interface or at the bridge's own creation checks.
	d3d11_deposit dep;
	ASSERT_NE(dep.device, nullptr);
	// AddRef followed by Release leaves the count unchanged and yields the current reference count
	// of the deposit context, recorded so the end of the test can show the split gave back every
	// reference it took.
	const ULONG context_refs = (dep.context->AddRef(), dep.context->Release());
	{
		const comp_vk_deposit_desc d = dep.desc();
		log_capture log;
		const bool wired = comp_vk_split_wire_bridge(s, &d);
		// Three outcomes depending on the platform: no D3D11.4 context, the bridge's creation
		// refusing, or a wired bridge with its ACTIVE and timing lines.
		if (!dep.has_context4()) {
			EXPECT_FALSE(wired);
			EXPECT_EQ(log.count("VK output-device split: the deposit's device has no ID3D11DeviceContext4, so the "
			                    "bridge cannot GPU-wait on the atlas fence (#1178)"),
			          1u);
		} else if (!wired) {
			EXPECT_EQ(log.count_containing("VK output-device split: bridge creation failed ("), 1u);
		} else {
			EXPECT_EQ(log.count_containing("VK output-device split ACTIVE: weave/repaint/present move to '"), 1u);
			EXPECT_EQ(log.count_containing("VK output-device split: stage A2 (bridge) took "), 1u);
		}
		// Whatever the outcome, the split holds a bridge exactly when wiring reported success.
		EXPECT_EQ(wired, s->bridge != nullptr);
		// The device is recorded even when wiring fails; it is borrowed, which the reference count
		// check below confirms.
		EXPECT_EQ(s->deposit_device, dep.device) << "the deposit's device is borrowed";
	}

	// The compositor retires the split whose bridge it could not wire.
	log_capture log;
	// Retiring destroys the split (hence the frames-bridged report and one display-processor
	// destroy) and nulls the pointer; the placement line carries reason stage_a_failed.
	comp_vk_split_retire(&s, COMP_SPLIT_STAGE_B_RETIRE_MESSAGE, nullptr);
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(log.count("#918 output-device split RETIRED (the cross-adapter transport could not be wired to the "
	                    "VK-0 deposit) \xe2\x80\x94 moving the weave back to the app adapter for the rest of the session "
	                    "(#918 VK-1)"),
	          1u);
	EXPECT_EQ(log.count("weave placement: CHANGED \xe2\x80\x94 weave/present move back to the RENDER adapter for the "
	                    "rest of this session (split=0 reason=stage_a_failed) (#918)"),
	          1u);
	EXPECT_EQ(log.count_containing(" frames bridged, "), 1u) << "retiring destroys";
	EXPECT_EQ(g_factory.destroyed, 1);

	// What the split borrowed or queried of the deposit is given back.
	EXPECT_EQ((dep.context->AddRef(), dep.context->Release()), context_refs);
	// The pointer is already null, so neither the message nor the extra argument reaches the log.
	comp_vk_split_retire(&s, "again", "x");
	EXPECT_EQ(log.count_containing("RETIRED"), 1u) << "a retired split is not retired twice";
}

/*
 * Window, report and pass-throughs of a split that has its scanout side.
 */

struct engaged_split
{
	// env is a member, so its constructor, which resets g_factory, runs before the body;
	// struct_size is therefore set after the reset and survives into stage A.
	split_env env;
	comp_vk_split *s = nullptr;
	engaged_split(uint32_t struct_size = sizeof(kvb_display_processor_d3d11))
	{
		g_factory.struct_size = struct_size;
		comp_vk_split_info info = env.info();
		const char *reason = nullptr;
		// The result is not checked here; each test asserts that s is non-null before using it.
		comp_vk_split_stage_a(&info, &s, &reason);
	}
	~engaged_split()
	{
		comp_vk_split_destroy(&s);
	}
};

TEST(SplitWindow, TheScanoutSwapchainFollowsTheWindowSize)
{
	engaged_split e;
	ASSERT_NE(e.s, nullptr);
	uint32_t w = 0, h = 0;

	struct step
	{
		uint32_t width, height;
		bool ok;
		const char *line; // nullptr: no line
		uint32_t after_w, after_h;
	};
	// A resize to the current size succeeds without a line; a zero width or height is refused and
	// leaves the chain at its last size; each real change logs old and new size once.
	const step steps[] = {
	    {640, 360, true, nullptr, 640, 360},
	    {800, 600, true, "VK output-device split: scanout swapchain follows the window, 640x360 -> 800x600 (#1178)",
	     800, 600},
	    {0, 600, false, nullptr, 800, 600},
	    {800, 0, false, nullptr, 800, 600},
	    {320, 200, true, "VK output-device split: scanout swapchain follows the window, 800x600 -> 320x200 (#1178)",
	     320, 200},
	};
	for (const step &st : steps) {
		SCOPED_TRACE(std::to_string(st.width) + "x" + std::to_string(st.height));
		// Set to a non-zero marker before every step so a logged resize can be seen to reset it to
		// 0.
		e.s->resize_mismatch_since_ns = 123;
		log_capture log;
		EXPECT_EQ(comp_vk_split_resize_target(e.s, st.width, st.height), st.ok);
		// Exactly one log line for a real change, none for a no-op or refusal.
		EXPECT_EQ(log.lines().size(), st.line != nullptr ? 1u : 0u);
		if (st.line != nullptr) {
			EXPECT_EQ(log.count(st.line), 1u);
			EXPECT_EQ(e.s->resize_mismatch_since_ns, 0u) << "a resize ends a running mismatch";
		}
		comp_d3d11_target_get_size(e.s->target, &w, &h);
		EXPECT_EQ(w, st.after_w);
		EXPECT_EQ(h, st.after_h);
	}
	// A null split is refused.
	EXPECT_FALSE(comp_vk_split_resize_target(nullptr, 640, 360));
}

// A held back buffer makes DXGI refuse the resize: the split says so once,
// keeps presenting at the old size while the compositor retries each frame,
// and follows the window as soon as the chain accepts.
TEST(SplitWindow, ARefusedResizeKeepsPresentingAndIsRetried)
{
	engaged_split e;
	ASSERT_NE(e.s, nullptr);
	ASSERT_TRUE(comp_vk_split_resize_target(e.s, 640, 360));
	// Holding an extra reference on the back buffer makes DXGI's ResizeBuffers fail, since it
	// needs all back-buffer references released.
	ID3D11Texture2D *held = comp_d3d11_target_get_rtv(e.s->target);
	ASSERT_NE(held, nullptr);
	held->AddRef();
	std::vector<bool> answers;
	size_t refusal_lines = 0;
	// Three attempts stand for three frames of retries; the refusal is to be logged only on the
	// first.
	for (int frame = 0; frame < 3; frame++) {
		log_capture log;
		answers.push_back(comp_vk_split_resize_target(e.s, 800, 600));
		refusal_lines += log.count_containing("the scanout swapchain REFUSED 800x600");
	}
	// Read while the extra reference is still held, to show the refused resize did not drop the
	// chain's back buffer.
	const bool has_buffer = comp_d3d11_target_get_rtv(e.s->target) != nullptr;
	held->Release();
	// A platform that resizes anyway gives true on the first try; the rest of the case cannot run
	// there.
	if (answers[0]) {
		GTEST_SKIP() << "this DXGI resizes buffers that are still referenced";
	}
	EXPECT_EQ(answers, std::vector<bool>({false, false, false}));
	EXPECT_EQ(refusal_lines, 1u) << "one line per refused size, not one per frame";
	EXPECT_TRUE(has_buffer) << "a refused resize left the chain without a back buffer";
	uint32_t w = 0, h = 0;
	comp_d3d11_target_get_size(e.s->target, &w, &h);
	EXPECT_EQ(w, 640u);
	EXPECT_EQ(h, 360u);

	// With the extra reference released, the same request succeeds on the next try.
	EXPECT_TRUE(comp_vk_split_resize_target(e.s, 800, 600));
	comp_d3d11_target_get_size(e.s->target, &w, &h);
	EXPECT_EQ(w, 800u);
	EXPECT_EQ(h, 600u);
}

TEST(SplitReport, EveryTenSecondsTheRenderLinesAndTheSidebandRestart)
{
	engaged_split e;
	ASSERT_NE(e.s, nullptr);
	{
		log_capture log;
		comp_vk_split_render_diag(e.s);
		// Stage A records the start of the report window, so a report right after creation prints
		// nothing.
		EXPECT_EQ(log.count_containing("[RENDER]"), 0u) << "stage A starts the report window";
	}
	// A start of 0 makes the window appear long elapsed; the counters are seeded with distinct
	// values so each can be found in the lines.
	e.s->last_report_ns = 0;
	e.s->no_slot_weaves = 4;
	e.s->crops = 2;
	e.s->sideband_copies = 3;
	e.s->sideband_skips = 1;
	e.s->sideband_bytes = 8192;
	log_capture log;
	comp_vk_split_render_diag(e.s);
	// no_slot=4 and out_crop=2 come from the seeded counters; with no bridge the bridge fields
	// read 0 and ingress reads none.
	EXPECT_EQ(log.count("[RENDER] split=1 xb_kb=0 xb_degraded=0 no_slot=4 out_crop=2 ingress=none ing_direct=0 "
	                    "ing_staged=0 ing_rebind=0 ing_churn=0 ing_leak=0 window_s=10"),
	          1u);
	// kb is sideband_bytes divided by 1024: 8192 gives 8.
	EXPECT_EQ(log.count("[RENDER] sideband copies=3 skips=1 kb=8 window_s=10"), 1u);
	EXPECT_EQ(log.count_containing("[RENDER] plane="), 0u) << "planes without copies or skips say nothing";
	// The sideband counters restart after each report.
	EXPECT_EQ(e.s->sideband_copies, 0u);
	EXPECT_EQ(e.s->sideband_bytes, 0u);
	// Every report line is logged at warning level.
	for (const log_line &l : log.all()) {
		EXPECT_EQ(l.level, U_LOGGING_WARN) << l.text;
	}

	log.clear();
	comp_vk_split_render_diag(e.s);
	// The report just printed opened a new window, so a call right after it is silent.
	EXPECT_EQ(log.count_containing("[RENDER]"), 0u) << "the next report is ten seconds away";
}

// An egress texture of w x h on the scanout device whose pixel (x, y) holds
// (x, y, 7, 255), with its view.
struct egress_texture
{
	// The red channel holds x and green holds y, truncated to a byte: in a 384-pixel row, x = 300
	// stores 44; the crop test compares against the same truncation.
	ID3D11Texture2D *texture = nullptr;
	ID3D11ShaderResourceView *view = nullptr;
	egress_texture(ID3D11Device *device, uint32_t w, uint32_t h, DXGI_FORMAT format)
	{
		std::vector<uint8_t> pixels((size_t)w * h * 4);
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = 0; x < w; x++) {
				uint8_t *p = &pixels[((size_t)y * w + x) * 4];
				p[0] = (uint8_t)x;
				p[1] = (uint8_t)y;
				p[2] = 7;
				p[3] = 255;
			}
		}
		D3D11_TEXTURE2D_DESC td = {};
		td.Width = w;
		td.Height = h;
		td.MipLevels = 1;
		td.ArraySize = 1;
		td.Format = format;
		td.SampleDesc.Count = 1;
		td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
		// Tightly packed rows: the pitch is four bytes per pixel times the width.
		const D3D11_SUBRESOURCE_DATA data = {pixels.data(), w * 4, 0};
		// The view is made only when the texture exists; tests assert on the view.
		if (SUCCEEDED(device->CreateTexture2D(&td, &data, &texture))) {
			device->CreateShaderResourceView(texture, nullptr, &view);
		}
	}
	~egress_texture()
	{
		if (view != nullptr) {
			view->Release();
		}
		if (texture != nullptr) {
			texture->Release();
		}
	}
};

// The size, format and pixels (x, y) of the texture behind a view.
struct view_probe
{
	// Reads the texture behind a view back to the CPU through a staging copy; if the staging
	// texture or the map fails, pixels stay empty, which the crop test catches with its size
	// assertion.
	uint32_t width = 0, height = 0;
	DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
	std::vector<uint8_t> pixels;
	view_probe(ID3D11Device *device, ID3D11DeviceContext *context, ID3D11ShaderResourceView *view)
	{
		ID3D11Resource *res = nullptr;
		view->GetResource(&res);
		ID3D11Texture2D *tex = nullptr;
		res->QueryInterface(__uuidof(ID3D11Texture2D), (void **)&tex);
		res->Release();
		D3D11_TEXTURE2D_DESC td = {};
		tex->GetDesc(&td);
		width = td.Width;
		height = td.Height;
		format = td.Format;
		// The same size and format as the source, turned into a CPU-readable staging texture so
		// CopyResource can copy it whole.
		td.Usage = D3D11_USAGE_STAGING;
		td.BindFlags = 0;
		td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		td.MiscFlags = 0;
		ID3D11Texture2D *staging = nullptr;
		if (SUCCEEDED(device->CreateTexture2D(&td, nullptr, &staging))) {
			context->CopyResource(staging, tex);
			D3D11_MAPPED_SUBRESOURCE m = {};
			if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &m))) {
				pixels.resize((size_t)width * height * 4);
				for (uint32_t y = 0; y < height; y++) {
					// Copied row by row because the mapped row pitch may be wider than four bytes
					// per pixel.
					std::memcpy(&pixels[(size_t)y * width * 4], (const uint8_t *)m.pData + (size_t)y * m.RowPitch,
					            (size_t)width * 4);
				}
				context->Unmap(staging, 0);
			}
			staging->Release();
		}
		tex->Release();
	}
	const uint8_t *
	at(uint32_t x, uint32_t y) const
	{
		// Four bytes per pixel, rows of width pixels; no bounds check, so x and y must lie inside
		// the probed size.
		return &pixels[((size_t)y * width + x) * 4];
	}
};

TEST(SplitCrop, AWorstCaseRingIsCroppedToTheContentAtEveryWeave)
{
	engaged_split e;
	ASSERT_NE(e.s, nullptr);
	ID3D11Device *dev = e.s->scanout_device;
	ID3D11DeviceContext *ctx = e.s->scanout_context;
	egress_texture ring(dev, 384, 216, DXGI_FORMAT_R8G8B8A8_UNORM);
	egress_texture other(dev, 384, 216, DXGI_FORMAT_B8G8R8A8_UNORM);
	ASSERT_NE(ring.view, nullptr);
	ASSERT_NE(other.view, nullptr);

	struct step
	{
		const char *label;
		ID3D11ShaderResourceView *source;
		uint32_t w, h;
		bool new_texture; // the crop texture is made again
		DXGI_FORMAT format;
	};
	// Content boxes of 192 by 108 and 200 by 100 inside a 384 by 216 ring; a new box or a new ring
	// format must make a new crop texture, an unchanged box must reuse it.
	const step steps[] = {
	    {"first weave", ring.view, 192, 108, true, DXGI_FORMAT_R8G8B8A8_UNORM},
	    {"same content box: the crop texture is kept", ring.view, 192, 108, false, DXGI_FORMAT_R8G8B8A8_UNORM},
	    {"another content box", ring.view, 200, 100, true, DXGI_FORMAT_R8G8B8A8_UNORM},
	    {"another ring format", other.view, 200, 100, true, DXGI_FORMAT_B8G8R8A8_UNORM},
	};
	ID3D11Texture2D *last = nullptr;
	// Baseline so each step can expect exactly one more crop.
	uint64_t crops = e.s->crops;
	for (const step &st : steps) {
		SCOPED_TRACE(st.label);
		ID3D11ShaderResourceView *out = split_crop_to_content(e.s, st.source, st.w, st.h);
		ASSERT_NE(out, nullptr);
		EXPECT_NE(out, st.source) << "the weave reads a copy of exactly the content";
		EXPECT_EQ(e.s->crops, ++crops) << "every weave counts one crop";
		// The last crop texture is held so that a new one cannot take its address.
		EXPECT_EQ(e.s->crop.texture != last, st.new_texture);
		// The previous texture is released only after the comparison, and the new one is held
		// until the next step's comparison.
		if (last != nullptr) {
			last->Release();
		}
		last = e.s->crop.texture;
		last->AddRef();

		const view_probe p(dev, ctx, out);
		EXPECT_EQ(p.width, st.w);
		EXPECT_EQ(p.height, st.h);
		EXPECT_EQ(p.format, st.format);
		ASSERT_EQ(p.pixels.size(), (size_t)st.w * st.h * 4);
		// Corners and the middle column of the first and last rows; because the crop starts at the
		// ring's origin, pixel (x, y) of the copy must hold ring pixel (x, y), for example x 199
		// of a 200-wide box holds 199.
		for (const uint32_t x : {0u, st.w / 2, st.w - 1}) {
			for (const uint32_t y : {0u, st.h - 1}) {
				EXPECT_EQ(p.at(x, y)[0], (uint8_t)x) << x << "," << y;
				EXPECT_EQ(p.at(x, y)[1], (uint8_t)y) << x << "," << y;
			}
		}
	}
	// Drops the hold on the last crop texture; the split's own reference goes with the split.
	last->Release();
}

TEST(SplitDisplayProcessor, PassThroughsNeedTheTableToReachTheOperation)
{
	struct row
	{
		const char *label;
		uint32_t struct_size;
		bool reached;
	};
	// The second row's table ends where get_predicted_eye_positions starts, and every pass-through
	// checked below is expected to be refused at that size, leaving its outputs as they were.
	const row rows[] = {
	    {"whole table", sizeof(kvb_display_processor_d3d11), true},
	    {"table that ends before the optional operations",
	     (uint32_t)offsetof(kvb_display_processor_d3d11, get_predicted_eye_positions), false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		engaged_split e(r.struct_size);
		ASSERT_NE(e.s, nullptr);
		ASSERT_NE(g_factory.last, nullptr);

		kvb_eye_positions eyes = {};
		// When not reached, each output stays at the zero it was initialised with, which is why
		// the records return non-zero values.
		EXPECT_EQ(comp_vk_split_dp_get_eye_positions(e.s, &eyes), r.reached);
		EXPECT_EQ(eyes.count, r.reached ? 2u : 0u);
		float wm = 0, hm = 0;
		EXPECT_EQ(comp_vk_split_dp_get_display_dimensions(e.s, &wm, &hm), r.reached);
		EXPECT_FLOAT_EQ(wm, r.reached ? 0.6f : 0.0f);
		uint32_t pw = 0, ph = 0;
		int32_t px = 0, py = 0;
		EXPECT_EQ(comp_vk_split_dp_get_display_pixels(e.s, &pw, &ph, &px, &py), r.reached);
		EXPECT_EQ(px, r.reached ? -3840 : 0);
		EXPECT_EQ(comp_vk_split_dp_request_eye_tracking_mode(e.s, 2), r.reached);
		EXPECT_EQ(g_factory.last->eye_mode, r.reached ? 2u : 0u);
		kvb_dp_background_preview preview = {};
		EXPECT_EQ(comp_vk_split_dp_get_background_preview(e.s, &preview), r.reached);
		EXPECT_EQ(preview.width, r.reached ? 64u : 0u);

		// A display mode the DP accepted is what the split weaves with.
		EXPECT_EQ(comp_vk_split_dp_request_display_mode(e.s, false), r.reached);
		EXPECT_EQ(e.s->display_3d, r.reached ? 0u : 1u);
		// With the whole table, the only transparency call is stage A's, so the mode request does
		// not make another; with the short table stage A could not make it either.
		EXPECT_EQ(g_factory.last->transparent_calls, r.reached ? 1 : 0);
	}
}

// Every entry point takes a null split: queries return false, void calls return, and nothing is
// logged.
TEST(SplitNone, WithoutASplitEveryOperationDoesNothing)
{
	EXPECT_FALSE(comp_vk_split_wire_bridge(nullptr, nullptr));
	EXPECT_FALSE(comp_vk_split_weave_and_present(nullptr, false, nullptr));
	// The one operation that answers true with no split, leaving the decision to the compositor's
	// own target.
	EXPECT_TRUE(comp_vk_split_repaint_admit(nullptr)) << "without a split the compositor's own target decides";
	EXPECT_FALSE(comp_vk_split_bridge_has_slot(nullptr));
	EXPECT_FALSE(comp_vk_split_resize_target(nullptr, 1, 1));
	EXPECT_FALSE(comp_vk_split_dp_request_display_mode(nullptr, true));
	kvb_eye_positions eyes = {};
	EXPECT_FALSE(comp_vk_split_dp_get_eye_positions(nullptr, &eyes));
	comp_vk_split_submit_atlas(nullptr, nullptr, 2, 1, 10, 10);
	comp_vk_split_note_frame(nullptr, true);
	comp_vk_split_render_diag(nullptr);
	comp_vk_split *none = nullptr;
	log_capture log;
	comp_vk_split_retire(&none, "r", "c");
	comp_vk_split_destroy(&none);
	comp_vk_split_destroy(nullptr);
	EXPECT_TRUE(log.lines().empty());
}

/*
 * The compositor with the switch at its default and no D3D11 display
 * processor to weave on the scanout device: it keeps its own.
 */

TEST(VkNativeSplit, WithoutAD3D11DisplayProcessorTheCompositorKeepsPresentingOnItsDevice)
{
	// The switch must be unset for the split to be tried at all.
	ASSERT_EQ(getenv("HVN_WEAVE_ON_SCANOUT"), nullptr) << "this case needs the switch at its default";
	vkn_test_app app;
	ASSERT_TRUE(app.ok()) << app.error();

	log_capture log;
	kvb_compositor_native *xcn = nullptr;
	// No D3D11 factory is passed, so stage A refuses at the display-processor step and the
	// compositor keeps its own processor and target.
	ASSERT_EQ(app.create_compositor(reinterpret_cast<kvb_dp_factory>(vkn_sim_factory), &xcn), KVB_SUCCESS);
	ASSERT_NE(xcn, nullptr);
	auto *c = reinterpret_cast<comp_vk_native_compositor *>(xcn);

	EXPECT_EQ(c->split, nullptr);
	ASSERT_NE(c->split_reason, nullptr);
	EXPECT_STREQ(c->split_reason, COMP_SPLIT_DP_REFUSED_SCANOUT);
	EXPECT_EQ(log.count_containing("VK output-device split: no D3D11 display-processor factory"), 1u);
	EXPECT_EQ(log.count_containing(std::string("VK output-device split DISABLED (the display processor declined a "
	                                           "weaver on the scanout adapter") +
	                               DISABLED_TAIL),
	          1u);
	// One placement line in all, stating that the weave stays with the application.
	EXPECT_EQ(log.count_containing("weave placement: "), 1u);
	EXPECT_EQ(log.count_containing("(split=0 reason="), 1u) << "the weave stays on the application's adapter";
	EXPECT_NE(c->dp, nullptr) << "the display processor stays on the application's device";
	EXPECT_NE(c->target, nullptr);

	kvb_compositor *xc = &xcn->base;
	const float red[4] = {1, 0, 0, 1};
	kvb_swapchain *sc = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, red);
	ASSERT_NE(sc, nullptr);
	// Three frames without a split must give three presents on the application's target.
	for (int i = 0; i < 3; i++) {
		vkn_test_cycle_image(sc);
		ASSERT_EQ(vkn_test_frame(xc, {{vkn_test_projection(2, 320, 360), {sc, sc}}}), KVB_SUCCESS);
	}
	EXPECT_EQ(c->present_count, 3u);
	kvb_swapchain_reference(&sc, nullptr);
	xc->destroy(xc);
}

// The main flow on the test platform: with the simulated display's D3D11
// processor stage A engages on the one adapter (scanout device, display
// processor and target on the window), the renderer's deposit is refused
// (no Win32 external memory), stage B has nothing to wire, and the split
// retires: display processor and target come back on the application's
// device, on the same window, and frames present woven there.
TEST(VkNativeSplit, AnEngagedSplitWithoutADepositRetiresAndTheAppDeviceWeaves)
{
	ASSERT_EQ(getenv("HVN_WEAVE_ON_SCANOUT"), nullptr) << "this case needs the switch at its default";
	vkn_test_app app;
	ASSERT_TRUE(app.ok()) << app.error();
	// Reset so created and destroyed below count only this compositor's scanout processor.
	g_vkn_sim_d3d11_stats = {};
	// Set for this case only and cleared at the end, so later cases in the same process see the
	// default.
	g_vkn_sim_tap = true;

	log_capture log;
	kvb_compositor_native *xcn = nullptr;
	ASSERT_EQ(app.create_compositor(reinterpret_cast<kvb_dp_factory>(vkn_sim_factory), &xcn, false,
	                                reinterpret_cast<kvb_dp_factory>(vkn_sim_d3d11_factory)),
	          KVB_SUCCESS);
	ASSERT_NE(xcn, nullptr);
	auto *c = reinterpret_cast<comp_vk_native_compositor *>(xcn);
	kvb_compositor *xc = &xcn->base;

	// Stage A built the scanout side with the simulated display's processor.
	EXPECT_EQ(log.count_containing("VK output-device split: ADR-039 same-adapter ENGAGE on '"), 1u);
	EXPECT_EQ(log.count_containing("VK output-device split: stage A1 took "), 1u);
	// One scanout processor made by stage A, and the destroyed count below shows it went at the
	// retire.
	EXPECT_EQ(g_vkn_sim_d3d11_stats.created, 1u);
	// The deposit the split asked for is refused at its first device check.
	EXPECT_EQ(log.count("vk deposit: VK_KHR_external_memory_win32 not enabled on this VkDevice - deposit "
	                    "unavailable"),
	          1u);
	// The renderer has no deposit, so stage B has nothing to bridge from.
	EXPECT_EQ(comp_vk_native_renderer_get_deposit(c->renderer), nullptr);
	// Stage B has nothing to wire, and the split retires.
	EXPECT_EQ(log.count("VK output-device split: no deposit to bridge from (#1178)"), 1u);
	EXPECT_EQ(log.count("#918 output-device split RETIRED (the cross-adapter transport could not be wired to the "
	                    "VK-0 deposit) \xe2\x80\x94 moving the weave back to the app adapter for the rest of the session "
	                    "(#918 VK-1)"),
	          1u);
	EXPECT_EQ(log.count("weave placement: CHANGED \xe2\x80\x94 weave/present move back to the RENDER adapter for the "
	                    "rest of this session (split=0 reason=stage_a_failed) (#918)"),
	          1u);
	EXPECT_EQ(g_vkn_sim_d3d11_stats.destroyed, 1u) << "the scanout processor goes with the split";
	EXPECT_EQ(c->split, nullptr);
	ASSERT_NE(c->split_reason, nullptr);
	// The recorded reason is the stage A failure constant, as the placement line also says.
	EXPECT_STREQ(c->split_reason, COMP_SPLIT_STAGE_A_FAILED);
	// Rebuilt on the application's device, on the same window.
	ASSERT_NE(c->dp, nullptr);
	ASSERT_NE(c->target, nullptr);
	// The target is rebuilt on the window the application gave, not on a new one.
	EXPECT_EQ(c->hwnd, app.hwnd);
	// None of the rebuild failure lines may appear: the retire rebuilt both processor and target.
	EXPECT_EQ(log.count_containing("#918: no display processor on the app device"), 0u);
	EXPECT_EQ(log.count_containing("#918: could not rebuild the VK target"), 0u);
	EXPECT_EQ(log.count_containing("Failed to rebuild the VK target after a cold split retire"), 0u);

	const float white[4] = {1, 1, 1, 1};
	const float black[4] = {0, 0, 0, 1};
	// A white left view and a black right view, so each colour channel of the woven output shows
	// which view it came from.
	kvb_swapchain *left = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, white);
	kvb_swapchain *right = vkn_test_swapchain(xc, VK_FORMAT_B8G8R8A8_UNORM, 320, 360, black);
	ASSERT_NE(left, nullptr);
	ASSERT_NE(right, nullptr);
	for (int i = 0; i < 3; i++) {
		vkn_test_cycle_image(left);
		vkn_test_cycle_image(right);
		ASSERT_EQ(vkn_test_frame(xc, {{vkn_test_projection(2, 320, 360), {left, right}}}), KVB_SUCCESS);
	}
	EXPECT_EQ(c->present_count, 3u);
	// No weave may run on the scanout side once the split has retired.
	EXPECT_EQ(g_vkn_sim_d3d11_stats.weaves, 0u) << "nothing weaves on the scanout side after the retire";
	ASSERT_NE(g_vkn_sim, nullptr);
	ASSERT_GE(g_vkn_sim->weaves, 3u);
	void *mapped = nullptr;
	// The woven output is read back from the Vulkan memory the display simulation wove into,
	// mapped on the compositor's device.
	ASSERT_EQ(c->vk.vkMapMemory(c->vk.device, g_vkn_sim->memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
	const uint8_t *bgra = static_cast<const uint8_t *>(mapped);
	const uint32_t w = g_vkn_sim->width;
	for (uint32_t x : {10u, w / 2, w - 10}) {
		// Middle row of the output, at three columns near the left edge, centre and right edge;
		// bytes are in BGRA order, so index 2 is red and index 0 is blue.
		const uint8_t *p = &bgra[((size_t)(g_vkn_sim->height / 2) * w + x) * 4];
		EXPECT_NEAR(p[2], 255, 2) << "red from the left view, x " << x;
		EXPECT_NEAR(p[1], 0, 2) << "green from the right view, x " << x;
		EXPECT_NEAR(p[0], 0, 2) << "blue from the right view, x " << x;
	}
	// Unmapped before the swapchains and the compositor are destroyed.
	c->vk.vkUnmapMemory(c->vk.device, g_vkn_sim->memory);
	kvb_swapchain_reference(&left, nullptr);
	kvb_swapchain_reference(&right, nullptr);
	xc->destroy(xc);
	// Restores the default set at the start of the case.
	g_vkn_sim_tap = false;
}

/*
 * Cases that need a switch of their own, each in its own process.
 */

TEST(SplitSwitchOff, KilledByEnvWithoutLookingAtAnAdapter)
{
	// Only the variable's presence is checked here; stage A must refuse before any adapter lookup,
	// factory call or split log line.
	const char *v = getenv("HVN_WEAVE_ON_SCANOUT");
	ASSERT_NE(v, nullptr) << "run with HVN_WEAVE_ON_SCANOUT off";
	split_env env;
	comp_vk_split_info info = env.info();
	log_capture log;
	comp_vk_split *s = nullptr;
	const char *reason = nullptr;
	EXPECT_EQ(comp_vk_split_stage_a(&info, &s, &reason), KVB_ERROR_COMPOSITOR_NOT_SUPPORTED);
	EXPECT_EQ(s, nullptr);
	EXPECT_STREQ(reason, COMP_SPLIT_KILLED_BY_ENV);
	EXPECT_EQ(log.count_containing("LUID="), 0u) << "no adapter is looked at";
	EXPECT_EQ(log.count_containing("VK output-device split"), 0u);
	EXPECT_EQ(g_factory.calls, 0);
}

TEST(SplitSameAdapterSwitchOff, TheSameAdapterIsRefusedAsANoOp)
{
	// With same-adapter splits switched off, the window's own adapter makes stage A refuse before
	// the scanout side is built.
	ASSERT_STREQ(getenv("HVN_SPLIT_SAME_ADAPTER"), "0");
	split_env env;
	ASSERT_NE(env.luid, 0u);
	comp_vk_split_info info = env.info();
	log_capture log;
	comp_vk_split *s = nullptr;
	const char *reason = nullptr;
	EXPECT_EQ(comp_vk_split_stage_a(&info, &s, &reason), KVB_ERROR_COMPOSITOR_NOT_SUPPORTED);
	EXPECT_EQ(s, nullptr);
	EXPECT_STREQ(reason, COMP_SPLIT_SAME_ADAPTER);
	EXPECT_EQ(log.count_containing("IS the app's adapter \xe2\x80\x94 split is a no-op (#918)"), 1u);
	EXPECT_EQ(log.count_containing("ENGAGE"), 0u);
	EXPECT_EQ(g_factory.calls, 0) << "no scanout side is built";
}

TEST(SplitFakeDpRefuse, TheTestSwitchRefusesTheScanoutDisplayProcessor)
{
	// The test switch refuses the scanout display processor before the factory is called, yet logs
	// the same DISABLED line as a factory refusal.
	ASSERT_STREQ(getenv("HVN_TEST_FAKE_DP_REFUSE"), "1");
	split_env env;
	ASSERT_NE(env.luid, 0u);
	comp_vk_split_info info = env.info();
	log_capture log;
	comp_vk_split *s = nullptr;
	const char *reason = nullptr;
	EXPECT_EQ(comp_vk_split_stage_a(&info, &s, &reason), KVB_ERROR_COMPOSITOR_NOT_SUPPORTED);
	EXPECT_EQ(s, nullptr);
	EXPECT_STREQ(reason, COMP_SPLIT_DP_REFUSED_SCANOUT);
	EXPECT_EQ(log.count("HVN_TEST_FAKE_DP_REFUSE=1: refusing the display processor on the SCANOUT device (test)"), 1u);
	EXPECT_EQ(log.count(std::string("VK output-device split DISABLED (the display processor declined a weaver on the "
	                                "scanout adapter") +
	                    DISABLED_TAIL),
	          1u);
	EXPECT_EQ(g_factory.calls, 0) << "the factory is never asked";
}

} // namespace
