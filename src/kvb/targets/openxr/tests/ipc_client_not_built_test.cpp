// Until the service client is built, a process that must use the service
// fails at once with the IPC error and a clear line instead of waiting.
#include "ipc_client.h"
#include "log_capture.h"

#include <gtest/gtest.h>

TEST(ServiceClientNotBuilt, FailsAtOnce)
{
	log_capture log;
	kvb_instance *inst = nullptr;
	kvb_instance_info info = {};
	EXPECT_EQ(ipc_client_instance_create(&info, &inst), KVB_ERROR_IPC_FAILURE);
	EXPECT_EQ(inst, nullptr);
	EXPECT_EQ(log.count(U_LOGGING_ERROR, "ipc_client_instance_create",
	                    "The service client is not built into this runtime: cannot connect to the Halvorn service"),
	          1u);
}
