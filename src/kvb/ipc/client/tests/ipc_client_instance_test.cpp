// The service client's instance, system devices and system proxies, talking
// to a server record of the test's own over real pipes: what the instance
// builds from the shared memory, what reaches the service and when.
#include "ipc_client.h"
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_server_record.h"
#include "ipc_shared_memory.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>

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

bool
thread_ended(server_record &rec, int slot)
{
	return WaitForSingleObject(rec.s->slots[slot].done, 5000) == WAIT_OBJECT_0;
}

} // namespace

TEST(IpcClientInstance, ServiceWithoutDevices)
{
	server_record rec;
	client_seat seat(rec.s);
	kvb_instance_info info = {};
	std::snprintf(info.application_name, sizeof(info.application_name), "cube");
	info.ext_weave_enabled = true;
	info.client_class = IPC_CLIENT_CLASS_RELAY;
	kvb_instance *inst = nullptr;
	ASSERT_EQ(ipc_client_instance_create_with(&info, test_connect, &inst), KVB_SUCCESS);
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

TEST(IpcClientInstance, DeviceRecordsNeedTheirProxies)
{
	// Every device of the service needs a proxy; a missing one fails the
	// instance and closes its connection.
	struct row
	{
		const char *label;
		uint32_t name;
		const char *creator;
	};
	const row rows[] = {
	    {"a record named as the head", 1, "ipc_client_hmd_create"},
	    {"any other record", 7, "ipc_client_device_create"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.label);
		server_record rec;
		client_seat seat(rec.s, [&](ipc_shared_memory *ism) {
			ism->device_count = 1;
			ism->devices[0].name = r.name;
			ism->devices[0].origin_index = -1;
			std::snprintf(ism->devices[0].str, sizeof(ism->devices[0].str), "Sim head");
		});
		log_capture log;
		kvb_instance *inst = reinterpret_cast<kvb_instance *>(&rec);
		EXPECT_EQ(ipc_client_instance_create_with(nullptr, test_connect, &inst), KVB_ERROR_DEVICE_CREATION_FAILED);
		EXPECT_EQ(inst, nullptr);
		EXPECT_EQ(log.count_containing(r.creator), 1u);
		EXPECT_EQ(log.count_containing("Cannot build the proxy of the service's device 0 ('Sim head')"), 1u);
		EXPECT_TRUE(thread_ended(rec, 0));
	}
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
