// The SDK model (pq_sdk.h) against the SDK stand-in, which is built with the
// Microsoft C++ ABI as the maker builds the SDK: every entry of the class
// interface the plug-in uses is bound by its decorated name and called by
// slot, through the plug-in's guarded calls where it has them, and what it
// did is read back (the service's values, pixels a weave drew, the number
// of live objects), not merely survived. A wrong slot, a missed hidden
// return pointer or a misplaced virtual base gives other values.
#include "kelvra_pq_sdk.h"

#include "pq_d3d11_interleave_scene.h"
#include "pq_sdk_control.h"
#include "pq_sdk_journal.h"
#include "pq_standin_control.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using live_objects_fn = long (*)();

// Holds the four loaded libraries and every entry the plug-in binds from them, bound once in the
// constructor, so each test builds one and checks bound() before calling anything through it.
struct standin_sdk
{
	// Module handles that stay null when a load fails; bind() then answers null, so bound()
	// reports the failure instead of a crash.
	HMODULE core = nullptr, displays = nullptr, directx = nullptr, opengl = nullptr;
	// The table the plug-in's kelvra_pq_sdk_* calls take; only the five entries filled below are
	// set, the rest stay zeroed.
	kelvra_pq_v1 v1 = {};
	pq_sdk_create_dx11_weaver_fn create_dx11 = nullptr;
	pq_sdk_create_dx12_weaver_fn create_dx12 = nullptr;
	pq_sdk_create_gl_weaver_fn create_gl = nullptr;
	// Each library exports its own live-object counter, so the checks can tell which library made
	// or freed an object.
	live_objects_fn core_live = nullptr, directx_live = nullptr, opengl_live = nullptr;
	// Set from the core library's journal export; the rows compare its fields after each call to
	// see which arguments the SDK received.
	pq_sdk_journal *journal = nullptr; // what the SDK was given

	standin_sdk()
	{
		// Loaded in this order and freed in reverse by the destructor.
		core = load("ParallumeCore.dll");
		displays = load("ParallumeDisplays.dll");
		directx = load("ParallumeDirectX.dll");
		opengl = load("ParallumeOpenGL.dll");
		v1.context_create = bind<pq_sdk_context_create_fn>(core, PQ_SDK_CONTEXT_CREATE);
		v1.context_delete = bind<pq_sdk_context_delete_fn>(core, PQ_SDK_CONTEXT_DELETE);
		v1.context_initialize = bind<pq_sdk_context_initialize_fn>(core, PQ_SDK_CONTEXT_INITIALIZE);
		v1.display_manager = bind<pq_sdk_display_manager_fn>(displays, PQ_SDK_DISPLAY_MANAGER);
		v1.lens_hint_create = bind<pq_sdk_lens_hint_create_fn>(displays, PQ_SDK_LENS_HINT_CREATE);
		create_dx11 = bind<pq_sdk_create_dx11_weaver_fn>(directx, PQ_SDK_CREATE_DX11_WEAVER);
		create_dx12 = bind<pq_sdk_create_dx12_weaver_fn>(directx, PQ_SDK_CREATE_DX12_WEAVER);
		create_gl = bind<pq_sdk_create_gl_weaver_fn>(opengl, PQ_SDK_CREATE_GL_WEAVER);
		core_live = bind<live_objects_fn>(core, "pq_standin_sdk_live_objects");
		directx_live = bind<live_objects_fn>(directx, "pq_standin_sdk_live_objects");
		opengl_live = bind<live_objects_fn>(opengl, "pq_standin_sdk_live_objects");
		const auto get_journal = bind<pq_sdk_journal_fn>(core, PQ_SDK_JOURNAL_EXPORT);
		// A missing journal export leaves journal null, which bound() turns into a failed
		// assertion rather than a null dereference later.
		journal = get_journal != nullptr ? get_journal() : nullptr;
		// The journal is reset to a value-initialised record, so the rows read only what this test
		// gave the SDK and never what earlier calls left there.
		if (journal != nullptr) {
			*journal = {};
		}
	}
	~standin_sdk()
	{
		// Freed in reverse load order; handles that failed to load are skipped.
		for (HMODULE lib : {opengl, directx, displays, core}) {
			if (lib != nullptr) {
				FreeLibrary(lib);
			}
		}
	}
	static HMODULE
	load(const char *name)
	{
		// Loading by full path with LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the
		// library's own dependencies in its folder first, so the other libraries of that folder
		// are the ones picked up.
		const std::string path = hvn_test::pq_standin_folder() + "\\" + name;
		return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
	}
	template <typename T>
	static T
	bind(HMODULE lib, const char *name)
	{
		// FARPROC goes through void * to reach the requested function-pointer type; a null module
		// or a missing export both yield null.
		return lib != nullptr ? reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(lib, name))) : nullptr;
	}
	bool
	bound() const
	{
		// True only if every entry and all three live counters resolved and the journal was
		// reached; one missing export fails the whole check.
		return v1.context_create && v1.context_delete && v1.context_initialize && v1.display_manager &&
		       v1.lens_hint_create && create_dx11 && create_dx12 && create_gl && core_live && directx_live &&
		       opengl_live && journal != nullptr;
	}
};

// The panel the service stand-in reports, in the options it is started with.
const std::vector<std::string> k_panel = {"--count",   "1",       "--rect",       "100,50,2660,1490", "--size-cm",
                                          "59.6,33.5", "--view",  "1280,1440",    "--viewing-mm",     "12,-30,640"};

