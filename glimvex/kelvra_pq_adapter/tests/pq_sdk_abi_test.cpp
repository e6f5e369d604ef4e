// The model of the maker's SDK (pq_sdk.h) against the SDK stand-in, built
// with the Microsoft C++ ABI as the maker builds the SDK, over the stand-in
// display service: every entry the adapter uses is bound by its decorated
// name and called by slot, and what it did is read back from the stand-in's
// journal and the service's values, not merely survived. A wrong slot, a
// missed hidden return pointer or a misplaced virtual base gives other
// values (or none), not a crash.
#include "pq_sdk.h"
#include "pq_sdk_guard.h"
#include "pq_sdk_journal.h"
#include "pq_standin_control.h"

#include "child_process.h"
#include "pq_d3d12_fixture.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <d3d12.h>

#include <functional>
#include <string>

namespace {

// Tests, through a C model of an SDK's C++ classes, that each entry the adapter uses reaches the
// right code. Libraries are loaded from one folder, entries are bound by exported name, and
// interface methods are called through vtable slot pointers. sdk_fixture loads the libraries for
// each test and exposes a shared journal of counters and recorded arguments, which each check
// reads after its call. A second test runs calls through pq_sdk_guarded under fault words and a
// service switched dead and alive. A third re-runs this binary as a child to show that an
// unguarded handler does not stop the exception. load joins the folder and name and uses
// LOAD_WITH_ALTERED_SEARCH_PATH, so the library's own dependencies are searched next to it.
HMODULE
load(const char *library)
{
	return LoadLibraryExA((hvn_test::pq_standin_folder() + "\\" + library).c_str(), nullptr,
	                      LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename T>
T
bind(HMODULE lib, const char *name)
{
	// A null module yields a null pointer without a lookup, so a library that failed to load shows
	// up as an unbound entry in the later checks.
	return lib != nullptr ? reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(lib, name))) : nullptr;
}

// The panel the service reports.
const std::vector<std::string> kPanel = {"--size-cm", "69.8,39.3", "--view", "1920,2160", "--viewing-mm", "0,30,650",
                                         "--rect", "-40,20,1000,700"};

struct sdk_fixture
{
	// Started with kPanel. The IDisplay rows below expect its numbers back: 69.8 by 39.3 cm, a
	// 1920 by 2160 view, viewing position 0,30,650 and screen rect -40,20,1000,700.
	hvn_test::pq_standin_service service{kPanel};
	HMODULE core = nullptr, directx = nullptr, displays = nullptr;
	pq_sdk_faults_fn faults = nullptr;
	pq_sdk_journal *journal = nullptr;

	sdk_fixture()
	{
		core = load("ParallumeCore.dll");
		directx = load("ParallumeDirectX.dll");
		displays = load("ParallumeDisplays.dll");
		// Both exports are looked up in the core library only. A null core leaves faults and
		// journal null, which is why ready() need not test core itself.
		faults = bind<pq_sdk_faults_fn>(core, PQ_SDK_FAULTS_EXPORT);
		auto get = bind<pq_sdk_journal_fn>(core, PQ_SDK_JOURNAL_EXPORT);
		journal = get != nullptr ? get() : nullptr;
		if (faults != nullptr) {
			faults("");
		}
		// Zeroing the journal makes every counter start at 0, so checks such as contexts_created
		// == 1 count only this fixture's calls.
		if (journal != nullptr) {
			*journal = {};
		}
	}
	~sdk_fixture()
	{
		// The faults entry is called before the libraries are freed, while its code is still
		// mapped.
		if (faults != nullptr) {
			faults("");
		}
		for (HMODULE lib : {core, directx, displays}) {
			if (lib != nullptr) {
				FreeLibrary(lib);
			}
		}
	}
	bool
	ready() const
	{
		return service.ok() && faults != nullptr && journal != nullptr && directx != nullptr && displays != nullptr;
	}
};

// Exit codes of gpp_catch are kept apart from 0 and from each other, so the parent can tell which
// path the child took.
constexpr int kCaught = 10;
constexpr int kReturned = 11;
constexpr int kNotBound = 12;

// Runs without the service: creating a context throws the SDK's exception.
int
gpp_catch()
{
	SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX); // end at once, no crash dialog
	auto create_context = bind<pq_sdk_context_create_fn>(load("ParallumeCore.dll"), PQ_SDK_CONTEXT_CREATE);
	if (create_context == nullptr) {
		return kNotBound;
	}
	try {
		// Reaching either return means the exception was caught or never thrown, and the parent
		// test fails on both.
		create_context(PQ_SDK_NETWORK_MODE);
	} catch (...) {
		return kCaught;
	}
	return kReturned;
}

