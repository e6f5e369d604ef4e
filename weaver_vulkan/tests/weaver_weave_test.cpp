// The weaver library through its export, on lavapipe: the picture it weaves
// (read back), the blit paths, the checks of `weave`, the interfaces of one
// object, its defaults and latency, the window hook, and predictions that
// never overlap a weave. Built once per weaver build (the earlier one with
// PQ_VULKAN_WEAVER_EARLIER_BUILD).
#include "weaver_test_support.h"

#include "pq_standin_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace {

constexpr bool kEarlier =
#ifdef PQ_VULKAN_WEAVER_EARLIER_BUILD
    true;
#else
    false;
#endif

class Weaver : public ::testing::Test
{
protected:
	void
	SetUp() override
	{
		if (!fx.ok()) {
			GTEST_SKIP() << "no Vulkan device or no weaver library";
		}
		config = pq_sdk_trovane_config{};
		apply();
		const double l[3] = {-32.0, 0.0, 600.0}, r[3] = {32.0, 0.0, 600.0};
		weaver_lib()->set_eyes(l, r);
		weaver_lib()->log_clear();
		const float black[4] = {0, 0, 0, 1};
		fx.clear_output(black);
	}
	void
	apply()
	{
		weaver_lib()->trovane_set(&config);
	}

	weaver_fixture fx;
	pq_sdk_trovane_config config;
};

std::string
interleave(uint32_t width, int stamp_width = 1, int shifted = -1)
{
	std::string s;
	for (uint32_t x = 0; x < width; x++) {
		bool left = (x % 2) == 0;
		if (shifted >= 0 && (int)(x % (uint32_t)stamp_width) == shifted) {
			left = !left;
		}
		s += left ? 'L' : 'R';
	}
	return s;
}

std::string
woven(weaver_fixture &fx)
{
	return describe(columns_of(fx.read_output(), weaver_fixture::kWidth, weaver_fixture::kHeight));
}

const std::string kAllLeft(weaver_fixture::kWidth, 'L');
const std::string kNothing(weaver_fixture::kWidth, '?'); // the black output untouched

TEST_F(Weaver, InterleavesLeftViewIntoEvenColumnsAndRightIntoOdd)
{
	struct
	{
		const char *label;
		bool two_views;
		int stamp_width;
		int shifted_entry;
	} cases[] = {
	    {"side-by-side view, one-entry stamp", false, 1, -1},
	    {"two views, one-entry stamp", true, 1, -1},
	    {"side-by-side view, stamp of four (masked index)", false, 4, 1},
	    {"two views, stamp of three (modulo index)", true, 3, 2},
	};
	// The stamp's index needs the panel size, which the weaver learns from
	// the serial block: publish one unless another process holds it.
	serial_publisher serials;
	serials.publish({"HVN-TEST-PANEL"});
	for (const auto &c : cases) {
		if (kEarlier && c.stamp_width > 1) {
			continue; // the earlier build has no stamp
		}
		config.stamp_width = c.stamp_width;
		config.stamp_shifted_entry = c.shifted_entry;
		apply();
		weaver_handle *w = fx.create();
		ASSERT_NE(w, nullptr) << c.label;
		const std::string expected = interleave(weaver_fixture::kWidth, c.stamp_width, c.shifted_entry);
		std::string got;
		// Until the serial thread has seen the panel (at most a few
		// seconds) the stamp cases may draw with the panel size unknown.
		weaver_wait_until(
		    [&] {
			    EXPECT_EQ(fx.weave(w, c.two_views), "") << c.label;
			    got = woven(fx);
			    return got == expected || c.stamp_width == 1;
		    },
		    8000);
		EXPECT_EQ(got, expected) << c.label;
		w->destroy();
	}
}