// The rows run in order and later rows rely on earlier ones: the weaver made here is used by every
// weaver row, the latency rows build on each other, and the journal rows check that fields set by
// previous rows stayed put.
TEST(PqSdkStandinAbi, EveryEntryThePluginUsesBoundByDecoratedNameAndCalledBySlot)
{
	// The service is started with k_panel's options; the display rows below expect exactly those
	// numbers back.
	hvn_test::pq_standin_service service(k_panel);
	ASSERT_TRUE(service.ok());
	standin_sdk sdk;
	ASSERT_TRUE(sdk.bound());
	d3d11_scene scene;
	ASSERT_TRUE(scene.ready());

	pq_context *context = kelvra_pq_sdk_context_create(&sdk.v1);
	ASSERT_NE(context, nullptr);
	pq_sdk_display *display = kelvra_pq_sdk_primary_display(&sdk.v1, context, nullptr);
	ASSERT_NE(display, nullptr);
	pq_lens_hint *lens = kelvra_pq_sdk_lens_hint_create(&sdk.v1, context);
	ASSERT_NE(lens, nullptr);
	// An 8 x 2 popup, the same size as the scene's target, used as the weaver's window.
	HWND window = CreateWindowExW(0, L"STATIC", L"pq abi", WS_POPUP, 0, 0, 8, 2, nullptr, nullptr, nullptr, nullptr);
	ASSERT_NE(window, nullptr);
	pq_dx11_weaver *weaver = nullptr;
	// Preset to -1 so a create call that never ran or never wrote the code fails the next
	// assertion.
	pq_weaver_error_code code = -1;
	// The create call runs inside the guard, so a C++ exception thrown by the SDK is stopped at
	// this boundary.
	kelvra_pq_sdk_guard([&] { code = sdk.create_dx11(context, scene.context, window, &weaver); });
	ASSERT_EQ(code, PQ_WEAVER_SUCCESS);
	ASSERT_NE(weaver, nullptr);
	// The base-interface rows call their slots through this pointer, not through weaver.
	pq_weaver_base *base = pq_sdk_weaver_base(weaver);
	// Zero-filled so the eye-position row can tell written values from untouched ones.
	float left[3] = {}, right[3] = {};
	// A reference, so each row's check sees the journal as it stands after that row's call.
	const pq_sdk_journal &j = *sdk.journal;

	struct row
	{
		const char *entry;
		std::function<void()> call;
		std::function<bool()> took_effect;
	} rows[] = {
	    {"PQContext::create", [] {}, [&] { return sdk.core_live() == 1; }},
	    {"PQContext::initialize", [&] { kelvra_pq_sdk_context_initialize(&sdk.v1, context); },
	     [&] { return sdk.core_live() == 1 && j.initialized == 1; }},
	    {"IDisplay 0, 9, 1-4 as the plug-in reads them", [] {},
	     [&] {
		     // Each expected value comes from k_panel: rect 100,50,2660,1490, size 59.6 x 33.5 cm
		     // and a view of 1280 x 1440.
		     const kelvra_pq_sdk_display_facts f = kelvra_pq_sdk_display_read(display, true);
		     return f.valid && f.left == 100 && f.top == 50 && f.right == 2660 && f.bottom == 1490 &&
		            f.width_cm == 59.6f && f.height_cm == 33.5f && f.view_width == 1280 && f.view_height == 1440;
	     }},
	    // A member returning a struct: hidden return pointer after `this`.
	    {"IDisplay 5 getDefaultViewingPosition (returns a struct)", [] {},
	     [&] {
		     // Filled with -1 so an entry that returns without writing the struct gives a
		     // mismatch.
		     pq_vec3f at = {-1, -1, -1};
		     // Called by slot with &at as the hidden return pointer; the SDK must return that same
		     // pointer and write k_panel's viewing position 12,-30,640 into it.
		     pq_vec3f *returned = display->vtbl->get_default_viewing_position(display, &at);
		     // The same value read through the plug-in's wrapper; only z is compared, as the
		     // direct call already checked all three.
		     const pq_vec3f through = kelvra_pq_sdk_default_viewing_position(display);
		     // returned == &at catches a call that took the hidden pointer for another argument.
		     return returned == &at && at.x == 12.0f && at.y == -30.0f && at.z == 640.0f && through.z == 640.0f;
	     }},
	    {"SwitchableLensHint 5 enable, 0 state", [&] { kelvra_pq_sdk_lens_set(lens, true); },
	     [&] { return kelvra_pq_sdk_lens_state(lens, 0, 0) == 1; }},
	    {"SwitchableLensHint 6 disable, 0 state", [&] { kelvra_pq_sdk_lens_set(lens, false); },
	     [&] { return kelvra_pq_sdk_lens_state(lens, 0, 0) == 0; }},
	    {"CreateDX11Weaver", [] {}, [&] { return sdk.directx_live() == 1; }},
	    {"IWeaverBase1 6 setLatency, 7 getLatency", [&] { kelvra_pq_sdk_weaver_set_latency(weaver, 41000); },
	     [&] { return base->vtbl->get_latency(base) == 41000; }},
	    {"IWeaverBase1 5 setLatencyInFrames", [&] { base->vtbl->set_latency_in_frames(base, 3); },
	     [&] { return base->vtbl->get_latency(base) == 3 * 16667; }},
	    // Calls that answer nothing: what the weaver was given.
	    {"IWeaverBase1 2 option", [&] { kelvra_pq_sdk_weaver_set_option(weaver, true); },
	     [&] { return j.option == 1 && j.window == nullptr && j.gamma_in == 0; }},
	    {"IWeaverBase1 4 gamma", [&] { kelvra_pq_sdk_weaver_set_gamma(weaver, true, false); },
	     [&] { return j.gamma_in == 1 && j.gamma_out == 0 && j.window == nullptr; }},
	    {"IWeaverBase1 0 window", [&] { kelvra_pq_sdk_weaver_set_window(weaver, window); },
	     [&] { return j.window == window && j.option == 1 && j.gamma_in == 1; }},
	    {"IWeaverBase1 3 reserved query", [] {},
	     [&] { return sdk.directx_live() == 1 && !base->vtbl->reserved_query(base); }},
	    {"IDX11Weaver1 0 setInputViewTexture, IWeaverBase1 1 weave",
	     [&] {
		     // Set directly through the weaver's slot 0 with each view's size, 4 x 2, half of the
		     // 8 x 2 side-by-side input; the guard stops any exception.
		     kelvra_pq_sdk_guard(
		         [&] { weaver->vtbl->set_input_view_texture(weaver, scene.srv, 4, 2, DXGI_FORMAT_R8G8B8A8_UNORM); });
		     // Draws into the scene's target; the check asks for all 16 pixels to match the
		     // interleave.
		     kelvra_pq_sdk_weaver_weave(weaver);
	     },
	     [&] { return scene.interleaved_pixels() == 16; }},
	    {"IWeaverBase1 8 getPredictedEyePositions", [&] { kelvra_pq_sdk_weaver_eyes(weaver, left, right); },
	     [&] { return left[0] == -31.5f && right[0] == 31.5f && left[2] == 650.0f && right[1] == 0.0f; }},
	};
	// Each row's call runs, then its check; SCOPED_TRACE names the entry in any failure message.
	for (const row &r : rows) {
		SCOPED_TRACE(r.entry);
		r.call();
		EXPECT_TRUE(r.took_effect());
	}

	// Destroy through IDestroyable; a second weaver through IWeaverBase1's
	// scalar deleting destructor slot.
	kelvra_pq_sdk_weaver_destroy(weaver);
	// Destroying the only weaver must bring the directx library's live count back to zero.
	EXPECT_EQ(sdk.directx_live(), 0);
	pq_dx11_weaver *second = nullptr;
	// A second weaver, made the same way, is freed through the base interface's destructor slot
	// instead.
	kelvra_pq_sdk_guard([&] { code = sdk.create_dx11(context, scene.context, window, &second); });
	ASSERT_EQ(code, PQ_WEAVER_SUCCESS);
	EXPECT_EQ(sdk.directx_live(), 1);
	pq_weaver_base *second_base = pq_sdk_weaver_base(second);
	// Flag 1 asks the Microsoft scalar deleting destructor to free the memory as well; it returns
	// the object pointer, hence the non-null check, and the live count must drop to zero.
	EXPECT_NE(second_base->vtbl->destructor(second_base, 1), nullptr);
	EXPECT_EQ(sdk.directx_live(), 0);

	// Deleting the context must bring the core library's live count to zero too.
	kelvra_pq_sdk_context_delete(&sdk.v1, context);
	EXPECT_EQ(sdk.core_live(), 0);
	// Destroyed last, after the weavers that were given this window are gone.
	DestroyWindow(window);
}

