// The PQ adapter module against the stand-in of the maker's SDK (built with
// the Microsoft C++ ABI as the SDK is, over the stand-in display service;
// faults asked and calls read back through pq_sdk_journal.h), with vkd3d's
// D3D12 device for the weave's resources.
//
// Not testable here: a panel cloned to a second output and a window dragged
// to another monitor (Wine under Xvfb has one monitor and no duplicate mode).
#include "glimvex_kelvra_pq.h"

#include "child_process.h"
#include "pq_d3d12_fixture.h"
#include "pq_sdk_journal.h"
#include "pq_standin_control.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <d3d12.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const glimvex_kelvra_pq_api *
api()
{
	return glimvex_kelvra_pq_get_api(1);
}

std::string
status()
{
	return glimvex_kelvra_pq_status();
}

// Points the adapter at a runtime folder.
void
use_runtime_folder(const std::string &folder)
{
	SetEnvironmentVariableA("PQ_RUNTIME_PATH", (folder + "\\KelvraPQ_runtime.dll").c_str());
}

std::string
standin_folder()
{
	return hvn_test::pq_standin_folder();
}

// The SDK stand-in the adapter binds, the runtime folder pointed at it, with
// its display service running (its options given): the faults a test asks
// of it and the journal of what it was called with (the same modules the
// adapter binds). The display library is loaded first (unless asked not
// to), as a host that loaded the SDK has it, so that the adapter checks the
// panel.
struct sdk_standin
{
	hvn_test::pq_standin_service service;
	HMODULE core = nullptr, displays = nullptr;
	pq_sdk_faults_fn faults = nullptr;
	pq_sdk_journal *journal = nullptr;

	explicit sdk_standin(const std::vector<std::string> &service_options = {}, bool load_displays = true)
	    : service(service_options)
	{
		use_runtime_folder(standin_folder());
		core = load("ParallumeCore.dll");
		displays = load_displays ? load("ParallumeDisplays.dll") : nullptr;
		faults = reinterpret_cast<pq_sdk_faults_fn>(
		    core != nullptr ? reinterpret_cast<void *>(GetProcAddress(core, PQ_SDK_FAULTS_EXPORT)) : nullptr);
		auto get = reinterpret_cast<pq_sdk_journal_fn>(
		    core != nullptr ? reinterpret_cast<void *>(GetProcAddress(core, PQ_SDK_JOURNAL_EXPORT)) : nullptr);
		journal = get != nullptr ? get() : nullptr;
		script("");
		clear();
	}
	~sdk_standin()
	{
		script("");
		for (HMODULE lib : {displays, core}) {
			if (lib != nullptr) {
				FreeLibrary(lib);
			}
		}
	}
	static HMODULE
	load(const char *name)
	{
		return LoadLibraryExA((standin_folder() + "\\" + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
	}
	bool
	ready() const
	{
		return service.ok() && faults != nullptr && journal != nullptr;
	}
	void
	script(const char *words) const
	{
		if (faults != nullptr) {
			faults(words);
		}
	}
	void
	clear() const
	{
		if (journal != nullptr) {
			*journal = {};
		}
	}
};

TEST(PqAdapterContract, GetApiAndInitialStatus)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	EXPECT_EQ(status(), "PQ adapter not requested");
	struct row
	{
		int32_t version;
		bool table;
	} rows[] = {{0, false}, {2, false}, {-1, false}, {1, true}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.version);
		const glimvex_kelvra_pq_api *t = glimvex_kelvra_pq_get_api(r.version);
		ASSERT_EQ(t != nullptr, r.table);
		if (t != nullptr) {
			EXPECT_EQ(t->version, 1u);
			EXPECT_EQ(t->size, 32u);
			EXPECT_NE(t->create, nullptr);
			EXPECT_NE(t->weave, nullptr);
			EXPECT_NE(t->destroy, nullptr);
		}
	}
	EXPECT_EQ(status(), "PQ adapter not requested");
	// Nothing parked: destroying nothing is a complete teardown.
	EXPECT_EQ(api()->destroy(nullptr), 1);
}

TEST(PqAdapterCreate, NeedsDeviceAndWindow)
{
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	use_runtime_folder(standin_folder());
	struct row
	{
		const char *label;
		bool device, window;
	} rows[] = {{"no device", false, true}, {"no window", true, false}, {"neither", false, false}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_EQ(api()->create(r.device ? d3d.device : nullptr, r.window ? d3d.window : nullptr), nullptr);
		EXPECT_EQ(status(), "PQ factory needs an actual D3D12 device and window");
	}
}

