// Stage A of the service's output-device split on Wine, which has one
// adapter: the switch off, the same adapter (a no-op, no DISABLED line), a
// scanout adapter reported under another LUID whose bridge Wine refuses, the
// test switch that fails stage A, and the legacy path. Each case runs in a
// fresh process: the switches are read once.
#include "comp_d3d11_service_internal.h"

#include "child_process.h"
#include "log_capture.h"

#include <dxgi1_6.h>
#include <gtest/gtest.h>

using namespace hvn_test;

namespace {

// A head whose panel is 1920 x 1080 pixels with one 2D and one 3D mode.
struct panel_head
{
	kvb_device dev = {};
	kvb_hmd_parts hmd = {};
	panel_head()
	{
		dev.hmd = &hmd;
		hmd.screens[0].width_pixels = 1920;
		hmd.screens[0].height_pixels = 1080;
		hmd.view_count = 2;
		dev.rendering_mode_count = 2;
		for (uint32_t i = 0; i < 2; i++) {
			kvb_rendering_mode &m = dev.rendering_modes[i];
			m.mode_index = i;
			m.hardware_display_3d = i == 1;
			m.view_count = i == 1 ? 2 : 1;
			m.tile_columns = i == 1 ? 2 : 1;
			m.tile_rows = 1;
			m.atlas_width_pixels = 1920;
			m.atlas_height_pixels = 1080;
		}
	}
};

// The first adapter, reported under a LUID one above its own.
bool
other_luid_scanout(int32_t, int32_t, uint32_t, uint32_t, IDXGIAdapter1 **out, uint32_t *lo, int32_t *hi)
{
	*out = nullptr;
	IDXGIFactory1 *f = nullptr;
	if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void **>(&f)))) {
		return false;
	}
	const bool ok = SUCCEEDED(f->EnumAdapters1(0, out));
	f->Release();
	DXGI_ADAPTER_DESC1 d = {};
	if (!ok || FAILED((*out)->GetDesc1(&d))) {
		return false;
	}
	*lo = d.AdapterLuid.LowPart + 1;
	*hi = d.AdapterLuid.HighPart;
	return true;
}

struct outcome
{
	std::string reason;
	bool active;
	bool scanout_device;
};

outcome
run_stage_a(bool other_luid)
{
	svc_split_set_scanout_source(other_luid ? other_luid_scanout : nullptr);
	panel_head head;
	kvb_system_compositor *xsysc = nullptr;
	EXPECT_EQ(comp_d3d11_service_create_system(&head.dev, nullptr, nullptr, &xsysc), KVB_SUCCESS);
	outcome o = {};
	if (xsysc != nullptr) {
		d3d11_service_system *sys = svc_system(xsysc);
		o = {sys->split_reason, sys->split_active, static_cast<bool>(sys->scanout_device)};
		kvb_syscomp_destroy(&xsysc);
	}
	svc_split_set_scanout_source(nullptr);
	return o;
}

} // namespace

TEST(ServiceSplit, SwitchedOff)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "0"}})) {
		return;
	}
	log_capture logs;
	const outcome o = run_stage_a(true);
	EXPECT_EQ(o.reason, "killed_by_env");
	EXPECT_FALSE(o.active);
	EXPECT_FALSE(o.scanout_device);
	EXPECT_EQ(logs.count_containing("stage A took"), 0u);
	EXPECT_EQ(logs.count_containing("weave placement:"), 1u) << "the placement line is logged anyway";
}

TEST(ServiceSplit, SameAdapterIsANoOp)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}})) {
		return;
	}
	log_capture logs;
	const outcome o = run_stage_a(false);
	EXPECT_EQ(o.reason, "same_adapter");
	EXPECT_FALSE(o.active);
	EXPECT_EQ(logs.count_containing("IS the service's adapter — split is a no-op"), 1u);
	EXPECT_EQ(logs.count_containing("split DISABLED"), 0u);
	EXPECT_EQ(logs.count_containing("stage A took"), 1u);
}

// Another LUID: the split is chosen, the scanout device made, then the
// bridge fails on Wine (or the test switch fails it first): everything is
// released and the reason says stage A failed.
void
expect_stage_a_failed(const char *disabled_text)
{
	log_capture logs;
	const outcome o = run_stage_a(true);
	EXPECT_EQ(o.reason, "stage_a_failed");
	EXPECT_FALSE(o.active);
	EXPECT_FALSE(o.scanout_device) << "released again";
	EXPECT_EQ(logs.count_containing("split DISABLED ("), 1u);
	if (disabled_text != nullptr) {
		EXPECT_EQ(logs.count_containing(std::string("split DISABLED (") + disabled_text + ")"), 1u);
	}
	EXPECT_EQ(logs.count_containing("split is a no-op"), 0u);
	EXPECT_EQ(logs.count_containing("active=0"), 1u);
}

TEST(ServiceSplit, ABridgeWineRefusesDisablesTheSplit)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}})) {
		return;
	}
	expect_stage_a_failed(nullptr);
}

TEST(ServiceSplit, TestSwitchFailsStageA)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}, {"HVN_TEST_SPLIT_FAIL_STAGEA", "1"}})) {
		return;
	}
	expect_stage_a_failed("HVN_TEST_SPLIT_FAIL_STAGEA");
}

TEST(ServiceSplit, LegacyPathRefuses)
{
	if (in_fresh_process({{"KVB_LOG", "info"}, {"HVN_WEAVE_ON_SCANOUT", "1"}, {"HVN_LEGACY_STANDALONE", "1"}})) {
		return;
	}
	log_capture logs;
	const outcome o = run_stage_a(true);
	EXPECT_EQ(o.reason, "legacy_standalone");
	EXPECT_FALSE(o.active);
	EXPECT_EQ(logs.count_containing("split DISABLED ("), 1u);
}

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
