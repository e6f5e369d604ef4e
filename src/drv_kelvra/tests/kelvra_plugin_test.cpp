// The built plug-in Halvorn-KelvraPQ.dll as the runtime loads it: its
// negotiation and table, and the runtime's own plug-in loader finding it
// through a registration in the test prefix, negotiating and probing it:
// accepted through the runtime probe while the service stand-in runs (no
// monitor of the test display is the maker's), declined with its line
// without it; the head device then carries the stand-in's panel. Its DXGI
// factory is the runtime library's (bound to the running copy's export),
// and without a runtime library beside it the plug-in does not load.

#include "child_process.h"
#include "kelvra_child_check.h"
#include "dp_registration.h"
#include "pq_standin_control.h"
#include "target_plugin.h"

#include "kvb_device.h"
#include "kvb_plugin.h"

#include <windows.h>
#include <dxgi1_2.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {


// Discovery runs once per process: each case is a child with its own root.
const kvb_plugin_iface *
discover(std::unique_ptr<hvn_test::dp_registration> &registration)
{
	const std::wstring root =
	    L"Software\\Halvorn\\Tests\\KelvraDisplayProcessors_" + std::to_wstring(GetCurrentProcessId());
	hvn_test::dp_registration_values values;
	values.id = L"kelvra-pq";
	values.binary = hvn_test::beside_executable(L"Halvorn-KelvraPQ.dll");
	values.display_name = L"Halvorn Kelvra PQ";
	values.vendor = L"Kelvra Inc.";
	values.probe_order = 10;
	registration = std::make_unique<hvn_test::dp_registration>(root, values, true);
	CHILD_CHECK(registration->ok(), "%s", registration->error().c_str());
	target_plugin_set_registry_root_for_tests(root.c_str());
	return target_plugin_get_active();
}

int
child_accepted()
{
	hvn_test::pq_standin_installation install;
	hvn_test::pq_standin_service service({"--count", "1", "--rect", "-2560,0,0,1440", "--size-cm", "59.6,33.5",
	                                      "--view", "1280,720", "--viewing-mm", "0,20,650"});
	CHILD_CHECK(install.ok() && service.ok(), "stand-ins");
	std::unique_ptr<hvn_test::dp_registration> registration;
	const kvb_plugin_iface *active = discover(registration);
	CHILD_CHECK(active != nullptr, "the loader did not accept the plug-in");
	if (active == nullptr) {
		return g_failures;
	}
	CHILD_CHECK(strcmp(active->id, "kelvra-pq") == 0, "id %s", active->id);
	CHILD_CHECK(target_plugin_get_active_context() == nullptr, "context");

	kvb_device *head = nullptr;
	CHILD_CHECK(kvb_plugin_create_device(active, &head) == 0 && head != nullptr, "head device");
	if (head == nullptr) {
		return g_failures;
	}
	CHILD_CHECK(head->hmd->screens[0].width_pixels == 2560 && head->hmd->screens[0].height_pixels == 1440,
	            "panel %ux%u", head->hmd->screens[0].width_pixels, head->hmd->screens[0].height_pixels);
	CHILD_CHECK(head->rendering_modes[1].view_scale_x == 0.5f && head->rendering_modes[1].view_scale_y == 0.5f,
	            "scale %f x %f", head->rendering_modes[1].view_scale_x, head->rendering_modes[1].view_scale_y);
	kvb_space_relation rel = {};
	head->get_tracked_pose(head, 5, 0, &rel);
	CHILD_CHECK(std::fabs(rel.pose.position.z + 0.65f) < 1e-5f, "nominal Z %f", rel.pose.position.z);

	kvb_plugin_display_info info = {};
	info.size = sizeof(info);
	CHILD_CHECK(kvb_plugin_get_display_info(active, nullptr, head, &info), "display info");
	CHILD_CHECK(std::fabs(info.display_width_m - 0.596f) < 1e-5f && std::fabs(info.display_height_m - 0.335f) < 1e-5f,
	            "size %f x %f", info.display_width_m, info.display_height_m);
	CHILD_CHECK(std::fabs(info.nominal_viewer_y_m - 0.02f) < 1e-5f && std::fabs(info.nominal_viewer_z_m - 0.65f) < 1e-5f,
	            "viewer %f %f", info.nominal_viewer_y_m, info.nominal_viewer_z_m);
	CHILD_CHECK(info.panel_width_pixels == 2560 && info.supported_eye_tracking_modes == 1, "info");
	head->destroy(head);
	target_plugin_set_registry_root_for_tests(nullptr);
	return g_failures;
}