// The log takes the Microsoft library's std::string: the characters inline
// up to 15 of them, by pointer from 16 on. The stand-in's journal shows what
// it read; a string laid out the other way reads a pointer as characters or
// characters as a pointer.
TEST(PqSdkStandinAbi, TheLogReadsTheStringInlineOrByPointer)
{
	// No service is started here; only the log entries and the two log helpers of the core library
	// are used.
	standin_sdk sdk;
	using last_fn = int (*)(char *, int);
	using clear_fn = void (*)();
	// last copies the most recent log line into a buffer and answers its length; clear empties it.
	const auto last = standin_sdk::bind<last_fn>(sdk.core, "pq_sdk_log_last");
	const auto clear = standin_sdk::bind<clear_fn>(sdk.core, "pq_sdk_log_clear");
	const struct
	{
		const char *name;
		pq_sdk_log_fn entry;
	} levels[] = {
	    {"I", standin_sdk::bind<pq_sdk_log_fn>(sdk.core, PQ_SDK_LOG_INFO)},
	    {"W", standin_sdk::bind<pq_sdk_log_fn>(sdk.core, PQ_SDK_LOG_WARNING)},
	    {"E", standin_sdk::bind<pq_sdk_log_fn>(sdk.core, PQ_SDK_LOG_ERROR)},
	};
	// The three level entries are checked one by one inside the loop, so a missing one is reported
	// with its level name.
	ASSERT_TRUE(last != nullptr && clear != nullptr);
	// The lengths straddle the inline limit: 0 and 15 characters fit inline, 16 and 312 go by
	// pointer.
	const std::string texts[] = {
	    "",                                       // inline, empty
	    "fifteen chars!!",                        // inline, the longest
	    "sixteen chars!!!",                       // by pointer, the shortest
	    std::string(300, 'x') + " a long line",   // by pointer
	};
	for (const auto &level : levels) {
		ASSERT_NE(level.entry, nullptr) << level.name;
		for (const std::string &text : texts) {
			// The trace quotes the level and the text, so a failure shows which pair was wrong.
			SCOPED_TRACE(std::string(level.name) + " \"" + text + "\"");
			// Cleared before every call, so last() returns this call's line and not an earlier
			// one.
			clear();
			// The SDK string is built from text's pointer and size; text outlives the call below.
			const pq_sdk_string message = pq_sdk_string_over(text.c_str(), text.size());
			kelvra_pq_sdk_guard([&] { level.entry(&message); });
			// The expected line is the level letter, a colon and a space, then the text; for "" at
			// level W that is "W: ".
			const std::string line = std::string(level.name) + ": " + text;
			// 64 spare bytes, so a line that is read too long is seen by the length check instead
			// of being cut short.
			std::vector<char> got(line.size() + 64, 0);
			EXPECT_EQ(last(got.data(), (int)got.size()), (int)line.size());
			EXPECT_EQ(std::string(got.data()), line);
		}
	}
}

// The monitor refresh rate comes back in a floating-point register: the
// rate a test set, and the desktop's (which Wine reports, or 60) without one.
TEST(PqSdkStandinAbi, TheMonitorRefreshRateIsAFloatingPointAnswer)
{
	// Only the core library is used; no service runs.
	standin_sdk sdk;
	using set_fn = void (*)(double);
	// The setter the rows use to choose the rate; 0 means none set.
	const auto set = standin_sdk::bind<set_fn>(sdk.core, "pq_sdk_set_refresh_rate");
	const auto rate = standin_sdk::bind<pq_sdk_monitor_refresh_rate_fn>(sdk.core, PQ_SDK_MONITOR_REFRESH_RATE);
	ASSERT_TRUE(set != nullptr && rate != nullptr);
	// The primary monitor's handle is passed to the rate entry in every row.
	HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
	const struct
	{
		const char *name;
		double set_hz;
		double want_hz; // 0: the desktop's, any positive rate
	} rows[] = {
	    {"a rate the test set", 143.856, 143.856},
	    {"another one", 59.94, 59.94},
	    {"none set: the desktop's", 0.0, 0.0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		set(r.set_hz);
		// Preset to -1 so a rate call that returns nothing readable fails.
		double got = -1.0;
		kelvra_pq_sdk_guard([&] { got = rate(reinterpret_cast<HMONITOR__ *>(primary)); });
		// A set rate must come back exactly, which also shows the answer arrived in the
		// floating-point register; with none set, any rate between 1 and 1000 Hz is accepted.
		if (r.want_hz > 0.0) {
			EXPECT_EQ(got, r.want_hz);
		} else {
			EXPECT_GT(got, 1.0);
			EXPECT_LT(got, 1000.0);
		}
	}
}

// The predicting trackers of ParallumeFaceTrackers: made by decorated name,
// predicting through slot 1 into the caller's record, freed through the
// scalar deleting destructor at slot 0 (the library's live count goes back).
TEST(PqSdkStandinAbi, TrackersPredictBySlotAndFreeThroughTheDestructor)
{
	// Loaded on its own; no service and no other library is needed for the trackers.
	const HMODULE trackers = standin_sdk::load("ParallumeFaceTrackers.dll");
	ASSERT_NE(trackers, nullptr);
	using set_eyes_fn = void (*)(const double *, const double *);
	using latency_fn = uint64_t (*)();
	const auto eye_create = standin_sdk::bind<pq_sdk_eye_tracker_create_fn>(trackers, PQ_SDK_EYE_TRACKER_CREATE);
	const auto viewer_create =
	    standin_sdk::bind<pq_sdk_viewer_tracker_create_fn>(trackers, PQ_SDK_VIEWER_TRACKER_CREATE);
	const auto set_eyes = standin_sdk::bind<set_eyes_fn>(trackers, "pq_sdk_trackers_set_eyes");
	const auto eye_latency = standin_sdk::bind<latency_fn>(trackers, "pq_sdk_trackers_last_eye_latency");
	const auto viewer_latency = standin_sdk::bind<latency_fn>(trackers, "pq_sdk_trackers_last_viewer_latency");
	const auto live = standin_sdk::bind<live_objects_fn>(trackers, "pq_standin_sdk_live_objects");
	ASSERT_TRUE(eye_create && viewer_create && set_eyes && eye_latency && viewer_latency && live);
	// 64 zeroed, 16-aligned bytes passed where the creators take a context.
	alignas(16) char context[64] = {};
	pq_context *c = reinterpret_cast<pq_context *>(context);

	const struct
	{
		const char *name;
		double left[3], right[3];
		uint64_t latency_us;
	} rows[] = {
	    {"a viewer straight ahead", {-32, 0, 600}, {32, 0, 600}, 40000},
	    {"a viewer up and to the left", {-150.5, 80, 720}, {-86.5, 81, 721}, 16667},
	};
	// Both rows create, use and free a fresh pair of trackers, so the live count returns to zero
	// between them.
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// The eye positions are set before the trackers are made, so their predictions return this
		// row's values.
		set_eyes(r.left, r.right);
		pq_sdk_eye_tracker *eyes_tracker = nullptr;
		pq_sdk_viewer_tracker *viewer_tracker = nullptr;
		kelvra_pq_sdk_guard([&] {
			eyes_tracker = eye_create(c);
			viewer_tracker = viewer_create(c);
		});
		ASSERT_TRUE(eyes_tracker != nullptr && viewer_tracker != nullptr);
		// One eye tracker and one viewer tracker are alive.
		EXPECT_EQ(live(), 2);

		pq_sdk_eye_pair eyes = {};
		pq_sdk_viewer_position viewer = {};
		kelvra_pq_sdk_guard([&] {
			// The viewer tracker is given latency + 1, so the two recorded latencies below can be
			// told apart.
			eyes_tracker->vtbl->predict(eyes_tracker, r.latency_us, &eyes);
			viewer_tracker->vtbl->predict(viewer_tracker, r.latency_us + 1, &viewer);
		});
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(eyes.left[i], r.left[i]) << i;
			EXPECT_EQ(eyes.right[i], r.right[i]) << i;
		}
		// The viewer position is the midpoint of the eyes: for the second row x = (-150.5 + -86.5)
		// / 2 = -118.5 and z = (720 + 721) / 2 = 720.5.
		EXPECT_EQ(viewer.x, (r.left[0] + r.right[0]) / 2);
		EXPECT_EQ(viewer.z, (r.left[2] + r.right[2]) / 2);
		EXPECT_EQ(eye_latency(), r.latency_us);
		EXPECT_EQ(viewer_latency(), r.latency_us + 1);

		void *freed_eyes = nullptr, *freed_viewer = nullptr;
		kelvra_pq_sdk_guard([&] {
			// Flag 1 asks the scalar deleting destructor to free the object; it returns the
			// object's address, compared below.
			freed_eyes = eyes_tracker->vtbl->destructor(eyes_tracker, 1);
			freed_viewer = viewer_tracker->vtbl->destructor(viewer_tracker, 1);
		});
		EXPECT_EQ(freed_eyes, (void *)eyes_tracker);
		EXPECT_EQ(freed_viewer, (void *)viewer_tracker);
		// Both objects freed, so the library's count is back at zero.
		EXPECT_EQ(live(), 0);
	}
	FreeLibrary(trackers);
}

