// The D3D12 deposit on vkd3d and wined3d. One process cannot share textures
// or fences between D3D11 and D3D12 here, so the ring's protocol runs over a
// sharing table of the test's own: real D3D11 textures beside real D3D12
// resources, a plain ID3D12Fence standing for the shared one, and the D3D11
// side's signals recorded (the test releases the fence itself). The real
// table is checked to refuse cleanly.
#include "comp_d3d12_deposit.h"
#include "comp_vk_deposit.h"

#include "d3d12_session_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using d3d12_test::com_ref;
using d3d12_test::fake_sharing;
using d3d12_test::kFakeSharing;

class D3D12Deposit : public ::testing::Test
{
protected:
	d3d12_test::device_set d;
	fake_sharing fake;
	comp_d3d12_deposit *dep = nullptr;
	com_ref<ID3D12Fence> probe; // signalled by the queue after what it waits for
	uint64_t probe_value = 0;
	HANDLE probe_event = nullptr;

	void
	SetUp() override
	{
		d3d12_test::make_device(d);
		ASSERT_TRUE(d.device);
		d3d12_test::g_sharing = &fake;
		ASSERT_TRUE(SUCCEEDED(d.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
		                                            reinterpret_cast<void **>(probe.put()))));
		probe_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	}

	void
	TearDown() override
	{
		comp_d3d12_deposit_destroy(&dep);
		// Nothing may stay queued behind a wait the test left open.
		if (dep == nullptr && probe) {
			wait_probe(d3d12_test::kWaitMs);
		}
		if (probe_event != nullptr) {
			CloseHandle(probe_event);
		}
		d3d12_test::g_sharing = nullptr;
	}

	void
	create(uint32_t w = 64, uint32_t h = 32)
	{
		ASSERT_EQ(comp_d3d12_deposit_create_with(&kFakeSharing, d.device.get(), w, h, &dep), KVB_SUCCESS);
		ASSERT_NE(dep, nullptr);
	}

	// Queues a probe signal behind whatever the queue waits for; true when
	// it completes within ms.
	bool
	probe_after(uint32_t ms)
	{
		d.queue->Signal(probe.get(), ++probe_value);
		return wait_probe(ms);
	}

	bool
	wait_probe(uint32_t ms)
	{
		if (probe->GetCompletedValue() >= probe_value) {
			return true;
		}
		ResetEvent(probe_event);
		probe->SetEventOnCompletion(probe_value, probe_event);
		return probe->GetCompletedValue() >= probe_value ||
		       WaitForSingleObject(probe_event, ms) == WAIT_OBJECT_0;
	}
};

TEST_F(D3D12Deposit, TheRingAlternatesAndReusesASlotOnlyAfterItsRelease)
{
	create();
	ID3D12Resource *slot0 = comp_d3d12_deposit_current_resource(dep);
	ASSERT_NE(slot0, nullptr);
	EXPECT_EQ(dep->current, 0u);

	// Two advances without any release: back at slot 0, nothing waited for.
	comp_d3d12_deposit_advance(dep, d.queue.get());
	EXPECT_EQ(dep->current, 1u);
	EXPECT_NE(comp_d3d12_deposit_current_resource(dep), slot0);
	comp_d3d12_deposit_advance(dep, d.queue.get());
	EXPECT_EQ(dep->current, 0u);
	EXPECT_EQ(comp_d3d12_deposit_current_resource(dep), slot0);
	EXPECT_TRUE(probe_after(d3d12_test::kWaitMs)) << "a never-released slot queues no wait";

	// One frame by the protocol: ready (app queue), then the D3D11 side
	// releases the slot and finishes the frame; each signal takes the next
	// value.
	comp_d3d12_deposit_signal_ready(dep, d.queue.get());
	EXPECT_EQ(dep->fence_counter, 1u);
	comp_split_deposit_source src = {};
	ASSERT_TRUE(comp_d3d12_deposit_describe(dep, &src));
	EXPECT_EQ(src.counter, 1u) << "the D3D11 side waits for the ready value";
	EXPECT_EQ(src.slot, 0u);
	comp_d3d12_deposit_signal_slot_release(dep, src.slot);
	comp_d3d12_deposit_signal_frame_done(dep);
	EXPECT_EQ(fake.signals, (std::vector<uint64_t>{2, 3}));
	EXPECT_EQ(dep->ring[0].release_value, 2u);
	EXPECT_EQ(dep->ring[1].release_value, 0u);
	EXPECT_EQ(dep->frame_done_value, 3u);

	// A slot index past the ring does nothing.
	comp_d3d12_deposit_signal_slot_release(dep, 2);
	EXPECT_EQ(dep->fence_counter, 3u);
	EXPECT_EQ(fake.signals.size(), 2u);

	// Slot 1 was never released: no wait. Slot 0 again: the queue waits for
	// its release, which the D3D11 side has not reached yet.
	comp_d3d12_deposit_advance(dep, d.queue.get());
	EXPECT_TRUE(probe_after(d3d12_test::kWaitMs));
	comp_d3d12_deposit_advance(dep, d.queue.get());
	EXPECT_EQ(dep->current, 0u);
	EXPECT_FALSE(probe_after(300)) << "the queue must wait for the slot's release";
	ASSERT_TRUE(SUCCEEDED(dep->fence12->Signal(2)));
	EXPECT_TRUE(wait_probe(d3d12_test::kWaitMs)) << "released: the queue goes on";

	// The previous frame's end is waited for the same way.
	comp_d3d12_deposit_wait_frame_done(dep, d.queue.get());
	EXPECT_FALSE(probe_after(300));
	ASSERT_TRUE(SUCCEEDED(dep->fence12->Signal(3)));
	EXPECT_TRUE(wait_probe(d3d12_test::kWaitMs));
}

