// The PQ adapter module against a scripted fake of the maker's SDK
// (fake_parallume.h, built with the Microsoft C++ ABI as the SDK is), with
// vkd3d's D3D12 device for the weave's resources.
//
// Not testable here: a panel cloned to a second output and a window dragged
// to another monitor (Wine under Xvfb has one monitor and no duplicate mode).
#include "glimvex_kelvra_pq.h"

#include "child_process.h"
#include "fake_parallume.h"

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

// Points the adapter at a runtime folder and scripts the fake SDK.
void
use_runtime_folder(const std::string &folder)
{
	SetEnvironmentVariableA("PQ_RUNTIME_PATH", (folder + "\\KelvraPQ_runtime.dll").c_str());
}

void
script(const char *words)
{
	SetEnvironmentVariableA("HVN_FAKE_PARALLUME", words);
}

std::string
fake_folder()
{
	std::string folder = HVN_FAKE_PARALLUME_DIR;
	for (char &c : folder) {
		if (c == '/') {
			c = '\\';
		}
	}
	// The build folder is a Unix path; Wine maps it under Z:.
	return folder[0] == '\\' ? "Z:" + folder : folder;
}

// The fake library's call counters (the same module the adapter binds).
fake_parallume_state *
fake_state(const wchar_t *library)
{
	std::wstring path = hvn_test::widen(fake_folder()) + L"\\" + library;
	HMODULE lib = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
	if (lib == nullptr) {
		return nullptr;
	}
	auto get = reinterpret_cast<fake_parallume_state_fn>(
	    reinterpret_cast<void *>(GetProcAddress(lib, "fake_parallume_state")));
	return get != nullptr ? get() : nullptr;
}

struct d3d12_fixture
{
	ID3D12Device *device = nullptr;
	ID3D12CommandAllocator *allocator = nullptr;
	ID3D12GraphicsCommandList *list = nullptr;
	HWND window = nullptr;

