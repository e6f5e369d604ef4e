// The model of the maker's SDK (pq_sdk.h) against SDK libraries built with
// the Microsoft C++ ABI, as the maker builds them (the adapter's fake): every
// entry the adapter uses is bound by its decorated name and called by slot,
// and what it did is read back from the library's counters, not merely
// survived. A wrong slot, a missed hidden return pointer or a misplaced
// virtual base gives other values (or none), not a crash.
#include "fake_parallume.h"
#include "pq_sdk.h"
#include "pq_sdk_guard.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <d3d12.h>

#include <functional>
#include <string>

namespace {

std::wstring
fake_path(const wchar_t *library)
{
	std::wstring folder = hvn_test::widen(HVN_FAKE_PARALLUME_DIR);
	for (wchar_t &c : folder) {
		if (c == L'/') {
			c = L'\\';
		}
	}
	return (folder[0] == L'\\' ? L"Z:" + folder : folder) + L"\\" + library;
}

struct sdk_fixture
{
	HMODULE core = nullptr, directx = nullptr, displays = nullptr;
	fake_parallume_state *core_state = nullptr, *dx_state = nullptr, *displays_state = nullptr;

	sdk_fixture()
	{
		SetEnvironmentVariableA("HVN_FAKE_PARALLUME", "");
		core = load(L"ParallumeCore.dll", &core_state);
		directx = load(L"ParallumeDirectX.dll", &dx_state);
		displays = load(L"ParallumeDisplays.dll", &displays_state);
	}
	~sdk_fixture()
	{
		SetEnvironmentVariableA("HVN_FAKE_PARALLUME", nullptr);
		for (HMODULE lib : {core, directx, displays}) {
			if (lib != nullptr) {
				FreeLibrary(lib);
			}
		}
	}
	static HMODULE
	load(const wchar_t *name, fake_parallume_state **state)
	{
		HMODULE lib = LoadLibraryExW(fake_path(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
		                                                                   LOAD_LIBRARY_SEARCH_SYSTEM32);
		auto get = lib != nullptr ? reinterpret_cast<fake_parallume_state_fn>(
		                                reinterpret_cast<void *>(GetProcAddress(lib, "fake_parallume_state")))
		                          : nullptr;
		*state = get != nullptr ? get() : nullptr;
		if (*state != nullptr) {
			**state = {};
		}
		return lib;
	}
	template <typename T>
	static T
	bind(HMODULE lib, const char *name)
	{
		return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(lib, name)));
	}
	bool
	ready() const
	{
		return core_state != nullptr && dx_state != nullptr && displays_state != nullptr;
	}
};

constexpr int kCaught = 10;
constexpr int kReturned = 11;
constexpr int kNotBound = 12;