// The weaving library may throw (a Microsoft C++ exception): the weaver
// stops it at the boundary and keeps the stamp it had, frame after frame.
TEST_F(Weaver, AStampTheWeavingLibraryThrowsOnKeepsTheStampItHad)
{
	if (kEarlier) {
		GTEST_SKIP() << "the earlier build has no stamp";
	}
	serial_publisher serials;
	serials.publish({"HVN-TEST-PANEL"});
	config.stamp_width = 4;
	config.stamp_shifted_entry = 1;
	apply();
	weaver_handle *w = fx.create();
	ASSERT_NE(w, nullptr);
	const std::string expected = interleave(weaver_fixture::kWidth, 4, 1);
	std::string got;
	weaver_wait_until(
	    [&] {
		    EXPECT_EQ(fx.weave(w, false), "");
		    got = woven(fx);
		    return got == expected;
	    },
	    8000);
	ASSERT_EQ(got, expected) << "the stamp never came";
	// Now a stamp without the shifted entry, which the library throws on.
	config.stamp_shifted_entry = -1;
	config.stamp_throws = true;
	apply();
	for (int frame = 0; frame < 3; frame++) {
		EXPECT_EQ(fx.weave(w, false), "") << frame;
		EXPECT_EQ(woven(fx), expected) << frame;
	}
	w->destroy();
}

// What fails inside the library as a g++ exception (here the image view of
// the stamp texture a changed stamp is rebuilt into) leaves a weave as a
// Microsoft C++ std::runtime_error, which the caller's guard stops; nothing
// is recorded, the next weaves draw and the changed stamp takes effect.
TEST_F(Weaver, AFailureInsideAWeaveLeavesAsAMicrosoftRuntimeError)
{
	if (kEarlier) {
		GTEST_SKIP() << "the earlier build has no stamp";
	}
	serial_publisher serials;
	serials.publish({"HVN-TEST-PANEL"});
	image_view_failures failures;
	ASSERT_TRUE(failures.ok());
	weaver_handle *w = fx.create();
	ASSERT_NE(w, nullptr);
	const std::string expected = interleave(weaver_fixture::kWidth);
	ASSERT_EQ(fx.weave(w, false), "");
	ASSERT_EQ(woven(fx), expected);

	const float black[4] = {0, 0, 0, 1};
	fx.clear_output(black);
	config.stamp_width = 4;
	config.stamp_shifted_entry = 1;
	apply();
	failures.fail_next(1);
	std::string type;
	EXPECT_EQ(fx.weave(w, false, true, &type), "Failed to create texture image view");
	EXPECT_EQ(type, ".?AVruntime_error@std@@");
	EXPECT_EQ(failures.failed(), 1);
	EXPECT_EQ(woven(fx), kNothing) << "something was recorded";

	EXPECT_EQ(fx.weave(w, false, true, &type), "");
	EXPECT_EQ(type, "");
	std::string got = woven(fx);
	EXPECT_NE(got, kNothing) << "the next weave drew nothing";
	// The stamp's index needs the panel size, which the weaver learns from
	// the serial block within a few seconds.
	const std::string changed = interleave(weaver_fixture::kWidth, 4, 1);
	weaver_wait_until(
	    [&] {
		    EXPECT_EQ(fx.weave(w, false), "");
		    got = woven(fx);
		    return got == changed;
	    },
	    8000);
	EXPECT_EQ(got, changed);
	EXPECT_EQ(failures.failed(), 1);
	w->destroy();
}