TEST(PqAdapterCreate, MissingSdkLibraryNamesItWithTheWindowsError)
{
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	struct row
	{
		const char *label;
		std::vector<std::wstring> present; // copied from the stand-in into the runtime folder
		const char *text;
	} rows[] = {
	    {"empty folder", {}, "Cannot load ParallumeDirectX.dll or its runtime dependencies (Windows error "},
	    {"DirectX without its helper library",
	     {L"ParallumeDirectX.dll"},
	     "Cannot load ParallumeDirectX.dll or its runtime dependencies (Windows error "},
	    {"DirectX only",
	     {L"ParallumeDirectX.dll", L"pq_standin_backend.dll"},
	     "Cannot load ParallumeCore.dll or its runtime dependencies (Windows error "},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		hvn_test::temp_folder folder("pq-sdk");
		for (const std::wstring &name : r.present) {
			ASSERT_TRUE(CopyFileW((hvn_test::widen(standin_folder()) + L"\\" + name).c_str(),
			                      (hvn_test::widen(folder.path()) + L"\\" + name).c_str(), FALSE));
		}
		use_runtime_folder(folder.path());
		UINT before = GetErrorMode();
		EXPECT_EQ(api()->create(d3d.device, d3d.window), nullptr);
		const std::string s = status();
		EXPECT_EQ(s.rfind(r.text, 0), 0u) << s;
		// The code follows and is not zero.
		EXPECT_NE(s.find_first_of("123456789", strlen(r.text)), std::string::npos) << s;
		EXPECT_EQ(s.back(), ')') << s;
		EXPECT_EQ(GetErrorMode(), before);
	}
}

// Libraries with the SDK's names beside the program or in the current folder
// are never loaded: only the registered runtime's folder counts.
TEST(PqAdapterCreate, PlantedSdkLibrariesAreNotLoaded)
{
	// The SDK is bound once per process: a runtime registered in the prefix
	// by another test binds it here, in a process of its own.
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	hvn_test::temp_folder empty("pq-empty");
	hvn_test::temp_folder current("pq-cwd");
	const std::wstring names[] = {L"ParallumeDirectX.dll", L"ParallumeCore.dll", L"ParallumeDisplays.dll"};
	const std::wstring places[] = {hvn_test::widen(hvn_test::exe_folder()), hvn_test::widen(current.path())};
	for (const std::wstring &place : places) {
		for (const std::wstring &name : names) {
			ASSERT_TRUE(CopyFileW((hvn_test::widen(standin_folder()) + L"\\" + name).c_str(),
			                      (place + L"\\" + name).c_str(), FALSE));
		}
	}
	wchar_t old_dir[MAX_PATH] = {};
	GetCurrentDirectoryW(MAX_PATH, old_dir);
	SetCurrentDirectoryW(places[1].c_str());

	struct row
	{
		const char *label;
		bool runtime_set;
	} rows[] = {{"runtime folder empty", true}, {"no runtime folder given", false}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		if (r.runtime_set) {
			use_runtime_folder(empty.path());
		} else {
			SetEnvironmentVariableA("PQ_RUNTIME_PATH", nullptr);
		}
		void *handle = api()->create(d3d.device, d3d.window);
		if (handle != nullptr) {
			// Only possible when another test registered a real runtime in
			// this prefix; the planted copies must still be unused.
			api()->destroy(handle);
		}
		for (const std::wstring &name : names) {
			HMODULE lib = GetModuleHandleW(name.c_str());
			wchar_t path[MAX_PATH] = {};
			if (lib != nullptr) {
				GetModuleFileNameW(lib, path, MAX_PATH);
			}
			for (const std::wstring &place : places) {
				EXPECT_NE(std::wstring(path).rfind(place, 0), 0u) << "planted library loaded";
			}
		}
		if (r.runtime_set) {
			EXPECT_EQ(status().rfind("Cannot load ParallumeDirectX.dll or its runtime dependencies", 0), 0u)
			    << status();
		}
	}
	SetCurrentDirectoryW(old_dir);
	for (const std::wstring &name : names) {
		DeleteFileW((places[0] + L"\\" + name).c_str());
	}
}