int
child_declined()
{
	std::unique_ptr<hvn_test::dp_registration> registration;
	const kvb_plugin_iface *active = discover(registration);
	CHILD_CHECK(active == nullptr, "accepted without the maker's SDK");
	target_plugin_set_registry_root_for_tests(nullptr);
	return g_failures;
}

// One function a loaded module imports by name and the address the loader
// bound it to.
struct bound_import
{
	std::string dll;
	std::string name;
	void *address;
};

// Every by-name import of a loaded module, read from its import directory.
std::vector<bound_import>
imports_of(HMODULE module)
{
	std::vector<bound_import> out;
	auto *base = reinterpret_cast<const BYTE *>(module);
	auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
	auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
	const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
	if (dir.VirtualAddress == 0) {
		return out;
	}
	for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name != 0; d++) {
		const char *dll = reinterpret_cast<const char *>(base + d->Name);
		auto *names = reinterpret_cast<const IMAGE_THUNK_DATA64 *>(
		    base + (d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk));
		auto *bound = reinterpret_cast<const IMAGE_THUNK_DATA64 *>(base + d->FirstThunk);
		for (; names->u1.AddressOfData != 0; names++, bound++) {
			if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) {
				continue;
			}
			auto *by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
			out.push_back({dll, reinterpret_cast<const char *>(by_name->Name),
			               reinterpret_cast<void *>(static_cast<uintptr_t>(bound->u1.Function))});
		}
	}
	return out;
}

const bound_import *
find_import(const std::vector<bound_import> &imports, const char *name)
{
	for (const auto &i : imports) {
		if (i.name == name) {
			return &i;
		}
	}
	return nullptr;
}

using dxgi_factory_fn = long (*)(const GUID *, void **);

// The plug-in's imports from the runtime library are bound to the exports of
// the copy runtime (loaded), its DXGI factory among them, and it imports no
// way to make a factory of its own.
void
check_bound_to(HMODULE plugin, HMODULE runtime)
{
	const std::vector<bound_import> imports = imports_of(plugin);
	for (const char *name : {"u_log", "d3d_dxgi_factory"}) {
		const bound_import *i = find_import(imports, name);
		CHILD_CHECK(i != nullptr, "the plug-in does not import %s", name);
		if (i == nullptr) {
			continue;
		}
		CHILD_CHECK(_stricmp(i->dll.c_str(), "HalvornClient.dll") == 0, "%s from %s", name, i->dll.c_str());
		void *exported = reinterpret_cast<void *>(GetProcAddress(runtime, name));
		CHILD_CHECK(exported != nullptr && i->address == exported, "%s bound to %p, the runtime's is %p", name,
		            i->address, exported);
	}
	for (const char *maker : {"CreateDXGIFactory", "CreateDXGIFactory1", "CreateDXGIFactory2"}) {
		const bound_import *i = find_import(imports, maker);
		CHILD_CHECK(i == nullptr, "the plug-in imports %s from %s", maker, i->dll.c_str());
	}
}

// Loaded beside the runtime, as the host loads it: the factory the plug-in
// reaches through its import is the very object the runtime hands its own
// modules, interface for interface.
int
child_factory_is_the_runtimes()
{
	HMODULE plugin = LoadLibraryExW(hvn_test::beside_executable(L"Halvorn-KelvraPQ.dll").c_str(), nullptr,
	                                LOAD_WITH_ALTERED_SEARCH_PATH);
	HMODULE runtime = GetModuleHandleW(L"HalvornClient.dll");
	CHILD_CHECK(plugin != nullptr && runtime != nullptr, "load (%lu)", GetLastError());
	if (plugin == nullptr || runtime == nullptr) {
		return g_failures;
	}
	check_bound_to(plugin, runtime);
	const bound_import *import = find_import(imports_of(plugin), "d3d_dxgi_factory");
	auto runtime_factory =
	    reinterpret_cast<dxgi_factory_fn>(reinterpret_cast<void *>(GetProcAddress(runtime, "d3d_dxgi_factory")));
	if (import == nullptr || runtime_factory == nullptr) {
		return g_failures;
	}
	auto plugin_factory = reinterpret_cast<dxgi_factory_fn>(import->address);
	const struct
	{
		const char *label;
		const GUID *iid;
	} iids[] = {
	    {"IDXGIFactory", &__uuidof(IDXGIFactory)},
	    {"IDXGIFactory1", &__uuidof(IDXGIFactory1)},
	    {"IDXGIFactory2", &__uuidof(IDXGIFactory2)},
	};
	for (const auto &row : iids) {
		IUnknown *from_plugin = nullptr;
		IUnknown *from_runtime = nullptr;
		const long plugin_hr = plugin_factory(row.iid, reinterpret_cast<void **>(&from_plugin));
		const long runtime_hr = runtime_factory(row.iid, reinterpret_cast<void **>(&from_runtime));
		CHILD_CHECK(plugin_hr == S_OK && runtime_hr == S_OK, "%s: 0x%08lx / 0x%08lx", row.label,
		            (unsigned long)plugin_hr, (unsigned long)runtime_hr);
		CHILD_CHECK(from_plugin != nullptr && from_plugin == from_runtime, "%s: the plug-in's %p, the runtime's %p",
		            row.label, (void *)from_plugin, (void *)from_runtime);
		if (from_plugin != nullptr) {
			from_plugin->Release();
		}
		if (from_runtime != nullptr) {
			from_runtime->Release();
		}
	}
	return g_failures;
}

