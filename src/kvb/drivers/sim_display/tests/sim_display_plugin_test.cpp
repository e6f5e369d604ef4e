// The built plug-in Halvorn-DorEvodova.dll, loaded as the runtime loads it:
// negotiation, the table, probe, the head device, display information and
// monitor claims.

#include "kvb_device.h"
#include "kvb_plugin.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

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
	EXPECT_EQ(info.size, 64u);
	EXPECT_FLOAT_EQ(info.display_width_m, 0.344f);
	EXPECT_FLOAT_EQ(info.display_height_m, 0.194f);
	EXPECT_FLOAT_EQ(info.nominal_viewer_y_m, 0.1f);
	EXPECT_FLOAT_EQ(info.nominal_viewer_z_m, 0.6f);
	EXPECT_EQ(info.panel_width_pixels, head->hmd->screens[0].width_pixels);
	EXPECT_EQ(info.view_scale_x, 0.0f);
	EXPECT_EQ(info.supported_eye_tracking_modes, 0u) << "fake tracking is off";
	EXPECT_EQ(info.default_eye_tracking_mode, 0u);

	// Another device's panel is not this plug-in's.
	kvb_device other = {};
	strcpy(other.serial, "someone_else");
	EXPECT_FALSE(t->get_display_info(nullptr, &other, &info));

	head->destroy(head);
}

} // namespace
