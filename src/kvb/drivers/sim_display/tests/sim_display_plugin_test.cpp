// The built plug-in Halvorn-DorEvodova.dll, loaded as the runtime loads it:
// negotiation, the table, probe, the head device, display information and
// monitor claims; and the runtime's own plug-in loader finding and
// negotiating it through a registration in the test prefix.

#include "dp_registration.h"
#include "target_plugin.h"

#include "kvb_device.h"
#include "kvb_plugin.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Loads the built plug-in library from beside the test executable and drives it the way the
// runtime does: version negotiation, the version-5 function table, probe, monitor claims, the head
// device and its display information. The fixture's SetUp loads the library and resolves its
// exported negotiate function, TearDown frees the library, and table() negotiates version 5 to
// fetch the table each test reads. The last test instead registers the library under a registry
// root unique to the process, then lets the runtime's loader discover it, negotiate with it and
// assign displays to it.
class SimDisplayPlugin : public ::testing::Test
{
protected:
	HMODULE dll = nullptr;
	kvb_plugin_negotiate_fn negotiate = nullptr;

	void
	SetUp() override
	{
		// Beside the test, as the runtime finds it through the registry.
		dll = LoadLibraryExW(L"Halvorn-DorEvodova.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
		ASSERT_NE(dll, nullptr) << GetLastError();
		// GetProcAddress returns a FARPROC, which is converted through void * to the negotiate
		// function type.
		negotiate = (kvb_plugin_negotiate_fn)(void *)GetProcAddress(dll, KVB_PLUGIN_NEGOTIATE_NAME);
		ASSERT_NE(negotiate, nullptr);
	}

	void
	TearDown() override
	{
		if (dll != nullptr) {
			FreeLibrary(dll);
		}
	}

	const kvb_plugin_iface *
	table()
	{
		// The host record carries its own size and the same version 5 that is passed as the first
		// argument.
		kvb_plugin_host_info host = {};
		host.struct_size = sizeof(host);
		host.interface_version = 5;
		const kvb_plugin_iface *iface = nullptr;
		uint32_t version = 0;
		EXPECT_EQ(negotiate(5, &host, &iface, &version), 0);
		return iface;
	}
};

TEST_F(SimDisplayPlugin, NegotiatesOnlyVersion5)
{
	const struct
	{
		uint32_t runtime_version;
		int32_t result;
		bool table;
	} cases[] = {{5, 0, true}, {4, -17, false}, {6, -17, false}, {0, -17, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.runtime_version);
		kvb_plugin_host_info host = {};
		host.struct_size = sizeof(host);
		host.interface_version = c.runtime_version;
		// A non-null dummy, so a refused negotiation is proved to write null.
		const kvb_plugin_iface *iface = reinterpret_cast<const kvb_plugin_iface *>(1);
		uint32_t version = 0;
		EXPECT_EQ(negotiate(c.runtime_version, &host, &iface, &version), c.result);
		EXPECT_EQ(version, 5u) << "the plug-in always reports its own version";
		EXPECT_EQ(iface != nullptr, c.table);
	}
}

TEST_F(SimDisplayPlugin, TableOfVersion5)
{
	const kvb_plugin_iface *t = table();
	ASSERT_NE(t, nullptr);
	// The struct size and the vk_bundle size and offset must agree with the runtime's layout,
	// which the loader test checks through kvb_plugin_vk_abi_compatible.
	EXPECT_EQ(t->struct_size, 136u);
	EXPECT_STREQ(t->id, "sim-display");
	EXPECT_STREQ(t->name, "Halvorn Sim Display");
	EXPECT_STREQ(t->vendor, "Halvorn");
	EXPECT_EQ(t->version, nullptr);
	EXPECT_NE(t->probe, nullptr);
	EXPECT_NE(t->create_device, nullptr);
	EXPECT_NE(t->create_dp_vk, nullptr);
	EXPECT_NE(t->create_dp_d3d11, nullptr);
	EXPECT_EQ(t->reserved_factory, nullptr);
	EXPECT_NE(t->shutdown, nullptr);
	EXPECT_NE(t->get_display_info, nullptr);
	EXPECT_NE(t->set_pose_source_device, nullptr);
	EXPECT_NE(t->probe_displays, nullptr);
	EXPECT_EQ(t->vk_bundle_abi_size, 2112u);
	EXPECT_EQ(t->vk_bundle_fn_table_offset, 720u);

	// Preset to non-null to prove that probe writes null.
	void *context = reinterpret_cast<void *>(1);
	EXPECT_EQ(t->probe(&context), 0);
	EXPECT_EQ(context, nullptr);
}

TEST_F(SimDisplayPlugin, MonitorClaims)
{
	const kvb_plugin_iface *t = table();
	ASSERT_NE(t, nullptr);
	kvb_plugin_display_desc monitors[3] = {};
	for (uint32_t i = 0; i < 3; i++) {
		monitors[i].size = sizeof(monitors[i]);
		monitors[i].monitor_id = 0x100 + i;
	}
	const struct
	{
		uint32_t count, capacity, written;
	} cases[] = {{3, 2, 2}, {3, 8, 3}, {0, 8, 0}, {3, 0, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.count) + " monitors, room for " + std::to_string(c.capacity));
		std::vector<kvb_plugin_monitor_claim> claims(8);
		// 0xee marks the entries left untouched. With eight entries, claims[written] is always in
		// range, since at most three are written.
		memset(claims.data(), 0xee, claims.size() * sizeof(claims[0]));
		EXPECT_EQ(t->probe_displays(nullptr, monitors, c.count, claims.data(), c.capacity), c.written);
		for (uint32_t i = 0; i < c.written; i++) {
			EXPECT_EQ(claims[i].monitor_id, 0x100u + i);
			EXPECT_EQ(claims[i].confidence, 10u);
			EXPECT_EQ(claims[i].api_mask, 15u);
		}
		EXPECT_EQ(claims[c.written].monitor_id, 0xeeeeeeeeeeeeeeeeull) << "nothing beyond the claims written";
	}
}

