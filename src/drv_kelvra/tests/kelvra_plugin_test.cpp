// The built plug-in Halvorn-KelvraPQ.dll as the runtime loads it: its
// negotiation and table, and the runtime's own plug-in loader finding it
// through a registration in the test prefix, negotiating and probing it:
// accepted through the runtime probe while the service stand-in runs (no
// monitor of the test display is the maker's), declined with its line
// without it; the head device then carries the stand-in's panel.

#include "child_process.h"
#include "kelvra_child_check.h"
#include "dp_registration.h"
#include "pq_standin_control.h"
#include "target_plugin.h"

#include "kvb_device.h"
#include "kvb_plugin.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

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

const std::vector<hvn_test::child_scenario> scenarios = {
    {"accepted", child_accepted},
    {"declined", child_declined},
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