// The creators' answers by value: refused before the panel is identified,
// no weaver without a device (or without an OpenGL context), and what they
// hand out is null then.
TEST(PqSdkStandinAbi, CreatorsAnswerTheirCodesAndMakeNothingWhenRefused)
{
	// Each row starts its own service, so no service runs outside the loop.
	standin_sdk sdk;
	ASSERT_TRUE(sdk.bound());
	d3d11_scene scene;
	ASSERT_TRUE(scene.ready());
	// Zeroed, 16-aligned bytes passed where the creators take a context; every row uses the same
	// buffer.
	alignas(16) char any_context[16] = {};
	auto *context = reinterpret_cast<pq_context *>(any_context);
	struct row
	{
		const char *label;
		// {"--count", "0"} starts a service that reports no panel, which the rows expect to give
		// code 2.
		std::vector<std::string> service; // empty: no panel identified
		std::function<pq_weaver_error_code(void **out)> create;
		pq_weaver_error_code want;
		// The live counter of the library that owns the creator, checked after the call.
		live_objects_fn live;
	} const rows[] = {
	    {"DX11 without a device", k_panel,
	     [&](void **out) {
		     return sdk.create_dx11(context, nullptr, nullptr, reinterpret_cast<pq_dx11_weaver **>(out));
	     },
	     1, sdk.directx_live},
	    {"DX11 before the panel is identified", {"--count", "0"},
	     [&](void **out) {
		     return sdk.create_dx11(context, scene.context, nullptr, reinterpret_cast<pq_dx11_weaver **>(out));
	     },
	     2, sdk.directx_live},
	    {"DX12 without a device", k_panel,
	     [&](void **out) {
		     return sdk.create_dx12(context, nullptr, nullptr, reinterpret_cast<pq_dx12_weaver **>(out));
	     },
	     1, sdk.directx_live},
	    {"GL before the panel is identified", {"--count", "0"},
	     [&](void **out) { return sdk.create_gl(context, nullptr, reinterpret_cast<pq_gl_weaver **>(out)); }, 2,
	     sdk.opengl_live},
	    {"GL without a current context", k_panel,
	     [&](void **out) { return sdk.create_gl(context, nullptr, reinterpret_cast<pq_gl_weaver **>(out)); }, 3,
	     sdk.opengl_live},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// A new service per row, with that row's options; it ends when the iteration ends.
		hvn_test::pq_standin_service service(r.service);
		ASSERT_TRUE(service.ok());
		// Preset to a non-null value, so the check below proves the creator wrote null on refusal.
		void *out = reinterpret_cast<void *>(0x1);
		pq_weaver_error_code code = -1;
		// Guarded, so a creator that throws leaves code at -1 and fails the code check instead of
		// ending the test.
		kelvra_pq_sdk_guard([&] { code = r.create(&out); });
		EXPECT_EQ(code, r.want);
		EXPECT_EQ(out, nullptr);
		// A refused creator must leave no object alive in its library.
		EXPECT_EQ(r.live(), 0);
	}
}

