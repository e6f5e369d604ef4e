// A scripted runtime instance behind the kvb_instance interface, and helpers
// that create OpenXR instances through the entry points.
#pragma once

#include "oxr_api_funcs.h"
#include "kvb_results.h"

#include <string>
#include <vector>

struct fake_instance_script
{
	kvb_result create_result = KVB_SUCCESS;
	kvb_result create_system_result = KVB_SUCCESS;
	bool with_devices = true;
	bool with_compositor = true;
	bool with_head = true;
	// What the last kvb_instance_create received.
	bool saw_info = false;
	uint32_t client_class = 0;
};

extern fake_instance_script g_fake;

// An instance with the given extensions and API version; XR_NULL_HANDLE and a
// test failure when creation fails.
XrInstance
make_instance(const std::vector<const char *> &extensions, XrVersion api = XR_MAKE_VERSION(1, 1, 0));

XrResult
try_create_instance(const std::vector<const char *> &extensions, XrVersion api, XrInstance *out);

// Runs fn with the error stream captured and returns what was written.
template <typename F>
std::string
capture_stderr(F fn);

#include <gtest/gtest.h>

template <typename F>
std::string
capture_stderr(F fn)
{
	fflush(stderr);
	testing::internal::CaptureStderr();
	fn();
	fflush(stderr);
	return testing::internal::GetCapturedStderr();
}