TEST_F(D3D12Deposit, ResizeKeepsAnUnchangedRingAndRestartsANewOne)
{
	create(64, 32);
	comp_d3d12_deposit_advance(dep, d.queue.get());
	comp_d3d12_deposit_signal_slot_release(dep, 0);
	log_capture logs;
	ID3D12Resource *before = comp_d3d12_deposit_current_resource(dep);
	EXPECT_EQ(comp_d3d12_deposit_resize(dep, 64, 32), KVB_SUCCESS);
	EXPECT_EQ(comp_d3d12_deposit_current_resource(dep), before);
	EXPECT_EQ(logs.count_containing("resized to"), 0u);

	EXPECT_EQ(comp_d3d12_deposit_resize(dep, 128, 48), KVB_SUCCESS);
	EXPECT_EQ(logs.count_containing("d3d12 deposit: resized to 128x48"), 1u);
	EXPECT_EQ(dep->current, 0u);
	EXPECT_EQ(dep->ring[0].release_value, 0u);
	EXPECT_EQ(dep->ring[1].release_value, 0u);
	uint32_t w = 0, h = 0;
	comp_d3d12_deposit_get_size(dep, &w, &h);
	EXPECT_EQ(w, 128u);
	EXPECT_EQ(h, 48u);
	const D3D12_RESOURCE_DESC rd = comp_d3d12_deposit_current_resource(dep)->GetDesc();
	EXPECT_EQ(rd.Width, 128u);
	EXPECT_EQ(rd.Height, 48u);

	// A ring that cannot be made leaves the deposit inactive; the same size
	// asked again makes it once more.
	fake.fail_textures = true;
	EXPECT_EQ(comp_d3d12_deposit_resize(dep, 256, 64), KVB_ERROR_D3D12);
	EXPECT_EQ(logs.count_containing("resize to 256x64 failed"), 1u);
	EXPECT_EQ(comp_d3d12_deposit_current_resource(dep), nullptr);
	comp_split_deposit_source src = {};
	EXPECT_FALSE(comp_d3d12_deposit_describe(dep, &src));
	fake.fail_textures = false;
	EXPECT_EQ(comp_d3d12_deposit_resize(dep, 256, 64), KVB_SUCCESS);
	EXPECT_NE(comp_d3d12_deposit_current_resource(dep), nullptr);

	EXPECT_EQ(comp_d3d12_deposit_resize(dep, 0, 64), KVB_ERROR_D3D12);
	EXPECT_EQ(comp_d3d12_deposit_resize(nullptr, 64, 64), KVB_ERROR_D3D12);
}

