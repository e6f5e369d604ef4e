// The service client's instance, system devices and system proxies, talking
// to a server record of the test's own over real pipes: what the instance
// builds from the shared memory, what reaches the service and when.
#include "ipc_client.h"
#include "ipc_client_device.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_scripted_device.h"
#include "ipc_server_record.h"
#include "ipc_shared_memory.h"
#include "kvb_input_names.h"
#include "log_capture.h"
#include "u_space_overseer.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>

using namespace hvn_test;

namespace {

// The connection the instance gets: the start-up exchange over a pipe of the
// test's own (a test program is no halvorn-service.exe, so the real connect
// would refuse it), with the shared memory edited before the instance reads it.
HANDLE g_client_end = INVALID_HANDLE_VALUE;
std::function<void(ipc_shared_memory *)> g_edit;
ipc_shared_memory *g_ism = nullptr;

kvb_result
test_connect(ipc_connection *c, enum u_logging_level level, const ipc_client_description *description)
{
	std::memset(c, 0, sizeof(*c));
	os_mutex_init(&c->mutex);
	ipc_message_channel_init(&c->imc, g_client_end, level);
	g_client_end = INVALID_HANDLE_VALUE;
	HANDLE handle = NULL;
	kvb_result ret = ipc_call_instance_get_shm_fd(c, &handle, 1);
	if (ret == KVB_SUCCESS) {
		c->ism_handle = handle;
		c->ism = static_cast<ipc_shared_memory *>(
		    MapViewOfFile(handle, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, IPC_SHARED_MEMORY_SIZE));
		ipc_client_description d = *description;
		d.pid = (int32_t)GetCurrentProcessId();
		ret = ipc_call_instance_describe_client(c, &d);
	}
	if (ret != KVB_SUCCESS || c->ism == nullptr) {
		ADD_FAILURE() << "the start-up exchange failed: " << ret;
		return KVB_ERROR_IPC_FAILURE;
	}
	g_ism = c->ism;
	if (g_edit) {
		g_edit(c->ism);
	}
	return KVB_SUCCESS;
}

// A client admitted to the record whose end the next instance takes.
struct client_seat
{
	pipe_pair pipes;
	explicit client_seat(ipc_server *s, std::function<void(ipc_shared_memory *)> edit = nullptr)
	{
		ipc_server_handle_client_connected(s, pipes.take_server());
		g_client_end = pipes.take_client();
		g_edit = std::move(edit);
	}
	~client_seat() { g_edit = nullptr; }
};

// An overseer with per-client local spaces and no devices, for a service
// that must answer the space commands of create_system. Declared before the
// server record, so that it outlives the client threads.
struct bare_overseer
{
	u_space_overseer *uso = u_space_overseer_create(nullptr);
	bare_overseer()
	{
		const kvb_pose local = {{0, 0, 0, 1}, {0, 1.6f, 0}};
		u_space_overseer_legacy_setup(uso, nullptr, 0, nullptr, &local, false, true);
	}
	~bare_overseer()
	{
		kvb_space_overseer *xso = u_space_overseer_base(uso);
		kvb_space_overseer_destroy(&xso);
	}
	kvb_space_overseer *
	xso()
	{
		return u_space_overseer_base(uso);
	}
};

bool
thread_ended(server_record &rec, int slot)
{
	return WaitForSingleObject(rec.s->slots[slot].done, 5000) == WAIT_OBJECT_0;
}

// The client's side: an instance and its headless system.
struct proxy_client
{
	kvb_instance *inst = nullptr;
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;

	explicit proxy_client(ipc_server *s, std::function<void(ipc_shared_memory *)> edit = nullptr)
	    : seat(s, std::move(edit))
	{
		EXPECT_EQ(ipc_client_instance_create_with(nullptr, test_connect, &inst), KVB_SUCCESS);
		if (inst != nullptr) {
			EXPECT_EQ(kvb_instance_create_system(inst, &xsys, &xsysd, &xso, nullptr), KVB_SUCCESS);
		}
	}
	~proxy_client()
	{
		kvb_space_overseer_destroy(&xso);
		kvb_system_destroy(&xsys);
		kvb_system_devices_destroy(&xsysd);
		kvb_instance_destroy(&inst);
	}

