// Test support of the input sources: provider tables with scripted
// presence, provider devices and a navigation device with scripted poses.
#pragma once

#include "kvb_device.h"
#include "kvb_input_plugin.h"
#include "u_device.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace input_test {

// A provider table whose get_presence answers *context. The arbiter's poll
// thread calls it while the test changes presence: the provider must outlive
// the arbiter's install (keep it where the fixture's tear-down comes first).
struct fake_provider
{
	kvb_input_plugin_iface iface{};
	std::atomic<int32_t> presence{KVB_INPUT_PLUGIN_PRESENCE_PRESENT};

	explicit fake_provider(const char *id, uint32_t size = sizeof(kvb_input_plugin_iface))
	{
		iface.size = size;
		iface.id = id;
		iface.get_presence = [](void *ctx) -> int32_t { return static_cast<fake_provider *>(ctx)->presence; };
	}
	void *
	context()
	{
		return this;
	}
};

// A device of a provider: pose inputs answer a scripted pose.
struct fake_device
{
	kvb_device base;
	kvb_pose pose;
	bool valid;
};

inline kvb_result
fake_pose(kvb_device *xdev, uint32_t name, int64_t, kvb_space_relation *out)
{
	auto *d = reinterpret_cast<fake_device *>(xdev);
	std::memset(out, 0, sizeof(*out));
	out->pose = d->pose;
	out->relation_flags = d->valid ? KVB_SPACE_RELATION_BITS_MASK : 0;
	return KVB_SUCCESS;
}

inline kvb_result
fake_update(kvb_device *)
{
	return KVB_SUCCESS;
}

inline void
fake_destroy(kvb_device *xdev)
{
	u_device_free(xdev);
}

inline fake_device *
make_device(const char *str, uint32_t type, uint32_t name = 14, bool navigation = false)
{
	kvb_device *xdev = u_device_allocate(U_DEVICE_ALLOC_TRACKING_NONE, sizeof(fake_device), navigation ? 2 : 1, 0);
	auto *d = reinterpret_cast<fake_device *>(xdev);
	std::snprintf(xdev->str, sizeof(xdev->str), "%s", str);
	xdev->device_type = type;
	xdev->name = name;
	if (navigation) {
		xdev->inputs[0].name = KVB_INPUT_GENERIC_NAVIGATION_POSE;
		xdev->inputs[1].name = KVB_INPUT_GENERIC_NAVIGATION_RECENTER;
	} else {
		xdev->inputs[0].name = KVB_INPUT_GENERIC_PALM_POSE;
	}
	d->pose = {{0, 0, 0, 1}, {0, 0, 0}};
	d->valid = true;
	xdev->get_tracked_pose = fake_pose;
	xdev->update_inputs = fake_update;
	xdev->destroy = fake_destroy;
	return d;
}

} // namespace input_test