	d3d12_fixture()
	{
		if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_PPV_ARGS(&device)))) {
			return;
		}
		device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_PPV_ARGS(&allocator));
		if (allocator != nullptr) {
			device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr, IID_PPV_ARGS(&list));
		}
		window = CreateWindowExW(0, L"STATIC", L"PQ adapter test", WS_POPUP, 0, 0, 64, 32, nullptr, nullptr,
		                         nullptr, nullptr);
	}
	~d3d12_fixture()
	{
		if (window != nullptr) {
			DestroyWindow(window);
		}
		if (list != nullptr) {
			list->Release();
		}
		if (allocator != nullptr) {
			allocator->Release();
		}
		if (device != nullptr) {
			device->Release();
		}
	}
	bool
	ready() const
	{
		return device != nullptr && list != nullptr && window != nullptr;
	}

	// A committed 2D texture; released by the caller.
	ID3D12Resource *
	texture(uint32_t width, uint32_t height, DXGI_FORMAT format) const
	{
		D3D12_HEAP_PROPERTIES heap = {};
		heap.Type = D3D12_HEAP_TYPE_DEFAULT;
		D3D12_RESOURCE_DESC desc = {};
		desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
		desc.Width = width;
		desc.Height = height;
		desc.DepthOrArraySize = 1;
		desc.MipLevels = 1;
		desc.Format = format;
		desc.SampleDesc.Count = 1;
		ID3D12Resource *resource = nullptr;
		device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
		                                IID_PPV_ARGS(&resource));
		return resource;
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
	use_runtime_folder(fake_folder());
	script("");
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
		std::vector<std::wstring> present; // copied from the fake into the runtime folder
		const char *text;
	} rows[] = {
	    {"empty folder", {}, "Cannot load ParallumeDirectX.dll or its runtime dependencies (Windows error "},
	    {"DirectX only", {L"ParallumeDirectX.dll"}, "Cannot load ParallumeCore.dll or its runtime dependencies (Windows error "},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		hvn_test::temp_folder folder("pq-sdk");
		for (const std::wstring &name : r.present) {
			ASSERT_TRUE(CopyFileW((hvn_test::widen(fake_folder()) + L"\\" + name).c_str(),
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
			ASSERT_TRUE(CopyFileW((hvn_test::widen(fake_folder()) + L"\\" + name).c_str(),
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
	use_runtime_folder(fake_folder());
	fake_parallume_state *core = fake_state(L"ParallumeCore.dll");
	fake_parallume_state *dx = fake_state(L"ParallumeDirectX.dll");
	ASSERT_NE(core, nullptr);
	ASSERT_NE(dx, nullptr);
	struct row
	{
		const char *words;
		bool created;
		const char *text;
		int contexts_left; // contexts created minus deleted afterwards
	} rows[] = {
	    {"", true, "PQ weaver/context initialized; presentation not yet confirmed", 1},
	    {"no_context", false, "PQ runtime/service returned no context", 0},
	    {"context_throws", false, "PQ initialization exception: fake service down", 0},
	    {"context_throws_other", false, "PQ initialization threw a vendor/delay-load exception", 0},
	    {"weaver_result=7", false, "PQ D3D12 weaver creation failed (SDK result 7)", 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.words);
		*core = {};
		*dx = {};
		script(r.words);
		void *handle = api()->create(d3d.device, d3d.window);
		EXPECT_EQ(handle != nullptr, r.created);
		EXPECT_EQ(status(), r.text);
		EXPECT_EQ((int)core->contexts_created - (int)core->contexts_deleted, r.contexts_left);
		if (handle != nullptr) {
			EXPECT_EQ(core->initialized, 1u);
			EXPECT_EQ(dx->latency_frames, 1u);
			EXPECT_TRUE(dx->slot2);
			EXPECT_FALSE(dx->gamma_in);
			EXPECT_FALSE(dx->gamma_out);
			EXPECT_EQ(api()->destroy(handle), 1);
			EXPECT_EQ(dx->destroy_calls, 1u); // through the destroy interface
			EXPECT_EQ(dx->weavers_destroyed, 1u);
			EXPECT_EQ(core->contexts_deleted, 1u);
		}
	}
	script("");
}

TEST(PqAdapterWeave, RefusalsNeverReachTheWeaver)
{
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	use_runtime_folder(fake_folder());
	script("");
	fake_parallume_state *dx = fake_state(L"ParallumeDirectX.dll");
	fake_parallume_state *displays = fake_state(L"ParallumeDisplays.dll");
	ASSERT_NE(dx, nullptr);
	ASSERT_NE(displays, nullptr);
	*dx = {};
	*displays = {};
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
	EXPECT_EQ(dx->weaves, 0u);
	EXPECT_EQ(displays->lens_enabled, 0u);

	// A good weave, twice: the weaver gets the pair, the output format, the
	// list and the W x H viewport; the lens goes on once.
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(api()->weave(handle, d3d.list, pair, 64, 32, 87), 1);
		EXPECT_EQ(status(), "PQ weave recorded; SDL presentation not yet confirmed");
	}
	EXPECT_EQ(dx->weaves, 2u);
	EXPECT_EQ(dx->input_width, 128u);
	EXPECT_EQ(dx->input_height, 32u);
	EXPECT_EQ(dx->input_format, 87u);
	EXPECT_EQ(dx->output_format, 87u);
	EXPECT_EQ(dx->command_list, (void *)d3d.list);
	EXPECT_EQ(dx->viewport_width, 64.0f);
	EXPECT_EQ(dx->viewport_height, 32.0f);
	EXPECT_EQ(dx->scissor_right, 64);
	EXPECT_EQ(dx->scissor_bottom, 32);
	EXPECT_EQ(displays->lens_enabled, 1u);

	EXPECT_EQ(api()->destroy(handle), 1);
	EXPECT_EQ(displays->lens_disabled, 1u);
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
	use_runtime_folder(fake_folder());
	fake_parallume_state *dx = fake_state(L"ParallumeDirectX.dll");
	fake_parallume_state *displays = fake_state(L"ParallumeDisplays.dll");
	ASSERT_TRUE(dx != nullptr && displays != nullptr);
	ID3D12Resource *pair = d3d.texture(128, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
	ASSERT_NE(pair, nullptr);
	struct row
	{
		const char *words;
		int32_t woven;
		const char *text;
		uint32_t weaves;
	} rows[] = {
	    {"weave_throws", 0, "PQ weave exception: fake weave refused", 0},
	    {"lens_throws", 0, "PQ weave threw a vendor/delay-load exception", 0},
	    {"", 1, "PQ weave recorded; SDL presentation not yet confirmed", 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.words);
		*dx = {};
		*displays = {};
		script("");
		void *handle = api()->create(d3d.device, d3d.window);
		ASSERT_NE(handle, nullptr) << status();
		script(r.words);
		EXPECT_EQ(api()->weave(handle, d3d.list, pair, 64, 32, 87), r.woven);
		EXPECT_EQ(status(), r.text);
		EXPECT_EQ(dx->weaves, r.weaves);
		script("");
		EXPECT_EQ(api()->weave(handle, d3d.list, pair, 64, 32, 87), 1) << status();
		EXPECT_EQ(api()->destroy(handle), 1);
		EXPECT_EQ(dx->weavers_destroyed, 1u);
	}
	pair->Release();
}

// The SDK libraries are bound once per process: however many instances come
// and go, the adapter holds one reference to each library.
TEST(PqAdapterCreate, SdkBoundOncePerProcess)
{
	if (hvn_test::in_fresh_process({{"HVN_FAKE_PARALLUME", std::string("")}})) {
		return;
	}
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	use_runtime_folder(fake_folder());
	ID3D12Resource *pair = d3d.texture(128, 32, DXGI_FORMAT_B8G8R8A8_UNORM);
	ASSERT_NE(pair, nullptr);
	for (int i = 0; i < 5; i++) {
		void *handle = api()->create(d3d.device, d3d.window);
		ASSERT_NE(handle, nullptr) << status();
		ASSERT_EQ(api()->weave(handle, d3d.list, pair, 64, 32, 87), 1) << status();
		ASSERT_EQ(api()->destroy(handle), 1);
	}
	pair->Release();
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

// An instance whose teardown failed is parked; the next create retires it
// when it can, and refuses only while the teardown still cannot finish.
TEST(PqAdapterCreate, ParkedInstanceIsRetiredByTheNextCreate)
{
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	use_runtime_folder(fake_folder());
	fake_parallume_state *core = fake_state(L"ParallumeCore.dll");
	ASSERT_NE(core, nullptr);
	struct row
	{
		const char *label;
		const char *second_words; // script while the second create runs
		bool second_created;
		const char *second_text;
	} rows[] = {
	    {"teardown finishes", "", true, "PQ weaver/context initialized; presentation not yet confirmed"},
	    {"teardown still failing", "delete_throws=2", false, "Prior PQ factory teardown is still pending"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		*core = {};
		script("weaver_result=7,delete_throws=1");
		EXPECT_EQ(api()->create(d3d.device, d3d.window), nullptr);
		EXPECT_EQ(status(), "PQ D3D12 weaver creation failed (SDK result 7)");
		EXPECT_EQ(core->contexts_deleted, 0u); // parked

		script(r.second_words);
		void *handle = api()->create(d3d.device, d3d.window);
		EXPECT_EQ(handle != nullptr, r.second_created);
		EXPECT_EQ(status(), r.second_text);
		if (handle != nullptr) {
			EXPECT_EQ(core->contexts_deleted, 1u); // the parked one
			EXPECT_EQ(api()->destroy(handle), 1);
		} else {
			// The host's destroy(NULL) finishes it once the SDK lets go.
			EXPECT_EQ(api()->destroy(nullptr), 1);
			EXPECT_EQ(core->contexts_deleted, 1u);
		}
		EXPECT_EQ(api()->destroy(nullptr), 1);
	}
	script("");
}

// The display manager is looked up once per process, in an already loaded
// display library: each case runs in a process that loaded it first.
TEST(PqAdapterCreate, PanelCheckAgainstTheServicesDisplay)
{
	struct row
	{
		const char *words;
		bool created;
		const char *text;
	} rows[] = {
	    {"", true, "PQ weaver/context initialized; presentation not yet confirmed"},
	    {"display_invalid", false, "PQ service reports no active compatible display"},
	    {"display_offscreen", false, "Game window is not on the runtime's active PQ panel"},
	};
	// The parent runs every row in a process of its own; the child finds its
	// row by the script it was given.
	bool parent = false;
	for (const row &r : rows) {
		if (!hvn_test::in_fresh_process({{"HVN_FAKE_PARALLUME", std::string(r.words)}})) {
			break;
		}
		parent = true;
	}
	if (parent) {
		return;
	}
	char words[256] = {};
	GetEnvironmentVariableA("HVN_FAKE_PARALLUME", words, sizeof(words));
	const row *r = nullptr;
	for (const row &candidate : rows) {
		if (std::string(candidate.words) == words) {
			r = &candidate;
		}
	}
	ASSERT_NE(r, nullptr) << words;
	d3d12_fixture d3d;
	ASSERT_TRUE(d3d.ready());
	use_runtime_folder(fake_folder());
	fake_parallume_state *core = fake_state(L"ParallumeCore.dll");
	ASSERT_NE(fake_state(L"ParallumeDisplays.dll"), nullptr);
	ASSERT_NE(core, nullptr);
	void *handle = api()->create(d3d.device, d3d.window);
	EXPECT_EQ(handle != nullptr, r->created);
	EXPECT_EQ(status(), r->text);
	if (handle != nullptr) {
		EXPECT_EQ(api()->destroy(handle), 1);
	}
	EXPECT_EQ(core->contexts_created, core->contexts_deleted);
}

} // namespace