TEST(PqSdkAbi, EveryEntryBoundByDecoratedNameAndCalledBySlot)
{
	sdk_fixture sdk;
	ASSERT_TRUE(sdk.ready());
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	ID3D12Resource *texture = d3d.texture(640, 360, DXGI_FORMAT_B8G8R8A8_UNORM);
	ASSERT_NE(texture, nullptr);
	auto create_context = bind<pq_sdk_context_create_fn>(sdk.core, PQ_SDK_CONTEXT_CREATE);
	auto delete_context = bind<pq_sdk_context_delete_fn>(sdk.core, PQ_SDK_CONTEXT_DELETE);
	auto initialize = bind<pq_sdk_context_initialize_fn>(sdk.core, PQ_SDK_CONTEXT_INITIALIZE);
	auto create_weaver = bind<pq_sdk_create_dx12_weaver_fn>(sdk.directx, PQ_SDK_CREATE_DX12_WEAVER);
	auto create_lens = bind<pq_sdk_lens_hint_create_fn>(sdk.displays, PQ_SDK_LENS_HINT_CREATE);
	auto display_manager = bind<pq_sdk_display_manager_fn>(sdk.displays, PQ_SDK_DISPLAY_MANAGER);
	ASSERT_TRUE(create_context && delete_context && initialize && create_weaver && create_lens && display_manager);

	pq_context *context = create_context(PQ_SDK_NETWORK_MODE);
	ASSERT_NE(context, nullptr);
	pq_dx12_weaver *weaver = nullptr;
	// An arbitrary handle value, easy to recognise when it comes back in j.window.
	HWND window = reinterpret_cast<HWND>(0x1234);
	ASSERT_EQ(create_weaver(context, d3d.device, window, &weaver), PQ_WEAVER_SUCCESS);
	ASSERT_NE(weaver, nullptr);
	// Base-interface rows call through this pointer, which pq_sdk_weaver_base derives from the
	// weaver, not through weaver itself.
	pq_weaver_base *base = pq_sdk_weaver_base(weaver);
	pq_lens_hint *lens = create_lens(context);
	ASSERT_NE(lens, nullptr);
	pq_display_manager *manager = display_manager(context);
	ASSERT_NE(manager, nullptr);
	pq_sdk_display *display = manager->vtbl->get_primary_active_display(manager);
	ASSERT_NE(display, nullptr);

	pq_sdk_journal &j = *sdk.journal;
	const D3D12_VIEWPORT viewport = {0, 0, 320, 240, 0, 1};
	const RECT scissor = {0, 0, 300, 200};
	pq_vec3f left = {}, right = {};

	// Each row makes one call, then reads its effect back. Rows with an empty call either check a
	// step already taken above the table or call a getter inside the check.
	struct row
	{
		const char *entry;
		std::function<void()> call;
		std::function<bool()> took_effect;
	} rows[] = {
	    {"PQContext::create", [] {}, [&] { return j.contexts_created == 1; }},
	    {"PQContext::initialize", [&] { initialize(context); }, [&] { return j.initialized == 1; }},
	    {"CreateDX12Weaver", [] {}, [&] { return j.weavers_created == 1; }},
	    {"IDX12Weaver1 0 setInputViewTexture",
	     [&] { weaver->vtbl->set_input_view_texture(weaver, texture, 640, 360, 87); },
	     [&] { return j.input_width == 640 && j.input_height == 360 && j.input_format == 87; }},
	    {"IDX12Weaver1 1 setOutputFormat", [&] { weaver->vtbl->set_output_format(weaver, 28); },
	     [&] { return j.output_format == 28; }},
	    {"IDX12Weaver1 2 setCommandList", [&] { weaver->vtbl->set_command_list(weaver, d3d.list); },
	     [&] { return j.command_list == d3d.list; }},
	    {"IDX12Weaver1 3 setViewport", [&] { weaver->vtbl->set_viewport(weaver, &viewport); },
	     [&] { return j.viewport_width == 320.0f && j.viewport_height == 240.0f; }},
	    {"IDX12Weaver1 4 setScissorRect", [&] { weaver->vtbl->set_scissor_rect(weaver, &scissor); },
	     [&] { return j.scissor_right == 300 && j.scissor_bottom == 200; }},
	    {"IWeaverBase1 0 setWindowHandle", [&] { base->vtbl->set_window_handle(base, window); },
	     [&] { return j.window == window; }},
	    {"IWeaverBase1 1 weave", [&] { base->vtbl->weave(base); }, [&] { return j.weaves == 1; }},
	    {"IWeaverBase1 2 (option)", [&] { base->vtbl->set_option(base, true); }, [&] { return j.option == 1; }},
	    {"IWeaverBase1 3 reserved query", [] {}, [&] { return !base->vtbl->reserved_query(base); }},
	    {"IWeaverBase1 4 setGammaConversion", [&] { base->vtbl->set_gamma_conversion(base, true, false); },
	     [&] { return j.gamma_in == 1 && j.gamma_out == 0; }},
	    {"IWeaverBase1 5 setLatencyInFrames", [&] { base->vtbl->set_latency_in_frames(base, 3); },
	     [&] { return j.latency_frames == 3; }},
	    {"IWeaverBase1 6 setLatency", [&] { base->vtbl->set_latency(base, 41000); },
	     [&] { return j.latency_us == 41000; }},
	    {"IWeaverBase1 7 getLatency", [] {}, [&] { return base->vtbl->get_latency(base) == 41000; }},
	    {"IWeaverBase1 8 getPredictedEyePositions",
	     [&] { base->vtbl->get_predicted_eye_positions(base, &left, &right); },
	     [&] { return left.x == -31.5f && right.x == 31.5f && left.z == 650.0f && right.y == 0.0f; }},
	    {"SwitchableLensHint 5 enable", [&] { lens->vtbl->enable(lens); },
	     [&] { return j.lens_enabled == 1 && lens->vtbl->get_state(lens, 0, 0) == 1; }},
	    {"SwitchableLensHint 6 disable", [&] { lens->vtbl->disable(lens); },
	     [&] { return j.lens_disabled == 1 && lens->vtbl->get_state(lens, 0, 0) == 0; }},
	    {"IDisplay 0 isValid", [] {}, [&] { return display->vtbl->is_valid(display); }},
	    {"IDisplay 1, 2 physical size", [] {},
	     [&] {
		     return display->vtbl->get_physical_width_cm(display) == 69.8f &&
		            display->vtbl->get_physical_height_cm(display) == 39.3f;
	     }},
	    {"IDisplay 3, 4 recommended view", [] {},
	     [&] {
		     return display->vtbl->get_recommended_view_width(display) == 1920 &&
		            display->vtbl->get_recommended_view_height(display) == 2160;
	     }},
	    // A member returning a struct: hidden return pointer after `this`.
	    {"IDisplay 5 getDefaultViewingPosition (returns a struct)", [] {},
	     [&] {
		     // Pre-filled with -1 so a field the call left untouched fails. The returned pointer
		     // must be &at, the hidden return buffer passed after this.
		     pq_vec3f at = {-1, -1, -1};
		     pq_vec3f *returned = display->vtbl->get_default_viewing_position(display, &at);
		     return returned == &at && at.x == 0.0f && at.y == 30.0f && at.z == 650.0f;
	     }},
	    {"IDisplay 9 getScreenRect", [] {},
	     [&] {
		     // Each output starts at -1, so a coordinate the call did not write, or wrote through
		     // the wrong pointer, is caught.
		     int64_t l = -1, t = -1, r = -1, b = -1;
		     display->vtbl->get_screen_rect(display, &l, &t, &r, &b);
		     return l == -40 && t == 20 && r == 1000 && b == 700;
	     }},
	};
	// Rows run in table order, and it matters: setLatency must come before getLatency, and enable
	// before disable, so get_state moves to 1 and then to 0.
	for (const row &r : rows) {
		// Tags any failure of this row with its entry name.
		SCOPED_TRACE(r.entry);
		r.call();
		EXPECT_TRUE(r.took_effect());
	}

	// Destroying through the destroy interface runs the weaver's destructor
	// once; a second weaver goes through IWeaverBase1's destructor slot.
	pq_destroyable *destroy = pq_sdk_weaver_destroyable(weaver);
	destroy->vtbl->destroy(destroy);
	EXPECT_EQ(j.destroy_calls, 1u);
	EXPECT_EQ(j.weavers_destroyed, 1u);
	pq_dx12_weaver *second = nullptr;
	ASSERT_EQ(create_weaver(context, d3d.device, window, &second), PQ_WEAVER_SUCCESS);
	pq_weaver_base *second_base = pq_sdk_weaver_base(second);
	// In the Microsoft ABI, flag 1 asks the destructor slot to free the object too. The counts
	// then read 2 created and 2 destroyed while destroy_calls stays 1, so this path did not use
	// the destroy interface.
	EXPECT_NE(second_base->vtbl->destructor(second_base, 1), nullptr); // the freed object's start
	EXPECT_EQ(j.weavers_created, 2u);
	EXPECT_EQ(j.weavers_destroyed, 2u);
	EXPECT_EQ(j.destroy_calls, 1u);

	delete_context(context);
	EXPECT_EQ(j.contexts_deleted, 1u);
	texture->Release();
}