// What the SDK throws is a Microsoft C++ exception: the guard stops it at
// the boundary and the plug-in sees it by type and text.
TEST(PqSdkStandinAbi, ThrowingCallsAreStoppedAtTheBoundaryAndToldApart)
{
	standin_sdk sdk;
	ASSERT_TRUE(sdk.bound());
	d3d11_scene scene;
	ASSERT_TRUE(scene.ready());
	struct row
	{
		const char *label;
		// An empty list starts no service at all.
		std::vector<std::string> service; // empty: no service at all
		// Commands sent to the running service before the call, such as "dead" or "viewing-throws
		// 1".
		std::vector<std::string> commands;
		// A null call means the row only creates the context, which is itself the call expected to
		// throw.
		std::function<void(pq_context *context)> call;
		// Whether the throw must be caught as kelvra_pq_server_not_available rather than the
		// general kelvra_pq_sdk_thrown.
		bool server_not_available;
		const char *what;
	} const rows[] = {
	    {"PQContext::create without the service", {}, {}, nullptr, true, "PQ service not available (stand-in)"},
	    {"PQContext::create with a dead connection", k_panel, {"dead"}, nullptr, true,
	     "PQ service not available (stand-in)"},
	    {"IDisplay 5 while the position is unavailable", k_panel, {"viewing-throws 1"},
	     [&](pq_context *context) {
		     kelvra_pq_sdk_default_viewing_position(kelvra_pq_sdk_primary_display(&sdk.v1, context, nullptr));
	     },
	     false, "viewing position unavailable (stand-in)"},
	    {"IWeaverBase1 1 weave without an input", k_panel, {},
	     [&](pq_context *context) {
		     pq_dx11_weaver *weaver = nullptr;
		     // The create call is guarded but its code is not checked; the weave below throws
		     // because no input was set.
		     kelvra_pq_sdk_guard([&] { sdk.create_dx11(context, scene.context, nullptr, &weaver); });
		     // The weaver is destroyed before the exception is rethrown, so the directx live count
		     // can return to zero.
		     try {
			     kelvra_pq_sdk_weaver_weave(weaver);
		     } catch (...) {
			     kelvra_pq_sdk_weaver_destroy(weaver);
			     throw;
		     }
	     },
	     false, "weave without an input or a viewport (stand-in)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Held for the whole iteration, so the service stays up until the row's checks are done.
		std::unique_ptr<hvn_test::pq_standin_service> service;
		// Stays null when the create call is the one that throws, so only a created context is
		// deleted below.
		pq_context *context = nullptr;
		if (!r.service.empty()) {
			service = std::make_unique<hvn_test::pq_standin_service>(r.service);
			ASSERT_TRUE(service->ok());
			for (const std::string &c : r.commands) {
				ASSERT_TRUE(service->command(c));
			}
		}
		bool thrown = false, by_type = false;
		std::string what;
		try {
			// Both branches create the context; the row's call runs only when one is given.
			if (r.call == nullptr) {
				context = kelvra_pq_sdk_context_create(&sdk.v1);
			} else {
				context = kelvra_pq_sdk_context_create(&sdk.v1);
				r.call(context);
			}
		} catch (const kelvra_pq_server_not_available &e) {
			thrown = by_type = true;
			what = e.fault.what;
		} catch (const kelvra_pq_sdk_thrown &e) {
			thrown = true;
			what = e.fault.what;
			// Every throw in these rows that is not reported as server-not-available must come
			// from a std::exception and carry PQ_SDK_CXX_EXCEPTION.
			EXPECT_TRUE(e.fault.std_exception);
			EXPECT_EQ(e.fault.code, PQ_SDK_CXX_EXCEPTION);
		}
		EXPECT_TRUE(thrown);
		EXPECT_EQ(by_type, r.server_not_available);
		// The text is compared in full, so a message read from the wrong place shows up.
		EXPECT_EQ(what, r.what);
		// Deleted only when creation succeeded, then both libraries must report no live objects.
		if (context != nullptr) {
			kelvra_pq_sdk_context_delete(&sdk.v1, context);
		}
		EXPECT_EQ(sdk.core_live(), 0);
		EXPECT_EQ(sdk.directx_live(), 0);
	}
}

// The maker's headers may declare PQ::ServerNotAvailableException a class
// or a struct, which changes the thrown type's decorated name (".?AV" or
// ".?AU"): either is told apart from the SDK's other exceptions.
TEST(PqSdkStandinAbi, ServerNotAvailableIsKnownAsClassOrStruct)
{
	// Two builds of the core library that differ in how the exception type is declared; the second
	// lives in a subfolder.
	const struct
	{
		const char *label;
		const char *folder;
		const char *type;
	} rows[] = {
	    {"declared a class", "", ".?AVServerNotAvailableException@PQ@@"},
	    {"declared a struct", "\\scoped_names", ".?AUServerNotAvailableException@PQ@@"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.label);
		// folder is empty for the first row, so both rows load a ParallumeCore.dll, from the base
		// folder or from scoped_names.
		const std::string path = hvn_test::pq_standin_folder() + r.folder + "\\ParallumeCore.dll";
		const HMODULE core = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
		ASSERT_NE(core, nullptr) << path;
		kelvra_pq_v1 v1 = {};
		// Only context_create is bound; it is the one entry the row calls.
		v1.context_create = standin_sdk::bind<pq_sdk_context_create_fn>(core, PQ_SDK_CONTEXT_CREATE);
		ASSERT_NE(v1.context_create, nullptr);
		bool by_type = false;
		std::string type;
		try {
			// With no service running, creation throws the server-not-available exception.
			kelvra_pq_sdk_context_create(&v1); // no service runs
		} catch (const kelvra_pq_server_not_available &e) {
			by_type = true;
			// The thrown type's decorated name, as the fault recorded it; it must equal the row's
			// ".?AV" or ".?AU" form.
			type = e.fault.type;
		} catch (const kelvra_pq_sdk_thrown &e) {
			type = e.fault.type;
		}
		EXPECT_TRUE(by_type);
		EXPECT_EQ(type, r.type);
		// Each row's library is freed before the next row loads the other build.
		FreeLibrary(core);
	}
}

// What the guard stops it destroys, as a Microsoft catcher would: every
// exception the SDK throws is destroyed once, and the copy of its message
// each one owned goes back to the runtime's heap, throw after throw.
TEST(PqSdkStandinAbi, EveryContainedExceptionIsDestroyed)
{
	standin_sdk sdk;
	ASSERT_TRUE(sdk.bound());
	d3d11_scene scene;
	ASSERT_TRUE(scene.ready());
	using count_fn = long (*)();
	// Each row throws this many times, so destroyed and leaked counts show as multiples.
	constexpr int kThrows = 5;
	struct row
	{
		const char *label;
		// The library whose exception counters are read: core for the first row, directx for the
		// second.
		HMODULE library;
		std::vector<std::string> service; // empty: no service at all
		// Each call must throw once through kelvra_pq_sdk_thrown.
		std::function<void(pq_context *context)> throw_once;
	} const rows[] = {
	    {"PQ::ServerNotAvailableException from PQContext::create", sdk.core, {},
	     [&](pq_context *) { kelvra_pq_sdk_context_create(&sdk.v1); }},
	    {"std::runtime_error from a weave without an input", sdk.directx, k_panel,
	     [&](pq_context *context) {
		     pq_dx11_weaver *weaver = nullptr;
		     // Guarded create; the assertion below stops the row if no weaver came back.
		     kelvra_pq_sdk_guard([&] { sdk.create_dx11(context, scene.context, nullptr, &weaver); });
		     ASSERT_NE(weaver, nullptr);
		     try {
			     kelvra_pq_sdk_weaver_weave(weaver);
		     } catch (...) {
			     kelvra_pq_sdk_weaver_destroy(weaver);
			     throw;
		     }
	     }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Counters exported by the row's library: exceptions destroyed so far, and message copies
		// still alive.
		const auto destroyed = standin_sdk::bind<count_fn>(r.library, "pq_sdk_exceptions_destroyed");
		const auto messages = standin_sdk::bind<count_fn>(r.library, "pq_sdk_exception_messages_live");
		ASSERT_TRUE(destroyed != nullptr && messages != nullptr);
		std::unique_ptr<hvn_test::pq_standin_service> service;
		pq_context *context = nullptr;
		// Without a service no context is made; the first row's call creates one itself and that
		// is what throws.
		if (!r.service.empty()) {
			service = std::make_unique<hvn_test::pq_standin_service>(r.service);
			ASSERT_TRUE(service->ok());
			context = kelvra_pq_sdk_context_create(&sdk.v1);
			ASSERT_NE(context, nullptr);
		}
		// The destroyed counter is compared as a difference, so counts from earlier tests do not
		// matter.
		const long destroyed_before = destroyed();
		int thrown = 0;
		for (int i = 0; i < kThrows; i++) {
			try {
				r.throw_once(context);
			} catch (const kelvra_pq_sdk_thrown &e) {
				// Both rows' exceptions must be recorded as C++ exceptions.
				EXPECT_EQ(e.fault.code, PQ_SDK_CXX_EXCEPTION);
				thrown++;
			}
		}
		EXPECT_EQ(thrown, kThrows);
		// Exactly one destruction per throw: 5 throws give a difference of 5.
		EXPECT_EQ(destroyed() - destroyed_before, kThrows);
		// Every message copy the exceptions owned has been released.
		EXPECT_EQ(messages(), 0);
		if (context != nullptr) {
			kelvra_pq_sdk_context_delete(&sdk.v1, context);
		}
		// Nothing left alive in either library after the row.
		EXPECT_EQ(sdk.core_live(), 0);
		EXPECT_EQ(sdk.directx_live(), 0);
	}
}

// What the Vulkan weaver library calls of ParallumeCore and TrovaneWeaving,
// bound by decorated name from the Microsoft-ABI stand-ins: the Microsoft
// library's shared pointer (returned through the hidden pointer, released
// through its control block), vectors the SDK fills or returns (storage
// from the Microsoft C runtime's heap, handed back there) and a vector of
// strings it only reads; the plain calls by value. Each row checks what the
// SDK answered or counted, so a wrong layout or argument order shows.
TEST(PqSdkStandinAbi, TheWeaverLibrarysEntriesBoundByDecoratedName)
{
	const HMODULE core = standin_sdk::load("ParallumeCore.dll");
	const HMODULE trovane = standin_sdk::load("TrovaneWeaving.dll");
	// The C runtime's library, used to reach _msize and check where vector storage came from.
	const HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
	ASSERT_TRUE(core != nullptr && trovane != nullptr && ucrt != nullptr);
	// Infers the function-pointer type from out, stores the export there, and answers whether it
	// was found.
	auto bind = [](HMODULE lib, const char *name, auto &out) {
		out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(
		    reinterpret_cast<void *>(GetProcAddress(lib, name)));
		return out != nullptr;
	};
	pq_sdk_window_create_fn window_create;
	pq_sdk_window_screen_rect_fn screen_rect;
	pq_sdk_monitor_list_fn monitor_list;
	pq_sdk_monitor_rectangles_fn monitor_rectangles;
	pq_sdk_float_fn xtalk, xtalk_dynamic, filter_slope;
	pq_sdk_int_fn behavior;
	pq_sdk_load_texture_fn load_texture;
	pq_sdk_free_texture_fn free_texture;
	pq_sdk_set_global_parameters_fn set_global;
	pq_sdk_fill_attributes_fn fill_attributes;
	pq_sdk_void_fn reconfigure;
	pq_sdk_set_device_serial_numbers_fn set_serials;
	pq_sdk_pixel_layout_stamp_fn stamp;
	pq_sdk_snap_to_phase_fn snap9;
	pq_sdk_snap_to_phase_range_fn snap6;
	decltype(&pq_sdk_live_windows) live_windows, live_blocks;
	decltype(&pq_sdk_trovane_set) trovane_set;
	decltype(&pq_sdk_trovane_last_snap) last_snap;
	decltype(&pq_sdk_trovane_reconfigure_count) reconfigures;
	decltype(&pq_sdk_trovane_serial) serial;
	decltype(&pq_sdk_trovane_serial_count) serial_count;
	decltype(&pq_sdk_trovane_last_global_parameters) last_global;
	decltype(&pq_sdk_trovane_live_textures) live_textures;
	// Answers the size of a block of the runtime's heap; used on storage the SDK handed back.
	size_t (*runtime_msize)(void *);
	ASSERT_TRUE(bind(core, PQ_SDK_WINDOW_CREATE, window_create) && bind(core, PQ_SDK_WINDOW_SCREEN_RECT, screen_rect) &&
	            bind(core, PQ_SDK_MONITOR_LIST, monitor_list) &&
	            bind(core, PQ_SDK_MONITOR_RECTANGLES, monitor_rectangles) &&
	            bind(core, "pq_sdk_live_windows", live_windows) && bind(core, "pq_sdk_live_window_blocks", live_blocks));
	ASSERT_TRUE(bind(trovane, PQ_SDK_XTALK_FACTOR, xtalk) && bind(trovane, PQ_SDK_XTALK_DYNAMIC_FACTOR, xtalk_dynamic) &&
	            bind(trovane, PQ_SDK_FILTER_SLOPE, filter_slope) &&
	            bind(trovane, PQ_SDK_BEHAVIOR_WHEN_NOT_TRACKING, behavior) &&
	            bind(trovane, PQ_SDK_LOAD_TEXTURE, load_texture) && bind(trovane, PQ_SDK_FREE_TEXTURE, free_texture) &&
	            bind(trovane, PQ_SDK_SET_GLOBAL_PARAMETERS, set_global) &&
	            bind(trovane, PQ_SDK_FILL_ATTRIBUTES, fill_attributes) &&
	            bind(trovane, PQ_SDK_RECONFIGURE_WEAVER, reconfigure) &&
	            bind(trovane, PQ_SDK_SET_DEVICE_SERIAL_NUMBERS, set_serials) &&
	            bind(trovane, PQ_SDK_PIXEL_LAYOUT_STAMP, stamp) && bind(trovane, PQ_SDK_SNAP_TO_PHASE, snap9) &&
	            bind(trovane, PQ_SDK_SNAP_TO_PHASE_RANGE, snap6));
	ASSERT_TRUE(bind(trovane, "pq_sdk_trovane_set", trovane_set) &&
	            bind(trovane, "pq_sdk_trovane_last_snap", last_snap) &&
	            bind(trovane, "pq_sdk_trovane_reconfigure_count", reconfigures) &&
	            bind(trovane, "pq_sdk_trovane_serial", serial) &&
	            bind(trovane, "pq_sdk_trovane_serial_count", serial_count) &&
	            bind(trovane, "pq_sdk_trovane_last_global_parameters", last_global) &&
	            bind(trovane, "pq_sdk_trovane_live_textures", live_textures) &&
	            bind(ucrt, "_msize", runtime_msize));

	// 64 zeroed, 16-aligned bytes passed where the core library takes a context.
	alignas(16) char context_bytes[64] = {};
	pq_context *context = reinterpret_cast<pq_context *>(context_bytes);
	// A visible 40 x 30 popup at 300,200; the window rows expect this size back.
	HWND window = CreateWindowExW(0, L"STATIC", L"pq abi window", WS_POPUP | WS_VISIBLE, 300, 200, 40, 30, nullptr,
	                              nullptr, nullptr, nullptr);
	ASSERT_NE(window, nullptr);
	POINT origin = {0, 0};
	// The client area's screen position, which the screen-rect row expects relative to the
	// display's corner.
	ClientToScreen(window, &origin);
	pq_sdk_trovane_config config;
	config.xtalk = 0.25f;
	config.xtalk_dynamic = 0.5f;
	config.behavior_when_not_tracking = 2;
	config.filter_slope = 6.5f;
	config.channels = 2;
	config.missing_textures = 1;
	config.stamp_width = 3;
	config.stamp_shifted_entry = 1;
	// These settings decide the library's answers in the rows: the float and integer settings, the
	// texture channels, the missing texture and the stamp width of 3.
	trovane_set(&config);

	pq_sdk_shared_ptr held = {}, copy = {};
	pq_sdk_vector monitors = {}, rects = {};
	std::vector<HMONITOR> desktop;
	// Collects the desktop's monitors in enumeration order; the monitor list must match this order
	// byte for byte.
	EnumDisplayMonitors(
	    nullptr, nullptr,
	    [](HMONITOR m, HDC, LPRECT, LPARAM d) {
		    reinterpret_cast<std::vector<HMONITOR> *>(d)->push_back(m);
		    return TRUE;
	    },
	    reinterpret_cast<LPARAM>(&desktop));
	ASSERT_FALSE(desktop.empty());
	// Reads held.ptr on every call, so it follows the shared pointer through the rows.
	auto window_of = [&] { return static_cast<pq_sdk_window *>(held.ptr); };
	// Storage the Microsoft C runtime's heap knows, of at least `bytes`.
	auto runtime_storage = [&](const pq_sdk_vector &v, size_t bytes) {
		// _msize reports at least the bytes the vector holds only if its storage is a block of the
		// runtime's heap.
		return v.first != nullptr && runtime_msize(v.first) >= bytes;
	};
	uint8_t *pixels = nullptr;
	// reserved and code start at -1 so the texture rows see whether they were written.
	int32_t width = 0, height = 0, channels = 0, reserved = -1, code = -1;
	pq_float4 a = {}, b = {};
	pq_float2 c = {}, d = {};
	pq_sdk_stamp_grid grid_a = {}, grid_b = {};
	pq_sdk_snapped_position snapped = {};
	pq_sdk_snap_call snap_call = {};
	int32_t rect_out[4] = {};
	// The reconfigure count is cumulative, so the row compares against the value read here.
	const int reconfigures_before = reconfigures();
	// 7 characters fit inline; the second has 24, so it goes by pointer.
	const std::string serials[] = {"PQ-0001", "PQ-PANEL-0000000002-LONG"};
	pq_sdk_string serial_strings[2];
	char got_serial[64] = {};

	struct row
	{
		const char *entry;
		std::function<void()> call;
		std::function<bool()> took_effect;
	} rows[] = {
	    {"Window2::create: a shared pointer through the hidden return pointer",
	     [&] {
		     pq_sdk_shared_ptr *returned = nullptr;
		     // The window is returned through the hidden pointer &held, and the same pointer must
		     // come back.
		     kelvra_pq_sdk_guard([&] { returned = window_create(&held, context, window); });
		     EXPECT_EQ(returned, &held);
	     },
	     [&] {
		     // One owner; the weak count of 1 is the one the Microsoft control block keeps while
		     // owners remain. One window and one block are alive.
		     return held.ptr != nullptr && held.rep != nullptr && held.rep->uses == 1 && held.rep->weaks == 1 &&
		            live_windows() == 1 && live_blocks() == 1;
	     }},
	    {"Window2 slot 1 getHandle", [] {}, [&] { return window_of()->vtbl->get_handle(window_of()) == window; }},
	    {"Window2 slot 2 isAreaVisible", [] {},
	     [&] {
		     // The whole 40 x 30 client area is visible; an area of zero width is not.
		     return window_of()->vtbl->is_area_visible(window_of(), 0, 0, 40, 30) &&
		            !window_of()->vtbl->is_area_visible(window_of(), 0, 0, 0, 30);
	     }},
	    {"Window2::getScreenRect through the shared pointer",
	     [&] {
		     // A display of 2560 x 1440 at 100,50: 2660 - 100 = 2560 and 1490 - 50 = 1440, the
		     // sizes passed next.
		     const pq_recti display = {100, 50, 2660, 1490};
		     screen_rect(&held, &display, 2560, 1440, &rect_out[0], &rect_out[1], &rect_out[2], &rect_out[3]);
	     },
	     [&] {
		     // Position relative to the display's corner: a client origin at 300,200 gives
		     // 200,150; the size is the window's 40 x 30.
		     return rect_out[0] == origin.x - 100 && rect_out[1] == origin.y - 50 && rect_out[2] == 40 &&
		            rect_out[3] == 30;
	     }},
	    {"a copy shares the control block; releasing it keeps the window", [&] {
		     // The copy adds an owner, so uses reaches 2; releasing it clears copy and brings uses
		     // back to 1.
		     copy = pq_sdk_shared_ptr_copy(&held);
		     EXPECT_EQ(held.rep->uses, 2u);
		     pq_sdk_shared_ptr_release(&copy);
	     },
	     [&] { return copy.ptr == nullptr && held.rep->uses == 1 && live_windows() == 1 && live_blocks() == 1; }},
	    {"the last release destroys the window, then its block (slots 0 and 1)",
	     [&] { pq_sdk_shared_ptr_release(&held); },
	     [&] { return held.rep == nullptr && live_windows() == 0 && live_blocks() == 0; }},
	    {"getMonitorList fills an empty vector with the runtime heap's storage",
	     [&] { EXPECT_TRUE(monitor_list(&monitors)); },
	     [&] {
		     // The element count follows from the vector's byte span divided by the handle size.
		     const uint64_t n = pq_sdk_vector_count(&monitors, sizeof(HMONITOR));
		     return n == desktop.size() && runtime_storage(monitors, n * sizeof(HMONITOR)) &&
		            std::memcmp(monitors.first, desktop.data(), n * sizeof(HMONITOR)) == 0;
	     }},
	    {"getMonitorRectangles returns a vector through the hidden return pointer",
	     [&] { EXPECT_EQ(monitor_rectangles(&rects, &monitors), &rects); },
	     [&] {
		     const uint64_t n = pq_sdk_vector_count(&rects, sizeof(RECT));
		     bool same = n == desktop.size() && runtime_storage(rects, n * sizeof(RECT));
		     // Each rectangle must equal the monitor's own rectangle at the same index.
		     for (uint64_t i = 0; same && i < n; i++) {
			     MONITORINFO info = {};
			     info.cbSize = sizeof(info);
			     GetMonitorInfoW(desktop[i], &info);
			     same = EqualRect(&static_cast<const RECT *>(rects.first)[i], &info.rcMonitor) != FALSE;
		     }
		     return same;
	     }},
	    {"the vectors' storage back to the runtime's heap",
	     [&] {
		     // Both vectors' storage goes back through the runtime's heap and the vectors are left
		     // empty.
		     pq_sdk_vector_free(&monitors);
		     pq_sdk_vector_free(&rects);
	     },
	     [&] { return monitors.first == nullptr && monitors.last == nullptr && rects.first == nullptr; }},
	    {"the weaving library's settings (floating-point and integer answers)", [] {},
	     [&] {
		     // 0.25, 0.5 and 6.5 are exact in binary, so == compares them safely as set in config.
		     return xtalk() == 0.25f && xtalk_dynamic() == 0.5f && filter_slope() == 6.5f && behavior() == 2;
	     }},
	    {"LoadTexture of a missing texture", [&] { code = load_texture(0, &pixels, &width, &height, &channels, &reserved); },
	     [&] { return code == 1 && pixels == nullptr && live_textures() == 0; }},
	    {"LoadTexture hands over the pixels", [&] { code = load_texture(1, &pixels, &width, &height, &channels, &reserved); },
	     [&] {
		     // 4 x 4 pixels of 2 channels make 32 bytes, so index 31 is the last byte.
		     return code == 0 && pixels != nullptr && width == 4 && height == 4 && channels == 2 && reserved == 0 &&
		            pixels[0] == 128 && pixels[31] == 128 && live_textures() == 1;
	     }},
	    {"FreeTexture takes them back", [&] { free_texture(pixels); }, [&] { return live_textures() == 0; }},
	    {"SetGlobalParameters", [&] { set_global(1.5f, -2.25f, 600.0f); },
	     [&] {
		     float got[3] = {};
		     // The library's record of the last call, so the argument order can be compared.
		     last_global(got);
		     return got[0] == 1.5f && got[1] == -2.25f && got[2] == 600.0f;
	     }},
	    {"FillAttributes: three records in, four out",
	     [&] {
		     const pq_float2 size = {8.0f, 2.0f}, at = {10.0f, -3.0f};
		     const pq_float4 clip = {1.0f, 0.0f, 0.0f, 1.0f};
		     // Outputs preset to -1 so entries left unwritten fail the check.
		     c = d = {-1.0f, -1.0f};
		     b = {-1.0f, -1.0f, -1.0f, -1.0f};
		     fill_attributes(&size, &at, &clip, &a, &b, &c, &d);
	     },
	     // Column 10 + 8 of the viewport's right edge, halved.
	     [&] { return a.x == 9.0f && a.y == 9.0f && a.z == 9.0f && a.w == 0.0f && b.x == 0.0f && c.x == 0.0f && d.y == 0.0f; }},
	    {"ReconfigureWeaver", [&] { reconfigure(); }, [&] { return reconfigures() == reconfigures_before + 1; }},
	    {"SetDeviceSerialNumbers reads strings inline and by pointer from our vector",
	     [&] {
		     for (int i = 0; i < 2; i++) {
			     serial_strings[i] = pq_sdk_string_over(serials[i].c_str(), serials[i].size());
		     }
		     // The vector is laid out over our own array of two strings; the library only reads
		     // it.
		     const pq_sdk_vector v = pq_sdk_vector_over(serial_strings, 2, sizeof(pq_sdk_string));
		     set_serials(&v);
	     },
	     [&] {
		     bool same = serial_count() == 2;
		     for (int i = 0; same && i < 2; i++) {
			     // Each serial must come back with its own length and the same characters, inline
			     // and by pointer alike.
			     same = serial(i, got_serial, sizeof(got_serial)) == (int)serials[i].size() && serials[i] == got_serial;
		     }
		     return same;
	     }},
	    {"GetPixelLayoutStamp fills two grids", [&] { stamp(&grid_a, &grid_b); },
	     [&] {
		     const auto *entries = static_cast<const pq_float4 *>(grid_a.entries.first);
		     const auto *zeros = static_cast<const pq_float4 *>(grid_b.entries.first);
		     // The stamp width of 3 from config gives a 3 x 1 grid of 3 entries; its storage must
		     // come from the runtime's heap.
		     return grid_a.width == 3 && grid_a.height == 1 && grid_b.width == 3 &&
		            pq_sdk_vector_count(&grid_a.entries, sizeof(pq_float4)) == 3 &&
		            pq_sdk_vector_count(&grid_b.entries, sizeof(pq_float4)) == 3 &&
		            runtime_storage(grid_a.entries, 3 * sizeof(pq_float4)) && entries[0].x == 0.0f &&
		            entries[1].x == 1.0f && entries[1].z == 1.0f && entries[2].y == 0.0f && zeros[1].x == 0.0f;
	     }},
	    {"the grids' storage back to the runtime's heap",
	     [&] {
		     // Both grids' storage is returned to the runtime's heap.
		     pq_sdk_vector_free(&grid_a.entries);
		     pq_sdk_vector_free(&grid_b.entries);
	     },
	     [&] { return grid_a.entries.first == nullptr && grid_b.entries.end == nullptr; }},
	    {"SnapToPhase with a range per axis: a position in RAX",
	     [&] {
		     // The nine-argument form returns its small struct by value; last_snap records the
		     // arguments the library received.
		     snapped = snap9(5, 6, 101, 51, 0.0, -2, 2, 1, 2);
		     last_snap(&snap_call);
	     },
	     [&] {
		     // The recorded form and ranges prove the arguments arrived in order; the snapped
		     // position must be 100,52.
		     return snapped.x == 100 && snapped.y == 52 && snap_call.form == 9 && snap_call.start_x == 5 &&
		            snap_call.start_y == 6 && snap_call.x_min == -2 && snap_call.y_min == 1 && snap_call.y_max == 2;
	     }},
	    {"SnapToPhase with one range",
	     [&] {
		     // The six-argument form; the position must come back unchanged at 103,51.
		     snapped = snap6(7, 8, 103, 51, 0.0, 0);
		     last_snap(&snap_call);
	     },
	     [&] { return snapped.x == 103 && snapped.y == 51 && snap_call.form == 6 && snap_call.x_max == 0; }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.entry);
		r.call();
		EXPECT_TRUE(r.took_effect());
	}
	// A default-constructed config puts the library's settings back before it is released.
	const pq_sdk_trovane_config defaults;
	trovane_set(&defaults);
	DestroyWindow(window);
	FreeLibrary(trovane);
	FreeLibrary(core);
}

// The stamp's grids come in storage the Microsoft C++ library's allocator
// took from the C runtime's heap: plain below 4096 bytes, over-aligned
// inside a larger block from 4096 on (300 float4 entries). Each grid goes
// back as the library allocated it: the block the runtime handed out is
// no longer in use on the runtime's heap, and every heap of the process
// still validates.
TEST(PqSdkStandinAbi, StampStorageGoesBackAsTheLibraryAllocatedIt)
{
	const HMODULE trovane = standin_sdk::load("TrovaneWeaving.dll");
	const HMODULE ucrt = LoadLibraryW(L"ucrtbase.dll");
	ASSERT_TRUE(trovane != nullptr && ucrt != nullptr);
	const auto stamp = standin_sdk::bind<pq_sdk_pixel_layout_stamp_fn>(trovane, PQ_SDK_PIXEL_LAYOUT_STAMP);
	const auto trovane_set = standin_sdk::bind<decltype(&pq_sdk_trovane_set)>(trovane, "pq_sdk_trovane_set");
	// The runtime heap the Microsoft library's allocator uses, so it can be walked below.
	const auto runtime_heap = standin_sdk::bind<intptr_t (*)()>(ucrt, "_get_heap_handle");
	ASSERT_TRUE(stamp != nullptr && trovane_set != nullptr && runtime_heap != nullptr);
	const HANDLE heap = reinterpret_cast<HANDLE>(runtime_heap());
	ASSERT_NE(heap, nullptr);
	auto every_heap_valid = [] {
		// GetProcessHeaps with 0 answers the count; 16 spare slots cover heaps made between the
		// two calls, and the vector is then cut to the number returned.
		std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
		heaps.resize(GetProcessHeaps((DWORD)heaps.size(), heaps.data()));
		bool valid = !heaps.empty();
		for (HANDLE h : heaps) {
			valid = valid && HeapValidate(h, 0, nullptr) != FALSE;
		}
		return valid;
	};
	// Whether the runtime's heap has a block in use at `block` (a small one
	// may sit inside a group the heap hands out whole, never found so).
	auto in_use = [heap](const void *block) {
		bool found = false;
		HeapLock(heap);
		PROCESS_HEAP_ENTRY entry = {};
		while (!found && HeapWalk(heap, &entry)) {
			found = (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 && entry.lpData == block;
		}
		HeapUnlock(heap);
		return found;
	};
	// The block the runtime handed out for a grid's storage, read where the
	// library keeps it.
	auto block_of = [](const pq_sdk_vector &v) {
		const size_t capacity = (size_t)((const char *)v.end - (const char *)v.first);
		// Below 4096 bytes the storage is the block itself; from 4096 on the block's address is
		// kept just before the storage. 2 entries of 16 bytes give 32 bytes; 300 give 4800.
		return capacity < 4096 ? v.first : reinterpret_cast<void *const *>(v.first)[-1];
	};
	const struct
	{
		const char *label;
		int entries;
		bool over_aligned;
	} rows[] = {
	    {"2 entries: plain storage", 2, false},
	    {"300 entries: over-aligned storage", 300, true},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.label);
		pq_sdk_trovane_config config;
		// The stamp width sets how many entries each grid gets.
		config.stamp_width = r.entries;
		trovane_set(&config);
		pq_sdk_stamp_grid grids[2] = {};
		kelvra_pq_sdk_guard([&] { stamp(&grids[0], &grids[1]); });
		for (pq_sdk_stamp_grid &g : grids) {
			ASSERT_EQ(pq_sdk_vector_count(&g.entries, sizeof(pq_float4)), (uint64_t)r.entries);
			// Over-aligned storage lies on a 32-byte boundary and differs from its block; plain
			// storage is its block.
			EXPECT_EQ(reinterpret_cast<uintptr_t>(g.entries.first) % 32 == 0 && g.entries.first != block_of(g.entries),
			          r.over_aligned);
			void *block = block_of(g.entries);
			if (r.over_aligned) {
				// Checked only for the over-aligned case, since a small block may not be found by
				// the walk.
				ASSERT_TRUE(in_use(block)) << "the runtime's block before the free";
			}
			// After the free the vector is empty, every heap validates and the runtime's block is
			// no longer in use.
			EXPECT_TRUE(pq_sdk_vector_free(&g.entries));
			EXPECT_EQ(g.entries.first, nullptr);
			EXPECT_TRUE(every_heap_valid());
			EXPECT_FALSE(in_use(block)) << "the runtime's block is still in use";
		}
	}
	// Settings go back to the defaults before the library is released.
	const pq_sdk_trovane_config defaults;
	trovane_set(&defaults);
	FreeLibrary(trovane);
}

// The earlier weaving library predates the pixel-layout stamp and the snap
// with a range per axis: what the earlier weaver build does not import.
TEST(PqSdkStandinAbi, TheEarlierWeavingLibraryHasNoStampNorPerAxisSnap)
{
	// The earlier build lives in the v1_35 subfolder.
	const std::string path = hvn_test::pq_standin_folder() + "\\v1_35\\TrovaneWeaving.dll";
	const HMODULE earlier = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
	ASSERT_NE(earlier, nullptr);
	const struct
	{
		const char *name;
		bool present;
	} rows[] = {
	    {PQ_SDK_PIXEL_LAYOUT_STAMP, false},
	    {PQ_SDK_SNAP_TO_PHASE, false},
	    {PQ_SDK_SNAP_TO_PHASE_RANGE, true},
	    {PQ_SDK_FILL_ATTRIBUTES, true},
	};
	// Each entry is looked up by decorated name; whether it resolves must match the row.
	for (const auto &r : rows) {
		EXPECT_EQ(GetProcAddress(earlier, r.name) != nullptr, r.present) << r.name;
	}
	auto snap6 = reinterpret_cast<pq_sdk_snap_to_phase_range_fn>(
	    reinterpret_cast<void *>(GetProcAddress(earlier, PQ_SDK_SNAP_TO_PHASE_RANGE)));
	ASSERT_NE(snap6, nullptr);
	// The six-argument snap the earlier library keeps must move 33,9 to 32,9.
	const pq_sdk_snapped_position s = snap6(0, 0, 33, 9, 0.0, 2);
	EXPECT_EQ(s.x, 32);
	EXPECT_EQ(s.y, 9);
	FreeLibrary(earlier);
}

} // namespace
