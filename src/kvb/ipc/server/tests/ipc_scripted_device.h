// Test support: a device whose answers the test scripts and whose calls it
// records, for the device handlers and the device proxies.
#pragma once

#include "ipc_protocol.h"
#include "ipc_shared_memory.h"

#include "kvb_device.h"
#include "kvb_output.h"

#include <cstdint>
#include <string>
#include <vector>

namespace hvn_test {

struct scripted_device
{
	kvb_device base{};
	kvb_hmd_parts hmd{};
	kvb_tracking_origin origin{};
	kvb_input inputs[8]{};

	// Answers.
	kvb_space_relation pose{};
	kvb_result set_output_result = KVB_SUCCESS;
	kvb_result destroy_plane_result = KVB_SUCCESS;
	uint64_t next_plane_id = 100;
	float brightness = 0.5f;
	uint32_t haptic_consumed = 0; // 0: all samples

	// What it received.
	std::vector<std::string> calls;
	std::vector<uint8_t> begin_info;        // the plane-detection begin record
	const void *begin_info_pointer = nullptr;
	uint32_t haptic_samples = 0;
	std::vector<float> haptic_values;
	union kvb_output_value last_output{};

	// name 1 gives a head with two views of fov_radians each side; inputs
	// are named in order, all active.
	scripted_device(uint32_t name, std::vector<uint32_t> input_names, float fov_radians = 0.785398163f);
};

} // namespace hvn_test
