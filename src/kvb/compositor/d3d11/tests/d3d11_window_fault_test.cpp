// Creation of the D3D11 native compositor when its owned window cannot be
// made: the compositor attached its capture mailbox as the process's capture
// target before the window step, and the failed creation frees the record.
// The window here is a stand-in for comp_d3d11_window (this program links it
// instead of the real one) whose creation fails with a chosen result.
#include "comp_d3d11.h"
#include "comp_d3d11_window.h"

#include "d3d11_test_device.h"
#include "test_system.h"

#include "util/u_atlas_capture.h"

#include <gtest/gtest.h>

namespace {

kvb_result g_window_result = KVB_ERROR_DEVICE_CREATION_FAILED;
int g_window_creates = 0;

} // namespace

// The stand-in output window: creation fails, nothing else is reached.
extern "C" {

kvb_result
comp_d3d11_window_create(uint32_t, uint32_t, int32_t, int32_t, struct comp_d3d11_window **out_window)
{
	g_window_creates++;
	*out_window = nullptr;
	return g_window_result;
}

void
comp_d3d11_window_destroy(struct comp_d3d11_window **window_ptr)
{
	*window_ptr = nullptr;
}

HWND
comp_d3d11_window_get_hwnd(struct comp_d3d11_window *)
{
	return nullptr;
}

bool
comp_d3d11_window_is_in_size_move(struct comp_d3d11_window *)
{
	return false;
}

bool
comp_d3d11_window_is_valid(struct comp_d3d11_window *)
{
	return false;
}

void
comp_d3d11_window_set_snap_callback(struct comp_d3d11_window *, comp_d3d11_window_snap_fn, void *)
{
}

void
comp_d3d11_window_set_system_devices(struct comp_d3d11_window *, struct kvb_system_devices *)
{
}

void
comp_d3d11_window_signal_frame_presented(struct comp_d3d11_window *)
{
}

bool
comp_d3d11_window_wait_for_paint(struct comp_d3d11_window *)
{
	return false;
}

} // extern "C"

namespace {

TEST(D3D11CompositorWindowFault, AFailedOwnedWindowReturnsItsResultAndLeavesNoCaptureTarget)
{
	d3d11_test::device_pair d = d3d11_test::make_device();
	ASSERT_TRUE(d.device);
	kvb_device *head = test_system::head_device_create(test_system::head_config{});
	ASSERT_NE(head, nullptr);
	ASSERT_EQ(mcp_capture_get_active(), nullptr);

	const kvb_result results[] = {KVB_ERROR_DEVICE_CREATION_FAILED, KVB_ERROR_ALLOCATION};
	for (kvb_result want : results) {
		SCOPED_TRACE(want);
		g_window_result = want;
		const int before = g_window_creates;
		kvb_compositor_native *xcn = reinterpret_cast<kvb_compositor_native *>(&g_window_creates);
		EXPECT_EQ(comp_d3d11_compositor_create(head, nullptr, d.device.get(), nullptr, nullptr, false, 0, 0, &xcn),
		          want);
		EXPECT_EQ(g_window_creates, before + 1) << "the owned-window step was reached";
		EXPECT_EQ(xcn, nullptr);
		// A pointer left here would point into the freed compositor.
		EXPECT_EQ(mcp_capture_get_active(), nullptr);
	}
	head->destroy(head);
}

} // namespace