int
gpp_catch()
{
	SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX); // end at once, no crash dialog
	HMODULE core = LoadLibraryExW(fake_path(L"ParallumeCore.dll").c_str(), nullptr,
	                              LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
	auto create_context = sdk_fixture::bind<pq_sdk_context_create_fn>(core, PQ_SDK_CONTEXT_CREATE);
	if (create_context == nullptr) {
		return kNotBound;
	}
	try {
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
	auto create_context = sdk.bind<pq_sdk_context_create_fn>(sdk.core, PQ_SDK_CONTEXT_CREATE);
	auto delete_context = sdk.bind<pq_sdk_context_delete_fn>(sdk.core, PQ_SDK_CONTEXT_DELETE);
	auto initialize = sdk.bind<pq_sdk_context_initialize_fn>(sdk.core, PQ_SDK_CONTEXT_INITIALIZE);
	auto create_weaver = sdk.bind<pq_sdk_create_dx12_weaver_fn>(sdk.directx, PQ_SDK_CREATE_DX12_WEAVER);
	auto create_lens = sdk.bind<pq_sdk_lens_hint_create_fn>(sdk.displays, PQ_SDK_LENS_HINT_CREATE);
	auto display_manager = sdk.bind<pq_sdk_display_manager_fn>(sdk.displays, PQ_SDK_DISPLAY_MANAGER);
	ASSERT_TRUE(create_context && delete_context && initialize && create_weaver && create_lens && display_manager);

	pq_context *context = create_context(PQ_SDK_NETWORK_MODE);
	ASSERT_NE(context, nullptr);
	pq_dx12_weaver *weaver = nullptr;
	HWND window = reinterpret_cast<HWND>(0x1234);
	auto *device = reinterpret_cast<ID3D12Device *>(0x5678);
	ASSERT_EQ(create_weaver(context, device, window, &weaver), PQ_WEAVER_SUCCESS);
	ASSERT_NE(weaver, nullptr);
	pq_weaver_base *base = pq_sdk_weaver_base(weaver);
	pq_lens_hint *lens = create_lens(context);
	ASSERT_NE(lens, nullptr);
	pq_display_manager *manager = display_manager(context);
	ASSERT_NE(manager, nullptr);
	pq_sdk_display *display = manager->vtbl->get_primary_active_display(manager);
	ASSERT_NE(display, nullptr);

	fake_parallume_state &core = *sdk.core_state, &dx = *sdk.dx_state, &displays = *sdk.displays_state;
	const D3D12_VIEWPORT viewport = {0, 0, 320, 240, 0, 1};
	const RECT scissor = {0, 0, 300, 200};
	auto *list = reinterpret_cast<ID3D12GraphicsCommandList *>(0x9abc);
	pq_vec3f left = {}, right = {};

	struct row
	{
		const char *entry;
		std::function<void()> call;
		std::function<bool()> took_effect;
	} rows[] = {
	    {"PQContext::create", [] {}, [&] { return core.contexts_created == 1; }},
	    {"PQContext::initialize", [&] { initialize(context); }, [&] { return core.initialized == 1; }},
	    {"CreateDX12Weaver", [] {}, [&] { return dx.weavers_created == 1; }},
	    {"IDX12Weaver1 0 setInputViewTexture",
	     [&] { weaver->vtbl->set_input_view_texture(weaver, nullptr, 640, 360, 87); },
	     [&] { return dx.input_width == 640 && dx.input_height == 360 && dx.input_format == 87; }},
	    {"IDX12Weaver1 1 setOutputFormat", [&] { weaver->vtbl->set_output_format(weaver, 28); },
	     [&] { return dx.output_format == 28; }},
	    {"IDX12Weaver1 2 setCommandList", [&] { weaver->vtbl->set_command_list(weaver, list); },
	     [&] { return dx.command_list == list; }},
	    {"IDX12Weaver1 3 setViewport", [&] { weaver->vtbl->set_viewport(weaver, &viewport); },
	     [&] { return dx.viewport_width == 320.0f && dx.viewport_height == 240.0f; }},
	    {"IDX12Weaver1 4 setScissorRect", [&] { weaver->vtbl->set_scissor_rect(weaver, &scissor); },
	     [&] { return dx.scissor_right == 300 && dx.scissor_bottom == 200; }},
	    {"IWeaverBase1 0 setWindowHandle", [&] { base->vtbl->set_window_handle(base, window); },
	     [&] { return dx.window == window; }},
	    {"IWeaverBase1 1 weave", [&] { base->vtbl->weave(base); }, [&] { return dx.weaves == 1; }},
	    {"IWeaverBase1 2 (option)", [&] { base->vtbl->set_option(base, true); }, [&] { return dx.slot2; }},
	    {"IWeaverBase1 3 reserved query", [] {}, [&] { return !base->vtbl->reserved_query(base); }},
	    {"IWeaverBase1 4 setGammaConversion", [&] { base->vtbl->set_gamma_conversion(base, true, false); },
	     [&] { return dx.gamma_in && !dx.gamma_out; }},
	    {"IWeaverBase1 5 setLatencyInFrames", [&] { base->vtbl->set_latency_in_frames(base, 3); },
	     [&] { return dx.latency_frames == 3; }},
	    {"IWeaverBase1 6 setLatency", [&] { base->vtbl->set_latency(base, 41000); },
	     [&] { return dx.latency_us == 41000; }},
	    {"IWeaverBase1 7 getLatency", [] {}, [&] { return base->vtbl->get_latency(base) == 41000; }},
	    {"IWeaverBase1 8 getPredictedEyePositions",
	     [&] { base->vtbl->get_predicted_eye_positions(base, &left, &right); },
	     [&] { return left.x == -31.0f && right.x == 31.0f && left.z == 600.0f && right.y == 2.0f; }},
	    {"SwitchableLensHint 5 enable", [&] { lens->vtbl->enable(lens); },
	     [&] { return displays.lens_enabled == 1 && lens->vtbl->get_state(lens, 0, 0) == 1; }},
	    {"SwitchableLensHint 6 disable", [&] { lens->vtbl->disable(lens); },
	     [&] { return displays.lens_disabled == 1 && lens->vtbl->get_state(lens, 0, 0) == 0; }},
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
		     pq_vec3f at = {-1, -1, -1};
		     pq_vec3f *returned = display->vtbl->get_default_viewing_position(display, &at);
		     return returned == &at && at.x == 0.0f && at.y == 30.0f && at.z == 650.0f;
	     }},
	    {"IDisplay 9 getScreenRect", [] {},
	     [&] {
		     int64_t l = -1, t = -1, r = -1, b = -1;
		     display->vtbl->get_screen_rect(display, &l, &t, &r, &b);
		     return l == 0 && t == 0 && r == GetSystemMetrics(SM_CXSCREEN) && b == GetSystemMetrics(SM_CYSCREEN);
	     }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.entry);
		r.call();
		EXPECT_TRUE(r.took_effect());
	}

	// Destroying through the destroy interface runs the weaver's destructor
	// once; a second weaver goes through IWeaverBase1's destructor slot.
	pq_destroyable *destroy = pq_sdk_weaver_destroyable(weaver);
	destroy->vtbl->destroy(destroy);
	EXPECT_EQ(dx.destroy_calls, 1u);
	EXPECT_EQ(dx.weavers_destroyed, 1u);
	pq_dx12_weaver *second = nullptr;
	ASSERT_EQ(create_weaver(context, device, window, &second), PQ_WEAVER_SUCCESS);
	pq_weaver_base *second_base = pq_sdk_weaver_base(second);
	EXPECT_NE(second_base->vtbl->destructor(second_base, 1), nullptr); // the freed object's start
	EXPECT_EQ(dx.weavers_created, 2u);
	EXPECT_EQ(dx.weavers_destroyed, 2u);
	EXPECT_EQ(dx.destroy_calls, 1u);

	delete_context(context);
	EXPECT_EQ(core.contexts_deleted, 1u);
}