TEST_F(SimDisplayPlugin, HeadDeviceAndDisplayInfo)
{
	const kvb_plugin_iface *t = table();
	ASSERT_NE(t, nullptr);
	kvb_device *head = nullptr;
	ASSERT_EQ(t->create_device(nullptr, &head), 0);
	ASSERT_NE(head, nullptr);
	EXPECT_STREQ(head->str, "Sim 3D Display");

	kvb_plugin_display_info info = {};
	info.size = sizeof(info);
	ASSERT_TRUE(t->get_display_info(nullptr, head, &info));
	// The plug-in writes back a size of 64.
	EXPECT_EQ(info.size, 64u);
	EXPECT_FLOAT_EQ(info.display_width_m, 0.344f);
	EXPECT_FLOAT_EQ(info.display_height_m, 0.194f);
	EXPECT_FLOAT_EQ(info.nominal_viewer_y_m, 0.1f);
	EXPECT_FLOAT_EQ(info.nominal_viewer_z_m, 0.6f);
	// The panel width must equal the head device's first screen.
	EXPECT_EQ(info.panel_width_pixels, head->hmd->screens[0].width_pixels);
	EXPECT_EQ(info.view_scale_x, 0.0f);
	EXPECT_EQ(info.supported_eye_tracking_modes, 0u) << "fake tracking is off";
	EXPECT_EQ(info.default_eye_tracking_mode, 0u);

	// Another device's panel is not this plug-in's.
	kvb_device other = {};
	// A zeroed device whose serial differs is refused.
	strcpy(other.serial, "someone_else");
	EXPECT_FALSE(t->get_display_info(nullptr, &other, &info));

	// The head is released through its own destroy function.
	head->destroy(head);
}

// Discovery runs once per process: this is the only case of this program
// that runs it. The registration goes under a root of the test's own, so
// that no other test of the prefix sees it.
TEST(SimDisplayPluginLoader, TheRuntimesLoaderFindsAndNegotiatesTheBuiltPlugin)
{
	// The process id makes the root unique to this run.
	const std::wstring root =
	    L"Software\\Halvorn\\Tests\\SimDisplayProcessors_" + std::to_wstring(GetCurrentProcessId());
	hvn_test::dp_registration_values values;
	values.id = L"sim-display";
	values.binary = hvn_test::beside_executable(L"Halvorn-DorEvodova.dll");
	values.display_name = L"Halvorn Sim Display";
	values.vendor = L"Halvorn";
	values.probe_order = 100;
	hvn_test::dp_registration registration(root, values, true);
	ASSERT_TRUE(registration.ok()) << registration.error();
	// Points the loader at the test root; it must come before the first get_active call, which
	// runs the discovery.
	target_plugin_set_registry_root_for_tests(root.c_str());

	const kvb_plugin_iface *active = target_plugin_get_active();
	ASSERT_NE(active, nullptr) << "the loader did not load the registered plug-in";
	EXPECT_STREQ(active->id, "sim-display");
	EXPECT_EQ(target_plugin_get_active_context(), nullptr) << "the plug-in's probe hands out no context";
	EXPECT_TRUE(kvb_plugin_vk_abi_compatible(active, "sim-display"))
	    << "the plug-in reports the runtime's vk_bundle layout";

	// Both monitors go to the simulated display, with its Vulkan and D3D11
	// factories; the D3D12 and OpenGL processors are not part of it yet.
	kvb_plugin_display_desc descs[2] = {};
	for (uint32_t i = 0; i < 2; i++) {
		descs[i].size = sizeof(descs[i]);
		// Ids come from two fixed codes and each monitor's left edge, so the second monitor, at x
		// 1920, gets a different id.
		descs[i].monitor_id = target_plugin_monitor_id(0x10ac, 0xa0c4, (int32_t)(1920 * i), 0);
		descs[i].width_pixels = 1920;
		descs[i].height_pixels = 1080;
		descs[i].desktop_left = (int32_t)(1920 * i);
		descs[i].is_primary = i == 0 ? 1 : 0;
	}
	kvb_resolved_display_list list;
	target_plugin_resolve_displays(descs, 2, &list);
	ASSERT_EQ(list.count, 2u);
	for (uint32_t i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		const kvb_resolved_display &d = list.displays[i];
		EXPECT_EQ(d.monitor_id, descs[i].monitor_id);
		EXPECT_STREQ(d.plugin_identifier, "sim-display");
		EXPECT_EQ(d.confidence, 10u);
		EXPECT_EQ(d.plugin_iface, active);
		// The resolved factories must be the ones the table exposes through the accessor
		// functions.
		EXPECT_EQ(d.factory_vk, (kvb_dp_factory)(void *)kvb_plugin_dp_factory_vk(active));
		EXPECT_NE(d.factory_vk, nullptr);
		EXPECT_NE(d.factory_d3d11, nullptr);
		EXPECT_EQ(d.factory_d3d12, (kvb_dp_factory)(void *)kvb_plugin_dp_factory_d3d12(active));
		EXPECT_NE(d.factory_d3d12, nullptr);
		EXPECT_EQ(d.factory_gl, (kvb_dp_factory)(void *)kvb_plugin_dp_factory_gl(active));
		EXPECT_NE(d.factory_gl, nullptr);
	}
	// Restores the loader's default root.
	target_plugin_set_registry_root_for_tests(nullptr);
}

} // namespace