TEST_F(Weaver, DrawsTheLeftViewUnwovenWhenWeavingIsRefused)
{
	const double same[3] = {0.0, 0.0, 600.0};
	struct
	{
		const char *label;
		unsigned missing;
		bool tracked;
		int behavior;
		const char *expected; // "woven", "left" or "dimmed"
	} cases[] = {
	    {"CorrectionA missing", 1, true, 0, "left"},
	    {"CorrectionB missing", 2, true, 0, "left"},
	    {"viewer lost, behaviour 0 keeps weaving", 0, false, 0, "woven"},
	    {"viewer lost, behaviour 1 shows the left view", 0, false, 1, "left"},
	    {"viewer lost, behaviour 2 dims it under the indicator", 0, false, 2, "dimmed"},
	    {"viewer lost, another behaviour weaves for no position", 0, false, 7, "woven"},
	};
	for (const auto &c : cases) {
		config.missing_textures = c.missing;
		config.behavior_when_not_tracking = c.behavior;
		apply();
		if (!c.tracked) {
			weaver_lib()->set_eyes(same, same);
		}
		weaver_handle *w = fx.create();
		ASSERT_NE(w, nullptr) << c.label;
		EXPECT_EQ(fx.weave(w, false), "") << c.label;
		const std::vector<uint8_t> px = fx.read_output();
		const std::string got = describe(columns_of(px, weaver_fixture::kWidth, weaver_fixture::kHeight));
		if (std::string(c.expected) == "woven") {
			EXPECT_EQ(got, interleave(weaver_fixture::kWidth)) << c.label;
		} else if (std::string(c.expected) == "left") {
			EXPECT_EQ(got, kAllLeft) << c.label;
		} else {
			// Dimmed red under a warm ring: never the right view, and not
			// the plain left view everywhere.
			EXPECT_EQ(got.find('R'), std::string::npos) << c.label << ": " << got;
			EXPECT_NE(got, kAllLeft) << c.label << ": not dimmed";
			for (size_t i = 0; i < px.size(); i += 4) {
				EXPECT_GT(px[i], px[i + 1]) << c.label << ": pixel " << i / 4 << " is not the left view's red";
			}
		}
		w->destroy();
		const double l[3] = {-32.0, 0.0, 600.0}, r[3] = {32.0, 0.0, 600.0};
		weaver_lib()->set_eyes(l, r);
	}
}

TEST_F(Weaver, MissingCorrectionTexturesAreReportedOnceNotEveryFrame)
{
	config.missing_textures = 3;
	apply();
	weaver_handle *w = fx.create();
	ASSERT_NE(w, nullptr);
	for (int i = 0; i < 4; i++) {
		fx.weave(w, false);
	}
	EXPECT_EQ(weaver_lib()->log_count("missing texture of CorrectionA or CorrectionB"), 1);
	w->destroy();
}

TEST_F(Weaver, CrosstalkNeverTurnsThePictureIntoInfinities)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	struct
	{
		const char *label;
		int mode;
		float factor;
	} cases[] = {
	    {"moderate crosstalk", 1, 0.5f},
	    {"factor exactly 1", 1, 1.0f},
	    {"factor a hair below 1", 1, 0.99999f},
	    {"factor not a number", 1, nan},
	    {"factor infinite", 1, inf},
	    {"mode 0 ignores the factor", 0, 1.0f},
	};
	weaver_handle *w = fx.create();
	ASSERT_NE(w, nullptr);
	pq_weaver_settings *settings = w->settings();
	ASSERT_NE(settings, nullptr);
	for (const auto &c : cases) {
		settings->vtbl->set_crosstalk_mode(settings, c.mode);
		settings->vtbl->set_crosstalk_factor(settings, c.factor);
		EXPECT_EQ(fx.weave(w, true), "") << c.label;
		EXPECT_EQ(woven(fx), interleave(weaver_fixture::kWidth)) << c.label;
	}
	w->destroy();
}

TEST_F(Weaver, WithoutAFramebufferDrawsInsideTheCallersRenderPass)
{
	weaver_handle *w = fx.create();
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(fx.weave(w, false, false), "");
	// The earlier build has no path without its own render pass: it records
	// nothing rather than begin one on no framebuffer.
	EXPECT_EQ(woven(fx), kEarlier ? kNothing : interleave(weaver_fixture::kWidth));
	w->destroy();
}

