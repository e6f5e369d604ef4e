// The runtime library's connection to the real service program: the whole
// start-up exchange, the service's class quota as the library sees it, and
// a connection exported by a broker and adopted.
#include "ipc_connection.h"
#include "ipc_shared_memory.h"
#include "kvb_instance.h"
#include "log_capture.h"
#include "service_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace hvn_test;

namespace {

const DWORD kStartMs = 30000;
const DWORD kExitMs = 20000;

env_changes
service_env(env_changes extra)
{
	env_changes env = {{"KVB_COMPOSITOR_NULL", "1"}, {"HVN_HEALTH_MS", "0"}, {"IPC_EXIT_WHEN_IDLE", "1"},
	                   {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "300"}};
	for (const auto &[k, v] : extra) {
		env[k] = v;
	}
	return env;
}

ipc_client_description
description(const char *name, uint32_t client_class)
{
	ipc_client_description d = {};
	snprintf(d.application_name, sizeof(d.application_name), "%s", name);
	d.client_class = client_class;
	return d;
}

void
finish(ipc_connection *conn)
{
	if (conn->ism != NULL) {
		UnmapViewOfFile(conn->ism);
	}
	if (conn->ism_handle != NULL) {
		CloseHandle(conn->ism_handle);
	}
	ipc_client_connection_fini(conn);
}

void
expect_idle_exit(service_process &service)
{
	bool terminated = false;
	EXPECT_EQ(service.wait_exit(kExitMs, &terminated), 0) << service.log_tail();
	EXPECT_FALSE(terminated) << service.log_tail();
}

} // namespace

TEST(ServiceConnection, StartsUpAndMeetsTheClassQuota)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env({{"HVN_MAX_CLIENTS", "2"}}), kStartMs, &why)) << why;
	{
		ipc_connection app;
		ipc_client_description d = description("first app", IPC_CLIENT_CLASS_APP);
		ASSERT_EQ(ipc_client_connection_init(&app, U_LOGGING_WARN, &d), KVB_SUCCESS) << service.log_tail();
		EXPECT_FALSE(app.adopted);
		ASSERT_NE(app.ism, nullptr);
		EXPECT_STREQ(app.ism->version, ipc_shm_version());

		// Two clients at most, so one application: the second is refused
		// by its class and left with nothing open.
		log_capture log;
		ipc_connection late;
		d = description("second app", IPC_CLIENT_CLASS_APP);
		EXPECT_EQ(ipc_client_connection_init(&late, U_LOGGING_WARN, &d), KVB_ERROR_CLIENT_QUOTA_REACHED);
		EXPECT_EQ(log.count_containing("Failed to set instance description!"), 1u);
		EXPECT_EQ(late.imc.ipc_handle, INVALID_HANDLE_VALUE);
		EXPECT_EQ(late.ism, nullptr);
		EXPECT_EQ(late.ism_handle, nullptr);
		finish(&app);
	}
	expect_idle_exit(service);
	const std::string log = service.log();
	EXPECT_NE(log.find("admitted as APP (declared APP; 1/1 of class in use)"), std::string::npos) << log;
	EXPECT_NE(log.find("('second app'): class APP quota 1/1 exhausted"), std::string::npos) << log;
}

TEST(ServiceConnection, ExportedConnectionIsAdoptedAndDeclared)
{
	SetEnvironmentVariableA("HVN_IPC_HANDLE", NULL);
	service_process service;
	std::string why;
	ASSERT_TRUE(service.start(service_env({}), kStartMs, &why)) << why;
	{
		HANDLE exported = NULL;
		ASSERT_EQ(ipc_client_connection_export(U_LOGGING_WARN, &exported), KVB_SUCCESS);
		ipc_client_connection_adopt_handle(exported);
		CloseHandle(exported); // the library holds its own duplicate
		EXPECT_TRUE(ipc_client_connection_has_adopted_handle());

		log_capture log;
		ipc_connection conn;
		ipc_client_description d = description("brokered", IPC_CLIENT_CLASS_APP);
		ASSERT_EQ(ipc_client_connection_init(&conn, U_LOGGING_INFO, &d), KVB_SUCCESS) << service.log_tail();
		EXPECT_TRUE(conn.adopted);
		EXPECT_FALSE(ipc_client_connection_has_adopted_handle());
		EXPECT_EQ(log.count_containing("Adopted connection declared to the service as pid " +
		                               std::to_string(GetCurrentProcessId())),
		          1u);
		ASSERT_NE(conn.ism, nullptr);
		EXPECT_STREQ(conn.ism->version, ipc_shm_version());
		finish(&conn);
	}
	expect_idle_exit(service);
}
