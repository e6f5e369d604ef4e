// A session of the OpenXR layer over the test system's journaling compositor
// and head device, built directly (without xrCreateSession) so that
// swapchains and frame end can be driven through their entry points and
// functions; and a swapchain whose every result can be scripted.
#pragma once

#include "oxr_api_funcs.h"
#include "oxr_frame_end.h"
#include "oxr_objects.h"
#include "oxr_swapchain.h"

#include "test_system.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

struct frames_fixture_config
{
	test_system::head_config head;
	test_system::compositor_config compositor;
	std::vector<const char *> extensions; // names of enabled instance extensions
	XrViewConfigurationType view_config = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
	uint32_t session_view_count = 2;
	uint32_t begun_mode_views = 2;
	bool external_window = true;
	bool headless = false;
	bool service_mode = false;
	// The head device has a place in the space overseer's tree; without one
	// it cannot be located in any space.
	bool head_in_space_tree = true;
};

// One instance, system and running session with a begun frame.
class frames_session
{
public:
	explicit frames_session(const frames_fixture_config &config = frames_fixture_config());
	~frames_session();

	XrSession session() const { return oxr_session_to_openxr(sess); }

	// A reference space of the session; destroyed with it.
	XrSpace reference_space(XrReferenceSpaceType type, XrPosef pose = {{0, 0, 0, 1}, {0, 0, 0}});

	// A swapchain made through xrCreateSwapchain; fails the test otherwise.
	XrSwapchain make_swapchain(uint32_t width = 256, uint32_t height = 128, uint32_t array_size = 1);
	// Acquire, wait and release once; the index released.
	uint32_t cycle(XrSwapchain sc);

	// Opens the next frame as xrWaitFrame and xrBeginFrame would.
	void begin_frame(int64_t frame_id = 7);

	std::vector<test_system::journal_entry> journal() const;
	// The journal without swapchain and frame-loop operations.
	std::vector<test_system::journal_entry> layer_journal() const;
	void clear_journal();

	oxr_instance *inst = nullptr;
	oxr_session *sess = nullptr;
	kvb_device *head = nullptr;
	kvb_compositor_native *xcn = nullptr;
	kvb_system_devices devices{};
	kvb_system_compositor syscomp{};
	kvb_space_overseer *xso = nullptr;
	// A LOCAL space (identity pose) that layers are placed in.
	XrSpace local = XR_NULL_HANDLE;
};

// Where LOCAL sits in the space overseer's root (the head device's pose is
// given in the root).
extern const kvb_pose FRAMES_LOCAL_OFFSET;

// A kvb_swapchain_native whose results are set per operation.
struct scripted_swapchain
{
	kvb_swapchain_native base;
	std::map<std::string, std::vector<kvb_result>> results; // consumed front first, then KVB_SUCCESS
	std::vector<std::string> calls;                          // "acquire", "wait 5 1", "barrier 2 1", ...
	uint32_t next_index = 0;
};

scripted_swapchain *
scripted_swapchain_create(uint32_t image_count);

// Makes the session's compositor hand out this swapchain (one reference)
// from its next create_swapchain.
void
compositor_hand_out(kvb_compositor *xc, scripted_swapchain *ssc);

// Runs fn with the error stream captured and returns what was written.
template <typename F>
std::string
capture_log(F fn)
{
	fflush(stderr);
	testing::internal::CaptureStderr();
	fn();
	fflush(stderr);
	return testing::internal::GetCapturedStderr();
}