TEST_F(Weaver, WeaveRefusesAnIncompleteSetupInOrderAndRecordsNothing)
{
	const char *prefix = kEarlier ? "DX12 Weaver: " : "Vulkan Weaver: ";
	weaver_handle *w = fx.create();
	ASSERT_NE(w, nullptr);
	const pq_recti inverted = {5, 0, 0, 4}, good = {0, 0, 16, 4};
	struct
	{
		const char *label;
		std::function<void(VkCommandBuffer)> setup;
		std::string error;
	} cases[] = {
	    {"nothing set", [&](VkCommandBuffer) {}, std::string(prefix) + "Command list is not set"},
	    {"right edge left of the left edge",
	     [&](VkCommandBuffer cmd) {
		     w->setCommandBuffer(cmd);
		     w->setViewport(inverted);
	     },
	     std::string(prefix) + "Viewport is not set"},
	    {"scissor never set",
	     [&](VkCommandBuffer cmd) {
		     w->setCommandBuffer(cmd);
		     w->setViewport(good);
	     },
	     std::string(prefix) + "ScissorRect is not set"},
	};
	w->setInputViewTexture(fx.side_by_side.view, VK_NULL_HANDLE, 32, 4, VK_FORMAT_R8G8B8A8_UNORM);
	w->setOutputFrameBuffer(fx.output.framebuffer, 16, 4, VK_FORMAT_R8G8B8A8_UNORM);
	for (const auto &c : cases) {
		std::string error = "(no exception)";
		fx.dev.run([&](VkCommandBuffer cmd) {
			c.setup(cmd);
			const std::string thrown = w->weave();
			if (!thrown.empty()) {
				error = thrown;
			}
			w->setCommandBuffer(VK_NULL_HANDLE);
		});
		EXPECT_EQ(error, c.error) << c.label;
		EXPECT_EQ(woven(fx), kNothing) << c.label << ": something was drawn";
	}
	w->destroy();
}

TEST_F(Weaver, QueryInterfaceAnswersOnlyTheThreeInterfaces)
{
	weaver_handle *w = fx.create();
	ASSERT_NE(w, nullptr);
	// The sub-objects as the Microsoft layout places them: the base and the
	// settings interface each carry the query interface as a virtual base.
	pq_weaver_base *base = w->base();
	struct
	{
		const char *label;
		const char *type; // the compiler's type_info name
		void *expected;
	} cases[] = {
	    {"the Vulkan interface", PQ_SDK_TYPE_IVULKANWEAVER1, static_cast<void *>(w->object())},
	    {"the base interface", PQ_SDK_TYPE_IWEAVERBASE1, static_cast<void *>(base)},
	    {"IDestroyable", ".?AVIDestroyable@PQ@@", nullptr},
	    {"IQueryInterface", ".?AVIQueryInterface@PQ@@", nullptr},
	    {"an unrelated type", ".H", nullptr},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(w->queryInterface(weaver_handle::type(c.type)), c.expected) << c.label;
	}
	pq_weaver_settings *settings = w->settings();
	ASSERT_NE(settings, nullptr) << "the object lacks the settings interface";
	EXPECT_EQ(settings->vtbl->get_contrast(settings), 1.0f);
	// Back from the base to the Vulkan interface, as the plug-in converts:
	// through the base's own virtual-base table to the query interface.
	auto *base_vbtable = reinterpret_cast<const int32_t *const *>(base)[1];
	auto *query = reinterpret_cast<pq_query_interface *>(reinterpret_cast<char *>(base) + sizeof(void *) +
	                                                     base_vbtable[1]);
	const pq_sdk_type_info vulkan = weaver_handle::type(PQ_SDK_TYPE_IVULKANWEAVER1);
	EXPECT_EQ(query->vtbl->query_interface(query, &vulkan), static_cast<void *>(w->object()));
	w->destroy();
}

TEST_F(Weaver, DefaultsAndLatency)
{
	config.xtalk = 0.25f;
	config.xtalk_dynamic = 0.125f;
	apply();
	weaver_handle *w = fx.create();
	ASSERT_NE(w, nullptr);
	pq_weaver_settings *settings = w->settings();
	ASSERT_NE(settings, nullptr);
	EXPECT_EQ(w->getLatency(), 40000u);
	EXPECT_EQ(settings->vtbl->get_contrast(settings), 1.0f);
	EXPECT_EQ(settings->vtbl->get_crosstalk_mode(settings), 2);
	EXPECT_EQ(settings->vtbl->get_crosstalk_factor(settings), 0.25f);
	EXPECT_EQ(settings->vtbl->get_crosstalk_dynamic_factor(settings), 0.125f);

	// Predictions before any weave use the initial latency.
	pq_vec3f l{}, r{};
	w->getPredictedEyePositions(l, r);
	EXPECT_EQ(weaver_lib()->last_eye_latency(), 40000u);
	EXPECT_EQ(l.x, -32.0f);
	EXPECT_EQ(r.x, 32.0f);
	EXPECT_EQ(r.z, 600.0f);

	w->setLatency(5000);
	EXPECT_EQ(w->getLatency(), 5000u);
	fx.weave(w, false);
	EXPECT_EQ(weaver_lib()->last_eye_latency(), 5000u) << "the weave predicted for another latency";

	// Frame-based again: the current build estimates at the next weave (one
	// refresh period at first, 60 Hz without a window); the earlier one keeps
	// the last fixed value.
	w->setLatencyInFrames(2);
	EXPECT_EQ(w->getLatency(), 5000u);
	fx.weave(w, false);
	EXPECT_EQ(w->getLatency(), kEarlier ? 5000u : 16666u);
	w->destroy();

	weaver_handle *fresh = fx.create();
	ASSERT_NE(fresh, nullptr);
	fresh->setLatencyInFrames(2);
	if (kEarlier) {
		fx.weave(fresh, false);
	}
	EXPECT_EQ(fresh->getLatency(), 40000u);
	fresh->destroy();
}

