// The per-client shared memory block: created whole, filled from a fake
// system with no tracking origins, a head of nine rendering modes, a
// controller with bindings, inputs and outputs, and a role held by a device
// the system does not list.
#include "ipc_server_shm.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Counts calls to count_update; the golden test resets it right before the fill and expects
// exactly one call, made through the head's update_inputs.
int g_update_calls = 0;

// Installed as the head's update_inputs hook; it records the call and reports success, so the fill
// goes on to copy the inputs.
kvb_result
count_update(kvb_device *)
{
	g_update_calls++;
	return KVB_SUCCESS;
}

// Owns every object the fill reads, so the pointers in xsysd and src stay valid only while the
// fake lives. Head is device 0 and controller is device 1, and no tracking origins are set.
struct fake_system
{
	kvb_hmd_parts hmd{};
	kvb_device head{};
	kvb_device controller{};
	kvb_device unlisted{}; // holds the face role without being a system device
	kvb_input head_inputs[1]{};
	kvb_input controller_inputs[2]{};
	kvb_output controller_outputs[1]{};
	kvb_binding_input_pair pairs[2]{};
	kvb_binding_output_pair out_pairs[1]{};
	kvb_binding_profile profile{};
	kvb_system_devices xsysd{};
	ipc_shm_source src{};

	fake_system()
	{
		// The two views get different sizes, so the dump shows each view's size copied on its own
		// rather than one size repeated.
		hmd.view_count = 2;
		hmd.views[0].display.width_pixels = 1920;
		hmd.views[0].display.height_pixels = 1080;
		hmd.views[1].display.width_pixels = 1921;
		hmd.views[1].display.height_pixels = 1081;
		hmd.blend_mode_count = 1;
		hmd.blend_modes[0] = 1;
		hmd.current_rendering_mode = 3;

		head.name = 1;
		head.device_type = 1;
		std::snprintf(head.str, sizeof(head.str), "Simulated head");
		std::snprintf(head.serial, sizeof(head.serial), "SIM-0001");
		head.hmd = &hmd;
		head.rendering_mode_count = 9; // more than the block holds
		// Fills every KVB_MAX_RENDERING_MODES entry, and view_count alternates by parity: mode 3
		// gives 1 + 3 % 2 = 2. The golden expects eight copied modes while the count stays 9.
		for (uint32_t m = 0; m < KVB_MAX_RENDERING_MODES; m++) {
			head.rendering_modes[m].mode_index = m;
			std::snprintf(head.rendering_modes[m].mode_name, 256, "mode %u", m);
			head.rendering_modes[m].view_count = 1 + m % 2;
		}
		head.supported.orientation_tracking = true;
		// Expected back as bits=0x5 orient=1 on device 0; the controller's fields stay zero.
		head.supported.bits = 0x5;
		head_inputs[0].name = 0x100;
		head.inputs = head_inputs;
		head.input_count = 1;
		head.update_inputs = count_update;

		controller.name = 7;
		controller.device_type = 3;
		std::snprintf(controller.str, sizeof(controller.str), "Controller");
		// These land after the head's single input in the shared array, so the golden shows in=2@1
		// and inputs 0x100,0x200,0x300.
		controller_inputs[0].name = 0x200;
		controller_inputs[1].name = 0x300;
		controller.inputs = controller_inputs;
		controller.input_count = 2;
		controller_outputs[0] = kvb_output{};
		std::memcpy(&controller_outputs[0], "\x11\x22\x33\x44", 4);
		controller.outputs = controller_outputs;
		controller.output_count = 1;
		// Copied into input_pairs from slot 0 (in=2@0); the golden's zero third pair shows nothing
		// more was written.
		pairs[0] = {0x10, 0x200};
		pairs[1] = {0x20, 0x300};
		out_pairs[0] = {0x30, 0x44332211};
		profile.name = 42;
		profile.inputs = pairs;
		profile.input_count = 2;
		profile.outputs = out_pairs;
		profile.output_count = 1;
		controller.binding_profiles = &profile;
		controller.binding_profile_count = 1;

		// Only a name is set. Because xdevs does not list this device, the fill logs "Could not
		// find index" for it and the face role stays -1.
		std::snprintf(unlisted.str, sizeof(unlisted.str), "Face tracker");

		// The head role resolves to device index 0, which gives roles[0]=0 in the golden.
		xsysd.xdevs[0] = &head;
		xsysd.xdevs[1] = &controller;
		xsysd.xdev_count = 2;
		xsysd.static_roles.head = &head;
		xsysd.static_roles.face = &unlisted;

		src.devices[0] = &head;
		src.devices[1] = &controller;
		src.xsysd = &xsysd;
		// Expected back as start=123456789.
		src.now_ns = 123456789;
	}
};

