// One multi-client system compositor over the fakes, stepped by the test.
#pragma once

#include "model_log_capture.h"
#include "multi_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace multi_test {

// One layer a test submits.
struct layer
{
	uint32_t type = KVB_LAYER_QUAD;
	uint32_t view_count = 0;
	std::vector<kvb_swapchain *> xscs; // colour views, then depth views
	kvb_device *xdev = nullptr;
};

class multi_fixture : public ::testing::Test
{
protected:
	window_state window;
	native *nat = nullptr;
	kvb_system_compositor *xsysc = nullptr;
	struct multi_system_compositor *msc = nullptr;
	kvb_system_compositor_info info{};
	std::vector<kvb_compositor *> clients;
	std::vector<swapchain *> swapchains;
	kvb_device head{};
	log_capture logs;

	void
	make(const native_config &config = {}, bool warm_start = false, void *target_service = nullptr,
	     uint64_t gpu_wait_limit_ns = 1000 * kMs);

	// A client through the system compositor's create_native_compositor.
	kvb_compositor *
	client(const kvb_session_info &xsi = {}, kvb_session_event_sink *xses = nullptr);

	// A client whose session began, visible and focused.
	kvb_compositor *
	running_client(const kvb_session_info &xsi = with_window(), kvb_session_event_sink *xses = nullptr);

	// A session info with an external window, so no own window is made.
	static kvb_session_info
	with_window();

	void
	destroy_client(kvb_compositor *xc);

	kvb_swapchain *
	new_swapchain();

	// layer_begin, the layers, layer_commit without a sync handle.
	void
	submit(kvb_compositor *xc, int64_t frame_id, int64_t display_time_ns, const std::vector<layer> &layers,
	       uint32_t blend_mode = KVB_BLEND_MODE_OPAQUE);

	// The display time the next step will ask for.
	int64_t
	next_display() const;

	void
	TearDown() override;
};

} // namespace multi_test