	client_seat seat;
};

} // namespace

TEST(IpcClientInstance, ServiceWithoutDevices)
{
	server_record rec;
	client_seat seat(rec.s);
	kvb_instance_info info = {};
	std::snprintf(info.application_name, sizeof(info.application_name), "cube");
	info.ext_weave_enabled = true;
	info.client_class = IPC_CLIENT_CLASS_RELAY;
	// A relay is admitted once it shows a window of its own.
	HWND window = CreateWindowExW(0, L"STATIC", L"relay", WS_POPUP | WS_VISIBLE, 0, 0, 32, 32, NULL, NULL,
	                              GetModuleHandleW(NULL), NULL);
	ASSERT_NE(window, (HWND)NULL);
	kvb_instance *inst = nullptr;
	ASSERT_EQ(ipc_client_instance_create_with(&info, test_connect, &inst), KVB_SUCCESS);
	DestroyWindow(window);
	ASSERT_NE(inst, nullptr);

	// The service knows the application as it described itself.
	const ipc_client_state *ics = &rec.s->slots[0].ics;
	EXPECT_STREQ(ics->client_description.application_name, "cube");
	EXPECT_EQ(ics->client_description.extensions.ext_weave_enabled, 1);
	EXPECT_EQ(ics->client_class, (uint32_t)IPC_CLIENT_CLASS_RELAY);
	// Its clock starts where the service's does.
	EXPECT_EQ(inst->startup_timestamp, g_ism->start_time_ns);
	EXPECT_NE(inst->startup_timestamp, 0);

	// The service owns the only prober.
	kvb_prober *prober = reinterpret_cast<kvb_prober *>(inst);
	EXPECT_EQ(kvb_instance_get_prober(inst, &prober), KVB_ERROR_PROBER_NOT_SUPPORTED);
	EXPECT_EQ(prober, nullptr);

	// No head: no system compositor, and nothing handed out.
	log_capture log;
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	kvb_system_compositor *xsysc = nullptr;
	EXPECT_EQ(kvb_instance_create_system(inst, &xsys, &xsysd, &xso, &xsysc), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(log.count_containing("No head device found but asking for system compositor!"), 1u);
	EXPECT_EQ(xsys, nullptr);
	EXPECT_EQ(xsysd, nullptr);
	EXPECT_EQ(xsysc, nullptr);

	// Destroying the instance closes the connection: the service lets go.
	kvb_instance_destroy(&inst);
	EXPECT_TRUE(thread_ended(rec, 0));
}

TEST(IpcClientInstance, FailedPropertiesFailCreateSystem)
{
	server_record rec;
	client_seat seat(rec.s);
	kvb_instance *inst = nullptr;
	ASSERT_EQ(ipc_client_instance_create_with(nullptr, test_connect, &inst), KVB_SUCCESS);
	// The service goes away before the system is asked for.
	ipc_server_join_client_threads(rec.s);

	log_capture log;
	kvb_system *xsys = nullptr;
	kvb_system_devices *xsysd = nullptr;
	kvb_space_overseer *xso = nullptr;
	EXPECT_EQ(kvb_instance_create_system(inst, &xsys, &xsysd, &xso, nullptr), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(xsys, nullptr);
	EXPECT_EQ(xsysd, nullptr);
	EXPECT_EQ(xso, nullptr);
	EXPECT_EQ(log.count_containing("ipc_call_system_get_properties"), 1u);
	EXPECT_EQ(log.count_containing("Cannot build the service's system"), 1u);
	kvb_instance_destroy(&inst);
}

TEST(IpcClientInstance, DeviceRecordsGiveProxiesAndBadRecordsAreLeftOut)
{
	// A record named as the head gives the head's proxy; any other record a
	// generic one; a record whose indices leave their tables is left out with
	// one line and the instance goes on without it.
	struct row
	{
		const char *label;
		uint32_t name;
		uint32_t first_input, input_count;
		uint32_t first_output, output_count;
		bool listed;
	};
	const row rows[] = {
	    {"a record named as the head", 1, 0, 1, 0, 0, true},
	    {"any other record", 7, 3, 2, 5, 1, true},
	    {"inputs past the table", 7, 1020, 8, 0, 0, false},
	    {"outputs past the table", 7, 0, 0, 128, 1, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		bare_overseer overseer;
		server_record rec;
		rec.s->xso = overseer.xso();
		auto edit = [&](ipc_shared_memory *ism) {
			ism->device_count = 1;
			ism->devices[0].name = r.name;
			ism->devices[0].origin_index = -1;
			ism->devices[0].first_input = r.first_input;
			ism->devices[0].input_count = r.input_count;
			ism->devices[0].first_output = r.first_output;
			ism->devices[0].output_count = r.output_count;
			std::snprintf(ism->devices[0].str, sizeof(ism->devices[0].str), "Sim device");
		};
		log_capture log;
		auto client = std::make_unique<proxy_client>(rec.s, edit);
		EXPECT_EQ(log.count_containing("The service's device record 0 is left out"), r.listed ? 0u : 1u);
		kvb_system_devices *xsysd = client->xsysd;
		ASSERT_NE(xsysd, nullptr);
		ASSERT_EQ(xsysd->xdev_count, r.listed ? 1u : 0u);
		if (r.listed) {
			kvb_device *xdev = xsysd->xdevs[0];
			EXPECT_STREQ(xdev->str, "Sim device");
			EXPECT_EQ(xdev->input_count, r.input_count);
			EXPECT_EQ(xdev->inputs, r.input_count > 0 ? &g_ism->inputs[r.first_input] : nullptr);
			EXPECT_EQ(xdev->outputs == nullptr, r.output_count == 0);
			EXPECT_EQ(ipc_client_device_id(xdev), 0u);
			// Only the head's proxy asks the service for view poses.
			kvb_space_relation head{};
			kvb_fov fovs[3];
			kvb_pose poses[3];
			const kvb_vec3 eyes = {0.06f, 0, 0};
			log_capture calls;
			kvb_result ret = kvb_device_get_view_poses(xdev, &eyes, 1, 33, &head, fovs, poses);
			if (r.name == 1) {
				EXPECT_EQ(ret, KVB_ERROR_IPC_FAILURE);
				EXPECT_EQ(calls.count("Cannot handle 33 view_count, 32 or less supported."), 1u);
			} else {
				EXPECT_EQ(ret, KVB_ERROR_NOT_IMPLEMENTED);
			}
		}
		client.reset();
		EXPECT_TRUE(thread_ended(rec, 0));
	}
}

TEST(IpcClientInstance, RolesFollowRecordsWhenOneIsLeftOut)
{
	bare_overseer overseer;
	server_record rec;
	rec.s->xso = overseer.xso();
	proxy_client client(rec.s, [&](ipc_shared_memory *ism) {
		ism->device_count = 2;
		ism->devices[0].name = 7;
		ism->devices[0].origin_index = -1;
		ism->devices[0].first_input = 5000; // left out
		ism->devices[0].input_count = 1;
		ism->devices[1].name = 1;
		ism->devices[1].origin_index = -1;
		ism->roles[0] = 1; // the head is record 1
		ism->roles[1] = 0; // the eyes are the record left out
	});
	kvb_system_devices *xsysd = client.xsysd;
	ASSERT_NE(xsysd, nullptr);
	ASSERT_EQ(xsysd->xdev_count, 1u);
	EXPECT_EQ(xsysd->static_roles.head, xsysd->xdevs[0]);
	EXPECT_EQ(ipc_client_device_id(xsysd->static_roles.head), 1u);
	EXPECT_EQ(xsysd->static_roles.eyes, nullptr);
}

TEST(IpcClientInstance, TheHeadsTablesAreHeldToTheirSize)
{
	bare_overseer overseer;
	server_record rec;
	rec.s->xso = overseer.xso();
	proxy_client client(rec.s, [&](ipc_shared_memory *ism) {
		ism->device_count = 1;
		ism->devices[0].name = 1;
		ism->devices[0].origin_index = -1;
		ism->head_view_count = 9;
		for (uint32_t v = 0; v < 8; v++) {
			ism->head_view_sizes[v].width = 100 + v;
		}
		ism->head_blend_mode_count = 7;
		ism->head_blend_modes[0] = KVB_BLEND_MODE_OPAQUE;
		ism->head_rendering_mode_count = 12;
		for (uint32_t m = 0; m < 8; m++) {
			ism->head_rendering_modes[m].mode_index = m;
		}
		ism->head_active_rendering_mode = 3;
	});
	kvb_system_devices *xsysd = client.xsysd;
	ASSERT_NE(xsysd, nullptr);
	ASSERT_EQ(xsysd->xdev_count, 1u);
	kvb_device *head = xsysd->xdevs[0];
	ASSERT_NE(head->hmd, nullptr);
	EXPECT_EQ(head->hmd->view_count, 8u);
	EXPECT_EQ(head->hmd->views[7].display.width_pixels, 107u);
	EXPECT_EQ(head->hmd->blend_mode_count, 3u);
	EXPECT_EQ(head->rendering_mode_count, 8u);
	EXPECT_EQ(head->rendering_modes[7].mode_index, 7u);
	EXPECT_EQ(head->hmd->current_rendering_mode, 3u);
}

TEST(IpcClientSystemDevices, ServiceHearsOfTheFirstUserAndTheLast)
{
	counting_system_devices devices;
	server_record rec;
	rec.s->xsysd = &devices.base;
	client_seat seat(rec.s);
	ipc_connection conn;
	const ipc_client_description description = {};
	ASSERT_EQ(test_connect(&conn, U_LOGGING_WARN, &description), KVB_SUCCESS);
	kvb_system_devices *xsysd = ipc_client_system_devices_create(&conn);
	ASSERT_NE(xsysd, nullptr);

	struct step
	{
		const char *label;
		bool inc;
		uint32_t feature;
		kvb_result service_answer;
		kvb_result result;
		int inc_calls, dec_calls; // the service's devices after the step
	};
	const step steps[] = {
	    {"first user", true, 2, KVB_SUCCESS, KVB_SUCCESS, 1, 0},
	    {"second user", true, 2, KVB_SUCCESS, KVB_SUCCESS, 1, 0},
	    {"one user leaves", false, 2, KVB_SUCCESS, KVB_SUCCESS, 1, 0},
	    {"the last user leaves", false, 2, KVB_SUCCESS, KVB_SUCCESS, 1, 1},
	    {"a feature the service refuses", true, 2, KVB_ERROR_FEATURE_NOT_SUPPORTED,
	     KVB_ERROR_FEATURE_NOT_SUPPORTED, 2, 1},
	    {"the count stepped anyway: nothing sent", true, 2, KVB_SUCCESS, KVB_SUCCESS, 2, 1},
	    {"an unknown feature never reaches the service", true, 5, KVB_SUCCESS, KVB_ERROR_FEATURE_NOT_SUPPORTED, 2,
	     1},
	};
	for (const step &st : steps) {
		SCOPED_TRACE(st.label);
		devices.answer = st.service_answer;
		log_capture log;
		kvb_result ret =
		    st.inc ? kvb_system_devices_feature_inc(xsysd, st.feature) : kvb_system_devices_feature_dec(xsysd, st.feature);
		EXPECT_EQ(ret, st.result);
		EXPECT_EQ(devices.inc_calls[2], st.inc_calls);
		EXPECT_EQ(devices.dec_calls[2], st.dec_calls);
		if (st.result != KVB_SUCCESS && st.feature < 3) {
			EXPECT_EQ(log.count_containing("ipc_call_system_devices_begin_feature"), 1u);
		}
	}

	kvb_system_roles roles = {};
	ASSERT_EQ(kvb_system_devices_get_roles(xsysd, &roles), KVB_SUCCESS);
	EXPECT_EQ(roles.generation_id, 42u);
	EXPECT_EQ(roles.left, 3);

	kvb_system_devices_destroy(&xsysd);
	ipc_client_connection_fini(&conn);
	void *view = conn.ism;
	ipc_client_unmap_shm(&conn.ism_handle, &view);
	EXPECT_TRUE(thread_ended(rec, 0));
}

TEST(IpcClientSystem, SessionWithACompositorNeedsASystemCompositor)
{
	server_record rec;
	client_seat seat(rec.s);
	ipc_connection conn;
	const ipc_client_description description = {};
	ASSERT_EQ(test_connect(&conn, U_LOGGING_WARN, &description), KVB_SUCCESS);
	kvb_system *xsys = ipc_client_system_create(&conn, nullptr);
	ASSERT_NE(xsys, nullptr);
	log_capture log;
	kvb_session_info xsi = {};
	kvb_session *xs = nullptr;
	kvb_compositor_native *xcn = nullptr;
	EXPECT_EQ(kvb_system_create_session(xsys, &xsi, &xs, &xcn), KVB_ERROR_COMPOSITOR_NOT_SUPPORTED);
	EXPECT_EQ(log.count_containing("No system compositor in system, can't create native compositor."), 1u);
	EXPECT_EQ(xs, nullptr);
	kvb_system_destroy(&xsys);
	ipc_client_connection_fini(&conn);
	void *view = conn.ism;
	ipc_client_unmap_shm(&conn.ism_handle, &view);
}

/*
 * The space overseer and device proxies against the real handlers, with the
 * in-process space overseer and scripted devices in the service.
 */

namespace {

// The service's side: a head and a controller, and an overseer over them.
struct proxy_service
{
	scripted_device head{KVB_DEVICE_NAME_HEAD, {KVB_INPUT_GENERIC_HEAD_POSE}};
	scripted_device controller{0, {KVB_INPUT_NAME(0x0100, POSE), KVB_INPUT_NAME(0x0101, BOOLEAN)}};
	u_space_overseer *uso = u_space_overseer_create(nullptr);
	counting_system_devices devices;
	server_record rec;

	explicit proxy_service(bool stage)
	{
		devices.base.static_roles.head = &head.base;
		rec.s->xsysd = &devices.base;
		kvb_device *devs[] = {&head.base, &controller.base};
		const kvb_pose local = {{0, 0, 0, 1}, {0, 1.6f, 0}};
		u_space_overseer_legacy_setup(uso, devs, 2, &head.base, &local, false, true);
		if (!stage) {
			kvb_space_reference(&u_space_overseer_base(uso)->semantic.stage, nullptr);
		}
		rec.s->xso = u_space_overseer_base(uso);
		rec.s->idevs[0] = {&head.base, true};
		rec.s->idevs[1] = {&controller.base, true};
	}
	~proxy_service()
	{
		ipc_server_join_client_threads(rec.s);
		kvb_space_overseer *xso = u_space_overseer_base(uso);
		kvb_space_overseer_destroy(&xso);
	}
	ipc_client_state &
	ics()
	{
		return rec.s->slots[0].ics;
	}
	size_t
	live_spaces()
	{
		size_t n = 0;
		for (kvb_space *xs : ics().spaces) {
			n += xs != nullptr ? 1 : 0;
		}
		return n;
	}
};

const kvb_pose kIdentity = {{0, 0, 0, 1}, {0, 0, 0}};

} // namespace

TEST(IpcClientSpaceOverseer, SemanticSpacesLocatingAndReferenceCounts)
{
	proxy_service service(false);
	proxy_client client(service.rec.s);
	ASSERT_NE(client.xso, nullptr);
	kvb_space_overseer *xso = client.xso;
	EXPECT_EQ(xso->semantic.stage, nullptr);
	ASSERT_NE(xso->semantic.root, nullptr);
	ASSERT_NE(xso->semantic.view, nullptr);
	ASSERT_NE(xso->semantic.local, nullptr);
	EXPECT_EQ(xso->create_local_space, nullptr);

	kvb_space_relation rel{};
	ASSERT_EQ(kvb_space_overseer_locate_space(xso, xso->semantic.local, &kIdentity, 1, xso->semantic.view, &kIdentity,
	                                          &rel),
	          KVB_SUCCESS);
	EXPECT_NE(rel.relation_flags, 0u);

	// A NULL space among several goes as -1 and comes back empty.
	kvb_space *spaces[3] = {xso->semantic.view, nullptr, xso->semantic.root};
	const kvb_pose offsets[3] = {kIdentity, kIdentity, kIdentity};
	kvb_space_relation relations[3];
	std::memset(relations, 0x5a, sizeof(relations));
	ASSERT_EQ(kvb_space_overseer_locate_spaces(xso, xso->semantic.root, &kIdentity, 1, spaces, 3, offsets, relations),
	          KVB_SUCCESS);
	kvb_space_relation view_alone{};
	ASSERT_EQ(kvb_space_overseer_locate_space(xso, xso->semantic.root, &kIdentity, 1, xso->semantic.view, &kIdentity,
	                                          &view_alone),
	          KVB_SUCCESS);
	EXPECT_EQ(std::memcmp(&relations[0], &view_alone, sizeof(view_alone)), 0);
	EXPECT_EQ(relations[1].relation_flags, 0u);
	EXPECT_NE(relations[2].relation_flags, 0u);

	// A pose space of the controller, released in the service with its proxy.
	const size_t before = service.live_spaces();
	kvb_space *pose = nullptr;
	ASSERT_EQ(kvb_space_overseer_create_pose_space(xso, client.xsysd->xdevs[1], KVB_INPUT_NAME(0x0100, POSE), &pose),
	          KVB_SUCCESS);
	EXPECT_EQ(service.live_spaces(), before + 1);
	ASSERT_EQ(kvb_space_overseer_locate_device(xso, xso->semantic.root, &kIdentity, 1, client.xsysd->xdevs[0], &rel),
	          KVB_SUCCESS);
	kvb_space_reference(&pose, nullptr);
	EXPECT_EQ(service.live_spaces(), before);

	// Only a type's first user and its last reach the service.
	struct step
	{
		bool inc;
		bool marked_after;
	} steps[] = {{true, true}, {true, true}, {false, true}, {false, false}};
	for (const step &st : steps) {
		kvb_result ret = st.inc ? kvb_space_overseer_ref_space_inc(xso, KVB_SPACE_REFERENCE_TYPE_LOCAL)
		                        : kvb_space_overseer_ref_space_dec(xso, KVB_SPACE_REFERENCE_TYPE_LOCAL);
		EXPECT_EQ(ret, KVB_SUCCESS);
		// A round trip, so the service has handled whatever was sent.
		kvb_pose offset{};
		ASSERT_EQ(kvb_space_overseer_get_reference_space_offset(xso, KVB_SPACE_REFERENCE_TYPE_LOCAL, &offset),
		          KVB_SUCCESS);
		EXPECT_EQ(service.ics().ref_space_used[KVB_SPACE_REFERENCE_TYPE_LOCAL], st.marked_after);
	}

	kvb_pose offset{};
	EXPECT_EQ(kvb_space_overseer_get_tracking_origin_offset(xso, nullptr, &offset), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_EQ(kvb_space_overseer_set_tracking_origin_offset(xso, nullptr, &offset), KVB_ERROR_NOT_IMPLEMENTED);

	// The overseer's end releases the semantic spaces in the service.
	kvb_space_overseer_destroy(&client.xso);
	EXPECT_EQ(service.live_spaces(), 0u);
}

TEST(IpcClientDevices, InputsInPlaceOutputsHapticsAndMasks)
{
	proxy_service service(true);
	proxy_client client(service.rec.s);
	ASSERT_NE(client.xsysd, nullptr);
	ASSERT_EQ(client.xsysd->xdev_count, 2u);
	kvb_device *head = client.xsysd->xdevs[0];
	kvb_device *controller = client.xsysd->xdevs[1];
	ASSERT_NE(head->hmd, nullptr);
	EXPECT_EQ(head->hmd->view_count, 2u);

	// Inputs are read in place after an update.
	service.ics().session_focused = true;
	service.controller.inputs[1].value.boolean = true;
	service.controller.inputs[1].timestamp = 777;
	ASSERT_EQ(kvb_device_update_inputs(controller), KVB_SUCCESS);
	EXPECT_TRUE(controller->inputs[1].value.boolean);
	EXPECT_EQ(controller->inputs[1].timestamp, 777);
	kvb_space_relation rel{};
	ASSERT_EQ(kvb_device_get_tracked_pose(head, KVB_INPUT_GENERIC_HEAD_POSE, 1, &rel), KVB_SUCCESS);
	EXPECT_FLOAT_EQ(rel.pose.position.y, 1.5f);

	// Outputs pass the device's answer.
	union kvb_output_value vibration{};
	vibration.vibration.amplitude = 0.5f;
	service.controller.set_output_result = KVB_ERROR_NOT_IMPLEMENTED;
	EXPECT_EQ(kvb_device_set_output(controller, 3, &vibration), KVB_ERROR_NOT_IMPLEMENTED);
	EXPECT_FLOAT_EQ(service.controller.last_output.vibration.amplitude, 0.5f);
	service.controller.set_output_result = KVB_SUCCESS;

	// A buffer of 5,000 samples sends the first 4,000.
	std::vector<float> samples(5000);
	for (size_t i = 0; i < samples.size(); i++) {
		samples[i] = (float)i;
	}
	uint32_t consumed = 0;
	union kvb_output_value pcm{};
	pcm.pcm.type = KVB_OUTPUT_VALUE_TYPE_PCM;
	pcm.pcm.num_samples = 5000;
	pcm.pcm.samples = samples.data();
	pcm.pcm.sample_rate = 1000.0f;
	pcm.pcm.out_samples_consumed = &consumed;
	ASSERT_EQ(kvb_device_set_output(controller, 3, &pcm), KVB_SUCCESS);
	EXPECT_EQ(service.controller.haptic_samples, 4000u);
	EXPECT_EQ(consumed, 4000u);
	ASSERT_EQ(service.controller.haptic_values.size(), 4000u);
	EXPECT_FLOAT_EQ(service.controller.haptic_values[3999], 3999.0f);

	// The head's masks come from the service's default builder.
	kvb_visibility_mask *mask = nullptr;
	ASSERT_EQ(kvb_device_get_visibility_mask(head, KVB_VISIBILITY_MASK_TYPE_LINE_LOOP, 1, &mask), KVB_SUCCESS);
	ASSERT_NE(mask, nullptr);
	EXPECT_EQ(mask->vertex_count, 8u);
	EXPECT_NEAR(kvb_visibility_mask_get_vertices(mask)[0], -0.75f, 1e-5);
	free(mask);
	mask = nullptr;
	EXPECT_EQ(kvb_device_get_visibility_mask(head, KVB_VISIBILITY_MASK_TYPE_LINE_LOOP, 5, &mask),
	          KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(mask, nullptr);
	float brightness = 0;
	EXPECT_EQ(kvb_device_get_brightness(head, &brightness), KVB_ERROR_FEATURE_NOT_SUPPORTED);

	// Plane detections: the begin record crosses through the block.
	std::vector<uint8_t> info(IPC_SHARED_PLANE_BEGIN_INFO_SIZE, 0x33);
	uint64_t id = 0;
	ASSERT_EQ(controller->begin_plane_detection_ext(
	              controller, reinterpret_cast<const kvb_plane_detector_begin_info_ext *>(info.data()), 0, &id),
	          KVB_SUCCESS);
	EXPECT_EQ(id, 100u);
	EXPECT_EQ(service.controller.begin_info, info);
	EXPECT_EQ(controller->destroy_plane_detection_ext(controller, id), KVB_SUCCESS);
}