// What the SDK throws stops at the guard, after the SDK's own frames are
// unwound, and says what it was.
TEST(PqSdkAbi, ThrowingCallsAreContainedAtTheBoundary)
{
	sdk_fixture sdk;
	ASSERT_TRUE(sdk.ready());
	auto create_context = bind<pq_sdk_context_create_fn>(sdk.core, PQ_SDK_CONTEXT_CREATE);
	auto delete_context = bind<pq_sdk_context_delete_fn>(sdk.core, PQ_SDK_CONTEXT_DELETE);
	ASSERT_TRUE(create_context && delete_context);
	// Each row sets fault words, optionally takes the service down, and states the outcome:
	// whether the call returned, whether the fault is a std::exception, and the text fault.what
	// must begin with.
	struct row
	{
		const char *label;
		const char *words;
		bool service_down;
		bool returned;
		bool std_exception;
		const char *what;
	} rows[] = {
	    {"made", "", false, true, false, ""},
	    {"service down", "", true, false, true, "PQ service not available (stand-in)"},
	    {"the maker's own exception", "context_throws_other", false, false, false, ".?AUvendor_error@?A0x"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		// Fault words stay set until the next row overwrites them, so each row sets its own.
		sdk.faults(r.words);
		if (r.service_down) {
			ASSERT_TRUE(sdk.service.command("dead"));
		}
		pq_context *context = nullptr;
		pq_sdk_fault fault;
		// pq_sdk_guarded runs the lambda and reports through fault. returned is false when an
		// exception left the call.
		bool returned = pq_sdk_guarded([&] { context = create_context(PQ_SDK_NETWORK_MODE); }, &fault);
		EXPECT_EQ(returned, r.returned);
		// A contained exception carries code PQ_SDK_CXX_EXCEPTION; a plain return leaves code 0.
		EXPECT_EQ(fault.code, r.returned ? 0u : PQ_SDK_CXX_EXCEPTION);
		EXPECT_EQ(fault.std_exception, r.std_exception);
		// rfind at position 0 tests that what starts with the row's text.
		EXPECT_EQ(std::string(fault.what).rfind(r.what, 0), 0u) << fault.what;
		EXPECT_EQ(context != nullptr, r.returned);
		if (context != nullptr) {
			delete_context(context);
		}
		// The service is revived before the next row, so only this row runs without it.
		if (r.service_down) {
			ASSERT_TRUE(sdk.service.command("alive"));
		}
	}
	// Only the "made" row returns a context, so a throwing create must not count as created;
	// created and deleted both end at 1.
	EXPECT_EQ(sdk.journal->contexts_created, sdk.journal->contexts_deleted);
	EXPECT_EQ(sdk.journal->contexts_created, 1u);
}

// Without the guard the same exception ends the process: a g++ handler does
// not catch it (why every SDK call goes through the guard).
TEST(PqSdkAbi, AGppHandlerDoesNotCatchTheSdksException)
{
	// Runs gpp_catch in a separate process, so its abnormal end cannot take down this test.
	hvn_test::child_result r = hvn_test::run_child("gpp_catch", {});
	EXPECT_NE(r.exit_code, kCaught);
	EXPECT_NE(r.exit_code, kReturned);
	EXPECT_NE(r.exit_code, kNotBound);
	// The child returned none of its own codes and not 0, so it must have ended abnormally.
	EXPECT_NE(r.exit_code, 0);
}

} // namespace

int
main(int argc, char **argv)
{
	// Registers gpp_catch under the name run_child passes, so this binary can serve as its own
	// child.
	return hvn_test::test_main(argc, argv, {{"gpp_catch", gpp_catch}});
}