// What the SDK throws stops at the guard, after the SDK's own frames are
// unwound, and says what it was.
TEST(PqSdkAbi, ThrowingCallsAreContainedAtTheBoundary)
{
	sdk_fixture sdk;
	ASSERT_TRUE(sdk.ready());
	auto create_context = sdk.bind<pq_sdk_context_create_fn>(sdk.core, PQ_SDK_CONTEXT_CREATE);
	auto delete_context = sdk.bind<pq_sdk_context_delete_fn>(sdk.core, PQ_SDK_CONTEXT_DELETE);
	ASSERT_TRUE(create_context && delete_context);
	struct row
	{
		const char *words;
		bool returned;
		bool std_exception;
		const char *what;
	} rows[] = {
	    {"", true, false, ""},
	    {"context_throws", false, true, "fake service down"},
	    {"context_throws_other", false, false, ".?AUvendor_error@?A0x"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.words);
		SetEnvironmentVariableA("HVN_FAKE_PARALLUME", r.words);
		pq_context *context = nullptr;
		pq_sdk_fault fault;
		bool returned = pq_sdk_guarded([&] { context = create_context(PQ_SDK_NETWORK_MODE); }, &fault);
		EXPECT_EQ(returned, r.returned);
		EXPECT_EQ(fault.code, r.returned ? 0u : PQ_SDK_CXX_EXCEPTION);
		EXPECT_EQ(fault.std_exception, r.std_exception);
		EXPECT_EQ(std::string(fault.what).rfind(r.what, 0), 0u) << fault.what;
		EXPECT_EQ(context != nullptr, r.returned);
		if (context != nullptr) {
			delete_context(context);
		}
	}
	EXPECT_EQ(sdk.core_state->contexts_created, sdk.core_state->contexts_deleted);
}

// Without the guard the same exception ends the process: a g++ handler does
// not catch it (why every SDK call goes through the guard).
TEST(PqSdkAbi, AGppHandlerDoesNotCatchTheSdksException)
{
	hvn_test::child_result r =
	    hvn_test::run_child("gpp_catch", {{"HVN_FAKE_PARALLUME", std::string("context_throws")}});
	EXPECT_NE(r.exit_code, kCaught);
	EXPECT_NE(r.exit_code, kReturned);
	EXPECT_NE(r.exit_code, kNotBound);
	EXPECT_NE(r.exit_code, 0);
}

} // namespace

int
main(int argc, char **argv)
{
	return hvn_test::test_main(argc, argv, {{"gpp_catch", gpp_catch}});
}
