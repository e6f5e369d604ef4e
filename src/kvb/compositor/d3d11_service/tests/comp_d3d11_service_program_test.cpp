// The service program starts with its D3D11 compositor under Wine (no null
// compositor asked for), serves a client and ends when idle.
#include "ipc_client_generated.h"
#include "ipc_connection.h"
#include "ipc_journal.h"
#include "service_harness.h"
#include "comp_d3d11_service_test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace hvn_test;

namespace {

TEST(ServiceCompositorProgram, StartsItsD3D11CompositorUnderWine)
{
	service_process service;
	std::string why;
	// Unsetting KVB_COMPOSITOR_NULL (nullopt) leaves the real D3D11 compositor to be chosen, and
	// the idle settings make the service exit 300 ms after its last client leaves. Start waits up
	// to 30000 ms and fills why on failure.
	ASSERT_TRUE(service.start({{"KVB_COMPOSITOR_NULL", std::nullopt},
	                           {"HVN_HEALTH_MS", "0"},
	                           {"KVB_LOG", "info"},
	                           {"IPC_EXIT_WHEN_IDLE", "1"},
	                           {"IPC_EXIT_WHEN_IDLE_DELAY_MS", "300"}},
	                          30000, &why))
	    << why;
	{
		// A client of the real service: its shared memory crosses over.
		ipc_connection conn{};
		os_mutex_init(&conn.mutex);
		// The pipe connect waits up to 10000 ms. A failed connect shows up as INVALID_HANDLE_VALUE
		// in the next check.
		ipc_message_channel_init(&conn.imc, connect_service_pipe(10000), U_LOGGING_WARN);
		EXPECT_NE(conn.imc.ipc_handle, INVALID_HANDLE_VALUE);
		HANDLE shm = NULL;
		EXPECT_EQ(ipc_call_instance_get_shm_fd(&conn, &shm, 1), KVB_SUCCESS);
		// The shared memory handle now belongs to this process, so it is closed here.
		if (shm != NULL) {
			CloseHandle(shm);
		}
		// Closing the only client leaves the service idle, which starts its exit delay.
		ipc_message_channel_close(&conn.imc);
		os_mutex_destroy(&conn.mutex);
	}
	bool terminated = false;
	// Exit code 0 within 20000 ms with terminated false: the service ended by itself.
	EXPECT_EQ(service.wait_exit(20000, &terminated), 0) << service.log_tail();
	EXPECT_FALSE(terminated);
	const std::string log = service.log();
	// A count of exactly one per line shows the compositor was made once and destroyed once during
	// the run.
	EXPECT_EQ(count_of(log, "Service compositor ready: D3D11 service compositor"), 1u) << service.log_tail();
	EXPECT_EQ(count_of(log, "[transport] the service offers host memory"), 1u) << service.log_tail();
	EXPECT_EQ(count_of(log, "shared fences off"), 1u) << service.log_tail();
	EXPECT_EQ(count_of(log, "Destroying D3D11 service system compositor"), 1u) << service.log_tail();
	EXPECT_EQ(count_of(log, "D3D11 service compositor creation failed"), 0u);
}

} // namespace
