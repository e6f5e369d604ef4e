// A service system compositor made with no head device and destroyed with
// the holder, for tests that drive its parts directly.
#pragma once

#include "comp_d3d11_service_internal.h"

#include <gtest/gtest.h>

namespace hvn_test {

struct system_holder
{
	kvb_system_compositor *xsysc = nullptr;
	system_holder() { EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS); }
	~system_holder() { kvb_syscomp_destroy(&xsysc); }
	d3d11_service_system *sys() { return svc_system(xsysc); }
};

} // namespace hvn_test