// The folder of the plug-in alone, one per parent test process.
std::wstring
alone_folder(unsigned long parent)
{
	wchar_t temp[MAX_PATH];
	const DWORD n = GetTempPathW(MAX_PATH, temp);
	return std::wstring(n > 0 && n < MAX_PATH ? temp : L".\\") + L"kelvra_alone_" + std::to_wstring(parent);
}

// Copies the build's file into folder; false when it could not.
bool
copy_beside(const std::wstring &folder, const wchar_t *file)
{
	return CopyFileW(hvn_test::beside_executable(file).c_str(), (folder + L"\\" + file).c_str(), FALSE) != 0;
}

// Outside the runtime (a tool's own folder with only the plug-in in it) the
// plug-in does not load, as its other runtime imports decide: it never runs
// with a factory of its own. With a runtime library put beside it, it loads
// and binds to that copy.
int
child_without_runtime()
{
	const wchar_t *parent = _wgetenv(L"HVN_TEST_ALONE_PARENT");
	const std::wstring folder = alone_folder(parent != nullptr ? wcstoul(parent, nullptr, 10) : GetCurrentProcessId());
	CHILD_CHECK(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS, "folder");
	const std::wstring plugin_path = folder + L"\\Halvorn-KelvraPQ.dll";
	CHILD_CHECK(copy_beside(folder, L"Halvorn-KelvraPQ.dll"), "copy the plug-in (%lu)", GetLastError());
	const DWORD search = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
	const struct
	{
		const char *label;
		bool runtime_beside;
	} rows[] = {{"alone", false}, {"with a runtime library beside it", true}};
	for (const auto &row : rows) {
		if (row.runtime_beside) {
			CHILD_CHECK(copy_beside(folder, L"HalvornClient.dll"), "%s: copy the runtime (%lu)", row.label,
			            GetLastError());
		}
		SetLastError(0);
		HMODULE plugin = LoadLibraryExW(plugin_path.c_str(), nullptr, search);
		const DWORD error = GetLastError();
		HMODULE runtime = GetModuleHandleW(L"HalvornClient.dll");
		if (!row.runtime_beside) {
			CHILD_CHECK(plugin == nullptr && error == ERROR_MOD_NOT_FOUND, "%s: loaded %p (error %lu)", row.label,
			            (void *)plugin, error);
			CHILD_CHECK(runtime == nullptr, "%s: a runtime library came from elsewhere", row.label);
			continue;
		}
		CHILD_CHECK(plugin != nullptr && runtime != nullptr, "%s: load (error %lu)", row.label, error);
		if (plugin != nullptr && runtime != nullptr) {
			wchar_t runtime_path[MAX_PATH];
			const DWORD len = GetModuleFileNameW(runtime, runtime_path, MAX_PATH);
			CHILD_CHECK(len > 0 && _wcsicmp(runtime_path, (folder + L"\\HalvornClient.dll").c_str()) == 0,
			            "%s: the runtime library came from %ls", row.label, runtime_path);
			check_bound_to(plugin, runtime);
		}
		if (plugin != nullptr) {
			FreeLibrary(plugin);
		}
	}
	// The copies are mapped until the process ends: the parent removes them.
	return g_failures;
}

const std::vector<hvn_test::child_scenario> scenarios = {
    {"accepted", child_accepted},
    {"declined", child_declined},
    {"factory_is_the_runtimes", child_factory_is_the_runtimes},
    {"without_runtime", child_without_runtime},
};

} // namespace

int
main(int argc, char **argv)
{
	return hvn_test::test_main(argc, argv, scenarios);
}

