// A service system compositor made with no head device and destroyed with
// the holder, for tests that drive its parts directly.
#pragma once

#include "comp_d3d11_service_internal.h"

#include <gtest/gtest.h>

namespace hvn_test {

// Destroys the system and checks that it took everything it made on its
// device with it: a reference left (a cache, a thread's view, a child never
// released) keeps the device, its driver threads and their contexts to the
// process's end, where they are torn down under the exit. Whatever the test
// itself made on the device must be released before.
inline void
destroy_system_leaving_no_device(kvb_system_compositor **xsysc)
{
	ID3D11Device *device = *xsysc != nullptr ? svc_system(*xsysc)->device.get() : nullptr;
	if (device != nullptr) {
		device->AddRef();
	}
	kvb_syscomp_destroy(xsysc);
	if (device != nullptr) {
		EXPECT_EQ(device->Release(), 0u) << "references left on the device of a destroyed system";
	}
}

struct system_holder
{
	kvb_system_compositor *xsysc = nullptr;
	system_holder() { EXPECT_EQ(comp_d3d11_service_create_system(nullptr, nullptr, nullptr, &xsysc), KVB_SUCCESS); }
	~system_holder() { destroy_system_leaving_no_device(&xsysc); }
	d3d11_service_system *sys() { return svc_system(xsysc); }
};

} // namespace hvn_test
