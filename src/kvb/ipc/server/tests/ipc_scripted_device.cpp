/*
 * Builds the scripted device. The constructor fills a kvb_device with a type and strings that
 * depend on the name, up to eight active inputs, two-view head parts for the head, and a fixed
 * pose. It then installs captureless lambdas as the device functions. Each lambda turns the
 * kvb_device pointer back into the scripted_device, appends its call name to calls where it
 * journals, records what it was given, and returns the scripted answer fields. Tests set the
 * answer fields before driving a handler and read the recorded fields afterwards.
 */
#include "ipc_scripted_device.h"

#include <cstdio>
#include <cstring>

namespace hvn_test {

namespace {

scripted_device *
sd(kvb_device *xdev)
{
	// This holds only because base is the first member of scripted_device, so the device pointer
	// the functions receive is also the address of the whole object.
	return reinterpret_cast<scripted_device *>(xdev);
}

} // namespace

scripted_device::scripted_device(uint32_t name, std::vector<uint32_t> input_names, float fov_radians)
{
	base.name = name;
	// Every name other than KVB_DEVICE_NAME_HEAD becomes a hand controller.
	base.device_type = name == KVB_DEVICE_NAME_HEAD ? KVB_DEVICE_TYPE_HMD : KVB_DEVICE_TYPE_ANY_HAND_CONTROLLER;
	std::snprintf(base.str, sizeof(base.str), "%s", name == KVB_DEVICE_NAME_HEAD ? "Scripted Head" : "Scripted Device");
	std::snprintf(base.serial, sizeof(base.serial), "SD-1");
	std::snprintf(origin.name, sizeof(origin.name), "Scripted Origin");
	base.tracking_origin = &origin;
	// At most eight inputs are filled, the size of the inputs array; for example, input 2 gets
	// timestamp 1002 and value 0.25*3 = 0.75.
	for (size_t i = 0; i < input_names.size() && i < 8; i++) {
		inputs[i].active = true;
		inputs[i].name = input_names[i];
		inputs[i].timestamp = 1000 + (int64_t)i;
		inputs[i].value.vec1 = 0.25f * (float)(i + 1);
	}
	base.inputs = inputs;
	base.input_count = input_names.size();
	// Only a head gets view data and a blend mode; for any other device, base.hmd is left as
	// zero-initialised.
	if (name == KVB_DEVICE_NAME_HEAD) {
		hmd.view_count = 2;
		for (int v = 0; v < 2; v++) {
			// Both views get the same field of view, fov_radians on each side (negative in the
			// first and last fields), and a 1920x1080 display.
			hmd.distortion.fov[v] = {-fov_radians, fov_radians, fov_radians, -fov_radians};
			hmd.views[v].display.width_pixels = 1920;
			hmd.views[v].display.height_pixels = 1080;
		}
		hmd.blend_modes[0] = KVB_BLEND_MODE_OPAQUE;
		hmd.blend_mode_count = 1;
		base.hmd = &hmd;
	}
	// This is the default answer of get_tracked_pose: every relation bit set, identity orientation
	// and height 1.5. Tests may overwrite pose before the call.
	pose.relation_flags = KVB_SPACE_RELATION_BITS_MASK;
	pose.pose.orientation.w = 1.0f;
	pose.pose.position.y = 1.5f;

	// The lambdas capture nothing, so they convert to the plain function pointers of kvb_device;
	// all state reaches them through xdev.
	base.update_inputs = [](kvb_device *xdev) -> kvb_result {
		sd(xdev)->calls.push_back("update_inputs");
		return KVB_SUCCESS;
	};
	base.get_tracked_pose = [](kvb_device *xdev, uint32_t, int64_t, kvb_space_relation *out) -> kvb_result {
		sd(xdev)->calls.push_back("get_tracked_pose");
		*out = sd(xdev)->pose;
		return KVB_SUCCESS;
	};
	base.set_output = [](kvb_device *xdev, uint32_t, const union kvb_output_value *value) -> kvb_result {
		scripted_device *d = sd(xdev);
		d->calls.push_back("set_output");
		// The whole union is stored for every call. Only a PCM value also copies its samples and
		// writes how many were consumed: haptic_consumed when it is nonzero, otherwise all of them
		// (for example, 0 with 40 samples reports 40).
		d->last_output = *value;
		if (value->pcm.type == KVB_OUTPUT_VALUE_TYPE_PCM) {
			d->haptic_samples = value->pcm.num_samples;
			d->haptic_values.assign(value->pcm.samples, value->pcm.samples + value->pcm.num_samples);
			*value->pcm.out_samples_consumed = d->haptic_consumed != 0 ? d->haptic_consumed : value->pcm.num_samples;
		}
		return d->set_output_result;
	};
	base.begin_plane_detection_ext = [](kvb_device *xdev, const struct kvb_plane_detector_begin_info_ext *info,
	                                    uint64_t, uint64_t *out_id) -> kvb_result {
		scripted_device *d = sd(xdev);
		d->calls.push_back("begin_plane_detection");
		// Both the pointer and a copy of IPC_SHARED_PLANE_BEGIN_INFO_SIZE bytes are kept, so tests
		// can check where the handler placed the record and what it held. The copy reads that many
		// bytes from info.
		d->begin_info_pointer = info;
		const uint8_t *bytes = reinterpret_cast<const uint8_t *>(info);
		d->begin_info.assign(bytes, bytes + IPC_SHARED_PLANE_BEGIN_INFO_SIZE);
		*out_id = d->next_plane_id++;
		return KVB_SUCCESS;
	};
	base.destroy_plane_detection_ext = [](kvb_device *xdev, uint64_t) -> kvb_result {
		sd(xdev)->calls.push_back("destroy_plane_detection");
		return sd(xdev)->destroy_plane_result;
	};
	// The brightness getter and setter journal nothing; they only share the brightness field.
	base.get_brightness = [](kvb_device *xdev, float *out) -> kvb_result {
		*out = sd(xdev)->brightness;
		return KVB_SUCCESS;
	};
	base.set_brightness = [](kvb_device *xdev, float value, bool) -> kvb_result {
		sd(xdev)->brightness = value;
		return KVB_SUCCESS;
	};
	// destroy does nothing, since the test owns the scripted_device.
	base.destroy = [](kvb_device *) {};
}

} // namespace hvn_test
