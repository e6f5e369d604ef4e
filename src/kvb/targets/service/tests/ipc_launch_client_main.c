// ipc_launch_client: the runtime library's connection as a program of its
// own, for the tests that need it in a folder of their choice (it starts the
// service it finds beside itself) or in a fresh process (options read once).
// Connects as an application, prints the result and exits with 0 on success,
// else with the negated result.
#include "ipc_connection.h"
#include "ipc_shared_memory.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

int
main(void)
{
	struct ipc_connection conn;
	ipc_client_description description;
	memset(&description, 0, sizeof(description));
	snprintf(description.application_name, sizeof(description.application_name), "launch client");
	kvb_result ret = ipc_client_connection_init(&conn, U_LOGGING_INFO, &description);
	printf("connect: %d\n", (int)ret);
	if (ret != KVB_SUCCESS) {
		return -(int)ret;
	}
	printf("service version: %.64s\n", conn.ism->version);
	UnmapViewOfFile(conn.ism);
	CloseHandle(conn.ism_handle);
	ipc_client_connection_fini(&conn);
	return 0;
}