// Every field the fill writes, one line each.
std::string
dump(const ipc_shared_memory *ism)
{
	std::string s;
	char line[512];
	// Formats one line into a 512-byte buffer, truncating anything longer, and appends it with a
	// line end.
	auto add = [&](const char *fmt, auto... args) {
		std::snprintf(line, sizeof(line), fmt, args...);
		s += line;
		s += "\n";
	};
	add("version=%s start=%lld origins=%u devices=%u", ism->version, (long long)ism->start_time_ns,
	    ism->origin_count, ism->device_count);
	// Only slots below device_count are printed, so stale slots past it would not appear.
	for (uint32_t d = 0; d < ism->device_count; d++) {
		const ipc_shm_device &v = ism->devices[d];
		add("device %u name=%u type=%u origin=%d str='%s' serial='%s' bind=%u@%u in=%u@%u out=%u@%u bits=0x%x "
		    "orient=%d",
		    d, v.name, v.device_type, v.origin_index, v.str, v.serial, v.binding_profile_count,
		    v.first_binding_profile, v.input_count, v.first_input, v.output_count, v.first_output,
		    v.supported.bits, (int)v.supported.orientation_tracking);
	}
	add("roles=%d,%d,%d,%d,%d,%d,%d,%d", ism->roles[0], ism->roles[1], ism->roles[2], ism->roles[3], ism->roles[4],
	    ism->roles[5], ism->roles[6], ism->roles[7]);
	add("views=%u %ux%u %ux%u blend=%u:%u modes=%u active=%u transport=%u", ism->head_view_count,
	    ism->head_view_sizes[0].width, ism->head_view_sizes[0].height, ism->head_view_sizes[1].width,
	    ism->head_view_sizes[1].height, ism->head_blend_mode_count, ism->head_blend_modes[0],
	    ism->head_rendering_mode_count, ism->head_active_rendering_mode, ism->transport);
	// Prints every slot of the block's mode array rather than head_rendering_mode_count, so the
	// golden pins down exactly which modes were copied.
	for (uint32_t m = 0; m < IPC_SHARED_MAX_RENDERING_MODES; m++) {
		add("mode %u index=%u '%s' views=%u", m, ism->head_rendering_modes[m].mode_index,
		    ism->head_rendering_modes[m].mode_name, ism->head_rendering_modes[m].view_count);
	}
	// The fourth input and second output are printed so the golden shows them still zero.
	add("inputs=0x%x,0x%x,0x%x,0x%x outputs=0x%x,0x%x", ism->inputs[0].name, ism->inputs[1].name,
	    ism->inputs[2].name, ism->inputs[3].name, ism->outputs[0], ism->outputs[1]);
	add("binding name=%u in=%u@%u out=%u@%u pairs=%x>%x,%x>%x,%x>%x out_pair=%x>%x", ism->binding_profiles[0].name,
	    ism->binding_profiles[0].input_pair_count, ism->binding_profiles[0].first_input_pair,
	    ism->binding_profiles[0].output_pair_count, ism->binding_profiles[0].first_output_pair,
	    ism->input_pairs[0].from, ism->input_pairs[0].device, ism->input_pairs[1].from, ism->input_pairs[1].device,
	    ism->input_pairs[2].from, ism->input_pairs[2].device, ism->output_pairs[0].from,
	    ism->output_pairs[0].device);
	return s;
}