TEST(KelvraPluginDll, NegotiatesOnlyVersion5)
{
	HMODULE dll = LoadLibraryExW(L"Halvorn-KelvraPQ.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
	ASSERT_NE(dll, nullptr) << GetLastError();
	auto negotiate = (kvb_plugin_negotiate_fn)(void *)GetProcAddress(dll, KVB_PLUGIN_NEGOTIATE_NAME);
	ASSERT_NE(negotiate, nullptr);
	const struct
	{
		uint32_t runtime_version;
		int32_t result;
		bool table;
	} cases[] = {{4, -17, false}, {5, 0, true}, {6, -17, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.runtime_version);
		const kvb_plugin_iface *iface = reinterpret_cast<const kvb_plugin_iface *>(1);
		uint32_t version = 0;
		EXPECT_EQ(negotiate(c.runtime_version, nullptr, &iface, &version), c.result);
		EXPECT_EQ(version, 5u) << "the plug-in always reports its own version";
		EXPECT_EQ(iface != nullptr, c.table);
		if (iface == nullptr || !c.table) {
			continue;
		}
		EXPECT_EQ(iface->struct_size, 136u);
		EXPECT_STREQ(iface->id, "kelvra-pq");
		EXPECT_STREQ(iface->name, "Halvorn Kelvra PQ");
		EXPECT_STREQ(iface->vendor, "Kelvra Inc.");
		EXPECT_STREQ(iface->version, "v2.7.6");
		EXPECT_NE(iface->probe, nullptr);
		EXPECT_NE(iface->create_device, nullptr);
		EXPECT_EQ(iface->reserved_factory, nullptr);
		EXPECT_NE(iface->shutdown, nullptr);
		EXPECT_NE(iface->get_display_info, nullptr);
		EXPECT_NE(iface->set_pose_source_device, nullptr);
		EXPECT_NE(iface->probe_displays, nullptr);
		EXPECT_EQ(iface->vk_bundle_abi_size, 2112u);
		EXPECT_EQ(iface->vk_bundle_fn_table_offset, 720u);
		// A D3D11 or D3D12 processor without a device is refused and
		// leaves no processor.
		kvb_display_processor_d3d11 *dp = reinterpret_cast<kvb_display_processor_d3d11 *>(1);
		EXPECT_NE(iface->create_dp_d3d11(nullptr, nullptr, nullptr, &dp), 0);
		EXPECT_EQ(dp, nullptr);
		kvb_display_processor_d3d12 *dp12 = reinterpret_cast<kvb_display_processor_d3d12 *>(1);
		EXPECT_NE(iface->create_dp_d3d12(nullptr, nullptr, nullptr, &dp12), 0);
		EXPECT_EQ(dp12, nullptr);
	}
	FreeLibrary(dll);
}

TEST(KelvraPluginDll, TheRuntimesLoaderAcceptsItThroughTheRuntimeProbe)
{
	const hvn_test::child_result r = hvn_test::run_child("accepted", {{"PQ_RUNTIME_PATH", std::nullopt}});
	EXPECT_EQ(r.exit_code, 0) << r.out << "\n--- stderr:\n" << r.err;
	EXPECT_NE(r.err.find("kelvra_plugin: PQ runtime confirms an active PQ display — binding"), std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("(geometry from PQ probe cache)"), std::string::npos) << r.err;
}

TEST(KelvraPluginDll, TheRuntimesLoaderDeclinesItWithoutTheSdk)
{
	const hvn_test::child_result r = hvn_test::run_child("declined", {{"PQ_RUNTIME_PATH", std::nullopt}});
	EXPECT_EQ(r.exit_code, 0) << r.out << "\n--- stderr:\n" << r.err;
	EXPECT_NE(r.err.find("kelvra_plugin: probe declined — sdk=0 service=0"), std::string::npos) << r.err;
}

TEST(KelvraPluginDll, ItsDxgiFactoryIsTheRuntimes)
{
	const hvn_test::child_result r = hvn_test::run_child("factory_is_the_runtimes", {});
	EXPECT_EQ(r.exit_code, 0) << r.out << "\n--- stderr:\n" << r.err;
}

TEST(KelvraPluginDll, DoesNotLoadWithoutTheRuntimeLibrary)
{
	const unsigned long parent = GetCurrentProcessId();
	const hvn_test::child_result r =
	    hvn_test::run_child("without_runtime", {{"HVN_TEST_ALONE_PARENT", std::to_string(parent)}});
	EXPECT_EQ(r.exit_code, 0) << r.out << "\n--- stderr:\n" << r.err;
	const std::wstring folder = alone_folder(parent);
	for (const wchar_t *file : {L"\\Halvorn-KelvraPQ.dll", L"\\HalvornClient.dll"}) {
		DeleteFileW((folder + file).c_str());
	}
	RemoveDirectoryW(folder.c_str());
}