TEST(PqAdapterCreate, OutcomesOfTheSdkCalls)
{
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	sdk_standin sdk;
	ASSERT_TRUE(sdk.ready());
	pq_sdk_journal &journal = *sdk.journal;
	struct row
	{
		const char *label;
		const char *words;
		bool service_down; // the service's connection dead while creating
		bool created;
		const char *text;
		int contexts_left; // contexts created minus deleted afterwards
	} rows[] = {
	    {"created", "", false, true, "PQ weaver/context initialized; presentation not yet confirmed", 1},
	    {"no context", "no_context", false, false, "PQ runtime/service returned no context", 0},
	    {"service down", "", true, false, "PQ initialization exception: PQ service not available (stand-in)", 0},
	    {"vendor exception", "context_throws_other", false, false,
	     "PQ initialization threw a vendor/delay-load exception", 0},
	    {"weaver refused", "weaver_result=7", false, false, "PQ D3D12 weaver creation failed (SDK result 7)", 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		sdk.clear();
		sdk.script(r.words);
		if (r.service_down) {
			ASSERT_TRUE(sdk.service.command("dead"));
		}
		void *handle = api()->create(d3d.device, d3d.window);
		EXPECT_EQ(handle != nullptr, r.created);
		EXPECT_EQ(status(), r.text);
		EXPECT_EQ((int)journal.contexts_created - (int)journal.contexts_deleted, r.contexts_left);
		if (handle != nullptr) {
			EXPECT_EQ(journal.initialized, 1u);
			EXPECT_EQ(journal.latency_frames, 1u);
			EXPECT_EQ(journal.option, 1u);
			EXPECT_EQ(journal.gamma_in, 0u);
			EXPECT_EQ(journal.gamma_out, 0u);
			EXPECT_EQ(api()->destroy(handle), 1);
			EXPECT_EQ(journal.destroy_calls, 1u); // through the destroy interface
			EXPECT_EQ(journal.weavers_destroyed, 1u);
			EXPECT_EQ(journal.contexts_deleted, 1u);
		}
		EXPECT_EQ(journal.weavers_created, journal.weavers_destroyed);
		if (r.service_down) {
			ASSERT_TRUE(sdk.service.command("alive"));
		}
	}
}

TEST(PqAdapterWeave, RefusalsNeverReachTheWeaver)
{
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	sdk_standin sdk;
	ASSERT_TRUE(sdk.ready());
	pq_sdk_journal &journal = *sdk.journal;
	void *handle = api()->create(d3d.device, d3d.window);
	ASSERT_NE(handle, nullptr) << status();

	ID3D12Resource *pair = d3d.texture(128, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
	ID3D12Resource *single = d3d.texture(64, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
	ID3D12Resource *rgba = d3d.texture(128, 32, DXGI_FORMAT_R8G8B8A8_UNORM);
	ASSERT_TRUE(pair != nullptr && single != nullptr && rgba != nullptr);

	const char *extent = "PQ weave received incompatible host/list/texture extent or format";
	const char *input = "PQ input must be the app-owned BGRA8 full stereo pair";
	struct row
	{
		const char *label;
		bool handle, list;
		ID3D12Resource *input;
		uint32_t width, height, format;
		const char *text;
	} rows[] = {
	    {"no handle", false, true, pair, 64, 32, 87, extent},
	    {"no list", true, false, pair, 64, 32, 87, extent},
	    {"no input", true, true, nullptr, 64, 32, 87, extent},
	    {"width 63", true, true, pair, 63, 32, 87, extent},
	    {"height 31", true, true, pair, 64, 31, 87, extent},
	    {"width 0", true, true, pair, 0, 32, 87, extent},
	    {"format 28", true, true, pair, 64, 32, 28, extent},
	    {"input W x H", true, true, single, 64, 32, 87, input},
	    {"input RGBA", true, true, rgba, 64, 32, 87, input},
	    {"input 2W x 2H", true, true, pair, 64, 16, 87, input},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		EXPECT_EQ(api()->weave(r.handle ? handle : nullptr, r.list ? d3d.list : nullptr, r.input, r.width, r.height,
		                       r.format),
		          0);
		EXPECT_EQ(status(), r.text);
	}
	EXPECT_EQ(journal.weaves, 0u);
	EXPECT_EQ(journal.lens_enabled, 0u);

	// A good weave, twice: the weaver gets the pair, the output format, the
	// list and the W x H viewport; the lens goes on once.
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(api()->weave(handle, d3d.list, pair, 64, 32, 87), 1);
		EXPECT_EQ(status(), "PQ weave recorded; SDL presentation not yet confirmed");
	}
	EXPECT_EQ(journal.weaves, 2u);
	EXPECT_EQ(journal.input_width, 128u);
	EXPECT_EQ(journal.input_height, 32u);
	EXPECT_EQ(journal.input_format, 87u);
	EXPECT_EQ(journal.output_format, 87u);
	EXPECT_EQ(journal.command_list, (void *)d3d.list);
	EXPECT_EQ(journal.viewport_width, 64.0f);
	EXPECT_EQ(journal.viewport_height, 32.0f);
	EXPECT_EQ(journal.scissor_right, 64);
	EXPECT_EQ(journal.scissor_bottom, 32);
	EXPECT_EQ(journal.lens_enabled, 1u);

	EXPECT_EQ(api()->destroy(handle), 1);
	EXPECT_EQ(journal.lens_disabled, 1u);
	pair->Release();
	single->Release();
	rgba->Release();
}

// What the SDK throws while weaving stops at the adapter: the weave answers
// false with the thrown text, and the instance stays usable.
TEST(PqAdapterWeave, SdkExceptionsBecomeStatusTexts)
{
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	sdk_standin sdk;
	ASSERT_TRUE(sdk.ready());
	pq_sdk_journal &journal = *sdk.journal;
	ID3D12Resource *pair = d3d.texture(128, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
	ASSERT_NE(pair, nullptr);
	struct row
	{
		const char *words;
		int32_t woven;
		const char *text;
		uint32_t weaves;
	} rows[] = {
	    {"weave_throws", 0, "PQ weave exception: weave refused (stand-in)", 0},
	    {"lens_throws", 0, "PQ weave threw a vendor/delay-load exception", 0},
	    {"", 1, "PQ weave recorded; SDL presentation not yet confirmed", 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.words);
		sdk.clear();
		sdk.script("");
		void *handle = api()->create(d3d.device, d3d.window);
		ASSERT_NE(handle, nullptr) << status();
		sdk.script(r.words);
		EXPECT_EQ(api()->weave(handle, d3d.list, pair, 64, 32, 87), r.woven);
		EXPECT_EQ(status(), r.text);
		EXPECT_EQ(journal.weaves, r.weaves);
		sdk.script("");
		EXPECT_EQ(api()->weave(handle, d3d.list, pair, 64, 32, 87), 1) << status();
		EXPECT_EQ(api()->destroy(handle), 1);
		EXPECT_EQ(journal.weavers_destroyed, 1u);
	}
	pair->Release();
}

// The SDK libraries are bound once per process: however many instances come
// and go, the adapter holds one reference to each library.
TEST(PqAdapterCreate, SdkBoundOncePerProcess)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	{
		// Its own references go with it; the display library is left to the
		// adapter (one the host loaded first is pinned for the panel check).
		sdk_standin sdk({}, false);
		ASSERT_TRUE(sdk.ready());
		ID3D12Resource *pair = d3d.texture(128, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
		ASSERT_NE(pair, nullptr);
		for (int i = 0; i < 5; i++) {
			void *handle = api()->create(d3d.device, d3d.window);
			ASSERT_NE(handle, nullptr) << status();
			ASSERT_EQ(api()->weave(handle, d3d.list, pair, 64, 32, 87), 1) << status();
			ASSERT_EQ(api()->destroy(handle), 1);
		}
		pair->Release();
	}
	// Count the references by letting go of them one by one.
	for (const char *name : {"ParallumeCore.dll", "ParallumeDirectX.dll", "ParallumeDisplays.dll"}) {
		SCOPED_TRACE(name);
		int references = 0;
		for (HMODULE lib; (lib = GetModuleHandleA(name)) != nullptr && references < 100; references++) {
			FreeLibrary(lib);
		}
		EXPECT_EQ(references, 1);
	}
}

// An instance whose teardown failed is parked; every create is refused
// until destroy(NULL) retires it, even once the SDK would let go of it.
TEST(PqAdapterCreate, ParkedInstanceRefusesCreateUntilDestroyNull)
{
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	sdk_standin sdk;
	ASSERT_TRUE(sdk.ready());
	pq_sdk_journal &journal = *sdk.journal;
	struct row
	{
		const char *label;
		const char *second_words; // faults while the second create runs
		int32_t retired;          // destroy(NULL) after the refusal
	} rows[] = {
	    {"teardown would finish now", "", 1},
	    {"teardown still failing", "delete_throws=2", 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		sdk.clear();
		sdk.script("weaver_result=7,delete_throws=1");
		EXPECT_EQ(api()->create(d3d.device, d3d.window), nullptr);
		EXPECT_EQ(status(), "PQ D3D12 weaver creation failed (SDK result 7)");
		EXPECT_EQ(journal.contexts_deleted, 0u); // parked

		sdk.script(r.second_words);
		EXPECT_EQ(api()->create(d3d.device, d3d.window), nullptr);
		EXPECT_EQ(status(), "Prior PQ factory teardown is still pending");
		EXPECT_EQ(journal.contexts_created, 1u); // the SDK was not asked again
		EXPECT_EQ(journal.contexts_deleted, 0u); // nor the parked one retired

		EXPECT_EQ(api()->destroy(nullptr), r.retired);
		if (r.retired == 0) {
			EXPECT_EQ(api()->create(d3d.device, d3d.window), nullptr);
			EXPECT_EQ(status(), "Prior PQ factory teardown is still pending");
			sdk.script("");
			EXPECT_EQ(api()->destroy(nullptr), 1);
		}
		EXPECT_EQ(journal.contexts_deleted, 1u);
		void *handle = api()->create(d3d.device, d3d.window);
		EXPECT_NE(handle, nullptr) << status();
		EXPECT_EQ(status(), "PQ weaver/context initialized; presentation not yet confirmed");
		EXPECT_EQ(api()->destroy(handle), 1);
		EXPECT_EQ(api()->destroy(nullptr), 1);
		EXPECT_EQ(journal.contexts_created, journal.contexts_deleted);
	}
}

// The host loaded the display library, the adapter checked the panel with
// it, and the host let the library go: the adapter keeps it, and the next
// create still checks the panel (before, it called into the unloaded
// library).
TEST(PqAdapterCreate, PanelCheckOutlivesTheHostsDisplayLibrary)
{
	if (hvn_test::in_fresh_process({})) {
		return;
	}
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	{
		sdk_standin host_loaded; // loads ParallumeDisplays.dll, frees it when it goes
		ASSERT_TRUE(host_loaded.ready());
		void *handle = api()->create(d3d.device, d3d.window);
		ASSERT_NE(handle, nullptr) << status();
		EXPECT_EQ(api()->destroy(handle), 1); // never woven: the adapter bound no lens
	}
	sdk_standin sdk({}, false);
	ASSERT_TRUE(sdk.ready());
	sdk.script("display_invalid");
	EXPECT_EQ(api()->create(d3d.device, d3d.window), nullptr);
	EXPECT_EQ(status(), "PQ service reports no active compatible display");
	EXPECT_EQ(sdk.journal->contexts_created, sdk.journal->contexts_deleted);
}

// The display manager is looked up once per process, in an already loaded
// display library: each case runs in a process that loaded it first, with
// the service's panel where the row puts it.
TEST(PqAdapterCreate, PanelCheckAgainstTheServicesDisplay)
{
	struct row
	{
		const char *label;
		std::vector<std::string> service_options;
		const char *words;
		bool created;
		const char *text;
	} rows[] = {
	    {"panel on the window's monitor", {}, "", true, "PQ weaver/context initialized; presentation not yet confirmed"},
	    {"display not valid", {}, "display_invalid", false, "PQ service reports no active compatible display"},
	    {"panel off the desktop",
	     {"--rect", "100000,100000,101000,101000"},
	     "",
	     false,
	     "Game window is not on the runtime's active PQ panel"},
	};
	// The parent runs every row in a process of its own; the child finds its
	// row by the label it was given.
	bool parent = false;
	for (const row &r : rows) {
		if (!hvn_test::in_fresh_process({{"HVN_PQ_ADAPTER_PANEL_ROW", std::string(r.label)}})) {
			break;
		}
		parent = true;
	}
	if (parent) {
		return;
	}
	char label[256] = {};
	GetEnvironmentVariableA("HVN_PQ_ADAPTER_PANEL_ROW", label, sizeof(label));
	const row *r = nullptr;
	for (const row &candidate : rows) {
		if (std::string(candidate.label) == label) {
			r = &candidate;
		}
	}
	ASSERT_NE(r, nullptr) << label;
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	sdk_standin sdk(r->service_options);
	ASSERT_TRUE(sdk.ready());
	sdk.script(r->words);
	void *handle = api()->create(d3d.device, d3d.window);
	EXPECT_EQ(handle != nullptr, r->created);
	EXPECT_EQ(status(), r->text);
	if (handle != nullptr) {
		EXPECT_EQ(api()->destroy(handle), 1);
	}
	EXPECT_EQ(sdk.journal->contexts_created, sdk.journal->contexts_deleted);
}

} // namespace