// vVERSION is replaced at run time. origins=0 and origin=-1 follow from the fake setting no
// tracking origins.
const char *const kGolden = R"(version=vVERSION start=123456789 origins=0 devices=2
device 0 name=1 type=1 origin=-1 str='Simulated head' serial='SIM-0001' bind=0@0 in=1@0 out=0@0 bits=0x5 orient=1
device 1 name=7 type=3 origin=-1 str='Controller' serial='' bind=1@0 in=2@1 out=1@0 bits=0x0 orient=0
roles=0,-1,-1,-1,-1,-1,-1,-1
views=2 1920x1080 1921x1081 blend=1:1 modes=9 active=3 transport=0
mode 0 index=0 'mode 0' views=1
mode 1 index=1 'mode 1' views=2
mode 2 index=2 'mode 2' views=1
mode 3 index=3 'mode 3' views=2
mode 4 index=4 'mode 4' views=1
mode 5 index=5 'mode 5' views=2
mode 6 index=6 'mode 6' views=1
mode 7 index=7 'mode 7' views=2
inputs=0x100,0x200,0x300,0x0 outputs=0x44332211,0x0
binding name=42 in=2@0 out=1@0 pairs=10>200,20>300,0>0 out_pair=30>44332211
)";

} // namespace

TEST(IpcSharedMemory, FakeSystemFillsTheGoldenFields)
{
	HANDLE mapping = NULL;
	void *map = NULL;
	// A fresh mapping of the whole block; the test reads its last byte as zero after the fill.
	ASSERT_EQ(ipc_shmem_create(IPC_SHARED_MEMORY_SIZE, &mapping, &map), KVB_SUCCESS);
	auto *ism = static_cast<ipc_shared_memory *>(map);

	fake_system sys;
	g_update_calls = 0;
	// Constructed before the fill so the fill's log lines are captured and can be counted.
	log_capture logs;
	// Expects 2, matching the two devices the fake system lists.
	EXPECT_EQ(ipc_shm_fill(ism, &sys.src, NULL), 2u);

	std::string golden = kGolden;
	// The placeholder "vVERSION" is 8 characters long, which is why 8 characters are replaced with
	// ipc_shm_version().
	golden.replace(golden.find("vVERSION"), 8, ipc_shm_version());
	EXPECT_EQ(dump(ism), golden);
	EXPECT_EQ(g_update_calls, 1) << "the head's inputs were not updated once before the copy";
	EXPECT_EQ(logs.count("Could not find index for xdev: 'Face tracker'"), 1u);

	// The last byte of the block is part of the mapping.
	EXPECT_EQ(reinterpret_cast<const uint8_t *>(map)[IPC_SHARED_MEMORY_SIZE - 1], 0);
	// The view is unmapped before its mapping handle is closed.
	UnmapViewOfFile(map);
	CloseHandle(mapping);
}

TEST(IpcSharedMemory, OriginsAreListedAndDevicesPointAtTheirs)
{
	HANDLE mapping = NULL;
	void *map = NULL;
	ASSERT_EQ(ipc_shmem_create(IPC_SHARED_MEMORY_SIZE, &mapping, &map), KVB_SUCCESS);
	auto *ism = static_cast<ipc_shared_memory *>(map);

	fake_system sys;
	// Both origins live on the stack until the test ends, so the pointers in src outlive the fill.
	kvb_tracking_origin a{}, b{};
	std::snprintf(a.name, sizeof(a.name), "origin a");
	std::snprintf(b.name, sizeof(b.name), "origin b");
	sys.src.origins[0] = &a;
	sys.src.origins[1] = &b;
	// The head takes index 1 and the controller index 0, crossed against device order, so
	// origin_index must come from looking up the origin and not from the device's position.
	sys.head.tracking_origin = &b;
	sys.controller.tracking_origin = &a;
	// The return value is ignored here; this test checks only origins.
	ipc_shm_fill(ism, &sys.src, NULL);
	EXPECT_EQ(ism->origin_count, 2u);
	EXPECT_STREQ(ism->origins[1].name, "origin b");
	EXPECT_EQ(ism->devices[0].origin_index, 1);
	EXPECT_EQ(ism->devices[1].origin_index, 0);
	UnmapViewOfFile(map);
	CloseHandle(mapping);
}