TEST_F(D3D12Deposit, PlanesAreMadeOncePerSizeInTheirFormats)
{
	create();
	const struct
	{
		uint32_t index;
		DXGI_FORMAT format;
	} planes[] = {
	    {COMP_D3D12_DEPOSIT_PLANE_LOCAL2D, DXGI_FORMAT_R8G8B8A8_UNORM},
	    {COMP_D3D12_DEPOSIT_PLANE_BACKDROP, DXGI_FORMAT_R8G8B8A8_UNORM},
	    {COMP_D3D12_DEPOSIT_PLANE_MASK, DXGI_FORMAT_R8_UNORM},
	};
	for (const auto &p : planes) {
		SCOPED_TRACE(p.index);
		comp_d3d12_deposit_plane_desc desc = {};
		EXPECT_FALSE(comp_d3d12_deposit_describe_plane(dep, p.index, &desc));
		ASSERT_TRUE(comp_d3d12_deposit_plane_ensure(dep, p.index, 40, 20));
		ASSERT_TRUE(comp_d3d12_deposit_describe_plane(dep, p.index, &desc));
		EXPECT_EQ(desc.resource->GetDesc().Format, p.format);
		EXPECT_EQ(desc.generation, 1u);
		const uint32_t made = fake.textures_made;
		ASSERT_TRUE(comp_d3d12_deposit_plane_ensure(dep, p.index, 40, 20));
		ASSERT_TRUE(comp_d3d12_deposit_describe_plane(dep, p.index, &desc));
		EXPECT_EQ(desc.generation, 1u) << "the same size keeps the plane";
		EXPECT_EQ(fake.textures_made, made);
		ASSERT_TRUE(comp_d3d12_deposit_plane_ensure(dep, p.index, 80, 20));
		ASSERT_TRUE(comp_d3d12_deposit_describe_plane(dep, p.index, &desc));
		EXPECT_EQ(desc.generation, 2u);
		EXPECT_EQ(desc.width, 80u);
	}
	EXPECT_FALSE(comp_d3d12_deposit_plane_ensure(dep, 3, 40, 20));
	EXPECT_FALSE(comp_d3d12_deposit_plane_ensure(dep, 0, 0, 20));

	// A plane that cannot be made only switches its feature off.
	log_capture logs;
	fake.fail_textures = true;
	EXPECT_FALSE(comp_d3d12_deposit_plane_ensure(dep, 1, 10, 10));
	EXPECT_EQ(logs.count_containing("plane 1 could not be allocated at 10x10"), 1u);
	comp_d3d12_deposit_plane_desc desc = {};
	EXPECT_FALSE(comp_d3d12_deposit_describe_plane(dep, 1, &desc));
	EXPECT_NE(comp_d3d12_deposit_current_resource(dep), nullptr) << "the ring is unaffected";
}

TEST_F(D3D12Deposit, CreationFailuresDisableTheDeposit)
{
	log_capture logs;
	const struct
	{
		const char *label;
		const comp_d3d12_deposit_sharing *sharing;
		ID3D12Device *device;
		uint32_t width;
		bool fail_open;
		const char *line;
	} cases[] = {
	    {"no device", &kFakeSharing, nullptr, 64, false, nullptr},
	    {"a zero size", &kFakeSharing, d.device.get(), 0, false, nullptr},
	    {"the D3D11 side cannot be opened", &kFakeSharing, d.device.get(), 64, true, nullptr},
	    // Neither wined3d nor vkd3d shares resources or fences across the
	    // two APIs: the real table refuses at its first missing step.
	    {"the platform's own sharing", &comp_d3d12_deposit_nt_sharing, d.device.get(), 64, false,
	     "deposit DISABLED"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.label);
		fake.fail_open = c.fail_open;
		comp_d3d12_deposit *out = reinterpret_cast<comp_d3d12_deposit *>(1);
		EXPECT_EQ(comp_d3d12_deposit_create_with(c.sharing, c.device, c.width, 32, &out), KVB_ERROR_D3D12);
		EXPECT_EQ(out, nullptr);
		if (c.line != nullptr) {
			EXPECT_GE(logs.count_containing(c.line), 1u);
		}
	}
	EXPECT_EQ(comp_d3d12_deposit_create(d.device.get(), 64, 32, &dep), KVB_ERROR_D3D12);
	EXPECT_EQ(dep, nullptr);
	comp_split_deposit_source src = {};
	EXPECT_FALSE(comp_d3d12_deposit_describe(nullptr, &src));
	EXPECT_EQ(comp_d3d12_deposit_current_resource(nullptr), nullptr);
}

} // namespace