TEST_F(Weaver, PredictionsNeverRunDuringAWeave)
{
	weaver_handle *w = fx.create();
	ASSERT_NE(w, nullptr);
	std::atomic<bool> done{false};
	std::thread asker([&] {
		for (int i = 0; i < 200 && !done; i++) {
			pq_vec3f l{}, r{};
			w->getPredictedEyePositions(l, r);
		}
	});
	for (int i = 0; i < 20; i++) {
		fx.weave(w, false);
	}
	done = true;
	asker.join();
	EXPECT_EQ(weaver_lib()->max_concurrent_predictions(), 1);
	w->destroy();
}

/*
 * The window hook
 */

LRESULT CALLBACK
plain_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
	return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND
make_window(HWND parent = nullptr)
{
	static ATOM cls = [] {
		WNDCLASSW wc = {};
		wc.lpfnWndProc = plain_procedure;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"hvn_weaver_test_window";
		return RegisterClassW(&wc);
	}();
	(void)cls;
	return CreateWindowExW(0, L"hvn_weaver_test_window", L"weaver test",
	                       parent != nullptr ? WS_CHILD : WS_OVERLAPPEDWINDOW, 100, 100, 400, 300, parent, nullptr,
	                       GetModuleHandleW(nullptr), nullptr);
}

int
window_left(HWND hwnd)
{
	RECT r;
	GetWindowRect(hwnd, &r);
	return r.left;
}

