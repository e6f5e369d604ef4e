// The Direct3D helpers: the weave-placement line for every case, and the
// adapter, device, fence and import helpers on the real DXGI, D3D11 and
// D3D12 of the test platform (wined3d and vkd3d under Wine).
#include "d3d_helpers.h"
#include "d3d_helpers.hpp"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using hvn::d3d::com_ref;

TEST(WeavePlacement, OneLinePerCase)
{
	struct row
	{
		const char *label;
		d3d_weave_placement p;
		const char *want;
	};
	const row rows[] = {
	    {"nothing known",
	     {0, L"<unknown>", false, 0, nullptr, false, "x"},
	     "weave placement: render=UNKNOWN, panel scanout=UNRESOLVED \xe2\x80\x94 cannot tell whether the weave crosses "
	     "adapters (split=0 reason=scanout_unresolvable) (#918)"},
	    {"render known, scanout unresolved",
	     {0x00000001000000a0ull, L"GPU A", false, 0, nullptr, true, "x"},
	     "weave placement: render='GPU A' LUID=00000001:000000a0, panel scanout=UNRESOLVED \xe2\x80\x94 cannot tell "
	     "whether the weave crosses adapters (split=0 reason=scanout_unresolvable) (#918)"},
	    {"render unknown, scanout resolved, given reason",
	     {0, L"<unknown>", true, 0xb0ull, L"GPU B", false, "no_split_config"},
	     "weave placement: render=UNKNOWN, panel scanout='GPU B' LUID=00000000:000000b0 \xe2\x80\x94 weave on the "
	     "RENDER adapter; every present crosses adapters to reach scanout if they differ (split=0 "
	     "reason=no_split_config) (#918)"},
	    {"render unknown, empty reason reads unknown",
	     {0, L"<unknown>", true, 0xb0ull, L"GPU B", false, ""},
	     "weave placement: render=UNKNOWN, panel scanout='GPU B' LUID=00000000:000000b0 \xe2\x80\x94 weave on the "
	     "RENDER adapter; every present crosses adapters to reach scanout if they differ (split=0 reason=unknown) "
	     "(#918)"},
	    {"same adapter, even with the split flag",
	     {0xa0ull, L"GPU A", true, 0xa0ull, L"GPU A", true, "x"},
	     "weave placement: render='GPU A' LUID=00000000:000000a0, panel scanout='GPU A' LUID=00000000:000000a0 "
	     "\xe2\x80\x94 render and scanout share one adapter; weave is local (split=0 reason=same_adapter) (#918)"},
	    {"different adapters, split",
	     {0xa0ull, L"GPU A", true, 0xb0ull, L"GPU B", true, "x"},
	     "weave placement: render='GPU A' LUID=00000000:000000a0, panel scanout='GPU B' LUID=00000000:000000b0 "
	     "\xe2\x80\x94 weave/present on the SCANOUT adapter (split=1) (#918)"},
	    {"different adapters, no split, null reason",
	     {0xa0ull, L"GPU A", true, 0xb0ull, L"GPU B", false, nullptr},
	     "weave placement: render='GPU A' LUID=00000000:000000a0, panel scanout='GPU B' LUID=00000000:000000b0 "
	     "\xe2\x80\x94 weave on the RENDER adapter; every present crosses adapters to reach scanout (split=0 "
	     "reason=unknown) (#918)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		char line[1024];
		d3d_weave_placement_format(&r.p, line, sizeof(line));
		EXPECT_STREQ(line, r.want);
	}
}

namespace {

LUID
luid_of(IDXGIAdapter *adapter)
{
	DXGI_ADAPTER_DESC desc{};
	EXPECT_TRUE(SUCCEEDED(adapter->GetDesc(&desc)));
	return desc.AdapterLuid;
}

uint64_t
u64(LUID l)
{
	return ((uint64_t)(uint32_t)l.HighPart << 32) | l.LowPart;
}

} // namespace

TEST(D3DHelpers, AdaptersByIndexAndByLuid)
{
	com_ref<IDXGIAdapter> first = hvn::d3d::getAdapterByIndex(0, U_LOGGING_INFO);
	ASSERT_TRUE(first);
	const LUID luid = luid_of(first.get());

	com_ref<IDXGIAdapter> same = hvn::d3d::getAdapterByLUID(luid, U_LOGGING_INFO);
	ASSERT_TRUE(same);
	EXPECT_EQ(u64(luid_of(same.get())), u64(luid));

	// Far past the last adapter: nothing, and no exception.
	EXPECT_FALSE(hvn::d3d::getAdapterByIndex(60000, U_LOGGING_INFO));

	// A LUID no adapter has: the preferred lookup (IDXGIFactory4 exists
	// here) fails, and that failure is raised.
	LUID missing{0xdeadbeef, 0x7ead};
	EXPECT_THROW(hvn::d3d::getAdapterByLUID(missing, U_LOGGING_INFO), hvn::hresult_error);

	wchar_t name[128] = {};
	EXPECT_TRUE(d3d_adapter_name_for_luid(u64(luid), name, 128));
	DXGI_ADAPTER_DESC desc{};
	first->GetDesc(&desc);
	EXPECT_EQ(std::wstring(name), std::wstring(desc.Description));
	wchar_t small[4] = {};
	EXPECT_TRUE(d3d_adapter_name_for_luid(u64(luid), small, 4));
	EXPECT_EQ(std::wstring(small), std::wstring(desc.Description).substr(0, 3));
	EXPECT_FALSE(d3d_adapter_name_for_luid(0, name, 128));
	EXPECT_FALSE(d3d_adapter_name_for_luid(u64(missing), name, 128));
}

TEST(D3DHelpers, DevicesWithAndWithoutAnAdapter)
{
	// Without an adapter the hardware driver type; with one the unknown
	// type (the hardware type with an adapter would be refused).
	auto bare = hvn::d3d::createDevice(nullptr, U_LOGGING_INFO);
	EXPECT_TRUE(bare.first);
	EXPECT_TRUE(bare.second);

	com_ref<IDXGIAdapter> adapter = hvn::d3d::getAdapterByIndex(0, U_LOGGING_INFO);
	ASSERT_TRUE(adapter);
	auto on_adapter = hvn::d3d::createDevice(adapter.get(), U_LOGGING_DEBUG);
	ASSERT_TRUE(on_adapter.first);
	EXPECT_GE(on_adapter.first->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);
	// (Wine's GetCreationFlags does not report the BGRA flag, so it is not
	// checked here.)
}

TEST(D3DHelpers, FenceWaitsAndImports)
{
	com_ref<ID3D12Device> device;
	ASSERT_TRUE(SUCCEEDED(
	    D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), reinterpret_cast<void **>(device.put()))));
	com_ref<ID3D12Fence> fence;
	ASSERT_TRUE(SUCCEEDED(device->CreateFence(5, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
	                                          reinterpret_cast<void **>(fence.put()))));
	HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	ASSERT_NE(event, nullptr);

	struct step
	{
		const char *label;
		uint64_t signal; // 0: none
		uint64_t value;
		uint32_t ms;
		hvn::d3d::fence_wait_result want;
	};
	const step steps[] = {
	    {"value already reached: no wait", 0, 5, 0, hvn::d3d::FENCE_WAIT_REACHED},
	    // The event still holds the signal of the step before.
	    {"value not reached: time-out", 0, 6, 10, hvn::d3d::FENCE_WAIT_TIMEOUT},
	    {"signalled past the value", 7, 6, 1000, hvn::d3d::FENCE_WAIT_REACHED},
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.label);
		if (s.signal != 0) {
			ASSERT_TRUE(SUCCEEDED(fence->Signal(s.signal)));
		}
		fence->AddRef(); // the wait takes over one reference
		EXPECT_EQ(hvn::d3d::waitFenceWithTimeout(fence.get(), event, s.value, s.ms), s.want);
	}
	CloseHandle(event);

	for (int image = 0; image < 2; image++) {
		try {
			if (image != 0) {
				hvn::d3d::importImage(device.get(), nullptr);
			} else {
				hvn::d3d::importFence(device.get(), nullptr);
			}
			ADD_FAILURE() << "an empty handle was accepted";
		} catch (const std::logic_error &e) {
			EXPECT_STREQ(e.what(), "Cannot import empty handle");
		}
	}
}