// Moves the window to x inside or outside a size-move loop; returns where
// it ended.
int
move_to(HWND hwnd, int x, bool in_size_move)
{
	if (in_size_move) {
		SendMessageW(hwnd, WM_ENTERSIZEMOVE, 0, 0);
	}
	SetWindowPos(hwnd, nullptr, x, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
	if (in_size_move) {
		SendMessageW(hwnd, WM_EXITSIZEMOVE, 0, 0);
	}
	return window_left(hwnd);
}

TEST_F(Weaver, AWindowMovedInASizeMoveLoopSnapsToThePhase)
{
	HWND hwnd = make_window();
	ASSERT_NE(hwnd, nullptr);
	weaver_handle *w = fx.create(hwnd);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(move_to(hwnd, 101, true) % 2, 0) << "not snapped to an even column";
	pq_sdk_snap_call snap{};
	weaver_lib()->last_snap(&snap);
	EXPECT_EQ(snap.form, kEarlier ? 6 : 9);
	EXPECT_EQ(snap.x, 101);
	EXPECT_EQ(snap.x_min, -2);
	EXPECT_EQ(snap.x_max, 2);
	EXPECT_EQ(move_to(hwnd, 103, false), 103) << "snapped outside a move";

	// The hook keeps the window Unicode.
	const wchar_t *title = L"\u03a9mega \u2713";
	SetWindowTextW(hwnd, title);
	wchar_t back[32] = {};
	GetWindowTextW(hwnd, back, 32);
	EXPECT_STREQ(back, title);
	EXPECT_TRUE(IsWindowUnicode(hwnd));
	w->destroy();
	DestroyWindow(hwnd);
}

// A window partly off the panel: the part of the output on an ordinary
// monitor is a 2D region, drawn by the weave shader with weaving switched off
// for it, so the left view passes through there; the part on the panel is
// woven. The panel (published by the display service stand-in) starts eight
// columns into the window's client area.
TEST_F(Weaver, ARegionOffThePanelPassesTheLeftViewThrough)
{
	HWND hwnd = make_window();
	ASSERT_NE(hwnd, nullptr);
	ShowWindow(hwnd, SW_SHOWNOACTIVATE);
	POINT origin = {0, 0};
	ClientToScreen(hwnd, &origin);
	const std::string panel = std::to_string(origin.x + 8) + ",0,3840,2160";
	hvn_test::pq_standin_service service({"--count", "1", "--rect", panel});
	ASSERT_TRUE(service.ok());
	serial_publisher serials;
	serials.publish({"HVN-TEST-PANEL"});
	weaver_handle *w = fx.create(hwnd);
	ASSERT_NE(w, nullptr);
	std::string got;
	// The weaver learns the panel's rectangle on its monitor thread.
	weaver_wait_until(
	    [&] {
		    EXPECT_EQ(fx.weave(w, true), "");
		    got = woven(fx);
		    return got.find('R') != std::string::npos;
	    },
	    8000);
	const size_t on_panel = got.size() > 8 ? 8 : got.size();
	EXPECT_EQ(got.substr(0, on_panel), std::string(on_panel, 'L')) << got << ": the 2D region is the left view";
	const std::string woven_part = got.substr(on_panel);
	EXPECT_NE(woven_part.find('L'), std::string::npos) << got << ": the panel's part is woven";
	EXPECT_NE(woven_part.find('R'), std::string::npos) << got << ": the panel's part is woven";
	for (size_t x = on_panel + 1; x < got.size(); x++) {
		EXPECT_NE(got[x], got[x - 1]) << got << ": columns alternate on the panel";
	}
	w->destroy();
	DestroyWindow(hwnd);
}

// Each weaver holds the SDK's window object by the SDK's shared pointer and
// releases it through the pointer's control block: one window object (and
// block) per weaver while it lives, none after.
TEST_F(Weaver, TwoWeaversOnOneWindowUnhookInEitherOrder)
{
	const weaver_library &lib = *weaver_lib();
	auto sdk_windows = [&](long n) { return lib.live_windows() == n && lib.live_window_blocks() == n; };
	for (bool first_goes_first : {true, false}) {
		const char *label = first_goes_first ? "first created, first destroyed" : "last created, first destroyed";
		HWND hwnd = make_window();
		ASSERT_NE(hwnd, nullptr);
		const LONG_PTR original = GetWindowLongPtrW(hwnd, GWLP_WNDPROC);
		weaver_handle *a = fx.create(hwnd);
		weaver_handle *b = fx.create(hwnd);
		ASSERT_TRUE(a != nullptr && b != nullptr) << label;
		EXPECT_TRUE(sdk_windows(2)) << label;
		// Binding the window again replaces the object; the old one goes.
		a->base()->vtbl->set_window_handle(a->base(), hwnd);
		EXPECT_TRUE(sdk_windows(2)) << label << ": rebound";
		EXPECT_EQ(move_to(hwnd, 111, true) % 2, 0) << label << ": both hooked";
		(first_goes_first ? a : b)->destroy();
		EXPECT_TRUE(sdk_windows(1)) << label;
		EXPECT_EQ(move_to(hwnd, 121, true) % 2, 0) << label << ": the remaining weaver lost its hook";
		(first_goes_first ? b : a)->destroy();
		EXPECT_TRUE(sdk_windows(0)) << label;
		EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_WNDPROC), original) << label << ": procedure not restored";
		EXPECT_EQ(move_to(hwnd, 131, true), 131) << label << ": still snapping after both are gone";
		DestroyWindow(hwnd);
	}
}

TEST_F(Weaver, AChildWindowIsHookedThroughItsTopLevelWindow)
{
	HWND top = make_window();
	HWND child = make_window(top);
	ASSERT_TRUE(top != nullptr && child != nullptr);
	weaver_handle *w = fx.create(child);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(weaver_lib()->log_count("WeaverBaseImpl: Weaving in a child window."), 1);
	EXPECT_EQ(move_to(top, 141, true) % 2, 0);
	w->destroy();
	DestroyWindow(top);
}

} // namespace