// The imports for C callers (the bridge) report what the throwing helpers
// raise as a result code and leave no reference behind on failure.
TEST(D3DHelpers, ImportsForCCallersTurnFailuresIntoResults)
{
	com_ref<ID3D12Device> device;
	ASSERT_TRUE(SUCCEEDED(
	    D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device), reinterpret_cast<void **>(device.put()))));
	// A handle that names nothing shared: this platform's D3D12 refuses it.
	HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	ASSERT_NE(event, nullptr);
	struct row
	{
		const char *label;
		bool image;
		bool with_device;
		void *handle;
		const char *log; // a line that must appear
	};
	const row rows[] = {
	    {"empty fence handle", false, true, nullptr, "refused: Cannot import empty handle"},
	    {"empty image handle", true, true, nullptr, "refused: Cannot import empty handle"},
	    {"fence without a device", false, false, event, "xb test: no device to import handle"},
	    {"image without a device", true, false, event, "xb test: no device to import handle"},
	    {"fence handle the device refuses", false, true, event, " failed 0x"},
	    {"image handle the device refuses", true, true, event, " failed 0x"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		log_capture log;
		ID3D12Device *d = r.with_device ? device.get() : nullptr;
		long hr = 0;
		if (r.image) {
			ID3D12Resource *out = reinterpret_cast<ID3D12Resource *>(&hr); // must be cleared
			hr = d3d_import_image(d, r.handle, "xb test", &out);
			EXPECT_EQ(out, nullptr);
		} else {
			ID3D12Fence *out = reinterpret_cast<ID3D12Fence *>(&hr);
			hr = d3d_import_fence(d, r.handle, "xb test", &out);
			EXPECT_EQ(out, nullptr);
		}
		EXPECT_TRUE(FAILED(hr));
		if (r.handle == nullptr || !r.with_device) {
			EXPECT_EQ(hr, E_INVALIDARG);
		}
		EXPECT_EQ(log.count_containing(r.log), 1u);
	}
	EXPECT_EQ(d3d_import_image(device.get(), event, "xb test", nullptr), E_INVALIDARG) << "no output";
	CloseHandle(event);
}

TEST(D3DHelpers, WeavePlacementOnThisMachineLogsOneLine)
{
	com_ref<IDXGIAdapter> adapter = hvn::d3d::getAdapterByIndex(0, U_LOGGING_INFO);
	ASSERT_TRUE(adapter);
	log_capture log;
	d3d_log_weave_placement(u64(luid_of(adapter.get())), 0, 0, 640, 480, false, "test");
	d3d_log_weave_placement(0, 0, 0, 0, 0, false, nullptr);
	EXPECT_EQ(log.count_containing("weave placement: "), 2u);
	// The real adapter's name replaces "<unknown>"; the empty panel cannot
	// be resolved.
	EXPECT_EQ(log.count_containing("render='<unknown>'"), 0u);
	EXPECT_EQ(log.count_containing("render=UNKNOWN, panel scanout=UNRESOLVED"), 1u);
}
